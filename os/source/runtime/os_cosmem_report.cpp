// The memory report: a picture of the process's address space written to the
// run's log folder, on demand or after a failed allocation.
//
// The resident pages come from /proc/self/smaps (regions, protections and
// sharing) and mincore (which pages of each region are in memory). In an
// anonymous region mincore can find only pages the page table holds, so
// where the kernel can list those (PAGEMAP_SCAN, Linux 6.7) mincore is asked
// about them alone: a sanitizer's shadow reserves terabytes, of which a few
// megabytes are touched, and walking it page by page takes seconds. The report
// may run while the memory manager holds its lock after a failure, so it makes
// no tracked allocation and takes no lock of the manager; its few buffers are
// plain heap blocks and the file is written with plain descriptors.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile_internal.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"

namespace
{
constexpr uint64_t PAGE = 4096;
constexpr uint64_t WINDOW = 0x40000;
constexpr int TOP = 16;
constexpr int MAXMODULES = 256;
// The highest user-space address of the 47-bit layout.
constexpr uint64_t USERTOP = 1ull << 47;

// An entry as the working-set list gives it: the page address above bit 11,
// the protection in bits 0 to 4, the shared flag in bit 8.
constexpr uint64_t SHAREDBIT = 0x100;

struct PageList
{
    uint64_t *pu64 = nullptr;
    uint64_t u64Count = 0;
    uint64_t u64Capacity = 0;
    ~PageList() { free(pu64); }
    bool Add(uint64_t a_u64)
    {
        if (u64Count == u64Capacity)
        {
            uint64_t u64New = u64Capacity ? u64Capacity * 2 : 8192;
            uint64_t *pu64New = static_cast<uint64_t *>(realloc(pu64, u64New * sizeof(uint64_t)));
            if (!pu64New)
            {
                return false;
            }
            pu64 = pu64New;
            u64Capacity = u64New;
        }
        pu64[u64Count++] = a_u64;
        return true;
    }
};

// The kernel's interface for listing a range's page-table entries by kind
// (linux/fs.h from 6.7 on; Debian 12's headers predate it).
struct PageScanArg
{
    uint64_t u64Size;
    uint64_t u64Flags;
    uint64_t u64Start;
    uint64_t u64End;
    uint64_t u64WalkEnd;
    uint64_t u64Vec;
    uint64_t u64VecLen;
    uint64_t u64MaxPages;
    uint64_t u64CategoryInverted;
    uint64_t u64CategoryMask;
    uint64_t u64CategoryAnyOfMask;
    uint64_t u64ReturnMask;
};
struct PageScanRange
{
    uint64_t u64Start;
    uint64_t u64End;
    uint64_t u64Categories;
};
constexpr unsigned long PAGEMAPSCAN = _IOWR('f', 16, PageScanArg);
constexpr uint64_t PAGEISPRESENT = 1u << 2;
constexpr uint64_t PAGEISSWAPPED = 1u << 3;
constexpr int SCANRANGES = 512;

struct Module
{
    uint64_t u64Start;
    uint64_t u64End;
    char szPath[512];
};

struct Region
{
    uint64_t u64Start = 0;
    uint64_t u64End = 0;
    char szPerms[8] = {};
    uint64_t u64Offset = 0;
    uint64_t u64SharedKb = 0;
    char szPath[512] = {};
    bool blValid = false;
};

// The working-set protection of a mapping: 1 read-only, 3 execute-read,
// 4 read-write, 5 copy-on-write (a private writable view of a file),
// 6 execute-read-write, 17 a guard (no access).
uint64_t ProtectionOf(const Region &a_region)
{
    const bool blR = a_region.szPerms[0] == 'r';
    const bool blW = a_region.szPerms[1] == 'w';
    const bool blX = a_region.szPerms[2] == 'x';
    const bool blPrivate = a_region.szPerms[3] == 'p';
    if (blX)
    {
        return blW ? 6 : 3;
    }
    if (blW)
    {
        return (blPrivate && a_region.szPath[0] == '/') ? 5 : 4;
    }
    return blR ? 1 : 17;
}

char PageChar(uint64_t a_u64Entry)
{
    const uint64_t u64Prot = a_u64Entry & 0x1F;
    const bool blShared = (a_u64Entry & SHAREDBIT) != 0;
    char ch;
    switch (u64Prot)
    {
    case 0:
    case 8:
    case 16:
    case 24:
        ch = '?';
        break;
    case 1:
    case 9:
        ch = 'r';
        break;
    case 2:
    case 3:
    case 6:
    case 7:
    case 10:
    case 11:
    case 14:
    case 15:
        ch = 'x';
        break;
    case 4:
    case 12:
        ch = 'w';
        break;
    case 5:
        ch = 'c';
        break;
    case 13:
        return 'c';
    default:
        ch = 'g';
        break;
    }
    return blShared ? (char)(ch - 'a' + 'A') : ch;
}

// Resident pages of [a_u64Start, a_u64End) of one region, found with mincore
// a slice at a time.
bool AddResident(uint64_t a_u64Start, uint64_t a_u64End, uint64_t a_u64Flags, PageList &a_pagelist, unsigned char *a_puchVec,
                 uint64_t a_u64VecPages)
{
    for (uint64_t u64At = a_u64Start; u64At < a_u64End;)
    {
        const uint64_t u64Pages = std::min(a_u64VecPages, (a_u64End - u64At) / PAGE);
        if (mincore(reinterpret_cast<void *>(u64At), u64Pages * PAGE, a_puchVec) != 0)
        {
            // A special mapping (such as vsyscall) has no residency to report.
            errno = 0;
            return true;
        }
        for (uint64_t u = 0; u < u64Pages; u++)
        {
            if ((a_puchVec[u] & 1) && !a_pagelist.Add((u64At + u * PAGE) | a_u64Flags))
            {
                return false;
            }
        }
        u64At += u64Pages * PAGE;
    }
    return true;
}

// The same for an anonymous region, asking mincore only about the pages the
// page table holds (present or swapped), as the kernel lists them; where it
// cannot (before Linux 6.7), the rest of the region page by page.
bool AddResidentListed(const Region &a_region, uint64_t a_u64Flags, int a_fdPagemap, PageList &a_pagelist, unsigned char *a_puchVec,
                       uint64_t a_u64VecPages)
{
    PageScanRange apagescanrange[SCANRANGES];
    for (uint64_t u64At = a_region.u64Start; u64At < a_region.u64End;)
    {
        PageScanArg pagescanarg = {};
        pagescanarg.u64Size = sizeof(pagescanarg);
        pagescanarg.u64Start = u64At;
        pagescanarg.u64End = a_region.u64End;
        pagescanarg.u64Vec = reinterpret_cast<uintptr_t>(apagescanrange);
        pagescanarg.u64VecLen = SCANRANGES;
        pagescanarg.u64CategoryAnyOfMask = PAGEISPRESENT | PAGEISSWAPPED;
        pagescanarg.u64ReturnMask = PAGEISPRESENT | PAGEISSWAPPED;
        const int iRanges = ioctl(a_fdPagemap, PAGEMAPSCAN, &pagescanarg);
        if (iRanges < 0 || pagescanarg.u64WalkEnd <= u64At || pagescanarg.u64WalkEnd > a_region.u64End)
        {
            errno = 0;
            return AddResident(u64At, a_region.u64End, a_u64Flags, a_pagelist, a_puchVec, a_u64VecPages);
        }
        for (int i = 0; i < iRanges; i++)
        {
            const uint64_t u64Start = std::max(apagescanrange[i].u64Start, u64At);
            const uint64_t u64End = std::min(apagescanrange[i].u64End, pagescanarg.u64WalkEnd);
            if (u64Start < u64End && !AddResident(u64Start, u64End, a_u64Flags, a_pagelist, a_puchVec, a_u64VecPages))
            {
                return false;
            }
        }
        u64At = pagescanarg.u64WalkEnd;
    }
    return true;
}

// Resident pages of one region.
bool AddRegion(const Region &a_region, int a_fdPagemap, PageList &a_pagelist, unsigned char *a_puchVec, uint64_t a_u64VecPages)
{
    const uint64_t u64Flags = ProtectionOf(a_region) | ((a_region.szPerms[3] == 's' || a_region.u64SharedKb) ? SHAREDBIT : 0);
    // A file's pages (and a shared region's) count as resident while the
    // page cache holds them, mapped here or not: only mincore tells.
    if (a_region.szPath[0] == 0 && a_region.szPerms[3] == 'p' && a_fdPagemap >= 0)
    {
        return AddResidentListed(a_region, u64Flags, a_fdPagemap, a_pagelist, a_puchVec, a_u64VecPages);
    }
    return AddResident(a_region.u64Start, a_region.u64End, u64Flags, a_pagelist, a_puchVec, a_u64VecPages);
}

// True when the file begins with the ELF magic. Read from the file, not from
// the mapping: a view may cover less than its region or lie where reading it
// faults (a sanitizer's own areas).
bool FileStartsAsElf(const char *a_szPath)
{
    const int fd = open(a_szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        errno = 0;
        return false;
    }
    char ach[4] = {};
    const bool blElf = pread(fd, ach, sizeof(ach), 0) == (ssize_t)sizeof(ach) && memcmp(ach, "\177ELF", 4) == 0;
    close(fd);
    return blElf;
}

void AddModule(const Region &a_region, Module *a_pmodule, int &a_iModules, int &a_iPresent)
{
    if (a_region.szPath[0] != '/')
    {
        return;
    }
    for (int i = 0; i < std::min(a_iModules, MAXMODULES); i++)
    {
        if (strcmp(a_pmodule[i].szPath, a_region.szPath) == 0)
        {
            a_pmodule[i].u64Start = std::min(a_pmodule[i].u64Start, a_region.u64Start);
            a_pmodule[i].u64End = std::max(a_pmodule[i].u64End, a_region.u64End);
            return;
        }
    }
    // A loaded image: an ELF file whose header is mapped at its first view.
    if (a_region.u64Offset != 0 || a_region.szPerms[0] != 'r' || a_region.u64End - a_region.u64Start < 4 || !FileStartsAsElf(a_region.szPath))
    {
        return;
    }
    a_iPresent++;
    if (a_iModules < MAXMODULES)
    {
        Module &m = a_pmodule[a_iModules++];
        m.u64Start = a_region.u64Start;
        m.u64End = a_region.u64End;
        snprintf(m.szPath, sizeof(m.szPath), "%s", a_region.szPath);
    }
}

// Reads every region of the process; the modules only when a list is given.
bool ReadPages(PageList &a_pagelist, Module *a_pmodule, int &a_iModules, int &a_iPresent)
{
    FILE *pfile = fopen("/proc/self/smaps", "re");
    if (!pfile)
    {
        OSLOG(1, "mem>>> QueryWorkingSet failed...");
        return false;
    }
    constexpr uint64_t VECPAGES = 1 << 16;
    unsigned char *puchVec = static_cast<unsigned char *>(malloc(VECPAGES));
    if (!puchVec)
    {
        fclose(pfile);
        OSLOG(1, "mem>>> GlobalAlloc failed...");
        return false;
    }
    // Unreadable (an older kernel's rights, a sandbox): every region is
    // walked whole.
    const int fdPagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    errno = 0;
    bool blOk = true;
    Region region;
    char szLine[1024];
    auto Finish = [&]() {
        if (region.blValid)
        {
            blOk = blOk && AddRegion(region, fdPagemap, a_pagelist, puchVec, VECPAGES);
            if (a_pmodule)
            {
                AddModule(region, a_pmodule, a_iModules, a_iPresent);
            }
        }
        region = Region();
    };
    while (blOk && fgets(szLine, sizeof(szLine), pfile))
    {
        unsigned long long ullStart = 0, ullEnd = 0, ullOffset = 0, ullInode = 0;
        char szPerms[8] = {};
        int iPath = 0;
        if (sscanf(szLine, "%llx-%llx %7s %llx %*s %llu %n", &ullStart, &ullEnd, szPerms, &ullOffset, &ullInode, &iPath) >= 5 && strchr(szLine, '-') < strchr(szLine, ' '))
        {
            Finish();
            region.u64Start = ullStart;
            region.u64End = ullEnd;
            snprintf(region.szPerms, sizeof(region.szPerms), "%s", szPerms);
            region.u64Offset = ullOffset;
            char *pszPath = szLine + iPath;
            pszPath[strcspn(pszPath, "\n")] = 0;
            snprintf(region.szPath, sizeof(region.szPath), "%s", pszPath);
            region.blValid = ullEnd > ullStart && ullEnd <= USERTOP;
            continue;
        }
        unsigned long long ullKb = 0;
        if (sscanf(szLine, "Shared_Clean: %llu kB", &ullKb) == 1 || sscanf(szLine, "Shared_Dirty: %llu kB", &ullKb) == 1)
        {
            region.u64SharedKb += ullKb;
        }
    }
    Finish();
    if (fdPagemap >= 0)
    {
        close(fdPagemap);
    }
    free(puchVec);
    fclose(pfile);
    if (!blOk)
    {
        OSLOG(1, "mem>>> GlobalAlloc failed...");
        return false;
    }
    std::sort(a_pagelist.pu64, a_pagelist.pu64 + a_pagelist.u64Count, [](uint64_t a, uint64_t b) { return (a & ~(PAGE - 1)) < (b & ~(PAGE - 1)); });
    return true;
}

struct Chunk
{
    uint64_t u64Start;
    uint64_t u64End;
    uint64_t u64Size;
};

// The 16 largest sizes offered, ascending; a size equal to a kept one ranks
// below it, so that the one offered first is listed first.
void Offer(Chunk a_achunk[TOP], uint64_t a_u64Start, uint64_t a_u64End, uint64_t a_u64Size)
{
    if (a_u64Size <= a_achunk[0].u64Size)
    {
        return;
    }
    int i = 0;
    while (i + 1 < TOP && a_achunk[i + 1].u64Size < a_u64Size)
    {
        a_achunk[i] = a_achunk[i + 1];
        i++;
    }
    a_achunk[i] = Chunk{a_u64Start, a_u64End, a_u64Size};
}

uint64_t PageOf(uint64_t a_u64Entry)
{
    return a_u64Entry & ~(PAGE - 1);
}

// The gaps before each run of consecutive resident pages below the limit.
int FreeChunks(const PageList &a_pagelist, uint64_t a_u64Limit, Chunk a_achunk[TOP])
{
    int iCount = 0;
    uint64_t u64Last = 0;
    for (uint64_t u = 0; u < a_pagelist.u64Count;)
    {
        const uint64_t u64First = PageOf(a_pagelist.pu64[u]);
        if (u64First > a_u64Limit)
        {
            break;
        }
        Offer(a_achunk, u64Last, u64First, u64First - u64Last + PAGE);
        iCount++;
        while (u + 1 < a_pagelist.u64Count && PageOf(a_pagelist.pu64[u + 1]) == PageOf(a_pagelist.pu64[u]) + PAGE)
        {
            u++;
        }
        u64Last = PageOf(a_pagelist.pu64[u]);
        u++;
    }
    return iCount;
}

int UsedChunks(const PageList &a_pagelist, uint64_t a_u64Limit, Chunk a_achunk[TOP])
{
    int iCount = 0;
    for (uint64_t u = 0; u < a_pagelist.u64Count;)
    {
        const uint64_t u64First = PageOf(a_pagelist.pu64[u]);
        if (u64First > a_u64Limit)
        {
            break;
        }
        while (u + 1 < a_pagelist.u64Count && PageOf(a_pagelist.pu64[u + 1]) == PageOf(a_pagelist.pu64[u]) + PAGE)
        {
            u++;
        }
        const uint64_t u64LastPage = PageOf(a_pagelist.pu64[u]);
        Offer(a_achunk, u64First, u64LastPage, u64LastPage - u64First + PAGE);
        iCount++;
        u++;
    }
    return iCount;
}

struct MemoryStatus
{
    uint32_t u32Load = 0;
    uint64_t u64TotalPhys = 0;
    uint64_t u64AvailPhys = 0;
    uint64_t u64TotalVirtual = 0;
    uint64_t u64AvailVirtual = 0;
    uint64_t u64TotalPage = 0;
    uint64_t u64AvailPage = 0;
};

uint64_t ProcKb(const char *a_szFile, const char *a_szKey)
{
    FILE *pfile = fopen(a_szFile, "re");
    if (!pfile)
    {
        return 0;
    }
    char szLine[256];
    unsigned long long ull = 0;
    const size_t sKey = strlen(a_szKey);
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        if (strncmp(szLine, a_szKey, sKey) == 0 && szLine[sKey] == ':')
        {
            sscanf(szLine + sKey + 1, "%llu", &ull);
            break;
        }
    }
    fclose(pfile);
    return ull * 1024ull;
}

// The system's memory figures as the configuration's system information
// gives them: physical memory, physical memory and swap as the page file,
// and the process's address space (its limit, else the user space).
MemoryStatus ReadMemoryStatus()
{
    MemoryStatus ms;
    struct sysinfo si;
    if (sysinfo(&si) != 0)
    {
        errno = 0;
        return ms;
    }
    const uint64_t u64Unit = si.mem_unit ? si.mem_unit : 1;
    ms.u64TotalPhys = (uint64_t)si.totalram * u64Unit;
    ms.u64AvailPhys = ProcKb("/proc/meminfo", "MemAvailable");
    if (!ms.u64AvailPhys || ms.u64AvailPhys > ms.u64TotalPhys)
    {
        ms.u64AvailPhys = ((uint64_t)si.freeram + (uint64_t)si.bufferram) * u64Unit;
    }
    ms.u64TotalPage = ms.u64TotalPhys + (uint64_t)si.totalswap * u64Unit;
    ms.u64AvailPage = ms.u64AvailPhys + (uint64_t)si.freeswap * u64Unit;
    ms.u64TotalVirtual = USERTOP;
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && (uint64_t)rl.rlim_cur < USERTOP)
    {
        ms.u64TotalVirtual = rl.rlim_cur;
    }
    const uint64_t u64Used = ProcKb("/proc/self/status", "VmSize");
    ms.u64AvailVirtual = u64Used < ms.u64TotalVirtual ? ms.u64TotalVirtual - u64Used : 0;
    ms.u32Load = ms.u64TotalPhys ? (uint32_t)((ms.u64TotalPhys - ms.u64AvailPhys) * 100 / ms.u64TotalPhys) : 0;
    return ms;
}

// Addresses print as 16 hex digits, so that sorting lines as text orders them
// by address.
void Addr(char *a_sz, size_t a_sSize, uint64_t a_u64)
{
    snprintf(a_sz, a_sSize, "%016" PRIX64, a_u64);
}

// The report's text, written with plain calls that report the first failure.
class ReportFile
{
public:
    explicit ReportFile(int a_fd) : m_fd(a_fd) {}
    void Printf(const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        char sz[2048];
        va_list valist;
        va_start(valist, a_szFormat);
        int iLen = vsnprintf(sz, sizeof(sz), a_szFormat, valist);
        va_end(valist);
        if (iLen > 0)
        {
            Write(sz, std::min((size_t)iLen, sizeof(sz) - 1));
        }
    }
    void Write(const char *a_pch, size_t a_sLen)
    {
        while (m_blOk && a_sLen)
        {
            ssize_t n = write(m_fd, a_pch, a_sLen);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                m_blOk = false;
                break;
            }
            a_pch += n;
            a_sLen -= (size_t)n;
        }
    }
    bool Ok() const { return m_blOk; }

private:
    int m_fd;
    bool m_blOk = true;
};

void Rule(ReportFile &a_report)
{
    char sz[80];
    memset(sz, '~', 73);
    sz[73] = 0;
    a_report.Printf("%s\r\n", sz);
}

void TimeParts(struct tm &a_tm, int &a_iMs)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    localtime_r(&t, &a_tm);
    a_iMs = (int)(ts.tv_nsec / 1000000);
}

// The report's path: the log folder, the name (its extension kept last) and
// the local time to the millisecond.
bool ReportPath(char *a_szPath, size_t a_sSize, const char *a_szName, const struct tm &a_tm, int a_iMs)
{
    const char *szFolder = OsMemCfgGetText(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
    if (!szFolder[0])
    {
        return false;
    }
    char szTime[32];
    snprintf(szTime, sizeof(szTime), "_%02d%02d%02d%03d", a_tm.tm_hour, a_tm.tm_min, a_tm.tm_sec, a_iMs);
    const size_t sFolder = strlen(szFolder);
    const char *szSep = (sFolder && szFolder[sFolder - 1] == '/') ? "" : "/";
    if (!a_szName || !a_szName[0])
    {
        snprintf(a_szPath, a_sSize, "%s%sVplMem%s.txt", szFolder, szSep, szTime + 1);
        return true;
    }
    // The name is one path element: nothing in it can leave the folder.
    const char *szBase = strrchr(a_szName, '/');
    szBase = szBase ? szBase + 1 : a_szName;
    if (!szBase[0] || strcmp(szBase, ".") == 0 || strcmp(szBase, "..") == 0)
    {
        return false;
    }
    const char *szDot = strrchr(szBase, '.');
    if (szDot)
    {
        snprintf(a_szPath, a_sSize, "%s%s%.*s%s%s", szFolder, szSep, (int)(szDot - szBase), szBase, szTime, szDot);
    }
    else
    {
        snprintf(a_szPath, a_sSize, "%s%s%s%s", szFolder, szSep, szBase, szTime);
    }
    return true;
}

void ModulePath(char *a_szDst, size_t a_sSize)
{
    Dl_info dlinfo;
    char szResolved[PATH_MAX];
    if (dladdr(reinterpret_cast<void *>(&ModulePath), &dlinfo) && dlinfo.dli_fname && realpath(dlinfo.dli_fname, szResolved))
    {
        snprintf(a_szDst, a_sSize, "%s", szResolved);
        return;
    }
    ssize_t n = readlink("/proc/self/exe", a_szDst, a_sSize - 1);
    a_szDst[n > 0 ? n : 0] = 0;
}

void WriteReport(ReportFile &a_report, const struct tm &a_tm, int a_iMs)
{
    PageList pagelist;
    Module *pmodule = static_cast<Module *>(calloc(MAXMODULES, sizeof(Module)));
    if (!pmodule)
    {
        OSLOG(1, "mem>>> GlobalAlloc failed...");
        return;
    }
    int iModules = 0;
    int iPresent = 0;
    const MemoryStatus ms = ReadMemoryStatus();
    if (!ReadPages(pagelist, pmodule, iModules, iPresent))
    {
        free(pmodule);
        return;
    }
    a_report.Printf("VPL Memory Dump (%04d/%02d/%02d %02d:%02d:%02d.%03d)\r\n\r\n", a_tm.tm_year + 1900, a_tm.tm_mon + 1, a_tm.tm_mday, a_tm.tm_hour, a_tm.tm_min, a_tm.tm_sec, a_iMs);

    Chunk achunkFree[TOP] = {};
    Chunk achunkUsed[TOP] = {};
    const int iFree = FreeChunks(pagelist, USERTOP, achunkFree);
    const int iUsed = UsedChunks(pagelist, USERTOP, achunkUsed);

    char szApplication[256] = {};
    ssize_t n = readlink("/proc/self/exe", szApplication, sizeof(szApplication) - 1);
    szApplication[n > 0 ? n : 0] = 0;
    char szModule[512];
    ModulePath(szModule, sizeof(szModule));
    const double dMb = 1000000.0;
    a_report.Printf("Application:          %s\r\nModule:               %s\r\n\r\n", szApplication, szModule);
    a_report.Printf("Memory Load:          %d%% in use\r\nTotal Physical:   %12.3f MB\r\nTotal Virtual:    %12.3f MB\r\nTotal Pagefile:   %12.3f MB\r\n"
                    "Avail Physical:   %12.3f MB\r\nAvail Virtual:    %12.3f MB\r\nAvail Pagefile:   %12.3f MB\r\nAvail Extended:   %12.3f MB\r\n\r\n",
                    (int)ms.u32Load, (double)ms.u64TotalPhys / dMb, (double)ms.u64TotalVirtual / dMb, (double)ms.u64TotalPage / dMb, (double)ms.u64AvailPhys / dMb,
                    (double)ms.u64AvailVirtual / dMb, (double)ms.u64AvailPage / dMb, 0.0);
    a_report.Printf("Bytes:            %12.3f MB\r\nPages:            %12d\r\nFree Chunks:      %12d\r\nUsed Chunks:      %12d\r\n\r\n", (double)(pagelist.u64Count * PAGE) / dMb,
                    (int)pagelist.u64Count, iFree, iUsed);

    char szA[24];
    char szB[24];
    a_report.Printf("Top 16 Largest Contiguous Free Chunks in User-Space:\r\n");
    for (int i = TOP - 1; i >= 0; i--)
    {
        Addr(szA, sizeof(szA), achunkFree[i].u64Start);
        Addr(szB, sizeof(szB), achunkFree[i].u64End);
        a_report.Printf("  %s:%s %12.3f MB\r\n", szA, szB, (double)achunkFree[i].u64Size / dMb);
    }
    a_report.Printf("\r\nTop 16 Largest Contiguous Used Chunks in User-Space:\r\n");
    for (int i = TOP - 1; i >= 0; i--)
    {
        Addr(szA, sizeof(szA), achunkUsed[i].u64Start);
        Addr(szB, sizeof(szB), achunkUsed[i].u64End);
        a_report.Printf("  %s:%s %12.3f MB\r\n", szA, szB, (double)achunkUsed[i].u64Size / dMb);
    }
    a_report.Printf("\r\n");

    if (iPresent > MAXMODULES)
    {
        OSLOG(1, "mem>>> Only got %d of %d modules...", iPresent, MAXMODULES);
    }
    std::sort(pmodule, pmodule + iModules, [](const Module &a, const Module &b) { return a.u64Start < b.u64Start; });
    a_report.Printf("DLLs\r\nAddress    Size     Filename\r\n");
    Rule(a_report);
    for (int i = 0; i < iModules; i++)
    {
        Addr(szA, sizeof(szA), pmodule[i].u64Start);
        a_report.Printf("%s %10d %s\r\n", szA, (int)(pmodule[i].u64End - pmodule[i].u64Start), pmodule[i].szPath);
    }
    free(pmodule);

    a_report.Printf("\r\nKey\r\n");
    Rule(a_report);
    a_report.Printf("\r\nr - readonly          w - read/write       x - executable\r\nc - copy-on-write     g - guard page       ? - not accessed\r\n. - free              (uppercase means it's shared)\r\n\r\n");
    a_report.Printf("Memory Dump\r\n");
    Rule(a_report);
    a_report.Printf("\r\n");

    // Only windows that hold a resident page get a line.
    uint64_t u64Previous = UINT64_MAX;
    for (uint64_t u = 0; u < pagelist.u64Count;)
    {
        const uint64_t u64Window = PageOf(pagelist.pu64[u]) & ~(WINDOW - 1);
        char szLine[65];
        memset(szLine, '.', 64);
        szLine[64] = 0;
        while (u < pagelist.u64Count && (PageOf(pagelist.pu64[u]) & ~(WINDOW - 1)) == u64Window)
        {
            szLine[(PageOf(pagelist.pu64[u]) - u64Window) / PAGE] = PageChar(pagelist.pu64[u]);
            u++;
        }
        if (u64Previous != UINT64_MAX && u64Window != u64Previous + WINDOW)
        {
            a_report.Printf("\r\n");
        }
        Addr(szA, sizeof(szA), u64Window);
        a_report.Printf("%s %s\r\n", szA, szLine);
        u64Previous = u64Window;
    }
}
} // namespace

void DumpSystem(const char *a_szName)
{
    if (OsMemLogActive())
    {
        OSLOG(4, "mem>>> DumpSystem running...");
    }
    struct tm tmNow;
    int iMs = 0;
    TimeParts(tmNow, iMs);
    char szPath[512];
    if (!ReportPath(szPath, sizeof(szPath), a_szName, tmNow, iMs))
    {
        OSLOG(1, "mem>>> error creating...<%s>", a_szName ? a_szName : "");
        return;
    }
    // Written beside its final name under a new name nobody can foresee and
    // renamed over it, so that a reader never sees a half-written report, a
    // second report of the same millisecond replaces the first whole, and no
    // link planted beside it is written through.
    char szTemp[600];
    int fd = OsFileCreateTemporaryBeside(szPath, szTemp, sizeof(szTemp));
    if (fd >= 0)
    {
        fchmod(fd, 0644);
    }
    if (fd < 0)
    {
        errno = 0;
        OSLOG(1, "mem>>> error creating...<%s>", szPath);
        return;
    }
    ReportFile report(fd);
    WriteReport(report, tmNow, iMs);
    const bool blWritten = report.Ok();
    if (close(fd) != 0 || !blWritten || rename(szTemp, szPath) != 0)
    {
        errno = 0;
        unlink(szTemp);
        OSLOG(1, "mem>>> error creating...<%s>", szPath);
        return;
    }
}

EOSSTS OsMemGetFreeChunks(OsMemList *a_posmemlist)
{
    if (!a_posmemlist)
    {
        OSLOG(64, "mem>>> a_posmemlist is null...");
        return OS_STS_FAILURE;
    }
    memset(a_posmemlist, 0, sizeof(*a_posmemlist));
    PageList pagelist;
    int iModules = 0;
    int iPresent = 0;
    if (!ReadPages(pagelist, nullptr, iModules, iPresent))
    {
        return OS_STS_FAILURE;
    }
    Chunk achunk[TOP] = {};
    FreeChunks(pagelist, USERTOP, achunk);
    a_posmemlist->i32Count = TOP;
    for (int i = 0; i < TOP; i++)
    {
        a_posmemlist->au64Size[i] = achunk[TOP - 1 - i].u64Size;
    }
    return OS_STS_SUCCESS;
}

void OsMemWriteReport(const char *a_szName)
{
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the address space holds terabytes of its
    // shadow, which the report's walk would take minutes to cross.
    (void)a_szName;
#else
    DumpSystem(a_szName);
#endif
}
