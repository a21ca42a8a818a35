// Small helpers of the configuration module: the log's re-initialisation, the
// module path, whole-file reads and copies and folder creation through the file
// module, the debugger check, and the path texts of the store's members.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_coslog.h"

// The log moves to the run's log file with the configured mask and filter.
void OsCfgLogReopen(const char *a_szLogFile, uint32_t a_u32Mask, const char *a_szFilter)
{
    if (g_poslog)
    {
        g_poslog->Reopen(a_szLogFile, a_u32Mask, a_szFilter, nullptr);
    }
}

// Leaves an empty text when the lookup fails, so a caller can use the buffer without a status to
// check; a null or zero-size buffer is not touched.
void OsCfgGetModulePath(char *a_szPath, size_t a_sizetPath)
{
    if (!a_szPath || !a_sizetPath)
    {
        return;
    }
    if (OsCfgGetModuleFileName(nullptr, a_szPath, a_sizetPath, false) != OS_STS_SUCCESS)
    {
        a_szPath[0] = 0;
    }
}

// Accepts a file too long for the buffer: with 16 bytes, at most 15 are read and the overflow
// status still counts as success. A buffer below 2 bytes is refused, as the terminator would leave
// no room for content.
bool OsCfgFileReadHead(const char *a_szPath, char *a_szText, size_t a_sizetText)
{
    if (!a_szText || !a_sizetText)
    {
        return false;
    }
    a_szText[0] = 0;
    if (!a_szPath || !a_szPath[0] || a_sizetText < 2)
    {
        return false;
    }
    // No byte lock: these are small files read once.
    uint64_t u64Size = 0;
    EOSSTS eossts = OsFileReadFile(a_szPath, a_szText, true, a_sizetText - 1, &u64Size, -1);
    a_szText[a_sizetText - 1] = 0;
    errno = 0;
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_OVERFLOW)
    {
        a_szText[0] = 0;
        return false;
    }
    return true;
}

EOSSTS OsCfgFileCopy(const char *a_szFrom, const char *a_szTo)
{
    if (!a_szFrom || !a_szTo)
    {
        return OS_STS_BADARG;
    }
    if (!OsCfgPathExists(a_szFrom))
    {
        return OS_STS_FILE_NOTFOUND;
    }
    // Never over an existing file; the copy keeps the source's access.
    return OsFileCopy(a_szFrom, a_szTo);
}

// Folds the outcome into three: success for a new folder, OS_STS_FILE_EXISTS for a folder already
// there, and OS_STS_FILE_CANNOTCREATE for the rest, including a null or empty path.
EOSSTS OsCfgCreateDirectory(const char *a_szPath)
{
    if (!a_szPath || !a_szPath[0])
    {
        return OS_STS_FILE_CANNOTCREATE;
    }
    EOSSTS eossts = OsFileCreateDirectory(a_szPath, nullptr);
    if (eossts == OS_STS_FILE_EXISTS)
    {
        // A file of that name is no folder.
        struct stat st;
        char szPath[OS_CFG_PATHSIZE];
        OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
        eossts = (stat(szPath, &st) == 0 && S_ISDIR(st.st_mode)) ? OS_STS_FILE_EXISTS : OS_STS_FILE_CANNOTCREATE;
    }
    else if (eossts != OS_STS_SUCCESS)
    {
        eossts = OS_STS_FILE_CANNOTCREATE;
    }
    errno = 0;
    return eossts;
}

// Matches the label at line starts only and judges by the first character after the blanks: a
// value of 0 gives false, 1234 gives true. A text without the label gives false.
bool OsCfgTracerInStatus(const char *a_szStatus)
{
    if (!a_szStatus)
    {
        return false;
    }
    for (const char *psz = a_szStatus; psz; psz = strchr(psz, '\n'))
    {
        // strchr stops on the line feed itself, so it must be stepped over, or the next search
        // would find the same one forever.
        if (*psz == '\n')
        {
            psz++;
        }
        if (!strncmp(psz, "TracerPid:", 10))
        {
            psz += 10;
            while (*psz == ' ' || *psz == '\t')
            {
                psz++;
            }
            return *psz >= '1' && *psz <= '9';
        }
    }
    return false;
}

bool OsCfgIsDebuggerPresent()
{
    // A hook value of zero or more decides the answer; a negative one leaves it to the process
    // status file.
    if (g_oscfghooks.i32DebuggerPresent >= 0)
    {
        return g_oscfghooks.i32DebuggerPresent != 0;
    }
    // The caller's errno is put back at the end, unlike in the file helpers here, which set it to
    // zero.
    int iErrno = errno;
    bool blPresent = false;
    FILE *pfile = fopen("/proc/self/status", "r");
    if (pfile)
    {
        char szStatus[8192];
        size_t sizet = fread(szStatus, 1, sizeof(szStatus) - 1, pfile);
        szStatus[sizet] = 0;
        fclose(pfile);
        blPresent = OsCfgTracerInStatus(szStatus);
    }
    errno = iErrno;
    return blPresent;
}

void OsCfgCopyCut(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    if (!a_szDst || !a_sizetDst)
    {
        return;
    }
    if (!a_szSrc)
    {
        a_szDst[0] = 0;
        return;
    }
    // One byte is kept for the terminator, so a 4-byte target gets "abc" from "abcdef"; memmove
    // lets source and target overlap.
    size_t sizet = strnlen(a_szSrc, a_sizetDst - 1);
    memmove(a_szDst, a_szSrc, sizet);
    a_szDst[sizet] = 0;
}

// Works in place because the write position never passes the read position; a run of mixed
// separators shrinks to one "/", so "a//b/\c" becomes "a/b/c".
void OsCfgPathClean(char *a_szPath)
{
    if (!a_szPath)
    {
        return;
    }
    char *pszOut = a_szPath;
    for (const char *psz = a_szPath; *psz; psz++)
    {
        bool blSeparator = *psz == '/' || *psz == '\\';
        if (blSeparator && pszOut > a_szPath && pszOut[-1] == '/')
        {
            continue;
        }
        *pszOut++ = blSeparator ? '/' : *psz;
    }
    *pszOut = 0;
}

void OsCfgPathCopy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc)
{
    OsCfgCopyCut(a_szDst, a_sizetDst, a_szSrc);
    OsCfgPathClean(a_szDst);
}

void OsCfgPathAppend(char *a_szPath, size_t a_sizetPath, const char *a_szPart)
{
    if (!a_szPath || !a_sizetPath || !a_szPart)
    {
        return;
    }
    size_t sizet = strnlen(a_szPath, a_sizetPath);
    // A path that would not fit is left as it was.
    bool blSeparator = sizet && a_szPath[sizet - 1] != '/' && a_szPath[sizet - 1] != '\\';
    // The sum includes the separator and the terminator: "/a" plus "b" needs 2 + 1 + 1 + 1 = 5
    // bytes. An empty part adds just the trailing separator.
    if (sizet + (blSeparator ? 1 : 0) + strlen(a_szPart) + 1 > a_sizetPath)
    {
        return;
    }
    if (blSeparator)
    {
        a_szPath[sizet++] = '/';
    }
    memcpy(a_szPath + sizet, a_szPart, strlen(a_szPart) + 1);
    OsCfgPathClean(a_szPath);
}

bool OsCfgPathExists(const char *a_szPath)
{
    struct stat st;
    bool blExists = a_szPath && a_szPath[0] && stat(a_szPath, &st) == 0;
    errno = 0;
    return blExists;
}

// The result points into the argument and is valid only as long as it; a path ending in a
// separator yields an empty name.
const char *OsCfgPathFileName(const char *a_szPath)
{
    if (!a_szPath)
    {
        return "";
    }
    const char *pszName = a_szPath;
    for (const char *psz = a_szPath; *psz; psz++)
    {
        if (*psz == '/' || *psz == '\\')
        {
            pszName = psz + 1;
        }
    }
    return pszName;
}
