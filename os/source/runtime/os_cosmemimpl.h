// The memory manager's implementation, shared by the source files of the
// memory module (tracked buffers, shared blocks, per-thread named blocks).
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "os_cosmem.h"
#include "os_cossync.h"

class COsLnk;

// One tracked block; slot i of the address array and record i describe the same block.
struct OsMemRecord
{
    EOSMEMTYPE eosmemtype;
    void *pvMem;
    uint64_t u64Size;
    uint64_t u64Offset;
    uint64_t u64View;
    char szName[512];
    uint32_t u32SharedFlags;
    void *hFile;
    void *hMapping;
    // Mappings only: where the view really starts and how long it is (an unmap
    // needs both), and the size of the section it was mapped from.
    void *pvView;
    uint64_t u64ViewLength;
    uint64_t u64Section;
    // A view held in a private buffer rather than mapped: the file position of
    // its first byte and the buffer's capacity (0 for a mapped view).
    uint64_t u64ViewFileOffset;
    uint64_t u64BufferCapacity;
    // Shared blocks: the error of a write-out of the block's bytes to its file
    // that failed (0: none), kept until the release answers it.
    int iWriteErrno;
};

// A descriptor kept in a handle field: the descriptor plus one, so that NULL
// means "none" as it does for a handle.
inline void *OsMemHandleFromFd(int a_iFd) { return (void *)(intptr_t)(a_iFd + 1); }
inline int OsMemFdFromHandle(void *a_h) { return (int)((intptr_t)a_h - 1); }

// A block handed out while the table was full. It is kept here so that its
// release still frees it and the counters stay right.
struct OsMemOverflow
{
    EOSMEMTYPE eosmemtype;
    uint64_t u64Size;
};

// The table's slots fall into stripes, each with its own lock over its slots,
// their records and its counts: run-time blocks are tracked in the stripe their
// address leads to, so threads seldom wait for each other.
#define OS_MEM_STRIPES 16
#define OS_MEM_STRIPESLOTS (OS_MEM_MAXRECORDS / OS_MEM_STRIPES)

struct alignas(64) OsMemStripe
{
    OsSpinLock u64Lock;
    // Allocations, releases and live blocks counted in this stripe since the
    // whole table was last held; holding it adds them to the manager's counters.
    int32_t i32AC;
    int32_t i32FC;
    int32_t i32CC;
    // Live bytes gained (or, wrapped, lost) in this stripe since the table was
    // last held.
    uint64_t u64CB;
    // The stripe's share of the room below the peak: a block that fits in it
    // cannot raise the peak, so it is entered without the whole table. The
    // shares of all stripes add up to the peak less the live bytes while
    // blCredit holds; without it (live bytes above the peak, as mappings
    // leave them) a release adds nothing and the next block takes the table.
    uint64_t u64Room;
    bool blCredit;
};

// Spare view buffers kept by the manager: an input and an output view of an
// image writer, each with the small first view it started from, and the
// buffer of a copy from block to block.
#define OS_MEM_SPAREBUFFERS 5

class COsMemImpl
{
public:
    uint32_t m_u32Method;
    int32_t m_i32AC;
    int32_t m_i32CC;
    uint64_t m_u64CB;
    uint64_t m_u64PB;
    int32_t m_i32FC;
    uint32_t m_u32Release;
    void *m_apvMem[OS_MEM_MAXRECORDS];
    OsMemRecord *m_posmemrecord;
    OsSpinLock m_u64Lock;
    EOSSHAREDMODE m_eossharedmode;
    OsMemDsmAllocFunction m_pfnalloc;
    OsMemDsmFreeFunction m_pfnfree;
    OsMemDsmLockFunction m_pfnlock;
    OsMemDsmUnlockFunction m_pfnunlock;
    COsLnk *m_poslnkGlobals;
    std::unordered_map<void *, OsMemOverflow> *m_pmapOverflow;
    // View buffers kept from released views for the next ones, so that their
    // pages are not mapped and faulted in again for every block.
    void *m_apvSpareBuffer[OS_MEM_SPAREBUFFERS];
    uint64_t m_au64SpareBuffer[OS_MEM_SPAREBUFFERS];
    OsMemStripe m_aosmemstripe[OS_MEM_STRIPES];

    // The whole table: m_u64Lock and then every stripe's lock, so that the
    // table, the records and the counters (the stripes' counts gathered in)
    // are seen and changed as one. Every reader of the table holds it. The
    // unlock shares the room below the peak out among the stripes again.
    // a_blTake false: the gathering and sharing only, for a caller that asked
    // for no lock.
    void TableLock(bool a_blTake = true);
    void TableUnlock(bool a_blTake = true);
    // A run-time block entered in, or removed from, the stripe its address
    // leads to, under that stripe's lock only (a_blLock false: no lock, as the
    // caller asked). False when the stripe has no free slot, or does not hold
    // the block as a run-time block: the caller then holds the whole table.
    // The first free slot of the stripe an address leads to, from its home
    // slot on; -1 when the stripe is full. The caller holds that stripe.
    int32_t HomeFreeSlot(const void *a_pvMem) const;
    bool StripeAdd(void *a_pvMem, EOSMEMTYPE a_eosmemtype, uint64_t a_u64Size, bool a_blLock);
    bool StripeRemove(void *a_pvMem, bool a_blLock, EOSMEMTYPE *a_peosmemtype);

    // The table operations; the caller holds the whole table (TableLock). a_pi32Cursor is the
    // search cursor of OS_MEMTRACKER_FINDNEXTNAME, a_pvNew the new address of
    // OS_MEMTRACKER_REPLACE.
    OsMemRecord *Manage(EOSMEMTRACKER a_eosmemtracker, OsMemRecord *a_posmemrecord, void *a_pvMem, void *a_pvNew, const char *a_szName, int32_t *a_pi32Cursor);
    int32_t SlotOf(const OsMemRecord *a_posmemrecord) const { return (int32_t)(a_posmemrecord - m_posmemrecord); }

    // The named globals (os_cosmem_thread.cpp).
    bool GlobalSet(const char *a_szName, void *a_pvValue, OsMemGlobalCleanupFunction a_pfnCleanup);
    void *GlobalGet(const char *a_szName);
};

// Helpers of the memory module's source files.
// Configuration text of a section and tag: the installed reader, else the
// configuration store; empty text when neither answers.
const char *OsMemCfgGetText(int32_t a_i32Section, int32_t a_i32Tag);
// The log exists and its level mask is not 0.
bool OsMemLogActive();
// The memory report written after a failed allocation; makes no tracked allocation.
void OsMemWriteReport(const char *a_szName);
// Releases the views, section and file of a mapping block and removes its
// record; the caller holds the lock and has counted and logged the release.
// Answers the error of a failed write-out of the block's bytes (0: none).
int OsMemSharedRelease(COsMemImpl *a_posmemimpl, OsMemRecord *a_posmemrecord);
// Gives back the spare view buffers; the manager's destructor calls it.
void OsMemSharedDropSpare(COsMemImpl *a_posmemimpl);
// Copies a_u64Bytes from the file of the block of the view a_pvIn at file
// position a_u64InOffset into the file of the block of the view a_pvOut at
// a_u64OutOffset, through a kept buffer; a buffered output view that covers part
// of them takes that part too. OS_STS_BADARG, with nothing written, when the
// blocks cannot be copied this way (the output as for OsMemSharedWriteAt; an
// input that is a private copy, a writable buffer or shorter than the bytes):
// the caller then copies through the views.
EOSSTS OsMemSharedCopyAt(void *a_pvOut, uint64_t a_u64OutOffset, void *a_pvIn, uint64_t a_u64InOffset, uint64_t a_u64Bytes);
