// The platform's spin lock against std::mutex, uncontended and under contention.
#include <benchmark/benchmark.h>

#include <mutex>

#include "os_cossync.h"

namespace
{
OsSpinLock s_u64Lock = 0;
std::mutex s_mutex;
uint64_t s_u64Counter = 0;
} // namespace

// A short critical section, as the log and the memory manager have.
static void BM_SpinLock(benchmark::State &state)
{
    for (auto _ : state)
    {
        OsSyncSpinLock(&s_u64Lock);
        benchmark::DoNotOptimize(++s_u64Counter);
        OsSyncSpinUnlock(&s_u64Lock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpinLock)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

static void BM_StdMutex(benchmark::State &state)
{
    for (auto _ : state)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        benchmark::DoNotOptimize(++s_u64Counter);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
