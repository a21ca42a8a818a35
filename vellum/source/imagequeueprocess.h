// The process stage: chooses and opens the engine once per run, opens each
// batch on it and has it render every image.
#pragma once

#include "imagequeuestage.h"

struct ImageQueueProcessState;

class CImageQueueProcess : public CQueueStage
{
public:
    CImageQueueProcess();
    ~CImageQueueProcess() override;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    bool Stop();
    // Ends the pre-start thread: waits until its engine choice is made.
    void EndPreStart();
    // Waits for the engine choice of the pre-start thread (at most 5 seconds).
    bool WaitEngineReady();
    const char *GetEnginePath();
    static uint32_t PreStart(COsThread *a_posthread);

private:
    bool PrepareOwn() override;
    void ReleaseOwn() override;
    void Run(COsThread *a_posthread) override;
    BatchResult Work(CQueueSlot *a_pqueueslot) override;
    bool OpenEngineSession();
    BatchResult ProcessImage(CQueueSlot *a_pqueueslot);
    void RunEngineLoop(COsThread *a_posthread);
    bool SubmitImage(CQueueSlot *a_pqueueslot);
    void CollectImage(CQueueSlot *a_pqueueslot);
    void MarkEngineFailure(CQueueSlot *a_pqueueslot, EOSSTS a_eossts);
    void EndImageTimer(CQueueSlot *a_pqueueslot);

    ImageQueueProcessState *m_pstate;
};
