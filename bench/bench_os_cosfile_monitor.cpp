// The file monitor's delay from a write made by another process to the client
// callback, for a folder monitor (rescan with checksums) and a file monitor
// (last-write time). The delay includes the monitor's settling time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "os_cosfile.h"

// Measures how long a change by another process takes to reach the monitor's callback.
// MeasureDelay starts a monitor on a temporary file, sends a line to the shell of Writer, which
// rewrites the file, and sleeps until OnChange has counted a call in Arrival. The mutex in Arrival
// joins the two sides: it is held from before the write until the wait, so no callback is missed.
extern char **environ;

namespace
{
// The mutex guards u64Calls. Waiting on a count and not on the signal alone makes a wake-up
// without a new call harmless.
struct Arrival
{
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t u64Calls = 0;
};

EOSSTS OnChange(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext);
    // The initial report isn't caused by a write, so it isn't counted; otherwise it could end the
    // first wait too early.
    if (blInitial)
    {
        return OS_STS_SUCCESS;
    }
    Arrival *parrival = (Arrival *)pvContext;
    std::lock_guard<std::mutex> guard(parrival->mutex);
    parrival->u64Calls++;
    parrival->cv.notify_all();
    return OS_STS_SUCCESS;
}

// A shell that rewrites the file with each line it reads from its input.
struct Writer
{
    pid_t pid = -1;
    FILE *pfile = nullptr;

    explicit Writer(const std::string &a_strFile)
    {
        int afd[2];
        if (pipe(afd) != 0)
        {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, afd[0], 0);
        // The child must not keep the write end, or its read would never see the end of the input
        // and the shell would not finish.
        posix_spawn_file_actions_addclose(&actions, afd[1]);
        // The redirection inside the loop truncates and rewrites the file for each line, so one
        // line sent is one change.
        std::string strScript = "while read l; do printf '%s' \"$l\" > '" + a_strFile + "'; done";
        const char *aszArgs[] = {"sh", "-c", strScript.c_str(), nullptr};
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, (char **)aszArgs, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(afd[0]);
        pfile = fdopen(afd[1], "w");
    }
    // Closing the pipe comes first: it ends the shell's read loop. Waiting before that would block
    // forever.
    ~Writer()
    {
        if (pfile)
        {
            fclose(pfile);
        }
        if (pid > 0)
        {
            waitpid(pid, nullptr, 0);
        }
    }
};

void MeasureDelay(benchmark::State &state, bool a_blFolder)
{
    char szDir[] = "/tmp/vellum-bench-monitor-XXXXXX";
    if (!mkdtemp(szDir))
    {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string strFile = std::string(szDir) + "/list.lst";
    // The file exists before the monitor starts, so the measured writes change a file and don't
    // create one.
    OsFileWriteFile(strFile.c_str(), "start", true, false, -1, 0, false);
    // Declared outside the block of the monitor that keeps its address, so it outlives the
    // monitor.
    Arrival arrival;
    {
        COsFile osfile;
        EOSSTS eossts = a_blFolder ? osfile.MonitorStartFolder("bench", szDir, "*.lst", OnChange, &arrival)
                                   : osfile.MonitorStart("bench", strFile.c_str(), OnChange, &arrival);
        if (eossts != OS_STS_SUCCESS)
        {
            state.SkipWithError("the monitor did not start");
            return;
        }
        Writer writer(strFile);
        uint64_t u64Round = 0;
        for (auto _ : state)
        {
            u64Round++;
            std::unique_lock<std::mutex> lock(arrival.mutex);
            // Read under the lock. A callback that arrives quickly blocks on the mutex until the
            // wait below releases it, and so is always counted after this value was taken.
            const uint64_t u64Before = arrival.u64Calls;
            auto tpStart = std::chrono::steady_clock::now();
            // The round number makes the content differ each time, which a comparison by checksum
            // needs to see a change.
            fprintf(writer.pfile, "round%llu\n", (unsigned long long)u64Round);
            // Without the flush the line would stay in this process's buffer and the wait below
            // would not end.
            fflush(writer.pfile);
            arrival.cv.wait(lock, [&] { return arrival.u64Calls > u64Before; });
            // The time covers the pipe and the shell's write as well as the monitor's own delay.
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count());
        }
        osfile.MonitorStop();
    }
    unlink(strFile.c_str());
    rmdir(szDir);
}
} // namespace

static void BM_FolderMonitorDelay(benchmark::State &state)
{
    MeasureDelay(state, true);
}
// UseManualTime makes the benchmark take the times set in the loop. The fixed 20 iterations keep
// the run short, as each one waits for the monitor.
BENCHMARK(BM_FolderMonitorDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

static void BM_FileMonitorDelay(benchmark::State &state)
{
    MeasureDelay(state, false);
}
BENCHMARK(BM_FileMonitorDelay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
