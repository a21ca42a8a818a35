#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os_cosmemimpl.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "testutil.h"

namespace
{
OsMemCounters Counters()
{
    OsMemCounters c;
    EXPECT_EQ(OsMemGetCounters(&c), OS_STS_SUCCESS);
    return c;
}

void *TsAlloc(const char *a_szName, uint64_t a_u64Bytes, uint32_t a_u32Flag = OS_MEMFLAG_NORMAL)
{
    return OsMemThreadSafeAlloc(a_szName, a_u64Bytes, "caller.cpp", 10, a_u32Flag);
}

void TsRelease(const char *a_szName)
{
    OsMemThreadSafeRelease(a_szName, "caller.cpp", 11, OS_MEMFLAG_NORMAL);
}

std::string Key(const char *a_szName, uint64_t a_u64ThreadId)
{
    char sz[128];
    snprintf(sz, sizeof(sz), ":%s:%llx:", a_szName, (unsigned long long)a_u64ThreadId);
    return sz;
}

bool Tracked(void *a_pv)
{
    OsMemSettings s;
    return OsMemGetSettings(a_pv, &s, true) == OS_STS_SUCCESS;
}

// A joined thread's task is still listed by the system for a moment after the
// join returns (the kernel wakes the joiner before it reaps the task): waits
// until none of a_vecu64ThreadId is, as a release of ended threads sees them.
void WaitUntilEnded(const std::vector<uint64_t> &a_vecu64ThreadId)
{
    ASSERT_TRUE(WaitFor([&] {
        for (uint64_t u64ThreadId : a_vecu64ThreadId)
        {
            if (OsThreadExists(u64ThreadId))
            {
                return false;
            }
        }
        return true;
    }));
}

class OsMemThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_plog = new LogCapture(0x201);
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    }
    void TearDown() override
    {
        delete m_posmem;
        delete m_plog;
    }
    LogCapture *m_plog = nullptr;
    COsMem *m_posmem = nullptr;
};
} // namespace

TEST_F(OsMemThread, SameNameOnOneThreadIsOneGrowingBlock)
{
    for (uint32_t u32Flag : {OS_MEMFLAG_NORMAL, OS_MEMFLAG_VIRTUAL})
    {
        SCOPED_TRACE(u32Flag);
        char *psz = static_cast<char *>(TsAlloc("task", 1000, u32Flag));
        ASSERT_NE(psz, nullptr);
        OsMemSettings s;
        ASSERT_EQ(OsMemGetSettings(psz, &s, false), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(s.szName), Key("task", OsGetCurrentThreadId()));
        strcpy(psz, "kept contents");

        // Smaller or equal: the same block with its contents.
        EXPECT_EQ(TsAlloc("task", 100, u32Flag), psz);
        EXPECT_EQ(TsAlloc("task", 1000, u32Flag), psz);
        EXPECT_STREQ(psz, "kept contents");

        // Larger: a new block with the old contents; the old one is gone.
        char *pszGrown = static_cast<char *>(TsAlloc("task", 100000, u32Flag));
        ASSERT_NE(pszGrown, nullptr);
        EXPECT_STREQ(pszGrown, "kept contents");
        pszGrown[100000 + 63] = 1;
        EXPECT_EQ(Counters().i32CC, 1);
        ASSERT_EQ(OsMemGetSettingsByName(Key("task", OsGetCurrentThreadId()).c_str(), &s, false), OS_STS_SUCCESS);
        EXPECT_EQ(s.pvMem, pszGrown);

        TsRelease("task");
        EXPECT_EQ(Counters().i32CC, 0);
        EXPECT_FALSE(Tracked(pszGrown));
    }
}

// Two threads asking for one name get two blocks, each keeping its own contents.
TEST_F(OsMemThread, BlocksArePerThread)
{
    const int iThreads = 4;
    std::vector<void *> avpv(iThreads, nullptr);
    std::vector<int> aiBad(iThreads, 0);
    std::vector<uint64_t> vecu64ThreadId(iThreads, 0);
    std::atomic<int> iReady{0};
    std::vector<std::thread> athread;
    for (int i = 0; i < iThreads; i++)
    {
        athread.emplace_back([&, i]() {
            vecu64ThreadId[i] = OsGetCurrentThreadId();
            char *psz = static_cast<char *>(TsAlloc("doc", 500));
            if (!psz)
            {
                aiBad[i] = 1;
                return;
            }
            snprintf(psz, 500, "thread %d", i);
            avpv[i] = psz;
            // Everyone has written before anyone reads again.
            iReady.fetch_add(1);
            while (iReady.load() < iThreads)
            {
                std::this_thread::yield();
            }
            for (int iRound = 0; iRound < 50; iRound++)
            {
                char *pszAgain = static_cast<char *>(TsAlloc("doc", 100 + iRound));
                char szWant[32];
                snprintf(szWant, sizeof(szWant), "thread %d", i);
                if (pszAgain != psz || strcmp(pszAgain, szWant))
                {
                    aiBad[i] = 2;
                }
            }
            // Grown on this thread only.
            char *pszGrown = static_cast<char *>(TsAlloc("doc", 5000));
            if (!pszGrown || strncmp(pszGrown, "thread ", 7))
            {
                aiBad[i] = 3;
            }
            avpv[i] = pszGrown;
        });
    }
    for (std::thread &t : athread)
    {
        t.join();
    }
    for (int i = 0; i < iThreads; i++)
    {
        EXPECT_EQ(aiBad[i], 0) << i;
        for (int j = 0; j < i; j++)
        {
            EXPECT_NE(avpv[i], avpv[j]);
        }
    }
    EXPECT_EQ(Counters().i32CC, iThreads);
    // The threads have ended: a release without a name collects their blocks.
    ASSERT_NO_FATAL_FAILURE(WaitUntilEnded(vecu64ThreadId));
    TsRelease(nullptr);
    EXPECT_EQ(Counters().i32CC, 0);
}

TEST_F(OsMemThread, ReleaseFreesByNameAndCollectsEndedThreads)
{
    void *pvMine = TsAlloc("mine", 10);
    void *pvOther = TsAlloc("other", 10);
    void *pvPlain = OsMemAlloc(10, "caller.cpp", 20, OS_MEMFLAG_NORMAL, true, nullptr);
    // A block whose name is this thread's id: ":x:<id>:" also contains ":<id>:".
    char szIdName[32];
    snprintf(szIdName, sizeof(szIdName), "%llx", (unsigned long long)OsGetCurrentThreadId());
    void *pvX = TsAlloc("x", 10);
    void *pvId = TsAlloc(szIdName, 10);
    void *pvEnded = nullptr;
    void *pvEndedSame = nullptr;
    uint64_t u64Ended = 0;
    std::thread t([&]() {
        u64Ended = OsGetCurrentThreadId();
        pvEnded = TsAlloc("ended", 10);
        pvEndedSame = TsAlloc("mine", 10);
    });
    t.join();
    ASSERT_NO_FATAL_FAILURE(WaitUntilEnded({u64Ended}));
    ASSERT_TRUE(pvMine && pvOther && pvPlain && pvX && pvId && pvEnded && pvEndedSame);

    // By name: that name's blocks of every thread, plus the ended thread's others.
    TsRelease("mine");
    EXPECT_FALSE(Tracked(pvMine));
    EXPECT_FALSE(Tracked(pvEndedSame));
    EXPECT_FALSE(Tracked(pvEnded));
    EXPECT_TRUE(Tracked(pvOther));
    EXPECT_TRUE(Tracked(pvPlain));

    // The name is the key's first part only.
    TsRelease(szIdName);
    EXPECT_FALSE(Tracked(pvId));
    EXPECT_TRUE(Tracked(pvX));

    // Without a name: only blocks of ended threads, and this one lives.
    TsRelease("");
    TsRelease(nullptr);
    EXPECT_TRUE(Tracked(pvOther));
    EXPECT_TRUE(Tracked(pvX));
    TsRelease("other");
    TsRelease("x");
    EXPECT_FALSE(Tracked(pvOther));
    EXPECT_TRUE(Tracked(pvPlain));
    OsMemFree(pvPlain, "caller.cpp", 21, OS_MEMFLAG_NORMAL, true);
    EXPECT_EQ(Counters().i32CC, 0);
}

// A release never touches a shared block, even one whose name looks like a key.
TEST_F(OsMemThread, ReleaseLeavesSharedBlocksAlone)
{
    TempDir td;
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(td.Path().c_str()), 0);
    void *pvShared = OsMemSharedAlloc(OS_SHAREDALLOC_CREATE, ":doc:1:", 100, 0, 100, OS_SHAREDLOCK_NONE, 0, "caller.cpp", 30, nullptr);
    EXPECT_EQ(chdir(szCwd), 0);
    ASSERT_NE(pvShared, nullptr);
    void *pvDoc = TsAlloc("doc", 10);
    EXPECT_NE(pvDoc, pvShared);
    TsRelease("doc");
    TsRelease(nullptr);
    EXPECT_FALSE(Tracked(pvDoc));
    EXPECT_TRUE(Tracked(pvShared));
    OsMemFree(pvShared, "caller.cpp", 31, OS_MEMFLAG_NORMAL, true);
    EXPECT_EQ(Counters().i32CC, 0);
}

TEST_F(OsMemThread, BadRequestsAreRefused)
{
    void *pvKeep = TsAlloc("keep", 10);
    ASSERT_NE(pvKeep, nullptr);
    // A name whose key would not fit: 63 characters at most with the id.
    const std::string strLong(60, 'n');
    struct Case
    {
        const char *szName;
        uint64_t u64Bytes;
        uint32_t u32Flag;
        const char *szLine;
    };
    const Case acase[] = {
        {nullptr, 10, OS_MEMFLAG_NORMAL, "64 mem>>> a_szName is null or an empty string..."},
        {"", 10, OS_MEMFLAG_NORMAL, "64 mem>>> a_szName is null or an empty string..."},
        {"zero", 0, OS_MEMFLAG_NORMAL, "64 mem>>> a_u64Bytes is 0..."},
        {"flag", 10, 0x200, "64 mem>>> a_eoslogflag must be normal or virtual..."},
        {"a:b", 10, OS_MEMFLAG_NORMAL, "64 mem>>> thread-safe names can't have colons in them..."},
        {strLong.c_str(), 10, OS_MEMFLAG_NORMAL, "64 mem>>> thread-safe name is too long...<"},
    };
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szLine);
        m_plog->Clear();
        EXPECT_EQ(TsAlloc(k.szName, k.u64Bytes, k.u32Flag), nullptr);
        EXPECT_TRUE(m_plog->Contains(k.szLine));
        EXPECT_TRUE(m_plog->Contains("1 mem>>> Error occurred here..."));
    }
    // A shorter name still fits.
    void *pvShort = TsAlloc(std::string(40, 'n').c_str(), 10);
    EXPECT_NE(pvShort, nullptr);

    // Releases that are refused free nothing, not even ended threads' blocks.
    m_plog->Clear();
    TsRelease("a:b");
    EXPECT_TRUE(m_plog->Contains("64 mem>>> thread-safe names can't have colons in them..."));
    TsRelease(std::string(70, 'n').c_str());
    EXPECT_TRUE(m_plog->Contains("64 mem>>> thread-safe name is too long...<"));
    EXPECT_TRUE(Tracked(pvKeep));
    EXPECT_TRUE(Tracked(pvShort));
    TsRelease("keep");
    TsRelease(std::string(40, 'n').c_str());
    EXPECT_EQ(Counters().i32CC, 0);

    // Without a manager.
    delete m_posmem;
    m_posmem = nullptr;
    m_plog->Clear();
    EXPECT_EQ(TsAlloc("none", 10), nullptr);
    TsRelease("none");
    EXPECT_EQ(m_plog->Count("64 mem>>> m_posmemimpl is null..."), 2u);
    m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
}

namespace
{
std::vector<std::string> *g_pvecCleaned = nullptr;

void Cleanup(void *a_pv)
{
    g_pvecCleaned->push_back(static_cast<const char *>(a_pv));
    // A clean-up that looks for a global finds none and does not wait.
    if (g_posmem)
    {
        EXPECT_EQ(g_posmem->GlobalGet("first"), nullptr);
    }
}
} // namespace

TEST_F(OsMemThread, NamedGlobals)
{
    std::vector<std::string> vecCleaned;
    g_pvecCleaned = &vecCleaned;
    static const char s_szFirst[] = "first";
    static const char s_szSecond[] = "second";
    static const char s_szThird[] = "third";

    // Before the list exists: false, without a line.
    m_plog->Clear();
    EXPECT_FALSE(m_posmem->GlobalSet("first", (void *)s_szFirst, &Cleanup));
    EXPECT_EQ(m_posmem->GlobalGet("first"), nullptr);
    EXPECT_TRUE(m_plog->Lines().empty());

    m_posmem->GlobalsCreate();
    EXPECT_TRUE(m_plog->Contains("  size:      8  new COsLnk"));
    m_posmem->GlobalsCreate();
    EXPECT_EQ(m_plog->Count("  size:      8  new COsLnk"), 1u);

    EXPECT_TRUE(m_posmem->GlobalSet("first", (void *)s_szFirst, &Cleanup));
    EXPECT_TRUE(m_posmem->GlobalSet("second", (void *)s_szSecond, nullptr));
    EXPECT_TRUE(m_posmem->GlobalSet("third", (void *)s_szThird, &Cleanup));
    EXPECT_FALSE(m_posmem->GlobalSet("second", nullptr, nullptr));
    EXPECT_TRUE(m_plog->Contains("64 duplicate global name...<second>"));
    // A name that does not fit its 128 bytes is refused, not cut to nothing.
    EXPECT_FALSE(m_posmem->GlobalSet(std::string(128, 'g').c_str(), nullptr, nullptr));
    EXPECT_FALSE(m_posmem->GlobalSet("", nullptr, nullptr));
    EXPECT_TRUE(m_posmem->GlobalSet(std::string(127, 'g').c_str(), (void *)s_szSecond, nullptr));

    EXPECT_EQ(m_posmem->GlobalGet("first"), s_szFirst);
    EXPECT_EQ(m_posmem->GlobalGet("second"), s_szSecond);
    EXPECT_EQ(m_posmem->GlobalGet("third"), s_szThird);
    EXPECT_EQ(m_posmem->GlobalGet(std::string(127, 'g').c_str()), s_szSecond);
    EXPECT_EQ(m_posmem->GlobalGet("fourth"), nullptr);
    EXPECT_EQ(m_posmem->GlobalGet("firs"), nullptr);

    // Many more than one chunk of eight, set and read from several threads.
    std::vector<std::thread> athread;
    std::atomic<int> iBad{0};
    for (int i = 0; i < 4; i++)
    {
        athread.emplace_back([&, i]() {
            for (int j = 0; j < 10; j++)
            {
                const std::string strName = "t" + std::to_string(i) + "." + std::to_string(j);
                if (!g_posmem->GlobalSet(strName.c_str(), (void *)(intptr_t)(i * 100 + j + 1), nullptr) || g_posmem->GlobalGet(strName.c_str()) != (void *)(intptr_t)(i * 100 + j + 1))
                {
                    iBad++;
                }
            }
        });
    }
    for (std::thread &t : athread)
    {
        t.join();
    }
    EXPECT_EQ(iBad.load(), 0);

    m_plog->Clear();
    m_posmem->GlobalsRelease();
    EXPECT_EQ(vecCleaned, (std::vector<std::string>{"first", "third"}));
    EXPECT_TRUE(m_plog->Contains(" delete-object"));
    EXPECT_EQ(m_posmem->GlobalGet("first"), nullptr);
    EXPECT_FALSE(m_posmem->GlobalSet("first", nullptr, nullptr));
    // Released once; a second release finds nothing to do.
    m_posmem->GlobalsRelease();
    EXPECT_EQ(vecCleaned.size(), 2u);
    // The list's chunks went back to the manager.
    EXPECT_EQ(Counters().i32CC, 0);
    g_pvecCleaned = nullptr;
}
