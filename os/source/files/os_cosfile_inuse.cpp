// Which running processes hold given files or folders: mapped into their
// address space (a program or a library) or open through a descriptor.
//
// Everything comes from /proc: /proc/<pid>/maps for the mapped files,
// /proc/<pid>/fd for the open ones, /proc/<pid>/exe for the program. Reading a
// descriptor's link never waits on the file system, so no query needs a worker
// to abandon it, and processes are always told apart by their whole id.
// Processes the caller may not inspect are passed over.
#include "os_cosfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

namespace
{
const uint32_t kMaxRecords = OS_FILEINUSE_RECORDS - 1;
const uint32_t kMaxSlots = 256;

struct InUseScan
{
    char (*aszSlots)[OS_PATH_SIZE];
    uint32_t u32Slots;
    OsFileInUse *posfileinuse;
    uint32_t u32Records;
    bool blOneModuleHit;
};

// The slot a path falls under: the path itself or something inside it.
int32_t MatchSlot(const InUseScan &a_scan, const char *a_szPath, bool *a_pblExact)
{
    for (uint32_t u32 = 0; u32 < a_scan.u32Slots; u32++)
    {
        const char *szSlot = a_scan.aszSlots[u32];
        size_t sizet = strlen(szSlot);
        if (strncmp(a_szPath, szSlot, sizet) != 0)
        {
            continue;
        }
        if (a_szPath[sizet] == 0 || a_szPath[sizet] == OS_PATH_SEPARATOR || (sizet > 0 && szSlot[sizet - 1] == OS_PATH_SEPARATOR))
        {
            *a_pblExact = (a_szPath[sizet] == 0);
            return (int32_t)u32;
        }
    }
    return -1;
}

// A process's program file; false when it cannot be read.
bool ReadProgram(uint64_t a_u64Pid, char *a_szProgram, uint64_t a_u64Size)
{
    char szLink[64];
    SStrPrintf(szLink, sizeof(szLink), "/proc/%llu/exe", (unsigned long long)a_u64Pid);
    ssize_t i = readlink(szLink, a_szProgram, a_u64Size - 1);
    if (i <= 0)
    {
        a_szProgram[0] = 0;
        return false;
    }
    a_szProgram[i] = 0;
    return true;
}

// A process started by the system rather than from a login session.
uint8_t ServiceSession(uint64_t a_u64Pid)
{
    char szPath[64];
    SStrPrintf(szPath, sizeof(szPath), "/proc/%llu/sessionid", (unsigned long long)a_u64Pid);
    FILE *pfile = fopen(szPath, "re");
    if (!pfile)
    {
        return 0;
    }
    unsigned long long ull = 0;
    int i = fscanf(pfile, "%llu", &ull);
    fclose(pfile);
    return (i == 1 && ull == 4294967295ULL) ? 1 : 0;
}

// The systemd service a process runs in, as its title; empty when none.
void ServiceTitle(uint64_t a_u64Pid, char *a_szTitle, uint64_t a_u64Size)
{
    char szPath[64];
    SStrPrintf(szPath, sizeof(szPath), "/proc/%llu/cgroup", (unsigned long long)a_u64Pid);
    FILE *pfile = fopen(szPath, "re");
    if (!pfile)
    {
        return;
    }
    char szLine[1024];
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        szLine[strcspn(szLine, "\n")] = 0;
        const char *szSlice = strstr(szLine, "/system.slice/");
        if (!szSlice)
        {
            continue;
        }
        const char *szUnit = szSlice + strlen("/system.slice/");
        const char *szEnd = strchr(szUnit, '/');
        size_t sizet = szEnd ? (size_t)(szEnd - szUnit) : strlen(szUnit);
        if (sizet > 8 && strncmp(szUnit + sizet - 8, ".service", 8) == 0 && sizet < a_u64Size)
        {
            memcpy(a_szTitle, szUnit, sizet);
            a_szTitle[sizet] = 0;
            break;
        }
    }
    fclose(pfile);
}

// Appends a record; false when the block is full.
bool AddRecord(InUseScan *a_pscan, uint64_t a_u64Pid, const char *a_szProgram, const char *a_szPath, bool a_blExact, bool a_blFile)
{
    if (a_pscan->u32Records >= kMaxRecords)
    {
        return false;
    }
    OsFileInUse *p = &a_pscan->posfileinuse[a_pscan->u32Records++];
    SStrCpy(p->szProgram, sizeof(p->szProgram), a_szProgram);
    SStrCpy(p->szPath, sizeof(p->szPath), a_szPath);
    p->u64ProcessId = a_u64Pid;
    p->u8ServiceSession = ServiceSession(a_u64Pid);
    p->u8Exact = a_blExact ? 1 : 0;
    p->u8File = a_blFile ? 1 : 0;
    return true;
}

// The mapped files of one process; false when the block is full.
bool ScanModules(InUseScan *a_pscan, uint64_t a_u64Pid, const char *a_szProgram)
{
    char szPath[64];
    SStrPrintf(szPath, sizeof(szPath), "/proc/%llu/maps", (unsigned long long)a_u64Pid);
    FILE *pfile = fopen(szPath, "re");
    if (!pfile)
    {
        return true;
    }
    char szLine[OS_PATH_SIZE + 256];
    char szLast[OS_PATH_SIZE] = "";
    bool blFull = false;
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        szLine[strcspn(szLine, "\n")] = 0;
        // address perms offset dev inode path
        char *sz = szLine;
        for (int iField = 0; iField < 5 && sz; iField++)
        {
            sz = strchr(sz, ' ');
            if (sz)
            {
                while (*sz == ' ')
                {
                    sz++;
                }
            }
        }
        if (!sz || *sz != OS_PATH_SEPARATOR)
        {
            continue;
        }
        const size_t sizetDeleted = strlen(" (deleted)");
        size_t sizet = strlen(sz);
        if (sizet > sizetDeleted && strcmp(sz + sizet - sizetDeleted, " (deleted)") == 0)
        {
            sz[sizet - sizetDeleted] = 0;
        }
        // A module maps several consecutive ranges: report it once.
        if (strcmp(sz, szLast) == 0)
        {
            continue;
        }
        SStrCpy(szLast, sizeof(szLast), sz);
        bool blExact = false;
        if (MatchSlot(*a_pscan, sz, &blExact) < 0)
        {
            continue;
        }
        if (!AddRecord(a_pscan, a_u64Pid, a_szProgram, sz, blExact, true))
        {
            blFull = true;
            break;
        }
        if (a_pscan->blOneModuleHit)
        {
            break;
        }
    }
    fclose(pfile);
    return !blFull;
}

// The open files of one process; false when the block is full.
bool ScanHandles(InUseScan *a_pscan, uint64_t a_u64Pid, const char *a_szProgram)
{
    char szFolder[64];
    SStrPrintf(szFolder, sizeof(szFolder), "/proc/%llu/fd", (unsigned long long)a_u64Pid);
    DIR *pdir = opendir(szFolder);
    if (!pdir)
    {
        return true;
    }
    bool blFull = false;
    for (struct dirent *pent = readdir(pdir); pent; pent = readdir(pdir))
    {
        if (pent->d_name[0] == '.')
        {
            continue;
        }
        char szLink[128];
        SStrPrintf(szLink, sizeof(szLink), "%s/%s", szFolder, pent->d_name);
        char szTarget[OS_PATH_SIZE];
        ssize_t i = readlink(szLink, szTarget, sizeof(szTarget) - 1);
        if (i <= 0 || szTarget[0] != OS_PATH_SEPARATOR)
        {
            continue; // pipes, sockets and other objects without a path
        }
        szTarget[i] = 0;
        bool blExact = false;
        if (MatchSlot(*a_pscan, szTarget, &blExact) < 0)
        {
            continue;
        }
        struct stat st;
        const bool blFile = !(stat(szLink, &st) == 0 && S_ISDIR(st.st_mode));
        if (!AddRecord(a_pscan, a_u64Pid, a_szProgram, szTarget, blExact, blFile))
        {
            blFull = true;
            break;
        }
    }
    closedir(pdir);
    return !blFull;
}

int CompareRecords(const void *a_pv1, const void *a_pv2)
{
    return memcmp(a_pv1, a_pv2, sizeof(OsFileInUse));
}

bool IsNumber(const char *a_sz)
{
    if (!*a_sz)
    {
        return false;
    }
    for (; *a_sz; a_sz++)
    {
        if (!isdigit((unsigned char)*a_sz))
        {
            return false;
        }
    }
    return true;
}
} // namespace

EOSSTS FilesInUse(const char **a_pszFiles, OsFileInUse **a_pposfileinuse, bool a_blOneModuleHitPerProcess, bool a_blUserMacros)
{
    if (!a_pszFiles || !a_pposfileinuse)
    {
        OSLOG(1, "null argument...");
        return OS_STS_BADARG;
    }
    *a_pposfileinuse = (OsFileInUse *)OSMEMALLOC(sizeof(OsFileInUse) * OS_FILEINUSE_RECORDS, "OsFileInUse");
    if (!*a_pposfileinuse)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_OVERFLOW;
    }
    memset(*a_pposfileinuse, 0, sizeof(OsFileInUse) * OS_FILEINUSE_RECORDS);

    uint32_t u32Count = 0;
    while (u32Count < kMaxSlots && a_pszFiles[u32Count] && a_pszFiles[u32Count][0])
    {
        u32Count++;
    }
    if (u32Count == 0)
    {
        return OS_STS_SUCCESS;
    }
    OsFilePathMacrosInit();
    InUseScan scan;
    memset(&scan, 0, sizeof(scan));
    scan.posfileinuse = *a_pposfileinuse;
    scan.blOneModuleHit = a_blOneModuleHitPerProcess;
    scan.aszSlots = (char(*)[OS_PATH_SIZE])OSMEMALLOC((uint64_t)OS_PATH_SIZE * u32Count, "FilesInUse");
    if (!scan.aszSlots)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_SUCCESS;
    }
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        char szPath[OS_PATH_SIZE];
        SStrCpy(szPath, sizeof(szPath), a_pszFiles[u32]);
        OsFilePathMacrosExpand(szPath, sizeof(szPath), a_blUserMacros);
        char szFull[OS_PATH_SIZE];
        if (OsFileGetFullPathName(szFull, sizeof(szFull), szPath) != OS_STS_SUCCESS || !szFull[0])
        {
            continue;
        }
        // The kernel names mapped and open files by their resolved path.
        char szReal[PATH_MAX];
        if (realpath(szFull, szReal) && strlen(szReal) < OS_PATH_SIZE)
        {
            SStrCpy(szFull, sizeof(szFull), szReal);
        }
        if (strlen(szFull) > 1)
        {
            OsFilePathRemoveTrailingSlash(szFull);
        }
        SStrCpy(scan.aszSlots[scan.u32Slots++], OS_PATH_SIZE, szFull);
    }

    if (scan.u32Slots)
    {
        const uint64_t u64Self = (uint64_t)getpid();
        DIR *pdir = opendir("/proc");
        if (!pdir)
        {
            OSLOG(1, "EnumProcesses failed...%d", errno);
        }
        for (struct dirent *pent = pdir ? readdir(pdir) : nullptr; pent; pent = readdir(pdir))
        {
            if (!IsNumber(pent->d_name))
            {
                continue;
            }
            const uint64_t u64Pid = strtoull(pent->d_name, nullptr, 10);
            if (u64Pid <= 4 || u64Pid == u64Self)
            {
                continue;
            }
            char szProgram[OS_PATH_SIZE];
            if (!ReadProgram(u64Pid, szProgram, sizeof(szProgram)))
            {
                continue;
            }
            if (!ScanModules(&scan, u64Pid, szProgram) || !ScanHandles(&scan, u64Pid, szProgram))
            {
                break;
            }
        }
        if (pdir)
        {
            closedir(pdir);
        }
    }
    OSMEMFREE(scan.aszSlots);

    for (uint32_t u32 = 0; u32 < scan.u32Records; u32++)
    {
        ServiceTitle(scan.posfileinuse[u32].u64ProcessId, scan.posfileinuse[u32].szTitle, sizeof(scan.posfileinuse[u32].szTitle));
    }
    if (scan.u32Records >= 2)
    {
        qsort(scan.posfileinuse, scan.u32Records, sizeof(OsFileInUse), CompareRecords);
    }
    return OS_STS_SUCCESS;
}
