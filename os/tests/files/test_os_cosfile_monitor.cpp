/*
 * Checks that a file or folder monitor calls its client once for each real change and stays quiet
 * otherwise. The monitor's threads call back into a probe shared with the test thread, which waits
 * on its counters. The usual order is start, change, wait for the count, stop, and only then
 * compare the count exactly, so that a surplus call shows up. The probe or gate is declared before
 * the monitor object and so outlives it, because the threads use it until they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_cosfile.h"
#include "os_cosmem.h"
#include "testutil.h"

extern char **environ;

namespace
{
// What a callback saw, one entry per call made by the monitor's threads.
struct MonitorProbe
{
    // Atomic because the monitor's threads raise it while the test thread reads it. It counts
    // reported changes only; the initial call and failures have counters of their own.
    std::atomic<int> iCalls{0};
    std::atomic<int> iInitialCalls{0};
    std::atomic<int> iFailures{0};
    std::atomic<int> iBusyAnswers{0}; // answer OS_STS_BUSY this many times
    std::atomic<bool> blAlwaysBusy{false};
    std::atomic<bool> blCancel{false};
    std::string strMarker;            // a file whose presence each call records
    std::mutex mutex;
    // Guarded by the mutex; one entry for each call counted in iCalls, in the same order.
    std::vector<bool> vecMarkerSeen;
};

// Asks the monitor object what kind of call this is and for the client pointer given at the start,
// then sorts it: initial, failure or change. Only a change is answered according to the probe's
// settings, where cancel comes before permanent busy, and that before the counted busy answers.
EOSSTS ProbeCallback(COsFile *a_posfile)
{
    bool blInitial = false;
    EOSSTS eossts = OS_STS_SUCCESS;
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, &eossts, nullptr, &pvContext);
    MonitorProbe *pprobe = (MonitorProbe *)pvContext;
    if (blInitial)
    {
        pprobe->iInitialCalls++;
        return OS_STS_SUCCESS;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        pprobe->iFailures++;
        return OS_STS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(pprobe->mutex);
        pprobe->vecMarkerSeen.push_back(!pprobe->strMarker.empty() && access(pprobe->strMarker.c_str(), F_OK) == 0);
    }
    // Raised after the marker entry is stored, so a test that has waited for the count finds the
    // entry as well.
    pprobe->iCalls++;
    if (pprobe->blCancel)
    {
        return OS_STS_CANCEL;
    }
    if (pprobe->blAlwaysBusy)
    {
        return OS_STS_BUSY;
    }
    if (pprobe->iBusyAnswers > 0)
    {
        pprobe->iBusyAnswers--;
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

// Another process runs the shell command and is waited for.
void RunInChild(const std::string &a_strCommand)
{
    const char *aszArgs[] = {"sh", "-c", a_strCommand.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so success is 0. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, (char **)aszArgs, environ));
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << a_strCommand;
}

void WriteFile(const std::string &a_strPath, const std::string &a_strText)
{
    // The size is passed because the text may contain null bytes; one test writes 64 of them.
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(a_strPath.c_str(), a_strText.c_str(), true, false, -1, a_strText.size(), false));
}
} // namespace

TEST(OsFileMonitor, FolderMonitorSeesAnotherProcessRewriteOnceAndIgnoresSameContent)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    MonitorProbe probe;
    // Does not exist yet: its absence or presence at each call tells which change the call was
    // for.
    probe.strMarker = dir.File("c.xml");
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst;*.xml", ProbeCallback, &probe));
    // The initial call has been made by the time the start returns, so no waiting is needed.
    EXPECT_EQ(1, probe.iInitialCalls.load());

    // The shell's redirection first empties the file and then writes it, and the two steps have to
    // come out as one call.
    RunInChild("printf two > '" + dir.File("a.lst") + "'");
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));

    // The same content again and a file no pattern names: no call. Then a new
    // matching file: exactly one call, made when that file was there.
    RunInChild("printf two > '" + dir.File("a.lst") + "'");
    RunInChild("printf text > '" + dir.File("b.txt") + "'");
    RunInChild("printf '<x/>' > '" + dir.File("c.xml") + "'");
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 2; }));
    osfile.MonitorStop();
    EXPECT_EQ(2, probe.iCalls.load());
    std::lock_guard<std::mutex> guard(probe.mutex);
    ASSERT_EQ(2u, probe.vecMarkerSeen.size());
    // The first entry belongs to the rewrite of a.lst, before c.xml was there. A separate call for
    // the repeated content or for b.txt would have come before c.xml and put false into the second
    // entry.
    EXPECT_FALSE(probe.vecMarkerSeen[0]);
    EXPECT_TRUE(probe.vecMarkerSeen[1]);
}

// The monitor's own looks at the files are no writes to its watch: a look that
// woke the next one would keep reading the folder every settling time, and a
// look could fall between another writer's truncation and its write.
TEST(OsFileMonitor, TheMonitorsOwnLooksAreNoChanges)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    // Non-blocking, so that reading an empty queue returns an error at once and ends the counting
    // loop instead of hanging the test.
    const int fdWatch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(fdWatch, 0);
    // Added after a.lst was written, so that close is not counted. IN_CLOSE_WRITE comes only from
    // handles opened for writing; closing a handle opened for reading raises another event, which
    // is not watched.
    ASSERT_GE(inotify_add_watch(fdWatch, dir.Path().c_str(), IN_CLOSE_WRITE), 0);
    // The closes seen so far of handles with writing access.
    auto writingCloses = [&] {
        // Each call empties the queue, so the result covers only the closes since the previous
        // call.
        int i = 0;
        alignas(struct inotify_event) char ach[4096];
        // One read can return several events of different lengths. Each is a header followed by
        // len bytes of name, so the step to the next one adds both.
        for (ssize_t n; (n = read(fdWatch, ach, sizeof(ach))) > 0;)
            for (char *pc = ach; pc < ach + n; pc += sizeof(struct inotify_event) + ((struct inotify_event *)pc)->len)
                i += (((struct inotify_event *)pc)->mask & IN_CLOSE_WRITE) ? 1 : 0;
        return i;
    };
    MonitorProbe probe;
    COsFile osfile;
    // The snapshot is taken before the start returns.
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", ProbeCallback, &probe));
    EXPECT_EQ(0, writingCloses());
    RunInChild("printf two > '" + dir.File("a.lst") + "'");
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
    // Stopped before counting, so that looks made after the callback are covered too.
    osfile.MonitorStop();
    // The writer's close alone.
    EXPECT_EQ(1, writingCloses());
    EXPECT_EQ(1, probe.iCalls.load());
    close(fdWatch);
}

TEST(OsFileMonitor, FolderMonitorReportsADeletedFileOnceAndDropsItFromTheSnapshot)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    WriteFile(dir.File("b.lst"), "two");
    MonitorProbe probe;
    probe.strMarker = dir.File("b.lst");
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", ProbeCallback, &probe));
    ASSERT_EQ(0, unlink(dir.File("a.lst").c_str()));
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
    // The second file goes only after the first call has been seen; otherwise one look could find
    // both missing and report them together.
    ASSERT_EQ(0, unlink(dir.File("b.lst").c_str()));
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 2; }));
    osfile.MonitorStop();
    // A deleted file left in the snapshot would be found missing again at the next look and could
    // push the count above 2.
    EXPECT_EQ(2, probe.iCalls.load());
}

namespace
{
// Holds the events thread inside its first callback until the test lets go,
// so that the test's own rescans meet no other.
struct Gate
{
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by the mutex. They are needed beside the condition variable because a
    // notification sent before the other side waits would be lost.
    bool blEntered = false;
    bool blOpen = false;
};

EOSSTS GateCallback(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext);
    // The initial call has to pass: the start does not return before it is done, so holding it
    // here would keep the test from ever opening the gate.
    if (blInitial)
    {
        return OS_STS_SUCCESS;
    }
    Gate *pgate = (Gate *)pvContext;
    std::unique_lock<std::mutex> lock(pgate->mutex);
    pgate->blEntered = true;
    pgate->cv.notify_all();
    // Waiting releases the mutex, which lets the test read blEntered and later set blOpen. Once
    // open the gate stays open, so later calls pass straight through.
    pgate->cv.wait(lock, [&] { return pgate->blOpen; });
    return OS_STS_SUCCESS;
}
} // namespace

TEST(OsFileMonitor, CheckFolderHandsOutACopyOfTheSnapshot)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    Gate gate;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", GateCallback, &gate));
    // The file comes whole (renamed from a name the pattern does not take):
    // a look between its making and its write would take it as empty, and
    // the look below as changed since.
    WriteFile(dir.File("c.tmp"), "three");
    ASSERT_EQ(0, rename(dir.File("c.tmp").c_str(), dir.File("c.lst").c_str()));
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::minutes(2), [&] { return gate.blEntered; }));
    }
    OsFileMonitorItem *positem = nullptr;
    // False means nothing has changed since the last look. The events thread's own look, which led
    // to the held callback, has already taken in c.lst, so both files are unchanged here.
    EXPECT_FALSE(osfile.MonitorCheckFolder(&positem));
    std::map<std::string, int32_t> mapStates;
    for (OsFileMonitorItem *p = positem; p; p = p->posfilemonitoritemNext)
    {
        // Collected in a map so that the order of the list does not matter.
        mapStates[p->szPath] = p->i32State;
    }
    EXPECT_EQ((std::map<std::string, int32_t>{{dir.File("a.lst"), OS_FILEMONITOR_UNCHANGED}, {dir.File("c.lst"), OS_FILEMONITOR_UNCHANGED}}), mapStates);

    // A removed file leaves the snapshot with the copy; an added one comes in.
    ASSERT_EQ(0, unlink(dir.File("a.lst").c_str()));
    WriteFile(dir.File("b.lst"), "two");
    // The events thread is still held at the gate. If it were free it could take in b.lst first,
    // and this call would then return false and show the file as unchanged.
    EXPECT_TRUE(osfile.MonitorCheckFolder(&positem));
    mapStates.clear();
    for (OsFileMonitorItem *p = positem; p; p = p->posfilemonitoritemNext)
    {
        mapStates[p->szPath] = p->i32State;
    }
    EXPECT_EQ((std::map<std::string, int32_t>{{dir.File("b.lst"), OS_FILEMONITOR_ADDED}, {dir.File("c.lst"), OS_FILEMONITOR_UNCHANGED}}), mapStates);
    osfile.MonitorReleaseChanges(&positem);
    EXPECT_EQ(nullptr, positem);
    char szName[OS_PATH_SIZE];
    osfile.MonitorGetInfo(nullptr, szName, sizeof(szName), nullptr, nullptr, nullptr);
    EXPECT_EQ(dir.Path() + "/*", szName);
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        // Has to happen before the stop, as the events thread cannot end while it is blocked in
        // the callback.
        gate.blOpen = true;
        gate.cv.notify_all();
    }
    osfile.MonitorStop();
}

TEST(OsFileMonitor, FileMonitorCallsOncePerChangeOfTheFileOnly)
{
    TempDir dir;
    WriteFile(dir.File("watched.xml"), "one");
    WriteFile(dir.File("other.xml"), "one");
    MonitorProbe probe;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStart("file", dir.File("watched.xml").c_str(), ProbeCallback, &probe));
    EXPECT_EQ(1, probe.iInitialCalls.load());
    // Changed first and in the same folder: if it caused a call, the exact count at the end would
    // no longer hold.
    RunInChild("printf two >> '" + dir.File("other.xml") + "'");
    RunInChild("printf two >> '" + dir.File("watched.xml") + "'");
    // Waiting between the two appends keeps them from being merged into a single call.
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
    RunInChild("printf three >> '" + dir.File("watched.xml") + "'");
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 2; }));
    osfile.MonitorStop();
    EXPECT_EQ(2, probe.iCalls.load());
    EXPECT_EQ(0, probe.iFailures.load());
}

TEST(OsFileMonitor, FileMonitorHearsAWriterThatKeepsTheFileOpen)
{
    TempDir dir;
    WriteFile(dir.File("slots"), std::string(64, '\0'));
    MonitorProbe probe;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStart("file", dir.File("slots").c_str(), ProbeCallback, &probe));
    // A slot writer: one descriptor, writes in place, never closed meanwhile.
    const int fd = open(dir.File("slots").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Changes bytes 8 to 10 of 64, and the next write bytes 16 to 18. The length stays the same
    // and no close follows, so the monitor has to react to the write itself and compare the
    // content.
    ASSERT_EQ(3, pwrite(fd, "one", 3, 8));
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
    ASSERT_EQ(3, pwrite(fd, "two", 3, 16));
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 2; }));
    // Closing brings no new content, so the count has to stay at 2.
    close(fd);
    osfile.MonitorStop();
    EXPECT_EQ(2, probe.iCalls.load());
    EXPECT_EQ(0, probe.iFailures.load());
}

TEST(OsFileMonitor, SecondStartOnTheSameObject)
{
    TempDir dir;
    WriteFile(dir.File("a.xml"), "one");
    WriteFile(dir.File("b.xml"), "one");
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStart("file", dir.File("a.xml").c_str(), nullptr, nullptr));
    // Starting again on the path already watched succeeds. Another file or a folder is refused,
    // and the name read below shows that the first monitor is left as it was.
    EXPECT_EQ(OS_STS_SUCCESS, osfile.MonitorStart("file", dir.File("a.xml").c_str(), nullptr, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osfile.MonitorStart("file", dir.File("b.xml").c_str(), nullptr, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osfile.MonitorStartFolder("folder", dir.Path().c_str(), nullptr, nullptr, nullptr));
    char szName[OS_PATH_SIZE];
    osfile.MonitorGetInfo(nullptr, szName, sizeof(szName), nullptr, nullptr, nullptr);
    EXPECT_EQ(dir.File("a.xml"), szName);
    osfile.MonitorStop();
    // Once stopped, the object watches anything.
    EXPECT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("folder", dir.Path().c_str(), nullptr, nullptr, nullptr));
    // The same folder with a slash at its end counts as the one already watched, even though a
    // pattern is now given.
    EXPECT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("folder", (dir.Path() + "/").c_str(), "*.lst", nullptr, nullptr));
}

TEST(OsFileMonitor, MissingFileOrFolderIsNotFound)
{
    TempDir dir;
    COsFile osfile;
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osfile.MonitorStart("file", dir.File("missing").c_str(), nullptr, nullptr));
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osfile.MonitorStartFolder("folder", dir.File("missing").c_str(), nullptr, nullptr, nullptr));
    // The four starts share one object, so a failed start must leave nothing behind: a monitor in
    // use would answer OS_STS_FAILURE. A null path is treated like a missing one.
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osfile.MonitorStart("file", nullptr, nullptr, nullptr));
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osfile.MonitorStartFolder("folder", nullptr, nullptr, nullptr, nullptr));
}

TEST(OsFileMonitor, DeletingTheWatchedFileReportsNotFound)
{
    TempDir dir;
    WriteFile(dir.File("a.xml"), "one");
    MonitorProbe probe;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStart("file", dir.File("a.xml").c_str(), ProbeCallback, &probe));
    ASSERT_EQ(0, unlink(dir.File("a.xml").c_str()));
    ASSERT_TRUE(WaitFor([&] { return probe.iFailures.load() >= 1; }));
    // The status can still be read from outside the callback after the failure was reported.
    EOSSTS eossts = OS_STS_SUCCESS;
    osfile.MonitorGetInfo(nullptr, nullptr, 0, &eossts, nullptr, nullptr);
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, eossts);
}

TEST(OsFileMonitor, CancelFromTheCallbackEndsTheMonitorAndStopStillFrees)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    MonitorProbe probe;
    probe.blCancel = true;
    {
        COsFile osfile;
        ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", ProbeCallback, &probe));
        WriteFile(dir.File("a.lst"), "two");
        ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
        // Written after the client has cancelled: a monitor still at work would make a second call
        // for it.
        WriteFile(dir.File("a.lst"), "three");
        osfile.MonitorStop();
        EXPECT_EQ(1, probe.iCalls.load());
    }
}

TEST(OsFileMonitor, BusyAnswerIsRetriedUntilTheClientTakesTheChange)
{
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    MonitorProbe probe;
    // One write leads to three calls: two answered with busy and a third that takes the change.
    // After that no fourth may come.
    probe.iBusyAnswers = 2;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", ProbeCallback, &probe));
    RunInChild("printf two > '" + dir.File("a.lst") + "'");
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 3; }));
    osfile.MonitorStop();
    EXPECT_EQ(3, probe.iCalls.load());
}

TEST(OsFileMonitor, StopWhileTheClientAnswersBusyEndsTheThreadsWithoutForce)
{
    LogCapture capture(0xFFFF);
    TempDir dir;
    WriteFile(dir.File("a.lst"), "one");
    MonitorProbe probe;
    probe.blAlwaysBusy = true;
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.MonitorStartFolder("lists", dir.Path().c_str(), "*.lst", ProbeCallback, &probe));
    RunInChild("printf two > '" + dir.File("a.lst") + "'");
    // A second call for a single write shows that the monitor is repeating the call, which is the
    // state the stop has to end.
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 2; }));
    osfile.MonitorStop();
    // Neither message may be logged: the threads have to notice the stop by themselves, although
    // the client would go on answering busy for ever.
    EXPECT_FALSE(capture.Contains("terminating it"));
    EXPECT_FALSE(capture.Contains("timeout waiting for monitor thread"));
}
