// Helpers shared by the platform tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testrun.h"

// One memory manager and one configuration store for a whole test program, made
// as the program's tests start unless they exist already, with the given major
// and minor version; both go at the end. Call it once, at namespace scope.
void AddStoreEnvironment(const char *a_szMajor, const char *a_szMinor);

// The memory manager alone, for a test program that needs no store; made and
// removed as AddStoreEnvironment does.
void AddMemEnvironment();

// A value of section 1 for the life of the object, then the value it replaced
// (a later test of the same program sees what it would have seen alone). The
// store keeps the pointer, not a copy: the object keeps its text, and the one
// it replaced is the store's or that of an object still alive. When two
// objects of one tag end out of order, the later one takes over the earlier
// one's value to put back.
class CfgValue
{
public:
    CfgValue(uint32_t a_u32Tag, const std::string &a_strValue);
    ~CfgValue();
    CfgValue(const CfgValue &) = delete;
    CfgValue &operator=(const CfgValue &) = delete;

private:
    uint32_t m_u32Tag;
    std::string m_strValue;
    const char *m_szPrevious;
    void *m_pvStore;
};

// A fresh temporary folder, removed with everything in it at the end.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &Path() const { return m_strPath; }
    std::string File(const std::string &a_strName) const { return m_strPath + "/" + a_strName; }

private:
    std::string m_strPath;
};

// Installs a log with the given mask, writing to a file in a temporary folder,
// and collects the message of every line it writes; the previous log comes back
// when the capture ends.
class LogCapture
{
public:
    explicit LogCapture(uint32_t a_u32Mask = 1);
    ~LogCapture();
    bool Contains(const std::string &a_strText) const;
    size_t Count(const std::string &a_strText) const;
    std::vector<std::string> Lines() const;
    void Clear();
    const std::string &LogPath() const { return m_strLogPath; }

private:
    static void Sink(uint32_t, const char *, int, const char *, void *);
    mutable std::mutex m_mutex;
    std::vector<std::string> m_vecLines;
    TempDir m_tempdir;
    std::string m_strLogPath;
    class COsLog *m_poslogPrevious;
    class COsLog *m_poslog;
};

// The path of checkit-tiff's TIFF 6 baseline configuration, empty when the
// package does not list it.
std::string CheckitBaselineConfig();

// MARTEN_FAULT, the engine stand-in's fault switch, for the life of the object.
class Fault
{
public:
    explicit Fault(const std::string &a_str);
    ~Fault();
    Fault(const Fault &) = delete;
    Fault &operator=(const Fault &) = delete;
};

// The whole content of a file, empty when it cannot be read.
std::string ReadWholeFile(const std::string &a_strPath);

// Sets an environment variable (null: removes it) for one scope and puts the
// old value back; a_fnAfter, if given, runs after each change.
class ScopedEnv
{
public:
    ScopedEnv(const char *a_szName, const char *a_szValue, std::function<void()> a_fnAfter = nullptr) : m_strName(a_szName), m_fnAfter(std::move(a_fnAfter))
    {
        const char *szOld = getenv(a_szName);
        m_blHad = szOld != nullptr;
        m_strOld = szOld ? szOld : "";
        a_szValue ? setenv(a_szName, a_szValue, 1) : unsetenv(a_szName);
        if (m_fnAfter)
        {
            m_fnAfter();
        }
    }
    ~ScopedEnv()
    {
        m_blHad ? setenv(m_strName.c_str(), m_strOld.c_str(), 1) : unsetenv(m_strName.c_str());
        if (m_fnAfter)
        {
            m_fnAfter();
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string m_strName;
    std::string m_strOld;
    bool m_blHad = false;
    std::function<void()> m_fnAfter;
};

// The names in a folder but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> ListFolder(const std::string &a_strFolder);

// A version number ("2.17.1.0") as the version texts show it: dotted, the
// trailing zero fields dropped down to two ("2.17.1").
std::string DottedVersion(const std::string &a_strVersion);

// Milliseconds of the steady clock.
inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Polls a condition every 2 ms; false when it never held within a limit far
// beyond what a loaded machine needs, so that only a condition that never comes
// fails.
template <class F>
bool WaitFor(F a_f, int a_iLimitMs = 120000)
{
    int64_t i64End = NowMs() + a_iLimitMs;
    while (!a_f())
    {
        if (NowMs() > i64End)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The names of the process's environment variables, in the environment's
// order.
std::vector<std::string> EnvironmentNames();

// One test of this very program run in a child process of its own: a
// disabled test (the cases a test runs in a process it can lose, or that
// ends as the program ends), its environment this process's with a_vecEnv's
// "NAME=value" texts added (one names a variable replaces it), its standard
// output and error into a_strOutput (made anew). The child's own folder of
// test roots goes with it.
class SelfTest
{
public:
    SelfTest() = default;
    ~SelfTest();
    SelfTest(const SelfTest &) = delete;
    SelfTest &operator=(const SelfTest &) = delete;
    // a_strTest: "Suite.DISABLED_Name". False when it could not be started.
    bool Start(const std::string &a_strTest, const std::vector<std::string> &a_vecEnv, const std::string &a_strOutput);
    // Whether it has ended; never waits.
    bool Ended();
    // Waits for its end up to a_iLimitMs; a child still running then is
    // killed. True when it ended on its own.
    bool Wait(int a_iLimitMs);
    // Its wait status, once it has ended.
    int Status() const { return m_iStatus; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
    int m_iStatus = 0;
    bool m_blEnded = false;
};

// Every test program works below one temporary folder for the folders the
// platform computes and creates: home, per-user data and settings, and the
// machine-wide data folder (HOME, XDG_DATA_HOME, XDG_STATE_HOME,
// XDG_CONFIG_HOME and VPL_APPDATADIR point there for the whole run, and the
// variables that move the platform's folders elsewhere are cleared). The
// folder, removed at the end of the run.
const std::string &TestRootsFolder();

// Runs a_fn in a child process as the user nobody (group nogroup, no other
// groups) and answers its exit code; 91 when the ids could not be switched,
// which needs root; 93 when it was not started or did not end within
// RunShell's limit (it is killed then).
int RunAsNobody(const std::function<int()> &a_fn);

// An empty file or folder that another user left, open to everyone.
struct Planted
{
    std::string strPath;
    bool blFolder;
};

// Makes the planted file or folder as nobody; false when that failed.
bool PlantAsNobody(const Planted &a_planted);

// Still as it was left: an empty file, or a folder with nothing in it.
bool Untouched(const Planted &a_planted);
