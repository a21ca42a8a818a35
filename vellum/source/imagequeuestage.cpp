/*
 * Runs one stage of the image queue on a thread of its own: it sleeps until notified, claims slots
 * from the queue, works on them and hands each on. A traits record supplies the names, exit codes
 * and queue member functions that differ between stages, while Work, PrepareOwn and ReleaseOwn are
 * where a stage adds its own part. InitStage builds the objects, ConfigureStage must set the queue
 * before StartThread, and Notify wakes the loop. The state record is shared between the callers
 * and the thread. A nonzero result ends the loop and stays in u32Ended.
 */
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
    // Unless forced, a stage that is already prepared keeps its thread and image objects from
    // batch to batch; only the timings start again.
    if (pstate->u8Prepared && !a_blForce)
    {
        pstate->plogperf->Reset();
        return true;
    }
    // Clears what an earlier preparation left, so ReleaseOwn also runs before the first PrepareOwn
    // and after a failed one, and must cope with having nothing to free.
    Release();
    pstate->u8Prepared = 1;
    pstate->plogperf = OsMemNew(CLogPerf);
    if (m_queuestagetraits.blImageWriter)
    {
        pstate->posimage = OsMemNew(COsImage);
    }
    pstate->posthread = OsMemNew(COsThread);
    // A missing image object counts as a failure only for a stage that writes images; for the
    // others none was allocated.
    if (!pstate->plogperf || (m_queuestagetraits.blImageWriter && !pstate->posimage) || !pstate->posthread)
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
    // The thread goes first, since it uses the objects deleted below.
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
    // Cleared before the thread starts, as the new thread may set it at once; clearing it later
    // could wipe out that result.
    m_pqueuestagestate->u32Ended = 0;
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
    // StartThread passed the stage as the thread's argument, which leads from this static entry
    // back to the object.
    CQueueStage *pqueuestage = (CQueueStage *)a_posthread->GetArg();
    pqueuestage->Run(a_posthread);
    a_posthread->ThreadExit();
    return 0;
}

void CQueueStage::Run(COsThread *a_posthread)
{
    RunLoop(a_posthread);
}

bool CQueueStage::HandOver(CQueueSlot *a_pqueueslot)
{
    return (m_pqueuestagestate->pimagequeue->*m_queuestagetraits.pfnDone)(a_pqueueslot);
}

void CQueueStage::WaitWake(COsThread *a_posthread)
{
    const bool blVerbose = m_pqueuestagestate->u8Verbose != 0;
    if (blVerbose)
    {
        OSLOG(128, "%s - wait %ld", m_queuestagetraits.szPrefix, -1L);
    }
    a_posthread->Wait(-1, __FILE__, __LINE__);
    if (blVerbose)
    {
        OSLOG(128, "%s - event", m_queuestagetraits.szPrefix);
    }
}

bool CQueueStage::PassOn(CQueueSlot *a_pqueueslot, uint32_t a_u32Result)
{
    // The slot is handed over even when its result is a failure, so the next stage learns of it. A
    // failed hand-over replaces the result with BATCH_FAILED, and true tells the loop to end.
    if (!HandOver(a_pqueueslot))
    {
        SetExitCode(m_queuestagetraits.i32HandOverCode, false);
        a_u32Result = BATCH_FAILED;
    }
    if (a_u32Result != 0)
    {
        OSLOG(4, "%s - ending %d", m_queuestagetraits.szPrefix, (int)a_u32Result);
        m_pqueuestagestate->u32Ended = a_u32Result;
        return true;
    }
    return false;
}

bool CQueueStage::StopAsked(COsThread *a_posthread)
{
    if (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        return false;
    }
    OSLOG(4, "%s - thread stopping", m_queuestagetraits.szPrefix);
    return true;
}

void CQueueStage::RunLoop(COsThread *a_posthread)
{
    const char *szPrefix = m_queuestagetraits.szPrefix;
    OSLOG(4, "%s - thread started", szPrefix);
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        WaitWake(a_posthread);
        bool blFirst = true;
        // One wake drains all slots that are ready, so several notifications may merge into one.
        // With two ready, the claims are made with true, false and false; the third finds none and
        // the loop waits again.
        for (;;)
        {
            if (StopAsked(a_posthread))
            {
                return;
            }
            CQueueSlot *pqueueslot = (m_pqueuestagestate->pimagequeue->*m_queuestagetraits.pfnClaim)(blFirst);
            if (!pqueueslot)
            {
                if (blFirst)
                {
                    OSLOG(4, "%s - slot ^ not ready, maybe event came after queue flushed", szPrefix);
                }
                break;
            }
            blFirst = false;
            // The status is read before the hand-over: from then on the slot
            // belongs to the next stage (or the window).
            uint32_t u32Result = pqueueslot->m_u32Status;
            // A slot that arrives with a nonzero status skips Work but is still passed on, and
            // then ends this stage too.
            if (u32Result == 0)
            {
                u32Result = Work(pqueueslot);
            }
            if (PassOn(pqueueslot, u32Result))
            {
                return;
            }
        }
    }
    OSLOG(4, "%s - thread stopping", szPrefix);
}
