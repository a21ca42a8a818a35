// The scanner service's stand-in: publishes its per-user object, holds the
// online marker (a service-mode marker) and ends cleanly on SIGTERM.
//
//     vtscannerservice [platform options] [-d] [--no-marker] [--crash]
//                      [--monitor [--control PATH] [--staticip-port PORT]]
//
// It prints "online" or "offline" (what its marker answers), then "ready",
// and waits. --no-marker runs without taking the marker; --crash kills the
// process with SIGKILL once ready, leaving a stale marker behind.
//
// --monitor runs a device object (COsUsb) holding the device monitor in
// service mode instead of the bare marker: filters from the filters folder,
// watchers as the wire mask says (VPL_MONITORMASK or ForceMonitorMask), list
// files, device caches with their button sessions, and the marker taken by the
// monitor's start. The device object's start answers success whatever
// happens, so the monitor counts as running when the object holds one and the
// marker file is open in the process and another open of it finds its first
// byte locked after the start; otherwise (a marker that cannot be made or
// locked, such as a folder in its place, or a marker another process holds)
// the program says so and ends with 2. The filter report goes to standard
// output before "ready". --control names a datagram socket (a path, made
// fresh) that takes one command per datagram, passed to the device object:
//     user <logged-on> <session id> <user name>    a change of the logged-on user
// --staticip-port PORT has the static-IP poller ask the scanners' web API on
// that port, from its first pass on (a simulated scanner's own port).
//
// The monitor reads the models' filters once, when it is made. A client sets
// a filter by rewriting <model>.filter and waiting for the model's .pnp.list
// to follow, so the service watches its filters folder for "*.filter" (the
// folder monitor reports only real content changes) and, on a change, makes
// its device object again on its main thread: the old one is stopped and
// deleted, a new one loads every filter and starts. Changes that come during
// a rebuild bring one more rebuild. Each rebuild prints the filter report and
// "rebuilt online" (or "rebuilt offline"). The online marker's file keeps one
// locked inode across the rebuild (a second name is held while the old
// monitor lets it go), so a client that asks meanwhile still finds the
// service on line. The last user change is handed to each new device object.
// A SIGTERM during a rebuild ends the service once the old object is gone.
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "os_cosfile.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_online.h"
#include "os_cosmonitor_staticip.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_service.h"
#include "standin_platform.h"

namespace
{
// Whether this process holds the online marker. A client marker cannot tell
// inside the service process, where it answers on line without looking. The
// monitor (or the rebuild's bridge) keeps the marker open while it holds its
// lock, so the file must be a plain file open here and its first byte busy to
// an open of ours: a lock of another process alone is no sign of ours.
bool MarkerHeld(const char *a_szPath)
{
    struct stat statMarker;
    if (lstat(a_szPath, &statMarker) != 0 || !S_ISREG(statMarker.st_mode))
    {
        return false;
    }
    bool blOpen = false;
    if (DIR *pdir = opendir("/proc/self/fd"))
    {
        for (const struct dirent *pdirent = readdir(pdir); pdirent && !blOpen; pdirent = readdir(pdir))
        {
            struct stat st;
            blOpen = pdirent->d_name[0] != '.' && fstatat(dirfd(pdir), pdirent->d_name, &st, 0) == 0 && st.st_dev == statMarker.st_dev &&
                     st.st_ino == statMarker.st_ino;
        }
        closedir(pdir);
    }
    if (!blOpen)
    {
        return false;
    }
    COsFile osfile;
    if (osfile.Open(a_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    {
        return false;
    }
    const bool blHeld = osfile.TryLock(0, 1) == OS_STS_BUSY;
    osfile.Close();
    return blHeld;
}

// Keeps the online marker's file locked while a monitor gives it up and the
// next one takes it: a second name for the file is made while the old
// monitor holds it; once that monitor has unlocked and deleted the marker,
// the file is locked here and renamed back to the marker's name; the lock is
// let go just before the next monitor locks the same file.
class CMarkerBridge
{
public:
    explicit CMarkerBridge(const std::string &a_strPath) : m_strPath(a_strPath), m_strLink(a_strPath + ".rebuild")
    {
        // A name left by a service that ended in a rebuild is no one's.
        unlink(m_strLink.c_str());
        if (m_osfile.Open(m_strPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS &&
            link(m_strPath.c_str(), m_strLink.c_str()) != 0)
        {
            m_osfile.Close();
        }
    }
    ~CMarkerBridge() { Release(false); }
    CMarkerBridge(const CMarkerBridge &) = delete;
    CMarkerBridge &operator=(const CMarkerBridge &) = delete;

    // After the old monitor's stop.
    void Hold()
    {
        if (m_osfile.IsOpen() &&
            (m_osfile.Lock(0, 1, 0, "vtscannerservice rebuild") != OS_STS_SUCCESS || rename(m_strLink.c_str(), m_strPath.c_str()) != 0))
        {
            Release(false);
        }
    }
    // Before the next monitor's start; a_blRemove when none comes (the service ends).
    void Release(bool a_blRemove)
    {
        if (m_osfile.IsOpen())
        {
            if (a_blRemove)
            {
                unlink(m_strPath.c_str());
            }
            m_osfile.Close();
        }
        unlink(m_strLink.c_str());
    }

private:
    std::string m_strPath, m_strLink;
    COsFile m_osfile;
};

// Wakes the main thread: the filters folder changed.
EOSSTS FiltersChanged(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pv = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pv);
    if (!blInitial && pv)
    {
        const uint64_t u64 = 1;
        (void)!write(*(const int *)pv, &u64, sizeof(u64));
    }
    return OS_STS_SUCCESS;
}

// The device description of the service's device object: an empty device
// list, which asks for no new pnp list.
const char s_szServiceDescription[] = "<devicelist></devicelist>";

// The device object holding the service's monitor, and what it must carry
// over from one object to the next.
class CMonitorService
{
public:
    CMonitorService()
    {
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
        m_strMarker = osmonitoronline.GetPath();
    }
    ~CMonitorService() { Stop(); }
    CMonitorService(const CMonitorService &) = delete;
    CMonitorService &operator=(const CMonitorService &) = delete;

    // Makes and starts a device object; false (the object gone) when its
    // monitor does not run. a_pbridge, when given, lets go of the marker
    // just before the start.
    bool Start(CMarkerBridge *a_pbridge)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_szReport[0] = 0;
        // The service keeps the list files itself and follows no model's new
        // pnp list: its description does not ask for one (a null one would).
        const OsUsbMonitorArgs osusbmonitorargs = {
            OS_MONITORMODE_SERVICE, s_szServiceDescription, nullptr, nullptr, nullptr, 1, m_szReport, sizeof(m_szReport), false, 0, nullptr};
        m_posusb = std::make_unique<COsUsb>(osusbmonitorargs);
        // Without a monitor the device object answers no filter text at all.
        const bool blHeld = m_posusb->FilterGet() != nullptr;
        if (a_pbridge)
        {
            a_pbridge->Release(false);
        }
        m_posusb->MonitorStart(0);
        if (!blHeld || !MarkerHeld(m_strMarker.c_str()))
        {
            m_posusb.reset();
            return false;
        }
        if (!m_strLoggedOn.empty())
        {
            m_posusb->MonitorUserChanged(m_strLoggedOn.c_str(), m_strSession.c_str(), m_strUser.c_str());
        }
        return true;
    }
    // Stops and deletes the device object (its monitor's marker with it).
    void Stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posusb.reset();
    }
    // The filters changed: a new device object. False when the service is
    // to end (a SIGTERM came while the old object went) or the new object's
    // monitor does not run.
    bool Rebuild(int a_fdSignal, bool *a_pblEnd)
    {
        *a_pblEnd = false;
        CMarkerBridge bridge(m_strMarker);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_posusb)
            {
                // The stop lets go of the marker quickly; the object's
                // deletion (sessions closed, watchers ended) may take longer.
                m_posusb->MonitorStop();
                bridge.Hold();
                m_posusb.reset();
            }
        }
        struct pollfd pollfdSignal = {a_fdSignal, POLLIN, 0};
        if (poll(&pollfdSignal, 1, 0) > 0)
        {
            bridge.Release(true);
            *a_pblEnd = true;
            return false;
        }
        return Start(&bridge);
    }
    // A user change, kept for the device objects to come.
    void UserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLoggedOn = a_szLoggedOn;
        m_strSession = a_szSession;
        m_strUser = a_szUser;
        if (m_posusb)
        {
            m_posusb->MonitorUserChanged(a_szLoggedOn, a_szSession, a_szUser);
        }
    }
    const char *Report() const { return m_szReport; }

private:
    std::mutex m_mutex;
    std::unique_ptr<COsUsb> m_posusb;
    std::string m_strMarker;
    std::string m_strLoggedOn, m_strSession, m_strUser;
    char m_szReport[512] = "";
};

// Reads commands until the stop pipe has data.
void ControlLoop(int a_fdSocket, int a_fdStop, CMonitorService *a_pservice)
{
    for (;;)
    {
        struct pollfd apollfd[2] = {{a_fdSocket, POLLIN, 0}, {a_fdStop, POLLIN, 0}};
        if (poll(apollfd, 2, -1) < 0 || (apollfd[1].revents & POLLIN))
        {
            return;
        }
        char sz[1024];
        const ssize_t ssizet = recv(a_fdSocket, sz, sizeof(sz) - 1, 0);
        if (ssizet <= 0)
        {
            continue;
        }
        sz[ssizet] = 0;
        char szLoggedOn[16] = "", szSession[16] = "", szUser[256] = "";
        if (sscanf(sz, "user %15s %15s %255[^\n]", szLoggedOn, szSession, szUser) == 3)
        {
            a_pservice->UserChanged(szLoggedOn, szSession, szUser);
        }
        else
        {
            fprintf(stderr, "vtscannerservice: unknown command <%s>\n", sz);
        }
    }
}

// A datagram socket at a fresh path; -1 when it cannot be made.
int ControlSocket(const std::string &a_strPath)
{
    struct sockaddr_un sockaddrun;
    memset(&sockaddrun, 0, sizeof(sockaddrun));
    sockaddrun.sun_family = AF_UNIX;
    if (a_strPath.empty() || a_strPath.size() >= sizeof(sockaddrun.sun_path))
    {
        return -1;
    }
    memcpy(sockaddrun.sun_path, a_strPath.c_str(), a_strPath.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // bind fails on an existing name: the path is never taken over.
    if (fd < 0 || bind(fd, (struct sockaddr *)&sockaddrun, sizeof(sockaddrun)) != 0)
    {
        if (fd >= 0)
        {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// The value after an option, or empty.
std::string Option(const CStandinPlatform &a_standin, const char *a_szOption)
{
    for (size_t u = 0; u + 1 < a_standin.Args().size(); u++)
    {
        if (a_standin.Args()[u] == a_szOption)
        {
            return a_standin.Args()[u + 1];
        }
    }
    return "";
}

// The folder whose ".filter" files the monitor loads.
std::string FiltersFolder()
{
    const char *szMonitorFolder = getenv("VPL_MONITORFOLDER");
    if (szMonitorFolder && szMonitorFolder[0])
    {
        return szMonitorFolder;
    }
    char szFolder[OS_PATH_SIZE];
    return OsMonitorFiltersFolder(szFolder, sizeof(szFolder), true) ? szFolder : "";
}

// --monitor: the exit code.
int RunMonitor(CStandinPlatform &a_standin, const sigset_t &a_sigset)
{
    // The program is the scanner service: its caches start the programs of pressed buttons.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "vtscannerservice");
    // The web API, the network discovery and the device object's monitor, before the monitor is made.
    OsMonitorLink();
    const std::string strPort = Option(a_standin, "--staticip-port");
    if (!strPort.empty())
    {
        const OsStaticIpWaits osstaticipwaits = {1, 0, atoi(strPort.c_str())};
        OsStaticIpSetWaits(&osstaticipwaits);
    }
    CMonitorService service;
    if (!service.Start(nullptr))
    {
        fprintf(stderr, "vtscannerservice: the monitor does not run\n%s", service.Report());
        return 2;
    }
    const std::string strControl = Option(a_standin, "--control");
    int aiStop[2] = {-1, -1};
    const int fdControl = strControl.empty() ? -1 : ControlSocket(strControl);
    const int fdSignal = signalfd(-1, &a_sigset, SFD_CLOEXEC);
    int fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if ((!strControl.empty() && (fdControl < 0 || pipe2(aiStop, O_CLOEXEC) != 0)) || fdSignal < 0 || fdWake < 0)
    {
        fprintf(stderr, "vtscannerservice: no control socket <%s>, signal or wake descriptor\n", strControl.c_str());
        return 2;
    }
    const std::string strFilters = FiltersFolder();
    COsFile osfileFilters;
    if (strFilters.empty() || osfileFilters.MonitorStartFolder("filters", strFilters.c_str(), "*.filter", FiltersChanged, &fdWake) != OS_STS_SUCCESS)
    {
        fprintf(stderr, "vtscannerservice: cannot watch the filters folder <%s>\n", strFilters.c_str());
        return 2;
    }
    std::thread threadControl;
    if (fdControl >= 0)
    {
        threadControl = std::thread(ControlLoop, fdControl, aiStop[0], &service);
    }
    printf("%s%s\nready\n", service.Report(), MarkerHeld(COsMonitorOnline(OS_MONITORMODE_CLIENT).GetPath()) ? "online" : "offline");
    fflush(stdout);
    for (bool blEnd = false; !blEnd;)
    {
        struct pollfd apollfd[2] = {{fdSignal, POLLIN, 0}, {fdWake, POLLIN, 0}};
        if (poll(apollfd, 2, -1) < 0 && errno != EINTR)
        {
            break;
        }
        if (apollfd[0].revents & POLLIN)
        {
            break;
        }
        uint64_t u64 = 0;
        if ((apollfd[1].revents & POLLIN) && read(fdWake, &u64, sizeof(u64)) == (ssize_t)sizeof(u64))
        {
            // Every change signalled so far is in this rebuild.
            const bool blOnline = service.Rebuild(fdSignal, &blEnd);
            if (!blEnd)
            {
                if (!blOnline)
                {
                    fprintf(stderr, "vtscannerservice: the monitor does not run\n%s", service.Report());
                }
                printf("%srebuilt %s\n", service.Report(), blOnline ? "online" : "offline");
                fflush(stdout);
            }
        }
    }
    osfileFilters.MonitorStop();
    if (threadControl.joinable())
    {
        (void)!write(aiStop[1], "x", 1);
        threadControl.join();
    }
    service.Stop();
    for (int fd : {fdControl, aiStop[0], aiStop[1], fdSignal, fdWake})
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    if (!strControl.empty())
    {
        unlink(strControl.c_str());
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    // The signals are taken by sigwait, so they are blocked before any thread starts.
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGTERM);
    sigaddset(&sigset, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigset, nullptr);

    CStandinPlatform standin(argc, argv, "vtscannerservice");
    int iExit = 0;
    {
        char szName[512];
        OsUsbServiceSemaphoreName(szName, sizeof(szName), OsGetCurrentProcessId());
        COsSync ossync;
        if (ossync.EventCreate(szName) != OS_STS_SUCCESS)
        {
            fprintf(stderr, "vtscannerservice: cannot publish <%s>\n", szName);
            return 1;
        }
        if (standin.Has("--monitor"))
        {
            const int iResult = RunMonitor(standin, sigset);
            ossync.EventClose();
            return iResult;
        }
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_SERVICE);
        if (!standin.Has("--no-marker"))
        {
            osmonitoronline.SetOnline();
        }
        printf("%s\nready\n", osmonitoronline.IsOnline() ? "online" : "offline");
        fflush(stdout);
        if (standin.Has("--crash"))
        {
            kill(getpid(), SIGKILL);
        }
        int iSignal = 0;
        sigwait(&sigset, &iSignal);
        osmonitoronline.SetOffline();
        ossync.EventClose();
    }
    return iExit;
}
