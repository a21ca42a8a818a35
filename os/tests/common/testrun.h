// Commands, outside tools and the children of the tests as the tests run and
// wait for them: each bounded in time, an outside tool tried once more. Apart
// from the other helpers, so that a test program that needs none of them
// (none of their folders and stores) runs its tools the same way.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// How long RunShell lets a command run unless told otherwise: far beyond what
// any command of the tests needs on a loaded machine, and short enough that a
// hung one is reported before ctest's own limit of 300 s ends the case.
constexpr int kRunShellLimitS = 120;

// What RunShell answers for a command it had to kill at its limit (as timeout(1)).
constexpr int kRunShellTimedOut = 124;

// Runs a shell command (/bin/sh -c, its standard input /dev/null, in a process
// group of its own), answering its exit status and, when asked, its standard
// output; -1 when it could not be started or ended by a signal. A command that
// has not ended within a_iLimitS seconds is killed with its whole group, its
// output gets a line saying so, and the answer is kRunShellTimedOut. Never
// tried again: for the project's own programs, commands that change the
// machine, and tools expected to fail.
int RunShell(const std::string &a_strCommand, std::string *a_pstrOutput = nullptr, int a_iLimitS = kRunShellLimitS);

// How long RunTool lets one run of an outside tool take: a normal run takes
// seconds at most, and a hung run and another whole one fit in ctest's limit.
constexpr int kRunToolLimitS = 60;

// Runs an outside tool (scanimage, convert, xmllint...) as RunShell does, with
// a_iLimitS per run, and tries once more when the run hangs or answers a status
// above a_iLastAnswer (a tool such as compare answers 1 for "different"): the
// tools hang or fail now and then on a loaded machine for reasons of their
// own. When the second run fails too, the test fails with the tool's name and
// what both runs printed. Answers the status of the run that counted, its
// output into a_pstrOutput.
int RunTool(const std::string &a_strCommand, std::string *a_pstrOutput = nullptr, int a_iLimitS = kRunToolLimitS, int a_iLastAnswer = 0);

// a_str as one word of a shell command, whatever it holds.
std::string ShellQuote(const std::string &a_str);

// The program a shell command runs: its first word after any VAR=value
// assignments (and after env with its own).
std::string ToolName(const std::string &a_strCommand);

// Reaps the child a_pid, waiting a_iLimitS seconds at most; one that has not
// ended by then is killed (SIGKILL) and reaped. Its wait status into
// *a_piStatus when given; false when it had to be killed.
bool ReapWithin(pid_t a_pid, int *a_piStatus = nullptr, int a_iLimitS = kRunShellLimitS);

// Reads at most a_sizet bytes of a_iFd (a child's pipe) as read(2) does, but
// waits a_iLimitS seconds at most for them: -1 (errno ETIMEDOUT) when nothing
// came by then, so that a child that hangs fails the test instead of holding it.
ssize_t ReadWithin(int a_iFd, void *a_pv, size_t a_sizet, int a_iLimitS = kRunShellLimitS);

// A check that needs an outside tool fails, never skips, when the tool is missing.
bool NeedTool(const char *a_szTool, const char *a_szPackage);

// This process's environment with a_vecEnv's "NAME=value" texts added; one
// that names a variable replaces it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &a_vecEnv);

// A program the test talks to while it runs: its standard input and output on
// pipes, its standard error the test's, no other descriptor of the test, in a
// process group of its own. Every wait on it is bounded: a line that does not
// come within RunShell's limit reads as none, and one that does not end by
// then is killed with every process it started, as it is at its end.
class ChildProgram
{
public:
    // a_vecEnv: "NAME=value" texts over this process's environment.
    // a_blDieWithTest: the child is killed when the test's thread that made it
    // ends, also when the test itself is killed (a time-out, a run stopped
    // half way): a stand-in that other tests look for among the user's
    // processes must not outlive the test that started it.
    ChildProgram(const std::string &a_strProgram, const std::vector<std::string> &a_vecArgs, bool a_blDieWithTest = false,
                 const std::vector<std::string> &a_vecEnv = {});
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;
    // The next line of its output without the line feed; empty at the end,
    // and when no line came within RunShell's limit (a peer that hangs).
    std::string Line();
    // Lines up to "ready"; false when the output ends first.
    bool WaitReady(std::vector<std::string> *a_pvecLines = nullptr);
    // Writes a text to its standard input; false when it cannot.
    bool Write(const std::string &a_str);
    void CloseInput();
    // Sends a_iSignal to the program alone.
    void Kill(int a_iSignal);
    // The exit status (128 + signal for a signal), -1 when there is no child;
    // one that has not ended within RunShell's limit is killed.
    int Wait();
    pid_t Pid() const { return m_pid; }
    // Its standard input, to write commands to; -1 once closed.
    int InputFd() const { return m_fdIn; }

private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    int m_fdOut = -1;
    std::string m_strPending;
    bool m_blWaited = false;
    int m_iStatus = -1;
};
