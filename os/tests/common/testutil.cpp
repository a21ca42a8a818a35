#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"

LogCapture::LogCapture(uint32_t a_u32Mask)
{
    m_poslogPrevious = g_poslog;
    m_strLogPath = m_tempdir.File("test.log");
    m_poslog = new COsLog("test", m_strLogPath.c_str(), a_u32Mask, nullptr);
    // Level-64 lines also go to standard error by default; keep test output quiet.
    m_poslog->SetAssertMode(0);
    OsLogSetSink(&LogCapture::Sink, this);
    g_poslog = m_poslog;
}

LogCapture::~LogCapture()
{
    g_poslog = m_poslogPrevious;
    OsLogSetSink(nullptr, nullptr);
    delete m_poslog;
}

void LogCapture::Sink(uint32_t a_u32Level, const char *, int, const char *a_szMessage, void *a_pvArg)
{
    auto *p = static_cast<LogCapture *>(a_pvArg);
    std::lock_guard<std::mutex> lock(p->m_mutex);
    p->m_vecLines.push_back(std::to_string(a_u32Level) + " " + a_szMessage);
}

bool LogCapture::Contains(const std::string &a_strText) const
{
    return Count(a_strText) > 0;
}

size_t LogCapture::Count(const std::string &a_strText) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto &s : m_vecLines)
    {
        n += s.find(a_strText) != std::string::npos;
    }
    return n;
}

std::vector<std::string> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecLines;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecLines.clear();
}

TempDir::TempDir()
{
    char szTemplate[] = "/tmp/vellumtest.XXXXXX";
    const char *p = mkdtemp(szTemplate);
    m_strPath = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

std::string ReadWholeFile(const std::string &a_strPath)
{
    std::ifstream in(a_strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> ListFolder(const std::string &a_strFolder)
{
    std::vector<std::string> vec;
    DIR *pdir = opendir(a_strFolder.c_str());
    if (!pdir)
    {
        return vec;
    }
    while (struct dirent *pdirent = readdir(pdir))
    {
        const std::string str = pdirent->d_name;
        if (str != "." && str != "..")
        {
            vec.push_back(str);
        }
    }
    closedir(pdir);
    std::sort(vec.begin(), vec.end());
    return vec;
}

std::string DottedVersion(const std::string &a_strVersion)
{
    std::vector<std::string> vecstr;
    std::stringstream ss(a_strVersion);
    std::string str;
    while (std::getline(ss, str, '.'))
    {
        vecstr.push_back(std::to_string(std::stoi(str)));
    }
    while (vecstr.size() > 2 && vecstr.back() == "0")
    {
        vecstr.pop_back();
    }
    std::string strOut;
    for (const std::string &strPart : vecstr)
    {
        strOut += (strOut.empty() ? "" : ".") + strPart;
    }
    return strOut;
}

namespace
{
// Made while the program starts, before any test environment or test runs: a
// store built anywhere finds its roots here and never in the real home or
// machine folders. Removed when the program ends, by the process it belongs to.
class TestRoots
{
public:
    TestRoots()
    {
        // Named after the process, made only when something is created in it:
        // a test program that ends without its destructors leaves nothing
        // unless it made folders. A folder of that name is a dead process's.
        m_pid = getpid();
        m_strRoot = "/tmp/vellumroots." + std::to_string((long long)m_pid);
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
        setenv("HOME", (m_strRoot + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_strRoot + "/home/.local/share").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_strRoot + "/home/.local/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_strRoot + "/home/.config").c_str(), 1);
        setenv("VPL_APPDATADIR", (m_strRoot + "/machine").c_str(), 1);
        for (const char *sz : {"VPL_LOGDIR", "VPL_SHGETFOLDERPATH", "VPL_OVERRIDEINI", "VPL_USEUSERSFOLDER", "VPL_USEUSERSFOLDERLOCAL",
                               "VPL_FORCESETACCESS", "XDG_DESKTOP_DIR"})
        {
            unsetenv(sz);
        }
    }
    ~TestRoots()
    {
        if (getpid() == m_pid)
        {
            std::error_code ec;
            std::filesystem::remove_all(m_strRoot, ec);
        }
    }
    std::string m_strRoot;
    pid_t m_pid;
};
TestRoots s_testroots;
} // namespace

const std::string &TestRootsFolder()
{
    return s_testroots.m_strRoot;
}

int RunAsNobody(const std::function<int()> &a_fn)
{
    const struct passwd *ppasswd = getpwnam("nobody");
    const struct group *pgroup = getgrnam("nogroup");
    if (!ppasswd)
    {
        return 92;
    }
    const uid_t uid = ppasswd->pw_uid;
    const gid_t gid = pgroup ? pgroup->gr_gid : ppasswd->pw_gid;
    pid_t pid = fork();
    if (pid == 0)
    {
        if ((setgroups(0, nullptr) != 0) || (setresgid(gid, gid, gid) != 0) || (setresuid(uid, uid, uid) != 0))
        {
            _exit(91);
        }
        umask(0);
        _exit(a_fn());
    }
    int iStatus = 0;
    if ((pid < 0) || (waitpid(pid, &iStatus, 0) != pid))
    {
        return 93;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 100;
}

bool PlantAsNobody(const Planted &a_planted)
{
    return RunAsNobody([&] {
        if (a_planted.blFolder)
        {
            return (mkdir(a_planted.strPath.c_str(), 0777) == 0) ? 0 : 1;
        }
        int iFd = open(a_planted.strPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0666);
        if (iFd < 0)
        {
            return 1;
        }
        close(iFd);
        return 0;
    }) == 0;
}

bool Untouched(const Planted &a_planted)
{
    std::error_code ec;
    if (a_planted.blFolder)
    {
        return std::filesystem::is_directory(a_planted.strPath, ec) && std::filesystem::is_empty(a_planted.strPath, ec);
    }
    return std::filesystem::is_regular_file(a_planted.strPath, ec) && (std::filesystem::file_size(a_planted.strPath, ec) == 0);
}

namespace
{
class StoreEnvironment : public ::testing::Environment
{
public:
    StoreEnvironment(const char *a_szMajor, const char *a_szMinor) : m_strMajor(a_szMajor), m_strMinor(a_szMinor) {}
    void SetUp() override
    {
        // Shared blocks are the memory manager's.
        if (!g_posmem)
        {
            m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        }
        if (!g_poscfg)
        {
            m_poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, m_strMajor.c_str(), m_strMinor.c_str(), "0", "0", "1", "1", "2021",
                                  false, "/tmp/vellum");
        }
    }
    void TearDown() override
    {
        delete m_poscfg;
        m_poscfg = nullptr;
        delete m_posmem;
        m_posmem = nullptr;
    }

private:
    std::string m_strMajor;
    std::string m_strMinor;
    COsMem *m_posmem = nullptr;
    COsCfg *m_poscfg = nullptr;
};
} // namespace

void AddStoreEnvironment(const char *a_szMajor, const char *a_szMinor)
{
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment(a_szMajor, a_szMinor));
}

namespace
{
class MemEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (!g_posmem)
        {
            m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        }
    }
    void TearDown() override
    {
        delete m_posmem;
        m_posmem = nullptr;
    }

private:
    COsMem *m_posmem = nullptr;
};
} // namespace

void AddMemEnvironment()
{
    ::testing::AddGlobalTestEnvironment(new MemEnvironment);
}

namespace
{
std::mutex s_mutexCfgValues;
std::vector<CfgValue *> s_vecCfgValues; // the objects alive, oldest first
} // namespace

CfgValue::CfgValue(uint32_t a_u32Tag, const std::string &a_strValue) : m_u32Tag(a_u32Tag), m_strValue(a_strValue), m_pvStore(g_poscfg)
{
    std::lock_guard<std::mutex> lock(s_mutexCfgValues);
    m_szPrevious = g_poscfg->Get(OS_CFGSECTION_MAIN, m_u32Tag);
    g_poscfg->Set(OS_CFGSECTION_MAIN, m_u32Tag, m_strValue.c_str());
    s_vecCfgValues.push_back(this);
}

CfgValue::~CfgValue()
{
    std::lock_guard<std::mutex> lock(s_mutexCfgValues);
    s_vecCfgValues.erase(std::find(s_vecCfgValues.begin(), s_vecCfgValues.end(), this));
    // A store made anew since holds nothing of this object's.
    if (g_poscfg != m_pvStore)
    {
        return;
    }
    // One alive that replaced this value puts back this one's previous value.
    if (g_poscfg->Get(OS_CFGSECTION_MAIN, m_u32Tag) != m_strValue.c_str())
    {
        for (CfgValue *pcfgvalue : s_vecCfgValues)
        {
            if (pcfgvalue->m_u32Tag == m_u32Tag && pcfgvalue->m_szPrevious == m_strValue.c_str())
            {
                pcfgvalue->m_szPrevious = m_szPrevious;
                return;
            }
        }
    }
    g_poscfg->Set(OS_CFGSECTION_MAIN, m_u32Tag, m_szPrevious);
}

namespace
{
// Reads what is left in the pipe after a kill: a process of another group
// (one that made a session of its own) may still hold it open, so this waits a
// second at most for its end.
void DrainPipe(int a_iFd, std::string *a_pstrOut)
{
    const int64_t i64End = NowMs() + 1000;
    char sz[4096];
    for (int64_t i64Left = 1000; i64Left > 0; i64Left = i64End - NowMs())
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
    const int64_t i64End = NowMs() + (int64_t)a_iLimitS * 1000;
    std::string strOut;
    char sz[4096];
    bool blEof = false;
    while (!blEof)
    {
        const int64_t i64Left = i64End - NowMs();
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
    while (blEof && !blReaped && !blWaitFailed && NowMs() < i64End)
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

bool NeedTool(const char *a_szTool, const char *a_szPackage)
{
    if (RunShell(std::string("command -v ") + a_szTool + " >/dev/null 2>&1") != 0)
    {
        ADD_FAILURE() << "tool '" << a_szTool << "' is missing: install the Debian package " << a_szPackage << " (scripts/setup.sh)";
        return false;
    }
    return true;
}

std::string CheckitBaselineConfig()
{
    std::string strOut;
    RunShell("dpkg -L checkit-tiff 2>/dev/null | grep 'cit_tiff6_baseline_SLUB.cfg$' | head -1", &strOut);
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r'))
    {
        strOut.pop_back();
    }
    return strOut;
}

Fault::Fault(const std::string &a_str)
{
    setenv("MARTEN_FAULT", a_str.c_str(), 1);
}

Fault::~Fault()
{
    unsetenv("MARTEN_FAULT");
}

bool SelfTest::Start(const std::string &a_strTest, const std::vector<std::string> &a_vecEnv, const std::string &a_strOutput)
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
    std::vector<char *> vecEnvp;
    for (std::string &str : vecEnv)
    {
        vecEnvp.push_back(str.data());
    }
    vecEnvp.push_back(nullptr);
    std::string strSelf(4096, '\0');
    const ssize_t ssizeSelf = readlink("/proc/self/exe", strSelf.data(), strSelf.size() - 1);
    if (ssizeSelf <= 0)
    {
        return false;
    }
    strSelf.resize((size_t)ssizeSelf);
    std::string strFilter = "--gtest_filter=" + a_strTest;
    std::string strDisabled = "--gtest_also_run_disabled_tests";
    char *aszArgv[] = {strSelf.data(), strFilter.data(), strDisabled.data(), nullptr};
    unlink(a_strOutput.c_str());
    const int iFd = open(a_strOutput.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (iFd < 0)
    {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(iFd, 1);
        dup2(iFd, 2);
        execve(aszArgv[0], aszArgv, vecEnvp.data());
        _exit(127);
    }
    close(iFd);
    if (pid < 0)
    {
        return false;
    }
    m_pid = pid;
    m_blEnded = false;
    return true;
}

bool SelfTest::Ended()
{
    if (m_pid > 0 && !m_blEnded && waitpid(m_pid, &m_iStatus, WNOHANG) == m_pid)
    {
        m_blEnded = true;
        // Ended by the program's own end (or killed): its roots stay behind.
        RunShell("rm -rf /tmp/vellumroots." + std::to_string((long long)m_pid));
    }
    return m_blEnded;
}

bool SelfTest::Wait(int a_iLimitMs)
{
    if (m_pid <= 0)
    {
        return false;
    }
    const bool blInTime = WaitFor([&]() { return Ended(); }, a_iLimitMs);
    if (!blInTime)
    {
        kill(m_pid, SIGKILL);
        while (!Ended())
        {
            usleep(10000);
        }
    }
    return blInTime;
}

SelfTest::~SelfTest()
{
    if (m_pid > 0 && !m_blEnded)
    {
        Wait(0);
    }
}

std::vector<std::string> EnvironmentNames()
{
    std::vector<std::string> vec;
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        const std::string str = *ppsz;
        vec.push_back(str.substr(0, str.find('=')));
    }
    return vec;
}
