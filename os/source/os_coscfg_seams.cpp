// Steps of the configuration store that belong to later parts of the platform
// (folder layout, module resources, the housekeeping thread), each with the
// least behaviour that keeps the store honest until its part arrives, and the
// small path and file helpers the module uses until the file module joins.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"

namespace
{
// Supplies path, file and debugger-check helpers, together with small configuration steps, some of
// which hand over to the g_oscfghooks callbacks when those are set. Path text runs through one
// chain: OsCfgPathCopy cuts it to the buffer with OsCfgCopyCut and then normalises it with
// OsCfgPathClean, and OsCfgCreateDirectory builds on that. The helpers that open, copy, create or
// test files report by return value and clear errno after their system calls.
bool s_blServicesOwner = false;
}

void OsCfgSetServicesOwner(bool a_blOwner)
{
    s_blServicesOwner = a_blOwner;
}

bool OsCfgGetServicesOwner()
{
    return s_blServicesOwner;
}

// Folders are not computed yet: every folder and file member stays empty.
EOSSTS COsCfgImpl::SetDirectories(char *a_szRoot, size_t a_sizetRoot, char *a_szModel, size_t a_sizetModel,
                                  char *a_szBrand, size_t a_sizetBrand, char *a_szPlatformRoot, size_t a_sizetPlatformRoot,
                                  char *a_szProgram, size_t a_sizetProgram)
{
    char *aszOut[] = {a_szRoot, a_szModel, a_szBrand, a_szPlatformRoot, a_szProgram};
    size_t asizetOut[] = {a_sizetRoot, a_sizetModel, a_sizetBrand, a_sizetPlatformRoot, a_sizetProgram};
    for (size_t ii = 0; ii < 5; ii++)
    {
        // A null buffer or a zero size is skipped, so a caller may ask for just some of the five
        // folders.
        if (aszOut[ii] && asizetOut[ii])
        {
            memset(aszOut[ii], 0, asizetOut[ii]);
        }
    }
    return OS_STS_SUCCESS;
}

// Per-user folders are not known yet.
int32_t OsCfgUseUsersFolder(bool)
{
    return 0;
}

void COsCfgImpl::StartManageLogDirectories()
{
    if (g_oscfghooks.pfnManageLogDirectoriesStart)
    {
        m_posthreadManageLogDirectories = g_oscfghooks.pfnManageLogDirectoriesStart(this);
    }
}

void COsCfgImpl::StopManageLogDirectories()
{
    if (m_posthreadManageLogDirectories)
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_posthreadManageLogDirectories);
        if (g_oscfghooks.pfnManageLogDirectoriesStop)
        {
            g_oscfghooks.pfnManageLogDirectoriesStop(m_posthreadManageLogDirectories);
        }
        // Clearing the pointer makes a second stop do nothing; it happens even when no stop hook
        // is set.
        m_posthreadManageLogDirectories = nullptr;
    }
}

// The run's lock file is not opened yet.
void COsCfgImpl::ReleaseLogLock()
{
}

// The log cannot switch files yet; it takes the new level.
void OsCfgLogReopen(const char *, uint32_t a_u32Mask, const char *)
{
    if (g_poslog)
    {
        g_poslog->SetLevel(a_u32Mask);
    }
}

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

// Reads at most a_sizetText - 1 bytes from the start of a file and ends them with a NUL; a longer
// file is cut without an error. With a 16-byte buffer a 100-byte file gives its first 15 bytes and
// true. An empty file also gives true, with empty text.
bool OsCfgFileReadHead(const char *a_szPath, char *a_szText, size_t a_sizetText)
{
    if (!a_szText || !a_sizetText)
    {
        return false;
    }
    a_szText[0] = 0;
    if (!a_szPath || !a_szPath[0])
    {
        return false;
    }
    int iFd = open(a_szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        errno = 0;
        return false;
    }
    size_t sizetRead = 0;
    bool blOk = true;
    // read may return fewer bytes than asked, so the loop goes on until the buffer is full, the
    // file ends (0) or an error comes. After an error the text still holds what was read, but the
    // result is false.
    while (sizetRead < a_sizetText - 1)
    {
        ssize_t ssize = read(iFd, a_szText + sizetRead, a_sizetText - 1 - sizetRead);
        if (ssize < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssize <= 0)
        {
            blOk = ssize == 0;
            break;
        }
        sizetRead += (size_t)ssize;
    }
    close(iFd);
    a_szText[sizetRead] = 0;
    errno = 0;
    return blOk;
}

EOSSTS OsCfgFileCopy(const char *a_szFrom, const char *a_szTo)
{
    if (!a_szFrom || !a_szTo)
    {
        return OS_STS_BADARG;
    }
    int iFrom = open(a_szFrom, O_RDONLY | O_CLOEXEC);
    if (iFrom < 0)
    {
        errno = 0;
        return OS_STS_FILE_NOTFOUND;
    }
    struct stat st;
    mode_t mode = (fstat(iFrom, &st) == 0) ? (st.st_mode & 0666) : 0644;
    // The copy takes the source's read and write bits without execute, plus owner access: a 0444
    // source asks for 0644, which the umask may narrow. The mode counts just for a new file; an
    // existing target keeps its own and is emptied here.
    int iTo = open(a_szTo, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode | 0600);
    if (iTo < 0)
    {
        close(iFrom);
        errno = 0;
        return OS_STS_FILE_CANNOTCREATE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    char szBuffer[8192];
    for (;;)
    {
        ssize_t ssize = read(iFrom, szBuffer, sizeof(szBuffer));
        if (ssize < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssize <= 0)
        {
            eossts = ssize < 0 ? OS_STS_FAILURE : eossts;
            break;
        }
        for (ssize_t ssizeDone = 0; ssizeDone < ssize;)
        {
            ssize_t ssizeWritten = write(iTo, szBuffer + ssizeDone, (size_t)(ssize - ssizeDone));
            if (ssizeWritten < 0 && errno == EINTR)
            {
                continue;
            }
            if (ssizeWritten <= 0)
            {
                eossts = OS_STS_FAILURE;
                break;
            }
            ssizeDone += ssizeWritten;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            break;
        }
    }
    close(iFrom);
    // Some file systems report a write error first at close, so a failing close turns the copy
    // into a failure.
    if (close(iTo) != 0)
    {
        eossts = OS_STS_FAILURE;
    }
    errno = 0;
    return eossts;
}

// A folder that is already there gives OS_STS_FILE_EXISTS, not success, so a caller who just needs
// the folder has to accept both. Something else under that name gives OS_STS_FILE_CANNOTCREATE.
EOSSTS OsCfgCreateDirectory(const char *a_szPath)
{
    if (!a_szPath || !a_szPath[0])
    {
        return OS_STS_FILE_CANNOTCREATE;
    }
    // Each missing folder on the way is made too.
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    size_t sizet = strlen(szPath);
    while (sizet > 1 && szPath[sizet - 1] == '/')
    {
        szPath[--sizet] = 0;
    }
    struct stat st;
    if (stat(szPath, &st) == 0)
    {
        errno = 0;
        return S_ISDIR(st.st_mode) ? OS_STS_FILE_EXISTS : OS_STS_FILE_CANNOTCREATE;
    }
    // For "/a/b/c" this makes "/a" and "/a/b" by ending the string at each slash in turn. The
    // results are ignored because these folders may exist already; a real failure shows in the
    // last mkdir. Starting at the second character avoids an empty path.
    for (char *psz = szPath + 1; *psz; psz++)
    {
        if (*psz == '/')
        {
            *psz = 0;
            mkdir(szPath, 0777);
            *psz = '/';
        }
    }
    EOSSTS eossts = (mkdir(szPath, 0777) == 0 || errno == EEXIST) ? OS_STS_SUCCESS : OS_STS_FILE_CANNOTCREATE;
    errno = 0;
    return eossts;
}

bool OsCfgTracerInStatus(const char *a_szStatus)
{
    if (!a_szStatus)
    {
        return false;
    }
    for (const char *psz = a_szStatus; psz; psz = strchr(psz, '\n'))
    {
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
            // A process number other than 0 starts with 1 to 9, so the first digit decides:
            // "TracerPid: 0" gives false, "TracerPid: 4711" gives true.
            return *psz >= '1' && *psz <= '9';
        }
    }
    return false;
}

bool OsCfgIsDebuggerPresent()
{
    // A hook value of 0 or more overrides the system: 0 says no, anything above says yes. A
    // negative value asks /proc.
    if (g_oscfghooks.i32DebuggerPresent >= 0)
    {
        return g_oscfghooks.i32DebuggerPresent != 0;
    }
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
    size_t sizet = strnlen(a_szSrc, a_sizetDst - 1);
    // memmove lets the source lie inside the destination buffer.
    memmove(a_szDst, a_szSrc, sizet);
    a_szDst[sizet] = 0;
}

// Works in place, turning each "\" into "/" and folding runs of separators into one, so "a\b//c"
// becomes "a/b/c" and a leading "//" becomes "/". The output never gets ahead of the input, so the
// text can only shrink.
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
    // Counts the text, the separator if one is needed, the part and the NUL: "/a" plus "b" needs 2
    // + 1 + 1 + 1 = 5 bytes.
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

// The result points into the argument and lives as long as it does; "/usr/lib/" gives the empty
// string after its last slash.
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
