// The simulated USB scanner in umockdev's record form, for the tests and
// benchmarks that put it on an emulated bus (a file vellum_usbbus adds, or a
// testbed of the test's own).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A serial number, one bulk-in (512 bytes) and one bulk-out endpoint, and the
// properties udev's rules give a USB device.
inline std::string ScannerRecord(const char *a_szPath, int a_iAddress, const char *a_szSerial, uint16_t a_u16Pid = 0x0a01)
{
    const unsigned char ab[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x6b, 0x1d, (unsigned char)(a_u16Pid & 0xFF), (unsigned char)(a_u16Pid >> 8),
                                0x02, 0x01, 0x01, 0x02, 0x03, 0x01, 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00,
                                0x00, 0x02, 0xff, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x02, 0x02, 0x00,
                                0x02, 0x00};
    std::string strHex;
    for (unsigned char b : ab)
    {
        char sz[3];
        snprintf(sz, sizeof(sz), "%02X", b);
        strHex += sz;
    }
    char sz[2048];
    snprintf(sz, sizeof(sz),
             "P: /devices/%s\nN: bus/usb/001/%03d\nE: DEVNAME=/dev/bus/usb/001/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n"
             "E: DEVNUM=%03d\nE: ID_VENDOR_ID=1d6b\nE: ID_MODEL_ID=%04x\nE: ID_REVISION=0102\nE: ID_SERIAL_SHORT=%s\n"
             "A: idVendor=1d6b\\n\nA: idProduct=%04x\\n\nA: bcdDevice=0102\\n\nA: serial=%s\\n\nA: busnum=1\\n\n"
             "A: devnum=%d\\n\nA: speed=480\\n\nH: descriptors=%s\n\n",
             a_szPath, a_iAddress, a_iAddress, a_iAddress, a_u16Pid, a_szSerial, a_u16Pid, a_szSerial, a_iAddress, strHex.c_str());
    return sz;
}
