// The main window: owner of every long-lived object of the application. Its
// constructor starts the platform and creates the TWAIN session, the image
// queue, the batch record and the batch dialog; OnInitDialog brings the window,
// the session and the pipeline up; batches run from Start to the end of the
// pipeline's in-band last slot; the destructor takes everything down again and
// stops the platform.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "display.h"
#include "imageprocessing.h"
#include "os_cossync.h"
#include "ui_dialog.h"

class CBatchDlg;
class CBatchSettings;
class CImageQueue;
class CQueueSlot;
class CTwainInterface;
class CTwainQueueScanner;
struct ImageHeader;

#define MAX_IRCB_SLOTS 10
#define MAX_DISPLAY_WINDOWS 8

#define TIMER_REPAINT 33
#define TIMER_IMAGEREADY 44
#define TIMER_KICKOFF 88
// Once a second while a close waits for the batch's last pages.
#define TIMER_CLOSING 55

#define MAX_MENU_BITMAPS 64

// Toolbar buttons and menu commands.
#define IDC_START 200
#define IDC_STOP 201
#define IDC_BATCH 202
#define IDC_SCANNERS 203
#define IDC_0WINDOW 204
#define IDC_2WINDOW 205
#define IDC_1WINDOW 206
#define IDC_4WINDOW 207
#define IDC_8WINDOW 208
#define IDC_ABOUT 209
#define IDM_START 8000
#define IDM_STOP 8001
#define IDM_BATCH 8002
#define IDM_SCANNERS 8003
#define IDM_0WINDOW 8004
#define IDM_1WINDOW 8005
#define IDM_2WINDOW 8006
#define IDM_4WINDOW 8007
#define IDM_8WINDOW 8008
#define IDM_ABOUT 8009
#define IDC_WINDOWAREA 700
#define IDC_TOTAL 701
#define IDC_NAME 702
#define WM_VELLUM_ACTIVATE (WM_APP + 1)

// One cached menu picture.
struct MENU_BITMAP
{
    int32_t lPng;
    UiImage image;
};

// One entry of the image-ready ring.
struct ImageReadyEntry
{
    CQueueSlot *pSlot;
    const OSWCHAR *wszName;
};

class CVellumDlg : public CDialog
{
public:
    explicit CVellumDlg(CDialog *a_pParent = nullptr);
    ~CVellumDlg() override;

    BOOL OnInitDialog() override;
    void OnDestroy() override;
    BOOL PreTranslateMessage(MSG *a_pmsg) override;
    void OnTimer(UINT_PTR a_uIdEvent) override;
    BOOL OnCommand(uint32_t a_u32Id) override;
    // Escape, the close box: during a batch the window closes once the pages
    // taken are saved (CloseAfterBatch); a second close adds nothing.
    void OnCancel() override;
    void OnSize(uint32_t a_u32Type, int a_iCx, int a_iCy) override;
    // Unattended, the window goes back to the state the command line forces;
    // otherwise the thumbnails are repainted.
    void OnSysCommand(uint32_t a_u32Command) override;
    // Hidden (-wh) or minimised (-wm, the default), as the command line asks.
    void ShowForced();

    void OnStart();
    void OnStop();
    bool OnScan();
    void ShowImage(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName);
    // Shows a saved file with its report in the next thumbnail as ShowImage
    // shows a slot's (the tests' and the screenshots' way in).
    void ShowSavedFile(const char *a_szFile, const char *a_szReport);
    void EndBatch();
    void ShowBatchError(uint32_t a_u32Result, bool a_bAtStart);
    void OnEndSession(bool a_bEnding) override;
    bool PerformUninstall();
    // The clean-up of an uninstall run, once: at Start, or at the session's
    // end when that comes first.
    void PerformUninstallOnce();
    // The window goes during a batch (closed, or the session ends): what Stop
    // does, then every page the batch had taken is saved before the window
    // goes, waiting up to the stages' limit for each and a_i32LimitMs in all
    // (-1: no overall limit); the log and the run's report (standard error)
    // say the last file saved and where to go on. Without the window's loop:
    // for a window ended from outside during its batch, and as the last step
    // of CloseAfterBatch (a_i32LimitMs 0: no further wait).
    void FinishBatchBeforeClosing(int32_t a_i32LimitMs);
    // Once the close gave the batch up and the pipeline stopped taking and
    // naming pages: the pages named before reach the window (counted as
    // saved), within the stages' limit.
    void TakePagesNamed();
    // The session ends before the unattended run's batch began: the batch did
    // not run, which the exit code (540) and the run's report say, with the
    // place to go on from (its first image).
    void EndBeforeBatchBegan();
    // A Start whose batch did not begin because the window was closed while
    // it waited for the scanner: what EndBeforeBatchBegan says, with code 540.
    void EndStartCutShort();
    // The same with the window's loop running: the window goes on painting and
    // answering, says in its status line what it waits for and for how long at
    // most, takes no new batch and no second close, and ends itself
    // (EndDialog) once the batch has ended or the wait is over. False when no
    // batch runs (nothing to wait for). A later call (the session's end
    // during a close) only shortens the wait to its own limit.
    // a_blSessionEnd: the session ends; the pipeline and the TWAIN session
    // are taken down before the window ends, as OnEndSession does.
    bool CloseAfterBatch(int32_t a_i32LimitMs, bool a_blSessionEnd = false);

    // A request the window's thread sent to the scanner has gone out (true)
    // or has returned (false): from the moment it goes, a close gives it up
    // and the image-ready pump and a close's wait keep out of it.
    void OnRequestOut(bool a_blOut);
    // ... is not answered at once (true) or has returned (false): meanwhile
    // the window paints and answers, and its commands but About (and Stop of
    // a running batch) are greyed and refused.
    void OnWaitingForScanner(bool a_blWaiting);
    // Whether the request out is to be given up: the window was closed while
    // it waited, the session's end came while it waited (a dialog above the
    // window holds the window's end) or it has waited the session's limit
    // since, or the window goes and the scanner has not answered its
    // release within the close's limit.
    bool GivesUpScannerRequest();
    bool IsWaitingForScanner() const { return m_bWaitingForScanner != 0; }
    bool IsRequestOut() const { return m_bRequestOut != 0; }
    // The window goes and releases the scanner: nothing is dispatched to it
    // any more.
    bool IsReleasingScanner() const { return m_bReleasingScanner != 0; }

    // The app stage's hand-over of a finished slot; the only entry into the
    // window from another thread.
    static bool ImageReadyCallback(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName, void *a_pvWindow);

    // Display modes, menus and toolbars.
    bool SetDisplayMode(int32_t a_lCount, int32_t a_lMenuCommand, int32_t a_lImage);
    // The mode of that many windows (none for a count that is no mode).
    void OnWindows(int32_t a_lCount, bool a_bLog);
    void On0Window();
    void On1Window();
    void On2Window();
    void On4Window();
    void On8Window();
    void OnBatch();
    void OnScanners();
    void About();
    void SetBusy(bool a_bBusy);
    void UpdateToolbar(bool a_bCreate);
    bool LoadPng(int32_t a_lPng, UiImage *a_puiimage);
    void SetMenuItemPng(UiMenu *a_pmenu, uint32_t a_u32Item, bool a_bByPosition, int32_t a_lImage);
    void LoadMenuStrings();
    void RepaintImages();
    bool RecreateDisplayWindow();
    // The rectangle of thumbnail i of n in the area between the toolbars and
    // the status line of a client a_i32Cx wide.
    static RECT DisplayRect(int32_t a_lCount, int32_t a_lIndex, int32_t a_i32Cx, int32_t a_i32Top, int32_t a_i32Bottom);

    // The named event a second interactive start sets to bring this window to
    // the front; none in unattended mode.
    void SetActivateEvent(const char *a_szName);
    LRESULT WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam) override;

    // Read access for the tests.
    int32_t GetImageCount() const { return m_lImageCount; }
    int32_t GetDisplayCount() const { return m_lDisplayCount; }
    int32_t GetDisplayNext() const { return m_lDisplayNext; }
    int32_t GetDisplayFilled() const { return m_lDisplayFilled; }
    bool GetDisplayError(int32_t a_lWindow) const { return a_lWindow >= 0 && a_lWindow < MAX_DISPLAY_WINDOWS && m_alDisplayError[a_lWindow]; }
    UiChildWindow *GetDisplayWindow(int32_t a_lWindow) { return a_lWindow >= 0 && a_lWindow < MAX_DISPLAY_WINDOWS ? m_apDisplayWnd[a_lWindow] : nullptr; }
    CDISPLAY *GetDisplay(int32_t a_lWindow) { return a_lWindow >= 0 && a_lWindow < MAX_DISPLAY_WINDOWS ? m_apDisplay[a_lWindow] : nullptr; }
    UiToolBar &GetToolBar() { return m_wndToolBar; }
    UiToolBar &GetAboutBar() { return m_wndAboutBar; }
    int32_t GetHeightNoImages() const { return m_lHeightNoImages; }
    int32_t GetHeightWithImages() const { return m_lHeightWithImages; }
    bool IsScanning() const { return m_bScanning != 0; }
    bool IsRestartRequired() const { return m_bRestartRequired != 0; }
    CImageQueue *GetQueue() { return m_pQueue; }
    CTwainInterface *GetTwain() { return m_pTwain; }
    CBatchDlg *GetBatchDlg() { return m_pBatchDlg; }
    // The sheet of a scanned batch the operator feeds next: the first sheet
    // with a page not saved, never beyond a_i32ScannerSheet, the sheet of
    // the page the scanner was sending or about to send (0 when none).
    int32_t SheetToFeedNext(int32_t a_i32ScannerSheet = 0);

private:
    // After Stop, during the batch: the status line says what the batch's
    // end waits for: the sheet in the scanner, or, once the scanner has no
    // more, the pages on their way (the last file saved), then the scanner's
    // release.
    void ShowStopping();
    void PumpImageReady();
    bool IsImageReadyWaiting();
    // The first close of a batch stops it; each sets the limit of the wait
    // for its end (-1: none of its own beyond each page's).
    void BeginClosing(int32_t a_i32LimitMs);
    // The scanner said it had no more pages, and every page it sent is
    // saved: what is left of the batch is the scanner's release.
    bool ScannerReleaseOnly();
    // The scanner reported a failure (a jam) and every page it sent is
    // saved: what is left is its answer to the requests after the failure
    // (its status, the scan's end); no page comes.
    bool ScannerAnswerAfterFailureOnly();
    // Milliseconds the close still waits for the next page.
    int64_t ClosingWaitLeft() const;
    // After each pump and each second of a close that waits with the loop
    // running: the status line, or the end of the window.
    void ContinueClosing();
    // A close (a_blSessionEnd: the session's end) that comes while the
    // scanner does not answer a request of the window's own: the request is
    // given up. True when that ends the window (no batch runs, or the batch
    // was starting); false leaves the close to the running batch's way.
    bool CloseWhileWaitingForScanner(bool a_blSessionEnd);
    // The commands taken while the scanner has not answered a request of the
    // window's: About, and Stop of a running batch (it goes to the
    // pipeline's thread).
    bool OfferedWhileWaitingForScanner(uint32_t a_u32Button) const;
    // True when an image-ready entry waits, within a_i32Ms.
    bool WaitImageReady(int32_t a_i32Ms);
    // Where the batch got to: the destination folder, the cause when one is
    // given, the last file saved and the sheet (scanner) or image (folder) to
    // go on from.
    // a_i32NextSheet: the sheet of the page the scanner never sent, when the
    // request for it was given up; 0 when none.
    // With images processed, also the starting value to go on with (kept in
    // m_lGoOnValue).
    std::string BatchProgressText(const std::string &a_strReason = "", int32_t a_i32NextSheet = 0);
    // The counter the first page not saved takes: that of the sheet to feed
    // next (a scanner, a_i32NextSheet), or of the image to go on from (a
    // folder, the one after the last saved); 0 when the batch names no pages
    // by a counter.
    int32_t GoOnStartValue(int32_t a_i32NextSheet);
    // The files already saved of the sheet to feed next, each on a line of
    // its own that says the sheet fed again saves it a second time and that
    // this earlier file is the one to remove; empty when none is. For a
    // batch kept unprocessed that kept pages, the pages kept of that sheet
    // and how the batch goes on: into a new folder, and how the two folders
    // are processed into one set.
    std::string SheetSavedText(int32_t a_i32Sheet);
    // The end of a batch, as a box shows it or in its place, to the log and
    // the run's report (standard error at the program's end).
    void ReportBatchEnd(const std::string &a_strText, uint32_t a_u32Level);
    void AdvanceDisplay();
    void DrawImage(const ImageHeader &a_imageheader, bool a_bDisplayable);
    void PaintDisplay(int32_t a_lWindow, UiPainter &a_painter, const RECT &a_rect);
    bool CreateDisplayWindow(int32_t a_lWindow, int32_t a_i32Cx, int32_t a_i32Top, int32_t a_i32Bottom);
    void FreeImageBuffers();
    void ShowName(const char *a_szName);
    void StartActivateWatch();
    void StopActivateWatch();
    static uint32_t ActivateThread(class COsThread *a_posthread);

    CTwainInterface *m_pTwain = nullptr;
    CTwainQueueScanner *m_pTwainScanner = nullptr;
    CImageQueue *m_pQueue = nullptr;
    CBatchSettings *m_pBatchSettings = nullptr;
    CBatchDlg *m_pBatchDlg = nullptr;
    uint8_t m_bRightToLeft = 0;
    OSWCHAR m_wszLanguageText[512] = {};
    uint8_t m_bRestartRequired = 0;

    uint8_t m_bScanning = 0;
    uint8_t m_bStopping = 0;
    // The window goes during a batch: no box, the report tells instead.
    uint8_t m_bClosing = 0;
    // Start has come: the unattended run's batch began, or failed to (an
    // uninstall run: its clean-up ran).
    uint8_t m_bBatchRequested = 0;
    // Stop had been pressed when the window began to go: the close stopped
    // nothing the operator had not.
    uint8_t m_bStoppedBeforeClose = 0;
    // A failure of the batch had come when the window began to go: the close
    // stopped nothing.
    uint8_t m_bFailedBeforeClose = 0;
    // ... and waits for the batch's end with its loop running.
    uint8_t m_bClosingWait = 0;
    // The close came with the session's end.
    uint8_t m_bClosingSession = 0;
    // A pump runs (a box it opened may run a loop of its own).
    bool m_blPumping = false;
    // A request of the window's thread is out, and since when; it waits for
    // the scanner (its commands greyed), and the commands' states it found
    // (restored when it returns).
    uint8_t m_bRequestOut = 0;
    std::chrono::steady_clock::time_point m_timepointRequestOut;
    uint8_t m_bWaitingForScanner = 0;
    bool m_ablButtonEnabled[16] = {};
    bool m_ablMenuEnabled[16] = {};
    // The window was closed while it waited: its request is given up.
    uint8_t m_bGiveUpRequest = 0;
    // A close gives the batch up: the pages named before the pipeline
    // stopped are taken in, the end it reports itself.
    uint8_t m_bGivingUp = 0;
    // Start is on its way (the batch dialog, the queue's start): no batch
    // runs yet whose pages a close would wait for.
    uint8_t m_bStarting = 0;
    // The window goes: the scanner is released, nothing more dispatched.
    uint8_t m_bReleasingScanner = 0;
    // The close waits for each page up to the stages' limit from the last
    // one, and up to its own end when it has one.
    std::chrono::steady_clock::time_point m_timepointClosingPage;
    std::chrono::steady_clock::time_point m_timepointClosingEnd;
    bool m_blClosingEnd = false;
    // The batch's last saved file (as the slot named it), its sheet and its
    // image on the sheet (1 the front; 0 when the scanner did not say).
    std::string m_strLastSaved;
    int32_t m_lLastSavedSheet = 0;
    int32_t m_lLastSavedSide = 0;
    // The sheet and counter of the last page whose file has its final name,
    // and the starting value to go on with that the batch's end named (0:
    // none).
    int32_t m_lLastNamedSheet = 0;
    int32_t m_lLastNamedCounter = 0;
    // The files named of that sheet (their names in the folder).
    std::vector<std::string> m_vecSheetNamed;
    int32_t m_lGoOnValue = 0;
    uint8_t m_bVerboseDsm = 0;
    int32_t m_lImageCount = 0;
    OsSpinLock m_lockImageReady = 0;
    int32_t m_lImageReadyCount = 0;
    ImageReadyEntry m_aImageReady[MAX_IRCB_SLOTS] = {};
    int32_t m_lImageReadyWrite = 0;
    int32_t m_lImageReadyRead = 0;
    // Wakes a wait for the ring without the message loop (the window closing).
    std::mutex m_mutexImageReady;
    std::condition_variable m_condImageReady;
    // The ring's wake-up message is on its way to the window: one is
    // enough, however many pages come before it is taken (a message posted
    // for each page as it comes would keep the window's loop from its
    // other sources, a signal's among them).
    std::atomic<bool> m_blImageReadyPosted{false};
    void PostImageReady();
    char m_szImageReport[4096] = {};
    void *m_pImageBuffer = nullptr;
    uint64_t m_lImageBufferSize = 0;
    uint64_t m_lImageBufferCapacity = 0;

    void *m_pDecodeBuffer = nullptr;
    uint64_t m_lDecodeBufferSize = 0;
    ImageFileInfo m_imagefileinfo = {};

    int32_t m_lDisplayCount = 0;
    int32_t m_lDisplayNext = 0;
    int32_t m_lDisplayFilled = 0;
    CDISPLAY *m_apDisplay[MAX_DISPLAY_WINDOWS] = {};
    UiChildWindow *m_apDisplayWnd[MAX_DISPLAY_WINDOWS] = {};
    int32_t m_alDisplayError[MAX_DISPLAY_WINDOWS] = {};
    int32_t m_lDisplayDrawing = -1; // the window being drawn now
    int32_t m_lLastCx = -1;
    int32_t m_lLastCy = -1;
    int32_t m_lHeightNoImages = -1;
    int32_t m_lHeightWithImages = -1;
    UiToolBar m_wndToolBar;
    UiToolBar m_wndAboutBar;
    UiImage m_imageToolBar;
    UiImage m_imageAboutBar;
    UiImage m_imageIcon;
    MENU_BITMAP *m_apMenuBitmaps[MAX_MENU_BITMAPS] = {};
    char m_szTotal[128] = {};
    std::string m_strName;

    // The application's own configuration, handed to the platform at start.
    const char *m_apszIdentityValues[40] = {};
    char m_szStartDocument[256] = {};

    char m_szActivateName[512] = {};
    COsSync *m_possyncActivate = nullptr;
    class COsThread *m_posthreadActivate = nullptr;
};

// The lines that tell the operator why the destination did not take a batch's
// pages: the folder and the cause, and during a batch the last file saved and
// the sheet to feed next (a scanner) or the image of the source folder to go
// on from (a folder; a_i32NextImage, 0 when not known), and the starting
// value to go on with (a_i32StartValue, 0 when none).
// a_strSheetSaved: lines that follow the sheet to feed next (the files
// already saved of it). a_u32NoneSaved: the text's id for no file saved.
std::string DestinationFaultText(const struct QueueDestinationFault &a_queuedestinationfault, bool a_blDuring, bool a_blScanner, int32_t a_i32NextImage = 0,
                                 int32_t a_i32StartValue = 0, const std::string &a_strSheetSaved = "", uint32_t a_u32NoneSaved = 1825);
// A cause told with a file or folder (a text of the string table and its
// argument), and after it the system's error when one answered (a_iErrno).
std::string FileFaultText(uint32_t a_u32Id, const char *a_szFile, int a_iErrno);
// The cause of a batch whose image the transfer folder (under the log folder)
// could not hold: the folder and its disk's error.
std::string TransferFaultText(const char *a_szFolder, int a_iErrno);
