// The memory manager: tracked buffers, foreign handles and virtual regions.
#include "os_cosmem.h"
#include "os_costhread.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "os_coscfg.h"
#include "os_cosmemimpl.h"

COsMem *g_posmem = nullptr;

namespace
{
// Marks of the "+" and "-" lines, indexed by EOSMEMTYPE.
const char s_szPlusMarks[] = ".mgvfe..";
const char s_szMinusMarks[] = ".mgvfed..";

char PlusMark(int32_t a_i32Type)
{
    return (a_i32Type >= 0 && a_i32Type < (int32_t)sizeof(s_szPlusMarks) - 1) ? s_szPlusMarks[a_i32Type] : '.';
}

char MinusMark(int32_t a_i32Type)
{
    return (a_i32Type >= 0 && a_i32Type < (int32_t)sizeof(s_szMinusMarks) - 1) ? s_szMinusMarks[a_i32Type] : '.';
}

bool LogActive()
{
    COsLog *poslog = g_poslog;
    return poslog && poslog->GetLevel();
}

bool HeapCheckWanted()
{
    COsLog *poslog = g_poslog;
    return poslog && (poslog->GetLevel() & 0x200);
}

// ---------------------------------------------------------------------------
// Global memory. A fixed block is zeroed run-time memory whose size is what the
// allocator really gave. A movable block is reached through a handle: a small
// record that only GlobalLock turns into the data pointer. Handles are kept in
// a registry so that a fixed pointer is never mistaken for one.
struct OsMemMovable
{
    void *pvData;
    uint64_t u64Size;
    int32_t i32Locks;
};

struct OsMemRegistry
{
    std::mutex mutex;
    std::unordered_set<void *> set;
};

// Never destroyed: blocks may still be released while the process exits.
OsMemRegistry &MovableRegistry()
{
    static OsMemRegistry *p = new OsMemRegistry;
    return *p;
}

std::atomic<int64_t> s_i64Movable{0};

OsMemMovable *FindMovable(void *a_hMem)
{
    if (!a_hMem || s_i64Movable.load(std::memory_order_acquire) == 0)
    {
        return nullptr;
    }
    OsMemRegistry &reg = MovableRegistry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.set.count(a_hMem) ? static_cast<OsMemMovable *>(a_hMem) : nullptr;
}

// Zeroed run-time memory. Small blocks come from the allocator's per-thread
// caches and are cleared here; calloc bypasses those caches, and large blocks
// from it are zero already.
void *ZeroedAlloc(uint64_t a_u64Bytes)
{
    if (a_u64Bytes > 4096)
    {
        return calloc(1, a_u64Bytes);
    }
    // Called through a pointer the compiler cannot see through: it neither
    // turns malloc and memset back into calloc nor inlines the clearing as a
    // string instruction, which is slow to start for blocks this small.
    static void *(*volatile s_pfnClear)(void *, int, size_t) = memset;
    void *pv = malloc(a_u64Bytes);
    if (pv)
    {
        s_pfnClear(pv, 0, a_u64Bytes);
    }
    return pv;
}

void LogNoImpl(const char *a_szFile, int a_iLine)
{
    OSLOG(64, "mem>>> m_posmemimpl is null...");
    if (a_szFile)
    {
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> Error occurred here...");
    }
}
void *WinGlobalAlloc(bool a_blMovable, uint64_t a_u64Bytes)
{
    if (!a_blMovable)
    {
        return ZeroedAlloc(a_u64Bytes);
    }
    OsMemMovable *pmov = static_cast<OsMemMovable *>(calloc(1, sizeof(OsMemMovable)));
    if (!pmov)
    {
        return nullptr;
    }
    pmov->pvData = calloc(1, a_u64Bytes);
    if (!pmov->pvData)
    {
        free(pmov);
        return nullptr;
    }
    pmov->u64Size = malloc_usable_size(pmov->pvData);
    OsMemRegistry &reg = MovableRegistry();
    try
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.set.insert(pmov);
    }
    catch (...)
    {
        free(pmov->pvData);
        free(pmov);
        return nullptr;
    }
    s_i64Movable.fetch_add(1, std::memory_order_release);
    return pmov;
}

uint64_t WinGlobalSize(void *a_hMem)
{
    OsMemMovable *pmov = FindMovable(a_hMem);
    if (pmov)
    {
        return pmov->u64Size;
    }
    return a_hMem ? malloc_usable_size(a_hMem) : 0;
}

void *WinGlobalLock(void *a_hMem)
{
    OsMemMovable *pmov = FindMovable(a_hMem);
    if (pmov)
    {
        __atomic_add_fetch(&pmov->i32Locks, 1, __ATOMIC_RELAXED);
        return pmov->pvData;
    }
    return a_hMem;
}

void WinGlobalUnlock(void *a_hMem)
{
    OsMemMovable *pmov = FindMovable(a_hMem);
    if (pmov && __atomic_load_n(&pmov->i32Locks, __ATOMIC_RELAXED) > 0)
    {
        __atomic_sub_fetch(&pmov->i32Locks, 1, __ATOMIC_RELAXED);
    }
}

void WinGlobalFree(void *a_hMem)
{
    if (!a_hMem)
    {
        return;
    }
    if (s_i64Movable.load(std::memory_order_acquire) != 0)
    {
        OsMemRegistry &reg = MovableRegistry();
        bool blMovable = false;
        {
            std::lock_guard<std::mutex> lock(reg.mutex);
            blMovable = reg.set.erase(a_hMem) != 0;
        }
        if (blMovable)
        {
            s_i64Movable.fetch_sub(1, std::memory_order_release);
            OsMemMovable *pmov = static_cast<OsMemMovable *>(a_hMem);
            free(pmov->pvData);
            free(pmov);
            return;
        }
    }
    free(a_hMem);
}

// ---------------------------------------------------------------------------
// Virtual memory: whole pages from mmap. Linux merges neighbouring mappings, so
// the region size that VirtualQuery would answer is the page-rounded length
// that the allocation mapped; the block's record keeps it.
uint64_t PageSize()
{
    static const uint64_t u64Page = []() {
        long l = sysconf(_SC_PAGESIZE);
        return (uint64_t)(l > 0 ? l : 4096);
    }();
    return u64Page;
}

bool RoundToPages(uint64_t a_u64Bytes, uint64_t *a_pu64Rounded)
{
    const uint64_t u64Page = PageSize();
    uint64_t u64Bytes = a_u64Bytes ? a_u64Bytes : 1;
    if (u64Bytes > UINT64_MAX - (u64Page - 1))
    {
        return false;
    }
    *a_pu64Rounded = (u64Bytes + u64Page - 1) & ~(u64Page - 1);
    return true;
}

void *WinVirtualAlloc(uint64_t a_u64Bytes, uint64_t *a_pu64Region)
{
    uint64_t u64Region = 0;
    if (!RoundToPages(a_u64Bytes, &u64Region))
    {
        return nullptr;
    }
    void *pv = mmap(nullptr, u64Region, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
    {
        return nullptr;
    }
    *a_pu64Region = u64Region;
    return pv;
}

bool WinVirtualQuery(const OsMemRecord *a_posmemrecord, uint64_t *a_pu64Region)
{
    const uint64_t u64Page = PageSize();
    if (!a_posmemrecord->pvMem || ((uintptr_t)a_posmemrecord->pvMem & (u64Page - 1)) || !a_posmemrecord->u64Size || (a_posmemrecord->u64Size & (u64Page - 1)))
    {
        return false;
    }
    *a_pu64Region = a_posmemrecord->u64Size;
    return true;
}

bool WinVirtualFree(void *a_pvMem, uint64_t a_u64Region)
{
    return munmap(a_pvMem, a_u64Region) == 0;
}

// Reserved regions: their lengths, for the release that only gets the pointer.
struct OsMemReservations
{
    std::mutex mutex;
    std::unordered_map<void *, uint64_t> map;
};

OsMemReservations &Reservations()
{
    static OsMemReservations *p = new OsMemReservations;
    return *p;
}

// glibc has no walk that validates a whole heap the way HeapValidate does, and
// a corrupt arena makes its own checks abort rather than report; the check
// therefore always passes. AddressSanitizer builds find such faults instead.
bool WinHeapValidateAll()
{
    return true;
}

// ---------------------------------------------------------------------------
// Blocks handed out while no manager exists: plain zeroed memory, remembered so
// that OsMemFree releases exactly these and nothing it never gave out.
OsMemRegistry &LooseBlocks()
{
    static OsMemRegistry *p = new OsMemRegistry;
    return *p;
}

// Out of line, so that the plain calls' path through a live manager stays short.
[[gnu::noinline]] void *LooseAlloc(uint64_t a_u64Bytes)
{
    if (a_u64Bytes > UINT64_MAX - OS_MEM_EXTRABYTES)
    {
        return nullptr;
    }
    void *pv = calloc(1, a_u64Bytes + OS_MEM_EXTRABYTES);
    if (!pv)
    {
        return nullptr;
    }
    OsMemRegistry &reg = LooseBlocks();
    try
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        reg.set.insert(pv);
    }
    catch (...)
    {
        free(pv);
        return nullptr;
    }
    return pv;
}

// True when the block was one of them and is now freed.
[[gnu::noinline]] bool LooseFree(void *a_pvMem)
{
    OsMemRegistry &reg = LooseBlocks();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        if (!reg.set.erase(a_pvMem))
        {
            return false;
        }
    }
    free(a_pvMem);
    return true;
}

// ---------------------------------------------------------------------------
// The reader of configuration values a caller may install in place of the store.
std::atomic<OsMemCfgReaderFunction> s_pfnCfgReader{nullptr};

void HeapCheck(const char *a_szMessage, const char *a_szFile, int a_iLine)
{
    if (HeapCheckWanted() && !WinHeapValidateAll())
    {
        OSLOG(64, "%s", a_szMessage);
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
    }
}

// The manager's lock. A thread ended by force must never take the lock with
// it: forced ends are deferred cancellations, which act only at cancellation
// points, so cancellation is held off, once per call, from before the first
// step under the lock that may reach one (the file calls of the log, the
// report and the mappings). Steps that reach none (the run-time allocator, the
// table, the counters) run without switching it.
class CSpinHold
{
public:
    // Without a_blTake (a caller that asked for no lock) the stripes' counts
    // are still gathered in and shared out again, unlocked.
    CSpinHold(COsMemImpl *a_posmemimpl, bool a_blTake, bool a_blCancelOff = true) : m_posmemimpl(a_posmemimpl), m_blTake(a_blTake)
    {
        if (a_blCancelOff)
        {
            CancelOff();
        }
        m_posmemimpl->TableLock(m_blTake);
    }
    ~CSpinHold()
    {
        m_posmemimpl->TableUnlock(m_blTake);
        if (m_blCancelOff)
        {
            OsThreadCancelRestore(m_iCancelState);
        }
    }
    void CancelOff()
    {
        if (!m_blCancelOff)
        {
            m_iCancelState = OsThreadCancelDisable();
            m_blCancelOff = true;
        }
    }
    CSpinHold(const CSpinHold &) = delete;
    CSpinHold &operator=(const CSpinHold &) = delete;

    // The manager's holds are short: a held lock is usually free again within
    // a few hundred cycles, and the lock's own wait spins that long before it
    // sleeps. A free lock costs one exchange.
    static void Take(OsSpinLock *a_pu64Lock) { OsSyncSpinLock(a_pu64Lock); }
    static void Give(OsSpinLock *a_pu64Lock) { OsSyncSpinUnlock(a_pu64Lock); }

private:
    COsMemImpl *m_posmemimpl;
    bool m_blTake;
    int m_iCancelState = 0;
    bool m_blCancelOff = false;
};

// The slot an address is entered at first: its stripe, and its place there.
uint32_t HomeSlot(const void *a_pvMem)
{
    const uint64_t u64 = (uint64_t)(uintptr_t)a_pvMem * 0x9E3779B97F4A7C15ull;
    return (uint32_t)(u64 >> 32) % OS_MEM_MAXRECORDS;
}

int32_t AddCount(int32_t a_i32A, int32_t a_i32B)
{
    return (int32_t)((uint32_t)a_i32A + (uint32_t)a_i32B);
}
} // namespace

// ---------------------------------------------------------------------------
// The table.
void COsMemImpl::TableLock(bool a_blTake)
{
    if (a_blTake)
    {
        CSpinHold::Take(&m_u64Lock);
        for (OsMemStripe &st : m_aosmemstripe)
        {
            CSpinHold::Take(&st.u64Lock);
        }
    }
    for (OsMemStripe &st : m_aosmemstripe)
    {
        m_i32AC = AddCount(m_i32AC, st.i32AC);
        m_i32FC = AddCount(m_i32FC, st.i32FC);
        m_i32CC = AddCount(m_i32CC, st.i32CC);
        m_u64CB += st.u64CB;
        st.i32AC = 0;
        st.i32FC = 0;
        st.i32CC = 0;
        st.u64CB = 0;
        st.u64Room = 0;
    }
}

void COsMemImpl::TableUnlock(bool a_blTake)
{
    // Whatever the holder did to the live bytes and the peak, the room below
    // the peak is known exactly here; each stripe gets an even share.
    const bool blCredit = m_u64PB >= m_u64CB;
    const uint64_t u64Room = blCredit ? m_u64PB - m_u64CB : 0;
    for (int32_t i = 0; i < OS_MEM_STRIPES; i++)
    {
        OsMemStripe &st = m_aosmemstripe[i];
        st.u64Room = u64Room / OS_MEM_STRIPES + (i == 0 ? u64Room % OS_MEM_STRIPES : 0);
        st.blCredit = blCredit;
    }
    if (!a_blTake)
    {
        return;
    }
    for (int32_t i = OS_MEM_STRIPES - 1; i >= 0; i--)
    {
        OsSyncSpinUnlock(&m_aosmemstripe[i].u64Lock);
    }
    OsSyncSpinUnlock(&m_u64Lock);
}

[[gnu::always_inline]] inline int32_t COsMemImpl::HomeFreeSlot(const void *a_pvMem) const
{
    const uint32_t u32Home = HomeSlot(a_pvMem);
    const uint32_t u32Base = u32Home - u32Home % OS_MEM_STRIPESLOTS;
    for (uint32_t k = 0; k < OS_MEM_STRIPESLOTS; k++)
    {
        const uint32_t j = u32Base + (u32Home + k) % OS_MEM_STRIPESLOTS;
        if (!m_apvMem[j])
        {
            return (int32_t)j;
        }
    }
    return -1;
}

[[gnu::always_inline]] inline bool COsMemImpl::StripeAdd(void *a_pvMem, EOSMEMTYPE a_eosmemtype, uint64_t a_u64Size, bool a_blLock)
{
    if (!m_posmemrecord)
    {
        return false;
    }
    OsMemStripe &st = m_aosmemstripe[HomeSlot(a_pvMem) / OS_MEM_STRIPESLOTS];
    if (a_blLock)
    {
        CSpinHold::Take(&st.u64Lock);
    }
    // A block that does not fit in the stripe's room may raise the peak,
    // which only the whole table knows.
    const int32_t j = st.u64Room >= a_u64Size ? HomeFreeSlot(a_pvMem) : -1;
    if (j >= 0)
    {
        st.u64Room -= a_u64Size;
        st.u64CB += a_u64Size;
        OsMemRecord *prec = &m_posmemrecord[j];
        prec->eosmemtype = a_eosmemtype;
        prec->u64Size = a_u64Size;
        prec->u64Offset = 0;
        prec->u64View = 0;
        prec->pvMem = a_pvMem;
        m_apvMem[j] = a_pvMem;
        st.i32AC = AddCount(st.i32AC, 1);
        st.i32CC = AddCount(st.i32CC, 1);
    }
    if (a_blLock)
    {
        CSpinHold::Give(&st.u64Lock);
    }
    return j >= 0;
}

[[gnu::always_inline]] inline bool COsMemImpl::StripeRemove(void *a_pvMem, bool a_blLock, EOSMEMTYPE *a_peosmemtype)
{
    if (!m_posmemrecord || !a_pvMem)
    {
        return false;
    }
    const uint32_t u32Home = HomeSlot(a_pvMem);
    const uint32_t u32Base = u32Home - u32Home % OS_MEM_STRIPESLOTS;
    OsMemStripe &st = m_aosmemstripe[u32Home / OS_MEM_STRIPESLOTS];
    if (a_blLock)
    {
        CSpinHold::Take(&st.u64Lock);
    }
    bool blRemoved = false;
    for (uint32_t k = 0; k < OS_MEM_STRIPESLOTS; k++)
    {
        const uint32_t j = u32Base + (u32Home + k) % OS_MEM_STRIPESLOTS;
        if (m_apvMem[j] == a_pvMem)
        {
            OsMemRecord *prec = &m_posmemrecord[j];
            if (prec->eosmemtype == OS_MEMTYPE_MALLOC || prec->eosmemtype == OS_MEMTYPE_GLOBALALLOC)
            {
                *a_peosmemtype = prec->eosmemtype;
                st.i32FC = AddCount(st.i32FC, 1);
                st.i32CC = AddCount(st.i32CC, -1);
                st.u64CB -= prec->u64Size;
                if (st.blCredit)
                {
                    st.u64Room += prec->u64Size;
                }
                // A run-time block's record holds only what StripeAdd or the
                // full path set; the other fields of a free record stay zero.
                prec->eosmemtype = OS_MEMTYPE_NONE;
                prec->u64Size = 0;
                prec->u64Offset = 0;
                prec->u64View = 0;
                prec->pvMem = nullptr;
                prec->szName[0] = 0;
                m_apvMem[j] = nullptr;
                blRemoved = true;
            }
            break;
        }
    }
    if (a_blLock)
    {
        CSpinHold::Give(&st.u64Lock);
    }
    return blRemoved;
}
OsMemRecord *COsMemImpl::Manage(EOSMEMTRACKER a_eosmemtracker, OsMemRecord *a_posmemrecord, void *a_pvMem, void *a_pvNew, const char *a_szName, int32_t *a_pi32Cursor)
{
    switch (a_eosmemtracker)
    {
    case OS_MEMTRACKER_ADD:
    {
        if (!a_pvMem)
        {
            return nullptr;
        }
        if (m_posmemrecord)
        {
            for (int32_t i = 0; i < OS_MEM_MAXRECORDS; i += 4)
            {
                for (int32_t j = i; j < i + 4; j++)
                {
                    if (!m_apvMem[j])
                    {
                        m_apvMem[j] = a_pvMem;
                        m_posmemrecord[j].pvMem = a_pvMem;
                        return &m_posmemrecord[j];
                    }
                }
            }
        }
        OSLOG(64, "mem>>> No free slots...");
        return nullptr;
    }

    case OS_MEMTRACKER_REMOVE:
    {
        OsMemRecord *prec = a_posmemrecord ? a_posmemrecord : Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
        if (!prec || !m_posmemrecord)
        {
            OSLOG(64, "mem>>> Failed to find address...");
            return nullptr;
        }
        prec->eosmemtype = OS_MEMTYPE_NONE;
        prec->u64Size = 0;
        prec->u64Offset = 0;
        prec->u64View = 0;
        prec->pvMem = nullptr;
        prec->szName[0] = 0;
        prec->u32SharedFlags = 0;
        prec->hFile = nullptr;
        prec->hMapping = nullptr;
        prec->pvView = nullptr;
        prec->u64ViewLength = 0;
        prec->u64Section = 0;
        prec->u64ViewFileOffset = 0;
        prec->u64BufferCapacity = 0;
        m_apvMem[SlotOf(prec)] = nullptr;
        return prec;
    }

    case OS_MEMTRACKER_FINDADDRESS:
    {
        // NULL marks a free slot, so it never names a block.
        if (!a_pvMem || !m_posmemrecord)
        {
            return nullptr;
        }
        for (int32_t i = 0; i < OS_MEM_MAXRECORDS; i += 4)
        {
            for (int32_t j = i; j < i + 4; j++)
            {
                if (m_apvMem[j] == a_pvMem)
                {
                    m_posmemrecord[j].pvMem = m_apvMem[j];
                    return &m_posmemrecord[j];
                }
            }
        }
        return nullptr;
    }

    case OS_MEMTRACKER_FINDNAME:
    {
        if (!a_szName || !a_szName[0] || !m_posmemrecord)
        {
            return nullptr;
        }
        for (int32_t i = 0; i < OS_MEM_MAXRECORDS; i++)
        {
            if (m_apvMem[i] && !strcmp(m_posmemrecord[i].szName, a_szName))
            {
                m_posmemrecord[i].pvMem = m_apvMem[i];
                return &m_posmemrecord[i];
            }
        }
        return nullptr;
    }

    case OS_MEMTRACKER_FINDNEXTNAME:
    {
        // Searches from the cursor's slot on; the caller steps past a slot found.
        if (!a_pi32Cursor)
        {
            return nullptr;
        }
        int32_t i = *a_pi32Cursor < 0 ? 0 : *a_pi32Cursor;
        if (a_szName && m_posmemrecord)
        {
            for (; i < OS_MEM_MAXRECORDS; i++)
            {
                if (m_apvMem[i] && strstr(m_posmemrecord[i].szName, a_szName))
                {
                    *a_pi32Cursor = i;
                    m_posmemrecord[i].pvMem = m_apvMem[i];
                    return &m_posmemrecord[i];
                }
            }
        }
        *a_pi32Cursor = OS_MEM_MAXRECORDS;
        return nullptr;
    }

    case OS_MEMTRACKER_REPLACE:
    {
        OsMemRecord *prec = a_posmemrecord ? a_posmemrecord : Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
        if (!prec || !m_posmemrecord || !a_pvNew)
        {
            OSLOG(64, "mem>>> Failed to find address...");
            return nullptr;
        }
        m_apvMem[SlotOf(prec)] = a_pvNew;
        prec->pvMem = a_pvNew;
        return prec;
    }
    }
    OSLOG(64, "mem>>> Unrecognized a_eosmemtracker...%d", (int)a_eosmemtracker);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Construction and destruction.
COsMem::COsMem(uint32_t a_u32Method, uint32_t a_u32Release)
{
    // Published before the implementation exists: anything called from here on
    // finds the manager (and its missing implementation) rather than nothing.
    m_posmemimpl = nullptr;
    g_posmem = this;
    COsMemImpl *p = new (std::nothrow) COsMemImpl();
    if (!p)
    {
        return;
    }
    p->m_posmemrecord = static_cast<OsMemRecord *>(calloc(OS_MEM_MAXRECORDS, sizeof(OsMemRecord)));
    if (!p->m_posmemrecord)
    {
        OSLOG(64, "Well this ain't good...");
    }
    p->m_pmapOverflow = new (std::nothrow) std::unordered_map<void *, OsMemOverflow>();
    p->m_u32Method = a_u32Method;
    p->m_u32Release = a_u32Release;
    m_posmemimpl = p;
}

COsMem::~COsMem()
{
    COsMemImpl *p = m_posmemimpl;
    if (p && p->m_u32Release)
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)p);
        m_posmemimpl = nullptr;
        OsMemSharedDropSpare(p);
        free(p->m_posmemrecord);
        delete p->m_pmapOverflow;
        delete p;
    }
    // A newer manager may have taken the pointer; leave it to that one.
    if (g_posmem == this)
    {
        g_posmem = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Allocation and release.
namespace
{
// Everything past a run-time block entered in its stripe: the whole table,
// the log, heap checks and the other kinds of block. Out of line, so that
// the stripe path keeps a short frame. pv, eosmemtype and u64Size describe
// the block obtained early (blEarly), if any; blHome says it was offered to its
// stripe first.
[[gnu::noinline]] void *AllocTracked(COsMem *a_posmem, COsMemImpl *p, uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName, bool a_blEarly, bool a_blTooLarge, bool a_blHandOver, bool a_blHome, void *a_pv, EOSMEMTYPE a_eosmemtype, uint64_t a_u64Size)
{
    const bool blEarly = a_blEarly;
    const bool blTooLarge = a_blTooLarge;
    const bool blHandOver = a_blHandOver;
    void *pv = a_pv;
    EOSMEMTYPE eosmemtype = a_eosmemtype;
    uint64_t u64Size = a_u64Size;
    // The log holds cancellation off itself; a failure writes the report.
    CSpinHold hold(p, a_blThreadSafe, !blEarly || !pv);

    p->m_i32AC++;
    p->m_i32CC++;
    HeapCheck("mem>>> HeapValidate before allocation failed...", a_szFile, a_iLine);

    if (blEarly)
    {
        // Obtained above.
    }
    else if (blTooLarge || (blHandOver && p->m_pfnalloc && a_u64Bytes > UINT32_MAX))
    {
        // The spare bytes, or the hook's 32-bit count, cannot express the request:
        // a smaller block than asked must never be handed out.
        OSLOG(64, "mem>>> a_sizetBytes is too large...%llu", (unsigned long long)a_u64Bytes);
    }
    else if (blHandOver && p->m_pfnalloc)
    {
        pv = p->m_pfnalloc((uint32_t)a_u64Bytes);
        eosmemtype = OS_MEMTYPE_DSM;
        u64Size = a_u64Bytes;
    }
    else if ((a_u32LogFlag & OS_MEMFLAG_VIRTUAL) == OS_MEMFLAG_VIRTUAL)
    {
        pv = WinVirtualAlloc(a_u64Bytes + OS_MEM_EXTRABYTES, &u64Size);
        eosmemtype = OS_MEMTYPE_VIRTUAL;
    }
    else if (p->m_u32Method == OS_MEMMETHOD_CALLOC)
    {
        pv = calloc(1, a_u64Bytes + OS_MEM_EXTRABYTES);
        eosmemtype = OS_MEMTYPE_MALLOC;
        u64Size = a_u64Bytes + OS_MEM_EXTRABYTES;
    }
    else if (p->m_u32Method == OS_MEMMETHOD_GLOBALALLOC)
    {
        pv = WinGlobalAlloc((a_u32LogFlag & (OS_MEMFLAG_MOVEABLE | OS_MEMFLAG_MOVEABLE2)) != 0, a_u64Bytes + OS_MEM_EXTRABYTES);
        eosmemtype = OS_MEMTYPE_GLOBALALLOC;
        u64Size = WinGlobalSize(pv);
    }
    else
    {
        OSLOG(64, "mem>>> unrecognized method...%d", (int)p->m_u32Method);
    }

    OsMemRecord *prec = nullptr;
    bool blOverflow = false;
    if (pv)
    {
        // A run-time block that its stripe could not take for want of room
        // goes to that stripe all the same, so that its release finds it
        // there.
        const int32_t iHome = a_blHome ? p->HomeFreeSlot(pv) : -1;
        if (iHome >= 0)
        {
            p->m_apvMem[iHome] = pv;
            prec = &p->m_posmemrecord[iHome];
            prec->pvMem = pv;
        }
        else
        {
            prec = p->Manage(OS_MEMTRACKER_ADD, nullptr, pv, nullptr, nullptr, nullptr);
        }
        if (prec)
        {
            prec->eosmemtype = eosmemtype;
            prec->u64Size = u64Size;
            prec->u64Offset = 0;
            prec->u64View = 0;
        }
        else
        {
            OSLOG(64, "mem>>> memory manager failed to allocate...");
            // Kept aside so that its release still frees it.
            if (p->m_pmapOverflow)
            {
                try
                {
                    (*p->m_pmapOverflow)[pv] = OsMemOverflow{eosmemtype, u64Size};
                    blOverflow = true;
                }
                catch (...)
                {
                }
            }
        }
        p->m_u64CB += u64Size;
        if (p->m_u64CB > p->m_u64PB)
        {
            p->m_u64PB = p->m_u64CB;
        }
    }
    else
    {
        // Nothing became live.
        p->m_i32CC--;
    }
    HeapCheck("mem>>> HeapValidate after allocation failed...", a_szFile, a_iLine);

    if (LogActive())
    {
        OSLOGAT(a_szFile, a_iLine, a_u32LogFlag & 0xFFFF, "mem>>> %c+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s", PlusMark(prec ? prec->eosmemtype : OS_MEMTYPE_NONE), pv, (int)u64Size, p->m_i32AC, p->m_i32FC, p->m_i32CC, (unsigned long long)p->m_u64CB, (unsigned long long)p->m_u64PB, a_szName ? a_szName : "");
    }

    if (pv && blHandOver)
    {
        // The block now belongs to another party.
        p->m_i32FC++;
        p->m_i32CC--;
        p->m_u64CB -= u64Size;
        if (LogActive())
        {
            OSLOGAT(a_szFile, a_iLine, a_u32LogFlag & 0xFFFF, "mem>>> %c-*  AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s", MinusMark(eosmemtype), pv, (int)u64Size, p->m_i32AC, p->m_i32FC, p->m_i32CC, (unsigned long long)p->m_u64CB, (unsigned long long)p->m_u64PB, a_szName ? a_szName : "");
        }
        if (prec)
        {
            p->Manage(OS_MEMTRACKER_REMOVE, prec, nullptr, nullptr, nullptr, nullptr);
        }
        else if (blOverflow)
        {
            p->m_pmapOverflow->erase(pv);
        }
    }

    if (!pv)
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> Error occurred here...");
        a_posmem->OsMemDump(nullptr);
        OsMemWriteReport("VplMemCrash.txt");
    }
    return pv;
}
} // namespace

void *COsMem::OsMemAlloc(uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(a_szFile, a_iLine);
        return nullptr;
    }
    if (a_u64Bytes == 0)
    {
        OSLOG(1, "mem>>> a_sizetBytes is 0...");
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> Error occurred here (we're going to keep going)...");
    }
    const bool blHandOver = (a_u32LogFlag & OS_MEMFLAG_HANDOVER) != 0;
    const bool blTooLarge = a_u64Bytes > UINT64_MAX - OS_MEM_EXTRABYTES;
    // Blocks of the run-time allocator are obtained before the lock: the
    // allocator is thread-safe, and only the table and counters need the lock.
    const bool blEarly = !blTooLarge && !blHandOver && (a_u32LogFlag & OS_MEMFLAG_VIRTUAL) != OS_MEMFLAG_VIRTUAL &&
                         (p->m_u32Method == OS_MEMMETHOD_CALLOC || (p->m_u32Method == OS_MEMMETHOD_GLOBALALLOC && !(a_u32LogFlag & (OS_MEMFLAG_MOVEABLE | OS_MEMFLAG_MOVEABLE2))));
    void *pv = nullptr;
    EOSMEMTYPE eosmemtype = OS_MEMTYPE_NONE;
    uint64_t u64Size = 0;
    bool blHome = false;
    if (blEarly)
    {
        pv = ZeroedAlloc(a_u64Bytes + OS_MEM_EXTRABYTES);
        eosmemtype = p->m_u32Method == OS_MEMMETHOD_CALLOC ? OS_MEMTYPE_MALLOC : OS_MEMTYPE_GLOBALALLOC;
        // A fresh run-time block is never a movable handle.
        u64Size = p->m_u32Method == OS_MEMMETHOD_CALLOC ? a_u64Bytes + OS_MEM_EXTRABYTES : (pv ? malloc_usable_size(pv) : 0);
        // Without lines to write or heap checks to make, the block needs only
        // its stripe of the table.
        blHome = pv && !LogActive();
        if (blHome && p->StripeAdd(pv, eosmemtype, u64Size, a_blThreadSafe))
        {
            return pv;
        }
    }
    return AllocTracked(this, p, a_u64Bytes, a_szFile, a_iLine, a_u32LogFlag, a_blThreadSafe, a_szName, blEarly, blTooLarge, blHandOver, blHome, pv, eosmemtype, u64Size);
}

namespace
{
// A block not found in its stripe as a run-time block, or any block while
// lines are written: the whole table. Out of line, as AllocTracked.
[[gnu::noinline]] void FreeTracked(COsMemImpl *p, void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, bool a_blHandOver,
                                    int *a_piWriteErrno = nullptr)
{
    const bool blHandOver = a_blHandOver;
    // Run-time blocks go back to the allocator after the lock is released.
    void *pvFreeAfter = nullptr;
    bool blGlobalAfter = false;
    auto fTracked = [&]() {
        CSpinHold hold(p, a_blThreadSafe, false);
        OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
        EOSMEMTYPE eosmemtype = OS_MEMTYPE_NONE;
        uint64_t u64Size = 0;
        const char *szName = "";
        if (prec)
        {
            eosmemtype = prec->eosmemtype;
            u64Size = prec->u64Size;
            szName = prec->szName;
        }
        else
        {
            const OsMemOverflow *posmemoverflow = nullptr;
            if (p->m_pmapOverflow)
            {
                auto it = p->m_pmapOverflow->find(a_pvMem);
                posmemoverflow = it != p->m_pmapOverflow->end() ? &it->second : nullptr;
            }
            if (!posmemoverflow)
            {
                // Zeroed blocks handed out before this manager existed.
                if (LooseFree(a_pvMem))
                {
                    return;
                }
                OSLOG(64, "mem>>> Can't find managed item...%p", a_pvMem);
                OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
                return;
            }
            eosmemtype = posmemoverflow->eosmemtype;
            u64Size = posmemoverflow->u64Size;
        }
        HeapCheck("mem>>> HeapValidate before free failed...", a_szFile, a_iLine);

        if (!blHandOver && eosmemtype == OS_MEMTYPE_DSM && !p->m_pfnfree)
        {
            // The block stays, and so do the counters that describe it.
            OSLOG(64, "mem>>> m_pfnfree is null...");
            return;
        }

        p->m_i32FC++;
        p->m_i32CC--;
        p->m_u64CB -= u64Size;
        if (LogActive())
        {
            OSLOGAT(a_szFile, a_iLine, a_u32LogFlag & 0xFFF, "mem>>> %c-%s AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s", MinusMark(eosmemtype), blHandOver ? "**" : "  ", a_pvMem, (unsigned long long)u64Size, p->m_i32AC, p->m_i32FC, p->m_i32CC, (unsigned long long)p->m_u64CB, (unsigned long long)p->m_u64PB, szName);
        }

        // Forget the block first, then release it.
        if (prec)
        {
            if (eosmemtype != OS_MEMTYPE_MAP || blHandOver)
            {
                p->Manage(OS_MEMTRACKER_REMOVE, prec, nullptr, nullptr, nullptr, nullptr);
            }
        }
        else
        {
            p->m_pmapOverflow->erase(a_pvMem);
        }
        if (blHandOver)
        {
            HeapCheck("mem>>> HeapValidate after free failed...", a_szFile, a_iLine);
            return;
        }
        switch (eosmemtype)
        {
        case OS_MEMTYPE_MALLOC:
            pvFreeAfter = a_pvMem;
            break;
        case OS_MEMTYPE_GLOBALALLOC:
            pvFreeAfter = a_pvMem;
            blGlobalAfter = true;
            break;
        case OS_MEMTYPE_VIRTUAL:
            WinVirtualFree(a_pvMem, u64Size);
            break;
        case OS_MEMTYPE_MAP:
            if (prec)
            {
                hold.CancelOff();
                const int iWriteErrno = OsMemSharedRelease(p, prec);
                if (a_piWriteErrno)
                {
                    *a_piWriteErrno = iWriteErrno;
                }
            }
            break;
        case OS_MEMTYPE_EXTERNAL:
            break;
        case OS_MEMTYPE_DSM:
            hold.CancelOff();
            p->m_pfnfree(a_pvMem);
            break;
        default:
            OSLOG(64, "mem>>> Unrecognized eosmemtype...%d", (int)eosmemtype);
            OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
            return;
        }
        HeapCheck("mem>>> HeapValidate after free failed...", a_szFile, a_iLine);
    };
    fTracked();
    if (pvFreeAfter && blGlobalAfter)
    {
        WinGlobalFree(pvFreeAfter);
    }
    else if (pvFreeAfter)
    {
        free(pvFreeAfter);
    }
}
} // namespace

void COsMem::OsMemFree(void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe)
{
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> Attempt to free a NULL value...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
        return;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(a_szFile, a_iLine);
        return;
    }
    const bool blHandOver = (a_u32LogFlag & OS_MEMFLAG_HANDOVER) != 0;
    if (blHandOver && !__atomic_load_n(&p->m_pfnfree, __ATOMIC_ACQUIRE))
    {
        OSLOG(4, "mem>>> freeing value given to us by another DLL...%p", a_pvMem);
        WinGlobalFree(a_pvMem);
        return;
    }

    // A run-time block found in its stripe needs no more of the table.
    EOSMEMTYPE eosmemtypeFast = OS_MEMTYPE_NONE;
    if (!blHandOver && !LogActive() && p->StripeRemove(a_pvMem, a_blThreadSafe, &eosmemtypeFast))
    {
        if (eosmemtypeFast == OS_MEMTYPE_GLOBALALLOC)
        {
            WinGlobalFree(a_pvMem);
        }
        else
        {
            free(a_pvMem);
        }
        return;
    }

    FreeTracked(p, a_pvMem, a_szFile, a_iLine, a_u32LogFlag, a_blThreadSafe, blHandOver);
}

EOSSTS COsMem::OsMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> Attempt to free a NULL value...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
        return OS_STS_BADARG;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(a_szFile, a_iLine);
        return OS_STS_FAILURE;
    }
    // Shared blocks live in the whole table, never in a stripe.
    int iWriteErrno = 0;
    FreeTracked(p, a_pvMem, a_szFile, a_iLine, OS_MEMFLAG_NORMAL, true, false, &iWriteErrno);
    if (iWriteErrno)
    {
        errno = iWriteErrno;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsMem::OsMemManageExternal(void *a_pvMem, uint64_t a_u64Bytes)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    CSpinHold hold(p, true);
    p->m_i32AC++;
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_ADD, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        // Not tracked: it is not live as far as the counters go.
        OSLOG(64, "mem>>> Manage failed...<%p>", a_pvMem);
        return OS_STS_FAILURE;
    }
    p->m_i32CC++;
    prec->eosmemtype = OS_MEMTYPE_EXTERNAL;
    prec->u64Size = a_u64Bytes;
    prec->u64Offset = 0;
    prec->u64View = 0;
    p->m_u64CB += a_u64Bytes;
    if (LogActive())
    {
        OSLOG(0x1100, "mem>>> e+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu", a_pvMem, (unsigned long long)a_u64Bytes, p->m_i32AC, p->m_i32FC, p->m_i32CC, (unsigned long long)p->m_u64CB, (unsigned long long)p->m_u64PB);
    }
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Foreign handles.
void COsMem::OsMemRelease(void *a_hMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe)
{
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> Attempt to free a NULL value...");
        return;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(a_szFile, a_iLine);
        return;
    }
    CSpinHold hold(p, a_blThreadSafe);
    if (LogActive())
    {
        OSLOGAT(a_szFile, a_iLine, a_u32LogFlag & 0xFFF, "mem>>> x   AD:%p ", a_hMem);
    }
    try
    {
        if (p->m_pfnfree)
        {
            p->m_pfnfree(a_hMem);
        }
        else
        {
            WinGlobalFree(a_hMem);
        }
    }
    catch (...)
    {
        OSLOG(64, "mem>>> Exception thrown during free...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
    }
}

void *COsMem::OsMemLock(void *a_hMem)
{
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> a_handle is null...");
        return nullptr;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return nullptr;
    }
    CSpinHold hold(p, true);
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_hMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        return p->m_pfnlock ? p->m_pfnlock(a_hMem) : WinGlobalLock(a_hMem);
    }
    switch (prec->eosmemtype)
    {
    case OS_MEMTYPE_GLOBALALLOC:
        return WinGlobalLock(a_hMem);
    case OS_MEMTYPE_DSM:
        if (!p->m_pfnlock)
        {
            OSLOG(64, "mem>>> m_pfnlock is null...");
            return nullptr;
        }
        return p->m_pfnlock(a_hMem);
    default:
        OSLOG(64, "mem>>> Unrecognized memtype...%d", (int)prec->eosmemtype);
        return nullptr;
    }
}

void COsMem::OsMemUnlock(void *a_hMem)
{
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> a_handle is null...");
        return;
    }
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return;
    }
    CSpinHold hold(p, true);
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_hMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        if (p->m_pfnunlock)
        {
            p->m_pfnunlock(a_hMem);
        }
        else
        {
            WinGlobalUnlock(a_hMem);
        }
        return;
    }
    switch (prec->eosmemtype)
    {
    case OS_MEMTYPE_GLOBALALLOC:
        WinGlobalUnlock(a_hMem);
        break;
    case OS_MEMTYPE_DSM:
        if (!p->m_pfnunlock)
        {
            OSLOG(64, "mem>>> m_pfnunlock is null...");
            break;
        }
        p->m_pfnunlock(a_hMem);
        break;
    default:
        OSLOG(64, "mem>>> Unrecognized memtype...%d", (int)prec->eosmemtype);
        break;
    }
}

EOSSTS COsMem::OsMemUseDsm(OsMemDsmAllocFunction a_pfnalloc, OsMemDsmFreeFunction a_pfnfree, OsMemDsmLockFunction a_pfnlock, OsMemDsmUnlockFunction a_pfnunlock)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    if (!a_pfnalloc || !a_pfnfree || !a_pfnlock || !a_pfnunlock)
    {
        OSLOG(1, "mem>>> null argument...");
        return OS_STS_FAILURE;
    }
    // ForceUseGlobalAlloc: section 1, tag 261.
    const bool blUse = strtol(OsMemCfgGetText(1, 261), nullptr, 0) == 1;
    if (blUse)
    {
        OSLOG(4, "mem>>> using DSM...");
    }
    else
    {
        OSLOG(4, "mem>>> not using DSM (using GlobalAlloc)...");
    }
    // The hooks are read under the lock, so they change under it too.
    CSpinHold hold(p, true);
    p->m_pfnalloc = blUse ? a_pfnalloc : nullptr;
    __atomic_store_n(&p->m_pfnfree, blUse ? a_pfnfree : nullptr, __ATOMIC_RELEASE);
    p->m_pfnlock = blUse ? a_pfnlock : nullptr;
    p->m_pfnunlock = blUse ? a_pfnunlock : nullptr;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Settings, protection and diagnostics.
EOSSTS COsMem::OsMemSetAccess(void *a_pvMem, EOSMEMACCESS a_eosmemaccess)
{
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    CSpinHold hold(p, true);
    OsMemRecord *prec = p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        OSLOG(64, "mem>>> SetAccess on unmanaged handle...");
        return OS_STS_FAILURE;
    }
    if (prec->eosmemtype != OS_MEMTYPE_VIRTUAL)
    {
        OSLOG(64, "mem>>> Unrecognized memtype...%d", (int)prec->eosmemtype);
        return OS_STS_FAILURE;
    }
    uint64_t u64Region = 0;
    if (!WinVirtualQuery(prec, &u64Region))
    {
        OSLOG(64, "mem>>> VirtualQuery failed...");
        return OS_STS_FAILURE;
    }
    int iProt = 0;
    switch (a_eosmemaccess)
    {
    case OS_MEMACCESS_READONLY:
        iProt = PROT_READ;
        break;
    case OS_MEMACCESS_READWRITE:
        iProt = PROT_READ | PROT_WRITE;
        break;
    default:
        OSLOG(64, "mem>>> Unrecognized a_eosmemaccess...%d", (int)a_eosmemaccess);
        return OS_STS_FAILURE;
    }
    if (mprotect(prec->pvMem, u64Region, iProt) != 0)
    {
        OSLOG(64, "mem>>> VirtualProtect failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

static void CopySettings(COsMemImpl *a_posmemimpl, const OsMemRecord *a_posmemrecord, OsMemSettings *a_posmemsettings)
{
    a_posmemsettings->i32Index = a_posmemimpl->SlotOf(a_posmemrecord);
    a_posmemsettings->pvMem = a_posmemrecord->pvMem;
    a_posmemsettings->eosmemtype = a_posmemrecord->eosmemtype;
    a_posmemsettings->u64Size = a_posmemrecord->u64Size;
    a_posmemsettings->u64Offset = a_posmemrecord->u64Offset;
    a_posmemsettings->u64View = a_posmemrecord->u64View;
    memcpy(a_posmemsettings->szName, a_posmemrecord->szName, sizeof(a_posmemsettings->szName));
    a_posmemsettings->szName[sizeof(a_posmemsettings->szName) - 1] = 0;
}

namespace
{
// The settings of the block found by address (a_szName NULL) or by name, under
// the manager's lock; a block not found is logged quietly or as a warning.
EOSSTS GetSettingsOf(COsMemImpl *a_posmemimpl, void *a_pvMem, const char *a_szName, OsMemSettings *a_posmemsettings, bool a_blQuiet)
{
    if (!a_posmemimpl)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    CSpinHold hold(a_posmemimpl, true);
    OsMemRecord *prec = a_szName ? a_posmemimpl->Manage(OS_MEMTRACKER_FINDNAME, nullptr, nullptr, nullptr, a_szName, nullptr)
                                 : a_posmemimpl->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, a_pvMem, nullptr, nullptr, nullptr);
    if (!prec)
    {
        if (a_szName && a_blQuiet)
        {
            OSLOG(4, "mem>>> Manage didn't find mapping (this is okay)...<%s>", a_szName);
        }
        else if (a_szName)
        {
            OSLOG(64, "mem>>> Manage didn't find mapping...<%s>", a_szName);
        }
        else if (a_blQuiet)
        {
            OSLOG(4, "mem>>> Manage didn't find mapping (this is okay)...%p", a_pvMem);
        }
        else
        {
            OSLOG(64, "mem>>> Manage didn't find mapping...%p", a_pvMem);
        }
        return OS_STS_FAILURE;
    }
    CopySettings(a_posmemimpl, prec, a_posmemsettings);
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS COsMem::OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, bool a_blQuiet)
{
    if (!a_posmemsettings)
    {
        OSLOG(64, "mem>>> a_posmemsettings is NULL...");
        return OS_STS_FAILURE;
    }
    memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> a_pvMem is NULL...");
        return OS_STS_FAILURE;
    }
    return GetSettingsOf(m_posmemimpl, a_pvMem, nullptr, a_posmemsettings, a_blQuiet);
}

EOSSTS COsMem::OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, bool a_blQuiet)
{
    if (!a_posmemsettings)
    {
        OSLOG(64, "mem>>> a_posmemsettings is NULL...");
        return OS_STS_FAILURE;
    }
    memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
    if (!a_szName)
    {
        OSLOG(64, "mem>>> a_szFile is NULL...");
        return OS_STS_FAILURE;
    }
    return GetSettingsOf(m_posmemimpl, nullptr, a_szName, a_posmemsettings, a_blQuiet);
}

void COsMem::OsMemDump(void *a_pvMem)
{
    static const char *const s_aszTypeNames[] = {"undefined", "malloc", "globalalloc", "virtual", "memorymap", "external", "dsm", "last"};
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return;
    }
    // No lock: the failure path of an allocation dumps while it holds it.
    OSLOG(4, "mem>>> OsMemDump begin...");
    for (int32_t i = 0; p->m_posmemrecord && i < OS_MEM_MAXRECORDS; i++)
    {
        const OsMemRecord *prec = &p->m_posmemrecord[i];
        void *pvEntry = p->m_apvMem[i];
        if (a_pvMem && pvEntry != a_pvMem)
        {
            continue;
        }
        if (!prec->eosmemtype && !prec->pvMem && !pvEntry && !prec->u64Size && !prec->u64Offset && !prec->u64View && !prec->hFile && !prec->hMapping && !prec->szName[0])
        {
            continue;
        }
        char szType[16];
        if (prec->eosmemtype >= OS_MEMTYPE_NONE && prec->eosmemtype <= OS_MEMTYPE_LAST)
        {
            SStrCpy(szType, sizeof(szType), s_aszTypeNames[prec->eosmemtype]);
        }
        else
        {
            SStrPrintf(szType, sizeof(szType), "?%d", (int)prec->eosmemtype);
        }
        OSLOG(4, "mem>>> %04d %12s %p(%p) s:%llu o:%llu v:%u f:%p m:%p <%s>", (int)i, szType, prec->pvMem, pvEntry, (unsigned long long)prec->u64Size, (unsigned long long)prec->u64Offset, (unsigned)prec->u64View, prec->hFile, prec->hMapping, prec->szName);
    }
    OSLOG(4, "mem>>> OsMemDump end...");
}

int32_t COsMem::OsMemHeapValidate(const char *a_szFile, int a_iLine)
{
    if (HeapCheckWanted() && !WinHeapValidateAll())
    {
        OSLOG(64, "mem>>> HeapValidate failed...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
    }
    return 1;
}

void *COsMem::OsMemVirtualReserve(uint64_t a_u64Bytes)
{
    return ::OsMemVirtualReserve(a_u64Bytes);
}

void COsMem::OsMemVirtualRelease(void *a_pvMem)
{
    ::OsMemVirtualRelease(a_pvMem);
}

void COsMem::CleanRam()
{
    OSLOG(1, "mem>>> CleanRam:  not run on 64-bit systems...");
}

EOSSTS COsMem::OsMemGetCounters(OsMemCounters *a_posmemcounters)
{
    if (!a_posmemcounters)
    {
        return OS_STS_BADARG;
    }
    memset(a_posmemcounters, 0, sizeof(*a_posmemcounters));
    COsMemImpl *p = m_posmemimpl;
    if (!p)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    CSpinHold hold(p, true);
    a_posmemcounters->u32Method = p->m_u32Method;
    a_posmemcounters->i32AC = p->m_i32AC;
    a_posmemcounters->i32CC = p->m_i32CC;
    a_posmemcounters->i32FC = p->m_i32FC;
    a_posmemcounters->u64CB = p->m_u64CB;
    a_posmemcounters->u64PB = p->m_u64PB;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The plain calls: forward to the process-wide manager.
void *OsMemAlloc(uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName)
{
    COsMem *posmem = g_posmem;
    if (posmem)
    {
        return posmem->OsMemAlloc(a_u64Bytes, a_szFile, a_iLine, a_u32LogFlag, a_blThreadSafe, a_szName);
    }
    // Modules allocate before the platform starts; they still get zeroed memory.
    return LooseAlloc(a_u64Bytes);
}

void OsMemFree(void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe)
{
    COsMem *posmem = g_posmem;
    if (posmem)
    {
        posmem->OsMemFree(a_pvMem, a_szFile, a_iLine, a_u32LogFlag, a_blThreadSafe);
        return;
    }
    if (!a_pvMem)
    {
        OSLOG(64, "mem>>> Attempt to free a NULL value...");
        OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
        return;
    }
    if (LooseFree(a_pvMem))
    {
        return;
    }
    if (a_u32LogFlag & OS_MEMFLAG_HANDOVER)
    {
        OSLOG(4, "mem>>> freeing value given to us by another DLL...%p", a_pvMem);
        WinGlobalFree(a_pvMem);
        return;
    }
    // Tracked by a manager that is gone, or never given out: leave it alone.
    OSLOG(64, "mem>>> Can't find managed item...%p", a_pvMem);
    OSLOGAT(a_szFile, a_iLine, 1, "mem>>> The error occurred here...");
}

void *OsMemQuickAlloc(uint64_t a_u64Bytes)
{
    return calloc(1, a_u64Bytes);
}

EOSSTS OsMemManageExternal(void *a_pvMem, uint64_t a_u64Bytes)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    return posmem->OsMemManageExternal(a_pvMem, a_u64Bytes);
}

void OsMemRelease(void *a_hMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe)
{
    COsMem *posmem = g_posmem;
    if (posmem)
    {
        posmem->OsMemRelease(a_hMem, a_szFile, a_iLine, a_u32LogFlag, a_blThreadSafe);
        return;
    }
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> Attempt to free a NULL value...");
        return;
    }
    if (LogActive())
    {
        OSLOGAT(a_szFile, a_iLine, a_u32LogFlag & 0xFFF, "mem>>> x   AD:%p ", a_hMem);
    }
    WinGlobalFree(a_hMem);
}

void *OsMemLock(void *a_hMem)
{
    COsMem *posmem = g_posmem;
    if (posmem)
    {
        return posmem->OsMemLock(a_hMem);
    }
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> a_handle is null...");
        return nullptr;
    }
    return WinGlobalLock(a_hMem);
}

void OsMemUnlock(void *a_hMem)
{
    COsMem *posmem = g_posmem;
    if (posmem)
    {
        posmem->OsMemUnlock(a_hMem);
        return;
    }
    if (!a_hMem)
    {
        OSLOG(64, "mem>>> a_handle is null...");
        return;
    }
    WinGlobalUnlock(a_hMem);
}

EOSSTS OsMemUseDsm(OsMemDsmAllocFunction a_pfnalloc, OsMemDsmFreeFunction a_pfnfree, OsMemDsmLockFunction a_pfnlock, OsMemDsmUnlockFunction a_pfnunlock)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    return posmem->OsMemUseDsm(a_pfnalloc, a_pfnfree, a_pfnlock, a_pfnunlock);
}

EOSSTS OsMemSetAccess(void *a_pvMem, EOSMEMACCESS a_eosmemaccess)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    return posmem->OsMemSetAccess(a_pvMem, a_eosmemaccess);
}

EOSSTS OsMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings, bool a_blQuiet)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        if (a_posmemsettings)
        {
            memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
        }
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    return posmem->OsMemGetSettings(a_pvMem, a_posmemsettings, a_blQuiet);
}

EOSSTS OsMemGetSettingsByName(const char *a_szName, OsMemSettings *a_posmemsettings, bool a_blQuiet)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        if (a_posmemsettings)
        {
            memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
        }
        LogNoImpl(nullptr, 0);
        return OS_STS_FAILURE;
    }
    return posmem->OsMemGetSettingsByName(a_szName, a_posmemsettings, a_blQuiet);
}

void OsMemDump(void *a_pvMem)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        LogNoImpl(nullptr, 0);
        return;
    }
    posmem->OsMemDump(a_pvMem);
}

int32_t OsMemHeapValidate(const char *a_szFile, int a_iLine)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        return 1;
    }
    return posmem->OsMemHeapValidate(a_szFile, a_iLine);
}

void *OsMemVirtualReserve(uint64_t a_u64Bytes)
{
    if (a_u64Bytes == 0)
    {
        OSLOG(64, "a_u64Size is 0...");
        return nullptr;
    }
    uint64_t u64Region = 0;
    if (!RoundToPages(a_u64Bytes, &u64Region))
    {
        return nullptr;
    }
    // Address space only: no access until the pages are committed.
    void *pv = mmap(nullptr, u64Region, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED)
    {
        return nullptr;
    }
    OsMemReservations &res = Reservations();
    try
    {
        std::lock_guard<std::mutex> lock(res.mutex);
        res.map[pv] = u64Region;
    }
    catch (...)
    {
        munmap(pv, u64Region);
        return nullptr;
    }
    return pv;
}

void OsMemVirtualRelease(void *a_pvMem)
{
    if (!a_pvMem)
    {
        return;
    }
    OsMemReservations &res = Reservations();
    uint64_t u64Region = 0;
    {
        std::lock_guard<std::mutex> lock(res.mutex);
        auto it = res.map.find(a_pvMem);
        if (it == res.map.end())
        {
            // Not a reserved region: unmapping a guess would tear down someone else's pages.
            OSLOG(64, "mem>>> VirtualFree failed...%p", a_pvMem);
            return;
        }
        u64Region = it->second;
        res.map.erase(it);
    }
    munmap(a_pvMem, u64Region);
}

EOSSTS OsMemGetCounters(OsMemCounters *a_posmemcounters)
{
    COsMem *posmem = g_posmem;
    if (!posmem)
    {
        if (a_posmemcounters)
        {
            memset(a_posmemcounters, 0, sizeof(*a_posmemcounters));
        }
        return OS_STS_FAILURE;
    }
    return posmem->OsMemGetCounters(a_posmemcounters);
}

void OsMemSetCfgReader(OsMemCfgReaderFunction a_pfnReader)
{
    s_pfnCfgReader.store(a_pfnReader);
}

const char *OsMemCfgGetText(int32_t a_i32Section, int32_t a_i32Tag)
{
    OsMemCfgReaderFunction pfn = s_pfnCfgReader.load();
    const char *sz = nullptr;
    if (pfn)
    {
        sz = pfn(a_i32Section, a_i32Tag);
    }
    else if (g_poscfg)
    {
        sz = g_poscfg->Get((uint32_t)a_i32Section, (uint32_t)a_i32Tag);
    }
    return sz ? sz : "";
}

bool OsMemLogActive()
{
    return LogActive();
}
