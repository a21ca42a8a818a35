// The Linux USB watcher (udevadm monitor, with lsusb -v for its first
// listing) in a program of its own, for the monitor's tests on an emulated
// bus, where udevadm sees the testbed's events:
//
//     vellum_usbbus [--add FILE]... -- vellum_linuxwatch [platform options] [--lsusb] [--filter FILE]
//
// --lsusb sets ForceUseLsusb; --filter loads a devicelist document as the
// watcher's filter list. Output, one line each:
//     record EVENT VID:PID SERIAL FOLDER VERSION listed|unlisted
//         a record handed to the watcher's callback, and whether usb.list
//         named its serial number at that moment
//     ready
//         udevadm listens (its monitor socket is in the testbed)
//     stopped children BEFORE AFTER descriptors BEFORE AFTER
//         at SIGTERM: child processes (any state) before and after the
//         watcher stopped, and descriptors before it started and after it
//         stopped
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "os_coscfg.h"
#include "os_cosmonitor.h"
#include "os_cosusb_devicelist.h"
#include "standin_platform.h"
#include "testprocfs.h"

namespace
{
std::string s_strUsbList;

std::string ReadText(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    std::stringstream ss;
    ss << ifs.rdbuf();
    return ss.str();
}

void Record(OsUsbFind *a_posusbfind, void *)
{
    const bool blListed = a_posusbfind->szSerialNumber[0] && ReadText(s_strUsbList).find(a_posusbfind->szSerialNumber) != std::string::npos;
    printf("record %d %04x:%04x %s %s %x %s\n", (int)a_posusbfind->eosusbpnp, (unsigned)a_posusbfind->lVid, (unsigned)a_posusbfind->lPid,
           a_posusbfind->szSerialNumber[0] ? a_posusbfind->szSerialNumber : "-", a_posusbfind->szFolder[0] ? a_posusbfind->szFolder : "-",
           (unsigned)a_posusbfind->eosusbversion, blListed ? "listed" : "unlisted");
    fflush(stdout);
}

// Waits until a monitor socket appears in the testbed: umockdev's preload
// library makes one there for each udev monitor a program binds.
bool WaitMonitorSocket(int a_fdInotify)
{
    for (;;)
    {
        pollfd pfd = {a_fdInotify, POLLIN, 0};
        if (poll(&pfd, 1, 60000) != 1)
        {
            return false;
        }
        alignas(inotify_event) char ach[4096];
        const ssize_t n = read(a_fdInotify, ach, sizeof(ach));
        for (ssize_t off = 0; off < n;)
        {
            const inotify_event *pevent = (const inotify_event *)(ach + off);
            if (pevent->len && !strncmp(pevent->name, "event", 5))
            {
                return true;
            }
            off += (ssize_t)sizeof(inotify_event) + pevent->len;
        }
    }
}
} // namespace

int main(int argc, char **argv)
{
    sigset_t sigset;
    sigemptyset(&sigset);
    sigaddset(&sigset, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigset, nullptr);

    CStandinPlatform standin(argc, argv, "vellum_linuxwatch");
    const char *szTestbed = getenv("UMOCKDEV_DIR");
    if (!szTestbed)
    {
        fprintf(stderr, "vellum_linuxwatch: not on an emulated bus\n");
        return 2;
    }
    s_strUsbList = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED)) + "/vtscannerservice/lists/usb.list";
    static const char s_szOne[] = "1";
    COsDeviceList osdevicelistFilter;
    bool blFilter = false;
    for (size_t u = 0; u < standin.Args().size(); u++)
    {
        if (standin.Args()[u] == "--lsusb")
        {
            g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSELSUSB, s_szOne);
        }
        else if (standin.Args()[u] == "--filter" && u + 1 < standin.Args().size())
        {
            blFilter = osdevicelistFilter.Load(false, ReadText(standin.Args()[++u]).c_str()) == OS_STS_SUCCESS;
            if (!blFilter)
            {
                fprintf(stderr, "vellum_linuxwatch: the filter does not load\n");
                return 2;
            }
        }
    }
    // The list files are written as the scanner service writes them.
    COsDeviceList::SetUpdateFileArmed(true);

    const int iDescriptors = ProcDescriptors();
    const int fdInotify = inotify_init1(IN_CLOEXEC);
    if (fdInotify < 0 || inotify_add_watch(fdInotify, szTestbed, IN_CREATE) < 0)
    {
        perror("vellum_linuxwatch: inotify");
        return 2;
    }
    COsDeviceList osdevicelist;
    COsLinuxUdevadm oslinuxudevadm(blFilter ? &osdevicelistFilter : nullptr);
    if (!oslinuxudevadm.MonitorStart(1, &osdevicelist, Record, nullptr))
    {
        fprintf(stderr, "vellum_linuxwatch: the watcher does not start\n");
        return 2;
    }
    const bool blListening = WaitMonitorSocket(fdInotify);
    close(fdInotify);
    if (blListening)
    {
        printf("ready\n");
        fflush(stdout);
    }
    int iSignal = 0;
    sigwait(&sigset, &iSignal);
    const int iChildren = ProcChildren();
    oslinuxudevadm.MonitorStop();
    printf("stopped children %d %d descriptors %d %d\n", iChildren, ProcChildren(), iDescriptors, ProcDescriptors());
    fflush(stdout);
    return 0;
}
