// The static-IP poller against the simulated network scanner on loopback: a
// scanner that answers, one that does not, one that comes back; identities
// that do not match, the scheme table, the disabled poller, the withdrawal
// behind a better wire and the poller's thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/mount.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosusb_service.h"
#include "os_cosmonitor_staticip.h"
#include "os_costhread.h"
#include "os_cosusb_devicelist.h"
#include "os_coscfgimpl.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"

namespace
{
// The comma expression runs AddStoreEnvironment while this file's globals are initialised, so
// before gtest starts a test. The bool is there to give the call a place to run and holds nothing
// of interest.
const bool s_blEnv = (AddStoreEnvironment("1", "0"), true);
// Environment variable that tells a StaticIpNetNs case it runs inside its own namespaces. The
// outer test hands the name to RunCasesInOwnNamespaces, and the cases skip themselves when it is
// unset.
const char s_szInner[] = "VELLUM_MONITOR_STATICIP_NETNS";

// The reports of a poller, in order.
struct Reports
{
    // Guards vec. In the thread test Report runs on the poller's thread while the test thread
    // reads, so each access below takes this lock first.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<OsUsbFind> vec;
    // Static, so that it can be passed as a plain function pointer; the object comes back through
    // a_pvArg. The record is copied, so the tests can read it after the callback has returned and
    // the poller is gone.
    static void Report(OsUsbFind *a_posusbfind, void *a_pvArg)
    {
        Reports *p = (Reports *)a_pvArg;
        std::lock_guard<std::mutex> lock(p->mutex);
        p->vec.push_back(*a_posusbfind);
        p->cv.notify_all();
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vec.size();
    }
    // Returns a copy, so nothing refers into vec once the lock is released and a later push_back
    // may move its storage. An index past the end throws std::out_of_range, which is why the tests
    // check Size() first.
    OsUsbFind At(size_t a_sizet)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vec.at(a_sizet);
    }
    bool WaitFor(size_t a_sizet)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so a report that came before the call is not
        // missed. It asks for at least a_sizet reports and gives false if they are not there after
        // 60 seconds.
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return vec.size() >= a_sizet; });
    }
};

OsUsbFind StaticEntry(const char *a_szFolder, const char *a_szSerial, int a_iLockOut, int a_iLockIn)
{
    OsUsbFind f;
    // Zeroing the record leaves bStaticipPresent at 0, so an entry starts as not present, and
    // leaves szIpv4 empty until the poller fills it.
    memset(&f, 0, sizeof(f));
    f.eosusbwire = OS_USBPIPE_STATICIP;
    f.lVid = 0x1d6b;
    f.lPid = 0x0a02;
    SStrCpy(f.szSerialNumber, sizeof(f.szSerialNumber), a_szSerial);
    SStrCpy(f.szFolder, sizeof(f.szFolder), a_szFolder);
    SStrCpy(f.szIpDns, sizeof(f.szIpDns), "127.0.0.1");
    snprintf(f.szLockPortOut, sizeof(f.szLockPortOut), "%d", a_iLockOut);
    snprintf(f.szLockPortIn, sizeof(f.szLockPortIn), "%d", a_iLockIn);
    // With TLS off the scheme is http at levels 0 and 1, which is what the simulated scanner
    // speaks. At level 2 the settings are asked for by https all the same, and the level 2 case
    // further down relies on that.
    f.eosusbtls = OS_USBTLS_OFF;
    return f;
}

// A model's filter admitting the simulated scanner at its static address and on ether.
std::string StaticFilter(SimScanner &a_simscanner, const std::string &a_strHost = "127.0.0.1")
{
    // Two device blocks describe the same scanner, with the same folder, ids and serial number,
    // once under staticip and once under ether, so a find on either wire is admitted. The ports
    // are those of the running scanner, so callers wait for Ready() before they build the filter.
    return "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
                                  "\t\t<folder>vsimnet</folder>\r\n\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<staticip>\r\n"
                                  "\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber>SIM0001</serialnumber>\r\n"
                                  "\t\t\t<ipdns>" + a_strHost + "</ipdns>\r\n\t\t\t<lockportout>" +
                                  std::to_string(a_simscanner.Port("lockout")) + "</lockportout>\r\n\t\t\t<lockportin>" +
                                  std::to_string(a_simscanner.Port("lockin")) + "</lockportin>\r\n\t\t</staticip>\r\n\t</device>\r\n"
                                  "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n"
                                  "\t\t<folder>vsimnet</folder>\r\n\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<ether>\r\n"
                                  "\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber>SIM0001</serialnumber>\r\n"
                                  "\t\t</ether>\r\n\t</device>\r\n</devicelist>\r\n";
}

// Fixture for the poller tests. It gives each test short, known settings, an empty filter list and
// cache list, a Reports object to pass as the callback's argument, and a temporary folder. Pollers
// are locals of the test bodies, so they are gone before the lists they point to are freed.
class StaticIp : public ::testing::Test
{
protected:
    // One try of 2000 ms and a probe period of 15000 ms hold for the whole test. A test that needs
    // another value puts a second CfgValue for the same tag in a narrower scope, and this one
    // counts again when that scope ends.
    StaticIp()
        : m_cfgRetries(OS_CFGTAG_FORCENETSTATICIPRETRIES, "1"), m_cfgTimeout(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, "2000"),
          m_cfgProbe(OS_CFGTAG_FORCENETSTATICIPPROBE, "15000")
    {
        m_posdevicelistFilter = OsMemNew(COsDeviceList);
        m_posdevicelistCache = OsMemNew(COsDeviceList);
    }
    ~StaticIp() override
    {
        // The waits set by WebPort are global to the process. Without this reset the next test
        // would run with this test's web API port.
        OsStaticIpSetWaits(nullptr);
        OsMemDelete(m_posdevicelistFilter);
        OsMemDelete(m_posdevicelistCache);
    }
    // The working copy's only static entry.
    OsUsbFind *WorkEntry(COsStaticIpPoller &a_poller)
    {
        // Walks to the first static entry, or to null when the list has none. The pointer is used
        // after the unlock, which holds up because these tests call Pass() on their own thread and
        // no other thread changes the working copy meanwhile.
        OsUsbFind *q = a_poller.GetWorkingCopy()->LinkGetFirst("test", __FILE__, __LINE__, true);
        while (q && q->eosusbwire != OS_USBPIPE_STATICIP)
        {
            q = a_poller.GetWorkingCopy()->LinkGetNext(q);
        }
        // Reached whether or not an entry was found, so the lock taken by LinkGetFirst is given
        // back on both ways out of the loop.
        a_poller.GetWorkingCopy()->LinkUnlock();
        return q;
    }
    void WebPort(int a_iPort)
    {
        // The first two values cut the first wait and the pause used during the setup wizard to 1.
        // The third sends the poller's web API requests to the simulated scanner's port.
        OsStaticIpWaits w = {1, 1, a_iPort};
        OsStaticIpSetWaits(&w);
    }

    // The simulated model installed and its filter file naming the simulated
    // scanner at a_strHost.
    static void InstallWithFilter(SimScanner &a_simscanner, const DeviceFolders &a_folders, const std::string &a_strHost = "127.0.0.1")
    {
        a_folders.Install("vsimnet");
        const std::string strFilters = a_folders.Shared() + "/vtscannerservice/filters";
        std::filesystem::create_directories(strFilters);
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // filter is complete on disk before a monitor or service started afterwards can read it.
        std::ofstream(strFilters + "/vsimnet.filter") << StaticFilter(a_simscanner, a_strHost);
    }

    // The scanner service with the model's filter for the simulated scanner
    // and the wire mask, up to its "ready".
    void StartService(SimScanner &a_simscanner, const DeviceFolders &a_folders, const char *a_szMask, std::unique_ptr<Child> *a_ppchild)
    {
        // A failed ASSERT returns from this helper and not from the test that called it, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE. It is also why the child comes back
        // through a pointer: ASSERT needs a function returning void.
        ASSERT_TRUE(a_simscanner.Ready());
        InstallWithFilter(a_simscanner, a_folders);
        {
            // The mask has to be in the environment when the child starts, and the block ends
            // right after that, so the test process does not keep it.
            ScopedEnv env("VPL_MONITORMASK", a_szMask);
            std::vector<std::string> vecArgs = a_folders.Options();
            // The service is another process, so OsStaticIpSetWaits called here would not reach
            // it. The web API port goes on its command line instead.
            vecArgs.insert(vecArgs.end(), {"--monitor", "--staticip-port", std::to_string(a_simscanner.Port("webapi"))});
            *a_ppchild = std::make_unique<Child>(std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", vecArgs);
        }
        std::vector<std::string> vecLines;
        ASSERT_TRUE((*a_ppchild)->WaitReady(&vecLines));
        // Must stop the helper when no line came, since back() on an empty vector is undefined.
        ASSERT_FALSE(vecLines.empty());
        EXPECT_EQ("online", vecLines.back());
    }

    CfgValue m_cfgRetries;
    CfgValue m_cfgTimeout;
    CfgValue m_cfgProbe;
    // Created in the constructor and deleted in the destructor. The pollers get these pointers, so
    // a test adds its entries before it calls Begin().
    COsDeviceList *m_posdevicelistFilter;
    COsDeviceList *m_posdevicelistCache;
    TempDir m_tempdir;
    Reports m_reports;
};
} // namespace

TEST_F(StaticIp, SchemeByTlsLevel)
{
    struct Case
    {
        int32_t i32Level;
        int32_t i32Tls;
        const char *szSettings; // every model's settings, m50net's status request
        const char *szM50First; // m50net's first settings request
    } acase[] = {
        {0, OS_USBTLS_ON, "http", "http"},      {0, OS_USBTLS_TRY, "http", "http"},   {0, OS_USBTLS_OFF, "http", "http"},
        {1, OS_USBTLS_ON, "https", "https"},    {1, OS_USBTLS_TRY, "http", "https"},  {1, OS_USBTLS_OFF, "http", "http"},
        {1, OS_USBTLS_UNSET, "http", "https"},  {2, OS_USBTLS_OFF, "https", "http"},  {2, OS_USBTLS_TRY, "https", "https"},
        {2, OS_USBTLS_ON, "https", "https"},
    };
    for (const Case &c : acase)
    {
        // The third argument picks m50net's first settings request, and it changes the answer in
        // three of the ten rows. For level 1 with OS_USBTLS_TRY, false gives http and true gives
        // https; for level 2 with TLS off it is the other way round, https and then http.
        EXPECT_STREQ(COsStaticIpPoller::Scheme(c.i32Level, c.i32Tls, false), c.szSettings) << c.i32Level << " " << c.i32Tls;
        EXPECT_STREQ(COsStaticIpPoller::Scheme(c.i32Level, c.i32Tls, true), c.szM50First) << c.i32Level << " " << c.i32Tls;
    }
}

TEST_F(StaticIp, DisabledMarksEntriesPresentAndAnnouncesNothing)
{
    // Covers the fixture's 15000 for this test. A probe period of 0 is what makes Begin() return
    // 1, the disabled answer, where the other tests expect 0.
    CfgValue cfgProbe(OS_CFGTAG_FORCENETSTATICIPPROBE, "0");
    OsUsbFind f = StaticEntry("m1", "SIM0001", 1, 2);
    m_posdevicelistFilter->LinkCreate(&f);
    // A copy that differs in its wire alone, so a difference in the flag afterwards can come from
    // nothing else.
    OsUsbFind g = f;
    g.eosusbwire = OS_USBWIRE_ETHER;
    m_posdevicelistFilter->LinkCreate(&g);
    LogCapture logcapture(5);
    COsStaticIpPoller poller(m_posdevicelistFilter, m_posdevicelistCache, Reports::Report, &m_reports, false);
    EXPECT_EQ(poller.Begin(), 1);
    EXPECT_TRUE(logcapture.Contains("staticip>>> disabled..."));
    // A disabled poller makes no working copy, so WorkEntry cannot be used here. The marks are
    // checked in the filter list itself, and Pass() has to cope with the missing copy.
    EXPECT_EQ(poller.GetWorkingCopy(), nullptr);
    poller.Pass();
    EXPECT_EQ(m_reports.Size(), 0u);
    int iStatic = 0;
    for (OsUsbFind *q = m_posdevicelistFilter->LinkGetFirst("test", __FILE__, __LINE__, true); q; q = m_posdevicelistFilter->LinkGetNext(q))
    {
        // The static entry was set to 1 without a connection, while the ether entry keeps the 0 it
        // got from StaticEntry.
        EXPECT_EQ(q->bStaticipPresent, q->eosusbwire == OS_USBPIPE_STATICIP ? 1 : 0);
        iStatic += q->eosusbwire == OS_USBPIPE_STATICIP;
    }
    m_posdevicelistFilter->LinkUnlock();
    // Shows that the loop really met the static entry; with an empty list the checks above would
    // pass without testing anything.
    EXPECT_EQ(iStatic, 1);
}

// Add, keep, remove, come back: one report per change, none while nothing changes.
TEST_F(StaticIp, AddKeepRemoveComeBack)
{
    // Held by pointer so that the scanner can be destroyed and replaced between passes, which is
    // how the steps make it vanish and return.
    auto psimscanner = std::make_unique<SimScanner>(m_tempdir);
    ASSERT_TRUE(psimscanner->Ready());
    WebPort(psimscanner->Port("webapi"));
    OsUsbFind f = StaticEntry("m1", "SIM0001", psimscanner->Port("lockout"), psimscanner->Port("lockin"));
    m_posdevicelistFilter->LinkCreate(&f);
    LogCapture logcapture(5);
    COsStaticIpPoller poller(m_posdevicelistFilter, m_posdevicelistCache, Reports::Report, &m_reports, false);
    ASSERT_EQ(poller.Begin(), 0);
    EXPECT_TRUE(logcapture.Contains("staticip>>> enabled..."));
    struct Step
    {
        const char *szWhat;
        int iScanner; // 0 gone, 1 running, 2 a new one
        // Running total since the start and not the number for this step. "kept" repeats the 1 of
        // "found", so a second announcement of a scanner that is still there would fail the step.
        size_t sizetReports;
        int32_t i32Event; // of the last report
    } astep[] = {
        {"found", 1, 1, OS_USBPNP_ADDED},  {"kept", 1, 1, OS_USBPNP_ADDED},     {"gone", 0, 2, OS_USBPNP_REMOVED},
        {"still gone", 0, 2, OS_USBPNP_REMOVED}, {"back", 2, 3, OS_USBPNP_ADDED}, {"kept again", 1, 3, OS_USBPNP_ADDED},
    };
    // Folder for the scanner of the "back" step. It is declared outside the loop because that
    // scanner is still needed in the "kept again" step.
    TempDir tempdirSecond;
    for (const Step &s : astep)
    {
        // "still gone" also has iScanner 0, but the pointer is already null then, so the step just
        // runs another pass without a scanner.
        if (s.iScanner == 0 && psimscanner)
        {
            psimscanner.reset();
        }
        // The new scanner has ports of its own, while the poller still holds those of the first
        // one. The working copy is what a pass probes, so the new lock ports are written there,
        // and the web API port is set through WebPort again.
        if (s.iScanner == 2)
        {
            psimscanner = std::make_unique<SimScanner>(tempdirSecond);
            ASSERT_TRUE(psimscanner->Ready());
            WebPort(psimscanner->Port("webapi"));
            OsUsbFind *w = WorkEntry(poller);
            ASSERT_NE(w, nullptr);
            snprintf(w->szLockPortOut, sizeof(w->szLockPortOut), "%d", psimscanner->Port("lockout"));
            snprintf(w->szLockPortIn, sizeof(w->szLockPortIn), "%d", psimscanner->Port("lockin"));
        }
        poller.Pass();
        // Has to be fatal: At() below throws if the report is missing. The smallest total in the
        // table is 1, so the index does not go below 0.
        ASSERT_EQ(m_reports.Size(), s.sizetReports) << s.szWhat;
        const OsUsbFind r = m_reports.At(s.sizetReports - 1);
        EXPECT_EQ(r.eosusbpnp, s.i32Event) << s.szWhat;
        EXPECT_EQ(r.eosusbwire, OS_USBPIPE_STATICIP);
        EXPECT_STREQ(r.szSerialNumber, "SIM0001");
        // The flag in the working copy is the poller's memory of what it last announced, so it
        // must agree with the last report after a pass without news too.
        EXPECT_EQ(WorkEntry(poller)->bStaticipPresent, s.i32Event == OS_USBPNP_ADDED ? 1 : 0) << s.szWhat;
    }
    const OsUsbFind r = m_reports.At(0);
    EXPECT_STREQ(r.szIpv4, "127.0.0.1");
    EXPECT_EQ(r.bStaticipPresent, 1) << "the flag goes with the announcement into the cache list";
    // Over the six passes the add line comes for "found" and "back" and the remove line for
    // "gone". The two addresses in the add line are the configured one and the one reached, equal
    // here because the entry names an address.
    EXPECT_EQ(logcapture.Count("staticip>>> add device...<127.0.0.1> <127.0.0.1>"), 2u);
    EXPECT_EQ(logcapture.Count("staticip>>> remove device...<127.0.0.1>"), 1u);
}

// What the scanner's web API says decides: a match is added, anything else
// is retried every pass with its reason logged.
TEST_F(StaticIp, IdentityDecides)
{
    struct Case
    {
        const char *szWhat;
        const char *szFolder;
        const char *szSerial; // the filter's
        // Sent to the simulated scanner before the first pass, to change, hide or fail what its
        // web API answers. The filter entry stays as the row gives it.
        std::vector<std::string> vecCommands;
        int32_t i32TlsLevel;
        // Matched as a piece of the log line. The rerun text stands for an identity that was read
        // but differs, the failed text for one that could not be read in full.
        const char *szLog;
        bool blAdded;
        const char *szConfigured; // the added record's configured address
    } acase[] = {
        {"match, level 1", "m1", "SIM0001", {}, 1, "staticip>>> add device...", true, "127.0.0.1"},
        {"other serial", "m1", "SIM0999", {}, 1, "staticip>>> rerun the connection tool for...<m1> <SIM0999>", false, ""},
        {"other pid", "m1", "SIM0001", {"webapi set Pid 0x0b07"}, 1, "staticip>>> rerun the connection tool for...<m1> <SIM0001>", false, ""},
        {"no serial", "m1", "SIM0001", {"webapi unset SerialNum"}, 1, "staticip>>> failed to collect data for...<m1> <SIM0001>", false, ""},
        {"web API fails", "m1", "SIM0001", {"webapi fail 500 10"}, 1, "staticip>>> failed to collect data for...<m1> <SIM0001>", false, ""},
        {"ids not hexadecimal", "m1", "SIM0001", {"webapi set Vid zz"}, 1, "staticip>>> failed to collect data for...", false, ""},
        // The serial number only in api/scanner/status: the m50net family asks there too, others do not.
        {"serial in the status only", "m1", "SIM0001", {"webapi hide SerialNum"}, 1, "staticip>>> failed to collect data for...", false, ""},
        {"m50net reads the status", "vpl_m50net", "SIM0001", {"webapi hide SerialNum"}, 1, "staticip>>> add device...", true, "127.0.0.1"},
        {"m50net, status fails", "vpl_m50net", "SIM0001", {"webapi fail 500 10 GET api/scanner/status"}, 1,
         "staticip>>> failed to collect data for...<vpl_m50net> <SIM0001>", false, ""},
    };
    for (const Case &c : acase)
    {
        // Each case gets a new scanner and folder, so a changed Pid or a failing API does not
        // carry over to the next row.
        TempDir tempdir;
        SimScanner simscanner(tempdir);
        ASSERT_TRUE(simscanner.Ready());
        for (const std::string &str : c.vecCommands)
        {
            simscanner.Cmd(str);
        }
        WebPort(simscanner.Port("webapi"));
        // A list of the case's own; in the fixture's list the entries of earlier cases would pile
        // up and be probed as well.
        COsDeviceList *posdevicelistFilter = OsMemNew(COsDeviceList);
        OsUsbFind f = StaticEntry(c.szFolder, c.szSerial, simscanner.Port("lockout"), simscanner.Port("lockin"));
        posdevicelistFilter->LinkCreate(&f);
        Reports reports;
        LogCapture logcapture(5);
        {
            COsStaticIpPoller poller(posdevicelistFilter, m_posdevicelistCache, Reports::Report, &reports, false);
            ASSERT_EQ(poller.Begin(), 0);
            // Called after Begin() and before the first pass, so that both passes work at the
            // level of the row.
            poller.SetTlsLevel(c.i32TlsLevel);
            // Two passes tell the outcomes apart. A match is reported in the first and stays quiet
            // in the second, giving one report. For "other serial" the scanner says SIM0001 and
            // the filter SIM0999, so there is no report and the reason is logged in both passes.
            poller.Pass();
            poller.Pass();
        }
        EXPECT_EQ(reports.Size(), c.blAdded ? 1u : 0u) << c.szWhat;
        EXPECT_GE(logcapture.Count(c.szLog), c.blAdded ? 1u : 2u) << c.szWhat;
        // The size is tested again because the EXPECT above does not stop the test, and At(0)
        // would throw on an empty vector.
        if (c.blAdded && reports.Size())
        {
            EXPECT_STREQ(reports.At(0).szIpv4, "127.0.0.1");
            EXPECT_EQ(reports.At(0).eosusbpnp, OS_USBPNP_ADDED);
        }
        OsMemDelete(posdevicelistFilter);
    }
}

// A static entry present in the cache list behind another wire of its model
// is withdrawn once; its working-copy entries are no longer present.
TEST_F(StaticIp, WithdrawalBehindABetterWire)
{
    struct Case
    {
        const char *szWhat;
        // The order matters. In these rows a static entry is withdrawn when the entry right before
        // it has the same folder and another wire. Ether m1, static m1 gives 1; static m1, ether
        // m1 gives 0; an ether m2 between the two m1 entries gives 0 as well.
        std::vector<std::pair<int32_t, const char *>> vecCache; // wire, folder; static entries present
        size_t sizetWithdrawn;
    } acase[] = {
        {"ether then static", {{OS_USBWIRE_ETHER, "m1"}, {OS_USBPIPE_STATICIP, "m1"}}, 1},
        {"static alone", {{OS_USBPIPE_STATICIP, "m1"}}, 0},
        {"static first", {{OS_USBPIPE_STATICIP, "m1"}, {OS_USBWIRE_ETHER, "m1"}}, 0},
        {"other folder between", {{OS_USBWIRE_ETHER, "m1"}, {OS_USBWIRE_ETHER, "m2"}, {OS_USBPIPE_STATICIP, "m1"}}, 0},
        {"two models", {{OS_USBWIRE_ETHER, "m1"}, {OS_USBPIPE_STATICIP, "m1"}, {OS_USBWIRE_USB, "m2"}, {OS_USBPIPE_STATICIP, "m2"}}, 2},
    };
    for (const Case &c : acase)
    {
        COsDeviceList *posdevicelistCache = OsMemNew(COsDeviceList);
        for (const auto &pair : c.vecCache)
        {
            // Port 1 on loopback refuses: the working copy's probe reports nothing.
            OsUsbFind f = StaticEntry(pair.second, "SIM0001", 1, 1);
            f.eosusbwire = (EOSUSBWIRE)pair.first;
            f.bStaticipPresent = pair.first == OS_USBPIPE_STATICIP;
            posdevicelistCache->LinkCreate(&f);
        }
        COsDeviceList *posdevicelistFilter = OsMemNew(COsDeviceList);
        OsUsbFind f = StaticEntry("m1", "SIM0001", 1, 1);
        posdevicelistFilter->LinkCreate(&f);
        Reports reports;
        LogCapture logcapture(5);
        {
            COsStaticIpPoller poller(posdevicelistFilter, posdevicelistCache, Reports::Report, &reports, false);
            ASSERT_EQ(poller.Begin(), 0);
            // Set by hand as if an earlier pass had announced the scanner. Without it the
            // unreachable port would be no change, and the rows without a withdrawal would give no
            // report at all.
            WorkEntry(poller)->bStaticipPresent = 1;
            poller.Pass();
            // Where nothing is withdrawn, the entry marked present is probed at port 1, fails and
            // gives one report, so 0 becomes 0 + 1 = 1. Where something is withdrawn the entry is
            // held back and the probe adds nothing, so "two models" stays at 2 + 0 = 2.
            ASSERT_EQ(reports.Size(), c.sizetWithdrawn + (c.sizetWithdrawn ? 0 : 1)) << c.szWhat;
            for (size_t u = 0; u < c.sizetWithdrawn; u++)
            {
                EXPECT_EQ(reports.At(u).eosusbpnp, OS_USBPNP_REMOVED);
                EXPECT_EQ(reports.At(u).eosusbwire, OS_USBPIPE_STATICIP);
            }
            // This text differs from the "remove device" line for a scanner that no longer
            // answers, so the count stays 0 in the rows whose one report comes from the failed
            // probe.
            EXPECT_EQ(logcapture.Count("staticip>>> remove static device...<127.0.0.1>"), c.sizetWithdrawn) << c.szWhat;
            // Withdrawn (and held back) or probed unreachable: never present now.
            EXPECT_EQ(WorkEntry(poller)->bStaticipPresent, 0) << c.szWhat;
            // The Reports callback takes nothing out of the cache list, so this pass meets the
            // same entries in the same order and must still stay silent.
            poller.Pass();
            EXPECT_EQ(reports.Size(), c.sizetWithdrawn + (c.sizetWithdrawn ? 0 : 1)) << "once only: " << c.szWhat;
        }
        OsMemDelete(posdevicelistFilter);
        OsMemDelete(posdevicelistCache);
    }
}

// The thread: the first pass after the (shortened) first wait announces the
// scanner; a stop ends the thread between passes.
TEST_F(StaticIp, ThreadAnnouncesAndStops)
{
    SimScanner simscanner(m_tempdir);
    ASSERT_TRUE(simscanner.Ready());
    WebPort(simscanner.Port("webapi"));
    OsUsbFind f = StaticEntry("m1", "SIM0001", simscanner.Port("lockout"), simscanner.Port("lockin"));
    m_posdevicelistFilter->LinkCreate(&f);
    struct Arg
    {
        COsStaticIpPoller *pposstaticippoller;
    };
    COsStaticIpPoller poller(m_posdevicelistFilter, m_posdevicelistCache, Reports::Report, &m_reports, false);
    LogCapture logcapture(5);
    COsThread *posthread = OsMemNew(COsThread);
    // The lambda captures nothing, so it can serve as a plain thread function. The poller's
    // address travels as the argument and is cast back from GetArg(), so the poller must outlive
    // the thread.
    ASSERT_EQ(posthread->Start(
                  "staticipmonitor",
                  [](COsThread *a_posthread) -> uint32_t {
                      ((COsStaticIpPoller *)a_posthread->GetArg())->Run(a_posthread);
                      return 0;
                  },
                  &poller),
              OS_STS_SUCCESS);
    // The pass runs on the other thread, so the test waits for the report before it reads it.
    // Asserting here also keeps At(0) from throwing.
    ASSERT_TRUE(m_reports.WaitFor(1));
    EXPECT_EQ(m_reports.At(0).eosusbpnp, OS_USBPNP_ADDED);
    // The thread is stopped and deleted while the poller, the log capture and the scanner still
    // exist, since Run() may use them up to its last line. The exit message is looked for after
    // that, when it must have been written.
    posthread->Stop(0, 70000);
    OsMemDelete(posthread);
    EXPECT_TRUE(logcapture.Contains("staticip>>> exiting thread..."));
    // Whatever further passes ran before the stop, a scanner that stays reachable is not announced
    // again.
    EXPECT_EQ(m_reports.Size(), 1u);
}

// The whole path in a service-mode monitor: the poller's thread started by
// MonitorStart announces the scanner into the monitor's caches and net.list,
// a find of the same scanner on another wire withdraws its static entry.
TEST_F(StaticIp, ServiceMonitorCachesAndListsTheScanner)
{
    auto psimscanner = std::make_unique<SimScanner>(m_tempdir);
    ASSERT_TRUE(psimscanner->Ready());
    WebPort(psimscanner->Port("webapi"));
    DeviceFolders folders;
    InstallWithFilter(*psimscanner, folders);
    // A short period, so that the withdrawal and the later removal show up soon and not after the
    // fixture's 15000 ms.
    CfgValue cfgProbe(OS_CFGTAG_FORCENETSTATICIPPROBE, "100");
    ScopedEnv env("VPL_MONITORMASK", "12");
    // Called before the monitor is built and again at the end of the test, so that the service
    // state held outside the monitor object is not shared with other tests.
    OsUsbScannerServiceReset();
    OsMonitorNetworkLink();
    // The log is swapped only while no thread of the monitor runs.
    LogCapture logcapture(5);
    {
        // The monitor lives in a block of its own, so it is destroyed before the log capture and
        // before the network and the service state are reset below.
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_TRUE(osmonitor.IsBuilt());
        // Checks first that the mask brought the poller in and that its thread is there. If not,
        // the waits below would merely time out and say little about the cause.
        ASSERT_EQ(osmonitor.GetMask() & OS_MONITORMASK_STATICIP, OS_MONITORMASK_STATICIP);
        ASSERT_TRUE(osmonitor.HasPollerThread());
        ASSERT_TRUE(osmonitor.MonitorStart(0));
        ASSERT_TRUE(WaitUntil([&] { return osmonitor.GetCacheList()->Count() == 1; }));
        // The monitor's threads may change this list at any time, so q is read between
        // LinkGetFirst and LinkUnlock and not used after that until it is fetched again.
        const OsUsbFind *q = osmonitor.GetCacheList()->LinkGetFirst("test", __FILE__, __LINE__, true);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->eosusbwire, OS_USBPIPE_STATICIP);
        EXPECT_EQ(q->bStaticipPresent, 1);
        EXPECT_STREQ(q->szIpv4, "127.0.0.1");
        osmonitor.GetCacheList()->LinkUnlock();
        // net.list is waited for separately, because an entry in the cache does not prove that the
        // file has been written yet.
        ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(folders.Lists() + "/net.list").find("SIM0001") != std::string::npos; }));
        std::string strOut;
        // xmllint ends with 0 when the file is well formed. Its messages are sent to standard
        // output so that a failure can show them.
        EXPECT_EQ(RunTool("xmllint --noout " + folders.Lists() + "/net.list 2>&1", &strOut), 0) << strOut;
        // The same scanner found by mDNS: its static entry is withdrawn behind the better wire.
        OsUsbFind osusbfindEther;
        memset(&osusbfindEther, 0, sizeof(osusbfindEther));
        osusbfindEther.eosusbwire = OS_USBWIRE_ETHER;
        osusbfindEther.lVid = 0x1d6b;
        osusbfindEther.lPid = 0x0a02;
        SStrCpy(osusbfindEther.szSerialNumber, sizeof(osusbfindEther.szSerialNumber), "SIM0001");
        SStrCpy(osusbfindEther.szFolder, sizeof(osusbfindEther.szFolder), "vsimnet");
        SStrCpy(osusbfindEther.szIpv4, sizeof(osusbfindEther.szIpv4), "127.0.0.1");
        osusbfindEther.eosusbpnp = OS_USBPNP_ADDED;
        // Hands the record straight to the monitor's mDNS callback, so no multicast traffic is
        // needed. Folder, ids and serial number are those of the static entry, which makes this
        // the same scanner on another wire.
        COsMonitor::CallbackDns(&osmonitor, &osusbfindEther);
        ASSERT_TRUE(WaitUntil([&] { return logcapture.Contains("staticip>>> remove static device...<127.0.0.1>"); }));
        // The withdrawal needs both records in the cache, so the count goes from 1 to 2 and back
        // to 1. The wire is checked next, because the count alone does not tell which of the two
        // is left.
        ASSERT_TRUE(WaitUntil([&] { return osmonitor.GetCacheList()->Count() == 1; }));
        q = osmonitor.GetCacheList()->LinkGetFirst("test", __FILE__, __LINE__, true);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->eosusbwire, OS_USBWIRE_ETHER);
        osmonitor.GetCacheList()->LinkUnlock();
        // Passes go on about every 100 ms, so a withdrawal repeated by each of them would show up
        // here as a higher count.
        EXPECT_EQ(logcapture.Count("staticip>>> remove static device..."), 1u);
        osusbfindEther.eosusbpnp = OS_USBPNP_REMOVED;
        COsMonitor::CallbackDns(&osmonitor, &osusbfindEther);
        ASSERT_TRUE(WaitUntil([&] { return osmonitor.GetCacheList()->Count() == 0; }));
        // The scanner is stopped before the list is checked: while it answers, the poller could
        // find it again and write it back to net.list.
        psimscanner.reset();
        EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(folders.Lists() + "/net.list").find("SIM0001") == std::string::npos; }));
        // Stops the monitor while the log capture is still in place, as the log may not be swapped
        // under its running threads.
        osmonitor.MonitorStop();
    }
    OsMonitorSetNetwork(nullptr);
    OsUsbScannerServiceReset();
}

TEST_F(StaticIp, TheServiceWithTheNetworkMaskRunsThePollerThatFindsTheScanner)
{
    SimScanner simscanner(m_tempdir);
    DeviceFolders folders;
    // Forced wires: USB off, the static-IP poller on.
    std::unique_ptr<Child> pchild;
    // The service runs in a process of its own, so its caches cannot be read from here. What the
    // test sees is net.list, the log lines at start and the exit code.
    ASSERT_NO_FATAL_FAILURE(StartService(simscanner, folders, "12", &pchild));
    const std::string strNetList = folders.Lists() + "/net.list";
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(strNetList).find("SIM0001") != std::string::npos; }));
    std::string strOut;
    EXPECT_EQ(RunTool("xmllint --noout " + strNetList + " 2>&1", &strOut), 0) << strOut;
    // The filter admits the scanner on ether too, so the serial number alone does not show who
    // found it; the staticip element does.
    EXPECT_NE(ReadWholeFile(strNetList).find("<staticip>"), std::string::npos);
    // SIGTERM must lead to an orderly end. A service killed by the signal would not give the exit
    // code 0 expected from Wait().
    pchild->Kill(SIGTERM);
    EXPECT_EQ(0, pchild->Wait());
}

// The pause between passes: the setup wizard's own while it runs, else
// ForceNetStaticipProbe as it reads now.
TEST_F(StaticIp, PeriodFollowsTheWizardAndTheSetting)
{
    // The middle value is the pause used while the setup wizard runs. 1234 differs from both 15000
    // and 700, so each expected period points to one source.
    OsStaticIpWaits w = {1, 1234, 0};
    OsStaticIpSetWaits(&w);
    COsStaticIpPoller poller(m_posdevicelistFilter, m_posdevicelistCache, Reports::Report, &m_reports, false);
    ASSERT_EQ(poller.Begin(), 0);
    // Another test program may run its own wizard for a while.
    ASSERT_TRUE(WaitUntil([&] { return poller.Period() == 15000; }));
    {
        // Set after Begin(), so the 700 can be seen only if Period() reads the setting when it is
        // called. When the block ends the fixture's 15000 applies again.
        CfgValue cfgProbe(OS_CFGTAG_FORCENETSTATICIPPROBE, "700");
        EXPECT_TRUE(WaitUntil([&] { return poller.Period() == 700; }));
    }
    const std::string strWizard = m_tempdir.File("set_up_wizard");
    // The wizard is recognised as a running process by its name, so a copy of sleep under that
    // name is enough to stand in for it.
    std::filesystem::copy_file("/bin/sleep", strWizard);
    Child child(strWizard, {"600"}, true);
    ASSERT_GT(child.Pid(), 0);
    ASSERT_TRUE(WaitUntil([&] { return poller.Period() == 1234; }));
    child.Kill(SIGKILL);
    // Collects the exit status, so that no zombie process with the wizard's name remains before
    // the period is expected to go back to 15000.
    child.Wait();
    EXPECT_TRUE(WaitUntil([&] { return poller.Period() == 15000; }));
}

// No tries or no time per try: every scanner counts as reachable without a
// connection, with no address to ask, so nothing is added and each pass says so.
TEST_F(StaticIp, NoTriesMeansNoAddressToAsk)
{
    for (const char *szSetting : {"retries", "timeout"})
    {
        // Sets one of the two values to 0 and leaves the other as the fixture has it, one try or
        // 2000 ms, so each is shown to be enough alone.
        CfgValue cfgZero(!strcmp(szSetting, "retries") ? OS_CFGTAG_FORCENETSTATICIPRETRIES : OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, "0");
        COsDeviceList *posdevicelistFilter = OsMemNew(COsDeviceList);
        // Nothing answers at port 1. An entry probed there and found unreachable for the first
        // time is passed over, so the failure logged below shows that the connection was skipped
        // and the web API step was reached without an address.
        OsUsbFind f = StaticEntry("m1", "SIM0001", 1, 1);
        posdevicelistFilter->LinkCreate(&f);
        Reports reports;
        LogCapture logcapture(5);
        {
            COsStaticIpPoller poller(posdevicelistFilter, m_posdevicelistCache, Reports::Report, &reports, false);
            ASSERT_EQ(poller.Begin(), 0);
            poller.Pass();
            poller.Pass();
        }
        EXPECT_EQ(reports.Size(), 0u) << szSetting;
        // One line for each of the two passes: the entry is not given up after the first failure.
        EXPECT_EQ(logcapture.Count("staticip>>> failed to collect data for...<m1> <SIM0001>"), 2u) << szSetting;
        OsMemDelete(posdevicelistFilter);
    }
}

// With mDNS on as well the service multicasts on every interface: it runs in
// namespaces of the test's own, with a veth pair beside the loopback.
TEST(StaticIpService, AllNetworkWiresInNamespacesOfTheirOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    ASSERT_TRUE(NeedTool("ip", "iproute2"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    // The two cases belong to StaticIpNetNs and are given by name. In an ordinary run they skip,
    // so this call is what really runs them, and a new case of that fixture has to be added to
    // this list.
    RunCasesInOwnNamespaces(s_szInner, "StaticIpNetNs", {"TheServiceRunsTheMdnsMonitorAndThePoller", "LevelZeroAnnouncesTheAddressTheHostsFileGives"});
}

namespace
{
// The same fixture under another suite name, so that the cases needing their own namespaces can be
// picked out by it.
class StaticIpNetNs : public StaticIp
{
};
} // namespace

TEST_F(StaticIpNetNs, TheServiceRunsTheMdnsMonitorAndThePoller)
{
    // Without this guard the mount and the interface changes below would be made on the host
    // itself.
    if (!getenv(s_szInner))
    {
        GTEST_SKIP() << "runs inside the namespaces that StaticIpService.AllNetworkWiresInNamespacesOfTheirOwn makes";
    }
    // A sysfs mount shows the interfaces of the network namespace it was made in. The inherited
    // /sys would still show the host's, so it is mounted anew before the service looks at them.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
    // A new network namespace has nothing but a loopback that is down, so that is raised first.
    // The two ends of the veth pair get addresses in different subnets and serve as two separate
    // interfaces; the && chain stops at the first command that fails.
    ASSERT_EQ(RunShell("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && "
                       "ip addr add 198.51.100.1/24 dev v1 && ip link set v0 up && ip link set v1 up"),
              0);
    SimScanner simscanner(m_tempdir);
    DeviceFolders folders;
    // Forced wires: USB off, mDNS and the static-IP poller on.
    std::unique_ptr<Child> pchild;
    ASSERT_NO_FATAL_FAILURE(StartService(simscanner, folders, "14", &pchild));
    // The mDNS monitor's interface list, and the poller's scanner.
    const std::string strNicList = folders.Lists() + "/nic.list", strNetList = folders.Lists() + "/net.list";
    ASSERT_TRUE(WaitUntil([&] {
        // Both names are looked for in one reading of the file, so a list written when just one
        // interface was known does not pass.
        const std::string str = ReadWholeFile(strNicList);
        return str.find("<![CDATA[v0]]>") != std::string::npos && str.find("<![CDATA[v1]]>") != std::string::npos;
    })) << ReadWholeFile(strNicList);
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(strNetList).find("SIM0001") != std::string::npos; }));
    for (const std::string &str : {strNicList, strNetList})
    {
        std::string strOut;
        EXPECT_EQ(RunTool("xmllint --noout " + str + " 2>&1", &strOut), 0) << strOut;
    }
    pchild->Kill(SIGTERM);
    EXPECT_EQ(0, pchild->Wait());
}

namespace
{
// The TLS level of the common const.ini, in a system folder of the test's own.
class TlsLevel
{
public:
    // The old pointer is saved before the hook is changed. m_strSystemFolder takes its value from
    // m_tempdir, which works because m_tempdir is declared before it and so is built first.
    TlsLevel() : m_szSystemFolderBefore(g_oscfghooks.szSystemFolder), m_strSystemFolder(m_tempdir.Path())
    {
        std::filesystem::create_directories(m_tempdir.File("vexor/common"));
        // The hook keeps a bare pointer into m_strSystemFolder, so that string must not be changed
        // or moved while this object lives.
        g_oscfghooks.szSystemFolder = m_strSystemFolder.c_str();
    }
    ~TlsLevel()
    {
        // The destructor body runs before the members are destroyed, so the hook leaves the string
        // and the folder while both still exist. The reset after it makes the configuration forget
        // the level read from there.
        g_oscfghooks.szSystemFolder = m_szSystemFolderBefore;
        OsCfgHostReset();
    }
    void Set(int a_iLevel)
    {
        std::filesystem::remove(m_tempdir.File("vexor/common/const.ini"));
        // The temporary stream closes the file at the end of this statement, so the reset that
        // follows cannot lead to a half-written level being read.
        std::ofstream(m_tempdir.File("vexor/common/const.ini")) << "tlssecuritylevel=" << a_iLevel << "\n";
        OsCfgHostReset();
    }

private:
    TempDir m_tempdir;
    const char *m_szSystemFolderBefore;
    std::string m_strSystemFolder;
};
} // namespace

// TLS level 0 on the system's own resolver path: the filter names the scanner
// by a host name that this namespace's /etc/hosts (mounted over the host's)
// gives as 127.0.0.1, and no name server answers. The poller reaches the
// scanner at that address, asks its web API there, and at level 0 the reached
// address replaces the name in the announcement and in the service's cache and
// net.list; at level 1 the name stays.
TEST_F(StaticIpNetNs, LevelZeroAnnouncesTheAddressTheHostsFileGives)
{
    if (!getenv(s_szInner))
    {
        GTEST_SKIP() << "runs inside the namespaces that StaticIpService.AllNetworkWiresInNamespacesOfTheirOwn makes";
    }
    ASSERT_EQ(RunShell("ip link set lo up"), 0);
    TempDir tempdirEtc;
    // The commented line must be ignored, or the name would give 127.0.0.9. The line that counts
    // has the name as an alias, in capitals and with a closing dot, so a match needs to ignore
    // both differences.
    std::ofstream(tempdirEtc.File("hosts")) << "127.0.0.1 localhost\n# 127.0.0.9 vsimnet.test\n127.0.0.1 scanner.other VSIMNET.test. vsimnet\n";
    std::ofstream(tempdirEtc.File("resolv.conf")) << "nameserver 127.0.0.1\n";
    for (const char *szFile : {"hosts", "resolv.conf"})
    {
        // A bind mount puts the test's file over the one in /etc without writing to it, and takes
        // no file system type, hence the null. Since it happens in the test's own mount namespace,
        // the host goes on seeing its own files.
        ASSERT_EQ(mount(tempdirEtc.File(szFile).c_str(), (std::string("/etc/") + szFile).c_str(), nullptr, MS_BIND, nullptr), 0)
            << szFile << ": " << strerror(errno);
    }
    TlsLevel tlslevel;
    struct Case
    {
        int iLevel;
        const char *szIpDns; // of the announced record
    } acase[] = {{0, "127.0.0.1"}, {1, "vsimnet.test"}, {2, "vsimnet.test"}};
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.iLevel);
        tlslevel.Set(c.iLevel);
        // Makes sure that the level just written is the one in force. No SetTlsLevel is called
        // here, so the poller has to take it from the configuration.
        ASSERT_EQ(OsCfgGetTlsSecurityLevel(), c.iLevel);
        TempDir tempdir;
        // The simulated scanner speaks plain HTTP: at level 2 its answers are not asked for.
        SimScanner simscanner(tempdir);
        ASSERT_TRUE(simscanner.Ready());
        WebPort(simscanner.Port("webapi"));
        COsDeviceList *posdevicelistFilter = OsMemNew(COsDeviceList);
        OsUsbFind f = StaticEntry("m1", "SIM0001", simscanner.Port("lockout"), simscanner.Port("lockin"));
        SStrCpy(f.szIpDns, sizeof(f.szIpDns), "vsimnet.test");
        posdevicelistFilter->LinkCreate(&f);
        Reports reports;
        LogCapture logcapture(5);
        {
            COsStaticIpPoller poller(posdevicelistFilter, m_posdevicelistCache, Reports::Report, &reports, false);
            ASSERT_EQ(poller.Begin(), 0);
            poller.Pass();
        }
        OsMemDelete(posdevicelistFilter);
        // At level 2 the settings are asked for by https even with TLS off. The name resolves and
        // the port answers, but the plain HTTP scanner cannot serve the request, so the pass ends
        // with a logged failure and no report.
        if (c.iLevel == 2)
        {
            EXPECT_EQ(reports.Size(), 0u);
            EXPECT_TRUE(logcapture.Contains("staticip>>> failed to collect data for...<m1> <SIM0001>"));
            continue;
        }
        ASSERT_EQ(reports.Size(), 1u);
        EXPECT_STREQ(reports.At(0).szIpv4, "127.0.0.1");
        EXPECT_STREQ(reports.At(0).szIpDns, c.szIpDns);
        // The log line has the configured name and then the address reached, at level 0 as well,
        // where the announced record no longer holds the name.
        EXPECT_TRUE(logcapture.Contains("staticip>>> add device...<vsimnet.test> <127.0.0.1>"));
        EXPECT_FALSE(logcapture.Contains("QueryA failed"));
    }

    // The service-mode monitor at level 0, from the model's filter file to its cache and net.list.
    tlslevel.Set(0);
    TempDir tempdir;
    SimScanner simscanner(tempdir);
    ASSERT_TRUE(simscanner.Ready());
    WebPort(simscanner.Port("webapi"));
    DeviceFolders folders;
    // The filter file names the host here and not its address, so the name travels the whole way
    // from the file through the resolver to the cache.
    InstallWithFilter(simscanner, folders, "vsimnet.test");
    CfgValue cfgProbe(OS_CFGTAG_FORCENETSTATICIPPROBE, "100");
    ScopedEnv env("VPL_MONITORMASK", "12");
    OsUsbScannerServiceReset();
    OsMonitorNetworkLink();
    LogCapture logcapture(5);
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_TRUE(osmonitor.IsBuilt());
        ASSERT_TRUE(osmonitor.MonitorStart(0));
        ASSERT_TRUE(WaitUntil([&] { return osmonitor.GetCacheList()->Count() == 1; }));
        const OsUsbFind *q = osmonitor.GetCacheList()->LinkGetFirst("test", __FILE__, __LINE__, true);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->eosusbwire, OS_USBPIPE_STATICIP);
        EXPECT_STREQ(q->szIpv4, "127.0.0.1");
        // At level 0 the address has taken the place of the name in the cached record as well, not
        // just in the poller's announcement.
        EXPECT_STREQ(q->szIpDns, "127.0.0.1");
        osmonitor.GetCacheList()->LinkUnlock();
        EXPECT_TRUE(logcapture.Contains("staticip>>> add device...<vsimnet.test> <127.0.0.1>"));
        const std::string strNetList = folders.Lists() + "/net.list";
        ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(strNetList).find("SIM0001") != std::string::npos; }));
        std::string strOut;
        EXPECT_EQ(RunTool("xmllint --xpath 'string(//staticip/ipv4)' " + strNetList + " 2>&1", &strOut), 0) << strOut;
        // xmllint prints the string value of the expression followed by a line break, so the
        // comparison includes it.
        EXPECT_EQ(strOut, "127.0.0.1\n") << ReadWholeFile(strNetList);
        // Looks through the whole file, so the host name may not remain in another element either.
        EXPECT_EQ(ReadWholeFile(strNetList).find("vsimnet.test"), std::string::npos) << ReadWholeFile(strNetList);
        osmonitor.MonitorStop();
    }
    // Called once the monitor is gone, like the reset after it, so that later tests do not start
    // with this test's network and service state.
    OsMonitorSetNetwork(nullptr);
    OsUsbScannerServiceReset();
}
