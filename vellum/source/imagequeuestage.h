// What the process, save and app stages share: a handle to a zeroed state
// record that begins with the common fields, the prepared flag, the stage
// thread, the stage timer (and image writer), Prepare, Release, Notify, the
// thread procedure, the stage loop and the summary line. A stage adds its own
// objects, its work on a slot and how it hands a slot on.
#pragma once

#include <new>

#include "imagequeue.h"

class COsImage;
class COsThread;

// The values in which the stages differ.
struct QueueStageTraits
{
    const char *szThreadName;
    const char *szPrefix; // "Process Queue": log lines and the wake-up text
    const char *szTimerName;
    int32_t i32PrepareCode; // exit code of a failed Init or Prepare
    int32_t i32ThreadCode;  // exit code of a thread that did not start
    int32_t i32HandOverCode;
    CQueueSlot *(CImageQueue::*pfnClaim)(bool a_blLogNotReady);
    bool (CImageQueue::*pfnDone)(CQueueSlot *a_pqueueslot); // the app stage's hand-over is its own
    bool blImageWriter;
};

// The beginning of every stage's state record.
struct QueueStageState
{
    uint8_t u8Prepared;
    CImageQueue *pimagequeue;
    COsThread *posthread;
    CLogPerf *plogperf;
    COsImage *posimage;
    CBatchSettings *pbatchsettings;
    CMartenInterface *pmarteninterface;
    CBatchProcess *pbatchprocess;
    uint8_t u8Verbose;
    // The result the stage's thread ended the batch with (9 the end of the
    // scan, else a failure); 0 while it runs or when it was stopped.
    uint32_t u32Ended;
};

class CQueueStage
{
public:
    CQueueStage(const CQueueStage &) = delete;
    CQueueStage &operator=(const CQueueStage &) = delete;

    bool Prepare(bool a_blForce);
    void Release();
    void Notify(const char *a_szName);
    void LogSummary();
    static uint32_t ThreadProc(COsThread *a_posthread);

protected:
    // The state record comes from the stage, zeroed (see NewState).
    CQueueStage(const QueueStageTraits &a_queuestagetraits, QueueStageState *a_pqueuestagestate);
    virtual ~CQueueStage();

    template <class State> static State *NewState()
    {
        State *pstate = new (std::nothrow) State();
        if (!pstate)
        {
            LogNoState();
        }
        return pstate;
    }
    // The stage's destructor: Release while the stage is whole, then the record.
    template <class State> void DeleteState(State *&a_pstate)
    {
        if (a_pstate)
        {
            Release();
            delete a_pstate;
            a_pstate = nullptr;
            m_pqueuestagestate = nullptr;
        }
    }

    // Init's, Configure's and Start's common steps.
    bool InitStage(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    void ConfigureStage(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings);
    BatchResult StartThread();
    void StopThread();

    // The stage's own objects besides the timer, image writer and thread:
    // made after them (logging their own failure), released before them.
    virtual bool PrepareOwn() { return true; }
    virtual void ReleaseOwn() {}
    // The thread: by default the stage loop. The loop waits for a wake-up,
    // claims, works on a slot whose status is 0, hands it on, and ends after
    // passing on the first slot whose result is not 0.
    virtual void Run(COsThread *a_posthread);
    void RunLoop(COsThread *a_posthread);
    // The loop's wait for a wake-up (with its verbose lines), and the hand-over
    // of a slot with its result: true when the thread ends after it.
    void WaitWake(COsThread *a_posthread);
    // True, with the stopping line, once the thread is asked to stop.
    bool StopAsked(COsThread *a_posthread);
    bool PassOn(CQueueSlot *a_pqueueslot, uint32_t a_u32Result);
    virtual BatchResult Work(CQueueSlot *a_pqueueslot) = 0;
    virtual bool HandOver(CQueueSlot *a_pqueueslot);

    const QueueStageTraits &m_queuestagetraits;
    QueueStageState *m_pqueuestagestate;

private:
    static void LogNoState();
};
