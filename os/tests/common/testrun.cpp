#include "testrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
int64_t NowMsRun()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

namespace
{
// Reads what is left in the pipe after a kill: a process of another group
// (one that made a session of its own) may still hold it open, so this waits a
// second at most for its end.
void DrainPipe(int a_iFd, std::string *a_pstrOut)
{
    const int64_t i64End = NowMsRun() + 1000;
    char sz[4096];
    for (int64_t i64Left = 1000; i64Left > 0; i64Left = i64End - NowMsRun())
    {
        struct pollfd pollfd = {a_iFd, POLLIN, 0};
        const int iReady = poll(&pollfd, 1, (int)i64Left);
        if (iReady < 0 && errno == EINTR)
        {
            continue;
        }
        if (iReady <= 0)
        {
            return;
        }
        const ssize_t ssize = read(a_iFd, sz, sizeof(sz));
        if (ssize > 0)
        {
            a_pstrOut->append(sz, (size_t)ssize);
        }
        else if (ssize == 0 || (errno != EINTR && errno != EAGAIN))
        {
            return;
        }
    }
}
} // namespace

int RunShell(const std::string &a_strCommand, std::string *a_pstrOutput, int a_iLimitS)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
    {
        return -1;
    }
    // The child gets the pipe as its output, /dev/null as its input (never the
    // test's terminal), and no other descriptor of this process: one a
    // grandchild kept would hold a reader elsewhere in the test.
    posix_spawn_file_actions_t fileactions;
    posix_spawnattr_t spawnattr;
    posix_spawn_file_actions_init(&fileactions);
    posix_spawn_file_actions_addopen(&fileactions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fileactions, aiPipe[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&fileactions, 3);
    posix_spawnattr_init(&spawnattr);
    // A group of its own, so that a kill reaches every process it started.
    posix_spawnattr_setflags(&spawnattr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&spawnattr, 0);
    std::string strShell = "/bin/sh", strC = "-c", strCommand = a_strCommand;
    char *aszArgv[] = {strShell.data(), strC.data(), strCommand.data(), nullptr};
    pid_t pid = 0;
    const int iSpawn = posix_spawn(&pid, "/bin/sh", &fileactions, &spawnattr, aszArgv, environ);
    posix_spawn_file_actions_destroy(&fileactions);
    posix_spawnattr_destroy(&spawnattr);
    close(aiPipe[1]);
    if (iSpawn != 0)
    {
        close(aiPipe[0]);
        return -1;
    }
    const int64_t i64End = NowMsRun() + (int64_t)a_iLimitS * 1000;
    std::string strOut;
    char sz[4096];
    bool blEof = false;
    while (!blEof)
    {
        const int64_t i64Left = i64End - NowMsRun();
        if (i64Left <= 0)
        {
            break;
        }
        struct pollfd pollfd = {aiPipe[0], POLLIN, 0};
        const int iReady = poll(&pollfd, 1, (int)std::min<int64_t>(i64Left, 1000));
        if (iReady < 0 && errno != EINTR)
        {
            break;
        }
        if (iReady <= 0)
        {
            continue;
        }
        const ssize_t ssize = read(aiPipe[0], sz, sizeof(sz));
        if (ssize > 0)
        {
            strOut.append(sz, (size_t)ssize);
        }
        else if (ssize == 0 || (errno != EINTR && errno != EAGAIN))
        {
            blEof = true;
        }
    }
    int iStatus = 0;
    bool blReaped = false;
    bool blWaitFailed = false;
    // The output's end comes as the shell ends; a shell that closed its output
    // early is waited for up to the same limit.
    while (blEof && !blReaped && !blWaitFailed && NowMsRun() < i64End)
    {
        const pid_t pidWaited = waitpid(pid, &iStatus, WNOHANG);
        if (pidWaited == pid)
        {
            blReaped = true;
        }
        else if (pidWaited < 0 && errno != EINTR)
        {
            blWaitFailed = true;
        }
        else
        {
            usleep(1000);
        }
    }
    bool blTimedOut = false;
    if (!blReaped && !blWaitFailed)
    {
        // The shell, reaped by nobody yet, still holds its group's id.
        blTimedOut = true;
        kill(-pid, SIGKILL);
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        {
        }
        DrainPipe(aiPipe[0], &strOut);
        strOut += "\n[RunShell: the command did not end within " + std::to_string(a_iLimitS) + " s and was killed with its process group: " +
                  a_strCommand + "]\n";
    }
    // A read end: its close cannot fail in a way that matters here.
    close(aiPipe[0]);
    if (a_pstrOutput)
    {
        *a_pstrOutput = strOut;
    }
    if (blTimedOut)
    {
        return kRunShellTimedOut;
    }
    if (blWaitFailed)
    {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

std::string ToolName(const std::string &a_strCommand)
{
    // The shell's words, quotes taken off, and its separators as words.
    std::vector<std::string> vecWords;
    std::string strWord;
    bool blWord = false;
    for (size_t i = 0; i < a_strCommand.size(); i++)
    {
        const char c = a_strCommand[i];
        if (c == '\'' || c == '"')
        {
            const size_t sizeEnd = a_strCommand.find(c, i + 1);
            strWord += a_strCommand.substr(i + 1, (sizeEnd == std::string::npos ? a_strCommand.size() : sizeEnd) - i - 1);
            blWord = true;
            i = sizeEnd == std::string::npos ? a_strCommand.size() : sizeEnd;
        }
        else if (c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';')
        {
            if (blWord)
            {
                vecWords.push_back(strWord);
            }
            strWord.clear();
            blWord = false;
            if (c == '|' || c == '&' || c == ';')
            {
                vecWords.push_back(std::string(1, c));
            }
        }
        else
        {
            strWord += c;
            blWord = true;
        }
    }
    if (blWord)
    {
        vecWords.push_back(strWord);
    }
    // Commands that only feed the tool or move to its folder are passed over.
    const auto fnSeparator = [](const std::string &a_str) { return a_str == "|" || a_str == "&" || a_str == ";"; };
    const auto fnAssignment = [](const std::string &a_str) {
        const size_t sizeEq = a_str.find('=');
        return sizeEq != std::string::npos && sizeEq > 0 && !isdigit((unsigned char)a_str[0]) &&
               std::all_of(a_str.begin(), a_str.begin() + (std::ptrdiff_t)sizeEq, [](char c) { return isalnum((unsigned char)c) || c == '_'; });
    };
    for (size_t i = 0; i < vecWords.size(); i++)
    {
        const std::string &str = vecWords[i];
        if (fnSeparator(str) || fnAssignment(str) || str == "env")
        {
            continue;
        }
        if (str == "cd" || str == "echo" || str == "printf" || str == "cat")
        {
            while (i + 1 < vecWords.size() && !fnSeparator(vecWords[i + 1]))
            {
                i++;
            }
            continue;
        }
        return str;
    }
    return vecWords.empty() ? std::string() : vecWords.front();
}

namespace
{
// A run's output for a failure's message: its ends when it is long, and a
// byte that is no text shown as '?'.
std::string Excerpt(const std::string &a_str)
{
    constexpr size_t kEnd = 1000;
    std::string str = a_str.size() <= 2 * kEnd ? a_str
                                               : a_str.substr(0, kEnd) + "\n[... " + std::to_string(a_str.size() - 2 * kEnd) + " bytes left out ...]\n" +
                                                     a_str.substr(a_str.size() - kEnd);
    for (char &c : str)
    {
        if (!isprint((unsigned char)c) && c != '\n' && c != '\t')
        {
            c = '?';
        }
    }
    return str;
}
} // namespace

int RunTool(const std::string &a_strCommand, std::string *a_pstrOutput, int a_iLimitS, int a_iLastAnswer)
{
    std::string astrOut[2];
    int aiStatus[2] = {-1, -1};
    for (int iTry = 0; iTry < 2; iTry++)
    {
        aiStatus[iTry] = RunShell(a_strCommand, &astrOut[iTry], a_iLimitS);
        if (aiStatus[iTry] >= 0 && aiStatus[iTry] <= a_iLastAnswer && aiStatus[iTry] != kRunShellTimedOut)
        {
            if (a_pstrOutput)
            {
                *a_pstrOutput = astrOut[iTry];
            }
            return aiStatus[iTry];
        }
    }
    ADD_FAILURE() << "the tool '" << ToolName(a_strCommand) << "' failed twice (status " << aiStatus[0] << ", then " << aiStatus[1]
                  << "; limit " << a_iLimitS << " s a run): " << a_strCommand << "\n--- first run's output:\n"
                  << Excerpt(astrOut[0]) << "\n--- second run's output:\n"
                  << Excerpt(astrOut[1]);
    if (a_pstrOutput)
    {
        *a_pstrOutput = astrOut[1];
    }
    return aiStatus[1];
}

bool ReapWithin(pid_t a_pid, int *a_piStatus, int a_iLimitS)
{
    int iStatus = 0;
    const int64_t i64End = NowMsRun() + (int64_t)a_iLimitS * 1000;
    bool blEnded = false;
    for (;;)
    {
        const pid_t pidWaited = waitpid(a_pid, &iStatus, WNOHANG);
        if (pidWaited == a_pid || (pidWaited < 0 && errno != EINTR))
        {
            blEnded = pidWaited == a_pid;
            break;
        }
        if (NowMsRun() >= i64End)
        {
            kill(a_pid, SIGKILL);
            while (waitpid(a_pid, &iStatus, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        usleep(2000);
    }
    if (a_piStatus)
    {
        *a_piStatus = iStatus;
    }
    return blEnded;
}
