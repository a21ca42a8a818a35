/*
 * Exercises a file layer with Google Test: path text functions, the COsFile object with its share
 * rules and byte-range locks, whole-file reads and writes, and copy, delete, find and access
 * calls. Tests lay out their files below a TempDir, call the layer, then check the returned
 * status, the state on disk as plain streams and POSIX calls see it, and often the log lines a
 * LogCapture collected. Tests about several processes fork children that report through their exit
 * status, with pipes and locks fixing the order of steps. The working folder and the current
 * configuration store are shared by the whole process, so a test that changes them puts them back
 * before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_cosfile_internal.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "testutil.h"

namespace
{
// Reads the bytes as they are, with no newline translation. A file that cannot be opened also
// gives an empty string, so a comparison with "" does not prove that the file exists; tests that
// care ask PathExists as well.
std::string ReadText(const std::string &a_strPath)
{
    std::ifstream in(a_strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and rewrites the file in place, so an existing file keeps its mode and its identity.
// The stream closes on return, which makes the text visible to the next call on that path.
void WriteText(const std::string &a_strPath, const std::string &a_strText)
{
    std::ofstream out(a_strPath, std::ios::binary | std::ios::trunc);
    out << a_strText;
}

// Uses lstat, so the link itself is looked at: a symbolic link whose target is missing still
// counts as existing. The delete tests need this to tell a removed link from one that merely
// dangles.
bool PathExists(const std::string &a_strPath)
{
    struct stat st;
    return lstat(a_strPath.c_str(), &st) == 0;
}

// Gives an empty string when getcwd fails, also when the path does not fit in 1024 bytes. Tests
// take this value before a chdir and use it to return.
std::string Cwd()
{
    char sz[1024];
    return getcwd(sz, sizeof(sz)) ? sz : "";
}

// The steady clock is not moved by changes of the system time. The result is cut to whole
// milliseconds, so 99.9 ms counts as 99; lower bounds in the lock tests leave a few milliseconds
// for such effects.
int64_t ElapsedMs(std::chrono::steady_clock::time_point a_tp)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - a_tp).count();
}

// Waits for a forked child and answers its exit status, or -1 (also when it
// did not end in time).
int WaitChild(pid_t a_pid)
{
    int iStatus = 0;
    // A child ended by a signal has no exit status and gives -1 too. Real exit statuses lie
    // between 0 and 255, so -1 cannot be mistaken for one.
    if (!ReapWithin(a_pid, &iStatus) || !WIFEXITED(iStatus))
    {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

// A configuration store for the length of a test; its folders lie below the
// test program's roots.
class ScopedStore
{
public:
    // The path functions under test take no store argument. Tests rely on them finding the store
    // for as long as this object lives, and on its absence once the object is gone.
    ScopedStore()
        : m_poscfg(new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "02", "17", "00", "00", "27", "10", "2021", false,
                              "/opt/vellum/bin/folio"))
    {
    }
    ~ScopedStore() { delete m_poscfg; }
    COsCfg *operator->() { return m_poscfg; }

private:
    // Owned here and deleted by the destructor. The object must not be copied, because two copies
    // would delete the same store; the test that needs one conditionally builds it in place behind
    // a unique_ptr.
    COsCfg *m_poscfg;
};

// Wraps the call that fills a caller's buffer, so that tests can compare and join the folder as a
// std::string.
std::string SpecialFolder(EOSSPECIALFOLDER a_eosspecialfolder)
{
    char sz[OS_PATH_SIZE];
    OsCfgGetSpecialFolder(sz, sizeof(sz), a_eosspecialfolder);
    return sz;
}

// The system's temporary folder without its trailing separator.
std::string SystemTempFolder()
{
    char sz[OS_PATH_SIZE];
    OsFileGetTempPath(sz, sizeof(sz));
    std::string str = sz;
    // A lone "/" has to stay as it is, since removing its only character would leave no path at
    // all. "/tmp/" becomes "/tmp", which lets callers append "/" and a name without doubling the
    // separator.
    if (str.size() > 1 && str.back() == '/')
    {
        str.pop_back();
    }
    return str;
}
} // namespace

// Paths -------------------------------------------------------------------

TEST(OsFilePath, CleanFoldsSeparatorRuns)
{
    // C escaping doubles the backslashes: "a//b\\\\c/" is a//b followed by two backslashes and c/
    // at run time. Both kinds of slash become the wanted separator and a run becomes one, except
    // for a pair at the very start, which stays double as in //server/share. A path made of just
    // two backslashes comes back unchanged, while a single one becomes "/".
    struct
    {
        const char *szIn;
        const char *szOut;
    } cases[] = {
        {"a//b\\\\c/", "a/b/c/"},
        {"/usr\\/local//bin", "/usr/local/bin"},
        {"\\\\server\\share\\x", "//server/share/x"},
        {"//server//share", "//server/share"},
        {"///x", "///x"}, // the network pair stays, the run after it becomes one
        {"//", "//"},
        {"\\\\", "\\\\"},
        {"c:\\dir\\f.txt", "c:/dir/f.txt"},
        {"/", "/"},
        {"\\", "/"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
    {
        // The function changes the text in place, so every case works on a writable copy and not
        // on the string literal.
        char sz[64];
        strcpy(sz, c.szIn);
        OsFilePathClean(sz, '/');
        EXPECT_STREQ(sz, c.szOut) << c.szIn;
    }
    // The separator argument works in the other direction as well: forward slashes turn into
    // backslashes and the double slash still shrinks to one.
    char sz[32] = "a/b//c";
    OsFilePathClean(sz, '\\');
    EXPECT_STREQ(sz, "a\\b\\c");
    // Nothing is expected of this call except that it returns.
    OsFilePathClean(nullptr, '/');
}

TEST(OsFilePath, AppendAddsOneSeparatorAndKeepsDriveLikeNames)
{
    // The separator is added only where neither side supplies it: "/a/" + "b" and "/a" + "/b" both
    // give "/a/b". An empty path still receives one, so "" + "foo" becomes the absolute "/foo",
    // and an empty part leaves "/a/". A part such as "c:x" is an ordinary name here and does not
    // replace the path.
    struct
    {
        const char *szPath;
        const char *szPart;
        const char *szOut;
    } cases[] = {
        {"", "foo", "/foo"},
        {"/a/", "b", "/a/b"},
        {"/a", "/b", "/a/b"},
        {"a", "b\\c", "a/b/c"},
        {"/a", "c:x", "/a/c:x"},
        {"/a", "", "/a/"},
    };
    for (const auto &c : cases)
    {
        char sz[OS_PATH_SIZE];
        strcpy(sz, c.szPath);
        OsFilePathAppend(sz, sizeof(sz), c.szPart);
        EXPECT_STREQ(sz, c.szOut) << c.szPath << " + " << c.szPart;
    }
}

TEST(OsFilePath, AppendThatDoesNotFitLeavesThePathEmpty)
{
    LogCapture log(1);
    // The result would need 12 + 1 + 8 characters and a terminator, 22 bytes in a buffer of 16.
    // The old path is wiped rather than kept or cut short, so a caller that ignores the log cannot
    // go on with a wrong folder.
    char sz[16] = "/some/folder";
    OsFilePathAppend(sz, sizeof(sz), "name.txt");
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("buffer overflow..."));
    char szExact[8] = "/ab";
    OsFilePathAppend(szExact, sizeof(szExact), "cde"); // "/ab/cde" is 7 + 1
    EXPECT_STREQ(szExact, "/ab/cde");
}

TEST(OsFilePath, CopyCleansAndRefusesOverflow)
{
    LogCapture log(1);
    char sz[OS_PATH_SIZE] = "keep";
    OsFilePathCopy(sz, sizeof(sz), "a\\\\b//c");
    EXPECT_STREQ(sz, "a/b/c");
    // 600 characters cannot fit into the buffer, whose size the expected log line gives as 512. As
    // with append, the refused copy leaves an empty string and not the earlier "a/b/c".
    std::string strLong(600, 'x');
    OsFilePathCopy(sz, sizeof(sz), strLong.c_str());
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("64 buffer overflow...512 <xxx"));
    OsFilePathCopy(nullptr, 12, "a");
    EXPECT_TRUE(log.Contains("null argument..."));
}

TEST(OsFilePath, RemoveTrailingSlashAndSplit)
{
    // The whole trailing run goes, so "/a//" becomes "/a", and a trailing backslash counts as a
    // separator. The root "/" is kept because it would otherwise turn into an empty path.
    struct
    {
        const char *szIn;
        const char *szOut;
    } trailing[] = {{"/a/b/", "/a/b"}, {"/a//", "/a"}, {"a\\", "a"}, {"/", "/"}, {"a", "a"}, {"", ""}};
    for (const auto &c : trailing)
    {
        char sz[64];
        strcpy(sz, c.szIn);
        OsFilePathRemoveTrailingSlash(sz);
        EXPECT_STREQ(sz, c.szOut) << c.szIn;
    }
    // The offset is the index of the last separator in the cleaned text, not in the input: a, two
    // backslashes, b becomes "a/b" with offset 1 and name "b". Without a separator the offset is 0
    // and the whole text is the name; "/a/" gives offset 2 and an empty name.
    struct
    {
        const char *szIn;
        uint64_t u64Offset;
        const char *szName;
        const char *szClean;
    } split[] = {
        {"/a/b/c.txt", 4, "c.txt", "/a/b/c.txt"},
        {"c.txt", 0, "c.txt", "c.txt"},
        {"a\\\\b", 1, "b", "a/b"},
        {"/a/", 2, "", "/a/"},
    };
    for (const auto &c : split)
    {
        char sz[64];
        strcpy(sz, c.szIn);
        // Starts at a value that no case expects, so that the row expecting 0 proves the function
        // wrote it.
        uint64_t u64Offset = 99;
        char *szName = nullptr;
        OsFilePathSplit(sz, &u64Offset, &szName);
        EXPECT_EQ(u64Offset, c.u64Offset) << c.szIn;
        EXPECT_STREQ(szName, c.szName) << c.szIn;
        EXPECT_STREQ(sz, c.szClean) << c.szIn;
    }
}

TEST(OsFilePath, LibraryAndProgramExtensions)
{
    // An ending of .so is recognised in either case and left alone, so "libx.SO" is unchanged.
    // Another ending does not count as a library extension: "x.dll" becomes "x.dll.so". The path
    // is cleaned along the way, as "d//libx" shows.
    struct
    {
        const char *szIn;
        const char *szOut;
    } cases[] = {{"libx", "libx.so"}, {"libx.SO", "libx.SO"}, {"libx.so", "libx.so"}, {"a", "a.so"}, {"x.dll", "x.dll.so"}, {"d//libx", "d/libx.so"}};
    for (const auto &c : cases)
    {
        char sz[64];
        strcpy(sz, c.szIn);
        OsFilePathAddDllExtension(sz, sizeof(sz));
        EXPECT_STREQ(sz, c.szOut) << c.szIn;
    }
    // Programs get no extension; the only change is the folded separator.
    char sz[64] = "bin//prog";
    OsFilePathAddExeExtension(sz, sizeof(sz));
    EXPECT_STREQ(sz, "bin/prog");
    LogCapture log(1);
    OsFilePathAddDllExtension(nullptr, 4);
    EXPECT_TRUE(log.Contains("a_szPath is null..."));
}

TEST(OsFilePath, FullPathNameFoldsPartsLexically)
{
    // Relative names are expected below the current folder. In "x/./y/../z" the dot is dropped and
    // ".." removes y, leaving x/z. None of these paths has to exist, as the work is done on the
    // text alone. ".." at the root stays at the root, and a trailing separator survives in "/a/b/"
    // while "/a/./." ends without one.
    const std::string strCwd = Cwd();
    struct
    {
        const char *szIn;
        std::string strOut;
    } cases[] = {
        {"x/./y/../z", strCwd + "/x/z"},
        {"/a/b/../c", "/a/c"},
        {"/a\\\\b/", "/a/b/"},
        {"/..", "/"},
        {"/a/./.", "/a"},
        {".", strCwd},
    };
    for (const auto &c : cases)
    {
        char sz[OS_PATH_SIZE];
        EXPECT_EQ(OsFileGetFullPathName(sz, sizeof(sz), c.szIn), OS_STS_SUCCESS) << c.szIn;
        EXPECT_EQ(std::string(sz), c.strOut) << c.szIn;
    }
    LogCapture log(1);
    char sz[OS_PATH_SIZE] = "untouched";
    // An empty name counts as success yet does not write the buffer, so a caller must not read a
    // result from it without having filled it beforehand.
    EXPECT_EQ(OsFileGetFullPathName(sz, sizeof(sz), ""), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "untouched");
    EXPECT_TRUE(log.Contains("a_szName is empty..."));
    EXPECT_EQ(OsFileGetFullPathName(nullptr, 10, "a"), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 a_szAbsolute is null..."));
    EXPECT_EQ(OsFileGetFullPathName(sz, sizeof(sz), nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 a_szName is null..."));
    // "/abcdef" needs 8 bytes with its terminator and only 4 are offered, so the call has to fail
    // instead of handing back a shortened path.
    char szSmall[4];
    EXPECT_EQ(OsFileGetFullPathName(szSmall, sizeof(szSmall), "/abcdef"), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("LockGetFullPathName failed...</abcdef>"));
}

TEST(OsFilePath, SafeFileNames)
{
    // Letters, digits, "-" and "_" survive, and every other byte becomes one "_". The replacement
    // goes by bytes, not characters: an accented letter of two UTF-8 bytes turns into two
    // underscores. The dot is replaced too, so an extension has to be added after this call.
    struct
    {
        const char *szIn;
        const char *szOut;
    } cases[] = {{"scan 1.tif", "scan_1_tif"}, {"a-b_C9", "a-b_C9"}, {"\xc3\xa9t\xc3\xa9", "__t__"}, {"a/b\\c:d", "a_b_c_d"}, {"", ""}};
    for (const auto &c : cases)
    {
        char sz[64] = "x";
        GetSafeFileName(sz, sizeof(sz), c.szIn);
        EXPECT_STREQ(sz, c.szOut) << c.szIn;
    }
    LogCapture log(1);
    // "four" needs 5 bytes. Unlike the path copy, this function keeps the old content of the
    // buffer when it refuses, so the log line is what tells the two outcomes apart.
    char sz[4] = "old";
    GetSafeFileName(sz, 4, "four");
    EXPECT_STREQ(sz, "old");
    EXPECT_TRUE(log.Contains("GetSafeFileName failed (destination string is too short...four"));
    GetSafeFileName(sz, 0, "a");
    EXPECT_TRUE(log.Contains("GetSafeFileName failed (bad argument)..."));
}

TEST(OsFilePath, TimeStampedPathPutsTheNameRightAfterTheTime)
{
    // Builds the expected stamp from local time as six digits, for example 09:05:07 as "090507".
    // No separator follows it, so the file name starts right behind the seconds.
    auto stamp = [](time_t t) {
        struct tm tmLocal;
        localtime_r(&t, &tmLocal);
        char sz[16];
        snprintf(sz, sizeof(sz), "%02d%02d%02d", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
        return std::string(sz);
    };
    TempDir dir;
    const std::string strLog = dir.File("log.run");
    // The configured log folder holds the name; without a store, or with no
    // log folder configured, the system's temporary folder does.
    struct
    {
        bool blStore;
        const char *szLogDirectory;
        std::string strFolder;
    } cases[] = {{false, nullptr, SystemTempFolder()}, {true, strLog.c_str(), strLog}, {true, "", SystemTempFolder()}};
    for (const auto &c : cases)
    {
        // The store lives for one pass of the loop only, so a folder configured by one case cannot
        // leak into the next, and the first case really runs without a store.
        std::unique_ptr<ScopedStore> pstore;
        if (c.blStore)
        {
            pstore = std::make_unique<ScopedStore>();
            ASSERT_EQ((*pstore)->Set(1, OS_FILE_CFGTAG_LOGDIRECTORY, c.szLogDirectory), 0);
        }
        time_t tBefore = time(nullptr);
        char sz[OS_PATH_SIZE];
        EXPECT_EQ(OsFileGetTimeStampedPath("x.txt", sz, sizeof(sz)), OS_STS_SUCCESS);
        time_t tAfter = time(nullptr);
        // The clock may tick between the two time calls. The stamp of each second from before to
        // after the call is therefore accepted; normally that is one name, at a second boundary
        // two.
        std::set<std::string> expected;
        for (time_t t = tBefore; t <= tAfter; t++)
        {
            expected.insert(c.strFolder + "/" + stamp(t) + "x.txt");
        }
        EXPECT_TRUE(expected.count(sz)) << sz;
    }
}

TEST(OsFilePath, TempNames)
{
    TempDir dir;
    char sz[OS_PATH_SIZE];
    EXPECT_EQ(OsFileGetTempFileName(dir.Path().c_str(), sz, "scanner", sizeof(sz)), OS_STS_SUCCESS);
    std::string strName = sz;
    // The prefix "scanner" contributes just its first three letters, giving a name that starts
    // with "sca". A search by rfind at position 0 is a test for "starts with".
    ASSERT_EQ(strName.rfind(dir.Path() + "/sca", 0), 0u) << strName;
    EXPECT_EQ(strName.substr(strName.size() - 4), ".TMP");
    // The call does more than invent a name: it creates the empty file, which reserves the name
    // and keeps the second call below from getting the same one.
    EXPECT_TRUE(PathExists(strName));
    EXPECT_EQ(ReadText(strName), "");
    char sz2[OS_PATH_SIZE];
    EXPECT_EQ(OsFileGetTempFileName(dir.Path().c_str(), sz2, "scanner", sizeof(sz2)), OS_STS_SUCCESS);
    EXPECT_STRNE(sz, sz2);

    LogCapture log(1);
    // The failing call must clear the buffer, so that a stale name is never taken for a new
    // temporary file.
    strcpy(sz, "stale");
    EXPECT_EQ(OsFileGetTempFileName((dir.Path() + "/missing").c_str(), sz, "t", sizeof(sz)), OS_STS_FAILURE);
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(OsFileGetTempFileName(nullptr, sz, "t", 7), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szTempDir is NULL...7"));
    EXPECT_EQ(OsFileGetTempFileName("/tmp", nullptr, "t", 7), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szTempName is NULL..."));
    EXPECT_EQ(OsFileGetTempFileName("/tmp", sz, nullptr, 7), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szTempPrefix is NULL..."));
    // The folder alone does not fit into 8 bytes, which has its own status, apart from the plain
    // failure of a missing folder.
    char szShort[8];
    EXPECT_EQ(OsFileGetTempFileName(dir.Path().c_str(), szShort, "t", sizeof(szShort)), OS_STS_OVERFLOW);

    EXPECT_EQ(OsFileGetTempPath(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(sz[strlen(sz) - 1], '/');
    EXPECT_EQ(OsFileGetTempDirectory(nullptr, 4), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szTempDir is null..."));
    strcpy(sz, "x");
    // Without a store the system's temporary folder serves.
    EXPECT_EQ(OsFileGetTempDirectory(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz), SystemTempFolder());
}

TEST(OsFilePath, TempDirectoryIsTheConfiguredFolderAndIsCreated)
{
    TempDir dir;
    // Neither log.run nor tmp has been made by the test, so the call has to create two levels, not
    // just the last one.
    const std::string strTmp = dir.File("log.run/tmp");
    ScopedStore store;
    ASSERT_EQ(store->Set(1, OS_FILE_CFGTAG_TMPDIRECTORY, strTmp.c_str()), 0);
    char sz[OS_PATH_SIZE];
    EXPECT_EQ(OsFileGetTempDirectory(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz), strTmp);
    struct stat st;
    ASSERT_EQ(stat(strTmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A store's own temporary folder is a real folder too.
    ScopedStore storeComputed;
    // The first store is still alive at this point. The answer has to be the folder of the store
    // constructed last, and that one was given no explicit temporary folder.
    EXPECT_EQ(OsFileGetTempDirectory(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, storeComputed->Get(1, OS_FILE_CFGTAG_TMPDIRECTORY));
    EXPECT_NE(sz[0], 0);
}

TEST(OsFilePath, MacrosRedirectionAndLibraries)
{
    // The macros and the system root are the folders of the folder layout.
    const std::string strSystem = SpecialFolder(OS_SPECIALFOLDER_WINDOWS);
    const std::string strProgramFiles = SpecialFolder(OS_SPECIALFOLDER_PROGRAMFILES);
    const std::string strProgramFiles32 = SpecialFolder(OS_SPECIALFOLDER_PROGRAMFILES32);
    const std::string strProgramData = SpecialFolder(OS_SPECIALFOLDER_COMMONAPPDATA);
    const std::string strAppData = SpecialFolder(OS_SPECIALFOLDER_APPDATA);
    // Checked first, because the comparisons below are built from these strings and would say
    // little if they were empty.
    for (const std::string *pstr : {&strSystem, &strProgramFiles, &strProgramFiles32, &strProgramData, &strAppData})
    {
        EXPECT_FALSE(pstr->empty());
    }
    char szRoot[OS_PATH_SIZE] = "x";
    OsFileGetSystemRoot(szRoot, sizeof(szRoot));
    EXPECT_EQ(std::string(szRoot), strSystem);
    OsFilePathMacrosInit();
    // The same buffer goes through both expansions. With false the system root and the two program
    // folders are replaced and the two data folder macros stay as text; with true those are
    // replaced as well, while the parts already expanded are left alone.
    char sz[OS_PATH_SIZE] = "@@@SYSTEMROOT@@@/a/@@@PROGRAMFILES@@@/@@@PROGRAMFILESX86@@@/@@@PROGRAMDATA@@@/@@@APPDATA@@@";
    OsFilePathMacrosExpand(sz, sizeof(sz), false);
    EXPECT_EQ(std::string(sz), strSystem + "/a/" + strProgramFiles + "/" + strProgramFiles32 + "/@@@PROGRAMDATA@@@/@@@APPDATA@@@");
    OsFilePathMacrosExpand(sz, sizeof(sz), true);
    EXPECT_EQ(std::string(sz), strSystem + "/a/" + strProgramFiles + "/" + strProgramFiles32 + "/" + strProgramData + "/" + strAppData);
    // Either direction of the switch simply reports success here.
    EXPECT_EQ(OsFileWow64Redirection(false), OS_STS_SUCCESS);
    EXPECT_EQ(OsFileWow64Redirection(true), OS_STS_SUCCESS);

    TempDir dir;
    // An empty file is enough, since the question is whether the name exists and not whether it
    // can be loaded. The caller passes the name without .so; one that already has an extension,
    // like x.dll, is refused with a log line.
    WriteText(dir.File("libvellumtest.so"), "");
    EXPECT_TRUE(OsFileLibraryExists(dir.File("libvellumtest").c_str()));
    EXPECT_FALSE(OsFileLibraryExists(dir.File("libother").c_str()));
    LogCapture log(1);
    EXPECT_FALSE(OsFileLibraryExists(dir.File("x.dll").c_str()));
    EXPECT_TRUE(log.Contains("badly formed name (don't include the extension!)..."));
    EXPECT_FALSE(OsFileLibraryExists(""));
    EXPECT_TRUE(log.Contains("a_szFilename is empty..."));
}

// The file object ---------------------------------------------------------

TEST(COsFile, ConstructionAndDestructionAreLogged)
{
    LogCapture log(1);
    {
        // The inner block ends the object's life before the log is examined; otherwise the line
        // written on destruction would not be there yet.
        COsFile file;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_TRUE(log.Contains("  new COsFileImpl"));
    EXPECT_TRUE(log.Contains("delete-object"));
}

TEST(COsFile, OpenRefusesBadArguments)
{
    TempDir dir;
    const std::string strFile = dir.File("f");
    // Plain numbers are cast to the enums in order to reach values outside their ranges, at both
    // ends: 0 and 7 for the open kind, 0 and 5 for access and share. Each row has a single bad
    // argument, so the log line shows which check refused it.
    struct
    {
        const char *szName;
        uint32_t u32Open, u32Access, u32Share;
        const char *szLog;
    } cases[] = {
        {nullptr, 1, 1, 1, "a_szFilename is null..."},
        {strFile.c_str(), 0, 1, 1, "a_eosfileopen is bad..."},
        {strFile.c_str(), 7, 1, 1, "a_eosfileopen is bad..."},
        {strFile.c_str(), 1, 0, 1, "a_eosfileaccess is bad..."},
        {strFile.c_str(), 1, 5, 1, "a_eosfileaccess is bad..."},
        {strFile.c_str(), 1, 1, 0, "a_eosfileshare is bad..."},
        {strFile.c_str(), 1, 1, 5, "a_eosfileshare is bad..."},
    };
    for (const auto &c : cases)
    {
        // A new capture per row keeps the message of an earlier row from satisfying this one.
        LogCapture log(1);
        COsFile file;
        EXPECT_EQ(file.Open(c.szName, (EOSFILEOPEN)c.u32Open, (EOSFILEACCESS)c.u32Access, (EOSFILESHARE)c.u32Share), OS_STS_BADARG);
        EXPECT_TRUE(log.Contains(std::string("1 ") + c.szLog)) << c.szLog;
        EXPECT_FALSE(file.IsOpen());
    }
    // The refusals have to come before anything touches the disk, so the name must still be free
    // after all rows.
    EXPECT_FALSE(PathExists(strFile));
}

TEST(COsFile, OpenMapsErrorsAndStoresTheName)
{
    TempDir dir;
    LogCapture log(1);
    COsFile file;
    const std::string strMissing = dir.File("missing");
    EXPECT_EQ(file.Open(strMissing.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_FILE_NOTFOUND);
    EXPECT_TRUE(log.Contains("4 CreateFileW failed...257 0x80000000 0x3 0x3 0x80 <" + strMissing + ">"));
    char sz[OS_PATH_SIZE];
    EXPECT_EQ(file.GetName(sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("file must be open to get the name..."));
    // Create-always makes a file but not the folders above it; a missing parent is reported as not
    // found.
    EXPECT_EQ(file.Open(dir.File("no/such/f").c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE), OS_STS_FILE_NOTFOUND);

    // Only the folder mode opens a folder.
    EXPECT_EQ(file.Open(dir.Path().c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_FILE_ACCESSDENIED);
    EXPECT_EQ(file.Open(dir.Path().c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE), OS_STS_FILE_ACCESSDENIED);
    EXPECT_EQ(file.Open(dir.Path().c_str(), OS_FILEOPEN_FOLDER, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetName(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz), dir.Path());
    EXPECT_EQ(file.Close(), OS_STS_SUCCESS);
    // Closing an object that is already closed is no error, so cleanup code may call Close without
    // asking IsOpen.
    EXPECT_EQ(file.Close(), OS_STS_SUCCESS);

    // The root user passes over permission bits and would open the file regardless, so the check
    // makes sense for other users only.
    if (geteuid() != 0)
    {
        const std::string strLocked = dir.File("locked");
        WriteText(strLocked, "x");
        chmod(strLocked.c_str(), 0);
        EXPECT_EQ(file.Open(strLocked.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_FILE_ACCESSDENIED);
    }
}

// A new file only: an existing name, a symbolic link (dangling or not) or a
// hard link there is refused and left as it was.
TEST(COsFile, CreateNewMakesOnlyANewFile)
{
    TempDir dir;
    const std::string strOutside = dir.File("outside");
    WriteText(strOutside, "keep");
    const std::string strLink = dir.File("link");
    const std::string strDangling = dir.File("dangling");
    const std::string strHard = dir.File("hard");
    ASSERT_EQ(symlink(strOutside.c_str(), strLink.c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), strDangling.c_str()), 0);
    ASSERT_EQ(link(strOutside.c_str(), strHard.c_str()), 0);
    for (const std::string &str : {strOutside, strLink, strDangling, strHard})
    {
        SCOPED_TRACE(str);
        COsFile file;
        EXPECT_EQ(file.Open(str.c_str(), OS_FILEOPEN_CREATENEW, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE), OS_STS_FILE_EXISTS);
        EXPECT_FALSE(file.IsOpen());
    }
    // A create that followed the dangling link would have made the file it points to. The missing
    // target shows that the name itself was judged, without going through the link.
    EXPECT_FALSE(PathExists(dir.File("nowhere")));
    EXPECT_EQ(ReadText(strOutside), "keep");
    COsFile file;
    const std::string strNew = dir.File("new");
    ASSERT_EQ(file.Open(strNew.c_str(), OS_FILEOPEN_CREATENEW, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE), OS_STS_SUCCESS);
    uint32_t u32Written = 0;
    EXPECT_EQ(file.Write("new", 3, &u32Written), OS_STS_SUCCESS);
    EXPECT_EQ(file.Close(), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strNew), "new");
}

TEST(COsFile, ShareKindsConflictAsOnTheOriginalPlatform)
{
    TempDir dir;
    const std::string strFile = dir.File("shared");
    WriteText(strFile, "original");
    // Both directions have to agree: the first share must admit the second access, and the second
    // share must admit the access already held. In the fourth row the reader is admitted by the
    // writer's share, but its own share allows reading only, so the existing writer makes it fail.
    // The last row asks for no access and therefore succeeds even against a holder that shares
    // nothing.
    struct
    {
        EOSFILEACCESS eosfileaccess1;
        EOSFILESHARE eosfileshare1;
        EOSFILEACCESS eosfileaccess2;
        EOSFILESHARE eosfileshare2;
        EOSSTS eossts;
    } cases[] = {
        {OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_STS_FILE_SHARING},
        {OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_STS_SUCCESS},
        {OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE, OS_STS_FILE_SHARING},
        {OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE, OS_FILEACCESS_READ, OS_FILESHARE_READ, OS_STS_FILE_SHARING},
        {OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE, OS_STS_SUCCESS},
        {OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, OS_STS_SUCCESS},
        {OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE, OS_STS_FILE_SHARING},
        {OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE, OS_FILEACCESS_NONE, OS_FILESHARE_NONE, OS_STS_SUCCESS},
    };
    for (const auto &c : cases)
    {
        COsFile file1;
        COsFile file2;
        ASSERT_EQ(file1.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.eosfileaccess1, c.eosfileshare1), OS_STS_SUCCESS);
        EXPECT_EQ(file2.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.eosfileaccess2, c.eosfileshare2), c.eossts)
            << c.eosfileaccess1 << "/" << c.eosfileshare1 << " then " << c.eosfileaccess2 << "/" << c.eosfileshare2;
        // Once the first handle is closed nothing stands in the way.
        file1.Close();
        file2.Close();
        // The same open that may have been refused above now succeeds, which shows that the
        // refusal came from the first handle and left no trace behind.
        EXPECT_EQ(file2.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, c.eosfileaccess2, c.eosfileshare2), OS_STS_SUCCESS);
    }
    // A refused create-always leaves the held file as it was.
    COsFile holder;
    ASSERT_EQ(holder.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE), OS_STS_SUCCESS);
    COsFile creator;
    // Create-always empties the file, so the share check has to come before the cut. Emptying on
    // open and checking afterwards would already have destroyed the content.
    EXPECT_EQ(creator.Open(strFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE), OS_STS_FILE_SHARING);
    EXPECT_EQ(ReadText(strFile), "original");
}

TEST(COsFile, ReadWriteSeekAndSize)
{
    TempDir dir;
    const std::string strFile = dir.File("data");
    COsFile file;
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ), OS_STS_SUCCESS);
    uint32_t u32 = 0;
    EXPECT_EQ(file.Write("hello world", 11, &u32), OS_STS_SUCCESS);
    EXPECT_EQ(u32, 11u);
    size_t sizet = 0;
    EXPECT_EQ(file.GetFilePointer(&sizet), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 11u);
    EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, 6), OS_STS_SUCCESS);
    // Zero-filled, because Read adds no terminator that the test could count on; the comparison as
    // a string depends on the zeros after the five bytes.
    char sz[16] = {};
    EXPECT_EQ(file.Read(sz, 10, &u32), OS_STS_SUCCESS);
    EXPECT_EQ(u32, 5u); // a short read is no error
    EXPECT_STREQ(sz, "world");
    uint64_t u64 = 0;
    EXPECT_EQ(file.Size64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 11u);
    // Five back from the end of 11 bytes is position 6, and one back from there is 5. The pointer
    // checks below start from that 5.
    EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_END, -5), OS_STS_SUCCESS);
    EXPECT_EQ(file.GetFilePointer64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 6u);
    EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_CURRENT, -1), OS_STS_SUCCESS);
    EXPECT_EQ(file.GetFilePointer64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 5u);

    // An origin outside the table: the 64-bit call does not move, the other
    // counts from the start.
    EXPECT_EQ(file.SetFilePointer64((EOSFILEPOINTER)0, 2), OS_STS_SUCCESS);
    EXPECT_EQ(file.SetFilePointer64((EOSFILEPOINTER)4, 2), OS_STS_SUCCESS);
    EXPECT_EQ(file.GetFilePointer64(&u64), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 5u);
    EXPECT_EQ(file.SetFilePointer((EOSFILEPOINTER)0, 2), OS_STS_SUCCESS);
    EXPECT_EQ(file.GetFilePointer(&sizet), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 2u);
    // The pointer stands at 2, so three further is 5. SetEndOfFile cuts at the pointer, which
    // leaves "hello" out of "hello world".
    EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_CURRENT, 3), OS_STS_SUCCESS);
    EXPECT_EQ(file.SetEndOfFile(), OS_STS_SUCCESS);
    EXPECT_EQ(file.Size(&sizet), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 5u);
    EXPECT_EQ(file.Flush(), OS_STS_SUCCESS);
    file.Close();
    EXPECT_EQ(ReadText(strFile), "hello");

    // Access kinds hold even though the handle underneath may be wider.
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // Write access is missing, so both changing calls fail and the content has to survive; the
    // write-only open below checks the reverse with Read.
    EXPECT_EQ(file.Write("x", 1), OS_STS_FAILURE);
    EXPECT_EQ(file.SetEndOfFile(), OS_STS_FAILURE);
    file.Close();
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(file.Read(sz, 1), OS_STS_FAILURE);
    file.Close();
    EXPECT_EQ(ReadText(strFile), "hello");

    // Open always keeps the content, create always empties it.
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(file.Size(&sizet), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 5u);
    file.Close();
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(file.Size(&sizet), OS_STS_SUCCESS);
    EXPECT_EQ(sizet, 0u);
}

TEST(COsFile, CallsOnAClosedObject)
{
    LogCapture log(1);
    COsFile file;
    char sz[4];
    // Preset to 7 so that the later check for 0 proves that a failed Size clears its output
    // instead of leaving an old number there.
    size_t sizet = 7;
    uint64_t u64 = 7;
    // The statuses are not uniform. Most calls answer bad argument on a closed object, but
    // GetFilePointer64, Lock and Unlock answer failure, and Printf gives -1. Code that compares
    // with one particular status depends on these differences.
    EXPECT_EQ(file.Read(sz, 1), OS_STS_BADARG);
    EXPECT_EQ(file.Write(sz, 1), OS_STS_BADARG);
    EXPECT_EQ(file.Flush(), OS_STS_BADARG);
    EXPECT_EQ(file.SetEndOfFile(), OS_STS_BADARG);
    EXPECT_EQ(file.SetFilePointer(OS_FILEPOINTER_BEGIN, 0), OS_STS_BADARG);
    EXPECT_EQ(file.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0), OS_STS_BADARG);
    EXPECT_EQ(file.GetFilePointer(&sizet), OS_STS_BADARG);
    EXPECT_EQ(file.GetFilePointer64(&u64), OS_STS_FAILURE);
    EXPECT_EQ(file.Size(&sizet), OS_STS_BADARG);
    EXPECT_EQ(sizet, 0u);
    EXPECT_EQ(file.Size64(&u64), OS_STS_BADARG);
    EXPECT_EQ(file.Lock(0, 1, 0), OS_STS_FAILURE);
    EXPECT_EQ(file.Unlock(0, 1), OS_STS_FAILURE);
    EXPECT_EQ(file.Printf("x"), -1);
    EXPECT_GE(log.Count("Need to open a file first..."), 12u);
    EXPECT_EQ(file.Size(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_psizetBytes is null..."));
    EXPECT_EQ(file.GetFilePointer(nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 a_psizetBytes is NULL..."));
    EXPECT_EQ(file.GetFilePointer64(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_pu64Bytes is NULL..."));

    // No times are read from a closed object, and none are left from before.
    uint64_t u64Access = 5, u64Write = 5;
    EXPECT_EQ(file.GetFileTimes(&u64Access, &u64Write), OS_STS_FAILURE);
    EXPECT_EQ(u64Access, 0u);
    EXPECT_EQ(u64Write, 0u);
    OsTimeRecord ostimerecord;
    // Filled with ones first, so that a year of 0 can only come from the call clearing the record.
    memset(&ostimerecord, 0xFF, sizeof(ostimerecord));
    EXPECT_EQ(file.GetFileTimeRecords(&ostimerecord, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(ostimerecord.wYear, 0);
    EXPECT_EQ(file.SetFileTimes(&ostimerecord, nullptr), OS_STS_FAILURE);
}

TEST(COsFile, PrintfWritesFormattedTextWithinItsBuffer)
{
    TempDir dir;
    const std::string strFile = dir.File("printf");
    COsFile file;
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READ), OS_STS_SUCCESS);
    // "count=42" and the newline make 9 characters, and the return value is that number of
    // characters written.
    EXPECT_EQ(file.Printf("%s=%d\n", "count", 42), 9);
    // The setter returns the size in force until now, so a caller can restore it later: here
    // 0x10000 comes back first, and 16 when the size is set back below.
    EXPECT_EQ(file.SetPrintfBufferSize(16), 0x10000u);
    // The text has 32 characters and the buffer holds 16. Nothing of it reaches the file, as the
    // final content shows; text that is too long is dropped whole and not cut.
    EXPECT_EQ(file.Printf("%s", "this text is longer than sixteen"), -1);
    // An empty result also gives -1 and not 0, so -1 does not by itself mean that writing failed.
    EXPECT_EQ(file.Printf("%s", ""), -1);
    EXPECT_EQ(file.Printf("%s", "short"), 5);
    EXPECT_EQ(file.SetPrintfBufferSize(0x10000), 16u);
    LogCapture log(1);
    EXPECT_EQ(file.Printf(nullptr), -1);
    EXPECT_TRUE(log.Contains("a_szFormat is null..."));
    file.Close();
    EXPECT_EQ(ReadText(strFile), "count=42\nshort");
}

TEST(COsFile, FileTimes)
{
    TempDir dir;
    const std::string strFile = dir.File("times");
    WriteText(strFile, "t");
    COsFile file;
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // The third field is the day of the week and the fourth the day of the month. The weekday is
    // ignored on input: it is passed as 0 and comes back computed, as 6 for this date.
    OsTimeRecord ostimerecordAccess = {2001, 2, 0, 3, 4, 5, 6, 789};
    OsTimeRecord ostimerecordWrite = {2010, 12, 0, 31, 23, 59, 58, 125};
    EXPECT_EQ(file.SetFileTimes(&ostimerecordAccess, &ostimerecordWrite), OS_STS_SUCCESS);
    OsTimeRecord a, w;
    EXPECT_EQ(file.GetFileTimeRecords(&a, &w), OS_STS_SUCCESS);
    EXPECT_EQ(a.wYear, 2001);
    EXPECT_EQ(a.wMonth, 2);
    EXPECT_EQ(a.wDay, 3);
    EXPECT_EQ(a.wDayOfWeek, 6); // 2001-02-03 was a Saturday
    EXPECT_EQ(a.wHour, 4);
    EXPECT_EQ(a.wMinute, 5);
    EXPECT_EQ(a.wSecond, 6);
    EXPECT_EQ(a.wMilliseconds, 789);
    EXPECT_EQ(w.wYear, 2010);
    EXPECT_EQ(w.wMonth, 12);
    EXPECT_EQ(w.wDay, 31);
    EXPECT_EQ(w.wMilliseconds, 125);

    // Only an access record: the write time stays.
    OsTimeRecord ostimerecordAccess2 = {2020, 6, 0, 15, 12, 0, 0, 0};
    EXPECT_EQ(file.SetFileTimes(&ostimerecordAccess2, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(file.GetFileTimeRecords(&a, &w), OS_STS_SUCCESS);
    EXPECT_EQ(a.wYear, 2020);
    EXPECT_EQ(w.wYear, 2010);
    EXPECT_EQ(w.wSecond, 58);

    // Raw times count 100 ns from 1601: 2010-12-31 23:59:58.125 UTC.
    uint64_t u64Access = 0, u64Write = 0;
    EXPECT_EQ(file.GetFileTimes(&u64Access, &u64Write), OS_STS_SUCCESS);
    // 1293839998 is the Unix time in seconds, worth 10,000,000 units of 100 ns each. The 125 ms
    // add 1,250,000 units, and the last term is the distance from 1601 to 1970 in the same units.
    EXPECT_EQ(u64Write, (uint64_t)1293839998 * 10000000ULL + 1250000ULL + 116444736000000000ULL);
}

TEST(COsFile, TemporaryFileGoesAtClose)
{
    TempDir dir;
    const std::string strFile = dir.File("temp");
    COsFile file;
    ASSERT_EQ(file.Open(strFile.c_str(), OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE), OS_STS_SUCCESS);
    EXPECT_EQ(file.Write("abc", 3), OS_STS_SUCCESS);
    // The file has an ordinary visible name while it is open; Close alone takes it away, with no
    // separate delete.
    EXPECT_TRUE(PathExists(strFile));
    file.Close();
    EXPECT_FALSE(PathExists(strFile));
}

TEST(COsFileLock, TwoHandlesInOneProcessConflict)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "0123456789");
    LogCapture log(1);
    COsFile a, b;
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(b.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // Offset 2 and length 4 cover bytes 2 to 5, so b's request for byte 5 overlaps and its range
    // from 6 to 9 is merely adjacent. The conflict must appear between two handles of one process,
    // which traditional POSIX record locks, owned by the process, would not give.
    EXPECT_EQ(a.Lock(2, 4, 0), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(2, 4), OS_STS_BUSY);
    EXPECT_TRUE(log.Contains("4 File is already locked...<(not specified)>"));
    EXPECT_EQ(b.Lock(5, 1, 0, "overlap"), OS_STS_BUSY);
    EXPECT_TRUE(log.Contains("File is already locked...<overlap>"));
    // The message is already in the capture from the calls above, so it has to be emptied before
    // its absence can be checked.
    log.Clear();
    // The fifth argument switches the log line off, not the test: the status is still busy.
    EXPECT_EQ(b.Lock(5, 1, 0, "quiet", false), OS_STS_BUSY);
    EXPECT_FALSE(log.Contains("File is already locked"));
    EXPECT_EQ(b.Lock(6, 4, 0), OS_STS_SUCCESS); // next to it
    EXPECT_EQ(a.TryLock(6, 1), OS_STS_BUSY);

    // The same range twice holds one lock; one unlock frees it.
    EXPECT_EQ(a.Lock(2, 4, 0), OS_STS_SUCCESS);
    EXPECT_EQ(a.Unlock(2, 4), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(2, 4), OS_STS_SUCCESS);
    // Unlocking a range not held does nothing.
    EXPECT_EQ(a.Unlock(100, 1), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(6, 4), OS_STS_SUCCESS); // b's own range stays b's
    EXPECT_EQ(a.TryLock(6, 4), OS_STS_BUSY);

    // A length of zero is refused outright. It must not be passed on, as zero means "to the end of
    // the file" in POSIX lock calls.
    EXPECT_EQ(a.Lock(0, 0, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 a_sizetRegion must be greater than zero..."));
    EXPECT_EQ(a.Unlock(0, 0), OS_STS_FAILURE);
}

TEST(COsFileLock, TestOnlyLeavesNothingHeldAndSlotsAreBounded)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "x");
    LogCapture log(1);
    COsFile a, b;
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(b.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // The last argument asks for a test only. It must use up no slot either, or the 64 locks taken
    // below would not all fit.
    EXPECT_EQ(a.Lock(0, 1, 0, nullptr, true, true), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(0, 1), OS_STS_SUCCESS);
    for (uint64_t u = 0; u < 64; u++)
    {
        // One-byte ranges ten apart, at 1000, 1010 and so on up to 1630, never touch, so every one
        // of them needs a slot of its own.
        ASSERT_EQ(a.Lock(1000 + u * 10, 1, 0), OS_STS_SUCCESS) << u;
    }
    // The range is free, but the object has no slot left to remember it. The answer is failure and
    // not busy, since waiting would not help; unlocking one range below makes room again.
    EXPECT_EQ(a.Lock(5000, 1, 0), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 lock slots are all full..."));
    EXPECT_EQ(a.Lock(1000, 1, 0), OS_STS_SUCCESS); // held already: no slot needed
    EXPECT_EQ(a.Unlock(1000, 1), OS_STS_SUCCESS);
    EXPECT_EQ(a.Lock(5000, 1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(5000, 1), OS_STS_BUSY);
}

TEST(COsFileLock, RangesAboveFourGigabytesUseTheLow32Bits)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "x");
    COsFile a, b;
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(b.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    const uint64_t u64FourGiB = 0x100000000ULL;
    // The low 32 bits of the offset are 10 and those of the length are 2, so the locked bytes are
    // 10 and 11. That is why 12 is free below. Unlock has to reduce its arguments in the same way,
    // or it would not find the range.
    EXPECT_EQ(a.Lock(u64FourGiB + 10, (size_t)(u64FourGiB + 2), 0), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(10, 1), OS_STS_BUSY);
    EXPECT_EQ(b.TryLock(11, 1), OS_STS_BUSY);
    EXPECT_EQ(b.TryLock(12, 1), OS_STS_SUCCESS);
    EXPECT_EQ(a.Unlock(u64FourGiB + 10, (size_t)(u64FourGiB + 2)), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(10, 2), OS_STS_SUCCESS);
}

TEST(COsFileLock, TriesEveryHundredMillisecondsUntilTheTimeOut)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "x");
    COsFile holder, waiter;
    ASSERT_EQ(holder.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(waiter.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(holder.Lock(0, 1, 0), OS_STS_SUCCESS);
    // The number of tries is the time-out divided by 100 and rounded up, but at least one: 150
    // gives 2, 200 still gives 2, and 201 gives 3. Zero and negative values mean a single try
    // without waiting.
    struct
    {
        int32_t i32Timeout;
        uint64_t u64Tries;
    } cases[] = {{0, 1}, {-1, 1}, {100, 1}, {150, 2}, {200, 2}, {201, 3}, {1000, 10}};
    for (const auto &c : cases)
    {
        // The counter keeps running through the process, so each case measures the difference
        // across its own call.
        const uint64_t u64Before = OsFileLockAttempts();
        const auto tp = std::chrono::steady_clock::now();
        EXPECT_EQ(waiter.Lock(0, 1, c.i32Timeout), OS_STS_BUSY) << c.i32Timeout;
        const int64_t i64Ms = ElapsedMs(tp);
        EXPECT_EQ(OsFileLockAttempts() - u64Before, c.u64Tries) << c.i32Timeout;
        // One pause of 100 ms between tries, none after the last.
        EXPECT_GE(i64Ms, (int64_t)(c.u64Tries - 1) * 100 - 5) << c.i32Timeout;
    }
}

TEST(COsFileLock, ReopenAfterCloseIsNotLocked)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "x");
    COsFile a, b;
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(a.Lock(0, 1, 0), OS_STS_SUCCESS);
    a.Close();
    ASSERT_EQ(b.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(0, 1), OS_STS_SUCCESS); // closing released it

    // The re-opened object must really take the lock again, not answer from
    // a slot of the closed handle.
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // This also shows that the successful TryLock of b just above kept nothing: had it left the
    // byte locked, this call would be busy.
    EXPECT_EQ(a.Lock(0, 1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(0, 1), OS_STS_BUSY);

    // An open over an open object closes the old handle and its locks.
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(0, 1), OS_STS_SUCCESS);
}

TEST(COsFileLock, TryLockOnARangeHeldKeepsIt)
{
    TempDir dir;
    const std::string strFile = dir.File("lock");
    WriteText(strFile, "x");
    COsFile a, b;
    ASSERT_EQ(a.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(b.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    ASSERT_EQ(a.Lock(0, 1, 0), OS_STS_SUCCESS);
    // TryLock normally gives back what it obtained. On a range the object already holds it must
    // not do that, or asking would silently drop the real lock, and b could then take it.
    EXPECT_EQ(a.TryLock(0, 1), OS_STS_SUCCESS);
    EXPECT_EQ(b.TryLock(0, 1), OS_STS_BUSY);
}

// Whole files -------------------------------------------------------------

TEST(OsFileReadFile, MissingEmptyAndTextFiles)
{
    TempDir dir;
    LogCapture log(1);
    // An impossible pointer, never read through, so that the check for null proves that the call
    // cleared it. The size starts at 99 for the same reason.
    char *sz = (char *)1;
    uint64_t u64Size = 99;
    EXPECT_EQ(OsFileReadFile(dir.File("missing").c_str(), &sz, false, 0, &u64Size, 1000), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(sz, nullptr);
    EXPECT_EQ(u64Size, 0u);
    // A missing file is an expected outcome, so no captured line may begin with "1 ", the number
    // that heads the lines of the bad calls further down.
    for (const auto &line : log.Lines())
    {
        EXPECT_NE(line.rfind("1 ", 0), 0u) << line;
    }

    WriteText(dir.File("empty"), "");
    // An empty file is told apart from a missing one by the buffer: it is allocated and holds just
    // a terminator, with a size of 0.
    EXPECT_EQ(OsFileReadFile(dir.File("empty").c_str(), &sz, false, 0, &u64Size, 1000), OS_STS_SUCCESS);
    ASSERT_NE(sz, nullptr);
    EXPECT_EQ(sz[0], 0);
    EXPECT_EQ(u64Size, 0u);
    // With a buffer size of 0 the read allocates the buffer and the caller owns it. It has to be
    // released with OsMemFree and the flag shown here.
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);

    WriteText(dir.File("text"), "line one\nline two");
    EXPECT_EQ(OsFileReadFile(dir.File("text").c_str(), &sz, false, 0, &u64Size, -1), OS_STS_SUCCESS);
    ASSERT_NE(sz, nullptr);
    EXPECT_EQ(u64Size, 17u);
    EXPECT_STREQ(sz, "line one\nline two");
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    EXPECT_TRUE(log.Contains("4 OsLogReadFile(" + dir.File("text") + ")"));

    EXPECT_EQ(OsFileReadFile(nullptr, &sz, false, 0, &u64Size, -1), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 null argument..."));
    // The third argument does not change the result, only the number at the head of the log line:
    // 4 with true, 1 with false. OsFileWriteFile treats its third argument alike.
    EXPECT_EQ(OsFileReadFile(dir.Path().c_str(), &sz, true, 0, &u64Size, -1), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("4 Open failed...<" + dir.Path() + ">"));
    EXPECT_EQ(OsFileReadFile(dir.Path().c_str(), &sz, false, 0, &u64Size, -1), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 Open failed...<" + dir.Path() + ">"));
}

TEST(OsFileReadFile, CallersBufferBoundsTheRead)
{
    TempDir dir;
    WriteText(dir.File("ten"), "0123456789");
    char ach[16];
    // Filled with a mark so that a byte written past the limit shows up.
    memset(ach, '#', sizeof(ach));
    uint64_t u64Size = 0;
    // With a size given, the second argument is the caller's own buffer. Four of the ten bytes are
    // delivered with an overflow status and a count of 4; no terminator follows, since it would
    // land on the fifth byte.
    EXPECT_EQ(OsFileReadFile(dir.File("ten").c_str(), ach, true, 4, &u64Size, 1000), OS_STS_OVERFLOW);
    EXPECT_EQ(u64Size, 4u);
    EXPECT_EQ(std::string(ach, 4), "0123");
    for (size_t i = 4; i < sizeof(ach); i++)
    {
        EXPECT_EQ(ach[i], '#') << i;
    }
    memset(ach, '#', sizeof(ach));
    EXPECT_EQ(OsFileReadFile(dir.File("ten").c_str(), ach, true, sizeof(ach), &u64Size, 1000), OS_STS_SUCCESS);
    EXPECT_EQ(u64Size, 10u);
    EXPECT_STREQ(ach, "0123456789"); // the rest of the buffer was zeroed
    // A buffer of exactly the file's size succeeds but leaves no room for a terminator, so a
    // caller has to go by the returned count.
    EXPECT_EQ(OsFileReadFile(dir.File("ten").c_str(), ach, true, 10, &u64Size, 1000), OS_STS_SUCCESS);
    EXPECT_EQ(u64Size, 10u);
}

TEST(OsFileWriteFile, CountTruncateAndAppend)
{
    TempDir dir;
    const std::string strFile = dir.File("w");
    // A count of 0 means "up to the terminator", so all ten characters are written.
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "first text", false, false, 1000, 0, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), "first text");
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "abc", false, true, 1000, 0, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), "abc");
    // With a count only that many bytes are taken: "de" out of "defgh" goes behind "abc". The
    // final argument chooses between appending and replacing.
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "defgh", false, false, -1, 2, true), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), "abcde");
    // The zero in the middle would end the text if its length were measured; the explicit count of
    // 3 carries all the bytes through.
    const char ach[3] = {'x', 0, 'y'};
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), ach, false, false, 1000, 3, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), std::string(ach, 3));
    // An empty text is a valid request: it empties an existing file here, and in the append below
    // it still creates a missing one.
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "", false, false, 1000, 0, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), "");
    EXPECT_EQ(OsFileWriteFile(dir.File("new").c_str(), "", false, false, 1000, 0, true), OS_STS_SUCCESS);
    EXPECT_TRUE(PathExists(dir.File("new")));

    LogCapture log(1);
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), nullptr, false, false, 1000, 0, false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 null argument..."));
    EXPECT_EQ(OsFileWriteFile(dir.File("no/such/file").c_str(), "x", true, false, 1000, 0, false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("4 Open failed...<" + dir.File("no/such/file") + ">"));
}

TEST(OsFileWholeFileLock, ALockNotObtainedAnswersTimeout)
{
    TempDir dir;
    const std::string strFile = dir.File("shared");
    WriteText(strFile, "content");
    LogCapture log(1);
    COsFile holder;
    ASSERT_EQ(holder.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    // One byte at offset 0 stands for the whole file. The whole-file calls take the same byte, so
    // code that locks it by hand works together with them.
    ASSERT_EQ(holder.Lock(0, 1, 0), OS_STS_SUCCESS);
    // The lock's busy answer becomes a timeout status at this level. A time-out of 0 makes one try
    // and does not wait.
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "new", false, false, 0, 0, false), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("4 Lock timeout...<" + strFile + ">"));
    EXPECT_TRUE(log.Contains("File is already locked...<" + strFile + ">"));
    EXPECT_EQ(ReadText(strFile), "content"); // nothing cut while the lock was refused
    char *sz = nullptr;
    uint64_t u64Size = 0;
    const auto tp = std::chrono::steady_clock::now();
    EXPECT_EQ(OsFileReadFile(strFile.c_str(), &sz, false, 0, &u64Size, 250), OS_STS_TIMEOUT);
    // 250 ms allow three tries with two pauses of 100 ms, so about 200 ms pass; the bound leaves 5
    // ms of slack.
    EXPECT_GE(ElapsedMs(tp), 195);
    EXPECT_EQ(sz, nullptr);
    // Without a time-out no lock is taken.
    EXPECT_EQ(OsFileReadFile(strFile.c_str(), &sz, false, 0, &u64Size, -1), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "content");
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    // This succeeds while the holder still has its lock: the lock binds those who ask for it and
    // does not stop a write that skips it.
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "new", false, false, -1, 0, false), OS_STS_SUCCESS);
    // The calls leave no lock behind.
    holder.Close();
    EXPECT_EQ(OsFileWriteFile(strFile.c_str(), "again", false, false, 0, 0, false), OS_STS_SUCCESS);
    ASSERT_EQ(holder.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
    EXPECT_EQ(holder.TryLock(0, 1), OS_STS_SUCCESS);
}

TEST(OsFileWholeFileLock, TwoProcessesAppendingNeverTearARecord)
{
    TempDir dir;
    const std::string strFile = dir.File("journal");
    const int iRecords = 150;
    const size_t nRecord = 8192;
    // A record is 8192 bytes of one letter, with a head such as "<A00007>" and a newline at the
    // end. Bytes from another writer, a missing piece or a shift would each change the comparison
    // with a freshly built record.
    auto record = [&](char c, int i) {
        std::string s(nRecord, c);
        char szHead[32];
        snprintf(szHead, sizeof(szHead), "<%c%05d>", c, i);
        memcpy(&s[0], szHead, strlen(szHead));
        s[nRecord - 1] = '\n';
        return s;
    };
    pid_t apid[2];
    const char achWriter[2] = {'A', 'B'};
    for (int w = 0; w < 2; w++)
    {
        apid[w] = fork();
        ASSERT_GE(apid[w], 0);
        if (apid[w] == 0)
        {
            // Failed expectations inside a child would not reach the parent's result, so the child
            // counts its failures and turns them into its exit status.
            int iFailures = 0;
            for (int i = 0; i < iRecords; i++)
            {
                std::string s = record(achWriter[w], i);
                // Each record goes out in two writes, so that only the lock
                // keeps the other writer out of the middle of a record.
                COsFile file;
                if (file.Open(strFile.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS ||
                    file.Lock(0, 1, 10000) != OS_STS_SUCCESS)
                {
                    iFailures++;
                    continue;
                }
                // The seek to the end has to follow the lock. Before it, the other writer could
                // still append, and this record would then land on top of the new one.
                file.SetFilePointer64(OS_FILEPOINTER_END, 0);
                file.Write(s.data(), (uint32_t)(nRecord / 2));
                usleep(50);
                file.Write(s.data() + nRecord / 2, (uint32_t)(nRecord - nRecord / 2));
                file.Unlock(0, 1);
                file.Close();
                // And as many whole records through the whole-file call.
                std::string s2 = record((char)(achWriter[w] + 2), i);
                if (OsFileWriteFile(strFile.c_str(), s2.data(), true, false, 10000, s2.size(), true) != OS_STS_SUCCESS)
                {
                    iFailures++;
                }
            }
            // _exit ends the child at once, so it neither runs the parent's exit handlers nor
            // carries on with the remaining tests.
            _exit(iFailures ? 1 : 0);
        }
    }
    EXPECT_EQ(WaitChild(apid[0]), 0);
    EXPECT_EQ(WaitChild(apid[1]), 0);

    const std::string strAll = ReadText(strFile);
    // Two writers, two ways of writing, 150 records each: 600 records of 8192 bytes, 4,915,200
    // bytes in all. A lost append would make the file shorter.
    ASSERT_EQ(strAll.size(), 4 * iRecords * nRecord);
    std::map<char, int> mapNext;
    for (size_t off = 0; off < strAll.size(); off += nRecord)
    {
        // The writer's letter stands right behind the "<" of the head.
        const char c = strAll[off + 1];
        ASSERT_TRUE(c >= 'A' && c <= 'D') << off;
        // Counts the records per letter, so each letter's records must appear in the order they
        // were written. How the four letters interleave is left open.
        const int i = mapNext[c]++;
        ASSERT_EQ(strAll.compare(off, nRecord, record(c, i)), 0) << "record at " << off << " is torn";
    }
    for (char c = 'A'; c <= 'D'; c++)
    {
        EXPECT_EQ(mapNext[c], iRecords) << c;
    }
}

TEST(OsFileWholeFileLock, ReaderNeverSeesAHalfWrittenFile)
{
    TempDir dir;
    const std::string strFile = dir.File("state");
    const size_t nContent = 64 * 1024;
    ASSERT_EQ(OsFileWriteFile(strFile.c_str(), std::string(nContent, 'a').c_str(), false, false, 1000, 0, false), OS_STS_SUCCESS);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Every rewrite cuts the file first, then writes it in pieces.
        int iFailures = 0;
        for (int i = 0; i < 200; i++)
        {
            // A complete state consists of one letter repeated 65536 times, so a mixture of two
            // rewrites can be recognised from the content alone.
            std::string s(nContent, (char)('a' + i % 26));
            COsFile file;
            if (file.Open(strFile.c_str(), OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_WRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS ||
                file.Lock(0, 1, 10000) != OS_STS_SUCCESS)
            {
                iFailures++;
                continue;
            }
            // The pointer stands at 0 after the open, so this empties the file. It has to happen
            // under the lock: a reader that holds the lock then sees neither the empty file nor
            // one of the 16 partial steps.
            file.SetEndOfFile();
            for (size_t off = 0; off < nContent; off += 4096)
            {
                file.Write(s.data() + off, 4096);
            }
            file.Unlock(0, 1);
            file.Close();
        }
        _exit(iFailures ? 1 : 0);
    }
    int iReads = 0;
    int iBad = 0;
    for (int i = 0; i < 200; i++)
    {
        char *sz = nullptr;
        uint64_t u64Size = 0;
        if (OsFileReadFile(strFile.c_str(), &sz, true, 0, &u64Size, 10000) == OS_STS_SUCCESS)
        {
            iReads++;
            // The size is compared first; a wrong one ends the test before the content is touched.
            // The first byte then names the letter which the rest has to repeat.
            if (u64Size != nContent || std::string(sz, u64Size) != std::string(nContent, sz[0]))
            {
                iBad++;
            }
            OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
    }
    EXPECT_EQ(WaitChild(pid), 0);
    // All reads have to succeed as well; otherwise a reader that kept timing out would report no
    // bad content and pass.
    EXPECT_EQ(iReads, 200);
    EXPECT_EQ(iBad, 0);
}

namespace
{
// The entries of a folder other than "." and "..".
std::set<std::string> FolderEntries(const std::string &a_strFolder)
{
    // A folder that cannot be enumerated gives an empty set. The first find already delivers an
    // entry, hence the loop that tests at its end.
    std::set<std::string> set;
    OsFileInfo info;
    if (OsFileFindFirst((a_strFolder + "/*").c_str(), &info) == OS_STS_SUCCESS)
    {
        do
        {
            if (strcmp(info.szName, ".") && strcmp(info.szName, ".."))
            {
                set.insert(info.szName);
            }
        } while (OsFileFindNext(&info) == OS_STS_SUCCESS);
        OsFileFindClose(&info);
    }
    return set;
}

// A signal handler receives no context of its own, so the pipe's write end has to be reachable
// from here. The child sets it before it installs the handler.
int s_fdFileSizeLimitReached = -1;

// Tells the test that the writer reached its file size limit, then waits to be
// killed: the writer stops at a point the test chose.
void OnFileSizeLimit(int)
{
    const char c = 'x';
    // Only calls that POSIX allows inside a signal handler are used here: write, _exit and pause.
    if (write(s_fdFileSizeLimitReached, &c, 1) != 1)
    {
        _exit(3);
    }
    // Never returns on purpose. After a return the stopped write would fail with an error, and the
    // writer could tidy up, whereas the test needs it to vanish in the middle.
    for (;;)
    {
        pause();
    }
}

} // namespace

TEST(OsFileWholeFileLock, AWriterKilledMidwayLeavesTheWholeOldContent)
{
    TempDir dir;
    const std::string strFile = dir.File("state");
    std::string strOld(1 << 20, 'o');
    // Every block of 4096 bytes starts with a digit that runs from 0 to 9 and begins again, so a
    // block that was lost or moved shows as well as one that was overwritten.
    for (size_t i = 0; i < strOld.size(); i += 4096)
    {
        strOld[i] = (char)('0' + (i / 4096) % 10);
    }
    WriteText(strFile, strOld);
    ASSERT_EQ(chmod(strFile.c_str(), 0640), 0);
    const std::string strNew(64 << 20, 'n');
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        close(afd[0]);
        s_fdFileSizeLimitReached = afd[1];
        // Installed before the limit is set. By default this signal ends the process, and the
        // parent would then see no byte in the pipe.
        signal(SIGXFSZ, OnFileSizeLimit);
        // The system stops the write 38 MiB into the file it writes.
        struct rlimit rl = {38 << 20, 38 << 20};
        setrlimit(RLIMIT_FSIZE, &rl);
        OsFileWriteFile(strFile.c_str(), strNew.data(), true, false, 10000, strNew.size(), false);
        // Reached only if the write returned without the handler stopping it. The pipe then closes
        // with no byte sent, and the parent reports that the limit was never reached.
        _exit(2);
    }
    // The parent gives up its own write end; otherwise the read would not see the end of the pipe
    // when the child exits early.
    close(afd[1]);
    char c = 0;
    const ssize_t nRead = ReadWithin(afd[0], &c, 1);
    close(afd[0]);
    // Killed and reaped before the result of the read is checked, so that a failed check does not
    // leave a child waiting for ever.
    kill(pid, SIGKILL);
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    ASSERT_EQ(nRead, 1) << "the writer never reached the limit";
    ASSERT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == SIGKILL);

    const std::string strAfter = ReadText(strFile);
    EXPECT_EQ(strAfter.size(), strOld.size());
    // Compared inside EXPECT_TRUE, so a failure prints the short message and not a megabyte of
    // content twice.
    EXPECT_TRUE(strAfter == strOld) << "the old content is gone";
    char *sz = nullptr;
    uint64_t u64Size = 0;
    // The dead writer's lock must be gone too: this read takes the lock and has one second to get
    // it.
    ASSERT_EQ(OsFileReadFile(strFile.c_str(), &sz, false, 0, &u64Size, 1000), OS_STS_SUCCESS);
    EXPECT_EQ(u64Size, strOld.size());
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);

    // The next whole write replaces the content and keeps the file's mode.
    ASSERT_EQ(OsFileWriteFile(strFile.c_str(), "new", false, true, 1000, 0, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(strFile), "new");
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(OsFileWholeFileLock, ACallThatWaitedOnAReplacedFileUsesTheNewOne)
{
    // Whoever replaces a file by renaming a new one over it while a whole-file
    // call waits for the lock: the call must reach the new file, or an append
    // would go to a file no name reaches any more and a read would answer
    // content already replaced.
    enum EKIND
    {
        KIND_APPEND,
        KIND_READ,
        KIND_REWRITE
    };
    struct
    {
        EKIND ekind;
        // The append must add its letter to the replacement, giving "newB". A result of "new"
        // alone would mean that it went to the file that had been renamed away.
        const char *szExpected;
    } cases[] = {{KIND_APPEND, "newB"}, {KIND_READ, "new"}, {KIND_REWRITE, "B"}};
    for (const auto &c : cases)
    {
        TempDir dir;
        const std::string strFile = dir.File("shared");
        WriteText(strFile, "old");
        int afd[2];
        ASSERT_EQ(pipe(afd), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            close(afd[1]);
            char cGo = 0;
            // The child waits for a byte from the parent, which is sent once the lock is held.
            // Without this it could finish on the old file before the lock was there. If the
            // parent ends early, the read returns 0 and the child exits with 2.
            if (read(afd[0], &cGo, 1) != 1)
            {
                _exit(2);
            }
            if (c.ekind == KIND_READ)
            {
                char *sz = nullptr;
                uint64_t u64Size = 0;
                if (OsFileReadFile(strFile.c_str(), &sz, true, 0, &u64Size, 20000) != OS_STS_SUCCESS)
                {
                    _exit(3);
                }
                _exit(std::string(sz, u64Size) == c.szExpected ? 0 : 4);
            }
            // The exit statuses differ by step, 2 for the pipe, 3 and 4 for reading and 5 for
            // writing, although WaitChild is only compared with 0; they show up in the failure
            // text.
            _exit(OsFileWriteFile(strFile.c_str(), "B", true, false, 20000, 0, c.ekind == KIND_APPEND) == OS_STS_SUCCESS ? 0 : 5);
        }
        close(afd[0]);
        COsFile holder;
        ASSERT_EQ(holder.Open(strFile.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE), OS_STS_SUCCESS);
        ASSERT_EQ(holder.Lock(0, 1, 0), OS_STS_SUCCESS);
        const char cGo = 'g';
        ASSERT_EQ(write(afd[1], &cGo, 1), 1);
        close(afd[1]);
        // The child has the file open once one of its descriptors names it;
        // it then waits for the lock the holder keeps.
        const std::string strFdFolder = "/proc/" + std::to_string(pid) + "/fd";
        auto childHasItOpen = [&]() {
            for (const std::string &strEntry : FolderEntries(strFdFolder))
            {
                char szLink[OS_PATH_SIZE];
                // readlink adds no terminator, so the text is built from the returned length.
                const ssize_t n = readlink((strFdFolder + "/" + strEntry).c_str(), szLink, sizeof(szLink) - 1);
                if (n > 0 && std::string(szLink, (size_t)n) == strFile)
                {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(WaitFor(childHasItOpen, 60000));
        WriteText(dir.File("replacement"), "new");
        // Renamed while the holder still has the old file locked. The child therefore wakes up
        // with a lock on a file that no longer has the name, and has to notice this.
        ASSERT_EQ(rename(dir.File("replacement").c_str(), strFile.c_str()), 0);
        holder.Unlock(0, 1);
        holder.Close();
        EXPECT_EQ(WaitChild(pid), 0) << c.ekind;
        EXPECT_EQ(ReadText(strFile), c.ekind == KIND_READ ? "new" : c.szExpected) << c.ekind;
    }
}

TEST(OsFileWholeFileLock, ARewriteThroughALinkReplacesTheFileItLeadsTo)
{
    TempDir dir;
    // The target gets a folder to itself, so that a temporary file left beside it would be seen in
    // the final listing.
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
    const std::string strTarget = dir.File("real/settings");
    WriteText(strTarget, "old");
    ASSERT_EQ(chmod(strTarget.c_str(), 0604), 0);
    const std::string strLink = dir.File("settings");
    ASSERT_EQ(symlink(strTarget.c_str(), strLink.c_str()), 0);
    // One pass without the lock and one with it; both ways of writing must follow the link. The
    // value also goes into the text, so the second pass cannot succeed on the content of the
    // first.
    for (int32_t i32Timeout : {-1, 1000})
    {
        const std::string strNew = "new" + std::to_string(i32Timeout);
        ASSERT_EQ(OsFileWriteFile(strLink.c_str(), strNew.c_str(), false, false, i32Timeout, 0, false), OS_STS_SUCCESS);
        struct stat st;
        // lstat looks at the link: renaming a new file over the link's own name would have turned
        // it into a plain file and left the target with its old content.
        ASSERT_EQ(lstat(strLink.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadText(strTarget), strNew);
        ASSERT_EQ(stat(strTarget.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
    EXPECT_EQ(FolderEntries(dir.File("real")), std::set<std::string>{"settings"});
}

TEST(OsFileWholeFileLock, TwoProcessesRewritingInTurnNeverLoseTheFile)
{
    TempDir dir;
    const std::string strFile = dir.File("settings");
    const size_t nContent = 64 * 1024;
    const int iRounds = 100;
    ASSERT_EQ(OsFileWriteFile(strFile.c_str(), std::string(nContent, 'a').c_str(), false, false, 1000, 0, false), OS_STS_SUCCESS);
    pid_t apid[2];
    for (int w = 0; w < 2; w++)
    {
        apid[w] = fork();
        ASSERT_GE(apid[w], 0);
        if (apid[w] == 0)
        {
            int iFailures = 0;
            for (int i = 0; i < iRounds; i++)
            {
                // Writer 0 uses the letters n to z and writer 1 a to m, so the two never write the
                // same content and a mixture of both always shows.
                const std::string s(nContent, (char)((w ? 'a' : 'n') + i % 13));
                if (OsFileWriteFile(strFile.c_str(), s.data(), true, false, 10000, s.size(), false) != OS_STS_SUCCESS)
                {
                    iFailures++;
                }
                char *sz = nullptr;
                uint64_t u64Size = 0;
                // The content read may come from either process. It has to be whole, not the one
                // just written.
                if (OsFileReadFile(strFile.c_str(), &sz, true, 0, &u64Size, 10000) != OS_STS_SUCCESS)
                {
                    iFailures++;
                    continue;
                }
                if (u64Size != nContent || std::string(sz, u64Size) != std::string(nContent, sz[0]))
                {
                    iFailures++;
                }
                OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
            }
            _exit(iFailures ? 1 : 0);
        }
    }
    EXPECT_EQ(WaitChild(apid[0]), 0);
    EXPECT_EQ(WaitChild(apid[1]), 0);
    const std::string strAll = ReadText(strFile);
    ASSERT_EQ(strAll.size(), nContent);
    EXPECT_EQ(strAll, std::string(nContent, strAll[0]));
    // Every temporary file went into place: the folder holds the file alone.
    EXPECT_EQ(FolderEntries(dir.Path()), std::set<std::string>{"settings"});
}

TEST(OsFileWaitFor, ConditionsAndArguments)
{
    TempDir dir;
    const std::string strFile = dir.File("flag");
    LogCapture log(1);
    // Set to an address that is never used, so the check below shows that the output is cleared
    // even when the arguments are refused.
    char *sz = (char *)1;
    uint64_t u64Size = 9;
    // The second argument is the total time and the third the interval, both in milliseconds; a
    // total of 0 is refused.
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 0, 10, &sz, &u64Size, ">", 0), OS_STS_BADARG);
    EXPECT_EQ(sz, nullptr);
    EXPECT_TRUE(log.Contains("64 bad argument..."));
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 100, 10, &sz, &u64Size, nullptr, 0), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("64 null argument"));
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 100, 10, &sz, &u64Size, "=>", 0), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("64 We don't support =>"));

    // The condition word is matched without regard to case. A missing file satisfies it with a
    // null buffer, while an empty file below satisfies it with an allocated one that the caller
    // has to free.
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 1000, 50, &sz, &u64Size, "EMPTY-or-NotFound", 0), OS_STS_SUCCESS);
    EXPECT_EQ(sz, nullptr);
    WriteText(strFile, "");
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 1000, 50, &sz, &u64Size, "empty-or-notfound", 0), OS_STS_SUCCESS);
    ASSERT_NE(sz, nullptr);
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    WriteText(strFile, "ready");
    EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 1000, 50, &sz, &u64Size, ">", 0), OS_STS_SUCCESS);
    ASSERT_NE(sz, nullptr);
    EXPECT_STREQ(sz, "ready");
    EXPECT_EQ(u64Size, 5u);
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    // The file holds the 5 bytes of "ready", and its size stands on the left of the comparison:
    // "<" with 5 asks whether 5 < 5 and fails, ">" with 4 asks whether 5 > 4 and holds.
    // "empty-or-notfound" fails because the file has content.
    struct
    {
        const char *szCondition;
        uint64_t u64Value;
        bool blMatch;
    } cases[] = {{"<=", 5, true}, {"<", 5, false}, {"=", 5, true}, {"!=", 5, false}, {">=", 6, false}, {">", 4, true}, {"empty-or-notfound", 4, false}};
    for (const auto &c : cases)
    {
        // A total shorter than the interval still makes one pass.
        EXPECT_EQ(OsFileWaitFor(strFile.c_str(), 10, 50, nullptr, &u64Size, c.szCondition, c.u64Value), c.blMatch ? OS_STS_SUCCESS : OS_STS_FILE_NOTFOUND)
            << c.szCondition;
    }
}

// A worker that reports through a pipe that it is about to wait, then waits
// for a file that never reaches the size asked for.
struct WaitForWorker
{
    int fdReady;
    std::string strFile;
    // Written by the worker and read by the test thread, hence atomic. It stays at -1 until the
    // wait returns, so a worker that was ended before that is recognised.
    std::atomic<int> iResult{-1};
    static uint32_t Run(COsThread *a_posthread)
    {
        // The thread passes only itself to the function; the worker object comes back through its
        // argument pointer and must outlive the thread.
        WaitForWorker *p = (WaitForWorker *)a_posthread->GetArg();
        const char c = 'r';
        EXPECT_EQ(write(p->fdReady, &c, 1), 1);
        // The file holds 5 bytes and more than 100 are asked for, so within the ten minutes
        // allowed only a stop request ends this wait.
        p->iResult = (int)OsFileWaitFor(p->strFile.c_str(), 600000, 20, nullptr, nullptr, ">", 100, a_posthread);
        return 0;
    }
};

TEST(OsFileWaitFor, AStopRequestOfTheThreadEndsTheWaitWithCancel)
{
    TempDir dir;
    // Declared before the thread object and therefore destroyed after it, so the pointer the
    // thread holds stays valid.
    WaitForWorker worker;
    worker.strFile = dir.File("flag");
    WriteText(worker.strFile, "short");
    int afd[2];
    ASSERT_EQ(pipe(afd), 0);
    worker.fdReady = afd[1];
    COsThread thread;
    ASSERT_EQ(thread.Start("waitfor", &WaitForWorker::Run, &worker), OS_STS_SUCCESS);
    char c = 0;
    // Waits until the worker is running and about to call the wait; stopping earlier might catch a
    // thread that had not yet reached it.
    ASSERT_EQ(read(afd[0], &c, 1), 1);
    // The wait sees the request and ends; only a wait that never looks is ended
    // by force at the limit, and then leaves no result.
    thread.Stop(0, 20000);
    EXPECT_EQ(worker.iResult.load(), (int)OS_STS_CANCEL);
    close(afd[0]);
    close(afd[1]);

    // A thread object with no running thread asks nothing: the wait runs its course.
    COsThread idle;
    uint64_t u64Size = 0;
    EXPECT_EQ(OsFileWaitFor(worker.strFile.c_str(), 40, 20, nullptr, &u64Size, ">", 100, &idle), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsFileWaitFor(worker.strFile.c_str(), 40, 20, nullptr, &u64Size, "=", 5, &idle), OS_STS_SUCCESS);
    EXPECT_EQ(u64Size, 5u);
}

// Copy, move and folders ---------------------------------------------------

TEST(OsFileCopyMove, CopyNeverReplacesAndMoveRenames)
{
    TempDir dir;
    LogCapture log(1);
    WriteText(dir.File("src"), "payload");
    chmod(dir.File("src").c_str(), 0640);
    EXPECT_EQ(OsFileCopy(dir.File("src").c_str(), dir.File("dst").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(dir.File("dst")), "payload");
    struct stat st;
    ASSERT_EQ(stat(dir.File("dst").c_str(), &st), 0);
    // The copy takes over the permission bits of its source as well as its content.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    WriteText(dir.File("other"), "other");
    EXPECT_EQ(OsFileCopy(dir.File("src").c_str(), dir.File("other").c_str()), OS_STS_FAILURE);
    EXPECT_EQ(ReadText(dir.File("other")), "other");
    EXPECT_TRUE(log.Contains("4 CopyFile failed..."));
    EXPECT_TRUE(log.Contains("4 src: " + dir.File("src")));
    EXPECT_TRUE(log.Contains("4 dst: " + dir.File("other")));
    EXPECT_EQ(OsFileCopy(nullptr, "x"), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szFilename is null..."));
    EXPECT_EQ(OsFileCopy("x", nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("a_szNewFilename is NULL..."));
    // A pipe is not read forever.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    // Opening a pipe for reading blocks while nobody writes to it, so the copy has to look at the
    // kind of file and refuse it before it creates the target.
    EXPECT_EQ(OsFileCopy(dir.File("fifo").c_str(), dir.File("fifocopy").c_str()), OS_STS_FAILURE);
    EXPECT_FALSE(PathExists(dir.File("fifocopy")));

    EXPECT_EQ(OsFileMove(dir.File("dst").c_str(), dir.File("moved").c_str()), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("dst")));
    EXPECT_EQ(ReadText(dir.File("moved")), "payload");
    // A plain POSIX rename would replace the target without a word. This move refuses, and both
    // files have to remain.
    EXPECT_EQ(OsFileMove(dir.File("moved").c_str(), dir.File("other").c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 MoveFileW failed..."));
    EXPECT_EQ(ReadText(dir.File("other")), "other");
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0755), 0);
    EXPECT_EQ(OsFileMove(dir.File("folder").c_str(), dir.File("folder2").c_str()), OS_STS_SUCCESS);
    EXPECT_TRUE(PathExists(dir.File("folder2")));
}

TEST(OsFileCreateDirectory, CreatesTheMissingPartsOfAChain)
{
    TempDir dir;
    LogCapture log(1);
    // A folder that is already there gives its own status and not success; callers that only need
    // the folder to exist have to accept both.
    EXPECT_EQ(OsFileCreateDirectory(dir.Path().c_str()), OS_STS_FILE_EXISTS);
    ASSERT_EQ(mkdir(dir.File("a").c_str(), 0755), 0);
    // Only "a" exists, so b and c are both created. The doubled backslashes and the trailing
    // separator are handled on the way, while the log line shows the name as it was passed.
    EXPECT_EQ(OsFileCreateDirectory(dir.File("a/b\\\\c/").c_str()), OS_STS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(dir.File("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(log.Contains("4 Creating directory...<" + dir.File("a/b\\\\c/") + ">"));
    EXPECT_EQ(OsFileCreateDirectory(dir.File("a/b/c").c_str()), OS_STS_FILE_EXISTS);
    WriteText(dir.File("file"), "x");
    // A plain file stands where a folder is needed, and that is reported as not found.
    EXPECT_EQ(OsFileCreateDirectory(dir.File("file/sub").c_str()), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsFileCreateDirectory(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 a_szDirectory is NULL..."));
    // A relative name is made absolute first.
    const std::string strCwd = Cwd();
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    EXPECT_EQ(OsFileCreateDirectory("rel/x"), OS_STS_SUCCESS);
    // Goes back before the result is checked, because the working folder belongs to the process
    // and the tests that follow would inherit it.
    ASSERT_EQ(chdir(strCwd.c_str()), 0);
    EXPECT_TRUE(PathExists(dir.File("rel/x")));
}

// The trace file is chosen once per process, so a fresh process makes the
// calls: this test runs only inside TraceFileNamedByTheEnvironment.
TEST(OsFileCreateDirectoryTrace, Child)
{
    const char *szDir = getenv("VELLUM_TEST_TRACE_DIR");
    // In a normal run the variable is not set and the test skips itself; the parent test sets it
    // for the process it starts.
    if (!szDir)
    {
        GTEST_SKIP() << "runs inside OsFileCreateDirectory.TraceFileNamedByTheEnvironment";
    }
    const std::string strDir = szDir;
    EXPECT_EQ(OsFileCreateDirectory((strDir + "/x/y").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(OsFileCreateDirectory((strDir + "/x").c_str()), OS_STS_FILE_EXISTS);
    WriteText(strDir + "/f", "");
    EXPECT_EQ(OsFileCreateDirectory((strDir + "/f/z").c_str()), OS_STS_FILE_NOTFOUND);
}

TEST(OsFileCreateDirectory, TraceFileNamedByTheEnvironment)
{
    TempDir dir;
    const std::string strTrace = dir.File("trace.txt");
    // The lines name the program and the module holding the platform layer,
    // here both this test program.
    char szExe[1024] = {};
    // Room for one byte is held back and the buffer is zeroed, as readlink itself writes no
    // terminator.
    ASSERT_GT(readlink("/proc/self/exe", szExe, sizeof(szExe) - 1), 0);
    const std::string strProgram = strrchr(szExe, '/') + 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Set in the child only, so the environment of the running test program stays as it is.
        setenv("VPL_TRACE_COSFILE_CREATE", strTrace.c_str(), 1);
        setenv("VELLUM_TEST_TRACE_DIR", dir.Path().c_str(), 1);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        // Replaces the child with a new run of the same program, limited to the one test. A fork
        // alone would inherit whatever trace file choice this process has already made. 127 tells
        // the parent that the program could not be started.
        execl("/proc/self/exe", strProgram.c_str(), "--gtest_filter=OsFileCreateDirectoryTrace.Child", (char *)nullptr);
        _exit(127);
    }
    ASSERT_EQ(WaitChild(pid), 0);
    const std::string strText = ReadText(strTrace);
    std::vector<std::string> lines;
    std::stringstream ss(strText);
    for (std::string s; std::getline(ss, s);)
    {
        lines.push_back(s);
    }
    ASSERT_EQ(lines.size(), 3u) << strText;
    char szProgram[32];
    // Pads on the left and cuts to exactly 15 characters: a program named "abc" becomes 12 spaces
    // and "abc", while a longer name keeps its first 15.
    snprintf(szProgram, sizeof(szProgram), "%15.15s", strProgram.c_str());
    const std::string strNames = std::string(szProgram) + " " + szProgram + " ";
    // The trace lines end in carriage return and newline. getline removes the newline only, so the
    // "\r" is part of the expected text.
    EXPECT_EQ(lines[0], "pass:   " + strNames + dir.File("x/y") + "\r");
    EXPECT_EQ(lines[1], "exists: " + strNames + dir.File("x") + "\r");
    EXPECT_EQ(lines[2], "error:  " + strNames + dir.File("f/z") + " 0 14\r");
}

namespace
{
struct CopyRecorder
{
    // The answers the callback gives: this one for folders, the next for files. Together they let
    // a test pick the behaviour without writing another callback.
    EOSSTS eosstsFolder;
    EOSSTS eosstsFile;
    std::vector<std::string> vecSeen;
};

EOSSTS RecordCopy(OsFileCopyItem *a_pitem)
{
    auto *p = static_cast<CopyRecorder *>(a_pitem->pvContext);
    EXPECT_EQ(a_pitem->u32Size, 32u);
    p->vecSeen.push_back(a_pitem->szFullPath);
    // The item carries file information for files and a null pointer for folders, and this is how
    // the two are told apart.
    return a_pitem->posfileinfo ? p->eosstsFile : p->eosstsFolder;
}
} // namespace

TEST(OsFileCopyFolder, CopiesTreesAndHonoursTheCallback)
{
    TempDir dir;
    ASSERT_EQ(OsFileCreateDirectory(dir.File("src/sub/deep").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("src/top.txt"), "top");
    WriteText(dir.File("src/sub/mid.txt"), "mid");
    WriteText(dir.File("src/sub/deep/low.txt"), "low");

    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("all").c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(dir.File("all/top.txt")), "top");
    EXPECT_EQ(ReadText(dir.File("all/sub/deep/low.txt")), "low");
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("flat").c_str(), false), OS_STS_SUCCESS);
    EXPECT_TRUE(PathExists(dir.File("flat/top.txt")));
    EXPECT_FALSE(PathExists(dir.File("flat/sub")));

    // Skipping everything creates nothing.
    CopyRecorder skip = {OS_STS_CANCEL, OS_STS_CANCEL, {}};
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("none").c_str(), true, RecordCopy, &skip), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("none")));
    EXPECT_EQ(skip.vecSeen.size(), 2u); // top.txt and sub

    // Copying through the callback creates folders only where files land.
    CopyRecorder copy = {OS_STS_SUCCESS, OS_STS_SUCCESS, {}};
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("cb").c_str(), true, RecordCopy, &copy), OS_STS_SUCCESS);
    EXPECT_EQ(ReadText(dir.File("cb/sub/deep/low.txt")), "low");
    // Three files and the folders sub and deep: with success for a folder the walk goes into it
    // and asks about each entry there.
    EXPECT_EQ(copy.vecSeen.size(), 5u);

    // 6 copies a folder without asking further.
    CopyRecorder plain = {OS_STS_NOTFOUND, OS_STS_CANCEL, {}};
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("plain").c_str(), true, RecordCopy, &plain), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("plain/top.txt")));
    EXPECT_EQ(ReadText(dir.File("plain/sub/deep/low.txt")), "low");

    LogCapture log(1);
    // Busy is not among the answers the copy knows. It stops, logs the status and hands it back as
    // its own result.
    CopyRecorder odd = {OS_STS_CANCEL, OS_STS_BUSY, {}};
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("odd").c_str(), true, RecordCopy, &odd), OS_STS_BUSY);
    EXPECT_TRUE(log.Contains("64 Unexpected callback status: 4"));
    // A file that cannot be copied with the callback is a failure.
    CopyRecorder again = {OS_STS_CANCEL, OS_STS_SUCCESS, {}};
    EXPECT_EQ(OsFileCopyFolder(dir.File("src").c_str(), dir.File("all").c_str(), true, RecordCopy, &again), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 OsFileCopy failed...<" + dir.File("src/top.txt") + "> <" + dir.File("all/top.txt") + ">"));
}

// Delete ------------------------------------------------------------------

TEST(OsFileDelete, FilesFoldersAndGuards)
{
    TempDir dir;
    LogCapture log(1);
    // The goal of a delete is that the name is gone, so a name that never existed counts as
    // success.
    EXPECT_EQ(OsFileDelete(dir.File("missing").c_str(), OS_FILETYPE_FILE, false, false), OS_STS_SUCCESS);
    EXPECT_EQ(OsFileDelete(dir.File("*.txt").c_str(), OS_FILETYPE_FILE, false, false), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("4 we don't support deleting with wildcards..."));
    EXPECT_EQ(OsFileDelete(nullptr, OS_FILETYPE_FILE, false, false), OS_STS_BADARG);

    ASSERT_EQ(OsFileCreateDirectory(dir.File("tree/a/b").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("tree/f1"), "1");
    WriteText(dir.File("tree/a/f2"), "2");
    WriteText(dir.File("tree/a/b/ro"), "3");
    chmod(dir.File("tree/a/b/ro").c_str(), 0444);
    // The type argument is a guard: a folder is not deleted as a file, nor a file as a folder,
    // even with the recursive flag set. The third refusal is a folder with content when recursion
    // was not asked for.
    EXPECT_EQ(OsFileDelete(dir.File("tree").c_str(), OS_FILETYPE_FILE, true, false), OS_STS_FAILURE);
    EXPECT_EQ(OsFileDelete(dir.File("tree/f1").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_FAILURE);
    EXPECT_EQ(OsFileDelete(dir.File("tree").c_str(), OS_FILETYPE_FOLDER, false, false), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("4 RemoveDirectory failed..." + dir.File("tree")));
    EXPECT_TRUE(log.Contains("4 Delete: <" + dir.File("tree") + "> 1 0"));
    // The unknown type lets the call find out the kind itself. The read-only mode set above does
    // not prevent the deletion.
    EXPECT_EQ(OsFileDelete(dir.File("tree/a/b/ro").c_str(), OS_FILETYPE_UNKNOWN, false, false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("tree/a/b/ro")));
    EXPECT_EQ(OsFileDelete(dir.File("tree").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("tree")));

    // Pattern mode deletes the matches only.
    ASSERT_EQ(mkdir(dir.File("p").c_str(), 0755), 0);
    WriteText(dir.File("p/a.txt"), "");
    WriteText(dir.File("p/b.txt"), "");
    WriteText(dir.File("p/c.log"), "");
    // The last argument turns the wildcard on, which the same kind of name was refused for above.
    // The folder holding the matches stays.
    EXPECT_EQ(OsFileDelete(dir.File("p/*.txt").c_str(), OS_FILETYPE_FILE, false, true), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("p/a.txt")));
    EXPECT_FALSE(PathExists(dir.File("p/b.txt")));
    EXPECT_TRUE(PathExists(dir.File("p/c.log")));
    EXPECT_TRUE(PathExists(dir.File("p")));

    // A pipe is a system entry: the recursive delete stops at it.
    ASSERT_EQ(mkdir(dir.File("s").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.File("s/pipe").c_str(), 0600), 0);
    EXPECT_EQ(OsFileDelete(dir.File("s").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_FAILURE);
    EXPECT_TRUE(PathExists(dir.File("s/pipe")));

    // A folder without write access is still emptied.
    ASSERT_EQ(OsFileCreateDirectory(dir.File("locked/in").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("locked/in/f"), "");
    // Removing an entry needs write permission on its folder, so the delete has to give that
    // permission back before it can empty this one.
    chmod(dir.File("locked/in").c_str(), 0555);
    EXPECT_EQ(OsFileDelete(dir.File("locked").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("locked")));
}

TEST(OsFileDelete, NeverFollowsASymbolicLink)
{
    TempDir dir;
    ASSERT_EQ(OsFileCreateDirectory(dir.File("outside/inner").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("outside/keep.txt"), "keep");
    WriteText(dir.File("outside/inner/keep2.txt"), "keep2");
    WriteText(dir.File("lonely.txt"), "lonely");
    ASSERT_EQ(OsFileCreateDirectory(dir.File("doomed/sub").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("doomed/sub/gone.txt"), "gone");
    // Three kinds of link lie inside the tree: to a folder, to a file and to nothing. All have to
    // disappear with the tree, while the content they lead to stays.
    ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("doomed/sub/linkdir").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("lonely.txt").c_str(), dir.File("doomed/linkfile").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dir.File("doomed/dangling").c_str()), 0);

    EXPECT_EQ(OsFileDelete(dir.File("doomed").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("doomed")));
    EXPECT_EQ(ReadText(dir.File("outside/keep.txt")), "keep");
    EXPECT_EQ(ReadText(dir.File("outside/inner/keep2.txt")), "keep2");
    EXPECT_EQ(ReadText(dir.File("lonely.txt")), "lonely");

    // A link named directly goes, and only the link.
    ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("top").c_str()), 0);
    EXPECT_EQ(OsFileDelete(dir.File("top").c_str(), OS_FILETYPE_FOLDER, true, false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("top")));
    ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("top2").c_str()), 0);
    // POSIX resolves a link when its name ends in a slash, so the separator has to be removed
    // first; otherwise the call would work on the folder outside.
    EXPECT_EQ(OsFileDeleteFolder((dir.File("top2") + "/").c_str(), false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("top2")));
    EXPECT_EQ(ReadText(dir.File("outside/inner/keep2.txt")), "keep2");
}

TEST(OsFileDeleteFolder, RefusesDangerousNamesAndChecks)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("x").c_str(), 0755), 0);
    const std::string strDotDot = dir.File("x/..");
    const std::string strDot = dir.File("x/.");
    // Refused are empty names, drive roots, the root itself, folders directly below it such as
    // "/usr", names ending in "." or "..", and wildcards. The spelling must not matter, so
    // backslashes and trailing separators appear too. The calls below ask for a real deletion, so
    // a name added here must be one that the function refuses.
    const char *refused[] = {"", "C:", "C:\\", "c:/", "\\", "/", "//", "/usr", "/usr/", "\\opt", "/var//", strDotDot.c_str(), strDot.c_str(), "/tmp/*", "/tmp/a?"};
    for (const char *sz : refused)
    {
        EXPECT_EQ(OsFileDeleteFolder(sz, false), OS_STS_FILE_ACCESSDENIED) << sz;
    }
    EXPECT_EQ(OsFileDeleteFolder(nullptr, false), OS_STS_FILE_ACCESSDENIED);
    EXPECT_TRUE(PathExists(dir.File("x")));
    // With true the function runs its checks and stops there: the answer says that the folder may
    // be deleted, and the folder is still in place.
    EXPECT_EQ(OsFileDeleteFolder(dir.File("x").c_str(), true), OS_STS_SUCCESS);
    EXPECT_TRUE(PathExists(dir.File("x")));
    WriteText(dir.File("file"), "");
    EXPECT_EQ(OsFileDeleteFolder(dir.File("file").c_str(), false), OS_STS_FILE_ACCESSDENIED);
    EXPECT_EQ(OsFileDeleteFolder(dir.File("missing").c_str(), false), OS_STS_SUCCESS);
    WriteText(dir.File("x/in"), "");
    EXPECT_EQ(OsFileDeleteFolder((dir.File("x") + "//").c_str(), false), OS_STS_SUCCESS);
    EXPECT_FALSE(PathExists(dir.File("x")));
}

// Find --------------------------------------------------------------------

TEST(OsFileFind, EnumeratesWithTheRecordFields)
{
    TempDir dir;
    WriteText(dir.File("A.TXT"), "12345");
    WriteText(dir.File("b.txt"), "");
    chmod(dir.File("b.txt").c_str(), 0444);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    WriteText(dir.File("c.log"), "x");
    OsTimeRecord ostimerecordWrite = {2015, 7, 0, 14, 9, 8, 7, 0};
    // A fixed write time gives the record fields below known values; it has to be set after the
    // content is written, which would change it again.
    EXPECT_EQ(OsFileSetFileTimes(dir.File("A.TXT").c_str(), nullptr, &ostimerecordWrite), OS_STS_SUCCESS);

    OsFileInfo info;
    ASSERT_EQ(OsFileFindFirst((dir.Path() + "/*").c_str(), &info), OS_STS_SUCCESS);
    std::vector<std::string> names;
    std::map<std::string, OsFileInfo> byName;
    do
    {
        names.push_back(info.szName);
        byName[info.szName] = info;
    } while (OsFileFindNext(&info) == OS_STS_SUCCESS);
    // Reaching the end releases the search by itself and clears the handle, so a loop that runs to
    // the end needs no FindClose, and a further FindNext just answers not found.
    EXPECT_EQ(info.hFind, nullptr);
    EXPECT_EQ(OsFileFindNext(&info), OS_STS_FILE_NOTFOUND);
    // The four entries made above together with "." and "..", which come first. The rest arrive in
    // whatever order the file system gives, so they are compared as a set.
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()), (std::set<std::string>{"A.TXT", "b.txt", "sub", "c.log"}));

    const OsFileInfo &a = byName["A.TXT"];
    EXPECT_STREQ(a.szNameLower, "a.txt");
    EXPECT_EQ(std::string(a.szFullPath), dir.File("A.TXT"));
    EXPECT_EQ(a.u64Size, 5u);
    EXPECT_EQ(a.eosfiletype, OS_FILETYPE_FILE);
    EXPECT_EQ(a.eosfileaccess, OS_FILEACCESS_READWRITE);
    EXPECT_EQ(a.ostimerecordModified.wYear, 2015);
    EXPECT_EQ(a.ostimerecordModified.wMonth, 7);
    EXPECT_EQ(a.ostimerecordModified.wDay, 14);
    EXPECT_EQ(a.ostimerecordModified.wHour, 9);
    // 14 July 2015 was a Tuesday, and the count starts with Sunday as 0.
    EXPECT_EQ(a.ostimerecordModified.wDayOfWeek, 2);
    EXPECT_GE(a.ostimerecordAccessed.wYear, 2015);
    EXPECT_EQ(byName["b.txt"].eosfileaccess, OS_FILEACCESS_READ);
    EXPECT_EQ(byName["sub"].eosfiletype, OS_FILETYPE_FOLDER);
    EXPECT_EQ(byName["sub"].u64Size, 0u);
    EXPECT_EQ(std::string(byName["."].szFullPath), dir.Path() + "/.");
    EXPECT_EQ(std::string(byName[".."].szFullPath), dir.Path() + "/..");

    // Patterns and single names.
    struct
    {
        std::string strName;
        std::set<std::string> expected;
    } cases[] = {
        {dir.Path() + "/*.txt", {"b.txt"}},
        {dir.Path() + "/*.TXT", {"A.TXT"}},
        {dir.Path() + "/?.log", {"c.log"}},
        {dir.Path() + "/*.*", {".", "..", "A.TXT", "b.txt", "sub", "c.log"}},
        {dir.Path() + "\\\\sub", {"sub"}},
        {dir.Path() + "/sub/", {"sub"}},
        {dir.Path() + "/sub/*", {".", ".."}},
        {dir.Path() + "/nothing*", {}},
        {dir.Path() + "/missing", {}},
        {"", {}},
    };
    // Patterns respect case, so "*.txt" does not find A.TXT. "*.*" means everything, including
    // "sub", which has no dot. An empty folder still yields "." and "..", whereas a pattern
    // without a match finds nothing at all. The loop runs each search to its end, which also
    // releases it.
    for (const auto &c : cases)
    {
        std::set<std::string> found;
        if (OsFileFindFirst(c.strName.c_str(), &info) == OS_STS_SUCCESS)
        {
            do
            {
                found.insert(info.szName);
            } while (OsFileFindNext(&info) == OS_STS_SUCCESS);
        }
        EXPECT_EQ(found, c.expected) << c.strName;
    }
    EXPECT_EQ(OsFileFindFirst("", &info), OS_STS_FILE_NOTFOUND);

    // A folder name with a trailing separator finds the folder itself.
    ASSERT_EQ(OsFileFindFirst((dir.Path() + "/sub/").c_str(), &info), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(info.szFullPath), dir.File("sub"));
    EXPECT_NE(info.hFind, nullptr);
    // Ends a search that was not run to its end. It also clears the record, so the old name cannot
    // be taken for a result.
    EXPECT_EQ(OsFileFindClose(&info), OS_STS_SUCCESS);
    EXPECT_EQ(info.hFind, nullptr);
    EXPECT_STREQ(info.szName, "");

    // Relative names are described by their absolute path.
    const std::string strCwd = Cwd();
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    ASSERT_EQ(OsFileFindFirst("c.log", &info), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(info.szFullPath), dir.File("c.log"));
    OsFileFindClose(&info);
    // Restored before the remaining checks, since the working folder is shared with the other
    // tests in this process.
    ASSERT_EQ(chdir(strCwd.c_str()), 0);

    LogCapture log(1);
    EXPECT_EQ(OsFileFindFirst(nullptr, &info), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 a_szFilename is null..."));
    EXPECT_EQ(OsFileFindFirst("x", nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileFindNext(nullptr), OS_STS_BADARG);
    EXPECT_EQ(OsFileFindClose(nullptr), OS_STS_BADARG);
    EXPECT_EQ(log.Count("a_posfileinfo is NULL..."), 3u);
}

TEST(OsFileFind, ExistsAndFileInfo)
{
    TempDir dir;
    WriteText(dir.File("f.bin"), "abc");
    ASSERT_EQ(symlink(dir.File("f.bin").c_str(), dir.File("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);
    struct
    {
        std::string strName;
        bool blExists;
    } cases[] = {
        {dir.File("f.bin"), true}, {dir.File("f.bin/"), true}, {dir.Path(), true}, {dir.File("*.bin"), true}, {dir.File("*.txt"), false},
        {dir.File("nope"), false}, {dir.File("link"), true},   {dir.File("dangling"), true}, {"/", true}, {"", false},
    };
    // A wildcard name asks whether anything matches it. A trailing separator is tolerated even
    // behind a plain file, and a link counts as existing although its target is missing.
    for (const auto &c : cases)
    {
        EXPECT_EQ(OsFileExists(c.strName.c_str()), c.blExists) << c.strName;
    }
    LogCapture log(1);
    EXPECT_FALSE(OsFileExists(nullptr));
    EXPECT_TRUE(log.Contains("1 a_szFilename is NULL"));
    log.Clear();

    OsFileInfo info;
    EXPECT_EQ(OsFileGetFileInfo(dir.File("nope").c_str(), &info), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsFileGetFileInfo("", &info), OS_STS_FILE_NOTFOUND);
    // Asking about a missing file is an ordinary question, so neither of the two calls may have
    // written a log line. The capture was emptied above for this check.
    EXPECT_TRUE(log.Lines().empty());
    ASSERT_EQ(OsFileGetFileInfo(dir.File("link").c_str(), &info), OS_STS_SUCCESS);
    // The single lookup leaves no open search behind, so the caller has nothing to close.
    EXPECT_EQ(info.hFind, nullptr);
    EXPECT_STREQ(info.szName, "link");
    EXPECT_EQ(info.u64Size, 3u); // described as what it points to
    EXPECT_EQ(info.eosfiletype, OS_FILETYPE_FILE);
    ASSERT_EQ(OsFileGetFileInfo("/", &info), OS_STS_SUCCESS);
    EXPECT_EQ(info.eosfiletype, OS_FILETYPE_FOLDER);
    EXPECT_STREQ(info.szFullPath, "/");
}

// Access, times and the current folder -------------------------------------

TEST(OsFileAccess, SetFileAccessAndTimesByPath)
{
    TempDir dir;
    LogCapture log(1);
    EXPECT_EQ(OsFileSetFileAccess("", OS_FILEACCESS_READ, false, 0), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsFileSetFileAccess("///", OS_FILEACCESS_READ, false, 0), OS_STS_FILE_NOTFOUND);
    EXPECT_TRUE(log.Contains("1 Can't find file to set its access: "));
    EXPECT_EQ(OsFileSetFileAccess(nullptr, OS_FILEACCESS_READ, false, 0), OS_STS_BADARG);

    ASSERT_EQ(OsFileCreateDirectory(dir.File("t/u").c_str()), OS_STS_SUCCESS);
    WriteText(dir.File("t/u/f"), "x");
    WriteText(dir.File("outside"), "x");
    // Leads out of the tree that is about to be changed. A recursive walk that used chmod through
    // the link would alter the file outside.
    ASSERT_EQ(symlink(dir.File("outside").c_str(), dir.File("t/link").c_str()), 0);
    // Recursive, and with a trailing separator on the name: the file two levels down has to become
    // read-only as well.
    EXPECT_EQ(OsFileSetFileAccess(dir.File("t/").c_str(), OS_FILEACCESS_READ, true, 0), OS_STS_SUCCESS);
    OsFileInfo info;
    ASSERT_EQ(OsFileGetFileInfo(dir.File("t/u/f").c_str(), &info), OS_STS_SUCCESS);
    EXPECT_EQ(info.eosfileaccess, OS_FILEACCESS_READ);
    ASSERT_EQ(OsFileGetFileInfo(dir.File("outside").c_str(), &info), OS_STS_SUCCESS);
    EXPECT_EQ(info.eosfileaccess, OS_FILEACCESS_READWRITE); // not reached through the link
    EXPECT_EQ(OsFileSetFileAccess(dir.File("t").c_str(), OS_FILEACCESS_READWRITE, true, 0), OS_STS_SUCCESS);
    ASSERT_EQ(OsFileGetFileInfo(dir.File("t/u/f").c_str(), &info), OS_STS_SUCCESS);
    EXPECT_EQ(info.eosfileaccess, OS_FILEACCESS_READWRITE);
    // The target exists, so the refusal is about the access value 7 and not about the name.
    EXPECT_EQ(OsFileSetFileAccess(dir.File("t/u/f").c_str(), (EOSFILEACCESS)7, false, 0), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("4 Invalid file access for SetFileAccess: 7"));

    OsTimeRecord ostimerecord = {1999, 12, 0, 31, 23, 0, 0, 0};
    EXPECT_EQ(OsFileSetFileTimes(dir.File("t/u").c_str(), &ostimerecord, &ostimerecord), OS_STS_SUCCESS);
    ASSERT_EQ(OsFileGetFileInfo(dir.File("t/u").c_str(), &info), OS_STS_SUCCESS);
    EXPECT_EQ(info.ostimerecordModified.wYear, 1999);
    EXPECT_EQ(info.ostimerecordAccessed.wYear, 1999);
    EXPECT_EQ(OsFileSetFileTimes(dir.File("missing").c_str(), &ostimerecord, nullptr), OS_STS_FILE_NOTFOUND);
    EXPECT_TRUE(log.Contains("1 OsFileGetFileInfo failed..."));
    EXPECT_EQ(OsFileSetFolderAccess(dir.Path().c_str(), 1), OS_STS_SUCCESS);
    // The privilege call has nothing to grant here and answers false.
    EXPECT_FALSE(OsFileEnablePrivilege(nullptr, "SeBackupPrivilege", true));
}

TEST(OsFileAccess, FolderAccessIsTheHostLayersFolderSharing)
{
    TempDir dir;
    // Kind 3 shares the folder with the machine's users through its group;
    // other kinds leave it as it is; a missing folder is a failure.
    struct
    {
        const char *szFolder;
        bool blCreate;
        int32_t i32Kind;
        EOSSTS eossts;
        mode_t modeAfter;
    } cases[] = {{"private", true, 1, OS_STS_SUCCESS, 0700}, {"shared", true, 3, OS_STS_SUCCESS, 0775}, {"missing", false, 3, OS_STS_FAILURE, 0}};
    for (const auto &c : cases)
    {
        const std::string strFolder = dir.File(c.szFolder);
        if (c.blCreate)
        {
            ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
            // mkdir lets the process's umask take bits away from the mode it is given. The chmod
            // fixes the starting point, so the later comparison shows only what the call itself
            // changed.
            ASSERT_EQ(chmod(strFolder.c_str(), 0700), 0);
        }
        EXPECT_EQ(OsFileSetFolderAccess(strFolder.c_str(), c.i32Kind), c.eossts) << c.szFolder;
        struct stat st;
        // The missing folder has no mode to compare; its row checks the status alone.
        if (c.blCreate)
        {
            ASSERT_EQ(stat(strFolder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.modeAfter) << c.szFolder;
        }
    }
}

TEST(OsFileAccess, CurrentDirectory)
{
    TempDir dir;
    const std::string strCwd = Cwd();
    EXPECT_EQ(OsFileSetCurrentDirectory(dir.Path().c_str()), OS_STS_SUCCESS);
    char sz[OS_PATH_SIZE];
    EXPECT_EQ(OsFileGetCurrentDirectory(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz), dir.Path());
    // The path does not fit into 3 bytes, and this has its own status, apart from a general
    // failure.
    EXPECT_EQ(OsFileGetCurrentDirectory(sz, 3), OS_STS_OVERFLOW);
    // A refused change leaves the process where it was.
    EXPECT_EQ(OsFileSetCurrentDirectory(dir.File("missing").c_str()), OS_STS_FAILURE);
    LogCapture log(1);
    EXPECT_EQ(OsFileSetCurrentDirectory(nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 a_szDirectory is NULL..."));
    // Returns to the starting folder through the function under test, so that the last check is
    // also the cleanup for the tests that follow.
    EXPECT_EQ(OsFileSetCurrentDirectory(strCwd.c_str()), OS_STS_SUCCESS);
}
