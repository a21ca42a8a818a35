// The presence thread of an open USB device on a bus emulated by umockdev:
// the suspend file, udev's removal and return of the scanner, and a standby
// made by moving the boot-time clock ahead of the monotonic one.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "testusbtree.h"
#include "testutil.h"

#include "../source/os_cosusb_impl.h"

namespace
{
const int s_iPreload = (UsbTestbedPreload(), 0);
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

// The clocks the thread reads: the system's with offsets the test adds.
std::atomic<int64_t> s_i64SleptMs{0};
std::atomic<int64_t> s_i64AheadMs{0};
int64_t RealMs(clockid_t a_clockid)
{
    struct timespec ts;
    clock_gettime(a_clockid, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t TestBootMs()
{
    return RealMs(CLOCK_MONOTONIC) + s_i64AheadMs.load() + s_i64SleptMs.load();
}
int64_t TestMonotonicMs()
{
    return RealMs(CLOCK_MONOTONIC) + s_i64AheadMs.load();
}

const UsbScanner s_usbscanner{"1-2", 4, 0x04c5, 0x00bc, "778899", "0100", 512};

class Presence : public ::testing::Test
{
protected:
    Presence()
        : m_ptestbed(umockdev_testbed_new()), m_cfgShared(OS_CFGTAG_DEVICEDIRECTORYSHARED, m_tempdir.Path()),
          m_cfgLegacy(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("locks")), m_cfgTimeout(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "10")
    {
        s_i64SleptMs = 0;
        s_i64AheadMs = 0;
        OsUsbSetPresenceClocks(TestBootMs, TestMonotonicMs);
        Plug(s_usbscanner);
        EXPECT_EQ(m_osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbState *pstate = m_osusb.GetImpl()->State();
        OsUsbFind &f = pstate->posusbinfo->osusbfind;
        f.eosusbwire = OS_USBWIRE_USB;
        f.lVid = s_usbscanner.u16Vid;
        f.lPid = s_usbscanner.u16Pid;
        SStrCpy(f.szSerialNumber, sizeof(f.szSerialNumber), s_usbscanner.strSerial.c_str());
        SStrCpy(f.szDevicefilename, sizeof(f.szDevicefilename), "/dev/bus/usb/001/004");
        f.eosusbconnection = OS_USBCONNECTION_ONLINE;
        pstate->lIsOpen.store(1);
        m_osusb.SetCallback(OS_USBPIPE_INTERRUPT, 2, &Presence::Changed, this);
    }
    ~Presence() override
    {
        m_osusb.Close(0, __FILE__, __LINE__);
        OsUsbSetPresenceClocks(nullptr, nullptr);
        g_object_unref(m_ptestbed);
    }
    void Start()
    {
        ASSERT_EQ(m_osusb.GetImpl()->MonitorUsbStart(), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return m_logcapture.Contains("usb>>> notification system..."); }));
    }
    void Plug(const UsbScanner &a_s)
    {
        GError *perror = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(m_ptestbed, UsbScannerRecord(a_s).c_str(), &perror));
        if (perror)
        {
            g_error_free(perror);
        }
        umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(a_s).c_str(), "add");
    }
    void Unplug(const UsbScanner &a_s)
    {
        umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(a_s).c_str(), "remove");
        umockdev_testbed_remove_device(m_ptestbed, UsbScannerSyspath(a_s).c_str());
    }
    std::vector<int32_t> Changes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecChanges;
    }
    bool ChangesAre(const std::vector<int32_t> &a_vec)
    {
        return WaitFor([&] { return Changes() == a_vec; });
    }
    bool Logged(const std::string &a_str)
    {
        return WaitFor([&] { return m_logcapture.Contains(a_str); });
    }
    static EOSSTS Changed(COsUsb *, void *a_pvContext, int32_t, int32_t, void *a_pvData, size_t)
    {
        Presence *p = (Presence *)a_pvContext;
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_vecChanges.push_back(*(int32_t *)a_pvData);
        return OS_STS_SUCCESS;
    }
    // The device comes back once the removal delay has passed.
    void PassRemovalDelay()
    {
        ASSERT_TRUE(Logged("suspend file: waiting for delay to expire..."));
        s_i64AheadMs += 5000;
    }

    LogCapture m_logcapture{0xF};
    UMockdevTestbed *m_ptestbed;
    TempDir m_tempdir;
    CfgValue m_cfgShared;
    CfgValue m_cfgLegacy;
    CfgValue m_cfgTimeout;
    std::mutex m_mutex;
    std::vector<int32_t> m_vecChanges;
    COsUsb m_osusb;
};

class PresenceNoStandby : public Presence
{
protected:
    CfgValue m_cfgNoTimeout{OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "0"};
};
} // namespace

TEST_F(Presence, SuspendFileTakesTheDeviceOffLineAndItsRemovalBack)
{
    Start();
    const std::string strSuspend = m_tempdir.File("suspend");
    const int iFd = open(strSuspend.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(iFd, 0);
    close(iFd);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("suspend file: detected, going off-line..."));
    ASSERT_TRUE(Logged("suspend file: waiting for it to be removed..."));
    unlink(strSuspend.c_str());
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> Online reports true..."));
    EXPECT_EQ(m_osusb.GetImpl()->State()->lLockRef.load(), 0) << "the probe's lock reference is given back";
}

TEST_F(Presence, UdevRemovalAndReturn)
{
    Start();
    Unplug(s_usbscanner);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> we've lost our USBSCAN file...</dev/bus/usb/001/004>"));
    // Plugged in again, the scanner gets another address.
    UsbScanner usbscanner = s_usbscanner;
    usbscanner.iAddress = 5;
    Plug(usbscanner);
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_STREQ(m_osusb.GetImpl()->State()->posusbinfo->osusbfind.szDevicefilename, "/dev/bus/usb/001/005");
    EXPECT_TRUE(Logged("usb>>> connection is now online"));
}

TEST_F(Presence, OtherDevicesComeAndGoUnnoticed)
{
    Start();
    const UsbScanner usbscannerOther{"1-5", 9, 0x1111, 0x2222, "1", "", 512};
    Plug(usbscannerOther);
    Unplug(usbscannerOther);
    // Two later events: the passes after the first have run.
    umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(s_usbscanner).c_str(), "change");
    ASSERT_TRUE(WaitFor([&] { return m_logcapture.Count("usb>>> udev event...<change>") == 1; }));
    umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(s_usbscanner).c_str(), "change");
    ASSERT_TRUE(WaitFor([&] { return m_logcapture.Count("usb>>> udev event...<change>") == 2; }));
    EXPECT_TRUE(Changes().empty());
}

TEST_F(Presence, StandbyTakesTheDeviceOffLine)
{
    Start();
    s_i64SleptMs += 30000;
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> exceeded timeout (30 >= 10), going off-line..."));
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
}

TEST_F(PresenceNoStandby, WithoutTimeoutNoStandbyIsSeen)
{
    Start();
    s_i64SleptMs += 30000;
    // Two udev events: the pass after the first one has looked at the clocks.
    umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(s_usbscanner).c_str(), "change");
    ASSERT_TRUE(WaitFor([&] { return m_logcapture.Count("usb>>> udev event...<change>") == 1; }));
    umockdev_testbed_uevent(m_ptestbed, UsbScannerSyspath(s_usbscanner).c_str(), "change");
    ASSERT_TRUE(WaitFor([&] { return m_logcapture.Count("usb>>> udev event...<change>") == 2; }));
    EXPECT_TRUE(Changes().empty());
    EXPECT_FALSE(m_logcapture.Contains("exceeded timeout"));
}

TEST_F(Presence, CloseStopsTheThread)
{
    Start();
    m_osusb.Close(0, __FILE__, __LINE__);
    EXPECT_TRUE(m_logcapture.Contains("usb>>> MonitorUsbThread being asked to stop..."));
    EXPECT_EQ(m_osusb.GetImpl()->State()->posthreadMonitor, nullptr);
}
