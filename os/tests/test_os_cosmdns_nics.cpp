// Network interfaces of the mDNS monitor: GUIDs, sysfs and resolver
// configuration read from folders the test makes, the loopback interface of
// this computer, the wake code under several threads and the rebuild rate limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os_cosmdns_nics.h"
#include "testdevices.h"
#include "testutil.h"

namespace
{
// The comma expression drops the result of AddStoreEnvironment and stores 0, so the call runs
// while the globals are initialized, before the tests start.
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

// mkdtemp replaces the X's in place, so the template has to be a writable array. The folder
// belongs to the caller, who must remove it.
std::string TempFolder()
{
    char sz[] = "/tmp/test_os_cosmdns_nics.XXXXXX";
    EXPECT_NE(mkdtemp(sz), nullptr);
    return sz;
}

// A stream does not make missing folders, so they come first. Opening truncates, so a second call
// replaces the text, and the temporary stream closes at the end of its statement, so the file is
// complete on return.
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
    // The MAC bytes alone decide this value: the inner namespace test expects the same GUID for an
    // interface named v0 with this address.
    ASSERT_TRUE(OsDnsNicGuid(abMac, 6, "veth0", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "{6bd0c8f1-2e3e-5bfc-b665-8d07c4f29f5d}");
    // The text has 32 hex digits, 4 hyphens and 2 braces, 38 characters, and needs a 39th byte for
    // the final zero. This buffer is one byte short.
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
    // The folder stays empty, so its presence is what marks the interface as wireless. The type
    // file of wlan0 holds 1, the same as that of eth0.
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
    // The two lo rows differ only in IFF_RUNNING and expect opposite states, so an operstate of
    // "unknown" leaves the decision to the flags. tun0 has no mtu file and expects 0. The name
    // ".." would step out of the root folder and must give the same result as a missing interface,
    // whatever its flags say.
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
        // Zeroed for each case, so a value left by the case before cannot satisfy a check.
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
    // The later of the domain and search lines wins, in either order, and a search line with
    // several domains gives its first: "lab.example corp.example" becomes "lab.example". A search
    // line with no domain gives an empty suffix.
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
        // The buffer starts as "x", so the cases that expect an empty suffix prove that the
        // function clears it.
        char sz[512] = "x";
        OsDnsSearchDomain((strRoot + "/resolv.conf").c_str(), sz, sizeof(sz));
        EXPECT_STREQ(sz, c.szSuffix);
    }
    // A file that does not exist must also clear the buffer, not leave the old text in it.
    char sz[8] = "x";
    OsDnsSearchDomain((strRoot + "/none").c_str(), sz, sizeof(sz));
    EXPECT_STREQ(sz, "");
    std::filesystem::remove_all(strRoot);
}

TEST(OsCosMdnsNics, ListsTheLoopback)
{
    std::vector<OsDnsInterface> vec(64);
    // The resolver file does not exist, so the suffix checked below is empty whatever this
    // computer has configured.
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), (uint32_t)vec.size(), nullptr, "/nonexistent/resolv.conf");
    ASSERT_GT(i32Count, 0);
    const OsDnsInterface *plo = nullptr;
    for (int32_t i = 0; i < i32Count; i++)
    {
        if (i > 0)
        {
            // Strictly less: the list is sorted by interface index, and no index comes twice.
            EXPECT_LT(vec[i - 1].lIndex, vec[i].lIndex);
        }
        if (!strcmp(vec[i].szName, "lo"))
        {
            plo = &vec[i];
        }
    }
    // The checks below read through this pointer, so the test must stop here if it is null. It
    // points into the vector, which the last call of this test fills again, so every use of it has
    // to come before that call.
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
    // 2 is the value of AF_INET.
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
// A timeout of 0 makes poll return at once, and the descriptor is not read, so looking at the
// event does not clear it.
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
    // The reset returns the time of the scan request and clears the event, but keeps the wake
    // code. The time is kept too: GetWakeCode still gives 1234 further down.
    EXPECT_EQ(wake.ResetWakeEvent(), 1234);
    EXPECT_FALSE(Signalled(wake));
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_UPDATE);
    wake.Cancel(OSDNS_CANCEL_SCANSSID);
    int64_t t = 0;
    EXPECT_EQ(wake.GetWakeCode(&t), OSDNS_CANCEL_SCANSSID);
    EXPECT_EQ(t, 1234);
    wake.Cancel(OSDNS_CANCEL_EXIT);
    // A code that arrives after EXIT must not replace it, although SCANSSID replaced UPDATE above.
    wake.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_EQ(wake.GetWakeCode(), OSDNS_CANCEL_EXIT);
}

// Notifications and requests call Cancel from many threads while the monitor
// stops: once EXIT is in, no later code replaces it.
TEST(OsCosMdnsNics, ExitStaysFinalUnderThreads)
{
    // A new object each round, because EXIT cannot be taken back. The rounds give the threads more
    // chances to meet in a different order.
    for (int iRound = 0; iRound < 20; iRound++)
    {
        COsDnsWake wake;
        std::atomic<bool> blExitSet{false};
        std::atomic<int> iReplaced{0};
        std::vector<std::thread> vecthread;
        for (int i = 0; i < 4; i++)
        {
            // The index is captured by value because the loop changes it while the threads already
            // run. The rest is shared by reference and outlives them, since they are joined below.
            vecthread.emplace_back([&, i] {
                for (int j = 0; j < 500; j++)
                {
                    // Read before Cancel, so true proves that the code of this thread came after
                    // EXIT. Read after GetWakeCode, it could count a replacement that never
                    // happened, when EXIT arrives between the two.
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
            // Set only after Cancel has returned. The other order would let a thread see true
            // while EXIT is not in yet.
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
    // The time of the last rebuild lives outside this test, so it is reset before each part and
    // again at the end.
    OsDnsRebuildReset();
    struct Step
    {
        int64_t t;
        bool blDue;
    };
    // A refused call does not move the start of the wait: 105 is due because 5 seconds have passed
    // since 100, though 104 was refused only 1 second before. 109 is then measured from 105 and
    // refused after 4 seconds.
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
    // The path holds the process id of this test because /proc/self/exe would name unshare itself
    // when unshare resolves it. The variable unlocks the inner test, and the filter keeps the
    // child from starting this test again.
    const int iStatus = RunShell("VELLUM_MDNS_NETNS=1 unshare -n -m /proc/" + std::to_string(getpid()) +
                                     "/exe --gtest_filter='OsCosMdnsNicsNetNsInner.*' 2>&1",
                                 &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    // The exit status is also 0 when the inner test is skipped, so the count of passed tests has
    // to be checked as well.
    EXPECT_NE(strOut.find("[  PASSED  ] 1 test."), std::string::npos) << strOut;
}

TEST(OsCosMdnsNicsNetNsInner, TwoVethsAndTheirAddresses)
{
    // Without this check a normal run as root would add the interfaces to the network of the
    // computer itself.
    if (!getenv("VELLUM_MDNS_NETNS"))
    {
        GTEST_SKIP() << "runs inside the namespace that OsCosMdnsNicsNetNs.InANamespaceOfItsOwn makes";
    }
    // v0 gets a fixed MAC address so that its GUID is known. Both ends of the first pair are set
    // up, which gives each a carrier, while v2 and v3 stay down.
    ASSERT_EQ(RunShell("ip link add v0 type veth peer name v1 && ip link set v0 address 02:00:00:00:00:01 && "
                       "ip addr add 192.0.2.1/24 dev v0 && ip addr add 198.51.100.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                       "ip link add v2 type veth peer name v3 && ip link set v2 mtu 1400 && ip addr add 192.0.2.2/24 dev v2"),
              0);
    // The sysfs of this namespace, mounted where only this mount namespace sees it.
    const std::string strSysfs = TempFolder();
    // A sysfs mount shows the network namespace it was mounted from, so the /sys already there
    // would list the interfaces outside.
    ASSERT_EQ(mount("sysfs", strSysfs.c_str(), "sysfs", 0, nullptr), 0) << strerror(errno);
    const std::string strResolvFolder = TempFolder();
    const std::string strResolv = strResolvFolder + "/resolv.conf";
    WriteText(strResolv, "search lab.example\n");
    std::vector<OsDnsInterface> vec(16);
    const int32_t i32Count = OsDnsListInterfaces(vec.data(), (uint32_t)vec.size(), (strSysfs + "/class/net").c_str(), strResolv.c_str());
    // Cleaned up before the first check on the result, since a failed ASSERT returns at once.
    // rmdir removes only an empty folder, so it would touch nothing in sysfs if the unmount had
    // failed.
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
    // The loopback of a new network namespace starts down and without an address, unlike the one
    // in ListsTheLoopback. v2 keeps its address while it is down, and its MTU of 1400 does not
    // carry over to its peer v3.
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
        // Checked first because the operator[] below would insert an empty entry for a missing
        // name.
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
// The interface has no MAC address, so its GUID comes from its name and is the same in each run.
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

    // The third name holds "]]>", which would end a CDATA section early, and a control character
    // that XML 1.0 does not allow.
    const OsDnsInterface aosdnsinterface[] = {Nic("lo", 1, OS_DNSIFTYPE_LOOPBACK), Nic("v0", 2, OS_DNSIFTYPE_ETHERNET),
                                              Nic("wl]]>\x01", 3, OS_DNSIFTYPE_IEEE80211)};
    list.Rebuild(aosdnsinterface, 3);
    // The same interfaces a second time must replace the list, not add to it: the count stays 3.
    list.Rebuild(aosdnsinterface, 3);
    EXPECT_EQ(list.Count(), 3u);
    ASSERT_TRUE(list.NicsGet(sz, sizeof(sz)));
    const std::string strV0 = std::string("\t\t<nic>\r\n\t\t\t<nicfriendlyname><![CDATA[v0]]></nicfriendlyname>\r\n"
                                          "\t\t\t<nicdescription><![CDATA[v0]]></nicdescription>\r\n\t\t\t<nicguid>") +
                              aosdnsinterface[1].szGuid +
                              "</nicguid>\r\n\t\t\t<dnssuffix><![CDATA[lab.example]]></dnssuffix>\r\n\t\t\t<iftype>6</iftype>\r\n"
                              "\t\t\t<ether>true</ether>\r\n\t\t</nic>\r\n";
    EXPECT_NE(std::string(sz).find(strV0), std::string::npos) << sz;
    // The "]]>" of the name is split over two CDATA sections, "]]" in the first and ">" in the
    // second, so a parser joins them to the same text again. The control character becomes "?".
    EXPECT_NE(std::string(sz).find("<nicfriendlyname><![CDATA[wl]]]]><![CDATA[>?]]></nicfriendlyname>"), std::string::npos) << sz;
    EXPECT_NE(std::string(sz).find("\t\t\t<wifi>true</wifi>\r\n"), std::string::npos);
    EXPECT_EQ(std::string(sz).rfind("\t\t</nic>\r\n\t</niclist>"), strlen(sz) - strlen("\t\t</nic>\r\n\t</niclist>"));

    // xmllint reads it as a document, and finds three nic groups.
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    const std::string strFolder = TempFolder();
    WriteText(strFolder + "/nic.list", sz);
    std::string strOut;
    EXPECT_EQ(RunShell("xmllint --xpath 'count(/niclist/nic)' " + strFolder + "/nic.list", &strOut), 0) << strOut;
    EXPECT_EQ(strOut, "3\n");
    std::filesystem::remove_all(strFolder);

    // A buffer too small fails; the interface that goes leaves the list.
    char szSmall[200];
    // The nic group of v0 alone is longer than 200 characters.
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
    // Other users get no access to the file: none of their three permission bits is set.
    EXPECT_EQ(st.st_mode & 0007, 0u);
    // Unchanged: no write, even after the file was deleted by hand.
    list.Rebuild(aosdnsinterface, 2);
    // False means that nothing was written. The text is compared with the one written last and not
    // with the file, which is why deleting the file below does not bring it back.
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
    // Back to two interfaces, so the text differs from the one written last. Without this change
    // the false below would only mean "unchanged" and prove nothing about the link.
    list.Rebuild(aosdnsinterface, 2);
    EXPECT_FALSE(list.WriteNicList());
    EXPECT_EQ(ReadWholeFile(strTarget), "untouched");
}
