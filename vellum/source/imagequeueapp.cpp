#include "imagequeueapp.h"

#include "appdata.h"
#include "os_coslog.h"

// The display timer is the stage timer: the sum of the "img to app" spans of
// the batch's good images.
struct ImageQueueAppState : QueueStageState
{
    ImageReadyCallbackFunction pfnCallback;
    void *pvContext;
};

namespace
{
const QueueStageTraits s_queuestagetraitsApp = {"CImageQueueDone", "App Queue", "app show img", 810, 811, 820, &CImageQueue::ClaimForApp, nullptr, false};
}

CImageQueueApp::CImageQueueApp()
    : CQueueStage(s_queuestagetraitsApp, NewState<ImageQueueAppState>()), m_pstate(static_cast<ImageQueueAppState *>(m_pqueuestagestate))
{
}

CImageQueueApp::~CImageQueueApp()
{
    DeleteState(m_pstate);
}

bool CImageQueueApp::Init(CMartenInterface *, CBatchProcess *)
{
    return InitStage(nullptr, nullptr);
}

BatchResult CImageQueueApp::Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, ImageReadyCallbackFunction a_pfnCallback, void *a_pvContext)
{
    if (!m_pstate)
    {
        return BATCH_FAILED;
    }
    ConfigureStage(a_pimagequeue, a_blVerbose, nullptr);
    m_pstate->pfnCallback = a_pfnCallback;
    m_pstate->pvContext = a_pvContext;
    return BATCH_OK;
}

BatchResult CImageQueueApp::Start(CQueueSlot *)
{
    return StartThread();
}

void CImageQueueApp::Stop()
{
    StopThread();
}

BatchResult CImageQueueApp::Work(CQueueSlot *a_pqueueslot)
{
    if (CLogPerf::IsEnabled())
    {
        a_pqueueslot->m_logperfToApp.Begin((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    }
    return BATCH_OK;
}

// Every slot goes to the window, the one that ends the batch too: that is how
// the window learns the end.
bool CImageQueueApp::HandOver(CQueueSlot *a_pqueueslot)
{
    return m_pstate->pfnCallback(a_pqueueslot, a_pqueueslot->m_wszOutputFile, m_pstate->pvContext);
}

void CImageQueueApp::EndImageTimer(CQueueSlot *a_pqueueslot)
{
    if (!m_pstate || !a_pqueueslot || a_pqueueslot->m_u32Status != 0)
    {
        return;
    }
    a_pqueueslot->m_logperfToApp.End((int32_t)a_pqueueslot->m_u32Sequence, a_pqueueslot->m_szOutputFile, LOGPERF_WHERE);
    if (m_pstate->plogperf)
    {
        m_pstate->plogperf->AddValues(a_pqueueslot->m_logperfToApp);
    }
}
