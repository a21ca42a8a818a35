/*
 * Makes desktop entries with CreateLink and reads them back with OsFileResolveLink, then checks
 * the statuses for bad input and the removal of rival entries. Targets are written first, because
 * CreateLink answers OS_STS_FILE_NOTFOUND for a missing one. Exists then shows which entry files
 * are on disk, and Validate hands an entry to desktop-file-validate. Each test has its own
 * TempDir, so an entry left by one test is not seen by the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile.h"
#include "testutil.h"

namespace
{
// On failure ASSERT_EQ leaves only this helper. The calling test goes on, and a later check on the
// file has to stop it.
void WriteFile(const std::string &a_strPath, const std::string &a_strText)
{
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(a_strPath.c_str(), a_strText.c_str(), true, false, -1, a_strText.size(), false));
}

bool Exists(const std::string &a_str)
{
    return access(a_str.c_str(), F_OK) == 0;
}

int Validate(const std::string &a_strEntry)
{
    // The quotes keep a path with blanks in one piece, though a path with a single quote in it
    // would end them early. The output is thrown away, so only the exit code speaks.
    return RunTool("desktop-file-validate '" + a_strEntry + "' >/dev/null 2>&1");
}
} // namespace

TEST(OsFileShortcut, EntriesPassTheValidatorAndReadBack)
{
    TempDir dir;
    WriteFile(dir.File("run me.sh"), "#!/bin/sh\n");
    ASSERT_EQ(0, chmod(dir.File("run me.sh").c_str(), 0755));
    WriteFile(dir.File("doc 100%.txt"), "text");
    struct Case
    {
        std::string strTarget;
        std::string strLink;
        std::string strLinkFile;
        std::string strType;
        std::string strDirectory; // kept only for a program
    };
    // "app" gets the extension added, "doc.DESKTOP" already has it in capitals and is kept, and
    // "sub/folder" lies in a folder that CreateLink must first make, hence the last argument true
    // below.
    const Case acase[] = {
        {dir.File("run me.sh"), dir.File("app"), dir.File("app.desktop"), "Type=Application", "/tmp"},
        {dir.File("doc 100%.txt"), dir.File("doc.DESKTOP"), dir.File("doc.DESKTOP"), "Type=Link", ""},
        {dir.Path(), dir.File("sub/folder"), dir.File("sub/folder.desktop"), "Type=Link", ""},
    };
    for (const Case &c : acase)
    {
        EXPECT_EQ(OS_STS_SUCCESS, CreateLink(c.strTarget.c_str(), c.strLink.c_str(), "A \\ description", "/usr/share/icons/x.png", 3, "/tmp", 0x0241, 3, false, true))
            << c.strLink;
        ASSERT_TRUE(Exists(c.strLinkFile)) << c.strLinkFile;
        EXPECT_NE(std::string::npos, ReadWholeFile(c.strLinkFile).find(c.strType + "\n"));
        // The comparison is case-sensitive, so doc.DESKTOP skips the validator but is still read
        // back.
        if (c.strLinkFile.size() > 8 && c.strLinkFile.compare(c.strLinkFile.size() - 8, 8, ".desktop") == 0)
        {
            EXPECT_EQ(0, Validate(c.strLinkFile)) << ReadWholeFile(c.strLinkFile);
        }
        char szTarget[OS_PATH_SIZE], szDescription[OS_PATH_SIZE], szIcon[OS_PATH_SIZE], szDirectory[OS_PATH_SIZE];
        int32_t i32Index = 0, i32Show = 0;
        uint16_t u16HotKey = 1;
        ASSERT_EQ(OS_STS_SUCCESS, OsFileResolveLink(c.strLinkFile.c_str(), szTarget, sizeof(szTarget), szDescription, sizeof(szDescription), szIcon,
                                                    sizeof(szIcon), &i32Index, szDirectory, sizeof(szDirectory), &u16HotKey, &i32Show));
        EXPECT_EQ(c.strTarget, szTarget);
        EXPECT_STREQ("A \\ description", szDescription);
        EXPECT_STREQ("/usr/share/icons/x.png", szIcon);
        EXPECT_EQ(3, i32Index);
        EXPECT_EQ(c.strDirectory, szDirectory);
        // The call passed hot key 0x0241 and show mode 3, yet 0 and 1 come back. The variable
        // starts as 1, so a 0 proves that it was written.
        EXPECT_EQ(0, u16HotKey);
        EXPECT_EQ(1, i32Show);
    }
}

TEST(OsFileShortcut, ErrorsOfCreateAndResolve)
{
    TempDir dir;
    WriteFile(dir.File("t.txt"), "t");
    char sz[OS_PATH_SIZE];
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, CreateLink(dir.File("missing").c_str(), dir.File("l").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, false, false));
    EXPECT_FALSE(Exists(dir.File("l.desktop")));
    EXPECT_EQ(OS_STS_BADARG, CreateLink(dir.File("t.txt").c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0, 0, false, false));
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, OsFileResolveLink(dir.File("none.desktop").c_str(), sz, sizeof(sz), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr));
    // The file exists but is no desktop entry, which gives OS_STS_FAILURE and not the
    // OS_STS_FILE_NOTFOUND of the line before.
    EXPECT_EQ(OS_STS_FAILURE, OsFileResolveLink(dir.File("t.txt").c_str(), sz, sizeof(sz), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, CreateLink(dir.File("t.txt").c_str(), dir.File("l").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, false, false));
    EXPECT_EQ(OS_STS_BADARG, OsFileResolveLink(dir.File("l.desktop").c_str(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr));
    // A well-formed link whose URL is a web address names no local file, so it cannot be resolved
    // to a target path.
    WriteFile(dir.File("bad.desktop"), "[Desktop Entry]\nType=Link\nName=x\nURL=http://example.org/\n");
    EXPECT_EQ(OS_STS_FAILURE, OsFileResolveLink(dir.File("bad.desktop").c_str(), sz, sizeof(sz), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr));
    // Without the create-folder flag a missing folder is not made.
    EXPECT_EQ(OS_STS_FAILURE, CreateLink(dir.File("t.txt").c_str(), dir.File("no/l").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, false, false));
}

TEST(OsFileShortcut, ForceUniqueRemovesOtherEntriesOfTheSameTargetOnly)
{
    TempDir dir;
    WriteFile(dir.File("t.txt"), "t");
    WriteFile(dir.File("u.txt"), "u");
    ASSERT_EQ(OS_STS_SUCCESS, CreateLink(dir.File("t.txt").c_str(), dir.File("one").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, false, false));
    ASSERT_EQ(OS_STS_SUCCESS, CreateLink(dir.File("u.txt").c_str(), dir.File("other").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, false, false));
    // Here the ninth argument is true: "one" points to the same t.txt and goes, while "other"
    // points to u.txt and stays.
    ASSERT_EQ(OS_STS_SUCCESS, CreateLink(dir.File("t.txt").c_str(), dir.File("two").c_str(), nullptr, nullptr, 0, nullptr, 0, 0, true, false));
    EXPECT_FALSE(Exists(dir.File("one.desktop")));
    EXPECT_TRUE(Exists(dir.File("other.desktop")));
    EXPECT_TRUE(Exists(dir.File("two.desktop")));
}
