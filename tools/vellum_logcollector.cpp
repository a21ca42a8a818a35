// The machine-wide log collector as a program: starts the platform, runs the
// collector until its standard input ends (or SIGTERM / SIGINT), then stops.
// Prints "RUNNING <address>:<port>" once the collector can be reached, or
// "BUSY" when another process runs one, and ends with 0 (1 on failure).
//
//   vellum_logcollector [--show]
//
// The rendezvous folder, the port and the log folders it writes under come
// from the platform's settings and VPL_LOGCOLLECTORDIR, VPL_LOGCOLLECTORPORT
// and VPL_LOGCOLLECTORDIRS (see os_coslogcollector.h).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslogcollector.h"
#include "os_cosservices.h"

namespace
{
void OnSignal(int)
{
}
} // namespace

int main(int argc, char **argv)
{
    OsServicesStart(nullptr);
    int iResult = 1;
    {
        COsLogCollector oslogcollector(nullptr);
        if ((argc > 1) && !strcmp(argv[1], "--show"))
        {
            printf("%s\n", oslogcollector.Show(false));
            iResult = 0;
        }
        else
        {
            const EOSSTS eossts = oslogcollector.Start();
            if (eossts == OS_STS_BUSY)
            {
                printf("BUSY\n");
            }
            else if (eossts == OS_STS_SUCCESS)
            {
                printf("RUNNING\n");
                fflush(stdout);
                // SIGTERM and SIGINT end the wait as the end of the input does.
                sigset_t sigset;
                sigemptyset(&sigset);
                sigaddset(&sigset, SIGTERM);
                sigaddset(&sigset, SIGINT);
                sigprocmask(SIG_BLOCK, &sigset, nullptr);
                signal(SIGTERM, OnSignal);
                signal(SIGINT, OnSignal);
                sigset_t sigsetWait;
                sigemptyset(&sigsetWait);
                struct pollfd pollfdIn = {0, POLLIN, 0};
                char ach[256];
                for (;;)
                {
                    const int iReady = ppoll(&pollfdIn, 1, nullptr, &sigsetWait);
                    if ((iReady > 0) && (read(0, ach, sizeof(ach)) > 0))
                    {
                        continue;
                    }
                    break;
                }
                iResult = 0;
            }
            fflush(stdout);
        }
    }
    OsServicesStop();
    return iResult;
}
