/*
 * Runs an Xvfb child on a display number that the server picks itself, and acts on windows there
 * from outside the application. Start forks the server, reads the number through a pipe and makes
 * it the display name that CloseWindow and PressKey use, so both need a Start that answered true.
 * The destructor ends the child once a process id is stored, even after a Start that failed while
 * waiting.
 */
#include "testscreen.h"

// Before the X headers, whose macros (Status) would clash with its names.
#include "testutil.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

TestScreen::~TestScreen()
{
    // Zero means that no server was started; kill with 0 would signal the test's own process
    // group.
    if (m_pid > 0)
    {
        // A server that does not end on SIGTERM is killed at RunShell's limit.
        kill(m_pid, SIGTERM);
        ReapWithin(m_pid);
    }
}

bool TestScreen::Start(std::string *a_pstrError)
{
    int aiFd[2];
    // Close-on-exec keeps both ends out of the server. The copy that dup2 makes on descriptor 3
    // lacks the flag; if the write end is 3 already, dup2 would change nothing, so the flag is
    // cleared instead.
    if (pipe2(aiFd, O_CLOEXEC) != 0)
    {
        *a_pstrError = "no pipe";
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The server writes its display number to descriptor 3 once it takes
        // clients.
        if (aiFd[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(aiFd[1], 3) != 3)
        {
            _exit(126);
        }
        const int iNull = open("/dev/null", O_RDWR);
        dup2(iNull, 0);
        dup2(iNull, 1);
        dup2(iNull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-dpi", "96", (char *)nullptr);
        _exit(127);
    }
    // With the parent's write end closed, a server that dies gives end of file, and the loop stops
    // at once instead of after 60 seconds.
    close(aiFd[1]);
    if (pid < 0)
    {
        close(aiFd[0]);
        *a_pstrError = "no process";
        return false;
    }
    m_pid = pid;
    std::string strNumber;
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (strNumber.find('\n') == std::string::npos && std::chrono::steady_clock::now() < timepointEnd)
    {
        pollfd pollfdRead = {aiFd[0], POLLIN, 0};
        const int iReady = poll(&pollfdRead, 1, 1000);
        if (iReady < 0 && errno == EINTR)
        {
            continue;
        }
        if (iReady <= 0)
        {
            continue;
        }
        char ac[32];
        const ssize_t ssize = read(aiFd[0], ac, sizeof(ac));
        if (ssize <= 0)
        {
            break;
        }
        strNumber.append(ac, (size_t)ssize);
    }
    close(aiFd[0]);
    if (strNumber.find('\n') == std::string::npos)
    {
        *a_pstrError = "Xvfb did not start";
        return false;
    }
    // "99\n" becomes ":99".
    m_strDisplay = ":" + strNumber.substr(0, strNumber.find('\n'));
    return true;
}

bool TestScreen::CloseWindow(uint64_t a_u64Window) const
{
    ::Display *pdisplay = XOpenDisplay(m_strDisplay.c_str());
    if (!pdisplay)
    {
        return false;
    }
    XEvent xevent = {};
    xevent.xclient.type = ClientMessage;
    xevent.xclient.window = (Window)a_u64Window;
    xevent.xclient.message_type = XInternAtom(pdisplay, "WM_PROTOCOLS", False);
    xevent.xclient.format = 32;
    xevent.xclient.data.l[0] = (long)XInternAtom(pdisplay, "WM_DELETE_WINDOW", False);
    xevent.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    const bool blSent = XSendEvent(pdisplay, (Window)a_u64Window, False, NoEventMask, &xevent) != 0;
    XSync(pdisplay, False);
    XCloseDisplay(pdisplay);
    return blSent;
}

bool TestScreen::PressKey(uint64_t a_u64Window, const std::string &a_strKey) const
{
    // The --sync option waits for the focus before the key is sent, and timeout bounds that wait.
    return RunShell("DISPLAY='" + m_strDisplay + "' timeout 60 xdotool windowfocus --sync " + std::to_string(a_u64Window) + " key " + a_strKey) == 0;
}
