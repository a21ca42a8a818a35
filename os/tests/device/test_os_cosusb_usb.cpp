// The device object on USB, against the simulated scanner's USB face on a
// bus emulated by umockdev: the face itself through plain libusb, lsusb's
// reading of its descriptors, then the device object's USB wire.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "os_cosusb_impl.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "testusbopen.h"
#include "testutil.h"
#include "testvsimusb.h"

namespace
{
// These ids also stand as plain text further down: in the lsusb command and the lines expected
// from it, and in the device list that the find test hands to Init. A change here has to be made
// there too.
constexpr uint16_t kVid = 0x1d6b;
constexpr uint16_t kPid = 0x0a01;

// Owns one libusb context and one open handle on the scanner, so two objects in a test count as
// two separate files on the device. Construction does not report failure: phandle simply stays
// null. Tests therefore check it before use, and the unplug test takes the null as its expected
// result.
struct LibUsb
{
    libusb_context *pctx = nullptr;
    libusb_device_handle *phandle = nullptr;
    LibUsb()
    {
        if (libusb_init(&pctx) == 0)
            phandle = libusb_open_device_with_vid_pid(pctx, kVid, kPid);
    }
    ~LibUsb()
    {
        // Closing the file does not reach the emulated device at once; the
        // claims are given back first, as a careful program does.
        if (phandle)
        {
            // Both interfaces are released whichever of them the test claimed. For an interface
            // that was not claimed libusb just returns an error, which is ignored here.
            libusb_release_interface(phandle, 0);
            libusb_release_interface(phandle, 1);
            libusb_close(phandle);
        }
        // The context goes last, after the handle opened in it. When libusb_init failed there is
        // no context of our own, and passing null to libusb_exit would mean libusb's default
        // context instead.
        if (pctx)
            libusb_exit(pctx);
    }
};

// Gives the bytes that a simulated page is expected to hold. Byte i is (i * 31 + 7) modulo 256:
// byte 0 is 7, byte 1 is 38, byte 8 is 255 and byte 9 wraps to 30. A byte depends on its index
// alone, so Pattern(64) equals the first 64 bytes of Pattern(100), which the alternate data test
// relies on.
std::string Pattern(size_t a_size)
{
    std::string str(a_size, '\0');
    for (size_t i = 0; i < a_size; i++)
        str[i] = (char)((i * 31 + 7) & 0xFF);
    return str;
}

class UsbFace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Replug comes first because an earlier test that failed halfway may have left the device
        // unplugged. A fatal failure in SetUp keeps the test body from running, so a body can
        // count on the device being there.
        ASSERT_EQ(VsimUsb("replug"), "ok");
        ASSERT_EQ(VsimUsb("reset"), "ok");
    }
};

TEST_F(UsbFace, PagesOnTheBulkInPipeEndAtTheirLength)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
    ASSERT_EQ(VsimUsb("page bulkin 1000"), "ok");
    // The buffer is larger than the page on purpose. 1000 bytes are one packet of 512 and a short
    // one of 488, and the short packet ends the transfer, so the count has to be 1000 and not
    // 4096.
    std::string str(4096, '\0');
    int iGot = 0;
    // In a libusb endpoint address the top bit 0x80 means towards the host, so 0x82 is endpoint 2
    // IN. Descriptions for the device object carry the bare number 2 instead.
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x82, (unsigned char *)str.data(), 4096, &iGot, 5000), 0);
    ASSERT_EQ(iGot, 1000);
    EXPECT_EQ(str.substr(0, 1000), Pattern(1000));
    // Nothing queued: the read times out and leaves nothing pending.
    EXPECT_EQ(libusb_bulk_transfer(usb.phandle, 0x82, (unsigned char *)str.data(), 4096, &iGot, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(VsimUsbStat("pending"), 0);
}

TEST_F(UsbFace, LockPipesCarryTheLockExchange)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
    ASSERT_EQ(VsimUsb("busy 1"), "ok");
    const std::string strRequest = "<task><resourcelock><getinquiry>true</getinquiry></resourcelock></task>";
    // The order of the two texts is the check: after "busy 1" the first inquiry has to be answered
    // busy and the second, with the same request, success.
    for (const char *szStatus : {"<status>busy</status>", "<status>success</status>"})
    {
        int iGot = 0;
        ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x03, (unsigned char *)strRequest.data(), (int)strRequest.size(), &iGot, 5000), 0);
        std::string strReply(1024, '\0');
        ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x84, (unsigned char *)strReply.data(), 1024, &iGot, 5000), 0);
        // The count was overwritten by the second transfer and is now the reply's length. The
        // search is cut to it, so the zero bytes left in the 1024-byte buffer stay out.
        EXPECT_NE(strReply.substr(0, (size_t)iGot).find(szStatus), std::string::npos) << strReply;
    }
}

TEST_F(UsbFace, VendorControlRequestEchoesItsSetup)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    unsigned char au8[8] = {0};
    // Request type 0xC0 is a vendor request to the device with data coming back. On success libusb
    // returns the number of data bytes, so 8 is the good answer here and not 0.
    ASSERT_EQ(libusb_control_transfer(usb.phandle, 0xC0, 5, 0x1234, 0x5678, au8, 8, 5000), 8);
    // A USB setup packet stores its 16-bit fields low byte first: value 0x1234 becomes 34 12,
    // index 0x5678 becomes 78 56 and length 8 becomes 08 00.
    const unsigned char au8Want[8] = {0xC0, 0x05, 0x34, 0x12, 0x78, 0x56, 0x08, 0x00};
    EXPECT_EQ(memcmp(au8, au8Want, 8), 0);
    // An unknown request stalls.
    EXPECT_EQ(libusb_control_transfer(usb.phandle, 0xC0, 99, 0, 0, au8, 8, 5000), LIBUSB_ERROR_PIPE);
}

TEST_F(UsbFace, OneFileClaimsAnInterfaceTheOtherInterfaceStaysFree)
{
    LibUsb usbA, usbB;
    ASSERT_NE(usbA.phandle, nullptr);
    ASSERT_NE(usbB.phandle, nullptr);
    // The claim belongs to the open file and not to the process: both handles live in this
    // process, yet the second one is refused with busy until the first lets go.
    ASSERT_EQ(libusb_claim_interface(usbA.phandle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(usbB.phandle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(usbB.phandle, 1), 0);
    // I/O on an interface the file has not claimed is refused.
    int iGot = 0;
    unsigned char au8[8];
    // Endpoint 0x87 belongs to interface 1, which the other handle has just claimed, while this
    // handle holds interface 0. Any error will do here; just the refusal matters.
    EXPECT_NE(libusb_bulk_transfer(usbA.phandle, 0x87, au8, 8, &iGot, 50), 0);
    ASSERT_EQ(libusb_release_interface(usbA.phandle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(usbB.phandle, 0), 0);
}

TEST_F(UsbFace, ButtonsArriveOnTheInterruptPipe)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 1), 0);
    ASSERT_EQ(VsimUsb("button 3"), "ok");
    unsigned char au8[64] = {0};
    int iGot = 0;
    ASSERT_EQ(libusb_interrupt_transfer(usb.phandle, 0x87, au8, sizeof(au8), &iGot, 5000), 0);
    // An event is 8 bytes long although 64 were asked for. Byte 0 is 1 and byte 1 carries the
    // button's number.
    ASSERT_EQ(iGot, 8);
    EXPECT_EQ(au8[0], 1);
    EXPECT_EQ(au8[1], 3);
}

TEST_F(UsbFace, HttpPairCarriesTheWebApi)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 1), 0);
    const std::string strText = "GET /api/scanner/status HTTP/1.1\r\nHost: scanner\r\n\r\n";
    // A packet on this pipe starts with 8 bytes: four for the total length, low byte first, then
    // the kind in byte 4 and three zero bytes. The HTTP text follows directly.
    std::string strPacket(8, '\0');
    // The length counts the header as well. The request text has 51 characters, so the field is 59
    // and the packet starts with the bytes 3B 00 00 00.
    const uint32_t u32Length = (uint32_t)(8 + strText.size());
    for (int i = 0; i < 4; i++)
        strPacket[i] = (char)(u32Length >> (8 * i));
    strPacket[4] = '3';
    strPacket += strText;
    int iGot = 0;
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x08, (unsigned char *)strPacket.data(), (int)strPacket.size(), &iGot, 5000), 0);
    std::string strReply(131072, '\0');
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x89, (unsigned char *)strReply.data(), (int)strReply.size(), &iGot, 5000), 0);
    ASSERT_GE(iGot, 8);
    strReply.resize((size_t)iGot);
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed. The top byte is widened to uint32_t before its shift by 24, because such a byte
    // would not fit into an int there.
    const uint32_t u32Reply = (uint8_t)strReply[0] | ((uint8_t)strReply[1] << 8) | ((uint8_t)strReply[2] << 16) | ((uint32_t)(uint8_t)strReply[3] << 24);
    EXPECT_EQ(u32Reply, (uint32_t)iGot);
    EXPECT_EQ(strReply[4], '3'); // the request's kind comes back
    EXPECT_NE(strReply.find("Status: 200"), std::string::npos) << strReply;
    // A transfer that asks for its zero-length packet is counted by the scanner.
    const long long llZero = VsimUsbStat("zeroout");
    // The asynchronous interface is needed because libusb_bulk_transfer takes no flags, and the
    // zero-length packet is asked for by a flag on the transfer.
    libusb_transfer *ptransfer = libusb_alloc_transfer(0);
    // 512 bytes fill one packet exactly, so no short packet marks the end and an extra empty one
    // has a purpose. The length field is 512 again, stored as 00 02 00 00.
    std::string str512(512, '\0');
    for (int i = 0; i < 4; i++)
        str512[i] = (char)(512u >> (8 * i));
    str512[4] = '3';
    bool blDone = false;
    libusb_fill_bulk_transfer(
        ptransfer, usb.phandle, 0x08, (unsigned char *)str512.data(), 512, [](libusb_transfer *a_p) { *(bool *)a_p->user_data = true; }, &blDone, 5000);
    ptransfer->flags = LIBUSB_TRANSFER_ADD_ZERO_PACKET;
    ASSERT_EQ(libusb_submit_transfer(ptransfer), 0);
    // The completion callback runs inside libusb_handle_events on this same thread, so a plain
    // bool is enough. The loop ends even if the scanner does not take the data, since the callback
    // also comes after the 5000 ms time out.
    while (!blDone)
        libusb_handle_events(usb.pctx);
    EXPECT_EQ(ptransfer->status, LIBUSB_TRANSFER_COMPLETED);
    libusb_free_transfer(ptransfer);
    EXPECT_EQ(VsimUsbStat("zeroout"), llZero + 1);
}

TEST_F(UsbFace, UnplugEndsTransfersAndReplugBringsTheDeviceBack)
{
    {
        // The inner block closes this file before the next one is tried. The read then fails with
        // "no device" well before its 5 seconds are over, because the unplug came first.
        LibUsb usb;
        ASSERT_NE(usb.phandle, nullptr);
        ASSERT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
        ASSERT_EQ(VsimUsb("unplug"), "ok");
        unsigned char au8[16];
        int iGot = 0;
        EXPECT_EQ(libusb_bulk_transfer(usb.phandle, 0x82, au8, sizeof(au8), &iGot, 5000), LIBUSB_ERROR_NO_DEVICE);
    }
    {
        // While the device is unplugged the open finds nothing, so the null handle is the right
        // result here.
        LibUsb usb;
        EXPECT_EQ(usb.phandle, nullptr);
    }
    ASSERT_EQ(VsimUsb("replug"), "ok");
    LibUsb usb;
    EXPECT_NE(usb.phandle, nullptr);
}

TEST(UsbFaceTools, LsusbReadsTheDescriptors)
{
    // A machine without usbutils skips the test instead of failing it. There is no fixture here,
    // so the replug is done by the test itself.
    if (!NeedTool("lsusb", "usbutils"))
        GTEST_SKIP() << "lsusb is missing";
    ASSERT_EQ(VsimUsb("replug"), "ok");
    std::string strOut;
    // The error stream is merged into the output, because the check at the end looks for a
    // complaint that lsusb may write there.
    ASSERT_EQ(RunTool("lsusb -v -d 1d6b:0a01 2>&1", &strOut), 0) << strOut;
    // The texts are compared together with lsusb's column spacing, so a change in the number of
    // blanks breaks a match even when the value is right.
    for (const char *sz : {"idVendor           0x1d6b", "idProduct          0x0a01", "iSerial                 3 VS0001", "bNumInterfaces          2",
                           "bEndpointAddress     0x82  EP 2 IN", "bEndpointAddress     0x84  EP 4 IN", "bEndpointAddress     0x87  EP 7 IN",
                           "Transfer Type            Interrupt", "bEndpointAddress     0x08  EP 8 OUT", "Self Powered"})
        EXPECT_NE(strOut.find(sz), std::string::npos) << sz << "\n" << strOut;
    EXPECT_EQ(strOut.find("Couldn't open device"), std::string::npos) << strOut;
}
} // namespace

namespace
{
// The constructor of the static object below runs during static initialization, before main and
// therefore before the first test of the program.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// What the callbacks of a device object heard.
struct Heard
{
    // Guards the two vectors: callbacks may arrive on threads of the device object while the test
    // thread is looking at them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int32_t> vecConnection;
    std::vector<std::string> vecInterrupt;
    static EOSSTS Callback(OsUsbCallbackData *a_posusbcallbackdata)
    {
        Heard *pheard = (Heard *)a_posusbcallbackdata->pvContext;
        std::lock_guard<std::mutex> lock(pheard->mutex);
        // Sorts what arrives into the two vectors. Data are kept just when the call is not marked
        // as an end and has a pointer; they are copied with their count, so embedded zero bytes
        // survive. A call that fits neither case is dropped but still wakes the waiting test.
        if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_CONNECTIONCHANGED)
            pheard->vecConnection.push_back(a_posusbcallbackdata->lConnection);
        else if (a_posusbcallbackdata->lKind == OS_USBCALLBACK_IO && !a_posusbcallbackdata->lEnd && a_posusbcallbackdata->pvData)
            pheard->vecInterrupt.emplace_back((const char *)a_posusbcallbackdata->pvData, a_posusbcallbackdata->sizetCount);
        pheard->cv.notify_all();
        return OS_STS_SUCCESS;
    }
    template <class F>
    bool Wait(F a_f)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate runs with the mutex held, so it may read the vectors directly and must not
        // lock the mutex itself, which would deadlock. After 30 seconds without success the result
        // is false.
        return cv.wait_for(lock, std::chrono::seconds(30), a_f);
    }
};

// Fills one slot of a description. The slot number is just a position in the caller's list and
// says nothing about which pipe it holds; that is what eosusbpipe is for.
void Pipe(OsUsbOpen *a_posusbopen, int a_iSlot, EOSUSBPIPE a_eosusbpipe, uint8_t a_bEndpoint, uint32_t a_ulFlags = 0)
{
    a_posusbopen->aosusbopenpipe[a_iSlot].eosusbpipe = a_eosusbpipe;
    a_posusbopen->aosusbopenpipe[a_iSlot].bEndpoint = a_bEndpoint;
    a_posusbopen->aosusbopenpipe[a_iSlot].ulFlags = a_ulFlags;
}

// The simulated scanner's description: data and lock pipes, optionally the interrupt.
std::unique_ptr<OsUsbOpen> Description(bool a_blLock, bool a_blInterrupt)
{
    auto posusbopen = std::make_unique<OsUsbOpen>();
    memset(posusbopen.get(), 0, sizeof(OsUsbOpen));
    // Slots are handed out in order: bulk-in is 0, bulk-out is 1, then the lock pair and the
    // interrupt if asked for. Tests depend on this: some set flags on slot 0 to reach bulk-in, and
    // one adds its own pipe at slot 2, which is free when both arguments are false.
    int i = 0;
    Pipe(posusbopen.get(), i++, OS_USBPIPE_BULKIN, 2);
    Pipe(posusbopen.get(), i++, OS_USBPIPE_BULKOUT, 1);
    if (a_blLock)
    {
        Pipe(posusbopen.get(), i++, OS_USBPIPE_LOCKIN, 4);
        Pipe(posusbopen.get(), i++, OS_USBPIPE_LOCKOUT, 3);
    }
    if (a_blInterrupt)
        Pipe(posusbopen.get(), i++, OS_USBPIPE_INTERRUPT, 7, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS);
    // The switch has to agree with the flag on the interrupt slot. With the flag set and this at
    // 0, the open succeeds but leaves the interrupt pipe unopened, as the table of
    // InterruptSlotsByTheirFlags shows.
    posusbopen->bMonitorButtonEvents = a_blInterrupt ? 1 : 0;
    posusbopen->osusbfind.eosusbwire = OS_USBWIRE_USB;
    posusbopen->osusbfind.lVid = kVid;
    posusbopen->osusbfind.lPid = kPid;
    SStrCpy(posusbopen->osusbfind.szSerialNumber, sizeof(posusbopen->osusbfind.szSerialNumber), "VS0001");
    return posusbopen;
}

class UsbWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(VsimUsb("replug"), "ok");
        ASSERT_EQ(VsimUsb("reset"), "ok");
        m_tempdir = std::make_unique<TempDir>();
        m_pcfg = std::make_unique<CfgValue>(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir->File("devices"));
        // The 1394 wire is named OS_USBPIPE_1394 and is used as a wire value here, next to
        // OS_USBWIRE_USB. One test below needs it.
        ASSERT_EQ(m_usb.Init(OS_USBWIRE_USB | OS_USBPIPE_1394, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        // Two registrations share one listener: this one brings the changes of connection, the
        // next one the data of the interrupt pipe.
        m_usb.SetCallback(OS_USBPIPE_LAST, 2, Heard::Callback, &m_heard);
        m_usb.SetCallback(OS_USBPIPE_INTERRUPT, 1, Heard::Callback, &m_heard);
    }
    // The order of these members matters because they are destroyed from the last to the first.
    // The device object goes first, while the listener its callbacks point to, the setting and the
    // temporary directory still exist.
    std::unique_ptr<TempDir> m_tempdir;
    std::unique_ptr<CfgValue> m_pcfg;
    Heard m_heard;
    COsUsb m_usb;
};

TEST_F(UsbWire, OpenMatchesPipesLocksOverTheLockPipesAndReads)
{
    // Counters such as locks, unlocks and submits are compared with a value taken beforehand, so a
    // test does not depend on where they started. Claims is the number held at the moment and is
    // mostly compared directly.
    const long long llLocks = VsimUsbStat("locks");
    auto posusbopen = Description(true, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsbStat("locks"), llLocks + 1);
    EXPECT_EQ(VsimUsbStat("claims"), 1); // interface 0 only
    OsUsbPipeConfiguration table;
    uint32_t u32Alignment = 0;
    ASSERT_TRUE(m_usb.GetImpl()->UsbPipeConfiguration(&table, &u32Alignment));
    // The table lists the pipes the device offers, 8 over both interfaces, and not just the four
    // of the description.
    EXPECT_EQ(table.u32Count, 8u);
    EXPECT_EQ(u32Alignment, 512u);
    // Pipe file numbers are the table's entries: bulk-out is listed first.
    EXPECT_EQ(m_usb.GetImpl()->UsbPipeFileIndex(OS_USBPIPE_BULKOUT), 0);
    EXPECT_EQ(m_usb.GetImpl()->UsbPipeFileIndex(OS_USBPIPE_BULKIN), 1);
    EXPECT_EQ(m_usb.GetImpl()->UsbPipeFileIndex(OS_USBPIPE_LOCKIN), 3);

    ASSERT_EQ(VsimUsb("page bulkin 1000"), "ok");
    std::string str(4096, '\0');
    size_t sizet = 0;
    // This read asks for 4096 bytes and still succeeds with 1000: the end of the page ends the
    // read.
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 4096, &sizet, 0), OS_STS_SUCCESS);
    ASSERT_EQ(sizet, 1000u);
    EXPECT_EQ(str.substr(0, 1000), Pattern(1000));
    // A variable read takes what one transfer brings.
    ASSERT_EQ(VsimUsb("page bulkin 300"), "ok");
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKINVARIABLE, nullptr, 0, str.data(), 4096, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 300u);
    const long long llOut = VsimUsbStat("bulkout");
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, str.data(), 100, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 100u);
    EXPECT_EQ(VsimUsbStat("bulkout"), llOut + 100);
    uint32_t u32 = 0;
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKOUT, nullptr, 0, &u32, 63, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32, 512u);
    EXPECT_EQ(sizet, 4u);
    // Closing has to undo the open in full: one unlock goes out over the lock pipes and the
    // interface is given back.
    const long long llUnlocks = VsimUsbStat("unlocks");
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsbStat("unlocks"), llUnlocks + 1);
    EXPECT_EQ(VsimUsbStat("claims"), 0);
}

TEST_F(UsbWire, ControlRequestCarriesItsSetup)
{
    LogCapture log(OS_LOG_PROTOCOL | OS_LOG_ERROR);
    auto posusbopen = Description(false, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // The input block is the raw setup packet. The log line shows how it is taken apart: 34 12
    // gives offset 0x1234, and in 0xC0 the top bit gives in=1 and the next two bits give type=2.
    const uint8_t au8Setup[8] = {0xC0, 0x05, 0x34, 0x12, 0x78, 0x56, 0x08, 0x00};
    uint8_t au8[8] = {0};
    size_t sizet = 0;
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, au8, 8, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 8u);
    EXPECT_EQ(memcmp(au8, au8Setup, 8), 0);
    EXPECT_TRUE(log.Contains("usb>>> control request...offset=0x1234 index=0x5678 length=8 request=5 type=2 in=1"));
}

TEST_F(UsbWire, TimeOutLeavesNothingPendingAndCancelEndsARead)
{
    auto posusbopen = Description(false, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    m_usb.SetTimeout(OS_USBPIPE_BULKIN, 50);
    std::string str(64, '\0');
    size_t sizet = 0;
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(VsimUsbStat("pending"), 0);
    // Two minutes are far longer than the test should take, so the second read is ended by the
    // cancel and not by its own time out.
    m_usb.SetTimeout(OS_USBPIPE_BULKIN, 120000);
    const long long llSubmits = VsimUsbStat("submits");
    // Starts as success, which is not the expected result, so a thread that never stored its
    // answer would fail the check.
    EOSSTS eossts = OS_STS_SUCCESS;
    std::thread thread([&] { eossts = m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0); });
    // Waits until the read is really on the bus. Without this the cancel could run before the
    // thread has submitted anything, and there would be nothing to cancel.
    ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 1)), "ok");
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    // The thread writes eossts, sizet and str through references, so they may be looked at only
    // after the join.
    thread.join();
    EXPECT_EQ(eossts, OS_STS_CANCEL);
    EXPECT_EQ(VsimUsbStat("pending"), 0);
}

TEST_F(UsbWire, UnplugMidTransferAnswers7ReplugReopensWithCallbacks2Then1)
{
    auto posusbopen = Description(true, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    const long long llSubmits = VsimUsbStat("submits");
    std::string str(64, '\0');
    size_t sizet = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    std::thread thread([&] { eossts = m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0); });
    // The unplug has to hit a transfer under way; otherwise the read might just find the device
    // already gone and test another path.
    ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 1)), "ok");
    ASSERT_EQ(VsimUsb("unplug"), "ok");
    thread.join();
    EXPECT_EQ(eossts, OS_STS_OFFLINE);
    ASSERT_TRUE(m_heard.Wait([&] { return !m_heard.vecConnection.empty(); }));
    EXPECT_EQ(VsimUsbStat("claims"), 0);
    // A soft close: still open, off line.
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0), OS_STS_OFFLINE);
    ASSERT_EQ(VsimUsb("replug"), "ok");
    // The return the presence thread makes once it finds the device, made at once.
    ASSERT_EQ(m_usb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0), OS_STS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(m_heard.mutex);
        // 2 stands for going off line and 1 for coming back. The exact comparison also proves that
        // neither call was made twice.
        EXPECT_EQ(m_heard.vecConnection, (std::vector<int32_t>{2, 1}));
    }
    // A page read after the return shows that the pipes were opened again, and not merely that the
    // state says on line.
    ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 10u);
}

TEST_F(UsbWire, ButtonsReachTheInterruptCallback)
{
    auto posusbopen = Description(false, true);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // Two claims because the pipes lie on two interfaces: the bulk pipes on 0 and the interrupt
    // pipe on 1.
    EXPECT_EQ(VsimUsbStat("claims"), 2);
    uint8_t au8[64];
    // This call arms a reader and returns without waiting for an event. There is no count to hand
    // back, hence the null; the data come through the callback. The buffer stays in use until the
    // request is cancelled or the object closed.
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(VsimUsb("button 3"), "ok");
    ASSERT_TRUE(m_heard.Wait([&] { return !m_heard.vecInterrupt.empty(); }));
    // The length is given explicitly because the event contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(m_heard.vecInterrupt[0], std::string("\x01\x03\0\0\0\0\0\0", 8));
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
}

TEST_F(UsbWire, AClaimedInterfaceIsTriedSixTimesThenAnswersBusy)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    // The rival claim is held for the whole test, so the attempts to open cannot succeed. The
    // message is logged five times before the open gives up with busy.
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
    LogCapture log(OS_LOG_INFO | OS_LOG_ERROR);
    auto posusbopen = Description(false, false);
    EXPECT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_BUSY);
    EXPECT_EQ(log.Count("usb>>> unable to acquire device lock...<busy>"), 5u);
}

TEST_F(UsbWire, OfflineAndUnopenedCallsAreRefused)
{
    std::string str(64, '\0');
    size_t sizet = 0;
    auto posusbopen = Description(false, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // The refusals here answer with failure, unlike a read on an open object whose device is away,
    // which answers offline. The refused second open leaves the first one intact, since Close
    // still succeeds.
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_FAILURE); // already open
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0), OS_STS_FAILURE);
}
} // namespace

namespace
{
// A stand-in for the owner's side of remote control: the test asks for a
// pause or hands data, and resumes.
struct RemoteStandIn
{
    std::mutex mutex;
    std::condition_variable cv;
    // Set by the test and polled through fnPending. Whichever function serves the request sets it
    // back to undefined, so that one request is served once.
    EOSUSBREMOTECONTROL eRequest = OS_USBREMOTECONTROL_UNDEFINED;
    bool blPaused = false, blResume = false;
    long long llClaimsWhilePaused = -1;
    std::string strAlternate;
    // The functions returned hold a pointer to this object, so it has to be alive for as long as a
    // transfer may call them.
    OsUsbRemoteOwner Owner()
    {
        OsUsbRemoteOwner remote;
        remote.fnPending = [this](int32_t) {
            std::lock_guard<std::mutex> lock(mutex);
            return eRequest;
        };
        remote.fnPause = [this](int32_t, const std::function<void()> &a_fnRelease, const std::function<bool()> &, const std::function<void()> &a_fnClaim) {
            // The interface is released before blPaused is set. The test claims the interface as
            // soon as it sees blPaused, so the other order would let it meet a busy interface.
            a_fnRelease();
            std::unique_lock<std::mutex> lock(mutex);
            eRequest = OS_USBREMOTECONTROL_UNDEFINED;
            blPaused = true;
            cv.notify_all();
            // One condition variable serves both directions, and the predicates tell them apart.
            // There is no time limit, so the test must set blResume. It is not cleared afterwards,
            // which means that a second pause of the same object would go straight through.
            cv.wait(lock, [this] { return blResume; });
            blPaused = false;
            lock.unlock();
            a_fnClaim();
            return OS_STS_SUCCESS;
        };
        remote.fnAlternate = [this](int32_t, void *a_pvData, size_t a_sizetData, size_t *a_psizetCount) {
            std::lock_guard<std::mutex> lock(mutex);
            eRequest = OS_USBREMOTECONTROL_UNDEFINED;
            *a_psizetCount = std::min(a_sizetData, strAlternate.size());
            // The count was cut to the smaller of the two sizes just before: 100 bytes offered to
            // a buffer of 64 give 64, and the rest is dropped.
            memcpy(a_pvData, strAlternate.data(), *a_psizetCount);
            return OS_STS_SUCCESS;
        };
        return remote;
    }
};

TEST_F(UsbWire, APauseLetsGoOfTheInterfaceAndIssuesTheTransferAgainOnResume)
{
    auto posusbopen = Description(false, false);
    // Slot 0 is the bulk-in pipe. The flag has to be in the description before the open.
    posusbopen->aosusbopenpipe[0].ulFlags = OS_USBPIPEFLAGS_PAUSE;
    RemoteStandIn remote;
    m_usb.GetImpl()->UsbSetRemoteOwner(remote.Owner());
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    const long long llSubmits = VsimUsbStat("submits");
    std::string str(64, '\0');
    size_t sizet = 0;
    EOSSTS eossts = OS_STS_FAILURE;
    std::thread thread([&] { eossts = m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0); });
    ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 1)), "ok");
    {
        // The wait gives the mutex up while it sleeps, which fnPending and fnPause need to see the
        // request and answer it.
        std::unique_lock<std::mutex> lock(remote.mutex);
        remote.eRequest = OS_USBREMOTECONTROL_PAUSE;
        ASSERT_TRUE(remote.cv.wait_for(lock, std::chrono::seconds(30), [&] { return remote.blPaused; }));
    }
    // Paused: another file may claim the interface and use the pipe.
    {
        // The block ends the rival's hold before the resume below; otherwise the device object
        // would find the interface taken when it claims it again.
        LibUsb usb;
        ASSERT_NE(usb.phandle, nullptr);
        EXPECT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
    }
    // The transfer was taken off the bus for the pause, not left waiting behind the released
    // interface.
    EXPECT_EQ(VsimUsbStat("pending"), 0);
    {
        std::lock_guard<std::mutex> lock(remote.mutex);
        remote.blResume = true;
        remote.cv.notify_all();
    }
    // One more submit than before the pause proves that the read was issued again. The page is
    // queued after that, so its 10 bytes must have come through the second transfer.
    ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 2)), "ok"); // the same transfer again
    ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
    thread.join();
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 10u);
}

TEST_F(UsbWire, AlternateDataCompleteTheReadCutToItsBuffer)
{
    auto posusbopen = Description(false, false);
    posusbopen->aosusbopenpipe[0].ulFlags = OS_USBPIPEFLAGS_ALTERNATE;
    RemoteStandIn remote;
    // Longer than the 64-byte buffer of the read, so the result shows both the delivery and the
    // cut. No page is queued in this test, so the data cannot have come over the bus.
    remote.strAlternate = Pattern(100);
    m_usb.GetImpl()->UsbSetRemoteOwner(remote.Owner());
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    const long long llSubmits = VsimUsbStat("submits");
    std::string str(64, '\0');
    size_t sizet = 0;
    EOSSTS eossts = OS_STS_FAILURE;
    std::thread thread([&] { eossts = m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0); });
    ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 1)), "ok");
    {
        std::lock_guard<std::mutex> lock(remote.mutex);
        remote.eRequest = OS_USBREMOTECONTROL_ALTERNATE;
    }
    thread.join();
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 64u);
    EXPECT_EQ(str, Pattern(64));
    // The read ended without bus data, so its transfer has to be withdrawn as well.
    EXPECT_EQ(VsimUsbStat("pending"), 0);
}
} // namespace

namespace
{
// IEEE 1394 has no bus here: an emulated unit's node is opened, nothing more.
TEST_F(UsbWire, Ieee1394OpensTheDeviceNodeAloneAndMovesNoData)
{
    ASSERT_EQ(VsimUsb("firewire add"), "ok");
    auto posusbopen = Description(true, false);
    // The rest of the description stays as for USB, lock pipes included. The unchanged lock
    // counter below shows that they are ignored on this wire.
    posusbopen->osusbfind.eosusbwire = OS_USBPIPE_1394;
    const long long llLocks = VsimUsbStat("locks");
    const long long llClaims = VsimUsbStat("claims");
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    OsUsbInfo *posusbinfo = m_usb.GetImpl()->State()->posusbinfo;
    EXPECT_STREQ(posusbinfo->osusbfind.szDevicefilename, "/dev/fw1");
    // A handle of 0 or more is open and -1 is none. With no handle for bulk-in, the read further
    // down answers failure.
    EXPECT_GE(posusbinfo->ahPipe[OS_USBPIPE_CONTROL], 0);
    EXPECT_EQ(posusbinfo->ahPipe[OS_USBPIPE_BULKIN], -1);
    EXPECT_EQ(VsimUsbStat("locks"), llLocks); // no lock exchange
    EXPECT_EQ(VsimUsbStat("claims"), llClaims);
    uint32_t u32 = 0;
    size_t sizet = 0;
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u32, 4, &sizet, 0), OS_STS_SUCCESS);
    // 0x200000 is 2 MiB, half of the 4 MiB that a bulk-in chunk has on the USB wire.
    EXPECT_EQ(u32, 0x200000u);
    std::string str(64, '\0');
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 64, &sizet, 0), OS_STS_FAILURE);
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsb("firewire remove"), "ok");
}
} // namespace

namespace
{
// Atomic because the clock may be asked from more than one thread. fetch_add returns the value
// before the step, so the answers run 1000000, 1000030, 1000060 and so on.
std::atomic<int64_t> s_i64Clock{1000000};
int64_t StandbyClock()
{
    // Every look is 30 s after the one before: each slice spans a standby.
    return s_i64Clock.fetch_add(30);
}

TEST_F(UsbWire, AnUnlimitedInterruptWaitAcrossAStandbyAnswersTimeOut)
{
    CfgValue cfg(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, "10");
    LogCapture log(OS_LOG_ERROR);
    auto posusbopen = Description(false, true);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // Installed after the open and removed right after the one call, before the checks, so the
    // jumping clock touches as little else as possible.
    OsUsbSetStandbyClockSeam(StandbyClock);
    uint8_t au8[8];
    size_t sizet = 0;
    // Goes past Ioctl to set the time out itself: -1 asks for a wait without limit. No button is
    // pressed, so nothing but the jump of the clock can end it.
    const EOSSTS eossts = m_usb.GetImpl()->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, 0, nullptr, 0, au8, 8, &sizet, -1, nullptr, 1);
    OsUsbSetStandbyClockSeam(nullptr);
    EXPECT_EQ(eossts, OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("usb>>> possible standby/hibernate: 30 seconds...pipe:OS_USBPIPE_INTERRUPT"));
    EXPECT_EQ(VsimUsbStat("pending"), 0);
    // The reader ends before the log capture does.
    m_usb.Close(0, __FILE__, __LINE__);
}
} // namespace

namespace
{
TEST_F(UsbWire, AnArmedInterruptReaderReadsAgainOnceTheDeviceIsBackAndReady)
{
    // The log is captured before the reader starts: it logs from its own thread.
    LogCapture log(OS_LOG_ERROR);
    auto posusbopen = Description(false, true);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    uint8_t au8[64];
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(VsimUsb("unplug"), "ok");
    // Nothing else reads: the reader finds the device gone itself.
    ASSERT_TRUE(m_heard.Wait([&] { return !m_heard.vecConnection.empty(); }));
    // Waits until the reader itself has noticed the loss. A replug before that could go by unseen,
    // and there would be no return to test.
    ASSERT_TRUE(WaitFor([&] { return log.Contains("usb>>> InterruptThread offline..."); }, 30000));
    ASSERT_EQ(VsimUsb("replug"), "ok");
    // The return the presence thread makes once it finds the device, made at once.
    ASSERT_EQ(m_usb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0), OS_STS_SUCCESS);
    m_usb.DeviceIsReady();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("usb>>> InterruptThread online again...1"); }, 30000)) << [&] {
        std::string str;
        for (const std::string &strLine : log.Lines())
            str += strLine + "\n";
        return str;
    }();
    // The button is pressed after the reader has reported itself back, so the event meets a reader
    // that is waiting for it.
    ASSERT_EQ(VsimUsb("button 5"), "ok");
    ASSERT_TRUE(m_heard.Wait([&] { return !m_heard.vecInterrupt.empty(); }));
    EXPECT_EQ(m_heard.vecInterrupt[0][1], 5);
    {
        std::lock_guard<std::mutex> lock(m_heard.mutex);
        EXPECT_EQ(m_heard.vecConnection, (std::vector<int32_t>{2, 1}));
    }
    // Ends the reader while its buffer au8 is still there; the event data go into that buffer.
    m_usb.Close(0, __FILE__, __LINE__);
}
} // namespace

namespace
{
// A device that goes away while its interrupt reader is armed keeps its lock
// for the reader, which reads again when it is back; without an armed reader
// the lock goes with the device. The return gives back the lock it opens
// with, unless DisconnectWontUnlock keeps it (as on a network wire).
TEST_F(UsbWire, AnArmedReaderKeepsTheDeviceLockWhileTheDeviceIsAway)
{
    // Runs through the four combinations of an armed reader and the setting that keeps the lock
    // over a disconnection.
    for (const auto &[blArmed, bDisconnectWontUnlock] : {std::pair<bool, uint8_t>{true, 0}, {false, 0}, {true, 1}, {false, 1}})
    {
        SCOPED_TRACE(std::string(blArmed ? "armed" : "not armed") + (bDisconnectWontUnlock ? ", kept over a disconnection" : ""));
        // The lock count expected after the return: one for an armed reader and one for a lock
        // kept by the setting. In the order of the cases this is 1, 0, 2 and 1.
        const int32_t lRefBack = (blArmed ? 1 : 0) + bDisconnectWontUnlock;
        ASSERT_EQ(VsimUsb("replug"), "ok");
        // An object of its own each time: one closed in full calls no callback again.
        Heard heard;
        COsUsb usb;
        ASSERT_EQ(usb.Init(OS_USBWIRE_USB | OS_USBPIPE_1394, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        usb.SetCallback(OS_USBPIPE_LAST, 2, Heard::Callback, &heard);
        auto posusbopen = Description(true, true);
        ASSERT_EQ(OpenFound(usb, *posusbopen), OS_STS_SUCCESS);
        usb.SetDisconnectWontUnlock(bDisconnectWontUnlock);
        OsUsbState *pstate = usb.GetImpl()->State();
        // Despite its name the call just reports the lock count here and does not lower it: an
        // armed case expects 1 now and 1 again after the unplug.
        ASSERT_EQ(1, usb.ResourceUnlock());
        uint8_t au8[64];
        if (blArmed)
        {
            ASSERT_EQ(usb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof(au8), nullptr, 0), OS_STS_SUCCESS);
            // The request returns before the reader is armed. Unplugging too early would turn this
            // into the case without a reader.
            ASSERT_TRUE(WaitFor([&] { return pstate->blInterruptArmed.load() == 1; }));
        }
        ASSERT_EQ(VsimUsb("unplug"), "ok");
        if (!blArmed)
        {
            size_t sizet = 0;
            // With no reader running, a read has to run into the missing device for the loss to be
            // noticed and the callback to be made.
            EXPECT_EQ(usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, au8, sizeof(au8), &sizet, 0), OS_STS_OFFLINE);
        }
        ASSERT_TRUE(heard.Wait([&] { return !heard.vecConnection.empty(); }));
        EXPECT_EQ(blArmed ? 1 : 0, usb.ResourceUnlock());
        // Losing the device does not close the object; it stays open and off line in both kinds of
        // case.
        EXPECT_EQ(1, pstate->lIsOpen.load());
        ASSERT_EQ(VsimUsb("replug"), "ok");
        // The return the presence thread makes once it finds the device, made at once.
        ASSERT_EQ(usb.GetImpl()->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0), OS_STS_SUCCESS);
        EXPECT_EQ(lRefBack, usb.ResourceUnlock());
        {
            std::lock_guard<std::mutex> lock(heard.mutex);
            EXPECT_EQ(heard.vecConnection, (std::vector<int32_t>{2, 1}));
        }
        EXPECT_EQ(usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    }
}

// A scanner-class request counts its whole buffer when the byte its input
// block points to (at byte 40) is set; a block too short for that pointer is
// not read past its end.
TEST_F(UsbWire, AScannerClassRequestReadsItsFlagOnlyInsideItsInputBlock)
{
    auto posusbopen = Description(false, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // The pointer takes bytes 40 to 47, so 48 is the smallest block that holds it. With 47 bytes
    // the count is the 10 that arrived; with 48 it depends on the flag: 10 when it is 0, the whole
    // buffer of 64 when it is 1.
    struct Case
    {
        size_t sizetIn;
        uint8_t bFlag;
        size_t sizetWant;
    } acase[] = {{16, 1, 10}, {47, 1, 10}, {48, 0, 10}, {48, 1, 64}, {96, 1, 64}};
    for (const Case &c : acase)
    {
        std::vector<uint8_t> vecIn(c.sizetIn, 0);
        // A local that outlives the call, since the input block holds its address and not its
        // value.
        uint8_t bFlag = c.bFlag;
        if (c.sizetIn >= 48)
        {
            const uint8_t *pu8 = &bFlag;
            memcpy(vecIn.data() + 40, &pu8, sizeof(pu8));
        }
        // Every case gets the same 10 bytes from the bus, so a count of 64 can come from the flag
        // alone.
        ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
        std::string str(64, '\0');
        size_t sizet = 0;
        ASSERT_EQ(m_usb.GetImpl()->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0x190012, vecIn.data(), (uint32_t)vecIn.size(), str.data(), 64, &sizet, 5000,
                                                        nullptr, 1),
                  OS_STS_SUCCESS);
        EXPECT_EQ(sizet, c.sizetWant) << c.sizetIn << " " << (int)c.bFlag;
    }
}

// An event longer than the request's buffer never runs past it.
TEST_F(UsbWire, AnInterruptEventIsBoundByTheRequestsBuffer)
{
    auto posusbopen = Description(false, true);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // Four bytes for the request and 16 behind them as a guard, filled with 0xEE. The 8-byte event
    // would change vec[4] if it were copied in full.
    std::vector<uint8_t> vec(4 + 16, 0xEE);
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, vec.data(), 4, nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(VsimUsb("interrupt 0102030405060708"), "ok");
    ASSERT_TRUE(m_heard.Wait([&] { return !m_heard.vecInterrupt.empty(); }));
    EXPECT_EQ(m_heard.vecInterrupt[0], std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(vec[4], 0xEE);
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    m_usb.Close(0, __FILE__, __LINE__);
}
} // namespace

namespace
{
// Picks the pipe names out of the reset messages, in the order logged. The text after "pipe:" is
// kept up to the end of the line, so a line ending in pipe:OS_USBPIPE_LOCKIN gives
// OS_USBPIPE_LOCKIN.
std::vector<std::string> Resets(const LogCapture &a_log)
{
    std::vector<std::string> vec;
    for (const std::string &str : a_log.Lines())
        if (str.find("usb>>> reset...pipe:") != std::string::npos)
            vec.push_back(str.substr(str.find("pipe:") + 5));
    return vec;
}

TEST_F(UsbWire, ResetAllByModeAndSetting)
{
    auto posusbopen = Description(true, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    {
        // A new capture for each block, so that the lists compared hold the resets of one call.
        // Mode 1 takes the lock pipes and mode 2 the data pipes.
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        m_usb.GetImpl()->UsbResetAll(1);
        EXPECT_EQ(Resets(log), (std::vector<std::string>{"OS_USBPIPE_LOCKIN", "OS_USBPIPE_LOCKOUT"})) << [&] {
            std::string str;
            for (const std::string &strLine : log.Lines())
                str += strLine + "\n";
            return str;
        }();
    }
    {
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        m_usb.GetImpl()->UsbResetAll(2);
        EXPECT_EQ(Resets(log), (std::vector<std::string>{"OS_USBPIPE_BULKIN", "OS_USBPIPE_BULKOUT"}));
    }
    {
        CfgValue cfg(OS_CFGTAG_FORCEUSBRESET, "0");
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        size_t sizet = 0;
        // With the setting at 0 the request still answers success; it merely resets nothing.
        EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, nullptr, 0, &sizet, 0), OS_STS_SUCCESS);
        EXPECT_TRUE(Resets(log).empty());
    }
}
} // namespace

namespace
{
TEST_F(UsbWire, InterruptSlotsByTheirFlags)
{
    // A plain interrupt slot follows bMonitor, the monitor flag does not help while bMonitor is 0,
    // and the opposite flag wins over bMonitor 1. A bulk-interrupt slot needs no bMonitor and
    // opens on endpoint 7 as the interrupt pipe, keeping its pause flag. With endpoint 12 the pipe
    // stays closed, though the open itself succeeds.
    struct Case
    {
        EOSUSBPIPE eosusbpipe;
        uint8_t bEndpoint;
        uint32_t ulFlags;
        uint8_t bMonitor;
        int iWantIndex; // the interrupt pipe's table entry, -1 not opened
        uint32_t ulWantFlags;
    } acase[] = {
        {OS_USBPIPE_INTERRUPT, 7, 0, 0, -1, 0},
        {OS_USBPIPE_INTERRUPT, 7, 0, 1, 5, 0},
        {OS_USBPIPE_INTERRUPT, 7, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, 0, -1, 0},
        {OS_USBPIPE_INTERRUPT, 7, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, 1, -1, 0},
        {OS_USBPIPE_BULKINTERRUPT, 7, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE, 0, 5, OS_USBPIPEFLAGS_PAUSE},
        {OS_USBPIPE_BULKINTERRUPT, 12, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE, 0, -1, 0},
    };
    for (const Case &c : acase)
    {
        COsUsb usb;
        ASSERT_EQ(usb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        auto posusbopen = Description(false, false);
        // Slot 2 is the first one left free by a description without lock and interrupt pipes.
        Pipe(posusbopen.get(), 2, c.eosusbpipe, c.bEndpoint, c.ulFlags);
        posusbopen->bMonitorButtonEvents = c.bMonitor;
        ASSERT_EQ(OpenFound(usb, *posusbopen), OS_STS_SUCCESS);
        EXPECT_EQ(usb.GetImpl()->UsbPipeFileIndex(OS_USBPIPE_INTERRUPT), c.iWantIndex) << c.eosusbpipe << " " << c.ulFlags << " " << (int)c.bMonitor;
        if (c.iWantIndex >= 0)
            EXPECT_EQ(usb.GetImpl()->State()->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags, c.ulWantFlags);
        // After the open the kept description is indexed by pipe and no longer by slot. A
        // bulk-interrupt slot has moved to the interrupt entry, so its own entry is undefined in
        // all cases.
        EXPECT_EQ(usb.GetImpl()->State()->osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, OS_USBPIPE_UNDEFINED);
        EXPECT_EQ(usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    }
}
} // namespace

namespace
{
TEST_F(UsbFace, AnOversizedRequestPacketIsRefusedAndRawRepliesPassAsTheyAre)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 1), 0);
    // A header that claims 2 MiB: no request waits for the rest of it.
    std::string strPacket("\x00\x00\x20\x00" "3\0\0\0" "GET /", 13);
    int iGot = 0;
    // The length bytes 00 00 20 00 read low byte first give 0x200000, yet just 13 bytes are sent:
    // the 8 of the header and "GET /". The reply must come at once all the same.
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x08, (unsigned char *)strPacket.data(), (int)strPacket.size(), &iGot, 5000), 0);
    std::string strReply(4096, '\0');
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x89, (unsigned char *)strReply.data(), (int)strReply.size(), &iGot, 5000), 0);
    strReply.resize((size_t)iGot);
    ASSERT_GE(strReply.size(), 8u);
    // The refusal carries a kind of its own, '9', and not the '3' of the request.
    EXPECT_EQ(strReply[4], '9');
    EXPECT_NE(strReply.find("Status: 400"), std::string::npos) << strReply;
    // A malformed reply for a client's test: a length field below the header's.
    ASSERT_EQ(VsimUsb("raw httpin 0400000033000000"), "ok");
    unsigned char au8[64];
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x89, au8, sizeof(au8), &iGot, 5000), 0);
    // The raw reply passes through unaltered: its length field says 4, less than the 8 bytes of
    // the header, while 8 bytes really arrive.
    ASSERT_EQ(iGot, 8);
    EXPECT_EQ(au8[0], 4);
}
} // namespace

namespace
{
// A process that ends holding an interface gives it up, as usbfs does.
TEST_F(UsbFace, AClaimOfAProcessThatEndedIsGivenUp)
{
    // The child makes its own libusb context after the fork and leaves by _exit with the interface
    // still claimed. No release, close or exit handler runs, so nothing but the end of the process
    // can free the interface.
    const pid_t pid = fork();
    if (pid == 0)
    {
        libusb_context *pctx = nullptr;
        libusb_device_handle *phandle = nullptr;
        const bool blClaimed = libusb_init(&pctx) == 0 && (phandle = libusb_open_device_with_vid_pid(pctx, kVid, kPid)) != nullptr &&
                               libusb_claim_interface(phandle, 0) == 0;
        _exit(blClaimed ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    // Exit code 0 means that the child really held the claim. Without this check the test would
    // pass even if the child had claimed nothing.
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    // The ended process's file closes in the background: the claim is asked
    // again until the scanner has seen it go.
    EXPECT_TRUE(WaitFor([&] { return libusb_claim_interface(usb.phandle, 0) == 0; }, 30000));
}
} // namespace

TEST(UsbWireFind, TheScannerOnTheBusIsFoundAndOpenedAsFound)
{
    ASSERT_EQ(VsimUsb("replug"), "ok");
    ASSERT_EQ(VsimUsb("reset"), "ok");
    TempDir tempdir;
    CfgValue cfgvalue(OS_CFGTAG_DEVICEDIRECTORYLEGACY, tempdir.File("devices"));
    // The vid and pid in this text tie the model to the scanner on the bus. Init registers the
    // model from it, and the probe further down finds the scanner under the group "models".
    const char *const szDevicelist = "<devicelist><device><group>models</group><devicetype>adf</devicetype><model><![CDATA[vsimusb]]></model>"
                                     "<devicefriendlyname><![CDATA[Vellum Sim USB 100]]></devicefriendlyname><folder><![CDATA[vsimusb]]></folder>"
                                     "<usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device></devicelist>";
    COsUsb usb;
    ASSERT_EQ(usb.Init(OS_USBWIRE_USB, szDevicelist, "", nullptr), OS_STS_SUCCESS);
    // The model registered, off line until a probe sees it.
    OsUsbFind osusbfind = {};
    ASSERT_EQ(usb.FindFirstRegistered(&osusbfind), OS_STS_SUCCESS);
    EXPECT_STREQ(osusbfind.szModelName, "vsimusb");
    EXPECT_EQ(osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
    EXPECT_EQ(usb.FindNextRegistered(&osusbfind), OS_STS_NOTFOUND);
    // The scanner on the bus.
    ASSERT_EQ(usb.FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(osusbfind.lVid, kVid);
    EXPECT_EQ(osusbfind.lPid, kPid);
    EXPECT_STREQ(osusbfind.szSerialNumber, "VS0001");
    EXPECT_EQ(osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE);
    EXPECT_STREQ(usb.ConnectionName(&osusbfind), "USBSCAN/2.0");
    // The search goes on from a copy, because osusbfind is still needed unchanged for the open
    // below.
    OsUsbFind osusbfindNext = osusbfind;
    EXPECT_EQ(usb.FindNext(&osusbfindNext, "models"), OS_STS_NOTFOUND);
    OsUsbFind osusbfindFound = {};
    ASSERT_EQ(usb.FindFirstFound(&osusbfindFound), OS_STS_SUCCESS);
    EXPECT_STREQ(osusbfindFound.szSerialNumber, "VS0001");
    EXPECT_EQ(usb.FindNextFound(&osusbfindFound), OS_STS_NOTFOUND);

    // Opened as found, locked over its lock pipes, read from, each read heard.
    Heard heard;
    ASSERT_EQ(usb.SetCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_IO, Heard::Callback, &heard), OS_STS_SUCCESS);
    auto posusbopen = Description(true, false);
    posusbopen->pvHandle = osusbfind.pvHandle;
    // The pipes come from the description, while the device to open is taken whole from the
    // probe's result, together with its handle.
    posusbopen->osusbfind = osusbfind;
    ASSERT_EQ(usb.Open(posusbopen.get(), 0), OS_STS_SUCCESS);
    EXPECT_EQ(usb.ResourceUnlock(), 1);
    EXPECT_STREQ(usb.ConnectionName(nullptr), "USBSCAN/2.0");
    ASSERT_EQ(VsimUsb("page bulkin 1000"), "ok");
    std::string str(4096, '\0');
    size_t sizet = 0;
    ASSERT_EQ(usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 4096, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 1000u);
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        ASSERT_EQ(heard.vecInterrupt.size(), 1u); // the IO callback of the pipe
        EXPECT_EQ(heard.vecInterrupt[0].size(), 1000u);
    }
    EXPECT_EQ(usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
}

namespace
{
TEST_F(UsbWire, ALockModeOtherThanNormalAsksTheScannerOnceThenReplaysItsReply)
{
    ASSERT_EQ(VsimUsb("lockmode shared"), "ok");
    const long long llLocks = VsimUsbStat("locks"), llUnlocks = VsimUsbStat("unlocks");
    auto posusbopen = Description(true, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    OsUsbState *pstate = m_usb.GetImpl()->State();
    EXPECT_STREQ(pstate->szLockMode, "shared");
    EXPECT_EQ(VsimUsbStat("locks"), llLocks + 1);
    // Kept for comparison: the lock id has to survive both the unlock and the lock that follows
    // it.
    const int32_t lLockId = pstate->lLockId;
    // The last unlock sends nothing, and the lock id stays for the next lock.
    EXPECT_EQ(m_usb.Unlock(), OS_STS_SUCCESS);
    EXPECT_EQ(m_usb.ResourceUnlock(), 0);
    EXPECT_EQ(VsimUsbStat("unlocks"), llUnlocks);
    EXPECT_EQ(pstate->lLockId, lLockId);
    // The next lock takes the stored reply without asking.
    LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
    EXPECT_EQ(m_usb.Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(m_usb.ResourceUnlock(), 1);
    EXPECT_EQ(VsimUsbStat("locks"), llLocks + 1);
    EXPECT_EQ(pstate->lLockId, lLockId);
    EXPECT_TRUE(log.Contains("<status>success</status>"));
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    // Closing sends no unlock in this lock mode either, unlike the open in the normal mode tested
    // above, where it sends one.
    EXPECT_EQ(VsimUsbStat("unlocks"), llUnlocks);
}

TEST_F(UsbWire, AShortageOfSystemResourcesDropsTheChunkAtTheNextScan)
{
    auto posusbopen = Description(false, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    uint32_t u32Chunk = 0;
    size_t sizet = 0;
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u32Chunk, 4, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Chunk, 0x400000u);
    // What a transfer that failed for want of system resources leaves.
    m_usb.GetImpl()->State()->bNoSystemResources = 1;
    // The flag alone is not enough: the beginning of a scan is where the chunk size is lowered. It
    // falls from 0x400000, 4 MiB, to 0x40000, 256 KiB.
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_SCANBEGIN, nullptr, 0, nullptr, 0, &sizet, 0), OS_STS_SUCCESS);
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u32Chunk, 4, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Chunk, 0x40000u);
    // One byte more than the new chunk. That read is refused, while a read of exactly 0x40000
    // bytes goes through, so the limit is inclusive.
    std::string str(0x40001, '\0');
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), str.size(), &sizet, 0), OS_STS_FAILURE);
    ASSERT_EQ(VsimUsb("page bulkin 1000"), "ok");
    EXPECT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), 0x40000, &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 1000u);
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
}

TEST_F(UsbWire, AnOpenWithoutADescriptionOpensTheKeptPipesAgain)
{
    auto posusbopen = Description(true, false);
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    // A null description is accepted on an open object, where a second open with a description
    // fails. The claims stay at 1, so the interface is not counted twice, and a single Close
    // brings them to 0.
    ASSERT_EQ(m_usb.Open(nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsbStat("claims"), 1);
    ASSERT_EQ(VsimUsb("page bulkin 100"), "ok");
    std::string str(256, '\0');
    size_t sizet = 0;
    ASSERT_EQ(m_usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, str.data(), str.size(), &sizet, 0), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 100u);
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsbStat("claims"), 0);
}

TEST_F(UsbWire, ThePresenceSwitchesKeepThePresenceThreadFromStarting)
{
    // Either switch at "1" keeps the thread away; the last row shows that "0" has no such effect,
    // so the value counts and not the mere presence of the setting.
    const struct
    {
        uint32_t u32Tag;
        const char *szValue;
        bool blThread;
    } acase[] = {
        {OS_CFGTAG_FORCEDISCONNECTPASS, "1", false},
        {OS_CFGTAG_APPLICATIONQUORVEL, "1", false},
        {OS_CFGTAG_FORCEDISCONNECTPASS, "0", true},
    };
    for (const auto &c : acase)
    {
        CfgValue cfg(c.u32Tag, c.szValue);
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        COsUsb usb;
        ASSERT_EQ(usb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        auto posusbopen = Description(false, false);
        ASSERT_EQ(OpenFound(usb, *posusbopen), OS_STS_SUCCESS) << c.u32Tag;
        // The thread's absence and the message belong together: the message must be logged when
        // there is no thread and must be missing when there is one.
        EXPECT_EQ(usb.GetImpl()->State()->posthreadMonitor != nullptr, c.blThread) << c.u32Tag;
        EXPECT_EQ(log.Contains("usb>>> the COsUsb monitor has been turned off..."), !c.blThread) << c.u32Tag;
        EXPECT_EQ(usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    }
}
} // namespace

namespace
{
TEST_F(UsbWire, AFailedPresenceThreadStartFailsTheOpenAndUndoesIt)
{
    const long long llUnlocks = VsimUsbStat("unlocks");
    // Makes the start of the presence thread fail on demand. It is taken out again right after the
    // open, before the checks, so the second open in this test starts a real thread.
    OsUsbSetPresenceStartSeam([]() { return OS_STS_FAILURE; });
    auto posusbopen = Description(true, false);
    LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
    const EOSSTS eossts = OpenFound(m_usb, *posusbopen);
    OsUsbSetPresenceStartSeam(nullptr);
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("usb>>> failed to start usbmonitor..."));
    EXPECT_EQ(m_usb.GetImpl()->State()->lIsOpen.load(), 0);
    EXPECT_EQ(m_usb.ResourceUnlock(), 0);
    // The lock had already been taken when the thread failed to start, so undoing the open
    // includes one unlock sent to the scanner.
    EXPECT_EQ(VsimUsbStat("unlocks"), llUnlocks + 1);
    EXPECT_EQ(VsimUsbStat("claims"), 0);
    // Nothing is left that a later open would meet.
    ASSERT_EQ(OpenFound(m_usb, *posusbopen), OS_STS_SUCCESS);
    EXPECT_NE(m_usb.GetImpl()->State()->posthreadMonitor, nullptr);
    EXPECT_EQ(m_usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
}

TEST_F(UsbWire, AnObjectThatFollowsTheListFilesWatchesTheModelsListInsteadOfAPresenceThread)
{
    const struct
    {
        bool blFolder; // the service's lists folder exists
        EOSSTS eossts;
    } acase[] = {{true, OS_STS_SUCCESS}, {false, OS_STS_FILE_NOTFOUND}};
    for (const auto &c : acase)
    {
        TempDir tempdir;
        CfgValue cfgShared(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, tempdir.Path());
        CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb");
        // The folder is made in the first case alone. Without it the watch cannot start, and the
        // open fails with "file not found".
        if (c.blFolder)
            ASSERT_EQ(RunShell("mkdir -p '" + tempdir.Path() + "/vtscannerservice/lists'"), 0);
        // The capture outlives the object, whose list watch runs until it goes.
        LogCapture log(OS_LOG_ERROR | OS_LOG_INFO);
        COsUsb usb;
        ASSERT_EQ(usb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbState *pstate = usb.GetImpl()->State();
        // What the object is made with when it follows the scanner service's lists.
        pstate->posfilePnpListWatch = OsMemNew(COsFile);
        ASSERT_NE(pstate->posfilePnpListWatch, nullptr);
        auto posusbopen = Description(true, false);
        EXPECT_EQ(OpenFound(usb, *posusbopen), c.eossts) << c.blFolder;
        // No presence thread in either case: a watch that cannot start is not replaced by one.
        EXPECT_EQ(pstate->posthreadMonitor, nullptr) << c.blFolder;
        EXPECT_EQ(pstate->bPnpListWatchStarted, c.blFolder ? 1 : 0);
        EXPECT_EQ(pstate->lIsOpen.load(), c.blFolder ? 1 : 0);
        if (!c.blFolder)
        {
            EXPECT_TRUE(log.Contains("usb>>> MonitorStart failed..."));
            // The failed open has given back both the lock and the interface, and the Close that
            // follows still answers success on an object that is not open.
            EXPECT_EQ(usb.ResourceUnlock(), 0);
            EXPECT_EQ(VsimUsbStat("claims"), 0);
        }
        EXPECT_EQ(usb.Close(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    }
}
} // namespace
