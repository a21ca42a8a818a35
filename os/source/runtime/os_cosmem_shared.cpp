// Shared memory blocks and the <osmem> link.
//
// A block is a named file opened for the life of the block and a view of a
// "section": the file itself (file backing) or an anonymous memory file
// (page-file backing) whose creator's process id and descriptor the named
// file carries as an <osmem> link. Descriptors live in the record's handle
// fields as descriptor + 1. Byte 0 of the named file is the cross-process
// signal, locked with open-file-description locks so that two blocks of one
// process conflict as two Windows handles would.
//
// Nothing here ever maps past the end of its section: sections are checked
// against the file's size (fstat) before every view, a memory file is sealed
// against shrinking, and link files are read, never mapped.
#include "os_cosmem.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosmemimpl.h"
#include "os_cossync.h"
#include "os_costhread.h"

namespace
{
// The platform number and Windows generation that the mode decision logs:
// this platform counts as a current, supported release (NT platform, Windows 10).
const int32_t s_i32Platform = 2;
const int32_t s_i32WindowsGeneration = 18;

// Name of the memory files of page-file blocks; an opener insists on it.
const char s_szMemfdName[] = "osmem";
const char s_szMemfdLink[] = "/memfd:osmem";

// Record bits of this platform's own, above the documented bits: a page-file
// block; a block whose views are private buffers; a block read sequentially;
// a buffer whose bytes must not go to the file (a failed read left it).
const uint32_t s_u32RecPageFile = 0x1000u;
const uint32_t s_u32RecBuffered = 0x2000u;
const uint32_t s_u32RecSequential = 0x4000u;
const uint32_t s_u32RecBufferStale = 0x8000u;
// A writable buffer that keeps, behind the view in the same buffer, the bytes
// the file holds for it, so that a view left unchanged is not written again.
const uint32_t s_u32RecShadow = 0x10000u;

// A block for sequential access (OS_SHAREDFLAG_SEQUENTIAL) that this call
// creates as a file of its own is written through a private buffer that goes
// to the file with pwrite at every move, flush and release; one opened
// read-only is read into a buffer with pread at every move (a snapshot of the
// bytes at that time). Each page of a freshly mapped view would otherwise
// fault once, which on a virtual machine costs far more than copying the
// bytes; buffers are kept and reused, so their pages stay mapped. Longer views,
// and every view of other blocks, are mapped and shared as they are.
const uint64_t s_u64BufferMax = 64ull << 20;
// Writable buffered views up to this long keep the file's bytes beside them
// (a header read and put back unchanged costs a compare instead of a write);
// longer ones are written out without the extra copy and compare.
const uint64_t s_u64ShadowMax = 32ull << 10;
// A spare buffer kept between views is at most this long.
const uint64_t s_u64SpareMax = 64ull << 20;
const uint64_t s_u64HugePage = 2ull << 20;
// The piece of a copy from block to block: few calls, and still in the cache
// when it is written.
const uint64_t s_u64CopyPiece = 1ull << 20;

class CSharedHold
{
public:
    // The file calls made under the lock are cancellation points: a thread
    // ended by force must never take the manager's lock with it.
    CSharedHold(COsMemImpl *a_posmemimpl, bool a_blTake) : m_posmemimpl(a_blTake ? a_posmemimpl : nullptr)
    {
        if (m_posmemimpl)
        {
            m_iCancelState = OsThreadCancelDisable();
            m_posmemimpl->TableLock();
        }
    }
    ~CSharedHold()
    {
        if (m_posmemimpl)
        {
            m_posmemimpl->TableUnlock();
            OsThreadCancelRestore(m_iCancelState);
        }
    }
    CSharedHold(const CSharedHold &) = delete;
    CSharedHold &operator=(const CSharedHold &) = delete;

private:
    COsMemImpl *m_posmemimpl;
    int m_iCancelState = 0;
};

// Reads exactly a_u64Bytes at a_u64Offset; an end of file before them fails.
bool ReadWhole(int a_iFd, uint8_t *a_pu8, uint64_t a_u64Bytes, uint64_t a_u64Offset)
{
    for (uint64_t u64Done = 0; u64Done < a_u64Bytes;)
    {
        const ssize_t n = pread(a_iFd, a_pu8 + u64Done, a_u64Bytes - u64Done, (off_t)(a_u64Offset + u64Done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            OSLOG(64, "mem>>> read failed...%d", n < 0 ? errno : 0);
            return false;
        }
        u64Done += (uint64_t)n;
    }
    return true;
}

bool WriteWhole(int a_iFd, const uint8_t *a_pu8, uint64_t a_u64Bytes, uint64_t a_u64Offset)
{
    for (uint64_t u64Done = 0; u64Done < a_u64Bytes;)
    {
        const ssize_t n = pwrite(a_iFd, a_pu8 + u64Done, a_u64Bytes - u64Done, (off_t)(a_u64Offset + u64Done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            OSLOG(64, "mem>>> write failed...%d", n < 0 ? errno : 0);
            return false;
        }
        u64Done += (uint64_t)n;
    }
    return true;
}

uint64_t Granularity()
{
    static const uint64_t u64Granularity = []() {
        long l = sysconf(_SC_PAGESIZE);
        return (uint64_t)(l > 0 ? l : 4096);
    }();
    return u64Granularity;
}

// False when the rounded size does not fit 64 bits.
bool RoundUp(uint64_t a_u64Value, uint64_t a_u64Multiple, uint64_t *a_pu64Rounded)
{
    if (a_u64Value > UINT64_MAX - (a_u64Multiple - 1))
    {
        return false;
    }
    *a_pu64Rounded = (a_u64Value + a_u64Multiple - 1) / a_u64Multiple * a_u64Multiple;
    return true;
}

const char *ModeName(int32_t a_i32Mode)
{
    static const char *const s_aszNames[] = {"OS_SHAREDMODE_UNDEFINED", "OS_SHAREDMODE_MAPFILEASNEEDED", "OS_SHAREDMODE_MAPFILEALL", "OS_SHAREDMODE_MAPPAGEFILEASNEEDED", "OS_SHAREDMODE_MAPPAGEFILEALL", "OS_SHAREDMODE_LAST"};
    return (a_i32Mode >= 0 && a_i32Mode <= OS_SHAREDMODE_LAST) ? s_aszNames[a_i32Mode] : nullptr;
}

void LogMode(const char *a_szPrefix, int32_t a_i32Mode)
{
    const char *szName = ModeName(a_i32Mode);
    if (szName)
    {
        OSLOG(4, "mem>>> %sshared mode is %s", a_szPrefix, szName);
    }
    else
    {
        OSLOG(4, "mem>>> %sshared mode is unknown...%d", a_szPrefix, (int)a_i32Mode);
    }
}

// Byte 0 of the named file. A read-only descriptor cannot hold a write lock;
// it takes a read lock, which still keeps every writer's lock away.
bool LockByte0(int a_iFd)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fcntl(a_iFd, F_OFD_SETLK, &fl) == 0)
    {
        return true;
    }
    if (errno != EBADF)
    {
        return false;
    }
    fl.l_type = F_RDLCK;
    return fcntl(a_iFd, F_OFD_SETLK, &fl) == 0;
}

void UnlockByte0(int a_iFd)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    fcntl(a_iFd, F_OFD_SETLK, &fl);
}

bool FileSize(int a_iFd, uint64_t *a_pu64Size)
{
    struct stat st;
    if (fstat(a_iFd, &st) != 0)
    {
        return false;
    }
    *a_pu64Size = (uint64_t)st.st_size;
    return true;
}

// The part of the file range [a_u64Offset, a_u64Offset + a_u64Bytes) that a
// record's view covers; false when it covers none of it.
bool InView(const OsMemRecord *a_prec, uint64_t a_u64Offset, uint64_t a_u64Bytes, uint64_t *a_pu64From, uint64_t *a_pu64To)
{
    const uint64_t u64ViewStart = a_prec->u64ViewFileOffset;
    const uint64_t u64ViewEnd = u64ViewStart + a_prec->u64ViewLength;
    *a_pu64From = a_u64Offset > u64ViewStart ? a_u64Offset : u64ViewStart;
    *a_pu64To = (a_u64Offset + a_u64Bytes) < u64ViewEnd ? (a_u64Offset + a_u64Bytes) : u64ViewEnd;
    return *a_pu64From < *a_pu64To;
}

// Hexadecimal digits after a tag (an optional 0x in either case); 0 when the
// tag is missing (*a_pblFound false) or no non-zero number follows.
uint64_t LinkNumber(const char *a_szText, const char *a_szTag, bool a_blHex, bool *a_pblFound)
{
    const char *sz = strstr(a_szText, a_szTag);
    *a_pblFound = sz != nullptr;
    if (!sz)
    {
        return 0;
    }
    sz += strlen(a_szTag);
    if (a_blHex && sz[0] == '0' && (sz[1] == 'x' || sz[1] == 'X'))
    {
        sz += 2;
    }
    uint64_t u64 = 0;
    for (;; sz++)
    {
        int iDigit;
        if (*sz >= '0' && *sz <= '9')
        {
            iDigit = *sz - '0';
        }
        else if (a_blHex && *sz >= 'a' && *sz <= 'f')
        {
            iDigit = *sz - 'a' + 10;
        }
        else if (a_blHex && *sz >= 'A' && *sz <= 'F')
        {
            iDigit = *sz - 'A' + 10;
        }
        else
        {
            break;
        }
        const uint64_t u64Base = a_blHex ? 16 : 10;
        if (u64 > (UINT64_MAX - (uint64_t)iDigit) / u64Base)
        {
            return 0;
        }
        u64 = u64 * u64Base + (uint64_t)iDigit;
    }
    return u64;
}

// The memory file a link names must be what a creator makes: an unlinked,
// sealed memory file of this user, at least as large as the link claims.
bool SectionMatchesLink(int a_iFd, const char *a_szProcPath, uint64_t a_u64MaxSize, uint64_t *a_pu64Section)
{
    char szTarget[128];
    ssize_t n = readlink(a_szProcPath, szTarget, sizeof(szTarget) - 1);
    if (n <= 0)
    {
        return false;
    }
    szTarget[n] = 0;
    if (strncmp(szTarget, s_szMemfdLink, sizeof(s_szMemfdLink) - 1) != 0)
    {
        return false;
    }
    struct stat st;
    if (fstat(a_iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 0)
    {
        return false;
    }
    const int iSeals = fcntl(a_iFd, F_GET_SEALS);
    if (iSeals < 0 || !(iSeals & F_SEAL_SHRINK))
    {
        return false;
    }
    if ((uint64_t)st.st_size < a_u64MaxSize)
    {
        return false;
    }
    *a_pu64Section = (uint64_t)st.st_size;
    return true;
}

// What a failing OsMemSharedAlloc has opened so far.
struct SharedOpen
{
    int iFile = -1;
    int iSection = -1;
    bool blLocked = false;
    void *pvView = nullptr;
    uint64_t u64ViewLength = 0;
    uint64_t u64BufferCapacity = 0;

    void Close()
    {
        if (pvView)
        {
            munmap(pvView, u64BufferCapacity ? u64BufferCapacity : u64ViewLength);
            pvView = nullptr;
        }
        if (iSection >= 0 && iSection != iFile)
        {
            close(iSection);
        }
        iSection = -1;
        if (iFile >= 0)
        {
            if (blLocked)
            {
                UnlockByte0(iFile);
            }
            close(iFile);
        }
        iFile = -1;
        blLocked = false;
    }
};

// The file to unlink on release when it is still the one this block created.
void UnlinkIfSame(int a_iFd, const char *a_szName)
{
    struct stat stFd;
    struct stat stName;
    if (a_szName[0] && fstat(a_iFd, &stFd) == 0 && stat(a_szName, &stName) == 0 && stFd.st_dev == stName.st_dev && stFd.st_ino == stName.st_ino)
    {
        unlink(a_szName);
    }
}
// ---------------------------------------------------------------------------
// View buffers.

// Pages for a view buffer of at least a_u64Length bytes: the shortest spare
// buffer that is long enough, else fresh pages, made present in one call
// rather than one fault per page.
void *BufferTake(COsMemImpl *a_posmemimpl, uint64_t a_u64Length, uint64_t *a_pu64Capacity)
{
    int iBest = -1;
    for (int i = 0; i < OS_MEM_SPAREBUFFERS; i++)
    {
        const uint64_t u64Capacity = a_posmemimpl->m_au64SpareBuffer[i];
        if (a_posmemimpl->m_apvSpareBuffer[i] && u64Capacity >= a_u64Length && (iBest < 0 || u64Capacity < a_posmemimpl->m_au64SpareBuffer[iBest]))
        {
            iBest = i;
        }
    }
    if (iBest >= 0)
    {
        void *pv = a_posmemimpl->m_apvSpareBuffer[iBest];
        *a_pu64Capacity = a_posmemimpl->m_au64SpareBuffer[iBest];
        a_posmemimpl->m_apvSpareBuffer[iBest] = nullptr;
        a_posmemimpl->m_au64SpareBuffer[iBest] = 0;
        return pv;
    }
    uint64_t u64Capacity = 0;
    if (!RoundUp(a_u64Length ? a_u64Length : 1, a_u64Length >= s_u64HugePage ? s_u64HugePage : Granularity(), &u64Capacity))
    {
        return nullptr;
    }
    void *pv = mmap(nullptr, u64Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
    {
        return nullptr;
    }
    if (u64Capacity >= s_u64HugePage)
    {
        madvise(pv, u64Capacity, MADV_HUGEPAGE);
    }
    // Older kernels refuse the advice; the pages then come in as touched.
    madvise(pv, u64Capacity, MADV_POPULATE_WRITE);
    *a_pu64Capacity = u64Capacity;
    return pv;
}

// A buffer no view uses any more: kept in a free spare place, or in place of
// the shortest spare when it is longer, as long as it is worth keeping; else
// given back.
void BufferGive(COsMemImpl *a_posmemimpl, void *a_pv, uint64_t a_u64Capacity)
{
    int iPlace = -1;
    for (int i = 0; i < OS_MEM_SPAREBUFFERS; i++)
    {
        if (!a_posmemimpl->m_apvSpareBuffer[i])
        {
            iPlace = i;
            break;
        }
        if (iPlace < 0 || a_posmemimpl->m_au64SpareBuffer[i] < a_posmemimpl->m_au64SpareBuffer[iPlace])
        {
            iPlace = i;
        }
    }
    if (a_u64Capacity > s_u64SpareMax || (a_posmemimpl->m_apvSpareBuffer[iPlace] && a_posmemimpl->m_au64SpareBuffer[iPlace] >= a_u64Capacity))
    {
        munmap(a_pv, a_u64Capacity);
        return;
    }
    if (a_posmemimpl->m_apvSpareBuffer[iPlace])
    {
        munmap(a_posmemimpl->m_apvSpareBuffer[iPlace], a_posmemimpl->m_au64SpareBuffer[iPlace]);
    }
    a_posmemimpl->m_apvSpareBuffer[iPlace] = a_pv;
    a_posmemimpl->m_au64SpareBuffer[iPlace] = a_u64Capacity;
}

// How a buffer learns the file's bytes: the file is known to hold only zeros
// there (just created or emptied by this call); the file is read as it is (a
// block opened read-only, whose file holds its data, or a short view, where
// two calls to find holes cost more than reading them); or its holes are
// found first and not read, so that a view moving over a new, empty output
// never reads pages that only hold zeros.
enum EBufferFill
{
    BUFFERFILL_ZERO,
    BUFFERFILL_READ,
    BUFFERFILL_SPARSE
};
const uint64_t s_u64ReadStraight = 64ull << 10;

// The file's bytes from a_u64Offset into a buffer of a_u64Length bytes. Holes
// and whatever lies past the end of the file read as zeros.
bool BufferFill(int a_iFd, uint8_t *a_pu8, uint64_t a_u64Offset, uint64_t a_u64Length, EBufferFill a_ebufferfill)
{
    if (a_ebufferfill == BUFFERFILL_ZERO)
    {
        memset(a_pu8, 0, a_u64Length);
        return true;
    }
    const bool blSparse = a_ebufferfill == BUFFERFILL_SPARSE && a_u64Length > s_u64ReadStraight;
    const uint64_t u64End = a_u64Offset + a_u64Length;
    uint64_t u64Pos = a_u64Offset;
    while (u64Pos < u64End)
    {
        uint64_t u64DataStart = u64Pos;
        uint64_t u64DataEnd = u64End;
        const off_t offData = blSparse ? lseek(a_iFd, (off_t)u64Pos, SEEK_DATA) : (off_t)u64Pos;
        if (offData < 0 && errno == ENXIO)
        {
            u64DataStart = u64End;
        }
        else if (offData >= 0)
        {
            u64DataStart = (uint64_t)offData < u64End ? (uint64_t)offData : u64End;
            const off_t offHole = (blSparse && u64DataStart < u64End) ? lseek(a_iFd, (off_t)u64DataStart, SEEK_HOLE) : -1;
            if (offHole >= 0 && (uint64_t)offHole < u64End)
            {
                u64DataEnd = (uint64_t)offHole;
            }
        }
        memset(a_pu8 + (u64Pos - a_u64Offset), 0, u64DataStart - u64Pos);
        u64Pos = u64DataStart;
        while (u64Pos < u64DataEnd)
        {
            const ssize_t n = pread(a_iFd, a_pu8 + (u64Pos - a_u64Offset), u64DataEnd - u64Pos, (off_t)u64Pos);
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n < 0)
            {
                return false;
            }
            if (n == 0)
            {
                // The file ends here.
                memset(a_pu8 + (u64Pos - a_u64Offset), 0, u64End - u64Pos);
                return true;
            }
            u64Pos += (uint64_t)n;
        }
    }
    return true;
}

// How long a buffer to ask for a view of a_u64Length bytes: twice that for a
// writable view short enough to keep the file's bytes beside it.
uint64_t BufferLength(uint64_t a_u64Length, bool a_blWritable)
{
    return (a_blWritable && a_u64Length <= s_u64ShadowMax) ? 2 * a_u64Length : a_u64Length;
}

// The file's bytes of a buffered view, at the end of its buffer.
uint8_t *Shadow(const OsMemRecord *a_prec)
{
    return static_cast<uint8_t *>(a_prec->pvView) + (a_prec->u64BufferCapacity - a_prec->u64ViewLength);
}

// The view's bytes are what the file holds: kept beside the view where the
// buffer has room for them and the view can be written.
void ShadowTake(OsMemRecord *a_prec)
{
    const bool blFits = a_prec->pvView && a_prec->u64BufferCapacity && a_prec->u64ViewLength <= s_u64ShadowMax &&
                        a_prec->u64BufferCapacity >= 2 * a_prec->u64ViewLength && !(a_prec->u32SharedFlags & (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE | s_u32RecBufferStale));
    if (!blFits)
    {
        a_prec->u32SharedFlags &= ~s_u32RecShadow;
        return;
    }
    memcpy(Shadow(a_prec), a_prec->pvView, a_prec->u64ViewLength);
    a_prec->u32SharedFlags |= s_u32RecShadow;
}

// Bytes from a_u64Offset on just written to the file (a_pu8Written, or else
// the part of the view that took them), and to the part of the buffered view
// a_pvView (at file position a_u64ViewStart) that covers them: the kept file
// bytes follow, if the view is still the block's.
void ShadowCatchUp(COsMemImpl *a_posmemimpl, void *a_pvMem, const void *a_pvView, uint64_t a_u64ViewStart, uint64_t a_u64Offset, uint64_t a_u64Bytes, const uint8_t *a_pu8Written)
{
    OsMemRecord *prec = a_posmemimpl->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    uint64_t u64From = 0;
    uint64_t u64To = 0;
    if (!prec || prec->pvView != a_pvView || prec->u64ViewFileOffset != a_u64ViewStart || !(prec->u32SharedFlags & s_u32RecShadow) ||
        !InView(prec, a_u64Offset, a_u64Bytes, &u64From, &u64To))
    {
        return;
    }
    const uint8_t *pu8 = a_pu8Written ? a_pu8Written + (u64From - a_u64Offset) : static_cast<const uint8_t *>(prec->pvView) + (u64From - a_u64ViewStart);
    memcpy(Shadow(prec) + (u64From - a_u64ViewStart), pu8, u64To - u64From);
}

// A buffered view's bytes into the file, never past the file's present end:
// a view never reaches past it, and a file cut since must stay cut. A caller
// that has just asked for the file's size passes it (a_pu64Now).
bool BufferWriteOut(OsMemRecord *a_prec, const uint64_t *a_pu64Now = nullptr)
{
    if (!a_prec->pvView || (a_prec->u32SharedFlags & (s_u32RecBufferStale | OS_SHAREDREC_READONLY)) || !a_prec->hMapping)
    {
        return true;
    }
    if ((a_prec->u32SharedFlags & s_u32RecShadow) && !memcmp(a_prec->pvView, Shadow(a_prec), a_prec->u64ViewLength))
    {
        return true;
    }
    const int iFd = OsMemFdFromHandle(a_prec->hMapping);
    uint64_t u64Now = a_pu64Now ? *a_pu64Now : 0;
    if (!a_pu64Now && !FileSize(iFd, &u64Now))
    {
        return false;
    }
    if (a_prec->u64ViewFileOffset >= u64Now)
    {
        return true;
    }
    const uint64_t u64Room = u64Now - a_prec->u64ViewFileOffset;
    const uint64_t u64Length = a_prec->u64ViewLength < u64Room ? a_prec->u64ViewLength : u64Room;
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_prec->pvView);
    uint64_t u64Done = 0;
    while (u64Done < u64Length)
    {
        const ssize_t n = pwrite(iFd, pu8 + u64Done, u64Length - u64Done, (off_t)(a_prec->u64ViewFileOffset + u64Done));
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
    // Views are seldom written out twice where they stand: the bytes are not
    // kept again.
    a_prec->u32SharedFlags &= ~s_u32RecShadow;
    return true;
}

// The current view's bytes into the file: written out from a buffer, or the
// mapped pages handed to the system.
bool ViewWriteOut(OsMemRecord *a_prec, const uint64_t *a_pu64Now = nullptr)
{
    if (a_prec->u64BufferCapacity)
    {
        return BufferWriteOut(a_prec, a_pu64Now);
    }
    return !a_prec->pvView || msync(a_prec->pvView, a_prec->u64ViewLength, MS_ASYNC) == 0;
}

// A write-out that failed is kept on the block with its error, so that the
// release answers it even when a move of the view met it first.
bool NoteWriteOut(OsMemRecord *a_prec, bool a_blWritten)
{
    if (!a_blWritten && !a_prec->iWriteErrno)
    {
        a_prec->iWriteErrno = errno ? errno : EIO;
    }
    return a_blWritten;
}

// The current view goes: a buffer back among the spares, a mapping unmapped.
bool ViewDrop(COsMemImpl *a_posmemimpl, const OsMemRecord *a_prec)
{
    if (!a_prec->pvView)
    {
        return true;
    }
    if (a_prec->u64BufferCapacity)
    {
        BufferGive(a_posmemimpl, a_prec->pvView, a_prec->u64BufferCapacity);
        return true;
    }
    return munmap(a_prec->pvView, a_prec->u64ViewLength) == 0;
}
} // namespace

void OsMemSharedDropSpare(COsMemImpl *a_posmemimpl)
{
    for (int i = 0; i < OS_MEM_SPAREBUFFERS; i++)
    {
        if (a_posmemimpl->m_apvSpareBuffer[i])
        {
            munmap(a_posmemimpl->m_apvSpareBuffer[i], a_posmemimpl->m_au64SpareBuffer[i]);
        }
        a_posmemimpl->m_apvSpareBuffer[i] = nullptr;
        a_posmemimpl->m_au64SpareBuffer[i] = 0;
    }
}

// ---------------------------------------------------------------------------
// Creation and opening.
void *COsMem::OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts)
{
    EOSSTS eosstsDummy;
    EOSSTS *peossts = a_peossts ? a_peossts : &eosstsDummy;
    *peossts = OS_STS_FAILURE;
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    if (a_eossharedalloc != OS_SHAREDALLOC_OPEN && a_i64View <= 0)
    {
        OSLOG(64, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }

    // Read before the lock: nothing that might allocate runs under it.
    const int32_t i32Force = OsCfgStrToLong(OsMemCfgGetText(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEMEMORYMAP));
    CSharedHold hold(p, true);
    const char *szName = (a_szName && a_szName[0]) ? a_szName : nullptr;
    SharedOpen so;

    // Every failure from here on leaves the table listing and the report. The
    // failed call's errno is the caller's cause (a file that could not be
    // made or given its length on a full or failing disk): the listing, the
    // report and the clean-up do not replace it.
    auto Fail = [&]() -> void * {
        const int iErrno = errno;
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        so.Close();
        p->m_i32CC--;
        OsMemDump(nullptr);
        OsMemWriteReport("VplMemCrash.txt");
        errno = iErrno;
        return nullptr;
    };

    if (p->m_eossharedmode == OS_SHAREDMODE_UNDEFINED)
    {
        OSLOG(4, "mem>>> ForceMemoryMap=%d Platform=%d Windows=%d", (int)i32Force, (int)s_i32Platform, (int)s_i32WindowsGeneration);
        if (i32Force)
        {
            p->m_eossharedmode = (EOSSHAREDMODE)i32Force;
        }
        else
        {
            p->m_eossharedmode = (s_i32WindowsGeneration == 7) ? OS_SHAREDMODE_MAPFILEASNEEDED : OS_SHAREDMODE_MAPPAGEFILEASNEEDED;
        }
        LogMode("", p->m_eossharedmode);
    }
    const int32_t i32Mode = p->m_eossharedmode;

    p->m_i32AC++;
    p->m_i32CC++;

    uint32_t u32Flags = a_u32Flags;
    if (i32Force == 2 || i32Force == 4 || i32Mode == 2 || i32Mode == 4)
    {
        u32Flags |= OS_SHAREDFLAG_MAPALL;
    }
    if ((a_eossharedalloc == OS_SHAREDALLOC_CREATETEMP || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPEXCLUSIVE) && !(u32Flags & OS_SHAREDFLAG_NOPAGEFILE))
    {
        const uint32_t u32Add = a_eossharedalloc == OS_SHAREDALLOC_CREATETEMP ? OS_SHAREDFLAG_PAGEFILE : (OS_SHAREDFLAG_PAGEFILE | OS_SHAREDFLAG_UNSHARED);
        if ((i32Force & 0x2) || i32Mode == 3 || i32Mode == 4)
        {
            u32Flags |= u32Add;
        }
    }

    bool blReadOnly = a_eossharedalloc == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_READONLY);
    const bool blCopyOnWrite = (u32Flags & OS_SHAREDFLAG_COPYONWRITE) != 0;
    const bool blTemp = a_eossharedalloc == OS_SHAREDALLOC_CREATETEMP || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPEXCLUSIVE;
    uint64_t u64Size = a_u64Size;
    uint64_t u64Section = 0;
    bool blPageFile = false;
    // The named file's size as this call last learned or set it, so that it
    // is not asked again; and whether it holds only zeros (made or emptied
    // here, then sized).
    bool blKnown = false;
    uint64_t u64Known = 0;
    bool blZeroFile = false;

    if (!szName)
    {
        // Anonymous: memory that only this process uses, with no file and no link.
        uint64_t u64Rounded = 0;
        so.iSection = (int)memfd_create(s_szMemfdName, MFD_CLOEXEC);
        if (!u64Size || !RoundUp(u64Size, Granularity(), &u64Rounded) || so.iSection < 0 || ftruncate(so.iSection, (off_t)u64Rounded) != 0)
        {
            OSLOG(64, "mem>>> CreateFileMapping (pagefile) failed (size = %llu)...<%s>", (unsigned long long)u64Rounded, "");
            return Fail();
        }
        u64Section = u64Rounded;
        blPageFile = true;
        blReadOnly = false;
    }
    else
    {
        // The record keeps the name: a longer one cannot be a block's name.
        if (strlen(szName) >= sizeof(OsMemRecord::szName))
        {
            OSLOG(64, "mem>>> CreateFile failed...<%s> %d", szName, (int)a_eossharedalloc);
            return Fail();
        }
        const int iAccess = (blReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
        bool blExisted = true;
        switch (a_eossharedalloc)
        {
        case OS_SHAREDALLOC_CREATE:
        case OS_SHAREDALLOC_CREATETEMP:
        case OS_SHAREDALLOC_CREATETEMPEXCLUSIVE:
            so.iFile = open(szName, iAccess | O_CREAT | O_EXCL | ((u32Flags & OS_SHAREDFLAG_NEWFILE) ? O_NOFOLLOW : 0), 0666);
            if (so.iFile >= 0)
            {
                blExisted = false;
            }
            else if (errno == EEXIST && (u32Flags & OS_SHAREDFLAG_NEWFILE))
            {
                OSLOG(64, "mem>>> CreateFile failed, the file exists...<%s> %d", szName, (int)a_eossharedalloc);
                p->m_i32CC--;
                *peossts = OS_STS_FILE_EXISTS;
                return nullptr;
            }
            else if (errno == EEXIST)
            {
                so.iFile = open(szName, iAccess | O_TRUNC);
            }
            break;
        case OS_SHAREDALLOC_OPEN:
            so.iFile = open(szName, iAccess);
            break;
        case OS_SHAREDALLOC_OPENALWAYS:
            so.iFile = open(szName, iAccess | O_CREAT | O_EXCL, 0666);
            if (so.iFile >= 0)
            {
                blExisted = false;
            }
            else if (errno == EEXIST)
            {
                so.iFile = open(szName, iAccess);
            }
            break;
        default:
            OSLOG(64, "mem>>> Unrecognized a_eossharedalloc...<%d>", (int)a_eossharedalloc);
            return Fail();
        }
        if (so.iFile < 0)
        {
            OSLOG(64, "mem>>> CreateFile failed...<%s> %d", szName, (int)a_eossharedalloc);
            return Fail();
        }
        // Read ahead for a file that is read; a file made here is written.
        if ((u32Flags & OS_SHAREDFLAG_SEQUENTIAL) && blExisted)
        {
            posix_fadvise(so.iFile, 0, 0, POSIX_FADV_SEQUENTIAL);
        }

        switch (a_eossharedlock)
        {
        case OS_SHAREDLOCK_NONE:
            break;
        case OS_SHAREDLOCK_LOCK:
            so.blLocked = LockByte0(so.iFile);
            break;
        case OS_SHAREDLOCK_IFCREATED:
            if (!blExisted)
            {
                so.blLocked = LockByte0(so.iFile);
            }
            break;
        default:
            OSLOG(64, "mem>>> Unrecognized a_eossharedlock...<%d>", (int)a_eossharedlock);
            return Fail();
        }
        // A new file is held from its making: one whose lock another took
        // first, or that is gone from its name already, is not this call's.
        struct stat stNew;
        if ((u32Flags & OS_SHAREDFLAG_NEWFILE) && !blExisted && a_eossharedlock != OS_SHAREDLOCK_NONE &&
            (!so.blLocked || fstat(so.iFile, &stNew) != 0 || stNew.st_nlink == 0))
        {
            OSLOG(64, "mem>>> CreateFile failed, the new file is held by another...<%s> %d", szName, (int)a_eossharedalloc);
            so.Close();
            p->m_i32CC--;
            *peossts = OS_STS_FILE_EXISTS;
            return nullptr;
        }

        uint64_t u64FileSize = 0;
        if (!FileSize(so.iFile, &u64FileSize))
        {
            OSLOG(64, "mem>>> CreateFile failed...<%s> %d", szName, (int)a_eossharedalloc);
            return Fail();
        }
        blKnown = true;
        u64Known = u64FileSize;
        if (a_eossharedalloc == OS_SHAREDALLOC_OPEN)
        {
            if (u64FileSize == 0)
            {
                OSLOG(64, "mem>>> attempt to open a 0-length shared memory file...<%s>", szName);
                Fail();
                *peossts = OS_STS_NODATA;
                return nullptr;
            }
            if (u64FileSize < OS_SHARED_LINKMAX && !(u32Flags & (OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_NOLINK)))
            {
                u32Flags |= OS_SHAREDFLAG_PAGEFILE;
            }
        }
        if (u64Size == 0)
        {
            u64Size = u64FileSize;
        }

        const bool blCreating = a_eossharedalloc == OS_SHAREDALLOC_CREATETEMP || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPEXCLUSIVE;
        bool blFileSection = !(u32Flags & OS_SHAREDFLAG_PAGEFILE);
        bool blPlainSmallFile = false;

        if ((u32Flags & OS_SHAREDFLAG_PAGEFILE) && blCreating)
        {
            // Page-file backing: the data in a sealed memory file, the link in the named file.
            uint64_t u64Rounded = 0;
            so.iSection = (int)memfd_create(s_szMemfdName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (so.iSection == 0)
            {
                // Descriptor 0 would be written as a NULL handle that no opener accepts.
                const int iDup = fcntl(0, F_DUPFD_CLOEXEC, 1);
                close(0);
                so.iSection = iDup;
            }
            if (!u64Size || !RoundUp(u64Size, Granularity(), &u64Rounded) || so.iSection < 0 || ftruncate(so.iSection, (off_t)u64Rounded) != 0 || fcntl(so.iSection, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            {
                OSLOG(64, "mem>>> CreateFileMapping (pagefile) failed (size = %llu)...<%s>", (unsigned long long)u64Rounded, szName);
                return Fail();
            }
            u64Section = u64Rounded;
            char szLink[2 * OS_SHARED_LINKMAX];
            const int iLen = snprintf(szLink, sizeof(szLink), "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%llu</maxsize></osmem>\n", (unsigned long long)OsGetCurrentProcessId(), (void *)(intptr_t)so.iSection, (unsigned long long)u64Size);
            if (iLen < 0 || iLen >= OS_SHARED_LINKMAX)
            {
                OSLOG(64, "mem>>> requested XML link is too large...<%s> %llu %d", szLink, (unsigned long long)(iLen < 0 ? 0 : iLen), OS_SHARED_LINKMAX);
                return Fail();
            }
            // The file holds exactly the text and its zero byte.
            if (ftruncate(so.iFile, 0) != 0 || pwrite(so.iFile, szLink, (size_t)iLen + 1, 0) != (ssize_t)iLen + 1)
            {
                OSLOG(64, "mem>>> CreateFileMapping (link) failed...<%s>", szName);
                return Fail();
            }
            blPageFile = true;
        }
        else if (u32Flags & OS_SHAREDFLAG_PAGEFILE)
        {
            // Opening: the named file is a link, or else a small file of data.
            if (u64FileSize >= OS_SHARED_LINKMAX)
            {
                OSLOG(64, "XML link overflow...(got %llu, but only have %d)", (unsigned long long)u64FileSize, OS_SHARED_LINKMAX);
                return Fail();
            }
            char szLink[OS_SHARED_LINKMAX + 1];
            const ssize_t n = pread(so.iFile, szLink, (size_t)u64FileSize, 0);
            if (n < 0 || (uint64_t)n != u64FileSize)
            {
                OSLOG(64, "mem>>> MapViewOfFile failed...<%s> %llu %d", szName, 0ull, (int)u64FileSize);
                return Fail();
            }
            szLink[n] = 0;
            if (n < 7 || memcmp(szLink, "<osmem>", 7) != 0)
            {
                // Not a link: data like any other file, so a caller that asks
                // for the block size gets it; otherwise it is mapped as it stands.
                blFileSection = true;
                blPlainSmallFile = !(u32Flags & OS_SHAREDFLAG_SETSIZE);
            }
            else
            {
                // Only a link of this user, holding exactly its text, is followed.
                struct stat stLink;
                if (fstat(so.iFile, &stLink) != 0 || stLink.st_uid != geteuid())
                {
                    OSLOG(64, "mem>>> link file belongs to another user...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (strlen(szLink) + 1 != (size_t)n)
                {
                    OSLOG(64, "mem>>> link file does not hold exactly its text...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                bool blFound = false;
                const uint64_t u64Pid = LinkNumber(szLink, "<pid>", true, &blFound);
                if (!blFound)
                {
                    OSLOG(64, "mem>>> failed to find the pid...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (!u64Pid || u64Pid > INT32_MAX)
                {
                    OSLOG(64, "mem>>> failed to convert pid...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                const uint64_t u64Handle = LinkNumber(szLink, "<maphandle>", true, &blFound);
                if (!blFound)
                {
                    OSLOG(64, "mem>>> failed to find the maphandle...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (!u64Handle || u64Handle > INT32_MAX)
                {
                    OSLOG(64, "mem>>> failed to convert maphandle...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                const uint64_t u64MaxSize = LinkNumber(szLink, "<maxsize>", false, &blFound);
                if (!blFound)
                {
                    OSLOG(64, "mem>>> failed to find the maxsize...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (!u64MaxSize)
                {
                    OSLOG(64, "mem>>> failed to convert maxsize...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (kill((pid_t)u64Pid, 0) != 0)
                {
                    OSLOG(64, "mem>>> OpenProcess failed...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                char szProc[64];
                snprintf(szProc, sizeof(szProc), "/proc/%llu/fd/%llu", (unsigned long long)u64Pid, (unsigned long long)u64Handle);
                so.iSection = open(szProc, (blReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
                if (so.iSection < 0)
                {
                    OSLOG(64, "mem>>> DuplicateHandle failed...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                if (!SectionMatchesLink(so.iSection, szProc, u64MaxSize, &u64Section))
                {
                    OSLOG(64, "mem>>> shared section does not match its link...<%s> <%s>", szName, szLink);
                    return Fail();
                }
                u64Size = u64MaxSize;
                blPageFile = true;
            }
        }

        if (blFileSection && !blPageFile)
        {
            uint64_t u64Rounded = 0;
            if (!RoundUp(u64Size, Granularity(), &u64Rounded))
            {
                OSLOG(64, "mem>>> CreateFileMapping failed...<%s>", szName);
                return Fail();
            }
            if (blPlainSmallFile)
            {
                // An ordinary small file is mapped as it stands, never grown.
                u64Section = u64FileSize;
            }
            else
            {
                if (a_eossharedalloc != OS_SHAREDALLOC_OPEN && a_eossharedalloc != OS_SHAREDALLOC_OPENALWAYS)
                {
                    if (ftruncate(so.iFile, (off_t)u64Rounded) != 0)
                    {
                        OSLOG(64, "mem>>> SetEndOfFile failed...");
                        blKnown = false;
                    }
                    else
                    {
                        // Created or emptied by the open above.
                        u64Known = u64Rounded;
                        blZeroFile = true;
                    }
                }
                else if (a_eossharedalloc == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_SETSIZE))
                {
                    if (ftruncate(so.iFile, (off_t)u64Rounded) != 0)
                    {
                        OSLOG(64, "mem>>> SetEndOfFile failed...");
                        blKnown = false;
                    }
                    else
                    {
                        u64Known = u64Rounded;
                    }
                }
                u64Section = blReadOnly ? u64Size : u64Rounded;
                // A writable section extends a shorter file; a read-only one cannot.
                uint64_t u64Now = u64Known;
                if (u64Section == 0 || (!blKnown && !FileSize(so.iFile, &u64Now)) || (u64Now < u64Section && (blReadOnly || ftruncate(so.iFile, (off_t)u64Section) != 0)))
                {
                    OSLOG(64, "mem>>> CreateFileMapping failed...<%s>", szName);
                    return Fail();
                }
                if (u64Now < u64Section)
                {
                    u64Known = u64Section;
                    blKnown = true;
                }
            }
            so.iSection = fcntl(so.iFile, F_DUPFD_CLOEXEC, 0);
            if (so.iSection < 0)
            {
                OSLOG(64, "mem>>> CreateFileMapping failed...<%s>", szName);
                return Fail();
            }
        }
    }

    // The view.
    uint64_t u64View = 0;
    if (a_i64View == 0)
    {
        u64View = u64Size > a_u64Offset ? u64Size - a_u64Offset : 0;
    }
    else
    {
        u64View = (a_i64View < 0 || (uint64_t)a_i64View > u64Size) ? u64Size : (uint64_t)a_i64View;
    }
    const bool blMapAll = (u32Flags & OS_SHAREDFLAG_MAPALL) != 0;
    // Which views are private buffers (see s_u64BufferMax).
    const bool blCreated = a_eossharedalloc == OS_SHAREDALLOC_CREATE || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMP || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPEXCLUSIVE;
    const bool blBuffered = szName && (u32Flags & OS_SHAREDFLAG_SEQUENTIAL) && !blMapAll && !blCopyOnWrite && ((blCreated && !blPageFile && so.iFile >= 0) || blReadOnly);
    uint64_t u64ViewFileOffset = 0;
    const int iProt = blReadOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
    const int iShare = blCopyOnWrite ? MAP_PRIVATE : MAP_SHARED;
    // The section may have been cut since it was made: never map past its
    // end. A buffer is only read, so the size this call knows will do.
    uint64_t u64Limit = u64Section;
    uint64_t u64Now = 0;
    const bool blSizeKnown = blBuffered && blKnown && !blPageFile && so.iFile >= 0;
    if (blSizeKnown)
    {
        u64Now = u64Known;
    }
    else if (!FileSize(so.iSection, &u64Now))
    {
        u64Now = 0;
    }
    if (u64Now < u64Limit)
    {
        u64Limit = u64Now;
    }
    uint8_t *pu8 = nullptr;
    if (blMapAll)
    {
        void *pv = (u64Limit && a_u64Offset < u64Limit) ? mmap(nullptr, u64Limit, iProt, iShare, so.iSection, 0) : MAP_FAILED;
        if (pv == MAP_FAILED)
        {
            OSLOG(64, "mem>>> MapViewOfFile failed...<%s> %llu %d", szName ? szName : "", (unsigned long long)a_u64Offset, (int)u64View);
            return Fail();
        }
        so.pvView = pv;
        so.u64ViewLength = u64Limit;
        pu8 = static_cast<uint8_t *>(pv) + a_u64Offset;
    }
    else
    {
        const uint64_t u64Aligned = a_u64Offset & ~(Granularity() - 1);
        const uint64_t u64Below = a_u64Offset - u64Aligned;
        const uint64_t u64Length = u64View + u64Below;
        const bool blValid = u64View && u64Length >= u64View && u64Aligned <= u64Limit && u64Length <= u64Limit - u64Aligned;
        void *pv = MAP_FAILED;
        if (blValid && blBuffered && u64Length <= s_u64BufferMax)
        {
            uint64_t u64Capacity = 0;
            void *pvBuffer = BufferTake(p, BufferLength(u64Length, !blReadOnly), &u64Capacity);
            if (pvBuffer && BufferFill(so.iSection, static_cast<uint8_t *>(pvBuffer), u64Aligned, u64Length, blZeroFile ? BUFFERFILL_ZERO : (blReadOnly ? BUFFERFILL_READ : BUFFERFILL_SPARSE)))
            {
                pv = pvBuffer;
                so.u64BufferCapacity = u64Capacity;
            }
            else if (pvBuffer)
            {
                BufferGive(p, pvBuffer, u64Capacity);
            }
        }
        else if (blValid)
        {
            pv = mmap(nullptr, u64Length, iProt, iShare, so.iSection, (off_t)u64Aligned);
        }
        if (pv == MAP_FAILED)
        {
            OSLOG(64, "mem>>> MapViewOfFile failed...<%s> %llu %d (%d)", szName ? szName : "", (unsigned long long)a_u64Offset, (int)u64View, (int)u64Length);
            return Fail();
        }
        so.pvView = pv;
        so.u64ViewLength = u64Length;
        u64ViewFileOffset = u64Aligned;
        pu8 = static_cast<uint8_t *>(pv) + u64Below;
    }
    if ((u32Flags & OS_SHAREDFLAG_SEQUENTIAL) && !so.u64BufferCapacity)
    {
        madvise(so.pvView, so.u64ViewLength, MADV_SEQUENTIAL);
        // A view read from end to end: its pages made present in one call.
        if (blReadOnly)
        {
            madvise(so.pvView, so.u64ViewLength, MADV_POPULATE_READ);
        }
    }

    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_ADD, nullptr, pu8, nullptr, nullptr, nullptr);
    if (!prec)
    {
        OSLOG(64, "mem>>> Manage failed...<%s>", szName ? szName : "");
        return Fail();
    }
    uint32_t u32Rec = 0;
    u32Rec |= so.blLocked ? OS_SHAREDREC_LOCKED : 0;
    u32Rec |= blMapAll ? OS_SHAREDREC_MAPALL : 0;
    u32Rec |= blReadOnly ? OS_SHAREDREC_READONLY : 0;
    u32Rec |= blCopyOnWrite ? OS_SHAREDREC_COPYONWRITE : 0;
    u32Rec |= blTemp ? OS_SHAREDREC_TEMP : 0;
    u32Rec |= (u32Flags & OS_SHAREDFLAG_FLUSHATRELEASE) ? OS_SHAREDREC_FLUSHFILE : 0;
    u32Rec |= (u32Flags & OS_SHAREDFLAG_RECORDONLY) ? OS_SHAREDREC_RECORDONLY : 0;
    u32Rec |= (u32Flags & OS_SHAREDFLAG_CUTATRELEASE) ? OS_SHAREDREC_CUTFILE : 0;
    u32Rec |= blPageFile ? s_u32RecPageFile : 0;
    u32Rec |= blBuffered ? s_u32RecBuffered : 0;
    u32Rec |= (u32Flags & OS_SHAREDFLAG_SEQUENTIAL) ? s_u32RecSequential : 0;
    prec->eosmemtype = OS_MEMTYPE_MAP;
    prec->u64Size = u64Size;
    prec->u64Offset = a_u64Offset;
    prec->u64View = u64View;
    prec->u32SharedFlags = u32Rec;
    prec->hFile = so.iFile >= 0 ? OsMemHandleFromFd(so.iFile) : nullptr;
    prec->hMapping = OsMemHandleFromFd(so.iSection);
    prec->pvView = so.pvView;
    prec->u64ViewLength = so.u64ViewLength;
    prec->u64Section = u64Section;
    prec->u64ViewFileOffset = u64ViewFileOffset;
    prec->u64BufferCapacity = so.u64BufferCapacity;
    prec->iWriteErrno = 0;
    SStrCpy(prec->szName, sizeof(prec->szName), szName ? szName : "");
    ShadowTake(prec);

    // A buffer just read from the file has nothing new for it.
    if (!so.u64BufferCapacity && !(u32Rec & (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE | OS_SHAREDREC_TEMP)) && msync(so.pvView, so.u64ViewLength, MS_ASYNC) != 0)
    {
        OSLOG(64, "mem>>> FlushViewOfFile failed...");
    }

    p->m_u64CB += u64Size;
    if (OsMemLogActive())
    {
        OSLOGAT(a_szFile, a_iLine, 0x1100, "mem>>> f+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu %s", (void *)pu8, (unsigned long long)u64Size, p->m_i32AC, p->m_i32FC, p->m_i32CC, (unsigned long long)p->m_u64CB, (unsigned long long)p->m_u64PB, szName ? szName : "");
    }
    *peossts = OS_STS_SUCCESS;
    return pu8;
}

// ---------------------------------------------------------------------------
// Release, from OsMemFree under the manager's lock.
int OsMemSharedRelease(COsMemImpl *a_posmemimpl, OsMemRecord *a_posmemrecord)
{
    const uint32_t u32Rec = a_posmemrecord->u32SharedFlags;
    const bool blNoFlush = (u32Rec & (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE | OS_SHAREDREC_TEMP)) != 0;
    char szName[sizeof(a_posmemrecord->szName)];
    memcpy(szName, a_posmemrecord->szName, sizeof(szName));
    szName[sizeof(szName) - 1] = 0;
    void *pvView = a_posmemrecord->pvView;
    const uint64_t u64Size = a_posmemrecord->u64Size;
    const int iFile = a_posmemrecord->hFile ? OsMemFdFromHandle(a_posmemrecord->hFile) : -1;
    const int iSection = a_posmemrecord->hMapping ? OsMemFdFromHandle(a_posmemrecord->hMapping) : -1;

    if (pvView && !blNoFlush && !NoteWriteOut(a_posmemrecord, ViewWriteOut(a_posmemrecord)))
    {
        OSLOG(1, "mem>>> FlushViewOfFile failed...<%s>", szName);
    }
    int iWriteErrno = a_posmemrecord->iWriteErrno;
    const bool blDropped = ViewDrop(a_posmemimpl, a_posmemrecord);
    a_posmemimpl->Manage(OS_MEMTRACKER_REMOVE, a_posmemrecord, nullptr, nullptr, nullptr, nullptr);
    if (!blDropped)
    {
        OSLOG(64, "mem>>> UnmapViewOfFile failed...");
    }
    if (iSection >= 0)
    {
        close(iSection);
    }
    if (iFile >= 0)
    {
        // A page-file block's named file is its link: cutting it to the
        // block's size would only spoil the link.
        // A file that keeps the rest of its last granule, or whose flush
        // failed, does not hold what the block said: the caller is told.
        if ((u32Rec & OS_SHAREDREC_CUTFILE) && !(u32Rec & s_u32RecPageFile) && ftruncate(iFile, (off_t)u64Size) != 0)
        {
            iWriteErrno = iWriteErrno ? iWriteErrno : errno;
            OSLOG(64, "mem>>> SetEndOfFile failed...");
        }
        if ((u32Rec & OS_SHAREDREC_FLUSHFILE) && !blNoFlush && fdatasync(iFile) != 0)
        {
            iWriteErrno = iWriteErrno ? iWriteErrno : errno;
            OSLOG(64, "mem>>> FlushFileBuffers failed...<%s>", szName);
        }
        // Temporary files go with their block, as a delete-on-close file would.
        if (u32Rec & OS_SHAREDREC_TEMP)
        {
            UnlinkIfSame(iFile, szName);
        }
        // Closing also gives up a byte-0 lock.
        close(iFile);
    }
    if (iWriteErrno)
    {
        errno = iWriteErrno;
    }
    return iWriteErrno;
}

// ---------------------------------------------------------------------------
// Remap.
void *COsMem::OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine, bool a_blThreadSafe, int64_t a_i64NewSize)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    CSharedHold hold(p, a_blThreadSafe);
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        OSLOG(64, "mem>>> Manage didn't find mapping...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    if (prec->eosmemtype != OS_MEMTYPE_MAP)
    {
        OSLOG(64, "mem>>> This isn't a memory mapped pointer...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    if (a_u64Offset >= prec->u64Size)
    {
        OSLOG(64, "mem>>> The offset is larger than the file...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    const char *szName = prec->szName[0] ? prec->szName : "(null file)";
    const uint32_t u32Rec = prec->u32SharedFlags;
    uint8_t *pu8New = nullptr;
    uint64_t u64Offset = a_u64Offset;
    uint64_t u64View = 0;

    if (u32Rec & OS_SHAREDREC_MAPALL)
    {
        // The whole section is in view already.
        const uint64_t u64Rest = prec->u64Size - a_u64Offset;
        u64View = (a_i64View <= 0 || (uint64_t)a_i64View > u64Rest) ? u64Rest : (uint64_t)a_i64View;
        pu8New = static_cast<uint8_t *>(a_pvMem) - prec->u64Offset + a_u64Offset;
    }
    else
    {
        const int iSection = prec->hMapping ? OsMemFdFromHandle(prec->hMapping) : -1;
        const int iFile = prec->hFile ? OsMemFdFromHandle(prec->hFile) : -1;
        const bool blReadOnly = (u32Rec & OS_SHAREDREC_READONLY) != 0;
        const int iProt = blReadOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
        const int iShare = (u32Rec & OS_SHAREDREC_COPYONWRITE) ? MAP_PRIVATE : MAP_SHARED;
        const uint64_t u64Granularity = Granularity();

        // A smaller size cuts a file-backed block (page-file blocks keep theirs).
        uint64_t u64Size = prec->u64Size;
        uint64_t u64Cut = 0;
        if (a_i64NewSize > 0 && (uint64_t)a_i64NewSize < u64Size && !(u32Rec & s_u32RecPageFile) && iFile >= 0 && !blReadOnly)
        {
            u64Size = (uint64_t)a_i64NewSize;
            RoundUp(u64Size, 65536, &u64Cut);
            if (a_u64Offset >= u64Size)
            {
                OSLOG(64, "mem>>> The offset is larger than the file...");
                OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
                return nullptr;
            }
        }
        // Never past the section, nor past the file as it is now.
        uint64_t u64Limit = prec->u64Section;
        uint64_t u64Now = 0;
        const bool blSizeAsked = iSection >= 0 && FileSize(iSection, &u64Now);
        if (!blSizeAsked)
        {
            u64Now = 0;
        }
        if (u64Now < u64Limit)
        {
            u64Limit = u64Now;
        }
        if (u64Cut && u64Cut < u64Limit)
        {
            u64Limit = u64Cut;
        }

        // Where the new view lies in the file.
        uint64_t u64Start = 0;
        uint64_t u64Length = 0;
        uint64_t u64Below = 0;
        bool blValid = false;
        if (a_i64View != 0)
        {
            u64Start = a_u64Offset & ~(u64Granularity - 1);
            u64Below = a_u64Offset - u64Start;
            uint64_t u64Want = (a_i64View < 0 || (uint64_t)a_i64View > u64Size - u64Start) ? u64Size - u64Start : (uint64_t)a_i64View;
            u64Length = u64Want + u64Below;
            if (u64Start < u64Limit && u64Length > u64Limit - u64Start)
            {
                u64Length = u64Limit - u64Start;
            }
            blValid = iSection >= 0 && u64Start < u64Limit && u64Length > u64Below;
        }
        else
        {
            u64Offset = 0;
            u64Length = u64Granularity < u64Limit ? u64Granularity : u64Limit;
            blValid = iSection >= 0 && u64Length;
        }
        auto LogMapFailure = [&]() {
            if (a_i64View != 0)
            {
                OSLOG(64, "mem>>> MapViewOfFile failed...<%s> 0x%0x uoff=%llu uview=%llu coff=%llu cview=%llu pagesize=%llu aview=%llu size=%llu", szName, (unsigned)iProt, (unsigned long long)a_u64Offset, (unsigned long long)a_i64View, (unsigned long long)u64Start, (unsigned long long)u64Length, (unsigned long long)(u64Granularity - 1), (unsigned long long)u64Length, (unsigned long long)u64Size);
            }
            else
            {
                OSLOG(64, "mem>>> MapViewOfFile failed...<%s> 0x%08x %llu", szName, (unsigned)iProt, (unsigned long long)u64Granularity);
            }
        };
        if (!blValid)
        {
            LogMapFailure();
            return nullptr;
        }

        // The new view is made before the old one goes, so that a failure
        // leaves the block as it was: its pointer valid and its record sane.
        const bool blBuffer = (u32Rec & s_u32RecBuffered) && u64Length <= s_u64BufferMax;
        const bool blReuse = blBuffer && prec->u64BufferCapacity >= BufferLength(u64Length, !blReadOnly);
        void *pvView = nullptr;
        uint64_t u64Capacity = 0;
        if (blReuse)
        {
            pvView = prec->pvView;
            u64Capacity = prec->u64BufferCapacity;
        }
        else if (blBuffer)
        {
            pvView = BufferTake(p, BufferLength(u64Length, !blReadOnly), &u64Capacity);
        }
        else
        {
            pvView = mmap(nullptr, u64Length, iProt, iShare, iSection, (off_t)u64Start);
            pvView = pvView == MAP_FAILED ? nullptr : pvView;
        }
        if (!pvView)
        {
            LogMapFailure();
            return nullptr;
        }

        // The old view's bytes reach the file before the new view reads them;
        // a buffer's bytes must, even in a temporary file that is not flushed.
        const uint32_t u32NoWriteOut = prec->u64BufferCapacity ? (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE) : (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE | OS_SHAREDREC_TEMP);
        // The file's size was asked above and nothing has changed it since.
        // Bytes that did not reach the file fail the move: the new view would
        // show the file without them. The block keeps its old view.
        if (prec->pvView && !(u32Rec & u32NoWriteOut) && !NoteWriteOut(prec, ViewWriteOut(prec, blSizeAsked ? &u64Now : nullptr)))
        {
            const int iErrno = prec->iWriteErrno;
            OSLOG(64, "mem>>> FlushViewOfFile failed...");
            if (!blReuse && blBuffer)
            {
                BufferGive(p, pvView, u64Capacity);
            }
            else if (!blReuse)
            {
                munmap(pvView, u64Length);
            }
            errno = iErrno;
            return nullptr;
        }
        if (u64Cut)
        {
            // No view reaches past the new end any more.
            if (ftruncate(iFile, (off_t)u64Cut) != 0)
            {
                OSLOG(64, "mem>>> SetEndOfFile failed...");
            }
            else
            {
                fdatasync(iFile);
                // The live bytes follow the block's new size, so that its
                // release takes away what was counted.
                p->m_u64CB -= prec->u64Size - u64Size;
                prec->u64Size = u64Size;
                if (prec->u64Section > u64Cut)
                {
                    prec->u64Section = u64Cut;
                }
            }
        }
        if (blBuffer && !BufferFill(iSection, static_cast<uint8_t *>(pvView), u64Start, u64Length, blReadOnly ? BUFFERFILL_READ : BUFFERFILL_SPARSE))
        {
            if (blReuse)
            {
                // The old pointer stays valid, but its bytes are no longer the view's.
                prec->u32SharedFlags |= s_u32RecBufferStale;
            }
            else
            {
                BufferGive(p, pvView, u64Capacity);
            }
            LogMapFailure();
            return nullptr;
        }
        if (!blReuse && !ViewDrop(p, prec))
        {
            OSLOG(64, "mem>>> UnmapViewOfFile failed...we'll keep going...");
        }
        if (!blBuffer && (u32Rec & OS_SHAREDREC_READONLY) && (u32Rec & s_u32RecSequential))
        {
            madvise(pvView, u64Length, MADV_SEQUENTIAL);
            madvise(pvView, u64Length, MADV_POPULATE_READ);
        }
        u64View = a_i64View != 0 ? u64Length - u64Below : u64Length;
        prec->u32SharedFlags &= ~s_u32RecBufferStale;
        prec->pvView = pvView;
        prec->u64ViewLength = u64Length;
        prec->u64ViewFileOffset = u64Start;
        prec->u64BufferCapacity = blBuffer ? u64Capacity : 0;
        ShadowTake(prec);
        pu8New = static_cast<uint8_t *>(pvView) + u64Below;
    }

    if (!p->Manage(OS_MEMTRACKER_REPLACE, prec, nullptr, pu8New, nullptr, nullptr))
    {
        OSLOG(64, "mem>>> Manage failed...");
        return nullptr;
    }
    prec->u64Offset = u64Offset;
    prec->u64View = u64View;
    if (OsMemLogActive())
    {
        OSLOGAT(a_szFile, a_iLine, 0x1100, "mem>>> remap: %p --> %p %9llu %9d %s", a_pvMem, (void *)pu8New, (unsigned long long)u64Offset, (int)u64View, szName);
    }
    return pu8New;
}

// ---------------------------------------------------------------------------
// Bytes written into a block without a view.
EOSSTS OsMemSharedWriteAt(void *a_pvMem, uint64_t a_u64Offset, const void *a_pv, uint64_t a_u64Bytes)
{
    COsMem *posmem = g_posmem;
    COsMemImpl *p = posmem ? posmem->GetImpl() : nullptr;
    if (!p || !a_pvMem || (!a_pv && a_u64Bytes))
    {
        return OS_STS_BADARG;
    }
    int iSection = -1;
    const void *pvView = nullptr;
    uint64_t u64ViewStart = 0;
    {
        CSharedHold hold(p, true);
        OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
        // Only a block whose writes reach its file, within the file as it is:
        // a write never makes a file longer than its views could.
        uint64_t u64Now = 0;
        if (!prec || prec->eosmemtype != OS_MEMTYPE_MAP || (prec->u32SharedFlags & (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE)) || !prec->hMapping ||
            a_u64Offset > prec->u64Size || a_u64Bytes > prec->u64Size - a_u64Offset || !FileSize(OsMemFdFromHandle(prec->hMapping), &u64Now) ||
            a_u64Offset + a_u64Bytes > u64Now)
        {
            return OS_STS_BADARG;
        }
        iSection = OsMemFdFromHandle(prec->hMapping);
        // A buffered view holds its own copy of its bytes and writes it out at
        // its next move or release: the part it covers must match.
        if (prec->u64BufferCapacity && prec->pvView)
        {
            pvView = prec->pvView;
            u64ViewStart = prec->u64ViewFileOffset;
            uint64_t u64From = 0;
            uint64_t u64To = 0;
            if (InView(prec, a_u64Offset, a_u64Bytes, &u64From, &u64To))
            {
                memcpy(static_cast<uint8_t *>(prec->pvView) + (u64From - u64ViewStart), static_cast<const uint8_t *>(a_pv) + (u64From - a_u64Offset), u64To - u64From);
            }
        }
    }
    // The block belongs to the caller, who holds its view: it stays open while
    // the bytes go out, and other threads need not wait for them.
    if (!WriteWhole(iSection, static_cast<const uint8_t *>(a_pv), a_u64Bytes, a_u64Offset))
    {
        return OS_STS_FAILURE;
    }
    if (pvView)
    {
        CSharedHold hold(p, true);
        ShadowCatchUp(p, a_pvMem, pvView, u64ViewStart, a_u64Offset, a_u64Bytes, static_cast<const uint8_t *>(a_pv));
    }
    return OS_STS_SUCCESS;
}

namespace
{
// Copies a_u64Bytes from a_iIn at a_u64InOffset to a_iOut at a_u64OutOffset
// through a kept buffer of the manager, a piece at a time; false at the
// first piece that fails.
bool CopyRange(COsMemImpl *p, int iOut, uint64_t a_u64OutOffset, int iIn, uint64_t a_u64InOffset, uint64_t a_u64Bytes)
{
    const uint64_t u64Piece = a_u64Bytes < s_u64CopyPiece ? a_u64Bytes : s_u64CopyPiece;
    uint64_t u64Capacity = 0;
    uint8_t *pu8Buffer = nullptr;
    {
        CSharedHold hold(p, true);
        pu8Buffer = static_cast<uint8_t *>(BufferTake(p, u64Piece, &u64Capacity));
    }
    if (!pu8Buffer)
    {
        OSLOG(64, "mem>>> copy buffer failed...%llu", (unsigned long long)u64Piece);
        return false;
    }
    bool blCopied = true;
    for (uint64_t u64Done = 0; u64Done < a_u64Bytes && blCopied; u64Done += u64Piece)
    {
        const uint64_t u64Bytes = (a_u64Bytes - u64Done) < u64Piece ? a_u64Bytes - u64Done : u64Piece;
        blCopied = ReadWhole(iIn, pu8Buffer, u64Bytes, a_u64InOffset + u64Done) && WriteWhole(iOut, pu8Buffer, u64Bytes, a_u64OutOffset + u64Done);
    }
    CSharedHold hold(p, true);
    BufferGive(p, pu8Buffer, u64Capacity);
    return blCopied;
}
} // namespace

// ---------------------------------------------------------------------------
// Bytes copied from one block's file into another's without a view.
EOSSTS OsMemSharedCopyAt(void *a_pvOut, uint64_t a_u64OutOffset, void *a_pvIn, uint64_t a_u64InOffset, uint64_t a_u64Bytes)
{
    COsMem *posmem = g_posmem;
    COsMemImpl *p = posmem ? posmem->GetImpl() : nullptr;
    if (!p || !a_pvOut || !a_pvIn)
    {
        return OS_STS_BADARG;
    }
    int iOut = -1;
    int iIn = -1;
    const void *pvOutView = nullptr;
    uint64_t u64OutViewStart = 0;
    {
        CSharedHold hold(p, true);
        OsMemRecord *precOut = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvOut, nullptr, nullptr, nullptr);
        OsMemRecord *precIn = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvIn, nullptr, nullptr, nullptr);
        // The output as for OsMemSharedWriteAt; the input's file must hold the
        // bytes as its views show them: never a private copy, nor a writable
        // buffer whose bytes may not have reached it.
        uint64_t u64OutNow = 0;
        uint64_t u64InNow = 0;
        if (!precOut || precOut->eosmemtype != OS_MEMTYPE_MAP || (precOut->u32SharedFlags & (OS_SHAREDREC_READONLY | OS_SHAREDREC_COPYONWRITE)) || !precOut->hMapping ||
            a_u64OutOffset > precOut->u64Size || a_u64Bytes > precOut->u64Size - a_u64OutOffset || !FileSize(OsMemFdFromHandle(precOut->hMapping), &u64OutNow) ||
            a_u64OutOffset + a_u64Bytes > u64OutNow)
        {
            return OS_STS_BADARG;
        }
        if (!precIn || precIn == precOut || precIn->eosmemtype != OS_MEMTYPE_MAP || (precIn->u32SharedFlags & OS_SHAREDREC_COPYONWRITE) || !precIn->hMapping ||
            (precIn->u64BufferCapacity && !(precIn->u32SharedFlags & OS_SHAREDREC_READONLY)) || a_u64InOffset > precIn->u64Size ||
            a_u64Bytes > precIn->u64Size - a_u64InOffset || !FileSize(OsMemFdFromHandle(precIn->hMapping), &u64InNow) || a_u64InOffset + a_u64Bytes > u64InNow)
        {
            return OS_STS_BADARG;
        }
        iOut = OsMemFdFromHandle(precOut->hMapping);
        iIn = OsMemFdFromHandle(precIn->hMapping);
        // A buffered output view holds its own copy of its bytes and writes it
        // out at its next move or release: the part it covers must match.
        if (precOut->u64BufferCapacity && precOut->pvView)
        {
            const uint64_t u64ViewStart = precOut->u64ViewFileOffset;
            pvOutView = precOut->pvView;
            u64OutViewStart = u64ViewStart;
            uint64_t u64From = 0;
            uint64_t u64To = 0;
            InView(precOut, a_u64OutOffset, a_u64Bytes, &u64From, &u64To);
            uint64_t u64Done = u64From;
            while (u64Done < u64To)
            {
                const ssize_t n = pread(iIn, static_cast<uint8_t *>(precOut->pvView) + (u64Done - u64ViewStart), u64To - u64Done, (off_t)(a_u64InOffset + (u64Done - a_u64OutOffset)));
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                if (n <= 0)
                {
                    return OS_STS_BADARG;
                }
                u64Done += (uint64_t)n;
            }
        }
    }
    // Both blocks belong to the caller, who holds their views: they stay open
    // while the bytes go through a kept buffer, a piece at a time, each piece
    // written out while it is still in the processor's cache. (A copy inside
    // the system, by splice or sendfile, goes through pages of 4 KiB with the
    // bookkeeping of a pipe for each, and costs as much processor time as a
    // read and a write. Helper threads copying parts of it at once gain
    // nothing either: the output's file takes one write at a time, and its
    // other writers wait for its lock spinning.) The reads and writes are
    // cancellation points: a thread ended by force in here would leave the
    // output half copied, so the copy is finished first.
    const int iCancelState = OsThreadCancelDisable();
    const EOSSTS eossts = CopyRange(p, iOut, a_u64OutOffset, iIn, a_u64InOffset, a_u64Bytes) ? OS_STS_SUCCESS : OS_STS_FAILURE;
    OsThreadCancelRestore(iCancelState);
    if (eossts == OS_STS_SUCCESS && pvOutView)
    {
        CSharedHold hold(p, true);
        ShadowCatchUp(p, a_pvOut, pvOutView, u64OutViewStart, a_u64OutOffset, a_u64Bytes, nullptr);
    }
    return eossts;
}

// ---------------------------------------------------------------------------
// Byte-0 lock, flush and check.
namespace
{
// The block's record under the held lock, or NULL after the usual lines.
OsMemRecord *FindMapping(COsMemImpl *a_posmemimpl, void *a_pvMem, const char *a_szFile, int a_iLine)
{
    OsMemRecord *prec = a_posmemimpl->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        OSLOG(64, "mem>>> Manage didn't find mapping...");
        if (a_szFile)
        {
            OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        }
        return nullptr;
    }
    if (prec->eosmemtype != OS_MEMTYPE_MAP)
    {
        OSLOG(64, "mem>>> This isn't a memory mapped pointer...");
        if (a_szFile)
        {
            OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        }
        return nullptr;
    }
    return prec;
}
} // namespace

namespace
{
// The checks every byte-0 lock call makes, then the call's own step on the
// block's record under the manager's lock.
template <class F>
EOSSTS WithMapping(COsMemImpl *a_posmemimpl, void *a_pvMem, const char *a_szFile, int a_iLine, F a_fStep)
{
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> a_pvMem is NULL...");
        return OS_STS_FAILURE;
    }
    if (!a_posmemimpl)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAILURE;
    }
    CSharedHold hold(a_posmemimpl, true);
    OsMemRecord *prec = FindMapping(a_posmemimpl, a_pvMem, a_szFile, a_iLine);
    if (!prec)
    {
        return OS_STS_FAILURE;
    }
    return a_fStep(prec);
}

EOSSTS LockState(const OsMemRecord *a_prec)
{
    return (a_prec->u32SharedFlags & OS_SHAREDREC_LOCKED) ? OS_STS_LOCKED : OS_STS_UNLOCKED;
}
} // namespace

EOSSTS COsMem::OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    return WithMapping(m_posmemimpl, a_pvMem, a_szFile, a_iLine, [](OsMemRecord *prec) {
        if (!(prec->u32SharedFlags & OS_SHAREDREC_LOCKED) && prec->hFile && LockByte0(OsMemFdFromHandle(prec->hFile)))
        {
            prec->u32SharedFlags |= OS_SHAREDREC_LOCKED;
        }
        return LockState(prec);
    });
}

EOSSTS COsMem::OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    return WithMapping(m_posmemimpl, a_pvMem, a_szFile, a_iLine, [](OsMemRecord *prec) { return LockState(prec); });
}

EOSSTS COsMem::OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    return WithMapping(m_posmemimpl, a_pvMem, a_szFile, a_iLine, [](OsMemRecord *prec) {
        if ((prec->u32SharedFlags & OS_SHAREDREC_LOCKED) && prec->hFile)
        {
            UnlockByte0(OsMemFdFromHandle(prec->hFile));
        }
        prec->u32SharedFlags &= ~OS_SHAREDREC_LOCKED;
        return OS_STS_UNLOCKED;
    });
}

EOSSTS COsMem::OsMemSharedFlush(void *a_pvMem)
{
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> a_pvMem is NULL...");
        return OS_STS_FAILURE;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAILURE;
    }
    CSharedHold hold(p, true);
    OsMemRecord *prec = FindMapping(p, a_pvMem, nullptr, 0);
    if (prec && prec->pvView)
    {
        // A buffered view reaches the disk as a mapped one would.
        const bool blDone = prec->u64BufferCapacity ? (BufferWriteOut(prec) && fdatasync(OsMemFdFromHandle(prec->hMapping)) == 0) : msync(prec->pvView, prec->u64ViewLength, MS_SYNC) == 0;
        if (!NoteWriteOut(prec, blDone))
        {
            const int iErrno = prec->iWriteErrno;
            OSLOG(64, "mem>>> FlushViewOfFile failed...");
            errno = iErrno;
            return OS_STS_FAILURE;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsMem::OsMemSharedCheck(void *a_pvMem)
{
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> a_pvMem is NULL...");
        return OS_STS_FAILURE;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        return OS_STS_FAILURE;
    }
    CSharedHold hold(p, true);
    FindMapping(p, a_pvMem, nullptr, 0);
    return OS_STS_SUCCESS;
}

EOSSHAREDMODE COsMem::OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        return OS_SHAREDMODE_UNDEFINED;
    }
    EOSSHAREDMODE eossharedmodePrevious;
    {
        CSharedHold hold(p, true);
        eossharedmodePrevious = p->m_eossharedmode;
        p->m_eossharedmode = a_eossharedmode;
    }
    LogMode("new ", a_eossharedmode);
    return eossharedmodePrevious;
}

EOSSHAREDMODE COsMem::OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode, const char *a_szFile, int a_iLine)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return OS_SHAREDMODE_UNDEFINED;
    }
    CSharedHold hold(p, true);
    p->m_eossharedmode = a_eossharedmode;
    return OS_SHAREDMODE_UNDEFINED;
}

// ---------------------------------------------------------------------------
// The plain calls.
void *OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        if (a_peossts)
        {
            *a_peossts = OS_STS_FAILURE;
        }
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    return posmem->OsMemSharedAlloc(a_eossharedalloc, a_szName, a_u64Size, a_u64Offset, a_i64View, a_eossharedlock, a_u32Flags, a_szFile, a_iLine, a_peossts);
}

void *OsMemSharedAllocAndFlags(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts)
{
    return OsMemSharedAlloc(a_eossharedalloc, a_szName, a_u64Size, a_u64Offset, a_i64View, a_eossharedlock, a_u32Flags, a_szFile, a_iLine, a_peossts);
}

void *OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine, bool a_blThreadSafe, int64_t a_i64NewSize)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
        return nullptr;
    }
    return posmem->OsMemSharedRemap(a_pvMem, a_u64Offset, a_i64View, a_szFile, a_iLine, a_blThreadSafe, a_i64NewSize);
}

// The process-wide manager for the plain call forms; a missing one is logged.
static COsMem *SharedMemOrLog()
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        OSLOG(64, "mem>>> m_posmemimpl is null...");
    }
    return posmem;
}

EOSSTS OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedLock(a_pvMem, a_szFile, a_iLine) : OS_STS_FAILURE;
}

EOSSTS OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedIsLocked(a_pvMem, a_szFile, a_iLine) : OS_STS_FAILURE;
}

EOSSTS OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedUnlock(a_pvMem, a_szFile, a_iLine) : OS_STS_FAILURE;
}

EOSSTS OsMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedFree(a_pvMem, a_szFile, a_iLine) : OS_STS_FAILURE;
}

EOSSTS OsMemSharedFlush(void *a_pvMem)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedFlush(a_pvMem) : OS_STS_FAILURE;
}

EOSSTS OsMemSharedCheck(void *a_pvMem)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSharedCheck(a_pvMem) : OS_STS_FAILURE;
}

EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSetSharedMode(a_eossharedmode) : OS_SHAREDMODE_UNDEFINED;
}

EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode, const char *a_szFile, int a_iLine)
{
    COsMem *posmem = SharedMemOrLog();
    return posmem ? posmem->OsMemSetSharedMode(a_eossharedmode, a_szFile, a_iLine) : OS_SHAREDMODE_UNDEFINED;
}

uint64_t OsMemGetGranularity()
{
    return Granularity();
}
