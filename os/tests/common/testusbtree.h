// Emulated USB trees for the device-layer tests: umockdev's testbed builds the
// sysfs folders of the devices, and lsusb reads the same testbed through
// umockdev's preload library.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <umockdev.h>

#include "os_cosusbenum.h"
#include "usbpreload.h"
#include "testutil.h"

struct UsbTreeDevice
{
    std::string strPath;    // under /devices, for example "pci0000:00/0000:00:14.0/usb1/1-1"
    uint16_t u16Vid;
    uint16_t u16Pid;
    uint8_t u8Class;
    int iBus;
    int iAddress;
};

// A root hub of bus b with the given address 1.
inline UsbTreeDevice UsbRootHub(int a_iBus)
{
    return {"pci0000:00/0000:00:14." + std::to_string(a_iBus) + "/usb" + std::to_string(a_iBus), 0x1d6b, 0x0002, 0x09, a_iBus, 1};
}

// One device in umockdev's record form with the attributes the kernel gives
// and the descriptors libusb reads (a device descriptor, one empty configuration).
inline std::string UsbTreeRecord(const UsbTreeDevice &a_d)
{
    char sz[2048];
    const unsigned char ab[] = {0x12, 0x01, 0x00, 0x02, a_d.u8Class, 0x00, 0x00, 0x40, (unsigned char)(a_d.u16Vid & 0xFF), (unsigned char)(a_d.u16Vid >> 8),
                                (unsigned char)(a_d.u16Pid & 0xFF), (unsigned char)(a_d.u16Pid >> 8), 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};
    std::string strHex;
    for (unsigned char b : ab)
    {
        char szByte[3];
        snprintf(szByte, sizeof(szByte), "%02X", b);
        strHex += szByte;
    }
    snprintf(sz, sizeof(sz),
             "P: /devices/%s\nN: bus/usb/%03d/%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
             "E: BUSNUM=%03d\nE: DEVNUM=%03d\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bDeviceClass=%02x\\n\nA: busnum=%d\\n\nA: devnum=%d\\n\n"
             "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\nH: descriptors=%s\n\n",
             a_d.strPath.c_str(), a_d.iBus, a_d.iAddress, a_d.iBus, a_d.iAddress, a_d.iBus, a_d.iAddress, a_d.u16Vid, a_d.u16Pid, a_d.u8Class, a_d.iBus,
             a_d.iAddress, strHex.c_str());
    return sz;
}

// A testbed holding the devices; the enumerator walks it while the object lives.
class UsbTree
{
public:
    explicit UsbTree(const std::vector<UsbTreeDevice> &a_vec) : m_ptestbed(umockdev_testbed_new())
    {
        // umockdev wants a parent before its children.
        for (const UsbTreeDevice &d : a_vec)
        {
            GError *perror = nullptr;
            if (!umockdev_testbed_add_from_string(m_ptestbed, UsbTreeRecord(d).c_str(), &perror))
            {
                m_strError = perror ? perror->message : "umockdev_testbed_add_from_string failed";
                if (perror)
                {
                    g_error_free(perror);
                }
            }
        }
        gchar *pszRoot = umockdev_testbed_get_root_dir(m_ptestbed);
        m_strRoot = pszRoot;
        g_free(pszRoot);
        OsUsbEnumSetSysfsRoot((m_strRoot + "/sys").c_str());
    }
    ~UsbTree()
    {
        OsUsbEnumSetSysfsRoot(nullptr);
        g_object_unref(m_ptestbed);
    }
    UsbTree(const UsbTree &) = delete;
    UsbTree &operator=(const UsbTree &) = delete;
    const std::string &Error() const { return m_strError; }
    const std::string &Root() const { return m_strRoot; }
    UMockdevTestbed *Testbed() const { return m_ptestbed; }

    // The vendor and product pairs lsusb lists on this testbed; false when it fails.
    bool Lsusb(std::multiset<std::pair<int, int>> *a_pset, std::string *a_pstrOutput = nullptr) const
    {
        std::string strOut;
        const int iStatus = RunTool("env UMOCKDEV_DIR='" + m_strRoot + "' LD_PRELOAD=libumockdev-preload.so.0 lsusb 2>&1", &strOut, kRunToolLimitS, 255);
        if (a_pstrOutput)
        {
            *a_pstrOutput = strOut;
        }
        if (iStatus != 0)
        {
            return false;
        }
        size_t pos = 0;
        while ((pos = strOut.find(" ID ", pos)) != std::string::npos)
        {
            unsigned int uVid = 0, uPid = 0;
            if (sscanf(strOut.c_str() + pos, " ID %4x:%4x", &uVid, &uPid) == 2)
            {
                a_pset->insert({(int)uVid, (int)uPid});
            }
            pos += 4;
        }
        return true;
    }

private:
    UMockdevTestbed *m_ptestbed;
    std::string m_strRoot;
    std::string m_strError;
};

// Runs the test program again under umockdev's preload library, once, before
// any test: libudev and every open below /sys and /dev then read the testbed
// that a test makes (umockdev_testbed_new points UMOCKDEV_DIR at it). An
// address-sanitized program accepts the preload before its runtime.
inline void UsbTestbedPreload()
{
    VellumUsbPreload("test program", nullptr);
}

// A scanner in umockdev's record form: a node in /dev/bus/usb, the ids, an
// optional serial number and revision, a product text, and descriptors of one
// interface with a bulk-in endpoint of the given maximum packet size and a
// bulk-out endpoint.
struct UsbScanner
{
    std::string strName; // the sysfs name below the root hub, "1-3"
    int iAddress;
    uint16_t u16Vid;
    uint16_t u16Pid;
    std::string strSerial; // empty: none
    std::string strRev;    // bcdDevice, "0100"; empty: none
    uint16_t u16BulkInPacket;
    std::string strProduct = "Test Scanner";
};

inline std::string UsbScannerSyspath(const UsbScanner &a_s)
{
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + a_s.strName;
}

inline std::string UsbScannerRecord(const UsbScanner &a_s)
{
    const uint8_t ab[] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, (uint8_t)(a_s.u16Vid & 0xFF), (uint8_t)(a_s.u16Vid >> 8), (uint8_t)(a_s.u16Pid & 0xFF),
                          (uint8_t)(a_s.u16Pid >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
                          // configuration, one interface, two bulk endpoints
                          0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x02,
                          (uint8_t)(a_s.u16BulkInPacket & 0xFF), (uint8_t)(a_s.u16BulkInPacket >> 8), 0x00, 0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};
    std::string strHex;
    for (uint8_t b : ab)
    {
        char szByte[3];
        snprintf(szByte, sizeof(szByte), "%02X", b);
        strHex += szByte;
    }
    char szNode[32];
    snprintf(szNode, sizeof(szNode), "bus/usb/001/%03d", a_s.iAddress);
    char szIds[128];
    snprintf(szIds, sizeof(szIds), "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", a_s.u16Vid, a_s.u16Pid);
    std::string str = "P: /devices/pci0000:00/0000:00:14.0/usb1/" + a_s.strName + "\nN: " + szNode + "\nE: DEVNAME=/dev/" + szNode +
                      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + szIds + "A: product=" + a_s.strProduct + "\\n\nA: manufacturer=Test Maker\\n\n";
    if (!a_s.strSerial.empty())
    {
        str += "A: serial=" + a_s.strSerial + "\\n\n";
    }
    if (!a_s.strRev.empty())
    {
        str += "A: bcdDevice=" + a_s.strRev + "\\n\n";
    }
    return str + "H: descriptors=" + strHex + "\n\n";
}
