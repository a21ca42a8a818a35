// The USB topology walk over an emulated tree of 100 devices (umockdev's
// testbed: 2 root hubs, 10 external hubs, 88 scanners and other devices),
// beside lsusb listing the same testbed through umockdev's preload library.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosusbenum.h"
#include "testusbtree.h"

namespace
{
// Two root hubs come first, then ten hubs with up to nine devices each. Nine full hubs bring the
// count to 2 + 9 * 10 = 92, the tenth hub makes 93, and the size test stops after its port 7, at
// exactly 100.
std::vector<UsbTreeDevice> Tree()
{
    std::vector<UsbTreeDevice> vec = {UsbRootHub(1), UsbRootHub(2)};
    int iAddress = 2;
    for (int iHub = 1; iHub <= 10; iHub++)
    {
        const int iBus = iHub <= 5 ? 1 : 2;
        // Hub 6 sits on bus 2 and gets the path "pci0000:00/0000:00:14.2/usb2/2-6"; its port 3 is
        // added below that as "2-6.3".
        const std::string strHub = "pci0000:00/0000:00:14." + std::to_string(iBus) + "/usb" + std::to_string(iBus) + "/" + std::to_string(iBus) + "-" +
                                   std::to_string(iHub);
        vec.push_back({strHub, 0x05e3, 0x0608, 0x09, iBus, iAddress++});
        for (int iPort = 1; iPort <= 9 && vec.size() < 100; iPort++)
        {
            const std::string strName = std::to_string(iBus) + "-" + std::to_string(iHub) + "." + std::to_string(iPort);
            const uint8_t u8Class = iPort % 3 == 0 ? 0x00 : iPort == 7 ? 0x07 : 0xff;
            // Ports stay below 16, so hub and port never overlap in the product number: hub 3,
            // port 4 gives 0x134.
            vec.push_back({strHub + "/" + strName, 0x04c5, (uint16_t)(0x100 + iHub * 16 + iPort), u8Class, iBus, iAddress++});
        }
    }
    return vec;
}

UsbTree &Testbed()
{
    // Local statics are initialised in the order written, so the memory object exists before the
    // tree is built.
    static COsMem *s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    static UsbTree s_usbtree(Tree());
    (void)s_posmem;
    return s_usbtree;
}

void BM_UsbEnumWalk100(benchmark::State &a_state)
{
    // Builds the tree before the loop, which keeps its cost out of the timing.
    Testbed();
    size_t sizetRecords = 0;
    for (auto _ : a_state)
    {
        // A new object for each pass puts its construction and destruction inside the measured
        // time.
        COsUsbEnum osusbenum;
        osusbenum.Enumerate();
        sizetRecords = 0;
        for (OsUsbFind *p = osusbenum.GetFirst(__func__, __FILE__, __LINE__); p; p = osusbenum.GetNext())
        {
            sizetRecords++;
        }
        benchmark::DoNotOptimize(sizetRecords);
    }
    a_state.counters["records"] = (double)sizetRecords;
}
BENCHMARK(BM_UsbEnumWalk100)->Unit(benchmark::kMicrosecond);

// The peer: lsusb on the same testbed (a process per listing).
void BM_Lsusb100(benchmark::State &a_state)
{
    UsbTree &usbtree = Testbed();
    size_t sizetPairs = 0;
    for (auto _ : a_state)
    {
        // A multiset keeps equal pairs, so the size counts each pair delivered and not only the
        // distinct ones.
        std::multiset<std::pair<int, int>> set;
        if (!usbtree.Lsusb(&set))
        {
            a_state.SkipWithError("lsusb failed (usbutils, umockdev)");
            break;
        }
        sizetPairs = set.size();
    }
    a_state.counters["devices"] = (double)sizetPairs;
}
BENCHMARK(BM_Lsusb100)->Unit(benchmark::kMicrosecond);
} // namespace
