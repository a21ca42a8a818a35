// Tests of the exit-code recorder and the data folders.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "testutil.h"

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{

bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

TEST(AppData, TheFirstFailureIsTheExitCode)
{
    LogCapture logcapture(1);
    SetExitCode(0, true);
    SetExitCode(510, false);
    SetExitCode(6, false);
    EXPECT_EQ(GetExitCode(), 510);
    EXPECT_EQ(logcapture.Count("Exit code 510: VEXOR Folio Capture Station"), 1u);
    EXPECT_EQ(logcapture.Count("Exit code 6"), 0u);
    // A new batch clears it, and a clean batch's clearing logs nothing.
    SetExitCode(0, true);
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(logcapture.Count("Exit code reset to 0"), 1u);
    SetExitCode(0, true);
    EXPECT_EQ(logcapture.Count("Exit code reset to 0"), 1u);
}

TEST(AppData, TheFilesFolderStandsBesideTheProgram)
{
    TempDir tempdir;
    CfgValue cfgvalue(OS_CFGTAG_APPLICATION, tempdir.Path() + "/folio");
    char sz[512];
    GetFilesFolder(sz, sizeof(sz));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/files");

    // A missing file answers false but fills the buffer, CDATA markers included.
    EXPECT_FALSE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", true, true));
    EXPECT_EQ(std::string(sz), "<![CDATA[" + tempdir.Path() + "/files/AdobeRGB1998.icc]]>");
    EXPECT_TRUE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", false, false));
    mkdir((tempdir.Path() + "/files").c_str(), 0700);
    std::ofstream(tempdir.Path() + "/files/AdobeRGB1998.icc") << "x";
    EXPECT_TRUE(GetFilesPath(sz, sizeof(sz), "AdobeRGB1998.icc", true, false));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/files/AdobeRGB1998.icc");
}

TEST(AppData, ThePackagesFolderFollowsTheLegacyModelRoot)
{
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
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), false));
    EXPECT_EQ(std::string(sz), tempdir.Path() + "/log/tmp");
    std::ofstream(std::string(sz) + "/image.raw") << "x";
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), false));
    EXPECT_TRUE(Exists(std::string(sz) + "/image.raw"));
    ASSERT_TRUE(PrepareTempFolder(sz, sizeof(sz), true));
    EXPECT_TRUE(Exists(sz));
    EXPECT_FALSE(Exists(std::string(sz) + "/image.raw"));
}
} // namespace
