// The app stage: hands every saved slot to the main window and keeps the
// display timing.
#pragma once

#include "imagequeue.h"

class COsThread;
struct ImageQueueAppState;

class CImageQueueApp
{
public:
    CImageQueueApp();
    ~CImageQueueApp();
    CImageQueueApp(const CImageQueueApp &) = delete;
    CImageQueueApp &operator=(const CImageQueueApp &) = delete;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, ImageReadyCallbackFunction a_pfnCallback, void *a_pvContext);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    void Stop();
    void Release();
    bool Prepare(bool a_blForce);
    void Notify(const char *a_szName);
    void EndImageTimer(CQueueSlot *a_pqueueslot);
    void LogSummary();
    static uint32_t ThreadProc(COsThread *a_posthread);

private:
    void Run(COsThread *a_posthread);

    ImageQueueAppState *m_pstate;
};
