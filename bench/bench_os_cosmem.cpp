// Tracked allocation against the run-time allocator: one block allocated and
// released per iteration, from one thread and from four. The scaling peer is
// the same work (a zeroed block, its release) under one std::mutex.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os_cosmem.h"

namespace
{
// A live manager for the whole run, thread-safe calls, no log.
COsMem *s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);

void BM_OsMemAllocFree(benchmark::State &a_state)
{
    const uint64_t u64Bytes = (uint64_t)a_state.range(0);
    for (auto _ : a_state)
    {
        void *pv = OsMemAlloc(u64Bytes, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr);
        benchmark::DoNotOptimize(pv);
        OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
}

void BM_MallocFree(benchmark::State &a_state)
{
    const size_t sizeBytes = (size_t)a_state.range(0);
    for (auto _ : a_state)
    {
        void *pv = malloc(sizeBytes);
        benchmark::DoNotOptimize(pv);
        free(pv);
    }
}

// The manager hands out zeroed memory; calloc is the like-for-like baseline.
void BM_CallocFree(benchmark::State &a_state)
{
    const size_t sizeBytes = (size_t)a_state.range(0);
    for (auto _ : a_state)
    {
        void *pv = calloc(1, sizeBytes + 64);
        benchmark::DoNotOptimize(pv);
        free(pv);
    }
}

std::mutex s_mutex;

void BM_MutexAllocFree(benchmark::State &a_state)
{
    const size_t sizeBytes = (size_t)a_state.range(0) + 64;
    for (auto _ : a_state)
    {
        void *pv;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            pv = malloc(sizeBytes);
            benchmark::DoNotOptimize(pv);
            memset(pv, 0, sizeBytes);
        }
        benchmark::ClobberMemory();
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            free(pv);
        }
    }
}
} // namespace

BENCHMARK(BM_OsMemAllocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CallocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MutexAllocFree)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
