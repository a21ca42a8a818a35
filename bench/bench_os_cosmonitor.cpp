// The device monitor on an emulated USB bus: from a udev event of the testbed
// (the scanner plugged in) to the scanner service's usb.list, to the model's
// .pnp.list, and to the "connected" document that a client monitor of the new
// per-model lists hands its client in this process; beside udevadm monitor
// printing the same event in the same testbed (the peer). The service and
// udevadm run side by side on one bus, so every round is one event that all
// of them see; the counters are the medians of the rounds. The client's
// time holds the 100 ms that its folder watch lets a change settle.
#include <poll.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "benchutil.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "testusbrecord.h"

namespace
{
const int s_iRounds = 15;
// The longest wait for one observer: only an event the emulated bus lost
// ever reaches it.
const int64_t s_i64LimitNs = 20'000'000'000;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A program with pipes on its standard input and output; its output is read
// through poll, so no read waits past its limit.
struct Program
{
    pid_t pid = -1;
    int fdIn = -1;
    int fdOut = -1;
    std::string strBuffer;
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
        fdOut = aiOut[0];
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
        if (fdOut >= 0)
        {
            close(fdOut);
        }
    }
    // The next whole line, waiting at most a_iMs; false when none came.
    bool Line(std::string *a_pstr, int a_iMs)
    {
        for (;;)
        {
            const size_t sizet = strBuffer.find('\n');
            if (sizet != std::string::npos)
            {
                *a_pstr = strBuffer.substr(0, sizet);
                strBuffer.erase(0, sizet + 1);
                return true;
            }
            pollfd pfd = {fdOut, POLLIN, 0};
            char ach[4096];
            if (fdOut < 0 || poll(&pfd, 1, a_iMs) <= 0)
            {
                return false;
            }
            const ssize_t ssizet = read(fdOut, ach, sizeof(ach));
            if (ssizet <= 0)
            {
                return false;
            }
            strBuffer.append(ach, (size_t)ssizet);
        }
    }
    // Lines up to one that holds the text, each waited for at most 20 s.
    bool WaitFor(const std::string &a_str)
    {
        std::string str;
        while (Line(&str, 20000))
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

std::string AccountName()
{
    const struct passwd *ppasswd = getpwuid(geteuid());
    return ppasswd ? ppasswd->pw_name : "bench";
}

enum EObserver
{
    USB_LIST,
    PNP_LIST,
    CONNECTED,
    UDEVADM,
    OBSERVERS
};

// The documents of the client monitor: when the last "connected" and
// "disconnected" came, and how many.
struct Documents
{
    std::atomic<int64_t> i64Connected{0};
    std::atomic<int> iConnected{0};
    std::atomic<int> iDisconnected{0};
    static int32_t Callback(const char *a_szDocument, void *a_pv)
    {
        Documents *p = (Documents *)a_pv;
        if (strstr(a_szDocument, "<event>connected</event>") && strstr(a_szDocument, "BENCH1"))
        {
            p->i64Connected.store(NowNs());
            p->iConnected++;
        }
        else if (strstr(a_szDocument, "<event>disconnected</event>"))
        {
            p->iDisconnected++;
        }
        return 0;
    }
};

// The service with udevadm monitor beside it on one bus, and the client
// monitor, made on first use; each round is one event of the bus.
class Bench
{
public:
    Bench()
    {
        std::filesystem::remove_all(m_strRoot);
        std::filesystem::create_directories(m_strRoot + "/shared/vtscannerservice/filters");
        std::filesystem::create_directories(m_strRoot + "/system");
        std::filesystem::copy(std::string(VELLUM_DEVICES_SYSTEM) + "/vsimusb", m_strRoot + "/system/vsimusb", std::filesystem::copy_options::recursive);
        Write(m_strRoot + "/shared/vtscannerservice/filters/vsimusb.filter",
              "<devicelist><device><group>models</group><devicetype>adf</devicetype><folder>vsimusb</folder><vtscannerservice>true</vtscannerservice>"
              "<usb><vid>0x1d6b</vid><pid>0x0a01</pid></usb></device></devicelist>");
        Write(m_strRoot + "/hub", HubRecord("pci0000:00/0000:00:14.1/usb1"));
        Write(m_strRoot + "/scanner", ScannerRecord(s_szScanner, 2, "BENCH1"));
        const std::string strUser = AccountName();
        // The client finds the service among this user's processes.
        setenv("VPL_USEUSERSFOLDER", "1", 1);
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        m_poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        // The configuration keeps the texts themselves: they live as long as the object.
        m_vecCfg = {{OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strRoot + "/shared"},
                    {OS_CFGTAG_ROOTPATHLEGACY, m_strRoot + "/legacy"},
                    {OS_CFGTAG_SYSTEMDIRECTORY, m_strRoot + "/system"},
                    {OS_CFGTAG_USERNAME, strUser},
                    {OS_CFGTAG_MODELDIRECTORYREAL, "vsimusb"}};
        for (const auto &pair : m_vecCfg)
        {
            m_poscfg->Set(OS_CFGSECTION_MAIN, pair.first, pair.second.c_str());
        }
        // USB and forced: the service watches the bus whatever the platform rule says.
        setenv("VPL_MONITORMASK", "9", 1);
        // udevadm runs in the background of a shell that becomes the
        // service's parent, so that both share the bus's testbed; the
        // shell's SIGTERM (the bus's stop) ends both.
        const std::string strScript = "/usr/bin/udevadm monitor --udev --subsystem-match=usb & u=$!; \"$@\" & s=$!; trap 'kill -TERM $s' TERM; "
                                      "wait $s; wait $s; kill $u; wait $u";
        m_pprogram = std::make_unique<Program>(std::vector<std::string>{
            VELLUM_USBBUS, "--", "/bin/sh", "-c", strScript, "sh", std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", "--shared",
            m_strRoot + "/shared", "--legacy", m_strRoot + "/legacy", "--system", m_strRoot + "/system", "--user", strUser, "--monitor"});
        // udevadm says what it listens to, the service says "ready", in either order.
        bool blReady = false, blUdevadm = false;
        std::string str;
        while ((!blReady || !blUdevadm) && m_pprogram->Line(&str, 20000))
        {
            blReady = blReady || str == "ready";
            blUdevadm = blUdevadm || str.rfind("UDEV", 0) == 0;
        }
        if (!blReady || !blUdevadm)
        {
            m_strWhy = !blReady ? "the service did not start" : "udevadm monitor did not start";
            return;
        }
        m_pprogram->Send("add " + m_strRoot + "/hub\n");
        if (!m_pprogram->WaitFor("bus ok"))
        {
            m_strWhy = "the bus took no hub";
            return;
        }
        m_posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, "bench", Documents::Callback, &m_documents, 0, nullptr, 0, 1, 0);
        if (!m_posmonitor->MonitorStart(0))
        {
            m_strWhy = "the client monitor did not start";
        }
    }
    ~Bench()
    {
        if (m_posmonitor)
        {
            m_posmonitor->MonitorStop();
        }
        m_posmonitor.reset();
        m_pprogram.reset();
        delete m_poscfg;
        delete m_posmem;
        std::filesystem::remove_all(m_strRoot);
    }
    const std::string &Why() const { return m_strWhy; }

    // One arrival, each observer's time from the event's start in
    // nanoseconds, then the removal, waited for by all of them before the
    // next round; false (with Why) when an observer did not report.
    bool Round(std::array<int64_t, OBSERVERS> *a_pai64)
    {
        std::array<int64_t, OBSERVERS> &ai64 = *a_pai64;
        ai64 = {};
        const int iConnected = m_documents.iConnected.load();
        const int64_t i64Start = NowNs();
        m_pprogram->Send("add " + m_strRoot + "/scanner\n");
        bool blBus = false;
        const std::string strAdd = std::string(" add      /devices/") + s_szScanner + " ";
        for (;;)
        {
            std::string str;
            while (m_pprogram->Line(&str, 0))
            {
                if (!ai64[UDEVADM] && str.find(strAdd) != std::string::npos)
                {
                    ai64[UDEVADM] = NowNs() - i64Start;
                }
                blBus = blBus || str.rfind("bus ", 0) == 0;
            }
            if (!ai64[USB_LIST] && Has("usb.list"))
            {
                ai64[USB_LIST] = NowNs() - i64Start;
            }
            if (!ai64[PNP_LIST] && Has("vsimusb.pnp.list"))
            {
                ai64[PNP_LIST] = NowNs() - i64Start;
            }
            if (!ai64[CONNECTED] && m_documents.iConnected.load() > iConnected)
            {
                ai64[CONNECTED] = m_documents.i64Connected.load() - i64Start;
            }
            if (blBus && std::all_of(ai64.begin(), ai64.end(), [](int64_t i64) { return i64 != 0; }))
            {
                break;
            }
            if (NowNs() - i64Start > s_i64LimitNs)
            {
                static const char *const s_aszName[OBSERVERS] = {"usb.list", "vsimusb.pnp.list", "the client's document", "udevadm monitor"};
                m_strWhy = "no arrival from:";
                for (int i = 0; i < OBSERVERS; i++)
                {
                    m_strWhy += ai64[i] ? "" : std::string(" ") + s_aszName[i];
                }
                m_strWhy += blBus ? "" : " the bus";
                return false;
            }
            // Output wakes this wait at once; the files and the callback are looked at every 0.1 ms.
            const struct timespec ts = {0, 100000};
            pollfd pfd = {m_pprogram->fdOut, POLLIN, 0};
            ppoll(&pfd, 1, &ts, nullptr);
        }
        const int iDisconnected = m_documents.iDisconnected.load();
        m_pprogram->Send(std::string("remove /sys/devices/") + s_szScanner + "\n");
        // udevadm's "remove" comes after both of its "add" lines: nothing of this round is left to read.
        if (!m_pprogram->WaitFor(std::string(" remove   /devices/") + s_szScanner + " "))
        {
            m_strWhy = "udevadm monitor did not report the removal";
            return false;
        }
        while (Has("usb.list") || Has("vsimusb.pnp.list") || m_documents.iDisconnected.load() == iDisconnected)
        {
            if (NowNs() - i64Start > 2 * s_i64LimitNs)
            {
                m_strWhy = "the removal was not reported";
                return false;
            }
            usleep(200);
        }
        return true;
    }

private:
    bool Has(const char *a_szList) { return Read(m_strRoot + "/shared/vtscannerservice/lists/" + a_szList).find("BENCH1") != std::string::npos; }

    std::string m_strRoot = BenchScratchFolder() + "/monitor";
    std::string m_strWhy;
    COsMem *m_posmem = nullptr;
    COsCfg *m_poscfg = nullptr;
    std::vector<std::pair<uint32_t, std::string>> m_vecCfg;
    std::unique_ptr<Program> m_pprogram;
    Documents m_documents;
    std::unique_ptr<COsMonitor> m_posmonitor;
};

Bench &Shared()
{
    static Bench s_bench;
    return s_bench;
}

// One plug-in event an iteration, its time that of the client's document;
// the counters are each observer's median in milliseconds and the client's
// ratio to udevadm monitor.
void BM_UsbArrival(benchmark::State &a_state)
{
    Bench &bench = Shared();
    if (!bench.Why().empty())
    {
        a_state.SkipWithError(bench.Why().c_str());
        return;
    }
    std::vector<double> avec[OBSERVERS];
    for (auto _ : a_state)
    {
        std::array<int64_t, OBSERVERS> ai64;
        if (!bench.Round(&ai64))
        {
            a_state.SkipWithError(bench.Why().c_str());
            return;
        }
        a_state.SetIterationTime((double)ai64[CONNECTED] / 1e9);
        for (int i = 0; i < OBSERVERS; i++)
        {
            avec[i].push_back((double)ai64[i] / 1e6);
        }
    }
    double adMedian[OBSERVERS] = {};
    for (int i = 0; i < OBSERVERS; i++)
    {
        std::sort(avec[i].begin(), avec[i].end());
        adMedian[i] = avec[i].empty() ? 0 : avec[i][avec[i].size() / 2];
    }
    a_state.counters["usb_list_ms"] = adMedian[USB_LIST];
    a_state.counters["pnp_list_ms"] = adMedian[PNP_LIST];
    a_state.counters["connected_ms"] = adMedian[CONNECTED];
    a_state.counters["udevadm_ms"] = adMedian[UDEVADM];
    a_state.counters["connected_ratio"] = adMedian[UDEVADM] > 0 ? adMedian[CONNECTED] / adMedian[UDEVADM] : 0;
}
} // namespace

BENCHMARK(BM_UsbArrival)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(s_iRounds);
