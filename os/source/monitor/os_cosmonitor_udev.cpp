// The USB watcher on udev, and the line parsers of lsusb's listing and of
// udevadm's monitor output.
//
// The watcher keeps the cycle of a scan, a comparison with the devices known
// and usb.list: removals are reported before usb.list is rewritten, arrivals
// after it. udev's database takes the place of the still-image registry key,
// its monitor socket the place of the change notification, and the bulk-in
// endpoint's packet size gives the USB version.
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorimpl.h"
#include "os_cosusb_probe.h"
#include "os_costime.h"

using namespace osmonitor;

// The thresholds are tested from the largest down, so a size lands in the highest class it
// reaches: 1024 gives 3.0, 512 gives 2.0, and 64 gives 1.1 without a message.
int32_t COsUsbMonitor::VersionFromPacketSize(uint32_t a_u32PacketSize)
{
    if (a_u32PacketSize >= 1024)
    {
        return OS_USBVERSION_30;
    }
    if (a_u32PacketSize >= 512)
    {
        return OS_USBVERSION_20;
    }
    // Sizes under 64, zero included, are logged and still end as USB 1.1, so the caller gets a
    // usable version in any case.
    if (a_u32PacketSize < 64)
    {
        OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", a_u32PacketSize);
    }
    return OS_USBVERSION_11;
}

// A failed allocation or pipe leaves the object half built: the list stays null or both pipe ends
// stay -1. The constructor cannot report this, so MonitorStart tests for both and refuses to run.
COsUsbMonitor::COsUsbMonitor(COsDeviceList *a_posdevicelistInstalled)
    : m_posthread(nullptr), m_posdevicelist(nullptr), m_posdevicelistInstalled(a_posdevicelistInstalled), m_pfnCallback(nullptr), m_pvArg(nullptr),
      m_aiStopPipe{-1, -1}, m_blStop(false)
{
    m_posdevicelist = OsMemNew(COsDeviceList);
    if (!m_posdevicelist)
    {
        OSLOG(64, "OsMemNew failed...");
        return;
    }
    // Non-blocking matters at both ends: the loop in MonitorStart that empties the pipe must end
    // once nothing is left, and the write in MonitorStop must not hang on a full pipe.
    if (pipe2(m_aiStopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        OSLOG(1, "usbpnp>>> CreateEvent failed...");
        m_aiStopPipe[0] = m_aiStopPipe[1] = -1;
    }
}

// The thread has to be stopped first, since it works on the device list and polls the pipe that
// are released after it.
COsUsbMonitor::~COsUsbMonitor()
{
    MonitorStop();
    OsMemDelete(m_posdevicelist);
    for (int &fd : m_aiStopPipe)
    {
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
    }
}

void COsUsbMonitor::SetCallback(OsMonitorFindCallback a_pfnCallback, void *a_pvArg)
{
    m_pfnCallback = a_pfnCallback;
    m_pvArg = a_pvArg;
}

EOSSTS COsUsbMonitor::MonitorStart(OsMonitorFindCallback a_pfnCallback, void *a_pvArg)
{
    // Stored before the thread starts, so the devices of its very first scan are already announced
    // to this callback.
    SetCallback(a_pfnCallback, a_pvArg);
    // A thread object that still exists blocks a new start, even when its thread has ended by
    // itself; MonitorStop has to come in between. The check relies on OsMemDelete leaving the
    // pointer null, since nothing else here resets it.
    if (m_posthread || m_aiStopPipe[0] < 0 || !m_posdevicelist)
    {
        return OS_STS_FAILURE;
    }
    // A stop left a byte in the pipe: the new thread starts from a quiet pipe.
    char ach[16];
    while (read(m_aiStopPipe[0], ach, sizeof(ach)) > 0)
    {
    }
    // Reset before the thread is created, because both Scan and the loop in MonitorThread give up
    // as soon as they see the flag set.
    m_blStop = false;
    m_posthread = OsMemNew(COsThread);
    if (!m_posthread)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    if (m_posthread->Start("usbmonitornew", MonitorThreadEntry, this) != OS_STS_SUCCESS)
    {
        OsMemDelete(m_posthread);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Two signals are needed: the flag ends a scan or a wait for a device node, while the byte wakes
// the poll, which has no timeout and does not look at the flag. Without a thread the call just
// leaves both behind, and the next MonitorStart clears them.
void COsUsbMonitor::MonitorStop()
{
    m_blStop = true;
    if (m_aiStopPipe[1] >= 0)
    {
        // The result of the write is dropped on purpose: if the pipe is full, it is readable
        // already and the poll wakes all the same.
        const char c = 1;
        (void)!write(m_aiStopPipe[1], &c, 1);
    }
    if (m_posthread)
    {
        m_posthread->Stop(1, OsMonitorGetWaits().i32UsbStopLimit);
        OsMemDelete(m_posthread);
    }
}

bool COsUsbMonitor::IsRunning()
{
    return m_posthread && m_posthread->IsAlive() == 2;
}

// An empty cache and a missing one both give null, so a caller has to take null as "no devices"
// and not as an error.
COsDeviceList *COsUsbMonitor::CacheGetSnapshot()
{
    if (!m_posdevicelist || m_posdevicelist->LinkIsEmpty())
    {
        return nullptr;
    }
    return m_posdevicelist->GetSnapshot(nullptr);
}

uint32_t COsUsbMonitor::MonitorThreadEntry(COsThread *a_posthread)
{
    COsUsbMonitor *posusbmonitor = (COsUsbMonitor *)a_posthread->GetArg();
    if (posusbmonitor)
    {
        posusbmonitor->MonitorThread(a_posthread);
    }
    return 0;
}

namespace
{
uint32_t Hex(const char *a_sz)
{
    // A missing sysfs attribute arrives as null and becomes 0. For the vendor or product id that
    // makes Scan leave the device out.
    return a_sz ? (uint32_t)strtoul(a_sz, nullptr, 16) : 0;
}
} // namespace

// Fills the given list with the devices that match an installed model and have a device node.
// Entries are made with bFound and bListed set, and UpdateCache later compares them with the
// cache. The return value tells whether the walk worked, not whether a device was found.
bool COsUsbMonitor::Scan(COsDeviceList *a_posdevicelistScan)
{
    const bool blWalked = OsUsbWalkUsbDevices([&](udev_device *pdevice) {
        // Looked at again for each device, so a stop need not wait for the rest of the walk.
        if (m_blStop.load())
        {
            return false;
        }
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.lVid = (int32_t)Hex(udev_device_get_sysattr_value(pdevice, "idVendor"));
        osusbfind.lPid = (int32_t)Hex(udev_device_get_sysattr_value(pdevice, "idProduct"));
        osusbfind.lRev = (int32_t)Hex(udev_device_get_sysattr_value(pdevice, "bcdDevice"));
        const char *szSerial = udev_device_get_sysattr_value(pdevice, "serial");
        if (szSerial && szSerial[0])
        {
            SStrNcpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), szSerial, sizeof(osusbfind.szSerialNumber) - 1);
            SStrNcpy(osusbfind.szUsbSerialNumber, sizeof(osusbfind.szUsbSerialNumber), szSerial, sizeof(osusbfind.szUsbSerialNumber) - 1);
        }
        const char *szNode = udev_device_get_devnode(pdevice);
        // Only the devices of an installed model are watched: hubs and the rest stay out.
        bool blWanted = osusbfind.lVid && osusbfind.lPid;
        // Without an installed list, any device with both ids counts as wanted. The unlock follows
        // the lookup whether or not it found a match, and the pointer is not used after it, only
        // the fact that it was not null.
        if (blWanted && m_posdevicelistInstalled)
        {
            OsUsbFind *f = m_posdevicelistInstalled->FindDevice("COsUsbMonitor::Scan", __FILE__, __LINE__, &osusbfind, false, true);
            blWanted = f != nullptr;
            m_posdevicelistInstalled->LinkUnlock();
        }
        if (blWanted)
        {
            // The device node may come a moment after the device.
            const int32_t i32Budget = OsMonitorGetWaits().i32DeviceNodeBudget;
            // The node is tested before the first sleep, so one that is there already costs no
            // wait. The counter runs in milliseconds: a budget of 250 allows three sleeps of 100,
            // at 0, 100 and 200. A stop ends the wait early.
            for (int32_t i = 0; (!szNode || access(szNode, F_OK) != 0) && i < i32Budget && !m_blStop.load(); i += 100)
            {
                OsSleep(100, __FILE__, __LINE__);
            }
            // A device still without a node is left out of this scan, and the walk goes on to the
            // next one. For the comparison in UpdateCache it then counts as absent.
            if (!szNode || access(szNode, F_OK) != 0)
            {
                OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename...%s", szNode ? szNode : "");
            }
            else
            {
                SStrNcpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), szNode, sizeof(osusbfind.szDevicefilename) - 1);
                osusbfind.eosusbversion = VersionFromPacketSize(OsUsbBulkInPacketSize(udev_device_get_syspath(pdevice)));
                osusbfind.bListed = 1;
                osusbfind.bFound = 1;
                if (!a_posdevicelistScan->LinkCreate(&osusbfind))
                {
                    OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: LinkCreate failed...");
                }
            }
        }
        return true;
    });
    if (!blWalked)
    {
        OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: udev_new failed...");
    }
    return blWalked;
}

// Stands between the list, which hands back the pointer given to it, and the client's callback,
// which expects its own argument. The user pointer here is therefore the monitor object, and
// m_pvArg is what gets passed on.
void COsUsbMonitor::RemovalCallback(OsUsbFind *a_posusbfind, void *a_pvUser)
{
    COsUsbMonitor *posusbmonitor = (COsUsbMonitor *)a_pvUser;
    if (posusbmonitor->m_pfnCallback)
    {
        posusbmonitor->m_pfnCallback(a_posusbfind, posusbmonitor->m_pvArg);
    }
}

// Works by marking and sweeping. With A and B known and a scan of B and C: B is marked found, C is
// created as ADDED, A stays unmarked and is removed and reported, usb.list is written with B and
// C, and then C is announced. A missing list is no error, and nothing is changed.
EOSSTS COsUsbMonitor::UpdateCache(COsDeviceList *a_posdevicelistScan)
{
    if (!m_posdevicelist || !a_posdevicelistScan)
    {
        return OS_STS_SUCCESS;
    }
    m_posdevicelist->DeviceFoundClearAll();
    // The scan is copied out so that its lock is released before the other lists are locked. In
    // this method no two list locks are held at once.
    std::vector<OsUsbFind> vecScan;
    for (OsUsbFind *q = a_posdevicelistScan->LinkGetFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); q; q = a_posdevicelistScan->LinkGetNext(q))
    {
        vecScan.push_back(*q);
    }
    a_posdevicelistScan->LinkUnlock();
    for (const OsUsbFind &r : vecScan)
    {
        OsUsbFind *f = m_posdevicelist->FindDevice("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, &r, false, false);
        if (f)
        {
            f->bFound = 1;
            m_posdevicelist->LinkUnlock();
            continue;
        }
        m_posdevicelist->LinkUnlock();
        OsUsbFind osusbfind;
        // Zeroed first, so a device without an installed record still starts from defined fields.
        memset(&osusbfind, 0, sizeof(osusbfind));
        if (m_posdevicelistInstalled)
        {
            OsUsbFind *i = m_posdevicelistInstalled->FindDevice("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, &r, false, true);
            if (i)
            {
                // The installed record comes first as the base and the scanned data is copied over
                // it. The other way round, this assignment would wipe out what the scan found.
                osusbfind = *i;
            }
            m_posdevicelistInstalled->LinkUnlock();
        }
        OsUsbFindCopy(&osusbfind, &r);
        // Set after both copies, so that neither the installed record nor the scan decides these
        // marks. ADDED is what the loop for arrivals looks for below.
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.bListed = 1;
        osusbfind.bFound = 1;
        osusbfind.eosusbpnp = OS_USBPNP_ADDED;
        if (m_posdevicelist->LinkCreate(&osusbfind))
        {
            OSLOG(4, "usbpnp>>> mdns add usb %04x/%04x rev=%04x sn=%s %s %s", (unsigned)osusbfind.lVid, (unsigned)osusbfind.lPid, (unsigned)osusbfind.lRev,
                  osusbfind.szUsbSerialNumber, osusbfind.szDeviceFriendlyName, osusbfind.szDevicefilename);
        }
        else
        {
            OSLOG(1, "LinkCreate failed...");
        }
    }
    // Has to run after the loop above: known devices have been marked again and new ones were
    // created with bFound set, so what is left unmarked was not in the scan.
    m_posdevicelist->DeviceFoundRemoveIfNotFound(m_pfnCallback ? RemovalCallback : nullptr, this);
    OSLOG(4, "usbpnp>>> COsUsbMonitor::UpdateCache: updating usb.list...");
    COsDeviceList::UpdateFile("usb.list", m_posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    // Arrivals: copied out and marked reported under the lock, announced after it.
    std::vector<OsUsbFind> vecArrivals;
    for (OsUsbFind *q = m_posdevicelist->LinkGetFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); q; q = m_posdevicelist->LinkGetNext(q))
    {
        if (q->eosusbpnp == OS_USBPNP_ADDED)
        {
            vecArrivals.push_back(*q);
            // The cache entry outlives this call, so the mark is cleared here; otherwise the next
            // update would announce the same device again.
            q->eosusbpnp = OS_USBPNP_NONE;
        }
    }
    m_posdevicelist->LinkUnlock();
    // The callback gets a copy it may change, with no list lock held by this method, so it can
    // take its time or use the lists itself.
    for (OsUsbFind &f : vecArrivals)
    {
        if (m_pfnCallback)
        {
            m_pfnCallback(&f, m_pvArg);
        }
        // The button-only mark the monitor sets stays with the listed record.
        if (f.bReserved)
        {
            // The callback changed just the copy, so the mark has to be carried back by a new
            // lookup. The entry may be gone by now, hence the test for null.
            OsUsbFind *q = m_posdevicelist->FindDevice("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, &f, false, false);
            if (q)
            {
                q->bReserved = f.bReserved;
            }
            m_posdevicelist->LinkUnlock();
        }
    }
    return OS_STS_SUCCESS;
}

// Opens the udev monitor before the first scan: a device that arrives while the scan runs then
// leaves an event on the socket, and the loop scans again instead of missing it. Each round makes
// a full scan, updates the cache and sleeps until an event or a stop comes.
void COsUsbMonitor::MonitorThread(COsThread *a_posthread)
{
    OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: running...");
    struct udev *pudev = udev_new();
    // The "udev" source delivers events after the udev daemon has handled them, unlike "kernel",
    // so its database is filled in when the scan reads it.
    struct udev_monitor *pmonitor = pudev ? udev_monitor_new_from_netlink(pudev, "udev") : nullptr;
    if (pmonitor)
    {
        // libudev wants the filter in place before receiving is enabled. Restricting it to
        // usb_device keeps the events of the single interfaces of a device from causing scans.
        udev_monitor_filter_add_match_subsystem_devtype(pmonitor, "usb", "usb_device");
        if (udev_monitor_enable_receiving(pmonitor) != 0)
        {
            udev_monitor_unref(pmonitor);
            pmonitor = nullptr;
        }
    }
    // The thread carries on without a monitor: it scans once and then waits for the stop alone.
    if (!pmonitor)
    {
        OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: udev monitor failed...");
    }
    while (a_posthread->GetState() == 1 && !m_blStop.load())
    {
        COsDeviceList *posdevicelistScan = OsMemNew(COsDeviceList);
        if (!posdevicelistScan)
        {
            OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
            break;
        }
        // The flag is tested again after the scan because a scan cut short by a stop is
        // incomplete, and UpdateCache would report the devices it had not reached as removed.
        if (Scan(posdevicelistScan) && !m_blStop.load())
        {
            OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: updating our cache...");
            UpdateCache(posdevicelistScan);
        }
        OsMemDelete(posdevicelistScan);
        OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waiting for an event...%u", 0u);
        // The stop pipe is kept at index 0, so that the count of 1 used when there is no monitor
        // still covers it.
        struct pollfd apollfd[2] = {{m_aiStopPipe[0], POLLIN, 0}, {pmonitor ? udev_monitor_get_fd(pmonitor) : -1, POLLIN, 0}};
        // A failed poll ends the thread in the same way as a stop. The stop byte is not read here;
        // MonitorStart empties the pipe before the next run.
        if (poll(apollfd, pmonitor ? 2 : 1, -1) < 0 || (apollfd[0].revents & POLLIN))
        {
            OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
            break;
        }
        // Every pending event: one scan answers them all.
        for (struct udev_device *pdevice; pmonitor && (pdevice = udev_monitor_receive_device(pmonitor)) != nullptr;)
        {
            OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waking up...%s %s", udev_device_get_action(pdevice) ? udev_device_get_action(pdevice) : "",
                  udev_device_get_syspath(pdevice));
            // The receive call hands over a reference, so each device taken from the socket has to
            // be released here.
            udev_device_unref(pdevice);
        }
    }
    if (pmonitor)
    {
        udev_monitor_unref(pmonitor);
    }
    if (pudev)
    {
        udev_unref(pudev);
    }
    OSLOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
}

// ---------------------------------------------------------------------------
// lsusb's verbose listing.

namespace
{
// These paths are shared by all objects of the two parser classes and have no lock, so they are to
// be set before a watcher starts.
std::string s_strLsusb = "/usr/bin/lsusb";
// Empty: the program of that name found in the system folders.
std::string s_strUdevadm;
std::string s_strIwgetid;
std::string s_strIwlist;
std::string s_strSysfs = "/sys";

// The system programs live in /sbin on some systems and in /usr/sbin or
// /usr/bin on others (Debian keeps the wireless tools in /sbin, udevadm in
// /usr/bin): the first folder that holds one that can be run, else /sbin,
// whose absence is then logged when the program is wanted.
std::string SystemProgram(const std::string &a_strSet, const char *a_szName)
{
    // A path that was set is returned as it is, without a look at the disk; Runnable does that
    // check before the program is started.
    if (!a_strSet.empty())
    {
        return a_strSet;
    }
    for (const char *szFolder : {"/sbin/", "/usr/sbin/", "/usr/bin/", "/bin/"})
    {
        const std::string str = std::string(szFolder) + a_szName;
        if (access(str.c_str(), X_OK) == 0)
        {
            return str;
        }
    }
    return std::string("/sbin/") + a_szName;
}

// stdbuf runs the programs so that their lines come as they are written; a
// program it cannot run would only end stdbuf, unnoticed, so it is looked at
// first: true when it can be run, else logged.
bool Runnable(const std::string &a_strProgram)
{
    if (access(a_strProgram.c_str(), X_OK) == 0)
    {
        return true;
    }
    OSLOG(1, "usbpnp>>> %s cannot be run...%d", a_strProgram.c_str(), errno);
    return false;
}

// The hexadecimal number after the first "0x" of a line.
uint32_t HexAfter0x(const char *a_szLine)
{
    // From "wMaxPacketSize 0x0200 1x 512 bytes" the conversion starts at "0200", stops at the
    // blank and gives 512. A line without "0x" gives 0.
    const char *q = strstr(a_szLine, "0x");
    return q ? (uint32_t)strtoul(q + 2, nullptr, 16) : 0;
}

// A property's value, cut at a line end and bounded.
void Property(const char *a_szLine, const char *a_szName, char *a_szValue, uint64_t a_u64Size)
{
    // The line must be known to start with the name, since the name's length is skipped unchecked.
    // "ID_VENDOR_ID=1234" with a line end gives "1234"; with an empty name, the whole text up to
    // the line end is taken.
    std::string str(a_szLine + strlen(a_szName));
    const size_t sizet = str.find_first_of("\r\n");
    if (sizet != std::string::npos)
    {
        str.erase(sizet);
    }
    SStrNcpy(a_szValue, a_u64Size, str.c_str(), a_u64Size - 1);
}

// Looks a record up in a filter list and takes over the listed data; false when not listed.
bool TakeFromFilter(COsDeviceList *a_posdevicelistFilter, OsUsbFind *a_posusbfind, const char *a_szCaller)
{
    // No filter means that everything is accepted, with the record left as it was parsed.
    if (!a_posdevicelistFilter)
    {
        return true;
    }
    OsUsbFind *f = a_posdevicelistFilter->FindDevice(a_szCaller, __FILE__, __LINE__, a_posusbfind, false, true);
    OsUsbFind osusbfind;
    const bool blFound = f != nullptr;
    if (blFound)
    {
        // The found entry belongs to the list, so it is copied while the list is still locked and
        // the pointer is not used afterwards.
        osusbfind = *f;
    }
    a_posdevicelistFilter->LinkUnlock();
    if (blFound)
    {
        // The parsed record is set aside, replaced as a whole by the listed one and then copied
        // back over it. Fields that only the list knows are gained this way without giving up what
        // was just read.
        OsUsbFind osusbfindOwn = *a_posusbfind;
        *a_posusbfind = osusbfind;
        OsUsbFindCopy(a_posusbfind, &osusbfindOwn);
    }
    return blFound;
}
// Whether a list holds a USB device of the same ids and serial number.
bool Listed(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind)
{
    // All four values must be equal, and two empty serial numbers compare as equal too. A caller
    // that needs a real match has to test for an empty serial number first, as MonitorUdevadm
    // does.
    bool blListed = false;
    for (OsUsbFind *q = a_posdevicelist->LinkGetFirst("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, true); q && !blListed;
         q = a_posdevicelist->LinkGetNext(q))
    {
        blListed = q->eosusbwire == a_posusbfind->eosusbwire && q->lVid == a_posusbfind->lVid && q->lPid == a_posusbfind->lPid &&
                   !strcmp(q->szSerialNumber, a_posusbfind->szSerialNumber);
    }
    a_posdevicelist->LinkUnlock();
    return blListed;
}

// The lines outside an event and the "UDEV " line that starts one: false
// when the line is taken here, true when the caller reads it.
bool EventHead(const char *a_szLine, const char *a_szMark, uint8_t *a_pbInEvent, OsUsbFind *a_posusbfind)
{
    // A "UDEV " line opens an event whatever its subsystem. Events that do not belong are sorted
    // out at the closing blank line: ParseLineUsb drops those without ids, ParseLineNic those
    // without an interface kind.
    const bool blHead = !strncmp(a_szLine, "UDEV ", 5);
    if (!*a_pbInEvent && !blHead && !strstr(a_szLine, a_szMark))
    {
        return false;
    }
    if (blHead)
    {
        *a_pbInEvent = 1;
        // Wiped at the head of each event, so nothing read for an earlier event that was dropped
        // can end up in this one. The action is set after that; one that is neither add nor
        // remove, such as "bind", stays NONE.
        memset(a_posusbfind, 0, sizeof(*a_posusbfind));
        a_posusbfind->eosusbpnp = strstr(a_szLine, " add ") ? OS_USBPNP_ADDED : strstr(a_szLine, " remove ") ? OS_USBPNP_REMOVED : OS_USBPNP_NONE;
        return false;
    }
    return true;
}
} // namespace

void COsLinuxLsUsb::SetProgram(const char *a_szProgram)
{
    s_strLsusb = (a_szProgram && a_szProgram[0]) ? a_szProgram : "/usr/bin/lsusb";
}

// A null or empty argument clears that path, and SystemProgram then searches the system folders.
// This differs from SetProgram for lsusb, which falls back to one fixed path.
void COsLinuxUdevadm::SetPrograms(const char *a_szUdevadm, const char *a_szIwgetid, const char *a_szIwlist)
{
    s_strUdevadm = (a_szUdevadm && a_szUdevadm[0]) ? a_szUdevadm : "";
    s_strIwgetid = (a_szIwgetid && a_szIwgetid[0]) ? a_szIwgetid : "";
    s_strIwlist = (a_szIwlist && a_szIwlist[0]) ? a_szIwlist : "";
}

void COsLinuxUdevadm::SetSysfsRoot(const char *a_szRoot)
{
    s_strSysfs = (a_szRoot && a_szRoot[0]) ? a_szRoot : "/sys";
}

// The filter list is borrowed and not deleted by this class. If the item list cannot be allocated,
// the object stays usable, as the methods that use it test the pointer.
COsLinuxLsUsb::COsLinuxLsUsb(COsDeviceList *a_posdevicelistFilter)
    : m_posdevicelistFilter(a_posdevicelistFilter), m_poslnk(nullptr), m_bInDevice(0), m_i32Interface(-1), m_i32Endpoint(-1)
{
    m_poslnk = new (std::nothrow) COsLnk(sizeof(Item), 32, nullptr);
    if (!m_poslnk)
    {
        OSLOG(64, "OsMemNew failed...");
    }
}

COsLinuxLsUsb::~COsLinuxLsUsb()
{
    delete m_poslnk;
}

// Collects one device over many calls and returns true at the blank line that ends it. The same
// item must be passed in until then, and the caller has to take it over and clear it. Blank lines
// outside a device give false.
bool COsLinuxLsUsb::ParseLine(Item *a_pitem, const char *a_szLine)
{
    OsUsbFind *f = &a_pitem->osusbfind;
    if (!m_bInDevice && strncmp(a_szLine, "Bus ", 4))
    {
        return false;
    }
    if (strlen(a_szLine) <= 2)
    {
        m_bInDevice = 0;
        return true;
    }
    if (!strncmp(a_szLine, "Bus ", 4))
    {
        // Cleared before the checks, so that on any of the early returns below the lines of this
        // device are skipped until the next "Bus " line.
        m_bInDevice = 0;
        const char *q = strstr(a_szLine, " ID ");
        if (!q)
        {
            return false;
        }
        // For "Bus 001 Device 004: ID 1234:5678" the text starts at "1234:5678": the first
        // conversion stops at the colon with 0x1234 and the second yields 0x5678. Without a colon
        // the product id is 0 and the device is refused.
        const uint32_t u32Vid = (uint32_t)strtoul(q + 4, nullptr, 16);
        const char *r = strchr(q + 4, ':');
        const uint32_t u32Pid = r ? (uint32_t)strtoul(r + 1, nullptr, 16) : 0;
        if (!u32Vid || !u32Pid)
        {
            return false;
        }
        memset(a_pitem, 0, sizeof(*a_pitem));
        f->eosusbpnp = OS_USBPNP_ADDED;
        f->eosusbwire = OS_USBWIRE_USB;
        f->lVid = (int32_t)u32Vid;
        f->lPid = (int32_t)u32Pid;
        // The serial number has not been read at this point, so the filter is asked with the ids
        // alone. The memset above must come first, because the listed data is written into the
        // same item.
        if (!TakeFromFilter(m_posdevicelistFilter, f, "COsLinuxLsUsb::ParseLine"))
        {
            return false;
        }
        m_bInDevice = 1;
        m_i32Interface = -1;
        m_i32Endpoint = -1;
        return false;
    }
    if (strstr(a_szLine, "iSerial"))
    {
        // The serial number is the text after the last blank: "iSerial 3 ABC123" gives "ABC123". A
        // line that ends with a blank gives an empty serial number.
        const char *q = strrchr(a_szLine, ' ');
        char sz[256] = "";
        if (q)
        {
            Property(q + 1, "", sz, sizeof(sz));
        }
        SStrCpy(f->szSerialNumber, sizeof(f->szSerialNumber), sz);
        SStrCpy(f->szUsbSerialNumber, sizeof(f->szUsbSerialNumber), sz);
    }
    else if (strstr(a_szLine, "Interface Descriptor:"))
    {
        // Both counters start at -1, so the first descriptor gets index 0. Endpoints are counted
        // anew for each interface descriptor.
        m_i32Interface++;
        m_i32Endpoint = -1;
    }
    else if (m_i32Interface <= 1)
    {
        // Just the first two interface descriptors, with index 0 and 1, are read for endpoints;
        // later ones leave the record unchanged.
        if (strstr(a_szLine, "Endpoint Descriptor:"))
        {
            m_i32Endpoint++;
        }
        else if (strstr(a_szLine, "bEndpointAddress") && m_i32Endpoint >= 0 && m_i32Endpoint < OS_USBPIPE_SLOTS)
        {
            // Endpoints past the record's pipe slots are left out.
            a_pitem->osusbopen.aosusbopenpipe[m_i32Endpoint].bEndpoint = (uint8_t)HexAfter0x(a_szLine);
        }
        else if (strstr(a_szLine, "wMaxPacketSize"))
        {
            const uint32_t u32 = HexAfter0x(a_szLine);
            int32_t i32Version;
            if (u32 >= 1024)
            {
                i32Version = OS_USBVERSION_30;
            }
            else if (u32 >= 512)
            {
                i32Version = OS_USBVERSION_20;
            }
            else
            {
                if (u32 < 64)
                {
                    OSLOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%d", (int)u32);
                }
                i32Version = OS_USBVERSION_11;
            }
            // The fastest endpoint decides: a device with a bulk endpoint of 512 and an interrupt
            // endpoint of 8 remains USB 2.0, whichever comes first. This needs the version
            // constants to grow with the version.
            f->eosusbversion = std::max(f->eosusbversion, i32Version);
        }
    }
    return false;
}

// Runs lsusb only when the configuration asks for it; by default the list stays empty and null is
// returned. Otherwise all output is parsed first, and then the first item is returned with the
// list locked, which UnlockAndClear ends.
COsLinuxLsUsb::Item *COsLinuxLsUsb::GetFirstAndLock()
{
    if (!m_poslnk)
    {
        return nullptr;
    }
    if (CfgNumber(OS_CFGTAG_FORCEUSELSUSB, 0) != 0)
    {
        COsThread *posthread = OsMemNew(COsThread);
        if (!posthread)
        {
            OSLOG(64, "OsMemNew failed...");
            return nullptr;
        }
        if (posthread->Spawn(0x601, s_strLsusb.c_str(), s_strLsusb.c_str(), "-v", nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Spawn failed...");
            OsMemDelete(posthread);
            return nullptr;
        }
        Item item;
        memset(&item, 0, sizeof(item));
        char szLine[4096];
        uint32_t u32 = 0;
        for (EOSSTS eossts = OS_STS_SUCCESS; eossts == OS_STS_SUCCESS;)
        {
            // The end of the output is turned into one last blank line, after which the loop
            // condition ends the loop. Any other failure, such as a timeout, leaves at once:
            // finished devices are kept, and one that was partly read is dropped.
            eossts = posthread->SpawnRead(szLine, sizeof(szLine), &u32, 5000);
            // lsusb puts its blank line before each device, not after the
            // last: the end of its output ends that one.
            if (eossts == OS_STS_ENDED)
            {
                SStrCpy(szLine, sizeof(szLine), "");
            }
            else if (eossts != OS_STS_SUCCESS)
            {
                break;
            }
            if (ParseLine(&item, szLine))
            {
                if (item.osusbfind.lVid && !m_poslnk->Add(&item))
                {
                    OSLOG(1, "Add failed...");
                    // A failed add gives up the whole listing, so that the caller gets no list
                    // with a device missing.
                    m_poslnk->Remove(nullptr, true, true);
                    posthread->SpawnKill(5000);
                    OsMemDelete(posthread);
                    return nullptr;
                }
                memset(&item, 0, sizeof(item));
            }
        }
        posthread->SpawnKill(5000);
        OsMemDelete(posthread);
    }
    return (Item *)m_poslnk->GetFirst("COsLinuxLsUsb::GetFirstAndLock", __FILE__, __LINE__, true, false);
}

COsLinuxLsUsb::Item *COsLinuxLsUsb::GetNext(Item *a_pitem)
{
    return m_poslnk ? (Item *)m_poslnk->GetNext(a_pitem) : nullptr;
}

void COsLinuxLsUsb::UnlockAndClear()
{
    if (m_poslnk)
    {
        // Emptied while the lock from GetFirstAndLock is still held. The item pointers end here,
        // so a caller has to copy what it needs before, as MonitorStart does.
        m_poslnk->Remove(nullptr, true, false);
        m_poslnk->Unlock();
    }
}

// ---------------------------------------------------------------------------
// udevadm's monitor output.

COsLinuxUdevadm::COsLinuxUdevadm(COsDeviceList *a_posdevicelistFilter)
    : m_i32Mode(0), m_posdevicelist(nullptr), m_blOwnList(false), m_posdevicelistFilter(a_posdevicelistFilter), m_posthreadProcess(nullptr),
      m_posthreadWorker(nullptr), m_bStarted(0), m_bInEvent(0), m_pfnCallback(nullptr), m_pvArg(nullptr), m_lockCallback(0), m_u16Checksum(0)
{
}

// The filter list, and in USB mode the device list too, belong to the caller and are left alone;
// m_blOwnList marks the one list that was made here.
COsLinuxUdevadm::~COsLinuxUdevadm()
{
    MonitorStop();
    if (m_blOwnList)
    {
        OsMemDelete(m_posdevicelist);
    }
}

// Gathers one event over many calls and returns true at the blank line that ends it, provided both
// ids were seen and the filter accepts the device. The record has to be the same one throughout
// the event.
bool COsLinuxUdevadm::ParseLineUsb(OsUsbFind *a_posusbfind, const char *a_szLine)
{
    if (!EventHead(a_szLine, "(usb)", &m_bInEvent, a_posusbfind))
    {
        return false;
    }
    if (strlen(a_szLine) <= 2)
    {
        // Reset before the checks, so that an event which is refused is over as well.
        m_bInEvent = 0;
        if (!a_posusbfind->lVid || !a_posusbfind->lPid)
        {
            return false;
        }
        a_posusbfind->eosusbwire = OS_USBWIRE_USB;
        return TakeFromFilter(m_posdevicelistFilter, a_posusbfind, "COsLinuxLsUsb::ParseLine");
    }
    char sz[256];
    // The count is the length of the name with its equals sign. This keeps similar names apart:
    // "ID_MODEL=" is not taken for "ID_MODEL_ID=".
    if (!strncmp(a_szLine, "ID_VENDOR_ID=", 13))
    {
        Property(a_szLine, "ID_VENDOR_ID=", sz, sizeof(sz));
        a_posusbfind->lVid = (int32_t)strtoul(sz, nullptr, 16);
    }
    else if (!strncmp(a_szLine, "ID_MODEL_ID=", 12))
    {
        Property(a_szLine, "ID_MODEL_ID=", sz, sizeof(sz));
        a_posusbfind->lPid = (int32_t)strtoul(sz, nullptr, 16);
    }
    else if (!strncmp(a_szLine, "ID_REVISION=", 12))
    {
        Property(a_szLine, "ID_REVISION=", sz, sizeof(sz));
        a_posusbfind->lRev = (int32_t)strtoul(sz, nullptr, 16);
    }
    else if (!strncmp(a_szLine, "ID_SERIAL_SHORT=", 16))
    {
        // The short form holds the bare serial number, whereas ID_SERIAL also carries the vendor
        // and model. The bare one is what lsusb and sysfs show, so records from the different
        // sources can be matched.
        Property(a_szLine, "ID_SERIAL_SHORT=", sz, sizeof(sz));
        SStrCpy(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), sz);
        SStrCpy(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), sz);
    }
    return false;
}

bool COsLinuxUdevadm::ParseLineNic(OsUsbFind *a_posusbfind, const char *a_szLine)
{
    if (!EventHead(a_szLine, "(net)", &m_bInEvent, a_posusbfind))
    {
        return false;
    }
    if (strlen(a_szLine) <= 2)
    {
        m_bInEvent = 0;
        // The kind is set while the INTERFACE line is read, so an event without one, or of an
        // interface that is neither Ethernet nor Wi-Fi, is dropped here.
        return a_posusbfind->eosusbwire != 0;
    }
    if (!strncmp(a_szLine, "ID_MODEL_FROM_DATABASE=", 23))
    {
        Property(a_szLine, "ID_MODEL_FROM_DATABASE=", a_posusbfind->szDescription, sizeof(a_posusbfind->szDescription));
    }
    else if (!strncmp(a_szLine, "ID_OUI_FROM_DATABASE=", 21) && !a_posusbfind->szDescription[0])
    {
        // The name of the address range's owner is a stopgap: it is taken if there is no
        // description yet, while the model name above overwrites. The model name wins in whichever
        // order the lines come.
        Property(a_szLine, "ID_OUI_FROM_DATABASE=", a_posusbfind->szDescription, sizeof(a_posusbfind->szDescription));
    }
    else if (!strncmp(a_szLine, "INTERFACE=", 10))
    {
        Property(a_szLine, "INTERFACE=", a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName));
        // The kind comes from sysfs: any name of an Ethernet or Wi-Fi interface counts.
        const std::string strBase = s_strSysfs + "/class/net/" + a_posusbfind->szNicFriendlyName;
        char szType[16] = "";
        // A name with a slash would lead out of the class/net folder, so it is not opened. szType
        // then stays empty, as it does when the file is missing.
        const int fd = strchr(a_posusbfind->szNicFriendlyName, '/') ? -1 : open((strBase + "/type").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
        {
            const ssize_t ssizet = read(fd, szType, sizeof(szType) - 1);
            szType[ssizet > 0 ? ssizet : 0] = 0;
            close(fd);
        }
        // Type 1 is the kernel's Ethernet link type, which Wi-Fi interfaces report too; the
        // wireless or phy80211 entry tells the two apart. Loopback has another type and gets no
        // kind.
        if (atoi(szType) == 1)
        {
            a_posusbfind->eosusbwire = access((strBase + "/wireless").c_str(), F_OK) == 0 || access((strBase + "/phy80211").c_str(), F_OK) == 0
                                           ? OS_USBWIRE_WIFI
                                           : OS_USBWIRE_ETHER;
        }
        else if (!szType[0] && a_posusbfind->eosusbpnp == OS_USBPNP_REMOVED)
        {
            // A removed interface has left sysfs: its name is the only hint left.
            if (!strncasecmp(a_posusbfind->szNicFriendlyName, "eth", 3) || !strncasecmp(a_posusbfind->szNicFriendlyName, "en", 2))
            {
                // Both old and predictable names are covered: "eth0" and "enp3s0" come here,
                // "wlan0" and "wlp2s0" go to the branch below.
                a_posusbfind->eosusbwire = OS_USBWIRE_ETHER;
            }
            else if (!strncasecmp(a_posusbfind->szNicFriendlyName, "wlan", 4) || !strncasecmp(a_posusbfind->szNicFriendlyName, "wl", 2))
            {
                a_posusbfind->eosusbwire = OS_USBWIRE_WIFI;
            }
        }
    }
    else if (!strncmp(a_szLine, "ID_NET_NAME_MAC=", 16))
    {
        Property(a_szLine, "ID_NET_NAME_MAC=", a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid));
    }
    else if (!strncmp(a_szLine, "IFINDEX=", 8))
    {
        a_posusbfind->lAdapterIndex = atoi(a_szLine + 8);
    }
    return false;
}

// In USB mode the callback can be reached from two threads, by MonitorStart with the devices of
// lsusb and by the worker with events; the lock lets one call through at a time. Cancelling is
// held off just while the lock is being taken.
void COsLinuxUdevadm::Call(OsUsbFind *a_posusbfind)
{
    if (!m_pfnCallback)
    {
        return;
    }
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&m_lockCallback);
    OsThreadCancelRestore(iCancel);
    m_pfnCallback(a_posusbfind, m_pvArg);
    OsSyncSpinUnlock(&m_lockCallback);
}

// Mode 1 watches USB and any other value watches network interfaces. The worker goes first and
// lsusb is read after it, so a device plugged in between is seen by udevadm. True means the worker
// was started, not that udevadm could be run.
bool COsLinuxUdevadm::MonitorStart(int32_t a_i32Mode, COsDeviceList *a_posdevicelist, OsMonitorFindCallback a_pfnCallback, void *a_pvArg)
{
    m_i32Mode = a_i32Mode;
    m_posdevicelist = a_posdevicelist;
    m_pfnCallback = a_pfnCallback;
    m_pvArg = a_pvArg;
    // A started watcher writes its first nic.list whatever an earlier run wrote.
    m_u16Checksum = 0;
    m_posthreadWorker = OsMemNew(COsThread);
    if (!m_posthreadWorker)
    {
        OSLOG(64, "OsMemNew failed...");
        return false;
    }
    // Has to be cleared before the thread starts, or the worker's own mark could be wiped out and
    // the wait below would go on.
    m_bStarted = 0;
    if (m_posthreadWorker->Start(a_i32Mode == 1 ? "MonitorUdevadmUsb" : "MonitorUdevadmNic", WorkerEntry, this) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Start failed...");
        OsMemDelete(m_posthreadWorker);
        return false;
    }
    // The worker sets the mark on its failure paths too, so the wait ends either way; the look at
    // IsAlive covers a thread that is already gone.
    while (!m_bStarted.load() && m_posthreadWorker->IsAlive() == 2)
    {
        OsSleep(0, __FILE__, __LINE__);
    }
    if (a_i32Mode != 1)
    {
        return true;
    }
    COsLinuxLsUsb *poslinuxlsusb = OsMemNew(COsLinuxLsUsb, m_posdevicelistFilter);
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (poslinuxlsusb && posdevicelist)
    {
        // Copied out first, so that the lsusb list is unlocked before the callbacks run.
        std::vector<OsUsbFind> vec;
        for (COsLinuxLsUsb::Item *pitem = poslinuxlsusb->GetFirstAndLock(); pitem; pitem = poslinuxlsusb->GetNext(pitem))
        {
            vec.push_back(pitem->osusbfind);
        }
        poslinuxlsusb->UnlockAndClear();
        for (OsUsbFind &f : vec)
        {
            posdevicelist->LinkCreate(&f);
            // The worker rewrites usb.list from its own list: a device listed
            // here stays in it until udev reports it gone.
            if (m_posdevicelist)
            {
                m_posdevicelist->LinkCreate(&f);
            }
            Call(&f);
        }
        OSLOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorStart: updating usb.list...");
        // Written even when lsusb gave no devices, so an old usb.list is replaced by an empty one.
        COsDeviceList::UpdateFile("usb.list", posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    }
    OsMemDelete(posdevicelist);
    OsMemDelete(poslinuxlsusb);
    return true;
}

void COsLinuxUdevadm::MonitorStop()
{
    // The cancelled read ends the worker; the program is killed once the
    // worker no longer reads from it, since both use the child's state.
    if (m_posthreadProcess)
    {
        m_posthreadProcess->SpawnCancel();
    }
    if (m_posthreadWorker)
    {
        m_posthreadWorker->Stop(1, 70000);
        OsMemDelete(m_posthreadWorker);
    }
    if (m_posthreadProcess)
    {
        m_posthreadProcess->SpawnKill(5000);
    }
    // A second stop, such as the one from the destructor, tests these pointers again, so it relies
    // on OsMemDelete leaving them null.
    OsMemDelete(m_posthreadProcess);
    // The network mode's own list goes with its worker.
    if (m_blOwnList)
    {
        OsMemDelete(m_posdevicelist);
        m_blOwnList = false;
    }
}

uint32_t COsLinuxUdevadm::WorkerEntry(COsThread *a_posthread)
{
    COsLinuxUdevadm *p = (COsLinuxUdevadm *)a_posthread->GetArg();
    if (p)
    {
        p->m_i32Mode == 1 ? p->MonitorUdevadm(a_posthread) : p->MonitorUdevadmNic(a_posthread);
    }
    return 0;
}

void COsLinuxUdevadm::MonitorUdevadm(COsThread *)
{
    m_posthreadProcess = OsMemNew(COsThread);
    // Started once the program runs: a stop right after the start then finds
    // it to cancel and kill (a spawn clears an earlier cancel).
    const std::string strUdevadm = SystemProgram(s_strUdevadm, "udevadm");
    const bool blSpawned = m_posthreadProcess && Runnable(strUdevadm) &&
                           m_posthreadProcess->Spawn(0x601, "/usr/bin/stdbuf", "stdbuf", "-oL", "-eL", strUdevadm.c_str(), "monitor", "--udev",
                                                     "--property", nullptr) == OS_STS_SUCCESS;
    // Set on failure as well, since MonitorStart is waiting for it.
    m_bStarted = 1;
    if (!blSpawned)
    {
        OSLOG(1, "Spawn failed...");
        return;
    }
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    char szLine[4096];
    uint32_t u32 = 0;
    // Reads without a time limit. The cancel from MonitorStop, the end of udevadm or a read error
    // all end the loop, and the worker with it.
    while (m_posthreadProcess->SpawnRead(szLine, sizeof(szLine), &u32, -1) == OS_STS_SUCCESS)
    {
        if (!ParseLineUsb(&osusbfind, szLine))
        {
            continue;
        }
        if (m_posdevicelist)
        {
            // udev sends "add" again for a device it has (a coldplug trigger):
            // a device known by its serial number is listed once.
            if (osusbfind.eosusbpnp == OS_USBPNP_ADDED && !(osusbfind.szSerialNumber[0] && Listed(m_posdevicelist, &osusbfind)))
            {
                m_posdevicelist->LinkCreate(&osusbfind);
            }
            else if (osusbfind.eosusbpnp == OS_USBPNP_REMOVED)
            {
                m_posdevicelist->LinkFree(&osusbfind, true);
            }
            OSLOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating usb.list...");
            COsDeviceList::UpdateFile("usb.list", m_posdevicelist, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
        }
        // Runs for each event the parser accepted, including a repeated "add" and actions that are
        // neither add nor remove; eosusbpnp tells the client which it was.
        Call(&osusbfind);
        memset(&osusbfind, 0, sizeof(osusbfind));
    }
}

// Builds the whole document in memory and copies it only if it fits with its closing zero: a
// buffer of 65536 takes up to 65535 characters. Otherwise the buffer is left as an empty string
// and false is returned.
bool COsLinuxUdevadm::BuildNicList(COsDeviceList *a_posdevicelist, char *a_szDocument, uint64_t a_u64Size)
{
    std::string str = "<niclist>\r\n";
    // The list is copied and unlocked before the document is built, because ScanWlan runs other
    // programs and may take seconds.
    std::vector<OsUsbFind> vec;
    if (a_posdevicelist)
    {
        for (OsUsbFind *q = a_posdevicelist->LinkGetFirst("COsLinuxUdevadm::MonitorUdevadmNic", __FILE__, __LINE__, true); q; q = a_posdevicelist->LinkGetNext(q))
        {
            vec.push_back(*q);
        }
        a_posdevicelist->LinkUnlock();
    }
    for (const OsUsbFind &f : vec)
    {
        // Sized for the longest escape of each character, plus the closing zero: "eth0" gets 4 *
        // 15 + 1 = 61 bytes for CDATA, while plain XML needs 6 per character, as in "&quot;".
        std::vector<char> vecName(strlen(f.szNicFriendlyName) * 15 + 1), vecDesc(strlen(f.szDescription) * 15 + 1), vecGuid(strlen(f.szNicGuid) * 6 + 1);
        OsMonitorEscapeCdata(vecName.data(), vecName.size(), f.szNicFriendlyName);
        OsMonitorEscapeCdata(vecDesc.data(), vecDesc.size(), f.szDescription);
        OsMonitorEscapeXml(vecGuid.data(), vecGuid.size(), f.szNicGuid);
        str += std::string("\t<nic>\r\n\t\t<nicfriendlyname><![CDATA[") + vecName.data() + "]]></nicfriendlyname>\r\n\t\t<nicdescription><![CDATA[" + vecDesc.data() +
               "]]></nicdescription>\r\n\t\t<nicguid>" + vecGuid.data() + "</nicguid>\r\n";
        if (f.eosusbwire == OS_USBWIRE_ETHER)
        {
            // 6 here and 71 below are the registered interface type numbers for Ethernet and
            // 802.11.
            str += "\t\t<iftype>6</iftype>\r\n\t\t<ether>true</ether>\r\n";
        }
        else if (f.eosusbwire == OS_USBWIRE_WIFI)
        {
            str += "\t\t<iftype>71</iftype>\r\n\t\t<wifi>true</wifi>\r\n";
            std::vector<char> vecWlan(65536, 0);
            // When the scan fails, the buffer holds an empty string, so the interface is still
            // listed, just without networks.
            ScanWlan(f.szNicFriendlyName, vecWlan.data(), vecWlan.size());
            str += vecWlan.data();
        }
        else
        {
            str += "\t\t<iftype>999</iftype>\r\n";
        }
        str += "\t</nic>\r\n";
    }
    str += "</niclist>\r\n";
    if (str.size() >= a_u64Size)
    {
        a_szDocument[0] = 0;
        return false;
    }
    memcpy(a_szDocument, str.c_str(), str.size() + 1);
    return true;
}

// Asks iwgetid for the connected network and then iwlist for those in range, and marks the one
// whose name is equal. The document is emptied at the start, so each early return, and a result
// too long for the buffer, leaves an empty string.
void COsLinuxUdevadm::ScanWlan(const char *a_szInterface, char *a_szDocument, uint64_t a_u64Size)
{
    a_szDocument[0] = 0;
    auto Essid = [](const char *a_szLine, std::string &a_strName) {
        const char *q = strstr(a_szLine, "ESSID:\"");
        if (!q)
        {
            return false;
        }
        std::string str(q + 7);
        // The search runs from the end, so quotes inside a network name are kept: ESSID:"My "Net""
        // gives My "Net".
        const size_t sizet = str.rfind('"');
        a_strName = sizet == std::string::npos ? str : str.substr(0, sizet);
        return true;
    };
    std::string strCurrent;
    {
        // Kept in a block of its own, so that the first program is killed and its object gone
        // before iwlist is started.
        COsThread osthread;
        const std::string strIwgetid = SystemProgram(s_strIwgetid, "iwgetid");
        if (!Runnable(strIwgetid) || osthread.Spawn(0x601, "/usr/bin/stdbuf", "stdbuf", "-oL", "-eL", strIwgetid.c_str(), a_szInterface, nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Spawn failed...");
            return;
        }
        char szLine[1024];
        uint32_t u32 = 0;
        if (osthread.SpawnRead(szLine, sizeof(szLine), &u32, OsMonitorGetWaits().i32IwgetidRead) == OS_STS_SUCCESS)
        {
            Essid(szLine, strCurrent);
            strCurrent = strCurrent.substr(0, 255);
        }
        osthread.SpawnKill(5000);
    }
    COsThread osthread;
    const std::string strIwlist = SystemProgram(s_strIwlist, "iwlist");
    if (!Runnable(strIwlist) ||
        osthread.Spawn(0x601, "/usr/bin/stdbuf", "stdbuf", "-oL", "-eL", strIwlist.c_str(), a_szInterface, "scanning", "last", nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Spawn failed...");
        return;
    }
    std::string str;
    char szLine[1024];
    uint32_t u32 = 0;
    // A pause of more than 1000 ms ends the loop just like the end of the output, and the networks
    // read so far are used.
    while (osthread.SpawnRead(szLine, sizeof(szLine), &u32, 1000) == OS_STS_SUCCESS)
    {
        std::string strName;
        if (!Essid(szLine, strName))
        {
            continue;
        }
        std::string strHex;
        // The unsigned type matters: a byte such as 0xc3 as a negative char would be printed as
        // "ffffffc3" and cut by the small buffer. "AB" becomes "4142".
        for (unsigned char c : strName)
        {
            char sz[4];
            snprintf(sz, sizeof(sz), "%02x", c);
            strHex += sz;
        }
        std::vector<char> vecName(strName.size() * 15 + 1);
        OsMonitorEscapeCdata(vecName.data(), vecName.size(), strName.c_str());
        str += std::string("\t\t<ssid>\r\n\t\t\t<ssidname><![CDATA[") + vecName.data() + "]]></ssidname>\r\n\t\t\t<ssidnamehex><![CDATA[" + strHex +
               "]]></ssidnamehex>\r\n\t\t\t<ssidprofile><![CDATA[" + vecName.data() + "]]></ssidprofile>\r\n\t\t\t<connected>" +
               (strName == strCurrent ? "true" : "false") + "</connected>\r\n\t\t</ssid>\r\n";
    }
    osthread.SpawnKill(5000);
    if (str.size() < a_u64Size)
    {
        memcpy(a_szDocument, str.c_str(), str.size() + 1);
    }
}

// Keeps a list of its own, which starts empty and is fed by udev events alone; the list given to
// MonitorStart is not used in this mode. Each accepted event updates the list, rebuilds the
// document and writes nic.list if the document has changed.
void COsLinuxUdevadm::MonitorUdevadmNic(COsThread *)
{
    m_posthreadProcess = OsMemNew(COsThread);
    if (m_posdevicelist && m_blOwnList)
    {
        OsMemDelete(m_posdevicelist);
    }
    m_posdevicelist = OsMemNew(COsDeviceList);
    // Tells MonitorStop and the destructor that the list now has to be deleted here.
    m_blOwnList = true;
    std::vector<char> vec(65536);
    if (!m_posthreadProcess || !m_posdevicelist)
    {
        m_bStarted = 1;
        OSLOG(64, "OsMemNew failed...");
        return;
    }
    // Started once the program runs, as in the USB worker.
    const std::string strUdevadm = SystemProgram(s_strUdevadm, "udevadm");
    const bool blSpawned =
        Runnable(strUdevadm) &&
        m_posthreadProcess->Spawn(0x601, "/usr/bin/stdbuf", "stdbuf", "-oL", "-eL", strUdevadm.c_str(), "monitor", "--udev", "--property", nullptr) == OS_STS_SUCCESS;
    m_bStarted = 1;
    if (!blSpawned)
    {
        OSLOG(1, "Spawn failed...");
        return;
    }
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    char szLine[4096];
    uint32_t u32 = 0;
    while (m_posthreadProcess->SpawnRead(szLine, sizeof(szLine), &u32, -1) == OS_STS_SUCCESS)
    {
        if (!ParseLineNic(&osusbfind, szLine))
        {
            continue;
        }
        if (osusbfind.eosusbpnp == OS_USBPNP_ADDED)
        {
            m_posdevicelist->LinkCreate(&osusbfind);
        }
        else if (osusbfind.eosusbpnp == OS_USBPNP_REMOVED)
        {
            // Interfaces are told apart by name.
            std::vector<OsUsbFind> vecKeep;
            // Entries to keep are copied under the lock, then the list is emptied and filled
            // again. With eth0 and wlan0 listed, the removal of eth0 leaves just wlan0 to be
            // created anew.
            for (OsUsbFind *q = m_posdevicelist->LinkGetFirst("COsLinuxUdevadm::MonitorUdevadmNic", __FILE__, __LINE__, true); q; q = m_posdevicelist->LinkGetNext(q))
            {
                if (strcmp(q->szNicFriendlyName, osusbfind.szNicFriendlyName))
                {
                    vecKeep.push_back(*q);
                }
            }
            m_posdevicelist->LinkUnlock();
            m_posdevicelist->LinkFreeAll();
            for (OsUsbFind &f : vecKeep)
            {
                m_posdevicelist->LinkCreate(&f);
            }
        }
        OSLOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating nic.list...");
        BuildNicList(m_posdevicelist, vec.data(), vec.size());
        // The checksum is taken over the text, so an event that changes nothing in it causes
        // neither a write nor a callback. Networks found by ScanWlan are part of the text and
        // count as a change.
        const uint16_t u16 = OsMemChecksum(vec.data(), (int32_t)strlen(vec.data()));
        if (u16 == m_u16Checksum)
        {
            // This path skips the clearing at the end of the loop, so it has to clear the record
            // itself.
            memset(&osusbfind, 0, sizeof(osusbfind));
            continue;
        }
        m_u16Checksum = u16;
        char szPath[OS_PATH_SIZE];
        if (ListsPath(szPath, sizeof(szPath), "nic.list", true))
        {
            OSLOG(4, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szPath);
            // The file is written only if it could be prepared; if not, the status is set to
            // access denied so that the failure is logged below in the same way.
            EOSSTS eossts = PrepareSharedFileForList(szPath) ? OsFileWriteFile(szPath, vec.data(), true, false, 10000, 0, false) : OS_STS_FILE_ACCESSDENIED;
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> OsFileWriteFile failed...%d", (int)eossts);
            }
        }
        // Comes after the write, so a client that reads nic.list in its callback finds the new
        // content. A failed write is logged and does not hold the call back.
        Call(&osusbfind);
        memset(&osusbfind, 0, sizeof(osusbfind));
    }
}
