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

// A window whose remembered choices run a folder batch of a_iImages pages
// into a_strDest, with a_iWindows thumbnails.
void RememberBatch(TempDir &a_tempdir, const std::string &a_strDest, int a_iImages, int a_iWindows)
{
    CVellumDlg dlgSetUp(nullptr);
    apptest::QueueWorld queueworld;
    const std::string strSource = a_tempdir.File("unprocessed");
    queueworld.Batch(strSource, a_iImages, "", false);
    ASSERT_TRUE(WriteRegistryString("Source", "savebatch"));
    ASSERT_TRUE(WriteRegistryString("SrcFolder", strSource.c_str()));
    ASSERT_TRUE(WriteRegistryString("DestFolder", a_strDest.c_str()));
    ASSERT_TRUE(WriteRegistryInt("DestFmt", 2));
    ASSERT_TRUE(WriteRegistryBool("ShowOnScan", false));
    ASSERT_TRUE(WriteRegistryInt("DisplayWindows", a_iWindows));
}

// The main window of a test batch, with the scanner's configuration package
// and the program's folder where the platform it starts looks for them.
struct BatchWindow
{
    explicit BatchWindow(TempDir &a_tempdir)
        : dlg(nullptr), logcapture(0x85), strModels(MakeModels(a_tempdir)), cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels),
          cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum")
    {
    }
    static std::string MakeModels(TempDir &a_tempdir)
    {
        const std::string str = a_tempdir.File("models");
        RunShell("mkdir -p '" + str + "_files/packages'");
        std::ofstream(str + "_files/packages/SN1.sn.vxp") << "package";
        return str;
    }
    CVellumDlg dlg;
    LogCapture logcapture;
    std::string strModels;
    CfgValue cfgModels;
    CfgValue cfgApplication;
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
    // A first window starts the platform: the batch is made and the
    // operator's choices are remembered as the batch dialog stores them.
    RememberBatch(tempdir, strDest, 4, 0);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    LogCapture &logcapture = batchwindow.logcapture;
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


TEST_F(MainWindowTest, ABatchShowsItsPagesInTheThumbnailsAndTheFifthOfFourGoesToTheFirst)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 5, 4);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    LogCapture &logcapture = batchwindow.logcapture;
    bool blChecked = false;
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
        [&]() {
            if (logcapture.Count("ImageEnd - session ended") != 1 || dlg.IsScanning())
            {
                return false;
            }
            // The window is still there: its thumbnails show the pages.
            EXPECT_EQ(dlg.GetDisplayCount(), 4);
            EXPECT_EQ(dlg.GetDisplayFilled(), 4);
            EXPECT_EQ(dlg.GetDisplayNext(), 1);
            for (int i = 0; i < 4; i++)
            {
                EXPECT_FALSE(dlg.GetDisplayError(i)) << i;
                EXPECT_TRUE(dlg.GetDisplay(i) && dlg.GetDisplay(i)->HasPicture()) << i;
                UiImage uiimage;
                EXPECT_TRUE(dlg.GetDisplayWindow(i) && dlg.GetDisplayWindow(i)->Grab(&uiimage)) << i;
                if (getenv("VELLUM_TEST_GRABS"))
                {
                    uiimage.SavePng((std::string(getenv("VELLUM_TEST_GRABS")) + "/thumb" + std::to_string(i) + ".png").c_str());
                }
                // The middle shows the page, not the window's grey.
                EXPECT_NE(uiimage.Pixel(uiimage.Width() / 2, uiimage.Height() / 2), DISPLAY_GREY) << i;
            }
            blChecked = true;
            return true;
        });
    EXPECT_TRUE(blChecked);
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    EXPECT_EQ(logcapture.Count("Displayed image"), 5u);
}
