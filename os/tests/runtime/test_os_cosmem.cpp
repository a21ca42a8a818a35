/*
 * Tests the memory manager through its public calls and, in one case, through its table routine.
 * The fixture installs a capturing log and then a manager that publishes itself in g_posmem. Tests
 * allocate, release, lock or protect blocks and then compare three views of the result: the
 * counters, the per-block settings and the text of the log lines. Striped and unlogged tracking is
 * checked with threads and against a running sum. The report tests point the configuration at a
 * temporary folder and read the files back, some of them written by forked children whose address
 * space or limits differ from the parent's.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os_cosmemimpl.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
// Formats an address with %p as the expected log lines do, so that a test can search for one
// particular block. The text is built from the pointer value alone, which lets tests pass
// addresses that are already freed.
std::string Ptr(const void *a_pv)
{
    char sz[64];
    snprintf(sz, sizeof(sz), "%p", a_pv);
    return sz;
}

// Returns a snapshot by value, so that tests can keep one from before an action and compare. The
// check is an EXPECT because gtest's ASSERT macros need a function that returns void.
OsMemCounters Counters()
{
    OsMemCounters c;
    EXPECT_EQ(OsMemGetCounters(&c), OS_STS_SUCCESS);
    return c;
}

// Stops at the first byte that is not zero. A length of 0 answers true.
bool AllZero(const void *a_pv, uint64_t a_u64Bytes)
{
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pv);
    for (uint64_t u = 0; u < a_u64Bytes; u++)
    {
        if (pu8[u])
        {
            return false;
        }
    }
    return true;
}

// Whether the kernel lets us store into the byte: read() into a read-only page fails with EFAULT.
bool Writable(void *a_pv)
{
    int fd = open("/dev/zero", O_RDONLY);
    if (fd < 0)
    {
        return false;
    }
    // The probe really stores: when the page is writable, the first byte at a_pv becomes 0.
    // Callers must not count on the old value afterwards.
    ssize_t n = read(fd, a_pv, 1);
    // Saved before close(), which may set errno itself.
    int iErrno = errno;
    close(fd);
    // n == 1 is tested first because a successful read leaves an old errno in place. Of the
    // failures, EFAULT alone counts as not writable.
    return n == 1 || iErrno != EFAULT;
}

// Each test gets a fresh manager and a log that sees every line.
class OsMem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The log comes first so that it is already listening when the manager is built.
        m_plog = new LogCapture(0x201);
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the manager's destructor still writes a delete-object line and
        // needs the log. A test that has deleted the manager itself leaves nullptr here, which
        // delete accepts. The reader is reset so that a later test does not inherit this one's
        // settings.
        delete m_posmem;
        delete m_plog;
        OsMemSetCfgReader(nullptr);
    }
    LogCapture *m_plog = nullptr;
    COsMem *m_posmem = nullptr;
};
} // namespace

TEST_F(OsMem, ConstructionPublishesAndDestructionClears)
{
    EXPECT_EQ(g_posmem, m_posmem);
    OsMemCounters c = Counters();
    EXPECT_EQ(c.u32Method, OS_MEMMETHOD_GLOBALALLOC);
    EXPECT_EQ(c.i32AC, 0);
    EXPECT_EQ(c.i32CC, 0);
    EXPECT_EQ(c.i32FC, 0);
    EXPECT_EQ(c.u64CB, 0u);
    EXPECT_EQ(c.u64PB, 0u);

    // Fetched before the delete because the log line names the address of the inner object, not
    // that of m_posmem.
    void *pvImpl = m_posmem->GetImpl();
    delete m_posmem;
    // Cleared so that TearDown does not delete the manager a second time.
    m_posmem = nullptr;
    EXPECT_EQ(g_posmem, nullptr);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> addr:" + Ptr(pvImpl) + " delete-object"));
}

// One allocation and its release for each way a block is obtained.
TEST_F(OsMem, AllocAndFreeKeepCountersAndLines)
{
    // One row per way of obtaining a block; cMark is the letter that the log puts before the plus
    // or minus sign for that way.
    struct Case
    {
        uint32_t u32Method;
        uint32_t u32Flag;
        uint64_t u64Bytes;
        char cMark;
    };
    const uint64_t u64Page = (uint64_t)sysconf(_SC_PAGESIZE);
    // The virtual rows show rounding to pages. With 4096-byte pages, 100 bytes plus 64 spare make
    // 164 and take one page, 4096. Two full pages plus 64 make 8256 and take three pages, 12288.
    const Case acase[] = {
        {OS_MEMMETHOD_GLOBALALLOC, OS_MEMFLAG_NORMAL, 100, 'g'},
        {OS_MEMMETHOD_CALLOC, OS_MEMFLAG_NORMAL, 100, 'm'},
        {OS_MEMMETHOD_GLOBALALLOC, OS_MEMFLAG_VIRTUAL, 100, 'v'},
        {OS_MEMMETHOD_GLOBALALLOC, OS_MEMFLAG_VIRTUAL, 2 * u64Page, 'v'},
        {OS_MEMMETHOD_CALLOC, OS_MEMFLAG_NORMAL, 0, 'm'},
    };
    for (const Case &k : acase)
    {
        SCOPED_TRACE(std::string(1, k.cMark) + " " + std::to_string(k.u64Bytes));
        // The method is fixed when the manager is built, so each row needs its own. Fresh counters
        // also allow absolute values such as AC 1 below. The old manager goes first because its
        // destructor sets g_posmem to null.
        delete m_posmem;
        m_posmem = new COsMem(k.u32Method, 1);
        m_plog->Clear();

        uint8_t *pu8 = static_cast<uint8_t *>(OsMemAlloc(k.u64Bytes, "caller.cpp", 77, k.u32Flag, true, "CTest"));
        ASSERT_NE(pu8, nullptr);
        // Zeroed, with 64 spare bytes after the caller's bytes that may be written.
        EXPECT_TRUE(AllZero(pu8, k.u64Bytes + 64));
        memset(pu8, 0xA5, k.u64Bytes + 64);

        // The size that is counted depends on how the block was obtained. Calloc blocks count the
        // request plus 64, so a request of 0 counts 64; virtual blocks count whole pages; the
        // remaining kind counts what the heap really set aside.
        uint64_t u64Expected = k.u64Bytes + 64;
        if (k.u32Flag == OS_MEMFLAG_VIRTUAL)
        {
            u64Expected = (k.u64Bytes + 64 + u64Page - 1) / u64Page * u64Page;
        }
        else if (k.u32Method == OS_MEMMETHOD_GLOBALALLOC)
        {
            u64Expected = malloc_usable_size(pu8);
        }
        OsMemCounters c = Counters();
        EXPECT_EQ(c.i32AC, 1);
        EXPECT_EQ(c.i32CC, 1);
        EXPECT_EQ(c.i32FC, 0);
        EXPECT_EQ(c.u64CB, u64Expected);
        EXPECT_EQ(c.u64PB, u64Expected);
        char szPlus[256];
        snprintf(szPlus, sizeof(szPlus), "mem>>> %c+   AD:%p   SZ:%-9d  AC:1       FC:0       CC:1       CB:%-9llu  PB:%-9llu  FN:CTest", k.cMark, (void *)pu8, (int)u64Expected, (unsigned long long)u64Expected, (unsigned long long)u64Expected);
        // The number in front of an allocation line is the flag value passed in, printed in
        // decimal.
        EXPECT_TRUE(m_plog->Contains(std::to_string(k.u32Flag) + " " + szPlus)) << szPlus;
        EXPECT_EQ(m_plog->Contains("mem>>> a_sizetBytes is 0..."), k.u64Bytes == 0);

        OsMemSettings s;
        ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
        EXPECT_EQ(s.pvMem, pu8);
        EXPECT_EQ(s.u64Size, u64Expected);
        // The table was empty, so the first block lands in slot 0.
        EXPECT_EQ(s.i32Index, 0);

        OsMemFree(pu8, "caller.cpp", 78, k.u32Flag, true);
        c = Counters();
        EXPECT_EQ(c.i32AC, 1);
        EXPECT_EQ(c.i32CC, 0);
        EXPECT_EQ(c.i32FC, 1);
        EXPECT_EQ(c.u64CB, 0u);
        // The peak stays at its highest value after the release, while the current byte count
        // drops to 0.
        EXPECT_EQ(c.u64PB, u64Expected);
        char szMinus[256];
        // Release lines start with 256 in every row, the virtual ones included, unlike the
        // allocation lines, which carry the caller's flags.
        snprintf(szMinus, sizeof(szMinus), "256 mem>>> %c-   AD:%p   SZ:%-9llu  AC:1       FC:1       CC:0       CB:0          PB:%-9llu  FN:", k.cMark, (void *)pu8, (unsigned long long)u64Expected, (unsigned long long)u64Expected);
        EXPECT_TRUE(m_plog->Contains(szMinus)) << szMinus;
        // The last argument says that a miss is expected: true logs the miss as okay, false logs
        // it as an error. The freed address is only looked up, not read.
        EXPECT_EQ(OsMemGetSettings(pu8, &s, true), OS_STS_FAILURE);
    }
}

TEST_F(OsMem, SizeZeroWarnsAndGoesOn)
{
    // A request for 0 bytes still yields a block of its own, made up of the 64 spare bytes, and it
    // has to be released like any other.
    void *pv = OsMemAlloc(0, "caller.cpp", 5, OS_MEMFLAG_NORMAL, true, nullptr);
    ASSERT_NE(pv, nullptr);
    EXPECT_TRUE(m_plog->Contains("1 mem>>> a_sizetBytes is 0..."));
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Error occurred here (we're going to keep going)..."));
    EXPECT_TRUE(AllZero(pv, 64));
    OSMEMFREE(pv);
}

// The 2049th block is handed out untracked and its release still frees it.
TEST_F(OsMem, FullTableHandsOutBlockThatIsStillFreed)
{
    // Fills every slot of the table. The pointers are kept because the test later empties one
    // chosen slot and must release the rest at the end.
    std::vector<void *> vec;
    for (int i = 0; i < OS_MEM_MAXRECORDS; i++)
    {
        vec.push_back(OsMemAlloc(16, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr));
        ASSERT_NE(vec.back(), nullptr);
    }
    EXPECT_FALSE(m_plog->Contains("No free slots"));
    OsMemCounters cFull = Counters();

    void *pvExtra = OsMemAlloc(16, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr);
    ASSERT_NE(pvExtra, nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> No free slots..."));
    EXPECT_TRUE(m_plog->Contains("64 mem>>> memory manager failed to allocate..."));
    EXPECT_TRUE(m_plog->Contains("mem>>> .+   AD:" + Ptr(pvExtra)));
    EXPECT_TRUE(AllZero(pvExtra, 80));
    OsMemCounters c = Counters();
    // The block without a slot still counts as live, in number and in bytes. Its release must
    // therefore take the same amounts off again, or the final zero checks would fail.
    EXPECT_EQ(c.i32CC, OS_MEM_MAXRECORDS + 1);
    EXPECT_EQ(c.u64CB, cFull.u64CB + malloc_usable_size(pvExtra));

    // Cleared so that the search for the release line and the check for a missing item see only
    // what this one release writes.
    m_plog->Clear();
    OSMEMFREE(pvExtra);
    EXPECT_FALSE(m_plog->Contains("Can't find managed item"));
    EXPECT_TRUE(m_plog->Contains("mem>>> g-   AD:" + Ptr(pvExtra)));
    c = Counters();
    EXPECT_EQ(c.i32CC, OS_MEM_MAXRECORDS);
    EXPECT_EQ(c.u64CB, cFull.u64CB);

    // A freed slot takes the next block into the table again.
    OSMEMFREE(vec[100]);
    // Slot 100 is the only empty one at this point, so the new block has to be tracked under index
    // 100.
    void *pvAgain = OSMEMALLOC(16, nullptr);
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pvAgain, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.i32Index, 100);
    // Put back in place of the released pointer so that the loop below releases each block once.
    vec[100] = pvAgain;

    for (void *pv : vec)
    {
        OSMEMFREE(pv);
    }
    c = Counters();
    EXPECT_EQ(c.i32CC, 0);
    EXPECT_EQ(c.u64CB, 0u);
}

// Two kinds of bad release: an address that was already released, and one from plain malloc. Both
// must be logged and leave the counters as they were.
TEST_F(OsMem, DoubleAndForeignFreeReleaseNothing)
{
    void *pv = OSMEMALLOC(100, "CTest");
    OSMEMFREE(pv);
    OsMemCounters cBefore = Counters();
    m_plog->Clear();

    OsMemFree(pv, "caller.cpp", 9, OS_MEMFLAG_NORMAL, true);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Can't find managed item..." + Ptr(pv)));
    EXPECT_TRUE(m_plog->Contains("1 mem>>> The error occurred here..."));

    // A pointer the manager never gave out stays allocated and usable.
    char *szForeign = static_cast<char *>(malloc(32));
    // Text is stored so that the test can tell afterwards whether the block was touched.
    strcpy(szForeign, "still mine");
    OSMEMFREE(szForeign);
    EXPECT_TRUE(m_plog->Contains("mem>>> Can't find managed item..." + Ptr(szForeign)));
    EXPECT_STREQ(szForeign, "still mine");
    // This free is valid only because the manager left the block alone; had OSMEMFREE released it,
    // this would be a double free.
    free(szForeign);

    OsMemCounters c = Counters();
    EXPECT_EQ(c.i32FC, cBefore.i32FC);
    EXPECT_EQ(c.i32CC, cBefore.i32CC);
    EXPECT_EQ(c.u64CB, cBefore.u64CB);
}

TEST_F(OsMem, NullFreeLogsAndChangesNothing)
{
    OsMemCounters cBefore = Counters();
    OsMemFree(nullptr, "caller.cpp", 11, OS_MEMFLAG_NORMAL, true);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Attempt to free a NULL value..."));
    EXPECT_TRUE(m_plog->Contains("1 mem>>> The error occurred here..."));
    OsMemCounters c = Counters();
    EXPECT_EQ(c.i32FC, cBefore.i32FC);
    EXPECT_EQ(c.i32CC, cBefore.i32CC);
}

TEST_F(OsMem, HandOverLeavesTheTable)
{
    // A live block keeps the counters away from zero, so that the checks below compare against
    // real amounts and not against an empty table.
    void *pvKeep = OSMEMALLOC(10, nullptr);
    OsMemCounters cBefore = Counters();
    const uint32_t u32Flag = OS_MEMFLAG_NORMAL | OS_MEMFLAG_HANDOVER;
    void *pv = OsMemAlloc(100, "caller.cpp", 12, u32Flag, true, "CGift");
    ASSERT_NE(pv, nullptr);
    EXPECT_TRUE(m_plog->Contains(std::to_string(u32Flag) + " mem>>> g+   AD:" + Ptr(pv)));
    EXPECT_TRUE(m_plog->Contains(std::to_string(u32Flag) + " mem>>> g-*  AD:" + Ptr(pv)));
    OsMemCounters c = Counters();
    // One call counts as both an allocation and a release: AC and FC each rise by 1, CC and CB
    // stay. That matches the two log lines, g+ and g-*, written for the same address.
    EXPECT_EQ(c.i32AC, cBefore.i32AC + 1);
    EXPECT_EQ(c.i32FC, cBefore.i32FC + 1);
    EXPECT_EQ(c.i32CC, cBefore.i32CC);
    EXPECT_EQ(c.u64CB, cBefore.u64CB);
    OsMemSettings s;
    EXPECT_EQ(OsMemGetSettings(pv, &s, true), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> Manage didn't find mapping (this is okay)..." + Ptr(pv)));

    // Whoever received it gives it back with the same bit.
    OsMemFree(pv, "caller.cpp", 13, u32Flag, true);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> freeing value given to us by another DLL..." + Ptr(pv)));
    OSMEMFREE(pvKeep);
}

TEST_F(OsMem, SetAccessProtectsOnlyVirtualBlocks)
{
    void *pvNormal = OSMEMALLOC(100, nullptr);
    // Access can be changed for virtual blocks only. The number in the message is the type of the
    // block: 2 for this normal one.
    EXPECT_EQ(OsMemSetAccess(pvNormal, OS_MEMACCESS_READONLY), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized memtype...2"));

    int iLocal = 0;
    EXPECT_EQ(OsMemSetAccess(&iLocal, OS_MEMACCESS_READONLY), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> SetAccess on unmanaged handle..."));

    uint8_t *pu8 = static_cast<uint8_t *>(OsMemAlloc(5000, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true, nullptr));
    ASSERT_NE(pu8, nullptr);
    // 3 is outside the accepted access values. The call must refuse it and leave the block
    // writable, since the store below depends on that.
    EXPECT_EQ(OsMemSetAccess(pu8, (EOSMEMACCESS)3), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized a_eosmemaccess...3"));

    // Written while the block is still writable, to prove below that changing the protection keeps
    // the contents.
    pu8[10] = 7;
    ASSERT_EQ(OsMemSetAccess(pu8, OS_MEMACCESS_READONLY), OS_STS_SUCCESS);
    EXPECT_EQ(pu8[10], 7);
    EXPECT_FALSE(Writable(pu8));
    // 5000 bytes plus 64 spare end at byte 5063, which lies in the second 4096-byte page. Testing
    // the first and the last byte shows that the whole block is protected, not just its first
    // page.
    EXPECT_FALSE(Writable(pu8 + 5000 + 63));

    // A store really faults: try it in a child.
    fflush(nullptr);
    // The streams are flushed beforehand because fork copies unwritten buffers into the child. The
    // store happens in the child so that the fault does not end the test program.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Restores the default action, so that a handler installed earlier cannot swallow the
        // fault.
        signal(SIGSEGV, SIG_DFL);
        pu8[0] = 1;
        // Reached only if the store went through. _exit leaves without running the exit handlers
        // copied from the parent.
        _exit(0);
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    // Accepts death by SIGSEGV or a nonzero exit code. Exit 0 means the write succeeded, and fails
    // the check.
    EXPECT_TRUE((WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGSEGV) || (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) != 0)) << iStatus;

    ASSERT_EQ(OsMemSetAccess(pu8, OS_MEMACCESS_READWRITE), OS_STS_SUCCESS);
    EXPECT_TRUE(Writable(pu8));
    pu8[0] = 1;
    OSMEMFREE(pu8);
    OSMEMFREE(pvNormal);
}

TEST_F(OsMem, LockFindsHandlesAndFallsBack)
{
    // Unknown to the manager: global-memory lock of a fixed block is the block itself.
    char *szForeign = static_cast<char *>(malloc(16));
    // An address unknown to the manager is returned unchanged, so code can lock any pointer
    // without asking first where it came from.
    EXPECT_EQ(OsMemLock(szForeign), szForeign);
    OsMemUnlock(szForeign);
    free(szForeign);

    // A movable block answers a handle; the lock gives the zeroed data.
    void *h = OsMemAlloc(200, __FILE__, __LINE__, OS_MEMFLAG_NORMAL | OS_MEMFLAG_MOVEABLE, true, "CHandle");
    ASSERT_NE(h, nullptr);
    uint8_t *pu8 = static_cast<uint8_t *>(OsMemLock(h));
    ASSERT_NE(pu8, nullptr);
    // For a movable block the handle and the data are different addresses. Callers read and write
    // through the locked pointer but release the handle.
    EXPECT_NE((void *)pu8, h);
    EXPECT_TRUE(AllZero(pu8, 264));
    memset(pu8, 1, 264);
    OsMemUnlock(h);
    OsMemCounters c = Counters();
    // The counted size is that of the data block: malloc_usable_size is applied to the locked
    // pointer, not to h.
    EXPECT_EQ(c.u64CB, malloc_usable_size(pu8));
    OsMemFree(h, __FILE__, __LINE__, OS_MEMFLAG_NORMAL | OS_MEMFLAG_MOVEABLE, true);
    EXPECT_EQ(Counters().u64CB, 0u);

    EXPECT_EQ(OsMemLock(nullptr), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_handle is null..."));

    // A tracked block of another kind has nothing to lock.
    void *pvVirtual = OsMemAlloc(10, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true, nullptr);
    // Locking a virtual block answers null although its address is usable as it stands. Callers
    // must not lock blocks of this kind.
    EXPECT_EQ(OsMemLock(pvVirtual), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized memtype...3"));
    OsMemFree(pvVirtual, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
}

TEST_F(OsMem, ReleaseFreesForeignHandles)
{
    // There is no free() for this block here, because OsMemRelease frees memory that the manager
    // does not track. The 0x200 passed as flags shows up as 512 in the log line, and FC stays 0
    // because such a release is not counted.
    void *pv = malloc(40);
    OsMemRelease(pv, "caller.cpp", 20, 0x200, true);
    EXPECT_TRUE(m_plog->Contains("512 mem>>> x   AD:" + Ptr(pv) + " "));
    OsMemRelease(nullptr, "caller.cpp", 21, 0x200, true);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Attempt to free a NULL value..."));
    EXPECT_EQ(Counters().i32FC, 0);
}

namespace
{
int s_iDsmAllocs = 0;
int s_iDsmFrees = 0;
int s_iDsmLocks = 0;
void *DsmAlloc(uint32_t a_u32Bytes)
{
    s_iDsmAllocs++;
    // Hands out ordinary heap memory, so DsmFree can use free() on it.
    return calloc(1, a_u32Bytes);
}
void DsmFree(void *a_h)
{
    s_iDsmFrees++;
    free(a_h);
}
void *DsmLock(void *a_h)
{
    // Handle and data are the same address here, so a lock returns its argument with or without
    // hooks. Only this count tells the two paths apart.
    s_iDsmLocks++;
    return a_h;
}
void DsmUnlock(void *)
{
}
const char *s_szForceUseGlobalAlloc = "";
// Answers a single setting, section 1 tag 261, with the text the test has chosen. Any other
// request gets nullptr.
const char *CfgReader(int32_t a_i32Section, int32_t a_i32Tag)
{
    return (a_i32Section == 1 && a_i32Tag == 261) ? s_szForceUseGlobalAlloc : nullptr;
}
} // namespace

TEST_F(OsMem, DsmHooksFollowForceUseGlobalAlloc)
{
    // A set that lacks the release function is refused, and the call reports failure.
    EXPECT_EQ(OsMemUseDsm(DsmAlloc, nullptr, DsmLock, DsmUnlock), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("1 mem>>> null argument..."));

    // No configuration store yet: empty text, so global memory.
    EXPECT_EQ(OsMemUseDsm(DsmAlloc, DsmFree, DsmLock, DsmUnlock), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> not using DSM (using GlobalAlloc)..."));

    struct Case
    {
        const char *szValue;
        bool blUse;
    };
    // The text is read as a number, in decimal or hexadecimal: 1 and 0x1 both switch the hooks on,
    // while 2 does not.
    const Case acase[] = {{"1", true}, {"0x1", true}, {"2", false}, {"", false}};
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szValue);
        // The setting has to be in place before OsMemUseDsm runs, because that call decides and
        // logs at once whether the hooks are used.
        s_szForceUseGlobalAlloc = k.szValue;
        OsMemSetCfgReader(CfgReader);
        m_plog->Clear();
        s_iDsmAllocs = s_iDsmFrees = s_iDsmLocks = 0;
        // Success is returned whether or not the hooks end up in use, so the log line is what
        // shows the decision.
        ASSERT_EQ(OsMemUseDsm(DsmAlloc, DsmFree, DsmLock, DsmUnlock), OS_STS_SUCCESS);
        EXPECT_EQ(m_plog->Contains("4 mem>>> using DSM..."), k.blUse);

        const uint32_t u32Flag = OS_MEMFLAG_NORMAL | OS_MEMFLAG_HANDOVER;
        void *pv = OsMemAlloc(50, __FILE__, __LINE__, u32Flag, true, nullptr);
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ(s_iDsmAllocs, k.blUse ? 1 : 0);
        // With hooks the line shows the letter d and the plain request of 50, without spare bytes.
        // Without them it shows g, and the size is left unchecked because it depends on the heap.
        EXPECT_TRUE(m_plog->Contains(std::string("mem>>> ") + (k.blUse ? "d" : "g") + "-*  AD:" + Ptr(pv) + "   SZ:" + (k.blUse ? "50 " : "")));

        // A handle the manager does not hold goes to the hook when there is one.
        EXPECT_EQ(OsMemLock(pv), pv);
        EXPECT_EQ(s_iDsmLocks, k.blUse ? 1 : 0);
        // Goes to DsmFree when hooks are in use and to the ordinary release otherwise. Either way
        // the block is gone, so each round starts without leftovers.
        OsMemRelease(pv, __FILE__, __LINE__, 0x200, true);
        EXPECT_EQ(s_iDsmFrees, k.blUse ? 1 : 0);
    }
    EXPECT_EQ(Counters().i32CC, 0);
}

TEST_F(OsMem, ManageExternalRecordsWithoutOwning)
{
    // A buffer on the stack: the manager may record it and count its bytes, but must not free it.
    // The size is taken as given, 300, with no spare bytes added.
    char acBuffer[300];
    EXPECT_EQ(OsMemManageExternal(acBuffer, sizeof(acBuffer)), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4352 mem>>> e+   AD:" + Ptr(acBuffer) + "   SZ:300      "));
    OsMemCounters c = Counters();
    EXPECT_EQ(c.i32AC, 1);
    EXPECT_EQ(c.i32CC, 1);
    EXPECT_EQ(c.u64CB, 300u);
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(acBuffer, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.eosmemtype, OS_MEMTYPE_EXTERNAL);

    // Drops the record and lowers the counters. The memory itself stays with this function.
    OSMEMFREE(acBuffer);
    EXPECT_TRUE(m_plog->Contains("mem>>> e-   AD:" + Ptr(acBuffer)));
    c = Counters();
    EXPECT_EQ(c.i32CC, 0);
    EXPECT_EQ(c.u64CB, 0u);

    EXPECT_EQ(OsMemManageExternal(nullptr, 10), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Manage failed...<" + Ptr(nullptr) + ">"));
    EXPECT_EQ(Counters().i32CC, 0);
}

TEST_F(OsMem, FailedAllocationLeavesATrace)
{
    // Takes slot 0 of the empty table, which gives the dump a known entry, 0000, to look for.
    void *pvKeep = OSMEMALLOC(10, "CKeep");
    OsMemCounters cBefore = Counters();
    m_plog->Clear();
    struct Case
    {
        uint64_t u64Bytes;
        uint32_t u32Flag;
    };
    // An impossible mapping, and a count the spare bytes would wrap.
    const Case acase[] = {{1ull << 60, OS_MEMFLAG_VIRTUAL}, {UINT64_MAX - 10, OS_MEMFLAG_NORMAL}};
    // Adding the 64 spare bytes to UINT64_MAX - 10 would wrap to 53, so a huge request would turn
    // into a tiny block. It has to be refused before the sum is used. The other row passes the
    // size check and fails when the mapping is made.
    for (const Case &k : acase)
    {
        EXPECT_EQ(OsMemAlloc(k.u64Bytes, "caller.cpp", 30, k.u32Flag, true, "CHuge"), nullptr);
    }
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_sizetBytes is too large..."));
    EXPECT_EQ(m_plog->Count("64 mem>>> Error occurred here..."), 2u);
    // Both failures dump the table, the refused size as well as the failed mapping.
    EXPECT_EQ(m_plog->Count("4 mem>>> OsMemDump begin..."), 2u);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> 0000  globalalloc " + Ptr(pvKeep) + "(" + Ptr(pvKeep) + ") s:"));
    EXPECT_TRUE(m_plog->Contains("4 mem>>> OsMemDump end..."));
    OsMemCounters c = Counters();
    // Failed calls raise AC by one each but leave CC and CB alone. AC therefore counts attempts,
    // and AC minus FC equals CC only while no allocation has failed.
    EXPECT_EQ(c.i32AC, cBefore.i32AC + 2);
    EXPECT_EQ(c.i32CC, cBefore.i32CC);
    EXPECT_EQ(c.u64CB, cBefore.u64CB);
    OSMEMFREE(pvKeep);

    delete m_posmem;
    // An unknown method does not stop the manager from being built. The first allocation is what
    // reports it and returns null.
    m_posmem = new COsMem(7, 1);
    EXPECT_EQ(OSMEMALLOC(10, nullptr), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> unrecognized method...7"));
    EXPECT_EQ(Counters().i32CC, 0);
}

TEST_F(OsMem, SettingsRefuseBadArguments)
{
    OsMemSettings s;
    // Filled with 0xFF so that a null pvMem afterwards proves that the failing call cleared the
    // result and did not just leave it alone.
    memset(&s, 0xFF, sizeof(s));
    EXPECT_EQ(OsMemGetSettings(nullptr, &s, false), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_pvMem is NULL..."));
    EXPECT_EQ(s.pvMem, nullptr);
    EXPECT_EQ(OsMemGetSettings(&s, nullptr, false), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_posmemsettings is NULL..."));
    // The address of s serves as a pointer that is valid but not tracked.
    EXPECT_EQ(OsMemGetSettings(&s, &s, false), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Manage didn't find mapping..." + Ptr(&s)));
    EXPECT_EQ(OsMemGetSettingsByName(nullptr, &s, false), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_szFile is NULL..."));
    EXPECT_EQ(OsMemGetSettingsByName("/tmp/none", &s, true), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> Manage didn't find mapping (this is okay)...</tmp/none>"));
    EXPECT_EQ(OsMemGetSettingsByName("/tmp/none", &s, false), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Manage didn't find mapping...</tmp/none>"));
}

// The table operations that shared and per-thread blocks build on.
TEST_F(OsMem, TableOperations)
{
    COsMemImpl *p = m_posmem->GetImpl();
    ASSERT_NE(p, nullptr);
    int a[4];
    // The test calls Manage directly and therefore holds the table lock itself, for the whole
    // sequence, until the matching unlock.
    OsSyncSpinLock(&p->m_u64Lock);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_ADD, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // Only the addresses of the array elements matter; the table does not need them to be heap
    // blocks.
    OsMemRecord *prec0 = p->Manage(OS_MEMTRACKER_ADD, nullptr, &a[0], nullptr, nullptr, nullptr);
    OsMemRecord *prec1 = p->Manage(OS_MEMTRACKER_ADD, nullptr, &a[1], nullptr, nullptr, nullptr);
    ASSERT_TRUE(prec0 && prec1);
    // Slots are handed out from the lowest free one, so the second entry gets slot 1.
    EXPECT_EQ(p->SlotOf(prec1), 1);
    // The records were added without a name, so the test writes the names into them directly. Both
    // begin with :block: and differ after it, which the prefix search below needs.
    SStrCpy(prec0->szName, sizeof(prec0->szName), ":block:1f:");
    SStrCpy(prec1->szName, sizeof(prec1->szName), ":block:2e:");
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, &a[1], nullptr, nullptr, nullptr), prec1);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDNAME, nullptr, nullptr, nullptr, ":block:2e:", nullptr), prec1);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDNAME, nullptr, nullptr, nullptr, "", nullptr), nullptr);
    // The cursor is both input and output. The search starts at the slot it holds and leaves it on
    // the slot that matched, so the caller must add 1 before going on, or the same record is found
    // again. A search that finds nothing leaves it at OS_MEM_MAXRECORDS.
    int32_t i32Cursor = 0;
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDNEXTNAME, nullptr, nullptr, nullptr, ":block:", &i32Cursor), prec0);
    EXPECT_EQ(i32Cursor, 0);
    i32Cursor++;
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDNEXTNAME, nullptr, nullptr, nullptr, ":block:", &i32Cursor), prec1);
    i32Cursor++;
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDNEXTNAME, nullptr, nullptr, nullptr, ":block:", &i32Cursor), nullptr);
    EXPECT_EQ(i32Cursor, OS_MEM_MAXRECORDS);
    // Replacing changes the address inside the existing record. The same record comes back, and it
    // is then found under the new address.
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_REPLACE, nullptr, &a[1], &a[2], nullptr, nullptr), prec1);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_FINDADDRESS, nullptr, &a[2], nullptr, nullptr, nullptr), prec1);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_REPLACE, nullptr, &a[3], &a[1], nullptr, nullptr), nullptr);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_REMOVE, nullptr, &a[3], nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(p->Manage((EOSMEMTRACKER)9, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // A record can be removed by handing in the record itself or by its address. Removal empties
    // both the name and the address entry of the slot.
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_REMOVE, prec0, nullptr, nullptr, nullptr, nullptr), prec0);
    EXPECT_EQ(p->Manage(OS_MEMTRACKER_REMOVE, nullptr, &a[2], nullptr, nullptr, nullptr), prec1);
    EXPECT_EQ(prec1->szName[0], 0);
    EXPECT_EQ(p->m_apvMem[1], nullptr);
    OsSyncSpinUnlock(&p->m_u64Lock);
    // The two lines come from the replace and the remove of a[3], which was not in the table. A
    // lookup of a null address returns null without writing this line.
    EXPECT_EQ(m_plog->Count("64 mem>>> Failed to find address..."), 2u);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized a_eosmemtracker...9"));
}

TEST_F(OsMem, VirtualReserveAndOddCalls)
{
    EXPECT_EQ(OsMemVirtualReserve(0), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 a_u64Size is 0..."));
    // The size is not a multiple of the page size. The result must still start on a page boundary,
    // which mprotect requires of its address.
    void *pv = OsMemVirtualReserve(100000);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ((uintptr_t)pv % (uintptr_t)sysconf(_SC_PAGESIZE), 0u);
    // Reserved, not committed: no access until someone commits it.
    EXPECT_EQ(mprotect(pv, 4096, PROT_READ | PROT_WRITE), 0);
    // Only the first 4096 bytes were opened by the mprotect call above; the store must stay within
    // them.
    static_cast<char *>(pv)[0] = 1;
    OsMemVirtualRelease(pv);
    OsMemVirtualRelease(nullptr);
    int iLocal = 0;
    // An address that was not reserved must produce a log line and leave the stack variable's page
    // mapped.
    OsMemVirtualRelease(&iLocal);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> VirtualFree failed..." + Ptr(&iLocal)));

    m_posmem->CleanRam();
    EXPECT_TRUE(m_plog->Contains("1 mem>>> CleanRam:  not run on 64-bit systems..."));

    // glibc offers no heap walk: the check passes quietly even when asked for.
    g_poslog->SetLevel(0x200);
    // 1 is the answer for a passed check.
    EXPECT_EQ(OsMemHeapValidate(__FILE__, __LINE__), 1);
    void *pvBlock = OSMEMALLOC(10, nullptr);
    OSMEMFREE(pvBlock);
    EXPECT_FALSE(m_plog->Contains("HeapValidate"));
}

namespace
{
// A type whose constructor takes an argument, to show that OsMemNew passes arguments on. The array
// only gives the type some size for the log line.
struct CSample
{
    explicit CSample(int a_i) : m_i(a_i) {}
    int m_i;
    char m_ac[36];
};
} // namespace

TEST_F(OsMem, NewAndDeleteLogTheirLines)
{
    CSample *p = OsMemNew(CSample, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_i, 5);
    char sz[128];
    snprintf(sz, sizeof(sz), "4 mem>>> addr:%p  size:%7d  new CSample", (void *)p, (int)sizeof(CSample));
    EXPECT_TRUE(m_plog->Contains(sz)) << sz;
    // Built before the delete because the macro sets p to null, after which the address could no
    // longer be printed.
    const std::string strDelete = "4 mem>>> addr:" + Ptr(p) + " delete-object";
    OsMemDelete(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(m_plog->Contains(strDelete));
    // p is null by now. A second delete must do nothing, so the line count stays at 1.
    OsMemDelete(p);
    EXPECT_EQ(m_plog->Count("delete-object"), 1u);
}

TEST_F(OsMem, ConcurrentAllocFreeKeepsCounters)
{
    const int iThreads = 8;
    const int iRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++)
    {
        // iThreads and iRounds are constants known at compile time, so the lambda may use them
        // without capturing them. Only t has to be copied in, since it changes while the threads
        // start.
        threads.emplace_back([t] {
            void *apv[4] = {};
            for (int i = 0; i < iRounds; i++)
            {
                // A reference into the array, so that the new pointer replaces the old one in
                // place. Each thread keeps at most four blocks, and from round 4 on it releases
                // one before it allocates the next.
                void *&pv = apv[i % 4];
                if (pv)
                {
                    OSMEMFREE(pv);
                }
                pv = OsMemAlloc(16 + (uint64_t)(i % 7) * 100, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr);
                static_cast<uint8_t *>(pv)[0] = (uint8_t)t;
            }
            for (void *pv : apv)
            {
                OSMEMFREE(pv);
            }
        });
    }
    for (auto &th : threads)
    {
        th.join();
    }
    OsMemCounters c = Counters();
    // 8 threads with 2000 rounds make 16000 allocations. The releases match because the last loop
    // in each thread returns the four blocks still held.
    EXPECT_EQ(c.i32AC, iThreads * iRounds);
    EXPECT_EQ(c.i32FC, iThreads * iRounds);
    EXPECT_EQ(c.i32CC, 0);
    EXPECT_EQ(c.u64CB, 0u);
    EXPECT_GT(c.u64PB, 0u);
    EXPECT_FALSE(m_plog->Contains("Can't find managed item"));
}

// Without a log to write, run-time blocks are tracked in their stripe of the
// table only; readers of the whole table run beside them and always find
// counts that agree with each other.
TEST_F(OsMem, StripedTrackingUnderThreadsAgreesWithTableReaders)
{
    // The totals at the end are compared as differences from this snapshot.
    const OsMemCounters cBefore = Counters();
    g_poslog->SetLevel(0);
    const int iThreads = 8;
    const int iRounds = 4000;
    // Starts at the number of threads, and each worker lowers it as its last step. The reader uses
    // it to know when to stop.
    std::atomic<int> iRunning{iThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++)
    {
        threads.emplace_back([t, &iRunning] {
            void *apv[8] = {};
            for (int i = 0; i < iRounds; i++)
            {
                void *&pv = apv[i % 8];
                if (pv)
                {
                    OSMEMFREE(pv);
                }
                const uint64_t u64Bytes = 16 + (uint64_t)(i % 5) * 40;
                pv = OsMemAlloc(u64Bytes, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr);
                ASSERT_NE(pv, nullptr);
                ASSERT_TRUE(AllZero(pv, u64Bytes));
                // Leaves nonzero bytes behind, a different value for each thread. A reused block
                // that was not cleared would then fail the AllZero check above.
                memset(pv, 0xA0 + t, u64Bytes);
            }
            for (void *pv : apv)
            {
                OSMEMFREE(pv);
            }
            iRunning--;
        });
    }
    int iReads = 0;
    std::thread reader([&] {
        OsMemSettings s;
        // The second condition makes sure that at least one read takes place even if all workers
        // finish before this thread starts.
        while (iRunning.load() > 0 || iReads == 0)
        {
            OsMemCounters c;
            ASSERT_EQ(OsMemGetCounters(&c), OS_STS_SUCCESS);
            // Holds only if all three numbers belong to the same moment. A sum over stripes that
            // change during the reading would break it.
            EXPECT_EQ(c.i32AC - c.i32FC, c.i32CC);
            EXPECT_LE(c.u64CB, c.u64PB);
            // No block carries this name, so the lookup has to go through the whole table while
            // the workers change it.
            EXPECT_EQ(OsMemGetSettingsByName("/none/of/these", &s, true), OS_STS_FAILURE);
            iReads++;
        }
    });
    // The workers are joined first: once they are done the running count is 0, and the reader
    // leaves its loop by itself.
    for (auto &th : threads)
    {
        th.join();
    }
    reader.join();
    g_poslog->SetLevel(0x201);
    const OsMemCounters c = Counters();
    EXPECT_EQ(c.i32AC - cBefore.i32AC, iThreads * iRounds);
    EXPECT_EQ(c.i32FC - cBefore.i32FC, iThreads * iRounds);
    EXPECT_EQ(c.i32CC, cBefore.i32CC);
    EXPECT_EQ(c.u64CB, cBefore.u64CB);
    EXPECT_GT(c.u64PB, cBefore.u64CB);
    EXPECT_FALSE(m_plog->Contains("Can't find managed item"));
}

// The peak is the highest live byte count any allocation reached, also when
// blocks come and go without the log (the path that enters a block in its
// stripe only) and when an outside block lifts the live bytes above the peak.
// A recorded mix of allocations and releases is checked against a running sum.
TEST_F(OsMem, ThePeakIsExactOverAnyMixOfBlocks)
{
    // Runs the same sequence with and without the thread-safe argument; both ways must arrive at
    // the same counts.
    for (const bool blThreadSafe : {true, false})
    {
        SCOPED_TRACE(blThreadSafe ? "thread-safe" : "unlocked");
        delete m_posmem;
        // With this method a block counts exactly its request plus the spare bytes, so the test
        // can predict the sum. The other method counts what the heap set aside, which cannot be
        // computed here.
        m_posmem = new COsMem(OS_MEMMETHOD_CALLOC, 1);
        g_poslog->SetLevel(0);
        std::vector<std::pair<void *, uint64_t>> vecLive;
        uint64_t u64CB = 0;
        uint64_t u64PB = 0;
        // A fixed seed gives the same sequence on every run, so a reported step can be reached
        // again.
        uint32_t u32Seed = 12345;
        auto fNext = [&](uint32_t a_u32Range) {
            u32Seed = u32Seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short period, so the lowest eight
            // are dropped before the remainder is taken.
            return (u32Seed >> 8) % a_u32Range;
        };
        std::vector<uint8_t> vecExternal(1 << 20);
        for (int iStep = 1; iStep <= 4000; iStep++)
        {
            // Growing phases and shrinking phases, so that the peak is both
            // reached again and left alone.
            const bool blGrow = (iStep / 500) % 2 == 0 ? fNext(10) < 6 : fNext(10) < 4;
            // Phases last 500 steps: six in ten steps allocate in the first, four in ten in the
            // second, and so on in turn. An empty list forces an allocation, as there is nothing
            // to release.
            if (blGrow || vecLive.empty())
            {
                const uint64_t u64Bytes = 1 + fNext(3000);
                void *pv = OsMemAlloc(u64Bytes, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe, nullptr);
                ASSERT_NE(pv, nullptr);
                // Stores the counted size, not the requested one, so that a release can subtract
                // exactly what was added.
                vecLive.emplace_back(pv, u64Bytes + OS_MEM_EXTRABYTES);
                u64CB += u64Bytes + OS_MEM_EXTRABYTES;
                u64PB = std::max(u64PB, u64CB);
            }
            else
            {
                // Picks any live block, so releases come in an order unrelated to that of the
                // allocations.
                const size_t n = fNext((uint32_t)vecLive.size());
                OsMemFree(vecLive[n].first, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe);
                u64CB -= vecLive[n].second;
                // The last entry fills the gap, which keeps removal cheap; order does not matter
                // here. The size must be subtracted before this line, because it overwrites the
                // entry.
                vecLive[n] = vecLive.back();
                vecLive.pop_back();
            }
            if (iStep == 1500)
            {
                // An outside block counts as live but does not move the peak.
                ASSERT_EQ(OsMemManageExternal(vecExternal.data(), vecExternal.size()), OS_STS_SUCCESS);
                // Only the live sum rises here. The expected peak follows with the next
                // allocation, when max() is applied to a sum that now includes these 1048576
                // bytes.
                u64CB += vecExternal.size();
                // A release above the peak leaves no room below it: the next
                // block raises the peak.
                ASSERT_FALSE(vecLive.empty());
                const uint64_t u64Size = vecLive.back().second;
                OsMemFree(vecLive.back().first, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe);
                vecLive.pop_back();
                // The stored size includes the spare bytes, so they are taken off to ask for the
                // same request again. The release and this allocation cancel out, which is why
                // u64CB is not touched.
                void *pv = OsMemAlloc(u64Size - OS_MEM_EXTRABYTES, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe, nullptr);
                ASSERT_NE(pv, nullptr);
                vecLive.emplace_back(pv, u64Size);
                u64PB = std::max(u64PB, u64CB);
            }
            if (iStep == 2600)
            {
                // Ends the record only; the vector still owns its memory. The peak reached in the
                // meantime stays.
                OsMemFree(vecExternal.data(), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe);
                u64CB -= vecExternal.size();
            }
            if (iStep % 100 == 0)
            {
                const OsMemCounters c = Counters();
                ASSERT_EQ(c.u64CB, u64CB) << "step " << iStep;
                ASSERT_EQ(c.u64PB, u64PB) << "step " << iStep;
                // The outside block adds one to the count from step 1500 to step 2599. The
                // comparison comes after both events, so step 1500 already includes it and step
                // 2600 no longer does.
                ASSERT_EQ(c.i32CC, (int32_t)vecLive.size() + (iStep >= 1500 && iStep < 2600 ? 1 : 0)) << "step " << iStep;
            }
        }
        for (const auto &pr : vecLive)
        {
            OsMemFree(pr.first, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, blThreadSafe);
        }
        const OsMemCounters c = Counters();
        EXPECT_EQ(c.u64CB, 0u);
        EXPECT_EQ(c.u64PB, u64PB);
        g_poslog->SetLevel(0x201);
        EXPECT_FALSE(m_plog->Contains("Can't find managed item"));
    }
}

// A block tracked while the log was off is found and released once it is on,
// and the other way round; the counters and the peak follow either way.
TEST_F(OsMem, BlocksTrackedWithOrWithoutTheLogAreReleasedEitherWay)
{
    struct Case
    {
        uint32_t u32AllocLevel;
        uint32_t u32FreeLevel;
    };
    // The four combinations of log level at allocation and at release.
    const Case acase[] = {{0, 0}, {0, 0x201}, {0x201, 0}, {0x201, 0x201}};
    for (const Case &cs : acase)
    {
        SCOPED_TRACE(std::to_string(cs.u32AllocLevel) + " " + std::to_string(cs.u32FreeLevel));
        // All rows share one manager, so each is measured from the state the previous row left.
        const OsMemCounters cBefore = Counters();
        std::vector<void *> vec;
        uint64_t u64Sum = 0;
        g_poslog->SetLevel(cs.u32AllocLevel);
        // 300 blocks of 1 to 3888 bytes, well within the table, so that every one is tracked.
        for (int i = 0; i < 300; i++)
        {
            const uint64_t u64Bytes = 1 + (uint64_t)i * 13;
            void *pv = OsMemAlloc(u64Bytes, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr);
            ASSERT_NE(pv, nullptr);
            EXPECT_TRUE(AllZero(pv, u64Bytes));
            OsMemSettings s;
            // The size is read back from the manager because this method counts what the heap set
            // aside, which may exceed the request.
            ASSERT_EQ(OsMemGetSettings(pv, &s, false), OS_STS_SUCCESS);
            u64Sum += s.u64Size;
            vec.push_back(pv);
        }
        g_poslog->SetLevel(0x201);
        OsMemCounters c = Counters();
        EXPECT_EQ(c.i32CC - cBefore.i32CC, 300);
        EXPECT_EQ(c.u64CB - cBefore.u64CB, u64Sum);
        EXPECT_GE(c.u64PB, c.u64CB);
        g_poslog->SetLevel(cs.u32FreeLevel);
        for (void *pv : vec)
        {
            OSMEMFREE(pv);
        }
        g_poslog->SetLevel(0x201);
        c = Counters();
        EXPECT_EQ(c.i32CC, cBefore.i32CC);
        EXPECT_EQ(c.i32FC - cBefore.i32FC, 300);
        EXPECT_EQ(c.u64CB, cBefore.u64CB);
        EXPECT_FALSE(m_plog->Contains("Can't find managed item"));
    }
}

// Modules allocate before the platform starts: plain zeroed memory that
// OsMemFree releases, with or without a manager by then.
TEST(OsMemNoManager, LooseBlocksAreZeroedAndFreed)
{
    LogCapture log(1);
    // These tests need a process without a manager; the fixture tests delete theirs on the way
    // out.
    ASSERT_EQ(g_posmem, nullptr);
    uint8_t *pu8 = static_cast<uint8_t *>(OSMEMALLOC(100, "CEarly"));
    ASSERT_NE(pu8, nullptr);
    EXPECT_TRUE(AllZero(pu8, 164));
    memset(pu8, 1, 164);
    // Kept on purpose until a manager exists, to test a release across that border.
    void *pvLater = OSMEMALLOC(20, nullptr);
    OSMEMFREE(pu8);
    EXPECT_TRUE(log.Lines().empty());
    // The second release of the same address must be recognised as unknown, even though there is
    // no manager and so no table.
    OSMEMFREE(pu8);
    EXPECT_TRUE(log.Contains("64 mem>>> Can't find managed item..." + Ptr(pu8)));
    OSMEMFREE(nullptr);
    EXPECT_TRUE(log.Contains("64 mem>>> Attempt to free a NULL value..."));

    // Freed once a manager exists: released, not counted.
    COsMem *posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    log.Clear();
    OSMEMFREE(pvLater);
    EXPECT_FALSE(log.Contains("Can't find managed item"));
    OsMemCounters c;
    ASSERT_EQ(OsMemGetCounters(&c), OS_STS_SUCCESS);
    // The block was not counted when it was handed out, so counting its release would make FC too
    // high and CC too low.
    EXPECT_EQ(c.i32FC, 0);
    delete posmem;

    // The other calls answer without a manager.
    OsMemSettings s;
    EXPECT_EQ(OsMemGetSettings(&s, &s, false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 mem>>> m_posmemimpl is null..."));
    EXPECT_EQ(OsMemGetCounters(&c), OS_STS_FAILURE);
    char *szForeign = static_cast<char *>(malloc(8));
    EXPECT_EQ(OsMemLock(szForeign), szForeign);
    // Frees the malloc block, with no manager present.
    OsMemRelease(szForeign, __FILE__, __LINE__, 0x200, true);
}

TEST(OsMemNoManager, QuickAllocIsPlainZeroedMemory)
{
    uint8_t *pu8 = static_cast<uint8_t *>(OsMemQuickAlloc(256));
    ASSERT_NE(pu8, nullptr);
    EXPECT_TRUE(AllZero(pu8, 256));
    // The result is a plain heap block, so free() is the right way to return it.
    free(pu8);
}

// Small blocks come back zeroed even when the allocator hands out the memory
// of a block just released with other bytes in it.
TEST(OsMemZeroed, ReusedSmallBlocksComeBackZeroed)
{
    COsMem osmem(OS_MEMMETHOD_GLOBALALLOC, 1);
    const uint64_t au64Sizes[] = {1, 64, 200, 4000};
    for (uint64_t u64Bytes : au64Sizes)
    {
        SCOPED_TRACE(u64Bytes);
        for (int i = 0; i < 4; i++)
        {
            uint8_t *pu8 = static_cast<uint8_t *>(osmem.OsMemAlloc(u64Bytes, "caller.cpp", 1, OS_MEMFLAG_NORMAL, true, nullptr));
            ASSERT_NE(pu8, nullptr);
            // Looks at each byte by itself, not through AllZero, so that a failure names its
            // position. The spare bytes must be zero too.
            for (uint64_t u = 0; u < u64Bytes + OS_MEM_EXTRABYTES; u++)
            {
                ASSERT_EQ(pu8[u], 0) << "byte " << u;
            }
            // Leaves a pattern in the block right before its release. The heap is likely to hand
            // the same memory out in the next round, where a missing clear would show up as 0xAB.
            memset(pu8, 0xAB, u64Bytes + OS_MEM_EXTRABYTES);
            osmem.OsMemFree(pu8, "caller.cpp", 2, OS_MEMFLAG_NORMAL, true);
        }
    }
}

// ---------------------------------------------------------------------------
// The memory report.

namespace
{
// The folder that ReportCfgReader reports. Tests set it before they ask for a report, and a forked
// child has its own copy.
std::string s_strReportFolder;

const char *ReportCfgReader(int32_t a_i32Section, int32_t a_i32Tag)
{
    if (a_i32Section == OS_CFGSECTION_MAIN && a_i32Tag == OS_CFGTAG_LOGDIRECTORY)
    {
        // The pointer is valid only until the string changes, so the folder must not be reassigned
        // while a report is being written.
        return s_strReportFolder.c_str();
    }
    return "";
}

// Every time text ("HHMMSSmmm") a report may carry in the next seconds.
std::vector<std::string> TimesOfTheNextSeconds(int a_iSeconds)
{
    std::vector<std::string> vec;
    const time_t t = time(nullptr);
    // Gives 1000 texts per second in local time; 7 milliseconds after 09:30:05 reads 093005007.
    // The list starts with the current second, so it has to be used soon after it is made.
    for (time_t s = t; s < t + a_iSeconds; s++)
    {
        struct tm tm;
        localtime_r(&s, &tm);
        for (int ms = 0; ms < 1000; ms++)
        {
            char sz[32];
            snprintf(sz, sizeof(sz), "%02d%02d%02d%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
            vec.push_back(sz);
        }
    }
    return vec;
}

// Returns bare file names, without the folder. Names that begin with a dot are left out, which
// also drops the folder's own entries, and a folder that cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string &a_strFolder)
{
    std::vector<std::string> vec;
    DIR *pdir = opendir(a_strFolder.c_str());
    if (!pdir)
    {
        return vec;
    }
    while (struct dirent *pent = readdir(pdir))
    {
        if (pent->d_name[0] != '.')
        {
            vec.push_back(pent->d_name);
        }
    }
    closedir(pdir);
    // readdir promises no order, so the names are sorted to give stable results.
    std::sort(vec.begin(), vec.end());
    return vec;
}

std::vector<std::string> Lines(const std::string &a_str)
{
    std::vector<std::string> vec;
    std::istringstream iss(a_str);
    std::string str;
    while (std::getline(iss, str))
    {
        // Report lines end in CR LF while the files under /proc end in LF; dropping the CR lets
        // one splitter serve both.
        if (!str.empty() && str.back() == '\r')
        {
            str.pop_back();
        }
        vec.push_back(str);
    }
    return vec;
}

// The value after a summary label such as "Pages:".
std::string Field(const std::vector<std::string> &a_vec, const std::string &a_strLabel)
{
    for (const auto &s : a_vec)
    {
        // rfind with position 0 tests whether the line begins with the label. The first such line
        // wins, and a missing label gives an empty text.
        if (s.rfind(a_strLabel, 0) == 0)
        {
            std::string str = s.substr(a_strLabel.size());
            // Removes the padding after the label. A value of blanks only becomes empty, because
            // erase then gets npos and removes everything.
            str.erase(0, str.find_first_not_of(' '));
            return str;
        }
    }
    return "";
}

// Uses millions of bytes, not powers of two: 4096 gives 0.004 MB.
std::string Mb(uint64_t a_u64)
{
    char sz[64];
    snprintf(sz, sizeof(sz), "%.3f MB", (double)a_u64 / 1000000.0);
    return sz;
}

// One line of a maps file. The end address is the first byte past the mapping, so range tests use
// >= start and < end.
struct Mapping
{
    uint64_t u64Start;
    uint64_t u64End;
    std::string strPath;
};

std::vector<Mapping> ParseMaps(const std::string &a_str)
{
    std::vector<Mapping> vec;
    for (const auto &s : Lines(a_str))
    {
        unsigned long long ullStart = 0, ullEnd = 0;
        int iPath = 0;
        // The four skipped words are permissions, offset, device and inode. %n stores where the
        // path begins and does not add to the result, so 2 means that both addresses were read.
        // Mappings without a file get an empty path.
        if (sscanf(s.c_str(), "%llx-%llx %*s %*s %*s %*s %n", &ullStart, &ullEnd, &iPath) >= 2)
        {
            vec.push_back({ullStart, ullEnd, iPath ? s.substr((size_t)iPath) : ""});
        }
    }
    return vec;
}

// Adds a temporary folder and a reader that names it as the log folder, so that reports land where
// the test can find them.
class OsMemReport : public OsMem
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the report is not written under the thread sanitizer";
#endif
        OsMem::SetUp();
        m_ptempdir = new TempDir;
        s_strReportFolder = m_ptempdir->Path();
        OsMemSetCfgReader(ReportCfgReader);
    }
    void TearDown() override
    {
        // The base class takes the reader out first, so the manager is gone before its report
        // folder is removed. After a skipped SetUp all the pointers are still null and the deletes
        // do nothing.
        OsMem::TearDown();
        delete m_ptempdir;
    }
    TempDir *m_ptempdir = nullptr;
};
} // namespace

TEST_F(OsMemReport, RealFailedAllocationWritesAReportThatMatchesProc)
{
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // A window of its own in which only the first page is resident.
        const uint64_t u64Window = 0x40000;
        // One line of the page map covers 64 pages of 4096 bytes, which is 0x40000. Mapping four
        // times that much guarantees that a whole aligned window fits inside, wherever the kernel
        // puts the mapping.
        uint8_t *pu8 = static_cast<uint8_t *>(mmap(nullptr, 4 * u64Window, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (pu8 == MAP_FAILED)
        {
            _exit(3);
        }
        // Rounds up to the next multiple of 0x40000: an address ending in 0x01000 moves up to
        // 0x40000, and one that is already aligned stays.
        uint8_t *pu8Window = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(pu8) + u64Window - 1) & ~(uintptr_t)(u64Window - 1));
        pu8Window[0] = 1;
        FILE *pfile = fopen("/proc/self/status", "r");
        char szLine[256];
        unsigned long long ullVm = 0;
        while (pfile && fgets(szLine, sizeof(szLine), pfile))
        {
            // Lines that do not match leave ullVm alone, so it ends up holding the one VmSize
            // value, in kilobytes.
            sscanf(szLine, "VmSize: %llu", &ullVm);
        }
        if (pfile)
        {
            fclose(pfile);
        }
        // Room for the report, none for the block.
        struct rlimit rl;
        // Allows 256 MiB on top of what is mapped now. The request below is for 4 GiB and must
        // fail, while the report can still get its own buffers.
        rl.rlim_cur = rl.rlim_max = ullVm * 1024ull + (256ull << 20);
        if (ullVm == 0 || setrlimit(RLIMIT_AS, &rl) != 0)
        {
            _exit(4);
        }
        void *pv = OsMemAlloc(1ull << 32, "caller.cpp", 12, OS_MEMFLAG_VIRTUAL, true, "CTooBig");
        // The window address and the limit exist only in the child, so they are passed to the
        // parent through a file, and the maps likewise. The streams are closed by hand because
        // _exit would not run their destructors.
        std::ofstream ofs(s_strReportFolder + "/child.txt");
        ofs << (uintptr_t)pu8Window << " " << (unsigned long long)rl.rlim_cur << "\n";
        ofs.close();
        std::ifstream ifs("/proc/self/maps");
        std::ofstream ofsMaps(s_strReportFolder + "/maps.txt");
        ofsMaps << ifs.rdbuf();
        ofsMaps.close();
        // The exit codes tell the parent what went wrong: 2 for an allocation that succeeded, 3
        // for the mapping, 4 for the limit.
        _exit(pv ? 2 : 0);
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_EQ(0, WEXITSTATUS(iStatus));

    std::string strReport;
    for (const auto &s : FilesIn(m_ptempdir->Path()))
    {
        if (std::regex_match(s, std::regex("VplMemCrash_[0-9]{9}\\.txt")))
        {
            ASSERT_TRUE(strReport.empty()) << "one report only";
            strReport = ReadWholeFile(m_ptempdir->File(s));
        }
    }
    ASSERT_FALSE(strReport.empty()) << ::testing::PrintToString(FilesIn(m_ptempdir->Path()));
    uintptr_t uWindow = 0;
    unsigned long long ullLimit = 0;
    // Reads the two numbers in the order the child wrote them.
    std::istringstream(ReadWholeFile(m_ptempdir->File("child.txt"))) >> uWindow >> ullLimit;
    std::vector<Mapping> vecMaps = ParseMaps(ReadWholeFile(m_ptempdir->File("maps.txt")));
    ASSERT_FALSE(vecMaps.empty());
    const std::vector<std::string> vec = Lines(strReport);

    EXPECT_EQ(0u, strReport.find("VPL Memory Dump ("));
    // readlink does not terminate the text; the zeroed buffer and the length of one less do. The
    // child was forked from this program, so both have the same path.
    char szExe[512] = {};
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    EXPECT_EQ(szExe, Field(vec, "Application:"));
    struct sysinfo si;
    ASSERT_EQ(0, sysinfo(&si));
    EXPECT_EQ(Mb((uint64_t)si.totalram * si.mem_unit), Field(vec, "Total Physical:"));
    // The report must show the limit set in the child as the total of virtual memory.
    EXPECT_EQ(Mb(ullLimit), Field(vec, "Total Virtual:"));
    const long lPages = atol(Field(vec, "Pages:").c_str());
    EXPECT_GT(lPages, 0);
    EXPECT_EQ(Mb((uint64_t)lPages * 4096), Field(vec, "Bytes:"));

    // Every module starts where the process mapped the file's first view.
    bool blSawExe = false;
    bool blSawLibc = false;
    size_t sDlls = 0;
    for (size_t i = 0; i < vec.size(); i++)
    {
        if (vec[i] == "DLLs")
        {
            sDlls = i;
        }
    }
    ASSERT_GT(sDlls, 0u);
    // The rows begin three lines below the heading and end at the first empty line.
    for (size_t i = sDlls + 3; i < vec.size() && !vec[i].empty(); i++)
    {
        unsigned long long ullAddr = 0;
        long lSize = 0;
        char szPath[512] = {};
        ASSERT_EQ(3, sscanf(vec[i].c_str(), "%llx %ld %511s", &ullAddr, &lSize, szPath)) << vec[i];
        bool blFound = false;
        for (const auto &m : vecMaps)
        {
            // Both the start address and the path must match the same mapping. The path alone
            // would also match later mappings of that file.
            blFound = blFound || (m.u64Start == ullAddr && m.strPath == szPath);
        }
        EXPECT_TRUE(blFound) << vec[i];
        blSawExe = blSawExe || std::string(szPath) == szExe;
        blSawLibc = blSawLibc || std::string(szPath).find("libc.so") != std::string::npos;
    }
    EXPECT_TRUE(blSawExe);
    EXPECT_TRUE(blSawLibc);

    // The page map: every resident page lies in a mapping, and the window
    // with one touched page shows just that page.
    size_t sMapLines = 0;
    bool blSawWindow = false;
    // A line is 16 hexadecimal digits, a space and 64 marks, one for each page. Other report lines
    // do not fit this shape and are skipped.
    std::regex re("([0-9A-F]{16}) ([.rwxcgRWXCG?]{64})");
    for (const auto &s : vec)
    {
        std::smatch m;
        if (!std::regex_match(s, m, re))
        {
            continue;
        }
        sMapLines++;
        const uint64_t u64Window = strtoull(m[1].str().c_str(), nullptr, 16);
        const std::string strPages = m[2].str();
        for (size_t p = 0; p < 64; p++)
        {
            if (strPages[p] == '.')
            {
                continue;
            }
            // Mark p stands for the page p * 4096 bytes after the address at the start of the
            // line, so mark 2 lies at +0x2000.
            const uint64_t u64Page = u64Window + p * 4096;
            bool blIn = false;
            for (const auto &mp : vecMaps)
            {
                blIn = blIn || (u64Page >= mp.u64Start && u64Page < mp.u64End);
            }
            // The report's own working buffers are gone by the time the
            // child copies its maps; they are private read-write pages.
            EXPECT_TRUE(blIn || strPages[p] == 'w') << s;
        }
        if (u64Window == uWindow)
        {
            blSawWindow = true;
            // Only the first page of the window was written to, so the line must show one w and 63
            // dots.
            EXPECT_EQ("w" + std::string(63, '.'), strPages);
        }
    }
    EXPECT_GT(sMapLines, 0u);
    EXPECT_TRUE(blSawWindow);
}

TEST_F(OsMemReport, NamesCarryTheTimeBeforeTheExtension)
{
    struct Case
    {
        const char *szName;
        const char *szPattern;
    };
    // Without a name the time follows VplMem directly; with one an underscore comes between. The
    // time goes before the extension, or at the end when there is none, and folders in the name
    // are dropped, so ../../up.txt stays inside the log folder.
    const Case acase[] = {{nullptr, "VplMem[0-9]{9}\\.txt"}, {"Report.log", "Report_[0-9]{9}\\.log"}, {"plain", "plain_[0-9]{9}"}, {"../../up.txt", "up_[0-9]{9}\\.txt"}};
    for (const Case &k : acase)
    {
        // A new folder for each row, so that exactly one file is expected in it.
        TempDir tempdir;
        s_strReportFolder = tempdir.Path();
        DumpSystem(k.szName);
        std::vector<std::string> vec = FilesIn(tempdir.Path());
        ASSERT_EQ(1u, vec.size()) << (k.szName ? k.szName : "(null)");
        EXPECT_TRUE(std::regex_match(vec[0], std::regex(k.szPattern))) << vec[0];
        EXPECT_EQ(0u, ReadWholeFile(tempdir.File(vec[0])).find("VPL Memory Dump ("));
    }
}

// A large reservation of which scattered pages are touched (more runs than
// one listing of the page table holds) shows exactly those pages, whether the
// kernel lists the page table's entries or, as before Linux 6.7 (here its
// request is refused), every page is asked about.
TEST_F(OsMemReport, ASparseReservationShowsExactlyItsTouchedPages)
{
    const uint64_t u64Size = 64ull << 30;
    const uint64_t u64Page = 4096;
    for (const bool blRefuseScan : {false, true})
    {
        TempDir tempdir;
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            if (blRefuseScan)
            {
                // ioctl(fd, PAGEMAP_SCAN, ...) fails with ENOTTY, as on a
                // kernel without it.
                const uint32_t u32Scan = _IOWR('f', 16, char[96]);
                // The two numbers at the end of a jump count the instructions to skip when the
                // test is true and when it is false. Each false branch lands on the final ALLOW: 5
                // from the first test, 3 from the second, 1 from the third. Adding or removing an
                // instruction means recounting them.
                struct sock_filter afilter[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, u32Scan, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                struct sock_fprog fprog = {(unsigned short)(sizeof(afilter) / sizeof(afilter[0])), afilter};
                // The kernel lets an unprivileged process install a filter only after no_new_privs
                // is set, so the order matters. A filter cannot be taken off again, which is why
                // this happens in the child.
                if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0)
                {
                    _exit(3);
                }
            }
            // MAP_NORESERVE lets 64 GiB be mapped without setting memory aside for it; pages
            // become real only when touched.
            uint8_t *pu8 = static_cast<uint8_t *>(mmap(nullptr, u64Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
            if (pu8 == MAP_FAILED)
            {
                _exit(4);
            }
            for (uint64_t u = 0; u < 1000; u++)
            {
                // With these sizes the step is 3 + 8388 pages, so page 0, 8391, 16782 and so on
                // are touched, each far from the next. The parent repeats this formula below, and
                // the two must stay the same.
                pu8[u * 3 * u64Page + u * (u64Size / 2000 / u64Page) * u64Page] = 1;
            }
            pu8[u64Size - 1] = 1;
            s_strReportFolder = tempdir.Path();
            DumpSystem("sparse.txt");
            // Written after the report, under a name that the parent leaves out when it looks for
            // the report. The temporary stream is closed at the end of the statement, before
            // _exit.
            std::ofstream(tempdir.File("base")) << (uintptr_t)pu8 << "\n";
            _exit(0);
        }
        int iStatus = 0;
        ASSERT_TRUE(ReapWithin(pid, &iStatus));
        ASSERT_TRUE(WIFEXITED(iStatus));
        ASSERT_EQ(0, WEXITSTATUS(iStatus)) << blRefuseScan;
        uintptr_t uBase = 0;
        std::istringstream(ReadWholeFile(tempdir.File("base"))) >> uBase;
        std::string strReport;
        for (const auto &s : FilesIn(tempdir.Path()))
        {
            if (s != "base")
            {
                strReport = ReadWholeFile(tempdir.File(s));
            }
        }
        std::vector<uint64_t> vecExpected;
        for (uint64_t u = 0; u < 1000; u++)
        {
            vecExpected.push_back(uBase + u * 3 * u64Page + u * (u64Size / 2000 / u64Page) * u64Page);
        }
        // The byte written last was the final one of the reservation, so the expected page starts
        // one page before the end.
        vecExpected.push_back(uBase + u64Size - u64Page);
        std::vector<uint64_t> vecShown;
        const std::regex re("([0-9A-F]{16}) ([.rwxcgRWXCG?]{64})");
        for (const auto &s : Lines(strReport))
        {
            std::smatch m;
            if (!std::regex_match(s, m, re))
            {
                continue;
            }
            const uint64_t u64Window = strtoull(m[1].str().c_str(), nullptr, 16);
            for (size_t p = 0; p < 64; p++)
            {
                const uint64_t u64At = u64Window + p * u64Page;
                // The child has many other resident pages, such as its code and heap; only those
                // inside the reservation are collected.
                if (u64At >= uBase && u64At < uBase + u64Size && m[2].str()[p] != '.')
                {
                    EXPECT_EQ('w', m[2].str()[p]) << s;
                    vecShown.push_back(u64At);
                }
            }
        }
        // Compares the order as well: the report must list the 1001 pages by rising address, with
        // none twice and none missing.
        EXPECT_EQ(vecExpected, vecShown) << (blRefuseScan ? "every page asked about" : "the page table listed");
    }
}

// Links planted at the names a report's temporary file could take (its final
// name with the process number) are neither written through nor in the way.
TEST_F(OsMemReport, ALinkPlantedBesideTheReportIsNotWrittenThrough)
{
    // The target lives in a folder of its own, so the listing below does not pick it up as a
    // report.
    TempDir tempdirOutside;
    const std::string strVictim = tempdirOutside.File("victim");
    {
        std::ofstream(strVictim) << "keep";
    }
    TempDir tempdir;
    s_strReportFolder = tempdir.Path();
    for (const std::string &strTime : TimesOfTheNextSeconds(3))
    {
        // Covers each millisecond of the next three seconds, 3000 links, so that the name chosen
        // by the report is among them. The process number is that of this test, because DumpSystem
        // runs in the same process.
        const std::string strName = tempdir.Path() + "/Plant_" + strTime + ".txt." + std::to_string(getpid()) + ".tmp";
        ASSERT_EQ(0, symlink(strVictim.c_str(), strName.c_str()));
    }
    DumpSystem("Plant.txt");
    int iReports = 0;
    for (const auto &s : FilesIn(tempdir.Path()))
    {
        struct stat st;
        // lstat looks at the link itself. With stat the planted links would look like the regular
        // file they point to and be counted as reports.
        ASSERT_EQ(0, lstat(tempdir.File(s).c_str(), &st));
        if (S_ISREG(st.st_mode))
        {
            iReports++;
            EXPECT_EQ(0u, ReadWholeFile(tempdir.File(s)).find("VPL Memory Dump (")) << s;
        }
    }
    EXPECT_EQ(iReports, 1);
    EXPECT_EQ(ReadWholeFile(strVictim), "keep");
}

TEST_F(OsMemReport, NoLogFolderWritesNothing)
{
    // With no folder to write to, the call must log the name it was given.
    s_strReportFolder.clear();
    DumpSystem("VplMemCrash.txt");
    EXPECT_TRUE(m_plog->Contains("mem>>> error creating...<VplMemCrash.txt>"));
}

TEST_F(OsMemReport, ASecondReportOfTheSameMillisecondLeavesNoOldTail)
{
    // Plant a longer file under every name of the next seconds; the report
    // that lands on one of them must replace it whole.
    bool blHit = false;
    // The report only tests anything if its time is among the prepared names. Planting 3000 files
    // may take too long on a slow machine, so the attempt is repeated up to 20 times.
    for (int iTry = 0; iTry < 20 && !blHit; iTry++)
    {
        TempDir tempdir;
        s_strReportFolder = tempdir.Path();
        for (const std::string &strTime : TimesOfTheNextSeconds(3))
        {
            int fd = open((tempdir.Path() + "/Same_" + strTime + ".txt").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // Sets the length to 1 MiB without writing data; the contents read as zero bytes.
            ASSERT_EQ(0, ftruncate(fd, 1 << 20));
            close(fd);
        }
        DumpSystem("Same.txt");
        for (const auto &s : FilesIn(tempdir.Path()))
        {
            struct stat st;
            // Planted files untouched by the report keep their size.
            if (stat(tempdir.File(s).c_str(), &st) != 0 || st.st_size == (1 << 20))
            {
                continue;
            }
            std::string str = ReadWholeFile(tempdir.File(s));
            if (str.rfind("VPL Memory Dump (", 0) == 0)
            {
                blHit = true;
                // The planted files consist of zero bytes, so any of them left behind the new text
                // would be found here.
                EXPECT_EQ(std::string::npos, str.find('\0')) << s;
                EXPECT_EQ("\r\n", str.substr(str.size() - 2));
            }
        }
    }
    EXPECT_TRUE(blHit);
}

TEST_F(OsMemReport, FreeChunksAreListedLargestFirst)
{
    EXPECT_EQ(OS_STS_FAILURE, OsMemGetFreeChunks(nullptr));
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_posmemlist is null..."));
    OsMemList list;
    // Filled with a pattern so that the checks on the count and the order cannot pass on memory
    // that merely happened to be zero.
    memset(&list, 0x5A, sizeof(list));
    ASSERT_EQ(OS_STS_SUCCESS, OsMemGetFreeChunks(&list));
    EXPECT_EQ(16, list.i32Count);
    EXPECT_GT(list.au64Size[0], 0u);
    for (int i = 1; i < 16; i++)
    {
        // Equal neighbours are allowed, so the unused places at the end may all hold the same
        // value.
        EXPECT_GE(list.au64Size[i - 1], list.au64Size[i]);
    }
}
