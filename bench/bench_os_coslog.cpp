// Log lines per second, against fprintf and fflush to a plain file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include "benchutil.h"
#include "os_coslog.h"

namespace
{

COsLog *BenchLog()
{
    static COsLog *s_poslog = [] {
        std::string strPath = BenchScratchFolder() + "/bench.log";
        COsLog *poslog = new COsLog("bench", strPath.c_str(), 1, nullptr);
        g_poslog = poslog;
        return poslog;
    }();
    return s_poslog;
}

FILE *BenchFile()
{
    static FILE *s_pfile = fopen((BenchScratchFolder() + "/fprintf.log").c_str(), "ab");
    return s_pfile;
}
std::mutex s_mutexFile;
} // namespace

static void BM_OsLogLine(benchmark::State &state)
{
    COsLog *poslog = BenchLog();
    int i = 0;
    for (auto _ : state)
    {
        poslog->Log(__FILE__, __LINE__, 4, "bench line %d with a payload of some length", i++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OsLogLine)->Threads(1)->Threads(8)->UseRealTime();

// The peer: one shared stream, a lock per line, and a flush per line, so that a
// line is in the file when the call returns, as with the log.
static void BM_FprintfFlush(benchmark::State &state)
{
    FILE *pfile = BenchFile();
    int i = 0;
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> lock(s_mutexFile);
        fprintf(pfile, "%05d 000000000000 bench                            %5d     0 T%04llu S9 V. bench line %d with a payload of some length\r\n", i,
                __LINE__, 1ull, i);
        fflush(pfile);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfFlush)->Threads(1)->Threads(8)->UseRealTime();
