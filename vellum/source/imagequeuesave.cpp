#include "imagequeuesave.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <strings.h>
#include <unistd.h>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "imagequeueinput.h"
#include "marteninterface.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosxml.h"
#include "xmlsettings.h"

struct ImageQueueSaveState : QueueStageState
{
    char szName[512];
    char szIccProfile[512];
    char szPrefix[512];
    int32_t i32FileCounter;
    char szLastBase[64];
    // The destination's deepest folder that existed before Configure made
    // the rest: the folders up to it hold new names that must reach the disk.
    char szSyncUpTo[512];
    bool blSyncPending;
    // The page written last, waiting for its bytes to reach the disk before
    // it takes its final name (-1: none).
    char szPendingTemp[QUEUE_NAMESIZE];
    int iPendingFd;
    int iPendingSynced; // -1 not yet, 1 synced, 0 its sync failed
    int iPendingSyncErrno; // why its sync failed
    // Why the page that failed last did not reach the destination (0:
    // unknown), for the message when the folder itself shows nothing wrong.
    int iSaveErrno;
    // How far the counter has moved on past names found taken this batch.
    int32_t i32CounterShift;
    // What the batch saved, for the next batch's numbering and for the
    // operator when the destination fails.
    int32_t i32StartingValue;
    int32_t i32ImagesSaved;
    int32_t i32Sheets;
    char szSheetBase[64];
    // The sheet (0: none) of the image named last and the counter its
    // sheet's images take.
    int32_t i32NamedSheet;
    int32_t i32NamedCounter;
    QueueDestinationFault queuedestinationfault;
    // A page whose write failed, noted when it is passed on (after the pages
    // before it have taken their names), and why it failed.
    CQueueSlot *pqueueslotUnnoted;
    int iUnnotedErrno;
};

namespace
{
// Why a folder could not be made: what keeps its nearest existing parent
// from taking an entry.
int CreateFault(const char *a_szFolder)
{
    std::string str = a_szFolder;
    struct stat st;
    while (!str.empty() && lstat(str.c_str(), &st) != 0)
    {
        const size_t pos = str.find_last_of('/');
        if (pos == std::string::npos)
        {
            str = ".";
            break;
        }
        str.resize(pos == 0 ? 1 : pos);
    }
    if (str.empty() || lstat(str.c_str(), &st) != 0)
    {
        return ENOENT;
    }
    if (!S_ISDIR(st.st_mode))
    {
        return str == a_szFolder ? EEXIST : ENOTDIR;
    }
    const int iErrno = QueueProbeDestination(str.c_str(), 0);
    return iErrno ? iErrno : EIO;
}

// The sheet part of an image's transfer name: the file-name part before its
// first dot; and its image on the sheet, from the letters after the dot.
void SheetBase(const char *a_szReport, char *a_szBase, uint64_t a_u64Size, int32_t *a_pi32Side)
{
    char szName[QUEUE_NAMESIZE] = {};
    a_szBase[0] = 0;
    *a_pi32Side = 0;
    if (!COsXml::GetTagValue(a_szReport, "<imagefilename>", "</imagefilename>", szName, sizeof(szName), true, false))
    {
        return;
    }
    const char *pszPart = strrchr(szName, '/');
    SStrCpy(a_szBase, a_u64Size, pszPart ? pszPart + 1 : szName);
    if (char *pszDot = strchr(a_szBase, '.'))
    {
        *pszDot = 0;
        *a_pi32Side = CBatchProcess::SideOfLetters(pszDot + 1, strlen(pszDot + 1));
    }
}

// Pages written and waiting for their bytes to reach the disk, synced on
// threads of the save stage's own (kept for the batch), so that the
// save thread writes the next pages meanwhile and the disk has several
// pages' write-back at once. The save thread gives each page its final name
// in the same order once its sync has answered.
class QueueSyncRelay
{
public:
    struct Page
    {
        CQueueSlot *pqueueslot = nullptr;
        char szTemp[QUEUE_NAMESIZE] = {};
        int iFd = -1;
        int iSynced = -1; // under the relay's mutex: -1 not yet, 1 synced, 0 failed
        int iSyncErrno = 0; // why the sync failed: the helper thread's errno
    };

    // a_posthreadWake: the save thread, woken when a sync has answered;
    // a_sizetThreads: the syncs under way at once (one a page in hand), so
    // that the file system commits them together.
    QueueSyncRelay(COsThread *a_posthreadWake, size_t a_sizetThreads) : m_posthreadWake(a_posthreadWake)
    {
        for (size_t k = 0; k < a_sizetThreads; k++)
        {
            try
            {
                m_vecthread.emplace_back([this] { Run(); });
            }
            catch (...)
            {
                // Without a thread each page is synced as its name is given.
                break;
            }
        }
    }
    ~QueueSyncRelay()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blEnd = true;
        }
        m_condvar.notify_all();
        for (std::thread &thread : m_vecthread)
        {
            thread.join();
        }
    }
    QueueSyncRelay(const QueueSyncRelay &) = delete;
    QueueSyncRelay &operator=(const QueueSyncRelay &) = delete;

    size_t Held() const { return m_deqpage.size(); }
    Page &Oldest() { return m_deqpage.front(); }
    // A page written under its hidden name, to be synced.
    void Add(CQueueSlot *a_pqueueslot, const char *a_szTemp, int a_iFd)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deqpage.emplace_back();
            Page &page = m_deqpage.back();
            page.pqueueslot = a_pqueueslot;
            SStrCpy(page.szTemp, sizeof(page.szTemp), a_szTemp);
            page.iFd = a_iFd;
        }
        m_condvar.notify_all();
    }
    // Whether the oldest page's sync has answered.
    bool OldestSynced()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecthread.empty() || (!m_deqpage.empty() && m_deqpage.front().iSynced >= 0);
    }
    // The oldest page's sync: 1, 0 when it failed, -1 when there is no thread
    // (the caller syncs). Waits for it.
    int WaitOldest()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condvar.wait(lock, [this] { return m_vecthread.empty() || m_deqpage.front().iSynced >= 0; });
        return m_deqpage.front().iSynced;
    }
    void DropOldest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deqpage.pop_front();
        m_u64Dropped++;
    }

private:
    void Run()
    {
        // Pages are taken in order: the k-th page added is the one at
        // k - dropped in the list (the list only loses its oldest, and only
        // once its sync has answered).
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_condvar.wait(lock, [&] { return m_blEnd || m_u64Dropped + m_deqpage.size() > m_u64Taken; });
            if (m_u64Dropped + m_deqpage.size() <= m_u64Taken)
            {
                return;
            }
            const uint64_t k = m_u64Taken++;
            const int iFd = m_deqpage[(size_t)(k - m_u64Dropped)].iFd;
            lock.unlock();
            errno = 0;
            const int iSynced = QueueSyncFileData(iFd) ? 1 : 0;
            const int iSyncErrno = iSynced ? 0 : (errno ? errno : EIO);
            lock.lock();
            m_deqpage[(size_t)(k - m_u64Dropped)].iSynced = iSynced;
            m_deqpage[(size_t)(k - m_u64Dropped)].iSyncErrno = iSyncErrno;
            m_condvar.notify_all();
            m_posthreadWake->Signal(1);
        }
    }

    COsThread *m_posthreadWake;
    std::mutex m_mutex;
    std::condition_variable m_condvar;
    std::deque<Page> m_deqpage; // oldest first; only the save thread adds and drops
    uint64_t m_u64Dropped = 0;
    uint64_t m_u64Taken = 0; // pages whose sync a thread has taken
    bool m_blEnd = false;
    std::vector<std::thread> m_vecthread;
};

// Pages kept in hand by the save stage while their bytes go to the disk.
const size_t QUEUE_SAVEHELD = 3;
// The counter of a name never passes this.
const int32_t QUEUE_COUNTERMAX = INT32_MAX;

const QueueStageTraits s_queuestagetraitsSave = {"CImageQueueSave", "Save Queue", "save img", 710, 711, 720, &CImageQueue::ClaimForSave, &CImageQueue::SaveDone, true};
}

#ifdef VELLUM_TEST_FAULTS
// Faults the power-cut tests plant to show that they notice a missing sync.
static bool QueueFaultIs(const char *a_szName)
{
    const char *sz = getenv("VELLUM_FAULT");
    return sz && strcmp(sz, a_szName) == 0;
}
// Whether this is the first sync asked of the file under the fault. The file
// is known by its path, not its inode: a file removed after its failed sync
// gives its inode to the next one made, which has a sync of its own to fail.
static bool QueueFaultFirstSync(int a_iFd)
{
    static std::mutex s_mutex;
    static std::set<std::string> s_setFailed;
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_iFd);
    const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (n <= 0)
    {
        return true;
    }
    szPath[n] = 0;
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_setFailed.insert(szPath).second;
}
#else
static bool QueueFaultIs(const char *)
{
    return false;
}
static bool QueueFaultFirstSync(int)
{
    return false;
}
#endif

bool QueueSyncFileData(int a_iFd)
{
    if (QueueFaultIs("nofilesync"))
    {
        return true;
    }
    if ((QueueFaultIs("failfilesync") || QueueFaultIs("failfilesyncnospc")) && QueueFaultFirstSync(a_iFd))
    {
        // As a disk's write error or a full disk: told to the first sync of
        // the file only.
        errno = QueueFaultIs("failfilesyncnospc") ? ENOSPC : EIO;
        return false;
    }
    int iResult;
    do
    {
        iResult = fdatasync(a_iFd);
    } while (iResult != 0 && errno == EINTR);
    return iResult == 0;
}

bool QueueSyncFolder(const char *a_szFolder)
{
    if (QueueFaultIs("nofoldersync"))
    {
        return true;
    }
    if (QueueFaultIs("failfoldersync"))
    {
        // As a disk's write error told to the folder's sync.
        OSLOG(1, "unable to sync the folder (%d): %s", EIO, a_szFolder);
        errno = EIO;
        return false;
    }
    const int iFd = open(a_szFolder[0] ? a_szFolder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        const int iErrno = errno;
        OSLOG(1, "unable to open the folder to sync it (%d): %s", iErrno, a_szFolder);
        errno = iErrno;
        return false;
    }
    int iResult;
    do
    {
        iResult = fsync(iFd);
    } while (iResult != 0 && errno == EINTR);
    const int iErrno = errno;
    close(iFd);
    if (iResult != 0)
    {
        OSLOG(1, "unable to sync the folder (%d): %s", iErrno, a_szFolder);
        // The cause stays for the caller to tell.
        errno = iErrno;
        return false;
    }
    return true;
}

bool QueueIsDestinationCause(int a_iErrno)
{
    switch (a_iErrno)
    {
    case EIO:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EACCES:
    case EPERM:
    case EEXIST:
    case ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

uint64_t QueuePageEstimate(bool a_blCompressed, bool a_blProcessed)
{
    // A raw page is the scanner's own image, whose size nothing tells before
    // the scanner sends it: only a processed page's size is foreseen. Each
    // raw page's room is asked when it fails to fit.
    if (!a_blProcessed)
    {
        return 0;
    }
    const uint64_t u64Page = (uint64_t)(8.5 * 300) * (11 * 300) * 3;
    return a_blCompressed ? u64Page / 10 : u64Page;
}

namespace
{
// The dots an inch a window names ("300_dpi"), 0 when it names none.
uint32_t WindowDpi(const char *a_szWindow)
{
    char sz[32];
    if (!COsXml::GetTagValue(a_szWindow, "<imageresolutionx>", "</imageresolutionx>", sz, sizeof(sz), true, false))
    {
        return 0;
    }
    const unsigned long ul = strtoul(sz, nullptr, 10);
    return ul <= 100000 ? (uint32_t)ul : 0;
}

// Whether a window asks for compressed output.
bool WindowCompressed(const char *a_szWindow)
{
    char sz[64];
    return COsXml::GetTagValue(a_szWindow, "<compressionmode>", "</compressionmode>", sz, sizeof(sz), true, false) && sz[0] &&
           strcasecmp(sz, "none") != 0;
}
} // namespace

uint64_t QueuePageRoom(const CXmlSettings *a_pxmlsettings, const QueueSourcePage &a_queuesourcepage, bool a_blCompressed, uint64_t a_u64Profile)
{
    // A size said beyond what a description holds (32 bits of 1/1200 inch)
    // is taken as that: the products below stay inside 64 bits.
    const bool blSaid = a_queuesourcepage.u64Width && a_queuesourcepage.u64Height;
    const uint64_t u64Width = blSaid ? std::min<uint64_t>(a_queuesourcepage.u64Width, UINT32_MAX) : (uint64_t)(8.5 * 1200);
    const uint64_t u64Height = blSaid ? std::min<uint64_t>(a_queuesourcepage.u64Height, UINT32_MAX) : (uint64_t)11 * 1200;
    // Front colour, front bitonal, rear colour, rear bitonal: null when off.
    const char *aszWindow[4] = {};
    if (a_pxmlsettings)
    {
        aszWindow[0] = a_pxmlsettings->GetWindowFrontColor(nullptr);
        aszWindow[1] = a_pxmlsettings->GetWindowFrontBitonal(nullptr);
        aszWindow[2] = a_pxmlsettings->GetWindowRearColor(nullptr);
        aszWindow[3] = a_pxmlsettings->GetWindowRearBitonal(nullptr);
    }
    const bool blAny = aszWindow[0] || aszWindow[1] || aszWindow[2] || aszWindow[3];
    uint64_t u64Room = 0;
    for (int i = 0; i < (blAny ? 4 : 1); i++)
    {
        if (blAny && !aszWindow[i])
        {
            continue;
        }
        uint32_t u32Dpi = blAny ? WindowDpi(aszWindow[i]) : 0;
        if (!u32Dpi)
        {
            u32Dpi = a_queuesourcepage.u32Dpi ? a_queuesourcepage.u32Dpi : 300;
        }
        // Whole pixels, a part of one counted as one; no engine makes a page
        // beyond a million pixels a side.
        const uint64_t u64Across = std::min<uint64_t>((u64Width * u32Dpi + 1199) / 1200, 1000000);
        const uint64_t u64Down = std::min<uint64_t>((u64Height * u32Dpi + 1199) / 1200, 1000000);
        const bool blBitonal = blAny && (i & 1);
        uint64_t u64Page = blBitonal ? (u64Across + 7) / 8 * u64Down : u64Across * u64Down * 3;
        if (!blBitonal && (blAny ? WindowCompressed(aszWindow[i]) : a_blCompressed))
        {
            u64Page /= 10;
        }
        u64Room = u64Page > u64Room ? u64Page : u64Room;
    }
    // A TIFF header is a few hundred bytes.
    return u64Room + 4096 + a_u64Profile;
}

bool QueueDestinationFits(const char *a_szFolder, const char *a_szPrefix)
{
    const uint64_t u64Folder = a_szFolder ? strlen(a_szFolder) : 0;
    const uint64_t u64Prefix = a_szPrefix ? strlen(a_szPrefix) : 0;
    return u64Folder + u64Prefix <= QueueDestinationMax();
}

uint64_t QueueDestinationMax()
{
    // The folder, "/", the prefix, the rest of the name and the hidden
    // name's room, in fewer than QUEUE_NAMESIZE bytes.
    return QUEUE_NAMESIZE - 1 - 1 - QUEUE_NAMEREST - QUEUE_HIDDENROOM;
}

bool QueueIsTempName(const char *a_szName)
{
    if (!a_szName || a_szName[0] != '.' || a_szName[1] != '~')
    {
        return false;
    }
    for (int i = 2; i < 18; i++)
    {
        const char ch = a_szName[i];
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
        {
            return false;
        }
    }
    return a_szName[18] == '.' && a_szName[19] != 0;
}

namespace
{
// Byte 0 of a hidden file, with an open-file-description lock: its writer
// holds it from the file's making to its rename or removal, and a killed
// writer's lock goes with its process.
bool LockTempByte0(int a_iFd, bool a_blWrite)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = a_blWrite ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fcntl(a_iFd, F_OFD_SETLK, &fl) == 0;
}

bool SameFile(const struct stat &a_st1, const struct stat &a_st2)
{
    return a_st1.st_dev == a_st2.st_dev && a_st1.st_ino == a_st2.st_ino;
}
} // namespace

bool QueueHoldTempFile(int a_iFd, const char *a_szTemp)
{
    const int iFlags = fcntl(a_iFd, F_GETFL);
    if (iFlags < 0 || !LockTempByte0(a_iFd, (iFlags & O_ACCMODE) != O_RDONLY))
    {
        return false;
    }
    // A clean-up that took the file just before its lock has removed it.
    struct stat stFd;
    struct stat stName;
    return fstat(a_iFd, &stFd) == 0 && stFd.st_nlink > 0 && lstat(a_szTemp, &stName) == 0 && SameFile(stFd, stName);
}

namespace
{
// A hidden file of our own made new in a_szFolder as ".~<16 hex digits>.
// <a_szName>": under a name nobody can foresee, never an existing file, never
// through a link, and held by its lock while it lives, so that no run's
// clean-up takes it. Its descriptor and its path (a_szPath), or -1 with
// errno set.
int MakeHiddenFile(const char *a_szFolder, const char *a_szName, mode_t a_mode, char *a_szPath, uint64_t a_u64Path)
{
    for (int iTry = 0; iTry < 16; iTry++)
    {
        uint64_t u64Random = 0;
        if (getrandom(&u64Random, sizeof(u64Random), 0) != (ssize_t)sizeof(u64Random))
        {
            return -1;
        }
        if (SStrPrintf(a_szPath, a_u64Path, "%s/.~%016llx.%s", a_szFolder, (unsigned long long)u64Random, a_szName) < 0)
        {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int iFd = open(a_szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, a_mode);
        if (iFd < 0 && errno != EEXIST)
        {
            return -1;
        }
        if (iFd >= 0)
        {
            if (QueueHoldTempFile(iFd, a_szPath))
            {
                return iFd;
            }
            // Taken by another run's clean-up: another name.
            close(iFd);
        }
    }
    errno = EEXIST;
    return -1;
}
} // namespace

int QueueRemoveStaleTempFiles(const char *a_szFolder)
{
    DIR *pdir = opendir(a_szFolder && a_szFolder[0] ? a_szFolder : ".");
    if (!pdir)
    {
        return 0;
    }
    const int iDir = dirfd(pdir);
    int iRemoved = 0;
    while (struct dirent *pdirent = readdir(pdir))
    {
        const char *szName = pdirent->d_name;
        struct stat st;
        if (!QueueIsTempName(szName) || fstatat(iDir, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        {
            continue;
        }
        const int iFd = openat(iDir, szName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (iFd < 0)
        {
            continue;
        }
        // Only a file whose lock can be taken: no live run writes it.
        struct stat stFd;
        struct stat stName;
        if (fstat(iFd, &stFd) == 0 && SameFile(st, stFd) && LockTempByte0(iFd, true) && fstatat(iDir, szName, &stName, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(stFd, stName) && unlinkat(iDir, szName, 0) == 0)
        {
            OSLOG(64, "removed a hidden file that no run is writing: %s/%s (%llu bytes)", a_szFolder, szName, (unsigned long long)stFd.st_size);
            iRemoved++;
        }
        close(iFd);
    }
    closedir(pdir);
    return iRemoved;
}

int QueueProbeDestination(const char *a_szFolder, uint64_t a_u64Bytes)
{
    if (!a_szFolder || !a_szFolder[0])
    {
        return ENOENT;
    }
    struct statvfs stvfs;
    if (statvfs(a_szFolder, &stvfs) != 0)
    {
        return errno;
    }
    if (stvfs.f_flag & ST_RDONLY)
    {
        return EROFS;
    }
    // A file without a name where the file system makes one: nothing is
    // left in the folder whatever fails after it. Else a hidden file of our
    // own.
    char szProbe[QUEUE_NAMESIZE + 32];
    szProbe[0] = 0;
    int fd = open(a_szFolder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS)
    {
        return errno;
    }
    if (fd < 0)
    {
        errno = 0;
        fd = MakeHiddenFile(a_szFolder, "probe", 0600, szProbe, sizeof(szProbe));
        if (fd < 0)
        {
            return errno ? errno : EIO;
        }
    }
    int iErrno = 0;
    if (a_u64Bytes > 0 && fallocate(fd, 0, 0, (off_t)a_u64Bytes) != 0)
    {
        iErrno = errno;
        if (iErrno == EOPNOTSUPP || iErrno == ENOSYS || iErrno == EINVAL)
        {
            // The file system keeps no reservation: its free space says it.
            iErrno = fstatvfs(fd, &stvfs) == 0 && (uint64_t)stvfs.f_bavail * stvfs.f_frsize < a_u64Bytes ? ENOSPC : 0;
        }
    }
    if (szProbe[0] && unlink(szProbe) != 0 && iErrno == 0)
    {
        iErrno = errno;
    }
    close(fd);
    return iErrno;
}

bool QueueWriteAll(int a_iFd, const char *a_pch, uint64_t a_u64Count, uint64_t *a_pu64Written)
{
    uint64_t u64Written = 0;
    if (!a_pu64Written)
    {
        a_pu64Written = &u64Written;
    }
    *a_pu64Written = 0;
    while (a_u64Count > 0)
    {
        errno = 0;
        const ssize_t n = write(a_iFd, a_pch, a_u64Count);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        a_pch += n;
        a_u64Count -= (uint64_t)n;
        *a_pu64Written += (uint64_t)n;
    }
    return true;
}

bool QueueWriteNewFile(const char *a_szFile, const char *a_pch, uint64_t a_u64Count, int *a_piErrno)
{
    int iErrnoUnused = 0;
    int &iErrno = a_piErrno ? *a_piErrno : iErrnoUnused;
    iErrno = 0;
    if (!a_szFile || !a_szFile[0] || !a_pch)
    {
        iErrno = EINVAL;
        return false;
    }
    char szFolder[QUEUE_NAMESIZE];
    SStrCpy(szFolder, sizeof(szFolder), a_szFile);
    char *pszSlash = strrchr(szFolder, '/');
    const char *pszName = pszSlash ? strrchr(a_szFile, '/') + 1 : a_szFile;
    if (pszSlash)
    {
        pszSlash[pszSlash == szFolder ? 1 : 0] = 0;
    }
    else
    {
        SStrCpy(szFolder, sizeof(szFolder), ".");
    }
    char szTemp[QUEUE_NAMESIZE + 32];
    errno = 0;
    const int iFd = MakeHiddenFile(szFolder, pszName, 0666, szTemp, sizeof(szTemp));
    if (iFd < 0)
    {
        iErrno = errno ? errno : EIO;
        OSLOG(1, "Open failed (%d): %s", iErrno, a_szFile);
        return false;
    }
    if (!QueueWriteAll(iFd, a_pch, a_u64Count))
    {
        iErrno = errno ? errno : EIO;
        OSLOG(1, "Write failed (%d): %s", iErrno, a_szFile);
        close(iFd);
        OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
        errno = iErrno;
        return false;
    }
    // Synced, then named while still held, as a page's image.
    if (QueueFinishTempFile(iFd, szTemp, a_szFile, -1, 0, {}, &iErrno) != OS_STS_SUCCESS)
    {
        iErrno = iErrno ? iErrno : EIO;
        errno = iErrno;
        return false;
    }
    return true;
}

EOSSTS QueueWriteImageFile(COsImage *a_posimage, const char *a_szFile, const char *a_szReport, int *a_piErrno)
{
    char szTemp[QUEUE_NAMESIZE];
    int iFd = -1;
    const EOSSTS eossts = QueueWriteTempFile(a_posimage, a_szFile, a_szReport, szTemp, sizeof(szTemp), &iFd, a_piErrno);
    return eossts == OS_STS_SUCCESS ? QueueFinishTempFile(iFd, szTemp, a_szFile, -1, 0, nullptr, a_piErrno) : eossts;
}

EOSSTS QueueWriteTempFile(COsImage *a_posimage, const char *a_szFile, const char *a_szReport, char *a_szTemp, uint64_t a_u64Temp, int *a_piFd, int *a_piErrno)
{
    *a_piFd = -1;
    if (a_piErrno)
    {
        *a_piErrno = 0;
    }
    if (a_u64Temp)
    {
        a_szTemp[0] = 0;
    }
    if (!a_posimage || !a_szFile || !a_szReport || a_u64Temp < QUEUE_NAMESIZE)
    {
        return OS_STS_FAILURE;
    }
    // The file is written under a hidden name of its own and renamed when
    // whole. The hidden name cannot be foreseen and is made new (never an
    // existing file, never through a link), so that nobody can make the
    // write land elsewhere and two runs saving into one folder never share
    // it; the rename never replaces a file. The name ends in the final name,
    // whose extension chooses the file format. The file is held by its lock
    // from its making to its rename, so that the clean-up of another run's
    // start never takes it.
    char szTemp[QUEUE_NAMESIZE];
    const char *pszPart = strrchr(a_szFile, '/');
    const size_t sizetFolder = pszPart ? (size_t)(pszPart - a_szFile + 1) : 0;
    const char *pszName = a_szFile + sizetFolder;
    if (sizetFolder + strlen(pszName) + QUEUE_HIDDENROOM >= sizeof(szTemp) || !pszName[0])
    {
        OSLOG(1, "name too long: %s", a_szFile);
        return OS_STS_OVERFLOW;
    }
    memcpy(szTemp, a_szFile, sizetFolder);
    a_posimage->SetCreateNew(true);
    EOSSTS eossts = OS_STS_FILE_EXISTS;
    int iErrno = 0;
    int iFd = -1;
    for (int iTry = 0; iTry < 16 && eossts == OS_STS_FILE_EXISTS; iTry++)
    {
        uint64_t u64Random = 0;
        if (getrandom(&u64Random, sizeof(u64Random), 0) != (ssize_t)sizeof(u64Random))
        {
            OSLOG(1, "no random name for: %s", a_szFile);
            eossts = OS_STS_FAILURE;
            break;
        }
        SStrPrintf(szTemp + sizetFolder, sizeof(szTemp) - sizetFolder, ".~%016llx.%s", (unsigned long long)u64Random, pszName);
        errno = 0;
        eossts = a_posimage->Create(szTemp, a_szReport, false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "",
                                    false);
        iErrno = errno;
        a_posimage->Close(false, false, false);
        if (eossts == OS_STS_FILE_EXISTS)
        {
            // Taken, or held by another: another name.
            continue;
        }
        struct stat st;
        if (eossts != OS_STS_SUCCESS)
        {
            // The file there was made new by this call: half written.
            if (lstat(szTemp, &st) == 0 && S_ISREG(st.st_mode))
            {
                OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
            }
            break;
        }
        // Held again at once for its sync and rename. A clean-up that took
        // the file between the writer's release and this has removed it (or
        // is about to): the page is written again under another name.
        iFd = open(szTemp, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        iErrno = errno;
        if (iFd >= 0 && fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && QueueHoldTempFile(iFd, szTemp))
        {
            break;
        }
        const bool blTaken = iFd >= 0 ? S_ISREG(st.st_mode) : iErrno == ENOENT;
        if (iFd >= 0)
        {
            close(iFd);
            iFd = -1;
        }
        if (!blTaken)
        {
            OSLOG(1, "unable to open the written file to sync it (%d): %s", iErrno, szTemp);
            OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
            eossts = OS_STS_FAILURE;
            break;
        }
        OSLOG(64, "the written file was taken by another run's clean-up, written again: %s", szTemp);
        eossts = OS_STS_FILE_EXISTS;
    }
    a_posimage->SetCreateNew(false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "unable to write <%s> (%d, %d)", a_szFile, (int)eossts, iErrno);
        if (a_piErrno)
        {
            *a_piErrno = iErrno;
        }
        return eossts == OS_STS_FILE_EXISTS ? OS_STS_FAILURE : eossts;
    }
    // The disk starts on the bytes now; the caller waits for them before
    // the rename, as late as it can.
    sync_file_range(iFd, 0, 0, SYNC_FILE_RANGE_WRITE);
    SStrCpy(a_szTemp, a_u64Temp, szTemp);
    *a_piFd = iFd;
    return OS_STS_SUCCESS;
}

namespace
{
// The final rename: it never replaces a name, and a failure leaves its cause
// in errno for the operator (the platform's move clears it).
bool RenameNoReplace(const char *a_szOld, const char *a_szNew)
{
    if (renameat2(AT_FDCWD, a_szOld, AT_FDCWD, a_szNew, RENAME_NOREPLACE) == 0)
    {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS)
    {
        return false;
    }
    // A file system without the no-replace rename.
    struct stat st;
    if (lstat(a_szNew, &st) == 0)
    {
        errno = EEXIST;
        return false;
    }
    return rename(a_szOld, a_szNew) == 0;
}
} // namespace

EOSSTS QueueFinishTempFile(int a_iFd, const char *a_szTemp, const char *a_szFile, int a_iSynced, int a_iSyncErrno,
                           const std::function<const char *()> &a_fnNextName, int *a_piErrno)
{
    // The bytes reach the disk before the final name can name them: a name
    // that survives a power cut never names an empty or partial file.
    int iErrno = a_iSyncErrno;
    bool blSynced = false;
    if (a_iFd >= 0 && a_iSynced < 0)
    {
        errno = 0;
        blSynced = QueueSyncFileData(a_iFd);
        iErrno = errno;
    }
    else
    {
        blSynced = a_iFd >= 0 && a_iSynced == 1;
    }
    if (a_piErrno)
    {
        *a_piErrno = 0;
    }
    if (!blSynced)
    {
        iErrno = iErrno ? iErrno : EIO;
        OSLOG(1, "unable to sync the written file (%d): %s", iErrno, a_szTemp);
        if (a_iFd >= 0)
        {
            close(a_iFd);
        }
        OsFileDelete(a_szTemp, OS_FILETYPE_FILE, false, false);
        if (a_piErrno)
        {
            *a_piErrno = iErrno;
        }
        return OS_STS_FAILURE;
    }
    // The rename is made while the file is still held. A final name that
    // exists is never replaced: the caller may name the next free one.
    const char *pszFile = a_szFile;
    EOSSTS eossts = OS_STS_FAILURE;
    bool blTaken = false;
    int iMoveErrno = 0;
    for (;;)
    {
        errno = 0;
        eossts = RenameNoReplace(a_szTemp, pszFile) ? OS_STS_SUCCESS : OS_STS_FAILURE;
        iMoveErrno = eossts == OS_STS_SUCCESS ? 0 : errno;
        struct stat st;
        blTaken = eossts != OS_STS_SUCCESS && lstat(pszFile, &st) == 0;
        if (!blTaken || !a_fnNextName)
        {
            break;
        }
        // The next name may be made in the buffer that holds this one.
        char szTaken[QUEUE_NAMESIZE];
        SStrCpy(szTaken, sizeof(szTaken), pszFile);
        const char *pszNext = a_fnNextName();
        if (!pszNext)
        {
            break;
        }
        OSLOG(64, "the name exists, the page takes the next free name: <%s> <%s>", szTaken, pszNext);
        pszFile = pszNext;
    }
    close(a_iFd);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "unable to rename <%s> <%s> (%d)", a_szTemp, pszFile, blTaken ? EEXIST : iMoveErrno);
        OsFileDelete(a_szTemp, OS_FILETYPE_FILE, false, false);
        if (a_piErrno)
        {
            *a_piErrno = blTaken ? EEXIST : iMoveErrno;
        }
        if (blTaken)
        {
            return OS_STS_FILE_EXISTS;
        }
    }
    return eossts;
}

CImageQueueSave::CImageQueueSave()
    : CQueueStage(s_queuestagetraitsSave, NewState<ImageQueueSaveState>()), m_pstate(static_cast<ImageQueueSaveState *>(m_pqueuestagestate))
{
}

CImageQueueSave::~CImageQueueSave()
{
    DeleteState(m_pstate);
}

bool CImageQueueSave::Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess)
{
    return InitStage(a_pmarteninterface, a_pbatchprocess);
}

BatchResult CImageQueueSave::Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings)
{
    if (!m_pstate || !a_pbatchsettings)
    {
        return BATCH_FAILED;
    }
    ConfigureStage(a_pimagequeue, a_blVerbose, a_pbatchsettings);
    const char *szFolder = a_pbatchsettings->m_szDestinationFolder;
    NoteExistingFolder(szFolder);
    // What a killed run left: hidden files that no live run writes.
    if (szFolder[0] && OsFileExists(szFolder))
    {
        const int iRemoved = QueueRemoveStaleTempFiles(szFolder);
        if (iRemoved > 0)
        {
            OSLOG(64, "removed %d hidden files that no run is writing: %s", iRemoved, szFolder);
        }
    }
    m_pstate->i32StartingValue = a_pbatchsettings->m_lStartingValue;
    m_pstate->i32FileCounter = a_pbatchsettings->m_lStartingValue;
    m_pstate->i32ImagesSaved = 0;
    m_pstate->queuedestinationfault = {};
    SStrCpy(m_pstate->queuedestinationfault.szFolder, sizeof(m_pstate->queuedestinationfault.szFolder), szFolder);
    m_pstate->queuedestinationfault.blAtStart = true;
    if (a_pbatchsettings->m_bProcessImages)
    {
        if (!GetFilesPath(m_pstate->szIccProfile, sizeof(m_pstate->szIccProfile), a_pbatchsettings->m_bAdobeRgb ? "AdobeRGB1998.icc" : "ProPhoto.icm", true,
                          true))
        {
            OSLOG(1, "Missing ICC profile: %s", m_pstate->szIccProfile);
            SetExitCode(700, false);
            return BATCH_NO_ICC_PROFILE;
        }
        if (OsFileExists(szFolder))
        {
            OSLOG(4, "final dir already exists: %s", szFolder);
            return CheckDestination(szFolder);
        }
        if (!szFolder[0] || OsFileCreateDirectory(szFolder) != OS_STS_SUCCESS)
        {
            m_pstate->queuedestinationfault.iErrno = szFolder[0] ? CreateFault(szFolder) : ENOENT;
            OSLOG(1, "Error creating directory for final images: %s", szFolder);
            SetExitCode(701, false);
            return BATCH_DESTINATION;
        }
        return CheckDestination(szFolder);
    }
    m_pstate->szIccProfile[0] = 0;
    if (OsFileExists(szFolder))
    {
        char szPattern[512];
        OsFilePathCopy(szPattern, sizeof(szPattern), szFolder);
        OsFilePathAppend(szPattern, sizeof(szPattern), "*");
        OsFileInfo osfileinfo = {};
        bool blEmpty = true;
        EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo);
        while (eossts == OS_STS_SUCCESS)
        {
            if (strcmp(osfileinfo.szName, ".") != 0 && strcmp(osfileinfo.szName, "..") != 0)
            {
                blEmpty = false;
                break;
            }
            eossts = OsFileFindNext(&osfileinfo);
        }
        OsFileFindClose(&osfileinfo);
        if (!blEmpty)
        {
            m_pstate->queuedestinationfault.iErrno = ENOTEMPTY;
            OSLOG(1, "Error directory for batch images is not empty: %s", szFolder);
            SetExitCode(703, false);
            return BATCH_DESTINATION;
        }
        return CheckDestination(szFolder);
    }
    if (!szFolder[0] || OsFileCreateDirectory(szFolder) != OS_STS_SUCCESS)
    {
        m_pstate->queuedestinationfault.iErrno = szFolder[0] ? CreateFault(szFolder) : ENOENT;
        OSLOG(1, "Error creating directory for batch images: %s", szFolder);
        SetExitCode(702, false);
        return BATCH_DESTINATION;
    }
    return CheckDestination(szFolder);
}

// Before the feeder starts: a page of the batch must fit in the folder, the
// page the scanner and the settings will make (a raw page's size is known only
// when the scanner sends it).
BatchResult CImageQueueSave::CheckDestination(const char *a_szFolder)
{
    const CBatchSettings *pbs = m_pstate->pbatchsettings;
    uint64_t u64Page = 0;
    if (pbs->m_bProcessImages)
    {
        QueueSourcePage queuesourcepage = {};
        // The scanner's page, or the largest page of the folder's.
        CQueueScanner *pqueuescanner = pbs->m_bScannerSource && m_pstate->pimagequeue ? m_pstate->pimagequeue->GetScanner() : nullptr;
        if (pqueuescanner && !pqueuescanner->GetPageSize(&queuesourcepage.u64Width, &queuesourcepage.u64Height, &queuesourcepage.u32Dpi))
        {
            queuesourcepage = {};
        }
        if (!pbs->m_bScannerSource && m_pstate->pbatchprocess &&
            !m_pstate->pbatchprocess->GetLargestPage(&queuesourcepage.u64Width, &queuesourcepage.u64Height, &queuesourcepage.u32Dpi))
        {
            queuesourcepage = {};
        }
        // The profile each page embeds, named in a CDATA section.
        std::string strProfile = m_pstate->szIccProfile;
        if (strProfile.rfind("<![CDATA[", 0) == 0 && strProfile.size() >= 12 && strProfile.compare(strProfile.size() - 3, 3, "]]>") == 0)
        {
            strProfile = strProfile.substr(9, strProfile.size() - 12);
        }
        struct stat st;
        const uint64_t u64Profile = !strProfile.empty() && stat(strProfile.c_str(), &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : 0;
        u64Page = QueuePageRoom(pbs->m_pXmlSettings, queuesourcepage, pbs->m_bCompressed != 0, u64Profile);
        OSLOG(4, "room asked for a page: %llu bytes", (unsigned long long)u64Page);
    }
    const int iErrno = QueueProbeDestination(a_szFolder, u64Page);
    if (iErrno == 0)
    {
        m_pstate->queuedestinationfault.szFolder[0] = 0;
        return BATCH_OK;
    }
    m_pstate->queuedestinationfault.iErrno = iErrno;
    OSLOG(1, "destination cannot take a page: %s (%s)", a_szFolder, strerror(iErrno));
    SetExitCode(m_pstate->pbatchsettings->m_bProcessImages ? 701 : 702, false);
    return BATCH_PERMISSION;
}

BatchResult CImageQueueSave::Start(CQueueSlot *)
{
    if (!Prepare(false))
    {
        SetExitCode(710, false);
        return BATCH_MEMORY;
    }
    OsFilePathCopy(m_pstate->szPrefix, sizeof(m_pstate->szPrefix), m_pstate->pbatchsettings->m_szDestinationFolder);
    OsFilePathAppend(m_pstate->szPrefix, sizeof(m_pstate->szPrefix), m_pstate->pbatchsettings->m_szFilePrefix);
    m_pstate->i32FileCounter = m_pstate->pbatchsettings->m_lStartingValue;
    m_pstate->szLastBase[0] = 0;
    m_pstate->i32StartingValue = m_pstate->pbatchsettings->m_lStartingValue;
    m_pstate->i32ImagesSaved = 0;
    m_pstate->i32Sheets = 0;
    m_pstate->szSheetBase[0] = 0;
    m_pstate->i32NamedSheet = 0;
    m_pstate->i32NamedCounter = 0;
    m_pstate->iSaveErrno = 0;
    m_pstate->i32CounterShift = 0;
    m_pstate->queuedestinationfault = {};
    m_pstate->pqueueslotUnnoted = nullptr;
    m_pstate->iUnnotedErrno = 0;
    const BatchResult batchresult = StartThread();
    m_pstate->blSyncPending = batchresult == BATCH_OK;
    return batchresult;
}

void CImageQueueSave::Stop()
{
    StopThread();
    if (m_pstate && m_pstate->blSyncPending)
    {
        m_pstate->blSyncPending = false;
        SyncDestination();
    }
}

void CImageQueueSave::NoteExistingFolder(const char *a_szFolder)
{
    SStrCpy(m_pstate->szSyncUpTo, sizeof(m_pstate->szSyncUpTo), a_szFolder);
    for (;;)
    {
        struct stat st;
        if (!m_pstate->szSyncUpTo[0] || stat(m_pstate->szSyncUpTo, &st) == 0)
        {
            return;
        }
        char *pszSlash = strrchr(m_pstate->szSyncUpTo, '/');
        if (!pszSlash)
        {
            // A relative name's parent is the current folder.
            SStrCpy(m_pstate->szSyncUpTo, sizeof(m_pstate->szSyncUpTo), ".");
            return;
        }
        pszSlash[pszSlash == m_pstate->szSyncUpTo ? 1 : 0] = 0;
    }
}

bool CImageQueueSave::SyncDestination()
{
    // The batch says it is done (exit code, counter, the window's state)
    // only after this: every final name of the batch, and the folders made
    // for them, are then on the disk.
    const bool blProcess = m_pstate->pbatchsettings && m_pstate->pbatchsettings->m_bProcessImages;
    errno = 0;
    // A kept batch that ran to its end is a kept folder whatever it holds;
    // one that ended early and kept nothing leaves its folder empty again.
    bool blOk = !m_pstate->pbatchprocess || blProcess || m_pstate->pbatchprocess->EndSave(m_pstate->u32Ended != BATCH_END);
    // The first cause met, for the operator.
    int iErrno = blOk ? 0 : (errno ? errno : EIO);
    char szFolder[512];
    SStrCpy(szFolder, sizeof(szFolder), m_pstate->pbatchsettings ? m_pstate->pbatchsettings->m_szDestinationFolder : "");
    for (;;)
    {
        errno = 0;
        if (!QueueSyncFolder(szFolder))
        {
            iErrno = iErrno ? iErrno : (errno ? errno : EIO);
            blOk = false;
        }
        if (!m_pstate->szSyncUpTo[0] || strcmp(szFolder, m_pstate->szSyncUpTo) == 0 || strcmp(szFolder, ".") == 0 || strcmp(szFolder, "/") == 0)
        {
            break;
        }
        // Up to the parent, which holds the name of a folder this batch made.
        char *pszSlash = strrchr(szFolder, '/');
        if (!pszSlash)
        {
            SStrCpy(szFolder, sizeof(szFolder), ".");
        }
        else
        {
            pszSlash[pszSlash == szFolder ? 1 : 0] = 0;
        }
    }
    if (!blOk)
    {
        OSLOG(1, "the batch's files may not be on the disk: %s (%s)", m_pstate->pbatchsettings ? m_pstate->pbatchsettings->m_szDestinationFolder : "",
              strerror(iErrno));
        SetExitCode(blProcess ? 730 : 733, false);
        // The batch's end says so, as a failed save does: beside a page's
        // failure that ended it, or alone.
        QueueDestinationFault &fault = m_pstate->queuedestinationfault;
        fault.blNotOnDisk = true;
        if (!fault.szFolder[0] || fault.blAtStart)
        {
            fault.blAtStart = false;
            SStrCpy(fault.szFolder, sizeof(fault.szFolder), m_pstate->pbatchsettings ? m_pstate->pbatchsettings->m_szDestinationFolder : "");
            fault.iErrno = iErrno;
            fault.i32NextSheet = 0;
            fault.i32NextCounter = m_pstate->i32ImagesSaved > 0 ? m_pstate->i32FileCounter + 1 : m_pstate->i32StartingValue;
        }
    }
    return blOk;
}

int32_t CImageQueueSave::GetFileCounter()
{
    return m_pstate ? m_pstate->i32FileCounter : 0;
}

int32_t CImageQueueSave::GetNextStartValue()
{
    if (!m_pstate)
    {
        return 0;
    }
    if (!m_pstate->pbatchsettings || !m_pstate->pbatchsettings->m_bProcessImages)
    {
        return m_pstate->i32FileCounter + 1;
    }
    // The counter names sheets: the next batch starts at the first one this
    // batch did not save, so that the numbering has no gap.
    if (m_pstate->queuedestinationfault.szFolder[0] && !m_pstate->queuedestinationfault.blAtStart)
    {
        return m_pstate->queuedestinationfault.i32NextCounter;
    }
    return m_pstate->i32ImagesSaved > 0 ? m_pstate->i32FileCounter + 1 : m_pstate->i32StartingValue;
}

bool CImageQueueSave::GetDestinationFault(QueueDestinationFault *a_pqueuedestinationfault)
{
    if (!m_pstate || !m_pstate->queuedestinationfault.szFolder[0])
    {
        return false;
    }
    if (a_pqueuedestinationfault)
    {
        *a_pqueuedestinationfault = m_pstate->queuedestinationfault;
    }
    return true;
}

void CImageQueueSave::ClearDestinationFault()
{
    if (m_pstate)
    {
        m_pstate->queuedestinationfault = {};
    }
}

void CImageQueueSave::NoteRefusedAtStart(int a_iErrno)
{
    if (!m_pstate || !m_pstate->pbatchsettings)
    {
        return;
    }
    QueueDestinationFault &fault = m_pstate->queuedestinationfault;
    fault = {};
    fault.blAtStart = true;
    SStrCpy(fault.szFolder, sizeof(fault.szFolder), m_pstate->pbatchsettings->m_szDestinationFolder);
    fault.iErrno = a_iErrno;
    // The batch never began: nothing of it is in the folder to sync.
    m_pstate->blSyncPending = false;
}

BatchResult CImageQueueSave::Work(CQueueSlot *a_pqueueslot)
{
    return SaveImage(a_pqueueslot);
}

BatchResult CImageQueueSave::SaveImage(CQueueSlot *a_pqueueslot)
{
    BeginSave(a_pqueueslot);
    return EndSave(a_pqueueslot);
}

void CImageQueueSave::BeginSave(CQueueSlot *a_pqueueslot)
{
    m_pstate->szPendingTemp[0] = 0;
    m_pstate->iPendingFd = -1;
    m_pstate->iPendingSynced = -1;
    m_pstate->iPendingSyncErrno = 0;
    a_pqueueslot->m_blNamed = false;
    a_pqueueslot->m_logperfSave.Begin((int32_t)a_pqueueslot->m_u32Sequence, nullptr, LOGPERF_WHERE);
    char szBase[64];
    int32_t i32Side = 0;
    SheetBase(a_pqueueslot->m_szImageReport, szBase, sizeof(szBase), &i32Side);
    if (!m_pstate->i32Sheets || strcmp(szBase, m_pstate->szSheetBase) != 0)
    {
        m_pstate->i32Sheets++;
        SStrCpy(m_pstate->szSheetBase, sizeof(m_pstate->szSheetBase), szBase);
    }
    a_pqueueslot->m_i32SaveSheet = m_pstate->i32Sheets;
    a_pqueueslot->m_i32SaveSide = i32Side;
    bool blWritten = true;
    if (m_pstate->pbatchsettings->m_bProcessImages)
    {
        COsXml::SetTagValue(a_pqueueslot->m_szOutputReport, sizeof(a_pqueueslot->m_szOutputReport), "<iccprofilefilename>", "</iccprofilefilename>",
                            m_pstate->szIccProfile);
        if (!MakeFileName(a_pqueueslot))
        {
            SetExitCode(730, false);
            a_pqueueslot->m_u32Status = BATCH_FAILED;
            blWritten = false;
        }
        else
        {
            a_pqueueslot->m_i32SaveCounter = m_pstate->i32FileCounter;
            a_pqueueslot->m_i32SaveShift = m_pstate->i32CounterShift;
            SStrCpy(a_pqueueslot->m_szImageReport, sizeof(a_pqueueslot->m_szImageReport), a_pqueueslot->m_szOutputReport);
            char szCdata[QUEUE_NAMESIZE + 16];
            SStrPrintf(szCdata, sizeof(szCdata), "<![CDATA[%s]]>", a_pqueueslot->m_szOutputFile);
            COsXml::SetTagValue(a_pqueueslot->m_szImageReport, sizeof(a_pqueueslot->m_szImageReport), "<imagefilename>", "</imagefilename>", szCdata);
            const EOSSTS eossts = QueueWriteTempFile(m_pstate->posimage, a_pqueueslot->m_szOutputFile, a_pqueueslot->m_szOutputReport,
                                                     m_pstate->szPendingTemp, sizeof(m_pstate->szPendingTemp), &m_pstate->iPendingFd, &m_pstate->iSaveErrno);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "m_osimage.Create failed... %d", (int)eossts);
                SetExitCode(730, false);
                a_pqueueslot->m_u32Status = BATCH_FAILED;
                blWritten = false;
            }
        }
        // The engine's image is in the file now (or failed to get there):
        // the engine has it back at once, not after the disk has the file.
        if (!m_pstate->pmarteninterface->ImageEnd(a_pqueueslot->m_szOutputReport))
        {
            SetExitCode(731, false);
            a_pqueueslot->m_u32Status = BATCH_FAILED;
        }
    }
    else
    {
        COsXml::SetTagValue(a_pqueueslot->m_szImageReport, sizeof(a_pqueueslot->m_szImageReport), "<iccprofilefilename>", "</iccprofilefilename>", "");
        a_pqueueslot->m_szOutputFile[0] = 0;
        if (!m_pstate->pbatchprocess ||
            !m_pstate->pbatchprocess->SaveImage(a_pqueueslot->m_szImageReport, a_pqueueslot->m_szOutputFile, sizeof(a_pqueueslot->m_szOutputFile),
                                                &m_pstate->iSaveErrno))
        {
            SetExitCode(733, false);
            a_pqueueslot->m_u32Status = BATCH_FAILED;
            blWritten = false;
        }
        CopyStringFromUtf8(a_pqueueslot->m_wszOutputFile, QUEUE_NAMESIZE, a_pqueueslot->m_szOutputFile);
    }
    // A written page is noted when it takes its name, also when the engine
    // refused its end: its file is then in the folder all the same. A page
    // that was not written is noted as it is passed on, once the pages in
    // hand before it have taken their names: the batch's record of the last
    // file saved is then whole when its failure is told. The feeder stops
    // at once.
    if (!m_pstate->pbatchsettings->m_bProcessImages || (!m_pstate->szPendingTemp[0] && blWritten))
    {
        NoteSaved(a_pqueueslot, blWritten);
    }
    else if (!m_pstate->szPendingTemp[0])
    {
        m_pstate->pqueueslotUnnoted = a_pqueueslot;
        m_pstate->iUnnotedErrno = m_pstate->iSaveErrno;
        m_pstate->pimagequeue->IssueStop();
    }
}

// A page that reached its final name counts as saved; one that did not stops the batch.
void CImageQueueSave::NoteSaved(CQueueSlot *a_pqueueslot, bool a_blWritten)
{
    if (a_blWritten)
    {
        a_pqueueslot->m_blNamed = true;
        m_pstate->i32ImagesSaved++;
        SStrCpy(m_pstate->queuedestinationfault.szLastSaved, sizeof(m_pstate->queuedestinationfault.szLastSaved), a_pqueueslot->m_szOutputFile);
    }
    else
    {
        NoteSaveFailure(a_pqueueslot, m_pstate->pbatchsettings->m_bProcessImages ? a_pqueueslot->m_szOutputReport : a_pqueueslot->m_szImageReport);
    }
}

int32_t CImageQueueSave::SidesPerSheet()
{
    if (m_pstate->pbatchsettings->m_bScannerSource)
    {
        CQueueScanner *pqueuescanner = m_pstate->pimagequeue ? m_pstate->pimagequeue->GetScanner() : nullptr;
        return pqueuescanner ? pqueuescanner->GetSidesPerSheet() : 2;
    }
    return m_pstate->pbatchprocess ? m_pstate->pbatchprocess->GetSidesPerSheet() : 1;
}

void CImageQueueSave::TellNumberingMoved(CQueueSlot *a_pqueueslot, int32_t a_i32Planned, int32_t a_i32Sides, const char *a_szTaken)
{
    const int32_t i32Counter = a_pqueueslot->m_i32SaveCounter;
    const int32_t i32Digits = m_pstate->pbatchsettings->m_lCounterDigits;
    // An image of a sheet whose first image this run named: on that counter,
    // unless a name there was taken after the first image took it.
    const bool blOfNamedSheet = a_pqueueslot->m_i32SaveSide > 1 && m_pstate->i32NamedSheet == a_pqueueslot->m_i32SaveSheet;
    const int32_t i32SheetCounter = m_pstate->i32NamedCounter;
    m_pstate->i32NamedSheet = a_pqueueslot->m_i32SaveSheet;
    m_pstate->i32NamedCounter = blOfNamedSheet ? i32SheetCounter : i32Counter;
    if (i32Counter == a_i32Planned || !a_szTaken[0])
    {
        return;
    }
    if (blOfNamedSheet)
    {
        TellOperator("the numbering moved on: %s exists, so this page takes the counter %0*d apart from its sheet's front on %0*d, and the pages "
                     "after it follow: %s",
                     a_szTaken, i32Digits, i32Counter, i32Digits, i32SheetCounter, a_pqueueslot->m_szOutputFile);
        return;
    }
    TellOperator("the numbering moved on: %s exists, so the %s takes the counter %0*d and the pages after it follow: %s", a_szTaken,
                 a_i32Sides > 1 ? "sheet" : "page", i32Digits, i32Counter, a_pqueueslot->m_szOutputFile);
}

BatchResult CImageQueueSave::EndSave(CQueueSlot *a_pqueueslot)
{
    if (m_pstate->pbatchsettings->m_bProcessImages)
    {
        if (a_pqueueslot == m_pstate->pqueueslotUnnoted)
        {
            m_pstate->pqueueslotUnnoted = nullptr;
            m_pstate->iSaveErrno = m_pstate->iUnnotedErrno;
            NoteSaved(a_pqueueslot, false);
        }
        else if (m_pstate->szPendingTemp[0])
        {
            // Names taken since this page was named moved the counter on: the
            // page follows the pages before it.
            const int32_t i32Moved = m_pstate->i32CounterShift - a_pqueueslot->m_i32SaveShift;
            bool blNamed = i32Moved == 0 || SetNameCounter(a_pqueueslot, a_pqueueslot->m_i32SaveCounter + i32Moved);
            const int32_t i32Planned = a_pqueueslot->m_i32SaveCounter;
            // A name that exists (a run killed a moment ago, or another run
            // in the same second) is never replaced: the counter moves on to
            // the next name that is free, and so do the pages after it. The
            // images of one sheet keep one counter: the sheet's first image
            // takes a counter only when the names its other images will take
            // there are free too (in either extension: a window's output may
            // be JPEG or TIFF), and they follow it.
            const int32_t i32Sides = a_pqueueslot->m_i32SaveSide == 1 ? std::min(SidesPerSheet(), (int32_t)702) : 1;
            std::string strFirstTaken;
            bool blNoCounter = false;
            auto moveOn = [&]() {
                if (a_pqueueslot->m_i32SaveCounter >= QUEUE_COUNTERMAX)
                {
                    blNoCounter = true;
                    return false;
                }
                m_pstate->i32CounterShift++;
                m_pstate->i32FileCounter++;
                return SetNameCounter(a_pqueueslot, a_pqueueslot->m_i32SaveCounter + 1);
            };
            std::string strOther;
            auto otherTaken = [&]() -> const char * {
                const std::string strName = a_pqueueslot->m_szOutputFile;
                const size_t sizetDot = strName.rfind('.');
                if (i32Sides < 2 || sizetDot == std::string::npos || sizetDot == 0 || strName[sizetDot - 1] != 'A')
                {
                    return nullptr;
                }
                for (int32_t i32Side = 2; i32Side <= i32Sides; i32Side++)
                {
                    char szLetters[16];
                    CBatchProcess::LettersOfSide((uint32_t)i32Side, szLetters, sizeof(szLetters));
                    for (const char *szExtension : {"tif", "jpg"})
                    {
                        strOther = strName.substr(0, sizetDot - 1) + szLetters + "." + szExtension;
                        struct stat st;
                        if (lstat(strOther.c_str(), &st) == 0)
                        {
                            return strOther.c_str();
                        }
                    }
                }
                return nullptr;
            };
            auto passSheetTaken = [&]() {
                while (const char *pszOther = otherTaken())
                {
                    const std::string strTaken = pszOther;
                    if (strFirstTaken.empty())
                    {
                        strFirstTaken = strTaken;
                    }
                    if (!moveOn())
                    {
                        return false;
                    }
                    OSLOG(64, "the name exists, the page takes the next free name: <%s> <%s>", strTaken.c_str(), a_pqueueslot->m_szOutputFile);
                }
                return true;
            };
            auto nextName = [&]() -> const char * {
                if (strFirstTaken.empty())
                {
                    strFirstTaken = a_pqueueslot->m_szOutputFile;
                }
                return moveOn() && passSheetTaken() ? a_pqueueslot->m_szOutputFile : nullptr;
            };
            blNamed = blNamed && passSheetTaken();
            if (blNamed && QueueFaultIs("takesheetname") && a_pqueueslot->m_i32SaveSide > 1 && m_pstate->i32NamedSheet == a_pqueueslot->m_i32SaveSheet)
            {
                // Another writer takes the name of a sheet's back after its
                // front was named.
                const int iFd = open(a_pqueueslot->m_szOutputFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (iFd >= 0)
                {
                    close(iFd);
                }
            }
            int iErrno = 0;
            EOSSTS eossts = blNamed ? QueueFinishTempFile(m_pstate->iPendingFd, m_pstate->szPendingTemp, a_pqueueslot->m_szOutputFile,
                                                          m_pstate->iPendingSynced, m_pstate->iPendingSyncErrno, nextName, &iErrno)
                                    : OS_STS_OVERFLOW;
            if (!blNamed && blNoCounter)
            {
                OSLOG(1, "no counter left for the sheet: <%s>", a_pqueueslot->m_szOutputFile);
                eossts = OS_STS_FILE_EXISTS;
                iErrno = EEXIST;
            }
            if (eossts == OS_STS_SUCCESS)
            {
                TellNumberingMoved(a_pqueueslot, i32Planned, i32Sides, strFirstTaken.c_str());
            }
            if (!blNamed)
            {
                close(m_pstate->iPendingFd);
                OsFileDelete(m_pstate->szPendingTemp, OS_FILETYPE_FILE, false, false);
            }
            m_pstate->szPendingTemp[0] = 0;
            m_pstate->iPendingFd = -1;
            m_pstate->iPendingSynced = -1;
            m_pstate->iPendingSyncErrno = 0;
            if (eossts != OS_STS_SUCCESS)
            {
                m_pstate->iSaveErrno = iErrno;
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "m_osimage.Create failed... %d", (int)eossts);
                SetExitCode(730, false);
                a_pqueueslot->m_u32Status = BATCH_FAILED;
            }
            NoteSaved(a_pqueueslot, eossts == OS_STS_SUCCESS);
        }
        if (a_pqueueslot->m_szDebugCopy[0] && !MoveDebugCopies(a_pqueueslot))
        {
            SetExitCode(732, false);
            a_pqueueslot->m_u32Status = BATCH_FAILED;
        }
    }
    a_pqueueslot->m_logperfSave.End((int32_t)a_pqueueslot->m_u32Sequence, a_pqueueslot->m_szOutputFile, LOGPERF_WHERE);
    m_pstate->plogperf->AddValues(a_pqueueslot->m_logperfSave);
    if (a_pqueueslot->m_pvImage)
    {
        OsMemFree(a_pqueueslot->m_pvImage, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        a_pqueueslot->m_pvImage = nullptr;
    }
    a_pqueueslot->m_u32ImageSize = 0;
    return a_pqueueslot->m_u32Status != BATCH_OK ? (BatchResult)a_pqueueslot->m_u32Status : BATCH_OK;
}

// A page that did not reach the destination: the feeder stops at once (the
// images already captured would only fail too), and the slot carries why,
// which the window shows with the folder, the last file saved and the sheet
// to feed next.
BatchResult CImageQueueSave::NoteSaveFailure(CQueueSlot *a_pqueueslot, const char *a_szReport)
{
    QueueDestinationFault &fault = m_pstate->queuedestinationfault;
    fault.blAtStart = false;
    SStrCpy(fault.szFolder, sizeof(fault.szFolder), m_pstate->pbatchsettings->m_szDestinationFolder);
    fault.i32NextSheet = a_pqueueslot->m_i32SaveSheet;
    fault.i32NextCounter = a_pqueueslot->m_i32SaveCounter
                               ? a_pqueueslot->m_i32SaveCounter + (m_pstate->i32CounterShift - a_pqueueslot->m_i32SaveShift)
                               : m_pstate->i32FileCounter;
    char szSize[32] = {};
    COsXml::GetTagValue(a_szReport, "<imagesize>", "</imagesize>", szSize, sizeof(szSize), true, false);
    uint64_t u64Bytes = strtoull(szSize, nullptr, 10);
    if (u64Bytes == 0)
    {
        u64Bytes = QueuePageEstimate(m_pstate->pbatchsettings->m_bCompressed != 0, m_pstate->pbatchsettings->m_bProcessImages != 0);
    }
    // What the folder shows now; else what the failed step met (an error
    // of the disk, or a fault that has passed). Only an error a write into
    // the folder can meet is its cause: a failed step leaves errno as it
    // found it when the fault was elsewhere (the engine's output lost).
    fault.iErrno = QueueProbeDestination(fault.szFolder, u64Bytes);
    if (fault.iErrno == 0 && QueueIsDestinationCause(m_pstate->iSaveErrno))
    {
        fault.iErrno = m_pstate->iSaveErrno;
    }
    m_pstate->iSaveErrno = 0;
    if (fault.iErrno == EROFS || fault.iErrno == EACCES || fault.iErrno == EPERM || fault.iErrno == ENOSPC || fault.iErrno == EDQUOT)
    {
        a_pqueueslot->m_u32Status = BATCH_PERMISSION;
    }
    OSLOG(1, "destination did not take image %u: %s (%s), last saved: <%s>, next sheet: %d", a_pqueueslot->m_u32Sequence, fault.szFolder,
          fault.iErrno ? strerror(fault.iErrno) : "unknown", fault.szLastSaved, fault.i32NextSheet);
    m_pstate->pimagequeue->IssueStop();
    return (BatchResult)a_pqueueslot->m_u32Status;
}

void CImageQueueSave::Run(COsThread *a_posthread)
{
    // The stage loop, with pages in hand: a written page waits for its bytes
    // to reach the disk (and for its name) while the next pages are written,
    // so that the disk works on pages while the processor writes the next.
    // Pages take their names and are passed on in the order they came, each
    // as soon as its sync has answered, at the latest when no next page is
    // ready or the hand is full, and always before any later slot is passed on.
    OSLOG(4, "%s - thread started", "Save Queue");
    // A test build can keep one page in hand until the next slot comes, so
    // that its tests see every page go this way.
    const bool blHoldAlways = QueueFaultIs("holdsave");
    const size_t sizetHeldMax = blHoldAlways ? 1 : QUEUE_SAVEHELD;
    QueueSyncRelay relay(a_posthread, sizetHeldMax);
    // Finishes the oldest page in hand and passes it on; true when the
    // thread ends after it.
    auto finishOldest = [&]() {
        const int iSynced = relay.WaitOldest();
        QueueSyncRelay::Page &page = relay.Oldest();
        CQueueSlot *pqueueslot = page.pqueueslot;
        SStrCpy(m_pstate->szPendingTemp, sizeof(m_pstate->szPendingTemp), page.szTemp);
        m_pstate->iPendingFd = page.iFd;
        m_pstate->iPendingSynced = iSynced;
        m_pstate->iPendingSyncErrno = page.iSyncErrno;
        relay.DropOldest();
        const BatchResult batchresult = EndSave(pqueueslot);
        return PassOn(pqueueslot, batchresult);
    };
    // A page is named only as it is passed on: the pages in hand when the
    // batch ends at a page before them, or when the stage is stopped, are
    // never named (their hidden files go), so that the folder holds exactly
    // the pages the window is told of, and the place to go on from is the
    // first one without its file.
    auto discardAll = [&]() {
        while (relay.Held() > 0)
        {
            relay.WaitOldest();
            QueueSyncRelay::Page &page = relay.Oldest();
            DiscardPage(page.pqueueslot, page.szTemp, page.iFd);
            relay.DropOldest();
        }
    };
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        if (relay.Held() == 0 || blHoldAlways)
        {
            WaitWake(a_posthread);
        }
        bool blFirst = relay.Held() == 0;
        for (;;)
        {
            if (StopAsked(a_posthread))
            {
                discardAll();
                return;
            }
            // The pages whose bytes are on the disk go on at once.
            bool blEnded = false;
            while (!blHoldAlways && relay.Held() > 0 && relay.OldestSynced() && !blEnded)
            {
                blEnded = finishOldest();
            }
            if (blEnded)
            {
                discardAll();
                return;
            }
            CQueueSlot *pqueueslot = (m_pstate->pimagequeue->*s_queuestagetraitsSave.pfnClaim)(blFirst);
            if (!pqueueslot)
            {
                if (blFirst)
                {
                    OSLOG(4, "%s - slot ^ not ready, maybe event came after queue flushed", "Save Queue");
                }
                blFirst = false;
                if (relay.Held() > 0 && !blHoldAlways)
                {
                    // Woken by the next slot or by a sync that answered.
                    a_posthread->Wait(-1, __FILE__, __LINE__);
                    continue;
                }
                break;
            }
            blFirst = false;
            uint32_t u32Result = pqueueslot->m_u32Status;
            char szNewTemp[QUEUE_NAMESIZE] = {};
            int iNewFd = -1;
            if (u32Result == 0)
            {
                BeginSave(pqueueslot);
                SStrCpy(szNewTemp, sizeof(szNewTemp), m_pstate->szPendingTemp);
                iNewFd = m_pstate->iPendingFd;
                m_pstate->szPendingTemp[0] = 0;
                m_pstate->iPendingFd = -1;
            }
            auto endNew = [&]() {
                SStrCpy(m_pstate->szPendingTemp, sizeof(m_pstate->szPendingTemp), szNewTemp);
                m_pstate->iPendingFd = iNewFd;
                m_pstate->iPendingSynced = -1;
                m_pstate->iPendingSyncErrno = 0;
                return EndSave(pqueueslot);
            };
            // A slot that is not kept in hand goes on after every page before
            // it; a full hand gives its oldest page on first.
            const bool blKeep = u32Result == 0 && szNewTemp[0];
            while (relay.Held() > 0 && (!blKeep || relay.Held() >= sizetHeldMax))
            {
                if (finishOldest())
                {
                    // The batch ends with a page before: the pages written
                    // since are not named.
                    discardAll();
                    if (u32Result == 0)
                    {
                        DiscardPage(pqueueslot, szNewTemp, iNewFd);
                    }
                    return;
                }
            }
            if (blKeep)
            {
                relay.Add(pqueueslot, szNewTemp, iNewFd);
                continue;
            }
            if (u32Result == 0)
            {
                u32Result = endNew();
            }
            if (PassOn(pqueueslot, u32Result))
            {
                return;
            }
        }
    }
    discardAll();
    OSLOG(4, "%s - thread stopping", "Save Queue");
}

void CImageQueueSave::DiscardPage(CQueueSlot *a_pqueueslot, const char *a_szTemp, int a_iFd)
{
    if (a_szTemp[0])
    {
        // Removed while still held, so that no clean-up meets it half gone.
        OsFileDelete(a_szTemp, OS_FILETYPE_FILE, false, false);
        OSLOG(64, "image %u not named, the batch ended before it: <%s>", a_pqueueslot->m_u32Sequence, a_pqueueslot->m_szOutputFile);
    }
    if (a_iFd >= 0)
    {
        close(a_iFd);
    }
    a_pqueueslot->m_szOutputFile[0] = 0;
    a_pqueueslot->m_wszOutputFile[0] = 0;
    if (a_pqueueslot == m_pstate->pqueueslotUnnoted)
    {
        m_pstate->pqueueslotUnnoted = nullptr;
    }
}

bool CImageQueueSave::MakeFileName(CQueueSlot *a_pqueueslot)
{
    if (!COsXml::GetTagValue(a_pqueueslot->m_szImageReport, "<imagefilename>", "</imagefilename>", m_pstate->szName, sizeof(m_pstate->szName), true,
                             false))
    {
        OSLOG(1, "no image name in the report");
        return false;
    }
    const char *pszPart = strrchr(m_pstate->szName, '/');
    pszPart = pszPart ? pszPart + 1 : m_pstate->szName;
    char szBase[512];
    SStrCpy(szBase, sizeof(szBase), pszPart);
    const char *pszSuffix = "";
    char *pszDot = strchr(szBase, '.');
    char szSuffix[512] = {};
    if (pszDot)
    {
        SStrCpy(szSuffix, sizeof(szSuffix), pszDot + 1);
        *pszDot = 0;
        pszSuffix = szSuffix;
    }
    // The suffix becomes part of a file name in the destination: a separator
    // in it would lead the name elsewhere.
    if (strchr(pszSuffix, '/') || strstr(pszSuffix, ".."))
    {
        OSLOG(1, "image name is not a plain name: %s", pszPart);
        return false;
    }
    if (!m_pstate->szLastBase[0])
    {
        SStrCpy(m_pstate->szLastBase, sizeof(m_pstate->szLastBase), szBase);
    }
    if (strncmp(szBase, m_pstate->szLastBase, sizeof(m_pstate->szLastBase) - 1) != 0)
    {
        m_pstate->i32FileCounter++;
        SStrCpy(m_pstate->szLastBase, sizeof(m_pstate->szLastBase), szBase);
    }
    OsTimeRecord ostimerecord = {};
    OsTimeGetLocal(&ostimerecord);
    char szMode[64] = {};
    COsXml::GetTagValue(a_pqueueslot->m_szOutputReport, "<compressionmode>", "</compressionmode>", szMode, sizeof(szMode), true, false);
    const int32_t i32Digits = m_pstate->pbatchsettings->m_lCounterDigits;
    const int iLength = SStrPrintf(a_pqueueslot->m_szOutputFile, sizeof(a_pqueueslot->m_szOutputFile), "%s%4d%02d%02dT%02d%02d%02d_%0*d%s.%s",
                                   m_pstate->szPrefix, ostimerecord.wYear, ostimerecord.wMonth, ostimerecord.wDay, ostimerecord.wHour, ostimerecord.wMinute,
                                   ostimerecord.wSecond, i32Digits, m_pstate->i32FileCounter, pszSuffix, strstr(szMode, "jpeg") ? "jpg" : "tif");
    if (iLength < 0)
    {
        OSLOG(1, "output name too long");
        a_pqueueslot->m_szOutputFile[0] = 0;
        return false;
    }
    CopyStringFromUtf8(a_pqueueslot->m_wszOutputFile, QUEUE_NAMESIZE, a_pqueueslot->m_szOutputFile);
    return true;
}

bool CImageQueueSave::SetNameCounter(CQueueSlot *a_pqueueslot, int32_t a_i32Counter)
{
    // The name is the prefix, the date and time, an underscore, the counter
    // and the rest: only the counter changes, in the same format.
    char *szFile = a_pqueueslot->m_szOutputFile;
    const size_t sizetPrefix = strlen(m_pstate->szPrefix);
    const char *pszUnderscore = strlen(szFile) > sizetPrefix ? strchr(szFile + sizetPrefix, '_') : nullptr;
    const int32_t i32Digits = m_pstate->pbatchsettings->m_lCounterDigits;
    char szOld[32];
    const int iOld = SStrPrintf(szOld, sizeof(szOld), "%0*d", i32Digits, a_pqueueslot->m_i32SaveCounter);
    if (!pszUnderscore || iOld < 0 || strncmp(pszUnderscore + 1, szOld, (size_t)iOld) != 0)
    {
        OSLOG(1, "output name without its counter: %s", szFile);
        return false;
    }
    char szName[QUEUE_NAMESIZE];
    const int iLength = SStrPrintf(szName, sizeof(szName), "%.*s%0*d%s", (int)(pszUnderscore + 1 - szFile), szFile, i32Digits, a_i32Counter,
                                   pszUnderscore + 1 + iOld);
    if (iLength < 0)
    {
        OSLOG(1, "output name too long");
        return false;
    }
    SStrCpy(szFile, sizeof(a_pqueueslot->m_szOutputFile), szName);
    a_pqueueslot->m_i32SaveCounter = a_i32Counter;
    a_pqueueslot->m_i32SaveShift = m_pstate->i32CounterShift;
    CopyStringFromUtf8(a_pqueueslot->m_wszOutputFile, QUEUE_NAMESIZE, szFile);
    char szCdata[QUEUE_NAMESIZE + 16];
    SStrPrintf(szCdata, sizeof(szCdata), "<![CDATA[%s]]>", szFile);
    COsXml::SetTagValue(a_pqueueslot->m_szImageReport, sizeof(a_pqueueslot->m_szImageReport), "<imagefilename>", "</imagefilename>", szCdata);
    return true;
}

bool CImageQueueSave::MoveDebugCopies(CQueueSlot *a_pqueueslot)
{
    char szTarget[512];
    char *szCopy = a_pqueueslot->m_szDebugCopy;
    const char *pszSlash = strrchr(szCopy, '/');
    const size_t sizetFolder = pszSlash ? (size_t)(pszSlash - szCopy + 1) : 0;
    SStrCpy(szTarget, sizeof(szTarget), szCopy);
    szTarget[sizetFolder] = 0;
    const char *pszOut = strrchr(a_pqueueslot->m_szOutputFile, '/');
    pszOut = pszOut ? pszOut + 1 : a_pqueueslot->m_szOutputFile;
    char szOutName[512];
    SStrCpy(szOutName, sizeof(szOutName), pszOut);
    char *pszOutDot = strrchr(szOutName, '.');
    if (pszOutDot)
    {
        *pszOutDot = 0;
    }
    SStrCat(szTarget, sizeof(szTarget), szOutName);
    const char *pszExt = strrchr(szCopy + sizetFolder, '.');
    SStrCat(szTarget, sizeof(szTarget), pszExt ? pszExt : "");
    OSLOG(4, "renaming the saved marten image <%s> <%s>", szCopy, szTarget);
    if (OsFileMove(szCopy, szTarget) != OS_STS_SUCCESS)
    {
        OSLOG(1, "unable to rename the saved marten image <%s> <%s>", szCopy, szTarget);
        return false;
    }
    SStrCat(szCopy, sizeof(a_pqueueslot->m_szDebugCopy), ".xml");
    SStrCat(szTarget, sizeof(szTarget), ".xml");
    OSLOG(4, "renaming the saved marten image data <%s> <%s>", szCopy, szTarget);
    const bool blOk = OsFileMove(szCopy, szTarget) == OS_STS_SUCCESS;
    if (!blOk)
    {
        OSLOG(1, "unable to rename the saved marten image data <%s> <%s>", szCopy, szTarget);
    }
    szCopy[strlen(szCopy) - 4] = 0;
    return blOk;
}
