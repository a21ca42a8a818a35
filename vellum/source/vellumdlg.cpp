#include "vellumdlg.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "appdata.h"
#include "batchdlg.h"
#include "batchsettings.h"
#include "commandline.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "langmsg.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "registry.h"
#include "twaininterface.h"
#include "twainqueuescanner.h"
#include "ui_app.h"

// What the TWAIN session asks of the shell, through the window layer: its
// thread messages to the user-interface thread, its questions and messages in
// the language texts.
class CVellumTwainShell : public CTwainShell
{
public:
    bool AskSimulation(void *, const char *a_szProductName) override
    {
        return ShowLanguageMessageArg(nullptr, 1703, a_szProductName ? a_szProductName : "", MB_YESNO | MB_ICONQUESTION) == IDYES;
    }
    void ShowMessage(int32_t a_i32Id, const char *a_szArgument) override
    {
        ShowLanguageMessage(nullptr, (uint32_t)a_i32Id, a_szArgument ? a_szArgument : "", MB_ICONERROR);
    }
    bool PostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, uint64_t a_u64WParam, int64_t a_i64LParam) override
    {
        return CWinApp::PostThreadMessage(a_u64ThreadId, a_u32Message, a_u64WParam, a_i64LParam);
    }
    void PumpMessages(void *) override { QCoreApplication::processEvents(); }
    void EnableWindow(void *a_pvWindow, bool a_blEnable) override
    {
        QWidget *pwidget = a_pvWindow ? ((CDialog *)a_pvWindow)->GetWidget() : nullptr;
        if (pwidget)
        {
            pwidget->setEnabled(a_blEnable);
        }
    }
};

namespace
{
CVellumTwainShell s_twainshell;

// Held while one entry of the image-ready ring is being shown.
OsSpinLock s_lockPump = 0;

// The application's configuration section and its keys, with their defaults.
const OsCfgTableEntry s_aoscfgtableentrySection[] = {{"dsIdentity", 1001}, {nullptr, 1000}};
const OsCfgTableEntry s_aoscfgtableentryTag[] = {
    {"TWON_PROTOCOLMAJOR", 1001}, {"TWON_PROTOCOLMINOR", 1002}, {"DebugPpm", 1003},        {"DebugVerboseDsm", 1004},
    {"DebugVerboseQue", 1005},    {"ForceMemFile", 1006},       {"ForceIllumination", 1007}, {"ForceMartenModelDir", 1008},
    {"ForceMartenSerialNum", 1009}, {"CheckSimulation", 1010},  {"AllowSimulation", 1011},  {"AllowBatchSource", 1012},
    {"AllowBatchSave", 1013},     {"AllowAdobeRGB", 1014},      {"AllowCompressed", 1015},  {"SaveMartenImages", 1016},
    {"SaveMartenImagesOutput", 1017}, {"SourceName", 1018},     {"SourceModelDir", 1019},   {nullptr, 1000}};
const char *const s_aszIdentityDefaults[19] = {"2", "5", "0", "0", "0", "0", "", "", "", "0", "0", "0", "0", "0", "0", "0", "0", "", ""};

std::string Utf8(const OSWCHAR *a_wsz)
{
    if (!a_wsz)
    {
        return std::string();
    }
    std::string str((size_t)SWcsLen(a_wsz, 65536) * 3 + 1, '\0');
    CopyUtf8FromUnicode(str.data(), (int32_t)str.size(), a_wsz, -1);
    str.resize(strlen(str.c_str()));
    return str;
}

template <class T> void LogNew(T *a_p, const char *a_szClass)
{
    if (g_poslog && g_poslog->GetLevel())
    {
        OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)a_p, (int)sizeof(T), a_szClass);
    }
}

template <class T> void DeleteLogged(T *&a_p)
{
    if (!a_p)
    {
        return;
    }
    if (g_poslog && g_poslog->GetLevel())
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)a_p);
    }
    delete a_p;
    a_p = nullptr;
}

// The batch result's message: (scanner source, folder source) at start and
// during a batch.
struct BatchMessage
{
    uint32_t u32Result;
    int32_t aiStart[2];
    int32_t aiDuring[2];
};
const BatchMessage s_abatchmessage[] = {
    {1, {1817, 1817}, {1817, 1817}},   {3, {1804, 1805}, {1802, 1803}}, {4, {1806, 1806}, {1807, 1807}},
    {5, {1808, 1808}, {1809, 1809}},   {6, {1810, 1810}, {1802, 1803}}, {7, {1811, 1811}, {1802, 1803}},
    {8, {1812, 1812}, {1802, 1803}},   {10, {1813, 1813}, {1802, 1803}}, {11, {1814, 1814}, {1814, 1814}},
    {12, {1815, 1815}, {1815, 1815}},  {13, {1816, 1816}, {1816, 1816}}, {14, {1818, 1818}, {1818, 1818}},
};

// A fault switch of the tests and the README: "queuealloc" makes the image
// queue's creation fail as a failed allocation would.
bool FaultIs(const char *a_szName)
{
    const char *sz = getenv("VELLUM_FAULT");
    return sz && strcmp(sz, a_szName) == 0;
}
} // namespace

CVellumDlg::CVellumDlg(CDialog *a_pParent) : CDialog(100, a_pParent)
{
    // The defaults of "dsIdentity": slot (section - 1000) * 20 + (tag - 1000).
    for (int i = 0; i < 19; i++)
    {
        m_apszIdentityValues[20 + 1 + i] = s_aszIdentityDefaults[i];
    }
    SStrPrintf(m_szStartDocument, sizeof(m_szStartDocument),
               "<arguments>\n\t<cfgsectionptr>%p</cfgsectionptr>\n\t<cfgtagptr>%p</cfgtagptr>\n\t<cfgdataptr>%p</cfgdataptr>\n</arguments>",
               (const void *)s_aoscfgtableentrySection, (const void *)s_aoscfgtableentryTag, (const void *)m_apszIdentityValues);
    if (OsCfgGetEnvBool("VPL_UNINSTALL_WIZARD", false) && !OsCfgGetEnvBool("VPL_UNINSTALL_APP_DEBUG", false))
    {
        OsCfgSetEnv("VPL_NOLOGGING", "1");
    }
    OsServicesStart(m_szStartDocument);

    LoadLanguageString(1000, m_wszLanguageText, 512);
    char szLanguage[256];
    CopyUtf8FromUnicode(szLanguage, (int32_t)sizeof(szLanguage), m_wszLanguageText, -1);
    if (g_poslocale)
    {
        SetLanguage(g_poslocale, szLanguage);
        m_bRightToLeft = GetLanguageRtl(g_poslocale, nullptr) ? 1 : 0;
    }

    m_pTwain = new (std::nothrow) CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", m_bRightToLeft != 0, &s_twainshell);
    LogNew(m_pTwain, "CTwainInterface");
    m_pTwainScanner = new (std::nothrow) CTwainQueueScanner(m_pTwain);
    m_pQueue = FaultIs("queuealloc") ? nullptr : new (std::nothrow) CImageQueue();
    LogNew(m_pQueue, "CImageQueue");
    m_pBatchSettings = new (std::nothrow) CBatchSettings();
    LogNew(m_pBatchSettings, "CBatchSettings");
    m_pBatchDlg = new (std::nothrow) CBatchDlg(m_bRightToLeft != 0, nullptr);
    LogNew(m_pBatchDlg, "CBatchDlg");
    m_bRestartRequired = 0;
}

CVellumDlg::~CVellumDlg()
{
    DeleteLogged(m_pQueue);
    DeleteLogged(m_pTwainScanner);
    DeleteLogged(m_pTwain);
    if (m_pBatchSettings)
    {
        m_pBatchSettings->ReleaseXmlSettings();
    }
    DeleteLogged(m_pBatchSettings);
    DeleteLogged(m_pBatchDlg);
    OsServicesStop();
}

void CVellumDlg::CreateControls()
{
    QWidget *pwidget = GetWidget();
    if (!pwidget)
    {
        return;
    }
    QVBoxLayout *playout = new QVBoxLayout(pwidget);
    QHBoxLayout *playoutButtons = new QHBoxLayout();
    QPushButton *pbuttonStart = new QPushButton(QString::fromUtf8("Start"), pwidget);
    QPushButton *pbuttonStop = new QPushButton(QString::fromUtf8("Stop"), pwidget);
    playoutButtons->addWidget(pbuttonStart);
    playoutButtons->addWidget(pbuttonStop);
    playout->addLayout(playoutButtons);
    QLabel *plabelTotal = new QLabel(pwidget);
    QLabel *plabelName = new QLabel(pwidget);
    playout->addWidget(plabelTotal);
    playout->addWidget(plabelName);
    AddControl(IDC_START, pbuttonStart);
    AddControl(IDC_STOP, pbuttonStop);
    AddControl(IDC_TOTAL, plabelTotal);
    AddControl(IDC_NAME, plabelName);
    QObject::connect(pbuttonStart, &QPushButton::clicked, [this]() { PostMessage(WM_COMMAND, IDC_START); });
    QObject::connect(pbuttonStop, &QPushButton::clicked, [this]() { PostMessage(WM_COMMAND, IDC_STOP); });
}

void CVellumDlg::SetBusy(bool a_bBusy)
{
    QWidget *pStart = GetDlgItem(IDC_START);
    QWidget *pStop = GetDlgItem(IDC_STOP);
    if (pStart)
    {
        pStart->setEnabled(!a_bBusy);
    }
    if (pStop)
    {
        pStop->setEnabled(a_bBusy && !m_bStopping);
    }
}

BOOL CVellumDlg::OnInitDialog()
{
    OSLOG(4, ">>> CVellumDlg::OnInitDialog()");
    CDialog::OnInitDialog();
    SetDialogFonts(this);
    SetRightToLeft(m_bRightToLeft != 0);
    if (m_pTwain)
    {
        m_pTwain->Init(this, TWAIN_THREADMESSAGE);
    }
    if (g_poscfg)
    {
        const char *szVerbose = g_poscfg->GetByName("dsIdentity", "DebugVerboseDsm");
        if (szVerbose && strtol(szVerbose, nullptr, 0) == 1)
        {
            m_bVerboseDsm = 1;
            if (m_pTwain)
            {
                m_pTwain->SetTrace(true);
            }
        }
    }
    CreateControls();
    OSWCHAR wszTotal[128];
    LoadLanguageString(1702, wszTotal, 128);
    SStrCpy(m_szTotal, sizeof(m_szTotal), Utf8(wszTotal).c_str());
    SetDlgItemText(IDC_TOTAL, m_szTotal);
    SetBusy(false);

    uint32_t u32DisplayWindows = 0;
    {
        CUserRegistry reg;
        if (reg.Open(false))
        {
            u32DisplayWindows = (uint32_t)reg.ReadInt("DisplayWindows", 0);
            reg.Close();
        }
    }
    if (u32DisplayWindows > MAX_DISPLAY_WINDOWS)
    {
        u32DisplayWindows = MAX_DISPLAY_WINDOWS;
    }
    if (g_bUnattended)
    {
        u32DisplayWindows = 0;
    }
    m_lDisplayNext = 0;
    m_lDisplayFilled = 0;
    m_lDisplayCount = (u32DisplayWindows == 1 || u32DisplayWindows == 2 || u32DisplayWindows == 4 || u32DisplayWindows == 8) ? (int32_t)u32DisplayWindows : 0;

    if (g_bUnattended && !g_bUninstall)
    {
        if (!m_pBatchDlg || !m_pBatchDlg->ApplyCommandLine(GetCommandLineSettings()))
        {
            SetExitCode(5, false);
            EndDialog(IDCANCEL);
            return TRUE;
        }
    }
    if (g_bUnattended)
    {
        ShowWindow(SW_SHOWMINIMIZED);
        SetTimer(TIMER_KICKOFF, 100);
    }
    SetWindowText(GetProductTitle(g_bUnattended));

    if (!m_pQueue || !m_pQueue->Init())
    {
        SetExitCode(6, false);
        ShowLanguageMessage(this, 1757, "", MB_ICONERROR);
        EndDialog(IDCANCEL);
        return TRUE;
    }
    StartActivateWatch();
    OSLOG(4, ">>> CVellumDlg::OnInitDialog done...");
    return TRUE;
}

BOOL CVellumDlg::OnCommand(uint32_t a_u32Id)
{
    switch (a_u32Id)
    {
    case IDC_START:
    case IDM_START:
        OnStart();
        return TRUE;
    case IDC_STOP:
    case IDM_STOP:
        OnStop();
        return TRUE;
    default:
        return CDialog::OnCommand(a_u32Id);
    }
}

void CVellumDlg::SetActivateEvent(const char *a_szName)
{
    SStrCpy(m_szActivateName, sizeof(m_szActivateName), a_szName ? a_szName : "");
}

uint32_t CVellumDlg::ActivateThread(COsThread *a_posthread)
{
    CVellumDlg *pdlg = (CVellumDlg *)a_posthread->GetArg();
    while (a_posthread->GetState() == 1)
    {
        if (pdlg->m_possyncActivate->EventWait(250) == OS_STS_SUCCESS)
        {
            pdlg->m_possyncActivate->EventReset();
            pdlg->PostMessage(WM_VELLUM_ACTIVATE);
        }
    }
    return 0;
}

void CVellumDlg::StartActivateWatch()
{
    if (!m_szActivateName[0])
    {
        return;
    }
    m_possyncActivate = new (std::nothrow) COsSync();
    m_posthreadActivate = new (std::nothrow) COsThread();
    if (!m_possyncActivate || !m_posthreadActivate || m_possyncActivate->EventCreate(m_szActivateName) != OS_STS_SUCCESS ||
        m_posthreadActivate->Start("CVellumDlg::Activate", ActivateThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "unable to watch for a second start: %s", m_szActivateName);
        StopActivateWatch();
    }
}

void CVellumDlg::StopActivateWatch()
{
    if (m_posthreadActivate)
    {
        m_posthreadActivate->Stop(0, 5000);
    }
    delete m_posthreadActivate;
    m_posthreadActivate = nullptr;
    delete m_possyncActivate;
    m_possyncActivate = nullptr;
}

LRESULT CVellumDlg::WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    if (a_u32Message == WM_VELLUM_ACTIVATE)
    {
        OSLOG(4, "a second start brings this window to the front");
        ShowWindow(SW_RESTORE);
        SetForegroundWindow();
        return 0;
    }
    return CDialog::WindowProc(a_u32Message, a_wParam, a_lParam);
}

void CVellumDlg::SetImageDisplay(int32_t a_lWindow, CImageDisplay *a_pDisplay)
{
    if (a_lWindow >= 0 && a_lWindow < MAX_DISPLAY_WINDOWS)
    {
        m_apDisplay[a_lWindow] = a_pDisplay;
    }
}

bool CVellumDlg::PerformUninstall()
{
    return PerformUninstallCleanup(g_lUninstallMode);
}

bool CVellumDlg::ImageReadyCallback(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName, void *a_pvWindow)
{
    CVellumDlg *pdlg = (CVellumDlg *)a_pvWindow;
    OsSyncSpinLock(&pdlg->m_lockImageReady);
    if (pdlg->m_lImageReadyCount >= MAX_IRCB_SLOTS)
    {
        OSLOG(1, "ImageReadyCallback - no slot available; increase MAX_IRCB_SLOTS: %p %s", (void *)a_pSlot, Utf8(a_wszName).c_str());
        OsSyncSpinUnlock(&pdlg->m_lockImageReady);
        return false;
    }
    OSLOG(4, "ImageReadyCallback - fill slot %d: %p %s", pdlg->m_lImageReadyWrite, (void *)a_pSlot, Utf8(a_wszName).c_str());
    pdlg->m_aImageReady[pdlg->m_lImageReadyWrite] = {a_pSlot, a_wszName};
    pdlg->m_lImageReadyWrite = (pdlg->m_lImageReadyWrite + 1) % MAX_IRCB_SLOTS;
    pdlg->m_lImageReadyCount++;
    OsSyncSpinUnlock(&pdlg->m_lockImageReady);
    pdlg->PostMessage(WM_TIMER, TIMER_IMAGEREADY);
    return true;
}

BOOL CVellumDlg::PreTranslateMessage(MSG *a_pmsg)
{
    if (a_pmsg->message == WM_TIMER && a_pmsg->wParam == TIMER_IMAGEREADY && a_pmsg->pWnd == this)
    {
        PumpImageReady();
        return TRUE;
    }
    if (m_pTwain)
    {
        TwainMessage twainmessage = {a_pmsg->message, a_pmsg->wParam, a_pmsg->lParam};
        int32_t i32Result = 0;
        const bool blConsumed = m_pTwain->PreTranslateMessage(&twainmessage, &i32Result);
        if (i32Result == 3)
        {
            OSLOG(4, "PreTranslateMessage - image ready");
        }
        else if (i32Result == 6 || i32Result == 7)
        {
            OSLOG(4, "PreTranslateMessage - ui closed (%d)", i32Result);
        }
        else if (i32Result != 0)
        {
            OSLOG(1, "PreTranslateMessage - failed (%d)", i32Result);
        }
        if (blConsumed)
        {
            OSLOG(4, "PreTranslateMessage - TWAIN message");
            return TRUE;
        }
    }
    return CDialog::PreTranslateMessage(a_pmsg);
}

void CVellumDlg::PumpImageReady()
{
    KillTimer(TIMER_IMAGEREADY);
    OsSyncSpinLock(&m_lockImageReady);
    if (m_lImageReadyCount == 0)
    {
        OSLOG(4, "ImageReadyCallback - no images at this time");
    }
    while (m_lImageReadyCount > 0)
    {
        const ImageReadyEntry entry = m_aImageReady[m_lImageReadyRead];
        OSLOG(4, "ImageReadyCallback - got slot %d (total %d): call ImageReady: %p %s", m_lImageReadyRead, m_lImageReadyCount, (void *)entry.pSlot,
              Utf8(entry.wszName).c_str());
        m_lImageReadyRead = (m_lImageReadyRead + 1) % MAX_IRCB_SLOTS;
        m_lImageReadyCount--;
        OsSyncSpinLock(&s_lockPump);
        if (m_bScanning)
        {
            const uint32_t u32Result = m_pQueue->GetSlotStatus(entry.pSlot);
            if (u32Result == 0)
            {
                ShowImage(entry.pSlot, entry.wszName);
            }
            if (m_pQueue->ImageDone(entry.pSlot))
            {
                OSLOG(4, "ImageEnd - session ended");
                EndBatch();
                ShowBatchError(u32Result, false);
            }
            else
            {
                OSLOG(4, "ImageEnd - success, check for another image");
            }
        }
        else
        {
            m_pQueue->ImageDone(entry.pSlot);
        }
        OsSyncSpinUnlock(&s_lockPump);
    }
    OsSyncSpinUnlock(&m_lockImageReady);
    if (m_bScanning)
    {
        SetTimer(TIMER_IMAGEREADY, 250);
    }
}

void CVellumDlg::OnTimer(UINT_PTR a_uIdEvent)
{
    switch (a_uIdEvent)
    {
    case TIMER_REPAINT:
        OSLOG(4, "OnTimer - re-paint images");
        KillTimer(TIMER_REPAINT);
        break;
    case TIMER_IMAGEREADY:
        // Reached only when a loop other than the dialog's dispatched it.
        if (m_bVerboseDsm)
        {
            OSLOG(4, "OnTimer - keep ImageReadyCallback pump alive");
        }
        break;
    case TIMER_KICKOFF:
        OSLOG(4, "OnTimer - kick off scan");
        KillTimer(TIMER_KICKOFF);
        ShowWindow(g_lForcedShow == FORCEDSHOW_HIDDEN ? SW_HIDE : SW_SHOWMINIMIZED);
        PostMessage(WM_COMMAND, IDC_START);
        break;
    default:
        OSLOG(1, "OnTimer - unexpected timer %d", (int)a_uIdEvent);
        break;
    }
}

void CVellumDlg::OnStart()
{
    if (g_bUninstall)
    {
        PerformUninstall();
        EndBatch();
        return;
    }
    OSLOG(4, ">>> CVellumDlg::OnStart()");
    if (!OnScan() && g_bUnattended)
    {
        EndBatch();
    }
}

bool CVellumDlg::OnScan()
{
    OSLOG(4, ">>> CVellumDlg::OnScan()");
    if (m_bScanning)
    {
        OSLOG(4, "Already scanning");
        return true;
    }
    m_bScanning = 1;
    if (m_bRestartRequired)
    {
        ShowLanguageMessage(this, 1758, "", MB_ICONERROR);
        m_bScanning = 0;
        return false;
    }
    if (!m_pBatchDlg || !m_pBatchDlg->PrepareBatch(m_pTwain, true))
    {
        m_bScanning = 0;
        return false;
    }
    m_bStopping = 0;
    SetBusy(true);
    m_lImageCount = 0;
    m_lDisplayNext = 0;
    m_lDisplayFilled = 0;
    for (int32_t i = 0; i < m_lDisplayCount; i++)
    {
        if (m_apDisplay[i])
        {
            m_apDisplay[i]->Erase();
        }
    }
    SetExitCode(0, true);
    m_pBatchDlg->GetBatchSettings(m_pBatchSettings);
    const BatchResult batchresult = m_pQueue ? m_pQueue->Start(m_pBatchSettings, m_pTwainScanner, ImageReadyCallback, this, (uint32_t)m_lDisplayCount)
                                             : BATCH_FAILED;
    if (batchresult != BATCH_OK)
    {
        OSLOG(1, "unable to start batch (%d)", (int)batchresult);
        ShowBatchError(batchresult, true);
        SetBusy(false);
        m_bScanning = 0;
        return false;
    }
    SetTimer(TIMER_IMAGEREADY, 250);
    SetBusy(true);
    return true;
}

void CVellumDlg::OnStop()
{
    OSLOG(4, ">>> CVellumDlg::OnStop()");
    if (m_bStopping)
    {
        OSLOG(4, "Already stopping");
        return;
    }
    m_bStopping = 1;
    if (m_pQueue && !m_pQueue->IssueStop())
    {
        ShowLanguageMessage(this, 1754, "", MB_ICONERROR);
    }
    QWidget *pStop = GetDlgItem(IDC_STOP);
    if (pStop)
    {
        pStop->setEnabled(false);
    }
}

void CVellumDlg::ShowImage(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName)
{
    bool blDisplayable = false;
    ImageHeader imageheader = {};
    const bool blDisplay = !g_bUnattended && m_lDisplayCount > 0 && m_apDisplay[m_lDisplayNext];
    if (blDisplay)
    {
        uint64_t u64Read = 0;
        if (m_pQueue->ReadImage(a_pSlot, &m_pImageBuffer, &u64Read, &m_lImageBufferCapacity, m_szImageReport, sizeof(m_szImageReport)) &&
            m_pTwain && m_pTwain->ReadImageHeader(m_szImageReport, &imageheader))
        {
            m_lImageBufferSize = u64Read;
            blDisplayable = true;
        }
        else
        {
            OSLOG(1, "ImageLoad failed...");
            ShowLanguageMessage(this, 1753, "", MB_ICONERROR);
        }
    }
    m_lImageCount++;
    OSLOG(4, "Got image: %d", m_lImageCount);
    if (!g_bUnattended)
    {
        char sz[256];
        SStrPrintf(sz, sizeof(sz), "%s %d", m_szTotal, m_lImageCount);
        SetDlgItemText(IDC_TOTAL, sz);
        SetDlgItemText(IDC_NAME, Utf8(a_wszName).c_str());
    }
    if (blDisplay)
    {
        CImageDisplay *pdisplay = m_apDisplay[m_lDisplayNext];
        if (!blDisplayable || !pdisplay->Draw(&imageheader, m_pImageBuffer, m_lImageBufferSize))
        {
            pdisplay->ShowError();
        }
        else
        {
            OSLOG(4, "Displayed image");
        }
    }
    if (m_lDisplayCount > 0)
    {
        if (m_lDisplayNext + 1 >= m_lDisplayCount)
        {
            m_lDisplayNext = 0;
            m_lDisplayFilled = m_lDisplayCount;
        }
        else
        {
            m_lDisplayNext++;
            if (m_lDisplayFilled < m_lDisplayCount)
            {
                m_lDisplayFilled = m_lDisplayNext;
            }
        }
    }
}

void CVellumDlg::EndBatch()
{
    KillTimer(TIMER_IMAGEREADY);
    if (m_pBatchDlg && m_pQueue)
    {
        m_pBatchDlg->SetStartingValue(m_pQueue->GetNextStartValue());
    }
    m_bScanning = 0;
    SetBusy(false);
    if (g_bUnattended)
    {
        EndDialog(IDOK);
    }
}

void CVellumDlg::ShowBatchError(uint32_t a_u32Result, bool a_bAtStart)
{
    if (a_u32Result == BATCH_OK || a_u32Result == BATCH_END)
    {
        return;
    }
    const int iSource = m_pBatchSettings && m_pBatchSettings->m_bScannerSource ? 0 : 1;
    int32_t i32Id = a_bAtStart ? (iSource ? 1801 : 1800) : (iSource ? 1803 : 1802);
    for (const BatchMessage &batchmessage : s_abatchmessage)
    {
        if (batchmessage.u32Result == a_u32Result)
        {
            i32Id = a_bAtStart ? batchmessage.aiStart[iSource] : batchmessage.aiDuring[iSource];
            break;
        }
    }
    if (a_u32Result == BATCH_FATAL)
    {
        m_bRestartRequired = 1;
    }
    ShowLanguageMessage(this, (uint32_t)i32Id, a_u32Result == BATCH_NO_PACKAGE && m_pBatchSettings ? m_pBatchSettings->m_szSerialNumber : "", MB_ICONERROR);
}

void CVellumDlg::OnDestroy()
{
    OSLOG(4, "OnDestroy()...");
    StopActivateWatch();
    if (m_pQueue)
    {
        m_pQueue->Stop(true);
    }
    if (m_pImageBuffer)
    {
        OSMEMFREE(m_pImageBuffer);
        m_pImageBuffer = nullptr;
        m_lImageBufferCapacity = 0;
        m_lImageBufferSize = 0;
    }
    if (m_pTwain)
    {
        m_pTwain->Shutdown();
    }
    OSLOG(4, "Closed DGX completely ...");
    CDialog::OnDestroy();
}

void CVellumDlg::OnEndSession(bool a_bEnding)
{
    if (!a_bEnding)
    {
        return;
    }
    if (m_pQueue)
    {
        m_pQueue->Stop(true);
    }
    if (m_pTwain)
    {
        m_pTwain->Shutdown();
    }
}
