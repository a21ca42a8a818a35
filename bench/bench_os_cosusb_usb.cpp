// The device object's USB wire against plain libusb, both reading bulk-in
// data from the simulated scanner's USB face on the bus umockdev emulates:
// 1 MiB transfers through COsUsb::Ioctl against a libusb_bulk_transfer loop
// on the same device, and an HTTP request over the HTTP pair sent and read
// back with plain libusb writes and reads. The program starts itself under
// the scanner's runner.
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "testvsimusb.h"

namespace
{
constexpr size_t kChunk = 1 << 20;
constexpr int kTransfers = 32;

struct Platform
{
    Platform()
    {
        char szTemplate[] = "/tmp/bench_cosusbusb.XXXXXX";
        const char *szFolder = mkdtemp(szTemplate);
        strFolder = szFolder ? szFolder : "/tmp";
        posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, (strFolder + "/devices").c_str());
    }
    ~Platform()
    {
        delete poscfg;
        delete posmem;
    }
    std::string strFolder;
    COsMem *posmem = nullptr;
    COsCfg *poscfg = nullptr;
};

Platform &Shared()
{
    static Platform s_platform;
    return s_platform;
}

OsUsbOpen Description()
{
    OsUsbOpen osusbopen;
    memset(&osusbopen, 0, sizeof(osusbopen));
    osusbopen.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 2, 0, ""};
    osusbopen.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 1, 0, ""};
    osusbopen.osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbopen.osusbfind.lVid = 0x1d6b;
    osusbopen.osusbfind.lPid = 0x0a01;
    osusbopen.bNoDeviceLock = 1;
    return osusbopen;
}

// Queues the next round of pages outside the timed part.
bool Queue(benchmark::State &a_state)
{
    a_state.PauseTiming();
    const bool bl = VsimUsb("pages bulkin " + std::to_string(kChunk) + " " + std::to_string(kTransfers)) == "ok";
    a_state.ResumeTiming();
    return bl;
}

void BM_IoctlBulkIn(benchmark::State &a_state)
{
    Shared();
    COsUsb osusb;
    OsUsbOpen osusbopen = Description();
    if (osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr) != OS_STS_SUCCESS || osusb.Open(&osusbopen, 0) != OS_STS_SUCCESS)
    {
        a_state.SkipWithError("open failed");
        return;
    }
    std::vector<uint8_t> vec(kChunk);
    for (auto _ : a_state)
    {
        if (!Queue(a_state))
            break;
        for (int i = 0; i < kTransfers; i++)
        {
            size_t sizet = 0;
            if (osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), vec.size(), &sizet, 0) != OS_STS_SUCCESS || sizet != kChunk)
            {
                a_state.SkipWithError("read failed");
                return;
            }
        }
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * kTransfers * (int64_t)kChunk);
    osusb.Close(0, __FILE__, __LINE__);
}
BENCHMARK(BM_IoctlBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: libusb's synchronous bulk transfer on the same endpoint.
void BM_LibusbBulkIn(benchmark::State &a_state)
{
    libusb_context *pctx = nullptr;
    libusb_device_handle *phandle = nullptr;
    if (libusb_init(&pctx) != 0 || !(phandle = libusb_open_device_with_vid_pid(pctx, 0x1d6b, 0x0a01)) || libusb_claim_interface(phandle, 0) != 0)
    {
        a_state.SkipWithError("libusb open failed");
        return;
    }
    std::vector<uint8_t> vec(kChunk);
    for (auto _ : a_state)
    {
        if (!Queue(a_state))
            break;
        for (int i = 0; i < kTransfers; i++)
        {
            int iGot = 0;
            if (libusb_bulk_transfer(phandle, 0x82, vec.data(), (int)vec.size(), &iGot, 120000) != 0 || iGot != (int)kChunk)
            {
                a_state.SkipWithError("read failed");
                return;
            }
        }
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * kTransfers * (int64_t)kChunk);
    libusb_release_interface(phandle, 0);
    libusb_close(phandle);
    libusb_exit(pctx);
}
BENCHMARK(BM_LibusbBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
