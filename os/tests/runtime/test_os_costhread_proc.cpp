// Child processes of COsThread, processes and services found by name, and the
// process questions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "testutil.h"

namespace
{
// A plain mask: every level but 32 reaches the log.
const uint32_t kAllLevels = 1;
const int32_t kStdio = OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY;
// Generous limits for a loaded machine.
const int32_t kLongMs = 20000;

// A configuration store for the settings Spawn and the search read.
class StoreScope
{
public:
    StoreScope() : m_poscfg(new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "/opt/vellum/bin/vellum")) {}
    ~StoreScope() { delete m_poscfg; }
    COsCfg *operator->() { return m_poscfg; }

private:
    COsCfg *m_poscfg;
};

void WriteScript(const std::string &a_strPath, const std::string &a_strBody)
{
    FILE *pfile = fopen(a_strPath.c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fputs(("#!/bin/sh\n" + a_strBody).c_str(), pfile);
    fclose(pfile);
    chmod(a_strPath.c_str(), 0700);
}

// Every line until the child's end (13), or the first other answer.
std::vector<std::string> ReadAll(COsThread &a_osthread, EOSSTS *a_peossts = nullptr, uint32_t a_u32Size = 1024)
{
    std::vector<std::string> vec;
    std::vector<char> buffer(a_u32Size);
    for (;;)
    {
        uint32_t u32Length = 0;
        EOSSTS eossts = a_osthread.SpawnRead(buffer.data(), a_u32Size, &u32Length, kLongMs);
        if (eossts != OS_STS_SUCCESS)
        {
            if (a_peossts)
            {
                *a_peossts = eossts;
            }
            return vec;
        }
        EXPECT_EQ(strlen(buffer.data()), u32Length);
        vec.emplace_back(buffer.data(), u32Length);
    }
}

bool ProcessGone(uint64_t a_u64Pid)
{
    return kill((pid_t)a_u64Pid, 0) != 0 && errno == ESRCH;
}

std::string UserName()
{
    struct passwd *ppw = getpwuid(geteuid());
    return ppw ? ppw->pw_name : "";
}
} // namespace

// ---------------------------------------------------------------------------
// Spawn and read
// ---------------------------------------------------------------------------

TEST(Spawn, RefusesBadArgumentsAndASecondChild)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    EXPECT_EQ(osthread.Spawn(kStdio, nullptr, "x", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: a_szProgram is NULL..."));
    EXPECT_EQ(osthread.Spawn(kStdio, "/bin/sleep", nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: a_szArg0 is NULL..."));
    EXPECT_EQ(osthread.Spawn(kStdio, "/nonexistent/vellum-program", "x", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: CreateProcessW failed...</nonexistent/vellum-program>"));
    EXPECT_TRUE(log.Contains("1 Spawn: Failed to spawn...</nonexistent/vellum-program>"));

    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sleep", "sleep", "30", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.Spawn(kStdio, "/bin/sleep", "sleep", "30", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: This object already has something spawned..."));
    EXPECT_EQ(osthread.SpawnKill(kLongMs), OS_STS_SUCCESS);
    // Once the child is gone the object takes a new one.
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/echo", "echo", "again", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"again\n"});

    // Without pipes there is nothing to read.
    COsThread osthreadQuiet;
    ASSERT_EQ(osthreadQuiet.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/true", "true", nullptr), OS_STS_SUCCESS);
    char sz[16];
    uint32_t u32Length = 7;
    EXPECT_EQ(osthreadQuiet.SpawnRead(sz, sizeof(sz), &u32Length, 100), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Not set up for standard io..."));
    EXPECT_EQ(u32Length, 0u);
    EXPECT_EQ(osthreadQuiet.SpawnWait(kLongMs), OS_STS_SUCCESS);
}

TEST(Spawn, ReadsLineByLine)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    // Two lines in one write, a line in two writes, and a last line without a
    // line feed.
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c", "printf 'one\\ntwo\\n'; printf 'par'; sleep 0.3; printf 'tial\\n'; printf 'last'", nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(log.Contains("4 Spawn: regular launch"));
    EXPECT_TRUE(log.Contains("4 Spawn: command.........\"/bin/sh\" \"-c\" \"printf 'one\\ntwo\\n';"));
    EXPECT_TRUE(log.Contains("4 Spawn: directory......./bin"));
    EXPECT_TRUE(log.Contains("4 Spawn: a_lSpawnFlags...0x00000600"));
    EOSSTS eossts = OS_STS_SUCCESS;
    EXPECT_EQ(ReadAll(osthread, &eossts), (std::vector<std::string>{"one\n", "two\n", "partial\n", "last"}));
    EXPECT_EQ(eossts, OS_STS_ENDED);
    EXPECT_TRUE(log.Contains("4 Our process died..."));
    // It stays ended.
    char sz[16];
    uint32_t u32Length = 0;
    EXPECT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, 100), OS_STS_ENDED);
    EXPECT_EQ(osthread.SpawnWait(0), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnExitCode(), 0);
}

TEST(Spawn, BothStreamsAndLinesTooLongForTheCaller)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    // The second line waits for the test's mark, so it comes after the first
    // however the two are scheduled.
    TempDir tempdir;
    const std::string strMark = tempdir.File("go");
    const std::string strScript = "echo hello; while [ ! -e '" + strMark + "' ]; do sleep 0.01; done; echo oops >&2";
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c", strScript.c_str(), nullptr), OS_STS_SUCCESS);
    char sz[64];
    uint32_t u32Length = 0;
    // "hello\n" and its terminator do not fit in 6 bytes; the line stays.
    EXPECT_EQ(osthread.SpawnRead(sz, 6, &u32Length, kLongMs), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Buffer is too small...6 6"));
    EXPECT_EQ(osthread.SpawnRead(sz, 7, &u32Length, kLongMs), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "hello\n");
    EXPECT_EQ(u32Length, 6u);
    fclose(fopen(strMark.c_str(), "w"));
    EXPECT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, kLongMs), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "oops\n");
    EXPECT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, kLongMs), OS_STS_ENDED);
}

TEST(Spawn, OutputLargerThanThePipes)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    // About 600 KiB in 6,000 numbered lines, far more than a pipe holds, then
    // one line of 100,000 bytes, longer than the line buffer.
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c",
                             "i=0; while [ $i -lt 6000 ]; do echo \"line $i ........................................................................................\"; i=$((i+1)); done;"
                             " head -c 100000 /dev/zero | tr '\\0' 'a'; echo",
                             nullptr),
              OS_STS_SUCCESS);
    EOSSTS eossts = OS_STS_SUCCESS;
    std::vector<std::string> vec = ReadAll(osthread, &eossts, 70000);
    EXPECT_EQ(eossts, OS_STS_ENDED);
    ASSERT_EQ(vec.size(), 6002u);
    for (int ii = 0; ii < 6000; ii++)
    {
        ASSERT_EQ(vec[ii].rfind("line " + std::to_string(ii) + " ", 0), 0u) << vec[ii];
        ASSERT_EQ(vec[ii].back(), '\n');
    }
    // The long line comes in two pieces: a full line buffer, then the rest.
    EXPECT_EQ(vec[6000], std::string(OS_SPAWN_LINEBUFFER, 'a'));
    EXPECT_EQ(vec[6001], std::string(100000 - OS_SPAWN_LINEBUFFER, 'a') + "\n");
}

TEST(Spawn, NonZeroExitAndSignals)
{
    LogCapture log(kAllLevels);
    struct Case
    {
        const char *szScript;
        int32_t i32Exit;
    };
    const Case acase[] = {
        {"echo bye; exit 7", 7},
        {"exit 0", 0},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szScript);
        COsThread osthread;
        ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c", c.szScript, nullptr), OS_STS_SUCCESS);
        EOSSTS eossts = OS_STS_SUCCESS;
        ReadAll(osthread, &eossts);
        EXPECT_EQ(eossts, OS_STS_ENDED);
        EXPECT_EQ(osthread.SpawnWait(kLongMs), OS_STS_SUCCESS);
        EXPECT_EQ(osthread.SpawnExitCode(), c.i32Exit);
        EXPECT_EQ(osthread.SpawnRunning(), nullptr);
        EXPECT_FALSE(osthread.SpawnIsRunning());
        EXPECT_EQ(osthread.SpawnProcessId(), 0u);
    }
    // Found ended by SpawnRunning alone.
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", "exit 3", nullptr), OS_STS_SUCCESS);
    // Its end is known (not collected) before the question.
    siginfo_t siginfo;
    ASSERT_EQ(waitid(P_PID, (id_t)osthread.SpawnProcessId(), &siginfo, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(osthread.SpawnRunning(), nullptr);
    EXPECT_EQ(osthread.SpawnExitCode(), 3);
}

TEST(Spawn, ChildThatNeverEndsTimesOutIsCancelledAndKilled)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sleep", "sleep", "1000", nullptr), OS_STS_SUCCESS);
    const uint64_t u64Pid = osthread.SpawnProcessId();
    ASSERT_NE(u64Pid, 0u);
    char sz[64];
    uint32_t u32Length = 0;
    EXPECT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, 100), OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.SpawnReadRaw(sz, sizeof(sz), &u32Length, 100), OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.SpawnWait(100), OS_STS_TIMEOUT);
    EXPECT_TRUE(osthread.SpawnIsRunning());
    EXPECT_NE(osthread.SpawnRunning(), nullptr);

    // A cancel from another thread ends a read that waits without limit, and
    // every read after it.
    std::thread threadCancel([&osthread] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        osthread.SpawnCancel();
    });
    EXPECT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, -1), OS_STS_CANCEL);
    threadCancel.join();
    EXPECT_EQ(osthread.SpawnReadRaw(sz, sizeof(sz), &u32Length, -1), OS_STS_CANCEL);

    EXPECT_EQ(osthread.SpawnKill(kLongMs), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnExitCode(), 0);
    EXPECT_FALSE(osthread.SpawnIsRunning());
    EXPECT_EQ(osthread.SpawnRunning(), nullptr);
    EXPECT_TRUE(ProcessGone(u64Pid)); // ended and collected
    EXPECT_EQ(osthread.SpawnKill(0), OS_STS_SUCCESS); // nothing left to kill

    // A new child starts uncancelled.
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/echo", "echo", "fresh", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"fresh\n"});
}

TEST(Spawn, ReadRawHandsOutWhatArrivesAndWhatALineReadLeft)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c", "printf 'one\\ntwo'; sleep 0.3; printf 'three'", nullptr), OS_STS_SUCCESS);
    char sz[64];
    uint32_t u32Length = 0;
    ASSERT_EQ(osthread.SpawnRead(sz, sizeof(sz), &u32Length, kLongMs), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "one\n");
    std::string str;
    for (;;)
    {
        EOSSTS eossts = osthread.SpawnReadRaw(sz, sizeof(sz), &u32Length, kLongMs);
        if (eossts != OS_STS_SUCCESS)
        {
            EXPECT_EQ(eossts, OS_STS_ENDED);
            break;
        }
        EXPECT_EQ(strlen(sz), u32Length);
        str += sz;
    }
    EXPECT_EQ(str, "twothree");
    // At most size - 1 bytes, terminated.
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/echo", "echo", "abcdefgh", nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osthread.SpawnReadRaw(sz, 4, &u32Length, kLongMs), OS_STS_SUCCESS);
    EXPECT_EQ(u32Length, 3u);
    EXPECT_STREQ(sz, "abc");
}

TEST(Spawn, ArgumentsAreArgvEntriesNeverShellText)
{
    LogCapture log(kAllLevels);
    TempDir tempdir;
    const std::string strMark = tempdir.File("ran");
    const std::string strSemicolon = "; touch " + strMark;
    const std::string strSubst = "$(touch " + strMark + ")";
    const std::string strBackticks = "`touch " + strMark + "`";
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(kStdio, "/usr/bin/printf", "printf", "[%s]\\n", "a b", "\"q\"", strSemicolon.c_str(), strSubst.c_str(), strBackticks.c_str(), "*", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), (std::vector<std::string>{"[a b]\n", "[\"q\"]\n", "[" + strSemicolon + "]\n", "[" + strSubst + "]\n", "[" + strBackticks + "]\n", "[*]\n"}));
    struct stat st;
    EXPECT_NE(stat(strMark.c_str(), &st), 0);

    // Without quotes an argument splits by the command-line rules.
    ASSERT_EQ(osthread.Spawn(kStdio | OS_SPAWNFLAGS_NOQUOTES, "/usr/bin/printf", "printf", "[%s]\\n", "a  \"b c\"\td\\\"e \"f\"\"g\" h\\\\i \\\\\\\\\"j k\"", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), (std::vector<std::string>{"[a]\n", "[b c]\n", "[d\"e]\n", "[f\"g]\n", "[h\\\\i]\n", "[\\\\j k]\n"}));
    EXPECT_TRUE(log.Contains("4 Spawn: command.........\"/usr/bin/printf\" [%s]\\n a  \"b c\""));

    // An empty argument ends the list, and 31 is the most.
    ASSERT_EQ(osthread.Spawn(kStdio, "/usr/bin/printf", "printf", "[%s]\\n", "a", "", "b", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"[a]\n"});
    ASSERT_EQ(osthread.Spawn(kStdio, "/usr/bin/printf", "printf", "%s\\n", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23", "24", "25", "26", "27", "28", "29", "30", "31", "32", nullptr),
              OS_STS_SUCCESS);
    std::vector<std::string> vec = ReadAll(osthread);
    ASSERT_EQ(vec.size(), 30u); // the format and 30 values
    EXPECT_EQ(vec.back(), "30\n");
    // A counted list keeps an empty argument and those after it; a null entry
    // or more than 31 is refused.
    const char *apszEmpty[] = {"[%s]\n", "a", "", "b"};
    ASSERT_EQ(osthread.SpawnList(kStdio, "/usr/bin/printf", apszEmpty, 4), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), (std::vector<std::string>{"[a]\n", "[]\n", "[b]\n"}));
    const char *apszNull[] = {"[%s]\n", nullptr};
    EXPECT_EQ(osthread.SpawnList(kStdio, "/usr/bin/printf", apszNull, 2), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: argument 1 is NULL..."));
    EXPECT_EQ(osthread.SpawnList(kStdio, "/usr/bin/printf", apszEmpty, OS_SPAWN_MAXARGS + 1), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: bad argument list...32"));

    // A command line too long for the buffer is refused.
    const std::string strLong(OS_SPAWN_COMMANDSIZE, 'x');
    EXPECT_EQ(osthread.Spawn(kStdio, "/usr/bin/printf", "printf", strLong.c_str(), nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Spawn: command line too long...</usr/bin/printf>"));
}

TEST(Spawn, ChildRunsInItsProgramsFolderWithOnlyItsStandardStreams)
{
    LogCapture log(kAllLevels);
    TempDir tempdir;
    const std::string strBin = tempdir.File("bin");
    mkdir(strBin.c_str(), 0700);
    // The shell keeps its script open at 10; everything else it lists came
    // with it. No pipeline: the shell holds a pipe's ends for a moment after it
    // starts the command that lists them, so that would see them.
    WriteScript(strBin + "/where", "pwd\nls /proc/$$/fd\n");
    // A descriptor of ours that is not close-on-exec must not reach the child.
    int iOpen = open("/dev/null", O_RDONLY);
    ASSERT_GE(iOpen, 0);
    int iLeak = fcntl(iOpen, F_DUPFD, 50);
    close(iOpen);
    ASSERT_GE(iLeak, 50);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(kStdio, (strBin + "/where").c_str(), "where", nullptr), OS_STS_SUCCESS);
    std::vector<std::string> vec = ReadAll(osthread);
    close(iLeak);
    vec.erase(std::remove(vec.begin(), vec.end(), std::string("10\n")), vec.end());
    ASSERT_FALSE(vec.empty());
    EXPECT_EQ(vec[0], strBin + "\n");
    EXPECT_EQ(std::vector<std::string>(vec.begin() + 1, vec.end()), (std::vector<std::string>{"0\n", "1\n", "2\n"}));

    // A program without a folder is searched in PATH and keeps our folder.
    ASSERT_EQ(osthread.Spawn(kStdio, "echo", "echo", "from PATH", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"from PATH\n"});
    EXPECT_TRUE(log.Contains("4 Spawn: directory.......(none)"));
}

namespace
{
std::atomic<int> s_iHookCalls{0};
std::atomic<bool> s_blHookOrder{true};
void ExportHook(bool a_blExport)
{
    int iCall = s_iHookCalls++;
    if ((iCall % 2 == 0) != a_blExport)
    {
        s_blHookOrder = false;
    }
    if (a_blExport)
    {
        setenv("VELLUMTEST_SPAWNARGS", "exported", 1);
    }
    else
    {
        unsetenv("VELLUMTEST_SPAWNARGS");
    }
}
} // namespace

TEST(Spawn, ArgumentsAreExportedOnlyAroundTheStart)
{
    // Counted from this test's start, also when it runs again.
    s_iHookCalls = 0;
    s_blHookOrder = true;
    LogCapture log(kAllLevels);
    OsThreadSetSpawnEnvironmentHook(&ExportHook);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(kStdio, "/bin/sh", "sh", "-c", "echo \"[$VELLUMTEST_SPAWNARGS]\"", nullptr), OS_STS_SUCCESS);
    OsThreadSetSpawnEnvironmentHook(nullptr);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{"[exported]\n"});
    EXPECT_EQ(s_iHookCalls.load(), 2);
    EXPECT_TRUE(s_blHookOrder.load());
    EXPECT_EQ(getenv("VELLUMTEST_SPAWNARGS"), nullptr);
}

namespace
{
std::atomic<int64_t> s_i64ConsoleUid{-1};

bool TestConsoleUser(uint32_t *a_pu32Uid)
{
    const int64_t i64 = s_i64ConsoleUid.load();
    if (i64 < 0)
    {
        return false;
    }
    *a_pu32Uid = (uint32_t)i64;
    return true;
}

// Sets who is logged on at the console for the life of the object.
struct ConsoleUser
{
    explicit ConsoleUser(int64_t a_i64Uid)
    {
        s_i64ConsoleUid.store(a_i64Uid);
        OsThreadSetConsoleUserFunction(&TestConsoleUser);
    }
    ~ConsoleUser() { OsThreadSetConsoleUserFunction(nullptr); }
};

int64_t NobodyUid()
{
    const struct passwd *ppasswd = getpwnam("nobody");
    return ppasswd ? (int64_t)ppasswd->pw_uid : -1;
}
} // namespace

TEST(Spawn, FromAServiceRunsAsTheConsoleUser)
{
    if (geteuid() != 0 || NobodyUid() < 0)
    {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    struct Case
    {
        const char *szName;
        int64_t i64Console;
        uint32_t u32Flags;
        const char *szExpected;
        const char *szLog;
    };
    const std::string strNobody = "nobody " + std::to_string(NobodyUid()) + " " + getpwnam("nobody")->pw_dir + "\n";
    const Case acase[] = {
        {"ConsoleUser", NobodyUid(), OS_SPAWNFLAGS_FROMSERVICE, strNobody.c_str(), "4 hSessionToken="},
        {"NobodyLoggedOn", -1, OS_SPAWNFLAGS_FROMSERVICE, "root 0", "4 pfnwtsqueryusertoken failed...0"},
        {"SessionZero", NobodyUid(), OS_SPAWNFLAGS_SESSIONTOKEN | OS_SPAWNFLAGS_NODESKTOP, "root 0", "4 Spawn: service launch (xp"},
    };
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szName);
        ConsoleUser consoleuser(k.i64Console);
        LogCapture log(kAllLevels);
        COsThread osthread;
        const char *szScript = "echo \"$(id -un) $(id -u) $HOME\" > \"$0\"";
        TempDir tempdir;
        chmod(tempdir.Path().c_str(), 0777);
        const std::string strOut = tempdir.File("who.txt");
        ASSERT_EQ(OS_STS_SUCCESS, osthread.Spawn(k.u32Flags | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", szScript, strOut.c_str(), nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, osthread.SpawnWait(120000));
        EXPECT_EQ(0, osthread.SpawnExitCode());
        const std::string strWho = ReadWholeFile(strOut);
        EXPECT_EQ(0u, strWho.find(k.szExpected)) << strWho;
        EXPECT_TRUE(log.Contains(k.szLog));
    }
}

TEST(Spawn, OnlyRootMayLaunchAsAnotherUser)
{
    if (geteuid() != 0 || NobodyUid() < 0)
    {
        GTEST_SKIP() << "needs root and the user nobody";
    }
    ConsoleUser consoleuser(0);
    const int iRc = RunAsNobody([] {
        COsThread osthread;
        // From a service without the right to change users: the caller's own.
        if (osthread.Spawn(OS_SPAWNFLAGS_FROMSERVICE | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", "test $(id -u) -ne 0", nullptr) != OS_STS_SUCCESS ||
            osthread.SpawnWait(120000) != OS_STS_SUCCESS || osthread.SpawnExitCode() != 0)
        {
            return 1;
        }
        // Session zero is the system's own user: refused.
        return osthread.Spawn(OS_SPAWNFLAGS_SESSIONTOKEN | OS_SPAWNFLAGS_NORETRY, "/bin/true", "true", nullptr) == OS_STS_FAILURE ? 0 : 2;
    });
    EXPECT_EQ(0, iRc);
}

TEST(Spawn, FlagsForSessionsAndConsoles)
{
    ConsoleUser consoleuser(-1);
    LogCapture log(kAllLevels);
    COsThread osthread;
    // A child asked for in the user's session runs as this user.
    ASSERT_EQ(osthread.Spawn(kStdio | OS_SPAWNFLAGS_FROMSERVICE, "/usr/bin/id", "id", "-un", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(osthread), std::vector<std::string>{UserName() + "\n"});
    EXPECT_TRUE(log.Contains("4 Spawn: service launch"));
    EXPECT_TRUE(log.Contains("4 OS_SPAWNFLAGS_FROMSERVICE requested..."));
    EXPECT_TRUE(log.Contains("4 Spawn: attributes......0x00000420"));
    EXPECT_TRUE(log.Contains("4 Spawn: desktop.........WinSta0\\Default"));
    // Detached: a session of its own.
    log.Clear();
    ASSERT_EQ(osthread.Spawn(kStdio | OS_SPAWNFLAGS_DETACHED | OS_SPAWNFLAGS_NODESKTOP, "/bin/sh", "sh", "-c", "ps -o sid= -p $$", nullptr), OS_STS_SUCCESS);
    std::vector<std::string> vec = ReadAll(osthread);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_NE(atoll(vec[0].c_str()), (long long)getsid(0));
    EXPECT_TRUE(log.Contains("4 Spawn: attributes......0x00000028"));
    EXPECT_TRUE(log.Contains("4 Spawn: desktop........."));
    EXPECT_FALSE(log.Contains("4 Spawn: desktop.........WinSta0"));
}

namespace
{
// Holds Spawn, just after it created the child and before its running check,
// until a child of this process has ended (not collected: the check still
// finds it), so that the check meets a child known to have ended however
// slowly the machine runs.
void WaitForTheChildsEnd(bool a_blExport)
{
    if (!a_blExport)
    {
        siginfo_t siginfo;
        while (waitid(P_ALL, 0, &siginfo, WEXITED | WNOWAIT) != 0 && errno == EINTR)
        {
        }
    }
}
} // namespace

// With the configured attempts (three by default) a child that ends at once
// is started again; one that keeps running is taken.
TEST(Spawn, RetriesAChildThatEndsAtOnce)
{
    StoreScope store;
    TempDir tempdir;
    const std::string strCount = tempdir.File("count");
    const std::string strScript = tempdir.File("once");
    WriteScript(strScript, "echo started >> '" + strCount + "'\n");
    struct Case
    {
        const char *szRetry; // null: the default
        int32_t i32Flags;
        EOSSTS eossts;
        int iStarts;
    };
    const Case acase[] = {
        {nullptr, OS_SPAWNFLAGS_STDIO, OS_STS_FAILURE, 3},
        {"2", OS_SPAWNFLAGS_STDIO, OS_STS_FAILURE, 2},
        {"0", OS_SPAWNFLAGS_STDIO, OS_STS_SUCCESS, 1},
        {nullptr, OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, OS_STS_SUCCESS, 1},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szRetry ? c.szRetry : "default");
        LogCapture log(kAllLevels);
        unlink(strCount.c_str());
        if (c.szRetry)
        {
            store->Set(1, OS_CFGTAG_FORCESPAWNRETRY, c.szRetry);
        }
        else
        {
            store->Reload();
        }
        COsThread osthread;
        OsThreadSetSpawnEnvironmentHook(&WaitForTheChildsEnd);
        EXPECT_EQ(osthread.Spawn(c.i32Flags, strScript.c_str(), "once", nullptr), c.eossts);
        OsThreadSetSpawnEnvironmentHook(nullptr);
        EXPECT_EQ(osthread.SpawnWait(kLongMs), OS_STS_SUCCESS);
        std::string strStarts = ReadWholeFile(strCount);
        EXPECT_EQ((int)std::count(strStarts.begin(), strStarts.end(), '\n'), c.iStarts);
        if (c.eossts == OS_STS_FAILURE)
        {
            EXPECT_EQ(log.Count("Retry the spawn for...<" + strScript + ">"), (size_t)c.iStarts);
            EXPECT_EQ(log.Count("1 WAIT_OBJECT_0..."), (size_t)c.iStarts);
            EXPECT_EQ(log.Count(" <" + strScript + ">"), (size_t)c.iStarts); // the WAIT_OBJECT_0 lines
            EXPECT_TRUE(log.Contains("1 Retry count exceeded..."));
        }
        else
        {
            EXPECT_FALSE(log.Contains("Retry"));
        }
    }
    store->Reload();
    LogCapture log(kAllLevels);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_STDIO, "/bin/sleep", "sleep", "1000", nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(osthread.SpawnIsRunning());
    EXPECT_TRUE(log.Contains("4 Spawn: a_lSpawnFlags...0x00000480"));
    osthread.SpawnKill(kLongMs);
}

// ---------------------------------------------------------------------------
// The process handle and COsSync
// ---------------------------------------------------------------------------

TEST(SpawnHandle, TiesAnEventToTheChild)
{
    LogCapture log(kAllLevels);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "1000", nullptr), OS_STS_SUCCESS);
    void *hProcess = osthread.SpawnRunning();
    ASSERT_NE(hProcess, nullptr);
    EXPECT_TRUE(OsProcessHandleIsRunning(hProcess));
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(ossync.EventIncludeProcessId(osthread.SpawnProcessId(), hProcess), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(100), OS_STS_TIMEOUT);
    // The event still answers its own signal.
    ossync.EventSet();
    EXPECT_EQ(ossync.EventWait(kLongMs), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnKill(kLongMs), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(kLongMs), OS_STS_ENDED);
    EXPECT_FALSE(OsProcessHandleIsRunning(hProcess));
    // The handle stays ours (open) until the next Spawn.
    EXPECT_NE(fcntl((int)(intptr_t)hProcess, F_GETFD), -1);
    ossync.EventClose();
    EXPECT_NE(fcntl((int)(intptr_t)hProcess, F_GETFD), -1); // borrowed, not closed by the event

    // A child that ends by itself ends a wait on another thread.
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "0.3", nullptr), OS_STS_SUCCESS);
    hProcess = osthread.SpawnRunning();
    ASSERT_NE(hProcess, nullptr);
    COsSync ossync2;
    ASSERT_EQ(ossync2.EventCreate(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(ossync2.EventIncludeProcessId(osthread.SpawnProcessId(), hProcess), OS_STS_SUCCESS);
    std::atomic<int> iWait{-1};
    std::thread threadWait([&ossync2, &iWait] { iWait = ossync2.EventWait(kLongMs); });
    threadWait.join();
    EXPECT_EQ(iWait.load(), OS_STS_ENDED);
    EXPECT_EQ(osthread.SpawnWait(kLongMs), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SpawnExitCode(), 0);
    EXPECT_EQ(OsProcessHandleIsRunning(nullptr), false);
}

// ---------------------------------------------------------------------------
// Processes found by name
// ---------------------------------------------------------------------------

class FindProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strFolder = m_tempdir.File("bin");
        mkdir(m_strFolder.c_str(), 0700);
        // A name of this test program's own: tests may run side by side.
        m_strName = "vellumfind" + std::to_string(getpid());
        m_strProgram = m_strFolder + "/" + m_strName;
        // A copy of sleep under a name of our own.
        ASSERT_EQ(RunShell("cp /bin/sleep '" + m_strProgram + "'"), 0);
        for (COsThread &osthread : m_aosthread)
        {
            ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, m_strProgram.c_str(), m_strName.c_str(), "1000", nullptr), OS_STS_SUCCESS);
            m_setPids.insert(osthread.SpawnProcessId());
        }
    }
    void TearDown() override
    {
        for (COsThread &osthread : m_aosthread)
        {
            osthread.SpawnKill(kLongMs);
        }
        OsThreadShutdown();
    }
    std::set<uint64_t> Found(const char *a_szName, int32_t a_i32Count, const char *a_szUser = nullptr, uint8_t a_u8Substring = 0, EOSSTS *a_peossts = nullptr)
    {
        std::vector<uint64_t> vec((size_t)std::max(a_i32Count, 1) + 1, 0xdeadbeef);
        EOSSTS eossts = FindProcessByName(a_szName, 0, vec.data(), a_i32Count, a_szUser, a_u8Substring);
        if (a_peossts)
        {
            *a_peossts = eossts;
        }
        EXPECT_EQ(vec[(size_t)std::max(a_i32Count, 1)], 0xdeadbeefu); // nothing past the array
        std::set<uint64_t> set;
        for (int32_t ii = 0; ii < a_i32Count; ii++)
        {
            if (vec[(size_t)ii])
            {
                set.insert(vec[(size_t)ii]);
            }
        }
        EXPECT_EQ(eossts == OS_STS_SUCCESS, !set.empty());
        return set;
    }

    TempDir m_tempdir;
    std::string m_strFolder;
    std::string m_strName;
    std::string m_strProgram;
    COsThread m_aosthread[2];
    std::set<uint64_t> m_setPids;
};

TEST_F(FindProcess, ByImageName)
{
    LogCapture log(kAllLevels);
    EXPECT_EQ(FindProcessByName(nullptr, 0, nullptr, 0, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_szName is null..."));

    const char *sz = m_strName.c_str();
    EXPECT_EQ(Found(sz, 8), m_setPids);
    EXPECT_EQ(Found(("nothere|" + m_strName).c_str(), 8), m_setPids);
    EXPECT_EQ(Found(("a|b|c|" + m_strName).c_str(), 8), m_setPids);
    EXPECT_EQ(Found(("a|b|c|d|" + m_strName).c_str(), 8), std::set<uint64_t>{}); // only four names count
    EXPECT_EQ(Found(("VellumFind" + m_strName.substr(10) + ".EXE").c_str(), 8), m_setPids); // any case, ".exe" or not
    EXPECT_EQ(Found(("/some/where/" + m_strName).c_str(), 8), m_setPids);     // the file-name part
    EXPECT_EQ(Found(m_strName.substr(0, m_strName.size() - 1).c_str(), 8), std::set<uint64_t>{});

    // An array of one: only the first id, and the answer is 0.
    std::set<uint64_t> set = Found(m_strName.c_str(), 1);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(m_setPids.count(*set.begin()), 1u);
    // No array: only whether one runs.
    EXPECT_EQ(FindProcessByName(m_strName.c_str(), 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(FindProcessByName("vellumnothere", 0, nullptr, 0, nullptr, 0), OS_STS_FAILURE);
}

TEST_F(FindProcess, ByPathAndUser)
{
    LogCapture log(0x8001);
    // A path that exists must be the process's executable.
    EXPECT_EQ(Found(m_strProgram.c_str(), 1).size(), 1u);
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> args <" + m_strProgram + "> 0 "));
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> absolute <" + m_strProgram + ">"));
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> found image <" + m_strName + ">"));
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> blProgramIsRunning2 1"));
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> success"));
    const std::string strOther = m_tempdir.File(m_strName.c_str());
    ASSERT_EQ(RunShell("cp /bin/sleep '" + strOther + "'"), 0);
    EXPECT_EQ(Found(strOther.c_str(), 1), std::set<uint64_t>{});
    // With the substring flag the argument need only be part of the path.
    EXPECT_EQ(Found(m_strProgram.c_str(), 1, nullptr, 1).size(), 1u);
    // Not checked when only image names are asked for.
    EXPECT_EQ(Found(strOther.c_str(), 8), m_setPids);

    // The user.
    EXPECT_EQ(Found(m_strName.c_str(), 8, UserName().c_str()), m_setPids);
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> checking user"));
    EXPECT_EQ(Found(m_strName.c_str(), 8, "vellum-no-such-user"), std::set<uint64_t>{});
    log.Clear();
    EXPECT_EQ(Found(m_strName.c_str(), 8), m_setPids);
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> no user check"));
    EXPECT_TRUE(log.Contains("4 FindProcessByName>>> count 2"));
}

TEST_F(FindProcess, EndedProcessesAreNotFound)
{
    LogCapture log(kAllLevels);
    for (COsThread &osthread : m_aosthread)
    {
        osthread.SpawnKill(kLongMs);
    }
    EXPECT_EQ(Found(m_strName.c_str(), 8), std::set<uint64_t>{});
}

TEST_F(FindProcess, ListBufferGrowsAndFailsWhenTooSmall)
{
    StoreScope store;
    LogCapture log(kAllLevels);
    // 64 bytes, doubled twice, never holds the list.
    store->Set(1, OS_CFGTAG_FORCEFINDPROCESSBYTES, "64");
    OsThreadShutdown();
    EXPECT_EQ(FindProcessByName(m_strName.c_str(), 0, nullptr, 0, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 NtQuerySystemInformation failed..."));
    // The default holds it.
    store->Reload();
    OsThreadShutdown();
    EXPECT_EQ(FindProcessByName(m_strName.c_str(), 0, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
}

TEST_F(FindProcess, ConcurrentSearchesShareTheList)
{
    std::atomic<int> iFound{0};
    std::vector<std::thread> vec;
    for (int ii = 0; ii < 4; ii++)
    {
        vec.emplace_back([this, &iFound] {
            for (int jj = 0; jj < 5; jj++)
            {
                uint64_t au64[4] = {};
                iFound += FindProcessByName(m_strName.c_str(), 0, au64, 4, nullptr, 0) == OS_STS_SUCCESS && au64[1] != 0;
            }
        });
    }
    for (std::thread &thread : vec)
    {
        thread.join();
    }
    EXPECT_EQ(iFound.load(), 20);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

TEST(FindService, UnitsOfTheSystemSlice)
{
    LogCapture log(kAllLevels);
    TempDir tempdir;
    const std::string strRoot = tempdir.File("cgroup");
    const std::string strSlice = strRoot + "/system.slice";
    mkdir(strRoot.c_str(), 0700);
    OsThreadSetServiceRoot(strRoot.c_str());
    uint64_t au64[2] = {};
    EXPECT_EQ(FindProcessByName("vellumtest", 1, au64, 2, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 OpenSCManager failed..."));

    mkdir(strSlice.c_str(), 0700);
    OsThreadSetServiceRoot(strRoot.c_str());
    EXPECT_EQ(FindProcessByName("vellumtest", 1, au64, 2, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("4 OpenService failed..."));

    // A running unit: its oldest process (this test program) is the answer.
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "1000", nullptr), OS_STS_SUCCESS);
    const std::string strUnit = strSlice + "/vellumtest.service";
    mkdir(strUnit.c_str(), 0700);
    FILE *pfile = fopen((strUnit + "/cgroup.procs").c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fprintf(pfile, "%llu\n%llu\n", (unsigned long long)osthread.SpawnProcessId(), (unsigned long long)OsGetCurrentProcessId());
    fclose(pfile);
    EXPECT_EQ(FindProcessByName("vellumtest", 1, au64, 2, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(au64[0], OsGetCurrentProcessId());
    EXPECT_EQ(au64[1], 0u);
    EXPECT_EQ(FindProcessByName("vellumtest.service", 1, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);

    // A stopped unit holds no process.
    osthread.SpawnKill(kLongMs);
    pfile = fopen((strUnit + "/cgroup.procs").c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    fclose(pfile);
    EXPECT_EQ(FindProcessByName("vellumtest", 1, au64, 2, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(au64[0], 0u);
    // A name that would leave the slice is no unit.
    EXPECT_EQ(FindProcessByName("../system.slice/vellumtest", 1, au64, 2, nullptr, 0), OS_STS_FAILURE);
    OsThreadSetServiceRoot(nullptr);
    OsThreadShutdown();
}

// ---------------------------------------------------------------------------
// Process questions
// ---------------------------------------------------------------------------

namespace
{
// The integrity code a new process finds for itself after a_fnSetUp, or -1
// when the set-up failed.
int IntegrityOfAChild(const std::function<bool()> &a_fnSetUp)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
    {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0)
    {
        close(aiPipe[0]);
        char ch = (char)-1;
        if (a_fnSetUp())
        {
            // Asked twice: the answer is kept.
            ch = (char)OsIsProtectedModeProcess();
            if (OsIsProtectedModeProcess() != ch)
            {
                ch = (char)-1;
            }
        }
        _exit(write(aiPipe[1], &ch, 1) == 1 ? 0 : 1);
    }
    close(aiPipe[1]);
    char ch = (char)-1;
    if (pid < 0 || ReadWithin(aiPipe[0], &ch, 1) != 1)
    {
        ch = (char)-1;
    }
    close(aiPipe[0]);
    if (pid > 0 && !ReapWithin(pid))
    {
        ch = (char)-1;
    }
    return ch;
}

// A sandbox as a browser's content process has: it can gain no rights and its
// system calls pass a filter (here one that lets every call through).
bool EnterSandbox()
{
    static struct sock_filter s_asockfilter[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    struct sock_fprog sockfprog = {1, s_asockfilter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &sockfprog) == 0;
}
} // namespace

// Integrity codes: an administrator (root) is high, an ordinary user medium,
// a sandboxed process low; nothing here runs in a browser's protected mode.
TEST(ProcessInfo, IntegrityCodeOfTheProcess)
{
    EXPECT_EQ(OsIsProtectedModeProcess(), geteuid() == 0 ? 6 : 4);
    struct Case
    {
        const char *szName;
        std::function<bool()> fnSetUp;
        int iIntegrity;
    };
    const Case acase[] = {
        {"as it is", [] { return true; }, geteuid() == 0 ? 6 : 4},
        {"sandboxed", EnterSandbox, 2},
        {"ordinary user", [] { return setgid(65534) == 0 && setuid(65534) == 0; }, 4},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        if (!strcmp(c.szName, "ordinary user") && geteuid() != 0)
        {
            continue; // this process is one already
        }
        EXPECT_EQ(IntegrityOfAChild(c.fnSetUp), c.iIntegrity);
    }
}

TEST(ProcessInfo, StartTimesAndPrivileges)
{
    LogCapture log(kAllLevels);
    const int64_t i64Now = OsTimeGetTime();
    const int64_t i64Own = OsGetProcessStartTime(0);
    EXPECT_GT(i64Own, i64Now - 3600);
    EXPECT_LE(i64Own, i64Now + 2);
    EXPECT_EQ(OsGetProcessStartTime(OsGetCurrentProcessId()), i64Own);
    COsThread osthread;
    ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY, "/bin/sleep", "sleep", "1000", nullptr), OS_STS_SUCCESS);
    const int64_t i64Child = OsGetProcessStartTime(osthread.SpawnProcessId());
    EXPECT_GE(i64Child, i64Own);
    EXPECT_LE(i64Child, OsTimeGetTime() + 2);
    const uint64_t u64Pid = osthread.SpawnProcessId();
    osthread.SpawnKill(kLongMs);
    EXPECT_EQ(OsGetProcessStartTime(u64Pid), 0);
}

// A process that gave up root is no longer elevated, though it was started by root.
TEST(ProcessInfo, AProcessThatDroppedRootIsNotElevated)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to give it up";
    }
    EXPECT_TRUE(OsIsProcessElevated());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        {
            _exit(2);
        }
        _exit(OsIsProcessElevated() ? 1 : 0);
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
}

TEST(ProcessInfo, SuspendSetsAWakeAlarmAndAsksTheSystemManager)
{
    // A stand-in of systemctl records its arguments and answers a set status;
    // the real one is never run here.
    TempDir tempdir;
    const std::string strCalls = tempdir.File("calls");
    auto standIn = [&](const char *a_szName, int a_iExit) {
        const std::string strPath = tempdir.File(a_szName);
        std::ofstream f(strPath);
        f << "#!/bin/sh\necho \"$@\" >> '" << strCalls << "'\nexit " << a_iExit << "\n";
        f.close();
        chmod(strPath.c_str(), 0755);
        return strPath;
    };
    struct Case
    {
        const char *szName;
        bool blHibernate;
        std::string strProgram;
        EOSSTS eosstsExpected;
        const char *szCall;
        const char *szLog;
    };
    const Case acase[] = {
        {"Suspend", false, standIn("systemctl", 0), OS_STS_SUCCESS, "suspend", nullptr},
        {"HibernateRefused", true, standIn("refusing", 3), OS_STS_FAILURE, "hibernate", "1 SetSuspendState failed...3"},
        {"NoProgram", false, tempdir.File("missing"), OS_STS_FAILURE, nullptr, "1 SetSuspendState failed...2"},
    };
    // Only a process that may wake the machine sets the alarm.
    const int iProbe = timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC);
    const int iProbeErrno = errno;
    if (iProbe >= 0)
    {
        close(iProbe);
    }
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        unlink(strCalls.c_str());
        LogCapture log(kAllLevels);
        OsThreadSetPowerProgram(c.strProgram.c_str());
        const EOSSTS eossts = OsSystemSuspend(c.blHibernate, 0, 0);
        OsThreadSetPowerProgram(nullptr);
        if (iProbe < 0)
        {
            EXPECT_EQ(OS_STS_FAILURE, eossts);
            EXPECT_TRUE(log.Contains("1 CreateWaitableTimer failed..." + std::to_string(iProbeErrno)));
            continue;
        }
        EXPECT_EQ(c.eosstsExpected, eossts);
        EXPECT_EQ(c.szCall ? std::string(c.szCall) + "\n" : std::string(), ReadWholeFile(strCalls));
        if (c.szLog)
        {
            EXPECT_TRUE(log.Contains(c.szLog));
        }
    }
}
