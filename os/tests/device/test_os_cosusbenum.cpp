// USB topology walks over trees emulated by umockdev, checked against lsusb
// reading the same testbed.
#include <gtest/gtest.h>

#include <set>
#include <unistd.h>
#include <tuple>

#include "os_cosusbenum.h"
#include "testusbtree.h"
#include "testutil.h"

namespace
{
// The comma expression runs AddMemEnvironment while the program's static objects are set up,
// before main starts the tests; the 0 merely gives the constant a value.
const int s_iEnv = (AddMemEnvironment(), 0);

typedef std::tuple<int, int, int, int> Record; // vid, pid, port, address

// Flattens a fresh enumeration into tuples that can be compared. The enumerator reuses two general
// fields of the record: lAdapterIndex carries the port and lTtl the device address, so a change to
// either meaning breaks the expected tables below.
std::vector<Record> Walk()
{
    std::vector<Record> vec;
    COsUsbEnum osusbenum;
    osusbenum.Enumerate();
    for (OsUsbFind *p = osusbenum.GetFirst(__func__, __FILE__, __LINE__); p; p = osusbenum.GetNext())
    {
        vec.emplace_back(p->lVid, p->lPid, p->lAdapterIndex, p->lTtl);
        // Nothing but the four values is set.
        EXPECT_EQ(p->szSerialNumber[0], 0);
        EXPECT_EQ(p->eosusbwire, 0);
    }
    return vec;
}

// Paths are relative to sys/devices. The table below builds on these strings during static setup,
// so they must stay defined above it.
const std::string H1 = "pci0000:00/0000:00:14.1/usb1";
const std::string H2 = "pci0000:00/0000:00:14.2/usb2";

// vecDevices is the tree to build, hubs included; vecExpected holds what the walk should keep of
// it.
struct TreeCase
{
    const char *szName;
    std::vector<UsbTreeDevice> vecDevices;
    std::vector<Record> vecExpected;
};

// The expected port is the last number of the sysfs name: "1-1.3" is port 3 behind the hub on port
// 1, "2-4" is port 4 of the second root hub. The address is the last value of the device's line, 7
// and 3 in the first tree.
const TreeCase s_atreecase[] = {
    {"scanner behind an external hub, two controllers",
     {UsbRootHub(1), UsbRootHub(2), {H1 + "/1-1", 0x05e3, 0x0608, 0x09, 1, 2}, {H1 + "/1-1/1-1.3", 0x04c5, 0x1234, 0xff, 1, 7},
      {H2 + "/2-4", 0x046d, 0xc52b, 0x00, 2, 3}},
     {{0x04c5, 0x1234, 3, 7}, {0x046d, 0xc52b, 4, 3}}},
    {"classes 0x00 and 0xFF kept, 0x07 and 0x09 left out",
     {UsbRootHub(1), {H1 + "/1-1", 0x1111, 0x0001, 0x00, 1, 2}, {H1 + "/1-2", 0x2222, 0x0002, 0xff, 1, 3},
      {H1 + "/1-3", 0x03f0, 0x0003, 0x07, 1, 4}, {H1 + "/1-4", 0x05e3, 0x0610, 0x09, 1, 5}},
     {{0x1111, 0x0001, 1, 2}, {0x2222, 0x0002, 2, 3}}},
    {"two identical scanners on two ports",
     {UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x00bc, 0xff, 1, 2}, {H1 + "/1-2", 0x04c5, 0x00bc, 0xff, 1, 3}},
     {{0x04c5, 0x00bc, 1, 2}, {0x04c5, 0x00bc, 2, 3}}},
    {"hubs two deep",
     {UsbRootHub(1), {H1 + "/1-2", 0x05e3, 0x0608, 0x09, 1, 2}, {H1 + "/1-2/1-2.1", 0x05e3, 0x0608, 0x09, 1, 3},
      {H1 + "/1-2/1-2.1/1-2.1.4", 0x04c5, 0x0abc, 0xff, 1, 4}},
     {{0x04c5, 0x0abc, 4, 4}}},
};

class UsbEnumTree : public ::testing::TestWithParam<TreeCase>
{
};

TEST_P(UsbEnumTree, MatchesLsusb)
{
    const TreeCase &c = GetParam();
    UsbTree usbtree(c.vecDevices);
    ASSERT_EQ(usbtree.Error(), "");
    const std::vector<Record> vec = Walk();
    // Multisets leave the order of the walk open but still count duplicates, which the two
    // identical scanners need: they differ only in port and address.
    EXPECT_EQ(std::multiset<Record>(vec.begin(), vec.end()), std::multiset<Record>(c.vecExpected.begin(), c.vecExpected.end()));

    // lsusb lists every device of the tree: the enumerator's pairs plus the
    // hubs and the classes it leaves out.
    ASSERT_TRUE(NeedTool("lsusb", "usbutils"));
    std::multiset<std::pair<int, int>> setLsusb;
    std::string strOut;
    ASSERT_TRUE(usbtree.Lsusb(&setLsusb, &strOut)) << strOut;
    std::multiset<std::pair<int, int>> setAll, setLeftOut;
    for (const UsbTreeDevice &d : c.vecDevices)
    {
        setAll.insert({d.u16Vid, d.u16Pid});
        if (d.u8Class != 0x00 && d.u8Class != 0xff)
        {
            setLeftOut.insert({d.u16Vid, d.u16Pid});
        }
    }
    EXPECT_EQ(setLsusb, setAll) << strOut;
    // Starting from the left-out devices and adding the walk's pairs must give lsusb's list
    // exactly, so a device that is lost, invented or reported twice shows up here.
    std::multiset<std::pair<int, int>> setOurs = setLeftOut;
    for (const Record &r : vec)
    {
        setOurs.insert({std::get<0>(r), std::get<1>(r)});
    }
    EXPECT_EQ(setOurs, setLsusb) << strOut;
}

// Tests are named by index because gtest accepts only letters, digits and underscores in a
// parameter name, and the titles hold spaces and commas.
INSTANTIATE_TEST_SUITE_P(Trees, UsbEnumTree, ::testing::ValuesIn(s_atreecase), [](const ::testing::TestParamInfo<TreeCase> &a_info) {
    return "Tree" + std::to_string(a_info.index);
});

TEST(UsbEnum, NoUsbTreeGivesAnEmptyList)
{
    TempDir tempdir;
    // An empty folder stands in for the file system root. The override is process-wide, so it is
    // reset at the end; otherwise later walks would look in a deleted folder.
    OsUsbEnumSetSysfsRoot(tempdir.Path().c_str());
    EXPECT_TRUE(Walk().empty());
    COsUsbEnum osusbenum;
    // No Enumerate has run on this object, and both getters must still answer null.
    EXPECT_EQ(osusbenum.GetFirst(__func__, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(osusbenum.GetNext(), nullptr);
    OsUsbEnumSetSysfsRoot(nullptr);
}

TEST(UsbEnum, SecondWalkReplacesTheFirst)
{
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x1234, 0xff, 1, 2}});
    COsUsbEnum osusbenum;
    osusbenum.Enumerate();
    osusbenum.Enumerate();
    int n = 0;
    for (OsUsbFind *p = osusbenum.GetFirst(__func__, __FILE__, __LINE__); p; p = osusbenum.GetNext())
    {
        n++;
    }
    EXPECT_EQ(n, 1);
}

TEST(UsbEnum, UnreadableIdsAreSkipped)
{
    // Both devices start out valid; the second one's vendor id is spoiled afterwards, so its
    // absence can come from nothing but the unreadable text.
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x04c5, 0x1234, 0xff, 1, 2}, {H1 + "/1-2", 0x04c5, 0x5678, 0xff, 1, 3}});
    // A device whose idVendor is not hexadecimal is not a record.
    const std::string strAttr = usbtree.Root() + "/sys/devices/" + H1 + "/1-2/idVendor";
    FILE *pfile = fopen(strAttr.c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fputs("zz12\n", pfile);
    fclose(pfile);
    const std::vector<Record> vec = Walk();
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(std::get<1>(vec[0]), 0x1234);
}
} // namespace

namespace
{
TEST(UsbEnum, AControllerFoundTwiceIsWalkedOnce)
{
    UsbTree usbtree({UsbRootHub(1), {H1 + "/1-1", 0x05e3, 0x0608, 0x09, 1, 2}, {H1 + "/1-1/1-1.2", 0x04c5, 0x1234, 0xff, 1, 3}});
    const std::string strDevices = usbtree.Root() + "/sys/bus/usb/devices";
    // The target is relative to the link's own folder: three levels up from sys/bus/usb/devices is
    // sys, which leads to the same controller as usb1. A walk that trusts names alone would report
    // the scanner twice.
    ASSERT_EQ(symlink(("../../../devices/" + H1).c_str(), (strDevices + "/usb9").c_str()), 0);
    const std::vector<Record> vec = Walk();
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0], Record(0x04c5, 0x1234, 2, 3));
}
} // namespace
