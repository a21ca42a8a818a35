// Commands and outside tools as the tests run them: each bounded in time,
// an outside tool tried once more. Apart from the other helpers, so that a
// test program that needs none of them (none of their folders and stores)
// runs its tools the same way.
#pragma once

#include <string>
#include <sys/types.h>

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

// The program a shell command runs: its first word after any VAR=value
// assignments (and after env with its own).
std::string ToolName(const std::string &a_strCommand);

// Reaps the child a_pid, waiting a_iLimitS seconds at most; one that has not
// ended by then is killed (SIGKILL) and reaped. Its wait status into
// *a_piStatus when given; false when it had to be killed.
bool ReapWithin(pid_t a_pid, int *a_piStatus = nullptr, int a_iLimitS = kRunShellLimitS);
