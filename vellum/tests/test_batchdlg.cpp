// Tests of the batch dialog's choices with the TWAIN manager and simulated
// scanner of the build: each failed check of a batch start records its exit
// code (50 to 57) and only the first of a run stays; the folder source of an
// unattended batch and the outputs the configuration offers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "appdata.h"
#include "batchdlg.h"
#include "batchsettings.h"
#include "commandline.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "testusbtree.h"
#include "testutil.h"
#include "twaininterface.h"
#include "vellumdlg.h"

namespace
{
// The main window starts the platform with the application's own section, as
// the program does, and stops it at the end.
class MainWindowEnvironment : public ::testing::Environment
{
public:
    // The window is made here and not where the environment is registered, because registration
    // runs during static initialisation, before main.
    void SetUp() override { s_pdlg = new CVellumDlg(nullptr); }
    void TearDown() override
    {
        delete s_pdlg;
        s_pdlg = nullptr;
    }
    static CVellumDlg *s_pdlg;
};
CVellumDlg *MainWindowEnvironment::s_pdlg = nullptr;
::testing::Environment *const s_penvironment = ::testing::AddGlobalTestEnvironment(new MainWindowEnvironment);

// The store keeps the pointer it is given, so a_szValue must outlive its use there; the callers
// pass string literals.
void SetIdentity(uint32_t a_u32Tag, const char *a_szValue)
{
    g_poscfg->Set(1001, a_u32Tag, a_szValue);
}

// Numbers of this file's own for tags in section 1001: if the section is renumbered, they must be
// changed by hand.
#define TAG_ALLOWSIMULATION 1011
#define TAG_ALLOWBATCHSOURCE 1012
#define TAG_ALLOWADOBERGB 1014
#define TAG_ALLOWCOMPRESSED 1015
#define TAG_SOURCENAME 1018
#define TAG_SOURCEMODELDIR 1019

// Gives each test its own temporary folders with a copy of the simulated driver, a feeder, a log
// and a models root, and an open TWAIN session on them. A test sets the identity tags it needs,
// makes a dialog and reads the exit code and the captured log.
class BatchDlgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetCommandLine();
        // TearDown leaves these tags as the last test set them, so they are switched off here and
        // a test turns on only what it needs.
        for (uint32_t u32Tag : {TAG_ALLOWSIMULATION, TAG_ALLOWBATCHSOURCE, TAG_ALLOWADOBERGB, TAG_ALLOWCOMPRESSED})
        {
            SetIdentity(u32Tag, "0");
        }
        SetIdentity(TAG_SOURCENAME, "");
        SetIdentity(TAG_SOURCEMODELDIR, "");
        MakeFolder(m_tempdir.File("ds"));
        MakeFolder(m_tempdir.File("feeder"));
        MakeFolder(m_tempdir.File("log"));
        MakeFolder(m_tempdir.File("models_files/packages"));
        ASSERT_EQ(RunShell("cp " VELLUM_BUILD_ROOT "/files/twain/VexorSim.ds '" + m_tempdir.File("ds") + "/'"), 0);
        // The settings stand beside the driver under the same base name. The serial number must
        // agree with the package file the tests write, SN-0042.sn.vxp.
        std::ofstream(m_tempdir.File("ds/VexorSim.conf")) << "feeder=" << m_tempdir.File("feeder") << "\nserial=SN-0042\n";
        // Members and not temporaries, because the store keeps the pointers: the text behind
        // c_str() has to live as long as the test.
        m_strLog = m_tempdir.File("log");
        m_strModels = m_tempdir.File("models");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_strLog.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_strModels.c_str());
        // The application path and the driver folder are set before the session starts, so both
        // are in place whenever it loads the manager and looks for drivers.
        SetManager(true);
        setenv("TWAINDSM_DSDIR", m_tempdir.File("ds").c_str(), 1);
        m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false);
        ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
        // Done last, so that a code recorded while the session started cannot be taken for the
        // test's first failure.
        SetExitCode(0, true);
    }
    void TearDown() override
    {
        m_ptwain->Shutdown();
        delete m_ptwain;
        unsetenv("TWAINDSM_DSDIR");
        // The store keeps the pointers: the fixture's texts go with it.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, "");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, "");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "");
        SetExitCode(0, true);
        ResetCommandLine();
    }
    // A fresh session: the manager is loaded once per session.
    bool NewSession()
    {
        // Tests call this after changing the manager or the identity tags; the old session would
        // go on with the manager it had loaded.
        m_ptwain->Shutdown();
        delete m_ptwain;
        m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false);
        return m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE);
    }
    static void MakeFolder(const std::string &a_str) { RunShell("mkdir -p '" + a_str + "'"); }
    // The program's folder, with or without the TWAIN manager in its "files".
    void SetManager(bool a_blInstalled)
    {
        // Assigning may free the text the store still points at, so the new pointer is set
        // straight after. The folder "nomanager" is never made, so no manager can be found beside
        // that path.
        m_strApplication = a_blInstalled ? std::string(VELLUM_BUILD_ROOT) + "/vellum" : m_tempdir.File("nomanager/vellum");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, m_strApplication.c_str());
    }

    // Declared first and so destroyed last, after the other members.
    TempDir m_tempdir;
    std::string m_strLog;
    std::string m_strModels;
    std::string m_strApplication;
    // Only its address is used, as the window given to Init.
    int m_iMainWindow = 0;
    CTwainInterface *m_ptwain = nullptr;
    LogCapture m_logcapture{0x85};
};
} // namespace

// A press of Start with each problem alone records that problem's code and
// logs its line; the dialog stays open.
TEST_F(BatchDlgTest, EachFailedCheckOfABatchStartRecordsItsCode)
{
    // The switches set up the surroundings and the strings go into the dialog's fields. Code 0
    // means the press is accepted, and an empty szLog means no line is looked for.
    struct Case
    {
        const char *szCase;
        bool blManager;
        bool blFolderRow;
        bool blScannerRow;
        bool blSimulation;
        bool blPackage;
        std::u16string strSrcFolder;
        std::u16string strDest;
        std::u16string strPrefix;
        std::u16string strStart;
        int32_t i32Code;
        const char *szLog;
    };
    const std::u16string strHere = u"/tmp";
    // Each row gets past the checks before its own. "no package" has a manager, a scanner row and
    // simulation, so 50 to 52 do not arise and 53 is the first to fail.
    const Case acase[] = {
        {"no manager", false, false, false, false, false, u"", strHere, u"img", u"1", 50, "no TWAIN DSM"},
        {"no source", true, false, false, false, false, u"", strHere, u"img", u"1", 51, "no source selected"},
        {"no scanner", true, false, true, false, false, u"", strHere, u"img", u"1", 52, "no scanner found or no profiles"},
        {"no package", true, false, true, true, false, u"", strHere, u"img", u"1", 53, "no configuration package for the scanner"},
        {"no folder", true, true, false, false, false, u"/nowhere/at/all", strHere, u"img", u"1", 54, "source folder does not exists"},
        {"no destination", true, true, false, false, false, strHere, u"", u"img", u"1", 55, "no destination folder provided"},
        {"bad prefix", true, true, false, false, false, strHere, strHere, u"a/b", u"1", 56, "invalid prefix"},
        {"no starting value", true, true, false, false, false, strHere, strHere, u"img", u"", 57, "invalid starting value"},
        {"ready", true, true, false, false, false, strHere, strHere, u"img", u"7", 0, ""},
        {"scanner ready", true, false, true, true, true, u"", strHere, u"img", u"1", 0, ""},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        SetManager(c.blManager);
        SetIdentity(TAG_ALLOWBATCHSOURCE, c.blFolderRow ? "1" : "0");
        SetIdentity(TAG_SOURCENAME, c.blScannerRow ? "Vexor Sheetcraft Sim" : "");
        SetIdentity(TAG_SOURCEMODELDIR, c.blScannerRow ? "vpl_sim" : "");
        SetIdentity(TAG_ALLOWSIMULATION, c.blSimulation ? "1" : "0");
        const std::string strPackage = m_strModels + "_files/packages/SN-0042.sn.vxp";
        if (c.blPackage)
        {
            std::ofstream(strPackage) << "package";
        }
        else
        {
            // Takes away a package left by an earlier row; when there is none the call fails,
            // which does no harm.
            unlink(strPackage.c_str());
        }
        // Only the first code of a run stays, so the code of the row before would hide this row's.
        SetExitCode(0, true);
        m_logcapture.Clear();
        ASSERT_TRUE(NewSession());
        CBatchDlg batchdlg(false, nullptr);
        // The dialog opens and waits for the operator.
        EXPECT_FALSE(batchdlg.PrepareBatch(m_ptwain, true));
        // Opening the dialog records no code, even in rows where a check is bound to fail: the
        // codes come from the press of OK.
        EXPECT_EQ(GetExitCode(), 0);
        BatchDlgControls &controls = batchdlg.Controls();
        if (c.blFolderRow)
        {
            // SourceName is empty in these rows, so the folder source is the only entry and has
            // index 0.
            ASSERT_EQ(controls.vecSources.size(), 1u);
            controls.nSourceSel = 0;
            // Setting the index only changes a field; the handler is what tells the dialog of the
            // choice, as its window would.
            batchdlg.OnCbnSelchangeSource();
        }
        controls.strSrcFolder = c.strSrcFolder;
        controls.strDestFolder = c.strDest;
        controls.strPrefix = c.strPrefix;
        controls.strStartingValue = c.strStart;
        EXPECT_EQ(batchdlg.OnBnClickedOk(), c.i32Code == 0);
        EXPECT_EQ(GetExitCode(), c.i32Code);
        EXPECT_EQ(controls.bOkEnabled, c.i32Code == 0);
        if (c.szLog[0])
        {
            EXPECT_TRUE(m_logcapture.Contains(c.szLog)) << c.szLog;
        }
        if (c.i32Code == 0)
        {
            CBatchSettings batchsettings;
            batchdlg.GetBatchSettings(&batchsettings);
            EXPECT_STREQ(batchsettings.m_szDestinationFolder, "/tmp");
            EXPECT_EQ(batchsettings.m_bScannerSource, c.blScannerRow ? 1 : 0);
            // Only the "ready" row reaches this with a folder source, so its starting value u"7"
            // must come out as the number 7.
            if (c.blFolderRow)
            {
                EXPECT_EQ(batchsettings.m_lStartingValue, 7);
                EXPECT_STREQ(batchsettings.m_szSourceFolder, "/tmp");
            }
        }
    }
}

// Several problems at one press: the first code of the run stays.
TEST_F(BatchDlgTest, SeveralProblemsKeepTheFirstCode)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    CBatchDlg batchdlg(false, nullptr);
    batchdlg.PrepareBatch(m_ptwain, true);
    BatchDlgControls &controls = batchdlg.Controls();
    controls.strSrcFolder = u"/nowhere/at/all";
    controls.strDestFolder = u"";
    controls.strPrefix = u"a|b";
    EXPECT_FALSE(batchdlg.OnBnClickedOk());
    // All three checks run at the one press and each logs its line, but they would give 54, 55 and
    // 56 and only the first is kept.
    EXPECT_EQ(GetExitCode(), 54);
    for (const char *sz : {"source folder does not exists", "no destination folder provided", "invalid prefix"})
    {
        EXPECT_TRUE(m_logcapture.Contains(sz)) << sz;
    }
    // The prefix was cleaned in the edit: the next press finds it valid.
    EXPECT_EQ(controls.strPrefix, u"ab");
}

// An unattended batch takes the folder source; outputs the configuration does
// not offer are refused instead of being dropped or taken anyway.
TEST_F(BatchDlgTest, TheCommandLineBatchNeedsTheFolderSourceAndOfferedOutputs)
{
    // The three switches are the configuration's and the two numbers the outputs expected in the
    // batch settings. They are not looked at in a refused row, which is checked by its log line
    // instead.
    struct Case
    {
        const char *szArgs;
        const char *szAllowBatchSource;
        const char *szAllowAdobeRgb;
        const char *szAllowCompressed;
        bool blApplied;
        uint8_t u8AdobeRgb;
        uint8_t u8Compressed;
        const char *szLog;
    };
    // In the rows with -oa or -oc alone, the other output's switch has the opposite value, so a
    // check that read the wrong tag would fail.
    const Case acase[] = {
        {"-sf /tmp -df /tmp/out", "0", "1", "1", false, 0, 0, "settings: unproccessed images is not supported"},
        {"-sf /tmp -df /tmp/out", "1", "0", "0", true, 0, 0, ""},
        {"-sf /tmp -df /tmp/out -oa", "1", "1", "0", true, 1, 0, ""},
        {"-sf /tmp -df /tmp/out -oa", "1", "0", "1", false, 0, 0, "settings: Adobe RGB output (-oa) is not allowed by AllowAdobeRGB"},
        {"-sf /tmp -df /tmp/out -oc", "1", "0", "1", true, 0, 1, ""},
        {"-sf /tmp -df /tmp/out -oc", "1", "1", "0", false, 0, 0, "settings: compressed output (-oc) is not allowed by AllowCompressed"},
        {"-sf /tmp -df /tmp/out -oa -oc", "1", "1", "1", true, 1, 1, ""},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(std::string(c.szArgs) + " " + c.szAllowBatchSource + c.szAllowAdobeRgb + c.szAllowCompressed);
        SetIdentity(TAG_ALLOWBATCHSOURCE, c.szAllowBatchSource);
        SetIdentity(TAG_ALLOWADOBERGB, c.szAllowAdobeRgb);
        SetIdentity(TAG_ALLOWCOMPRESSED, c.szAllowCompressed);
        // The parsed settings are shared by the process: without the reset, -oa from one row could
        // still be set in the next.
        ResetCommandLine();
        std::u16string strArgs;
        for (const char *p = c.szArgs; *p; p++)
        {
            // Widening one character at a time is enough because the arguments are plain ASCII.
            strArgs += (char16_t)*p;
        }
        ASSERT_TRUE(CheckCommandLine(strArgs.c_str()));
        m_logcapture.Clear();
        SetExitCode(0, true);
        CBatchDlg batchdlg(false, nullptr);
        ASSERT_EQ(batchdlg.ApplyCommandLine(GetCommandLineSettings()), c.blApplied);
        if (!c.blApplied)
        {
            EXPECT_TRUE(m_logcapture.Contains(c.szLog)) << c.szLog;
            continue;
        }
        // True at once, unlike a start by the operator: the command line has supplied the
        // settings, so no press of OK is waited for.
        EXPECT_TRUE(batchdlg.PrepareBatch(m_ptwain, true));
        EXPECT_EQ(GetExitCode(), 0);
        CBatchSettings batchsettings;
        batchdlg.GetBatchSettings(&batchsettings);
        EXPECT_EQ(batchsettings.m_bScannerSource, 0);
        EXPECT_STREQ(batchsettings.m_szSourceFolder, "/tmp");
        EXPECT_STREQ(batchsettings.m_szDestinationFolder, "/tmp/out");
        // The arguments do not name a prefix, a starting value, a number of digits or processing,
        // so this and the last three checks show the defaults.
        EXPECT_STREQ(batchsettings.m_szFilePrefix, "img");
        EXPECT_EQ(batchsettings.m_bAdobeRgb, c.u8AdobeRgb);
        EXPECT_EQ(batchsettings.m_bCompressed, c.u8Compressed);
        EXPECT_EQ(batchsettings.m_lStartingValue, 1);
        EXPECT_EQ(batchsettings.m_lCounterDigits, 9);
        EXPECT_EQ(batchsettings.m_bProcessImages, 1);
    }
}

// Selecting a scanner asks the platform's presence check: the model's device
// library under SystemDirectory names its USB ids, and the emulated bus has
// the scanner or not; without it only allowed simulation lets the batch start.
TEST_F(BatchDlgTest, SelectingAScannerAnswersFromThePresenceCheck)
{
    // The store will point at these local strings, so the two settings are emptied at the end of
    // the test, before the strings go.
    const std::string strSystem = m_tempdir.File("system/vexor"), strShared = m_tempdir.File("shared/vexor");
    // The folder name must be the SourceModelDir set below, "vpl_sim", for the presence check to
    // find the library under it.
    MakeFolder(strSystem + "/vpl_sim/lib");
    ASSERT_EQ(RunShell("cp " VELLUM_DEVICES_SYSTEM "/vsimusb/lib/device.so '" + strSystem + "/vpl_sim/lib/'"), 0);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, strSystem.c_str());
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHSHARED, strShared.c_str());
    // The package is there for every row, so 53 cannot arise and a refusal can only be about the
    // scanner.
    std::ofstream(m_strModels + "_files/packages/SN-0042.sn.vxp") << "package";
    struct Case
    {
        const char *szCase;
        bool blConnected;
        bool blSimulation;
        int32_t i32Code;
    } acase[] = {
        {"connected", true, false, 0},
        {"not connected", false, false, 52},
        {"not connected, simulation allowed", false, true, 0},
    };
    // The root hub of bus 1 in sysfs form; "1-3" below it is the device on port 3 of that bus.
    const std::string H1 = "pci0000:00/0000:00:14.1/usb1";
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        std::vector<UsbTreeDevice> vecDevices = {UsbRootHub(1)};
        if (c.blConnected)
        {
            // The ids of the simulated model's configuration.
            vecDevices.push_back({H1 + "/1-3", 0x1d6b, 0x0a01, 0xff, 1, 5});
        }
        // Built before the session and the dialog, so that the presence check finds this row's
        // bus; as an earlier local it also outlives the dialog.
        UsbTree usbtree(vecDevices);
        ASSERT_EQ(usbtree.Error(), "");
        SetIdentity(TAG_SOURCENAME, "Vexor Sheetcraft Sim");
        SetIdentity(TAG_SOURCEMODELDIR, "vpl_sim");
        SetIdentity(TAG_ALLOWSIMULATION, c.blSimulation ? "1" : "0");
        SetExitCode(0, true);
        ASSERT_TRUE(NewSession());
        CBatchDlg batchdlg(false, nullptr);
        // No source is chosen by hand here: the folder source is off, so the scanner is the only
        // row and opening the dialog is enough to select it.
        EXPECT_FALSE(batchdlg.PrepareBatch(m_ptwain, true));
        BatchDlgControls &controls = batchdlg.Controls();
        controls.strDestFolder = u"/tmp";
        controls.strPrefix = u"img";
        controls.strStartingValue = u"1";
        // The remaining fields are valid, so presence and simulation alone decide: absent without
        // simulation gives 52, and either one lets the batch start.
        EXPECT_EQ(batchdlg.OnBnClickedOk(), c.i32Code == 0);
        EXPECT_EQ(GetExitCode(), c.i32Code);
    }
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, "");
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHSHARED, "");
}
