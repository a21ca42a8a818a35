// The app stage: hands every saved slot to the main window and keeps the
// display timing.
#pragma once

#include "imagequeuestage.h"

struct ImageQueueAppState;

class CImageQueueApp : public CQueueStage
{
public:
    CImageQueueApp();
    ~CImageQueueApp() override;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, ImageReadyCallbackFunction a_pfnCallback, void *a_pvContext);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    void Stop();
    void EndImageTimer(CQueueSlot *a_pqueueslot);

private:
    BatchResult Work(CQueueSlot *a_pqueueslot) override;
    bool HandOver(CQueueSlot *a_pqueueslot) override;

    ImageQueueAppState *m_pstate;
};
