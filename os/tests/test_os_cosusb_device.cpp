// The device object on the network wires: Init, the open description, the
// lock file and the lock exchange with the simulated network scanner, the
// framed pipes with their faults, connection changes and the close.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "../source/os_cosusb_impl.h"
#include "testdevices.h"
#include "testutil.h"

namespace
{
// The constructor of the static object below runs before main, so the environment it adds is in
// place before the first test starts.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// Connection changes heard through the callback.
struct Heard
{
    // Taken by the callback while it appends and by the test while it compares.
    std::mutex mutex;
    std::vector<int32_t> vecConnection;
};
EOSSTS ConnectionCallback(COsUsb *, void *a_pvContext, int32_t, int32_t a_lKind, void *a_pvData, size_t)
{
    Heard *pheard = (Heard *)a_pvContext;
    // Kind 2 is a connection change and its data is an int32_t. The value is copied out during the
    // call, so nothing depends on the pointer once the callback has returned.
    if (a_lKind == 2)
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->vecConnection.push_back(*(int32_t *)a_pvData);
    }
    return OS_STS_SUCCESS;
}

class UsbDevice : public ::testing::Test
{
protected:
    // The lock files of these tests go to a devices folder inside the test's own temporary
    // directory. LockFileBetweenTwoProcesses builds the same path by hand, so the two must stay
    // alike.
    UsbDevice() : m_cfgLockFolder(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("devices")) {}

    // An open description of the simulated scanner with the lock pipes and the given data pipes.
    OsUsbOpen Description(SimScanner &a_sim, const std::vector<EOSUSBPIPE> &a_vecPipes, int32_t a_lVid = 0)
    {
        // The empty initialiser sets all fields to zero, so unused pipe slots and whatever is not
        // filled in here stay 0. Tests change single fields of the returned copy before they open
        // it.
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
        // Here the index is a plain position, not a pipe number: {BULKIN} gives slot 0 BULKIN,
        // slot 1 LOCKIN and slot 2 LOCKOUT, and AllPipes fills seven slots. The data pipes get no
        // port.
        for (EOSUSBPIPE eosusbpipe : a_vecPipes)
            osusbopen.aosusbopenpipe[l++].eosusbpipe = eosusbpipe;
        osusbopen.aosusbopenpipe[l++].eosusbpipe = OS_USBPIPE_LOCKIN;
        osusbopen.aosusbopenpipe[l++].eosusbpipe = OS_USBPIPE_LOCKOUT;
        return osusbopen;
    }
    // Init on Ethernet and open the simulated scanner with the given pipes.
    void OpenOn(SimScanner &a_sim, COsUsb &a_osusb, const std::vector<EOSUSBPIPE> &a_vecPipes)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with an object that is not
        // open.
        ASSERT_EQ(OS_STS_SUCCESS, a_osusb.Init(2, nullptr, nullptr, nullptr));
        OsUsbOpen osusbopen = Description(a_sim, a_vecPipes);
        ASSERT_EQ(OS_STS_SUCCESS, a_osusb.Open(&osusbopen, 0));
    }
    std::vector<EOSUSBPIPE> AllPipes() { return {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_MGRIN, OS_USBPIPE_MGROUT, OS_USBPIPE_INTERRUPT}; }

    // Members are initialised in the order of their declaration, and m_cfgLockFolder is built from
    // a path in m_tempdir. The folder must stay declared first; it is then also destroyed last.
    TempDir m_tempdir;
    CfgValue m_cfgLockFolder;
};

std::string Pattern(size_t a_sizetLength, size_t a_sizetFrom = 0)
{
    std::string str(a_sizetLength, '\0');
    // Byte i is (i * 31 + 7) modulo 256, so a run starts 07 26 45 64 and repeats only after 256
    // bytes. A lost or shifted byte therefore breaks the comparison. a_sizetFrom starts the run at
    // a later position.
    for (size_t i = 0; i < a_sizetLength; i++)
        str[i] = (char)(((i + a_sizetFrom) * 31 + 7) & 0xFF);
    return str;
}
} // namespace

TEST(UsbDeviceInit, EveryNonEmptySubsetOfTheFiveWiresIsAccepted)
{
    // The wires are five bits, so 1 to 31 are the non-empty subsets. 0 names no wire, and 32 to 64
    // each carry a bit above the five: 33 is 32 + 1 and must be refused, not trimmed to 1.
    for (uint32_t u = 0; u <= 64; u++)
    {
        COsUsb osusb;
        EXPECT_EQ(u >= 1 && u <= 31 ? OS_STS_SUCCESS : OS_STS_FAILURE, osusb.Init(u, nullptr, nullptr, nullptr)) << u;
    }
}

TEST(UsbDeviceInit, SetTimeoutAnswersTheOldValueAndRefusesPipesOutsideTheTable)
{
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    // Each call answers the value it replaces: 120000 is what Init leaves, and the second call
    // gives back the 5000 set by the first.
    EXPECT_EQ(120000, osusb.SetTimeout(1, 5000));
    EXPECT_EQ(5000, osusb.SetTimeout(1, 7000));
    // The last pipe index is 12. 13 and -1 lie just outside the table and get -1, which is no
    // timeout but the refusal.
    EXPECT_EQ(-1, osusb.SetTimeout(13, 1));
    EXPECT_EQ(-1, osusb.SetTimeout(-1, 1));
    EXPECT_EQ(120000, osusb.SetTimeout(12, 1));
}

TEST(UsbDeviceLockName, SerialNumbersCannotLeaveTheFolder)
{
    // A name is "usb", four lower-case hex digits each for vid and pid, the serial number and
    // ".lock". Of a larger number only the low 16 bits count, so 0x12345 gives 2345. In the serial
    // number a slash becomes %2F, a space %20 and the percent sign itself %25, while dots stay.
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
    // The full name needs 26 characters and a terminator, but 12 bytes hold just "usb00010002" and
    // its terminator. The answer must be false, since a name cut short would be the same for
    // different serial numbers.
    char szSmall[12];
    EXPECT_FALSE(OsUsbDeviceLockName(szSmall, sizeof(szSmall), 1, 2, "LONGSERIAL"));
}

TEST(UsbDeviceHeader, LittleEndianSixteenBytes)
{
    const OsUsbSocketHeader header = {26, 1, 16, 0, 0x01020304};
    uint8_t au8[16];
    OsUsbSocketHeaderPut(au8, &header);
    // The five fields lie at offsets 0, 4, 6, 8 and 12, lowest byte first, so 0x01020304 ends the
    // header as 4, 3, 2, 1.
    const uint8_t au8Expected[16] = {26, 0, 0, 0, 1, 0, 16, 0, 0, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(au8, au8Expected, 16));
    OsUsbSocketHeader back;
    OsUsbSocketHeaderGet(&back, au8);
    // Comparing the raw bytes of both structures works as long as OsUsbSocketHeader has no
    // padding.
    EXPECT_EQ(0, memcmp(&back, &header, sizeof(header)));
}

TEST(UsbDeviceOpenDescription, LoaderReadsNamesNumbersAndRefusesTooManyPipes)
{
    COsUsb osusb;
    OsUsbOpen osusbopen = {};
    // A pipe can be given by name, here in lower case, or by number, where 1 is OS_USBPIPE_BULKIN.
    // Pipes fill the slots in the order of the text. The two flags of the first pipe combine to 3,
    // while an unknown flag adds nothing and does not make the load fail.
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
    // Fifteen pipes are more than a description takes. The loader has to refuse the text as a
    // whole instead of writing past the end of aosusbopenpipe.
    for (int i = 0; i < 15; i++)
        strMany += "<pipe><eosusbpipe>1</eosusbpipe></pipe>";
    strMany += "</osusbopen>";
    OsUsbOpen osusbopenMany = {};
    EXPECT_NE(OS_STS_SUCCESS, osusb.LoadOsUsbOpen(strMany.c_str(), &osusbopenMany));
    EXPECT_EQ(OS_STS_FAILURE, osusb.LoadOsUsbOpen(nullptr, &osusbopenMany));
}

TEST_F(UsbDevice, OpenLocksOpensPipesInTheReplysOrderAndAsksTheInquiryOnce)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    // This order differs from the one AllPipes asks for, so the test fails if the pipes are opened
    // in the order of the description.
    ASSERT_EQ("ok", sim.Cmd("order mgrout,bulkin,mgrin,interrupt,bulkout"));
    ASSERT_EQ("ok", sim.Cmd("lockid 4242"));
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, AllPipes()));
    OsUsbState *pstate = osusb.GetImpl()->State();
    // ResourceUnlock answers how many locks the object holds and releases none, whatever its name
    // suggests. Open has taken one lock itself, so the count starts at 1.
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(4242, pstate->lLockId);
    const EOSUSBPIPE aeExpected[] = {OS_USBPIPE_MGROUT, OS_USBPIPE_BULKIN, OS_USBPIPE_MGRIN, OS_USBPIPE_INTERRUPT, OS_USBPIPE_BULKOUT};
    // aePipeOrder is indexed by the position in the reply, apossocket by the pipe number.
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ(aeExpected[i], pstate->aePipeOrder[i]) << i;
        EXPECT_NE(nullptr, pstate->posusbinfo->apossocket[aeExpected[i]]) << i;
    }
    // Description set no port for this pipe, so the text was filled in during Open. In the state
    // the slots go by pipe number: BULKIN is in slot 1 here, though Description put it in slot 0.
    EXPECT_EQ(std::to_string(sim.Port("bulkin")), pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].szSocketPort);
    EXPECT_EQ(30000 > 10000 ? 30000 : 10000, pstate->alPipeTimeout[OS_USBPIPE_BULKIN]);
    EXPECT_STREQ("normal", pstate->szLockMode);
    // The request asked for the inquiry, yet the reply kept in the state must not contain it.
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
    // Releasing the last lock also clears the id the scanner gave for it.
    EXPECT_EQ(0, pstate->lLockId);
    EXPECT_EQ(0, osusb.ResourceUnlock());

    // The next lock asks without the inquiry.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(std::string::npos, sim.Cmd("request").find("getinquiry"));
    // The two exchanges so far split into one request with the inquiry and one without.
    EXPECT_EQ("1", sim.Stat("inquiries"));
    EXPECT_EQ("1", sim.Stat("plain"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(1, __FILE__, __LINE__));
    // The first unlock came from the pair of Unlock calls above. The second comes from Close,
    // which gives back the lock still held.
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 2"));
}

TEST_F(UsbDevice, LockPortsOnOnePortOpenTheLockInSocketAsInOut)
{
    SimScanner sim(m_tempdir, {"--sameport"});
    ASSERT_TRUE(sim.Ready());
    ASSERT_EQ(sim.Port("lockout"), sim.Port("lockin"));
    COsUsb osusb;
    // Mask 4 admits the Wi-Fi wire that the description asks for below, as mask 2 does for
    // Ethernet in the other tests.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(4, nullptr, nullptr, nullptr));
    OsUsbOpen osusbopen = Description(sim, {OS_USBPIPE_BULKIN});
    osusbopen.osusbfind.eosusbwire = OS_USBWIRE_WIFI;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    EXPECT_EQ("1", sim.Stat("locks"));
}

// Runs the UsbDevice fixture once for each value of a bool, which the tests hand to SimScanner:
// false selects the simulator, true the python face. Both have to satisfy the same expectations.
class UsbDeviceFaces : public UsbDevice, public ::testing::WithParamInterface<bool>
{
};

TEST_P(UsbDeviceFaces, ScannerRepliesGiveTheirStatuses)
{
    // Each row scripts the scanner, opens the device once and checks the status of Open together
    // with the number of requests it took. A change to the retry rules shows in the number even
    // where the status stays the same.
    const struct
    {
        const char *szScript;
        // The vid written into the description. 0 switches off the comparison with the vid in the
        // reply, so the last row succeeds although the scanner answers 1234.
        int32_t lVid;
        EOSSTS eossts;
        // Lock requests the scanner has counted, as text because Stat answers a string. Three
        // requests are the limit for a busy scanner and six for one that is waking up; the other
        // refusals are not repeated and stop at 1.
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
        EXPECT_EQ(c.eossts, osusb.Open(&osusbopen, 0)) << c.szScript;
        EXPECT_EQ(c.szRequests, sim.Stat("requests")) << c.szScript;
        // An Open that fails must leave no lock counted, or a later Lock would only raise the
        // count without asking the scanner.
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
    // Keeps Open from taking the lock. The DeviceLock call below is then the first exchange, and
    // its reply fills wVid and wPid.
    osusbopen.bNoDeviceLock = 1;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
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
    // The count covers the caller's data and not the 16-byte header that goes in front of it on
    // the socket, so it is 10 and not 26.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"0123456789", 10, &sizet, 0));
    EXPECT_EQ(10u, sizet);
    EXPECT_EQ("ok", sim.Cmd("wait bulkout 10"));

    // 100 bytes read as 40, 40, 20; the next read starts a new message.
    char ach[64];
    ASSERT_EQ("ok", sim.Cmd("page bulkin 100"));
    std::string strGot;
    // What is left of a message is kept for the next call. The third read asks for 40 bytes and
    // gets 20, because a read ends with its message and does not wait to fill the buffer.
    for (size_t sizetExpected : {40u, 40u, 20u})
    {
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 40, &sizet, 0));
        EXPECT_EQ(sizetExpected, sizet);
        strGot.append(ach, sizet);
    }
    EXPECT_EQ(Pattern(100), strGot);
    ASSERT_EQ("ok", sim.Cmd("page bulkin 7"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 40, &sizet, 0));
    EXPECT_EQ(7u, sizet);

    // A header in pieces of 5 and 11 bytes.
    ASSERT_EQ("ok", sim.Cmd("page bulkin 50 split"));
    // All 16 header bytes have to be collected before the length in the last four can be used.
    // After the first piece of 5 bytes it has not arrived yet.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ach, 64, &sizet, 0));
    EXPECT_EQ(50u, sizet);
    EXPECT_EQ(Pattern(50), std::string(ach, 50));

    // The manager pipes echo.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, (void *)"hello", 5, &sizet, 0));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, ach, 64, &sizet, 0));
    EXPECT_EQ("hello", std::string(ach, sizet));

    // A variable read returns what one socket read brings; the surplus counts what is left.
    if (GetParam())
        return; // the python face has no stalls
    ASSERT_EQ("ok", sim.Cmd("stall bulkin 60 30"));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKINVARIABLE, nullptr, 0, ach, 64, &sizet, 0));
    // The message announces 60 bytes, but at most 30 of them arrive before the stall, so the read
    // brings between 1 and 30 and must not wait for the rest.
    EXPECT_GT(sizet, 0u);
    EXPECT_LE(sizet, 30u);
    OsUsbState *pstate = osusb.GetImpl()->State();
    // Marks a message that has been read in part. Its header then holds what is still to come:
    // after a read of 30 bytes, ulLength is 60 - 30 = 30.
    EXPECT_EQ(1, pstate->abSurplus[OS_USBPIPE_BULKIN]);
    EXPECT_EQ(60u - sizet, pstate->aSurplusHeader[OS_USBPIPE_BULKIN].ulLength);

}

// The lambda supplies the ending of each test name. GoogleTest accepts only letters, digits and
// underscores there, and the endings must differ.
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
        // Declared before the device object and so destroyed after it, which keeps the callback's
        // context valid for as long as the device object exists.
        Heard heard;
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, 2, ConnectionCallback, &heard));
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
        ASSERT_EQ("ok", sim.Cmd(std::string("badheader bulkin ") + szFault));
        char ach[64];
        // The fill value and the 99 show what the failed read touches: the count must be set to 0,
        // and ach[32], the first byte past the 32 requested, must keep its 0x55.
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
        // The read failed on the bulk-in pipe, but a call on another pipe is enough to reconnect.
        // The new id 77 proves that the lock was asked for again, while the count below stays at 1
        // because the caller never locked a second time.
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, (void *)"x", 1, &sizet, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(77, pstate->lLockId);
        EXPECT_EQ(1, osusb.ResourceUnlock());
        std::lock_guard<std::mutex> lock(heard.mutex);
        // The callback was set before Open, yet the list begins with the loss: a first open is not
        // reported as a change. 2 stands for the lost connection, 1 for its return.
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
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_CONTROL, nullptr, 0, ach, 8, &sizet, 0));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, nullptr, 0, nullptr, 0, &sizet, 0));
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl((EOSUSBIOCTL)54, nullptr, 0, nullptr, 0, &sizet, 0));
    // With 63 bytes offered, the answer is a 4-byte number. It is copied out with memcpy because a
    // char array need not be aligned for uint32_t, and u32 starts at 1 so that the 0 can only come
    // from the call.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, nullptr, 0, ach, 63, &sizet, 0));
    EXPECT_EQ(4u, sizet);
    uint32_t u32 = 1;
    memcpy(&u32, ach, 4);
    EXPECT_EQ(0u, u32);
    uint64_t u64Chunk = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u64Chunk, 8, &sizet, 0));
    EXPECT_GT(u64Chunk, 0u);
    // One byte more than the chunk size. The write must be refused before anything is sent, which
    // the scanner's count of 0 confirms.
    std::vector<char> vec(u64Chunk + 1);
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, vec.data(), vec.size(), &sizet, 0));
    EXPECT_EQ("0", sim.Stat("bulkout"));
    // The new timeout goes in through the first buffer, the one other calls leave null, and ends
    // up in the pipe's entry of the state.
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
    // Open must not touch the lock file, or the child could not get its lock below.
    osusbopen.bNoDeviceLock = 1;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    char szName[128];
    // The name must be the one the device object builds itself, or the child would lock a
    // different file. The description leaves vid and pid at 0, which gives
    // "usb00000000SIM%2F01.lock".
    ASSERT_TRUE(OsUsbDeviceLockName(szName, sizeof(szName), 0, 0, "SIM/01"));
    // O_CREAT makes the file but not the folder above it, so the folder has to exist before the
    // child opens the file.
    std::filesystem::create_directories(m_tempdir.File("devices"));
    const std::string strLockFile = m_tempdir.File("devices") + "/" + szName;
    // The child holds the byte the way the device layer does, then says so.
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    const pid_t pid = fork();
    if (pid == 0)
    {
        const int fd = open(strLockFile.c_str(), O_RDWR | O_CREAT, 0600);
        // F_OFD_SETLK requires l_pid to be 0, which the empty initialiser provides. It also leaves
        // l_whence at 0, so the range counts from the start of the file.
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_start = 0;
        fl.l_len = 1;
        // The child leaves with _exit, because a normal exit would run the exit handlers it
        // inherited from the test program.
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0)
            _exit(1);
        if (write(aiPipe[1], "L", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char ch = 0;
    // Blocks until the child has written its byte, so the lock is surely held when Lock is tried.
    ASSERT_EQ(1, read(aiPipe[0], &ch, 1));
    EXPECT_EQ(OS_STS_BUSY, osusb.Lock(500));
    EXPECT_EQ(0, osusb.ResourceUnlock());
    kill(pid, SIGKILL);
    int iStatus = 0;
    // The kernel drops the lock when the child's descriptor is closed at its death. Waiting for
    // the child makes sure this has happened before the next Lock.
    waitpid(pid, &iStatus, 0);
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(500));
    EXPECT_EQ(1, osusb.ResourceUnlock());
    // The refused attempt stopped at the file and never locked the scanner, otherwise this would
    // be 2.
    EXPECT_EQ("1", sim.Stat("locks"));
}

TEST_F(UsbDevice, CloseTable)
{
    const struct
    {
        // Handed to the constructor, while bNonFinal goes to Close. Skipping takes effect only
        // with a final close: {1, 0} leaves the device open and locked, {1, 1} closes and unlocks
        // like the rows without it.
        uint8_t bSkipClose;
        uint8_t bNonFinal;
        int32_t lOpenAfter;
        const char *szUnlocks;
    } acase[] = {
        {0, 1, 0, "1"}, // soft close: unlocked, the object stays for another Open
        {0, 0, 0, "1"}, // full close
        {1, 0, 1, "0"}, // skip: the device stays as it is
        {1, 1, 0, "1"},
    };
    for (const auto &c : acase)
    {
        TempDir tempdir;
        SimScanner sim(tempdir);
        ASSERT_TRUE(sim.Ready());
        Heard heard;
        COsUsb osusb(c.bSkipClose);
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, 2, ConnectionCallback, &heard));
        OsUsbOpen osusbopen = Description(sim, AllPipes());
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(c.bNonFinal, __FILE__, __LINE__));
        OsUsbState *pstate = osusb.GetImpl()->State();
        EXPECT_EQ(c.lOpenAfter, pstate->lIsOpen.load());
        EXPECT_EQ(c.szUnlocks, sim.Stat("unlocks"));
        if (!c.bNonFinal)
        {
            // After the final close no callback is invoked.
            int32_t l = 2;
            // This holds for the skip row too, whose device is still open. The callback is cut off
            // by the close being final, not by lIsOpen.
            EXPECT_EQ(OS_STS_OFFLINE, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_INTERRUPT, 2, &l, sizeof(l)));
        }
    }
    // A close that finds another close running answers busy.
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    // Set by hand to look like a close in another thread, and cleared afterwards so that a later
    // close of this object is not refused.
    osusb.GetImpl()->State()->bCloseBusy = 1;
    EXPECT_EQ(OS_STS_BUSY, osusb.GetImpl()->Close(1, "test", __LINE__));
    osusb.GetImpl()->State()->bCloseBusy = 0;
}

TEST_F(UsbDevice, LockAndConnectionChangesFromTwoThreads)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, {OS_USBPIPE_BULKIN}));
    // Sets the connection to what it already is and reads the lock count, both while the main
    // thread locks and unlocks. Neither may disturb the count.
    std::thread thread([&] {
        for (int i = 0; i < 20; i++)
        {
            osusb.SetConnection(OS_USBCONNECTION_ONLINE);
            osusb.ResourceUnlock();
        }
    });
    for (int i = 0; i < 20; i++)
    {
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    }
    thread.join();
    // Each round went from 1 to 2 and back, so the lock from Open remains. Close then brings the
    // count to 0.
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(1, __FILE__, __LINE__));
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
    // Interrupt callbacks that came without data, which is how the end of the reading is told.
    int iEnds = 0;
    // The arguments are totals since the start, not increments, and act as lower bounds. The
    // condition is checked under the mutex, so an event that came before the call is not missed.
    // After 30 seconds without enough events the answer is false.
    bool WaitFor(size_t a_sizetMessages, size_t a_sizetConnection, int a_iEnds = 0)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return vecMessages.size() >= a_sizetMessages && vecConnection.size() >= a_sizetConnection && iEnds >= a_iEnds;
        });
    }
};
EOSSTS EventCallback(COsUsb *, void *a_pvContext, int32_t, int32_t a_lKind, void *a_pvData, size_t a_sizetData)
{
    Events *pevents = (Events *)a_pvContext;
    std::lock_guard<std::mutex> lock(pevents->mutex);
    // The data is copied with its length, since a message can contain zero bytes and need not end
    // in one.
    if (a_lKind == 1 && a_pvData)
        pevents->vecMessages.emplace_back((const char *)a_pvData, a_sizetData);
    else if (a_lKind == 1)
        pevents->iEnds++;
    else if (a_lKind == 2)
        pevents->vecConnection.push_back(*(int32_t *)a_pvData);
    pevents->cv.notify_all();
    return OS_STS_SUCCESS;
}
} // namespace

TEST_F(UsbDevice, InterruptMessagesReachTheCallbackUntilTheConnectionIsLost)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    // The device object below calls back into this one, so it must outlive it and is declared
    // first.
    Events events;
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(2, nullptr, nullptr, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, 1, EventCallback, &events));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, 2, EventCallback, &events));
    OsUsbOpen osusbopen = Description(sim, AllPipes());
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    char ach[256];
    size_t sizet = 0;
    // The call only arms the reader and returns before a message exists. It stays armed after a
    // message: both pages below arrive on this single request.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    // A second request while one runs is refused.
    EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 3"));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 12 split"));
    ASSERT_TRUE(events.WaitFor(2, 0));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(Pattern(3), events.vecMessages[0]);
        EXPECT_EQ(Pattern(12), events.vecMessages[1]);
    }
    // A cancel puts the reader to sleep; a new request arms it again.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, &sizet, 0));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 5"));
    ASSERT_TRUE(events.WaitFor(3, 0));

    // The scanner drops the interrupt connection: a soft close, heard as 2.
    ASSERT_EQ("ok", sim.Cmd("drop interrupt"));
    // Still three messages, now with one connection change and one end of reading.
    ASSERT_TRUE(events.WaitFor(3, 1, 1));
    OsUsbState *pstate = osusb.GetImpl()->State();
    EXPECT_EQ(1, pstate->lIsOpen.load());
    // The next call reconnects: heard as 1.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"a", 1, &sizet, 0));
    ASSERT_TRUE(events.WaitFor(3, 2, 1));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ((std::vector<int32_t>{2, 1}), events.vecConnection);
    }
    // Reconnecting does not arm the reader again. That this request is accepted shows it, as a
    // running one would be refused.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, ach, sizeof(ach), &sizet, 0));
    ASSERT_EQ("ok", sim.Cmd("page interrupt 4"));
    ASSERT_TRUE(events.WaitFor(4, 2, 1));
    // The full close stops the reader while it is armed.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    EXPECT_EQ(nullptr, pstate->posusbinterruptthread);
    EXPECT_EQ("ok", sim.Cmd("wait unlocks 1"));
}

TEST_F(UsbDevice, TraceLinesOfAWriteAndARead)
{
    SimScanner sim(m_tempdir);
    ASSERT_TRUE(sim.Ready());
    COsUsb osusb;
    ASSERT_NO_FATAL_FAILURE(OpenOn(sim, osusb, AllPipes()));
    size_t sizet = 0;
    {
        // The captured lines depend on this mask. The braces end this capture before the next one
        // starts with a mask of its own.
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
        // The first four bytes of the pattern in hex: 7, 38, 69 and 100.
        EXPECT_TRUE(logcapture.Contains("USBGET: 07 26 45 64"));
    }
    {
        // With the level mask at 0 nothing is written.
        LogCapture logcapture(0);
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)"\x01", 1, &sizet, 0));
        EXPECT_FALSE(logcapture.Contains("USBPUT:"));
    }
}
