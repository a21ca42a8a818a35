/*
 * The tests drive COsLnk, a linked list that copies fixed-size items into chunks of nodes and
 * carries its own lock. GetFirst with its lock flag, a matching Find and AddAndLock leave the list
 * locked, so the tests pair them with Unlock before the next call that locks for itself. The
 * helpers fill a list, read its keys back in order and probe the lock through the log. The cases
 * cover placement, removal, chunk growth and release, the lock's owner record, and threads that
 * compete for one list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "os_coslnk.h"
#include "os_costhread.h"
#include "testutil.h"

namespace
{
// The list is told nothing but sizeof(Rec), so an item has to be plain data that survives a byte
// copy.
struct Rec
{
    int32_t iKey;
    int32_t iValue;
};

// Zero means a match. The keys used here reach at most 300299, so the subtraction cannot overflow:
// item 7 against key 7 gives 0, against key 9 gives -2.
int CompareKey(const void *a_pvItem, const void *a_pvKey, uint32_t)
{
    if (!a_pvItem || !a_pvKey)
    {
        // Any nonzero value would do; it keeps a null argument from counting as a match.
        return -999;
    }
    return static_cast<const Rec *>(a_pvItem)->iKey - *static_cast<const int32_t *>(a_pvKey);
}

// The keys in list order, walked under the lock.
std::vector<int> Keys(COsLnk &a_lnk)
{
    std::vector<int> vec;
    for (auto *p = static_cast<Rec *>(a_lnk.GetFirst(__func__, __FILE__, __LINE__, true, false)); p; p = static_cast<Rec *>(a_lnk.GetNext(p)))
    {
        vec.push_back(p->iKey);
    }
    // Unlocking is unconditional because GetFirst keeps the lock even when the list is empty and
    // the loop body does not run.
    a_lnk.Unlock();
    return vec;
}

// Whether the list's lock is held: an unlocked walk with the check flag
// complains only when it is not.
bool IsLocked(COsLnk &a_lnk)
{
    LogCapture log;
    a_lnk.GetFirst("probe", "probe.cpp", 1, false, true);
    return !log.Contains("somebody forgot to lock...");
}

// Both ends are included, so 2 to 64 adds 63 items. Each value is ten times its key, which lets
// later checks tell whether a key and its value stayed together.
void AddKeys(COsLnk &a_lnk, int a_iFrom, int a_iTo)
{
    for (int i = a_iFrom; i <= a_iTo; i++)
    {
        Rec rec{i, i * 10};
        // The record dies at the end of the pass, so the list must keep a copy. A failed assertion
        // leaves this helper but not the calling test.
        ASSERT_TRUE(a_lnk.Add(&rec));
    }
}
} // namespace

// The inner scope ends the list's life while the capture still runs; otherwise the destructor's
// line could not be seen.
TEST(COsLnk, CreationAndDestructionLogTheImplementation)
{
    LogCapture log(0x1);
    {
        COsLnk lnk(sizeof(Rec), 64, nullptr);
        EXPECT_TRUE(log.Contains("mem>>> addr:"));
        EXPECT_TRUE(log.Contains("new COsLnkImpl"));
        EXPECT_TRUE(lnk.IsEmpty());
    }
    EXPECT_TRUE(log.Contains("delete-object"));
}

// A zero in either size, or in both, leads to the same message and to a list that refuses items
// without allocating a chunk.
TEST(COsLnk, ZeroSizesGiveAnUnusableEmptyList)
{
    struct Case
    {
        uint32_t u32ItemSize;
        uint32_t u32Nodes;
    } aCases[] = {{0, 64}, {8, 0}, {0, 0}};
    for (const auto &c : aCases)
    {
        LogCapture log;
        COsLnk lnk(c.u32ItemSize, c.u32Nodes, nullptr);
        EXPECT_TRUE(log.Contains("64 size is == 0, or chunk is < 32, or we didn't get a compare function..."));
        Rec rec{1, 2};
        EXPECT_FALSE(lnk.Add(&rec));
        EXPECT_TRUE(lnk.IsEmpty());
        EXPECT_EQ(lnk.GetChunkCount(), 0u);
    }
}

// The first chunk comes with the first item, not with the list. With 64 nodes in a chunk, items 1
// to 64 share one and item 65 opens the second.
TEST(COsLnk, ChunksGrowByOneWhenFull)
{
    COsLnk lnk(sizeof(Rec), 64, nullptr);
    EXPECT_EQ(lnk.GetChunkCount(), 0u);
    AddKeys(lnk, 1, 1);
    EXPECT_EQ(lnk.GetChunkCount(), 1u);
    AddKeys(lnk, 2, 64);
    EXPECT_EQ(lnk.GetChunkCount(), 1u);
    AddKeys(lnk, 65, 65);
    EXPECT_EQ(lnk.GetChunkCount(), 2u);
}

TEST(COsLnk, ManyChunksKeepOrderAndValues)
{
    COsLnk lnk(sizeof(Rec), 7, nullptr);
    AddKeys(lnk, 0, 999);
    // Rounds up: 142 full chunks hold 994 items and the last 6 need one more, so 143.
    EXPECT_EQ(lnk.GetChunkCount(), (1000u + 6) / 7);
    std::vector<int> vecExpected(1000);
    for (int i = 0; i < 1000; i++)
    {
        vecExpected[i] = i;
    }
    EXPECT_EQ(Keys(lnk), vecExpected);
    int iCount = 0;
    for (auto *p = static_cast<Rec *>(lnk.GetFirst("t", "f", 1, true, false)); p; p = static_cast<Rec *>(lnk.GetNext(p)))
    {
        EXPECT_EQ(p->iValue, p->iKey * 10);
        // Stored items start on 8-byte boundaries, whichever chunk or node they are in.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        iCount++;
    }
    lnk.Unlock();
    EXPECT_EQ(iCount, 1000);
}

TEST(COsLnk, OddItemSizesStayAligned)
{
    // 13-byte items: every node must still hold an aligned next pointer.
    COsLnk lnk(13, 5, nullptr);
    for (int i = 0; i < 23; i++)
    {
        char ac[13];
        // Each item is filled with its own letter, so a byte overwritten by a neighbouring node
        // shows up at the first or last position checked below.
        memset(ac, 'a' + i, sizeof(ac));
        ASSERT_TRUE(lnk.Add(ac));
    }
    int i = 0;
    for (auto *p = static_cast<char *>(lnk.GetFirst("t", "f", 1, true, false)); p; p = static_cast<char *>(lnk.GetNext(p)), i++)
    {
        EXPECT_EQ(p[0], 'a' + i);
        EXPECT_EQ(p[12], 'a' + i);
    }
    lnk.Unlock();
    EXPECT_EQ(i, 23);
}

// A new item goes to the tail unless the caller names a stored item to follow or asks for the
// head. An address that is not one of the list's own nodes is treated as no position, even if its
// contents equal a stored item.
TEST(COsLnk, PlacementOfNewItems)
{
    struct Case
    {
        const char *szName;
        int iAfterKey; // 0: none, -1: an item outside the list
        bool blNewHead;
        std::vector<int> vecExpected;
    } aCases[] = {
        {"tail", 0, false, {1, 2, 3, 9}},
        {"new head", 0, true, {9, 1, 2, 3}},
        {"after first", 1, false, {1, 9, 2, 3}},
        {"after middle", 2, false, {1, 2, 9, 3}},
        {"after last", 3, false, {1, 2, 3, 9}},
        {"after foreign item", -1, false, {1, 2, 3, 9}},
    };
    for (const auto &c : aCases)
    {
        SCOPED_TRACE(c.szName);
        COsLnk lnk(sizeof(Rec), 4, nullptr);
        AddKeys(lnk, 1, 3);
        Rec recNew{9, 90};
        Rec recForeign{2, 20}; // equal contents, but not a stored copy
        void *pvAfter = nullptr;
        // The walk gathers the address of the stored copy, since position is judged by address.
        // Keys 0 and -1 match nothing, so pvAfter stays null for them.
        for (auto *p = static_cast<Rec *>(lnk.GetFirst("t", "f", 1, true, false)); p; p = static_cast<Rec *>(lnk.GetNext(p)))
        {
            if (p->iKey == c.iAfterKey)
            {
                pvAfter = p;
            }
        }
        if (c.iAfterKey == -1)
        {
            pvAfter = &recForeign;
        }
        if (pvAfter || c.blNewHead)
        {
            // Caller holds the lock from the walk; Add releases it.
            EXPECT_TRUE(lnk.Add(&recNew, pvAfter, c.blNewHead));
            EXPECT_FALSE(IsLocked(lnk));
        }
        else
        {
            // A plain append needs no position found under the lock, so the walk's lock is given
            // up first and Add does its own locking.
            lnk.Unlock();
            EXPECT_TRUE(lnk.Add(&recNew, nullptr, false));
        }
        EXPECT_EQ(Keys(lnk), c.vecExpected);
    }
}

TEST(COsLnk, AddAndLockReturnsTheStoredCopyLocked)
{
    LogCapture log;
    COsLnk lnk(sizeof(Rec), 4, nullptr);
    Rec rec{5, 50};
    // The third argument asks for the lock, the fourth for the head. The returned pointer is the
    // list's own copy and may be used until Unlock.
    auto *p = static_cast<Rec *>(lnk.AddAndLock(&rec, nullptr, true, false));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, &rec);
    EXPECT_EQ(p->iValue, 50);
    EXPECT_TRUE(IsLocked(lnk));
    lnk.Unlock();
    EXPECT_FALSE(IsLocked(lnk));

    // A null item leaves the stored bytes zero.
    p = static_cast<Rec *>(lnk.AddAndLock(nullptr, nullptr, true, false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->iKey, 0);
    EXPECT_EQ(p->iValue, 0);
    lnk.Unlock();
    EXPECT_EQ(Keys(lnk), (std::vector<int>{5, 0}));
}

TEST(COsLnk, UnlockedInsertionsAreReported)
{
    const char *szLine = "1 AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!";
    COsLnk lnk(sizeof(Rec), 4, nullptr);
    Rec rec{1, 1};
    {
        LogCapture log;
        // The item is stored in spite of the report. What triggers the line is an unlocked list
        // together with a false lock flag; a plain append with no position is reported too.
        EXPECT_NE(lnk.AddAndLock(&rec, nullptr, false, false), nullptr);
        EXPECT_TRUE(log.Contains(szLine));
    }
    {
        LogCapture log;
        EXPECT_NE(lnk.AddAndLock(&rec, nullptr, false, true), nullptr);
        EXPECT_TRUE(log.Contains(szLine));
    }
    {
        LogCapture log;
        lnk.GetFirst("t", "f", 1, true, false);
        // With the lock already held by the caller, a false lock flag is the right choice and
        // nothing is reported. The caller still has to unlock.
        EXPECT_NE(lnk.AddAndLock(&rec, nullptr, false, true), nullptr);
        EXPECT_FALSE(log.Contains(szLine));
        lnk.Unlock();
    }
    EXPECT_EQ(Keys(lnk).size(), 3u);
}

// A null result from an empty list does not mean the lock was refused, so the caller owes an
// Unlock here as well.
TEST(COsLnk, GetFirstOnAnEmptyListStaysLocked)
{
    COsLnk lnk(sizeof(Rec), 64, nullptr);
    EXPECT_EQ(lnk.GetFirst("t", "f", 1, true, false), nullptr);
    EXPECT_TRUE(IsLocked(lnk));
    EXPECT_EQ(lnk.Unlock(), OS_STS_SUCCESS);
    EXPECT_FALSE(IsLocked(lnk));
}

// The list has items, so null can come from the refused arguments alone. Here null means no lock
// was taken, the opposite of the empty list, and the caller must not unlock.
TEST(COsLnk, GetFirstNeedsItsCallerAndDoesNotLockWithout)
{
    struct Case
    {
        const char *szFunction;
        const char *szFile;
        int iLine;
        const char *szExpected;
    } aCases[] = {
        {"Fn", "file.cpp", 0, "1 null argument...<Fn> <file.cpp> 0"},
        {"", "file.cpp", 7, "1 null argument...<> <file.cpp> 7"},
        {"Fn", "", 7, "1 null argument...<Fn> <> 7"},
        {nullptr, "file.cpp", 7, "1 null argument..."},
        {"Fn", nullptr, 7, "1 null argument..."},
    };
    COsLnk lnk(sizeof(Rec), 64, nullptr);
    AddKeys(lnk, 1, 2);
    for (const auto &c : aCases)
    {
        LogCapture log;
        EXPECT_EQ(lnk.GetFirst(c.szFunction, c.szFile, c.iLine, true, true), nullptr);
        EXPECT_TRUE(log.Contains(c.szExpected)) << c.szExpected;
        EXPECT_FALSE(IsLocked(lnk));
    }
}

TEST(COsLnk, OwnerRecordFollowsTheLock)
{
    COsLnk lnk(sizeof(Rec), 64, CompareKey);
    AddKeys(lnk, 1, 2);
    char szFunction[256];
    char szFile[512];
    int iLine = 0;
    uint64_t u64Thread = 0;
    ASSERT_NE(lnk.GetFirst("Walker", "walker.cpp", 42, true, false), nullptr);
    EXPECT_TRUE(lnk.GetLockOwner(szFunction, sizeof(szFunction), szFile, sizeof(szFile), &iLine, &u64Thread));
    EXPECT_STREQ(szFunction, "Walker");
    EXPECT_STREQ(szFile, "walker.cpp");
    EXPECT_EQ(iLine, 42);
    EXPECT_EQ(u64Thread, OsGetCurrentThreadId());
    lnk.Unlock();
    // After the release the record is blanked as well as reported absent, so the buffers do not
    // keep the last owner's name.
    EXPECT_FALSE(lnk.GetLockOwner(szFunction, sizeof(szFunction), szFile, sizeof(szFile), &iLine, &u64Thread));
    EXPECT_STREQ(szFunction, "");
    EXPECT_EQ(iLine, 0);

    int32_t iKey = 2;
    ASSERT_NE(lnk.Find("Finder", "finder.cpp", 7, &iKey), nullptr);
    EXPECT_TRUE(lnk.GetLockOwner(szFunction, sizeof(szFunction), szFile, sizeof(szFile), &iLine, &u64Thread));
    EXPECT_STREQ(szFunction, "Finder");
    lnk.Unlock();
}

// A match leaves the list locked for the caller to use the item; a miss or a null key gives the
// lock back before returning. Key 7 lies in the second chunk of four, so the search also crosses a
// chunk border.
TEST(COsLnk, FindHoldsTheLockOnlyOnAMatch)
{
    COsLnk lnk(sizeof(Rec), 4, CompareKey);
    AddKeys(lnk, 1, 10);
    int32_t iKey = 7;
    auto *p = static_cast<Rec *>(lnk.Find("t", "f", 1, &iKey));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->iValue, 70);
    EXPECT_TRUE(IsLocked(lnk));
    lnk.Unlock();

    iKey = 11;
    EXPECT_EQ(lnk.Find("t", "f", 1, &iKey), nullptr);
    EXPECT_FALSE(IsLocked(lnk));
    EXPECT_EQ(lnk.Find("t", "f", 1, nullptr), nullptr);
    EXPECT_FALSE(IsLocked(lnk));
}

TEST(COsLnk, RemoveByCompare)
{
    struct Case
    {
        const char *szName;
        int32_t iKey;
        std::vector<int> vecExpected;
        bool blRemoved;
    } aCases[] = {
        {"head", 1, {2, 3, 4, 5}, true},
        {"middle", 3, {1, 2, 4, 5}, true},
        {"tail", 5, {1, 2, 3, 4}, true},
        {"no match", 9, {1, 2, 3, 4, 5}, false},
    };
    for (const auto &c : aCases)
    {
        SCOPED_TRACE(c.szName);
        COsLnk lnk(sizeof(Rec), 4, CompareKey);
        AddKeys(lnk, 1, 5);
        // The second argument asks for everything to go, the third for Remove to take the lock
        // itself.
        EXPECT_EQ(lnk.Remove(&c.iKey, false, true), c.blRemoved);
        EXPECT_EQ(Keys(lnk), c.vecExpected);
        // Without the remove-all flag a null key removes nothing and reports false.
        EXPECT_FALSE(lnk.Remove(nullptr, false, true));
    }
}

// Ten items in chunks of four take three chunks. Remove-all ignores the missing key and keeps the
// chunks, so the next items fill old nodes and the count stays at three.
TEST(COsLnk, RemoveAllEmptiesButKeepsChunks)
{
    COsLnk lnk(sizeof(Rec), 4, nullptr);
    AddKeys(lnk, 1, 10);
    EXPECT_EQ(lnk.GetChunkCount(), 3u);
    EXPECT_TRUE(lnk.Remove(nullptr, true, true));
    EXPECT_TRUE(lnk.IsEmpty());
    EXPECT_EQ(lnk.GetChunkCount(), 3u);
    AddKeys(lnk, 20, 21);
    EXPECT_EQ(Keys(lnk), (std::vector<int>{20, 21}));
    EXPECT_EQ(lnk.GetChunkCount(), 3u);
}

TEST(COsLnk, RemoveWhileWalking)
{
    COsLnk lnk(sizeof(Rec), 3, CompareKey);
    AddKeys(lnk, 1, 20);
    // Fetch the next item before the current one goes.
    auto *p = static_cast<Rec *>(lnk.GetFirst("t", "f", 1, true, false));
    while (p)
    {
        auto *pNext = static_cast<Rec *>(lnk.GetNext(p));
        if (p->iKey % 2 == 0)
        {
            // The lock flag is false because the walk already holds the list. The key pointer lies
            // inside the item that is being removed.
            EXPECT_TRUE(lnk.Remove(&p->iKey, false, false));
        }
        p = pNext;
    }
    lnk.Unlock();
    EXPECT_EQ(Keys(lnk), (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19}));
    // Freed nodes are reused from the first chunk on.
    AddKeys(lnk, 100, 101);
    // List order does not depend on which node is reused: a new item still ends up at the tail.
    EXPECT_EQ(Keys(lnk).back(), 101);
}

// An empty chunk is given back once enough nodes are free elsewhere, which avoids allocating again
// at the next Add. With chunks of four, two spare nodes keep the empty chunk and three release it.
TEST(COsLnk, EmptyChunkGoesBackOnlyWithSpareNodesElsewhere)
{
    COsLnk lnk(sizeof(Rec), 4, CompareKey);
    AddKeys(lnk, 1, 8); // 1-4 in the first chunk, 5-8 in the second
    ASSERT_EQ(lnk.GetChunkCount(), 2u);
    for (int32_t i = 5; i <= 8; i++)
    {
        lnk.Remove(&i, false, true);
    }
    EXPECT_EQ(lnk.GetChunkCount(), 2u); // first chunk full: no spare nodes
    int32_t iKey = 1;
    lnk.Remove(&iKey, false, true);
    iKey = 2;
    lnk.Remove(&iKey, false, true);
    EXPECT_EQ(lnk.GetChunkCount(), 2u); // two spare nodes are not enough
    iKey = 3;
    lnk.Remove(&iKey, false, true);
    EXPECT_EQ(lnk.GetChunkCount(), 1u);
    EXPECT_EQ(Keys(lnk), (std::vector<int>{4}));
    // Keys 10 to 12 use the three spare nodes beside key 4, and 13 needs a new chunk.
    AddKeys(lnk, 10, 13);
    EXPECT_EQ(Keys(lnk), (std::vector<int>{4, 10, 11, 12, 13}));
    EXPECT_EQ(lnk.GetChunkCount(), 2u);
}

TEST(COsLnk, NullHandleAnswersNeutrally)
{
    // A handle whose implementation is missing: only reachable after an
    // allocation failure, so forge one.
    alignas(COsLnk) unsigned char ab[sizeof(COsLnk)] = {};
    COsLnk *plnk = reinterpret_cast<COsLnk *>(ab);
    LogCapture log;
    EXPECT_FALSE(plnk->Add(nullptr));
    EXPECT_EQ(plnk->GetFirst("t", "f", 1, true, false), nullptr);
    EXPECT_EQ(plnk->Find("t", "f", 1, nullptr), nullptr);
    EXPECT_FALSE(plnk->Remove(nullptr, true, true));
    EXPECT_TRUE(plnk->IsEmpty());
    EXPECT_EQ(plnk->Unlock(), OS_STS_SUCCESS);
    // One line for each of the six calls above, so no call skips the check or logs twice.
    EXPECT_EQ(log.Count("64 m_poslnkimpl is null..."), 6u);
}

// A second thread must wait while the first holds the list through GetFirst,
// Find or AddAndLock, and go on once it unlocks.
TEST(COsLnk, HeldLockBlocksASecondThread)
{
    enum
    {
        GETFIRST,
        FIND,
        ADDANDLOCK
    };
    for (int iHow : {GETFIRST, FIND, ADDANDLOCK})
    {
        SCOPED_TRACE(iHow);
        COsLnk lnk(sizeof(Rec), 4, CompareKey);
        AddKeys(lnk, 1, 3);
        int32_t iKey = 2;
        Rec recHeld{7, 7};
        void *pv = nullptr;
        if (iHow == GETFIRST)
        {
            pv = lnk.GetFirst("holder", "f", 1, true, false);
        }
        else if (iHow == FIND)
        {
            pv = lnk.Find("holder", "f", 1, &iKey);
        }
        else
        {
            pv = lnk.AddAndLock(&recHeld, nullptr, true, false);
        }
        ASSERT_NE(pv, nullptr);
        // The other thread's Add may finish only after the release: it looks,
        // once it holds the list, whether the release had come first.
        std::atomic<bool> blStarted{false};
        std::atomic<bool> blReleased{false};
        std::atomic<bool> blAddedWhileHeld{false};
        // The flag blStarted proves that the thread runs, not that it already waits in Add. The
        // verdict therefore rests on blReleased, read after Add has returned.
        std::thread th([&] {
            Rec rec{4, 40};
            blStarted = true;
            lnk.Add(&rec);
            blAddedWhileHeld = !blReleased.load();
        });
        EXPECT_TRUE(WaitFor([&] { return blStarted.load(); }));
        // Still ours: modify under the lock while the other thread waits.
        static_cast<Rec *>(pv)->iValue = 999;
        // Must be set before Unlock. In the other order the waiting thread could finish its Add
        // and read false although the lock had worked.
        blReleased = true;
        lnk.Unlock();
        th.join();
        EXPECT_FALSE(blAddedWhileHeld.load());
        auto vec = Keys(lnk);
        EXPECT_EQ(vec.back(), 4);
    }
}

TEST(COsLnk, ConcurrentAddWalkRemove)
{
    COsLnk lnk(sizeof(Rec), 16, CompareKey);
    const int iThreads = 4;
    const int iPerThread = 300;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < iThreads; t++)
    {
        // The thread number is captured by value because the loop changes it while earlier threads
        // still run.
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < iPerThread; i++)
            {
                // Keys of different threads cannot meet, since i stays below 300 and the threads
                // are 100000 apart. Each thread thus removes nothing but its own items.
                Rec rec{t * 100000 + i, i};
                ASSERT_TRUE(lnk.Add(&rec));
                if (i % 3 == 0)
                {
                    // Walk under the lock and touch every item.
                    int iSum = 0;
                    for (auto *p = static_cast<Rec *>(lnk.GetFirst("walk", "f", 1, true, false)); p; p = static_cast<Rec *>(lnk.GetNext(p)))
                    {
                        iSum += p->iValue;
                    }
                    lnk.Unlock();
                    EXPECT_GE(iSum, 0);
                }
                if (i % 2 == 1)
                {
                    int32_t iKey = t * 100000 + i;
                    EXPECT_TRUE(lnk.Remove(&iKey, false, true));
                }
            }
        });
    }
    for (auto &th : vecThreads)
    {
        th.join();
    }
    // Odd values of i are removed again, 150 per thread, which leaves 4 * 150 = 600 items.
    EXPECT_EQ(Keys(lnk).size(), (size_t)(iThreads * iPerThread / 2));
    EXPECT_FALSE(lnk.IsEmpty());
}
