// Resolutions of the device layer: a literal, a name from "net.list" (64
// entries, the mDNS monitor's bit set) and a DNS A query answered by
// resolv_wrapper, beside getaddrinfo answered by nss_wrapper from a hosts
// file of the same names and `getent ahostsv4` (a process per look-up) on it.
// The program runs itself again under the wrappers; no query leaves the machine.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
// Times name look-ups against answers the program prepares itself. The first start writes the
// hosts files and the device list, sets the environment and starts the same program again; that
// second process finds VELLUM_DNS_WRAPPED and runs the benchmarks. There, Resolve builds the
// device layer once through Shared and times OsDnsQueryA, while the two peers look up the same
// name without that layer. The first process waits for the second, removes the files and passes on
// its exit code.
const char *s_szName = "scanner-a.example.test";

// The memory manager is created before the configuration. Neither is deleted, so both last until
// the process ends. The shared root is the folder the first process made, under which it put the
// device list.
struct Platform
{
    Platform() : posmem(new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1)), poscfg(nullptr)
    {
        poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        strShared = getenv("VELLUM_BENCH_SHARED") ? getenv("VELLUM_BENCH_SHARED") : "/tmp";
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
    }
    COsMem *posmem;
    COsCfg *poscfg;
    std::string strShared;
};

// Built at the first call and kept, so its cost falls outside the timed loops.
Platform &Shared()
{
    static Platform s_platform;
    return s_platform;
}

// The mask is set for this run only; a failed look-up leaves the loop by break and so still
// reaches the reset, and the next benchmark doesn't inherit it. The label shows the address found.
void Resolve(benchmark::State &a_state, const char *a_szName, uint32_t a_u32Mask)
{
    Shared();
    OsMonitorSetWireMask(a_u32Mask);
    char sz[64] = "";
    for (auto _ : a_state)
    {
        if (OsDnsQueryA(a_szName, sz, sizeof(sz)) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("no answer");
            break;
        }
    }
    OsMonitorSetWireMask(0);
    a_state.SetLabel(sz);
}

void BM_ResolveLiteral(benchmark::State &a_state)
{
    Resolve(a_state, "192.168.1.20", 0);
}
BENCHMARK(BM_ResolveLiteral);

void BM_ResolveNetList64(benchmark::State &a_state)
{
    // The last of the 64 entries main writes, with the address 10.0.1.63.
    Resolve(a_state, "scanner-63", OS_MONITORWIRE_MDNS);
}
BENCHMARK(BM_ResolveNetList64)->Unit(benchmark::kMicrosecond);

void BM_ResolveDnsWrapper(benchmark::State &a_state)
{
    Resolve(a_state, s_szName, 0);
}
BENCHMARK(BM_ResolveDnsWrapper)->Unit(benchmark::kMicrosecond);

// Peers: the C library's look-up through nss_wrapper, and getent.
void BM_GetaddrinfoNssWrapper(benchmark::State &a_state)
{
    struct addrinfo addrinfoHints;
    memset(&addrinfoHints, 0, sizeof(addrinfoHints));
    // Restricts the answer to IPv4, as the other look-ups are.
    addrinfoHints.ai_family = AF_INET;
    for (auto _ : a_state)
    {
        struct addrinfo *paddrinfo = nullptr;
        if (getaddrinfo(s_szName, nullptr, &addrinfoHints, &paddrinfo) != 0)
        {
            a_state.SkipWithError("no answer");
            break;
        }
        // The result list is released inside the loop, so its release is part of the measured
        // time.
        freeaddrinfo(paddrinfo);
    }
}
BENCHMARK(BM_GetaddrinfoNssWrapper)->Unit(benchmark::kMicrosecond);

void BM_GetentAhostsv4(benchmark::State &a_state)
{
    for (auto _ : a_state)
    {
        std::string strOut;
        if (RunShell(std::string("getent ahostsv4 ") + s_szName, &strOut) != 0 || strOut.find("10.1.2.3") == std::string::npos)
        {
            a_state.SkipWithError("getent gave no answer");
            break;
        }
    }
}
BENCHMARK(BM_GetentAhostsv4)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char **argv)
{
    // Only the first process enters this branch; the one it starts inherits the variable and goes
    // straight to the benchmarks.
    if (!getenv("VELLUM_DNS_WRAPPED"))
    {
        // The hosts files and "net.list" in a folder of the run, then this
        // program again under the wrappers.
        char szTemplate[] = "/tmp/bench_dns.XXXXXX";
        // Fills in the X characters of szTemplate in place and creates the folder for this user
        // only.
        const char *szFolder = mkdtemp(szTemplate);
        if (!szFolder)
        {
            return 1;
        }
        const std::string strFolder = szFolder;
        std::string strNetList = "<devicelist>\n";
        for (int i = 0; i < 64; i++)
        {
            strNetList += "<device><ether><mdnsname>scanner-" + std::to_string(i) + "._scanner._tcp.local</mdnsname><ipv4>10.0.1." +
                          std::to_string(i) + "</ipv4></ether></device>\n";
        }
        strNetList += "</devicelist>\n";
        const std::string strLists = strFolder + "/vtscannerservice/lists";
        mkdir((strFolder + "/vtscannerservice").c_str(), 0700);
        mkdir(strLists.c_str(), 0700);
        // The order matters: the environment below takes entry 0 for resolv_wrapper and entry 1
        // for nss_wrapper. Both give the same address for s_szName.
        const struct
        {
            std::string strPath;
            std::string strText;
        } afile[] = {{strFolder + "/resolv_hosts", std::string("A ") + s_szName + " 10.1.2.3\n"},
                     {strFolder + "/nss_hosts", std::string("10.1.2.3 ") + s_szName + "\n"},
                     {strLists + "/net.list", strNetList}};
        for (const auto &f : afile)
        {
            // The x makes fopen fail if the file already exists, so nothing is overwritten.
            FILE *pfile = fopen(f.strPath.c_str(), "wx");
            if (!pfile)
            {
                return 1;
            }
            fputs(f.strText.c_str(), pfile);
            fclose(pfile);
        }
        // Must be set before the restart; without it the new process would take this branch too
        // and start another, without end.
        setenv("VELLUM_DNS_WRAPPED", "1", 1);
        setenv("VELLUM_BENCH_SHARED", strFolder.c_str(), 1);
        setenv("RESOLV_WRAPPER_HOSTS", afile[0].strPath.c_str(), 1);
        setenv("NSS_WRAPPER_HOSTS", afile[1].strPath.c_str(), 1);
        setenv("NSS_WRAPPER_PASSWD", "/etc/passwd", 1);
        setenv("NSS_WRAPPER_GROUP", "/etc/group", 1);
        // The loader reads this when a program starts, so it has no effect on the running process.
        // That is why the program has to be started again; the getent commands inherit it as well.
        setenv("LD_PRELOAD", "libresolv_wrapper.so libnss_wrapper.so", 1);
        char szSelf[4096];
        // readlink adds no terminator, so one byte is kept back for the zero written below.
        const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        if (n <= 0)
        {
            return 1;
        }
        szSelf[n] = 0;
        const std::string strCommand = std::string("'") + szSelf + "'";
        std::string strArgs;
        for (int i = 1; i < argc; i++)
        {
            // The quotes keep an argument with blanks or wildcards whole when the shell reads the
            // command, so benchmark options arrive as they were given.
            strArgs += std::string(" '") + argv[i] + "'";
        }
        // Returns only when the second process has ended, so the files are removed after their
        // last use.
        const int iStatus = system((strCommand + strArgs).c_str());
        for (const auto &f : afile)
        {
            unlink(f.strPath.c_str());
        }
        // rmdir removes only empty folders, hence files first and then from the innermost folder
        // outwards.
        rmdir(strLists.c_str());
        rmdir((strFolder + "/vtscannerservice").c_str());
        rmdir(strFolder.c_str());
        // A second process that was ended by a signal has no exit code and is reported as 1.
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
