// The device monitor on an emulated USB bus: the time from a udev event of
// the testbed (the scanner plugged in) to the scanner service's usb.list and
// to the model's .pnp.list that its clients read, against udevadm monitor
// printing the same event on a testbed of the same kind (the peer).
#include <poll.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "testusbrecord.h"

namespace
{
// A program with pipes on its standard input and output.
struct Program
{
    pid_t pid = -1;
    int fdIn = -1;
    FILE *pfileOut = nullptr;
    explicit Program(const std::vector<std::string> &a_vec)
    {
        int aiIn[2], aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) || pipe2(aiOut, O_CLOEXEC))
        {
            return;
        }
        pid = fork();
        if (pid == 0)
        {
            dup2(aiIn[0], 0);
            dup2(aiOut[1], 1);
            std::vector<char *> vec;
            for (const std::string &str : a_vec)
            {
                vec.push_back(const_cast<char *>(str.c_str()));
            }
            vec.push_back(nullptr);
            execv(vec[0], vec.data());
            _exit(127);
        }
        close(aiIn[0]);
        close(aiOut[1]);
        fdIn = aiIn[1];
        pfileOut = fdopen(aiOut[0], "r");
        if (pfileOut)
        {
            // Unbuffered, so that a wait on the descriptor sees every line.
            setvbuf(pfileOut, nullptr, _IONBF, 0);
        }
    }
    ~Program()
    {
        if (fdIn >= 0)
        {
            (void)!write(fdIn, "stop\n", 5);
            close(fdIn);
        }
        if (pid > 0)
        {
            waitpid(pid, nullptr, 0);
        }
        if (pfileOut)
        {
            fclose(pfileOut);
        }
    }
    // The next line; empty at the end of the output or when none comes within
    // 20 s (an event the emulated bus lost must not hang the benchmark).
    std::string Line()
    {
        char sz[4096];
        pollfd pfd = {pfileOut ? fileno(pfileOut) : -1, POLLIN, 0};
        if (!pfileOut || poll(&pfd, 1, 20000) <= 0)
        {
            return std::string();
        }
        return fgets(sz, sizeof(sz), pfileOut) ? std::string(sz) : std::string();
    }
    // Lines up to one that holds the text; false at the end of the output.
    bool WaitFor(const std::string &a_str)
    {
        for (std::string str = Line(); !str.empty(); str = Line())
        {
            if (str.find(a_str) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }
    void Send(const std::string &a_str) { (void)!write(fdIn, a_str.data(), a_str.size()); }
};

std::string Read(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath);
    std::stringstream ss;
    ss << ifs.rdbuf();
    return ss.str();
}

void Write(const std::string &a_strPath, const std::string &a_str)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    std::ofstream(a_strPath, std::ios::trunc) << a_str;
}

// The bus's root hub, without descriptors (nothing opens it).
std::string HubRecord(const char *a_szPath)
{
    return std::string("P: /devices/") + a_szPath +
           "\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n"
           "E: DEVNUM=001\nA: idVendor=1d6b\\n\nA: idProduct=0002\\n\nA: busnum=1\\n\nA: devnum=1\\n\n\n";
}

const char s_szScanner[] = "pci0000:00/0000:00:14.1/usb1/1-1";

// The service's folders, the model installed and its filter.
struct Folders
{
    std::string strRoot = BenchScratchFolder() + "/monitor";
    Folders()
    {
        std::filesystem::remove_all(strRoot);
        std::filesystem::create_directories(strRoot + "/shared/vtscannerservice/filters");
        std::filesystem::create_directories(strRoot + "/system");
        std::filesystem::copy(std::string(VELLUM_DEVICES_SYSTEM) + "/vsimusb", strRoot + "/system/vsimusb", std::filesystem::copy_options::recursive);
        Write(strRoot + "/shared/vtscannerservice/filters/vsimusb.filter",
              "<devicelist><device><group>models</group><devicetype>adf</devicetype><folder>vsimusb</folder><vtscannerservice>true</vtscannerservice>"
              "<usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device></devicelist>");
        Write(strRoot + "/hub", HubRecord("pci0000:00/0000:00:14.1/usb1"));
        Write(strRoot + "/scanner", ScannerRecord(s_szScanner, 2, "BENCH1"));
    }
    std::string Lists() const { return strRoot + "/shared/vtscannerservice/lists"; }
};

double Elapsed(std::chrono::steady_clock::time_point a_t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a_t).count();
}

template <class F>
void Poll(F a_f)
{
    while (!a_f())
    {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}
} // namespace

static void BM_ServiceUsbArrival(benchmark::State &a_state)
{
    Folders folders;
    setenv("VPL_MONITORMASK", "9", 1);
    Program program({VELLUM_USBBUS, "--", std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", "--shared", folders.strRoot + "/shared",
                     "--legacy", folders.strRoot + "/legacy", "--system", folders.strRoot + "/system", "--user", "bench", "--monitor"});
    if (!program.WaitFor("ready"))
    {
        a_state.SkipWithError("the service did not start");
        return;
    }
    program.Send("add " + folders.strRoot + "/hub\n");
    program.WaitFor("bus ");
    const std::string strUsbList = folders.Lists() + "/usb.list", strPnpList = folders.Lists() + "/vsimusb.pnp.list";
    const bool blPnp = a_state.range(0) != 0;
    for (auto _ : a_state)
    {
        const auto t = std::chrono::steady_clock::now();
        program.Send("add " + folders.strRoot + "/scanner\n");
        Poll([&] { return Read(blPnp ? strPnpList : strUsbList).find("BENCH1") != std::string::npos; });
        a_state.SetIterationTime(Elapsed(t));
        program.WaitFor("bus ");
        program.Send(std::string("remove /sys/devices/") + s_szScanner + "\n");
        program.WaitFor("bus ");
        Poll([&] { return Read(strUsbList).find("BENCH1") == std::string::npos && Read(strPnpList).find("BENCH1") == std::string::npos; });
    }
    a_state.SetLabel(blPnp ? "udev event to vsimusb.pnp.list" : "udev event to usb.list");
}
BENCHMARK(BM_ServiceUsbArrival)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_UdevadmMonitorPeer(benchmark::State &a_state)
{
    Folders folders;
    Program program({VELLUM_USBBUS, "--", "/usr/bin/udevadm", "monitor", "--udev", "--subsystem-match=usb"});
    // udevadm says what it listens to before the first event.
    if (!program.WaitFor("UDEV"))
    {
        a_state.SkipWithError("udevadm monitor did not start");
        return;
    }
    program.Send("add " + folders.strRoot + "/hub\n");
    if (!program.WaitFor(" add "))
    {
        a_state.SkipWithError("udevadm monitor shows no event of the testbed");
        return;
    }
    program.WaitFor("bus ");
    for (auto _ : a_state)
    {
        const auto t = std::chrono::steady_clock::now();
        program.Send("add " + folders.strRoot + "/scanner\n");
        if (!program.WaitFor(" add "))
        {
            a_state.SkipWithError("no event");
            return;
        }
        a_state.SetIterationTime(Elapsed(t));
        program.WaitFor("bus ");
        program.Send(std::string("remove /sys/devices/") + s_szScanner + "\n");
        program.WaitFor("bus ");
    }
    a_state.SetLabel("udev event to udevadm monitor's line");
}
BENCHMARK(BM_UdevadmMonitorPeer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
