// The monitor's network-interface requests in its three kinds of mode: a
// snapshot client (the service's nic.list, request files), the service (its
// mDNS monitor's interface list, in namespaces the test makes) and a client
// without callback (refusals).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "os_coscfg.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_online.h"
#include "os_cosmonitor_staticip.h"
#include "os_cosusb_service.h"
#include "os_cosmonitorimpl.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);
const char s_szInner[] = "VELLUM_MONITOR_NICS_NETNS";
const char s_szFilter[] = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimusb</folder>\r\n"
                          "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n"
                          "\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";

std::string Take(char *a_psz)
{
    std::string str = a_psz ? a_psz : "(none)";
    if (a_psz)
    {
        OSMEMFREE(a_psz);
    }
    return str;
}

class Nics : public ::testing::Test
{
protected:
    Nics()
    {
        OsUsbScannerServiceReset();
        COsMonitorOnline::SetWaitLimit(200);
    }
    ~Nics() override
    {
        COsMonitorOnline::SetWaitLimit(0);
        OsUsbScannerServiceReset();
        OsMonitorSetNetwork(nullptr);
    }
    DeviceFolders m_folders;
    TempDir m_tempdir;
};
} // namespace

// A snapshot client: nic.list while the service is on line, request files.
TEST_F(Nics, SnapshotClientReadsTheListAndWritesRequests)
{
    {
        COsMonitor osmonitorOffline(OS_MONITORMODE_SNAPSHOT, s_szFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        LogCapture logcapture(5);
        EXPECT_EQ(Take(osmonitorOffline.NicsGet()), "(none)") << "offline: nothing is read";
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> vtscannerservice is offline..."));
    }
    // This program stands in for the service, which holds its marker.
    CfgValue cfgApplication(OS_CFGTAG_APPLICATION, "vtscannerservice");
    OsUsbScannerServiceReset();
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_SERVICE);
    osmonitoronline.SetOnline();
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    struct Case
    {
        const char *szWhat;
        const char *szFile; // null: no nic.list
        const char *szAnswer;
    } acase[] = {
        {"no list", nullptr, "<niclist>\n</niclist>"},
        {"a list", "<niclist>\n\t<nic><index>3</index></nic>\n</niclist>", "<niclist>\n\t<nic><index>3</index></nic>\n</niclist>"},
        {"an empty file", "", ""},
    };
    for (const Case &c : acase)
    {
        std::filesystem::remove(m_folders.Lists() + "/nic.list");
        if (c.szFile)
        {
            std::filesystem::create_directories(m_folders.Lists());
            std::ofstream(m_folders.Lists() + "/nic.list") << c.szFile;
        }
        EXPECT_EQ(Take(osmonitor.NicsGet()), c.szAnswer) << c.szWhat;
    }

    // Requests go to the caller's file, whole.
    const std::string strRevert = m_tempdir.File("revert.xml");
    EXPECT_TRUE(osmonitor.NicsRevert(strRevert.c_str(), nullptr));
    EXPECT_EQ(ReadWholeFile(strRevert), "<net>\n\t<revert>true</revert>\n</net>");
    const std::string strScan = m_tempdir.File("scan.xml");
    EXPECT_TRUE(osmonitor.NicsScanSsid(strScan.c_str(), nullptr, nullptr));
    EXPECT_TRUE(std::regex_match(ReadWholeFile(strScan), std::regex("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>[0-9]{17}</timestamp>\r\n</net>")))
        << ReadWholeFile(strScan);
    {
        LogCapture logcapture(5);
        EXPECT_FALSE(osmonitor.NicsRevert(m_tempdir.File("no/such/folder/revert.xml").c_str(), nullptr));
        EXPECT_TRUE(logcapture.Contains("OsFileWriteFile failed...<" + m_tempdir.File("no/such/folder/revert.xml")));
        EXPECT_FALSE(osmonitor.NicsScanSsid(nullptr, nullptr, nullptr));
        EXPECT_FALSE(osmonitor.NicsSet(strRevert.c_str(), "<net/>"));
        EXPECT_TRUE(logcapture.Contains("not valid for this mode...1"));
    }
}

// A client without callback refuses everything; a service without an mDNS
// monitor answers none, false, true (scan) and false.
TEST_F(Nics, RefusalsByMode)
{
    struct Case
    {
        int32_t i32Mode;
        const char *szLog;
        bool blScan;
    } acase[] = {
        {OS_MONITORMODE_CLIENTNOCALLBACK, "unsupported mode...4", false},
        {OS_MONITORMODE_SERVICE, nullptr, true},
    };
    const std::string strFile = m_tempdir.File("request.xml");
    for (const Case &c : acase)
    {
        COsMonitor osmonitor(c.i32Mode, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        LogCapture logcapture(5);
        EXPECT_EQ(Take(osmonitor.NicsGet()), "(none)");
        EXPECT_FALSE(osmonitor.NicsRevert(strFile.c_str(), nullptr));
        EXPECT_EQ(osmonitor.NicsScanSsid(strFile.c_str(), nullptr, nullptr), c.blScan);
        EXPECT_FALSE(osmonitor.NicsSet(strFile.c_str(), "<net/>"));
        EXPECT_FALSE(std::filesystem::exists(strFile));
        if (c.szLog)
        {
            EXPECT_EQ(logcapture.Count(c.szLog), 3u);
            EXPECT_TRUE(logcapture.Contains("not valid for this mode...4"));
        }
    }
}

// The service answers from its mDNS monitor's interface list: the two ends
// of a veth pair, in namespaces of the test's own, listed as a
// well-formed niclist.
TEST(OsCosMonitorNics, InNamespacesOfTheirOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    ASSERT_TRUE(NeedTool("ip", "iproute2"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    RunCasesInOwnNamespaces(s_szInner, "NicsNetNs", {"ServiceAnswersFromItsInterfaceList"});
}

TEST(NicsNetNs, ServiceAnswersFromItsInterfaceList)
{
    if (!getenv(s_szInner))
    {
        GTEST_SKIP() << "runs inside the namespaces that OsCosMonitorNics.InNamespacesOfTheirOwn makes";
    }
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(RunShell("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && "
                       "ip addr add 198.51.100.1/24 dev v1 && ip link set v0 up && ip link set v1 up"),
              0);
    DeviceFolders folders;
    TempDir tempdir;
    CfgValue cfgDelay(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "0");
    OsMonitorNetworkLink();
    // The log is swapped only while no thread of the monitor runs.
    LogCapture logcapture(5);
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        COsDnsMonitor *posdnsmonitor = OsMemNew(COsDnsMonitor, osmonitor.GetInstalledList(), osmonitor.GetFilterList());
        ASSERT_NE(posdnsmonitor, nullptr);
        ASSERT_TRUE(posdnsmonitor->MonitorStart("_scanner._tcp.local", nullptr, nullptr));
        // The monitor stops and deletes it through the network entries.
        osmonitor.GetImpl()->posdnsmonitor = posdnsmonitor;
        std::string strList;
        ASSERT_TRUE(WaitUntil([&] {
            strList = Take(osmonitor.NicsGet());
            return strList.find("<![CDATA[v0]]>") != std::string::npos && strList.find("<![CDATA[v1]]>") != std::string::npos;
        })) << strList;
        const std::string strPath = tempdir.File("nic.xml");
        std::ofstream(strPath) << strList;
        std::string strOut;
        EXPECT_EQ(RunTool("xmllint --noout " + strPath + " 2>&1", &strOut), 0) << strOut;
        // Without a WLAN control socket: nothing to revert, no network to set, a scan accepted.
        EXPECT_TRUE(osmonitor.NicsRevert(tempdir.File("revert").c_str(), "<net/>"));
        EXPECT_FALSE(osmonitor.NicsSet(tempdir.File("set").c_str(), "<net><ssid>vsim</ssid></net>"));
        EXPECT_TRUE(osmonitor.NicsScanSsid(tempdir.File("scan").c_str(), "<net/>", nullptr));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> NicsSet..."));
    }
    OsMonitorSetNetwork(nullptr);
}
