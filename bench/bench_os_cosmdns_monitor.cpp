// Discovery of a network scanner: from the start of the simulated scanner's
// mDNS responder (standins/devices/vsimmdns.py, in a peer namespace behind a
// veth) to the moment the finder reports it, for our monitor's callback and
// a python-zeroconf ServiceBrowser in the same namespace; and
// a burst of three query pairs sent by our querier against python-zeroconf's
// own query. Needs root: the program moves itself into network and mount
// namespaces of its own first, so nothing it sends leaves them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "benchutil.h"
#include "os_coscfg.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"

namespace
{
const char s_szPython[] = "/usr/bin/python3";

// A child with its standard input and output on pipes.
struct Child
{
    Child(const std::vector<std::string> &a_vec)
    {
        int aiIn[2], aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0)
        {
            return;
        }
        pid = fork();
        if (pid == 0)
        {
            dup2(aiIn[0], 0);
            dup2(aiOut[1], 1);
            std::vector<std::string> vec = a_vec;
            std::vector<char *> vecArgv;
            for (std::string &str : vec)
            {
                vecArgv.push_back(str.data());
            }
            vecArgv.push_back(nullptr);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        close(aiIn[0]);
        close(aiOut[1]);
        fdIn = aiIn[1];
        pfileOut = fdopen(aiOut[0], "r");
    }
    ~Child()
    {
        Stop();
        if (pfileOut)
        {
            fclose(pfileOut);
        }
    }
    std::string Line()
    {
        char ach[4096];
        if (!pfileOut || !fgets(ach, sizeof(ach), pfileOut))
        {
            return "";
        }
        std::string str(ach);
        str.erase(str.find_last_not_of("\r\n") + 1);
        return str;
    }
    // Lines until one that contains a_str; false at the end of the output.
    bool WaitFor(const std::string &a_str)
    {
        for (std::string str = Line(); pfileOut; str = Line())
        {
            if (str.find(a_str) != std::string::npos)
            {
                return true;
            }
            if (feof(pfileOut))
            {
                return false;
            }
        }
        return false;
    }
    void Stop()
    {
        if (fdIn >= 0)
        {
            close(fdIn);
            fdIn = -1;
        }
        if (pid > 0)
        {
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    int fdIn = -1;
    FILE *pfileOut = nullptr;
};

const char s_szBrowser[] = R"(
import sys
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        print("found " + name, flush=True)
browser = ServiceBrowser(zc, "_scanner._tcp.local.", handlers=[changed])
print("ready", flush=True)
sys.stdin.read()
zc.close()
)";

const char s_szQuery[] = R"(
import sys, time
from zeroconf import IPVersion, Zeroconf, DNSOutgoing, DNSQuestion, const
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
print("ready", flush=True)
for line in sys.stdin:
    start = time.perf_counter_ns()
    for unicast in (True, False):
        for i in range(3):
            out = DNSOutgoing(const._FLAGS_QR_QUERY)
            q = DNSQuestion("_scanner._tcp.local.", const._TYPE_PTR, const._CLASS_IN)
            q.unicast = unicast
            out.add_question(q)
            zc.send(out)
    print("sent %d" % (time.perf_counter_ns() - start), flush=True)
zc.close()
)";

// The namespaces, the veth pair, the peer, the platform and the monitor.
struct Network
{
    Network()
    {
        if (geteuid() != 0 || unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        {
            strWhy = "needs root: network and mount namespaces of its own";
            return;
        }
        if (system("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up") != 0)
        {
            strWhy = "ip (iproute2) failed";
            return;
        }
        ppeer = new Child({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && echo ready && exec cat"});
        if (!ppeer->WaitFor("ready"))
        {
            strWhy = "unshare failed";
            return;
        }
        const std::string strPid = std::to_string(ppeer->pid);
        if (system(("ip link set v1 netns " + strPid + " && nsenter -t " + strPid + " -n sh -c 'ip addr add 192.0.2.2/24 dev v1 && ip link set v1 up'")
                       .c_str()) != 0)
        {
            strWhy = "the peer namespace failed";
            return;
        }
        // v0 up on both ends before the monitor lists it.
        for (int i = 0; i < 500 && system("grep -qx up /sys/class/net/v0/operstate") != 0; i++)
        {
            usleep(10000);
        }
        strScratch = BenchScratchFolder();
        FILE *pfile = fopen((strScratch + "/browser.py").c_str(), "wx");
        if (pfile)
        {
            fputs(s_szBrowser, pfile);
            fclose(pfile);
        }
        pfile = fopen((strScratch + "/query.py").c_str(), "wx");
        if (pfile)
        {
            fputs(s_szQuery, pfile);
            fclose(pfile);
        }
        posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        strShared = strScratch + "/shared";
        mkdir(strShared.c_str(), 0700);
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
        // The settings the querier reads, as a service's configuration gives them.
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES, "10");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, "500");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSENDTORETRIES, "50");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETSENDTORETRYDELAY, "100");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMONITORSERVICEHOPS, "1");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEVTTHROTTLE, "0");
        monitor = new COsDnsMonitor(nullptr, nullptr);
        if (!monitor->MonitorStart("_scanner._tcp.local", Callback, this))
        {
            strWhy = "the monitor did not start";
        }

    }
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvArg)
    {
        Network *p = (Network *)a_pvArg;
        std::lock_guard<std::mutex> lock(p->mutex);
        if (a_posusbfind->eosusbpnp == OS_USBPNP_ADDED)
        {
            p->vecFound.push_back(a_posusbfind->szMdnsName);
        }
    }
    bool Found(const std::string &a_str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string &str : vecFound)
        {
            if (str == a_str)
            {
                return true;
            }
        }
        return false;
    }
    // The responder of a new instance in the peer namespace.
    Child *Responder(const std::string &a_strName)
    {
        return new Child({"/usr/bin/nsenter", "-t", std::to_string(ppeer->pid), "-n", s_szPython, VELLUM_VSIMMDNS, "--name", a_strName, "--host",
                          a_strName, "--address", "192.0.2.2", "--txt", "vid=0x1234"});
    }
    std::string strWhy;
    std::string strScratch;
    std::string strShared;
    Child *ppeer = nullptr;
    COsMem *posmem = nullptr;
    COsCfg *poscfg = nullptr;
    COsDnsMonitor *monitor = nullptr;
    std::mutex mutex;
    std::vector<std::string> vecFound;
};

Network &Shared()
{
    static Network s_network;
    return s_network;
}

std::atomic<int> s_iInstance{0};

// One discovery per iteration: a new instance's responder starts, the finder
// reports it; its goodbye and end are outside the timing.
template <typename F>
void Discover(benchmark::State &a_state, F a_fnFound)
{
    Network &network = Shared();
    if (!network.strWhy.empty())
    {
        a_state.SkipWithError(network.strWhy.c_str());
        return;
    }
    for (auto _ : a_state)
    {
        const std::string strName = "Bench" + std::to_string(s_iInstance++);
        Child *presponder = network.Responder(strName);
        if (!a_fnFound(strName))
        {
            a_state.SkipWithError("not found");
            delete presponder;
            break;
        }
        a_state.PauseTiming();
        delete presponder;
        a_state.ResumeTiming();
    }
}

void BM_DiscoveryOurMonitor(benchmark::State &a_state)
{
    Discover(a_state, [](const std::string &a_strName) {
        const std::string strMdnsName = a_strName + "._scanner._tcp.local";
        for (int i = 0; i < 20000 && !Shared().Found(strMdnsName); i++)
        {
            usleep(500);
        }
        return Shared().Found(strMdnsName);
    });
}

void BM_DiscoveryZeroconfBrowser(benchmark::State &a_state)
{
    Child browser({s_szPython, Shared().strScratch + "/browser.py", "192.0.2.1"});
    if (!browser.WaitFor("ready"))
    {
        a_state.SkipWithError("python-zeroconf did not start");
        return;
    }
    Discover(a_state, [&](const std::string &a_strName) { return browser.WaitFor("found " + a_strName + "._scanner._tcp.local."); });
}

// Three queries of each form, ours through every interface socket.
void BM_QueryBurstOurs(benchmark::State &a_state)
{
    Network &network = Shared();
    if (!network.strWhy.empty())
    {
        a_state.SkipWithError(network.strWhy.c_str());
        return;
    }
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(network.monitor->MonitorServiceQuery(3, 3, 0));
    }
}

void BM_QueryBurstZeroconf(benchmark::State &a_state)
{
    Child query({s_szPython, Shared().strScratch + "/query.py", "192.0.2.1"});
    if (!query.WaitFor("ready"))
    {
        a_state.SkipWithError("python-zeroconf did not start");
        return;
    }
    for (auto _ : a_state)
    {
        if (write(query.fdIn, "x\n", 2) != 2)
        {
            break;
        }
        const std::string str = query.Line();
        a_state.SetIterationTime(atof(str.c_str() + 5) / 1e9);
    }
}
} // namespace

BENCHMARK(BM_DiscoveryOurMonitor)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DiscoveryZeroconfBrowser)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_QueryBurstOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBurstZeroconf)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
