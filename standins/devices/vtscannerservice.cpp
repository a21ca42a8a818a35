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
// marker file is open in the process and locked after the start; otherwise (a
// marker that cannot be made or locked, such as a folder in its place or a
// marker another process holds) the program says so and ends with 2. The filter report goes to standard output before "ready". --control
// names a datagram socket (a path, made fresh) that takes one command per
// datagram, passed to the device object:
//     user <logged-on> <session id> <user name>    a change of the logged-on user
// --staticip-port PORT has the static-IP poller ask the scanners' web API on
// that port, from its first pass on (a simulated scanner's own port).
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
#include <thread>
#include <unistd.h>

#include "os_cosfile.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_online.h"
#include "os_cosmonitor_staticip.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_service.h"
#include "standin_platform.h"

namespace
{
// Reads commands until the stop pipe has data.
void ControlLoop(int a_fdSocket, int a_fdStop, COsUsb *a_posusb)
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
            a_posusb->MonitorUserChanged(szLoggedOn, szSession, szUser);
        }
        else
        {
            fprintf(stderr, "vtscannerservice: unknown command <%s>\n", sz);
        }
    }
}

// Whether this process's monitor holds the online marker. A client marker
// cannot tell inside the service process, where it answers on line without
// looking. The monitor keeps the marker open only while it holds its lock,
// so the file must be open here and its first byte held: a lock of another
// process alone is no sign of ours. The lock belongs to the monitor's own
// open of the file, so an open of ours sees it as busy.
bool MarkerHeld()
{
    char szPath[OS_PATH_SIZE];
    struct stat statMarker;
    if (!OsUsbListsFolder(szPath, sizeof(szPath), false))
    {
        return false;
    }
    OsFilePathAppend(szPath, sizeof(szPath), "online");
    if (lstat(szPath, &statMarker) != 0 || !S_ISREG(statMarker.st_mode))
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
    if (osfile.Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    {
        return false;
    }
    const bool blHeld = osfile.TryLock(0, 1) == OS_STS_BUSY;
    osfile.Close();
    return blHeld;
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
            // The program is the scanner service: its caches start the programs of pressed buttons.
            g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "vtscannerservice");
            // The web API, the network discovery and the device object's monitor, before the monitor is made.
            OsMonitorLink();
            for (size_t u = 0; u + 1 < standin.Args().size(); u++)
            {
                if (standin.Args()[u] == "--staticip-port")
                {
                    const OsStaticIpWaits osstaticipwaits = {1, 0, atoi(standin.Args()[u + 1].c_str())};
                    OsStaticIpSetWaits(&osstaticipwaits);
                }
            }
            char szReport[512] = "";
            const OsUsbMonitorArgs osusbmonitorargs = {OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 1, szReport, sizeof(szReport), false, 0, nullptr};
            // Freed (its monitor stopped) before the named object goes.
            auto posusb = std::make_unique<COsUsb>(osusbmonitorargs);
            // Without a monitor the device object answers no filter text at all.
            const bool blHeld = posusb->FilterGet() != nullptr;
            posusb->MonitorStart(0);
            if (!blHeld || !MarkerHeld())
            {
                fprintf(stderr, "vtscannerservice: the monitor does not run\n%s", szReport);
                posusb.reset();
                return 2;
            }
            std::string strControl;
            for (size_t u = 0; u + 1 < standin.Args().size(); u++)
            {
                if (standin.Args()[u] == "--control")
                {
                    strControl = standin.Args()[u + 1];
                }
            }
            int aiStop[2] = {-1, -1};
            const int fdControl = strControl.empty() ? -1 : ControlSocket(strControl);
            if (!strControl.empty() && (fdControl < 0 || pipe2(aiStop, O_CLOEXEC) != 0))
            {
                fprintf(stderr, "vtscannerservice: no control socket <%s>\n", strControl.c_str());
                posusb.reset();
                return 2;
            }
            std::thread threadControl;
            if (fdControl >= 0)
            {
                threadControl = std::thread(ControlLoop, fdControl, aiStop[0], posusb.get());
            }
            printf("%s%s\nready\n", szReport, MarkerHeld() ? "online" : "offline");
            fflush(stdout);
            int iSignal = 0;
            sigwait(&sigset, &iSignal);
            if (threadControl.joinable())
            {
                (void)!write(aiStop[1], "x", 1);
                threadControl.join();
            }
            for (int fd : {fdControl, aiStop[0], aiStop[1]})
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
            posusb.reset();
            ossync.EventClose();
            return 0;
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
