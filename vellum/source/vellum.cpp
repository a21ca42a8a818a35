#include "vellum.h"

#include <cstdio>
#include <string>

#include "appdata.h"
#include "commandline.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cossync.h"
#include "vellumdlg.h"

namespace
{
std::string s_strInstanceName;

// The title a second interactive start raises: a named event that the first
// instance's window watches.
std::string ActivateName()
{
    return std::string(GetSingleInstanceName()) + " activate";
}
} // namespace

const char *GetSingleInstanceName()
{
    if (s_strInstanceName.empty())
    {
        s_strInstanceName = GetProductTitle(false);
    }
    return s_strInstanceName.c_str();
}

CVellumApp::CVellumApp() {}

CVellumApp::~CVellumApp()
{
    delete m_possyncInstance;
}

void CVellumApp::SetArguments(int a_iArgc, const char *const *a_aszArgv)
{
    m_iArgc = a_iArgc;
    m_aszArgv = a_aszArgv;
}

bool CVellumApp::ClaimSingleInstance()
{
    // A named mutex of the platform held by the first instance for its whole
    // life: a second process cannot take it, and one left by a process that
    // died is taken over.
    m_possyncInstance = new (std::nothrow) COsSync();
    if (!m_possyncInstance)
    {
        return true;
    }
    if (m_possyncInstance->MutexCreate(GetSingleInstanceName()) != OS_STS_SUCCESS)
    {
        // Without the object the check cannot be made; the run goes on as the
        // only instance, as a failed creation does.
        delete m_possyncInstance;
        m_possyncInstance = nullptr;
        return true;
    }
    const EOSSTS eossts = m_possyncInstance->MutexWait(0);
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_ENDED)
    {
        return true;
    }
    // The other instance's window comes to the front.
    COsSync ossyncActivate;
    if (ossyncActivate.EventOpen(ActivateName().c_str()) == OS_STS_SUCCESS)
    {
        ossyncActivate.EventSet();
        ossyncActivate.EventClose();
    }
    m_possyncInstance->MutexClose();
    delete m_possyncInstance;
    m_possyncInstance = nullptr;
    return false;
}

BOOL CVellumApp::InitInstance()
{
    CVellumDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    int32_t i32Quit = 0;

    if (g_poscfg && g_poscfg->InfoGetLong(OS_CFGINFO_OS_GENERATION, 0, true) < 18)
    {
        OSLOG(64, "OS is not supported...");
        i32Quit = 2;
    }
    if (!i32Quit)
    {
        static OSWCHAR s_wszCommandLine[8192];
        const bool blBuilt = BuildCommandLine(m_iArgc, m_aszArgv, s_wszCommandLine, 8192);
        char szCommandLine[8192 * 3];
        CopyUtf8FromUnicode(szCommandLine, (int32_t)sizeof(szCommandLine), s_wszCommandLine, -1);
        SetExitCodeCommandLine(blBuilt ? szCommandLine : CommandLine());
        if (!blBuilt || !CheckCommandLine(s_wszCommandLine))
        {
            i32Quit = 3;
        }
    }
    const std::string strNotOpened = UiDisplayNotOpened();
    if (!i32Quit && !g_bUnattended && UiNoDisplay())
    {
        // Nobody would see the window, and its single-instance object would
        // turn every later start away: only unattended runs go offscreen.
        if (strNotOpened.empty())
        {
            OSLOG(1, "No display found: the window cannot be shown");
            fprintf(stderr, "vellum: no display found (DISPLAY and WAYLAND_DISPLAY are not set): the window cannot be shown; "
                            "options run an unattended batch without one\n");
        }
        else
        {
            OSLOG(1, "The display could not be opened (%s): the window cannot be shown", strNotOpened.c_str());
            fprintf(stderr, "vellum: the display could not be opened (%s): the window cannot be shown; "
                            "options run an unattended batch without one\n",
                    strNotOpened.c_str());
        }
        i32Quit = 2;
    }
    else if (!i32Quit && !strNotOpened.empty())
    {
        OSLOG(4, "The display could not be opened (%s): the run goes on offscreen", strNotOpened.c_str());
    }
    if (!i32Quit)
    {
        if (g_bUnattended || ClaimSingleInstance())
        {
            dlg.SetActivateEvent(g_bUnattended ? nullptr : ActivateName().c_str());
            dlg.DoModal();
        }
        else
        {
            i32Quit = 4;
        }
    }
    if (i32Quit)
    {
        // The platform stops with the dialog, after the dialog's objects have
        // given their memory back to it.
        SetExitCode(i32Quit, false);
        m_pMainWnd = nullptr;
    }
    m_pMainWnd = nullptr;
    return FALSE;
}

int CVellumApp::ExitInstance()
{
    return GetExitCode();
}
