// The scanner service's stand-in: publishes its per-user object, holds the
// online marker (a service-mode marker) and ends cleanly on SIGTERM.
//
//     vtscannerservice [platform options] [-d] [--no-marker] [--crash]
//
// It prints "online" or "offline" (what its marker answers), then "ready",
// and waits. --no-marker runs without taking the marker; --crash kills the
// process with SIGKILL once ready, leaving a stale marker behind.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "os_cosmonitor_online.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_service.h"
#include "standin_platform.h"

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
