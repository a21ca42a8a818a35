// Discovery of a network scanner: from the start of the simulated scanner's
// mDNS responder (standins/devices/vsimmdns.py, in a peer namespace behind a
// veth; started held, so that the time runs from its first announcement, not
// from python's start) to the moment each finder reports it. The finders watch the same
// announcement in each round: our monitor's callback (the device complete:
// PTR, SRV, TXT and A), a python-zeroconf ServiceBrowser (its "added" event,
// then the resolved service) and avahi-browse --parsable --resolve on an
// avahi-daemon of this namespace (its "+" line, then its resolved "=" line).
// Also a burst of three query pairs sent by our querier against
// python-zeroconf's own query. Needs root: the program moves itself into
// network and mount namespaces of its own first, so nothing it sends leaves
// them. Every read from a peer waits at most s_iLimitMs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "benchutil.h"
#include "os_coscfg.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "testavahi.h"

namespace
{
const char s_szPython[] = "/usr/bin/python3";
// The longest wait for a peer's line or a round's finds: only a peer that
// lost an event ever reaches it.
const int s_iLimitMs = 20000;
const int s_iRounds = 10;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A child with its standard input and output on pipes; its output is read
// through poll, so no read waits past its limit.
class Child
{
public:
    explicit Child(const std::vector<std::string> &a_vec)
    {
        int aiIn[2], aiOut[2];
        if (pipe2(aiIn, O_CLOEXEC) != 0 || pipe2(aiOut, O_CLOEXEC) != 0)
        {
            return;
        }
        // The arguments are made before the fork: the monitor's threads may
        // hold the allocator's lock then.
        std::vector<std::string> vec = a_vec;
        std::vector<char *> vecArgv;
        for (std::string &str : vec)
        {
            vecArgv.push_back(str.data());
        }
        vecArgv.push_back(nullptr);
        const pid_t pidParent = getpid();
        m_pid = fork();
        if (m_pid == 0)
        {
            // Ends with the benchmark, whatever way it ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != pidParent)
            {
                _exit(127);
            }
            dup2(aiIn[0], 0);
            dup2(aiOut[1], 1);
            execv(vecArgv[0], vecArgv.data());
            _exit(127);
        }
        close(aiIn[0]);
        close(aiOut[1]);
        m_fdIn = aiIn[1];
        m_fdOut = aiOut[0];
    }
    ~Child()
    {
        Stop();
        if (m_fdOut >= 0)
        {
            close(m_fdOut);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Its output to poll; -1 once that ended.
    int Fd() const { return m_blEnded ? -1 : m_fdOut; }
    // Reads what is there now (the caller polled); false at the end of the output.
    bool ReadAvailable()
    {
        char ach[4096];
        const ssize_t n = m_fdOut >= 0 && !m_blEnded ? read(m_fdOut, ach, sizeof(ach)) : 0;
        if (n <= 0)
        {
            m_blEnded = true;
            return false;
        }
        m_strBuffer.append(ach, (size_t)n);
        return true;
    }
    // The next whole line read so far.
    bool TakeLine(std::string *a_pstr)
    {
        const size_t pos = m_strBuffer.find('\n');
        if (pos == std::string::npos)
        {
            return false;
        }
        *a_pstr = m_strBuffer.substr(0, pos);
        m_strBuffer.erase(0, pos + 1);
        return true;
    }
    // The next line within a_iLimitMs; false at the limit or the end.
    bool Line(std::string *a_pstr, int a_iLimitMs = s_iLimitMs)
    {
        const int64_t i64End = NowNs() + (int64_t)a_iLimitMs * 1000000;
        while (!TakeLine(a_pstr))
        {
            const int iLeftMs = (int)((i64End - NowNs()) / 1000000);
            pollfd pfd = {m_fdOut, POLLIN, 0};
            if (iLeftMs <= 0 || poll(&pfd, 1, iLeftMs) <= 0 || !ReadAvailable())
            {
                return false;
            }
        }
        return true;
    }
    // Lines until one that contains a_str, within the limit.
    bool WaitFor(const std::string &a_str)
    {
        std::string str;
        while (Line(&str))
        {
            if (str.find(a_str) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    }
    bool Write(const std::string &a_str) { return m_fdIn >= 0 && write(m_fdIn, a_str.data(), a_str.size()) == (ssize_t)a_str.size(); }
    // Its input closed, and a_iSignal sent for a program that reads no input;
    // SIGKILL when it has not ended within the limit.
    void Stop(int a_iSignal = 0)
    {
        if (m_fdIn >= 0)
        {
            close(m_fdIn);
            m_fdIn = -1;
        }
        if (m_pid <= 0)
        {
            return;
        }
        if (a_iSignal)
        {
            kill(m_pid, a_iSignal);
        }
        const int64_t i64End = NowNs() + (int64_t)s_iLimitMs * 1000000;
        while (waitpid(m_pid, nullptr, WNOHANG) == 0)
        {
            if (NowNs() > i64End)
            {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                break;
            }
            usleep(1000);
        }
        m_pid = -1;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    int m_fdOut = -1;
    bool m_blEnded = false;
    std::string m_strBuffer;
};

// A browser of the service: "found NAME" on its added event, "resolved NAME"
// once the service's address is known.
const char s_szBrowser[] = R"(
import sys
from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        print("found " + name, flush=True)
        info = zeroconf.get_service_info(service_type, name, 3000)
        if info and info.parsed_addresses():
            print("resolved " + name, flush=True)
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

// The finders, in the order their figures are printed.
enum EFinder
{
    OURS,
    ZEROCONF_ADDED,
    ZEROCONF_RESOLVED,
    AVAHI_ADDED,
    AVAHI_RESOLVED,
    FINDERS
};

// One round: each finder's time from the responder's start, 0 when it did not report.
struct Round
{
    int64_t ai64Ns[FINDERS] = {};
};

// The namespaces, the veth pair, the peer namespace, the platform, the monitor
// and the peers; the rounds are run once, for every benchmark of discovery.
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
        ppeer = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && echo ready && exec cat"});
        if (!ppeer->WaitFor("ready"))
        {
            strWhy = "unshare failed";
            return;
        }
        const std::string strPid = std::to_string(ppeer->Pid());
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
        for (const auto &pair : {std::make_pair("/browser.py", s_szBrowser), std::make_pair("/query.py", s_szQuery)})
        {
            FILE *pfile = fopen((strScratch + pair.first).c_str(), "wx");
            if (pfile)
            {
                fputs(pair.second, pfile);
                fclose(pfile);
            }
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
        fdFound = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        monitor = new COsDnsMonitor(nullptr, nullptr);
        if (!monitor->MonitorStart("_scanner._tcp.local", Callback, this))
        {
            strWhy = "the monitor did not start";
            return;
        }
        pbrowser = std::make_unique<Child>(std::vector<std::string>{s_szPython, strScratch + "/browser.py", "192.0.2.1"});
        if (!pbrowser->WaitFor("ready"))
        {
            pbrowser.reset();
            strWhyZeroconf = "python-zeroconf did not start (Debian package python3-zeroconf)";
        }
        mkdir((strScratch + "/avahi").c_str(), 0700);
        pavahi = std::make_unique<PrivateAvahi>(strScratch + "/avahi", "v0");
        if (pavahi->Ready())
        {
            // Browses on until its input ends, as the other finders do.
            pavahibrowse = std::make_unique<Child>(std::vector<std::string>{PrivateAvahi::s_szBrowse, "--parsable", "--resolve", "--no-db-lookup", "_scanner._tcp"});
        }
        else
        {
            strWhyAvahi = pavahi->Why();
        }
    }
    ~Network()
    {
        if (monitor)
        {
            monitor->MonitorStop();
            delete monitor;
        }
        if (pavahibrowse)
        {
            pavahibrowse->Stop(SIGTERM);
        }
        pavahibrowse.reset();
        pavahi.reset();
        pbrowser.reset();
        ppeer.reset();
        if (fdFound >= 0)
        {
            close(fdFound);
        }
    }
    static void Callback(OsUsbFind *a_posusbfind, void *a_pvArg)
    {
        Network *p = (Network *)a_pvArg;
        if (a_posusbfind->eosusbpnp == OS_USBPNP_ADDED)
        {
            std::lock_guard<std::mutex> lock(p->mutex);
            p->mapFound.emplace(a_posusbfind->szMdnsName, NowNs());
        }
        const uint64_t u64 = 1;
        (void)!write(p->fdFound, &u64, sizeof(u64));
    }
    int64_t OursFound(const std::string &a_str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = mapFound.find(a_str);
        return it == mapFound.end() ? 0 : it->second;
    }
    // The lines of a peer read so far: the finders they stand for.
    void PeerLines(Child &a_child, const std::string &a_strName, int64_t a_i64Now, Round *a_pround, int64_t a_i64Start)
    {
        std::string str;
        while (a_child.TakeLine(&str))
        {
            const std::string strInstance = a_strName + "._scanner._tcp.local.";
            EFinder efinder = FINDERS;
            if (&a_child == pbrowser.get())
            {
                efinder = str == "found " + strInstance ? ZEROCONF_ADDED : str == "resolved " + strInstance ? ZEROCONF_RESOLVED : FINDERS;
            }
            else if (str.rfind("+;v0;IPv4;" + a_strName + ";", 0) == 0)
            {
                efinder = AVAHI_ADDED;
            }
            else if (str.rfind("=;v0;IPv4;" + a_strName + ";", 0) == 0)
            {
                efinder = AVAHI_RESOLVED;
            }
            if (efinder != FINDERS && !a_pround->ai64Ns[efinder])
            {
                a_pround->ai64Ns[efinder] = a_i64Now - a_i64Start;
            }
        }
    }
    // One round: a new instance's responder starts; each finder's first report
    // of it is stamped; the responder's goodbye and end are outside the timing.
    Round RunRound(int a_iRound)
    {
        Round round;
        const std::string strName = "Bench" + std::to_string(a_iRound);
        const std::string strMdnsName = strName + "._scanner._tcp.local";
        // A finder that let one round pass without a report is not waited for again.
        bool abWanted[FINDERS] = {true, pbrowser != nullptr, pbrowser != nullptr, pavahibrowse != nullptr, pavahibrowse != nullptr};
        for (const Round &roundBefore : vecRounds)
        {
            for (int i = 0; i < FINDERS; i++)
            {
                abWanted[i] = abWanted[i] && roundBefore.ai64Ns[i];
            }
        }
        Child responder({"/usr/bin/nsenter", "-t", std::to_string(ppeer->Pid()), "-n", s_szPython, VELLUM_VSIMMDNS, "--name", strName, "--host",
                         strName, "--address", "192.0.2.2", "--txt", "vid=0x1234", "--held"});
        if (!responder.WaitFor("ready"))
        {
            return round;
        }
        const int64_t i64Start = NowNs();
        if (!responder.Write("start\n"))
        {
            return round;
        }
        const int64_t i64End = i64Start + (int64_t)s_iLimitMs * 1000000;
        for (;;)
        {
            if (!round.ai64Ns[OURS] && OursFound(strMdnsName))
            {
                round.ai64Ns[OURS] = OursFound(strMdnsName) - i64Start;
            }
            bool blAll = true;
            for (int i = 0; i < FINDERS; i++)
            {
                blAll = blAll && (!abWanted[i] || round.ai64Ns[i]);
            }
            const int iLeftMs = (int)((i64End - NowNs()) / 1000000);
            if (blAll || iLeftMs <= 0)
            {
                break;
            }
            pollfd apfd[3] = {{fdFound, POLLIN, 0}, {pbrowser ? pbrowser->Fd() : -1, POLLIN, 0}, {pavahibrowse ? pavahibrowse->Fd() : -1, POLLIN, 0}};
            if (poll(apfd, 3, iLeftMs) < 0)
            {
                break;
            }
            const int64_t i64Now = NowNs();
            uint64_t u64;
            (void)!read(fdFound, &u64, sizeof(u64));
            Child *apchild[2] = {pbrowser.get(), pavahibrowse.get()};
            for (int i = 0; i < 2; i++)
            {
                if (apchild[i] && (apfd[1 + i].revents & (POLLIN | POLLHUP)))
                {
                    // At the end of its output it is polled no more and reports nothing more.
                    apchild[i]->ReadAvailable();
                    PeerLines(*apchild[i], strName, i64Now, &round, i64Start);
                }
            }
        }
        return round;
    }
    const std::vector<Round> &Rounds()
    {
        if (vecRounds.empty() && strWhy.empty())
        {
            for (int i = 0; i < s_iRounds; i++)
            {
                vecRounds.push_back(RunRound(i));
            }
        }
        return vecRounds;
    }
    std::string strWhy;
    std::string strWhyZeroconf;
    std::string strWhyAvahi;
    std::string strScratch;
    std::string strShared;
    std::unique_ptr<Child> ppeer;
    std::unique_ptr<Child> pbrowser;
    std::unique_ptr<PrivateAvahi> pavahi;
    std::unique_ptr<Child> pavahibrowse;
    COsMem *posmem = nullptr;
    COsCfg *poscfg = nullptr;
    COsDnsMonitor *monitor = nullptr;
    int fdFound = -1;
    std::mutex mutex;
    std::map<std::string, int64_t> mapFound;
    std::vector<Round> vecRounds;
};

Network &Shared()
{
    static Network s_network;
    return s_network;
}

// The rounds' times of one finder, one round an iteration.
void BM_Discovery(benchmark::State &a_state, EFinder a_efinder)
{
    Network &network = Shared();
    const std::string &strWhy = !network.strWhy.empty()                                               ? network.strWhy
                                : (a_efinder == ZEROCONF_ADDED || a_efinder == ZEROCONF_RESOLVED) ? network.strWhyZeroconf
                                : (a_efinder == AVAHI_ADDED || a_efinder == AVAHI_RESOLVED)       ? network.strWhyAvahi
                                                                                                  : network.strWhy;
    if (!strWhy.empty())
    {
        a_state.SkipWithError(strWhy.c_str());
        return;
    }
    const std::vector<Round> &vecRounds = network.Rounds();
    size_t sizetRound = 0;
    for (auto _ : a_state)
    {
        const int64_t i64Ns = sizetRound < vecRounds.size() ? vecRounds[sizetRound].ai64Ns[a_efinder] : 0;
        if (!i64Ns)
        {
            a_state.SkipWithError(("no report of round " + std::to_string(sizetRound) + " within the limit").c_str());
            break;
        }
        a_state.SetIterationTime((double)i64Ns / 1e9);
        sizetRound++;
    }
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
    Network &network = Shared();
    if (!network.strWhy.empty())
    {
        a_state.SkipWithError(network.strWhy.c_str());
        return;
    }
    Child query({s_szPython, network.strScratch + "/query.py", "192.0.2.1"});
    if (!query.WaitFor("ready"))
    {
        a_state.SkipWithError("python-zeroconf did not start");
        return;
    }
    for (auto _ : a_state)
    {
        std::string str;
        if (!query.Write("x\n") || !query.Line(&str) || str.rfind("sent ", 0) != 0)
        {
            a_state.SkipWithError("python-zeroconf did not answer");
            break;
        }
        a_state.SetIterationTime(atof(str.c_str() + 5) / 1e9);
    }
}
} // namespace

BENCHMARK_CAPTURE(BM_Discovery, our_monitor, OURS)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(s_iRounds);
BENCHMARK_CAPTURE(BM_Discovery, zeroconf_added, ZEROCONF_ADDED)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(s_iRounds);
BENCHMARK_CAPTURE(BM_Discovery, zeroconf_resolved, ZEROCONF_RESOLVED)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(s_iRounds);
BENCHMARK_CAPTURE(BM_Discovery, avahi_browse_added, AVAHI_ADDED)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(s_iRounds);
BENCHMARK_CAPTURE(BM_Discovery, avahi_browse_resolved, AVAHI_RESOLVED)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(s_iRounds);
BENCHMARK(BM_QueryBurstOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryBurstZeroconf)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
