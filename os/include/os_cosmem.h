// The memory manager: tracked buffers, logged objects and quick buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosmem_shared.h"
#include "os_cosmem_thread.h"

// Log flags of the allocation calls: the low bits are the level of the block's lines.
#define OS_MEMFLAG_NORMAL 0x100u
#define OS_MEMFLAG_VIRTUAL 0x1100u
#define OS_MEMFLAG_HANDOVER 0x8000u

// Further bits of the log flag: 0x200 and 0x10000 make a GlobalAlloc block movable
// (the call then answers a handle that OsMemLock turns into the pointer).
#define OS_MEMFLAG_MOVEABLE 0x200u
#define OS_MEMFLAG_MOVEABLE2 0x10000u

// How the manager obtains ordinary blocks; every creator passes OS_MEMMETHOD_GLOBALALLOC.
#define OS_MEMMETHOD_CALLOC 1u
#define OS_MEMMETHOD_GLOBALALLOC 2u

// Blocks tracked at once, and the spare zero bytes after every block.
#define OS_MEM_MAXRECORDS 2048
#define OS_MEM_EXTRABYTES 64

// The kind of a tracked block.
enum EOSMEMTYPE : int32_t
{
    OS_MEMTYPE_NONE = 0,
    OS_MEMTYPE_MALLOC = 1,
    OS_MEMTYPE_GLOBALALLOC = 2,
    OS_MEMTYPE_VIRTUAL = 3,
    OS_MEMTYPE_MAP = 4,
    OS_MEMTYPE_EXTERNAL = 5,
    OS_MEMTYPE_DSM = 6,
    OS_MEMTYPE_LAST = 7
};

// Protection of a virtual block.
enum EOSMEMACCESS : int32_t
{
    OS_MEMACCESS_READONLY = 1,
    OS_MEMACCESS_READWRITE = 2
};

// Operations on the table of tracked blocks (always under the manager's lock).
enum EOSMEMTRACKER : int32_t
{
    OS_MEMTRACKER_ADD = 1,
    OS_MEMTRACKER_REMOVE = 2,
    OS_MEMTRACKER_FINDADDRESS = 3,
    OS_MEMTRACKER_FINDNAME = 4,
    OS_MEMTRACKER_FINDNEXTNAME = 5,
    OS_MEMTRACKER_REPLACE = 6
};

// What the manager knows of one tracked block; zeroed before it is filled.
struct OsMemSettings
{
    int32_t i32Index;
    void *pvMem;
    EOSMEMTYPE eosmemtype;
    uint64_t u64Size;
    uint64_t u64Offset;
    uint64_t u64View;
    char szName[512];
};

// The manager's running counters: allocations, frees, live blocks, live and peak bytes.
struct OsMemCounters
{
    uint32_t u32Method;
    int32_t i32AC;
    int32_t i32CC;
    int32_t i32FC;
    uint64_t u64CB;
    uint64_t u64PB;
};

// The data source manager's memory entries (TWAIN handles).
typedef void *(*OsMemDsmAllocFunction)(uint32_t a_u32Bytes);
typedef void (*OsMemDsmFreeFunction)(void *a_hMem);
typedef void *(*OsMemDsmLockFunction)(void *a_hMem);
typedef void (*OsMemDsmUnlockFunction)(void *a_hMem);

class COsMemImpl;

// The process-wide memory manager. One instance, created first by the platform
// start and reached through g_posmem; every method answers failure without an
// implementation.
class COsMem
{
public:
    COsMem(uint32_t a_u32Method, uint32_t a_u32Release);
    ~COsMem();
    COsMem(const COsMem &) = delete;
    COsMem &operator=(const COsMem &) = delete;

    void *OsMemAlloc(uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName);
    void OsMemFree(void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe);
    EOSSTS OsMemManageExternal(void *a_pvMem, uint64_t a_u64Bytes);
    void OsMemRelease(void *a_hMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe);
    void *OsMemLock(void *a_hMem);
    void OsMemUnlock(void *a_hMem);
    EOSSTS OsMemUseDsm(OsMemDsmAllocFunction a_pfnalloc, OsMemDsmFreeFunction a_pfnfree, OsMemDsmLockFunction a_pfnlock, OsMemDsmUnlockFunction a_pfnunlock);
    EOSSTS OsMemSetAccess(void *a_pvMem, EOSMEMACCESS a_eosmemaccess);
    EOSSTS OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, bool a_blQuiet);
    EOSSTS OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, bool a_blQuiet);
    void OsMemDump(void *a_pvMem);
    int32_t OsMemHeapValidate(const char *a_szFile, int a_iLine);
    void *OsMemVirtualReserve(uint64_t a_u64Bytes);
    void OsMemVirtualRelease(void *a_pvMem);
    void CleanRam();
    EOSSTS OsMemGetCounters(OsMemCounters *a_posmemcounters);

    // Shared blocks (os_cosmem_shared.h).
    void *OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts);
    void *OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine, bool a_blThreadSafe, int64_t a_i64NewSize);
    EOSSTS OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_iLine);
    EOSSTS OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_iLine);
    EOSSTS OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_iLine);
    EOSSTS OsMemSharedFlush(void *a_pvMem);
    EOSSTS OsMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine);
    EOSSTS OsMemSharedCheck(void *a_pvMem);
    EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode);
    EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode, const char *a_szFile, int a_iLine);

    // Per-thread named blocks (os_cosmem_thread.h).
    void *OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag);
    void OsMemThreadSafeRelease(const char *a_szName, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag);

    // The named globals: created once at the end of the platform start and
    // released, with every clean-up called, at the beginning of its stop.
    void GlobalsCreate();
    void GlobalsRelease();
    // True when added; false for a duplicate, a name that does not fit, or no list.
    bool GlobalSet(const char *a_szName, void *a_pvValue, OsMemGlobalCleanupFunction a_pfnCleanup);
    // The value, or NULL.
    void *GlobalGet(const char *a_szName);

    // For the shared and per-thread blocks of this module.
    COsMemImpl *GetImpl() { return m_posmemimpl; }

private:
    COsMemImpl *m_posmemimpl;
};

// Set by the manager's construction, cleared by its destruction; read without a lock.
extern COsMem *g_posmem;

// A zeroed block 64 bytes larger than asked, or NULL. Without a manager the
// block is plain zeroed memory, untracked, that OsMemFree still releases.
void *OsMemAlloc(uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName);
void OsMemFree(void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe);
// Untracked zeroed memory for short-lived buffers; released with free().
void *OsMemQuickAlloc(uint64_t a_u64Bytes);

// The calls of the process-wide manager in their plain form. Without a manager
// the foreign-handle calls fall back to the global-memory calls and the virtual
// region calls still work; the table calls answer failure.
EOSSTS OsMemManageExternal(void *a_pvMem, uint64_t a_u64Bytes);
void OsMemRelease(void *a_hMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe);
void *OsMemLock(void *a_hMem);
void OsMemUnlock(void *a_hMem);
EOSSTS OsMemUseDsm(OsMemDsmAllocFunction a_pfnalloc, OsMemDsmFreeFunction a_pfnfree, OsMemDsmLockFunction a_pfnlock, OsMemDsmUnlockFunction a_pfnunlock);
EOSSTS OsMemSetAccess(void *a_pvMem, EOSMEMACCESS a_eosmemaccess);
EOSSTS OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, bool a_blQuiet);
EOSSTS OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, bool a_blQuiet);
void OsMemDump(void *a_pvMem);
// Always 1; the heap lines are written only under log mask bit 0x200.
int32_t OsMemHeapValidate(const char *a_szFile, int a_iLine);
// Writes a_u64Bytes from a_pv into the shared block of the view a_pvMem at file
// position a_u64Offset, straight to its file (no page of a view is touched); a
// buffered view that covers part of them takes that part too. OS_STS_BADARG
// when the block cannot take bytes this way (read-only, copy-on-write, not a
// mapping, or past its file's end): the caller then copies through the views.
EOSSTS OsMemSharedWriteAt(void *a_pvMem, uint64_t a_u64Offset, const void *a_pv, uint64_t a_u64Bytes);
void *OsMemVirtualReserve(uint64_t a_u64Bytes);
void OsMemVirtualRelease(void *a_pvMem);
EOSSTS OsMemGetCounters(OsMemCounters *a_posmemcounters);

// The memory report: the system's memory figures, the resident pages grouped
// into chunks, the loaded modules and a map of the resident pages, written to
// the log folder as "VplMem<time>.txt", or under a_szName with the local time
// (to the millisecond) before its extension.
void DumpSystem(const char *a_szName);

// The sizes of the 16 largest gaps between resident pages, largest first.
struct OsMemList
{
    int32_t i32Count;
    uint64_t au64Size[16];
};
EOSSTS OsMemGetFreeChunks(OsMemList *a_posmemlist);

// The manager reads its configuration values (ForceUseGlobalAlloc) through this
// reader when one is set, else from the configuration store; with neither the
// text is empty.
typedef const char *(*OsMemCfgReaderFunction)(int32_t a_i32Section, int32_t a_i32Tag);
void OsMemSetCfgReader(OsMemCfgReaderFunction a_pfnReader);

#define OSMEMRELEASE(handle) OsMemRelease((handle), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true)
#define OSMEMHEAPVALIDATE() OsMemHeapValidate(__FILE__, __LINE__)

// The usual caller forms.
#define OSMEMALLOC(bytes, name) OsMemAlloc((bytes), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, (name))
#define OSMEMFREE(ptr) OsMemFree((ptr), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true)

// Objects: a plain new that turns failure into NULL, and a delete that clears
// the pointer; both leave their "mem>>>" line.
template <class T, class... A>
T *OsMemNewObject(const char *a_szClass, const char *a_szFile, int a_iLine, A &&...a_args)
{
    T *p = nullptr;
    try
    {
        p = new (std::nothrow) T(std::forward<A>(a_args)...);
    }
    catch (...)
    {
        p = nullptr;
    }
    OSLOGAT(a_szFile, a_iLine, 4, "mem>>> addr:%p  size:%7d  new %s", (void *)p, (int)sizeof(T), a_szClass);
    return p;
}

template <class T>
void OsMemDeleteObject(T *&a_p, const char *a_szFile, int a_iLine)
{
    if (a_p)
    {
        OSLOGAT(a_szFile, a_iLine, 4, "mem>>> addr:%p delete-object", (void *)a_p);
        delete a_p;
        a_p = nullptr;
    }
}

#define OsMemNew(Class, ...) OsMemNewObject<Class>(#Class, __FILE__, __LINE__, ##__VA_ARGS__)
#define OsMemDelete(ptr) OsMemDeleteObject((ptr), __FILE__, __LINE__)

// Encoding and buffer functions of the memory module.
#include "os_cosmem_encode.h"
