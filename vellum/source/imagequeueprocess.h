// The process stage: chooses and opens the engine once per run, opens each
// batch on it and has it render every image.
#pragma once

#include "imagequeue.h"

class COsThread;
struct ImageQueueProcessState;

class CImageQueueProcess
{
public:
    CImageQueueProcess();
    ~CImageQueueProcess();
    CImageQueueProcess(const CImageQueueProcess &) = delete;
    CImageQueueProcess &operator=(const CImageQueueProcess &) = delete;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    bool Stop();
    void Release();
    bool Prepare(bool a_blForce);
    void Notify(const char *a_szName);
    void LogSummary();
    // Waits for the engine choice of the pre-start thread (at most 5 seconds).
    bool WaitEngineReady();
    const char *GetEnginePath();
    static uint32_t PreStart(COsThread *a_posthread);
    static uint32_t ThreadProc(COsThread *a_posthread);

private:
    void Run(COsThread *a_posthread);
    bool OpenEngineSession();
    BatchResult ProcessImage(CQueueSlot *a_pqueueslot);

    ImageQueueProcessState *m_pstate;
};
