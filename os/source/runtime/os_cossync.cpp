// Spin locks, events, mutexes and wait groups.
//
// Named events and mutexes live in small shared files of our own, one per
// kernel name, mapped by every process that holds them, in a folder that only
// the user can write in (below the runtime folder, else the cache folder), so
// that any process of the same user reaches the same object and no other user
// can take or block its names: an event is a futex word (auto-reset), a mutex a robust,
// process-shared, recursive pthread mutex (an owner that dies leaves it
// abandoned). Every process that holds an object keeps a shared flock on its
// file; whoever closes last (the exclusive lock is free) removes the name, and
// a name nobody holds any more (its holders crashed) is removed by the next one
// who meets it, so an object lives exactly as long as someone holds it.
#include "os_cossync.h"

#include "os_coscfg.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"

// The word: bit 0 is the lock (0 free, 1 held); the high 32 bits count the
// threads asleep on it. A waiter spins briefly, for the short holds most
// locks see, and then sleeps on a futex on the word's low half (the half that
// holds the lock bit on this little-endian platform), so a long hold costs
// the waiters no processor time. The futex is not process-private: wait
// group words live in shared files mapped by several processes.
namespace
{
const uint64_t OS_SPIN_HELD = 1;
const uint64_t OS_SPIN_SLEEPER = (uint64_t)1 << 32;
const int OS_SPIN_TRIES = 200;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the futex half of a spin lock word is its low half");

inline void OsSpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline bool OsSpinTryTake(OsSpinLock *a_pu64Lock, uint64_t a_u64Seen, uint64_t a_u64Sleepers)
{
    return __atomic_compare_exchange_n(a_pu64Lock, &a_u64Seen, (a_u64Seen | OS_SPIN_HELD) - a_u64Sleepers, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
} // namespace

void OsSyncSpinLock(OsSpinLock *a_pu64Lock)
{
    uint64_t u64Expected = 0;
    if (__atomic_compare_exchange_n(a_pu64Lock, &u64Expected, OS_SPIN_HELD, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    {
        return;
    }
    for (int i = 0; i < OS_SPIN_TRIES; i++)
    {
        const uint64_t u64 = __atomic_load_n(a_pu64Lock, __ATOMIC_RELAXED);
        if (!(u64 & OS_SPIN_HELD) && OsSpinTryTake(a_pu64Lock, u64, 0))
        {
            return;
        }
        OsSpinPause();
    }
    // Counted as a sleeper before the last look, so the holder's release,
    // ordered on the same word, either sees the count and wakes us or comes
    // before that look and leaves the lock free for it.
    __atomic_fetch_add(a_pu64Lock, OS_SPIN_SLEEPER, __ATOMIC_RELAXED);
    for (;;)
    {
        const uint64_t u64 = __atomic_load_n(a_pu64Lock, __ATOMIC_RELAXED);
        if (!(u64 & OS_SPIN_HELD))
        {
            if (OsSpinTryTake(a_pu64Lock, u64, OS_SPIN_SLEEPER))
            {
                return;
            }
            continue;
        }
        // Sleeps only while the low half still reads "held". A wait that
        // found the word changed (EAGAIN) or was interrupted says so in
        // errno: taking a lock leaves errno as the caller had it, since
        // callers take locks (freeing memory, logging) between a failed call
        // and their report of its cause.
        const int iErrno = errno;
        syscall(SYS_futex, (uint32_t *)a_pu64Lock, FUTEX_WAIT, (uint32_t)OS_SPIN_HELD, nullptr, nullptr, 0);
        errno = iErrno;
    }
}

EOSSTS OsSyncSpinLockNoWait(OsSpinLock *a_pu64Lock)
{
    // A held word is seen by a plain read, without taking its cache line away
    // from the holder.
    const uint64_t u64 = __atomic_load_n(a_pu64Lock, __ATOMIC_RELAXED);
    if (u64 & OS_SPIN_HELD)
    {
        return OS_STS_BUSY;
    }
    return OsSpinTryTake(a_pu64Lock, u64, 0) ? OS_STS_SUCCESS : OS_STS_BUSY;
}

// One locked instruction; a system call only when someone sleeps on the word.
void OsSyncSpinUnlock(OsSpinLock *a_pu64Lock)
{
    const uint64_t u64 = __atomic_fetch_and(a_pu64Lock, ~OS_SPIN_HELD, __ATOMIC_RELEASE);
    if (u64 >= OS_SPIN_SLEEPER)
    {
        const int iErrno = errno;
        syscall(SYS_futex, (uint32_t *)a_pu64Lock, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        errno = iErrno;
    }
}

namespace
{

const char *const s_aszSyncType[] = {"Undefined", "Event", "Mutex", "Last"};
const char s_szGlobalPrefix[] = "Global\\";
const size_t OS_SYNC_PREFIXLEN = 7;
const uint64_t OS_SYNC_NAMESIZE = 512;
const uint64_t OS_SYNCGROUP_SIZE = sizeof(OsSyncGroup);
// Longest sleep of a wait on several objects before it looks at all of them again.
const int64_t OS_SYNC_SLICEMS = 10;
// The folder of the named objects below the user's runtime or cache folder, and
// the prefix of their file names in it.
const char s_szObjectFolderName[] = "vellum-sync";
const char s_szObjectPrefix[] = "obj-";
const uint32_t OS_SYNCSHARED_MAGIC = 0x314e5953; // "SYN1"
// A manual-reset event: a wait leaves the signal for the next one; only a
// reset takes it away.
const uint32_t OS_SYNCSHARED_MANUAL = 0x1;

// The bytes of a named object, the same in every process that maps it.
struct OsSyncShared
{
    uint32_t u32Magic;
    uint32_t u32Type;
    uint32_t u32Signal; // events: 1 signalled, 0 not; the futex word
    uint32_t u32Flags;  // events: OS_SYNCSHARED_MANUAL
    pthread_mutex_t mutex; // mutexes: robust, process-shared, recursive
    char szKernelName[OS_SYNC_NAMESIZE];
};

// One object as this process holds it; several COsSync of one process that name
// the same object share it, as handles share a kernel object.
struct OsSyncObject
{
    OsSyncObject *posyncobjectNext;
    uint64_t u64Refs;
    pid_t pidOwner;
    int iFd; // -1 for an unnamed object
    dev_t dev;
    ino_t ino;
    OsSyncShared *posyncshared;
    EOSSYNCTYPE eossynctype;
    uint32_t u32Owned; // this process's recursion count on the mutex
    uint64_t u64OwnerThreadId;
    char szPath[OS_SYNC_NAMESIZE];
    char szKernelName[OS_SYNC_NAMESIZE];
    // Events: an eventfd that this process's signals also write, made on first
    // request, so that a wait on descriptors (a socket's) can include the event;
    // the descriptor plus one, 0 for none.
    int iPollFdPlusOne;
};

// One mapping of a wait group's block per process, shared by its members here.
struct OsSyncGroupMap
{
    OsSyncGroupMap *posyncgroupmapNext;
    uint64_t u64Refs;
    pid_t pidOwner;
    OsSyncGroup *posyncgroup;
    char szPath[OS_SYNC_NAMESIZE];
};

OsSpinLock s_u64ObjectsLock = 0;
OsSyncObject *s_posyncobjectFirst = nullptr;
// Objects whose mutex another live thread still owned when the last COsSync let
// go: the kernel's robust list of that thread points into the mapping, so it
// stays mapped for the life of the process.
OsSyncObject *s_posyncobjectKept = nullptr;
OsSpinLock s_u64GroupsLock = 0;
OsSyncGroupMap *s_posyncgroupmapFirst = nullptr;
uint32_t s_u32Serial = 0;

int64_t OsSyncNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct timespec OsSyncRelative(int64_t a_i64Ms)
{
    struct timespec ts;
    ts.tv_sec = a_i64Ms / 1000;
    ts.tv_nsec = (long)(a_i64Ms % 1000) * 1000000L;
    return ts;
}

long OsSyncFutexWait(uint32_t *a_pu32Word, uint32_t a_u32Expected, const struct timespec *a_ptsRelative)
{
    return syscall(SYS_futex, a_pu32Word, FUTEX_WAIT, a_u32Expected, a_ptsRelative, nullptr, 0);
}

void OsSyncFutexWake(uint32_t *a_pu32Word)
{
    // Every waiter races for the signal; one that lost (or died) cannot swallow it.
    syscall(SYS_futex, a_pu32Word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

const char *OsSyncTypeName(EOSSYNCTYPE a_eossynctype)
{
    return ((a_eossynctype >= EOSSYNCTYPE_UNDEFINED) && (a_eossynctype <= EOSSYNCTYPE_LAST)) ? s_aszSyncType[a_eossynctype] : "?";
}

bool OsSyncHasGlobalPrefix(const char *a_szName)
{
    return strncasecmp(a_szName, s_szGlobalPrefix, OS_SYNC_PREFIXLEN) == 0;
}

// "Global\" first unless the name already begins with it in any letter case.
bool OsSyncKernelName(const char *a_szName, char *a_szKernel, uint64_t a_u64KernelSize)
{
    if (OsSyncHasGlobalPrefix(a_szName))
    {
        return SStrPrintf(a_szKernel, a_u64KernelSize, "%s", a_szName) >= 0;
    }
    return SStrPrintf(a_szKernel, a_u64KernelSize, "%s%s", s_szGlobalPrefix, a_szName) >= 0;
}

// Whether only this user can make names in a folder: a real folder (not a
// link), the user's own, that nobody else may write in.
bool OsSyncFolderIsPrivate(const char *a_szFolder)
{
    struct stat st;
    return (lstat(a_szFolder, &st) == 0) && S_ISDIR(st.st_mode) && (st.st_uid == geteuid()) && !(st.st_mode & 022);
}

// Makes the folder (0700) unless it is there, then checks that it is private;
// a folder someone else made in its place is refused, never used.
bool OsSyncFolderMake(const char *a_szFolder)
{
    if ((mkdir(a_szFolder, 0700) != 0) && (errno != EEXIST))
    {
        return false;
    }
    if (!OsSyncFolderIsPrivate(a_szFolder))
    {
        OSLOG(64, "sync>>> folder is not the user's own...<%s>", a_szFolder);
        return false;
    }
    return true;
}

// The user's cache folder: XDG_CACHE_HOME, else .cache in the home folder; its
// missing parts are made 0700.
bool OsSyncCacheFolder(char *a_szFolder, uint64_t a_u64FolderSize)
{
    const char *szCache = getenv("XDG_CACHE_HOME");
    int i = -1;
    if (szCache && (szCache[0] == '/'))
    {
        i = SStrPrintf(a_szFolder, a_u64FolderSize, "%s", szCache);
    }
    else
    {
        const char *szHome = getenv("HOME");
        struct passwd passwd;
        struct passwd *ppasswd = nullptr;
        char szBuffer[2048];
        if ((!szHome || (szHome[0] != '/')) && (getpwuid_r(geteuid(), &passwd, szBuffer, sizeof(szBuffer), &ppasswd) == 0) && ppasswd)
        {
            szHome = ppasswd->pw_dir;
        }
        if (szHome && (szHome[0] == '/'))
        {
            i = SStrPrintf(a_szFolder, a_u64FolderSize, "%s/.cache", szHome);
        }
    }
    if (i < 0)
    {
        return false;
    }
    for (char *psz = a_szFolder + 1; *psz; psz++)
    {
        if (*psz == '/')
        {
            *psz = 0;
            mkdir(a_szFolder, 0700);
            *psz = '/';
        }
    }
    mkdir(a_szFolder, 0700);
    return true;
}

// The folder of the named objects: in the runtime folder when it is the user's
// own, else in the user's cache folder; checked before every use.
bool OsSyncObjectFolder(char *a_szFolder, uint64_t a_u64FolderSize)
{
    const char *szRuntime = getenv("XDG_RUNTIME_DIR");
    if (szRuntime && (szRuntime[0] == '/') && OsSyncFolderIsPrivate(szRuntime) &&
        (SStrPrintf(a_szFolder, a_u64FolderSize, "%s/%s", szRuntime, s_szObjectFolderName) >= 0) && OsSyncFolderMake(a_szFolder))
    {
        return true;
    }
    char szCache[OS_SYNC_NAMESIZE];
    return OsSyncCacheFolder(szCache, sizeof(szCache)) && (SStrPrintf(a_szFolder, a_u64FolderSize, "%s/%s", szCache, s_szObjectFolderName) >= 0) &&
           OsSyncFolderMake(a_szFolder);
}

// The file of a kernel name: the prefix is one namespace in any letter case, the
// rest of the name is exact. Hashed, so any name makes a valid file name.
bool OsSyncObjectPath(const char *a_szFolder, const char *a_szKernel, char *a_szPath, uint64_t a_u64PathSize)
{
    uint64_t u64A = 0xcbf29ce484222325ull;
    uint64_t u64B = 0x84222325cbf29ce4ull;
    const char *psz = a_szKernel + OS_SYNC_PREFIXLEN;
    for (; *psz; psz++)
    {
        u64A = (u64A ^ (uint8_t)*psz) * 0x100000001b3ull;
        u64B = (u64B ^ (uint8_t)*psz) * 0x100000001b3ull;
        u64B ^= u64B >> 29;
    }
    return SStrPrintf(a_szPath, a_u64PathSize, "%s/%s%016llx%016llx", a_szFolder, s_szObjectPrefix, (unsigned long long)u64A, (unsigned long long)u64B) >= 0;
}

void OsSyncNormalise(const char *a_szKernel, char *a_szIdentity, uint64_t a_u64IdentitySize)
{
    SStrPrintf(a_szIdentity, a_u64IdentitySize, "%s%s", s_szGlobalPrefix, a_szKernel + OS_SYNC_PREFIXLEN);
}

bool OsSyncSameFile(const char *a_szPath, dev_t a_dev, ino_t a_ino)
{
    struct stat st;
    return (stat(a_szPath, &st) == 0) && (st.st_dev == a_dev) && (st.st_ino == a_ino);
}

bool OsSyncIsManual(const OsSyncShared *a_posyncshared)
{
    return (__atomic_load_n(&a_posyncshared->u32Flags, __ATOMIC_ACQUIRE) & OS_SYNCSHARED_MANUAL) != 0;
}

bool OsSyncInitShared(OsSyncShared *a_posyncshared, EOSSYNCTYPE a_eossynctype, const char *a_szIdentity)
{
    a_posyncshared->u32Magic = OS_SYNCSHARED_MAGIC;
    a_posyncshared->u32Type = (uint32_t)a_eossynctype;
    a_posyncshared->u32Signal = 0;
    a_posyncshared->u32Flags = 0;
    SStrCpy(a_posyncshared->szKernelName, sizeof(a_posyncshared->szKernelName), a_szIdentity);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
    {
        return false;
    }
    bool blOk = (pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0) && (pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0) &&
                (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0) && (pthread_mutex_init(&a_posyncshared->mutex, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
    return blOk;
}

OsSyncObject *OsSyncNewObject(EOSSYNCTYPE a_eossynctype, OsSyncShared *a_posyncshared, int a_iFd)
{
    OsSyncObject *posyncobject = OsMemNew(OsSyncObject);
    if (posyncobject)
    {
        posyncobject->u64Refs = 1;
        posyncobject->pidOwner = getpid();
        posyncobject->iFd = a_iFd;
        posyncobject->posyncshared = a_posyncshared;
        posyncobject->eossynctype = a_eossynctype;
    }
    return posyncobject;
}

// The owner's bookkeeping changes only while the mutex is held, and other
// threads of the process read it only to learn that they are not the owner.
void OsSyncOwned(OsSyncObject *a_posyncobject, bool a_blAbandoned)
{
    const uint32_t u32Owned = a_blAbandoned ? 1 : __atomic_load_n(&a_posyncobject->u32Owned, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&a_posyncobject->u64OwnerThreadId, OsGetCurrentThreadId(), __ATOMIC_RELAXED);
    __atomic_store_n(&a_posyncobject->u32Owned, u32Owned, __ATOMIC_RELAXED);
}

bool OsSyncIsOwner(OsSyncObject *a_posyncobject)
{
    return (__atomic_load_n(&a_posyncobject->u32Owned, __ATOMIC_RELAXED) > 0) &&
           (__atomic_load_n(&a_posyncobject->u64OwnerThreadId, __ATOMIC_RELAXED) == OsGetCurrentThreadId());
}

// Gives up one level of ownership; only the owner thread gets here.
bool OsSyncUnlock(OsSyncObject *a_posyncobject)
{
    const uint32_t u32Owned = __atomic_load_n(&a_posyncobject->u32Owned, __ATOMIC_RELAXED) - 1;
    if (u32Owned == 0)
    {
        __atomic_store_n(&a_posyncobject->u64OwnerThreadId, 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&a_posyncobject->u32Owned, u32Owned, __ATOMIC_RELAXED);
    if (pthread_mutex_unlock(&a_posyncobject->posyncshared->mutex) != 0)
    {
        __atomic_store_n(&a_posyncobject->u32Owned, u32Owned + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&a_posyncobject->u64OwnerThreadId, OsGetCurrentThreadId(), __ATOMIC_RELAXED);
        return false;
    }
    return true;
}

// Results of the steps that meet an object's file.
enum EOSSYNCFILE
{
    OS_SYNCFILE_DONE,
    OS_SYNCFILE_FAILED,
    OS_SYNCFILE_AGAIN // the name went away or was left behind: look again
};

// An existing file: join its holders, unless nobody holds it any more.
EOSSYNCFILE OsSyncAdopt(int a_iFd, const char *a_szPath, const char *a_szIdentity, EOSSYNCTYPE a_eossynctype, OsSyncObject **a_pposyncobject)
{
    struct stat st;
    if ((fstat(a_iFd, &st) != 0) || !S_ISREG(st.st_mode))
    {
        close(a_iFd);
        return OS_SYNCFILE_FAILED;
    }
    if ((st.st_uid != geteuid()) || (st.st_mode & 077) || ((uint64_t)st.st_size < sizeof(OsSyncShared)))
    {
        OSLOG(64, "sync>>> shared object not ours...<%s> <%s>", a_szIdentity, a_szPath);
        close(a_iFd);
        return OS_SYNCFILE_FAILED;
    }
    if (flock(a_iFd, LOCK_EX | LOCK_NB) == 0)
    {
        // Its holders ended without closing: it no longer exists for anyone.
        OSLOG(4, "sync>>> removing an object nobody holds...<%s>", a_szIdentity);
        if (OsSyncSameFile(a_szPath, st.st_dev, st.st_ino))
        {
            unlink(a_szPath);
        }
        close(a_iFd);
        return OS_SYNCFILE_AGAIN;
    }
    while (flock(a_iFd, LOCK_SH) != 0)
    {
        if (errno != EINTR)
        {
            close(a_iFd);
            return OS_SYNCFILE_FAILED;
        }
    }
    // The last holder may have removed the name while we waited for the lock.
    if (!OsSyncSameFile(a_szPath, st.st_dev, st.st_ino))
    {
        close(a_iFd);
        return OS_SYNCFILE_AGAIN;
    }
    void *pv = mmap(nullptr, sizeof(OsSyncShared), PROT_READ | PROT_WRITE, MAP_SHARED, a_iFd, 0);
    if (pv == MAP_FAILED)
    {
        close(a_iFd);
        return OS_SYNCFILE_FAILED;
    }
    OsSyncShared *posyncshared = (OsSyncShared *)pv;
    // One name, one object: an event and a mutex cannot share it.
    if ((posyncshared->u32Magic != OS_SYNCSHARED_MAGIC) || (strncmp(posyncshared->szKernelName, a_szIdentity, sizeof(posyncshared->szKernelName)) != 0) ||
        ((a_eossynctype != EOSSYNCTYPE_UNDEFINED) && (posyncshared->u32Type != (uint32_t)a_eossynctype)) ||
        ((posyncshared->u32Type != EOSSYNCTYPE_EVENT) && (posyncshared->u32Type != EOSSYNCTYPE_MUTEX)))
    {
        munmap(pv, sizeof(OsSyncShared));
        close(a_iFd);
        return OS_SYNCFILE_FAILED;
    }
    OsSyncObject *posyncobject = OsSyncNewObject((EOSSYNCTYPE)posyncshared->u32Type, posyncshared, a_iFd);
    if (!posyncobject)
    {
        munmap(pv, sizeof(OsSyncShared));
        close(a_iFd);
        return OS_SYNCFILE_FAILED;
    }
    posyncobject->dev = st.st_dev;
    posyncobject->ino = st.st_ino;
    *a_pposyncobject = posyncobject;
    return OS_SYNCFILE_DONE;
}

// A new object: built in an anonymous file and given its name only when whole,
// so nobody ever sees it half made. Where the file system has no anonymous
// files, it is built under a unique name of its own that the sweep knows.
EOSSYNCFILE OsSyncMake(const char *a_szFolder, const char *a_szPath, const char *a_szIdentity, EOSSYNCTYPE a_eossynctype, OsSyncObject **a_pposyncobject)
{
    char szTemporary[OS_SYNC_NAMESIZE] = "";
    int iFd = open(a_szFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if ((iFd < 0) && ((errno == EOPNOTSUPP) || (errno == EISDIR)) &&
        (SStrPrintf(szTemporary, sizeof(szTemporary), "%s/%snew-XXXXXX", a_szFolder, s_szObjectPrefix) >= 0))
    {
        iFd = mkostemp(szTemporary, O_CLOEXEC);
    }
    // Held from the start, so that a sweep never takes a file being made.
    if ((iFd >= 0) && (flock(iFd, LOCK_SH) != 0))
    {
        close(iFd);
        iFd = -1;
        if (szTemporary[0])
        {
            unlink(szTemporary);
        }
    }
    if (iFd < 0)
    {
        return OS_SYNCFILE_FAILED;
    }
    void *pv = MAP_FAILED;
    if ((fchmod(iFd, 0600) == 0) && (ftruncate(iFd, sizeof(OsSyncShared)) == 0))
    {
        pv = mmap(nullptr, sizeof(OsSyncShared), PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    }
    if (pv == MAP_FAILED)
    {
        if (szTemporary[0])
        {
            unlink(szTemporary);
        }
        close(iFd);
        return OS_SYNCFILE_FAILED;
    }
    OsSyncShared *posyncshared = (OsSyncShared *)pv;
    char szProc[64];
    SStrPrintf(szProc, sizeof(szProc), "/proc/self/fd/%d", iFd);
    EOSSYNCFILE eossyncfile = OS_SYNCFILE_FAILED;
    if (OsSyncInitShared(posyncshared, a_eossynctype, a_szIdentity))
    {
        const int iLinked = szTemporary[0] ? link(szTemporary, a_szPath) : linkat(AT_FDCWD, szProc, AT_FDCWD, a_szPath, AT_SYMLINK_FOLLOW);
        if (iLinked == 0)
        {
            eossyncfile = OS_SYNCFILE_DONE;
        }
        else if ((errno == EEXIST) || (szTemporary[0] && (errno == ENOENT)))
        {
            // Taken meanwhile, or the unfinished file was swept before its lock.
            eossyncfile = OS_SYNCFILE_AGAIN;
        }
    }
    if (szTemporary[0])
    {
        unlink(szTemporary);
    }
    struct stat st;
    OsSyncObject *posyncobject = nullptr;
    if ((eossyncfile == OS_SYNCFILE_DONE) && ((fstat(iFd, &st) != 0) || !(posyncobject = OsSyncNewObject(a_eossynctype, posyncshared, iFd))))
    {
        unlink(a_szPath);
        eossyncfile = OS_SYNCFILE_FAILED;
    }
    if (eossyncfile != OS_SYNCFILE_DONE)
    {
        munmap(pv, sizeof(OsSyncShared));
        close(iFd);
        return eossyncfile;
    }
    posyncobject->dev = st.st_dev;
    posyncobject->ino = st.st_ino;
    *a_pposyncobject = posyncobject;
    return OS_SYNCFILE_DONE;
}

// Once per process: removes the objects of this user that nobody holds any more
// (their holders crashed), so names never met again do not pile up.
void OsSyncSweep(const char *a_szFolder)
{
    static pid_t s_pidSwept = 0;
    if (__atomic_load_n(&s_pidSwept, __ATOMIC_RELAXED) == getpid())
    {
        return;
    }
    __atomic_store_n(&s_pidSwept, getpid(), __ATOMIC_RELAXED);
    const size_t sizetPrefix = strlen(s_szObjectPrefix);
    DIR *pdir = opendir(a_szFolder);
    if (!pdir)
    {
        return;
    }
    const int iDirFd = dirfd(pdir);
    struct dirent *pdirent;
    while ((pdirent = readdir(pdir)) != nullptr)
    {
        if (strncmp(pdirent->d_name, s_szObjectPrefix, sizetPrefix) != 0)
        {
            continue;
        }
        int iFd = openat(iDirFd, pdirent->d_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        struct stat stNow;
        if ((iFd >= 0) && (fstat(iFd, &st) == 0) && S_ISREG(st.st_mode) && (st.st_uid == geteuid()) && (flock(iFd, LOCK_EX | LOCK_NB) == 0) &&
            (fstatat(iDirFd, pdirent->d_name, &stNow, AT_SYMLINK_NOFOLLOW) == 0) && (stNow.st_dev == st.st_dev) && (stNow.st_ino == st.st_ino))
        {
            unlinkat(iDirFd, pdirent->d_name, 0);
        }
        if (iFd >= 0)
        {
            close(iFd);
        }
    }
    closedir(pdir);
}

// Finds or makes the named object: 0 with the object, 0x101 when it does not
// exist and may not be made, 1 on failure. A type of Undefined takes whatever
// the name holds (group members, known to the wait only by name).
EOSSTS OsSyncObjectGet(EOSSYNCTYPE a_eossynctype, const char *a_szKernel, bool a_blCreate, OsSyncObject **a_pposyncobject)
{
    char szIdentity[OS_SYNC_NAMESIZE];
    char szFolder[OS_SYNC_NAMESIZE];
    char szPath[OS_SYNC_NAMESIZE];
    *a_pposyncobject = nullptr;
    OsSyncNormalise(a_szKernel, szIdentity, sizeof(szIdentity));
    if (!OsSyncObjectFolder(szFolder, sizeof(szFolder)) || !OsSyncObjectPath(szFolder, szIdentity, szPath, sizeof(szPath)))
    {
        OSLOG(1, "sync>>> no folder of the user's own for named objects...<%s>", szIdentity);
        return OS_STS_FAILURE;
    }
    const pid_t pid = getpid();
    OsSyncSpinLock(&s_u64ObjectsLock);
    for (OsSyncObject *p = s_posyncobjectFirst; p; p = p->posyncobjectNext)
    {
        if ((p->pidOwner == pid) && (strcmp(p->szKernelName, szIdentity) == 0))
        {
            EOSSTS eossts = OS_STS_FAILURE;
            if ((a_eossynctype == EOSSYNCTYPE_UNDEFINED) || (a_eossynctype == p->eossynctype))
            {
                p->u64Refs++;
                *a_pposyncobject = p;
                eossts = OS_STS_SUCCESS;
            }
            OsSyncSpinUnlock(&s_u64ObjectsLock);
            return eossts;
        }
    }
    EOSSTS eossts = OS_STS_FAILURE;
    OsSyncObject *posyncobject = nullptr;
    for (int iTry = 0; iTry < 100; iTry++)
    {
        EOSSYNCFILE eossyncfile;
        int iFd = open(szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (iFd >= 0)
        {
            eossyncfile = OsSyncAdopt(iFd, szPath, szIdentity, a_eossynctype, &posyncobject);
        }
        else if (errno != ENOENT)
        {
            eossyncfile = OS_SYNCFILE_FAILED;
        }
        else if (!a_blCreate)
        {
            eossts = OS_STS_FILE_NOTFOUND;
            break;
        }
        else
        {
            OsSyncSweep(szFolder);
            eossyncfile = OsSyncMake(szFolder, szPath, szIdentity, a_eossynctype, &posyncobject);
        }
        if (eossyncfile == OS_SYNCFILE_DONE)
        {
            SStrCpy(posyncobject->szPath, sizeof(posyncobject->szPath), szPath);
            SStrCpy(posyncobject->szKernelName, sizeof(posyncobject->szKernelName), szIdentity);
            posyncobject->posyncobjectNext = s_posyncobjectFirst;
            s_posyncobjectFirst = posyncobject;
            *a_pposyncobject = posyncobject;
            eossts = OS_STS_SUCCESS;
            break;
        }
        if (eossyncfile == OS_SYNCFILE_FAILED)
        {
            break;
        }
    }
    OsSyncSpinUnlock(&s_u64ObjectsLock);
    return eossts;
}

// An unnamed event: shared anonymous memory, so a forked child shares it as an
// inherited handle would.
OsSyncObject *OsSyncObjectUnnamed(EOSSYNCTYPE a_eossynctype)
{
    void *pv = mmap(nullptr, sizeof(OsSyncShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
    {
        return nullptr;
    }
    OsSyncObject *posyncobject = nullptr;
    if (!OsSyncInitShared((OsSyncShared *)pv, a_eossynctype, "") || !(posyncobject = OsSyncNewObject(a_eossynctype, (OsSyncShared *)pv, -1)))
    {
        munmap(pv, sizeof(OsSyncShared));
        return nullptr;
    }
    return posyncobject;
}

void OsSyncObjectRelease(OsSyncObject *a_posyncobject)
{
    if (!a_posyncobject)
    {
        return;
    }
    // Letting go of a mutex gives up what this thread holds of it, rather than
    // stranding its waiters until the thread ends.
    if ((a_posyncobject->eossynctype == EOSSYNCTYPE_MUTEX) && (a_posyncobject->pidOwner == getpid()) && OsSyncIsOwner(a_posyncobject))
    {
        OSLOG(4, "sync>>> releasing a mutex owned at its close...<%s>", a_posyncobject->szKernelName);
        while ((__atomic_load_n(&a_posyncobject->u32Owned, __ATOMIC_RELAXED) > 0) && OsSyncUnlock(a_posyncobject))
        {
        }
    }
    OsSyncSpinLock(&s_u64ObjectsLock);
    if (--a_posyncobject->u64Refs > 0)
    {
        OsSyncSpinUnlock(&s_u64ObjectsLock);
        return;
    }
    for (OsSyncObject **pp = &s_posyncobjectFirst; *pp; pp = &(*pp)->posyncobjectNext)
    {
        if (*pp == a_posyncobject)
        {
            *pp = a_posyncobject->posyncobjectNext;
            break;
        }
    }
    bool blKeep = false;
    if ((a_posyncobject->eossynctype == EOSSYNCTYPE_MUTEX) && (a_posyncobject->pidOwner == getpid()) && (__atomic_load_n(&a_posyncobject->u32Owned, __ATOMIC_RELAXED) > 0))
    {
        if (OsThreadExists(__atomic_load_n(&a_posyncobject->u64OwnerThreadId, __ATOMIC_RELAXED)))
        {
            blKeep = true;
        }
    }
    if (blKeep)
    {
        // Its owner thread's end abandons it, as it would a kernel mutex.
        a_posyncobject->posyncobjectNext = s_posyncobjectKept;
        s_posyncobjectKept = a_posyncobject;
        OsSyncSpinUnlock(&s_u64ObjectsLock);
        return;
    }
    if (a_posyncobject->iFd >= 0)
    {
        // A forked child shares its parent's lock and must not take the name away.
        if ((a_posyncobject->pidOwner == getpid()) && (flock(a_posyncobject->iFd, LOCK_EX | LOCK_NB) == 0) &&
            OsSyncSameFile(a_posyncobject->szPath, a_posyncobject->dev, a_posyncobject->ino))
        {
            unlink(a_posyncobject->szPath);
        }
        close(a_posyncobject->iFd);
    }
    if (a_posyncobject->iPollFdPlusOne > 0)
    {
        close(a_posyncobject->iPollFdPlusOne - 1);
    }
    munmap(a_posyncobject->posyncshared, sizeof(OsSyncShared));
    OsMemDelete(a_posyncobject);
    OsSyncSpinUnlock(&s_u64ObjectsLock);
}

// Results of one look at an object.
enum EOSSYNCTAKE
{
    OS_SYNCTAKE_TAKEN,
    OS_SYNCTAKE_ABANDONED,
    OS_SYNCTAKE_NOTNOW,
    OS_SYNCTAKE_ERROR
};

EOSSYNCTAKE OsSyncMutexResult(OsSyncObject *a_posyncobject, int a_iResult, int *a_piRaw)
{
    *a_piRaw = a_iResult;
    switch (a_iResult)
    {
    case 0:
        OsSyncOwned(a_posyncobject, false);
        return OS_SYNCTAKE_TAKEN;
    case EOWNERDEAD:
        // We own it now; make it usable again once the abandonment is reported.
        pthread_mutex_consistent(&a_posyncobject->posyncshared->mutex);
        OsSyncOwned(a_posyncobject, true);
        return OS_SYNCTAKE_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        return OS_SYNCTAKE_NOTNOW;
    default:
        return OS_SYNCTAKE_ERROR;
    }
}

EOSSYNCTAKE OsSyncTryTake(OsSyncObject *a_posyncobject, int *a_piRaw)
{
    *a_piRaw = 0;
    if (a_posyncobject->eossynctype == EOSSYNCTYPE_EVENT)
    {
        if (OsSyncIsManual(a_posyncobject->posyncshared))
        {
            return (__atomic_load_n(&a_posyncobject->posyncshared->u32Signal, __ATOMIC_ACQUIRE) != 0) ? OS_SYNCTAKE_TAKEN : OS_SYNCTAKE_NOTNOW;
        }
        uint32_t u32Expected = 1;
        return __atomic_compare_exchange_n(&a_posyncobject->posyncshared->u32Signal, &u32Expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? OS_SYNCTAKE_TAKEN
                                                                                                                                                 : OS_SYNCTAKE_NOTNOW;
    }
    return OsSyncMutexResult(a_posyncobject, pthread_mutex_trylock(&a_posyncobject->posyncshared->mutex), a_piRaw);
}

// A wait on one object alone sleeps in the kernel until it is signalled.
EOSSYNCTAKE OsSyncTake(OsSyncObject *a_posyncobject, int32_t a_i32TimeoutMs, int *a_piRaw)
{
    *a_piRaw = 0;
    OsSyncShared *posyncshared = a_posyncobject->posyncshared;
    if (a_posyncobject->eossynctype == EOSSYNCTYPE_MUTEX)
    {
        if (a_i32TimeoutMs < 0)
        {
            return OsSyncMutexResult(a_posyncobject, pthread_mutex_lock(&posyncshared->mutex), a_piRaw);
        }
        // A bounded wait tries in short steps: a robust mutex taken by a timed
        // lock from a dead owner is not seen as taken by every tool we test with.
        const int64_t i64Deadline = OsSyncNowMs() + a_i32TimeoutMs;
        int64_t i64Step = 1;
        for (;;)
        {
            EOSSYNCTAKE eossynctake = OsSyncMutexResult(a_posyncobject, pthread_mutex_trylock(&posyncshared->mutex), a_piRaw);
            if (eossynctake != OS_SYNCTAKE_NOTNOW)
            {
                return eossynctake;
            }
            const int64_t i64Left = i64Deadline - OsSyncNowMs();
            if (i64Left <= 0)
            {
                return OS_SYNCTAKE_NOTNOW;
            }
            struct timespec ts = OsSyncRelative((i64Left < i64Step) ? i64Left : i64Step);
            nanosleep(&ts, nullptr);
            i64Step = (i64Step * 2 < OS_SYNC_SLICEMS) ? i64Step * 2 : OS_SYNC_SLICEMS;
        }
    }
    const int64_t i64Deadline = OsSyncNowMs() + a_i32TimeoutMs;
    for (;;)
    {
        if (OsSyncIsManual(posyncshared) && (__atomic_load_n(&posyncshared->u32Signal, __ATOMIC_ACQUIRE) != 0))
        {
            return OS_SYNCTAKE_TAKEN;
        }
        uint32_t u32Expected = 1;
        if (!OsSyncIsManual(posyncshared) && __atomic_compare_exchange_n(&posyncshared->u32Signal, &u32Expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        {
            return OS_SYNCTAKE_TAKEN;
        }
        struct timespec ts;
        const struct timespec *pts = nullptr;
        if (a_i32TimeoutMs >= 0)
        {
            const int64_t i64Left = i64Deadline - OsSyncNowMs();
            if (i64Left <= 0)
            {
                return OS_SYNCTAKE_NOTNOW;
            }
            ts = OsSyncRelative(i64Left);
            pts = &ts;
        }
        if ((OsSyncFutexWait(&posyncshared->u32Signal, 0, pts) != 0) && (errno != EAGAIN) && (errno != EINTR) && (errno != ETIMEDOUT))
        {
            *a_piRaw = errno;
            return OS_SYNCTAKE_ERROR;
        }
    }
}

// 1 the process ended, 0 it runs, -1 the handle is no good.
int OsSyncProcessEnded(void *a_hProcess)
{
    struct pollfd pfd;
    pfd.fd = (int)(intptr_t)a_hProcess;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int i = poll(&pfd, 1, 0);
    if (i < 0)
    {
        return (errno == EINTR) ? 0 : -1;
    }
    if (pfd.revents & POLLNVAL)
    {
        return -1;
    }
    return (pfd.revents & (POLLIN | POLLHUP)) ? 1 : 0;
}

// The wait group's folder: VPL_SYNCGROUPDIR when set, else the configured
// RootCommonDirectory, each when it is the user's own and nobody else may write
// in it; else "groups" in the folder of the named objects.
bool OsSyncGroupFolder(char *a_szFolder, uint64_t a_u64FolderSize)
{
    COsCfg *poscfg = g_poscfg;
    const char *aszGiven[] = {getenv("VPL_SYNCGROUPDIR"), poscfg ? poscfg->Get(1, 3) : nullptr};
    for (const char *szGiven : aszGiven)
    {
        if (!szGiven || !*szGiven)
        {
            continue;
        }
        if (OsSyncFolderIsPrivate(szGiven))
        {
            SStrCpy(a_szFolder, a_u64FolderSize, szGiven);
            return *a_szFolder != 0;
        }
        OSLOG(64, "sync>>> folder is not the user's own...<%s>", szGiven);
    }
    char szObjects[OS_SYNC_NAMESIZE];
    return OsSyncObjectFolder(szObjects, sizeof(szObjects)) && (SStrPrintf(a_szFolder, a_u64FolderSize, "%s/groups", szObjects) >= 0) &&
           OsSyncFolderMake(a_szFolder);
}

// Maps the group's block (creating the file when it is missing); *a_pblCreated
// tells whether this call made the file. Never maps past the end of the file.
OsSyncGroup *OsSyncGroupAttach(const char *a_szPath, bool *a_pblCreated)
{
    *a_pblCreated = false;
    const pid_t pid = getpid();
    OsSyncSpinLock(&s_u64GroupsLock);
    for (OsSyncGroupMap *p = s_posyncgroupmapFirst; p; p = p->posyncgroupmapNext)
    {
        if ((p->pidOwner == pid) && (strcmp(p->szPath, a_szPath) == 0))
        {
            p->u64Refs++;
            OsSyncSpinUnlock(&s_u64GroupsLock);
            return p->posyncgroup;
        }
    }
    OsSyncGroup *posyncgroup = nullptr;
    int iFd = open(a_szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd >= 0)
    {
        *a_pblCreated = true;
    }
    else if (errno == EEXIST)
    {
        iFd = open(a_szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st;
    if ((iFd >= 0) && (fstat(iFd, &st) == 0) && S_ISREG(st.st_mode))
    {
        // An empty file is one whose creator has not sized it yet; a short one
        // with content is not ours to change.
        if ((st.st_size == 0) && (ftruncate(iFd, OS_SYNCGROUP_SIZE) == 0))
        {
            fstat(iFd, &st);
        }
        if ((uint64_t)st.st_size >= OS_SYNCGROUP_SIZE)
        {
            void *pv = mmap(nullptr, OS_SYNCGROUP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
            posyncgroup = (pv == MAP_FAILED) ? nullptr : (OsSyncGroup *)pv;
        }
    }
    if (iFd >= 0)
    {
        close(iFd);
    }
    OsSyncGroupMap *posyncgroupmap = posyncgroup ? OsMemNew(OsSyncGroupMap) : nullptr;
    if (posyncgroupmap)
    {
        posyncgroupmap->u64Refs = 1;
        posyncgroupmap->pidOwner = pid;
        posyncgroupmap->posyncgroup = posyncgroup;
        SStrCpy(posyncgroupmap->szPath, sizeof(posyncgroupmap->szPath), a_szPath);
        posyncgroupmap->posyncgroupmapNext = s_posyncgroupmapFirst;
        s_posyncgroupmapFirst = posyncgroupmap;
    }
    else if (posyncgroup)
    {
        munmap(posyncgroup, OS_SYNCGROUP_SIZE);
        posyncgroup = nullptr;
    }
    OsSyncSpinUnlock(&s_u64GroupsLock);
    return posyncgroup;
}

void OsSyncGroupDetach(OsSyncGroup *a_posyncgroup)
{
    OsSyncSpinLock(&s_u64GroupsLock);
    for (OsSyncGroupMap **pp = &s_posyncgroupmapFirst; *pp; pp = &(*pp)->posyncgroupmapNext)
    {
        OsSyncGroupMap *p = *pp;
        // By address alone: a forked child lets go of its inherited mappings too.
        if (p->posyncgroup == a_posyncgroup)
        {
            if (--p->u64Refs == 0)
            {
                *pp = p->posyncgroupmapNext;
                munmap(p->posyncgroup, OS_SYNCGROUP_SIZE);
                OsMemDelete(p);
            }
            break;
        }
    }
    OsSyncSpinUnlock(&s_u64GroupsLock);
}

// A slot whose process is gone belongs to nobody: its owner crashed before it
// could clear it, and the block outlives every process.
bool OsSyncSlotFree(uint64_t a_u64Handle)
{
    if (a_u64Handle == 0)
    {
        return true;
    }
    const pid_t pid = (pid_t)(a_u64Handle >> 32);
    return (pid > 0) && (kill(pid, 0) != 0) && (errno == ESRCH);
}

} // namespace

class COsSyncImpl
{
public:
    EOSSYNCMODE m_eossyncmode;
    EOSSYNCNAMING m_eossyncnaming;
    char m_szName[OS_SYNC_NAMESIZE];
    char m_szGroup[OS_SYNC_NAMESIZE];
    uint64_t m_ullProcessId;
    uint64_t m_ullCreatorThreadId;
    EOSSYNCTYPE m_eossynctype;
    void *m_hObject;
    void *m_hProcess;
    uint64_t m_ullGroupSlot;
    OsSyncGroup *m_possyncgroupShared;
    OsSyncGroup *m_possyncgroupCopy;
    bool m_blProcessBorrowed;
    // The value this object stored in its group slot.
    uint64_t m_ullGroupHandle;
    // The other members of the group as this process opened them by name, slot for
    // slot, with the slot handle each was opened for.
    uint64_t m_aullMemberHandle[OS_SYNCGROUP_SLOTS];
    OsSyncObject *m_aposyncobjectMember[OS_SYNCGROUP_SLOTS];

    EOSSTS CreateSteps(EOSSYNCTYPE a_eossynctype, const char *a_szName, const char *a_szGroup, bool a_blFlag);
    EOSSTS OpenSteps(EOSSYNCTYPE a_eossynctype, const char *a_szName);
    void CloseSteps();
    EOSSTS SignalSteps();
    void ClearSteps();
    EOSSTS TieSteps(uint64_t a_u64ProcessId, void *a_hProcess);
    EOSSTS WaitSteps(int32_t a_i32TimeoutMs, char *a_szName, uint64_t a_u64NameSize);
    EOSSTS ReleaseSteps(const char *a_szName);

private:
    void ForgetProcess();
    void ForgetMembers();
    void CopyGroup();
    OsSyncObject *Member(uint64_t a_u64Slot);
    EOSSTS Answer(EOSSYNCTAKE a_eossynctake, int a_iRaw, const char *a_szSignalled, char *a_szName, uint64_t a_u64NameSize);
};

void COsSyncImpl::ForgetProcess()
{
    if (m_hProcess && !m_blProcessBorrowed)
    {
        close((int)(intptr_t)m_hProcess);
    }
    m_hProcess = nullptr;
    m_ullProcessId = 0;
    m_blProcessBorrowed = false;
}

void COsSyncImpl::ForgetMembers()
{
    for (uint64_t u64Slot = 0; u64Slot < OS_SYNCGROUP_SLOTS; u64Slot++)
    {
        OsSyncObjectRelease(m_aposyncobjectMember[u64Slot]);
        m_aposyncobjectMember[u64Slot] = nullptr;
        m_aullMemberHandle[u64Slot] = 0;
    }
}

void COsSyncImpl::CopyGroup()
{
    OsSyncSpinLock(&m_possyncgroupShared->u64Lock);
    memcpy(m_possyncgroupCopy, m_possyncgroupShared, OS_SYNCGROUP_SIZE);
    OsSyncSpinUnlock(&m_possyncgroupShared->u64Lock);
    for (uint64_t u64Slot = 0; u64Slot < OS_SYNCGROUP_SLOTS; u64Slot++)
    {
        m_possyncgroupCopy->aszName[u64Slot][OS_SYNCGROUP_NAMESIZE - 1] = 0;
    }
}

// The member in a slot of the private copy, opened here by its name: slot
// handles are only meaningful to the process that stored them.
OsSyncObject *COsSyncImpl::Member(uint64_t a_u64Slot)
{
    const uint64_t u64Handle = m_possyncgroupCopy->au64Handle[a_u64Slot];
    if (u64Handle == 0)
    {
        return nullptr;
    }
    if ((a_u64Slot == m_ullGroupSlot) && (u64Handle == m_ullGroupHandle))
    {
        return (OsSyncObject *)m_hObject;
    }
    if (m_aposyncobjectMember[a_u64Slot] && (m_aullMemberHandle[a_u64Slot] == u64Handle))
    {
        return m_aposyncobjectMember[a_u64Slot];
    }
    OsSyncObjectRelease(m_aposyncobjectMember[a_u64Slot]);
    m_aposyncobjectMember[a_u64Slot] = nullptr;
    m_aullMemberHandle[a_u64Slot] = 0;
    char szKernel[OS_SYNC_NAMESIZE];
    OsSyncObject *posyncobject = nullptr;
    if (m_possyncgroupCopy->aszName[a_u64Slot][0] && OsSyncKernelName(m_possyncgroupCopy->aszName[a_u64Slot], szKernel, sizeof(szKernel)) &&
        (OsSyncObjectGet(EOSSYNCTYPE_UNDEFINED, szKernel, false, &posyncobject) == OS_STS_SUCCESS))
    {
        m_aposyncobjectMember[a_u64Slot] = posyncobject;
        m_aullMemberHandle[a_u64Slot] = u64Handle;
    }
    // A member that is gone (closed, its slot not yet cleared) is not waited on.
    return posyncobject;
}

EOSSTS COsSyncImpl::CreateSteps(EOSSYNCTYPE a_eossynctype, const char *a_szName, const char *a_szGroup, bool a_blFlag)
{
    OSLOG(4, "sync>>> Create(%s,%s,%s,%d)", OsSyncTypeName(a_eossynctype), a_szName ? a_szName : "null", a_szGroup ? a_szGroup : "null", (int)a_blFlag);
    const bool blNamed = a_szName && *a_szName;
    const bool blGroup = a_szGroup && *a_szGroup;
    if (blGroup && !blNamed)
    {
        OSLOG(64, "sync>>> cannot specify a group for an unnamed event...");
        return OS_STS_FAILURE;
    }
    if ((a_eossynctype == EOSSYNCTYPE_MUTEX) && !blNamed)
    {
        OSLOG(64, "sync>>> a mutex must have a name...");
        return OS_STS_FAILURE;
    }
    if (m_eossyncmode != EOSSYNCMODE_UNDEFINED)
    {
        OSLOG(64, "sync>>> this object is already in use...");
        return OS_STS_FAILURE;
    }
    m_eossyncmode = EOSSYNCMODE_CREATE;
    m_eossynctype = a_eossynctype;
    m_ullCreatorThreadId = OsGetCurrentThreadId();
    SStrCpy(m_szName, sizeof(m_szName), blNamed ? a_szName : "");
    SStrCpy(m_szGroup, sizeof(m_szGroup), blGroup ? a_szGroup : "");
    m_eossyncnaming = blGroup ? EOSSYNCNAMING_GROUP : (blNamed ? EOSSYNCNAMING_NAMED : EOSSYNCNAMING_UNNAMED);

    char szKernel[OS_SYNC_NAMESIZE];
    OsSyncObject *posyncobject = nullptr;
    if ((a_eossynctype == EOSSYNCTYPE_EVENT) || (a_eossynctype == EOSSYNCTYPE_MUTEX))
    {
        if (blNamed)
        {
            if (OsSyncKernelName(a_szName, szKernel, sizeof(szKernel)))
            {
                OsSyncObjectGet(a_eossynctype, szKernel, true, &posyncobject);
            }
        }
        else
        {
            posyncobject = OsSyncObjectUnnamed(a_eossynctype);
        }
        if (!posyncobject)
        {
            OSLOG(1, (a_eossynctype == EOSSYNCTYPE_EVENT) ? "sync>>> CreateEvent failed..." : "sync>>> CreateMutex failed...");
            CloseSteps();
            return OS_STS_FAILURE;
        }
    }
    else
    {
        OSLOG(64, "sync>>> unrecognized m_eossynctype...%d", (int)a_eossynctype);
        CloseSteps();
        return OS_STS_FAILURE;
    }
    m_hObject = posyncobject;

    if (!blGroup)
    {
        errno = 0;
        return OS_STS_SUCCESS;
    }

    char szFolder[OS_SYNC_NAMESIZE];
    char szPath[OS_SYNC_NAMESIZE];
    m_possyncgroupCopy = (OsSyncGroup *)OSMEMALLOC(OS_SYNCGROUP_SIZE, "OsSyncGroup");
    if (!m_possyncgroupCopy)
    {
        OSLOG(1, "sync>>> OsMemAlloc failed...");
        CloseSteps();
        return OS_STS_FAILURE;
    }
    bool blCreated = false;
    if (OsSyncGroupFolder(szFolder, sizeof(szFolder)) && (SStrPrintf(szPath, sizeof(szPath), "%s/%s", szFolder, a_szGroup) >= 0))
    {
        m_possyncgroupShared = OsSyncGroupAttach(szPath, &blCreated);
    }
    if (!m_possyncgroupShared)
    {
        OSLOG(64, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", a_szName, a_szGroup);
        CloseSteps();
        return OS_STS_FAILURE;
    }

    OsSyncGroup *posyncgroup = m_possyncgroupShared;
    OsSyncSpinLock(&posyncgroup->u64Lock);
    // A size of 0 is a block nobody has written yet: its creator is still on its way.
    if (blCreated || (posyncgroup->u64Size == 0))
    {
        posyncgroup->u64Size = OS_SYNCGROUP_SIZE;
    }
    else if (posyncgroup->u64Size < OS_SYNCGROUP_SIZE)
    {
        const uint64_t u64Found = posyncgroup->u64Size;
        OsSyncSpinUnlock(&posyncgroup->u64Lock);
        OSLOG(64, "sync>>> mismatch detected in OsSyncGroup...%d < %d", (int)u64Found, (int)OS_SYNCGROUP_SIZE);
        CloseSteps();
        return OS_STS_FAILURE;
    }
    uint64_t u64Slot = 0;
    while ((u64Slot < OS_SYNCGROUP_SLOTS) && !OsSyncSlotFree(posyncgroup->au64Handle[u64Slot]))
    {
        u64Slot++;
    }
    if (u64Slot == OS_SYNCGROUP_SLOTS)
    {
        OsSyncSpinUnlock(&posyncgroup->u64Lock);
        OSLOG(64, "sync>>> m_possyncgroupShared is full...<%s> <%s>", a_szName, a_szGroup);
        CloseSteps();
        return OS_STS_FAILURE;
    }
    uint32_t u32Serial;
    do
    {
        u32Serial = __atomic_add_fetch(&s_u32Serial, 1, __ATOMIC_RELAXED);
    } while (u32Serial == 0);
    m_ullGroupHandle = ((uint64_t)(uint32_t)getpid() << 32) | u32Serial;
    posyncgroup->au64Handle[u64Slot] = m_ullGroupHandle;
    SStrCpy(posyncgroup->aszName[u64Slot], OS_SYNCGROUP_NAMESIZE, a_szName);
    m_ullGroupSlot = u64Slot;
    OsSyncSpinUnlock(&posyncgroup->u64Lock);
    errno = 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::OpenSteps(EOSSYNCTYPE a_eossynctype, const char *a_szName)
{
    OSLOG(4, "sync>>> Open(%s,%s)", OsSyncTypeName(a_eossynctype), a_szName ? a_szName : "null");
    if (!a_szName || !*a_szName)
    {
        OSLOG(64, "sync>>> a_szName is null or empty...");
        return OS_STS_FAILURE;
    }
    if (m_eossyncmode != EOSSYNCMODE_UNDEFINED)
    {
        OSLOG(64, "sync>>> this object is already in use...");
        return OS_STS_FAILURE;
    }
    m_eossyncmode = EOSSYNCMODE_OPEN;
    m_eossynctype = a_eossynctype;
    m_ullCreatorThreadId = OsGetCurrentThreadId();
    SStrCpy(m_szName, sizeof(m_szName), a_szName);
    m_eossyncnaming = EOSSYNCNAMING_NAMED;
    if ((a_eossynctype != EOSSYNCTYPE_EVENT) && (a_eossynctype != EOSSYNCTYPE_MUTEX))
    {
        OSLOG(64, "sync>>> unrecognzied a_eossynctype...%d", (int)a_eossynctype);
        CloseSteps();
        return OS_STS_FAILURE;
    }
    char szKernel[OS_SYNC_NAMESIZE];
    OsSyncObject *posyncobject = nullptr;
    errno = 0;
    if (OsSyncKernelName(a_szName, szKernel, sizeof(szKernel)))
    {
        OsSyncObjectGet(a_eossynctype, szKernel, false, &posyncobject);
    }
    if (!posyncobject)
    {
        // Nothing was made, so nothing is left behind.
        OSLOG(1, (a_eossynctype == EOSSYNCTYPE_EVENT) ? "sync>>> CreateEvent failed..." : "sync>>> CreateMutex failed...");
        CloseSteps();
        return OS_STS_FILE_NOTFOUND;
    }
    m_hObject = posyncobject;
    errno = 0;
    return OS_STS_SUCCESS;
}

void COsSyncImpl::CloseSteps()
{
    if (m_hObject)
    {
        OSLOG(2, "sync>>> Close...%p (%s)", (void *)this, m_szName);
        OsSyncObjectRelease((OsSyncObject *)m_hObject);
        m_hObject = nullptr;
        m_szName[0] = 0;
    }
    ForgetProcess();
    ForgetMembers();
    if (m_possyncgroupShared)
    {
        if (m_ullGroupHandle)
        {
            OsSyncSpinLock(&m_possyncgroupShared->u64Lock);
            if ((m_ullGroupSlot < OS_SYNCGROUP_SLOTS) && (m_possyncgroupShared->au64Handle[m_ullGroupSlot] == m_ullGroupHandle))
            {
                m_possyncgroupShared->au64Handle[m_ullGroupSlot] = 0;
                memset(m_possyncgroupShared->aszName[m_ullGroupSlot], 0, OS_SYNCGROUP_NAMESIZE);
            }
            OsSyncSpinUnlock(&m_possyncgroupShared->u64Lock);
        }
        OsSyncGroupDetach(m_possyncgroupShared);
    }
    if (m_possyncgroupCopy)
    {
        OSMEMFREE(m_possyncgroupCopy);
    }
    memset((void *)this, 0, sizeof(*this));
    errno = 0;
}

EOSSTS COsSyncImpl::SignalSteps()
{
    if (m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(1, "sync>>> sync type isn't an event...%d", (int)m_eossynctype);
        return OS_STS_FAILURE;
    }
    if (m_eossyncmode == EOSSYNCMODE_UNDEFINED)
    {
        OSLOG(64, "sync>>> must create/open first...");
        return OS_STS_FAILURE;
    }
    if (!m_hObject)
    {
        OSLOG(1, "sync>>> must create event first...");
        return OS_STS_FAILURE;
    }
    OsSyncShared *posyncshared = ((OsSyncObject *)m_hObject)->posyncshared;
    __atomic_store_n(&posyncshared->u32Signal, 1, __ATOMIC_RELEASE);
    OsSyncFutexWake(&posyncshared->u32Signal);
    const int iPollFdPlusOne = __atomic_load_n(&((OsSyncObject *)m_hObject)->iPollFdPlusOne, __ATOMIC_ACQUIRE);
    if (iPollFdPlusOne > 0)
    {
        eventfd_write(iPollFdPlusOne - 1, 1);
    }
    return OS_STS_SUCCESS;
}

void COsSyncImpl::ClearSteps()
{
    if (m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(64, "sync>>> sync type isn't an event...%d", (int)m_eossynctype);
        return;
    }
    if (m_eossyncmode == EOSSYNCMODE_UNDEFINED)
    {
        OSLOG(64, "sync>>> must create/open first...");
        return;
    }
    if (!m_hObject)
    {
        OSLOG(64, "sync>>> must create event first...");
        return;
    }
    __atomic_store_n(&((OsSyncObject *)m_hObject)->posyncshared->u32Signal, 0, __ATOMIC_RELEASE);
    const int iPollFdPlusOne = __atomic_load_n(&((OsSyncObject *)m_hObject)->iPollFdPlusOne, __ATOMIC_ACQUIRE);
    if (iPollFdPlusOne > 0)
    {
        eventfd_t eventfdt;
        eventfd_read(iPollFdPlusOne - 1, &eventfdt);
    }
}

EOSSTS COsSyncImpl::TieSteps(uint64_t a_u64ProcessId, void *a_hProcess)
{
    if (!m_hObject)
    {
        OSLOG(1, "sync>>> must create event or mutex first...");
        return OS_STS_FAILURE;
    }
    const uint64_t u64ThreadId = OsGetCurrentThreadId();
    if ((m_eossynctype == EOSSYNCTYPE_MUTEX) && (m_ullCreatorThreadId != u64ThreadId))
    {
        OSLOG(1, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu", (unsigned long long)m_ullCreatorThreadId, (unsigned long long)u64ThreadId);
        return OS_STS_FAILURE;
    }
    ForgetProcess();
    if (a_u64ProcessId == 0)
    {
        return OS_STS_SUCCESS;
    }
    void *hProcess = nullptr;
    bool blBorrowed = false;
    if (a_hProcess)
    {
        if (a_hProcess != (void *)(intptr_t)-1)
        {
            hProcess = a_hProcess;
            blBorrowed = true;
        }
    }
    else if (a_u64ProcessId <= (uint64_t)INT_MAX)
    {
        // Only to learn when it ends, as a handle with synchronise access.
        long lFd = syscall(SYS_pidfd_open, (pid_t)a_u64ProcessId, 0);
        if (lFd >= 0)
        {
            hProcess = (void *)(intptr_t)lFd;
        }
    }
    if (!hProcess)
    {
        OSLOG(1, "sync>>> OpenProcess failed...%llu", (unsigned long long)a_u64ProcessId);
        return OS_STS_FAILURE;
    }
    m_ullProcessId = a_u64ProcessId;
    m_hProcess = hProcess;
    m_blProcessBorrowed = blBorrowed;
    return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::Answer(EOSSYNCTAKE a_eossynctake, int a_iRaw, const char *a_szSignalled, char *a_szName, uint64_t a_u64NameSize)
{
    switch (a_eossynctake)
    {
    case OS_SYNCTAKE_TAKEN:
        if (a_szName)
        {
            SStrCpy(a_szName, a_u64NameSize, a_szSignalled);
        }
        return OS_STS_SUCCESS;
    case OS_SYNCTAKE_ABANDONED:
        OSLOG(1, "sync>>> WaitForSingleObject returned WAIT_ABANDONED...");
        if (a_szName)
        {
            SStrCpy(a_szName, a_u64NameSize, a_szSignalled);
        }
        return OS_STS_ENDED;
    case OS_SYNCTAKE_NOTNOW:
        return OS_STS_TIMEOUT;
    default:
        OSLOG(64, "sync>>> unrecognized return from WaitForSingleObject...%d", a_iRaw);
        return OS_STS_FAILURE;
    }
}

EOSSTS COsSyncImpl::WaitSteps(int32_t a_i32TimeoutMs, char *a_szName, uint64_t a_u64NameSize)
{
    if (a_szName && (a_u64NameSize == 0))
    {
        OSLOG(64, "sync>>> a_sizetName is 0 with a non-null a_szName...");
        return OS_STS_FAILURE;
    }
    if (m_eossyncmode == EOSSYNCMODE_UNDEFINED)
    {
        OSLOG(64, "sync>>> must create/open first...");
        return OS_STS_FAILURE;
    }
    if (!m_hObject)
    {
        OSLOG(1, "sync>>> must create event or mutex first...");
        return OS_STS_FAILURE;
    }
    const uint64_t u64ThreadId = OsGetCurrentThreadId();
    if ((m_eossynctype == EOSSYNCTYPE_MUTEX) && (m_ullCreatorThreadId != u64ThreadId))
    {
        OSLOG(1, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu", (unsigned long long)m_ullCreatorThreadId, (unsigned long long)u64ThreadId);
        return OS_STS_FAILURE;
    }
    OsSyncObject *posyncobjectOwn = (OsSyncObject *)m_hObject;
    int iRaw = 0;
    if (!m_hProcess && !m_possyncgroupShared)
    {
        EOSSYNCTAKE eossynctake = OsSyncTake(posyncobjectOwn, a_i32TimeoutMs, &iRaw);
        return Answer(eossynctake, iRaw, m_szName, a_szName, a_u64NameSize);
    }

    // Several objects: look at each in turn, lowest index first, and sleep a short
    // while between looks (on our own event, so its signal ends the sleep early).
    const int64_t i64Deadline = OsSyncNowMs() + ((a_i32TimeoutMs > 0) ? a_i32TimeoutMs : 0);
    for (;;)
    {
        if (m_hProcess)
        {
            int iEnded = OsSyncProcessEnded(m_hProcess);
            if (iEnded > 0)
            {
                OSLOG(4, "sync>>> our process died...%ld", (long)m_ullProcessId);
                return OS_STS_ENDED;
            }
            if (iEnded < 0)
            {
                return Answer(OS_SYNCTAKE_ERROR, -1, "", a_szName, a_u64NameSize);
            }
        }
        if (!m_possyncgroupShared)
        {
            EOSSYNCTAKE eossynctake = OsSyncTryTake(posyncobjectOwn, &iRaw);
            if (eossynctake != OS_SYNCTAKE_NOTNOW)
            {
                return Answer(eossynctake, iRaw, m_szName, a_szName, a_u64NameSize);
            }
        }
        else
        {
            CopyGroup();
            for (uint64_t u64Slot = 0; u64Slot < OS_SYNCGROUP_SLOTS; u64Slot++)
            {
                OsSyncObject *posyncobject = Member(u64Slot);
                if (!posyncobject)
                {
                    continue;
                }
                EOSSYNCTAKE eossynctake = OsSyncTryTake(posyncobject, &iRaw);
                if (eossynctake != OS_SYNCTAKE_NOTNOW)
                {
                    return Answer(eossynctake, iRaw, m_possyncgroupCopy->aszName[u64Slot], a_szName, a_u64NameSize);
                }
            }
        }
        int64_t i64Slice = OS_SYNC_SLICEMS;
        if (a_i32TimeoutMs >= 0)
        {
            const int64_t i64Left = i64Deadline - OsSyncNowMs();
            if (i64Left <= 0)
            {
                return OS_STS_TIMEOUT;
            }
            i64Slice = (i64Left < i64Slice) ? i64Left : i64Slice;
        }
        struct timespec ts = OsSyncRelative(i64Slice);
        if (posyncobjectOwn->eossynctype == EOSSYNCTYPE_EVENT)
        {
            OsSyncFutexWait(&posyncobjectOwn->posyncshared->u32Signal, 0, &ts);
        }
        else
        {
            nanosleep(&ts, nullptr);
        }
    }
}

EOSSTS COsSyncImpl::ReleaseSteps(const char *a_szName)
{
    if (m_eossynctype != EOSSYNCTYPE_MUTEX)
    {
        OSLOG(64, "sync>>> sync type isn't a mutex...%d", (int)m_eossynctype);
        return OS_STS_FAILURE;
    }
    if (!a_szName || !*a_szName)
    {
        OSLOG(64, "sync>>> a_szName is null...");
        return OS_STS_FAILURE;
    }
    if ((m_eossyncnaming != EOSSYNCNAMING_NAMED) && (m_eossyncnaming != EOSSYNCNAMING_GROUP))
    {
        OSLOG(64, "sync>>> must be a named or in a group...");
        return OS_STS_FAILURE;
    }
    if (!m_hObject)
    {
        OSLOG(64, "sync>>> must create event or mutex first...");
        return OS_STS_FAILURE;
    }
    OsSyncObject *posyncobject = nullptr;
    if (strcmp(a_szName, m_szName) == 0)
    {
        const uint64_t u64ThreadId = OsGetCurrentThreadId();
        if (m_ullCreatorThreadId != u64ThreadId)
        {
            OSLOG(1, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu", (unsigned long long)m_ullCreatorThreadId, (unsigned long long)u64ThreadId);
            return OS_STS_FAILURE;
        }
        posyncobject = (OsSyncObject *)m_hObject;
    }
    else if (m_possyncgroupShared)
    {
        CopyGroup();
        for (uint64_t u64Slot = 0; u64Slot < OS_SYNCGROUP_SLOTS; u64Slot++)
        {
            if (strcmp(a_szName, m_possyncgroupCopy->aszName[u64Slot]) == 0)
            {
                posyncobject = Member(u64Slot);
                break;
            }
        }
    }
    if (!posyncobject || (posyncobject->eossynctype != EOSSYNCTYPE_MUTEX))
    {
        OSLOG(1, "sync>>> mutex not found...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    if (!OsSyncIsOwner(posyncobject) || !OsSyncUnlock(posyncobject))
    {
        OSLOG(1, "sync>>> ReleaseMutex failed...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Every member checks the implementation first.
#define OS_SYNC_CHECKIMPL(result)                                \
    do                                                           \
    {                                                            \
        if (!m_possyncimpl)                                      \
        {                                                        \
            OSLOG(64, "sync>>> m_possyncimpl is null...");       \
            return result;                                       \
        }                                                        \
    } while (0)

COsSync::COsSync()
{
    m_possyncimpl = OsMemNew(COsSyncImpl);
}

COsSync::~COsSync()
{
    if (m_possyncimpl)
    {
        m_possyncimpl->CloseSteps();
        OsMemDelete(m_possyncimpl);
    }
}

EOSSTS COsSync::EventCreate(const char *a_szName, const char *a_szGroup, bool a_blFlag)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->CreateSteps(EOSSYNCTYPE_EVENT, a_szName, a_szGroup, a_blFlag);
}

EOSSTS COsSync::EventCreateManual(const char *a_szName)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    const EOSSTS eossts = m_possyncimpl->CreateSteps(EOSSYNCTYPE_EVENT, a_szName, nullptr, false);
    if (eossts == OS_STS_SUCCESS)
    {
        __atomic_fetch_or(&((OsSyncObject *)m_possyncimpl->m_hObject)->posyncshared->u32Flags, OS_SYNCSHARED_MANUAL, __ATOMIC_RELEASE);
    }
    return eossts;
}

bool COsSync::EventIsSet()
{
    OS_SYNC_CHECKIMPL(false);
    if ((m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT) || !m_possyncimpl->m_hObject)
    {
        return false;
    }
    return __atomic_load_n(&((OsSyncObject *)m_possyncimpl->m_hObject)->posyncshared->u32Signal, __ATOMIC_ACQUIRE) != 0;
}

EOSSTS COsSync::EventOpen(const char *a_szName)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->OpenSteps(EOSSYNCTYPE_EVENT, a_szName);
}

void *COsSync::GetHandle()
{
    OS_SYNC_CHECKIMPL(nullptr);
    return m_possyncimpl->m_hObject;
}

int COsSync::GetPollFd()
{
    OS_SYNC_CHECKIMPL(-1);
    if ((m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT) || !m_possyncimpl->m_hObject)
    {
        return -1;
    }
    OsSyncObject *posyncobject = (OsSyncObject *)m_possyncimpl->m_hObject;
    int iPollFdPlusOne = __atomic_load_n(&posyncobject->iPollFdPlusOne, __ATOMIC_ACQUIRE);
    if (iPollFdPlusOne > 0)
    {
        return iPollFdPlusOne - 1;
    }
    const int iFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iFd < 0)
    {
        OSLOG(1, "sync>>> eventfd failed...%d", errno);
        return -1;
    }
    int iExpected = 0;
    if (!__atomic_compare_exchange_n(&posyncobject->iPollFdPlusOne, &iExpected, iFd + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    {
        // Another thread made one first.
        close(iFd);
        return iExpected - 1;
    }
    // A signal given before the descriptor existed still shows.
    if (__atomic_load_n(&posyncobject->posyncshared->u32Signal, __ATOMIC_ACQUIRE) != 0)
    {
        eventfd_write(iFd, 1);
    }
    return iFd;
}

EOSSTS COsSync::EventIncludeProcessId(uint64_t a_u64ProcessId, void *a_hProcess)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(64, "sync>>> sync type isn't an event...%d", (int)m_possyncimpl->m_eossynctype);
        return OS_STS_FAILURE;
    }
    return m_possyncimpl->TieSteps(a_u64ProcessId, a_hProcess);
}

void COsSync::EventClose()
{
    if (!m_possyncimpl || (m_possyncimpl->m_eossynctype == EOSSYNCTYPE_UNDEFINED))
    {
        return;
    }
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(64, "sync>>> not an event...%d", (int)m_possyncimpl->m_eossynctype);
        return;
    }
    m_possyncimpl->CloseSteps();
}

EOSSTS COsSync::EventSet()
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->SignalSteps();
}

void COsSync::EventReset()
{
    OS_SYNC_CHECKIMPL();
    m_possyncimpl->ClearSteps();
}

EOSSTS COsSync::EventWait(int32_t a_i32TimeoutMs, char *a_szName, uint64_t a_u64NameSize)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(64, "sync>>> sync type isn't an event...%d", (int)m_possyncimpl->m_eossynctype);
        return OS_STS_FAILURE;
    }
    return m_possyncimpl->WaitSteps(a_i32TimeoutMs, a_szName, a_u64NameSize);
}

EOSSTS COsSync::MutexCreate(const char *a_szName, const char *a_szGroup)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->CreateSteps(EOSSYNCTYPE_MUTEX, a_szName, a_szGroup, false);
}

EOSSTS COsSync::MutexOpen(const char *a_szName)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->OpenSteps(EOSSYNCTYPE_MUTEX, a_szName);
}

EOSSTS COsSync::MutexIncludeProcessId(uint64_t a_u64ProcessId, void *a_hProcess)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_MUTEX)
    {
        OSLOG(64, "sync>>> sync type isn't a mutex...%d", (int)m_possyncimpl->m_eossynctype);
        return OS_STS_FAILURE;
    }
    return m_possyncimpl->TieSteps(a_u64ProcessId, a_hProcess);
}

void COsSync::MutexClose()
{
    if (!m_possyncimpl || (m_possyncimpl->m_eossynctype == EOSSYNCTYPE_UNDEFINED))
    {
        return;
    }
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_MUTEX)
    {
        OSLOG(64, "sync>>> sync type isn't a mutex...%d", (int)m_possyncimpl->m_eossynctype);
        return;
    }
    m_possyncimpl->CloseSteps();
}

EOSSTS COsSync::MutexWait(int32_t a_i32TimeoutMs, char *a_szName, uint64_t a_u64NameSize)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_MUTEX)
    {
        OSLOG(64, "sync>>> sync type isn't a mutex...%d", (int)m_possyncimpl->m_eossynctype);
        return OS_STS_FAILURE;
    }
    return m_possyncimpl->WaitSteps(a_i32TimeoutMs, a_szName, a_u64NameSize);
}

EOSSTS COsSync::MutexRelease(const char *a_szName)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    return m_possyncimpl->ReleaseSteps(a_szName);
}

EOSSYNCTYPE COsSync::GetType()
{
    OS_SYNC_CHECKIMPL(EOSSYNCTYPE_UNDEFINED);
    return m_possyncimpl->m_eossynctype;
}

EOSSTS COsSync::GetName(char *a_szName, uint64_t a_u64NameSize)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    SStrCpy(a_szName, a_u64NameSize, m_possyncimpl->m_szName);
    return OS_STS_SUCCESS;
}

EOSSTS COsSync::GetGroupName(char *a_szGroup, uint64_t a_u64GroupSize)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    SStrCpy(a_szGroup, a_u64GroupSize, m_possyncimpl->m_szGroup);
    return OS_STS_SUCCESS;
}

EOSSTS COsSync::Create(const char *a_szName, bool a_blCreate)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (a_szName && *a_szName)
    {
        return a_blCreate ? m_possyncimpl->CreateSteps(EOSSYNCTYPE_EVENT, a_szName, nullptr, true) : m_possyncimpl->OpenSteps(EOSSYNCTYPE_EVENT, a_szName);
    }
    if (!a_szName && a_blCreate)
    {
        return m_possyncimpl->CreateSteps(EOSSYNCTYPE_EVENT, nullptr, nullptr, true);
    }
    OSLOG(64, "bad argument...");
    return OS_STS_FAILURE;
}

void COsSync::Close()
{
    EventClose();
}

void COsSync::Set()
{
    EventSet();
}

void COsSync::Reset()
{
    EventReset();
}

EOSSTS COsSync::Wait(int32_t a_i32TimeoutMs)
{
    OS_SYNC_CHECKIMPL(OS_STS_FAILURE);
    if (m_possyncimpl->m_eossynctype != EOSSYNCTYPE_EVENT)
    {
        OSLOG(64, "sync>>> sync type isn't an event...%d", (int)m_possyncimpl->m_eossynctype);
        return OS_STS_FAILURE;
    }
    return m_possyncimpl->WaitSteps(a_i32TimeoutMs, nullptr, 0);
}
