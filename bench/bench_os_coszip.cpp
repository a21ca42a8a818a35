// A log tree zipped by COsZip::Compress against "zip -9 -r -q", and extracted
// by COsZip::Decompress against "unzip -q"; the archive sizes are counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "benchutil.h"
#include "os_coszip.h"

namespace
{
// Builds one tree of log files and times four jobs on it: packing and unpacking through COsZip,
// and the same two through shell commands. The tree is made on the first call of BenchFolder and
// kept for the process, so whichever benchmark runs first, the others get the same input. The pack
// benchmarks report the size of the archive their last pass left. The extract benchmarks build
// zip.zip themselves before their loop, so they need no earlier benchmark to have run.
std::string BenchFolder()
{
    static std::string s_str = [] {
        std::string str = BenchScratchFolder();
        // About 24 MB of log text in 40 files over 4 folders, and some binary data.
        for (int iFolder = 0; iFolder < 4; iFolder++)
        {
            const std::string strFolder = str + "/logs/run" + std::to_string(iFolder);
            system(("mkdir -p " + strFolder).c_str());
            for (int iFile = 0; iFile < 10; iFile++)
            {
                FILE *pfile = fopen((strFolder + "/trace_" + std::to_string(iFile) + ".log").c_str(), "wb");
                // A file that could not be opened makes this loop end at once, and it is then
                // simply missing from the tree.
                for (int i = 0; i < 9000 && pfile; i++)
                {
                    // For i = 10 the changing fields are 00010, 000370, pipe 2, 13654 bytes (79190
                    // % 65536) and status 1.
                    fprintf(pfile, "%05d 20261215%06d scanner.cpp %5d %5d T%04d S0 V. usb>>> pipe %d read %d bytes status %d\r\n", i, i * 37 % 240000,
                            i % 3000, 0, iFile, i % 4, (i * 7919) % 65536, i % 5 == 0);
                }
                if (pfile)
                {
                    fclose(pfile);
                }
            }
        }
        // Random bytes hardly compress, so this file adds nearly its full 2,000,000 bytes to an
        // archive.
        system(("head -c 2000000 /dev/urandom > " + str + "/logs/run0/capture.bin").c_str());
        return str;
    }();
    return s_str;
}

long FileSize(const std::string &a_str)
{
    struct stat st;
    // A missing archive shows as -1 in the counter.
    return stat(a_str.c_str(), &st) == 0 ? (long)st.st_size : -1;
}
} // namespace

static void BM_OsZipCompress(benchmark::State &state)
{
    const std::string strFolder = BenchFolder();
    const std::string strZip = strFolder + "/ours.zip";
    COsZip oszip;
    for (auto _ : state)
    {
        unlink(strZip.c_str());
        if (oszip.Compress(strZip.c_str(), "", "", (strFolder + "/logs").c_str(), true, nullptr, nullptr) != OS_STS_SUCCESS)
        {
            state.SkipWithError("Compress failed");
        }
    }
    state.counters["bytes"] = (double)FileSize(strZip);
}
BENCHMARK(BM_OsZipCompress)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ZipCommand(benchmark::State &state)
{
    const std::string strFolder = BenchFolder();
    const std::string strZip = strFolder + "/zip.zip";
    for (auto _ : state)
    {
        // zip updates an archive that already exists, so a later pass would otherwise measure an
        // update.
        unlink(strZip.c_str());
        // The cd makes the entries start at logs/ instead of at the scratch folder's full path.
        if (system(("cd " + strFolder + " && zip -9 -r -q " + strZip + " logs").c_str()) != 0)
        {
            state.SkipWithError("zip failed");
        }
    }
    state.counters["bytes"] = (double)FileSize(strZip);
}
// Real time, because the work happens in a child process whose CPU time is not this thread's.
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_OsZipDecompress(benchmark::State &state)
{
    const std::string strFolder = BenchFolder();
    const std::string strZip = strFolder + "/zip.zip";
    system(("cd " + strFolder + " && rm -f zip.zip && zip -9 -r -q " + strZip + " logs").c_str());
    COsZip oszip;
    for (auto _ : state)
    {
        system(("rm -rf " + strFolder + "/outours && mkdir " + strFolder + "/outours").c_str());
        if (oszip.Decompress(strZip.c_str(), "", (strFolder + "/outours").c_str(), nullptr, nullptr, false) != OS_STS_SUCCESS)
        {
            state.SkipWithError("Decompress failed");
        }
    }
}
BENCHMARK(BM_OsZipDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_UnzipCommand(benchmark::State &state)
{
    const std::string strFolder = BenchFolder();
    const std::string strZip = strFolder + "/zip.zip";
    system(("cd " + strFolder + " && rm -f zip.zip && zip -9 -r -q " + strZip + " logs").c_str());
    for (auto _ : state)
    {
        // unzip asks before overwriting files, so each pass needs an empty folder.
        system(("rm -rf " + strFolder + "/outunzip && mkdir " + strFolder + "/outunzip").c_str());
        if (system(("unzip -q " + strZip + " -d " + strFolder + "/outunzip").c_str()) != 0)
        {
            state.SkipWithError("unzip failed");
        }
    }
}
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
