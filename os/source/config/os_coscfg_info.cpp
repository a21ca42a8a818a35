// System information: facts about the machine asked by id. The facts come from
// uname, sysconf, sysinfo, /proc and the processor identification; they are
// gathered once, except the available memory, the memory load of the 64-bit
// call and the host name, which are measured on each request.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

namespace
{
// The generation number of the Windows line the platform was made for; this
// platform counts as a supported (Windows 10 class) system.
const int32_t kGeneration = 18;

// One record per processor. CfgIdentifyProcessor fills the first, CfgGather copies it to the
// others and then sets the speed of each counted one.
struct OsCfgProcessor
{
    int32_t i32Index;
    // Twelve characters from three registers, and the terminator.
    char szVendor[13];
    char szHyperVendor[13];
    int32_t i32Family;
    int32_t i32Model;
    int32_t i32Stepping;
    // Three processor leaves of 16 bytes each, and the terminator.
    char szBrand[49];
    // -1 when no source names a speed.
    int32_t i32Mhz;
    int32_t i32CacheKb;
    int32_t i32ProcessBits;
    int32_t i32MachineBits;
    uint32_t u32Edx1; // leaf 1 EDX, kept whole
    bool blFpu, blMmx, blSse, blSse2, blHyperThreading, blSse3, blSsse3, blSse41, blSse42, blPopcnt, blSse4a, bl3dNow;
};

// Sizes are in bytes. When sysinfo fails, the whole record is zero.
struct OsCfgMemory
{
    uint64_t u64TotalPhysical;
    uint64_t u64AvailablePhysical;
    uint64_t u64TotalVirtual;
    uint64_t u64AvailableVirtual;
    uint64_t u64TotalPageFile;
    uint64_t u64AvailablePageFile;
    // Physical memory in use, as a percentage of the total.
    uint32_t u32Load;
};

// The single record behind the Info calls. CfgGather fills most of it; the user name, the volume
// and the host name follow when first asked for.
struct OsCfgSystemInfo
{
    bool blGathered;
    char szName[512];
    char szNameRaw[8192];
    char szVersion[64];
    char szKernelVersion[64];
    char szBuild[128];
    char szUserName[256];
    int32_t i32Generation;
    int32_t i32Platform;
    int32_t i32ServicePack;
    int32_t i32Processors;
    // Null when the allocation failed or after InfoRelease, so readers must test it.
    OsCfgProcessor *poscfgprocessor;
    // The figures at the time of gathering. Totals are answered from here, available sizes from a
    // new measurement.
    OsCfgMemory oscfgmemory;
    bool blVolume;
    char szVolumeRoot[128];
    char szVolumeId[128];
    char szHostName[512];
};

// Static storage starts as zero, so nothing counts as gathered and the texts are empty;
// OsCfgInfoReset brings back that state.
OsCfgSystemInfo s_oscfgsysteminfo;
OsSpinLock s_u64InfoLock = 0;   // gathering, the volume and the user name
OsSpinLock s_u64RefreshLock = 0; // the measured figures and the host name

// A number after "a_szKey:" in a "/proc/meminfo"-style text, in kB; 0 without.
uint64_t CfgProcValue(const char *a_szPath, const char *a_szKey)
{
    FILE *pfile = fopen(a_szPath, "re");
    if (!pfile)
    {
        errno = 0;
        return 0;
    }
    char szLine[256];
    uint64_t u64 = 0;
    size_t sizetKey = strlen(a_szKey);
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        // The colon must follow the key at once, so a longer key with the same beginning does not
        // match. "MemAvailable:  2048 kB" gives 2048, as strtoull skips the blanks and stops at
        // the unit.
        if (!strncmp(szLine, a_szKey, sizetKey) && szLine[sizetKey] == ':')
        {
            u64 = strtoull(szLine + sizetKey + 1, nullptr, 10);
            break;
        }
    }
    fclose(pfile);
    return u64;
}

void CfgMeasureMemory(OsCfgMemory *a_poscfgmemory)
{
    memset(a_poscfgmemory, 0, sizeof(*a_poscfgmemory));
    struct sysinfo si;
    if (sysinfo(&si) != 0)
    {
        errno = 0;
        return;
    }
    // sysinfo counts memory in units of mem_unit bytes, so each figure is multiplied by it.
    uint64_t u64Unit = si.mem_unit ? si.mem_unit : 1;
    a_poscfgmemory->u64TotalPhysical = (uint64_t)si.totalram * u64Unit;
    uint64_t u64Available = CfgProcValue("/proc/meminfo", "MemAvailable") * 1024ull;
    // Without a usable MemAvailable line, free and buffer memory stand in. The test against the
    // total also keeps the subtraction for the load from going below zero.
    if (!u64Available || u64Available > a_poscfgmemory->u64TotalPhysical)
    {
        u64Available = ((uint64_t)si.freeram + (uint64_t)si.bufferram) * u64Unit;
    }
    a_poscfgmemory->u64AvailablePhysical = u64Available;
    // The page file's part of the commit: physical memory and swap together.
    a_poscfgmemory->u64TotalPageFile = a_poscfgmemory->u64TotalPhysical + (uint64_t)si.totalswap * u64Unit;
    a_poscfgmemory->u64AvailablePageFile = u64Available + (uint64_t)si.freeswap * u64Unit;
    // The process's address space: its limit, else the 47-bit user space.
    struct rlimit rl;
    uint64_t u64Virtual = 1ull << 47;
    // A process limit counts only when it is set and lower than the 47-bit space.
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && (uint64_t)rl.rlim_cur < u64Virtual)
    {
        u64Virtual = (uint64_t)rl.rlim_cur;
    }
    a_poscfgmemory->u64TotalVirtual = u64Virtual;
    uint64_t u64Used = 0;
    FILE *pfile = fopen("/proc/self/statm", "re");
    if (pfile)
    {
        unsigned long long ullPages = 0;
        if (fscanf(pfile, "%llu", &ullPages) == 1)
        {
            // The first number in statm is the size of the process in pages: 1,000 pages of 4,096
            // bytes are 4,096,000 bytes.
            u64Used = (uint64_t)ullPages * (uint64_t)sysconf(_SC_PAGESIZE);
        }
        fclose(pfile);
    }
    // The values are unsigned, so use above the limit must give 0 and not wrap round to a huge
    // number.
    a_poscfgmemory->u64AvailableVirtual = u64Used < u64Virtual ? u64Virtual - u64Used : 0;
    if (a_poscfgmemory->u64TotalPhysical)
    {
        // Multiplied before the division, which would otherwise give 0 for any load below 100.
        // With 8,000 in total and 2,000 available, 6,000 * 100 / 8,000 is 75.
        a_poscfgmemory->u32Load = (uint32_t)((a_poscfgmemory->u64TotalPhysical - u64Available) * 100ull / a_poscfgmemory->u64TotalPhysical);
    }
    errno = 0;
}

// The nominal speed of one processor in MHz: its highest frequency, else the
// "cpu MHz" line of its /proc/cpuinfo block, else -1.
int32_t CfgProcessorMhz(int32_t a_i32Index)
{
    char szPath[128];
    SStrPrintf(szPath, sizeof(szPath), "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", a_i32Index);
    FILE *pfile = fopen(szPath, "re");
    if (pfile)
    {
        unsigned long ulKhz = 0;
        bool blRead = fscanf(pfile, "%lu", &ulKhz) == 1;
        fclose(pfile);
        // The file counts in kHz, so 3600000 becomes 3600. A zero or unreadable figure goes on to
        // /proc/cpuinfo.
        if (blRead && ulKhz)
        {
            return (int32_t)(ulKhz / 1000);
        }
    }
    int32_t i32Mhz = -1;
    pfile = fopen("/proc/cpuinfo", "re");
    if (pfile)
    {
        char szLine[512];
        int32_t i32Current = -1;
        while (fgets(szLine, sizeof(szLine), pfile))
        {
            int iProcessor;
            double dMhz;
            // A blank in the format matches any run of blanks and tabs, including the tab before
            // the colon.
            if (sscanf(szLine, "processor : %d", &iProcessor) == 1)
            {
                i32Current = iProcessor;
            }
            else if (i32Current == a_i32Index && sscanf(szLine, "cpu MHz : %lf", &dMhz) == 1)
            {
                // The line belongs to the processor named last above it, which i32Current
                // remembers. The fraction is dropped.
                i32Mhz = (int32_t)dMhz;
                break;
            }
        }
        fclose(pfile);
    }
    errno = 0;
    return i32Mhz;
}

// Joins three registers of four characters each, in the order given, and adds the terminator the
// registers do not carry.
void CfgRegsText(char *a_szText, const uint32_t *a_pu32A, const uint32_t *a_pu32B, const uint32_t *a_pu32C)
{
    memcpy(a_szText, a_pu32A, 4);
    memcpy(a_szText + 4, a_pu32B, 4);
    memcpy(a_szText + 8, a_pu32C, 4);
    a_szText[12] = 0;
}

// OsCpuId takes the leaf in the first element and the subleaf in the third, and returns EAX, EBX,
// ECX and EDX in the same array. Both inputs must therefore be set again before each further call.
void CfgIdentifyProcessor(OsCfgProcessor *a_poscfgprocessor)
{
    OsCfgProcessor *p = a_poscfgprocessor;
    uint32_t au32[4] = {0, 0, 0, 0};
    OsCpuId(au32);
    uint32_t u32MaxLeaf = au32[0];
    // The vendor's text lies in EBX, EDX, ECX; the hypervisor's further down lies in EBX, ECX,
    // EDX.
    CfgRegsText(p->szVendor, &au32[1], &au32[3], &au32[2]);
    if (u32MaxLeaf >= 1)
    {
        au32[0] = 1;
        au32[2] = 0;
        OsCpuId(au32);
        uint32_t u32Eax = au32[0], u32Ecx = au32[2], u32Edx = au32[3];
        // The base fields of EAX, four bits each: 0x000906EA gives family 6, model 14 and stepping
        // 10.
        p->i32Family = (int32_t)((u32Eax >> 8) & 0xF);
        p->i32Model = (int32_t)((u32Eax >> 4) & 0xF);
        p->i32Stepping = (int32_t)(u32Eax & 0xF);
        p->u32Edx1 = u32Edx;
        p->blFpu = u32Edx & (1u << 0);
        p->blMmx = u32Edx & (1u << 23);
        p->blSse = u32Edx & (1u << 25);
        p->blSse2 = u32Edx & (1u << 26);
        p->blHyperThreading = u32Edx & (1u << 28);
        p->blSse3 = u32Ecx & (1u << 0);
        p->blSsse3 = u32Ecx & (1u << 9);
        p->blSse41 = u32Ecx & (1u << 19);
        p->blSse42 = u32Ecx & (1u << 20);
        p->blPopcnt = u32Ecx & (1u << 23);
        // This bit says that a hypervisor is present; leaf 0x40000000 has a defined meaning only
        // then.
        if (u32Ecx & (1u << 31))
        {
            au32[0] = 0x40000000;
            au32[2] = 0;
            OsCpuId(au32);
            CfgRegsText(p->szHyperVendor, &au32[1], &au32[2], &au32[3]);
        }
    }
    au32[0] = 0x80000000;
    au32[2] = 0;
    OsCpuId(au32);
    // The highest extended leaf the processor knows. Each extended leaf below is asked for only
    // when this covers it, since the answer to an unknown leaf means nothing.
    uint32_t u32MaxExtended = au32[0];
    if (u32MaxExtended >= 0x80000001)
    {
        au32[0] = 0x80000001;
        au32[2] = 0;
        OsCpuId(au32);
        p->blSse4a = au32[2] & (1u << 6);
        p->bl3dNow = au32[3] & (1u << 31);
    }
    if (u32MaxExtended >= 0x80000004)
    {
        char szBrand[49];
        for (uint32_t ii = 0; ii < 3; ii++)
        {
            au32[0] = 0x80000002 + ii;
            au32[2] = 0;
            OsCpuId(au32);
            // Leaves 0x80000002 to 0x80000004 fill the bytes from 0, 16 and 32.
            memcpy(szBrand + ii * 16, au32, 16);
        }
        szBrand[48] = 0;
        // Processors may pad the text with blanks.
        SStrTrim(p->szBrand, sizeof(p->szBrand), szBrand);
    }
    if (u32MaxExtended >= 0x80000006)
    {
        au32[0] = 0x80000006;
        au32[2] = 0;
        OsCpuId(au32);
        // The upper half of ECX is the size of the second-level cache in kB: 0x01006040 gives
        // 0x0100, which is 256.
        p->i32CacheKb = (int32_t)(au32[2] >> 16);
    }
    p->i32ProcessBits = 64;
    p->i32MachineBits = 64;
}

void CfgGatherVersion(OsCfgSystemInfo *a_p)
{
    OsCfgOsVersionInfo osversion;
    OsCfgGetOsVersion(&osversion, true);
    struct utsname uts;
    const char *szSysName = uname(&uts) == 0 ? uts.sysname : "Linux";
    SStrCpy(a_p->szName, sizeof(a_p->szName), szSysName);
    SStrCpy(a_p->szNameRaw, sizeof(a_p->szNameRaw), szSysName);
    // Two digits for each part, so major 6 and minor 8 make "0608". CfgInfoNumber reads the same
    // text back as the number 608.
    SStrPrintf(a_p->szVersion, sizeof(a_p->szVersion), "%02u%02u", osversion.dwMajorVersion, osversion.dwMinorVersion);
    SStrCpy(a_p->szKernelVersion, sizeof(a_p->szKernelVersion), a_p->szVersion);
    SStrPrintf(a_p->szBuild, sizeof(a_p->szBuild), "%u", osversion.dwBuildNumber);
    a_p->i32Generation = kGeneration;
    a_p->i32Platform = 1;
    // Major 2 and minor 1 would make 201. OsCfgGetOsVersion leaves both at zero, so the result
    // here is 0.
    a_p->i32ServicePack = osversion.wServicePackMajor * 100 + osversion.wServicePackMinor;
    errno = 0;
}

// Runs once; the caller holds the info lock.
void CfgGather()
{
    OsCfgSystemInfo *p = &s_oscfgsysteminfo;
    CfgGatherVersion(p);
    long lProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    // At least 1, so processor 0 is a valid index even when sysconf gives no count.
    p->i32Processors = lProcessors > 0 ? (int32_t)lProcessors : 1;
    // One record more than the count, the last one spare; untracked, since the
    // facts may be asked for before the memory manager exists.
    p->poscfgprocessor = (OsCfgProcessor *)OsMemQuickAlloc((uint64_t)(p->i32Processors + 1) * sizeof(OsCfgProcessor));
    if (p->poscfgprocessor)
    {
        CfgIdentifyProcessor(&p->poscfgprocessor[0]);
        // Runs up to and including the spare record. The identification comes from the processor
        // this thread runs on and is taken to hold for the others.
        for (int32_t ii = 1; ii <= p->i32Processors; ii++)
        {
            p->poscfgprocessor[ii] = p->poscfgprocessor[0];
            p->poscfgprocessor[ii].i32Index = ii;
        }
        for (int32_t ii = 0; ii < p->i32Processors; ii++)
        {
            p->poscfgprocessor[ii].i32Mhz = CfgProcessorMhz(ii);
        }
    }
    else
    {
        // The other facts are still gathered. Processor numbers then answer 0 and processor texts
        // "***none***".
        OSLOG(64, "allocation failed...");
    }
    CfgMeasureMemory(&p->oscfgmemory);
    errno = 0;
}

OsCfgSystemInfo *CfgInfo()
{
    // The flag is tested once without the lock, for the common case, and again inside it, so one
    // thread gathers and the others wait. CfgGather must not ask for a fact through CfgInfo,
    // because the flag is not set until it has returned.
    if (!__atomic_load_n(&s_oscfgsysteminfo.blGathered, __ATOMIC_ACQUIRE))
    {
        OsSyncSpinLock(&s_u64InfoLock);
        if (!s_oscfgsysteminfo.blGathered)
        {
            CfgGather();
            __atomic_store_n(&s_oscfgsysteminfo.blGathered, true, __ATOMIC_RELEASE);
        }
        OsSyncSpinUnlock(&s_u64InfoLock);
    }
    return &s_oscfgsysteminfo;
}

// Returned by value, so the figures kept in the shared record do not change and no lock is needed.
OsCfgMemory CfgMemoryNow()
{
    OsCfgMemory oscfgmemory;
    CfgMeasureMemory(&oscfgmemory);
    return oscfgmemory;
}

// Device id and identity of the root file system, once.
void CfgVolume(OsCfgSystemInfo *a_p)
{
    // The flag is tested under the lock, so a second caller waits until both texts are complete.
    OsSyncSpinLock(&s_u64InfoLock);
    if (!a_p->blVolume)
    {
        SStrCpy(a_p->szVolumeRoot, sizeof(a_p->szVolumeRoot), "/");
        struct stat stRoot;
        bool blRoot = stat("/", &stRoot) == 0;
        // The file-system UUID of the root, when the system names it and it has
        // the form of a GUID.
        DIR *pdir = blRoot ? opendir("/dev/disk/by-uuid") : nullptr;
        if (pdir)
        {
            for (struct dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
            {
                char szPath[512];
                struct stat st;
                SStrPrintf(szPath, sizeof(szPath), "/dev/disk/by-uuid/%s", pdirent->d_name);
                // A GUID has 32 digits and 4 hyphens, 36 characters, which also drops the dot
                // entries and shorter ids. stat follows the link to the block device, and its
                // device number must be the one the root folder lies on.
                if (strlen(pdirent->d_name) == 36 && stat(szPath, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == stRoot.st_dev)
                {
                    SStrCpy(a_p->szVolumeId, sizeof(a_p->szVolumeId), pdirent->d_name);
                    break;
                }
            }
            closedir(pdir);
        }
        if (!a_p->szVolumeId[0])
        {
            struct statvfs stvfs;
            unsigned long ulSerial = statvfs("/", &stvfs) == 0 ? stvfs.f_fsid : 0;
            // The low 32 bits of the file system's id take the first group: 0x1234ABCD gives
            // 1234abcd-0000-0000-0000-000000000000. If statvfs fails as well, the first group is
            // zero too.
            SStrPrintf(a_p->szVolumeId, sizeof(a_p->szVolumeId), "%08x-0000-0000-0000-000000000000", (unsigned)(ulSerial & 0xFFFFFFFFu));
        }
        OSLOG(4, "OS_CFGINFO_VOLUME_DEVICEID.............<%s>", a_p->szVolumeRoot);
        OSLOG(4, "OS_CFGINFO_VOLUME_SERIALNUMBER.........<%s>", a_p->szVolumeId);
        __atomic_store_n(&a_p->blVolume, true, __ATOMIC_RELEASE);
        errno = 0;
    }
    OsSyncSpinUnlock(&s_u64InfoLock);
}

// Asked anew each time, so a renamed machine is noticed. The pointer returned is to the shared
// buffer, which the next request writes again.
const char *CfgHostName(OsCfgSystemInfo *a_p)
{
    char szHost[512];
    if (gethostname(szHost, sizeof(szHost) - 1) != 0)
    {
        szHost[0] = 0;
    }
    // gethostname need not terminate a name it had to cut.
    szHost[sizeof(szHost) - 1] = 0;
    // Keeps the part before the first dot: "pc7.example" becomes "pc7".
    char *pszDot = strchr(szHost, '.');
    if (pszDot)
    {
        *pszDot = 0;
    }
    OsSyncSpinLock(&s_u64RefreshLock);
    SStrCpy(a_p->szHostName, sizeof(a_p->szHostName), szHost);
    OsSyncSpinUnlock(&s_u64RefreshLock);
    OSLOG(4, "OS_CFGINFO_NETWORK_HOSTNAME...........%s", szHost);
    errno = 0;
    return a_p->szHostName;
}

const char *CfgUserName(OsCfgSystemInfo *a_p)
{
    // A first character other than zero marks the name as ready. An empty name is therefore not
    // kept, and the next call looks again.
    if (__atomic_load_n(&a_p->szUserName[0], __ATOMIC_ACQUIRE))
    {
        return a_p->szUserName;
    }
    char szName[256];
    szName[0] = 0;
    // Any kind of still-image host, 1 or 2, goes by this fixed name.
    if (OsCfgIsWia())
    {
        SStrCpy(szName, sizeof(szName), "WIA");
    }
    else
    {
        // The scanner service running as the brand's system service goes by the
        // service's name.
        char szApp[OS_CFG_PATHSIZE];
        OsCfgGetAppPath(szApp, sizeof(szApp));
        // The configuration object may not exist yet; the empty text then leads to the ordinary
        // user name.
        const char *szService = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME) : "";
        // The path, the session and a service name that is not empty must all agree.
        // OsCfgGetSessionFlags can come back to CfgInfo through OsCfgIsWinXp, so this runs before
        // the info lock is taken.
        if (StrIstr(szApp, "vtscannerservice") && OsCfgGetSessionFlags(true) && szService[0])
        {
            SStrCpy(szName, sizeof(szName), szService);
        }
        else
        {
            OsCfgCopyCut(szName, sizeof(szName), OsCfgGetUserName(nullptr, 0));
        }
    }
    OsSyncSpinLock(&s_u64InfoLock);
    // Another thread may have stored its name meanwhile; the first one stays, so callers see one
    // name.
    if (!a_p->szUserName[0])
    {
        OsCfgCopyCut(a_p->szUserName, sizeof(a_p->szUserName), szName);
    }
    OsSyncSpinUnlock(&s_u64InfoLock);
    return a_p->szUserName;
}

// The values are indexes into s_aszCallName, so the two must keep the same order.
enum ECFGCALL
{
    CFGCALL_BOOL,
    CFGCALL_LONG,
    CFGCALL_LONGLONG
};

const char *const s_aszCallName[] = {"COsCfg::InfoGetBool", "COsCfg::InfoGetLong", "COsCfg::InfoGetLongLong"};

bool CfgIsProcessorId(int32_t a_i32Id)
{
    // Relies on the processor ids forming one run in the enumeration. The total is left out
    // because it does not belong to one processor. A new processor id must lie inside the run to
    // get the range check in CfgInfoNumber.
    return a_i32Id >= OS_CFGINFO_CPU_CACHESIZE && a_i32Id <= OS_CFGINFO_CPU_IS_HYPERTHREADING && a_i32Id != OS_CFGINFO_CPU_TOTAL;
}

// The numeric facts: false for an id the call does not answer.
bool CfgInfoNumber(ECFGCALL a_ecfgcall, int32_t a_i32Id, int32_t a_i32Processor, bool a_blLog, int64_t *a_pi64Value)
{
    *a_pi64Value = 0;
    OsCfgSystemInfo *p = CfgInfo();
    // A processor outside the count is answered with true and the value 0: the id is known, the
    // processor is not. Past this test the index fits the array.
    if (CfgIsProcessorId(a_i32Id) && (a_i32Processor < 0 || a_i32Processor >= p->i32Processors))
    {
        if (a_blLog)
        {
            OSLOG(1, "%s: Unsupported...%ld >= %ld", s_aszCallName[a_ecfgcall], (long)a_i32Processor, (long)p->i32Processors);
        }
        return true;
    }
    // Null for an id that needs no processor and when there are no records; the value then stays
    // 0.
    const OsCfgProcessor *pp = (CfgIsProcessorId(a_i32Id) && p->poscfgprocessor) ? &p->poscfgprocessor[a_i32Processor] : nullptr;
    bool blLong = a_ecfgcall != CFGCALL_BOOL;
    bool blFlag = true; // the flags answer every call
    int64_t i64 = 0;
    bool blKnown = true;
    switch (a_i32Id)
    {
    case OS_CFGINFO_OS_KERNELVERSIONSTRING:
        // Only the 32-bit call reads the version text as a number.
        blKnown = a_ecfgcall == CFGCALL_LONG;
        i64 = strtol(p->szKernelVersion, nullptr, 10);
        break;
    case OS_CFGINFO_OS_PLATFORM:
        blKnown = blLong;
        i64 = p->i32Platform;
        break;
    case OS_CFGINFO_OS_GENERATION:
        blKnown = blLong;
        i64 = p->i32Generation;
        break;
    case OS_CFGINFO_OS_SERVICEPACK:
        blKnown = blLong;
        i64 = p->i32ServicePack;
        break;
    case OS_CFGINFO_MEM_TOTALPHYSICAL:
    case OS_CFGINFO_MEM_AVAILABLEPHYSICAL:
    case OS_CFGINFO_MEM_TOTALVIRTUAL:
    case OS_CFGINFO_MEM_AVAILABLEVIRTUAL:
    case OS_CFGINFO_MEM_TOTALPAGEFILE:
    case OS_CFGINFO_MEM_AVAILABLEPAGEFILE:
    {
        // Byte counts can exceed 32 bits, so the other two calls do not answer these ids.
        blKnown = a_ecfgcall == CFGCALL_LONGLONG;
        if (!blKnown)
        {
            break;
        }
        OsCfgMemory oscfgmemory = p->oscfgmemory;
        // Totals come from the gathered record; only the three available figures cost a new
        // measurement.
        if (a_i32Id == OS_CFGINFO_MEM_AVAILABLEPHYSICAL || a_i32Id == OS_CFGINFO_MEM_AVAILABLEVIRTUAL || a_i32Id == OS_CFGINFO_MEM_AVAILABLEPAGEFILE)
        {
            oscfgmemory = CfgMemoryNow();
        }
        const uint64_t au64[] = {oscfgmemory.u64TotalPhysical, oscfgmemory.u64AvailablePhysical, oscfgmemory.u64TotalVirtual,
                                 oscfgmemory.u64AvailableVirtual, oscfgmemory.u64TotalPageFile, oscfgmemory.u64AvailablePageFile};
        // The id picks the entry by its distance from the first one, so the six ids must be
        // consecutive and in the order of this table.
        i64 = (int64_t)au64[a_i32Id - OS_CFGINFO_MEM_TOTALPHYSICAL];
        break;
    }
    case OS_CFGINFO_MEM_LOAD:
        blKnown = blLong;
        // The 32-bit call gets the load from the time of gathering, the 64-bit call a fresh one.
        i64 = a_ecfgcall == CFGCALL_LONG ? p->oscfgmemory.u32Load : CfgMemoryNow().u32Load;
        break;
    case OS_CFGINFO_CPU_TOTAL:
        blKnown = blLong;
        i64 = p->i32Processors;
        break;
    case OS_CFGINFO_CPU_LEVEL:
        blKnown = blLong;
        i64 = 0;
        break;
    case OS_CFGINFO_CPU_CACHESIZE:
    case OS_CFGINFO_CPU_FAMILY:
    case OS_CFGINFO_CPU_MODEL:
    case OS_CFGINFO_CPU_MHZ:
    case OS_CFGINFO_CPU_STEPPING:
    case OS_CFGINFO_CPU_PROCESSBITS:
    case OS_CFGINFO_CPU_MACHINEBITS:
        blKnown = blLong;
        if (pp)
        {
            switch (a_i32Id)
            {
            case OS_CFGINFO_CPU_CACHESIZE: i64 = pp->i32CacheKb; break;
            case OS_CFGINFO_CPU_FAMILY: i64 = pp->i32Family; break;
            case OS_CFGINFO_CPU_MODEL: i64 = pp->i32Model; break;
            case OS_CFGINFO_CPU_MHZ: i64 = pp->i32Mhz; break;
            case OS_CFGINFO_CPU_STEPPING: i64 = pp->i32Stepping; break;
            case OS_CFGINFO_CPU_PROCESSBITS: i64 = pp->i32ProcessBits; break;
            // The outer cases let one more id through, the machine's bits.
            default: i64 = pp->i32MachineBits; break;
            }
        }
        break;
    case OS_CFGINFO_CPU_IS_SSSE3:
        // Offered to the Boolean and 64-bit calls only.
        blKnown = a_ecfgcall != CFGCALL_LONG;
        i64 = pp && pp->blSsse3;
        break;
    case OS_CFGINFO_CPU_IS_FPU:
    case OS_CFGINFO_CPU_IS_MMX:
    case OS_CFGINFO_CPU_IS_SSE:
    case OS_CFGINFO_CPU_IS_SSE2:
    case OS_CFGINFO_CPU_IS_SSE3:
    case OS_CFGINFO_CPU_IS_SSE41:
    case OS_CFGINFO_CPU_IS_SSE42:
    case OS_CFGINFO_CPU_IS_SSE4A:
    case OS_CFGINFO_CPU_IS_POPCNT:
    case OS_CFGINFO_CPU_IS_3DNOW:
    case OS_CFGINFO_CPU_IS_HYPERTHREADING:
        blKnown = blFlag;
        if (pp)
        {
            switch (a_i32Id)
            {
            case OS_CFGINFO_CPU_IS_FPU: i64 = pp->blFpu; break;
            case OS_CFGINFO_CPU_IS_MMX: i64 = pp->blMmx; break;
            case OS_CFGINFO_CPU_IS_SSE: i64 = pp->blSse; break;
            case OS_CFGINFO_CPU_IS_SSE2: i64 = pp->blSse2; break;
            case OS_CFGINFO_CPU_IS_SSE3: i64 = pp->blSse3; break;
            case OS_CFGINFO_CPU_IS_SSE41: i64 = pp->blSse41; break;
            case OS_CFGINFO_CPU_IS_SSE42: i64 = pp->blSse42; break;
            case OS_CFGINFO_CPU_IS_SSE4A: i64 = pp->blSse4a; break;
            case OS_CFGINFO_CPU_IS_POPCNT: i64 = pp->blPopcnt; break;
            case OS_CFGINFO_CPU_IS_3DNOW: i64 = pp->bl3dNow; break;
            default: i64 = pp->blHyperThreading; break;
            }
        }
        break;
    default:
        blKnown = false;
        break;
    }
    // Refuses the Boolean call for ids that are not flags, so a numeric case added above cannot
    // answer it by mistake. The flags from FPU to 3DNOW must stay one run in the enumeration for
    // this.
    if (a_ecfgcall == CFGCALL_BOOL && a_i32Id != OS_CFGINFO_CPU_IS_SSSE3 &&
        !(a_i32Id >= OS_CFGINFO_CPU_IS_FPU && a_i32Id <= OS_CFGINFO_CPU_IS_3DNOW) && a_i32Id != OS_CFGINFO_CPU_IS_HYPERTHREADING)
    {
        blKnown = false;
    }
    if (!blKnown)
    {
        if (a_blLog)
        {
            OSLOG(1, "%s: Unsupported...%d", s_aszCallName[a_ecfgcall], (int)a_i32Id);
        }
        // The value was set to 0 at the start, and the Info calls return that without looking at
        // this result.
        return false;
    }
    *a_pi64Value = i64;
    return true;
}
} // namespace

bool OsCfgGetOsVersion(OsCfgOsVersionInfo *a_poscfgosversioninfo, bool)
{
    if (!a_poscfgosversioninfo)
    {
        return false;
    }
    // Cleared first, so a caller that ignores a failure finds zeros and no stray values.
    memset(a_poscfgosversioninfo, 0, sizeof(*a_poscfgosversioninfo));
    a_poscfgosversioninfo->dwOSVersionInfoSize = sizeof(*a_poscfgosversioninfo);
    struct utsname uts;
    if (uname(&uts) != 0)
    {
        errno = 0;
        return false;
    }
    unsigned uMajor = 0, uMinor = 0, uPatch = 0;
    // Reading stops at the first character that fits no field, so "6.8.1-x" gives 6, 8 and 1.
    // Parts that are not there stay 0.
    int iFields = sscanf(uts.release, "%u.%u.%u", &uMajor, &uMinor, &uPatch);
    a_poscfgosversioninfo->dwMajorVersion = uMajor;
    a_poscfgosversioninfo->dwMinorVersion = uMinor;
    a_poscfgosversioninfo->dwBuildNumber = uPatch;
    a_poscfgosversioninfo->dwPlatformId = 2;
    a_poscfgosversioninfo->wProductType = 1; // a workstation
    SStrNcpy(a_poscfgosversioninfo->szCSDVersion, sizeof(a_poscfgosversioninfo->szCSDVersion), uts.version,
             sizeof(a_poscfgosversioninfo->szCSDVersion) - 1);
    // Major and minor are enough for success; the record is filled in either way.
    return iFields >= 2;
}

// An id this call does not answer gives false, the same as a flag that is not set; the log line,
// if asked for, tells the two apart.
bool COsCfg::InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog)
{
    int64_t i64 = 0;
    CfgInfoNumber(CFGCALL_BOOL, a_eoscfginfo, a_i32Processor, a_blLog, &i64);
    return i64 != 0;
}

int32_t COsCfg::InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog)
{
    int64_t i64 = 0;
    CfgInfoNumber(CFGCALL_LONG, a_eoscfginfo, a_i32Processor, a_blLog, &i64);
    // The byte counts are refused for this call, so the narrowing does not cut them.
    return (int32_t)i64;
}

int64_t COsCfg::InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog)
{
    int64_t i64 = 0;
    CfgInfoNumber(CFGCALL_LONGLONG, a_eoscfginfo, a_i32Processor, a_blLog, &i64);
    return i64;
}

// The result is never null and must not be freed. Most texts lie in the shared record, which
// OsCfgInfoReset clears; the processor texts lie in the array that InfoRelease frees, so they must
// not be used after it.
const char *COsCfg::InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_blLog)
{
    OsCfgSystemInfo *p = CfgInfo();
    switch (a_eoscfginfo)
    {
    case OS_CFGINFO_OS_BUILDSTRING:
        return p->szBuild;
    case OS_CFGINFO_OS_NAMESTRING:
        return p->szName;
    case OS_CFGINFO_OS_NAMERAWSTRING:
        return p->szNameRaw;
    case OS_CFGINFO_OS_VERSIONSTRING:
        return p->szVersion;
    case OS_CFGINFO_OS_KERNELVERSIONSTRING:
        return p->szKernelVersion;
    case OS_CFGINFO_OS_USERNAME:
        return CfgUserName(p);
    case OS_CFGINFO_VOLUME_DEVICEID:
        CfgVolume(p);
        return p->szVolumeRoot;
    case OS_CFGINFO_VOLUME_SERIALNUMBER:
        CfgVolume(p);
        return p->szVolumeId;
    case OS_CFGINFO_NETWORK_HOSTNAME:
        return CfgHostName(p);
    case OS_CFGINFO_CPU_MODELSTRING:
    case OS_CFGINFO_CPU_VENDORSTRING:
    case OS_CFGINFO_CPU_HYPERVENDORSTRING:
        if (a_i32Processor < 0 || a_i32Processor >= p->i32Processors)
        {
            if (a_blLog)
            {
                OSLOG(1, "COsCfg::InfoGetString: Unsupported...%d %ld >= %ld", (int)a_eoscfginfo, (long)a_i32Processor, (long)p->i32Processors);
            }
            return "(nodata)";
        }
        // No records, because the allocation failed or InfoRelease has run.
        if (!p->poscfgprocessor)
        {
            return "***none***";
        }
        if (a_eoscfginfo == OS_CFGINFO_CPU_MODELSTRING)
        {
            return p->poscfgprocessor[a_i32Processor].szBrand;
        }
        return a_eoscfginfo == OS_CFGINFO_CPU_VENDORSTRING ? p->poscfgprocessor[a_i32Processor].szVendor
                                                          : p->poscfgprocessor[a_i32Processor].szHyperVendor;
    default:
        break;
    }
    if (a_blLog)
    {
        OSLOG(1, "COsCfg::InfoGetString: Unsupported...%d", (int)a_eoscfginfo);
    }
    return "(nodata)";
}

int32_t COsCfg::InfoGetProcessorCount()
{
    // CfgGather stores at least 1.
    int32_t i32Count = CfgInfo()->i32Processors;
    if (i32Count <= 0)
    {
        OSLOG(1, "COsCfg::InfoGetLong: Unsupported...%ld >= %ld", 0L, (long)i32Count);
    }
    return i32Count;
}

// Frees the processor records and nothing else. The gathered flag stays set, so they are not built
// again until OsCfgInfoReset, and processor facts answer as if there were none.
void COsCfg::InfoRelease()
{
    OsSyncSpinLock(&s_u64InfoLock);
    OsCfgSystemInfo *p = &s_oscfgsysteminfo;
    if (p->poscfgprocessor)
    {
        // Goes with OsMemQuickAlloc, whose memory is returned with plain free.
        free(p->poscfgprocessor);
        p->poscfgprocessor = nullptr;
    }
    OsSyncSpinUnlock(&s_u64InfoLock);
}

void OsCfgInfoReset()
{
    // Must come before the memset, which would wipe the pointer and leak the records. It takes the
    // info lock itself, so the lock is taken below and not around both steps.
    COsCfg::InfoRelease();
    OsSyncSpinLock(&s_u64InfoLock);
    // Clears the gathered flag too, so the next question gathers everything again.
    memset(&s_oscfgsysteminfo, 0, sizeof(s_oscfgsysteminfo));
    OsSyncSpinUnlock(&s_u64InfoLock);
}

void COsCfgImpl::GatherSystemInformation()
{
    // The result is not needed: the call does the gathering early, so later questions find the
    // facts ready.
    CfgInfo();
}

const char *COsCfgImpl::GetOsName()
{
    return CfgInfo()->szName;
}
