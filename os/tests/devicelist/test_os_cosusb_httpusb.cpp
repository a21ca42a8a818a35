// The web API channel on the simulated scanner's USB face: the program runs
// itself on the emulated bus, and the channel opens the scanner's HTTP pair
// through usbfs as it would on a real one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosusb_http.h"
#include "os_cosusb_service.h"
#include "os_cosusb_http_impl.h"
#include "testdevices.h"
#include "testutil.h"
#include "testvsimusb.h"

namespace
{
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// The HTTP pair of the simulated scanner: 0x89 in, 0x08 out, on interface 1.
const char s_szDescription[] = "<osusbopen><pipe><name>OS_USBPIPE_BULKINTERRUPT</name><endpoint>9</endpoint></pipe>"
                               "<pipe><name>OS_USBPIPE_BULKOUTINTERRUPT</name><endpoint>8</endpoint></pipe></osusbopen>";

std::string UsbList()
{
    const char *szNode = getenv("VSIMUSB_NODE");
    return std::string("<devicelist><device><group>models</group><devicetype>adf</devicetype><model>vsimusb</model><folder>vsimusb</folder>"
                       "<vtscannerservice>true</vtscannerservice><usb><vid>0x1d6b</vid><pid>0x0a01</pid><serialnumber>VS0001</serialnumber>"
                       "<devicefilename>") +
           (szNode ? szNode : "") + "</devicefilename></usb></device></devicelist>";
}

class WebApiUsb : public ::testing::Test
{
protected:
    WebApiUsb()
        : m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb"), m_cfgCoolDown(116, "200"), m_cfgGetEvent(115, "6000"),
          m_envService("VPL_QUILLTSTASVTSCANNERSERVICE", "1", [] { OsUsbScannerServiceReset(); })
    {
        std::filesystem::create_directories(m_folders.Shared() + "/vtscannerservice/filters");
        std::filesystem::create_directories(m_folders.Temp("test"));
        chmod(m_folders.Temp("test").c_str(), 0700);
        const std::string strButtons = m_folders.Temp("test") + "/test.buttons";
        OsFileWriteFile(strButtons.c_str(),
                        "<ocpbuttons><button><buttonnumber>1</buttonnumber><text>One</text><program>/bin/true</program></button></ocpbuttons>", true, false,
                        -1, 0, false);
        chmod(strButtons.c_str(), 0600);
        VsimUsb("webapi clear");
        VsimUsb("webapi polltimeout 300");
    }
    std::unique_ptr<COsUsbHttp> Channel()
    {
        return std::make_unique<COsUsbHttp>(-1, m_folders.Temp("test").c_str(), nullptr, true, nullptr, 0, false);
    }
    DeviceFolders m_folders;
    CfgValue m_cfgModel, m_cfgCoolDown, m_cfgGetEvent;
    ScopedEnv m_envService;
};

TEST_F(WebApiUsb, ARegisteredPressReachesTheEventsFile)
{
    // The scanner counts polls for the life of the program: this run's first.
    const std::string strStats = " " + VsimUsb("webapi stats");
    const size_t posPolls = strStats.find(" polls=");
    ASSERT_NE(std::string::npos, posPolls) << strStats;
    const long long llPolls = atoll(strStats.c_str() + posPolls + 7);
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->MonitorUserChanged("true", "", "erin");
    ASSERT_TRUE(posusbhttp->MonitorStart(UsbList().c_str(), true, s_szDescription));
    ASSERT_EQ("ok", VsimUsb("webapi wait polls " + std::to_string(llPolls + 1)));
    EXPECT_EQ(posusbhttp->GetPcid(), VsimUsb("webapi registered"));
    EXPECT_EQ("ok 1", VsimUsb("webapi press 1"));
    const std::string strEvents = m_folders.Temp("test") + "/test.events";
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(strEvents).find("ButtonPress") != std::string::npos; }));
    EXPECT_EQ(0, RunTool("jq -e '.program == \"/bin/true\" and .username == \"erin\" and .Event == \"1\"' " + strEvents)) << ReadWholeFile(strEvents);
    posusbhttp->MonitorStop(true);
    // The stop writes its unregistration and reads no reply; the scanner
    // answers each request on a thread of its own, so it is waited for.
    EXPECT_TRUE(WaitUntil([] { return VsimUsb("webapi registered") == "-"; })) << VsimUsb("webapi stats");
}

// A request written from one thread while another thread's read waits on the
// pipe: the write takes a transfer of its own, the read keeps its own and gets
// the reply.
TEST_F(WebApiUsb, AWriteWhileAReadWaitsLeavesTheReadItsReply)
{
    ASSERT_EQ("ok", VsimUsb("reset"));
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    OsUsbHttpState *p = posusbhttp->GetState();
    SStrCpy(p->osusbfind.szDevicefilename, sizeof(p->osusbfind.szDevicefilename), getenv("VSIMUSB_NODE") ? getenv("VSIMUSB_NODE") : "");
    SStrCpy(p->szOpenDescription, sizeof(p->szOpenDescription), s_szDescription);
    ASSERT_EQ(OS_STS_SUCCESS, posusbhttp->UsbOpen());
    const long long llPending = VsimUsbStat("pending");
    std::atomic<bool> blDone{false};
    EOSSTS eossts = OS_STS_FAILURE;
    char *pszReply = nullptr;
    int32_t i32Status = 0;
    std::thread threadRead([&] {
        uint32_t u32Reply = 0;
        eossts = posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 20000, true, true, '9', false, &i32Status);
        blDone = true;
    });
    // The read is in flight at the scanner before the write goes.
    EXPECT_TRUE(WaitUntil([&] { return VsimUsbStat("pending") > llPending; }));
    uint32_t u32Length = 0;
    uint8_t u8Kind = 0;
    uint8_t *pu8 = OsUsbHttpMakePacket("GET", "http://usb/api/config/settings", nullptr, 0, &u32Length, &u8Kind);
    ASSERT_NE(nullptr, pu8);
    EXPECT_EQ(OS_STS_SUCCESS, p->poswire->Write(pu8, u32Length, 5000));
    OSMEMFREE(pu8);
    const bool blReturned = WaitUntil([&] { return blDone.load(); });
    if (!blReturned)
        p->poswire->Cancel();
    threadRead.join();
    EXPECT_TRUE(blReturned);
    EXPECT_EQ(OS_STS_SUCCESS, eossts);
    EXPECT_EQ(200, i32Status);
    ASSERT_NE(nullptr, pszReply);
    EXPECT_NE(nullptr, strstr(pszReply, "SystemStatus"));
    OSMEMFREE(pszReply);
}

TEST_F(WebApiUsb, PacketsAndRepliesOverThePipes)
{
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    OsUsbHttpState *p = posusbhttp->GetState();
    SStrCpy(p->osusbfind.szDevicefilename, sizeof(p->osusbfind.szDevicefilename), getenv("VSIMUSB_NODE") ? getenv("VSIMUSB_NODE") : "");
    SStrCpy(p->szOpenDescription, sizeof(p->szOpenDescription), s_szDescription);
    ASSERT_EQ(OS_STS_SUCCESS, posusbhttp->UsbOpen());
    // Request packets of 511, 512 and 513 bytes: a zero-length packet after 512 only.
    for (uint32_t u32Target : {511u, 512u, 513u})
    {
        std::string strBody;
        uint32_t u32Length = 0;
        uint8_t u8Kind = 0;
        for (;;)
        {
            uint8_t *pu8 = OsUsbHttpMakePacket("POST", "http://usb/api/scanner/event", strBody.data(), (uint32_t)strBody.size(), &u32Length, &u8Kind);
            OSMEMFREE(pu8);
            if (u32Length >= u32Target)
                break;
            strBody += ' ';
        }
        ASSERT_EQ(u32Target, u32Length);
        const long long llZero = VsimUsbStat("zeroout");
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        EXPECT_EQ(OS_STS_SUCCESS, posusbhttp->WriteRead("POST", "api/scanner/event", strBody.data(), (uint32_t)strBody.size(), &pszReply, &u32Reply, 5000, true,
                                                        &i32Status, false));
        // Blanks are no SetOcpButtons document: the scanner says so, with its status.
        EXPECT_EQ(400, i32Status) << u32Target;
        OSMEMFREE(pszReply);
        EXPECT_EQ(llZero + (u32Target == 512 ? 1 : 0), VsimUsbStat("zeroout")) << u32Target;
    }
    // A reply of 70,000 bytes: the settings with a filler member of the right length.
    int iFiller = 69000;
    uint32_t u32Packet = 0;
    for (int i = 0; i < 3 && u32Packet != 70000; i++)
    {
        ASSERT_EQ("ok", VsimUsb("webapi set Filler " + std::string((size_t)iFiller, 'f')));
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        ASSERT_EQ(OS_STS_SUCCESS, posusbhttp->WriteRead("GET", "api/config/settings", nullptr, 0, &pszReply, &u32Reply, 5000, true, &i32Status, true));
        ASSERT_NE(nullptr, pszReply);
        u32Packet = u32Reply + 8;
        OSMEMFREE(pszReply);
        iFiller += 70000 - (int)u32Packet;
    }
    ASSERT_EQ(70000u, u32Packet);
    LogCapture logcapture(OS_LOG_INFO | OS_LOG_ERROR);
    char *pszReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    ASSERT_EQ(OS_STS_SUCCESS, posusbhttp->WriteRead("GET", "api/config/settings", nullptr, 0, &pszReply, &u32Reply, 5000, true, &i32Status, false));
    EXPECT_EQ(200, i32Status);
    EXPECT_TRUE(logcapture.Contains("rsp usb header=(70000,57)"));
    EXPECT_GE(logcapture.Count("rsp <success>"), 4u);
    // The 64 KiB buffer gave way to one of 70,000 + 63,336 bytes.
    EXPECT_TRUE(logcapture.Contains("SZ:133400 ")) << "the memory manager's record of the larger buffer";
    COsWebApi oswebapi;
    OsWebApiStatus s = {};
    EXPECT_TRUE(oswebapi.ParseSystemStatus(pszReply, &s, true));
    EXPECT_STREQ("SIM0001", s.szSerialNum);
    OSMEMFREE(pszReply);
    VsimUsb("webapi unset Filler");
}

TEST_F(WebApiUsb, ALongPollTheScannerNeverAnswersIsSentAgainAfterTheReadTimeOut)
{
    // Every request is answered but the long poll: the device's read time-out
    // (6 s here) ends each poll's read and the next cycle sends a new one.
    ASSERT_EQ("ok", VsimUsb("webapi droppolls -1"));
    const std::string strStats = " " + VsimUsb("webapi stats");
    const size_t posPolls = strStats.find(" polls=");
    ASSERT_NE(std::string::npos, posPolls) << strStats;
    const long long llPolls = atoll(strStats.c_str() + posPolls + 7);
    std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
    posusbhttp->MonitorUserChanged("true", "", "erin");
    ASSERT_TRUE(posusbhttp->MonitorStart(UsbList().c_str(), true, s_szDescription));
    EXPECT_EQ("ok", VsimUsb("webapi wait polls " + std::to_string(llPolls + 2)));
    posusbhttp->MonitorStop(true);
    VsimUsb("webapi droppolls 0");
}

namespace
{
// A reply packet as the device frames it: length, kind, three zero bytes, text.
std::string HexPacket(char a_chKind, const std::string &a_strText, uint32_t a_u32Claimed = 0)
{
    const uint32_t u32Length = a_u32Claimed ? a_u32Claimed : (uint32_t)a_strText.size() + 8;
    std::string str;
    char sz[3];
    for (int i = 0; i < 4; i++)
    {
        snprintf(sz, sizeof(sz), "%02x", (u32Length >> (8 * i)) & 0xFF);
        str += sz;
    }
    snprintf(sz, sizeof(sz), "%02x", (unsigned char)a_chKind);
    str += std::string(sz) + "000000";
    for (unsigned char ch : a_strText)
    {
        snprintf(sz, sizeof(sz), "%02x", ch);
        str += sz;
    }
    return str;
}
} // namespace

TEST_F(WebApiUsb, ARequestsLimitHoldsForTheWholeRequest)
{
    const std::string strEvent = HexPacket('E', "Status: 200\r\n\r\n{\"Event\":\"none\"}");
    const struct
    {
        const char *szCase;
        std::string strFirst;  // queued before the read
        std::string strRepeat; // queued again and again while the read runs
    } acase[] = {
        {"packets of another kind keep arriving", "", strEvent},
        {"a header that promises more than comes", HexPacket('9', "Status: 200\r\n\r\n{}", 200), ""},
    };
    for (const auto &c : acase)
    {
        ASSERT_EQ("ok", VsimUsb("reset"));
        std::unique_ptr<COsUsbHttp> posusbhttp = Channel();
        OsUsbHttpState *p = posusbhttp->GetState();
        SStrCpy(p->osusbfind.szDevicefilename, sizeof(p->osusbfind.szDevicefilename), getenv("VSIMUSB_NODE") ? getenv("VSIMUSB_NODE") : "");
        SStrCpy(p->szOpenDescription, sizeof(p->szOpenDescription), s_szDescription);
        ASSERT_EQ(OS_STS_SUCCESS, posusbhttp->UsbOpen()) << c.szCase;
        if (!c.strFirst.empty())
        {
            ASSERT_EQ("ok", VsimUsb("raw httpin " + c.strFirst)) << c.szCase;
        }
        std::atomic<bool> blDone{false}, blStopFeeding{false};
        EOSSTS eossts = OS_STS_SUCCESS;
        char *pszReply = nullptr;
        std::thread threadRead([&] {
            uint32_t u32Reply = 0;
            int32_t i32Status = 0;
            eossts = posusbhttp->ReadUsb(nullptr, &pszReply, &u32Reply, 3000, true, false, '9', false, &i32Status);
            blDone = true;
        });
        std::thread threadFeed([&] {
            while (!c.strRepeat.empty() && !blDone.load() && !blStopFeeding.load())
            {
                VsimUsb("raw httpin " + c.strRepeat);
                usleep(200000);
            }
        });
        // Returned within its 3 s; the limit only ends a read that would not.
        const bool blReturned = WaitUntil([&] { return blDone.load(); });
        blStopFeeding = true;
        threadFeed.join();
        if (!blReturned)
            p->poswire->Cancel();
        threadRead.join();
        EXPECT_TRUE(blReturned) << c.szCase;
        EXPECT_EQ(OS_STS_TIMEOUT, eossts) << c.szCase;
        EXPECT_EQ(nullptr, pszReply) << c.szCase;
        OSMEMFREEIF(pszReply);
    }
    ASSERT_EQ("ok", VsimUsb("reset"));
}
} // namespace
