// Paths and temporary names: cleaning, appending, copying and splitting paths
// in bounded buffers, absolute paths, temporary folders and names, safe file
// names, time-stamped paths and the path macros. Also the module's seams onto
// the configuration store, the folder layout and the environment, and its
// time conversions.
//
// The separator is "/". Any run of "/" and "\" becomes one separator; a path
// that begins with two separators keeps them (a network path). Drive letters
// have no meaning here: a part such as "c:x" is an ordinary name.
#include "os_cosfile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace
{
// Held only around getcwd in OsFileLockGetFullPathName; the folding after it works on local
// buffers and needs no lock.
OsSpinLock s_oslockFullPath = 0;
// Guards s_blTempDirectoryCreated and is held while OsFileGetTempDirectory creates the folder.
OsSpinLock s_oslockTempDirectory = 0;
// Set just before the creation attempt and not reset, so the configured folder is created at most
// once per process.
bool s_blTempDirectoryCreated = false;

// The macro texts, filled by OsFilePathMacrosInit and read by OsFilePathMacrosExpand. They start
// out empty, so expanding before that call replaces each macro with nothing. The first one also
// serves as the mark that the set has been read.
char s_szMacroSystemRoot[128];
char s_szMacroProgramFiles[128];
char s_szMacroProgramFilesX86[128];
char s_szMacroProgramData[128];
char s_szMacroAppData[256];

// 100 ns ticks between 1601-01-01 and 1970-01-01.
const uint64_t kRawEpochOffset = 116444736000000000ULL;

// Both kinds count as separators on input; output uses the one the caller writes.
bool IsSeparator(char a_c)
{
    return a_c == '/' || a_c == '\\';
}

// Replaces every occurrence of a_szFind in a_szText, in place; a result that
// would not fit leaves the text unchanged.
void ReplaceAll(char *a_szText, uint64_t a_u64Size, const char *a_szFind, const char *a_szReplace)
{
    const size_t nFind = strlen(a_szFind);
    const size_t nReplace = strlen(a_szReplace);
    if (!nFind)
    {
        // strstr finds an empty text at every position, so the loop below could run without end.
        return;
    }
    char *p = a_szText;
    while ((p = strstr(p, a_szFind)) != nullptr)
    {
        const size_t nText = strlen(a_szText);
        // Counts the terminator. A match was found, so nText is at least nFind and the subtraction
        // cannot wrap. The test is made for each occurrence: those already replaced stay replaced,
        // and the first that does not fit ends the pass.
        if (nText - nFind + nReplace + 1 > a_u64Size)
        {
            return;
        }
        // The tail moves first, with its terminator, because the replacement would otherwise
        // overwrite it when it is longer than the search text. The two ranges may overlap, hence
        // memmove.
        memmove(p + nReplace, p + nFind, strlen(p + nFind) + 1);
        memcpy(p, a_szReplace, nReplace);
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not expanded again.
        p += nReplace;
    }
}
// A folder of the configuration store; where none is configured (no store,
// or an empty value) the system's temporary folder, so that a name built on
// it never lands at the root of the file system.
void ConfiguredFolder(uint32_t a_u32Tag, char *a_szFolder, uint64_t a_u64Size, bool *a_pblConfigured)
{
    const char *szFolder = OsFileCfgGet(1, a_u32Tag);
    *a_pblConfigured = szFolder[0] != 0;
    if (*a_pblConfigured)
    {
        // A configured folder too long for the buffer leaves a_szFolder empty while the flag still
        // says configured; callers that act on the folder must test both.
        OsFilePathCopy(a_szFolder, a_u64Size, szFolder);
        return;
    }
    char szTemp[OS_PATH_SIZE];
    OsFileGetTempPath(szTemp, sizeof(szTemp));
    // OsFileGetTempPath ends its result in a separator; dropping it lets callers add their own.
    // "/tmp/" becomes "/tmp".
    OsFilePathRemoveTrailingSlash(szTemp);
    OsFilePathCopy(a_szFolder, a_u64Size, szTemp);
}
} // namespace

// Seams. -----------------------------------------------------------------

const char *OsFileCfgGet(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    // A process without a configuration store reads every value as empty text.
    COsCfg *poscfg = g_poscfg;
    // The global is read once into a local, so the test and the call use the same pointer.
    return poscfg ? poscfg->Get(a_u32Section, a_u32Tag) : "";
}

void OsFileCfgGetSpecialFolder(uint32_t a_u32Folder, char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || !a_u64Size)
    {
        return;
    }
    OsCfgGetSpecialFolder(a_szPath, (size_t)a_u64Size, (EOSSPECIALFOLDER)a_u32Folder);
}

// A variable that is set but empty counts as not set and yields the default; a null default yields
// empty text.
void OsFileCfgGetEnv(const char *a_szName, char *a_szValue, uint64_t a_u64Size, const char *a_szDefault)
{
    if (!a_szValue || !a_u64Size)
    {
        return;
    }
    const char *szValue = a_szName ? getenv(a_szName) : nullptr;
    if (!szValue || !szValue[0])
    {
        szValue = a_szDefault ? a_szDefault : "";
    }
    SStrCpy(a_szValue, a_u64Size, szValue);
}

// Makes a name absolute by text alone: links are not resolved and the name need not exist.
// a_szName must not be null. On failure a_szAbsolute is left untouched, so the caller clears it.
bool OsFileLockGetFullPathName(const char *a_szName, char *a_szAbsolute, uint64_t a_u64Size)
{
    // Twice the path size, to hold a current folder of up to OS_PATH_SIZE together with the
    // separator and the name.
    char szWork[2 * OS_PATH_SIZE];
    szWork[0] = 0;
    if (!IsSeparator(a_szName[0]))
    {
        OsSyncSpinLock(&s_oslockFullPath);
        const char *szCwd = getcwd(szWork, OS_PATH_SIZE);
        OsSyncSpinUnlock(&s_oslockFullPath);
        if (!szCwd)
        {
            return false;
        }
        SStrCat(szWork, sizeof(szWork), "/");
    }
    SStrCat(szWork, sizeof(szWork), a_szName);
    if (!szWork[0])
    {
        return false;
    }
    // True for "//host/x", but not for "//" alone or "///x", which fold to a single leading
    // separator.
    const bool blLeadingPair = IsSeparator(szWork[0]) && IsSeparator(szWork[1]) && szWork[2] && !IsSeparator(szWork[2]);
    const size_t nName = strlen(a_szName);
    // Taken from the name itself, because splitting into parts loses a closing separator that must
    // be put back at the end.
    const bool blTrailing = nName > 0 && IsSeparator(a_szName[nName - 1]);

    // Fold the parts lexically: "." disappears, ".." drops the part before it.
    char szOut[2 * OS_PATH_SIZE + 4];
    // Example: in "/home/u" the name "../x/./y/" gives the work text "/home/u/../x/./y/". The part
    // ".." removes "u", "." is skipped, and the result is "/home/x/y/".
    size_t nOut = 0;
    szOut[nOut++] = '/';
    if (blLeadingPair)
    {
        szOut[nOut++] = '/';
    }
    // Length of the root, 1 or 2. The part ".." does not cut below it, so "/.." stays "/".
    const size_t nRoot = nOut;
    const char *p = szWork;
    while (*p)
    {
        while (IsSeparator(*p))
        {
            p++;
        }
        const char *szPart = p;
        while (*p && !IsSeparator(*p))
        {
            p++;
        }
        const size_t nPart = (size_t)(p - szPart);
        // An empty part arises when the text ends in separators; *p is then 0 and the loop stops.
        if (nPart == 0 || (nPart == 1 && szPart[0] == '.'))
        {
            continue;
        }
        if (nPart == 2 && szPart[0] == '.' && szPart[1] == '.')
        {
            // Backs over the last part, then over the separator before it: "/home/u" shrinks from
            // 7 characters to 6, then to 5, "/home". With only one part left it stops at the root,
            // whose separator must stay.
            while (nOut > nRoot && szOut[nOut - 1] != '/')
            {
                nOut--;
            }
            if (nOut > nRoot)
            {
                nOut--;
            }
            continue;
        }
        // The root already ends in a separator, so one is added only between parts.
        if (nOut > nRoot)
        {
            szOut[nOut++] = '/';
        }
        memcpy(szOut + nOut, szPart, nPart);
        nOut += nPart;
    }
    // At the root the separator is there already; adding another would turn "/" into "//", a
    // network prefix.
    if (blTrailing && nOut > nRoot)
    {
        szOut[nOut++] = '/';
    }
    szOut[nOut] = 0;
    // The result, terminator included, must fit the caller's buffer and also OS_PATH_SIZE, even
    // when the caller's buffer is larger. The check comes before the copy so that nothing partial
    // is handed out.
    if (nOut + 1 > a_u64Size || nOut + 1 > OS_PATH_SIZE)
    {
        return false;
    }
    memcpy(a_szAbsolute, szOut, nOut + 1);
    return true;
}

// Time conversions. -------------------------------------------------------

uint64_t OsFileTimespecToRaw(const struct timespec &a_ts)
{
    // One second is 10,000,000 ticks. 1.5 s after 1970 gives 15,000,000 and, with the offset,
    // 116444736015000000. The arithmetic is signed so that times before 1970, which are negative
    // here, still land correctly after the offset is added.
    const int64_t i64Ticks = (int64_t)a_ts.tv_sec * 10000000LL + a_ts.tv_nsec / 100;
    return (uint64_t)(i64Ticks + (int64_t)kRawEpochOffset);
}

// The record is in UTC. It is zeroed first, so a time gmtime_r cannot convert yields a record of
// zeros.
void OsFileTimespecToRecord(const struct timespec &a_ts, OsTimeRecord *a_postimerecord)
{
    memset(a_postimerecord, 0, sizeof(*a_postimerecord));
    struct tm tmUtc;
    time_t t = a_ts.tv_sec;
    if (!gmtime_r(&t, &tmUtc))
    {
        return;
    }
    // struct tm counts years from 1900 and months from 0, the record from year 0 and month 1.
    // Milliseconds are cut, not rounded: 1,999,999 ns gives 1.
    a_postimerecord->wYear = (uint16_t)(tmUtc.tm_year + 1900);
    a_postimerecord->wMonth = (uint16_t)(tmUtc.tm_mon + 1);
    a_postimerecord->wDayOfWeek = (uint16_t)tmUtc.tm_wday;
    a_postimerecord->wDay = (uint16_t)tmUtc.tm_mday;
    a_postimerecord->wHour = (uint16_t)tmUtc.tm_hour;
    a_postimerecord->wMinute = (uint16_t)tmUtc.tm_min;
    a_postimerecord->wSecond = (uint16_t)tmUtc.tm_sec;
    a_postimerecord->wMilliseconds = (uint16_t)(a_ts.tv_nsec / 1000000);
}

// The reverse of OsFileTimespecToRecord, down to the millisecond; wDayOfWeek is ignored because
// the date determines it.
struct timespec OsFileRecordToTimespec(const OsTimeRecord &a_ostimerecord)
{
    struct tm tmUtc;
    memset(&tmUtc, 0, sizeof(tmUtc));
    tmUtc.tm_year = (int)a_ostimerecord.wYear - 1900;
    tmUtc.tm_mon = (int)a_ostimerecord.wMonth - 1;
    tmUtc.tm_mday = a_ostimerecord.wDay;
    tmUtc.tm_hour = a_ostimerecord.wHour;
    tmUtc.tm_min = a_ostimerecord.wMinute;
    tmUtc.tm_sec = a_ostimerecord.wSecond;
    struct timespec ts;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    ts.tv_sec = timegm(&tmUtc);
    // The remainder keeps tv_nsec below one second, as a timespec requires: 1250 gives 250 ms.
    ts.tv_nsec = (long)(a_ostimerecord.wMilliseconds % 1000) * 1000000L;
    return ts;
}

// Patterns. ---------------------------------------------------------------

bool OsFileHasWildcard(const char *a_szText)
{
    return strchr(a_szText, '*') || strchr(a_szText, '?');
}

// Matches the whole name, byte for byte, so case matters and a caller that wants to ignore it must
// fold both texts first. It runs in a loop with one point to return to, the latest "*", instead of
// recursing.
bool OsFileMatchPattern(const char *a_szPattern, const char *a_szName)
{
    // "*.*" has always meant every name, dotted or not.
    if (strcmp(a_szPattern, "*.*") == 0)
    {
        return true;
    }
    const char *p = a_szPattern;
    const char *n = a_szName;
    const char *pStar = nullptr;
    const char *nStar = nullptr;
    while (*n)
    {
        if (*p == '*')
        {
            // Remembers the star and the place in the name, and first lets the star stand for
            // nothing. The star is tested before the literal comparison, so a "*" in the name
            // cannot use it up as an ordinary character.
            pStar = p++;
            nStar = n;
        }
        else if (*p == '?' || *p == *n)
        {
            p++;
            n++;
        }
        else if (pStar)
        {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. "a*bc" on "abbc": "b" matches, "c" fails against the second "b", the star takes
            // the first "b", and "bc" then matches.
            p = pStar + 1;
            n = ++nStar;
        }
        else
        {
            return false;
        }
    }
    // The name is used up, so only stars may remain, as they can stand for nothing. An empty name
    // matches "*" but not "?".
    while (*p == '*')
    {
        p++;
    }
    return *p == 0;
}

// Path functions. ---------------------------------------------------------

void OsFilePathClean(char *a_szPath, char a_cSeparator)
{
    if (!a_szPath || !a_szPath[0])
    {
        return;
    }
    // Works in place and needs no size: the text never grows, so the write position cannot pass
    // the read position.
    char *szRead = a_szPath;
    char *szWrite = a_szPath;
    if (IsSeparator(a_szPath[0]) && IsSeparator(a_szPath[1]))
    {
        if (!a_szPath[2])
        {
            // Two separators alone stay as they are.
            return;
        }
        // A network path keeps its leading pair.
        *szWrite++ = a_cSeparator;
        *szWrite++ = a_cSeparator;
        szRead += 2;
    }
    while (*szRead)
    {
        if (IsSeparator(*szRead))
        {
            // A run may mix both kinds. "a/\b" becomes "a/b", and a closing run leaves one
            // separator, so "a//" becomes "a/".
            while (IsSeparator(*szRead))
            {
                szRead++;
            }
            *szWrite++ = a_cSeparator;
        }
        else
        {
            *szWrite++ = *szRead++;
        }
    }
    *szWrite = 0;
}

// Adds a separator in every case and lets the cleaning fold the surplus: "a/" and "/b" pass
// through "a///b" to "a/b". Appending to an empty path gives a path from the root: "" and "b" give
// "/b".
void OsFilePathAppend(char *a_szPath, uint64_t a_u64Size, const char *a_szPart)
{
    if (!a_szPath || !a_u64Size || !a_szPart)
    {
        OSLOG(64, "null argument...%p %d", (void *)a_szPath, (int)a_u64Size);
        return;
    }
    // A result that does not fit leaves the path empty: carrying on with the
    // part alone would name a different file.
    const size_t nPath = strnlen(a_szPath, a_u64Size);
    // Counts path, separator, part and terminator before cleaning, so a result that only cleaning
    // would make fit is refused as well. With size 8, "abc/" and "/de" need 4 + 1 + 3 + 1 = 9,
    // although "abc/de" would take 7.
    if (nPath + 1 + strlen(a_szPart) + 1 > a_u64Size)
    {
        OSLOG(64, "buffer overflow...%u <%s>", (unsigned)a_u64Size, a_szPart);
        a_szPath[0] = 0;
        return;
    }
    SStrCat(a_szPath, a_u64Size, OS_PATH_SEPARATOR_STR);
    SStrCat(a_szPath, a_u64Size, a_szPart);
    OsFilePathClean(a_szPath, OS_PATH_SEPARATOR);
}

void OsFilePathCopy(char *a_szDst, uint64_t a_u64Size, const char *a_szSrc)
{
    if (!a_szDst || !a_szSrc)
    {
        OSLOG(64, "null argument...%p %d", (void *)a_szDst, (int)a_u64Size);
        return;
    }
    // Text that does not fit empties the destination instead of being cut, since a shortened path
    // would name something else. With size 0 not even the terminator may be written.
    if (strlen(a_szSrc) + 1 > a_u64Size)
    {
        OSLOG(64, "buffer overflow...%u <%s>", (unsigned)a_u64Size, a_szSrc);
        if (a_u64Size)
        {
            a_szDst[0] = 0;
        }
        return;
    }
    // memmove allows source and destination to overlap, even to be the same buffer.
    memmove(a_szDst, a_szSrc, strlen(a_szSrc) + 1);
    OsFilePathClean(a_szDst, OS_PATH_SEPARATOR);
}

void OsFilePathRemoveTrailingSlash(char *a_szPath)
{
    if (!a_szPath)
    {
        return;
    }
    // Cleaning first reduces a closing run to one separator, so removing a single character is
    // enough: "a/b//" becomes "a/b/", then "a/b".
    OsFilePathClean(a_szPath, OS_PATH_SEPARATOR);
    const size_t n = strlen(a_szPath);
    // The root keeps its separator: without it the path would name the
    // current folder instead.
    if (n > 1 && a_szPath[n - 1] == OS_PATH_SEPARATOR)
    {
        a_szPath[n - 1] = 0;
    }
}

// Cleans the path in place but does not cut it; the name returned points into a_szPath and lives
// as long as that buffer. "/a/b.txt" gives offset 2 and "b.txt". Offset 0 stands both for no
// separator and for one at the start, which the name pointer tells apart. A path ending in a
// separator gives an empty name.
void OsFilePathSplit(char *a_szPath, uint64_t *a_pu64Offset, char **a_pszName)
{
    if (!a_szPath)
    {
        return;
    }
    OsFilePathClean(a_szPath, OS_PATH_SEPARATOR);
    char *p = strrchr(a_szPath, OS_PATH_SEPARATOR);
    if (a_pu64Offset)
    {
        *a_pu64Offset = p ? (uint64_t)(p - a_szPath) : 0;
    }
    if (a_pszName)
    {
        *a_pszName = p ? p + 1 : a_szPath;
    }
}

void OsFilePathAddDllExtension(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath)
    {
        OSLOG(64, "a_szPath is null...");
        return;
    }
    const size_t n = strlen(a_szPath);
    // The length test keeps the pointer from going before the start of the text. The comparison
    // ignores case, so "x.SO" stays as it is, while "x.so.1" becomes "x.so.1.so".
    if (n < 3 || strcasecmp(a_szPath + n - 3, ".so") != 0)
    {
        SStrCat(a_szPath, a_u64Size, ".so");
    }
    OsFilePathClean(a_szPath, OS_PATH_SEPARATOR);
}

void OsFilePathAddExeExtension(char *a_szPath, uint64_t)
{
    if (!a_szPath)
    {
        OSLOG(64, "a_szPath is null...");
        return;
    }
    // Programs carry no extension here.
    OsFilePathClean(a_szPath, OS_PATH_SEPARATOR);
}

EOSSTS OsFileGetFullPathName(char *a_szAbsolute, uint64_t a_u64Size, const char *a_szName)
{
    if (!a_szAbsolute || !a_u64Size)
    {
        OSLOG(1, "a_szAbsolute is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szName)
    {
        OSLOG(1, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    // An empty name counts as success and leaves a_szAbsolute as the caller passed it.
    if (!a_szName[0])
    {
        OSLOG(4, "a_szName is empty...");
        return OS_STS_SUCCESS;
    }
    char szName[OS_PATH_SIZE];
    // The name is copied before the destination is cleared, so both arguments may be the same
    // buffer.
    SStrCpy(szName, sizeof(szName), a_szName);
    a_szAbsolute[0] = 0;
    if (!szName[0] || !OsFileLockGetFullPathName(szName, a_szAbsolute, a_u64Size))
    {
        OSLOG(64, "LockGetFullPathName failed...<%s>", a_szName);
        a_szAbsolute[0] = 0;
        return OS_STS_FAILURE;
    }
    OsFilePathClean(a_szAbsolute, OS_PATH_SEPARATOR);
    return OS_STS_SUCCESS;
}

void OsFileGetSystemRoot(char *a_szPath, uint64_t a_u64Size)
{
    if (a_szPath && a_u64Size)
    {
        // The same folder number that OsFilePathMacrosInit reads for @@@SYSTEMROOT@@@.
        OsFileCfgGetSpecialFolder(10, a_szPath, a_u64Size);
    }
}

EOSSTS OsFileWow64Redirection(bool)
{
    // No file-system redirection exists here, as for any 64-bit program.
    return OS_STS_SUCCESS;
}

bool OsFileLibraryExists(const char *a_szFilename)
{
    if (!a_szFilename)
    {
        OSLOG(64, "a_szFilename is null...");
        return false;
    }
    if (!a_szFilename[0])
    {
        OSLOG(64, "a_szFilename is empty...");
        return false;
    }
    // Only logged: the extension is still added below, so "x.so" is looked for as "x.so.so".
    if (strstr(a_szFilename, ".so") || strstr(a_szFilename, ".dll") || strstr(a_szFilename, ".DLL"))
    {
        OSLOG(64, "badly formed name (don't include the extension!)...");
    }
    char szName[OS_PATH_SIZE];
    SStrCpy(szName, sizeof(szName), a_szFilename);
    SStrCat(szName, sizeof(szName), ".so");
    return szName[0] && OsFileExists(szName);
}

EOSSTS OsFileGetTempPath(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || !a_u64Size)
    {
        return OS_STS_SUCCESS;
    }
    char szTemp[OS_PATH_SIZE];
    // Adding a separator and then cleaning gives exactly one at the end, whether TMPDIR has one or
    // not: "/tmp/" passes through "/tmp//" back to "/tmp/".
    OsFileCfgGetEnv("TMPDIR", szTemp, sizeof(szTemp), "/tmp");
    // The system's temporary path ends in a separator.
    SStrCat(szTemp, sizeof(szTemp), OS_PATH_SEPARATOR_STR);
    OsFilePathClean(szTemp, OS_PATH_SEPARATOR);
    SStrCpy(a_szPath, a_u64Size, szTemp);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempDirectory(char *a_szTempDir, uint64_t a_u64Size)
{
    if (!a_szTempDir)
    {
        OSLOG(1, "a_szTempDir is null...");
        return OS_STS_BADARG;
    }
    bool blConfigured = false;
    ConfiguredFolder(OS_FILE_CFGTAG_TMPDIRECTORY, a_szTempDir, a_u64Size, &blConfigured);
    // The configured folder is created on the first call that has one; the
    // system's temporary folder exists already.
    OsSyncSpinLock(&s_oslockTempDirectory);
    // A folder left empty because it did not fit the buffer does not use up the one attempt.
    if (!s_blTempDirectoryCreated && blConfigured && a_szTempDir[0])
    {
        s_blTempDirectoryCreated = true;
        // Runs under the lock, so another thread inside this function does not return with the
        // folder's name before the attempt is over.
        OsFileCreateDirectory(a_szTempDir, nullptr);
    }
    OsSyncSpinUnlock(&s_oslockTempDirectory);
    return OS_STS_SUCCESS;
}

// On success the file exists, empty and closed, and the caller has to delete it. On failure
// a_szTempName is empty, provided its size is not 0.
EOSSTS OsFileGetTempFileName(const char *a_szTempDir, char *a_szTempName, const char *a_szTempPrefix, uint64_t a_u64Size)
{
    if (!a_szTempDir)
    {
        OSLOG(1, "a_szTempDir is NULL...%d", (int)a_u64Size);
        return OS_STS_BADARG;
    }
    if (!a_szTempName)
    {
        OSLOG(1, "a_szTempName is NULL...");
        return OS_STS_BADARG;
    }
    if (!a_szTempPrefix)
    {
        OSLOG(1, "a_szTempPrefix is NULL...");
        return OS_STS_BADARG;
    }
    if (a_u64Size)
    {
        a_szTempName[0] = 0;
    }
    // The name is the folder, up to three characters of the prefix, a
    // hexadecimal number and ".TMP"; the number starts from the clock and
    // counts up until a name is free, and the file is created empty.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Mixing in the process id makes processes that start at the same moment begin at different
    // numbers. Only 16 bits are kept.
    uint32_t u32Unique = (uint32_t)((ts.tv_nsec / 1000) ^ (uint32_t)OsGetCurrentProcessId()) & 0xFFFF;
    // Tries each 16-bit number once, wrapping from FFFF to 0, which is skipped, and on to 1.
    for (uint32_t u = 0; u < 0x10000; u++)
    {
        uint32_t u32Number = ((u32Unique + u) & 0xFFFF);
        if (u32Number == 0)
        {
            continue;
        }
        char szName[OS_PATH_SIZE];
        // Folder "/tmp", prefix "scan" and number 1A2B give "/tmp/sca1A2B.TMP".
        if (SStrPrintf(szName, sizeof(szName), "%s/%.3s%X.TMP", a_szTempDir, a_szTempPrefix, u32Number) < 0)
        {
            break;
        }
        OsFilePathClean(szName, OS_PATH_SEPARATOR);
        // Checked before the file is created, so a name the caller cannot receive leaves no file
        // behind.
        if (strlen(szName) + 1 > a_u64Size)
        {
            OSLOG(1, "buffer overflow...%u <%s>", (unsigned)a_u64Size, szName);
            return OS_STS_OVERFLOW;
        }
        // O_EXCL makes testing for a free name and claiming it one step, so two processes cannot
        // be given the same file.
        int fd = open(szName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
        {
            close(fd);
            SStrCpy(a_szTempName, a_u64Size, szName);
            errno = 0;
            return OS_STS_SUCCESS;
        }
        // Only a name already taken is worth another number; an error such as a missing folder
        // would repeat for all of them.
        if (errno != EEXIST)
        {
            break;
        }
    }
    OSLOG(1, "GetTempFileName failed...%d <%s>", errno, a_szTempDir);
    errno = 0;
    return OS_STS_FAILURE;
}

// Leaves a single plain name: dots and separators are replaced too, so an extension has to be
// added afterwards. On a bad argument or a short buffer the destination is not touched.
void GetSafeFileName(char *a_szDst, uint64_t a_u64Size, const char *a_szName)
{
    if (!a_szDst || !a_szName || !a_u64Size)
    {
        OSLOG(1, "GetSafeFileName failed (bad argument)...%p %u %p", (void *)a_szDst, (unsigned)a_u64Size, (const void *)a_szName);
        return;
    }
    // The name needs room for its terminator too.
    if (a_u64Size <= strlen(a_szName))
    {
        OSLOG(1, "GetSafeFileName failed (destination string is too short...%s", a_szName);
        return;
    }
    SStrCpy(a_szDst, a_u64Size, a_szName);
    for (char *p = a_szDst; *p; p++)
    {
        // isalnum needs a non-negative value, hence the unsigned type. The limit of 0x80 turns
        // every byte of a multibyte character into its own "_": an "é" in UTF-8 becomes "__".
        const unsigned char c = (unsigned char)*p;
        if (!(c < 0x80 && (isalnum(c) || c == '-' || c == '_')))
        {
            *p = '_';
        }
    }
}

// Builds the log folder, the local time as HHMMSS and then the name: "/var/log/x" at 09:05:07 with
// "_scan.log" gives "/var/log/x/090507_scan.log". Nothing is created, and two calls in the same
// second with the same name give the same path.
EOSSTS OsFileGetTimeStampedPath(const char *a_szName, char *a_szDst, uint64_t a_u64Size)
{
    if (!a_szDst || !a_u64Size)
    {
        return OS_STS_SUCCESS;
    }
    bool blConfigured = false;
    ConfiguredFolder(OS_FILE_CFGTAG_LOGDIRECTORY, a_szDst, a_u64Size, &blConfigured);
    SStrCat(a_szDst, a_u64Size, OS_PATH_SEPARATOR_STR);
    time_t t = time(nullptr);
    struct tm tmLocal;
    if (localtime_r(&t, &tmLocal))
    {
        SStrCatf(a_szDst, a_u64Size, "%02d%02d%02d", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    }
    // Cleaned before the name is added, so the name goes in exactly as passed.
    OsFilePathClean(a_szDst, OS_PATH_SEPARATOR);
    if (a_szName)
    {
        SStrCat(a_szDst, a_u64Size, a_szName);
    }
    return OS_STS_SUCCESS;
}

void OsFilePathMacrosInit()
{
    // A system root that was read marks the whole set as done; while it is empty, the next call
    // reads all five again. No lock is taken, so the first call belongs before any thread that
    // expands macros.
    if (s_szMacroSystemRoot[0])
    {
        return;
    }
    OsFileCfgGetSpecialFolder(10, s_szMacroSystemRoot, sizeof(s_szMacroSystemRoot));
    OsFileCfgGetSpecialFolder(8, s_szMacroProgramFiles, sizeof(s_szMacroProgramFiles));
    OsFileCfgGetSpecialFolder(9, s_szMacroProgramFilesX86, sizeof(s_szMacroProgramFilesX86));
    OsFileCfgGetSpecialFolder(7, s_szMacroProgramData, sizeof(s_szMacroProgramData));
    OsFileCfgGetSpecialFolder(1, s_szMacroAppData, sizeof(s_szMacroAppData));
}

// Works in place. A macro whose text would not fit stays in its literal form. The closing @@@ is
// part of each search text, so PROGRAMFILES cannot match inside PROGRAMFILESX86. Without a_blAll
// the last two macros are left standing.
void OsFilePathMacrosExpand(char *a_szText, uint64_t a_u64Size, bool a_blAll)
{
    if (!a_szText || !a_u64Size)
    {
        return;
    }
    ReplaceAll(a_szText, a_u64Size, "@@@SYSTEMROOT@@@", s_szMacroSystemRoot);
    ReplaceAll(a_szText, a_u64Size, "@@@PROGRAMFILESX86@@@", s_szMacroProgramFilesX86);
    ReplaceAll(a_szText, a_u64Size, "@@@PROGRAMFILES@@@", s_szMacroProgramFiles);
    if (a_blAll)
    {
        ReplaceAll(a_szText, a_u64Size, "@@@PROGRAMDATA@@@", s_szMacroProgramData);
        ReplaceAll(a_szText, a_u64Size, "@@@APPDATA@@@", s_szMacroAppData);
    }
}
