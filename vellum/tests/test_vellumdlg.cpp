// Tests of the main window in an interactive run on the offscreen platform:
// Start runs a batch of a folder of unprocessed images through the batch
// dialog's remembered choices, the image-ready pump shows every image in the
// counters, the window stays open after the batch, the next batch continues
// the numbering, and Stop pressed twice is taken once.
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "apptestutil.h"
#include "batchdlg.h"
#include "commandline.h"
#include "imagequeue.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "registry.h"
#include "testutil.h"
#include "ui_app.h"
#include "ui_msgbox.h"
#include "vellumdlg.h"

// The program's identity, so that the platform finds the program's
// "const.ini" where the program's own is.
extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellum</uniquename>\n\t<entity>application</entity>\n"
                                              "\t<loglevel>133</loglevel>\n</arguments>";

namespace
{
std::string AppDataIni()
{
    const char *sz = getenv("VPL_APPDATADIR");
    return std::string(sz ? sz : "/var/lib") + "/vpl_vexor/vellum/vellum";
}

class MainWindowTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(UiStartApplication(true)); }
    static void TearDownTestSuite() { UiStopApplication(); }
    void SetUp() override
    {
        // A box would wait for an operator: each is answered and kept.
        MessageBoxSetHook([this](const MessageBoxRequest &a_request) {
            m_vecBoxes.push_back(a_request.strText);
            return MessageBoxDefaultAnswer(a_request.u32Type);
        });
        TestRootsFolder();
        ResetCommandLine();
        RunShell("mkdir -p '" + AppDataIni() + "'");
        std::ofstream(AppDataIni() + "/const.ini", std::ios::trunc) << "[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\n";
    }
    void TearDown() override
    {
        MessageBoxSetHook(nullptr);
        unlink((AppDataIni() + "/const.ini").c_str());
        ResetCommandLine();
    }
    std::vector<std::string> m_vecBoxes;
};

// Runs the window until a_fnDone holds, pressing Start once it is open and
// whatever a_fnDone asks for on its way.
void RunWindow(CVellumDlg &a_dlg, const std::function<void()> &a_fnOpen, const std::function<bool()> &a_fnDone)
{
    QTimer timer;
    bool blOpened = false;
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        if (!blOpened)
        {
            blOpened = true;
            a_fnOpen();
            return;
        }
        if (a_fnDone())
        {
            timer.stop();
            a_dlg.EndDialog(IDOK);
        }
    });
    timer.start(20);
    EXPECT_EQ(a_dlg.DoModal(), IDOK);
}
} // namespace

TEST_F(MainWindowTest, StartRunsTheRememberedBatchAndTheWindowStaysForTheNext)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    std::string strSource;
    {
        // A first window starts the platform: the batch is made and the
        // operator's choices are remembered as the batch dialog stores them.
        CVellumDlg dlgSetUp(nullptr);
        apptest::QueueWorld queueworld;
        strSource = tempdir.File("unprocessed");
        queueworld.Batch(strSource, 4, "", false);
        ASSERT_TRUE(WriteRegistryString("Source", "savebatch"));
        ASSERT_TRUE(WriteRegistryString("SrcFolder", strSource.c_str()));
        ASSERT_TRUE(WriteRegistryString("DestFolder", strDest.c_str()));
        ASSERT_TRUE(WriteRegistryInt("DestFmt", 2));
        ASSERT_TRUE(WriteRegistryBool("ShowOnScan", false));
    }
    CVellumDlg dlg(nullptr);
    LogCapture logcapture(0x85);
    const std::string strModels = tempdir.File("models");
    RunShell("mkdir -p '" + strModels + "_files/packages'");
    std::ofstream(strModels + "_files/packages/SN1.sn.vxp") << "package";
    CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels);
    CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
    bool blSecond = false;
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
        [&]() {
            const size_t sizetEnded = logcapture.Count("ImageEnd - session ended");
            if (sizetEnded == 1 && !blSecond && !dlg.IsScanning())
            {
                // The window stays after a batch; the counters show it.
                EXPECT_EQ(dlg.GetDlgItemText(IDC_TOTAL), "Total: 4");
                EXPECT_NE(dlg.GetDlgItemText(IDC_NAME).find("_000000002B.tif"), std::string::npos) << dlg.GetDlgItemText(IDC_NAME);
                EXPECT_EQ(dlg.GetBatchDlg()->GetStartingValue(), 3);
                blSecond = true;
                dlg.PostMessage(WM_COMMAND, IDC_START);
            }
            return sizetEnded == 2 && !dlg.IsScanning();
        });
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    EXPECT_EQ(GetExitCode(), 0);
    const std::regex regexName("img[0-9]{8}T[0-9]{6}_([0-9]{9})[AB]\\.tif");
    std::vector<int> vecCounters;
    for (const std::string &str : ListFolder(strDest))
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(str, match, regexName)) << str;
        vecCounters.push_back(std::stoi(match[1]));
    }
    std::sort(vecCounters.begin(), vecCounters.end());
    // Two batches of two duplex sheets: the second continues at 3.
    EXPECT_EQ(vecCounters, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4}));
    EXPECT_TRUE(logcapture.Contains("Got image: 4"));
}

TEST_F(MainWindowTest, StopPressedTwiceIsTakenOnce)
{
    CVellumDlg dlg(nullptr);
    LogCapture logcapture(0x85);
    RunWindow(
        dlg,
        [&]() {
            dlg.PostMessage(WM_COMMAND, IDC_STOP);
            dlg.PostMessage(WM_COMMAND, IDC_STOP);
        },
        [&]() { return logcapture.Count(">>> CVellumDlg::OnStop()") == 2; });
    EXPECT_EQ(logcapture.Count("Already stopping"), 1u);
    // The queue took the one request: no message 1754.
    EXPECT_TRUE(m_vecBoxes.empty());
}

// The simulated scanner as the README's window command sets it up: its feeder
// holds the sample batch's pages, the scanning window is asked for (the batch
// dialog's default). A whole batch arrives; a jam ends it with the message,
// never as a complete batch.
TEST_F(MainWindowTest, AScannedBatchFromTheSimulatedScannerArrivesAndAJamShowsItsMessage)
{
    const struct
    {
        const char *szFault;
        size_t sizetFiles;
        int32_t i32Code;
        const char *szBox;
    } acase[] = {{"", 6, 0, nullptr}, {"faults=2:jam\n", 2, 530, "A paper jam has occurred."}};
    TempDir tempdir;
    const std::string strDs = tempdir.File("ds");
    const std::string strModels = tempdir.File("models");
    ASSERT_EQ(RunShell("mkdir -p '" + strDs + "' '" + tempdir.File("feeder") + "' '" + strModels + "_files/packages' && cp " VELLUM_BUILD_ROOT
                       "/files/twain/VexorSim.ds '" + strDs + "/' && cp " VELLUM_SOURCE_ROOT "/samples/batch/*.jpg '" + tempdir.File("feeder") +
                       "/' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strModels + "_files/packages/'"),
              0);
    std::ofstream(AppDataIni() + "/const.ini", std::ios::trunc)
        << "[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowSimulation=1\nSourceName=Vexor Sheetcraft Sim\nSourceModelDir=vpl_sim\n";
    setenv("TWAINDSM_DSDIR", strDs.c_str(), 1);
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szFault);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File("out" + std::to_string(iCase++));
        std::ofstream(strDs + "/VexorSim.conf", std::ios::trunc) << "feeder=" << tempdir.File("feeder") << "\nduplex=1\nserial=SIM0001\n" << c.szFault;
        {
            CVellumDlg dlgSetUp(nullptr);
            ASSERT_TRUE(WriteRegistryString("Source", "Vexor Sheetcraft Sim"));
            ASSERT_TRUE(WriteRegistryString("DestFolder", strDest.c_str()));
            ASSERT_TRUE(WriteRegistryInt("DestFmt", 2));
            ASSERT_TRUE(WriteRegistryBool("ShowOnScan", false));
        }
        CVellumDlg dlg(nullptr);
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels);
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        RunWindow(
            dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
            [&]() { return (logcapture.Count("ImageEnd - session ended") >= 1 || !m_vecBoxes.empty()) && !dlg.IsScanning(); });
        EXPECT_EQ(c.i32Code, GetExitCode());
        EXPECT_EQ(c.sizetFiles, ListFolder(strDest).size());
        if (c.szBox)
        {
            ASSERT_EQ(1u, m_vecBoxes.size());
            EXPECT_EQ(0u, m_vecBoxes[0].find(c.szBox)) << m_vecBoxes[0];
        }
        else
        {
            EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        }
    }
    unsetenv("TWAINDSM_DSDIR");
}
