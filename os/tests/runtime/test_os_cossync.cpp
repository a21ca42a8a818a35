/*
 * Exercises a 64-bit spin lock word and the COsSync events, mutexes and wait groups, within one
 * thread, between threads and between processes. The process tests fork a child that reports back
 * through its exit code or single bytes on two pipes, because a failed expectation in a forked
 * copy would not reach the parent's test run. SyncTest points the environment at a temporary
 * folder before a test body makes its first object, so tests can look for leftovers by reading the
 * object and group files straight from disk. Many checks depend on order: a byte, a flag or a
 * sleeper count shows that the other side has reached its wait or its hold before the next step
 * runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_cossync.h"
#include "os_costime.h"
#include "testutil.h"

// Passes the place of the call, so it has to stay a macro: __FILE__ and __LINE__ inside a helper
// function would name the helper instead.
#define OsSleepMs(ms) OsSleep((ms), __FILE__, __LINE__)

TEST(SpinLock, NoWaitAnswersBusyOnHeldWord)
{
    // Zero is a free word and 1 a held one without sleepers. The refused second take must leave
    // the word at exactly 1: any trace it left there would make the unlock miss 0.
    OsSpinLock lock = 0;
    EXPECT_EQ(OsSyncSpinLockNoWait(&lock), OS_STS_SUCCESS);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(OsSyncSpinLockNoWait(&lock), OS_STS_BUSY);
    EXPECT_EQ(lock, 1u);
    OsSyncSpinUnlock(&lock);
    EXPECT_EQ(lock, 0u);
}

// Contended, the lock still counts right, and neither its waits (a word
// that changed under the wait answers EAGAIN) nor its wakes touch errno: a
// caller that frees memory after a failed call reports that call's cause.
TEST(SpinLock, GuardsACounterUnderContentionAndLeavesErrnoAlone)
{
    OsSpinLock lock = 0;
    uint64_t u64Counter = 0;
    std::atomic<int> iErrnoChanged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
    {
        threads.emplace_back([&, t] {
            // A value per thread, 1000 to 1007, well away from the codes that Linux calls leave in
            // errno, so an overwritten errno cannot look like the untouched one by chance.
            const int iMine = 1000 + t;
            for (int i = 0; i < 20000; i++)
            {
                errno = iMine;
                OsSyncSpinLock(&lock);
                // Read before the unlock, so the check below covers both calls: this copy shows
                // what the take did to errno, and errno itself afterwards shows what the release
                // did.
                const int iAfterTake = errno;
                // A plain variable on purpose: only the lock keeps these additions apart. If two
                // threads were inside at once, one addition could be lost and the total would fall
                // short of 8 * 20000 = 160000.
                u64Counter++;
                OsSyncSpinUnlock(&lock);
                if (iAfterTake != iMine || errno != iMine)
                {
                    iErrnoChanged++;
                }
            }
        });
    }
    for (auto &t : threads)
    {
        t.join();
    }
    EXPECT_EQ(u64Counter, 8u * 20000u);
    EXPECT_EQ(iErrnoChanged.load(), 0);
}

namespace
{
// Threads counted asleep on a held word (its high half).
uint64_t SpinSleepers(OsSpinLock *a_plock)
{
    // Loaded atomically because the waiters change the word meanwhile. The shift drops the low
    // half: 0x0000000400000001 gives 4.
    return __atomic_load_n(a_plock, __ATOMIC_ACQUIRE) >> 32;
}

// The scheduler state letter of one of our threads ('S' asleep, 'R' running).
char ThreadState(pid_t a_tid)
{
    // The line reads like "123 (name) S 1 ...", and the name may itself hold spaces and brackets.
    // Searching for the last ')' skips the whole name, and two characters further stands the state
    // letter. A thread whose file cannot be read gives an empty string and so '?', which the
    // polling loop below simply tries again.
    std::ifstream ifs("/proc/self/task/" + std::to_string(a_tid) + "/stat");
    std::string str((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
    const size_t pos = str.rfind(')');
    return (pos != std::string::npos && pos + 2 < str.size()) ? str[pos + 2] : '?';
}
} // namespace

// Waiters of a long hold sleep in the kernel instead of taking turns on the
// processor; the release wakes them one by one and each gets the lock.
TEST(SpinLock, WaitersOfALongHoldSleepAndAllGetIn)
{
    OsSpinLock lock = 0;
    // Taken before a waiter starts, so all four find the word held and none can slip through on a
    // free lock.
    OsSyncSpinLock(&lock);
    const int iWaiters = 4;
    std::atomic<int> iInside{0};
    std::vector<std::atomic<pid_t>> vectid(iWaiters);
    std::vector<std::thread> threads;
    for (int t = 0; t < iWaiters; t++)
    {
        threads.emplace_back([&, t] {
            // Stored before the lock is asked for. By the time the main thread counts this waiter
            // as a sleeper its id is there, so the state check never looks up thread 0.
            vectid[t].store((pid_t)syscall(SYS_gettid));
            OsSyncSpinLock(&lock);
            iInside++;
            OsSyncSpinUnlock(&lock);
        });
    }
    while (SpinSleepers(&lock) != (uint64_t)iWaiters)
    {
        std::this_thread::yield();
    }
    // Counted as sleepers, each reaches the kernel's wait and stays there.
    for (int t = 0; t < iWaiters; t++)
    {
        while (ThreadState(vectid[t].load()) != 'S')
        {
            std::this_thread::yield();
        }
    }
    // The lock has been held all along, so nobody may have got in. Checked only after each waiter
    // was seen asleep, when a wrongly admitted one would already have had its chance to count
    // itself.
    EXPECT_EQ(iInside.load(), 0);
    EXPECT_EQ(OsSyncSpinLockNoWait(&lock), OS_STS_BUSY);
    OsSyncSpinUnlock(&lock);
    for (auto &t : threads)
    {
        t.join();
    }
    EXPECT_EQ(iInside.load(), iWaiters);
    // The whole word is compared, not only its held part: a sleeper count that did not return to 0
    // would show here as well.
    EXPECT_EQ(lock, 0u);
}

// A word in memory shared between processes (as a wait group's) wakes a
// waiter of the other process.
TEST(SpinLock, WakesAWaiterInAnotherProcess)
{
    // Shared and anonymous: the mapping survives the fork as the same memory in both processes,
    // where a private one would give the child its own copy of the lock. Fresh pages are zero, so
    // the word starts out free.
    void *pv = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    OsSpinLock *plock = (OsSpinLock *)pv;
    // The second 8 bytes of the page, next to the lock word. The parent writes 42 while it still
    // holds the lock, so a child that reads anything else got in too early.
    volatile uint64_t *pu64Value = (volatile uint64_t *)pv + 1;
    // Taken before the fork, so the child starts with the lock already held by the other process
    // and has to sleep for it.
    OsSyncSpinLock(plock);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        OsSyncSpinLock(plock);
        const uint64_t u64 = *pu64Value;
        OsSyncSpinUnlock(plock);
        // The exit code carries the verdict. _exit rather than exit, so that the forked copy does
        // not run the exit handlers and buffered output it inherited from the test program.
        _exit(u64 == 42 ? 0 : 1);
    }
    while (SpinSleepers(plock) != 1)
    {
        std::this_thread::yield();
    }
    *pu64Value = 42;
    OsSyncSpinUnlock(plock);
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_EQ(*plock, 0u);
    munmap(pv, 4096);
}

// ---------------------------------------------------------------------------
// Events, mutexes and wait groups.

namespace
{

// Names unique to this run, so parallel runs and tests never meet.
std::string UniqueName(const std::string &a_strWhat)
{
    // Gives names such as vtest4711_0_auto. The counter separates names within one process, and
    // the process id separates runs that happen at the same time.
    static std::atomic<int> s_iCounter{0};
    return "vtest" + std::to_string(getpid()) + "_" + std::to_string(s_iCounter++) + "_" + a_strWhat;
}

// Whether any shared object file of ours carries this kernel name; the tests
// keep the objects in their own runtime folder.
bool ObjectFileExists(const std::string &a_strKernelName)
{
    // Reads the variable at each call, so it looks in the folder that is set at that moment. The
    // error code makes a folder that does not exist an empty listing, and the answer is then false
    // instead of an exception.
    const char *szRuntime = getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(szRuntime ? szRuntime : "") + "/vellum-sync", ec))
    {
        if (!entry.is_regular_file())
        {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The zero byte at the end is part of what is searched, so a name does not match a longer
        // one that begins with it: a search for "x_1" passes over "x_10". It is built as a
        // one-character string because a "\0" literal would append nothing.
        if (strContent.find(a_strKernelName + std::string(1, '\0')) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// A child that runs until the pipe's write end closes (or a byte arrives).
struct Child
{
    // Here and in both descriptors -1 means there is nothing to reap or close, which lets Join run
    // on a child that never started or was joined before.
    pid_t pid = -1;
    int fdToChild = -1;
    int fdFromChild = -1;

    // Forks and runs a_fn in the child with its reading and its writing descriptor; what a_fn
    // returns becomes the exit code. Its local objects are destroyed on return, but things it made
    // with new are not, and the crash tests build on that. It returns void because the ASSERT
    // macros need that, so a failure inside ends Start but not the calling test.
    template <class F>
    void Start(F a_fn)
    {
        int aiToChild[2];
        int aiFromChild[2];
        ASSERT_EQ(pipe(aiToChild), 0);
        ASSERT_EQ(pipe(aiFromChild), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // The child must drop its copy of the parent's write end. As long as it held that end
            // itself, its read would never report the end of the pipe, and closing the pipe in the
            // parent would not stop it.
            close(aiToChild[1]);
            close(aiFromChild[0]);
            int iCode = a_fn(aiToChild[0], aiFromChild[1]);
            _exit(iCode);
        }
        // The same in the other direction: with the child's write end still open here, Read could
        // not tell a child that ended from one that has yet to write.
        close(aiToChild[0]);
        close(aiFromChild[1]);
        fdToChild = aiToChild[1];
        fdFromChild = aiFromChild[0];
    }
    // The child's next byte, or -1 when it ended without one.
    int Read()
    {
        char c;
        return (ReadWithin(fdFromChild, &c, 1) == 1) ? c : -1;
    }
    void Write(char c)
    {
        ASSERT_EQ(write(fdToChild, &c, 1), 1);
    }
    // Closes the pipes first and reaps second. A child blocked in ChildRead sees the end of its
    // pipe and can finish; reaping first would wait for a child that is itself waiting. Answers
    // the exit code, or 100 when the child did not exit normally. With nothing left to reap the
    // status stays 0 and so does the answer, so only the first call tells something about the
    // child.
    int Join()
    {
        if (fdToChild >= 0)
        {
            close(fdToChild);
            fdToChild = -1;
        }
        if (fdFromChild >= 0)
        {
            close(fdFromChild);
            fdFromChild = -1;
        }
        int iStatus = 0;
        if (pid > 0)
        {
            ReapWithin(pid, &iStatus);
            pid = -1;
        }
        return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 100;
    }
    ~Child()
    {
        Join();
    }
};

// Blocks until the parent writes a byte or closes its end. The close gives -1, which several
// children take as their sign to finish.
int ChildRead(int a_fd)
{
    char c;
    return (read(a_fd, &c, 1) == 1) ? c : -1;
}

void ChildWrite(int a_fd, char a_c)
{
    // A child that cannot report ends at once with 90, a code the children's functions do not
    // return themselves, so a broken pipe is told apart from a failed step.
    if (write(a_fd, &a_c, 1) != 1)
    {
        _exit(90);
    }
}

// Gives each test a temporary folder for both the group files and the runtime objects. The helpers
// read the group files as raw bytes, so they see what is really stored, independent of the COsSync
// objects under test.
class SyncTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("VPL_SYNCGROUPDIR", m_tempdir.Path().c_str(), 1);
        const char *szRuntime = getenv("XDG_RUNTIME_DIR");
        // An unset variable and an empty one are different states. The flag keeps them apart, so
        // TearDown can unset the variable again instead of leaving it empty.
        m_blHadRuntime = szRuntime != nullptr;
        m_strRuntime = szRuntime ? szRuntime : "";
        setenv("XDG_RUNTIME_DIR", m_tempdir.Path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VPL_SYNCGROUPDIR");
        if (m_blHadRuntime)
        {
            setenv("XDG_RUNTIME_DIR", m_strRuntime.c_str(), 1);
        }
        else
        {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    std::string GroupFile(const std::string &a_strGroup) const
    {
        return m_tempdir.File(a_strGroup);
    }
    // Finds the name at the start of the name array plus a_iSlot times the name size and reads up
    // to the first zero byte. A freed slot therefore answers an empty string, and a file too short
    // to hold a block answers "<short>", which matches neither a free slot nor a name from
    // UniqueName.
    std::string SlotName(const std::string &a_strGroup, int a_iSlot) const
    {
        std::ifstream in(GroupFile(a_strGroup), std::ios::binary);
        std::string strContent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (strContent.size() < sizeof(OsSyncGroup))
        {
            return "<short>";
        }
        return std::string(strContent.data() + offsetof(OsSyncGroup, aszName) + a_iSlot * OS_SYNCGROUP_NAMESIZE);
    }
    TempDir m_tempdir;
    bool m_blHadRuntime = false;
    std::string m_strRuntime;
};

} // namespace

// An auto-reset event holds at most one signal and the wait that sees it takes it away. After two
// sets the first wait succeeds at once and the second runs its full 50 ms into the timeout.
TEST_F(SyncTest, AutoResetEventWakesOneWaitPerSignal)
{
    // Named and unnamed alike: two signals on an idle event count once.
    for (bool blNamed : {true, false})
    {
        SCOPED_TRACE(blNamed ? "named" : "unnamed");
        const std::string strName = UniqueName("auto");
        COsSync sync;
        ASSERT_EQ(sync.EventCreate(blNamed ? strName.c_str() : nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_EVENT);
        EXPECT_EQ(sync.EventWait(0), OS_STS_TIMEOUT);
        EXPECT_EQ(sync.EventSet(), OS_STS_SUCCESS);
        EXPECT_EQ(sync.EventSet(), OS_STS_SUCCESS);
        EXPECT_EQ(sync.EventWait(1000), OS_STS_SUCCESS);
        EXPECT_EQ(sync.EventWait(50), OS_STS_TIMEOUT);
        // A cleared event does not wake a wait.
        sync.EventSet();
        sync.EventReset();
        EXPECT_EQ(sync.EventWait(0), OS_STS_TIMEOUT);
    }
}

// Two objects opened on one name share one state, so what one sets or resets must show through the
// other. The two successful waits in a row are the difference from an auto-reset event, where the
// second would time out.
TEST_F(SyncTest, ManualResetEventStaysSetForEveryWaitUntilReset)
{
    const std::string strName = UniqueName("manual");
    COsSync syncCreator;
    COsSync syncOpener;
    ASSERT_EQ(syncCreator.EventCreateManual(strName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(syncOpener.EventOpen(strName.c_str()), OS_STS_SUCCESS);
    EXPECT_FALSE(syncOpener.EventIsSet());
    EXPECT_EQ(syncOpener.EventWait(0), OS_STS_TIMEOUT);
    EXPECT_EQ(syncOpener.EventSet(), OS_STS_SUCCESS);
    EXPECT_TRUE(syncCreator.EventIsSet());
    EXPECT_EQ(syncCreator.EventWait(1000), OS_STS_SUCCESS);
    EXPECT_EQ(syncOpener.EventWait(1000), OS_STS_SUCCESS);
    EXPECT_TRUE(syncOpener.EventIsSet());
    // Another process sees the signal and takes nothing of it; its reset ends it.
    const pid_t pid = fork();
    if (pid == 0)
    {
        COsSync sync;
        // The answers are collected before the reset, since afterwards the event would no longer
        // be set. The parent still holds the event open, so the reset is the only change the child
        // leaves behind.
        const bool blOk = sync.EventOpen(strName.c_str()) == OS_STS_SUCCESS && sync.EventIsSet() && sync.EventWait(1000) == OS_STS_SUCCESS;
        sync.EventReset();
        _exit(blOk ? 0 : 1);
    }
    int iStatus = -1;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    EXPECT_FALSE(syncCreator.EventIsSet());
    EXPECT_EQ(syncCreator.EventWait(0), OS_STS_TIMEOUT);
    // An auto-reset event is looked at without taking its signal too.
    COsSync syncAuto;
    // EventIsSet must only look. If it took the signal, the wait with timeout 0 after it would
    // answer a timeout; the wait does take it, so the last look finds nothing.
    ASSERT_EQ(syncAuto.EventCreate(UniqueName("peek").c_str()), OS_STS_SUCCESS);
    syncAuto.EventSet();
    EXPECT_TRUE(syncAuto.EventIsSet());
    EXPECT_EQ(syncAuto.EventWait(0), OS_STS_SUCCESS);
    EXPECT_FALSE(syncAuto.EventIsSet());
}

TEST_F(SyncTest, SetWakesAWaitingThread)
{
    const std::string strName = UniqueName("thread");
    COsSync syncWaiter;
    COsSync syncSetter;
    ASSERT_EQ(syncWaiter.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(syncSetter.EventOpen(strName.c_str()), OS_STS_SUCCESS);
    EOSSTS eossts = OS_STS_FAILURE;
    char szName[64] = "";
    // The set may come before or after the thread really sleeps, and both orders must pass because
    // an event keeps its signal until a wait takes it. eossts and szName are plain variables: they
    // are read only after the join, which makes the thread's writes visible.
    std::thread thread([&] { eossts = syncWaiter.EventWait(30000, szName, sizeof(szName)); });
    EXPECT_EQ(syncSetter.EventSet(), OS_STS_SUCCESS);
    thread.join();
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(strName, szName);
}

// A failed open has to leave the object as if never used: type undefined, no handle, and no file
// behind that would make the name appear to exist. Creating with the same object at the end of
// each round proves that it can be used again.
TEST_F(SyncTest, OpenOfAMissingNameAnswersNotFoundAndLeavesNothing)
{
    LogCapture log;
    struct
    {
        EOSSYNCTYPE eossynctype;
        const char *szMessage;
    } aCase[] = {{EOSSYNCTYPE_EVENT, "sync>>> CreateEvent failed..."}, {EOSSYNCTYPE_MUTEX, "sync>>> CreateMutex failed..."}};
    for (const auto &c : aCase)
    {
        // A fresh name per round, so the event created at the end of the first round has no
        // bearing on the mutex round.
        const std::string strName = UniqueName("missing");
        COsSync sync;
        EOSSTS eossts = (c.eossynctype == EOSSYNCTYPE_EVENT) ? sync.EventOpen(strName.c_str()) : sync.MutexOpen(strName.c_str());
        EXPECT_EQ(eossts, OS_STS_FILE_NOTFOUND);
        EXPECT_TRUE(log.Contains(c.szMessage));
        EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_UNDEFINED);
        EXPECT_EQ(sync.GetHandle(), nullptr);
        EXPECT_FALSE(ObjectFileExists("Global\\" + strName));
        // Still missing for the next one, and the object is free again.
        COsSync syncAgain;
        EXPECT_EQ(syncAgain.EventOpen(strName.c_str()), OS_STS_FILE_NOTFOUND);
        EXPECT_EQ(sync.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    }
}

TEST_F(SyncTest, GlobalPrefixInAnyCaseNamesTheSameObject)
{
    const std::string strName = UniqueName("prefix");
    for (const char *szPrefix : {"", "Global\\", "GLOBAL\\", "global\\", "gLoBaL\\"})
    {
        SCOPED_TRACE(szPrefix);
        COsSync syncCreator;
        // Both objects of a round close at the end of the loop body, so each prefix meets a newly
        // made event and not a signal left from the round before.
        ASSERT_EQ(syncCreator.EventCreate(strName.c_str()), OS_STS_SUCCESS);
        COsSync syncOther;
        const std::string strOther = szPrefix + strName;
        ASSERT_EQ(syncOther.EventOpen(strOther.c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(syncOther.EventSet(), OS_STS_SUCCESS);
        EXPECT_EQ(syncCreator.EventWait(1000), OS_STS_SUCCESS);
        // The name is kept as given.
        char szName[600];
        // Two forms of the name are in play: the object answers the name its caller gave, prefix
        // and case included, while its file carries the one form "Global\" plus the rest. That
        // common form is what makes the differently spelled names meet.
        EXPECT_EQ(syncOther.GetName(szName, sizeof(szName)), OS_STS_SUCCESS);
        EXPECT_EQ(strOther, szName);
        EXPECT_TRUE(ObjectFileExists("Global\\" + strName));
    }
    // The prefix is not part of the rest of the name: a doubled one is another object.
    COsSync syncDoubled;
    EXPECT_EQ(syncDoubled.EventOpen(("Global\\Global\\" + strName).c_str()), OS_STS_FILE_NOTFOUND);
    // The last close removed the object.
    EXPECT_FALSE(ObjectFileExists("Global\\" + strName));
}

TEST_F(SyncTest, CreateOfAnExistingNameOpensIt)
{
    const std::string strName = UniqueName("existing");
    COsSync syncFirst;
    COsSync syncSecond;
    ASSERT_EQ(syncFirst.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(syncSecond.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    // Set through the second object and waited for through the first: this only succeeds when the
    // second create joined the existing event instead of making one of its own.
    syncSecond.EventSet();
    EXPECT_EQ(syncFirst.EventWait(1000), OS_STS_SUCCESS);
    // One name, one object: a mutex cannot take an event's name.
    LogCapture log;
    COsSync syncMutex;
    // The event still exists while these run, and the two calls answer differently: creating a
    // mutex over it is a failure, while opening one reports not found, because no mutex of that
    // name exists.
    EXPECT_EQ(syncMutex.MutexCreate(strName.c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("sync>>> CreateMutex failed..."));
    EXPECT_EQ(syncMutex.MutexOpen(strName.c_str()), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(syncMutex.GetType(), EOSSYNCTYPE_UNDEFINED);
}

// Runs the short form Create, Set, Wait, Reset and Close through a table. A null name is allowed
// only when creating and gives an unnamed event; an empty name is refused both ways. Only the
// refused names write the bad argument line: opening a missing name fails without it.
TEST_F(SyncTest, ApplicationFormCreatesOpensAndRefuses)
{
    LogCapture log;
    const std::string strName = UniqueName("app");
    struct
    {
        const char *szName;
        bool blCreate;
        EOSSTS eossts;
        bool blBadArgument;
    } aCase[] = {
        {"", true, OS_STS_FAILURE, true},
        {"", false, OS_STS_FAILURE, true},
        {nullptr, false, OS_STS_FAILURE, true},
        {nullptr, true, OS_STS_SUCCESS, false},
        {strName.c_str(), false, OS_STS_FILE_NOTFOUND, false},
        {strName.c_str(), true, OS_STS_SUCCESS, false},
    };
    for (const auto &c : aCase)
    {
        SCOPED_TRACE(std::string(c.szName ? c.szName : "null") + (c.blCreate ? " create" : " open"));
        // Cleared per case, or the bad argument line of an earlier case would satisfy, or spoil,
        // the check of a later one.
        log.Clear();
        COsSync sync;
        EXPECT_EQ(sync.Create(c.szName, c.blCreate), c.eossts);
        EXPECT_EQ(log.Contains("64 bad argument..."), c.blBadArgument);
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_EVENT);
            sync.Set();
            EXPECT_EQ(sync.Wait(1000), OS_STS_SUCCESS);
            sync.Set();
            sync.Reset();
            EXPECT_EQ(sync.Wait(0), OS_STS_TIMEOUT);
            sync.Close();
            EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_UNDEFINED);
        }
    }
    // An unnamed event has no name and is in no group.
    COsSync sync;
    ASSERT_EQ(sync.Create(nullptr, true), OS_STS_SUCCESS);
    // Starts as "x", so an empty result proves that the call wrote the buffer and did not just
    // leave it alone.
    char szName[16] = "x";
    EXPECT_EQ(sync.GetName(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "");
    EXPECT_EQ(sync.GetGroupName(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "");
}

// Each case brings a new object into some state and makes one wrong call, then compares the status
// and the log line. The number that ends the type messages is the object's type as the cases show
// it: 0 before a create, 1 for an event, 2 for a mutex.
TEST_F(SyncTest, MisuseIsRefusedWithItsMessage)
{
    LogCapture log(1);
    const std::string strName = UniqueName("misuse");
    const std::string strGroup = UniqueName("group");
    struct
    {
        const char *szWhat;
        std::function<EOSSTS(COsSync &)> fn;
        EOSSTS eossts;
        const char *szMessage;
    } aCase[] = {
        {"group without name", [&](COsSync &s) { return s.EventCreate("", strGroup.c_str()); }, OS_STS_FAILURE, "64 sync>>> cannot specify a group for an unnamed event..."},
        {"unnamed mutex", [&](COsSync &s) { return s.MutexCreate(nullptr); }, OS_STS_FAILURE, "64 sync>>> a mutex must have a name..."},
        {"created twice", [&](COsSync &s) { s.EventCreate(nullptr); return s.EventCreate(nullptr); }, OS_STS_FAILURE, "64 sync>>> this object is already in use..."},
        {"opened when in use", [&](COsSync &s) { s.EventCreate(strName.c_str()); return s.EventOpen(strName.c_str()); }, OS_STS_FAILURE, "64 sync>>> this object is already in use..."},
        {"open without name", [&](COsSync &s) { return s.EventOpen(""); }, OS_STS_FAILURE, "64 sync>>> a_szName is null or empty..."},
        {"wait before create", [&](COsSync &s) { return s.EventWait(0); }, OS_STS_FAILURE, "64 sync>>> sync type isn't an event...0"},
        {"clear before create", [&](COsSync &s) { s.EventReset(); return OS_STS_FAILURE; }, OS_STS_FAILURE, "64 sync>>> sync type isn't an event...0"},
        {"name buffer of size 0", [&](COsSync &s) { char sz[4]; s.EventCreate(nullptr); return s.EventWait(0, sz, 0); }, OS_STS_FAILURE,
         "64 sync>>> a_sizetName is 0 with a non-null a_szName..."},
        {"set before create", [&](COsSync &s) { return s.EventSet(); }, OS_STS_FAILURE, "1 sync>>> sync type isn't an event...0"},
        {"set on a mutex", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.EventSet(); }, OS_STS_FAILURE, "1 sync>>> sync type isn't an event...2"},
        {"event wait on a mutex", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.EventWait(0); }, OS_STS_FAILURE, "64 sync>>> sync type isn't an event...2"},
        {"mutex wait on an event", [&](COsSync &s) { s.EventCreate(nullptr); return s.MutexWait(0); }, OS_STS_FAILURE, "64 sync>>> sync type isn't a mutex...1"},
        {"event tie on a mutex", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.EventIncludeProcessId(getpid()); }, OS_STS_FAILURE,
         "64 sync>>> sync type isn't an event...2"},
        {"tie before create", [&](COsSync &s) { return s.MutexIncludeProcessId(getpid()); }, OS_STS_FAILURE, "64 sync>>> sync type isn't a mutex...0"},
        {"release of an event", [&](COsSync &s) { s.EventCreate(nullptr); return s.MutexRelease("x"); }, OS_STS_FAILURE, "64 sync>>> sync type isn't a mutex...1"},
        {"release without name", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.MutexRelease(nullptr); }, OS_STS_FAILURE, "64 sync>>> a_szName is null..."},
        {"release of another name", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.MutexRelease("other"); }, OS_STS_FAILURE, "1 sync>>> mutex not found...<other>"},
        {"release not owned", [&](COsSync &s) { s.MutexCreate(strName.c_str()); return s.MutexRelease(strName.c_str()); }, OS_STS_FAILURE, "1 sync>>> ReleaseMutex failed..."},
    };
    for (auto &c : aCase)
    {
        SCOPED_TRACE(c.szWhat);
        log.Clear();
        // A new object per case, closed at the end of the round. The cases reuse strName, first
        // for an event and later for mutexes, and an object left open from one case would make the
        // create in the next one fail.
        COsSync sync;
        // The result is that of the lambda's last call; the calls before it only prepare the
        // state. The case of a clear before create returns the failure itself, so there only the
        // log line tests anything.
        EXPECT_EQ(c.fn(sync), c.eossts);
        EXPECT_TRUE(log.Contains(c.szMessage));
    }
    // The close members leave the other type alone, with a word.
    COsSync syncMutex;
    COsSync syncEvent;
    ASSERT_EQ(syncMutex.MutexCreate(strName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(syncEvent.EventCreate(nullptr), OS_STS_SUCCESS);
    // Cleared after the setup, so the two lines looked for can only come from the close calls.
    // Each close is the wrong one for its object and must leave the type as it was.
    log.Clear();
    syncMutex.EventClose();
    syncEvent.MutexClose();
    EXPECT_TRUE(log.Contains("64 sync>>> not an event...2"));
    EXPECT_TRUE(log.Contains("64 sync>>> sync type isn't a mutex...1"));
    EXPECT_EQ(syncMutex.GetType(), EOSSYNCTYPE_MUTEX);
    EXPECT_EQ(syncEvent.GetType(), EOSSYNCTYPE_EVENT);
    // An empty object closes without a word.
    log.Clear();
    COsSync syncEmpty;
    syncEmpty.EventClose();
    syncEmpty.MutexClose();
    EXPECT_EQ(log.Count("sync>>>"), 0u);
}

TEST_F(SyncTest, TraceLinesNameTypeNameAndGroup)
{
    LogCapture log(1);
    const std::string strName = UniqueName("trace");
    const std::string strGroup = UniqueName("g");
    {
        // The inner block ends before the log is checked, because the close lines are written when
        // the objects are destroyed. Three objects live in it, hence the count of three.
        COsSync sync;
        ASSERT_EQ(sync.EventCreate(strName.c_str(), strGroup.c_str(), true), OS_STS_SUCCESS);
        COsSync syncUnnamed;
        ASSERT_EQ(syncUnnamed.EventCreate(nullptr), OS_STS_SUCCESS);
        COsSync syncOpen;
        ASSERT_EQ(syncOpen.EventOpen(strName.c_str()), OS_STS_SUCCESS);
    }
    EXPECT_TRUE(log.Contains("4 sync>>> Create(Event," + strName + "," + strGroup + ",1)"));
    EXPECT_TRUE(log.Contains("4 sync>>> Create(Event,null,null,0)"));
    EXPECT_TRUE(log.Contains("4 sync>>> Open(Event," + strName + ")"));
    EXPECT_EQ(log.Count("2 sync>>> Close..."), 3u);
    EXPECT_TRUE(log.Contains("(" + strName + ")"));
    EXPECT_TRUE(log.Contains("new COsSyncImpl"));
}

// Members take the slots in the order they join, so member i is expected in slot i. The vector
// keeps all eight alive for the whole test, since a closed member gives up its slot, and holds
// them by pointer so that its growth does not move the objects.
TEST_F(SyncTest, GroupOfEightRefusesANinthAndReusesAFreedSlot)
{
    LogCapture log;
    const std::string strGroup = UniqueName("full");
    std::vector<std::unique_ptr<COsSync>> vecMembers;
    std::vector<std::string> vecNames;
    for (int i = 0; i < 8; i++)
    {
        vecNames.push_back(UniqueName("member" + std::to_string(i)));
        vecMembers.push_back(std::make_unique<COsSync>());
        // Events and mutexes share a group.
        EOSSTS eossts = (i % 2) ? vecMembers.back()->MutexCreate(vecNames.back().c_str(), strGroup.c_str())
                                : vecMembers.back()->EventCreate(vecNames.back().c_str(), strGroup.c_str());
        ASSERT_EQ(eossts, OS_STS_SUCCESS);
        EXPECT_EQ(SlotName(strGroup, i), vecNames.back());
    }
    char szGroup[600];
    EXPECT_EQ(vecMembers[0]->GetGroupName(szGroup, sizeof(szGroup)), OS_STS_SUCCESS);
    EXPECT_EQ(strGroup, szGroup);
    const std::string strNinth = UniqueName("ninth");
    COsSync syncNinth;
    EXPECT_EQ(syncNinth.EventCreate(strNinth.c_str(), strGroup.c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 sync>>> m_possyncgroupShared is full...<" + strNinth + "> <" + strGroup + ">"));
    EXPECT_EQ(syncNinth.GetType(), EOSSYNCTYPE_UNDEFINED);
    // The refused member left nothing behind.
    EXPECT_FALSE(ObjectFileExists("Global\\" + strNinth));
    // A closed member's slot goes to the next one.
    vecMembers[3]->MutexClose();
    EXPECT_EQ(SlotName(strGroup, 3), "");
    EXPECT_EQ(syncNinth.EventCreate(strNinth.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(SlotName(strGroup, 3), strNinth);
    // The block keeps its size field.
    std::ifstream in(GroupFile(strGroup), std::ios::binary);
    // The first 8 bytes of the file are the size field. Eight joins, one close and one refusal
    // must not have disturbed it.
    uint64_t u64Size = 0;
    in.read((char *)&u64Size, sizeof(u64Size));
    EXPECT_EQ(u64Size, 4176u);
}

TEST_F(SyncTest, GroupWaitAnswersTheSignalledMembersName)
{
    const std::string strGroup = UniqueName("wait");
    const std::string astrName[3] = {UniqueName("a"), UniqueName("b"), UniqueName("c")};
    COsSync aSync[3];
    for (int i = 0; i < 3; i++)
    {
        ASSERT_EQ(aSync[i].EventCreate(astrName[i].c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    }
    char szName[600] = "";
    // Nothing is signalled yet, so this shows that joining a group does not itself count as a
    // signal.
    EXPECT_EQ(aSync[0].EventWait(30, szName, sizeof(szName)), OS_STS_TIMEOUT);
    // Any member's wait covers every member.
    for (int iSet : {1, 2, 0})
    {
        for (int iWaiter : {0, 2})
        {
            SCOPED_TRACE(std::to_string(iSet) + " by " + std::to_string(iWaiter));
            szName[0] = 0;
            ASSERT_EQ(aSync[iSet].EventSet(), OS_STS_SUCCESS);
            EXPECT_EQ(aSync[iWaiter].EventWait(5000, szName, sizeof(szName)), OS_STS_SUCCESS);
            EXPECT_EQ(astrName[iSet], szName);
            // The first wait took the signal even when it belonged to another member. A second
            // success here would mean the signal was reported but not consumed.
            EXPECT_EQ(aSync[iWaiter].EventWait(0, szName, sizeof(szName)), OS_STS_TIMEOUT);
        }
    }
    // A signal from another thread ends a wait that is already sleeping.
    std::thread thread([&] {
        OsSleepMs(50);
        aSync[2].EventSet();
    });
    EXPECT_EQ(aSync[0].EventWait(30000, szName, sizeof(szName)), OS_STS_SUCCESS);
    thread.join();
    EXPECT_EQ(astrName[2], szName);
}

TEST_F(SyncTest, GroupBlockOfTheWrongShapeIsRefused)
{
    LogCapture log;
    const std::string strName = UniqueName("shape");
    // A block whose size field is too small.
    const std::string strSmall = UniqueName("small");
    {
        // As long as a real block and zero but for the size field, so the size is the only thing
        // to object to.
        std::vector<char> vec(4176, 0);
        uint64_t u64Size = 100;
        memcpy(vec.data(), &u64Size, sizeof(u64Size));
        std::ofstream(GroupFile(strSmall), std::ios::binary).write(vec.data(), vec.size());
    }
    COsSync sync;
    EXPECT_EQ(sync.EventCreate(strName.c_str(), strSmall.c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 sync>>> mismatch detected in OsSyncGroup...100 < 4176"));
    EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_UNDEFINED);
    // A file shorter than the block is not mapped, nor grown.
    const std::string strShort = UniqueName("short");
    // 11 bytes, too few for a block. The size is checked again after the refusal, because a file
    // stretched to fit would pass as a block the next time.
    std::ofstream(GroupFile(strShort), std::ios::binary) << "not a block";
    EXPECT_EQ(sync.EventCreate(strName.c_str(), strShort.c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 sync>>> OsMemSharedAlloc failed...<" + strName + "> <" + strShort + ">"));
    EXPECT_EQ(std::filesystem::file_size(GroupFile(strShort)), 11u);
    // An empty file is a block nobody sized yet.
    const std::string strEmpty = UniqueName("empty");
    std::ofstream(GroupFile(strEmpty), std::ios::binary).flush();
    // The same object and the same member name as in both refusals: this success also shows that
    // those left neither the object in use nor the name taken.
    EXPECT_EQ(sync.EventCreate(strName.c_str(), strEmpty.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(SlotName(strEmpty, 0), strName);
}

TEST_F(SyncTest, SlotsOfEndedProcessesAreTakenAgain)
{
    // A process that ended without closing left a full group.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        _exit(0);
    }
    // Reaped first, because an ended process keeps its id until its parent has collected it and
    // could still look present to a check by id.
    ASSERT_TRUE(ReapWithin(pid));
    const std::string strGroup = UniqueName("stale");
    {
        std::vector<char> vec(4176, 0);
        OsSyncGroup *p = (OsSyncGroup *)vec.data();
        p->u64Size = 4176;
        for (int i = 0; i < OS_SYNCGROUP_SLOTS; i++)
        {
            // The process id goes into the high half and a nonzero handle into the low half, so
            // slot 0 of process 1234 holds (1234 << 32) | 1. All slots are filled this way, and
            // the create below can only succeed by taking one over.
            p->au64Handle[i] = ((uint64_t)pid << 32) | (uint64_t)(i + 1);
            snprintf(p->aszName[i], OS_SYNCGROUP_NAMESIZE, "gone%d", i);
        }
        std::ofstream(GroupFile(strGroup), std::ios::binary).write(vec.data(), vec.size());
    }
    const std::string strName = UniqueName("fresh");
    COsSync sync;
    ASSERT_EQ(sync.EventCreate(strName.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(SlotName(strGroup, 0), strName);
    // The wait passes over members that no longer exist.
    EXPECT_EQ(sync.EventWait(30), OS_STS_TIMEOUT);
    sync.EventSet();
    EXPECT_EQ(sync.EventWait(1000), OS_STS_SUCCESS);
}

TEST_F(SyncTest, WaitEndsWhenTheTiedProcessEnds)
{
    LogCapture log(1);
    Child child;
    // The child does nothing but wait for its pipe to close, so the test decides when the tied
    // process ends.
    child.Start([](int fdIn, int) { return ChildRead(fdIn) == -1 ? 0 : 1; });
    COsSync sync;
    ASSERT_EQ(sync.EventCreate(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(sync.EventIncludeProcessId((uint64_t)child.pid), OS_STS_SUCCESS);
    EXPECT_EQ(sync.EventWait(30), OS_STS_TIMEOUT);
    // Our own signal still wins while the process runs.
    sync.EventSet();
    EXPECT_EQ(sync.EventWait(1000), OS_STS_SUCCESS);
    const pid_t pid = child.pid;
    close(child.fdToChild);
    // Marked as closed, or Join would close the same number a second time and perhaps hit a
    // descriptor opened since.
    child.fdToChild = -1;
    // The child is not reaped until the Join below, so the wait has to notice the exit itself and
    // cannot rely on the process id being gone.
    EXPECT_EQ(sync.EventWait(30000), OS_STS_ENDED);
    EXPECT_TRUE(log.Contains("4 sync>>> our process died..." + std::to_string(pid)));
    EXPECT_EQ(child.Join(), 0);
    // Tying to process 0 removes the tie.
    ASSERT_EQ(sync.EventIncludeProcessId(0), OS_STS_SUCCESS);
    // The process has ended by now. Were it still tied, this wait would answer ended instead of
    // running into its timeout.
    EXPECT_EQ(sync.EventWait(30), OS_STS_TIMEOUT);
}

TEST_F(SyncTest, TieTakesABorrowedHandleAndRefusesBadOnes)
{
    LogCapture log;
    Child child;
    child.Start([](int fdIn, int) { return ChildRead(fdIn) == -1 ? 0 : 1; });
    // A descriptor that stands for the process and becomes readable when it ends. It is passed as
    // a pointer-sized handle, and the object only borrows it: the caller closes it at the end.
    int iPidFd = (int)syscall(SYS_pidfd_open, child.pid, 0);
    ASSERT_GE(iPidFd, 0);
    {
        COsSync sync;
        ASSERT_EQ(sync.EventCreate(nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(sync.EventIncludeProcessId((uint64_t)child.pid, (void *)(intptr_t)iPidFd), OS_STS_SUCCESS);
        EXPECT_EQ(sync.EventWait(30), OS_STS_TIMEOUT);
        close(child.fdToChild);
        child.fdToChild = -1;
        EXPECT_EQ(sync.EventWait(30000), OS_STS_ENDED);
        // A bad handle leaves nothing watched.
        EXPECT_EQ(sync.EventIncludeProcessId(1234, (void *)(intptr_t)-1), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("1 sync>>> OpenProcess failed...1234"));
        EXPECT_EQ(sync.EventWait(0), OS_STS_TIMEOUT);
        // 2147483632 in decimal, as the log line has it, and far above the highest process id
        // Linux gives out, so no such process can exist.
        EXPECT_EQ(sync.EventIncludeProcessId(0x7ffffff0), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("1 sync>>> OpenProcess failed...2147483632"));
    }
    // The borrowed handle is still the caller's.
    EXPECT_NE(fcntl(iPidFd, F_GETFD), -1);
    close(iPidFd);
    EXPECT_EQ(child.Join(), 0);
    COsSync syncNone;
    EXPECT_EQ(syncNone.EventCreate(nullptr), OS_STS_SUCCESS);
    syncNone.EventClose();
    log.Clear();
    syncNone.EventCreate(nullptr);
    syncNone.EventClose();
    EXPECT_FALSE(log.Contains("OpenProcess"));
}

TEST_F(SyncTest, MutexIsOwnedByItsCreatorThreadOnly)
{
    LogCapture log;
    const std::string strName = UniqueName("mutex");
    COsSync sync;
    ASSERT_EQ(sync.MutexCreate(strName.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(sync.GetType(), EOSSYNCTYPE_MUTEX);
    char szName[600] = "";
    // The first of two takes by the main thread. Together with the one below it gives a hold of
    // depth two, which the releases further down undo one at a time.
    EXPECT_EQ(sync.MutexWait(0, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strName, szName);
    // Recursive for its owner, as a kernel mutex is.
    EXPECT_EQ(sync.MutexWait(0), OS_STS_SUCCESS);
    // Another thread may not use the object at all.
    std::atomic<bool> blTimedOut{false};
    std::thread thread([&] {
        EXPECT_EQ(sync.MutexWait(0), OS_STS_FAILURE);
        EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_FAILURE);
        EXPECT_EQ(sync.MutexIncludeProcessId(getpid()), OS_STS_FAILURE);
        // With its own object it waits for the owner.
        COsSync syncOther;
        // The mutex itself is shared by name; what is bound to a thread is the COsSync object.
        // Each thread therefore opens its own one.
        ASSERT_EQ(syncOther.MutexOpen(strName.c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(syncOther.MutexWait(30), OS_STS_TIMEOUT);
        // Tells the main thread that the bounded wait has run out. If the main thread released
        // before that, the mutex could come free during those 30 ms and the expected timeout would
        // not happen.
        blTimedOut = true;
        EXPECT_EQ(syncOther.MutexWait(-1), OS_STS_SUCCESS);
        EXPECT_EQ(syncOther.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
    });
    // Held twice, it stays held after one release.
    ASSERT_TRUE(WaitFor([&] { return blTimedOut.load(); }));
    EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
    // The probe needs a thread of its own: the main thread still owns the mutex and would simply
    // be let in once more.
    std::thread threadProbe([&] {
        COsSync syncProbe;
        ASSERT_EQ(syncProbe.MutexOpen(strName.c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(syncProbe.MutexWait(0), OS_STS_TIMEOUT);
    });
    threadProbe.join();
    EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
    thread.join();
    EXPECT_TRUE(log.Contains("1 sync>>> a mutex can only be used in the thread that created it..."));
    // The other thread has taken and released the mutex by now and the main thread's two takes are
    // used up, so there is nothing left for it to release. The take and release after it show that
    // the refused call did no harm.
    EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(sync.MutexWait(0), OS_STS_SUCCESS);
    EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
}

// The mutex is held twice when its object is destroyed, and the close has to give up the whole
// hold, not one level of it.
TEST_F(SyncTest, ClosingAnOwnedMutexHandsItOn)
{
    const std::string strName = UniqueName("handon");
    auto psync = std::make_unique<COsSync>();
    ASSERT_EQ(psync->MutexCreate(strName.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(psync->MutexWait(0), OS_STS_SUCCESS);
    ASSERT_EQ(psync->MutexWait(0), OS_STS_SUCCESS);
    std::atomic<bool> blOpened{false};
    std::atomic<bool> blClosed{false};
    EOSSTS eossts = OS_STS_FAILURE;
    std::thread thread([&] {
        COsSync syncOther;
        EXPECT_EQ(syncOther.MutexOpen(strName.c_str()), OS_STS_SUCCESS);
        // Opened before the owner closes, and the owner waits for this flag. With nobody else
        // holding it, the last close would remove the mutex and the open would find nothing.
        blOpened = true;
        while (!blClosed)
        {
            OsSleepMs(1);
        }
        // A timeout of 0, so the mutex must already be free. Success also differs from the ended
        // answer that a mutex gets when its owner died holding it: a close is an orderly release.
        eossts = syncOther.MutexWait(0);
        syncOther.MutexRelease(strName.c_str());
    });
    while (!blOpened)
    {
        OsSleepMs(1);
    }
    psync.reset();
    blClosed = true;
    thread.join();
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
}

TEST_F(SyncTest, GroupMutexIsReleasedByItsName)
{
    const std::string strGroup = UniqueName("mgroup");
    const std::string strA = UniqueName("ma");
    const std::string strB = UniqueName("mb");
    COsSync syncA;
    COsSync syncB;
    ASSERT_EQ(syncA.MutexCreate(strA.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(syncB.EventCreate(strB.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    char szName[600] = "";
    // The wait takes the first free member: the mutex A in slot 0.
    EXPECT_EQ(syncA.MutexWait(0, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strA, szName);
    EXPECT_EQ(syncA.MutexRelease(strA.c_str()), OS_STS_SUCCESS);
    // Seen from the event: the mutex is a member like any other.
    COsSync syncC;
    const std::string strC = UniqueName("mc");
    ASSERT_EQ(syncC.MutexCreate(strC.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    // Called on C but answered with A, because A is free and sits in an earlier slot. The release
    // must therefore name A, the member the wait reported, and not the object it was called on.
    EXPECT_EQ(syncC.MutexWait(0, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strA, szName);
    EXPECT_EQ(syncC.MutexRelease(strA.c_str()), OS_STS_SUCCESS);
    // A was taken once and released once, so the second release of the same name has no hold to
    // end.
    EXPECT_EQ(syncC.MutexRelease(strA.c_str()), OS_STS_FAILURE);
}

// ---------------------------------------------------------------------------
// Between processes.

TEST_F(SyncTest, NamedEventSetInAChildWakesTheParent)
{
    const std::string strName = UniqueName("xevent");
    COsSync sync;
    ASSERT_EQ(sync.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    Child child;
    child.Start([&](int, int) {
        COsSync syncChild;
        if (syncChild.EventOpen(strName.c_str()) != OS_STS_SUCCESS)
        {
            return 1;
        }
        // Distinct codes tell which step failed: 1 for the open, 2 for the set. The child's object
        // closes when the lambda returns, and the signal must outlast that, since the parent may
        // start its wait later.
        return (syncChild.EventSet() == OS_STS_SUCCESS) ? 0 : 2;
    });
    EXPECT_EQ(sync.EventWait(30000), OS_STS_SUCCESS);
    EXPECT_EQ(child.Join(), 0);
    // The wait above used up the child's one signal; its exit must not add another.
    EXPECT_EQ(sync.EventWait(0), OS_STS_TIMEOUT);
}

// The parent keeps one object through both rounds while a new child takes the mutex each time.
// That the second child gets it at all shows that the first round left the mutex in order.
TEST_F(SyncTest, MutexOfAChildThatDiedIsAbandonedToTheParent)
{
    LogCapture log;
    const std::string strName = UniqueName("xmutex");
    COsSync sync;
    ASSERT_EQ(sync.MutexCreate(strName.c_str()), OS_STS_SUCCESS);
    // A bounded wait and one without limit.
    for (int32_t i32Timeout : {30000, -1})
    {
        SCOPED_TRACE(i32Timeout);
        log.Clear();
        Child child;
        child.Start([&](int fdIn, int fdOut) {
            COsSync syncChild;
            if ((syncChild.MutexOpen(strName.c_str()) != OS_STS_SUCCESS) || (syncChild.MutexWait(10000) != OS_STS_SUCCESS))
            {
                return 1;
            }
            ChildWrite(fdOut, 'h');
            ChildRead(fdIn);
            // Leaves from inside the lambda, so the destructor of syncChild does not run.
            // Returning normally would close the object and hand the mutex on properly, and the
            // parent would not see an abandoned one.
            _exit(0); // ends holding it
            return 0;
        });
        ASSERT_EQ(child.Read(), 'h');
        // The child has reported its hold and waits for its pipe, so the mutex is still taken by a
        // living process and the parent can only time out.
        EXPECT_EQ(sync.MutexWait(30), OS_STS_TIMEOUT);
        EXPECT_EQ(child.Join(), 0);
        char szName[600] = "";
        // Ended means here that the mutex was obtained although its last owner died with it. It is
        // a take like any other, so the release below is owed.
        EXPECT_EQ(sync.MutexWait(i32Timeout, szName, sizeof(szName)), OS_STS_ENDED);
        EXPECT_TRUE(log.Contains("1 sync>>> WaitForSingleObject returned WAIT_ABANDONED..."));
        EXPECT_EQ(strName, szName);
        // We own it, and it is whole again.
        EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
        // Plain success this time: the abandoned state is reported once and gone after the first
        // release.
        EXPECT_EQ(sync.MutexWait(0), OS_STS_SUCCESS);
        EXPECT_EQ(sync.MutexRelease(strName.c_str()), OS_STS_SUCCESS);
    }
}

TEST_F(SyncTest, GroupWaitIsWokenByAMemberOfAnotherProcess)
{
    const std::string strGroup = UniqueName("xgroup");
    const std::string strParent = UniqueName("parent");
    const std::string strChild = UniqueName("child");
    COsSync sync;
    ASSERT_EQ(sync.EventCreate(strParent.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    Child child;
    child.Start([&](int fdIn, int fdOut) {
        COsSync syncChild;
        if (syncChild.EventCreate(strChild.c_str(), strGroup.c_str()) != OS_STS_SUCCESS)
        {
            return 1;
        }
        // Sent after joining, so the parent does not check slot 1 or start its waits before the
        // child is a member.
        ChildWrite(fdOut, 'j');
        ChildRead(fdIn);
        if (syncChild.EventSet() != OS_STS_SUCCESS)
        {
            return 2;
        }
        // Without this stop the child would return and close its event right after the set, and
        // its member could leave the group before the parent's wait had looked at it. Join closes
        // the pipe and lets it go.
        ChildRead(fdIn); // stay until the parent has seen it
        return 0;
    });
    ASSERT_EQ(child.Read(), 'j');
    EXPECT_EQ(SlotName(strGroup, 1), strChild);
    char szName[600] = "";
    EXPECT_EQ(sync.EventWait(30, szName, sizeof(szName)), OS_STS_TIMEOUT);
    child.Write('s');
    EXPECT_EQ(sync.EventWait(30000, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strChild, szName);
    EXPECT_EQ(child.Join(), 0);
    // Its slot is free again once it closed.
    EXPECT_EQ(SlotName(strGroup, 1), "");
}

TEST_F(SyncTest, ObjectOfACrashedProcessDoesNotOutliveIt)
{
    const std::string strName = UniqueName("crashed");
    Child child;
    child.Start([&](int, int) {
        // Ends without closing, its event signalled.
        COsSync *psync = new COsSync;
        if (psync->EventCreate(strName.c_str()) != OS_STS_SUCCESS)
        {
            return 1;
        }
        psync->EventSet();
        return 0;
    });
    ASSERT_EQ(child.Join(), 0);
    // Nobody holds it, so it does not exist, and its name is removed.
    COsSync sync;
    EXPECT_EQ(sync.EventOpen(strName.c_str()), OS_STS_FILE_NOTFOUND);
    EXPECT_FALSE(ObjectFileExists("Global\\" + strName));
    // The signal of the ended process must not carry over: a new event under the old name starts
    // unsignalled, hence the timeout.
    ASSERT_EQ(sync.EventCreate(strName.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(sync.EventWait(0), OS_STS_TIMEOUT);
}

// The sweep is left to a second child, because the parent makes no object here and so cannot have
// cleaned up itself. The two names must vanish for different reasons: the left one by the sweep,
// the new one by the ordinary close when its lambda returns.
TEST_F(SyncTest, ObjectsNobodyHoldsAreSweptByTheNextProcess)
{
    const std::string strLeft = UniqueName("left");
    const std::string strNew = UniqueName("new");
    Child childCrash;
    childCrash.Start([&](int, int) {
        COsSync *psync = new COsSync;
        return (psync->EventCreate(strLeft.c_str()) == OS_STS_SUCCESS) ? 0 : 1;
    });
    ASSERT_EQ(childCrash.Join(), 0);
    // A process that makes any object clears what nobody holds.
    Child childNext;
    childNext.Start([&](int, int) {
        COsSync sync;
        return (sync.EventCreate(strNew.c_str()) == OS_STS_SUCCESS) ? 0 : 1;
    });
    ASSERT_EQ(childNext.Join(), 0);
    EXPECT_FALSE(ObjectFileExists("Global\\" + strLeft));
    EXPECT_FALSE(ObjectFileExists("Global\\" + strNew));
}

// ---------------------------------------------------------------------------
// Other users of the same machine.

namespace
{

// Where a named object's file once was: a hashed name in the machine's shared
// memory folder, the same for anyone who knew the user's id.
std::string SharedMemoryPathOf(const std::string &a_strName)
{
    // Two running 64-bit values take in each byte by xor and multiply; the second also folds its
    // upper bits down, so the two do not move in step. Together they print as 32 hex digits behind
    // the user id, at most 64 characters in all, well within the buffer.
    uint64_t u64A = 0xcbf29ce484222325ull;
    uint64_t u64B = 0x84222325cbf29ce4ull;
    for (unsigned char uc : a_strName)
    {
        u64A = (u64A ^ uc) * 0x100000001b3ull;
        u64B = (u64B ^ uc) * 0x100000001b3ull;
        u64B ^= u64B >> 29;
    }
    char sz[128];
    snprintf(sz, sizeof(sz), "/dev/shm/vellum-sync-%u-%016llx%016llx", (unsigned)geteuid(), (unsigned long long)u64A, (unsigned long long)u64B);
    return sz;
}

} // namespace

TEST_F(SyncTest, AnotherUsersFilesAndFoldersNeitherBlockNorReceiveObjects)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting as a second user needs root to switch to nobody";
    }
    // Without this the fixture's own folder would be used for groups, and the choice of a group
    // folder would not be tested.
    unsetenv("VPL_SYNCGROUPDIR");
    // A folder that everyone may write in, as /tmp is.
    TempDir tempdirShared;
    ASSERT_EQ(chmod(tempdirShared.Path().c_str(), 01777), 0);
    const std::string strOthersRuntime = tempdirShared.File("run-nobody");
    ASSERT_TRUE(PlantAsNobody({strOthersRuntime, true}));
    // Mode 0700 is what a proper runtime folder has, which leaves the owner as the one thing wrong
    // with it.
    ASSERT_EQ(chmod(strOthersRuntime.c_str(), 0700), 0);

    // Left once, for every case: the names our folders would take there.
    const std::vector<Planted> vecShared = {{strOthersRuntime, true}, {tempdirShared.File("vellum-sync"), true}, {tempdirShared.File("vellum-syncgroups"), true}};
    // Starts at 1 because entry 0, the runtime folder, was planted above and its mode already
    // changed.
    for (size_t i = 1; i < vecShared.size(); i++)
    {
        ASSERT_TRUE(PlantAsNobody(vecShared[i])) << vecShared[i].strPath;
    }

    struct Case
    {
        const char *szWhat;
        const char *szRuntime; // null: unset
    };
    const Case acase[] = {
        {"no runtime folder", nullptr},
        {"runtime folder of another user", strOthersRuntime.c_str()},
        {"runtime folder open to all", tempdirShared.Path().c_str()},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        if (c.szRuntime)
        {
            setenv("XDG_RUNTIME_DIR", c.szRuntime, 1);
        }
        else
        {
            unsetenv("XDG_RUNTIME_DIR");
        }
        const std::string strMutex = UniqueName("othermutex");
        const std::string strEvent = UniqueName("otherevent");
        const std::string strGroup = UniqueName("othergroup");
        // The machine-wide names another user can work out from ours.
        std::vector<Planted> vecPlanted = {{SharedMemoryPathOf(strMutex), false}, {SharedMemoryPathOf(strEvent), false}};
        for (const Planted &planted : vecPlanted)
        {
            ASSERT_TRUE(PlantAsNobody(planted)) << planted.strPath;
        }
        // The old groups folder has one name on the machine: a run of this
        // test beside this one (another build tree's) may have planted it
        // first (then that run checks it and removes it again).
        const Planted plantedOldGroups = {"/tmp/vellum-syncgroups-" + std::to_string(geteuid()), true};
        if (PlantAsNobody(plantedOldGroups))
        {
            vecPlanted.push_back(plantedOldGroups);
        }
        vecPlanted.insert(vecPlanted.end(), vecShared.begin(), vecShared.end());

        COsSync syncMutex;
        // The take and release show that the mutex really works with the planted names in place,
        // not merely that creating it reported success.
        EXPECT_EQ(syncMutex.MutexCreate(strMutex.c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(syncMutex.MutexWait(0), OS_STS_SUCCESS);
        EXPECT_EQ(syncMutex.MutexRelease(strMutex.c_str()), OS_STS_SUCCESS);
        COsSync syncEvent;
        EXPECT_EQ(syncEvent.EventCreate(strEvent.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
        // Another process of this user still meets the same objects.
        Child child;
        // The child picks its folder on its own from the same environment. It can only open both
        // objects if its choice is the same as the parent's.
        child.Start([&](int, int) {
            COsSync sync;
            COsSync syncOtherMutex;
            if ((sync.EventOpen(strEvent.c_str()) != OS_STS_SUCCESS) || (syncOtherMutex.MutexOpen(strMutex.c_str()) != OS_STS_SUCCESS))
            {
                return 1;
            }
            return (sync.EventSet() == OS_STS_SUCCESS) ? 0 : 2;
        });
        EXPECT_EQ(child.Join(), 0);
        char szName[600] = "";
        EXPECT_EQ(syncEvent.EventWait(30000, szName, sizeof(szName)), OS_STS_SUCCESS);
        EXPECT_EQ(strEvent, szName);

        for (const Planted &planted : vecPlanted)
        {
            // Checked while both objects are still open, so anything they had put into or over a
            // planted entry would still be there to see.
            EXPECT_TRUE(Untouched(planted)) << planted.strPath;
        }
        syncMutex.MutexClose();
        syncEvent.EventClose();
        std::error_code ec;
        for (const Planted &planted : vecPlanted)
        {
            // True for paths that do not begin with the shared folder. Those lie in machine-wide
            // places and are removed after each case; the ones inside stay, since the next case
            // needs them.
            if (planted.strPath.rfind(tempdirShared.Path(), 0) != 0)
            {
                std::filesystem::remove(planted.strPath, ec);
            }
        }
    }
}

TEST_F(SyncTest, RuntimeFolderOthersMayWriteInIsNotUsed)
{
    unsetenv("VPL_SYNCGROUPDIR");
    TempDir tempdirOpen;
    // The folder belongs to the user running the test, so its mode is the only reason to turn it
    // down. Unlike the test above, this needs no second user and no root.
    ASSERT_EQ(chmod(tempdirOpen.Path().c_str(), 0777), 0);
    setenv("XDG_RUNTIME_DIR", tempdirOpen.Path().c_str(), 1);
    const std::string strName = UniqueName("openrun");
    const std::string strGroup = UniqueName("openrungroup");
    COsSync sync;
    ASSERT_EQ(sync.EventCreate(strName.c_str(), strGroup.c_str()), OS_STS_SUCCESS);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(tempdirOpen.Path(), ec)) << "nothing of ours where others may write";
    // Turning the folder down must not part two objects of one name: the second has to find the
    // event wherever the first one went.
    COsSync syncOpen;
    EXPECT_EQ(syncOpen.EventOpen(strName.c_str()), OS_STS_SUCCESS);
}

// The pollable side of an event: readable once signalled (also when the signal
// came first), drained by a reset; a mutex has none.
TEST(OsSyncPollFd, FollowsSignalAndReset)
{
    COsSync ossyncSignalledFirst;
    ASSERT_EQ(ossyncSignalledFirst.EventCreate(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncSignalledFirst.EventSet(), OS_STS_SUCCESS);
    // The descriptor is asked for only after the signal, so it must come out readable and not just
    // follow later changes.
    const int iFirst = ossyncSignalledFirst.GetPollFd();
    ASSERT_GE(iFirst, 0);
    struct pollfd pollfdFirst = {iFirst, POLLIN, 0};
    // With a timeout of 0 poll only looks, and it answers the number of ready descriptors: 1 for
    // signalled, 0 for not.
    EXPECT_EQ(poll(&pollfdFirst, 1, 0), 1);

    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(nullptr), OS_STS_SUCCESS);
    const int iFd = ossync.GetPollFd();
    ASSERT_GE(iFd, 0);
    // A repeated call answers the same descriptor, so a caller may ask again without collecting
    // new ones, and the pollfd filled in below stays valid.
    EXPECT_EQ(ossync.GetPollFd(), iFd);
    struct pollfd pollfdEvent = {iFd, POLLIN, 0};
    EXPECT_EQ(poll(&pollfdEvent, 1, 0), 0);
    ASSERT_EQ(ossync.EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(poll(&pollfdEvent, 1, 0), 1);
    ossync.EventReset();
    EXPECT_EQ(poll(&pollfdEvent, 1, 0), 0);

    COsSync ossyncClosed;
    // Never created, so there is no event behind it and the answer is -1 rather than a descriptor.
    EXPECT_EQ(ossyncClosed.GetPollFd(), -1);
}
