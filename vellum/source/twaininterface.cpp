/*
 * Drives a scanner through a TWAIN data source manager as a numbered state machine: 1 after Init,
 * 2 with the manager's library loaded, 3 with the manager open, 4 with a source open, 5 enabled, 6
 * with an image announced, 7 inside a transfer. Load, Open, StartScanning and GetImage climb these
 * states in that order, and RollOut walks back down step by step. Requests go through CallDsm,
 * which fills the shared TwainSession, wakes the one DSM thread and waits for its answer.
 * Operations such as Load, Open and GetImage hold the session's lock throughout. A request may be
 * given up; from then on the thread and the memory it may write to are left in place and further
 * requests are refused.
 */
#include "twaininterface.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include "appdata.h"
#include "batchprocess.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmem_shared.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxml.h"
#include "twainextimageinfo.h"
#include "xmlsettings.h"

// The session's state record.
struct TwainSession
{
    // Taken through TwainLock for a whole operation, not for a single request: a Load or Open from
    // another thread waits until a page's GetImage has returned.
    OsSpinLock u64Lock;
    // Why the last StartScanning failed (a scanner result code).
    int32_t i32StartResult;
    // The one thread that calls into the manager. Init creates the object, DsmOpen starts it,
    // DsmClose stops it and Free deletes it, so it runs from state 3 upwards.
    COsThread *posthread;
    // Set by the DSM thread once when it has started, once after each request and once when it
    // stops. CallDsm resets it before it signals the next request.
    COsSync *possyncDone;
    // The pending request.
    TW_UINT32 u32Group;
    TW_UINT16 u16Dat;
    TW_UINT16 u16Msg;
    // Points at au8Record when RecordSize gives a size, otherwise straight at the caller's data.
    // Data passed directly must therefore outlive a request that is given up.
    TW_MEMREF pvData;
    // CallDsm presets it to TWRC_FAILURE and the DSM thread writes it before it sets possyncDone,
    // so a waiter that wakes reads the finished answer.
    std::atomic<TW_UINT16> u16Result;
    bool blRightToLeft;
    bool blTrace;
    // Given by ShowDriverUI and called by PreTranslateMessage once the source's own window has
    // asked to close, after the roll-out and with the lock released.
    TwainCloseCallback pfnClose;
    void *pvCloseArg;
    COsFile *posfileLibrary;
    int32_t i32DsmType;
    DSMENTRYPROC pfnDsmEntry;
    TW_IDENTITY twidentityApp;
    TW_IDENTITY twidentitySource;
    // The record of the strip transfers. Its memory flags and strip length are set by the first
    // GetImage of a scan and reused for the later pages, so MemoryTransfer restores Length when it
    // has shortened it.
    TW_IMAGEMEMXFER twimagememxfer;
    // The TWAIN state, from 0 before Init to 7. It is atomic because DsmCallback moves it from 5
    // to 6 without the session's lock.
    std::atomic<int32_t> i32State;
    // The thread that called Init. CallDsm treats a wait on this thread differently: it keeps the
    // window's messages running and lets the shell give the request up.
    uint64_t u64UiThread;
    uint32_t u32ThreadMessage;
    void *pvMainWindow;
    void *pvParentWindow;
    // Non-null while the DSM thread is ready for requests. CallDsm refuses to send when it is
    // null, and DsmOpen reads it to learn whether the thread started properly.
    void *pvHiddenWindow;
    // False when the window of that class name already existed. The DSM thread then leaves it
    // alone on its way out, because another owner still uses it.
    bool blHiddenWindowOwn;
    bool blCallbackCapable;
    // The version text without the simulation marker. Load compares the application identity with
    // it to find out whether the manager was opened for simulation.
    char szBaseInfo[sizeof(TW_STR32)];
    std::atomic<TwainImageReadyCallback> pfnImageReady;
    std::atomic<void *> pvImageReadyArg;
    // The prefix a source's product name must carry to be listed. An empty one accepts any name
    // except those that IsSourceAccepted refuses outright.
    char szBrandShort[260];
    TW_HANDLE hProfiles;
    uint8_t *pu8Profiles;
    int32_t i32Profiles;
    // The transfer folder with a slash at its end, so that a page's name can be appended directly.
    // GetTransferFault cuts the slash off again.
    char szTransferPrefix[260];
    int32_t i32XferMech;
    char szTransferName[260];
    // Why the transfer folder could not hold the last page's block (an
    // error of its disk; 0 none since the scan's start).
    std::atomic<int> iTransferErrno;
    char szSerialNumber[256];
    OSWCHAR wszSerialNumber[256];
    char szProductName[64];
    // Cleared by StartScanning, so that the first GetImage of each scan asks the source for its
    // strip size once.
    bool blXferSetUp;
    // Sheets seen since the source was opened. StartScanning does not reset it, so the transfer
    // names of a second scan go on counting instead of repeating those of the first.
    int32_t i32SheetCounter;
    // The page number of the last image transferred. An image with another number starts a new
    // sheet; an image with the same number is a further side of that sheet.
    int32_t i32LastPage;
    // Set when the session rolls out to state 4 or below, unless the caller asks to keep it as it
    // was. GetImage answers failure while it is set, and StartScanning clears it.
    bool blCancel;
    // The source answered busy to MSG_ENDXFER. The next GetImage repeats that request before it
    // asks for a new page.
    bool blEndXferPending;
    int32_t i32ImagesTransferred;
    // Tells an end the operator asked for from one the scanner reached by itself: EndXferLocked
    // sets blScanEnded only while this is false.
    bool blStopRequested;
    int32_t i32EndOfScanState;
    // Whether the source's own scanning window is up. ScannerErrorResult then treats a jam, a
    // double feed or an empty feeder as the end of the scan instead of a failure to report.
    bool blScannerWindowShown;
    CXmlSettings *pxmlsettings;
    CTwainExtImageInfo *ptwainextimageinfo;
    char szScratch[500];
    // Shared by GetProfileName and GetProfileEnglishName. A pointer returned by the latter holds
    // its text until the next call of either.
    char szProfileName[500];
    CTwainShell *ptwainshell;
    // Used when the constructor is given no shell. It lives inside the session record so that
    // ptwainshell stays valid as long as the session does.
    CTwainShell twainshellDefault;
    // A request the DSM thread is carrying out, and the one given up: a
    // data source that stops answering in the middle of a page must not keep
    // the program from ending. Once one is given up the DSM thread is left
    // in the scanner's library and takes no further request.
    std::atomic<uint64_t> u64CallNumber{0};
    // True from just before the DSM thread is signalled until the wait is over. AbandonCall polls
    // it to learn that the waiting thread has let go.
    std::atomic<bool> blInCall{false};
    // The thread that sent the request in progress, and the thread that
    // holds the session's lock (0: none): a thread that waits for the
    // scanner with its message loop running (the window's) may be asked,
    // from that loop, for another request, which it must refuse rather than
    // wait for a lock it holds itself.
    std::atomic<uint64_t> u64CallThread{0};
    std::atomic<uint64_t> u64LockOwner{0};
    // The number of the one call to give up. Call numbers go up with each request, so a number
    // left here from an earlier call does not match a later one.
    std::atomic<uint64_t> u64CallToAbandon{0};
    // Once set it stays set for the life of the session: CallDsm and Load refuse from then on, and
    // the destructor keeps the record instead of deleting it.
    std::atomic<bool> blAbandoned{false};
    // The page being fetched: its sheet in this scan (from 1; 0 when none)
    // and its image on the sheet (the transfer name's side number).
    std::atomic<int32_t> i32PageSheet{0};
    std::atomic<int32_t> i32PageSide{0};
    // The counter's value when the scan began. With 12 at the start and 15 now, the page belongs
    // to sheet 3 of this scan.
    int32_t i32SheetCounterAtStart;
    // The image information of the page being fetched: kept with the session
    // so that a data source that answers after it was given up writes into
    // memory that still exists.
    TW_IMAGEINFO twimageinfo;
    // The record a request hands the data source: the caller's record is
    // copied here for the call and back once it is answered. A data source
    // that answers a request given up writes here, into memory that stays
    // with the session's record for the rest of the process, never into a
    // caller's frame that has gone.
    alignas(16) uint8_t au8Record[TW_PROFILE_SIZE];
    // What a page's request given up leaves for the data source to answer
    // into: the page's request and its block, kept with the record.
    void *pvKeptRequest;
    void *pvKeptBlock;
    // The last page transferred in this scan: its sheet (from 1; 0 before
    // the first page) and its image on the sheet (1 the front); and the
    // images a sheet brings (2 also when the source does not say).
    std::atomic<int32_t> i32LastSheet{0};
    std::atomic<int32_t> i32LastSide{0};
    std::atomic<int32_t> i32SidesPerSheet{2};
    // The scanner said it had no more images (the feeder ran out) before it
    // was asked to stop in this scan: the scan ran to its end, whatever its
    // release does after.
    std::atomic<bool> blScanEnded{false};
    // What the request in progress is, as a request given up is told
    // (TwainRequestKind).
    std::atomic<int32_t> i32CallKind{0};
    // A failure the data source answered in this scan (a page's transfer,
    // the end of a transfer), as the TWAIN_RESULT_ code it brings: the
    // requests that follow it (its status, the scan's end) are no page's.
    // 0 none.
    std::atomic<int32_t> i32FailureAnswered{0};
    // The window gave the scan up (a close's wait was over): no request of
    // another thread (the pipeline's) goes to the data source until the next
    // scan, so that no page comes after the batch's report.
    std::atomic<bool> blScanGivenUp{false};
};

namespace
{
// Appended to the application's version text to open the manager in simulation. Open looks for it
// in that text to tell whether the manager must be closed and opened again first.
const char s_szSimulationMarker[] = TW_SIMULATION_MARKER;
const char s_szDsmLibrary[] = "TWAINDSM.so";
// Numbers the names of the done events, so that two sessions of one process get different events.
std::atomic<uint32_t> s_u32SessionCount{0};
// Sessions whose DSM thread was left in the scanner's library: their records
// stay for the rest of the process, for a thread that might still come back.
std::atomic<bool> s_blThreadLeftInScanner{false};
std::mutex s_mutexLeft;
// Held by pointer and made on first use: no static destructor frees the list at exit while a
// left-over thread could still write into one of its records.
std::vector<TwainSession *> *s_pvecLeft = nullptr;
// The platform's services (the log) are stopping: a DSM thread that comes
// back from the scanner's library logs no more. Its log lines after a call
// are made under the lock, so that the log does not go while one is made.
std::mutex s_mutexAfterCall;
// Read and written under s_mutexAfterCall. PlatformStopping sets it, and Init clears it for a
// platform that was started again.
bool s_blPlatformStopping = false;

// The DSM thread's hidden window: one per class name in the process, found
// again by name as FindWindow finds a window of a class.
struct HiddenWindow
{
    // Also the key of the entry in s_mapWindows, by which DestroyWindow finds it again.
    std::string strClass;
};
std::mutex s_mutexWindows;
std::map<std::string, HiddenWindow *> s_mapWindows;

// Returns the window registered under the class name, or makes and registers one. The flag tells
// the caller whether it owns the result and must destroy it; a null return with the flag false
// means that memory ran out.
HiddenWindow *FindOrCreateWindow(const char *a_szClass, bool *a_pblCreated)
{
    std::lock_guard<std::mutex> lock(s_mutexWindows);
    auto it = s_mapWindows.find(a_szClass);
    if (it != s_mapWindows.end())
    {
        OSLOG(4, "DSM thread window - FindWindow() says it already exists: %s", a_szClass);
        *a_pblCreated = false;
        return it->second;
    }
    OSLOG(4, "DSM thread window being created: %s", a_szClass);
    HiddenWindow *phiddenwindow = new (std::nothrow) HiddenWindow{a_szClass};
    if (phiddenwindow)
    {
        s_mapWindows[a_szClass] = phiddenwindow;
    }
    *a_pblCreated = phiddenwindow != nullptr;
    return phiddenwindow;
}

void DestroyWindow(HiddenWindow *a_phiddenwindow)
{
    std::lock_guard<std::mutex> lock(s_mutexWindows);
    auto it = s_mapWindows.find(a_phiddenwindow->strClass);
    // The entry is removed only when it still refers to this very object, so a newer window
    // registered under the same name would keep its place in the map.
    if (it != s_mapWindows.end() && it->second == a_phiddenwindow)
    {
        s_mapWindows.erase(it);
    }
    delete a_phiddenwindow;
}

// The body of the DSM thread. It reports its start through possyncDone, then takes one request per
// signal from the session's fields, calls the manager's entry point and sets possyncDone again.
// Calling the manager from this one thread leaves CallDsm's caller free to run a message loop or
// to give up while the scanner is slow.
uint32_t DsmThreadProc(COsThread *a_posthread)
{
    TwainSession *p = (TwainSession *)a_posthread->GetArg();
    OSLOG(4, "DSM thread starting");
    char szClass[64];
    // The class name carries the low 32 bits of the main window's pointer as a signed number: low
    // bits of 0x1000 give twaininterface_4096.
    SStrPrintf(szClass, sizeof(szClass), "twaininterface_%ld", (long)(int32_t)(uintptr_t)p->pvMainWindow);
    bool blCreated = false;
    HiddenWindow *phiddenwindow = FindOrCreateWindow(szClass, &blCreated);
    if (!phiddenwindow)
    {
        OSLOG(1, "CreateWindow() failed...");
        p->pvHiddenWindow = nullptr;
        p->u16Result = TWRC_FAILURE;
        // The opener waits for this thread: it must learn of the failure.
        p->possyncDone->Set();
        return 1;
    }
    p->pvHiddenWindow = phiddenwindow;
    p->blHiddenWindowOwn = blCreated;
    OSLOG(4, "DSM thread started");
    // Ends the wait in DsmOpen. pvHiddenWindow must be stored before this, because DsmOpen takes a
    // null there as a failed start.
    p->possyncDone->Set();
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(-1, __FILE__, __LINE__);
        // The state is looked at again after the wait, so that a wake-up belonging to a stop is
        // not taken for a request: the fields would still hold the previous one and it would be
        // sent twice.
        if (a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            break;
        }
        // Requests about identities and the parent window are addressed to the manager itself, for
        // which TWAIN wants a null destination. Others carry the identity of the open source.
        const bool blManager = p->u32Group == DG_CONTROL && (p->u16Dat == DAT_IDENTITY || p->u16Dat == DAT_PARENT);
        if (p->blTrace)
        {
            OSLOG(4, "call DSM before: 0x%x/0x%x/0x%x", p->u32Group, p->u16Dat, p->u16Msg);
        }
        TW_UINT16 u16Rc = TWRC_FAILURE;
        bool blException = false;
        // The data source is foreign code that runs on this thread. An exception that left the
        // thread's function would end the process, so it is turned into a result code here.
        try
        {
            u16Rc = p->pfnDsmEntry ? p->pfnDsmEntry(&p->twidentityApp, blManager ? nullptr : &p->twidentitySource, p->u32Group, p->u16Dat, p->u16Msg, p->pvData)
                                   : TWRC_FAILURE;
        }
        catch (...)
        {
            blException = true;
            // A code of its own, so that CallDsm can tell a crash in the driver from an ordinary
            // failure and show message 1755 on the caller's side.
            u16Rc = TWRC_DSMEXCEPTION;
        }
        {
            // A request given up may be answered while the process ends and
            // the platform stops (its log goes with it).
            std::lock_guard<std::mutex> lock(s_mutexAfterCall);
            if (!s_blPlatformStopping)
            {
                if (blException)
                {
                    OSLOG(1, "TWAIN threw exception...");
                }
                if (p->blTrace)
                {
                    OSLOG(4, "call DSM after:  0x%x/0x%x/0x%x", p->u32Group, p->u16Dat, p->u16Msg);
                }
                if (p->blAbandoned)
                {
                    // No one waits for it any more: the answer went into the
                    // records kept for it.
                    OSLOG(1, "the data source answered 0x%x/0x%x/0x%x after the request was given up: %d", p->u32Group, p->u16Dat, p->u16Msg, u16Rc);
                }
            }
        }
        // The result is stored before the event is set: CallDsm reads it as soon as its wait
        // returns.
        p->u16Result = u16Rc;
        p->possyncDone->Set();
    }
    OSLOG(4, "DSM thread stopping");
    if (p->blHiddenWindowOwn)
    {
        DestroyWindow(phiddenwindow);
    }
    p->pvHiddenWindow = nullptr;
    // A thread that ends leaves a failure and a set event behind, so a wait that overlaps the stop
    // ends instead of hanging.
    p->u16Result = TWRC_FAILURE;
    p->possyncDone->Set();
    return 0;
}

// The session's lock held for a scope; Release hands it back early. The
// thread that holds it already (a request of its own waits for the scanner
// while its message loop runs) is refused: Held() says so, and the caller
// gives up what it was asked. Without a_blWait a lock another thread holds
// is refused too.
class TwainLock
{
public:
    // Takes the lock, or leaves m_blHeld false. The owner is compared first, since a spin lock
    // asked for twice by one thread would wait for itself. Callers must look at Held() before they
    // touch the session.
    explicit TwainLock(TwainSession *a_p, bool a_blWait = true) : m_p(a_p), m_blHeld(false)
    {
        const uint64_t u64Thread = OsGetCurrentThreadId();
        if (m_p->u64LockOwner == u64Thread)
        {
            if (a_blWait)
            {
                OSLOG(1, "a request to the data source is in progress on this thread: refused");
            }
            return;
        }
        // The try and the blocking wait exclude each other: with a_blWait false the lock is either
        // taken in this condition or the constructor returns.
        if (!a_blWait && OsSyncSpinLockNoWait(&m_p->u64Lock) != OS_STS_SUCCESS)
        {
            return;
        }
        if (a_blWait)
        {
            OsSyncSpinLock(&m_p->u64Lock);
        }
        // Recorded only once the lock is held, and cleared in Release before the lock goes back.
        // Done the other way round, it could wipe out the name of the next holder.
        m_p->u64LockOwner = u64Thread;
        m_blHeld = true;
    }
    ~TwainLock() { Release(); }
    bool Held() const { return m_blHeld; }
    // May be called more than once: m_blHeld drops first, so the destructor does nothing after an
    // early release. PreTranslateMessage needs this to run a callback without the lock.
    void Release()
    {
        if (m_blHeld)
        {
            m_blHeld = false;
            m_p->u64LockOwner = 0;
            OsSyncSpinUnlock(&m_p->u64Lock);
        }
    }
    TwainLock(const TwainLock &) = delete;
    TwainLock &operator=(const TwainLock &) = delete;

private:
    TwainSession *m_p;
    bool m_blHeld;
};

// The size of the record a request hands the data source, which the
// session copies for the call; 0 for data that already lives with the
// session or the page and stays when a request is given up (the identities,
// the manager's parent window, the page's request, image information and
// transfer record).
size_t RecordSize(TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg)
{
    // The raw status is the one record copied outside DG_CONTROL. Image requests return 0 below,
    // because their records live in the session or are kept after a give-up.
    if (a_u32Group == DG_RAWSTATUS && a_u16Dat == DAT_STATUSRAW)
    {
        return TW_STATUSRAW_SIZE;
    }
    if (a_u32Group != DG_CONTROL)
    {
        return 0;
    }
    switch (a_u16Dat)
    {
    case DAT_CAPABILITY:
        return sizeof(TW_CAPABILITY);
    case DAT_PENDINGXFERS:
        return sizeof(TW_PENDINGXFERS);
    case DAT_STATUS:
        return sizeof(TW_STATUS);
    case DAT_USERINTERFACE:
        return sizeof(TW_USERINTERFACE);
    case DAT_SETUPMEMXFER:
        return sizeof(TW_SETUPMEMXFER);
    case DAT_CUSTOMDSDATA:
        return sizeof(TW_CUSTOMDSDATA);
    case DAT_DEVICEEVENT:
        return sizeof(TW_DEVICEEVENT);
    case DAT_CALLBACK2:
        return sizeof(TW_CALLBACK2);
    case DAT_PROFILES:
        // MSG_GET fills in a handle, while the other profile messages carry a whole profile
        // record. Copying a full record for MSG_GET would read and write past the caller's handle.
        return a_u16Msg == MSG_GET ? sizeof(TW_HANDLE) : TW_PROFILE_SIZE;
    default:
        // Zero makes CallDsm pass the caller's pointer straight on. A new kind of request with a
        // record on the caller's stack needs a case above, or a late answer would land in a frame
        // that is gone.
        return 0;
    }
}
static_assert(TW_PROFILE_SIZE >= TW_STATUSRAW_SIZE && TW_PROFILE_SIZE >= sizeof(TW_DEVICEEVENT) && TW_PROFILE_SIZE >= sizeof(TW_CAPABILITY),
              "the session's request record holds every record it copies");

// The page the scanner sends next, after the last one transferred in this
// scan: the next image of a sheet that has more to come, else the front of
// the next sheet. A sheet whose image on it is not known counts as not
// whole when sheets bring two images.
void NextPage(const TwainSession *a_p, int32_t *a_pi32Sheet, int32_t *a_pi32Side)
{
    const int32_t i32Sheet = a_p->i32LastSheet;
    const int32_t i32Side = a_p->i32LastSide;
    const int32_t i32Sides = a_p->i32SidesPerSheet;
    // With two images a sheet: after sheet 3 image 1 comes sheet 3 image 2; after sheet 3 image 2
    // comes sheet 4 image 1; after sheet 3 with its image unknown (0) comes sheet 3, image 0.
    // Before the first page the last sheet is 0, which gives sheet 1 image 1.
    if (i32Sheet > 0 && (i32Side > 0 ? i32Side < i32Sides : i32Sides > 1))
    {
        *a_pi32Sheet = i32Sheet;
        *a_pi32Side = i32Side > 0 ? i32Side + 1 : 0;
        return;
    }
    *a_pi32Sheet = i32Sheet + 1;
    *a_pi32Side = 1;
}

// Busy comes as two codes, and callers must treat them alike: the request was not carried out and
// may be sent again later.
bool IsBusyCode(TW_UINT16 a_u16Rc)
{
    return a_u16Rc == TWRC_BUSY || a_u16Rc == TWRC_DS_BUSY;
}

// What a request is, as the operator is told of one given up.
TwainRequestKind KindOfRequest(TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg)
{
    // Asking for the strip size belongs to a page although its group is DG_CONTROL, since GetImage
    // sends it on the way to the first image.
    if (a_u32Group == DG_IMAGE || (a_u32Group == DG_CONTROL && a_u16Dat == DAT_SETUPMEMXFER))
    {
        return TWAIN_REQUEST_PAGE;
    }
    if (a_u32Group == DG_CONTROL && a_u16Dat == DAT_PENDINGXFERS)
    {
        // MSG_ENDXFER closes one page and MSG_STOPFEEDER stops the paper. What remains, such as
        // MSG_RESET, drops the pending images and counts as the scan's end.
        return a_u16Msg == MSG_ENDXFER ? TWAIN_REQUEST_ENDXFER : (a_u16Msg == MSG_STOPFEEDER ? TWAIN_REQUEST_STOPFEEDER : TWAIN_REQUEST_ENDSCAN);
    }
    if (a_u32Group == DG_CONTROL && a_u16Dat == DAT_USERINTERFACE && a_u16Msg == MSG_DISABLEDS)
    {
        return TWAIN_REQUEST_ENDSCAN;
    }
    return TWAIN_REQUEST_OTHER;
}

// The scanner result a failure's condition brings, as far as it is known.
int32_t FailureOfCondition(TW_UINT16 a_u16Condition)
{
    // Used by GetStatus while the failure is still being looked into, so that a scanner falling
    // silent at that point leaves the specific cause behind rather than a bare failure.
    switch (a_u16Condition)
    {
    case TWCC_PAPERJAM:
        return TWAIN_RESULT_PAPERJAM;
    case TWCC_PAPERDOUBLEFEED:
        return TWAIN_RESULT_DOUBLEFEED;
    case TWCC_NOMEDIA:
        return TWAIN_RESULT_NOPAPER;
    default:
        return TWAIN_RESULT_FAILURE;
    }
}

const char *RcName(uint32_t a_u32Rc)
{
    static const char *const s_asz[] = {"TWRC_SUCCESS",          "TWRC_FAILURE",           "TWRC_CHECKSTATUS", "TWRC_CANCEL",
                                        "TWRC_DSEVENT",          "TWRC_NOTDSEVENT",        "TWRC_XFERDONE",    "TWRC_ENDOFLIST",
                                        "TWRC_INFONOTSUPPORTED", "TWRC_DATANOTAVAILABLE", "TWRC_BUSY"};
    // The table holds the codes 0 to 10, indexed by value, so entries must stay in the order of
    // the numbers. Larger codes are handled one by one below.
    if (a_u32Rc <= 10)
    {
        return s_asz[a_u32Rc];
    }
    if (a_u32Rc == TWRC_DS_BUSY)
    {
        return "TWRC_BUSY";
    }
    if (a_u32Rc == TWRC_DSMNOTLOADED)
    {
        return "DGX";
    }
    // Codes with the top bit of 16 set are a manufacturer's own: 0x8001 gives the custom text,
    // while an unlisted 0x0020 gives the unknown one.
    return (a_u32Rc & 0x8000) ? "TWRC_CUSTOM???" : "TWRC_???";
}

const char *CcName(uint32_t a_u32Cc)
{
    static const char *const s_asz[] = {"TWCC_SUCCESS",        "TWCC_BUMMER",          "TWCC_LOWMEMORY",    "TWCC_NODS",         "TWCC_MAXCONNECTIONS",
                                        "TWCC_OPERATIONERROR", "TWCC_BADCAP",          nullptr,             nullptr,             "TWCC_BADPROTOCOL",
                                        "TWCC_BADVALUE",       "TWCC_SEQERROR",        "TWCC_BADDEST",      "TWCC_CAPUNSUPPORTED", "TWCC_CAPBADOPERATION",
                                        "TWCC_CAPSEQERROR",    "TWCC_DENIED",          "TWCC_FILEEXISTS",   "TWCC_FILENOTFOUND", "TWCC_NOTEMPTY",
                                        "TWCC_PAPERJAM",       "TWCC_PAPERDOUBLEFEED", "TWCC_FILEWRITEERROR", "TWCC_CHECKDEVICEONLINE", "TWCC_INTERLOCK",
                                        "TWCC_DAMAGEDCORNER",  "TWCC_FOCUSERROR",      "TWCC_DOCTOOLIGHT",  "TWCC_DOCTOODARK",   "TWCC_NOMEDIA"};
    // The table is indexed by the condition code. Codes 7 and 8 have no name and hold null, so
    // they fall through to the unknown text like a code beyond the end.
    if (a_u32Cc < sizeof(s_asz) / sizeof(s_asz[0]) && s_asz[a_u32Cc])
    {
        return s_asz[a_u32Cc];
    }
    if (a_u32Cc == TWRC_DSMNOTLOADED)
    {
        return "DGX";
    }
    return (a_u32Cc & 0x8000) ? "TWCC_CUSTOM???" : "TWCC_???";
}

// A text field of the data source, which need not be terminated within it.
void CopyField(char *a_szDst, uint64_t a_u64Size, const char *a_pcField, size_t a_sizetField)
{
    // The length is measured inside the field first, then cut to the destination. A full field of
    // 34 characters put into 64 bytes copies 34 and puts the terminator at index 34; into 20 bytes
    // it copies 19. The destination must have at least one byte, since the size minus one is
    // computed unsigned.
    const size_t sizet = strnlen(a_pcField, a_sizetField);
    const size_t sizetCopy = sizet < a_u64Size - 1 ? sizet : a_u64Size - 1;
    memcpy(a_szDst, a_pcField, sizetCopy);
    a_szDst[sizetCopy] = 0;
}

} // namespace

// ---------------------------------------------------------------------------
// The shell seen from the session, as in an unattended run.

void CTwainShell::ShowWaitDialog(void *, const char *, bool, bool) {}

// Nobody is there to answer in an unattended run, so the question is logged and answered No. Open
// then reports the failure instead of continuing with simulated pages.
bool CTwainShell::AskSimulation(void *, const char *a_szProductName)
{
    OSLOG(4, "message 1703 <%s>: No", a_szProductName ? a_szProductName : "");
    return false;
}

void CTwainShell::ShowMessage(int32_t a_i32Id, const char *a_szArgument)
{
    OSLOG(1, "message %d <%s>", (int)a_i32Id, a_szArgument ? a_szArgument : "");
}

// Records the exit code and leaves through exit(), so it does not return. A shell that overrides
// it may return, which is why GetImage still returns a failure after the call.
void CTwainShell::EndProcess(int32_t a_i32ExitCode)
{
    SetExitCode(a_i32ExitCode, false);
    exit(a_i32ExitCode);
}

// Without a window there is no queue to post to. Events sent this way are dropped, so an
// unattended scan depends on the image callback given to StartScanning.
bool CTwainShell::PostThreadMessage(uint64_t, uint32_t, uint64_t, int64_t)
{
    return false;
}

void CTwainShell::PumpMessages(void *) {}

void CTwainShell::RequestOut(bool) {}

void CTwainShell::WaitingForScanner(bool) {}

// With this shell the window's thread does not give up a request by itself; AbandonCall remains
// the way to end such a wait.
bool CTwainShell::GiveUpRequest()
{
    return false;
}

bool CTwainShell::CloseWhileWaiting()
{
    return false;
}

void CTwainShell::EnableWindow(void *, bool) {}

const char *CTwainShell::GetSetting(const char *a_szSection, const char *a_szKey)
{
    return g_poscfg ? g_poscfg->GetByName(a_szSection, a_szKey) : "";
}

void CTwainShell::GetDsmFolder(char *a_szPath, uint64_t a_u64Size)
{
    GetFilesFolder(a_szPath, a_u64Size);
}

// ---------------------------------------------------------------------------
// The object, the manager and the state machine.

CTwainInterface::CTwainInterface(uint16_t a_u16VersionMajor, uint16_t a_u16VersionMinor, const char *a_szInfo, const char *a_szProductName,
                                 bool a_blRightToLeft, CTwainShell *a_ptwainshell)
    : m_aszSourceNames(), m_ptwidentitySources(nullptr), m_i32Sources(0), m_ptwainsession(nullptr)
{
    // Room for 260 identities, the limit that ListSources checks before it stores one.
    m_ptwidentitySources = (TW_IDENTITY *)OSMEMALLOC(sizeof(TW_IDENTITY) * 260, "twainsources");
    // The empty parentheses zero the fields that have no initializer of their own. The rest of the
    // class relies on that: null pointers, state 0 and no abandoned call.
    m_ptwainsession = new (std::nothrow) TwainSession();
    if (!m_ptwainsession || !m_ptwidentitySources)
    {
        OSLOG(64, "Nope nope nope...");
        // A session that could not be made whole is dropped. The null pointer is what Init, Load
        // and the readers test, so the object stays usable but refuses to work.
        delete m_ptwainsession;
        m_ptwainsession = nullptr;
        return;
    }
    TwainSession *p = m_ptwainsession;
    p->u16Result = TWRC_FAILURE;
    p->blRightToLeft = a_blRightToLeft;
    p->ptwainshell = a_ptwainshell ? a_ptwainshell : &p->twainshellDefault;
    p->i32EndOfScanState = 4;
    p->i32XferMech = TWSX_MEMORY;
    TW_IDENTITY &id = p->twidentityApp;
    id.Id = 0;
    id.Version.MajorNum = a_u16VersionMajor;
    id.Version.MinorNum = a_u16VersionMinor;
    id.Version.Language = TWLG_USERLOCALE;
    id.Version.Country = TWCY_USA;
    // The text is cut to the size of a TW_STR32 first and copied into the identity from there.
    // Both copies are then equal, which Load needs when it compares them to detect the simulation
    // marker.
    SStrCpy(p->szBaseInfo, sizeof(p->szBaseInfo), a_szInfo ? a_szInfo : "");
    SStrCpy(id.Version.Info, sizeof(id.Version.Info), p->szBaseInfo);
    const char *szMajor = g_poscfg ? Setting("TWON_PROTOCOLMAJOR") : nullptr;
    const char *szMinor = g_poscfg ? Setting("TWON_PROTOCOLMINOR") : nullptr;
    // The protocol number comes from the settings and falls back to 2.5 when they are empty. Base
    // 0 lets strtol accept hexadecimal text too. Without a configuration both parts are 0.
    id.ProtocolMajor = g_poscfg ? (TW_UINT16)strtol(szMajor && szMajor[0] ? szMajor : "2", nullptr, 0) : 0;
    id.ProtocolMinor = g_poscfg ? (TW_UINT16)strtol(szMinor && szMinor[0] ? szMinor : "5", nullptr, 0) : 0;
    id.SupportedGroups = DG_CONTROL | DG_IMAGE | 0x1000;
    // A protocol above 2.0 announces a TWAIN 2 application: 2.5 sets the flag, while 2.0 and 1.9
    // do not.
    if (id.ProtocolMajor > 2 || (id.ProtocolMajor == 2 && id.ProtocolMinor > 0))
    {
        id.SupportedGroups |= DF_APP2;
    }
    SStrCpy(id.Manufacturer, sizeof(id.Manufacturer), p->ptwainshell->GetSetting("Brand", "CompanyName"));
    SStrCpy(id.ProductFamily, sizeof(id.ProductFamily), "Sheetcraft");
    SStrCpy(id.ProductName, sizeof(id.ProductName), a_szProductName ? a_szProductName : "");
    OSLOG(4, "Protocol: v%d.%d, Groups: 0x%08x", id.ProtocolMajor, id.ProtocolMinor, id.SupportedGroups);
    SStrCpy(p->szBrandShort, sizeof(p->szBrandShort), p->ptwainshell->GetSetting("Brand", "CompanyNameShort"));
    OSLOG(4, "CompanyNameShort: %s", p->szBrandShort);
}

// Frees what the session owns but sends no request to the source. Shutdown goes first: it closes
// the source and the manager and stops the DSM thread.
CTwainInterface::~CTwainInterface()
{
    TwainSession *p = m_ptwainsession;
    if (p && p->blAbandoned)
    {
        // The DSM thread is still inside the scanner's library: the library,
        // the thread's object, its event and the record it writes into stay.
        OSLOG(1, "the DSM thread did not come back from the data source: the session's record and the manager stay loaded");
        // The settings and image information objects can go even now, because the DSM thread does
        // not use them while it carries a request.
        if (p->pxmlsettings)
        {
            OsMemDelete(p->pxmlsettings);
        }
        if (p->ptwainextimageinfo)
        {
            OsMemDelete(p->ptwainextimageinfo);
        }
        {
            std::lock_guard<std::mutex> lock(s_mutexLeft);
            if (!s_pvecLeft)
            {
                s_pvecLeft = new std::vector<TwainSession *>();
            }
            s_pvecLeft->push_back(p);
        }
        // Clearing both pointers skips the ordinary teardown below, which would delete the record
        // under the thread that still writes to it.
        m_ptwainsession = nullptr;
        p = nullptr;
    }
    if (p)
    {
        UnloadProfiles();
        if (p->posfileLibrary)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)p->posfileLibrary);
            OsMemDelete(p->posfileLibrary);
        }
        if (p->pxmlsettings)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)p->pxmlsettings);
            OsMemDelete(p->pxmlsettings);
        }
        if (p->ptwainextimageinfo)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)p->ptwainextimageinfo);
            OsMemDelete(p->ptwainextimageinfo);
        }
        if (p->possyncDone)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)p->possyncDone);
            p->possyncDone->Close();
            OsMemDelete(p->possyncDone);
        }
        if (p->posthread)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)p->posthread);
            OsMemDelete(p->posthread);
        }
        delete p;
        m_ptwainsession = nullptr;
    }
    if (m_ptwidentitySources)
    {
        OSMEMFREE(m_ptwidentitySources);
    }
}

// Reads one value of the dsIdentity section through the shell. The result is never null, so
// callers hand it straight to strtol.
const char *CTwainInterface::Setting(const char *a_szKey)
{
    const char *sz = m_ptwainsession ? m_ptwainsession->ptwainshell->GetSetting("dsIdentity", a_szKey) : "";
    return sz ? sz : "";
}

// The one place that logs a change of state. The step from 5 to 6 goes around it, because it must
// be a compare-and-exchange.
void CTwainInterface::SetState(int32_t a_i32State)
{
    m_ptwainsession->i32State = a_i32State;
    OSLOG(4, "State:%d", (int)a_i32State);
}

void CTwainInterface::ClearProductName()
{
    m_ptwainsession->szProductName[0] = 0;
}

void CTwainInterface::RefreshProductName()
{
    CopyField(m_ptwainsession->szProductName, sizeof(m_ptwainsession->szProductName), m_ptwainsession->twidentitySource.ProductName, sizeof(TW_STR32));
}

// Brings the session to state 1 and creates what later calls need, without touching the manager.
// Objects that exist are kept, so it may be called again while the state is below 2. After a
// failure Free has deleted the thread and the event, and the next call makes them anew.
bool CTwainInterface::Init(void *a_pvMainWindow, uint32_t a_u32ThreadMessage)
{
    TwainSession *p = m_ptwainsession;
    if (!p)
    {
        return false;
    }
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    if (p->i32State >= 2)
    {
        OSLOG(1, "CTwainInterface::Init already called...");
        return false;
    }
    {
        // A window of a platform started again: its log is there.
        std::lock_guard<std::mutex> lockAfterCall(s_mutexAfterCall);
        s_blPlatformStopping = false;
    }
    // Runs for the first Init only. A session rolled back to state 1 has already had its source
    // list and identity cleared by RollOut.
    if (p->i32State == 0)
    {
        SetState(1);
        m_i32Sources = 0;
        memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
        ClearProductName();
    }
    // The thread that calls Init becomes the window's thread for the session. Messages are posted
    // to it, and its requests wait with the message loop running.
    p->u64UiThread = OsGetCurrentThreadId();
    p->u32ThreadMessage = a_u32ThreadMessage;
    p->pvMainWindow = a_pvMainWindow;
    p->pvParentWindow = a_pvMainWindow;
    p->posfileLibrary = p->posfileLibrary ? p->posfileLibrary : OsMemNew(COsFile);
    p->pxmlsettings = p->pxmlsettings ? p->pxmlsettings : OsMemNew(CXmlSettings);
    p->ptwainextimageinfo = p->ptwainextimageinfo ? p->ptwainextimageinfo : OsMemNew(CTwainExtImageInfo);
    if (!p->posfileLibrary || !p->pxmlsettings || !p->ptwainextimageinfo)
    {
        OSLOG(1, "OsMemNew failed...");
        Free();
        return false;
    }
    if (!p->possyncDone)
    {
        p->possyncDone = OsMemNew(COsSync);
        // One name per process and session: two runs never wake each other.
        char szName[96];
        SStrPrintf(szName, sizeof(szName), "CTwainInterface.Done.%llu.%u", (unsigned long long)OsGetCurrentProcessId(), (unsigned)++s_u32SessionCount);
        if (!p->possyncDone || p->possyncDone->Create(szName, true) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Unable to create done event");
            Free();
            return false;
        }
    }
    // Only the object is made here; DsmOpen starts the thread and DsmClose stops it, possibly
    // several times in one session.
    if (!p->posthread)
    {
        p->posthread = OsMemNew(COsThread);
        if (!p->posthread)
        {
            OSLOG(1, "OsMemNew failed...");
            Free();
            return false;
        }
    }
    return true;
}

// Looks for the library's file in the shell's folder without loading it, so a true answer does not
// promise that Load succeeds.
bool CTwainInterface::IsDsmInstalled(int32_t a_i32Type)
{
    if (a_i32Type != TWAIN_DSMTYPE_TWAINDSM || !m_ptwainsession)
    {
        return false;
    }
    char szPath[1024];
    m_ptwainsession->ptwainshell->GetDsmFolder(szPath, sizeof(szPath));
    OsFilePathAppend(szPath, sizeof(szPath), s_szDsmLibrary);
    return OsFileExists(szPath);
}

// Sends one request and waits for its answer. The caller's record is copied into the session, the
// request fields are filled in, the DSM thread is signalled, and the wait ends with the answer or
// with a give-up. A given-up call returns TWRC_FAILURE like an ordinary failure, so callers that
// own memory the source may still write to must look at blAbandoned afterwards.
TW_UINT16 CTwainInterface::CallDsm(TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg, TW_MEMREF a_pvData, void *a_pvPumpWindow)
{
    TwainSession *p = m_ptwainsession;
    if (p->i32State < 1)
    {
        OSLOG(1, "DSM is not loaded");
        return TWRC_FAILURE;
    }
    if (!p->pfnDsmEntry)
    {
        OSLOG(1, "DSM entry point is not loaded");
        return TWRC_FAILURE;
    }
    if (p->blAbandoned)
    {
        // The thread still carries the request given up: it cannot take one.
        OSLOG(1, "DSM thread is still in the data source: 0x%x/0x%x/0x%x not sent", a_u32Group, a_u16Dat, a_u16Msg);
        return TWRC_FAILURE;
    }
    // Without a running thread nobody would set the done event, and the wait below would not end
    // by itself.
    if (!p->posthread || !p->posthread->IsAlive() || !p->pvHiddenWindow)
    {
        OSLOG(1, "DSM thread is not running");
        return TWRC_FAILURE;
    }
    const uint64_t u64Thread = OsGetCurrentThreadId();
    if (p->blInCall && p->u64CallThread == u64Thread)
    {
        // Asked from the thread's loop while its own request waits: the DSM
        // thread carries one request at a time.
        OSLOG(1, "a request to the data source is in progress on this thread: 0x%x/0x%x/0x%x not sent", a_u32Group, a_u16Dat, a_u16Msg);
        return TWRC_FAILURE;
    }
    if (p->blTrace)
    {
        OSLOG(4, "prep DSM before: 0x%x/0x%x/0x%x", a_u32Group, a_u16Dat, a_u16Msg);
    }
    // The data source answers into the session's copy of the caller's
    // record, which stays should the request be given up.
    const size_t sizetRecord = a_pvData ? RecordSize(a_u32Group, a_u16Dat, a_u16Msg) : 0;
    if (sizetRecord)
    {
        memcpy(p->au8Record, a_pvData, sizetRecord);
    }
    p->u32Group = a_u32Group;
    p->u16Dat = a_u16Dat;
    p->u16Msg = a_u16Msg;
    // A status asks after the request before it, and is told as that one.
    if (!((a_u32Group == DG_CONTROL && a_u16Dat == DAT_STATUS) || (a_u32Group == DG_RAWSTATUS && a_u16Dat == DAT_STATUSRAW)))
    {
        p->i32CallKind = KindOfRequest(a_u32Group, a_u16Dat, a_u16Msg);
    }
    p->pvData = sizetRecord ? (TW_MEMREF)p->au8Record : a_pvData;
    // A failure stands here until the thread overwrites it, so a thread that ends without an
    // answer does not leave the previous request's success behind.
    p->u16Result = TWRC_FAILURE;
    // The event is reset before the thread is signalled. Reset afterwards, a quick answer could be
    // wiped out and the wait would go on for an answer that had already come.
    p->possyncDone->Reset();
    // The number is raised before the call is marked in progress, so that AbandonCall, once it
    // sees blInCall, reads the number of this call and not of the one before.
    const uint64_t u64Call = ++p->u64CallNumber;
    p->u64CallThread = u64Thread;
    p->blInCall = true;
    // Looked at once the request is marked in progress: the window's give-up
    // either sees it in progress (and gives it up) or is seen here.
    const bool blWindowThread = p->pvMainWindow && u64Thread == p->u64UiThread;
    if (p->blScanGivenUp && !blWindowThread)
    {
        // The mark is taken back because nothing was signalled; otherwise AbandonCall would wait
        // for a request that does not exist.
        p->blInCall = false;
        OSLOG(1, "the scan was given up: 0x%x/0x%x/0x%x not sent", a_u32Group, a_u16Dat, a_u16Msg);
        return TWRC_FAILURE;
    }
    p->posthread->Signal(1);
    // No limit of its own: a scanner may take long over a page. Only a
    // request given up (AbandonCall, or the window's, which the shell gives
    // up) ends the wait without an answer. The window's thread never waits
    // without its message loop: a request it sent that is not answered at
    // once lets the window paint and answer meanwhile (the shell refuses the
    // window's commands until the answer comes), and a close of the window
    // may give it up.
    void *pvPump = a_pvPumpWindow ? a_pvPumpWindow : (blWindowThread ? p->pvMainWindow : nullptr);
    if (p->blTrace)
    {
        OSLOG(4, pvPump ? "prep DSM wait 10" : "prep DSM wait forever");
    }
    const auto timepointStart = std::chrono::steady_clock::now();
    bool blWaiting = false;
    bool blAbandoned = false;
    if (blWindowThread)
    {
        p->ptwainshell->RequestOut(true);
    }
    // Wakes every 10 ms when a window has messages to run and every 100 ms otherwise. Between two
    // looks the loop checks for a give-up, so an abandoned call is noticed within about that time.
    while (p->possyncDone->Wait(pvPump ? 10 : 100) == OS_STS_TIMEOUT)
    {
        if (p->u64CallToAbandon == u64Call)
        {
            blAbandoned = true;
            break;
        }
        // A thread other than the window's does not ask the shell whether to give up. It ends on
        // an answer or on the number that AbandonCall writes.
        if (!blWindowThread)
        {
            if (pvPump)
            {
                p->ptwainshell->PumpMessages(pvPump);
            }
            continue;
        }
        // A request that is answered within 100 ms leaves the window alone; only a longer one
        // tells the shell that the scanner is being waited for. blWaiting makes sure the matching
        // call with false comes once, after the loop.
        if (!blWaiting && std::chrono::steady_clock::now() - timepointStart >= std::chrono::milliseconds(100))
        {
            blWaiting = true;
            OSLOG(4, "waiting for the data source to answer 0x%x/0x%x/0x%x, with the window's loop running", a_u32Group, a_u16Dat, a_u16Msg);
            p->ptwainshell->WaitingForScanner(true);
        }
        // Also before the window waits so: a close that came through the
        // pump window's messages is the same at any moment of the request.
        if (p->ptwainshell->GiveUpRequest())
        {
            OSLOG(1, "the window gives up its request 0x%x/0x%x/0x%x", a_u32Group, a_u16Dat, a_u16Msg);
            blAbandoned = true;
            break;
        }
        // A pump window named by the caller gets its messages from the first timeout on. The main
        // window, taken by default, gets them only after the shell was told of the wait, when it
        // refuses new commands.
        if (a_pvPumpWindow || blWaiting)
        {
            p->ptwainshell->PumpMessages(pvPump);
        }
    }
    if (blWaiting)
    {
        p->ptwainshell->WaitingForScanner(false);
    }
    if (blWindowThread)
    {
        p->ptwainshell->RequestOut(false);
    }
    if (blAbandoned)
    {
        // Set before blInCall drops: AbandonCall waits for blInCall and then returns this flag,
        // and in the other order it could report that nothing was given up.
        p->blAbandoned = true;
        s_blThreadLeftInScanner = true;
        p->blInCall = false;
        OSLOG(1, "the data source did not answer 0x%x/0x%x/0x%x: the request is given up, its thread is left in the scanner's library", a_u32Group,
              a_u16Dat, a_u16Msg);
        return TWRC_FAILURE;
    }
    p->blInCall = false;
    // Copied back whatever the result code says, since a source may fill in the record along with
    // a failure. A request given up returns earlier, so its caller's record keeps what it held.
    if (sizetRecord)
    {
        memcpy(a_pvData, p->au8Record, sizetRecord);
    }
    if (p->blTrace)
    {
        OSLOG(4, "prep DSM after:  0x%x/0x%x/0x%x", a_u32Group, a_u16Dat, a_u16Msg);
    }
    const TW_UINT16 u16Rc = p->u16Result;
    // The exception was caught on the DSM thread. The message is shown here, on the thread that
    // asked, and the caller sees an ordinary failure.
    if (u16Rc == TWRC_DSMEXCEPTION)
    {
        OSLOG(1, "TWAIN threw exception...");
        p->ptwainshell->ShowMessage(1755, "");
        return TWRC_FAILURE;
    }
    return u16Rc;
}

// Starts the DSM thread and opens the manager with the thread's window as its parent: state 2 to
// 3. The marker goes into the application's identity beforehand, so switching simulation on or off
// takes a DsmClose and another DsmOpen.
bool CTwainInterface::DsmOpen(bool a_blSimulation)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, ">>> CTwainInterface::DsmOpen()");
    SStrPrintf(p->twidentityApp.Version.Info, sizeof(p->twidentityApp.Version.Info), "%s%s", p->szBaseInfo, a_blSimulation ? s_szSimulationMarker : "");
    p->possyncDone->Reset();
    // Cleared before the start, so that the test after the wait sees what this thread stored and
    // not the window of an earlier one.
    p->pvHiddenWindow = nullptr;
    if (p->posthread->Start("CTwainInterface", DsmThreadProc, p) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Starting thread failed...");
        return false;
    }
    p->possyncDone->Wait(-1);
    TW_UINT16 u16Rc = TWRC_FAILURE;
    if (p->pvHiddenWindow)
    {
        OSLOG(4, "MSG_OPENDSM...");
        u16Rc = CallDsm(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &p->pvHiddenWindow, nullptr);
    }
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "MSG_OPENDSM failed... %d", u16Rc);
        // The thread is stopped again on failure, which leaves the session in state 2 with the
        // library loaded, and a later Load can try once more.
        p->posthread->Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
        return false;
    }
    SetState(3);
    return true;
}

// Closes the manager and stops its thread. The state becomes 2 even when the manager answers with
// an error; the return value tells whether it agreed.
bool CTwainInterface::DsmClose(bool a_blForgetSources)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, "MSG_CLOSEDSM...");
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &p->pvHiddenWindow, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "DAT_PARENT/MSG_CLOSEDSM failed... %d", u16Rc);
    }
    ClearProductName();
    p->szSerialNumber[0] = 0;
    p->wszSerialNumber[0] = 0;
    // Open passes false when it reopens the manager in the other mode: the source chosen and the
    // list of sources must survive, because the open is tried again with them.
    if (a_blForgetSources)
    {
        if (!p->blAbandoned)
        {
            // (The thread left inside the data source holds its address.)
            memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
        }
        m_i32Sources = 0;
    }
    if (p->blAbandoned)
    {
        // It would not stop: it is still inside the data source.
        OSLOG(1, "DSM thread left running: it is still inside the data source");
    }
    else
    {
        p->posthread->Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
    }
    SetState(2);
    return u16Rc == TWRC_SUCCESS;
}

// Ends in state 3 with a fresh manager and the sources listed, whatever state it starts from. An
// open source is closed on the way. Finding no source is not a failure: the list is then empty.
bool CTwainInterface::Load(int32_t a_i32Type)
{
    TwainSession *p = m_ptwainsession;
    if (!p)
    {
        return false;
    }
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    if (p->blAbandoned)
    {
        OSLOG(1, "Load: the DSM thread is still inside the data source...");
        return false;
    }
    if (!p->pvMainWindow)
    {
        OSLOG(1, "Load: Init was not called...");
        return false;
    }
    // The state to go back to before loading: 3 keeps the open manager, 2 closes it to leave
    // simulation, 1 unloads the library because another manager is wanted.
    int32_t i32Target = 3;
    if (a_i32Type != p->i32DsmType)
    {
        OSLOG(4, "Load: DSM is changing from %d to %d", (int)p->i32DsmType, (int)a_i32Type);
        i32Target = 1;
    }
    else if (strncmp(p->twidentityApp.Version.Info, p->szBaseInfo, sizeof(TW_STR32)) != 0)
    {
        OSLOG(4, "Load: in simulation, so close DSM");
        i32Target = 2;
    }
    // Below the target RollOut takes no step down. From state 1 with target 1 it is not called at
    // all, and the loading below does the work.
    if (i32Target != p->i32State)
    {
        OSLOG(4, "Load: RollOut");
        if (!RollOut(i32Target, false, false))
        {
            OSLOG(1, "Load: Unable to RollOut...");
            return false;
        }
    }
    if (p->i32State < 2)
    {
        if (p->posfileLibrary->SharedLibraryIsLoaded())
        {
            OSLOG(4, "Load: DSM still loaded...");
            p->posfileLibrary->SharedLibraryFree();
        }
        if (a_i32Type != TWAIN_DSMTYPE_TWAINDSM)
        {
            OSLOG(1, "Unsupported DSM: %d", (int)a_i32Type);
            return false;
        }
        if (g_poscfg)
        {
            const char *szLogDir = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
            if (szLogDir && szLogDir[0])
            {
                char szLog[1024];
                OsFilePathCopy(szLog, sizeof(szLog), szLogDir);
                OsFilePathAppend(szLog, sizeof(szLog), "twaindsm.txt");
                // Other threads read the environment: the variables are
                // reserved at start and changed in place.
                OsCfgSetEnv("TWAINDSM_LOG", szLog);
                OsCfgSetEnv("TWAINDSM_LOGMODE", "w+");
            }
        }
        p->blCallbackCapable = true;
        // Only ever by full path, from the program's own folder.
        char szPath[1024];
        p->ptwainshell->GetDsmFolder(szPath, sizeof(szPath));
        OsFilePathAppend(szPath, sizeof(szPath), s_szDsmLibrary);
        OSLOG(4, "Load: load library: %s", szPath);
        // A path that does not begin with a slash is refused here, because a bare name would let
        // the loader search its own list of folders.
        if (szPath[0] != '/' || p->posfileLibrary->SharedLibraryLoad(szPath, OS_FILE_LIBRARY_LOAD, nullptr, 0) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Failed to load TWAIN library: %s", szPath);
            return false;
        }
        p->pfnDsmEntry = (DSMENTRYPROC)p->posfileLibrary->SharedLibraryGetProc("DSM_Entry", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
        if (!p->pfnDsmEntry)
        {
            OSLOG(1, "Failed to load TWAIN library: %s", szPath);
            // A library without the entry point is released again and the state stays 1, so that
            // the next Load starts from the beginning.
            p->posfileLibrary->SharedLibraryFree();
            return false;
        }
        p->i32DsmType = TWAIN_DSMTYPE_TWAINDSM;
        SetState(2);
        OSLOG(4, "Load: State:%d DSM:%d", (int)p->i32State, (int)p->i32DsmType);
    }
    if (p->i32State < 3)
    {
        if (!DsmOpen(false))
        {
            return false;
        }
        if (g_poslocale)
        {
            SetLanguage(g_poslocale, OS_LANGUAGE_AUTO);
        }
        // Listed only when the manager was opened just now. A Load that finds state 3 already
        // reached keeps the list it has.
        ListSources();
    }
    OSLOG(4, "Load: completed ok");
    return true;
}

// Asks the manager for its sources one after another and keeps those the brand accepts. The
// session's source identity serves as the record for the answers and is cleared at the end,
// because no source has been chosen yet.
void CTwainInterface::ListSources()
{
    TwainSession *p = m_ptwainsession;
    if (g_poslocale)
    {
        SetLanguage(g_poslocale, OS_LANGUAGE_AUTO);
    }
    m_i32Sources = 0;
    // A manager that never answers the end of the list stops at the list's room.
    TW_UINT16 u16Msg = MSG_GETFIRST;
    for (int32_t i32 = 0; i32 < 1024; i32++, u16Msg = MSG_GETNEXT)
    {
        memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
        const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_IDENTITY, u16Msg, &p->twidentitySource, nullptr);
        if (u16Rc == TWRC_ENDOFLIST)
        {
            break;
        }
        if (u16Rc != TWRC_SUCCESS)
        {
            // A plain failure on the very first request means that there is no list, so the loop
            // ends. Another error, or one further on, skips that entry and asks for the next.
            if (i32 > 0 || u16Rc != TWRC_FAILURE)
            {
                continue;
            }
            break;
        }
        char szName[64];
        CopyField(szName, sizeof(szName), p->twidentitySource.ProductName, sizeof(TW_STR32));
        if (!IsSourceAccepted(szName))
        {
            OSLOG(4, "Load: Skip driver: %s", szName);
            continue;
        }
        if (m_i32Sources >= 260)
        {
            OSLOG(64, "Load: too many drivers, skip: %s", szName);
            continue;
        }
        // The identity and the name are stored under the same index. Open takes that index and
        // copies the identity from here.
        m_ptwidentitySources[m_i32Sources] = p->twidentitySource;
        SStrCpy(m_aszSourceNames[m_i32Sources], sizeof(m_aszSourceNames[0]), szName);
        m_i32Sources++;
        OSLOG(4, "Load: Show driver: %s", szName);
    }
    memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
    ClearProductName();
}

// Walks the state down to the target, one TWAIN step at a time: end the transfer, drop pending
// images, disable, close the source, close the manager, unload. Each step looks at the state the
// previous one reached, and a failed step makes the result false but does not stop the later ones.
// The caller holds the session's lock, apart from Init's and Shutdown's way through Free, which
// hold it too.
bool CTwainInterface::RollOut(int32_t a_i32Target, bool a_blKeepWindowEnabled, bool a_blKeepCancel)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, ">>> CTwainInterface::RollOut(): %d %d", (int)a_i32Target, (int)p->i32State);
    bool blOk = true;
    bool blStopFailed = false;
    // Set before the first request, so that a scan being torn down gives no further page.
    // EndXferLocked keeps the flag out of a normal end, where GetImage should answer end of scan
    // rather than failure.
    if (a_i32Target <= 4 && !a_blKeepCancel)
    {
        OSLOG(4, "set m_blCancel");
        p->blCancel = true;
    }
    if (p->i32State >= 7 && a_i32Target < 7)
    {
        OSLOG(4, "call DAT_PENDINGXFERS/MSG_ENDXFER");
        TW_PENDINGXFERS twpendingxfers{};
        TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers, nullptr);
        // A busy source still feeds paper and does not end the transfer. The feeder is stopped
        // first, then the request is repeated every 100 ms until the source answers something
        // other than busy.
        if (IsBusyCode(u16Rc))
        {
            if (!a_blKeepWindowEnabled)
            {
                p->ptwainshell->EnableWindow(p->pvParentWindow, false);
            }
            if (StopFeeder(false, true))
            {
                while (IsBusyCode(u16Rc))
                {
                    OsSleep(100, __FILE__, __LINE__);
                    u16Rc = CallDsm(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers, nullptr);
                }
            }
            else
            {
                blStopFailed = true;
            }
            // Enabled again on both ways out, whether or not the feeder could be stopped.
            p->ptwainshell->EnableWindow(p->pvParentWindow, true);
        }
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "DAT_PENDINGXFERS/MSG_ENDXFER failed... %d", u16Rc);
            blOk = false;
        }
        else
        {
            p->blEndXferPending = false;
            // The count says how many images are still waiting: with 2 the state is 6 and the
            // reset below discards them; with 0 it is 5 and the reset is skipped.
            SetState(twpendingxfers.Count != 0 ? 6 : 5);
        }
    }
    // Also tried from state 7 when MSG_ENDXFER failed for a reason other than a feeder that would
    // not stop. After a failed stop the source is still busy, and the reset is left out.
    if (p->i32State > 5 && a_i32Target < 6 && !blStopFailed)
    {
        OSLOG(4, "call DAT_PENDINGXFERS/MSG_RESET");
        TW_PENDINGXFERS twpendingxfers{};
        const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &twpendingxfers, nullptr);
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "DAT_PENDINGXFERS/MSG_RESET failed... %d", u16Rc);
            blOk = false;
        }
        else
        {
            p->blEndXferPending = false;
            SetState(5);
        }
    }
    if (p->i32State > 4 && a_i32Target <= 4)
    {
        OSLOG(4, "call DAT_USERINTERFACE/MSG_DISABLEDS");
        TW_USERINTERFACE twuserinterface{0, 0, p->pvParentWindow};
        // The parent window is passed as the pump window too, so its messages run from the first
        // timeout while the source takes down its own window.
        const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface, p->pvParentWindow);
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "DAT_USERINTERFACE/MSG_DISABLEDS failed... %d", u16Rc);
            blOk = false;
        }
        else
        {
            SetState(4);
        }
        // The callback goes even when disabling failed: the caller's argument may not outlive the
        // scan, and a late image event must not reach it.
        p->pfnImageReady = nullptr;
        p->pvImageReadyArg = nullptr;
        p->i32EndOfScanState = 4;
    }
    if (p->i32State > 3 && a_i32Target < 4)
    {
        // The profile list is memory handed out by the source, so it is released while the source
        // is still open.
        UnloadProfiles();
        OSLOG(4, "call DAT_IDENTITY/MSG_CLOSEDS");
        const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &p->twidentitySource, nullptr);
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "DAT_IDENTITY/MSG_CLOSEDS failed... %d", u16Rc);
            blOk = false;
        }
        else
        {
            // Cleared only when the source agreed to close. After a failure the identity and state
            // 4 stay, and a later roll-out can ask again.
            memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
            ClearProductName();
            SetState(3);
        }
    }
    if (p->i32State > 2 && a_i32Target < 3)
    {
        if (!DsmClose(true))
        {
            blOk = false;
        }
    }
    if (p->i32State > 1 && a_i32Target < 2)
    {
        OSLOG(4, "unload DLL");
        if (p->blAbandoned)
        {
            // Unloading code a thread still runs in would end the process.
            OSLOG(1, "the manager stays loaded: the DSM thread is still inside the data source");
        }
        else
        {
            p->posfileLibrary->SharedLibraryFree();
            // The thread left inside the data source read these for its
            // request: they stay as it found them (no request goes out
            // after it anyway).
            p->pfnDsmEntry = nullptr;
            memset(&p->twidentitySource, 0, sizeof(p->twidentitySource));
        }
        // With the type reset, the next Load sees a change of manager and loads the library again.
        p->i32DsmType = TWAIN_DSMTYPE_NONE;
        ClearProductName();
        m_i32Sources = 0;
        SetState(1);
    }
    return blOk;
}

// Takes the session down to state 1 and deletes the thread and its event; Init makes both anew. It
// takes no lock itself, because its callers, Init and Shutdown, hold it.
void CTwainInterface::Free()
{
    TwainSession *p = m_ptwainsession;
    if (p->i32State > 1)
    {
        OSLOG(4, "Free: RollOut");
        RollOut(1, true, false);
    }
    if (p->blAbandoned)
    {
        // The thread still inside the data source keeps its object and the
        // event it signals when it comes back.
        return;
    }
    if (p->posthread)
    {
        // The thread's object goes before the event, since the thread sets that event as its last
        // act.
        OsMemDelete(p->posthread);
        p->posthread = nullptr;
    }
    if (p->possyncDone)
    {
        p->possyncDone->Close();
        OsMemDelete(p->possyncDone);
        p->possyncDone = nullptr;
    }
}

// Closes an open source but keeps the manager in state 3, so that another source can be opened
// without a new Load.
void CTwainInterface::Close()
{
    if (!m_ptwainsession)
    {
        return;
    }
    TwainLock lock(m_ptwainsession);
    if (!lock.Held())
    {
        return;
    }
    if (m_ptwainsession->i32State > 3)
    {
        OSLOG(4, "Close: RollOut");
        RollOut(3, true, false);
    }
}

// Goes down to state 1 and deletes the DSM thread. After it Init must run again before Load,
// because the thread and its event are gone.
void CTwainInterface::Shutdown()
{
    if (!m_ptwainsession)
    {
        return;
    }
    TwainLock lock(m_ptwainsession);
    if (!lock.Held())
    {
        return;
    }
    Free();
}

// Takes the events that DsmCallback posted out of the window's message stream: true means the
// message was an event and is used up. The result tells what happened: 3 an image is ready, 7 the
// source asks to close, 6 it closed with OK, 0 otherwise. The scan's data does not pass through
// here.
bool CTwainInterface::PreTranslateMessage(const TwainMessage *a_ptwainmessage, int32_t *a_pi32Result)
{
    TwainSession *p = m_ptwainsession;
    if (a_pi32Result)
    {
        *a_pi32Result = 0;
    }
    if (!p || !a_ptwainmessage)
    {
        return false;
    }
    // The filter runs for every message of the window's thread: only a data
    // source event needs the session, and none waits on a request to the
    // scanner in progress (a page can take minutes, or never come).
    const bool blEvent = a_ptwainmessage->u32Message == p->u32ThreadMessage && a_ptwainmessage->u64WParam == 1;
    if (!blEvent || p->i32State < 5)
    {
        return false;
    }
    TwainLock lock(p, false);
    if (!lock.Held())
    {
        // Taken again once the request has returned (also one of this
        // thread's own, which waits with the thread's loop running); the
        // short pause keeps the thread from spinning on the event meanwhile.
        OSLOG(4, "PreTranslateMessage: a request is in progress, event 0x%x goes back to the queue", (unsigned)(a_ptwainmessage->i64LParam & 0xFFFF));
        OsSleep(10, __FILE__, __LINE__);
        // The event is posted again unchanged rather than dropped: a lost MSG_XFERREADY would
        // leave the scan waiting for a page that was already announced.
        p->ptwainshell->PostThreadMessage(p->u64UiThread, a_ptwainmessage->u32Message, a_ptwainmessage->u64WParam, a_ptwainmessage->i64LParam);
        return true;
    }
    // Looked at again under the lock, since a roll-out on another thread may have ended the scan
    // between the first look and this one.
    if (p->i32State < 5)
    {
        return false;
    }
    {
        const TW_UINT16 u16Msg = (TW_UINT16)(a_ptwainmessage->i64LParam & 0xFFFF);
        switch (u16Msg)
        {
        case MSG_XFERREADY:
        {
            OSLOG(4, "PreTranslateMessage:MSG_XFERREADY");
            int32_t i32Five = 5;
            // Moves 5 to 6 and nothing else. When the callback has already made the step, or a
            // transfer has reached 7, the state must not be set back.
            p->i32State.compare_exchange_strong(i32Five, 6);
            if (a_pi32Result)
            {
                *a_pi32Result = 3;
            }
            break;
        }
        case MSG_CLOSEDSREQ:
        case MSG_CLOSEDSOK:
        {
            OSLOG(4, "PreTranslateMessage:MSG_CLOSEDSOK: RollOut");
            RollOut(4, false, false);
            if (a_pi32Result)
            {
                *a_pi32Result = u16Msg == MSG_CLOSEDSREQ ? 7 : 6;
            }
            // The callback and its argument are copied while the lock is held and called after it
            // is released, so the callback may itself call into this object, for instance to read
            // settings or close.
            TwainCloseCallback pfnClose = p->pfnClose;
            void *pvArg = p->pvCloseArg;
            if (pfnClose)
            {
                lock.Release();
                pfnClose(u16Msg == MSG_CLOSEDSOK, pvArg);
                return true;
            }
            break;
        }
        case MSG_DEVICEEVENT:
        {
            OSLOG(4, "PreTranslateMessage:MSG_DEVICEEVENT");
            TW_DEVICEEVENT twdeviceevent{};
            // The event must be fetched from the source to be known; the message itself says only
            // that there is one. The answer is logged and changes nothing in the session.
            CallDsm(DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, &twdeviceevent, nullptr);
            OSLOG(4, "Event %d; Lamp warmup: %d", (int)twdeviceevent.Event, (int)twdeviceevent.TimeBeforeFirstCapture);
            break;
        }
        default:
            break;
        }
    }
    return blEvent;
}

// The entry the source calls with its events; the last argument is the object that OpenDataSource
// registered. It takes no lock, because an event may come while a request holds it, so it does no
// more than an atomic state change, a callback or a posted message.
TW_UINT16 CTwainInterface::DsmCallback(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg, TW_MEMREF a_pvRefCon)
{
    if (!a_pvRefCon)
    {
        OSLOG(1, "No user arg given");
        return TWRC_SUCCESS;
    }
    if (a_u32Group != DG_CONTROL || a_u16Dat != DAT_NULL)
    {
        OSLOG(1, "Unexpected event 0x%x/0x%x/0x%x", a_u32Group, a_u16Dat, a_u16Msg);
    }
    CTwainInterface *ptwaininterface = (CTwainInterface *)a_pvRefCon;
    TwainSession *p = ptwaininterface->m_ptwainsession;
    switch (a_u16Msg)
    {
    case MSG_XFERREADY:
    {
        OSLOG(4, "Got MSG_XFERREADY event");
        int32_t i32Five = 5;
        // StartScanning sets state 5 before it enables the source, so an image announced during
        // that very request still finds 5 here and moves it to 6.
        p->i32State.compare_exchange_strong(i32Five, 6);
        TwainImageReadyCallback pfn = p->pfnImageReady;
        if (pfn)
        {
            pfn(p->pvImageReadyArg);
            return TWRC_SUCCESS;
        }
        // Without an image callback the window's thread is told. The 1 marks a source event and
        // the last value is the TWAIN message, which is how PreTranslateMessage reads them.
        p->ptwainshell->PostThreadMessage(p->u64UiThread, p->u32ThreadMessage, 1, a_u16Msg);
        break;
    }
    case MSG_CLOSEDSREQ:
    case MSG_CLOSEDSOK:
        OSLOG(4, a_u16Msg == MSG_CLOSEDSREQ ? "Got MSG_CLOSEDSREQ event" : "Got MSG_CLOSEDSOK event");
        // Closing needs requests and the lock, neither of which fits inside the source's own call.
        // It is left to PreTranslateMessage on the window's thread.
        p->ptwainshell->PostThreadMessage(p->u64UiThread, p->u32ThreadMessage, 1, a_u16Msg);
        break;
    default:
        OSLOG(1, "Unexpected event DG_CONTROL/DAT_NULL/0x%x", a_u16Msg);
        break;
    }
    return TWRC_SUCCESS;
}

void CTwainInterface::SetTrace(bool a_blTrace)
{
    if (m_ptwainsession)
    {
        m_ptwainsession->blTrace = a_blTrace;
    }
}

// ---------------------------------------------------------------------------
// Sources, opening and scanning.

const char *CTwainInterface::GetSourceName(int32_t a_i32Index)
{
    return (a_i32Index >= 0 && a_i32Index < m_i32Sources) ? m_aszSourceNames[a_i32Index] : "";
}

int32_t CTwainInterface::GetSourceCount()
{
    return m_i32Sources;
}

// Decides by product name whether a source is listed and may stay open: names beginning with WIA-
// are refused, then the short brand name must be a prefix, compared without regard to case. An
// empty brand accepts the rest.
bool CTwainInterface::IsSourceAccepted(const char *a_szProductName)
{
    if (!a_szProductName || !m_ptwainsession)
    {
        return false;
    }
    if (strncmp(a_szProductName, "WIA-", 4) == 0)
    {
        return false;
    }
    const char *szBrand = m_ptwainsession->szBrandShort;
    const size_t sizetBrand = strlen(szBrand);
    if (sizetBrand == 0 || strncasecmp(a_szProductName, szBrand, sizetBrand) == 0)
    {
        return true;
    }
    // For two brands a source of a different name is accepted too, so the prefix test above does
    // not limit them.
    return strncasecmp(szBrand, "VEXOR", 5) == 0 || strncasecmp(szBrand, "Tarvin", 6) == 0;
}

// Opens a listed source and reads its serial number, from state 3 to 4. When the real source does
// not open, the shell may offer simulation, for which the manager is closed and opened again with
// the marker. On return the flag tells whether simulation is in use; passing it in as true skips
// the attempt on the real scanner.
bool CTwainInterface::Open(int32_t a_i32Index, void *a_pvDialog, const char *a_szTitle, bool a_blNoSimulation, bool *a_pblSimulationInUse)
{
    TwainSession *p = m_ptwainsession;
    if (!p)
    {
        return false;
    }
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    CTwainShell *pshell = p->ptwainshell;
    if (p->i32State != 3 || a_i32Index < 0 || a_i32Index >= m_i32Sources)
    {
        OSLOG(1, "Open, already open or no DSM loaded...  State:%d", (int)p->i32State);
        return false;
    }
    OSLOG(4, "Open TWAIN...");
    p->szSerialNumber[0] = 0;
    p->wszSerialNumber[0] = 0;
    if (g_poslocale)
    {
        SetLanguage(g_poslocale, OS_LANGUAGE_AUTO);
    }
    p->twidentitySource = m_ptwidentitySources[a_i32Index];
    RefreshProductName();
    const bool blSimInUse = a_pblSimulationInUse && *a_pblSimulationInUse;
    // With simulation already in use no real attempt is made. This value stands for that case: it
    // is not a busy code, so the busy check below lets it through.
    TW_UINT16 u16Rc = TWRC_CANCEL;
    bool blOpened = false;
    if (!blSimInUse)
    {
        if (a_pvDialog)
        {
            pshell->ShowWaitDialog(a_pvDialog, a_szTitle, p->blRightToLeft, true);
        }
        // The manager was last opened for simulation. It has to be reopened with the plain
        // identity before the real source is tried.
        if (strstr(p->twidentityApp.Version.Info, s_szSimulationMarker))
        {
            DsmClose(false);
            if (!DsmOpen(false))
            {
                pshell->ShowWaitDialog(a_pvDialog, a_szTitle, p->blRightToLeft, false);
                return false;
            }
        }
        u16Rc = OpenDataSource();
        if (a_pvDialog)
        {
            pshell->ShowWaitDialog(a_pvDialog, a_szTitle, p->blRightToLeft, false);
        }
        blOpened = u16Rc == TWRC_SUCCESS;
        if (p->blAbandoned)
        {
            // The opening was given up (the program ends): nothing more is
            // tried, the simulation is not offered.
            OSLOG(1, "Open: the opening was given up...");
            return false;
        }
    }
    if (!blOpened)
    {
        // Simulation is offered only for sources of version 10 or later. The version comes from
        // the list's copy of the identity, which the failed attempt has not touched.
        if (m_ptwidentitySources[a_i32Index].Version.MajorNum < 10 || a_blNoSimulation)
        {
            OSLOG(1, "OpenDataSource failed, cannot try simulation...  State:%d", (int)p->i32State);
            return false;
        }
        // A busy scanner is there and working for someone, so simulation is not suggested in its
        // place.
        if (IsBusyCode(u16Rc))
        {
            OSLOG(1, "Failure: busy");
            return false;
        }
        if (!blSimInUse)
        {
            OSLOG(4, "Ask for simulation");
            if (!pshell->AskSimulation(p->pvParentWindow, p->szProductName))
            {
                OSLOG(4, "User does not want to try simulation");
                return false;
            }
        }
        // False keeps the chosen source's identity and the list, which the second OpenDataSource
        // needs.
        DsmClose(false);
        if (!DsmOpen(true))
        {
            return false;
        }
        pshell->ShowWaitDialog(a_pvDialog, a_szTitle, p->blRightToLeft, true);
        u16Rc = OpenDataSource();
        pshell->ShowWaitDialog(a_pvDialog, a_szTitle, p->blRightToLeft, false);
        if (a_pblSimulationInUse)
        {
            *a_pblSimulationInUse = true;
        }
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "OpenDataSource failed...  State:%d", (int)p->i32State);
            return false;
        }
    }
    OSLOG(4, "Call CAP_SERIALNUMBER...");
    // The serial number is an extra: when the source does not give one the fields stay empty and
    // the open still succeeds. The source allocates the container and the application frees it, as
    // TWAIN lays down.
    TW_CAPABILITY twcapability{CAP_SERIALNUMBER, TWON_ONEVALUE, nullptr};
    if (CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &twcapability, nullptr) == TWRC_SUCCESS && twcapability.hContainer)
    {
        const TW_ONEVALUE_STR255 *ponevalue = (const TW_ONEVALUE_STR255 *)OsMemLock(twcapability.hContainer);
        if (ponevalue)
        {
            CopyField(p->szSerialNumber, sizeof(p->szSerialNumber), ponevalue->Item, sizeof(ponevalue->Item));
            CopyStringFromUtf8(p->wszSerialNumber, 256, p->szSerialNumber);
            OsMemUnlock(twcapability.hContainer);
        }
        OSMEMRELEASE(twcapability.hContainer);
    }
    return true;
}

// Opens the source held in twidentitySource and returns success only when its name and version are
// accepted and its event callback is registered. A source that fails one of these is closed again
// and the state returns to 3.
TW_UINT16 CTwainInterface::OpenDataSource()
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, ">>> CTwainInterface:: OpenDataSource()");
    // Sheet numbers start over with each source opened. They go into the transfer names, so a scan
    // after reopening begins again at 1.
    p->i32SheetCounter = 0;
    p->blStopRequested = false;
    TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &p->twidentitySource, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "MSG_OPENDS failed... %d", u16Rc);
        return u16Rc;
    }
    // Set as soon as the source is open, before the checks, so that the state is right for the
    // requests they make.
    SetState(4);
    if (g_poslocale && SetLanguageFromTwain(g_poslocale, p->twidentitySource.Version.Language) != OS_STS_SUCCESS)
    {
        OSLOG(4, "Cannot sync with driver's langauge: %d", (int)p->twidentitySource.Version.Language);
        SetLanguage(g_poslocale, OS_LANGUAGE_AUTO);
    }
    RefreshProductName();
    // Tested again after opening, since the identity may have been filled in by the source in the
    // meantime and its name can differ from the listed one.
    if (!IsSourceAccepted(p->szProductName))
    {
        OSLOG(1, "Not a valid DS, close the DS...");
    }
    else
    {
        OSLOG(4, "Open driver: %s", p->szProductName);
        if (p->twidentitySource.Version.MajorNum < 10)
        {
            OSLOG(1, "Version too old, require at least v10...");
        }
        else
        {
            // This object is the argument the source hands back with each event, so it must stay
            // at its address and alive while the source is open.
            TW_CALLBACK2 twcallback{(TW_MEMREF)&CTwainInterface::DsmCallback, (uintptr_t)this, 0};
            if (CallDsm(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &twcallback, nullptr) == TWRC_SUCCESS)
            {
                OSLOG(4, " Succeeded opening DS...");
                return TWRC_SUCCESS;
            }
            OSLOG(1, "Unable to register the callback");
        }
    }
    CallDsm(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &p->twidentitySource, nullptr);
    ClearProductName();
    SetState(3);
    // One code for the reasons to refuse a source after it opened. It is not a busy code, so Open
    // may go on to offer simulation.
    return TWRC_FAILURE;
}

// A null dialog returns to the main window, so a caller ends its dialog with a null instead of
// remembering the earlier parent.
void CTwainInterface::SetParentWindow(void *a_pvDialog)
{
    if (m_ptwainsession)
    {
        m_ptwainsession->pvParentWindow = a_pvDialog ? a_pvDialog : m_ptwainsession->pvMainWindow;
    }
}

// Opens the source's settings window without scanning and returns while it is up, in state 5. The
// window's end arrives as an event, on which PreTranslateMessage rolls back to 4 and calls
// a_pfnClose.
bool CTwainInterface::ShowDriverUI(bool a_blModal, TwainCloseCallback a_pfnClose, void *a_pvArg)
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    OSLOG(4, "open the driver UI");
    p->blStopRequested = false;
    p->blScannerWindowShown = false;
    // In place before the request goes out, because the close event may come as soon as the window
    // exists. It is taken back if the request fails.
    p->pfnClose = a_pfnClose;
    p->pvCloseArg = a_pvArg;
    TW_USERINTERFACE twuserinterface{1, (TW_BOOL)(a_blModal ? 1 : 0), p->pvParentWindow};
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &twuserinterface, p->pvParentWindow);
    if (u16Rc != TWRC_SUCCESS)
    {
        p->pfnClose = nullptr;
        OSLOG(1, "MSG_ENABLEDSUIONLY failed... %d", u16Rc);
        ShowScannerError(u16Rc);
        return false;
    }
    SetState(5);
    return true;
}

// Asks the source for its settings data and has it parsed. The object returned belongs to the
// session and is filled again by the next call, so callers must not delete it. Null means that the
// source gave nothing or that the data could not be parsed.
CXmlSettings *CTwainInterface::GetScanSettings(const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber)
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return nullptr;
    }
    OSLOG(4, "get scan settings from driver");
    TW_CUSTOMDSDATA twcustomdsdata{};
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &twcustomdsdata, nullptr);
    if (u16Rc != TWRC_SUCCESS || !twcustomdsdata.hData)
    {
        OSLOG(1, "unable to get CustomDsData...<%d>", u16Rc);
        return nullptr;
    }
    CXmlSettings *pxmlsettings = nullptr;
    const char *pcData = (const char *)OsMemLock(twcustomdsdata.hData);
    if (!pcData)
    {
        OSLOG(1, "unable to lock CustomDsData");
    }
    else
    {
        OsMemUnlock(twcustomdsdata.hData);
        if (!p->pxmlsettings->Parse(pcData, (int32_t)twcustomdsdata.InfoLength, a_szIllumination, a_szModelDir, a_szSerialNumber))
        {
            OSLOG(1, "processing custom ds data failed...");
        }
        else
        {
            pxmlsettings = p->pxmlsettings;
        }
    }
    // The source allocated the data and the application releases it, whether or not the parsing
    // worked.
    OSMEMRELEASE(twcustomdsdata.hData);
    return pxmlsettings;
}

// Sets a capability from a container built here, without asking for the current value first as
// SetCurrentCapability does. A failure is looked into by ShowScannerError, and a_szWhat names the
// capability in the log.
bool CTwainInterface::SetCapability(TW_UINT16 a_u16Cap, uint32_t a_u32Value, const char *a_szWhat)
{
    // The data source and the application share the C heap for containers.
    TW_ONEVALUE *ponevalue = (TW_ONEVALUE *)calloc(1, sizeof(TW_ONEVALUE));
    TW_UINT16 u16Rc = TWRC_FAILURE;
    if (ponevalue)
    {
        // The item is declared as 16 bits although the field takes 32. A page count of -1 arrives
        // as 0xFFFFFFFF, whose 16 bits read as INT16 are again -1.
        ponevalue->ItemType = TWTY_INT16;
        ponevalue->Item = a_u32Value;
        TW_CAPABILITY twcapability{a_u16Cap, TWON_ONEVALUE, ponevalue};
        u16Rc = CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &twcapability, nullptr);
        // A data source that did not answer may still read the container.
        if (!m_ptwainsession->blAbandoned)
        {
            free(ponevalue);
        }
    }
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "%s failed... %d", a_szWhat, u16Rc);
        ShowScannerError(u16Rc);
        return false;
    }
    return true;
}

// Reads a capability's current value when the source gives it as one fixed-point number. The
// output is left untouched on failure, so callers set a default beforehand.
bool CTwainInterface::GetCurrentFix32(TW_UINT16 a_u16Cap, double *a_pdValue)
{
    bool blFound = false;
    TW_CAPABILITY twcapability{a_u16Cap, TWON_ONEVALUE, nullptr};
    if (CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &twcapability, nullptr) == TWRC_SUCCESS && twcapability.hContainer &&
        twcapability.ConType == TWON_ONEVALUE)
    {
        const TW_ONEVALUE *ponevalue = (const TW_ONEVALUE *)OsMemLock(twcapability.hContainer);
        if (ponevalue)
        {
            if (ponevalue->ItemType == TWTY_FIX32)
            {
                TW_FIX32 twfix32;
                // TWAIN's fixed-point number has a signed whole part and a fraction in 65536ths:
                // Whole 8 and Frac 32768 give 8.5. It is copied by bytes because the field is
                // declared as an integer.
                memcpy(&twfix32, &ponevalue->Item, sizeof(twfix32));
                *a_pdValue = twfix32.Whole + twfix32.Frac / 65536.0;
                blFound = true;
            }
            OsMemUnlock(twcapability.hContainer);
        }
    }
    // Released outside the success test, because a container of another type or with another item
    // is still the application's to free.
    if (twcapability.hContainer)
    {
        OSMEMRELEASE(twcapability.hContainer);
    }
    return blFound;
}

// Gives the source's page in 1/1200 inch, the unit ReadImageHeader also reads: 8.5 by 11 inches
// become 10200 by 13200. The size must be known for the call to succeed, while an unknown or
// unlikely resolution is reported as 0. The size outputs are not written on failure.
bool CTwainInterface::GetPageSize(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi)
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    double dWidth = 0;
    double dHeight = 0;
    double dDpi = 0;
    // A page beyond 100 inches is no scanner's page.
    if (!GetCurrentFix32(ICAP_PHYSICALWIDTH, &dWidth) || !GetCurrentFix32(ICAP_PHYSICALHEIGHT, &dHeight) || !(dWidth > 0) || !(dHeight > 0) ||
        dWidth > 100 || dHeight > 100)
    {
        OSLOG(4, "the source does not say its page...%g x %g", dWidth, dHeight);
        return false;
    }
    *a_pu64Width = (uint64_t)(dWidth * 1200 + 0.5);
    *a_pu64Height = (uint64_t)(dHeight * 1200 + 0.5);
    *a_pu32Dpi = GetCurrentFix32(ICAP_XRESOLUTION, &dDpi) && dDpi >= 1 && dDpi <= 100000 ? (uint32_t)(dDpi + 0.5) : 0;
    OSLOG(4, "source page: %g x %g inches at %u dpi", dWidth, dHeight, *a_pu32Dpi);
    return true;
}

// Takes the first two bytes of the item without looking at its declared type, so it suits booleans
// and small numbers. On failure the output keeps the value the caller put there.
bool CTwainInterface::GetCurrentItem16(TW_UINT16 a_u16Cap, uint16_t *a_pu16Item)
{
    bool blFound = false;
    TW_CAPABILITY twcapability{a_u16Cap, TWON_ONEVALUE, nullptr};
    if (CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &twcapability, nullptr) == TWRC_SUCCESS && twcapability.hContainer)
    {
        const TW_ONEVALUE *ponevalue = (const TW_ONEVALUE *)OsMemLock(twcapability.hContainer);
        if (ponevalue)
        {
            memcpy(a_pu16Item, &ponevalue->Item, sizeof(*a_pu16Item));
            blFound = true;
            OsMemUnlock(twcapability.hContainer);
        }
    }
    if (twcapability.hContainer)
    {
        OSMEMRELEASE(twcapability.hContainer);
    }
    return blFound;
}

// Sets a capability by fetching its current container, changing the value in it and sending it
// back, so the item keeps the type the source itself uses. With a_pblNearest the caller accepts a
// value the source adjusted; without it TWRC_CHECKSTATUS counts as a failure.
bool CTwainInterface::SetCurrentCapability(TW_UINT16 a_u16Cap, uint32_t a_u32Value, bool a_bl16Bit, const char *a_szWhat, bool *a_pblNearest)
{
    TW_CAPABILITY twcapability{a_u16Cap, TWON_ONEVALUE, nullptr};
    TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &twcapability, nullptr);
    if (u16Rc == TWRC_SUCCESS)
    {
        TW_ONEVALUE *ponevalue = twcapability.hContainer ? (TW_ONEVALUE *)OsMemLock(twcapability.hContainer) : nullptr;
        if (!ponevalue)
        {
            u16Rc = TWRC_FAILURE;
        }
        else
        {
            if (a_bl16Bit)
            {
                // For a 16-bit item two bytes are written and the other two keep what the source
                // put there.
                const uint16_t u16 = (uint16_t)a_u32Value;
                memcpy(&ponevalue->Item, &u16, sizeof(u16));
            }
            else
            {
                ponevalue->Item = a_u32Value;
            }
            OsMemUnlock(twcapability.hContainer);
            if (a_u16Cap == ICAP_XFERMECH)
            {
                OSLOG(4, "Setting ICAP_XFERMECH...");
            }
            u16Rc = CallDsm(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &twcapability, nullptr);
        }
    }
    // A data source that did not answer may still read the container.
    if (twcapability.hContainer && !m_ptwainsession->blAbandoned)
    {
        OSMEMRELEASE(twcapability.hContainer);
    }
    // The source accepted the request but took another value. The flag tells the caller to read
    // the capability back, as StartScanning does for the indicators.
    if (u16Rc == TWRC_CHECKSTATUS && a_pblNearest)
    {
        OSLOG(4, "%s: the source took the nearest value it supports", a_szWhat);
        *a_pblNearest = true;
        return true;
    }
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "%s failed... %d", a_szWhat, u16Rc);
        ShowScannerError(u16Rc);
        return false;
    }
    return true;
}

// Sets up and starts a scan, from state 4 to 5. It prepares the transfer folder, clears what the
// last scan left, sets the capabilities one by one and enables the source. It returns before a
// page has come: pages are announced through the callback and fetched with GetImage. On failure
// GetStartResult gives the reason.
bool CTwainInterface::StartScanning(bool a_blShowWindow, int32_t a_i32PageCount, TwainImageReadyCallback a_pfnImageReady, void *a_pvArg)
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    OSLOG(4, "start scanning: %d %d", (int)a_blShowWindow, (int)a_i32PageCount);
    // A failure stands here until the end, so each early return below leaves a valid reason
    // behind.
    p->i32StartResult = TWAIN_RESULT_FAILURE;
    char szFolder[260];
    if (!PrepareTempFolder(szFolder, sizeof(szFolder), true))
    {
        return false;
    }
    SStrPrintf(p->szTransferPrefix, sizeof(p->szTransferPrefix), "%s/", szFolder);
    p->iTransferErrno = 0;
    p->i32XferMech = TWSX_MEMORY;
    // The setting ForceMemFile with the value 1 makes the source deliver the image as a file in
    // memory instead of as plain strips. TransferImage and MemoryTransfer follow this choice.
    if (strtol(Setting("ForceMemFile"), nullptr, 0) == 1)
    {
        OSLOG(4, "use TWSX_MEMFILE");
        p->i32XferMech = TWSX_MEMFILE;
    }
    p->i32EndOfScanState = 4;
    p->blXferSetUp = false;
    p->blCancel = false;
    p->i32ImagesTransferred = 0;
    p->blStopRequested = false;
    p->blScanEnded = false;
    p->i32FailureAnswered = 0;
    // Requests of other threads are let through again from here; GiveUpScan had stopped them for
    // the previous scan.
    p->blScanGivenUp = false;
    p->blScannerWindowShown = false;
    OSLOG(4, "Setting CAP_AUTOSCAN");
    if (!SetCapability(CAP_AUTOSCAN, 1, "CAP_AUTOSCAN"))
    {
        return false;
    }
    OSLOG(4, "Setting CAP_NOWAIT");
    if (!SetCapability(CAP_NOWAIT, 1, "CAP_NOWAIT"))
    {
        return false;
    }
    OSLOG(4, "Setting CAP_PAGECOUNT");
    if (!SetCapability(CAP_PAGECOUNT, (uint32_t)a_i32PageCount, "CAP_PAGECOUNT"))
    {
        return false;
    }
    // The scanner's own window counts as shown only when the source keeps its
    // indicators on: a source without one would leave a jam or a double feed
    // looking like the normal end of the scan, with nobody told.
    bool blNearest = false;
    if (!SetCurrentCapability(CAP_INDICATORS, a_blShowWindow ? 1 : 0, false, "CAP_INDICATORS", &blNearest))
    {
        return false;
    }
    bool blShowWindow = a_blShowWindow;
    if (blNearest)
    {
        uint16_t u16Indicators = 0;
        // A source that took its nearest value is asked what it chose. When it cannot say, the
        // window counts as hidden, so that errors are reported by the program.
        blShowWindow = GetCurrentItem16(CAP_INDICATORS, &u16Indicators) && u16Indicators != 0;
        OSLOG(4, "CAP_INDICATORS: the scanning window is %s", blShowWindow ? "shown" : "hidden");
    }
    OSLOG(4, "Getting ICAP_XFERMECH. Want: %d", (int)p->i32XferMech);
    if (!SetCurrentCapability(ICAP_XFERMECH, (uint32_t)p->i32XferMech, true, "ICAP_XFERMECH"))
    {
        return false;
    }
    // The callback is in place before the source can announce an image.
    p->pvImageReadyArg = a_pvArg;
    p->pfnImageReady = a_pfnImageReady;
    p->i32LastPage = 0;
    // Remembered so that the pages of this scan can be told by their sheet from 1, while the
    // transfer names go on from the counter.
    p->i32SheetCounterAtStart = p->i32SheetCounter;
    p->i32LastSheet = 0;
    p->i32LastSide = 0;
    p->i32SidesPerSheet = 2;
    p->blScannerWindowShown = blShowWindow;
    // Set before the request, because the source may announce its first image while MSG_ENABLEDS
    // is still running, and the callback moves the state to 6 only from 5.
    SetState(5);
    TW_USERINTERFACE twuserinterface{0, 0, p->pvMainWindow};
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &twuserinterface, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        // The source was not enabled, so the state goes back directly and the callback is
        // withdrawn. No roll-out is needed, as there is nothing to disable.
        SetState(4);
        p->pfnImageReady = nullptr;
        p->pvImageReadyArg = nullptr;
        OSLOG(1, "MSG_ENABLEDS failed... %d", u16Rc);
        // The requests that explain the failure go out now, since the condition code belongs to
        // the last request.
        p->i32StartResult = ShowScannerError(u16Rc);
        return false;
    }
    // Whether a sheet brings its back too: a scan that ends between a
    // sheet's two sides names that sheet to feed again. A source that does
    // not say counts as scanning both, so that no back is taken for sent.
    uint16_t u16Duplex = 1;
    if (!GetCurrentItem16(CAP_DUPLEXENABLED, &u16Duplex))
    {
        OSLOG(4, "CAP_DUPLEXENABLED: the source does not say");
        u16Duplex = 1;
    }
    p->i32SidesPerSheet = u16Duplex ? 2 : 1;
    OSLOG(4, "CAP_DUPLEXENABLED: %d images a sheet", (int)p->i32SidesPerSheet);
    p->i32StartResult = TWAIN_RESULT_SUCCESS;
    return true;
}

int32_t CTwainInterface::GetStartResult()
{
    TwainSession *p = m_ptwainsession;
    if (!p)
    {
        return TWAIN_RESULT_FAILURE;
    }
    TwainLock lock(p);
    if (!lock.Held())
    {
        return TWAIN_RESULT_FAILURE;
    }
    return p->i32StartResult;
}

// Stops the paper feed, or with a_blReset drops the images still pending and ends the scan. The
// second argument says that the caller is RollOut, which holds the lock and handles the state
// itself.
bool CTwainInterface::StopFeeder(bool a_blReset, bool a_blRollOut)
{
    TwainSession *p = m_ptwainsession;
    // RollOut already holds the lock.
    if (a_blRollOut)
    {
        return StopFeederLocked(a_blReset, a_blRollOut);
    }
    TwainLock lock(p);
    return lock.Held() && StopFeederLocked(a_blReset, a_blRollOut);
}

bool CTwainInterface::StopFeederLocked(bool a_blReset, bool a_blRollOut)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, a_blReset ? "call MSG_RESET" : "call MSG_STOPFEEDER");
    TW_PENDINGXFERS twpendingxfers{};
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PENDINGXFERS, a_blReset ? MSG_RESET : MSG_STOPFEEDER, &twpendingxfers, nullptr);
    bool blOk = false;
    if (u16Rc == TWRC_SUCCESS)
    {
        // Marks the coming end as asked for, so it is not recorded as the scanner running out of
        // paper.
        p->blStopRequested = true;
        if (a_blReset)
        {
            OSLOG(4, "MSG_RESET: no more images");
            // A successful MSG_RESET leaves the source enabled with nothing pending, which is
            // state 5. The roll-out then disables it.
            SetState(5);
            RollOut(p->i32EndOfScanState, false, false);
        }
        blOk = true;
    }
    else
    {
        // The status is asked straight after the refusal, because the condition code describes the
        // request before it.
        TW_STATUS twstatus{};
        const bool blStatus = CallDsm(DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus, nullptr) == TWRC_SUCCESS;
        if (blStatus)
        {
            OSLOG(4, "DAT_STATUS %s", CcName(twstatus.ConditionCode));
        }
        if (blStatus && twstatus.ConditionCode == TWCC_BADPROTOCOL)
        {
            OSLOG(4, "TWCC_BADPROTOCOL from MSG_STOPDEEFER, so set m_blCancel...");
            p->blCancel = true;
            // The source has no such operation. The cancel flag makes the next GetImage stop,
            // which is enough for an ordinary caller. RollOut gets false, since it would otherwise
            // repeat MSG_ENDXFER against a feeder that is still running.
            blOk = !a_blRollOut;
        }
        else
        {
            OSLOG(1, "MSG_STOPFEEDER failed... %s/%s", RcName(u16Rc), blStatus ? CcName(twstatus.ConditionCode) : "???");
        }
    }
    return blOk;
}

// Ends the transfer of the last page and tells what follows: success when more images wait, end of
// scan when none do, busy when the request must be repeated, or an error. At the end of the scan,
// and on an error, it also disables the source. The caller holds the lock.
int32_t CTwainInterface::EndXferLocked()
{
    TwainSession *p = m_ptwainsession;
    p->blEndXferPending = false;
    OSLOG(4, "call MSG_ENDXFER");
    TW_PENDINGXFERS twpendingxfers{};
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers, nullptr);
    if (u16Rc == TWRC_SUCCESS)
    {
        // Any count but 0 means more to come. TWAIN allows a source that does not know its number
        // to give 0xFFFF, which lands here as well.
        if (twpendingxfers.Count != 0)
        {
            SetState(6);
            return TWAIN_RESULT_SUCCESS;
        }
        OSLOG(4, "MSG_ENDXFER: no more images");
        // Known before the source is disabled, which a scanner may not
        // answer.
        p->blScanEnded = !p->blStopRequested;
        SetState(5);
        // The last argument leaves blCancel as it was. A GetImage that follows then finds a state
        // below 5 and answers end of scan, where a set flag would make it answer failure.
        RollOut(p->i32EndOfScanState, false, true);
        return TWAIN_RESULT_ENDOFSCAN;
    }
    if (IsBusyCode(u16Rc))
    {
        // The state is left alone and the request noted as open. The next GetImage sends it again
        // before anything else.
        p->blEndXferPending = true;
        OSLOG(4, "MSG_ENDXFER: TWRC_BUSY");
        return TWAIN_RESULT_BUSY;
    }
    OSLOG(1, "MSG_ENDXFER failed... %d", u16Rc);
    // The reason is asked for before the roll-out, whose own requests would replace the condition
    // code in the source.
    const int32_t i32Result = ShowScannerError(u16Rc);
    RollOut(p->i32EndOfScanState, false, false);
    return i32Result;
}

int32_t CTwainInterface::EndXfer()
{
    if (!m_ptwainsession)
    {
        return TWAIN_RESULT_FAILURE;
    }
    TwainLock lock(m_ptwainsession);
    if (!lock.Held())
    {
        return TWAIN_RESULT_FAILURE;
    }
    return EndXferLocked();
}

// Ends the scan from outside. It waits for the lock, so a page another thread is fetching is
// finished first. Refused when this thread itself is inside an operation.
bool CTwainInterface::TerminateScan()
{
    OSLOG(4, "scan terminate");
    TwainLock lock(m_ptwainsession);
    if (!lock.Held())
    {
        return false;
    }
    return RollOut(4, false, false);
}

bool CTwainInterface::IsScanningWindowHidden()
{
    return m_ptwainsession && !m_ptwainsession->blScannerWindowShown;
}

// Asks the source why its last request failed and returns the condition code, with a readable text
// of one or two lines. When the code cannot be had it returns TWRC_DSMNOTLOADED, which callers
// must not take for a condition. It must be called before another request is sent.
uint16_t CTwainInterface::GetStatus(char *a_szText, uint64_t a_u64Size)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, ">>> CTwainInterface::GetStatus()");
    if (a_szText && a_u64Size)
    {
        a_szText[0] = 0;
    }
    if (p->i32State < 1)
    {
        OSLOG(1, "DSM not loaded");
        SStrCpy(a_szText, a_u64Size, "DSM not loaded");
        return TWRC_DSMNOTLOADED;
    }
    OSLOG(4, "Get DAT_STATUS");
    TW_STATUS twstatus{};
    uint16_t u16Result = 0;
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus, nullptr);
    if (u16Rc == TWRC_SUCCESS)
    {
        SStrPrintf(a_szText, a_u64Size, "DAT_STATUS:\t%s (0x%X)", CcName(twstatus.ConditionCode), twstatus.ConditionCode);
        u16Result = twstatus.ConditionCode;
        // The failure being asked about is known from here on, should the
        // raw status not come.
        if (p->i32FailureAnswered != 0)
        {
            p->i32FailureAnswered = FailureOfCondition(twstatus.ConditionCode);
        }
    }
    else
    {
        OSLOG(1, "Get DAT_STATUS failed: %d", u16Rc);
        SStrPrintf(a_szText, a_u64Size, "DAT_STATUS:\t%s (0x%X)", RcName(u16Rc), twstatus.ConditionCode);
        u16Result = TWRC_DSMNOTLOADED;
    }
    // The raw status is the scanner's own text and needs an open manager. It is added to the text
    // but does not change the result.
    if (p->i32State >= 3)
    {
        OSLOG(4, "Get DAT_STATUSRAW");
        uint8_t au8Raw[TW_STATUSRAW_SIZE] = {};
        const TW_UINT16 u16RcRaw = CallDsm(DG_RAWSTATUS, DAT_STATUSRAW, MSG_GET, au8Raw, nullptr);
        char szRaw[256];
        if (u16RcRaw == TWRC_SUCCESS)
        {
            // At most the record's text field, terminated or not.
            CopyField(szRaw, sizeof(szRaw), (const char *)au8Raw + TW_STATUSRAW_TEXT, 255);
        }
        else
        {
            OSLOG(1, "Get DAT_STATUSRAW failed: %d", u16RcRaw);
            SStrCpy(szRaw, sizeof(szRaw), RcName(u16RcRaw));
        }
        // The second line is appended after whatever the first one wrote, with the remaining room
        // as its limit, so a short buffer cuts it off.
        const size_t sizet = a_szText ? strlen(a_szText) : 0;
        if (a_szText && sizet < a_u64Size)
        {
            SStrPrintf(a_szText + sizet, a_u64Size - sizet, "\nDAT_STATUSRAW:\t%s", szRaw);
        }
    }
    return u16Result;
}

// Turns a TWAIN return code into a scanner result and keeps it for GetFailureAnswered. Despite its
// name it shows nothing: the result is returned and logged.
int32_t CTwainInterface::ShowScannerError(TW_UINT16 a_u16Rc)
{
    TwainSession *p = m_ptwainsession;
    // The scanner may stop answering the requests that follow a failure (its
    // status, the scan's end): the failure is known meanwhile, first as a
    // failure, then as its status tells it.
    if (p)
    {
        p->i32FailureAnswered = a_u16Rc == TWRC_FAILURE ? TWAIN_RESULT_FAILURE : 0;
    }
    const int32_t i32Result = ScannerErrorResult(a_u16Rc);
    if (p)
    {
        // Busy and the end of a scan are ordinary answers. They clear the stored failure, so that
        // a scan given up later is not blamed on them.
        const bool blFailure = i32Result != TWAIN_RESULT_SUCCESS && i32Result != TWAIN_RESULT_BUSY && i32Result != TWAIN_RESULT_ENDOFSCAN;
        p->i32FailureAnswered = blFailure ? i32Result : 0;
    }
    return i32Result;
}

// Works out the scanner result behind a return code by asking the source for its status and
// whether the device is online. The order matters: a lost connection is looked at before busy, and
// the states of a running scan before the plain paper conditions.
int32_t CTwainInterface::ScannerErrorResult(TW_UINT16 a_u16Rc)
{
    TwainSession *p = m_ptwainsession;
    OSLOG(4, ">>> CTwainInterface::ShowScannerError(%d)", a_u16Rc);
    if (a_u16Rc == TWRC_SUCCESS)
    {
        return TWAIN_RESULT_SUCCESS;
    }
    char szStatus[600] = {};
    uint16_t u16Condition = 0;
    if (a_u16Rc == TWRC_FAILURE)
    {
        // Comes before the online test, because that capability request would replace the
        // condition code the failure left.
        u16Condition = GetStatus(szStatus, sizeof(szStatus));
    }
    else if (a_u16Rc != TWRC_DSMNOTLOADED)
    {
        SStrPrintf(szStatus, sizeof(szStatus), "%s (0x%X)", RcName(a_u16Rc), a_u16Rc);
    }
    bool blDisconnected = false;
    uint16_t u16Online = 1;
    // A source that does not answer the question counts as connected, as u16Online is used only
    // after a successful read.
    if (a_u16Rc != TWRC_DSMNOTLOADED && GetCurrentItem16(CAP_DEVICEONLINE, &u16Online))
    {
        blDisconnected = u16Online == 0;
    }
    // A scanner that is gone may still be reported as busy. Without the first test the caller
    // would repeat the request for a device that cannot answer.
    if (!blDisconnected && IsBusyCode(a_u16Rc))
    {
        OSLOG(1, "Failure: busy");
        return TWAIN_RESULT_BUSY;
    }
    OSLOG(1, "Failure: %s", szStatus);
    if (blDisconnected)
    {
        OSLOG(1, "Scanner is disconnected");
    }
    const int32_t i32State = p->i32State;
    // The scanner's own window is up and deals with these paper conditions, so they end the scan
    // without a second report. With that window hidden the same conditions reach the results at
    // the end of this method.
    if ((i32State == 6 || i32State == 7) && p->blScannerWindowShown && a_u16Rc == TWRC_FAILURE &&
        (u16Condition == TWCC_PAPERJAM || u16Condition == TWCC_PAPERDOUBLEFEED || u16Condition == TWCC_NOMEDIA))
    {
        OSLOG(4, "do not display msg: scanning and 'normal' error %d", (int)u16Condition);
        return TWAIN_RESULT_ENDOFSCAN;
    }
    if ((i32State == 6 || i32State == 7) && a_u16Rc == TWRC_CANCEL)
    {
        // A cancel before the first image ends the scan quietly, whoever caused it; the branches
        // differ only in what they log. After at least one image it counts as a failure.
        if (p->i32ImagesTransferred == 0)
        {
            if (p->blScannerWindowShown)
            {
                OSLOG(4, "TWRC_CANCEL because no images received or user cancelled");
            }
            else if (p->blStopRequested)
            {
                OSLOG(4, "ignore TWRC_CANCEL because stop button was pressed");
            }
            else
            {
                OSLOG(4, "TWRC_CANCEL because no images received");
            }
            return TWAIN_RESULT_ENDOFSCAN;
        }
        OSLOG(4, "TWRC_CANCEL but we did get images");
        return TWAIN_RESULT_FAILURE;
    }
    if (a_u16Rc == TWRC_FAILURE)
    {
        // These three are the conditions an operator can put right at the feeder. Others become a
        // plain failure.
        if (u16Condition == TWCC_NOMEDIA)
        {
            return TWAIN_RESULT_NOPAPER;
        }
        if (u16Condition == TWCC_PAPERDOUBLEFEED)
        {
            return TWAIN_RESULT_DOUBLEFEED;
        }
        if (u16Condition == TWCC_PAPERJAM)
        {
            return TWAIN_RESULT_PAPERJAM;
        }
    }
    return TWAIN_RESULT_FAILURE;
}

// ---------------------------------------------------------------------------
// Images.

int32_t CTwainInterface::GetImage(void **a_ppvBlock, uint64_t *a_pu64Bytes, uint64_t *a_pu64Capacity, ImageHeader *a_pimageheader, char *a_szReport,
                                  uint64_t a_u64ReportSize)
{
    // Fetches the next page: setup on the first call of a scan, the open end of the last page if
    // it was busy, the extended information, then the pixels through TransferImage. It does not
    // end the page's own transfer, so the caller calls EndXfer after it. The block in a_ppvBlock
    // may be reused from page to page, and it can be replaced or set to null here.
    TwainSession *p = m_ptwainsession;
    OSLOG(4, "get an image");
    if (!p || !a_ppvBlock || !a_pu64Bytes || !a_pu64Capacity)
    {
        return TWAIN_RESULT_FAILURE;
    }
    TwainLock lock(p);
    if (!lock.Held())
    {
        return TWAIN_RESULT_FAILURE;
    }
    *a_pu64Bytes = 0;
    p->szTransferName[0] = 0;
    if (a_pimageheader)
    {
        memset(a_pimageheader, 0, sizeof(*a_pimageheader));
    }
    // Tested before the state, so a scan that was cancelled answers failure, while one that ended
    // by itself answers end of scan.
    if (p->blCancel)
    {
        OSLOG(4, "m_blCancel is true, so exiting...");
        return TWAIN_RESULT_FAILURE;
    }
    if (p->i32State < 5)
    {
        return TWAIN_RESULT_ENDOFSCAN;
    }
    // Until its own information says which it is, the page is the one the
    // scanner sends next; it is forgotten on every way out but a request
    // given up, whose page the window names.
    struct PageInTransfer
    {
        TwainSession *p;
        ~PageInTransfer()
        {
            if (!p->blAbandoned)
            {
                p->i32PageSheet = 0;
                p->i32PageSide = 0;
            }
        }
    } pageintransfer{p};
    int32_t i32NextSheet = 0;
    int32_t i32NextSide = 0;
    NextPage(p, &i32NextSheet, &i32NextSide);
    // The side is written before the sheet, since AbandonCall on another thread reads the sheet
    // first: once it sees a sheet above 0, the side already belongs to it.
    p->i32PageSide = i32NextSide;
    p->i32PageSheet = i32NextSheet;
    if (!p->blXferSetUp)
    {
        p->blXferSetUp = true;
        p->blEndXferPending = false;
        TW_SETUPMEMXFER twsetupmemxfer{};
        const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &twsetupmemxfer, nullptr);
        if (u16Rc != TWRC_SUCCESS)
        {
            OSLOG(1, "DAT_SETUPMEMXFER failed... %d", u16Rc);
            ShowScannerError(u16Rc);
            RollOut(4, false, false);
            OSLOG(1, "InitImage() failed, so cancel...");
            return TWAIN_RESULT_FAILURE;
        }
        // The strips are written straight into memory the application owns and passes as a
        // pointer. The strip length is the source's largest buffer and holds for the whole scan.
        p->twimagememxfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        p->twimagememxfer.Memory.Length = twsetupmemxfer.MaxBufSize;
    }
    if (p->blEndXferPending)
    {
        // The last page's end first: until it is answered no next page is
        // announced.
        p->i32PageSide = 0;
        // A busy answer goes back to the caller with blEndXferPending set again, and the next call
        // resumes here. An end of scan found here is returned in the same way.
        const int32_t i32 = EndXferLocked();
        if (i32 != 0)
        {
            return i32;
        }
        p->i32PageSide = i32NextSide;
    }
    const uint32_t u32Flags = TWEIREQ_PAGE | TWEIREQ_XML;
    TW_EXTIMAGEINFO *ptwextimageinfo = p->ptwainextimageinfo->BuildRequest(u32Flags);
    if (!ptwextimageinfo)
    {
        OSLOG(1, "GlobalAlloc failed; exiting app...");
        p->ptwainshell->ShowMessage(1756, "1");
        p->ptwainshell->EndProcess(1);
        return TWAIN_RESULT_FAILURE;
    }
    const uint32_t u32Capacity = CTwainExtImageInfo::RequestCapacity(u32Flags);
    // Kept because the source may change the count in the record. The check of the answer and the
    // release of its handles go by what was asked.
    const uint32_t u32Asked = ptwextimageinfo->NumInfos;
    TW_UINT16 u16Rc = CallDsm(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GETEXTIMAGEINFO, ptwextimageinfo, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "DAT_EXTIMAGEINFO failed... %d", u16Rc);
        if (p->blAbandoned)
        {
            // The scanner may still answer into the request: it stays.
            p->pvKeptRequest = ptwextimageinfo;
            // CallDsm sends nothing once a call was given up, so this roll-out only sets blCancel
            // and drops the image callback; the state stays where it was.
            RollOut(4, false, false);
            return TWAIN_RESULT_FAILURE;
        }
        OSMEMFREE(ptwextimageinfo);
        // Asked before the roll-out, while the condition code still belongs to this request.
        const int32_t i32 = ShowScannerError(u16Rc);
        RollOut(4, false, false);
        return i32;
    }
    static const TW_UINT16 s_au16Ids[] = {TWEI_HDR_PAGEIMAGENUMBER, TWEI_HDR_DITHER, TWEI_HDR_LENGTH, TWEI_HDR_PAGENUMBER, TWEI_HDR_XML};
    // The code below reads the items by fixed index: 0 image number on the sheet, 1 dither, 2
    // length, 3 page number, 4 XML. The answer is therefore accepted only with the five items in
    // this order.
    bool blValid = ptwextimageinfo->NumInfos == u32Asked && u32Asked == 5;
    for (uint32_t u32 = 0; blValid && u32 < 5; u32++)
    {
        blValid = ptwextimageinfo->Info[u32].InfoID == s_au16Ids[u32];
    }
    if (!blValid)
    {
        OSLOG(1, "DAT_EXTIMAGEINFO data invalid...");
        // The handles of the items asked for are ours to free, whatever the count says.
        for (uint32_t u32 = 0; u32 < u32Asked && u32 < u32Capacity; u32++)
        {
            TW_INFO &twinfo = ptwextimageinfo->Info[u32];
            // A handle is released only where the item reports success and is one of the two kinds
            // that carry memory here. Zeroing it keeps the record from naming memory that is gone.
            if (twinfo.ReturnCode == TWRC_SUCCESS && twinfo.ItemType == TWTY_HANDLE && twinfo.Item &&
                (twinfo.InfoID == TWEI_HDR_XML || twinfo.InfoID == TWEI_HDR_DITHER))
            {
                OSMEMRELEASE((void *)twinfo.Item);
                twinfo.Item = 0;
            }
        }
        OSMEMFREE(ptwextimageinfo);
        RollOut(4, false, false);
        return TWAIN_RESULT_FAILURE;
    }
    bool blDither = false;
    // The answer itself is the information: an item the source supplies means the image is
    // dithered. The handle's content is not needed and is released at once.
    if (ptwextimageinfo->Info[1].ReturnCode == TWRC_SUCCESS)
    {
        if (ptwextimageinfo->Info[1].Item)
        {
            OSMEMRELEASE((void *)ptwextimageinfo->Info[1].Item);
            ptwextimageinfo->Info[1].Item = 0;
        }
        blDither = true;
    }
    const TW_INFO &twinfoPage = ptwextimageinfo->Info[3];
    const int32_t i32Page = twinfoPage.ReturnCode == TWRC_SUCCESS ? (int32_t)(uint32_t)twinfoPage.Item : 0;
    const TW_INFO &twinfoSide = ptwextimageinfo->Info[0];
    const int32_t i32Side = (twinfoSide.ReturnCode == TWRC_SUCCESS && twinfoSide.NumItems > 0) ? (int32_t)(uint32_t)twinfoSide.Item : 0;
    bool blNewSheet = false;
    // Page numbers 1, 1, 2, 2 raise the counter at the first and third image, so front and back
    // share a sheet. StartScanning sets the last page to 0. An item the source does not supply
    // reads as page 0 and starts no new sheet after another 0.
    if (i32Page != p->i32LastPage)
    {
        p->i32SheetCounter++;
        blNewSheet = true;
    }
    TW_IMAGEINFO &twimageinfo = p->twimageinfo;
    memset(&twimageinfo, 0, sizeof(twimageinfo));
    int32_t i32RowLength = -1;
    int32_t i32Result = 0;
    // Lends the request to TransferImage, which turns item 4 into the report. It is cleared
    // directly after the call, before the request is freed.
    m_ptwextimageinfoCurrent = ptwextimageinfo;
    m_u32CapacityCurrent = u32Capacity;
    p->i32PageSide = i32Side;
    // Now the page is known by its own information, and this replaces the guess NextPage made at
    // the start.
    p->i32PageSheet = p->i32SheetCounter - p->i32SheetCounterAtStart;
    TransferImage(&i32Result, a_ppvBlock, a_pu64Bytes, a_pu64Capacity, i32Side, a_szReport, a_u64ReportSize, &twimageinfo, &i32RowLength);
    m_ptwextimageinfoCurrent = nullptr;
    if (p->blAbandoned)
    {
        // The scanner may still answer into the request: it stays.
        OSLOG(1, "the page's transfer was given up: sheet %d", (int)p->i32PageSheet);
        p->pvKeptRequest = ptwextimageinfo;
        RollOut(4, false, false);
        return TWAIN_RESULT_FAILURE;
    }
    const int32_t i32SheetInScan = p->i32PageSheet;
    if (i32Result != 0)
    {
        // A page that failed gives its sheet number back, so the next sheet uses it again and the
        // numbering has no gap.
        if (blNewSheet)
        {
            p->i32SheetCounter--;
        }
        if (ptwextimageinfo->Info[4].ReturnCode == TWRC_SUCCESS && ptwextimageinfo->Info[4].Item)
        {
            OSMEMRELEASE((void *)ptwextimageinfo->Info[4].Item);
        }
        OSMEMFREE(ptwextimageinfo);
        RollOut(4, false, false);
        // The value 5 is TransferImage's sign that the shared block could not be allocated for
        // want of memory. The operator is told and the process ends; other causes are returned to
        // the caller.
        if (i32Result == 5)
        {
            p->ptwainshell->ShowMessage(1756, "3");
            p->ptwainshell->EndProcess(1);
            return TWAIN_RESULT_FAILURE;
        }
        return i32Result;
    }
    // Recorded only for a page that came through whole. NextPage builds on these values to name
    // the page that follows.
    p->i32ImagesTransferred++;
    p->i32LastPage = i32Page;
    p->i32LastSheet = i32SheetInScan;
    p->i32LastSide = i32Side;
    // A source that claimed one image a sheet but delivers image 2 is believed by what it
    // delivers.
    if (i32Side > p->i32SidesPerSheet)
    {
        p->i32SidesPerSheet = i32Side;
    }
    OSMEMFREE(ptwextimageinfo);
    if (a_pimageheader)
    {
        a_pimageheader->u32Dither = blDither ? 1 : 0;
        // Only the whole part of the resolution is kept, so 300.5 becomes 300.
        a_pimageheader->u32Resolution = (uint16_t)twimageinfo.XResolution.Whole;
        a_pimageheader->u32Width = (uint32_t)twimageinfo.ImageWidth;
        a_pimageheader->u32Height = (uint32_t)twimageinfo.ImageLength;
        a_pimageheader->u16BitsPerPixel = (uint16_t)twimageinfo.BitsPerPixel;
        // The codes are 1 for uncompressed, 2 for JPEG, 3 for Group 4 and 0 for another kind.
        // ReadImageHeader uses the same numbers for its header.
        a_pimageheader->u32Compression = twimageinfo.Compression == TWCP_NONE ? 1 : (twimageinfo.Compression == TWCP_JPEG ? 2 : (twimageinfo.Compression == TWCP_GROUP4 ? 3 : 0));
        a_pimageheader->u32ImageSize = (uint32_t)*a_pu64Bytes;
        a_pimageheader->i32ReportedRowLength = i32RowLength;
    }
    return TWAIN_RESULT_SUCCESS;
}

// Brings one image into a shared memory block: asks for the image information, makes the page's
// name and report, sizes the block, and has MemoryTransfer fill it. The outcome is in
// a_pi32Result: 0 for success, 5 when memory ran out, otherwise a scanner result. On failure after
// the block was touched it is freed and the caller's pointer and sizes are zeroed.
bool CTwainInterface::TransferImage(int32_t *a_pi32Result, void **a_ppvBlock, uint64_t *a_pu64Bytes, uint64_t *a_pu64Capacity, int32_t a_i32Side,
                                    char *a_szReport, uint64_t a_u64ReportSize, TW_IMAGEINFO *a_ptwimageinfo, int32_t *a_pi32RowLength)
{
    TwainSession *p = m_ptwainsession;
    *a_pi32Result = 0;
    if (p->i32XferMech != TWSX_MEMORY && p->i32XferMech != TWSX_MEMFILE)
    {
        OSLOG(1, "Invalid transfer type... %d", (int)p->i32XferMech);
        *a_pi32Result = ShowScannerError(TWRC_FAILURE);
        return false;
    }
    TW_UINT16 u16Rc = CallDsm(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, a_ptwimageinfo, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        OSLOG(1, "DAT_IMAGEINFO failed... %d", u16Rc);
        *a_pi32Result = ShowScannerError(u16Rc);
        return false;
    }
    char szLetters[16];
    CBatchProcess::LettersOfSide((uint32_t)a_i32Side, szLetters, sizeof(szLetters));
    // The name is the folder, the sheet number padded to nine digits and the side's letters: sheet
    // 12 gives 000000012 followed by a dot and the letters. It also names the shared block.
    SStrPrintf(p->szTransferName, sizeof(p->szTransferName), "%s%.9d.%s", p->szTransferPrefix, (int)p->i32SheetCounter, szLetters);
    char szImageSize[16];
    // The size assumed when the report has none. It is small because the strip length and the
    // margin added below set the real lower limit.
    SStrCpy(szImageSize, sizeof(szImageSize), "1024");
    const char *szXml = p->ptwainextimageinfo->FormatItem(m_ptwextimageinfoCurrent, 4, TWEIMODE_XML, m_u32CapacityCurrent);
    if (szXml && p->pxmlsettings->MakeReportImage(szXml, p->szTransferName))
    {
        if (a_szReport && a_u64ReportSize)
        {
            SStrCpy(a_szReport, a_u64ReportSize, p->pxmlsettings->GetReportImage());
        }
        char szValue[64] = {};
        if (COsXml::GetTagValue(p->pxmlsettings->GetReportImage(), "<imagesize>", "</imagesize>", szValue, sizeof(szValue), true, false))
        {
            SStrPrintf(szImageSize, sizeof(szImageSize), "%.15s", szValue);
        }
    }
    else
    {
        // A page without a usable report is still transferred. Only the report text and the
        // announced size are missing.
        OSLOG(1, "DAT_EXTIMAGEINFO data invalid...");
    }
    uint64_t u64Size = strtoull(szImageSize, nullptr, 10);
    // The block must hold at least one full strip. With 300000 announced and strips of 1048576
    // bytes the size becomes 1048576, and 65536 more makes 1114112.
    if (u64Size < p->twimagememxfer.Memory.Length)
    {
        u64Size = p->twimagememxfer.Memory.Length;
    }
    u64Size += 65536;
    // A block of the last page that is too small is dropped and made anew; a larger one is kept,
    // so pages of similar size share one block.
    if (*a_ppvBlock && *a_pu64Capacity < u64Size)
    {
        OSMEMFREE(*a_ppvBlock);
        *a_ppvBlock = nullptr;
        *a_pu64Bytes = 0;
        *a_pu64Capacity = 0;
    }
    uint8_t *pu8Block = nullptr;
    if (!*a_ppvBlock)
    {
        EOSSTS eossts = OS_STS_SUCCESS;
        // Cleared first, so that the value read after a failure comes from this allocation and not
        // from an earlier call.
        errno = 0;
        pu8Block = (uint8_t *)OSMEMSHAREDALLOC(OS_SHAREDALLOC_CREATE, p->szTransferName, u64Size, 0, (int64_t)u64Size, OS_SHAREDLOCK_NONE, 0, &eossts);
        if (!pu8Block)
        {
            const int iErrno = errno;
            OSLOG(1, "OsMemSharedAlloc failed, exiting app... %ld <%s> (%d, %s)", (long)eossts, p->szTransferName, iErrno, strerror(iErrno));
            if (iErrno != 0 && iErrno != ENOMEM)
            {
                // The block is a file of the transfer folder, under the log
                // folder: a disk there that cannot hold it fails the page
                // with its cause, as the destination's disk does; the
                // memory is not exhausted.
                p->iTransferErrno = iErrno;
                *a_pi32Result = 1;
                return false;
            }
            *a_pi32Result = 5;
            return false;
        }
        *a_pu64Capacity = u64Size;
        // The source writes the whole image into fresh pages: have them made in
        // one request rather than one fault a page.
        madvise(pu8Block, (size_t)u64Size, MADV_POPULATE_WRITE);
    }
    else
    {
        // The block is mapped again over its full capacity, since the caller holds the view left
        // after the last page. The address may change, so the returned pointer is the one to use.
        pu8Block = (uint8_t *)OSMEMSHAREDREMAP(*a_ppvBlock, 0, (int64_t)*a_pu64Capacity, 0);
        if (!pu8Block)
        {
            OSLOG(1, "OsMemSharedRemap failed...");
            OSMEMFREE(*a_ppvBlock);
            *a_ppvBlock = nullptr;
            *a_pu64Bytes = 0;
            *a_pu64Capacity = 0;
            *a_pi32Result = 1;
            return false;
        }
    }
    *a_ppvBlock = pu8Block;
    // The whole capacity is passed, not the announced size, so an image somewhat larger than its
    // report said still fits.
    const int32_t i32Transfer = MemoryTransfer(a_ptwimageinfo, pu8Block, *a_pu64Capacity, a_pu64Bytes, a_pi32RowLength, p->i32XferMech == TWSX_MEMFILE);
    if (p->blAbandoned)
    {
        // The scanner may still write into the whole block: it stays mapped.
        OSLOG(1, "the block of %s stays: its transfer was given up", p->szTransferName);
        p->pvKeptBlock = pu8Block;
        *a_ppvBlock = nullptr;
        *a_pu64Bytes = 0;
        *a_pu64Capacity = 0;
        *a_pi32Result = 1;
        return false;
    }
    // Replaces the mapping used for writing with the view the caller gets. It is made before the
    // transfer's result is looked at, so the block is released through a current pointer in both
    // cases.
    void *pvView = OSMEMSHAREDREMAP(pu8Block, 0, 0, 0);
    if (!pvView)
    {
        OSLOG(1, "OsMemSharedRemap failed...");
        OSMEMFREE(pu8Block);
        *a_ppvBlock = nullptr;
        *a_pu64Bytes = 0;
        *a_pu64Capacity = 0;
        *a_pi32Result = 1;
        return false;
    }
    *a_ppvBlock = pvView;
    // A failed page leaves no block with the caller: the pointer and both sizes are zeroed
    // together, and the next page allocates afresh.
    if (i32Transfer != 0)
    {
        OSMEMFREE(pvView);
        *a_ppvBlock = nullptr;
        *a_pu64Bytes = 0;
        *a_pu64Capacity = 0;
        *a_pi32Result = i32Transfer;
        return false;
    }
    return true;
}

// Fetches the image strip by strip into the block, each right behind the last, until the source
// answers TWRC_XFERDONE. It returns 0 or a scanner result, with the bytes received in a_pu64Bytes.
// The strip length is put back on each way out but a give-up, because the next page starts from
// it.
int32_t CTwainInterface::MemoryTransfer(TW_IMAGEINFO *a_ptwimageinfo, uint8_t *a_pu8Block, uint64_t a_u64Capacity, uint64_t *a_pu64Bytes,
                                        int32_t *a_pi32RowLength, bool a_blMemFile)
{
    TwainSession *p = m_ptwainsession;
    TW_IMAGEMEMXFER &x = p->twimagememxfer;
    *a_pu64Bytes = 0;
    x.Compression = 0;
    x.BytesPerRow = 0;
    x.Columns = 0;
    // A row count of 1 only lets the loop be entered. It is set to 0 before each request, so a
    // source that reports no rows ends the loop.
    x.Rows = 1;
    x.XOffset = 0;
    x.YOffset = 0;
    x.BytesWritten = 0;
    const TW_UINT16 u16Dat = a_blMemFile ? DAT_IMAGEMEMFILEXFER : DAT_IMAGEMEMXFER;
    const char *szWhat = a_blMemFile ? "DAT_IMAGEMEMFILEXFER" : "DAT_IMAGEMEMXFER";
    const uint32_t u32Length = x.Memory.Length;
    TW_UINT16 u16Rc = TWRC_SUCCESS;
    uint64_t u64Rows = 0;
    bool blFirst = true;
    while (x.Rows != 0 && u16Rc != TWRC_XFERDONE)
    {
        x.Rows = 0;
        // Never more room than is left of the block.
        const uint64_t u64Room = a_u64Capacity > *a_pu64Bytes ? a_u64Capacity - *a_pu64Bytes : 0;
        if (u64Room == 0)
        {
            OSLOG(1, "%s: the image is larger than its block... %llu", szWhat, (unsigned long long)a_u64Capacity);
            x.Memory.Length = u32Length;
            return TWAIN_RESULT_FAILURE;
        }
        x.Memory.TheMem = a_pu8Block + *a_pu64Bytes;
        // The last strip offers what is left of the block: with a capacity of 1114112 and strips
        // of 1048576 bytes, the second request offers 65536. The source is told this length and
        // must stay within it.
        x.Memory.Length = u64Room < u32Length ? (uint32_t)u64Room : u32Length;
        u16Rc = CallDsm(DG_IMAGE, u16Dat, MSG_GET, &x, nullptr);
        if (p->blAbandoned)
        {
            // The data source may still be writing the record and the block:
            // neither is touched again.
            return TWAIN_RESULT_FAILURE;
        }
        if (u16Rc != TWRC_SUCCESS && u16Rc != TWRC_XFERDONE)
        {
            OSLOG(1, "%s failed... %d", szWhat, u16Rc);
            x.Memory.Length = u32Length;
            // The source's status is asked at once, while it still describes this strip.
            return ShowScannerError(u16Rc);
        }
        if (blFirst && p->i32State < 7)
        {
            // The transfer has begun once the first strip is in. From state 7 on, RollOut knows
            // that it must send MSG_ENDXFER before it can go down.
            SetState(7);
        }
        blFirst = false;
        // The source's count is believed only when it fits the block it wrote to.
        if (x.BytesWritten > x.Memory.Length)
        {
            OSLOG(1, "%s wrote more than its block... %u of %u", szWhat, (unsigned)x.BytesWritten, (unsigned)x.Memory.Length);
            x.Memory.Length = u32Length;
            return TWAIN_RESULT_FAILURE;
        }
        // A success without bytes makes no progress. A source that kept answering so would hold
        // the loop for good, since the room left does not shrink.
        if (u16Rc == TWRC_SUCCESS && x.BytesWritten == 0)
        {
            OSLOG(1, "%s sent an empty block before the end", szWhat);
            x.Memory.Length = u32Length;
            return TWAIN_RESULT_FAILURE;
        }
        *a_pi32RowLength = (int32_t)x.BytesPerRow;
        *a_pu64Bytes += x.BytesWritten;
        // Rows count only when bytes came with them. The total is for the log and does not decide
        // whether the image is complete.
        if (x.BytesWritten != 0)
        {
            u64Rows += x.Rows;
        }
        OSLOG(4, "Image info (imx)... c:%d, bpr: %d, col:%d, row:%d, x:%d, y:%d, bytes:%d", x.Compression, (int)x.BytesPerRow, (int)x.Columns, (int)x.Rows,
              (int)x.XOffset, (int)x.YOffset, (int)x.BytesWritten);
    }
    x.Memory.Length = u32Length;
    // An uncompressed image that ended early is not passed on as whole.
    if (a_ptwimageinfo->Compression == TWCP_NONE && *a_pi32RowLength > 0 && a_ptwimageinfo->ImageLength > 0 &&
        *a_pu64Bytes < (uint64_t)*a_pi32RowLength * (uint64_t)a_ptwimageinfo->ImageLength)
    {
        // The bytes expected are row length times height: 320 bytes a row and 3300 rows make
        // 1056000, and less than that fails. Compressed images, and images whose height or row
        // length is not known, cannot be tested this way.
        OSLOG(1, "Image incomplete... %llu of %llu bytes", (unsigned long long)*a_pu64Bytes,
              (unsigned long long)*a_pi32RowLength * (unsigned long long)a_ptwimageinfo->ImageLength);
        return TWAIN_RESULT_FAILURE;
    }
    OSLOG(4, "Image info (%s)... %d x %d, Rows:%d, spp:%d, bpp:%d, bpr:%d, bytes:%d", a_blMemFile ? "memory file" : "memory", (int)a_ptwimageinfo->ImageWidth,
          (int)a_ptwimageinfo->ImageLength, (int)u64Rows, (int)a_ptwimageinfo->SamplesPerPixel, (int)a_ptwimageinfo->BitsPerPixel, (int)*a_pi32RowLength,
          (int)*a_pu64Bytes);
    return 0;
}

// Builds an image header from a page's XML report instead of from the source. The header is zeroed
// first and filled as the fields are read, so after a false return it may be partly filled and
// must not be used.
bool CTwainInterface::ReadImageHeader(const char *a_szReport, ImageHeader *a_pimageheader)
{
    if (!a_szReport || !a_pimageheader || !m_ptwainsession)
    {
        return false;
    }
    char *sz = m_ptwainsession->szScratch;
    // The scratch buffer is emptied before each tag, so a tag the report lacks reads as empty
    // text, and a number from it as 0, rather than as the previous tag's value.
    const uint64_t u64 = sizeof(m_ptwainsession->szScratch);
    memset(a_pimageheader, 0, sizeof(*a_pimageheader));
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<imagesize>", "</imagesize>", sz, u64, true, false);
    const uint32_t u32Size = (uint32_t)strtoul(sz, nullptr, 10);
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<imageresolutionx>", "</imageresolutionx>", sz, u64, true, false);
    // The resolution must contain an underscore. strtoul stops there, so a text beginning with
    // 300_ gives 300.
    if (!strchr(sz, '_'))
    {
        OSLOG(1, "Invalid resolution: %s", sz);
        return false;
    }
    const uint32_t u32Dpi = (uint32_t)strtoul(sz, nullptr, 10);
    // A row length of -1 says that no source reported one, unlike the 0 that memset left. GetImage
    // starts from the same value.
    a_pimageheader->i32ReportedRowLength = -1;
    a_pimageheader->u32ImageSize = u32Size;
    a_pimageheader->u32Resolution = u32Dpi;
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<imagewidth>", "</imagewidth>", sz, u64, true, false);
    // The report gives sizes in 1/1200 inch: a width of 10200 at 300 dpi is 2550 pixels. The
    // product is formed in 64 bits, since 32 could overflow for a large page.
    a_pimageheader->u32Width = (uint32_t)((uint64_t)strtoul(sz, nullptr, 10) * u32Dpi / 1200);
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<imageheight>", "</imageheight>", sz, u64, true, false);
    a_pimageheader->u32Height = (uint32_t)((uint64_t)strtoul(sz, nullptr, 10) * u32Dpi / 1200);
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<imageformat>", "</imageformat>", sz, u64, true, false);
    if (strcmp(sz, "bw") == 0)
    {
        a_pimageheader->u16BitsPerPixel = 1;
    }
    else if (strcmp(sz, "gray_8") == 0)
    {
        a_pimageheader->u16BitsPerPixel = 8;
    }
    else if (strcmp(sz, "rgb_24") == 0)
    {
        a_pimageheader->u16BitsPerPixel = 24;
    }
    else
    {
        OSLOG(1, "Invalid image format: %s", sz);
        return false;
    }
    sz[0] = 0;
    COsXml::GetTagValue(a_szReport, "<compressionmode>", "</compressionmode>", sz, u64, true, false);
    if (strcmp(sz, "none") == 0)
    {
        a_pimageheader->u32Compression = 1;
        // The row length follows from the size only where the data is plain rows, and it is worked
        // out for one-bit images: 1056000 bytes over 3300 rows give 320. The test of the height
        // also keeps the division from zero.
        if (a_pimageheader->u16BitsPerPixel == 1 && a_pimageheader->u32Height)
        {
            a_pimageheader->u32ComputedRowLength = u32Size / a_pimageheader->u32Height;
        }
    }
    else if (strcmp(sz, "group4") == 0)
    {
        a_pimageheader->u32Compression = 3;
    }
    else if (strcmp(sz, "jpeg") == 0)
    {
        a_pimageheader->u32Compression = 2;
    }
    else
    {
        OSLOG(1, "Invalid compression: %s", sz);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Driver profiles.

bool CTwainInterface::LoadProfiles()
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    // Releases the list of an earlier load first, so that a failure below leaves no profiles
    // instead of stale ones.
    UnloadProfiles();
    OSLOG(4, "profiles: load");
    TW_HANDLE h = nullptr;
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PROFILES, MSG_GET, &h, nullptr);
    if (u16Rc != TWRC_SUCCESS || !h)
    {
        TW_STATUS twstatus{};
        const int iCc = CallDsm(DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus, nullptr) == TWRC_SUCCESS ? twstatus.ConditionCode : -1;
        OSLOG(1, "Unable to get profiles: %d %d", u16Rc, iCc);
        return false;
    }
    // The handle stays locked while the list is in use, because the getters read the records in
    // place. UnloadProfiles unlocks and releases it.
    p->pu8Profiles = (uint8_t *)OsMemLock(h);
    if (!p->pu8Profiles)
    {
        OSLOG(1, "Unable to get pointer to profiles");
        OSMEMRELEASE(h);
        return false;
    }
    p->hProfiles = h;
    int32_t i32 = 0;
    // The records lie one after another and the first with an empty display name or an empty
    // English name ends the list. It is not counted, and the source must supply it, since the
    // handle's size is not looked at.
    while (p->pu8Profiles[(size_t)i32 * TW_PROFILE_SIZE + TW_PROFILE_DISPLAYNAME] && p->pu8Profiles[(size_t)i32 * TW_PROFILE_SIZE + TW_PROFILE_ENGLISHNAME])
    {
        i32++;
    }
    p->i32Profiles = i32;
    OSLOG(4, "profiles: have %d", (int)i32);
    return true;
}

// Gives the source's list back and may be called with nothing loaded. Pointer and count are
// cleared together, as the getters test the pointer first.
void CTwainInterface::UnloadProfiles()
{
    TwainSession *p = m_ptwainsession;
    if (!p)
    {
        return;
    }
    OSLOG(4, "profiles: unload");
    if (p->hProfiles)
    {
        OsMemUnlock(p->hProfiles);
        OSMEMRELEASE(p->hProfiles);
        p->hProfiles = nullptr;
    }
    p->pu8Profiles = nullptr;
    p->i32Profiles = 0;
}

namespace
{
// Reads a record's state: 1 is selected, 2 is selected and changed, other values are not selected.
// It copies the bytes because a record in a byte array need not be aligned for a 16-bit read.
uint16_t ProfileState(const uint8_t *a_pu8Record)
{
    uint16_t u16;
    memcpy(&u16, a_pu8Record + TW_PROFILE_STATE, sizeof(u16));
    return u16;
}
} // namespace

// Copies the display name, the one meant for the operator. Running past the end returns false, so
// a caller can count up from 0 until the names stop.
bool CTwainInterface::GetProfileName(int32_t a_i32Index, char *a_szName, uint64_t a_u64Size)
{
    TwainSession *p = m_ptwainsession;
    if (!p->pu8Profiles || a_i32Index < 0)
    {
        OSLOG(1, "profiles: not loaded or index out of range");
        return false;
    }
    if (a_i32Index >= p->i32Profiles)
    {
        OSLOG(1, "profiles: hit end of list: %d", (int)a_i32Index);
        return false;
    }
    // The field's length is the distance between two offsets of the record, and the name need not
    // be terminated within it.
    CopyField(p->szProfileName, sizeof(p->szProfileName), (const char *)p->pu8Profiles + (size_t)a_i32Index * TW_PROFILE_SIZE + TW_PROFILE_DISPLAYNAME,
              TW_PROFILE_STATE - TW_PROFILE_DISPLAYNAME);
    SStrCpy(a_szName, a_u64Size, p->szProfileName);
    OSLOG(4, "profiles: %s", p->szProfileName);
    return true;
}

// The English name is what SelectProfile sends to the source. The pointer returned is the
// session's shared buffer, so a caller that needs the name later copies it.
const char *CTwainInterface::GetProfileEnglishName(int32_t a_i32Index)
{
    TwainSession *p = m_ptwainsession;
    if (!p->pu8Profiles || a_i32Index < 0 || a_i32Index >= p->i32Profiles)
    {
        OSLOG(1, "profiles: not loaded or index out of range");
        return "";
    }
    CopyField(p->szProfileName, sizeof(p->szProfileName), (const char *)p->pu8Profiles + (size_t)a_i32Index * TW_PROFILE_SIZE + TW_PROFILE_ENGLISHNAME, 256);
    OSLOG(4, "profiles: get English %d %s", (int)a_i32Index, p->szProfileName);
    return p->szProfileName;
}

// The first profile in state 1 or 2, or -1 when none is selected or no list is loaded.
int32_t CTwainInterface::GetSelectedProfile()
{
    TwainSession *p = m_ptwainsession;
    for (int32_t i32 = 0; p->pu8Profiles && i32 < p->i32Profiles; i32++)
    {
        const uint16_t u16 = ProfileState(p->pu8Profiles + (size_t)i32 * TW_PROFILE_SIZE);
        if (u16 == 1 || u16 == 2)
        {
            OSLOG(4, "profiles: %d is selected", (int)i32);
            return i32;
        }
    }
    OSLOG(4, "profiles: none selected");
    return -1;
}

bool CTwainInterface::IsProfileSelected(int32_t a_i32Index)
{
    TwainSession *p = m_ptwainsession;
    if (!p->pu8Profiles || a_i32Index < 0 || a_i32Index >= p->i32Profiles)
    {
        OSLOG(1, "profiles: not loaded or index out of range");
        return false;
    }
    const uint16_t u16 = ProfileState(p->pu8Profiles + (size_t)a_i32Index * TW_PROFILE_SIZE);
    OSLOG(4, (u16 == 1 || u16 == 2) ? "profiles: %d is selected" : "profiles: %d is not selected", (int)a_i32Index);
    return u16 == 1 || u16 == 2;
}

// State 2 alone: the selected profile whose settings were changed since. IsProfileSelected is true
// for such a profile as well.
bool CTwainInterface::IsProfileChanged(int32_t a_i32Index)
{
    TwainSession *p = m_ptwainsession;
    if (!p->pu8Profiles || a_i32Index < 0 || a_i32Index >= p->i32Profiles)
    {
        OSLOG(1, "profiles: not loaded or index out of range");
        return false;
    }
    const uint16_t u16 = ProfileState(p->pu8Profiles + (size_t)a_i32Index * TW_PROFILE_SIZE);
    OSLOG(4, u16 == 2 ? "profiles: %d is changed" : "profiles: %d is not changed", (int)a_i32Index);
    return u16 == 2;
}

// Asks the source to switch profiles and, once it agrees, updates the states in the loaded list,
// so the list need not be fetched again.
bool CTwainInterface::SelectProfile(int32_t a_i32Index)
{
    TwainSession *p = m_ptwainsession;
    TwainLock lock(p);
    if (!lock.Held())
    {
        return false;
    }
    if (!p->pu8Profiles || a_i32Index < 0 || a_i32Index >= p->i32Profiles)
    {
        OSLOG(1, "profiles: end of list");
        return false;
    }
    OSLOG(4, "profiles: set %d", (int)a_i32Index);
    // A whole record with everything but the English name zero. CallDsm copies the full
    // TW_PROFILE_SIZE for this message, so the array must have that size.
    uint8_t au8Record[TW_PROFILE_SIZE] = {};
    CopyField((char *)au8Record + TW_PROFILE_ENGLISHNAME, 256, (const char *)p->pu8Profiles + (size_t)a_i32Index * TW_PROFILE_SIZE + TW_PROFILE_ENGLISHNAME, 256);
    const TW_UINT16 u16Rc = CallDsm(DG_CONTROL, DAT_PROFILES, MSG_SELECTPROFILE, au8Record, nullptr);
    if (u16Rc != TWRC_SUCCESS)
    {
        TW_STATUS twstatus{};
        const int iCc = CallDsm(DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus, nullptr) == TWRC_SUCCESS ? twstatus.ConditionCode : -1;
        OSLOG(1, "Unable to set profile: %d %d", u16Rc, iCc);
        return false;
    }
    // Exactly one profile is left selected. The others that were in state 1 or 2 go to 0, while
    // the chosen one becomes 1 unless it was selected already, when it keeps its state, changed or
    // not.
    for (int32_t i32 = 0; i32 < p->i32Profiles; i32++)
    {
        uint8_t *pu8 = p->pu8Profiles + (size_t)i32 * TW_PROFILE_SIZE;
        const uint16_t u16 = ProfileState(pu8);
        const bool blSelected = u16 == 1 || u16 == 2;
        uint16_t u16New = u16;
        if (i32 != a_i32Index && blSelected)
        {
            u16New = 0;
            OSLOG(4, "profiles: %d no longer selected", (int)i32);
        }
        else if (i32 == a_i32Index && !blSelected)
        {
            u16New = 1;
            OSLOG(4, "profiles: %d is now selected", (int)i32);
        }
        memcpy(pu8 + TW_PROFILE_STATE, &u16New, sizeof(u16New));
    }
    return true;
}

int32_t CTwainInterface::GetProfileCount()
{
    return m_ptwainsession ? m_ptwainsession->i32Profiles : 0;
}

// ---------------------------------------------------------------------------
// Readers.

int32_t CTwainInterface::GetState()
{
    // Reads the atomic state without the lock, so the answer is immediate even during a page's
    // transfer, but may be outdated when the caller uses it.
    return m_ptwainsession ? m_ptwainsession->i32State.load() : 0;
}

bool CTwainInterface::IsCallbackCapable()
{
    return m_ptwainsession && m_ptwainsession->blCallbackCapable;
}

const char *CTwainInterface::GetSerialNumber()
{
    return m_ptwainsession ? m_ptwainsession->szSerialNumber : "";
}

const OSWCHAR *CTwainInterface::GetSerialNumberW()
{
    static const OSWCHAR s_wszEmpty[1] = {0};
    return m_ptwainsession ? m_ptwainsession->wszSerialNumber : s_wszEmpty;
}

const char *CTwainInterface::GetProductName()
{
    return m_ptwainsession ? m_ptwainsession->szProductName : "";
}

// The name of the page fetched last, which is also the name of its shared block. GetImage empties
// it at its start, so it must be read before the next page is asked for.
const char *CTwainInterface::GetTransferName()
{
    return m_ptwainsession ? m_ptwainsession->szTransferName : "";
}

const char *CTwainInterface::GetIdentityInfo()
{
    return m_ptwainsession ? m_ptwainsession->twidentityApp.Version.Info : "";
}

// Sheets since the source was opened, not since the scan began.
int32_t CTwainInterface::GetSheetCounter()
{
    return m_ptwainsession ? m_ptwainsession->i32SheetCounter : 0;
}

// Gives up the request in progress, from whichever thread calls, and tells what it was: its kind,
// sheet and image. It takes no lock, since the thread that waits for the scanner holds it. True
// means the call was given up, or will be as soon as this returns to the waiting thread's own
// loop.
bool CTwainInterface::AbandonCall(int32_t *a_pi32Sheet, int32_t *a_pi32Side, TwainRequestKind *a_ptwainrequestkind)
{
    TwainSession *p = m_ptwainsession;
    if (a_pi32Sheet)
    {
        *a_pi32Sheet = 0;
    }
    if (a_pi32Side)
    {
        *a_pi32Side = 0;
    }
    if (a_ptwainrequestkind)
    {
        *a_ptwainrequestkind = TWAIN_REQUEST_NONE;
    }
    if (!p || !p->blInCall)
    {
        return false;
    }
    // Read first: if the answer comes and another request starts meanwhile, the number no longer
    // matches and that newer request is left alone.
    const uint64_t u64Call = p->u64CallNumber;
    const int32_t i32Failure = p->i32FailureAnswered;
    // A request that is none of a page's (the end of the last page's
    // transfer, the request for the next) leaves the page the scanner would
    // send next: its sheet, not yet announced.
    int32_t i32Sheet = p->i32PageSheet;
    int32_t i32Side = p->i32PageSide;
    if (i32Sheet <= 0)
    {
        NextPage(p, &i32Sheet, &i32Side);
        // The next page has not been announced, so only its sheet is named and the image is given
        // as 0.
        i32Side = 0;
    }
    if (a_ptwainrequestkind)
    {
        *a_ptwainrequestkind = (TwainRequestKind)p->i32CallKind.load();
    }
    if (a_pi32Sheet)
    {
        *a_pi32Sheet = i32Sheet;
    }
    if (a_pi32Side)
    {
        *a_pi32Side = i32Side;
    }
    OSLOG(1, "giving up the request to the data source in progress (sheet %d, image %d, request kind %d, failure before it %d)", (int)i32Sheet, (int)i32Side,
          (int)p->i32CallKind.load(), (int)i32Failure);
    // The waiting thread compares this with its own number at its next timeout and lets go.
    // Nothing is done to the DSM thread, which stays in the scanner's library.
    p->u64CallToAbandon = u64Call;
    if (p->u64CallThread == OsGetCurrentThreadId())
    {
        // Asked from the loop of the thread whose request it is: that wait
        // lets go once this returns to it.
        return true;
    }
    // The caller's wait looks every 100 ms; it has let go when the request's
    // flag drops (or the answer came first).
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when the call returns, when a new one has taken its place, or after 10 seconds at the
    // latest.
    while (p->blInCall && p->u64CallNumber == u64Call && std::chrono::steady_clock::now() < timepointEnd)
    {
        OsSleep(10, __FILE__, __LINE__);
    }
    // False when the source answered just in time: the request then ended normally and its page
    // may still be used.
    return p->blAbandoned;
}

bool CTwainInterface::GiveUpScan(int32_t *a_pi32Sheet, int32_t *a_pi32Side, TwainRequestKind *a_ptwainrequestkind)
{
    if (m_ptwainsession)
    {
        // First: a request the pipeline sends after this is refused, whether
        // or not one is in progress now, and whether or not the scanner
        // answers it at this very moment.
        OSLOG(1, "the scan is given up: the pipeline's further requests are refused");
        // The window's own thread may still send requests to end the scan; CallDsm refuses those
        // of other threads. StartScanning clears the flag for the next scan.
        m_ptwainsession->blScanGivenUp = true;
    }
    return AbandonCall(a_pi32Sheet, a_pi32Side, a_ptwainrequestkind);
}

// 0 when no failure is on record. During the requests that look into a failure it already holds a
// plain failure, and a more exact code once the status is known.
int32_t CTwainInterface::GetFailureAnswered()
{
    return m_ptwainsession ? m_ptwainsession->i32FailureAnswered.load() : 0;
}

bool CTwainInterface::HasScanEnded()
{
    return m_ptwainsession && m_ptwainsession->blScanEnded.load();
}

// Returns the system error that kept the last page's block from being made, with the folder it
// concerns, or 0 and an empty folder. It lets a caller report a full or failing disk instead of a
// scanner fault.
int CTwainInterface::GetTransferFault(char *a_szFolder, uint64_t a_u64Folder)
{
    TwainSession *p = m_ptwainsession;
    const int iErrno = p ? p->iTransferErrno.load() : 0;
    if (a_szFolder && a_u64Folder)
    {
        SStrCpy(a_szFolder, a_u64Folder, iErrno ? p->szTransferPrefix : "");
        const size_t sizet = strlen(a_szFolder);
        // Cuts the slash that StartScanning put at the end: /a/b/ becomes /a/b, while a lone slash
        // stays as it is.
        if (sizet > 1 && a_szFolder[sizet - 1] == '/')
        {
            a_szFolder[sizet - 1] = 0;
        }
    }
    return iErrno;
}

int32_t CTwainInterface::GetSidesPerSheet()
{
    return m_ptwainsession ? m_ptwainsession->i32SidesPerSheet.load() : 2;
}

// Waits for a DSM thread that is writing its lines after a call, then keeps later ones quiet. It
// must be called before the log goes away.
void CTwainInterface::PlatformStopping()
{
    std::lock_guard<std::mutex> lock(s_mutexAfterCall);
    s_blPlatformStopping = true;
}

bool CTwainInterface::IsThreadLeftInScanner()
{
    return s_blThreadLeftInScanner;
}

// Does nothing when no request was given up, so it can be called on the way out whatever happened.
// Otherwise it does not return.
void CTwainInterface::EndProcessIfThreadLeft(int a_iStatus)
{
    if (!s_blThreadLeftInScanner)
    {
        return;
    }
    // The process's usual end would unload the libraries and run their
    // destructors under a thread that still runs in one of them: it ends
    // here, with what it would have said already said and saved. A flush
    // that fails has nowhere left to be told (standard error is the channel
    // it failed on), and the status already says the batch did not end well.
    fflush(stdout);
    fflush(stderr);
    _exit(a_iStatus);
}

// True only on the thread whose request is out, that is, when asked from the message loop that
// runs inside CallDsm's wait. Code reached from there cannot send another request.
bool CTwainInterface::IsWaitingForAnswer()
{
    return m_ptwainsession && m_ptwainsession->blInCall && m_ptwainsession->u64CallThread == OsGetCurrentThreadId();
}

// Passes a close of the window to the shell when it comes in the middle of this thread's own wait.
// False means that there is no such wait, or that the shell does not take the close, and the
// caller closes in the usual way.
bool CTwainInterface::CloseWhileWaitingForAnswer()
{
    return IsWaitingForAnswer() && m_ptwainsession->ptwainshell->CloseWhileWaiting();
}

// Unlike IsBusy, this tells of a request that is out at this moment. An operation between two
// requests holds the lock and yet answers false here.
bool CTwainInterface::IsRequestInProgress()
{
    return m_ptwainsession && m_ptwainsession->blInCall;
}

// Tries the lock and lets go at once, so it does not wait for a long operation. It says how things
// stood at that moment: an operation may begin or end right after it.
bool CTwainInterface::IsBusy()
{
    if (!m_ptwainsession)
    {
        return false;
    }
    if (OsSyncSpinLockNoWait(&m_ptwainsession->u64Lock) != OS_STS_SUCCESS)
    {
        return true;
    }
    OsSyncSpinUnlock(&m_ptwainsession->u64Lock);
    return false;
}
