/*
 * Moves scanned images through four stages, input, process, save and app, over a fixed ring of
 * slots. Each stage keeps a pointer to the slot it will claim next; a claim and a hand-over each
 * move the slot's state one step on, and the hand-over wakes the following stage. ImageDone
 * empties the slot and wakes the input, or shuts the queue down. The slots and pointers are in
 * ImageQueueState, changed under one spin lock. Init builds the objects, Start arms them for a
 * batch, and stage threads are stopped with the lock free, except when Start itself fails.
 */
#include "imagequeue.h"
#include "imageprocessing.h"

#include <cstdlib>
#include <cstring>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "imagequeueapp.h"
#include "imagequeueinput.h"
#include "imagequeueprocess.h"
#include "imagequeuesave.h"
#include "marteninterface.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_costhread.h"
#include "xmlsettings.h"

namespace
{
// Indexed by the slot state, so the order must follow the state values. QueueSlotStateName tests
// against the 8 names here, and a new state needs both changed.
const char *s_aszStateNames[] = {"AVAILABLE", "WAITFORIMAGE", "HAVEIMAGE", "PROCESSING", "IMAGEPROCESSED", "IMAGESAVING", "IMAGESAVED", "IMAGEAPP"};

// These values index aplogperf and s_aszTimerNames. A further timer also means a larger array and
// new bounds in the loops that run to 5.
enum QueueTimer
{
    TIMER_SESSION = 0,
    TIMER_STARTLAST = 1,
    TIMER_PAPERLAST = 2,
    TIMER_SUSTAINED = 3,
    TIMER_SESSIONSTOP = 4
};
const char *s_aszTimerNames[] = {"Session", "Start-LastImg", "Paper-LastImg", "sustained ppm", "session stop"};

// Holds the queue lock and keeps a cancellation from leaving it held.
class QueueLock
{
public:
    // Cancellation is switched off before the lock is taken; the other way round, a thread could
    // be cancelled between the two steps and leave the lock held for good.
    explicit QueueLock(OsSpinLock *a_plock) : m_plock(a_plock)
    {
        m_iCancel = OsThreadCancelDisable();
        OsSyncSpinLock(m_plock);
    }
    ~QueueLock() { Unlock(); }
    void Unlock()
    {
        // The null pointer marks the lock as given back, so the destructor does nothing after an
        // early Unlock. Cancellation returns only after the unlock, the reverse of the
        // constructor's order.
        if (m_plock)
        {
            OsSyncSpinUnlock(m_plock);
            m_plock = nullptr;
            OsThreadCancelRestore(m_iCancel);
        }
    }

private:
    OsSpinLock *m_plock;
    int m_iCancel;
};
} // namespace

// Everything the stages share. The scanner and the batch settings are borrowed from Start's caller
// and not deleted here; the settings are read again when the summary is logged, so they must last
// until the queue has stopped. The other objects belong to the queue and go in FreeAll.
struct ImageQueueState
{
    OsSpinLock u64Lock;
    uint8_t u8Allocated;
    // The counter the next batch begins with: Start sets it from the settings, and StopAll
    // replaces it with the save stage's value once that stage has ended.
    int32_t i32NextStartValue;
    CQueueSlot *apqueueslot[QUEUE_SLOTS];
    // Slots actually allocated, so that entries below this count are not null. It also bounds the
    // index checks and the wrap in ClaimSlot.
    int32_t i32SlotCount;
    CLogPerf *aplogperf[5];
    // The slot the input will claim next; the process, save and app stages have the same kind of
    // pointer below. Start puts all four on slot 0 and ClaimSlot moves each one on by itself.
    CQueueSlot *pqueueslotInput;
    CImageQueueInput *pinput;
    CLogPerf *plogperfScanInit;
    CQueueSlot *pqueueslotProcess;
    CImageQueueProcess *pprocess;
    CLogPerf *plogperfEngineInit;
    CQueueSlot *pqueueslotSave;
    CImageQueueSave *psave;
    CQueueSlot *pqueueslotApp;
    CImageQueueApp *papp;
    uint32_t u32DisplayImages;
    CBatchSettings *pbatchsettings;
    CQueueScanner *pqueuescanner;
    CMartenInterface *pmarteninterface;
    CBatchProcess *pbatchprocess;
    // Scratch text shared by ReadImage and LogSessionSummary. Both use it with the queue lock
    // held, and its contents mean nothing once the lock is free.
    char szText[512];
    // True from the end of a successful Start to the next StopAll. It decides whether a stop logs
    // the session summary.
    bool blRunning;
};

const char *QueueSlotStateName(uint32_t a_u32State)
{
    return a_u32State < 8 ? s_aszStateNames[a_u32State] : "UNKNOWN";
}

// Answers an empty string, not null, when there is no configuration or no such key, so callers can
// hand the result straight to strcmp or strtol.
const char *QueueCfg(const char *a_szKey)
{
    COsCfg *poscfg = g_poscfg;
    const char *sz = poscfg ? poscfg->GetByName("dsIdentity", a_szKey) : "";
    return sz ? sz : "";
}

bool QueueCfgIsOne(const char *a_szKey)
{
    return strcmp(QueueCfg(a_szKey), "1") == 0;
}

CQueueSlot::CQueueSlot()
{
    m_u32State = AVAILABLE;
    m_i32Index = 0;
    m_u32Sequence = 0;
    m_u32Status = 0;
    m_pvImage = nullptr;
    m_u32ImageSize = 0;
    m_u32BufferSize = 0;
    m_i32SaveSheet = 0;
    m_i32SaveSide = 0;
    m_i32SaveCounter = 0;
    m_i32SaveShift = 0;
    m_blNamed = false;
    memset(m_szImageReport, 0, sizeof(m_szImageReport));
    memset(m_szOutputReport, 0, sizeof(m_szOutputReport));
    memset(m_szDebugCopy, 0, sizeof(m_szDebugCopy));
    memset(m_szOutputFile, 0, sizeof(m_szOutputFile));
    memset(m_wszOutputFile, 0, sizeof(m_wszOutputFile));
}

CImageQueue::CImageQueue()
{
    // The empty parentheses zero the whole state. Without them the first AllocSlots would call
    // FreeAll on pointers that were never set.
    m_pstate = new (std::nothrow) ImageQueueState();
    if (!m_pstate)
    {
        OSLOG(64, "Nope nope nope...");
    }
}

CImageQueue::~CImageQueue()
{
    if (!m_pstate)
    {
        return;
    }
    // The order matters: the threads end first and with the lock free, because a stage needs the
    // lock to finish its slot. Then the slots are emptied, and only then are the objects the
    // threads used deleted.
    StopThreads();
    {
        // The block gives the lock back before the state is deleted, since the lock is part of
        // that state.
        QueueLock queuelock(&m_pstate->u64Lock);
        ReleaseAllSlots();
    }
    FreeAll();
    delete m_pstate;
    m_pstate = nullptr;
}

// Builds all objects anew, even if a set exists, and introduces the engine and the batch process
// to each stage. The chain stops at the first stage that fails, so later ones are then not
// initialised.
bool CImageQueue::Init()
{
    if (!m_pstate)
    {
        return false;
    }
    QueueLock queuelock(&m_pstate->u64Lock);
    if (!AllocSlots(true))
    {
        SetExitCode(410, false);
        return false;
    }
    if (!m_pstate->pinput->Init(m_pstate->pmarteninterface, m_pstate->pbatchprocess) ||
        !m_pstate->pprocess->Init(m_pstate->pmarteninterface, m_pstate->pbatchprocess) ||
        !m_pstate->psave->Init(m_pstate->pmarteninterface, m_pstate->pbatchprocess) ||
        !m_pstate->papp->Init(m_pstate->pmarteninterface, m_pstate->pbatchprocess))
    {
        return false;
    }
    return true;
}

// Called with the lock held. Without force an existing set is kept as it is, which lets Start use
// what Init has prepared. It is all or nothing: after a failure FreeAll removes what had been made
// and the allocated mark is 0 again.
bool CImageQueue::AllocSlots(bool a_blForce)
{
    if (m_pstate->u8Allocated && !a_blForce)
    {
        return true;
    }
    FreeAll();
    m_pstate->u8Allocated = 1;
    m_pstate->i32SlotCount = 0;
    bool blOk = true;
    for (int32_t i = 0; i < QUEUE_SLOTS && blOk; i++)
    {
        CQueueSlot *pqueueslot = OsMemNew(CQueueSlot);
        m_pstate->apqueueslot[i] = pqueueslot;
        if (!pqueueslot)
        {
            blOk = false;
            break;
        }
        pqueueslot->m_i32Index = i;
        // Raised only after the allocation succeeded, so the count does not take in a null entry
        // if a later slot fails.
        m_pstate->i32SlotCount++;
        pqueueslot->m_logperfGet.SetName("img get");
        pqueueslot->m_logperfProcess.SetName("img process");
        pqueueslot->m_logperfSave.SetName("img save");
        pqueueslot->m_logperfToApp.SetName("img to app");
    }
    if (blOk)
    {
        m_pstate->pmarteninterface = OsMemNew(CMartenInterface);
        m_pstate->pbatchprocess = OsMemNew(CBatchProcess);
        for (int32_t i = 0; i < 5; i++)
        {
            m_pstate->aplogperf[i] = OsMemNew(CLogPerf);
            if (m_pstate->aplogperf[i])
            {
                m_pstate->aplogperf[i]->SetName(s_aszTimerNames[i]);
            }
            // The loop goes on after a failure but blOk stays false. All results are gathered
            // first and judged once below, which is why the names are set behind null tests.
            blOk = blOk && m_pstate->aplogperf[i];
        }
        m_pstate->pinput = OsMemNew(CImageQueueInput);
        m_pstate->plogperfScanInit = OsMemNew(CLogPerf);
        m_pstate->pprocess = OsMemNew(CImageQueueProcess);
        m_pstate->plogperfEngineInit = OsMemNew(CLogPerf);
        m_pstate->psave = OsMemNew(CImageQueueSave);
        m_pstate->papp = OsMemNew(CImageQueueApp);
        blOk = blOk && m_pstate->pmarteninterface && m_pstate->pbatchprocess && m_pstate->pinput && m_pstate->plogperfScanInit && m_pstate->pprocess &&
               m_pstate->plogperfEngineInit && m_pstate->psave && m_pstate->papp;
        if (m_pstate->plogperfScanInit)
        {
            m_pstate->plogperfScanInit->SetName("scan init");
        }
        if (m_pstate->plogperfEngineInit)
        {
            m_pstate->plogperfEngineInit->SetName("mrt init");
        }
    }
    if (!blOk)
    {
        OSLOG(1, "OsMemNew failed...");
        FreeAll();
        return false;
    }
    return true;
}

void CImageQueue::FreeAll()
{
    // The stages go first: the process stage closes the engine session it holds.
    OsMemDelete(m_pstate->pinput);
    OsMemDelete(m_pstate->pprocess);
    OsMemDelete(m_pstate->psave);
    OsMemDelete(m_pstate->papp);
    OsMemDelete(m_pstate->plogperfScanInit);
    OsMemDelete(m_pstate->plogperfEngineInit);
    for (int32_t i = 0; i < 5; i++)
    {
        OsMemDelete(m_pstate->aplogperf[i]);
    }
    // Deleted after the stages, which were given both in Init and may still use them while they
    // are taken down.
    OsMemDelete(m_pstate->pbatchprocess);
    OsMemDelete(m_pstate->pmarteninterface);
    for (int32_t i = 0; i < QUEUE_SLOTS; i++)
    {
        // The image memory hangs on the slot by a plain pointer and has to go before the slot
        // does. It is freed with the same flag as in ReleaseSlot.
        if (m_pstate->apqueueslot[i] && m_pstate->apqueueslot[i]->m_pvImage)
        {
            OsMemFree(m_pstate->apqueueslot[i]->m_pvImage, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        }
        OsMemDelete(m_pstate->apqueueslot[i]);
    }
    m_pstate->i32SlotCount = 0;
    m_pstate->u8Allocated = 0;
    // The stage pointers aimed at slots that are now gone; as null they make ClaimSlot answer that
    // no slot is set.
    m_pstate->pqueueslotInput = nullptr;
    m_pstate->pqueueslotProcess = nullptr;
    m_pstate->pqueueslotSave = nullptr;
    m_pstate->pqueueslotApp = nullptr;
}

// Stops the stages in the direction the images flow, so that a stage ends after the one that feeds
// it. Call it with the lock free: a stage that is finishing a slot has to take the lock to hand it
// on, and waiting for it while holding the lock would not end.
void CImageQueue::StopThreads()
{
    StopPageStages();
    if (m_pstate->papp)
    {
        m_pstate->papp->Stop();
    }
}

// Leaves the app stage alone, so that images already saved can still reach the window after
// StopTakingPages.
void CImageQueue::StopPageStages()
{
    if (m_pstate->pinput)
    {
        m_pstate->pinput->Stop();
    }
    if (m_pstate->pprocess)
    {
        m_pstate->pprocess->Stop();
    }
    if (m_pstate->psave)
    {
        m_pstate->psave->Stop();
    }
}

// Has no null tests and so may be called only after AllocSlots has succeeded, as Start does.
void CImageQueue::ResetTimers()
{
    for (int32_t i = 0; i < 5; i++)
    {
        m_pstate->aplogperf[i]->Reset();
    }
    m_pstate->plogperfScanInit->Reset();
    m_pstate->plogperfEngineInit->Reset();
}

// Ends what is left of an earlier batch, empties the slots, configures all four stages and then
// starts them. Each step runs only if the one before answered BATCH_OK, and the first failure is
// what the caller gets back. The lock is held from after StopThreads to the return, so a stage
// thread that is already up cannot claim a slot before the setup is complete.
BatchResult CImageQueue::Start(CBatchSettings *a_pbatchsettings, CQueueScanner *a_pqueuescanner, ImageReadyCallbackFunction a_pfnCallback,
                               void *a_pvContext, uint32_t a_u32DisplayImages)
{
    OSLOG(4, "Queue - starting");
    if (!m_pstate)
    {
        return BATCH_FAILED;
    }
    if (!a_pfnCallback)
    {
        OSLOG(1, "invalid callback");
        SetExitCode(402, false);
        return BATCH_FAILED;
    }
    if (!a_pbatchsettings || !a_pqueuescanner)
    {
        OSLOG(1, "invalid parameters");
        SetExitCode(403, false);
        return BATCH_FAILED;
    }
    // Before the lock is taken, since the threads of an earlier batch may need it in order to end.
    StopThreads();
    QueueLock queuelock(&m_pstate->u64Lock);
    // A fault of an earlier batch says nothing of this one, nor does what
    // its folder kept: a refusal at this start says only why it refused.
    m_pstate->psave->ClearDestinationFault();
    if (m_pstate->pbatchprocess)
    {
        m_pstate->pbatchprocess->ClearSaveReport();
        m_pstate->pbatchprocess->ClearReadFault();
    }
    if (!AllocSlots(false))
    {
        SetExitCode(410, false);
        return BATCH_MEMORY;
    }
    // Whatever an earlier batch left in a slot (one that ended in the middle,
    // or a window that never released its slots) goes now: a new batch never
    // sees an old image.
    ReleaseAllSlots();
    const bool blVerbose = strtol(QueueCfg("DebugVerboseQue"), nullptr, 0) == 1;
    m_pstate->pbatchsettings = a_pbatchsettings;
    m_pstate->pqueuescanner = a_pqueuescanner;
    m_pstate->u32DisplayImages = a_u32DisplayImages;
    ResetTimers();
    m_pstate->aplogperf[TIMER_SESSION]->Begin(-1, nullptr, LOGPERF_WHERE);
    m_pstate->aplogperf[TIMER_STARTLAST]->Begin(-1, nullptr, LOGPERF_WHERE);
    // All four stages begin on the same slot and go round in the same order, which keeps the
    // images in sequence. ReleaseSlot leaves the sequence number as it is, so it is set here;
    // HandOver recognises the first image by the 1.
    CQueueSlot *pqueueslot0 = m_pstate->apqueueslot[0];
    pqueueslot0->m_u32Sequence = 1;
    m_pstate->pqueueslotInput = pqueueslot0;
    m_pstate->pqueueslotProcess = pqueueslot0;
    m_pstate->pqueueslotSave = pqueueslot0;
    m_pstate->pqueueslotApp = pqueueslot0;
    m_pstate->i32NextStartValue = a_pbatchsettings->m_lStartingValue;
    BatchResult batchresult = m_pstate->pinput->Configure(this, blVerbose, a_pbatchsettings, a_pqueuescanner, 1);
    if (batchresult == BATCH_OK)
    {
        batchresult = m_pstate->pprocess->Configure(this, blVerbose, a_pbatchsettings);
    }
    if (batchresult == BATCH_OK)
    {
        batchresult = m_pstate->psave->Configure(this, blVerbose, a_pbatchsettings);
    }
    if (batchresult == BATCH_OK)
    {
        batchresult = m_pstate->papp->Configure(this, blVerbose, a_pfnCallback, a_pvContext);
    }
    if (batchresult == BATCH_OK)
    {
        // Started from the end of the line backwards, so that each stage finds the next one ready
        // to take its images. The input comes last because it is the one that brings images in.
        batchresult = m_pstate->papp->Start(m_pstate->pqueueslotApp);
    }
    if (batchresult == BATCH_OK)
    {
        batchresult = m_pstate->psave->Start(m_pstate->pqueueslotSave);
    }
    if (batchresult == BATCH_OK)
    {
        m_pstate->plogperfEngineInit->Begin(-1, nullptr, LOGPERF_WHERE);
        batchresult = m_pstate->pprocess->Start(m_pstate->pqueueslotProcess);
        // Ended whether or not the start succeeded, while the scan timer is ended only further
        // down, past the failure exit.
        m_pstate->plogperfEngineInit->End(-1, nullptr, LOGPERF_WHERE);
    }
    if (batchresult == BATCH_OK)
    {
        m_pstate->plogperfScanInit->Begin(-1, nullptr, LOGPERF_WHERE);
        batchresult = m_pstate->pinput->Start(m_pstate->pqueueslotInput);
    }
    if (batchresult != BATCH_OK)
    {
        // Quiet, because the loud path would take the lock that is held here. StopAll also
        // overwrites the next start value with the save stage's, so that value can be put back
        // only after this call.
        StopAll(true);
        ReleaseAllSlots();
        // Nothing was saved: the next batch starts where this one would have.
        m_pstate->i32NextStartValue = a_pbatchsettings->m_lStartingValue;
        return batchresult;
    }
    m_pstate->plogperfScanInit->End(-1, nullptr, LOGPERF_WHERE);
    COsLog *poslog = g_poslog;
    if (CLogPerf::IsEnabled() && poslog && (poslog->GetLevel() & 0x801))
    {
        CLogPerf *plogperf = m_pstate->aplogperf[TIMER_SESSION];
        char szDuration[64];
        char szTiming[80];
        // Measures from the start of the session timer to now without ending that timer, which
        // runs on until the summary.
        CLogPerf::FormatDuration(CLogPerf::Span(plogperf->m_i32Start, CLogPerf::TimeOfDayMs()), szDuration, sizeof(szDuration));
        SStrPrintf(szTiming, sizeof(szTiming), ": %s", szDuration);
        plogperf->WriteLine("scanner and marten setup", -1, szTiming, nullptr, LOGPERF_WHERE);
    }
    // Started after the scanner and the engine are set up, so this time leaves out the setup that
    // the session and start timers include.
    m_pstate->aplogperf[TIMER_PAPERLAST]->Begin(-1, nullptr, LOGPERF_WHERE);
    m_pstate->blRunning = true;
    return BATCH_OK;
}

// Only asks the input to stop and does not wait; the stages end later through StopAll. A queue
// without an input has nothing to stop and answers true.
bool CImageQueue::IssueStop()
{
    if (!m_pstate)
    {
        return false;
    }
    QueueLock queuelock(&m_pstate->u64Lock);
    if (!m_pstate->pinput)
    {
        return true;
    }
    OSLOG(4, "Queue - issue stop");
    return m_pstate->pinput->RequestStop(false);
}

bool CImageQueue::TakeStopRefused()
{
    return m_pstate && m_pstate->pinput && m_pstate->pinput->TakeStopRefused();
}

// Differs from IssueStop in the request it makes of the input: RequestEnd in place of RequestStop.
bool CImageQueue::IssueClose()
{
    if (!m_pstate)
    {
        return false;
    }
    QueueLock queuelock(&m_pstate->u64Lock);
    if (!m_pstate->pinput)
    {
        return true;
    }
    OSLOG(4, "Queue - issue stop: the window closes");
    return m_pstate->pinput->RequestEnd();
}

void CImageQueue::StopTakingPages()
{
    if (!m_pstate)
    {
        return;
    }
    OSLOG(4, "Queue - no further page is taken or named");
    // With the lock free, as StopThreads is called: each stage ends once
    // what it has in hand is handed on or dropped.
    StopPageStages();
}

bool CImageQueue::SourceEnded()
{
    return m_pstate && m_pstate->pinput && m_pstate->pinput->SourceEnded();
}

// Called with the lock held. A null pointer skips the loop and is logged as invalid like any
// foreign one.
bool CImageQueue::IsValidSlot(CQueueSlot *a_pqueueslot)
{
    // The pointer is compared with the queue's own slots before anything
    // is read through it.
    for (int32_t i = 0; a_pqueueslot && i < m_pstate->i32SlotCount; i++)
    {
        if (m_pstate->apqueueslot[i] == a_pqueueslot)
        {
            return true;
        }
    }
    OSLOG(1, "invalid slot: %d", (int)m_pstate->i32SlotCount);
    return false;
}

// A missing queue or a foreign slot is reported as BATCH_FAILED, in the same return value as the
// slot's own status.
uint32_t CImageQueue::GetSlotStatus(CQueueSlot *a_pqueueslot)
{
    if (!m_pstate)
    {
        return BATCH_FAILED;
    }
    QueueLock queuelock(&m_pstate->u64Lock);
    if (!IsValidSlot(a_pqueueslot))
    {
        return BATCH_FAILED;
    }
    return a_pqueueslot->m_u32Status;
}

// Works in two steps: under the lock it copies the report and the file name and picks the read
// mode, then it reads the file without the lock. The buffer and its capacity are passed on to
// ReadImageFile, which may replace the buffer. The report is copied out even if the read fails
// afterwards.
bool CImageQueue::ReadImage(CQueueSlot *a_pqueueslot, void **a_ppvImage, uint64_t *a_pu64Read, uint64_t *a_pu64Capacity, char *a_szReport,
                            uint64_t a_u64Report, ImageFileInfo *a_pinfo)
{
    if (!m_pstate || !a_ppvImage || !a_pu64Read || !a_pu64Capacity)
    {
        return false;
    }
    // A copy of its own, because the slot's name may be used only under the lock and the read
    // takes place after it is given back.
    char szFile[QUEUE_NAMESIZE];
    int32_t i32Mode = 0;
    {
        QueueLock queuelock(&m_pstate->u64Lock);
        if (!IsValidSlot(a_pqueueslot))
        {
            return false;
        }
        if (a_szReport && a_u64Report)
        {
            SStrCpy(a_szReport, a_u64Report, a_pqueueslot->m_szImageReport);
        }
        // The read mode: the whole file for JPEG, the strip of a TIFF else.
        m_pstate->szText[0] = 0;
        // The text is emptied before each lookup, so that what an earlier call left there cannot
        // be taken for this report's value. An empty value ends in the invalid compression branch.
        COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<compressionmode>", "</compressionmode>", m_pstate->szText, sizeof(m_pstate->szText), true,
                            false);
        if (strcmp(m_pstate->szText, "none") == 0)
        {
            m_pstate->szText[0] = 0;
            COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<imageformat>", "</imageformat>", m_pstate->szText, sizeof(m_pstate->szText), true,
                                false);
            // ReadImageFile treats 0 and 2 alike, as a TIFF strip; only 1 makes it read the whole
            // file.
            i32Mode = strcmp(m_pstate->szText, "bw") == 0 ? 2 : 0;
        }
        else if (strcmp(m_pstate->szText, "group4") == 0)
        {
            i32Mode = 2;
        }
        else if (strcmp(m_pstate->szText, "jpeg") == 0)
        {
            i32Mode = 1;
        }
        else
        {
            OSLOG(1, "Invalid compression: %s", m_pstate->szText);
            return false;
        }
        SStrCpy(szFile, sizeof(szFile), a_pqueueslot->m_szOutputFile);
    }
    // The saved file is read back without the lock: the slot stays the
    // window's until it releases it, and a file still held by someone is
    // waited for, which the stages must not spin on.
    if (ReadImageFile(szFile, a_ppvImage, i32Mode, a_pu64Read, a_pu64Capacity, a_pinfo) != 1)
    {
        OSLOG(1, "ReadImageFile failed: %s", szFile);
        return false;
    }
    return true;
}

// Called with the lock held, so no stage can claim the slot while it is half cleared. Frees the
// image and empties the texts by their first character; the index, the sequence number and the
// save numbers stay. a_szStage is used only in the log.
void CImageQueue::ReleaseSlot(int32_t a_i32Index, const char *a_szStage)
{
    if (a_i32Index < 0 || a_i32Index >= m_pstate->i32SlotCount)
    {
        OSLOG(1, "%s Queue - slot invalide : %d %d", a_szStage, (int)a_i32Index, (int)m_pstate->i32SlotCount);
        return;
    }
    CQueueSlot *pqueueslot = m_pstate->apqueueslot[a_i32Index];
    if (pqueueslot->m_pvImage)
    {
        OsMemFree(pqueueslot->m_pvImage, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        pqueueslot->m_pvImage = nullptr;
    }
    if (pqueueslot->m_u32State != AVAILABLE)
    {
        OSLOG(4, "%s Queue - slot %d now AVAILABLE", a_szStage, (int)a_i32Index);
    }
    pqueueslot->m_u32State = AVAILABLE;
    pqueueslot->m_u32Status = 0;
    pqueueslot->m_u32ImageSize = 0;
    pqueueslot->m_u32BufferSize = 0;
    pqueueslot->m_szImageReport[0] = 0;
    pqueueslot->m_szOutputReport[0] = 0;
    pqueueslot->m_szDebugCopy[0] = 0;
    pqueueslot->m_szOutputFile[0] = 0;
    pqueueslot->m_wszOutputFile[0] = 0;
    pqueueslot->m_blNamed = false;
    pqueueslot->m_logperfGet.Reset();
    pqueueslot->m_logperfProcess.Reset();
    pqueueslot->m_logperfSave.Reset();
    pqueueslot->m_logperfToApp.Reset();
}

// Called with the lock held and with the stage threads ended or not yet at work. It does not move
// the stages' next pointers; Start puts those back on slot 0. The read is ended even if all slots
// were free.
void CImageQueue::ReleaseAllSlots()
{
    for (int32_t i = 0; i < m_pstate->i32SlotCount; i++)
    {
        if (m_pstate->apqueueslot[i]->m_u32State != AVAILABLE || m_pstate->apqueueslot[i]->m_pvImage)
        {
            ReleaseSlot(i, "");
        }
    }
    if (m_pstate->pbatchprocess)
    {
        m_pstate->pbatchprocess->EndRead();
    }
}

// Takes the next slot in the ring if it has the expected state, and otherwise answers null and
// changes nothing. The pointer moves only on success, so a stage waits for its own next slot even
// when a later one is ready, and images cannot overtake each other.
CQueueSlot *CImageQueue::ClaimSlot(CQueueSlot **a_ppqueueslotNext, const char *a_szStage, bool a_blLogNotReady, uint32_t a_u32Expected,
                                   const char *a_szMissing, uint32_t a_u32New)
{
    QueueLock queuelock(&m_pstate->u64Lock);
    CQueueSlot *pqueueslot = *a_ppqueueslotNext;
    // Also keeps the remainder below from dividing by a slot count of 0.
    if (m_pstate->i32SlotCount < 1 || !pqueueslot)
    {
        OSLOG(1, "%s Queue - slot not set", a_szStage);
        return nullptr;
    }
    if (pqueueslot->m_u32State != a_u32Expected)
    {
        if (a_blLogNotReady)
        {
            OSLOG(4, "%s Queue - slot %d doesn't have %s yet (%d)", a_szStage, pqueueslot->m_i32Index, a_szMissing, (int)pqueueslot->m_u32State);
        }
        return nullptr;
    }
    // Test and change happen under one hold of the lock. The new state marks the slot as taken, so
    // the stage can work on it afterwards without the lock.
    pqueueslot->m_u32State = a_u32New;
    *a_ppqueueslotNext = m_pstate->apqueueslot[(pqueueslot->m_i32Index + 1) % m_pstate->i32SlotCount];
    OSLOG(4, "%s Queue - slot %d now %s", a_szStage, pqueueslot->m_i32Index, QueueSlotStateName(a_u32New));
    return pqueueslot;
}

// First step of the cycle AVAILABLE, WAITFORIMAGE, HAVEIMAGE, PROCESSING, IMAGEPROCESSED,
// IMAGESAVING, IMAGESAVED, IMAGEAPP and back. When the ring is full the next slot is not AVAILABLE
// and the answer is null, which holds the scanner side back until ImageDone frees that slot.
CQueueSlot *CImageQueue::ClaimForInput(bool a_blLogNotReady)
{
    return ClaimSlot(&m_pstate->pqueueslotInput, "Input", a_blLogNotReady, AVAILABLE, "availability", WAITFORIMAGE);
}

CQueueSlot *CImageQueue::ClaimForProcess(bool a_blLogNotReady)
{
    return ClaimSlot(&m_pstate->pqueueslotProcess, "Process", a_blLogNotReady, HAVEIMAGE, "image", PROCESSING);
}

CQueueSlot *CImageQueue::ClaimForSave(bool a_blLogNotReady)
{
    return ClaimSlot(&m_pstate->pqueueslotSave, "Save", a_blLogNotReady, IMAGEPROCESSED, "processed image", IMAGESAVING);
}

// The slot stays in IMAGEAPP while the window uses the image; ImageDone accepts it only in this
// state.
CQueueSlot *CImageQueue::ClaimForApp(bool a_blLogNotReady)
{
    return ClaimSlot(&m_pstate->pqueueslotApp, "App", a_blLogNotReady, IMAGESAVED, "a saved image", IMAGEAPP);
}

// Second half of a stage's work on a slot: checks that the slot is the queue's and still in the
// state its claim gave it, then sets the state the next stage waits for. After a false answer the
// slot is as it was, and the callers wake nobody.
bool CImageQueue::HandOver(CQueueSlot *a_pqueueslot, const char *a_szStage, uint32_t a_u32Expected, uint32_t a_u32New)
{
    QueueLock queuelock(&m_pstate->u64Lock);
    if (!IsValidSlot(a_pqueueslot))
    {
        return false;
    }
    if (a_pqueueslot->m_u32State != a_u32Expected)
    {
        OSLOG(1, "%s Queue - slot %d state not %s: %d", a_szStage, a_pqueueslot->m_i32Index, QueueSlotStateName(a_u32Expected),
              (int)a_pqueueslot->m_u32State);
        return false;
    }
    a_pqueueslot->m_u32State = a_u32New;
    OSLOG(4, "%s Queue - slot %d now %s", a_szStage, a_pqueueslot->m_i32Index, QueueSlotStateName(a_u32New));
    // The sustained rate runs from the moment the first image is in, not from the start of the
    // batch, so scanner warm-up does not count.
    if (a_u32New == HAVEIMAGE && a_pqueueslot->m_u32Sequence == 1)
    {
        m_pstate->aplogperf[TIMER_SUSTAINED]->Begin(-1, nullptr, LOGPERF_WHERE);
    }
    return true;
}

bool CImageQueue::InputDone(CQueueSlot *a_pqueueslot)
{
    if (!HandOver(a_pqueueslot, "Input", WAITFORIMAGE, HAVEIMAGE))
    {
        return false;
    }
    // HandOver has given the lock back by now, so the stage that wakes can take it at once to
    // claim the slot.
    m_pstate->pprocess->Notify("Input");
    return true;
}

bool CImageQueue::ProcessDone(CQueueSlot *a_pqueueslot)
{
    if (!HandOver(a_pqueueslot, "Process", PROCESSING, IMAGEPROCESSED))
    {
        return false;
    }
    m_pstate->psave->Notify("Process");
    return true;
}

bool CImageQueue::SaveDone(CQueueSlot *a_pqueueslot)
{
    if (!HandOver(a_pqueueslot, "Save", IMAGESAVING, IMAGESAVED))
    {
        return false;
    }
    m_pstate->papp->Notify("Save");
    return true;
}

// The window is finished with a slot. False means the queue goes on; true means it has been shut
// down, which happens after a slot with a status other than 0, and also for a foreign slot or one
// not in IMAGEAPP. The decision is made under the lock, but Notify and StopAll run after it is
// given back.
bool CImageQueue::ImageDone(CQueueSlot *a_pqueueslot)
{
    if (!m_pstate)
    {
        return true;
    }
    bool blShutdown = false;
    {
        QueueLock queuelock(&m_pstate->u64Lock);
        if (!IsValidSlot(a_pqueueslot))
        {
            blShutdown = true;
        }
        else if (a_pqueueslot->m_u32State != IMAGEAPP)
        {
            OSLOG(1, "%s Queue - slot %d state not %s: %d", "App", a_pqueueslot->m_i32Index, "IMAGEAPP", (int)a_pqueueslot->m_u32State);
            blShutdown = true;
        }
        else if (a_pqueueslot->m_u32Status != 0)
        {
            ReleaseSlot(a_pqueueslot->m_i32Index, "App");
            blShutdown = true;
        }
        else
        {
            // Before ReleaseSlot, which resets the slot's timers.
            m_pstate->papp->EndImageTimer(a_pqueueslot);
            m_pstate->aplogperf[TIMER_SUSTAINED]->Update(-1, nullptr, LOGPERF_WHERE);
            ReleaseSlot(a_pqueueslot->m_i32Index, "App");
        }
    }
    if (!blShutdown)
    {
        // A slot has become free, and the input may be waiting for exactly that one.
        m_pstate->pinput->Notify("App");
        return false;
    }
    OSLOG(4, "last image, so shutdown queue");
    OSLOG(4, "Queue - stopping");
    StopAll(false);
    return true;
}

// Ends the threads, keeps the save stage's counter and, for a running batch that is not stopped
// quietly, empties the slots and logs the summary. The quiet path takes no lock, and that is what
// lets Start call it with the lock held.
void CImageQueue::StopAll(bool a_blQuiet)
{
    // Called with the lock free, or held only by a failed Start before any
    // stage was woken.
    const bool blWasRunning = m_pstate->blRunning;
    // Cleared at once, with the old value kept, so that a second stop does not log the summary
    // again.
    m_pstate->blRunning = false;
    if (!a_blQuiet && m_pstate->aplogperf[TIMER_SESSIONSTOP])
    {
        m_pstate->aplogperf[TIMER_SESSIONSTOP]->Begin(-1, nullptr, LOGPERF_WHERE);
    }
    StopThreads();
    if (m_pstate->psave)
    {
        // Read after the save thread has ended, when no further image can move the counter.
        m_pstate->i32NextStartValue = m_pstate->psave->GetNextStartValue();
    }
    if (!a_blQuiet && blWasRunning)
    {
        QueueLock queuelock(&m_pstate->u64Lock);
        // The stage threads have ended: nothing more can reach a slot, and no
        // slot of this batch may reach the next one.
        ReleaseAllSlots();
        LogSessionSummary();
    }
}

void CImageQueue::Stop(bool a_blQuiet)
{
    if (!m_pstate)
    {
        return;
    }
    OSLOG(4, "Queue - stopping");
    // Remembered here because StopAll clears the flag, and the test below needs the value from
    // before.
    const bool blWasRunning = m_pstate->blRunning;
    StopAll(a_blQuiet);
    // The window stops the queue when it closes: the engine's discovery that
    // Init started must not outlive that, whatever the queue's owner tears
    // down next.
    if (m_pstate->pprocess)
    {
        m_pstate->pprocess->EndPreStart();
    }
    // The exact opposite of the condition in StopAll, so the slots are emptied once on either way.
    if (a_blQuiet || !blWasRunning)
    {
        QueueLock queuelock(&m_pstate->u64Lock);
        ReleaseAllSlots();
    }
}

int32_t CImageQueue::GetNextStartValue()
{
    return m_pstate ? m_pstate->i32NextStartValue : 0;
}

bool CImageQueue::GetDestinationFault(QueueDestinationFault *a_pqueuedestinationfault)
{
    return m_pstate && m_pstate->psave && m_pstate->psave->GetDestinationFault(a_pqueuedestinationfault);
}

void CImageQueue::NoteDestinationRefused(int a_iErrno)
{
    if (m_pstate && m_pstate->psave)
    {
        m_pstate->psave->NoteRefusedAtStart(a_iErrno);
    }
}

// The engine object stays the queue's and is deleted by the next FreeAll, for instance when Init
// is called again; the same holds for the batch process below.
CMartenInterface *CImageQueue::GetEngine()
{
    return m_pstate ? m_pstate->pmarteninterface : nullptr;
}

CBatchProcess *CImageQueue::GetBatchProcess()
{
    return m_pstate ? m_pstate->pbatchprocess : nullptr;
}

CQueueScanner *CImageQueue::GetScanner()
{
    return m_pstate ? m_pstate->pqueuescanner : nullptr;
}

// Answers null for an index outside the ring. The pointer lasts until the next FreeAll, and the
// lock is not held for the caller.
CQueueSlot *CImageQueue::GetSlot(int32_t a_i32Index)
{
    if (!m_pstate || a_i32Index < 0 || a_i32Index >= m_pstate->i32SlotCount)
    {
        return nullptr;
    }
    return m_pstate->apqueueslot[a_i32Index];
}

// An index outside the ring is answered with AVAILABLE, the same as an empty slot.
uint32_t CImageQueue::GetSlotState(int32_t a_i32Index)
{
    if (!m_pstate)
    {
        return AVAILABLE;
    }
    QueueLock queuelock(&m_pstate->u64Lock);
    if (a_i32Index < 0 || a_i32Index >= m_pstate->i32SlotCount)
    {
        return AVAILABLE;
    }
    return m_pstate->apqueueslot[a_i32Index]->m_u32State;
}

// Called by StopAll with the lock held and the threads ended, so counts and timers no longer
// change. The timers are ended even when performance logging is off; only the output depends on
// that.
void CImageQueue::LogSessionSummary()
{
    CLogPerf **aplogperf = m_pstate->aplogperf;
    if (!aplogperf[0])
    {
        return;
    }
    aplogperf[TIMER_SESSIONSTOP]->End(-1, nullptr, LOGPERF_WHERE);
    aplogperf[TIMER_SESSION]->End(-1, nullptr, LOGPERF_WHERE);
    aplogperf[TIMER_STARTLAST]->End(-1, nullptr, LOGPERF_WHERE);
    aplogperf[TIMER_PAPERLAST]->End(-1, nullptr, LOGPERF_WHERE);
    const int32_t i32Images = m_pstate->pinput ? m_pstate->pinput->GetImageCount() : 0;
    int32_t i32PerSheet = 1;
    CBatchSettings *pbatchsettings = m_pstate->pbatchsettings;
    if (pbatchsettings && pbatchsettings->m_pXmlSettings)
    {
        // Taken as the number of images each sheet yields. At least 1, because the page count is
        // divided by it.
        i32PerSheet = pbatchsettings->m_pXmlSettings->GetWindowCount();
        if (i32PerSheet < 1)
        {
            i32PerSheet = 1;
        }
    }
    if (!CLogPerf::IsEnabled())
    {
        return;
    }
    OSLOG(128, "------------------");
    if (pbatchsettings)
    {
        OSLOG(128, "--- scanner        - %s", pbatchsettings->m_szSerialNumber);
        char szPackage[512];
        GetPackagesFolder(szPackage, sizeof(szPackage), false);
        SStrPrintf(m_pstate->szText, sizeof(m_pstate->szText), "%s.sn.vxp", pbatchsettings->m_szSerialNumber);
        OsFilePathAppend(szPackage, sizeof(szPackage), m_pstate->szText);
        // Zeroed first, so that a missing package file shows up as a date of zeros and does not
        // stop the summary.
        OsFileInfo osfileinfo = {};
        OsTimeRecord ostimerecord = {};
        if (OsFileGetFileInfo(szPackage, &osfileinfo) == OS_STS_SUCCESS)
        {
            ostimerecord = osfileinfo.ostimerecordModified;
        }
        OSLOG(128, "--- timestamp      - %02d/%02d/%04d %02d:%02d:%02d", ostimerecord.wMonth, ostimerecord.wDay, ostimerecord.wYear,
              ostimerecord.wHour, ostimerecord.wMinute, ostimerecord.wSecond);
        if (pbatchsettings->m_pXmlSettings)
        {
            OSLOG(128, "--- scan dpi       - %s", pbatchsettings->m_pXmlSettings->GetResolutionSummary());
            OSLOG(128, "--- scan compress? - %s", pbatchsettings->m_pXmlSettings->GetCompressionSummary());
        }
        OSLOG(128, "--- app disp imgs  - %i", (int)m_pstate->u32DisplayImages);
    }
    OSLOG(128, "------ process steps ---");
    m_pstate->plogperfScanInit->Report("t", -1, nullptr, 3, LOGPERF_WHERE);
    m_pstate->plogperfEngineInit->Report("t", -1, nullptr, 3, LOGPERF_WHERE);
    m_pstate->pinput->LogSummary();
    m_pstate->pprocess->LogSummary();
    m_pstate->psave->LogSummary();
    m_pstate->papp->LogSummary();
    aplogperf[TIMER_SESSIONSTOP]->Report("t", -1, nullptr, 3, LOGPERF_WHERE);
    // The first image starts this timer, so it covers one image less than the batch: 11 images are
    // counted as 10. With one image or none there is no rate to work out.
    if (i32Images - 1 > 0)
    {
        aplogperf[TIMER_SUSTAINED]->SetCount(i32Images - 1);
        aplogperf[TIMER_SUSTAINED]->Report("images/min", -1, nullptr, 4, LOGPERF_WHERE);
    }
    else
    {
        aplogperf[TIMER_SUSTAINED]->Report("images/min", -1, nullptr, 5, LOGPERF_WHERE);
    }
    OSLOG(128, "------ PPMs: %d imgs ---", i32Images);
    // Whole sheets only: 7 images at 2 per sheet count as 3 pages.
    const int32_t i32Pages = i32Images / i32PerSheet;
    for (int32_t i : {TIMER_SESSION, TIMER_STARTLAST, TIMER_PAPERLAST})
    {
        // The session line keeps the full time. The other two are meant to end at the last image,
        // so the input's stop time and the time of the shutdown are taken off before the rate is
        // worked out.
        if (i != TIMER_SESSION)
        {
            m_pstate->pinput->SubtractStopTime(aplogperf[i]);
            aplogperf[i]->SubtractValues(*aplogperf[TIMER_SESSIONSTOP]);
        }
        if (i32Pages > 0)
        {
            aplogperf[i]->SetCount(i32Pages);
            aplogperf[i]->Report("pages/min", -1, nullptr, 4, LOGPERF_WHERE);
        }
        else
        {
            aplogperf[i]->Report("pages/min", -1, nullptr, 5, LOGPERF_WHERE);
        }
    }
}
