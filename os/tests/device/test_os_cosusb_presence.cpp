// The presence check: a folder tree of brand and model folders made by the
// test, device libraries carrying the test's configuration, the scanner
// service's model lists, lock-port peers in a network namespace of the test
// and USB trees emulated by umockdev.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosusb.h"
#include "os_cosusb_deviceconfig.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testusbtree.h"
#include "testutil.h"

namespace
{
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

const char *s_szConfig = "<deviceconfig><devdevicelist><devicelist>\n"
                         "<device><devicefriendlyname><![CDATA[Test One]]></devicefriendlyname><usb><vid>0x04c5</vid><pid>0x00bc</pid></usb></device>\n"
                         "<device><devicefriendlyname><![CDATA[Test One]]></devicefriendlyname><ether><vid>0x04c5</vid><pid>0x00bc</pid></ether></device>\n"
                         "<device><devicefriendlyname><![CDATA[Test Abc]]></devicefriendlyname><usb><vid>0x0abc</vid><pid>0x0001</pid></usb></device>\n"
                         "</devicelist></devdevicelist></deviceconfig>";

std::string Text(char *a_psz)
{
    std::string str = a_psz ? a_psz : "(null)";
    if (a_psz)
    {
        OsMemFree(a_psz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    return str;
}

void WriteFile(const std::string &a_strPath, const std::string &a_strText)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    ASSERT_EQ(OsFileWriteFile(a_strPath.c_str(), a_strText.c_str(), false, false, -1, a_strText.size(), false), OS_STS_SUCCESS);
}

// "<root>/system/<brand>/<model>/lib/device.so" with the configuration, and
// the shared root "<root>/shared/<brand>" whose model lists the check reads.
class Presence : public ::testing::Test
{
protected:
    Presence() : m_cfgShared(OS_CFGTAG_ROOTPATHSHARED, m_tempdir.File("shared/whatever")) {}
    ~Presence() override
    {
        OsUsbSetDriverInfFolder(nullptr);
        OsUsbUninitializeStatic();
    }
    std::string Library(const std::string &a_strBrand, const std::string &a_strModel, const std::string &a_strLib = "lib",
                        const std::string &a_strFile = "device.so", const char *a_szConfig = s_szConfig)
    {
        const std::string strFolder = m_tempdir.File("system/" + a_strBrand + "/" + a_strModel + "/" + a_strLib);
        std::filesystem::create_directories(strFolder);
        const std::string strLibrary = strFolder + "/" + a_strFile;
        std::filesystem::copy_file(std::string(VELLUM_DEVICES_SYSTEM) + "/vsimusb/lib/device.so", strLibrary,
                                   std::filesystem::copy_options::overwrite_existing);
        COsResource osresource;
        EXPECT_EQ(osresource.Update(strLibrary.c_str(), "DEVICECONFIG", OS_RESOURCETYPE_RCDATA, strlen(a_szConfig), (void *)a_szConfig, true),
                  OS_STS_SUCCESS);
        return strLibrary;
    }
    void ModelList(const std::string &a_strBrandFolder, const std::string &a_strModel, const std::string &a_strText)
    {
        WriteFile(m_tempdir.File("shared/" + a_strBrandFolder + "/common/vtscannerservice/lists/" + a_strModel + ".pnp.list"), a_strText);
    }
    TempDir m_tempdir;
    CfgValue m_cfgShared;
};

std::string UsbList(const char *a_szVid, const char *a_szPid)
{
    return std::string("<pnplist><device><usb><vid>") + a_szVid + "</vid><pid>" + a_szPid + "</pid></usb></device></pnplist>";
}

std::string NetList(const char *a_szHost)
{
    return std::string("<pnplist><device><ether><vid>0x4c5</vid><pid>0xbc</pid><ipdns><![CDATA[") + a_szHost +
           "]]></ipdns><ipv4><![CDATA[127.0.0.1]]></ipv4></ether></device></pnplist>";
}

const std::string H1 = "pci0000:00/0000:00:14.1/usb1";

TEST_F(Presence, ModelListOrUsbWalk)
{
    struct Case
    {
        const char *szName;
        const char *szList;         // null: no model list
        bool blUsbDevice;           // 04c5:00bc on the emulated bus
        const char *szExpected;     // part of the answer, null for none
    } acase[] = {
        // From the list alone: the bus is empty.
        {"list names the USB device", "usb", false, "<usb><vid>0x4c5</vid><pid>0x0bc</pid></usb>"},
        {"list ids with two leading zeros", "usb00", false, "<usb>"},
        {"list ids that are no numbers, no device", "usbbad", false, nullptr},
        {"list ids that are no numbers, device on the bus", "usbbad", true, "<usb>"},
        {"no list, device on the bus", nullptr, true, "<usb>"},
        {"no list, nothing on the bus", nullptr, false, nullptr},
    };
    const std::string strLibrary = Library("acme", "m1");
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove_all(m_tempdir.File("shared"));
        if (c.szList)
        {
            const std::string str = c.szList;
            ModelList("acme", "m1", str == "usb" ? UsbList("0x4c5", "0xbc") : str == "usb00" ? UsbList("0x004c5", "0x000bc") : UsbList("0xzz", "bc"));
        }
        std::vector<UsbTreeDevice> vecDevices = {UsbRootHub(1)};
        if (c.blUsbDevice)
        {
            vecDevices.push_back({H1 + "/1-2", 0x04c5, 0x00bc, 0xff, 1, 4});
        }
        UsbTree usbtree(vecDevices);
        ASSERT_EQ(usbtree.Error(), "");
        char *pszList = (char *)"junk";
        const std::string str = Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), &pszList, nullptr));
        if (c.szExpected)
        {
            EXPECT_NE(str.find(c.szExpected), std::string::npos) << str;
            EXPECT_EQ(str.rfind("<device>", 0), 0u) << str;
            EXPECT_EQ(str.find("<ether>"), std::string::npos) << str;
            // The list's text goes to the caller only when the list gave the answer.
            const bool blFromList = c.szList && std::string(c.szList) != "usbbad";
            EXPECT_EQ(pszList != nullptr, blFromList);
        }
        else
        {
            EXPECT_EQ(str, "(null)");
            EXPECT_EQ(pszList, nullptr);
        }
        Text(pszList);
    }
}

TEST_F(Presence, IdsCompareAsNumbers)
{
    // 0x0abc in the configuration and 0xabc on the bus; 0x00bc and 0xbc.
    const std::string strLibrary = Library("acme", "m1");
    for (uint16_t u16Vid : {(uint16_t)0x0abc, (uint16_t)0x04c5})
    {
        UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", u16Vid, (uint16_t)(u16Vid == 0x0abc ? 0x0001 : 0x00bc), 0x00, 1, 2}});
        const std::string str = Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr));
        EXPECT_NE(str.find(u16Vid == 0x0abc ? "Test Abc" : "Test One"), std::string::npos) << str;
    }
}

TEST_F(Presence, LibraryPathRules)
{
    const std::string strLower = Library("acme", "m1");
    const std::string strUpper = Library("acme", "m1", "Lib");
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x00bc, 0xff, 1, 2}});
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline(strUpper.c_str(), nullptr, nullptr)), "(null)");
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline("device.so", nullptr, nullptr)), "(null)");
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline("lib/device.so", nullptr, nullptr)), "(null)");
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline((m_tempdir.File("system/acme/m1/lib/missing.so")).c_str(), nullptr, nullptr)), "(null)");
    EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strLower.c_str(), nullptr, nullptr)), "(null)");
    // The match form answers from the configuration alone.
    EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strLower.c_str(), nullptr, "TEST ABC")).find("0xabc"), std::string::npos);
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline(strLower.c_str(), nullptr, "nothing like it")), "(null)");
    // Without a path: the configured model under SystemDirectory, the brand's short name.
    CfgValue cfgSystem(OS_CFGTAG_SYSTEMDIRECTORY, m_tempdir.File("system/acme"));
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORY, "m1");
    EXPECT_NE(Text(COsUsb::DeviceConfigOnline(nullptr, nullptr, nullptr)), "(null)");
}

TEST_F(Presence, BrandVexorListsUnderVplVexor)
{
    const std::string strLibrary = Library("VEXOR", "m1");
    UsbTree usbtree({UsbRootHub(1)});
    ModelList("VEXOR", "m1", UsbList("0x4c5", "0xbc"));
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr)), "(null)");
    ModelList("vpl_vexor", "m1", UsbList("0x4c5", "0xbc"));
    EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr)), "(null)");
}

TEST_F(Presence, NetworkScannerOnTheLockPort)
{
    ENTER_PRIVATE_NETWORK();
    const std::string strLibrary = Library("acme", "m1");
    // The USB device is there too: a network answer never falls back to USB.
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x00bc, 0xff, 1, 2}});
    ModelList("acme", "m1", NetList("127.0.0.1"));
    {
        LockPortPeer lockportpeer(LockPortPeer::ECHO);
        ASSERT_TRUE(lockportpeer.Ok());
        const std::string str = Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr));
        EXPECT_NE(str.find("<ether>"), std::string::npos) << str;
        EXPECT_EQ(lockportpeer.Accepted(), 1);
        EXPECT_EQ(lockportpeer.LastRequest(), "ping");
    }
    {
        // No echo exchange when its time-out is 0.
        CfgValue cfgvalue(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, "0");
        LockPortPeer lockportpeer(LockPortPeer::SILENT);
        ASSERT_TRUE(lockportpeer.Ok());
        EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr)).find("<ether>"), std::string::npos);
        lockportpeer.Stop();
        EXPECT_EQ(lockportpeer.Accepted(), 1);
        EXPECT_EQ(lockportpeer.LastRequest(), "");
    }
    {
        // The "vpl_m50net" model connects without the echo exchange.
        const std::string strM50 = Library("acme", "vpl_m50net");
        ModelList("acme", "vpl_m50net", NetList("127.0.0.1"));
        LockPortPeer lockportpeer(LockPortPeer::SILENT);
        EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strM50.c_str(), nullptr, nullptr)).find("<ether>"), std::string::npos);
        lockportpeer.Stop();
        EXPECT_EQ(lockportpeer.Accepted(), 1);
        EXPECT_EQ(lockportpeer.LastRequest(), "");
    }
    // Nothing listens: no answer, and the USB device is not looked for.
    EXPECT_EQ(Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr)), "(null)");
    // A scanner known only by its mDNS name from "net.list": the check
    // connects to the address the resolver found there.
    ModelList("acme", "m1", NetList("scanner-7"));
    DeviceFolders devicefolders;
    WriteFile(devicefolders.Lists() + "/net.list",
              "<devicelist><device><ether><mdnsname>scanner-7._scanner._tcp.local</mdnsname><ipv4>127.0.0.1</ipv4></ether></device></devicelist>");
    OsMonitorSetWireMask(OS_MONITORWIRE_MDNS);
    {
        LockPortPeer lockportpeer(LockPortPeer::ECHO);
        EXPECT_NE(Text(COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr)), "(null)");
        lockportpeer.Stop();
        EXPECT_EQ(lockportpeer.Accepted(), 1);
    }
    OsMonitorSetWireMask(0);
}

TEST_F(Presence, PingCases)
{
    ENTER_PRIVATE_NETWORK();
    int32_t i32Kind = -1;
    char szAddress[64];
    // No tries or no time: true without a connection.
    EXPECT_TRUE(COsUsb::Ping("127.0.0.1", 0, 0, 0, 1000, &i32Kind, nullptr, 0, false, EOSSOCKETTLS_NONE, "m1"));
    EXPECT_TRUE(COsUsb::Ping("127.0.0.1", 0, 0, 3, 0, &i32Kind, nullptr, 0, false, EOSSOCKETTLS_NONE, "m1"));
    struct Case
    {
        LockPortPeer::Mode mode;
        const char *szModel;
        int32_t i32Kind;
        const char *szLog;
        const char *szRequest;
    } acase[] = {
        {LockPortPeer::ECHO, "m1", 1, nullptr, "ping"},
        {LockPortPeer::WRONG, "m1", 1, "usb>>> COsUsbImpl::DeviceLock: echo compare failed(pong,ping): lockout, we're changing this to a busy...", "ping"},
        {LockPortPeer::CLOSE, "m1", 1, "echo failed: lockout, we're changing this to a busy...", ""}, // the write or the read
        {LockPortPeer::SILENT, "vpl_m50net", 0, nullptr, ""},
    };
    for (const Case &c : acase)
    {
        LockPortPeer lockportpeer(c.mode);
        ASSERT_TRUE(lockportpeer.Ok());
        LogCapture logcapture(5);
        i32Kind = -1;
        EXPECT_TRUE(COsUsb::Ping("127.0.0.1", 0, 0, 3, 1000, &i32Kind, szAddress, sizeof(szAddress), true, EOSSOCKETTLS_NONE, c.szModel));
        EXPECT_EQ(i32Kind, c.i32Kind);
        EXPECT_STREQ(szAddress, "127.0.0.1");
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szLog;
            // The device lines' prefix.
            EXPECT_TRUE(logcapture.Contains("usb>>> COsUsbImpl::DeviceLock: ")) << c.szLog;
            EXPECT_FALSE(logcapture.Contains("usbpnp>>> COsUsbImpl::DeviceLock: ")) << c.szLog;
        }
        EXPECT_FALSE(logcapture.Contains("Scanner not found"));
        if (c.mode != LockPortPeer::CLOSE)
        {
            EXPECT_EQ(lockportpeer.LastRequest(), c.szRequest);
        }
    }
    // Not found: logged once in the throttle's time, never for the m50net model.
    // The throttle's clock is the process's: another test of this program may
    // have logged a miss just before, so the first miss here is made without it.
    LogCapture logcapture(5);
    {
        CfgValue cfgvalue(OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, "0");
        EXPECT_FALSE(COsUsb::Ping("127.0.0.1", 5000, 5001, 1, 1000, nullptr, nullptr, 0, true, EOSSOCKETTLS_NONE, "vpl_m50net"));
        EXPECT_EQ(logcapture.Count("Scanner not found"), 0u);
        EXPECT_FALSE(COsUsb::Ping("127.0.0.1", 5000, 5001, 1, 1000, nullptr, szAddress, sizeof(szAddress), true, EOSSOCKETTLS_NONE, "m1"));
        EXPECT_STREQ(szAddress, "");
    }
    EXPECT_FALSE(COsUsb::Ping("127.0.0.1", 5000, 5001, 1, 1000, nullptr, nullptr, 0, true, EOSSOCKETTLS_NONE, "m1"));
    EXPECT_EQ(logcapture.Count("usbpnp>>> COsUsb::Ping: Scanner not found...<127.0.0.1> <5000> <127.0.0.1>"), 1u);
    // A name that does not resolve fails before any connection.
    EXPECT_FALSE(COsUsb::Ping("no-such-host.invalid", 5000, 5001, 1, 1000, nullptr, nullptr, 0, false, EOSSOCKETTLS_NONE, "m1"));
    EXPECT_TRUE(logcapture.Contains("QueryA failed...<no-such-host.invalid>"));
}

// The driver file: "oem*.inf" in the driver folder naming "m1.inf" in its
// first 128 characters, with two models of which one is new.
const char *s_szInf = "; m1.inf\r\n[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n[Models.ntamd64]\r\n"
                      "TestOne=VPL_X64,USB\\VID_04C5&PID_00BC\r\n"
                      "TestTwo=VPL_X64,USB\\VID_04C5&PID_00BD\r\n"
                      "Other=NOTOURS,USB\\VID_04C5&PID_00BE\r\n"
                      "[Install]\r\nx=y\r\n[Strings]\r\nTestTwo=\"Test Two Scanner\"\r\n";

TEST_F(Presence, DriverFileMerge)
{
    Library("acme", "m1");
    const std::string strWia = Library("acme", "m1", "lib", "devicewia.so");
    const std::string strLibrary = m_tempdir.File("system/acme/m1/lib/device.so");
    const std::string strInf = m_tempdir.File("inf");
    std::filesystem::create_directories(strInf);
    OsUsbSetDriverInfFolder(strInf.c_str());
    // No driver file names the model: the configuration stays as it is.
    WriteFile(strInf + "/oem3.inf", "; other.inf\r\n[Models.ntamd64]\r\nTestTwo=VPL_X64,USB\\VID_04C5&PID_00BD\r\n");
    EXPECT_EQ(Text(OsUsbDeviceConfig(strLibrary.c_str(), true)), s_szConfig);
    EXPECT_STREQ(OsUsbGetDriverInf("", nullptr, 0), "");

    WriteFile(strInf + "/oem7.inf", s_szInf);
    const std::string str = Text(OsUsbDeviceConfig(strLibrary.c_str(), true));
    EXPECT_NE(str.find("<pid>0xbd</pid>"), std::string::npos) << str;
    EXPECT_EQ(str.find("0xbe"), std::string::npos) << str;
    EXPECT_NE(str.find("</device></devicelist>"), std::string::npos) << str;
    char szPath[512];
    EXPECT_STREQ(OsUsbGetDriverInf("", szPath, sizeof(szPath)), s_szInf);
    EXPECT_EQ(std::string(szPath), strInf + "/oem7.inf");
    // The merged model's entry is the template's with the new product id.
    EXPECT_EQ(str.find("<pid>0xbd</pid>"), str.rfind("<pid>0xbd</pid>"));
    // In a WIA host the merge applies without being asked.
    OsUsbSetWiaSeam(1);
    EXPECT_NE(Text(OsUsbDeviceConfig(strLibrary.c_str(), false)).find("<pid>0xbd</pid>"), std::string::npos);
    OsUsbSetWiaSeam(-1);
    EXPECT_EQ(Text(OsUsbDeviceConfig(strLibrary.c_str(), false)), s_szConfig);

    // More model lines than the table holds: the rest is left out with a line.
    std::string strMany = "; m1.inf\r\n[Models.ntamd64]\r\n";
    for (int i = 0; i < 40; i++)
    {
        char sz[64];
        snprintf(sz, sizeof(sz), "M%d=VPL_X64,USB\\VID_04C5&PID_%04X\r\n", i, 0x100 + i);
        strMany += sz;
    }
    std::filesystem::remove(strInf + "/oem7.inf");
    WriteFile(strInf + "/oem7.inf", strMany);
    LogCapture logcapture(5);
    const std::string strMerged = Text(OsUsbDeviceConfig(strLibrary.c_str(), true));
    EXPECT_TRUE(logcapture.Contains("more than 31 model lines"));
    EXPECT_NE(strMerged.find("<pid>0x11e</pid>"), std::string::npos);
    EXPECT_EQ(strMerged.find("<pid>0x11f</pid>"), std::string::npos);
    // Without a resource: an empty text, not null.
    EXPECT_EQ(Text(OsUsbDeviceConfig(m_tempdir.File("nothing.so").c_str(), false)), "");
    // This program carries no configuration of its own.
    EXPECT_EQ(Text(OsUsbDeviceConfig(nullptr, false)), "");
}
} // namespace

namespace
{
// The device tranche calls from several threads: the process-wide items (the
// echo switch, the shared resolver, the not-found time, the driver-file cache)
// are set once and read safely while checks run side by side.
TEST_F(Presence, ChecksFromSeveralThreads)
{
    ENTER_PRIVATE_NETWORK();
    const std::string strLibrary = Library("acme", "m1");
    const std::string strInf = m_tempdir.File("inf");
    std::filesystem::create_directories(strInf);
    WriteFile(strInf + "/oem1.inf", "; m1.inf\r\n");
    OsUsbSetDriverInfFolder(strInf.c_str());
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x00bc, 0xff, 1, 2}});
    LockPortPeer lockportpeer(LockPortPeer::ECHO);
    ASSERT_TRUE(lockportpeer.Ok());
    LogCapture logcapture(5);
    std::atomic<int> iFound{0}, iPinged{0};
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < 4; i++)
    {
        vecThreads.emplace_back([&, i] {
            for (int n = 0; n < 3; n++)
            {
                char *psz = COsUsb::DeviceConfigOnline(strLibrary.c_str(), nullptr, nullptr);
                iFound += psz != nullptr;
                Text(psz);
                int32_t i32Kind = 0;
                iPinged += COsUsb::Ping("127.0.0.1", 5000, 5001, 1, 1000, &i32Kind, nullptr, 0, false, EOSSOCKETTLS_NONE, "m1");
                COsUsb::Ping("127.0.0.1", 5999, 5001, 1, 1000, nullptr, nullptr, 0, true, EOSSOCKETTLS_NONE, "m1");
                OsUsbGetDriverInf(i % 2 ? "" : strLibrary.c_str(), nullptr, 0);
                char szName[64];
                OsDnsQueryAdapterSuffixes("scan1", 2, "", szName, sizeof(szName), EOSSOCKETTLS_NONE);
            }
        });
    }
    for (std::thread &thread : vecThreads)
    {
        thread.join();
    }
    EXPECT_EQ(iFound.load(), 12);
    EXPECT_EQ(iPinged.load(), 12);
    EXPECT_LE(logcapture.Count("Scanner not found"), 1u);
}
} // namespace
