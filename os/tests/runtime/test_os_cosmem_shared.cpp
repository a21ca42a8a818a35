#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "os_cosmemimpl.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
const char *g_szMode = "";
// The log folder (tag 16), where a failed call writes its memory report; none
// unless a test gives one.
std::string g_strLogFolder;

const char *CfgReader(int32_t a_i32Section, int32_t a_i32Tag)
{
    if (a_i32Section == 1 && a_i32Tag == 16)
    {
        return g_strLogFolder.c_str();
    }
    return (a_i32Section == 1 && a_i32Tag == 133) ? g_szMode : "";
}

OsMemCounters Counters()
{
    OsMemCounters c;
    EXPECT_EQ(OsMemGetCounters(&c), OS_STS_SUCCESS);
    return c;
}

uint64_t SizeOf(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : UINT64_MAX;
}

bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

void WriteFile(const std::string &a_strPath, const std::string &a_strData)
{
    FILE *pf = fopen(a_strPath.c_str(), "wb");
    ASSERT_NE(pf, nullptr);
    fwrite(a_strData.data(), 1, a_strData.size(), pf);
    fclose(pf);
}

void *Alloc(EOSSHAREDALLOC a_eoskind, const std::string &a_strName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, uint32_t a_u32Flags = 0, EOSSHAREDLOCK a_eoslock = OS_SHAREDLOCK_NONE, EOSSTS *a_peossts = nullptr)
{
    return OsMemSharedAlloc(a_eoskind, a_strName.empty() ? nullptr : a_strName.c_str(), a_u64Size, a_u64Offset, a_i64View, a_eoslock, a_u32Flags, "caller.cpp", 42, a_peossts);
}

void Free(void *a_pv)
{
    OsMemFree(a_pv, "caller.cpp", 43, OS_MEMFLAG_NORMAL, true);
}

// A pipe pair to step two processes through a test: each side writes one
// byte to tell the other it may go on.
struct Steps
{
    int aiToChild[2];
    int aiToParent[2];
    Steps()
    {
        EXPECT_EQ(pipe(aiToChild), 0);
        EXPECT_EQ(pipe(aiToParent), 0);
    }
    ~Steps()
    {
        close(aiToChild[0]);
        close(aiToChild[1]);
        close(aiToParent[0]);
        close(aiToParent[1]);
    }
    static void Signal(int a_iFd, char a_c = 'x') { (void)!write(a_iFd, &a_c, 1); }
    static char Wait(int a_iFd)
    {
        char c = 0;
        return ReadWithin(a_iFd, &c, 1) == 1 ? c : 0;
    }
};

// The child's exit code, or -1 when it did not end normally (or in time).
int Reap(pid_t a_pid)
{
    int iStatus = 0;
    if (!ReapWithin(a_pid, &iStatus) || !WIFEXITED(iStatus))
    {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

class OsMemShared : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_szMode = "";
        g_strLogFolder.clear();
        OsMemSetCfgReader(&CfgReader);
        m_plog = new LogCapture(0x201);
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    }
    void TearDown() override
    {
        EXPECT_EQ(Counters().i32CC, 0) << "a block was left behind";
        delete m_posmem;
        delete m_plog;
        OsMemSetCfgReader(nullptr);
    }
    LogCapture *m_plog = nullptr;
    COsMem *m_posmem = nullptr;
    TempDir m_tempdir;
};
} // namespace

TEST_F(OsMemShared, ModeIsDecidedOnceAndCanBeSet)
{
    struct Case
    {
        const char *szForce;
        EOSSHAREDMODE eosmode;
        const char *szLine;
    };
    const Case acase[] = {
        {"", OS_SHAREDMODE_MAPPAGEFILEASNEEDED, "4 mem>>> shared mode is OS_SHAREDMODE_MAPPAGEFILEASNEEDED"},
        {"0x4", OS_SHAREDMODE_MAPPAGEFILEALL, "4 mem>>> shared mode is OS_SHAREDMODE_MAPPAGEFILEALL"},
        {"1", OS_SHAREDMODE_MAPFILEASNEEDED, "4 mem>>> shared mode is OS_SHAREDMODE_MAPFILEASNEEDED"},
        {"9", (EOSSHAREDMODE)9, "4 mem>>> shared mode is unknown...9"},
    };
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szForce);
        delete m_posmem;
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        g_szMode = k.szForce;
        m_plog->Clear();
        void *pv = Alloc(OS_SHAREDALLOC_CREATE, m_tempdir.File("m.bin"), 100, 0, 100);
        ASSERT_NE(pv, nullptr);
        Free(pv);
        char szLine[96];
        snprintf(szLine, sizeof(szLine), "4 mem>>> ForceMemoryMap=%d Platform=2 Windows=18", (int)strtol(k.szForce, nullptr, 0));
        EXPECT_TRUE(m_plog->Contains(szLine));
        EXPECT_TRUE(m_plog->Contains(k.szLine));
        // Decided once: a second call logs no decision.
        m_plog->Clear();
        pv = Alloc(OS_SHAREDALLOC_CREATE, m_tempdir.File("m.bin"), 100, 0, 100);
        ASSERT_NE(pv, nullptr);
        Free(pv);
        EXPECT_FALSE(m_plog->Contains("mem>>> ForceMemoryMap="));
        EXPECT_EQ(OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEALL), k.eosmode);
    }
    EXPECT_TRUE(m_plog->Contains("4 mem>>> new shared mode is OS_SHAREDMODE_MAPFILEALL"));
    m_plog->Clear();
    EXPECT_EQ(OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED, "caller.cpp", 1), OS_SHAREDMODE_UNDEFINED);
    EXPECT_FALSE(m_plog->Contains("shared mode"));
    EXPECT_EQ(OsMemSetSharedMode((EOSSHAREDMODE)7), OS_SHAREDMODE_MAPFILEASNEEDED);
    EXPECT_TRUE(m_plog->Contains("4 mem>>> new shared mode is unknown...7"));
}

TEST_F(OsMemShared, CreatingWithoutAViewIsRefusedBeforeTheTable)
{
    const std::string strName = m_tempdir.File("v.bin");
    for (int64_t i64View : {0LL, -1LL})
    {
        for (EOSSHAREDALLOC eoskind : {OS_SHAREDALLOC_CREATE, OS_SHAREDALLOC_CREATETEMP, OS_SHAREDALLOC_OPENALWAYS, OS_SHAREDALLOC_CREATETEMPEXCLUSIVE})
        {
            m_plog->Clear();
            EOSSTS eossts = OS_STS_SUCCESS;
            EXPECT_EQ(Alloc(eoskind, strName, 100, 0, i64View, 0, OS_SHAREDLOCK_NONE, &eossts), nullptr);
            EXPECT_EQ(eossts, OS_STS_FAILURE);
            EXPECT_TRUE(m_plog->Contains("64 mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN..."));
            EXPECT_FALSE(m_plog->Contains("OsMemDump begin"));
        }
    }
    OsMemCounters c = Counters();
    EXPECT_EQ(c.i32AC, 0);
    EXPECT_EQ(c.u64CB, 0u);
    EXPECT_FALSE(Exists(strName));
}

// The page-file backing: the named file holds only the link, in its exact format.
TEST_F(OsMemShared, TemporaryBlockLeavesExactLinkAndSharesBytesInProcess)
{
    const std::string strName = m_tempdir.File("img0001.raw");
    EOSSTS eossts = OS_STS_FAILURE;
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATETEMP, strName, 100000, 0, 100000, 0, OS_SHAREDLOCK_NONE, &eossts));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(eossts, OS_STS_SUCCESS);

    const std::string strLink = ReadWholeFile(strName);
    ASSERT_FALSE(strLink.empty());
    EXPECT_EQ(strLink.back(), '\0');
    EXPECT_EQ(strlen(strLink.c_str()) + 1, strLink.size());
    std::smatch m;
    const std::string strText = strLink.c_str();
    ASSERT_TRUE(std::regex_match(strText, m, std::regex("<osmem>\n\t<pid>([0-9a-f]+)</pid>\t<maphandle>0x([0-9a-f]+)</maphandle>\n<maxsize>100000</maxsize></osmem>\n")));
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), (unsigned long long)getpid());
    EXPECT_LT(strLink.size(), 256u);

    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.eosmemtype, OS_MEMTYPE_MAP);
    EXPECT_EQ(s.u64Size, 100000u);
    EXPECT_EQ(s.u64View, 100000u);
    EXPECT_STREQ(s.szName, strName.c_str());
    EXPECT_TRUE(m_plog->Contains("mem>>> f+   AD:"));
    EXPECT_EQ(Counters().u64CB, 100000u);

    memset(pu8, 0x5A, 100000);
    uint8_t *pu8Open = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, 0, OS_SHAREDLOCK_NONE, &eossts));
    ASSERT_NE(pu8Open, nullptr);
    EXPECT_NE(pu8Open, pu8);
    EXPECT_EQ(pu8Open[0], 0x5A);
    EXPECT_EQ(pu8Open[99999], 0x5A);
    pu8Open[12345] = 0x11;
    EXPECT_EQ(pu8[12345], 0x11);
    ASSERT_EQ(OsMemGetSettings(pu8Open, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64Size, 100000u);

    // The creator goes first; the opener's memory stays, the temporary file goes.
    Free(pu8);
    EXPECT_FALSE(Exists(strName));
    EXPECT_TRUE(m_plog->Contains("mem>>> f-   AD:"));
    EXPECT_EQ(pu8Open[12345], 0x11);
    Free(pu8Open);
    EXPECT_EQ(Counters().u64CB, 0u);
}

// Two processes share a block through its link file, each way round.
TEST_F(OsMemShared, TwoProcessesShareABlockThroughItsLink)
{
    struct Case
    {
        bool blChildCreates;
        EOSSHAREDALLOC eoskind;
        uint32_t u32OpenFlags;
    };
    const Case acase[] = {
        {true, OS_SHAREDALLOC_CREATETEMP, 0},
        {false, OS_SHAREDALLOC_CREATETEMP, 0},
        {true, OS_SHAREDALLOC_CREATETEMPEXCLUSIVE, OS_SHAREDFLAG_READONLY},
        {false, OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_NOLINK},
    };
    const uint64_t u64Size = 3 * 65536 + 17;
    int iCase = 0;
    for (const Case &k : acase)
    {
        SCOPED_TRACE(iCase);
        const std::string strName = m_tempdir.File("shared" + std::to_string(iCase++) + ".blk");
        const bool blReadOnly = (k.u32OpenFlags & OS_SHAREDFLAG_READONLY) != 0;
        Steps steps;
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        const bool blCreator = (pid == 0) == k.blChildCreates;
        const int iToOther = pid == 0 ? steps.aiToParent[1] : steps.aiToChild[1];
        const int iFromOther = pid == 0 ? steps.aiToChild[0] : steps.aiToParent[0];
        int iResult = 0;
        if (blCreator)
        {
            uint8_t *pu8 = static_cast<uint8_t *>(Alloc(k.eoskind, strName, u64Size, 0, (int64_t)u64Size));
            if (!pu8)
            {
                iResult = 10;
                Steps::Signal(iToOther, 'f');
            }
            else
            {
                for (uint64_t u = 0; u < u64Size; u++)
                {
                    pu8[u] = (uint8_t)(u * 7);
                }
                Steps::Signal(iToOther);
                Steps::Wait(iFromOther);
                // The opener's answer, unless it could only read.
                if (!blReadOnly && (pu8[1] != 0xEE || pu8[u64Size - 1] != 0xEF))
                {
                    iResult = 11;
                }
                Free(pu8);
                Steps::Signal(iToOther);
            }
        }
        else
        {
            if (Steps::Wait(iFromOther) != 'x')
            {
                iResult = 20;
            }
            else
            {
                uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, k.u32OpenFlags));
                OsMemSettings s;
                if (!pu8 || OsMemGetSettings(pu8, &s, false) != OS_STS_SUCCESS || s.u64Size < u64Size)
                {
                    iResult = 21;
                }
                else
                {
                    for (uint64_t u = 0; u < u64Size && !iResult; u++)
                    {
                        iResult = pu8[u] == (uint8_t)(u * 7) ? 0 : 22;
                    }
                    if (!blReadOnly)
                    {
                        pu8[1] = 0xEE;
                        pu8[u64Size - 1] = 0xEF;
                    }
                }
                Steps::Signal(iToOther);
                Steps::Wait(iFromOther);
                // The memory outlives its creator's release.
                if (pu8 && !iResult && pu8[2] != (uint8_t)14)
                {
                    iResult = 23;
                }
                if (pu8)
                {
                    Free(pu8);
                }
            }
        }
        if (pid == 0)
        {
            _exit(iResult);
        }
        EXPECT_EQ(iResult, 0);
        EXPECT_EQ(Reap(pid), 0);
        EXPECT_EQ(Exists(strName), k.eoskind == OS_SHAREDALLOC_CREATE);
    }
}

TEST_F(OsMemShared, OpeningAnEmptyFileAnswersNoData)
{
    const std::string strName = m_tempdir.File("empty.bin");
    WriteFile(strName, "");
    EOSSTS eossts = OS_STS_SUCCESS;
    EXPECT_EQ(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, 0, OS_SHAREDLOCK_NONE, &eossts), nullptr);
    EXPECT_EQ(eossts, OS_STS_NODATA);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> attempt to open a 0-length shared memory file...<" + strName + ">"));
    EXPECT_TRUE(m_plog->Contains("mem>>> OsMemDump begin..."));

    m_plog->Clear();
    EXPECT_EQ(Alloc(OS_SHAREDALLOC_OPEN, m_tempdir.File("missing.bin"), 0, 0, -1, 0, OS_SHAREDLOCK_NONE, &eossts), nullptr);
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> CreateFile failed...<" + m_tempdir.File("missing.bin") + "> 3"));
}

// A small file that is not a link is data, whatever the flags; opened at its own
// size it is never grown.
TEST_F(OsMemShared, SmallPlainFileIsMappedAsData)
{
    const std::string strName = m_tempdir.File("plain.txt");
    const std::string strText(100, 'q');
    for (uint32_t u32Flags : {0u, (uint32_t)OS_SHAREDFLAG_NOPAGEFILE, (uint32_t)OS_SHAREDFLAG_NOLINK, (uint32_t)OS_SHAREDFLAG_READONLY})
    {
        SCOPED_TRACE(u32Flags);
        WriteFile(strName, strText);
        const char *psz = static_cast<const char *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, u32Flags));
        ASSERT_NE(psz, nullptr);
        EXPECT_EQ(std::string(psz, 100), strText);
        OsMemSettings s;
        ASSERT_EQ(OsMemGetSettings((void *)psz, &s, false), OS_STS_SUCCESS);
        EXPECT_EQ(s.u64Size, 100u);
        Free((void *)psz);
        if (u32Flags == 0 || u32Flags == OS_SHAREDFLAG_READONLY)
        {
            EXPECT_EQ(SizeOf(strName), 100u);
        }
    }
}

// A small file that is not a link, opened to be set to a larger block size, is
// grown to it like any data file.
TEST_F(OsMemShared, SmallPlainFileTakesTheSizeAsked)
{
    const std::string strName = m_tempdir.File("short.bin");
    const std::string strText(100, 'q');
    WriteFile(strName, strText);
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 1000, 0, -1, OS_SHAREDFLAG_SETSIZE));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(std::string((const char *)pu8, 100), strText);
    pu8[999] = 'z';
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64Size, 1000u);
    Free(pu8);
    EXPECT_GE(SizeOf(strName), 1000u);
    const std::string strData = ReadWholeFile(strName);
    ASSERT_GE(strData.size(), 1000u);
    EXPECT_EQ(strData.substr(0, 100), strText);
    EXPECT_EQ(strData[999], 'z');
}

// File backing: sizes, offsets and what happens to the file at release.
TEST_F(OsMemShared, FileBackedBlocksSizeTheirFiles)
{
    const uint64_t u64Gran = OsMemGetGranularity();
    ASSERT_GE(u64Gran, 4096u);
    OsMemSetSharedMode(OS_SHAREDMODE_MAPFILEASNEEDED, "caller.cpp", 1);
    struct Case
    {
        EOSSHAREDALLOC eoskind;
        uint32_t u32Flags;
        uint64_t u64SizeAfterRelease;
        bool blKept;
    };
    const uint64_t u64Size = 10000;
    const uint64_t u64Rounded = (u64Size + u64Gran - 1) / u64Gran * u64Gran;
    const Case acase[] = {
        {OS_SHAREDALLOC_CREATE, 0, u64Rounded, true},
        {OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_CUTATRELEASE, u64Size, true},
        {OS_SHAREDALLOC_OPENALWAYS, 0, u64Rounded, true},
        {OS_SHAREDALLOC_CREATETEMP, 0, 0, false},
        {OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_MAPALL | OS_SHAREDFLAG_FLUSHATRELEASE, u64Rounded, true},
    };
    int iCase = 0;
    for (const Case &k : acase)
    {
        SCOPED_TRACE(iCase);
        const std::string strName = m_tempdir.File("f" + std::to_string(iCase++) + ".bin");
        uint8_t *pu8 = static_cast<uint8_t *>(Alloc(k.eoskind, strName, u64Size, 5000, 100, k.u32Flags));
        ASSERT_NE(pu8, nullptr);
        EXPECT_EQ(SizeOf(strName), u64Rounded);
        pu8[0] = 'A';
        pu8[99] = 'B';
        Free(pu8);
        EXPECT_EQ(Exists(strName), k.blKept);
        if (k.blKept)
        {
            EXPECT_EQ(SizeOf(strName), k.u64SizeAfterRelease);
            const std::string strData = ReadWholeFile(strName);
            ASSERT_GE(strData.size(), 5100u);
            EXPECT_EQ(strData[5000], 'A');
            EXPECT_EQ(strData[5099], 'B');
        }
    }
}

// Nothing is mapped past the end of its file.
TEST_F(OsMemShared, NoViewPastTheEndOfTheFile)
{
    const std::string strName = m_tempdir.File("data.bin");
    WriteFile(strName, std::string(5000, 'd'));
    struct Case
    {
        uint64_t u64Size;
        uint64_t u64Offset;
        int64_t i64View;
        uint32_t u32Flags;
        const char *szLine;
    };
    const Case acase[] = {
        // A read-only section cannot grow the file.
        {20000, 0, 100, OS_SHAREDFLAG_READONLY, "mem>>> CreateFileMapping failed...<"},
        // A view that would pass the section's end.
        {0, 4096, 2000, OS_SHAREDFLAG_READONLY, "mem>>> MapViewOfFile failed...<"},
        {0, 6000, 10, OS_SHAREDFLAG_READONLY, "mem>>> MapViewOfFile failed...<"},
    };
    for (const Case &k : acase)
    {
        m_plog->Clear();
        EXPECT_EQ(Alloc(OS_SHAREDALLOC_OPEN, strName, k.u64Size, k.u64Offset, k.i64View, k.u32Flags), nullptr);
        EXPECT_TRUE(m_plog->Contains(k.szLine));
        EXPECT_EQ(SizeOf(strName), 5000u);
    }
    // A whole read-only view ends at the file's end, and every byte of it is readable.
    const char *psz = static_cast<const char *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 4096, 0, OS_SHAREDFLAG_READONLY));
    ASSERT_NE(psz, nullptr);
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings((void *)psz, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64View, 904u);
    EXPECT_EQ(psz[903], 'd');
    Free((void *)psz);

    // A file cut behind the block's back: a remap keeps inside what is left.
    const std::string strCut = m_tempdir.File("cut.bin");
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strCut, 4 * 65536, 0, 4096));
    ASSERT_NE(pu8, nullptr);
    ASSERT_EQ(truncate(strCut.c_str(), 10000), 0);
    uint8_t *pu8New = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 0, -1, "caller.cpp", 50, true, 0));
    ASSERT_NE(pu8New, nullptr);
    ASSERT_EQ(OsMemGetSettings(pu8New, &s, false), OS_STS_SUCCESS);
    EXPECT_LE(s.u64View, 10000u);
    memset(pu8New, 1, s.u64View);
    // Past what is left: refused, and the block keeps its view.
    EXPECT_EQ(OsMemSharedRemap(pu8New, 3 * 65536, 100, "caller.cpp", 51, true, 0), nullptr);
    EXPECT_TRUE(m_plog->Contains("mem>>> MapViewOfFile failed...<" + strCut + ">"));
    pu8New[0] = 2;
    Free(pu8New);
}

TEST_F(OsMemShared, RemapMovesGrowsAndShrinksTheView)
{
    const std::string strName = m_tempdir.File("walk.bin");
    const uint64_t u64Size = 1000000;
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strName, u64Size, 0, 2048));
    ASSERT_NE(pu8, nullptr);
    struct Step
    {
        uint64_t u64Offset;
        int64_t i64View;
        uint64_t u64ExpectView;
    };
    const Step astep[] = {
        {500000, 8192, 8192},    // moved, larger
        {70000, 100, 100},       // smaller, offset inside a granule
        {999000, -1, 0},         // to the end of the section
        {0, 300000, 300000},     // grown a lot
        {123457, 1, 1},
    };
    for (const Step &k : astep)
    {
        SCOPED_TRACE(k.u64Offset);
        m_plog->Clear();
        uint8_t *pu8New = static_cast<uint8_t *>(OsMemSharedRemap(pu8, k.u64Offset, k.i64View, "caller.cpp", 60, true, 0));
        ASSERT_NE(pu8New, nullptr);
        OsMemSettings s;
        // The old pointer is no longer known.
        EXPECT_EQ(OsMemGetSettings(pu8, &s, true), OS_STS_FAILURE);
        ASSERT_EQ(OsMemGetSettings(pu8New, &s, false), OS_STS_SUCCESS);
        EXPECT_EQ(s.u64Offset, k.u64Offset);
        // -1 reaches from the offset's granule to the block's size, kept inside the section.
        const uint64_t u64Expect = k.u64ExpectView ? k.u64ExpectView : SizeOf(strName) - k.u64Offset;
        EXPECT_EQ(s.u64View, u64Expect);
        pu8New[u64Expect - 1] = 0x77;
        pu8New[0] = (uint8_t)(k.u64Offset % 251);
        EXPECT_TRUE(m_plog->Contains("mem>>> remap: "));
        pu8 = pu8New;
    }
    // View size 0: one granule from the start.
    pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 4000, 0, "caller.cpp", 61, true, 0));
    ASSERT_NE(pu8, nullptr);
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64Offset, 0u);
    EXPECT_EQ(s.u64View, OsMemGetGranularity());

    // Shrinking the block cuts the file to a multiple of 64 KiB.
    pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 1000, 1000, "caller.cpp", 62, true, 200000));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(SizeOf(strName), 262144u);
    ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64Size, 200000u);
    EXPECT_EQ(Counters().u64CB, 200000u);
    EXPECT_EQ(OsMemSharedRemap(pu8, 200000, 10, "caller.cpp", 63, true, 0), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> The offset is larger than the file..."));
    Free(pu8);

    const std::string strData = ReadWholeFile(strName);
    ASSERT_EQ(strData.size(), 262144u);
    EXPECT_EQ((uint8_t)strData[70000], (uint8_t)(70000 % 251));
    EXPECT_EQ((uint8_t)strData[123457], (uint8_t)(123457 % 251));
}

TEST_F(OsMemShared, RemapOfAWholeSectionMovesThePointerOnly)
{
    g_szMode = "4";
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATETEMP, m_tempdir.File("all.tmp"), 100000, 10, 100));
    ASSERT_NE(pu8, nullptr);
    uint8_t *pu8New = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 90000, -1, "caller.cpp", 70, true, 0));
    ASSERT_EQ(pu8New, pu8 - 10 + 90000);
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pu8New, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64View, 10000u);
    pu8New[9999] = 1;
    Free(pu8New);
}

// A failed remap leaves the block as it was: the pointer still valid, its
// record in place, and its release clean.
TEST_F(OsMemShared, FailedRemapLeavesTheTableSane)
{
    const std::string strName = m_tempdir.File("sane.bin");
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strName, 65536 * 2, 100, 500));
    ASSERT_NE(pu8, nullptr);
    pu8[0] = 9;
    ASSERT_EQ(truncate(strName.c_str(), 4096), 0);
    struct Case
    {
        void *pv;
        uint64_t u64Offset;
        const char *szLine;
    };
    int iLocal = 0;
    const Case acase[] = {
        {pu8, 65536, "mem>>> MapViewOfFile failed...<"},
        {pu8, 65536 * 2, "mem>>> The offset is larger than the file..."},
        {&iLocal, 0, "mem>>> Manage didn't find mapping..."},
    };
    for (const Case &k : acase)
    {
        m_plog->Clear();
        EXPECT_EQ(OsMemSharedRemap(k.pv, k.u64Offset, 100, "caller.cpp", 80, true, 0), nullptr);
        EXPECT_TRUE(m_plog->Contains(k.szLine));
    }
    OsMemSettings s;
    ASSERT_EQ(OsMemGetSettings(pu8, &s, false), OS_STS_SUCCESS);
    EXPECT_EQ(s.u64Offset, 100u);
    EXPECT_EQ(pu8[0], 9);
    void *pvPlain = OsMemAlloc(10, "caller.cpp", 81, OS_MEMFLAG_NORMAL, true, nullptr);
    EXPECT_EQ(OsMemSharedRemap(pvPlain, 0, 10, "caller.cpp", 82, true, 0), nullptr);
    EXPECT_TRUE(m_plog->Contains("mem>>> This isn't a memory mapped pointer..."));
    OsMemFree(pvPlain, "caller.cpp", 83, OS_MEMFLAG_NORMAL, true);
    Free(pu8);
    EXPECT_EQ(Counters().i32CC, 0);
}

// Byte 0 of the named file: 9 while this process holds it, 10 while it does not.
TEST_F(OsMemShared, LockAnswersWhoHoldsByteZero)
{
    const std::string strName = m_tempdir.File("lock.bin");
    void *pvA = Alloc(OS_SHAREDALLOC_CREATE, strName, 4096, 0, 4096, 0, OS_SHAREDLOCK_LOCK);
    ASSERT_NE(pvA, nullptr);
    EXPECT_EQ(OSMEMSHAREDISLOCKED(pvA), OS_STS_LOCKED);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvA), OS_STS_LOCKED);

    // A second block of the same file in this process conflicts like another handle.
    void *pvB = Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, 0, OS_SHAREDLOCK_IFCREATED);
    ASSERT_NE(pvB, nullptr);
    EXPECT_EQ(OSMEMSHAREDISLOCKED(pvB), OS_STS_UNLOCKED);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvB), OS_STS_UNLOCKED);

    // Another process cannot take it either.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        void *pv = Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1);
        _exit(pv && OSMEMSHAREDLOCK(pv) == OS_STS_UNLOCKED ? 0 : 1);
    }
    EXPECT_EQ(Reap(pid), 0);

    EXPECT_EQ(OSMEMSHAREDUNLOCK(pvA), OS_STS_UNLOCKED);
    EXPECT_EQ(OSMEMSHAREDISLOCKED(pvA), OS_STS_UNLOCKED);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvB), OS_STS_LOCKED);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvA), OS_STS_UNLOCKED);
    // Releasing a block gives up its lock.
    Free(pvB);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvA), OS_STS_LOCKED);
    Free(pvA);

    // Held by a process that then ends: 10 while it lives, 9 after.
    Steps steps;
    fflush(nullptr);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        void *pv = Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1, 0, OS_SHAREDLOCK_LOCK);
        Steps::Signal(steps.aiToParent[1], pv && OSMEMSHAREDISLOCKED(pv) == OS_STS_LOCKED ? 'x' : 'f');
        Steps::Wait(steps.aiToChild[0]);
        _exit(0);
    }
    EXPECT_EQ(Steps::Wait(steps.aiToParent[0]), 'x');
    void *pvC = Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, -1);
    ASSERT_NE(pvC, nullptr);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvC), OS_STS_UNLOCKED);
    Steps::Signal(steps.aiToChild[1]);
    EXPECT_EQ(Reap(pid), 0);
    EXPECT_EQ(OSMEMSHAREDLOCK(pvC), OS_STS_LOCKED);
    Free(pvC);

    // Bad arguments.
    int iLocal = 0;
    EXPECT_EQ(OSMEMSHAREDLOCK(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> a_pvMem is NULL..."));
    EXPECT_EQ(OSMEMSHAREDUNLOCK(&iLocal), OS_STS_FAILURE);
    EXPECT_EQ(OSMEMSHAREDISLOCKED(&iLocal), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Manage didn't find mapping..."));
    EXPECT_EQ(OsMemSharedCheck(&iLocal), OS_STS_SUCCESS);
    EXPECT_EQ(OsMemSharedFlush(nullptr), OS_STS_FAILURE);
}

// An opener follows only a link that is what its creator wrote.
TEST_F(OsMemShared, TamperedLinksAreRefused)
{
    const std::string strName = m_tempdir.File("good.tmp");
    void *pv = Alloc(OS_SHAREDALLOC_CREATETEMP, strName, 10000, 0, 10000);
    ASSERT_NE(pv, nullptr);
    const std::string strGood = ReadWholeFile(strName);
    std::smatch m;
    const std::string strText = strGood.c_str();
    ASSERT_TRUE(std::regex_search(strText, m, std::regex("<maphandle>0x([0-9a-f]+)</maphandle>")));
    const std::string strHandle = m[1].str();

    // An ordinary file of this process, for a handle that names no memory file.
    const std::string strOther = m_tempdir.File("other.bin");
    WriteFile(strOther, std::string(100000, 'o'));
    const int iOther = open(strOther.c_str(), O_RDWR);
    ASSERT_GE(iOther, 0);
    // A process that has ended.
    fflush(nullptr);
    const pid_t pidGone = fork();
    if (pidGone == 0)
    {
        _exit(0);
    }
    ASSERT_EQ(Reap(pidGone), 0);

    char szPid[32];
    snprintf(szPid, sizeof(szPid), "%llx", (unsigned long long)getpid());
    char szGone[32];
    snprintf(szGone, sizeof(szGone), "%llx", (unsigned long long)pidGone);
    char szOtherFd[32];
    snprintf(szOtherFd, sizeof(szOtherFd), "%x", iOther);
    auto Link = [](const std::string &a_strPid, const std::string &a_strHandle, const std::string &a_strSize) {
        return "<osmem>\n\t<pid>" + a_strPid + "</pid>\t<maphandle>0x" + a_strHandle + "</maphandle>\n<maxsize>" + a_strSize + "</maxsize></osmem>\n" + std::string(1, '\0');
    };
    struct Case
    {
        std::string strContent;
        const char *szLine;
        uint32_t u32Flags = 0;
    };
    const Case acase[] = {
        {Link(szPid, strHandle, "10000"), nullptr},
        {Link(szPid, strHandle, "999999"), "mem>>> shared section does not match its link...<"},
        {Link(szPid, szOtherFd, "10000"), "mem>>> shared section does not match its link...<"},
        {Link(szGone, strHandle, "10000"), "mem>>> OpenProcess failed...<"},
        {Link(szPid, "7fff", "10000"), "mem>>> DuplicateHandle failed...<"},
        {Link(szPid, strHandle, "10000") + "junk", "mem>>> link file does not hold exactly its text...<"},
        {"<osmem>\n<maxsize>1</maxsize></osmem>\n" + std::string(1, '\0'), "mem>>> failed to find the pid...<"},
        {Link("zz", strHandle, "10000"), "mem>>> failed to convert pid...<"},
        {"<osmem><pid>1</pid></osmem>" + std::string(1, '\0'), "mem>>> failed to find the maphandle...<"},
        {Link(szPid, "0", "10000"), "mem>>> failed to convert maphandle...<"},
        {"<osmem><pid>1</pid><maphandle>0x3</maphandle></osmem>" + std::string(1, '\0'), "mem>>> failed to find the maxsize...<"},
        {Link(szPid, strHandle, "0"), "mem>>> failed to convert maxsize...<"},
        {"<osmem>" + std::string(300, ' '), "XML link overflow...(got 307, but only have 256)", OS_SHAREDFLAG_PAGEFILE},
    };
    const std::string strLink = m_tempdir.File("link.tmp");
    int iCase = 0;
    for (const Case &k : acase)
    {
        SCOPED_TRACE(iCase++);
        WriteFile(strLink, k.strContent);
        m_plog->Clear();
        uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_OPEN, strLink, 0, 0, -1, k.u32Flags));
        if (!k.szLine)
        {
            ASSERT_NE(pu8, nullptr);
            static_cast<uint8_t *>(pv)[9999] = 0x42;
            EXPECT_EQ(pu8[9999], 0x42);
            Free(pu8);
            continue;
        }
        EXPECT_EQ(pu8, nullptr);
        EXPECT_TRUE(m_plog->Contains(k.szLine)) << k.szLine;
    }

    // A link that another user owns is not followed.
    WriteFile(strLink, strGood);
    if (geteuid() == 0 && chown(strLink.c_str(), 65534, 65534) == 0)
    {
        m_plog->Clear();
        EXPECT_EQ(Alloc(OS_SHAREDALLOC_OPEN, strLink, 0, 0, -1), nullptr);
        EXPECT_TRUE(m_plog->Contains("64 mem>>> link file belongs to another user...<" + strLink + ">"));
    }
    close(iOther);
    Free(pv);
}

TEST_F(OsMemShared, AnonymousBlocksAndBadCalls)
{
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, "", 5000, 0, 5000));
    ASSERT_NE(pu8, nullptr);
    memset(pu8, 3, 5000);
    pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 4500, 500, "caller.cpp", 90, true, 0));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(pu8[0], 3);
    EXPECT_EQ(OSMEMSHAREDLOCK(pu8), OS_STS_UNLOCKED);
    Free(pu8);

    m_plog->Clear();
    EXPECT_EQ(Alloc((EOSSHAREDALLOC)9, m_tempdir.File("x"), 10, 0, 10), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized a_eossharedalloc...<9>"));
    EXPECT_EQ(Alloc(OS_SHAREDALLOC_CREATE, m_tempdir.File("y"), 10, 0, 10, 0, (EOSSHAREDLOCK)7), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> Unrecognized a_eossharedlock...<7>"));
    EXPECT_EQ(Alloc(OS_SHAREDALLOC_CREATE, std::string(600, 'n'), 10, 0, 10), nullptr);
    EXPECT_TRUE(m_plog->Contains("64 mem>>> CreateFile failed...<"));
    EXPECT_TRUE(m_plog->Contains("1 mem>>> Error occurred here..."));

    // Without a manager.
    delete m_posmem;
    m_posmem = nullptr;
    EOSSTS eossts = OS_STS_SUCCESS;
    EXPECT_EQ(Alloc(OS_SHAREDALLOC_CREATE, m_tempdir.File("z"), 10, 0, 10, 0, OS_SHAREDLOCK_NONE, &eossts), nullptr);
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    EXPECT_EQ(OSMEMSHAREDLOCK(pu8), OS_STS_FAILURE);
    m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
}

namespace
{
// The byte that the view walks below write at a file position.
uint8_t Pattern(uint64_t a_u64Position)
{
    return (uint8_t)(a_u64Position * 131 + 7);
}

// The pattern's first a_u64Bytes bytes: the contents of a copy's input.
std::string PatternText(uint64_t a_u64Bytes)
{
    std::string str(a_u64Bytes, '\0');
    for (uint64_t u = 0; u < a_u64Bytes; u++)
    {
        str[u] = (char)Pattern(u);
    }
    return str;
}

// Writes the pattern through views of a_u64View bytes, moving one view from
// the block's start to its end; answers the bytes the file must then hold
// (empty after a failure, which the checks report).
std::string WriteThroughViews(void **a_ppv, uint64_t a_u64Size, uint64_t a_u64View)
{
    std::string str(a_u64Size, '\0');
    for (uint64_t u64Offset = 0; u64Offset < a_u64Size; u64Offset += a_u64View)
    {
        if (u64Offset)
        {
            void *pv = OsMemSharedRemap(*a_ppv, u64Offset, (int64_t)a_u64View, "caller.cpp", 70, true, 0);
            EXPECT_NE(pv, nullptr) << "offset " << u64Offset;
            if (!pv)
            {
                return "";
            }
            *a_ppv = pv;
        }
        const uint64_t u64Bytes = std::min(a_u64View, a_u64Size - u64Offset);
        OsMemSettings osmemsettings;
        EXPECT_EQ(OsMemGetSettings(*a_ppv, &osmemsettings, false), OS_STS_SUCCESS);
        // The view reaches at least to the block's end (its length is cut at
        // the rounded offset, so the last one may reach further).
        EXPECT_GE(osmemsettings.u64View, u64Bytes) << "offset " << u64Offset;
        uint8_t *pu8 = static_cast<uint8_t *>(*a_ppv);
        for (uint64_t u = 0; u < u64Bytes; u++)
        {
            pu8[u] = Pattern(u64Offset + u);
            str[u64Offset + u] = (char)Pattern(u64Offset + u);
        }
    }
    return str;
}

// The file holds exactly the expected bytes; a file that is not cut back may
// carry zeros behind them.
void ExpectFileHolds(const std::string &a_strPath, const std::string &a_strExpected, bool a_blCut)
{
    const std::string strFile = ReadWholeFile(a_strPath);
    if (a_blCut)
    {
        EXPECT_EQ(strFile.size(), a_strExpected.size());
    }
    ASSERT_GE(strFile.size(), a_strExpected.size());
    EXPECT_TRUE(strFile.compare(0, a_strExpected.size(), a_strExpected) == 0) << "the written bytes differ";
    EXPECT_EQ(strFile.find_first_not_of('\0', a_strExpected.size()), std::string::npos) << "bytes behind the block";
}
} // namespace

// A view written and then moved or released leaves exactly the bytes written
// in the file: through mapped views and through the buffers of sequential
// blocks, with views on and off page boundaries up to the file's last, partial
// view, and when a later view comes back over bytes written before.
TEST_F(OsMemShared, WrittenViewsLeaveExactlyTheirBytesInTheFile)
{
    struct Case
    {
        const char *szName;
        uint32_t u32Flags;
        uint64_t u64Size;
        uint64_t u64View;
        bool blBackToStart;
    };
    const uint32_t u32Cut = OS_SHAREDFLAG_CUTATRELEASE;
    const uint32_t u32Seq = OS_SHAREDFLAG_SEQUENTIAL;
    const Case acase[] = {
        {"mapped", u32Cut, 3 * 4096 + 1234, 4096, false},
        {"buffered", u32Cut | u32Seq, 3 * 4096 + 1234, 4096, false},
        {"buffered, views off page boundaries", u32Cut | u32Seq, 10000, 3000, false},
        {"buffered, back over written bytes", u32Cut | u32Seq, 10000, 3000, true},
        {"mapped, back over written bytes", u32Cut, 10000, 3000, true},
        {"buffered, not cut", u32Seq, 10000, 4096, false},
        {"buffered, one view", u32Cut | u32Seq, 5000, 5000, false},
    };
    int iCase = 0;
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szName);
        const std::string strName = m_tempdir.File("views" + std::to_string(iCase++) + ".bin");
        void *pv = Alloc(OS_SHAREDALLOC_CREATE, strName, k.u64Size, 0, (int64_t)k.u64View, k.u32Flags);
        ASSERT_NE(pv, nullptr);
        std::string strExpected = WriteThroughViews(&pv, k.u64Size, k.u64View);
        ASSERT_EQ(strExpected.size(), k.u64Size);
        if (k.blBackToStart)
        {
            uint8_t *pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pv, 100, (int64_t)k.u64View, "caller.cpp", 71, true, 0));
            ASSERT_NE(pu8, nullptr);
            pv = pu8;
            EXPECT_EQ(memcmp(pu8, strExpected.data() + 100, k.u64View), 0) << "a later view shows what was written";
            pu8[1] ^= 0xFF;
            strExpected[101] = (char)(strExpected[101] ^ 0xFF);
        }
        Free(pv);
        ExpectFileHolds(strName, strExpected, (k.u32Flags & u32Cut) != 0);
    }
}

// A buffered view that nobody changed since it was read is not written back
// at its move or release: bytes another writer put in the file meanwhile
// stay. Bytes written into the block without a view count as the file's, and
// a view changed after them is written out whole.
TEST_F(OsMemShared, AnUnchangedViewLeavesTheFileAsOthersLeftIt)
{
    for (const bool blChange : {false, true})
    {
        SCOPED_TRACE(blChange ? "view changed" : "view unchanged");
        const std::string strName = m_tempdir.File(std::string("unchanged") + (blChange ? "1" : "0") + ".bin");
        uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strName, 10000, 0, 3000, OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_SEQUENTIAL));
        ASSERT_NE(pu8, nullptr);
        memset(pu8, 'a', 3000);
        pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 3000, 3000, "caller.cpp", 80, true, 0));
        ASSERT_NE(pu8, nullptr);
        ASSERT_EQ(OsMemSharedWriteAt(pu8, 3100, std::string(100, 'w').data(), 100), OS_STS_SUCCESS);
        EXPECT_EQ(pu8[100], 'w') << "the view shows the bytes written without it";
        const int iFd = open(strName.c_str(), O_WRONLY);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(pwrite(iFd, "other", 5, 3500), 5);
        close(iFd);
        std::string strExpected = std::string(3000, 'a') + std::string(100, '\0') + std::string(100, 'w') + std::string(6800, '\0');
        if (blChange)
        {
            // The view's own bytes, the old zeros at 3500 among them, win.
            pu8[2999] = 'z';
            strExpected[5999] = 'z';
        }
        else
        {
            strExpected.replace(3500, 5, "other");
        }
        Free(pu8);
        ExpectFileHolds(strName, strExpected, true);
    }
}

// The bytes of a released view are in the file even when the process that
// wrote them is killed right after the release.
TEST_F(OsMemShared, ReleasedBytesOutliveAKilledWriter)
{
    const uint32_t auflags[] = {OS_SHAREDFLAG_CUTATRELEASE, OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_SEQUENTIAL};
    const uint64_t u64Size = 10000;
    const uint64_t u64View = 3000;
    int iCase = 0;
    for (uint32_t u32Flags : auflags)
    {
        SCOPED_TRACE(u32Flags);
        const std::string strName = m_tempdir.File("killed" + std::to_string(iCase++) + ".bin");
        Steps steps;
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            void *pv = Alloc(OS_SHAREDALLOC_CREATE, strName, u64Size, 0, (int64_t)u64View, u32Flags);
            if (!pv || WriteThroughViews(&pv, u64Size, u64View).size() != u64Size)
            {
                Steps::Signal(steps.aiToParent[1], 'f');
                _exit(10);
            }
            Free(pv);
            Steps::Signal(steps.aiToParent[1]);
            // The parent kills this process while it waits here.
            Steps::Wait(steps.aiToChild[0]);
            _exit(0);
        }
        ASSERT_EQ(Steps::Wait(steps.aiToParent[0]), 'x');
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int iStatus = 0;
        ASSERT_TRUE(ReapWithin(pid, &iStatus));
        EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL);
        std::string strExpected(u64Size, '\0');
        for (uint64_t u = 0; u < u64Size; u++)
        {
            strExpected[u] = (char)Pattern(u);
        }
        ExpectFileHolds(strName, strExpected, true);
    }
}

// A sequential read-only view shows the file as it is when the view is made or
// moved, and a flushed buffered view is in the file for every reader at once.
TEST_F(OsMemShared, SequentialViewsShowTheFileAtEachMove)
{
    const std::string strName = m_tempdir.File("seq.bin");
    WriteFile(strName, std::string(8192, 'a'));
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_OPEN, strName, 0, 0, 4096, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(pu8[0], 'a');
    const int iFd = open(strName.c_str(), O_WRONLY);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(pwrite(iFd, "bb", 2, 4096), 2);
    close(iFd);
    pu8 = static_cast<uint8_t *>(OsMemSharedRemap(pu8, 4096, 4096, "caller.cpp", 72, true, 0));
    ASSERT_NE(pu8, nullptr);
    EXPECT_EQ(pu8[0], 'b');
    EXPECT_EQ(pu8[2], 'a');
    Free(pu8);

    const std::string strOut = m_tempdir.File("flushed.bin");
    pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strOut, 100, 0, 100, OS_SHAREDFLAG_SEQUENTIAL));
    ASSERT_NE(pu8, nullptr);
    memcpy(pu8, "flushed", 7);
    EXPECT_EQ(OsMemSharedFlush(pu8), OS_STS_SUCCESS);
    EXPECT_EQ(ReadWholeFile(strOut).substr(0, 7), "flushed");
    Free(pu8);
}

// Bytes copied from one block's file into another's land exactly where asked,
// also inside the output's buffered first view (which its release writes out
// again) and over several pieces of the copy; a copy the blocks cannot take is
// refused with nothing written, and the caller copies through views.
TEST_F(OsMemShared, CopiedBytesLandExactlyInTheOutputFile)
{
    const uint64_t u64Input = (9ull << 20) + 4321;
    const std::string strInput = PatternText(u64Input);
    const std::string strIn = m_tempdir.File("copy_in.bin");
    WriteFile(strIn, strInput);
    struct Case
    {
        const char *szName;
        uint32_t u32OutFlags;
        uint64_t u64OutView;
        uint64_t u64InOffset;
        uint64_t u64Bytes;
    };
    const uint32_t u32Cut = OS_SHAREDFLAG_CUTATRELEASE;
    const uint32_t u32Seq = OS_SHAREDFLAG_SEQUENTIAL;
    const Case acase[] = {
        {"buffered first view over the copy's start", u32Cut | u32Seq, 2048, 0, u64Input},
        {"mapped output", u32Cut, 4096, 0, u64Input},
        {"from an offset, inside one piece", u32Cut | u32Seq, 2048, 777, 5000},
        {"several pieces", u32Cut, 4096, 3, (3ull << 20) + 4321},
        {"from an odd offset, over many pieces", u32Cut | u32Seq, 2048, 12345, u64Input - 12345},
        {"short copy inside the first view", u32Cut | u32Seq, 2048, 10, 100},
    };
    const uint64_t u64Header = 204;
    int iCase = 0;
    for (const Case &k : acase)
    {
        SCOPED_TRACE(k.szName);
        void *pvIn = Alloc(OS_SHAREDALLOC_OPEN, strIn, 0, 0, 2048, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
        ASSERT_NE(pvIn, nullptr);
        const std::string strOut = m_tempdir.File("copy_out" + std::to_string(iCase++) + ".bin");
        void *pvOut = Alloc(OS_SHAREDALLOC_CREATE, strOut, u64Header + k.u64Bytes, 0, (int64_t)k.u64OutView, k.u32OutFlags);
        ASSERT_NE(pvOut, nullptr);
        memset(pvOut, 'H', u64Header);
        ASSERT_EQ(OsMemSharedCopyAt(pvOut, u64Header, pvIn, k.u64InOffset, k.u64Bytes), OS_STS_SUCCESS);
        Free(pvOut);
        Free(pvIn);
        ExpectFileHolds(strOut, std::string(u64Header, 'H') + strInput.substr(k.u64InOffset, k.u64Bytes), true);
    }

    // Refused: an input shorter than the bytes asked, an output opened
    // read-only, one block as both input and output.
    const std::string strOut = m_tempdir.File("copy_refused.bin");
    WriteFile(strOut, std::string(8192, 'o'));
    void *pvIn = Alloc(OS_SHAREDALLOC_OPEN, strIn, 0, 0, 2048, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
    void *pvOutRead = Alloc(OS_SHAREDALLOC_OPEN, strOut, 0, 0, 4096, OS_SHAREDFLAG_READONLY);
    void *pvOutWrite = Alloc(OS_SHAREDALLOC_OPEN, strOut, 0, 0, 4096, 0);
    ASSERT_NE(pvIn, nullptr);
    ASSERT_NE(pvOutRead, nullptr);
    ASSERT_NE(pvOutWrite, nullptr);
    EXPECT_EQ(OsMemSharedCopyAt(pvOutWrite, 0, pvIn, u64Input - 100, 101), OS_STS_BADARG);
    EXPECT_EQ(OsMemSharedCopyAt(pvOutRead, 0, pvIn, 0, 100), OS_STS_BADARG);
    EXPECT_EQ(OsMemSharedCopyAt(pvOutWrite, 0, pvOutWrite, 100, 100), OS_STS_BADARG);
    Free(pvOutWrite);
    Free(pvOutRead);
    Free(pvIn);
    EXPECT_EQ(ReadWholeFile(strOut), std::string(8192, 'o'));
}

// The process's file size limit, with SIGXFSZ ignored so that a write past
// it fails with EFBIG; both as they were at the end of the scope.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(uint64_t a_u64Limit) : m_u64Limit(a_u64Limit) {}
    ~FileSizeLimit()
    {
        if (m_blLimitSet)
        {
            setrlimit(RLIMIT_FSIZE, &m_rlimitOld);
        }
        if (m_blSignalSet)
        {
            sigaction(SIGXFSZ, &m_saOld, nullptr);
        }
    }
    bool Set()
    {
        struct sigaction saIgnore = {};
        saIgnore.sa_handler = SIG_IGN;
        if (getrlimit(RLIMIT_FSIZE, &m_rlimitOld) != 0 || sigaction(SIGXFSZ, &saIgnore, &m_saOld) != 0)
        {
            return false;
        }
        m_blSignalSet = true;
        struct rlimit rlimitNew = m_rlimitOld;
        rlimitNew.rlim_cur = m_u64Limit;
        m_blLimitSet = setrlimit(RLIMIT_FSIZE, &rlimitNew) == 0;
        return m_blLimitSet;
    }

private:
    uint64_t m_u64Limit;
    struct rlimit m_rlimitOld = {};
    struct sigaction m_saOld = {};
    bool m_blSignalSet = false;
    bool m_blLimitSet = false;
};

// A long copy whose writes the file refuses part way (the file size limit)
// answers a failure, and what landed below the limit is the input's.
TEST_F(OsMemShared, ALongCopyThatCannotBeWrittenFails)
{
    const uint64_t u64Input = (9ull << 20) + 17;
    const std::string strInput = PatternText(u64Input);
    const std::string strIn = m_tempdir.File("copy_limit_in.bin");
    WriteFile(strIn, strInput);
    const std::string strOut = m_tempdir.File("copy_limit_out.bin");
    void *pvIn = Alloc(OS_SHAREDALLOC_OPEN, strIn, 0, 0, 2048, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
    void *pvOut = Alloc(OS_SHAREDALLOC_CREATE, strOut, u64Input, 0, 4096, 0);
    ASSERT_NE(pvIn, nullptr);
    ASSERT_NE(pvOut, nullptr);
    const uint64_t u64Limit = (3ull << 20) + 100;
    EOSSTS eossts = OS_STS_SUCCESS;
    {
        FileSizeLimit filesizelimit(u64Limit);
        ASSERT_TRUE(filesizelimit.Set());
        eossts = OsMemSharedCopyAt(pvOut, 0, pvIn, 0, u64Input);
    }
    EXPECT_EQ(eossts, OS_STS_FAILURE);
    Free(pvOut);
    Free(pvIn);
    // Each whole piece below the limit was written from the input or not at
    // all (the copy stops at the piece that failed).
    const std::string strGot = ReadWholeFile(strOut);
    ASSERT_GE(strGot.size(), (size_t)u64Input);
    const size_t sizetPiece = 1u << 20;
    for (size_t k = 0; (k + 1) * sizetPiece <= u64Limit; k++)
    {
        SCOPED_TRACE(k);
        const std::string strPiece = strGot.substr(k * sizetPiece, sizetPiece);
        EXPECT_TRUE(strPiece == strInput.substr(k * sizetPiece, sizetPiece) || strPiece == std::string(sizetPiece, '\0'));
    }
}

// A write-out of a block's bytes that the file does not take reaches the
// caller: the release answers failure with the cause, a move of the view
// fails and keeps the old view, a flush answers failure; the same block
// released after the fault still tells of it. (The file is refused writes
// past a size limit set after the block was made: EFBIG.)
TEST_F(OsMemShared, AWriteOutTheFileRefusesReachesTheCaller)
{
    enum EStep
    {
        RELEASE,
        REMAP,
        FLUSH
    };
    const struct
    {
        const char *szName;
        EStep estep;
    } acase[] = {{"release", RELEASE}, {"remap", REMAP}, {"flush", FLUSH}};
    const uint64_t u64Size = 3 * 65536;
    const uint64_t u64At = 2 * 65536;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strName = m_tempdir.File(std::string("refused_") + c.szName + ".bin");
        uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strName, u64Size, u64At, 3000, OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_SEQUENTIAL));
        ASSERT_NE(pu8, nullptr);
        memset(pu8, 'h', 3000);
        auto pfilesizelimit = std::make_unique<FileSizeLimit>(4096);
        ASSERT_TRUE(pfilesizelimit->Set());
        EOSSTS eossts = OS_STS_SUCCESS;
        int iErrno = 0;
        if (c.estep == RELEASE)
        {
            errno = 0;
            eossts = OsMemSharedFree(pu8, "caller.cpp", 90);
            iErrno = errno;
            pu8 = nullptr;
        }
        else if (c.estep == REMAP)
        {
            void *pv = OsMemSharedRemap(pu8, 0, 3000, "caller.cpp", 91, true, 0);
            eossts = pv ? OS_STS_SUCCESS : OS_STS_FAILURE;
            iErrno = errno;
        }
        else
        {
            eossts = OsMemSharedFlush(pu8);
            iErrno = errno;
        }
        pfilesizelimit.reset();
        EXPECT_EQ(eossts, OS_STS_FAILURE);
        EXPECT_EQ(iErrno, EFBIG);
        if (pu8)
        {
            // The old view is still the block's, its bytes still there; the
            // release writes them now but still answers the earlier fault.
            EXPECT_EQ(pu8[2999], 'h');
            errno = 0;
            EXPECT_EQ(OsMemSharedFree(pu8, "caller.cpp", 92), OS_STS_FAILURE);
            EXPECT_EQ(errno, EFBIG);
            EXPECT_EQ(ReadWholeFile(strName).substr(u64At, 3000), std::string(3000, 'h'));
        }
    }
    // A block whose bytes all reached its file answers success.
    const std::string strName = m_tempdir.File("taken.bin");
    uint8_t *pu8 = static_cast<uint8_t *>(Alloc(OS_SHAREDALLOC_CREATE, strName, 5000, 0, 5000, OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_SEQUENTIAL));
    ASSERT_NE(pu8, nullptr);
    memset(pu8, 't', 5000);
    EXPECT_EQ(OsMemSharedFree(pu8, "caller.cpp", 93), OS_STS_SUCCESS);
    EXPECT_EQ(ReadWholeFile(strName), std::string(5000, 't'));
    EXPECT_EQ(OsMemSharedFree(nullptr, "caller.cpp", 94), OS_STS_BADARG);
}

// A file that cannot be given its block's length (refused past a size limit:
// EFBIG) fails the making of the block, and the caller finds the refusal's
// own errno, not one left by the listing and the report that follow a failure
// (the report, in the log folder, is refused by the same limit).
TEST_F(OsMemShared, AFileThatCannotTakeItsLengthFailsWithItsCause)
{
    g_strLogFolder = m_tempdir.File("log");
    ASSERT_EQ(mkdir(g_strLogFolder.c_str(), 0700), 0);
    const struct
    {
        const char *szName;
        EOSSHAREDALLOC eossharedalloc;
        uint32_t u32Flags;
    } acase[] = {{"create", OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_CUTATRELEASE | OS_SHAREDFLAG_SEQUENTIAL},
                 {"open always", OS_SHAREDALLOC_OPENALWAYS, 0}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strName = m_tempdir.File(std::string("nolength_") + c.szName + ".bin");
        void *pv = nullptr;
        int iErrno = 0;
        {
            FileSizeLimit filesizelimit(4096);
            ASSERT_TRUE(filesizelimit.Set());
            errno = 0;
            pv = Alloc(c.eossharedalloc, strName, 3 * 65536, 0, 4096, c.u32Flags);
            iErrno = errno;
        }
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(iErrno, EFBIG) << strerror(iErrno);
        if (pv)
        {
            Free(pv);
        }
    }
#if !defined(__SANITIZE_THREAD__)
    // (The thread sanitizer's build writes no report.)
    EXPECT_TRUE(m_plog->Contains("mem>>> error creating...<" + g_strLogFolder + "/VplMemCrash_")) << "no report was tried";
#endif
    g_strLogFolder.clear();
}

// A new file is made new: never an existing file nor through a link, and held
// by its byte-0 lock from its making, so that no other holder can take it.
TEST_F(OsMemShared, ANewFileIsNeverAnExistingOneAndIsHeldFromItsMaking)
{
    const std::string strTaken = m_tempdir.File("taken_new.bin");
    WriteFile(strTaken, "keep");
    const std::string strLink = m_tempdir.File("link_new.bin");
    const std::string strTarget = m_tempdir.File("target_new.bin");
    ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
    for (const std::string &str : {strTaken, strLink})
    {
        SCOPED_TRACE(str);
        EOSSTS eossts = OS_STS_SUCCESS;
        EXPECT_EQ(Alloc(OS_SHAREDALLOC_CREATE, str, 5000, 0, 5000, OS_SHAREDFLAG_NEWFILE, OS_SHAREDLOCK_LOCK, &eossts), nullptr);
        EXPECT_EQ(eossts, OS_STS_FILE_EXISTS);
    }
    EXPECT_EQ(ReadWholeFile(strTaken), "keep");
    EXPECT_FALSE(Exists(strTarget));
    const std::string strNew = m_tempdir.File("new.bin");
    EOSSTS eossts = OS_STS_FAILURE;
    void *pv = Alloc(OS_SHAREDALLOC_CREATE, strNew, 5000, 0, 5000, OS_SHAREDFLAG_NEWFILE | OS_SHAREDFLAG_SEQUENTIAL, OS_SHAREDLOCK_LOCK, &eossts);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(OsMemSharedIsLocked(pv, "caller.cpp", 95), OS_STS_LOCKED);
    // Another open file description cannot take byte 0 while the block lives.
    const int iFd = open(strNew.c_str(), O_RDWR);
    ASSERT_GE(iFd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    EXPECT_NE(fcntl(iFd, F_OFD_SETLK, &fl), 0);
    EXPECT_EQ(OsMemSharedFree(pv, "caller.cpp", 96), OS_STS_SUCCESS);
    EXPECT_EQ(fcntl(iFd, F_OFD_SETLK, &fl), 0);
    close(iFd);
}

// A thread whose cancellation is pending when it starts a long copy finishes
// the copy (its reads and writes would otherwise end it with the output half
// copied) and is ended at its next cancellation point after it.
TEST_F(OsMemShared, ALongCopyFinishesBeforeAPendingCancellation)
{
    const uint64_t u64Input = (9ull << 20) + 5;
    const std::string strInput = PatternText(u64Input);
    const std::string strIn = m_tempdir.File("copy_cancel_in.bin");
    WriteFile(strIn, strInput);
    const std::string strOut = m_tempdir.File("copy_cancel_out.bin");
    void *pvIn = Alloc(OS_SHAREDALLOC_OPEN, strIn, 0, 0, 2048, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
    void *pvOut = Alloc(OS_SHAREDALLOC_CREATE, strOut, u64Input, 0, 4096, OS_SHAREDFLAG_CUTATRELEASE);
    ASSERT_NE(pvIn, nullptr);
    ASSERT_NE(pvOut, nullptr);
    struct Copy
    {
        void *pvOut;
        void *pvIn;
        uint64_t u64Bytes;
        int aiReady[2];
        int aiGo[2];
        EOSSTS eossts;
        bool blReturned;
        int iCancelState;
        char ch;
    } copy = {pvOut, pvIn, u64Input, {-1, -1}, {-1, -1}, OS_STS_FAILURE, false, 0, 0};
    ASSERT_EQ(pipe(copy.aiReady), 0);
    ASSERT_EQ(pipe(copy.aiGo), 0);
    pthread_t thread;
    // The thread keeps nothing on its own stack (the sanitizer would find
    // its marks there after the forced end).
    auto run = [](void *a_pv) -> void * {
        Copy *pcopy = static_cast<Copy *>(a_pv);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &pcopy->iCancelState);
        if (write(pcopy->aiReady[1], "r", 1) != 1 || read(pcopy->aiGo[0], &pcopy->ch, 1) != 1)
        {
            return nullptr;
        }
        // The cancellation is pending from here on.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &pcopy->iCancelState);
        pcopy->eossts = OsMemSharedCopyAt(pcopy->pvOut, 0, pcopy->pvIn, 0, pcopy->u64Bytes);
        pcopy->blReturned = true;
        pthread_testcancel();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, run, &copy), 0);
    char ch = 0;
    ASSERT_EQ(read(copy.aiReady[0], &ch, 1), 1);
    ASSERT_EQ(pthread_cancel(thread), 0);
    ASSERT_EQ(write(copy.aiGo[1], "g", 1), 1);
    void *pvResult = nullptr;
    ASSERT_EQ(pthread_join(thread, &pvResult), 0);
    for (int iFd : {copy.aiReady[0], copy.aiReady[1], copy.aiGo[0], copy.aiGo[1]})
    {
        close(iFd);
    }
    EXPECT_EQ(pvResult, PTHREAD_CANCELED);
    EXPECT_TRUE(copy.blReturned);
    EXPECT_EQ(copy.eossts, OS_STS_SUCCESS);
    Free(pvOut);
    Free(pvIn);
    EXPECT_EQ(ReadWholeFile(strOut), strInput);
}
