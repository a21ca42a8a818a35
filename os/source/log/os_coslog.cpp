// The process-wide log: line writer, header, re-initialisation and flushing.
#include "os_coslog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslogcollector.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"

// The line formats are kept as log readers know them, redundant flags and all.
#pragma GCC diagnostic ignored "-Wformat"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

COsLog *g_poslog = nullptr;

namespace
{
const int LOG_SLOTS = 64;
const int LOG_FILTERWORDS = 32;
const int LOG_PATHPARTS = 32;
const uint64_t LOG_MESSAGEBUFFER = 1048576;
const char LOG_VERSION[] = "17.16.0.0";

std::atomic<int32_t> s_i32State{0};
std::atomic<OsLogSinkFunction> s_pfnSink{nullptr};
std::atomic<void *> s_pvSinkArg{nullptr};
// The line being written; used only under the write lock.
char s_szMessage[LOG_MESSAGEBUFFER];

struct OsLogSlot
{
    std::atomic<uint64_t> u64ThreadId;
    // Released last by the owner after each line, so that a thread that later
    // takes over the slot of an ended thread sees all its writes.
    std::atomic<bool> blInLog;
    char chMark;
    int iLastError;
    char szBaseName[512];
    int iLine;
    OsTimeRecord timerecord;
    int32_t i32Microseconds;
    int iFile;
    int64_t i64Written;
    char szScratchPath[512];
    char szScratchFolder[512];
    char *aszScratchParts[LOG_PATHPARTS];
    char szPrefix[4096];
};

// Sets the state unless it is 99, which is for good.
void StateSet(int32_t a_i32State)
{
    int32_t i32Old = s_i32State.load();
    while (i32Old != 99 && !s_i32State.compare_exchange_weak(i32Old, a_i32State))
    {
    }
}

// The local time with the microseconds within the millisecond.
void LogGetLocalTime(OsTimeRecord *a_ptimerecord, int32_t *a_pi32Microseconds)
{
    uint32_t u32Microseconds = 0;
    OsTimeGetLocal(a_ptimerecord, 0, &u32Microseconds);
    *a_pi32Microseconds = (int32_t)u32Microseconds;
}

// An environment variable, or the default when it is missing or empty.
void LogGetEnv(const char *a_szName, char *a_szValue, uint64_t a_u64Size, const char *a_szDefault)
{
    OsCfgGetEnv(a_szName, a_szDefault, (size_t)a_u64Size, a_szValue, true);
}

int64_t LogGetEnvLong(const char *a_szName, int64_t a_i64Default)
{
    return OsCfgGetEnvLong(a_szName, (int32_t)a_i64Default);
}

// Whether a folder is this user's alone: a real folder (not a link), the user's
// own, that nobody else may enter.
bool LogFolderIsPrivate(const char *a_szFolder)
{
    struct stat st;
    return (lstat(a_szFolder, &st) == 0) && S_ISDIR(st.st_mode) && (st.st_uid == geteuid()) && !(st.st_mode & 077);
}

// Makes the folder and its missing parents 0700, then checks it: a folder that
// someone else made in its place is refused, never used.
bool LogFolderMakePrivate(char *a_szFolder)
{
    for (char *psz = a_szFolder + 1; *psz; psz++)
    {
        if (*psz == '/')
        {
            *psz = 0;
            mkdir(a_szFolder, 0700);
            *psz = '/';
        }
    }
    mkdir(a_szFolder, 0700);
    return LogFolderIsPrivate(a_szFolder);
}

// The folder of the last-resort file, one only this user can enter, since the
// lines hold the facts of the user's run: the runtime folder; else vellum-log in
// the user's state folder; else vellum-log-<uid> in the temporary folder, or,
// when another user holds that name, a new one beside it of a name nobody can
// foresee.
bool LogLastResortFolder(char *a_szFolder, uint64_t a_u64FolderSize)
{
    char szValue[512];
    LogGetEnv("XDG_RUNTIME_DIR", szValue, sizeof(szValue), "");
    if ((szValue[0] == '/') && LogFolderIsPrivate(szValue))
    {
        SStrCpy(a_szFolder, a_u64FolderSize, szValue);
        return true;
    }
    LogGetEnv("XDG_STATE_HOME", szValue, sizeof(szValue), "");
    int i = -1;
    if (szValue[0] == '/')
    {
        i = snprintf(a_szFolder, a_u64FolderSize, "%s/vellum-log", szValue);
    }
    else
    {
        LogGetEnv("HOME", szValue, sizeof(szValue), "");
        if (szValue[0] == '/')
        {
            i = snprintf(a_szFolder, a_u64FolderSize, "%s/.local/state/vellum-log", szValue);
        }
    }
    if ((i > 0) && ((uint64_t)i < a_u64FolderSize) && LogFolderMakePrivate(a_szFolder))
    {
        return true;
    }
    LogGetEnv("TMPDIR", szValue, sizeof(szValue), "/tmp");
    i = snprintf(a_szFolder, a_u64FolderSize, "%s/vellum-log-%u", szValue, (unsigned)geteuid());
    if ((i < 0) || ((uint64_t)i >= a_u64FolderSize))
    {
        return false;
    }
    if (((mkdir(a_szFolder, 0700) == 0) || (errno == EEXIST)) && LogFolderIsPrivate(a_szFolder))
    {
        return true;
    }
    i = snprintf(a_szFolder, a_u64FolderSize, "%s/vellum-log-%u-XXXXXX", szValue, (unsigned)geteuid());
    return (i > 0) && ((uint64_t)i < a_u64FolderSize) && mkdtemp(a_szFolder) && LogFolderIsPrivate(a_szFolder);
}

// Opens the last-resort file only when it is a plain file of this user's,
// readable by nobody else.
int LogOpenOwnFile(const char *a_szPath, int a_iFlags)
{
    int iFile = open(a_szPath, a_iFlags | O_NOFOLLOW, 0600);
    if (iFile < 0)
    {
        return -1;
    }
    struct stat st;
    if ((fstat(iFile, &st) != 0) || !S_ISREG(st.st_mode) || (st.st_uid != geteuid()) || ((st.st_mode & 077) && (fchmod(iFile, 0600) != 0)))
    {
        close(iFile);
        return -1;
    }
    return iFile;
}

bool LogFolderExists(const char *a_szFolder)
{
    struct stat st;
    return *a_szFolder && stat(a_szFolder, &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder part of a path: everything before its last separator.
void LogFolderOf(const char *a_szPath, char *a_szFolder, uint64_t a_u64Size)
{
    a_szFolder[0] = 0;
    const char *pSlash = strrchr(a_szPath, '/');
    if (pSlash && (uint64_t)(pSlash - a_szPath) < a_u64Size)
    {
        size_t n = (size_t)(pSlash - a_szPath);
        memcpy(a_szFolder, a_szPath, n);
        a_szFolder[n] = 0;
        if (n == 0)
        {
            SStrCpy(a_szFolder, a_u64Size, "/");
        }
    }
}

// The caller's file name after its last separator, without its last extension,
// in lower case.
void LogBaseName(const char *a_szFile, char *a_szBase, uint64_t a_u64Size)
{
    const char *p = a_szFile ? a_szFile : "";
    for (const char *q = p; *q; q++)
    {
        if (*q == '/' || *q == '\\')
        {
            p = q + 1;
        }
    }
    SStrCpy(a_szBase, a_u64Size, p);
    char *pDot = strrchr(a_szBase, '.');
    if (pDot)
    {
        *pDot = 0;
    }
    for (char *q = a_szBase; *q; q++)
    {
        *q = (char)tolower((unsigned char)*q);
    }
}

// The program file's full path.
void LogGetAppPath(char *a_szPath, uint64_t a_u64Size)
{
    ssize_t n = readlink("/proc/self/exe", a_szPath, a_u64Size - 1);
    a_szPath[n > 0 ? n : 0] = 0;
}

// The file version of a module, dotted: the version block of a Windows file,
// else the "VERSION" resource that every program and library of this system
// carries. "0.0.0.0" when it has neither.
void LogModuleVersion(const char *a_szPath, char *a_szVersion, uint64_t a_u64Size)
{
    if (!a_szPath[0] || ((OsResourceGetVersion(a_szPath, a_szVersion, a_u64Size, false) != OS_STS_SUCCESS) &&
                         (OsResourceGet(a_szPath, a_szVersion, a_u64Size, "VERSION", true) != OS_STS_SUCCESS)) ||
        !a_szVersion[0])
    {
        SStrCpy(a_szVersion, a_u64Size, "0.0.0.0");
    }
}

// The configured version: Version.MajorNum to Version.BuildNum, dotted.
void LogConfiguredVersion(char *a_szVersion, uint64_t a_u64Size)
{
    int32_t ai32[4];
    for (uint32_t ii = 0; ii < 4; ii++)
    {
        ai32[ii] = (int32_t)strtol(g_poscfg->Get(1, 57 + ii), nullptr, 10);
    }
    StrVersionFormat(a_szVersion, a_u64Size, true, ai32[0], ai32[1], ai32[2], ai32[3]);
}

// A module's "VERSION" or "VERSIONSIMPLE" resource; empty when it has none.
void LogVersionResource(const char *a_szModule, const char *a_szName, char *a_szText, uint64_t a_u64Size)
{
    if (OsResourceGet(a_szModule, a_szText, a_u64Size, a_szName, true) != OS_STS_SUCCESS)
    {
        a_szText[0] = 0;
    }
}

// The calling thread's id, asked of the kernel once per thread rather than for
// every line. The thread of a forked child has an id of its own, so a fork
// makes the kept ids stale.
std::atomic<uint64_t> s_u64LogForks{0};

void LogAfterFork()
{
    s_u64LogForks.fetch_add(1, std::memory_order_relaxed);
}

uint64_t LogThreadId()
{
    static const int s_iAtFork = pthread_atfork(nullptr, nullptr, LogAfterFork);
    (void)s_iAtFork;
    thread_local uint64_t t_u64Id = 0;
    thread_local uint64_t t_u64Forks = 0;
    const uint64_t u64Forks = s_u64LogForks.load(std::memory_order_relaxed);
    if (t_u64Id == 0 || t_u64Forks != u64Forks)
    {
        t_u64Id = OsGetCurrentThreadId();
        t_u64Forks = u64Forks;
    }
    return t_u64Id;
}

// Blocks cancellation while the log holds a slot, a lock or a file, so a thread
// ended by force never leaves them behind.
class LogNoCancel
{
public:
    LogNoCancel() : m_iOld(OsThreadCancelDisable()) {}
    ~LogNoCancel() { OsThreadCancelRestore(m_iOld); }

private:
    int m_iOld;
};

// The fields of a line's prefix, as printf writes them: the prefix buffer is
// far longer than the longest prefix.
class PrefixWriter
{
public:
    explicit PrefixWriter(char *a_sz) : m_psz(a_sz) {}
    void Char(char a_ch) { *m_psz++ = a_ch; }
    // "%0N.Nd": the sign, then at least a_iMin digits.
    void Digits(int64_t a_i64, int a_iMin)
    {
        if (a_i64 < 0)
        {
            Char('-');
        }
        Unsigned(a_i64 < 0 ? 0 - (uint64_t)a_i64 : (uint64_t)a_i64, a_iMin);
    }
    // "%0Nllu".
    void Unsigned(uint64_t a_u64, int a_iMin)
    {
        char sz[24];
        int i = 0;
        do
        {
            sz[i++] = (char)('0' + a_u64 % 10);
            a_u64 /= 10;
        } while (a_u64);
        while (i < a_iMin)
        {
            sz[i++] = '0';
        }
        while (i)
        {
            Char(sz[--i]);
        }
    }
    // "%Nd": right-aligned in a_iWidth places with blanks.
    void Right(int64_t a_i64, int a_iWidth)
    {
        const uint64_t u64 = a_i64 < 0 ? 0 - (uint64_t)a_i64 : (uint64_t)a_i64;
        int iLength = a_i64 < 0 ? 1 : 0;
        for (uint64_t u = u64;; u /= 10)
        {
            iLength++;
            if (u < 10)
            {
                break;
            }
        }
        for (; iLength < a_iWidth; iLength++)
        {
            Char(' ');
        }
        Digits(a_i64, 1);
    }
    // "%-N.Ns".
    void Text(const char *a_sz, int a_iWidth)
    {
        int i = 0;
        for (; i < a_iWidth && a_sz[i]; i++)
        {
            Char(a_sz[i]);
        }
        for (; i < a_iWidth; i++)
        {
            Char(' ');
        }
    }
    void End() { *m_psz = 0; }

private:
    char *m_psz;
};
} // namespace

// What the header lines report from the configuration and the system facts.
// Gathered when the log is set up or moved to a new file, outside the line
// writer: the calls behind them take locks of their own and may log, which
// the writer, holding its lock, must not wait for.
struct OsLogHeaderValues
{
    int32_t i32UseUsersFolder;
    int32_t i32ProcessBits;
    int32_t i32MachineBits;
    int32_t i32Speed;
    int64_t i64PhysicalTotal;
    int64_t i64PhysicalAvailable;
    int64_t i64VirtualTotal;
    int64_t i64VirtualAvailable;
    int64_t i64MemoryLoad;
    OsCfgOsVersionInfo oscfgosversioninfoCooked;
    OsCfgOsVersionInfo oscfgosversioninfoRaw;
    char szCd[64];
    char szVersionInfo[32];
    char szVersionCfg[64];
    char szVersionResource[32];
    char szVersionSimple[32];
    // The version was read from the program file and is kept for the process.
    bool blVersionKept;
    // Inside a library: the library's own line.
    bool blLibrary;
    char szDllPath[512];
    char szDllVersionInfo[32];
    char szDllVersionCfg[64];
    char szDllVersionResource[32];
    char szDllVersionSimple[32];
};

// The disk sync of "flush every line", taken off the writer's path. Every
// line still reaches the file with its own write, so a crash of the process
// loses none; what waits is only the sync that carries it through a crash of
// the machine. A writer marks a sync as wanted and goes on; the syncer, woken
// at once, lets further lines gather for LOG_SYNCINTERVALMS and syncs them
// all with one fdatasync. So a line is on the disk at most about two
// intervals and one sync after it was written; a stop (the log's end) syncs
// what is wanted at once, and Flush syncs the file itself.
//
// The syncer keeps one descriptor of the log file open (a duplicate handed
// over by a writer when the file's name changes), so the process holds the
// same descriptors from one line to the next. It is a plain thread of the
// log's own, not a COsThread, whose start and end write log lines, and it
// shares only atomics with the writers, so a fork while it runs leaves the
// child a consistent state (the child starts a syncer of its own).
const int64_t LOG_SYNCINTERVALMS = 20;

class LogSyncer
{
public:
    ~LogSyncer() { Stop(); }
    // Under the log's write lock.
    void Request(int a_iFile, const char *a_szPath)
    {
        const pid_t pid = getpid();
        if (m_pidThread.load(std::memory_order_relaxed) != pid)
        {
            // First use in this process (a fork's child has no syncer).
            m_blStop.store(false);
            m_u32Stopping.store(0);
            if (pthread_create(&m_thread, nullptr, &LogSyncer::Main, this) != 0)
            {
                fdatasync(a_iFile);
                return;
            }
            m_pidThread.store(pid);
        }
        if (strcmp(a_szPath, m_szGiven) != 0)
        {
            const int iDup = fcntl(a_iFile, F_DUPFD_CLOEXEC, 0);
            if (iDup < 0)
            {
                fdatasync(a_iFile);
                return;
            }
            const int iOld = m_iNewFile.exchange(iDup);
            if (iOld >= 0)
            {
                close(iOld);
            }
            SStrCpy(m_szGiven, sizeof(m_szGiven), a_szPath);
        }
        if (m_u32Wanted.exchange(1) == 0)
        {
            syscall(SYS_futex, (uint32_t *)&m_u32Wanted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    void Stop()
    {
        if (m_pidThread.load() == getpid())
        {
            m_blStop.store(true);
            // A word other than "nothing wanted", so the syncer cannot go to
            // sleep after it looked at the stop flag; and the end of its
            // gathering pause, so the stop need not wait it out.
            m_u32Wanted.store(1);
            syscall(SYS_futex, (uint32_t *)&m_u32Wanted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            m_u32Stopping.store(1);
            syscall(SYS_futex, (uint32_t *)&m_u32Stopping, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            pthread_join(m_thread, nullptr);
            m_pidThread.store(0);
        }
        Sync();
        if (m_iHeld >= 0)
        {
            close(m_iHeld);
            m_iHeld = -1;
        }
        m_szGiven[0] = 0;
        m_u32Wanted.store(0);
    }

private:
    // On the syncer (or after it ended): take a newly given file, sync the one held.
    void Sync()
    {
        m_u32Wanted.store(0);
        const int iNew = m_iNewFile.exchange(-1);
        if (iNew >= 0)
        {
            if (m_iHeld >= 0)
            {
                close(m_iHeld);
            }
            m_iHeld = iNew;
        }
        if (m_iHeld >= 0)
        {
            fdatasync(m_iHeld);
        }
    }
    static void *Main(void *a_pv)
    {
        LogSyncer *p = (LogSyncer *)a_pv;
        while (!p->m_blStop.load())
        {
            // Asleep until a line wants a sync (or the stop).
            syscall(SYS_futex, (uint32_t *)&p->m_u32Wanted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
            if (p->m_u32Wanted.load() == 0)
            {
                continue;
            }
            // The gathering pause, which a stop ends at once (an interrupted
            // pause only syncs a little early).
            struct timespec ts = {0, (long)LOG_SYNCINTERVALMS * 1000000L};
            syscall(SYS_futex, (uint32_t *)&p->m_u32Stopping, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
            if (!p->m_blStop.load())
            {
                p->Sync();
            }
        }
        return nullptr;
    }
    std::atomic<uint32_t> m_u32Wanted{0}; // the futex word: 1 when a line waits for its sync
    std::atomic<int> m_iNewFile{-1};      // a descriptor handed over, not yet taken
    std::atomic<bool> m_blStop{false};
    std::atomic<uint32_t> m_u32Stopping{0}; // the futex word of the pause: 1 once a stop began
    std::atomic<pid_t> m_pidThread{0};
    int m_iHeld = -1;   // the syncer's descriptor of the log file
    char m_szGiven[512] = {}; // the name the held (or handed) descriptor was opened by; writers' only
    pthread_t m_thread{};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the wanted flag is a futex word");

class COsLogImpl
{
public:
    OsSpinLock m_u64SlotLock = 0;
    OsSpinLock m_u64WriteLock = 0;
    std::atomic<uint32_t> m_u32Mask{0};
    char m_chOwnState = 9;
    char *m_pchStateByte = nullptr;
    uint32_t m_u32AssertMode = 0;
    std::atomic<bool> m_blDebugFolderPending{false};
    char *m_aszFilterWords[LOG_FILTERWORDS] = {};
    char m_szFilterWords[128] = {};
    char m_szPath[512] = {};
    uint32_t m_u32RawMask = 0;
    char m_szFilter[128] = {};
    char m_szCallerName[64] = {};
    bool m_blMdnsTrace = false;
    bool m_blUsbTrace = false;
    bool m_blBit100 = false;
    bool m_blLevel32 = false;
    bool m_blTimingOnly = false;
    std::atomic<bool> m_blHeaderPending{false};
    std::atomic<int32_t> m_i32Counter{-1};
    std::atomic<bool> m_blFlushEveryLine{false};
    std::atomic<bool> m_blFolderSeen{false};
    OsLogSlot m_aslot[LOG_SLOTS] = {};
    COsLogCollector *m_poslogcollector = nullptr;
    OsLogHeaderValues m_osloghead = {};
    LogSyncer m_logsyncer;

    void Init(const char *a_szCallerName, const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter);
    void Write(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist);
    // Writes the header lines of a new file; the caller holds the write lock.
    // What the header calls cannot log: the thread is inside the log already.
    void WriteHeader(OsLogSlot *a_pslot);
    void Reopen(const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter, char *a_pchStateByte);
    void Flush();
    void GatherHeaderValues();

private:
    void SplitFilterWords();
    OsLogSlot *ClaimSlot();
    bool Gate(uint32_t a_u32Level);
    bool Filtered(const char *a_szBaseName);
    bool OpenFile(OsLogSlot *a_pslot);
    void FormatPrefix(OsLogSlot *a_pslot, int32_t a_i32Counter);
    // a_blFlush: the line goes to the disk, by the syncer unless a_blSyncNow.
    void WriteOut(OsLogSlot *a_pslot, const char *a_szText, uint64_t a_u64Length, bool a_blFlush, bool a_blSyncNow = false);
};

void COsLogImpl::SplitFilterWords()
{
    int iWords = 0;
    char *szContext = nullptr;
    for (char *sz = strtok_r(m_szFilterWords, " ", &szContext); sz && iWords < LOG_FILTERWORDS - 1; sz = strtok_r(nullptr, " ", &szContext))
    {
        m_aszFilterWords[iWords++] = sz;
    }
    m_aszFilterWords[iWords] = nullptr;
}

void COsLogImpl::Init(const char *a_szCallerName, const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter)
{
    m_chOwnState = 9;
    m_pchStateByte = &m_chOwnState;
    if (a_szCallerName)
    {
        SStrCpy(m_szCallerName, sizeof(m_szCallerName), a_szCallerName);
    }
    m_blDebugFolderPending = true;

    if (s_i32State.load() != 99)
    {
        int64_t i64NoLogging = LogGetEnvLong("VPL_NOLOGGING", 0);
        s_i32State.store(i64NoLogging ? 99 : 0);
    }
    m_u32AssertMode = (uint32_t)LogGetEnvLong("VPL_ASSERT", 3);

    m_u32RawMask = a_u32Mask;
    uint32_t u32Mask = a_u32Mask & ~0x100u;
    m_blMdnsTrace = (u32Mask & 0x2000) != 0;
    m_blUsbTrace = (u32Mask & 0x4000) != 0;
    u32Mask &= ~(0x2000u | 0x4000u);

    m_szPath[0] = 0;
    if (a_szLogPath && *a_szLogPath)
    {
        const char *pLast = strrchr(a_szLogPath, '@');
        if (a_szLogPath[0] == '@' && pLast && pLast != a_szLogPath)
        {
            // "@VARIABLE@rest": the variable's value, the rest, then "_<program>.log".
            char szVariable[512] = {};
            uint64_t u64Length = (uint64_t)(pLast - a_szLogPath - 1);
            if (u64Length < sizeof(szVariable))
            {
                memcpy(szVariable, a_szLogPath + 1, u64Length);
            }
            char szValue[512];
            LogGetEnv(szVariable, szValue, sizeof(szValue), ".");
            SStrCpy(m_szPath, sizeof(m_szPath), szValue);
            SStrCat(m_szPath, sizeof(m_szPath), pLast + 1);
            // Clean runs of separators into one.
            char *pOut = m_szPath;
            for (const char *pIn = m_szPath; *pIn; pIn++)
            {
                char ch = (*pIn == '\\') ? '/' : *pIn;
                if (ch == '/' && pOut > m_szPath && pOut[-1] == '/')
                {
                    continue;
                }
                *pOut++ = ch;
            }
            *pOut = 0;
            char *pDot = strrchr(m_szPath, '.');
            if (pDot)
            {
                *pDot = 0;
            }
            char szApp[512];
            LogGetAppPath(szApp, sizeof(szApp));
            const char *pApp = strrchr(szApp, '/');
            SStrCat(m_szPath, sizeof(m_szPath), "_");
            SStrCat(m_szPath, sizeof(m_szPath), pApp ? pApp + 1 : szApp);
            SStrCat(m_szPath, sizeof(m_szPath), ".log");
        }
        else
        {
            SStrCpy(m_szPath, sizeof(m_szPath), a_szLogPath);
        }
    }

    if (a_szFilter)
    {
        SStrCpy(m_szFilter, sizeof(m_szFilter), a_szFilter);
        SStrCpy(m_szFilterWords, sizeof(m_szFilterWords), a_szFilter);
        SplitFilterWords();
    }
    else
    {
        m_szFilter[0] = 0;
        m_szFilterWords[0] = 0;
        m_aszFilterWords[0] = nullptr;
    }

    GatherHeaderValues();
    m_blHeaderPending = true;
    m_i32Counter.store(-1);
    m_blFlushEveryLine = false;

    StateSet(m_szPath[0] ? 0 : 1);

    if (u32Mask & 0x400)
    {
        m_blLevel32 = true;
        u32Mask &= ~0x400u;
    }
    if (u32Mask & 0x800)
    {
        m_blTimingOnly = true;
    }
    m_u32Mask.store(u32Mask);
}

bool COsLogImpl::Gate(uint32_t a_u32Level)
{
    if (s_i32State.load() != 0)
    {
        return false;
    }
    if (a_u32Level == 32)
    {
        return m_blLevel32;
    }
    if (m_blTimingOnly && a_u32Level != 1 && a_u32Level != 64 && a_u32Level != 128)
    {
        return false;
    }
    if (a_u32Level == 1 || a_u32Level == 64)
    {
        return true;
    }
    uint32_t u32Mask = m_u32Mask.load();
    if (u32Mask & 0x10)
    {
        return a_u32Level == 8;
    }
    if (u32Mask & 0x40)
    {
        return a_u32Level == 0x100 || a_u32Level == 0x1100 || a_u32Level == 0x8100 || a_u32Level == 0x8200;
    }
    return true;
}

OsLogSlot *COsLogImpl::ClaimSlot()
{
    uint64_t u64ThreadId = LogThreadId();
    for (auto &slot : m_aslot)
    {
        if (slot.u64ThreadId.load(std::memory_order_acquire) == u64ThreadId)
        {
            return &slot;
        }
    }
    OsLogSlot *pslot = nullptr;
    OsSyncSpinLock(&m_u64SlotLock);
    for (auto &slot : m_aslot)
    {
        uint64_t u64Owner = slot.u64ThreadId.load(std::memory_order_relaxed);
        if (u64Owner == 0 || !OsThreadExists(u64Owner))
        {
            slot.blInLog.load(std::memory_order_acquire);
            slot.blInLog.store(false, std::memory_order_relaxed);
            slot.u64ThreadId.store(u64ThreadId, std::memory_order_release);
            pslot = &slot;
            break;
        }
    }
    OsSyncSpinUnlock(&m_u64SlotLock);
    return pslot;
}

bool COsLogImpl::Filtered(const char *a_szBaseName)
{
    if (!m_aszFilterWords[0])
    {
        return false;
    }
    bool blHaveInclude = false;
    bool blIncluded = false;
    for (int i = 0; i < LOG_FILTERWORDS && m_aszFilterWords[i]; i++)
    {
        const char *szWord = m_aszFilterWords[i];
        if (szWord[0] == '~')
        {
            if (szWord[1] && strstr(a_szBaseName, szWord + 1))
            {
                return true;
            }
        }
        else
        {
            blHaveInclude = true;
            if (strstr(a_szBaseName, szWord))
            {
                blIncluded = true;
            }
        }
    }
    return blHaveInclude && !blIncluded;
}

// A log file just made: its name, and its folder's in the folder above, reach
// the disk now, so that the lines synced later are not lost with the name.
static void LogSyncNewFile(const char *a_szPath)
{
    char szFolder[512];
    SStrCpy(szFolder, sizeof(szFolder), a_szPath);
    for (int i = 0; i < 2; i++)
    {
        char *psz = strrchr(szFolder, '/');
        if (!psz)
        {
            return;
        }
        psz[psz == szFolder ? 1 : 0] = 0;
        const int iFolder = open(szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (iFolder >= 0)
        {
            fsync(iFolder);
            close(iFolder);
        }
        if (psz == szFolder)
        {
            return;
        }
    }
}

bool COsLogImpl::OpenFile(OsLogSlot *a_pslot)
{
    const int iFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    a_pslot->iFile = open(m_szPath, iFlags & ~O_CREAT);
    if (a_pslot->iFile >= 0)
    {
        return true;
    }
    a_pslot->iFile = open(m_szPath, iFlags | O_EXCL, 0644);
    if (a_pslot->iFile >= 0)
    {
        LogSyncNewFile(m_szPath);
        return true;
    }
    a_pslot->iFile = open(m_szPath, iFlags, 0644);
    if (a_pslot->iFile >= 0)
    {
        return true;
    }
    // Create the missing folders, one part at a time, then try again.
    memset(a_pslot->szScratchPath, 0, sizeof(a_pslot->szScratchPath));
    memset(a_pslot->szScratchFolder, 0, sizeof(a_pslot->szScratchFolder));
    memset(a_pslot->aszScratchParts, 0, sizeof(a_pslot->aszScratchParts));
    SStrCpy(a_pslot->szScratchPath, sizeof(a_pslot->szScratchPath), m_szPath);
    int iParts = 0;
    char *szContext = nullptr;
    for (char *sz = strtok_r(a_pslot->szScratchPath, "/\\", &szContext); sz && iParts < LOG_PATHPARTS; sz = strtok_r(nullptr, "/\\", &szContext))
    {
        a_pslot->aszScratchParts[iParts++] = sz;
    }
    if (m_szPath[0] == '/')
    {
        SStrCpy(a_pslot->szScratchFolder, sizeof(a_pslot->szScratchFolder), "/");
    }
    for (int i = 0; i < iParts - 1; i++)
    {
        SStrCat(a_pslot->szScratchFolder, sizeof(a_pslot->szScratchFolder), a_pslot->aszScratchParts[i]);
        mkdir(a_pslot->szScratchFolder, 0755);
        SStrCat(a_pslot->szScratchFolder, sizeof(a_pslot->szScratchFolder), "/");
    }
    a_pslot->iFile = open(m_szPath, iFlags, 0644);
    if (a_pslot->iFile >= 0)
    {
        LogSyncNewFile(m_szPath);
        return true;
    }
    // Last resort: a file named after the caller in a folder of the user's alone.
    char szFolder[512];
    char szName[64];
    char szFallback[512];
    SStrCpy(szName, sizeof(szName), m_szCallerName[0] ? m_szCallerName : "vellum");
    // The name stays one file name in that folder.
    for (char *psz = szName; *psz; psz++)
    {
        if (*psz == '/')
        {
            *psz = '_';
        }
    }
    const int i = LogLastResortFolder(szFolder, sizeof(szFolder)) ? snprintf(szFallback, sizeof(szFallback), "%s/%s.log", szFolder, szName) : -1;
    if ((i > 0) && ((uint64_t)i < sizeof(szFallback)))
    {
        SStrCpy(m_szPath, sizeof(m_szPath), szFallback);
        a_pslot->iFile = LogOpenOwnFile(m_szPath, iFlags);
        if (a_pslot->iFile >= 0)
        {
            return true;
        }
    }
    StateSet(1);
    return false;
}

void COsLogImpl::FormatPrefix(OsLogSlot *a_pslot, int32_t a_i32Counter)
{
    // "%05.5d %02.2d%02.2d%02.2d%03.3d%03.3d %-32.32s %5d %5d T%04llu S%d V%c ",
    // written field by field: the format's general machinery cost more than
    // the rest of a line.
    const bool blSteady = (m_u32Mask.load() & 0x20) != 0;
    const OsTimeRecord &tr = a_pslot->timerecord;
    PrefixWriter pw(a_pslot->szPrefix);
    pw.Digits(blSteady ? 0 : a_i32Counter, 5);
    pw.Char(' ');
    pw.Digits(blSteady ? 0 : tr.wHour, 2);
    pw.Digits(blSteady ? 0 : tr.wMinute, 2);
    pw.Digits(blSteady ? 0 : tr.wSecond, 2);
    pw.Digits(blSteady ? 0 : tr.wMilliseconds, 3);
    pw.Digits(a_pslot->i32Microseconds, 3);
    pw.Char(' ');
    pw.Text(a_pslot->szBaseName, 32);
    pw.Char(' ');
    pw.Right(a_pslot->iLine, 5);
    pw.Char(' ');
    pw.Right(blSteady ? 0 : a_pslot->iLastError, 5);
    pw.Char(' ');
    pw.Char('T');
    pw.Unsigned(a_pslot->u64ThreadId.load(), 4);
    pw.Char(' ');
    pw.Char('S');
    pw.Digits(m_pchStateByte ? (int)*m_pchStateByte : 1, 1);
    pw.Char(' ');
    pw.Char('V');
    pw.Char(a_pslot->chMark);
    pw.Char(' ');
    pw.End();
}

void COsLogImpl::WriteOut(OsLogSlot *a_pslot, const char *a_szText, uint64_t a_u64Length, bool a_blFlush, bool a_blSyncNow)
{
    // A line the collector link cannot take goes to the log's own file.
    if (m_poslogcollector && m_poslogcollector->Write(m_szPath, a_szText, a_u64Length))
    {
        return;
    }
    if ((a_pslot->iFile < 0) && !OpenFile(a_pslot))
    {
        return;
    }
    // The file is opened for appending, so lines from other processes and
    // threads land whole at the end.
    uint64_t u64Done = 0;
    while (u64Done < a_u64Length)
    {
        ssize_t n = write(a_pslot->iFile, a_szText + u64Done, a_u64Length - u64Done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        u64Done += (uint64_t)n;
    }
    a_pslot->i64Written = (int64_t)u64Done;
    if (a_blSyncNow)
    {
        fdatasync(a_pslot->iFile);
    }
    else if (a_blFlush)
    {
        m_logsyncer.Request(a_pslot->iFile, m_szPath);
    }
}

void COsLogImpl::Write(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist)
{
    // 1. Keep the caller's last error; read the time.
    const int iLastError = errno;
    LogNoCancel lognocancel;
    OsTimeRecord timerecord;
    int32_t i32Microseconds = 0;
    LogGetLocalTime(&timerecord, &i32Microseconds);

    do
    {
        // 2. Gate.
        if (!a_szFormat || !Gate(a_u32Level))
        {
            break;
        }

        // 3. The thread's slot.
        OsLogSlot *pslot = ClaimSlot();
        if (!pslot)
        {
            break;
        }

        // 4. Re-entry: a function the writer called has logged.
        if (pslot->blInLog)
        {
            break;
        }
        pslot->blInLog = true;

        // 5. Caller's facts.
        pslot->iLastError = iLastError;
        pslot->chMark = (a_u32Level == 1) ? 'E' : (a_u32Level == 64) ? 'A' : (a_u32Level == 128) ? 'P' : '.';
        LogBaseName(a_szFile, pslot->szBaseName, sizeof(pslot->szBaseName));
        pslot->iLine = a_iLine;

        do
        {
            // 6. Module filter.
            if (a_u32Level != 1 && Filtered(pslot->szBaseName))
            {
                break;
            }

            // 7. Flush every line.
            if (m_u32Mask.load() & 0x4)
            {
                m_blFlushEveryLine = true;
                m_u32Mask.fetch_and(~0x4u);
            }

            // 8. Time.
            pslot->timerecord = timerecord;
            pslot->i32Microseconds = i32Microseconds;

            // 9. Nothing is written until the log file's folder has once been seen.
            if (!m_blFolderSeen)
            {
                char szFolder[512];
                LogFolderOf(m_szPath, szFolder, sizeof(szFolder));
                if (!LogFolderExists(szFolder))
                {
                    break;
                }
                m_blFolderSeen = true;
            }

            // 10. A debug folder moves the log there once.
            if (m_blDebugFolderPending.exchange(false))
            {
                char szDebugDir[512];
                LogGetEnv("VPL_DEBUGDIR", szDebugDir, sizeof(szDebugDir), "");
                if (szDebugDir[0])
                {
                    mkdir(szDebugDir, 0755);
                    OsTimeRecord trNow;
                    int32_t i32Us = 0;
                    LogGetLocalTime(&trNow, &i32Us);
                    char szPath[512];
                    if (snprintf(szPath, sizeof(szPath), "%s/%04d%02d%02d%02d%02d%02d%03d.log", szDebugDir, trNow.wYear, trNow.wMonth, trNow.wDay,
                                 trNow.wHour, trNow.wMinute, trNow.wSecond, trNow.wMilliseconds) < (int)sizeof(szPath))
                    {
                        SStrCpy(m_szPath, sizeof(m_szPath), szPath);
                    }
                }
            }

            // 11. Open the file.
            pslot->iFile = -1;
            if (!m_poslogcollector && !OpenFile(pslot))
            {
                break;
            }

            // 12 to 15. The header of a new file, the counter, the prefix and the
            // message all under the write lock, so that the counters run in file
            // order and no line lands between the header lines.
            OsSyncSpinLock(&m_u64WriteLock);
            if (m_blHeaderPending.exchange(false))
            {
                WriteHeader(pslot);
            }
            int32_t i32Counter = m_i32Counter.fetch_add(1) + 1;
            FormatPrefix(pslot, i32Counter);
            uint64_t u64Prefix = strlen(pslot->szPrefix);
            memcpy(s_szMessage, pslot->szPrefix, u64Prefix + 1);
            // A message too long for the buffer is cut, keeping room for the line end.
            uint64_t u64Room = LOG_MESSAGEBUFFER - u64Prefix - 2;
            va_list valist;
            va_copy(valist, a_valist);
            int iMessage = vsnprintf(s_szMessage + u64Prefix, u64Room, a_szFormat, valist);
            va_end(valist);
            uint64_t u64Length = u64Prefix;
            if (iMessage > 0)
            {
                u64Length += ((uint64_t)iMessage < u64Room) ? (uint64_t)iMessage : u64Room - 1;
            }
            OsLogSinkFunction pfnSink = s_pfnSink.load();
            if (pfnSink)
            {
                s_szMessage[u64Length] = 0;
                pfnSink(a_u32Level, a_szFile, a_iLine, s_szMessage + u64Prefix, s_pvSinkArg.load());
            }
            s_szMessage[u64Length++] = '\r';
            s_szMessage[u64Length++] = '\n';

            // 16. Out to the file or the collector.
            // Errors and assertions still reach the disk before the call returns.
            WriteOut(pslot, s_szMessage, u64Length, m_blFlushEveryLine, (a_u32Level & 0x51) != 0);

            // 17. Release the lock, then close.
            OsSyncSpinUnlock(&m_u64WriteLock);
            if (pslot->iFile >= 0)
            {
                close(pslot->iFile);
                pslot->iFile = -1;
            }
        } while (false);

        // 18.
        pslot->blInLog.store(false, std::memory_order_release);
    } while (false);

    // 19. Assertions.
    if (a_u32Level == 64 && m_u32AssertMode)
    {
        if (m_u32Mask.load() && (m_u32AssertMode & 0x2))
        {
            // What a user reads: the message as formatted and the source file's
            // own name, not the build machine's path to it.
            char szText[1024] = "";
            if (a_szFormat)
            {
                va_list valist;
                va_copy(valist, a_valist);
                vsnprintf(szText, sizeof(szText), a_szFormat, valist);
                va_end(valist);
            }
            const char *szFile = a_szFile ? a_szFile : "";
            const char *szSlash = strrchr(szFile, '/');
            fprintf(stderr, "<%s> <%d> <%s>\n", szSlash ? szSlash + 1 : szFile, a_iLine, szText);
            fflush(stderr);
        }
        Flush();
    }

    // 20.
    errno = iLastError;
}

void COsLogImpl::GatherHeaderValues()
{
    // Nothing these calls log may land in a file that has no header yet.
    int32_t i32State = s_i32State.load();
    StateSet(1);
    OsLogHeaderValues h = {};
    h.i32UseUsersFolder = OsCfgUseUsersFolderKnown(false);
    h.i32ProcessBits = COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false);
    h.i32MachineBits = COsCfg::InfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, false);
    h.i32Speed = COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 0, false);
    h.i64PhysicalTotal = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, false);
    h.i64PhysicalAvailable = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false);
    h.i64VirtualTotal = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_TOTALVIRTUAL, 0, false);
    h.i64VirtualAvailable = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false);
    h.i64MemoryLoad = COsCfg::InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, false);
    OsCfgGetOsVersion(&h.oscfgosversioninfoCooked, true);
    OsCfgGetOsVersion(&h.oscfgosversioninfoRaw, false);

    // The installation's "CD" version from setup.txt beside the program.
    char szApp[512];
    LogGetAppPath(szApp, sizeof(szApp));
    if (g_poscfg && g_poslog)
    {
        char szSetup[512];
        LogFolderOf(szApp, szSetup, sizeof(szSetup));
        SStrCat(szSetup, sizeof(szSetup), "/setup.txt");
        struct stat st;
        if (szSetup[0] == '/' && stat(szSetup, &st) == 0 && S_ISREG(st.st_mode))
        {
            g_poscfg->ProfileRead(szSetup, "versions", "CD", h.szCd, sizeof(h.szCd), true);
        }
    }

    // The program's version, once per process in VPL_EXEVERSIONINFO_<pid>.
    char szVariable[64];
    snprintf(szVariable, sizeof(szVariable), "VPL_EXEVERSIONINFO_%llu", (unsigned long long)getpid());
    LogGetEnv(szVariable, h.szVersionInfo, sizeof(h.szVersionInfo), "");
    // Asked once the store exists: the first question settles the answer, and a
    // library names itself before it starts the platform.
    h.blLibrary = g_poscfg && OsCfgIsLibrary();
    // Reading a module's resources makes the memory manager when there is none
    // yet; a log set up before the platform starts leaves that to the start,
    // and its header shows no versions of the files.
    const bool blFiles = g_posmem != nullptr;
    if (!h.szVersionInfo[0])
    {
        SStrCpy(h.szVersionInfo, sizeof(h.szVersionInfo), "0.0.0.0");
        if (g_poscfg && !h.blLibrary)
        {
            LogConfiguredVersion(h.szVersionCfg, sizeof(h.szVersionCfg));
        }
        if (blFiles)
        {
            // The header that writes the made text keeps it for later headers.
            LogModuleVersion(szApp, h.szVersionInfo, sizeof(h.szVersionInfo));
            h.blVersionKept = true;
            // Inside a library the program's resources are the host program's.
            const char *szModule = h.blLibrary ? szApp : OS_RESOURCE_LOCAL;
            LogVersionResource(szModule, "VERSION", h.szVersionResource, sizeof(h.szVersionResource));
            LogVersionResource(szModule, "VERSIONSIMPLE", h.szVersionSimple, sizeof(h.szVersionSimple));
        }
    }
    if (h.blLibrary)
    {
        COsResourceImpl::ModulePath(OS_RESOURCE_LOCAL, h.szDllPath, sizeof(h.szDllPath));
        SStrCpy(h.szDllVersionInfo, sizeof(h.szDllVersionInfo), "0.0.0.0");
        if (g_poscfg)
        {
            LogConfiguredVersion(h.szDllVersionCfg, sizeof(h.szDllVersionCfg));
        }
        if (blFiles)
        {
            LogModuleVersion(h.szDllPath, h.szDllVersionInfo, sizeof(h.szDllVersionInfo));
            LogVersionResource(OS_RESOURCE_LOCAL, "VERSION", h.szDllVersionResource, sizeof(h.szDllVersionResource));
            LogVersionResource(OS_RESOURCE_LOCAL, "VERSIONSIMPLE", h.szDllVersionSimple, sizeof(h.szDllVersionSimple));
        }
    }
    {
        LogNoCancel lognocancel;
        OsSyncSpinLock(&m_u64WriteLock);
        m_osloghead = h;
        OsSyncSpinUnlock(&m_u64WriteLock);
    }
    StateSet(i32State);
    errno = 0;
}

void COsLogImpl::WriteHeader(OsLogSlot *a_pslot)
{
    const OsLogHeaderValues &h = m_osloghead;
    char szLine[4096];
    const OsTimeRecord &tr = a_pslot->timerecord;

    // Line 0: the settings of this log.
    m_i32Counter.store(0);
    FormatPrefix(a_pslot, 0);
    SStrCpy(szLine, sizeof(szLine), a_pslot->szPrefix);
    LogSStrCatf(szLine, sizeof(szLine), "### (%04.04d/%02.02d/%02.02d %02.02d:%02.02d:%02.02d.%03.03d) Debug=%d DebugFilter=<%s> Version=~%s UseUsersFolder=%d\r\n",
                tr.wYear, tr.wMonth, tr.wDay, tr.wHour, tr.wMinute, tr.wSecond, tr.wMilliseconds, (int)m_u32RawMask, m_szFilter, LOG_VERSION,
                h.i32UseUsersFolder ? 1 : 0);
    SStrCpy(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), szLine);
    WriteOut(a_pslot, a_pslot->szPrefix, strlen(a_pslot->szPrefix), m_blFlushEveryLine);

    // Line 1: the machine.
    cpu_set_t cpusetProcess;
    CPU_ZERO(&cpusetProcess);
    sched_getaffinity(0, sizeof(cpusetProcess), &cpusetProcess);
    uint64_t u64ProcessMask = 0;
    for (int i = 0; i < 64; i++)
    {
        if (CPU_ISSET(i, &cpusetProcess))
        {
            u64ProcessMask |= 1ull << i;
        }
    }
    long lProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    uint64_t u64SystemMask = (lProcessors >= 64) ? ~0ull : ((1ull << lProcessors) - 1);
    FormatPrefix(a_pslot, 1);
    m_i32Counter.store(1);
    SStrCpy(szLine, sizeof(szLine), a_pslot->szPrefix);
    LogSStrCatf(szLine, sizeof(szLine),
                "### systemInfo <arch:%d ps:%d pmask:0x%08.8x ncpu:%d cputype:%d cpulevel:%d cpurev:%d stack:%llu"
                " bits:proc-%d/mach-%d spd:~%d pid:%llu pmem:%lld/%lld vmem:%lld/%lld memload:%d proc-affinity:0x%p sys-affinity:0x%p"
                " integrity:%s>\r\n",
                9, (int)sysconf(_SC_PAGESIZE), (unsigned)(u64ProcessMask & 0xffffffffu), (int)lProcessors, 8664, 0, 0,
                (unsigned long long)(g_poslog ? OsGetStackCommitted() : 0), (int)h.i32ProcessBits, (int)h.i32MachineBits, (int)h.i32Speed,
                (unsigned long long)getpid(), (long long)h.i64PhysicalTotal, (long long)h.i64PhysicalAvailable, (long long)h.i64VirtualTotal,
                (long long)h.i64VirtualAvailable, (int)h.i64MemoryLoad, (void *)u64ProcessMask, (void *)u64SystemMask, geteuid() == 0 ? "high" : "medium");
    SStrCpy(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), szLine);
    WriteOut(a_pslot, a_pslot->szPrefix, strlen(a_pslot->szPrefix), m_blFlushEveryLine);

    // Line 2: the operating system, cooked and raw.
    const OsCfgOsVersionInfo &c = h.oscfgosversioninfoCooked;
    const OsCfgOsVersionInfo &r = h.oscfgosversioninfoRaw;
    FormatPrefix(a_pslot, 2);
    m_i32Counter.store(2);
    SStrCpy(szLine, sizeof(szLine), a_pslot->szPrefix);
    LogSStrCatf(szLine, sizeof(szLine), "### osInfo <Os:linux Major:%d Minor:%d Build:%d/0x%08.8x Platform:%d Info:[%s] Raw:%d.%d Cooked:%d.%d>\r\n",
                (int)c.dwMajorVersion, (int)c.dwMinorVersion, (int)c.dwBuildNumber, (unsigned)c.dwBuildNumber, (int)c.dwPlatformId, c.szCSDVersion,
                (int)r.dwMajorVersion, (int)r.dwMinorVersion, (int)c.dwMajorVersion, (int)c.dwMinorVersion);
    SStrCpy(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), szLine);
    WriteOut(a_pslot, a_pslot->szPrefix, strlen(a_pslot->szPrefix), m_blFlushEveryLine);

    // Line 3: the program and its versions.
    char szApp[512];
    LogGetAppPath(szApp, sizeof(szApp));
    char szVariable[64];
    snprintf(szVariable, sizeof(szVariable), "VPL_EXEVERSIONINFO_%llu", (unsigned long long)getpid());
    if (h.blVersionKept && !getenv(szVariable))
    {
        setenv(szVariable, h.szVersionInfo, 1);
    }
    FormatPrefix(a_pslot, 3);
    m_i32Counter.store(3);
    SStrCpy(szLine, sizeof(szLine), a_pslot->szPrefix);
    LogSStrCatf(szLine, sizeof(szLine), "### appInfo <%s> cd=%s versioninfo=%s versioncfg=%s versionresource=%s versionsimple=%s\r\n", szApp,
                h.szCd[0] ? h.szCd : "(n/a)", h.szVersionInfo, h.szVersionCfg[0] ? h.szVersionCfg : "(n/a)",
                h.szVersionResource[0] ? h.szVersionResource : "(none)", h.szVersionSimple[0] ? h.szVersionSimple : "(none)");
    SStrCpy(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), szLine);
    WriteOut(a_pslot, a_pslot->szPrefix, strlen(a_pslot->szPrefix), m_blFlushEveryLine);

    // Line 4, inside a library: the library and its versions.
    if (h.blLibrary)
    {
        FormatPrefix(a_pslot, 4);
        m_i32Counter.store(4);
        SStrCpy(szLine, sizeof(szLine), a_pslot->szPrefix);
        LogSStrCatf(szLine, sizeof(szLine), "### dllInfo <%s> cd=%s versioninfo=%s versioncfg=%s versionresource=%s versionsimple=%s\r\n",
                    h.szDllPath, h.szCd[0] ? h.szCd : "(n/a)", h.szDllVersionInfo, h.szDllVersionCfg[0] ? h.szDllVersionCfg : "(n/a)",
                    h.szDllVersionResource[0] ? h.szDllVersionResource : "(none)", h.szDllVersionSimple[0] ? h.szDllVersionSimple : "(none)");
        SStrCpy(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), szLine);
        WriteOut(a_pslot, a_pslot->szPrefix, strlen(a_pslot->szPrefix), m_blFlushEveryLine);
    }
}

void COsLogImpl::Reopen(const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter, char *a_pchStateByte)
{
    m_blDebugFolderPending = true;
    bool blPath = a_szLogPath && *a_szLogPath;
    if (blPath)
    {
        GatherHeaderValues();
    }
    if (!blPath && !m_szPath[0])
    {
        StateSet(1);
        return;
    }
    StateSet(0);

    // The path the caller names, with the at-sign form resolved.
    char szNewPath[512] = {};
    if (blPath)
    {
        const char *pLast = strrchr(a_szLogPath, '@');
        if (a_szLogPath[0] == '@' && pLast && pLast != a_szLogPath)
        {
            char szVariable[512] = {};
            uint64_t u64Length = (uint64_t)(pLast - a_szLogPath - 1);
            if (u64Length < sizeof(szVariable))
            {
                memcpy(szVariable, a_szLogPath + 1, u64Length);
            }
            LogGetEnv(szVariable, szNewPath, sizeof(szNewPath), ".");
            SStrCat(szNewPath, sizeof(szNewPath), pLast + 1);
        }
        else
        {
            SStrCpy(szNewPath, sizeof(szNewPath), a_szLogPath);
        }
    }

    if (!blPath)
    {
        m_blHeaderPending = false;
    }
    else if (!m_blHeaderPending && strcmp(szNewPath, m_szPath) != 0)
    {
        m_blHeaderPending = true;
    }

    if (a_szFilter)
    {
        // Group names stand for the modules of their area.
        char szCopy[128];
        SStrCpy(szCopy, sizeof(szCopy), a_szFilter);
        char szRebuilt[128] = {};
        char *szContext = nullptr;
        for (char *sz = strtok_r(szCopy, " \t", &szContext); sz; sz = strtok_r(nullptr, " \t", &szContext))
        {
            const char *szAdd = nullptr;
            if (!strcasecmp(sz, "TWAIN"))
            {
                szAdd = "vpldat twn_ db_cdbdatum ";
            }
            else if (!strcasecmp(sz, "WIRE"))
            {
                szAdd = "vplhal vplprot ";
            }
            else if (!strcasecmp(sz, "XML"))
            {
                szAdd = "twn_ctwngui img_cimgmarten ";
            }
            if (szAdd)
            {
                LogSStrCatf(szRebuilt, sizeof(szRebuilt), "%s", szAdd);
            }
            else
            {
                LogSStrCatf(szRebuilt, sizeof(szRebuilt), "%s ", sz);
            }
        }
        size_t n = strlen(szRebuilt);
        if (n && szRebuilt[n - 1] == ' ')
        {
            szRebuilt[n - 1] = 0;
        }
        for (char *p = szRebuilt; *p; p++)
        {
            *p = (char)tolower((unsigned char)*p);
        }
        SStrCpy(m_szFilter, sizeof(m_szFilter), szRebuilt);
        SStrCpy(m_szFilterWords, sizeof(m_szFilterWords), szRebuilt);
        SplitFilterWords();
    }
    else
    {
        m_szFilter[0] = 0;
    }

    m_u32RawMask = a_u32Mask;
    uint32_t u32Mask = a_u32Mask & ~0x100u;
    if (u32Mask & 0x2000)
    {
        m_blMdnsTrace = true;
    }
    if (u32Mask & 0x4000)
    {
        m_blUsbTrace = true;
    }
    u32Mask &= ~(0x2000u | 0x4000u | 0x2u);
    if (u32Mask & 0x400)
    {
        m_blLevel32 = true;
        u32Mask &= ~0x400u;
    }
    if (u32Mask & 0x800)
    {
        m_blTimingOnly = true;
    }
    m_u32Mask.store(u32Mask);

    if (blPath)
    {
        m_blDebugFolderPending = true;
        SStrCpy(m_szPath, sizeof(m_szPath), szNewPath);
        m_blFolderSeen = false;
    }

    if (!m_poslogcollector && m_szPath[0])
    {
        COsLogCollector *poslogcollector = new (std::nothrow) COsLogCollector(m_szPath);
        if (poslogcollector && poslogcollector->Start() == OS_STS_SUCCESS)
        {
            m_poslogcollector = poslogcollector;
        }
        else
        {
            delete poslogcollector;
        }
    }

    if (a_pchStateByte)
    {
        m_pchStateByte = a_pchStateByte;
    }

    if (m_u32Mask.load() && g_poslog)
    {
        g_poslog->Log(__FILE__, __LINE__, 128, "### OsServicesStart...");
    }
}

void COsLogImpl::Flush()
{
    if (!m_szPath[0])
    {
        return;
    }
    int iFile = open(m_szPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (iFile >= 0)
    {
        fdatasync(iFile);
        close(iFile);
    }
}

COsLog::COsLog(const char *a_szCallerName, const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter)
{
    m_poslogimpl = new (std::nothrow) COsLogImpl;
    if (m_poslogimpl)
    {
        m_poslogimpl->Init(a_szCallerName, a_szLogPath, a_u32Mask, a_szFilter);
    }
}

COsLog::~COsLog()
{
    if (!m_poslogimpl)
    {
        return;
    }
    OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_poslogimpl);
    if (g_poslog == this)
    {
        g_poslog = nullptr;
    }
    delete m_poslogimpl->m_poslogcollector;
    m_poslogimpl->m_poslogcollector = nullptr;
    delete m_poslogimpl;
    m_poslogimpl = nullptr;
}

void COsLog::Log(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    LogV(a_szFile, a_iLine, a_u32Level, a_szFormat, valist);
    va_end(valist);
}

void COsLog::LogV(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->Write(a_szFile, a_iLine, a_u32Level, a_szFormat, a_valist);
    }
}

uint32_t COsLog::GetLevel()
{
    return m_poslogimpl ? m_poslogimpl->m_u32Mask.load() : 0;
}

void COsLog::SetLevel(uint32_t a_u32Mask)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_u32Mask.store(a_u32Mask);
    }
}

bool COsLog::GetMdnsTrace()
{
    return m_poslogimpl && m_poslogimpl->m_blMdnsTrace;
}

bool COsLog::GetUsbTrace()
{
    return m_poslogimpl && m_poslogimpl->m_blUsbTrace;
}

void COsLog::SetUsbTrace(bool a_blTrace)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_blUsbTrace = a_blTrace;
    }
}

uint64_t COsLog::GetDisplayLength()
{
    if (!m_poslogimpl || !g_poscfg)
    {
        return 0;
    }
    // DebugDisplayLength, read with base detection.
    int32_t i32Length = OsCfgStrToLong(g_poscfg->Get(1, 47));
    return i32Length > 0 ? (uint64_t)i32Length : 0;
}

void COsLog::LogMemoryUsage()
{
    if (!m_poslogimpl || !GetLevel())
    {
        return;
    }
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    unsigned long long ullPeak = 0, ullSize = 0, ullPeakSize = 0;
    FILE *pfile = fopen("/proc/self/status", "re");
    if (pfile)
    {
        char szLine[256];
        while (fgets(szLine, sizeof(szLine), pfile))
        {
            sscanf(szLine, "VmHWM: %llu", &ullPeak);
            sscanf(szLine, "VmSize: %llu", &ullSize);
            sscanf(szLine, "VmPeak: %llu", &ullPeakSize);
        }
        fclose(pfile);
    }
    Log(__FILE__, __LINE__, 4, "mem>>> pagefaults:%u peakworking:%llu pagefileusage:%llu peakpagefileusage:%llu", (unsigned)(ru.ru_majflt + ru.ru_minflt),
        ullPeak * 1024, ullSize * 1024, ullPeakSize * 1024);
}

void COsLog::Reopen(const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter, char *a_pchStateByte)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->Reopen(a_szLogPath, a_u32Mask, a_szFilter, a_pchStateByte);
    }
}

void COsLog::Flush()
{
    if (m_poslogimpl)
    {
        m_poslogimpl->Flush();
    }
}

char *COsLog::GetPath(char *a_szPath, uint64_t a_u64PathSize)
{
    if (m_poslogimpl && a_szPath && a_u64PathSize)
    {
        SStrCpy(a_szPath, a_u64PathSize, m_poslogimpl->m_szPath);
    }
    return a_szPath;
}

EOSSTS COsLog::GetPathStatus(char *a_szPath, uint64_t a_u64PathSize)
{
    if (!m_poslogimpl)
    {
        return OS_STS_FAILURE;
    }
    if (!a_szPath || strlen(m_poslogimpl->m_szPath) + 1 > a_u64PathSize)
    {
        return OS_STS_BADARG;
    }
    SStrCpy(a_szPath, a_u64PathSize, m_poslogimpl->m_szPath);
    return OS_STS_SUCCESS;
}

bool COsLog::GetLevel32()
{
    return m_poslogimpl && m_poslogimpl->m_blLevel32;
}

bool COsLog::GetFlushEveryLine()
{
    return m_poslogimpl && m_poslogimpl->m_blFlushEveryLine;
}

bool COsLog::GetBit100()
{
    return m_poslogimpl && m_poslogimpl->m_blBit100;
}

int COsLog::GetStateByte(bool a_blNormalised)
{
    if (!m_poslogimpl || !m_poslogimpl->m_pchStateByte)
    {
        return a_blNormalised ? 0 : 1;
    }
    int iState = *m_poslogimpl->m_pchStateByte;
    if (!a_blNormalised)
    {
        return iState;
    }
    return (iState == 9) ? 0 : (iState == 0) ? 1 : iState;
}

void COsLog::SetStateByte(char a_chState)
{
    if (m_poslogimpl && m_poslogimpl->m_pchStateByte)
    {
        *m_poslogimpl->m_pchStateByte = a_chState;
    }
}

void COsLog::SetAssertMode(uint32_t a_u32AssertMode)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_u32AssertMode = a_u32AssertMode;
    }
}

int32_t OsLogGetState()
{
    return s_i32State.load();
}

int32_t OsLogSetState(int32_t a_i32State)
{
    int32_t i32Old = s_i32State.load();
    while (i32Old != 99 && !s_i32State.compare_exchange_weak(i32Old, a_i32State))
    {
    }
    return i32Old;
}

int OsLogFprintf(FILE *a_pfile, const char *a_szFormat, ...)
{
    if (!a_pfile || !a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iResult = vfprintf(a_pfile, a_szFormat, valist);
    va_end(valist);
    return iResult;
}

uint64_t OsGetStackCommitted()
{
    // The mapping that holds a local variable is the part of the stack in use.
    int iLocal = 0;
    uint64_t u64Address = (uint64_t)(uintptr_t)&iLocal;
    FILE *pfile = fopen("/proc/self/maps", "re");
    if (!pfile)
    {
        return 0;
    }
    uint64_t u64Size = 0;
    char szLine[512];
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        unsigned long long ullStart = 0, ullEnd = 0;
        if (sscanf(szLine, "%llx-%llx", &ullStart, &ullEnd) == 2 && u64Address >= ullStart && u64Address < ullEnd)
        {
            u64Size = ullEnd - ullStart;
            break;
        }
    }
    fclose(pfile);
    return u64Size;
}

static int LogVformat(const char *a_szName, char *a_szDst, uint64_t a_u64DstSize, uint64_t a_u64Offset, const char *a_szFormat, va_list a_valist)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        fprintf(stderr, "%s failed...%p %u %p\n", a_szName, (void *)a_szDst, (unsigned)a_u64DstSize, (const void *)a_szFormat);
        fflush(stderr);
        return -1;
    }
    int i = vsnprintf(a_szDst + a_u64Offset, a_u64DstSize - a_u64Offset, a_szFormat, a_valist);
    if (i < 0 || a_u64Offset + (uint64_t)i >= a_u64DstSize)
    {
        a_szDst[a_u64Offset] = 0;
        fprintf(stderr, "%s failed...<%s>\n", a_szName, a_szFormat);
        fflush(stderr);
        return -1;
    }
    return (int)(a_u64Offset + (uint64_t)i);
}

int LogSStrPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = LogVformat("LogSStrPrintf", a_szDst, a_u64DstSize, 0, a_szFormat, valist);
    va_end(valist);
    if (i >= 0)
    {
        errno = 0;
    }
    return i;
}

int LogSStrCatf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    uint64_t u64Offset = (a_szDst && a_u64DstSize) ? strnlen(a_szDst, a_u64DstSize - 1) : 0;
    va_list valist;
    va_start(valist, a_szFormat);
    int i = LogVformat("LogSStrCatf", a_szDst, a_u64DstSize, u64Offset, a_szFormat, valist);
    va_end(valist);
    return i;
}

void OsLogSetSink(OsLogSinkFunction a_pfnSink, void *a_pvArg)
{
    s_pvSinkArg.store(a_pvArg);
    s_pfnSink.store(a_pfnSink);
}
