// Processes and services found by name, and questions about processes.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costhreadimpl.h"
#include "os_costime.h"

// Answers questions about processes from /proc and the cgroup tree: which ids carry an image or
// service name, when a process started, how privileged the calling one is. It can also suspend the
// machine and wait for it to wake. A name search lists /proc into one kept buffer under a spin
// lock, then filters the numeric entries by image name, executable path and user; a service search
// reads the unit's cgroup instead. Cancellation is turned off before a lock is taken and restored
// after its release. After OsThreadShutdown a later search builds the kept data again.
extern char **environ;

namespace
{
// The most names one search takes, and the size each is kept in.
const int s_iMaxNames = 4;
// Includes the terminator, so a name is cut to 127 bytes. Image names are cut to the same length,
// which keeps a long name comparable.
const size_t s_sizetNameSize = 128;
// Used when the configuration gives no positive size: 2 MiB, doubled to 4 and then 8 MiB if the
// listing does not fit.
const uint64_t s_u64DefaultListBytes = 2097152;

// The process list: read under its lock into a buffer that is kept and only
// grows.
OsSpinLock s_u64ProcessListLock = 0;
// A search reads the entries straight out of this buffer, so the lock is held until the last entry
// has been looked at.
char *s_pchProcessList = nullptr;
// Zero together with a null buffer means that nothing is allocated and the starting size comes
// from the configuration.
uint64_t s_u64ProcessListSize = 0;

// The service manager: the cgroup folder holding "system.slice", found once.
OsSpinLock s_u64ServiceLock = 0;
// Empty until a search has found the folder. A failed lookup is not remembered, so the next search
// tries again.
char s_szServiceRoot[OS_PATH_SIZE] = {};
// When not empty, this is the sole candidate and the standard mount points are not tried.
char s_szServiceRootOverride[OS_PATH_SIZE] = {};

// 0 means not determined yet; the real answers are 2, 4 and 6.
std::atomic<int32_t> s_i32Integrity{0};
// The process the kept value belongs to. A forked child inherits both values but has another id.
std::atomic<int32_t> s_i32IntegrityPid{0};

// One record as the getdents64 system call writes it. Field order and sizes are the kernel's and
// must not change, since the buffer is read through this type.
struct LinuxDirent64
{
    uint64_t d_ino;
    int64_t d_off;
    // Length of the whole record with its padding; added to the record's offset it gives the next
    // record.
    unsigned short d_reclen;
    unsigned char d_type;
    // The name runs on past the declared byte up to its terminator, within d_reclen.
    char d_name[1];
};

bool TraceOn()
{
    COsLog *poslog = g_poslog;
    return poslog && (poslog->GetLevel() & 0x8000u);
}

// Works in place and changes only A to Z, so the bytes of UTF-8 characters stay as they are.
void Lower(char *a_sz)
{
    for (; *a_sz; a_sz++)
    {
        if (*a_sz >= 'A' && *a_sz <= 'Z')
        {
            *a_sz = (char)(*a_sz - 'A' + 'a');
        }
    }
}

// The file-name part of a path ("/" or "\" separated).
const char *FileNamePart(const char *a_szPath)
{
    const char *sz = a_szPath;
    for (const char *p = a_szPath; *p; p++)
    {
        if (*p == '/' || *p == '\\')
        {
            // A path that ends in a separator therefore gives an empty name. The result points
            // into the caller's text.
            sz = p + 1;
        }
    }
    return sz;
}

// Reads a small /proc file whole; the count read, -1 on failure.
ssize_t ReadProcFile(const char *a_szPath, char *a_pch, size_t a_sizetSize)
{
    int fd = open(a_szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return -1;
    }
    size_t sizetRead = 0;
    // One byte is kept back for the terminator. Reading goes on to the end of the file or until
    // the buffer is full, so a longer file is cut.
    while (sizetRead + 1 < a_sizetSize)
    {
        ssize_t n = read(fd, a_pch + sizetRead, a_sizetSize - 1 - sizetRead);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // A read error ends the loop like the end of the file, so -1 comes back for a failed open
        // alone.
        if (n <= 0)
        {
            break;
        }
        sizetRead += (size_t)n;
    }
    close(fd);
    a_pch[sizetRead] = 0;
    return (ssize_t)sizetRead;
}

// The executable of a process; false when it cannot be read (the process is
// gone, or belongs to another user and this one may not look).
bool ProcessModule(uint64_t a_u64Pid, char *a_szModule, size_t a_sizetSize)
{
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "/proc/%llu/exe", (unsigned long long)a_u64Pid);
    // readlink writes no terminator, hence the byte held back here and the zero set below.
    ssize_t n = readlink(szLink, a_szModule, a_sizetSize - 1);
    if (n <= 0)
    {
        a_szModule[0] = 0;
        return false;
    }
    a_szModule[n] = 0;
    // An executable replaced or removed since it was started.
    const char *szDeleted = " (deleted)";
    size_t sizetLen = (size_t)n;
    size_t sizetDeleted = strlen(szDeleted);
    // "/usr/bin/x (deleted)" is 20 long and the suffix 10, so the cut at 10 leaves "/usr/bin/x",
    // and a path check still matches the old location.
    if (sizetLen > sizetDeleted && strcmp(a_szModule + sizetLen - sizetDeleted, szDeleted) == 0)
    {
        a_szModule[sizetLen - sizetDeleted] = 0;
    }
    return true;
}

// The image name of a process, lower case, at most 127 bytes.
bool ProcessImage(uint64_t a_u64Pid, char *a_szImage, size_t a_sizetSize)
{
    char szPath[OS_PATH_SIZE];
    a_szImage[0] = 0;
    // Three sources are tried in turn, each only while the name is empty: the executable link, the
    // first argument, then the kernel's short name. A kernel thread, for one, has neither a
    // readable link nor arguments.
    if (ProcessModule(a_u64Pid, szPath, sizeof(szPath)))
    {
        SStrNcpy(a_szImage, a_sizetSize, FileNamePart(szPath), a_sizetSize - 1);
    }
    if (!a_szImage[0])
    {
        char szFile[64];
        snprintf(szFile, sizeof(szFile), "/proc/%llu/cmdline", (unsigned long long)a_u64Pid);
        if (ReadProcFile(szFile, szPath, sizeof(szPath)) > 0)
        {
            // The arguments in cmdline are separated by zero bytes, so the text ends after the
            // first one.
            SStrNcpy(a_szImage, a_sizetSize, FileNamePart(szPath), a_sizetSize - 1);
        }
    }
    if (!a_szImage[0])
    {
        char szFile[64];
        snprintf(szFile, sizeof(szFile), "/proc/%llu/comm", (unsigned long long)a_u64Pid);
        if (ReadProcFile(szFile, szPath, sizeof(szPath)) > 0)
        {
            // The name in comm ends in a line feed, which would spoil the comparison.
            szPath[strcspn(szPath, "\n")] = 0;
            SStrNcpy(a_szImage, a_sizetSize, szPath, a_sizetSize - 1);
        }
    }
    Lower(a_szImage);
    return a_szImage[0] != 0;
}

// The account name a process runs as (its effective uid).
bool ProcessUser(uint64_t a_u64Pid, const char *a_szArg, char *a_szUser, size_t a_sizetSize)
{
    char szFile[64];
    char szStatus[4096];
    snprintf(szFile, sizeof(szFile), "/proc/%llu/status", (unsigned long long)a_u64Pid);
    if (ReadProcFile(szFile, szStatus, sizeof(szStatus)) <= 0)
    {
        OSLOG(4, "FindProcessByName>>> OpenProcess failed...<%s>", a_szArg);
        return false;
    }
    const char *szUid = strstr(szStatus, "\nUid:");
    unsigned long ulReal = 0;
    unsigned long ulEffective = 0;
    // The line lists the real, effective, saved and file-system ids, and the second is wanted.
    // Five characters are skipped for the line feed and "Uid:".
    if (!szUid || sscanf(szUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2)
    {
        OSLOG(4, "FindProcessByName>>> GetTokenInformation failed...<%s>", a_szArg);
        return false;
    }
    struct passwd pw;
    struct passwd *ppw = nullptr;
    char achBuffer[4096];
    // An id without an account returns 0 with a null result, so both are tested.
    if (getpwuid_r((uid_t)ulEffective, &pw, achBuffer, sizeof(achBuffer), &ppw) != 0 || !ppw)
    {
        OSLOG(4, "FindProcessByName>>> LookupAccountSidA failed...<%s>", a_szArg);
        return false;
    }
    SStrNcpy(a_szUser, a_sizetSize, ppw->pw_name, a_sizetSize - 1);
    return true;
}

// Start of a process in clock ticks since boot, 0 when unknown.
unsigned long long StartTicksOf(uint64_t a_u64Pid)
{
    char szFile[64];
    char szStat[1024];
    snprintf(szFile, sizeof(szFile), "/proc/%llu/stat", (unsigned long long)a_u64Pid);
    if (ReadProcFile(szFile, szStat, sizeof(szStat)) <= 0)
    {
        return 0;
    }
    // The name in parentheses may hold anything; the fields follow its last ")".
    const char *sz = strrchr(szStat, ')');
    if (!sz)
    {
        return 0;
    }
    sz++;
    unsigned long long ullStart = 0;
    // State is field 3, the start time field 22.
    int iField = 2;
    // For "7 (a b) S 1 ..." the scan starts behind the bracket, after field 2. The first pass
    // counts S as field 3 and skips it, and so on until the count reaches 22 at the start time.
    while (*sz && iField < 22)
    {
        while (*sz == ' ')
        {
            sz++;
        }
        iField++;
        if (iField == 22)
        {
            ullStart = strtoull(sz, nullptr, 10);
            break;
        }
        while (*sz && *sz != ' ')
        {
            sz++;
        }
    }
    return iField == 22 ? ullStart : 0;
}

// Seconds since 1970 of a process's start, 0 when unknown.
int64_t StartTimeOf(uint64_t a_u64Pid)
{
    const unsigned long long ullStart = StartTicksOf(a_u64Pid);
    char szProcStat[8192];
    if (ullStart == 0 || ReadProcFile("/proc/stat", szProcStat, sizeof(szProcStat)) <= 0)
    {
        return 0;
    }
    const char *szBoot = strstr(szProcStat, "\nbtime ");
    long lTicks = sysconf(_SC_CLK_TCK);
    if (!szBoot || lTicks <= 0)
    {
        return 0;
    }
    long long llBoot = strtoll(szBoot + 7, nullptr, 10);
    // With a boot time of 1700000000, 12345 ticks and 100 ticks a second this gives 1700000123;
    // the fraction of a second is dropped.
    int64_t i64Start = (int64_t)llBoot + (int64_t)(ullStart / (unsigned long long)lTicks);
    return i64Start > 0 ? i64Start : 0;
}

bool IsFolder(const char *a_szPath)
{
    struct stat st;
    return stat(a_szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds the unit's cgroup folder below system.slice and takes the oldest live process in it. At
// most one id is returned, in the first slot; a unit without a live process is a failure.
EOSSTS FindService(const char *a_szName, uint64_t *a_pu64Pids, int32_t a_i32PidCount)
{
    // The "service manager": the cgroup folder of the system's units.
    char szRoot[OS_PATH_SIZE];
    // A thread cancelled while it holds the spin lock would leave it locked for everyone, so
    // cancellation goes off first and comes back last.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64ServiceLock);
    if (!s_szServiceRoot[0])
    {
        const char *aszCandidate[] = {s_szServiceRootOverride, "/sys/fs/cgroup", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"};
        // The range covers index 0 alone when a root was set, else the three mount points from
        // index 1.
        const size_t sizetFirst = s_szServiceRootOverride[0] ? 0 : 1;
        const size_t sizetLast = s_szServiceRootOverride[0] ? 1 : 4;
        for (size_t ii = sizetFirst; ii < sizetLast; ii++)
        {
            char szSlice[OS_PATH_SIZE];
            SStrPrintf(szSlice, sizeof(szSlice), "%s/system.slice", aszCandidate[ii]);
            if (IsFolder(szSlice))
            {
                SStrCpy(s_szServiceRoot, sizeof(s_szServiceRoot), aszCandidate[ii]);
                break;
            }
        }
    }
    // The copy lets the slower file work below run without the lock.
    SStrCpy(szRoot, sizeof(szRoot), s_szServiceRoot);
    OsSyncSpinUnlock(&s_u64ServiceLock);
    OsThreadCancelRestore(iCancel);
    if (!szRoot[0])
    {
        OSLOG(64, "OpenSCManager failed...");
        return OS_STS_FAILURE;
    }
    char szUnit[OS_PATH_SIZE];
    // "cron" becomes "cron.service"; a name with a dot, such as "cups.socket", is used as given.
    SStrPrintf(szUnit, sizeof(szUnit), "%s%s", a_szName, strchr(a_szName, '.') ? "" : ".service");
    char szGroup[OS_PATH_SIZE];
    // A slash would let the name lead out of system.slice, so it is refused before the path is
    // built.
    if (strchr(szUnit, '/') || SStrPrintf(szGroup, sizeof(szGroup), "%s/system.slice/%s", szRoot, szUnit) < 0 || !IsFolder(szGroup))
    {
        OSLOG(4, "OpenService failed...");
        return OS_STS_FAILURE;
    }
    char szProcs[OS_PATH_SIZE];
    SStrPrintf(szProcs, sizeof(szProcs), "%s/cgroup.procs", szGroup);
    FILE *pfile = fopen(szProcs, "re");
    if (!pfile)
    {
        OSLOG(4, "QueryServiceStatusEx failed...");
        return OS_STS_FAILURE;
    }
    // The main process is the group's oldest.
    unsigned long long ullPid = 0;
    uint64_t u64Main = 0;
    unsigned long long ullMainStart = 0;
    while (fscanf(pfile, "%llu", &ullPid) == 1)
    {
        // A process that is gone by now does not count.
        unsigned long long ullStart = StartTicksOf(ullPid);
        if (ullStart == 0)
        {
            continue;
        }
        // Processes started in the same clock tick are told apart by the lower id, so the result
        // does not depend on the order of the list.
        if (!u64Main || ullStart < ullMainStart || (ullStart == ullMainStart && ullPid < u64Main))
        {
            u64Main = ullPid;
            ullMainStart = ullStart;
        }
    }
    fclose(pfile);
    if (!u64Main)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64Pids && a_i32PidCount > 0)
    {
        a_pu64Pids[0] = u64Main;
    }
    return OS_STS_SUCCESS;
}

// Reads the /proc listing into the kept buffer: false after three tries that
// did not fit, or on failure (logged).
bool ReadProcessList(uint64_t *a_pu64Used)
{
    // The caller holds s_u64ProcessListLock here and for as long as it reads the buffer.
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        OSLOG(64, "NtQuerySystemInformation failed...");
        return false;
    }
    for (int iRequest = 0; iRequest < 3; iRequest++)
    {
        // The first try uses the buffer left by an earlier search; a further try means that it was
        // too small.
        if (!s_pchProcessList || iRequest > 0)
        {
            if (s_u64ProcessListSize == 0)
            {
                int32_t i32Bytes = OsCfgStrToLong(g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_FORCEFINDPROCESSBYTES) : "");
                s_u64ProcessListSize = i32Bytes > 0 ? (uint64_t)i32Bytes : s_u64DefaultListBytes;
            }
            else if (iRequest > 0)
            {
                // The larger size is kept even if the tries run out, so the next search starts
                // from there.
                s_u64ProcessListSize *= 2;
            }
            if (s_pchProcessList)
            {
                // Freed before the new allocation: the listing is read again from its start, so
                // the old contents are not needed.
                OSMEMFREE(s_pchProcessList);
                s_pchProcessList = nullptr;
            }
            s_pchProcessList = (char *)OSMEMALLOC(s_u64ProcessListSize, "processlist");
            if (!s_pchProcessList)
            {
                OSLOG(64, "OsMemAlloc failed...");
                // Null buffer and zero size go together, so the next search starts over with the
                // configured size.
                s_u64ProcessListSize = 0;
                close(fd);
                return false;
            }
        }
        // A further try must list the folder from the beginning, not from where the last one
        // stopped.
        lseek(fd, 0, SEEK_SET);
        uint64_t u64Used = 0;
        bool blFits = true;
        for (;;)
        {
            // The kernel writes whole records only and reports the end of the folder with 0.
            long lRead = syscall(SYS_getdents64, fd, s_pchProcessList + u64Used, (unsigned int)(s_u64ProcessListSize - u64Used));
            if (lRead == 0)
            {
                break;
            }
            if (lRead < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                // EINVAL: no room left for the next entry.
                blFits = false;
                break;
            }
            u64Used += (uint64_t)lRead;
        }
        if (blFits)
        {
            close(fd);
            *a_pu64Used = u64Used;
            return true;
        }
    }
    close(fd);
    OSLOG(64, "NtQuerySystemInformation failed...");
    return false;
}
} // namespace

// Null or an empty text brings back the standard places. The remembered root is cleared too, as
// FindService looks for one only while it is empty.
void OsThreadSetServiceRoot(const char *a_szRoot)
{
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64ServiceLock);
    SStrCpy(s_szServiceRootOverride, sizeof(s_szServiceRootOverride), a_szRoot ? a_szRoot : "");
    s_szServiceRoot[0] = 0;
    OsSyncSpinUnlock(&s_u64ServiceLock);
    OsThreadCancelRestore(iCancel);
}

// Succeeds when at least one process passes the filters, and stores ids in the order /proc lists
// them. a_szName may hold up to four names separated by "|"; these select by image name, while the
// path filter works with the whole text. With a count of 0 the search ends at the first match,
// which answers the plain question of whether something runs.
EOSSTS FindProcessByName(const char *a_szName, uint8_t a_u8Service, uint64_t *a_pu64Pids, int32_t a_i32PidCount, const char *a_szUser, uint8_t a_u8Substring)
{
    if (!a_szName)
    {
        OSLOG(64, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    if (a_pu64Pids && a_i32PidCount > 0)
    {
        // Slots beyond the matches stay 0, also when the search fails.
        memset(a_pu64Pids, 0, sizeof(uint64_t) * (size_t)a_i32PidCount);
    }
    if (a_u8Service)
    {
        // A service is found by its unit name alone; the user and substring arguments play no
        // part.
        return FindService(a_szName, a_pu64Pids, a_i32PidCount);
    }
    const bool blTrace = TraceOn();
    if (blTrace)
    {
        OSLOG(4, "FindProcessByName>>> args <%s> %d %p %d <%s> %d", a_szName, (int)a_u8Service, (void *)a_pu64Pids, (int)a_i32PidCount, a_szUser ? a_szUser : "(null)", (int)a_u8Substring);
    }

    // Up to four names, each its file-name part in lower case; a name ending in
    // ".exe" also stands for the image without it.
    char aszName[s_iMaxNames * 2][s_sizetNameSize] = {};
    int iNames = 0;
    {
        char szArgs[2048];
        SStrNcpy(szArgs, sizeof(szArgs), a_szName, sizeof(szArgs) - 1);
        char *szContext = nullptr;
        // strtok_r skips empty parts, so "a||b" gives two names. A part ending in a separator
        // yields an empty name, and its slot is used again.
        for (char *sz = strtok_r(szArgs, "|", &szContext); sz && iNames < s_iMaxNames; sz = strtok_r(nullptr, "|", &szContext))
        {
            SStrNcpy(aszName[iNames], s_sizetNameSize, FileNamePart(sz), s_sizetNameSize - 1);
            Lower(aszName[iNames]);
            if (aszName[iNames][0])
            {
                iNames++;
            }
        }
        if (StrIstr(a_szName, "vtscannerservice") && iNames < s_iMaxNames)
        {
            SStrCpy(aszName[iNames++], s_sizetNameSize, "vtscan~1.exe");
        }
    }
    int iAll = iNames;
    // Runs over the given names only: "tool.exe" adds "tool" behind them. Four names can add four
    // more, which the eight slots hold.
    for (int ii = 0; ii < iNames; ii++)
    {
        size_t sizetLen = strlen(aszName[ii]);
        if (sizetLen > 4 && strcmp(aszName[ii] + sizetLen - 4, ".exe") == 0)
        {
            SStrNcpy(aszName[iAll++], s_sizetNameSize, aszName[ii], sizetLen - 4);
        }
    }

    // The path check: a name that is an existing file must be the process's
    // executable. Skipped when only the image name is asked for.
    const bool blPathCheck = a_szUser || a_i32PidCount <= 1;
    char szAbsolute[OS_PATH_SIZE] = {};
    bool blPathExists = false;
    if (blPathCheck)
    {
        OsFileGetFullPathName(szAbsolute, sizeof(szAbsolute), a_szName);
        if (blTrace)
        {
            OSLOG(4, "FindProcessByName>>> absolute <%s>", szAbsolute);
        }
        blPathExists = szAbsolute[0] && OsFileExists(szAbsolute);
        if (!blPathExists)
        {
            char szRelative[OS_PATH_SIZE];
            SStrPrintf(szRelative, sizeof(szRelative), "./%s", a_szName);
            OsFileGetFullPathName(szAbsolute, sizeof(szAbsolute), szRelative);
            blPathExists = szAbsolute[0] && OsFileExists(szAbsolute);
        }
        if (!blPathExists && StrIstr(a_szName, "vtscannerservice"))
        {
            char szRoot[OS_PATH_SIZE] = {};
            OsFileGetSystemRoot(szRoot, sizeof(szRoot));
            const char *szCompany = g_poscfg ? g_poscfg->Get(2, OS_CFGTAG_COMPANYNAMESHORT) : "";
            SStrPrintf(szAbsolute, sizeof(szAbsolute), "%s/System32/%s/vtscannerservice/vtscannerservice", szRoot, szCompany);
            OsFilePathClean(szAbsolute, OS_PATH_SEPARATOR);
            if (blTrace)
            {
                OSLOG(4, "FindProcessByName>>> szProgramFromName <%s>", szAbsolute);
            }
            blPathExists = OsFileExists(szAbsolute);
        }
    }

    int32_t i32Count = 0;
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64ProcessListLock);
    uint64_t u64Used = 0;
    if (!ReadProcessList(&u64Used))
    {
        OsSyncSpinUnlock(&s_u64ProcessListLock);
        OsThreadCancelRestore(iCancel);
        return OS_STS_FAILURE;
    }
    for (uint64_t u64Offset = 0; u64Offset < u64Used;)
    {
        const LinuxDirent64 *pdirent = (const LinuxDirent64 *)(s_pchProcessList + u64Offset);
        // Moved on before the tests below, because they skip to the next record with continue.
        u64Offset += pdirent->d_reclen;
        // A record length of 0 would keep the loop on the same record for ever.
        if (pdirent->d_reclen == 0)
        {
            break;
        }
        if (!StrIsDigits(pdirent->d_name))
        {
            continue;
        }
        const uint64_t u64Pid = strtoull(pdirent->d_name, nullptr, 10);
        char szImage[s_sizetNameSize];
        // A process may end between the listing and this read; it then has no name and is skipped.
        if (!ProcessImage(u64Pid, szImage, sizeof(szImage)))
        {
            continue;
        }
        bool blMatch = false;
        for (int ii = 0; ii < iAll && !blMatch; ii++)
        {
            blMatch = strcasecmp(szImage, aszName[ii]) == 0;
        }
        if (!blMatch)
        {
            continue;
        }
        if (blTrace)
        {
            OSLOG(4, "FindProcessByName>>> found image <%s>", szImage);
            OSLOG(4, "FindProcessByName>>> blProgramIsRunning %d", 1);
        }
        if (blPathExists)
        {
            char szModule[OS_PATH_SIZE];
            // An unreadable link means the path cannot be confirmed, so the process does not
            // count.
            if (!ProcessModule(u64Pid, szModule, sizeof(szModule)))
            {
                continue;
            }
            // Substring mode looks for the name as given anywhere in the executable's path.
            // Otherwise the whole path must equal the absolute one, without regard to case.
            blMatch = a_u8Substring ? (StrIstr(szModule, a_szName) != nullptr) : (strcasecmp(szModule, szAbsolute) == 0);
            if (blTrace)
            {
                OSLOG(4, "FindProcessByName>>> blProgramIsRunning2 %d", (int)blMatch);
            }
            if (!blMatch)
            {
                continue;
            }
        }
        if (a_szUser)
        {
            if (blTrace)
            {
                OSLOG(4, "FindProcessByName>>> checking user");
            }
            char szUser[256];
            if (!ProcessUser(u64Pid, a_szName, szUser, sizeof(szUser)) || strcasecmp(szUser, a_szUser) != 0)
            {
                continue;
            }
        }
        else if (blTrace)
        {
            OSLOG(4, "FindProcessByName>>> no user check");
        }
        // The bound is tested before the store, since with a count of 0 a match is counted but has
        // no slot.
        if (a_pu64Pids && i32Count < a_i32PidCount)
        {
            a_pu64Pids[i32Count] = u64Pid;
        }
        i32Count++;
        if (blTrace)
        {
            OSLOG(4, "FindProcessByName>>> pid %llu", (unsigned long long)u64Pid);
            OSLOG(4, "FindProcessByName>>> count %d", (int)i32Count);
        }
        if (i32Count >= a_i32PidCount)
        {
            break;
        }
    }
    OsSyncSpinUnlock(&s_u64ProcessListLock);
    OsThreadCancelRestore(iCancel);
    if (blTrace)
    {
        OSLOG(4, "FindProcessByName>>> final result %d %d", i32Count > 0 ? 0 : 1, (int)i32Count);
        if (i32Count > 0)
        {
            OSLOG(4, "FindProcessByName>>> success");
        }
    }
    return i32Count > 0 ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

// Frees what searches keep between calls. The two locks are taken one after the other, never
// together, and a root set through OsThreadSetServiceRoot stays in force.
void OsThreadShutdown()
{
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64ProcessListLock);
    if (s_pchProcessList)
    {
        OSMEMFREE(s_pchProcessList);
        s_pchProcessList = nullptr;
    }
    s_u64ProcessListSize = 0;
    OsSyncSpinUnlock(&s_u64ProcessListLock);
    OsSyncSpinLock(&s_u64ServiceLock);
    s_szServiceRoot[0] = 0;
    OsSyncSpinUnlock(&s_u64ServiceLock);
    OsThreadCancelRestore(iCancel);
}

// An id of 0 stands for the calling process.
int64_t OsGetProcessStartTime(uint64_t a_u64ProcessId)
{
    return StartTimeOf(a_u64ProcessId ? a_u64ProcessId : OsGetCurrentProcessId());
}

namespace
{
// The process's integrity level from its status: a process sealed in a sandbox
// (it may gain no rights and its system calls pass a filter, as a browser's
// content process) is low (2), whoever runs it; root is high (6); any other is
// medium (4).
// No browser protected mode exists here, so nothing is one less. A status that
// cannot be read leaves low.
int32_t IntegrityOfThisProcess()
{
    FILE *pfile = fopen("/proc/self/status", "re");
    if (!pfile)
    {
        errno = 0;
        return 2;
    }
    // Stays -1 if no Uid line is read, which the test at the end turns into low.
    long lEffectiveUid = -1;
    long lNoNewPrivs = 0;
    long lSeccomp = 0;
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        long lReal = 0;
        long lValue = 0;
        if (sscanf(szLine, "Uid: %ld %ld", &lReal, &lValue) == 2)
        {
            lEffectiveUid = lValue;
        }
        else if (sscanf(szLine, "NoNewPrivs: %ld", &lValue) == 1)
        {
            lNoNewPrivs = lValue;
        }
        else if (sscanf(szLine, "Seccomp: %ld", &lValue) == 1)
        {
            lSeccomp = lValue;
        }
    }
    fclose(pfile);
    // A sandbox needs both marks: rights that cannot grow and a seccomp mode other than 0. This
    // comes before the root test, so a sealed root process is low as well.
    if (lEffectiveUid < 0 || (lNoNewPrivs == 1 && lSeccomp != 0))
    {
        return 2;
    }
    return lEffectiveUid == 0 ? 6 : 4;
}
} // namespace

int32_t OsIsProtectedModeProcess()
{
    // Kept once per process: a forked child asks again for itself.
    const int32_t i32Pid = (int32_t)getpid();
    int32_t i32Integrity = s_i32Integrity.load();
    if (i32Integrity == 0 || s_i32IntegrityPid.load() != i32Pid)
    {
        // Threads that get here together work out the same answer, so a double store does no harm.
        i32Integrity = IntegrityOfThisProcess();
        s_i32Integrity.store(i32Integrity);
        s_i32IntegrityPid.store(i32Pid);
    }
    return i32Integrity;
}

// Looks at the effective user id alone; a process that holds single capabilities without being
// root is not counted.
bool OsIsProcessElevated()
{
    return geteuid() == 0;
}

// A 64-bit build answers false without asking the kernel. A 32-bit one looks for "64" in the
// machine name, as in "x86_64" or "aarch64".
bool OsIsWow64Process()
{
    // A 32-bit program on a 64-bit kernel, as WOW64 is on Windows.
    if (sizeof(void *) != 4)
    {
        return false;
    }
    struct utsname uts;
    if (uname(&uts) != 0)
    {
        errno = 0;
        return false;
    }
    return strstr(uts.machine, "64") != nullptr;
}

namespace
{
// The program that asks the system manager to suspend or hibernate; a test
// puts a stand-in in its place.
OsSpinLock s_u64PowerLock = 0;
// Empty means that systemctl is used.
char s_szPowerProgram[OS_PATH_SIZE] = {};

// Copies the setting under its lock and falls back to systemctl when it is empty. errno is cleared
// because the access test may have set it.
void PowerProgram(char *a_szProgram, size_t a_sizeProgram)
{
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64PowerLock);
    SStrCpy(a_szProgram, a_sizeProgram, s_szPowerProgram);
    OsSyncSpinUnlock(&s_u64PowerLock);
    OsThreadCancelRestore(iCancel);
    if (!a_szProgram[0])
    {
        SStrCpy(a_szProgram, a_sizeProgram, access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl");
    }
    errno = 0;
}
} // namespace

void OsThreadSetPowerProgram(const char *a_szProgram)
{
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&s_u64PowerLock);
    SStrCpy(s_szPowerProgram, sizeof(s_szPowerProgram), a_szProgram ? a_szProgram : "");
    OsSyncSpinUnlock(&s_u64PowerLock);
    OsThreadCancelRestore(iCancel);
}

// Blocks through the whole sleep. The alarm is armed before the machine is sent to sleep, as
// nothing here could arm it afterwards. Each failure closes the timer, if there is one, and
// returns without waiting for it.
EOSSTS OsSystemSuspend(bool a_blHibernate, int32_t a_i32WakeSeconds, int32_t a_i32PauseSeconds)
{
    // The wake-up: a timer of the alarm clock, which wakes a sleeping
    // machine; making one needs the right to wake it (CAP_WAKE_ALARM), the
    // counterpart of the shutdown privilege.
    const int iTimer = timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC);
    if (iTimer < 0)
    {
        OSLOG(1, "CreateWaitableTimer failed...%d", errno);
        errno = 0;
        return OS_STS_FAILURE;
    }
    struct timespec tsNow;
    clock_gettime(CLOCK_REALTIME, &tsNow);
    struct itimerspec its = {};
    // The time is absolute and counted from here, so the pause is part of it: with 60 seconds to
    // wake and a pause of 10, the alarm comes 50 seconds after the pause.
    its.it_value.tv_sec = tsNow.tv_sec + (a_i32WakeSeconds > 0 ? a_i32WakeSeconds : 0);
    // An all-zero time would disarm the timer; a nanosecond part of at least 1 rules that out.
    its.it_value.tv_nsec = tsNow.tv_nsec ? tsNow.tv_nsec : 1;
    if (timerfd_settime(iTimer, TFD_TIMER_ABSTIME, &its, nullptr) != 0)
    {
        OSLOG(1, "SetWaitableTimer failed...%d", errno);
        close(iTimer);
        errno = 0;
        return OS_STS_FAILURE;
    }
    if (a_i32PauseSeconds > 0)
    {
        OsSleep(a_i32PauseSeconds * 1000, __FILE__, __LINE__);
    }

    // The system manager puts the machine to sleep; its program is run with
    // an argument vector and waited for.
    char szProgram[OS_PATH_SIZE];
    PowerProgram(szProgram, sizeof(szProgram));
    const char *apszArgv[] = {szProgram, a_blHibernate ? "hibernate" : "suspend", nullptr};
    pid_t pid = 0;
    int iRc = posix_spawn(&pid, szProgram, nullptr, nullptr, const_cast<char *const *>(apszArgv), environ);
    int iStatus = 0;
    // A signal may interrupt the wait; the loop then waits again instead of leaving the child
    // uncollected.
    while (iRc == 0 && waitpid(pid, &iStatus, 0) < 0)
    {
        iRc = errno == EINTR ? 0 : errno;
        if (iRc)
        {
            break;
        }
    }
    if (iRc != 0 || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
    {
        // Logs the spawn or wait error, the exit status, or 128 plus the signal: a program ended
        // by signal 9 shows 137.
        OSLOG(1, "SetSuspendState failed...%d", iRc ? iRc : (WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus)));
        close(iTimer);
        errno = 0;
        return OS_STS_FAILURE;
    }

    // Back from sleep once the timer has fired; then a moment for the
    // devices to come back.
    uint64_t u64Expirations = 0;
    // Blocks until the alarm time, whether or not the program returned before the machine slept,
    // and also if something else woke it earlier.
    while (read(iTimer, &u64Expirations, sizeof(u64Expirations)) < 0 && errno == EINTR)
    {
    }
    close(iTimer);
    for (int i = 0; i < 50; i++)
    {
        OsSleep(100, __FILE__, __LINE__);
    }
    errno = 0;
    return OS_STS_SUCCESS;
}

// Takes a pidfd carried in a pointer, as COsThread::SpawnRunning returns it. A pidfd becomes
// readable when its process ends, so a poll that finds nothing means it still runs; a bad
// descriptor or a failed poll counts as not running.
bool OsProcessHandleIsRunning(void *a_hProcess)
{
    if (!a_hProcess || a_hProcess == (void *)(intptr_t)-1)
    {
        return false;
    }
    struct pollfd pfd = {(int)(intptr_t)a_hProcess, POLLIN, 0};
    int iRc = poll(&pfd, 1, 0);
    return iRc == 0;
}
