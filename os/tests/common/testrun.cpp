#include "testrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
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
// Waits until a_iFd can be read or a_i64EndMs of the steady clock has come:
// 1, 0 at the end of the time, -1 on a failure.
int PollUntil(int a_iFd, int64_t a_i64EndMs)
{
    for (;;)
    {
        const int64_t i64Left = a_i64EndMs - NowMsRun();
        if (i64Left <= 0)
        {
            return 0;
        }
        struct pollfd pollfd = {a_iFd, POLLIN, 0};
        const int iReady = poll(&pollfd, 1, (int)std::min<int64_t>(i64Left, 1000));
        if (iReady > 0)
        {
            return 1;
        }
        if (iReady < 0 && errno != EINTR)
        {
            return -1;
        }
    }
}

// Reads a_iFd into *a_pstrOut until its end, until a_fnEnough says that what
// came is enough, or until a_i64EndMs of the steady clock; true at its end.
bool ReadUntil(int a_iFd, int64_t a_i64EndMs, std::string *a_pstrOut, const std::function<bool()> &a_fnEnough = nullptr)
{
    char sz[4096];
    while (!(a_fnEnough && a_fnEnough()))
    {
        if (PollUntil(a_iFd, a_i64EndMs) <= 0)
        {
            return false;
        }
        const ssize_t ssize = read(a_iFd, sz, sizeof(sz));
        if (ssize > 0)
        {
            a_pstrOut->append(sz, (size_t)ssize);
        }
        else if (ssize == 0 || (errno != EINTR && errno != EAGAIN))
        {
            return true;
        }
    }
    return false;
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
    const bool blEof = ReadUntil(aiPipe[0], i64End, &strOut);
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
        // What is left in the pipe: a process of another group (one that made
        // a session of its own) may still hold it open, so a second at most.
        ReadUntil(aiPipe[0], NowMsRun() + 1000, &strOut);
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

ssize_t ReadWithin(int a_iFd, void *a_pv, size_t a_sizet, int a_iLimitS)
{
    const int64_t i64End = NowMsRun() + (int64_t)a_iLimitS * 1000;
    for (;;)
    {
        const int iReady = PollUntil(a_iFd, i64End);
        if (iReady <= 0)
        {
            errno = iReady == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        const ssize_t ssize = read(a_iFd, a_pv, a_sizet);
        if (ssize >= 0 || errno != EINTR)
        {
            return ssize;
        }
    }
}

bool NeedTool(const char *a_szTool, const char *a_szPackage)
{
    if (RunShell(std::string("command -v ") + a_szTool + " >/dev/null 2>&1") != 0)
    {
        ADD_FAILURE() << "tool '" << a_szTool << "' is missing: install the Debian package " << a_szPackage << " (scripts/setup.sh)";
        return false;
    }
    return true;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string> &a_vecEnv)
{
    std::vector<std::string> vecEnv;
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        const std::string str = *ppsz;
        const std::string strName = str.substr(0, str.find('=') + 1);
        if (std::none_of(a_vecEnv.begin(), a_vecEnv.end(), [&](const std::string &a_str) { return a_str.compare(0, strName.size(), strName) == 0; }))
        {
            vecEnv.push_back(str);
        }
    }
    vecEnv.insert(vecEnv.end(), a_vecEnv.begin(), a_vecEnv.end());
    return vecEnv;
}

ChildProgram::ChildProgram(const std::string &a_strProgram, const std::vector<std::string> &a_vecArgs, bool a_blDieWithTest,
                           const std::vector<std::string> &a_vecEnv)
{
    const pid_t pidTest = getpid();
    int aiIn[2], aiOut[2];
    if (pipe2(aiIn, O_CLOEXEC) != 0)
    {
        return;
    }
    if (pipe2(aiOut, O_CLOEXEC) != 0)
    {
        close(aiIn[0]);
        close(aiIn[1]);
        return;
    }
    // Made before the fork: the child of a process with threads may only make
    // calls that take no lock until it runs the program.
    std::vector<std::string> vecArgs = {a_strProgram};
    vecArgs.insert(vecArgs.end(), a_vecArgs.begin(), a_vecArgs.end());
    std::vector<char *> vecArgv;
    for (std::string &str : vecArgs)
    {
        vecArgv.push_back(str.data());
    }
    vecArgv.push_back(nullptr);
    std::vector<std::string> vecEnv = EnvironmentWith(a_vecEnv);
    std::vector<char *> vecEnvp;
    for (std::string &str : vecEnv)
    {
        vecEnvp.push_back(str.data());
    }
    vecEnvp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0)
    {
        if (a_blDieWithTest && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != pidTest))
        {
            _exit(127);
        }
        // A group of its own, so that a kill at the end reaches every process
        // it started.
        setpgid(0, 0);
        dup2(aiIn[0], 0);
        dup2(aiOut[1], 1);
        // No other descriptor of the test: one the program kept would hold a
        // reader elsewhere in the test.
        close_range(3, ~0u, 0);
        execve(vecArgv[0], vecArgv.data(), vecEnvp.data());
        _exit(127);
    }
    if (m_pid > 0)
    {
        // Here too, so that the group exists before any kill of it.
        setpgid(m_pid, m_pid);
    }
    close(aiIn[0]);
    close(aiOut[1]);
    m_fdIn = aiIn[1];
    m_fdOut = aiOut[0];
}

ChildProgram::~ChildProgram()
{
    // Its group, also after it ended: what it started in the background goes
    // with it.
    if (m_pid > 0)
    {
        kill(-m_pid, SIGKILL);
    }
    Wait();
    if (m_fdOut >= 0)
    {
        close(m_fdOut);
    }
}

std::string ChildProgram::Line()
{
    const bool blEnded =
        m_fdOut >= 0 && ReadUntil(m_fdOut, NowMsRun() + (int64_t)kRunShellLimitS * 1000, &m_strPending,
                                  [&] { return m_strPending.find('\n') != std::string::npos; });
    const size_t sizetEnd = m_strPending.find('\n');
    // The last line may end without a line feed; without one nor the end, no
    // line came in time.
    std::string str;
    if (sizetEnd != std::string::npos)
    {
        str = m_strPending.substr(0, sizetEnd);
        m_strPending.erase(0, sizetEnd + 1);
    }
    else if (blEnded)
    {
        str.swap(m_strPending);
    }
    while (!str.empty() && (str.back() == '\n' || str.back() == '\r'))
    {
        str.pop_back();
    }
    return str;
}

bool ChildProgram::WaitReady(std::vector<std::string> *a_pvecLines)
{
    for (std::string str = Line(); !str.empty(); str = Line())
    {
        if (str == "ready")
        {
            return true;
        }
        if (a_pvecLines)
        {
            a_pvecLines->push_back(str);
        }
    }
    return false;
}

bool ChildProgram::Write(const std::string &a_str)
{
    return m_fdIn >= 0 && write(m_fdIn, a_str.data(), a_str.size()) == (ssize_t)a_str.size();
}

void ChildProgram::CloseInput()
{
    if (m_fdIn >= 0)
    {
        close(m_fdIn);
        m_fdIn = -1;
    }
}

void ChildProgram::Kill(int a_iSignal)
{
    if (m_pid > 0 && !m_blWaited)
    {
        kill(m_pid, a_iSignal);
    }
}

int ChildProgram::Wait()
{
    if (m_pid <= 0)
    {
        return -1;
    }
    if (!m_blWaited)
    {
        int iStatus = 0;
        if (!ReapWithin(m_pid, &iStatus))
        {
            // What it started goes with it.
            kill(-m_pid, SIGKILL);
        }
        m_iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        m_blWaited = true;
        CloseInput();
    }
    return m_iStatus;
}

std::string ShellQuote(const std::string &a_str)
{
    std::string str = "'";
    for (const char ch : a_str)
    {
        str += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return str + "'";
}
