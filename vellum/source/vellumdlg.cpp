#include "vellumdlg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "aboutdlg.h"
#include "appdata.h"
#include "batchdlg.h"
#include "batchprocess.h"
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
#include "pleasewaitdlg.h"
#include "registry.h"
#include "scannerdlg.h"
#include "twaininterface.h"
#include "twainqueuescanner.h"
#include "ui_app.h"
#include "ui_msgbox.h"
#include "vellumres.h"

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
    // While a request of the window's thread waits for the scanner, the
    // window's loop runs (not while the window goes and releases the
    // scanner: nothing is dispatched to it then).
    void PumpMessages(void *) override
    {
        if (!pdlg || !pdlg->IsReleasingScanner())
        {
            UiProcessEvents();
        }
    }
    void RequestOut(bool a_blOut) override
    {
        if (pdlg)
        {
            pdlg->OnRequestOut(a_blOut);
        }
    }
    void WaitingForScanner(bool a_blWaiting) override
    {
        if (pdlg)
        {
            pdlg->OnWaitingForScanner(a_blWaiting);
        }
    }
    bool GiveUpRequest() override { return pdlg && pdlg->GivesUpScannerRequest(); }
    // The dialog that sent the request the window waits for was closed:
    // the window's own close, which gives the request up.
    bool CloseWhileWaiting() override
    {
        if (!pdlg || !pdlg->IsRequestOut() || pdlg->IsReleasingScanner())
        {
            return false;
        }
        OSLOG(4, "a dialog was closed while the scanner does not answer its request: the window closes");
        pdlg->OnCancel();
        return true;
    }
    // The window whose thread the session's requests come from.
    CVellumDlg *pdlg = nullptr;
    // Shown before each attempt to open a source and gone after it; the owner
    // takes no input meanwhile, so no nested event starts a second opening.
    void ShowWaitDialog(void *a_pvOwner, const char *a_szTitle, bool a_blRightToLeft, bool a_blShow) override
    {
        CDialog *pdialogOwner = (CDialog *)a_pvOwner;
        if (a_blShow)
        {
            char szText[512];
            LoadLanguageString(1704, szText, sizeof(szText));
            m_ppleasewait = std::make_unique<CPleaseWaitDialog>(a_blRightToLeft, pdialogOwner, a_szTitle, szText);
            m_ppleasewait->SetCloseWhileWaiting([this]() { return CloseWhileWaiting(); });
            if (pdialogOwner)
            {
                pdialogOwner->EnableWindow(false);
            }
            // Its own window stays enabled, so that its text does not look
            // greyed out like its owner's.
            m_ppleasewait->EnableWindow(true);
            UiBeginWaitCursor();
            m_ppleasewait->Show(SW_SHOW);
            return;
        }
        if (m_ppleasewait)
        {
            m_ppleasewait->Show(SW_HIDE);
            UiEndWaitCursor();
            m_ppleasewait.reset();
        }
        if (pdialogOwner)
        {
            pdialogOwner->EnableWindow(true);
        }
    }

private:
    std::unique_ptr<CPleaseWaitDialog> m_ppleasewait;
    void EnableWindow(void *a_pvWindow, bool a_blEnable) override
    {
        if (a_pvWindow)
        {
            ((CDialog *)a_pvWindow)->EnableWindow(a_blEnable);
        }
    }
};

namespace
{
CVellumTwainShell s_twainshell;

// The commands of the toolbar buttons and menu items, and their tooltips.
struct Command
{
    uint32_t u32Button;
    uint32_t u32Menu;
    uint32_t u32Tooltip;
};
const Command s_acommand[] = {
    {IDC_START, IDM_START, 1200},     {IDC_STOP, IDM_STOP, 1201},       {IDC_BATCH, IDM_BATCH, 1202},     {IDC_SCANNERS, IDM_SCANNERS, 1203},
    {IDC_0WINDOW, IDM_0WINDOW, 1204}, {IDC_1WINDOW, IDM_1WINDOW, 1205}, {IDC_2WINDOW, IDM_2WINDOW, 1206}, {IDC_4WINDOW, IDM_4WINDOW, 1207},
    {IDC_8WINDOW, IDM_8WINDOW, 1208}, {IDC_ABOUT, IDM_ABOUT, 1209}};

// The menu's texts: by command, or the popups by position.
struct MenuText
{
    uint32_t u32Command;
    uint32_t u32Text;
    int32_t lImage;
};
const MenuText s_amenutext[] = {{IDM_START, 1101, 906},    {IDM_STOP, 1102, 908},     {IDM_BATCH, 1104, 914},    {IDM_SCANNERS, 1105, 904},
                                {IDM_0WINDOW, 1107, 909},  {IDM_1WINDOW, 1108, 910},  {IDM_2WINDOW, 1109, 911},  {IDM_4WINDOW, 1110, 912},
                                {IDM_8WINDOW, 1111, 913},  {IDM_ABOUT, 1112, 915}};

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

// The end of a session leaves a program so long before ending it: systemd
// sends SIGKILL 90 s after SIGTERM (DefaultTimeoutStopSec). The pages the
// batch had taken get most of it; the rest is for taking the pipeline, the
// TWAIN session and the platform down.
const int32_t c_i32SessionEndMs = 60000;

// How long one run of the image-ready pump shows pages before it lets the
// window's loop take what else has come (input, a close, a signal).
const int32_t c_i32PumpRunMs = 100;

// The message of a batch's result, at its start or during it.
uint32_t BatchMessageId(uint32_t a_u32Result, bool a_bAtStart, bool a_blScanner)
{
    const int iSource = a_blScanner ? 0 : 1;
    int32_t i32Id = a_bAtStart ? (iSource ? 1801 : 1800) : (iSource ? 1803 : 1802);
    for (const BatchMessage &batchmessage : s_abatchmessage)
    {
        if (batchmessage.u32Result == a_u32Result)
        {
            i32Id = a_bAtStart ? batchmessage.aiStart[iSource] : batchmessage.aiDuring[iSource];
            break;
        }
    }
    return (uint32_t)i32Id;
}

// The file-name part of a path.
const char *FileNamePart(const char *a_szPath)
{
    const char *psz = strrchr(a_szPath, '/');
    return psz ? psz + 1 : a_szPath;
}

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
    RegisterVellumTemplates();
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
    if (s_twainshell.pdlg == this)
    {
        s_twainshell.pdlg = nullptr;
    }
    DeleteLogged(m_pQueue);
    DeleteLogged(m_pTwainScanner);
    DeleteLogged(m_pTwain);
    if (m_pBatchSettings)
    {
        m_pBatchSettings->ReleaseXmlSettings();
    }
    DeleteLogged(m_pBatchSettings);
    DeleteLogged(m_pBatchDlg);
    for (int32_t i = 0; i < MAX_DISPLAY_WINDOWS; i++)
    {
        delete m_apDisplayWnd[i];
        m_apDisplayWnd[i] = nullptr;
        DeleteLogged(m_apDisplay[i]);
    }
    for (MENU_BITMAP *&pmenubitmap : m_apMenuBitmaps)
    {
        DeleteLogged(pmenubitmap);
    }
    FreeImageBuffers();
    // A scanner's thread left in its library may come back at any moment.
    CTwainInterface::PlatformStopping();
    OsServicesStop();
}

BOOL CVellumDlg::OnInitDialog()
{
    OSLOG(4, ">>> CVellumDlg::OnInitDialog()");
    CDialog::OnInitDialog();
    SetDialogFonts(this);
    SetRightToLeft(m_bRightToLeft != 0);
    if (UiMenu *pmenu = GetMenu())
    {
        for (const MenuText &menutext : s_amenutext)
        {
            SetMenuItemPng(pmenu, menutext.u32Command, false, menutext.lImage);
        }
        LoadMenuStrings();
    }
    if (m_pTwain)
    {
        s_twainshell.pdlg = this;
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
    UpdateToolbar(true);
    OSWCHAR wszTotal[128];
    LoadLanguageString(1702, wszTotal, 128);
    SStrCpy(m_szTotal, sizeof(m_szTotal), Utf8(wszTotal).c_str());
    SetDlgItemText(IDC_TOTAL, m_szTotal);
    SetBusy(false);
    if (LoadPng(150, &m_imageIcon))
    {
        SetIcon(m_imageIcon);
    }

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
    OSLOG(4, "Create CDISPLAYs...");
    for (int32_t i = 0; i < MAX_DISPLAY_WINDOWS; i++)
    {
        if (!m_apDisplay[i])
        {
            m_apDisplay[i] = new (std::nothrow) CDISPLAY();
            LogNew(m_apDisplay[i], "CDISPLAY");
        }
    }
    // 1, 2, 4 or 8 windows; any other value none.
    OnWindows((int32_t)u32DisplayWindows, false);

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

bool CVellumDlg::LoadPng(int32_t a_lPng, UiImage *a_puiimage)
{
    OSLOG(4, ">>> CVellumDlg::LoadPng...");
    char szName[32];
    SStrPrintf(szName, sizeof(szName), a_lPng == 150 ? "ICON%d" : "PNG%d", (int)a_lPng);
    const char *szFailure = nullptr;
    if (!LoadVellumPicture(szName, a_puiimage, &szFailure))
    {
        OSLOG(1, "%s", szFailure ? szFailure : "   bad status...");
        return false;
    }
    OSLOG(4, ">>> CVellumDlg::LoadPng done...");
    return true;
}

void CVellumDlg::SetMenuItemPng(UiMenu *a_pmenu, uint32_t a_u32Item, bool a_bByPosition, int32_t a_lImage)
{
    if (!a_pmenu)
    {
        return;
    }
    if (a_lImage < 0)
    {
        a_pmenu->SetItemImage(a_u32Item, a_bByPosition, nullptr, -1);
        return;
    }
    MENU_BITMAP *pmenubitmap = nullptr;
    for (MENU_BITMAP *p : m_apMenuBitmaps)
    {
        if (p && p->lPng == a_lImage)
        {
            pmenubitmap = p;
            break;
        }
    }
    if (!pmenubitmap)
    {
        for (MENU_BITMAP *&p : m_apMenuBitmaps)
        {
            if (!p)
            {
                p = new (std::nothrow) MENU_BITMAP();
                LogNew(p, "MENU_BITMAP");
                if (p)
                {
                    p->lPng = a_lImage;
                    LoadPng(a_lImage, &p->image);
                }
                pmenubitmap = p;
                break;
            }
        }
    }
    if (pmenubitmap && !pmenubitmap->image.IsNull())
    {
        a_pmenu->SetItemImage(a_u32Item, a_bByPosition, &pmenubitmap->image, a_lImage);
    }
}

void CVellumDlg::LoadMenuStrings()
{
    UiMenu *pmenu = GetMenu();
    if (!pmenu)
    {
        return;
    }
    char szText[512];
    if (pmenu->GetItemCount() != 3)
    {
        MessageBox(this, "*** YOU MUST FIX THIS ***\n\nexpected main menu to have 3 items (see VellumDlg::LoadMenuStrings()", "DEVELOPER ERROR",
                   MB_ICONERROR);
        return;
    }
    const struct
    {
        UiMenu *pmenu;
        int32_t lPos;
        const char *szName;
        int32_t lNumber;
    } aexpect[] = {{pmenu, 0, "batch", 1}, {pmenu, 1, "settings", 2}};
    for (const auto &expect : aexpect)
    {
        if (!expect.pmenu->IsPopup(expect.lPos) || expect.pmenu->GetItemText(expect.lPos) != expect.szName)
        {
            SStrPrintf(szText, sizeof(szText), "*** YOU MUST FIX THIS ***\n\nexpected menu item #%d to be the '%s' sub menu (see CVellumDlg::LoadMenuStrings()",
                       (int)expect.lNumber, expect.szName);
            MessageBox(this, szText, "DEVELOPER ERROR", MB_ICONERROR);
            return;
        }
    }
    UiMenu *pmenuSettings = pmenu->GetSubMenu(1);
    if (!pmenuSettings->IsPopup(4) || pmenuSettings->GetItemText(4) != "display mode")
    {
        SStrPrintf(szText, sizeof(szText), "*** YOU MUST FIX THIS ***\n\nexpected menu item #%d to be the '%s' sub menu (see CVellumDlg::LoadMenuStrings()", 5,
                   "display mode");
        MessageBox(this, szText, "DEVELOPER ERROR", MB_ICONERROR);
        return;
    }
    pmenu->SetItemText(0, true, LoadLanguageString(1100, szText, sizeof(szText)));
    pmenu->SetItemText(1, true, LoadLanguageString(1103, szText, sizeof(szText)));
    pmenuSettings->SetItemText(4, true, LoadLanguageString(1106, szText, sizeof(szText)));
    for (const MenuText &menutext : s_amenutext)
    {
        pmenu->SetItemText(menutext.u32Command, false, LoadLanguageString(menutext.u32Text, szText, sizeof(szText)));
    }
}

void CVellumDlg::UpdateToolbar(bool a_bCreate)
{
    OSLOG(4, ">>> CVellumDlg::UpdateToolbar... %d", (int)a_bCreate);
    const int32_t lRtl = m_bRightToLeft ? 1 : 0;
    auto tooltip = [](uint32_t a_u32Command) {
        char szText[512] = {};
        for (const Command &command : s_acommand)
        {
            if (command.u32Button == a_u32Command)
            {
                char szFormat[512];
                LoadLanguageString(command.u32Tooltip, szFormat, sizeof(szFormat));
                FormatLanguageText(szText, sizeof(szText), szFormat, GetProductTitle(false));
                // The tip's own buffer held 80 characters.
                std::string str = szText;
                return str.size() > 79 ? str.substr(0, 79) : str;
            }
        }
        return std::string();
    };
    if (a_bCreate)
    {
        if (LoadPng(900 + lRtl, &m_imageToolBar) && m_wndToolBar.Create(this, 900, m_imageToolBar))
        {
            m_wndToolBar.SetTooltipFunction(tooltip);
        }
        else
        {
            OSLOG(1, "   no main toolbar graphic");
        }
        if (LoadPng(902 + lRtl, &m_imageAboutBar) && m_wndAboutBar.Create(this, 902, m_imageAboutBar))
        {
            m_wndAboutBar.SetTooltipFunction(tooltip);
        }
        else
        {
            OSLOG(1, "   no About toolbar graphic");
        }
    }
    // The toolbars are as tall as the marker 700, whose bottom is the top of
    // the thumbnail area.
    RECT rectClient = {0, 0, 0, 0};
    GetClientRect(&rectClient);
    RECT rectArea = {0, 0, 0, 0};
    const int32_t i32Top = 0;
    const int32_t i32Height = GetDlgItemRect(IDC_WINDOWAREA, &rectArea) ? rectArea.bottom - i32Top : 0;
    if (m_wndToolBar.IsCreated())
    {
        int32_t i32Cx = 0;
        int32_t i32Cy = 0;
        m_wndToolBar.GetSize(&i32Cx, &i32Cy);
        m_wndToolBar.Move({0, i32Top, i32Cx, i32Top + (i32Height > 0 ? i32Height : i32Cy)});
    }
    if (m_wndAboutBar.IsCreated())
    {
        int32_t i32Cx = 0;
        int32_t i32Cy = 0;
        m_wndAboutBar.GetSize(&i32Cx, &i32Cy);
        const int32_t i32X = rectClient.right - i32Cx - 2;
        m_wndAboutBar.Move({i32X, i32Top, i32X + i32Cx + 2, i32Top + (i32Height > 0 ? i32Height : i32Cy)});
        OSLOG(4, ">>> CVellumDlg::UpdateToolbar done...");
    }
    else
    {
        OSLOG(4, ">>> CVellumDlg::UpdateToolbar NO ABOUT toolbar...");
    }
}

void CVellumDlg::SetBusy(bool a_bBusy)
{
    // A folder batch cannot be stopped (it runs to its end): Stop is not
    // offered for it.
    const bool blFolderBatch = m_bScanning && m_pBatchSettings && !m_pBatchSettings->m_bScannerSource;
    const bool blStop = a_bBusy && !m_bStopping && !blFolderBatch && (!m_pTwain || m_pTwain->IsScanningWindowHidden());
    UiMenu *pmenu = GetMenu();
    for (const Command &command : s_acommand)
    {
        if (command.u32Button == IDC_ABOUT)
        {
            continue;
        }
        const bool blEnable = command.u32Button == IDC_STOP ? blStop : !a_bBusy;
        if (m_wndToolBar.IsCreated())
        {
            m_wndToolBar.EnableButton(command.u32Button, blEnable);
        }
        if (pmenu)
        {
            pmenu->EnableItem(command.u32Menu, blEnable);
        }
    }
    UpdateWindow();
}

RECT CVellumDlg::DisplayRect(int32_t a_lCount, int32_t a_lIndex, int32_t a_i32Cx, int32_t a_i32Top, int32_t a_i32Bottom)
{
    const int32_t i32Half = (a_i32Cx + 1) / 2;
    const int32_t i32Quarter = (a_i32Cx + 1) / 4;
    const int32_t i32Middle = a_i32Top + (a_i32Bottom - a_i32Top + 1) / 2;
    const int32_t i = a_lIndex;
    switch (a_lCount)
    {
    case 1: return {0, a_i32Top, a_i32Cx, a_i32Bottom};
    case 2: return {i * i32Half, a_i32Top, (i + 1) * i32Half, a_i32Bottom};
    case 4: return i < 2 ? RECT{i * i32Half, a_i32Top, (i + 1) * i32Half, i32Middle} : RECT{(i - 2) * i32Half, i32Middle, (i - 1) * i32Half, a_i32Bottom};
    case 8:
        return i < 4 ? RECT{i * i32Quarter, a_i32Top, (i + 1) * i32Quarter, i32Middle}
                     : RECT{(i - 4) * i32Quarter, i32Middle, (i - 3) * i32Quarter, a_i32Bottom};
    default: return {0, 0, 0, 0};
    }
}

bool CVellumDlg::CreateDisplayWindow(int32_t a_lWindow, int32_t a_i32Cx, int32_t a_i32Top, int32_t a_i32Bottom)
{
    UiChildWindow *pwnd = new (std::nothrow) UiChildWindow();
    LogNew(pwnd, "CFrameWnd");
    if (!pwnd)
    {
        return false;
    }
    const int32_t lWindow = a_lWindow;
    if (!pwnd->Create(this, DisplayRect(m_lDisplayCount, a_lWindow, a_i32Cx, a_i32Top, a_i32Bottom), UI_CHILD_RAISED, DISPLAY_GREY,
                      [this, lWindow](UiPainter &a_painter, const RECT &a_rect) { PaintDisplay(lWindow, a_painter, a_rect); }))
    {
        delete pwnd;
        return false;
    }
    m_apDisplayWnd[a_lWindow] = pwnd;
    pwnd->Invalidate();
    pwnd->Update();
    return true;
}

bool CVellumDlg::SetDisplayMode(int32_t a_lCount, int32_t a_lMenuCommand, int32_t a_lImage)
{
    UiMenu *pmenu = GetMenu();
    if (a_lMenuCommand >= 0 && pmenu)
    {
        pmenu->CheckRadioItem(IDM_0WINDOW, IDM_8WINDOW, (uint32_t)a_lMenuCommand);
        SetMenuItemPng(pmenu->GetSubMenu(1), 4, true, a_lImage);
    }
    int32_t i32WindowCx = 0;
    int32_t i32WindowCy = 0;
    GetWindowSize(&i32WindowCx, &i32WindowCy);
    int32_t i32ScreenCx = 0;
    int32_t i32ScreenCy = 0;
    UiGetScreenSize(&i32ScreenCx, &i32ScreenCy);
    // The window grows a pixel with each switch to or from no image, never
    // past the screen.
    const int32_t i32NewCx = std::min(i32WindowCx + 1, std::max(i32WindowCx, i32ScreenCx));
    if (m_lHeightWithImages == -1)
    {
        m_lHeightNoImages = i32WindowCy + 1;
        m_lHeightWithImages = i32WindowCy + 385;
        if (m_lDisplayCount > 0)
        {
            SetWindowSize(i32NewCx, m_lHeightWithImages);
        }
    }
    else if (m_lDisplayCount > 0)
    {
        m_lHeightWithImages = i32WindowCy + 1;
    }
    for (int32_t i = 0; i < MAX_DISPLAY_WINDOWS; i++)
    {
        if (m_apDisplayWnd[i])
        {
            if (g_poslog && g_poslog->GetLevel())
            {
                OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_apDisplayWnd[i]);
            }
            delete m_apDisplayWnd[i];
            m_apDisplayWnd[i] = nullptr;
        }
    }
    RECT rectClient = {0, 0, 0, 0};
    RECT rectArea = {0, 0, 0, 0};
    RECT rectName = {0, 0, 0, 0};
    GetClientRect(&rectClient);
    GetDlgItemRect(IDC_WINDOWAREA, &rectArea);
    GetDlgItemRect(IDC_NAME, &rectName);
    const int32_t lPrevious = m_lDisplayCount;
    m_lDisplayCount = a_lCount;
    for (int32_t i = 0; i < a_lCount; i++)
    {
        if (!CreateDisplayWindow(i, rectClient.right, rectArea.bottom, rectName.top))
        {
            OSLOG(1, "Error creating windows...");
            m_lDisplayCount = lPrevious;
            ShowLanguageMessage(this, 1752, "", MB_ICONERROR);
            return false;
        }
    }
    if (a_lCount != lPrevious)
    {
        WriteRegistryInt("DisplayWindows", a_lCount);
        if (lPrevious == 0 || a_lCount == 0)
        {
            SetWindowSize(i32NewCx, a_lCount ? m_lHeightWithImages : m_lHeightNoImages);
            if (!IsWindowVisible())
            {
                // A hidden window has its size message only when shown.
                GetClientRect(&rectClient);
                OnSize(SIZE_RESTORED, rectClient.right, rectClient.bottom);
            }
        }
        if (a_lCount == 0)
        {
            FreeImageBuffers();
        }
    }
    RepaintImages();
    return true;
}

void CVellumDlg::RepaintImages()
{
    if (m_lDisplayCount == 0 || m_lDisplayFilled == 0)
    {
        return;
    }
    for (int32_t i = 0; i < m_lDisplayFilled && i < MAX_DISPLAY_WINDOWS; i++)
    {
        if (m_apDisplayWnd[i] && m_apDisplay[i])
        {
            m_apDisplayWnd[i]->Invalidate();
            m_apDisplayWnd[i]->Update();
        }
    }
}

void CVellumDlg::PaintDisplay(int32_t a_lWindow, UiPainter &a_painter, const RECT &a_rect)
{
    const bool blFilled = a_lWindow < m_lDisplayFilled || a_lWindow == m_lDisplayDrawing;
    if (!blFilled)
    {
        return;
    }
    if (m_alDisplayError[a_lWindow])
    {
        a_painter.FillRect(a_rect, 0xFFFFFF);
        char szText[256];
        LoadLanguageString(IDS_UNABLETODISPLAY, szText, sizeof(szText));
        a_painter.DrawText(szText, {a_rect.left, a_rect.top + (a_rect.bottom - a_rect.top) / 2, a_rect.right, a_rect.bottom}, 0x000000);
        return;
    }
    if (m_apDisplay[a_lWindow])
    {
        m_apDisplay[a_lWindow]->Draw(a_painter, a_rect);
    }
}

bool CVellumDlg::RecreateDisplayWindow()
{
    const int32_t i = m_lDisplayNext;
    CDISPLAY *pdisplay = new (std::nothrow) CDISPLAY();
    LogNew(pdisplay, "CDISPLAY");
    UiChildWindow *pwndOld = m_apDisplayWnd[i];
    m_apDisplayWnd[i] = nullptr;
    RECT rectClient = {0, 0, 0, 0};
    RECT rectArea = {0, 0, 0, 0};
    RECT rectName = {0, 0, 0, 0};
    GetClientRect(&rectClient);
    GetDlgItemRect(IDC_WINDOWAREA, &rectArea);
    GetDlgItemRect(IDC_NAME, &rectName);
    if (pwndOld)
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)pwndOld);
        delete pwndOld;
    }
    if (!pdisplay || !CreateDisplayWindow(i, rectClient.right, rectArea.bottom, rectName.top))
    {
        delete pdisplay;
        OSLOG(1, "Unable to create window...");
        ShowLanguageMessage(this, 1752, "", MB_ICONERROR);
        return false;
    }
    DeleteLogged(m_apDisplay[i]);
    m_apDisplay[i] = pdisplay;
    return true;
}

void CVellumDlg::FreeImageBuffers()
{
    if (m_pImageBuffer)
    {
        OSMEMFREE(m_pImageBuffer);
        m_pImageBuffer = nullptr;
    }
    m_lImageBufferCapacity = 0;
    m_lImageBufferSize = 0;
    if (m_pDecodeBuffer)
    {
        OSMEMFREE(m_pDecodeBuffer);
        m_pDecodeBuffer = nullptr;
    }
    m_lDecodeBufferSize = 0;
    CDISPLAY::FreeSharedBuffer();
}

void CVellumDlg::OnSize(uint32_t a_u32Type, int a_iCx, int a_iCy)
{
    if (a_u32Type != SIZE_RESTORED && a_u32Type != SIZE_MAXIMIZED)
    {
        return;
    }
    if (a_iCx == m_lLastCx && a_iCy == m_lLastCy)
    {
        if (a_u32Type == SIZE_RESTORED)
        {
            SetTimer(TIMER_REPAINT, 100);
        }
        return;
    }
    RECT rectTotal = {0, 0, 0, 0};
    const bool blTotal = GetDlgItemRect(IDC_TOTAL, &rectTotal) != FALSE;
    if (blTotal && a_iCy != m_lLastCy)
    {
        const int32_t i32Cy = rectTotal.bottom - rectTotal.top;
        rectTotal.bottom = a_iCy - 1;
        rectTotal.top = rectTotal.bottom - i32Cy;
        MoveDlgItem(IDC_TOTAL, rectTotal);
    }
    if (a_iCx != m_lLastCx)
    {
        UpdateToolbar(false);
    }
    RECT rectName = {0, 0, 0, 0};
    if (GetDlgItemRect(IDC_NAME, &rectName))
    {
        const int32_t i32Cy = rectName.bottom - rectName.top;
        const int32_t i32Cx = rectName.right - rectName.left;
        if (blTotal)
        {
            rectName = {rectTotal.right + 4, rectTotal.bottom - i32Cy, std::max<int32_t>(rectTotal.right + 4, a_iCx), rectTotal.bottom};
        }
        else
        {
            rectName = {a_iCx - i32Cx, a_iCy - 1 - i32Cy, a_iCx, a_iCy - 1};
        }
        MoveDlgItem(IDC_NAME, rectName);
    }
    m_lLastCx = a_iCx;
    m_lLastCy = a_iCy;
    SetDisplayMode(m_lDisplayCount, -1, -1);
}

void CVellumDlg::ShowForced()
{
    ShowWindow(g_lForcedShow == FORCEDSHOW_HIDDEN ? SW_HIDE : SW_SHOWMINIMIZED);
}

void CVellumDlg::OnSysCommand(uint32_t a_u32Command)
{
    if (g_bUnattended)
    {
        // Nobody watches an unattended run: whatever the user does to the
        // window, it goes back out of the way.
        switch (a_u32Command)
        {
        case SC_SIZE:
        case SC_MOVE:
        case SC_MINIMIZE:
        case SC_MAXIMIZE:
        case SC_RESTORE:
        case SC_DEFAULT:
            ShowForced();
            break;
        default:
            break;
        }
        return;
    }
    if (a_u32Command != SC_MINIMIZE && a_u32Command != SC_MAXIMIZE && a_u32Command != SC_CLOSE && a_u32Command != SC_RESTORE)
    {
        RepaintImages();
    }
}

namespace
{
// The display modes: windows, menu command, menu picture.
struct DisplayMode
{
    int32_t lCount;
    uint32_t u32Menu;
    int32_t lImage;
    const char *szLog;
};
const DisplayMode s_adisplaymode[] = {{0, IDM_0WINDOW, 909, ">>> CVellumDlg::On0Window()"},
                                      {1, IDM_1WINDOW, 910, ">>> CVellumDlg::On1Window()"},
                                      {2, IDM_2WINDOW, 911, ">>> CVellumDlg::On2Window()"},
                                      {4, IDM_4WINDOW, 912, ">>> CVellumDlg::On4Window()"},
                                      {8, IDM_8WINDOW, 913, ">>> CVellumDlg::On8Window()"}};
} // namespace

void CVellumDlg::OnWindows(int32_t a_lCount, bool a_bLog)
{
    for (const DisplayMode &displaymode : s_adisplaymode)
    {
        if (displaymode.lCount == a_lCount)
        {
            if (a_bLog)
            {
                OSLOG(4, "%s", displaymode.szLog);
            }
            SetDisplayMode(displaymode.lCount, (int32_t)displaymode.u32Menu, displaymode.lImage);
            return;
        }
    }
    SetDisplayMode(0, IDM_0WINDOW, 909);
}

void CVellumDlg::On0Window()
{
    OnWindows(0, true);
    FreeImageBuffers();
}

void CVellumDlg::On1Window()
{
    OnWindows(1, true);
}

void CVellumDlg::On2Window()
{
    OnWindows(2, true);
}

void CVellumDlg::On4Window()
{
    OnWindows(4, true);
}

void CVellumDlg::On8Window()
{
    OnWindows(8, true);
}

void CVellumDlg::OnBatch()
{
    OSLOG(4, ">>> CVellumDlg::OnBatch()");
    if (m_pBatchDlg)
    {
        m_pBatchDlg->PrepareBatch(m_pTwain, false);
    }
}

void CVellumDlg::OnScanners()
{
    OSLOG(4, ">>> CVellumDlg::OnScanners()");
    CScannerDlg scannerdlg(m_pTwain ? m_pTwain->GetSerialNumber() : "", m_bRightToLeft != 0, nullptr);
    scannerdlg.DoModal();
}

void CVellumDlg::About()
{
    OSLOG(4, ">>> CVellumDlg::About()");
    CAboutDlg dlg(m_bRightToLeft != 0);
    dlg.DoModal();
}

BOOL CVellumDlg::OnCommand(uint32_t a_u32Id)
{
    // While the scanner has not answered a request of the window's own,
    // nothing that would send another or start a batch is taken (the
    // commands are greyed; one already on its way is refused here). About is
    // harmless; Stop of a running batch goes to the pipeline's thread.
    if (m_bWaitingForScanner)
    {
        for (const Command &command : s_acommand)
        {
            if ((command.u32Button == a_u32Id || command.u32Menu == a_u32Id) && !OfferedWhileWaitingForScanner(command.u32Button))
            {
                OSLOG(4, "Waiting for the scanner: command %u refused", (unsigned)a_u32Id);
                return TRUE;
            }
        }
    }
    // A window that is going takes no new batch and no change of its
    // settings (their commands are greyed; a command already on its way is
    // refused here). Stop is taken already; About is harmless.
    if (m_bClosing)
    {
        for (const Command &command : s_acommand)
        {
            if ((command.u32Button == a_u32Id || command.u32Menu == a_u32Id) && command.u32Button != IDC_STOP && command.u32Button != IDC_ABOUT)
            {
                OSLOG(4, "Closing: command %u refused", (unsigned)a_u32Id);
                return TRUE;
            }
        }
    }
    switch (a_u32Id)
    {
    case IDC_START:
    case IDM_START: OnStart(); return TRUE;
    case IDC_STOP:
    case IDM_STOP: OnStop(); return TRUE;
    case IDC_BATCH:
    case IDM_BATCH: OnBatch(); return TRUE;
    case IDC_SCANNERS:
    case IDM_SCANNERS: OnScanners(); return TRUE;
    case IDC_0WINDOW:
    case IDM_0WINDOW: On0Window(); return TRUE;
    case IDC_1WINDOW:
    case IDM_1WINDOW: On1Window(); return TRUE;
    case IDC_2WINDOW:
    case IDM_2WINDOW: On2Window(); return TRUE;
    case IDC_4WINDOW:
    case IDM_4WINDOW: On4Window(); return TRUE;
    case IDC_8WINDOW:
    case IDM_8WINDOW: On8Window(); return TRUE;
    case IDC_ABOUT:
    case IDM_ABOUT: About(); return TRUE;
    case IDOK:
        // Enter never closes the window.
        return TRUE;
    default: return CDialog::OnCommand(a_u32Id);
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

bool CVellumDlg::PerformUninstall()
{
    return PerformUninstallCleanup(g_lUninstallMode);
}

void CVellumDlg::PerformUninstallOnce()
{
    if (m_bBatchRequested)
    {
        return;
    }
    m_bBatchRequested = 1;
    PerformUninstall();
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
    {
        // Taken so that a waiter between its look at the ring and its wait
        // cannot miss this.
        std::lock_guard<std::mutex> lock(pdlg->m_mutexImageReady);
    }
    pdlg->m_condImageReady.notify_all();
    pdlg->PostImageReady();
    return true;
}

void CVellumDlg::PostImageReady()
{
    if (!m_blImageReadyPosted.exchange(true) && !PostMessage(WM_TIMER, TIMER_IMAGEREADY))
    {
        m_blImageReadyPosted = false;
    }
}

BOOL CVellumDlg::PreTranslateMessage(MSG *a_pmsg)
{
    if (a_pmsg->message == WM_TIMER && a_pmsg->wParam == TIMER_IMAGEREADY && a_pmsg->pWnd == this)
    {
        // Taken: a page that comes from now on posts the next one.
        m_blImageReadyPosted = false;
        PumpImageReady();
        ContinueClosing();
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
    if (m_blPumping)
    {
        return;
    }
    if (m_bRequestOut)
    {
        // The pages wait in the ring until the window's request has returned:
        // the queue is not to be touched from inside it (the batch's start
        // holds the queue's lock).
        if (m_bScanning && !m_bClosing)
        {
            SetTimer(TIMER_IMAGEREADY, 250);
        }
        return;
    }
    m_blPumping = true;
    KillTimer(TIMER_IMAGEREADY);
    // Each entry is taken out of the ring under the lock and shown after it
    // is released: reading, decoding and a message box never keep the app
    // stage spinning on the lock.
    // Pages may come as fast as they are shown, and the ring then never
    // empties: a run gives the loop back after a short while, so that a
    // close (a signal, Escape, the close box) is taken as soon as a click
    // is, and the pages left go on in a run of their own.
    const auto timepointRunEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(c_i32PumpRunMs);
    bool blFirst = true;
    bool blMoreWaiting = false;
    for (;;)
    {
        OsSyncSpinLock(&m_lockImageReady);
        if (m_lImageReadyCount == 0)
        {
            if (blFirst)
            {
                OSLOG(4, "ImageReadyCallback - no images at this time");
            }
            OsSyncSpinUnlock(&m_lockImageReady);
            break;
        }
        if (!blFirst && std::chrono::steady_clock::now() >= timepointRunEnd)
        {
            blMoreWaiting = true;
            OsSyncSpinUnlock(&m_lockImageReady);
            break;
        }
        blFirst = false;
        const ImageReadyEntry entry = m_aImageReady[m_lImageReadyRead];
        OSLOG(4, "ImageReadyCallback - got slot %d (total %d): call ImageReady: %p %s", m_lImageReadyRead, m_lImageReadyCount, (void *)entry.pSlot,
              Utf8(entry.wszName).c_str());
        m_lImageReadyRead = (m_lImageReadyRead + 1) % MAX_IRCB_SLOTS;
        m_lImageReadyCount--;
        OsSyncSpinUnlock(&m_lockImageReady);
        if (m_bScanning)
        {
            const uint32_t u32Result = m_pQueue->GetSlotStatus(entry.pSlot);
            if (u32Result == 0 || entry.pSlot->m_blNamed)
            {
                // A slot with status 0 reaches the window after its file has
                // its final name; so does a failed one whose file was named
                // (the engine refused its end, its debug copies were not
                // moved): it is in the folder, and the batch goes on after it.
                m_strLastSaved = Utf8(entry.wszName);
                if (entry.pSlot->m_i32SaveSheet != m_lLastNamedSheet)
                {
                    m_vecSheetNamed.clear();
                }
                m_vecSheetNamed.push_back(FileNamePart(m_strLastSaved.c_str()));
                m_lLastNamedSheet = entry.pSlot->m_i32SaveSheet;
                m_lLastNamedCounter = entry.pSlot->m_i32SaveCounter;
                // A failed page's sheet may have images after it that were
                // not saved: that sheet is fed again rather than lose them.
                if (u32Result == 0)
                {
                    m_lLastSavedSheet = entry.pSlot->m_i32SaveSheet;
                    m_lLastSavedSide = entry.pSlot->m_i32SaveSide;
                }
                ShowImage(entry.pSlot, entry.wszName);
            }
            if (m_pQueue->ImageDone(entry.pSlot))
            {
                OSLOG(4, "ImageEnd - session ended");
                // A close that gave the batch up makes its report itself.
                if (!m_bGivingUp)
                {
                    EndBatch();
                    ShowBatchError(u32Result, false);
                }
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
    }
    m_blPumping = false;
    if (blMoreWaiting)
    {
        PostImageReady();
    }
    if (m_bClosing && !blFirst)
    {
        // A close waits for each next page from the last one.
        m_timepointClosingPage = std::chrono::steady_clock::now();
    }
    if (m_bScanning && !m_bClosing)
    {
        // The stop goes to the scanner from the pipeline's thread: a refusal
        // comes back here.
        if (m_pQueue->TakeStopRefused())
        {
            ShowLanguageMessage(this, 1754, "", MB_ICONERROR);
        }
        // After Stop the status line follows the batch: the sheet in the
        // scanner, then the pages saved, then the scanner's release.
        ShowStopping();
        SetTimer(TIMER_IMAGEREADY, 250);
    }
}

bool CVellumDlg::IsImageReadyWaiting()
{
    OsSyncSpinLock(&m_lockImageReady);
    const bool blWaiting = m_lImageReadyCount > 0;
    OsSyncSpinUnlock(&m_lockImageReady);
    return blWaiting;
}

bool CVellumDlg::WaitImageReady(int32_t a_i32Ms)
{
    std::unique_lock<std::mutex> lock(m_mutexImageReady);
    return m_condImageReady.wait_for(lock, std::chrono::milliseconds(a_i32Ms), [this]() {
        OsSyncSpinLock(&m_lockImageReady);
        const bool blWaiting = m_lImageReadyCount > 0;
        OsSyncSpinUnlock(&m_lockImageReady);
        return blWaiting;
    });
}

void CVellumDlg::OnTimer(UINT_PTR a_uIdEvent)
{
    switch (a_uIdEvent)
    {
    case TIMER_REPAINT:
        OSLOG(4, "OnTimer - re-paint images");
        KillTimer(TIMER_REPAINT);
        RepaintImages();
        break;
    case TIMER_IMAGEREADY:
        // Reached only when a loop other than the dialog's dispatched it.
        m_blImageReadyPosted = false;
        if (m_bVerboseDsm)
        {
            OSLOG(4, "OnTimer - keep ImageReadyCallback pump alive");
        }
        break;
    case TIMER_CLOSING:
        // The pages are pumped as they come; this only makes sure of it (a
        // box's loop does not pass the filter) and counts the wait down.
        if (!m_blPumping && IsImageReadyWaiting())
        {
            PumpImageReady();
        }
        ContinueClosing();
        break;
    case TIMER_KICKOFF:
        OSLOG(4, "OnTimer - kick off scan");
        KillTimer(TIMER_KICKOFF);
        ShowForced();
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
        PerformUninstallOnce();
        EndBatch();
        return;
    }
    m_bBatchRequested = 1;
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
    m_bStarting = 1;
    if (!m_pBatchDlg || !m_pBatchDlg->PrepareBatch(m_pTwain, true))
    {
        m_bStarting = 0;
        m_bScanning = 0;
        EndStartCutShort();
        return false;
    }
    m_bStopping = 0;
    SetBusy(true);
    m_lImageCount = 0;
    m_lDisplayNext = 0;
    m_lDisplayFilled = 0;
    m_strLastSaved.clear();
    m_lLastSavedSheet = 0;
    m_lLastNamedSheet = 0;
    m_vecSheetNamed.clear();
    m_lLastNamedCounter = 0;
    m_lGoOnValue = 0;
    m_bStoppedBeforeClose = 0;
    m_lLastSavedSide = 0;
    // The counters speak of this batch from its start, also when it does
    // not start.
    if (!g_bUnattended)
    {
        char sz[256];
        SStrPrintf(sz, sizeof(sz), "%s %d", m_szTotal, 0);
        SetDlgItemText(IDC_TOTAL, sz);
        SetDlgItemText(IDC_NAME, "");
    }
    for (int32_t i = 0; i < m_lDisplayCount; i++)
    {
        m_alDisplayError[i] = 0;
        if (m_apDisplayWnd[i])
        {
            m_apDisplayWnd[i]->Invalidate();
            m_apDisplayWnd[i]->Update();
        }
    }
    SetExitCode(0, true);
    SetExitReport("");
    m_pBatchDlg->GetBatchSettings(m_pBatchSettings);
    const BatchResult batchresult = m_pQueue ? m_pQueue->Start(m_pBatchSettings, m_pTwainScanner, ImageReadyCallback, this, (uint32_t)m_lDisplayCount)
                                             : BATCH_FAILED;
    m_bStarting = 0;
    if (batchresult != BATCH_OK && m_bClosing)
    {
        SetBusy(false);
        m_bScanning = 0;
        EndStartCutShort();
        return false;
    }
    if (batchresult == BATCH_OK && m_bClosing)
    {
        // The scanner answered just as the window was closed: the batch
        // began, and the window's end stops it as it stops any batch.
        OSLOG(128, "closing: the scanner answered as the window was closed, the batch began");
        m_bClosing = 0;
        BeginClosing(m_bClosingSession ? c_i32SessionEndMs : -1);
    }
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
    if (m_wndToolBar.IsCreated())
    {
        m_wndToolBar.EnableButton(IDC_STOP, false);
    }
    if (UiMenu *pmenu = GetMenu())
    {
        pmenu->EnableItem(IDM_STOP, false);
    }
    ShowStopping();
}

void CVellumDlg::ShowStopping()
{
    // The scanner may take long over the sheet in it, or hold a page: the
    // status line says what the window waits for, until the batch ends.
    if (!m_bScanning || !m_bStopping || m_bClosing || g_bUnattended)
    {
        return;
    }
    std::string str;
    if (ScannerReleaseOnly())
    {
        // The scanner had said it had no more pages, and every page is
        // saved: only its release is left.
        str = LanguageText(1858, "");
    }
    else if (ScannerAnswerAfterFailureOnly())
    {
        // The scanner reported a failure (a jam) and every page it sent
        // before is saved: no sheet comes, only its answer to the requests
        // after the failure.
        str = LanguageText(1874, "");
    }
    else if (m_pQueue && m_pQueue->SourceEnded())
    {
        // No sheet is left in the scanner: the pages on their way are named
        // as they are saved.
        str = m_strLastSaved;
    }
    else
    {
        str = LanguageText(1856, std::to_string(QUEUE_STOPLIMIT / 1000).c_str());
    }
    if (GetDlgItemText(IDC_NAME) != str)
    {
        SetDlgItemText(IDC_NAME, str.c_str());
    }
}

void CVellumDlg::ShowImage(CQueueSlot *a_pSlot, const OSWCHAR *a_wszName)
{
    bool blDisplayable = false;
    ImageHeader imageheader = {};
    // A window that is going shows nothing more: its pages are only counted.
    const bool blDisplay = !g_bUnattended && !m_bClosing && m_lDisplayCount > 0 && m_apDisplay[m_lDisplayNext] && m_apDisplayWnd[m_lDisplayNext];
    if (blDisplay)
    {
        uint64_t u64Read = 0;
        m_imagefileinfo = {};
        if (!m_pQueue->ReadImage(a_pSlot, &m_pImageBuffer, &u64Read, &m_lImageBufferCapacity, m_szImageReport, sizeof(m_szImageReport), &m_imagefileinfo))
        {
            // The page is saved; only its copy for the thumbnail could not be
            // read (the log has the cause). A box here would hold the batch
            // for a page that is whole: the thumbnail says it instead.
            OSLOG(1, "ImageLoad failed... the saved file was not read back for display: %s", Utf8(a_wszName).c_str());
        }
        else if (m_pTwain && m_pTwain->ReadImageHeader(m_szImageReport, &imageheader))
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
        // While the window closes or stops its status line says what it
        // waits for.
        if (!m_bClosing && !m_bStopping)
        {
            SetDlgItemText(IDC_NAME, Utf8(a_wszName).c_str());
        }
    }
    if (blDisplay)
    {
        DrawImage(imageheader, blDisplayable);
    }
    AdvanceDisplay();
}

void CVellumDlg::ShowSavedFile(const char *a_szFile, const char *a_szReport)
{
    if (m_lDisplayCount == 0 || !m_apDisplayWnd[m_lDisplayNext] || !m_apDisplay[m_lDisplayNext])
    {
        return;
    }
    ImageHeader imageheader = {};
    SStrCpy(m_szImageReport, sizeof(m_szImageReport), a_szReport ? a_szReport : "");
    m_imagefileinfo = {};
    uint64_t u64Read = 0;
    const bool blJpeg = strstr(m_szImageReport, "<compressionmode>jpeg</compressionmode>") != nullptr;
    const bool blDisplayable = ReadImageFile(a_szFile, &m_pImageBuffer, blJpeg ? 1 : 0, &u64Read, &m_lImageBufferCapacity, &m_imagefileinfo) == 1 &&
                               m_pTwain && m_pTwain->ReadImageHeader(m_szImageReport, &imageheader);
    m_lImageBufferSize = u64Read;
    DrawImage(imageheader, blDisplayable);
    AdvanceDisplay();
}

void CVellumDlg::AdvanceDisplay()
{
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

void CVellumDlg::DrawImage(const ImageHeader &a_imageheader, bool a_bDisplayable)
{
    const int32_t i = m_lDisplayNext;
    int32_t i32Width = 0;
    int32_t i32Height = 0;
    const int32_t i32Bits = a_imageheader.u16BitsPerPixel;
    const void *pvPixels = nullptr;
    bool blKeepOrder = false;
    if (a_bDisplayable)
    {
        a_bDisplayable = DecodeForDisplay(a_imageheader, m_pImageBuffer, m_lImageBufferSize, &m_imagefileinfo, &m_pDecodeBuffer, &m_lDecodeBufferSize, &pvPixels,
                                          &i32Width, &i32Height, &blKeepOrder);
    }
    if (a_bDisplayable)
    {
        const int32_t i32Factor = i32Bits == 24 ? ChooseReduction((uint32_t)i32Width, (uint32_t)i32Height, a_imageheader.u32Resolution, 24, m_lDisplayCount) : 1;
        const int32_t i32Cx = i32Bits == 24 && i32Factor == 2 ? i32Width / 2 : i32Width;
        const int32_t i32Cy = i32Bits == 24 && i32Factor == 2 ? i32Height / 2 : i32Height;
        bool blBitmap = false;
        for (int32_t i32Attempt = 0; i32Attempt < 5 && !blBitmap; i32Attempt++)
        {
            blBitmap = m_apDisplay[i] && m_apDisplay[i]->NewBitmap(i32Cx, i32Cy, i32Bits) == 0;
            if (!blBitmap && !RecreateDisplayWindow())
            {
                return;
            }
        }
        if (!blBitmap || i32Cx <= 0 || i32Cy <= 0)
        {
            a_bDisplayable = false;
        }
        else
        {
            CDISPLAY *pdisplay = m_apDisplay[i];
            CDISPLAY::ScaleReduce(pdisplay->m_pBits, pvPixels, i32Bits, i32Factor, i32Width, i32Height, blKeepOrder);
            pdisplay->m_nBitCount = i32Bits;
            const RECT rect = m_apDisplayWnd[i]->GetClientRect();
            pdisplay->TakePicture(rect.right, rect.bottom);
            m_alDisplayError[i] = 0;
            OSLOG(4, "Displayed image");
        }
    }
    if (!a_bDisplayable)
    {
        m_alDisplayError[i] = 1;
    }
    m_lDisplayDrawing = i;
    m_apDisplayWnd[i]->Invalidate();
    m_apDisplayWnd[i]->Update();
    m_lDisplayDrawing = -1;
}

void CVellumDlg::EndBatch()
{
    KillTimer(TIMER_IMAGEREADY);
    if (m_pBatchDlg && m_pQueue)
    {
        m_pBatchDlg->SetStartingValue(m_pQueue->GetNextStartValue());
    }
    // After Stop the status line said what the window waited for: the last
    // file saved again.
    if (m_bScanning && m_bStopping && !m_bClosing && !g_bUnattended)
    {
        SetDlgItemText(IDC_NAME, m_strLastSaved.c_str());
    }
    m_bScanning = 0;
    SetBusy(false);
    // A window that is going ends already.
    if (g_bUnattended && !m_bClosing)
    {
        EndDialog(IDOK);
    }
}

namespace
{
// The words for a batch that saved no page whole: a kept page that failed
// and stays in the folder (or may come back to it) is a file saved there,
// though not a page, so the report does not say that no file was.
uint32_t NoneSavedId(CImageQueue *a_pqueue)
{
    CBatchProcess *pbatchprocess = a_pqueue ? a_pqueue->GetBatchProcess() : nullptr;
    return pbatchprocess && pbatchprocess->GetLeftBehind()[0] ? 1868 : 1825;
}
} // namespace

void CVellumDlg::ShowBatchError(uint32_t a_u32Result, bool a_bAtStart)
{
    // A batch whose files' sync failed at its end did not end well, whatever
    // its last page said.
    QueueDestinationFault fault = {};
    const bool blHasFault = m_pQueue && m_pQueue->GetDestinationFault(&fault);
    const bool blNotOnDisk = blHasFault && !a_bAtStart && fault.blNotOnDisk;
    const bool blEnded = (a_u32Result == BATCH_OK || a_u32Result == BATCH_END) && !blNotOnDisk;
    // A close stopped the batch only when its source still had images and
    // the operator had not stopped it before: a close that came once the
    // source had no further image, or after Stop, stopped nothing, and the
    // batch ends as any batch that got so far.
    const bool blSourceEnded = m_pQueue && m_pQueue->SourceEnded();
    const bool blClosedStop = m_bClosing && !a_bAtStart && !blSourceEnded && !m_bStoppedBeforeClose;
    if (blEnded && !blClosedStop)
    {
        if (m_bClosing)
        {
            OSLOG(128, blSourceEnded ? "closing during the batch: the batch had reached its end, every page is saved"
                                     : "closing during the batch: the batch had been stopped, every page is saved");
        }
        return;
    }
    if (blEnded)
    {
        // Pages were left in the feeder or the folder: a batch that did not
        // run to its end is not a success, whatever ended it.
        SetExitCode(540, false);
    }
    const bool blScanner = m_pBatchSettings && m_pBatchSettings->m_bScannerSource;
    const bool blCounted = m_pBatchSettings && m_pBatchSettings->m_bProcessImages;
    int32_t i32Id = (int32_t)BatchMessageId(a_u32Result, a_bAtStart, blScanner);
    if (a_u32Result == BATCH_FATAL)
    {
        m_bRestartRequired = 1;
    }
    m_lGoOnValue = 0;
    // A destination that did not take the pages: the message says which
    // folder, why, what was saved and where the operator goes on.
    std::string strDetail;
    if (!blEnded && blHasFault &&
        (a_u32Result == BATCH_DESTINATION || a_u32Result == BATCH_PERMISSION || a_u32Result == BATCH_FAILED || blNotOnDisk) &&
        fault.blAtStart == a_bAtStart)
    {
        if (fault.iErrno == ENOTEMPTY)
        {
            i32Id = 1805;
        }
        else if ((a_u32Result == BATCH_PERMISSION || (blNotOnDisk && (a_u32Result == BATCH_OK || a_u32Result == BATCH_END))) &&
                 (fault.iErrno == ENOSPC || fault.iErrno == EDQUOT))
        {
            // A full disk is told as one, whether a page met it or the
            // folder's sync at the end of a batch that ended well otherwise.
            i32Id = a_bAtStart ? 1820 : 1821;
        }
        // Every image before the one that failed reached the window first;
        // after a failed sync alone there is no place to go on from. The
        // page that failed is the first not saved: the next batch gives it
        // its counter.
        const int32_t i32NextImage = fault.blNotOnDisk && fault.i32NextSheet == 0 ? 0 : m_lImageCount + 1;
        const bool blGoOn = !a_bAtStart && (blScanner ? fault.i32NextSheet > 0 : i32NextImage > 0);
        m_lGoOnValue = blGoOn && blCounted ? fault.i32NextCounter : 0;
        // A batch the destination refused at its start says where to go on
        // as every early end does: nothing was saved, so from its first
        // sheet or image and its own starting value.
        QueueDestinationFault faultShown = fault;
        if (a_bAtStart)
        {
            faultShown.szLastSaved[0] = 0;
            faultShown.i32NextSheet = 1;
            faultShown.blNotOnDisk = false;
            m_lGoOnValue = blCounted && m_pBatchSettings ? m_pBatchSettings->m_lStartingValue : 0;
        }
        strDetail = DestinationFaultText(faultShown, true, blScanner, a_bAtStart ? 1 : i32NextImage, m_lGoOnValue,
                                         blScanner ? SheetSavedText(faultShown.i32NextSheet) : "", NoneSavedId(m_pQueue));
    }
    // An image of the source folder that could not be read, or an image the
    // transfer folder (under the log folder) could not hold: its cause.
    // So does a source folder refused at the start (501): a fault at the
    // start is this start's, the queue's start having cleared the one of the
    // batch before.
    std::string strReason;
    if (!blEnded && !blScanner && strDetail.empty() && m_pQueue && m_pQueue->GetBatchProcess())
    {
        char szFile[640];
        const uint32_t u32Reason = m_pQueue->GetBatchProcess()->GetReadFault(szFile, sizeof(szFile));
        if (u32Reason)
        {
            strReason = FileFaultText(u32Reason, szFile, m_pQueue->GetBatchProcess()->GetReadErrno());
        }
    }
    if (!blEnded && blScanner && !a_bAtStart && strDetail.empty() && m_pTwain)
    {
        char szFolder[512];
        const int iErrno = m_pTwain->GetTransferFault(szFolder, sizeof(szFolder));
        if (iErrno)
        {
            strReason = TransferFaultText(szFolder, iErrno);
        }
    }
    // A batch that ends early says where it got to and where to go on, in
    // the box as on standard error: the folder, the last file saved, the
    // sheet or image to go on from and the starting value.
    std::string strFacts = strDetail.empty() && !a_bAtStart ? BatchProgressText(strReason) : strDetail;
    if (a_bAtStart && strFacts.empty() && !strReason.empty())
    {
        strFacts = LanguageText(1823, strReason.c_str());
    }
    const char *szArgument = a_u32Result == BATCH_NO_PACKAGE && m_pBatchSettings ? m_pBatchSettings->m_szSerialNumber : "";
    // The log and the run's report have what the box says before it is
    // shown: a box answered for the operator (the session ends while it is
    // up) still leaves them. Where no one reads a box (the window goes, an
    // unattended run), they tell the person who started the run instead.
    // A failure met before the close (a jam) is the batch's first, and heads
    // its report alone.
    std::string strReport = blClosedStop && (blEnded || !m_bFailedBeforeClose) ? LanguageText(1840, "") : "";
    if (!blEnded)
    {
        strReport += (strReport.empty() ? "" : "\n\n") + LanguageText((uint32_t)i32Id, szArgument);
    }
    if (!strFacts.empty())
    {
        strReport += (strReport.empty() ? "" : "\n\n") + strFacts;
    }
    ReportBatchEnd(strReport, blEnded ? 128 : 1);
    // The next batch in this window goes on from there.
    if (m_lGoOnValue > 0 && m_pBatchDlg)
    {
        m_pBatchDlg->SetStartingValue(m_lGoOnValue);
    }
    if (!blEnded && !m_bClosing)
    {
        ShowLanguageMessageDetail(this, (uint32_t)i32Id, szArgument, strFacts.c_str(), MB_ICONERROR);
    }
}

std::string CVellumDlg::BatchProgressText(const std::string &a_strReason, int32_t a_i32NextSheet)
{
    std::string str = LanguageText(1822, m_pBatchSettings ? m_pBatchSettings->m_szDestinationFolder : "");
    if (!a_strReason.empty())
    {
        str += "\n" + LanguageText(1823, a_strReason.c_str());
    }
    str += "\n" + (m_strLastSaved.empty() ? LanguageText(NoneSavedId(m_pQueue), "") : LanguageText(1824, FileNamePart(m_strLastSaved.c_str())));
    int32_t i32Sheet = 0;
    if (m_pBatchSettings && m_pBatchSettings->m_bScannerSource)
    {
        // The first sheet with a page not saved.
        i32Sheet = SheetToFeedNext(a_i32NextSheet);
        str += "\n" + LanguageText(1826, std::to_string(i32Sheet).c_str()) + SheetSavedText(i32Sheet);
    }
    else
    {
        str += "\n" + LanguageText(1842, std::to_string(m_lImageCount + 1).c_str());
    }
    m_lGoOnValue = GoOnStartValue(i32Sheet);
    if (m_lGoOnValue > 0)
    {
        str += "\n" + LanguageText(1850, std::to_string(m_lGoOnValue).c_str());
    }
    return str;
}

int32_t CVellumDlg::GoOnStartValue(int32_t a_i32NextSheet)
{
    // Pages of an unprocessed batch keep their transfer names: no counter.
    if (!m_pBatchSettings || !m_pBatchSettings->m_bProcessImages)
    {
        return 0;
    }
    const int32_t i32Start = m_pBatchSettings->m_lStartingValue;
    if (m_pBatchSettings->m_bScannerSource)
    {
        if (a_i32NextSheet < 1)
        {
            return 0;
        }
        // One counter a sheet, from the last page named on (its counter has
        // moved past names found taken, and the next batch follows it).
        return m_lLastNamedCounter > 0 ? m_lLastNamedCounter + (a_i32NextSheet - m_lLastNamedSheet) : i32Start + (a_i32NextSheet - 1);
    }
    if (m_lImageCount == 0 || m_lLastNamedCounter == 0)
    {
        return i32Start;
    }
    // The image to go on from takes the last counter again when it is the
    // same sheet's as the last image saved (its name the same before the
    // first dot), else the next one.
    CBatchProcess *pbatchprocess = m_pQueue ? m_pQueue->GetBatchProcess() : nullptr;
    char szNext[512];
    char szLast[512];
    if (pbatchprocess && pbatchprocess->GetListName(m_lImageCount + 1, szNext, sizeof(szNext)) &&
        pbatchprocess->GetListName(m_lImageCount, szLast, sizeof(szLast)))
    {
        const std::string strNext = szNext;
        const std::string strLast = szLast;
        if (strNext.substr(0, strNext.find('.')) == strLast.substr(0, strLast.find('.')))
        {
            return m_lLastNamedCounter;
        }
    }
    return m_lLastNamedCounter + 1;
}

std::string CVellumDlg::SheetSavedText(int32_t a_i32Sheet)
{
    if (a_i32Sheet < 1 || !m_pBatchSettings || !m_pBatchSettings->m_bScannerSource)
    {
        return std::string();
    }
    const bool blKept = !m_pBatchSettings->m_bProcessImages;
    const bool blOfSheet = a_i32Sheet == m_lLastNamedSheet;
    std::string str;
    if (blOfSheet)
    {
        for (const std::string &strFile : m_vecSheetNamed)
        {
            str += "\n" + LanguageText(blKept ? 1860 : 1855, strFile.c_str());
        }
    }
    // A kept page that failed is taken back out of the folder; one the disk
    // did not let go is a page of the sheet fed again, to leave out too.
    CBatchProcess *pbatchprocess = blKept && m_pQueue ? m_pQueue->GetBatchProcess() : nullptr;
    const std::string strLeftBehind = pbatchprocess ? pbatchprocess->GetLeftBehind() : "";
    if (!strLeftBehind.empty())
    {
        str += "\n" + LanguageText(pbatchprocess->LeftBehindRemoved() ? 1870 : 1865, strLeftBehind.c_str());
        // The part of its line the list still ends in, which the page's own
        // leave-out (by its whole line) does not take.
        if (pbatchprocess->GetCutLine()[0])
        {
            str += "\n" + LanguageText(1869, pbatchprocess->GetCutLine());
        }
    }
    // A kept folder takes no second batch (it must be empty at a start):
    // the sheets go on into a new folder, and the two are processed one
    // after the other, the pages kept of the sheet fed again left out of
    // the first. Processing gives a sheet's pages one counter, the next
    // sheet the next, so the new folder's first sheet follows the first
    // folder's sheets before it.
    if (blKept && (m_lLastNamedSheet > 0 || !strLeftBehind.empty()))
    {
        const int32_t i32Before = a_i32Sheet - 1;
        const std::string strStart = i32Before > 0 ? "S + " + std::to_string(i32Before) : std::string("S");
        str += "\n" + LanguageText(blOfSheet || !strLeftBehind.empty() ? 1861 : 1862, strStart.c_str());
    }
    // A batch that kept nothing leaves its folder empty again, for the same
    // batch fed again; a folder the disk did not let be emptied takes none.
    else if (blKept && pbatchprocess && pbatchprocess->KeptNothingButFiles())
    {
        // It names exactly what stays there.
        const uint32_t u32Kept = !pbatchprocess->KeptSettings() ? 1884 : (pbatchprocess->KeptList() ? 1866 : 1885);
        str += "\n" + LanguageText(u32Kept, "");
    }
    return str;
}

int32_t CVellumDlg::SheetToFeedNext(int32_t a_i32ScannerSheet)
{
    // Pages are saved in the order the scanner sent them: the last one saved
    // ends its sheet when it is the sheet's last image, else the sheet's
    // other images were not saved and it is fed again.
    const int32_t i32Sides = m_pTwain ? m_pTwain->GetSidesPerSheet() : 2;
    const bool blWhole = i32Sides <= 1 || m_lLastSavedSide >= i32Sides;
    int32_t i32Sheet = m_lLastSavedSheet > 0 && !blWhole ? m_lLastSavedSheet : m_lLastSavedSheet + 1;
    if (a_i32ScannerSheet > 0 && a_i32ScannerSheet < i32Sheet)
    {
        i32Sheet = a_i32ScannerSheet;
    }
    return i32Sheet;
}

void CVellumDlg::ReportBatchEnd(const std::string &a_strText, uint32_t a_u32Level)
{
    for (size_t sizetLine = 0; sizetLine < a_strText.size();)
    {
        size_t sizetEnd = a_strText.find('\n', sizetLine);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strText.size();
        }
        if (sizetEnd > sizetLine)
        {
            OSLOG(a_u32Level, "batch end: %s", a_strText.substr(sizetLine, sizetEnd - sizetLine).c_str());
        }
        sizetLine = sizetEnd + 1;
    }
    SetExitReport(a_strText.c_str());
}

namespace
{
// A disk's error in the operator's words: the common ones as the string
// table says them, any other as the system says it.
void FaultCauseText(int a_iErrno, char *a_szReason, uint64_t a_u64Reason)
{
    switch (a_iErrno)
    {
    case EROFS:
        LoadLanguageString(1830, a_szReason, a_u64Reason);
        break;
    case ENOSPC:
    case EDQUOT:
        LoadLanguageString(1831, a_szReason, a_u64Reason);
        break;
    case EACCES:
    case EPERM:
        LoadLanguageString(1832, a_szReason, a_u64Reason);
        break;
    case ENOTEMPTY:
        LoadLanguageString(1833, a_szReason, a_u64Reason);
        break;
    case 0:
        LoadLanguageString(1834, a_szReason, a_u64Reason);
        break;
    default:
        SStrCpy(a_szReason, a_u64Reason, strerror(a_iErrno));
        break;
    }
}
} // namespace

std::string FileFaultText(uint32_t a_u32Id, const char *a_szFile, int a_iErrno)
{
    if (!a_iErrno)
    {
        return LanguageText(a_u32Id, a_szFile);
    }
    char szReason[256] = {};
    FaultCauseText(a_iErrno, szReason, sizeof(szReason));
    return LanguageText(a_u32Id, (std::string(a_szFile) + " (" + szReason + ")").c_str());
}

std::string TransferFaultText(const char *a_szFolder, int a_iErrno)
{
    return FileFaultText(1857, a_szFolder, a_iErrno);
}

std::string DestinationFaultText(const QueueDestinationFault &a_queuedestinationfault, bool a_blDuring, bool a_blScanner, int32_t a_i32NextImage,
                                 int32_t a_i32StartValue, const std::string &a_strSheetSaved, uint32_t a_u32NoneSaved)
{
    char szReason[256] = {};
    FaultCauseText(a_queuedestinationfault.iErrno, szReason, sizeof(szReason));
    std::string str;
    auto add = [&](uint32_t a_u32Id, const char *a_szArgument) {
        str += str.empty() ? "" : "\n";
        str += LanguageText(a_u32Id, a_szArgument);
    };
    add(1822, a_queuedestinationfault.szFolder);
    add(1823, szReason);
    if (a_blDuring && a_queuedestinationfault.blNotOnDisk)
    {
        add(1843, "");
    }
    if (a_blDuring)
    {
        const char *pszLast = strrchr(a_queuedestinationfault.szLastSaved, '/');
        if (a_queuedestinationfault.szLastSaved[0])
        {
            add(1824, pszLast ? pszLast + 1 : a_queuedestinationfault.szLastSaved);
        }
        else
        {
            add(a_u32NoneSaved, "");
        }
        if (a_blScanner && a_queuedestinationfault.i32NextSheet > 0)
        {
            add(1826, std::to_string(a_queuedestinationfault.i32NextSheet).c_str());
            str += a_strSheetSaved;
        }
        else if (!a_blScanner && a_i32NextImage > 0)
        {
            add(1842, std::to_string(a_i32NextImage).c_str());
        }
        if (a_i32StartValue > 0)
        {
            add(1850, std::to_string(a_i32StartValue).c_str());
        }
    }
    return str;
}

void CVellumDlg::FinishBatchBeforeClosing(int32_t a_i32LimitMs)
{
    if (!m_bScanning || !m_pQueue)
    {
        return;
    }
    BeginClosing(a_i32LimitMs);
    // No message loop runs here (the window's own has ended): the ring is
    // waited for and pumped directly.
    while (m_bScanning)
    {
        const int64_t i64Wait = ClosingWaitLeft();
        if (i64Wait <= 0 || !WaitImageReady((int32_t)std::min<int64_t>(i64Wait, INT32_MAX)))
        {
            break;
        }
        PumpImageReady();
    }
    if (m_bScanning && ScannerReleaseOnly())
    {
        // The scanner had said it had no more pages and every page it sent
        // is saved: the batch ran to its end, only the scanner's release
        // did not come. Its request is given up (the process then ends
        // without unloading the scanner's libraries); nothing is to go on
        // from.
        OSLOG(128, "closing during the batch: the batch had reached its end, every page is saved; the scanner did not answer its release");
        if (m_pTwain)
        {
            m_pTwain->AbandonCall(nullptr, nullptr);
        }
        EndBatch();
    }
    if (m_bScanning)
    {
        // The stages are ended by force when the window goes: the pages they
        // still hold are lost, which the report and the exit code say.
        OSLOG(1, "closing during the batch: the batch did not end in time");
        // The code first: the request given up fails in the pipeline, and
        // that failure is not the cause. A failure the scanner had answered
        // before it stopped answering (a jam) is the batch's first.
        const bool blScanner = m_pBatchSettings && m_pBatchSettings->m_bScannerSource;
        const int32_t i32FailureBefore = blScanner && m_pTwain ? m_pTwain->GetFailureAnswered() : 0;
        SetExitCode(i32FailureBefore != 0 ? 530 : 540, false);
        // A scanner that stopped answering in the middle of a page would
        // hold the pipeline and the TWAIN session for ever: its request is
        // given up, and that page's sheet is the one to feed again. No
        // further request of the pipeline goes to the scanner, also when it
        // answers at this very moment.
        int32_t i32Sheet = 0;
        int32_t i32Side = 0;
        TwainRequestKind twainrequestkind = TWAIN_REQUEST_NONE;
        std::string strPage;
        const bool blGivenUp = m_pTwain && m_pTwain->GiveUpScan(&i32Sheet, &i32Side, &twainrequestkind);
        // Then the pipeline takes and names nothing more, before the report
        // is made: the folder holds exactly what the report says. The pages
        // named meanwhile (a page the scanner's last answer completed may
        // still be) reach the window and the report; the others are not
        // saved.
        m_pQueue->StopTakingPages();
        TakePagesNamed();
        // Whether only the page in transfer is missing: every page the
        // scanner had sent went through to its file, none was left in a
        // slot (the failure of the request given up is no page).
        bool blPagesHeld = false;
        for (int32_t i = 0; i < QUEUE_SLOTS; i++)
        {
            const uint32_t u32State = m_pQueue->GetSlotState(i);
            blPagesHeld = blPagesHeld || (u32State >= HAVEIMAGE && u32State <= IMAGESAVING && m_pQueue->GetSlotStatus(m_pQueue->GetSlot(i)) == BATCH_OK);
        }
        // The scanner may answer at the very moment of the give-up with the
        // rest of its page, which is then saved: the report follows the
        // pages saved (in the scanner's order), not the page the request
        // was for.
        if (i32Sheet > 0 && i32Side > 0 && (m_lLastSavedSheet > i32Sheet || (m_lLastSavedSheet == i32Sheet && m_lLastSavedSide >= i32Side)))
        {
            OSLOG(128, "closing during the batch: the page the scanner was sending (sheet %d, image %d) came whole and is saved", (int)i32Sheet, (int)i32Side);
            i32Sheet = 0;
        }
        if (blGivenUp && i32Sheet > 0 && i32Side > 0)
        {
            strPage = "\n\n" + LanguageText(i32Side > 1 ? 1849 : 1848, std::to_string(i32Sheet).c_str());
        }
        if (i32FailureBefore != 0)
        {
            // The scanner had failed the batch (a jam) before it stopped
            // answering: that failure is the batch's first, and the batch
            // ends as that failure ends it, its page not sent.
            OSLOG(1, "closing during the batch: the scanner had failed the batch (%d) before it stopped answering", (int)i32FailureBefore);
            const uint32_t u32Id = BatchMessageId(CImageQueueInput::MapTwainResult(i32FailureBefore), false, blScanner);
            ReportBatchEnd(LanguageText(u32Id, "") + "\n\n" + BatchProgressText("", i32Sheet), 1);
        }
        else
        {
            // What the scanner held at the give-up: a page, or a request of
            // no page (the stop, the end of a page that came whole, the
            // scan's end); so also when its answer came in that same moment.
            uint32_t u32Id = 1841;
            if (blScanner && !blPagesHeld)
            {
                switch (twainrequestkind)
                {
                case TWAIN_REQUEST_STOPFEEDER: u32Id = 1859; break;
                case TWAIN_REQUEST_ENDXFER: u32Id = 1863; break;
                case TWAIN_REQUEST_ENDSCAN: u32Id = 1864; break;
                default: u32Id = 1851; break;
                }
            }
            ReportBatchEnd(LanguageText(u32Id, "") + strPage + "\n\n" + BatchProgressText("", i32Sheet), 1);
        }
        EndBatch();
    }
}

void CVellumDlg::TakePagesNamed()
{
    if (m_blPumping || m_bRequestOut)
    {
        // (The pump cannot run from inside itself or a request.)
        return;
    }
    // The app stage hands on every page named (and a slot that ends the
    // batch) at once; the wait is only for its thread to come round.
    m_bGivingUp = 1;
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUEUE_STOPLIMIT);
    for (;;)
    {
        bool blOnTheirWay = IsImageReadyWaiting();
        for (int32_t i = 0; i < QUEUE_SLOTS && !blOnTheirWay; i++)
        {
            const uint32_t u32State = m_pQueue->GetSlotState(i);
            blOnTheirWay = u32State == IMAGESAVED || u32State == IMAGEAPP;
        }
        if (!blOnTheirWay || std::chrono::steady_clock::now() >= timepointEnd)
        {
            break;
        }
        WaitImageReady(100);
        PumpImageReady();
    }
    m_bGivingUp = 0;
}

void CVellumDlg::EndBeforeBatchBegan()
{
    m_bClosing = 1;
    m_bBatchRequested = 1;
    OSLOG(128, "closing before the batch began: no image was read");
    SetExitCode(540, false);
    if (GetExitCode() != 540)
    {
        // An earlier failure is the run's, and says its own.
        return;
    }
    // The batch as it would have run: its destination and its source's kind.
    if (m_pBatchDlg && m_pBatchSettings)
    {
        m_pBatchDlg->GetBatchSettings(m_pBatchSettings);
    }
    m_lImageCount = 0;
    m_strLastSaved.clear();
    m_lLastSavedSheet = 0;
    m_lLastSavedSide = 0;
    m_lLastNamedSheet = 0;
    m_vecSheetNamed.clear();
    ReportBatchEnd(LanguageText(1840, "") + "\n\n" + BatchProgressText(), 1);
}

void CVellumDlg::EndStartCutShort()
{
    if (!m_bClosing)
    {
        return;
    }
    // The start waited for the scanner when the window was closed: the
    // batch asked for did not begin, which the exit code and the report say
    // (a failure the given-up request brought is not the cause).
    OSLOG(128, "closing while the batch was starting: the batch did not begin");
    SetExitCode(540, true);
    EndBeforeBatchBegan();
}

void CVellumDlg::BeginClosing(int32_t a_i32LimitMs)
{
    const auto timepointNow = std::chrono::steady_clock::now();
    if (a_i32LimitMs >= 0)
    {
        const auto timepointEnd = timepointNow + std::chrono::milliseconds(a_i32LimitMs);
        if (!m_blClosingEnd || timepointEnd < m_timepointClosingEnd)
        {
            m_timepointClosingEnd = timepointEnd;
            m_blClosingEnd = true;
        }
    }
    if (m_bClosing)
    {
        return;
    }
    m_timepointClosingPage = timepointNow;
    // What Stop does, and a folder batch too reads no further image: every
    // image already taken is processed and saved before the window goes.
    m_bClosing = 1;
    m_bStoppedBeforeClose = m_bStopping;
    // A failure already met (a jam, also one whose status or scan's end the
    // scanner has not answered yet) ended the batch before the close did.
    m_bFailedBeforeClose = GetExitCode() != 0 || (m_pBatchSettings && m_pBatchSettings->m_bScannerSource && m_pTwain && m_pTwain->GetFailureAnswered() != 0);
    m_bStopping = 1;
    KillTimer(TIMER_IMAGEREADY);
    OSLOG(128, "closing during the batch: no further page is taken, the pages taken are saved first");
    if (!m_pQueue->IssueClose())
    {
        OSLOG(1, "closing during the batch: the scanner did not take the request to stop");
    }
}

bool CVellumDlg::ScannerReleaseOnly()
{
    if (!m_pQueue || !m_pBatchSettings || !m_pBatchSettings->m_bScannerSource || !m_pQueue->SourceEnded())
    {
        return false;
    }
    // No page between the scanner and its file, none waiting for the
    // window: at most the slot that carries the scan's end (the input stage
    // claims none after it said so).
    for (int32_t i = 0; i < QUEUE_SLOTS; i++)
    {
        if (m_pQueue->GetSlotState(i) >= HAVEIMAGE && m_pQueue->GetSlotStatus(m_pQueue->GetSlot(i)) != BATCH_END)
        {
            return false;
        }
    }
    return !IsImageReadyWaiting();
}

bool CVellumDlg::ScannerAnswerAfterFailureOnly()
{
    if (!m_pQueue || !m_pTwain || !m_pBatchSettings || !m_pBatchSettings->m_bScannerSource || m_pTwain->GetFailureAnswered() == 0)
    {
        return false;
    }
    // No page between the scanner and its file: at most the failure's own
    // slot on its way.
    for (int32_t i = 0; i < QUEUE_SLOTS; i++)
    {
        if (m_pQueue->GetSlotState(i) >= HAVEIMAGE && m_pQueue->GetSlotStatus(m_pQueue->GetSlot(i)) == BATCH_OK)
        {
            return false;
        }
    }
    return true;
}

int64_t CVellumDlg::ClosingWaitLeft() const
{
    auto timepointEnd = m_timepointClosingPage + std::chrono::milliseconds(QUEUE_STOPLIMIT);
    if (m_blClosingEnd && m_timepointClosingEnd < timepointEnd)
    {
        timepointEnd = m_timepointClosingEnd;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(timepointEnd - std::chrono::steady_clock::now()).count();
}

bool CVellumDlg::CloseAfterBatch(int32_t a_i32LimitMs, bool a_blSessionEnd)
{
    if (m_bClosing)
    {
        // The window is going already: a second close adds nothing; the
        // session's end only shortens the wait to what the session leaves.
        OSLOG(4, "Already closing");
        m_bClosingSession = m_bClosingSession || a_blSessionEnd;
        BeginClosing(a_i32LimitMs);
        return true;
    }
    if (!m_bScanning || !m_pQueue || !IsRunning())
    {
        return false;
    }
    m_bClosingWait = 1;
    m_bClosingSession = a_blSessionEnd ? 1 : 0;
    BeginClosing(a_i32LimitMs);
    SetEndPending(true);
    // Stop is taken (greyed now), and so are the commands that would start or
    // change a batch, until the window goes.
    SetBusy(true);
    SetTimer(TIMER_CLOSING, 1000);
    // Pages already waiting go through the loop like the later ones.
    PostImageReady();
    ContinueClosing();
    return true;
}

void CVellumDlg::ContinueClosing()
{
    // A request of the window's own still out is given up first (the close
    // said so); its caller goes on before the window ends.
    if (!m_bClosingWait || m_blPumping || m_bRequestOut)
    {
        return;
    }
    const int64_t i64Left = ClosingWaitLeft();
    if (m_bScanning && i64Left > 0)
    {
        if (!g_bUnattended)
        {
            const bool blScanner = m_pBatchSettings && m_pBatchSettings->m_bScannerSource;
            const std::string strSeconds = std::to_string((i64Left + 999) / 1000);
            // What the batch waits for: the images read (a folder), the
            // scanner's release after its last page, its answer after a
            // failure it reported (a jam: no page comes after it), or a page.
            const uint32_t u32Id = !blScanner ? 1853 : ScannerReleaseOnly() ? 1854 : ScannerAnswerAfterFailureOnly() ? 1867 : 1852;
            SetDlgItemText(IDC_NAME, LanguageText(u32Id, strSeconds.c_str()).c_str());
        }
        return;
    }
    // The batch has ended, or the wait is over: the end as a close without
    // the loop ends, then the window's.
    KillTimer(TIMER_CLOSING);
    m_bClosingWait = 0;
    FinishBatchBeforeClosing(0);
    if (m_bClosingSession)
    {
        if (m_pQueue)
        {
            m_pQueue->Stop(true);
        }
        if (m_pTwain)
        {
            m_bReleasingScanner = 1;
            m_pTwain->Shutdown();
        }
    }
    SetEndPending(false);
    // A dialog opened meanwhile (About) would hold the window's end until
    // someone closed it.
    UiEndModalDialogsAbove(this);
    EndDialog(IDCANCEL);
}

void CVellumDlg::OnRequestOut(bool a_blOut)
{
    m_bRequestOut = a_blOut ? 1 : 0;
    if (a_blOut)
    {
        m_timepointRequestOut = std::chrono::steady_clock::now();
    }
}

void CVellumDlg::OnWaitingForScanner(bool a_blWaiting)
{
    m_bWaitingForScanner = a_blWaiting ? 1 : 0;
    if (m_bReleasingScanner)
    {
        return;
    }
    UiMenu *pmenu = GetMenu();
    if (a_blWaiting)
    {
        OSLOG(4, "Waiting for the scanner: the commands are greyed until it answers");
        for (size_t i = 0; i < std::size(s_acommand); i++)
        {
            const Command &command = s_acommand[i];
            m_ablButtonEnabled[i] = m_wndToolBar.IsCreated() && m_wndToolBar.IsButtonEnabled(command.u32Button);
            m_ablMenuEnabled[i] = pmenu && pmenu->IsItemEnabled(command.u32Menu);
            if (OfferedWhileWaitingForScanner(command.u32Button))
            {
                continue;
            }
            if (m_wndToolBar.IsCreated())
            {
                m_wndToolBar.EnableButton(command.u32Button, false);
            }
            if (pmenu)
            {
                pmenu->EnableItem(command.u32Menu, false);
            }
        }
        UpdateWindow();
        return;
    }
    if (m_bClosing)
    {
        // A close came meanwhile: its commands stay greyed.
        SetBusy(true);
        return;
    }
    for (size_t i = 0; i < std::size(s_acommand); i++)
    {
        const Command &command = s_acommand[i];
        if (m_wndToolBar.IsCreated())
        {
            m_wndToolBar.EnableButton(command.u32Button, m_ablButtonEnabled[i]);
        }
        if (pmenu)
        {
            pmenu->EnableItem(command.u32Menu, m_ablMenuEnabled[i]);
        }
    }
    UpdateWindow();
}

bool CVellumDlg::OfferedWhileWaitingForScanner(uint32_t a_u32Button) const
{
    return a_u32Button == IDC_ABOUT || (a_u32Button == IDC_STOP && m_bScanning && !m_bStarting);
}

bool CVellumDlg::GivesUpScannerRequest()
{
    if (m_bGiveUpRequest)
    {
        return true;
    }
    const auto timepointNow = std::chrono::steady_clock::now();
    const int64_t i64Waited = std::chrono::duration_cast<std::chrono::milliseconds>(timepointNow - m_timepointRequestOut).count();
    // The session ends while a dialog above the window (the batch dialog,
    // the driver's settings window) holds the window's end: a request that
    // was out already is given up; one sent since gets the session's limit.
    const int64_t i64SinceEnd = SessionEndSinceMs();
    if (i64SinceEnd >= 0 && (i64Waited > i64SinceEnd || i64SinceEnd >= c_i32SessionEndMs))
    {
        // The window goes as a close while it waits makes it go: a Start
        // cut short says so, whichever dialog (About too) held the end.
        if (!m_bReleasingScanner)
        {
            CloseWhileWaitingForScanner(true);
        }
        return true;
    }
    if (m_bReleasingScanner)
    {
        // The roll-out of the session as the window goes: a scanner silent
        // at it keeps the program no longer than a close keeps it for a page,
        // nor beyond the close's own limit.
        auto timepointEnd = m_timepointRequestOut + std::chrono::milliseconds(QUEUE_STOPLIMIT);
        if (m_blClosingEnd && m_timepointClosingEnd < timepointEnd)
        {
            timepointEnd = m_timepointClosingEnd;
        }
        return timepointNow >= timepointEnd;
    }
    return false;
}

bool CVellumDlg::CloseWhileWaitingForScanner(bool a_blSessionEnd)
{
    // From the moment the request goes out, also before the window greys its
    // commands for it: a close is the same at any moment of a request.
    if (!m_bRequestOut)
    {
        return false;
    }
    if (!m_bGiveUpRequest)
    {
        OSLOG(128, "closing while the scanner does not answer a request of the window: the request is given up");
    }
    m_bGiveUpRequest = 1;
    m_bClosingSession = m_bClosingSession || a_blSessionEnd;
    if (m_bScanning && !m_bStarting)
    {
        // A running batch: the close waits for its pages as any close does.
        return false;
    }
    // Nothing is saved by waiting: the window ends as soon as the request's
    // caller has gone on, asking no one anything on its way (the batch
    // dialog, a start cut short and its boxes).
    m_bClosing = 1;
    MessageBoxEndAll(true);
    if (m_pBatchDlg)
    {
        m_pBatchDlg->CancelForClose();
    }
    UiEndModalDialogsAbove(this);
    EndDialog(IDCANCEL);
    return true;
}

void CVellumDlg::OnCancel()
{
    if (m_bClosing)
    {
        OSLOG(4, "Already closing");
        return;
    }
    if (CloseWhileWaitingForScanner(false))
    {
        return;
    }
    // The framework's cancel ends the window at once, but not before the
    // pages a running batch has taken are saved: the window stays, its loop
    // running, until then.
    if (!CloseAfterBatch(-1))
    {
        CDialog::OnCancel();
    }
}

void CVellumDlg::OnDestroy()
{
    OSLOG(4, "OnDestroy()...");
    m_bReleasingScanner = 1;
    // Ended from outside while a close waited: the wait goes on here.
    m_bClosingWait = 0;
    StopActivateWatch();
    FinishBatchBeforeClosing(-1);
    if (m_pQueue)
    {
        m_pQueue->Stop(true);
    }
    FreeImageBuffers();
    for (int32_t i = 0; i < MAX_DISPLAY_WINDOWS; i++)
    {
        if (m_apDisplayWnd[i])
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_apDisplayWnd[i]);
            delete m_apDisplayWnd[i];
            m_apDisplayWnd[i] = nullptr;
        }
    }
    for (int32_t i = 0; i < MAX_DISPLAY_WINDOWS; i++)
    {
        DeleteLogged(m_apDisplay[i]);
    }
    m_wndToolBar.Destroy();
    m_wndAboutBar.Destroy();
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
    // The signal was waiting when the window came up, or came while it was
    // starting: a script that reads the exit code must not take a batch that
    // never ran for a batch done.
    if (CloseWhileWaitingForScanner(true))
    {
        return;
    }
    if (g_bUnattended && !g_bUninstall && !m_bBatchRequested && !m_bScanning)
    {
        EndBeforeBatchBegan();
    }
    // The uninstaller takes the run's end for the clean-up done: short, and
    // harmless to run again, it runs before the window goes, whenever the
    // signal came (also before the start's timer).
    else if (g_bUninstall && !m_bBatchRequested)
    {
        OSLOG(128, "closing before the clean-up began: it runs first");
        PerformUninstallOnce();
    }
    // A running batch is waited for with the window's loop running; the
    // window ends itself then (the session's end leaves it to, see
    // SetEndPending).
    else if (IsRunning() && CloseAfterBatch(c_i32SessionEndMs, true))
    {
        return;
    }
    FinishBatchBeforeClosing(c_i32SessionEndMs);
    if (m_pQueue)
    {
        m_pQueue->Stop(true);
    }
    if (m_pTwain)
    {
        m_bReleasingScanner = 1;
        m_pTwain->Shutdown();
    }
}
