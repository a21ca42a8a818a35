/*
 * Runs each queued image through the marten engine, or passes images straight on when the batch
 * does not process them. Init starts a pre-start thread that picks an engine library and opens its
 * session early; Configure and the stage thread wait for its outcome through an atomic flag. Start
 * launches the stage thread, waits for its started event, then begins the engine's scan, or the
 * batch's save when no engine is used. Images go to the engine with SubmitImage and come back
 * through CollectImage, oldest first. Stop ends the thread before the scan, and ReleaseOwn closes
 * the session last.
 */
#include "imagequeueprocess.h"

#include <atomic>
#include <cstring>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "imagequeuesave.h"
#include "marteninterface.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxml.h"

struct ImageQueueProcessState : QueueStageState
{
    // Set by Run once the session question is settled either way, and waited for by Start only in
    // batches that process images.
    COsSync *possyncStarted;
    COsThread *posthreadPreStart;
    // A shared scratch path: Configure builds the package path in it, and SubmitImage overwrites
    // it for each debug copy. It therefore cannot be relied on to name the package once images are
    // flowing.
    char szPath[512];
    uint8_t u8SaveDebug;
    uint8_t u8DebugToDestination;
    char szSetInput[QUEUE_REPORTSIZE];
    // Written by the pre-start thread; readers may trust it only once u8FiguredOut is set. Empty
    // at that point means that no engine could be found or opened.
    char szEnginePath[512];
    // Raised last by PreStart, after szEnginePath and u8SessionOpen are final. Raising it earlier
    // would let a waiter accept a path that is cleared a moment later.
    std::atomic<uint8_t> u8FiguredOut;
    std::atomic<uint8_t> u8SessionOpen;
    // Pairs one successful StartScan with one StopScan. It needs no atomic type because the
    // stage's own thread does not touch it; only Start, Stop and ReleaseOwn do.
    uint8_t u8ScanStarted;
};

namespace
{
// The base stage gets the queue's claim and done members from here, but RunEngineLoop calls
// ClaimForProcess by name, so changing the claim in this table alone does not change the engine
// loop.
const QueueStageTraits s_queuestagetraitsProcess = {"CImageQueueProcess", "Process Queue",           "mrt process", 610, 611, 620,
                                                    &CImageQueue::ClaimForProcess, &CImageQueue::ProcessDone, true};
}

CImageQueueProcess::CImageQueueProcess()
    : CQueueStage(s_queuestagetraitsProcess, NewState<ImageQueueProcessState>()), m_pstate(static_cast<ImageQueueProcessState *>(m_pqueuestagestate))
{
}

CImageQueueProcess::~CImageQueueProcess()
{
    DeleteState(m_pstate);
}

// The pre-start thread and the started event; made after the stage thread.
bool CImageQueueProcess::PrepareOwn()
{
    m_pstate->posthreadPreStart = OsMemNew(COsThread);
    m_pstate->possyncStarted = OsMemNew(COsSync);
    if (!m_pstate->posthreadPreStart || !m_pstate->possyncStarted)
    {
        OSLOG(1, "OsMemNew failed...");
        return false;
    }
    // The name carries the process id: two unattended runs at once must not
    // wake each other's stage.
    char szName[128];
    SStrPrintf(szName, sizeof(szName), "CImageQueueProcess.Started.%llu", (unsigned long long)OsGetCurrentProcessId());
    if (m_pstate->possyncStarted->EventCreate(szName) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Unable to create thread started event");
        return false;
    }
    return true;
}

// Undoes the setup in reverse: the pre-start thread first, because it may still be loading the
// engine or raising u8SessionOpen, then the scan, the session and the library. Each flag is
// cleared before its call, so a second release does not repeat it.
void CImageQueueProcess::ReleaseOwn()
{
    // The pre-start thread may still be choosing the engine.
    EndPreStart();
    if (m_pstate->u8ScanStarted && m_pstate->pmarteninterface)
    {
        m_pstate->u8ScanStarted = 0;
        m_pstate->pmarteninterface->StopScan();
    }
    if (m_pstate->u8SessionOpen && m_pstate->pmarteninterface)
    {
        m_pstate->u8SessionOpen = 0;
        m_pstate->pmarteninterface->CloseSession();
        m_pstate->pmarteninterface->Unload();
    }
    OsMemDelete(m_pstate->posthreadPreStart);
    if (m_pstate->possyncStarted)
    {
        m_pstate->possyncStarted->EventClose();
        OsMemDelete(m_pstate->possyncStarted);
    }
}

void CImageQueueProcess::EndPreStart()
{
    // The thread does not look at its state: the stop waits for it to finish.
    if (m_pstate && m_pstate->posthreadPreStart)
    {
        m_pstate->posthreadPreStart->Stop(0, QUEUE_STOPLIMIT);
    }
}

bool CImageQueueProcess::Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess)
{
    if (!InitStage(a_pmarteninterface, a_pbatchprocess))
    {
        return false;
    }
    // Cleared before the thread starts; clearing it afterwards could wipe out a result already
    // reported and leave WaitEngineReady to run out its tries.
    m_pstate->u8FiguredOut = 0;
    // The engine's environment is written here, before the pre-start thread
    // loads the engine while this thread goes on.
    char szEngine[512];
    GetFilesFolder(szEngine, sizeof(szEngine));
    OsFilePathAppend(szEngine, sizeof(szEngine), "marten.so");
    char szBase[64];
    char szLogPath[512];
    // The environment is always set up with the path of marten.so, also when PreStart then chooses
    // mrtgpu.so.
    CMartenInterface::SetEngineEnvironment(szEngine, szBase, sizeof(szBase), szLogPath, sizeof(szLogPath));
    if (m_pstate->posthreadPreStart->Start("CImageQueueProcess::PreStart", PreStart, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Starting thread failed...");
        SetExitCode(691, false);
        return false;
    }
    return true;
}

// Prefers mrtgpu.so when the file exists and GpuCheck accepts it, and otherwise falls back to
// marten.so. For example, with mrtgpu.so present but refused, the same buffer is rewritten to end
// in marten.so and that engine is opened. Each way out sets u8FiguredOut, so waiters learn of a
// failure at once instead of waiting out their limit.
uint32_t CImageQueueProcess::PreStart(COsThread *a_posthread)
{
    CImageQueueProcess *pprocess = (CImageQueueProcess *)a_posthread->GetArg();
    ImageQueueProcessState *pstate = pprocess->m_pstate;
    char *szPath = pstate->szEnginePath;
    const uint64_t u64Path = sizeof(pstate->szEnginePath);
    GetFilesFolder(szPath, u64Path);
    OsFilePathAppend(szPath, u64Path, "mrtgpu.so");
    bool blChosen = false;
    if (OsFileExists(szPath))
    {
        if (CMartenInterface::GpuCheck(szPath))
        {
            blChosen = true;
        }
        else
        {
            OSLOG(128, "GPU not supported");
        }
    }
    else
    {
        OSLOG(128, "Missing marten: %s", szPath);
    }
    if (!blChosen)
    {
        GetFilesFolder(szPath, u64Path);
        OsFilePathAppend(szPath, u64Path, "marten.so");
        if (!OsFileExists(szPath))
        {
            OSLOG(1, "Missing marten: %s", szPath);
            szPath[0] = 0;
            pstate->u8FiguredOut = 1;
            a_posthread->ThreadExit();
            return 0;
        }
    }
    OSLOG(4, "using marten: %s", szPath);
    if (!pprocess->OpenEngineSession())
    {
        // An engine that does not open is treated like a missing one: the empty path makes
        // WaitEngineReady fail. The other library is not tried after this.
        szPath[0] = 0;
    }
    pstate->u8FiguredOut = 1;
    a_posthread->ThreadExit();
    return 0;
}

// Called from the pre-start thread and again from the stage thread. The second call normally finds
// the flag set and returns at once, and Run makes it only after WaitEngineReady, so the two do not
// load the engine at the same time.
bool CImageQueueProcess::OpenEngineSession()
{
    if (m_pstate->u8SessionOpen)
    {
        OSLOG(4, "marten session already started");
        return true;
    }
    if (!m_pstate->pmarteninterface || !m_pstate->pmarteninterface->Load(m_pstate->szEnginePath))
    {
        return false;
    }
    if (m_pstate->pmarteninterface->OpenSession())
    {
        m_pstate->u8SessionOpen = 1;
        return true;
    }
    // Load succeeded but the session did not, so the library is let go here; ReleaseOwn unloads
    // only when u8SessionOpen is set.
    m_pstate->pmarteninterface->Unload();
    return false;
}

bool CImageQueueProcess::WaitEngineReady()
{
    if (!m_pstate)
    {
        return false;
    }
    // Gives up after 100 sleeps, so a pre-start thread that hangs inside the engine cannot hold up
    // the batch for good. A timeout and a cleared path both return false; the log line tells them
    // apart.
    for (int i = 0; i < 100 && !m_pstate->u8FiguredOut; i++)
    {
        OsSleep(50, __FILE__, __LINE__);
    }
    if (m_pstate->u8FiguredOut && m_pstate->szEnginePath[0])
    {
        return true;
    }
    OSLOG(1, "marten not figured out: %d %d", (int)m_pstate->u8FiguredOut, m_pstate->szEnginePath[0] ? 1 : 0);
    return false;
}

// Points into the stage's state, so it is valid only as long as that state, and its text is
// settled only after WaitEngineReady has returned.
const char *CImageQueueProcess::GetEnginePath()
{
    return m_pstate ? m_pstate->szEnginePath : "";
}

BatchResult CImageQueueProcess::Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings)
{
    if (!m_pstate || !a_pbatchsettings)
    {
        return BATCH_FAILED;
    }
    ConfigureStage(a_pimagequeue, a_blVerbose, a_pbatchsettings);
    m_pstate->u8SaveDebug = QueueCfgIsOne("SaveMartenImages") ? 1 : 0;
    m_pstate->u8DebugToDestination = QueueCfgIsOne("SaveMartenImagesOutput") ? 1 : 0;
    // Without processing, neither a package nor an engine is needed, so a missing one does not
    // refuse the batch.
    if (!a_pbatchsettings->m_bProcessImages)
    {
        return BATCH_OK;
    }
    GetPackagesFolder(m_pstate->szPath, sizeof(m_pstate->szPath), false);
    char szName[64];
    // A serial number A123 gives A123.sn.vxp, looked for in the packages folder.
    SStrPrintf(szName, sizeof(szName), "%s.sn.vxp", a_pbatchsettings->m_szSerialNumber);
    // A serial number that is not a plain name would lead the path out of
    // the packages folder.
    if (!CBatchProcess::IsPlainFileName(a_pbatchsettings->m_szSerialNumber, strlen(a_pbatchsettings->m_szSerialNumber)))
    {
        OSLOG(1, "No package for: %s", a_pbatchsettings->m_szSerialNumber);
        SetExitCode(600, false);
        return BATCH_NO_PACKAGE;
    }
    OsFilePathAppend(m_pstate->szPath, sizeof(m_pstate->szPath), szName);
    if (!OsFileExists(m_pstate->szPath))
    {
        OSLOG(1, "No package for: %s", a_pbatchsettings->m_szSerialNumber);
        SetExitCode(600, false);
        return BATCH_NO_PACKAGE;
    }
    if (!WaitEngineReady())
    {
        SetExitCode(601, false);
        return BATCH_NO_ENGINE;
    }
    return BATCH_OK;
}

// Starts the thread first, then the engine's scan or the batch's save. Every failure after that
// calls Stop, so the caller is not left with a running thread, and sets an exit code that tells
// the causes apart.
BatchResult CImageQueueProcess::Start(CQueueSlot *)
{
    const BatchResult batchresultThread = StartThread();
    if (batchresultThread != BATCH_OK)
    {
        Stop();
        return batchresultThread;
    }
    if (m_pstate->pbatchsettings->m_bProcessImages)
    {
        // Waiting without a limit works because Run sets the event whether or not the engine
        // opened, and its own wait for the engine is bounded. The outcome is then read from
        // u8SessionOpen.
        m_pstate->possyncStarted->EventWait(-1);
        if (!m_pstate->u8SessionOpen)
        {
            OSLOG(1, "marten session didn't start");
            SetExitCode(630, false);
            Stop();
            return BATCH_FAILED;
        }
        const int iScan = m_pstate->pmarteninterface->StartScan(m_pstate->pbatchsettings);
        if (iScan == 0)
        {
            m_pstate->u8ScanStarted = 1;
            return BATCH_OK;
        }
        SetExitCode(iScan == -1 ? 632 : 633, false);
        Stop();
        return iScan == -1 ? BATCH_UNSUPPORTED : BATCH_FAILED;
    }
    // The value 3 also stands for having no batch process at all; it is reported as BATCH_MEMORY
    // and not noted as a refusal by the destination.
    const int iSave = m_pstate->pbatchprocess ? m_pstate->pbatchprocess->StartSave(m_pstate->pbatchsettings->m_szDestinationFolder,
                                                                                   m_pstate->pbatchsettings->m_pXmlSettings)
                                              : 3;
    if (iSave == 0)
    {
        return BATCH_OK;
    }
    SetExitCode(612, false);
    Stop();
    if (iSave != 3 && m_pstate->pimagequeue)
    {
        // The folder did not take the batch's settings or its list: a
        // refusal by the destination, told with its cause as one.
        m_pstate->pimagequeue->NoteDestinationRefused(m_pstate->pbatchprocess->GetSaveErrno());
    }
    return iSave == 3 ? BATCH_MEMORY : BATCH_PERMISSION;
}

bool CImageQueueProcess::Stop()
{
    if (!m_pstate)
    {
        return true;
    }
    // The thread ends before the scan does, since it may be submitting to or collecting from the
    // engine until then.
    StopThread();
    if (m_pstate->u8ScanStarted)
    {
        m_pstate->u8ScanStarted = 0;
        m_pstate->pmarteninterface->StopScan();
    }
    return true;
}

void CImageQueueProcess::Run(COsThread *a_posthread)
{
    OSLOG(4, "Process Queue - thread started");
    if (m_pstate->pbatchsettings->m_bProcessImages && WaitEngineReady())
    {
        // The result is not needed here: Start reads u8SessionOpen after the event and ends the
        // batch if no session is open.
        OpenEngineSession();
    }
    OSLOG(4, "thread started");
    m_pstate->possyncStarted->EventSet();
    if (m_pstate->pbatchsettings->m_bProcessImages)
    {
        RunEngineLoop(a_posthread);
    }
    else
    {
        RunLoop(a_posthread);
    }
}

// The stage loop with several images at the engine: every slot that is ready
// is handed to the engine at once (up to the scan's image buffers), and the
// oldest is collected and handed on when no further slot is ready and the
// save stage has ended every output it was given (until then the thread
// sleeps, woken by the next ready slot or by that imageend). Slots leave in
// the order they came; a slot that fails or carries the end is handed on
// after those before it, and no slot after it is claimed.
void CImageQueueProcess::RunEngineLoop(COsThread *a_posthread)
{
    const char *szPrefix = m_queuestagetraits.szPrefix;
    OSLOG(4, "%s - thread started", szPrefix);
    // The two arrays form one ring, with iFirst the oldest slot and iCount the number held. With 4
    // buffers, iFirst 3 and iCount 2, the next slot goes to (3 + 2) % 4 = 1.
    CQueueSlot *apqueueslot[CMartenInterface::s_i32ImageBuffers];
    bool ablAtEngine[CMartenInterface::s_i32ImageBuffers];
    int iFirst = 0;
    int iCount = 0;
    bool blLast = false; // a slot that ends the batch is among those held
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        WaitWake(a_posthread);
        bool blFirst = true;
        for (;;)
        {
            if (StopAsked(a_posthread))
            {
                return;
            }
            if (!blLast && iCount < CMartenInterface::s_i32ImageBuffers)
            {
                CQueueSlot *pqueueslot = m_pstate->pimagequeue->ClaimForProcess(blFirst);
                if (pqueueslot)
                {
                    blFirst = false;
                    const bool blAtEngine = pqueueslot->m_u32Status == 0 && SubmitImage(pqueueslot);
                    // Read after SubmitImage, which may itself mark the slot. A slot whose debug
                    // copy failed can be both last and at the engine; it is still collected in its
                    // turn.
                    blLast = pqueueslot->m_u32Status != 0;
                    apqueueslot[(iFirst + iCount) % CMartenInterface::s_i32ImageBuffers] = pqueueslot;
                    ablAtEngine[(iFirst + iCount) % CMartenInterface::s_i32ImageBuffers] = blAtEngine;
                    iCount++;
                    continue;
                }
                if (blFirst && iCount == 0)
                {
                    OSLOG(4, "%s - slot ^ not ready, maybe event came after queue flushed", szPrefix);
                }
            }
            if (iCount == 0)
            {
                break;
            }
            CQueueSlot *pqueueslot = apqueueslot[iFirst];
            // Reached only when no further slot could be claimed. True means outputs are still
            // open, so the thread sleeps and then tries to claim again before it collects; false
            // means the oldest image can be collected now.
            if (ablAtEngine[iFirst] && m_pstate->pmarteninterface->WakeWhenOutputsEnded(a_posthread))
            {
                a_posthread->Wait(-1, __FILE__, __LINE__);
                m_pstate->pmarteninterface->StopWaking();
                blFirst = false;
                continue;
            }
            // Slots that arrived with a status, or whose submission failed, have nothing at the
            // engine to collect, but still keep their place in the order.
            if (ablAtEngine[iFirst])
            {
                CollectImage(pqueueslot);
            }
            iFirst = (iFirst + 1) % CMartenInterface::s_i32ImageBuffers;
            iCount--;
            blFirst = false;
            // Slots still at the engine when the thread ends stay with it: the
            // scan's end, when the queue stops this stage, releases them there.
            if (PassOn(pqueueslot, pqueueslot->m_u32Status))
            {
                return;
            }
        }
    }
    OSLOG(4, "%s - thread stopping", szPrefix);
}

BatchResult CImageQueueProcess::Work(CQueueSlot *a_pqueueslot)
{
    return ProcessImage(a_pqueueslot);
}

// The one-at-a-time form of the engine's work: submit, then collect at once. The result is
// whatever status the slot ends up with, including a failed debug copy.
BatchResult CImageQueueProcess::ProcessImage(CQueueSlot *a_pqueueslot)
{
    if (!m_pstate->pbatchsettings->m_bProcessImages)
    {
        return BATCH_OK;
    }
    if (SubmitImage(a_pqueueslot))
    {
        CollectImage(a_pqueueslot);
    }
    return (BatchResult)a_pqueueslot->m_u32Status;
}

// The debug copy, the set-input document and the setinput; a failure marks the
// slot. True when the image is with the engine (to be collected).
bool CImageQueueProcess::SubmitImage(CQueueSlot *a_pqueueslot)
{
    if (m_pstate->u8SaveDebug)
    {
        COsCfg *poscfg = g_poscfg;
        OsFilePathCopy(m_pstate->szPath, sizeof(m_pstate->szPath),
                       m_pstate->u8DebugToDestination ? m_pstate->pbatchsettings->m_szDestinationFolder : (poscfg ? poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : ""));
        OsFilePathAppend(m_pstate->szPath, sizeof(m_pstate->szPath), "images");
        OsFileCreateDirectory(m_pstate->szPath);
        char szImage[512] = {};
        COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<imagefilename>", "</imagefilename>", szImage, sizeof(szImage), true, false);
        // Only the last part of the name is used: work/img7 becomes images/img7.tif, or img7.jpg
        // when the compression mode contains jpeg. The report goes beside it as img7.tif.xml.
        const char *pszPart = strrchr(szImage, '/');
        pszPart = pszPart ? pszPart + 1 : szImage;
        OsFilePathAppend(m_pstate->szPath, sizeof(m_pstate->szPath), pszPart);
        char szMode[64] = {};
        COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<compressionmode>", "</compressionmode>", szMode, sizeof(szMode), true, false);
        SStrCat(m_pstate->szPath, sizeof(m_pstate->szPath), strstr(szMode, "jpeg") ? ".jpg" : ".tif");
        const EOSSTS eossts = QueueWriteImageFile(m_pstate->posimage, m_pstate->szPath, a_pqueueslot->m_szImageReport);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "m_osimage.Create failed for debug image %d... %d", a_pqueueslot->m_i32Index, (int)eossts);
            // The image still goes on to the engine after this; the mark alone makes the slot end
            // the batch.
            a_pqueueslot->m_u32Status = BATCH_FAILED;
        }
        SStrCpy(a_pqueueslot->m_szDebugCopy, sizeof(a_pqueueslot->m_szDebugCopy), m_pstate->u8DebugToDestination ? m_pstate->szPath : "");
        SStrCat(m_pstate->szPath, sizeof(m_pstate->szPath), ".xml");
        if (OsFileWriteFile(m_pstate->szPath, a_pqueueslot->m_szImageReport, true, false, -1, 0, false) != OS_STS_SUCCESS)
        {
            OSLOG(1, "unable to save <reportimage>");
            a_pqueueslot->m_u32Status = BATCH_FAILED;
        }
    }
    a_pqueueslot->m_logperfProcess.Begin((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    char szBody[QUEUE_REPORTSIZE] = {};
    // The 32 bytes held back leave room for the wrapper: 10 characters of opening tag, 11 of
    // closing tag, 2 for the line end and the terminating null make 24.
    COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<reportimage>", "</reportimage>", szBody, sizeof(szBody) - 32, true, false);
    SStrPrintf(m_pstate->szSetInput, sizeof(m_pstate->szSetInput), "<setinput>%s</setinput>\r\n", szBody);
    // Cleared before submitting, so a slot whose submission fails carries no earlier output
    // report.
    a_pqueueslot->m_szOutputReport[0] = 0;
    const EOSSTS eossts = m_pstate->pmarteninterface->SubmitImage(m_pstate->szSetInput);
    if (eossts != OS_STS_SUCCESS)
    {
        MarkEngineFailure(a_pqueueslot, eossts);
        EndImageTimer(a_pqueueslot);
        return false;
    }
    return true;
}

// The getoutputs of a slot handed to the engine before.
void CImageQueueProcess::CollectImage(CQueueSlot *a_pqueueslot)
{
    MarkEngineFailure(a_pqueueslot, m_pstate->pmarteninterface->CollectImage(a_pqueueslot->m_szOutputReport, QUEUE_REPORTSIZE));
    EndImageTimer(a_pqueueslot);
}

// On success the status is left alone, so a failure marked while saving the debug copy survives a
// good collection. Engine result 19 becomes BATCH_FATAL, any other failure BATCH_FAILED.
void CImageQueueProcess::MarkEngineFailure(CQueueSlot *a_pqueueslot, EOSSTS a_eossts)
{
    if (a_eossts != OS_STS_SUCCESS)
    {
        a_pqueueslot->m_u32Status = a_eossts == 19 ? BATCH_FATAL : BATCH_FAILED;
        // The run's exit code names the stage that ended the batch.
        SetExitCode(640, false);
    }
}

// Closes the timer begun in SubmitImage, once per image: at a failed submission or after
// collection. With several images at the engine, the measured span includes the time spent waiting
// behind older ones.
void CImageQueueProcess::EndImageTimer(CQueueSlot *a_pqueueslot)
{
    a_pqueueslot->m_logperfProcess.End((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    m_pstate->plogperf->AddValues(a_pqueueslot->m_logperfProcess);
}
