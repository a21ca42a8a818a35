#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <chrono>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "testutil.h"

namespace
{
// A plain mask: every level but 32 reaches the log.
const uint32_t kAllLevels = 1;
// A stop limit that a thread which leaves its loop never reaches, however
// slowly the machine runs.
const int32_t kNoLimitMs = 0x7fffffff;


// What a test thread reports back.
struct Probe
{
    std::atomic<int> iLoops{0};
    std::atomic<bool> blEntered{false};
    std::atomic<bool> blUnwound{false}; // set by a destructor: the stack was unwound
    std::atomic<bool> blLeft{false};    // set when the function returned by itself
    std::atomic<bool> blRelease{false};
    std::atomic<uint64_t> u64Id{0};
    std::atomic<int> iSelfResult{-1};
    OsSpinLock u64Lock = 0;
};

struct UnwindMark
{
    explicit UnwindMark(Probe *a_p) : p(a_p) {}
    ~UnwindMark() { p->blUnwound = true; }
    Probe *p;
};

Probe *ProbeOf(COsThread *a_posthread)
{
    return static_cast<Probe *>(a_posthread->GetArg());
}

// The usual loop: works on each signal or period, leaves when asked to.
uint32_t WellBehaved(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    p->u64Id = OsGetCurrentThreadId();
    p->blEntered = true;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(50, __FILE__, __LINE__);
        p->iLoops++;
    }
    p->blLeft = true;
    return 7;
}

// Never looks at its state; sleeps (a cancellation point) forever.
uint32_t IgnoresStop(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    p->blEntered = true;
    for (;;)
    {
        OsSleep(20, __FILE__, __LINE__);
    }
    return 0;
}

// Waits on its event forever, whatever the state says.
uint32_t WaitsForever(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    p->blEntered = true;
    for (;;)
    {
        a_posthread->Wait(-1, __FILE__, __LINE__);
    }
    return 0;
}

// Busy loop without any cancellation point until the test releases it.
uint32_t Stuck(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    p->blEntered = true;
    while (!p->blRelease.load())
    {
        sched_yield();
    }
    p->blLeft = true;
    return 0;
}

uint32_t Throws(COsThread *a_posthread)
{
    ProbeOf(a_posthread)->blEntered = true;
    throw std::runtime_error("boom");
}

uint32_t ExitsItself(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    p->blEntered = true;
    a_posthread->ThreadExit();
    p->blLeft = true; // never reached
    return 0;
}

uint32_t StopsItselfIgnored(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    while (!a_posthread->GetThreadId())
    {
        OsSleep(2, __FILE__, __LINE__);
    }
    a_posthread->Stop(1, 1000);
    p->iSelfResult = a_posthread->GetStatus();
    p->blEntered = true;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(50, __FILE__, __LINE__);
    }
    p->blLeft = true;
    return 0;
}

uint32_t StopsItself(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    p->blEntered = true;
    while (!p->blRelease.load())
    {
        OsSleep(2, __FILE__, __LINE__);
    }
    a_posthread->Stop(0, 1000);
    p->blLeft = true; // never reached: the stop ends the caller
    return 0;
}

// Holds a spin lock across sleeps, guarded against cancellation as the
// platform's locked sections are, and never looks at its state.
uint32_t HoldsSpinLock(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    UnwindMark mark(p);
    for (;;)
    {
        int iCancel = OsThreadCancelDisable();
        OsSyncSpinLock(&p->u64Lock);
        p->blEntered = true;
        OsSleep(30, __FILE__, __LINE__);
        OsSyncSpinUnlock(&p->u64Lock);
        OsThreadCancelRestore(iCancel);
        OsSleep(1, __FILE__, __LINE__);
    }
    return 0;
}

uint32_t ReadsAffinity(COsThread *a_posthread)
{
    Probe *p = ProbeOf(a_posthread);
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    uint64_t u64Mask = 0;
    for (int i = 0; i < 64; i++)
    {
        if (CPU_ISSET(i, &set))
        {
            u64Mask |= (uint64_t)1 << i;
        }
    }
    p->u64Id = u64Mask;
    p->blEntered = true;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(50, __FILE__, __LINE__);
    }
    return 0;
}

// "dd-hh:mm:ss.mmm-name"
bool IsThreadName(const std::string &a_str, const std::string &a_strName)
{
    const std::string strPattern = "99-99:99:99.999-";
    if (a_str.size() != strPattern.size() + a_strName.size() || a_str.substr(strPattern.size()) != a_strName)
    {
        return false;
    }
    for (size_t i = 0; i < strPattern.size(); i++)
    {
        if (strPattern[i] == '9' ? !isdigit((unsigned char)a_str[i]) : a_str[i] != strPattern[i])
        {
            return false;
        }
    }
    return true;
}

uint64_t ProcessMask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    uint64_t u64Mask = 0;
    for (int i = 0; i < 64; i++)
    {
        if (CPU_ISSET(i, &set))
        {
            u64Mask |= (uint64_t)1 << i;
        }
    }
    return u64Mask;
}
} // namespace

TEST(Thread, StartRunsStopEndsWithinLimitAndResets)
{
    LogCapture log(kAllLevels);
    Probe probe;
    COsThread thread;
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
    EXPECT_EQ(thread.GetState(), OS_THREADSTATE_RUN);
    ASSERT_EQ(thread.Start("worker", WellBehaved, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_RUNNING);
    EXPECT_EQ(thread.GetArg(), &probe);
    EXPECT_EQ(thread.IsAlive(), 2);
    ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    EXPECT_EQ(thread.GetThreadId(), probe.u64Id.load());
    EXPECT_TRUE(OsThreadExists(thread.GetThreadId()));
    EXPECT_NE(thread.GetThreadId(), OsGetCurrentThreadId());

    EXPECT_EQ(thread.Stop(0, kNoLimitMs), OS_STS_SUCCESS);
    EXPECT_TRUE(probe.blLeft.load()); // it left by itself, not by force
    EXPECT_FALSE(log.Contains("isn't terminating"));
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
    EXPECT_EQ(thread.GetState(), OS_THREADSTATE_RUN);
    EXPECT_EQ(thread.GetArg(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.IsAlive(), 1);

    EXPECT_TRUE(log.Contains("128 thr>>> starting <worker>"));
    EXPECT_TRUE(log.Contains("4 thr>>> new thread starting..."));
    bool blIdLine = false;
    bool blStopLine = false;
    for (const auto &s : log.Lines())
    {
        unsigned long long ullId = 0;
        int iHandle = 0;
        char szName[64] = {};
        if (sscanf(s.c_str(), "128 thr>>> id:%llu handle:%d name:<%63[^>]>", &ullId, &iHandle, szName) == 3)
        {
            blIdLine = ullId == probe.u64Id.load() && IsThreadName(szName, "worker");
        }
        if (sscanf(s.c_str(), "4 thr>>> stopping...<%63[^>]>", szName) == 1)
        {
            blStopLine = IsThreadName(szName, "worker");
        }
    }
    EXPECT_TRUE(blIdLine);
    EXPECT_TRUE(blStopLine);

    // The object can be started again, unnamed this time.
    Probe probe2;
    ASSERT_EQ(thread.Start(nullptr, WellBehaved, &probe2), OS_STS_SUCCESS);
    EXPECT_TRUE(log.Contains("thr>>> starting <(noname)>"));
    thread.Stop(0, kNoLimitMs);
    EXPECT_TRUE(probe2.blLeft.load());
}

TEST(Thread, StartTwiceAnswersOneAndLeavesTheRunningThread)
{
    LogCapture log(kAllLevels);
    Probe probe;
    Probe other;
    COsThread thread;
    ASSERT_EQ(thread.Start("first", WellBehaved, &probe), OS_STS_SUCCESS);
    uint64_t u64Id = thread.GetThreadId();
    EXPECT_EQ(thread.Start("second", WellBehaved, &other), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 thr>>> you're already running this thread...<"));
    EXPECT_TRUE(log.Contains("-second>"));
    EXPECT_EQ(thread.GetThreadId(), u64Id);
    EXPECT_EQ(thread.GetArg(), &probe);
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_RUNNING);
    thread.Stop(0, kNoLimitMs);
    EXPECT_FALSE(other.blEntered.load());
}

TEST(Thread, StartWithoutFunctionAnswersBadArg)
{
    LogCapture log(kAllLevels);
    COsThread thread;
    EXPECT_EQ(thread.Start("nofunc", nullptr, nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 thr>>> a_osthreadproc is NULL...<"));
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
}

TEST(Thread, StopOfNeverStartedObjectDoesNothing)
{
    LogCapture log(kAllLevels);
    COsThread thread;
    log.Clear();
    EXPECT_EQ(thread.Stop(0, 1000), OS_STS_SUCCESS);
    EXPECT_EQ(thread.Stop(1, 0), OS_STS_SUCCESS);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);

    // A second stop after a real one does nothing either.
    Probe probe;
    ASSERT_EQ(thread.Start("twice", WellBehaved, &probe), OS_STS_SUCCESS);
    thread.Stop(0, kNoLimitMs);
    log.Clear();
    thread.Stop(0, kNoLimitMs);
    EXPECT_TRUE(log.Lines().empty());
}

// Threads that do not leave are ended after the limit, not before; one that
// leaves in time is not touched.
TEST(Thread, ForcedEndOnlyAfterTheLimit)
{
    struct Case
    {
        const char *szName;
        OsThreadFunction proc;
        int32_t i32Limit;
        bool blForced;
    };
    const Case acase[] = {
        {"ignores", IgnoresStop, 300, true},
        {"waitsforever", WaitsForever, 0, true},
        {"limitzero-sleeper", IgnoresStop, 0, true},
        {"behaves", WellBehaved, kNoLimitMs, false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture log(kAllLevels);
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start(c.szName, c.proc, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
        int64_t i64Start = NowMs();
        thread.Stop(0, c.i32Limit);
        int64_t i64Elapsed = NowMs() - i64Start;
        EXPECT_EQ(log.Contains("1 thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating it...<"), c.blForced);
        if (c.blForced)
        {
            EXPECT_GE(i64Elapsed, c.i32Limit);
            EXPECT_FALSE(probe.blLeft.load());
        }
        else
        {
            EXPECT_TRUE(probe.blLeft.load());
        }
        // Forced or not, the thread is gone and its stack was unwound.
        EXPECT_TRUE(probe.blUnwound.load());
        EXPECT_FALSE(log.Contains("leaving it to end by itself"));
        EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
        EXPECT_EQ(thread.GetState(), OS_THREADSTATE_RUN);
        EXPECT_EQ(thread.IsAlive(), 1);
    }
}

// The stop request already made (state 2) is still waited for, and the
// object can be destroyed safely afterwards.
TEST(Thread, StopAfterStateTwoStillWaitsForTheThread)
{
    LogCapture log(kAllLevels);
    Probe probe;
    auto pthread = std::make_unique<COsThread>();
    ASSERT_EQ(pthread->Start("state2", IgnoresStop, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    EXPECT_EQ(pthread->SetState(OS_THREADSTATE_STOP, true), OS_STS_SUCCESS);
    EXPECT_EQ(pthread->SetState(OS_THREADSTATE_STOP, true), OS_STS_BUSY);
    int64_t i64Start = NowMs();
    pthread->Stop(0, 200);
    EXPECT_GE(NowMs() - i64Start, 200);
    EXPECT_TRUE(log.Contains("isn't terminating"));
    EXPECT_TRUE(probe.blUnwound.load());
    pthread.reset();
}

// A spin lock held in a cancellation-guarded section is never left held by a
// forced end.
TEST(Thread, ForcedEndNeverLeavesAGuardedSpinLockHeld)
{
    LogCapture log(kAllLevels);
    for (int i = 0; i < 5; i++)
    {
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("spinlock", HoldsSpinLock, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
        thread.Stop(0, 0);
        EXPECT_TRUE(probe.blUnwound.load());
        EXPECT_EQ(OsSyncSpinLockNoWait(&probe.u64Lock), OS_STS_SUCCESS);
        OsSyncSpinUnlock(&probe.u64Lock);
    }
}

TEST(Thread, CancelDisableAndRestoreNest)
{
    int iOuter = OsThreadCancelDisable();
    int iInner = OsThreadCancelDisable();
    EXPECT_NE(iOuter, iInner); // the inner call found it disabled already
    OsThreadCancelRestore(iInner);
    int iCheck = OsThreadCancelDisable();
    EXPECT_EQ(iCheck, iInner);
    OsThreadCancelRestore(iCheck);
    OsThreadCancelRestore(iOuter);
}

// A thread that never reaches a cancellation point cannot be ended: the stop
// logs, gives up after a grace and detaches instead of hanging. It runs in a
// child process, where the detached thread may outlive everything it saw.
namespace
{
[[noreturn]] void StuckScenario()
{
    auto *plog = new LogCapture(kAllLevels); // kept: the detached thread may still log
    auto *pprobe = new Probe;
    int iFailures = 0;
    auto check = [&](bool a_bl, const char *a_szWhat) {
        if (!a_bl)
        {
            fprintf(stderr, "failed: %s\n", a_szWhat);
            iFailures++;
        }
    };
    {
        COsThread thread;
        check(thread.Start("stuck", Stuck, pprobe) == OS_STS_SUCCESS, "start");
        check(WaitFor([&] { return pprobe->blEntered.load(); }), "entered");
        thread.Stop(0, 100); // returns: a hang ends the scenario by the test's time-out
        check(plog->Contains("1 thr>>> something is wrong"), "limit line");
        check(plog->Contains("1 thr>>> thread did not reach a cancellation point, leaving it to end by itself...<"), "detach line");
        check(thread.GetStatus() == OS_THREADSTATUS_IDLE, "idle");
        check(!pprobe->blLeft.load(), "still running");
    }
    // The object is gone; the thread still runs and ends cleanly once let go.
    pprobe->blRelease = true;
    check(WaitFor([&] { return pprobe->blLeft.load(); }), "left");
    OsSleep(50, __FILE__, __LINE__);
    fprintf(stderr, iFailures ? "stuck scenario failed\n" : "stuck scenario passed\n");
    fflush(stderr);
    _exit(iFailures ? 1 : 0);
}
} // namespace

TEST(ThreadDeathTest, StuckThreadIsDetachedRatherThanHang)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StuckScenario(), ::testing::ExitedWithCode(0), "stuck scenario passed");
}

TEST(Thread, StopFromOwnThread)
{
    {
        LogCapture log(kAllLevels);
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("selfignored", StopsItselfIgnored, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
        EXPECT_TRUE(log.Contains("4 thr>>> ignoring request to stop ourselves (this is okay)...<"));
        EXPECT_EQ(probe.iSelfResult.load(), OS_THREADSTATUS_RUNNING);
        EXPECT_EQ(thread.IsAlive(), 2);
        thread.Stop(0, kNoLimitMs);
        EXPECT_TRUE(probe.blLeft.load());
    }
    {
        LogCapture log(kAllLevels);
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("selfstop", StopsItself, &probe), OS_STS_SUCCESS);
        probe.blRelease = true;
        ASSERT_TRUE(WaitFor([&] { return probe.blUnwound.load(); }));
        EXPECT_TRUE(log.Contains("64 thr>>> stop called from thread it's stopping (bad programmer)...<"));
        EXPECT_TRUE(log.Contains("128 thr>>> Exiting...<"));
        EXPECT_FALSE(probe.blLeft.load());
        EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
        EXPECT_EQ(thread.GetThreadId(), 0u);
        // The object is idle and can run again.
        Probe probe2;
        ASSERT_EQ(thread.Start("again", WellBehaved, &probe2), OS_STS_SUCCESS);
        thread.Stop(0, kNoLimitMs);
        EXPECT_TRUE(probe2.blLeft.load());
    }
}

// A thread that stops its own object as soon as it runs, while Start may
// still be waiting for its start: Start answers (success when it saw the
// start, else failure when it found the object idle again), nothing is used
// after the thread let go of it (the address sanitizer's run), and the object
// runs again.
TEST(Thread, AThreadStoppingItsObjectAtOnceLeavesStartWhole)
{
    LogCapture log(kAllLevels);
    for (int i = 0; i < 20; i++)
    {
        SCOPED_TRACE(i);
        Probe probe;
        probe.blRelease = true;
        COsThread thread;
        const EOSSTS eossts = thread.Start("selfstopatonce", StopsItself, &probe);
        EXPECT_TRUE(eossts == OS_STS_SUCCESS || eossts == OS_STS_FAILURE) << eossts;
        ASSERT_TRUE(WaitFor([&] { return probe.blUnwound.load(); }));
        EXPECT_FALSE(probe.blLeft.load());
        Probe probe2;
        ASSERT_EQ(thread.Start("again", WellBehaved, &probe2), OS_STS_SUCCESS);
        thread.Stop(0, kNoLimitMs);
        EXPECT_TRUE(probe2.blLeft.load());
    }
}

// Other threads signal an object (and ask after it) while it is stopped and
// started again over and over: a signal that took the thread's shared part
// just before the stop let go of it must find it whole (a freed part was
// locked here once, and the signalling thread hung on its garbage for good).
// The address sanitizer's run catches any use of a freed part.
TEST(Thread, SignalsFromOtherThreadsNeverMeetAStoppedThreadsFreedPart)
{
    COsThread thread;
    std::atomic<bool> blDone{false};
    std::atomic<int> iSignals{0};
    auto fnSignal = [&] {
        while (!blDone.load())
        {
            thread.Signal(1);
            thread.IsAlive();
            iSignals++;
        }
    };
    std::thread signaller1(fnSignal);
    std::thread signaller2(fnSignal);
    for (int i = 0; i < 400; i++)
    {
        Probe probe;
        ASSERT_EQ(thread.Start("signalled", WellBehaved, &probe), OS_STS_SUCCESS);
        thread.Stop(0, kNoLimitMs);
        EXPECT_TRUE(probe.blLeft.load());
    }
    blDone = true;
    signaller1.join();
    signaller2.join();
    EXPECT_GT(iSignals.load(), 0);
    EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
}

TEST(Thread, WaitTimesOutAnswersSignalOnceAndWaitsAgain)
{
    LogCapture log(kAllLevels);
    COsThread thread;
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 thr>>> pod.m_hEvent is NULL..."));

    // The thread itself sleeps without the event, so the test owns it.
    Probe probe;
    ASSERT_EQ(thread.Start("waiter", IgnoresStop, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_TIMEOUT);
    EXPECT_EQ(thread.Wait(0, __FILE__, __LINE__), OS_STS_TIMEOUT);
    thread.Signal(1);
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_TIMEOUT);
    // Several signals before one wait wake it once (manual reset, cleared by the wait).
    thread.Signal(1);
    thread.Signal(1);
    EXPECT_EQ(thread.Wait(0, __FILE__, __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_TIMEOUT);
    // A cleared signal is gone.
    thread.Signal(1);
    thread.Signal(0);
    EXPECT_EQ(thread.Wait(5, __FILE__, __LINE__), OS_STS_TIMEOUT);
    // A signal from another thread wakes a wait without limit.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        thread.Signal(1);
    });
    EXPECT_EQ(thread.Wait(-1, __FILE__, __LINE__), OS_STS_SUCCESS);
    signaller.join();
    thread.Stop(0, 0);
}

TEST(Thread, ThrowingFunctionLeavesStatusIdle)
{
    LogCapture log(kAllLevels);
    Probe probe;
    COsThread thread;
    ASSERT_EQ(thread.Start("thrower", Throws, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return thread.GetStatus() == OS_THREADSTATUS_IDLE; }));
    EXPECT_TRUE(log.Contains("64 thr>>> thread crash detected..."));
    ASSERT_TRUE(WaitFor([&] { return thread.IsAlive() == 1; }));
    EXPECT_NE(thread.GetThreadId(), 0u); // handles are still held
    thread.Stop(0, 1000);
    EXPECT_TRUE(log.Contains("thr>>> stopping...<"));
    EXPECT_FALSE(log.Contains("isn't terminating"));
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.Wait(0, __FILE__, __LINE__), OS_STS_FAILURE); // the event is closed

    // A new start on an object whose thread ended by itself releases the old
    // thread first and runs anew.
    Probe again;
    ASSERT_EQ(thread.Start("thrower", Throws, &again), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return thread.GetStatus() == OS_THREADSTATUS_IDLE; }));
    Probe well;
    ASSERT_EQ(thread.Start("well", WellBehaved, &well), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return well.blEntered.load(); }));
    thread.Stop(0, kNoLimitMs);
    EXPECT_TRUE(well.blLeft.load());
}

TEST(Thread, ThreadExitAndThreadWait)
{
    LogCapture log(kAllLevels);
    {
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("exits", ExitsItself, &probe), OS_STS_SUCCESS);
        EXPECT_EQ(thread.ThreadWait(-1), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blUnwound.load(); }));
        EXPECT_FALSE(probe.blLeft.load());
        EXPECT_TRUE(log.Contains("128 thr>>> Exiting...<"));
        EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
    }
    {
        // A foreign thread cannot end the object's thread.
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("foreign", WellBehaved, &probe), OS_STS_SUCCESS);
        thread.ThreadExit();
        EXPECT_TRUE(log.Contains("1 thr>>> bad exit attempt...<"));
        EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_RUNNING);
        // Still running at the limit.
        EXPECT_EQ(thread.ThreadWait(30), OS_STS_TIMEOUT);
        // Asked to stop, it returns from its function; ThreadWait then stops it.
        EXPECT_EQ(thread.SetState(OS_THREADSTATE_STOP, true), OS_STS_SUCCESS);
        EXPECT_EQ(thread.ThreadWait(-1), OS_STS_SUCCESS);
        EXPECT_TRUE(probe.blLeft.load());
        EXPECT_EQ(thread.GetStatus(), OS_THREADSTATUS_IDLE);
        EXPECT_EQ(thread.GetState(), OS_THREADSTATE_RUN);
        EXPECT_EQ(thread.ThreadWait(10), OS_STS_SUCCESS); // no thread
    }
}

TEST(Thread, SetStateChecksAndUserValue)
{
    LogCapture log(kAllLevels);
    COsThread thread;
    EXPECT_EQ(thread.SetState(OS_THREADSTATE_STOP, true), OS_STS_FAILURE); // idle
    EXPECT_EQ(thread.GetState(), OS_THREADSTATE_RUN);
    EXPECT_EQ(thread.SetState(OS_THREADSTATE_STOP, false), OS_STS_SUCCESS);
    EXPECT_EQ(thread.GetState(), OS_THREADSTATE_STOP);
    EXPECT_EQ(thread.SetState(OS_THREADSTATE_RUN, false), OS_STS_SUCCESS);
    EXPECT_EQ(thread.GetUserValue(), 0);
    EXPECT_EQ(thread.SetUserValue(42), 42);
    EXPECT_EQ(thread.GetUserValue(), 42);
}

TEST(Thread, DestructorStopsARunningThread)
{
    LogCapture log(kAllLevels);
    Probe probe;
    {
        COsThread thread;
        ASSERT_EQ(thread.Start("destroyed", WellBehaved, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    }
    EXPECT_TRUE(probe.blLeft.load());
    EXPECT_TRUE(log.Contains("mem>>> addr:"));
}

TEST(Thread, ConcurrentStopsAreSerialised)
{
    LogCapture log(kAllLevels);
    Probe probe;
    COsThread thread;
    ASSERT_EQ(thread.Start("concurrent", WellBehaved, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    log.Clear();
    std::thread a([&] { thread.Stop(0, kNoLimitMs); });
    std::thread b([&] { thread.Stop(0, kNoLimitMs); });
    a.join();
    b.join();
    EXPECT_EQ(log.Count("thr>>> stopping...<"), 1u);
    EXPECT_TRUE(probe.blLeft.load());
}

TEST(Thread, AffinityOnASingleProcessorChangesNothing)
{
    LogCapture log(kAllLevels);
    OsThreadSetCpuTotalOverride(1);
    Probe probe;
    COsThread thread;
    EXPECT_EQ(thread.GetAffinity(), 1u);
    EXPECT_EQ(thread.SetAffinity(0), OS_STS_SUCCESS); // not even started
    EXPECT_EQ(OsThreadSetAffinity(2), OS_STS_SUCCESS);
    EXPECT_EQ(OsThreadGetStoredAffinity(), 2u);
    ASSERT_EQ(thread.Start("single", ReadsAffinity, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    EXPECT_EQ(probe.u64Id.load(), ProcessMask()); // not bound
    thread.Stop(0, kNoLimitMs);
    OsThreadStoreAffinity(0);
    OsThreadSetCpuTotalOverride(0);
}

TEST(Thread, AffinityBindsThreads)
{
    if (OsThreadCpuTotal() < 2 || __builtin_popcountll(ProcessMask()) < 2)
    {
        GTEST_SKIP() << "needs two processors";
    }
    LogCapture log(kAllLevels);
    const uint64_t u64Process = ProcessMask();
    const uint64_t u64Lowest = u64Process & (~u64Process + 1);

    // The process-wide value binds every new thread.
    OsThreadStoreAffinity(u64Lowest);
    {
        Probe probe;
        COsThread thread;
        ASSERT_EQ(thread.Start("bound", ReadsAffinity, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
        EXPECT_EQ(probe.u64Id.load(), u64Lowest);
        EXPECT_EQ(thread.GetAffinity(), u64Lowest);
        // Mask 0 stands for the object's own mask.
        EXPECT_EQ(thread.SetAffinity(0), OS_STS_SUCCESS);
        EXPECT_EQ(thread.SetAffinity(u64Process), OS_STS_SUCCESS);
        EXPECT_EQ(thread.GetAffinity(), u64Process);
        thread.Stop(0, kNoLimitMs);
        // No thread to apply it to.
        EXPECT_EQ(thread.SetAffinity(u64Process), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("64 SetThreadAffinityMask failed..."));
    }
    OsThreadStoreAffinity(0);
    {
        COsThread thread;
        EXPECT_EQ(thread.GetAffinity(), u64Process); // the process's mask, stored on first use
    }
    // The calling thread: bound, then back to the process's mask.
    std::thread worker([&] {
        EXPECT_EQ(OsThreadSetAffinity(u64Lowest), OS_STS_SUCCESS);
        EXPECT_EQ(ProcessMask(), u64Lowest);
        EXPECT_EQ(OsThreadSetAffinity(0), OS_STS_SUCCESS);
    });
    worker.join();
    EXPECT_EQ(OsThreadGetStoredAffinity(), 0u);
}

TEST(Thread, IdsAndDebugBreak)
{
    EXPECT_EQ(OsGetCurrentProcessId(), (uint64_t)getpid());
    EXPECT_TRUE(OsThreadExists(OsGetCurrentThreadId()));
    EXPECT_FALSE(OsThreadExists(0));
    OsDebugBreak(); // no debugger attached: nothing happens
}
