// The web API channel against a plain exchange of the same bytes: one GET of
// "api/scanner/status" through COsUsbHttp::WriteRead on the HTTP pair's
// framing (packet built, written, reply read in pieces, its header parsed),
// beside writing the same request packet and reading the reply packet whole
// on the same socket pair. The device side is the simulated scanner's web
// API module on a thread of its own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb_http.h"
#include "vsimwebapi.h"

namespace
{
// Joins host and device by two socket pairs, one for each direction. Once the thread runs, it
// alone uses webapi, so no lock is needed.
struct Device
{
    int fdHostRead = -1, fdHostWrite = -1, fdDeviceRead = -1, fdDeviceWrite = -1;
    vsim::CWebApi webapi;
    std::thread thread;
    Device()
    {
        int aiIn[2], aiOut[2];
        // aiIn carries replies to the host and aiOut carries requests to the device. When a pair
        // can't be made, the constructor returns before the thread starts, which is why the
        // destructor tests joinable().
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiIn) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiOut) != 0)
            return;
        fdHostRead = aiIn[0];
        fdDeviceWrite = aiIn[1];
        fdHostWrite = aiOut[0];
        fdDeviceRead = aiOut[1];
        // Started last, because the thread reads the descriptors assigned just above.
        thread = std::thread([this] {
            for (;;)
            {
                char *psz = nullptr;
                uint32_t u32 = 0;
                if (!COsUsbHttpFdWire::ReadRecord(fdDeviceRead, &psz, &u32))
                    break;
                // An empty record gets no answer, but its buffer is still freed below.
                if (u32)
                {
                    const std::string strReply = webapi.HandleUsbPacket(std::string(psz, u32));
                    COsUsbHttpFdWire::WriteRecord(fdDeviceWrite, strReply.data(), (uint32_t)strReply.size());
                }
                free(psz);
            }
        });
    }
    ~Device()
    {
        // The order matters: shutdown ends the read the thread is blocked in, so ReadRecord fails
        // and the loop exits; join then waits for it; only after that are the descriptors closed,
        // so the thread can't touch a closed or reused number.
        shutdown(fdDeviceRead, SHUT_RDWR);
        shutdown(fdHostWrite, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        for (int fd : {fdHostRead, fdHostWrite, fdDeviceRead, fdDeviceWrite})
            close(fd);
    }
};

struct Platform
{
    COsMem *posmem;
    COsCfg *poscfg;
    Platform()
    {
        posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
    }
    ~Platform()
    {
        // Deleted in the reverse order of creation.
        delete poscfg;
        delete posmem;
    }
};

Platform &GetPlatform()
{
    static Platform s_platform;
    return s_platform;
}

void BM_ChannelRequest(benchmark::State &a_state)
{
    GetPlatform();
    // Declared before osusbhttp and so destroyed after it: the descriptors stay open for as long
    // as the channel object exists.
    Device device;
    char szFolder[] = "/tmp/bench_cosusbhttp.XXXXXX";
    const char *pszFolder = mkdtemp(szFolder);
    COsUsbHttp osusbhttp(-1, pszFolder ? pszFolder : "/tmp", nullptr, false, nullptr, 0, false);
    osusbhttp.UsbAttach(new COsUsbHttpFdWire(device.fdHostRead, device.fdHostWrite), OS_USBVERSION_20);
    for (auto _ : a_state)
    {
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        // A pass needs both a successful exchange and HTTP status 200; the status is looked at
        // only when the exchange succeeded.
        if (osusbhttp.WriteRead("GET", "api/scanner/status", nullptr, 0, &pszReply, &u32Reply, 5000, true, &i32Status, false) != OS_STS_SUCCESS ||
            i32Status != 200)
            a_state.SkipWithError("no reply");
        benchmark::DoNotOptimize(pszReply);
        if (pszReply)
            OSMEMFREE(pszReply);
    }
    // The wire is detached while the device's descriptors are still open.
    osusbhttp.UsbAttach(nullptr, 0);
    if (pszFolder)
    {
        // rmdir fails on a folder that still has a file in it.
        unlink((std::string(pszFolder) + "/pcid.txt").c_str());
        rmdir(pszFolder);
    }
}
// Wall-clock time is reported because the reply is made on another thread, and the waiting would
// not show in this thread's CPU time.
BENCHMARK(BM_ChannelRequest)->UseRealTime();

void BM_PlainExchange(benchmark::State &a_state)
{
    GetPlatform();
    Device device;
    uint32_t u32Length = 0;
    uint8_t u8Kind = 0;
    // The packet is built once, outside the loop, so a pass times only the transfer and the
    // device's work on the reply.
    uint8_t *pu8 = OsUsbHttpMakePacket("GET", "http://usb/api/scanner/status", nullptr, 0, &u32Length, &u8Kind);
    // The length is given explicitly, so zero bytes inside the packet don't cut the copy short.
    const std::string strPacket((const char *)pu8, u32Length);
    OSMEMFREE(pu8);
    for (auto _ : a_state)
    {
        char *psz = nullptr;
        uint32_t u32 = 0;
        if (!COsUsbHttpFdWire::WriteRecord(device.fdHostWrite, strPacket.data(), (uint32_t)strPacket.size()) ||
            !COsUsbHttpFdWire::ReadRecord(device.fdHostRead, &psz, &u32))
            a_state.SkipWithError("no reply");
        benchmark::DoNotOptimize(psz);
        free(psz);
    }
}
BENCHMARK(BM_PlainExchange)->UseRealTime();
} // namespace
