// Tests of the per-user registry values and the uninstall clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "appdata.h"
#include "os_coscfg.h"
#include "registry.h"
#include "testutil.h"
#include "winreg.h"

// Checks how per-user values are stored as text, read back and deleted with the product key, and
// what the uninstall clean-up removes and leaves. The static object calls AddStoreEnvironment
// during static initialisation, ahead of the tests. Values go in through the WriteRegistry
// functions and come back through CUserRegistry or straight from a winreg::Store, so the stored
// form is checked as well as the reading. The Registry tests share one product key and delete it
// around each test, while the Uninstall fixture builds a tree of profiles in a temporary folder,
// runs the clean-up on it and then looks at which paths and keys are left.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{
std::string StoreFolder()
{
    char sz[1024];
    OsCfgRegistryFolder(sz, sizeof(sz));
    return sz;
}

// Uses lstat, so a link is judged as itself and not by its target: a link whose target is gone
// still exists, and a removed link is gone even when its target stays. The clean-up tests depend
// on that difference.
bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return lstat(a_strPath.c_str(), &st) == 0;
}

// The path must hold a slash, because the part before the last one is made as a folder; without
// one the whole path would become a folder and the file could not be written. The shell quoting
// also rules out single quotes in the path. The stream is a temporary, so the text is flushed and
// the file closed when the statement ends.
void MakeFile(const std::string &a_strPath, const std::string &a_strText = "x")
{
    RunShell("mkdir -p '" + a_strPath.substr(0, a_strPath.rfind('/')) + "'");
    std::ofstream(a_strPath) << a_strText;
}

void MakeFolder(const std::string &a_strPath)
{
    RunShell("mkdir -p '" + a_strPath + "'");
}

// ASSERT_EQ leaves only this helper when the link cannot be made; the calling set-up goes on with
// the failure recorded.
void MakeLink(const std::string &a_strTarget, const std::string &a_strLink)
{
    RunShell("mkdir -p '" + a_strLink.substr(0, a_strLink.rfind('/')) + "'");
    ASSERT_EQ(symlink(a_strTarget.c_str(), a_strLink.c_str()), 0) << a_strLink;
}

// Reads the raw value from the store in the given folder, so it serves both this user's store and
// alice's. Any result but OK gives "<missing>", which no test writes as a value.
std::string ProductKeyValue(const std::string &a_strStore, const char *a_szName)
{
    const winreg::Store store(a_strStore);
    char sz[512] = {};
    uint32_t u32Type = 0;
    // One byte is held back, so the zeroed buffer keeps a terminator even when a value fills the
    // rest.
    uint32_t u32Size = sizeof(sz) - 1;
    if (store.QueryValue("HKEY_CURRENT_USER", GetProductKeyName(), a_szName, &u32Type, sz, &u32Size) != winreg::OK)
    {
        return "<missing>";
    }
    return sz;
}

class Registry : public ::testing::Test
{
protected:
    // Deleting before as well as after gives a test an absent key even if something earlier in the
    // run left one behind.
    void SetUp() override { DeleteProductKey(nullptr, nullptr); }
    void TearDown() override { DeleteProductKey(nullptr, nullptr); }
};

TEST_F(Registry, TheKeyIsNamedByCompanyAndProduct)
{
    EXPECT_EQ(std::string(GetProductKeyName()), std::string("SOFTWARE\\") + g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME) + "\\FOLIO");
}

TEST_F(Registry, ValuesAreWrittenAsTextAndReadBack)
{
    // A reader that could not be opened still answers, with the caller's default: 7 here.
    CUserRegistry userregistryMissing;
    EXPECT_FALSE(userregistryMissing.Open(false));
    EXPECT_EQ(userregistryMissing.ReadInt("DisplayWindows", 7), 7);

    ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 4));
    ASSERT_TRUE(WriteRegistryInt("DestFmt", -2));
    ASSERT_TRUE(WriteRegistryBool("ShowOnScan", true));
    ASSERT_TRUE(WriteRegistryBool("DestFmtComp", false));
    ASSERT_TRUE(WriteRegistryString("DestPrefix", "img"));
    // The raw text shows how the types are stored: the number 4 as "4", true as "1" and false as
    // "0".
    EXPECT_EQ(ProductKeyValue(StoreFolder(), "DisplayWindows"), "4");
    EXPECT_EQ(ProductKeyValue(StoreFolder(), "ShowOnScan"), "1");
    EXPECT_EQ(ProductKeyValue(StoreFolder(), "DestFmtComp"), "0");

    CUserRegistry userregistry;
    ASSERT_TRUE(userregistry.Open(false));
    // The refused second Open leaves the first one in force, as the reads that follow show.
    EXPECT_FALSE(userregistry.Open(false)); // already open
    EXPECT_EQ(userregistry.ReadInt("DisplayWindows", 0), 4);
    EXPECT_EQ(userregistry.ReadInt("DestFmt", 0), -2);
    EXPECT_TRUE(userregistry.ReadBool("ShowOnScan", false));
    EXPECT_FALSE(userregistry.ReadBool("DestFmtComp", true));
    EXPECT_EQ(userregistry.ReadString("DestPrefix", "x"), "img");
    // "Source" was not written in this test, so an open key also falls back to the default for a
    // single missing value.
    EXPECT_EQ(userregistry.ReadString("Source", "default"), "default");
    // After Close the default comes back, 9, although 4 is still stored.
    userregistry.Close();
    EXPECT_EQ(userregistry.ReadInt("DisplayWindows", 9), 9);
}

TEST_F(Registry, NumbersReadAsDecimalText)
{
    // Leading blanks are skipped and reading stops at the first character that is no decimal
    // digit, so " 12x" gives 12 and "0x10" gives 0. Text without a number gives 0 and not the
    // default 5, since the value does exist. A number too large is held at INT32_MAX.
    const std::vector<std::pair<const char *, int32_t>> vec = {{"12", 12}, {" 12x", 12}, {"abc", 0}, {"", 0}, {"-1", -1}, {"0x10", 0}, {"99999999999", INT32_MAX}};
    for (const auto &[sz, i32] : vec)
    {
        ASSERT_TRUE(WriteRegistryString("DisplayWindows", sz));
        CUserRegistry userregistry;
        ASSERT_TRUE(userregistry.Open(false));
        EXPECT_EQ(userregistry.ReadInt("DisplayWindows", 5), i32) << sz;
        // A bool is true for any number but 0, so "-1" reads as true and "abc" as false, whatever
        // the default.
        EXPECT_EQ(userregistry.ReadBool("DisplayWindows", true), i32 != 0) << sz;
    }
}

// A text of up to 259 characters is read back whole, however many bytes its
// characters take; a longer one reads as missing (a stored folder of 300
// characters gives the caller's default), and so does a value that is no
// text.
TEST_F(Registry, LongAndForeignValuesReadAsMissing)
{
    // Two bytes of UTF-8, one character.
    auto Wide = [](size_t a_sizetChars) {
        // Builds a slash and then two-byte characters up to 1 + 2 * (n - 1) bytes: 259 characters
        // take 517 bytes, 260 take 519. A limit counted in bytes would refuse both.
        std::string str = "/";
        while (str.size() < 1 + 2 * (a_sizetChars - 1))
        {
            str += "\xc3\xa9";
        }
        return str;
    };
    // The cases stand on both sides of the limit: a slash and 258 letters make 259 characters and
    // are read, a slash and 259 letters make 260 and are not.
    const struct
    {
        const char *szName;
        std::string strValue;
        bool blRead;
    } acase[] = {
        {"DestFolder", "/" + std::string(258, 'd'), true},
        {"SrcFolder", "/" + std::string(299, 'd'), false},
        {"DestPrefix", "/" + std::string(259, 'd'), false},
        {"SrcProfile", Wide(259), true},
        {"Source", Wide(260), false},
    };
    for (const auto &c : acase)
    {
        ASSERT_TRUE(WriteRegistryString(c.szName, c.strValue.c_str()));
    }
    winreg::Store store(StoreFolder());
    const uint32_t u32 = 3;
    // Set directly in the store with a number type, so that ReadString meets a value that exists
    // but is no text.
    ASSERT_EQ(store.SetValue("HKEY_CURRENT_USER", GetProductKeyName(), "ShowOnScan", winreg::TYPE_DWORD, &u32, sizeof(u32)), winreg::OK);
    CUserRegistry userregistry;
    ASSERT_TRUE(userregistry.Open(true));
    for (const auto &c : acase)
    {
        EXPECT_EQ(userregistry.ReadString(c.szName, "default"), c.blRead ? c.strValue : "default") << c.szName << " of " << c.strValue.size() << " bytes";
    }
    EXPECT_EQ(userregistry.ReadString("ShowOnScan", "default"), "default");
}

TEST_F(Registry, OpenCreatesTheKeyWhenAsked)
{
    CUserRegistry userregistry;
    EXPECT_FALSE(userregistry.Open(false));
    EXPECT_TRUE(userregistry.Open(true));
    CUserRegistry userregistrySecond;
    EXPECT_TRUE(userregistrySecond.Open(false));
    // The key is deleted while both readers are still open on it, and that counts as success.
    EXPECT_TRUE(DeleteProductKey(nullptr, nullptr));
    EXPECT_TRUE(DeleteProductKey(nullptr, nullptr)); // a missing key counts as deleted
}

// A machine of three other users beside this one ("me"), the program's data in
// every place the clean-up removes, and the operator's scans in the places it
// must leave: the temporary images folder (the batch dialog's default
// destination), a remembered destination, and folders reached through links.
class Uninstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strRoot = m_tempdir.Path();
        m_strProfiles = m_strRoot + "/profiles";
        // The roots are pointed into the temporary folder before the folder names are asked for
        // and before any clean-up runs. In another order the tests could create and remove files
        // outside it.
        m_cfgvalueUser = std::make_unique<CfgValue>(OS_CFGTAG_ROOTPATHUSER, m_strProfiles + "/me/.local/share/vexor");
        m_cfgvalueUserLog = std::make_unique<CfgValue>(OS_CFGTAG_ROOTMODELDIRECTORYUSER, m_strProfiles + "/me/.local/state/vexor/models");
        m_cfgvalueLegacy = std::make_unique<CfgValue>(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_strRoot + "/machine/models");
        char sz[1024];
        GetTempImagesFolder(sz, sizeof(sz));
        m_strImages = sz;
        GetInstallFilesFolder(sz, sizeof(sz));
        m_strInstall = sz;

        // The program's own data.
        MakeFile(m_strInstall + "/packages/SN1.sn.vxp");
        MakeFile(m_strInstall + "/profiles/vx400/hidden.xml");
        MakeFile(m_strRoot + "/machine/models/log/run.log");
        MakeFile(m_strProfiles + "/me/.local/state/vexor/models/log/run.log");
        // A folder holding nothing but an empty folder must go as a whole, while "batch2" below
        // stays because a scan lies in it.
        MakeFolder(m_strImages + "/empty/emptier");
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 4));

        // The operator's.
        MakeFile(m_strImages + "/img000000001.tif", "scan");
        MakeFile(m_strImages + "/batch2/img000000002.tif", "scan");
        MakeFile(m_strRoot + "/outside/archive/keep.tif", "scan");
        MakeLink(m_strRoot + "/outside/archive", m_strImages + "/archive");
        // The same target is linked from two places with different outcomes: the link in the
        // images folder stays, this one in the install folder is removed, and the target survives
        // both.
        MakeLink(m_strRoot + "/outside/archive", m_strInstall + "/archive");
        MakeLink(m_strRoot + "/outside/archive/keep.tif", m_strRoot + "/machine/models/keep.tif");
        MakeFile(m_strInstall + "/chosen/img000000003.tif", "scan");
        // The remembered destination lies inside the install folder, whose other contents are
        // removed. Its name is stored in the very key the clean-up deletes, so it has to be read
        // before that key goes.
        ASSERT_TRUE(WriteRegistryString("DestFolder", (m_strInstall + "/chosen").c_str()));

        // alice: her key, her scans and her log folder.
        const std::string strAliceStore = m_strProfiles + "/alice/" + StoreInsideProfile();
        MakeFolder(strAliceStore);
        winreg::Store storeAlice(strAliceStore);
        // The size 2 counts the digit and its terminator.
        ASSERT_EQ(storeAlice.SetValue("HKEY_CURRENT_USER", GetProductKeyName(), "DisplayWindows", winreg::TYPE_SZ, "2", 2), winreg::OK);
        // A foreign key in the same store shows later that only the product key is taken out of
        // alice's store.
        ASSERT_EQ(storeAlice.SetValue("HKEY_CURRENT_USER", "SOFTWARE\\Other", "Kept", winreg::TYPE_SZ, "1", 2), winreg::OK);
        MakeFile(m_strProfiles + "/alice/.local/share/vexor/folio_images/img000000001.tif", "scan");
        MakeFolder(m_strProfiles + "/alice/.local/share/vexor/folio_images/empty");
        MakeFile(m_strProfiles + "/alice/.local/state/vexor/models/log/run.log");
        // bob: no store of his own.
        MakeFile(m_strProfiles + "/bob/.local/state/vexor/models/log/run.log");
        // eve: her ".local" leads into someone else's folder.
        MakeFile(m_strRoot + "/outside/eve/state/vexor/models/important.txt");
        MakeFile(m_strRoot + "/outside/eve/share/vexor/folio_images/other.tif");
        // The link stands for ".local" itself, so eve's ".local/state/vexor/models" resolves to
        // "outside/eve/state/vexor/models", where the important file lies.
        MakeLink(m_strRoot + "/outside/eve", m_strProfiles + "/eve/.local");
        // a stray file in the profiles folder is no profile.
        MakeFile(m_strProfiles + "/notes.txt");
    }

    // Takes the last two parts of this user's store folder and puts them under ".config": a store
    // at /a/b/c/d gives ".config/c/d". The second search starts just before the last slash, so the
    // folder needs at least two levels.
    static std::string StoreInsideProfile()
    {
        const std::string strStore = StoreFolder();
        const size_t sLast = strStore.rfind('/');
        return ".config" + strStore.substr(strStore.rfind('/', sLast - 1));
    }

    // Members are destroyed in reverse order, so the configuration values declared last go before
    // the temporary folder they point into.
    TempDir m_tempdir;
    std::string m_strRoot;
    std::string m_strProfiles;
    std::string m_strImages;
    std::string m_strInstall;
    std::unique_ptr<CfgValue> m_cfgvalueUser;
    std::unique_ptr<CfgValue> m_cfgvalueUserLog;
    std::unique_ptr<CfgValue> m_cfgvalueLegacy;
};

TEST_F(Uninstall, ScansAndWhatLinksReachSurviveTheCleanUp)
{
    LogCapture logcapture(4);
    // bob has no store, so the answer is false; everything else is cleaned.
    EXPECT_FALSE(PerformUninstallCleanup(1, m_strProfiles.c_str(), "me"));
    EXPECT_TRUE(logcapture.Contains("Unable to load user registry: bob (2)"));
    EXPECT_FALSE(logcapture.Contains("Unable to delete"));

    for (const std::string &strScan :
         {m_strImages + "/img000000001.tif", m_strImages + "/batch2/img000000002.tif", m_strRoot + "/outside/archive/keep.tif",
          m_strInstall + "/chosen/img000000003.tif", m_strProfiles + "/alice/.local/share/vexor/folio_images/img000000001.tif",
          m_strRoot + "/outside/eve/state/vexor/models/important.txt", m_strRoot + "/outside/eve/share/vexor/folio_images/other.tif",
          m_strProfiles + "/notes.txt", m_strImages + "/archive"})
    {
        EXPECT_TRUE(Exists(strScan)) << strScan;
    }
    // Reading through the link proves that both the link and the file behind it are intact.
    EXPECT_EQ(ReadWholeFile(m_strImages + "/archive/keep.tif"), "scan");
    // Two of these entries are links, the install folder's "archive" and the "keep.tif" among the
    // machine's models. They go, while their targets are in the list of survivors above.
    for (const std::string &strGone :
         {m_strInstall + "/packages", m_strInstall + "/profiles", m_strInstall + "/archive", m_strRoot + "/machine/models/log",
          m_strRoot + "/machine/models/keep.tif", m_strProfiles + "/me/.local/state/vexor/models", m_strImages + "/empty",
          m_strProfiles + "/alice/.local/share/vexor/folio_images/empty", m_strProfiles + "/alice/.local/state/vexor/models",
          m_strProfiles + "/bob/.local/state/vexor/models"})
    {
        EXPECT_FALSE(Exists(strGone)) << strGone;
    }
    EXPECT_EQ(ProductKeyValue(StoreFolder(), "DisplayWindows"), "<missing>");
    const std::string strAliceStore = m_strProfiles + "/alice/" + StoreInsideProfile();
    EXPECT_EQ(ProductKeyValue(strAliceStore, "DisplayWindows"), "<missing>");
    const winreg::Store storeAlice(strAliceStore);
    EXPECT_EQ(storeAlice.KeyExists("HKEY_CURRENT_USER", "SOFTWARE\\Other"), winreg::OK);
    // eve's link is her own entry and stays; nothing behind it was touched.
    EXPECT_TRUE(Exists(m_strProfiles + "/eve/.local"));
}

TEST_F(Uninstall, AnEvenModeRemovesNothing)
{
    LogCapture logcapture(4);
    // bob has no store here either, yet the answer is true: in this mode his missing store does
    // not count as a failure.
    EXPECT_TRUE(PerformUninstallCleanup(2, m_strProfiles.c_str(), "me"));
    EXPECT_TRUE(logcapture.Contains("perform uninstall"));
    EXPECT_TRUE(PerformUninstallCleanup(0)); // this machine's own profiles are not looked at
    EXPECT_TRUE(Exists(m_strInstall + "/packages/SN1.sn.vxp"));
    EXPECT_TRUE(Exists(m_strImages + "/empty"));
    EXPECT_EQ(ProductKeyValue(StoreFolder(), "DisplayWindows"), "4");
}

TEST_F(Uninstall, ASecondRunSucceeds)
{
    // Neither bob nor eve has a store under ".config", so they are taken away to let the runs end
    // true.
    RunShell("rm -rf '" + m_strProfiles + "/bob' '" + m_strProfiles + "/eve'");
    EXPECT_TRUE(PerformUninstallCleanup(1, m_strProfiles.c_str(), "me"));
    // Capturing starts after the first run, so only messages of the second one count. That run
    // finds the folders and keys already gone, and must not report them as failures.
    LogCapture logcapture(1);
    EXPECT_TRUE(PerformUninstallCleanup(1, m_strProfiles.c_str(), "me"));
    EXPECT_FALSE(logcapture.Contains("Unable"));
    EXPECT_TRUE(Exists(m_strImages + "/img000000001.tif"));
}

TEST_F(Uninstall, WithoutUserOrProfilesTheCleanUpEndsFalse)
{
    struct Case
    {
        const char *szProfiles;
        const char *szUser;
        const char *szLog;
    };
    const Case acase[] = {{"/x", "", "Unable to get current user name"}, {"", "me", "Unable to Users path"}};
    // Both cases work on the same tree; the second meets what the first has already cleaned.
    for (const Case &c : acase)
    {
        LogCapture logcapture(1);
        EXPECT_FALSE(PerformUninstallCleanup(1, c.szProfiles, c.szUser));
        EXPECT_TRUE(logcapture.Contains(c.szLog));
    }
    // Steps before the user's name still ran.
    EXPECT_FALSE(Exists(m_strInstall + "/packages"));
    EXPECT_TRUE(Exists(m_strImages + "/img000000001.tif"));
}

TEST_F(Uninstall, AnotherUsersKeyIsOnlyDeletedInsideTheirProfile)
{
    LogCapture logcapture(1);
    EXPECT_FALSE(DeleteProductKey("../alice", m_strProfiles.c_str()));
    // eve has a profile but no store at the expected place in it, so this fails with a log line,
    // while alice's store is found and her key deleted.
    EXPECT_FALSE(DeleteProductKey("eve", m_strProfiles.c_str()));
    EXPECT_TRUE(logcapture.Contains("Unable to load user registry: eve"));
    EXPECT_TRUE(DeleteProductKey("alice", m_strProfiles.c_str()));
}
} // namespace
