// The legacy probe: registered models from a devicelist document, scanners
// on a USB bus emulated by umockdev (udev's view of sysfs and /dev), their
// serial ranges, ordering and presence.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosusb_probe.h"
#include "testusbtree.h"
#include "testutil.h"

namespace
{
// The comma expression calls the function for its effect and stores 0. Variables of one file are
// initialized in the order they are written, so the preload step runs before the store is set up,
// and both run before main.
const int s_iPreload = (UsbTestbedPreload(), 0);
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

// One device of a devicelist document.
std::string Device(const std::string &a_strModel, const std::string &a_strGroup, const std::string &a_strVid, const std::string &a_strPid,
                   const std::string &a_strExtra = "")
{
    // The device type follows from the group: "models" gives adf, and any other text, even
    // "Models", gives flatbedaccessory. a_strExtra lands beside the model and outside the usb
    // block, so it suits elements such as the serial range or simdefault.
    return "<device><group>" + a_strGroup + "</group><devicetype>" + (a_strGroup == "models" ? "adf" : "flatbedaccessory") + "</devicetype><model>" +
           a_strModel + "</model>" + a_strExtra + "<usb><vid>" + a_strVid + "</vid><pid>" + a_strPid + "</pid></usb></device>";
}

std::string List(const std::vector<std::string> &a_vec)
{
    std::string str = "<devicelist>";
    for (const std::string &s : a_vec)
    {
        str += s;
    }
    return str + "</devicelist>";
}

// A testbed holding the scanners for the life of the object.
class Bus
{
public:
    // A Bus has to exist before the probe runs and live as long as the scanners should be seen.
    // Tests that loop build one per case, so no scanner is left over from the case before.
    explicit Bus(const std::vector<UsbScanner> &a_vec) : m_ptestbed(umockdev_testbed_new())
    {
        for (const UsbScanner &s : a_vec)
        {
            Add(s);
        }
    }
    // Gives back the reference that umockdev_testbed_new handed out.
    ~Bus() { g_object_unref(m_ptestbed); }
    void Add(const UsbScanner &a_s)
    {
        GError *perror = nullptr;
        // GLib fills perror when the call fails. The message is shown with the failed check, and
        // the error is then freed because the caller owns it.
        const bool bl = umockdev_testbed_add_from_string(m_ptestbed, UsbScannerRecord(a_s).c_str(), &perror);
        EXPECT_TRUE(bl) << (perror ? perror->message : "");
        if (perror)
        {
            g_error_free(perror);
        }
    }
    // The device is found by the path worked out from the record, so the scanner passed in has to
    // be the one that was added.
    void Remove(const UsbScanner &a_s) { umockdev_testbed_remove_device(m_ptestbed, UsbScannerSyspath(a_s).c_str()); }

private:
    UMockdevTestbed *m_ptestbed;
};

// Walks the found table in its order, which is what the ordering tests compare. The position is
// kept in the probe, so the walk moves the place where a later GetNextFound goes on.
std::vector<std::string> FoundModels(COsUsbProbeLegacy *a_pprobe)
{
    std::vector<std::string> vec;
    for (OsUsbInfo *p = a_pprobe->GetFirstFound(); p; p = a_pprobe->GetNextFound())
    {
        vec.push_back(p->osusbfind.szModelName);
    }
    return vec;
}

// A new object per case, so registered and found devices do not carry over from one case to the
// next.
std::unique_ptr<COsUsbProbeLegacy> NewProbe()
{
    return std::make_unique<COsUsbProbeLegacy>(nullptr, nullptr);
}
} // namespace

TEST(LegacyProbeRegister, DocumentFillsTheRegisteredTable)
{
    auto pprobe = NewProbe();
    // The vendor id has a capital X in its prefix, and the second device's product id has no
    // prefix at all. Both are read as hexadecimal, giving 0x04c5 and 0xabcd.
    const std::string str = List({Device("m1", "models", "0X04c5", "0x00bc", "<simdefault>true</simdefault><minimumserialnumber>100</minimumserialnumber>"),
                                  "<device><group>flatbed</group><devicetype>flatbedintegrated</devicetype><model>f1</model>"
                                  "<devicefilename>first</devicefilename><devicefilename>second</devicefilename>"
                                  "<usb><vid>0x1234</vid><vid>0x9999</vid><pid>abcd</pid><mfg>Maker</mfg><mfg>Other</mfg></usb></device>"});
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(str.c_str(), ""), OS_STS_SUCCESS);
    ASSERT_EQ(pprobe->GetRegisteredCount(), 2u);
    OsUsbInfo *p = pprobe->GetFirstRegistered();
    // State 1 is a device that is registered and not yet found. After a probe the tests see 2.
    EXPECT_EQ(p->lState, 1);
    EXPECT_EQ(p->osusbfind.eosusbwire, OS_USBWIRE_USB);
    // Registering does not look at the bus, so the connection starts off line.
    EXPECT_EQ(p->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE);
    EXPECT_EQ(p->osusbfind.lVid, 0x04c5);
    EXPECT_EQ(p->osusbfind.lPid, 0x00bc);
    EXPECT_EQ(p->osusbfind.bSimDefault, 1);
    EXPECT_STREQ(p->osusbfind.szMinimumSerialNumber, "100");
    p = pprobe->GetNextRegistered();
    EXPECT_STREQ(p->osusbfind.szGroup, "flatbed");
    EXPECT_EQ(p->osusbfind.lVid, 0x1234) << "the first non-zero value wins";
    EXPECT_EQ(p->osusbfind.lPid, 0xabcd);
    // As with the vendor id, the first of several elements of one name is kept: "first" and not
    // "second", "Maker" and not "Other".
    EXPECT_STREQ(p->osusbfind.szDevicefilename, "first");
    EXPECT_STREQ(p->osusbfind.szMfg, "Maker");
    EXPECT_EQ(pprobe->GetNextRegistered(), nullptr);
}

TEST(LegacyProbeRegister, UnknownGroupOrTypeStopsTheDispatch)
{
    // The two documents differ from valid ones by letter case alone, "Models" and "ADF", so they
    // show that group and type are compared with regard to case.
    for (const std::string &strBad : {Device("m2", "Models", "1", "2"), std::string("<device><group>models</group><devicetype>ADF</devicetype></device>")})
    {
        LogCapture logcapture(1);
        auto pprobe = NewProbe();
        const std::string str = List({Device("m1", "models", "1", "1"), strBad, Device("m3", "models", "1", "3")});
        EXPECT_EQ(pprobe->RegisterDevicesForProbe(str.c_str(), ""), OS_STS_FAILURE);
        // m1 stands before the bad device and stays registered. m3 stands behind it and is not
        // reached, so the count is 1 and not 2.
        EXPECT_EQ(pprobe->GetRegisteredCount(), 1u) << strBad;
        EXPECT_TRUE(logcapture.Contains("unrecognized group...<Models>") || logcapture.Contains("unrecognized devicetype...<ADF>"));
    }
}

TEST(LegacyProbeRegister, MoreThanTheTableHoldsAreIgnored)
{
    std::vector<std::string> vec;
    for (int i = 0; i < 130; i++)
    {
        // Product ids start at 1 because a zero id counts as not given, as the first-non-zero rule
        // for repeated ids shows.
        vec.push_back(Device("m" + std::to_string(i), "models", "1", std::to_string(i + 1)));
    }
    auto pprobe = NewProbe();
    // Running out of room is no error: the call succeeds and the count stops at the size of the
    // table.
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(List(vec).c_str(), ""), OS_STS_SUCCESS);
    EXPECT_EQ(pprobe->GetRegisteredCount(), (uint32_t)OS_USBPROBE_TABLESIZE);
}

TEST(LegacyProbeSimulation, OnceTakesTheSimDefaultSlot)
{
    // A real scanner is on the bus, with an id that is not registered. The simulated answer has to
    // come up without regard to it.
    Bus bus({{"1-1", 4, 0x04c5, 0x00bc, "55", "0100", 512}});
    auto pprobe = NewProbe();
    // The simdefault mark is on the third device, so finding "c" shows that the mark decides and
    // not the first place in the table.
    const std::string str = List({Device("a", "models", "1", "1"), Device("b", "models", "1", "2"), Device("c", "models", "1", "3", "<simdefault>true</simdefault>")});
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(str.c_str(), "<simulation>once</simulation>"), OS_STS_SUCCESS);
    ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
    OsUsbInfo *p = pprobe->GetFirstFound();
    EXPECT_STREQ(p->osusbfind.szModelName, "c");
    EXPECT_STREQ(p->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
    EXPECT_STREQ(p->osusbfind.szSerialNumber, "0000000000000000");
    EXPECT_STREQ(pprobe->GetSelected()->osusbfind.szModelName, "c");
    // No node of the simulated name is in the testbed, so a simulated scanner counts as present
    // without a lookup of its device file.
    EXPECT_TRUE(pprobe->Online(nullptr, nullptr));
}

TEST(LegacyProbe, ModelsComeBeforeFlatbeds)
{
    // The bus and the registered list both run flatbed, model, flatbed, model, so neither order
    // gives the expected result by itself.
    Bus bus({{"1-1", 2, 0x1111, 0x0001, "11", "0100", 512},
             {"1-2", 3, 0x1111, 0x0002, "12", "0100", 512},
             {"1-3", 4, 0x1111, 0x0003, "13", "0100", 512},
             {"1-4", 5, 0x1111, 0x0004, "14", "0100", 512}});
    auto pprobe = NewProbe();
    const std::string str = List({Device("f1", "flatbed", "0x1111", "0x0001"), Device("m2", "models", "0x1111", "0x0002"),
                                  Device("f3", "flatbed", "0x1111", "0x0003"), Device("m4", "models", "0x1111", "0x0004")});
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(str.c_str(), ""), OS_STS_SUCCESS);
    // The capture starts before the probe, whose messages it is to hold.
    LogCapture logcapture(5);
    ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
    // m2 and m4 move ahead of f1 and f3, and within each group the order stays as it was. The
    // selected device is the first of the sorted table.
    EXPECT_EQ(FoundModels(pprobe.get()), (std::vector<std::string>{"m2", "m4", "f1", "f3"}));
    EXPECT_STREQ(pprobe->GetSelected()->osusbfind.szModelName, "m2");
    // The path comes from the bus and device number: number 3 on bus 1 gives 001/003.
    EXPECT_STREQ(pprobe->GetSelected()->osusbfind.szDevicefilename, "/dev/bus/usb/001/003");
    EXPECT_STREQ(pprobe->GetSelected()->osusbfind.szSerialNumber, "12");
    EXPECT_EQ(pprobe->GetSelected()->lState, 2);
    EXPECT_EQ(pprobe->GetSelected()->osusbfind.eosusbconnection, OS_USBCONNECTION_ONLINE);
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> begin bubblesort...4"));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> probe exit (success)"));
}

TEST(LegacyProbe, OnlyAFlatbedAnswersNotFound)
{
    Bus bus({{"1-1", 2, 0x1111, 0x0001, "11", "", 512}});
    auto pprobe = NewProbe();
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(List({Device("f1", "flatbed", "0x1111", "0x0001")}).c_str(), ""), OS_STS_SUCCESS);
    // The flatbed does get into the found table, as the next check shows, but without a model in
    // it the probe answers not found. A caller can't take this answer to mean an empty table.
    EXPECT_EQ(pprobe->Probe(), OS_STS_NOTFOUND);
    EXPECT_EQ(FoundModels(pprobe.get()), (std::vector<std::string>{"f1"}));
}

TEST(LegacyProbe, SerialRangesPickTheModel)
{
    // Two models of one id with disjoint ranges, a third with a maximum only.
    const std::string str = List({Device("low", "models", "0x04c5", "0x00bc",
                                         "<minimumserialnumber>100</minimumserialnumber><maximumserialnumber>199</maximumserialnumber>"),
                                  Device("high", "models", "0x04c5", "0x00bc", "<minimumserialnumber>200</minimumserialnumber>"),
                                  Device("small", "models", "0x04c5", "0x00bd", "<maximumserialnumber>10</maximumserialnumber>")});
    // One scanner and what has to become of it. An empty vecModels means that no model may take
    // it, and an empty vecLogs leaves the messages unchecked.
    struct Case
    {
        uint16_t u16Pid;
        std::string strSerial;
        std::vector<std::string> vecModels;
        std::vector<std::string> vecLogs;
    };
    // Both ends of a range belong to it: 100 and 199 still pick "low", and 10 still meets the
    // maximum of 10 while 11 fails. 150 is tried against both models of its id, passes 100 to 199
    // and fails the minimum of 200. 50 fits neither, so the probe fails as a whole.
    const std::vector<Case> vecCases = {
        {0x00bc, "150", {"low"}, {"usbpnp>>> scanner doesn't meet the minimum serial number value...<150> < <200> fails"}},
        {0x00bc, "100", {"low"}, {}},
        {0x00bc, "199", {"low"}, {}},
        {0x00bc, "250", {"high"}, {"usbpnp>>> scanner doesn't meet the serial number range...<100> < <250> < <199> fails", "usbpnp>>> Vendor Id...........0x04c5",
                                   "usbpnp>>> Product Id..........0x00bc"}},
        {0x00bc, "50", {}, {"usbpnp>>> scanner doesn't meet the serial number range...<100> < <50> < <199> fails",
                            "usbpnp>>> probe failed because the serial number is out of range...<50>"}},
        {0x00bd, "10", {"small"}, {}},
        {0x00bd, "11", {}, {"usbpnp>>> scanner doesn't meet the maximum serial number value...<11> > <10> fails"}},
    };
    for (const Case &c : vecCases)
    {
        // A single scanner is on the bus, so each found model and message comes from this case's
        // serial.
        Bus bus({{"1-1", 2, 0x04c5, c.u16Pid, c.strSerial, "0100", 512}});
        auto pprobe = NewProbe();
        ASSERT_EQ(pprobe->RegisterDevicesForProbe(str.c_str(), ""), OS_STS_SUCCESS);
        LogCapture logcapture(5);
        const EOSSTS eossts = pprobe->Probe();
        EXPECT_EQ(FoundModels(pprobe.get()), c.vecModels) << c.strSerial;
        EXPECT_EQ(eossts, c.vecModels.empty() ? OS_STS_NOTFOUND : OS_STS_SUCCESS) << c.strSerial;
        for (const std::string &strLog : c.vecLogs)
        {
            EXPECT_TRUE(logcapture.Contains(strLog)) << c.strSerial << ": " << strLog;
        }
    }
}

TEST(LegacyProbe, VersionSerialAndRevisionFromTheDevice)
{
    // The USB version is worked out from the packet size: 1024 gives 3.0, 512 gives 2.0 and 64
    // gives 1.1. A size with no version of its own, such as 8, falls back to 1.1 with a warning.
    struct Case
    {
        uint16_t u16Packet;
        int32_t eosusbversion;
        bool blWarns;
    };
    for (const Case &c : std::vector<Case>{{1024, OS_USBVERSION_30, false}, {512, OS_USBVERSION_20, false}, {64, OS_USBVERSION_11, false}, {8, OS_USBVERSION_11, true}})
    {
        // The empty serial makes the probe put in eight zeros and log it. The revision text "0213"
        // has a leading zero to show that it is read as decimal: 213, where octal would give 139.
        Bus bus({{"1-1", 9, 0x04c5, 0x00bc, "", "0213", c.u16Packet}});
        auto pprobe = NewProbe();
        ASSERT_EQ(pprobe->RegisterDevicesForProbe(List({Device("m", "models", "0x04c5", "0x00bc")}).c_str(), ""), OS_STS_SUCCESS);
        LogCapture logcapture(1);
        ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
        OsUsbInfo *p = pprobe->GetSelected();
        EXPECT_EQ(p->osusbfind.eosusbversion, c.eosusbversion) << c.u16Packet;
        EXPECT_STREQ(p->osusbfind.szSerialNumber, "00000000");
        EXPECT_EQ(p->osusbfind.lRev, 213);
        EXPECT_TRUE(logcapture.Contains("No serial number (continuing anyway)..."));
        // Compares the two truth values, so the three known sizes also have to stay without the
        // warning.
        EXPECT_EQ(logcapture.Contains("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...8"), c.blWarns);
    }
}

TEST(LegacyProbe, NothingRegisteredReportsEveryDevice)
{
    // With an empty registered table there is nothing to match ids against, so the scanner is
    // reported from what the bus says. Group and type, which no USB device tells, are filled with
    // "models" and "adf", and the product text serves as the model name.
    UsbScanner s{"1-1", 7, 0x0abc, 0x0def, "77", "", 512};
    s.strProduct = "Plain Scanner";
    Bus bus({s});
    auto pprobe = NewProbe();
    ASSERT_EQ(pprobe->RegisterDevicesForProbe("<devicelist></devicelist>", ""), OS_STS_SUCCESS);
    ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
    OsUsbInfo *p = pprobe->GetSelected();
    EXPECT_EQ(p->osusbfind.lVid, 0x0abc);
    EXPECT_EQ(p->osusbfind.lPid, 0x0def);
    EXPECT_STREQ(p->osusbfind.szGroup, "models");
    EXPECT_STREQ(p->osusbfind.szDeviceType, "adf");
    EXPECT_STREQ(p->osusbfind.szModelName, "Plain Scanner");
    EXPECT_STREQ(p->osusbfind.szMfg, "Test Maker");
}

TEST(LegacyProbe, SimulatedDeviceFileNameLimitsTheProbe)
{
    // Two scanners alike but for number and serial. The file name in the second document leaves
    // the one at 001/003, whose serial is "2".
    Bus bus({{"1-1", 2, 0x1111, 0x0001, "1", "", 512}, {"1-2", 3, 0x1111, 0x0001, "2", "", 512}});
    auto pprobe = NewProbe();
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(List({Device("m", "models", "0x1111", "0x0001")}).c_str(),
                                              "<devicefilename>/dev/bus/usb/001/003</devicefilename>"),
              OS_STS_SUCCESS);
    ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(pprobe->GetFoundCount(), 1u);
    EXPECT_STREQ(pprobe->GetSelected()->osusbfind.szSerialNumber, "2");
}

TEST(LegacyProbe, OnlineWhileUdevListsTheNode)
{
    const UsbScanner s{"1-1", 4, 0x04c5, 0x00bc, "4242", "0100", 512};
    Bus bus({s});
    auto pprobe = NewProbe();
    ASSERT_EQ(pprobe->RegisterDevicesForProbe(List({Device("m", "models", "0x04c5", "0x00bc")}).c_str(), ""), OS_STS_SUCCESS);
    ASSERT_EQ(pprobe->Probe(), OS_STS_SUCCESS);
    EXPECT_TRUE(pprobe->Online(nullptr, nullptr));
    // After a probe alone this field reads on line, as ModelsComeBeforeFlatbeds shows. After the
    // call to Online it reads off line although the answer was true, so presence has to be taken
    // from the return value and not from the field.
    EXPECT_EQ(pprobe->GetSelected()->osusbfind.eosusbconnection, OS_USBCONNECTION_OFFLINE) << "the presence thread sets it on line";
    bus.Remove(s);
    EXPECT_FALSE(pprobe->Online(nullptr, nullptr));
    bus.Add(s);
    // The scanner comes back under the same node and is present again without a new probe, so the
    // selection outlives an absence.
    EXPECT_TRUE(pprobe->Online(nullptr, nullptr));
    bus.Remove(s);
    // A probe, unlike Online, looks afresh, so the device that is gone leaves it with nothing to
    // find.
    EXPECT_EQ(pprobe->Probe(), OS_STS_NOTFOUND);
}
