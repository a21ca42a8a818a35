// The memory manager's implementation, shared by the source files of the
// memory module (tracked buffers, shared blocks, per-thread named blocks).
#pragma once

#include <cstdint>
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
};

// A block handed out while the table was full. It is kept here so that its
// release still frees it and the counters stay right.
struct OsMemOverflow
{
    EOSMEMTYPE eosmemtype;
    uint64_t u64Size;
};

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

    // The table operations; the caller holds m_u64Lock. a_pi32Cursor is the
    // search cursor of OS_MEMTRACKER_FINDNEXTNAME, a_pvNew the new address of
    // OS_MEMTRACKER_REPLACE.
    OsMemRecord *Manage(EOSMEMTRACKER a_eosmemtracker, OsMemRecord *a_posmemrecord, void *a_pvMem, void *a_pvNew, const char *a_szName, int32_t *a_pi32Cursor);
    int32_t SlotOf(const OsMemRecord *a_posmemrecord) const { return (int32_t)(a_posmemrecord - m_posmemrecord); }
};
