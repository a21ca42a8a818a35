// The presence thread of a device object opened on the simulated scanner's
// USB face (the program runs on the scanner's emulated bus): the suspend
// file, the scanner unplugged and plugged in again, and a standby made by
// moving the boot-time clock ahead of the monotonic one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "../source/os_cosusb_impl.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "testutil.h"
#include "testvsimusb.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

// The clocks the thread reads: the system's, with what the test adds.
std::atomic<int64_t> s_i64SleptMs{0};
std::atomic<int64_t> s_i64AheadMs{0};
int64_t RealMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
int64_t TestBootMs()
{
    return RealMs() + s_i64AheadMs.load() + s_i64SleptMs.load();
}
int64_t TestMonotonicMs()
{
    return RealMs() + s_i64AheadMs.load();
}

class Presence : public ::testing::Test
{
protected:
    Presence()
        : m_cfgShared(OS_CFGTAG_DEVICEDIRECTORYSHARED, m_tempdir.Path()), m_cfgLegacy(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("locks")),
          m_cfgTimeout(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "10")
    {
        s_i64SleptMs = 0;
        s_i64AheadMs = 0;
        OsUsbSetPresenceClocks(TestBootMs, TestMonotonicMs);
    }
    ~Presence() override
    {
        m_osusb.Close(0, __FILE__, __LINE__);
        OsUsbSetPresenceClocks(nullptr, nullptr);
    }
    void SetUp() override
    {
        ASSERT_EQ(VsimUsb("replug"), "ok");
        ASSERT_EQ(VsimUsb("reset"), "ok");
        ASSERT_EQ(m_osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        m_osusb.SetCallback(OS_USBPIPE_INTERRUPT, 2, &Presence::Changed, this);
        OsUsbOpen osusbopen;
        memset(&osusbopen, 0, sizeof(osusbopen));
        osusbopen.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 2, 0, ""};
        osusbopen.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 1, 0, ""};
        osusbopen.osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbopen.osusbfind.lVid = 0x1d6b;
        osusbopen.osusbfind.lPid = 0x0a01;
        SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), "VS0001");
        ASSERT_EQ(m_osusb.Open(&osusbopen, 0), OS_STS_SUCCESS);
        ASSERT_NE(State()->posthreadMonitor, nullptr) << "the open starts the presence thread";
        ASSERT_TRUE(Logged("usb>>> notification system..."));
    }
    OsUsbState *State() { return m_osusb.GetImpl()->State(); }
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
    // Two passes more: the one running now has ended and a whole one has run.
    bool TwoPasses()
    {
        const uint64_t u64 = State()->u64MonitorPasses.load();
        return WaitFor([&] { return State()->u64MonitorPasses.load() >= u64 + 2; });
    }
    static EOSSTS Changed(COsUsb *, void *a_pvContext, int32_t, int32_t, void *a_pvData, size_t)
    {
        Presence *p = (Presence *)a_pvContext;
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_vecChanges.push_back(*(int32_t *)a_pvData);
        return OS_STS_SUCCESS;
    }
    // The device is looked for again once the removal delay has passed.
    void PassRemovalDelay()
    {
        ASSERT_TRUE(Logged("suspend file: waiting for delay to expire..."));
        s_i64AheadMs += 5000;
    }
    // The device answers again: a page read whole.
    void Reads()
    {
        ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
        std::string str(64, '\0');
        size_t sizet = 0;
        ASSERT_EQ(m_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 5000), OS_STS_SUCCESS);
        EXPECT_EQ(sizet, 10u);
    }

    LogCapture m_logcapture{0xF};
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
    const std::string strSuspend = m_tempdir.File("suspend");
    const int iFd = open(strSuspend.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(iFd, 0);
    close(iFd);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("suspend file: detected, going off-line..."));
    EXPECT_EQ(VsimUsbStat("claims"), 0) << "closed softly";
    ASSERT_TRUE(Logged("suspend file: waiting for it to be removed..."));
    unlink(strSuspend.c_str());
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> Online reports true..."));
    Reads();
}

TEST_F(Presence, UnplugAndReplug)
{
    ASSERT_EQ(VsimUsb("unplug"), "ok");
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> we've lost our USBSCAN file..."));
    ASSERT_EQ(VsimUsb("replug"), "ok");
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_TRUE(Logged("usb>>> connection is now online"));
    Reads();
}

TEST_F(Presence, StandbyTakesTheDeviceOffLine)
{
    s_i64SleptMs += 30000;
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> exceeded timeout (30 >= 10), going off-line..."));
    PassRemovalDelay();
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    Reads();
}

TEST_F(PresenceNoStandby, WithoutTimeoutNoStandbyIsSeen)
{
    s_i64SleptMs += 30000;
    ASSERT_TRUE(TwoPasses());
    EXPECT_TRUE(Changes().empty());
    EXPECT_FALSE(m_logcapture.Contains("exceeded timeout"));
}

TEST_F(Presence, CloseStopsTheThread)
{
    m_osusb.Close(0, __FILE__, __LINE__);
    EXPECT_TRUE(m_logcapture.Contains("usb>>> MonitorUsbThread being asked to stop..."));
    EXPECT_EQ(State()->posthreadMonitor, nullptr);
}
