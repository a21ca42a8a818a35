#include "imagequeueapp.h"

#include "appdata.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"

struct ImageQueueAppState
{
    uint8_t u8Prepared;
    CImageQueue *pimagequeue;
    COsThread *posthread;
    CLogPerf *plogperfShow;
    uint8_t u8Verbose;
    ImageReadyCallbackFunction pfnCallback;
    void *pvContext;
};

CImageQueueApp::CImageQueueApp()
{
    m_pstate = new (std::nothrow) ImageQueueAppState();
    if (!m_pstate)
    {
        OSLOG(64, "Nope nope nope...");
    }
}

CImageQueueApp::~CImageQueueApp()
{
    if (m_pstate)
    {
        Release();
        delete m_pstate;
        m_pstate = nullptr;
    }
}

bool CImageQueueApp::Prepare(bool a_blForce)
{
    if (!m_pstate)
    {
        return false;
    }
    if (m_pstate->u8Prepared && !a_blForce)
    {
        m_pstate->plogperfShow->Reset();
        return true;
    }
    Release();
    m_pstate->u8Prepared = 1;
    m_pstate->plogperfShow = OsMemNew(CLogPerf);
    m_pstate->posthread = OsMemNew(COsThread);
    if (!m_pstate->plogperfShow || !m_pstate->posthread)
    {
        OSLOG(1, "OsMemNew failed...");
        Release();
        return false;
    }
    m_pstate->plogperfShow->SetName("app show img");
    return true;
}

void CImageQueueApp::Release()
{
    if (!m_pstate)
    {
        return;
    }
    Stop();
    OsMemDelete(m_pstate->plogperfShow);
    OsMemDelete(m_pstate->posthread);
    m_pstate->u8Prepared = 0;
}

bool CImageQueueApp::Init(CMartenInterface *, CBatchProcess *)
{
    if (!Prepare(true))
    {
        SetExitCode(810, false);
        return false;
    }
    return true;
}

BatchResult CImageQueueApp::Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, ImageReadyCallbackFunction a_pfnCallback, void *a_pvContext)
{
    if (!m_pstate)
    {
        return BATCH_FAILED;
    }
    m_pstate->pimagequeue = a_pimagequeue;
    m_pstate->u8Verbose = a_blVerbose ? 1 : 0;
    m_pstate->pfnCallback = a_pfnCallback;
    m_pstate->pvContext = a_pvContext;
    return BATCH_OK;
}

BatchResult CImageQueueApp::Start(CQueueSlot *)
{
    if (!Prepare(false))
    {
        SetExitCode(810, false);
        return BATCH_MEMORY;
    }
    if (m_pstate->posthread->Start("CImageQueueDone", ThreadProc, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Starting thread failed...");
        SetExitCode(811, false);
        m_pstate->posthread->Stop(0, QUEUE_STOPLIMIT);
        return BATCH_FAILED;
    }
    return BATCH_OK;
}

void CImageQueueApp::Stop()
{
    if (m_pstate && m_pstate->posthread)
    {
        m_pstate->posthread->Stop(0, QUEUE_STOPLIMIT);
    }
}

void CImageQueueApp::Notify(const char *a_szName)
{
    if (m_pstate && m_pstate->posthread)
    {
        OSLOG(4, "%s Queue - notify App Queue", a_szName);
        m_pstate->posthread->Signal(1);
    }
}

uint32_t CImageQueueApp::ThreadProc(COsThread *a_posthread)
{
    CImageQueueApp *papp = (CImageQueueApp *)a_posthread->GetArg();
    papp->Run(a_posthread);
    a_posthread->ThreadExit();
    return 0;
}

void CImageQueueApp::Run(COsThread *a_posthread)
{
    OSLOG(4, "App Queue - thread started");
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        if (m_pstate->u8Verbose)
        {
            OSLOG(128, "App Queue - wait %ld", -1L);
        }
        a_posthread->Wait(-1, __FILE__, __LINE__);
        if (m_pstate->u8Verbose)
        {
            OSLOG(128, "App Queue - event");
        }
        bool blFirst = true;
        for (;;)
        {
            if (a_posthread->GetState() != OS_THREADSTATE_RUN)
            {
                OSLOG(4, "App Queue - thread stopping");
                return;
            }
            CQueueSlot *pqueueslot = m_pstate->pimagequeue->ClaimForApp(blFirst);
            if (!pqueueslot)
            {
                if (blFirst)
                {
                    OSLOG(4, "App Queue - slot ^ not ready, maybe event came after queue flushed");
                }
                break;
            }
            blFirst = false;
            if (pqueueslot->m_u32Status == 0 && CLogPerf::IsEnabled())
            {
                pqueueslot->m_logperfToApp.Begin((int32_t)pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
            }
            // The status is read before the window gets the slot: from then on
            // the slot is the window's.
            uint32_t u32Result = pqueueslot->m_u32Status;
            if (!m_pstate->pfnCallback(pqueueslot, pqueueslot->m_wszOutputFile, m_pstate->pvContext))
            {
                SetExitCode(820, false);
                u32Result = BATCH_FAILED;
            }
            if (u32Result != 0)
            {
                OSLOG(4, "App Queue - ending %d", (int)u32Result);
                return;
            }
        }
    }
    OSLOG(4, "App Queue - thread stopping");
}

void CImageQueueApp::EndImageTimer(CQueueSlot *a_pqueueslot)
{
    if (!m_pstate || !a_pqueueslot || a_pqueueslot->m_u32Status != 0)
    {
        return;
    }
    a_pqueueslot->m_logperfToApp.End((int32_t)a_pqueueslot->m_u32Sequence, a_pqueueslot->m_szOutputFile, LOGPERF_WHERE);
    if (m_pstate->plogperfShow)
    {
        m_pstate->plogperfShow->AddValues(a_pqueueslot->m_logperfToApp);
    }
}

void CImageQueueApp::LogSummary()
{
    if (m_pstate && m_pstate->plogperfShow && CLogPerf::IsEnabled())
    {
        m_pstate->plogperfShow->Report("images/min", -1, nullptr, 5, LOGPERF_WHERE);
    }
}
