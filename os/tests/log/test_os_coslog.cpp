/*
 * Tests COsLog by writing lines through it and reading the log file back. Most tests make a
 * LogFixture, which puts a log into a temporary folder and into g_poslog, then compare either
 * whole lines, split by FileLines and matched with s_regexLine, or just the texts that Messages
 * extracts. The log's state, its sink and the environment variables belong to the process, so
 * tests put them back or run in a forked child. Further groups cover the version header, thread
 * slots, the last-resort file and what survives a killed process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <climits>
#include <map>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
// The prefix of every line: counter, time to the microsecond, base name, source
// line, last error, thread, state byte and level mark.
const std::regex s_regexLine(R"(^(\d{5}) (\d{12}) (.{32}) ([ \d]{5}) ([ \d]{5}) T(\d{4,}) S(\d+) V([EAP.]) (.*)$)");

// Lines must end in CR LF. A rest without that ending is kept with a mark, so a line cut short
// differs from the expected text instead of passing unnoticed.
std::vector<std::string> FileLines(const std::string &a_strPath)
{
    std::vector<std::string> vec;
    std::string str = ReadWholeFile(a_strPath);
    size_t uStart = 0;
    while (uStart < str.size())
    {
        size_t uEnd = str.find("\r\n", uStart);
        if (uEnd == std::string::npos)
        {
            vec.push_back(str.substr(uStart) + "<unterminated>");
            break;
        }
        vec.push_back(str.substr(uStart, uEnd - uStart));
        uStart = uEnd + 2;
    }
    return vec;
}

// Messages of the lines after the header.
std::vector<std::string> Messages(const std::string &a_strPath)
{
    std::vector<std::string> vec;
    for (const auto &line : FileLines(a_strPath))
    {
        std::smatch m;
        // Lines that do not match the prefix are left out silently, so tests of the format use
        // FileLines. The start line also begins with ### but is kept, because it is written by
        // Reopen and is not part of the header.
        if (std::regex_match(line, m, s_regexLine) &&
            (m[9].str().rfind("###", 0) != 0 || m[9].str().rfind("### OsServicesStart", 0) == 0))
        {
            vec.push_back(m[9].str());
        }
    }
    return vec;
}

// Owns the folder and the log. Since g_poslog is one global pointer, two fixtures must not be
// alive at the same time.
struct LogFixture
{
    TempDir tempdir;
    std::string strPath;
    COsLog *poslog;
    LogFixture(uint32_t a_u32Mask, const char *a_szFilter = nullptr, const char *a_szName = "test.log")
    {
        strPath = tempdir.File(a_szName);
        poslog = new COsLog("logtest", strPath.c_str(), a_u32Mask, a_szFilter);
        // Level 64 lines are written without being printed to standard error as well; the test of
        // that output sets mode 3 itself.
        poslog->SetAssertMode(0);
        g_poslog = poslog;
    }
    ~LogFixture()
    {
        // The pointer is cleared before the log is deleted, so nothing reaches a half-destroyed
        // log through it. The folder is a member and is removed after this body, when the file is
        // no longer in use.
        g_poslog = nullptr;
        delete poslog;
    }
};
} // namespace

TEST(Log, FirstLineFollowsTheFourHeaderLinesInTheExactFormat)
{
    LogFixture fixture(1);
    // A value other than zero, so the test can see it both in the prefix and unchanged after the
    // call.
    errno = 17;
    fixture.poslog->Log("/src/Some/Dir/OS_CosThing.CPP", 321, 4, "hello %d", 42);
    EXPECT_EQ(errno, 17) << "the caller's last error is kept";

    auto lines = FileLines(fixture.strPath);
    // The first call writes four header lines and then its own.
    ASSERT_EQ(lines.size(), 5u);
    const char *aszHeader[] = {"### (", "### systemInfo <arch:", "### osInfo <Os:", "### appInfo <"};
    for (int i = 0; i < 5; i++)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, s_regexLine)) << lines[i];
        EXPECT_EQ(std::stoi(m[1].str()), i);
        // The header lines carry the file, line and last error of the call that caused them. The
        // base name loses folder and extension, is put in lower case and is padded: os_costhing
        // has 11 characters, so 21 blanks follow.
        EXPECT_EQ(m[3].str(), std::string("os_costhing") + std::string(32 - 11, ' '));
        EXPECT_EQ(m[4].str(), "  321");
        EXPECT_EQ(m[5].str(), "   17");
        EXPECT_EQ(m[7].str(), "9");
        if (i < 4)
        {
            EXPECT_EQ(m[9].str().rfind(aszHeader[i], 0), 0u) << lines[i];
        }
    }
    EXPECT_NE(lines[0].find("Debug=1 DebugFilter=<> Version=~17.16.0.0 UseUsersFolder=0"), std::string::npos) << lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[4], m, s_regexLine));
    // Level 4 is marked with a full stop; level 1 further down gives an E.
    EXPECT_EQ(m[8].str(), ".");
    EXPECT_EQ(m[9].str(), "hello 42");

    // Later lines count on; the header is written once.
    fixture.poslog->Log(__FILE__, __LINE__, 1, "second");
    lines = FileLines(fixture.strPath);
    ASSERT_EQ(lines.size(), 6u);
    ASSERT_TRUE(std::regex_match(lines[5], m, s_regexLine));
    EXPECT_EQ(m[1].str(), "00005");
    EXPECT_EQ(m[8].str(), "E");
}

// The header line that begins with a_strStart, or an empty text.
std::string HeaderLine(const std::vector<std::string> &a_vecLines, const std::string &a_strStart)
{
    for (const std::string &str : a_vecLines)
    {
        std::smatch m;
        // rfind with position 0 can match only at the start of the text, so this is a test for a
        // prefix.
        if (std::regex_match(str, m, s_regexLine) && m[9].str().rfind(a_strStart, 0) == 0)
        {
            return m[9].str();
        }
    }
    return "";
}

// The process id is part of the name, so a child that inherits the environment does not take its
// parent's text for its own.
std::string VersionVariable()
{
    return "VPL_EXEVERSIONINFO_" + std::to_string(getpid());
}

TEST(Log, AppInfoShowsTheProgramsVersionsOncePerProcess)
{
    const std::string strVersion = DottedVersion(VELLUM_VERSION);
    struct Case
    {
        bool blMemoryManager; // the platform's memory manager exists
        const char *szVariable; // NULL: unset
        std::string strAppInfo;
        // What the variable holds after the header was written; an empty text stands for unset.
        const char *szKept;
    };
    // The first case reads the versions and keeps the result, the second finds a kept text and
    // reports it without reading anything, and the third has no memory manager and falls back to
    // 0.0.0.0.
    const Case acase[] = {
        {true, nullptr, " versioninfo=" + strVersion + " versioncfg=(n/a) versionresource=" + strVersion + " versionsimple=" + strVersion,
         strVersion.c_str()},
        // A later header of the process takes the kept text and makes nothing else.
        {true, "9.8.7", " versioninfo=9.8.7 versioncfg=(n/a) versionresource=(none) versionsimple=(none)", "9.8.7"},
        // Before the platform starts the files are not read, and nothing is kept.
        {false, nullptr, " versioninfo=0.0.0.0 versioncfg=(n/a) versionresource=(none) versionsimple=(none)", ""},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(std::string(c.blMemoryManager ? "manager, " : "no manager, ") + (c.szVariable ? c.szVariable : "(unset)"));
        if (c.szVariable)
        {
            // Each case sets or clears the variable itself, so what the previous header kept has
            // no influence.
            setenv(VersionVariable().c_str(), c.szVariable, 1);
        }
        else
        {
            unsetenv(VersionVariable().c_str());
        }
        // The manager registers itself in g_posmem and has to leave it on deletion; one left over
        // from the previous round would stop the test here.
        ASSERT_EQ(g_posmem, nullptr);
        COsMem *posmem = c.blMemoryManager ? new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1) : nullptr;
        {
            // The inner block ends the log before the memory manager is deleted.
            LogFixture fixture(1);
            fixture.poslog->Log(__FILE__, __LINE__, 1, "x");
            const auto lines = FileLines(fixture.strPath);
            ASSERT_EQ(lines.size(), 5u);
            const std::string strAppInfo = HeaderLine(lines, "### appInfo <");
            EXPECT_NE(strAppInfo.find(c.strAppInfo), std::string::npos) << strAppInfo;
            // The test program is no library, so its header stays at four lines without a dllInfo
            // line.
            EXPECT_EQ(HeaderLine(lines, "### dllInfo"), "");
        }
        // Writing the header must not make a memory manager on its own: in the last case the
        // pointer is still null.
        EXPECT_EQ(g_posmem, posmem);
        delete posmem;
        // The made version is kept for the process.
        const char *szKept = getenv(VersionVariable().c_str());
        // getenv answers null for an unset variable, and EXPECT_STREQ does not treat null as equal
        // to an empty text.
        EXPECT_STREQ(szKept ? szKept : "", c.szKept);
    }
    unsetenv(VersionVariable().c_str());
}

TEST(Log, ALibraryThatStartsThePlatformWritesItsDllInfoLine)
{
    // Cleared so that the host's versions are really read and not taken from a text kept earlier
    // in this process.
    unsetenv(VersionVariable().c_str());
    // Kept mapped after dlclose: the sanitizer runtime keeps data of its own
    // for the library's checks that would read as a leak once it is unmapped.
    void *hLibrary = dlopen(VELLUM_TESTLIB, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(hLibrary, nullptr) << dlerror();
    typedef int (*LibraryLogFunction)(void *, char *, size_t);
    LibraryLogFunction pfnLog = reinterpret_cast<LibraryLogFunction>(dlsym(hLibrary, "VellumTestLibraryLog"));
    ASSERT_NE(pfnLog, nullptr) << dlerror();
    char szLogPath[512] = {};
    ASSERT_EQ(pfnLog(hLibrary, szLogPath, sizeof(szLogPath)), 0);
    dlclose(hLibrary);

    const auto lines = FileLines(szLogPath);
    // Four header lines, the dllInfo line and at least one message.
    ASSERT_GE(lines.size(), 6u) << szLogPath;
    char szProgram[512];
    // readlink does not terminate its result, so one byte is held back for the zero set below.
    const ssize_t n = readlink("/proc/self/exe", szProgram, sizeof(szProgram) - 1);
    ASSERT_GT(n, 0);
    szProgram[n] = 0;
    char szLibrary[PATH_MAX];
    // The header shows the resolved path, so the expected one is resolved too, without links or
    // relative parts.
    ASSERT_NE(realpath(VELLUM_TESTLIB, szLibrary), nullptr);
    // The host program's versions; inside a library no configured version.
    const std::string strVersion = DottedVersion(VELLUM_VERSION);
    EXPECT_EQ(HeaderLine(lines, "### appInfo <"), std::string("### appInfo <") + szProgram + "> cd=(n/a) versioninfo=" + strVersion +
                                                      " versioncfg=(n/a) versionresource=" + strVersion + " versionsimple=" + strVersion);
    // The library's own: its file, its version and the configured one.
    const std::string strLibraryVersion = DottedVersion(VELLUM_TESTLIB_VERSION);
    EXPECT_EQ(HeaderLine(lines, "### dllInfo <"), std::string("### dllInfo <") + szLibrary + "> cd=(n/a) versioninfo=" + strLibraryVersion +
                                                      " versioncfg=1.2 versionresource=" + strLibraryVersion + " versionsimple=" + strLibraryVersion);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[4], m, s_regexLine)) << lines[4];
    // The dllInfo line directly follows the four header lines, 00000 to 00003, and takes a number
    // of its own; messages go on from 00005.
    EXPECT_EQ(m[1].str(), "00004");
    EXPECT_EQ(m[9].str().rfind("### dllInfo <", 0), 0u) << lines[4];
    ASSERT_TRUE(std::regex_match(lines[5], m, s_regexLine)) << lines[5];
    EXPECT_EQ(m[1].str(), "00005");
    const auto vecMessages = Messages(szLogPath);
    EXPECT_NE(std::find(vecMessages.begin(), vecMessages.end(), "the library runs"), vecMessages.end());
    unsetenv(VersionVariable().c_str());
}

TEST(Log, BaseNameIsCutOrPaddedTo32Characters)
{
    LogFixture fixture(1);
    fixture.poslog->Log("C:\\Build\\A_Very_Long_Module_Name_That_Goes_On_And_On.cpp", 1, 64, "x");
    auto lines = FileLines(fixture.strPath);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, s_regexLine));
    // The name is cut after 32 characters, in the middle of goes. Backslashes count as folder
    // separators here too.
    EXPECT_EQ(m[3].str(), "a_very_long_module_name_that_goe");
    EXPECT_EQ(m[8].str(), "A");
}

TEST(Log, MaskGates)
{
    struct Case
    {
        uint32_t u32Mask;
        uint32_t u32Level;
        bool blWritten;
    };
    // Level 32 needs 0x400, whatever else is set. 0x800 shuts out levels 4 and 8 but lets 128
    // through. 0x40 alone passes 0x100, but together with 0x10 it does not: for mask 0x50 the
    // narrower 0x10 decides, so 8 passes and 0x100 is dropped. Levels 1 and 64 pass even under
    // 0x800.
    const Case acase[] = {
        {0x800, 4, false},  {0x800, 8, false},   {0x800, 128, true},  {0x800, 1, true},     {0x800, 64, true},
        {0x10, 8, true},    {0x10, 4, false},    {0x10, 1, true},     {0x10, 0x100, false}, {0x40, 0x100, true},
        {0x40, 0x1100, true}, {0x40, 4, false},  {0x50, 8, true},     {0x50, 0x100, false}, {1, 32, false},
        {0x401, 32, true},  {0x400, 32, true},   {0x800 | 0x400, 32, true}, {1, 4, true},   {0, 4, true},
    };
    for (const auto &c : acase)
    {
        // A new log for each pair, so the file holds the header and at most one message.
        LogFixture fixture(c.u32Mask);
        fixture.poslog->Log(__FILE__, __LINE__, c.u32Level, "probe");
        auto vec = Messages(fixture.strPath);
        EXPECT_EQ(vec.size(), c.blWritten ? 1u : 0u) << "mask 0x" << std::hex << c.u32Mask << " level 0x" << c.u32Level;
    }
}

TEST(Log, ModuleFilterIncludesAndExcludes)
{
    struct Case
    {
        const char *szFile;
        uint32_t u32Level;
        bool blWritten;
    };
    // A filter word matches inside the base name, and ~ excludes. os_cosusbpnp contains usb but is
    // shut out by the second word. Level 1 passes the filter in any module, while level 64 does
    // not.
    const Case acase[] = {
        {"os_cosusb.cpp", 4, true},
        {"os_cosusbpnp.cpp", 4, false},
        {"os_cosfile.cpp", 4, false},
        {"os_cosfile.cpp", 1, true},
        {"os_cosfile.cpp", 64, false},
        {"os_cosusbpnp.cpp", 1, true},
    };
    for (const auto &c : acase)
    {
        LogFixture fixture(1, "usb ~usbpnp");
        fixture.poslog->Log(c.szFile, 1, c.u32Level, "probe");
        EXPECT_EQ(Messages(fixture.strPath).size(), c.blWritten ? 1u : 0u) << c.szFile << " level " << c.u32Level;
    }
}

TEST(Log, SteadyMaskZeroesCounterTimeAndLastError)
{
    // Bit 0x20 removes what changes from run to run, added here to the plain mask 1. The errno of
    // 5 set next must therefore show as 0.
    LogFixture fixture(0x21);
    errno = 5;
    fixture.poslog->Log(__FILE__, 7, 4, "steady");
    auto lines = FileLines(fixture.strPath);
    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, s_regexLine)) << line;
        EXPECT_EQ(m[1].str(), "00000");
        // Nine of the twelve time digits must be zero; the last three are not checked.
        EXPECT_EQ(m[2].str().substr(0, 9), "000000000");
        EXPECT_EQ(m[5].str(), "    0");
    }
}

// The fields of the prefix keep printf's widths, padding and signs for every
// value: the source line and last error right-aligned in five places (longer
// and negative values as they are), the base name cut or padded to 32.
TEST(Log, PrefixFieldsKeepTheirWidthsForEveryValue)
{
    struct Case
    {
        const char *szFile;
        const char *szBase;
        int iLine;
        int iErrno;
    };
    const Case acase[] = {
        {"a.cpp", "a", 0, 0},
        {"short.cpp", "short", 7, 5},
        {"dir/exactly_thirty_two_chars_xyzabc.cpp", "exactly_thirty_two_chars_xyzabc", 99999, 99999},
        {"a_name_longer_than_thirty_two_characters_in_all.cpp", "a_name_longer_than_thirty_two_characters_in_all", 123456, 1234567},
        {"neg.cpp", "neg", -3, -12345},
    };
    for (const Case &c : acase)
    {
        LogFixture fixture(1);
        errno = c.iErrno;
        fixture.poslog->Log(c.szFile, c.iLine, 4, "fields");
        const std::vector<std::string> lines = FileLines(fixture.strPath);
        ASSERT_FALSE(lines.empty());
        const std::string &strLine = lines.back();
        char szExpected[128];
        // The minus sets the name to the left, and the precision of 32 cuts it. The number widths
        // are minimums: -3 becomes three blanks and -3, while 1234567 takes seven places and
        // pushes the rest of the line along.
        snprintf(szExpected, sizeof(szExpected), " %-32.32s %5d %5d T", c.szBase, c.iLine, c.iErrno);
        // Five counter digits, a blank and twelve time digits make 18 characters, so the
        // comparison begins at the blank before the base name. The line is cut by position and not
        // by s_regexLine, which does not match negative or longer numbers.
        EXPECT_EQ(strLine.substr(18, strlen(szExpected)), szExpected) << strLine;
        EXPECT_EQ(strLine.substr(strLine.size() - 6), "fields") << strLine;
    }
}

TEST(Log, EightThreadsWriteEveryLineWholeAndWellFormed)
{
    LogFixture fixture(1);
    const int iThreads = 8;
    const int iLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++)
    {
        // t is captured by value because the loop goes on changing it; the log and the constants
        // are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < iLines; i++)
            {
                fixture.poslog->Log(__FILE__, __LINE__, 4, "thread %d line %04d %s", t, i, "payload-payload-payload-payload");
            }
        });
    }
    for (auto &th : threads)
    {
        th.join();
    }
    auto lines = FileLines(fixture.strPath);
    // 4 + 8 * 1000 = 8004 lines. A lost line or two lines run together would change the count.
    ASSERT_EQ(lines.size(), 4u + iThreads * iLines);
    std::vector<std::vector<bool>> seen(iThreads, std::vector<bool>(iLines, false));
    std::set<int> counters;
    // Starts behind the four header lines, whose texts do not have the thread pattern.
    for (size_t u = 4; u < lines.size(); u++)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[u], m, s_regexLine)) << lines[u];
        counters.insert(std::stoi(m[1].str()));
        int t = -1, i = -1;
        char szTail[64] = {};
        ASSERT_EQ(sscanf(m[9].str().c_str(), "thread %d line %d %63s", &t, &i, szTail), 3) << lines[u];
        ASSERT_TRUE(t >= 0 && t < iThreads && i >= 0 && i < iLines);
        EXPECT_STREQ(szTail, "payload-payload-payload-payload");
        EXPECT_FALSE(seen[t][i]);
        // With the total count and the range checks, finding no pair twice proves that each
        // thread's 1000 lines arrived once.
        seen[t][i] = true;
    }
    EXPECT_EQ(counters.size(), (size_t)(iThreads * iLines)) << "every line has its own counter";
}

TEST(Log, SixtyFifthLiveThreadIsDropped)
{
    LogFixture fixture(1);
    // The main thread takes the first of the 64 slots, so the 63 threads below fill the rest.
    fixture.poslog->Log(__FILE__, __LINE__, 4, "main");
    std::mutex mutex;
    std::condition_variable cv;
    bool blRelease = false;
    std::atomic<int> iLogged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 63; t++)
    {
        threads.emplace_back([&, t] {
            fixture.poslog->Log(__FILE__, __LINE__, 4, "slot %d", t);
            iLogged++;
            std::unique_lock<std::mutex> lock(mutex);
            // A slot is held for as long as its thread lives, so the threads wait here instead of
            // ending after their line.
            cv.wait(lock, [&] { return blRelease; });
        });
    }
    // The next thread may start only when the 63 others have logged, otherwise it could still get
    // a slot.
    while (iLogged.load() < 63)
    {
        std::this_thread::yield();
    }
    std::thread([&] { fixture.poslog->Log(__FILE__, __LINE__, 4, "sixty-fifth"); }).join();
    {
        // The flag is set under the mutex, so a thread that has just tested it cannot miss the
        // notification and wait for ever.
        std::lock_guard<std::mutex> lock(mutex);
        blRelease = true;
    }
    cv.notify_all();
    for (auto &th : threads)
    {
        th.join();
    }
    // Once the slot threads have ended, their slots are reused.
    std::thread([&] { fixture.poslog->Log(__FILE__, __LINE__, 4, "after"); }).join();

    auto vec = Messages(fixture.strPath);
    EXPECT_EQ(std::count(vec.begin(), vec.end(), "sixty-fifth"), 0);
    EXPECT_EQ(std::count(vec.begin(), vec.end(), "after"), 1);
    // One line from main, 63 from the slot threads and the one written after they ended.
    EXPECT_EQ(vec.size(), 1u + 63u + 1u);
}

namespace
{
void ReenteringSink(uint32_t, const char *, int, const char *a_szMessage, void *)
{
    // Something the writer calls logs: that line must be dropped, not deadlock.
    if (g_poslog && std::string(a_szMessage) == "outer")
    {
        g_poslog->Log(__FILE__, __LINE__, 1, "inner");
    }
}
} // namespace

TEST(Log, LineLoggedFromInsideTheLogIsDropped)
{
    LogFixture fixture(1);
    OsLogSetSink(&ReenteringSink, nullptr);
    fixture.poslog->Log(__FILE__, __LINE__, 4, "outer");
    // The sink is set for the process and not for one log, so it is removed before the next line
    // and the next test.
    OsLogSetSink(nullptr, nullptr);
    fixture.poslog->Log(__FILE__, __LINE__, 4, "next");
    auto vec = Messages(fixture.strPath);
    // The line "next" shows that dropping the inner one did not leave the log blocked.
    EXPECT_EQ(vec, (std::vector<std::string>{"outer", "next"}));
}

TEST(Log, NothingIsWrittenUntilTheFolderHasBeenSeen)
{
    TempDir tempdir;
    std::string strFolder = tempdir.File("later");
    std::string strPath = strFolder + "/run.log";
    COsLog *poslog = new COsLog("logtest", strPath.c_str(), 1, nullptr);
    poslog->Log(__FILE__, __LINE__, 1, "too early");
    struct stat st;
    EXPECT_NE(stat(strFolder.c_str(), &st), 0) << "the log does not create the folder before it was seen";
    mkdir(strFolder.c_str(), 0755);
    poslog->Log(__FILE__, __LINE__, 1, "now");
    // The early line is lost, not held back until the folder appears.
    EXPECT_EQ(Messages(strPath), (std::vector<std::string>{"now"}));

    // Once seen, a folder that went away is created again.
    unlink(strPath.c_str());
    // rmdir removes only an empty folder, so the log file had to be deleted first.
    rmdir(strFolder.c_str());
    poslog->Log(__FILE__, __LINE__, 1, "again");
    EXPECT_EQ(Messages(strPath), (std::vector<std::string>{"again"}));
    delete poslog;
}

TEST(Log, PathWithoutFolderIsNeverWritten)
{
    COsLog *poslog = new COsLog("logtest", "plainname.log", 1, nullptr);
    poslog->Log(__FILE__, __LINE__, 1, "nowhere");
    struct stat st;
    // A bare file name would land in the working directory, so that is where the test looks.
    EXPECT_NE(stat("plainname.log", &st), 0);
    delete poslog;
}

TEST(Log, ReopenRebuildsTheFilterFromGroupWords)
{
    LogFixture fixture(1, "one two three four");
    // A null path keeps the file and changes mask and filter only. The word Twain is not looked
    // for itself but stands for a group of module words.
    fixture.poslog->Reopen(nullptr, 1, "Twain", nullptr);
    // Only the three driver words pass now.
    fixture.poslog->Log("vpldat_x.cpp", 1, 4, "driver");
    // This module passed the first filter, so its absence shows that the new words replace the old
    // ones and are not added to them.
    fixture.poslog->Log("one.cpp", 1, 4, "dropped");
    fixture.poslog->Log("db_cdbdatum.cpp", 1, 4, "datum");
    auto vec = Messages(fixture.strPath);
    // The start line comes from the log's own module, which the new filter leaves out.
    EXPECT_EQ(vec, (std::vector<std::string>{"driver", "datum"}));
    // Re-initialising without a path writes no header.
    EXPECT_EQ(ReadWholeFile(fixture.strPath).find("###"), std::string::npos);
}

TEST(Log, ReopenWithAnotherPathWritesANewHeader)
{
    LogFixture fixture(1);
    fixture.poslog->Log(__FILE__, __LINE__, 4, "first file");
    // The same path: no second header.
    fixture.poslog->Reopen(fixture.strPath.c_str(), 1, nullptr, nullptr);
    auto lines = FileLines(fixture.strPath);
    size_t uHeaders = 0;
    for (const auto &line : lines)
    {
        // The comparison counts as 0 or 1, and each header has one systemInfo line.
        uHeaders += line.find("### systemInfo") != std::string::npos;
    }
    EXPECT_EQ(uHeaders, 1u);

    std::string strOther = fixture.tempdir.File("other.log");
    fixture.poslog->Reopen(strOther.c_str(), 1, nullptr, nullptr);
    fixture.poslog->Log(__FILE__, __LINE__, 4, "second file");
    lines = FileLines(strOther);
    // Four header lines, the start line written by Reopen and the message.
    ASSERT_GE(lines.size(), 6u);
    std::smatch m;
    for (int i = 0; i < 4; i++)
    {
        ASSERT_TRUE(std::regex_match(lines[i], m, s_regexLine));
        // The counter begins at zero again with the new file.
        EXPECT_EQ(std::stoi(m[1].str()), i);
        EXPECT_EQ(m[9].str().rfind("###", 0), 0u);
    }
    auto vec = Messages(strOther);
    EXPECT_NE(std::find(vec.begin(), vec.end(), "### OsServicesStart..."), vec.end());
    EXPECT_EQ(vec.back(), "second file");
}

TEST(Log, ReopenMask402LeavesNothingButLevel32)
{
    LogFixture fixture(1);
    fixture.poslog->Reopen(nullptr, 0x402, nullptr, nullptr);
    EXPECT_EQ(fixture.poslog->GetLevel(), 0u);
    EXPECT_TRUE(fixture.poslog->GetLevel32());
    fixture.poslog->Log(__FILE__, __LINE__, 32, "thirty-two");
    // The start line of Reopen would show up in Messages, so this also proves that the mask
    // suppresses it.
    EXPECT_EQ(Messages(fixture.strPath), (std::vector<std::string>{"thirty-two"}));
}

TEST(Log, AtSignPathWithUnsetVariableBeginsWithFullStop)
{
    unsetenv("VELLUM_TEST_UNSET_VARIABLE");
    COsLog *poslog = new COsLog("logtest", "@VELLUM_TEST_UNSET_VARIABLE@/sub/name.txt", 0, nullptr);
    char szPath[512];
    poslog->GetPath(szPath, sizeof(szPath));
    EXPECT_EQ(szPath[0], '.');
    // The unset variable between the at signs becomes a full stop. name.txt keeps its stem, gets
    // an underscore and a suffix, and changes its extension to .log.
    EXPECT_EQ(std::string(szPath).rfind("./sub/name_", 0), 0u) << szPath;
    EXPECT_EQ(std::string(szPath).substr(strlen(szPath) - 4), ".log");
    char szSmall[4];
    // Four bytes cannot hold the path, and GetPathStatus reports that as OS_STS_BADARG.
    EXPECT_EQ(poslog->GetPathStatus(szSmall, sizeof(szSmall)), OS_STS_BADARG);
    EXPECT_EQ(poslog->GetPathStatus(szPath, sizeof(szPath)), OS_STS_SUCCESS);
    delete poslog;
}

TEST(Log, NoLoggingKeepsTheLogSilentForGood)
{
    // The state 99 lasts for the process, so this runs in a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        TempDir tempdir;
        // The variable has to be set before the log is made, as the state is already 99 straight
        // after construction.
        setenv("VPL_NOLOGGING", "1", 1);
        std::string strPath = tempdir.File("silent.log");
        COsLog *poslog = new COsLog("logtest", strPath.c_str(), 1, nullptr);
        int iBad = 0;
        // Failures are collected as bits in iBad and handed over as the exit code, because the
        // parent does not see a failed gtest check of the child.
        iBad |= OsLogGetState() != 99;
        OsLogSetState(0);
        // Setting the state to 0 has no effect once it is 99.
        iBad |= OsLogGetState() != 99;
        poslog->Log(__FILE__, __LINE__, 1, "must not appear");
        struct stat st;
        iBad |= stat(strPath.c_str(), &st) == 0;
        delete poslog;
        // _exit leaves without the exit handlers and buffered output that the child copied from
        // the test program.
        _exit(iBad);
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
}

TEST(Log, WarningWithAssertModePrintsToStandardError)
{
    LogFixture fixture(1);
    fixture.poslog->SetAssertMode(3);
    testing::internal::CaptureStderr();
    fixture.poslog->Log("/x/y/module.cpp", 99, 64, "check %d <%s>", 5, "/tmp/a");
    std::string strErr = testing::internal::GetCapturedStderr();
    // Standard error shows the file name with its extension but without folders, then line and
    // formatted message, with no log prefix.
    EXPECT_EQ(strErr, "<module.cpp> <99> <check 5 </tmp/a>>\n");
}

TEST(Log, StateSuspendsAndResumes)
{
    LogFixture fixture(1);
    int32_t i32Old = OsLogSetState(1);
    fixture.poslog->Log(__FILE__, __LINE__, 1, "suspended");
    // The old state is put back instead of a fixed 0. The suspended line is dropped and does not
    // appear after resuming.
    OsLogSetState(i32Old);
    fixture.poslog->Log(__FILE__, __LINE__, 1, "resumed");
    EXPECT_EQ(Messages(fixture.strPath), (std::vector<std::string>{"resumed"}));
}

TEST(Log, FormattersReportToStandardError)
{
    char sz[8] = "abc";
    testing::internal::CaptureStderr();
    // abc and defgh are 8 characters and need 9 bytes with the terminator, one more than sz has.
    EXPECT_EQ(LogSStrCatf(sz, sizeof(sz), "%s", "defgh"), -1);
    EXPECT_EQ(LogSStrPrintf(sz, sizeof(sz), "%d", 1234), 4);
    // Appending answers the length of the whole text, 4 + 3 = 7, which fills the 8 bytes exactly.
    // The text was written afresh before this, so the result does not depend on what the failed
    // append left.
    EXPECT_EQ(LogSStrCatf(sz, sizeof(sz), "%s", "567"), 7);
    std::string strErr = testing::internal::GetCapturedStderr();
    // The report names the format string, not the text it would have produced.
    EXPECT_NE(strErr.find("LogSStrCatf failed...<%s>"), std::string::npos);
    EXPECT_STREQ(sz, "1234567");
}

namespace
{
// Logs one line to a log whose own file cannot be opened (its path is a
// folder), so the line goes to the last-resort file; answers that file's path.
std::string LogToTheLastResort(const std::string &a_strLine)
{
    LogFixture fixture(1, nullptr, "unopenable");
    // A folder under the log's own name cannot be opened as a file, and this holds for root as
    // well.
    EXPECT_EQ(mkdir(fixture.strPath.c_str(), 0700), 0);
    fixture.poslog->Log(__FILE__, __LINE__, 1, "%s", a_strLine.c_str());
    char szPath[512] = "";
    // Asked after logging, because by then the log has switched to the last-resort path.
    fixture.poslog->GetPath(szPath, sizeof(szPath));
    return szPath;
}

// The last-resort file and its folder are this user's alone.
void ExpectPrivateLastResort(const std::string &a_strPath, const std::string &a_strLine)
{
    struct stat stFile;
    struct stat stFolder;
    // lstat does not follow links, so a symbolic link in place of the file or its folder would
    // fail the type checks below.
    ASSERT_EQ(lstat(a_strPath.c_str(), &stFile), 0) << a_strPath;
    EXPECT_TRUE(S_ISREG(stFile.st_mode));
    EXPECT_EQ(stFile.st_uid, geteuid());
    // The mask 077 covers the bits for group and others, so none of them may be set.
    EXPECT_EQ(stFile.st_mode & 077, 0u) << a_strPath;
    const std::string strFolder = a_strPath.substr(0, a_strPath.rfind('/'));
    ASSERT_EQ(lstat(strFolder.c_str(), &stFolder), 0) << strFolder;
    EXPECT_TRUE(S_ISDIR(stFolder.st_mode));
    EXPECT_EQ(stFolder.st_uid, geteuid());
    EXPECT_EQ(stFolder.st_mode & 077, 0u) << strFolder;
    EXPECT_NE(ReadWholeFile(a_strPath).find(a_strLine), std::string::npos);
}
} // namespace

TEST(LogLastResort, AnotherUsersPlantedFilesReceiveNothing)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting as a second user needs root to switch to nobody";
    }
    // A temporary folder everyone may write in, as /tmp is.
    TempDir tempdirShared;
    // 01777 includes the sticky bit, so users may add files there but not remove those of others.
    ASSERT_EQ(chmod(tempdirShared.Path().c_str(), 01777), 0);
    const std::string strOthersRuntime = tempdirShared.File("run-nobody");
    // These are names the log might pick: a runtime folder, the file directly in the temporary
    // folder and a folder named after this user's id.
    const std::vector<Planted> vecPlanted = {{strOthersRuntime, true},
                                             {tempdirShared.File("logtest.log"), false},
                                             {tempdirShared.File("vellum-log-" + std::to_string(geteuid())), true}};
    for (const Planted &planted : vecPlanted)
    {
        ASSERT_TRUE(PlantAsNobody(planted)) << planted.strPath;
    }
    // The mode looks private, so only the owner tells that this runtime folder is not ours.
    ASSERT_EQ(chmod(strOthersRuntime.c_str(), 0700), 0);
    ScopedEnv envTemp("TMPDIR", tempdirShared.Path().c_str());

    struct Case
    {
        const char *szWhat;
        const char *szRuntime; // null: unset
        const char *szState;   // null: unset
    };
    // The last case sets a state folder below /proc/version. That is a file, so no folder can be
    // made there even by root, and the temporary folder with its planted entries is what remains.
    const Case acase[] = {
        {"no runtime folder", nullptr, nullptr},
        {"runtime folder of another user", strOthersRuntime.c_str(), nullptr},
        {"runtime folder open to all", tempdirShared.Path().c_str(), nullptr},
        {"nothing but the temporary folder", nullptr, "/proc/version/state"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        ScopedEnv envRuntime("XDG_RUNTIME_DIR", c.szRuntime);
        // A null szState passes on the present value, so the state folder differs only in the last
        // case.
        ScopedEnv envState("XDG_STATE_HOME", c.szState ? c.szState : getenv("XDG_STATE_HOME"));
        // Each case has its own text, so a line left by an earlier case cannot satisfy the check.
        const std::string strLine = std::string("private line of ") + c.szWhat;
        const std::string strPath = LogToTheLastResort(strLine);
        ExpectPrivateLastResort(strPath, strLine);
        for (const Planted &planted : vecPlanted)
        {
            EXPECT_TRUE(Untouched(planted)) << planted.strPath;
        }
    }
}

TEST(LogLastResort, FoldersOthersMayWriteInAreNotUsed)
{
    // Runtime and temporary folders open to all, with a file waiting in the
    // temporary one under the last-resort name.
    TempDir tempdirRuntime;
    TempDir tempdirTemp;
    ASSERT_EQ(chmod(tempdirRuntime.Path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(tempdirTemp.Path().c_str(), 0777), 0);
    const std::string strWaiting = tempdirTemp.File("logtest.log");
    // The temporary stream creates the file empty and closes it at the end of the statement.
    std::ofstream(strWaiting).flush();
    ASSERT_EQ(chmod(strWaiting.c_str(), 0666), 0);
    ScopedEnv envRuntime("XDG_RUNTIME_DIR", tempdirRuntime.Path().c_str());
    ScopedEnv envTemp("TMPDIR", tempdirTemp.Path().c_str());

    const std::string strPath = LogToTheLastResort("private line");
    ExpectPrivateLastResort(strPath, "private line");
    // A size of zero shows that the waiting file was not written to, although its mode would have
    // allowed it.
    EXPECT_EQ(std::filesystem::file_size(strWaiting), 0u);
    std::error_code ec;
    // With the error code, a folder that cannot be read answers false instead of throwing, and the
    // check fails.
    EXPECT_TRUE(std::filesystem::is_empty(tempdirRuntime.Path(), ec));
}

// Each line carries the id of the thread that wrote it, also in a child forked
// by a thread that had logged before.
TEST(Log, LinesCarryTheWritingThreadIdAcrossFork)
{
    LogFixture fixture(1);
    fixture.poslog->Log(__FILE__, __LINE__, 4, "parent");
    // Empties the stdio buffers before the fork, so that the child does not hold a copy of pending
    // output.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The child goes on with the parent's log object. An id remembered from the earlier line
        // would be the parent's, so it has to be found anew after the fork.
        fixture.poslog->Log(__FILE__, __LINE__, 4, "child");
        _exit(0);
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    fixture.poslog->Log(__FILE__, __LINE__, 4, "parent again");
    // Maps each message to the thread id in its prefix; the three messages differ, so none
    // overwrites another.
    std::map<std::string, std::string> mapIds;
    for (const auto &line : FileLines(fixture.strPath))
    {
        std::smatch m;
        if (std::regex_match(line, m, s_regexLine))
        {
            mapIds[m[9].str()] = m[6].str();
        }
    }
    ASSERT_TRUE(mapIds.count("parent") && mapIds.count("child") && mapIds.count("parent again"));
    EXPECT_EQ(std::stoll(mapIds["parent"]), (long long)gettid());
    EXPECT_EQ(std::stoll(mapIds["parent again"]), (long long)gettid());
    // The child has a single thread, and on Linux the id of a process's first thread is the
    // process id.
    EXPECT_EQ(std::stoll(mapIds["child"]), (long long)pid);
}

namespace
{
// Linux lists one entry in this folder for each live thread of the process.
size_t ThreadCount()
{
    size_t sizet = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        (void)entry;
        sizet++;
    }
    return sizet;
}
} // namespace

// Flushing every line (mask bit 4): each line is in the file when its call
// returns, so a process killed right after keeps every line it wrote; the
// disk sync runs beside the writers.
TEST(Log, FlushEveryLineKeepsEveryLineWrittenBeforeAKill)
{
    TempDir tempdir;
    const std::string strPath = tempdir.File("killed.log");
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(aiPipe[0]);
        // 0x0D is 8 + 4 + 1; the 4 is the bit that flushes every line.
        COsLog *poslog = new COsLog("logtest", strPath.c_str(), 0x0D, nullptr);
        g_poslog = poslog;
        for (int i = 0; i < 300; i++)
        {
            poslog->Log(__FILE__, __LINE__, 8, "line %d", i);
        }
        // The byte is sent after the 300 calls have returned, so the parent cannot kill too early.
        // It also tells whether the log itself reports flushing.
        const char ch = poslog->GetFlushEveryLine() ? 'f' : 'n';
        if (write(aiPipe[1], &ch, 1) != 1)
        {
            _exit(2);
        }
        // The child must not leave by itself, because an orderly end could write lines that a kill
        // would lose.
        for (;;)
        {
            pause();
        }
    }
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // and not a read that waits for more.
    close(aiPipe[1]);
    char ch = 0;
    ASSERT_EQ(ReadWithin(aiPipe[0], &ch, 1), 1);
    close(aiPipe[0]);
    EXPECT_EQ(ch, 'f');
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    // The child ended by the signal and not by an exit of its own, so no closing code ran.
    ASSERT_TRUE(WIFSIGNALED(iStatus));
    std::vector<std::string> vecExpected;
    for (int i = 0; i < 300; i++)
    {
        vecExpected.push_back("line " + std::to_string(i));
    }
    std::vector<std::string> vec = Messages(strPath);
    // Keeps the numbered lines alone; comparing the rest with the list checks completeness and
    // order together.
    vec.erase(std::remove_if(vec.begin(), vec.end(), [](const std::string &a_str) { return a_str.rfind("line ", 0) != 0; }), vec.end());
    EXPECT_EQ(vec, vecExpected);
}

// The syncer is the log's own: it starts with the first line to flush and
// ends, after a last sync, with the log.
TEST(Log, TheSyncerEndsWithTheLog)
{
    // A thread started and joined first: a sanitizer starts a thread of its
    // own beside the first one a program makes, and it is not the log's.
    std::thread([] {}).join();
    const size_t sizetBefore = ThreadCount();
    {
        LogFixture fixture(0x0D);
        fixture.poslog->Log(__FILE__, __LINE__, 8, "to the disk");
        // One line is enough to start the syncer, and it must already be there when the call
        // returns.
        EXPECT_EQ(ThreadCount(), sizetBefore + 1);
        fixture.poslog->Flush();
        EXPECT_EQ(Messages(fixture.strPath).back(), "to the disk");
    }
    // The count is taken right after the fixture is gone, so the log's destructor has to wait for
    // the syncer to end.
    EXPECT_EQ(ThreadCount(), sizetBefore);
}
