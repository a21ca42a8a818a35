/*
 * Tests the lookup that tells which processes hold given files open or have them loaded as
 * libraries. A child shell opens one file and, when asked, preloads copies of a library; once it
 * has reported ready, the lookup runs here and its records are searched for the child's process
 * id. The copies come from the libgcc_s this process has loaded itself. Paths are resolved first,
 * because they are compared as plain strings.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_cosfile.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
// A shell that holds a file open (and optionally a library preloaded) until
// its input closes; it has set both up once it has written its line.
struct Holder
{
    ChildProgram childprogram;
    // Set once the wait for readiness is over, so a scan that looks for it meets the file and the
    // libraries already in place.
    pid_t pid = -1;

    // The path stands between single quotes in the shell command, so it must not contain one.
    // Descriptor 3 stays open while the shell blocks in read. Several libraries go into
    // a_strPreload with colons between them; an empty string passes no variable at all.
    Holder(const std::string &a_strOpen, const std::string &a_strPreload)
        : childprogram("/bin/sh", {"-c", "exec 3<'" + a_strOpen + "'; echo ready; read x"}, false,
                       a_strPreload.empty() ? std::vector<std::string>{} : std::vector<std::string>{"LD_PRELOAD=" + a_strPreload})
    {
        if (!childprogram.WaitReady())
        {
            // Not set up: killed now rather than waited for at the end.
            ADD_FAILURE() << "the holding shell did not say it was ready";
            childprogram.Kill(SIGKILL);
        }
        pid = childprogram.Pid();
    }
    ~Holder()
    {
        // The end of its input ends it; a shell that stays is killed at the limit.
        childprogram.CloseInput();
        childprogram.Wait();
    }
};

// Callback for dl_iterate_phdr; a_pv must point to a std::string. Returning 1 ends the walk, so
// the first match is kept, and without a match the string stays as it was.
int FindGccLib(struct dl_phdr_info *a_pinfo, size_t, void *a_pv)
{
    if (a_pinfo->dlpi_name && strstr(a_pinfo->dlpi_name, "libgcc_s"))
    {
        *(std::string *)a_pv = a_pinfo->dlpi_name;
        return 1;
    }
    return 0;
}

// Takes the list by value because it appends the null pointer that ends it; the strings remain the
// caller's. The records are copied out, so the array can be freed before returning.
std::vector<OsFileInUse> Scan(std::vector<const char *> a_vecFiles, bool a_blOneModuleHit = false)
{
    a_vecFiles.push_back(nullptr);
    OsFileInUse *posfileinuse = nullptr;
    EXPECT_EQ(OS_STS_SUCCESS, FilesInUse(a_vecFiles.data(), &posfileinuse, a_blOneModuleHit, false));
    std::vector<OsFileInUse> vec;
    // A full array has no empty record to stop at, so the record count bounds the loop too.
    for (int i = 0; posfileinuse && i < OS_FILEINUSE_RECORDS && posfileinuse[i].szProgram[0]; i++)
    {
        vec.push_back(posfileinuse[i]);
    }
    OSMEMFREE(posfileinuse);
    return vec;
}

std::string Real(const std::string &a_str)
{
    char sz[PATH_MAX];
    return realpath(a_str.c_str(), sz) ? sz : a_str;
}
} // namespace

TEST(OsFileInUse, NullArgumentsAndEmptyList)
{
    OsFileInUse *posfileinuse = nullptr;
    const char *aszNone[] = {nullptr};
    EXPECT_EQ(OS_STS_BADARG, FilesInUse(nullptr, &posfileinuse, false, false));
    EXPECT_EQ(OS_STS_BADARG, FilesInUse(aszNone, nullptr, false, false));
    EXPECT_EQ(OS_STS_SUCCESS, FilesInUse(aszNone, &posfileinuse, false, false));
    ASSERT_NE(nullptr, posfileinuse);
    EXPECT_EQ(0, posfileinuse[0].szProgram[0]);
    OSMEMFREE(posfileinuse);
    // This array has no null pointer at its end: the empty string has to stop the walk, or it
    // would run past the second entry.
    const char *aszEmpty[] = {"", "/never/read"};
    EXPECT_EQ(OS_STS_SUCCESS, FilesInUse(aszEmpty, &posfileinuse, false, false));
    EXPECT_EQ(0, posfileinuse[0].szProgram[0]);
    OSMEMFREE(posfileinuse);
}

TEST(OsFileInUse, FindsAFileHeldOpenAndALibraryLoadedByAChild)
{
    std::string strGcc;
    dl_iterate_phdr(FindGccLib, &strGcc);
    ASSERT_FALSE(strGcc.empty());
    TempDir dir;
    const std::string strLib = Real(dir.Path()) + "/libheld.so";
    const std::string strData = Real(dir.Path()) + "/held.dat";
    ASSERT_EQ(0, RunShell("cp '" + strGcc + "' '" + strLib + "'"));
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(strData.c_str(), "data", true, false, -1, 0, false));
    Holder holder(strData, strLib);
    ASSERT_GT(holder.pid, 0);
    const std::string strProgram = Real("/bin/sh");

    struct Case
    {
        std::string strRequest;
        std::string strHeld;
        bool blExact;
    };
    // Naming the file itself must give an exact hit. Naming its folder, with or without a slash at
    // the end, must give the file below it with u8Exact at 0.
    const Case acase[] = {{strLib, strLib, true}, {strData, strData, true}, {dir.Path() + "/", strLib, false}, {dir.Path(), strData, false}};
    for (const Case &c : acase)
    {
        std::vector<OsFileInUse> vec = Scan({c.strRequest.c_str()});
        bool blFound = false;
        for (const OsFileInUse &rec : vec)
        {
            EXPECT_NE((uint64_t)getpid(), rec.u64ProcessId);
            if (rec.u64ProcessId == (uint64_t)holder.pid && c.strHeld == rec.szPath)
            {
                blFound = true;
                EXPECT_EQ(strProgram, rec.szProgram);
                EXPECT_EQ(c.blExact ? 1 : 0, rec.u8Exact) << c.strRequest;
                EXPECT_EQ(1, rec.u8File);
            }
        }
        EXPECT_TRUE(blFound) << c.strRequest;
    }
}

TEST(OsFileInUse, OneModuleHitPerProcessAndSortedResults)
{
    std::string strGcc;
    dl_iterate_phdr(FindGccLib, &strGcc);
    TempDir dir;
    const std::string strFolder = Real(dir.Path());
    ASSERT_EQ(0, RunShell("cp '" + strGcc + "' '" + strFolder + "/liba.so' && cp '" + strGcc + "' '" + strFolder + "/libb.so'"));
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile((strFolder + "/x").c_str(), "x", true, false, -1, 0, false));
    // The open file is not among the paths scanned for, so it adds nothing to the counts below.
    Holder holder(strFolder + "/x", strFolder + "/liba.so:" + strFolder + "/libb.so");
    const std::string strLibA = strFolder + "/liba.so", strLibB = strFolder + "/libb.so";
    auto count = [&](bool a_blOne) {
        int i = 0;
        std::vector<OsFileInUse> vec = Scan({strLibA.c_str(), strLibB.c_str()}, a_blOne);
        for (size_t u = 1; u < vec.size(); u++)
        {
            // The order is that of the raw bytes of whole records; equal neighbours are allowed.
            EXPECT_LE(memcmp(&vec[u - 1], &vec[u], sizeof(OsFileInUse)), 0);
        }
        for (const OsFileInUse &rec : vec)
        {
            i += rec.u64ProcessId == (uint64_t)holder.pid;
        }
        return i;
    };
    EXPECT_EQ(2, count(false));
    EXPECT_EQ(1, count(true));
}
