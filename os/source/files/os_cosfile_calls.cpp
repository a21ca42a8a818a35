// Whole-file, directory, delete and find calls.
//
// Whole files shared between processes are guarded by a lock of byte 0
// (length 1) held for the length of one call. A rewrite puts a new file in
// place by renaming it over the name, so a call that waited for the lock
// checks that its name still names the file it locked. Finds enumerate with "." and
// ".." first and the other entries in the order the file system gives them;
// an entry reached through a symbolic link is described as what it points to,
// but deletions never follow a link: the link itself is removed.
#include "os_cosfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <climits>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace
{
// The largest piece handed to one system read or write.
const uint32_t kChunk = 0x40000000u;

OsSpinLock s_oslockTrace = 0;
bool s_blTraceRead = false;
char s_szTraceFile[OS_PATH_SIZE];
char s_szProgramName[OS_PATH_SIZE];
char s_szModuleName[OS_PATH_SIZE];

// A running find, owned through OsFileInfo::hFind.
struct OsFileFindState
{
    DIR *pdir;                        // null for a find of one name
    int iDots;                        // 0 "." next, 1 ".." next, 2 the directory's entries
    char szFolder[OS_PATH_SIZE];      // the folder part as given, "" for the current folder
    char szFolderAbs[OS_PATH_SIZE];   // absolute, ending in "/"
    char szPattern[OS_PATH_SIZE];
};

bool IsDots(const char *a_szName)
{
    return strcmp(a_szName, ".") == 0 || strcmp(a_szName, "..") == 0;
}

void BaseNameWithoutExtension(const char *a_szPath, char *a_szName, uint64_t a_u64Size)
{
    const char *p = strrchr(a_szPath, '/');
    SStrCpy(a_szName, a_u64Size, p ? p + 1 : a_szPath);
    char *pDot = strrchr(a_szName, '.');
    if (pDot && pDot != a_szName)
    {
        *pDot = 0;
    }
}

// Fills the record from the entry's status. A link is described as what it
// points to; a dangling link as a file.
bool FillInfo(OsFileInfo *a_posfileinfo, const char *a_szPath, const char *a_szName, const char *a_szFolderAbs)
{
    struct stat st;
    if (stat(a_szPath, &st) != 0 && lstat(a_szPath, &st) != 0)
    {
        return false;
    }
    void *hFind = a_posfileinfo->hFind;
    memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    a_posfileinfo->hFind = hFind;
    SStrCpy(a_posfileinfo->szName, sizeof(a_posfileinfo->szName), a_szName);
    SStrCpy(a_posfileinfo->szNameLower, sizeof(a_posfileinfo->szNameLower), a_szName);
    for (char *p = a_posfileinfo->szNameLower; *p; p++)
    {
        if (*p >= 'A' && *p <= 'Z')
        {
            *p = (char)(*p - 'A' + 'a');
        }
    }
    SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), a_szFolderAbs);
    SStrCat(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), a_szName);
    if (S_ISDIR(st.st_mode))
    {
        a_posfileinfo->eosfiletype = OS_FILETYPE_FOLDER;
    }
    else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    {
        a_posfileinfo->eosfiletype = OS_FILETYPE_FILE;
        a_posfileinfo->u64Size = (uint64_t)st.st_size;
    }
    else
    {
        a_posfileinfo->eosfiletype = OS_FILETYPE_SYSTEM;
    }
    a_posfileinfo->eosfileaccess = (st.st_mode & 0222) ? OS_FILEACCESS_READWRITE : OS_FILEACCESS_READ;
    OsFileTimespecToRecord(st.st_atim, &a_posfileinfo->ostimerecordAccessed);
    OsFileTimespecToRecord(st.st_mtim, &a_posfileinfo->ostimerecordModified);
    return true;
}

void FindStateClose(OsFileFindState *a_pstate)
{
    if (a_pstate)
    {
        if (a_pstate->pdir)
        {
            closedir(a_pstate->pdir);
        }
        free(a_pstate);
    }
}

// The next entry of a pattern find that matches and can be described.
bool FindStateNext(OsFileFindState *a_pstate, OsFileInfo *a_posfileinfo)
{
    char szPath[2 * OS_PATH_SIZE + 2];
    for (;;)
    {
        const char *szName = nullptr;
        if (a_pstate->iDots < 2)
        {
            szName = a_pstate->iDots == 0 ? "." : "..";
            a_pstate->iDots++;
        }
        else
        {
            if (!a_pstate->pdir)
            {
                return false;
            }
            struct dirent *pdirent = readdir(a_pstate->pdir);
            if (!pdirent)
            {
                return false;
            }
            szName = pdirent->d_name;
            if (IsDots(szName))
            {
                continue;
            }
        }
        if (!OsFileMatchPattern(a_pstate->szPattern, szName))
        {
            continue;
        }
        snprintf(szPath, sizeof(szPath), "%s%s", a_pstate->szFolder[0] ? a_pstate->szFolder : "./", szName);
        if (FillInfo(a_posfileinfo, szPath, szName, a_pstate->szFolderAbs))
        {
            return true;
        }
    }
}

// Reads up to a_u64Bytes, in pieces the object's 32-bit count can carry.
EOSSTS ReadAll(COsFile *a_posfile, char *a_pBuffer, uint64_t a_u64Bytes, uint64_t *a_pu64Read)
{
    uint64_t u64Done = 0;
    while (u64Done < a_u64Bytes)
    {
        const uint64_t u64Left = a_u64Bytes - u64Done;
        uint32_t u32Got = 0;
        EOSSTS eossts = a_posfile->Read(a_pBuffer + u64Done, u64Left > kChunk ? kChunk : (uint32_t)u64Left, &u32Got);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        if (u32Got == 0)
        {
            break;
        }
        u64Done += u32Got;
    }
    *a_pu64Read = u64Done;
    return OS_STS_SUCCESS;
}

// Writes all of the data; a write that moves nothing is a failure.
EOSSTS WriteAll(COsFile *a_posfile, const char *a_pData, uint64_t a_u64Bytes)
{
    uint64_t u64Done = 0;
    while (u64Done < a_u64Bytes)
    {
        const uint64_t u64Left = a_u64Bytes - u64Done;
        uint32_t u32Put = 0;
        EOSSTS eossts = a_posfile->Write(a_pData + u64Done, u64Left > kChunk ? kChunk : (uint32_t)u64Left, &u32Put);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        if (u32Put == 0)
        {
            return OS_STS_FAILURE;
        }
        u64Done += u32Put;
    }
    return OS_STS_SUCCESS;
}

// Takes the byte-0 lock for a whole-file call.
EOSSTS LockWholeFile(COsFile *a_posfile, const char *a_szFilename, int32_t a_i32TimeoutMs)
{
    EOSSTS eossts = a_posfile->Lock(0, 1, a_i32TimeoutMs, a_szFilename, true, false);
    if (eossts == OS_STS_BUSY)
    {
        OSLOG(4, "Lock timeout...<%s>", a_szFilename);
        return OS_STS_TIMEOUT;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Lock failed...<%s> %d", a_szFilename, (int)eossts);
    }
    return eossts;
}

// True when the name still names the file the object has open. A whole-file
// write replaces a file by renaming a new one over its name, so a call that
// waited for the lock of the file it opened may hold the lock of a file that
// no name reaches any more.
bool NameStillNamesOpenFile(COsFile *a_posfile, const char *a_szFilename)
{
    struct stat stOpen;
    struct stat stName;
    const int fd = OsFileDescriptor(a_posfile);
    if (fd < 0 || fstat(fd, &stOpen) != 0)
    {
        return true;
    }
    if (stat(a_szFilename, &stName) != 0)
    {
        errno = 0;
        return false;
    }
    return stOpen.st_dev == stName.st_dev && stOpen.st_ino == stName.st_ino;
}

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Opens a file for a whole-file call and, with a time-out of 0 or more, takes
// its byte-0 lock. A file replaced while the call waited for its lock is
// opened again under its name and locked with what is left of the time-out.
// On success the caller owns *a_pposfile and closes, unlocks and deletes it;
// on failure nothing is left open.
EOSSTS OpenForWholeFile(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess, int32_t a_i32TimeoutMs,
                        uint32_t a_u32Quiet, COsFile **a_pposfile, bool *a_pblLocked)
{
    *a_pposfile = nullptr;
    *a_pblLocked = false;
    const int64_t i64Start = MonotonicMs();
    // Bounds the reopening when the name is replaced again and again.
    const int iMostReopens = 1000;
    for (int iReopen = 0;; iReopen++)
    {
        COsFile *posfile = OsMemNew(COsFile);
        if (!posfile)
        {
            OSLOG(1, "OsMemNew failed...");
            return OS_STS_FAILURE;
        }
        EOSSTS eossts = posfile->Open(a_szFilename, a_eosfileopen, a_eosfileaccess, OS_FILESHARE_READWRITE);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(a_u32Quiet, "Open failed...<%s>", a_szFilename);
            OsMemDelete(posfile);
            return OS_STS_FAILURE;
        }
        if (a_i32TimeoutMs < 0)
        {
            *a_pposfile = posfile;
            return OS_STS_SUCCESS;
        }
        int32_t i32Left = a_i32TimeoutMs;
        if (iReopen > 0)
        {
            const int64_t i64Left = (int64_t)a_i32TimeoutMs - (MonotonicMs() - i64Start);
            i32Left = i64Left > 0 ? (int32_t)i64Left : 0;
        }
        eossts = LockWholeFile(posfile, a_szFilename, i32Left);
        if (eossts != OS_STS_SUCCESS)
        {
            posfile->Close();
            OsMemDelete(posfile);
            return eossts;
        }
        if (iReopen < iMostReopens && !NameStillNamesOpenFile(posfile, a_szFilename))
        {
            OSLOG(4, "File replaced while waiting for its lock...<%s>", a_szFilename);
            posfile->Unlock(0, 1);
            posfile->Close();
            OsMemDelete(posfile);
            continue;
        }
        *a_pblLocked = true;
        *a_pposfile = posfile;
        return OS_STS_SUCCESS;
    }
}

// Writes all of the data to a descriptor.
bool WriteAllToDescriptor(int a_fd, const char *a_pData, uint64_t a_u64Bytes)
{
    uint64_t u64Done = 0;
    while (u64Done < a_u64Bytes)
    {
        const uint64_t u64Left = a_u64Bytes - u64Done;
        const ssize_t n = write(a_fd, a_pData + u64Done, u64Left > kChunk ? kChunk : (size_t)u64Left);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        u64Done += (uint64_t)n;
    }
    return true;
}

} // namespace

bool OsFileReadWholeReadOnly(const char *a_szPath, std::string *a_pstr)
{
    a_pstr->clear();
    const int fd = open(a_szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return false;
    }
    char ach[65536];
    for (;;)
    {
        const ssize_t n = read(fd, ach, sizeof(ach));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            const int iErrno = errno;
            close(fd);
            errno = iErrno;
            return false;
        }
        if (n == 0)
        {
            break;
        }
        a_pstr->append(ach, (size_t)n);
    }
    close(fd);
    return true;
}

// Creates a file of an unpredictable name beside a_szTarget, for writing and
// for no one else; -1 when none can be made.
int OsFileCreateTemporaryBeside(const char *a_szTarget, char *a_szTemp, uint64_t a_u64Size)
{
    const char *szSlash = strrchr(a_szTarget, '/');
    const int iFolder = szSlash ? (int)(szSlash - a_szTarget + 1) : 0;
    const char *szBase = szSlash ? szSlash + 1 : a_szTarget;
    for (int iTry = 0; iTry < 16; iTry++)
    {
        uint64_t u64Random = 0;
        if (getrandom(&u64Random, sizeof(u64Random), 0) != (ssize_t)sizeof(u64Random))
        {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            u64Random = ((uint64_t)ts.tv_nsec << 20) ^ (uint64_t)ts.tv_sec ^ ((uint64_t)getpid() << 40) ^ (uint64_t)iTry;
        }
        // A hidden name; the base is cut so that the name stays within the
        // system's limit of a name.
        const int n = snprintf(a_szTemp, a_u64Size, "%.*s.%.200s.%016llx.tmp", iFolder, a_szTarget, szBase, (unsigned long long)u64Random);
        if (n < 0 || (uint64_t)n >= a_u64Size)
        {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = open(a_szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0 || errno != EEXIST)
        {
            return fd;
        }
    }
    return -1;
}

// Writes the bytes into a new file beside a_szTarget and renames it over that
// name, so that a reader finds the whole old content or the whole new one,
// also when the writer dies midway. The new file takes the mode (and owner and
// group where the process may set them) of a_stOld, the state of the file it
// replaces; with a_blLocked it carries the byte-0 lock until it is in place, so
// that a caller that opens the new file waits for the writer to finish; with
// a_blFlushFolder the rename itself is flushed to the disk with the folder.
// a_pstNew, when given, receives the new file's state. *a_pblNoTemporary is set
// when no file could be made beside the target (nothing was changed then).
bool OsFileReplaceContent(const char *a_szTarget, const struct stat &a_stOld, const char *a_pData, uint64_t a_u64Count, bool a_blLocked,
                          bool a_blFlushFolder, struct stat *a_pstNew, bool *a_pblNoTemporary)
{
    *a_pblNoTemporary = false;
    char szTemp[PATH_MAX + 64];
    const int fdTemp = OsFileCreateTemporaryBeside(a_szTarget, szTemp, sizeof(szTemp));
    if (fdTemp < 0)
    {
        *a_pblNoTemporary = true;
        return false;
    }
    if (a_blLocked)
    {
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        // Nobody else knows the new file yet, so the lock is free.
        fcntl(fdTemp, F_OFD_SETLK, &fl);
    }
    if (a_stOld.st_uid != geteuid() || a_stOld.st_gid != getegid())
    {
        if (fchown(fdTemp, a_stOld.st_uid, a_stOld.st_gid) != 0)
        {
            fchown(fdTemp, (uid_t)-1, a_stOld.st_gid);
        }
    }
    // After the owner: a change of owner clears the set-id bits.
    fchmod(fdTemp, a_stOld.st_mode & 07777);
    bool blOk = WriteAllToDescriptor(fdTemp, a_pData, a_u64Count) && fsync(fdTemp) == 0 && (!a_pstNew || fstat(fdTemp, a_pstNew) == 0) &&
                rename(szTemp, a_szTarget) == 0;
    const int iErrno = errno;
    if (!blOk)
    {
        unlink(szTemp);
    }
    else if (a_blFlushFolder)
    {
        char szFolder[PATH_MAX];
        SStrCpy(szFolder, sizeof(szFolder), a_szTarget);
        char *szSlash = strrchr(szFolder, '/');
        if (szSlash)
        {
            szSlash[szSlash == szFolder ? 1 : 0] = 0;
        }
        const int fdFolder = open(szSlash ? szFolder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder >= 0)
        {
            fsync(fdFolder);
            close(fdFolder);
        }
    }
    close(fdTemp);
    errno = iErrno;
    return blOk;
}

namespace
{

// Replaces the content of the open file by writing a new file beside it and
// renaming that over its name, so that a reader finds the whole old content or
// the whole new one, also when the writer dies midway. The new file keeps the
// old one's mode (and owner and group where the process may set them), and
// with a_blLocked it carries the byte-0 lock until it is in place, so that a
// caller that opens the new file waits for this write to end. *a_pblInPlace is
// set when the file cannot be replaced (not a plain file, or no new file can be
// made beside it) and the caller writes in place instead.
EOSSTS ReplaceWholeFile(COsFile *a_posfile, const char *a_szFilename, const char *a_pData, uint64_t a_u64Count, bool a_blFlush, bool a_blLocked,
                        bool *a_pblInPlace)
{
    *a_pblInPlace = false;
    struct stat stOld;
    const int fd = OsFileDescriptor(a_posfile);
    if (fd < 0 || fstat(fd, &stOld) != 0 || !S_ISREG(stOld.st_mode))
    {
        *a_pblInPlace = true;
        return OS_STS_SUCCESS;
    }
    // A name that is a link keeps it: the file it leads to is replaced.
    char szTarget[PATH_MAX];
    struct stat stName;
    if (lstat(a_szFilename, &stName) == 0 && S_ISLNK(stName.st_mode))
    {
        if (!realpath(a_szFilename, szTarget) || stat(szTarget, &stName) != 0 || stName.st_ino != stOld.st_ino || stName.st_dev != stOld.st_dev)
        {
            errno = 0;
            *a_pblInPlace = true;
            return OS_STS_SUCCESS;
        }
    }
    else
    {
        SStrCpy(szTarget, sizeof(szTarget), a_szFilename);
    }
    bool blNoTemporary = false;
    const bool blOk = OsFileReplaceContent(szTarget, stOld, a_pData, a_u64Count, a_blLocked, a_blFlush, nullptr, &blNoTemporary);
    if (blNoTemporary)
    {
        OSLOG(4, "No temporary file beside...<%s> %d", a_szFilename, errno);
        errno = 0;
        *a_pblInPlace = true;
        return OS_STS_SUCCESS;
    }
    if (!blOk)
    {
        OSLOG(4, "Replacing the file failed...<%s> %d", a_szFilename, errno);
    }
    errno = 0;
    return blOk ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

// Waits on the thread's event for the interval; true when the thread was asked
// to stop, before or during the wait. An object with no running thread has no
// event to wait on and cannot be asked to stop: the interval is slept.
bool WaitOnThread(COsThread *a_posthread, int32_t a_i32Ms)
{
    if (a_posthread->GetStatus() != OS_THREADSTATUS_RUNNING)
    {
        OsSleep(a_i32Ms, __FILE__, __LINE__);
        return false;
    }
    if (a_posthread->GetState() != OS_THREADSTATE_RUN)
    {
        return true;
    }
    if (a_posthread->Wait(a_i32Ms, __FILE__, __LINE__) == OS_STS_FAILURE)
    {
        OsSleep(a_i32Ms, __FILE__, __LINE__);
    }
    return a_posthread->GetState() != OS_THREADSTATE_RUN;
}

void TraceCreate(const char *a_szFormat, const char *a_szPath, int a_iErrno, bool a_blError)
{
    if (!s_szTraceFile[0])
    {
        return;
    }
    FILE *pfile = fopen(s_szTraceFile, "ab");
    if (!pfile)
    {
        return;
    }
    if (a_blError)
    {
        fprintf(pfile, "error:  %15.15s %15.15s %s %d %x\r\n", s_szProgramName, s_szModuleName, a_szPath, 0, (unsigned)a_iErrno);
    }
    else
    {
        fprintf(pfile, a_szFormat, s_szProgramName, s_szModuleName, a_szPath);
    }
    fflush(pfile);
    fclose(pfile);
}

bool ContainsNoCase(const char *a_szText, const char *a_szFind)
{
    const size_t nFind = strlen(a_szFind);
    for (const char *p = a_szText; *p; p++)
    {
        if (strncasecmp(p, a_szFind, nFind) == 0)
        {
            return true;
        }
    }
    return false;
}

EOSSTS CopyRegularFile(const char *a_szSource, const char *a_szTarget)
{
    int fdIn = open(a_szSource, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fdIn < 0)
    {
        return OS_STS_FAILURE;
    }
    struct stat st;
    // Only plain files are copied: reading a pipe or a device may never end.
    if (fstat(fdIn, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fdIn);
        errno = EINVAL;
        return OS_STS_FAILURE;
    }
    int fdOut = open(a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (fdOut < 0)
    {
        int iErrno = errno;
        close(fdIn);
        errno = iErrno;
        return OS_STS_FAILURE;
    }
    const size_t nBuffer = 0x10000;
    char *pBuffer = (char *)OsMemQuickAlloc(nBuffer);
    bool blOk = pBuffer != nullptr;
    while (blOk)
    {
        ssize_t nIn = read(fdIn, pBuffer, nBuffer);
        if (nIn < 0 && errno == EINTR)
        {
            continue;
        }
        if (nIn <= 0)
        {
            blOk = nIn == 0;
            break;
        }
        ssize_t nDone = 0;
        while (blOk && nDone < nIn)
        {
            ssize_t nOut = write(fdOut, pBuffer + nDone, (size_t)(nIn - nDone));
            if (nOut < 0 && errno == EINTR)
            {
                continue;
            }
            blOk = nOut > 0;
            nDone += nOut > 0 ? nOut : 0;
        }
    }
    free(pBuffer);
    int iErrno = errno;
    if (blOk)
    {
        // The copy keeps the source's times, as a copied file does.
        struct timespec ats[2] = {st.st_atim, st.st_mtim};
        futimens(fdOut, ats);
    }
    blOk = (close(fdOut) == 0) && blOk;
    close(fdIn);
    if (!blOk)
    {
        unlink(a_szTarget);
        errno = iErrno ? iErrno : EIO;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Builds "a_szBase/a_szName" into a_szOut; false when it does not fit.
bool JoinPath(char *a_szOut, uint64_t a_u64Size, const char *a_szBase, const char *a_szName)
{
    OsFilePathCopy(a_szOut, a_u64Size, a_szBase);
    if (!a_szOut[0])
    {
        return false;
    }
    OsFilePathAppend(a_szOut, a_u64Size, a_szName);
    return a_szOut[0] != 0;
}
} // namespace

// Whole files. ------------------------------------------------------------

EOSSTS OsFileReadFile(const char *a_szFilename, void *a_pvData, bool a_blQuiet, uint64_t a_u64BufferSize, uint64_t *a_pu64Size, int32_t a_i32TimeoutMs)
{
    OSLOG(4, "OsLogReadFile(%s)", a_szFilename ? a_szFilename : "");
    if (!a_szFilename || !a_pvData)
    {
        OSLOG(1, "null argument...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32Quiet = a_blQuiet ? 4 : 1;
    char **pszAllocated = nullptr;
    if (a_u64BufferSize)
    {
        memset(a_pvData, 0, a_u64BufferSize);
    }
    else
    {
        pszAllocated = (char **)a_pvData;
        *pszAllocated = nullptr;
    }
    if (a_pu64Size)
    {
        *a_pu64Size = 0;
    }
    if (!OsFileExists(a_szFilename))
    {
        return OS_STS_FILE_NOTFOUND;
    }
    COsFile *posfile = nullptr;
    bool blLocked = false;
    EOSSTS eossts = OpenForWholeFile(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, a_i32TimeoutMs, u32Quiet, &posfile, &blLocked);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    uint64_t u64Size = 0;
    eossts = posfile->Size64(&u64Size);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(u32Quiet, "Size failed...<%s>", a_szFilename);
        eossts = OS_STS_FAILURE;
    }
    else if (pszAllocated)
    {
        // The content is always followed by a 0 byte, so text reads as a string.
        char *pBuffer = (char *)OsMemAlloc(u64Size + 1, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "OsFileReadFile");
        if (!pBuffer)
        {
            OSLOG(1, "OsMemAlloc failed...");
            eossts = OS_STS_FAILURE;
        }
        else if (u64Size > 0)
        {
            uint64_t u64Read = 0;
            if (ReadAll(posfile, pBuffer, u64Size, &u64Read) != OS_STS_SUCCESS)
            {
                OSLOG(u32Quiet, "Read failed...<%s>", a_szFilename);
                OsMemFree(pBuffer, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
                eossts = OS_STS_FAILURE;
            }
            else
            {
                *pszAllocated = pBuffer;
                if (a_pu64Size)
                {
                    *a_pu64Size = u64Read;
                }
            }
        }
        else
        {
            *pszAllocated = pBuffer;
        }
    }
    else if (u64Size > 0)
    {
        // The caller's buffer bounds the read.
        const uint64_t u64Want = u64Size > a_u64BufferSize ? a_u64BufferSize : u64Size;
        uint64_t u64Read = 0;
        if (ReadAll(posfile, (char *)a_pvData, u64Want, &u64Read) != OS_STS_SUCCESS)
        {
            OSLOG(u32Quiet, "Read failed...<%s>", a_szFilename);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            if (a_pu64Size)
            {
                *a_pu64Size = u64Read;
            }
            if (u64Size > a_u64BufferSize)
            {
                OSLOG(u32Quiet, "Buffer too small...<%s> %llu %llu", a_szFilename, (unsigned long long)u64Size, (unsigned long long)a_u64BufferSize);
                eossts = OS_STS_OVERFLOW;
            }
        }
    }
    if (blLocked)
    {
        posfile->Unlock(0, 1);
    }
    posfile->Close();
    OsMemDelete(posfile);
    return eossts;
}

EOSSTS OsFileWriteFile(const char *a_szFilename, const void *a_pvData, bool a_blQuiet, bool a_blFlush, int32_t a_i32TimeoutMs, uint64_t a_u64Count, bool a_blAppend)
{
    OSLOG(4, "OsLogWriteFile(%s)", a_szFilename ? a_szFilename : "");
    if (!a_szFilename || !a_pvData)
    {
        OSLOG(1, "null argument...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32Quiet = a_blQuiet ? 4 : 1;
    if (a_u64Count == 0)
    {
        a_u64Count = strlen((const char *)a_pvData);
    }
    COsFile *posfile = nullptr;
    bool blLocked = false;
    EOSSTS eossts = OpenForWholeFile(a_szFilename, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, a_i32TimeoutMs, u32Quiet, &posfile, &blLocked);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // A rewrite replaces the file as a whole; an append adds to the file in
    // place, where a writer that dies midway leaves the old content whole.
    bool blInPlace = a_blAppend;
    if (!a_blAppend)
    {
        eossts = ReplaceWholeFile(posfile, a_szFilename, (const char *)a_pvData, a_u64Count, a_blFlush, blLocked, &blInPlace);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(u32Quiet, "Write failed...<%s>", a_szFilename);
        }
    }
    if (blInPlace)
    {
        if (a_blAppend)
        {
            eossts = posfile->SetFilePointer64(OS_FILEPOINTER_END, 0);
        }
        else
        {
            eossts = posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
            if (eossts == OS_STS_SUCCESS)
            {
                eossts = posfile->SetEndOfFile();
            }
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(u32Quiet, "Write failed...<%s>", a_szFilename);
            eossts = OS_STS_FAILURE;
        }
        else if (a_u64Count > 0 && WriteAll(posfile, (const char *)a_pvData, a_u64Count) != OS_STS_SUCCESS)
        {
            OSLOG(u32Quiet, "Write failed...<%s>", a_szFilename);
            eossts = OS_STS_FAILURE;
        }
        if (eossts == OS_STS_SUCCESS && a_blFlush)
        {
            posfile->Flush();
        }
    }
    if (blLocked)
    {
        posfile->Unlock(0, 1);
    }
    posfile->Close();
    OsMemDelete(posfile);
    return eossts;
}

EOSSTS OsFileWaitFor(const char *a_szFilename, int32_t a_i32TotalMs, int32_t a_i32IntervalMs, char **a_pszContent, uint64_t *a_pu64Size, const char *a_szCondition, uint64_t a_u64Value, COsThread *a_posthread)
{
    if (a_pszContent)
    {
        *a_pszContent = nullptr;
    }
    if (a_pu64Size)
    {
        *a_pu64Size = 0;
    }
    if (!a_szFilename || !a_szFilename[0] || a_i32TotalMs <= 0 || a_i32IntervalMs <= 0)
    {
        OSLOG(64, "bad argument...");
        return OS_STS_BADARG;
    }
    if (!a_szCondition)
    {
        OSLOG(64, "null argument");
        return OS_STS_BADARG;
    }
    const bool blEmptyOrNotFound = strcasecmp(a_szCondition, "empty-or-notfound") == 0;
    if (!blEmptyOrNotFound && strcmp(a_szCondition, "<=") != 0 && strcmp(a_szCondition, "<") != 0 && strcmp(a_szCondition, "=") != 0 &&
        strcmp(a_szCondition, "!=") != 0 && strcmp(a_szCondition, ">") != 0 && strcmp(a_szCondition, ">=") != 0)
    {
        OSLOG(64, "We don't support %s", a_szCondition);
        return OS_STS_BADARG;
    }
    char *szContent = nullptr;
    uint64_t u64Size = 0;
    bool blDone = false;
    for (int64_t i64Elapsed = 0; i64Elapsed < a_i32TotalMs; i64Elapsed += a_i32IntervalMs)
    {
        szContent = nullptr;
        u64Size = 0;
        EOSSTS eossts = OsFileReadFile(a_szFilename, &szContent, true, 0, &u64Size, a_i32IntervalMs);
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BUSY && eossts != OS_STS_TIMEOUT && blEmptyOrNotFound && !OsFileExists(a_szFilename))
        {
            if (szContent)
            {
                OsMemFree(szContent, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
            }
            szContent = nullptr;
            u64Size = 0;
            blDone = true;
            break;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            bool blMatch = false;
            if (strcmp(a_szCondition, "<=") == 0) blMatch = u64Size <= a_u64Value;
            else if (strcmp(a_szCondition, "<") == 0) blMatch = u64Size < a_u64Value;
            else if (strcmp(a_szCondition, "=") == 0) blMatch = u64Size == a_u64Value;
            else if (strcmp(a_szCondition, "!=") == 0) blMatch = u64Size != a_u64Value;
            else if (strcmp(a_szCondition, ">") == 0) blMatch = u64Size > a_u64Value;
            else if (strcmp(a_szCondition, ">=") == 0) blMatch = u64Size >= a_u64Value;
            else if (strcmp(a_szCondition, "empty-or-notfound") == 0) blMatch = u64Size <= a_u64Value;
            if (blMatch)
            {
                blDone = true;
                break;
            }
            if (szContent)
            {
                OsMemFree(szContent, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
                szContent = nullptr;
            }
        }
        if (a_posthread)
        {
            if (WaitOnThread(a_posthread, a_i32IntervalMs))
            {
                return OS_STS_CANCEL;
            }
        }
        else
        {
            OsSleep(a_i32IntervalMs, __FILE__, __LINE__);
        }
    }
    if (!blDone)
    {
        return OS_STS_FILE_NOTFOUND;
    }
    if (a_pszContent)
    {
        *a_pszContent = szContent;
    }
    else if (szContent)
    {
        OsMemFree(szContent, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    if (a_pu64Size)
    {
        *a_pu64Size = u64Size;
    }
    return OS_STS_SUCCESS;
}

// Copy and move. ----------------------------------------------------------

EOSSTS OsFileCopy(const char *a_szFilename, const char *a_szNewFilename)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (!a_szNewFilename)
    {
        OSLOG(1, "a_szNewFilename is NULL...");
        return OS_STS_BADARG;
    }
    if (CopyRegularFile(a_szFilename, a_szNewFilename) != OS_STS_SUCCESS)
    {
        OSLOG(4, "CopyFile failed...");
        OSLOG(4, "src: %s", a_szFilename);
        OSLOG(4, "dst: %s", a_szNewFilename);
        errno = 0;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileMove(const char *a_szFilename, const char *a_szNewFilename)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (!a_szNewFilename)
    {
        OSLOG(1, "a_szNewFilename is NULL...");
        return OS_STS_BADARG;
    }
    // A move never replaces an existing target.
    int i = renameat2(AT_FDCWD, a_szFilename, AT_FDCWD, a_szNewFilename, RENAME_NOREPLACE);
    if (i != 0 && (errno == EINVAL || errno == ENOSYS))
    {
        struct stat st;
        if (lstat(a_szNewFilename, &st) == 0)
        {
            errno = EEXIST;
        }
        else
        {
            i = rename(a_szFilename, a_szNewFilename);
        }
    }
    if (i != 0 && errno == EXDEV)
    {
        // Across file systems a plain file is copied and the source removed.
        struct stat st;
        if (lstat(a_szFilename, &st) == 0 && S_ISREG(st.st_mode) && CopyRegularFile(a_szFilename, a_szNewFilename) == OS_STS_SUCCESS)
        {
            if (unlink(a_szFilename) == 0)
            {
                i = 0;
            }
            else
            {
                unlink(a_szNewFilename);
            }
        }
    }
    if (i != 0)
    {
        OSLOG(1, "MoveFileW failed...");
        errno = 0;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileCopyFolder(const char *a_szSource, const char *a_szTarget, bool a_blRecurse, OsFileCopyCallback a_pfnCallback, void *a_pvContext)
{
    if (!a_szSource || !a_szTarget || !a_szSource[0] || !a_szTarget[0])
    {
        OSLOG(1, "null argument...");
        return OS_STS_BADARG;
    }
    EOSSTS eosstsFirst = OS_STS_SUCCESS;
    bool blCreated = false;
    auto createTarget = [&]() {
        EOSSTS eossts = OsFileCreateDirectory(a_szTarget, nullptr);
        if (eossts == OS_STS_SUCCESS || eossts == OS_STS_FILE_EXISTS)
        {
            blCreated = true;
        }
        else
        {
            OSLOG(1, "OsFileCreateDirectory failed...<%s>", a_szTarget);
            if (eosstsFirst == OS_STS_SUCCESS)
            {
                eosstsFirst = eossts;
            }
        }
    };
    if (!a_pfnCallback)
    {
        createTarget();
    }
    char szPattern[OS_PATH_SIZE];
    if (!JoinPath(szPattern, sizeof(szPattern), a_szSource, "*"))
    {
        return eosstsFirst;
    }
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!posfileinfo)
    {
        return eosstsFirst == OS_STS_SUCCESS ? OS_STS_FAILURE : eosstsFirst;
    }
    if (OsFileFindFirst(szPattern, posfileinfo) != OS_STS_SUCCESS)
    {
        free(posfileinfo);
        return eosstsFirst;
    }
    do
    {
        if (IsDots(posfileinfo->szName))
        {
            continue;
        }
        if (posfileinfo->eosfiletype == OS_FILETYPE_FOLDER && !a_blRecurse)
        {
            continue;
        }
        char szNewTarget[OS_PATH_SIZE];
        EOSSTS eosstsEntry = OS_STS_SUCCESS;
        if (!JoinPath(szNewTarget, sizeof(szNewTarget), a_szTarget, posfileinfo->szName))
        {
            // A target too long to name is never shortened into another name.
            eosstsEntry = OS_STS_OVERFLOW;
        }
        else if (posfileinfo->eosfiletype == OS_FILETYPE_FOLDER)
        {
            if (!a_pfnCallback)
            {
                eosstsEntry = OsFileCopyFolder(posfileinfo->szFullPath, szNewTarget, true, nullptr, nullptr);
            }
            else
            {
                OsFileCopyItem item = {sizeof(OsFileCopyItem), nullptr, posfileinfo->szFullPath, a_pvContext};
                EOSSTS eosstsCallback = a_pfnCallback(&item);
                if (eosstsCallback == OS_STS_SUCCESS)
                {
                    eosstsEntry = OsFileCopyFolder(posfileinfo->szFullPath, szNewTarget, true, a_pfnCallback, a_pvContext);
                }
                else if (eosstsCallback == OS_STS_NOTFOUND)
                {
                    eosstsEntry = OsFileCopyFolder(posfileinfo->szFullPath, szNewTarget, true, nullptr, nullptr);
                }
                else if (eosstsCallback != OS_STS_CANCEL)
                {
                    OSLOG(64, "Unexpected callback status: %d", (int)eosstsCallback);
                    eosstsEntry = eosstsCallback;
                }
            }
        }
        else if (!a_pfnCallback)
        {
            OsFileCopy(posfileinfo->szFullPath, szNewTarget);
        }
        else
        {
            OsFileCopyItem item = {sizeof(OsFileCopyItem), posfileinfo, posfileinfo->szFullPath, a_pvContext};
            EOSSTS eosstsCallback = a_pfnCallback(&item);
            if (eosstsCallback == OS_STS_SUCCESS)
            {
                if (!blCreated)
                {
                    createTarget();
                }
                EOSSTS eosstsCopy = OsFileCopy(posfileinfo->szFullPath, szNewTarget);
                if (eosstsCopy != OS_STS_SUCCESS)
                {
                    OSLOG(1, "OsFileCopy failed...<%s> <%s>", posfileinfo->szFullPath, szNewTarget);
                    eosstsEntry = eosstsCopy;
                }
            }
            else if (eosstsCallback != OS_STS_CANCEL)
            {
                OSLOG(64, "Unexpected callback status: %d", (int)eosstsCallback);
                eosstsEntry = eosstsCallback;
            }
        }
        if (eosstsEntry != OS_STS_SUCCESS && eosstsFirst == OS_STS_SUCCESS)
        {
            eosstsFirst = eosstsEntry;
        }
    } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
    OsFileFindClose(posfileinfo);
    free(posfileinfo);
    return eosstsFirst;
}

// Folders. ----------------------------------------------------------------

EOSSTS OsFileCreateDirectory(const char *a_szDirectory, const void *a_pvSecurityAttributes)
{
    if (!a_szDirectory)
    {
        OSLOG(1, "a_szDirectory is NULL...");
        return OS_STS_FAILURE;
    }
    OsSyncSpinLock(&s_oslockTrace);
    if (!s_blTraceRead)
    {
        s_blTraceRead = true;
        OsFileCfgGetEnv("VPL_TRACE_COSFILE_CREATE", s_szTraceFile, sizeof(s_szTraceFile), "");
        if (s_szTraceFile[0])
        {
            char szExe[OS_PATH_SIZE];
            ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
            szExe[n > 0 ? n : 0] = 0;
            BaseNameWithoutExtension(szExe, s_szProgramName, sizeof(s_szProgramName));
            Dl_info dlinfo;
            if (dladdr((void *)&OsFileCreateDirectory, &dlinfo) && dlinfo.dli_fname)
            {
                BaseNameWithoutExtension(dlinfo.dli_fname, s_szModuleName, sizeof(s_szModuleName));
            }
        }
    }
    OsSyncSpinUnlock(&s_oslockTrace);

    if (OsFileExists(a_szDirectory))
    {
        TraceCreate("exists: %15.15s %15.15s %s\r\n", a_szDirectory, 0, false);
        return OS_STS_FILE_EXISTS;
    }
    OSLOG(4, "Creating directory...<%s>", a_szDirectory);
    char szAbsolute[OS_PATH_SIZE];
    szAbsolute[0] = 0;
    OsFileGetFullPathName(szAbsolute, sizeof(szAbsolute), a_szDirectory);
    if (a_szDirectory[0] && !szAbsolute[0])
    {
        TraceCreate(nullptr, a_szDirectory, ENAMETOOLONG, true);
        return OS_STS_FAILURE;
    }
    // Per-user folders keep the owner's default access. What the shared
    // security attributes grant is settled with them; until then they are
    // accepted and not applied.
    if (ContainsNoCase(szAbsolute, "/users/") || ContainsNoCase(szAbsolute, "/home/"))
    {
        a_pvSecurityAttributes = nullptr;
    }
    (void)a_pvSecurityAttributes;

    // Walk the path part by part; a leading pair of separators stays.
    char szBuilt[OS_PATH_SIZE];
    size_t nBuilt = 0;
    const char *p = szAbsolute;
    while (*p == '/' && nBuilt < 2)
    {
        szBuilt[nBuilt++] = *p++;
    }
    szBuilt[nBuilt] = 0;
    while (*p)
    {
        while (*p == '/')
        {
            p++;
        }
        const char *szPart = p;
        while (*p && *p != '/')
        {
            p++;
        }
        const size_t nPart = (size_t)(p - szPart);
        if (!nPart)
        {
            continue;
        }
        if (nBuilt && szBuilt[nBuilt - 1] != '/')
        {
            szBuilt[nBuilt++] = '/';
        }
        memcpy(szBuilt + nBuilt, szPart, nPart);
        nBuilt += nPart;
        szBuilt[nBuilt] = 0;
        struct stat st;
        if (stat(szBuilt, &st) == 0)
        {
            continue;
        }
        if (mkdir(szBuilt, 0777) != 0)
        {
            int iErrno = errno;
            // Another process may have made it in the meantime.
            if (iErrno == EEXIST && stat(szBuilt, &st) == 0 && S_ISDIR(st.st_mode))
            {
                continue;
            }
            errno = 0;
            TraceCreate(nullptr, a_szDirectory, iErrno, true);
            if (iErrno == ENOENT || iErrno == ENOTDIR)
            {
                return OS_STS_FILE_NOTFOUND;
            }
            if (iErrno == EACCES || iErrno == EPERM || iErrno == EROFS)
            {
                return OS_STS_FILE_ACCESSDENIED;
            }
            return OS_STS_FAILURE;
        }
    }
    TraceCreate("pass:   %15.15s %15.15s %s\r\n", a_szDirectory, 0, false);
    return OS_STS_SUCCESS;
}

// Delete. -----------------------------------------------------------------

EOSSTS OsFileDelete(const char *a_szFilename, EOSFILETYPE a_eosfiletype, bool a_blRecursive, bool a_blPattern)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!posfileinfo)
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_blPattern)
    {
        if (OsFileFindFirst(a_szFilename, posfileinfo) == OS_STS_SUCCESS)
        {
            do
            {
                if (!IsDots(posfileinfo->szName))
                {
                    OsFileDelete(posfileinfo->szFullPath, a_eosfiletype, a_blRecursive, false);
                }
            } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
            OsFileFindClose(posfileinfo);
        }
        free(posfileinfo);
        return OS_STS_SUCCESS;
    }
    if (strchr(a_szFilename, '*'))
    {
        OSLOG(4, "we don't support deleting with wildcards...");
        free(posfileinfo);
        return OS_STS_BADARG;
    }
    OSLOG(4, "Delete: <%s> %d %d", a_szFilename, (int)a_eosfiletype, (int)a_blRecursive);
    if (!OsFileExists(a_szFilename))
    {
        free(posfileinfo);
        return OS_STS_SUCCESS;
    }
    if (OsFileGetFileInfo(a_szFilename, posfileinfo) != OS_STS_SUCCESS)
    {
        free(posfileinfo);
        return OS_STS_FAILURE;
    }
    const EOSFILETYPE eosfiletypeFound = posfileinfo->eosfiletype;
    if (a_eosfiletype != OS_FILETYPE_UNKNOWN && a_eosfiletype != eosfiletypeFound)
    {
        free(posfileinfo);
        return OS_STS_FAILURE;
    }
    char szPath[OS_PATH_SIZE];
    OsFilePathCopy(szPath, sizeof(szPath), a_szFilename);
    OsFilePathRemoveTrailingSlash(szPath);
    struct stat st;
    const bool blStat = lstat(szPath, &st) == 0;
    const bool blLink = blStat && S_ISLNK(st.st_mode);
    if (blLink || eosfiletypeFound == OS_FILETYPE_FILE)
    {
        // A link goes, never what it points to. Removing an entry needs no
        // change of the file's own access here.
        if (unlink(szPath) != 0 && lstat(szPath, &st) == 0)
        {
            OSLOG(4, "DeleteFile failed...%s", szPath);
            eossts = OS_STS_FAILURE;
        }
    }
    else if (eosfiletypeFound == OS_FILETYPE_FOLDER)
    {
        // A folder without write access cannot lose its entries: make it
        // normal before emptying it.
        if (blStat)
        {
            chmod(szPath, (st.st_mode & 07777) | S_IRWXU);
        }
        if (a_blRecursive)
        {
            char szPattern[OS_PATH_SIZE];
            if (JoinPath(szPattern, sizeof(szPattern), szPath, "*") && OsFileFindFirst(szPattern, posfileinfo) == OS_STS_SUCCESS)
            {
                do
                {
                    if (!IsDots(posfileinfo->szName))
                    {
                        eossts = OsFileDelete(posfileinfo->szFullPath, posfileinfo->eosfiletype, true, false);
                    }
                } while (eossts == OS_STS_SUCCESS && OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
                OsFileFindClose(posfileinfo);
            }
        }
        if (eossts == OS_STS_SUCCESS && rmdir(szPath) != 0)
        {
            OSLOG(4, "RemoveDirectory failed...%s", szPath);
            eossts = OS_STS_FAILURE;
        }
    }
    else
    {
        eossts = OS_STS_FAILURE;
    }
    errno = 0;
    free(posfileinfo);
    return eossts;
}

EOSSTS OsFileDeleteFolder(const char *a_szFolder, bool a_blCheckOnly)
{
    const uint64_t u64Work = 51200;
    char *szWork = (char *)OsMemAlloc(u64Work, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "OsFileDeleteFolder");
    if (!szWork)
    {
        return OS_STS_OVERFLOW;
    }
    char *szName = szWork;
    szName[0] = 0;
    if (a_szFolder)
    {
        OsFilePathCopy(szName, OS_PATH_SIZE, a_szFolder);
    }
    OsFilePathClean(szName, OS_PATH_SEPARATOR);
    size_t n = strlen(szName);
    while (n > 0 && (szName[n - 1] == '/' || szName[n - 1] == '\\'))
    {
        szName[--n] = 0;
    }
    const char *szLast = strrchr(szName, '/');
    szLast = szLast ? szLast + 1 : szName;
    EOSSTS eossts;
    if (!szName[0] || strcmp(szLast, ".") == 0 || strcmp(szLast, "..") == 0 || strchr(szName, '*') || strchr(szName, '?') ||
        szName[n - 1] == ':' || strcmp(szName, "/opt") == 0 || strcmp(szName, "/usr") == 0 || strcmp(szName, "/var") == 0)
    {
        eossts = OS_STS_FILE_ACCESSDENIED;
    }
    else
    {
        struct stat st;
        if (stat(szName, &st) != 0 && lstat(szName, &st) != 0)
        {
            eossts = OS_STS_SUCCESS;
        }
        else if (!S_ISDIR(st.st_mode))
        {
            eossts = OS_STS_FILE_ACCESSDENIED;
        }
        else if (a_blCheckOnly)
        {
            eossts = OS_STS_SUCCESS;
        }
        else
        {
            eossts = OsFileDelete(szName, OS_FILETYPE_FOLDER, true, false);
        }
    }
    OsMemFree(szWork, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    return eossts;
}

// Existence and finds. ----------------------------------------------------

bool OsFileExists(const char *a_szFilename)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is NULL");
        return false;
    }
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!posfileinfo)
    {
        return false;
    }
    const bool blFound = OsFileFindFirst(a_szFilename, posfileinfo) == OS_STS_SUCCESS;
    OsFileFindClose(posfileinfo);
    free(posfileinfo);
    return blFound;
}

EOSSTS OsFileFindFirst(const char *a_szFilename, OsFileInfo *a_posfileinfo)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (!a_posfileinfo)
    {
        OSLOG(1, "a_posfileinfo is NULL...");
        return OS_STS_BADARG;
    }
    memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    OsFileFindState *pstate = (OsFileFindState *)OsMemQuickAlloc(sizeof(OsFileFindState));
    if (!pstate)
    {
        return OS_STS_FAILURE;
    }
    char szName[OS_PATH_SIZE];
    szName[0] = 0;
    if (strlen(a_szFilename) < sizeof(szName))
    {
        SStrCpy(szName, sizeof(szName), a_szFilename);
    }
    OsFilePathClean(szName, OS_PATH_SEPARATOR);
    size_t n = strlen(szName);
    if (n > 1 && szName[n - 1] == '/')
    {
        szName[--n] = 0;
    }
    if (!n)
    {
        FindStateClose(pstate);
        errno = 0;
        return OS_STS_FILE_NOTFOUND;
    }

    // The folder part keeps its last separator; the root is its own name.
    const char *szLast = strrchr(szName, '/');
    bool blFound = false;
    if (szLast && szLast[1] == 0)
    {
        struct stat st;
        if (stat(szName, &st) == 0 && OsFileLockGetFullPathName(szName, pstate->szFolderAbs, sizeof(pstate->szFolderAbs)))
        {
            pstate->iDots = 2;
            blFound = FillInfo(a_posfileinfo, szName, szName, "");
            SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), pstate->szFolderAbs);
        }
    }
    else
    {
        const char *szPart = szLast ? szLast + 1 : szName;
        const size_t nFolder = (size_t)(szPart - szName);
        memcpy(pstate->szFolder, szName, nFolder);
        pstate->szFolder[nFolder] = 0;
        SStrCpy(pstate->szPattern, sizeof(pstate->szPattern), szPart);
        char szFolderAbs[OS_PATH_SIZE];
        if (OsFileLockGetFullPathName(pstate->szFolder[0] ? pstate->szFolder : ".", szFolderAbs, sizeof(szFolderAbs) - 1))
        {
            const size_t nAbs = strlen(szFolderAbs);
            if (nAbs && szFolderAbs[nAbs - 1] != '/')
            {
                SStrCat(szFolderAbs, sizeof(szFolderAbs), "/");
            }
            SStrCpy(pstate->szFolderAbs, sizeof(pstate->szFolderAbs), szFolderAbs);
            if (OsFileHasWildcard(szPart))
            {
                pstate->pdir = opendir(pstate->szFolder[0] ? pstate->szFolder : ".");
                if (pstate->pdir)
                {
                    blFound = FindStateNext(pstate, a_posfileinfo);
                }
            }
            else
            {
                pstate->iDots = 2;
                blFound = FillInfo(a_posfileinfo, szName, szPart, pstate->szFolderAbs);
            }
        }
    }
    if (!blFound)
    {
        FindStateClose(pstate);
        memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
        errno = 0;
        return OS_STS_FILE_NOTFOUND;
    }
    a_posfileinfo->hFind = pstate;
    return OS_STS_SUCCESS;
}

EOSSTS OsFileFindNext(OsFileInfo *a_posfileinfo)
{
    if (!a_posfileinfo)
    {
        OSLOG(1, "a_posfileinfo is NULL...");
        return OS_STS_BADARG;
    }
    OsFileFindState *pstate = (OsFileFindState *)a_posfileinfo->hFind;
    if (!pstate)
    {
        return OS_STS_FILE_NOTFOUND;
    }
    if (FindStateNext(pstate, a_posfileinfo))
    {
        return OS_STS_SUCCESS;
    }
    errno = 0;
    FindStateClose(pstate);
    a_posfileinfo->hFind = nullptr;
    return OS_STS_FILE_NOTFOUND;
}

EOSSTS OsFileFindClose(OsFileInfo *a_posfileinfo)
{
    if (!a_posfileinfo)
    {
        OSLOG(1, "a_posfileinfo is NULL...");
        return OS_STS_BADARG;
    }
    FindStateClose((OsFileFindState *)a_posfileinfo->hFind);
    memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetFileInfo(const char *a_szFilename, OsFileInfo *a_posfileinfo)
{
    if (!a_szFilename || !a_szFilename[0] || !a_posfileinfo || !OsFileExists(a_szFilename))
    {
        return OS_STS_FILE_NOTFOUND;
    }
    EOSSTS eossts = OsFileFindFirst(a_szFilename, a_posfileinfo);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "OsFileFindFirst failed...%d", (int)eossts);
        return eossts;
    }
    FindStateClose((OsFileFindState *)a_posfileinfo->hFind);
    a_posfileinfo->hFind = nullptr;
    return OS_STS_SUCCESS;
}

// Access, times and the current folder. -----------------------------------

EOSSTS OsFileSetFileAccess(const char *a_szFilename, EOSFILEACCESS a_eosfileaccess, bool a_blRecursive, int32_t a_i32Depth)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    char szName[OS_PATH_SIZE];
    SStrCpy(szName, sizeof(szName), a_szFilename);
    size_t n = strlen(szName);
    while (n > 0 && (szName[n - 1] == '/' || szName[n - 1] == '\\'))
    {
        szName[--n] = 0;
    }
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!posfileinfo)
    {
        return OS_STS_FAILURE;
    }
    if (OsFileGetFileInfo(szName, posfileinfo) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Can't find file to set its access: %s", szName);
        free(posfileinfo);
        return OS_STS_FILE_NOTFOUND;
    }
    if (posfileinfo->eosfiletype == OS_FILETYPE_FOLDER && a_blRecursive)
    {
        char szPattern[OS_PATH_SIZE];
        if (JoinPath(szPattern, sizeof(szPattern), szName, "*") && OsFileFindFirst(szPattern, posfileinfo) == OS_STS_SUCCESS)
        {
            do
            {
                struct stat stLink;
                // Links are passed over: a change through them would reach
                // files outside the tree.
                if (!IsDots(posfileinfo->szName) && !(lstat(posfileinfo->szFullPath, &stLink) == 0 && S_ISLNK(stLink.st_mode)))
                {
                    OsFileSetFileAccess(posfileinfo->szFullPath, a_eosfileaccess, true, a_i32Depth + 1);
                }
            } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
            OsFileFindClose(posfileinfo);
        }
    }
    free(posfileinfo);
    if (a_eosfileaccess != OS_FILEACCESS_READ && a_eosfileaccess != OS_FILEACCESS_READWRITE)
    {
        OSLOG(4, "Invalid file access for SetFileAccess: %d", (int)a_eosfileaccess);
        return OS_STS_BADARG;
    }
    struct stat st;
    if (stat(szName, &st) != 0)
    {
        return OS_STS_FAILURE;
    }
    mode_t mode = st.st_mode & 07777;
    mode = (a_eosfileaccess == OS_FILEACCESS_READ) ? (mode_t)(mode & ~0222) : (mode_t)(mode | S_IWUSR);
    return chmod(szName, mode) == 0 ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

EOSSTS OsFileSetFileTimes(const char *a_szFilename, const OsTimeRecord *a_postimerecordAccessed, const OsTimeRecord *a_postimerecordModified)
{
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!posfileinfo)
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OsFileGetFileInfo(a_szFilename, posfileinfo);
    const bool blFolder = posfileinfo->eosfiletype == OS_FILETYPE_FOLDER;
    free(posfileinfo);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "OsFileGetFileInfo failed...");
        return eossts;
    }
    COsFile *posfile = OsMemNew(COsFile);
    if (!posfile)
    {
        OSLOG(1, "OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    eossts = posfile->Open(a_szFilename, blFolder ? OS_FILEOPEN_FOLDER : OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Open failed...%d", (int)eossts);
        OsMemDelete(posfile);
        return OS_STS_FAILURE;
    }
    eossts = posfile->SetFileTimes(a_postimerecordAccessed, a_postimerecordModified);
    posfile->Close();
    OsMemDelete(posfile);
    return eossts;
}

EOSSTS OsFileSetFolderAccess(const char *a_szFolder, int32_t a_i32Kind)
{
    // Sharing a folder between the machine's users belongs to the host layer.
    return OsCfgSetFolderAccess(a_szFolder, a_i32Kind) == 0 ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

EOSSTS OsFileSetCurrentDirectory(const char *a_szDirectory)
{
    if (!a_szDirectory)
    {
        OSLOG(1, "a_szDirectory is NULL...");
        return OS_STS_BADARG;
    }
    if (chdir(a_szDirectory) != 0)
    {
        errno = 0;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetCurrentDirectory(char *a_szDirectory, uint64_t a_u64Size)
{
    char szCwd[OS_PATH_SIZE];
    if (!a_szDirectory || !getcwd(szCwd, sizeof(szCwd)))
    {
        return OS_STS_FAILURE;
    }
    if (a_u64Size < strlen(szCwd) + 1)
    {
        return OS_STS_OVERFLOW;
    }
    SStrCpy(a_szDirectory, a_u64Size, szCwd);
    return OS_STS_SUCCESS;
}

bool OsFileEnablePrivilege(void *, const char *, bool)
{
    // A process's rights here come from its user and groups; there are no
    // named privileges in a token to switch on or off, so none is adjusted.
    return false;
}
