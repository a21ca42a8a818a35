#include "ui_app.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ui_dialog.h"
#include "ui_msgbox.h"
#include "ui_private.h"

namespace
{
// Takes the thread messages of the thread that made the application.
// A function run for another thread, which waits for the event's end: run,
// or dropped with the application.
class UiCallEvent : public QEvent
{
public:
    UiCallEvent(const std::function<void()> *a_pfn, std::promise<void> *a_ppromise) : QEvent(Type()), m_pfn(a_pfn), m_ppromise(a_ppromise) {}
    ~UiCallEvent() override { m_ppromise->set_value(); }
    void Run() { (*m_pfn)(); }
    static QEvent::Type Type()
    {
        static const QEvent::Type s_type = (QEvent::Type)QEvent::registerEventType();
        return s_type;
    }

private:
    const std::function<void()> *m_pfn;
    std::promise<void> *m_ppromise;
};

// A key held down repeats into whichever window has the focus: one that a
// box or dialog ended on its first press (the box's Return, a dialog's
// Escape) would answer every later box and dialog as soon as it shows,
// unseen, and a held Escape would end the main window behind a dialog it
// closed. Return, Enter and Escape repeat only into the window that took
// their first press. (A tool that presses a key in a box through the X
// server's test extension and cannot release it once the box is gone leaves
// it so held.) The X server repeats a key as a release and a press of one
// time stamp, which Qt marks as a repeat only when both are in its queue at
// once: a press with the time of the key's last release is one too.
class UiHeldKeyFilter : public QObject
{
public:
    explicit UiHeldKeyFilter(QObject *a_pobjectParent)
        : QObject(a_pobjectParent), m_blServerTimes(QGuiApplication::platformName() == QLatin1String("xcb"))
    {
    }
    bool eventFilter(QObject *a_pobject, QEvent *a_pevent) override
    {
        if ((a_pevent->type() != QEvent::KeyPress && a_pevent->type() != QEvent::KeyRelease) || !a_pobject->isWidgetType())
        {
            return false;
        }
        const QKeyEvent *pkeyevent = static_cast<const QKeyEvent *>(a_pevent);
        const int iKey = pkeyevent->key();
        const size_t sizetKey = iKey == Qt::Key_Return ? 0 : iKey == Qt::Key_Enter ? 1 : iKey == Qt::Key_Escape ? 2 : 3;
        if (sizetKey > 2)
        {
            return false;
        }
        HeldKey &heldkey = m_aheldkey[sizetKey];
        if (a_pevent->type() == QEvent::KeyRelease)
        {
            heldkey.ulReleased = m_blServerTimes ? pkeyevent->timestamp() : 0;
            return false;
        }
        QWidget *pwidgetWindow = static_cast<QWidget *>(a_pobject)->window();
        if (!pkeyevent->isAutoRepeat() && (heldkey.ulReleased == 0 || pkeyevent->timestamp() != heldkey.ulReleased))
        {
            heldkey.pwidgetPressed = pwidgetWindow;
            return false;
        }
        return heldkey.pwidgetPressed != pwidgetWindow;
    }

private:
    struct HeldKey
    {
        // The window the key's last first press went to (gone: null).
        QPointer<QWidget> pwidgetPressed;
        // The X server's time of its last release (0: none known).
        ulong ulReleased = 0;
    };
    const bool m_blServerTimes;
    HeldKey m_aheldkey[3];
};

class UiThreadReceiver : public QObject
{
public:
    bool event(QEvent *a_pevent) override
    {
        UiAcquireEvents();
        if (a_pevent->type() == UiCallEvent::Type())
        {
            static_cast<UiCallEvent *>(a_pevent)->Run();
            return true;
        }
        if (a_pevent->type() != UiMessageEvent::Type())
        {
            return QObject::event(a_pevent);
        }
        const UiMessageEvent *pmsg = static_cast<UiMessageEvent *>(a_pevent);
        // Windows loses thread messages while a box's own loop runs; they
        // wait here instead and follow, in order, when the last box closes.
        if (MessageBoxIsOpen())
        {
            m_vecDeferred.push_back({pmsg->m_u32Message, pmsg->m_wParam, pmsg->m_lParam});
            return true;
        }
        CWinApp *papp = CWinApp::Get();
        CDialog *pdialog = papp ? papp->m_pMainWnd : nullptr;
        if (pdialog && pdialog->IsRunning())
        {
            MSG msg = {nullptr, pmsg->m_u32Message, pmsg->m_wParam, pmsg->m_lParam};
            pdialog->PreTranslateMessage(&msg);
        }
        return true;
    }

    // Posted ahead of anything posted later, in the order they came.
    void FlushDeferred()
    {
        std::vector<UiMessageEvent *> vec;
        for (const Deferred &deferred : m_vecDeferred)
        {
            vec.push_back(new UiMessageEvent(deferred.u32Message, deferred.wParam, deferred.lParam));
        }
        m_vecDeferred.clear();
        UiPublishEvents();
        for (UiMessageEvent *pevent : vec)
        {
            QCoreApplication::postEvent(this, pevent, Qt::HighEventPriority);
        }
    }

private:
    struct Deferred
    {
        uint32_t u32Message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Deferred> m_vecDeferred;
};

std::mutex s_mutex; // guards the three below
UiThreadReceiver *s_preceiver = nullptr;
uint64_t s_u64GuiThread = 0;
QApplication *s_papplication = nullptr;
CWinApp *s_pwinapp = nullptr;

int s_iQtArgc = 1;
char s_szQtProgram[] = "vellum";
char s_szQtPlatformOption[] = "-platform";
// The platforms Qt tries in turn when a display is named: the display's,
// then the offscreen one.
std::string s_strQtPlatforms;
char *s_aszQtArgv[] = {s_szQtProgram, nullptr, nullptr, nullptr};
QtMessageHandler s_pfnPreviousHandler = nullptr;
// Set when the application went offscreen only because no display could be
// used: none was named, or the one named could not be opened.
std::atomic<bool> s_blNoDisplay{false};
// What named the display that could not be opened; empty when none was.
std::string s_strDisplayNotOpened;
// While Qt tries the display's platform before the offscreen one.
std::atomic<bool> s_blTryingDisplay{false};

bool HasValue(const char *a_szName)
{
    const char *sz = getenv(a_szName);
    return sz && sz[0];
}

// Whether a platform list ("wayland;xcb", each name perhaps with ":options")
// names the platform.
bool NamesPlatform(const std::string &a_strList, const char *a_szName)
{
    for (size_t sizetStart = 0; sizetStart <= a_strList.size();)
    {
        size_t sizetEnd = a_strList.find(';', sizetStart);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strList.size();
        }
        const std::string strEntry = a_strList.substr(sizetStart, sizetEnd - sizetStart);
        if (strcasecmp(strEntry.substr(0, strEntry.find(':')).c_str(), a_szName) == 0)
        {
            return true;
        }
        sizetStart = sizetEnd + 1;
    }
    return false;
}

// The variables that named the display, as "NAME=value" joined by ", ".
std::string DisplayNamed()
{
    std::string str;
    for (const char *sz : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
    {
        if (HasValue(sz))
        {
            str += (str.empty() ? "" : ", ") + std::string(sz) + "=" + getenv(sz);
        }
    }
    return str;
}

// The offscreen platform warns about every window size hint it cannot pass
// on, and Qt about a missing runtime folder, which an unattended run under a
// service account never has; neither is the program's to report.
void QtMessage(QtMsgType a_type, const QMessageLogContext &a_context, const QString &a_str)
{
    if (a_type == QtWarningMsg && (a_str.contains(QLatin1String("propagateSizeHints")) || a_str.contains(QLatin1String("XDG_RUNTIME_DIR"))))
    {
        return;
    }
    // A display's platform that could not start is the program's to say,
    // once it knows whether the run needs a display at all.
    if (s_blTryingDisplay && a_type != QtFatalMsg &&
        (a_str.contains(QLatin1String("could not connect to display")) || a_str.contains(QLatin1String("Could not load the Qt platform plugin")) ||
         a_str.contains(QLatin1String("Could not find the Qt platform plugin")) || a_str.contains(QLatin1String("Failed to create wl_display"))))
    {
        return;
    }
    if (s_pfnPreviousHandler)
    {
        s_pfnPreviousHandler(a_type, a_context, a_str);
    }
}
} // namespace

QEvent::Type UiMessageEvent::Type()
{
    static const QEvent::Type s_type = (QEvent::Type)QEvent::registerEventType();
    return s_type;
}

namespace
{
std::atomic<uint64_t> s_u64Published{0};
} // namespace

void UiPublishEvents()
{
    s_u64Published.fetch_add(1, std::memory_order_release);
}

void UiAcquireEvents()
{
    (void)s_u64Published.load(std::memory_order_acquire);
}

void UiFlushDeferredThreadMessages()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_preceiver)
    {
        s_preceiver->FlushDeferred();
    }
}

namespace
{
// The signals that end the session are never handled in a thread: they stay
// blocked and the event loop reads them from a signalfd. A loaded library may
// set their action back to the default (some scanner libraries' reader
// threads do), which with a handler would end the process at once; a signal
// that no thread accepts is not acted on, whatever its action.
int s_fdSignal = -1;
QSocketNotifier *s_psocketnotifierSignal = nullptr;
sigset_t s_sigsetPrevious;
bool s_blEndSession = false;

// SIGTERM (a session manager, kill), SIGINT (Ctrl+C) and SIGHUP (the
// terminal closed, a remote session dropped) each end the session, unless
// the program was started with it ignored: a shell starts a script's
// background jobs with SIGINT ignored, nohup ignores SIGHUP, and whoever did
// meant the program to go on. A blocked signal is queued even when ignored,
// so an ignored one stays out of the set. Decided once, from the actions the
// program was started with, before a library may change them.
sigset_t EndSessionSignals()
{
    static const sigset_t s_sigset = []() {
        sigset_t sigset;
        sigemptyset(&sigset);
        for (const int iSignal : {SIGTERM, SIGINT, SIGHUP})
        {
            struct sigaction sigactionNow = {};
            if (sigaction(iSignal, nullptr, &sigactionNow) == 0 && !(sigactionNow.sa_flags & SA_SIGINFO) && sigactionNow.sa_handler == SIG_DFL)
            {
                sigaddset(&sigset, iSignal);
            }
        }
        return sigset;
    }();
    return s_sigset;
}

void EndSession()
{
    CWinApp *papp = CWinApp::Get();
    CDialog *pdialog = papp ? papp->m_pMainWnd : nullptr;
    if (!pdialog || !pdialog->IsRunning())
    {
        return;
    }
    pdialog->NoteSessionEnd();
    // No one answers a box any more.
    MessageBoxEndAll(true);
    // A box's own loop runs above the window's: the window cannot end before
    // the box has gone, nor can the code that opened the box be left halfway
    // (it may hold the window's locks). Every box closes now, those opened
    // later answer at once, and the window's end comes back here once the
    // last box has returned to its caller.
    // So too a dialog (Batch..., Scanners...) open above the window: it ends
    // as if cancelled, and its caller goes on before the window ends.
    const bool blBoxOpen = MessageBoxIsOpen();
    if (UiEndModalDialogsAbove(pdialog) || blBoxOpen)
    {
        QTimer::singleShot(0, qApp, []() { EndSession(); });
        return;
    }
    pdialog->OnEndSession(true);
    // A window that finishes its work with its loop running (a close that
    // waits for a page) ends itself, within its own limit; a second signal
    // comes back here and finds it so again.
    if (!pdialog->IsEndPending())
    {
        pdialog->EndDialog(IDCANCEL);
    }
}

void RemoveEndSession()
{
    if (!s_blEndSession)
    {
        return;
    }
    delete s_psocketnotifierSignal;
    s_psocketnotifierSignal = nullptr;
    close(s_fdSignal);
    s_fdSignal = -1;
    pthread_sigmask(SIG_SETMASK, &s_sigsetPrevious, nullptr);
    MessageBoxEndAll(false);
    s_blEndSession = false;
}
} // namespace

void UiBlockEndSessionSignals()
{
    const sigset_t sigset = EndSessionSignals();
    pthread_sigmask(SIG_BLOCK, &sigset, nullptr);
}

void UiInstallEndSession()
{
    QGuiApplication *papp = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!papp || s_blEndSession)
    {
        return;
    }
    const sigset_t sigset = EndSessionSignals();
    sigset_t sigsetPrevious;
    pthread_sigmask(SIG_BLOCK, &sigset, &sigsetPrevious);
    const int fd = signalfd(-1, &sigset, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
    {
        pthread_sigmask(SIG_SETMASK, &sigsetPrevious, nullptr);
        return;
    }
    s_sigsetPrevious = sigsetPrevious;
    s_fdSignal = fd;
    s_blEndSession = true;
    s_psocketnotifierSignal = new QSocketNotifier(s_fdSignal, QSocketNotifier::Read);
    QObject::connect(s_psocketnotifierSignal, &QSocketNotifier::activated, []() {
        struct signalfd_siginfo asiginfo[4];
        while (read(s_fdSignal, asiginfo, sizeof(asiginfo)) > 0)
        {
        }
        EndSession();
    });
    QObject::connect(papp, &QGuiApplication::commitDataRequest, papp, [](QSessionManager &) { EndSession(); }, Qt::DirectConnection);
}

uint64_t UiGetCurrentThreadId()
{
    return (uint64_t)syscall(SYS_gettid);
}

bool UiOnGuiThread()
{
    QCoreApplication *papp = QCoreApplication::instance();
    return !papp || QThread::currentThread() == papp->thread();
}

void UiRunOnGuiThread(const std::function<void()> &a_fn)
{
    if (UiOnGuiThread())
    {
        a_fn();
        return;
    }
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_preceiver)
        {
            return;
        }
        QEvent *pevent = new UiCallEvent(&a_fn, &promise);
        UiPublishEvents();
        QCoreApplication::postEvent(s_preceiver, pevent);
    }
    future.wait();
}

bool UiStartApplication(bool a_blOffscreen)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (QCoreApplication::instance())
    {
        return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
    }
    s_blNoDisplay = false;
    s_strDisplayNotOpened.clear();
    s_iQtArgc = 1;
    s_aszQtArgv[1] = nullptr;
    bool blTryDisplay = false;
    if (a_blOffscreen || (!HasValue("DISPLAY") && !HasValue("WAYLAND_DISPLAY")))
    {
        // Asked for (by the caller or QT_QPA_PLATFORM) it is a choice; else
        // nobody would see a window.
        const char *szPlatform = getenv("QT_QPA_PLATFORM");
        s_blNoDisplay = !a_blOffscreen && !(szPlatform && strcmp(szPlatform, "offscreen") == 0);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    else
    {
        // A display named that does not answer would end Qt's start in an
        // abort: the offscreen platform is tried after the display's, and
        // the program decides what a start without a display means. Without
        // QT_QPA_PLATFORM the display's platforms are Qt's own choice, in its
        // order: Wayland's first in a Wayland session, then X's.
        const char *szPlatform = getenv("QT_QPA_PLATFORM");
        std::string strPlatforms = szPlatform ? szPlatform : "";
        if (strPlatforms.empty())
        {
            const char *szSession = getenv("XDG_SESSION_TYPE");
            const bool blWayland = getenv("WAYLAND_DISPLAY") || (szSession && strcmp(szSession, "wayland") == 0);
            strPlatforms = blWayland ? "wayland;xcb" : "xcb";
        }
        if (!NamesPlatform(strPlatforms, "offscreen"))
        {
            s_strQtPlatforms = strPlatforms + ";offscreen";
            s_aszQtArgv[1] = s_szQtPlatformOption;
            s_aszQtArgv[2] = s_strQtPlatforms.data();
            s_iQtArgc = 3;
            blTryDisplay = true;
        }
    }
    s_pfnPreviousHandler = qInstallMessageHandler(QtMessage);
    // Qt reads options of its own from the arguments; the program's command
    // line never reaches it, only the platforms to try.
    s_blTryingDisplay = blTryDisplay;
    s_papplication = new QApplication(s_iQtArgc, s_aszQtArgv);
    s_blTryingDisplay = false;
    if (blTryDisplay && QGuiApplication::platformName() == QLatin1String("offscreen"))
    {
        s_blNoDisplay = true;
        s_strDisplayNotOpened = DisplayNamed();
    }
    s_papplication->setQuitOnLastWindowClosed(false);
    s_papplication->installEventFilter(new UiHeldKeyFilter(s_papplication));
    s_preceiver = new UiThreadReceiver();
    s_u64GuiThread = UiGetCurrentThreadId();
    return true;
}

bool UiNoDisplay()
{
    return s_blNoDisplay;
}

std::string UiDisplayNotOpened()
{
    return s_blNoDisplay ? s_strDisplayNotOpened : std::string();
}

void UiStopApplication()
{
    RemoveEndSession();
    std::lock_guard<std::mutex> lock(s_mutex);
    delete s_preceiver;
    s_preceiver = nullptr;
    s_u64GuiThread = 0;
    delete s_papplication;
    s_papplication = nullptr;
    // The next start installs ours again over the one it finds: ours must not
    // find itself there, or every message would call it again for ever.
    qInstallMessageHandler(s_pfnPreviousHandler);
    s_pfnPreviousHandler = nullptr;
}

std::string UiJoinArguments(int a_iArgc, char **a_aszArgv)
{
    std::string str;
    for (int i = 1; i < a_iArgc; i++)
    {
        if (i > 1)
        {
            str += ' ';
        }
        const char *sz = a_aszArgv[i] ? a_aszArgv[i] : "";
        if (!sz[0] || strchr(sz, ' '))
        {
            str += '"';
            str += sz;
            str += '"';
        }
        else
        {
            str += sz;
        }
    }
    return str;
}

struct CWinApp::Impl
{
    std::string strCommandLine;
};

CWinApp::CWinApp() : m_pimpl(new Impl())
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_pwinapp = this;
}

CWinApp::~CWinApp()
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_pwinapp == this)
        {
            s_pwinapp = nullptr;
        }
    }
    delete m_pimpl;
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

int CWinApp::Run(int a_iArgc, char **a_aszArgv, bool a_blOffscreen)
{
    m_pimpl->strCommandLine = UiJoinArguments(a_iArgc, a_aszArgv);
    const bool blMadeHere = QCoreApplication::instance() == nullptr;
    if (!UiStartApplication(a_blOffscreen))
    {
        return ExitInstance();
    }
    UiInstallEndSession();
    if (InitInstance())
    {
        QApplication::exec();
    }
    const int iCode = ExitInstance();
    if (blMadeHere)
    {
        UiStopApplication();
    }
    return iCode;
}

const char *CWinApp::CommandLine() const
{
    return m_pimpl->strCommandLine.c_str();
}

CWinApp *CWinApp::Get()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_pwinapp;
}

bool CWinApp::PostThreadMessage(uint64_t a_u64ThreadId, uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_preceiver || a_u64ThreadId != s_u64GuiThread)
    {
        return false;
    }
    QEvent *pevent = new UiMessageEvent(a_u32Message, a_wParam, a_lParam);
    UiPublishEvents();
    QCoreApplication::postEvent(s_preceiver, pevent);
    return true;
}

void CWinApp::PostQuitMessage(int a_iExitCode)
{
    QCoreApplication::exit(a_iExitCode);
}
