#include "imagequeuestage.h"

#include "appdata.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"

CQueueStage::CQueueStage(const QueueStageTraits &a_queuestagetraits, QueueStageState *a_pqueuestagestate)
    : m_queuestagetraits(a_queuestagetraits), m_pqueuestagestate(a_pqueuestagestate)
{
}

CQueueStage::~CQueueStage() = default;

void CQueueStage::LogNoState()
{
    OSLOG(64, "Nope nope nope...");
}

bool CQueueStage::Prepare(bool a_blForce)
{
    QueueStageState *pstate = m_pqueuestagestate;
    if (!pstate)
    {
        return false;
    }
    if (pstate->u8Prepared && !a_blForce)
    {
        pstate->plogperf->Reset();
        return true;
    }
    Release();
    pstate->u8Prepared = 1;
    pstate->plogperf = OsMemNew(CLogPerf);
    pstate->posimage = OsMemNew(COsImage);
    pstate->posthread = OsMemNew(COsThread);
    if (!pstate->plogperf || !pstate->posimage || !pstate->posthread)
    {
        OSLOG(1, "OsMemNew failed...");
        Release();
        return false;
    }
    if (!PrepareOwn())
    {
        Release();
        return false;
    }
    pstate->plogperf->SetName(m_queuestagetraits.szTimerName);
    return true;
}

void CQueueStage::Release()
{
    QueueStageState *pstate = m_pqueuestagestate;
    if (!pstate)
    {
        return;
    }
    StopThread();
    ReleaseOwn();
    OsMemDelete(pstate->plogperf);
    OsMemDelete(pstate->posimage);
    OsMemDelete(pstate->posthread);
    pstate->u8Prepared = 0;
}

bool CQueueStage::InitStage(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess)
{
    if (!m_pqueuestagestate)
    {
        return false;
    }
    m_pqueuestagestate->pmarteninterface = a_pmarteninterface;
    m_pqueuestagestate->pbatchprocess = a_pbatchprocess;
    if (!Prepare(true))
    {
        SetExitCode(m_queuestagetraits.i32PrepareCode, false);
        return false;
    }
    return true;
}

void CQueueStage::ConfigureStage(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings)
{
    m_pqueuestagestate->pimagequeue = a_pimagequeue;
    m_pqueuestagestate->pbatchsettings = a_pbatchsettings;
    m_pqueuestagestate->u8Verbose = a_blVerbose ? 1 : 0;
}

BatchResult CQueueStage::StartThread()
{
    if (!Prepare(false))
    {
        SetExitCode(m_queuestagetraits.i32PrepareCode, false);
        return BATCH_MEMORY;
    }
    if (m_pqueuestagestate->posthread->Start(m_queuestagetraits.szThreadName, ThreadProc, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Starting thread failed...");
        SetExitCode(m_queuestagetraits.i32ThreadCode, false);
        StopThread();
        return BATCH_FAILED;
    }
    return BATCH_OK;
}

void CQueueStage::StopThread()
{
    if (m_pqueuestagestate && m_pqueuestagestate->posthread)
    {
        m_pqueuestagestate->posthread->Stop(0, QUEUE_STOPLIMIT);
    }
}

void CQueueStage::Notify(const char *a_szName)
{
    if (m_pqueuestagestate && m_pqueuestagestate->posthread)
    {
        OSLOG(4, "%s Queue - notify %s", a_szName, m_queuestagetraits.szPrefix);
        m_pqueuestagestate->posthread->Signal(1);
    }
}

void CQueueStage::LogSummary()
{
    if (m_pqueuestagestate && m_pqueuestagestate->plogperf && CLogPerf::IsEnabled())
    {
        m_pqueuestagestate->plogperf->Report("images/min", -1, nullptr, 5, LOGPERF_WHERE);
    }
}

uint32_t CQueueStage::ThreadProc(COsThread *a_posthread)
{
    CQueueStage *pqueuestage = (CQueueStage *)a_posthread->GetArg();
    pqueuestage->Run(a_posthread);
    a_posthread->ThreadExit();
    return 0;
}

void CQueueStage::Run(COsThread *a_posthread)
{
    RunLoop(a_posthread);
}

void CQueueStage::RunLoop(COsThread *a_posthread)
{
    struct Work
    {
        static BatchResult Call(void *a_pv, CQueueSlot *a_pqueueslot) { return ((CQueueStage *)a_pv)->Work(a_pqueueslot); }
    };
    const QueueStageLoop queuestageloop = {m_queuestagetraits.szPrefix,
                                           a_posthread,
                                           m_pqueuestagestate->u8Verbose != 0,
                                           m_queuestagetraits.pfnClaim,
                                           m_queuestagetraits.pfnDone,
                                           Work::Call,
                                           this,
                                           m_queuestagetraits.i32HandOverCode};
    QueueRunStage(m_pqueuestagestate->pimagequeue, queuestageloop);
}
