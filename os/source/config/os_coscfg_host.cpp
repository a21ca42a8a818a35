// Host and role detection: the platform's module and program path, absolute
// paths under one lock, the kind of host (still-image host, scanner service,
// session-0 service), the user name, the TLS level from the brand's common
// file, shared folder access, and the maker's optional add-in library.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile_library.h"
#include "os_coscfgimpl.h"
#include "os_cosservices.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

namespace
{
// The module handle starts as this sentinel; the program's handle replaces it at
// first use unless a library stored its own before.
const char s_szAppInstanceSentinel[] = "OSCFG_APPLICATION_PATH";
// Compared with the sentinel by address, not by text. Reads and writes of it go through
// s_u64HostLock.
void *s_hAppInstance = (void *)s_szAppInstanceSentinel;
// -1 means undecided, 0 the program's own handle, 1 a handle stored by a library. Once it has left
// -1 the handle is fixed, and OsCfgHostReset leaves both as they are.
int32_t s_i32IsLibrary = -1;

// Held just around the getcwd call in LockGetFullPathName.
OsSpinLock s_u64FullPathLock = 0;
// Guards the module handle, the application path and the two name buffers. OsCfgGetAppInstance
// takes it too, so code that holds it must not call that function.
OsSpinLock s_u64HostLock = 0;

char s_szAppPath[OS_CFG_PATHSIZE];
// Set with release order after s_szAppPath is filled; a reader that sees it true with acquire
// order may read the path without the lock.
bool s_blAppPath = false;
// Here and in the next four, -1 means not worked out yet. This one then holds 0 for no still-image
// host, 1 when both modules are loaded, 2 for wiaentry alone, or the value forced by the
// environment.
int32_t s_i32Wia = -1;
int32_t s_i32WiaDisabled = -1;
int32_t s_i32ScannerService = -1;
// 0 outside session 0, 1 for a plain service there, 3 when that service is also a still-image host
// or the scanner service.
int32_t s_i32Session = -1;
int32_t s_i32TlsSecurityLevel = -1;
// Publishes both name buffers below at once, so it may be set only after the two are complete.
bool s_blUserName = false;
char s_szUserName[256];
char s_szRealAccount[256];
char *s_pszEndPtr = nullptr;

// Pairs with CfgStore. Two threads may both find -1 and work the fact out side by side; the later
// store then stands, which is why these facts need no lock.
int32_t CfgLoad(const int32_t *a_pi32)
{
    return __atomic_load_n(a_pi32, __ATOMIC_ACQUIRE);
}

void CfgStore(int32_t *a_pi32, int32_t a_i32)
{
    __atomic_store_n(a_pi32, a_i32, __ATOMIC_RELEASE);
}

// Changes ASCII letters in place and leaves other bytes alone, so the result does not depend on
// the locale and UTF-8 sequences stay whole.
void CfgLower(char *a_sz)
{
    for (; *a_sz; a_sz++)
    {
        if (*a_sz >= 'A' && *a_sz <= 'Z')
        {
            *a_sz = (char)(*a_sz + 32);
        }
    }
}

// A module of the process whose file is a_szBase as a shared library
// (a_szBase.so, liba_szBase.so, versioned forms) or under its Windows name.
struct CfgModuleSearch
{
    const char *szBase;
    bool blFound;
};

// Called by dl_iterate_phdr for one module after another; returning 1 ends the walk, 0 goes on to
// the next module.
int CfgModuleCallback(struct dl_phdr_info *a_pdlphdrinfo, size_t, void *a_pvSearch)
{
    CfgModuleSearch *psearch = static_cast<CfgModuleSearch *>(a_pvSearch);
    // The main program is reported with an empty name, so it is passed over here; CfgProgramName
    // covers it.
    if (!a_pdlphdrinfo->dlpi_name || !a_pdlphdrinfo->dlpi_name[0])
    {
        return 0;
    }
    char szName[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szName, sizeof(szName), OsCfgPathFileName(a_pdlphdrinfo->dlpi_name));
    // The module name is lower-cased but szBase is not, so callers must pass the base name in
    // lower case.
    CfgLower(szName);
    char szSo[128], szLibSo[128], szDll[128];
    SStrPrintf(szSo, sizeof(szSo), "%s.so", psearch->szBase);
    SStrPrintf(szLibSo, sizeof(szLibSo), "lib%s.so", psearch->szBase);
    SStrPrintf(szDll, sizeof(szDll), "%s.dll", psearch->szBase);
    if (!strcmp(szName, szSo) || !strcmp(szName, szDll) || !strncmp(szName, szLibSo, strlen(szLibSo)))
    {
        size_t sizetLibSo = strlen(szLibSo);
        // The lib form was compared as a prefix, so what follows it must be the end or a dot:
        // libwiaentry.so.1 counts, libwiaentry.sox does not. The first test lets the two forms
        // that matched whole pass.
        if (strncmp(szName, szLibSo, sizetLibSo) || szName[sizetLibSo] == 0 || szName[sizetLibSo] == '.')
        {
            psearch->blFound = true;
            return 1;
        }
    }
    return 0;
}

// Sees the modules loaded at this moment. The callers keep the answer, so a module loaded after
// their first question does not change it.
bool CfgModuleLoaded(const char *a_szBase)
{
    CfgModuleSearch search = {a_szBase, false};
    dl_iterate_phdr(CfgModuleCallback, &search);
    return search.blFound;
}

// The program file's name, lower-cased.
void CfgProgramName(char *a_szName, size_t a_sizetName)
{
    char szPath[OS_CFG_PATHSIZE];
    // The null handle asks for the program itself even when a library has stored its own handle.
    OsCfgGetModuleFileName(nullptr, szPath, sizeof(szPath), false);
    OsCfgCopyCut(a_szName, a_sizetName, OsCfgPathFileName(szPath));
    CfgLower(a_szName);
}

// The first 1,023 bytes of the brand's common file, lower-cased; empty when
// there is no such file.
void CfgCommonHead(char *a_szText, size_t a_sizetText)
{
    char szPath[OS_CFG_PATHSIZE];
    OsCfgGetBrandCommonFile(szPath, sizeof(szPath));
    if (!OsCfgFileReadHead(szPath, a_szText, a_sizetText))
    {
        a_szText[0] = 0;
    }
    // With the text in lower case, keys and values match in whatever case the file has them,
    // provided the caller's key is in lower case.
    CfgLower(a_szText);
}

// The text after "a_szKey" on the line that starts with it, or NULL. A key on
// the first line counts as well as one after a line feed.
const char *CfgCommonLine(const char *a_szText, const char *a_szKey)
{
    size_t sizetKey = strlen(a_szKey);
    if (!strncmp(a_szText, a_szKey, sizetKey))
    {
        return a_szText + sizetKey;
    }
    // Room for the line feed, a key of up to 62 characters and the terminator.
    char szFind[64];
    SStrPrintf(szFind, sizeof(szFind), "\n%s", a_szKey);
    const char *psz = strstr(a_szText, szFind);
    // Steps over the line feed and the key. In "a=1", line feed, "wiadisabled=1" the match is at
    // 3, and 3 + 1 + 12 = 16 is the position of the value.
    return psz ? psz + 1 + sizetKey : nullptr;
}

bool CfgIsSession0()
{
    // A hook of zero or more decides the answer; a negative one leaves it to the system.
    if (g_oscfghooks.i32Session0 >= 0)
    {
        return g_oscfghooks.i32Session0 != 0;
    }
    // A system service: started by the service manager under a system account.
    return getenv("INVOCATION_ID") && getuid() < 1000;
}

bool CfgIsElevated()
{
    if (g_oscfghooks.i32Elevated >= 0)
    {
        return g_oscfghooks.i32Elevated != 0;
    }
    // The effective id counts here, so a program that gained root through its set-user-id bit is
    // elevated as well.
    return geteuid() == 0;
}

void CfgAccountName(uid_t a_uid, char *a_szName, size_t a_sizetName)
{
    a_szName[0] = 0;
    struct passwd pw;
    struct passwd *ppw = nullptr;
    char szBuffer[4096];
    // An unknown id is no error for getpwuid_r: it returns 0 and leaves ppw null, hence both
    // tests. An entry that does not fit the 4,096 bytes fails and leaves the name empty.
    if (getpwuid_r(a_uid, &pw, szBuffer, sizeof(szBuffer), &ppw) == 0 && ppw && ppw->pw_name)
    {
        OsCfgCopyCut(a_szName, a_sizetName, ppw->pw_name);
    }
    errno = 0;
}

// The user logged on to the process's session (its login user id); empty when
// the process belongs to no login.
void CfgSessionUser(char *a_szName, size_t a_sizetName)
{
    a_szName[0] = 0;
    if (g_oscfghooks.szSessionUser)
    {
        OsCfgCopyCut(a_szName, a_sizetName, g_oscfghooks.szSessionUser);
        return;
    }
    FILE *pfile = fopen("/proc/self/loginuid", "re");
    if (!pfile)
    {
        errno = 0;
        return;
    }
    unsigned long ulUid = (unsigned long)-1;
    bool blRead = fscanf(pfile, "%lu", &ulUid) == 1;
    fclose(pfile);
    // The kernel reports 4294967295, the 32-bit form of -1, for a process that belongs to no
    // login.
    if (blRead && ulUid != 4294967295ul)
    {
        CfgAccountName((uid_t)ulUid, a_szName, a_sizetName);
    }
    errno = 0;
}

// The add-in is loaded through the platform's library loader: a holder made
// for it keeps the library until it is freed. The hooks replace all three
// calls in tests.
void *CfgLibraryLoad(const char *a_szPath)
{
    // The three hooks belong together: a handle made by one must go to the matching others,
    // because without hooks the handle is cast to a COsFileLibrary.
    if (g_oscfghooks.pfnLibraryLoad)
    {
        return g_oscfghooks.pfnLibraryLoad(a_szPath);
    }
    if (!OsCfgPathExists(a_szPath))
    {
        return nullptr;
    }
    COsFileLibrary *posfilelibrary = OsMemNew(COsFileLibrary);
    if (!posfilelibrary)
    {
        return nullptr;
    }
    if (posfilelibrary->SharedLibraryLoad(a_szPath, OS_FILE_LIBRARY_LOAD) != OS_STS_SUCCESS)
    {
        // The holder has no library to keep, so it is deleted here and the caller has nothing to
        // free.
        OsMemDelete(posfilelibrary);
        errno = 0;
        return nullptr;
    }
    // The caller owns the holder and must give it to CfgLibraryFree.
    return posfilelibrary;
}

void *CfgLibraryProc(void *a_hLibrary, const char *a_szName)
{
    if (g_oscfghooks.pfnLibraryProc)
    {
        return g_oscfghooks.pfnLibraryProc(a_hLibrary, a_szName);
    }
    return static_cast<COsFileLibrary *>(a_hLibrary)->SharedLibraryGetProc(a_szName, OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
}

void CfgLibraryFree(void *a_hLibrary)
{
    if (g_oscfghooks.pfnLibraryFree)
    {
        g_oscfghooks.pfnLibraryFree(a_hLibrary);
        return;
    }
    COsFileLibrary *posfilelibrary = static_cast<COsFileLibrary *>(a_hLibrary);
    OsMemDelete(posfilelibrary);
}

typedef const char *(*OsaddinEntryFunction)(const char *a_szTask);

// The platform's canned success reply.
const char s_szReplySuccess[] = "<task bytes='00000000000000000158' id='00000000000000000000' reply='00000000000000000000'>\n"
                                "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>";
} // namespace

// ---------------------------------------------------------------------------
// Module and paths
// ---------------------------------------------------------------------------

void *OsCfgGetAppInstance()
{
    // The first call settles the handle for good. The lock keeps two first callers from both
    // opening the program, and keeps OsCfgSetAppInstance from changing the handle halfway.
    OsSyncSpinLock(&s_u64HostLock);
    if (s_i32IsLibrary < 0)
    {
        if (s_hAppInstance == (void *)s_szAppInstanceSentinel)
        {
            // A null name gives the handle of the main program.
            s_hAppInstance = dlopen(nullptr, RTLD_LAZY);
            s_i32IsLibrary = 0;
        }
        else
        {
            s_i32IsLibrary = 1;
        }
    }
    void *h = s_hAppInstance;
    OsSyncSpinUnlock(&s_u64HostLock);
    return h;
}

void OsCfgSetAppInstance(void *a_hModule)
{
    OsSyncSpinLock(&s_u64HostLock);
    // Takes effect until the first OsCfgGetAppInstance, with the last stored handle winning; after
    // that, and for a null handle, the call changes nothing.
    if (s_i32IsLibrary < 0 && a_hModule)
    {
        s_hAppInstance = a_hModule;
    }
    OsSyncSpinUnlock(&s_u64HostLock);
}

bool OsCfgIsLibrary()
{
    // Called for its side effect: it moves s_i32IsLibrary away from -1.
    OsCfgGetAppInstance();
    return CfgLoad(&s_i32IsLibrary) == 1;
}

// Returns the length without the terminator when the path was copied, the size needed with the
// terminator when the buffer is too small or null, and 0 on failure. The buffer is written in the
// first case alone, so callers must compare the result with their buffer size.
uint32_t LockGetFullPathName(const char *a_szName, char *a_szBuffer, uint32_t a_u32Length)
{
    if (!a_szName || !a_szName[0])
    {
        return 0;
    }
    // Built in a scratch path first; the working folder is process-wide state.
    char szFull[PATH_MAX * 2];
    // An absolute name is appended to this empty text; a relative one follows the working folder
    // and a slash.
    szFull[0] = 0;
    OsSyncSpinLock(&s_u64FullPathLock);
    bool blAbsolute = a_szName[0] == '/' || a_szName[0] == '\\';
    bool blOk = true;
    if (!blAbsolute)
    {
        blOk = getcwd(szFull, PATH_MAX) != nullptr;
    }
    OsSyncSpinUnlock(&s_u64FullPathLock);
    if (!blOk)
    {
        errno = 0;
        return 0;
    }
    if (!blAbsolute)
    {
        SStrCat(szFull, sizeof(szFull), "/");
    }
    SStrCat(szFull, sizeof(szFull), a_szName);
    if (!szFull[0])
    {
        return 0;
    }
    // Resolve "." and ".." by text, as the system's full-path call does.
    char szOut[PATH_MAX * 2];
    size_t sizetOut = 0;
    const char *psz = szFull;
    // Takes one part at a time and builds szOut as a slash plus the part. "/a/./b/../c" grows to
    // "/a", stays there for the dot, becomes "/a/b", falls back to "/a" and ends as "/a/c". The
    // disk is not consulted, so links are not resolved and the path need not exist.
    while (*psz)
    {
        while (*psz == '/' || *psz == '\\')
        {
            psz++;
        }
        const char *pszEnd = psz;
        while (*pszEnd && *pszEnd != '/' && *pszEnd != '\\')
        {
            pszEnd++;
        }
        size_t sizetPart = (size_t)(pszEnd - psz);
        if (sizetPart == 0 || (sizetPart == 1 && psz[0] == '.'))
        {
        }
        else if (sizetPart == 2 && psz[0] == '.' && psz[1] == '.')
        {
            // Drops the last part, then its slash. With nothing left to drop the length stays 0,
            // so ".." at the root stays at the root.
            while (sizetOut > 0 && szOut[sizetOut - 1] != '/')
            {
                sizetOut--;
            }
            if (sizetOut > 0)
            {
                sizetOut--;
            }
        }
        else
        {
            szOut[sizetOut++] = '/';
            memcpy(szOut + sizetOut, psz, sizetPart);
            sizetOut += sizetPart;
        }
        psz = pszEnd;
    }
    // A name that ends in a separator keeps it.
    size_t sizetName = strlen(a_szName);
    // Nothing left means the root, which still needs its slash. That test comes first, so "/"
    // gives one slash and not two.
    if (sizetOut == 0 || a_szName[sizetName - 1] == '/' || a_szName[sizetName - 1] == '\\')
    {
        szOut[sizetOut++] = '/';
    }
    szOut[sizetOut] = 0;
    // "/a/c" has 4 characters and needs 5 bytes: with a buffer of 4 the result is 5, with a buffer
    // of 5 it is 4.
    if (sizetOut + 1 > a_u32Length || !a_szBuffer)
    {
        return (uint32_t)(sizetOut + 1);
    }
    memcpy(a_szBuffer, szOut, sizetOut + 1);
    return (uint32_t)sizetOut;
}

EOSSTS OsCfgGetModuleFileName(void *a_hModule, char *a_szPath, size_t a_sizetPath, bool a_blLog)
{
    if (!a_szPath || !a_sizetPath)
    {
        return OS_STS_BADARG;
    }
    // Emptied first, so a failure further down leaves an empty string and not old text.
    a_szPath[0] = 0;
    char szModule[OS_CFG_PATHSIZE];
    szModule[0] = 0;
    struct link_map *plinkmap = nullptr;
    // A null handle, the sentinel and a handle without a file name go on to the program's branch.
    // The handle from dlopen(nullptr) goes there too, since the link map of the main program has
    // an empty name.
    if (a_hModule && a_hModule != (void *)s_szAppInstanceSentinel && dlinfo(a_hModule, RTLD_DI_LINKMAP, &plinkmap) == 0 && plinkmap &&
        plinkmap->l_name && plinkmap->l_name[0])
    {
        if (strlen(plinkmap->l_name) <= 510)
        {
            SStrCpy(szModule, sizeof(szModule), plinkmap->l_name);
        }
    }
    else
    {
        // The program itself.
        char szExe[PATH_MAX];
        // readlink writes no terminator, so one byte is held back for it.
        ssize_t ssize = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
        if (ssize > 0 && ssize <= 510)
        {
            szExe[ssize] = 0;
            SStrCpy(szModule, sizeof(szModule), szExe);
        }
    }
    errno = 0;
    if (!szModule[0])
    {
        if (a_blLog)
        {
            OSLOG(64, "GetModuleFileNameW failed...");
        }
        return OS_STS_FAILURE;
    }
    char szFull[OS_CFG_PATHSIZE];
    uint32_t u32Length = LockGetFullPathName(szModule, szFull, sizeof(szFull));
    // A result as large as szFull or larger is the size needed, not a copied path. The last test
    // refuses a caller's buffer that is too small, so the path is not cut.
    if (!u32Length || u32Length >= sizeof(szFull) || u32Length + 1 > a_sizetPath)
    {
        if (a_blLog)
        {
            OSLOG(64, "LockGetFullPathName failed...");
        }
        return OS_STS_FAILURE;
    }
    memcpy(a_szPath, szFull, u32Length + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsCfgGetAppPath(char *a_szPath, size_t a_sizetPath)
{
    if (!a_szPath || !a_sizetPath)
    {
        return OS_STS_BADARG;
    }
    if (!__atomic_load_n(&s_blAppPath, __ATOMIC_ACQUIRE))
    {
        char szPath[OS_CFG_PATHSIZE];
        // Worked out before the lock is taken, since OsCfgGetAppInstance takes the same lock. A
        // second thread may do the work too; its result is dropped below.
        if (OsCfgGetModuleFileName(OsCfgGetAppInstance(), szPath, sizeof(szPath), true) == OS_STS_SUCCESS)
        {
            OsSyncSpinLock(&s_u64HostLock);
            if (!s_blAppPath)
            {
                SStrCpy(s_szAppPath, sizeof(s_szAppPath), szPath);
                __atomic_store_n(&s_blAppPath, true, __ATOMIC_RELEASE);
            }
            OsSyncSpinUnlock(&s_u64HostLock);
        }
    }
    // A failure is not kept, so the next call tries again.
    if (!__atomic_load_n(&s_blAppPath, __ATOMIC_ACQUIRE))
    {
        a_szPath[0] = 0;
        return OS_STS_FAILURE;
    }
    OsCfgCopyCut(a_szPath, a_sizetPath, s_szAppPath);
    // A path of 20 characters needs 21 bytes; with fewer the caller gets the cut path and the
    // overflow status.
    return strlen(s_szAppPath) < a_sizetPath ? OS_STS_SUCCESS : OS_STS_OVERFLOW;
}

char **OsCfgEndPtr()
{
    return &s_pszEndPtr;
}

// ---------------------------------------------------------------------------
// Kind of host
// ---------------------------------------------------------------------------

bool OsCfgIsWinXp()
{
    // The XP family is generation 8; this platform counts as a later one.
    return COsCfg::InfoGetLong(OS_CFGINFO_OS_GENERATION, 0, false) == 8;
}

bool OsCfgIsServer()
{
    OsCfgOsVersionInfo osversion;
    OsCfgGetOsVersion(&osversion, true);
    // Product type 1 is a workstation, and that is what OsCfgGetOsVersion reports once uname has
    // answered.
    return osversion.wProductType != 1;
}

int32_t OsCfgIsWia()
{
    int32_t i32 = CfgLoad(&s_i32Wia);
    if (i32 < 0)
    {
        i32 = 0;
        if (CfgModuleLoaded("wiaentry"))
        {
            i32 = CfgModuleLoaded("wiawia") ? 1 : 2;
            // The variable can change the kind of still-image host but cannot make one: it is
            // looked at after wiaentry has been found.
            if (!OsCfgIsEnvUnset("VPL_FORCEWHQL"))
            {
                i32 = OsCfgGetEnvLong("VPL_FORCEWHQL", i32);
            }
        }
        CfgStore(&s_i32Wia, i32);
    }
    return i32;
}

// The environment decides first, then the line in the brand's common file, and without either a
// server counts as disabled. Just the first character is tested, so "1" and "10" both disable.
bool OsCfgIsWiaDisabled()
{
    int32_t i32 = CfgLoad(&s_i32WiaDisabled);
    if (i32 < 0)
    {
        if (!OsCfgIsEnvUnset("VPL_WIADISABLED"))
        {
            char szValue[64];
            OsCfgGetEnv("VPL_WIADISABLED", "", sizeof(szValue), szValue, false);
            i32 = szValue[0] == '1';
        }
        else
        {
            char szText[1024];
            CfgCommonHead(szText, sizeof(szText));
            const char *pszValue = CfgCommonLine(szText, "wiadisabled=");
            i32 = pszValue ? pszValue[0] == '1' : OsCfgIsServer();
        }
        CfgStore(&s_i32WiaDisabled, i32);
    }
    return i32 != 0;
}

bool OsCfgIsScannerService()
{
    int32_t i32 = CfgLoad(&s_i32ScannerService);
    if (i32 < 0)
    {
        char szName[OS_CFG_PATHSIZE];
        CfgProgramName(szName, sizeof(szName));
        // The name is already in lower case. The third spelling is the short 8.3 form of the
        // second.
        i32 = !strcmp(szName, "vtscannerservice") || !strcmp(szName, "vtscannerservice.exe") || !strcmp(szName, "vtscan~1.exe") ||
              CfgModuleLoaded("vtscannerservice");
        CfgStore(&s_i32ScannerService, i32);
    }
    return i32 != 0;
}

bool OsCfgGetSessionFlags(bool a_blAny)
{
    int32_t i32 = CfgLoad(&s_i32Session);
    if (i32 < 0)
    {
        i32 = 0;
        if (CfgIsSession0())
        {
            i32 = OsCfgIsWinXp() ? 0 : 1;
            // Adding 2 makes 3, which still counts for a_blAny but no longer equals 1. So the
            // scanner service in session 0 gets true when asked for any service and false when
            // asked for a plain one.
            if (i32 && (OsCfgIsWia() || OsCfgIsScannerService()))
            {
                i32 += 2;
            }
        }
        CfgStore(&s_i32Session, i32);
    }
    return a_blAny ? i32 != 0 : i32 == 1;
}

// Returns the shared buffer, which the caller must not free and which OsCfgHostReset empties. The
// names are gathered once, outside the lock, and the first thread to finish stores them.
const char *OsCfgGetUserName(char *a_szRealAccount, size_t a_sizetRealAccount)
{
    if (!__atomic_load_n(&s_blUserName, __ATOMIC_ACQUIRE))
    {
        // <usesessionname> of the brand's common file, "1" by default.
        char szUseSession[16];
        SStrCpy(szUseSession, sizeof(szUseSession), "1");
        char szPath[OS_CFG_PATHSIZE];
        OsCfgGetBrandCommonFile(szPath, sizeof(szPath));
        char *pszFile = (char *)OsMemQuickAlloc(OS_CFG_INISIZE);
        if (pszFile && OsCfgFileReadHead(szPath, pszFile, OS_CFG_INISIZE))
        {
            const char *pszStart = strstr(pszFile, "<usesessionname>");
            const char *pszEnd = pszStart ? strstr(pszStart, "</usesessionname>") : nullptr;
            // Without both tags, or without the file or the memory, the default "1" stays.
            if (pszEnd)
            {
                pszStart += strlen("<usesessionname>");
                SStrNcpy(szUseSession, sizeof(szUseSession), pszStart, (uint64_t)(pszEnd - pszStart));
            }
        }
        free(pszFile);

        char szSession[256];
        szSession[0] = 0;
        // The session's user is looked up for an elevated process only; in other cases the account
        // itself is the user.
        if (!strcmp(szUseSession, "1") && !OsCfgIsWinXp() && CfgIsElevated())
        {
            CfgSessionUser(szSession, sizeof(szSession));
        }
        char szAccount[256];
        CfgAccountName(geteuid(), szAccount, sizeof(szAccount));
        // An account without an entry in the user database falls back to the environment.
        if (!szAccount[0])
        {
            OsCfgGetEnv("USER", "", sizeof(szAccount), szAccount, false);
        }
        OsSyncSpinLock(&s_u64HostLock);
        if (!s_blUserName)
        {
            // The session's user goes before the account. A root process in the session of user1
            // returns user1 and reports root as the real account; if both are the same, the real
            // account stays empty.
            OsCfgCopyCut(s_szUserName, sizeof(s_szUserName), szSession[0] ? szSession : szAccount);
            s_szRealAccount[0] = 0;
            // An elevated administrator working for the logged-on user.
            if (szSession[0] && CfgIsElevated() && strcmp(szAccount, szSession))
            {
                OsCfgCopyCut(s_szRealAccount, sizeof(s_szRealAccount), szAccount);
            }
            __atomic_store_n(&s_blUserName, true, __ATOMIC_RELEASE);
        }
        OsSyncSpinUnlock(&s_u64HostLock);
    }
    if (a_szRealAccount && a_sizetRealAccount)
    {
        OsCfgCopyCut(a_szRealAccount, a_sizetRealAccount, s_szRealAccount);
    }
    return s_szUserName;
}

int32_t OsCfgGetTlsSecurityLevel()
{
    int32_t i32 = CfgLoad(&s_i32TlsSecurityLevel);
    if (i32 < 0)
    {
        char szText[1024];
        CfgCommonHead(szText, sizeof(szText));
        const char *pszValue = CfgCommonLine(szText, "tlssecuritylevel=");
        i32 = 1;
        // Accepts one digit from 0 to 2 with no digit after it: "2" gives 2, while "12" and "3"
        // keep the default 1.
        if (pszValue && pszValue[0] >= '0' && pszValue[0] <= '2' && (pszValue[1] < '0' || pszValue[1] > '9'))
        {
            i32 = pszValue[0] - '0';
        }
        CfgStore(&s_i32TlsSecurityLevel, i32);
    }
    return i32;
}

// Returns 0 when the mode was set or the call does not apply, and 1 on failure. It applies to kind
// 3 on a generation above 7.
int32_t OsCfgSetFolderAccess(const char *a_szPath, int32_t a_i32Kind)
{
    if (a_i32Kind != 3 || !a_szPath || COsCfg::InfoGetLong(OS_CFGINFO_OS_GENERATION, 0, false) <= 7)
    {
        return 0;
    }
    char szPath[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szPath, sizeof(szPath), a_szPath);
    size_t sizet = strlen(szPath);
    // O_NOFOLLOW guards the last part of the path, and a trailing slash would make the system
    // follow a link there. One character is kept, so the root stays "/".
    while (sizet > 1 && (szPath[sizet - 1] == '/' || szPath[sizet - 1] == '\\'))
    {
        szPath[--sizet] = 0;
    }
    // Shared with the machine's users through the group: they may read, write
    // and enter; nobody else may write. A link is never followed.
    int iFd = open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    int iResult = -1;
    if (iFd >= 0 && fstat(iFd, &st) == 0)
    {
        // Works on the open descriptor, so the folder changed is the folder opened even if the
        // name is moved meanwhile. Set-id and sticky bits are kept: if the folder mode were 0777,
        // a folder at 02755 would become 02775.
        iResult = fchmod(iFd, (st.st_mode & 07000) | (OsSecurityFolderMode(OsSecurityAttributesFile()) & ~(mode_t)S_IWOTH));
    }
    if (iFd >= 0)
    {
        close(iFd);
    }
    errno = 0;
    return iResult == 0 ? 0 : 1;
}

bool OsCfgGetTwainDsmPath(char *a_szPath, size_t a_sizetPath, bool a_blTwain2)
{
    if (!a_szPath || !a_sizetPath)
    {
        return false;
    }
    a_szPath[0] = 0;
    char szAlternate[OS_CFG_PATHSIZE];
    OsCfgGetEnv("VPL_ALTERNATEDSM", "", sizeof(szAlternate), szAlternate, false);
    if (szAlternate[0])
    {
        OsCfgPathCopy(a_szPath, a_sizetPath, szAlternate);
        // An alternate that does not exist is passed over for the system's own library.
        if (OsCfgPathExists(a_szPath))
        {
            return true;
        }
    }
    const char *szSystem = g_oscfghooks.szSystemFolder ? g_oscfghooks.szSystemFolder : "/usr/lib";
    OsCfgPathCopy(a_szPath, a_sizetPath, szSystem);
    OsCfgPathAppend(a_szPath, a_sizetPath, a_blTwain2 ? "libtwaindsm.so" : "twain_32.so");
    // The path is filled in even when the answer is false, so the caller can name the file that
    // was looked for.
    return OsCfgPathExists(a_szPath);
}

void OsCfgGetBrandCommonFile(char *a_szPath, size_t a_sizetPath)
{
    if (!a_szPath || !a_sizetPath)
    {
        return;
    }
    // The brand short name of this module's "BRAND" resource, "vexor" without.
    char szShort[64];
    SStrCpy(szShort, sizeof(szShort), "vexor");
    char *pszBrand = (char *)OsMemQuickAlloc(OS_CFG_BRANDSIZE);
    uint64_t u64Size = 0;
    if (pszBrand && OsCfgBrandResource(pszBrand, OS_CFG_BRANDSIZE, &u64Size))
    {
        // strstr needs a terminated text, so the last byte is given up for the terminator.
        pszBrand[OS_CFG_BRANDSIZE - 1] = 0;
        const char *pszStart = strstr(pszBrand, "<companynameshort>");
        const char *pszEnd = pszStart ? strstr(pszStart, "</companynameshort>") : nullptr;
        if (pszEnd)
        {
            pszStart += strlen("<companynameshort>");
            // The opening mark takes 9 characters and the closing one 3, hence at least 12.
            // "<![CDATA[Abc]]>" has 15 and leaves the 3 of "Abc".
            if (!strncmp(pszStart, "<![CDATA[", 9) && pszEnd - pszStart >= 12 && !strncmp(pszEnd - 3, "]]>", 3))
            {
                pszStart += 9;
                pszEnd -= 3;
            }
            // An empty element keeps the default name.
            if (pszEnd > pszStart)
            {
                SStrNcpy(szShort, sizeof(szShort), pszStart, (uint64_t)(pszEnd - pszStart) < 63 ? (uint64_t)(pszEnd - pszStart) : 63);
            }
        }
    }
    free(pszBrand);
    // The default name is brought to lower case however the resource spells it; other names keep
    // their spelling, which matters because file names here are case-sensitive.
    if (!strcasecmp(szShort, "vexor"))
    {
        CfgLower(szShort);
    }
    OsCfgPathCopy(a_szPath, a_sizetPath, g_oscfghooks.szSystemFolder ? g_oscfghooks.szSystemFolder : "/etc");
    OsCfgPathAppend(a_szPath, a_sizetPath, szShort);
    OsCfgPathAppend(a_szPath, a_sizetPath, "common");
    OsCfgPathAppend(a_szPath, a_sizetPath, "const.ini");
}

// Puts the cached facts back to unknown so that changed hooks, files or variables take effect. The
// module handle is not among them.
void OsCfgHostReset()
{
    OsSyncSpinLock(&s_u64HostLock);
    s_blAppPath = false;
    s_szAppPath[0] = 0;
    s_i32Wia = -1;
    s_i32WiaDisabled = -1;
    s_i32ScannerService = -1;
    s_i32Session = -1;
    s_i32TlsSecurityLevel = -1;
    s_blUserName = false;
    s_szUserName[0] = 0;
    s_szRealAccount[0] = 0;
    OsSyncSpinUnlock(&s_u64HostLock);
}

// ---------------------------------------------------------------------------
// The add-in library
// ---------------------------------------------------------------------------

const char *COsCfgImpl::GetOsaddinInfo()
{
    // The reply is kept by the object until ReleaseAddin, so the add-in is asked once; the caller
    // must not free it.
    if (m_szAddinReply)
    {
        return m_szAddinReply;
    }
    char *pszReply = (char *)OSMEMALLOC(2048, "osaddin reply");
    if (!pszReply)
    {
        OSLOG(64, "allocation failed...");
        return nullptr;
    }
    // Beside the program, then in the model's library folder.
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DRIVERPATH));
    // The name is part of szPath, so ending the text there leaves the folder with its separator.
    char *pszName = (char *)OsCfgPathFileName(szPath);
    *pszName = 0;
    OsCfgPathAppend(szPath, sizeof(szPath), "osaddin.so");
    void *hLibrary = CfgLibraryLoad(szPath);
    if (!hLibrary)
    {
        OsCfgPathCopy(szPath, sizeof(szPath), Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY));
        OsCfgPathAppend(szPath, sizeof(szPath), Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY));
        OsCfgPathAppend(szPath, sizeof(szPath), "lib");
        OsCfgPathAppend(szPath, sizeof(szPath), "osaddin.so");
        hLibrary = CfgLibraryLoad(szPath);
    }
    if (!hLibrary)
    {
        // No add-in counts as success. The library handle stays null, so ReleaseAddin has just
        // this text to free. Its byte count is 91 for the head and 67 for the rest, 158 together.
        SStrCpy(pszReply, 2048, s_szReplySuccess);
        m_szAddinReply = pszReply;
        return m_szAddinReply;
    }
    OsaddinEntryFunction pfnEntry = (OsaddinEntryFunction)CfgLibraryProc(hLibrary, "OsaddinEntry");
    // Nothing is stored in the object on this path or the next, so a later call starts over.
    if (!pfnEntry)
    {
        OSLOG(64, "SharedLibraryGetProc failed...");
        CfgLibraryFree(hLibrary);
        OSMEMFREE(pszReply);
        return nullptr;
    }
    char *pszTask = (char *)OSMEMALLOC(65536, "osaddin task");
    if (!pszTask)
    {
        OSLOG(64, "OsMemNew failed...");
        CfgLibraryFree(hLibrary);
        OSMEMFREE(pszReply);
        return nullptr;
    }
    // A task document with id 1 holding the empty element "interfaceopen".
    static const char s_szBody[] = "\t<interfaceopen></interfaceopen>\n</task>\n";
    // The head is 13 + 20 + 6 + 20 + 9 + 20 + 3 = 91 characters, with each number padded to 20
    // digits. The body has 41, so the task says 132 bytes. A change to the format string needs a
    // new 91.
    int iBytes = 91 + (int)strlen(s_szBody);
    SStrPrintf(pszTask, 65536, "<task bytes='%020d' id='%020d' reply='%020d'>\n%s", iBytes, 1, 0, s_szBody);
    const char *szAnswer = pfnEntry(pszTask);
    OSMEMFREE(pszTask);
    OsCfgCopyCut(pszReply, 2048, szAnswer ? szAnswer : "");
    // Stored together once the call is through, so ReleaseAddin sends its close to an add-in that
    // was opened.
    m_hAddinLibrary = hLibrary;
    m_pvAddinEntry = (void *)pfnEntry;
    m_szAddinReply = pszReply;
    return m_szAddinReply;
}

// The close task must go out while the library is still loaded. The members are cleared
// afterwards, so a second call does nothing and a later GetOsaddinInfo loads the add-in again.
void COsCfgImpl::ReleaseAddin()
{
    if (m_hAddinLibrary)
    {
        if (m_pvAddinEntry)
        {
            ((OsaddinEntryFunction)m_pvAddinEntry)("<task><interfaceclose></interfaceclose></task>");
        }
        CfgLibraryFree(m_hAddinLibrary);
        m_hAddinLibrary = nullptr;
        m_pvAddinEntry = nullptr;
    }
    if (m_szAddinReply)
    {
        OSMEMFREE(m_szAddinReply);
        m_szAddinReply = nullptr;
    }
}
