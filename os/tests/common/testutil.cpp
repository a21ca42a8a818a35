/*
 * Keeps a test's effects inside its own process and folders, and puts shared state back
 * afterwards. A static object moves the home and data folders under /tmp while the program starts;
 * the gtest environments then make the memory manager and the configuration store if none exist.
 * On top of these, scoped objects swap the global log, a configuration value or an environment
 * variable for as long as they live, so their lifetimes decide what the code under test sees. Work
 * that needs another user or a fresh process runs in a forked child, whose exit status or output
 * file carries the result back.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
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
    // The caller's log is kept for the destructor, which puts it back but never deletes it.
    m_poslogPrevious = g_poslog;
    m_strLogPath = m_tempdir.File("test.log");
    m_poslog = new COsLog("test", m_strLogPath.c_str(), a_u32Mask, nullptr);
    // Level-64 lines also go to standard error by default; keep test output quiet.
    m_poslog->SetAssertMode(0);
    // Set before g_poslog is switched, so that the first line written through the new log is
    // already captured.
    OsLogSetSink(&LogCapture::Sink, this);
    g_poslog = m_poslog;
}

LogCapture::~LogCapture()
{
    // Undone in this order so that g_poslog no longer names the log, and the sink no longer names
    // this object, when the log is deleted.
    g_poslog = m_poslogPrevious;
    OsLogSetSink(nullptr, nullptr);
    delete m_poslog;
}

void LogCapture::Sink(uint32_t a_u32Level, const char *, int, const char *a_szMessage, void *a_pvArg)
{
    auto *p = static_cast<LogCapture *>(a_pvArg);
    // Any thread may log while the test reads the lines, so each access to m_vecLines takes this
    // mutex.
    std::lock_guard<std::mutex> lock(p->m_mutex);
    // The level goes in front of the text: level 64 with "open" is kept as "64 open", and a search
    // can include the number.
    p->m_vecLines.push_back(std::to_string(a_u32Level) + " " + a_szMessage);
}

bool LogCapture::Contains(const std::string &a_strText) const
{
    return Count(a_strText) > 0;
}

// Counts lines, not occurrences: a line that holds the text twice adds 1. An empty text matches
// each line.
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

// Answers a copy, so the caller can walk it without the lock while other threads go on logging.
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
    // A writable array, because mkdtemp puts the name it chose over the six X's.
    char szTemplate[] = "/tmp/vellumtest.XXXXXX";
    const char *p = mkdtemp(szTemplate);
    m_strPath = p ? p : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string &a_strPath)
{
    std::ifstream in(a_strPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names only, hidden ones included, sorted because readdir promises no order. A folder that cannot
// be opened gives the same empty list as an empty one.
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
        // SelfTest::Ended builds the same name from its child's pid to remove the folder, so the
        // two must stay alike: process 4242 has /tmp/vellumroots.4242.
        m_strRoot = "/tmp/vellumroots." + std::to_string((long long)m_pid);
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
        setenv("HOME", (m_strRoot + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_strRoot + "/home/.local/share").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_strRoot + "/home/.local/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_strRoot + "/home/.config").c_str(), 1);
        setenv("VPL_APPDATADIR", (m_strRoot + "/machine").c_str(), 1);
        // Cleared so that values inherited from the shell that started the tests do not reach
        // them.
        for (const char *sz : {"VPL_LOGDIR", "VPL_SHGETFOLDERPATH", "VPL_OVERRIDEINI", "VPL_USEUSERSFOLDER", "VPL_USEUSERSFOLDERLOCAL",
                               "VPL_FORCESETACCESS", "XDG_DESKTOP_DIR"})
        {
            unsetenv(sz);
        }
    }
    ~TestRoots()
    {
        // A forked child that leaves through exit() runs this destructor too, and must not remove
        // the folder its parent still uses.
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

// Answers a_fn's result as an exit status, so just its low 8 bits: 256 would read as 0. The
// helper's own answers are 91 (the ids could not be changed, as when not started as root), 92 (no
// such user), 93 (no fork, or killed at ReapWithin's limit) and 100 (ended by a signal); a_fn
// should keep clear of them.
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
        // The groups go first: once the user id is given up, the process may no longer change
        // them. Real, effective and saved ids are all set, so a_fn cannot switch back.
        if ((setgroups(0, nullptr) != 0) || (setresgid(gid, gid, gid) != 0) || (setresuid(uid, uid, uid) != 0))
        {
            _exit(91);
        }
        // Lets PlantAsNobody's modes through whole; under a mask of 022 its 0777 folder would come
        // out as 0755.
        umask(0);
        // _exit skips the static destructors and the stdio buffers copied from the parent, which
        // would otherwise be written twice.
        _exit(a_fn());
    }
    int iStatus = 0;
    if ((pid < 0) || !ReapWithin(pid, &iStatus))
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
        // O_EXCL fails on a name already there, a symbolic link included, so success means that
        // nobody made this file; mkdir above refuses an existing name likewise.
        int iFd = open(a_planted.strPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0666);
        if (iFd < 0)
        {
            return 1;
        }
        close(iFd);
        return 0;
    }) == 0;
}

// True while the planted object is still of its kind and empty. A missing one answers false: the
// error_code overloads report no match instead of throwing.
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
            // Remembered only when made here, so TearDown leaves a manager that somebody else made
            // alone.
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
        // The reverse of SetUp: the store goes while the memory manager still exists.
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

// Call it before RUN_ALL_TESTS. GoogleTest takes ownership of the environment and deletes it;
// several are set up in the order added and torn down in reverse.
void AddStoreEnvironment(const char *a_szMajor, const char *a_szMinor)
{
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment(a_szMajor, a_szMinor));
}

namespace
{
// The memory manager alone, for test programs that need no configuration store.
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
// Guards the list and also each read and replacement of a value in the store, which must happen as
// one step.
std::mutex s_mutexCfgValues;
std::vector<CfgValue *> s_vecCfgValues; // the objects alive, oldest first
} // namespace

// Needs g_poscfg to exist already. The previous value is kept as a pointer, and the store is
// remembered so that the destructor can tell whether it was replaced.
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
    // Taken out before anything else, also when the store has changed, so that the list never
    // holds a dead object.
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
            // Compares addresses, not texts, so two objects that set the same text are still told
            // apart.
            if (pcfgvalue->m_u32Tag == m_u32Tag && pcfgvalue->m_szPrevious == m_strValue.c_str())
            {
                // Example: A replaces P, then B replaces A's value, and A ends first. B's previous
                // value becomes P, the store keeps B's value, and B's end later restores P rather
                // than A's freed text.
                pcfgvalue->m_szPrevious = m_szPrevious;
                return;
            }
        }
    }
    g_poscfg->Set(OS_CFGSECTION_MAIN, m_u32Tag, m_szPrevious);
}

std::string CheckitBaselineConfig()
{
    std::string strOut;
    // The pipeline's status is that of head, which is 0 even without a match, so an empty result
    // is what tells that the file was not found.
    RunShell("dpkg -L checkit-tiff 2>/dev/null | grep 'cit_tiff6_baseline_SLUB.cfg$' | head -1", &strOut);
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r'))
    {
        strOut.pop_back();
    }
    return strOut;
}

// Children started while the object lives inherit the variable. Its end unsets it rather than
// restoring an earlier value, so use one at a time.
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
    std::vector<std::string> vecEnv = EnvironmentWith(a_vecEnv);
    std::vector<char *> vecEnvp;
    for (std::string &str : vecEnv)
    {
        // These pointers lead into vecEnv's strings, which must stay unchanged until execve.
        // Everything is built before the fork, leaving the child just dup2, execve and _exit,
        // which are allowed even when the test has other threads.
        vecEnvp.push_back(str.data());
    }
    vecEnvp.push_back(nullptr);
    std::string strSelf(4096, '\0');
    // The link names the running program whatever the current folder is. readlink adds no
    // terminator, hence the resize to the length it answered.
    const ssize_t ssizeSelf = readlink("/proc/self/exe", strSelf.data(), strSelf.size() - 1);
    if (ssizeSelf <= 0)
    {
        return false;
    }
    strSelf.resize((size_t)ssizeSelf);
    std::string strFilter = "--gtest_filter=" + a_strTest;
    // Lets a_strTest name a DISABLED_ test, one that an ordinary run passes over and only such a
    // child runs.
    std::string strDisabled = "--gtest_also_run_disabled_tests";
    char *aszArgv[] = {strSelf.data(), strFilter.data(), strDisabled.data(), nullptr};
    unlink(a_strOutput.c_str());
    // After the unlink, O_EXCL makes sure of a new file. O_CLOEXEC closes this descriptor at
    // execve, while the dup2 copies on 1 and 2 stay open.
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
        // Start has answered true by then; a failed execve shows only as exit status 127.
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
    // Reaps at most once: after that the pid may belong to another process, so m_blEnded keeps it
    // from being waited for again.
    if (m_pid > 0 && !m_blEnded && waitpid(m_pid, &m_iStatus, WNOHANG) == m_pid)
    {
        m_blEnded = true;
        // Ended by the program's own end (or killed): its roots stay behind.
        RunShell("rm -rf /tmp/vellumroots." + std::to_string((long long)m_pid));
    }
    return m_blEnded;
}

// False when nothing was started or when the child had to be killed; in the latter case it is
// reaped before this returns.
bool SelfTest::Wait(int a_iLimitMs)
{
    if (m_pid <= 0)
    {
        return false;
    }
    const bool blInTime = WaitFor([&]() { return Ended(); }, a_iLimitMs);
    if (!blInTime)
    {
        // Until Ended has reaped the child, the system cannot give its number to another process,
        // so the signal reaches the right one.
        kill(m_pid, SIGKILL);
        // Killed: it ends at once.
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
        // A limit of 0 ms: a child still running is killed and reaped, so it does not outlive the
        // object.
        Wait(0);
    }
}

std::vector<std::string> EnvironmentNames()
{
    std::vector<std::string> vec;
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        const std::string str = *ppsz;
        // Cut at the first '=', so "A=b=c" gives "A"; an entry without one is kept whole.
        vec.push_back(str.substr(0, str.find('=')));
    }
    return vec;
}
