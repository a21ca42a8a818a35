// The batch settings dialog's choices: where the images come from (a scanner
// model through TWAIN, or a folder of unprocessed images), where and how they
// are saved, and whether the choices are shown before every batch. The choices
// are remembered per user, validated before every batch (exit codes 50 to 57)
// and handed to the batch record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CBatchSettings;
class CDialog;
class CTwainInterface;

#define BATCHDLG_ROWS 3
#define BATCHDLG_FOLDERROW 2
#define BATCHDLG_FOLDERINDEX 9000
#define BATCHDLG_FORMAT_PROPHOTO 1
#define BATCHDLG_FORMAT_ADOBERGB 2
#define BATCHDLG_FORMAT_UNPROCESSED 99

// Answers whether a scanner of the model whose device library is named is
// connected.
typedef bool (*BatchDlgPresenceFunction)(const char *a_szDeviceLibrary);

struct SourceRow
{
    std::u16string m_strName;
    char m_szModelDirectory[512] = {};
    bool m_bCheckDevice = true;
    int m_nSourceIndex = -1;
};

// One entry of a drop-down list: its text and its item value.
struct BatchDlgListEntry
{
    std::u16string strText;
    int nValue;
};

// What the dialog's controls hold: the edits' texts, the check boxes, the
// lists with their selections and the buttons' states. The dialog window shows
// them; validation and the hand-over to the batch record read them.
struct BatchDlgControls
{
    std::vector<BatchDlgListEntry> vecSources;
    int nSourceSel = -1;
    std::vector<BatchDlgListEntry> vecFormats;
    int nFormatSel = -1;
    // In alphabetical order, as the list keeps them; the value is the
    // driver's profile index.
    std::vector<BatchDlgListEntry> vecProfiles;
    int nProfileSel = -1;
    int nProfileNote = 0;
    std::u16string strSrcFolder;
    std::u16string strDestFolder;
    std::u16string strPrefix;
    std::u16string strStartingValue;
    bool bSrcProgress = false;
    bool bDestFmtComp = false;
    bool bShowOnScan = false;
    bool bRetryVisible = false;
    // The scanner was opened: the profile list and Setup... are usable.
    bool bOpened = false;
    bool bOkEnabled = false;
    int nStatusText = 0;
};

class CBatchDlg
{
public:
    CBatchDlg(bool a_bRightToLeft, void *a_pParent);
    ~CBatchDlg();
    CBatchDlg(const CBatchDlg &) = delete;
    CBatchDlg &operator=(const CBatchDlg &) = delete;

    // The main window goes while the dialog is open or opening: it ends as
    // if cancelled, before its loop runs when it has none yet.
    void CancelForClose();
    // Takes an unattended batch's settings; false when the folder source is not
    // offered or the batch asks for an output the configuration does not allow.
    bool ApplyCommandLine(const CBatchSettings *a_pbatchsettings);
    // Loads the TWAIN manager once and shows the dialog (or accepts it at once);
    // true when it ended with OK.
    bool PrepareBatch(CTwainInterface *a_pTwain, bool a_bStartBatch);
    void GetBatchSettings(CBatchSettings *a_pbatchsettings);
    bool Validate(bool a_bNameMessages, bool a_bSourceMessages, bool a_bStore);
    // The counter of the next batch continues where the last one ended.
    void SetStartingValue(int32_t a_lStartingValue) { m_lStartingValue = a_lStartingValue; }
    int32_t GetStartingValue() const { return m_lStartingValue; }
    bool IsStartBatch() const { return m_bStartBatch; }

    // The dialog's window and the tests work on the controls through these.
    BatchDlgControls &Controls() { return m_controls; }
    void OnInitDialog();
    bool OnBnClickedOk();
    void OnCbnSelchangeSource();
    void OnCbnSelchangeFormat();
    void OnEnChange();
    void OnBnClickedRetry();
    void OnCbnSelchangeProfile();
    void OnBnClickedCancel();
    void OnBnClickedSetup();
    // The driver's settings window closed, saved (true) or only asked to close.
    bool OnDriverUIClosed(bool a_bClosedWithOk);
    // The hidden, read-only profile files of the selected scanner's model;
    // true when at least one was written.
    bool CreateHiddenProfiles();
    bool WriteHiddenProfile(const char *a_szId, const char *a_szFamily, const char *a_szProfileId);
    // The dialog's window while it is shown; else null.
    CDialog *GetWindow() const { return m_pwindow; }
    bool CleanPrefix(int a_nLeast, int a_nMost);
    bool CleanStartingValue(int a_nLeast, int a_nMost);
    // The device presence check of scanner rows: the platform's check
    // (COsUsb::DeviceConfigOnline) unless another is set; null sets it back.
    static void SetPresenceFunction(BatchDlgPresenceFunction a_pfnPresence);

private:
    void LoadRegistry();
    void FillSources();
    void OnSourceChange();
    bool SelectSource(bool a_bForce);
    bool IsSimulationConfigured(const char *a_szModelDirectory);
    void UpdateSourceStatus(bool a_bOpened);
    void FillFormats();
    void OnFormatChange();
    void FillProfiles(bool a_bPreferDriver);
    void OnProfileChange();
    void OnBrowse(bool a_bSource);
    void StoreChoices();
    bool CleanText(std::u16string *a_pstr, int a_nLeast, int a_nMost, bool a_bDigits);
    // Ends the dialog's modal run with OK or Cancel when a window shows it.
    void EndDialog(bool a_bOk);
    bool RunModal();

    std::u16string m_strSource;
    std::u16string m_strSrcProfile;
    std::u16string m_strSrcFolder;
    bool m_bSrcProgress = true;
    int m_nDestFmt = BATCHDLG_FORMAT_PROPHOTO;
    bool m_bDestFmtComp = false;
    std::u16string m_strDestFolder;
    std::u16string m_strDestPrefix;
    int32_t m_lStartingValue = 1;
    int32_t m_lCounterDigits = 9;
    bool m_bShowOnScan = true;
    CTwainInterface *m_pTwain = nullptr;
    bool m_bDsmLoaded = false;
    bool m_bInitializing = false;
    bool m_bStartBatch = false;
    bool m_bRightToLeft = false;
    bool m_bAllowAdobeRgb = false;
    bool m_bAllowBatchSave = false;
    bool m_bAllowCompressed = false;
    bool m_bAllowFormats = false;
    SourceRow m_aSourceRows[BATCHDLG_ROWS];
    int m_nSourceRow = -1;
    std::u16string m_strProfileEnglish;
    int m_nOpenSource = -1;
    bool m_bPackageFound = false;
    int m_nFormat = -1;
    char m_szPath[512] = {};
    BatchDlgControls m_controls;
    bool m_bModalResult = false;
    bool m_bPressedAtOnce = false;
    CDialog *m_pwindow = nullptr;
    bool m_bDriverTimer = false;
    // The code a refusal of this showing recorded as the run's, 0 when none,
    // and the run's report before it: an OK accepted later in the same
    // showing takes both back.
    int32_t m_i32RefusedCode = 0;
    std::string m_strReportBefore;
    // The control rectangles of the first opening, in client pixels; the
    // window's own as its size.
    struct LayoutRecord
    {
        int m_nId;
        bool m_bSelf;
        int32_t m_rc[4];
    };
    bool m_bLayoutCaptured = false;
    LayoutRecord m_aLayout[23] = {};
    friend class CBatchDlgWindow;
};
