// The mDNS monitor between network namespaces the tests make: our querier on
// one end of a veth pair, python-zeroconf answering (or listening) on the
// other, addresses from 192.0.2.0/24. Silence is measured on a clock the
// tests move. Each case runs in network and mount namespaces of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os_cosmdns_monitor.h"
#include "os_cosusb_devicelist.h"
#include "testavahi.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);
const char s_szPython[] = "/usr/bin/python3";
const char s_szInner[] = "VELLUM_MDNS_MONITOR_NETNS";

// The mDNS clock: the system's, moved forward by the test.
std::atomic<int64_t> s_tOffset{0};
int64_t TestClock(void *)
{
    return (int64_t)time(nullptr) + s_tOffset.load();
}

// A scanner registered with python-zeroconf; it says goodbye when its input closes.
const char s_szResponder[] = R"(
import socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
name, address = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
info = ServiceInfo("_scanner._tcp.local.", name + "._scanner._tcp.local.", addresses=[socket.inet_aton(address)], port=5000,
                   properties={"displayname": "Sim Scanner", "vid": "0x1234", "pid": "5678", "sn": "SN0001", "mdl": "Model One",
                               "mfg": "Vexor", "lockportin": "5001", "eventportin": "5002"},
                   server="simscanner.local.")
zc.register_service(info)
print("ready", flush=True)
sys.stdin.read()
zc.unregister_service(info)
zc.close()
print("gone", flush=True)
)";

// A python-zeroconf browser of the service: one line per instance it resolves.
const char s_szBrowser[] = R"(
import sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, 3000)
        if info:
            print("found %s %s %d" % (name, info.parsed_addresses()[0], info.port), flush=True)
browser = ServiceBrowser(zc, "_scanner._tcp.local.", handlers=[changed])
print("ready", flush=True)
sys.stdin.read()
zc.close()
)";

// A listener of the mDNS group that prints every query it sees: its length and class.
const char s_szListener[] = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[1]))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(9000)
    if len(data) >= 12 and not data[2] & 0x80:
        print("query %d %04x %s" % (len(data), struct.unpack(">H", data[-2:])[0], data[12:-4].hex()), flush=True)
)";

struct Event
{
    int iCode;
    std::string strMdnsName;
    std::string strIpv4;
    std::string strPort;
    int32_t lVid;
    std::string strFriendlyName;
    std::string strGuid;
};

// A device reported with the ids and port every responder of these tests announces.
void ExpectDevice(const Event &a_event, const char *a_szMdnsName, const char *a_szIpv4, const char *a_szFriendlyName)
{
    EXPECT_EQ(a_event.strMdnsName, a_szMdnsName);
    EXPECT_EQ(a_event.strIpv4, a_szIpv4);
    EXPECT_EQ(a_event.strPort, "5000");
    EXPECT_EQ(a_event.lVid, 0x1234);
    EXPECT_EQ(a_event.strFriendlyName, a_szFriendlyName);
}

// The monitor's callback records every report.
class Reports
{
public:
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvArg)
    {
        Reports *p = (Reports *)a_pvArg;
        std::lock_guard<std::mutex> lock(p->m_mutex);
        p->m_vec.push_back({(int)a_posusbfind->eosusbpnp, a_posusbfind->szMdnsName, a_posusbfind->szIpv4, a_posusbfind->szLockPortOut,
                            a_posusbfind->lVid, a_posusbfind->szDeviceFriendlyName, a_posusbfind->szNicGuid});
    }
    size_t Count(int a_iCode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t sizet = 0;
        for (const Event &event : m_vec)
        {
            sizet += event.iCode == a_iCode;
        }
        return sizet;
    }
    // Every report, a line each, for a failure's message.
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string str;
        for (const Event &event : m_vec)
        {
            str += std::to_string(event.iCode) + " " + event.strMdnsName + " " + event.strIpv4 + " " + event.strGuid + "\n";
        }
        return str;
    }
    Event First(int a_iCode)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Event &event : m_vec)
        {
            if (event.iCode == a_iCode)
            {
                return event;
            }
        }
        return {};
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_vec;
};

// The peer namespace: a process that holds it, the far end of the veth in it.
class Peer
{
public:
    Peer() : m_child("/usr/bin/unshare", {"-n", "/bin/sh", "-c", "ip link set lo up && echo ready && exec cat"}) {}
    ~Peer() { m_child.CloseInput(); }
    bool Ready() { return m_child.WaitReady(); }
    pid_t Pid() const { return m_child.Pid(); }
    std::string Run(const std::string &a_str) const { return "nsenter -t " + std::to_string(m_child.Pid()) + " -n " + a_str; }
    std::vector<std::string> Args(const std::vector<std::string> &a_vec) const
    {
        std::vector<std::string> vec = {"-t", std::to_string(m_child.Pid()), "-n"};
        vec.insert(vec.end(), a_vec.begin(), a_vec.end());
        return vec;
    }

private:
    Child m_child;
};

// One case inside its namespaces: sysfs of this namespace, veth v0 (here,
// 192.0.2.1) to v1 (in the peer, 192.0.2.2), python scripts in a folder.
class MonitorNetNs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!getenv(s_szInner))
        {
            GTEST_SKIP() << "runs inside the namespaces that OsCosMdnsMonitor.InNamespacesOfTheirOwn makes";
        }
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
        ASSERT_TRUE(m_peer.Ready());
        ASSERT_EQ(RunShell("ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up"), 0);
        ASSERT_EQ(MoveV1(), 0);
        std::ofstream(m_tempdir.File("responder.py")) << s_szResponder;
        std::ofstream(m_tempdir.File("listener.py")) << s_szListener;
        std::ofstream(m_tempdir.File("browser.py")) << s_szBrowser;
        COsDeviceList::SetUpdateFileArmed(true);
        OsDnsSetClock(TestClock, nullptr);
        OsDnsRebuildReset();
    }
    void TearDown() override
    {
        COsDeviceList::SetUpdateFileArmed(false);
        OsDnsSetClock(nullptr, nullptr);
        s_tOffset.store(0);
    }
    int MoveV1()
    {
        return RunShell("ip link set v1 netns " + std::to_string(m_peer.Pid()) + " && " +
                        m_peer.Run("sh -c 'ip addr add 192.0.2.2/24 dev v1 && ip link set v1 up'"));
    }
    std::string Script(const char *a_szName) { return m_tempdir.File(a_szName); }
    // Starts the monitor and a responder of that name; null unless the monitor announced it.
    std::unique_ptr<Child> StartAndFind(COsDnsMonitor *a_posdnsmonitor, const char *a_szName)
    {
        if (!a_posdnsmonitor->MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports))
        {
            return nullptr;
        }
        auto pchild = std::make_unique<Child>("/usr/bin/nsenter", m_peer.Args({s_szPython, Script("responder.py"), a_szName, "192.0.2.2"}));
        if (!pchild->WaitReady() || !WaitFor([&] { return m_reports.Count(1) == 1; }))
        {
            return nullptr;
        }
        return pchild;
    }

    DeviceFolders m_devicefolders;
    CfgValue m_cfgDelay{OS_CFGTAG_FORCENETNEWADAPTERDELAY, "0"};
    CfgValue m_cfgRetries{OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, "3"};
    TempDir m_tempdir;
    Peer m_peer;
    Reports m_reports;
};

// The installed models' list: one network model of the responder's ids.
struct Installed
{
    Installed()
    {
        OsUsbFind osusbfind{};
        osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        osusbfind.lVid = 0x1234;
        osusbfind.lPid = 0x5678;
        SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
        SStrCpy(osusbfind.szFolder, sizeof(osusbfind.szFolder), "simnet");
        SStrCpy(osusbfind.szModelName, sizeof(osusbfind.szModelName), "simnet");
        SStrCpy(osusbfind.szDeviceFriendlyName, sizeof(osusbfind.szDeviceFriendlyName), "Installed Name");
        list.LinkCreate(&osusbfind);
    }
    COsDeviceList list;
};

std::string ReadNetList(const DeviceFolders &a_devicefolders)
{
    return ReadWholeFile(a_devicefolders.Lists() + "/net.list");
}
} // namespace

// Runs the MonitorNetNs cases one by one, each in network and mount
// namespaces of its own; nothing they send leaves them.
TEST(OsCosMdnsMonitor, InNamespacesOfTheirOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    ASSERT_TRUE(NeedTool("nsenter", "util-linux"));
    ASSERT_TRUE(NeedTool("ip", "iproute2"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    ASSERT_EQ(RunShell(std::string(s_szPython) + " -c 'import zeroconf' >/dev/null 2>&1"), 0)
        << "python-zeroconf is missing: install the Debian package python3-zeroconf (scripts/setup.sh)";
    RunCasesInOwnNamespaces(s_szInner, "MonitorNetNs",
                            {"FindsAZeroconfScannerAndItsGoodbye", "RemovesAScannerSilentFor130Seconds", "RemovesTheScannersOfAVethThatGoes",
                             "QueriesLeaveOncePerInterfaceInTheUnicastForm", "TheSimulatedScannerThroughMalformedMessages",
                             "SharesThePortWithAvahi", "TheChildEngineReadsBrowseLines", "TheChildEngineReadsTheDnsSdToolsLines",
                             "EveryLineTheBrowseToolWritesIsRead"});
}

// The monitor finds a scanner that python-zeroconf registers, announces it
// once it is complete, lists it in net.list, and reports it gone on its goodbye.
TEST_F(MonitorNetNs, FindsAZeroconfScannerAndItsGoodbye)
{
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    std::unique_ptr<Child> pchild = StartAndFind(&monitor, "Sim Scanner 1");
    ASSERT_TRUE(pchild);
    Child &responder = *pchild;
    (void)responder;
    ExpectDevice(m_reports.First(1), "Sim Scanner 1._scanner._tcp.local", "192.0.2.2", "Sim Scanner");
    EXPECT_FALSE(m_reports.First(1).strGuid.empty());
    // net.list holds the scanner and is well-formed XML.
    ASSERT_TRUE(WaitFor([&] { return ReadNetList(m_devicefolders).find("192.0.2.2") != std::string::npos; })) << ReadNetList(m_devicefolders);
    EXPECT_NE(ReadNetList(m_devicefolders).find("Sim Scanner"), std::string::npos);
    EXPECT_EQ(ReadNetList(m_devicefolders).find("Installed Name"), std::string::npos);
    EXPECT_EQ(RunTool("xmllint --noout '" + m_devicefolders.Lists() + "/net.list' 2>&1"), 0);
    COsDeviceList *posdevicelist = monitor.CacheGetSnapshot();
    ASSERT_NE(posdevicelist, nullptr);
    EXPECT_EQ(posdevicelist->Count(), 1u);
    delete posdevicelist;
    // The goodbye (TTL 0) removes it.
    responder.CloseInput();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
    EXPECT_EQ(m_reports.First(2).strMdnsName, "Sim Scanner 1._scanner._tcp.local");
    EXPECT_EQ(responder.Wait(), 0);
    EXPECT_EQ(monitor.CacheGetSnapshot(), nullptr);
    // net.list is written again after the report, once the list is let go.
    EXPECT_TRUE(WaitFor([&] { return ReadNetList(m_devicefolders).find("192.0.2.2") == std::string::npos; })) << ReadNetList(m_devicefolders);
    monitor.MonitorStop();
    EXPECT_EQ(m_reports.Count(1), 1u);
}

namespace
{
// A reply of another instance (PTR only), multicast on v0 from this namespace.
void SendOtherReply()
{
    uint8_t ab[512];
    uint32_t u32 = 0;
    const uint8_t abHeader[12] = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    memcpy(ab, abHeader, 12);
    u32 = 12;
    auto Name = [&](const char *a_sz) {
        std::string str(a_sz);
        size_t sizetStart = 0;
        while (sizetStart < str.size())
        {
            size_t sizetDot = str.find('.', sizetStart);
            sizetDot = sizetDot == std::string::npos ? str.size() : sizetDot;
            ab[u32++] = (uint8_t)(sizetDot - sizetStart);
            memcpy(ab + u32, str.data() + sizetStart, sizetDot - sizetStart);
            u32 += (uint32_t)(sizetDot - sizetStart);
            sizetStart = sizetDot + 1;
        }
        ab[u32++] = 0;
    };
    Name("_scanner._tcp.local");
    const uint8_t abFixed[10] = {0, 12, 0, 1, 0, 0, 0, 120, 0, 0};
    memcpy(ab + u32, abFixed, 10);
    const uint32_t u32RdLength = u32 + 8;
    u32 += 10;
    const uint32_t u32Data = u32;
    Name("Other._scanner._tcp.local");
    ab[u32RdLength] = (uint8_t)((u32 - u32Data) >> 8);
    ab[u32RdLength + 1] = (uint8_t)(u32 - u32Data);
    SendToMdnsGroup(ab, u32, "192.0.2.1");
}
} // namespace

// A scanner that stops answering goes once it has been silent for more than
// 130 seconds, at the next message of the monitored service.
TEST_F(MonitorNetNs, RemovesAScannerSilentFor130Seconds)
{
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    std::unique_ptr<Child> pchild = StartAndFind(&monitor, "Sim Scanner 2");
    ASSERT_TRUE(pchild);
    Child &responder = *pchild;
    (void)responder;
    // Silent from now on: no goodbye.
    responder.Kill(SIGKILL);
    responder.Wait();
    // Another instance's reply is a message of the monitored service.
    s_tOffset.store(140);
    auto OtherListed = [&] {
        COsDeviceList *posdevicelist = monitor.CacheGetSnapshot();
        bool blOther = false;
        for (OsUsbFind *p = posdevicelist ? posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true) : nullptr; p;
             p = posdevicelist->LinkGetNext(p))
        {
            blOther = blOther || !strcmp(p->szMdnsName, "Other._scanner._tcp.local");
        }
        if (posdevicelist)
        {
            posdevicelist->LinkUnlock();
        }
        delete posdevicelist;
        return blOther;
    };
    ASSERT_TRUE(WaitFor([&] {
        SendOtherReply();
        return OtherListed();
    }));
    // Gone already, unless a message it sent before it died came in after the
    // clock moved: then it is silent from offset 140 on.
    if (m_reports.Count(2) == 0)
    {
        s_tOffset.store(140 + 131 + 5);
    }
    ASSERT_TRUE(WaitFor([&] {
        SendOtherReply();
        return m_reports.Count(2) >= 1;
    }));
    EXPECT_EQ(m_reports.First(2).strMdnsName, "Sim Scanner 2._scanner._tcp.local");
    monitor.MonitorStop();
}

// The scanners seen through a veth go when the veth goes (rtnetlink wakes the loop).
TEST_F(MonitorNetNs, RemovesTheScannersOfAVethThatGoes)
{
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    std::unique_ptr<Child> pchild = StartAndFind(&monitor, "Sim Scanner 3");
    ASSERT_TRUE(pchild);
    Child &responder = *pchild;
    (void)responder;
    const std::string strNicList = ReadWholeFile(m_devicefolders.Lists() + "/nic.list");
    EXPECT_NE(strNicList.find("<nicfriendlyname><![CDATA[v0]]>"), std::string::npos) << strNicList;
    // The rebuild after a change waits 5 seconds after the last one: move the clock.
    s_tOffset.store(6);
    ASSERT_EQ(RunShell("ip link del v0"), 0);
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
    EXPECT_EQ(m_reports.First(2).strMdnsName, "Sim Scanner 3._scanner._tcp.local");
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(m_devicefolders.Lists() + "/nic.list").find("v0") == std::string::npos; }));
    EXPECT_EQ(RunTool("xmllint --noout '" + m_devicefolders.Lists() + "/nic.list' 2>&1"), 0);
    monitor.MonitorStop();
}

// One query of the unicast-response form leaves an interface once in its
// life, the multicast form every time; one service makes 37 bytes.
TEST_F(MonitorNetNs, QueriesLeaveOncePerInterfaceInTheUnicastForm)
{
    CfgValue cfgNoSurprise(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
    Child listener("/usr/bin/nsenter", m_peer.Args({s_szPython, Script("listener.py"), "192.0.2.2"}));
    ASSERT_TRUE(listener.WaitReady());
    COsDnsMonitor monitor(nullptr, nullptr);
    ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
    EXPECT_EQ(monitor.MonitorServiceQuery(2, 1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(monitor.MonitorServiceQuery(2, 1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(monitor.MonitorServiceQuery(1, 2, 0), OS_STS_SUCCESS);
    const std::string strName = "085f7363616e6e6572045f746370056c6f63616c00";
    EXPECT_EQ(listener.Line(), "query 37 8001 " + strName);
    EXPECT_EQ(listener.Line(), "query 37 0001 " + strName);
    EXPECT_EQ(listener.Line(), "query 37 0001 " + strName);
    // An empty service table sends nothing.
    monitor.ServiceClear();
    EXPECT_EQ(monitor.MonitorServiceQuery(3, 1, 0), OS_STS_FAILURE);
    monitor.MonitorStop();
}

// What needs no network: service names, starts that must fail, the snapshot.
TEST(OsCosMdnsMonitor, ServiceNamesAndStartsThatFail)
{
    COsDnsMonitor monitor(nullptr, nullptr);
    EXPECT_FALSE(monitor.MonitorStart(nullptr, nullptr, nullptr));
    EXPECT_FALSE(monitor.MonitorStart("", nullptr, nullptr));
    EXPECT_FALSE(monitor.MonitorStart(",,,", nullptr, nullptr));
    EXPECT_EQ(monitor.CacheGetSnapshot(), nullptr);
    for (int i = 0; i < 8; i++)
    {
        EXPECT_TRUE(monitor.ServiceAdd(("_s" + std::to_string(i) + "._tcp.local").c_str()));
    }
    EXPECT_FALSE(monitor.ServiceAdd("_s8._tcp.local"));
    monitor.ServiceClear();
    EXPECT_TRUE(monitor.ServiceAdd("_scanner._tcp.local"));
    // No interface list before the start: nothing is sent.
    EXPECT_EQ(monitor.MonitorServiceQuery(3, 1, 0), OS_STS_FAILURE);
    EXPECT_EQ(monitor.NicsGet(), nullptr);
    EXPECT_FALSE(monitor.NicsSet("x", "<x/>"));
}


// The simulated scanner's responder (standins/devices/vsimmdns.py): found by
// our querier and by a python-zeroconf browser on the same port of the same
// namespace; malformed messages neither stop the loop nor overrun a record;
// an address change follows; the goodbye removes it.
TEST_F(MonitorNetNs, TheSimulatedScannerThroughMalformedMessages)
{
    Child browser(s_szPython, {Script("browser.py"), "192.0.2.1"});
    ASSERT_TRUE(browser.WaitReady());
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    LogCapture logcapture(0x0F);
    ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
    Child responder("/usr/bin/nsenter", m_peer.Args({s_szPython, VELLUM_VSIMMDNS, "--name", "Sim Net", "--host", "simnet", "--address", "192.0.2.2",
                                                     "--txt", "displayname=Sim Net", "--txt", "vid=0x1234", "--txt", "pid=5678", "--txt",
                                                     "sn=SN9", "--txt", "lockportin=5001"}));
    ASSERT_TRUE(responder.WaitReady());
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 1; }));
    EXPECT_EQ(m_reports.First(1).strMdnsName, "Sim Net._scanner._tcp.local");
    EXPECT_EQ(m_reports.First(1).strIpv4, "192.0.2.2");
    // python-zeroconf, sharing port 5353 with us, finds it too.
    EXPECT_EQ(browser.Line(), "found Sim Net._scanner._tcp.local. 192.0.2.2 5000");
    auto Command = [&](const std::string &a_str) {
        const std::string strLine = a_str + "\n";
        return write(responder.InputFd(), strLine.data(), strLine.size()) == (ssize_t)strLine.size() && responder.Line() == "ok";
    };
    for (const char *szKind : {"loop", "past", "truncated", "records300", "txt300", "txt1100"})
    {
        SCOPED_TRACE(szKind);
        ASSERT_TRUE(Command(std::string("malformed ") + szKind));
    }
    // The loop goes on: the scanner moves to another address and the device follows.
    ASSERT_EQ(RunShell(m_peer.Run("ip addr add 192.0.2.3/24 dev v1")), 0);
    ASSERT_TRUE(Command("address 192.0.2.2 192.0.2.3"));
    auto Ipv4 = [&] {
        COsDeviceList *posdevicelist = monitor.CacheGetSnapshot();
        std::string str;
        OsUsbFind *p = posdevicelist ? posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true) : nullptr;
        str = p ? p->szIpv4 : "";
        if (p)
        {
            EXPECT_LT(strlen(p->szTxt), sizeof(p->szTxt));
        }
        if (posdevicelist)
        {
            posdevicelist->LinkUnlock();
        }
        delete posdevicelist;
        return str;
    };
    ASSERT_TRUE(WaitFor([&] { return Ipv4() == "192.0.2.3"; })) << Ipv4();
    EXPECT_TRUE(logcapture.Contains("Data overflow!!!"));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)..."));
    // Goodbye.
    responder.CloseInput();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
    EXPECT_EQ(responder.Wait(), 0);
    browser.CloseInput();
    EXPECT_EQ(browser.Wait(), 0);
    monitor.MonitorStop();
}

// avahi-daemon in this namespace, on a D-Bus system bus of its own (the
// namespace's private /run/dbus and /run/avahi-daemon, so its pid file is its
// own too), shares port 5353 with our querier: both find the simulated scanner.
TEST_F(MonitorNetNs, SharesThePortWithAvahi)
{
    for (const char *szTool : {"dbus-daemon", "avahi-daemon", "avahi-browse"})
    {
        ASSERT_TRUE(NeedTool(szTool, !strcmp(szTool, "dbus-daemon") ? "dbus" : !strcmp(szTool, "avahi-daemon") ? "avahi-daemon" : "avahi-utils"));
    }
    PrivateAvahi avahi(m_tempdir.Path(), "v0");
    ASSERT_TRUE(avahi.Ready()) << avahi.Why();
    Installed installed;
    const std::vector<std::string> vecResponder = m_peer.Args({s_szPython, VELLUM_VSIMMDNS, "--name", "Sim Net", "--host", "simnet", "--address", "192.0.2.2",
                                                               "--txt", "displayname=Sim Net", "--txt", "vid=0x1234", "--txt", "pid=5678"});
    {
        COsDnsMonitor monitor(&installed.list, nullptr);
        ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
        Child responder("/usr/bin/nsenter", vecResponder);
        ASSERT_TRUE(responder.WaitReady());
        ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 1; }));
        std::string strOut;
        ASSERT_TRUE(WaitFor([&] {
            RunShell("avahi-browse -r -p -t _scanner._tcp 2>&1", &strOut, 20);
            return strOut.find("=;v0;IPv4;Sim\\032Net;_scanner._tcp;local;simnet.local;192.0.2.2;5000;") != std::string::npos;
        })) << strOut;
        responder.CloseInput();
        ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
        EXPECT_EQ(responder.Wait(), 0);
        monitor.MonitorStop();
    }
    // The child engine runs avahi-browse itself and finds it the same way. It
    // runs alone: its interface list is built once, at its start, and a rebuild
    // of another monitor in the process just before would leave it empty.
    {
        CfgValue cfg(OS_CFGTAG_FORCEUSEDNSSD, "1");
        LogCapture logcapture(0x0F);
        Reports reports;
        Child responder("/usr/bin/nsenter", vecResponder);
        ASSERT_TRUE(responder.WaitReady());
        OsDnsRebuildReset();
        COsDnsMonitor monitorDnsSd(&installed.list, nullptr);
        ASSERT_TRUE(monitorDnsSd.MonitorStart("_scanner._tcp.local", Reports::Callback, &reports));
        ASSERT_TRUE(WaitFor([&] { return reports.Count(1) == 1; })) << [&] {
            // What the child engine read and did, for a run that does not find it once.
            std::string str = "reports:\n" + reports.Text() + "log:\n";
            for (const std::string &strLine : logcapture.Lines())
                str += strLine + "\n";
            return str;
        }();
        EXPECT_EQ(reports.First(1).strMdnsName, "Sim Net._scanner._tcp.local");
        EXPECT_EQ(reports.First(1).strIpv4, "192.0.2.2");
        monitorDnsSd.MonitorStop();
        responder.CloseInput();
        EXPECT_EQ(responder.Wait(), 0);
    }
}

namespace
{
// A browse tool of the test's own: the lines of a file as they are appended.
struct BrowseLines
{
    explicit BrowseLines(const std::string &a_strTool)
    {
        std::ofstream(m_tempdir.File("lines"));
        setenv("VELLUM_DNSSD_LINES", m_tempdir.File("lines").c_str(), 1);
        setenv("VPL_DNSSDTOOL", a_strTool.c_str(), 1);
    }
    ~BrowseLines()
    {
        unsetenv("VELLUM_DNSSD_LINES");
        unsetenv("VPL_DNSSDTOOL");
    }
    void Add(const std::string &a_str) { std::ofstream(m_tempdir.File("lines"), std::ios::app) << a_str << "\n"; }
    TempDir m_tempdir;
};
} // namespace

// ForceUseDnsSd: avahi-browse's parsable lines (played by a script) become
// devices of any interface name, IPv4 lines included; removals go.
TEST_F(MonitorNetNs, TheChildEngineReadsBrowseLines)
{
    const std::string strTool = m_tempdir.File("browse");
    std::ofstream(strTool) << "#!/bin/sh\nexec tail -n +1 -f \"$VELLUM_DNSSD_LINES\"\n";
    ASSERT_EQ(chmod(strTool.c_str(), 0700), 0);
    BrowseLines browselines(strTool);
    CfgValue cfg(OS_CFGTAG_FORCEUSEDNSSD, "1");
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    ASSERT_TRUE(monitor.UseDnsSd());
    ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
    browselines.Add("+;v0;IPv4;Sim\\032Net;_scanner._tcp;local");
    browselines.Add("=;nosuch0;IPv4;Other;_scanner._tcp;local;other.local;192.0.2.9;5000;\"vid=0x1234\"");
    browselines.Add("=;v0;IPv4;Sim\\032Net;_scanner._tcp;local;simnet.local;192.0.2.2;5000;\"vid=0x1234\" \"pid=5678\" \"sn=SN7\" "
                    "\"displayname=Sim Net\"");
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 1; }));
    ExpectDevice(m_reports.First(1), "Sim Net._scanner._tcp.local", "192.0.2.2", "Sim Net");
    ASSERT_TRUE(WaitFor([&] { return ReadNetList(m_devicefolders).find("192.0.2.2") != std::string::npos; }));
    // TXT past 1,024 bytes is cut at a string; a removal has six fields.
    std::string strTxt;
    for (int i = 0; i < 11; i++)
    {
        strTxt += "\"x" + std::to_string(i) + "=" + std::string(96, 'v') + "\" ";
    }
    browselines.Add("=;v0;IPv4;Big;_scanner._tcp;local;big.local;192.0.2.4;5000;" + strTxt);
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 2; }));
    browselines.Add("-;v0;IPv4;Sim\\032Net;_scanner._tcp;local");
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
    EXPECT_EQ(m_reports.First(2).strMdnsName, "Sim Net._scanner._tcp.local");
    monitor.MonitorStop();
}

// Lines that the browse tool writes while the reader takes the ones before
// are read all the same: two hundred instances among lines the reader passes
// over, written at once, make two hundred devices. (A line added between the
// reader's taking of the queue and its emptying was lost, mostly when the
// machine was loaded enough to take the reader off its processor there:
// avahi-browse writes an instance's resolved line just after its first.)
TEST_F(MonitorNetNs, EveryLineTheBrowseToolWritesIsRead)
{
    const int iInstances = 200;
    // The tool writes them as fast as it reads them, and stays.
    const std::string strTool = m_tempdir.File("browse");
    std::ofstream(strTool) << "#!/bin/sh\ncat \"$VELLUM_DNSSD_LINES\"\nexec sleep 600\n";
    ASSERT_EQ(chmod(strTool.c_str(), 0700), 0);
    BrowseLines browselines(strTool);
    std::string strBurst;
    for (int i = 0; i < iInstances; i++)
    {
        for (int k = 0; k < 40; k++)
        {
            strBurst += "+;v0;IPv4;Many" + std::to_string(i) + ";_scanner._tcp;local\n";
        }
        strBurst += "=;v0;IPv4;Many" + std::to_string(i) + ";_scanner._tcp;local;many" + std::to_string(i) + ".local;192.0.2." + std::to_string(i + 10) +
                    ";5000;\"vid=0x1234\" \"pid=5678\" \"sn=SN" + std::to_string(i) + "\"" + (i + 1 < iInstances ? "\n" : "");
    }
    browselines.Add(strBurst);
    CfgValue cfg(OS_CFGTAG_FORCEUSEDNSSD, "1");
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
    EXPECT_TRUE(WaitFor([&] { return m_reports.Count(1) == (size_t)iInstances; }, 30000)) << m_reports.Count(1) << " devices";
    monitor.MonitorStop();
}

// The DNS-SD tool's lines (played by standins/devices/vsimdnssd.sh): a browse
// event runs the service lookup, the address and the TXT query.
TEST_F(MonitorNetNs, TheChildEngineReadsTheDnsSdToolsLines)
{
    const std::string strTool = m_tempdir.File("dns-sd");
    ASSERT_EQ(symlink(VELLUM_VSIMDNSSD, strTool.c_str()), 0);
    BrowseLines browselines(strTool);
    const std::string strIndex = std::to_string(if_nametoindex("v0"));
    setenv("VELLUM_DNSSD_IFINDEX", strIndex.c_str(), 1);
    setenv("VELLUM_DNSSD_HOST", "simnet.local", 1);
    setenv("VELLUM_DNSSD_PORT", "5000", 1);
    setenv("VELLUM_DNSSD_ADDRESS", "192.0.2.2", 1);
    setenv("VELLUM_DNSSD_TXT", "vid=0x1234|pid=5678|displayname=Tool Scanner", 1);
    // The service lookup of "Slow" never answers (set before the monitor's threads run).
    setenv("VELLUM_DNSSD_SLOW", "Slow", 1);
    // Each read of a lookup waits long enough for a shell on a loaded machine;
    // the default comes back however the test ends.
    struct LookupReadWait
    {
        LookupReadWait() { OsDnsSetLookupReadWait(3000); }
        ~LookupReadWait() { OsDnsSetLookupReadWait(0); }
    } lookupreadwait;
    CfgValue cfg(OS_CFGTAG_FORCEUSEDNSSD, "1");
    Installed installed;
    COsDnsMonitor monitor(&installed.list, nullptr);
    ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Reports::Callback, &m_reports));
    browselines.Add("Browsing for _scanner._tcp");
    browselines.Add("12:00:00.000  Add        2  " + strIndex + " local.               _scanner._tcp.       SimNet");
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 1; }));
    ExpectDevice(m_reports.First(1), "SimNet._scanner._tcp.local", "192.0.2.2", "Tool Scanner");
    // A lookup that does not answer within its read's wait leaves its fields empty.
    browselines.Add("12:00:00.000  Add        2  " + strIndex + " local.               _scanner._tcp.       Slow");
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(1) == 2; }));
    auto Slow = [&] {
        COsDeviceList *posdevicelist = monitor.CacheGetSnapshot();
        std::string str = "none";
        for (OsUsbFind *p = posdevicelist ? posdevicelist->LinkGetFirst("test", __FILE__, __LINE__, true) : nullptr; p;
             p = posdevicelist->LinkGetNext(p))
        {
            str = !strcmp(p->szMdnsName, "Slow._scanner._tcp.local") ? std::string(p->szHostname) + "|" + p->szLockPortOut + "|" + p->szSerialNumber
                                                                      : str;
        }
        if (posdevicelist)
        {
            posdevicelist->LinkUnlock();
        }
        delete posdevicelist;
        return str;
    };
    EXPECT_EQ(Slow(), "||Slow");
    browselines.Add("12:00:00.000  Rmv        0  " + strIndex + " local.               _scanner._tcp.       SimNet");
    ASSERT_TRUE(WaitFor([&] { return m_reports.Count(2) == 1; }));
    monitor.MonitorStop();
    for (const char *sz : {"VELLUM_DNSSD_IFINDEX", "VELLUM_DNSSD_HOST", "VELLUM_DNSSD_PORT", "VELLUM_DNSSD_ADDRESS", "VELLUM_DNSSD_TXT", "VELLUM_DNSSD_SLOW"})
    {
        unsetenv(sz);
    }
}
