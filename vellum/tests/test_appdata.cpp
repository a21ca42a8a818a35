// Tests of the exit-code recorder and the data folders.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "testutil.h"

// Checks that the first failure recorded for a run stays its exit code until a reset, and that the
// data folders come out of the configured roots as expected. A static object calls
// AddStoreEnvironment before main runs, and the tests then put the roots they need into the
// configuration with CfgValue. The exit code and its command line belong to the process, not to
// one test, so a test that changes them puts them back before it ends.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{

// Answers false for every failure of stat, so a dangling link or a folder that may not be searched
// counts as missing too.
bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

TEST(AppData, TheFirstFailureIsTheExitCode)
{
    LogCapture logcapture(1);
    // Reset first: with a code left standing by an earlier test, 510 would be a later failure and
    // would not be kept.
    SetExitCode(0, true);
    SetExitCode(510, false);
    SetExitCode(6, false);
    EXPECT_EQ(GetExitCode(), 510);
    EXPECT_EQ(logcapture.Count("Exit code 510: VEXOR Folio Capture Station"), 1u);
    EXPECT_EQ(logcapture.Count("Exit code 6"), 0u);
    // A new batch clears it, and a clean batch's clearing logs nothing.
    SetExitCode(0, true);
    EXPECT_EQ(GetExitCode(), 0);
    // One line, though the test has reset twice: the reset at the top must have found 0 already.
    // That is why tests that record a code end with a reset.
    EXPECT_EQ(logcapture.Count("Exit code reset to 0"), 1u);
    SetExitCode(0, true);
    EXPECT_EQ(logcapture.Count("Exit code reset to 0"), 1u);
}

TEST(AppData, TheFilesFolderStandsBesideTheProgram)
{
    TempDir tempdir;
    // The last part of the path is replaced: folio becomes files. The program file itself is never
    // made here.
    CfgValue cfgvalue(OS_CFGTAG_APPLICATION, tempdir.Path() + "/folio");
    char sz[512];
    GetFilesFolder(sz, sizeof(sz));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/files");

    // A missing file answers false but fills the buffer, CDATA markers included.
    EXPECT_FALSE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", true, true));
    EXPECT_EQ(std::string(sz), "<![CDATA[" + tempdir.Path() + "/files/AdobeRGB1998.icc]]>");
    // The file is still missing, but the fourth argument turns the check for it off, so the answer
    // is true.
    EXPECT_TRUE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", false, false));
    mkdir((tempdir.Path() + "/files").c_str(), 0700);
    std::ofstream(tempdir.Path() + "/files/AdobeRGB1998.icc") << "x";
    EXPECT_TRUE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", true, false));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/files/AdobeRGB1998.icc");
}

TEST(AppData, ThePackagesFolderFollowsTheLegacyModelRoot)
{
    // "_files" is added to the root's own name, so the packages stand beside /data/root and not in
    // it.
    CfgValue cfgvalue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, "/data/root");
    char sz[512];
    GetPackagesFolder(sz, sizeof(sz), false);
    EXPECT_STREQ(sz, "/data/root_files/packages");
    GetPackagesFolder(sz, sizeof(sz), true);
    EXPECT_STREQ(sz, "<![CDATA[/data/root_files/packages]]>");
}

TEST(AppData, TheTempFolderIsEmptiedOnlyWhenAsked)
{
    TempDir tempdir;
    CfgValue cfgvalue(OS_CFGTAG_LOGDIRECTORY, tempdir.Path() + "/log");
    char sz[512];
    // The test makes neither log nor log/tmp: image.raw below can only be written if this call
    // made them.
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), false));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/log/tmp");
    std::ofstream(std::string(sz) + "/image.raw") << "x";
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), false));
    EXPECT_TRUE(Exists(std::string(sz) + "/image.raw"));
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), true));
    EXPECT_TRUE(Exists(sz));
    EXPECT_FALSE(Exists(std::string(sz) + "/image.raw"));
}
TEST(AppData, ProductNames)
{
    EXPECT_STREQ(GetProductTitle(false), "VEXOR Folio Capture Station");
    EXPECT_STREQ(GetProductTitle(true), "VEXOR Folio Capture Station ");
    EXPECT_STREQ(GetProductTitle(), GetProductTitle(false));
    EXPECT_STREQ(GetProductShortName(), "FOLIO");
}

TEST(AppData, TheExitCodeLineNamesTheCommandLine)
{
    LogCapture logcapture(128);
    SetExitCode(0, true);
    SetExitCodeCommandLine("-sf /in -df /out");
    SetExitCode(54, false);
    EXPECT_TRUE(logcapture.Contains("Exit code 54: -sf /in -df /out"));
    // Without this reset the second 54 would be a later failure and would log no line to check.
    SetExitCode(0, true);
    // Without it the line names the product again (as a later test expects).
    SetExitCodeCommandLine(nullptr);
    SetExitCode(54, false);
    EXPECT_TRUE(logcapture.Contains("Exit code 54: VEXOR Folio Capture Station"));
    SetExitCode(0, true);
}

TEST(AppData, FoldersBelowTheConfiguredRoots)
{
    CfgValue cfgvalueLegacy(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, "/data/root");
    CfgValue cfgvalueUser(OS_CFGTAG_ROOTPATHUSER, "/home/u/.local/share/vexor");
    char sz[512];
    GetInstallFilesFolder(sz, sizeof(sz));
    EXPECT_STREQ(sz, "/data/root_files");
    GetTempImagesFolder(sz, sizeof(sz));
    EXPECT_STREQ(sz, "/home/u/.local/share/vexor/folio_images");
    EXPECT_TRUE(GetProfilesFolder(sz, sizeof(sz), nullptr));
    EXPECT_STREQ(sz, "/data/root_files/profiles");
    EXPECT_TRUE(GetProfilesFolder(sz, sizeof(sz), "vx400"));
    EXPECT_STREQ(sz, "/data/root_files/profiles/vx400");
}

// A refused serial number must leave an empty text, so blOk false goes with an empty szPath.
struct PackageCase
{
    const char *szSerial;
    bool blOk;
    const char *szPath;
};

TEST(AppData, PackagePathsAreNamedBySerialNumber)
{
    CfgValue cfgvalue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, "/data/root");
    const PackageCase apackagecase[] = {{"ABC123", true, "/data/root_files/packages/ABC123.sn.vxp"},
                                        {"", false, ""},
                                        {"..", false, ""},
                                        {".", false, ""},
                                        {"../../etc/x", false, ""},
                                        {"a/b", false, ""}};
    for (const PackageCase &c : apackagecase)
    {
        // The starting text shows up a refusal that returns false without clearing the buffer.
        char sz[512] = "untouched";
        EXPECT_EQ(GetPackagePath(sz, sizeof(sz), c.szSerial), c.blOk) << c.szSerial;
        EXPECT_STREQ(sz, c.szPath) << c.szSerial;
        OSWCHAR wsz[32];
        CopyStringFromUtf8(wsz, 32, c.szSerial);
        char szWide[512] = "untouched";
        EXPECT_EQ(GetPackagePath(szWide, sizeof(szWide), wsz), c.blOk) << c.szSerial;
        EXPECT_STREQ(szWide, c.szPath) << c.szSerial;
    }
    char sz[512];
    EXPECT_FALSE(GetProfilesFolder(sz, sizeof(sz), ".."));
    EXPECT_STREQ(sz, "");
    EXPECT_FALSE(GetProfilesFolder(sz, sizeof(sz), "a/../../b"));
}
} // namespace
