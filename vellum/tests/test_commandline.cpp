// Tests of the command line: the options and their values, the tokens, the
// refusals with their log lines, the text made from a program's arguments,
// the process status of an exit code and a broken pipe on standard error.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "batchsettings.h"
#include "commandline.h"
#include "os_coslog.h"
#include "testutil.h"

// Whole command lines go through CheckCommandLine, and the tests compare the record and the global
// flags it leaves behind. That state is shared by the process, so the fixture resets it around
// each test and the big table resets it again before each row. BuildCommandLine is the step
// before: it joins program arguments into the text that CheckCommandLine reads, and one test runs
// the two in sequence. The exit status mapping is checked from a plain table. The broken pipe test
// works without the fixture, because it changes the process's SIGPIPE action and puts the saved
// one back at its end.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{
// Turns the tests' UTF-8 literals into the UTF-16 text the parser takes. The caller must pass
// complete sequences, as the following bytes are read without looking at the length.
std::u16string U16(const std::string &a_str)
{
    std::u16string str;
    for (size_t i = 0; i < a_str.size();)
    {
        // Enough UTF-8 for the tests: one-, two- and three-byte forms.
        const unsigned char uc = (unsigned char)a_str[i];
        if (uc < 0x80)
        {
            str += (char16_t)uc;
            i++;
        }
        else if ((uc & 0xe0) == 0xc0)
        {
            // Five bits come from the first byte and six from the second: c3 a9 gives 3 << 6 |
            // 0x29, which is 0xe9.
            str += (char16_t)(((uc & 0x1f) << 6) | (a_str[i + 1] & 0x3f));
            i += 2;
        }
        else
        {
            // Four bits come from the first byte and six from each of the others: e2 82 ac gives
            // 0x2000 | 0x80 | 0x2c, which is 0x20ac.
            str += (char16_t)(((uc & 0x0f) << 12) | ((a_str[i + 1] & 0x3f) << 6) | (a_str[i + 2] & 0x3f));
            i += 3;
        }
    }
    return str;
}

// One command line with the state expected after it. The expected values matter for refused lines
// too, since a refusal does not undo what was read before it.
struct Case
{
    std::string strText;
    bool blAccepted;
    bool blUnattended;
    const char *szLog; // a line the parse logs, or empty
    std::string strSource;
    std::string strDestination;
    std::string strPrefix;
    int32_t i32StartingValue;
    uint8_t u8AdobeRgb;
    uint8_t u8Compressed;
    int32_t i32ForcedShow;
    bool blUninstall;
    int32_t i32UninstallMode;
};

class CommandLineTest : public ::testing::Test
{
protected:
    void SetUp() override { ResetCommandLine(); }
    void TearDown() override { ResetCommandLine(); }
    LogCapture m_logcapture{0x85};
};
} // namespace

TEST_F(CommandLineTest, EveryOptionAndRefusalAsTheTableSays)
{
    // The two lengths sit on either side of the limit: a 512-byte field holds 511 characters and
    // the terminating null.
    const std::string str511(511, 'p');
    const std::string str512(512, 'p');
    // 200 characters that need 600 bytes of UTF-8.
    std::string strWide;
    // Each character takes three bytes, so the text is short enough in characters but too long for
    // the field in UTF-8. Its row expects the line to be accepted with an empty source folder.
    for (int i = 0; i < 200; i++)
    {
        strWide += "\xe2\x82\xac";
    }
    // Options not given keep their defaults: prefix img, starting value 1 and forced show 2. A
    // refused line keeps its earlier results, so "-df /out -fp" still has /out, while the prefix
    // whose value is missing ends empty. "-ui" takes effect before its value is read, which is why
    // the refused "-ui" row expects uninstall set and mode 0. An opening quote without a closing
    // one stays part of the value. "-f" alone is refused as unsupported with unattended false, but
    // next to a known option it is refused as incompatible with unattended true.
    const Case acase[] = {
        {"", true, false, "CheckCommandLine: nothing supplied", "", "", "", 0, 0, 0, 2, false, 0},
        {"-sf /in -df /out", true, true, "CheckCommandLine: -sf /in -df /out", "/in", "/out", "img", 1, 0, 0, 2, false, 0},
        {"-SF /in -Df /out -FP scan", true, true, "", "/in", "/out", "scan", 1, 0, 0, 2, false, 0},
        {"-sf \"/my images\" -df /out", true, true, "", "/my images", "/out", "img", 1, 0, 0, 2, false, 0},
        {"-sf \"/no close", true, true, "", "\"/no close", "", "img", 1, 0, 0, 2, false, 0},
        {"-sf   /in    -df /out", true, true, "", "/in", "/out", "img", 1, 0, 0, 2, false, 0},
        {"-oa", true, true, "", "", "", "img", 1, 1, 0, 2, false, 0},
        {"-oc", true, true, "", "", "", "img", 1, 0, 1, 2, false, 0},
        {"-wh", true, true, "", "", "", "img", 1, 0, 0, 0, false, 0},
        {"-wh -wm", true, true, "", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-fs 999999999", true, true, "", "", "", "img", 999999999, 0, 0, 2, false, 0},
        {"-fs 1", true, true, "", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-fs 0", false, true, "CheckCommandLine: data out of range for -fs", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-fs 1000000000", false, true, "CheckCommandLine: data out of range for -fs", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-fs many", false, true, "CheckCommandLine: data out of range for -fs", "", "", "img", 1, 0, 0, 2, false, 0},
        // A value is read as a whole number as far as it goes.
        {"-fs 2.5", true, true, "", "", "", "img", 2, 0, 0, 2, false, 0},
        {"-fs 7x", true, true, "", "", "", "img", 7, 0, 0, 2, false, 0},
        {"-sf", false, true, "CheckCommandLine: no data given for -sf", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-df /out -fp", false, true, "CheckCommandLine: no data given for -fp", "", "/out", "", 1, 0, 0, 2, false, 0},
        {"-sf " + str511, true, true, "", str511, "", "img", 1, 0, 0, 2, false, 0},
        {"-sf " + str512, false, true, "CheckCommandLine: no room for data for -sf", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-sf " + strWide + " -df /out", true, true, "", "", "/out", "img", 1, 0, 0, 2, false, 0},
        {"-ui 1", true, true, "", "", "", "img", 1, 0, 0, 0, true, 1},
        {"-ui 2", true, true, "", "", "", "img", 1, 0, 0, 0, true, 2},
        {"-ui", false, true, "CheckCommandLine: no data given for -ui", "", "", "img", 1, 0, 0, 0, true, 0},
        {"-f x", false, false, "CheckCommandLine: -f not supported", "", "", "img", 1, 0, 0, 2, false, 0},
        {"-f x -sf /in", false, true, "CheckCommandLine: incompatible settings", "/in", "", "img", 1, 0, 0, 2, false, 0},
        {"-ui 1 -f x", false, true, "CheckCommandLine: incompatible settings", "", "", "img", 1, 0, 0, 0, true, 1},
        {"-f", false, false, "CheckCommandLine: no data given for -f", "", "", "img", 1, 0, 0, 2, false, 0},
        // The first invalid value ends the parse: the "-f" after it is never seen.
        {"-fs 0 -f x", false, true, "", "", "", "img", 1, 0, 0, 2, false, 0},
        {"/stray -zz", true, false, "", "", "", "img", 1, 0, 0, 2, false, 0},
        // Only blanks separate: a tab makes one unknown token.
        {"-sf\t/in", true, false, "", "", "", "img", 1, 0, 0, 2, false, 0},
    };
    for (const Case &c : acase)
    {
        // The trace is cut to 60 characters, as some rows carry values of more than 500.
        SCOPED_TRACE(c.strText.substr(0, 60));
        ResetCommandLine();
        m_logcapture.Clear();
        // The converted string lives only until this statement ends, so the checks below read the
        // results from the record and the globals.
        EXPECT_EQ(CheckCommandLine(U16(c.strText).c_str()), c.blAccepted);
        EXPECT_EQ(g_bUnattended, c.blUnattended);
        if (c.szLog[0])
        {
            EXPECT_TRUE(m_logcapture.Contains(c.szLog)) << c.szLog;
        }
        // For an empty line only the answer, the unattended flag and the log are checked; the
        // remaining columns of its row are not compared.
        if (c.strText.empty())
        {
            continue;
        }
        const CBatchSettings *pbs = GetCommandLineSettings();
        EXPECT_EQ(std::string(pbs->m_szSourceFolder), c.strSource);
        EXPECT_EQ(std::string(pbs->m_szDestinationFolder), c.strDestination);
        EXPECT_EQ(std::string(pbs->m_szFilePrefix), c.strPrefix);
        EXPECT_EQ(pbs->m_lStartingValue, c.i32StartingValue);
        // The digit count and the scanner flag are the same after each line that is not empty,
        // refused or not, so they have no column in the table.
        EXPECT_EQ(pbs->m_lCounterDigits, 9);
        EXPECT_EQ(pbs->m_bScannerSource, 0);
        EXPECT_EQ(pbs->m_bAdobeRgb, c.u8AdobeRgb);
        EXPECT_EQ(pbs->m_bCompressed, c.u8Compressed);
        EXPECT_EQ(g_lForcedShow, c.i32ForcedShow);
        EXPECT_EQ(g_bUninstall, c.blUninstall);
        EXPECT_EQ(g_lUninstallMode, c.i32UninstallMode);
    }
}

TEST_F(CommandLineTest, OnlyTheDashFAfterARefusedValueIsNotLookedAt)
{
    EXPECT_FALSE(CheckCommandLine(u"-fs 0 -f x"));
    // The proof is by absence: had the parse gone on to "-f x", one of these two lines would be in
    // the log, as the table shows for that option alone and combined with others.
    EXPECT_FALSE(m_logcapture.Contains("CheckCommandLine: -f not supported"));
    EXPECT_FALSE(m_logcapture.Contains("CheckCommandLine: incompatible settings"));
}

TEST_F(CommandLineTest, ArgumentsBecomeTheTextTheyWereGiven)
{
    struct ArgvCase
    {
        std::vector<std::string> vecArgs;
        bool blOk;
        std::string strText;
    };
    // An argument is quoted when it is empty or contains a blank. A quote inside a word without
    // blanks passes unchanged, but a leading quote, or a quote together with a blank, is refused
    // because the text could not be read back as given. Bytes that are not valid UTF-8 are refused
    // too.
    const ArgvCase acase[] = {
        {{}, true, ""},
        {{"-sf", "/in", "-oa"}, true, "-sf /in -oa"},
        {{"-sf", "/my images"}, true, "-sf \"/my images\""},
        {{"-fp", ""}, true, "-fp \"\""},
        {{"-fp", "a\"b"}, true, "-fp a\"b"},
        {{"-sf", "\"/in"}, false, ""},
        {{"-sf", "/my \"images"}, false, ""},
        {{"-sf", "\xff\xfe"}, false, ""},
        {{"-sf", "/caf\xc3\xa9"}, true, "-sf /caf\xc3\xa9"},
    };
    for (const ArgvCase &c : acase)
    {
        SCOPED_TRACE(c.strText);
        // The program name takes the first place and must not show up in the result: with no
        // further arguments the text is empty.
        std::vector<const char *> vec = {"vellum"};
        for (const std::string &str : c.vecArgs)
        {
            vec.push_back(str.c_str());
        }
        OSWCHAR wsz[1024];
        ASSERT_EQ(BuildCommandLine((int)vec.size(), vec.data(), wsz, 1024), c.blOk);
        // After a refusal the content of the buffer is not looked at.
        if (c.blOk)
        {
            EXPECT_EQ(std::u16string(wsz), U16(c.strText));
        }
    }
    // What the text reads back as is what was given.
    const char *aszArgv[] = {"vellum", "-sf", "/my images", "-df", "/out dir", "-fp", "a\"b"};
    OSWCHAR wsz[1024];
    // The count of 7 includes the program name. The values cover a folder that needs quotes and a
    // prefix with a quote inside it.
    ASSERT_TRUE(BuildCommandLine(7, aszArgv, wsz, 1024));
    ASSERT_TRUE(CheckCommandLine(wsz));
    EXPECT_STREQ(GetCommandLineSettings()->m_szSourceFolder, "/my images");
    EXPECT_STREQ(GetCommandLineSettings()->m_szDestinationFolder, "/out dir");
    EXPECT_STREQ(GetCommandLineSettings()->m_szFilePrefix, "a\"b");
}

TEST_F(CommandLineTest, ACodeAbove255BecomesOneHundredAndItsHundreds)
{
    // A process status keeps only eight bits, so 256 would otherwise arrive as 0 and look like
    // success. Codes up to 255 pass unchanged, and above that the result is 100 plus the whole
    // hundreds: 256 gives 102 and 731 gives 107. The last two digits are lost, so 402 and 410 both
    // give 104.
    const std::pair<int32_t, int> apair[] = {{0, 0}, {3, 3}, {57, 57}, {255, 255}, {256, 102}, {402, 104}, {410, 104}, {530, 105},
                                              {691, 106}, {731, 107}, {820, 108}, {899, 108}};
    for (const auto &pair : apair)
    {
        EXPECT_EQ(ExitStatusFromCode(pair.first), pair.second) << pair.first;
    }
}

// A write to a pipe whose reader has gone fails instead of ending the
// program; a program it starts (here by a plain posix_spawn, which resets no
// signal) gets SIGPIPE's default action back, and one started with SIGPIPE
// ignored keeps it ignored.
TEST(BrokenPipeTest, AWriteToAPipeWithoutReaderFailsAndAChildGetsTheDefaultBack)
{
    struct sigaction sigactionSaved = {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sigactionSaved), 0);
    struct Case
    {
        const char *szName;
        void (*pfnStartedWith)(int);
        bool blChildEndsBySigpipe;
    };
    const Case acase[] = {{"started with the default", SIG_DFL, true}, {"started with SIGPIPE ignored", SIG_IGN, false}};
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // The starting action is set before the call because the call's effect depends on it. This
        // also removes the handler that the first row left behind.
        signal(SIGPIPE, c.pfnStartedWith);
        KeepBrokenPipeFromEndingRun();
        struct sigaction sigactionNow = {};
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sigactionNow), 0);
        if (c.pfnStartedWith == SIG_IGN)
        {
            EXPECT_EQ(sigactionNow.sa_handler, SIG_IGN);
        }
        else
        {
            // It has to be a real handler: a caught signal goes back to its default action when a
            // new program is executed, while an ignored one stays ignored.
            EXPECT_NE(sigactionNow.sa_handler, SIG_DFL);
            EXPECT_NE(sigactionNow.sa_handler, SIG_IGN) << "a program the run starts would inherit it ignored";
        }
        // The reader has gone: the write fails and this process goes on.
        int aiPipe[2];
        ASSERT_EQ(pipe(aiPipe), 0);
        // With the only read end closed before the write, the write raises SIGPIPE and, if the
        // process survives that, fails with EPIPE.
        close(aiPipe[0]);
        errno = 0;
        EXPECT_EQ(write(aiPipe[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        close(aiPipe[1]);
        // A shell that sends itself SIGPIPE: ended by it under the default.
        char szSh[] = "/bin/sh";
        char szC[] = "-c";
        // Under the default action the shell dies at the kill and never reaches the exit. With
        // SIGPIPE ignored it carries on and ends with 7, so the two cases can be told apart by the
        // wait status.
        char szScript[] = "kill -PIPE $$; exit 7";
        char *apszArgv[] = {szSh, szC, szScript, nullptr};
        pid_t pid = 0;
        // The null attributes ask for no signal changes, so the child's SIGPIPE action follows
        // from this process's action alone.
        ASSERT_EQ(posix_spawn(&pid, szSh, nullptr, nullptr, apszArgv, environ), 0);
        int iStatus = 0;
        ASSERT_TRUE(ReapWithin(pid, &iStatus));
        if (c.blChildEndsBySigpipe)
        {
            EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGPIPE) << iStatus;
        }
        else
        {
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 7) << iStatus;
        }
    }
    // The action found at the start is put back, so that later tests in the same process do not
    // run with this test's SIGPIPE setting.
    sigaction(SIGPIPE, &sigactionSaved, nullptr);
}
