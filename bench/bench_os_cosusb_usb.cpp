// The device object's USB wire against plain libusb, both reading bulk-in
// data from the simulated scanner's USB face on the bus umockdev emulates:
// 1 MiB transfers through COsUsb::Ioctl against a libusb_bulk_transfer loop
// on the same device, and a web API request over the HTTP pair through the
// device object's manager pipes against plain libusb writes and reads of the
// same packets. The program starts itself under the scanner's runner.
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
// The open names the device's record, as a find gives it.
EOSSTS OpenFound(COsUsb &a_osusb, OsUsbOpen &a_osusbopen)
{
    static OsUsbInfo s_osusbinfo;
    memset((void *)&s_osusbinfo, 0, sizeof(s_osusbinfo));
    s_osusbinfo.osusbfind = a_osusbopen.osusbfind;
    a_osusbopen.pvHandle = &s_osusbinfo;
    return a_osusb.Open(&a_osusbopen, 1);
}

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
    if (osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr) != OS_STS_SUCCESS || OpenFound(osusb, osusbopen) != OS_STS_SUCCESS)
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

// One web API request over the HTTP pair (the manager pipes): its packet
// written, the reply packet read.
std::string StatusPacket()
{
    const std::string strText = "GET /api/scanner/status HTTP/1.1\r\nHost: scanner\r\n\r\n";
    std::string str(8, '\0');
    const uint32_t u32Length = (uint32_t)(8 + strText.size());
    for (int i = 0; i < 4; i++)
        str[i] = (char)(u32Length >> (8 * i));
    str[4] = '3';
    return str + strText;
}

void BM_IoctlHttpRequest(benchmark::State &a_state)
{
    Shared();
    COsUsb osusb;
    OsUsbOpen osusbopen = Description();
    osusbopen.aosusbopenpipe[2] = {OS_USBPIPE_MGROUT, 8, 0, ""};
    osusbopen.aosusbopenpipe[3] = {OS_USBPIPE_MGRIN, 9, 0, ""};
    if (osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr) != OS_STS_SUCCESS || OpenFound(osusb, osusbopen) != OS_STS_SUCCESS)
    {
        a_state.SkipWithError("open failed");
        return;
    }
    std::string strPacket = StatusPacket();
    std::vector<uint8_t> vec(65536);
    for (auto _ : a_state)
    {
        size_t sizet = 0;
        if (osusb.Ioctl(OS_USBIOCTL_MGROUT, nullptr, 0, strPacket.data(), strPacket.size(), &sizet, 0) != OS_STS_SUCCESS ||
            osusb.Ioctl(OS_USBIOCTL_MGRIN, nullptr, 0, vec.data(), vec.size(), &sizet, 0) != OS_STS_SUCCESS || sizet < 8)
        {
            a_state.SkipWithError("request failed");
            return;
        }
    }
    osusb.Close(0, __FILE__, __LINE__);
}
BENCHMARK(BM_IoctlHttpRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: the same packets written and read with plain libusb.
void BM_LibusbHttpRequest(benchmark::State &a_state)
{
    libusb_context *pctx = nullptr;
    libusb_device_handle *phandle = nullptr;
    if (libusb_init(&pctx) != 0 || !(phandle = libusb_open_device_with_vid_pid(pctx, 0x1d6b, 0x0a01)) || libusb_claim_interface(phandle, 1) != 0)
    {
        a_state.SkipWithError("libusb open failed");
        return;
    }
    std::string strPacket = StatusPacket();
    std::vector<uint8_t> vec(65536);
    for (auto _ : a_state)
    {
        int iGot = 0;
        if (libusb_bulk_transfer(phandle, 0x08, (unsigned char *)strPacket.data(), (int)strPacket.size(), &iGot, 120000) != 0 ||
            libusb_bulk_transfer(phandle, 0x89, vec.data(), (int)vec.size(), &iGot, 120000) != 0 || iGot < 8)
        {
            a_state.SkipWithError("request failed");
            return;
        }
    }
    libusb_release_interface(phandle, 1);
    libusb_close(phandle);
    libusb_exit(pctx);
}
BENCHMARK(BM_LibusbHttpRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace
