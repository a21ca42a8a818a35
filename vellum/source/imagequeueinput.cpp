/*
 * Fills queue slots with the images of one batch, read from a scanner or from a source folder, on
 * a thread of its own. Init, Configure and Start are called in that order; Start launches the
 * thread first and then wakes it, through the scanner's image-ready callback or, for a folder,
 * directly. The thread claims a slot, has GetImage fill it and passes it on with InputDone, until
 * a result other than OK or busy travels on as the slot's status and ends the loop. Requests to
 * stop come from the window's thread and only set atomic flags and signal the stage; the calls
 * that stop the feeder and end transfers are made on the stage's thread.
 */
#include "imagequeueinput.h"

#include <atomic>
#include <cstring>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "xmlsettings.h"

// What the stage keeps between batches (thread, timers, batch process) and what Configure sets
// anew for each one. The atomic fields are those that more than one thread touches while a batch
// runs.
struct ImageQueueInputState
{
    // Set once the thread object and the timers exist; Prepare(false) then reuses them for the
    // next batch.
    uint8_t u8Prepared;
    CImageQueue *pimagequeue;
    COsThread *posthread;
    // Scratch space for one configuration text at a time while Configure looks for overrides.
    char szCfg[512];
    CLogPerf *plogperfFirst;
    CLogPerf *plogperfLater;
    // The span of the slot that met the end of the source: time spent waiting without an image
    // coming of it. SubtractStopTime takes it out of another timer.
    CLogPerf *plogperfStopping;
    CBatchSettings *pbatchsettings;
    CQueueScanner *pqueuescanner;
    CBatchProcess *pbatchprocess;
    uint8_t u8Verbose;
    int32_t i32FirstSequence;
    // Written by the window's thread (a stop request) and the stage's thread.
    std::atomic<uint8_t> u8Scanning;
    // The window closes: a folder's reading ends before its next image.
    std::atomic<uint8_t> u8EndRequested;
    // A stop asked for by the window: the stage sends it from its own thread,
    // once a request to the scanner in progress has returned.
    std::atomic<uint8_t> u8StopPending;
    // The scanner refused that stop: the window says so.
    std::atomic<uint8_t> u8StopRefused;
    // The source had no further image (the scanner's feeder or the folder's
    // list) before any stop was asked: the batch reached its end.
    std::atomic<uint8_t> u8SourceEnded;
    // An image was fetched from the scanner and its EndXfer is still owed. It is paid before the
    // next fetch, or in Finish when there is none.
    uint8_t u8TransferPending;
    // The number for the next image. It moves on only after a good image, so the slot that ends
    // the batch carries the number after the last image.
    int32_t i32NextSequence;
};

CImageQueueInput::CImageQueueInput()
{
    // The parentheses zero the structure, so the pointers that Release and Stop look at start as
    // null. When the allocation fails the object still exists, which is why the other methods test
    // m_pstate.
    m_pstate = new (std::nothrow) ImageQueueInputState();
    if (!m_pstate)
    {
        OSLOG(64, "Nope nope nope...");
    }
}

CImageQueueInput::~CImageQueueInput()
{
    if (m_pstate)
    {
        // Release stops the thread before the state goes, because Run works on that state until it
        // returns.
        Release();
        delete m_pstate;
        m_pstate = nullptr;
    }
}

// Makes the thread object and the timers, or with a_blForce false keeps those already there and
// only resets the timers. When one allocation fails everything is released again, so a later call
// starts from nothing.
bool CImageQueueInput::Prepare(bool a_blForce)
{
    if (!m_pstate)
    {
        return false;
    }
    if (m_pstate->u8Prepared && !a_blForce)
    {
        m_pstate->plogperfFirst->Reset();
        m_pstate->plogperfLater->Reset();
        m_pstate->plogperfStopping->Reset();
        return true;
    }
    Release();
    m_pstate->u8Prepared = 1;
    m_pstate->plogperfFirst = OsMemNew(CLogPerf);
    m_pstate->plogperfLater = OsMemNew(CLogPerf);
    m_pstate->plogperfStopping = OsMemNew(CLogPerf);
    m_pstate->posthread = OsMemNew(COsThread);
    if (!m_pstate->plogperfFirst || !m_pstate->plogperfLater || !m_pstate->plogperfStopping || !m_pstate->posthread)
    {
        OSLOG(1, "OsMemNew failed...");
        Release();
        return false;
    }
    m_pstate->plogperfFirst->SetName("scan img 1st");
    m_pstate->plogperfLater->SetName("scan img 2+");
    m_pstate->plogperfStopping->SetName("scan stopping");
    return true;
}

void CImageQueueInput::Release()
{
    if (!m_pstate)
    {
        return;
    }
    // The thread comes first: it writes to the timers deleted below, and its own object is deleted
    // too.
    Stop();
    OsMemDelete(m_pstate->plogperfFirst);
    OsMemDelete(m_pstate->plogperfLater);
    OsMemDelete(m_pstate->plogperfStopping);
    OsMemDelete(m_pstate->posthread);
    m_pstate->u8Prepared = 0;
}

// Keeps the batch process for reading folders and builds the thread object and timers afresh. The
// engine argument is not used by this stage.
bool CImageQueueInput::Init(CMartenInterface *, CBatchProcess *a_pbatchprocess)
{
    if (!m_pstate)
    {
        return false;
    }
    m_pstate->pbatchprocess = a_pbatchprocess;
    if (!Prepare(true))
    {
        SetExitCode(510, false);
        return false;
    }
    return true;
}

// Readies the stage for one batch and must come before Start, with no batch running, since it
// resets the flags and counters the thread works with. It also completes the batch settings: for a
// scanner the illumination, model directory and serial number are used to ask for the scan
// settings, while for a folder the same three are copied out of the settings read with it.
BatchResult CImageQueueInput::Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings, CQueueScanner *a_pqueuescanner,
                                        int32_t a_i32FirstSequence)
{
    if (!m_pstate || !a_pbatchsettings)
    {
        return BATCH_FAILED;
    }
    m_pstate->pimagequeue = a_pimagequeue;
    m_pstate->u8Verbose = a_blVerbose ? 1 : 0;
    m_pstate->pbatchsettings = a_pbatchsettings;
    m_pstate->pqueuescanner = a_pqueuescanner;
    m_pstate->i32FirstSequence = a_i32FirstSequence;
    m_pstate->i32NextSequence = a_i32FirstSequence;
    m_pstate->u8TransferPending = 0;
    m_pstate->u8Scanning = 0;
    m_pstate->u8EndRequested = 0;
    m_pstate->u8StopPending = 0;
    m_pstate->u8StopRefused = 0;
    m_pstate->u8SourceEnded = 0;
    CBatchSettings *pbs = a_pbatchsettings;
    if (pbs->m_bScannerSource)
    {
        if (!a_pqueuescanner)
        {
            SetExitCode(500, false);
            return BATCH_FAILED;
        }
        // The defaults come first and the configured overrides after them; all must be in place
        // before GetScanSettings below, which is given the three texts.
        SStrCpy(pbs->m_szIllumination, sizeof(pbs->m_szIllumination), "fadgi");
        SStrCpy(pbs->m_szSerialNumber, sizeof(pbs->m_szSerialNumber), a_pqueuescanner->GetSerialNumber());
        SWcsCpy(pbs->m_wszSerialNumber, 16, a_pqueuescanner->GetSerialNumberW());
        SStrCpy(m_pstate->szCfg, sizeof(m_pstate->szCfg), QueueCfg("ForceIllumination"));
        if (m_pstate->szCfg[0])
        {
            SStrCpy(pbs->m_szIllumination, sizeof(pbs->m_szIllumination), m_pstate->szCfg);
            OSLOG(128, "OVERRIDE: illumination: %s", m_pstate->szCfg);
        }
        SStrCpy(m_pstate->szCfg, sizeof(m_pstate->szCfg), QueueCfg("ForceMartenModelDir"));
        if (m_pstate->szCfg[0])
        {
            SStrCpy(pbs->m_szModelDirectory, sizeof(pbs->m_szModelDirectory), m_pstate->szCfg);
            OSLOG(128, "OVERRIDE: marten modeldir: %s", m_pstate->szCfg);
        }
        SStrCpy(m_pstate->szCfg, sizeof(m_pstate->szCfg), QueueCfg("ForceMartenSerialNum"));
        if (m_pstate->szCfg[0])
        {
            SStrCpy(pbs->m_szSerialNumber, sizeof(pbs->m_szSerialNumber), m_pstate->szCfg);
            OSLOG(128, "OVERRIDE: marten serial num: %s", m_pstate->szCfg);
        }
        // Settings left by an earlier folder batch belong to the batch settings and are deleted
        // here. The scanner's settings put in their place are not owned, so the flag must be 0 or
        // a later batch would delete the scanner's object.
        if (pbs->m_bOwnsXmlSettings)
        {
            OsMemDelete(pbs->m_pXmlSettings);
            pbs->m_bOwnsXmlSettings = 0;
        }
        pbs->m_pXmlSettings = a_pqueuescanner->GetScanSettings(pbs->m_szIllumination, pbs->m_szModelDirectory, pbs->m_szSerialNumber);
        if (!pbs->m_pXmlSettings)
        {
            SetExitCode(500, false);
            return BATCH_FAILED;
        }
    }
    else
    {
        // A pointer that is not owned may be the scanner's: it is replaced, not deleted. Settings
        // already owned are used again.
        if (!pbs->m_bOwnsXmlSettings)
        {
            pbs->m_pXmlSettings = OsMemNew(CXmlSettings);
            pbs->m_bOwnsXmlSettings = pbs->m_pXmlSettings ? 1 : 0;
        }
        // Also catches a failed allocation above. StartRead has to come before the copies below,
        // which take their texts from the settings it was given.
        if (!m_pstate->pbatchprocess || !pbs->m_pXmlSettings || !m_pstate->pbatchprocess->StartRead(pbs->m_szSourceFolder, pbs->m_pXmlSettings))
        {
            SetExitCode(501, false);
            return BATCH_FAILED;
        }
        SStrCpy(pbs->m_szIllumination, sizeof(pbs->m_szIllumination), pbs->m_pXmlSettings->GetIllumination());
        SStrCpy(pbs->m_szModelDirectory, sizeof(pbs->m_szModelDirectory), pbs->m_pXmlSettings->GetModelDir());
        SStrCpy(pbs->m_szSerialNumber, sizeof(pbs->m_szSerialNumber), pbs->m_pXmlSettings->GetSerialNumber());
        CopyStringFromUtf8(pbs->m_wszSerialNumber, 16, pbs->m_szSerialNumber);
    }
    if (!pbs->m_pXmlSettings->SetCompression(pbs->m_bCompressed != 0, "good"))
    {
        OSLOG(128, "unable to set compresison: %d", (int)pbs->m_bCompressed);
        SetExitCode(502, false);
        return BATCH_FAILED;
    }
    return BATCH_OK;
}

// Starts the thread before the source, because the scanner's callback signals that thread. A
// refused start stops the thread again, so that none is left waiting for a batch that never began.
BatchResult CImageQueueInput::Start(CQueueSlot *a_pqueueslotFirst)
{
    if (!Prepare(false))
    {
        SetExitCode(510, false);
        return BATCH_MEMORY;
    }
    if (m_pstate->posthread->Start("CImageQueueInput", ThreadProc, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Starting thread failed...");
        SetExitCode(511, false);
        m_pstate->posthread->Stop(0, QUEUE_STOPLIMIT);
        return BATCH_FAILED;
    }
    // Begun before the scanner is started, so the first image's time includes the start of the
    // scanner. GetImage leaves a running timer alone.
    if (a_pqueueslotFirst)
    {
        a_pqueueslotFirst->m_logperfGet.Begin((int32_t)a_pqueueslotFirst->m_u32Sequence, nullptr, LOGPERF_WHERE);
    }
    if (m_pstate->pbatchsettings->m_bScannerSource)
    {
        if (!m_pstate->pqueuescanner->StartScanning(m_pstate->pbatchsettings->m_bShowScanningWindow != 0, 0, NotifyImageReady, this))
        {
            SetExitCode(512, false);
            m_pstate->posthread->Stop(0, QUEUE_STOPLIMIT);
            // An empty feeder, a jam or a busy scanner has a message of its
            // own; anything else is a scanner that cannot start.
            const BatchResult batchresult = MapTwainResult(m_pstate->pqueuescanner->GetStartResult());
            // For example, a start result of 9 is returned as BATCH_MISFEED, while 4, which maps
            // to BATCH_END, is returned as BATCH_FAILED.
            return batchresult == BATCH_BUSY || batchresult == BATCH_NO_PAPER || batchresult == BATCH_MISFEED || batchresult == BATCH_JAM ? batchresult
                                                                                                                                       : BATCH_FAILED;
        }
        // From here a stop request has something to stop: RequestStop acts only while this is 1.
        m_pstate->u8Scanning = 1;
        return BATCH_OK;
    }
    // A folder has no callback, so the thread is woken by hand. Once is enough: after a good image
    // the loop goes straight on to the next, and only a lack of free slots makes it wait again.
    NotifyImageReady(this);
    return BATCH_OK;
}

void CImageQueueInput::Stop()
{
    if (m_pstate && m_pstate->posthread)
    {
        m_pstate->posthread->Stop(0, QUEUE_STOPLIMIT);
    }
}

// Wakes the stage's thread from its wait. The name only tells the log who called.
void CImageQueueInput::Notify(const char *a_szName)
{
    if (m_pstate && m_pstate->posthread)
    {
        OSLOG(4, "%s Queue - notify Input Queue", a_szName);
        m_pstate->posthread->Signal(1);
    }
}

// Given to the scanner as a plain function pointer, with the stage object as its argument. It only
// signals; the image itself is fetched later on the stage's thread.
bool CImageQueueInput::NotifyImageReady(void *a_pvArg)
{
    CImageQueueInput *pinput = (CImageQueueInput *)a_pvArg;
    OSLOG(4, "TWAIN has an image ready");
    if (pinput)
    {
        pinput->Notify("TWAIN");
    }
    return true;
}

// Only the first request during a scan has an effect, since the exchange turns u8Scanning from 1
// to 0 for one caller. In a folder batch the flag is 0 and nothing happens here. A quiet request
// clears the flag but sends the scanner nothing.
bool CImageQueueInput::RequestStop(bool a_blQuiet)
{
    if (!m_pstate)
    {
        return true;
    }
    uint8_t u8Expected = 1;
    if (m_pstate->u8Scanning.compare_exchange_strong(u8Expected, 0))
    {
        if (!a_blQuiet && m_pstate->pqueuescanner)
        {
            // Called on the window's thread: a page in transfer can take long,
            // or never come, and a scanner may not answer the stop itself;
            // the window waits for neither. This stage's thread sends it,
            // after the request in progress.
            OSLOG(4, "Input Queue - the stop goes to the scanner from the stage");
            m_pstate->u8StopPending = 1;
            Notify("Stop");
        }
    }
    return true;
}

bool CImageQueueInput::TakeStopRefused()
{
    // Reading clears the flag, so one refusal is reported once.
    return m_pstate && m_pstate->u8StopRefused.exchange(0) != 0;
}

bool CImageQueueInput::RequestEnd()
{
    if (!m_pstate)
    {
        return true;
    }
    // The pages the scanner took still come; a folder's reading ends at the
    // next image the stage claims a slot for.
    m_pstate->u8EndRequested = 1;
    return RequestStop(false);
}

// Translates the scanner's result numbers, which differ from the BatchResult values: 4 becomes
// BATCH_END (9) and 8 becomes BATCH_NO_PAPER (11). A number without a case of its own, such as 3,
// counts as a failure and so ends the batch.
BatchResult CImageQueueInput::MapTwainResult(int32_t a_i32Result)
{
    switch (a_i32Result)
    {
    case 0:
        return BATCH_OK;
    case 2:
        return BATCH_BUSY;
    case 4:
        return BATCH_END;
    case 8:
        return BATCH_NO_PAPER;
    case 9:
        return BATCH_MISFEED;
    case 10:
        return BATCH_JAM;
    default:
        return BATCH_FAILED;
    }
}

uint32_t CImageQueueInput::ThreadProc(COsThread *a_posthread)
{
    // The object passed as the last argument when the thread was started.
    CImageQueueInput *pinput = (CImageQueueInput *)a_posthread->GetArg();
    pinput->Run(a_posthread);
    a_posthread->ThreadExit();
    return 0;
}

// The outer loop decides how to wait, the inner one takes images until no slot is free or the
// scanner is busy. A slot claimed for a busy scanner stays in pqueueslot across the wait and is
// tried again, not claimed anew. Both ways out, the end of the batch and the thread being told to
// stop, go through Finish.
void CImageQueueInput::Run(COsThread *a_posthread)
{
    OSLOG(4, "Input Queue - thread started");
    CQueueSlot *pqueueslot = nullptr;
    // Starts as a failure so that the first pass waits without limit for the signal sent once the
    // source is started.
    BatchResult batchresultLast = BATCH_FAILED;
    bool blLogRefusal = true;
    bool blNoSlot = false;
    long lSkip = 0;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        if (batchresultLast != BATCH_OK && batchresultLast != BATCH_BUSY)
        {
            if (m_pstate->u8Verbose)
            {
                OSLOG(128, "Input Queue - wait %ld", -1L);
            }
            a_posthread->Wait(-1, __FILE__, __LINE__);
            if (m_pstate->u8Verbose)
            {
                OSLOG(128, "Input Queue - event");
                lSkip = 0;
            }
            blLogRefusal = true;
        }
        else
        {
            if (m_pstate->u8Verbose)
            {
                if (lSkip % 1000000 == 0)
                {
                    OSLOG(128, "Input Queue - skip wait happened %ld times (%d)", lSkip, (int)batchresultLast);
                    lSkip = 0;
                }
                lSkip++;
            }
            // Every slot is in use: the window's release of one wakes us (its
            // ImageDone notifies this stage). A busy scanner has no event of its
            // own; its transfer callback wakes us, else the fetch is tried again
            // after a millisecond.
            a_posthread->Wait(blNoSlot ? -1 : 1, __FILE__, __LINE__);
        }
        blNoSlot = false;
        while (a_posthread->GetState() == OS_THREADSTATE_RUN)
        {
            // Done before the claim, so that a stop also goes out when every slot is in use: the
            // request's signal ends the wait, and the stop is sent before the claim is refused
            // again.
            SendPendingStop();
            if (!pqueueslot)
            {
                pqueueslot = m_pstate->pimagequeue->ClaimForInput(blLogRefusal);
                if (!pqueueslot)
                {
                    blNoSlot = true;
                    if (blLogRefusal)
                    {
                        OSLOG(4, "Input Queue - slot ^ not ready, maybe event came after queue flushed");
                        lSkip = 0;
                    }
                    break;
                }
                pqueueslot->m_u32Sequence = (uint32_t)m_pstate->i32NextSequence;
                // Once a slot was claimed, running out of them is the normal state of a full queue
                // and is not logged; a wait in the first branch above turns the log on again.
                blLogRefusal = false;
            }
            batchresultLast = GetImage(pqueueslot);
            // The slot is kept and not handed over: busy is a reason to try again, not a result
            // for the later stages.
            if (batchresultLast == BATCH_BUSY)
            {
                break;
            }
            // The slot goes on whatever its status, since one with a status other than 0 is how
            // the later stages learn the end. If the queue refuses it, the batch ends here as
            // failed.
            if (!m_pstate->pimagequeue->InputDone(pqueueslot))
            {
                SetExitCode(520, false);
                batchresultLast = BATCH_FAILED;
            }
            // The slot now belongs to the process stage and must not be touched here again.
            pqueueslot = nullptr;
            if (batchresultLast != BATCH_OK)
            {
                OSLOG(4, "Input Queue - ending %d", (int)batchresultLast);
                Finish();
                return;
            }
            if (m_pstate->u8Verbose && lSkip > 1)
            {
                OSLOG(128, "Input Queue - skip wait happened %ld times", lSkip);
                lSkip = 0;
            }
        }
    }
    OSLOG(4, "Input Queue - thread stopping");
    Finish();
}

void CImageQueueInput::SendPendingStop()
{
    uint8_t u8Expected = 1;
    // The exchange takes the request, so one request is sent once although both the loop and
    // Finish call this method.
    if (m_pstate->u8StopPending.compare_exchange_strong(u8Expected, 0) && m_pstate->pqueuescanner)
    {
        OSLOG(4, "Input Queue - sending the stop asked for");
        if (!m_pstate->pqueuescanner->StopFeeder(false, false))
        {
            OSLOG(1, "Input Queue - the scanner did not take the request to stop");
            m_pstate->u8StopRefused = 1;
        }
    }
}

// Fills the slot with the next image and its report. A result other than BATCH_OK is also left in
// the slot's status. Only a good image moves the sequence on and counts in the image timers.
BatchResult CImageQueueInput::GetImage(CQueueSlot *a_pqueueslot)
{
    // The scanner's previous page must be ended before the next is asked for. If that fails or
    // says the feeder has ended, the result goes into the current slot, as the previous one was
    // already handed on.
    BatchResult batchresult = CheckTransferEnd(a_pqueueslot);
    if (batchresult != BATCH_OK)
    {
        return batchresult;
    }
    if (!a_pqueueslot->m_logperfGet.m_u8Running)
    {
        a_pqueueslot->m_logperfGet.Begin((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    }
    // A busy try leaves BATCH_BUSY (1) in the status. Without this reset the image fetched on the
    // next try would travel on with status 1 and be taken for the end of the batch.
    a_pqueueslot->m_u32Status = 0;
    if (m_pstate->pbatchsettings->m_bScannerSource)
    {
        batchresult = MapTwainResult(m_pstate->pqueuescanner->GetImage(&a_pqueueslot->m_pvImage, &a_pqueueslot->m_u32ImageSize,
                                                                       &a_pqueueslot->m_u32BufferSize, 0, a_pqueueslot->m_szImageReport,
                                                                       QUEUE_REPORTSIZE));
        if (batchresult != BATCH_OK)
        {
            SetSlotResult(batchresult, a_pqueueslot);
            return batchresult;
        }
        m_pstate->u8TransferPending = 1;
    }
    else
    {
        // With every line of the list read, the read below only ends it.
        if (m_pstate->u8EndRequested.load() && m_pstate->pbatchprocess->HasNextImage())
        {
            // The images not read stay in the folder for a later batch: the
            // batch is not whole, which its exit code says.
            OSLOG(4, "Input Queue - no further image read: the window closes (image %d)", (int)a_pqueueslot->m_u32Sequence);
            SetExitCode(540, false);
            m_pstate->u8Scanning = 0;
            SetSlotResult(BATCH_END, a_pqueueslot);
            return BATCH_END;
        }
        // Asked before the read, so that it describes the list as this read finds it.
        const bool blListEnded = !m_pstate->pbatchprocess->HasNextImage();
        const int iRead = m_pstate->pbatchprocess->ReadNextImage(&a_pqueueslot->m_pvImage, &a_pqueueslot->m_u32ImageSize, &a_pqueueslot->m_u32BufferSize,
                                                                 a_pqueueslot->m_szImageReport, QUEUE_REPORTSIZE);
        // 0 is an image, 2 the regular end of the folder, and any other value a failure.
        if (iRead != 0)
        {
            batchresult = iRead == 2 ? BATCH_END : BATCH_FAILED;
            // Also a list whose end leaves images of the folder out: every
            // whole line was read, so a stop or a close after it stopped nothing.
            if (iRead == 2 || blListEnded)
            {
                m_pstate->u8SourceEnded = 1;
            }
            SetSlotResult(batchresult, a_pqueueslot);
            return batchresult;
        }
    }
    if (a_pqueueslot->m_logperfGet.m_u8Running)
    {
        a_pqueueslot->m_logperfGet.End((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    }
    // The first image is timed apart because its span includes the start of the source; the later
    // ones are added up in one timer.
    if (a_pqueueslot->m_u32Sequence == 1)
    {
        m_pstate->plogperfFirst->CopyValues(a_pqueueslot->m_logperfGet);
    }
    else
    {
        m_pstate->plogperfLater->AddValues(a_pqueueslot->m_logperfGet);
    }
    m_pstate->i32NextSequence++;
    return BATCH_OK;
}

// Pays the EndXfer owed for the last page, if there is one. The flag is cleared before the call,
// so a busy answer does not make the retry end the same transfer twice: it goes straight to the
// fetch.
BatchResult CImageQueueInput::CheckTransferEnd(CQueueSlot *a_pqueueslot)
{
    // A timer still running from a busy try is not begun again, so the span covers the whole wait
    // for the image.
    if (a_pqueueslot && !a_pqueueslot->m_logperfGet.m_u8Running)
    {
        a_pqueueslot->m_logperfGet.Begin((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    }
    if (m_pstate->u8TransferPending)
    {
        m_pstate->u8TransferPending = 0;
        if (m_pstate->pqueuescanner)
        {
            const BatchResult batchresult = MapTwainResult(m_pstate->pqueuescanner->EndXfer());
            SetSlotResult(batchresult, a_pqueueslot);
            return batchresult;
        }
    }
    return BATCH_OK;
}

// Records a result other than BATCH_OK; BATCH_OK returns at once and leaves the status as it was.
// Busy only marks the slot, the end closes the stop timing, and any other result also sets the
// exit code. The slot may be null, as when Finish ends the last transfer.
void CImageQueueInput::SetSlotResult(BatchResult a_batchresult, CQueueSlot *a_pqueueslot)
{
    if (a_batchresult == BATCH_OK)
    {
        return;
    }
    if (a_batchresult == BATCH_BUSY && a_pqueueslot)
    {
        OSLOG(128, "--- BUSY: %d", a_pqueueslot->m_i32Index);
    }
    // No image came of this slot's span, so it is kept as stopping time and not counted with the
    // images.
    if (a_batchresult == BATCH_END && a_pqueueslot)
    {
        if (a_pqueueslot->m_logperfGet.m_u8Running)
        {
            a_pqueueslot->m_logperfGet.End(-1, "scanended", LOGPERF_WHERE);
        }
        m_pstate->plogperfStopping->CopyValues(a_pqueueslot->m_logperfGet);
    }
    if (a_batchresult != BATCH_BUSY && a_batchresult != BATCH_END)
    {
        SetExitCode(530, false);
    }
    if (a_batchresult != BATCH_BUSY)
    {
        // The scanner's end before any stop was asked is the feeder's own:
        // after a stop it only says the sheet in hand was the last taken.
        uint8_t u8Expected = 1;
        // The exchange stands first because it must run for failures too: after one there is no
        // scan left for a stop request to act on. A folder batch never has the flag set, so
        // GetImage notes its end itself.
        if (m_pstate->u8Scanning.compare_exchange_strong(u8Expected, 0) && a_batchresult == BATCH_END)
        {
            m_pstate->u8SourceEnded = 1;
        }
    }
    if (a_pqueueslot)
    {
        a_pqueueslot->m_u32Status = a_batchresult;
    }
}

// Leaves the scanner released however the loop ended: first a waiting stop, then the transfer
// still owed, then the end of the scan. It runs on the stage's thread as the last thing Run does.
void CImageQueueInput::Finish()
{
    // A stop asked for during the last page still reaches the scanner: the
    // stage can end (a failed page ends the batch) before its loop comes round.
    SendPendingStop();
    if (m_pstate->u8TransferPending)
    {
        m_pstate->u8TransferPending = 0;
        if (m_pstate->pqueuescanner)
        {
            // There is no slot to carry this result, but a failure still sets the exit code.
            SetSlotResult(MapTwainResult(m_pstate->pqueuescanner->EndXfer()), nullptr);
        }
    }
    if (m_pstate->pbatchsettings && m_pstate->pbatchsettings->m_bScannerSource && m_pstate->pqueuescanner)
    {
        m_pstate->pqueuescanner->TerminateScan();
    }
    m_pstate->u8Scanning = 0;
}

void CImageQueueInput::LogSummary()
{
    if (!m_pstate || !m_pstate->plogperfFirst || !CLogPerf::IsEnabled())
    {
        return;
    }
    m_pstate->plogperfFirst->Report("t", -1, nullptr, 3, LOGPERF_WHERE);
    m_pstate->plogperfLater->Report("images/min", -1, nullptr, 5, LOGPERF_WHERE);
    m_pstate->plogperfStopping->Report("t", -1, nullptr, 3, LOGPERF_WHERE);
}

// Takes the wait for the source's end out of the caller's timer, so that a rate worked out from it
// is not lowered by time in which no image came.
void CImageQueueInput::SubtractStopTime(CLogPerf *a_plogperf)
{
    if (m_pstate && m_pstate->plogperfStopping && a_plogperf)
    {
        a_plogperf->SubtractValues(*m_pstate->plogperfStopping);
    }
}

// True when the flag was set by the stage or, for a scanner batch, when the scanner itself says
// that its scan ended.
bool CImageQueueInput::SourceEnded() const
{
    if (!m_pstate)
    {
        return false;
    }
    // A scanner that said so before its stop reached it ran out of sheets,
    // also when the window closed while it was being released.
    return m_pstate->u8SourceEnded.load() ||
           (m_pstate->pbatchsettings && m_pstate->pbatchsettings->m_bScannerSource && m_pstate->pqueuescanner && m_pstate->pqueuescanner->ScanEnded());
}

// The good images of the batch: with a first sequence of 1 and three images, the next sequence is
// 4 and the count 3. The slot that ends the batch is not counted.
int32_t CImageQueueInput::GetImageCount()
{
    return m_pstate ? m_pstate->i32NextSequence - m_pstate->i32FirstSequence : 0;
}
