// The application's TWAIN session: loads the data source manager, opens one
// data source at a time, scans without the driver's dialog and fetches the
// images by memory transfer. Every call into the manager runs on the session's
// own DSM thread; the session keeps the TWAIN state (1 to 7) itself.
#pragma once

#include <cstdint>

#include "os_cossync.h"
#include "twaindefs.h"

class COsFile;
class COsThread;
class CXmlSettings;
class CTwainExtImageInfo;
struct TwainSession;

// A message of the user-interface thread as the session's filter sees it.
struct TwainMessage
{
    uint32_t u32Message;
    uint64_t u64WParam;
    int64_t i64LParam;
};

// What the session asks of the application shell. The base class answers as
// an unattended run does: no window, no dialog, every question answered with
// its default button, settings from the configuration store.
class CTwainShell
{
public:
    virtual ~CTwainShell() = default;
    // The wait dialog of opening a source (text: language string 1704).
    virtual void ShowWaitDialog(void *a_pvOwner, const char *a_szTitle, bool a_blRightToLeft, bool a_blShow);
    // Language message 1703: whether to try the scanner's simulation mode.
    virtual bool AskSimulation(void *a_pvParent, const char *a_szProductName);
    // Language messages 1755 and 1756 with their argument.
    virtual void ShowMessage(int32_t a_i32Id, const char *a_szArgument);
    // Memory exhaustion ends the process after message 1756.
    virtual void EndProcess(int32_t a_i32ExitCode);
    // Hands a data source event to the user-interface thread.
    virtual bool PostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, uint64_t a_u64WParam, int64_t a_i64LParam);
    // Dispatches the pending messages of a window while a request waits.
    virtual void PumpMessages(void *a_pvWindow);
    // A request the window's thread sent has gone to the data source (true)
    // or is answered or given up (false). From the moment it goes, and while
    // it is out, GiveUpRequest is asked whether to give it up.
    virtual void RequestOut(bool a_blOut);
    // A request the window's thread sent is not answered at once (true):
    // its loop runs (PumpMessages) until the answer comes or the request is
    // given up (false). Meanwhile the window takes no command that would
    // send another request or start a batch.
    virtual void WaitingForScanner(bool a_blWaiting);
    // Asked while a request of the window's thread is out: true gives it up
    // (the window is closed, the program ends).
    virtual bool GiveUpRequest();
    // The operator closed the dialog that sent the request the window's
    // thread waits for (the batch dialog, the wait dialog): true when the
    // window takes it as its own close, which gives the request up.
    virtual bool CloseWhileWaiting();
    // Enables or disables a window while the feeder is stopped.
    virtual void EnableWindow(void *a_pvWindow, bool a_blEnable);
    // A configuration value by section and key name; empty when unset.
    virtual const char *GetSetting(const char *a_szSection, const char *a_szKey);
    // The folder of the manager library.
    virtual void GetDsmFolder(char *a_szPath, uint64_t a_u64Size);
};

// Scanner result codes.
#define TWAIN_RESULT_SUCCESS 0
#define TWAIN_RESULT_FAILURE 1
#define TWAIN_RESULT_BUSY 2
#define TWAIN_RESULT_ENDOFSCAN 4
#define TWAIN_RESULT_NOPAPER 8
#define TWAIN_RESULT_DOUBLEFEED 9
#define TWAIN_RESULT_PAPERJAM 10

// The kind of a request to the data source, as the operator is told of one
// given up (AbandonCall).
enum TwainRequestKind : int32_t
{
    TWAIN_REQUEST_NONE = 0,       // no request was in progress
    TWAIN_REQUEST_PAGE = 1,       // a page's transfer (the page sent or about to be)
    TWAIN_REQUEST_ENDXFER = 2,    // the end of a page's transfer: the page had come whole
    TWAIN_REQUEST_STOPFEEDER = 3, // the request to stop feeding
    TWAIN_REQUEST_ENDSCAN = 4,    // the scan's end: pending transfers reset, the source disabled
    TWAIN_REQUEST_OTHER = 5       // a request of no scan (opening, settings, profiles, events)
};

// Session results outside TWAIN.
#define TWRC_DSMNOTLOADED 0x8AAA
#define TWRC_DSMEXCEPTION 0x8AAB

#define TWAIN_DSMTYPE_NONE 0
#define TWAIN_DSMTYPE_TWAINDSM 2
#define TWAIN_THREADMESSAGE 0x8000

struct ImageHeader
{
    uint16_t u16First;
    uint32_t u32Dither;
    uint32_t u32ComputedRowLength;
    int32_t i32ReportedRowLength;
    uint32_t u32ImageSize;
    // Whole, as the report gives it: a cut resolution would choose another
    // reduction. It takes the two bytes of padding a 16-bit field left, so
    // the record keeps its size and the places of the fields after it.
    uint32_t u32Resolution;
    uint32_t u32Width;
    uint32_t u32Height;
    uint16_t u16BitsPerPixel;
    uint32_t u32Compression;
    uint8_t u8Trailing;
};

typedef bool (*TwainImageReadyCallback)(void *a_pvArg);
typedef void (*TwainCloseCallback)(bool a_blSaved, void *a_pvArg);

class CTwainInterface
{
public:
    CTwainInterface(uint16_t a_u16VersionMajor, uint16_t a_u16VersionMinor, const char *a_szInfo, const char *a_szProductName, bool a_blRightToLeft,
                    CTwainShell *a_ptwainshell = nullptr);
    ~CTwainInterface();
    CTwainInterface(const CTwainInterface &) = delete;
    CTwainInterface &operator=(const CTwainInterface &) = delete;

    // The session and the manager.
    bool Init(void *a_pvMainWindow, uint32_t a_u32ThreadMessage);
    bool IsDsmInstalled(int32_t a_i32Type);
    bool Load(int32_t a_i32Type);
    bool DsmOpen(bool a_blSimulation);
    bool DsmClose(bool a_blForgetSources);
    TW_UINT16 CallDsm(TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg, TW_MEMREF a_pvData, void *a_pvPumpWindow);
    bool RollOut(int32_t a_i32Target, bool a_blKeepWindowEnabled, bool a_blKeepCancel);
    void Free();
    void Close();
    void Shutdown();
    bool PreTranslateMessage(const TwainMessage *a_ptwainmessage, int32_t *a_pi32Result);
    static TW_UINT16 DsmCallback(TW_IDENTITY *a_ptwidentityOrigin, TW_IDENTITY *a_ptwidentityDest, TW_UINT32 a_u32Group, TW_UINT16 a_u16Dat,
                                 TW_UINT16 a_u16Msg, TW_MEMREF a_pvRefCon);
    void SetTrace(bool a_blTrace);

    // Sources, opening and scanning.
    const char *GetSourceName(int32_t a_i32Index);
    int32_t GetSourceCount();
    bool IsSourceAccepted(const char *a_szProductName);
    bool Open(int32_t a_i32Index, void *a_pvDialog, const char *a_szTitle, bool a_blNoSimulation, bool *a_pblSimulationInUse);
    TW_UINT16 OpenDataSource();
    void SetParentWindow(void *a_pvDialog);
    bool ShowDriverUI(bool a_blModal, TwainCloseCallback a_pfnClose, void *a_pvArg);
    CXmlSettings *GetScanSettings(const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber);
    // The largest page the open source scans (ICAP_PHYSICALWIDTH and
    // ICAP_PHYSICALHEIGHT) in 1/1200 inch and the resolution it scans at
    // (ICAP_XRESOLUTION; 0 when it does not say); false when it does not say
    // its page.
    bool GetPageSize(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi);
    bool StartScanning(bool a_blShowWindow, int32_t a_i32PageCount, TwainImageReadyCallback a_pfnImageReady, void *a_pvArg);
    // Why the last StartScanning failed: a scanner result code (8 no paper ...).
    int32_t GetStartResult();
    bool StopFeeder(bool a_blReset, bool a_blRollOut);
    // Takes the session's lock; GetImage runs the same step under its own.
    int32_t EndXfer();
    bool TerminateScan();
    bool IsScanningWindowHidden();
    uint16_t GetStatus(char *a_szText, uint64_t a_u64Size);
    int32_t ShowScannerError(TW_UINT16 a_u16Rc);

    // Images.
    int32_t GetImage(void **a_ppvBlock, uint64_t *a_pu64Bytes, uint64_t *a_pu64Capacity, ImageHeader *a_pimageheader, char *a_szReport,
                     uint64_t a_u64ReportSize);
    bool ReadImageHeader(const char *a_szReport, ImageHeader *a_pimageheader);

    // Driver profiles.
    bool LoadProfiles();
    void UnloadProfiles();
    bool GetProfileName(int32_t a_i32Index, char *a_szName, uint64_t a_u64Size);
    const char *GetProfileEnglishName(int32_t a_i32Index);
    int32_t GetSelectedProfile();
    bool IsProfileSelected(int32_t a_i32Index);
    bool IsProfileChanged(int32_t a_i32Index);
    bool SelectProfile(int32_t a_i32Index);
    int32_t GetProfileCount();

    // What the batch dialog, the input stage and the main window read.
    int32_t GetState();
    bool IsCallbackCapable();
    const char *GetSerialNumber();
    const OSWCHAR *GetSerialNumberW();
    const char *GetProductName();
    const char *GetTransferName();
    const char *GetIdentityInfo();
    int32_t GetSheetCounter();
    // Whether a request holds the session's lock at this moment.
    bool IsBusy();
    // Whether a request of any thread is with the data source at this
    // moment: sent, and neither answered nor given up.
    bool IsRequestInProgress();
    // Whether the calling thread waits for the answer to a request of its
    // own (the window's thread, whose loop runs meanwhile).
    bool IsWaitingForAnswer();
    // The dialog whose request the calling thread waits for was closed:
    // the shell's window closes as its own close does, giving the request
    // up (true), or the close is refused (false: no request of this thread
    // is out, or no window takes it).
    bool CloseWhileWaitingForAnswer();
    // Gives up the request the DSM thread is carrying out (a data source that
    // stopped answering, the program ending): its caller gets a failure,
    // the thread is left in the data source, no further request is sent and
    // the manager is never unloaded. False when no request was in progress.
    // Called from the loop of the thread whose request it is (the window's,
    // which waits with its loop running), it returns at once: the request
    // is given up when the loop returns to its wait.
    // The page the scanner was sending or about to send: its sheet in the
    // scan, and its image on the sheet (1 the front) when the scanner had
    // announced it (0 when the request was not one of a page's: the sheet
    // is then the one the scanner would take next). A page the scanner had
    // failed (GetFailureAnswered) stays named: its sheet is fed again.
    // a_ptwainrequestkind: what the request was.
    bool AbandonCall(int32_t *a_pi32Sheet, int32_t *a_pi32Side, TwainRequestKind *a_ptwainrequestkind = nullptr);
    // The window gives the scan up (a close's wait is over): from here on
    // every request of another thread than the window's (the pipeline's)
    // is refused until the next scan starts, so that no page is taken after
    // the batch's report, and the request in progress is given up as
    // AbandonCall gives it up (false when none was, or its answer came
    // first: that answer is the last the pipeline takes). The window's own
    // requests (the release as it goes) still go.
    bool GiveUpScan(int32_t *a_pi32Sheet, int32_t *a_pi32Side, TwainRequestKind *a_ptwainrequestkind);
    // The failure the scanner answered in this scan (a jam, a double feed, no
    // paper, or another: the TWAIN_RESULT_ code it brings), known also while
    // the scanner does not answer the requests that follow it (its status,
    // the scan's end); 0 when none.
    int32_t GetFailureAnswered();
    // The scanner said in this scan that it had no more images before it
    // was asked to stop: its feeder ran out (its release may still be in
    // progress).
    bool HasScanEnded();
    // The images a sheet brings in this scan: 2 when the source scans both
    // sides (or does not say), 1 when it scans the front only.
    int32_t GetSidesPerSheet();
    // Why the transfer folder (under the log folder) could not hold a page
    // of the last scan: the error its disk answered, with the folder; 0
    // when it held every page.
    int GetTransferFault(char *a_szFolder, uint64_t a_u64Folder);
    // A thread was left in a data source: the process must end without
    // unloading its libraries (EndProcessIfThreadLeft ends it with a_iStatus).
    static bool IsThreadLeftInScanner();
    static void EndProcessIfThreadLeft(int a_iStatus);
    // The platform's services (its log among them) are about to stop: a DSM
    // thread left in a data source that comes back from it logs nothing from
    // here on, until a session's Init (the platform started again).
    static void PlatformStopping();

private:
    bool TransferImage(int32_t *a_pi32Result, void **a_ppvBlock, uint64_t *a_pu64Bytes, uint64_t *a_pu64Capacity, int32_t a_i32Side, char *a_szReport,
                       uint64_t a_u64ReportSize, TW_IMAGEINFO *a_ptwimageinfo, int32_t *a_pi32RowLength);
    int32_t MemoryTransfer(TW_IMAGEINFO *a_ptwimageinfo, uint8_t *a_pu8Block, uint64_t a_u64Capacity, uint64_t *a_pu64Bytes, int32_t *a_pi32RowLength,
                           bool a_blMemFile);
    int32_t EndXferLocked();
    // ShowScannerError's answer, without noting the failure for a request
    // given up after it.
    int32_t ScannerErrorResult(TW_UINT16 a_u16Rc);
    bool StopFeederLocked(bool a_blReset, bool a_blRollOut);
    bool SetCapability(TW_UINT16 a_u16Cap, uint32_t a_u32Value, const char *a_szWhat);
    // With a_pblNearest, a source that took the nearest value it supports
    // (TWRC_CHECKSTATUS) counts as success and sets *a_pblNearest.
    bool SetCurrentCapability(TW_UINT16 a_u16Cap, uint32_t a_u32Value, bool a_bl16Bit, const char *a_szWhat, bool *a_pblNearest = nullptr);
    // The 16-bit item of a one-value answer to MSG_GETCURRENT; false when the
    // source gives none.
    bool GetCurrentItem16(TW_UINT16 a_u16Cap, uint16_t *a_pu16Item);
    // A TW_FIX32 one-value answer to MSG_GETCURRENT, as a number.
    bool GetCurrentFix32(TW_UINT16 a_u16Cap, double *a_pdValue);
    void ListSources();
    void SetState(int32_t a_i32State);
    void ClearProductName();
    void RefreshProductName();
    const char *Setting(const char *a_szKey);

    TW_EXTIMAGEINFO *m_ptwextimageinfoCurrent = nullptr;
    uint32_t m_u32CapacityCurrent = 0;
    char m_aszSourceNames[260][64];
    TW_IDENTITY *m_ptwidentitySources;
    int32_t m_i32Sources;
    TwainSession *m_ptwainsession;
};
