// The main window: owner of every long-lived object of the application. Its
// constructor starts the platform and creates the TWAIN session, the image
// queue, the batch record and the batch dialog; OnInitDialog brings the window,
// the session and the pipeline up; batches run from Start to the end of the
// pipeline's in-band last slot; the destructor takes everything down again and
// stops the platform.
#pragma once

#include <cstdint>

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

#define IDC_START 200
#define IDC_STOP 201
#define IDM_START 8000
#define IDM_STOP 8001
#define IDC_TOTAL 701
#define IDC_NAME 702
#define WM_VELLUM_ACTIVATE (WM_APP + 1)

// What draws a saved image into one thumbnail window: the display object of
// that window. The main window reads the image and its header; the display
// reduces and draws it, or shows the error text when it cannot.
class CImageDisplay
{
public:
    virtual ~CImageDisplay() = default;
    virtual bool Draw(const ImageHeader *a_pimageheader, const void *a_pvImage, uint64_t a_u64Size) = 0;
    virtual void ShowError() = 0;
    virtual void Erase() = 0;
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

    void OnStart();
    void OnStop();
    bool OnScan();
    void ShowImage(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName);
    void EndBatch();
    void ShowBatchError(uint32_t a_u32Result, bool a_bAtStart);
    void OnEndSession(bool a_bEnding);
    bool PerformUninstall();

    // The app stage's hand-over of a finished slot; the only entry into the
    // window from another thread.
    static bool ImageReadyCallback(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName, void *a_pvWindow);

    // The display objects of the thumbnail windows; without them nothing is
    // read for display.
    void SetImageDisplay(int32_t a_lWindow, CImageDisplay *a_pDisplay);

    // The named event a second interactive start sets to bring this window to
    // the front; none in unattended mode.
    void SetActivateEvent(const char *a_szName);
    LRESULT WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam) override;

    // Read access for the tests.
    int32_t GetImageCount() const { return m_lImageCount; }
    bool IsScanning() const { return m_bScanning != 0; }
    bool IsRestartRequired() const { return m_bRestartRequired != 0; }
    CImageQueue *GetQueue() { return m_pQueue; }
    CBatchDlg *GetBatchDlg() { return m_pBatchDlg; }

private:
    void PumpImageReady();
    void SetBusy(bool a_bBusy);
    void CreateControls();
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
    uint8_t m_bVerboseDsm = 0;
    int32_t m_lImageCount = 0;
    OsSpinLock m_lockImageReady = 0;
    int32_t m_lImageReadyCount = 0;
    ImageReadyEntry m_aImageReady[MAX_IRCB_SLOTS] = {};
    int32_t m_lImageReadyWrite = 0;
    int32_t m_lImageReadyRead = 0;
    char m_szImageReport[4096] = {};
    void *m_pImageBuffer = nullptr;
    uint64_t m_lImageBufferSize = 0;
    uint64_t m_lImageBufferCapacity = 0;

    int32_t m_lDisplayCount = 0;
    int32_t m_lDisplayNext = 0;
    int32_t m_lDisplayFilled = 0;
    CImageDisplay *m_apDisplay[MAX_DISPLAY_WINDOWS] = {};
    char m_szTotal[128] = {};

    // The application's own configuration, handed to the platform at start.
    const char *m_apszIdentityValues[40] = {};
    char m_szStartDocument[256] = {};

    char m_szActivateName[512] = {};
    COsSync *m_possyncActivate = nullptr;
    class COsThread *m_posthreadActivate = nullptr;
};
