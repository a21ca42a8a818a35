// The device monitor: wire selection, filters, callback documents, the cache
// list and the caches with their button sessions through the simulated
// models' driver libraries, snapshots, the clients, and the line parsers of
// the Linux watchers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_online.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_service.h"
#include "testdevices.h"
#include "testprocfs.h"
#include "testusbrecord.h"
#include "testusbtree.h"
#include "testutil.h"
#include "testwrapped.h"

namespace
{
// The comma operator runs MonitorTestEnvironment() while this file's static objects are
// initialised, ahead of the tests that gtest's runner starts. The value true is there only so that
// the call can stand in an initialiser.
const bool s_blEnvironment = (MonitorTestEnvironment(), true);

// Writes a whole file and gives it an exact mode. Folders on the way are made first, so a test can
// name a file in Filters() or Lists() before anything has created them. The write is not one step
// for a watcher: it may wake on the truncated file, then on the text, then on the mode, which is
// why callers wait for an end result and not for the first reaction.
void WriteText(const std::string &a_strPath, const std::string &a_strText, mode_t a_mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // chmod below therefore meets the finished file.
    std::ofstream(a_strPath, std::ios::binary | std::ios::trunc) << a_strText;
    // The mode is set explicitly because the umask trims the mode a new file gets. With a umask of
    // 022 a wanted 0775 would come out without its group write bit, and the tests that depend on
    // that bit would check something else. It also corrects the mode of a file that existed
    // before.
    chmod(a_strPath.c_str(), a_mode);
}

// Collects the documents a client callback receives.
struct Documents
{
    // Guards vec: the monitor's threads append through Callback while the test thread reads
    // through Count and Copy.
    std::mutex mutex;
    std::vector<std::string> vec;
    // Has the shape of a client callback; a_pv is the Documents object that was given to the
    // monitor along with it. The text is copied into a string here, so the monitor's buffer is
    // needed just for the length of the call. A null document is not catered for.
    static int32_t Callback(const char *a_szDocument, void *a_pv)
    {
        Documents *p = (Documents *)a_pv;
        std::lock_guard<std::mutex> lock(p->mutex);
        p->vec.push_back(a_szDocument);
        return 0;
    }
    // Counts the documents that contain the text, not its occurrences: a serial number that stands
    // twice in one document still counts 1. Tests use it both to wait for an arrival and to prove
    // that nothing came twice.
    size_t Count(const std::string &a_str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string &str : vec)
        {
            // The comparison yields 0 or 1, so a document adds at most one to the sum.
            n += str.find(a_str) != std::string::npos;
        }
        return n;
    }
    // Hands out a copy taken under the lock, so that a test can index the documents and compare
    // them in order while the monitor's threads go on appending.
    std::vector<std::string> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vec;
    }
};

// The filter most tests load: one entry, USB 1d6b:0a01 in the folder vsimusb, with no serial
// number. A record with another product id is therefore not admitted by it, and a snapshot of the
// filter list itself shows "-" where a serial number would be.
// FilterAddRecordsFamiliesOnceAndRemoveEmptiesTheList edits the text at "<folder>vsimusb" and cuts
// 20 characters off its end, so a change of the layout must be followed there.
const char s_szUsbFilter[] = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimusb</folder>\r\n"
                             "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n"
                             "\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";

// The filter of the network model, 1d6b:0a02 in the folder vsimnet. a_szWire becomes the element
// around the ids ("ether", "staticip"), and a_szExtra goes unescaped into that element after the
// product id. The document ends in CR LF; the wire mask test relies on that when it splits two
// joined documents.
std::string NetFilter(const char *a_szWire, const char *a_szExtra)
{
    return std::string("<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimnet</folder>\r\n\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<") + a_szWire +
           ">\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n" + a_szExtra + "\t\t</" + a_szWire + ">\r\n\t</device>\r\n</devicelist>\r\n";
}

// A device record as a watcher reports it. The defaults agree with s_szUsbFilter, so
// UsbRecord("SN1") is a device that filter admits. Callers change single fields afterwards, such
// as the wire or the product id, to leave the filter or to move the device to a network wire.
OsUsbFind UsbRecord(const char *a_szSerial, EOSUSBPNP a_eosusbpnp = OS_USBPNP_ADDED, int32_t a_lPid = 0x0a01, const char *a_szFolder = "vsimusb")
{
    OsUsbFind osusbfind;
    // Zeroing comes first: text fields that are not set below must read as empty strings, because
    // the code under test writes and compares them.
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x1d6b;
    osusbfind.lPid = a_lPid;
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_szSerial);
    SStrCpy(osusbfind.szFolder, sizeof(osusbfind.szFolder), a_szFolder);
    SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "/dev/bus/usb/001/002");
    SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
    osusbfind.bListed = 1;
    osusbfind.eosusbpnp = a_eosusbpnp;
    return osusbfind;
}

// The service's pnp.list of one vsimusb scanner.
std::string PnpListOf(const char *a_szSerial)
{
    // The serial number goes in unescaped, so callers pass plain letters and digits.
    // NewPnpClientStaysQuietForANetworkScannerItDoesNotOwn cuts this text in front of
    // "</devicelist>" to append a second device; the closing tag has to stay a single, literal
    // one.
    return std::string("<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimusb</folder>\r\n"
                       "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n\t\t\t<serialnumber>") +
           a_szSerial + "</serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";
}

// The connected document of a USB scanner of vsimusb, read by a service's monitor.
void ConnectUsb(COsMonitor &a_osmonitor, const std::string &a_strSerial)
{
    // The document goes straight to OnEvent, past CacheAdd: a cache with its session comes into
    // being without a filter match and without an entry in the monitor's device list. The ASSERT
    // leaves just this helper when it fails, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    OsUsbFind osusbfind = UsbRecord(a_strSerial.c_str());
    char szDevice[OS_MONITOR_DOCUMENTSIZE];
    ASSERT_TRUE(COsMonitor::BuildDocument("connected", &osusbfind, szDevice, sizeof(szDevice)));
    COsMonitor::OnEvent(&a_osmonitor, szDevice);
}

// Gives a test its own folders, an installed vsimusb model, short waits and known settings, and
// puts the process-wide ones back afterwards. Much of what it touches is static state of the
// monitor and the device list, so a test that skipped the teardown would change the tests that run
// after it in the same process.
class Monitor : public ::testing::Test
{
protected:
    // The settings are in place before the constructor's body runs and before a test makes a
    // monitor. The retry count of 2 is a number tests depend on: RefusedTasksEndOrRetryTheSession
    // expects three tries in the driver's trace, the first one and two more.
    Monitor()
        : m_cfgWires(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES, "1"), m_cfgDelay(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, "10"),
          m_cfgRetries(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES, "2"), m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb")
    {
        // The service state is reset at both ends of a test, because some tests play the scanner
        // service through an environment variable and others must not inherit that role.
        OsUsbScannerServiceReset();
        OsUsbSetWiaSeam(0);
        COsMonitorOnline::SetWaitLimit(200);
        // The values are positional, in the order of the struct's fields. A field added in the
        // middle would shift the ones behind it without a compiler error, since they are plain
        // numbers.
        OsMonitorWaits w = {1, 1, 20, 5, 1, 500, 50, 10, 5000, 5000, 200, 0, 50};
        OsMonitorSetWaits(&w);
        m_folders.Install("vsimusb");
    }
    // Undoes the constructor and one thing more: tests arm the writing of list files with
    // SetUpdateFileArmed(true) and do not disarm it themselves, so it is done here for them.
    ~Monitor() override
    {
        OsMonitorSetWaits(nullptr);
        COsMonitorOnline::SetWaitLimit(0);
        OsUsbSetWiaSeam(-1);
        OsUsbScannerServiceReset();
        COsDeviceList::SetUpdateFileArmed(false);
    }
    // The folder of the .filter, .buttons, .inquiry and pcid.txt files. Tests write there before
    // they construct a monitor, since the constructor is where a service monitor loads its
    // filters.
    std::string Filters() const { return m_folders.Shared() + "/vtscannerservice/filters"; }
    // The folder the service side and its clients share: usb.list, net.list, nic.list, user.list,
    // the per-model .pnp.list and .events files and the online marker.
    std::string Lists() const { return m_folders.Lists(); }
    // The stand-in service holding its online marker from its own process;
    // null when it did not come up on line.
    std::unique_ptr<Child> ServiceOnLine()
    {
        // The child gets the same folder options as this process, so that its marker appears in
        // the Lists() folder that the test's own monitor looks at.
        auto pchild = std::make_unique<Child>(std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", m_folders.Options());
        std::vector<std::string> vecLines;
        // Exactly one line, "online", must come before the child is ready. A child that came up
        // without its marker is destroyed on return, and the test sees null and stops at its
        // ASSERT. A successful caller has to hold on to the pointer for as long as the service is
        // meant to be on line.
        if (!pchild->WaitReady(&vecLines) || vecLines != std::vector<std::string>{"online"})
        {
            return nullptr;
        }
        return pchild;
    }

    // Declared first, so it is constructed before the settings below and destroyed after them: the
    // folders exist for as long as a setting may refer to them.
    DeviceFolders m_folders;
    CfgValue m_cfgWires;
    CfgValue m_cfgDelay;
    CfgValue m_cfgRetries;
    // Names the model a client works for. FilterRead and FilterSet derive their file names from
    // it, such as vsimusb.filter, and tests that need another model lay a second CfgValue over
    // this one.
    CfgValue m_cfgModel;
};
} // namespace

// ---------------------------------------------------------------------------
// Texts.

TEST(MonitorText, EscapesKeepTheDocumentWellFormed)
{
    // One input with its three escaped forms. "]]>" shows how they differ: XML escapes just the
    // ">", CDATA closes the section after "]]" and opens a new one for ">", and JSON leaves it
    // alone. Quotes, backslashes and control characters are the reverse case, where JSON has work
    // to do and CDATA has none.
    struct Row
    {
        const char *szIn;
        const char *szXml;
        const char *szCdata;
        const char *szJson;
    } arow[] = {
        {"plain", "plain", "plain", "plain"},
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;", "a<b>&\"'", "a<b>&\\\"'"},
        {"x]]>y", "x]]&gt;y", "x]]]]><![CDATA[>y", "x]]>y"},
        {"C:\\p\n\t", "C:\\p\n\t", "C:\\p\n\t", "C:\\\\p\\n\\t"},
        {"\x01", "\x01", "\x01", "\\u0001"},
    };
    for (const Row &r : arow)
    {
        char sz[256];
        EXPECT_TRUE(OsMonitorEscapeXml(sz, sizeof(sz), r.szIn));
        EXPECT_STREQ(r.szXml, sz);
        EXPECT_TRUE(OsMonitorEscapeCdata(sz, sizeof(sz), r.szIn));
        EXPECT_STREQ(r.szCdata, sz);
        EXPECT_TRUE(OsMonitorEscapeJson(sz, sizeof(sz), r.szIn));
        EXPECT_STREQ(r.szJson, sz);
    }
    // "<<<" needs twelve characters and a terminator as "&lt;&lt;&lt;", and even one entity needs
    // five bytes. With four bytes the function answers false and leaves an empty string, not a
    // broken entity such as "&lt".
    char szSmall[4];
    EXPECT_FALSE(OsMonitorEscapeXml(szSmall, sizeof(szSmall), "<<<"));
    EXPECT_STREQ("", szSmall);
}

// The write bits decide: 0755 passes, 0775 fails on the group's write bit and 0646 on the one for
// others. All three files belong to the user who runs the test, so ownership alone is not put to
// the test here. A path with no file behind it is refused as well.
TEST(MonitorText, TrustedFilesBelongToUsAndNoOneElseWrites)
{
    TempDir tempdir;
    const std::string strOk = tempdir.File("ok"), strGroup = tempdir.File("group"), strOther = tempdir.File("other");
    WriteText(strOk, "x", 0755);
    WriteText(strGroup, "x", 0775);
    WriteText(strOther, "x", 0646);
    EXPECT_TRUE(OsMonitorTrustedFile(strOk.c_str()));
    EXPECT_FALSE(OsMonitorTrustedFile(strGroup.c_str()));
    EXPECT_FALSE(OsMonitorTrustedFile(strOther.c_str()));
    EXPECT_FALSE(OsMonitorTrustedFile(tempdir.File("missing").c_str()));
}

TEST_F(Monitor, DocumentsFrameOneDeviceAndRefuseAnOversizedOne)
{
    // The record carries a wire, ids and a serial number, which is enough for a complete device
    // element between the callback frame's two halves.
    OsUsbFind osusbfind = UsbRecord("SN1");
    char sz[OS_MONITOR_DOCUMENTSIZE];
    ASSERT_TRUE(COsMonitor::BuildDocument("connected", &osusbfind, sz, sizeof(sz)));
    const std::string str = sz;
    // Position 0 means that the document starts with this frame. The mix of "\n" in the frame and
    // "\r\n" after "<device>" is part of what is compared.
    EXPECT_EQ(0u, str.find("<callback>\n\t<event>connected</event>\n\t<device>\r\n"));
    EXPECT_NE(std::string::npos, str.find("\t</device>\r\n\n</callback>"));
    EXPECT_NE(std::string::npos, str.find("SN1"));

    // Every text field full: the device text cannot be framed in 4,095 characters.
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    // Eighty copies of "]]>" make 240 characters. In CDATA form each copy grows from 3 to 15
    // characters, so this content takes the most room an escape gives it while the raw field stays
    // within its bounds.
    std::string strLong;
    while (strLong.size() < 240)
    {
        strLong += "]]>";
    }
    // Fourteen fields of 240 characters are 3,360 characters before any escaping, and the wire was
    // changed to Ethernet just above. Together with the growth of each "]]>" that leaves no room
    // for a frame around them.
    for (char *psz : {osusbfind.szSerialNumber, osusbfind.szMfg, osusbfind.szMdl, osusbfind.szHostname, osusbfind.szMdnsName, osusbfind.szIpDns,
                      osusbfind.szNetSerialNumber, osusbfind.szService, osusbfind.szSuffix, osusbfind.szAddress, osusbfind.szUsbSerialNumber,
                      osusbfind.szMinimumSerialNumber, osusbfind.szMaximumSerialNumber, osusbfind.szDirectory})
    {
        // This copy has no bound of its own: a field in the list above must hold 241 bytes,
        // terminator included.
        strcpy(psz, strLong.c_str());
    }
    // The refusal has three visible parts: the result false, an emptied buffer and a log line. The
    // buffer still held the first document, so the empty string proves that a caller who ignores
    // the result does not send old text.
    LogCapture logcapture(1);
    EXPECT_FALSE(COsMonitor::BuildDocument("connected", &osusbfind, sz, sizeof(sz)));
    EXPECT_STREQ("", sz);
    EXPECT_TRUE(logcapture.Contains("device text too long for a callback document"));
}

// ---------------------------------------------------------------------------
// Construction: modes, filters and the wire mask.

TEST_F(Monitor, FilterLoadReportsUninstallNotConfiguredAndSuccess)
{
    // The constructor writes its verdict on the filter load into this buffer, so each block below
    // is one construction and its report. The blocks also end one monitor before the next is made,
    // and the files it left are the start of the next case.
    char szReport[256];
    {
        // No model at all uses the service.
        std::filesystem::remove_all(m_folders.System() + "/vsimusb");
        // The arguments as the tests use them: mode, filter document, client name, callback and
        // its argument, a flag that is 1 in two tests which expect a button's program to start,
        // report buffer and size, a flag that picks the per-model lists over pnp.list, and a flag
        // that skips the filter load. Null and 0 are accepted for the report when nobody reads it.
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 0);
        EXPECT_STREQ("\t<reportstatus>\n\t\t<status>uninstall</status>\n\t</reportstatus>\n", szReport);
        // This is the one report that comes with an unbuilt monitor. In the next block a model is
        // installed but has no filter, and the monitor is built all the same, with an empty list.
        EXPECT_FALSE(osmonitor.IsBuilt());
    }
    m_folders.Install("vsimusb");
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 0);
        EXPECT_NE(nullptr, strstr(szReport, "<status>notconfigured</status>"));
        EXPECT_TRUE(osmonitor.IsBuilt());
        EXPECT_TRUE(osmonitor.GetFilterList()->LinkIsEmpty());
    }
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    // A filter of a model that is not installed is stale: it goes with its companions.
    WriteText(Filters() + "/gone.filter", s_szUsbFilter);
    // The companion file gone.pi shares the stale filter's base name and must go with it, while
    // pcid.txt belongs to the computer and not to a model and must survive the same sweep.
    WriteText(Filters() + "/gone.pi", "x");
    WriteText(Filters() + "/pcid.txt", "PC1");
    // Names that would be patterns when their stale files are deleted.
    WriteText(Filters() + "/*.filter", s_szUsbFilter);
    // Taken as a pattern, "*" would match every filter in the folder and "?simusb" would match
    // vsimusb. If the removal of stale files expanded such names, the good vsimusb.filter would
    // vanish, which the last checks of this test would show.
    WriteText(Filters() + "/?simusb.x.filter", s_szUsbFilter);
    WriteText(Lists() + "/old.pnp.list", "x");
    {
        // The skip flag is set here. The report is "notconfigured" although a usable filter lies
        // in the folder, because the filters were not looked at.
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 1);
        EXPECT_NE(nullptr, strstr(szReport, "<status>notconfigured</status>"));
        EXPECT_TRUE(std::filesystem::exists(Filters() + "/gone.filter")) << "the skip flag loads nothing and removes nothing";
        EXPECT_FALSE(std::filesystem::exists(Lists() + "/old.pnp.list")) << "but the model lists go all the same";
    }
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 0);
        EXPECT_NE(nullptr, strstr(szReport, "<status>success</status>"));
        // Four .filter files lie in the folder, and one device entry comes out: gone.filter is
        // stale and the two pattern names are not loaded.
        EXPECT_EQ(1u, osmonitor.GetFilterList()->Count());
        EXPECT_STREQ("vsimusb", osmonitor.GetFamily(0));
        EXPECT_FALSE(std::filesystem::exists(Filters() + "/gone.filter"));
        EXPECT_FALSE(std::filesystem::exists(Filters() + "/gone.pi"));
        EXPECT_TRUE(std::filesystem::exists(Filters() + "/pcid.txt"));
        EXPECT_TRUE(std::filesystem::exists(Filters() + "/vsimusb.filter"));
        EXPECT_TRUE(std::filesystem::exists(Filters() + "/*.filter")) << "refused, neither loaded nor taken as a pattern";
        EXPECT_EQ(0u, std::filesystem::file_size(Lists() + "/vsimusb.pnp.list")) << "every loaded model starts with an empty list";
    }
    {
        ScopedEnv env("VPL_FORCEPROBE", "0");
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 0);
        EXPECT_TRUE(osmonitor.GetFilterList()->LinkIsEmpty()) << "ForceProbe=0 keeps the filter on disk but does not load it";
        EXPECT_TRUE(std::filesystem::exists(Filters() + "/vsimusb.filter"));
    }
}

// Loads two models in one service monitor and looks at both sides of it. The devices' libraries
// write the arguments they were started with to a file, and the service's own arguments, folders
// and environment variables are compared before and after.
TEST_F(Monitor, EachModelsLibraryLoadsWithItsArgumentsAndTheServiceKeepsItsOwn)
{
    m_folders.Install("vsimnet");
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    WriteText(Filters() + "/vsimnet.filter", NetFilter("ether", ""));
    // The libraries append to this file a line of the form "model library arguments", which the
    // test takes apart further down.
    const std::string strLoads = m_folders.Temp("loads");
    ScopedEnv envLoads("VELLUM_DEVICELIB_ARGUMENTS", strLoads.c_str());
    // The service's own arguments and model folder, as its start leaves them;
    // the test process gets its own back at the end.
    ScopedEnv envPlain("VPL_OSSERVICESARGUMENTS", nullptr);
    ScopedEnv envUnicode("VPL_OSSERVICESARGUMENTSUNICODE", nullptr);
    // Stands ahead of OsServicesBuildArguments, which replaces the arguments of this very process;
    // what is kept has to be kept before that.
    COsServicesArgumentsKeep osservicesargumentskeep;
    OsServicesBuildArguments(nullptr, "vtscannerservice", nullptr, nullptr, nullptr, false, false);
    // Both forms of the export are made, so that the plain and the Unicode variable hold the
    // service's values. The checks at the end would otherwise compare two empty strings and prove
    // nothing.
    OsServicesArgumentsExport(true);
    OsServicesArgumentsExport(false);
    // Copied into strings at once: the pointer getenv gives may become invalid when the
    // environment changes, and loading the models may change it.
    const std::string strPublished = getenv("VPL_OSSERVICESARGUMENTS") ? getenv("VPL_OSSERVICESARGUMENTS") : "";
    const std::string strPublishedUnicode = getenv("VPL_OSSERVICESARGUMENTSUNICODE") ? getenv("VPL_OSSERVICESARGUMENTSUNICODE") : "";
    const std::string strModel = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY);
    const std::string strLog = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
    const std::string strArguments = OsServicesGetArguments();
    // A guard on the setup: if the model directory were not the service's own at this point, the
    // comparison after the walk could succeed for the wrong reason.
    ASSERT_EQ("vtscannerservice", strModel);

    char szReport[256];
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, szReport, sizeof(szReport), 0, 0);
        EXPECT_NE(nullptr, strstr(szReport, "<status>success</status>"));
        EXPECT_EQ(2u, osmonitor.GetFilterList()->Count());
    }

    // One load of each model's device library, each with its own model in its arguments.
    std::ifstream in(strLoads);
    std::map<std::string, std::vector<std::string>> mapLoads;
    for (std::string strLine; std::getline(in, strLine);)
    {
        // The first space ends the model and the second one ends the library name; the rest,
        // spaces included, is the arguments. A line without a space gives npos for the model, and
        // npos + 1 wraps to 0, so the second search fails too and the ASSERT catches both kinds of
        // short line.
        const size_t sizetModel = strLine.find(' '), sizetLibrary = strLine.find(' ', sizetModel + 1);
        ASSERT_NE(std::string::npos, sizetLibrary) << strLine;
        mapLoads[strLine.substr(0, sizetLibrary)].push_back(strLine.substr(sizetLibrary + 1));
    }
    for (const char *szModel : {"vsimusb", "vsimnet"})
    {
        // Asking the map for a key it does not have creates an empty list, so a library that was
        // not loaded shows up as size 0 in the next line, not as a crash.
        const std::vector<std::string> &vec = mapLoads[std::string(szModel) + " device"];
        ASSERT_EQ(1u, vec.size()) << szModel;
        EXPECT_NE(std::string::npos, vec[0].find(std::string("<logmodel>") + szModel + "</logmodel>")) << vec[0];
        EXPECT_NE(std::string::npos, vec[0].find("<arguments>")) << vec[0];
    }

    // The walk over the models leaves the service's own in place.
    EXPECT_EQ(strModel, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY));
    EXPECT_EQ(strLog, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY));
    EXPECT_EQ(strArguments, OsServicesGetArguments());
    EXPECT_NE(std::string::npos, strArguments.find("<logmodel>vtscannerservice</logmodel>")) << strArguments;
    // A variable that is gone reads as "" here, the same way as when it was saved, so an unset and
    // an emptied variable count as equal.
    EXPECT_EQ(strPublished, getenv("VPL_OSSERVICESARGUMENTS") ? getenv("VPL_OSSERVICESARGUMENTS") : "");
    EXPECT_EQ(strPublishedUnicode, getenv("VPL_OSSERVICESARGUMENTSUNICODE") ? getenv("VPL_OSSERVICESARGUMENTSUNICODE") : "");
}

// Moves a legacy tree into the shared one in three rounds. The first round moves everything, the
// second finds the filters folder in use and leaves the legacy one alone, and the third starts
// from an emptied target again but with the avatars' place blocked.
TEST_F(Monitor, LegacyFiltersMoveOnceAndKeepThisComputersIdentifier)
{
    const std::string strLegacyRoot = m_folders.Temp("legacyroot"), strLegacy = strLegacyRoot + "/vtscannerservice";
    const std::string strAvatars = m_folders.Shared() + "/vtscannerservice/avatars";
    CfgValue cfgLegacy(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY, strLegacyRoot);
    WriteText(strLegacy + "/filters/vsimusb.filter", s_szUsbFilter);
    WriteText(strLegacy + "/filters/pcid.txt", "OLDPC");
    WriteText(strLegacy + "/avatars/ann.png", "ann");
    WriteText(strLegacy + "/lists/usb.list", "x");
    WriteText(strLegacy + "/ping/p", "x");
    // This identifier exists in both places. It is written before the first monitor so that the
    // move meets a file of the same name and has to prefer the one already there.
    WriteText(Filters() + "/pcid.txt", "THISPC");
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        EXPECT_EQ(1u, osmonitor.GetFilterList()->Count()) << "the moved filter is loaded";
    }
    EXPECT_EQ("THISPC", ReadWholeFile(Filters() + "/pcid.txt"));
    EXPECT_EQ(s_szUsbFilter, ReadWholeFile(Filters() + "/vsimusb.filter"));
    EXPECT_EQ("ann", ReadWholeFile(strAvatars + "/ann.png"));
    // The four legacy folders are gone as a whole, lists and ping included, although nothing is
    // expected of those two at the new place.
    for (const char *sz : {"filters", "avatars", "lists", "ping"})
    {
        EXPECT_FALSE(std::filesystem::exists(strLegacy + "/" + sz)) << sz;
    }

    // Once: a filters folder in use is never filled from the legacy folder again.
    WriteText(strLegacy + "/filters/vsimusb.buttons", "<ocpbuttons></ocpbuttons>");
    {
        // Constructed and destroyed in one block: the move is the constructor's work, and nothing
        // has to be started for it.
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.buttons"));
    EXPECT_TRUE(std::filesystem::exists(strLegacy + "/filters/vsimusb.buttons"));

    // Avatars that cannot be copied (a file holds their folder's name) stay where they are.
    std::filesystem::remove_all(Filters());
    // Both targets are removed so that the move applies again. The plain file written next under
    // the name "avatars" makes it impossible to create that folder, while the filters can still go
    // over.
    std::filesystem::remove_all(strAvatars);
    WriteText(strAvatars, "not a folder");
    WriteText(strLegacy + "/avatars/bob.png", "bob");
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    }
    EXPECT_TRUE(std::filesystem::exists(Filters() + "/vsimusb.buttons"));
    EXPECT_FALSE(std::filesystem::exists(strLegacy + "/filters"));
    // Partial success is kept apart by folder: the filters were moved and their legacy folder is
    // gone, but bob.png still has its content at the old place because it could not be copied.
    EXPECT_EQ("bob", ReadWholeFile(strLegacy + "/avatars/bob.png"));
}

// The variable is a decimal number whose bit 8 forces the mask, with the wires in the lower three
// bits: 9 is 8+1, 14 is 8+6 and 15 is 8+7. What the platform and the filters allow is then
// applied, so 15 gives 7 with an Ethernet filter but 5 when mDNS is not needed, and 14 falls back
// to 1 when no network model is installed.
TEST_F(Monitor, WireMaskFollowsTheVariableThePlatformAndTheFilters)
{
    struct Row
    {
        // A null mask stands for an unset variable. blNetModel installs vsimnet, strFilter is what
        // is written to the filters folder, and the last two are the resulting mask and whether
        // the poller object exists.
        const char *szMask;
        bool blNetModel;
        std::string strFilter;
        int32_t i32Mask;
        bool blPoller;
    } arow[] = {
        {nullptr, true, NetFilter("ether", ""), 1, false},                    // Linux: USB only unless forced
        {"9", true, NetFilter("ether", ""), 1, false},                        // forced 1
        {"14", false, "", 1, false},                                           // forced 6, no network model
        {"15", true, NetFilter("ether", ""), 7, false},                        // forced 7, mDNS needed (undefined)
        {"15", true, s_szUsbFilter, 5, false},                                 // USB filters only: no mDNS
        {"15", true, NetFilter("ether", "\t\t\t<mdnsneeded>false</mdnsneeded>\r\n"), 5, false},
        {"11", true, NetFilter("staticip", "") + NetFilter("ether", ""), 3, true}, // the poller object exists, bit 4 unset
    };
    for (const Row &r : arow)
    {
        SCOPED_TRACE(std::string(r.szMask ? r.szMask : "unset") + " " + r.strFilter);
        ScopedEnv env("VPL_MONITORMASK", r.szMask);
        // Rows must not see the filters and the network model of the row before, since both take
        // part in the mask. vsimusb stays installed for all of them.
        std::filesystem::remove_all(Filters());
        std::filesystem::remove_all(m_folders.System() + "/vsimnet");
        if (r.blNetModel)
        {
            m_folders.Install("vsimnet");
        }
        if (!r.strFilter.empty())
        {
            // Two documents in one file are two filter files here.
            const size_t sizet = r.strFilter.find("</devicelist>\r\n<devicelist>");
            if (sizet == std::string::npos)
            {
                // The file takes the name of the model the text mentions. A filter under the name
                // of a model that is not installed would be treated as stale and deleted before it
                // could influence the mask.
                WriteText(Filters() + (r.strFilter.find("vsimnet") != std::string::npos ? "/vsimnet.filter" : "/vsimusb.filter"), r.strFilter);
            }
            else
            {
                // The 15 characters are "</devicelist>" with its CR LF, so the first file keeps
                // its closing tag and the second starts at "<devicelist>". Both files belong to
                // vsimnet; the second has an extra part in its name.
                WriteText(Filters() + "/vsimnet.filter", r.strFilter.substr(0, sizet + 15));
                WriteText(Filters() + "/vsimnet.a.filter", r.strFilter.substr(sizet + 15));
            }
        }
        LogCapture logcapture(5);
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        EXPECT_EQ(r.i32Mask, osmonitor.GetMask()) << osmonitor.GetFilterList()->Count();
        EXPECT_EQ(r.blPoller, osmonitor.HasPollerThread());
        // The mask is also published in a word outside the object, and the two must agree after
        // the constructor.
        EXPECT_EQ(r.i32Mask, OsMonitorGetMaskWord());
        char sz[64];
        snprintf(sz, sizeof(sz), "usbpnp>>> monitoring for 0x%x...", (unsigned)r.i32Mask);
        EXPECT_TRUE(logcapture.Contains(sz));
    }
}

// With the variable set, the monitor reads its filters from the named folder and has an empty
// legacy folder, so there is nothing it could move filters from.
TEST_F(Monitor, MonitorFolderVariableNamesTheFiltersFolder)
{
    const std::string strFolder = m_folders.Temp("ownfilters");
    ScopedEnv env("VPL_MONITORFOLDER", strFolder.c_str());
    WriteText(strFolder + "/vsimusb.filter", s_szUsbFilter);
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(strFolder, osmonitor.GetFiltersFolder());
    EXPECT_STREQ("", osmonitor.GetLegacyFiltersFolder());
    EXPECT_EQ(1u, osmonitor.GetFilterList()->Count());
}

// Two structures are filled side by side: the filter list takes each added document, duplicates
// included, while the family table records a folder name once. Removing one filter takes one entry
// off the list and leaves the table alone.
TEST_F(Monitor, FilterAddRecordsFamiliesOnceAndRemoveEmptiesTheList)
{
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_TRUE(osmonitor.FilterAdd(s_szUsbFilter));
    EXPECT_TRUE(osmonitor.FilterAdd(s_szUsbFilter));
    EXPECT_EQ(2u, osmonitor.GetFilterList()->Count());
    EXPECT_STREQ("vsimusb", osmonitor.GetFamily(0));
    EXPECT_STREQ("", osmonitor.GetFamily(1));
    // The same document was added twice and is removed once, so one of the two equal entries must
    // remain.
    osmonitor.FilterRemove(s_szUsbFilter);
    EXPECT_EQ(1u, osmonitor.GetFilterList()->Count());
    {
        // A filter cut short does not parse: refused, the list as it was.
        LogCapture logcapture(1);
        // Twenty characters from the end are the closing tag with its CR LF, 15 characters, and 5
        // more out of the "</device>" line before it. The document thus stops inside a tag and
        // cannot be parsed.
        const std::string strCut = std::string(s_szUsbFilter).substr(0, strlen(s_szUsbFilter) - 20);
        EXPECT_FALSE(osmonitor.FilterAdd(strCut.c_str()));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> Load failed...<" + strCut + ">"));
        // Cleared so that the next check sees the message of FilterRemove and not the one
        // FilterAdd has just left.
        logcapture.Clear();
        osmonitor.FilterRemove(strCut.c_str());
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> Load failed..."));
        EXPECT_EQ(1u, osmonitor.GetFilterList()->Count());
    }
    for (int i = 0; i < 127; i++)
    {
        std::string str = s_szUsbFilter;
        // Fifteen characters are exactly "<folder>vsimusb", so the closing tag stays in place and
        // the result is a valid filter of another family. Names run from m0 to m126.
        str.replace(str.find("<folder>vsimusb"), 15, "<folder>m" + std::to_string(i));
        ASSERT_TRUE(osmonitor.FilterAdd(str.c_str()));
    }
    // vsimusb has slot 0 and m0 to m126 have the slots 1 to 127, so index 127 is the last of 128.
    // The next new name finds the table full.
    EXPECT_STREQ("m126", osmonitor.GetFamily(127));
    LogCapture logcapture(1);
    std::string str = s_szUsbFilter;
    str.replace(str.find("<folder>vsimusb"), 15, "<folder>overflow");
    // A full family table does not refuse the filter: the call still answers true and the device
    // entry is added, while the name is logged as an overflow.
    EXPECT_TRUE(osmonitor.FilterAdd(str.c_str()));
    EXPECT_TRUE(logcapture.Contains("family name overflow..."));
    // Null stands for the whole list. The list is then empty but the names of its families remain
    // readable.
    osmonitor.FilterRemove(nullptr);
    EXPECT_TRUE(osmonitor.GetFilterList()->LinkIsEmpty());
    EXPECT_STREQ("vsimusb", osmonitor.GetFamily(0)) << "the family table stays";
}

// A snapshot monitor needs a filter to be built. Given one, it answers from memory or from the
// service's files depending on the first argument of MonitorGetSnapshot; the file route needs a
// service that is on line, which this test does without.
TEST_F(Monitor, SnapshotModeWithoutFilterHasNoMarker)
{
    COsMonitor osmonitorNone(OS_MONITORMODE_SNAPSHOT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_FALSE(osmonitorNone.IsBuilt());
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szUsbFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_TRUE(osmonitor.IsBuilt());
    EXPECT_TRUE(osmonitor.MonitorStart(0));
    // From memory: wire 1 is the filter list, an unknown wire nothing.
    COsDeviceList *posdevicelist = osmonitor.MonitorGetSnapshot(false, false, OS_USBWIRE_USB);
    ASSERT_NE(nullptr, posdevicelist);
    EXPECT_EQ(1u, posdevicelist->Count());
    // A snapshot belongs to the caller and is freed with OsMemDelete, also when it was made from
    // the monitor's own filter list.
    OsMemDelete(posdevicelist);
    EXPECT_EQ(nullptr, osmonitor.MonitorGetSnapshot(false, false, 8));
    // From files while the service is off line: none, and net.list is not read.
    WriteText(Lists() + "/net.list", "<devicelist></devicelist>");
    LogCapture logcapture(5);
    // Null has two meanings in this test, an unknown wire above and a service that is off line
    // here. The log line tells them apart.
    EXPECT_EQ(nullptr, osmonitor.MonitorGetSnapshot(true, false, OS_USBWIRE_WIFI));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> vtscannerservice is offline..."));
    COsMonitor osmonitorUnknown(99, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_TRUE(osmonitorUnknown.IsBuilt());
    // An unknown mode gets as far as a built monitor but has nothing to start, so the refusal
    // comes from MonitorStart and not from the constructor.
    EXPECT_FALSE(osmonitorUnknown.MonitorStart(0));
}

namespace
{
// An mDNS monitor behind the monitor's interface that, like the real one,
// cannot run again once stopped.
struct FakeDns
{
    // The hooks are plain function pointers, so the counts are static. They are atomic because the
    // monitor is free to call the hooks from a thread of its own.
    static inline std::atomic<int> s_iCreated{0}, s_iStarted{0}, s_iRefused{0}, s_iDeleted{0};
    // Once set it is not cleared again. That is what makes an object unusable for a second run and
    // forces the monitor to create a new one.
    bool blStopped = false;
    // The monitor treats the result as an opaque pointer and hands it back to the other three
    // functions, which cast it to FakeDns again.
    static void *Create(COsDeviceList *, COsDeviceList *)
    {
        s_iCreated++;
        return new FakeDns;
    }
    // Answers 0 when it runs and 1 when it refuses. A start of a stopped object is counted apart,
    // so that the test can say that such a start was not even tried.
    static int32_t Start(void *a_pv, const char *, OsMonitorFindCallback, void *)
    {
        if (((FakeDns *)a_pv)->blStopped)
        {
            s_iRefused++;
            return 1;
        }
        s_iStarted++;
        return 0;
    }
    // Marks the object and leaves it allocated: the owner still has to call Delete, which is
    // counted to show that no object is leaked or freed twice.
    static void Stop(void *a_pv) { ((FakeDns *)a_pv)->blStopped = true; }
    static void Delete(void *a_pv)
    {
        s_iDeleted++;
        delete (FakeDns *)a_pv;
    }
};
} // namespace

// Runs one service monitor through start and stop twice. A stopped mDNS monitor cannot be started
// again, so the second start has to make a new object, and the counters of FakeDns show whether
// that happened. The same two rounds check that old list files do not survive a start and that the
// online marker comes and goes with the run.
TEST_F(Monitor, ServiceStartedAgainAfterAStopRunsItsWatchersAgain)
{
    ScopedEnv envMask("VPL_MONITORMASK", "15");
    m_folders.Install("vsimnet");
    WriteText(Filters() + "/vsimnet.filter", NetFilter("ether", ""));
    const OsMonitorNetworkHooks h = {FakeDns::Create, FakeDns::Start, FakeDns::Stop, FakeDns::Delete, nullptr, nullptr};
    // The hooks are set for the whole process and before the monitor exists. They are taken out
    // again after the block below, when the monitor and with it the last FakeDns is gone.
    OsMonitorSetNetwork(&h);
    for (std::atomic<int> *pi : {&FakeDns::s_iCreated, &FakeDns::s_iStarted, &FakeDns::s_iRefused, &FakeDns::s_iDeleted})
    {
        pi->store(0); // counted from this test's start, also when it runs again
    }
    {
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        // 15 forces wires 7, and the Ethernet filter keeps the mDNS bit. With a smaller mask the
        // monitor might not touch the hooks at all and the counts would be meaningless.
        ASSERT_EQ(7, osmonitor.GetMask());
        for (int iRound = 1; iRound <= 2; iRound++)
        {
            SCOPED_TRACE(iRound);
            for (const char *sz : {"usb.list", "net.list", "nic.list", "x.events"})
            {
                // The same four files are planted again in the second round, since a restart has
                // to clear away what lies in the folder just as a first start does.
                WriteText(Lists() + "/" + sz, "old");
            }
            ASSERT_TRUE(osmonitor.MonitorStart(0));
            // The lists of before the start are gone; the watcher the start
            // has just run may already have written its own usb.list.
            for (const char *sz : {"usb.list", "net.list", "nic.list", "x.events"})
            {
                // The content is compared and not the existence, because a file of the same name
                // may be there again, written by the run that has just begun.
                EXPECT_NE("old", ReadWholeFile(Lists() + "/" + sz)) << sz;
            }
            EXPECT_TRUE(std::filesystem::exists(m_folders.Shared() + "/pnp.list"));
            EXPECT_TRUE(WaitFor([&] { return osmonitor.GetUsbMonitor()->IsRunning(); }));
            // The round number is the expected count: one creation and one start for each round,
            // with no refused start in between.
            EXPECT_EQ(iRound, FakeDns::s_iCreated.load());
            EXPECT_EQ(iRound, FakeDns::s_iStarted.load());
            EXPECT_EQ(0, FakeDns::s_iRefused.load()) << "a stopped mDNS monitor is never asked to run again";
            EXPECT_TRUE(std::filesystem::exists(Lists() + "/online"));
            osmonitor.MonitorStop();
            EXPECT_FALSE(osmonitor.GetUsbMonitor()->IsRunning());
            EXPECT_FALSE(std::filesystem::exists(Lists() + "/online"));
        }
        // Two objects were created. After two rounds one of them has been deleted, and the other
        // goes with the monitor at the end of the block, which brings the count to 2.
        EXPECT_EQ(1, FakeDns::s_iDeleted.load());
    }
    EXPECT_EQ(2, FakeDns::s_iDeleted.load());
    OsMonitorSetNetwork(nullptr);

    // A watching client outside the service without the new lists starts nothing.
    std::filesystem::remove_all(Lists());
    // With the lists and pnp.list gone, the client below would have to create them itself if it
    // started watchers or writers. Its start succeeds, and the folder stays empty.
    std::filesystem::remove(m_folders.Shared() + "/pnp.list");
    COsMonitor osmonitorWatch(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_TRUE(osmonitorWatch.MonitorStart(0));
    EXPECT_FALSE(std::filesystem::exists(m_folders.Shared() + "/pnp.list"));
    EXPECT_TRUE(ListFolder(Lists()).empty());
    osmonitorWatch.MonitorStop();
}

// The reader has a buffer of OS_MONITOR_FILTERTEXTSIZE with room for the terminator. A file of one
// character less is returned whole, one of exactly that size comes back as an empty string, and an
// empty file looks the same as one that cannot be read.
TEST_F(Monitor, FilterReadGivesTheWholeFilterOrNothing)
{
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    struct Row
    {
        std::string strFile;
        std::string strRead;
    } arow[] = {
        {s_szUsbFilter, s_szUsbFilter},
        {std::string(OS_MONITOR_FILTERTEXTSIZE - 1, 'x'), std::string(OS_MONITOR_FILTERTEXTSIZE - 1, 'x')},
        {std::string(OS_MONITOR_FILTERTEXTSIZE, 'x'), ""}, // never a filter cut short
        {"", ""},
    };
    for (const Row &r : arow)
    {
        WriteText(Filters() + "/vsimusb.filter", r.strFile);
        EXPECT_EQ(r.strRead, osmonitor.FilterRead()) << r.strFile.size();
    }
    // Without a file the answer is again the empty string, so callers that care about the
    // difference have to look to the log line below.
    std::filesystem::remove(Filters() + "/vsimusb.filter");
    LogCapture logcapture(5);
    EXPECT_STREQ("", osmonitor.FilterRead());
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)..."));

    // A snapshot monitor drops the model's network marker of an earlier run.
    WriteText(Filters() + "/vsimusb.net", "x");
    COsMonitor osmonitorSnapshot(OS_MONITORMODE_SNAPSHOT, s_szUsbFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.net"));
    // An unknown mode says so, and still gets its marker.
    COsMonitor osmonitorUnknown(42, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_TRUE(osmonitorUnknown.IsBuilt());
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Unrecognized mode...42"));
}

// ---------------------------------------------------------------------------
// The cache list.

TEST_F(Monitor, CacheListKeepsWireOrderAndKnowsItsDevices)
{
    // No filter loaded (skip flag): every device is admitted.
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    // The skip flag leaves the filter list empty, and the test would be pointless if the monitor
    // had not been built despite that.
    ASSERT_TRUE(osmonitor.IsBuilt());
    // The wires come in a mixed order, with USB first and last. The serial numbers 100 to 104
    // record the order of arrival and the list is expected by ascending wire value, so the two
    // orders can be told apart in the result.
    const EOSUSBWIRE aeosusbwire[] = {OS_USBWIRE_USB, OS_USBPIPE_STATICIP, OS_USBWIRE_WIFI, OS_USBWIRE_ETHER, OS_USBWIRE_USB};
    int i = 0;
    for (EOSUSBWIRE eosusbwire : aeosusbwire)
    {
        OsUsbFind osusbfind = UsbRecord(("10" + std::to_string(i++)).c_str());
        osusbfind.eosusbwire = eosusbwire;
        // All five get the same product id. What distinguishes them for the list is then the wire
        // and the serial number.
        osusbfind.lPid = 0x0a02;
        OsUsbFind osusbfindCopy;
        // Starts with the opposite of the expected value, so the check shows that CacheAdd has
        // written the flag and not merely left it.
        bool blKnown = true;
        ASSERT_TRUE(osmonitor.CacheAdd(&osusbfind, &osusbfindCopy, &blKnown));
        EXPECT_FALSE(blKnown);
        EXPECT_STREQ(osusbfind.szSerialNumber, osusbfindCopy.szSerialNumber);
    }
    std::vector<std::pair<int, std::string>> vec;
    COsDeviceList *posdevicelist = osmonitor.GetCacheList();
    // The last argument asks for the list's lock, which is held for the whole walk and given back
    // by LinkUnlock below. Leaving the loop early without that call would block the next user of
    // the list.
    for (OsUsbFind *p = posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
    {
        vec.push_back({p->eosusbwire, p->szSerialNumber});
    }
    posdevicelist->LinkUnlock();
    // Wires ascend from 1 over 2 and 4 to 16. The two USB devices show the order within a wire:
    // 104 came last and stands before 100.
    const std::vector<std::pair<int, std::string>> vecExpected = {{1, "104"}, {1, "100"}, {2, "103"}, {4, "102"}, {16, "101"}};
    EXPECT_EQ(vecExpected, vec);

    // The same wire, ids and serial number as the first device. CacheAdd answers true for it as
    // well, and just the flag says that it was known; the count stays at 5. The removal then finds
    // it by the same fields.
    OsUsbFind osusbfind = UsbRecord("100", OS_USBPNP_ADDED, 0x0a02);
    OsUsbFind osusbfindCopy;
    bool blKnown = false;
    EXPECT_TRUE(osmonitor.CacheAdd(&osusbfind, &osusbfindCopy, &blKnown));
    EXPECT_TRUE(blKnown);
    EXPECT_EQ(5u, posdevicelist->Count());
    osmonitor.CacheRemove(&osusbfind);
    EXPECT_EQ(4u, posdevicelist->Count());
}

// The same serial number is offered twice, first with a product id the filter does not hold and
// then with the right one. That isolates the ids as the reason for the refusal. Both output
// arguments may be null.
TEST_F(Monitor, CacheAddAdmitsOnlyFilteredDevices)
{
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    // Needed for the second half: with the writing of list files armed, the admission also
    // rewrites vsimusb.pnp.list, which is then read and checked as XML.
    COsDeviceList::SetUpdateFileArmed(true);
    OsUsbFind osusbfind = UsbRecord("SN9", OS_USBPNP_ADDED, 0x0bad);
    LogCapture logcapture(5);
    EXPECT_FALSE(osmonitor.CacheAdd(&osusbfind, nullptr, nullptr));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> no match for: 1d6b/0bad/SN9"));
    osusbfind.lPid = 0x0a01;
    OsUsbFind osusbfindCopy;
    EXPECT_TRUE(osmonitor.CacheAdd(&osusbfind, &osusbfindCopy, nullptr));
    EXPECT_STREQ("vsimusb", osusbfindCopy.szFolder) << "the filter entry's fields come with the admission";
    // The model's list file now names the device.
    const std::string str = ReadWholeFile(Lists() + "/vsimusb.pnp.list");
    EXPECT_NE(std::string::npos, str.find("SN9"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + Lists() + "/vsimusb.pnp.list'"));
}

// A cache takes its wire, ids and serial number from its device document, and Match compares
// another document against them. Ids count as numbers, so 0x1D6B equals 0x1d6b, and serial numbers
// ignore case. A document without a serial number matches on wire and ids alone, while the same
// ids under another wire do not match.
TEST(MonitorCache, MatchComparesWireIdsAndSerialNumbers)
{
    const char szBase[] = "<device><folder>m</folder><usb><vid>0x1D6B</vid><pid>0x0a01</pid><serialnumber>AB1</serialnumber></usb></device>";
    // The three texts after the document are the logged-on flag, the session and the user name, in
    // the order MonitorUserChanged takes them.
    COsMonitorCache osmonitorcache(0, szBase, "true", "1", "u", nullptr, nullptr);
    EXPECT_EQ(OS_USBWIRE_USB, osmonitorcache.GetWire());
    EXPECT_EQ(0x1d6bu, osmonitorcache.GetVid());
    EXPECT_EQ(0x0a01u, osmonitorcache.GetPid());
    EXPECT_STREQ("AB1", osmonitorcache.GetSerialNumber());
    struct Row
    {
        const char *szDocument;
        bool blMatch;
    } arow[] = {
        {"<device><usb><vid>0x1d6b</vid><pid>0x0A01</pid><serialnumber>ab1</serialnumber></usb></device>", true},
        {"<device><usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device>", true},
        {"<device><usb><vid>0x1d6b</vid><pid>0x0a01</pid><serialnumber>AB2</serialnumber></usb></device>", false},
        {"<device><ether><vid>0x1d6b</vid><pid>0x0a01</pid><serialnumber>AB1</serialnumber></ether></device>", false},
        {"<device><usb><vid>0x1d6c</vid><pid>0x0a01</pid></usb></device>", false},
    };
    for (const Row &r : arow)
    {
        EXPECT_EQ(r.blMatch, osmonitorcache.Match(r.szDocument)) << r.szDocument;
    }
    COsMonitorCache osmonitorcacheNoWire(0, "<device><vid>1</vid></device>", "", "", "", nullptr, nullptr);
    // Ids that stand outside a wire element give no wire. A cache like that has wire 0 and does
    // not match a normal USB document.
    EXPECT_EQ(0, osmonitorcacheNoWire.GetWire());
    EXPECT_FALSE(osmonitorcacheNoWire.Match(arow[0].szDocument));
}

// ---------------------------------------------------------------------------
// Service mode in one process: events, caches, the driver session, buttons.

namespace
{
std::string Trace(const std::string &a_strPath)
{
    return ReadWholeFile(a_strPath);
}

// Counts line ends, so a last line that is still being written is not counted yet. The tests use
// it to count how often a button's program ran, since a run of their script appends one line.
size_t Lines(const std::string &a_strPath)
{
    const std::string str = ReadWholeFile(a_strPath);
    return (size_t)std::count(str.begin(), str.end(), '\n');
}
} // namespace

namespace
{
// A devicelist document of (model folder, wire, product id, serial, extra elements) entries.
struct ListEntry
{
    // The wire is used as an element name as well as a value, and szExtra is put into that element
    // as it stands, so it has to bring its own indentation and CR LF.
    const char *szFolder;
    const char *szWire;
    const char *szPid;
    const char *szSerial;
    const char *szExtra;
};

// Builds the form the service writes: the wire is named in <wire> and again by the element that
// holds the ids. Nothing is escaped, so the entries must be plain text.
std::string ListDocument(const std::vector<ListEntry> &a_vec)
{
    std::string str = "<devicelist>\r\n";
    for (const ListEntry &e : a_vec)
    {
        str += std::string("\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>") + e.szFolder + "</folder>\r\n\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<wire>" +
               e.szWire + "</wire>\r\n\t\t<" + e.szWire + ">\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>" + e.szPid + "</pid>\r\n\t\t\t<serialnumber>" + e.szSerial + "</serialnumber>\r\n" + e.szExtra +
               "\t\t</" + e.szWire + ">\r\n\t</device>\r\n";
    }
    return str + "</devicelist>\r\n";
}

// Serial numbers ("-" for none) and addresses of a snapshot, which it deletes;
// "none" for no list.
std::string SnapshotText(COsDeviceList *a_posdevicelist)
{
    // "none" keeps a null answer apart from an empty list, which gives "".
    if (!a_posdevicelist)
    {
        return "none";
    }
    std::string str;
    for (OsUsbFind *p = a_posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true); p; p = a_posdevicelist->LinkGetNext(p))
    {
        str += std::string(str.empty() ? "" : " ") + (p->szSerialNumber[0] ? p->szSerialNumber : "-") + (p->szIpDns[0] ? std::string("@") + p->szIpDns + "=" + p->szIpv4 : "");
    }
    a_posdevicelist->LinkUnlock();
    // Frees the list the caller passed, after its lock has been given back. That allows the call
    // SnapshotText(MonitorGetSnapshot(...)) in one expression, but a pointer kept from before must
    // not be used again.
    OsMemDelete(a_posdevicelist);
    return str;
}
} // namespace

// Takes one scanner through its whole life inside a service monitor: arrival, cache, driver
// session, two presses, a press of an unlisted button, unplugging and a restart. The test calls
// CallbackUsb itself, in the watcher's place, while the driver side is the simulated library that
// traces its tasks to a file and takes presses from a control folder.
TEST_F(Monitor, ServiceAdmitsAUsbScannerOpensItsSessionAndRecordsPresses)
{
    ScopedEnv envService("VPL_QUILLTSTASVTSCANNERSERVICE", "1", [] { OsUsbScannerServiceReset(); });
    ScopedEnv envMask("VPL_MONITORMASK", "9");
    const std::string strTrace = m_folders.Temp("trace"), strControl = m_folders.Temp("control"), strMarker = m_folders.Temp("marker");
    std::filesystem::create_directories(strControl);
    ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
    ScopedEnv envControl("VELLUM_DEVICELIB_CONTROL", strControl.c_str());
    const std::string strProgram = m_folders.Temp("button1.sh");
    // Appending to the marker turns the number of starts into a number of lines. Mode 0700 makes
    // the script runnable and keeps write access to its owner, which the check before a start
    // looks at.
    WriteText(strProgram, "#!/bin/sh\necho pressed >> '" + strMarker + "'\n", 0700);
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    // Button 1 is usable, button 2 names a program that is gone: it is replaced.
    WriteText(Filters() + "/vsimusb.buttons",
              "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<text>Scan</text>\n\t\t\t<program>" + strProgram +
                  "</program>\n\t\t\t<owner>ANY</owner>\n\t\t\t<papersource>adf</papersource>\n\t\t</button>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n"
                  "\t\t\t<text>Old</text>\n\t\t\t<program>/nonexistent/old</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
    WriteText(Lists() + "/old.events", "{}");
    // Both files are leftovers of an earlier run. The start has to remove the .events file, or its
    // content could be taken for a press.
    WriteText(Lists() + "/usb.list", "stale");

    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 1, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.IsBuilt());
    ASSERT_EQ(1, osmonitor.GetMask());
    // Set before the start, so that the user is already known when the session writes its first
    // event. The name comes back in the jq output below.
    osmonitor.MonitorUserChanged("true", "7", "operator");
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/old.events"));
    EXPECT_TRUE(std::filesystem::exists(m_folders.Shared() + "/pnp.list") || std::filesystem::exists(Lists() + "/../pnp.list") ||
                !ListFolder(m_folders.Shared()).empty());
    ASSERT_NE(nullptr, osmonitor.GetUsbMonitor());
    EXPECT_TRUE(WaitFor([&] { return osmonitor.GetUsbMonitor()->IsRunning(); }));
    {
        // A second object in client mode asks for the marker the way a client would. The block
        // ends it before the test goes on.
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
        EXPECT_TRUE(osmonitoronline.IsOnline());
    }

    // The watcher reports an arrival: admitted, announced to the service's own reader, a cache made.
    OsUsbFind osusbfind = UsbRecord("SIM1");
    // The callback does its work before it returns: the device list, the cache and the model's
    // list file are checked without a wait. The driver session is different, it is opened by a
    // thread and has to be waited for.
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    EXPECT_EQ(1u, osmonitor.GetCacheList()->Count());
    EXPECT_EQ(1u, osmonitor.GetCacheMgr()->Count());
    EXPECT_NE(std::string::npos, ReadWholeFile(Lists() + "/vsimusb.pnp.list").find("SIM1"));
    // A second arrival of the same device changes nothing.
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    // The known device is recognised by CacheAdd, and no second connected document is announced,
    // so the count of caches stays at 1.
    EXPECT_EQ(1u, osmonitor.GetCacheMgr()->Count());
    // The service's snapshots while it is on line: the admitted devices, the filter list.
    EXPECT_EQ("SIM1", SnapshotText(osmonitor.MonitorGetSnapshot(false, true, OS_USBWIRE_USB)));
    // The filter entry has no serial number, hence "-". The second argument is what chooses
    // between the admitted devices and the filter list.
    EXPECT_EQ("-", SnapshotText(osmonitor.MonitorGetSnapshot(false, false, OS_USBWIRE_USB)));
    EXPECT_EQ("none", SnapshotText(osmonitor.MonitorGetSnapshot(false, false, OS_USBWIRE_WIFI))) << "no mDNS monitor on this mask";

    // The reconnection thread opens the session: the whole sequence, the panel with the stale button replaced.
    const std::string strSequence = "interfaceopen\nresourcelock\nsessionbegin\nsetocpbuttons\nregistercallback\nregistercallback\nresourceunlock\nresourceunlock\n";
    // The trace is compared as a whole, so an additional task or another order fails as well as an
    // absent one. It also tells the test that the session is open before it goes on to the panel
    // file.
    ASSERT_TRUE(WaitFor([&] { return Trace(strTrace) == strSequence; })) << Trace(strTrace);
    const std::string strPanel = ReadWholeFile(Filters() + "/vsimusb.buttons");
    EXPECT_NE(std::string::npos, strPanel.find("\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>"));
    // The stale button keeps its number and loses its text and program, so the panel still has two
    // buttons and the numbers of the others do not move.
    EXPECT_EQ(std::string::npos, strPanel.find("/nonexistent/old"));
    EXPECT_NE(std::string::npos, strPanel.find(strProgram));
    const std::string strEvents = Lists() + "/vsimusb.events";
    // The "monitoring" line ends the opening of the session. A press sent before it could still
    // meet a session that is being set up, and the sequence numbers expected below would no longer
    // hold.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strEvents).find("\"Event\":\"monitoring\"") != std::string::npos; }));

    // A press on the simulated scanner: one line that jq reads, sequence 1, the program started once.
    WriteText(strControl + "/press", "1\n");
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strEvents).find("\"EventSeqNum\":\"1\"") != std::string::npos; }));
    ASSERT_TRUE(NeedTool("jq", "jq"));
    std::string strOut;
    EXPECT_EQ(0, RunTool("jq -r '.Event + \" \" + .EventSeqNum + \" \" + .username + \" \" + .Source' '" + strEvents + "'", &strOut));
    EXPECT_EQ("1 1 operator ADF\n", strOut);
    // The first program's line is awaited before the next press, because a program that is still
    // running is not started a second time.
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 1; }));
    WriteText(strControl + "/press", "1\n");
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strEvents).find("\"EventSeqNum\":\"2\"") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 2; }));
    // A press of a button the panel does not list writes nothing.
    WriteText(strControl + "/press", "9\n");
    // An unlisted button leaves no trace to wait for, so the test waits until the library has
    // taken the press. The count of two lines is then confirmed after the removal.
    ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(strControl + "/press"); }));

    // The unplug: the session ends, the cache and the listed device go.
    osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
    // The removal is complete when the call returns: the session has been ended and the interface
    // closed, which the trace below shows without a wait.
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    EXPECT_EQ(0u, osmonitor.GetCacheList()->Count());
    EXPECT_EQ(0u, osmonitor.GetCacheMgr()->Count());
    EXPECT_EQ(strSequence + "sessionend\ninterfaceclose\n", Trace(strTrace));
    EXPECT_EQ(std::string::npos, ReadWholeFile(Lists() + "/vsimusb.pnp.list").find("SIM1"));
    EXPECT_EQ(2u, Lines(strMarker));
    EXPECT_EQ("none", SnapshotText(osmonitor.MonitorGetSnapshot(false, true, OS_USBWIRE_USB)));

    osmonitor.MonitorStop();
    // A stop takes the per-model list and events files with it, so a client that looks later does
    // not find devices of a service that no longer runs.
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/vsimusb.pnp.list"));
    EXPECT_FALSE(std::filesystem::exists(strEvents));
    EXPECT_FALSE(osmonitor.GetUsbMonitor()->IsRunning());
    // Started again, the watcher runs again.
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    EXPECT_TRUE(WaitFor([&] { return osmonitor.GetUsbMonitor()->IsRunning(); }));
    osmonitor.MonitorStop();
}

TEST_F(Monitor, ButtonOnlyDeviceOfAnInstalledModelGetsACacheButNoDocument)
{
    // The loaded filter holds product 0a01 of vsimusb, while the device below is 0a02 of vsimnet.
    // It fails the filter but belongs to an installed model, and that combination is what gives it
    // a cache for its buttons and no place in the device list.
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    m_folders.Install("vsimnet");
    Documents documents;
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.IsBuilt());
    OsUsbFind osusbfind = UsbRecord("N1", OS_USBPNP_ADDED, 0x0a02, "vsimnet");
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    // The callback marks the caller's record. The same record, mark included, is passed in again
    // for the removal, which then finds the cache although the device was not listed.
    EXPECT_EQ(1, osusbfind.bReserved);
    EXPECT_EQ(0u, osmonitor.GetCacheList()->Count());
    EXPECT_EQ(1u, osmonitor.GetCacheMgr()->Count());
    osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    EXPECT_EQ(0u, osmonitor.GetCacheMgr()->Count());
    // An unknown event code goes to standard output only.
    osusbfind.eosusbpnp = (EOSUSBPNP)3;
    // The event code 3 is neither an arrival nor a removal. Its only effect is the line caught
    // here, with CR LF on both sides.
    testing::internal::CaptureStdout();
    COsMonitor::CallbackUsb(&osmonitor, &osusbfind);
    EXPECT_EQ("\r\n*** USB Event: 3\r\n", testing::internal::GetCapturedStdout());
    // ForceProbe=0: nothing happens on an arrival.
    ScopedEnv env("VPL_FORCEPROBE", "0");
    OsUsbFind osusbfindUsb = UsbRecord("U1");
    COsMonitor::CallbackUsb(&osmonitor, &osusbfindUsb);
    EXPECT_EQ(0u, osmonitor.GetCacheMgr()->Count());
    EXPECT_EQ(0u, osmonitor.GetCacheList()->Count());
    // The monitoring document reaches the service's reader as an unknown event.
    LogCapture logcapture(1);
    // OnEvent acts on "connected" and "disconnected" documents. A "monitoring" document is meant
    // for clients, so the service's own reader logs it as unknown and changes nothing.
    COsMonitor::OnEvent(&osmonitor, "<callback><event>monitoring</event></callback>");
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Urecognized event: <"));
}

TEST_F(Monitor, NetworkReportsAdmitOnceAndARemovalOfAnUnknownDeviceDoesNothing)
{
    // The network callback is stricter than the USB one. A network removal is checked against the
    // device list first and ends there when the device is unknown; a USB removal goes on into the
    // removal code and stops later, still without a document. Once the device has been added, the
    // two agree.
    m_folders.Install("vsimnet");
    WriteText(Filters() + "/vsimnet.filter", NetFilter("ether", ""));
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.IsBuilt());
    COsDeviceList::SetUpdateFileArmed(true);
    // The record begins as a removal, before the device was ever reported, and is later turned
    // into an arrival and into a removal again.
    OsUsbFind osusbfind = UsbRecord("E1", OS_USBPNP_REMOVED, 0x0a02, "vsimnet");
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    LogCapture logcapture(5);
    // A network removal of a device that is not listed: no document, no list work.
    COsMonitor::CallbackDns(&osmonitor, &osusbfind);
    EXPECT_FALSE(logcapture.Contains("usbpnp>>> mdns remove"));
    EXPECT_FALSE(logcapture.Contains("event>>> "));
    // A USB removal of a device that is not listed still goes through the removal.
    OsUsbFind osusbfindUsb = UsbRecord("U7", OS_USBPNP_REMOVED);
    COsMonitor::CallbackUsb(&osmonitor, &osusbfindUsb);
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> mdns remove usb"));
    EXPECT_FALSE(logcapture.Contains("event>>> "));

    // Added twice: one connected document, one cache.
    osusbfind.eosusbpnp = OS_USBPNP_ADDED;
    COsMonitor::CallbackDns(&osmonitor, &osusbfind);
    COsMonitor::CallbackDns(&osmonitor, &osusbfind);
    // Counting the start of the document in the log shows that the second report was recognised as
    // known and announced nothing.
    EXPECT_EQ(1u, logcapture.Count("event>>> <callback>\n\t<event>connected</event>"));
    EXPECT_EQ(1u, osmonitor.GetCacheList()->Count());
    EXPECT_EQ(1u, osmonitor.GetCacheMgr()->Count());

    // The model's list file is rewritten for its own family only, named in any case.
    std::filesystem::remove(Lists() + "/vsimnet.pnp.list");
    // The file was just removed, so whether it exists tells whether it was rewritten. A record of
    // another family leaves it away and gets no file of its own, and the call still answers true.
    OsUsbFind osusbfindOther = UsbRecord("X", OS_USBPNP_ADDED, 0x0a02, "othermodel");
    EXPECT_TRUE(osmonitor.UpdatePnpListFiles(&osusbfindOther));
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/vsimnet.pnp.list"));
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/othermodel.pnp.list"));
    // The same record now names the loaded family in capitals. The family is matched without
    // regard to case, and the file is written under the loaded name, in lower case.
    SStrCpy(osusbfindOther.szFolder, sizeof(osusbfindOther.szFolder), "VSIMNET");
    EXPECT_TRUE(osmonitor.UpdatePnpListFiles(&osusbfindOther));
    EXPECT_NE(std::string::npos, ReadWholeFile(Lists() + "/vsimnet.pnp.list").find("E1"));

    // An unknown code goes to standard output only.
    osusbfind.eosusbpnp = (EOSUSBPNP)3;
    testing::internal::CaptureStdout();
    COsMonitor::CallbackDns(&osmonitor, &osusbfind);
    EXPECT_EQ("\r\n*** NET Event: 3\r\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1u, osmonitor.GetCacheList()->Count());

    // The removal of the listed device: one disconnected document, the cache gone.
    osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
    COsMonitor::CallbackDns(&osmonitor, &osusbfind);
    EXPECT_EQ(1u, logcapture.Count("event>>> <callback>\n\t<event>disconnected</event>"));
    EXPECT_EQ(0u, osmonitor.GetCacheList()->Count());
    EXPECT_EQ(0u, osmonitor.GetCacheMgr()->Count());
    EXPECT_EQ(std::string::npos, ReadWholeFile(Lists() + "/vsimnet.pnp.list").find("E1"));
}

TEST_F(Monitor, UserChangeReducesTheLoggedOnText)
{
    // The capture outlives the monitor, whose threads log to it.
    LogCapture logcapture(1);
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    // The device has no serial number, so the disconnected document at the end is matched by wire
    // and ids alone. Its layout differs from this one, which shows that the comparison is made on
    // values and not on text.
    const char szDocument[] = "<callback>\n\t<event>connected</event>\n\t<device>\r\n\t\t<folder>vsimnet</folder>\r\n\t\t<ether>\r\n\t\t\t<vid>0x1d6b</vid>\r\n"
                              "\t\t\t<pid>0x0a02</pid>\r\n\t\t</ether>\r\n\t</device>\r\n\n</callback>";
    COsMonitor::OnEvent(&osmonitor, szDocument);
    ASSERT_EQ(1u, osmonitor.GetCacheMgr()->Count());
    // Just the exact text "true" counts as logged on. Capitals and a trailing blank give "false",
    // the same as the word itself, and the session and user are written either way.
    for (const char *sz : {"TRUE", "true ", "false"})
    {
        osmonitor.MonitorUserChanged(sz, "3", "ann");
        EXPECT_EQ("false\n3\nann", ReadWholeFile(Lists() + "/user.list")) << sz;
    }
    osmonitor.MonitorUserChanged("true", "4", "bob");
    EXPECT_EQ("true\n4\nbob", ReadWholeFile(Lists() + "/user.list"));
    struct stat st;
    ASSERT_EQ(0, stat((Lists() + "/user.list").c_str(), &st));
    // The file carries a user name, and the mask 007 covers read, write and execute for others.
    // Owner and group bits are left open.
    EXPECT_EQ(0u, st.st_mode & 007) << "user.list is not for others";
    // A link in its place is not written through.
    const std::string strTarget = m_folders.Temp("elsewhere");
    WriteText(strTarget, "kept", 0644);
    std::filesystem::remove(Lists() + "/user.list");
    std::filesystem::create_symlink(strTarget, Lists() + "/user.list");
    // The path now is a symbolic link to a file with known content. Writing through it would
    // change that file, so the monitor refuses, logs it and leaves the target as it was.
    osmonitor.MonitorUserChanged("true", "5", "eve");
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> refusing a shared file that is no plain file...<" + Lists() + "/user.list>"));
    EXPECT_EQ("kept", ReadWholeFile(strTarget));
    std::filesystem::remove(Lists() + "/user.list");
    COsMonitor::OnEvent(&osmonitor, "<callback>\n\t<event>disconnected</event>\n\t<device><ether><vid>0x1d6b</vid><pid>0x0a02</pid></ether></device></callback>");
    EXPECT_EQ(0u, osmonitor.GetCacheMgr()->Count());
}

// ---------------------------------------------------------------------------
// Clients.

TEST_F(Monitor, NewPnpClientSendsConnectedButtonsAndDisconnected)
{
    // The service must be on line before the client starts, since the client takes its devices
    // from files that count only while the marker is held. The pointer keeps the child alive to
    // the end of the test.
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    Documents documents;
    // The ninth argument, 1, makes this client follow the vsimusb.pnp.list and vsimusb.events
    // files of its model. With 0 it would follow the shared pnp.list, as the legacy tests do.
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    const std::string strList = Lists() + "/vsimusb.pnp.list";
    const std::string strDevice = PnpListOf("C1");
    WriteText(strList, strDevice);
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    const std::vector<std::string> vec = documents.Copy();
    // No .inquiry file exists here, and the document carries png at 64 by 64. The test for the
    // panel graphic shows the same elements filled from such a file.
    EXPECT_NE(std::string::npos, vec.back().find("<ocpgraphicformat><![CDATA[png]]></ocpgraphicformat><ocpgraphicwidth>64</ocpgraphicwidth><ocpgraphicheight>64</ocpgraphicheight>"));
    EXPECT_NE(std::string::npos, vec.back().find("C1"));
    // A button event: one monitoring document first, then the button.
    WriteText(Lists() + "/vsimusb.events",
              "{\"timestamp\":\"" + std::to_string(OsTimeGetTime()) + "\",\"username\":\"u<1>\",\"owner\":\"any\",\"Source\":\"ADF\",\"Event\":\"3\"}");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>button</event>") == 1; }));
    // The monitoring document is sent ahead of the first button and not again, which the same
    // count at the end of the test confirms after further events.
    EXPECT_EQ(1u, documents.Count("<event>monitoring</event>"));
    // Values are carried over with care for the target: the user name goes into CDATA, so "u<1>"
    // needs no change, and the source "ADF" is turned into lower case.
    EXPECT_EQ(1u, documents.Count("<username><![CDATA[u<1>]]></username><owner><![CDATA[any]]></owner><source>adf</source><button>3</button>"));
    // Another event name.
    WriteText(Lists() + "/vsimusb.events", "{\"timestamp\":\"" + std::to_string(OsTimeGetTime()) + "\",\"username\":\"u\",\"Event\":\"userchanged\"}");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<callback><event>userchanged</event><username><![CDATA[u]]></username></callback>") == 1; }));
    // An old event is skipped.
    WriteText(Lists() + "/vsimusb.events", "{\"timestamp\":\"100\",\"username\":\"u\",\"Event\":\"4\"}");
    // The event with time 100 lies far before this process started. Emptying the list gives the
    // test something to wait for, so the absence of button 4 is checked after the client has gone
    // on and not right after the write.
    WriteText(strList, "");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>disconnected</event>") == 1; }));
    EXPECT_EQ(0u, documents.Count("<button>4</button>"));
    EXPECT_EQ(1u, documents.Count("<event>monitoring</event>"));
    osmonitor.MonitorStop();
}

// A single-user network scanner (a loopback peer here) that answers 403 to
// this computer's PCID: its connected document and every later event are
// suppressed, until another device is added.
TEST_F(Monitor, NewPnpClientStaysQuietForANetworkScannerItDoesNotOwn)
{
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    // The peer plays a single-user scanner: a GET reports the user mode SINGLE, a DELETE prints
    // its path and is answered with 403. It listens on port 0, so the kernel picks a free port,
    // which it prints as its first line. Reading standard input to the end keeps it alive until
    // this process closes the pipe.
    const std::string strPeer = m_folders.Temp("owner_peer.py");
    WriteText(strPeer, "import http.server, sys, threading\n"
                       "class H(http.server.BaseHTTPRequestHandler):\n"
                       "    protocol_version = 'HTTP/1.1'\n"
                       "    def answer(self, status, body):\n"
                       "        self.send_response(status)\n"
                       "        self.send_header('Content-Length', str(len(body)))\n"
                       "        self.send_header('Connection', 'close')\n"
                       "        self.end_headers()\n"
                       "        self.wfile.write(body)\n"
                       "    def do_GET(self):\n"
                       "        self.answer(200, b'{\"SystemStatus\":{\"UserMode\":\"SINGLE\"}}')\n"
                       "    def do_DELETE(self):\n"
                       "        print(self.path, flush=True)\n"
                       "        self.answer(403, b'{}')\n"
                       "    def log_message(self, *args):\n"
                       "        pass\n"
                       "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
                       "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
                       "print(server.server_address[1], flush=True)\n"
                       "sys.stdin.read()\n");
    Child peer("/usr/bin/python3", {strPeer});
    // The port has to be known before the device entry is composed, because the entry's address
    // carries it.
    const std::string strPort = peer.Line();
    ASSERT_FALSE(strPort.empty());
    char szPcid[OS_PATH_SIZE];
    // The identifier is written to the place the library itself names, so that the client sends
    // the PC1 that the peer's request line is checked for.
    ASSERT_TRUE(OsUsbGetPcidPath(szPcid, sizeof(szPcid)));
    WriteText(szPcid, "PC1");
    Documents documents;
    LogCapture logcapture(5);
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    const std::string strList = Lists() + "/vsimusb.pnp.list", strEvents = Lists() + "/vsimusb.events";
    const std::string strNet = "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimusb</folder>\r\n"
                               "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<ether>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n"
                               "\t\t\t<serialnumber>N1</serialnumber>\r\n\t\t\t<ipv4>127.0.0.1:" +
                               strPort + "</ipv4>\r\n\t\t</ether>\r\n\t</device>\r\n";
    // Builds an event with the current time, taken at the call and not at the start of the test,
    // so that it is not skipped for its age.
    auto Event = [](const char *a_szButton) {
        return "{\"timestamp\":\"" + std::to_string(OsTimeGetTime()) + "\",\"username\":\"u\",\"Event\":\"" + a_szButton + "\"}";
    };
    WriteText(strList, "<devicelist>\r\n" + strNet + "</devicelist>\r\n");
    // Waits for the peer's next line. It proves that the client asked the scanner with its own
    // identifier, and that the 403 was the reason for the silence that follows.
    EXPECT_EQ("/api/scanner/event?PCID=PC1", peer.Line());
    ASSERT_TRUE(WaitFor([&] { return logcapture.Count("event>>> disabled (not owner)") == 1; }));
    WriteText(strEvents, Event("3"));
    // The connected document was the first one suppressed and button 3 is the second. Waiting for
    // the count of 2 makes sure that the button was looked at and dropped before the list changes.
    ASSERT_TRUE(WaitFor([&] { return logcapture.Count("event>>> disabled (not owner)") == 2; }));
    // Another device added (the watcher follows the model's first device):
    // the client speaks again.
    const std::string strUsb = PnpListOf("U1");
    // The USB scanner is cut in before the network one, because the model's first device is the
    // one that counts. The network device stays in the list, so it is the addition that ends the
    // silence and not a removal.
    WriteText(strList, strUsb.substr(0, strUsb.find("</devicelist>")) + strNet + "</devicelist>\r\n");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    WriteText(strEvents, Event("4"));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<button>4</button>") == 1; }));
    osmonitor.MonitorStop();
    // After the stop no more documents can arrive, so the three counts are final: the USB scanner
    // once, the network scanner and the suppressed button not at all.
    EXPECT_EQ(1u, documents.Count("U1"));
    EXPECT_EQ(0u, documents.Count("N1"));
    EXPECT_EQ(0u, documents.Count("<button>3</button>"));
}

// The connected document takes the panel graphic from the model's .inquiry;
// the connection callback gets the device object's record: 1 then 2.
TEST_F(Monitor, NewPnpClientTellsThePanelGraphicAndTheConnectionCallback)
{
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    // Written before the client starts. The width and height are quoted numbers in JSON and appear
    // as bare numbers in the document.
    WriteText(Filters() + "/vsimusb.inquiry", "{\"SystemStatus\":{\"OCPGraphicFormat\":\"bmp\",\"OCPGraphicWidth\":\"128\",\"OCPGraphicHeight\":\"32\"}}");
    struct Connections
    {
        // The callback runs on the monitor's side while the test goes on, so the collected lines
        // have their own lock.
        std::mutex mutex;
        std::vector<std::string> vec;
    } connections;
    // Without captures the lambda converts to a plain function pointer, and its state has to come
    // through a_pv. A line holds size, kind, connection and two flags for whether the context and
    // the device object are the ones that were registered.
    auto Record = [](OsUsbCallbackData *a_p, void *a_pv) -> int32_t {
        Connections *pconnections = (Connections *)a_pv;
        std::lock_guard<std::mutex> lock(pconnections->mutex);
        pconnections->vec.push_back(std::to_string(a_p->u32Size) + " " + std::to_string(a_p->lKind) + " " + std::to_string(a_p->lConnection) + " " +
                                    std::to_string(a_p->pvContext == a_pv) + " " + std::to_string((void *)a_p->posusb == (void *)0x1234));
        return 0;
    };
    Documents documents;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    // The device object is a made-up address that is compared and not followed. The registration
    // comes before the start, so that the first device already finds it.
    osmonitor.SetConnectionCallback(Record, &connections, (void *)0x1234);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    WriteText(Lists() + "/vsimusb.pnp.list", PnpListOf("C2"));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    EXPECT_EQ(1u, documents.Count("<ocpgraphicformat><![CDATA[bmp]]></ocpgraphicformat><ocpgraphicwidth>128</ocpgraphicwidth><ocpgraphicheight>32</ocpgraphicheight>"));
    WriteText(Lists() + "/vsimusb.pnp.list", "");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>disconnected</event>") == 1; }));
    osmonitor.MonitorStop();
    std::lock_guard<std::mutex> lock(connections.mutex);
    // Both records have kind 2. The third number changes from 1 when the device comes to 2 when it
    // goes, and the two flags at the end stay 1.
    EXPECT_EQ((std::vector<std::string>{"400 2 1 1 1", "400 2 2 1 1"}), connections.vec);
}

// A device object whose client monitor follows the new pnp list hears, through
// its own connection callback (kind 2), the devices the monitor follows come
// and go: the device object's record with its context and the object.
TEST_F(Monitor, ADeviceObjectsConnectionCallbackHearsTheNewPnpListsDevices)
{
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    struct Connections
    {
        std::mutex mutex;
        std::vector<std::string> vec;
        // Holds the address of the real device object, so the callback can compare it with the one
        // in the record. It is filled in before the callback is registered and before the monitor
        // starts.
        COsUsb *posusb = nullptr;
    } connections;
    // This callback gets one argument. Its context travels inside the record, unlike the monitor's
    // own connection callback in the test above.
    auto Record = [](OsUsbCallbackData *a_p) -> EOSSTS {
        Connections *pconnections = (Connections *)a_p->pvContext;
        std::lock_guard<std::mutex> lock(pconnections->mutex);
        pconnections->vec.push_back(std::to_string(a_p->u32Size) + " " + std::to_string(a_p->lKind) + " " + std::to_string(a_p->lConnection) + " " +
                                    std::to_string(a_p->posusb == pconnections->posusb));
        return OS_STS_SUCCESS;
    };
    // Copies the lines under the lock. It is used in the waits and, after the block, for the final
    // comparison.
    auto Heard = [&] {
        std::lock_guard<std::mutex> lock(connections.mutex);
        return connections.vec;
    };
    // Tells the device object how to make its monitor, for the whole process. It is taken back
    // after the block, once the device object that used it has been destroyed.
    OsUsbMonitorSetCreate(OsUsbMonitorAdapterCreate);
    {
        Documents documents;
        // Zeroed first, so that a field not named below has no value by chance. The empty device
        // description is what makes the monitor follow the per-model list.
        OsUsbMonitorArgs osusbmonitorargs = {};
        osusbmonitorargs.i32Mode = OS_MONITORMODE_CLIENT;
        osusbmonitorargs.szClientName = "client";
        osusbmonitorargs.pvClientCallback = (void *)Documents::Callback;
        osusbmonitorargs.pvCallbackArgument = &documents;
        // No device description: the monitor follows the new pnp list.
        COsUsb osusb(osusbmonitorargs);
        connections.posusb = &osusb;
        // The registration goes to the device object, not to its monitor. That the lines arrive
        // shows that the object passes the monitor's notice on.
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, Record, &connections));
        ASSERT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(0));
        WriteText(Lists() + "/vsimusb.pnp.list", PnpListOf("D1"));
        ASSERT_TRUE(WaitFor([&] { return Heard().size() == 1; }));
        WriteText(Lists() + "/vsimusb.pnp.list", "");
        ASSERT_TRUE(WaitFor([&] { return Heard().size() == 2; }));
        osusb.MonitorStop();
        EXPECT_EQ(1u, documents.Count("<event>connected</event>"));
        EXPECT_EQ(1u, documents.Count("<event>disconnected</event>"));
    }
    OsUsbMonitorSetCreate(nullptr);
    EXPECT_EQ((std::vector<std::string>{"400 2 1 1", "400 2 2 1"}), Heard());
}

namespace
{
// A pnp-form entry of pnp.list, as the service's device objects publish it.
std::string PnpEntry(const char *a_szSerial, const char *a_szFile, const char *a_szPid = "0x0a01")
{
    // A bare <device> element without the surrounding list, since a writer publishes one entry of
    // pnp.list at a time. The texts are in CDATA, and the product id can be changed to get a
    // device that no filter admits.
    return std::string("<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[vsimusb]]></model>\r\n"
                       "\t\t<folder><![CDATA[vsimusb]]></folder>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>") +
           a_szPid + "</pid>\r\n\t\t\t<serialnumber><![CDATA[" + a_szSerial + "]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA[" + a_szFile +
           "]]></devicefilename>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

// The event form of pnp.list: XML with a time and a button number. The per-model .events files
// carry the same facts as JSON, with the user name added.
std::string PnpEvents(int64_t a_i64Time, const char *a_szButton)
{
    return "<events><timestamp>" + std::to_string(a_i64Time) + "</timestamp><buttonnumber>" + a_szButton + "</buttonnumber></events>";
}

// The serial numbers of the caches a monitor holds.
std::vector<std::string> CacheSerials(COsMonitor &a_osmonitor)
{
    // PinAll marks up to 64 caches as in use, so that they cannot go away between the call and the
    // reading of their serial numbers, even when a device disappears at that moment.
    COsMonitorCache *aposmonitorcache[64];
    const uint32_t u32 = a_osmonitor.GetCacheMgr()->PinAll(aposmonitorcache, 64);
    std::vector<std::string> vec;
    for (uint32_t u = 0; u < u32; u++)
    {
        vec.push_back(aposmonitorcache[u]->GetSerialNumber());
        // Each pinned cache is released as soon as its text has been copied; after this line the
        // pointer must not be used. The list is sorted because the tests ask which caches exist
        // and not in what order they were made.
        aposmonitorcache[u]->Unpin();
    }
    std::sort(vec.begin(), vec.end());
    return vec;
}


// The time a replaced clock reports. It is a global because the clock hook is a plain function
// without an argument, and tests set it before they install ClockNow.
int64_t s_i64ClockNow = 0;
int64_t ClockNow()
{
    return s_i64ClockNow;
}
} // namespace

// Events texts in turn, each waited for by what it gives: one while the
// model's list is empty is discarded; an explicit "monitoring" event (however
// old) is the only monitoring document; the grace period of 1 s takes an event
// 1 s older than the process and skips one 2 s older, unless the clock is
// behind the process start.
TEST_F(Monitor, NewPnpClientWeighsEventsByTheListTheGraceAndTheClock)
{
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    // The reference for the event times below. Events are judged against the start of this
    // process, so fixed times would not do, and a start time of 0 would make the ages meaningless.
    const int64_t i64Process = OsGetProcessStartTime(0);
    ASSERT_GT(i64Process, 0);
    Documents documents;
    LogCapture logcapture(5);
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    const std::string strList = Lists() + "/vsimusb.pnp.list", strEvents = Lists() + "/vsimusb.events";
    auto Event = [](int64_t a_i64Time, const char *a_szEvent) {
        return "{\"timestamp\":\"" + std::to_string(a_i64Time) + "\",\"username\":\"u\",\"Event\":\"" + a_szEvent + "\"}";
    };
    // A list with no device in it, not an empty file. The event that follows arrives while the
    // model has no scanner, and the log line is the only sign of it.
    WriteText(strList, "<devicelist>\r\n</devicelist>\r\n");
    WriteText(strEvents, Event(OsTimeGetTime(), "5"));
    ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("event>>> discarded (empty pnp.list file)"); }));
    WriteText(strList, PnpListOf("G1"));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    // The time 100 is older than anything the grace period would allow. The document comes through
    // all the same, so the age is not applied to an explicit "monitoring" event.
    WriteText(strEvents, Event(100, "monitoring"));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>monitoring</event>") == 1; }));
    struct Row
    {
        int64_t i64Age; // seconds before the process start
        const char *szButton;
        bool blClockBehind;
        bool blSent;
    } arow[] = {{-5, "6", false, true}, {1, "7", false, true}, {2, "8", false, false}, {2, "9", true, true}};
    // An age of -5 lies after the process start, 1 is at the edge of the grace period and is sent,
    // 2 is past it and is skipped. The last row repeats the age 2 with the clock set before the
    // process start, and this time the event is sent.
    for (const Row &row : arow)
    {
        // A hundred seconds before the process start: a clock that reads less than that start
        // cannot be used to call an event old.
        s_i64ClockNow = i64Process - 100;
        OsMonitorSetClock(row.blClockBehind ? ClockNow : nullptr);
        // Taken before the event is written. The wait below ends when the button arrives or when
        // this count has grown, so a skipped event ends it as quickly as a sent one, and a wrong
        // outcome is reported by the comparison after it.
        const size_t sizetSkipped = logcapture.Count("eventp>>> We spotted an event older than our process, skipping it...");
        WriteText(strEvents, Event(i64Process - row.i64Age, row.szButton));
        const std::string strButton = std::string("<button>") + row.szButton + "</button>";
        ASSERT_TRUE(WaitFor([&] {
            return documents.Count(strButton) == 1 || logcapture.Count("eventp>>> We spotted an event older than our process, skipping it...") > sizetSkipped;
        })) << row.szButton;
        // The real clock is put back before the next row and before a failed comparison can be
        // reported.
        OsMonitorSetClock(nullptr);
        EXPECT_EQ(row.blSent, documents.Count(strButton) == 1) << row.szButton;
    }
    EXPECT_TRUE(logcapture.Contains("event>>> We spotted an event older than our process, but the current time is less than our process start time, so we're accepting the event..."));
    osmonitor.MonitorStop();
    // Buttons were sent after the explicit monitoring event, and none of them brought a second
    // monitoring document.
    EXPECT_EQ(1u, documents.Count("<event>monitoring</event>"));
    EXPECT_EQ(0u, documents.Count("<button>5</button>"));
}


TEST_F(Monitor, LegacyPnpClientFollowsThePnpListWriters)
{
    const int64_t i64Process = OsGetProcessStartTime(0);
    ASSERT_GT(i64Process, 0);
    // A scanner published before the client starts: the call made while the
    // watch starts sends nothing.
    COsUsbPnpList *posusbpnplistA = COsUsbPnpList::Create(nullptr, PnpEntry("A1", "/dev/bus/usb/001/002").c_str(), nullptr);
    // The writer object is the publication: its entry stands in pnp.list from Create until
    // OsMemDelete, further down, takes the object away.
    ASSERT_NE(nullptr, posusbpnplistA);
    // The capture outlives the monitor, whose threads log to it.
    LogCapture logcapture(5);
    Documents documents;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.IsBuilt());
    // The name contains "]]>", so that the documents show how it is split over two CDATA sections.
    // It is set before the start to be present in the first document.
    osmonitor.MonitorUserChanged("true", "3", "op]]>1");
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    // The start itself reports nothing and makes no cache although A1 is already published. Both
    // devices are announced when the file changes next, with B2's entry.
    EXPECT_TRUE(documents.Copy().empty());
    EXPECT_TRUE(CacheSerials(osmonitor).empty());

    // A second scanner of the same model, from its own writer: both are connected, each with its cache.
    COsUsbPnpList *posusbpnplistB = COsUsbPnpList::Create(nullptr, PnpEntry("B2", "/dev/bus/usb/001/003").c_str(), nullptr);
    ASSERT_NE(nullptr, posusbpnplistB);
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 2; }));
    ASSERT_TRUE(WaitFor([&] { return CacheSerials(osmonitor).size() == 2; }));
    std::vector<std::string> vec = documents.Copy();
    // The whole beginning is compared, line ends included: connected and disconnected documents
    // use CR LF here, whereas the button document below uses plain line feeds.
    EXPECT_EQ(0u, vec[0].find("<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[op]]]]><![CDATA[>1]]></username>\r\n\t<device>\r\n\t\t<pnp>added</pnp>"))
        << vec[0];
    EXPECT_NE(std::string::npos, vec[0].find("</device>\r\n</callback>"));
    EXPECT_EQ(1u, documents.Count("A1"));
    EXPECT_EQ(1u, documents.Count("B2"));
    EXPECT_EQ((std::vector<std::string>{"A1", "B2"}), CacheSerials(osmonitor));

    // A press on B: the button document, with a tab between the user and the button.
    ASSERT_EQ(OS_STS_SUCCESS, posusbpnplistB->UpdateSlot(posusbpnplistB->GetOwnSlot(), PnpEvents(OsTimeGetTime(), "2").c_str()));
    // A press is a change of the writer's own entry: the events element is put into its slot, and
    // the client compares the time in it.
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>button</event>") == 1; }));
    EXPECT_EQ("<callback>\n\t<event>button</event>\n\t<username><![CDATA[op]]]]><![CDATA[>1]]></username>\t<button>2</button>\n</callback>",
              documents.Copy().back());

    // The time window (10 s by default) against the process start.
    {
        // Eleven seconds before the process start is just outside the window of 10 and is skipped;
        // ten seconds, in the next step, is just inside it. Each step waits for its own sign, a
        // log line or a document, before the next one overwrites the slot.
        ASSERT_EQ(OS_STS_SUCCESS, posusbpnplistB->UpdateSlot(posusbpnplistB->GetOwnSlot(), PnpEvents(i64Process - 11, "3").c_str()));
        ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("event>>> We spotted an event older than our process, skipping it...curr="); }));
        ASSERT_EQ(OS_STS_SUCCESS, posusbpnplistB->UpdateSlot(posusbpnplistB->GetOwnSlot(), PnpEvents(i64Process - 10, "4").c_str()));
        ASSERT_TRUE(WaitFor([&] { return documents.Count("<button>4</button>") == 1; }));
        EXPECT_EQ(0u, documents.Count("<button>3</button>"));
        // With the clock behind the process start, an old event is taken.
        s_i64ClockNow = i64Process - 100;
        OsMonitorSetClock(ClockNow);
        ASSERT_EQ(OS_STS_SUCCESS, posusbpnplistB->UpdateSlot(posusbpnplistB->GetOwnSlot(), PnpEvents(i64Process - 50, "5").c_str()));
        ASSERT_TRUE(WaitFor([&] { return documents.Count("<button>5</button>") == 1; }));
        OsMonitorSetClock(nullptr);
        EXPECT_TRUE(logcapture.Contains("but the current time is less than our process start time, so we're accepting the event..."));
    }

    // A device no filter admits (an unknown product) is skipped; a device
    // published with its event is connected, then pressed.
    COsUsbPnpList *posusbpnplistX = COsUsbPnpList::Create(nullptr, PnpEntry("X9", "/dev/bus/usb/001/009", "0x0bad").c_str(), nullptr);
    // X9 has a product id the model's filter does not know. It stays published to the end, and its
    // absence from the documents and caches is checked after C3 has arrived, when the list has
    // certainly been read again.
    ASSERT_NE(nullptr, posusbpnplistX);
    std::string strC = PnpEntry("C3", "/dev/bus/usb/001/004");
    // The events element goes in front of the last closing tag, so the device is published with a
    // press in one step. The client must then send two documents in the right order.
    strC.insert(strC.rfind("</device>"), PnpEvents(OsTimeGetTime(), "6"));
    COsUsbPnpList *posusbpnplistC = COsUsbPnpList::Create(nullptr, strC.c_str(), nullptr);
    ASSERT_NE(nullptr, posusbpnplistC);
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<button>6</button>") == 1; }));
    vec = documents.Copy();
    // The two last documents are looked at by position, which needs at least two. The wait above
    // ended with the button, so the connected document has to be the one before it.
    ASSERT_GE(vec.size(), 2u);
    EXPECT_NE(std::string::npos, vec[vec.size() - 2].find("<event>connected</event>"));
    EXPECT_NE(std::string::npos, vec[vec.size() - 2].find("C3"));
    EXPECT_EQ(0u, documents.Count("X9"));
    EXPECT_EQ((std::vector<std::string>{"A1", "B2", "C3"}), CacheSerials(osmonitor)) << "the cache comes before the button document";

    // A goes: its own cache goes, B's and C's stay.
    OsMemDelete(posusbpnplistA);
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>disconnected</event>") == 1; }));
    vec = documents.Copy();
    EXPECT_EQ(0u, vec.back().find("<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[op]]]]><![CDATA[>1]]></username>\r\n\t<device>\r\n\t\t<pnp>removed</pnp>"));
    EXPECT_NE(std::string::npos, vec.back().find("A1"));
    // The cache is waited for separately from the document, since the two are not changed in one
    // step.
    ASSERT_TRUE(WaitFor([&] { return CacheSerials(osmonitor).size() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"B2", "C3"}), CacheSerials(osmonitor));

    // The monitor is stopped before the three remaining writers are deleted, so their
    // disappearance is no longer reported to it.
    osmonitor.MonitorStop();
    OsMemDelete(posusbpnplistB);
    OsMemDelete(posusbpnplistC);
    OsMemDelete(posusbpnplistX);
}

namespace
{
// The log lines differ in the program they name. Both are counted in a row, so a document with one
// reason and the log line of the other would be noticed.
const char s_szUnregisterInstall[] = "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/set_up_wizard.exe callback sent...";
const char s_szUnregisterUninstall[] = "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent...";
} // namespace

// With the service down, a running setup program has the client unregister:
// one document, with the uninstaller's reason when it runs, however often the
// lists change; nothing while the service's online file is there or when no
// setup program runs.
TEST_F(Monitor, NewPnpClientUnregistersOnceWhileASetupProgramRuns)
{
    struct Row
    {
        // The case name appears in every failure message. sizetPidOf is an index into vecPrograms:
        // with both programs running the reason is "uninstall", and the process id has to be that
        // of the second one.
        const char *szCase;
        bool blOnline;
        std::vector<std::string> vecPrograms;
        const char *szReason; // null: no document
        size_t sizetPidOf;    // which program's id the document carries
    };
    const Row arow[] = {
        {"wizard", false, {"set_up_wizard"}, "install", 0},
        {"uninstaller", false, {"UNWISE.EXE"}, "uninstall", 0},
        {"both", false, {"set_up_wizard", "UNWISE.EXE"}, "uninstall", 1},
        {"neither", false, {}, nullptr, 0},
        {"service up", true, {"set_up_wizard", "UNWISE.EXE"}, nullptr, 0},
    };
    const std::string strOnline = Lists() + "/online";
    for (const Row &row : arow)
    {
        // Holds the running programs for the length of one row. They end with the vector at the
        // end of the iteration, which the check for the rows without programs relies on.
        std::vector<std::unique_ptr<NamedProgram>> vecRunning;
        for (const std::string &str : row.vecPrograms)
        {
            vecRunning.push_back(std::make_unique<NamedProgram>(m_folders, str));
        }
        // Seen only once the copies have replaced the forked test program.
        const uint32_t u32Flags = (std::count(row.vecPrograms.begin(), row.vecPrograms.end(), "set_up_wizard") ? 1u : 0u) |
                                  (std::count(row.vecPrograms.begin(), row.vecPrograms.end(), "UNWISE.EXE") ? 2u : 0u);
        // Flag 1 asks for the wizard, 2 for the uninstaller and 3 for either. A copy that was only
        // just forked does not have its name yet, so the test goes on when the library itself can
        // see it.
        if (u32Flags & 1)
        {
            ASSERT_TRUE(WaitFor([] { return OsUsbIsSetupRunning(1, nullptr); })) << row.szCase;
        }
        if (u32Flags & 2)
        {
            ASSERT_TRUE(WaitFor([] { return OsUsbIsSetupRunning(2, nullptr); })) << row.szCase;
        }
        if (!u32Flags)
        {
            // The programs of the rows before are gone; one of another test program would be seen too.
            ASSERT_TRUE(WaitFor([] { return !OsUsbIsSetupRunning(3, nullptr); })) << row.szCase << ": a setup program of another test program runs";
        }
        // The marker is set or removed by hand, without a service process. For this call the
        // file's presence is what counts.
        std::filesystem::remove(strOnline);
        if (row.blOnline)
        {
            WriteText(strOnline, "");
        }
        LogCapture logcapture(5);
        Documents documents;
        COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
        // The name holds characters that XML would escape. Inside CDATA they stay as they are,
        // which the comparison of the full document requires.
        osmonitor.MonitorUserChanged("true", "1", "ann<&>");
        for (int i = 0; i < 3; i++)
        {
            // Called directly, without a watcher, three times in a row. One document after three
            // calls shows that the monitor remembers having sent it.
            EXPECT_EQ(0, osmonitor.MonitorNewPnpListRegistercallback(nullptr)) << row.szCase;
        }
        const std::vector<std::string> vec = documents.Copy();
        if (!row.szReason)
        {
            EXPECT_TRUE(vec.empty()) << row.szCase << ": " << (vec.empty() ? "" : vec[0]);
            EXPECT_FALSE(logcapture.Contains("unregister/")) << row.szCase;
            continue;
        }
        // The size is asserted before vec[0] is used.
        ASSERT_EQ(1u, vec.size()) << row.szCase;
        EXPECT_EQ(std::string("<callback><event>unregister</event><username><![CDATA[ann<&>]]></username><reason>") + row.szReason + "</reason><pid>" +
                      std::to_string(vecRunning[row.sizetPidOf]->Pid()) + "</pid></callback>",
                  vec[0])
            << row.szCase;
        const bool blUninstall = !strcmp(row.szReason, "uninstall");
        EXPECT_EQ(1u, logcapture.Count(blUninstall ? s_szUnregisterUninstall : s_szUnregisterInstall)) << row.szCase;
        EXPECT_EQ(0u, logcapture.Count(blUninstall ? s_szUnregisterInstall : s_szUnregisterUninstall)) << row.szCase;
        // The unregister document is not one the client's device traffic log shows.
        EXPECT_FALSE(logcapture.Contains("<DEV2DRV><callback><event>unregister")) << row.szCase;
    }
    std::filesystem::remove(strOnline);
    // Nothing sent while no setup program ran; one starting later is noticed.
    Documents documents;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    EXPECT_EQ(0, osmonitor.MonitorNewPnpListRegistercallback(nullptr));
    // The first call found no setup program and sent nothing, and that must not count as done: the
    // same monitor sends its document when the wizard has started.
    EXPECT_EQ(0u, documents.Count("<event>unregister</event>"));
    NamedProgram wizard(m_folders, "set_up_wizard");
    ASSERT_TRUE(WaitFor([] { return OsUsbIsSetupRunning(1, nullptr); }));
    EXPECT_EQ(0, osmonitor.MonitorNewPnpListRegistercallback(nullptr));
    EXPECT_EQ(1u, documents.Count("<reason>install</reason><pid>" + std::to_string(wizard.Pid()) + "</pid>"));
}

// The same through the lists watcher: the service goes down while the setup
// wizard runs; the watcher's call after the marker went sends the unregister
// document, and later calls send no other.
TEST_F(Monitor, NewPnpClientUnregistersWhenTheServiceGoesDownUnderTheWizard)
{
    // The wizard runs first, so from the client's start on there is a setup program and a service
    // on line. No unregister document may come until the marker goes.
    NamedProgram wizard(m_folders, "set_up_wizard");
    ASSERT_TRUE(WaitFor([] { return OsUsbIsSetupRunning(1, nullptr); }));
    const std::unique_ptr<Child> pchildService = ServiceOnLine();
    ASSERT_TRUE(pchildService);
    Child &childService = *pchildService;
    Documents documents;
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    WriteText(Lists() + "/vsimusb.pnp.list", PnpListOf("W1"));
    // Proof that the client is at work. Without it, the count of 0 below could simply mean that
    // nothing had been read yet.
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    EXPECT_EQ(0u, documents.Count("<event>unregister</event>"));
    childService.Kill(SIGTERM);
    EXPECT_EQ(0, childService.Wait());
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>unregister</event>") == 1; }));
    EXPECT_EQ(1u, documents.Count("<reason>install</reason><pid>" + std::to_string(wizard.Pid()) + "</pid>"));
    osmonitor.MonitorStop();
    for (int i = 0; i < 2; i++)
    {
        // Direct calls after the stop go through the same decision as the watcher's. The
        // conditions still hold, but the document has already been sent.
        EXPECT_EQ(0, osmonitor.MonitorNewPnpListRegistercallback(nullptr));
    }
    EXPECT_EQ(1u, documents.Count("<event>unregister</event>"));
}


TEST_F(Monitor, SnapshotsFromTheFilesOfTheServiceOnLine)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "nss_wrapper's own locks trip the thread sanitizer; this is no thread test (the other builds run it)";
#endif
    // The static-IP entry's name resolves through the wrappers' hosts only.
    DNS_WRAPPED("A vsimnet.test 127.0.0.7\n", "127.0.0.7 vsimnet.test\n", "");
    m_folders.Install("vsimnet");
    // Laid over the fixture's vsimusb for this test: the static-IP answer is completed from the
    // filter of the configured model, and that is vsimnet here.
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet");
    // The service's lists: Wi-Fi, Ethernet and static-IP entries of the installed
    // network model, and entries of a model that is not installed (product 0bad).
    const std::string strNet = ListDocument({{"vsimnet", "ether", "0x0a02", "E1", ""},
                                             {"vsimnet", "wifi", "0x0a02", "W1", ""},
                                             {"gone", "wifi", "0x0bad", "W9", ""},
                                             {"vsimnet", "wifi", "0x0a02", "W2", ""},
                                             {"vsimnet", "staticip", "0x0a02", "S1", "\t\t\t<ipdns>10.1.1.1</ipdns>\r\n\t\t\t<ipv4>10.1.1.1</ipv4>\r\n"}});
    // This one file holds three wires and a model that is not installed. A question for one wire
    // must pick out its own entries and drop W9, and it must keep the order W1, W2 of the file.
    WriteText(Lists() + "/net.list", strNet);
    WriteText(Lists() + "/usb.list", ListDocument({{"vsimusb", "usb", "0x0a01", "U1", ""}, {"gone", "usb", "0x0bad", "U9", ""}}));
    // The model's filter names its static-IP scanner by a DNS name.
    WriteText(Filters() + "/vsimnet.filter", ListDocument({{"vsimnet", "staticip", "0x0a02", "S1", "\t\t\t<ipdns>vsimnet.test</ipdns>\r\n"}}));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    ASSERT_EQ(0, RunTool("xmllint --noout '" + Lists() + "/net.list' '" + Lists() + "/usb.list' '" + Filters() + "/vsimnet.filter'"));

    // The monitor was given the USB filter, yet it answers for the network model from net.list.
    // The filter is what it needs to be built, while the file route goes by the installed models.
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szUsbFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.IsBuilt());
    {
        // The service on line: its marker held by its own process.
        const std::unique_ptr<Child> pchildService = ServiceOnLine();
        ASSERT_TRUE(pchildService);
        Child &childService = *pchildService;
        struct Row
        {
            int32_t i32Wire;
            const char *szExpected;
        } arow[] = {
            {OS_USBWIRE_WIFI, "W1 W2"},
            {OS_USBWIRE_ETHER, "E1"},
            // The name resolves now: not the address net.list remembers.
            {OS_USBPIPE_STATICIP, "S1@vsimnet.test=127.0.0.7"},
            {OS_USBWIRE_USB, "U1"},
            {8, "none"},
        };
        for (const Row &r : arow)
        {
            // The wire 8 has no list and gives "none" even with the service on line.
            EXPECT_EQ(r.szExpected, SnapshotText(osmonitor.MonitorGetSnapshot(true, false, r.i32Wire))) << r.i32Wire;
        }
        {
            // A monitor given its own filters folder reads the model's filter there.
            const std::string strOwn = m_folders.Temp("ownfilters");
            // The order matters: the good filter is copied to the new folder first, and then the
            // one in the usual folder loses its DNS name. An answer that still carries
            // vsimnet.test can therefore only come from the monitor's own folder.
            WriteText(strOwn + "/vsimnet.filter", ReadWholeFile(Filters() + "/vsimnet.filter"));
            WriteText(Filters() + "/vsimnet.filter", ListDocument({{"vsimnet", "staticip", "0x0a02", "S1", ""}}));
            ScopedEnv env("VPL_MONITORFOLDER", strOwn.c_str());
            COsMonitor osmonitorOwn(OS_MONITORMODE_SNAPSHOT, s_szUsbFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
            EXPECT_EQ("S1@vsimnet.test=127.0.0.7", SnapshotText(osmonitorOwn.MonitorGetSnapshot(true, false, OS_USBPIPE_STATICIP)));
        }
        // From memory the USB wire is the filter list, whatever the files say.
        EXPECT_EQ("-", SnapshotText(osmonitor.MonitorGetSnapshot(false, false, OS_USBWIRE_USB)));
        // An empty or unreadable list is none.
        WriteText(Lists() + "/net.list", "");
        // An empty file and a document that breaks off both give null, not a list without devices,
        // so callers do not have to look for an empty list in addition.
        EXPECT_EQ("none", SnapshotText(osmonitor.MonitorGetSnapshot(true, false, OS_USBWIRE_WIFI)));
        WriteText(Lists() + "/net.list", "<devicelist><device>");
        EXPECT_EQ("none", SnapshotText(osmonitor.MonitorGetSnapshot(true, false, OS_USBWIRE_WIFI)));
        // The good list is put back before the service stops. The "none" after that is then due to
        // the service being off line and not to a broken file.
        WriteText(Lists() + "/net.list", strNet);
        childService.Kill(SIGTERM);
        EXPECT_EQ(0, childService.Wait());
    }
    // Off line again: none, and the lists are not read.
    LogCapture logcapture(5);
    EXPECT_EQ("none", SnapshotText(osmonitor.MonitorGetSnapshot(true, false, OS_USBWIRE_WIFI)));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> vtscannerservice is offline..."));
}

TEST_F(Monitor, LegacyPnpClientInTheServiceStartsTheButtonsProgram)
{
    // Makes this process count as the scanner service, which is what allows a client monitor to
    // start a button's program. The reset after it makes the library look at the variable afresh.
    ScopedEnv envService("VPL_QUILLTSTASVTSCANNERSERVICE", "1", [] { OsUsbScannerServiceReset(); });
    OsUsbScannerServiceReset();
    const std::string strMarker = m_folders.Temp("marker"), strProgram = m_folders.Temp("button1.sh");
    WriteText(strProgram, "#!/bin/sh\necho pressed >> '" + strMarker + "'\n", 0700);
    WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<text>Scan</text>\n\t\t\t<program>" +
                                                  strProgram + "</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
    LogCapture logcapture(5);
    Documents documents;
    // Two flags differ from the other clients: the sixth argument is 1 for the start of programs,
    // and the ninth is 0, so the presses come through pnp.list.
    COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 1, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, PnpEntry("P1", "/dev/bus/usb/001/005").c_str(), nullptr);
    ASSERT_NE(nullptr, posusbpnplist);
    // The press is held back until the device has its cache, because the cache is where the
    // button's program is found.
    ASSERT_TRUE(WaitFor([&] { return CacheSerials(osmonitor).size() == 1; }));
    ASSERT_EQ(OS_STS_SUCCESS, posusbpnplist->UpdateSlot(posusbpnplist->GetOwnSlot(), PnpEvents(OsTimeGetTime(), "1").c_str()));
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 1; }));
    // A button the panel does not list starts nothing.
    ASSERT_EQ(OS_STS_SUCCESS, posusbpnplist->UpdateSlot(posusbpnplist->GetOwnSlot(), PnpEvents(OsTimeGetTime(), "7").c_str()));
    ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("usbpnp>>> button not found..."); }));
    // The client is told of the press in either case. An unlisted button ends with the search for
    // its program and not earlier.
    EXPECT_EQ(1u, documents.Count("<button>7</button>"));
    osmonitor.MonitorStop();
    OsMemDelete(posusbpnplist);
    EXPECT_EQ("pressed\n", ReadWholeFile(strMarker));
}

TEST_F(Monitor, EventsFolderWatcherStartsAFreshProgramOncePerPress)
{
    // Inside the scanner service by the test switch, or by its Application value in capitals.
    struct Row
    {
        // One of the two is set in each row. In the second the role follows from the application's
        // path, and its capitals show that case does not matter there.
        const char *szSwitch;
        const char *szApplication;
    } arow[] = {{"1", ""}, {nullptr, "/opt/Vexor/VTSCANNERSERVICE/VTSCANNERSERVICE"}};
    for (const Row &r : arow)
    {
        SCOPED_TRACE(r.szApplication);
        ScopedEnv envService("VPL_QUILLTSTASVTSCANNERSERVICE", r.szSwitch, [] { OsUsbScannerServiceReset(); });
        OsUsbScannerServiceReset();
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, r.szApplication);
        // The .events files of the row before would still be in the folder and could be fresh
        // enough to count, so the folder is removed. The marker file is removed for the same
        // reason.
        std::filesystem::remove_all(Lists());
        const std::string strMarker = m_folders.Temp("marker"), strProgram = m_folders.Temp("prog.sh"), strOther = m_folders.Temp("other.sh");
        std::filesystem::remove(strMarker);
        WriteText(strProgram, "#!/bin/sh\necho started >> '" + strMarker + "'\n", 0700);
        // The group may write this script, and that is the single reason for it not to be started.
        // It would leave the word "other" in the marker, so a start could not go unnoticed.
        WriteText(strOther, "#!/bin/sh\necho other >> '" + strMarker + "'\n", 0770);
        COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_TRUE(osmonitor.MonitorStart(0));
        WriteText(Lists() + "/a.events", "{\"Event\":\"1\",\"program\":\"" + strProgram + "\"}", 0644);
        ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 1; }));
        // A change of another file of the folder starts nothing again, and a
        // program others may change is never started.
        WriteText(Lists() + "/b.events", "{\"Event\":\"1\",\"program\":\"" + strOther + "\"}", 0644);
        WriteText(Lists() + "/c.events", "{\"Event\":\"1\",\"program\":\"" + strProgram + "\"}", 0644);
        ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 2; }));
        osmonitor.MonitorStop();
        // Two starts in total, one for a.events and one for c.events, both of the same script. A
        // third line would mean that a file was acted on twice.
        EXPECT_EQ("started\nstarted\n", ReadWholeFile(strMarker));
    }
}

// Only fresh files with a program count: a file last written 10 s ago, one
// without "program" and one with an empty program start nothing, while two
// models' fresh files each start their own program once.
TEST_F(Monitor, EventsFolderWatcherSkipsOldFilesAndFilesWithoutAProgram)
{
    ScopedEnv envService("VPL_QUILLTSTASVTSCANNERSERVICE", "1", [] { OsUsbScannerServiceReset(); });
    const std::string strMarker = m_folders.Temp("marker");
    // Makes a script that appends its own name to the marker, so the marker tells which program
    // ran and how often.
    auto Program = [&](const char *a_szName) {
        const std::string str = m_folders.Temp(std::string(a_szName) + ".sh");
        WriteText(str, std::string("#!/bin/sh\necho ") + a_szName + " >> '" + strMarker + "'\n", 0700);
        return str;
    };
    const std::string strOld = Program("old"), strA = Program("a"), strB = Program("b");
    std::filesystem::create_directories(Lists());
    // The old file comes in by a rename, so that no pass sees it fresh.
    const std::string strOldFile = m_folders.Temp("old.events");
    WriteText(strOldFile, "{\"Event\":\"1\",\"program\":\"" + strOld + "\"}", 0644);
    struct timespec atimespec[2];
    clock_gettime(CLOCK_REALTIME, &atimespec[0]);
    // Sets both times of the file ten seconds back. The monitor judges a file by when it was last
    // written, whatever the text in it says.
    atimespec[0].tv_sec -= 10;
    atimespec[1] = atimespec[0];
    ASSERT_EQ(0, utimensat(AT_FDCWD, strOldFile.c_str(), atimespec, 0));
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    // The rename keeps the modification time, so the file is old from the moment it appears in the
    // folder. Writing it there and changing its time afterwards would leave a moment in which it
    // is fresh.
    ASSERT_EQ(0, rename(strOldFile.c_str(), (Lists() + "/old.events").c_str()));
    WriteText(Lists() + "/none.events", "{\"Event\":\"1\"}", 0644);
    WriteText(Lists() + "/empty.events", "{\"Event\":\"1\",\"program\":\"\"}", 0644);
    WriteText(Lists() + "/a.events", "{\"Event\":\"1\",\"program\":\"" + strA + "\"}", 0644);
    WriteText(Lists() + "/b.events", "{\"Event\":\"2\",\"program\":\"" + strB + "\"}", 0644);
    // Five files are in the folder and two of them qualify. The scripts of a and b account for the
    // two lines.
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 2; }));
    // One more change of the folder: every pass walks every file again.
    WriteText(Lists() + "/none.events", "{\"Event\":\"3\"}", 0644);
    // c.events names the script of a, which brings the total to three lines and the letter a to
    // two. Files a and b are walked again on this pass without a new start.
    WriteText(Lists() + "/c.events", "{\"Event\":\"1\",\"program\":\"" + strA + "\"}", 0644);
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 3; }));
    osmonitor.MonitorStop();
    std::string str = ReadWholeFile(strMarker);
    // Letters can be counted because the marker holds nothing but script names, and the name "old"
    // contains neither an a nor a b.
    EXPECT_EQ(2u, std::count(str.begin(), str.end(), 'a')) << str;
    EXPECT_EQ(1u, std::count(str.begin(), str.end(), 'b')) << str;
    EXPECT_EQ(std::string::npos, str.find("old")) << str;
}

// ---------------------------------------------------------------------------
// Filter setting.

TEST_F(Monitor, FilterSetRemovesAndWritesOnly)
{
    // With empty texts for its first three arguments FilterSet just removes: the files of the
    // configured model go, those of another model stay, and no .pifilterset marker is left behind.
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    WriteText(Filters() + "/vsimusb.filter", "x");
    WriteText(Filters() + "/vsimusb.inquiry", "x");
    WriteText(Filters() + "/other.filter", "x");
    EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet("", "", "", nullptr, nullptr, nullptr));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.filter"));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.inquiry"));
    EXPECT_TRUE(std::filesystem::exists(Filters() + "/other.filter"));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.pifilterset"));
    // Without a model name nothing is named or deleted.
    for (const char *sz : {"", "*", "a/b"})
    {
        // The file names are formed from the model name. An empty one, a wildcard and one with a
        // slash are refused before a file is touched; with "*" the removal would otherwise reach
        // other.filter.
        CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, sz);
        EXPECT_EQ(OS_STS_BADARG, osmonitor.FilterSet("", "", "", nullptr, nullptr, nullptr)) << sz;
    }
    EXPECT_TRUE(std::filesystem::exists(Filters() + "/other.filter"));
    // The folder listing is compared as a whole, so a stray new file would be seen as well as a
    // lost one.
    EXPECT_EQ(std::vector<std::string>{"other.filter"}, ListFolder(Filters()));
}

// ---------------------------------------------------------------------------
// The USB watcher's cycle and the Linux watchers' parsers.

namespace
{
struct UsbReports
{
    // The path of usb.list, which the callback reads while it is being called. That is how the
    // order between writing the file and reporting the device becomes visible.
    std::string strUsbList;
    std::vector<std::string> vec;
    static void Callback(OsUsbFind *a_posusbfind, void *a_pv)
    {
        UsbReports *p = (UsbReports *)a_pv;
        // What usb.list says at the moment of the report.
        const std::string str = ReadWholeFile(p->strUsbList);
        // The form is event, serial number and "listed" or "unlisted", for instance "1 A1 listed".
        // 1 is an arrival and 2 a removal.
        p->vec.push_back(std::to_string(a_posusbfind->eosusbpnp) + " " + a_posusbfind->szSerialNumber + " " +
                         (str.find(a_posusbfind->szSerialNumber) != std::string::npos ? "listed" : "unlisted"));
    }
};
} // namespace

// Feeds four scans into UpdateCache and compares each with the reports it causes. A device that
// stays is not reported. A removed one is reported while the file still names it and a new one
// when the file already does, so both read "listed"; a reader who follows a report finds the
// device in the file.
TEST_F(Monitor, UsbWatcherReportsRemovalsBeforeAndArrivalsAfterTheListFile)
{
    COsDeviceList osdevicelistInstalled;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelistInstalled.Load(true, nullptr));
    COsDeviceList::SetUpdateFileArmed(true);
    UsbReports reports;
    reports.strUsbList = Lists() + "/usb.list";
    COsUsbMonitor osusbmonitorCycle(&osdevicelistInstalled);
    struct Step
    {
        // The serial numbers one scan finds, followed by the reports expected from the difference
        // to the scan before. The first step starts from nothing, and the last one finds nothing
        // and so removes what was left.
        std::vector<const char *> vecSerials;
        std::vector<std::string> vecReports;
    } astep[] = {
        {{"A1", "B2"}, {"1 A1 listed", "1 B2 listed"}},
        {{"B2"}, {"2 A1 listed"}},
        {{"B2", "C3"}, {"1 C3 listed"}},
        {{}, {"2 B2 listed", "2 C3 listed"}},
    };
    osusbmonitorCycle.SetCallback(UsbReports::Callback, &reports);
    for (const Step &step : astep)
    {
        COsDeviceList osdevicelistScan;
        for (const char *sz : step.vecSerials)
        {
            OsUsbFind osusbfind = UsbRecord(sz, OS_USBPNP_NONE);
            // A scan's entry carries the mark of having been found, which UsbRecord leaves at 0.
            osusbfind.bFound = 1;
            osdevicelistScan.LinkCreate(&osusbfind);
        }
        reports.vec.clear();
        // Works on the test's own thread without a started watcher, so the reports are complete
        // when the call returns.
        osusbmonitorCycle.UpdateCache(&osdevicelistScan);
        EXPECT_EQ(step.vecReports, reports.vec);
        ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
        EXPECT_EQ(0, RunTool("xmllint --noout '" + reports.strUsbList + "'"));
        for (const char *sz : step.vecSerials)
        {
            EXPECT_NE(std::string::npos, ReadWholeFile(reports.strUsbList).find(sz));
        }
    }
    // The largest packet size of an endpoint tells the USB generation: 64 bytes still count as
    // 1.1, 512 up to 1023 as 2.0 and 1024 as 3.0.
    struct Row
    {
        uint32_t u32;
        int32_t i32;
    } arow[] = {{8, OS_USBVERSION_11}, {64, OS_USBVERSION_11}, {512, OS_USBVERSION_20}, {1023, OS_USBVERSION_20}, {1024, OS_USBVERSION_30}};
    for (const Row &r : arow)
    {
        EXPECT_EQ(r.i32, COsUsbMonitor::VersionFromPacketSize(r.u32)) << r.u32;
    }
}

TEST(MonitorLinux, LsusbListingGivesDevicesOfTheFilter)
{
    // Loaded from text instead of the folders. This test has no fixture, so the parser sees
    // nothing but this filter and the lines below.
    COsDeviceList osdevicelistFilter;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelistFilter.Load(false, s_szUsbFilter));
    const char *aszLines[] = {
        "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n",
        "Device Descriptor:\n",
        "  iSerial                 1 0000:00:14.0\n",
        "\n",
        "Bus 001 Device 002: ID 1d6b:0000 Nothing\n",
        "\n",
        "Bus 001 Device 003: ID 1d6b:0a01 Vellum Sim USB 100\n",
        "Device Descriptor:\n",
        "  iSerial                 3 SIM0001\n",
        "    Interface Descriptor:\n",
        "      Endpoint Descriptor:\n",
        "        bEndpointAddress     0x81  EP 1 IN\n",
        "        wMaxPacketSize     0x0200  1x 512 bytes\n",
        "      Endpoint Descriptor:\n",
        "        bEndpointAddress     0x02  EP 2 OUT\n",
        "        wMaxPacketSize     0x0040  1x 64 bytes\n",
        "    Interface Descriptor:\n",
        "      Endpoint Descriptor:\n",
        "        bEndpointAddress     0x83  EP 3 IN\n",
        "        wMaxPacketSize     0x0008  1x 8 bytes\n",
        "\n",
    };
    COsLinuxLsUsb oslinuxlsusb(&osdevicelistFilter);
    // The parser collects a device over many lines in this item, and the caller owns it between
    // calls. It has to be zeroed before the first line and again after each completed device, or
    // data of one device would show up in the next.
    COsLinuxLsUsb::Item item;
    memset(&item, 0, sizeof(item));
    std::vector<COsLinuxLsUsb::Item> vec;
    LogCapture logcapture(1);
    for (const char *sz : aszLines)
    {
        // True means that a device's block has come to its end, not that the device is wanted. One
        // that was passed over ends with a vendor id of 0, which the next condition sorts out.
        if (oslinuxlsusb.ParseLine(&item, sz))
        {
            if (item.osusbfind.lVid)
            {
                vec.push_back(item);
            }
            memset(&item, 0, sizeof(item));
        }
    }
    ASSERT_EQ(1u, vec.size()) << "the root hub is not in the filter, product 0 is ignored";
    EXPECT_EQ(0x0a01, vec[0].osusbfind.lPid);
    EXPECT_STREQ("SIM0001", vec[0].osusbfind.szSerialNumber);
    EXPECT_STREQ("SIM0001", vec[0].osusbfind.szUsbSerialNumber);
    EXPECT_STREQ("vsimusb", vec[0].osusbfind.szFolder) << "the filter entry's data come along";
    // The 512 bytes of the first endpoint give 2.0. The 8 bytes of the last one are reported in
    // the log as an alignment that cannot be used and do not lower the version.
    EXPECT_EQ(OS_USBVERSION_20, vec[0].osusbfind.eosusbversion);
    // Slot 0 holds the IN endpoint, whose address has bit 0x80 set, and slot 1 the OUT endpoint.
    // 0x81 from the first interface is replaced by 0x83 from the second, while 0x02 stays because
    // the second interface has no OUT endpoint.
    EXPECT_EQ(0x83, vec[0].osusbopen.aosusbopenpipe[0].bEndpoint) << "the second interface's endpoints take the same slots";
    EXPECT_EQ(0x02, vec[0].osusbopen.aosusbopenpipe[1].bEndpoint);
    EXPECT_TRUE(logcapture.Contains("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...8"));
    // With ForceUseLsusb unset the listing is empty.
    COsLinuxLsUsb oslinuxlsusbOff(&osdevicelistFilter);
    EXPECT_EQ(nullptr, oslinuxlsusbOff.GetFirstAndLock());
    // The list is unlocked even though it was empty: a call of GetFirstAndLock is paired with
    // UnlockAndClear whatever it returned.
    oslinuxlsusbOff.UnlockAndClear();
}

// An event starts at its "UDEV" line and is complete at the blank line that ends it. Four events
// go in and two come out: the block device is not of the usb subsystem and the product ffff is not
// in the filter. The properties may be fewer for a removal, which here has no revision.
TEST(MonitorLinux, UdevadmLinesCompleteUsbEventsOfTheFilter)
{
    COsDeviceList osdevicelistFilter;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelistFilter.Load(false, s_szUsbFilter));
    COsLinuxUdevadm oslinuxudevadm(&osdevicelistFilter);
    const char *aszLines[] = {
        "monitor will print the received events for:\n",
        "UDEV - the event which udev sends out after rule processing\n",
        "\n",
        "UDEV  [1234.567890] add      /devices/pci0000:00/0000:00:14.1/usb1/1-1 (usb)\n",
        "ACTION=add\n",
        "ID_VENDOR_ID=1d6b\n",
        "ID_MODEL_ID=0a01\n",
        "ID_REVISION=0102\n",
        "ID_SERIAL_SHORT=SIM0002\n",
        "\n",
        "UDEV  [1234.600000] add      /devices/virtual/block/loop0 (block)\n",
        "ACTION=add\n",
        "\n",
        "UDEV  [1235.000000] remove   /devices/pci0000:00/0000:00:14.0/usb1/1-2 (usb)\n",
        "ID_VENDOR_ID=1d6b\n",
        "ID_MODEL_ID=ffff\n",
        "\n",
        "UDEV  [1236.000000] remove   /devices/pci0000:00/0000:00:14.1/usb1/1-1 (usb)\n",
        "ID_VENDOR_ID=1d6b\n",
        "ID_MODEL_ID=0a01\n",
        "ID_SERIAL_SHORT=SIM0002\n",
        "\n",
    };
    // One record serves all lines and is not cleared by the test. The second result shows a
    // revision of 0 after the first had 258, so the parser starts each event from an empty record.
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    std::vector<std::string> vec;
    for (const char *sz : aszLines)
    {
        if (oslinuxudevadm.ParseLineUsb(&osusbfind, sz))
        {
            vec.push_back(std::to_string(osusbfind.eosusbpnp) + " " + osusbfind.szSerialNumber + " " + osusbfind.szFolder + " " +
                          std::to_string(osusbfind.lRev));
        }
    }
    // 258 is the revision 0102 read as hexadecimal: 1 times 256 plus 2.
    const std::vector<std::string> vecExpected = {"1 SIM0002 vsimusb 258", "2 SIM0002 vsimusb 0"};
    EXPECT_EQ(vecExpected, vec);
}

TEST(MonitorLinux, UdevadmLinesCompleteInterfacesByTheirKindInSysfs)
{
    TempDir tempdir;
    // A small copy of the sysfs tree. Both real interfaces have the type 1, and the "wireless"
    // folder is what makes wlp2s0 a Wi-Fi one. The loopback interface has the type 772 and gives
    // no event.
    const std::string strNet = tempdir.File("class/net");
    WriteText(strNet + "/enp3s0/type", "1\n");
    WriteText(strNet + "/wlp2s0/type", "1\n");
    std::filesystem::create_directories(strNet + "/wlp2s0/wireless");
    WriteText(strNet + "/lo/type", "772\n");
    // The root is a static setting that holds for every COsLinuxUdevadm of the process, so it is
    // set back at the end of the test.
    COsLinuxUdevadm::SetSysfsRoot(tempdir.Path().c_str());
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    struct Row
    {
        // eth9 has no folder in the tree, as is the case for an interface that has already gone.
        // Its removal still completes, as Ethernet.
        const char *szInterface;
        const char *szAction;
        int32_t i32Wire; // 0: the event never completes
    } arow[] = {{"enp3s0", "add", OS_USBWIRE_ETHER}, {"wlp2s0", "add", OS_USBWIRE_WIFI}, {"lo", "add", 0}, {"eth9", "remove", OS_USBWIRE_ETHER}};
    for (const Row &r : arow)
    {
        const std::string astr[] = {std::string("UDEV  [1.0] ") + r.szAction + "      /devices/virtual/net/" + r.szInterface + " (net)\n",
                                    "ID_OUI_FROM_DATABASE=Oui Inc.\n",
                                    "ID_MODEL_FROM_DATABASE=Model 9\n",
                                    std::string("INTERFACE=") + r.szInterface + "\n",
                                    "IFINDEX=7\n",
                                    "ID_NET_NAME_MAC=enx001122334455\n",
                                    "\n"};
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        bool blComplete = false;
        for (const std::string &str : astr)
        {
            // The parser stands on the left of the "or" on purpose: it must see every line, also
            // after an event was completed. The other way round, the short-circuit would skip it.
            blComplete = oslinuxudevadm.ParseLineNic(&osusbfind, str.c_str()) || blComplete;
        }
        EXPECT_EQ(r.i32Wire != 0, blComplete) << r.szInterface;
        if (blComplete)
        {
            EXPECT_EQ(r.i32Wire, osusbfind.eosusbwire);
            EXPECT_STREQ("Model 9", osusbfind.szDescription);
            EXPECT_STREQ(r.szInterface, osusbfind.szNicFriendlyName);
            EXPECT_STREQ("enx001122334455", osusbfind.szNicGuid);
            // The index comes from the IFINDEX line, and the friendly name and the identifier from
            // INTERFACE and ID_NET_NAME_MAC.
            EXPECT_EQ(7, osusbfind.lAdapterIndex);
        }
    }
    COsLinuxUdevadm::SetSysfsRoot(nullptr);
}

TEST(MonitorLinux, WifiNetworksComeFromIwgetidAndIwlist)
{
    TempDir tempdir;
    const std::string strIwgetid = tempdir.File("iwgetid"), strIwlist = tempdir.File("iwlist");
    // Both scripts answer in the form of the real tools and use the interface name they were given
    // as their first argument. Their output is fixed, so the test needs no wireless hardware.
    WriteText(strIwgetid, "#!/bin/sh\necho \"$1     ESSID:\\\"home net\\\"\"\n", 0700);
    // The second network's name is the two bytes written in octal as 303 and 251, which are c3 and
    // a9 in hexadecimal. They are no printable ASCII, and that is what the ssidnamehex check below
    // is about.
    WriteText(strIwlist, "#!/bin/sh\nprintf '%s\\n' \"$1 Scan completed :\" '          ESSID:\"home net\"' \"          ESSID:\\\"$(printf '\\303\\251')\\\"\" '          Quality=1'\n", 0700);
    COsLinuxUdevadm::SetPrograms(nullptr, strIwgetid.c_str(), strIwlist.c_str());
    // iwgetid's line gets a wait a shell can keep on a loaded machine.
    OsMonitorWaits osmonitorwaits = {};
    // The other waits stay 0. The fixture's short waits do not apply here, because this is a plain
    // test without it; the defaults are put back at the end.
    osmonitorwaits.i32IwgetidRead = 5000;
    OsMonitorSetWaits(&osmonitorwaits);
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_WIFI;
    strcpy(osusbfind.szNicFriendlyName, "wlan0");
    // Both entries are marked as listed before they go into the list that BuildNicList walks.
    osusbfind.bListed = 1;
    osdevicelist.LinkCreate(&osusbfind);
    osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    // The angle brackets would break the document if the name were not put into CDATA, which the
    // check with xmllint would also notice.
    strcpy(osusbfind.szNicFriendlyName, "eth<0>");
    osdevicelist.LinkCreate(&osusbfind);
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    // BuildNicList writes into a buffer of the caller and answers whether it could. It is far
    // larger than this text needs.
    std::vector<char> vec(65536);
    ASSERT_TRUE(oslinuxudevadm.BuildNicList(&osdevicelist, vec.data(), vec.size()));
    const std::string str = vec.data();
    EXPECT_NE(std::string::npos, str.find("<ssidname><![CDATA[home net]]></ssidname>"));
    EXPECT_NE(std::string::npos, str.find("<ssidnamehex><![CDATA[c3a9]]></ssidnamehex>"));
    // The network iwgetid names is marked as connected among those iwlist finds; here that is
    // "home net".
    EXPECT_NE(std::string::npos, str.find("<connected>true</connected>"));
    // The interface type is 6 for Ethernet and 71 for Wi-Fi, as the check at the end of the test
    // shows for the latter.
    EXPECT_NE(std::string::npos, str.find("<iftype>6</iftype>\r\n\t\t<ether>true</ether>"));
    EXPECT_NE(std::string::npos, str.find("<nicfriendlyname><![CDATA[eth<0>]]></nicfriendlyname>"));
    const std::string strFile = tempdir.File("nic.list");
    WriteText(strFile, str);
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + strFile + "'"));
    // Programs that cannot be run are logged; the interface is listed without networks.
    COsLinuxUdevadm::SetPrograms(nullptr, tempdir.File("missing-iwgetid").c_str(), strIwlist.c_str());
    {
        LogCapture logcapture(1);
        ASSERT_TRUE(oslinuxudevadm.BuildNicList(&osdevicelist, vec.data(), vec.size()));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> " + tempdir.File("missing-iwgetid") + " cannot be run...2"));
        EXPECT_TRUE(logcapture.Contains("Spawn failed..."));
        // The Wi-Fi element is followed directly by the end of the entry, so no network stands in
        // it, and the entry itself is still there.
        EXPECT_NE(std::string::npos, std::string(vec.data()).find("<iftype>71</iftype>\r\n\t\t<wifi>true</wifi>\r\n\t</nic>"));
    }
    // Null for a program puts its default back. The setting is static and would otherwise leave
    // later tests with paths into a deleted folder.
    COsLinuxUdevadm::SetPrograms(nullptr, nullptr, nullptr);
    OsMonitorSetWaits(nullptr);
}

// With no programs named, the system's own wireless tools are run (Debian
// keeps them in /sbin): asked about an interface that is not there, they
// answer nothing, and the interface is listed without networks.
TEST(MonitorLinux, WifiToolsAreFoundInTheSystemFolders)
{
    // Looked up by full path, because /sbin need not be in the search path of the user who runs
    // the tests.
    ASSERT_TRUE(NeedTool("/sbin/iwgetid", "wireless-tools"));
    ASSERT_TRUE(NeedTool("/sbin/iwlist", "wireless-tools"));
    COsLinuxUdevadm::SetPrograms(nullptr, nullptr, nullptr);
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_WIFI;
    // A name no interface is expected to have. Ten characters keep it within the 15 that Linux
    // allows, so the tools fail for want of the interface and not for the length of its name.
    strcpy(osusbfind.szNicFriendlyName, "vlmnowifi0");
    osusbfind.bListed = 1;
    osdevicelist.LinkCreate(&osusbfind);
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    std::vector<char> vec(65536);
    LogCapture logcapture(1);
    ASSERT_TRUE(oslinuxudevadm.BuildNicList(&osdevicelist, vec.data(), vec.size()));
    // Neither message may appear: the tools were found and started, and they merely had nothing to
    // say about this interface.
    EXPECT_FALSE(logcapture.Contains("cannot be run"));
    EXPECT_FALSE(logcapture.Contains("Spawn failed..."));
    EXPECT_NE(std::string::npos, std::string(vec.data()).find("<nicfriendlyname><![CDATA[vlmnowifi0]]></nicfriendlyname>"));
}

// ---------------------------------------------------------------------------
// The scanner service in its own process on the emulated bus, and a client.


TEST_F(Monitor, ServiceProcessOnTheEmulatedBusServesAClient)
{
    // Runs the service as a process on an emulated USB bus and a client in this process, so that
    // the whole path is covered: udev event, usb.list, the per-model list, the client's documents,
    // and back from a press to the program. The two sides share just the folders, the files in
    // them and a control socket.
    const std::string strTrace = m_folders.Temp("trace"), strControl = m_folders.Temp("control"), strMarker = m_folders.Temp("marker");
    const std::string strSocket = m_folders.Temp("service.sock"), strProgram = m_folders.Temp("button1.sh");
    std::filesystem::create_directories(strControl);
    WriteText(strProgram, "#!/bin/sh\necho pressed >> '" + strMarker + "'\n", 0700);
    WriteText(Filters() + "/vsimusb.filter", s_szUsbFilter);
    WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<text>Scan</text>\n\t\t\t<program>" +
                                                  strProgram + "</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
    // The text is no list at all, so its replacement by a document with "<devicelist>" shows that
    // the first scan has written the file anew.
    WriteText(Lists() + "/usb.list", "left from before");

    // The service runs on an emulated bus: its udev and device nodes are the testbed's.
    std::unique_ptr<Child> pchild;
    {
        // The variables are meant for the child, which inherits them at its start. They are gone
        // at the end of the block, so that the client monitor made later in this process does not
        // see a wire mask or a trace file.
        ScopedEnv envTsan("TSAN_OPTIONS", UsbBusTsanOptions(m_folders.Temp("tsan.supp")).c_str());
        ScopedEnv envMask("VPL_MONITORMASK", "9");
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        ScopedEnv envControl("VELLUM_DEVICELIB_CONTROL", strControl.c_str());
        std::vector<std::string> vecArgs = m_folders.Options();
        // The "--" separates the options of the bus program from the command it runs. Inserting at
        // the front puts it and the service ahead of the folder options; the service's own
        // switches follow at the end.
        vecArgs.insert(vecArgs.begin(), {"--", std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice"});
        vecArgs.insert(vecArgs.end(), {"--monitor", "--control", strSocket});
        pchild = std::make_unique<Child>(VELLUM_USBBUS, vecArgs);
    }
    std::vector<std::string> vecLines;
    ASSERT_TRUE(pchild->WaitReady(&vecLines));
    // An empty vector has no last element, so the size is asserted before back() is used.
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ("online", vecLines.back());
    // The filter report of the service's monitor is printed as lines of its own, and this one
    // tells that the filter in the folder was loaded.
    EXPECT_NE(vecLines.end(), std::find(vecLines.begin(), vecLines.end(), "\t\t<status>success</status>"));
    EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(Lists() + "/usb.list").find("<devicelist>") != std::string::npos; })) << "the old list goes, the first scan writes it";

    // A client of the new per-model lists.
    Documents documents;
    COsMonitor osmonitorClient(OS_MONITORMODE_CLIENT, nullptr, "client", Documents::Callback, &documents, 0, nullptr, 0, 1, 0);
    ASSERT_TRUE(osmonitorClient.MonitorStart(0));
    // Does from outside what MonitorUserChanged does in the other tests: logged on, session 5,
    // user operator.
    SendDatagram(strSocket, "user true 5 operator");

    // The scanner is plugged in.
    WriteText(m_folders.Temp("hub.umockdev"), UsbTreeRecord(UsbRootHub(1)));
    WriteText(m_folders.Temp("scanner.umockdev"), ScannerRecord("pci0000:00/0000:00:14.1/usb1/1-1", 2, "SIM0001"));
    ASSERT_TRUE(pchild->Write("add " + m_folders.Temp("hub.umockdev") + "\n"));
    // The bus program answers each command. The service writes its lines to the same output, hence
    // the search for a line that begins with "bus ".
    ASSERT_EQ("bus ok", LineWith(*pchild, "bus "));
    ASSERT_TRUE(pchild->Write("add " + m_folders.Temp("scanner.umockdev") + "\n"));
    ASSERT_EQ("bus ok", LineWith(*pchild, "bus "));
    // Waited for in the order of the path: first the service's list, then the client's document,
    // then the driver session. A failure then names the first stage that did not come about.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Lists() + "/usb.list").find("SIM0001") != std::string::npos; }));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + Lists() + "/usb.list'"));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>connected</event>") == 1; }));
    EXPECT_EQ(1u, documents.Count("SIM0001"));
    const std::string strSequence = "interfaceopen\nresourcelock\nsessionbegin\nsetocpbuttons\nregistercallback\nregistercallback\nresourceunlock\nresourceunlock\n";
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == strSequence; })) << ReadWholeFile(strTrace);

    // A press on the simulated scanner reaches the client and starts the button's program once.
    // The session's "monitoring" line comes after the unlocks: a press waits for it.
    const std::string strEvents = Lists() + "/vsimusb.events";
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strEvents).find("\"Event\":\"monitoring\"") != std::string::npos; }));
    WriteText(strControl + "/press", "1\n");
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<button>1</button>") == 1; }));
    std::string strOut;
    ASSERT_TRUE(NeedTool("jq", "jq"));
    EXPECT_EQ(0, RunTool("jq -r .EventSeqNum '" + strEvents + "'", &strOut));
    EXPECT_EQ("1\n", strOut);
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 1; }));
    WriteText(strControl + "/press", "1\n");
    // The second sequence number is read from the file, since the client's count of documents
    // alone would not tell a repeated press from the first one reported twice.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strEvents).find("\"EventSeqNum\":\"2\"") != std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return Lines(strMarker) == 2; }));

    // Unplugged: the session closes, usb.list loses it, the client hears of it.
    ASSERT_TRUE(pchild->Write("remove /sys/devices/pci0000:00/0000:00:14.1/usb1/1-1\n"));
    ASSERT_EQ("bus ok", LineWith(*pchild, "bus "));
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Lists() + "/usb.list").find("SIM0001") == std::string::npos; }));
    ASSERT_TRUE(WaitFor([&] { return documents.Count("<event>disconnected</event>") == 1; }));
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == strSequence + "sessionend\ninterfaceclose\n"; })) << ReadWholeFile(strTrace);

    // The client goes first. The service then removes its lists and its marker on the way out
    // without a client watching them.
    osmonitorClient.MonitorStop();
    ASSERT_TRUE(pchild->Write("stop\n"));
    // The bus program reports how the command it ran has ended before it ends itself, so the two
    // results are checked one after the other.
    EXPECT_EQ("bus exit 0", LineWith(*pchild, "bus "));
    EXPECT_EQ(0, pchild->Wait());
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/usb.list"));
    EXPECT_FALSE(std::filesystem::exists(Lists() + "/online"));
    EXPECT_EQ(2u, Lines(strMarker));
}

// The service's monitor keeps running without its marker, but the stand-in
// service must not pass itself off as on line: a marker that cannot be taken
// ends it with 2 at once. (The limit on the wait only keeps a fault from
// hanging the run; the exit status decides.)
TEST_F(Monitor, ServiceWhoseMarkerCannotBeTakenEnds)
{
    // Puts three different obstacles in the marker's place and runs the service against each. It
    // has to end with 2, say why, print no "ready" and leave the obstacle alone. A last run with
    // the place free shows that the obstacles were the reason.
    const std::string strService = std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", strOnline = Lists() + "/online";
    // Wire mask 8: forced, no wire, so that only the marker is at stake.
    ScopedEnv envMask("VPL_MONITORMASK", "8");
    // The command is composed for a shell, so each option is put in single quotes, and standard
    // error is joined to the output to be searched along with it.
    std::string strCommand = "timeout -s KILL 120 '" + strService + "'";
    for (const std::string &str : m_folders.Options())
    {
        strCommand += " '" + str + "'";
    }
    strCommand += " --monitor 2>&1";
    // Lives outside the loop, because the lock of the third case has to be held while the service
    // runs and not just while the case is set up.
    COsFile osfileHolder;
    struct Row
    {
        const char *szCase;
        // Prepares the obstacle. An ASSERT inside such a function leaves that function and not the
        // test, so a failed preparation is reported and the row still runs.
        std::function<void()> fnPlace;
    } arow[] = {
        {"a folder", [&] { std::filesystem::create_directories(strOnline + "/inside"); }},
        {"a link to a file", [&] {
             WriteText(m_folders.Temp("elsewhere"), "");
             std::filesystem::create_symlink(m_folders.Temp("elsewhere"), strOnline);
         }},
        // Another holder: the service's lock waits its 3 s in vain.
        {"a marker someone holds", [&] {
             WriteText(strOnline, "");
             ASSERT_EQ(OS_STS_SUCCESS, osfileHolder.Open(strOnline.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
             ASSERT_EQ(OS_STS_SUCCESS, osfileHolder.Lock(0, 1, 0, "holder"));
         }},
    };
    for (const Row &row : arow)
    {
        // The holder has to let go before the marker is removed, so that a later row or the final
        // run does not meet a lock of an earlier one.
        if (osfileHolder.IsOpen())
        {
            osfileHolder.Close();
        }
        std::filesystem::remove_all(strOnline);
        row.fnPlace();
        std::string strOut;
        EXPECT_EQ(2, RunShell(strCommand, &strOut)) << row.szCase << ": " << strOut;
        EXPECT_NE(std::string::npos, strOut.find("vtscannerservice: the monitor does not run\n")) << row.szCase << ": " << strOut;
        // A program that waits for "ready" must not be led to believe that the service is on line.
        EXPECT_EQ(std::string::npos, strOut.find("ready")) << row.szCase;
        EXPECT_TRUE(std::filesystem::exists(strOnline)) << row.szCase << ": what stood in the marker's place stays";
    }

    // With the place free the same service holds the marker until SIGTERM.
    osfileHolder.Close();
    // All obstacles were left in place by the service, so the test itself removes the last one.
    // After that the service can take the marker, and it removes the file again when it ends.
    std::filesystem::remove_all(strOnline);
    std::vector<std::string> vecArgs = m_folders.Options();
    vecArgs.push_back("--monitor");
    Child child(strService, vecArgs);
    std::vector<std::string> vecLines;
    ASSERT_TRUE(child.WaitReady(&vecLines));
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ("online", vecLines.back());
    child.Kill(SIGTERM);
    EXPECT_EQ(0, child.Wait());
    EXPECT_FALSE(std::filesystem::exists(strOnline));
}

// ---------------------------------------------------------------------------
// The Linux USB watcher: udevadm monitor (and lsusb -v for its first listing)
// on the emulated bus, in a program of its own.

namespace
{
// The watcher's records and the bus's answers to a run of commands, which come
// in either order: lines until there are as many of each as asked.
std::vector<std::string> Records(Child &a_child, size_t a_sizetRecords, size_t a_sizetBus, std::vector<std::string> *a_pvecBus)
{
    // Reads on until both numbers are reached, because the watcher and the bus write independently
    // of each other. If the last answer of the bus comes late, further records may be read in the
    // meantime; they are returned too, so a surplus shows up in the caller's comparison.
    std::vector<std::string> vec;
    while (vec.size() < a_sizetRecords || a_pvecBus->size() < a_sizetBus)
    {
        const std::string str = a_child.Line();
        // An empty line means that no more output came. The lists are then short, and the caller's
        // comparison reports what is absent instead of the loop waiting for it.
        if (str.empty())
        {
            break;
        }
        // compare gives 0 for a match of the first seven characters. Lines of another kind, such
        // as "ready", are dropped.
        if (!str.compare(0, 7, "record "))
        {
            vec.push_back(str);
        }
        else if (!str.compare(0, 4, "bus "))
        {
            a_pvecBus->push_back(str);
        }
    }
    return vec;
}

// Threads of this process.
size_t Threads()
{
    // The kernel keeps one entry in this folder for each thread of the process, so the distance
    // between the two iterators is the number of threads, the caller included.
    return (size_t)std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}
} // namespace

TEST_F(Monitor, UdevadmWatcherFollowsScannersOnTheEmulatedBus)
{
    // Runs the watcher in a process of its own on the emulated bus and reads its records from the
    // output. Besides the device events it checks the first listing through lsusb, the usb.list
    // file after each step and, at the end, that no process or descriptor is left.
    const std::string strFilter = m_folders.Temp("usb.filter"), strHub = m_folders.Temp("hub.umockdev");
    const std::string strScanner1 = m_folders.Temp("scanner1.umockdev"), strScanner2 = m_folders.Temp("scanner2.umockdev");
    const std::string strOther = m_folders.Temp("other.umockdev"), strUsbList = Lists() + "/usb.list";
    WriteText(strFilter, s_szUsbFilter);
    WriteText(strHub, UsbTreeRecord(UsbRootHub(1)));
    WriteText(strScanner1, ScannerRecord("pci0000:00/0000:00:14.1/usb1/1-1", 2, "SIM0001"));
    WriteText(strScanner2, ScannerRecord("pci0000:00/0000:00:14.1/usb1/1-2", 3, "SIM0002"));
    // The same vendor but product 0a99, which the filter does not hold. Its serial number must
    // appear neither in a record nor in usb.list.
    WriteText(strOther, ScannerRecord("pci0000:00/0000:00:14.1/usb1/1-3", 4, "OTHER09", 0x0a99));

    // The hub and the first scanner are on the bus when the watcher starts.
    std::vector<std::string> vecArgs = {"--add", strHub, "--add", strScanner1, "--", VELLUM_LINUXWATCH};
    for (const std::string &str : m_folders.Options())
    {
        vecArgs.push_back(str);
    }
    // These follow the "--" and the watcher's name and are therefore the watcher's own options.
    // --lsusb is what makes the first listing find the scanner that is on the bus already.
    vecArgs.insert(vecArgs.end(), {"--lsusb", "--filter", strFilter});
    Child child(VELLUM_USBBUS, vecArgs);
    // lsusb -v lists it (the last device of its output) before usb.list is written.
    EXPECT_EQ("record 1 1d6b:0a01 SIM0001 vsimusb 200 unlisted", child.Line());
    // The steps below must not begin earlier: an event sent before udevadm listens would be lost,
    // and the wait for its record would be in vain.
    ASSERT_TRUE(child.WaitReady()) << "udevadm monitor listens on the bus";
    EXPECT_NE(std::string::npos, ReadWholeFile(strUsbList).find("SIM0001"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + strUsbList + "'"));

    struct Step
    {
        // The commands of one step are sent together and their effects are looked at together. In
        // a record the number before the last word is the USB version: 200 from the lsusb listing,
        // and 0 for the records of udev events in the steps.
        std::vector<std::string> vecCommands;
        std::vector<std::string> vecRecords; // the watcher's, in order
        std::vector<const char *> vecListed; // serial numbers usb.list names once afterwards
        std::vector<const char *> vecUnlisted;
    } astep[] = {
        // A device the filter does not hold is passed over; the scanner arrives after usb.list
        // names it, at each of the bus's two "add" events, and is listed once.
        {{"add " + strOther, "add " + strScanner2},
         {"record 1 1d6b:0a01 SIM0002 vsimusb 0 listed", "record 1 1d6b:0a01 SIM0002 vsimusb 0 listed"},
         {"SIM0001", "SIM0002"},
         {"OTHER09"}},
        // A removal reaches the watcher after usb.list has lost it; the hub's change completes nothing.
        {{"remove /sys/devices/pci0000:00/0000:00:14.1/usb1/1-1"}, {"record 2 1d6b:0a01 SIM0001 vsimusb 0 unlisted"}, {"SIM0002"}, {"SIM0001"}},
        {{"add " + strScanner1},
         {"record 1 1d6b:0a01 SIM0001 vsimusb 0 listed", "record 1 1d6b:0a01 SIM0001 vsimusb 0 listed"},
         {"SIM0001", "SIM0002"},
         {}},
        {{"remove /sys/devices/pci0000:00/0000:00:14.1/usb1/1-2"}, {"record 2 1d6b:0a01 SIM0002 vsimusb 0 unlisted"}, {"SIM0001"}, {"SIM0002"}},
    };
    for (const Step &step : astep)
    {
        for (const std::string &str : step.vecCommands)
        {
            // Commands go to the bus program's standard input, one on a line; its answers are
            // collected in vecBus by Records.
            ASSERT_TRUE(child.Write(str + "\n"));
        }
        std::vector<std::string> vecBus;
        // The records are compared in order. The two equal ones for an arrival are expected
        // because the bus raises two "add" events for it.
        EXPECT_EQ(step.vecRecords, Records(child, step.vecRecords.size(), step.vecCommands.size(), &vecBus)) << step.vecCommands[0];
        EXPECT_EQ(std::vector<std::string>(step.vecCommands.size(), "bus ok"), vecBus);
        const std::string str = ReadWholeFile(strUsbList);
        for (const char *sz : step.vecListed)
        {
            const size_t sizet = str.find(sz);
            EXPECT_NE(std::string::npos, sizet) << sz;
            // A second search behind the first hit must find nothing. This is how a device that
            // was announced twice and entered twice would be caught.
            EXPECT_EQ(std::string::npos, str.find(sz, sizet + 1)) << sz;
        }
        for (const char *sz : step.vecUnlisted)
        {
            EXPECT_EQ(std::string::npos, str.find(sz)) << sz;
        }
        EXPECT_EQ(0, RunTool("xmllint --noout '" + strUsbList + "'"));
    }

    // Stopped: udevadm is gone and reaped, and every descriptor the watcher opened is closed.
    ASSERT_TRUE(child.Write("stop\n"));
    const std::string strStopped = LineWith(child, "stopped ");
    // The starting values are chosen so that the two descriptor counts differ. If the line could
    // not be read, the later comparison would not succeed by chance.
    int iChildrenBefore = -1, iChildrenAfter = -1, iFdsBefore = -1, iFdsAfter = -2;
    ASSERT_EQ(4, sscanf(strStopped.c_str(), "stopped children %d %d descriptors %d %d", &iChildrenBefore, &iChildrenAfter, &iFdsBefore, &iFdsAfter)) << strStopped;
    // One child before the stop shows that udevadm was really running, so the 0 afterwards is a
    // result and not the normal state. The watcher counts zombies as well.
    EXPECT_EQ(1, iChildrenBefore) << "udevadm ran";
    EXPECT_EQ(0, iChildrenAfter) << "no child left, not even a zombie";
    EXPECT_EQ(iFdsBefore, iFdsAfter);
    EXPECT_EQ("bus exit 0", LineWith(child, "bus "));
    EXPECT_EQ(0, child.Wait());
}

TEST_F(Monitor, UdevadmStoppedRightAfterItsStartLeavesNoProcessOrDescriptor)
{
    // Stops the watcher at once after its start, when its thread may not yet have read anything.
    // The program in udevadm's place says nothing and lives until its input is closed, so the stop
    // alone has to end and reap it.
    TempDir tempdir;
    // A monitor that prints nothing and waits for its input to end.
    const std::string strUdevadm = tempdir.File("udevadm");
    // exec lets cat take the shell's place, so the watcher has exactly one child and the count
    // rises by exactly one.
    WriteText(strUdevadm, "#!/bin/sh\nexec cat\n", 0700);
    COsLinuxUdevadm::SetPrograms(strUdevadm.c_str(), nullptr, nullptr);
    // Taken before the first watcher. Both numbers have to be reached again after each stop, so
    // that a leak of one run is noticed in that run.
    const int iChildren = ProcChildren(), iDescriptors = ProcDescriptors();
    // Mode 1 watches USB devices and mode 2 network interfaces. Mode 1 is run a second time to see
    // that the other one has left nothing behind.
    for (int32_t i32Mode : {1, 2, 1})
    {
        COsLinuxUdevadm oslinuxudevadm(nullptr);
        ASSERT_TRUE(oslinuxudevadm.MonitorStart(i32Mode, nullptr, nullptr, nullptr));
        // The child exists as soon as MonitorStart returns, without a wait. The stop below is
        // therefore a stop of a running program.
        EXPECT_EQ(iChildren + 1, ProcChildren()) << i32Mode;
        oslinuxudevadm.MonitorStop();
        EXPECT_EQ(iChildren, ProcChildren()) << i32Mode << ": no child left, not even a zombie";
        EXPECT_EQ(iDescriptors, ProcDescriptors()) << i32Mode;
    }
    COsLinuxUdevadm::SetPrograms(nullptr, nullptr, nullptr);
}

TEST_F(Monitor, UdevadmMissingIsLoggedAndItsWatcherEnds)
{
    // The watcher writes usb.list from its empty first listing, and the test reads the file.
    // Without this the file would not be written.
    COsDeviceList::SetUpdateFileArmed(true);
    COsLinuxUdevadm::SetPrograms("/nonexistent/udevadm", nullptr, nullptr);
    // A sanitizer's runtime starts a thread of its own with the first one made.
    std::thread([] {}).join();
    // Counted after the short-lived thread above, so that a helper thread of a sanitizer is
    // already part of the number that the worker's end has to restore.
    const size_t sizetThreads = Threads();
    {
        LogCapture logcapture(1);
        COsDeviceList osdevicelist;
        std::vector<int> vecEvents;
        COsLinuxUdevadm oslinuxudevadm(nullptr);
        // MonitorStart succeeds although the program does not exist: the failure shows up in the
        // log and in the worker's end, not in the result.
        ASSERT_TRUE(oslinuxudevadm.MonitorStart(
            1, &osdevicelist, [](OsUsbFind *a_posusbfind, void *a_pv) { ((std::vector<int> *)a_pv)->push_back(a_posusbfind->eosusbpnp); }, &vecEvents));
        EXPECT_TRUE(WaitFor([&] { return logcapture.Contains("Spawn failed..."); }));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> /nonexistent/udevadm cannot be run...2"));
        // The worker has to end by itself here. MonitorStop comes later and then meets a watcher
        // whose thread is already gone.
        EXPECT_TRUE(WaitFor([&] { return Threads() == sizetThreads; })) << "the worker ends";
        // Without ForceUseLsusb the first listing is empty: usb.list names no device.
        const std::string str = ReadWholeFile(Lists() + "/usb.list");
        EXPECT_NE(std::string::npos, str.find("<devicelist>")) << str;
        EXPECT_EQ(std::string::npos, str.find("<device>")) << str;
        oslinuxudevadm.MonitorStop();
        // Read after the stop, when no callback can write to the vector any more.
        EXPECT_TRUE(vecEvents.empty());
    }
    COsLinuxUdevadm::SetPrograms(nullptr, nullptr, nullptr);
}

// The network watcher on a udevadm that prints recorded lines: an event that
// leaves the interface list as it was writes nothing and calls no one; a
// watcher stopped and started again writes its list again, although it is the
// list its last run wrote.
TEST_F(Monitor, UdevadmNetworkWatcherWritesOnlyChangedListsAndAgainAfterARestart)
{
    // Replaces udevadm by a script that prints prepared events and ends. The one watcher object is
    // started twice, and the writes are counted by their log line, the calls by the callback.
    TempDir tempdir;
    for (const char *sz : {"eth0", "eth1"})
    {
        WriteText(tempdir.File(std::string("class/net/") + sz + "/type"), "1\n");
    }
    COsLinuxUdevadm::SetSysfsRoot(tempdir.Path().c_str());
    // Composes an event with the header line, two properties and the blank line that completes it.
    auto Event = [](const char *a_szAction, const char *a_szInterface, int a_iIndex) {
        return std::string("UDEV  [1.0] ") + a_szAction + "   /devices/virtual/net/" + a_szInterface + " (net)\nINTERFACE=" + a_szInterface +
               "\nIFINDEX=" + std::to_string(a_iIndex) + "\n\n";
    };
    struct Run
    {
        std::string strLines;
        std::vector<std::string> vecCalls;
        size_t sizetWrites;
    } arun[] = {
        {Event("add", "eth0", 2) + Event("change", "eth0", 2) + Event("add", "eth1", 3) + Event("remove", "eth1", 3), {"eth0 1", "eth1 1", "eth1 2"}, 3},
        {Event("add", "eth0", 2), {"eth0 1"}, 1},
    };
    const std::string strUdevadm = tempdir.File("udevadm"), strLines = tempdir.File("lines");
    WriteText(strUdevadm, "#!/bin/sh\ncat '" + strLines + "'\n", 0700);
    COsLinuxUdevadm::SetPrograms(strUdevadm.c_str(), nullptr, nullptr);
    const std::string strNicList = Lists() + "/nic.list";
    // Declared outside the loop on purpose: the second run is a restart of the same object, which
    // still knows the list it wrote last.
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    for (const Run &run : arun)
    {
        WriteText(strLines, run.strLines);
        // The file is removed between the runs. A watcher that compared with its remembered list
        // alone would write nothing in the second run, and the file would stay away.
        std::filesystem::remove(strNicList);
        LogCapture logcapture(5);
        std::vector<std::string> vecCalls;
        std::mutex mutex;
        // The callback gets a single pointer, so the vector and its mutex travel together in a
        // pair.
        std::pair<std::vector<std::string> *, std::mutex *> pair(&vecCalls, &mutex);
        ASSERT_TRUE(oslinuxudevadm.MonitorStart(
            2, nullptr,
            [](OsUsbFind *a_posusbfind, void *a_pv) {
                auto *ppair = (std::pair<std::vector<std::string> *, std::mutex *> *)a_pv;
                std::lock_guard<std::mutex> lock(*ppair->second);
                ppair->first->push_back(std::string(a_posusbfind->szNicFriendlyName) + " " + std::to_string(a_posusbfind->eosusbpnp));
            },
            &pair));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return vecCalls.size() >= run.vecCalls.size();
        }));
        // The watcher is stopped before the calls are compared without the lock. The wait above
        // only makes sure that enough of them have come; a surplus call would still show.
        oslinuxudevadm.MonitorStop();
        EXPECT_EQ(run.vecCalls, vecCalls);
        EXPECT_EQ(run.sizetWrites, logcapture.Count("usbpnp>>> COsDnsNics::UpdateList: nic.list "));
        const std::string str = ReadWholeFile(strNicList);
        EXPECT_NE(std::string::npos, str.find("<nicfriendlyname><![CDATA[eth0]]></nicfriendlyname>")) << str;
        // After the first run eth1 has come and gone, so in both runs eth0 is the one interface
        // left in the file.
        EXPECT_EQ(std::string::npos, str.find("eth1")) << str;
    }
    COsLinuxUdevadm::SetPrograms(nullptr, nullptr, nullptr);
    COsLinuxUdevadm::SetSysfsRoot(nullptr);
}

// ---------------------------------------------------------------------------
// Sessions through the HTTP-event library, busy replies, the filter setting's failures.

TEST_F(Monitor, NetworkDeviceSessionGoesThroughTheEventLibrary)
{
    // A network device does not use the model's device library but its event library, whose tasks
    // are monitorbegin and userchanged in place of the lock, session and panel of USB. The test
    // follows one session from the connected document over a change of the user to the
    // disconnected one.
    m_folders.Install("vsimnet");
    const std::string strTrace = m_folders.Temp("trace");
    ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
    WriteText(Filters() + "/vsimnet.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    // Set before the device is connected, so the session passes the user on right after
    // monitorbegin. Without a user set there would be no "userchanged" in the first trace.
    osmonitor.MonitorUserChanged("true", "2", "ann");
    const char szDocument[] = "<callback>\n\t<event>connected</event>\n\t<device>\r\n\t\t<folder>vsimnet</folder>\r\n\t\t<wire>ether</wire>\r\n\t\t<ether>\r\n"
                              "\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber>N7</serialnumber>\r\n\t\t</ether>\r\n\t</device>\r\n\n</callback>";
    COsMonitor::OnEvent(&osmonitor, szDocument);
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == "interfaceopen\nmonitorbegin\nuserchanged\n"; })) << ReadWholeFile(strTrace);
    EXPECT_EQ("true\n2\nann", ReadWholeFile(Lists() + "/user.list"));
    osmonitor.MonitorUserChanged("false", "2", "ann");
    // The change reaches the open session within the call, so the trace is compared without a
    // wait.
    EXPECT_EQ("interfaceopen\nmonitorbegin\nuserchanged\nuserchanged\n", ReadWholeFile(strTrace));
    // Carries just wire, ids and serial number, which is enough for the cache to be found. The
    // session is ended and the interface closed before OnEvent returns.
    COsMonitor::OnEvent(&osmonitor, "<callback>\n\t<event>disconnected</event>\n\t<device><ether><vid>0x1d6b</vid><pid>0x0a02</pid><serialnumber>N7</serialnumber></ether></device></callback>");
    EXPECT_EQ("interfaceopen\nmonitorbegin\nuserchanged\nuserchanged\nmonitorend\ninterfaceclose\n", ReadWholeFile(strTrace));
}

TEST_F(Monitor, BusyDriverIsAskedAgainAndARefusedLockIsRetried)
{
    // The driver answers the first four requests for the lock as busy and grants the fifth. The
    // repeats happen inside one task, so neither the interface is closed nor the whole attempt
    // started over, as it would be after a refusal.
    const std::string strTrace = m_folders.Temp("trace");
    ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
    // Four busy answers, then the lock: five tries of one task.
    ScopedEnv envBusy("VELLUM_DEVICELIB_BUSY", "resourcelock:4");
    WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    ASSERT_NO_FATAL_FAILURE(ConnectUsb(osmonitor, "B1"));
    // The two unlocks are the last tasks of the opening, which makes them the sign that the trace
    // is complete.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace).find("resourceunlock\nresourceunlock\n") != std::string::npos; })) << ReadWholeFile(strTrace);
    EXPECT_EQ("interfaceopen\nresourcelock\nresourcelock\nresourcelock\nresourcelock\nresourcelock\nsessionbegin\nsetocpbuttons\nregistercallback\n"
              "registercallback\nresourceunlock\nresourceunlock\n",
              ReadWholeFile(strTrace));
    EXPECT_EQ(0u, std::filesystem::exists(Filters() + "/vsimusb.buttons")) << "a panel without a usable button is deleted";
}

// The language a session begins with: the configured one less "l_", else the
// platform's lexicon language when the driver lists it exactly, else en_usa;
// a configured name that cannot be a session language is refused and logged.
TEST_F(Monitor, SessionLanguageComesFromTheSettingOrTheDriversList)
{
    COsLocale oslocale;
    ASSERT_EQ(OS_STS_SUCCESS, SetLanguage(&oslocale, "de_deu"));
    // A guard on the setup: rows without a configured language depend on the lexicon language
    // being de_deu.
    ASSERT_STREQ("de_deu", GetLanguageLexicon(&oslocale, OS_LANGUAGE_NONE));
    // Thirty-one characters are the longest language name a session takes. With "l_" in front the
    // name is still accepted, because the prefix is cut off first, while 32 characters without it
    // are refused.
    const std::string str31(31, 'x');
    struct Row
    {
        std::string strDefault;
        const char *szListed;
        std::string strExpect;
        bool blRefused;
    };
    // The prefix is removed in either case of its letter, but not out of the middle of
    // "xl_fr_fra". The driver's list is not asked when a name is configured. Without one, de_deu
    // has to stand in the list as an entry of its own; de_deux and xde_deu contain it and do not
    // count.
    const Row arow[] = {
        {"fr_fra", "en_usa,de_deu", "fr_fra", false},
        {"l_fr_fra", "en_usa,de_deu", "fr_fra", false},
        {"L_it_ita", "en_usa,de_deu", "it_ita", false},
        {"xl_fr_fra", "en_usa,de_deu", "xl_fr_fra", false},
        {"", "en_usa,de_deu", "de_deu", false},
        {"", "en_usa,fr_fra", "en_usa", false},
        {"", "en_usa,de_deux,xde_deu", "en_usa", false},
        {"", "", "en_usa", false},
        {"l_" + str31, "en_usa,de_deu", str31, false},
        {str31 + "y", "en_usa,de_deu", "en_usa", true},
        {"l_", "en_usa,de_deu", "en_usa", true},
    };
    int iRow = 0;
    for (const Row &row : arow)
    {
        const std::string strCase = "<" + row.strDefault + "> <" + row.szListed + ">";
        // Separate files for each row, since the simulated library appends its tasks and an older
        // session would satisfy the wait at once.
        const std::string strTrace = m_folders.Temp("trace" + std::to_string(iRow)), strLanguage = m_folders.Temp("language" + std::to_string(iRow));
        iRow++;
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        ScopedEnv envListed("VELLUM_DEVICELIB_LANGUAGES", row.szListed);
        ScopedEnv envLanguage("VELLUM_DEVICELIB_SESSIONLANGUAGE", strLanguage.c_str());
        CfgValue cfgDefault(OS_CFGTAG_DEFAULTLANGUAGE, row.strDefault);
        // Written again for each row, because a panel without a usable button is deleted while the
        // session opens.
        WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
        LogCapture logcapture(1);
        {
            COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
            ASSERT_NO_FATAL_FAILURE(ConnectUsb(osmonitor, "L" + std::to_string(iRow)));
            ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace).find("resourceunlock\nresourceunlock\n") != std::string::npos; }))
                << strCase << ReadWholeFile(strTrace);
        }
        EXPECT_EQ(row.strExpect + "\n", ReadWholeFile(strLanguage)) << strCase;
        // The refusal quotes the configured value as it was, prefix included. The rows that fall
        // back for want of a setting must not log it.
        EXPECT_EQ(row.blRefused, logcapture.Contains("DefaultLanguage names no session language, using en_usa...<" + row.strDefault + ">")) << strCase;
    }
}

// One initialisation of a cache's session, path by path: the tasks the driver
// saw, whether the reconnection thread is to retry and after what, and the line
// that tells why.
TEST_F(Monitor, SessionInitialisationTakesEachPathOfItsDevice)
{
    OsUsbFind osusbfind = UsbRecord("D1");
    // A complete connected document, callback frame included, serves as the device description.
    // The shorter ones below are bare device elements, and a cache accepts both.
    char szUsb[OS_MONITOR_DOCUMENTSIZE];
    ASSERT_TRUE(COsMonitor::BuildDocument("connected", &osusbfind, szUsb, sizeof(szUsb)));
    const std::string strNet = "<device><folder>vsimusb</folder><wire>ether</wire><ether><vid>0x1d6b</vid><pid>0x0a01</pid></ether></device>";
    const std::string strM50Net = "<device><folder>vpl_m50net</folder><wire>ether</wire><ether><vid>0x1d6b</vid><pid>0x0a03</pid></ether></device>";
    // The same folder over USB takes another way: off USB the attempt ends before a library is
    // looked for, and on USB it gets as far as the library, which is not installed here.
    const std::string strM50Usb = "<device><folder>vpl_m50net</folder><wire>usb</wire><usb><vid>0x1d6b</vid><pid>0x0a03</pid></usb></device>";
    const std::string strSession = "interfaceopen\nresourcelock\nsessionbegin\nsetocpbuttons\nregistercallback\nregistercallback\nresourceunlock\nresourceunlock\n";
    const char szPrefix[] = "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: ";
    // szFail names the task the driver refuses. blDone false means that the attempt is to be
    // repeated, after i32Delay; a delay of -1 is found in the rows that end without a session.
    // vecLog lists the lines that give the reason.
    struct Row
    {
        const char *szCase;
        std::string strDocument;
        const char *szFail;
        bool blWizard, blMarker;
        bool blDone;
        int32_t i32Delay;
        std::string strTrace;
        std::vector<std::string> vecLog;
    };
    const Row arow[] = {
        {"vpl_m50net off USB", strM50Net, nullptr, false, false, true, -1, "", {"exit...1"}},
        {"vpl_m50net on USB", strM50Usb, nullptr, false, false, true, -1, "", {"Device LoadLibrary <" + m_folders.System() + "/vpl_m50net/lib/device.so>, could not find or load DLL file..."}},
        {"network device, device library", strNet, nullptr, false, false, true, -1, "", {"not loading the driver (it's only used for USB buttons)..."}},
        {"interfaceopen refused", szUsb, "interfaceopen", false, false, true, -1, "interfaceopen\ninterfaceclose\n", {"interfaceopen failed...<"}},
        {"resourcelock refused", szUsb, "resourcelock", false, false, false, 0, "interfaceopen\nresourcelock\ninterfaceclose\n", {"resourcelock failed...<"}},
        {"wizard, no filter set", szUsb, nullptr, true, false, false, 1000, "", {"skip monitoring while setupwizard is running...<"}},
        {"wizard, filter set",
         szUsb,
         nullptr,
         true,
         true,
         true,
         0,
         "interfaceopen\nresourcelock\nsessionbegin\nregistercallback\nregistercallback\nresourceunlock\nresourceunlock\n",
         {".filterset detected while setupwizard is running...<", "UpdateOcp failed...", "exit button init successful..."}},
        {"session", szUsb, nullptr, false, false, true, 0, strSession, {"exit button init successful..."}},
    };
    const std::string strEvents = Lists() + "/vsimusb.events", strMarker = Filters() + "/vsimusb.pifilterset";
    int iRow = 0;
    for (const Row &row : arow)
    {
        const std::string strTrace = m_folders.Temp("init" + std::to_string(iRow++));
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        ScopedEnv envFail("VELLUM_DEVICELIB_FAIL", row.szFail);
        // Destroyed at the end of the row, so a wizard of one row does not hold up the next.
        std::unique_ptr<NamedProgram> pwizard;
        if (row.blWizard)
        {
            pwizard = std::make_unique<NamedProgram>(m_folders, "set_up_wizard");
            ASSERT_TRUE(WaitFor([] { return OsUsbIsSetupRunning(1, nullptr); })) << row.szCase;
        }
        std::filesystem::remove(strMarker);
        // The marker says that the filter has been set while the wizard runs. With it the session
        // opens, but without sending the panel.
        if (row.blMarker)
        {
            WriteText(strMarker, "1");
        }
        // Removed so that the file's existence at the end of the row tells something about this
        // row's session.
        std::filesystem::remove(strEvents);
        WriteText(Filters() + "/vsimusb.buttons",
                  "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>/bin/true</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
        LogCapture logcapture(5);
        // The cache is made without a manager and has no reconnection thread.
        // InitializeButtonMonitoring therefore runs on the test's own thread, once, and its
        // results can be looked at directly.
        COsMonitorCache osmonitorcache(0, row.strDocument.c_str(), "false", "", "ann", nullptr, nullptr);
        // A value no path gives back, so a delay that was not written would be noticed.
        int32_t i32Delay = 12345;
        EXPECT_EQ(row.blDone, osmonitorcache.InitializeButtonMonitoring(&i32Delay)) << row.szCase;
        EXPECT_EQ(row.i32Delay, i32Delay) << row.szCase;
        EXPECT_EQ(row.strTrace, ReadWholeFile(strTrace)) << row.szCase;
        for (const std::string &str : row.vecLog)
        {
            EXPECT_TRUE(logcapture.Contains(szPrefix + str)) << row.szCase << ": " << str;
        }
        // The monitoring line follows a session that got the device's lock, and only that.
        const bool blLocked = row.strTrace.find("sessionbegin") != std::string::npos;
        EXPECT_EQ(blLocked, std::filesystem::exists(strEvents)) << row.szCase;
        if (blLocked)
        {
            std::string strOut;
            EXPECT_EQ(0, RunTool("jq -r '.Event + \" \" + .EventSeqNum + \" \" + .username' '" + strEvents + "'", &strOut)) << row.szCase;
            // The line is an event of the kind "monitoring", and its sequence number is the word
            // "skip", so it is not counted among the presses.
            EXPECT_EQ("monitoring skip ann\n", strOut) << row.szCase;
        }
    }
    std::filesystem::remove(strMarker);
}

// A press the driver reports while the session is still opening (here while
// it answers "resourceunlock") is newer than the session's monitoring line:
// the events file keeps the press.
TEST_F(Monitor, PressWhileTheSessionOpensIsNotOverwrittenByItsMonitoringLine)
{
    // The cache is driven directly, as in the test above, so the press can be placed at an exact
    // point of the opening: the driver reports it while it answers the first resourceunlock. The
    // sequence number in the events file then is 2 and the event is button 1.
    OsUsbFind osusbfind = UsbRecord("D1");
    char szUsb[OS_MONITOR_DOCUMENTSIZE];
    ASSERT_TRUE(COsMonitor::BuildDocument("connected", &osusbfind, szUsb, sizeof(szUsb)));
    struct Row
    {
        const char *szPressAt;
        const char *szEvents;
    } arow[] = {{nullptr, "monitoring skip\n"}, {"resourceunlock:1", "1 2\n"}};
    const std::string strEvents = Lists() + "/vsimusb.events";
    std::filesystem::create_directories(Lists());
    WriteText(Filters() + "/vsimusb.buttons",
              "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>/bin/true</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
    for (const Row &row : arow)
    {
        ScopedEnv envPress("VELLUM_DEVICELIB_PRESSAT", row.szPressAt);
        // Without this the file of the first row would still be there, and a session that wrote
        // nothing would look like one that wrote the monitoring line.
        std::filesystem::remove(strEvents);
        LogCapture logcapture(5);
        COsMonitorCache osmonitorcache(0, szUsb, "false", "", "ann", nullptr, nullptr);
        int32_t i32Delay = 12345;
        EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&i32Delay));
        std::string strOut;
        EXPECT_EQ(0, RunTool("jq -r '.Event + \" \" + .EventSeqNum' '" + strEvents + "'", &strOut));
        EXPECT_EQ(row.szEvents, strOut) << (row.szPressAt ? row.szPressAt : "no press");
        // The log line is expected exactly when a press came first, so the skipped write is
        // deliberate and visible.
        EXPECT_EQ(row.szPressAt != nullptr,
                  logcapture.Contains("usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: a press came first, the monitoring line is not written...2"));
    }
}

// The set-panel task has 64 KiB: a panel file (its images included) that
// does not fit is not sent cut short; the session opens without it.
TEST_F(Monitor, PanelTooLargeForItsTaskIsNotSentCutShort)
{
    OsUsbFind osusbfind = UsbRecord("D1");
    char szUsb[OS_MONITOR_DOCUMENTSIZE];
    ASSERT_TRUE(COsMonitor::BuildDocument("connected", &osusbfind, szUsb, sizeof(szUsb)));
    struct Row
    {
        // 60,000 characters and the elements around them stay below 65,536, 70,000 do not. The
        // usable button is the same in both rows, so the size alone decides.
        size_t sizetImage;
        bool blSent;
    } arow[] = {{60000, true}, {70000, false}};
    int iRow = 0;
    for (const Row &row : arow)
    {
        const std::string strTrace = m_folders.Temp("large" + std::to_string(iRow++));
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n<image>" + std::string(row.sizetImage, 'A') +
                                                      "</image>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>/bin/true</program>\n"
                                                      "\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>\n");
        LogCapture logcapture(5);
        COsMonitorCache osmonitorcache(0, szUsb, "false", "", "ann", nullptr, nullptr);
        int32_t i32Delay = 12345;
        EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&i32Delay));
        // The two expected traces differ in setocpbuttons alone. The callbacks are registered and
        // the device unlocked in either case.
        EXPECT_EQ(std::string("interfaceopen\nresourcelock\nsessionbegin\n") + (row.blSent ? "setocpbuttons\n" : "") +
                      "registercallback\nregistercallback\nresourceunlock\nresourceunlock\n",
                  ReadWholeFile(strTrace))
            << row.sizetImage;
        EXPECT_EQ(!row.blSent, logcapture.Contains("usbpnp>>> COsMonitorCache::UpdateOcp(): button file too large to send...<")) << row.sizetImage;
        // The checksum is remembered for a panel the driver has taken. It stays 0 for one that was
        // not sent, so a later update does not mistake it for unchanged.
        EXPECT_EQ(row.blSent, osmonitorcache.GetPanelChecksum() != 0) << row.sizetImage;
    }
}

// The panel: a change of another model's panel file only finds the checksum
// unchanged (the write-back of the stale button sent nothing again); the
// scanner reporting itself off line closes the session, which opens again
// without sending the unchanged panel.
TEST_F(Monitor, OffLineReportReopensTheSessionAndAnUnchangedPanelIsNotSentAgain)
{
    // Follows one session through two events that touch the panel: a change in the filters folder
    // and a lost connection. In both cases the remembered checksum keeps the panel from being sent
    // a second time.
    const std::string strTrace = m_folders.Temp("trace"), strControl = m_folders.Temp("control");
    std::filesystem::create_directories(strControl);
    ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
    ScopedEnv envControl("VELLUM_DEVICELIB_CONTROL", strControl.c_str());
    // The second button names a program that does not exist, so the opening of the session
    // rewrites the file. That rewrite is itself a change in the watched folder.
    WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>/bin/true</program>\n\t\t\t<owner>ANY</owner>\n"
                                              "\t\t</button>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<program>/nonexistent/p</program>\n\t\t</button>\n"
                                              "</ocpbuttons>\n");
    LogCapture logcapture(5);
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    ASSERT_NO_FATAL_FAILURE(ConnectUsb(osmonitor, "P1"));
    const std::string strOpen = "interfaceopen\nresourcelock\nsessionbegin\n", strRest = "registercallback\nregistercallback\nresourceunlock\nresourceunlock\n";
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == strOpen + "setocpbuttons\n" + strRest; })) << ReadWholeFile(strTrace);
    EXPECT_EQ(std::string::npos, ReadWholeFile(Filters() + "/vsimusb.buttons").find("/nonexistent/p"));
    // Such lines may already have been logged because of the rewritten file, so the test waits for
    // the number to grow and not for the first one.
    const size_t sizetMatches = logcapture.Count("usbpnp>>> COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...");
    WriteText(Filters() + "/other.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
    ASSERT_TRUE(WaitFor([&] { return logcapture.Count("usbpnp>>> COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...") > sizetMatches; }));
    // Each watcher call holds the device lock for its look; nothing is sent.
    const std::string strFirst = strOpen + "setocpbuttons\n" + strRest, strLook = "resourcelock\nresourceunlock\n";
    ASSERT_TRUE(WaitFor([&] {
        // The trace has to reach at least one look behind the opening and must end with a complete
        // one, so that it is not cut between the lock and its unlock.
        const std::string str = ReadWholeFile(strTrace);
        return str.size() >= strFirst.size() + strLook.size() && str.compare(str.size() - strLook.size(), strLook.size(), strLook) == 0;
    })) << ReadWholeFile(strTrace);
    std::string strAfter = ReadWholeFile(strTrace).substr(strFirst.size());
    // How many looks there were is not fixed, so pairs of lock and unlock are taken off the front
    // until none is left. Anything else that was sent, such as a panel, stays behind and fails the
    // comparison below.
    while (strAfter.rfind(strLook, 0) == 0)
    {
        strAfter.erase(0, strLook.size());
    }
    EXPECT_EQ("", strAfter);
    // Taken as the new starting point, with as many looks as there happened to be. What follows
    // the off-line report is then compared exactly.
    const std::string strBefore = ReadWholeFile(strTrace);
    WriteText(strControl + "/unplug", "\n");
    // strRest begins with the callbacks, so this expectation contains the second opening without
    // setocpbuttons between the session's begin and its callbacks.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == strBefore + "sessionend\ninterfaceclose\n" + strOpen + strRest; })) << ReadWholeFile(strTrace);
    EXPECT_TRUE(logcapture.Contains("event>>> ReconnectionThread waking up...<1>"));
}

// The panel file as the panel update leaves it (no driver here, so the send
// itself fails and the checksum stays 0): usable buttons keep the file, stale
// ones (a program or an owner file that is gone) are replaced, a button with
// neither program nor owner stays as it is, and a file without a usable
// button is deleted.
TEST_F(Monitor, PanelUpdateReplacesStaleButtonsAndDropsAnUnusableFile)
{
    // An owner can be a file, and the file's existence is what makes the button valid. The path
    // with ".gone" added does not exist.
    const std::string strOwner = m_folders.Temp("owner");
    WriteText(strOwner, "");
    // Gives a button in the layout the update itself uses, so an unchanged button can be compared
    // character by character.
    auto Button = [](const char *a_szNumber, const std::string &a_strInner) {
        return std::string("\t\t<button>\n\t\t\t<buttonnumber>") + a_szNumber + "</buttonnumber>\n\t\t\t<text>T" + a_szNumber + "</text>\n" + a_strInner + "\t\t</button>\n";
    };
    // What a stale button is turned into: its number stays, its text is emptied, and program and
    // owner are left out.
    auto Stale = [](const char *a_szNumber) {
        return std::string("\t\t<button>\n\t\t\t<buttonnumber>") + a_szNumber + "</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>\n";
    };
    const std::string strUsable = Button("1", "\t\t\t<program>/bin/true</program>\n\t\t\t<owner>Any</owner>\n");
    const std::string strOwned = Button("2", "\t\t\t<program>/bin/true</program>\n\t\t\t<owner>" + strOwner + "</owner>\n");
    const std::string strOwnerGone = Button("3", "\t\t\t<program>/bin/true</program>\n\t\t\t<owner>" + strOwner + ".gone</owner>\n");
    const std::string strProgramGone = Button("4", "\t\t\t<program>/nonexistent/p</program>\n\t\t\t<owner>any</owner>\n");
    const std::string strNeither = Button("5", "\t\t\t<owner>any</owner>\n");
    struct Row
    {
        const char *szCase;
        std::string strButtons;
        // "same" means that the file was not touched at all, "written" that it has new content.
        const char *szResult; // null: the file is deleted
        std::string strAfter;
    };
    const Row arow[] = {
        {"usable ones only", strUsable + strOwned, "same", strUsable + strOwned},
        {"an owner file gone", strUsable + strOwnerGone, "written", strUsable + Stale("3")},
        {"a program gone", strProgramGone + strOwned, "written", Stale("4") + strOwned},
        {"neither program nor owner", strUsable + strNeither, "same", strUsable + strNeither},
        {"nothing usable", strProgramGone + strNeither, nullptr, ""},
        {"no button", "", nullptr, ""},
    };
    const std::string strPanel = Filters() + "/vsimusb.buttons";
    for (const Row &row : arow)
    {
        const std::string strText = "<ocpbuttons>\n" + row.strButtons + "</ocpbuttons>\n";
        WriteText(strPanel, strText);
        // Taken before the update to recognise a rewrite with equal content, which a comparison of
        // the text alone would not show.
        struct stat stBefore;
        ASSERT_EQ(0, stat(strPanel.c_str(), &stBefore));
        LogCapture logcapture(5);
        {
            COsMonitorCache osmonitorcache(0, "<device><folder>vsimusb</folder><usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device>", "false", "", "", nullptr, nullptr);
            // The argument is false and no driver is loaded. The update of the file comes before
            // the attempt to send it, so the file is correct even though the call fails.
            EXPECT_FALSE(osmonitorcache.UpdateOcp(false)) << row.szCase;
            EXPECT_EQ(0, osmonitorcache.GetPanelChecksum()) << row.szCase;
        }
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsMonitorCache::UpdateOcp(): failed...<")) << row.szCase;
        if (!row.szResult)
        {
            EXPECT_FALSE(std::filesystem::exists(strPanel)) << row.szCase;
            continue;
        }
        EXPECT_EQ("<ocpbuttons>\n" + row.strAfter + "</ocpbuttons>\n", ReadWholeFile(strPanel)) << row.szCase;
        struct stat stAfter;
        ASSERT_EQ(0, stat(strPanel.c_str(), &stAfter));
        // Inode and modification time together tell whether the file was written: a file replaced
        // by a rename gets a new inode, one written in place a new time.
        EXPECT_EQ(!strcmp(row.szResult, "same"), stBefore.st_mtim.tv_nsec == stAfter.st_mtim.tv_nsec && stBefore.st_mtim.tv_sec == stAfter.st_mtim.tv_sec &&
                                                     stBefore.st_ino == stAfter.st_ino)
            << row.szCase;
    }
}

// A button's program: its arguments in order, a CDATA one without its markers
// and with its blank; badly formed button data, an untrusted source and a
// program that already runs start nothing. A button is found by its number
// (or the event's "button"); number 0 finds none.
TEST_F(Monitor, ButtonsAreFoundByNumberAndTheirProgramsStartWithTheirArguments)
{
    const std::string strOut = m_folders.Temp("args"), strProgram = m_folders.Temp("button.sh"), strPanel = Filters() + "/vsimusb.buttons";
    // Prints the first two arguments and the number of arguments. The number is what tells an
    // empty argument from one that was dropped, since both would print as nothing.
    WriteText(strProgram, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$#\" >> '" + strOut + "'\n", 0700);
    const std::string strButton = "<buttonnumber>1</buttonnumber><program>" + strProgram + "</program><argument>first</argument><argument><![CDATA[two words]]></argument>";
    WriteText(strPanel, "<ocpbuttons>\n<button>" + strButton + "</button>\n<button><buttonnumber>2</buttonnumber><program>/bin/true</program></button>\n</ocpbuttons>\n", 0644);
    {
        LogCapture logcapture(5);
        // The last argument is the panel file the button came from. Its mode is part of the
        // decision, as the check with 0666 below shows, so the program's own mode is not enough.
        EXPECT_TRUE(COsMonitorCache::Spawn(strButton.c_str(), 0, strPanel.c_str()));
        ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strOut) == "first|two words|2\n"; })) << ReadWholeFile(strOut);
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> program started: <" + strProgram + ">"));
        // An empty argument is one, and those after it still come.
        const struct
        {
            const char *szArguments;
            // "|x|2" is an empty first argument, x as the second and two in all. In the other row
            // the third argument is empty and visible only in the count of 3.
            const char *szOut;
        } aarguments[] = {{"<argument></argument><argument>x</argument>", "|x|2\n"}, {"<argument><![CDATA[]]></argument><argument>y</argument><argument></argument>", "|y|3\n"}};
        for (const auto &a : aarguments)
        {
            const std::string strArgsOut = m_folders.Temp("args-empty"), strArgsProgram = m_folders.Temp("button-empty.sh");
            std::filesystem::remove(strArgsOut);
            // The script is removed and written anew for each row under the same path; the wait at
            // the end of the loop makes sure that the one before has ended.
            std::filesystem::remove(strArgsProgram);
            WriteText(strArgsProgram, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$#\" >> '" + strArgsOut + "'\n", 0700);
            EXPECT_TRUE(COsMonitorCache::Spawn(("<program>" + strArgsProgram + "</program>" + a.szArguments).c_str(), 0, strPanel.c_str())) << a.szArguments;
            EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(strArgsOut) == a.szOut; })) << a.szArguments << ": " << ReadWholeFile(strArgsOut);
            // The same program is not started while it runs.
            ASSERT_TRUE(WaitFor([&] { return FindProcessByName(strArgsProgram.c_str(), 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS; }));
        }
        // The CDATA section is not closed. The whole start is refused, not just the argument left
        // out.
        EXPECT_FALSE(COsMonitorCache::Spawn(("<program>" + strProgram + "</program><argument><![CDATA[x</argument>").c_str(), 0, strPanel.c_str()));
        EXPECT_TRUE(logcapture.Contains("Badly formed button data...<"));
        // Everyone may now write the panel file, so what it names cannot be relied on. The button
        // text and the program are the same as in the successful start above. The mode is put back
        // for the block that follows.
        chmod(strPanel.c_str(), 0666);
        EXPECT_FALSE(COsMonitorCache::Spawn(strButton.c_str(), 0, strPanel.c_str()));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> not starting an untrusted program...<" + strProgram + ">"));
        chmod(strPanel.c_str(), 0644);
    }
    {
        // A program of the same path that runs already.
        const std::string strSleep = m_folders.Temp("button-sleep");
        // A copy under its own path, so that other sleep processes on the machine do not count as
        // this program.
        std::filesystem::copy_file("/bin/sleep", strSleep);
        const std::string strSleepButton = "<program>" + strSleep + "</program><argument>600</argument>";
        LogCapture logcapture(5);
        ASSERT_TRUE(COsMonitorCache::Spawn(strSleepButton.c_str(), 0, strPanel.c_str()));
        uint64_t u64Pid = 0;
        // Waits until the new process can be found under the program's path, which is the case
        // after the exec. A second start before that could miss it. The id is kept for the kill at
        // the end, since the program would run for 600 seconds.
        ASSERT_TRUE(WaitFor([&] { return FindProcessByName(strSleep.c_str(), 0, &u64Pid, 1, nullptr, 0) == OS_STS_SUCCESS; }));
        EXPECT_FALSE(COsMonitorCache::Spawn(strSleepButton.c_str(), 0, strPanel.c_str()));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> program is already running..."));
        kill((pid_t)u64Pid, SIGKILL);
    }
    // A new cache without a thread or a driver. It is made after the tests of Spawn and just looks
    // up buttons in the panel file of its model.
    COsMonitorCache osmonitorcache(0, "<device><folder>vsimusb</folder><usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device>", "false", "", "", nullptr, nullptr);
    struct Row
    {
        const char *szEvent;
        bool blFound;
        const char *szLog; // with its level; when found, the button's number element
    };
    // The element buttonnumber is looked at first and button serves as the second name. A number 0
    // does not fall through to the other element, which names a valid button in the third row. No
    // number and number 0 are logged at level 4, an unknown button at level 1.
    const Row arow[] = {
        {"<buttonnumber>1</buttonnumber>", true, "<buttonnumber>1</buttonnumber><program>"},
        {"<button>2</button>", true, "<buttonnumber>2</buttonnumber><program>/bin/true</program>"},
        {"<buttonnumber>0</buttonnumber><button>1</button>", false, "4 usbpnp>>> No match for this button: <"},
        {"<buttonnumber></buttonnumber><button></button>", false, "4 usbpnp>>> No match for this button: <"},
        {"<buttonnumber>9</buttonnumber>", false, "1 usbpnp>>> No match for this button: <"},
    };
    for (const Row &row : arow)
    {
        LogCapture logcapture(5);
        char sz[2048];
        EXPECT_EQ(row.blFound, osmonitorcache.FindButton(row.szEvent, sz, sizeof(sz))) << row.szEvent;
        if (row.blFound)
        {
            // The result has to begin with the button's own number element, so a neighbouring
            // button would not pass even if its text contained the same words.
            EXPECT_EQ(0u, std::string(sz).find(row.szLog)) << sz;
        }
        else
        {
            EXPECT_TRUE(logcapture.Contains(row.szLog)) << row.szEvent;
        }
    }
}

// A driver's callback reaches only a cache the process holds, by the name it
// was registered under; anything else is logged and dropped.
TEST_F(Monitor, DriverCallbacksReachOnlyLiveCachesByTheirName)
{
    WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n<button><buttonnumber>1</buttonnumber><program>/bin/true</program></button>\n</ocpbuttons>\n");
    // Lives for the whole test and is known to the process from its construction. It is the one
    // cache the documents below can reach.
    COsMonitorCache osmonitorcache(0, "<device><folder>vsimusb</folder><usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device>", "false", "", "", nullptr, nullptr);
    char szLive[32], szGone[32];
    // The name of a cache is its address as text. It goes out with the registration and comes back
    // in the driver's document.
    snprintf(szLive, sizeof(szLive), "%p", (void *)&osmonitorcache);
    // The address right behind the object: a well-formed name that belongs to no cache. It is
    // printed and not followed.
    snprintf(szGone, sizeof(szGone), "%p", (void *)(&osmonitorcache + 1));
    struct Row
    {
        bool blButton;
        std::string strDocument;
        // A leading digit is the log level. The two callbacks accept different names, so
        // "connectionchange" is unknown to the button callback and "buttonevent" to the other,
        // even with a live cache.
        const char *szLog; // null: the cache takes the press
    };
    const Row arow[] = {
        {true, std::string("<callbackname>buttonevent</callbackname><userargumentptr>") + szLive + "</userargumentptr><buttonnumber>1</buttonnumber>", nullptr},
        {true, std::string("<callbackname>connectionchange</callbackname><userargumentptr>") + szLive + "</userargumentptr>", "1 Unknown callbackname <"},
        {true, "<callbackname>buttonevent</callbackname><userargumentptr>0</userargumentptr>", "1 userargumentptr is null..."},
        {true, std::string("<callbackname>buttonevent</callbackname><userargumentptr>") + szGone + "</userargumentptr>", "1 userargumentptr names no cache...<"},
        {false, std::string("<callbackname>buttonevent</callbackname><userargumentptr>") + szLive + "</userargumentptr>", "1 Unknown callbackname <"},
        {false, std::string("<callbackname>connectionchange</callbackname><userargumentptr>") + szGone + "</userargumentptr>", "1 userargumentptr names no cache...<"},
    };
    // Counts the presses that should have arrived so far. The sequence number of the cache has to
    // equal it after each row, so a dropped document must leave it unchanged.
    int32_t i32Presses = 0;
    for (const Row &row : arow)
    {
        LogCapture logcapture(5);
        if (row.blButton)
        {
            COsMonitorCache::ButtonEventCallback(row.strDocument.c_str(), nullptr);
        }
        else
        {
            COsMonitorCache::ConnectionChangeCallback(row.strDocument.c_str());
        }
        i32Presses += row.szLog ? 0 : 1;
        EXPECT_EQ(i32Presses, osmonitorcache.GetEventSequence()) << row.strDocument;
        if (row.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(row.szLog)) << row.strDocument;
        }
    }
    LogCapture logcapture(1);
    COsMonitorCache::ButtonEventCallback(nullptr, nullptr);
    EXPECT_TRUE(logcapture.Contains("null argument..."));
}

// An event library that this process holds already: without a reconnection
// thread to wait on the attempt ends at once without clean-up; the thread's
// attempt waits ten times and then gives up with clean-up.
TEST_F(Monitor, EventLibraryLoadedElsewhereIsWaitedFor)
{
    // The same situation is run with and without a thread. In both cases the driver must not be
    // used, which the empty trace at the end confirms.
    m_folders.Install("vsimnet");
    const std::string strTrace = m_folders.Temp("trace");
    ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
    WriteText(Filters() + "/vsimnet.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
    COsFile osfileHeld;
    // Held by this process through its own file object. The cache finds the library in memory
    // although it has not loaded it itself.
    ASSERT_EQ(OS_STS_SUCCESS, osfileHeld.SharedLibraryLoad((m_folders.System() + "/vsimnet/lib/deviceevent.so").c_str(), OS_FILE_LIBRARY_LOAD));
    const std::string strDocument = "<device><folder>vsimnet</folder><wire>ether</wire><ether><vid>0x1d6b</vid><pid>0x0a02</pid><serialnumber>H1</serialnumber></ether></device>";
    {
        LogCapture logcapture(1);
        COsMonitorCache osmonitorcache(0, strDocument.c_str(), "false", "", "", nullptr, nullptr);
        int32_t i32Delay = 0;
        EXPECT_TRUE(osmonitorcache.InitializeButtonMonitoring(&i32Delay));
        // The delay of -1 asks for no further attempt. The log stays empty at this level because
        // no waiting took place.
        EXPECT_EQ(-1, i32Delay);
        EXPECT_FALSE(logcapture.Contains("already loaded..."));
    }
    {
        LogCapture logcapture(5);
        COsMonitorCacheMgr mgr;
        // The manager gives this cache a reconnection thread, which makes the attempts on its own
        // time. The test therefore waits for the line that ends them instead of calling the
        // initialisation itself.
        ASSERT_NE(nullptr, mgr.New(0, 1, strDocument.c_str(), "false", "", "", nullptr, nullptr));
        ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit...1"); }));
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <" + m_folders.System() +
                                        "/vsimnet/lib/deviceevent.so>, already loaded..."));
    }
    EXPECT_EQ("", ReadWholeFile(strTrace));
    // Released only now, after the manager and its thread are gone, so that no attempt could find
    // the library free in between.
    osfileHeld.SharedLibraryFree();
}

// A refresh lists the admitted devices again, in their wire order.
TEST_F(Monitor, CacheRefreshListsTheAdmittedDevicesAgain)
{
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
    // Added as wire 4, 1 and 2, with the wire in the serial number. The list shows R1, R2 and R4,
    // so the order comes from the wires and not from the arrival.
    for (EOSUSBWIRE eosusbwire : {OS_USBWIRE_WIFI, OS_USBWIRE_USB, OS_USBWIRE_ETHER})
    {
        OsUsbFind osusbfind = UsbRecord(("R" + std::to_string((int)eosusbwire)).c_str(), OS_USBPNP_ADDED, 0x0a02);
        osusbfind.eosusbwire = eosusbwire;
        ASSERT_TRUE(osmonitor.CacheAdd(&osusbfind, nullptr, nullptr));
    }
    // Walks the list under its lock and gives it back before returning. CacheRefresh is called
    // between two such walks and needs the list for itself.
    auto Listed = [&]() {
        std::string str;
        COsDeviceList *posdevicelist = osmonitor.GetCacheList();
        for (OsUsbFind *p = posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
        {
            str += std::string(p->szSerialNumber) + " ";
        }
        posdevicelist->LinkUnlock();
        return str;
    };
    EXPECT_EQ("R1 R2 R4 ", Listed());
    EXPECT_TRUE(osmonitor.CacheRefresh());
    EXPECT_EQ("R1 R2 R4 ", Listed());
}

// With ForceReconenctionStart=0 no cache gets a reconnection thread; else the
// cache of the best wire of a model monitors its buttons, and a deletion hands
// the monitoring to the best remaining cache (a network one only with the
// same serial number); a cache without the thread hands nothing on.
TEST_F(Monitor, CacheManagerGivesButtonMonitoringToTheBestWire)
{
    // All caches here have the same model and ids. Wire and serial number are what the rows vary.
    auto Document = [](const char *a_szWire, const char *a_szSerial) {
        return std::string("<device><folder>vsimnet</folder><") + a_szWire + "><vid>0x1d6b</vid><pid>0x0a02</pid><serialnumber>" + a_szSerial +
               "</serialnumber></" + a_szWire + "></device>";
    };
    {
        // Just for this block. The remaining rows need the threads, and the setting would take
        // them from all caches.
        CfgValue cfgStart(OS_CFGTAG_FORCERECONENCTIONSTART, "0");
        COsMonitorCacheMgr mgr;
        COsMonitorCache *posmonitorcache = mgr.New(0, 1, Document("usb", "S1").c_str(), "false", "", "", nullptr, nullptr);
        ASSERT_NE(nullptr, posmonitorcache);
        EXPECT_FALSE(posmonitorcache->HasReconnectionThread());
    }
    struct Row
    {
        const char *szCase;
        // The order of creation matters as well: the thread goes to a better wire that comes
        // later, and among two USB caches to the later one.
        std::vector<std::pair<const char *, const char *>> vecCaches; // wire, serial number, in order of creation
        std::string strThreadsBefore;                                 // one letter a cache: T with the thread, - without
        size_t sizetDelete;
        std::string strThreadsAfter; // the remaining caches
    };
    const Row arow[] = {
        {"USB over Ethernet, same number", {{"ether", "S1"}, {"usb", "S1"}}, "-T", 1, "T"},
        {"USB over Ethernet, another number", {{"ether", "S2"}, {"usb", "S1"}}, "-T", 1, "-"},
        {"Wi-Fi listed before Ethernet", {{"usb", "S1"}, {"wifi", "S1"}, {"ether", "S1"}}, "T--", 0, "-T"},
        {"a later USB over USB", {{"usb", "S1"}, {"usb", "S2"}}, "-T", 1, "T"},
        {"a cache without the thread", {{"usb", "S1"}, {"ether", "S1"}, {"wifi", "S1"}}, "T--", 1, "T-"},
    };
    for (const Row &row : arow)
    {
        COsMonitorCacheMgr mgr;
        std::vector<COsMonitorCache *> vec;
        for (const auto &pair : row.vecCaches)
        {
            vec.push_back(mgr.New(0, 1, Document(pair.first, pair.second).c_str(), "false", "", "", nullptr, nullptr));
            ASSERT_NE(nullptr, vec.back()) << row.szCase;
        }
        // One letter for each cache still in vec, in the order of creation. It is called before
        // and after the deletion.
        auto Threads = [&]() {
            std::string str;
            for (COsMonitorCache *p : vec)
            {
                str += p->HasReconnectionThread() ? 'T' : '-';
            }
            return str;
        };
        EXPECT_EQ(row.strThreadsBefore, Threads()) << row.szCase;
        COsMonitorCache *posmonitorcache = vec[row.sizetDelete];
        // The entry is taken out of vec before the cache is deleted, so that Threads does not
        // follow a pointer to a cache that is gone.
        vec.erase(vec.begin() + (long)row.sizetDelete);
        // Gets the address of the pointer and sets it to null. The handover of the thread is
        // complete when the call returns, because the letters are compared right after it.
        mgr.Delete(&posmonitorcache);
        EXPECT_EQ(nullptr, posmonitorcache);
        EXPECT_EQ(row.strThreadsAfter, Threads()) << row.szCase;
    }
}

// A device found on a better wire closes the button sessions of the same
// device on the worse one before it is listed: the same device by ids alone
// when a serial number is empty or reads as 0, or when
// ForceUsbSkipSerialNumberLock is set; else by ids and serial number.
TEST_F(Monitor, BetterWireClosesTheWorseWiresSessions)
{
    // An Ethernet device with an open session is listed first, then the same model is found on
    // USB. Whether it counts as the same device decides if the session is closed. Closed or not,
    // the second device is listed beside the first, so the list has two entries at the end of each
    // row.
    m_folders.Install("vsimnet");
    WriteText(Filters() + "/vsimnet.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
    struct Row
    {
        const char *szListed, *szFound, *szSkipLock;
        bool blClosed;
    };
    const Row arow[] = {
        {"12345", "0", "0", true},    {"12345", "", "0", true},      {"12345", "67890", "0", false},
        {"12345", "67890", "1", true}, {"12345", "12345", "0", true}, {"ABC", "DEF", "0", true},
    };
    int iRow = 0;
    for (const Row &row : arow)
    {
        const std::string strCase = std::string(row.szListed) + " " + row.szFound + " " + row.szSkipLock;
        const std::string strTrace = m_folders.Temp("wire" + std::to_string(iRow++));
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        CfgValue cfgSkip(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, row.szSkipLock);
        LogCapture logcapture(5);
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
        OsUsbFind osusbfindListed = UsbRecord(row.szListed, OS_USBPNP_ADDED, 0x0a02, "vsimnet");
        osusbfindListed.eosusbwire = OS_USBWIRE_ETHER;
        // The listing and the session are made in two steps, because CacheAdd by itself creates no
        // cache. The connected document below is what opens the session.
        ASSERT_TRUE(osmonitor.CacheAdd(&osusbfindListed, nullptr, nullptr)) << strCase;
        // The listed device's session through the event library.
        const std::string strDocument = "<callback>\n\t<event>connected</event>\n\t<device>\r\n\t\t<folder>vsimnet</folder>\r\n\t\t<wire>ether</wire>\r\n\t\t<ether>\r\n"
                                        "\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n\t\t\t<serialnumber>" +
                                        std::string(row.szListed) + "</serialnumber>\r\n\t\t</ether>\r\n\t</device>\r\n\n</callback>";
        COsMonitor::OnEvent(&osmonitor, strDocument.c_str());
        // The session has to be open before the better wire appears. Otherwise there would be
        // nothing to close, and the traces of the rows would not differ.
        ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strTrace) == "interfaceopen\nmonitorbegin\n"; })) << strCase << ReadWholeFile(strTrace);
        OsUsbFind osusbfindFound = UsbRecord(row.szFound, OS_USBPNP_ADDED, 0x0a02, "vsimnet");
        bool blKnown = true;
        ASSERT_TRUE(osmonitor.CacheAdd(&osusbfindFound, nullptr, &blKnown)) << strCase;
        EXPECT_FALSE(blKnown) << strCase;
        // Compared without a wait: the closing is part of CacheAdd and comes before the new device
        // is listed.
        EXPECT_EQ(row.blClosed ? "interfaceopen\nmonitorbegin\nmonitorend\ninterfaceclose\n" : "interfaceopen\nmonitorbegin\n", ReadWholeFile(strTrace)) << strCase;
        // The first pair in the message are the wires, 1 for USB and 2 for Ethernet, where the
        // lower one is the better. The found device stands on the left and the listed one on the
        // right.
        EXPECT_EQ(row.blClosed, logcapture.Contains("usbpnp>>> closing buttons for a better wire: (1 < 2) (1d6b/a02 == 1d6b/a02) (" + std::string(row.szFound) +
                                                    " == " + row.szListed + ")"))
            << strCase;
        EXPECT_EQ(2u, osmonitor.GetCacheList()->Count()) << strCase;
    }
}

// A refused task: after a refused sessionbegin the device is still unlocked
// twice and the session counts as done (no retry); a refused device lock is
// tried again after the delay, up to the retry limit (here 2 more tries), and
// then the thread only watches.
TEST_F(Monitor, RefusedTasksEndOrRetryTheSession)
{
    // One attempt that fails at the device lock: the interface is opened, the lock is refused and
    // the interface is closed again. Nothing is unlocked, since nothing was locked.
    const std::string strTry = "interfaceopen\nresourcelock\ninterfaceclose\n";
    struct Row
    {
        const char *szFail;
        const char *szEnd; // the line after which nothing more happens
        std::string strTrace;
        const char *szFailure;
        size_t sizetRetries;
    };
    // The trace of the refused sessionbegin ends with the two unlocks and has no interfaceclose,
    // and neither panel nor callbacks follow. The refused lock gives three full attempts, the
    // first and the two the fixture allows.
    const Row arow[] = {
        {"sessionbegin", "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit...1",
         "interfaceopen\nresourcelock\nsessionbegin\nresourceunlock\nresourceunlock\n", "sessionbegin failed...<", 0},
        {"resourcelock", "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we hit our retry limit...", strTry + strTry + strTry,
         "resourcelock failed...<", 2},
    };
    for (const Row &row : arow)
    {
        const std::string strTrace = m_folders.Temp(std::string("trace.") + row.szFail);
        ScopedEnv envTrace("VELLUM_DEVICELIB_TRACE", strTrace.c_str());
        ScopedEnv envFail("VELLUM_DEVICELIB_FAIL", row.szFail);
        // Written for each row: the attempt of the row before may have removed the panel file,
        // which has no button in it.
        WriteText(Filters() + "/vsimusb.buttons", "<ocpbuttons>\n</ocpbuttons>\n");
        // The capture outlives the monitor, whose threads log to it.
        LogCapture logcapture(5);
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 1);
        ASSERT_NO_FATAL_FAILURE(ConnectUsb(osmonitor, std::string("F") + row.szFail));
        ASSERT_TRUE(WaitFor([&] { return logcapture.Contains(row.szEnd); })) << row.szFail << ReadWholeFile(strTrace);
        EXPECT_EQ(row.strTrace, ReadWholeFile(strTrace)) << row.szFail;
        EXPECT_TRUE(logcapture.Contains(std::string("usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: ") + row.szFailure)) << row.szFail;
        // The message about another attempt comes once for each repeat. The last failure is logged
        // as the retry limit instead, so three tries give a count of 2.
        EXPECT_EQ(row.sizetRetries,
                  logcapture.Count("event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we'll try again soon..."))
            << row.szFail;
    }
}

TEST_F(Monitor, FilterSetWithoutAConfigurationFailsAndCleansUp)
{
    // The first argument asks for a filter by wire, which has to be built from the device
    // configuration of the program. The test program has none, so the call fails on the way, and
    // what it may have created until then must be gone.
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    char *pszResult = nullptr;
    LogCapture logcapture(1);
    // This program carries no device configuration: no devicelist, no filter, nothing left behind.
    EXPECT_NE(OS_STS_SUCCESS, osmonitor.FilterSet("usb", "", "true", &pszResult, nullptr, nullptr));
    // The result pointer was null before the call and is so after it: on failure the caller gets
    // nothing to free.
    EXPECT_EQ(nullptr, pszResult);
    EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: <devicelist> missing...<"));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.pi"));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.pifilterset"));
    EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimusb.filter"));
}

TEST_F(Monitor, NetworkFilterBouncesTheServiceAndBlanksLocalFields)
{
    // Setting a network filter is an exchange with the service: an empty filter is written first,
    // the service answers with an empty list, and then the real filter follows and the service
    // lists the device. FilterSet waits for both answers, so the test has to play the service from
    // a thread while the call is under way.
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTNOCALLBACK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    const std::string strList = Lists() + "/vsimusb.pnp.list", strFilter = Filters() + "/vsimusb.filter";
    // The service's side: an empty list after the empty filter, a device after the real one.
    std::atomic<bool> blStop{false};
    // Looks at the filter file every 2 ms and answers in the list file. It writes the device just
    // when the list is at most 50 characters long, that is after it was emptied, so the answer is
    // given once and not on each pass.
    std::thread thread([&] {
        while (!blStop.load())
        {
            const std::string str = ReadWholeFile(strFilter);
            if (str == "<devicelist></devicelist>")
            {
                WriteText(strList, "");
            }
            else if (str.find("<ether>") != std::string::npos && ReadWholeFile(strList).size() <= 50)
            {
                // A hundred blanks and a word, more than 50 characters. The size is what this loop
                // itself goes by; the content is no device list.
                WriteText(strList, std::string(100, ' ') + "device");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The list starts out long, as if a device from before were still in it, so FilterSet cannot
    // take the old state for the answer to its empty filter.
    WriteText(strList, std::string(100, ' '));
    const std::string strDevice = "<devicelist><device><ether><vid>0x1d6b</vid><ipv4>10.0.0.9</ipv4><nicguid>{G}</nicguid><lockportin>5000</lockportin>"
                                  "<serialnumber>S1</serialnumber></ether></device></devicelist>";
    EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet(strDevice.c_str(), "", "", nullptr, nullptr, nullptr));
    blStop = true;
    // The thread is stopped and joined before anything is compared. From here on the files do not
    // change by themselves, and the second call finds no one who answers.
    thread.join();
    const std::string str = ReadWholeFile(strFilter);
    // The address, the network interface's identifier and the port belong to the computer the
    // filter was made on. Their elements stay in the filter without a value, while the serial
    // number, which belongs to the scanner, is kept.
    EXPECT_NE(std::string::npos, str.find("<ipv4></ipv4>"));
    EXPECT_NE(std::string::npos, str.find("<nicguid></nicguid>"));
    EXPECT_NE(std::string::npos, str.find("<lockportin></lockportin>"));
    EXPECT_NE(std::string::npos, str.find("<serialnumber>S1</serialnumber>"));
    // Nobody answers: the wait runs out with 257.
    std::filesystem::remove(strList);
    WriteText(strList, std::string(100, ' '));
    // The same input as the call that succeeded, with a long list that nobody empties. The only
    // difference is the service that does not answer, and the wait is kept short by the fixture's
    // settings.
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osmonitor.FilterSet(strDevice.c_str(), "", "", nullptr, nullptr, nullptr));
}

