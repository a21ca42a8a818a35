// The scanner-service decision, the service-running test, the online marker,
// the probes and the lists watcher, with the service's stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor_online.h"
#include "os_cosresource.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_probe.h"
#include "os_cosusb_service.h"
#include "testdevices.h"
#include "testutil.h"

namespace
{
// The constructor runs before main, so the environment is settled before the first test and before
// a child process inherits it.
struct StoreSetUp
{
    StoreSetUp()
    {
        // The service and its clients meet as one user, in the per-user folder mode.
        setenv("VPL_USEUSERSFOLDER", "1", 1);
        // systemd sets INVOCATION_ID for the units it starts, and their children inherit it.
        // Removing it gives a run started by a unit the same environment as one started from a
        // shell.
        unsetenv("INVOCATION_ID");
        AddStoreEnvironment("1", "0");
    }
} s_storesetup;

// A user name of this test process alone: the service's per-user object
// carries it, so services that other tests run at the same time stay apart.
std::string UniqueUser()
{
    // The same text comes back for the life of the process. The fixture's setting and the
    // service's --user option both use it and have to agree, or client and service would look for
    // different objects.
    return "vt" + std::to_string(getpid());
}

// Fixture of the service tests. The decision about the service, the WIA seam, the wait limit and
// the probe pause are kept for the whole process, so they are set before a test and put back after
// it.
class Service : public ::testing::Test
{
protected:
    // The members are built in the order they are declared: the folders, then the user setting,
    // then this body. The reset drops an answer an earlier test may have left, -1 takes the WIA
    // seam out, and the wait limit and pause get values of their own for the tests.
    Service() : m_cfgUser(OS_CFGTAG_USERNAME, UniqueUser())
    {
        OsUsbScannerServiceReset();
        OsUsbSetWiaSeam(-1);
        COsMonitorOnline::SetWaitLimit(200);
        OsUsbProbeSetPause(50);
        m_devicefolders.Install("vsimusb");
    }
    // Puts the values of the whole process back while the user setting and the folders still
    // exist, since members are destroyed after this body has run.
    ~Service() override
    {
        COsMonitorOnline::SetWaitLimit(0);
        OsUsbProbeSetPause(0);
        OsUsbSetWiaSeam(-1);
        OsUsbScannerServiceReset();
    }
    // Hands the service the shared folder, system folder and user name of this process. All three
    // have to match for a client here to find its marker and its lists.
    std::vector<std::string> ServiceArgs(const std::vector<std::string> &a_vec)
    {
        std::vector<std::string> vec = {"--shared", m_devicefolders.Shared(), "--system", m_devicefolders.System(), "--user", UniqueUser()};
        vec.insert(vec.end(), a_vec.begin(), a_vec.end());
        return vec;
    }
    // The program is started from the devices folder of the build, while the test's own system
    // folder decides whether the service counts as installed. A test can thus run it without
    // installing it.
    std::string ServiceProgram() const { return std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice"; }
    // Starts the stand-in; the first line says what its own marker answers.
    std::unique_ptr<Child> StartService(const std::vector<std::string> &a_vec, std::string *a_pstrMarker = nullptr)
    {
        auto pchild = std::make_unique<Child>(ServiceProgram(), ServiceArgs(a_vec));
        std::vector<std::string> vecLines;
        EXPECT_TRUE(pchild->WaitReady(&vecLines));
        if (a_pstrMarker)
        {
            *a_pstrMarker = vecLines.empty() ? "" : vecLines[0];
        }
        return pchild;
    }
    // Builds a new client object per call, so the answer comes from the present state and not from
    // an earlier look.
    bool ClientOnline()
    {
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
        return osmonitoronline.IsOnline();
    }
    void WriteFile(const std::string &a_strPath, const std::string &a_str)
    {
        // Creates the folders on the way, which lets tests name paths such as
        // row3/device/const.ini without preparing them.
        std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
        FILE *pfile = fopen(a_strPath.c_str(), "wb");
        fwrite(a_str.data(), 1, a_str.size(), pfile);
        fclose(pfile);
    }
    DeviceFolders m_devicefolders;
    // Keeps the user name set while the test runs. It stands after the folders and so is undone
    // before them.
    CfgValue m_cfgUser;
};

// Both options leave out what is not given. With a serial such as "501" the device is a present
// one with the file name usb-501. Without one the document describes the model alone and serves to
// register it, so that a scanner with some other serial can match.
std::string Vsimusb(const std::string &a_strSerial, const char *a_szMin = nullptr)
{
    return std::string("<devicelist><device><group>models</group><devicetype>adf</devicetype><model>vsimusb</model>"
                       "<devicefriendlyname>Sim</devicefriendlyname><folder>vsimusb</folder><vtscannerservice>true</vtscannerservice>") +
           (a_szMin ? std::string("<minimumserialnumber>") + a_szMin + "</minimumserialnumber>" : std::string()) +
           "<usb><vid>0x1d6b</vid><pid>0x0a01</pid>" +
           (a_strSerial.empty() ? std::string() : "<serialnumber>" + a_strSerial + "</serialnumber><devicefilename>usb-" + a_strSerial + "</devicefilename>") +
           "</usb></device></devicelist>";
}
} // namespace

TEST(ServiceNames, SemaphoreNameCarriesTheUserAsHexAndTheProcessId)
{
    // The bytes of "Bob" are 42, 6f and 62 in hexadecimal, while the process id stays decimal.
    CfgValue cfgvalue(OS_CFGTAG_USERNAME, "Bob");
    char szName[256];
    OsUsbServiceSemaphoreName(szName, sizeof(szName), 4242);
    EXPECT_STREQ("Global\\vtscannerservice_426f62_4242", szName);
}

TEST_F(Service, ForceProbeFromEnvironmentIniAndDefault)
{
    // The file says 0, so the 1 expected next can come from the environment alone.
    const std::string strIni = m_devicefolders.Temp("force.ini");
    WriteFile(strIni, "[dsidentity]\nForceProbe=0\n");
    {
        ScopedEnv env("VPL_FORCEPROBE", "1");
        EXPECT_EQ(1, OsUsbForceProbe(strIni.c_str()));
    }
    {
        // Text that is no number counts as 0. The decision table has the same value without an ini
        // file, where falling back to the default would show.
        ScopedEnv env("VPL_FORCEPROBE", "abc");
        EXPECT_EQ(0, OsUsbForceProbe(strIni.c_str()));
    }
    // With the variable unset the ini file decides, and without a file the answer is the default,
    // 3.
    ScopedEnv env("VPL_FORCEPROBE", nullptr);
    EXPECT_EQ(0, OsUsbForceProbe(strIni.c_str()));
    EXPECT_EQ(3, OsUsbForceProbe(m_devicefolders.Temp("missing.ini").c_str()));
    CfgValue cfgRoot(OS_CFGTAG_ROOTPATH, m_devicefolders.Temp("root"));
    WriteFile(m_devicefolders.Temp("root") + "/vsimusb/device/const.ini", "[dsidentity]\nForceProbe=1\n");
    // A name without a path is looked up below the root folder, as vsimusb/device/const.ini. That
    // file says 1, unlike the one above, so the two lookups can't be mixed up.
    EXPECT_EQ(1, OsUsbForceProbe("vsimusb"));
}

TEST_F(Service, DecisionTable)
{
    // A model whose library carries no service mark.
    m_devicefolders.Install("vsimusb");
    // The copy starts with the same library as vsimusb. Its embedded device document is then
    // replaced below, so the two models differ in the service mark and not in their code.
    std::filesystem::copy(m_devicefolders.System() + "/vsimusb", m_devicefolders.System() + "/vsimplain", std::filesystem::copy_options::recursive);
    std::string strPlain = "<devicelist><device><group>models</group><devicetype>adf</devicetype><usb><vid>1</vid></usb></device></devicelist>";
    COsResource osresource;
    // Writes into the copied library alone. The document has no vtscannerservice element, which is
    // what makes the model one without a service mark.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update((m_devicefolders.System() + "/vsimplain/lib/device.so").c_str(), "DEVICECONFIG", OS_RESOURCETYPE_RCDATA,
                                                strPlain.size(), strPlain.data(), true));
    // Not installed, installed without a process, and installed with its process running and
    // holding the marker.
    enum EService
    {
        Absent,
        Present,
        Running
    };
    // A null szEnv unsets the variable, and a null szIni writes no file. An answer of 0 turns the
    // service down, 1 takes it and 2 takes it and finds it running. The environment goes before
    // the ini file. Where neither forces a value, as with 3 in the file, vsimusb gets 0, 1 or 2 by
    // the state of the service, and vsimplain gets 0 even while it runs. With the WIA seam at 1 or
    // 2 the answer is 0, even against a forced 1.
    struct Row
    {
        const char *szEnv;
        const char *szIni;
        const char *szModel;
        EService eservice;
        int32_t i32Wia;
        int32_t i32Expected;
    } arow[] = {
        {"1", nullptr, "vsimplain", Absent, 0, 1},       {"abc", nullptr, "vsimusb", Running, 0, 0},  {"0", nullptr, "vsimusb", Running, 0, 0},
        {nullptr, "1", "vsimplain", Absent, 0, 1},       {nullptr, "0", "vsimusb", Running, 0, 0},    {nullptr, nullptr, "vsimplain", Running, 0, 0},
        {nullptr, nullptr, "vsimusb", Absent, 0, 0},     {nullptr, nullptr, "vsimusb", Present, 0, 1}, {nullptr, nullptr, "vsimusb", Running, 0, 2},
        {nullptr, "3", "vsimusb", Running, 0, 2},        {"1", nullptr, "vsimusb", Running, 1, 0},    {"1", nullptr, "vsimusb", Running, 2, 0},
    };
    int iRow = 0;
    for (const Row &row : arow)
    {
        SCOPED_TRACE("row " + std::to_string(iRow));
        // The decision is kept once it is made, so without the reset a row could be answered by
        // the one before it.
        OsUsbScannerServiceReset();
        OsUsbSetWiaSeam(row.i32Wia);
        ScopedEnv env("VPL_FORCEPROBE", row.szEnv);
        // Each row has a const.ini of its own.
        const std::string strRow = m_devicefolders.Temp("row" + std::to_string(iRow++));
        // The setting names settings/const.ini, while the rows write device/const.ini beside it.
        // That is enough for the file to be found from the shared path.
        CfgValue cfgIni(OS_CFGTAG_CONST_INI_SHARED, strRow + "/settings/const.ini");
        if (row.szIni)
        {
            WriteFile(strRow + "/device/const.ini", std::string("[dsidentity]\nForceProbe=") + row.szIni + "\n");
        }
        CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, row.szModel);
        // Clears an installed service of the row before, so each row starts from absent.
        std::filesystem::remove_all(m_devicefolders.System() + "/vtscannerservice");
        if (row.eservice != Absent)
        {
            m_devicefolders.Install("vtscannerservice");
        }
        std::unique_ptr<Child> pchild;
        if (row.eservice == Running)
        {
            pchild = StartService({});
        }
        EXPECT_EQ(row.i32Expected, OsUsbUseScannerService(false, nullptr));
        if (pchild)
        {
            // The service has to be gone before the next row starts, or a row that expects it
            // absent or merely present would still meet its marker. Exit code 0 shows that it
            // ended in good order.
            pchild->Kill(SIGTERM);
            EXPECT_EQ(0, pchild->Wait());
        }
    }
}

TEST_F(Service, TheFirstAnswerZeroStaysAndLaterAnswersFollowTheMarker)
{
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
    CfgValue cfgIni(OS_CFGTAG_CONST_INI_SHARED, m_devicefolders.Temp("x/settings/const.ini"));
    // No service is installed yet, so the first answer is 0.
    EXPECT_EQ(0, OsUsbUseScannerService(false, nullptr));
    m_devicefolders.Install("vtscannerservice");
    std::unique_ptr<Child> pchild = StartService({});
    // The service runs now, but a first answer of 0 is kept until the reset. A process that began
    // without the service does not change over while it works.
    EXPECT_EQ(0, OsUsbUseScannerService(false, nullptr));
    OsUsbScannerServiceReset();
    EXPECT_EQ(2, OsUsbUseScannerService(false, nullptr));
    pchild->Kill(SIGTERM);
    EXPECT_EQ(0, pchild->Wait());
    // No reset comes before this call. An answer other than 0 is worked out again each time, so it
    // falls from 2 to 1 when the service stops.
    EXPECT_EQ(1, OsUsbUseScannerService(false, nullptr));
}

TEST_F(Service, OnlineMarkerWhileHeldAfterACrashAndWithoutAFile)
{
    LogCapture logcapture(1);
    // The process id is optional, and null asks for the yes or no alone.
    EXPECT_FALSE(IsVtScannerServiceRunning(nullptr));
    EXPECT_FALSE(ClientOnline());
    std::string strMarker;
    std::unique_ptr<Child> pchild = StartService({}, &strMarker);
    // This is the service's own view of its marker. The client's view is checked separately below,
    // from another process.
    EXPECT_EQ("online", strMarker);
    uint64_t u64Pid = 0;
    EXPECT_TRUE(IsVtScannerServiceRunning(&u64Pid));
    // The id that comes back is that of the child, so the running test has found this service and
    // not one of a test running beside it.
    EXPECT_EQ((uint64_t)pchild->Pid(), u64Pid);
    EXPECT_TRUE(ClientOnline());
    const std::string strOnline = m_devicefolders.Lists() + "/online";
    EXPECT_TRUE(std::filesystem::exists(strOnline));
    pchild->Kill(SIGTERM);
    EXPECT_EQ(0, pchild->Wait());
    EXPECT_FALSE(std::filesystem::exists(strOnline)) << "a clean end takes the marker away";

    // A service killed outright leaves its marker without a lock.
    std::unique_ptr<Child> pchildCrash = StartService({"--crash"});
    EXPECT_EQ(128 + SIGKILL, pchildCrash->Wait());
    EXPECT_TRUE(std::filesystem::exists(strOnline));
    // A service is running again here, but without taking the marker. The file left by the crash
    // is still there, so a client must judge by the lock and not by the file's existence or the
    // process.
    std::unique_ptr<Child> pchildPlain = StartService({"--no-marker"}, &strMarker);
    EXPECT_EQ("offline", strMarker);
    logcapture.Clear();
    EXPECT_FALSE(ClientOnline());
    EXPECT_TRUE(logcapture.Contains("vtscannerservice is offline...(not locked, stale file)"));
    // Takes the stale file away, so that the same answer now comes for the other reason. The log
    // is what tells the two apart.
    std::filesystem::remove(strOnline);
    logcapture.Clear();
    EXPECT_FALSE(ClientOnline());
    EXPECT_TRUE(logcapture.Contains("vtscannerservice is offline...(file not found)"));
}

TEST_F(Service, MarkerModes)
{
    LogCapture logcapture(1);
    COsMonitorOnline osmonitoronlineService(OS_MONITORMODE_SERVICE);
    EXPECT_FALSE(osmonitoronlineService.IsOnline());
    osmonitoronlineService.SetOnline();
    EXPECT_TRUE(osmonitoronlineService.IsOnline());
    // A second call while on line changes nothing but the log.
    osmonitoronlineService.SetOnline();
    EXPECT_TRUE(logcapture.Contains("We're already online..."));
    // 7 is no known mode and becomes a client. That object answers off line although the marker is
    // held at this moment, and the log gives its reason.
    COsMonitorOnline osmonitoronlineSeven(7);
    EXPECT_EQ(OS_MONITORMODE_CLIENT, osmonitoronlineSeven.GetMode());
    EXPECT_FALSE(osmonitoronlineSeven.IsOnline());
    EXPECT_TRUE(logcapture.Contains("vtscannerservice is offline...(no object)"));
    // A client's release never deletes the marker.
    {
        // The service object still holds the marker while this client lets go. The inner scope
        // ends the client before the check, so its destructor is covered as well.
        COsMonitorOnline osmonitoronlineClient(OS_MONITORMODE_CLIENT);
        osmonitoronlineClient.SetOffline();
    }
    EXPECT_TRUE(std::filesystem::exists(m_devicefolders.Lists() + "/online"));
    osmonitoronlineService.SetOffline();
    EXPECT_FALSE(std::filesystem::exists(m_devicefolders.Lists() + "/online"));
}

TEST_F(Service, WaitForWiaDoesNotWaitHere)
{
    // Each step below takes away the reason that ended the step before, so the next one in the
    // order of checks comes to light: the variable, the missing library, WIA not running and last
    // the seam.
    LogCapture logcapture(0x0B);
    {
        ScopedEnv env("VPL_WIADISABLED", "1");
        WaitForWia(nullptr, false);
        EXPECT_TRUE(logcapture.Contains("WaitForWia>>> VPL_WIADISABLED is set, so we won't wait..."));
    }
    ScopedEnv env("VPL_WIADISABLED", nullptr);
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORY, "vsimusb");
    WaitForWia(nullptr, false);
    EXPECT_TRUE(logcapture.Contains("WaitForWia>>> wia.dll and wiawia.dll not found, so we won't wait..."));
    // An empty file is enough, since it is its being there that counts at this step.
    WriteFile(m_devicefolders.System() + "/vsimusb/lib/wia.so", "");
    WaitForWia(nullptr, false);
    EXPECT_TRUE(logcapture.Contains("WaitForWia>>> WIA isn't running, so we won't wait..."));
    OsUsbSetWiaSeam(2);
    int iDevice = 0;
    WaitForWia(&iDevice, false);
    EXPECT_TRUE(logcapture.Contains("WaitForWia>>> we're not waiting for WIA"));
}

// ---------------------------------------------------------------------------
// Probes.

TEST_F(Service, WithoutTheServiceTheLegacyProbeIsChosenAndSimulates)
{
    LogCapture logcapture(0x0B);
    // Points to a folder that does not exist, so no ini file of the machine has a say.
    CfgValue cfgIni(OS_CFGTAG_CONST_INI_SHARED, m_devicefolders.Temp("x/settings/const.ini"));
    ScopedEnv env("VPL_FORCEPROBE", "0");
    COsUsbProbe osusbprobe(nullptr, nullptr, true);
    ASSERT_NE(nullptr, osusbprobe.GetLegacy());
    EXPECT_TRUE(osusbprobe.MonitorStart());
    // The first document has no simulation part, so the probe below looks for real devices and
    // comes to the end of its list with nothing found.
    EXPECT_EQ(OS_STS_SUCCESS, osusbprobe.RegisterDevicesForProbe(Vsimusb("1").c_str(), nullptr));
    EXPECT_EQ(OS_STS_NOTFOUND, osusbprobe.Probe());
    EXPECT_EQ(nullptr, osusbprobe.GetFirst());
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> probe exit (endoflist)..."));
    // Registering again on the same object replaces that outcome: with the simulation text the
    // same device is now answered without being there.
    EXPECT_EQ(OS_STS_SUCCESS, osusbprobe.RegisterDevicesForProbe(Vsimusb("1").c_str(), "<simulation>once</simulation>"));
    EXPECT_TRUE(osusbprobe.IsSimulating());
    EXPECT_EQ(OS_STS_SUCCESS, osusbprobe.Probe());
    OsUsbInfo *p = osusbprobe.GetFirst();
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("\\\\.\\Usbscan999", p->osusbfind.szDevicefilename);
    EXPECT_STREQ("0000000000000000", p->osusbfind.szSerialNumber);
    EXPECT_EQ(nullptr, osusbprobe.GetNext());
    // Asking again past the end keeps answering null and does not start over.
    EXPECT_EQ(nullptr, osusbprobe.GetNext());
}

TEST_F(Service, ThePnpListProbeFindsPresentDevicesAndNotRemovedOnes)
{
    // A forced 1 takes the service's way without a service running. With the last constructor
    // argument false the probe then reads the shared pnp.list.
    ScopedEnv env("VPL_FORCEPROBE", "1");
    COsUsbProbe osusbprobe(nullptr, nullptr, false);
    ASSERT_NE(nullptr, osusbprobe.GetPnpList());
    // Registered without a serial, so the scanner with serial 501 that turns up later matches.
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.RegisterDevicesForProbe(Vsimusb("").c_str(), nullptr));
    const std::string strDocument = m_devicefolders.Temp("two.xml");
    WriteFile(strDocument, Vsimusb("501"));
    std::vector<std::string> vecArgs = m_devicefolders.Options();
    vecArgs.insert(vecArgs.end(), {"pnp", strDocument});
    // A process of its own holds the entry, so that the test can later take the device away by
    // killing it.
    auto pchild = std::make_unique<Child>(VELLUM_DEVICEFIXTURE, vecArgs);
    ASSERT_TRUE(pchild->WaitReady());
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.Probe());
    OsUsbInfo *p = osusbprobe.GetFirst();
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("usb-501", p->osusbfind.szDevicefilename);
    EXPECT_STREQ("models", p->osusbfind.szGroup) << "completed from the registered device";
    EXPECT_TRUE(osusbprobe.Online(nullptr, nullptr));
    // The device leaves: the change lists it removed, and a removed device is not found.
    pchild->Kill(SIGKILL);
    pchild->Wait();
    EXPECT_EQ(OS_STS_NOTFOUND, osusbprobe.Probe());
    EXPECT_EQ(nullptr, osusbprobe.GetFirst());
}

TEST_F(Service, TheNewPnpListProbeReadsTheModelsList)
{
    ScopedEnv env("VPL_FORCEPROBE", "1");
    // The model directory gives the list its name, here vsimusb.pnp.list. With the last
    // constructor argument true the probe reads this list and not pnp.list.
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
    COsUsbProbe osusbprobe(nullptr, nullptr, true);
    ASSERT_NE(nullptr, osusbprobe.GetNewPnpList());
    // A minimum serial of 100 goes with the registered device. The 150 listed below meets it.
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.RegisterDevicesForProbe(Vsimusb("", "100").c_str(), nullptr));
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, Vsimusb("150").c_str()));
    // The test writes the list in the service's place and arms UpdateFile for it. The switch is
    // static, so it is turned off again at the end and does not reach into other tests.
    COsDeviceList::SetUpdateFileArmed(true);
    ASSERT_EQ(OS_STS_SUCCESS, COsDeviceList::UpdateFile("vsimusb.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__));
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.Probe());
    OsUsbInfo *p = osusbprobe.GetFirst();
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("usb-150", p->osusbfind.szDevicefilename);
    OsUsbFind f;
    // Online reads the list again and hands back the device it found through the first argument.
    EXPECT_TRUE(osusbprobe.Online(&f, nullptr));
    EXPECT_STREQ("150", f.szSerialNumber);
    // Another serial than the one found: not on line.
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, Vsimusb("151").c_str()));
    ASSERT_EQ(OS_STS_SUCCESS, COsDeviceList::UpdateFile("vsimusb.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__));
    EXPECT_FALSE(osusbprobe.Online(&f, nullptr));
    COsDeviceList::SetUpdateFileArmed(false);
}

// ---------------------------------------------------------------------------
// The lists watcher.

TEST_F(Service, TheListsWatcherFollowsTheServiceAndItsList)
{
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
    std::unique_ptr<Child> pchild = StartService({});
    // The callback runs while the test goes on, so both sides go through this lock to reach the
    // calls.
    std::mutex mutex;
    std::vector<std::string> vecCalls;
    // The lambda captures nothing and so converts to a plain function pointer. What it needs comes
    // in through the context pointer. Null events mean that the list changed and are noted as
    // "(list)".
    auto Callback = [](void *a_pvContext, const char *a_szEvents) {
        auto *p = static_cast<std::pair<std::mutex *, std::vector<std::string> *> *>(a_pvContext);
        std::lock_guard<std::mutex> lock(*p->first);
        p->second->push_back(a_szEvents ? a_szEvents : "(list)");
    };
    std::pair<std::mutex *, std::vector<std::string> *> context(&mutex, &vecCalls);
    // Returns a copy made under the lock, so the test can look through it while further calls
    // arrive.
    auto Calls = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return vecCalls;
    };
    COsUsbNewPnpList osusbnewpnplist(0);
    ASSERT_EQ(OS_STS_SUCCESS, osusbnewpnplist.MonitorStart(Callback, &context));
    // A watcher that is running refuses a second start, and the first one goes on.
    EXPECT_EQ(OS_STS_FAILURE, osusbnewpnplist.MonitorStart(Callback, &context));
    // The service lists a device of the model.
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, Vsimusb("700").c_str()));
    COsDeviceList::SetUpdateFileArmed(true);
    ASSERT_EQ(OS_STS_SUCCESS, COsDeviceList::UpdateFile("vsimusb.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__));
    COsDeviceList::SetUpdateFileArmed(false);
    // The call comes some time after the file was written, so the test waits for it and does not
    // check at once.
    ASSERT_TRUE(WaitFor([&] { return !Calls().empty(); }));
    // Poll compares the list with what it last reported and returns the differences as a new list,
    // or null if there are none. The caller deletes that list.
    COsDeviceList *pResult = osusbnewpnplist.Poll();
    ASSERT_NE(nullptr, pResult);
    // The last argument takes the list's lock, which LinkUnlock gives back. The device belongs to
    // the list, so it is read before the list is unlocked and deleted.
    OsUsbFind *p = pResult->LinkGetFirst(__func__, __FILE__, __LINE__, true);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(OS_USBPNP_ADDED, p->eosusbpnp);
    EXPECT_STREQ("700", p->szSerialNumber);
    pResult->LinkUnlock();
    OsMemDelete(pResult);
    EXPECT_EQ(nullptr, osusbnewpnplist.Poll()) << "nothing changed";
    // A change of blanks alone is no change.
    std::string strList = ReadWholeFile(osusbnewpnplist.GetListPath());
    // The blank goes in before the tab and moves it to pos + 1, so the search goes on at pos + 2.
    // Starting at pos + 1 would find the same tab again without end.
    for (size_t pos = strList.find("\t"); pos != std::string::npos; pos = strList.find("\t", pos + 2))
    {
        strList.insert(pos, " ");
    }
    WriteFile(osusbnewpnplist.GetListPath(), strList);
    EXPECT_EQ(nullptr, osusbnewpnplist.Poll());
    // Events of the model reach the client as text.
    WriteFile(m_devicefolders.Lists() + "/vsimusb.events", "<events><button>scan</button></events>");
    // Calls about the list may have come in between, so the whole record is searched and not just
    // the last call.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &str : Calls())
        {
            if (str.find("<button>scan</button>") != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }));
    // The service goes away: the client is told, and Poll reports the device removed.
    const size_t sizetBefore = Calls().size();
    pchild->Kill(SIGTERM);
    EXPECT_EQ(0, pchild->Wait());
    ASSERT_TRUE(WaitFor([&] { return Calls().size() > sizetBefore && Calls().back() == "(list)"; }));
    // The device was last reported as added, so the end of the service turns it into a removal.
    pResult = osusbnewpnplist.Poll();
    ASSERT_NE(nullptr, pResult);
    p = pResult->LinkGetFirst(__func__, __FILE__, __LINE__, true);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(OS_USBPNP_REMOVED, p->eosusbpnp);
    pResult->LinkUnlock();
    OsMemDelete(pResult);
    // Stops the callbacks while the mutex and the record they use still exist.
    osusbnewpnplist.MonitorStop();
}

// A service that stops takes its marker away before its process and its list
// files go: a client told then that the service went away must not read the
// list that is still there as unchanged, or it never hears of the removal.
TEST_F(Service, TheListsWatcherReportsTheRemovalWhenOnlyTheMarkerIsGone)
{
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
    std::unique_ptr<Child> pchild = StartService({});
    std::mutex mutex;
    size_t sizetCalls = 0;
    // Counts the calls about the list and leaves out those with events, so the waits below can
    // name an exact number.
    auto Callback = [](void *a_pvContext, const char *a_szEvents) {
        auto *p = static_cast<std::pair<std::mutex *, size_t *> *>(a_pvContext);
        std::lock_guard<std::mutex> lock(*p->first);
        *p->second += a_szEvents ? 0 : 1;
    };
    std::pair<std::mutex *, size_t *> context(&mutex, &sizetCalls);
    auto Calls = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return sizetCalls;
    };
    // What Poll reports: "+serial" added, "-serial" removed, empty for nothing.
    COsUsbNewPnpList osusbnewpnplist(0);
    // Turns one Poll into text and frees its list. A single device with serial 700 that was added
    // gives "+700", and a state that is neither added nor removed shows as "?".
    auto Changes = [&] {
        std::string str;
        COsDeviceList *pResult = osusbnewpnplist.Poll();
        if (!pResult)
        {
            return str;
        }
        for (OsUsbFind *p = pResult->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = pResult->LinkGetNext(p))
        {
            str += std::string(p->eosusbpnp == OS_USBPNP_ADDED ? "+" : p->eosusbpnp == OS_USBPNP_REMOVED ? "-" : "?") + p->szSerialNumber;
        }
        // The walk above runs under one lock, taken by LinkGetFirst, so it is given back once,
        // after the last device.
        pResult->LinkUnlock();
        OsMemDelete(pResult);
        return str;
    };
    ASSERT_EQ(OS_STS_SUCCESS, osusbnewpnplist.MonitorStart(Callback, &context));
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, Vsimusb("700").c_str()));
    COsDeviceList::SetUpdateFileArmed(true);
    ASSERT_EQ(OS_STS_SUCCESS, COsDeviceList::UpdateFile("vsimusb.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__));
    COsDeviceList::SetUpdateFileArmed(false);
    // This is the call for the list just written. Reading it now makes serial 700 the state that
    // the later rounds are compared with.
    ASSERT_TRUE(WaitFor([&] { return Calls() == 1; }));
    EXPECT_EQ("+700", Changes());

    // The marker goes; the process and the list stay, as between the two steps of a stop.
    const std::string strOnline = m_devicefolders.Lists() + "/online";
    // The service's process goes on running, so what the watcher reports next can come from the
    // missing marker alone.
    ASSERT_TRUE(std::filesystem::remove(strOnline));
    ASSERT_TRUE(WaitFor([&] { return Calls() == 2; }));
    // Makes sure the case is the one meant: with the list gone as well, the removal would prove
    // nothing about the marker.
    ASSERT_TRUE(std::filesystem::exists(osusbnewpnplist.GetListPath()));
    EXPECT_EQ("-700", Changes());
    // The removal is told once. The list that is still there must not bring the device back, nor
    // be reported a second time.
    EXPECT_EQ("", Changes());

    // A service on line again lists the device again.
    std::string strMarker;
    // The first child is still alive. The second one can go on line because the marker file was
    // taken away, and its first line confirms that before the wait starts.
    std::unique_ptr<Child> pchildAgain = StartService({}, &strMarker);
    ASSERT_EQ("online", strMarker);
    ASSERT_TRUE(WaitFor([&] { return Calls() == 3; }));
    // No list was written since, so the addition comes from the same file counting again now that
    // a service is on line.
    EXPECT_EQ("+700", Changes());
    osusbnewpnplist.MonitorStop();
}

TEST_F(Service, InsideTheServiceAProgramThatIsNoDeviceLibraryGetsThePnpListProbe)
{
    ScopedEnv env("VPL_QUILLTSTASVTSCANNERSERVICE", "1");
    // Drops an answer from before the variable was set, so that the decision is made again under
    // it.
    OsUsbScannerServiceReset();
    CfgValue cfgIni(OS_CFGTAG_CONST_INI_SHARED, m_devicefolders.Temp("q/settings/const.ini"));
    m_devicefolders.Install("vtscannerservice");
    // The test program stands in for the service: its marker answers on line at once.
    EXPECT_EQ(OS_USBSERVICE_RUNNING, OsUsbUseScannerService(false, nullptr));
    // No model directory is set yet and the last argument is false, which leads to the shared
    // pnp.list. The second probe below has a model and gets that model's own list.
    COsUsbProbe osusbprobe(nullptr, nullptr, false);
    EXPECT_NE(nullptr, osusbprobe.GetPnpList());
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
    COsUsbProbe osusbprobeModel(nullptr, nullptr, true);
    ASSERT_NE(nullptr, osusbprobeModel.GetNewPnpList());
    EXPECT_NE(nullptr, strstr(osusbprobeModel.GetNewPnpList()->GetListFile(), "/vtscannerservice/lists/vsimusb.pnp.list"));
    EXPECT_TRUE(osusbprobeModel.MonitorStart());
    // Starting the probe's monitor twice answers true both times, unlike
    // COsUsbNewPnpList::MonitorStart, which refuses the second start.
    EXPECT_TRUE(osusbprobeModel.MonitorStart());
    // The answer was reached with the variable set, so it is dropped before the variable goes away
    // at the end of the test.
    OsUsbScannerServiceReset();
}

TEST_F(Service, ThePnpListProbeAnswersPresenceFromTheFileThatChanged)
{
    ScopedEnv env("VPL_FORCEPROBE", "1");
    COsUsbProbe osusbprobe(nullptr, nullptr, false);
    ASSERT_NE(nullptr, osusbprobe.GetPnpList());
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.RegisterDevicesForProbe(Vsimusb("").c_str(), nullptr));
    // Lists the document's device in pnp.list through a process of its own. The entry lasts as
    // long as the returned child, so the caller decides when the device leaves.
    auto Fixture = [&](const std::string &a_strName, const std::string &a_strDocument) {
        const std::string strPath = m_devicefolders.Temp(a_strName);
        WriteFile(strPath, a_strDocument);
        std::vector<std::string> vecArgs = m_devicefolders.Options();
        vecArgs.insert(vecArgs.end(), {"pnp", strPath});
        auto pchild = std::make_unique<Child>(VELLUM_DEVICEFIXTURE, vecArgs);
        EXPECT_TRUE(pchild->WaitReady());
        return pchild;
    };
    std::unique_ptr<Child> pchildOwn = Fixture("own.xml", Vsimusb("501"));
    // The probe selects serial 501, and the presence questions below are about this scanner.
    ASSERT_EQ(OS_STS_SUCCESS, osusbprobe.Probe());

    // A model's list holding the scanner on USB and then on Ethernet: with
    // ForceOnlineIgnoreWire the USB entry is taken.
    CfgValue cfgIgnoreWire(OS_CFGTAG_FORCEONLINEIGNOREWIRE, "1");
    // Makes an Ethernet device of the same serial out of the USB document. The lengths 5 and 6 are
    // those of the usb tags, and 17 is that of the closing devicefilename tag, so the whole
    // element goes and the entry has no device file.
    std::string strEther = Vsimusb("501");
    strEther.replace(strEther.find("<usb>"), 5, "<ether><mdnsname>sim-501.local</mdnsname>");
    strEther.replace(strEther.find("</usb>"), 6, "</ether>");
    strEther.erase(strEther.find("<devicefilename>"), strEther.find("</devicefilename>") + 17 - strEther.find("<devicefilename>"));
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, Vsimusb("501").c_str()));
    COsDeviceList osdevicelistEther;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelistEther.Load(false, strEther.c_str()));
    OsUsbFind *pEther = osdevicelistEther.LinkGetFirst(__func__, __FILE__, __LINE__, true);
    ASSERT_NE(nullptr, pEther);
    // Copies the device out while the list is locked, since the pointer is good for as long as the
    // entry stays in its list. The copy is then added behind the USB entry of the other list.
    OsUsbFind ether = *pEther;
    osdevicelistEther.LinkUnlock();
    osdevicelist.LinkCreate(&ether);
    COsDeviceList::SetUpdateFileArmed(true);
    ASSERT_EQ(OS_STS_SUCCESS, COsDeviceList::UpdateFile("vsimusb.pnp.list", &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__));
    COsDeviceList::SetUpdateFileArmed(false);
    // The monitor needs a callback, but here the test asks the questions itself. The COsFile
    // object is wanted because it tells Online which file changed.
    auto Quiet = [](COsFile *) { return OS_STS_SUCCESS; };
    COsFile osfileList;
    ASSERT_EQ(OS_STS_SUCCESS, osfileList.MonitorStart("test", (m_devicefolders.Lists() + "/vsimusb.pnp.list").c_str(), Quiet, nullptr));
    OsUsbFind f;
    // Given the model's list as the changed file, Online looks there and not in pnp.list. Both
    // entries carry serial 501, so the file name and the empty mDNS name show which one was taken.
    EXPECT_TRUE(osusbprobe.Online(&f, &osfileList));
    EXPECT_STREQ("usb-501", f.szDevicefilename);
    EXPECT_STREQ("", f.szMdnsName) << "the Ethernet entry was not taken";
    osfileList.MonitorStop();

    // pnp.list changed: another model's device coming and going leaves ours present.
    COsFile osfilePnp;
    ASSERT_EQ(OS_STS_SUCCESS, osfilePnp.MonitorStart("test", (m_devicefolders.Shared() + "/pnp.list").c_str(), Quiet, nullptr));
    std::string strOther = Vsimusb("900");
    // The vendor id stays and the product id changes from 0x0a01 to 0x0b01, which makes it a
    // scanner of another model.
    strOther.replace(strOther.find("0x0a01"), 6, "0x0b01");
    {
        // The child lives in this inner scope. The first check sees both scanners listed, the one
        // after the scope sees the file after the other one has left.
        std::unique_ptr<Child> pchildOther = Fixture("other.xml", strOther);
        EXPECT_TRUE(osusbprobe.Online(&f, &osfilePnp));
    }
    EXPECT_TRUE(osusbprobe.Online(&f, &osfilePnp));
    // Our device leaves.
    pchildOwn->Kill(SIGKILL);
    // Online may be asked once the process is really gone. Until then its entry still has an owner
    // and counts as present.
    pchildOwn->Wait();
    EXPECT_FALSE(osusbprobe.Online(&f, &osfilePnp));
    osfilePnp.MonitorStop();
}
