// The device object on USB, against the simulated scanner's USB face on a
// bus emulated by umockdev: the face itself through plain libusb, lsusb's
// reading of its descriptors, then the device object's USB wire.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>

#include "testutil.h"
#include "testvsimusb.h"

namespace
{
constexpr uint16_t kVid = 0x1d6b;
constexpr uint16_t kPid = 0x0a01;

// Opens a context and the scanner for the length of a scope. The constructor cannot report a
// failure, so phandle stays null when libusb or the device is not available, and tests check it
// first. The handle must be closed before its context ends.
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
            // Both interfaces are released without keeping track of claims. For one that was not
            // claimed libusb just returns an error, which is ignored.
            libusb_release_interface(phandle, 0);
            libusb_release_interface(phandle, 1);
            libusb_close(phandle);
        }
        if (pctx)
            libusb_exit(pctx);
    }
};

std::string Pattern(size_t a_size)
{
    std::string str(a_size, '\0');
    // Has to match the bytes the simulator puts into a page: 7, 38, 69, 100 and so on, repeating
    // after 256.
    for (size_t i = 0; i < a_size; i++)
        str[i] = (char)((i * 31 + 7) & 0xFF);
    return str;
}

class UsbFace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Plugs the device in first, since an earlier test may have stopped while it was
        // unplugged, then resets what that test left behind.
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
    std::string str(4096, '\0');
    int iGot = 0;
    // The buffer is larger than the page, so the transfer ends at a short packet: with 512-byte
    // packets, 1000 bytes are 512 + 488. Bit 7 of the address 0x82 marks an IN endpoint.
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
    // The same request is sent twice. "busy 1" covers the first, so the second gets the lock.
    for (const char *szStatus : {"<status>busy</status>", "<status>success</status>"})
    {
        int iGot = 0;
        ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x03, (unsigned char *)strRequest.data(), (int)strRequest.size(), &iGot, 5000), 0);
        std::string strReply(1024, '\0');
        ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x84, (unsigned char *)strReply.data(), 1024, &iGot, 5000), 0);
        EXPECT_NE(strReply.substr(0, (size_t)iGot).find(szStatus), std::string::npos) << strReply;
    }
}

TEST_F(UsbFace, VendorControlRequestEchoesItsSetup)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    unsigned char au8[8] = {0};
    ASSERT_EQ(libusb_control_transfer(usb.phandle, 0xC0, 5, 0x1234, 0x5678, au8, 8, 5000), 8);
    // The eight bytes of the setup packet: request type, request, then value, index and length
    // with the low byte first, so 0x1234 comes back as 34 12.
    const unsigned char au8Want[8] = {0xC0, 0x05, 0x34, 0x12, 0x78, 0x56, 0x08, 0x00};
    EXPECT_EQ(memcmp(au8, au8Want, 8), 0);
    // An unknown request stalls.
    EXPECT_EQ(libusb_control_transfer(usb.phandle, 0xC0, 99, 0, 0, au8, 8, 5000), LIBUSB_ERROR_PIPE);
}

TEST_F(UsbFace, OneFileClaimsAnInterfaceTheOtherInterfaceStaysFree)
{
    // Two open files on one device, as two programs would have. A claim belongs to the file that
    // made it.
    LibUsb usbA, usbB;
    ASSERT_NE(usbA.phandle, nullptr);
    ASSERT_NE(usbB.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usbA.phandle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(usbB.phandle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(usbB.phandle, 1), 0);
    // I/O on an interface the file has not claimed is refused.
    int iGot = 0;
    unsigned char au8[8];
    // Endpoint 0x87 is on interface 1, which usbB holds and usbA never claimed.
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
    // The read offers 64 bytes but the report has 8, with the button number in the second.
    ASSERT_EQ(libusb_interrupt_transfer(usb.phandle, 0x87, au8, sizeof(au8), &iGot, 5000), 0);
    ASSERT_EQ(iGot, 8);
    EXPECT_EQ(au8[0], 1);
    EXPECT_EQ(au8[1], 3);
}

TEST_F(UsbFace, HttpPairSendsTransfersBackWithTheirZeroLengthPacket)
{
    LibUsb usb;
    ASSERT_NE(usb.phandle, nullptr);
    ASSERT_EQ(libusb_claim_interface(usb.phandle, 1), 0);
    // 512 bytes fill a high-speed bulk packet exactly, so no short packet marks the end. Without a
    // zero-length packet the 4096-byte read below would wait for more until its timeout.
    std::string str(512, 'x');
    int iGot = 0;
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x08, (unsigned char *)str.data(), 512, &iGot, 5000), 0);
    std::string strBack(4096, '\0');
    ASSERT_EQ(libusb_bulk_transfer(usb.phandle, 0x89, (unsigned char *)strBack.data(), 4096, &iGot, 5000), 0);
    EXPECT_EQ(iGot, 512);
}

TEST_F(UsbFace, UnplugEndsTransfersAndReplugBringsTheDeviceBack)
{
    {
        LibUsb usb;
        ASSERT_NE(usb.phandle, nullptr);
        ASSERT_EQ(libusb_claim_interface(usb.phandle, 0), 0);
        ASSERT_EQ(VsimUsb("unplug"), "ok");
        unsigned char au8[16];
        int iGot = 0;
        // The read must end with the loss of the device and not with a timeout after 5 seconds.
        EXPECT_EQ(libusb_bulk_transfer(usb.phandle, 0x82, au8, sizeof(au8), &iGot, 5000), LIBUSB_ERROR_NO_DEVICE);
    }
    {
        // Opening finds no device while it is unplugged, which leaves the handle null.
        LibUsb usb;
        EXPECT_EQ(usb.phandle, nullptr);
    }
    ASSERT_EQ(VsimUsb("replug"), "ok");
    LibUsb usb;
    EXPECT_NE(usb.phandle, nullptr);
}

TEST(UsbFaceTools, LsusbReadsTheDescriptors)
{
    if (!NeedTool("lsusb", "usbutils"))
        GTEST_SKIP() << "lsusb is missing";
    // This test does not use the UsbFace fixture, so it has to plug the device in itself.
    ASSERT_EQ(VsimUsb("replug"), "ok");
    std::string strOut;
    ASSERT_EQ(RunShell("lsusb -v -d 1d6b:0a01 2>&1", &strOut), 0) << strOut;
    // The texts include the column spacing of lsusb, so a different layout of its output would
    // fail here as well.
    for (const char *sz : {"idVendor           0x1d6b", "idProduct          0x0a01", "iSerial                 3 VS0001", "bNumInterfaces          2",
                           "bEndpointAddress     0x82  EP 2 IN", "bEndpointAddress     0x84  EP 4 IN", "bEndpointAddress     0x87  EP 7 IN",
                           "Transfer Type            Interrupt", "bEndpointAddress     0x08  EP 8 OUT", "Self Powered"})
        EXPECT_NE(strOut.find(sz), std::string::npos) << sz << "\n" << strOut;
    // Without access to the device lsusb prints this message and goes on with what it can still
    // read.
    EXPECT_EQ(strOut.find("Couldn't open device"), std::string::npos) << strOut;
}
} // namespace
