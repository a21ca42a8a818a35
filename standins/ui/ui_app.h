// The application object over QApplication. Run makes the Qt application
// (on the offscreen platform when there is no display, or when asked), keeps
// the command line's text, and calls InitInstance; a TRUE answer runs Qt's
// event loop until the main window ends, then ExitInstance gives the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "ui_defs.h"

class CWinApp
{
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp &) = delete;
    CWinApp &operator=(const CWinApp &) = delete;

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    // The life of the program: answers ExitInstance's code. Forced offscreen,
    // no window reaches a display even when one is there.
    int Run(int a_iArgc, char **a_aszArgv, bool a_blOffscreen = false);

    // The arguments after the program's name, joined by blanks; an argument
    // that is empty or holds a blank is written in double quotes.
    const char *CommandLine() const;

    CDialog *m_pMainWnd = nullptr;

    // The one application object, or null.
    static CWinApp *Get();

    // Ends the event loop that Run enters after InitInstance answered TRUE.
    static void PostQuitMessage(int a_iExitCode);

    // A thread message as Windows posts it: to the thread's queue, seen only
    // by the main window's PreTranslateMessage (and lost when no dialog of
    // that thread is running or a message box holds the thread). Only the
    // thread that made the Qt application takes them; other ids answer false.
    // Safe from any thread.
    static bool PostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam);

private:
    struct Impl;
    Impl *m_pimpl;
};

// The id PostThreadMessage takes: the kernel's id of the calling thread.
uint64_t UiGetCurrentThreadId();

// Makes the Qt application when there is none, on the offscreen platform when
// there is no display or when asked (tests always ask); answers false when Qt
// could not start. Run calls it; tests call it alone.
bool UiStartApplication(bool a_blOffscreen);
// True when UiStartApplication went offscreen because there was no display
// to use, not because it was asked to: none was named (neither DISPLAY nor
// WAYLAND_DISPLAY), or the one named could not be opened.
bool UiNoDisplay();
// When the display named could not be opened (Qt then went offscreen): the
// variables that named it, as "NAME=value" joined by ", "; else empty.
std::string UiDisplayNotOpened();
// The end of the session reaches the main window: the session manager's
// commit request, SIGTERM, SIGINT and SIGHUP call its OnEndSession(true) on
// the thread of the application, then end it with IDCANCEL. Message boxes
// open then are closed first (answering their default button) and the window
// ends once the code that opened them has gone on. Run installs it; tests may
// too. The signals are taken from a signalfd, blocked in the thread that
// installs it. A signal the process was started with ignored (nohup, a
// shell's background job) is left alone: it stays ignored. A window that said
// in OnEndSession that it ends itself (CDialog::SetEndPending) is not ended:
// it ends within its own limit.
void UiInstallEndSession();
// Blocks the end-of-session signals in the calling thread, and so in every
// thread it makes later: a program calls it first, before any thread exists
// and before a library may change their actions, so that no thread takes
// them (whatever a loaded library sets as their action) and only the
// end-of-session watch reads them. The set is fixed by this first call: the
// signals whose action is still the default.
void UiBlockEndSessionSignals();
// Destroys the application UiStartApplication made (and the end-of-session
// watch with it).
void UiStopApplication();
// Builds the command-line text from arguments as CommandLine describes.
std::string UiJoinArguments(int a_iArgc, char **a_aszArgv);
