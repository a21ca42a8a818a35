// The running scanner service answers a client's filter setting: the stand-in
// service (vtscannerservice --monitor) on an emulated USB bus with the
// simulated USB scanner plugged in, and a driver of the USB model (this
// program carries the model's device configuration) setting, writing and
// removing the model's filter while the setup wizard runs. The service sees
// each change of the filters folder, makes its monitor again and publishes the
// model's list; its online marker stays held for clients throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_online.h"
#include "os_cosusb_service.h"
#include "testdevices.h"
#include "testusbrecord.h"
#include "testusbtree.h"
#include "testutil.h"

namespace
{
const bool s_blEnvironment = (MonitorTestEnvironment(), true);

void WriteText(const std::string &a_strPath, const std::string &a_strText)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    std::ofstream(a_strPath, std::ios::binary | std::ios::trunc) << a_strText;
}

const char s_szUsbFilter[] = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimusb</folder>\r\n"
                             "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n"
                             "\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";

size_t FileSize(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}

class ServiceFilters : public ::testing::Test
{
protected:
    ServiceFilters() : m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb")
    {
        OsUsbScannerServiceReset();
        // The filter setting's own limits; its files polled often.
        OsMonitorWaits w = OsMonitorGetWaits();
        w.i32FilterSetPoll = 20;
        OsMonitorSetWaits(&w);
        m_folders.Install("vsimusb");
    }
    ~ServiceFilters() override
    {
        OsMonitorSetWaits(nullptr);
        OsUsbScannerServiceReset();
    }
    std::string Filters() const { return m_folders.Shared() + "/vtscannerservice/filters"; }
    std::string Lists() const { return m_folders.Lists(); }
    std::string PnpList() const { return Lists() + "/vsimusb.pnp.list"; }
    // The service on an emulated bus, with the simulated scanner plugged in
    // from the start when asked.
    std::unique_ptr<Child> Launch(bool a_blScanner)
    {
        WriteText(m_folders.Temp("hub.umockdev"), UsbTreeRecord(UsbRootHub(1)));
        WriteText(m_folders.Temp("scanner.umockdev"), ScannerRecord("pci0000:00/0000:00:14.1/usb1/1-1", 2, "SIM0001"));
        ScopedEnv envTsan("TSAN_OPTIONS", UsbBusTsanOptions(m_folders.Temp("tsan.supp")).c_str());
        ScopedEnv envMask("VPL_MONITORMASK", "9");
        std::vector<std::string> vecArgs = {"--add", m_folders.Temp("hub.umockdev")};
        if (a_blScanner)
        {
            vecArgs.insert(vecArgs.end(), {"--add", m_folders.Temp("scanner.umockdev")});
        }
        vecArgs.insert(vecArgs.end(), {"--", std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice"});
        const std::vector<std::string> vecOptions = m_folders.Options();
        vecArgs.insert(vecArgs.end(), vecOptions.begin(), vecOptions.end());
        vecArgs.push_back("--monitor");
        return std::make_unique<Child>(VELLUM_USBBUS, vecArgs);
    }
    // The service with the scanner; null when it does not come up on line.
    std::unique_ptr<Child> Service()
    {
        std::unique_ptr<Child> pchild = Launch(true);
        std::vector<std::string> vecLines;
        if (!pchild->WaitReady(&vecLines) || vecLines.empty() || vecLines.back() != "online")
        {
            return nullptr;
        }
        return pchild;
    }
    // SIGTERM through the bus: the service's exit status.
    static int Stop(Child &a_child)
    {
        if (!a_child.Write("stop\n"))
        {
            return -1;
        }
        const std::string str = LineWith(a_child, "bus exit ");
        a_child.Wait();
        return str.empty() ? -1 : atoi(str.c_str() + 9);
    }
    // The filter setting's own files are gone.
    void ExpectNoCallFiles()
    {
        for (const char *sz : {".pi", ".pistatus", ".pifilterset"})
        {
            EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb" + sz)) << sz;
        }
    }
    // Nothing of the service is left once it ended.
    void ExpectServiceGone()
    {
        for (const char *sz : {"online", "online.rebuild", "usb.list", "vsimusb.pnp.list"})
        {
            EXPECT_FALSE(std::filesystem::exists(Lists() + "/" + sz)) << sz;
        }
    }

    DeviceFolders m_folders;
    CfgValue m_cfgModel;
};
} // namespace

// A client's USB filter setting for the simulated model (write-only when
// asked): true when it succeeded and handed back its text.
bool ClientSetsTheUsbFilter(const char *a_szWriteOnly, std::string *a_pstrResult)
{
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    char *pszResult = nullptr;
    const EOSSTS eossts = osmonitor.FilterSet("usb", "", a_szWriteOnly, &pszResult, nullptr, nullptr);
    if (!pszResult)
    {
        return false;
    }
    *a_pstrResult = pszResult;
    OSMEMFREE(pszResult);
    return eossts == OS_STS_SUCCESS;
}

// The USB bounce against the service: the empty filter empties the model's
// list, the real one brings the scanner back; the call hands the filter back.
// A client asking all along finds the service on line every time.
TEST_F(ServiceFilters, UsbBounceIsAnsweredByTheRunningService)
{
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    NamedProgram wizard(m_folders, "set_up_wizard");
    std::unique_ptr<Child> pchild = Service();
    ASSERT_TRUE(pchild);
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(PnpList()).find("SIM0001") != std::string::npos; }));

    std::atomic<bool> blDone{false};
    std::atomic<int> iAsked{0}, iOffline{0};
    std::thread threadClient([&] {
        while (!blDone.load())
        {
            COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
            iOffline += osmonitoronline.IsOnline() ? 0 : 1;
            iAsked++;
            // Paced, so the service gets the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string strResult;
    ASSERT_TRUE(ClientSetsTheUsbFilter("", &strResult));
    EXPECT_NE(std::string::npos, strResult.find("<pid>0x0a01</pid>"));
    EXPECT_EQ(strResult, ReadWholeFile(Filters() + "/vsimusb.filter"));
    EXPECT_GT(FileSize(PnpList()), 50u);
    EXPECT_NE(std::string::npos, ReadWholeFile(PnpList()).find("SIM0001"));
    ExpectNoCallFiles();
    // The empty filter and the real one: at least two rebuilds, each on line.
    EXPECT_EQ("rebuilt online", LineWith(*pchild, "rebuilt "));
    EXPECT_EQ("rebuilt online", LineWith(*pchild, "rebuilt "));
    blDone = true;
    threadClient.join();
    EXPECT_GT(iAsked.load(), 0);
    EXPECT_EQ(0, iOffline.load());
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + PnpList() + "'"));

    EXPECT_EQ(0, Stop(*pchild));
    ExpectServiceGone();
}

// Write-only: the filter is written at once and the call does not wait; the
// service admits the scanner by itself.
TEST_F(ServiceFilters, WriteOnlyFilterIsTakenUpByTheService)
{
    NamedProgram wizard(m_folders, "set_up_wizard");
    std::unique_ptr<Child> pchild = Service();
    ASSERT_TRUE(pchild);
    // No filter yet (and none primed while the wizard runs): no list of the model.
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.filter"));
    EXPECT_FALSE(std::filesystem::exists(PnpList()));

    std::string strResult;
    ASSERT_TRUE(ClientSetsTheUsbFilter("true", &strResult));
    EXPECT_EQ(strResult, ReadWholeFile(Filters() + "/vsimusb.filter"));
    ExpectNoCallFiles();
    EXPECT_EQ("rebuilt online", LineWith(*pchild, "rebuilt "));
    EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(PnpList()).find("SIM0001") != std::string::npos; }));

    EXPECT_EQ(0, Stop(*pchild));
    ExpectServiceGone();
}

// Removal: the model's files go from the filters folder and the service drops
// the model's list.
TEST_F(ServiceFilters, RemovedFilterDropsTheModelFromTheService)
{
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    WriteText(Filters() + "/vsimusb.inquiry", "{}");
    NamedProgram wizard(m_folders, "set_up_wizard");
    std::unique_ptr<Child> pchild = Service();
    ASSERT_TRUE(pchild);
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(PnpList()).find("SIM0001") != std::string::npos; }));

    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet("", "", "", nullptr, nullptr, nullptr));
    for (const auto &entry : std::filesystem::directory_iterator(Filters()))
    {
        EXPECT_NE(0u, entry.path().filename().string().rfind("vsimusb.", 0)) << entry.path();
    }
    EXPECT_EQ("rebuilt online", LineWith(*pchild, "rebuilt "));
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(PnpList()); }));
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
    EXPECT_TRUE(osmonitoronline.IsOnline());

    EXPECT_EQ(0, Stop(*pchild));
    ExpectServiceGone();
}

// A SIGTERM that comes with a filter change ends the service cleanly, whether
// the rebuild has begun, runs or is over.
TEST_F(ServiceFilters, TermDuringARebuildEndsTheServiceCleanly)
{
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    NamedProgram wizard(m_folders, "set_up_wizard");
    for (int i = 0; i < 3; i++)
    {
        std::unique_ptr<Child> pchild = Service();
        ASSERT_TRUE(pchild) << i;
        WriteText(Filters() + "/vsimusb.filter", i % 2 ? s_szUsbFilter : "<devicelist></devicelist>");
        if (i == 2)
        {
            ASSERT_EQ("rebuilt online", LineWith(*pchild, "rebuilt "));
        }
        EXPECT_EQ(0, Stop(*pchild)) << i;
        SCOPED_TRACE(i);
        ExpectServiceGone();
    }
}

// A marker that cannot be taken (a folder in its place) leaves no monitor
// running: the service says so and ends with 2.
TEST_F(ServiceFilters, ServiceWithoutItsMarkerEnds)
{
    std::filesystem::create_directories(Lists() + "/online");
    // No watcher: the marker alone decides.
    ScopedEnv envMask("VPL_MONITORMASK", "8");
    std::vector<std::string> vecArgs = m_folders.Options();
    vecArgs.push_back("--monitor");
    Child child(std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", vecArgs);
    EXPECT_FALSE(child.WaitReady());
    EXPECT_EQ(2, child.Wait());
    EXPECT_TRUE(std::filesystem::is_directory(Lists() + "/online"));
}
