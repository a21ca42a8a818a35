// The shared-memory ring buffer.
//
// The block is a file of the user's, mapped shared by both sides: created
// under a unique temporary name (0600) and renamed into place, opened only when
// it is the user's regular file closed to others and at least as large as its
// header says. Every header change happens under an open-file-description lock
// on the file's first byte, tried once (the caller retries on 4).
#include "os_cosringbuffer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{

// The shared header as this side copies it.
struct OsRingHeader
{
    // The block packs these fields without padding: versions at bytes 0 and 1, the four sizes at
    // 2, 6, 10 and 14, the counter at 18. This struct is padded by the compiler, so LoadHeader and
    // StoreHeader copy field by field.
    uint8_t u8Major;
    uint8_t u8Minor;
    int32_t i32Total;
    int32_t i32Free;
    int32_t i32Write;
    int32_t i32Read;
    uint8_t u8Counter;
};

// Stands in front of a message's data in the ring. Length sits at byte 0 and taken at byte 4 of
// the record.
struct OsRingRecord
{
    int32_t i32Length;
    // Bytes of the message handed to the reader so far. It lives in the shared block, so a message
    // larger than the reader's buffer can be continued by a later Read.
    int32_t i32Taken;
};

// Rounds up to a multiple of 8, which keeps records aligned and the free count in steps of 8: 13
// gives 16, 16 stays 16. The sum is done in 64 bits so that adding 7 cannot overflow.
int32_t OsRingRound8(int32_t a_i32)
{
    return (int32_t)(((int64_t)a_i32 + 7) & ~(int64_t)7);
}

} // namespace

class COsRingBufferImpl
{
public:
    uint8_t *m_pu8Block = nullptr;
    uint64_t m_u64Mapped = 0;
    int m_iFd = -1;
    // True when the block came from AttachMemory. It then belongs to the caller, and Release
    // leaves it mapped.
    bool m_blOwnMemory = false;
    bool m_blWriter = false;
    // Messages this object has read to their end. It wraps at 256 just as the writer's u8Counter
    // does, so the two can be compared directly.
    uint8_t m_u8MessagesRead = 0;
    // The header as of this side's last successful operation. HasUnreadData works from this copy
    // and does not look at the block.
    OsRingHeader m_osringheader = {};

    void LoadHeader(OsRingHeader *a_posringheader)
    {
        // The other side may change the header at any time outside the lock;
        // a torn copy is caught by the checks.
        uint8_t au8[24];
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        memcpy(au8, (const void *)m_pu8Block, sizeof(au8));
        a_posringheader->u8Major = au8[0];
        a_posringheader->u8Minor = au8[1];
        memcpy(&a_posringheader->i32Total, au8 + 2, 4);
        memcpy(&a_posringheader->i32Free, au8 + 6, 4);
        memcpy(&a_posringheader->i32Write, au8 + 10, 4);
        memcpy(&a_posringheader->i32Read, au8 + 14, 4);
        a_posringheader->u8Counter = au8[18];
    }
    // Call it with the lock held and after the data and record are in place: the new offsets are
    // what make a message visible to the other side.
    void StoreHeader(const OsRingHeader *a_posringheader)
    {
        uint8_t au8[19];
        au8[0] = a_posringheader->u8Major;
        au8[1] = a_posringheader->u8Minor;
        memcpy(au8 + 2, &a_posringheader->i32Total, 4);
        memcpy(au8 + 6, &a_posringheader->i32Free, 4);
        memcpy(au8 + 10, &a_posringheader->i32Write, 4);
        memcpy(au8 + 14, &a_posringheader->i32Read, 4);
        au8[18] = a_posringheader->u8Counter;
        // Writes 19 bytes and no more. The user area begins at byte 24 and must not be touched by
        // a header update.
        memcpy(m_pu8Block, au8, sizeof(au8));
        __atomic_thread_fence(__ATOMIC_RELEASE);
    }
    // The header fits this block: its size is the mapped size, the free bytes
    // lie inside the data area, and each offset is 0 (not attached) or an
    // aligned place inside the data area.
    bool Valid(const OsRingHeader *a_p)
    {
        // Widened to 64 bits so the sums and comparisons below cannot overflow, whatever number
        // the block holds. The lower bound is tested first, so a negative total never reaches the
        // unsigned comparison.
        const int64_t i64Total = a_p->i32Total;
        const auto OffsetOk = [&](int32_t a_i32) { return (a_i32 == 0) || ((a_i32 >= OS_RING_HEADERSIZE) && (a_i32 < i64Total) && ((a_i32 % 8) == 0)); };
        const bool blOk = (i64Total >= OS_RING_HEADERSIZE + OS_RING_RECORDSIZE + 8) && ((uint64_t)i64Total <= m_u64Mapped) && ((i64Total % 8) == 0) &&
                          (a_p->i32Free >= 0) && (a_p->i32Free <= i64Total - OS_RING_HEADERSIZE) && OffsetOk(a_p->i32Write) && OffsetOk(a_p->i32Read);
        if (!blOk)
        {
            OSLOG(1, "ring header is not valid...%d %d %d %d", (int)a_p->i32Total, (int)a_p->i32Free, (int)a_p->i32Write, (int)a_p->i32Read);
        }
        return blOk;
    }
    // Reads and checks the record at an offset. The caller must have wrapped the offset first, so
    // that a whole record fits before the end of the block.
    bool LoadRecord(int32_t a_i32Offset, int32_t a_i32Total, OsRingRecord *a_posringrecord)
    {
        memcpy(&a_posringrecord->i32Length, m_pu8Block + a_i32Offset, 4);
        memcpy(&a_posringrecord->i32Taken, m_pu8Block + a_i32Offset + 4, 4);
        const int32_t i32Capacity = a_i32Total - OS_RING_HEADERSIZE - OS_RING_RECORDSIZE;
        // A message that has been taken completely is cleared by Read, so a taken count equal to
        // the length is refused. A length of 0 passes, and the caller treats it as no message.
        if ((a_posringrecord->i32Length < 0) || (a_posringrecord->i32Length > i32Capacity) || (a_posringrecord->i32Taken < 0) ||
            ((a_posringrecord->i32Length > 0) && (a_posringrecord->i32Taken >= a_posringrecord->i32Length)))
        {
            OSLOG(1, "ring record is not valid...%d %d at %d", (int)a_posringrecord->i32Length, (int)a_posringrecord->i32Taken, (int)a_i32Offset);
            return false;
        }
        return true;
    }
    // The place of the data after a record, and a position moved on by a
    // count inside the circular data area.
    static int32_t DataStart(int32_t a_i32Record, int32_t a_i32Total)
    {
        // A record may end exactly at the end of the block; its data then starts at the front of
        // the data area.
        return (a_i32Record + OS_RING_RECORDSIZE >= a_i32Total) ? OS_RING_HEADERSIZE : a_i32Record + OS_RING_RECORDSIZE;
    }
    static int32_t Advance(int32_t a_i32Position, int32_t a_i32Count, int32_t a_i32Total)
    {
        // With 24 bytes left before the end, moving on by 40 lands 16 bytes into the data area,
        // since the header is skipped on the wrap. One wrap is enough, as a count is never larger
        // than the data area.
        const int64_t i64 = (int64_t)a_i32Position + a_i32Count;
        return (i64 >= a_i32Total) ? (int32_t)(OS_RING_HEADERSIZE + (i64 - a_i32Total)) : (int32_t)i64;
    }
    // Takes the lock without waiting, and reports a failure of fcntl for whatever reason as busy.
    // Memory from AttachMemory has no file, so there the call succeeds and locks nothing; the
    // caller must then keep the two sides apart.
    EOSSTS Lock()
    {
        if (m_iFd < 0)
        {
            return OS_STS_SUCCESS;
        }
        // An open-file-description lock needs l_pid to be 0, which the zeroed struct provides.
        // Such a lock belongs to the open file and not to the process, so two ring objects in one
        // process exclude each other as well.
        struct flock flockByte = {};
        flockByte.l_type = F_WRLCK;
        flockByte.l_whence = SEEK_SET;
        flockByte.l_len = 1;
        if (fcntl(m_iFd, F_OFD_SETLK, &flockByte) != 0)
        {
            OSLOG(4, "memory is currently locked, need to retry");
            return OS_STS_BUSY;
        }
        return OS_STS_SUCCESS;
    }
    void Unlock()
    {
        if (m_iFd < 0)
        {
            return;
        }
        struct flock flockByte = {};
        flockByte.l_type = F_UNLCK;
        flockByte.l_whence = SEEK_SET;
        flockByte.l_len = 1;
        fcntl(m_iFd, F_OFD_SETLK, &flockByte);
    }
    // Lets go of the block and makes the object ready for another Create, Connect or AttachMemory.
    // Unmapping and closing also drop a lock still held, which is why the error paths of Connect
    // call this without Unlock.
    void Release()
    {
        if (m_pu8Block && !m_blOwnMemory)
        {
            munmap(m_pu8Block, m_u64Mapped);
        }
        if (m_iFd >= 0)
        {
            close(m_iFd);
        }
        m_pu8Block = nullptr;
        m_u64Mapped = 0;
        m_iFd = -1;
        m_blOwnMemory = false;
        m_u8MessagesRead = 0;
        memset(&m_osringheader, 0, sizeof(m_osringheader));
    }
};

COsRingBuffer::COsRingBuffer()
{
    m_posringbufferimpl = OsMemNew(COsRingBufferImpl);
}

COsRingBuffer::~COsRingBuffer()
{
    if (m_posringbufferimpl)
    {
        m_posringbufferimpl->Release();
        OsMemDelete(m_posringbufferimpl);
    }
}

// Makes a block for one side and leaves the other side's offset at 0, so that Connect can claim
// it. The size counts data bytes; the header and one record are added on top.
EOSSTS COsRingBuffer::Create(const char *a_szName, bool a_blWriter, int32_t a_i32Size)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (!p || p->m_pu8Block || !a_szName)
    {
        OSLOG(1, "memory already created or connected to");
        return OS_STS_FAILURE;
    }
    // Leaves room for the header, a record and the rounding, so the total below stays within 32
    // bits.
    if ((a_i32Size < 0) || (a_i32Size > INT32_MAX - OS_RING_HEADERSIZE - OS_RING_RECORDSIZE - 8))
    {
        OSLOG(1, "requested size too large");
        return OS_STS_FAILURE;
    }
    // A request for 100 bytes becomes 104 plus header and record. The single record included here
    // means one message of the full requested size fits an empty ring.
    const int32_t i32Total = OS_RING_HEADERSIZE + OsRingRound8(a_i32Size) + OS_RING_RECORDSIZE;
    // A new file under a name of its own, renamed into place complete.
    char szTemp[1100];
    // The temporary file lies in the same directory as the target, so the rename stays on one file
    // system and replaces an older file in a single step. A side still attached to the older file
    // keeps its own mapping of it.
    SStrPrintf(szTemp, sizeof(szTemp), "%s.XXXXXX", a_szName);
    const int iFd = mkostemp(szTemp, O_CLOEXEC);
    if (iFd < 0)
    {
        OSLOG(1, "unable to create the memory");
        return OS_STS_FAILURE;
    }
    void *pv = MAP_FAILED;
    // The steps run in this order so that the name appears last, when the file has its final mode
    // and size. pv starts as MAP_FAILED so the cleanup knows whether a mapping was made.
    if ((fchmod(iFd, 0600) != 0) || (ftruncate(iFd, i32Total) != 0) ||
        ((pv = mmap(nullptr, (size_t)i32Total, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0)) == MAP_FAILED) || (rename(szTemp, a_szName) != 0))
    {
        if (pv != MAP_FAILED)
        {
            munmap(pv, (size_t)i32Total);
        }
        close(iFd);
        unlink(szTemp);
        OSLOG(1, "unable to create the memory");
        return OS_STS_FAILURE;
    }
    p->m_pu8Block = (uint8_t *)pv;
    p->m_u64Mapped = (uint64_t)i32Total;
    p->m_iFd = iFd;
    p->Lock();
    OsRingHeader osringheader = {};
    osringheader.u8Major = 1;
    osringheader.u8Minor = 1;
    osringheader.i32Total = i32Total;
    // Free space covers the whole data area, records included. For the 100-byte request that is
    // 104 plus one record.
    osringheader.i32Free = i32Total - OS_RING_HEADERSIZE;
    (a_blWriter ? osringheader.i32Write : osringheader.i32Read) = OS_RING_HEADERSIZE;
    p->StoreHeader(&osringheader);
    p->m_osringheader = osringheader;
    p->Unlock();
    p->m_blWriter = a_blWriter;
    OSLOG(4, a_blWriter ? "created as a writer process" : "created as a reader process");
    return OS_STS_SUCCESS;
}

// Attaches to a block made by Create and claims the side that is still unused. On failure the
// object is back in its empty state, and a busy lock can simply be tried again.
EOSSTS COsRingBuffer::Connect(const char *a_szName, bool a_blWriter)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (!p || p->m_pu8Block || !a_szName)
    {
        OSLOG(1, "memory already created or connected to");
        return OS_STS_FAILURE;
    }
    // O_NOFOLLOW refuses a symbolic link as the last part of the name. The checks that follow use
    // the open descriptor, so they apply to the very file that gets mapped.
    const int iFd = open(a_szName, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat statFile;
    // Only the user's own block, closed to others, big enough for a header.
    if ((iFd < 0) || (fstat(iFd, &statFile) != 0) || !S_ISREG(statFile.st_mode) || (statFile.st_uid != geteuid()) || (statFile.st_mode & 077) ||
        (statFile.st_size < OS_RING_HEADERSIZE + OS_RING_RECORDSIZE + 8) || (statFile.st_size > INT32_MAX))
    {
        if (iFd >= 0)
        {
            close(iFd);
        }
        OSLOG(1, "unable to map view of file");
        return OS_STS_FAILURE;
    }
    void *pv = mmap(nullptr, (size_t)statFile.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
    if (pv == MAP_FAILED)
    {
        close(iFd);
        OSLOG(1, "unable to map view of file");
        return OS_STS_FAILURE;
    }
    p->m_pu8Block = (uint8_t *)pv;
    p->m_u64Mapped = (uint64_t)statFile.st_size;
    p->m_iFd = iFd;
    if (p->Lock() != OS_STS_SUCCESS)
    {
        p->Release();
        return OS_STS_BUSY;
    }
    OsRingHeader osringheader;
    p->LoadHeader(&osringheader);
    // A file just sized by Create is filled with zeros, so major version 0 means the header has
    // not been written yet.
    if ((osringheader.u8Major == 0) || (osringheader.u8Major > 1))
    {
        p->Release();
        OSLOG(1, "version number not compatible");
        return OS_STS_FAILURE;
    }
    if (!p->Valid(&osringheader))
    {
        p->Release();
        return OS_STS_FAILURE;
    }
    // A reference into the local header copy: setting it below claims the side, and StoreHeader
    // publishes the claim. Test and claim happen under one lock, so two processes cannot both take
    // the same side.
    int32_t &i32Own = a_blWriter ? osringheader.i32Write : osringheader.i32Read;
    if (i32Own != 0)
    {
        p->Release();
        OSLOG(1, a_blWriter ? "writer process is already in use" : "reader process is already in use");
        return OS_STS_FAILURE;
    }
    i32Own = OS_RING_HEADERSIZE;
    p->StoreHeader(&osringheader);
    p->m_osringheader = osringheader;
    p->Unlock();
    p->m_blWriter = a_blWriter;
    OSLOG(4, a_blWriter ? "connected as a writer process" : "connected as a reader process");
    return OS_STS_SUCCESS;
}

// Uses memory the caller provides and keeps. It writes no header: Write and Read work only if the
// block already holds a valid one with this side's offset set.
EOSSTS COsRingBuffer::AttachMemory(void *a_pvBlock, uint64_t a_u64Size, bool a_blWriter)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (!p || p->m_pu8Block || !a_pvBlock || (a_u64Size < OS_RING_HEADERSIZE))
    {
        return OS_STS_FAILURE;
    }
    p->m_pu8Block = (uint8_t *)a_pvBlock;
    p->m_u64Mapped = a_u64Size;
    p->m_blOwnMemory = true;
    p->m_blWriter = a_blWriter;
    return OS_STS_SUCCESS;
}

// Appends one message, taking as much of the data as fits. The caller must compare the written
// count with its own and send the rest in another call, where it becomes a separate message. The
// offset applies to the source data, and the count starts from there.
EOSSTS COsRingBuffer::Write(const void *a_pvData, int32_t a_i32Offset, int32_t a_i32Count, int32_t *a_pi32Written)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (a_pi32Written)
    {
        *a_pi32Written = 0;
    }
    if (!p || !p->m_pu8Block || !p->m_blWriter || !a_pvData || (a_i32Count <= 0) || (a_i32Offset < 0))
    {
        OSLOG(1, "memory not created/connected OR not setup as writer");
        return OS_STS_FAILURE;
    }
    if (p->Lock() != OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    OsRingHeader h;
    p->LoadHeader(&h);
    if (!p->Valid(&h) || (h.i32Write == 0))
    {
        p->Unlock();
        return OS_STS_FAILURE;
    }
    const int32_t i32Total = h.i32Total;
    int32_t i32Write = h.i32Write;
    // A record header is not split across the end. The few bytes left there are skipped and
    // charged to the free space; Read gives them back when it makes the same jump. The change is
    // in the local copy, so giving up below leaves the block as it was.
    if (i32Write + OS_RING_RECORDSIZE > i32Total)
    {
        h.i32Free -= i32Total - i32Write;
        i32Write = OS_RING_HEADERSIZE;
    }
    // Eight data bytes are the smallest step, so less than a record plus 8 cannot take a message.
    // The caller tries again after the reader has made room.
    if (h.i32Free < OS_RING_RECORDSIZE + 8)
    {
        p->Unlock();
        OSLOG(4, "not enough free space, need to retry...%d < (%d + %d)", (int)h.i32Free, OS_RING_RECORDSIZE, 8);
        return OS_STS_NODATA;
    }
    // With 104 bytes free beyond the record, a request for 200 writes 104 and a request for 50
    // writes 50.
    const int32_t i32Count = (a_i32Count < h.i32Free - OS_RING_RECORDSIZE) ? a_i32Count : h.i32Free - OS_RING_RECORDSIZE;
    const uint8_t *pu8Data = (const uint8_t *)a_pvData + a_i32Offset;
    const int32_t i32Start = COsRingBufferImpl::DataStart(i32Write, i32Total);
    // The part up to the end of the block goes first and the remainder to the front of the data
    // area. If the data does not wrap, the second copy has length 0.
    const int32_t i32First = (i32Count < i32Total - i32Start) ? i32Count : i32Total - i32Start;
    memcpy(p->m_pu8Block + i32Start, pu8Data, (size_t)i32First);
    memcpy(p->m_pu8Block + OS_RING_HEADERSIZE, pu8Data + i32First, (size_t)(i32Count - i32First));
    const OsRingRecord osringrecord = {i32Count, 0};
    // Clearing the whole record also sets its taken count to 0, so no count from older bytes at
    // this place survives.
    memset(p->m_pu8Block + i32Write, 0, OS_RING_RECORDSIZE);
    memcpy(p->m_pu8Block + i32Write, &osringrecord.i32Length, 4);
    // The next record starts on a multiple of 8. When the rounding reaches the end of the block,
    // the offset goes back to the front, because Valid refuses an offset equal to the total.
    int32_t i32End = OsRingRound8(COsRingBufferImpl::Advance(i32Start, i32Count, i32Total));
    h.i32Write = (i32End >= i32Total) ? OS_RING_HEADERSIZE : i32End;
    // A 13-byte message costs its record plus 16 bytes. Read must return exactly the same amount,
    // or the full and empty tests drift apart.
    h.i32Free -= OS_RING_RECORDSIZE + OsRingRound8(i32Count);
    h.u8Counter++;
    p->StoreHeader(&h);
    p->m_osringheader = h;
    p->Unlock();
    OSLOG(4, "wrote %d bytes to memory", (int)i32Count);
    if (a_pi32Written)
    {
        *a_pi32Written = i32Count;
    }
    return OS_STS_SUCCESS;
}

// Hands out the oldest message, or as much of it as the buffer takes. For a 100-byte message and a
// 60-byte buffer, the first call returns 60 with 40 remaining and the second returns the last 40.
// The size counts from the buffer offset.
EOSSTS COsRingBuffer::Read(void *a_pvBuffer, int32_t a_i32Offset, int32_t a_i32Size, int32_t *a_pi32Read, int32_t *a_pi32Remaining)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (a_pi32Read)
    {
        *a_pi32Read = 0;
    }
    if (a_pi32Remaining)
    {
        *a_pi32Remaining = 0;
    }
    if (!p || !p->m_pu8Block || p->m_blWriter || !a_pvBuffer || (a_i32Size <= 0) || (a_i32Offset < 0))
    {
        OSLOG(1, "memory not created/connected OR not setup as reader");
        return OS_STS_FAILURE;
    }
    OsRingHeader h;
    p->LoadHeader(&h);
    // The 8-bit counter alone would hide exactly 256 unread messages: only a
    // ring that is empty by its offsets and free bytes too spares the lock (a
    // full ring has its offsets equal as well).
    if ((h.u8Counter == p->m_u8MessagesRead) && (h.i32Read == h.i32Write) && ((int64_t)h.i32Free >= (int64_t)h.i32Total - OS_RING_HEADERSIZE))
    {
        return OS_STS_NODATA;
    }
    if (p->Lock() != OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    // The copy above was taken without the lock and may be out of date or torn, so the decisions
    // from here on use a fresh one.
    p->LoadHeader(&h);
    if (!p->Valid(&h) || (h.i32Read == 0))
    {
        p->Unlock();
        return OS_STS_FAILURE;
    }
    const int32_t i32Total = h.i32Total;
    if ((h.i32Read == h.i32Write) && (h.i32Free >= i32Total - OS_RING_HEADERSIZE))
    {
        p->Unlock();
        OSLOG(4, "no data to read");
        return OS_STS_NODATA;
    }
    int32_t i32Read = h.i32Read;
    // The same jump as in Write: where no whole record fits before the end, the message is at the
    // front and the skipped bytes count as free again.
    if (i32Read + OS_RING_RECORDSIZE > i32Total)
    {
        h.i32Free += i32Total - i32Read;
        i32Read = OS_RING_HEADERSIZE;
    }
    OsRingRecord osringrecord;
    if (!p->LoadRecord(i32Read, i32Total, &osringrecord))
    {
        p->Unlock();
        return OS_STS_FAILURE;
    }
    // This also covers a ring whose writer has not attached. Its write offset is still 0 and so
    // differs from the read offset, but the untouched data area reads as length 0.
    if (osringrecord.i32Length == 0)
    {
        p->Unlock();
        OSLOG(4, "no data to read");
        return OS_STS_NODATA;
    }
    // The message cannot hold more than the bytes in use.
    if (OS_RING_RECORDSIZE + OsRingRound8(osringrecord.i32Length) > i32Total - OS_RING_HEADERSIZE - h.i32Free)
    {
        p->Unlock();
        OSLOG(1, "ring record is not valid...%d bytes, %d in use", (int)osringrecord.i32Length, (int)(i32Total - OS_RING_HEADERSIZE - h.i32Free));
        return OS_STS_FAILURE;
    }
    const int32_t i32Start = COsRingBufferImpl::DataStart(i32Read, i32Total);
    // Skips what earlier calls took. The position may itself wrap, so the remaining data can start
    // at the front even though the message began near the end.
    const int32_t i32From = COsRingBufferImpl::Advance(i32Start, osringrecord.i32Taken, i32Total);
    const int32_t i32Left = osringrecord.i32Length - osringrecord.i32Taken;
    const int32_t i32Count = (i32Left < a_i32Size) ? i32Left : a_i32Size;
    const int32_t i32First = (i32Count < i32Total - i32From) ? i32Count : i32Total - i32From;
    uint8_t *pu8Buffer = (uint8_t *)a_pvBuffer + a_i32Offset;
    memcpy(pu8Buffer, p->m_pu8Block + i32From, (size_t)i32First);
    memcpy(pu8Buffer + i32First, p->m_pu8Block + OS_RING_HEADERSIZE, (size_t)(i32Count - i32First));
    osringrecord.i32Taken += i32Count;
    int32_t i32Remaining = 0;
    if (osringrecord.i32Taken == osringrecord.i32Length)
    {
        // The message is finished: its record is cleared, the offset moves to the next one and the
        // space is returned. Until then the writer cannot reuse the bytes of a partly read
        // message.
        const int32_t i32End = OsRingRound8(COsRingBufferImpl::Advance(i32Start, osringrecord.i32Length, i32Total));
        memset(p->m_pu8Block + i32Read, 0, OS_RING_RECORDSIZE);
        h.i32Read = (i32End >= i32Total) ? OS_RING_HEADERSIZE : i32End;
        h.i32Free += OS_RING_RECORDSIZE + OsRingRound8(osringrecord.i32Length);
        p->StoreHeader(&h);
        p->m_u8MessagesRead++;
    }
    else
    {
        // Only the taken count is stored for a part. The shared header stays as it was, so the
        // next call makes the same jump again from the same offset.
        memcpy(p->m_pu8Block + i32Read + 4, &osringrecord.i32Taken, 4);
        i32Remaining = osringrecord.i32Length - osringrecord.i32Taken;
    }
    p->m_osringheader = h;
    p->Unlock();
    OSLOG(4, "read %d bytes from memory", (int)i32Count);
    if (a_pi32Read)
    {
        *a_pi32Read = i32Count;
    }
    if (a_pi32Remaining)
    {
        *a_pi32Remaining = i32Remaining;
    }
    return OS_STS_SUCCESS;
}

// Stores up to OS_RING_USERAREASIZE bytes in the block's header region. Both sides may call it,
// and the area is shared, so a later write replaces an earlier one; bytes past a shorter write
// keep their old content.
EOSSTS COsRingBuffer::UserAreaWrite(const void *a_pvData, int32_t a_i32Size, int32_t *a_pi32Count)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (a_pi32Count)
    {
        *a_pi32Count = 0;
    }
    if (!p || !p->m_pu8Block || !a_pvData || (a_i32Size < 0))
    {
        OSLOG(1, "memory not created/connected");
        return OS_STS_FAILURE;
    }
    if (p->Lock() != OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    const int32_t i32Count = (a_i32Size < OS_RING_USERAREASIZE) ? a_i32Size : OS_RING_USERAREASIZE;
    // The area starts after the packed header and must end before OS_RING_HEADERSIZE, where the
    // records begin.
    memcpy(p->m_pu8Block + 24, a_pvData, (size_t)i32Count);
    p->Unlock();
    OSLOG(4, "wrote %d bytes to user area", (int)i32Count);
    if (a_pi32Count)
    {
        *a_pi32Count = i32Count;
    }
    return OS_STS_SUCCESS;
}

// Copies from the area without clearing it, so the same bytes can be read repeatedly and by both
// sides. The returned count is the size limit applied, not how much was ever written.
EOSSTS COsRingBuffer::UserAreaRead(void *a_pvBuffer, int32_t a_i32Size, int32_t *a_pi32Count)
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (a_pi32Count)
    {
        *a_pi32Count = 0;
    }
    if (!p || !p->m_pu8Block || !a_pvBuffer || (a_i32Size < 0))
    {
        OSLOG(1, "memory not created/connected");
        return OS_STS_FAILURE;
    }
    if (p->Lock() != OS_STS_SUCCESS)
    {
        return OS_STS_BUSY;
    }
    const int32_t i32Count = (a_i32Size < OS_RING_USERAREASIZE) ? a_i32Size : OS_RING_USERAREASIZE;
    memcpy(a_pvBuffer, p->m_pu8Block + 24, (size_t)i32Count);
    p->Unlock();
    OSLOG(4, "read %d bytes from user data", (int)i32Count);
    if (a_pi32Count)
    {
        *a_pi32Count = i32Count;
    }
    return OS_STS_SUCCESS;
}

// Looks without the lock and changes nothing. For a partly read message it gives what is left,
// such as 40 after 60 of 100. It returns 0 for an empty ring and for errors alike.
int32_t COsRingBuffer::GetNextMessageSize()
{
    COsRingBufferImpl *p = m_posringbufferimpl;
    if (!p || !p->m_pu8Block || p->m_blWriter)
    {
        OSLOG(1, "memory not created/connected OR not setup as reader");
        return 0;
    }
    OsRingHeader h;
    p->LoadHeader(&h);
    if (!p->Valid(&h) || (h.i32Read == 0) || ((h.i32Read == h.i32Write) && (h.i32Free >= h.i32Total - OS_RING_HEADERSIZE)))
    {
        return 0;
    }
    int32_t i32Read = h.i32Read;
    if (i32Read + OS_RING_RECORDSIZE > h.i32Total)
    {
        i32Read = OS_RING_HEADERSIZE;
    }
    OsRingRecord osringrecord;
    if (!p->LoadRecord(i32Read, h.i32Total, &osringrecord))
    {
        return 0;
    }
    return osringrecord.i32Length - osringrecord.i32Taken;
}

void COsRingBuffer::Close()
{
    if (m_posringbufferimpl)
    {
        m_posringbufferimpl->Release();
    }
}

// What Create adds to the rounded data size, for a caller that works out the size of a block.
int32_t COsRingBuffer::GetHeaderAndRecordSize()
{
    return OS_RING_HEADERSIZE + OS_RING_RECORDSIZE;
}

int32_t COsRingBuffer::GetUserAreaSize()
{
    return OS_RING_USERAREASIZE;
}

// Answers from the copy kept by the last successful operation, so messages written by the other
// side since then do not show. Equal offsets alone do not mean empty: a full ring has them too,
// and the free count tells the two apart.
bool COsRingBuffer::HasUnreadData()
{
    const COsRingBufferImpl *p = m_posringbufferimpl;
    return p && p->m_pu8Block &&
           ((p->m_osringheader.i32Read != p->m_osringheader.i32Write) || (p->m_osringheader.i32Free < p->m_osringheader.i32Total - OS_RING_HEADERSIZE));
}
