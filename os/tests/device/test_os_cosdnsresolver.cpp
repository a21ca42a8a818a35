// Host name resolution: literals, the scanner service's "net.list", DNS A
// queries answered by resolv_wrapper, and the adapter suffixes tried in a
// network namespace of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/mount.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbenum.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"
#include "testwrapped.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

const char *s_szResolvHosts = "A scanner-a.example.test 10.1.2.3\n"
                              "CNAME alias.example.test scanner-a.example.test\n"
                              "A 192.168.001.020 10.9.9.9\n"
                              "A scanner-1 10.7.7.7\n"
                              "A scan1.lab.test 127.0.0.1\n";
const char *s_szNssHosts = "10.1.2.3 scanner-a.example.test\n127.0.0.1 scan1.lab.test\n";

const char *s_szNetList = "<devicelist>\n"
                          "<device><ether><mdnsname><![CDATA[scanner-1._scanner._tcp.local]]></mdnsname><ipv4><![CDATA[10.0.0.5]]></ipv4></ether></device>\n"
                          "<device><usb><mdnsname>usbonly.local</mdnsname><ipv4>10.0.0.6</ipv4></usb></device>\n"
                          "<device><wifi><mdnsname>badaddr.local</mdnsname><ipv4>10.0.0.300</ipv4></wifi></device>\n"
                          "<device><wifi><mdnsname>wifi-2._scanner._tcp.local</mdnsname><ipv4>10.0.0.8</ipv4></wifi></device>\n"
                          "</devicelist>\n";

void WriteFile(const std::string &a_strPath, const std::string &a_strText)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    ASSERT_EQ(OsFileWriteFile(a_strPath.c_str(), a_strText.c_str(), false, false, -1, a_strText.size(), false), OS_STS_SUCCESS);
}

struct MaskScope
{
    explicit MaskScope(uint32_t a_u32) { OsMonitorSetWireMask(a_u32); }
    ~MaskScope() { OsMonitorSetWireMask(0); }
};

TEST(DnsResolver, LiteralsAnswerThemselvesWithoutAQuery)
{
    LogCapture logcapture(5);
    char sz[32];
    EXPECT_EQ(OsDnsQueryA("192.168.1.20", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "192.168.1.20");
    EXPECT_FALSE(logcapture.Contains("DnsQuery_UTF8"));
    // A buffer too small for the literal answers nothing rather than a cut address.
    char szSmall[8] = "x";
    EXPECT_EQ(OsDnsQueryA("192.168.1.20", szSmall, sizeof(szSmall)), OS_STS_FAILURE);
    EXPECT_STREQ(szSmall, "");
    COsDnsResolver osdnsresolver;
    EXPECT_EQ(osdnsresolver.QueryA(nullptr, sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_EQ(osdnsresolver.QueryA("a", sz, 0), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("null argument..."));
    EXPECT_EQ(COsDnsResolver::UninitializeStatic(), OS_STS_SUCCESS);
}

struct ResolveCase
{
    const char *szName;
    uint32_t u32Mask;
    EOSSTS eossts;
    const char *szAddress;
    const char *szLog;
};

TEST(DnsResolver, Table)
{
    DNS_WRAPPED(s_szResolvHosts, s_szNssHosts, "");
    DeviceFolders devicefolders;
    WriteFile(devicefolders.Lists() + "/net.list", s_szNetList);
    const ResolveCase aresolvecase[] = {
        {"192.168.1.20", 0, OS_STS_SUCCESS, "192.168.1.20", nullptr},
        // Not a literal: it prints back differently, so DNS answers it.
        {"192.168.001.020", 0, OS_STS_SUCCESS, "10.9.9.9", nullptr},
        {"alias.example.test", 0, OS_STS_SUCCESS, "10.1.2.3", nullptr},
        {"nothere.example.test", 0, OS_STS_FAILURE, "", "DnsQuery_UTF8 failed...<nothere.example.test>"},
        {"scanner-1", OS_MONITORWIRE_MDNS, OS_STS_SUCCESS, "10.0.0.5", nullptr},
        {"SCANNER-1.local", OS_MONITORWIRE_MDNS, OS_STS_SUCCESS, "10.0.0.5", nullptr},
        {"wifi-2", OS_MONITORWIRE_MDNS | 1, OS_STS_SUCCESS, "10.0.0.8", nullptr},
        // Without the mDNS monitor the list is not read.
        {"scanner-1", 0, OS_STS_SUCCESS, "10.7.7.7", nullptr},
        {"wifi-2", 1, OS_STS_FAILURE, "", "DnsQuery_UTF8 failed...<wifi-2>"},
        // USB entries never answer; an <ipv4> that is no address is refused.
        {"usbonly", OS_MONITORWIRE_MDNS, OS_STS_FAILURE, "", "DnsQuery_UTF8 failed...<usbonly>"},
        {"badaddr", OS_MONITORWIRE_MDNS, OS_STS_FAILURE, "", "net.list: <ipv4> is no address...<badaddr>"},
    };
    for (const ResolveCase &c : aresolvecase)
    {
        SCOPED_TRACE(std::string(c.szName) + " mask " + std::to_string(c.u32Mask));
        MaskScope maskscope(c.u32Mask);
        LogCapture logcapture(5);
        char sz[64] = "junk";
        EXPECT_EQ(OsDnsQueryA(c.szName, sz, sizeof(sz)), c.eossts);
        EXPECT_STREQ(sz, c.szAddress);
        if (c.szLog)
        {
            std::string strLines;
            for (const std::string &str : logcapture.Lines())
            {
                strLines += str + "\n";
            }
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << strLines;
        }
        char szDevice[64] = "junk";
        EXPECT_EQ(COsUsb::DnsQueryA(c.szName, szDevice, sizeof(szDevice)), c.eossts == OS_STS_SUCCESS ? 0 : 1);
        EXPECT_STREQ(szDevice, c.szAddress);
    }
    // An <ipv4> longer than the caller's buffer leaves the list for DNS.
    MaskScope maskscope(OS_MONITORWIRE_MDNS);
    char szSmall[6];
    EXPECT_EQ(OsDnsQueryA("scanner-1", szSmall, sizeof(szSmall)), OS_STS_FAILURE);
    EXPECT_STREQ(szSmall, "");
}

TEST(DnsResolver, OptionBitsWithoutMeaningAreLoggedOnce)
{
    DNS_WRAPPED(s_szResolvHosts, s_szNssHosts, "");
    CfgValue cfgvalue(OS_CFGTAG_FORCENETDNSQUERY, "0x18");
    LogCapture logcapture(5);
    char sz[64];
    EXPECT_EQ(OsDnsQueryA("alias.example.test", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(OsDnsQueryA("scanner-a.example.test", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "10.1.2.3");
    EXPECT_EQ(logcapture.Count("ForceNetDnsQuery bits without a meaning here: 0x10"), 1u);
}

// Two adapters in a namespace of the test, a veth pair "wired0" and "wlan0", the latter
// wireless by its sysfs folder; the resolver's search list "lab.test" stands
// for their DNS suffix.
class AdapterSuffixes : public ::testing::Test
{
protected:
    bool MakeAdapters()
    {
        std::filesystem::create_directories(m_tempdir.File("sys/class/net/wlan0/wireless"));
        OsUsbEnumSetSysfsRoot(m_tempdir.File("sys").c_str());
        return RunShell("ip link add wired0 type veth peer name wlan0 && ip link set wired0 up && ip link set wlan0 up 2>&1") == 0;
    }
    ~AdapterSuffixes() override { OsUsbEnumSetSysfsRoot(nullptr); }
    TempDir m_tempdir;
};

TEST_F(AdapterSuffixes, Table)
{
    DNS_WRAPPED(s_szResolvHosts, s_szNssHosts, "LOCALDOMAIN=lab.test");
    ENTER_PRIVATE_NETWORK();
    ASSERT_TRUE(MakeAdapters());
    char sz[128];
    {
        LockPortPeer lockportpeer(LockPortPeer::ECHO);
        ASSERT_TRUE(lockportpeer.Ok());
        EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan1", OS_USBWIRE_ETHER, "", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_SUCCESS);
        EXPECT_STREQ(sz, "scan1.lab.test");
        EXPECT_EQ(lockportpeer.Accepted(), 1);
        EXPECT_EQ(lockportpeer.LastRequest(), "ping");
        EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan1", OS_USBWIRE_WIFI, "127.0.0.1", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_SUCCESS);
        EXPECT_STREQ(sz, "scan1.lab.test");
        // A different expected address, or a name DNS does not know: tried, not found.
        EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan1", OS_USBWIRE_ETHER, "127.0.0.9", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_FAILURE);
        EXPECT_STREQ(sz, "");
        EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan9", OS_USBWIRE_ETHER, "", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_FAILURE);
        EXPECT_EQ(lockportpeer.Accepted(), 2);
        // Only the wireless adapter is up: nothing to try for a wired kind.
        ASSERT_EQ(RunShell("ip link set wired0 down"), 0);
        EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan1", OS_USBWIRE_ETHER, "", sz, sizeof(sz), EOSSOCKETTLS_NONE), (EOSSTS)0x101);
        EXPECT_EQ(lockportpeer.Accepted(), 2);
        ASSERT_EQ(RunShell("ip link set wired0 up"), 0);
    }
    // Resolved but nothing listens on the lock port.
    EXPECT_EQ(OsDnsQueryAdapterSuffixes("scan1", OS_USBWIRE_ETHER, "", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_FAILURE);
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(OsDnsQueryAdapterSuffixes(nullptr, 2, "", sz, sizeof(sz), EOSSOCKETTLS_NONE), OS_STS_FAILURE);
    OsUsbUninitializeStatic();
}
} // namespace

namespace
{
const char s_szHostsInner[] = "VELLUM_DNSRESOLVER_HOSTS_NETNS";
} // namespace

// The hosts file answers before DNS, as the Windows DNS client's does, unless
// the query options say wire only (0x100) or no hosts file (0x40). Runs in
// network and mount namespaces of its own, with its own /etc/hosts and a name
// server on the namespace's loopback that nobody runs.
TEST(DnsResolverHosts, InNamespacesOfTheirOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "mount and network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    RunCasesInOwnNamespaces(s_szHostsInner, "DnsResolverHosts", {"TheHostsFileAnswersFirst"});
}

TEST(DnsResolverHosts, TheHostsFileAnswersFirst)
{
    if (!getenv(s_szHostsInner))
    {
        GTEST_SKIP() << "runs inside the namespaces that DnsResolverHosts.InNamespacesOfTheirOwn makes";
    }
    ASSERT_EQ(RunShell("ip link set lo up"), 0);
    TempDir tempdir;
    WriteFile(tempdir.File("hosts"), "# 10.0.0.1 commented.test\n::1 six.test\n10.0.0.2 six.test\n  10.0.0.3\tfirst.test  Alias.Test # a comment\n"
                                     "10.0.0.4 first.test\nnot-an-address named.test\n10.0.0.5 " + std::string(300, 'x') + " long.test\n");
    WriteFile(tempdir.File("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    for (const char *szFile : {"hosts", "resolv.conf"})
    {
        ASSERT_EQ(mount(tempdir.File(szFile).c_str(), (std::string("/etc/") + szFile).c_str(), nullptr, MS_BIND, nullptr), 0)
            << szFile << ": " << strerror(errno);
    }
    const struct
    {
        const char *szName;
        const char *szOptions;
        EOSSTS eossts;
        const char *szAddress;
    } acase[] = {
        {"first.test", "8", OS_STS_SUCCESS, "10.0.0.3"},    {"ALIAS.test.", "8", OS_STS_SUCCESS, "10.0.0.3"},
        {"six.test", "8", OS_STS_SUCCESS, "10.0.0.2"},      {"long.test", "8", OS_STS_SUCCESS, "10.0.0.5"},
        {"commented.test", "8", OS_STS_FAILURE, ""},        {"named.test", "8", OS_STS_FAILURE, ""},
        {"first", "8", OS_STS_FAILURE, ""},                 {"first.test", "0x48", OS_STS_FAILURE, ""},
        {"first.test", "0x108", OS_STS_FAILURE, ""},        {"first.test", "0", OS_STS_SUCCESS, "10.0.0.3"},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(std::string(c.szName) + " " + c.szOptions);
        CfgValue cfgvalue(OS_CFGTAG_FORCENETDNSQUERY, c.szOptions);
        LogCapture logcapture(5);
        char sz[64] = "junk";
        EXPECT_EQ(OsDnsQueryA(c.szName, sz, sizeof(sz)), c.eossts);
        EXPECT_STREQ(sz, c.szAddress);
        EXPECT_EQ(logcapture.Contains("DnsQuery_UTF8 failed..."), c.eossts != OS_STS_SUCCESS);
        EXPECT_FALSE(logcapture.Contains("without a meaning here"));
    }
}
