// The tests' own runner of commands and outside tools: a command that hangs
// costs its limit and no more, a tool that hangs or fails once is run again,
// and one that fails twice fails the test with its name and what it printed;
// a child's pipe and its end are waited for within a limit too.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace
{
// The lines of a file, counted; 0 when it is missing.
size_t Lines(const std::string &a_strPath)
{
    const std::string str = ReadWholeFile(a_strPath);
    return (size_t)std::count(str.begin(), str.end(), '\n');
}

TEST(RunShell, AnswersTheExitStatusAndTheOutput)
{
    std::string strOut;
    EXPECT_EQ(3, RunShell("printf 'one\\ntwo'; exit 3", &strOut));
    EXPECT_EQ("one\ntwo", strOut);
    EXPECT_EQ(0, RunShell("true"));
    // A shell that ends by a signal has no exit status.
    EXPECT_EQ(-1, RunShell("kill -9 $$", &strOut));
}

// The command reads /dev/null, not the test's terminal or input: a reader of
// its input ends at once even while the test's own input stays open.
TEST(RunShell, TheCommandsInputIsEmpty)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe2(aiPipe, O_CLOEXEC));
    const int iStdin = dup(0);
    ASSERT_GE(iStdin, 0);
    ASSERT_EQ(0, dup2(aiPipe[0], 0));
    std::string strOut;
    const int iStatus = RunShell("wc -c", &strOut, 10);
    dup2(iStdin, 0);
    close(iStdin);
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_EQ(0, iStatus) << strOut;
    EXPECT_EQ("0", strOut.substr(0, strOut.find_first_of("\n ")));
}

// A descriptor this process left open on exec is not the command's: a
// grandchild could hold it, and a reader of its other end would wait.
TEST(RunShell, TheCommandHoldsNoDescriptorOfTheTest)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    std::string strOut;
    EXPECT_EQ(0, RunShell("ls /proc/$$/fd; true", &strOut));
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_EQ("0\n1\n2\n", strOut);
}

struct HangCase
{
    const char *szName;
    // Writes its process's id to the file its argument names, then hangs
    // (%s: that file).
    const char *szCommand;
    const char *szOutput;
};

void PrintTo(const HangCase &a_c, std::ostream *a_pos)
{
    *a_pos << a_c.szName;
}

class RunShellHang : public ::testing::TestWithParam<HangCase>
{
};

// A command that hangs, or whose child holds its output open after the shell
// ended, is killed with its whole group at the limit; the answer says so.
TEST_P(RunShellHang, KillsTheCommandAndItsChildrenAtTheLimit)
{
    TempDir tempdir;
    const std::string strPid = tempdir.File("pid");
    std::string strCommand = GetParam().szCommand;
    strCommand.replace(strCommand.find("%s"), 2, "'" + strPid + "'");
    std::string strOut;
    EXPECT_EQ(kRunShellTimedOut, RunShell(strCommand, &strOut, 1));
    EXPECT_EQ(0u, strOut.find(GetParam().szOutput)) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("did not end within 1 s")) << strOut;
    const std::string str = ReadWholeFile(strPid);
    ASSERT_FALSE(str.empty());
    const pid_t pid = (pid_t)std::stol(str);
    // Gone, or a zombie until the system's reaper takes it.
    EXPECT_TRUE(WaitFor([&] {
        const std::string strStat = ReadWholeFile("/proc/" + std::to_string((long long)pid) + "/stat");
        return strStat.empty() || strStat.find(") Z ") != std::string::npos;
    }))
        << pid;
}

INSTANTIATE_TEST_SUITE_P(Commands, RunShellHang,
                         ::testing::Values(HangCase{"Shell", "printf started; echo $$ > %s; exec sleep 1000", "started"},
                                           HangCase{"ChildAfterTheShellEnded", "sh -c 'echo $$ > %s; exec sleep 1000' & printf started", "started"}),
                         [](const ::testing::TestParamInfo<HangCase> &a_info) { return std::string(a_info.param.szName); });

TEST(ToolName, IsTheProgramAfterTheAssignmentsAndTheCommandsThatFeedIt)
{
    const struct
    {
        const char *szCommand;
        const char *szName;
    } acase[] = {
        {"tiffinfo -D 'a b.tif' 2>&1", "tiffinfo"},
        {"SANE_CONFIG_DIR='/tmp/x y' scanimage -d test:0", "scanimage"},
        {"env UMOCKDEV_DIR='/r' LD_PRELOAD=x.so lsusb 2>&1", "lsusb"},
        {"echo '255 255 255' | transicc -n", "transicc"},
        {"printf '%s' 'a|b' | xmllint --noout -", "xmllint"},
        {"cd /tmp && unzip -q x.zip", "unzip"},
        {"curl -sf http://x/ | jq -e .", "curl"},
    };
    for (const auto &c : acase)
    {
        EXPECT_EQ(c.szName, ToolName(c.szCommand)) << c.szCommand;
    }
}

struct ToolCase
{
    const char *szName;
    // The body of a program named scanimage that the command runs; $STATE is
    // a folder of the case's own, $STATE/runs gets a line for each run.
    const char *szScript;
    int iLastAnswer;
    int iStatus;
    size_t sizeRuns;
    // What the answer's output holds, or (on a failure) the test's message.
    std::vector<const char *> vecText;
    bool blFails;
};

void PrintTo(const ToolCase &a_c, std::ostream *a_pos)
{
    *a_pos << a_c.szName;
}

class RunToolCases : public ::testing::TestWithParam<ToolCase>
{
};

// Each run of the tool is bounded by 1 s here; a run that hangs or fails is
// tried once more, and only a second failure fails the test.
TEST_P(RunToolCases, TriesAHungOrFailedRunOnceMore)
{
    const ToolCase &c = GetParam();
    TempDir tempdir;
    const std::string strScript = tempdir.File("scanimage");
    {
        const int iFd = open(strScript.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
        ASSERT_GE(iFd, 0);
        const std::string str = std::string("#!/bin/sh\necho run >> \"$STATE/runs\"\n") + c.szScript + "\n";
        ASSERT_EQ((ssize_t)str.size(), write(iFd, str.data(), str.size()));
        ASSERT_EQ(0, close(iFd));
    }
    const std::string strCommand = "STATE='" + tempdir.Path() + "' PATH='" + tempdir.Path() + "':\"$PATH\" scanimage -d test:0 2>&1";
    ::testing::TestPartResultArray results;
    std::string strOut;
    int iStatus = 0;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        iStatus = RunTool(strCommand, &strOut, 1, c.iLastAnswer);
    }
    EXPECT_EQ(c.iStatus, iStatus);
    EXPECT_EQ(c.sizeRuns, Lines(tempdir.File("runs")));
    ASSERT_EQ(c.blFails ? 1 : 0, results.size());
    const std::string strText = c.blFails ? results.GetTestPartResult(0).message() : strOut;
    for (const char *sz : c.vecText)
    {
        EXPECT_NE(std::string::npos, strText.find(sz)) << sz << " in:\n" << strText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RunToolCases,
    ::testing::Values(ToolCase{"Answers", "echo answer", 0, 0, 1, {"answer"}, false},
                      ToolCase{"HangsOnceThenAnswers", "[ -e \"$STATE/hung\" ] || { touch \"$STATE/hung\"; exec sleep 1000; }\necho answer", 0, 0, 2,
                               {"answer"}, false},
                      ToolCase{"FailsOnceThenAnswers", "[ -e \"$STATE/failed\" ] || { touch \"$STATE/failed\"; echo wrong; exit 3; }\necho answer", 0, 0, 2,
                               {"answer"}, false},
                      // "Different", as compare answers it, is an answer.
                      ToolCase{"AnAnswerAboveZero", "echo different; exit 1", 1, 1, 1, {"different"}, false},
                      ToolCase{"AlwaysHangs", "echo waiting; exec sleep 1000", 0, kRunShellTimedOut, 2, {"'scanimage'", "waiting", "did not end within 1 s"}, true},
                      ToolCase{"FailsTwice", "[ -e \"$STATE/failed\" ] && echo second try broke || { touch \"$STATE/failed\"; echo first try broke; }\nexit 2",
                               0, 2, 2, {"'scanimage'", "status 2, then 2", "first try broke", "second try broke"}, true}),
    [](const ::testing::TestParamInfo<ToolCase> &a_info) { return std::string(a_info.param.szName); });

// A child that writes nothing costs the read its limit and no more; what
// comes and the end of the pipe are answered as read(2) answers them.
TEST(ReadWithin, AnswersWhatCameTheEndOrNothingAtTheLimit)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe2(aiPipe, O_CLOEXEC));
    char ch = 0;
    const int64_t i64Start = NowMs();
    errno = 0;
    EXPECT_EQ(-1, ReadWithin(aiPipe[0], &ch, 1, 1));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(NowMs() - i64Start, 900);
    ASSERT_EQ(1, write(aiPipe[1], "x", 1));
    EXPECT_EQ(1, ReadWithin(aiPipe[0], &ch, 1, 1));
    EXPECT_EQ('x', ch);
    close(aiPipe[1]);
    EXPECT_EQ(0, ReadWithin(aiPipe[0], &ch, 1, 1));
    close(aiPipe[0]);
}

// A child that ends is reaped with its status; one that does not end is
// killed at the limit and reaped.
TEST(ReapWithin, ReapsAChildThatEndsAndKillsOneThatDoesNotAtTheLimit)
{
    for (const bool blEnds : {true, false})
    {
        SCOPED_TRACE(blEnds);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            if (!blEnds)
            {
                pause();
            }
            _exit(5);
        }
        int iStatus = 0;
        EXPECT_EQ(blEnds, ReapWithin(pid, &iStatus, 1));
        if (blEnds)
        {
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 5) << iStatus;
        }
        else
        {
            EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL) << iStatus;
        }
    }
}

TEST(EnvironmentWith, AddsTheTextsAndReplacesAVariableOfTheirName)
{
    ScopedEnv scopedenv("VELLUM_RUNNER_WORD", "old");
    // A name that only begins with it stays.
    ScopedEnv scopedenvLonger("VELLUM_RUNNER_WORDS", "kept");
    const std::vector<std::string> vec = EnvironmentWith({"VELLUM_RUNNER_WORD=new", "VELLUM_RUNNER_OTHER=other"});
    EXPECT_EQ(1, std::count_if(vec.begin(), vec.end(), [](const std::string &a_str) { return a_str.rfind("VELLUM_RUNNER_WORD=", 0) == 0; }));
    EXPECT_NE(vec.end(), std::find(vec.begin(), vec.end(), "VELLUM_RUNNER_WORD=new"));
    EXPECT_NE(vec.end(), std::find(vec.begin(), vec.end(), "VELLUM_RUNNER_OTHER=other"));
    EXPECT_NE(vec.end(), std::find(vec.begin(), vec.end(), "VELLUM_RUNNER_WORDS=kept"));
}

// A program the test talks to reads its input and writes lines through its
// pipes, in the environment it was given, and holds no other descriptor of
// the test (a descriptor left open on exec here would be its too).
TEST(ChildProgram, TalksThroughItsPipesInItsEnvironmentAndHoldsNoOtherDescriptor)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    ChildProgram childprogram("/bin/sh", {"-c", "echo \"$VELLUM_RUNNER_WORD\"; ls /proc/$$/fd | tr '\\n' ' '; echo; read x; echo \"got $x\"; exit 3"}, false,
                              {"VELLUM_RUNNER_WORD=given"});
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_EQ("given", childprogram.Line());
    EXPECT_EQ("0 1 2 ", childprogram.Line());
    EXPECT_TRUE(childprogram.Write("word\n"));
    EXPECT_EQ("got word", childprogram.Line());
    // Its end.
    EXPECT_EQ("", childprogram.Line());
    EXPECT_EQ(3, childprogram.Wait());
}

// The end of the object kills the program with every process it started.
TEST(ChildProgram, ItsEndKillsWhatTheProgramStarted)
{
    pid_t pid = 0;
    {
        ChildProgram childprogram("/bin/sh", {"-c", "sleep 1000 & echo $!; wait"});
        const std::string strPid = childprogram.Line();
        ASSERT_FALSE(strPid.empty());
        pid = (pid_t)std::stol(strPid);
    }
    // Gone, or a zombie until the system's reaper takes it.
    EXPECT_TRUE(WaitFor([&] {
        const std::string strStat = ReadWholeFile("/proc/" + std::to_string((long long)pid) + "/stat");
        return strStat.empty() || strStat.find(") Z ") != std::string::npos;
    }))
        << pid;
}
} // namespace
