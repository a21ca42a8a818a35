// The file object: open modes with share kinds, reading and writing, formatted
// writing, file times and byte-range locks.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the open
// file, so two objects on one file conflict inside a process as between
// processes, and closing the object releases them. Plain fcntl locks are never
// used: they belong to the process and vanish when any of its descriptors on
// the file closes.
//
// Share kinds are emulated with the same locks on marker bytes far above any
// range that Lock can reach (Lock uses the low 32 bits of offset and size).
// An open object holds a shared lock on the marker of each access it has
// ("has read", "has write") and of each sharing it refuses ("denies read",
// "denies write"); an open probes the markers that would conflict with it. A
// short flock on the file makes the announce-and-probe step atomic between
// openers.
#include "os_cosfile.h"
#include "os_cosfile_library.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile_internal.h"
#include "os_cosfile_monitor.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// An object can hold this many different ranges at once; Lock answers a failure for one more until
// an Unlock or Close frees a slot.
const uint32_t kLockSlots = 64;
// The size a new object starts with, 65,536 bytes; SetPrintfBufferSize replaces it per object.
const uint32_t kPrintfBufferSize = 0x10000;

// The Windows values of the open tables; the open's failure line shows them.
const uint32_t kGenericRead = 0x80000000u;
const uint32_t kGenericWrite = 0x40000000u;
const uint32_t kShareRead = 0x1;
const uint32_t kShareWrite = 0x2;
const uint32_t kCreateNew = 1;
const uint32_t kCreateAlways = 2;
const uint32_t kOpenExisting = 3;
const uint32_t kOpenAlways = 4;
const uint32_t kAttributeNormal = 0x80;
const uint32_t kFlagDeleteOnClose = 0x04000000u;
const uint32_t kFlagBackupSemantics = 0x02000000u;

// Marker bytes of the share emulation.
const off_t kShareBase = (off_t)0x7FFFFFFF00000000LL;
// The four markers sit at 0x7FFFFFFF00000001 to 0x7FFFFFFF00000004. The furthest byte Lock can
// reach is below 0xFFFFFFFF + 0xFFFFFFFF = 0x1FFFFFFFE, so a caller's range never touches a
// marker.
const off_t kMarkHasRead = kShareBase + 1;
const off_t kMarkHasWrite = kShareBase + 2;
const off_t kMarkDenyRead = kShareBase + 3;
const off_t kMarkDenyWrite = kShareBase + 4;

// Counts the lock attempts of all objects in the process. Relaxed order is enough because no other
// data is published through it.
std::atomic<uint64_t> s_u64LockAttempts{0};

// One range held through Lock, kept exactly as the caller gave it, before SystemLock cuts it to 32
// bits. Lock, Unlock and TryLock find a range by comparing both numbers for equality. A size of 0
// can mark a free slot because Lock refuses empty regions.
struct OsFileLockSlot
{
    uint64_t u64Offset;
    uint64_t u64Size; // 0: free
};

// One attempt that never waits: a conflict with another open file answers false at once, and Lock
// does the waiting. The same call releases a range when the type is F_UNLCK.
bool SetOfdLock(int a_fd, short a_sType, off_t a_offStart, off_t a_offLength)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = a_sType;
    fl.l_whence = SEEK_SET;
    fl.l_start = a_offStart;
    fl.l_len = a_offLength;
    // The system refuses open-file-description lock commands when l_pid is not zero.
    fl.l_pid = 0;
    int i;
    do
    {
        i = fcntl(a_fd, F_OFD_SETLK, &fl);
    } while (i != 0 && errno == EINTR);
    return i == 0;
}

// True when another open file holds a lock on the byte.
bool OfdMarkerHeld(int a_fd, off_t a_offByte)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    // Asking about an exclusive lock makes a shared lock of another open file count as a conflict,
    // and the markers are shared locks.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = a_offByte;
    fl.l_len = 1;
    fl.l_pid = 0;
    if (fcntl(a_fd, F_OFD_GETLK, &fl) != 0)
    {
        // A query that fails counts as "not held", so on its own it never turns an open into a
        // sharing error.
        return false;
    }
    // The system sets the type to F_UNLCK when the lock could have been placed; otherwise it
    // describes the lock in the way.
    return fl.l_type != F_UNLCK;
}

// Folds the system's open errors into the few statuses callers tell apart. EISDIR can also come
// from Open itself, when a folder is met outside the folder mode. An error not listed, such as
// EMFILE for too many open descriptors, becomes the general failure.
EOSSTS MapOpenErrno(int a_iErrno)
{
    switch (a_iErrno)
    {
    case ENOENT:
    case ENOTDIR:
        return OS_STS_FILE_NOTFOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return OS_STS_FILE_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT:
    case EMLINK:
        return OS_STS_FILE_CANNOTCREATE;
    case EEXIST:
        return OS_STS_FILE_EXISTS;
    default:
        return OS_STS_FAILURE;
    }
}
} // namespace

// The state of one object, zero-filled and allocated with the implementation.
// The monitor, library and console members of the object are added by the
// modules that use them.
struct OsFileState
{
    // The name as given to Open, also after a failed open; empty when it did not fit. Close
    // deletes a temporary file by this name.
    char szName[OS_PATH_SIZE];
    OsFileLockSlot aoslockslot[kLockSlots];
    // The size the next buffer allocation uses, which is why a change of it has to drop the
    // present buffer.
    uint32_t u32PrintfBufferSize;
    // Allocated by the first VPrintf, released by Close or SetPrintfBufferSize.
    char *szPrintfBuffer;
    COsFile *posfileOwner;
    int fd;                       // -1 while closed
    EOSFILEOPEN eosfileopen;      // of the open handle
    EOSFILEACCESS eosfileaccess;  // of the open handle
    bool blReadOnlyDescriptor;    // the file could only be opened for reading
};

// Does the work behind COsFile on one descriptor. All state of the open file sits in a separately
// allocated block, and the methods use it without a check, so HasState must be true before any of
// them is called; OSFILE_CHECK sees to that. Open fills the block, Close returns it to the closed
// state, and the object can be opened again afterwards.
class COsFileImpl
{
public:
    explicit COsFileImpl(COsFile *a_posfileOwner);
    ~COsFileImpl();

    // False when the constructor could not allocate the state.
    bool HasState() const { return m_pstate != nullptr; }

    EOSSTS Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare);
    EOSSTS Close();
    bool IsOpen() const { return m_pstate->fd >= 0; }
    int Descriptor() const { return m_pstate->fd; }
    EOSSTS GetName(char *a_szName, uint64_t a_u64NameSize);
    EOSSTS Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesRead);
    EOSSTS Transfer(bool a_blWrite, void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Done);
    EOSSTS Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesWritten);
    int VPrintf(const char *a_szFormat, va_list a_valist);
    uint32_t SetPrintfBufferSize(uint32_t a_u32Size);
    EOSSTS Flush();
    EOSSTS SetEndOfFile();
    EOSSTS GetFilePointer(size_t *a_psizetBytes);
    EOSSTS GetFilePointer64(uint64_t *a_pu64Bytes);
    EOSSTS SetFilePointer(EOSFILEPOINTER a_eosfilepointer, size_t a_sizetDistance);
    EOSSTS SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance);
    EOSSTS Size(size_t *a_psizetBytes);
    EOSSTS Size64(uint64_t *a_pu64Bytes);
    EOSSTS GetFileTimes(uint64_t *a_pu64LastAccess, uint64_t *a_pu64LastWrite);
    EOSSTS GetFileTimeRecords(OsTimeRecord *a_postimerecordLastAccess, OsTimeRecord *a_postimerecordLastWrite);
    EOSSTS SetFileTimes(const OsTimeRecord *a_postimerecordLastAccess, const OsTimeRecord *a_postimerecordLastWrite);
    EOSSTS Lock(uint64_t a_u64Offset, size_t a_sizetRegion, int32_t a_i32TimeoutMs, const char *a_szName, bool a_blLog, bool a_blTestOnly);
    EOSSTS Unlock(uint64_t a_u64Offset, size_t a_sizetRegion);
    EOSSTS TryLock(uint64_t a_u64Offset, size_t a_sizetRegion);

private:
    // Makes a single attempt and touches no slot; Lock adds the retries and the bookkeeping.
    bool SystemLock(uint64_t a_u64Offset, uint64_t a_u64Size);
    void SystemUnlock(uint64_t a_u64Offset, uint64_t a_u64Size);
    // Works on the descriptor in the state, so Open has to store it there before the call.
    EOSSTS ApplyShareKinds(EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare);

    // Owned by this object: allocated in the constructor, freed in the destructor, and null only
    // when the allocation failed.
    OsFileState *m_pstate;

public:
    // The library the object may hold, for COsFile's SharedLibrary calls.
    COsFileLibrary m_osfilelibrary;
    // The monitor the object may run.
    COsFileMonitor m_osfilemonitor;
    // The console input conversion buffer, allocated on first use.
    char *m_szConsoleBuffer = nullptr;
};

COsFileImpl::COsFileImpl(COsFile *a_posfileOwner) : m_osfilemonitor(a_posfileOwner)
{
    m_pstate = (OsFileState *)OsMemAlloc(sizeof(OsFileState), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, "OsFileState");
    if (!m_pstate)
    {
        OSLOG(64, "Nope nope nope...");
        return;
    }
    m_pstate->u32PrintfBufferSize = kPrintfBufferSize;
    m_pstate->posfileOwner = a_posfileOwner;
    // Zero-filled memory would read as descriptor 0, which is a valid one, so the closed state has
    // to be set explicitly.
    m_pstate->fd = -1;
}

COsFileImpl::~COsFileImpl()
{
    // The monitor's threads call back with the owning object: they end first.
    m_osfilemonitor.MonitorStop();
    if (m_szConsoleBuffer)
    {
        OSMEMFREE(m_szConsoleBuffer);
        m_szConsoleBuffer = nullptr;
    }
    if (m_pstate)
    {
        // Close needs the descriptor, the open mode, the name and the print buffer from the state,
        // so it runs before the state is freed. It also deletes a temporary file that is still
        // open.
        Close();
        OsMemFree(m_pstate, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        m_pstate = nullptr;
    }
}

// Announces this open's markers first and probes the others' afterwards, so of two openers at the
// same moment at least one sees the other. Example: A reads and shares reading, so it holds "has
// read" and "denies write". B then opens for reading and writing, finds "denies write" held and
// gets OS_STS_FILE_SHARING. A second reader that shares reading finds neither "denies read" nor
// "has write" and succeeds.
EOSSTS COsFileImpl::ApplyShareKinds(EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare)
{
    const int fd = m_pstate->fd;
    const bool blRead = (a_eosfileaccess == OS_FILEACCESS_READ) || (a_eosfileaccess == OS_FILEACCESS_READWRITE);
    const bool blWrite = (a_eosfileaccess == OS_FILEACCESS_WRITE) || (a_eosfileaccess == OS_FILEACCESS_READWRITE);
    const bool blShareRead = (a_eosfileshare == OS_FILESHARE_READ) || (a_eosfileshare == OS_FILESHARE_READWRITE);
    const bool blShareWrite = (a_eosfileshare == OS_FILESHARE_WRITE) || (a_eosfileshare == OS_FILESHARE_READWRITE);

    // The guard is bounded: where flock cannot be had the announce-then-probe
    // order below still never lets two conflicting opens both succeed.
    bool blGuard = false;
    // At most 2000 tries with a sleep of 1 ms between them, so an open waits roughly two seconds
    // for the guard and then goes on without it.
    for (int i = 0; i < 2000; i++)
    {
        // flock is a lock of its own kind on Linux and does not collide with the byte locks used
        // for markers and ranges. LOCK_NB keeps a stuck holder from blocking the open for good.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        {
            blGuard = true;
            break;
        }
        // Any other error will not pass by waiting, for instance a file system without flock.
        if (errno != EWOULDBLOCK && errno != EINTR)
        {
            break;
        }
        OsSleep(1, __FILE__, __LINE__);
    }

    // Markers are shared locks, which need a descriptor open for reading; a
    // file that can only be opened for writing cannot announce its kinds.
    const bool blCanAnnounce = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY;
    if (blCanAnnounce)
    {
        if (blRead)
        {
            // Shared locks on one byte do not exclude each other, so any number of open files can
            // hold the same marker at once.
            SetOfdLock(fd, F_RDLCK, kMarkHasRead, 1);
        }
        if (blWrite)
        {
            SetOfdLock(fd, F_RDLCK, kMarkHasWrite, 1);
        }
        // A sharing that is not granted is announced as a refusal. OS_FILESHARE_NONE therefore
        // sets both "denies" markers.
        if (!blShareRead)
        {
            SetOfdLock(fd, F_RDLCK, kMarkDenyRead, 1);
        }
        if (!blShareWrite)
        {
            SetOfdLock(fd, F_RDLCK, kMarkDenyWrite, 1);
        }
    }
    // Each marker is checked against its counterpart: own access against others' refusals, own
    // refusals against others' access. The query does not report locks of the same open file, so
    // an object that reads and also refuses reading does not conflict with itself.
    bool blConflict = (blRead && OfdMarkerHeld(fd, kMarkDenyRead)) || (blWrite && OfdMarkerHeld(fd, kMarkDenyWrite)) ||
                      (!blShareRead && OfdMarkerHeld(fd, kMarkHasRead)) || (!blShareWrite && OfdMarkerHeld(fd, kMarkHasWrite));
    if (blGuard)
    {
        // Only the guard is given up here; the markers stay for as long as the file is open.
        flock(fd, LOCK_UN);
    }
    // After a conflict the markers just announced are still set. Open closes the descriptor in
    // that case, which removes them.
    return blConflict ? OS_STS_FILE_SHARING : OS_STS_SUCCESS;
}

// Checks the arguments, closes a file still open, opens the descriptor, applies the share kinds
// and only then empties the file where the mode asks for it. The mode and access are recorded only
// on success, the name in both cases. Once the arguments are accepted, an earlier file is closed
// even if the new open then fails.
EOSSTS COsFileImpl::Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare)
{
    if (!a_szFilename)
    {
        OSLOG(1, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    // The range checks rely on the order of the enums: a new value has to lie between the first
    // and last named here, or these tests must change with it.
    if (a_eosfileopen < OS_FILEOPEN_CREATEALWAYS || a_eosfileopen > OS_FILEOPEN_CREATENEW)
    {
        OSLOG(1, "a_eosfileopen is bad...");
        return OS_STS_BADARG;
    }
    if (a_eosfileaccess < OS_FILEACCESS_READ || a_eosfileaccess > OS_FILEACCESS_NONE)
    {
        OSLOG(1, "a_eosfileaccess is bad...");
        return OS_STS_BADARG;
    }
    if (a_eosfileshare < OS_FILESHARE_NONE || a_eosfileshare > OS_FILESHARE_READWRITE)
    {
        OSLOG(1, "a_eosfileshare is bad...");
        return OS_STS_BADARG;
    }

    // A second open would leak the handle and every lock it holds: close first.
    if (IsOpen())
    {
        OSLOG(4, "Closing the open file first...<%s>", m_pstate->szName);
        // Close also clears the lock slots and deletes the earlier file if that one was temporary.
        Close();
    }

    // Of the values built here only iCreate reaches the system; the four u32 values serve the
    // failure line at the end.
    uint32_t u32Access = 0;
    uint32_t u32Share = 0;
    uint32_t u32Disposition = kOpenExisting;
    uint32_t u32Flags = kAttributeNormal;
    int iCreate = 0;
    switch (a_eosfileaccess)
    {
    case OS_FILEACCESS_READ: u32Access = kGenericRead; break;
    case OS_FILEACCESS_WRITE: u32Access = kGenericWrite; break;
    case OS_FILEACCESS_READWRITE: u32Access = kGenericRead | kGenericWrite; break;
    default: break;
    }
    switch (a_eosfileshare)
    {
    case OS_FILESHARE_READ: u32Share = kShareRead; break;
    case OS_FILESHARE_WRITE: u32Share = kShareWrite; break;
    case OS_FILESHARE_READWRITE: u32Share = kShareRead | kShareWrite; break;
    default: break;
    }
    switch (a_eosfileopen)
    {
    // O_TRUNC is left out on purpose of order: the system would empty the file before the share
    // kinds could refuse the open. The truncation follows further down.
    case OS_FILEOPEN_CREATEALWAYS: u32Disposition = kCreateAlways; iCreate = O_CREAT; break;
    case OS_FILEOPEN_OPENALWAYS: u32Disposition = kOpenAlways; iCreate = O_CREAT; break;
    case OS_FILEOPEN_TEMPORARY: u32Disposition = kCreateAlways; iCreate = O_CREAT; u32Flags |= kFlagDeleteOnClose; break;
    // A folder must exist already, so the disposition stays "open existing" and no creation flag
    // is set.
    case OS_FILEOPEN_FOLDER: u32Flags = kFlagBackupSemantics; break;
    // O_EXCL makes the system check for the name and create the file in one step; an existing
    // name, even a symbolic link, gives EEXIST and so OS_STS_FILE_EXISTS.
    case OS_FILEOPEN_CREATENEW: u32Disposition = kCreateNew; iCreate = O_CREAT | O_EXCL | O_NOFOLLOW; break;
    default: break;
    }

    // Every handle with data access is opened for reading and writing where
    // the file allows it, so that its byte locks are exclusive whatever the
    // access; Read and Write still keep to the access asked for.
    errno = 0;
    int fd = -1;
    bool blReadOnlyDescriptor = false;
    // O_CLOEXEC matters for the locks too: a started program that inherited the descriptor would
    // share the open file and keep its locks alive after Close. O_NOCTTY keeps a terminal device
    // from becoming the controlling terminal.
    const int iCommon = O_CLOEXEC | O_NOCTTY | iCreate;
    // Without data access the handle serves questions such as size and times. It takes part in no
    // share check.
    if (a_eosfileaccess == OS_FILEACCESS_NONE)
    {
        fd = open(a_szFilename, O_RDONLY | iCommon, 0666);
        if (fd < 0 && (errno == EACCES || errno == EPERM) && !iCreate)
        {
            // O_PATH needs no read permission on the file and still allows fstat. It ignores
            // O_CREAT, so it is tried only for modes that create nothing.
            fd = open(a_szFilename, O_PATH | O_CLOEXEC);
        }
    }
    else
    {
        // The permissions 0666 apply only to a file created here and are reduced by the process
        // umask.
        fd = open(a_szFilename, O_RDWR | iCommon, 0666);
        // These are the errors a narrower open may get past. Others, such as ENOENT, would only
        // repeat.
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EISDIR))
        {
            int iErrnoFirst = errno;
            // Reading falls back to a read-only descriptor. A folder can never be opened for
            // writing, so the folder mode does the same whatever access was asked. A read and
            // write request on a plain file has no fallback and fails.
            if (a_eosfileaccess == OS_FILEACCESS_READ || (errno == EISDIR && a_eosfileopen == OS_FILEOPEN_FOLDER))
            {
                fd = open(a_szFilename, O_RDONLY | iCommon, 0666);
                // Remembered because a read-only descriptor cannot take exclusive locks;
                // SystemLock picks the lock type by it.
                blReadOnlyDescriptor = fd >= 0;
            }
            else if (a_eosfileaccess == OS_FILEACCESS_WRITE && iErrnoFirst != EISDIR)
            {
                // For a file that grants writing but not reading. ApplyShareKinds can then only
                // probe the markers of others.
                fd = open(a_szFilename, O_WRONLY | iCommon, 0666);
            }
            if (fd < 0 && errno == 0)
            {
                errno = iErrnoFirst;
            }
        }
    }

    EOSSTS eossts = OS_STS_SUCCESS;
    // Saved now because the calls that follow may change errno.
    int iErrno = errno;
    if (fd >= 0)
    {
        struct stat st;
        if (fstat(fd, &st) != 0)
        {
            iErrno = errno;
            close(fd);
            fd = -1;
        }
        else if (S_ISDIR(st.st_mode) && a_eosfileopen != OS_FILEOPEN_FOLDER)
        {
            // Only the folder mode opens a folder.
            iErrno = EISDIR;
            // A read-only open of a folder succeeds in the system, so it has to be turned down
            // here; MapOpenErrno makes OS_STS_FILE_ACCESSDENIED of it.
            close(fd);
            fd = -1;
        }
        else
        {
            // ApplyShareKinds takes the descriptor from the state, so it is stored before the open
            // is final; each failure below sets it back to -1.
            m_pstate->fd = fd;
            // Only regular files carry markers. Devices, pipes and folders open without a share
            // check.
            if (S_ISREG(st.st_mode) && a_eosfileaccess != OS_FILEACCESS_NONE)
            {
                eossts = ApplyShareKinds(a_eosfileaccess, a_eosfileshare);
                if (eossts != OS_STS_SUCCESS)
                {
                    // Closing also releases the markers this open has already announced, so a
                    // refused open leaves nothing behind that could refuse others.
                    close(fd);
                    fd = -1;
                    m_pstate->fd = -1;
                }
            }
            // Truncate only once the share kinds allowed the open.
            if (fd >= 0 && (a_eosfileopen == OS_FILEOPEN_CREATEALWAYS || a_eosfileopen == OS_FILEOPEN_TEMPORARY) && S_ISREG(st.st_mode) &&
                st.st_size != 0 && ftruncate(fd, 0) != 0)
            {
                // Taken before close, which may overwrite errno.
                iErrno = errno;
                close(fd);
                fd = -1;
                m_pstate->fd = -1;
            }
        }
    }
    if (fd < 0)
    {
        // A sharing conflict has set its status already; every other failure is derived from the
        // saved errno.
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = MapOpenErrno(iErrno);
        }
        // Example: opening an existing file for reading, with reading shared, shows 0x80000000 0x1
        // 0x3 0x80 after the status.
        OSLOG(4, "CreateFileW failed...%d 0x%x 0x%x 0x%x 0x%x <%s>", (int)eossts, u32Access, u32Share, u32Disposition, u32Flags, a_szFilename);
        errno = 0;
    }
    else
    {
        // Transfer and SetEndOfFile check the access recorded here, and Close looks at the mode to
        // decide about deletion.
        m_pstate->eosfileopen = a_eosfileopen;
        m_pstate->eosfileaccess = a_eosfileaccess;
        m_pstate->blReadOnlyDescriptor = blReadOnlyDescriptor;
        eossts = OS_STS_SUCCESS;
    }
    // A name that does not fit with its terminator is left empty instead of cut, because a cut
    // name could make Close delete a different file.
    SStrCpy(m_pstate->szName, sizeof(m_pstate->szName), "");
    if (strlen(a_szFilename) < sizeof(m_pstate->szName))
    {
        SStrCpy(m_pstate->szName, sizeof(m_pstate->szName), a_szFilename);
    }
    return eossts;
}

// Can be called repeatedly and answers success each time. On a closed object it only clears the
// slots and frees the print buffer.
EOSSTS COsFileImpl::Close()
{
    if (m_pstate->fd >= 0)
    {
        // Closing the descriptor releases its byte ranges and share markers.
        close(m_pstate->fd);
        m_pstate->fd = -1;
        // The mode stays in the state after closing. The test sits inside the check for an open
        // descriptor, so a second Close does not delete a new file of the same name.
        if (m_pstate->eosfileopen == OS_FILEOPEN_TEMPORARY && m_pstate->szName[0])
        {
            unlink(m_pstate->szName);
        }
    }
    // The slots describe ranges of the handle just closed: a slot left behind
    // would answer "held" for a range the next handle does not hold.
    memset(m_pstate->aoslockslot, 0, sizeof(m_pstate->aoslockslot));
    if (m_pstate->szPrintfBuffer)
    {
        // The flag has to match the one VPrintf allocates with.
        OsMemFree(m_pstate->szPrintfBuffer, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        m_pstate->szPrintfBuffer = nullptr;
    }
    return OS_STS_SUCCESS;
}

// Gives back the text passed to Open, not a resolved path, and only while the file is open.
EOSSTS COsFileImpl::GetName(char *a_szName, uint64_t a_u64NameSize)
{
    if (!IsOpen())
    {
        OSLOG(1, "file must be open to get the name...");
        return OS_STS_FAILURE;
    }
    if (!a_szName)
    {
        OSLOG(64, "a_szName is null...");
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szName, a_u64NameSize, m_pstate->szName);
    return OS_STS_SUCCESS;
}

// One read or write of the object's file: the common checks, then the system
// call, retried when a signal interrupts it.
EOSSTS COsFileImpl::Transfer(bool a_blWrite, void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32Done)
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    if (!a_pBuffer)
    {
        OSLOG(1, "a_pBuffer is NULL...");
        return OS_STS_BADARG;
    }
    // The descriptor is usually open for both directions, so the system would not refuse a write
    // to a file opened for reading; this check does. No access at all fails for both directions.
    const EOSFILEACCESS eosfileaccessNeeded = a_blWrite ? OS_FILEACCESS_WRITE : OS_FILEACCESS_READ;
    if (m_pstate->eosfileaccess != eosfileaccessNeeded && m_pstate->eosfileaccess != OS_FILEACCESS_READWRITE)
    {
        return OS_STS_FAILURE;
    }
    ssize_t n;
    do
    {
        // A call interrupted before it moved any data is repeated. A transfer shorter than asked
        // is not: it counts as success and the caller has to look at the count. Reading at the end
        // of the file gives success with a count of 0.
        n = a_blWrite ? write(m_pstate->fd, a_pBuffer, a_u32Bytes) : read(m_pstate->fd, a_pBuffer, a_u32Bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
    {
        return OS_STS_FAILURE;
    }
    // The count is optional and is left untouched on every failure.
    if (a_pu32Done)
    {
        *a_pu32Done = (uint32_t)n;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesRead)
{
    return Transfer(false, a_pBuffer, a_u32Bytes, a_pu32BytesRead);
}

EOSSTS COsFileImpl::Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesWritten)
{
    // Casting const away is sound because Transfer only reads from the buffer when it writes to
    // the file.
    return Transfer(true, const_cast<void *>(a_pBuffer), a_u32Bytes, a_pu32BytesWritten);
}

// Formats into the object's buffer and writes the text at the current file position through Write,
// so the same access check applies. Returns the number of bytes written or -1. The buffer is
// shared by all calls on the object, so two threads must not print through one object at once.
int COsFileImpl::VPrintf(const char *a_szFormat, va_list a_valist)
{
    if (!a_szFormat)
    {
        OSLOG(1, "a_szFormat is null...");
        return -1;
    }
    // The buffer is kept between calls; Close drops it, and the next call allocates it anew with
    // the size then set.
    if (!m_pstate->szPrintfBuffer)
    {
        m_pstate->szPrintfBuffer = (char *)OsMemAlloc(m_pstate->u32PrintfBufferSize, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true, "COsFile::Printf");
        if (!m_pstate->szPrintfBuffer)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return -1;
        }
    }
    int iLength = SStrVprintf(m_pstate->szPrintfBuffer, m_pstate->u32PrintfBufferSize, a_szFormat, a_valist);
    // An empty result counts as a failure as well: a format that yields no text returns -1 and
    // writes nothing.
    if (iLength <= 0)
    {
        return -1;
    }
    uint32_t u32Written = 0;
    if (Write(m_pstate->szPrintfBuffer, (uint32_t)iLength, &u32Written) != OS_STS_SUCCESS || u32Written == 0 || u32Written > (uint32_t)iLength)
    {
        return -1;
    }
    // Ends the text after the part that reached the file. If 10 bytes were formatted and 6
    // written, byte 6 becomes zero and the call returns 6.
    m_pstate->szPrintfBuffer[u32Written] = 0;
    return (int)u32Written;
}

// Takes effect with the next VPrintf, which allocates in the new size. Returns the former size so
// that a caller can restore it.
uint32_t COsFileImpl::SetPrintfBufferSize(uint32_t a_u32Size)
{
    uint32_t u32Previous = m_pstate->u32PrintfBufferSize;
    m_pstate->u32PrintfBufferSize = a_u32Size;
    if (m_pstate->szPrintfBuffer)
    {
        OsMemFree(m_pstate->szPrintfBuffer, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        m_pstate->szPrintfBuffer = nullptr;
    }
    return u32Previous;
}

EOSSTS COsFileImpl::Flush()
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    // Write hands its data straight to the system, so the object has no buffer of its own to
    // empty; fsync waits until the system has passed the file's data on to the storage device.
    return fsync(m_pstate->fd) == 0 ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

// Makes the current file position the end of the file. At position 100 a file of 250 bytes is cut
// to 100; at position 400 it grows to 400, and the added bytes read as zeros.
EOSSTS COsFileImpl::SetEndOfFile()
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    // As in Transfer, the object's own access decides, since a file opened for reading may still
    // have a writable descriptor.
    if (m_pstate->eosfileaccess != OS_FILEACCESS_WRITE && m_pstate->eosfileaccess != OS_FILEACCESS_READWRITE)
    {
        return OS_STS_FAILURE;
    }
    off_t off = lseek(m_pstate->fd, 0, SEEK_CUR);
    if (off < 0)
    {
        return OS_STS_FAILURE;
    }
    return ftruncate(m_pstate->fd, off) == 0 ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

EOSSTS COsFileImpl::GetFilePointer(size_t *a_psizetBytes)
{
    if (!a_psizetBytes)
    {
        OSLOG(1, "a_psizetBytes is NULL...");
        return OS_STS_BADARG;
    }
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    // Moving by 0 from the current position changes nothing and returns that position. It fails on
    // files without one, such as pipes.
    off_t off = lseek(m_pstate->fd, 0, SEEK_CUR);
    if (off < 0)
    {
        return OS_STS_FAILURE;
    }
    *a_psizetBytes = (size_t)off;
    return OS_STS_SUCCESS;
}

// Differs from GetFilePointer in its statuses: a null argument and a closed file both answer
// OS_STS_FAILURE here, not OS_STS_BADARG.
EOSSTS COsFileImpl::GetFilePointer64(uint64_t *a_pu64Bytes)
{
    if (!a_pu64Bytes)
    {
        OSLOG(64, "a_pu64Bytes is NULL...");
        return OS_STS_FAILURE;
    }
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    off_t off = lseek(m_pstate->fd, 0, SEEK_CUR);
    if (off < 0)
    {
        return OS_STS_FAILURE;
    }
    *a_pu64Bytes = (uint64_t)off;
    return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::SetFilePointer(EOSFILEPOINTER a_eosfilepointer, size_t a_sizetDistance)
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    // Any kind other than "current" or "end" counts from the beginning.
    int iWhence = SEEK_SET;
    if (a_eosfilepointer == OS_FILEPOINTER_CURRENT)
    {
        iWhence = SEEK_CUR;
    }
    else if (a_eosfilepointer == OS_FILEPOINTER_END)
    {
        iWhence = SEEK_END;
    }
    // A position past the end is accepted and does not change the size; the file grows only with a
    // later write or SetEndOfFile.
    return lseek(m_pstate->fd, (off_t)a_sizetDistance, iWhence) < 0 ? OS_STS_FAILURE : OS_STS_SUCCESS;
}

// The signed distance allows steps backwards: -16 from the end stands 16 bytes before it. A move
// to before the start of the file fails and leaves the position as it was.
EOSSTS COsFileImpl::SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance)
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_BADARG;
    }
    int iWhence;
    switch (a_eosfilepointer)
    {
    case OS_FILEPOINTER_BEGIN: iWhence = SEEK_SET; break;
    case OS_FILEPOINTER_CURRENT: iWhence = SEEK_CUR; break;
    case OS_FILEPOINTER_END: iWhence = SEEK_END; break;
    default: return OS_STS_SUCCESS;
    }
    return lseek(m_pstate->fd, (off_t)a_i64Distance, iWhence) < 0 ? OS_STS_FAILURE : OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::Size(size_t *a_psizetBytes)
{
    if (!a_psizetBytes)
    {
        OSLOG(64, "a_psizetBytes is null...");
        return OS_STS_FAILURE;
    }
    uint64_t u64Bytes = 0;
    EOSSTS eossts = Size64(&u64Bytes);
    // OS_STS_BADARG means the file is closed, and Size64 has then answered 0, which is passed on.
    // When the system's query fails, the caller's value stays as it was.
    if (eossts == OS_STS_SUCCESS || eossts == OS_STS_BADARG)
    {
        *a_psizetBytes = (size_t)u64Bytes;
    }
    return eossts;
}

EOSSTS COsFileImpl::Size64(uint64_t *a_pu64Bytes)
{
    if (!a_pu64Bytes)
    {
        OSLOG(64, "a_pu64Bytes is null...");
        return OS_STS_FAILURE;
    }
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        *a_pu64Bytes = 0;
        return OS_STS_BADARG;
    }
    struct stat st;
    // The size is asked for on each call, so growth caused by other openers shows up.
    if (fstat(m_pstate->fd, &st) != 0)
    {
        return OS_STS_FAILURE;
    }
    *a_pu64Bytes = (uint64_t)st.st_size;
    return OS_STS_SUCCESS;
}

// Either pointer may be null when that time is not wanted. The times come from the system in the
// raw form OsFileTimespecToRaw produces; GetFileTimeRecords delivers the same two times as
// records.
EOSSTS COsFileImpl::GetFileTimes(uint64_t *a_pu64LastAccess, uint64_t *a_pu64LastWrite)
{
    // A closed object has no times: it answers zeros and a failure, never
    // values left from an earlier file.
    if (a_pu64LastAccess)
    {
        *a_pu64LastAccess = 0;
    }
    if (a_pu64LastWrite)
    {
        *a_pu64LastWrite = 0;
    }
    struct stat st;
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    if (fstat(m_pstate->fd, &st) != 0)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64LastAccess)
    {
        *a_pu64LastAccess = OsFileTimespecToRaw(st.st_atim);
    }
    if (a_pu64LastWrite)
    {
        *a_pu64LastWrite = OsFileTimespecToRaw(st.st_mtim);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::GetFileTimeRecords(OsTimeRecord *a_postimerecordLastAccess, OsTimeRecord *a_postimerecordLastWrite)
{
    // Cleared before any check, so a failure leaves zeroed records and never old contents.
    if (a_postimerecordLastAccess)
    {
        memset(a_postimerecordLastAccess, 0, sizeof(*a_postimerecordLastAccess));
    }
    if (a_postimerecordLastWrite)
    {
        memset(a_postimerecordLastWrite, 0, sizeof(*a_postimerecordLastWrite));
    }
    struct stat st;
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    if (fstat(m_pstate->fd, &st) != 0)
    {
        return OS_STS_FAILURE;
    }
    if (a_postimerecordLastAccess)
    {
        OsFileTimespecToRecord(st.st_atim, a_postimerecordLastAccess);
    }
    if (a_postimerecordLastWrite)
    {
        OsFileTimespecToRecord(st.st_mtim, a_postimerecordLastWrite);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileImpl::SetFileTimes(const OsTimeRecord *a_postimerecordLastAccess, const OsTimeRecord *a_postimerecordLastWrite)
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    // The file system keeps no settable creation time; access and write time
    // are replaced where given and kept otherwise.
    struct timespec ats[2];
    // futimens expects the access time in element 0 and the write time in element 1. UTIME_OMIT in
    // the nanosecond field tells it to leave that time alone, whatever the seconds say.
    ats[0].tv_sec = 0;
    ats[0].tv_nsec = UTIME_OMIT;
    ats[1].tv_sec = 0;
    ats[1].tv_nsec = UTIME_OMIT;
    if (a_postimerecordLastAccess)
    {
        ats[0] = OsFileRecordToTimespec(*a_postimerecordLastAccess);
    }
    if (a_postimerecordLastWrite)
    {
        ats[1] = OsFileRecordToTimespec(*a_postimerecordLastWrite);
    }
    // With both arguments null the two entries stay omitted, and the call changes neither time.
    if (futimens(m_pstate->fd, ats) != 0)
    {
        OSLOG(4, "SetFileTime failed...%d <%s>", errno, m_pstate->szName);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

bool COsFileImpl::SystemLock(uint64_t a_u64Offset, uint64_t a_u64Size)
{
    // Only the low 32 bits count, which keeps every range below the share markers. Offset
    // 0x100000010 therefore locks from byte 0x10, the same place as offset 0x10.
    const off_t offStart = (off_t)(a_u64Offset & 0xFFFFFFFFu);
    const off_t offLength = (off_t)(a_u64Size & 0xFFFFFFFFu);
    // Counted before the length test, so each try of Lock's loop adds one, whether or not the
    // system is asked.
    s_u64LockAttempts.fetch_add(1, std::memory_order_relaxed);
    // Lock refuses a size of 0, so this case comes from sizes whose low 32 bits are zero, such as
    // 0x100000000.
    if (offLength == 0)
    {
        // A range of zero bytes conflicts with nothing; a length of 0 would
        // mean "to the end of the file" to the system.
        return true;
    }
    // A descriptor that could only be opened for reading can take only a
    // shared lock, which still keeps out every writer's exclusive lock.
    return SetOfdLock(m_pstate->fd, m_pstate->blReadOnlyDescriptor ? F_RDLCK : F_WRLCK, offStart, offLength);
}

// Must cut offset and size exactly as SystemLock does, or it would release other bytes than were
// locked.
void COsFileImpl::SystemUnlock(uint64_t a_u64Offset, uint64_t a_u64Size)
{
    const off_t offStart = (off_t)(a_u64Offset & 0xFFFFFFFFu);
    const off_t offLength = (off_t)(a_u64Size & 0xFFFFFFFFu);
    // A length of 0 would release everything from the offset upwards, and the object's share
    // markers with it.
    if (offLength != 0)
    {
        SetOfdLock(m_pstate->fd, F_UNLCK, offStart, offLength);
    }
}

// Looks for the range in the slots, then tries the system lock about every 100 ms until the time
// is used up. With a_blTestOnly it only finds out whether the range can be had and keeps nothing.
// Ranges are told apart by exact offset and size.
EOSSTS COsFileImpl::Lock(uint64_t a_u64Offset, size_t a_sizetRegion, int32_t a_i32TimeoutMs, const char *a_szName, bool a_blLog, bool a_blTestOnly)
{
    if (!IsOpen())
    {
        OSLOG(1, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    if (a_sizetRegion == 0)
    {
        OSLOG(1, "a_sizetRegion must be greater than zero...");
        return OS_STS_FAILURE;
    }
    OsFileLockSlot *poslockslotFree = nullptr;
    for (uint32_t u = 0; u < kLockSlots; u++)
    {
        OsFileLockSlot *p = &m_pstate->aoslockslot[u];
        // A range already held succeeds at once and is not counted: after two Locks of the same
        // range a single Unlock releases it.
        if (p->u64Size == a_sizetRegion && p->u64Offset == a_u64Offset)
        {
            return OS_STS_SUCCESS;
        }
        // Remembers the first free slot but keeps scanning, since the same range may sit in a
        // later slot.
        if (!poslockslotFree && p->u64Size == 0)
        {
            poslockslotFree = p;
        }
    }
    // Checked before the system lock is taken, because a lock without a slot could not be released
    // through Unlock.
    if (!poslockslotFree)
    {
        OSLOG(1, "lock slots are all full...");
        return OS_STS_FAILURE;
    }
    // Anything below 100, also 0 or a negative timeout, gives exactly one attempt without
    // sleeping. A timeout of 250 gives attempts with 250, 150 and 50 left and two sleeps between
    // them, about 200 ms in all.
    int64_t i64Left = a_i32TimeoutMs < 100 ? 100 : a_i32TimeoutMs;
    while (i64Left > 0)
    {
        if (SystemLock(a_u64Offset, a_sizetRegion))
        {
            if (a_blTestOnly)
            {
                SystemUnlock(a_u64Offset, a_sizetRegion);
            }
            else
            {
                // The slot is filled only after the system granted the range, so a used slot
                // always stands for a lock that was obtained.
                poslockslotFree->u64Offset = a_u64Offset;
                poslockslotFree->u64Size = a_sizetRegion;
            }
            return OS_STS_SUCCESS;
        }
        // No sleep after the last attempt, as nothing would be tried afterwards.
        if (i64Left > 100)
        {
            OsSleep(100, __FILE__, __LINE__);
        }
        i64Left -= 100;
    }
    if (a_blLog)
    {
        OSLOG(4, "File is already locked...<%s>", a_szName ? a_szName : "(not specified)");
    }
    return OS_STS_BUSY;
}

// Releases a range only when offset and size equal those given to Lock; part of a range cannot be
// released. For a range not held it does nothing and answers success. Ranges held by one object
// should not overlap: the system does not count locks within one open file, so releasing one range
// also frees the bytes it shares with another.
EOSSTS COsFileImpl::Unlock(uint64_t a_u64Offset, size_t a_sizetRegion)
{
    if (!IsOpen())
    {
        OSLOG(4, "Need to open a file first...");
        return OS_STS_FAILURE;
    }
    if (a_sizetRegion == 0)
    {
        OSLOG(4, "a_sizetRegion must be greater than zero...");
        return OS_STS_FAILURE;
    }
    for (uint32_t u = 0; u < kLockSlots; u++)
    {
        OsFileLockSlot *p = &m_pstate->aoslockslot[u];
        if (p->u64Size == a_sizetRegion && p->u64Offset == a_u64Offset)
        {
            SystemUnlock(a_u64Offset, a_sizetRegion);
            // Clearing the size makes the slot free for the next Lock.
            p->u64Offset = 0;
            p->u64Size = 0;
            return OS_STS_SUCCESS;
        }
    }
    return OS_STS_SUCCESS;
}

// Tells whether a range can be locked now, without keeping it. The answer can be out of date as
// soon as it is returned, so a caller that needs the range has to use Lock.
EOSSTS COsFileImpl::TryLock(uint64_t a_u64Offset, size_t a_sizetRegion)
{
    // A range this object already holds is available to it; the unlock after
    // the test must not release the caller's own lock.
    if (IsOpen() && a_sizetRegion != 0)
    {
        for (uint32_t u = 0; u < kLockSlots; u++)
        {
            const OsFileLockSlot *p = &m_pstate->aoslockslot[u];
            if (p->u64Size == a_sizetRegion && p->u64Offset == a_u64Offset)
            {
                return OS_STS_SUCCESS;
            }
        }
    }
    // A timeout of 0 becomes a single attempt in Lock, so this call does not wait.
    EOSSTS eossts = Lock(a_u64Offset, a_sizetRegion, 0, nullptr, true, false);
    if (eossts == OS_STS_SUCCESS)
    {
        Unlock(a_u64Offset, a_sizetRegion);
    }
    return eossts;
}

// The public object: every call checks the implementation and its state.

#define OSFILE_CHECK(result, level)                                \
    do                                                             \
    {                                                              \
        if (!m_posfileimpl || !m_posfileimpl->HasState())          \
        {                                                          \
            OSLOG(level, "m_posfileimpl is null...");              \
            return result;                                         \
        }                                                          \
    } while (0)

COsFile::COsFile()
{
    // The implementation gets this object's address for its state and its monitor, so a COsFile
    // must stay at the same address while it lives.
    m_posfileimpl = OsMemNew(COsFileImpl, this);
}

COsFile::~COsFile()
{
    // Ends the monitor, closes the file and releases its locks, by way of the implementation's
    // destructor.
    OsMemDelete(m_posfileimpl);
}

EOSSTS COsFile::Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Open(a_szFilename, a_eosfileopen, a_eosfileaccess, a_eosfileshare);
}

EOSSTS COsFile::Close()
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Close();
}

bool COsFile::IsOpen()
{
    OSFILE_CHECK(false, 1);
    return m_posfileimpl->IsOpen();
}

EOSSTS COsFile::GetName(char *a_szName, uint64_t a_u64NameSize)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->GetName(a_szName, a_u64NameSize);
}

EOSSTS COsFile::Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesRead)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Read(a_pBuffer, a_u32Bytes, a_pu32BytesRead);
}

EOSSTS COsFile::Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesWritten)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Write(a_pBuffer, a_u32Bytes, a_pu32BytesWritten);
}

int COsFile::Printf(const char *a_szFormat, ...)
{
    // Stands before va_start, because its early return would otherwise skip va_end.
    OSFILE_CHECK(-1, 64);
    va_list valist;
    va_start(valist, a_szFormat);
    int i = m_posfileimpl->VPrintf(a_szFormat, valist);
    va_end(valist);
    return i;
}

int COsFile::VPrintf(const char *a_szFormat, va_list a_valist)
{
    OSFILE_CHECK(-1, 64);
    // The caller keeps ownership of the argument list and has to end it with va_end; its contents
    // are not usable after the call.
    return m_posfileimpl->VPrintf(a_szFormat, a_valist);
}

uint32_t COsFile::SetPrintfBufferSize(uint32_t a_u32Size)
{
    OSFILE_CHECK(0, 1);
    return m_posfileimpl->SetPrintfBufferSize(a_u32Size);
}

EOSSTS COsFile::Flush()
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Flush();
}

EOSSTS COsFile::SetEndOfFile()
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->SetEndOfFile();
}

EOSSTS COsFile::GetFilePointer(size_t *a_psizetBytes)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->GetFilePointer(a_psizetBytes);
}

EOSSTS COsFile::GetFilePointer64(uint64_t *a_pu64Bytes)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->GetFilePointer64(a_pu64Bytes);
}

EOSSTS COsFile::SetFilePointer(EOSFILEPOINTER a_eosfilepointer, size_t a_sizetDistance)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->SetFilePointer(a_eosfilepointer, a_sizetDistance);
}

EOSSTS COsFile::SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->SetFilePointer64(a_eosfilepointer, a_i64Distance);
}

EOSSTS COsFile::Size(size_t *a_psizetBytes)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Size(a_psizetBytes);
}

EOSSTS COsFile::Size64(uint64_t *a_pu64Bytes)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Size64(a_pu64Bytes);
}

EOSSTS COsFile::GetFileTimes(uint64_t *a_pu64LastAccess, uint64_t *a_pu64LastWrite)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->GetFileTimes(a_pu64LastAccess, a_pu64LastWrite);
}

EOSSTS COsFile::GetFileTimeRecords(OsTimeRecord *a_postimerecordLastAccess, OsTimeRecord *a_postimerecordLastWrite)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->GetFileTimeRecords(a_postimerecordLastAccess, a_postimerecordLastWrite);
}

EOSSTS COsFile::SetFileTimes(const OsTimeRecord *a_postimerecordLastAccess, const OsTimeRecord *a_postimerecordLastWrite)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->SetFileTimes(a_postimerecordLastAccess, a_postimerecordLastWrite);
}

EOSSTS COsFile::Lock(uint64_t a_u64Offset, size_t a_sizetRegion, int32_t a_i32TimeoutMs, const char *a_szName, bool a_blLog, bool a_blTestOnly)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Lock(a_u64Offset, a_sizetRegion, a_i32TimeoutMs, a_szName, a_blLog, a_blTestOnly);
}

EOSSTS COsFile::Unlock(uint64_t a_u64Offset, size_t a_sizetRegion)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->Unlock(a_u64Offset, a_sizetRegion);
}

EOSSTS COsFile::TryLock(uint64_t a_u64Offset, size_t a_sizetRegion)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->TryLock(a_u64Offset, a_sizetRegion);
}

// Lends the descriptor to other modules; it is -1 without a usable object or while the file is
// closed. The object stays the owner: the number is valid only until Close, and closing it
// elsewhere would leave the object with a stale one.
int OsFileDescriptor(COsFile *a_posfile)
{
    if (!a_posfile || !a_posfile->m_posfileimpl || !a_posfile->m_posfileimpl->HasState())
    {
        return -1;
    }
    return a_posfile->m_posfileimpl->Descriptor();
}

// The total since the process started, over all objects; the attempts of one operation are the
// difference between two readings.
uint64_t OsFileLockAttempts()
{
    return s_u64LockAttempts.load(std::memory_order_relaxed);
}

void OsFileFreeLibraries()
{
    // The module holds no helper library for the life of the process, so
    // there is nothing to release.
}


// The library calls need no open file: they work on a member of their own that Open and Close do
// not touch.
EOSSTS COsFile::SharedLibraryLoad(const char *a_szLibrary, int32_t a_i32Kind, const char *a_szAlternate, uint32_t a_u32Flags)
{
    OSFILE_CHECK(OS_STS_FAILURE, 1);
    return m_posfileimpl->m_osfilelibrary.SharedLibraryLoad(a_szLibrary, a_i32Kind, a_szAlternate, a_u32Flags);
}

void COsFile::SharedLibraryFree()
{
    // The empty first argument turns the macro's return into a plain "return;" for functions
    // without a result.
    OSFILE_CHECK(, 1);
    m_posfileimpl->m_osfilelibrary.SharedLibraryFree();
}

bool COsFile::SharedLibraryIsLoaded()
{
    OSFILE_CHECK(false, 1);
    return m_posfileimpl->m_osfilelibrary.SharedLibraryIsLoaded();
}

void *COsFile::SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_i32Kind)
{
    OSFILE_CHECK(nullptr, 1);
    return m_posfileimpl->m_osfilelibrary.SharedLibraryGetProc(a_szProcedure, a_hModule, a_i32Kind);
}

// The monitor calls are independent of the object's own open file as well; the name to watch is
// passed in here.
EOSSTS COsFile::MonitorStart(const char *a_szLabel, const char *a_szFilename, OsFileMonitorCallback a_pfnCallback, void *a_pvContext)
{
    OSFILE_CHECK(OS_STS_FAILURE, 64);
    return m_posfileimpl->m_osfilemonitor.MonitorStart(a_szLabel, a_szFilename, a_pfnCallback, a_pvContext);
}

EOSSTS COsFile::MonitorStartFolder(const char *a_szLabel, const char *a_szFolder, const char *a_szPatterns, OsFileMonitorCallback a_pfnCallback, void *a_pvContext)
{
    OSFILE_CHECK(OS_STS_FAILURE, 64);
    return m_posfileimpl->m_osfilemonitor.MonitorStartFolder(a_szLabel, a_szFolder, a_szPatterns, a_pfnCallback, a_pvContext);
}

void COsFile::MonitorStop()
{
    OSFILE_CHECK(, 64);
    m_posfileimpl->m_osfilemonitor.MonitorStop();
}

EOSSTS COsFile::MonitorGetInfo(bool *a_pblInitialCall, char *a_szName, uint64_t a_u64NameSize, EOSSTS *a_peossts, OsFileMonitorCallback *a_ppfnCallback, void **a_ppvContext)
{
    OSFILE_CHECK(OS_STS_SUCCESS, 64);
    return m_posfileimpl->m_osfilemonitor.MonitorGetInfo(a_pblInitialCall, a_szName, a_u64NameSize, a_peossts, a_ppfnCallback, a_ppvContext);
}

void COsFile::Monitor(COsThread *a_posthread)
{
    OSFILE_CHECK(, 64);
    m_posfileimpl->m_osfilemonitor.Monitor(a_posthread);
}

bool COsFile::MonitorCheckFolder(OsFileMonitorItem **a_pposfilemonitoritemCopy)
{
    OSFILE_CHECK(false, 64);
    return m_posfileimpl->m_osfilemonitor.MonitorCheckFolder(a_pposfilemonitoritemCopy);
}

void COsFile::MonitorReleaseChanges(OsFileMonitorItem **a_pposfilemonitoritemCopy)
{
    OSFILE_CHECK(, 64);
    m_posfileimpl->m_osfilemonitor.MonitorReleaseChanges(a_pposfilemonitoritemCopy);
}

// Gives the address of the pointer, not the buffer, so that the console code can allocate on first
// use and store the result in the object. The destructor releases it with OSMEMFREE, so it must
// come from the matching allocation. Close leaves it in place.
char **OsFileConsoleBuffer(COsFile *a_posfile)
{
    if (!a_posfile || !a_posfile->m_posfileimpl || !a_posfile->m_posfileimpl->HasState())
    {
        OSLOG(64, "m_posfileimpl is null...");
        return nullptr;
    }
    return &a_posfile->m_posfileimpl->m_szConsoleBuffer;
}
