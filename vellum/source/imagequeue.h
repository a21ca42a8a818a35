// The image queue: one batch at a time through six slots served by four stage
// threads (input, process, save, app); the end of a batch travels in-band as a
// slot whose status is not 0.
#pragma once

#include <cstdint>

#include "logperf.h"
#include "os_cosstring.h"
#include "os_cossync.h"

class CBatchSettings;
class CBatchProcess;
class CMartenInterface;
class CQueueScanner;
class CImageQueueInput;
class CImageQueueProcess;
class CImageQueueSave;
class CImageQueueApp;

#define QUEUE_SLOTS 6
#define QUEUE_REPORTSIZE 4096
#define QUEUE_NAMESIZE 512
#define QUEUE_STOPLIMIT 70000

enum QueueSlotState : uint32_t
{
    AVAILABLE = 0,
    WAITFORIMAGE = 1,
    HAVEIMAGE = 2,
    PROCESSING = 3,
    IMAGEPROCESSED = 4,
    IMAGESAVING = 5,
    IMAGESAVED = 6,
    IMAGEAPP = 7
};

enum BatchResult : uint32_t
{
    BATCH_OK = 0,
    BATCH_BUSY = 1,
    BATCH_FAILED = 2,
    BATCH_DESTINATION = 3,
    BATCH_PERMISSION = 4,
    BATCH_MEMORY = 5,
    BATCH_NO_ENGINE = 6,
    BATCH_NO_ICC_PROFILE = 7,
    BATCH_NO_PACKAGE = 8,
    BATCH_END = 9,
    BATCH_UNSUPPORTED = 10,
    BATCH_NO_PAPER = 11,
    BATCH_MISFEED = 12,
    BATCH_JAM = 13,
    BATCH_FATAL = 14
};

const char *QueueSlotStateName(uint32_t a_u32State);

// Why a destination folder did not take a batch's pages: the folder, the
// cause (an errno value; 0 when unknown, ENOTEMPTY for a folder of an
// unprocessed batch that holds files), the last file saved (empty when none)
// and the sheet of the batch to feed next (counted from 1; 0 before any
// page).
struct QueueDestinationFault
{
    bool blAtStart;
    int iErrno;
    char szFolder[512];
    char szLastSaved[512];
    int32_t i32NextSheet;
    // The file counter of the page that failed: the next batch starts there.
    int32_t i32NextCounter;
    // The sync of the batch's files or folder failed at its end: its files
    // may not be on the disk (the folder and iErrno say where and why when
    // no page failed; i32NextSheet is then 0).
    bool blNotOnDisk;
};

class CQueueSlot
{
public:
    CQueueSlot();

    uint32_t m_u32State;
    int32_t m_i32Index;
    uint32_t m_u32Sequence;
    uint32_t m_u32Status;
    void *m_pvImage;
    uint32_t m_u32ImageSize;
    uint32_t m_u32BufferSize;
    char m_szImageReport[QUEUE_REPORTSIZE];
    char m_szOutputReport[QUEUE_REPORTSIZE];
    char m_szDebugCopy[QUEUE_NAMESIZE];
    char m_szOutputFile[QUEUE_NAMESIZE];
    OSWCHAR m_wszOutputFile[QUEUE_NAMESIZE];
    CLogPerf m_logperfGet;
    CLogPerf m_logperfProcess;
    CLogPerf m_logperfSave;
    CLogPerf m_logperfToApp;
    // The save stage's sheet (from 1) and file counter of the page: a page
    // kept in hand is finished after the next is begun. The counter is the
    // one in its name; the shift is how far names had moved on past names
    // found taken when it was named.
    int32_t m_i32SaveSheet;
    // Its image on the sheet (1 the front, 2 the back) as its transfer
    // name's letters say; 0 when they do not (the scanner gave no number).
    int32_t m_i32SaveSide;
    int32_t m_i32SaveCounter;
    int32_t m_i32SaveShift;
    // The page's file has its final name: also a page whose later step
    // failed (the engine refused its end, its debug copies were not moved)
    // is in the folder, and the window counts it as saved.
    bool m_blNamed;
};

// The main window's image-ready callback: the slot, its wide output file name
// (valid until the slot is released) and the window; false when the window
// cannot take the slot.
typedef bool (*ImageReadyCallbackFunction)(CQueueSlot *a_pqueueslot, const OSWCHAR *a_wszFile, void *a_pvContext);

struct ImageQueueState;

class CImageQueue
{
public:
    CImageQueue();
    ~CImageQueue();
    CImageQueue(const CImageQueue &) = delete;
    CImageQueue &operator=(const CImageQueue &) = delete;

    // Called by the main window.
    bool Init();
    BatchResult Start(CBatchSettings *a_pbatchsettings, CQueueScanner *a_pqueuescanner, ImageReadyCallbackFunction a_pfnCallback, void *a_pvContext,
                      uint32_t a_u32DisplayImages);
    // The scanner is asked to stop feeding from the input stage's thread:
    // the window never waits for the scanner. TakeStopRefused says, once,
    // that the scanner refused it.
    bool IssueStop();
    bool TakeStopRefused();
    // The window closes during the batch: as IssueStop, and a folder batch
    // too takes no further image; the images already taken still pass
    // through to the window.
    bool IssueClose();
    // The window gives the batch up (a close's wait is over): the input,
    // process and save stages are ended, in the pages' order, so that no page
    // is taken, processed or named after it; the pages named before still go
    // to the window through the app stage, the others are not saved.
    void StopTakingPages();
    uint32_t GetSlotStatus(CQueueSlot *a_pqueueslot);
    // Copies the slot's report and reads its saved file for display: a JPEG
    // whole, a TIFF from its strip, described in a_pinfo.
    bool ReadImage(CQueueSlot *a_pqueueslot, void **a_ppvImage, uint64_t *a_pu64Read, uint64_t *a_pu64Capacity, char *a_szReport, uint64_t a_u64Report,
                   struct ImageFileInfo *a_pinfo = nullptr);
    bool ImageDone(CQueueSlot *a_pqueueslot);
    void Stop(bool a_blQuiet);
    int32_t GetNextStartValue();
    // True when the batch's source had no further image before a stop or a
    // close was asked: the batch reached its end whatever came after.
    bool SourceEnded();
    // The destination's fault of the last batch (read after its end or a
    // refused start); false when there was none.
    bool GetDestinationFault(QueueDestinationFault *a_pqueuedestinationfault);
    // The destination refused the batch as it started (a stage could not
    // make its files there), for the disk's reason a_iErrno.
    void NoteDestinationRefused(int a_iErrno);

    // Called by the stage threads.
    CQueueSlot *ClaimForInput(bool a_blLogNotReady);
    CQueueSlot *ClaimForProcess(bool a_blLogNotReady);
    CQueueSlot *ClaimForSave(bool a_blLogNotReady);
    CQueueSlot *ClaimForApp(bool a_blLogNotReady);
    bool InputDone(CQueueSlot *a_pqueueslot);
    bool ProcessDone(CQueueSlot *a_pqueueslot);
    bool SaveDone(CQueueSlot *a_pqueueslot);

    // Read access for the stages, the summary and the tests.
    CMartenInterface *GetEngine();
    CBatchProcess *GetBatchProcess();
    // The scanner of the batch being started or run; null before a start.
    CQueueScanner *GetScanner();
    CQueueSlot *GetSlot(int32_t a_i32Index);
    uint32_t GetSlotState(int32_t a_i32Index);
    void LogSessionSummary();

private:
    CQueueSlot *ClaimSlot(CQueueSlot **a_ppqueueslotNext, const char *a_szStage, bool a_blLogNotReady, uint32_t a_u32Expected, const char *a_szMissing,
                          uint32_t a_u32New);
    bool HandOver(CQueueSlot *a_pqueueslot, const char *a_szStage, uint32_t a_u32Expected, uint32_t a_u32New);
    bool AllocSlots(bool a_blForce);
    void FreeAll();
    void ReleaseSlot(int32_t a_i32Index, const char *a_szStage);
    void ReleaseAllSlots();
    bool IsValidSlot(CQueueSlot *a_pqueueslot);
    void StopAll(bool a_blQuiet);
    void StopThreads();
    // The input, process and save stages, in the pages' order.
    void StopPageStages();
    void ResetTimers();

    ImageQueueState *m_pstate;
};

// A switch or text of the application's section "dsIdentity".
const char *QueueCfg(const char *a_szKey);
bool QueueCfgIsOne(const char *a_szKey);
