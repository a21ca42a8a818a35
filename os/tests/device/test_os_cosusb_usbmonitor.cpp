// The presence thread of a device object opened on the simulated scanner's
// USB face (the program runs on the scanner's emulated bus): the suspend
// file, the scanner unplugged and plugged in again, and a standby made by
// moving the boot-time clock ahead of the monotonic one; for an "adf"
// scanner given a device list, the shared pnp.list's changes reaching the
// devicechange callback, and the WIA thread that follows the requested
// connection and publishes the device in pnp.list while it is on line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_cosusb_impl.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosusb.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_pnplist.h"
#include "testusbopen.h"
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
        ASSERT_EQ(m_osusb.Init(OS_USBWIRE_USB, m_szDevicelist, nullptr, nullptr), OS_STS_SUCCESS);
        m_osusb.SetCallback(OS_USBPIPE_LAST, 2, &Presence::Changed, this);
        m_osusb.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_DEVICECHANGE, &Presence::DeviceChange, this);
        OsUsbOpen osusbopen;
        memset(&osusbopen, 0, sizeof(osusbopen));
        osusbopen.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 2, 0, ""};
        osusbopen.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 1, 0, ""};
        osusbopen.osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbopen.osusbfind.lVid = 0x1d6b;
        osusbopen.osusbfind.lPid = 0x0a01;
        SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), "VS0001");
        SStrCpy(osusbopen.osusbfind.szDeviceType, sizeof(osusbopen.osusbfind.szDeviceType), m_szDeviceType);
        SStrCpy(osusbopen.osusbfind.szGroup, sizeof(osusbopen.osusbfind.szGroup), "models");
        SStrCpy(osusbopen.osusbfind.szModelName, sizeof(osusbopen.osusbfind.szModelName), "vsimusb");
        SStrCpy(osusbopen.osusbfind.szFolder, sizeof(osusbopen.osusbfind.szFolder), "vsimusb");
        ASSERT_EQ(OpenFound(m_osusb, osusbopen), OS_STS_SUCCESS);
        ASSERT_NE(State()->posthreadMonitor, nullptr) << "the open starts the presence thread";
        ASSERT_TRUE(Logged(OsUsbIsWia() ? "usb>>> MonitorUsbThreadWia starting..." : "usb>>> notification system..."));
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
    static EOSSTS Changed(OsUsbCallbackData *a_posusbcallbackdata)
    {
        Presence *p = (Presence *)a_posusbcallbackdata->pvContext;
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_vecChanges.push_back(a_posusbcallbackdata->lConnection);
        return OS_STS_SUCCESS;
    }
    static EOSSTS DeviceChange(OsUsbCallbackData *a_posusbcallbackdata)
    {
        Presence *p = (Presence *)a_posusbcallbackdata->pvContext;
        const char *psz = p->State()->pszPnpChange.load();
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_strPnpChanges += psz ? psz : "(none)";
        return OS_STS_SUCCESS;
    }
    std::string PnpChanges()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strPnpChanges;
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
    std::string m_strPnpChanges;
    const char *m_szDevicelist = nullptr;
    const char *m_szDeviceType = "";
    COsUsb m_osusb;
};

// A pnp-form entry of a flatbed accessory that another program publishes.
std::string FlatbedEntry(const std::string &a_strSerial)
{
    return "<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<group>flatbed</group>\r\n\t\t<devicetype>flatbedaccessory</devicetype>\r\n\t\t"
           "<model><![CDATA[vsimusb]]></model>\r\n\t\t<folder><![CDATA[vsimusb]]></folder>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n"
           "\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber><![CDATA[" +
           a_strSerial + "]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA[fb-" + a_strSerial +
           "]]></devicefilename>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

const char s_szDevicelist[] = "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>vsimusb</model>"
                              "<folder>vsimusb</folder></device></devicelist>";

// A scanner given a device list; of type "adf" it follows pnp.list.
template <const char *a_szType>
class PresenceListed : public Presence
{
protected:
    PresenceListed()
    {
        m_szDevicelist = s_szDevicelist;
        m_szDeviceType = a_szType;
    }
    // pnp.list lives in the test's own shared folder.
    CfgValue m_cfgRootShared{OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_tempdir.Path()};
};
constexpr char s_szAdf[] = "adf";
constexpr char s_szFlatbed[] = "flatbedintegrated";
using PresencePnp = PresenceListed<s_szAdf>;
using PresencePnpFlatbed = PresenceListed<s_szFlatbed>;

// The device layer under WIA: the "usbmonitorwia" thread.
class PresenceWia : public PresencePnp
{
protected:
    PresenceWia() { OsUsbSetWiaSeam(1); }
    ~PresenceWia() override
    {
        m_osusb.Close(0, __FILE__, __LINE__);
        OsUsbSetWiaSeam(-1);
    }
    // The serial numbers pnp.list holds, as another program reads them.
    static std::string Listed()
    {
        std::unique_ptr<COsUsbPnpList, void (*)(COsUsbPnpList *)> p(COsUsbPnpList::Create(nullptr, nullptr, nullptr),
                                                                     [](COsUsbPnpList *a_p) { OsMemDelete(a_p); });
        if (!p)
        {
            return "(no list)";
        }
        std::string str(65536, '\0');
        p->GetSerialNumbers(str.data(), str.size());
        return str.c_str();
    }
    bool ListedHas(const std::string &a_strSerial, bool a_blHas)
    {
        return WaitFor([&] { return (Listed().find(a_strSerial) != std::string::npos) == a_blHas; });
    }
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
    // The time slept is the boot clock less the monotonic one, read one after
    // the other: a thread held up between the two reads sees a few
    // milliseconds less than the 30 s, which the whole seconds show as 29.
    std::string strOffLine;
    for (const std::string &strLine : m_logcapture.Lines())
    {
        strOffLine += strLine.find("off-line") != std::string::npos ? strLine + "\n" : "";
    }
    EXPECT_TRUE(m_logcapture.Contains("usb>>> exceeded timeout (30 >= 10), going off-line...") ||
                m_logcapture.Contains("usb>>> exceeded timeout (29 >= 10), going off-line..."))
        << strOffLine;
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

TEST_F(PresencePnp, APnpListChangeReachesTheDeviceChangeCallback)
{
    ASSERT_TRUE(TwoPasses());
    COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, FlatbedEntry("FB0042").c_str(), nullptr);
    ASSERT_NE(posusbpnplist, nullptr);
    ASSERT_TRUE(WaitFor([&] { return PnpChanges().find("FB0042") != std::string::npos; })) << PnpChanges();
    EXPECT_TRUE(m_logcapture.Contains("usb>>> calling pnp.list's devicechange callback..."));
    EXPECT_EQ(PnpChanges().find("(none)"), std::string::npos) << "the document is set while the callback runs";
    // The thread clears the document once the callback has returned, which
    // may be just after the callback's record is seen here.
    EXPECT_TRUE(WaitFor([&] { return State()->pszPnpChange.load() == nullptr; })) << "and cleared after it";
    OsMemDelete(posusbpnplist);
    m_osusb.Close(0, __FILE__, __LINE__);
    EXPECT_TRUE(m_logcapture.Contains("usb>>> MonitorUsbThread being asked to stop..."));
}

TEST_F(PresencePnpFlatbed, ADeviceNotOfTypeAdfNeverCallsTheDeviceChangeCallback)
{
    COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, FlatbedEntry("FB0043").c_str(), nullptr);
    ASSERT_NE(posusbpnplist, nullptr);
    ASSERT_TRUE(TwoPasses());
    EXPECT_EQ(PnpChanges(), "");
    OsMemDelete(posusbpnplist);
}

TEST_F(PresenceWia, TheWiaThreadPublishesItselfAndFollowsTheRequestedConnection)
{
    ASSERT_TRUE(Logged("usb>>> MonitorUsbThreadWia starting..."));
    ASSERT_TRUE(Logged("usb>>> add ourselves to the pnp.list..."));
    ASSERT_TRUE(ListedHas("VS0001", true)) << Listed();
    // Off line on request although the device is present.
    ASSERT_EQ(m_osusb.SetConnection(OS_USBCONNECTION_OFFLINE), OS_STS_SUCCESS);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> wia monitor is now requesting offline"));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> we've been asked to go off-line..."));
    ASSERT_TRUE(Logged("usb>>> remove ourselves from the pnp.list..."));
    ASSERT_TRUE(ListedHas("VS0001", false)) << Listed();
    // Back on request: the probe finds it and the entry returns.
    ASSERT_EQ(m_osusb.SetConnection(OS_USBCONNECTION_ONLINE), OS_STS_SUCCESS);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_TRUE(m_logcapture.Contains("usb>>> Online reports true..."));
    ASSERT_TRUE(ListedHas("VS0001", true)) << Listed();
    Reads();
    m_osusb.Close(0, __FILE__, __LINE__);
    EXPECT_TRUE(m_logcapture.Contains("usb>>> MonitorUsbThreadWia being asked to stop..."));
    EXPECT_TRUE(ListedHas("VS0001", false)) << "the entry goes with the thread";
}

// A device that goes away by itself (its I/O finds it gone) is off line as
// asked for too: the WIA thread does not bring it back when it is there
// again, its user does by asking.
TEST_F(PresenceWia, ADeviceGoneByItselfComesBackOnlyWhenItsUserAsks)
{
    ASSERT_TRUE(Logged("usb>>> add ourselves to the pnp.list..."));
    ASSERT_EQ(State()->lRequestedConnection.load(), OS_USBCONNECTION_ONLINE) << "the open asks for on line";
    ASSERT_EQ(VsimUsb("unplug"), "ok");
    std::string str(64, '\0');
    size_t sizet = 0;
    EXPECT_NE(m_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 5000), OS_STS_SUCCESS);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE}));
    EXPECT_EQ(State()->lRequestedConnection.load(), OS_USBCONNECTION_OFFLINE);
    ASSERT_TRUE(Logged("usb>>> wia monitor is now requesting offline"));
    ASSERT_EQ(VsimUsb("replug"), "ok");
    ASSERT_TRUE(TwoPasses());
    ASSERT_TRUE(TwoPasses());
    EXPECT_EQ(Changes(), std::vector<int32_t>{OS_USBCONNECTION_OFFLINE}) << "back without being asked";
    EXPECT_FALSE(m_logcapture.Contains("usb>>> Online reports true..."));
    ASSERT_EQ(m_osusb.SetConnection(OS_USBCONNECTION_ONLINE), OS_STS_SUCCESS);
    ASSERT_TRUE(ChangesAre({OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE}));
    EXPECT_EQ(State()->lRequestedConnection.load(), OS_USBCONNECTION_ONLINE);
    Reads();
    m_osusb.Close(0, __FILE__, __LINE__);
    EXPECT_EQ(State()->lRequestedConnection.load(), OS_USBCONNECTION_OFFLINE) << "a closed device is off line as asked for";
}

TEST_F(PresenceWia, TheWiaThreadReportsPnpListChangesAfterItsFirstHalfMinute)
{
    ASSERT_TRUE(Logged("usb>>> add ourselves to the pnp.list..."));
    ASSERT_TRUE(ListedHas("VS0001", true));
    s_i64AheadMs += 30000;
    COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, FlatbedEntry("FB0044").c_str(), nullptr);
    ASSERT_NE(posusbpnplist, nullptr);
    ASSERT_TRUE(WaitFor([&] { return PnpChanges().find("FB0044") != std::string::npos; })) << PnpChanges();
    OsMemDelete(posusbpnplist);
}
