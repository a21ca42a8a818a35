// The device monitor's links: its web API table backed by the scanner web
// API, and the device object's monitor requests reaching a real monitor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_online.h"
#include "os_cosusb.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_service.h"
#include "testdevices.h"
#include "testutil.h"

namespace
{
// The comma expression runs AddStoreEnvironment while statics are initialised, so the call is made
// before main starts any test. The bool exists only to give the call a place at namespace scope.
const bool s_blEnv = (AddStoreEnvironment("1", "0"), true);

// The long form of a status: ids, host name, user mode and serial number together under
// SystemStatus. One test cuts the serial number out by its exact text, so a change of spelling or
// order here has to be made there too.
const char s_szStatus[] = "{\"SystemStatus\":{\"USB_HOST_CONNECTED\":\"1\",\"ETH0_IP_ADDRESS\":\"127.0.0.1\",\"ETH0_IP_MODE\":\"static\","
                          "\"UserMode\":\"SINGLE\",\"Vid\":\"0x1d6b\",\"Pid\":\"0x0a02\",\"HostName\":\"scan01\",\"SerialNum\":\"SN1\"}}";

std::string NetConfig()
{
    return ReadWholeFile(std::string(VELLUM_SOURCE_ROOT) + "/standins/devices/vsimnet.xml");
}

// One device with one USB id pair. The snapshot count of 1 further down rests on this.
const char s_szNetFilter[] = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimnet</folder>\r\n"
                             "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n"
                             "\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";

// The braces clear the fields that are not set here. The description is stored as a bare pointer,
// so the text has to outlive the arguments; the callers pass a static array or null.
OsUsbMonitorArgs MonitorArgs(int32_t a_i32Mode, const char *a_szDevice = nullptr)
{
    OsUsbMonitorArgs osusbmonitorargs = {};
    osusbmonitorargs.i32Mode = a_i32Mode;
    osusbmonitorargs.szDeviceDescription = a_szDevice;
    return osusbmonitorargs;
}

// The pointer is borrowed from the device object's state: the tests use it only while their COsUsb
// is in scope and never delete it. Null means either no implementation or no monitor.
IOsUsbMonitor *MonitorOf(COsUsb &a_osusb)
{
    return a_osusb.GetImpl() ? a_osusb.GetImpl()->State()->posmonitor : nullptr;
}
} // namespace

TEST(MonitorWebApiLink, WithoutTheLinkTheStatusCallsFailAndWithItTheWebApiAnswers)
{
    // The table is shared by the whole program, so links left by an earlier test are dropped
    // first.
    OsMonitorSetWebApi(nullptr);
    {
        LogCapture logcapture(1);
        // This is a copy of the table as it stands now. Linking later does not change it, which is
        // why the table is fetched again after OsMonitorWebApiLink.
        const OsMonitorWebApi w = OsMonitorGetWebApi();
        char szSerial[64] = "", szMode[16] = "";
        EXPECT_FALSE(w.pfnParseSystemStatus(s_szStatus, szSerial, sizeof(szSerial), szMode, sizeof(szMode)));
        EXPECT_EQ(nullptr, w.pfnCreateDeviceList(s_szStatus, nullptr, nullptr, ""));
        EXPECT_EQ(nullptr, w.pfnPrimeFilterFile);
        EXPECT_TRUE(logcapture.Contains("the scanner web API is not linked in..."));
    }
    OsMonitorWebApiLink();
    const OsMonitorWebApi w = OsMonitorGetWebApi();
    // Both buffers start as "keep", so an expected "keep" means the parser left that field alone.
    // The second row has a UserMode under Status, yet the mode stays "keep": it is taken from
    // SystemStatus only. Empty text counts as success, broken JSON does not.
    struct Row
    {
        const char *szStatus;
        bool blParsed;
        const char *szSerial;
        const char *szMode;
    } arow[] = {
        {s_szStatus, true, "SN1", "SINGLE"},
        // The short answer carries no user mode.
        {"{\"Status\":{\"SerialNum\":\"SN2\",\"UserMode\":\"SINGLE\"}}", true, "SN2", "keep"},
        // Nothing to read: the fields stay as they were.
        {"", true, "keep", "keep"},
        {"{not json", false, "keep", "keep"},
    };
    for (const Row &row : arow)
    {
        // Filled afresh for each row, so a value from the row before cannot pass for an answer.
        char szSerial[64] = "keep", szMode[16] = "keep";
        EXPECT_EQ(row.blParsed, w.pfnParseSystemStatus(row.szStatus, szSerial, sizeof(szSerial), szMode, sizeof(szMode))) << row.szStatus;
        EXPECT_STREQ(row.szSerial, szSerial) << row.szStatus;
        EXPECT_STREQ(row.szMode, szMode) << row.szStatus;
    }
    OsMonitorSetWebApi(nullptr);
}

TEST(MonitorWebApiLink, TheDeviceListOfAStatusCarriesTheHostAsTheStaticAddress)
{
    OsMonitorWebApiLink();
    const OsMonitorWebApi w = OsMonitorGetWebApi();
    COsDeviceList osdevicelist;
    const std::string strConfig = NetConfig();
    const size_t a = strConfig.find("<devicelist>"), b = strConfig.find("</devicelist>");
    ASSERT_NE(std::string::npos, a);
    // Only the devicelist element is loaded, not the whole configuration. The 13 is the length of
    // the closing tag: with a at 100 and b at 500, 413 characters are taken, the tag included.
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, strConfig.substr(a, b + 13 - a).c_str()));
    char *pszList = w.pfnCreateDeviceList(s_szStatus, nullptr, &osdevicelist, "127.0.0.2");
    ASSERT_NE(nullptr, pszList);
    // The list belongs to the caller and goes back through OSMEMFREE, so it is copied first; the
    // checks below still need the text.
    const std::string strList = pszList;
    OSMEMFREE(pszList);
    EXPECT_NE(std::string::npos, strList.find("<staticip>")) << strList;
    EXPECT_NE(std::string::npos, strList.find("SN1")) << strList;
    {
        // Settings without a serial number and the status answer that has it: one record of both.
        std::string strSettings = s_szStatus;
        // The leading comma goes with the member, which leaves the settings valid JSON.
        strSettings.replace(strSettings.find(",\"SerialNum\":\"SN1\""), strlen(",\"SerialNum\":\"SN1\""), "");
        // SN7 is only in the second text and scan01 only in the first, so finding both shows that
        // the two were merged.
        char *psz = w.pfnCreateDeviceList(strSettings.c_str(), "{\"Status\":{\"SerialNum\":\"SN7\"}}", &osdevicelist, "127.0.0.2");
        ASSERT_NE(nullptr, psz);
        const std::string str = psz;
        OSMEMFREE(psz);
        EXPECT_NE(std::string::npos, str.find("<staticip>")) << str;
        EXPECT_NE(std::string::npos, str.find("SN7")) << str;
        EXPECT_NE(std::string::npos, str.find("scan01")) << str;
    }
    TempDir tempdir;
    const std::string strFile = tempdir.File("list.xml");
    // The unnamed stream closes at the end of the statement, so the text is on disk before xmllint
    // reads it.
    std::ofstream(strFile) << strList;
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout " + strFile));
    // No ids, no text or no JSON: no list.
    for (const char *sz : {"{\"SystemStatus\":{\"SerialNum\":\"SN1\"}}", "", "{not json"})
    {
        EXPECT_EQ(nullptr, w.pfnCreateDeviceList(sz, nullptr, &osdevicelist, "")) << sz;
    }
    // The model's filter primed from its configuration.
    const std::string strFilter = tempdir.File("vsimnet.filter");
    ASSERT_NE(nullptr, w.pfnPrimeFilterFile);
    // The first argument is the path of the file to write, the second the configuration's text
    // rather than its path.
    EXPECT_TRUE(w.pfnPrimeFilterFile(strFilter.c_str(), strConfig.c_str()));
    EXPECT_NE(std::string::npos, ReadWholeFile(strFilter).find("<devicelist>"));
    EXPECT_EQ(0, RunTool("xmllint --noout " + strFilter));
    OsMonitorSetWebApi(nullptr);
}

namespace
{
class MonitorLink : public ::testing::Test
{
protected:
    // Runs before each test body, so the folders, the model setting and the links are in place
    // before a test builds its COsUsb.
    MonitorLink() : m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet")
    {
        OsUsbScannerServiceReset();
        COsMonitorOnline::SetWaitLimit(200);
        m_folders.Install("vsimnet");
        std::filesystem::create_directories(Filters());
        OsMonitorLink();
    }
    ~MonitorLink() override
    {
        // Takes out the hooks one by one and puts the wait limit back to 0, so later tests in this
        // program start unlinked. The folders are members and still exist while this runs.
        OsUsbMonitorSetCreate(nullptr);
        OsMonitorSetNetwork(nullptr);
        OsMonitorSetWebApi(nullptr);
        COsMonitorOnline::SetWaitLimit(0);
        OsUsbScannerServiceReset();
    }
    std::string Filters() const { return m_folders.Shared() + "/vtscannerservice/filters"; }

    DeviceFolders m_folders;
    CfgValue m_cfgModel;
};
} // namespace

TEST_F(MonitorLink, TheDeviceObjectHoldsAMonitorOfItsMode)
{
    for (int32_t i32Mode : {OS_MONITORMODE_SNAPSHOT, OS_MONITORMODE_SERVICE, OS_MONITORMODE_CLIENT, OS_MONITORMODE_CLIENTNOCALLBACK})
    {
        // Only the snapshot mode is given a device description here; the other three are built
        // with null.
        COsUsb osusb(MonitorArgs(i32Mode, i32Mode == OS_MONITORMODE_SNAPSHOT ? s_szNetFilter : nullptr));
        IOsUsbMonitor *posmonitor = MonitorOf(osusb);
        ASSERT_NE(nullptr, posmonitor) << i32Mode;
        EXPECT_EQ(i32Mode, posmonitor->Mode());
        EXPECT_EQ(Filters(), posmonitor->FiltersFolder());
    }
}

TEST_F(MonitorLink, TheServiceMonitorPrimesTheFiltersOfItsInstalledModels)
{
    // The model's USB devices come from its configuration; its network entries stay.
    // (No priming while a setup wizard runs: this program holds the wizard's test lock.)
    const std::string strFilter = Filters() + "/vsimnet.filter";
    // The file starts with a network entry and no usb element. A usb element found afterwards must
    // come from priming, and NET7 shows that the file was merged, not replaced.
    std::ofstream(strFilter) << "<devicelist>\r\n\t<device>\r\n\t\t<folder>vsimnet</folder>\r\n\t\t<ether>\r\n\t\t\t<vid>0x1d6b</vid>\r\n"
                                "\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber>NET7</serialnumber>\r\n\t\t</ether>\r\n\t</device>\r\n</devicelist>\r\n";
    {
        // Building the object is enough to prime the filter. The block ends its life before the
        // file is read.
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_SERVICE));
        ASSERT_NE(nullptr, MonitorOf(osusb));
    }
    const std::string str = ReadWholeFile(strFilter);
    EXPECT_NE(std::string::npos, str.find("<usb>")) << str;
    EXPECT_NE(std::string::npos, str.find("NET7")) << str;
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + strFilter + "'"));
}

TEST_F(MonitorLink, TheRequestsReachTheMonitor)
{
    // This text differs from s_szNetFilter on purpose: FilterGet below returns the file's text,
    // while the snapshot is built from the filter held in memory.
    std::ofstream(Filters() + "/vsimnet.filter") << "<devicelist><device/></devicelist>";
    {
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_SNAPSHOT, s_szNetFilter));
        ASSERT_NE(nullptr, MonitorOf(osusb));
        // Start and the snapshot from memory: the filter the object gave its monitor.
        EXPECT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(0));
        COsDeviceList *posdevicelist = osusb.MonitorGetSnapshot(false, false, OS_USBWIRE_USB);
        ASSERT_NE(nullptr, posdevicelist);
        EXPECT_EQ(1u, posdevicelist->Count());
        // The caller owns the snapshot and hands it back through SnapshotFree, which takes the
        // pointer's address.
        COsUsb::SnapshotFree(&posdevicelist);
        EXPECT_EQ(nullptr, osusb.MonitorGetSnapshot(false, false, 8));
        EXPECT_STREQ("<devicelist><device/></devicelist>", osusb.FilterGet());
        const std::string strRequest = m_folders.Temp("net.request");
        EXPECT_EQ(1, osusb.NicsRevert(strRequest.c_str(), nullptr));
        EXPECT_EQ("<net>\n\t<revert>true</revert>\n</net>", ReadWholeFile(strRequest));
        EXPECT_TRUE(osusb.NicsScanSsid(strRequest.c_str(), nullptr, nullptr));
        // Position 0 checks the beginning only, because the timestamp differs from run to run. It
        // also shows that the scan request replaced the revert request in the same file.
        EXPECT_EQ(0u, ReadWholeFile(strRequest).find("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>"));
        LogCapture logcapture(1);
        EXPECT_EQ(0, osusb.NicsSet(1, "<net/>"));
        EXPECT_TRUE(logcapture.Contains("not valid for this mode...1"));
        // The service is off line: its interface list is not there to read.
        EXPECT_EQ(nullptr, osusb.NicsGet());
    }
    {
        // A service-mode monitor that runs no mDNS monitor has no interface list to set.
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_SERVICE));
        ASSERT_NE(nullptr, MonitorOf(osusb));
        LogCapture logcapture(1);
        EXPECT_EQ(0, osusb.NicsSet(1, "<net/>"));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> NicsSet: no network interface list...1"));
        EXPECT_EQ(nullptr, osusb.NicsGet());
    }
    {
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_CLIENTNOCALLBACK));
        LogCapture logcapture(1);
        EXPECT_EQ(0, osusb.NicsRevert(m_folders.Temp("r").c_str(), nullptr));
        EXPECT_TRUE(logcapture.Contains("unsupported mode...4"));
        EXPECT_FALSE(osusb.NicsScanSsid(m_folders.Temp("r").c_str(), nullptr, nullptr));
        // An empty device removes the model's filter-side files.
        std::ofstream(Filters() + "/vsimnet.inquiry") << "x";
        // Three empty strings ask for removal. The filter written at the start of the test and the
        // inquiry file written just above both go, and FilterGet then answers an empty string, not
        // null.
        EXPECT_EQ(OS_STS_SUCCESS, osusb.FilterSet("", "", "", nullptr, nullptr, nullptr));
        EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimnet.filter"));
        EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimnet.inquiry"));
        EXPECT_STREQ("", osusb.FilterGet());
    }
}
