// Network interfaces of the mDNS monitor: GUIDs, sysfs and resolver
// configuration read from folders the test makes, the loopback interface of
// this computer, the wake code under several threads and the rebuild rate limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os_coslnk.h"
#include "os_cosmdns_nics.h"
#include "os_cosmem.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

std::string TempFolder()
{
    char sz[] = "/tmp/test_os_cosmdns_nics.XXXXXX";
    EXPECT_NE(mkdtemp(sz), nullptr);
    return sz;
}

void WriteText(const std::string &a_strPath, const std::string &a_strText)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    std::ofstream(a_strPath) << a_strText;
}
} // namespace

// Expected values from python3: uuid.uuid5(ns, "lo") and the same SHA-1 rule over the MAC bytes.
TEST(OsCosMdnsNics, GuidIsANameBasedUuidInBraces)
{
    char sz[64];
    ASSERT_TRUE(OsDnsNicGuid(nullptr, 0, "lo", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "{d222fa57-9f7d-5210-8de8-2a146bc6a552}");
    const uint8_t abMac[6] = {0x02, 0, 0, 0, 0, 0x01};
    ASSERT_TRUE(OsDnsNicGuid(abMac, 6, "veth0", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "{6bd0c8f1-2e3e-5bfc-b665-8d07c4f29f5d}");
    char szSmall[38];
    EXPECT_FALSE(OsDnsNicGuid(abMac, 6, "veth0", szSmall, sizeof(szSmall)));
}

TEST(OsCosMdnsNics, SysfsGivesTypeMtuStateAndWifi)
{
    const std::string strRoot = TempFolder();
    WriteText(strRoot + "/eth0/type", "1\n");
    WriteText(strRoot + "/eth0/mtu", "1500\n");
    WriteText(strRoot + "/eth0/operstate", "up\n");
    WriteText(strRoot + "/wlan0/type", "1\n");
    WriteText(strRoot + "/wlan0/mtu", "2304\n");
    WriteText(strRoot + "/wlan0/operstate", "dormant\n");
    std::filesystem::create_directories(strRoot + "/wlan0/wireless");
    WriteText(strRoot + "/lo/type", "772\n");
    WriteText(strRoot + "/lo/mtu", "65536\n");
    WriteText(strRoot + "/lo/operstate", "unknown\n");
    WriteText(strRoot + "/tun0/type", "65534\n");
    WriteText(strRoot + "/tun0/operstate", "down\n");
    struct Case
    {
        const char *szName;
        uint32_t u32Flags;
        int32_t lIfType;
        int32_t lMtu;
        bool blUp;
        bool blWireless;
    };
    const Case acase[] = {
        {"eth0", IFF_UP | IFF_RUNNING, OS_DNSIFTYPE_ETHERNET, 1500, true, false},
        {"wlan0", IFF_UP, OS_DNSIFTYPE_IEEE80211, 2304, false, true},
        {"lo", IFF_UP | IFF_RUNNING, OS_DNSIFTYPE_LOOPBACK, 65536, true, false},
        {"lo", IFF_UP, OS_DNSIFTYPE_LOOPBACK, 65536, false, false},
        {"tun0", 0, OS_DNSIFTYPE_OTHER, 0, false, false},
        {"missing", IFF_UP | IFF_RUNNING, OS_DNSIFTYPE_OTHER, 0, false, false},
        {"..", IFF_UP | IFF_RUNNING, OS_DNSIFTYPE_OTHER, 0, false, false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsDnsInterface osdnsinterface{};
        OsDnsReadSysfs(strRoot.c_str(), c.szName, c.u32Flags, &osdnsinterface);
        EXPECT_EQ(osdnsinterface.lIfType, c.lIfType);
        EXPECT_EQ(osdnsinterface.lMtu, c.lMtu);
        EXPECT_EQ(osdnsinterface.blUp, c.blUp);
        EXPECT_EQ(osdnsinterface.blWireless, c.blWireless);
    }
    std::filesystem::remove_all(strRoot);
}

TEST(OsCosMdnsNics, SearchDomainOfTheResolver)
{
    const std::string strRoot = TempFolder();
    struct Case
    {
        const char *szText;
        const char *szSuffix;
    };
    const Case acase[] = {
        {"nameserver 192.0.2.1\nsearch lab.example corp.example\n", "lab.example"},
        {"domain one.example\nsearch two.example\n", "two.example"},
        {"search two.example\ndomain one.example\n", "one.example"},
        {"nameserver 192.0.2.1\n", ""},
        {"search\n", ""},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szText);
        WriteText(strRoot + "/resolv.conf", c.szText);
        char sz[512] = "x";
        OsDnsSearchDomain((strRoot + "/resolv.conf").c_str(), sz, sizeof(sz));
        EXPECT_STREQ(sz, c.szSuffix);
    }
    char sz[8] = "x";
    OsDnsSearchDomain((strRoot + "/none").c_str(), sz, sizeof(sz));
    EXPECT_STREQ(sz, "");
    std::filesystem::remove_all(strRoot);
}

TEST(OsCosMdnsNics, ListsTheLoopback)
{
    std::vector<OsDnsInterface> vec(64);
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), (uint32_t)vec.size(), nullptr, "/nonexistent/resolv.conf");
    ASSERT_GT(i32Count, 0);
    const OsDnsInterface *plo = nullptr;
    for (int32_t i = 0; i < i32Count; i++)
    {
        if (i > 0)
        {
            EXPECT_LT(vec[i - 1].lIndex, vec[i].lIndex);
        }
        if (!strcmp(vec[i].szName, "lo"))
        {
            plo = &vec[i];
        }
    }
    ASSERT_NE(plo, nullptr);
    EXPECT_EQ(plo->lIndex, (int32_t)if_nametoindex("lo"));
    EXPECT_EQ(plo->lIfType, OS_DNSIFTYPE_LOOPBACK);
    EXPECT_GT(plo->lMtu, 0);
    // The loopback has no MAC address: its GUID is made from its name.
    EXPECT_EQ(plo->u32MacLength, 0u);
    EXPECT_STREQ(plo->szGuid, "{d222fa57-9f7d-5210-8de8-2a146bc6a552}");
    ASSERT_GE(plo->u32Addresses, 1u);
    EXPECT_EQ(plo->ainaddr[0].s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(plo->szDnsSuffix, "");

    OsDnsAdapter osdnsadapter;
    OsDnsInterfaceToAdapter(plo, 0, &osdnsadapter);
    EXPECT_EQ(osdnsadapter.lFamily, 2);
    EXPECT_EQ(osdnsadapter.lInterfaceIndex, plo->lIndex);
    EXPECT_EQ(osdnsadapter.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_EQ(osdnsadapter.sockaddrinIpv4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(osdnsadapter.szGuid, plo->szGuid);
    // A list too small keeps what fits.
    EXPECT_EQ(OsDnsListInterfaces(vec.data(), 1, nullptr, nullptr), 1);
}

namespace
{
bool Signalled(const COsDnsWake &a_wake)
{
    pollfd pfd = {a_wake.GetFd(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}
} // namespace

TEST(OsCosMdnsNics, WakeCodeAndEvent)
{
    COsDnsWake wake;
    ASSERT_GE(wake.GetFd(), 0);
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_NONE);
    EXPECT_FALSE(Signalled(wake));
    wake.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_UPDATE);
    EXPECT_TRUE(Signalled(wake));
    wake.SetScanRequest(1234);
    EXPECT_EQ(wake.ResetWakeEvent(), 1234);
    EXPECT_FALSE(Signalled(wake));
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_UPDATE);
    wake.Cancel(OSDNS_CANCEL_SCANSSID);
    int64_t t = 0;
    EXPECT_EQ(wake.GetWakeCode(&t), OSDNS_CANCEL_SCANSSID);
    EXPECT_EQ(t, 1234);
    wake.Cancel(OSDNS_CANCEL_EXIT);
    wake.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_EXIT);
}

// Notifications and requests call Cancel from many threads while the monitor
// stops: once EXIT is in, no later code replaces it.
TEST(OsCosMdnsNics, ExitStaysFinalUnderThreads)
{
    for (int iRound = 0; iRound < 20; iRound++)
    {
        COsDnsWake wake;
        std::atomic<bool> blExitSet{false};
        std::atomic<int> iReplaced{0};
        std::vector<std::thread> vecthread;
        for (int i = 0; i < 4; i++)
        {
            vecthread.emplace_back([&, i] {
                for (int j = 0; j < 500; j++)
                {
                    const bool blExitBefore = blExitSet.load();
                    wake.Cancel(i % 2 ? OSDNS_CANCEL_UPDATE : OSDNS_CANCEL_SCANSSID);
                    if (blExitBefore && wake.GetWakeCode() != OSDNS_CANCEL_EXIT)
                    {
                        iReplaced++;
                    }
                    wake.ResetWakeEvent();
                }
            });
        }
        vecthread.emplace_back([&] {
            wake.Cancel(OSDNS_CANCEL_EXIT);
            blExitSet.store(true);
        });
        for (std::thread &thread : vecthread)
        {
            thread.join();
        }
        EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_EXIT);
        EXPECT_EQ(iReplaced.load(), 0);
    }
}

TEST(OsCosMdnsNics, RebuildAtMostOncePer5Seconds)
{
    OsDnsRebuildReset();
    struct Step
    {
        int64_t t;
        bool blDue;
    };
    for (const Step &step : {Step{100, true}, Step{104, false}, Step{100, false}, Step{105, true}, Step{109, false}, Step{200, true}})
    {
        EXPECT_EQ(OsDnsRebuildDue(step.t), step.blDue) << step.t;
    }
    // Many threads asking at once: exactly one rebuilds.
    OsDnsRebuildReset();
    std::atomic<int> iDue{0};
    std::vector<std::thread> vecthread;
    for (int i = 0; i < 8; i++)
    {
        vecthread.emplace_back([&] { iDue += OsDnsRebuildDue(1000) ? 1 : 0; });
    }
    for (std::thread &thread : vecthread)
    {
        thread.join();
    }
    EXPECT_EQ(iDue.load(), 1);
    OsDnsRebuildReset();
}

// Runs the OsCosMdnsNicsNetNsInner tests again in network and mount
// namespaces of their own, with veth pairs that exist only there.
TEST(OsCosMdnsNicsNetNs, InANamespaceOfItsOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    ASSERT_TRUE(NeedTool("ip", "iproute2"));
    std::string strOut;
    const int iStatus = RunShell("VELLUM_MDNS_NETNS=1 unshare -n -m /proc/" + std::to_string(getpid()) +
                                     "/exe --gtest_filter='OsCosMdnsNicsNetNsInner.*' 2>&1",
                                 &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    EXPECT_NE(strOut.find("[  PASSED  ] 1 test."), std::string::npos) << strOut;
}

TEST(OsCosMdnsNicsNetNsInner, TwoVethsAndTheirAddresses)
{
    if (!getenv("VELLUM_MDNS_NETNS"))
    {
        GTEST_SKIP() << "runs inside the namespace that OsCosMdnsNicsNetNs.InANamespaceOfItsOwn makes";
    }
    ASSERT_EQ(RunShell("ip link add v0 type veth peer name v1 && ip link set v0 address 02:00:00:00:00:01 && "
                       "ip addr add 192.0.2.1/24 dev v0 && ip addr add 198.51.100.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                       "ip link add v2 type veth peer name v3 && ip link set v2 mtu 1400 && ip addr add 192.0.2.2/24 dev v2"),
              0);
    // The sysfs of this namespace, mounted where only this mount namespace sees it.
    const std::string strSysfs = TempFolder();
    ASSERT_EQ(mount("sysfs", strSysfs.c_str(), "sysfs", 0, nullptr), 0) << strerror(errno);
    const std::string strResolvFolder = TempFolder();
    const std::string strResolv = strResolvFolder + "/resolv.conf";
    WriteText(strResolv, "search lab.example\n");
    std::vector<OsDnsInterface> vec(16);
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), (uint32_t)vec.size(), (strSysfs + "/class/net").c_str(), strResolv.c_str());
    umount2(strSysfs.c_str(), MNT_DETACH);
    rmdir(strSysfs.c_str());
    std::filesystem::remove_all(strResolvFolder);
    std::map<std::string, OsDnsInterface> map;
    for (int32_t i = 0; i < i32Count; i++)
    {
        map[vec[i].szName] = vec[i];
    }
    ASSERT_EQ(map.size(), 5u) << "lo, v0 to v3";
    struct Case
    {
        const char *szName;
        int32_t lIfType;
        int32_t lMtu;
        bool blUp;
        uint32_t u32Addresses;
    };
    const Case acase[] = {
        {"lo", OS_DNSIFTYPE_LOOPBACK, 65536, false, 0},
        {"v0", OS_DNSIFTYPE_ETHERNET, 1500, true, 2},
        {"v1", OS_DNSIFTYPE_ETHERNET, 1500, true, 0},
        {"v2", OS_DNSIFTYPE_ETHERNET, 1400, false, 1},
        {"v3", OS_DNSIFTYPE_ETHERNET, 1500, false, 0},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        ASSERT_EQ(map.count(c.szName), 1u);
        const OsDnsInterface &i = map[c.szName];
        EXPECT_EQ(i.lIndex, (int32_t)if_nametoindex(c.szName));
        EXPECT_EQ(i.lIfType, c.lIfType);
        EXPECT_EQ(i.lMtu, c.lMtu);
        EXPECT_EQ(i.blUp, c.blUp);
        EXPECT_FALSE(i.blWireless);
        EXPECT_EQ(i.u32Addresses, c.u32Addresses);
        EXPECT_STREQ(i.szDnsSuffix, "lab.example");
    }
    // The GUID follows the MAC address, the value python3's uuid module gives.
    EXPECT_STREQ(map["v0"].szGuid, "{6bd0c8f1-2e3e-5bfc-b665-8d07c4f29f5d}");
    EXPECT_EQ(map["v0"].u32MacLength, 6u);
    EXPECT_NE(strcmp(map["v1"].szGuid, map["v3"].szGuid), 0);
    EXPECT_EQ(map["v0"].ainaddr[0].s_addr, inet_addr("192.0.2.1"));
    EXPECT_EQ(map["v0"].ainaddr[1].s_addr, inet_addr("198.51.100.1"));
}

namespace
{
OsDnsInterface Nic(const char *a_szName, int32_t a_lIndex, int32_t a_lIfType)
{
    OsDnsInterface i{};
    SStrCpy(i.szName, sizeof(i.szName), a_szName);
    i.lIndex = a_lIndex;
    i.lIfType = a_lIfType;
    OsDnsNicGuid(nullptr, 0, a_szName, i.szGuid, sizeof(i.szGuid));
    SStrCpy(i.szDnsSuffix, sizeof(i.szDnsSuffix), "lab.example");
    return i;
}
} // namespace

TEST(OsCosMdnsNics, NicListTextFollowsTheInterfaces)
{
    COsDnsNicList list;
    char sz[4096];
    ASSERT_TRUE(list.NicsGet(sz, sizeof(sz)));
    EXPECT_STREQ(sz, "\t<niclist>\r\n\t</niclist>");
    EXPECT_FALSE(list.NicsGet(nullptr, 10));

    const OsDnsInterface aosdnsinterface[] = {Nic("lo", 1, OS_DNSIFTYPE_LOOPBACK), Nic("v0", 2, OS_DNSIFTYPE_ETHERNET),
                                              Nic("wl]]>\x01", 3, OS_DNSIFTYPE_IEEE80211)};
    list.Rebuild(aosdnsinterface, 3);
    list.Rebuild(aosdnsinterface, 3);
    EXPECT_EQ(list.Count(), 3u);
    ASSERT_TRUE(list.NicsGet(sz, sizeof(sz)));
    const std::string strV0 = std::string("\t\t<nic>\r\n\t\t\t<nicfriendlyname><![CDATA[v0]]></nicfriendlyname>\r\n"
                                          "\t\t\t<nicdescription><![CDATA[v0]]></nicdescription>\r\n\t\t\t<nicguid>") +
                              aosdnsinterface[1].szGuid +
                              "</nicguid>\r\n\t\t\t<dnssuffix><![CDATA[lab.example]]></dnssuffix>\r\n\t\t\t<iftype>6</iftype>\r\n"
                              "\t\t\t<ether>true</ether>\r\n\t\t</nic>\r\n";
    EXPECT_NE(std::string(sz).find(strV0), std::string::npos) << sz;
    EXPECT_NE(std::string(sz).find("<nicfriendlyname><![CDATA[wl]]]]><![CDATA[>?]]></nicfriendlyname>"), std::string::npos) << sz;
    EXPECT_NE(std::string(sz).find("\t\t\t<wifi>true</wifi>\r\n"), std::string::npos);
    EXPECT_EQ(std::string(sz).rfind("\t\t</nic>\r\n\t</niclist>"), strlen(sz) - strlen("\t\t</nic>\r\n\t</niclist>"));

    // xmllint reads it as a document, and finds three nic groups.
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    const std::string strFolder = TempFolder();
    WriteText(strFolder + "/nic.list", sz);
    std::string strOut;
    EXPECT_EQ(RunTool("xmllint --xpath 'count(/niclist/nic)' " + strFolder + "/nic.list", &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "3\n");
    std::filesystem::remove_all(strFolder);

    // A buffer too small fails; the interface that goes leaves the list.
    char szSmall[200];
    EXPECT_FALSE(list.NicsGet(szSmall, sizeof(szSmall)));
    list.Rebuild(aosdnsinterface, 2);
    EXPECT_EQ(list.Count(), 2u);
    ASSERT_TRUE(list.NicsGet(sz, sizeof(sz)));
    EXPECT_EQ(std::string(sz).find("wl]]"), std::string::npos);
    list.Rebuild(nullptr, 0);
    EXPECT_EQ(list.Count(), 0u);
}

// "nic.list" is written when its text changes, and only then.
TEST(OsCosMdnsNics, NicListFileOnlyWhenItChanges)
{
    DeviceFolders devicefolders;
    const std::string strPath = devicefolders.Lists() + "/nic.list";
    COsDnsNicList list;
    const OsDnsInterface aosdnsinterface[] = {Nic("lo", 1, OS_DNSIFTYPE_LOOPBACK), Nic("v0", 2, OS_DNSIFTYPE_ETHERNET)};
    list.Rebuild(aosdnsinterface, 2);
    ASSERT_TRUE(list.WriteNicList());
    char sz[4096];
    ASSERT_TRUE(list.NicsGet(sz, sizeof(sz)));
    EXPECT_EQ(ReadWholeFile(strPath), sz);
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);
    // Unchanged: no write, even after the file was deleted by hand.
    list.Rebuild(aosdnsinterface, 2);
    EXPECT_FALSE(list.WriteNicList());
    ASSERT_EQ(unlink(strPath.c_str()), 0);
    EXPECT_FALSE(list.WriteNicList());
    EXPECT_FALSE(std::filesystem::exists(strPath));
    // Changed: written again.
    list.Rebuild(aosdnsinterface, 1);
    EXPECT_TRUE(list.WriteNicList());
    EXPECT_EQ(ReadWholeFile(strPath).find("v0"), std::string::npos);
    // A link in the file's place is refused and not followed.
    ASSERT_EQ(unlink(strPath.c_str()), 0);
    const std::string strTarget = devicefolders.Temp("target");
    WriteText(strTarget, "untouched");
    ASSERT_EQ(symlink(strTarget.c_str(), strPath.c_str()), 0);
    list.Rebuild(aosdnsinterface, 2);
    EXPECT_FALSE(list.WriteNicList());
    EXPECT_EQ(ReadWholeFile(strTarget), "untouched");
}

namespace
{
const char s_szNicsInner[] = "VELLUM_MDNS_NICS_NETNS";

std::atomic<int64_t> s_tNicsOffset{0};
int64_t NicsClock(void *)
{
    return (int64_t)time(nullptr) + s_tNicsOffset.load();
}

// The interface list's own objects in a namespace of their own: veth v0
// (192.0.2.1) to v1, sysfs of the namespace on /sys, a clock the test moves.
class NicsNetNs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!getenv(s_szNicsInner))
        {
            GTEST_SKIP() << "runs inside the namespaces that OsCosMdnsNicsNetNs.SocketsAndNotifications makes";
        }
        ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
        ASSERT_EQ(RunShell("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && "
                           "ip link set v0 up && ip link set v1 up"),
                  0);
        OsDnsSetClock(NicsClock, nullptr);
        OsDnsRebuildReset();
    }
    void TearDown() override
    {
        OsDnsSetClock(nullptr, nullptr);
        s_tNicsOffset.store(0);
    }
    // A rebuild later than the 5-second limit.
    bool Rebuild(COsDnsNics *a_posdnsnics, bool *a_pblChanged, std::vector<std::string> *a_pvecRemoved = nullptr)
    {
        s_tNicsOffset += 6;
        *a_pblChanged = false;
        return a_posdnsnics->UpdateList(a_pblChanged, a_pvecRemoved ? Removed : nullptr, a_pvecRemoved);
    }
    static void Removed(void *a_pvArg, const OsSocketInfo *a_possocketinfo)
    {
        char sz[32];
        inet_ntop(AF_INET, &a_possocketinfo->osdnsadapter.sockaddrinIpv4.sin_addr, sz, sizeof(sz));
        ((std::vector<std::string> *)a_pvArg)->push_back(sz);
    }
    // The entries of v0: address text and receive socket.
    static std::map<std::string, int> Entries(COsDnsNics *a_posdnsnics)
    {
        std::map<std::string, int> map;
        const int32_t lIndex = (int32_t)if_nametoindex("v0");
        for (OsSocketInfo *p = a_posdnsnics->GetFirstSocketInfo(); p; p = a_posdnsnics->GetNextSocketInfo(p))
        {
            char sz[32];
            inet_ntop(AF_INET, &p->osdnsadapter.sockaddrinIpv4.sin_addr, sz, sizeof(sz));
            if (p->osdnsadapter.lInterfaceIndex == lIndex)
            {
                map[sz] = p->iSocketReceive;
            }
        }
        a_posdnsnics->UnlockSocketInfo();
        return map;
    }
    // A datagram to the group out of v0, from this namespace.
    static void SendToGroup(const std::vector<uint8_t> &a_vec) { SendToMdnsGroup(a_vec.data(), a_vec.size(), "192.0.2.1"); }
    // A message of the given length whose first name "a" is followed by a class word.
    static std::vector<uint8_t> Datagram(size_t a_sizet, uint16_t a_wClass)
    {
        std::vector<uint8_t> vec(a_sizet, 0);
        vec[5] = 1;
        vec[12] = 1;
        vec[13] = 'a';
        vec[15] = 0;
        vec[16] = 12;
        vec[17] = (uint8_t)(a_wClass >> 8);
        vec[18] = (uint8_t)a_wClass;
        return vec;
    }

    DeviceFolders m_devicefolders;
    CfgValue m_cfgDelay{OS_CFGTAG_FORCENETNEWADAPTERDELAY, "0"};
    CfgValue m_cfgJoin{OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, "0"};
};

// Reads the messages of one Read into (length, inline) pairs and frees them.
std::vector<std::pair<uint32_t, bool>> TakeMessages(COsLnk *a_poslnk)
{
    std::vector<std::pair<uint32_t, bool>> vec;
    for (OsDnsMessage *p = (OsDnsMessage *)a_poslnk->GetFirst("test", __FILE__, __LINE__, true, false); p;
         p = (OsDnsMessage *)a_poslnk->GetNext(p))
    {
        vec.push_back({p->u32Length, p->pbData == nullptr});
        if (p->pbData)
        {
            OsMemFree(p->pbData, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
    }
    a_poslnk->Unlock();
    a_poslnk->Remove(nullptr, true, true);
    return vec;
}
} // namespace

// Runs the NicsNetNs cases one by one, each in network and mount namespaces of its own.
TEST(OsCosMdnsNicsNetNs, SocketsAndNotifications)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    RunCasesInOwnNamespaces(s_szNicsInner, "NicsNetNs",
                            {"AddressesComeAndGoWithTheirOwnSockets", "ReadCreditsAndClassifiesDatagrams", "WlanNetworksInTheNicList",
                             "WlanSetAndRevert", "WlanProfileFilesAndScans", "WithoutASupplicant", "RealSupplicantOnAWiredVeth"});
}

// rtnetlink wakes the loop on address and link changes; a rebuild then gives
// each new address its sockets, retires only the address that went (the
// other address of the interface keeps its sockets) and rewrites nic.list.
TEST_F(NicsNetNs, AddressesComeAndGoWithTheirOwnSockets)
{
    COsDnsNics nics(nullptr);
    bool blChanged = false;
    ASSERT_TRUE(Rebuild(&nics, &blChanged));
    EXPECT_TRUE(blChanged);
    EXPECT_EQ(Entries(&nics).size(), 1u);
    const std::string strNicList = m_devicefolders.Lists() + "/nic.list";
    EXPECT_EQ(RunTool("xmllint --noout '" + strNicList + "'"), 0);
    ASSERT_TRUE(nics.NotifyStart());
    // A second address.
    ASSERT_EQ(RunShell("ip addr add 198.51.100.1/24 dev v0"), 0);
    ASSERT_TRUE(WaitFor([&] { return nics.GetWakeCode() == OSDNS_CANCEL_UPDATE; }));
    nics.ResetWakeEvent();
    Rebuild(&nics, &blChanged);
    EXPECT_TRUE(blChanged);
    std::map<std::string, int> map = Entries(&nics);
    ASSERT_EQ(map.size(), 2u);
    const int iSocketFirst = map["192.0.2.1"];
    // The second goes: only its entry is retired.
    nics.Cancel(OSDNS_CANCEL_NONE);
    ASSERT_EQ(RunShell("ip addr del 198.51.100.1/24 dev v0"), 0);
    ASSERT_TRUE(WaitFor([&] { return nics.GetWakeCode() == OSDNS_CANCEL_UPDATE; }));
    std::vector<std::string> vecRemoved;
    Rebuild(&nics, &blChanged, &vecRemoved);
    EXPECT_TRUE(blChanged);
    EXPECT_EQ(vecRemoved, std::vector<std::string>{"198.51.100.1"});
    map = Entries(&nics);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["192.0.2.1"], iSocketFirst);
    // The link goes down: its sockets go, the interface stays listed.
    nics.Cancel(OSDNS_CANCEL_NONE);
    ASSERT_EQ(RunShell("ip link set v0 down"), 0);
    ASSERT_TRUE(WaitFor([&] { return nics.GetWakeCode() == OSDNS_CANCEL_UPDATE; }));
    vecRemoved.clear();
    Rebuild(&nics, &blChanged, &vecRemoved);
    EXPECT_EQ(vecRemoved, std::vector<std::string>{"192.0.2.1"});
    EXPECT_TRUE(Entries(&nics).empty());
    EXPECT_NE(ReadWholeFile(strNicList).find("<![CDATA[v0]]>"), std::string::npos);
    // The veth goes: nic.list is rewritten without it.
    nics.Cancel(OSDNS_CANCEL_NONE);
    ASSERT_EQ(RunShell("ip link del v0"), 0);
    ASSERT_TRUE(WaitFor([&] { return nics.GetWakeCode() == OSDNS_CANCEL_UPDATE; }));
    EXPECT_TRUE(Rebuild(&nics, &blChanged));
    EXPECT_EQ(ReadWholeFile(strNicList).find("v0"), std::string::npos);
    EXPECT_EQ(RunTool("xmllint --noout '" + strNicList + "'"), 0);
    // EXIT stays.
    nics.Cancel(OSDNS_CANCEL_EXIT);
    nics.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_EXIT);
    EXPECT_FALSE(Rebuild(&nics, &blChanged));
    nics.Stop(nullptr);
}

// A datagram is credited to the interface it came in on; up to 512 bytes it
// is carried inline; the class after the first name marks the reply cast; a
// wake with data waiting ends the wait first; a time-out asks for a rebuild,
// never over EXIT; the unicast-response form leaves an entry once.
TEST_F(NicsNetNs, ReadCreditsAndClassifiesDatagrams)
{
    // v0 alone has sockets.
    ASSERT_EQ(RunShell("ip link set lo down"), 0);
    COsDnsNics nics(nullptr);
    bool blChanged = false;
    ASSERT_TRUE(Rebuild(&nics, &blChanged));
    ASSERT_EQ(Entries(&nics).size(), 1u);
    COsLnk lnk(sizeof(OsDnsMessage), 64, nullptr);
    const int32_t lIndex = (int32_t)if_nametoindex("v0");
    auto Cast = [&] {
        uint32_t u32 = 0;
        for (OsSocketInfo *p = nics.GetFirstSocketInfo(); p; p = nics.GetNextSocketInfo(p))
        {
            u32 = p->osdnsadapter.lInterfaceIndex == lIndex ? p->u32ReplyCast : u32;
        }
        nics.UnlockSocketInfo();
        return u32;
    };
    SendToGroup(Datagram(512, 0x0001));
    ASSERT_TRUE(nics.Read(&lnk, -1));
    std::vector<std::pair<uint32_t, bool>> vec = TakeMessages(&lnk);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], std::make_pair(512u, true));
    EXPECT_EQ(Cast(), 1u);
    SendToGroup(Datagram(513, 0x8001));
    ASSERT_TRUE(nics.Read(&lnk, -1));
    vec = TakeMessages(&lnk);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], std::make_pair(513u, false));
    EXPECT_EQ(Cast(), 3u);
    // Wake and data together: the wake first, the data on the next call.
    SendToGroup(Datagram(40, 1));
    nics.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_FALSE(nics.Read(&lnk, -1));
    EXPECT_TRUE(nics.Read(&lnk, -1));
    EXPECT_EQ(TakeMessages(&lnk).size(), 1u);
    // A time-out.
    nics.Cancel(OSDNS_CANCEL_NONE);
    nics.ResetWakeEvent();
    EXPECT_FALSE(nics.Read(&lnk, 1));
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_UPDATE);
    // Queries: the unicast-response form once per entry, the multicast form always.
    const uint8_t abQuery[37] = {0};
    EXPECT_EQ(nics.Write(abQuery, sizeof(abQuery), true), OS_STS_SUCCESS);
    EXPECT_EQ(nics.Write(abQuery, sizeof(abQuery), true), OS_STS_SUCCESS);
    EXPECT_EQ(nics.Write(abQuery, sizeof(abQuery), false), OS_STS_SUCCESS);
    // Our own queries come back through the loop: one unicast form, one multicast.
    size_t sizetQueries = 0;
    while (sizetQueries < 2 && nics.Read(&lnk, -1))
    {
        sizetQueries += TakeMessages(&lnk).size();
    }
    EXPECT_EQ(sizetQueries, 2u);
    nics.Cancel(OSDNS_CANCEL_EXIT);
    nics.ResetWakeEvent();
    EXPECT_FALSE(nics.Read(&lnk, 1));
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_EXIT);
}

namespace
{
std::string Hex(const std::string &a_str)
{
    std::string str;
    char sz[3];
    for (unsigned char uch : a_str)
    {
        snprintf(sz, sizeof(sz), "%02x", uch);
        str += sz;
    }
    return str;
}

// One command to a supplicant's control socket, from an abstract address of the kernel's choosing.
std::string CtrlCommand(const std::string &a_strSocket, const std::string &a_strCommand)
{
    const int iSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sunSelf{};
    sunSelf.sun_family = AF_UNIX;
    bind(iSocket, (sockaddr *)&sunSelf, sizeof(sa_family_t));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    SStrCpy(sun.sun_path, sizeof(sun.sun_path), a_strSocket.c_str());
    std::string str;
    char ach[8192];
    if (sendto(iSocket, a_strCommand.data(), a_strCommand.size(), 0, (sockaddr *)&sun, sizeof(sun)) > 0)
    {
        const ssize_t sizet = recv(iSocket, ach, sizeof(ach), 0);
        str.assign(ach, sizet > 0 ? (size_t)sizet : 0);
    }
    close(iSocket);
    return str;
}

// The simulated supplicant of v0 in a control folder of the test's own,
// named to the interface object by VPL_WPASUPPLICANTCONTROL.
class Supplicant
{
public:
    explicit Supplicant(const std::string &a_strState)
    {
        std::ofstream(m_tempdir.File("state.json")) << a_strState;
        mkdir(m_tempdir.File("control").c_str(), 0700);
        setenv("VPL_WPASUPPLICANTCONTROL", m_tempdir.File("control").c_str(), 1);
        m_pchild = std::make_unique<Child>("/usr/bin/python3",
                                           std::vector<std::string>{VELLUM_VSIMWPA, m_tempdir.File("control"), "v0", m_tempdir.File("state.json")});
        m_blReady = m_pchild->WaitReady();
    }
    ~Supplicant()
    {
        m_pchild->CloseInput();
        m_pchild->Wait();
        unsetenv("VPL_WPASUPPLICANTCONTROL");
    }
    bool Ready() const { return m_blReady; }
    // One command through a socket of the test's own.
    std::string Command(const std::string &a_strCommand) { return CtrlCommand(m_tempdir.File("control/v0"), a_strCommand); }
    std::string Ssid()
    {
        const std::string str = Command("STATUS");
        const size_t sizet = str.find("\nssid=");
        return sizet == std::string::npos ? "" : str.substr(sizet + 6, str.find('\n', sizet + 1) - sizet - 6);
    }
    size_t Networks()
    {
        const std::string str = Command("LIST_NETWORKS");
        return (size_t)std::count(str.begin(), str.end(), '\n') - 1;
    }
    std::string Folder() const { return m_tempdir.Path(); }

private:
    TempDir m_tempdir;
    std::unique_ptr<Child> m_pchild;
    bool m_blReady = false;
};

std::string SetRequest(const std::string &a_strSsid, const char *a_szSave)
{
    char szGuid[64];
    std::vector<OsDnsInterface> vec(16);
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), 16, nullptr, nullptr);
    for (int32_t i = 0; i < i32Count; i++)
    {
        if (!strcmp(vec[i].szName, "v0"))
        {
            SStrCpy(szGuid, sizeof(szGuid), vec[i].szGuid);
        }
    }
    return std::string("<request><save>") + a_szSave + "</save><nicfriendlyname><![CDATA[v0]]></nicfriendlyname><nicguid>" + szGuid +
           "</nicguid><ssidname><![CDATA[" + a_strSsid + "]]></ssidname></request>";
}

const std::string s_strState =
    "{\"reach\": [{\"ssid\": \"" + Hex("Home") + "\"}, {\"ssid\": \"" + Hex("Scanner-AP") + "\"}, {\"ssid\": \"" +
    Hex(std::string("ab\0cd", 5)) + "\"}, {\"ssid\": \"" + Hex("Caf\xc3\xa9") + "\"}, {\"ssid\": \"" + Hex("Hidden-Scanner") +
    "\", \"hidden\": true}, {\"ssid\": \"" + Hex("Locked") + "\", \"key\": true}], \"networks\": [{\"ssid\": \"" + Hex("Home") +
    "\"}], \"current\": 0}";
} // namespace

// Networks in reach of a WLAN interface are items of its group in nic.list,
// the connected one marked; a network out of reach goes at the next rebuild.
TEST_F(NicsNetNs, WlanNetworksInTheNicList)
{
    Supplicant supplicant(s_strState);
    ASSERT_TRUE(supplicant.Ready());
    COsDnsNics nics(nullptr);
    bool blChanged = false;
    ASSERT_TRUE(Rebuild(&nics, &blChanged));
    const std::string strNicList = m_devicefolders.Lists() + "/nic.list";
    const std::string str = ReadWholeFile(strNicList);
    EXPECT_EQ(RunTool("xmllint --noout '" + strNicList + "'"), 0) << str;
    EXPECT_NE(str.find("<ssidname><![CDATA[Home]]></ssidname>\r\n\t\t\t\t<ssidnamehex><![CDATA[" + Hex("Home") +
                       "]]></ssidnamehex>\r\n\t\t\t\t<ssidprofile><![CDATA[Home]]></ssidprofile>\r\n\t\t\t\t<connected>true</connected>"),
              std::string::npos)
        << str;
    EXPECT_NE(str.find("<ssidnamehex><![CDATA[" + Hex("Scanner-AP") + "]]></ssidnamehex>\r\n\t\t\t\t<ssidprofile><![CDATA[]]></ssidprofile>\r\n\t\t\t\t<connected>false</connected>"),
              std::string::npos)
        << str;
    EXPECT_NE(str.find("<ssidname><![CDATA[ab]]></ssidname>\r\n\t\t\t\t<ssidnamehex><![CDATA[6162006364]]>"), std::string::npos) << str;
    EXPECT_NE(str.find("<ssidname><![CDATA[Caf\xc3\xa9]]></ssidname>"), std::string::npos) << str;
    // A hidden network has no name to list.
    EXPECT_EQ(str.find(Hex("Hidden-Scanner")), std::string::npos);
    // One group of v0 holds them all, led by the interface's fields.
    const size_t sizetGroup = str.find("<nicfriendlyname><![CDATA[v0]]>");
    ASSERT_NE(sizetGroup, std::string::npos);
    EXPECT_EQ(str.find("<nicfriendlyname><![CDATA[v0]]>", sizetGroup + 1), std::string::npos);
    EXPECT_LT(sizetGroup, str.find(Hex("Home")));
    EXPECT_LT(str.find(Hex("Caf\xc3\xa9")), str.find("</nic>", sizetGroup));
    // Out of reach now: gone at the next rebuild (1 retry, 1 second by default).
    ASSERT_EQ(supplicant.Command("VTEST_REACH " + Hex("Home")), "OK\n");
    Rebuild(&nics, &blChanged);
    const std::string strAfter = ReadWholeFile(strNicList);
    EXPECT_EQ(strAfter.find(Hex("Scanner-AP")), std::string::npos) << strAfter;
    EXPECT_NE(strAfter.find(Hex("Home")), std::string::npos) << strAfter;
    // The supplicant's events: a lost connection wakes the loop, a scan does not.
    ASSERT_TRUE(nics.NotifyStart());
    LogCapture logcapture(0x0F);
    ASSERT_EQ(supplicant.Command("SCAN"), "OK\n");
    ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("usbpnp>>> mdns wlan (acm scan complete)"); }));
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_NONE);
    ASSERT_EQ(supplicant.Command("DISCONNECT"), "OK\n");
    ASSERT_TRUE(WaitFor([&] { return nics.GetWakeCode() == OSDNS_CANCEL_UPDATE; }));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> mdns wlan (acm something has changed)..."));
    nics.Stop(nullptr);
}

// Set moves v0 to the scanner's network with a network of the service's own
// (marked by id_str) and keeps the previous one; revert goes back and removes
// the service's network; a second revert has nothing to do.
TEST_F(NicsNetNs, WlanSetAndRevert)
{
    Supplicant supplicant(s_strState);
    ASSERT_TRUE(supplicant.Ready());
    COsDnsNics nics(nullptr);
    LogCapture logcapture(0x0F);
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Scanner-AP");
    ASSERT_EQ(supplicant.Networks(), 2u);
    EXPECT_EQ(supplicant.Command("GET_NETWORK 1 id_str"), "\"VELLUM-SCANSVC-1\"");
    EXPECT_EQ(supplicant.Command("GET_NETWORK 1 key_mgmt"), "NONE");
    // Already there: true, nothing changes.
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<Scanner-AP>"));
    EXPECT_EQ(supplicant.Networks(), 2u);
    ASSERT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_EQ(supplicant.Ssid(), "Home");
    EXPECT_EQ(supplicant.Networks(), 1u);
    logcapture.Clear();
    EXPECT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."));
    EXPECT_FALSE(nics.NicsRevert(nullptr, "text"));
    // From no connection: the revert disconnects and removes the service's network.
    ASSERT_EQ(supplicant.Command("DISCONNECT"), "OK\n");
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Scanner-AP");
    ASSERT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_EQ(supplicant.Ssid(), "");
    EXPECT_EQ(supplicant.Networks(), 1u);
    // Moved by someone else meanwhile: the revert leaves things alone, once.
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    ASSERT_EQ(supplicant.Command("VTEST_CONNECT 0"), "OK\n");
    logcapture.Clear();
    ASSERT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_TRUE(logcapture.Contains("didn't come from us"));
    EXPECT_EQ(supplicant.Ssid(), "Home");
    EXPECT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to..."));
    // A hidden network is probed by name; a network of the interface for the SSID is used as it is.
    const size_t sizetNetworks = supplicant.Networks();
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Hidden-Scanner", "false").c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Hidden-Scanner");
    EXPECT_EQ(supplicant.Networks(), sizetNetworks + 1);
    // Back to Home's own network: the service's network of the hidden one goes with the move.
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Home", "false").c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Home");
    EXPECT_EQ(supplicant.Networks(), sizetNetworks);
    // Bad requests change nothing.
    EXPECT_FALSE(nics.NicsSet("", "<request><nicguid>{x}</nicguid></request>"));
    EXPECT_FALSE(nics.NicsSet("", ""));
    std::string strBadGuid = SetRequest("Scanner-AP", "true");
    strBadGuid.replace(strBadGuid.find("<nicguid>") + 9, 1, "(");
    EXPECT_FALSE(nics.NicsSet("", strBadGuid.c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Home");
}

// A ".profile" beside the request is taken for an open network only, and only
// as a file of this user; the scan request file is deleted only when it is one.
TEST_F(NicsNetNs, WlanProfileFilesAndScans)
{
    Supplicant supplicant(s_strState);
    ASSERT_TRUE(supplicant.Ready());
    COsDnsNics nics(nullptr);
    const std::string strRequest = supplicant.Folder() + "/set.request";
    WriteText(strRequest, "x");
    const std::string strProfile = supplicant.Folder() + "/set.profile";
    WriteText(strProfile, "<?xml version=\"1.0\"?><WLANProfile><name>Scanner-AP</name><SSIDConfig><SSID><hex>" + Hex("Scanner-AP") +
                              "</hex></SSID></SSIDConfig><connectionMode>auto</connectionMode><MSM><security><authEncryption>"
                              "<authentication>WPA2PSK</authentication><encryption>AES</encryption></authEncryption></security></MSM></WLANProfile>");
    LogCapture logcapture(0x0F);
    EXPECT_FALSE(nics.NicsSet(strRequest.c_str(), SetRequest("Scanner-AP", "false").c_str()));
    EXPECT_TRUE(logcapture.Contains("profile needs a key, refused"));
    EXPECT_EQ(supplicant.Networks(), 1u);
    WriteText(strProfile, "<?xml version=\"1.0\"?><WLANProfile><name>Scanner-AP</name><SSIDConfig><SSID><name>Scanner-AP</name></SSID>"
                          "</SSIDConfig><connectionMode>auto</connectionMode><MSM><security><authEncryption><authentication>open</authentication>"
                          "<encryption>none</encryption></authEncryption></security></MSM></WLANProfile>");
    EXPECT_TRUE(nics.NicsSet(strRequest.c_str(), SetRequest("Scanner-AP", "false").c_str()));
    EXPECT_EQ(supplicant.Ssid(), "Scanner-AP");
    // A link in the profile's place is refused, not followed.
    ASSERT_EQ(unlink(strProfile.c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", strProfile.c_str()), 0);
    EXPECT_FALSE(nics.NicsSet(strRequest.c_str(), SetRequest("Home", "false").c_str()));
    EXPECT_TRUE(logcapture.Contains("profile refused (not a file of this user)"));
    EXPECT_EQ(supplicant.Ssid(), "Scanner-AP");
    // Scans: a request file of this user is deleted, a link is not followed.
    const std::string strScan = supplicant.Folder() + "/scan.request";
    WriteText(strScan, "x");
    EXPECT_TRUE(nics.NicsScanSsid(strScan.c_str(), "text", nullptr));
    EXPECT_FALSE(std::filesystem::exists(strScan));
    EXPECT_EQ(supplicant.Command("VTEST_COUNT SCAN"), "1\n");
    const std::string strTarget = supplicant.Folder() + "/target";
    WriteText(strTarget, "keep");
    ASSERT_EQ(symlink(strTarget.c_str(), strScan.c_str()), 0);
    EXPECT_TRUE(nics.NicsScanSsid(strScan.c_str(), "text", nullptr));
    EXPECT_TRUE(std::filesystem::is_symlink(strScan));
    EXPECT_EQ(ReadWholeFile(strTarget), "keep");
    // The asynchronous form only wakes the loop, and never over EXIT.
    EXPECT_TRUE(nics.NicsScanSsid("UpdateList", "", nullptr));
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_SCANSSID);
    nics.Cancel(OSDNS_CANCEL_EXIT);
    EXPECT_TRUE(nics.NicsScanSsid("UpdateList", "", nullptr));
    EXPECT_EQ(nics.GetWakeCode(), OSDNS_CANCEL_EXIT);
}

// Without a supplicant the object works without WLAN.
TEST_F(NicsNetNs, WithoutASupplicant)
{
    TempDir tempdir;
    setenv("VPL_WPASUPPLICANTCONTROL", tempdir.Path().c_str(), 1);
    COsDnsNics nics(nullptr);
    unsetenv("VPL_WPASUPPLICANTCONTROL");
    LogCapture logcapture(0x0F);
    EXPECT_FALSE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed..."));
    EXPECT_TRUE(nics.NicsRevert("a", "b"));
    EXPECT_FALSE(nics.NicsScanSsid("", "", nullptr));
    bool blChanged = false;
    ASSERT_TRUE(Rebuild(&nics, &blChanged));
    EXPECT_EQ(ReadWholeFile(m_devicefolders.Lists() + "/nic.list").find("<ssid>"), std::string::npos);
}

// The profile commands against the real wpa_supplicant, driver "wired" on v0.
TEST_F(NicsNetNs, RealSupplicantOnAWiredVeth)
{
    const char szSupplicant[] = "/usr/sbin/wpa_supplicant";
    if (access(szSupplicant, X_OK) != 0)
    {
        GTEST_FAIL() << "wpa_supplicant is missing: install the Debian package wpasupplicant (scripts/setup.sh --tests)";
    }
    TempDir tempdir;
    const std::string strControl = tempdir.File("control");
    Child supplicant(szSupplicant, {"-i", "v0", "-D", "wired", "-C", strControl});
    const std::string strSocket = strControl + "/v0";
    ASSERT_TRUE(WaitFor([&] { return CtrlCommand(strSocket, "PING") == "PONG\n"; }));
    setenv("VPL_WPASUPPLICANTCONTROL", strControl.c_str(), 1);
    COsDnsNics nics(nullptr);
    unsetenv("VPL_WPASUPPLICANTCONTROL");
    auto Status = [&] { return CtrlCommand(strSocket, "STATUS"); };
    ASSERT_NE(Status().find("wpa_state=DISCONNECTED"), std::string::npos) << Status();
    // Set: a network of the service's own, selected; the previous state (none) kept.
    ASSERT_TRUE(nics.NicsSet("", SetRequest("Scanner-AP", "true").c_str()));
    ASSERT_TRUE(WaitFor([&] { return Status().find("wpa_state=COMPLETED") != std::string::npos; }));
    EXPECT_NE(Status().find("\nssid=Scanner-AP\n"), std::string::npos);
    EXPECT_EQ(CtrlCommand(strSocket, "GET_NETWORK 0 id_str"), "\"VELLUM-SCANSVC-1\"");
    EXPECT_EQ(CtrlCommand(strSocket, "GET_NETWORK 0 key_mgmt"), "NONE");
    // The connected network in nic.list.
    bool blChanged = false;
    ASSERT_TRUE(Rebuild(&nics, &blChanged));
    const std::string strNicList = ReadWholeFile(m_devicefolders.Lists() + "/nic.list");
    EXPECT_NE(strNicList.find("<ssidname><![CDATA[Scanner-AP]]></ssidname>"), std::string::npos) << strNicList;
    EXPECT_NE(strNicList.find("<connected>true</connected>"), std::string::npos) << strNicList;
    // Revert: the service's network goes, the interface is as before.
    ASSERT_TRUE(nics.NicsRevert("request", "text"));
    EXPECT_EQ(CtrlCommand(strSocket, "LIST_NETWORKS"), "network id / ssid / bssid / flags\n");
    ASSERT_TRUE(WaitFor([&] { return Status().find("wpa_state=COMPLETED") == std::string::npos; }));
    // A scan request reaches the supplicant.
    EXPECT_TRUE(nics.NicsScanSsid("", "", nullptr));
    supplicant.Kill(SIGTERM);
    EXPECT_EQ(supplicant.Wait(), 0);
}
