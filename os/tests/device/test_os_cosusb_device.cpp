// The device object on the network wires: Init, the open description, the
// lock file and the lock exchange with the simulated network scanner, the
// framed pipes with their faults, connection changes and the close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_service.h"
#include "os_cosusb_impl.h"
#include "testdevices.h"
#include "testusbopen.h"
#include "testutil.h"

namespace
{
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// Connection changes heard through the callback.
struct Heard
{
    std::mutex mutex;
    std::vector<int32_t> vecConnection;
    EOSSTS eosstsOnline = OS_STS_SUCCESS; // the answer to a device back on line
};
EOSSTS ConnectionCallback(OsUsbCallbackData *a_posusbcallbackdata)
{
    Heard *pheard = (Heard *)a_posusbcallbackdata->pvContext;
    if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_CONNECTIONCHANGED)
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->vecConnection.push_back(a_posusbcallbackdata->lConnection);
        if (a_posusbcallbackdata->lConnection == 1)
            return pheard->eosstsOnline;
    }
    return OS_STS_SUCCESS;
}

class UsbDevice : public ::testing::Test
{
protected:
    UsbDevice() : m_cfgLockFolder(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("devices")) {}

    // The lock file of the simulated scanner's device lock in the test's lock folder.
    std::string SimLockFile()
    {
        char szName[128];
        EXPECT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), 0, 0, "SIM/01"));
        return m_tempdir.File("devices") + "/" + szName;
    }

    // An open description of the simulated scanner with the lock pipes and the given data pipes.
    OsUsbOpen Description(SimScanner &a_sim, const std::vector<EOSUSBPIPE> &a_vecPipes, int32_t a_lVid = 0)
    {
        OsUsbOpen osusbopen = {};
        osusbopen.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        SStrCpy(osusbopen.osusbfind.szAddress, sizeof(osusbopen.osusbfind.szAddress), "127.0.0.1");
        SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), "SIM/01");
        SStrPrintf(osusbopen.osusbfind.szLockPortOut, 16, "%d", a_sim.Port("lockout"));
        SStrPrintf(osusbopen.osusbfind.szLockPortIn, 16, "%d", a_sim.Port("lockin"));
        osusbopen.osusbfind.eosusbtls = OS_USBTLS_OFF;
        osusbopen.osusbfind.lVid = a_lVid;
        osusbopen.lLockTimeout = 0;
        int32_t l = 0;
        for (EOSUSBPIPE eosusbpipe : a_vecPipes)
        {
            osusbopen.aosusbopenpipe[l++].eosusbpipe = eosusbpipe;
            // An interrupt line is kept for a caller that follows the buttons.
            if (eosusbpipe == OS_USBPIPE_INTERRUPT)
                osusbopen.bMonitorButtonEvents = 1;
        }
        osusbopen.aosusbopenpipe[l++].eosusbpipe = OS_USBPIPE_LOCKIN;
        osusbopen.aosusbopenpipe[l++].eosusbpipe = OS_USBPIPE_LOCKOUT;
        return osusbopen;
    }
    // Init on Ethernet and open the simulated scanner with the given pipes.
    void OpenOn(SimScanner &a_sim, COsUsb &a_osusb, const std::vector<EOSUSBPIPE> &a_vecPipes)
    {
        ASSERT_EQ(OS_STS_SUCCESS, a_osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(a_sim, a_vecPipes);
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(a_osusb, osusbopen));
    }
    // Init on Ethernet with the connection changes heard.
    void InitHeard(COsUsb &a_osusb, Heard &a_heard)
    {
        ASSERT_EQ(OS_STS_SUCCESS, a_osusb.Init(2, nullptr, nullptr, nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, a_osusb.SetCallback(OS_USBPIPE_LAST, 2, ConnectionCallback, &a_heard));
    }
    std::vector<EOSUSBPIPE> AllPipes() { return {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_MGRIN, OS_USBPIPE_MGROUT, OS_USBPIPE_INTERRUPT}; }

    TempDir m_tempdir;
    CfgValue m_cfgLockFolder;
};

std::string Pattern(size_t a_sizetLength, size_t a_sizetFrom = 0)
{
    std::string str(a_sizetLength, '\0');
    for (size_t i = 0; i < a_sizetLength; i++)
        str[i] = (char)(((i + a_sizetFrom) * 31 + 7) & 0xFF);
    return str;
}

// 100 bytes read as 40, 40, 20 and the next read starting a new message; a
// header in pieces of 5 and 11 bytes; the manager pipes' echo.
void ExpectFramedReads(SimScanner &a_sim, COsUsb &a_osusb)
{
    char ach[64];
    size_t sizet = 0;
    ASSERT_EQ("ok", a_sim.Cmd("page bulkin 100"));
    std::string strGot;
    for (size_t sizetExpected : {40u, 40u, 20u})
    {
        EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 40, &sizet, 0));
        EXPECT_EQ(sizetExpected, sizet);
        strGot.append(ach, sizet);
    }
    EXPECT_EQ(Pattern(100), strGot);
    ASSERT_EQ("ok", a_sim.Cmd("page bulkin 7"));
    EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 40, &sizet, 0));
    EXPECT_EQ(7u, sizet);
    ASSERT_EQ("ok", a_sim.Cmd("page bulkin 50 split"));
    EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 64, &sizet, 0));
    EXPECT_EQ(50u, sizet);
    EXPECT_EQ(Pattern(50), std::string(ach, 50));
    EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, (void *)"hello", 5, &sizet, 0));
    EXPECT_EQ(OS_STS_SUCCESS, a_osusb.Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, ach, 64, &sizet, 0));
    EXPECT_EQ("hello", std::string(ach, sizet));
}
} // namespace

TEST(UsbDeviceInit, WireSetsFrom1To17AreAcceptedAndOthersRefused)
{
    for (uint32_t u = 0; u <= 64; u++)
    {
        COsUsb osusb;
        LogCapture log(OS_LOG_ERROR);
        EXPECT_EQ(u >= 1 && u <= 17 ? OS_STS_SUCCESS : OS_STS_FAILURE, osusb.Init(u, nullptr, nullptr, nullptr)) << u;
        EXPECT_EQ(u >= 1 && u <= 17 ? 0 : 1, log.Count("usb>>> please specify one or more valid wires...")) << u;
    }
}

TEST(UsbDeviceInit, SetTimeoutAnswersTheOldValueAndRefusesPipesOutsideTheTable)
{
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    EXPECT_EQ(120000, osusb.SetTimeout(1, 5000));
    EXPECT_EQ(5000, osusb.SetTimeout(1, 7000));
    EXPECT_EQ(-1, osusb.SetTimeout(13, 1));
    EXPECT_EQ(-1, osusb.SetTimeout(-1, 1));
    EXPECT_EQ(120000, osusb.SetTimeout(12, 1));
}

TEST(UsbDeviceLockName, SerialNumbersCannotLeaveTheFolder)
{
    const struct
    {
        int32_t lVid, lPid;
        const char *szSerial, *szName;
    } acase[] = {
        {0x1234, 0x5678, "ABC", "usb12345678ABC.lock"},
        {0x1234, 0x5678, "../x", "usb12345678..%2Fx.lock"},
        {0x1d6b, 0x0a01, "a b%", "usb1d6b0a01a%20b%25.lock"},
        {0x12345, 0x5678, "", "usb23455678.lock"},
    };
    for (const auto &c : acase)
    {
        char szName[64];
        ASSERT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), c.lVid, c.lPid, c.szSerial));
        EXPECT_STREQ(c.szName, szName);
        EXPECT_EQ(nullptr, strchr(szName, '/'));
    }
    char szSmall[12];
    EXPECT_FALSE(OsUsbDeviceLockName(szSmall, sizeof(szSmall), 1, 2, "LONGSERIAL"));
}

TEST(UsbDeviceHeader, LittleEndianSixteenBytes)
{
    const OsUsbSocketHeader header = {26, 1, 16, 0, 0x01020304};
    uint8_t au8[16];
    OsUsbSocketHeaderPut(au8, &header);
    const uint8_t au8Expected[16] = {26, 0, 0, 0, 1, 0, 16, 0, 0, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(au8, au8Expected, 16));
    OsUsbSocketHeader back;
    OsUsbSocketHeaderGet(&back, au8);
    EXPECT_EQ(0, memcmp(&back, &header, sizeof(header)));
}

TEST(UsbDeviceOpenDescription, LoaderReadsNamesNumbersAndRefusesTooManyPipes)
{
    COsUsb osusb;
    OsUsbOpen osusbopen = {};
    ASSERT_EQ(OS_STS_SUCCESS,
              osusb.LoadOsUsbOpen("<osusbopen><configuration>1</configuration><interface>2</interface><pipe><eosusbpipe>os_usbpipe_lockout</eosusbpipe>"
                                  "<flag>OS_USBPIPEFLAGS_PAUSE</flag><flag>OS_USBPIPEFLAGS_ALTERNATE</flag><socketport><![CDATA[5000]]></socketport></pipe>"
                                  "<pipe><eosusbpipe>1</eosusbpipe><endpoint>129</endpoint><flag>NOSUCHFLAG</flag></pipe></osusbopen>",
                                  &osusbopen));
    EXPECT_EQ(1, osusbopen.bConfiguration);
    EXPECT_EQ(2, osusbopen.bInterface);
    EXPECT_EQ(OS_USBPIPE_LOCKOUT, osusbopen.aosusbopenpipe[0].eosusbpipe);
    EXPECT_EQ(0x3u, osusbopen.aosusbopenpipe[0].ulFlags);
    EXPECT_STREQ("5000", osusbopen.aosusbopenpipe[0].szSocketPort);
    EXPECT_EQ(OS_USBPIPE_BULKIN, osusbopen.aosusbopenpipe[1].eosusbpipe);
    EXPECT_EQ(129, osusbopen.aosusbopenpipe[1].bEndpoint);
    EXPECT_EQ(0u, osusbopen.aosusbopenpipe[1].ulFlags);

    std::string strMany = "<osusbopen>";
    for (int i = 0; i < 15; i++)
        strMany += "<pipe><eosusbpipe>1</eosusbpipe></pipe>";
    strMany += "</osusbopen>";
    OsUsbOpen osusbopenMany = {};
    EXPECT_NE(OS_STS_SUCCESS, osusb.LoadOsUsbOpen(strMany.c_str(), &osusbopenMany));
    EXPECT_EQ(OS_STS_FAILURE, osusb.LoadOsUsbOpen(nullptr, &osusbopenMany));
    // A document that is not well formed.
    EXPECT_NE(OS_STS_SUCCESS, osusb.LoadOsUsbOpen("<osusbopen><pipe></osusbopen>", &osusbopenMany));
    // Fields the document does not name keep their values; the first text is kept for a re-open.
    OsUsbOpen osusbopenKeep = {};
    osusbopenKeep.bInterface = 7;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.LoadOsUsbOpen("<osusbopen><alternate>3</alternate></osusbopen>", &osusbopenKeep));
    EXPECT_EQ(7, osusbopenKeep.bInterface);
    EXPECT_EQ(3, osusbopenKeep.bAlternate);
    EXPECT_EQ(0, strncmp(osusb.GetImpl()->State()->pszOsUsbOpen, "<osusbopen><configuration>1", 27));
}

TEST_F(UsbDevice, OpenLocksOpensPipesInTheReplysOrderAndAsksTheInquiryOnce)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("order mgrout,bulkin,mgrin,interrupt,bulkout"));
    ASSERT_EQ("ok", sim.Cmd("lockid 4242"));
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, AllPipes()));
    OsUsbState *pstate = osusb.GetImpl()->State();
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(4242, pstate->lLockId);
    const EOSUSBPIPE aeExpected[] = {OS_USBPIPE_MGROUT, OS_USBPIPE_BULKIN, OS_USBPIPE_MGRIN, OS_USBPIPE_INTERRUPT, OS_USBPIPE_BULKOUT};
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ(aeExpected[i], pstate->aePipeOrder[i]) << i;
        EXPECT_NE(nullptr, pstate->posusbinfo->apossocket[aeExpected[i]]) << i;
    }
    EXPECT_EQ(std::to_string(sim.Port("bulkin")), pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].szSocketPort);
    EXPECT_EQ(30000 > 10000 ? 30000 : 10000, pstate->alPipeTimeout[OS_USBPIPE_BULKIN]);
    EXPECT_STREQ("normal", pstate->szLockMode);
    EXPECT_EQ(std::string::npos, std::string(pstate->szLockReply).find("reportinquiry"));
    EXPECT_NE(std::string::npos, sim.Cmd("request").find("<getinquiry>true</getinquiry>"));
    EXPECT_NE(std::string::npos, sim.Cmd("request").find("<pcid>"));

    // Counting per object: a second lock only counts; two unlocks release.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(2, osusb.ResourceUnlock());
    EXPECT_EQ("1", sim.Stat("locks"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_EQ("0", sim.Stat("unlocks"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_EQ("1", sim.Stat("unlocks"));
    EXPECT_EQ(0, pstate->lLockId);
    EXPECT_EQ(0, osusb.ResourceUnlock());

    // The next lock asks without the inquiry.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(std::string::npos, sim.Cmd("request").find("getinquiry"));
    EXPECT_EQ("1", sim.Stat("inquiries"));
    EXPECT_EQ("1", sim.Stat("plain"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 2"));
}

TEST_F(UsbDevice, LockPortsOnOnePortOpenTheLockInSocketAsInOut)
{
    SimScanner sim(m_tempdir, {"--sameport"});
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ(sim.Port("lockout"), sim.Port("lockin"));
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(4, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.osusbfind.eosusbwire = OS_USBWIRE_WIFI;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    EXPECT_EQ("1", sim.Stat("locks"));
}

TEST_F(UsbDevice, TheOpenTakesTheDeviceItsDescriptionNames)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    {
        // No device named: nothing is opened.
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        LogCapture log(OS_LOG_ERROR);
        EXPECT_EQ(OS_STS_FAILURE, osusb.Open(&osusbopen, 1));
        EXPECT_TRUE(log.Contains("usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure..."));
        EXPECT_EQ("0", sim.Stat("locks"));
    }
    // The group of the record named sets bModels; another group leaves it.
    const struct
    {
        const char *szGroup;
        uint8_t bModelsGiven, bModels;
    } acase[] = {{"models", 0, 1}, {"flatbed", 1, 0}, {"other", 1, 1}, {"", 0, 0}};
    for (const auto &c : acase)
    {
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        osusbopen.bModels = c.bModelsGiven;
        SStrCpy(osusbopen.osusbfind.szGroup, sizeof(osusbopen.osusbfind.szGroup), c.szGroup);
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen)) << c.szGroup;
        EXPECT_EQ(c.bModels, osusbopen.bModels) << c.szGroup;
        EXPECT_EQ(c.bModels, osusb.GetImpl()->State()->osusbopen.bModels) << c.szGroup;
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
    {
        // A description without a find record of its own takes the current
        // record's, which the device found is.
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        OsUsbInfo *posusbinfo = osusb.GetImpl()->State()->posusbinfo;
        posusbinfo->osusbfind = osusbopen.osusbfind;
        memset(&osusbopen.osusbfind, 0, sizeof(osusbopen.osusbfind));
        osusbopen.pvHandle = posusbinfo;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 1));
        EXPECT_EQ(OS_USBWIRE_ETHER, osusbopen.osusbfind.eosusbwire);
        EXPECT_STREQ("SIM/01", osusbopen.osusbfind.szSerialNumber);
        EXPECT_EQ(1, osusb.ResourceUnlock());
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(UsbDevice, AnOpenWithoutADescriptionOpensAgainWithTheKeptOne)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    {
        // Nothing found yet, nothing kept: refused.
        COsUsb osusbNone;
        LogCapture log(OS_LOG_ERROR);
        EXPECT_EQ(OS_STS_FAILURE, osusbNone.Open(nullptr, 1));
        EXPECT_TRUE(log.Contains("usb>>> must call GetFirst first..."));
    }
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(nullptr, 1));
    EXPECT_EQ(2, osusb.ResourceUnlock());
    ASSERT_EQ("ok", sim.Cmd("page bulkin 5"));
    char ach[8];
    size_t sizet = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(5u, sizet);
    // With a description while open: refused, nothing changes.
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKOUT});
    osusbopen.pvHandle = osusb.GetImpl()->State()->posusbinfo;
    LogCapture log(OS_LOG_ERROR);
    EXPECT_EQ(OS_STS_FAILURE, osusb.Open(&osusbopen, 1));
    EXPECT_TRUE(log.Contains("usb>>> device is already open..."));
    EXPECT_EQ(OS_USBPIPE_BULKIN, osusb.GetImpl()->State()->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].eosusbpipe);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}

TEST_F(UsbDevice, AnOpenWithoutTheLockOnlySetsTheControlTimeOut)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const struct
    {
        const char *szConnect; // ForceNetTimeoutLockOutConnect
        int32_t lControl;
    } acase[] = {{nullptr, 10000}, {"7000", 7000}};
    for (const auto &c : acase)
    {
        std::unique_ptr<CfgValue> pcfg;
        if (c.szConnect)
            pcfg = std::make_unique<CfgValue>(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, c.szConnect);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen, 0));
        OsUsbState *pstate = osusb.GetImpl()->State();
        EXPECT_EQ(1, pstate->lIsOpen.load());
        EXPECT_EQ(0, osusb.ResourceUnlock());
        EXPECT_EQ(c.lControl, pstate->alPipeTimeout[OS_USBPIPE_CONTROL]);
        EXPECT_EQ(nullptr, pstate->posusbinfo->apossocket[OS_USBPIPE_LOCKOUT]);
        EXPECT_EQ("0", sim.Stat("locks"));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(UsbDevice, ThePresenceSwitchesAreToldOnTheNetworkWhichHasNoPresenceThread)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const struct
    {
        uint32_t u32Tag;
        const char *szValue;
        bool blOff;
    } acase[] = {{OS_CFGTAG_FORCEDISCONNECTPASS, "1", true}, {OS_CFGTAG_APPLICATIONQUORVEL, "2", true}, {OS_CFGTAG_FORCEDISCONNECTPASS, "0", false}};
    for (const auto &c : acase)
    {
        CfgValue cfg(c.u32Tag, c.szValue);
        LogCapture log(OS_LOG_ERROR);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen)) << c.u32Tag;
        EXPECT_EQ(c.blOff, log.Contains("usb>>> The COsUsb monitor has been turned off...")) << c.u32Tag << " " << c.szValue;
        EXPECT_EQ(nullptr, osusb.GetImpl()->State()->posthreadMonitor);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(UsbDevice, AnEmptyLockPortAnswersOneWithoutTryingAnyPort)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const struct
    {
        bool blIn, blOut;
        const char *szLine;
    } acase[] = {
        {false, true, "Missing lock port...0/%d"},
        {true, false, "Missing lock port...%d/0"},
        {false, false, "Missing lock port...0/0"},
    };
    for (const auto &c : acase)
    {
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        if (!c.blIn)
            osusbopen.osusbfind.szLockPortIn[0] = 0;
        if (!c.blOut)
            osusbopen.osusbfind.szLockPortOut[0] = 0;
        char szLine[64];
        SStrPrintf(szLine, sizeof(szLine), c.szLine, c.blIn ? sim.Port("lockin") : sim.Port("lockout"));
        LogCapture log(OS_LOG_ERROR);
        EXPECT_EQ(OS_STS_FAILURE, OpenFound(osusb, osusbopen)) << szLine;
        EXPECT_TRUE(log.Contains(szLine)) << szLine;
        EXPECT_FALSE(log.Contains("Connect failed")) << szLine;
        EXPECT_EQ(0, osusb.GetImpl()->State()->lIsOpen.load());
        EXPECT_EQ(0, osusb.ResourceUnlock());
    }
    EXPECT_EQ("0", sim.Stat("locks"));
}

TEST_F(UsbDevice, InterruptLinesAreKeptByTheirFlagsAndTheButtonMonitoring)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const uint32_t ulButtons = OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, ulNotButtons = OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS,
                   ulNet = OS_USBPIPEFLAGS_REMOVEFROMNET, ulBulk = OS_USBPIPEFLAGS_BULKINTERRUPT, ulPause = OS_USBPIPEFLAGS_PAUSE;
    const struct
    {
        EOSUSBPIPE eosusbpipe;
        uint8_t bEndpoint;
        uint32_t ulFlags;
        uint8_t bMonitor;
        bool blThread;       // the interrupt slot is in use and its reader runs
        uint32_t ulFlagsKept; // of the interrupt slot
        const char *szLine;  // the line of a dropped slot
    } acase[] = {
        {OS_USBPIPE_INTERRUPT, 0, 0, 0, false, 0, "Removing interrupt line (we don't need it)..."},
        {OS_USBPIPE_INTERRUPT, 0, 0, 1, true, 0, nullptr},
        {OS_USBPIPE_INTERRUPT, 0, ulButtons, 0, false, 0, "Removing button monitor interrupt..."},
        {OS_USBPIPE_INTERRUPT, 0, ulButtons, 1, true, ulButtons, nullptr},
        {OS_USBPIPE_INTERRUPT, 0, ulButtons | ulNet, 1, false, 0, "Removing button monitor interrupt..."},
        {OS_USBPIPE_INTERRUPT, 0, ulNet, 1, false, 0, "Removing interrupt line (we don't need it)..."},
        {OS_USBPIPE_INTERRUPT, 0, ulNotButtons, 1, false, 0, "Removing non-button monitor interrupt..."},
        {OS_USBPIPE_INTERRUPT, 0, ulNotButtons, 0, true, ulNotButtons, nullptr},
        {OS_USBPIPE_INTERRUPT, 0, ulPause, 0, true, ulPause, nullptr},
        {OS_USBPIPE_BULKINTERRUPT, 3, ulBulk | ulPause, 0, true, ulPause, nullptr},
        {OS_USBPIPE_BULKINTERRUPT, 0, ulBulk | ulPause, 0, false, 0, nullptr},
    };
    for (const auto &c : acase)
    {
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        // The lock pipes stay last: the line goes in front of them.
        osusbopen.aosusbopenpipe[3] = osusbopen.aosusbopenpipe[2];
        osusbopen.aosusbopenpipe[2] = osusbopen.aosusbopenpipe[1];
        osusbopen.aosusbopenpipe[1] = {c.eosusbpipe, c.bEndpoint, c.ulFlags, ""};
        osusbopen.bMonitorButtonEvents = c.bMonitor;
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen)) << c.eosusbpipe << " " << c.ulFlags << " " << (int)c.bMonitor;
        OsUsbState *pstate = osusb.GetImpl()->State();
        const OsUsbOpenPipe &pipeInterrupt = pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT];
        EXPECT_EQ(c.blThread, pipeInterrupt.eosusbpipe == OS_USBPIPE_INTERRUPT) << c.eosusbpipe << " " << c.ulFlags << " " << (int)c.bMonitor;
        EXPECT_EQ(c.blThread, pstate->posusbinterruptthread != nullptr) << c.eosusbpipe << " " << c.ulFlags << " " << (int)c.bMonitor;
        if (c.blThread)
            EXPECT_EQ(c.ulFlagsKept, pipeInterrupt.ulFlags) << c.eosusbpipe << " " << c.ulFlags;
        if (c.szLine)
            EXPECT_TRUE(log.Contains(c.szLine)) << c.szLine << [&] {
                std::string str;
                for (const std::string &strLine : log.Lines())
                    str += strLine + "\n";
                return str;
            }();
        // A bulk-interrupt line without an endpoint stays in its own slot.
        if (c.eosusbpipe == OS_USBPIPE_BULKINTERRUPT && c.bEndpoint == 0)
            EXPECT_EQ(OS_USBPIPE_BULKINTERRUPT, pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(UsbDevice, AnEchoFailureOfAPipeSocketIsLoggedAsTheEchoTests)
{
    // The scanner answers no echo: the lock sockets make none, the bulk-in
    // socket's test waits a short while and fails.
    SimScanner sim(m_tempdir, {"--noecho"});
    ASSERT_TRUE(sim.Ready());
    CfgValue cfgLockOut(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, "0");
    CfgValue cfgLockIn(OS_CFGTAG_FORCENETTIMEOUTLOCKINCONNECTECHO, "0");
    CfgValue cfgBulkIn(OS_CFGTAG_FORCENETTIMEOUTBULKINCONNECTECHO, "300");
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    LogCapture log(OS_LOG_ERROR);
    EXPECT_EQ(OS_STS_BUSY, OpenFound(osusb, osusbopen));
    EXPECT_TRUE(log.Contains("usb>>> COsUsbImpl::DeviceLock: socket echo test failed: bulkin...(ref=")) << [&] {
        std::string str;
        for (const std::string &strLine : log.Lines())
            str += strLine + "\n";
        return str;
    }();
    EXPECT_FALSE(log.Contains("Connect failed: bulkin"));
    EXPECT_EQ(0, osusb.ResourceUnlock());
}

class UsbDeviceFaces : public UsbDevice, public ::testing::WithParamInterface<bool>
{
};

TEST_P(UsbDeviceFaces, ScannerRepliesGiveTheirStatuses)
{
    const struct
    {
        const char *szScript;
        int32_t lVid;
        EOSSTS eossts;
        const char *szRequests;
    } acase[] = {
        {"busy 3", 0, OS_STS_BUSY, "3"},                 // two pauses, then 4
        {"busy 2", 0, OS_STS_SUCCESS, "3"},              // the third attempt wins
        {"waking 0 2 1 -1", 0, OS_STS_BUSY, "6"},        // counts 0 to 5
        {"waking 0 2 0 -1", 0, OS_STS_BUSY, "6"},        // a count that stands still: our own count ends it
        {"waking 0 2 1 2", 0, OS_STS_SUCCESS, "3"},
        {"notowner 1", 0, OS_STS_NOTOWNER, "1"},
        {"garbage 1", 0, OS_STS_BUSY, "1"},
        {"vid 2222 0001", 0x1111, OS_STS_OFFLINE, "1"},  // mismatch
        {"vid 1111 0001", 0x1111, OS_STS_SUCCESS, "1"},
        {"vid 1234 0001", 0, OS_STS_SUCCESS, "1"},       // nothing to compare with
    };
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir, {}, GetParam());
        ASSERT_TRUE(sim.Ready());
        ASSERT_EQ("ok", sim.Cmd(c.szScript));
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN}, c.lVid);
        EXPECT_EQ(c.eossts, OpenFound(osusb, osusbopen)) << c.szScript;
        EXPECT_EQ(c.szRequests, sim.Stat("requests")) << c.szScript;
        EXPECT_EQ(c.eossts == OS_STS_SUCCESS ? 1 : 0, osusb.ResourceUnlock()) << c.szScript;
    }
}

TEST_F(UsbDevice, VidOfTheReplyReachesTheCaller)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("vid 1234 5678"));
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(16, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.osusbfind.eosusbwire = OS_USBPIPE_STATICIP;
    osusbopen.bNoDeviceLock = 1;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    uint16_t wVid = 0, wPid = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->DeviceLock(0, "test", 0, 1, 0, &wVid, &wPid, 0));
    EXPECT_EQ(0x1234, wVid);
    EXPECT_EQ(0x5678, wPid);
}

TEST_P(UsbDeviceFaces, FramedPipes)
{
    SimScanner sim(m_tempdir, {}, GetParam());
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, AllPipes()));

    // 10 data bytes out: the scanner gets one message of 10 data bytes; the count is 10.
    size_t sizet = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"0123456789", 10, &sizet, 0));
    EXPECT_EQ(10u, sizet);
    EXPECT_EQ("ok", sim.Cmd("wait bulkout 10"));
    if (!GetParam())
    {
        EXPECT_EQ("26", sim.Stat("bulkoutwire")); // the header and the data
    }

    ASSERT_NO_FATAL_FAILURE(ExpectFramedReads(sim, osusb));
    char ach[64];

    // A variable read returns what one socket read brings; the surplus counts what is left.
    if (GetParam())
        return; // the python face has no stalls
    ASSERT_EQ("ok", sim.Cmd("stall bulkin 60 30"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKINVARIABLE, nullptr, 0, ach, 64, &sizet, 0));
    EXPECT_GT(sizet, 0u);
    EXPECT_LE(sizet, 30u);
    OsUsbState *pstate = osusb.GetImpl()->State();
    EXPECT_EQ(1, pstate->abSurplus[OS_USBPIPE_BULKIN]);
    EXPECT_EQ(60u - sizet, pstate->aSurplusHeader[OS_USBPIPE_BULKIN].ulLength);

}

INSTANTIATE_TEST_SUITE_P(SimulatorAndPython, UsbDeviceFaces, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool> &a_info) {
    return a_info.param ? std::string("Python") : std::string("Simulator");
});

TEST_F(UsbDevice, BadHeadersAreALostConnectionAndTheNextCallReconnects)
{
    for (const char *szFault : {"below16", "hdrlen"})
    {
        TempDir tempdir;
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        Heard heard;
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
        ASSERT_EQ("ok", sim.Cmd(std::string("badheader bulkin ") + szFault));
        char ach[64];
        memset(ach, 0x55, sizeof(ach));
        size_t sizet = 99;
        EXPECT_EQ(OS_STS_OFFLINE, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 32, &sizet, 0)) << szFault;
        EXPECT_EQ(0u, sizet);
        EXPECT_EQ(0x55, (uint8_t)ach[32]);
        OsUsbState *pstate = osusb.GetImpl()->State();
        // A soft close: still open, off line, sockets gone, the lock kept for the return.
        EXPECT_EQ(1, pstate->lIsOpen.load());
        EXPECT_EQ(OS_USBCONNECTION_OFFLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(nullptr, pstate->posusbinfo->apossocket[OS_USBPIPE_BULKIN]);
        // The next call brings it back with a fresh exchange.
        ASSERT_EQ("ok", sim.Cmd("lockid 77"));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, (void *)"x", 1, &sizet, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(77, pstate->lLockId);
        EXPECT_EQ(1, osusb.ResourceUnlock());
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), heard.vecConnection);
    }
}

TEST_F(UsbDevice, RequestsOutsideTheRules)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    size_t sizet = 0;
    char ach[64];
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 8, &sizet, 0)); // no Init
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 8, &sizet, 0)); // not open
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_CONTROL, nullptr, 0, ach, 8, &sizet, 0));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, nullptr, 0, nullptr, 0, &sizet, 0));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl((EOSUSBIOCTL)54, nullptr, 0, nullptr, 0, &sizet, 0));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, nullptr, 0, ach, 63, &sizet, 0));
    EXPECT_EQ(4u, sizet);
    uint32_t u32 = 1;
    memcpy(&u32, ach, 4);
    EXPECT_EQ(0u, u32);
    uint64_t u64Chunk = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u64Chunk, 8, &sizet, 0));
    EXPECT_GT(u64Chunk, 0u);
    std::vector<char> vec(u64Chunk + 1);
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), vec.size(), &sizet, 0));
    EXPECT_EQ("0", sim.Stat("bulkout"));
    int32_t lNew = 2500, lOld = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, &lNew, 4, &lOld, 4, &sizet, 0));
    EXPECT_EQ(2500, osusb.GetImpl()->State()->alPipeTimeout[OS_USBPIPE_BULKIN]);
    EXPECT_EQ(OS_STS_FAILURE, osusb.SetConnection((EOSUSBCONNECTION)3));
}

TEST_F(UsbDevice, LockFileBetweenTwoProcesses)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.bNoDeviceLock = 1;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    char szName[128];
    ASSERT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), 0, 0, "SIM/01"));
    std::filesystem::create_directories(m_tempdir.File("devices"));
    const std::string strLockFile = m_tempdir.File("devices") + "/" + szName;
    // The child holds the byte the way the device layer does, then says so.
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int fd = open(strLockFile.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_start = 0;
        fl.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0)
            _exit(1);
        if (write(aiPipe[1], "L", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char ch = 0;
    ASSERT_EQ(1, ReadWithin(aiPipe[0], &ch, 1));
    EXPECT_EQ(OS_STS_BUSY, osusb.Lock(500));
    EXPECT_EQ(0, osusb.ResourceUnlock());
    kill(pid, SIGKILL);
    ReapWithin(pid);
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(500));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ("1", sim.Stat("locks"));
}

TEST_F(UsbDevice, CloseTable)
{
    const struct
    {
        uint8_t bSkipClose;
        uint8_t bSoft;
        uint8_t bKeepOnClose;
        int32_t lOpenAfter;
        const char *szUnlocks;
        bool blRecordAfter;      // the current record is still held
        bool blDescriptionAfter; // the copy of the description is still there
        const char *szLine;      // a line the close writes
        const char *szNoLine;    // a line it does not write
    } acase[] = {
        // Soft: suspended, still open with its description; an on-line device keeps its lock.
        {0, 1, 0, 1, "0", true, true, "usb>>> closing osusb: close socket 1...", "usb>>> closing osusb: we are completely closed..."},
        // Full: everything let go; the description only when the caller keeps it.
        {0, 0, 0, 0, "1", false, false, "usb>>> closing osusb: stop the interrupt thread...", "usb>>> closing osusb (skip requested)..."},
        {0, 0, 1, 0, "1", false, true, "usb>>> closing osusb: we are completely closed...", "usb>>> closing osusb (busy)..."},
        // Skip: the device stays as it is, whichever form is asked.
        {1, 0, 0, 1, "0", true, true, "usb>>> closing osusb (skip requested)...", "usb>>> closing osusb (DeviceUnlock)..."},
        {1, 1, 0, 1, "0", true, true, "usb>>> closing osusb (skip requested)...", "usb>>> closing osusb (DeviceUnlock)..."},
    };
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        Heard heard;
        // Captured before the object's threads start: they log too.
        LogCapture logcapture(1);
        COsUsb osusb(c.bSkipClose);
        ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        osusbopen.bKeepOnClose = c.bKeepOnClose;
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
        logcapture.Clear();
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(c.bSoft, "closetable", 7));
        OsUsbState *pstate = osusb.GetImpl()->State();
        const std::string strCase = std::to_string(c.bSkipClose) + std::to_string(c.bSoft) + std::to_string(c.bKeepOnClose);
        EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb..." + std::to_string(c.bSoft) + " <closetable@7>")) << strCase;
        EXPECT_TRUE(logcapture.Contains(c.szLine)) << strCase;
        EXPECT_FALSE(logcapture.Contains(c.szNoLine)) << strCase;
        EXPECT_EQ(c.lOpenAfter, pstate->lIsOpen.load()) << strCase;
        EXPECT_EQ(c.szUnlocks, sim.Stat("unlocks")) << strCase;
        EXPECT_EQ(c.blRecordAfter, pstate->posusbinfo != nullptr) << strCase;
        EXPECT_EQ(c.blDescriptionAfter, pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].eosusbpipe == OS_USBPIPE_BULKIN) << strCase;
        int32_t l = 2;
        if (!c.bSkipClose && c.bSoft)
        {
            // Suspended: off line, sockets gone, the threads and callbacks still there.
            EXPECT_EQ(OS_USBCONNECTION_OFFLINE, OsUsbConnectionOf(pstate->posusbinfo));
            EXPECT_EQ(nullptr, pstate->posusbinfo->apossocket[OS_USBPIPE_BULKIN]);
            EXPECT_NE(nullptr, pstate->posusbinterruptthread);
            EXPECT_EQ(1, osusb.ResourceUnlock());
            EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_LAST, 2, &l, sizeof(l)));
            // The full close after it ends it all.
            EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
            EXPECT_EQ(0, pstate->lIsOpen.load());
            EXPECT_EQ(nullptr, pstate->posusbinterruptthread);
        }
        if (!c.bSkipClose && !c.bSoft)
        {
            // After the final close no callback is invoked, and the object
            // is not open: another close only says so.
            EXPECT_EQ(OS_STS_OFFLINE, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_LAST, 2, &l, sizeof(l)));
            EXPECT_EQ(nullptr, pstate->posusbinterruptthread);
            ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
            logcapture.Clear();
            EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
            EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb (ppod->m_lIsOpen is 0)...")) << strCase;
        }
    }
    // A close that finds another close running answers busy.
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    LogCapture logcapture(1);
    osusb.GetImpl()->State()->bCloseBusy = 1;
    EXPECT_EQ(OS_STS_BUSY, osusb.GetImpl()->Close(1, "test", __LINE__));
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb (busy)..."));
    osusb.GetImpl()->State()->bCloseBusy = 0;
}

TEST_F(UsbDevice, LockAndConnectionChangesFromTwoThreads)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    std::thread thread([&] {
        for (int i = 0; i < 20; i++)
        {
            osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0);
            osusb.ResourceUnlock();
        }
    });
    for (int i = 0; i < 20; i++)
    {
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    }
    thread.join();
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ(0, osusb.ResourceUnlock());
}

namespace
{
// Interrupt messages and connection changes, waited for by count.
struct Events
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> vecMessages;
    std::vector<int32_t> vecConnection;
    int iEnds = 0;
    bool WaitFor(size_t a_sizetMessages, size_t a_sizetConnection, int a_iEnds = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return vecMessages.size() >= a_sizetMessages && vecConnection.size() >= a_sizetConnection && iEnds >= a_iEnds;
        });
    }
};
EOSSTS EventCallback(OsUsbCallbackData *a_posusbcallbackdata)
{
    Events *pevents = (Events *)a_posusbcallbackdata->pvContext;
    std::lock_guard<std::mutex> lock(pevents->mutex);
    if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_IO && !a_posusbcallbackdata->lEnd)
        pevents->vecMessages.emplace_back((const char *)a_posusbcallbackdata->pvData, a_posusbcallbackdata->sizetCount);
    else if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_IO)
        pevents->iEnds++;
    else if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_CONNECTIONCHANGED)
        pevents->vecConnection.push_back(a_posusbcallbackdata->lConnection);
    pevents->cv.notify_all();
    return OS_STS_SUCCESS;
}

// Init on Ethernet with interrupt messages and connection changes heard.
void InitWithEvents(COsUsb &a_osusb, Events &a_events)
{
    ASSERT_EQ(OS_STS_SUCCESS, a_osusb.Init(2, nullptr, nullptr, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, a_osusb.SetCallback(0, 1, EventCallback, &a_events));
    ASSERT_EQ(OS_STS_SUCCESS, a_osusb.SetCallback(OS_USBPIPE_LAST, 2, EventCallback, &a_events));
}

// As InitWithEvents, then the description opened through the probe.
void OpenWithEvents(COsUsb &a_osusb, Events &a_events, OsUsbOpen &a_osusbopen)
{
    ASSERT_NO_FATAL_FAILURE(InitWithEvents(a_osusb, a_events));
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(a_osusb, a_osusbopen));
}
} // namespace

TEST_F(UsbDevice, InterruptMessagesReachTheCallbackUntilTheConnectionIsLost)
{
    LogCapture logcapture(0x8F);
    CfgValue cfgDisplay(OS_CFGTAG_DEBUGDISPLAYLENGTH, "64");
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    Events events;
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    char ach[256];
    size_t sizet = 0;
    {
        COsUsb osusbFirst;
        ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusbFirst, events, osusbopen));
        ASSERT_EQ(OS_STS_SUCCESS, osusbFirst.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        // A second request while one runs is refused.
        EXPECT_EQ(OS_STS_FAILURE, osusbFirst.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        ASSERT_EQ("ok", sim.Cmd("page interrupt 3"));
        ASSERT_EQ("ok", sim.Cmd("page interrupt 12 split"));
        ASSERT_TRUE(events.WaitFor(2, 0));
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            EXPECT_EQ(Pattern(3), events.vecMessages[0]);
            EXPECT_EQ(Pattern(12), events.vecMessages[1]);
        }
        // Each message read whole is traced before it is handed on.
        EXPECT_TRUE(logcapture.Contains("USBINT: 07 26 45"));
        EXPECT_TRUE(logcapture.Contains("USBXFR: 3"));
        // A cancel ends the network reader, telling its end once; it takes no
        // new request, and only a new open has a reader again.
        EXPECT_EQ(OS_STS_SUCCESS, osusbFirst.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, &sizet, 0));
        ASSERT_TRUE(events.WaitFor(2, 0, 1));
        EXPECT_TRUE(logcapture.Contains("usb>>> BULKIN cancelled...8"));
        EXPECT_EQ(OS_STS_FAILURE, osusbFirst.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        ASSERT_EQ(OS_STS_SUCCESS, osusbFirst.Close(0, __FILE__, __LINE__));
    }
    logcapture.Clear();
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusb, events, osusbopen));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 5"));
    ASSERT_TRUE(events.WaitFor(3, 0));

    // The scanner drops the interrupt connection: with one attempt the reader
    // suspends the device silently (a forced drop, not a removal) and ends,
    // telling its end once.
    ASSERT_EQ("ok", sim.Cmd("drop interrupt"));
    ASSERT_TRUE(events.WaitFor(3, 0, 2));
    // The reader tells its end before its last line.
    EXPECT_TRUE(WaitUntil([&] { return logcapture.Contains("usb>>> InterruptThread exiting..."); }));
    OsUsbState *pstate = osusb.GetImpl()->State();
    EXPECT_EQ(1, pstate->lIsOpen.load());
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, OsUsbConnectionOf(pstate->posusbinfo));
    for (const char *szLine : {"OsUsbSetConnection: 2 1 0", "usb>>> BULKIN failed...7", "usb>>> InterruptThread exiting..."})
        EXPECT_TRUE(logcapture.Contains(szLine)) << szLine;
    EXPECT_FALSE(logcapture.Contains("!!! Device has been removed..."));
    // The next call reconnects: the lock was asked for before, so the return is heard as 1.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"a", 1, &sizet, 0));
    ASSERT_TRUE(events.WaitFor(3, 1, 1));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{1}), events.vecConnection);
        EXPECT_EQ(2, events.iEnds);
    }
    // An ended reader serves no further request.
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    // The full close stops the ended reader.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ(nullptr, pstate->posusbinterruptthread);
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 1"));
}

namespace
{
// The network reader's simulation: the first wait answers one event (or the
// case's status), every later one a cancelled wait; what it was asked is kept.
struct InterruptSimulation
{
    static inline std::mutex s_mutex;
    static inline std::vector<std::string> s_vecAsked; // "operation/cancel"
    static inline EOSSTS s_eosstsFirst = OS_STS_SUCCESS;
    static EOSSTS Callback(int32_t a_eosusbioctl, uint8_t a_bCancel, const void *, size_t, void *a_pvData, size_t a_sizetData, size_t *a_psizet, int32_t,
                           OsUsbCallbackData *, const std::atomic<bool> *)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_vecAsked.push_back(std::to_string(a_eosusbioctl) + "/" + std::to_string(a_bCancel));
        *a_psizet = 0;
        if (a_bCancel)
            return OS_STS_SUCCESS;
        const bool blFirst = std::count(s_vecAsked.begin(), s_vecAsked.end(), "6/0") == 1;
        if (!blFirst)
            return OS_STS_CANCEL;
        if (s_eosstsFirst == OS_STS_SUCCESS)
        {
            const uint8_t au8Event[] = {0xE1, 0x02, 0x03, 0x04};
            memcpy(a_pvData, au8Event, std::min(sizeof(au8Event), a_sizetData));
            // More than the buffer holds: the reader keeps to the buffer.
            *a_psizet = a_sizetData + 100;
        }
        return s_eosstsFirst;
    }
};
} // namespace

// A simulated network device: the reader's waits go to the interrupt pipe's
// simulation as operation 6, and its answer ends the reader as a read's would.
TEST_F(UsbDevice, TheNetworkReaderOfASimulatedDeviceTakesTheSimulationsAnswer)
{
    struct Case
    {
        EOSSTS eosstsFirst;
        size_t sizetMessages;
        const char *szLine;
    };
    const Case acase[] = {
        {OS_STS_SUCCESS, 1, "usb>>> BULKIN cancelled...8"},
        {OS_STS_TIMEOUT, 0, "usb>>> BULKIN timeout...5 "},
        {OS_STS_OFFLINE, 0, "usb>>> BULKIN failed...7"},
        {OS_STS_CANCEL, 0, "usb>>> BULKIN cancelled...8"},
    };
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    for (const Case &c : acase)
    {
        SCOPED_TRACE((int)c.eosstsFirst);
        {
            std::lock_guard<std::mutex> lock(InterruptSimulation::s_mutex);
            InterruptSimulation::s_vecAsked.clear();
            InterruptSimulation::s_eosstsFirst = c.eosstsFirst;
        }
        LogCapture logcapture(0x8F);
        CfgValue cfgDisplay(OS_CFGTAG_DEBUGDISPLAYLENGTH, "64");
        Events events;
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(InitWithEvents(osusb, events));
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
        OsUsbState *pstate = osusb.GetImpl()->State();
        ASSERT_NE(nullptr, pstate->posusbinterruptthread);
        pstate->bSimulating.store(1);
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, OS_USBCALLBACK_SIMULATION, (COsUsb::PFNOSUSBCALLBACK)(void *)InterruptSimulation::Callback, nullptr));
        char ach[3] = {};
        size_t sizet = 0;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        ASSERT_TRUE(events.WaitFor(c.sizetMessages, 0, 1));
        EXPECT_TRUE(logcapture.Contains(c.szLine)) << c.szLine;
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            ASSERT_EQ(c.sizetMessages, events.vecMessages.size());
            if (c.sizetMessages)
            {
                EXPECT_EQ(std::string("\xE1\x02\x03", 3), events.vecMessages[0]);
            }
            EXPECT_EQ(1, events.iEnds);
        }
        if (c.sizetMessages)
        {
            EXPECT_TRUE(logcapture.Contains("USBINT: e1 02 03"));
        }
        {
            std::lock_guard<std::mutex> lock(InterruptSimulation::s_mutex);
            ASSERT_FALSE(InterruptSimulation::s_vecAsked.empty());
            EXPECT_EQ("6/0", InterruptSimulation::s_vecAsked[0]);
        }
        // Nothing was read from the scanner's interrupt socket.
        EXPECT_FALSE(logcapture.Contains("usb>>> header size too small"));
        pstate->bSimulating.store(0);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(UsbDevice, TraceLinesOfAWriteAndARead)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    // No interrupt reader: its log lines would meet the capture's change of the log.
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT}));
    size_t sizet = 0;
    {
        LogCapture logcapture(0x8F);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"\x01\x02\x03", 3, &sizet, 0));
        EXPECT_TRUE(logcapture.Contains("USBARG: ioctl:bulkout"));
        EXPECT_TRUE(logcapture.Contains("USBPUT: 01 02 03"));
        EXPECT_FALSE(logcapture.Contains("USBBOU:")); // no command given
        EXPECT_TRUE(logcapture.Contains("USBXFR: 3"));
        EXPECT_TRUE(logcapture.Contains("USBSTS: 0"));
        logcapture.Clear();
        ASSERT_EQ("ok", sim.Cmd("page bulkin 4"));
        char ach[8];
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        EXPECT_TRUE(logcapture.Contains("USBGET: 07 26 45 64"));
    }
    {
        // With the level mask at 0 nothing is written.
        LogCapture logcapture(0);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"\x01", 1, &sizet, 0));
        EXPECT_FALSE(logcapture.Contains("USBPUT:"));
    }
}

namespace
{
// The scanner's certificate, made once with openssl req: a self-signed one
// for 127.0.0.1 in a trust folder of its own, and a second one that nobody
// trusts.
class UsbDeviceTls : public UsbDevice
{
protected:
    static void SetUpTestSuite()
    {
        s_ptempdir = new TempDir;
        std::filesystem::create_directories(s_ptempdir->File("trust"));
        std::filesystem::create_directories(s_ptempdir->File("empty"));
        for (const char *szName : {"scanner", "stranger"})
        {
            const std::string strCert = s_ptempdir->File(std::string(szName) + ".pem");
            const std::string strKey = s_ptempdir->File(std::string(szName) + ".key");
            ASSERT_EQ(0, RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 2 -subj /CN=127.0.0.1 "
                                 "-addext subjectAltName=IP:127.0.0.1 -keyout " + strKey + " -out " + strCert + " 2>/dev/null"));
        }
        std::filesystem::copy_file(s_ptempdir->File("scanner.pem"), s_ptempdir->File("trust/scanner.pem"));
        std::string strOut;
        ASSERT_EQ(0, RunTool("openssl x509 -noout -fingerprint -sha256 -in " + s_ptempdir->File("scanner.pem"), &strOut));
        s_strPin = strOut.substr(strOut.find('=') + 1);
        while (!s_strPin.empty() && (s_strPin.back() == '\n' || s_strPin.back() == '\r'))
            s_strPin.pop_back();
    }
    static void TearDownTestSuite()
    {
        delete s_ptempdir;
        s_ptempdir = nullptr;
    }
    static std::vector<std::string> TlsOptions(const char *a_szName = "scanner")
    {
        return {"--tls", s_ptempdir->File(std::string(a_szName) + ".pem"), s_ptempdir->File(std::string(a_szName) + ".key")};
    }
    static TempDir *s_ptempdir;
    static std::string s_strPin;
};
TempDir *UsbDeviceTls::s_ptempdir = nullptr;
std::string UsbDeviceTls::s_strPin;

uint64_t Fnv1a(const std::string &a_str)
{
    uint64_t u64 = 0xcbf29ce484222325ull;
    for (unsigned char ch : a_str)
        u64 = (u64 ^ ch) * 0x100000001b3ull;
    return u64;
}
} // namespace

TEST_F(UsbDeviceTls, LockExchangeAndFramingOverTls)
{
    ScopedEnv scopedenvTrust("VPL_TLSTRUSTDIR", s_ptempdir->File("trust").c_str());
    ScopedEnv scopedenvPins("VPL_TLSPINS", nullptr);
    SimScanner sim(m_tempdir, TlsOptions());
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("lockid 31"));
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    osusbopen.osusbfind.eosusbtls = OS_USBTLS_ON;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    OsUsbState *pstate = osusb.GetImpl()->State();
    for (EOSUSBPIPE eosusbpipe : {OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN, OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT})
    {
        ASSERT_NE(nullptr, pstate->posusbinfo->apossocket[eosusbpipe]);
        EXPECT_NE(0, ((COsSocket *)pstate->posusbinfo->apossocket[eosusbpipe])->GetTlsVersion()) << eosusbpipe;
    }
    EXPECT_EQ(31, pstate->lLockId);
    EXPECT_EQ(1, osusb.ResourceUnlock());
    // The open device is named with its lock-out socket's TLS; a caller's record without.
    const int32_t lTls = (int32_t)((COsSocket *)pstate->posusbinfo->apossocket[OS_USBPIPE_LOCKOUT])->GetTlsVersion();
    EXPECT_TRUE(lTls == 303 || lTls == 304) << lTls;
    EXPECT_STREQ(lTls == 304 ? "ETHER/TLS1.3" : "ETHER/TLS1.2", osusb.ConnectionName(nullptr));
    EXPECT_STREQ("ETHER", osusb.ConnectionName(&osusbopen.osusbfind));

    // The same framing as on plain sockets.
    ASSERT_NO_FATAL_FAILURE(ExpectFramedReads(sim, osusb));
    size_t sizet = 0;

    // A large write goes in records of 16,000 bytes and arrives whole.
    const std::string strBig = Pattern(100000, 3);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)strBig.data(), strBig.size(), &sizet, 0));
    EXPECT_EQ(strBig.size(), sizet);
    EXPECT_EQ("ok", sim.Cmd("wait bulkout 100000"));
    EXPECT_EQ(std::to_string(Fnv1a(strBig)), sim.Stat("bulkoutsum"));
    EXPECT_EQ("16000", sim.Stat("maxread"));

    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 1"));
}

TEST_F(UsbDeviceTls, ThePythonFaceSpeaksTheLockAndFramingOverTls)
{
    ScopedEnv scopedenvTrust("VPL_TLSTRUSTDIR", s_ptempdir->File("trust").c_str());
    ScopedEnv scopedenvPins("VPL_TLSPINS", nullptr);
    SimScanner sim(m_tempdir, TlsOptions(), true);
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("lockid 31"));
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    osusbopen.osusbfind.eosusbtls = OS_USBTLS_ON;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    OsUsbState *pstate = osusb.GetImpl()->State();
    for (EOSUSBPIPE eosusbpipe : {OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN, OS_USBPIPE_BULKIN, OS_USBPIPE_MGRIN})
    {
        ASSERT_NE(nullptr, pstate->posusbinfo->apossocket[eosusbpipe]);
        EXPECT_NE(0, ((COsSocket *)pstate->posusbinfo->apossocket[eosusbpipe])->GetTlsVersion()) << eosusbpipe;
    }
    EXPECT_EQ(31, pstate->lLockId);
    ASSERT_NO_FATAL_FAILURE(ExpectFramedReads(sim, osusb));
    const std::string strBig = Pattern(100000, 3);
    size_t sizet = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)strBig.data(), strBig.size(), &sizet, 0));
    EXPECT_EQ(strBig.size(), sizet);
    EXPECT_EQ("ok", sim.Cmd("wait bulkout 100000"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 1"));
}

TEST_F(UsbDeviceTls, AnEmptyNegotiationTimeoutSettingIsTheDefaultNotZero)
{
    ScopedEnv scopedenvTrust("VPL_TLSTRUSTDIR", s_ptempdir->File("trust").c_str());
    CfgValue cfgvalue(OS_CFGTAG_FORCETLSNEGOTIATIONREADTIMEOUT, "");
    std::vector<std::string> vecOptions = TlsOptions();
    vecOptions.insert(vecOptions.end(), {"--tlsdelay", "300"});
    SimScanner sim(m_tempdir, vecOptions);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.osusbfind.eosusbtls = OS_USBTLS_ON;
    EXPECT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
}

TEST_F(UsbDeviceTls, CertificateIsCheckedByTrustFolderOrPin)
{
    const struct
    {
        const char *szCert;  // the scanner's certificate
        const char *szTrust; // the trust folder
        bool blPin;          // the scanner's own fingerprint pinned
        EOSUSBTLS eosusbtls;
        bool blOpens;
    } acase[] = {
        {"scanner", "trust", false, OS_USBTLS_ON, true},
        {"scanner", "empty", true, OS_USBTLS_ON, true},
        {"scanner", "empty", false, OS_USBTLS_ON, false},   // nobody vouches for it
        {"stranger", "trust", false, OS_USBTLS_ON, false},  // another certificate than the trusted one
        {"stranger", "empty", true, OS_USBTLS_ON, false},   // the pin names another certificate
        {"stranger", "trust", false, OS_USBTLS_TRY, false}, // never plain TCP after a failed check
    };
    for (const auto &c : acase)
    {
        ScopedEnv scopedenvTrust("VPL_TLSTRUSTDIR", s_ptempdir->File(c.szTrust).c_str());
        ScopedEnv scopedenvPins("VPL_TLSPINS", c.blPin ? s_strPin.c_str() : nullptr);
        TempDir tempdir;
        SimScanner sim(tempdir, TlsOptions(c.szCert));
        ASSERT_TRUE(sim.Ready());
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        osusbopen.osusbfind.eosusbtls = c.eosusbtls;
        const EOSSTS eossts = OpenFound(osusb, osusbopen);
        const std::string strCase = std::string(c.szCert) + "/" + c.szTrust + (c.blPin ? "/pin" : "");
        EXPECT_EQ(c.blOpens, eossts == OS_STS_SUCCESS) << strCase << " " << eossts;
        EXPECT_EQ(c.blOpens ? "1" : "0", sim.Stat("requests")) << strCase;
        EXPECT_EQ(c.blOpens ? 1 : 0, osusb.ResourceUnlock()) << strCase;
    }
}

namespace
{
// A pnp-form entry of a USB device, as another process adds it.
std::string PnpEntry(const std::string &a_strFile, const std::string &a_strSerial)
{
    return "<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[m]]></model>"
           "\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n\t\t\t<serialnumber><![CDATA[" +
           a_strSerial + "]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA[" + a_strFile + "]]></devicefilename>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

// The seen record of the simulated scanner on a wire.
OsUsbFind Seen(SimScanner &a_sim, EOSUSBWIRE a_eosusbwire)
{
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = a_eosusbwire;
    SStrCpy(osusbfind.szAddress, sizeof(osusbfind.szAddress), "127.0.0.1");
    SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), "127.0.0.1");
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "SIM/01");
    SStrPrintf(osusbfind.szLockPortOut, 16, "%d", a_sim.Port("lockout"));
    SStrPrintf(osusbfind.szLockPortIn, 16, "%d", a_sim.Port("lockin"));
    osusbfind.eosusbtls = OS_USBTLS_OFF;
    return osusbfind;
}

const char *const s_szReopenDescription = "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe></pipe><pipe><eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe>"
                                          "</pipe><pipe><eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe></pipe></osusbopen>";
} // namespace

TEST(UsbDevicePnpList, SerialNumbersAddRemoveAndAvailability)
{
    DeviceFolders devicefolders;
    COsUsbPnpList *posusbpnplistA = COsUsbPnpList::Create(nullptr, PnpEntry("file-a", "A1").c_str(), nullptr);
    COsUsbPnpList *posusbpnplistB = COsUsbPnpList::Create(nullptr, PnpEntry("file-b", "B2").c_str(), nullptr);
    ASSERT_NE(nullptr, posusbpnplistA);
    ASSERT_NE(nullptr, posusbpnplistB);
    COsUsb osusb;
    // Without a pnp list of its own the object cannot add or remove.
    EXPECT_EQ(OS_STS_FAILURE, osusb.PnpAdd(PnpEntry("file-c", "C3").c_str()));
    osusb.PnpRemove();
    char ach[64];
    memset(ach, 'x', sizeof(ach));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.PnpListSerialNumbers(ach, sizeof(ach)));
    EXPECT_EQ(0, memcmp("A1\0B2\0\0", ach, 7));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.IsResourceAvailable("file-a"));
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osusb.IsResourceAvailable("file-z"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.PnpAdd(PnpEntry("file-c", "C3").c_str()));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.IsResourceAvailable("file-c"));
    osusb.PnpRemove();
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osusb.IsResourceAvailable("file-c"));
    OsMemDelete(posusbpnplistA);
    OsMemDelete(posusbpnplistB);
    // A bounded buffer holds what fits and stays ended.
    COsUsb osusbSmall;
    char achSmall[4];
    ASSERT_EQ(OS_STS_SUCCESS, osusbSmall.PnpListSerialNumbers(achSmall, sizeof(achSmall)));
    EXPECT_EQ(0, achSmall[sizeof(achSmall) - 1]);
}

TEST(UsbDeviceUtilities, DeviceInfoAndUsbRecord)
{
    COsUsb osusb;
    uint64_t u64Length = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->GetDeviceInfo(nullptr, 0, &u64Length));
    EXPECT_EQ(8192u, u64Length);
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbState *pstate = osusb.GetImpl()->State();
    pstate->posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    SStrCpy(pstate->posusbinfo->osusbfind.szMdl, sizeof(pstate->posusbinfo->osusbfind.szMdl), "vsimnet");
    SStrCpy(pstate->posusbinfo->osusbfind.szGroup, sizeof(pstate->posusbinfo->osusbfind.szGroup), "models");
    SStrCpy(pstate->posusbinfo->osusbfind.szSerialNumber, sizeof(pstate->posusbinfo->osusbfind.szSerialNumber), "SN9");
    std::vector<char> vec(8192);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->GetDeviceInfo(vec.data(), vec.size(), &u64Length));
    const std::string str(vec.data());
    EXPECT_EQ(str.size() + 1, u64Length);
    EXPECT_NE(std::string::npos, str.find("<device>")) << str;
    EXPECT_NE(std::string::npos, str.find("SN9")) << str;
    // Moved one step left: no element stands three tabs in.
    EXPECT_EQ(std::string::npos, str.find("\n\t\t\t<")) << str;
    std::string strXml;
    ASSERT_EQ(0, RunTool("printf '%s' '" + str + "' | xmllint --noout - 2>&1", &strXml)) << strXml;

    CfgValue cfgvalue(OS_CFGTAG_LOGDIRECTORY, "/var/log/x");
    char szRecord[1024];
    EXPECT_TRUE(OsUsbDeviceRecord(szRecord, sizeof(szRecord), nullptr, "M", "F]]>", "adf", "dev0", "S1", nullptr, nullptr, nullptr));
    EXPECT_STREQ("<device><wire>usb</wire><model><![CDATA[M]]></model><devicefriendlyname><![CDATA[F]]]]><![CDATA[>]]></devicefriendlyname>"
                 "<devicetype>adf</devicetype><devicefilename><![CDATA[dev0]]></devicefilename><serialnumber><![CDATA[S1]]></serialnumber>"
                 "<directory><![CDATA[/var/log/x]]></directory><usb></usb></device>",
                 szRecord);
    EXPECT_TRUE(OsUsbDeviceRecord(szRecord, sizeof(szRecord), nullptr, "M", "F", "adf", "dev0", "S1", "RM", "RT", "RF"));
    EXPECT_NE(nullptr, strstr(szRecord, "<usb></usb><resourcemodelname>RM</resourcemodelname><resourcedevicetype>RT</resourcedevicetype>"
                                        "<resourcedevicefilename><![CDATA[RF]]></resourcedevicefilename></device>"));
    char szSmall[16];
    EXPECT_TRUE(OsUsbDeviceRecord(szSmall, sizeof(szSmall), nullptr, "M", "F", "adf", "dev0", "S1", nullptr, nullptr, nullptr));
    EXPECT_LT(strlen(szSmall), sizeof(szSmall));
}

TEST(UsbDeviceUtilities, LockFileInUse)
{
    TempDir tempdir;
    const std::string strFolder = tempdir.File("Device");
    std::filesystem::create_directories(strFolder);
    std::filesystem::create_directories(tempdir.File("other"));
    EXPECT_EQ(-1, OsUsbLockFileInUse(tempdir.File("other").c_str()));
    EXPECT_EQ(-1, OsUsbLockFileInUse(tempdir.File("missing-device").c_str()));
    EXPECT_EQ(0, OsUsbLockFileInUse(strFolder.c_str()));
    const std::string strLock = strFolder + "/usb12345678A.lock";
    const int fd = open(strLock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, OsUsbLockFileInUse(strFolder.c_str()));
    // Held the way the device layer holds it: one byte under an open-file-description lock.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_len = 1;
    ASSERT_EQ(0, fcntl(fd, F_OFD_SETLK, &fl));
    EXPECT_EQ(1, OsUsbLockFileInUse(strFolder.c_str()));
    {
        CfgValue cfgvalue(OS_CFGTAG_DEVICEDIRECTORYLEGACY, strFolder);
        EXPECT_EQ(1, OsUsbLockFileInUse(nullptr));
    }
    close(fd);
    EXPECT_EQ(0, OsUsbLockFileInUse(strFolder.c_str()));
}

TEST(UsbDeviceUtilities, SessionAwareHandlesOnlyWhenForced)
{
    CfgValue cfgvalue(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, "2");
    EXPECT_EQ(2, OsUsbFileFlagSessionAware());
    // Decided once for the process.
    CfgValue cfgvalueOff(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, "1");
    EXPECT_EQ(2, OsUsbFileFlagSessionAware());
}

TEST_F(UsbDevice, AReopenNeedsTheTextsItWasGiven)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    const OsUsbFind osusbfind = Seen(sim, OS_USBWIRE_WIFI);
    EXPECT_EQ(OS_STS_FAILURE, osusb.GetImpl()->ReopenAfterChange(&osusbfind));
    // Left as it was.
    EXPECT_EQ(OS_USBWIRE_ETHER, osusb.GetImpl()->State()->posusbinfo->osusbfind.eosusbwire);
    EXPECT_EQ(1, osusb.ResourceUnlock());
}

TEST_F(UsbDevice, ALockedDeviceThatGoesAndComesBackIsLockedAgain)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    Events events;
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, 2, EventCallback, &events));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    OsUsbState *pstate = posusbimpl->State();
    const OsUsbFind osusbfindGone = {};
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(false, &osusbfindGone));
    EXPECT_EQ(0, osusb.ResourceUnlock());
    EXPECT_EQ(1, pstate->bRelockPending);
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
    // Back on the same wire: locked again with the count it had, and on line.
    OsUsbFind osusbfindBack = Seen(sim, OS_USBWIRE_ETHER);
    SStrCpy(osusbfindBack.szMdnsName, sizeof(osusbfindBack.szMdnsName), "sim._scanner._tcp.local");
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindBack));
    EXPECT_EQ(2, osusb.ResourceUnlock());
    EXPECT_EQ(0, pstate->bRelockPending);
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
    EXPECT_STREQ("sim._scanner._tcp.local", pstate->posusbinfo->osusbfind.szMdnsName);
    EXPECT_EQ("2", sim.Stat("locks"));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), events.vecConnection);
    }
    // Comes back on the static-IP wire but nothing answers on port 5000: no re-open.
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindGone));
    OsUsbFind osusbfindStatic = Seen(sim, OS_USBPIPE_STATICIP);
    SStrCpy(osusbfindStatic.szIpv4, sizeof(osusbfindStatic.szIpv4), "127.0.0.2");
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindStatic));
    EXPECT_EQ(OS_USBWIRE_ETHER, pstate->posusbinfo->osusbfind.eosusbwire);
    EXPECT_EQ(2, osusb.ResourceUnlock());
}

TEST_F(UsbDevice, AReopenOnAnotherWireKeepsTheDeviceLocked)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    Events events;
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2 | 4, "<devicelist></devicelist>", "", nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, 2, EventCallback, &events));
    OsUsbOpen osusbopen = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.LoadOsUsbOpen(s_szReopenDescription, &osusbopen));
    osusbopen.osusbfind = Seen(sim, OS_USBWIRE_WIFI);
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    ASSERT_EQ(1, osusb.ResourceUnlock());
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    // Seen on Ethernet while it is locked on Wi-Fi: rebuilt, opened on Ethernet, locked as before.
    const OsUsbFind osusbfindEther = Seen(sim, OS_USBWIRE_ETHER);
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindEther));
    OsUsbState *pstate = posusbimpl->State();
    EXPECT_EQ(OS_USBWIRE_ETHER, pstate->posusbinfo->osusbfind.eosusbwire);
    EXPECT_EQ(1, pstate->lIsOpen.load());
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(0, pstate->bRelockPending);
    EXPECT_NE(nullptr, pstate->posusbinfo->apossocket[OS_USBPIPE_BULKIN]);
    EXPECT_EQ(osusb.GetImpl(), posusbimpl);
    EXPECT_EQ(&osusb, pstate->posusb);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), events.vecConnection);
    }
    // The kept texts serve another change.
    EXPECT_STREQ("<devicelist></devicelist>", pstate->pszDevicelist);
    const OsUsbFind osusbfindWifi = Seen(sim, OS_USBWIRE_WIFI);
    EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindWifi));
    EXPECT_EQ(OS_USBWIRE_WIFI, posusbimpl->State()->posusbinfo->osusbfind.eosusbwire);
    EXPECT_EQ(1, osusb.ResourceUnlock());
    size_t sizet = 0;
    ASSERT_EQ("ok", sim.Cmd("page bulkin 5"));
    char ach[8];
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(5u, sizet);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ(0, osusb.ResourceUnlock());
}

TEST_F(UsbDevice, PnpListChangesAndLocksFromTwoThreads)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    const OsUsbFind osusbfindGone = {};
    const OsUsbFind osusbfindBack = Seen(sim, OS_USBWIRE_ETHER);
    std::thread thread([&] {
        for (int i = 0; i < 10; i++)
        {
            posusbimpl->MonitorPnpListSeen(false, &osusbfindGone);
            posusbimpl->MonitorPnpListSeen(true, &osusbfindBack);
        }
    });
    for (int i = 0; i < 10; i++)
    {
        // A caller gives back only a lock it got.
        if (osusb.Lock(0) == OS_STS_SUCCESS)
            osusb.Unlock();
        osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0);
    }
    thread.join();
    // The watcher's last word was "back": the device ends on line and owes no
    // lock. Its count is the open's lock, or none when a return by this
    // thread came between a removal and the watcher's return and so dropped
    // the count the removal gave back (only the list watch takes it back).
    // Either way a caller locks and unlocks it as before.
    posusbimpl->MonitorPnpListSeen(true, &osusbfindBack);
    OsUsbState *pstate = posusbimpl->State();
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
    EXPECT_EQ(0, pstate->bRelockPending);
    EXPECT_EQ(0, pstate->lRelockRef);
    const int32_t lRef = osusb.ResourceUnlock();
    EXPECT_TRUE(lRef == 0 || lRef == 1) << lRef;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(lRef + 1, osusb.ResourceUnlock());
    osusb.Unlock();
    EXPECT_EQ(lRef, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ(0, osusb.ResourceUnlock());
}

// Locks taken and given back while the device is away count with the lock it
// held when it went: a lock taken while away and given back after the return
// leaves the original one; the original given back while away is not retaken.
TEST_F(UsbDevice, LocksTakenOrGivenBackWhileAwayKeepTheCount)
{
    struct Case
    {
        const char *szSteps; // g gone, b back, l Lock, u Unlock
        int32_t lExpected;
    };
    const Case acase[] = {
        {"glbu", 1}, {"glub", 1}, {"gub", 0}, {"gbgb", 1}, {"lglbuu", 1}, {"glgbu", 1},
    };
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szSteps);
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
        COsUsbImpl *posusbimpl = osusb.GetImpl();
        const OsUsbFind osusbfindGone = {};
        const OsUsbFind osusbfindBack = Seen(sim, OS_USBWIRE_ETHER);
        for (const char *pc = c.szSteps; *pc; pc++)
        {
            switch (*pc)
            {
            case 'g': EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(false, &osusbfindGone)); break;
            case 'b': EXPECT_EQ(OS_STS_SUCCESS, posusbimpl->MonitorPnpListSeen(true, &osusbfindBack)); break;
            case 'l': EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0)); break;
            case 'u': osusb.Unlock(); break;
            }
        }
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, posusbimpl->State()->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(c.lExpected, osusb.ResourceUnlock());
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
        EXPECT_EQ(0, osusb.ResourceUnlock());
    }
}

namespace
{
// A device monitor that records what the device object asks of it.
class FakeMonitor : public IOsUsbMonitor
{
public:
    explicit FakeMonitor(int32_t a_i32Mode, std::string a_strFolder) : m_i32Mode(a_i32Mode), m_strFolder(std::move(a_strFolder)) {}
    int32_t Mode() const override { return m_i32Mode; }
    const char *FiltersFolder() const override { return m_strFolder.c_str(); }
    char *FilterBuffer() override { return m_achFilter; }
    bool MonitorStart(uint32_t) override { return Note("start"); }
    void MonitorStop() override { Note("stop"); }
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser) override
    {
        Note(std::string("user ") + a_szLoggedOn + " " + a_szSession + " " + a_szUser);
    }
    EOSSTS FilterSet(const char *a_szDevice, const char *, const char *, char **, const char *, const char *) override
    {
        Note(std::string("filterset ") + a_szDevice);
        return OS_STS_BUSY;
    }
    COsDeviceList *MonitorGetSnapshot(bool, bool, int32_t) override { return nullptr; }
    char *NicsGet() override { return nullptr; }
    bool NicsRevert(const char *, const char *) override { return Note("nicsrevert"); }
    bool NicsScanSsid(const char *, const char *, COsThread *) override { return Note("nicsscanssid"); }
    bool NicsSet(int32_t a_i32Value, const char *) override { return Note("nicsset " + std::to_string(a_i32Value)) && a_i32Value != 0; }
    void MonitorServiceQuery(uint32_t a_u32Flags, int32_t a_i32Repeat, int32_t a_i32Delay) override
    {
        Note("query " + std::to_string(a_u32Flags) + " " + std::to_string(a_i32Repeat) + " " + std::to_string(a_i32Delay));
    }
    void SetConnectionCallback(PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext, COsUsb *a_posusbOwner) override
    {
        Note("connection");
        s_pfnConnection = a_pfnCallback;
        s_pvConnectionContext = a_pvContext;
        s_posusbConnection = a_posusbOwner;
    }
    static std::vector<std::string> s_vecCalls;
    static PFNOSUSBCALLBACK s_pfnConnection;
    static void *s_pvConnectionContext;
    static COsUsb *s_posusbConnection;

private:
    bool Note(const std::string &a_str)
    {
        s_vecCalls.push_back(a_str);
        return true;
    }
    int32_t m_i32Mode;
    std::string m_strFolder;
    char m_achFilter[OS_MONITOR_FILTERSIZE] = {};
};
std::vector<std::string> FakeMonitor::s_vecCalls;
PFNOSUSBCALLBACK FakeMonitor::s_pfnConnection;
void *FakeMonitor::s_pvConnectionContext;
COsUsb *FakeMonitor::s_posusbConnection;
std::string s_strFakeMonitorFolder;

IOsUsbMonitor *CreateFakeMonitor(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    return new FakeMonitor(a_posusbmonitorargs->i32Mode, s_strFakeMonitorFolder);
}

OsUsbMonitorArgs MonitorArgs(int32_t a_i32Mode)
{
    OsUsbMonitorArgs osusbmonitorargs = {};
    osusbmonitorargs.i32Mode = a_i32Mode;
    return osusbmonitorargs;
}

std::string FileText(const std::string &a_strPath)
{
    std::ifstream in(a_strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

TEST(UsbDeviceMonitor, WithoutAMonitorTheRequestsAnswerTheirFixedValues)
{
    OsUsbMonitorSetCreate(nullptr);
    COsUsb osusb(MonitorArgs(OS_MONITORMODE_SNAPSHOT));
    LogCapture logcapture(1);
    EXPECT_EQ(nullptr, osusb.FilterGet());
    EXPECT_EQ(nullptr, osusb.NicsGet());
    EXPECT_EQ(0, osusb.NicsRevert("/nonexistent/request", nullptr));
    EXPECT_FALSE(osusb.NicsScanSsid("/nonexistent/request", nullptr, nullptr));
    EXPECT_EQ(0, osusb.NicsSet(1, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FilterSet("<devicelist/>", "", "", nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, osusb.MonitorGetSnapshot(false, false, 0));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(0));
    EXPECT_TRUE(logcapture.Contains("m_posmonitor is NULL..."));
    osusb.MonitorUserChanged("true", "1", "ann");
    osusb.MonitorStop();
    COsDeviceList *posdevicelist = nullptr;
    COsUsb::SnapshotFree(&posdevicelist);
    EXPECT_EQ(nullptr, COsUsb::SnapshotGetFirst("test", __FILE__, __LINE__, nullptr));
}

TEST(UsbDeviceMonitor, RequestsByMode)
{
    TempDir tempdir;
    s_strFakeMonitorFolder = tempdir.Path();
    OsUsbMonitorSetCreate(CreateFakeMonitor);
    CfgValue cfgvalue(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet");
    {
        // Snapshot mode writes the requests for the service itself.
        FakeMonitor::s_vecCalls.clear();
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_SNAPSHOT));
        const std::string strRequest = tempdir.File("net.request");
        EXPECT_EQ(1, osusb.NicsRevert(strRequest.c_str(), nullptr));
        EXPECT_EQ("<net>\n\t<revert>true</revert>\n</net>", FileText(strRequest));
        EXPECT_TRUE(osusb.NicsScanSsid(strRequest.c_str(), nullptr, nullptr));
        EXPECT_EQ(0u, FileText(strRequest).find("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>"));
        EXPECT_EQ(0, osusb.NicsRevert(tempdir.File("missing/net.request").c_str(), nullptr));
        {
            LogCapture logcapture(1);
            EXPECT_EQ(0, osusb.NicsSet(1, nullptr));
            EXPECT_TRUE(logcapture.Contains("not valid for this mode...1"));
        }
        // The filter: empty while there is no file, its text once there is one.
        ASSERT_NE(nullptr, osusb.FilterGet());
        EXPECT_STREQ("", osusb.FilterGet());
        std::ofstream(tempdir.File("vsimnet.filter")) << "<devicelist><device/></devicelist>";
        EXPECT_STREQ("<devicelist><device/></devicelist>", osusb.FilterGet());
        EXPECT_EQ(OS_STS_BUSY, osusb.FilterSet("<devicelist/>", "", "", nullptr, nullptr, nullptr));
        // "TRUE" is remembered as "false" and not told again on start.
        osusb.MonitorUserChanged("TRUE", "7", "ann");
        EXPECT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(0));
        EXPECT_EQ((std::vector<std::string>{"filterset <devicelist/>", "user TRUE 7 ann", "start"}), FakeMonitor::s_vecCalls);
        FakeMonitor::s_vecCalls.clear();
        osusb.MonitorUserChanged("true", "8", "bob");
        EXPECT_EQ(OS_STS_SUCCESS, osusb.MonitorStart(0));
        EXPECT_EQ((std::vector<std::string>{"user true 8 bob", "start", "user true 8 bob"}), FakeMonitor::s_vecCalls);
        FakeMonitor::s_vecCalls.clear();
    }
    // The object's end stops the monitor.
    EXPECT_EQ((std::vector<std::string>{"stop"}), FakeMonitor::s_vecCalls);
    {
        // Service mode hands the interface requests on; a set interface asks the scanners again.
        FakeMonitor::s_vecCalls.clear();
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_SERVICE));
        EXPECT_EQ(1, osusb.NicsRevert("r", "a"));
        EXPECT_TRUE(osusb.NicsScanSsid("r", "a", nullptr));
        EXPECT_EQ(1, osusb.NicsSet(5, "a"));
        EXPECT_EQ(0, osusb.NicsSet(0, "a"));
        EXPECT_EQ((std::vector<std::string>{"nicsrevert", "nicsscanssid", "nicsset 5", "query 2 1 0", "query 1 1 0", "nicsset 0"}), FakeMonitor::s_vecCalls);
    }
    {
        // A client-mode monitor has no interface requests.
        COsUsb osusb(MonitorArgs(OS_MONITORMODE_CLIENT));
        LogCapture logcapture(1);
        EXPECT_EQ(0, osusb.NicsRevert("r", nullptr));
        EXPECT_TRUE(logcapture.Contains("unsupported mode...3"));
        EXPECT_FALSE(osusb.NicsScanSsid("r", nullptr, nullptr));
    }
    OsUsbMonitorSetCreate(nullptr);
}

// A client whose monitor follows the new pnp list hears the connection
// changes of its devices through the object's connection callback (kind 2):
// the monitor is given the same function and context, and the object as owner.
// Whether the monitor follows that list is the device description's to say (a
// null description does), not the caller's flag; the monitor is told the same.
TEST(UsbDeviceMonitor, TheConnectionCallbackReachesAMonitorThatFollowsTheNewPnpList)
{
    static const char s_szAsksForTheNewList[] = "<devicelist><device><folder>nomodel</folder><usenewpnplist>true</usenewpnplist></device></devicelist>";
    static const char s_szAsksForNothing[] = "<devicelist><device><folder>nomodel</folder></device></devicelist>";
    const struct
    {
        const char *szName;
        const char *szDescription;
        bool blCallersFlag;
        int32_t lKind;
        bool blFollows; // the monitor follows the new pnp list
        bool blHanded;
    } acase[] = {
        {"no description", nullptr, false, OS_USBCALLBACK_CONNECTIONCHANGED, true, true},
        {"no description, flag set", nullptr, true, OS_USBCALLBACK_CONNECTIONCHANGED, true, true},
        {"asks for the new list", s_szAsksForTheNewList, false, OS_USBCALLBACK_CONNECTIONCHANGED, true, true},
        {"does not ask, flag set", s_szAsksForNothing, true, OS_USBCALLBACK_CONNECTIONCHANGED, false, false},
        {"does not ask", s_szAsksForNothing, false, OS_USBCALLBACK_CONNECTIONCHANGED, false, false},
        {"device change", nullptr, true, OS_USBCALLBACK_DEVICECHANGE, true, false},
        {"io", nullptr, true, OS_USBCALLBACK_IO, true, false},
    };
    auto Callback = [](OsUsbCallbackData *) -> EOSSTS { return OS_STS_SUCCESS; };
    // What the monitor's maker was told.
    static int s_iFollows;
    OsUsbMonitorSetCreate([](const OsUsbMonitorArgs *a_posusbmonitorargs) -> IOsUsbMonitor * {
        s_iFollows = a_posusbmonitorargs->blNewPnpList ? 1 : 0;
        return CreateFakeMonitor(a_posusbmonitorargs);
    });
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        FakeMonitor::s_vecCalls.clear();
        FakeMonitor::s_pfnConnection = nullptr;
        s_iFollows = -1;
        OsUsbMonitorArgs osusbmonitorargs = MonitorArgs(OS_MONITORMODE_CLIENT);
        osusbmonitorargs.szDeviceDescription = c.szDescription;
        osusbmonitorargs.blNewPnpList = c.blCallersFlag;
        COsUsb osusb(osusbmonitorargs);
        EXPECT_EQ(c.blFollows ? 1 : 0, s_iFollows);
        int iContext = 0;
        EXPECT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, c.lKind, Callback, &iContext));
        EXPECT_EQ(c.blHanded, FakeMonitor::s_vecCalls == std::vector<std::string>{"connection"});
        if (c.blHanded)
        {
            EXPECT_EQ((PFNOSUSBCALLBACK)Callback, FakeMonitor::s_pfnConnection);
            EXPECT_EQ(&iContext, FakeMonitor::s_pvConnectionContext);
            EXPECT_EQ(&osusb, FakeMonitor::s_posusbConnection);
        }
    }
    OsUsbMonitorSetCreate(nullptr);
}

namespace
{
// Holds one byte of a file the way another process's device layer does.
class ByteHold
{
public:
    explicit ByteHold(const std::string &a_strPath) : m_fd(open(a_strPath.c_str(), O_RDWR | O_CLOEXEC))
    {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_len = 1;
        m_blHeld = m_fd >= 0 && fcntl(m_fd, F_OFD_SETLK, &fl) == 0;
    }
    ~ByteHold()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Held() const { return m_blHeld; }

private:
    int m_fd;
    bool m_blHeld = false;
};
} // namespace

TEST_F(UsbDevice, ThePingLockSerialisesTheExchangeAndIsReleasedAfterIt)
{
    DeviceFolders devicefolders;
    CfgValue cfgvalue(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, "30");
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    const std::string strPing = devicefolders.Shared() + "/vtscannerservice/ping/lock";
    ASSERT_TRUE(std::filesystem::is_regular_file(strPing));
    {
        // Released after the exchange: another process can take it.
        ByteHold bytehold(strPing);
        EXPECT_TRUE(bytehold.Held());
    }
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    {
        // Another process in its exchange: this lock answers busy, the scanner hears nothing.
        ByteHold bytehold(strPing);
        ASSERT_TRUE(bytehold.Held());
        const std::string strRequests = sim.Stat("requests");
        EXPECT_EQ(OS_STS_BUSY, osusb.Lock(0));
        EXPECT_EQ(strRequests, sim.Stat("requests"));
    }
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->DeviceUnlock(1, 0));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(1, osusb.ResourceUnlock());
}

TEST_F(UsbDevice, TheDebugLockFileExistsOnlyWhileLocked)
{
    ScopedEnv scopedenv("VPL_DEBUGUSB", "1");
    const std::string strLogs = m_tempdir.File("logs");
    std::filesystem::create_directories(strLogs);
    CfgValue cfgvalue(OS_CFGTAG_LOGDIRECTORY, strLogs);
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    char szName[128];
    ASSERT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), 0, 0, "SIM/01"));
    const std::string strDebug = strLogs + "/" + szName;
    EXPECT_TRUE(std::filesystem::exists(strDebug));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_TRUE(std::filesystem::exists(strDebug));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_FALSE(std::filesystem::exists(strDebug));
}

TEST_F(UsbDevice, ADrippingLockReplyEndsWithinTheLockInTimeOutAndGivesThePingLockBack)
{
    DeviceFolders devicefolders;
    CfgValue cfgLockIn(225, "1500");
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    // Two bytes a second: a reply of some hundred bytes would take minutes.
    ASSERT_EQ("ok", sim.Cmd("drip 500"));
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    std::atomic<bool> blDone{false};
    EOSSTS eossts = OS_STS_SUCCESS;
    std::thread thread([&] {
        eossts = OpenFound(osusb, osusbopen);
        blDone = true;
    });
    // Three attempts of 1.5 s each and two pauses; the limit only ends a hang.
    const bool blReturned = WaitUntil([&] { return blDone.load(); });
    if (!blReturned)
        sim.Cmd("quit"); // the scanner goes, and with it the dripping reply
    thread.join();
    ASSERT_TRUE(blReturned) << "the open waited for the dripping reply";
    EXPECT_EQ(OS_STS_BUSY, eossts);
    EXPECT_EQ(0, osusb.ResourceUnlock());
    // The ping lock is free for another process.
    ByteHold bytehold(devicefolders.Shared() + "/vtscannerservice/ping/lock");
    EXPECT_TRUE(bytehold.Held());
}

TEST_F(UsbDevice, BytesRightBehindTheEchoReachThePipesFirstRead)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ("ok", sim.Cmd("echosurplus bulkin 40"));
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    char ach[64];
    size_t sizet = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ(40u, sizet);
    EXPECT_EQ(Pattern(40), std::string(ach, sizet));
    // The framing holds for the next message too.
    ASSERT_EQ("ok", sim.Cmd("page bulkin 7"));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(Pattern(7), std::string(ach, sizet));
}

TEST_F(UsbDevice, AReplysReadTimeOutIsKeptWithinTheLimitAndALongerOneIsLogged)
{
    const struct
    {
        const char *szSeconds;
        int32_t lBulkIn; // the bulk-in pipe's time-out after the open
        bool blLogged;
    } acase[] = {
        {"0", 10000, false},           // the pipe's own setting stands
        {"30", 30000, false},
        {"120", 120000, false},
        {"121", 120000, true},
        {"2147483", 120000, true},
        {"99999999999", 120000, true},
    };
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        ASSERT_EQ("ok", sim.Cmd(std::string("readtimeout ") + c.szSeconds));
        LogCapture logcapture(OS_LOG_WARNING);
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN, OS_USBPIPE_MGRIN, OS_USBPIPE_MGROUT}));
        OsUsbState *pstate = osusb.GetImpl()->State();
        EXPECT_EQ(c.lBulkIn, pstate->alPipeTimeout[OS_USBPIPE_BULKIN]) << c.szSeconds;
        EXPECT_EQ(120000, pstate->alPipeTimeout[OS_USBPIPE_MGRIN]) << c.szSeconds;
        EXPECT_EQ(c.blLogged, logcapture.Contains("readtimeout of the reply too long")) << c.szSeconds;
    }
}

TEST_F(UsbDevice, LinksPlantedAtTheLockFilesAreRefused)
{
    char szName[128];
    ASSERT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), 0, 0, "SIM/01"));
    // The device lock file: a link to a file that does not exist yet, or to one that does.
    for (bool blTargetExists : {false, true})
    {
        TempDir tempdir;
        CfgValue cfgFolder(OS_CFGTAG_DEVICEDIRECTORYLEGACY, tempdir.File("devices"));
        std::filesystem::create_directories(tempdir.File("devices"));
        const std::string strVictim = tempdir.File("victim");
        if (blTargetExists)
            OsFileWriteFile(strVictim.c_str(), "keep", true, false, -1, 0, false);
        std::filesystem::create_symlink(strVictim, tempdir.File("devices") + "/" + szName);
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        EXPECT_NE(OS_STS_SUCCESS, OpenFound(osusb, osusbopen)) << blTargetExists;
        EXPECT_EQ(blTargetExists, std::filesystem::exists(strVictim));
        if (blTargetExists)
        {
            EXPECT_EQ("keep", ReadWholeFile(strVictim));
        }
        EXPECT_EQ("0", sim.Stat("requests"));
    }
    // The debug lock file: a link in the log folder; the lock holds without it.
    CfgValue cfgFolder(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("devices"));
    ScopedEnv scopedenv("VPL_DEBUGUSB", "1");
    const std::string strLogs = m_tempdir.File("logs");
    std::filesystem::create_directories(strLogs);
    CfgValue cfgLogs(OS_CFGTAG_LOGDIRECTORY, strLogs);
    const std::string strVictim = m_tempdir.File("victim");
    OsFileWriteFile(strVictim.c_str(), "keep", true, false, -1, 0, false);
    std::filesystem::create_symlink(strVictim, strLogs + "/" + szName);
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_EQ("keep", ReadWholeFile(strVictim));
    EXPECT_TRUE(std::filesystem::is_symlink(strLogs + "/" + szName));
}

TEST(UsbDeviceChunkSize, SetBufferSizesByWire)
{
    const struct
    {
        int32_t eosusbwire;
        int32_t eosusbversion;
        bool blBothImagePipes;
        const char *szForce; // ForceMaxChunkUsb, ForceMaxChunkNet or ForceMaxChunk1394 as the wire asks
        size_t sizetChunk;
    } acase[] = {
        {OS_USBWIRE_USB, OS_USBVERSION_20, false, nullptr, 0x400000},
        {OS_USBWIRE_USB, OS_USBVERSION_20, true, nullptr, 0x200000},
        {OS_USBWIRE_USB, OS_USBVERSION_11, false, nullptr, 0x40000},
        {OS_USBWIRE_USB, OS_USBVERSION_20, false, "65536", 65536},
        {OS_USBPIPE_1394, 0, false, nullptr, 0x200000},
        {OS_USBWIRE_ETHER, 0, false, nullptr, 0x100000}, // no socket to limit it
        {OS_USBWIRE_WIFI, 0, false, "300000", 300000},
        {OS_USBPIPE_STATICIP, 0, false, "0x8001000", 0x8001000}, // bit 0x8000000: the value as it is, sockets untouched
        {3, 0, false, nullptr, 0},
    };
    for (const auto &c : acase)
    {
        const uint32_t u32Tag = c.eosusbwire == OS_USBWIRE_USB      ? OS_CFGTAG_FORCEMAXCHUNKUSB
                                : c.eosusbwire == OS_USBPIPE_1394 ? OS_CFGTAG_FORCEMAXCHUNK1394
                                                                  : OS_CFGTAG_FORCEMAXCHUNKSOCKET;
        std::unique_ptr<CfgValue> pcfgvalue;
        if (c.szForce)
            pcfgvalue = std::make_unique<CfgValue>(u32Tag, c.szForce);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(17, nullptr, nullptr, nullptr));
        OsUsbState *pstate = osusb.GetImpl()->State();
        pstate->posusbinfo->osusbfind.eosusbversion = c.eosusbversion;
        if (c.blBothImagePipes)
        {
            pstate->osusbopen.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_IMAGEFRONT;
            pstate->osusbopen.aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_IMAGEREAR;
        }
        EXPECT_EQ(c.sizetChunk, osusb.GetImpl()->SetBufferSizes(c.eosusbwire, 0)) << c.eosusbwire << " " << (c.szForce ? c.szForce : "");
    }
}

TEST(UsbDeviceChunkSize, TheUsbChunkIsKeptOnlyWithDataPipesAndDropsWhenShortOfSystemResources)
{
    const struct
    {
        std::vector<EOSUSBPIPE> vecPipes;
        uint8_t bNoSystemResources;
        const char *szForce; // ForceMaxChunkUsb
        size_t sizetChunk, sizetKept;
    } acase[] = {
        {{}, 0, nullptr, 0x400000, 0},
        {{OS_USBPIPE_BULKOUT, OS_USBPIPE_LOCKOUT}, 0, nullptr, 0x400000, 0},
        {{}, 1, nullptr, 0x400000, 0},
        {{OS_USBPIPE_BULKIN}, 0, nullptr, 0x400000, 0x400000},
        {{OS_USBPIPE_BULKIN}, 1, nullptr, 0x40000, 0x40000},
        {{OS_USBPIPE_LOCKIN}, 1, nullptr, 0x40000, 0x40000},
        {{OS_USBPIPE_MGRIN}, 1, "0x1000000", 0x40000, 0x40000},
        {{OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR}, 1, nullptr, 0x40000, 0x40000},
        {{OS_USBPIPE_IMAGEREAR}, 1, "65536", 65536, 65536},
    };
    for (const auto &c : acase)
    {
        std::unique_ptr<CfgValue> pcfgvalue;
        if (c.szForce)
            pcfgvalue = std::make_unique<CfgValue>(OS_CFGTAG_FORCEMAXCHUNKUSB, c.szForce);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(1, nullptr, nullptr, nullptr));
        OsUsbState *pstate = osusb.GetImpl()->State();
        pstate->posusbinfo->osusbfind.eosusbversion = OS_USBVERSION_20;
        pstate->bNoSystemResources = c.bNoSystemResources;
        for (EOSUSBPIPE eosusbpipe : c.vecPipes)
            pstate->osusbopen.aosusbopenpipe[eosusbpipe].eosusbpipe = eosusbpipe;
        EXPECT_EQ(c.sizetChunk, osusb.GetImpl()->SetBufferSizes(OS_USBWIRE_USB, 0)) << c.vecPipes.size() << " " << (int)c.bNoSystemResources;
        EXPECT_EQ(c.sizetKept, pstate->sizetMaxChunk) << c.vecPipes.size() << " " << (int)c.bNoSystemResources;
    }
}

TEST_F(UsbDevice, ConnectionChangesTable)
{
    const struct
    {
        EOSUSBCONNECTION eosusbconnectionFrom;
        bool blLocked;
        EOSUSBCONNECTION eosusbconnectionTo;
        EOSSTS eosstsOnline; // what the callback answers to 1
        std::vector<int32_t> vecHeard; // the callbacks of kind 2 on the whole device
        EOSUSBCONNECTION eosusbconnectionAfter;
        int32_t lRefAfter;
        bool blSocketsAfter;
    } acase[] = {
        // Gone: the lock goes with it (taken again on the return).
        {OS_USBCONNECTION_ONLINE, true, OS_USBCONNECTION_OFFLINE, OS_STS_SUCCESS, {2}, OS_USBCONNECTION_OFFLINE, 0, false},
        {OS_USBCONNECTION_ONLINE, false, OS_USBCONNECTION_OFFLINE, OS_STS_SUCCESS, {2}, OS_USBCONNECTION_OFFLINE, 0, false},
        {OS_USBCONNECTION_ONLINE, true, OS_USBCONNECTION_ONLINE, OS_STS_SUCCESS, {3}, OS_USBCONNECTION_ONLINE, 1, true}, // already on line: 3
        // Back with a fresh exchange, whose lock is given back once the
        // change is told (the sockets go with it).
        {OS_USBCONNECTION_OFFLINE, true, OS_USBCONNECTION_ONLINE, OS_STS_SUCCESS, {2, 1}, OS_USBCONNECTION_ONLINE, 0, false},
        {OS_USBCONNECTION_OFFLINE, false, OS_USBCONNECTION_ONLINE, OS_STS_SUCCESS, {2, 1}, OS_USBCONNECTION_ONLINE, 0, false},
        // The user refuses the device that came back: suspended again, off line.
        {OS_USBCONNECTION_OFFLINE, true, OS_USBCONNECTION_ONLINE, OS_STS_FAILURE, {2, 1}, OS_USBCONNECTION_OFFLINE, 0, false},
    };
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        Heard heard;
        heard.eosstsOnline = c.eosstsOnline;
        LogCapture logcapture(1);
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        osusbopen.bNoDeviceLock = c.blLocked ? 0 : 1;
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
        if (c.eosusbconnectionFrom == OS_USBCONNECTION_OFFLINE)
        {
            ASSERT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0));
        }
        logcapture.Clear();
        EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->OsUsbSetConnection(c.eosusbconnectionTo, 0, 0, 0));
        OsUsbState *pstate = osusb.GetImpl()->State();
        EXPECT_EQ(c.eosusbconnectionAfter, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(c.lRefAfter, osusb.ResourceUnlock());
        EXPECT_EQ(c.blSocketsAfter, pstate->posusbinfo->apossocket[OS_USBPIPE_LOCKIN] != nullptr);
        EXPECT_EQ(c.eosstsOnline != OS_STS_SUCCESS, logcapture.Contains("!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...1"));
        EXPECT_EQ(1, pstate->lIsOpen.load());
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(c.vecHeard, heard.vecConnection);
    }
}

namespace
{
// Whether another open of the file finds its first byte locked (as another
// program's device layer would find the device lock).
bool FirstByteLockedElsewhere(const std::string &a_strPath)
{
    const int fd = open(a_strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_len = 1;
    const bool blLocked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return blLocked;
}
} // namespace

// A network device that goes off line gives its lock back (the count and the
// lock file's byte), so that another program may take the scanner while it is
// away, unless its interrupt reader is armed and waits for it.
TEST_F(UsbDevice, GoingOffLineGivesTheLockBackUnlessTheInterruptReaderIsArmed)
{
    const struct
    {
        const char *szName;
        bool blArmed;
        uint8_t blForce; // the wire failed under the device layer, not a removal
        int32_t lRefAway;
    } acase[] = {
        {"removed", false, 0, 0},
        {"dropped", false, 1, 0},
        {"removed while armed", true, 0, 1},
        {"dropped while armed", true, 1, 1},
    };
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const std::string strLockFile = SimLockFile();
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        Events events;
        COsUsb osusb;
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusb, events, osusbopen));
        COsUsbImpl *pimpl = osusb.GetImpl();
        OsUsbState *pstate = pimpl->State();
        ASSERT_EQ(1, osusb.ResourceUnlock());
        ASSERT_TRUE(FirstByteLockedElsewhere(strLockFile));
        if (c.blArmed)
        {
            char ach[64];
            size_t sizet = 0;
            ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
            ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 1; }));
        }
        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0, c.blForce));
        EXPECT_EQ(OS_USBCONNECTION_OFFLINE, OsUsbConnectionOf(pstate->posusbinfo));
        EXPECT_EQ(c.lRefAway, osusb.ResourceUnlock());
        EXPECT_EQ(c.lRefAway != 0, FirstByteLockedElsewhere(strLockFile));
        // Back: the lock the return opens with is given back; the armed
        // reader's stays.
        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
        EXPECT_EQ(c.lRefAway, osusb.ResourceUnlock());
        EXPECT_EQ(c.lRefAway != 0, FirstByteLockedElsewhere(strLockFile));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
        EXPECT_FALSE(FirstByteLockedElsewhere(strLockFile));
    }
}

// A network device's return opens it with the lock and gives that lock back
// once the change is told, as on USB: the count is the one held while it was
// away (0 after a removal that gave the lock back, the armed reader's lock
// otherwise). A caller that heard 2 and 1 locks again, or sets
// DisconnectWontUnlock to keep the lock the return took.
TEST_F(UsbDevice, TheReturnGivesBackTheLockItOpensWithUnlessDisconnectWontUnlock)
{
    const struct
    {
        const char *szName;
        int32_t lLocks; // the count before the device goes
        bool blArmed;
        uint8_t bDisconnectWontUnlock;
        int32_t lRefBack; // the count after the return
    } acase[] = {
        {"two locks", 2, false, 0, 0},
        {"two locks, kept over a disconnection", 2, false, 1, 1},
        {"no lock", 0, false, 0, 0},
        {"no lock, kept over a disconnection", 0, false, 1, 1},
        {"armed", 1, true, 0, 1},
        {"armed, kept over a disconnection", 1, true, 1, 2},
    };
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    const std::string strLockFile = SimLockFile();
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        Events events;
        COsUsb osusb;
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusb, events, osusbopen));
        osusb.SetDisconnectWontUnlock(c.bDisconnectWontUnlock);
        COsUsbImpl *pimpl = osusb.GetImpl();
        OsUsbState *pstate = pimpl->State();
        if (c.lLocks == 0)
            ASSERT_EQ(OS_STS_SUCCESS, osusb.Unlock());
        for (int32_t l = 1; l < c.lLocks; l++)
            ASSERT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
        ASSERT_EQ(c.lLocks, osusb.ResourceUnlock());
        if (c.blArmed)
        {
            char ach[64];
            size_t sizet = 0;
            ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
            ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 1; }));
        }
        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0));
        EXPECT_EQ(c.blArmed ? c.lLocks : 0, osusb.ResourceUnlock());
        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
        EXPECT_EQ(c.lRefBack, osusb.ResourceUnlock());
        EXPECT_EQ(c.lRefBack != 0, FirstByteLockedElsewhere(strLockFile));
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            EXPECT_EQ((std::vector<int32_t>{2, 1}), events.vecConnection);
        }
        // The caller's own lock after the return, given back by one unlock.
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
        EXPECT_EQ(c.lRefBack + 1, osusb.ResourceUnlock());
        EXPECT_TRUE(FirstByteLockedElsewhere(strLockFile));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
        EXPECT_EQ(c.lRefBack, osusb.ResourceUnlock());
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
        EXPECT_FALSE(FirstByteLockedElsewhere(strLockFile));
    }
}

// Once closed in full the object calls no callback again for its life, and
// makes no connection change, even when it is initialised and opened anew.
TEST_F(UsbDevice, AnObjectClosedInFullCallsNoCallbackEvenWhenOpenedAgain)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    Heard heard;
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    COsUsbImpl *pimpl = osusb.GetImpl();
    OsUsbState *pstate = pimpl->State();
    EXPECT_EQ(1, pstate->lIsOpen.load());
    int32_t l = 2;
    EXPECT_EQ(OS_STS_OFFLINE, pimpl->InvokeCallback(OS_USBPIPE_LAST, 2, &l, sizeof(l)));
    LogCapture logcapture(1);
    EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0));
    EXPECT_TRUE(logcapture.Contains("OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes..."));
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_TRUE(heard.vecConnection.empty());
    }
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}

// The facade's connection is a request for the presence thread: a network
// device has none, and stays as it is, locked and unheard.
TEST_F(UsbDevice, TheFacadesConnectionIsARequestThatANetworkDeviceDoesNotFollow)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    Heard heard;
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    OsUsbState *pstate = osusb.GetImpl()->State();
    ASSERT_EQ(nullptr, pstate->posthreadMonitor);
    for (const EOSUSBCONNECTION eosusbconnection : {OS_USBCONNECTION_OFFLINE, OS_USBCONNECTION_ONLINE})
    {
        EXPECT_EQ(OS_STS_SUCCESS, osusb.SetConnection(eosusbconnection));
        EXPECT_EQ((int32_t)eosusbconnection, pstate->lRequestedConnection.load());
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
        EXPECT_NE(nullptr, pstate->posusbinfo->apossocket[OS_USBPIPE_BULKIN]);
        EXPECT_EQ(1, osusb.ResourceUnlock());
    }
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_TRUE(heard.vecConnection.empty());
    }
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}

TEST_F(UsbDeviceTls, DiscoverStaticipModelAsksTheScannerAndAnswersTheModelsEntry)
{
    // The installed model's static-IP entry asks for TLS when the scanner speaks it.
    ScopedEnv scopedenvTrust("VPL_TLSTRUSTDIR", s_ptempdir->File("trust").c_str());
    DeviceFolders devicefolders;
    devicefolders.Install("vsimnet");
    const struct
    {
        const char *szVidPid;
        bool blFound;
    } acase[] = {{"vid 1d6b 0a02", true}, {"vid 1d6b 0a09", false}, {"vid 0 0", false}};
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir, TlsOptions());
        ASSERT_TRUE(sim.Ready());
        ASSERT_EQ("ok", sim.Cmd(c.szVidPid));
        COsUsb osusb;
        const std::string strOut = std::to_string(sim.Port("lockout")), strIn = std::to_string(sim.Port("lockin"));
        std::vector<char> vec(8192, 'x');
        osusb.DiscoverStaticipModel("127.0.0.1", strOut.c_str(), strIn.c_str(), "0", vec.data(), vec.size());
        const std::string str(vec.data());
        EXPECT_EQ("1", sim.Stat("locks")) << c.szVidPid;
        EXPECT_EQ("ok", sim.Cmd("wait unlocks 1")) << c.szVidPid;
        // The object served the discovery alone.
        EXPECT_EQ(OS_STS_FAILURE, osusb.Init(16, nullptr, nullptr, nullptr)) << c.szVidPid;
        if (!c.blFound)
        {
            EXPECT_EQ("", str) << c.szVidPid;
            continue;
        }
        EXPECT_NE(std::string::npos, str.find("<ipdns><![CDATA[127.0.0.1]]></ipdns>")) << str;
        EXPECT_NE(std::string::npos, str.find("<lockportout>" + strOut + "</lockportout>")) << str;
        EXPECT_NE(std::string::npos, str.find("<lockportin>" + strIn + "</lockportin>")) << str;
        EXPECT_NE(std::string::npos, str.find("<eventportin>5001</eventportin>")) << str;
        std::string strXml;
        EXPECT_EQ(0, RunTool("printf '%s' '" + str + "' | xmllint --noout - 2>&1", &strXml)) << strXml;
    }
    // A host with no address asks nobody.
    COsUsb osusb;
    char sz[64] = "x";
    osusb.DiscoverStaticipModel("", "1", "1", "1", sz, sizeof(sz));
    EXPECT_STREQ("", sz);
}

TEST_F(UsbDevice, ScannerFaultsRefusedConnectionRestartAndButton)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    // The first lock-out connection is closed before its echo: busy, and the
    // scanner heard no request; the next open wins.
    ASSERT_EQ("ok", sim.Cmd("refuse lockout 1"));
    Events events;
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(InitWithEvents(osusb, events));
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    EXPECT_EQ(OS_STS_BUSY, OpenFound(osusb, osusbopen));
    EXPECT_EQ("0", sim.Stat("requests"));
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    EXPECT_EQ("1", sim.Stat("requests"));
    // A button press is an interrupt message.
    char ach[64];
    size_t sizet = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("button 3"));
    ASSERT_TRUE(events.WaitFor(1, 0));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ("press button 3", events.vecMessages[0]);
    }
    // The scanner starts again with a new lock id: the reader loses its
    // connection, suspends the device silently and ends; the next call brings
    // the device back under the new id.
    ASSERT_EQ("ok", sim.Cmd("restart 91"));
    ASSERT_TRUE(events.WaitFor(1, 0, 1));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, (void *)"y", 1, &sizet, 0));
    EXPECT_EQ(91, osusb.GetImpl()->State()->lLockId);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{1}), events.vecConnection);
    }
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ("y", std::string(ach, sizet));
}

namespace
{
// The scanner service's entry of a device in the shared pnp.list, held while
// the object lives.
COsUsbPnpList *ServiceEntry(OsUsbFind a_osusbfind)
{
    char szDevice[8192] = "";
    a_osusbfind.bListed = 1;
    COsDeviceList::CreateDeviceList(nullptr, true, &a_osusbfind, szDevice, sizeof(szDevice), nullptr, false, false, nullptr, false, false, false);
    return COsUsbPnpList::Create(nullptr, szDevice, nullptr);
}

// Until the condition holds under the lock spin lock (the guard only ends a hang).
template <typename F> bool UnderLockSpinUntil(OsUsbState *a_pstate, F a_f)
{
    for (int i = 0; i < 30000; i++)
    {
        OsSyncSpinLock(&a_pstate->lLockSpin);
        const bool bl = a_f();
        OsSyncSpinUnlock(&a_pstate->lLockSpin);
        if (bl)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The scanner service's discovery forced on (not WIA), the shared folder in
// the test's folder, a change of wire taken as the same device.
struct ServiceForced
{
    explicit ServiceForced(const TempDir &a_tempdir)
        : cfgShared(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, a_tempdir.Path()), cfgIgnoreWire(OS_CFGTAG_FORCEONLINEIGNOREWIRE, "1")
    {
        setenv("VPL_FORCEPROBE", "1", 1);
        OsUsbSetWiaSeam(0);
        OsUsbScannerServiceReset();
        OsUsbProbeSetPause(20);
    }
    ~ServiceForced()
    {
        unsetenv("VPL_FORCEPROBE");
        OsUsbSetWiaSeam(-1);
        OsUsbScannerServiceReset();
        OsUsbProbeSetPause(0);
    }
    CfgValue cfgShared, cfgIgnoreWire;
};
} // namespace

TEST_F(UsbDevice, AnArmedReaderWithASecondAttemptReconnectsSilentlyAndKeepsItsLock)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    LogCapture logcapture(0x8F);
    Events events;
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(InitWithEvents(osusb, events));
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    OsUsbState *pstate = osusb.GetImpl()->State();
    const int32_t alRetry[2] = {2, 0};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_RETRYINTERRUPT, alRetry, sizeof(alRetry), nullptr, 0, nullptr, 0));
    char ach[64];
    size_t sizet = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 3"));
    ASSERT_TRUE(events.WaitFor(1, 0));
    ASSERT_EQ("ok", sim.Cmd("wait locks 1"));

    // The interrupt connection goes: the first attempt suspends the device,
    // the second connects again under a new lock exchange, and the reader
    // reads on. Nobody hears a change, and the lock count is the one it was.
    ASSERT_EQ("ok", sim.Cmd("drop interrupt"));
    ASSERT_EQ("ok", sim.Cmd("wait locks 2"));
    ASSERT_TRUE(UnderLockSpinUntil(pstate, [&] { return pstate->posusbinfo->apossocket[OS_USBPIPE_INTERRUPT] != nullptr; }));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 5"));
    ASSERT_TRUE(events.WaitFor(2, 0));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(Pattern(5), events.vecMessages[1]);
        EXPECT_TRUE(events.vecConnection.empty());
        EXPECT_EQ(0, events.iEnds);
    }
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
    EXPECT_EQ(1, pstate->blInterruptArmed.load());
    EXPECT_EQ(1, osusb.ResourceUnlock());
    for (const char *szLine : {"usb>>> attempt 1 of 2", "usb>>> attempt 2 of 2", "OsUsbSetConnection: 2 1 0"})
        EXPECT_TRUE(logcapture.Contains(szLine)) << szLine;
    for (const char *szLine : {"!!! Device has been removed...", "!!! Device has been added...", "usb>>> BULKIN failed..."})
        EXPECT_FALSE(logcapture.Contains(szLine)) << szLine;
    // One unlock ends it all: the count did not grow with the reconnect.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    EXPECT_EQ(0, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}


TEST_F(UsbDevice, ThePnpListDrivesOffLineAndAReopenOnAnotherWire)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    ServiceForced serviceforced(m_tempdir);
    OsUsbFind osusbfindEther = Seen(sim, OS_USBWIRE_ETHER);
    SStrCpy(osusbfindEther.szMdnsName, sizeof(osusbfindEther.szMdnsName), "sim._scanner._tcp.local");
    SStrCpy(osusbfindEther.szModelName, sizeof(osusbfindEther.szModelName), "vsimnet");
    SStrCpy(osusbfindEther.szDeviceFriendlyName, sizeof(osusbfindEther.szDeviceFriendlyName), "vsimnet");
    SStrCpy(osusbfindEther.szDeviceType, sizeof(osusbfindEther.szDeviceType), "adf");
    SStrCpy(osusbfindEther.szGroup, sizeof(osusbfindEther.szGroup), "models");
    SStrCpy(osusbfindEther.szDirectory, sizeof(osusbfindEther.szDirectory), m_tempdir.Path().c_str());
    COsUsbPnpList *pospnplistEther = ServiceEntry(osusbfindEther);
    ASSERT_NE(nullptr, pospnplistEther);

    Events events;
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2 | 4, "<devicelist></devicelist>", "", nullptr));
    ASSERT_NE(nullptr, osusb.GetImpl()->State()->posusbprobe);
    ASSERT_NE(nullptr, osusb.GetImpl()->State()->posusbprobe->GetPnpList());
    // The connection changes are the whole device's (index 13) alone.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, 2, EventCallback, &events));
    OsUsbOpen osusbopen = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.LoadOsUsbOpen(s_szReopenDescription, &osusbopen));
    osusbopen.osusbfind = osusbfindEther;
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen));
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    EXPECT_EQ(1, posusbimpl->State()->bPnpListWatchStarted);
    EXPECT_EQ(1, posusbimpl->IsDeviceLocked());

    // Gone from the list: off line, closed softly, the lock given back and remembered.
    OsMemDelete(pospnplistEther);
    ASSERT_TRUE(events.WaitFor(0, 1));
    OsUsbState *pstate = posusbimpl->State();
    // The off-line change is heard (and marks the relock) before the watch
    // gives the lock back: the wait is for the lock given back and remembered.
    ASSERT_TRUE(UnderLockSpinUntil(pstate, [&] { return pstate->lLockRef.load() == 0 && pstate->bRelockPending == 1; }));
    EXPECT_EQ(0, posusbimpl->IsDeviceLocked());
    EXPECT_EQ(1, pstate->lRelockRef);
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, OsUsbConnectionOf(pstate->posusbinfo));

    // Back on Wi-Fi: rebuilt, opened on the new wire and locked again.
    OsUsbFind osusbfindWifi = osusbfindEther;
    osusbfindWifi.eosusbwire = OS_USBWIRE_WIFI;
    OsUsbSsidFromText(&osusbfindWifi.osusbssid, "simnet");
    COsUsbPnpList *pospnplistWifi = ServiceEntry(osusbfindWifi);
    ASSERT_NE(nullptr, pospnplistWifi);
    // The entry's writer keeps the file open and writes in place: the watch hears the write.
    ASSERT_TRUE(events.WaitFor(0, 2));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), events.vecConnection);
    }
    // The open and the relock are the second and third lock exchanges.
    ASSERT_EQ("ok", sim.Cmd("wait locks 3"));
    pstate = posusbimpl->State();
    ASSERT_TRUE(UnderLockSpinUntil(pstate, [&] { return pstate->lLockRef.load() == 1 && pstate->lRelockRef == 0; }));
    EXPECT_EQ(0, pstate->bRelockPending);
    EXPECT_EQ(OS_USBWIRE_WIFI, pstate->posusbinfo->osusbfind.eosusbwire);
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, OsUsbConnectionOf(pstate->posusbinfo));
    EXPECT_EQ(1, pstate->bPnpListWatchStarted);
    size_t sizet = 0;
    char ach[8];
    ASSERT_EQ("ok", sim.Cmd("page bulkin 5"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(5u, sizet);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    OsMemDelete(pospnplistWifi);
}

TEST_F(UsbDevice, TheNetworkScannerIsFoundThroughThePnpListAndOpened)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    ServiceForced serviceforced(m_tempdir);
    OsUsbFind osusbfindEther = Seen(sim, OS_USBWIRE_ETHER);
    SStrCpy(osusbfindEther.szModelName, sizeof(osusbfindEther.szModelName), "vsimnet");
    SStrCpy(osusbfindEther.szDeviceFriendlyName, sizeof(osusbfindEther.szDeviceFriendlyName), "vsimnet");
    SStrCpy(osusbfindEther.szDeviceType, sizeof(osusbfindEther.szDeviceType), "adf");
    SStrCpy(osusbfindEther.szGroup, sizeof(osusbfindEther.szGroup), "models");
    SStrCpy(osusbfindEther.szMdnsName, sizeof(osusbfindEther.szMdnsName), "sim._scanner._tcp.local");
    SStrCpy(osusbfindEther.szDirectory, sizeof(osusbfindEther.szDirectory), m_tempdir.Path().c_str());
    osusbfindEther.lVid = 0x1d6b;
    osusbfindEther.lPid = 0x0a02;
    COsUsbPnpList *pospnplistEther = ServiceEntry(osusbfindEther);
    ASSERT_NE(nullptr, pospnplistEther);

    // The model's Ethernet entry registered (its group and folder), the
    // scanner's own ports kept.
    const char *const szDevicelist = "<devicelist><device><group>models</group><devicetype>adf</devicetype><model><![CDATA[vsimnet]]></model>"
                                     "<devicefriendlyname><![CDATA[Vellum Sim Net 200]]></devicefriendlyname><folder><![CDATA[vsimnet]]></folder>"
                                     "<vtscannerservice>true</vtscannerservice><ether><vid>0x1d6b</vid><pid>0x0a02</pid></ether></device></devicelist>";
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2 | 4, szDevicelist, "", nullptr));
    OsUsbFind osusbfindRegistered = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirstRegistered(&osusbfindRegistered));
    EXPECT_EQ(OS_USBWIRE_ETHER, osusbfindRegistered.eosusbwire);
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNextRegistered(&osusbfindRegistered));
    OsUsbFind osusbfind = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirst(&osusbfind, "models"));
    EXPECT_EQ(OS_USBWIRE_ETHER, osusbfind.eosusbwire);
    EXPECT_STREQ("SIM/01", osusbfind.szSerialNumber);
    EXPECT_STREQ("127.0.0.1", osusbfind.szAddress);
    EXPECT_STREQ("vsimnet", osusbfind.szModelName);
    EXPECT_EQ(0, osusbfind.eosusbversion);
    EXPECT_EQ(osusbfind.pvHandle, (void *)osusb.GetImpl()->State()->posusbinfo);
    OsUsbFind osusbfindNext = osusbfind;
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNext(&osusbfindNext, "models"));
    OsUsbFind osusbfindFound = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirstFound(&osusbfindFound));
    EXPECT_STREQ("SIM/01", osusbfindFound.szSerialNumber);
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNextFound(&osusbfindFound));

    // Opened as found, locked, and read from.
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.pvHandle = osusbfind.pvHandle;
    osusbopen.osusbfind = osusbfind;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 1));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_STREQ("ETHER", osusb.ConnectionName(nullptr));
    ASSERT_EQ("ok", sim.Cmd("page bulkin 4"));
    char ach[8];
    size_t sizet = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    EXPECT_EQ(4u, sizet);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    OsMemDelete(pospnplistEther);
}

namespace
{
// Where the platform keeps the user's named objects; a child of this program
// gets this process's folders (its own set-up would make new ones).
const char *const s_aszObjectFolders[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};
const int32_t s_lServiceVid = 0x04c5;
const int32_t s_lServicePid = 0x00bc;

// The scanner service in another process (this program again, running
// ServiceOwner.Serve): it owns the interrupt pipe of a device, writes 'P'
// when it has let go of the pipe for a pause and 'R' when it has it back, and
// ends when the parent closes its end.
class ServiceOwner
{
public:
    explicit ServiceOwner(const std::string &a_strSerial)
    {
        // Only the child's ends go to the child: it sees the parent gone when
        // the parent closes its end.
        int aiDown[2], aiUp[2];
        EXPECT_EQ(0, pipe2(aiDown, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(aiUp, O_CLOEXEC));
        fcntl(aiDown[0], F_SETFD, 0);
        fcntl(aiUp[1], F_SETFD, 0);
        std::vector<std::string> vecText = {"VELLUM_SERVICE_OWNER=" + std::to_string(aiDown[0]) + "," + std::to_string(aiUp[1]) + "," + a_strSerial};
        for (const char *szName : s_aszObjectFolders)
        {
            const char *szValue = getenv(szName);
            vecText.push_back(std::string("VELLUM_SERVICE_") + szName + "=" + (szValue ? szValue : ""));
        }
        std::vector<char *> vecEnv;
        for (char **pp = environ; *pp; pp++)
            vecEnv.push_back(*pp);
        for (std::string &str : vecText)
            vecEnv.push_back(const_cast<char *>(str.c_str()));
        vecEnv.push_back(nullptr);
        char szFilter[] = "--gtest_filter=ServiceOwner.Serve";
        char szSelf[] = "/proc/self/exe";
        char *apszArgv[] = {szSelf, szFilter, nullptr};
        EXPECT_EQ(0, posix_spawn(&m_pid, "/proc/self/exe", nullptr, nullptr, apszArgv, vecEnv.data()));
        close(aiDown[0]);
        close(aiUp[1]);
        m_iDown = aiDown[1];
        m_iUp = aiUp[0];
        // The service is ready once it owns the pipe.
        EXPECT_EQ('O', Next());
    }
    ~ServiceOwner()
    {
        close(m_iDown);
        close(m_iUp);
        if (m_pid > 0)
        {
            ReapWithin(m_pid);
        }
    }
    // What the service did next; 0 when it is gone or says nothing for far
    // longer than a loaded machine needs.
    char Next()
    {
        pollfd pfd = {m_iUp, POLLIN, 0};
        char ch = 0;
        if (poll(&pfd, 1, 120000) != 1 || read(m_iUp, &ch, 1) != 1)
            return 0;
        return ch;
    }
    // Whether the service said anything more (without waiting).
    bool Quiet()
    {
        pollfd pfd = {m_iUp, POLLIN, 0};
        return poll(&pfd, 1, 0) == 0;
    }

    static void Serve(int a_iIn, int a_iOut, const std::string &a_strSerial)
    {
        COsUsb osusb;
        osusb.Init(2, nullptr, nullptr, nullptr);
        COsUsbImpl *pimpl = osusb.GetImpl();
        OsUsbFind &osusbfind = pimpl->State()->posusbinfo->osusbfind;
        osusbfind.lVid = s_lServiceVid;
        osusbfind.lPid = s_lServicePid;
        SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_strSerial.c_str());
        if (pimpl->RemoteOwnerOpen(OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_PAUSE) != OS_STS_SUCCESS)
            return;
        auto say = [&](char a_ch) { return write(a_iOut, &a_ch, 1) == 1; };
        auto parentGone = [&] {
            pollfd pfd = {a_iIn, POLLIN, 0};
            return poll(&pfd, 1, 0) != 0;
        };
        if (!say('O'))
            return;
        while (!parentGone())
        {
            if (pimpl->RemoteOwnerPending(OS_USBPIPE_INTERRUPT) != OS_USBREMOTECONTROL_PAUSE)
            {
                usleep(1000);
                continue;
            }
            pimpl->RemoteOwnerPause(
                OS_USBPIPE_INTERRUPT, [&] { say('P'); }, parentGone, [&] { say('R'); });
        }
    }

private:
    pid_t m_pid = -1;
    int m_iDown = -1;
    int m_iUp = -1;
};
} // namespace

// The service's process: run only by the tests here, as another process.
TEST(ServiceOwner, Serve)
{
    const char *szRole = getenv("VELLUM_SERVICE_OWNER");
    if (!szRole)
        GTEST_SKIP() << "the scanner service's side of the tests here, run in its own process";
    int iIn = -1, iOut = -1;
    char szSerial[128] = "";
    ASSERT_EQ(3, sscanf(szRole, "%d,%d,%127s", &iIn, &iOut, szSerial));
    for (const char *szName : s_aszObjectFolders)
    {
        const char *szValue = getenv((std::string("VELLUM_SERVICE_") + szName).c_str());
        if (szValue && *szValue)
            setenv(szName, szValue, 1);
        else
            unsetenv(szName);
    }
    ServiceOwner::Serve(iIn, iOut, szSerial);
}

// A scanning program's session on the simulated network scanner: the armed
// interrupt reader takes the interrupt pipe from the scanner service for as
// long as it reads and gives it back when it stops; the connection changes
// are heard on the whole device; the soft close suspends and the full close
// ends, each with its lines.
TEST_F(UsbDevice, ASessionTakesTheInterruptPipeFromTheServiceAndClosesSoftlyThenFully)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    // A pause counts as acknowledged only by the owner, never by the time-out.
    CfgValue cfgPause(OS_CFGTAG_FORCEPAUSETIMEOUT, "600000");
    const std::string strSerial = "SIMRC" + std::to_string(getpid());
    ServiceOwner service(strSerial);
    LogCapture logcapture(1);
    Events events;
    OsUsbOpen osusbopen = Description(sim, AllPipes(), s_lServiceVid);
    osusbopen.osusbfind.lPid = s_lServicePid;
    SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), strSerial.c_str());
    // A pausing line is kept without following the buttons; one that follows
    // them leaves its owner alone.
    osusbopen.bMonitorButtonEvents = 0;
    for (OsUsbOpenPipe &pipe : osusbopen.aosusbopenpipe)
        if (pipe.eosusbpipe == OS_USBPIPE_INTERRUPT)
            pipe.ulFlags |= OS_USBPIPEFLAGS_PAUSE;
    char ach[64];
    size_t sizet = 0;
    {
        COsUsb osusbFirst;
        ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusbFirst, events, osusbopen));
        OsUsbState *pstate = osusbFirst.GetImpl()->State();
        EXPECT_EQ(1, osusbFirst.ResourceUnlock());

        // Armed: the service lets go of the pipe, and events reach the program.
        ASSERT_EQ(OS_STS_SUCCESS, osusbFirst.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        ASSERT_EQ('P', service.Next());
        ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 1; }));
        ASSERT_EQ("ok", sim.Cmd("page interrupt 3"));
        ASSERT_TRUE(events.WaitFor(1, 0));
        // Cancelled: the service has its pipe back, the reader is no longer
        // armed and, on the network, has ended: only a new open reads again.
        EXPECT_EQ(OS_STS_SUCCESS, osusbFirst.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, &sizet, 0));
        ASSERT_EQ('R', service.Next());
        ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 0; }));
        EXPECT_EQ(0, pstate->lRemotePaused);
        ASSERT_TRUE(events.WaitFor(1, 0, 1));
        EXPECT_EQ(OS_STS_FAILURE, osusbFirst.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
        ASSERT_EQ(OS_STS_SUCCESS, osusbFirst.Close(0, __FILE__, __LINE__));
    }
    logcapture.Clear();
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenWithEvents(osusb, events, osusbopen));
    OsUsbState *pstate = osusb.GetImpl()->State();
    EXPECT_EQ(1, osusb.ResourceUnlock());

    // Armed again, then off line and back: the lock stays through it, the
    // reader gave the pipe back when its connection went, and the whole
    // device heard 2 and 1.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ('P', service.Next());
    // Armed once the pause is granted; only an armed reader keeps the lock.
    ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 1; }));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0));
    ASSERT_EQ('R', service.Next());
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
    ASSERT_TRUE(events.WaitFor(1, 3));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1, 3}), events.vecConnection);
    }

    // Soft: suspended with its description, threads and lock.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(1, "session", 1));
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb...1 <session@1>"));
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb: close socket 6..."));
    EXPECT_FALSE(logcapture.Contains("usb>>> closing osusb: we are completely closed..."));
    EXPECT_EQ(1, pstate->lIsOpen.load());
    EXPECT_NE(nullptr, pstate->posusbinterruptthread);
    EXPECT_EQ(OS_USBPIPEFLAGS_PAUSE, pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags & OS_USBPIPEFLAGS_PAUSE);
    EXPECT_EQ(1, osusb.ResourceUnlock());
    // Full: the threads stop, the lock goes, the record is let go.
    ExpectClosedForGood(osusb, logcapture);
    // The service was not asked for its pipe again.
    EXPECT_TRUE(service.Quiet());
}

// A drop forced by the wire suspends the device without a word to its user;
// one made before any resource lock request comes back as quietly, one made
// after it is heard coming back. A plain drop is heard both ways.
TEST_F(UsbDevice, AForcedDropIsSilentAndItsReturnQuietBeforeAnyLockRequest)
{
    struct Case
    {
        const char *szName;
        uint8_t blLock;  // the open takes the lock: a resource lock request is made
        uint8_t blForce;
        std::vector<int32_t> vecHeard;
        bool blAddedLine;
    };
    const Case acase[] = {
        {"forced, no lock request yet", 0, 1, {}, false},
        {"forced after the lock request", 1, 1, {1}, true},
        {"plain", 0, 0, {2, 1}, true},
    };
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture logcapture(1);
        Heard heard;
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT});
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen, c.blLock));
        COsUsbImpl *pimpl = osusb.GetImpl();
        OsUsbState *pstate = pimpl->State();
        EXPECT_EQ(c.blLock ? 1 : 0, osusb.ResourceUnlock());

        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0, c.blForce));
        EXPECT_EQ(OS_USBCONNECTION_OFFLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(1, pstate->lIsOpen.load());
        EXPECT_EQ(c.blForce ? false : true, logcapture.Contains("!!! Device has been removed..."));
        EXPECT_EQ(c.blForce && !c.blLock ? 1 : 0, pstate->blQuietReconnect.load());

        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(c.blAddedLine, logcapture.Contains("!!! Device has been added..."));
        EXPECT_EQ(0, pstate->blQuietReconnect.load());
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            EXPECT_EQ(c.vecHeard, heard.vecConnection);
        }
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

// The full close ends what a forced drop left owed: the closed object keeps
// no quiet return, and the next object opened on the device hears the
// return after a plain drop.
TEST_F(UsbDevice, AQuietReturnOwedByAClosedDeviceDoesNotSilenceTheNextOpen)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    {
        Heard heard;
        COsUsb osusb;
        ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
        OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
        ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen, 0));
        COsUsbImpl *pimpl = osusb.GetImpl();
        ASSERT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0, 1));
        ASSERT_EQ(1, pimpl->State()->blQuietReconnect.load());
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
        EXPECT_EQ(0, pimpl->State()->blQuietReconnect.load());
    }
    // A closed object calls no callback again: the next open is a new object's.
    Heard heard;
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(InitHeard(osusb, heard));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    ASSERT_EQ(OS_STS_SUCCESS, OpenFound(osusb, osusbopen, 0));
    COsUsbImpl *pimpl = osusb.GetImpl();
    EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0));
    EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), heard.vecConnection);
    }
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}
