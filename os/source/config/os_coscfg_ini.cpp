// ini files: the "const.ini" loader of the store and the profile cache that keeps
// up to eight ini-style files in memory for single-key reads and writes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "os_cosfile_internal.h"
#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

#define OS_CFG_PROFILES 8
#define OS_CFG_PROFILESIZE 8192

namespace
{
// One cached file: its lines, each ended by one zero byte, then zero bytes to
// the end of the area (an empty line therefore marks the end of the text).
struct OsCfgProfile
{
    bool blDirty;
    // Only the first part of the file is here (it is longer than the text area
    // or holds a zero byte), so the entry may be read but never changed or
    // written back.
    bool blPartial;
    uint64_t u64LastWrite; // last-write time when loaded (100 ns since 1601)
    uint64_t u64Size;      // and the size, so a change within one tick shows too
    uint64_t u64Device;    // and the file itself, which a writer replaces whole
    uint64_t u64Inode;
    char szPath[OS_CFG_PATHSIZE];
    char szText[OS_CFG_PROFILESIZE];
};

OsCfgProfile s_aoscfgprofile[OS_CFG_PROFILES];
OsSpinLock s_u64ProfileLock = 0;

// How long a write-back or a load waits for another process's lock of the file.
const int32_t s_i32ProfileLockTimeoutMs = 10000;

// A change made in an entry that is still to be written back. Writing back replays the
// changes on the file as it is then, so that what other processes wrote into
// it since it was cached stays.
struct OsCfgProfileChange
{
    bool blDelete;
    std::string strSection;
    std::string strKey;
    std::string strValue;
};

// The changes of each entry; made once and never freed, so that a write-back
// at the process's end does not meet an already destroyed list.
std::vector<OsCfgProfileChange> *CfgProfileChanges(const OsCfgProfile *a_posprofile)
{
    static std::vector<OsCfgProfileChange> *s_avecoscfgprofilechange = new std::vector<OsCfgProfileChange>[OS_CFG_PROFILES];
    if (a_posprofile < s_aoscfgprofile || a_posprofile >= s_aoscfgprofile + OS_CFG_PROFILES)
    {
        return nullptr;
    }
    return &s_avecoscfgprofilechange[a_posprofile - s_aoscfgprofile];
}

uint64_t CfgFileTime(const struct stat &a_st)
{
    // The system's file time: 100 ns units since 1601.
    return (uint64_t)a_st.st_mtim.tv_sec * 10000000ull + (uint64_t)a_st.st_mtim.tv_nsec / 100ull + 116444736000000000ull;
}

// Opens a file for reading and writing, else for reading only; -1 when neither.
int CfgProfileOpen(const char *a_szPath, bool *a_pblReadOnly)
{
    *a_pblReadOnly = false;
    int iFd = open(a_szPath, O_RDWR | O_CLOEXEC);
    if (iFd < 0 && errno != ENOENT)
    {
        iFd = open(a_szPath, O_RDONLY | O_CLOEXEC);
        *a_pblReadOnly = iFd >= 0;
    }
    return iFd;
}

// The offset just past the last line: the first place where a line would start
// with a zero byte, or the end of the area.
size_t CfgProfileEnd(const char *a_szText)
{
    size_t sizet = 0;
    while (sizet < OS_CFG_PROFILESIZE && a_szText[sizet])
    {
        sizet += strnlen(a_szText + sizet, OS_CFG_PROFILESIZE - sizet) + 1;
    }
    return sizet > OS_CFG_PROFILESIZE ? OS_CFG_PROFILESIZE : sizet;
}

// The next line after the one at a_sizet, or the end of the text.
size_t CfgProfileNext(const char *a_szText, size_t a_sizet)
{
    size_t sizet = a_sizet + strnlen(a_szText + a_sizet, OS_CFG_PROFILESIZE - a_sizet) + 1;
    return sizet > OS_CFG_PROFILESIZE ? OS_CFG_PROFILESIZE : sizet;
}

bool CfgProfileAtEnd(const char *a_szText, size_t a_sizet)
{
    return a_sizet >= OS_CFG_PROFILESIZE || !a_szText[a_sizet];
}

void CfgProfileClear(OsCfgProfile *a_posprofile)
{
    memset(a_posprofile, 0, sizeof(*a_posprofile));
    std::vector<OsCfgProfileChange> *pvec = CfgProfileChanges(a_posprofile);
    if (pvec)
    {
        std::vector<OsCfgProfileChange>().swap(*pvec);
    }
}

bool CfgSameFile(const struct stat &a_st, const OsCfgProfile *a_posprofile)
{
    return CfgFileTime(a_st) == a_posprofile->u64LastWrite && (uint64_t)a_st.st_size == a_posprofile->u64Size &&
           (uint64_t)a_st.st_dev == a_posprofile->u64Device && (uint64_t)a_st.st_ino == a_posprofile->u64Inode;
}

void CfgKeepFile(OsCfgProfile *a_posprofile, const struct stat &a_st)
{
    a_posprofile->u64LastWrite = CfgFileTime(a_st);
    a_posprofile->u64Size = (uint64_t)a_st.st_size;
    a_posprofile->u64Device = (uint64_t)a_st.st_dev;
    a_posprofile->u64Inode = (uint64_t)a_st.st_ino;
}

// Opens the file (creating it when asked, else for reading and writing or for
// reading only) and takes the lock of byte 0 that the whole-file calls use
// between processes, waiting for it up to the time-out. A writer replaces the
// file by renaming a new one over it while it holds the lock of the old one,
// so a lock obtained on a file that the path no longer names is given up and
// the path opened again. Answers the descriptor with its state in a_pst, or -1
// with errno set (ETIMEDOUT when the lock was not obtained in time).
int CfgProfileOpenLocked(const char *a_szPath, bool a_blCreate, bool *a_pblReadOnly, struct stat *a_pst)
{
    const long lTimeoutUs = (long)s_i32ProfileLockTimeoutMs * 1000L;
    long lWaitedUs = 0;
    long lStepUs = 500;
    for (int iOpens = 0; iOpens < 10000; iOpens++)
    {
        *a_pblReadOnly = false;
        int iFd = a_blCreate ? open(a_szPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666) : CfgProfileOpen(a_szPath, a_pblReadOnly);
        if (iFd < 0)
        {
            return -1;
        }
        struct flock fl;
        memset(&fl, 0, sizeof(fl));
        // A descriptor open for reading only can hold only a shared lock, which
        // still keeps out every writer.
        fl.l_type = *a_pblReadOnly ? F_RDLCK : F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 1;
        int iLocked;
        while ((iLocked = fcntl(iFd, F_OFD_SETLK, &fl)) != 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if ((errno != EAGAIN && errno != EACCES) || lWaitedUs >= lTimeoutUs)
            {
                break;
            }
            // Short steps first: a write-back holds the lock only briefly.
            struct timespec ts = {0, lStepUs * 1000L};
            nanosleep(&ts, nullptr);
            lWaitedUs += lStepUs;
            lStepUs = lStepUs * 2 > 100000 ? 100000 : lStepUs * 2;
        }
        if (iLocked != 0)
        {
            int iErrno = errno;
            close(iFd);
            errno = (iErrno == EAGAIN || iErrno == EACCES) ? ETIMEDOUT : iErrno;
            return -1;
        }
        struct stat stPath;
        if (fstat(iFd, a_pst) != 0)
        {
            int iErrno = errno;
            close(iFd);
            errno = iErrno;
            return -1;
        }
        if (stat(a_szPath, &stPath) == 0 && stPath.st_dev == a_pst->st_dev && stPath.st_ino == a_pst->st_ino)
        {
            return iFd;
        }
        close(iFd);
    }
    errno = ETIMEDOUT;
    return -1;
}

int CfgProfileFind(const char *a_szPath)
{
    for (int ii = 0; ii < OS_CFG_PROFILES; ii++)
    {
        if (s_aoscfgprofile[ii].szPath[0] && !strcasecmp(s_aoscfgprofile[ii].szPath, a_szPath))
        {
            return ii;
        }
    }
    return -1;
}

// Reads the open file into the entry's text; the entry is clear and holds its
// path.
EOSSTS CfgProfileRead(OsCfgProfile *a_posprofile, int a_iFd, const struct stat &a_st)
{
    const char *szPath = a_posprofile->szPath;
    const int iFd = a_iFd;
    ssize_t ssizeRead = 0;
    size_t sizetRead = 0;
    bool blReadFailed = !S_ISREG(a_st.st_mode);
    while (!blReadFailed && sizetRead < OS_CFG_PROFILESIZE)
    {
        ssizeRead = read(iFd, a_posprofile->szText + sizetRead, OS_CFG_PROFILESIZE - sizetRead);
        if (ssizeRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssizeRead <= 0)
        {
            blReadFailed = ssizeRead < 0;
            break;
        }
        sizetRead += (size_t)ssizeRead;
    }
    // One byte more tells whether the file is longer than the area.
    char chMore = 0;
    bool blMore = !blReadFailed && sizetRead == OS_CFG_PROFILESIZE && read(iFd, &chMore, 1) == 1;
    if (blReadFailed)
    {
        errno = 0;
        return OS_STS_FAILURE;
    }
    CfgKeepFile(a_posprofile, a_st);

    char *pszText = a_posprofile->szText;
    size_t sizetStart = 0;
    if (sizetRead >= 3 && (unsigned char)pszText[0] == 0xEF && (unsigned char)pszText[1] == 0xBB && (unsigned char)pszText[2] == 0xBF)
    {
        sizetStart = 3;
    }
    // Compact in place: CRs go, a LF ends a non-empty line, empty lines vanish.
    size_t sizetOut = 0;
    bool blLineStart = true;
    size_t sizet = sizetStart;
    for (; sizet < sizetRead && pszText[sizet]; sizet++)
    {
        char ch = pszText[sizet];
        if (ch == '\r')
        {
            continue;
        }
        if (ch == '\n')
        {
            if (!blLineStart)
            {
                pszText[sizetOut++] = 0;
                blLineStart = true;
            }
            continue;
        }
        pszText[sizetOut++] = ch;
        blLineStart = false;
    }
    // A last line without its end: complete it when there is room and the file
    // ends here; otherwise it was cut by the area and is left out.
    if (!blLineStart && (blMore || sizetOut >= OS_CFG_PROFILESIZE))
    {
        blMore = true;
        while (sizetOut > 0 && pszText[sizetOut - 1])
        {
            sizetOut--;
        }
    }
    memset(pszText + sizetOut, 0, OS_CFG_PROFILESIZE - sizetOut);
    if (blMore)
    {
        a_posprofile->blPartial = true;
        OSLOG(1, "profile is larger than %d bytes, kept read-only...<%s>", OS_CFG_PROFILESIZE, szPath);
    }
    else if (sizet < sizetRead)
    {
        // A zero byte ends the text (a UTF-16 file has one in its first
        // character): what follows it is not in the entry, so writing the
        // entry back would drop it.
        a_posprofile->blPartial = true;
        OSLOG(1, "profile holds a zero byte, kept read-only...<%s>", szPath);
    }
    return OS_STS_SUCCESS;
}

// Loads a file into a free entry, under the file's lock, so that a writer that
// rewrites the file in place is never read half-way. A missing file leaves the
// entry holding the path with an empty text, so that writes create the file; a
// file that exists but cannot be read frees the entry again, so that nothing
// written later can replace the real file with an empty one.
EOSSTS CfgProfileLoad(OsCfgProfile *a_posprofile, const char *a_szPath)
{
    CfgProfileClear(a_posprofile);
    SStrCpy(a_posprofile->szPath, sizeof(a_posprofile->szPath), a_szPath);
    bool blReadOnly = false;
    struct stat st;
    int iFd = CfgProfileOpenLocked(a_szPath, false, &blReadOnly, &st);
    if (iFd < 0)
    {
        if (errno == ETIMEDOUT)
        {
            OSLOG(4, "Lock timeout...<%s>", a_szPath);
        }
        if (errno != ENOENT)
        {
            CfgProfileClear(a_posprofile);
        }
        errno = 0;
        return OS_STS_FAILURE;
    }
    if (blReadOnly)
    {
        OSLOG(4, "profile opened readonly...<%s>", a_szPath);
    }
    EOSSTS eossts = CfgProfileRead(a_posprofile, iFd, st);
    close(iFd);
    if (eossts != OS_STS_SUCCESS)
    {
        CfgProfileClear(a_posprofile);
    }
    return eossts;
}

// The line "[section]" (any case), or the end of the text.
size_t CfgProfileFindSection(const char *a_szText, const char *a_szSection)
{
    char szSection[OS_CFG_PATHSIZE];
    SStrPrintf(szSection, sizeof(szSection), "[%s]", a_szSection);
    size_t sizet = 0;
    for (; !CfgProfileAtEnd(a_szText, sizet); sizet = CfgProfileNext(a_szText, sizet))
    {
        if (szSection[0] && !strcasecmp(a_szText + sizet, szSection))
        {
            break;
        }
    }
    return sizet;
}

// Opens a gap of a_sizetGap bytes at a_sizetAt (moving the lines after it down);
// false, changing nothing, when the text would no longer fit the area with its
// closing zero byte.
bool CfgProfileGap(char *a_szText, size_t a_sizetAt, size_t a_sizetGap)
{
    size_t sizetEnd = CfgProfileEnd(a_szText);
    if (sizetEnd + a_sizetGap >= OS_CFG_PROFILESIZE)
    {
        return false;
    }
    memmove(a_szText + a_sizetAt + a_sizetGap, a_szText + a_sizetAt, sizetEnd - a_sizetAt);
    return true;
}

// Inserts the line "a_szA" + "a_szB" (and its zero byte) at a_sizetAt.
bool CfgProfileInsertLine(char *a_szText, size_t a_sizetAt, const char *a_szA, const char *a_szB)
{
    size_t sizetA = strlen(a_szA);
    size_t sizetB = strlen(a_szB);
    if (!CfgProfileGap(a_szText, a_sizetAt, sizetA + sizetB + 1))
    {
        return false;
    }
    memcpy(a_szText + a_sizetAt, a_szA, sizetA);
    memcpy(a_szText + a_sizetAt + sizetA, a_szB, sizetB);
    a_szText[a_sizetAt + sizetA + sizetB] = 0;
    return true;
}

// Removes a_sizetCount bytes at a_sizetAt, moving the rest up and clearing the
// freed tail.
void CfgProfileRemove(char *a_szText, size_t a_sizetAt, size_t a_sizetCount)
{
    size_t sizetEnd = CfgProfileEnd(a_szText);
    memmove(a_szText + a_sizetAt, a_szText + a_sizetAt + a_sizetCount, sizetEnd - a_sizetAt - a_sizetCount);
    memset(a_szText + sizetEnd - a_sizetCount, 0, a_sizetCount);
}

bool CfgHasLineBreak(const char *a_sz)
{
    return a_sz && strpbrk(a_sz, "\r\n");
}

// True when "[section]" and "key=" fit the names' buffers: a cut name would
// match or write another line.
bool CfgProfileNamesFit(const char *a_szSection, const char *a_szKey)
{
    return strlen(a_szSection) + 2 < OS_CFG_PATHSIZE && strlen(a_szKey) + 1 < OS_CFG_PATHSIZE;
}

// Sets a key in a text: replaced in place, added after the section's last key
// line, or added with a new section at the end. False, changing nothing, when
// it does not fit or the key is empty.
bool CfgProfileApplySet(char *a_pszText, const char *a_szSection, const char *a_szKey, const char *a_szValue, const char *a_szPath)
{
    if (!CfgProfileNamesFit(a_szSection, a_szKey))
    {
        OSLOG(1, "bad key...<%s>", a_szPath);
        return false;
    }
    char *pszText = a_pszText;
    size_t sizetSection = CfgProfileFindSection(pszText, a_szSection);
    char szPrefix[OS_CFG_PATHSIZE];
    SStrPrintf(szPrefix, sizeof(szPrefix), "%s=", a_szKey);
    if (CfgProfileAtEnd(pszText, sizetSection))
    {
        // New section at the end: its line and the key line, or nothing.
        char szSection[OS_CFG_PATHSIZE];
        SStrPrintf(szSection, sizeof(szSection), "[%s]", a_szSection);
        size_t sizetEnd = CfgProfileEnd(pszText);
        if (szSection[0] && szPrefix[0] && a_szKey[0] &&
            sizetEnd + strlen(szSection) + 1 + strlen(szPrefix) + strlen(a_szValue) + 1 < OS_CFG_PROFILESIZE)
        {
            CfgProfileInsertLine(pszText, sizetEnd, szSection, "");
            CfgProfileInsertLine(pszText, CfgProfileEnd(pszText), szPrefix, a_szValue);
            return true;
        }
        OSLOG(1, "profile full...<%s>", a_szPath);
        return false;
    }
    if (!a_szKey[0] || !szPrefix[0])
    {
        OSLOG(1, "bad key...<%s>", a_szPath);
        return false;
    }
    size_t sizetPrefix = strlen(szPrefix);
    size_t sizetAfter = CfgProfileNext(pszText, sizetSection); // after the last key line
    size_t sizetLine = CfgProfileNext(pszText, sizetSection);
    for (; !CfgProfileAtEnd(pszText, sizetLine) && pszText[sizetLine] != '['; sizetLine = CfgProfileNext(pszText, sizetLine))
    {
        const char *pszLine = pszText + sizetLine;
        if (!strncasecmp(pszLine, szPrefix, sizetPrefix))
        {
            // Replace the value in place.
            size_t sizetValueAt = sizetLine + sizetPrefix;
            size_t sizetOld = strlen(pszText + sizetValueAt);
            size_t sizetNew = strlen(a_szValue);
            if (sizetNew > sizetOld && !CfgProfileGap(pszText, sizetValueAt, sizetNew - sizetOld))
            {
                OSLOG(1, "profile full...<%s>", a_szPath);
                return false;
            }
            if (sizetNew < sizetOld)
            {
                CfgProfileRemove(pszText, sizetValueAt, sizetOld - sizetNew);
            }
            memcpy(pszText + sizetValueAt, a_szValue, sizetNew);
            return true;
        }
        if (pszLine[0] != ';' && strchr(pszLine, '='))
        {
            sizetAfter = CfgProfileNext(pszText, sizetLine);
        }
    }
    // Before the next section: after the section's last key line; at the end
    // of the text: at the end.
    size_t sizetAt = CfgProfileAtEnd(pszText, sizetLine) ? sizetLine : sizetAfter;
    if (!CfgProfileInsertLine(pszText, sizetAt, szPrefix, a_szValue))
    {
        OSLOG(1, "profile full...<%s>", a_szPath);
        return false;
    }
    return true;
}

// Removes a key from a text; a missing section or key is no failure, an empty
// key is. a_pblChanged tells whether a line went.
bool CfgProfileApplyDelete(char *a_pszText, const char *a_szSection, const char *a_szKey, const char *a_szPath, bool *a_pblChanged)
{
    char *pszText = a_pszText;
    *a_pblChanged = false;
    if (!CfgProfileNamesFit(a_szSection, a_szKey))
    {
        OSLOG(1, "bad key...<%s>", a_szPath);
        return false;
    }
    size_t sizetSection = CfgProfileFindSection(pszText, a_szSection);
    char szPrefix[OS_CFG_PATHSIZE];
    SStrPrintf(szPrefix, sizeof(szPrefix), "%s=", a_szKey);
    size_t sizetPrefix = strlen(szPrefix);
    if (CfgProfileAtEnd(pszText, sizetSection))
    {
        return true;
    }
    if (sizetPrefix < 2)
    {
        OSLOG(1, "bad key...<%s>", a_szPath);
        return false;
    }
    for (size_t sizetLine = CfgProfileNext(pszText, sizetSection);
         !CfgProfileAtEnd(pszText, sizetLine) && pszText[sizetLine] != '['; sizetLine = CfgProfileNext(pszText, sizetLine))
    {
        if (!strncasecmp(pszText + sizetLine, szPrefix, sizetPrefix))
        {
            CfgProfileRemove(pszText, sizetLine, CfgProfileNext(pszText, sizetLine) - sizetLine);
            *a_pblChanged = true;
            break;
        }
    }
    return true;
}

// Keeps a change for the write-back. A key set again keeps its first place in
// the list, so that replaying adds new keys in the order they were first set;
// a deleted key needs none of its earlier changes.
void CfgProfileRecord(OsCfgProfile *a_posprofile, bool a_blDelete, const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    std::vector<OsCfgProfileChange> *pvec = CfgProfileChanges(a_posprofile);
    if (!pvec)
    {
        return;
    }
    auto Same = [&](const OsCfgProfileChange &a_change) {
        return !strcasecmp(a_change.strSection.c_str(), a_szSection) && !strcasecmp(a_change.strKey.c_str(), a_szKey);
    };
    if (a_blDelete)
    {
        std::erase_if(*pvec, Same);
    }
    else
    {
        for (auto it = pvec->rbegin(); it != pvec->rend(); ++it)
        {
            if (Same(*it))
            {
                if (!it->blDelete)
                {
                    it->strValue = a_szValue;
                    return;
                }
                break;
            }
        }
    }
    pvec->push_back(OsCfgProfileChange{a_blDelete, a_szSection, a_szKey, a_blDelete ? "" : a_szValue});
}

// Writes one entry back; the caller holds the cache lock (or runs alone).
// Under the file's lock the file is read again and the entry's changes are
// made on it, so that keys that another process wrote since are kept.
EOSSTS CfgProfileWriteBack(OsCfgProfile *a_posprofile)
{
    if (!a_posprofile->blDirty)
    {
        return OS_STS_SUCCESS;
    }
    if (a_posprofile->blPartial)
    {
        OSLOG(1, "profile is only partly cached, not written...<%s>", a_posprofile->szPath);
        return OS_STS_FAILURE;
    }
    bool blReadOnly = false;
    struct stat st;
    int iFd = CfgProfileOpenLocked(a_posprofile->szPath, true, &blReadOnly, &st);
    if (iFd < 0)
    {
        if (errno == ETIMEDOUT)
        {
            OSLOG(4, "Lock timeout...<%s>", a_posprofile->szPath);
        }
        else
        {
            OSLOG(4, "Could not truncate the file, it might be readonly...<%s>", a_posprofile->szPath);
        }
        errno = 0;
        return OS_STS_FAILURE;
    }
    // The file as it is now, with this entry's changes made on it.
    OsCfgProfile *posprofileNow = (OsCfgProfile *)OsMemQuickAlloc(sizeof(OsCfgProfile));
    // Each line gains at most CR LF and an empty line: three times the area holds it.
    static const size_t sizetOutput = OS_CFG_PROFILESIZE * 3;
    char *pszOutput = (char *)OsMemQuickAlloc(sizetOutput);
    bool blOk = posprofileNow && pszOutput;
    if (!blOk)
    {
        OSLOG(1, "allocation failed...<%s>", a_posprofile->szPath);
    }
    if (blOk)
    {
        memset(posprofileNow, 0, sizeof(*posprofileNow));
        SStrCpy(posprofileNow->szPath, sizeof(posprofileNow->szPath), a_posprofile->szPath);
        blOk = CfgProfileRead(posprofileNow, iFd, st) == OS_STS_SUCCESS;
        if (!blOk)
        {
            OSLOG(1, "profile write failed...<%s>", a_posprofile->szPath);
        }
        else if (posprofileNow->blPartial)
        {
            OSLOG(1, "profile is only partly cached, not written...<%s>", a_posprofile->szPath);
            blOk = false;
        }
    }
    std::vector<OsCfgProfileChange> *pvec = CfgProfileChanges(a_posprofile);
    if (blOk && pvec)
    {
        for (const OsCfgProfileChange &change : *pvec)
        {
            bool blChanged = false;
            blOk = change.blDelete ? CfgProfileApplyDelete(posprofileNow->szText, change.strSection.c_str(), change.strKey.c_str(), a_posprofile->szPath, &blChanged)
                                   : CfgProfileApplySet(posprofileNow->szText, change.strSection.c_str(), change.strKey.c_str(), change.strValue.c_str(), a_posprofile->szPath);
            if (!blOk)
            {
                break;
            }
        }
    }
    else if (blOk)
    {
        // An entry outside the cache has no list: its text is the change.
        memcpy(posprofileNow->szText, a_posprofile->szText, sizeof(posprofileNow->szText));
    }
    size_t sizetOut = 0;
    if (blOk)
    {
        // The whole file is made first and written at once: each line with CR LF,
        // an empty line between sections and before a comment that follows keys.
        int iSections = 0;
        bool blKeyMark = false;
        const char *pszText = posprofileNow->szText;
        for (size_t sizet = 0; !CfgProfileAtEnd(pszText, sizet); sizet = CfgProfileNext(pszText, sizet))
        {
            const char *pszLine = pszText + sizet;
            size_t sizetLine = strnlen(pszLine, OS_CFG_PROFILESIZE - sizet);
            bool blSection = pszLine[0] == '[';
            bool blKey = pszLine[0] != ';' && memchr(pszLine, '=', sizetLine);
            if (blSection)
            {
                iSections++;
            }
            if ((!blKey || iSections >= 2) && (blKeyMark || iSections >= 2))
            {
                memcpy(pszOutput + sizetOut, "\r\n", 2);
                sizetOut += 2;
                iSections = blSection ? 1 : 0;
                blKeyMark = false;
            }
            memcpy(pszOutput + sizetOut, pszLine, sizetLine);
            sizetOut += sizetLine;
            memcpy(pszOutput + sizetOut, "\r\n", 2);
            sizetOut += 2;
            if (blKey && iSections < 2)
            {
                blKeyMark = true;
            }
        }
        struct stat stNew;
        bool blNoTemporary = false;
        blOk = OsFileReplaceContent(a_posprofile->szPath, st, pszOutput, sizetOut, false, false, &stNew, &blNoTemporary);
        if (!blOk)
        {
            OSLOG(1, "profile write failed...<%s>", a_posprofile->szPath);
        }
        else
        {
            memcpy(a_posprofile->szText, posprofileNow->szText, sizeof(a_posprofile->szText));
            CfgKeepFile(a_posprofile, stNew);
            a_posprofile->blDirty = false;
            if (pvec)
            {
                std::vector<OsCfgProfileChange>().swap(*pvec);
            }
        }
    }
    // Closing the old file lets go of its lock, after the new one is in place.
    close(iFd);
    free(posprofileNow);
    free(pszOutput);
    if (!blOk)
    {
        errno = 0;
        return OS_STS_FAILURE;
    }
    OSLOG(4, "profile successfully written...<%s>", a_posprofile->szPath);
    return OS_STS_SUCCESS;
}

// Finds or loads the entry for a write or a delete; the lock is held.
OsCfgProfile *CfgProfileForChange(const char *a_szPath)
{
    // Not cached, or cached without changes of ours: (re)read it first, so that
    // a file created or changed on disk since is changed as it is now.
    int iEntry = CfgProfileFind(a_szPath);
    if (iEntry < 0 || !s_aoscfgprofile[iEntry].blDirty)
    {
        char szScratch[16];
        COsCfgImpl::ProfileRead(a_szPath, "???", "???", szScratch, sizeof(szScratch), false);
        iEntry = CfgProfileFind(a_szPath);
    }
    if (iEntry < 0)
    {
        OSLOG(1, "failed to create profile...<%s>", a_szPath);
        return nullptr;
    }
    OsCfgProfile *posprofile = &s_aoscfgprofile[iEntry];
    if (posprofile->blPartial)
    {
        OSLOG(1, "profile is only partly cached, not changed...<%s>", a_szPath);
        return nullptr;
    }
    return posprofile;
}
} // namespace

// ---------------------------------------------------------------------------
// "const.ini" into the store
// ---------------------------------------------------------------------------

namespace
{
uint32_t CfgIniFindId(const OsCfgTableEntry *a_poscfgtableentry, uint32_t a_u32EndId, const char *a_szName)
{
    if (!a_poscfgtableentry)
    {
        return 0;
    }
    for (const OsCfgTableEntry *p = a_poscfgtableentry; p->szName && p->u32Id != a_u32EndId; p++)
    {
        if (!strcasecmp(p->szName, a_szName))
        {
            return p->u32Id;
        }
    }
    return 0;
}
} // namespace

EOSSTS COsCfgImpl::LoadIni(COsCfgImpl *a_poscfgimpl, const char *a_szPath, char *a_szFileData)
{
    if (!a_poscfgimpl || !a_szPath || !a_szPath[0] || !a_szFileData)
    {
        return OS_STS_FILE_NOTFOUND;
    }
    int iFd = open(a_szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        errno = 0;
        return OS_STS_FILE_NOTFOUND;
    }
    // Whether other users can read the file: then it holds no secret in clear.
    struct stat stIni;
    const bool blOthersRead = fstat(iFd, &stIni) != 0 || (stIni.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // At most one byte less than the buffer, so the text always ends in a zero
    // byte; one byte more tells whether the file was longer.
    size_t sizetRead = 0;
    bool blFailed = false;
    while (sizetRead < OS_CFG_INISIZE - 1)
    {
        ssize_t ssize = read(iFd, a_szFileData + sizetRead, OS_CFG_INISIZE - 1 - sizetRead);
        if (ssize < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssize <= 0)
        {
            blFailed = ssize < 0;
            break;
        }
        sizetRead += (size_t)ssize;
    }
    char chMore = 0;
    bool blMore = !blFailed && sizetRead == OS_CFG_INISIZE - 1 && read(iFd, &chMore, 1) == 1;
    close(iFd);
    if (blFailed)
    {
        memset(a_szFileData, 0, OS_CFG_INISIZE);
        OSLOG(1, "ReadFile failed...<%s>", a_szPath);
        errno = 0;
        return OS_STS_FAILURE;
    }
    a_szFileData[sizetRead] = 0;
    if (blMore)
    {
        // The line that the buffer cut in two is left out: a cut value would
        // otherwise land in the store as if it were whole.
        char *pszLastBreak = nullptr;
        for (char *psz = a_szFileData + sizetRead; psz > a_szFileData; psz--)
        {
            if (psz[-1] == '\n' || psz[-1] == '\r')
            {
                pszLastBreak = psz;
                break;
            }
        }
        size_t sizetKeep = pszLastBreak ? (size_t)(pszLastBreak - a_szFileData) : 0;
        memset(a_szFileData + sizetKeep, 0, OS_CFG_INISIZE - sizetKeep);
        OSLOG(1, "const.ini is larger than %d bytes, its end is ignored...<%s>", OS_CFG_INISIZE - 1, a_szPath);
    }

    COsCfgImpl *p = a_poscfgimpl;
    uint32_t u32Section = 0;
    uint32_t u32ProgramSection = 0;
    char *pszContext = nullptr;
    for (char *pszLine = SStrTok(a_szFileData, "\r\n", &pszContext); pszLine; pszLine = SStrTok(nullptr, "\r\n", &pszContext))
    {
        if (!pszLine[0] || pszLine[0] == ';')
        {
            continue;
        }
        if (pszLine[0] == '[')
        {
            char *pszName = pszLine + 1;
            char *pszClose = strchr(pszName, ']');
            if (pszClose)
            {
                *pszClose = 0;
            }
            u32Section = CfgIniFindId(g_aoscfgtableentrySection, 0, pszName);
            u32ProgramSection = p->m_pszProgramValue ? CfgIniFindId(p->m_poscfgtableentrySection, OS_CFG_PROGRAMID_END, pszName) : 0;
            continue;
        }
        char *pszEqual = strchr(pszLine, '=');
        if (!pszEqual || (!u32Section && !u32ProgramSection))
        {
            continue;
        }
        *pszEqual = 0;
        const char *szValue = pszEqual + 1;
        while (*szValue == ' ' || *szValue == '\t')
        {
            szValue++;
        }
        if (u32Section)
        {
            uint32_t u32Tag = CfgIniFindId(g_aoscfgtableentryTag, 0, pszLine);
            if (u32Tag >= OS_CFGTAG_PDFRASTERPFXPASSWORD00 && u32Tag <= OS_CFGTAG_PDFRASTERPFXPASSWORD03 && blOthersRead && szValue[0] &&
                strncmp(szValue, "file:", 5) != 0)
            {
                // A signing password in clear where others can read it is no
                // secret: refused, and gone from the buffer. The value may
                // name a file that only its owner can read ("file:<path>").
                OSLOG(1, "%s in clear in a file that others can read, ignored...<%s>", pszLine, a_szPath);
                explicit_bzero(pszEqual + 1, strlen(pszEqual + 1));
                continue;
            }
            if (u32Tag)
            {
                p->Set(u32Section, u32Tag, szValue);
            }
        }
        if (u32ProgramSection)
        {
            uint32_t u32Tag = CfgIniFindId(p->m_poscfgtableentryTag, OS_CFG_PROGRAMID_END, pszLine);
            if (u32Tag)
            {
                p->Set(u32ProgramSection, u32Tag, szValue);
            }
        }
    }
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The profile cache
// ---------------------------------------------------------------------------

EOSSTS COsCfgImpl::ProfileRead(const char *a_szPath, const char *a_szSection, const char *a_szKey, char *a_szValue,
                               size_t a_sizetValue, bool a_blLock)
{
    if (a_szValue && a_sizetValue)
    {
        a_szValue[0] = 0;
    }
    if (!a_szPath || !a_szPath[0] || !a_szSection || !a_szKey || !a_szValue || !a_sizetValue)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    if (a_blLock)
    {
        OsSyncSpinLock(&s_u64ProfileLock);
    }

    EOSSTS eossts = OS_STS_FAILURE;
    OsCfgProfile *posprofile = nullptr;
    int iEntry = CfgProfileFind(szPath);
    if (iEntry >= 0)
    {
        posprofile = &s_aoscfgprofile[iEntry];
        bool blReadOnly = false;
        int iFd = CfgProfileOpen(szPath, &blReadOnly);
        struct stat st;
        bool blFresh = iFd < 0 || fstat(iFd, &st) != 0 || CfgSameFile(st, posprofile);
        if (iFd >= 0)
        {
            close(iFd);
        }
        errno = 0;
        if (!blFresh)
        {
            if (posprofile->blDirty)
            {
                OSLOG(64, "we're reloading over a dirty profile...");
            }
            if (CfgProfileLoad(posprofile, szPath) != OS_STS_SUCCESS)
            {
                posprofile = nullptr;
            }
        }
    }
    else
    {
        for (int ii = 0; ii < OS_CFG_PROFILES && !posprofile; ii++)
        {
            if (!s_aoscfgprofile[ii].szPath[0])
            {
                posprofile = &s_aoscfgprofile[ii];
            }
        }
        if (!posprofile)
        {
            // Every entry holds another file: write the changed ones back (the
            // lock, when taken, is already ours) and start over.
            for (OsCfgProfile &oscfgprofile : s_aoscfgprofile)
            {
                CfgProfileWriteBack(&oscfgprofile);
                CfgProfileClear(&oscfgprofile);
            }
            posprofile = &s_aoscfgprofile[0];
        }
        if (CfgProfileLoad(posprofile, szPath) != OS_STS_SUCCESS)
        {
            posprofile = nullptr;
        }
    }

    if (posprofile && CfgProfileNamesFit(a_szSection, a_szKey))
    {
        const char *pszText = posprofile->szText;
        size_t sizet = CfgProfileFindSection(pszText, a_szSection);
        char szPrefix[OS_CFG_PATHSIZE];
        SStrPrintf(szPrefix, sizeof(szPrefix), "%s=", a_szKey);
        if (!CfgProfileAtEnd(pszText, sizet) && a_szKey[0] && szPrefix[0])
        {
            const char *pszValue = nullptr;
            if (a_szKey[0] == '@')
            {
                long lLine = strtol(a_szKey + 1, nullptr, 10);
                long lIndex = 0;
                for (size_t sizetLine = CfgProfileNext(pszText, sizet);
                     !CfgProfileAtEnd(pszText, sizetLine) && pszText[sizetLine] != '['; sizetLine = CfgProfileNext(pszText, sizetLine), lIndex++)
                {
                    if (lIndex == lLine)
                    {
                        const char *pszEqual = strchr(pszText + sizetLine, '=');
                        pszValue = pszEqual ? pszEqual + 1 : nullptr;
                        break;
                    }
                }
            }
            else
            {
                size_t sizetPrefix = strlen(szPrefix);
                for (size_t sizetLine = CfgProfileNext(pszText, sizet);
                     !CfgProfileAtEnd(pszText, sizetLine) && pszText[sizetLine] != '['; sizetLine = CfgProfileNext(pszText, sizetLine))
                {
                    if (!strncasecmp(pszText + sizetLine, szPrefix, sizetPrefix))
                    {
                        pszValue = pszText + sizetLine + sizetPrefix;
                        break;
                    }
                }
            }
            if (pszValue)
            {
                OsCfgCopyCut(a_szValue, a_sizetValue, pszValue);
                eossts = OS_STS_SUCCESS;
            }
        }
    }
    if (a_blLock)
    {
        OsSyncSpinUnlock(&s_u64ProfileLock);
    }
    errno = 0;
    return eossts;
}

EOSSTS COsCfgImpl::ProfileWrite(const char *a_szPath, const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    if (!a_szPath || !a_szPath[0] || !a_szSection || !a_szKey || !a_szValue)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    // A line break would turn the value into further lines of the file.
    if (CfgHasLineBreak(a_szSection) || CfgHasLineBreak(a_szKey) || CfgHasLineBreak(a_szValue))
    {
        OSLOG(1, "line break in section, key or value...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    OsSyncSpinLock(&s_u64ProfileLock);
    EOSSTS eossts = OS_STS_FAILURE;
    OsCfgProfile *posprofile = CfgProfileForChange(szPath);
    if (posprofile && CfgProfileApplySet(posprofile->szText, a_szSection, a_szKey, a_szValue, szPath))
    {
        posprofile->blDirty = true;
        CfgProfileRecord(posprofile, false, a_szSection, a_szKey, a_szValue);
        eossts = OS_STS_SUCCESS;
    }
    OsSyncSpinUnlock(&s_u64ProfileLock);
    return eossts;
}

EOSSTS COsCfgImpl::ProfileDelete(const char *a_szPath, const char *a_szSection, const char *a_szKey)
{
    if (!a_szPath || !a_szPath[0] || !a_szSection || !a_szKey)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    OsSyncSpinLock(&s_u64ProfileLock);
    EOSSTS eossts = OS_STS_FAILURE;
    OsCfgProfile *posprofile = CfgProfileForChange(szPath);
    bool blChanged = false;
    if (posprofile && CfgProfileApplyDelete(posprofile->szText, a_szSection, a_szKey, szPath, &blChanged))
    {
        if (blChanged)
        {
            posprofile->blDirty = true;
            CfgProfileRecord(posprofile, true, a_szSection, a_szKey, nullptr);
        }
        eossts = OS_STS_SUCCESS;
    }
    OsSyncSpinUnlock(&s_u64ProfileLock);
    return eossts;
}

EOSSTS COsCfgImpl::ProfileFlush(const char *a_szPath)
{
    if (!a_szPath || !a_szPath[0])
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    OSLOG(4, "trying to write profile...<%s>", szPath);
    OsSyncSpinLock(&s_u64ProfileLock);
    EOSSTS eossts;
    int iEntry = CfgProfileFind(szPath);
    if (iEntry < 0)
    {
        OSLOG(1, "s_aoscfgprofile is full...sorry...<%s>", szPath);
        eossts = OS_STS_FAILURE;
    }
    else
    {
        eossts = CfgProfileWriteBack(&s_aoscfgprofile[iEntry]);
    }
    OsSyncSpinUnlock(&s_u64ProfileLock);
    return eossts;
}

void OsCfgProfileFlushPending()
{
    OsSyncSpinLock(&s_u64ProfileLock);
    for (OsCfgProfile &oscfgprofile : s_aoscfgprofile)
    {
        if (oscfgprofile.szPath[0])
        {
            CfgProfileWriteBack(&oscfgprofile);
        }
    }
    OsSyncSpinUnlock(&s_u64ProfileLock);
}

void OsCfgProfileStop()
{
    // Changes still pending are written back before the cache is emptied: the
    // caller asked for them and nothing else would keep them.
    OsCfgProfileFlushPending();
    OsSyncSpinLock(&s_u64ProfileLock);
    for (OsCfgProfile &oscfgprofile : s_aoscfgprofile)
    {
        CfgProfileClear(&oscfgprofile);
    }
    OsSyncSpinUnlock(&s_u64ProfileLock);
}

// ---------------------------------------------------------------------------
// The store's forms
// ---------------------------------------------------------------------------

EOSSTS COsCfg::ProfileRead(const char *a_szPath, const char *a_szSection, const char *a_szKey, char *a_szValue,
                           size_t a_sizetValue, bool a_blLock)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        if (a_szValue && a_sizetValue)
        {
            a_szValue[0] = 0;
        }
        return OS_STS_FAILURE;
    }
    return COsCfgImpl::ProfileRead(a_szPath, a_szSection, a_szKey, a_szValue, a_sizetValue, a_blLock);
}

EOSSTS COsCfg::ProfileWrite(const char *a_szPath, const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    return COsCfgImpl::ProfileWrite(a_szPath, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ProfileDelete(const char *a_szPath, const char *a_szSection, const char *a_szKey)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    return COsCfgImpl::ProfileDelete(a_szPath, a_szSection, a_szKey);
}

EOSSTS COsCfg::ProfileFlushFile(const char *a_szPath)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    return COsCfgImpl::ProfileFlush(a_szPath);
}

EOSSTS COsCfg::ProfileGetString(const char *a_szSection, const char *a_szKey, char *a_szValue, size_t a_sizetValue)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        if (a_szValue && a_sizetValue)
        {
            a_szValue[0] = 0;
        }
        return OS_STS_FAILURE;
    }
    const char *szUser = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    const char *szShared = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    return COsCfgImpl::ProfileRead(OsCfgPathExists(szUser) ? szUser : szShared, a_szSection, a_szKey, a_szValue, a_sizetValue, true);
}

EOSSTS COsCfg::ProfileSetString(const char *a_szSection, const char *a_szKey, const char *a_szValue)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    const char *szUser = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    const char *szShared = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    if (strcasecmp(szUser, szShared) && !OsCfgPathExists(szUser) && OsCfgPathExists(szShared))
    {
        // The user's copy starts as the shared file.
        OsCfgFileCopy(szShared, szUser);
    }
    return COsCfgImpl::ProfileWrite(szUser[0] ? szUser : szShared, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ProfileFlush()
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    const char *szUser = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI);
    const char *szShared = m_poscfgimpl->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    if (strcasecmp(szUser, szShared))
    {
        return OsCfgPathExists(szUser) ? COsCfgImpl::ProfileFlush(szUser) : OS_STS_SUCCESS;
    }
    return COsCfgImpl::ProfileFlush(szShared);
}
