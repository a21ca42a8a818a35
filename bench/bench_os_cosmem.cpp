// Tracked allocation against the run-time allocator: one block allocated and
// released per iteration, from one thread and from four. The scaling peer is
// the same work (a zeroed block, its release) under one std::mutex.
// BM_OsMemAgainstMalloc alternates the two in batches and reports the ratio of
// their fastest batches, which a machine shared with other work (whose speed
// changes from moment to moment) spoils least.
#include <benchmark/benchmark.h>

#include <chrono>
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

// Batches of 1000 pairs of each, alternating; the fastest batch of each kind.
void BM_OsMemAgainstMalloc(benchmark::State &a_state)
{
    using Clock = std::chrono::steady_clock;
    double adBest[2] = {1e300, 1e300};
    for (auto _ : a_state)
    {
        for (int iKind = 0; iKind < 2; iKind++)
        {
            const Clock::time_point tp = Clock::now();
            for (int i = 0; i < 1000; i++)
            {
                void *pv = iKind ? OsMemAlloc(64, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr) : malloc(64);
                benchmark::DoNotOptimize(pv);
                if (iKind)
                {
                    OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
                }
                else
                {
                    free(pv);
                }
            }
            const double d = std::chrono::duration<double, std::nano>(Clock::now() - tp).count() / 1000;
            adBest[iKind] = d < adBest[iKind] ? d : adBest[iKind];
        }
    }
    a_state.counters["malloc_ns"] = adBest[0];
    a_state.counters["osmem_ns"] = adBest[1];
    a_state.counters["ratio"] = adBest[1] / adBest[0];
}
} // namespace

BENCHMARK(BM_OsMemAllocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CallocFree)->Arg(64)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MutexAllocFree)->Arg(64)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_OsMemAgainstMalloc)->Iterations(200);
