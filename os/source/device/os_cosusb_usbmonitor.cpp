// The presence thread of an open USB device: one pass a second notices when
// the device goes away and when it comes back, and reports both through the
// connection change.
//
// udev takes the registry's place: its events on the USB devices are the
// change notification (a pass after one, and a few passes more, look
// whether udev still lists the device's node), and the probe asks udev
// whether the device is back. A standby shows as the boot-time clock
// running ahead of the monotonic clock.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"

namespace
{
int64_t ClockMs(clockid_t a_clockid)
{
    struct timespec ts;
    clock_gettime(a_clockid, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t SystemBootMs()
{
    return ClockMs(CLOCK_BOOTTIME);
}
int64_t SystemMonotonicMs()
{
    return ClockMs(CLOCK_MONOTONIC);
}
std::atomic<OsUsbClockFunction> s_pfnBoot{SystemBootMs};
std::atomic<OsUsbClockFunction> s_pfnMonotonic{SystemMonotonicMs};

// The time the computer has slept since it started, in ms.
int64_t SleptMs()
{
    return s_pfnBoot.load()() - s_pfnMonotonic.load()();
}

// A pass waits this long; while off line the probe is asked after it.
const int32_t s_i32PassMs = 1000;
// The wait is cut into slices to look at udev's events in between.
const int32_t s_i32SliceMs = 20;
// The longest the start waits for the thread's set-up.
const int32_t s_i32ReadyWaitMs = 5000;
// After a removal the device gets this long before the probe looks for it.
const int64_t s_i64RemovalDelayMs = 5000;

// udev's USB device events, the change notification of the passes.
class UdevWatch
{
public:
    UdevWatch() : m_pudev(udev_new()), m_pmonitor(nullptr)
    {
        if (m_pudev)
        {
            m_pmonitor = udev_monitor_new_from_netlink(m_pudev, "udev");
        }
        if (m_pmonitor && (udev_monitor_filter_add_match_subsystem_devtype(m_pmonitor, "usb", "usb_device") < 0 ||
                           udev_monitor_enable_receiving(m_pmonitor) < 0))
        {
            udev_monitor_unref(m_pmonitor);
            m_pmonitor = nullptr;
        }
    }
    ~UdevWatch()
    {
        if (m_pmonitor)
        {
            udev_monitor_unref(m_pmonitor);
        }
        if (m_pudev)
        {
            udev_unref(m_pudev);
        }
    }
    UdevWatch(const UdevWatch &) = delete;
    UdevWatch &operator=(const UdevWatch &) = delete;
    void *Handle() const { return m_pmonitor; }
    // Waits up to a_i32Ms for an event; true when one or more came (all are taken).
    bool Wait(int32_t a_i32Ms)
    {
        if (!m_pmonitor)
        {
            return false;
        }
        struct pollfd pfd = {udev_monitor_get_fd(m_pmonitor), POLLIN, 0};
        if (poll(&pfd, 1, a_i32Ms) <= 0)
        {
            return false;
        }
        bool blAny = false;
        for (struct udev_device *pdevice; (pdevice = udev_monitor_receive_device(m_pmonitor)) != nullptr;)
        {
            OSLOG(4, "usb>>> udev event...<%s> <%s>", udev_device_get_action(pdevice) ? udev_device_get_action(pdevice) : "",
                  udev_device_get_devnode(pdevice) ? udev_device_get_devnode(pdevice) : "");
            udev_device_unref(pdevice);
            blAny = true;
        }
        return blAny;
    }

private:
    struct udev *m_pudev;
    struct udev_monitor *m_pmonitor;
};

// The change buffer of the pnp.list watch and the WIA thread's entry buffer.
const uint64_t s_u64ChangeBytes = 65536;
const uint64_t s_u64EntryBytes = 4096;
// Under WIA the list's changes are handed on only this long after the start.
const int64_t s_i64WiaChangesAfterMs = 30000;

// The shared pnp.list as an "adf" scanner given a device list follows it:
// its changes go to the user's devicechange callback. Under WIA the thread
// also publishes the device's own entry while the device is on line.
class PnpWatch
{
public:
    PnpWatch() = default;
    PnpWatch(const PnpWatch &) = delete;
    PnpWatch &operator=(const PnpWatch &) = delete;
    ~PnpWatch()
    {
        if (m_posusbpnplist)
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_posusbpnplist);
            OsMemDelete(m_posusbpnplist);
        }
        if (m_pszChange)
        {
            OsMemFree(m_pszChange, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
        if (m_pszEntry)
        {
            OsMemFree(m_pszEntry, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
    }
    // False when the thread must end (no memory); true with or without a list.
    bool SetUp(OsUsbState *a_pstate, bool a_blWia)
    {
        OsUsbInfo *posusbinfo = a_pstate->posusbinfo;
        if (!posusbinfo || strcmp(posusbinfo->osusbfind.szDeviceType, "adf") != 0 || !a_pstate->pszDevicelist || !a_pstate->pszDevicelist[0])
        {
            return true;
        }
        if (a_blWia)
        {
            m_pszEntry = (char *)OSMEMALLOC(s_u64EntryBytes, "usbmonitor entry");
            if (!m_pszEntry)
            {
                OSLOG(1, "usb>>> OsMemAlloc failed...");
                return false;
            }
            posusbinfo->osusbfind.bListed = 1;
            // The entry names the resources the open description gave.
            OsUsbFind osusbfind = posusbinfo->osusbfind;
            SStrCpy(osusbfind.szResourceModelName, sizeof(osusbfind.szResourceModelName), a_pstate->osusbopen.szResourceModelName);
            SStrCpy(osusbfind.szResourceDeviceType, sizeof(osusbfind.szResourceDeviceType), a_pstate->osusbopen.szResourceDeviceType);
            SStrCpy(osusbfind.szResourceDevicefilename, sizeof(osusbfind.szResourceDevicefilename), a_pstate->osusbopen.szResourceDevicefilename);
            OsUsbDeviceRecord(m_pszEntry, s_u64EntryBytes, &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        m_pszChange = (char *)OSMEMALLOC(s_u64ChangeBytes, "usbmonitor change");
        if (!m_pszChange)
        {
            OSLOG(1, "OsMemAlloc failed...");
            return false;
        }
        m_posusbpnplist = COsUsbPnpList::Create(a_pstate->posusb, nullptr, a_pstate->pszDevicelist);
        if (!m_posusbpnplist)
        {
            OSLOG(1, "OsMemNew failed...");
            return false;
        }
        return true;
    }
    bool Active() const { return m_posusbpnplist != nullptr; }
    bool CanAdd() const { return m_posusbpnplist && m_pszEntry && m_pszEntry[0]; }
    bool Listed() const { return m_blListed; }
    void Add()
    {
        OSLOG(4, "usb>>> add ourselves to the pnp.list...");
        m_blListed = m_posusbpnplist->Add(m_pszEntry, nullptr, false) == OS_STS_SUCCESS;
    }
    void Remove()
    {
        OSLOG(4, "usb>>> remove ourselves from the pnp.list...");
        m_posusbpnplist->Remove();
        m_blListed = false;
    }
    // The list's changes since the last look, to the devicechange callback.
    void Report(COsUsbImpl *a_posusbimpl, bool a_blQuiet)
    {
        if (!m_posusbpnplist || m_posusbpnplist->FileChanged(m_pszChange, s_u64ChangeBytes - 1, false, a_blQuiet) != OS_STS_SUCCESS ||
            !m_pszChange[0])
        {
            return;
        }
        OsUsbState *pstate = a_posusbimpl->State();
        if (!pstate->apfnCallback[OS_USBPIPE_LAST][OS_USBCALLBACK_DEVICECHANGE])
        {
            return;
        }
        OSLOG(4, "usb>>> calling pnp.list's devicechange callback...");
        OsUsbCallbackData osusbcallbackdata;
        memset(&osusbcallbackdata, 0, sizeof(osusbcallbackdata));
        pstate->pszPnpChange.store(m_pszChange);
        a_posusbimpl->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_DEVICECHANGE, &osusbcallbackdata, sizeof(osusbcallbackdata));
        pstate->pszPnpChange.store(nullptr);
    }

private:
    char *m_pszChange = nullptr;
    char *m_pszEntry = nullptr;
    COsUsbPnpList *m_posusbpnplist = nullptr;
    bool m_blListed = false;
};

// Asks the probe whether the device of the current record is back; when it
// is, sets it on line and gives back a lock reference. True when it was found.
bool ProbeBringsBack(COsUsbImpl *a_posusbimpl, COsUsbProbeLegacy *a_posusbprobe)
{
    OsUsbInfo *posusbinfo = a_posusbimpl->State()->posusbinfo;
    OsUsbFind &osusbfindSelected = a_posusbprobe->GetSelected()->osusbfind;
    osusbfindSelected.lVid = posusbinfo->osusbfind.lVid;
    osusbfindSelected.lPid = posusbinfo->osusbfind.lPid;
    if (!a_posusbprobe->Online(nullptr, nullptr))
    {
        return false;
    }
    OSLOG(4, "usb>>> Online reports true...");
    // A device plugged in again has a node of its own.
    SStrCpy(posusbinfo->osusbfind.szDevicefilename, sizeof(posusbinfo->osusbfind.szDevicefilename), osusbfindSelected.szDevicefilename);
    a_posusbimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0);
    a_posusbimpl->DeviceUnlock(0, 0);
    return true;
}

uint32_t OsUsbMonitorThreadFriend(COsThread *a_posthread)
{
    ((COsUsbImpl *)a_posthread->GetArg())->MonitorUsbThread(a_posthread);
    return 0;
}

uint32_t OsUsbMonitorWiaThreadFriend(COsThread *a_posthread)
{
    ((COsUsbImpl *)a_posthread->GetArg())->MonitorUsbThreadWia(a_posthread);
    return 0;
}
} // namespace

void OsUsbSetPresenceClocks(OsUsbClockFunction a_pfnBoot, OsUsbClockFunction a_pfnMonotonic)
{
    s_pfnBoot.store(a_pfnBoot ? a_pfnBoot : SystemBootMs);
    s_pfnMonotonic.store(a_pfnMonotonic ? a_pfnMonotonic : SystemMonotonicMs);
}

int64_t OsUsbPresenceMonotonicMs()
{
    return s_pfnMonotonic.load()();
}

EOSSTS COsUsbImpl::MonitorUsbStart()
{
    if (m_pstate->posthreadMonitor)
    {
        return OS_STS_SUCCESS;
    }
    COsThread *posthread = OsMemNew(COsThread);
    if (!posthread)
    {
        OSLOG(1, "usb>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    m_pstate->lRequestedConnection.store(OS_USBCONNECTION_ONLINE);
    const bool blWia = OsUsbIsWia() != 0;
    if (posthread->Start(blWia ? "usbmonitorwia" : "usbmonitor", blWia ? OsUsbMonitorWiaThreadFriend : OsUsbMonitorThreadFriend, this) !=
        OS_STS_SUCCESS)
    {
        OSLOG(1, "usb>>> %s failed to start...", blWia ? "usbmonitorwia" : "usbmonitor");
        OsMemDelete(posthread);
        return OS_STS_FAILURE;
    }
    m_pstate->posthreadMonitor = posthread;
    // The open returns once the thread has made its set-up (and written its
    // first lines): from then on it is quiet until something changes.
    for (int32_t i = 0; i < s_i32ReadyWaitMs && !m_pstate->bMonitorReady.load(); i++)
    {
        struct timespec ts = {0, 1000000L};
        nanosleep(&ts, nullptr);
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::MonitorUsbStop()
{
    COsThread *posthread = m_pstate->posthreadMonitor;
    if (!posthread)
    {
        return;
    }
    // A connection change in progress completes first.
    OsSyncSpinLock(&m_pstate->lConnectionSpin);
    OsSyncSpinUnlock(&m_pstate->lConnectionSpin);
    posthread->Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
    m_pstate->posthreadMonitor = nullptr;
    m_pstate->bMonitorReady.store(0);
    m_pstate->lRequestedConnection.store(OS_USBCONNECTION_OFFLINE);
    OsMemDelete(posthread);
}

void COsUsbImpl::MonitorUsbThread(COsThread *a_posthread)
{
    OSLOG(4, "usb>>> MonitorUsbThread starting...");
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    int64_t i64LastSeenMs = SleptMs();
    const int32_t lTimeout = OsUsbCfgLong(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 0);
    const int32_t lRetry = OsUsbCfgLong(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, 0);
    PnpWatch pnpwatch;
    if (!pnpwatch.SetUp(m_pstate, false))
    {
        m_pstate->bMonitorReady.store(1);
        return;
    }
    char szSuspend[OS_PATH_SIZE] = "";
    SStrCpy(szSuspend, sizeof(szSuspend), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYSHARED) : "");
    OsFilePathAppend(szSuspend, sizeof(szSuspend), "suspend");
    OSLOG(4, "suspend file: Monitoring for <%s>...", szSuspend);
    UdevWatch udevwatch;
    OSLOG(4, "usb>>> notification system...%p", udevwatch.Handle());
    // The probe that is asked whether the device is back: the legacy rule
    // (udev lists a device of the record's ids, and its lock is free).
    COsUsbProbeLegacy *posusbprobe = OsMemNew(COsUsbProbeLegacy, m_pstate->posusb, nullptr);
    m_pstate->bMonitorReady.store(1);
    if (!posusbprobe)
    {
        OSLOG(1, "OsMemNew failed...");
        return;
    }
    auto Running = [&] { return a_posthread->GetState() == OS_THREADSTATE_RUN && !m_pstate->vblIsClosing.load(); };
    // One wait of the thread: its event, a stop, or a udev event end it early.
    // True when udev reported a change.
    auto Wait = [&](int32_t a_i32Ms, bool *a_pblTimedOut) {
        const int64_t i64End = OsUsbPresenceMonotonicMs() + a_i32Ms;
        *a_pblTimedOut = false;
        for (;;)
        {
            if (!Running() || a_posthread->Wait(0, __FILE__, __LINE__) == OS_STS_SUCCESS)
            {
                return false;
            }
            const int64_t i64Left = i64End - OsUsbPresenceMonotonicMs();
            if (i64Left <= 0)
            {
                *a_pblTimedOut = true;
                return false;
            }
            const int32_t i32Slice = (int32_t)(i64Left < s_i32SliceMs ? i64Left : s_i32SliceMs);
            if (udevwatch.Handle())
            {
                if (udevwatch.Wait(i32Slice))
                {
                    return true;
                }
            }
            else
            {
                struct timespec ts = {0, (long)i32Slice * 1000000L};
                nanosleep(&ts, nullptr);
            }
        }
    };
    int32_t lPeriodMs = s_i32PassMs;
    EOSUSBCONNECTION eosusbconnectionSeen = OsUsbConnectionOf(posusbinfo);
    int32_t lCountdown = 0;
    bool blNotified = false;
    for (;;)
    {
        bool blTimedOut = false;
        blNotified = Wait(s_i32PassMs, &blTimedOut) || blNotified;
        if (!Running())
        {
            break;
        }
        bool blChanged = true;
        if (udevwatch.Handle())
        {
            if (blNotified)
            {
                lCountdown = lRetry;
                blNotified = false;
            }
            else
            {
                blChanged = false;
                lCountdown = lCountdown > 0 ? lCountdown - 1 : 0;
            }
        }
        m_pstate->u64MonitorPasses++;
        if (OsUsbConnectionOf(posusbinfo) != eosusbconnectionSeen)
        {
            eosusbconnectionSeen = OsUsbConnectionOf(posusbinfo);
            OSLOG(4, "usb>>> connection is now %s", eosusbconnectionSeen == OS_USBCONNECTION_ONLINE ? "online" : "offline");
        }
        struct stat st;
        const bool blSuspend = stat(szSuspend, &st) == 0;
        if (OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE)
        {
            const int64_t i64SleptMs = SleptMs() - i64LastSeenMs;
            if (blSuspend)
            {
                OSLOG(1, "suspend file: detected, going off-line...");
                OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
            }
            else if (lTimeout == 0 || (i64SleptMs < (int64_t)lTimeout * 1000 && i64SleptMs > -(int64_t)lTimeout * 1000))
            {
                i64LastSeenMs = SleptMs();
                // The node's name is a copy: a reopen by another thread writes it.
                char szNode[sizeof(posusbinfo->osusbfind.szDevicefilename)];
                if ((blChanged || lCountdown != 0) && UsbDeviceNodeOnline(szNode, sizeof(szNode)) && !OsUsbUdevListsNode(szNode))
                {
                    OSLOG(4, "usb>>> we've lost our USBSCAN file...<%s>", szNode);
                    OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
                }
                pnpwatch.Report(this, false);
            }
            else
            {
                OSLOG(1, "usb>>> exceeded timeout (%d >= %d), going off-line...", (int)(i64SleptMs / 1000), (int)lTimeout);
                OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
            }
            continue;
        }
        const int64_t i64RemovedMs = m_pstate->i64RemovedMs.load();
        if (blSuspend)
        {
            OSLOG(1, "suspend file: waiting for it to be removed...");
        }
        else if (i64RemovedMs != 0 && OsUsbPresenceMonotonicMs() - i64RemovedMs < s_i64RemovalDelayMs)
        {
            OSLOG(1, "suspend file: waiting for delay to expire...");
        }
        else
        {
            m_pstate->i64RemovedMs.store(0);
            blNotified = Wait(lPeriodMs, &blTimedOut) || blNotified;
            if (!blTimedOut)
            {
                continue;
            }
            lPeriodMs = 0;
            if (ProbeBringsBack(this, posusbprobe))
            {
                lPeriodMs = s_i32PassMs;
                if (OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE)
                {
                    i64LastSeenMs = SleptMs();
                }
                else
                {
                    OSLOG(4, "usb>>> even though online said true, we couldn't open the file...");
                    Wait(s_i32PassMs, &blTimedOut);
                    i64LastSeenMs = SleptMs();
                }
            }
        }
    }
    OSLOG(4, "usb>>> MonitorUsbThread being asked to stop...");
    OsMemDelete(posusbprobe);
}

void COsUsbImpl::MonitorUsbThreadWia(COsThread *a_posthread)
{
    OSLOG(4, "usb>>> MonitorUsbThreadWia starting...");
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    const int64_t i64StartMs = OsUsbPresenceMonotonicMs();
    PnpWatch pnpwatch;
    const bool blSetUp = pnpwatch.SetUp(m_pstate, true);
    // The probe that is asked whether the device is back once the user wants it.
    COsUsbProbeLegacy *posusbprobe = blSetUp ? OsMemNew(COsUsbProbeLegacy, m_pstate->posusb, nullptr) : nullptr;
    m_pstate->bMonitorReady.store(1);
    if (!blSetUp)
    {
        return;
    }
    if (!posusbprobe)
    {
        OSLOG(1, "OsMemNew failed...");
        return;
    }
    auto Running = [&] { return a_posthread->GetState() == OS_THREADSTATE_RUN && !m_pstate->vblIsClosing.load(); };
    int32_t lPeriodMs = s_i32PassMs;
    EOSUSBCONNECTION eosusbconnectionSeen = OsUsbConnectionOf(posusbinfo);
    int32_t lRequestedSeen = m_pstate->lRequestedConnection.load();
    for (;;)
    {
        if (Running())
        {
            a_posthread->Wait(s_i32PassMs, __FILE__, __LINE__);
        }
        if (!Running())
        {
            break;
        }
        m_pstate->u64MonitorPasses++;
        if (OsUsbConnectionOf(posusbinfo) != eosusbconnectionSeen)
        {
            eosusbconnectionSeen = OsUsbConnectionOf(posusbinfo);
            OSLOG(4, "usb>>> connection is now %s", eosusbconnectionSeen == OS_USBCONNECTION_ONLINE ? "online" : "offline");
        }
        const int32_t lRequested = m_pstate->lRequestedConnection.load();
        if (lRequested != lRequestedSeen)
        {
            lRequestedSeen = lRequested;
            OSLOG(4, "usb>>> wia monitor is now requesting %s", lRequested == OS_USBCONNECTION_ONLINE ? "online" : "offline");
        }
        if (OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE)
        {
            if (!pnpwatch.Listed() && pnpwatch.CanAdd())
            {
                pnpwatch.Add();
            }
            if (lRequested == OS_USBCONNECTION_OFFLINE)
            {
                OSLOG(4, "usb>>> we've been asked to go off-line...");
                OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
            }
            else if (pnpwatch.Active() && OsUsbPresenceMonotonicMs() - i64StartMs >= s_i64WiaChangesAfterMs)
            {
                pnpwatch.Report(this, true);
            }
            continue;
        }
        if (pnpwatch.Listed())
        {
            pnpwatch.Remove();
        }
        if (lRequested != OS_USBCONNECTION_ONLINE)
        {
            continue;
        }
        if (a_posthread->Wait(lPeriodMs, __FILE__, __LINE__) != OS_STS_TIMEOUT || !Running())
        {
            continue;
        }
        lPeriodMs = 0;
        if (ProbeBringsBack(this, posusbprobe))
        {
            lPeriodMs = s_i32PassMs;
        }
    }
    OSLOG(4, "usb>>> MonitorUsbThreadWia being asked to stop...");
    OsMemDelete(posusbprobe);
}
