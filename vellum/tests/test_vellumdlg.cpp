// Tests of the main window in an interactive run on the offscreen platform
// (a window's part that its test closes through the window system, on an X
// server of the test's own):
// Start runs a batch of a folder of unprocessed images through the batch
// dialog's remembered choices, the image-ready pump shows every image in the
// counters, the window stays open after the batch, the next batch continues
// the numbering, and Stop pressed twice is taken once.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "apptestutil.h"
#include "batchdlg.h"
#include "aboutdlg.h"
#include "appdata.h"
#include "commandline.h"
#include "finalnames.h"
#include "imagequeue.h"
#include "langmsg.h"
#include "imagequeuesave.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "registry.h"
#include "testmount.h"
#include "testscreen.h"
#include "twaininterface.h"
#include "testutil.h"
#include "tifftestutil.h"
#include "vellumres.h"
#include "ui_app.h"
#include "ui_msgbox.h"
#include "vellumdlg.h"

extern char **environ;

// The program's identity, so that the platform finds the program's
// "const.ini" where the program's own is.
extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellum</uniquename>\n\t<entity>application</entity>\n"
                                              "\t<loglevel>133</loglevel>\n</arguments>";

// The SANE test backend, whose pages the simulated scanner scans in some of
// the window's batches, keeps a buffer of its own past sane_exit; the leak
// checker is told it is the backend's, not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libsane-test.so\n";
}

namespace
{
// The window starts the platform, whose log-folder housekeeping thread may
// still be logging when a test puts its capture in the log's place: the
// thread is ended first.
void EndHousekeeping()
{
    if (g_poscfg)
    {
        g_poscfg->StopManageLogDirectories();
    }
}

std::string AppDataIni()
{
    const char *sz = getenv("VPL_APPDATADIR");
    return std::string(sz ? sz : "/var/lib") + "/vpl_vexor/vellum/vellum";
}

class MainWindowTest : public ::testing::Test
{
protected:
    // A window's part that its test drives through an X server of the
    // test's own runs on it (VELLUM_TEST_ON_DISPLAY, with DISPLAY and
    // QT_QPA_PLATFORM); every other on the offscreen platform.
    static void SetUpTestSuite() { ASSERT_TRUE(UiStartApplication(!getenv("VELLUM_TEST_ON_DISPLAY"))); }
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
        : dlg(nullptr), logcapture((EndHousekeeping(), 0x85)), strModels(MakeModels(a_tempdir)), cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels),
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

// The sync of the batch's folder fails at the batch's end (a test build's
// fault): the window says so as it says a failed save, with the folder, the
// cause and the last file saved, though every page reached the window.
TEST_F(MainWindowTest, AFailedSyncOfTheFolderAtTheBatchsEndIsShownAsAFailedSave)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 4, 0);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    LogCapture &logcapture = batchwindow.logcapture;
    ScopedEnv scopedenv("VELLUM_FAULT", "failfoldersync");
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
        [&]() { return logcapture.Count("ImageEnd - session ended") == 1 && !dlg.IsScanning(); });
    EXPECT_EQ(GetExitCode(), 730);
    std::vector<std::string> vecFiles = ListFolder(strDest);
    std::sort(vecFiles.begin(), vecFiles.end());
    ASSERT_EQ(vecFiles.size(), 4u);
    ASSERT_EQ(1u, m_vecBoxes.size());
    const std::string &strBox = m_vecBoxes[0];
    EXPECT_EQ(0u, strBox.find("Unable to complete the batch.\n\nMake sure the source and destination folders are still valid.")) << strBox;
    EXPECT_NE(strBox.find("Destination folder: " + strDest + "\n"), std::string::npos) << strBox;
    EXPECT_NE(strBox.find(std::string("Reason: ") + strerror(EIO) + "\n"), std::string::npos) << strBox;
    EXPECT_NE(strBox.find("The files of this batch may not be on the disk."), std::string::npos) << strBox;
    EXPECT_NE(strBox.find("Last file saved: " + vecFiles.back()), std::string::npos) << strBox;
    // Every image reached its file: there is no place to go on from.
    EXPECT_EQ(strBox.find("to go on from"), std::string::npos) << strBox;
}

TEST_F(MainWindowTest, StopPressedTwiceIsTakenOnce)
{
    CVellumDlg dlg(nullptr);
    EndHousekeeping();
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

namespace
{
// Runs the window and a_fnChecks once it is open, then ends it.
void WithWindow(CVellumDlg &a_dlg, const std::function<void()> &a_fnChecks)
{
    RunWindow(a_dlg, a_fnChecks, []() { return true; });
}

// Lets the window take what was asked of it (sizes on the offscreen
// platform arrive as events).
void Settle(CVellumDlg &a_dlg, int32_t a_i32Cx, int32_t a_i32Cy)
{
    int32_t i32Cx = 0;
    int32_t i32Cy = 0;
    for (int i = 0; i < 1000; i++)
    {
        UiProcessEvents();
        a_dlg.GetWindowSize(&i32Cx, &i32Cy);
        if (i32Cx == a_i32Cx && i32Cy == a_i32Cy)
        {
            return;
        }
    }
}

int32_t RegistryDisplayWindows()
{
    CUserRegistry reg;
    int32_t i32 = -1;
    if (reg.Open(false))
    {
        i32 = reg.ReadInt("DisplayWindows", -1);
        reg.Close();
    }
    return i32;
}
} // namespace

TEST_F(MainWindowTest, TheMenuHasItsTextsCommandsPicturesAndTheModesRadioCheck)
{
    CVellumDlg dlg(nullptr);
    ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    WithWindow(dlg, [&]() {
        UiMenu *pmenu = dlg.GetMenu();
        ASSERT_NE(pmenu, nullptr);
        struct Item
        {
            std::vector<int> vecPath; // popup positions, then the item
            const char *szText;
            uint32_t u32Id;
            int32_t i32Image;
        };
        const Item aitem[] = {
            {{0}, "Batch", 0, -1},          {{1}, "Settings", 0, -1},            {{2}, "About...", 8009, 915},     {{0, 0}, "Start", 8000, 906},
            {{0, 1}, "Stop", 8001, 908},    {{1, 0}, "Batch...", 8002, 914},    {{1, 2}, "Scanners...", 8003, 904}, {{1, 4}, "Display Mode", 0, 909},
            {{1, 4, 0}, "No Image", 8004, 909}, {{1, 4, 1}, "One Image", 8005, 910}, {{1, 4, 2}, "Two Images", 8006, 911},
            {{1, 4, 3}, "Four Images", 8007, 912}, {{1, 4, 4}, "Eight Images", 8008, 913},
        };
        for (const Item &item : aitem)
        {
            UiMenu *p = pmenu;
            for (size_t i = 0; i + 1 < item.vecPath.size() && p; i++)
            {
                p = p->GetSubMenu(item.vecPath[i]);
            }
            ASSERT_NE(p, nullptr) << item.szText;
            const int iPos = item.vecPath.back();
            EXPECT_EQ(p->GetItemText(iPos), item.szText);
            EXPECT_EQ(p->GetItemId(iPos), item.u32Id) << item.szText;
            EXPECT_EQ(p->GetItemImageTag((uint32_t)iPos, true), item.i32Image) << item.szText;
        }
        EXPECT_EQ(pmenu->GetItemCount(), 3);
        for (uint32_t u32 = IDM_0WINDOW; u32 <= IDM_8WINDOW; u32++)
        {
            EXPECT_EQ(pmenu->IsItemChecked(u32), u32 == IDM_0WINDOW) << u32;
        }
        // The menu's mode: checked, its picture on "Display Mode", remembered.
        EXPECT_TRUE(pmenu->Trigger(IDM_4WINDOW));
        EXPECT_TRUE(pmenu->IsItemChecked(IDM_4WINDOW));
        EXPECT_FALSE(pmenu->IsItemChecked(IDM_0WINDOW));
        EXPECT_EQ(pmenu->GetSubMenu(1)->GetItemImageTag(4, true), 912);
        EXPECT_EQ(dlg.GetDisplayCount(), 4);
        EXPECT_EQ(RegistryDisplayWindows(), 4);
    });
    EXPECT_TRUE(m_vecBoxes.empty());
}

TEST_F(MainWindowTest, TheToolbarsHoldTheirButtonsInOrderWithTheirTips)
{
    CVellumDlg dlg(nullptr);
    WithWindow(dlg, [&]() {
        UiToolBar &toolbar = dlg.GetToolBar();
        ASSERT_TRUE(toolbar.IsCreated());
        const std::vector<uint32_t> vecExpected = {200, 201, 0, 202, 203, 0, 204, 206, 205, 207, 208};
        std::vector<uint32_t> vecIds;
        for (int32_t i = 0; i < toolbar.GetButtonCount(); i++)
        {
            vecIds.push_back(toolbar.GetButtonId(i));
        }
        EXPECT_EQ(vecIds, vecExpected);
        const std::pair<uint32_t, std::string> atip[] = {
            {200, "Start"}, {201, "Stop"}, {202, "Batch Settings"}, {203, "Scanners"}, {204, "No Image Display Mode"},
            {206, "One Image Display Mode"}, {205, "Two Images Display Mode"}, {207, "Four Images Display Mode"}, {208, "Eight Images Display Mode"},
        };
        for (const auto &[u32Id, strTip] : atip)
        {
            EXPECT_EQ(toolbar.GetTooltip(u32Id), strTip) << u32Id;
        }
        EXPECT_EQ(toolbar.GetTooltip(999), "");
        ASSERT_TRUE(dlg.GetAboutBar().IsCreated());
        EXPECT_EQ(dlg.GetAboutBar().GetTooltip(209), std::string("About ") + GetProductTitle(false));
        // The About bar ends at the client's right edge; both end where the
        // thumbnail area begins.
        RECT rectClient;
        dlg.GetClientRect(&rectClient);
        RECT rectArea;
        ASSERT_TRUE(dlg.GetDlgItemRect(IDC_WINDOWAREA, &rectArea));
        EXPECT_EQ(dlg.GetAboutBar().GetWindowRect().right, rectClient.right);
        EXPECT_EQ(dlg.GetAboutBar().GetWindowRect().bottom, rectArea.bottom);
        EXPECT_EQ(toolbar.GetWindowRect().bottom, rectArea.bottom);
        // 206 is one image and 205 two: their ids are swapped against their commands.
        EXPECT_TRUE(toolbar.Click(206));
        EXPECT_EQ(dlg.GetDisplayCount(), 1);
        EXPECT_TRUE(toolbar.Click(205));
        EXPECT_EQ(dlg.GetDisplayCount(), 2);
        EXPECT_TRUE(toolbar.Click(204));
        EXPECT_EQ(dlg.GetDisplayCount(), 0);
    });
}

TEST_F(MainWindowTest, BusyGreysTheCommandsButStopAndAbout)
{
    CVellumDlg dlg(nullptr);
    WithWindow(dlg, [&]() {
        UiToolBar &toolbar = dlg.GetToolBar();
        UiMenu *pmenu = dlg.GetMenu();
        ASSERT_NE(pmenu, nullptr);
        for (bool blBusy : {true, false})
        {
            SCOPED_TRACE(blBusy ? "busy" : "idle");
            dlg.SetBusy(blBusy);
            const std::pair<uint32_t, uint32_t> acommand[] = {{200, 8000}, {202, 8002}, {203, 8003}, {204, 8004}, {205, 8006},
                                                              {206, 8005}, {207, 8007}, {208, 8008}};
            for (const auto &[u32Button, u32Menu] : acommand)
            {
                EXPECT_EQ(toolbar.IsButtonEnabled(u32Button), !blBusy) << u32Button;
                EXPECT_EQ(pmenu->IsItemEnabled(u32Menu), !blBusy) << u32Menu;
            }
            // Stop only while busy, the scanner's own window not being shown.
            EXPECT_EQ(toolbar.IsButtonEnabled(201), blBusy);
            EXPECT_EQ(pmenu->IsItemEnabled(8001), blBusy);
            EXPECT_TRUE(dlg.GetAboutBar().IsButtonEnabled(209));
            EXPECT_TRUE(pmenu->IsItemEnabled(8009));
        }
    });
}

TEST_F(MainWindowTest, DisplayModesLayTheThumbnailsOutAndRememberOnlyAChange)
{
    struct Case
    {
        int32_t lCount, lIndex, i32Cx, i32Top, i32Bottom;
        RECT rect;
    };
    const Case acase[] = {
        {1, 0, 800, 31, 420, {0, 31, 800, 420}},   {2, 1, 800, 31, 420, {400, 31, 800, 420}}, {2, 1, 801, 31, 420, {401, 31, 802, 420}},
        {4, 1, 800, 31, 420, {400, 31, 800, 226}}, {4, 2, 800, 31, 420, {0, 226, 400, 420}},  {8, 3, 801, 31, 420, {600, 31, 800, 226}},
        {8, 5, 800, 31, 421, {200, 226, 400, 421}}, {8, 7, 803, 31, 420, {603, 226, 804, 420}}, {3, 0, 800, 31, 420, {0, 0, 0, 0}},
    };
    for (const Case &c : acase)
    {
        const RECT rect = CVellumDlg::DisplayRect(c.lCount, c.lIndex, c.i32Cx, c.i32Top, c.i32Bottom);
        EXPECT_TRUE(rect.left == c.rect.left && rect.top == c.rect.top && rect.right == c.rect.right && rect.bottom == c.rect.bottom)
            << c.lCount << "/" << c.lIndex << ": " << rect.left << "," << rect.top << "," << rect.right << "," << rect.bottom;
    }

    CVellumDlg dlg(nullptr);
    ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    WithWindow(dlg, [&]() {
        int32_t i32Cx = 0;
        int32_t i32Cy = 0;
        dlg.GetWindowSize(&i32Cx, &i32Cy);
        const int32_t i32H = dlg.GetHeightNoImages() - 1;
        EXPECT_EQ(i32H, i32Cy);
        EXPECT_EQ(dlg.GetHeightWithImages(), i32H + 385);
        dlg.SendCommand(IDM_4WINDOW);
        Settle(dlg, i32Cx + 1, i32H + 385);
        int32_t i32Cx4 = 0;
        int32_t i32Cy4 = 0;
        dlg.GetWindowSize(&i32Cx4, &i32Cy4);
        EXPECT_EQ(i32Cx4, i32Cx + 1);
        EXPECT_EQ(i32Cy4, i32H + 385);
        // The live windows: both directions, the rule's rectangles, mirrored
        // when right to left.
        RECT rectClient;
        RECT rectArea;
        RECT rectName;
        for (bool blRtl : {false, true})
        {
            dlg.SetRightToLeft(blRtl);
            dlg.SendCommand(IDM_8WINDOW);
            dlg.GetClientRect(&rectClient);
            dlg.GetDlgItemRect(IDC_WINDOWAREA, &rectArea);
            dlg.GetDlgItemRect(IDC_NAME, &rectName);
            const std::string strJson = dlg.LayoutJson();
            for (int32_t i = 0; i < 8; i++)
            {
                const RECT rect = CVellumDlg::DisplayRect(8, i, rectClient.right, rectArea.bottom, rectName.top);
                ASSERT_NE(dlg.GetDisplayWindow(i), nullptr);
                const RECT rectWindow = dlg.GetDisplayWindow(i)->GetWindowRect();
                EXPECT_EQ(rectWindow.left, rect.left);
                EXPECT_EQ(rectWindow.bottom, rect.bottom);
                const int32_t i32Left = blRtl ? rectClient.right - rect.right : rect.left;
                const std::string strShown = "\"shown\":[" + std::to_string(i32Left) + "," + std::to_string(rect.top) + "," +
                                             std::to_string(i32Left + rect.right - rect.left) + "," + std::to_string(rect.bottom) + "]";
                EXPECT_NE(strJson.find(strShown), std::string::npos) << strShown << " in " << strJson;
            }
        }
        dlg.SetRightToLeft(false);
        // The same mode again rebuilds the windows and writes nothing.
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 7));
        dlg.SendCommand(IDM_8WINDOW);
        EXPECT_EQ(RegistryDisplayWindows(), 7);
        dlg.SendCommand(IDM_0WINDOW);
        EXPECT_EQ(RegistryDisplayWindows(), 0);
        Settle(dlg, i32Cx + 2, i32H + 1);
        dlg.GetWindowSize(&i32Cx4, &i32Cy4);
        EXPECT_EQ(i32Cy4, i32H + 1);
        EXPECT_EQ(i32Cx4, i32Cx + 2); // each switch widens the window a pixel
        EXPECT_EQ(dlg.GetDisplayWindow(0), nullptr);
    });
}

TEST_F(MainWindowTest, AMenuOfAnotherShapeShowsTheDevelopersBoxAndKeepsItsTexts)
{
    const UiMenuItemTemplate amenuitemTwo[] = {{0, UI_MENU_POPUP, 0, "batch"}, {1, UI_MENU_ITEM, 8000, "start"}, {0, UI_MENU_ITEM, 8009, "about..."}};
    const UiMenuTemplate menuTwo = {151, amenuitemTwo, 3};
    const UiMenuItemTemplate amenuitemRenamed[] = {{0, UI_MENU_POPUP, 0, "batch"},   {1, UI_MENU_ITEM, 8000, "start"}, {0, UI_MENU_POPUP, 0, "options"},
                                                   {1, UI_MENU_ITEM, 8002, "batch..."}, {0, UI_MENU_ITEM, 8009, "about..."}};
    const UiMenuTemplate menuRenamed = {151, amenuitemRenamed, 5};
    const UiMenuItemTemplate amenuitemNoMode[] = {{0, UI_MENU_POPUP, 0, "batch"},       {1, UI_MENU_ITEM, 8000, "start"}, {0, UI_MENU_POPUP, 0, "settings"},
                                                  {1, UI_MENU_ITEM, 8002, "batch..."}, {0, UI_MENU_ITEM, 8009, "about..."}};
    const UiMenuTemplate menuNoMode = {151, amenuitemNoMode, 5};
    const struct
    {
        const UiMenuTemplate *pmenu;
        const char *szText;
    } acase[] = {
        {&menuTwo, "*** YOU MUST FIX THIS ***\n\nexpected main menu to have 3 items (see VellumDlg::LoadMenuStrings()"},
        {&menuRenamed, "*** YOU MUST FIX THIS ***\n\nexpected menu item #2 to be the 'settings' sub menu (see CVellumDlg::LoadMenuStrings()"},
        {&menuNoMode, "*** YOU MUST FIX THIS ***\n\nexpected menu item #5 to be the 'display mode' sub menu (see CVellumDlg::LoadMenuStrings()"},
    };
    for (const auto &c : acase)
    {
        m_vecBoxes.clear();
        CVellumDlg dlg(nullptr);
        UiTemplateAdd(c.pmenu);
        WithWindow(dlg, [&]() { EXPECT_EQ(dlg.GetMenu()->GetItemText(0), "batch"); });
        RegisterVellumTemplates();
        EXPECT_EQ(m_vecBoxes, std::vector<std::string>{c.szText});
    }
}

TEST_F(MainWindowTest, WithoutItsToolbarPicturesTheWindowRunsWithoutToolbars)
{
    TempDir tempdir;
    std::ofstream(tempdir.File("plain")) << "no resource area";
    CVellumDlg dlg(nullptr);
    EndHousekeeping();
    LogCapture logcapture(0x85);
    SetVellumPictureModule(tempdir.File("plain").c_str());
    WithWindow(dlg, [&]() {
        EXPECT_FALSE(dlg.GetToolBar().IsCreated());
        EXPECT_FALSE(dlg.GetAboutBar().IsCreated());
        dlg.SetBusy(true);
        dlg.SendCommand(IDM_2WINDOW);
        EXPECT_EQ(dlg.GetDisplayCount(), 2);
    });
    SetVellumPictureModule(nullptr);
    EXPECT_TRUE(logcapture.Contains("   no main toolbar graphic"));
    EXPECT_TRUE(logcapture.Contains("   no About toolbar graphic"));
    EXPECT_TRUE(logcapture.Contains(">>> CVellumDlg::UpdateToolbar NO ABOUT toolbar..."));
    EXPECT_TRUE(m_vecBoxes.empty());
}

TEST_F(MainWindowTest, ATruncatedPageAndAGroup4PageShowTheErrorText)
{
    TempDir tempdir;
    tifftest::TiffLayout layoutGood;
    tifftest::TiffLayout layoutShort;
    layoutShort.u32Pixels = 20;
    layoutShort.i64StripBytes = 20;
    std::ofstream(tempdir.File("good.tif"), std::ios::binary) << tifftest::MakeTiff(layoutGood);
    std::ofstream(tempdir.File("short.tif"), std::ios::binary) << tifftest::MakeTiff(layoutShort);
    const auto report = [](const char *a_szCompression, const char *a_szFormat) {
        return std::string("<reportimage><compressionmode>") + a_szCompression + "</compressionmode><imageformat>" + a_szFormat +
               "</imageformat><imagewidth>16</imagewidth><imageheight>12</imageheight><imagesize>36</imagesize>"
               "<imageresolutionx>300_dpi</imageresolutionx></reportimage>";
    };
    CVellumDlg dlg(nullptr);
    EndHousekeeping();
    LogCapture logcapture(0x85);
    WithWindow(dlg, [&]() {
        dlg.SendCommand(IDM_1WINDOW);
        const struct
        {
            const char *szFile;
            std::string strReport;
            bool blError;
            const char *szLog;
        } acase[] = {
            {"good.tif", report("none", "rgb_24"), false, "Displayed image"},
            {"short.tif", report("none", "rgb_24"), true, "Image truncated: 20 of 36 bytes"},
            {"good.tif", report("none", "rgb_24"), false, "Displayed image"},
            {"good.tif", report("group4", "bw"), true, "Group4 not supported"},
            {"good.tif", report("none", "bw"), true, "unsupported bits-per-pixel: 1"},
        };
        for (const auto &c : acase)
        {
            SCOPED_TRACE(c.szFile + std::string(" ") + c.strReport);
            logcapture.Clear();
            dlg.ShowSavedFile(tempdir.File(c.szFile).c_str(), c.strReport.c_str());
            EXPECT_EQ(dlg.GetDisplayError(0), c.blError);
            EXPECT_TRUE(logcapture.Contains(c.szLog));
            UiImage uiimage;
            ASSERT_TRUE(dlg.GetDisplayWindow(0)->Grab(&uiimage));
            // The error text on white, or the page on the window's grey.
            EXPECT_EQ(uiimage.Pixel(1, 1), c.blError ? 0xFFFFFFu : DISPLAY_GREY);
        }
    });
    EXPECT_TRUE(m_vecBoxes.empty());
}

TEST_F(MainWindowTest, AboutShowsTitleVersionRightsAndAnHttpsLinkAndTheLicences)
{
    CVellumDlg dlg(nullptr); // the platform, with the brand of the program
    std::vector<std::string> vecstrOpened;
    UiOpenUrlSetHook([&](const std::string &a_str) {
        vecstrOpened.push_back(a_str);
        return true;
    });
    CAboutDlg about(false);
    bool blChecked = false;
    QTimer::singleShot(0, [&]() {
        EXPECT_EQ(about.GetWindowText(), std::string("About ") + GetProductTitle(false));
        EXPECT_EQ(about.GetDlgItemText(501), std::string(GetProductTitle(false)) + "\r\nVersion 2.17");
        // The rights notice the box once left empty.
        EXPECT_NE(about.GetDlgItemText(500).find("Vexor Tarvin Inc."), std::string::npos) << about.GetDlgItemText(500);
        EXPECT_EQ(about.GetDlgItemText(502), "<a href=\"https://www.vexortarvin.example/\">https://www.vexortarvin.example/</a>");
        EXPECT_EQ(about.GetDlgItemText(503), "3rd Party Licenses...");
        EXPECT_EQ(about.GetDlgItemText(IDOK), "OK");
        about.OnNotify(502, NM_CLICK, "https://www.vexortarvin.example/");
        about.OnNotify(502, NM_CLICK, "http://www.vexortarvin.example/");
        blChecked = true;
        about.EndDialog(IDOK);
    });
    EXPECT_EQ(about.DoModal(), IDOK);
    UiOpenUrlSetHook(nullptr);
    EXPECT_TRUE(blChecked);
    EXPECT_EQ(vecstrOpened, std::vector<std::string>{"https://www.vexortarvin.example/"});
    const struct
    {
        const char *szUrl;
        const char *szMarkup;
    } acase[] = {{"https://a.example/x", "<a href=\"https://a.example/x\">https://a.example/x</a>"},
                 {"", "<a></a>"},
                 {"http://a.example/", "<a></a>"},
                 {"https://a.example/\"><script>", "<a></a>"}};
    for (const auto &c : acase)
    {
        EXPECT_EQ(CAboutDlg::LinkMarkup(c.szUrl), c.szMarkup);
    }
}

TEST_F(MainWindowTest, TheLicencesAreThoseOfTheLinkedLibrariesWithCrLfLines)
{
    TempDir tempdir;
    RunShell("mkdir -p '" + tempdir.File("libturbojpeg0") + "'");
    std::ofstream(tempdir.File("libturbojpeg0/copyright")) << "Format: test\nLicense: BSD-3-clause\n";
    const std::string str = CAttributionsDlg::LicenceText(tempdir.Path().c_str());
    EXPECT_EQ(str.find("This software is based in part on the work of the Independent JPEG Group.\r\n"), 0u);
    EXPECT_NE(str.find("Format: test\r\nLicense: BSD-3-clause\r\n"), std::string::npos);
    EXPECT_NE(str.find("(the licence file " + tempdir.File("libqt6widgets6/copyright") + " is not installed)"), std::string::npos);
    EXPECT_EQ(str.find("\n\n"), std::string::npos); // every line ends in CR LF
    // The machine's own: TurboJPEG's licence as Debian ships it.
    const std::string strSystem = CAttributionsDlg::LicenceText();
    EXPECT_NE(strSystem.find("libjpeg-turbo"), std::string::npos);
    EXPECT_NE(strSystem.find("BSD"), std::string::npos);
}

TEST_F(MainWindowTest, ALongNameInTheStatusLineNeverWidensTheWindow)
{
    CVellumDlg dlg(nullptr);
    WithWindow(dlg, [&]() {
        int32_t i32Cx = 0;
        int32_t i32Cy = 0;
        dlg.GetWindowSize(&i32Cx, &i32Cy);
        RECT rectName;
        ASSERT_TRUE(dlg.GetDlgItemRect(IDC_NAME, &rectName));
        const std::string strName = "/home/operator/" + std::string(400, 'd') + "/img20261215T031700_000000001A.tif";
        dlg.SetDlgItemText(IDC_NAME, strName.c_str());
        UiProcessEvents();
        dlg.UpdateWindow();
        int32_t i32CxAfter = 0;
        int32_t i32CyAfter = 0;
        dlg.GetWindowSize(&i32CxAfter, &i32CyAfter);
        EXPECT_EQ(i32CxAfter, i32Cx);
        EXPECT_EQ(i32CyAfter, i32Cy);
        RECT rectAfter;
        ASSERT_TRUE(dlg.GetDlgItemRect(IDC_NAME, &rectAfter));
        EXPECT_EQ(rectAfter.right, rectName.right);
        EXPECT_EQ(dlg.GetDlgItemText(IDC_NAME), strName); // the whole name is kept
    });
}

TEST_F(MainWindowTest, EscapeDuringABatchEndsTheWindowAndStopsThePipelineCleanly)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 6, 2);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    QTimer timer;
    bool blStarted = false;
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        if (!blStarted)
        {
            blStarted = true;
            dlg.SendCommand(IDC_START);
            return;
        }
        if (batchwindow.logcapture.Contains("Got image: 1"))
        {
            timer.stop();
            dlg.SendCommand(IDCANCEL); // Escape
        }
    });
    timer.start(20);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(batchwindow.logcapture.Contains("OnDestroy()..."));
    EXPECT_TRUE(batchwindow.logcapture.Contains("Closed DGX completely ..."));
    EXPECT_TRUE(m_vecBoxes.empty());
    // At least the page the window got, and only whole pages under their
    // final names.
    EXPECT_FALSE(ExpectOnlyWholeFilesUnderFinalNames(strDest).empty());
}

// Escape ends the main window whatever had the focus before: after the Batch
// menu was opened and dismissed with Escape (which closes only the menu),
// after Alt, and after a click on a toolbar button. The keys go in as the
// window system hands them over.
TEST_F(MainWindowTest, EscapeEndsTheWindowAfterAMenuAltOrAToolbarClick)
{
    enum Before
    {
        MENU,
        ALT,
        TOOLBAR
    };
    const struct
    {
        const char *szName;
        Before before;
    } acase[] = {{"the Batch menu dismissed with Escape", MENU}, {"Alt", ALT}, {"a toolbar click", TOOLBAR}};
    // Records the cancel (Escape) as it comes.
    struct CancelDlg : CVellumDlg
    {
        CancelDlg() : CVellumDlg(nullptr) {}
        bool blCancelled = false;
        void OnCancel() override
        {
            blCancelled = true;
            CVellumDlg::OnCancel();
        }
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        CancelDlg dlg;
        EndHousekeeping();
        LogCapture logcapture(0x85);
        bool blMenuClosedAlone = false;
        QTimer::singleShot(0, [&]() {
            QWidget *pwidget = dlg.GetWidget();
            pwidget->activateWindow();
            for (int i = 0; i < 1000 && QApplication::activeWindow() != pwidget; i++)
            {
                UiProcessEvents();
            }
            ASSERT_EQ(QApplication::activeWindow(), pwidget);
            switch (c.before)
            {
            case MENU: {
                QMenuBar *pmenubar = pwidget->findChild<QMenuBar *>();
                ASSERT_NE(pmenubar, nullptr);
                pmenubar->setActiveAction(pmenubar->actions().at(0));
                UiProcessEvents();
                ASSERT_NE(QApplication::activePopupWidget(), nullptr);
                QTest::keyClick(QApplication::activePopupWidget()->windowHandle(), Qt::Key_Escape);
                blMenuClosedAlone = QApplication::activePopupWidget() == nullptr && !dlg.blCancelled;
                break;
            }
            case ALT: QTest::keyClick(pwidget->windowHandle(), Qt::Key_Alt); break;
            case TOOLBAR: dlg.GetToolBar().Click(IDC_1WINDOW); break;
            }
            UiProcessEvents();
            QTest::keyClick(pwidget->windowHandle(), Qt::Key_Escape);
            // Taken at once, or not at all.
            if (!dlg.blCancelled)
            {
                dlg.EndDialog(IDOK);
            }
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        if (c.before == MENU)
        {
            EXPECT_TRUE(blMenuClosedAlone);
        }
    }
}

TEST_F(MainWindowTest, ABatchOfOneImageInOneWindowShowsItAndItsName)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 1, 1);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    bool blChecked = false;
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
        [&]() {
            if (batchwindow.logcapture.Count("ImageEnd - session ended") != 1 || dlg.IsScanning())
            {
                return false;
            }
            EXPECT_EQ(dlg.GetDlgItemText(IDC_TOTAL), "Total: 1");
            EXPECT_NE(dlg.GetDlgItemText(IDC_NAME).find("_000000001"), std::string::npos) << dlg.GetDlgItemText(IDC_NAME);
            EXPECT_EQ(dlg.GetDisplayFilled(), 1);
            EXPECT_EQ(dlg.GetDisplayNext(), 0);
            EXPECT_FALSE(dlg.GetDisplayError(0));
            EXPECT_TRUE(dlg.GetDisplay(0) && dlg.GetDisplay(0)->HasPicture());
            blChecked = true;
            return true;
        });
    EXPECT_TRUE(blChecked);
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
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
        EndHousekeeping();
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

namespace
{
// An unattended window whose batch is never kicked off: only the forced
// window state is applied when the kick-off would come.
class UnattendedWindow : public CVellumDlg
{
public:
    UnattendedWindow() : CVellumDlg(nullptr) {}
    void OnTimer(UINT_PTR a_uIdEvent) override
    {
        if (a_uIdEvent == TIMER_KICKOFF)
        {
            KillTimer(TIMER_KICKOFF);
            ShowForced();
            m_blKickedOff = true;
            return;
        }
        CVellumDlg::OnTimer(a_uIdEvent);
    }
    bool m_blKickedOff = false;
};
} // namespace

// In an unattended run, whatever the user does to the window (restoring,
// maximising, moving, sizing it, its default command) puts it back into the
// state the command line forces: hidden (-wh) or minimised (-wm).
TEST_F(MainWindowTest, AnUnattendedWindowGoesBackToItsForcedStateAfterEachSystemCommand)
{
    TempDir tempdir;
    RunShell("mkdir -p '" + tempdir.File("unprocessed") + "'");
    struct Command
    {
        uint32_t u32Command;
        LPARAM lParam;
    } const acommand[] = {{SC_RESTORE, 0}, {SC_MAXIMIZE, 0}, {SC_MOVE, (LPARAM)((37 << 16) | 23)}, {SC_SIZE, (LPARAM)((300 << 16) | 500)},
                          {SC_DEFAULT, 0}, {SC_RESTORE, 0}};
    for (const char *szForced : {"-wh", "-wm"})
    {
        SCOPED_TRACE(szForced);
        ResetCommandLine();
        const std::string strArgs = "-sf " + tempdir.File("unprocessed") + " -df " + tempdir.File("out") + " " + szForced;
        ASSERT_TRUE(CheckCommandLine(std::u16string(strArgs.begin(), strArgs.end()).c_str()));
        ASSERT_TRUE(g_bUnattended);
        const bool blHidden = std::string(szForced) == "-wh";
        // The window starts the platform that the settings below go to.
        UnattendedWindow dlg;
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, BatchWindow::MakeModels(tempdir));
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        auto Forced = [&]() { return blHidden ? !dlg.IsWindowVisible() : (dlg.IsWindowVisible() && dlg.IsIconic()); };
        std::vector<std::string> vecOutOfState;
        size_t sizetNext = 0;
        RunWindow(
            dlg, []() {},
            [&]() {
                // The forced state is taken when the batch would start.
                if (!dlg.m_blKickedOff)
                {
                    return false;
                }
                EXPECT_TRUE(Forced());
                for (; sizetNext < std::size(acommand); sizetNext++)
                {
                    const Command &c = acommand[sizetNext];
                    dlg.WindowProc(WM_SYSCOMMAND, c.u32Command, c.lParam);
                    if (!Forced())
                    {
                        vecOutOfState.push_back(std::to_string(sizetNext) + ": " + std::to_string(c.u32Command));
                    }
                    if (c.u32Command == SC_MOVE)
                    {
                        // The command was carried out before the state was forced again.
                        EXPECT_EQ(dlg.GetWidget()->pos(), QPoint(23, 37));
                    }
                }
                return true;
            });
        EXPECT_EQ(vecOutOfState, std::vector<std::string>{});
        EXPECT_EQ(sizetNext, std::size(acommand));
    }
}

namespace
{
// The simulated scanner of the window's scanner tests: its feeder holds the
// sample batch's pages (three duplex sheets, or a_iSheets of them repeated),
// a_strFaults its faults; the batch goes to a_strDest in a_iFormat.
struct SimScannerBatch
{
    SimScannerBatch(TempDir &a_tempdir, const std::string &a_strIni) : SimScannerBatch(a_tempdir.Path(), a_strIni) {}
    SimScannerBatch(const std::string &a_strFolder, const std::string &a_strIni)
        : strDs(a_strFolder + "/ds"), strModels(a_strFolder + "/models"), strFeeder(a_strFolder + "/feeder")
    {
        EXPECT_EQ(RunShell("mkdir -p '" + strDs + "' '" + strFeeder + "' '" + strModels + "_files/packages' && cp " VELLUM_BUILD_ROOT
                           "/files/twain/VexorSim.ds '" + strDs + "/' && cp " VELLUM_SOURCE_ROOT "/samples/batch/*.jpg '" + strFeeder +
                           "/' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strModels + "_files/packages/'"),
                  0);
        std::ofstream(a_strIni, std::ios::trunc)
            << "[dsIdentity]\nAllowBatchSource=1\nAllowAdobeRGB=1\nAllowBatchSave=1\nAllowSimulation=1\nSourceName=Vexor Sheetcraft Sim\nSourceModelDir=vpl_sim\n";
        setenv("TWAINDSM_DSDIR", strDs.c_str(), 1);
    }
    ~SimScannerBatch() { unsetenv("TWAINDSM_DSDIR"); }
    void Set(const std::string &a_strDest, int a_iFormat, const std::string &a_strConf)
    {
        std::ofstream(strDs + "/VexorSim.conf", std::ios::trunc) << "feeder=" << strFeeder << "\nduplex=1\nserial=SIM0001\n" << a_strConf;
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryString("Source", "Vexor Sheetcraft Sim"));
        ASSERT_TRUE(WriteRegistryString("DestFolder", a_strDest.c_str()));
        ASSERT_TRUE(WriteRegistryInt("DestFmt", a_iFormat));
        ASSERT_TRUE(WriteRegistryBool("ShowOnScan", false));
    }
    // Runs one batch from Start in a new window, whose starting value is
    // a_i32Start; a_fnCheck looks at the window once the batch has ended.
    void Run(int32_t a_i32Start, std::vector<std::string> &a_vecBoxes, const std::function<void(CVellumDlg &, LogCapture &)> &a_fnCheck,
             const std::function<void(CVellumDlg &)> &a_fnBeforeStart = nullptr)
    {
        CVellumDlg dlg(nullptr);
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels);
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        RunWindow(
            dlg,
            [&]() {
                dlg.GetBatchDlg()->SetStartingValue(a_i32Start);
                if (a_fnBeforeStart)
                {
                    a_fnBeforeStart(dlg);
                }
                dlg.PostMessage(WM_COMMAND, IDC_START);
            },
            [&]() {
                if ((logcapture.Count("ImageEnd - session ended") >= 1 || !a_vecBoxes.empty()) && !dlg.IsScanning())
                {
                    a_fnCheck(dlg, logcapture);
                    return true;
                }
                return false;
            });
    }
    std::string strDs;
    std::string strModels;
    std::string strFeeder;
};

// The simulated scanner's batch into a_strDest with a_szConf, without
// thumbnails: the pump hands each page back at once, so that the window's loop
// runs between pages.
std::unique_ptr<SimScannerBatch> ScannerBatchWithoutThumbnails(TempDir &a_tempdir, const std::string &a_strDest, const char *a_szConf)
{
    auto psimscannerbatch = std::make_unique<SimScannerBatch>(a_tempdir, AppDataIni() + "/const.ini");
    psimscannerbatch->Set(a_strDest, BATCHDLG_FORMAT_PROPHOTO, a_szConf);
    CVellumDlg dlgSetUp(nullptr);
    EXPECT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    return psimscannerbatch;
}

const char *const c_szFolderLine = "Destination folder: ";
} // namespace

// A destination that cannot take a page is refused before the feeder starts:
// no page is taken, the numbering stays, and the message names the folder and
// the cause.
TEST_F(MainWindowTest, ADestinationThatCannotTakeAPageIsRefusedBeforeTheFeederStarts)
{
    ENTER_PRIVATE_MOUNTS();
    const struct
    {
        const char *szName;
        bool blReadOnly;
        uint64_t u64Bytes;
        const char *szBox;
        const char *szReason;
    } acase[] = {
        {"read-only", true, 64 << 20, "Unable to start the batch.\n\nMake sure you have permissions to write to the detinataion folder.", "Reason: read-only file system"},
        {"full", false, 1 << 20, "Unable to start the batch.\n\nThere is no room for a page in the destination folder.", "Reason: no space left on the device"},
    };
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File(std::string("dest-") + c.szName);
        ASSERT_EQ(mkdir(strDest.c_str(), 0755), 0);
        TmpfsMount tmpfsmount(strDest, c.u64Bytes, c.blReadOnly);
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "");
        simscannerbatch.Run(8, m_vecBoxes, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
            ASSERT_EQ(1u, m_vecBoxes.size());
            EXPECT_EQ(0u, m_vecBoxes[0].find(c.szBox)) << m_vecBoxes[0];
            EXPECT_NE(m_vecBoxes[0].find(c_szFolderLine + strDest + "\n"), std::string::npos) << m_vecBoxes[0];
            EXPECT_NE(m_vecBoxes[0].find(c.szReason), std::string::npos) << m_vecBoxes[0];
            // The feeder never started and the next batch starts where this one would have.
            EXPECT_FALSE(a_logcapture.Contains("start scanning:"));
            EXPECT_EQ(a_dlg.GetBatchDlg()->GetStartingValue(), 8);
        });
        EXPECT_EQ(701, GetExitCode());
        EXPECT_TRUE(ListFolder(strDest).empty());
    }
}

// A destination that fills during a batch: the feeder is stopped at once, the
// files saved are whole, and the message names the folder, the cause, the last
// file saved and the sheet to feed next; the next batch starts at the first
// number not saved. The start asks for the room of the batch's own page (the
// scanner's 6 x 4 inch sample pages at 300 dpi in colour: 6.5 MB), so a disk
// of 20 MB takes three pages before the fourth fails.
TEST_F(MainWindowTest, ADestinationThatFillsStopsTheFeederAndSaysWhereToGoOn)
{
    ENTER_PRIVATE_MOUNTS();
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    const struct
    {
        const char *szName;
        uint64_t u64Bytes;
        size_t sizetSaved; // 0: some, fewer than twenty
    } acase[] = {
        {"20 MB", 20 << 20, 3},
        // Room for a Letter page and a few of the batch's pages, not for twenty.
        {"a Letter page and 8 MB", QueuePageEstimate(false) + (8 << 20), 0},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File(std::string("dest ") + c.szName);
        ASSERT_EQ(mkdir(strDest.c_str(), 0755), 0);
        TmpfsMount tmpfsmount(strDest, c.u64Bytes, false);
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "sheets=10\n");
        int32_t i32Next = 0;
        simscannerbatch.Run(8, m_vecBoxes, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
            EXPECT_TRUE(a_logcapture.Contains("start scanning:"));
            EXPECT_TRUE(a_logcapture.Contains("call MSG_STOPFEEDER"));
            i32Next = a_dlg.GetBatchDlg()->GetStartingValue();
        });
        EXPECT_EQ(730, GetExitCode());
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
        ASSERT_FALSE(vecFiles.empty());
        ASSERT_LT(vecFiles.size(), 20u);
        if (c.sizetSaved)
        {
            EXPECT_EQ(vecFiles.size(), c.sizetSaved);
        }
        // Two images a sheet: the sheet of the first image not saved.
        const int iNextSheet = (int)vecFiles.size() / 2 + 1;
        ASSERT_EQ(1u, m_vecBoxes.size());
        const std::string &strBox = m_vecBoxes[0];
        EXPECT_EQ(0u, strBox.find("Unable to complete the batch.\n\nThe destination folder is full.")) << strBox;
        EXPECT_NE(strBox.find(c_szFolderLine + strDest + "\n"), std::string::npos) << strBox;
        EXPECT_NE(strBox.find("Reason: no space left on the device"), std::string::npos) << strBox;
        EXPECT_NE(strBox.find("Last file saved: " + vecFiles.back()), std::string::npos) << strBox;
        EXPECT_NE(strBox.find("Sheet to feed next: " + std::to_string(iNextSheet) + " "), std::string::npos) << strBox;
        // A sheet whose front is saved and not its back: the box names that
        // front as saved already, the file to remove once the sheet is fed
        // again whole.
        const std::string strSaved = "\nAlready saved of that sheet: ";
        if (vecFiles.size() % 2 == 1)
        {
            EXPECT_NE(strBox.find(strSaved + vecFiles.back() + " (feeding the sheet again saves this page a second time, with a later time in its name: "
                                                             "then remove this earlier file)\n"),
                      std::string::npos)
                << strBox;
            EXPECT_EQ(strBox.find(strSaved), strBox.rfind(strSaved)) << strBox;
        }
        else
        {
            EXPECT_EQ(strBox.find(strSaved), std::string::npos) << strBox;
        }
        // No gap: the counter of the sheet to feed next, which the box names.
        EXPECT_EQ(i32Next, 8 + iNextSheet - 1);
        EXPECT_NE(strBox.find("Starting value to go on with: " + std::to_string(i32Next) + " "), std::string::npos) << strBox;
        // Standard error at the program's end says what the box said.
        EXPECT_EQ(GetExitReport(), strBox);
    }
}

namespace
{
// A disk that cannot give a file its length, for the test that asks for it:
// while armed, an ftruncate of a file whose own name holds the text fails
// with the error and changes nothing. Every other ftruncate goes to the real
// one.
struct FailTruncate
{
    std::atomic<int> iErrno{0};
    std::atomic<int> iFailed{0};
    char szText[64] = {};
} s_failtruncate;

int RealFtruncate(int a_fd, off_t a_off)
{
    using Fn = int (*)(int, off_t);
    static Fn s_pfn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ftruncate"));
    return s_pfn(a_fd, a_off);
}

// Arms the failure for its scope.
class FailTruncateArm
{
public:
    FailTruncateArm(const char *a_szText, int a_iErrno)
    {
        snprintf(s_failtruncate.szText, sizeof(s_failtruncate.szText), "%s", a_szText);
        s_failtruncate.iFailed = 0;
        s_failtruncate.iErrno = a_iErrno;
    }
    ~FailTruncateArm() { s_failtruncate.iErrno = 0; }
    FailTruncateArm(const FailTruncateArm &) = delete;
    FailTruncateArm &operator=(const FailTruncateArm &) = delete;
};
} // namespace

extern "C" int ftruncate(int a_fd, off_t a_off) noexcept
{
    const int iErrno = s_failtruncate.iErrno.load();
    if (iErrno)
    {
        char szLink[64];
        char szPath[PATH_MAX];
        snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_fd);
        const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
        szPath[n > 0 ? n : 0] = 0;
        const char *pszName = strrchr(szPath, '/');
        if (n > 0 && strstr(pszName ? pszName + 1 : szPath, s_failtruncate.szText))
        {
            s_failtruncate.iFailed++;
            errno = iErrno;
            return -1;
        }
    }
    return RealFtruncate(a_fd, a_off);
}

// The same function under its large-file name.
extern "C" int ftruncate64(int a_fd, off64_t a_off) noexcept __attribute__((alias("ftruncate")));

namespace
{
// A disk that refuses one kind of call on the files whose own name holds a
// text (or is the text after "="), for the tests that ask for it: while a
// rule is armed, the a_iFrom-th
// such call (counted from 1) fails with its error and does nothing, and with
// a_blEvery every one after it too. Every other call goes to the real one.
enum FailKind
{
    FAIL_OPEN,      // a file made new (open with O_CREAT)
    FAIL_WRITE,     // write
    FAIL_FDATASYNC, // fdatasync of a file
    FAIL_FSYNC,     // fsync of a file or a folder (its own name)
    FAIL_RENAME,    // renameat2 and rename, by the new name
    FAIL_UNLINK,    // unlink
    FAIL_SHORTWRITE, // a write of more than 8 bytes writes its first 8 alone
    FAIL_OPENOLD     // a file opened as it is (open without O_CREAT) on the window's thread
};

struct FailRule
{
    std::atomic<int> iErrno{0};
    std::atomic<int> iKind{0};
    std::atomic<int> iFrom{1};
    std::atomic<bool> blEvery{false};
    std::atomic<int> iSeen{0};
    std::atomic<int> iFailed{0};
    char szText[64] = {};
};
FailRule s_afailrule[2];

// The last part of a path, or of the path an open descriptor names.
std::string OwnName(const char *a_szPath)
{
    const char *psz = a_szPath ? strrchr(a_szPath, '/') : nullptr;
    return psz ? psz + 1 : (a_szPath ? a_szPath : "");
}
std::string OwnNameOfFd(int a_fd)
{
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", a_fd);
    const ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    szPath[n > 0 ? n : 0] = 0;
    return OwnName(szPath);
}

// Whether the call of a_ekind on a_strName fails, with its error in errno.
bool CallFails(FailKind a_ekind, const std::function<std::string()> &a_fnName)
{
    for (FailRule &rule : s_afailrule)
    {
        const int iErrno = rule.iErrno.load();
        if (iErrno == 0 || rule.iKind.load() != a_ekind)
        {
            continue;
        }
        // "=name": that name alone; else any name holding the text.
        const std::string strName = a_fnName();
        if (rule.szText[0] == '=' ? strName != rule.szText + 1 : strName.find(rule.szText) == std::string::npos)
        {
            continue;
        }
        const int iSeen = ++rule.iSeen;
        if (iSeen == rule.iFrom.load() || (rule.blEvery.load() && iSeen > rule.iFrom.load()))
        {
            rule.iFailed++;
            errno = iErrno;
            return true;
        }
    }
    return false;
}

// Arms a rule for its scope.
class FailArm
{
public:
    FailArm(FailKind a_ekind, const char *a_szText, int a_iErrno, int a_iFrom = 1, bool a_blEvery = false) : m_prule(nullptr)
    {
        for (FailRule &rule : s_afailrule)
        {
            if (rule.iErrno.load() == 0)
            {
                m_prule = &rule;
                break;
            }
        }
        if (!m_prule)
        {
            ADD_FAILURE() << "no free rule";
            return;
        }
        snprintf(m_prule->szText, sizeof(m_prule->szText), "%s", a_szText);
        m_prule->iKind = a_ekind;
        m_prule->iFrom = a_iFrom;
        m_prule->blEvery = a_blEvery;
        m_prule->iSeen = 0;
        m_prule->iFailed = 0;
        m_prule->iErrno = a_iErrno;
    }
    ~FailArm()
    {
        if (m_prule)
        {
            m_prule->iErrno = 0;
        }
    }
    int Failed() const { return m_prule ? m_prule->iFailed.load() : 0; }
    FailArm(const FailArm &) = delete;
    FailArm &operator=(const FailArm &) = delete;

private:
    FailRule *m_prule;
};

template <class Fn> Fn RealCall(const char *a_szName)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, a_szName));
}

// The real call, unless a rule fails it.
template <class Fn, class... Args> auto CallOrFail(Fn a_pfn, FailKind a_ekind, const std::function<std::string()> &a_fnName, Args... a_args)
{
    return CallFails(a_ekind, a_fnName) ? -1 : a_pfn(a_args...);
}
} // namespace

extern "C" ssize_t write(int a_fd, const void *a_pv, size_t a_sizet)
{
    using Fn = ssize_t (*)(int, const void *, size_t);
    static Fn s_pfn = RealCall<Fn>("write");
    if (a_sizet > 8 && CallFails(FAIL_SHORTWRITE, [&]() { return OwnNameOfFd(a_fd); }))
    {
        return s_pfn(a_fd, a_pv, 8);
    }
    return CallOrFail(s_pfn, FAIL_WRITE, [&]() { return OwnNameOfFd(a_fd); }, a_fd, a_pv, a_sizet);
}

extern "C" int fdatasync(int a_fd)
{
    using Fn = int (*)(int);
    static Fn s_pfn = RealCall<Fn>("fdatasync");
    return CallOrFail(s_pfn, FAIL_FDATASYNC, [&]() { return OwnNameOfFd(a_fd); }, a_fd);
}

extern "C" int fsync(int a_fd)
{
    using Fn = int (*)(int);
    static Fn s_pfn = RealCall<Fn>("fsync");
    return CallOrFail(s_pfn, FAIL_FSYNC, [&]() { return OwnNameOfFd(a_fd); }, a_fd);
}

extern "C" int renameat2(int a_iOld, const char *a_szOld, int a_iNew, const char *a_szNew, unsigned int a_uFlags) noexcept
{
    using Fn = int (*)(int, const char *, int, const char *, unsigned int);
    static Fn s_pfn = RealCall<Fn>("renameat2");
    return CallOrFail(s_pfn, FAIL_RENAME, [&]() { return OwnName(a_szNew); }, a_iOld, a_szOld, a_iNew, a_szNew, a_uFlags);
}

extern "C" int rename(const char *a_szOld, const char *a_szNew) noexcept
{
    using Fn = int (*)(const char *, const char *);
    static Fn s_pfn = RealCall<Fn>("rename");
    return CallOrFail(s_pfn, FAIL_RENAME, [&]() { return OwnName(a_szNew); }, a_szOld, a_szNew);
}

extern "C" int unlink(const char *a_szPath) noexcept
{
    using Fn = int (*)(const char *);
    static Fn s_pfn = RealCall<Fn>("unlink");
    return CallOrFail(s_pfn, FAIL_UNLINK, [&]() { return OwnName(a_szPath); }, a_szPath);
}

extern "C" int open(const char *a_szPath, int a_iFlags, ...)
{
    using Fn = int (*)(const char *, int, ...);
    static Fn s_pfn = RealCall<Fn>("open");
    mode_t mode = 0;
    if ((a_iFlags & O_CREAT) || (a_iFlags & O_TMPFILE) == O_TMPFILE)
    {
        va_list va;
        va_start(va, a_iFlags);
        mode = (mode_t)va_arg(va, int);
        va_end(va);
    }
    if ((a_iFlags & O_CREAT) && CallFails(FAIL_OPEN, [&]() { return OwnName(a_szPath); }))
    {
        return -1;
    }
    if (!(a_iFlags & O_CREAT) && gettid() == getpid() && CallFails(FAIL_OPENOLD, [&]() { return OwnName(a_szPath); }))
    {
        return -1;
    }
    return s_pfn(a_szPath, a_iFlags, mode);
}

// The block of a scanned page, a file of the transfer folder under the log
// folder, cannot be given its length (that disk is full, failing, past the
// file size limit or past the quota): the scan ends with the disk's cause
// and the folder in the message, as a destination's file says its cause,
// and the program goes on; it is not out of memory.
TEST_F(MainWindowTest, AScannedPagesBlockThatCannotBeGivenItsLengthEndsTheScanWithTheDisksCause)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    const struct
    {
        int iErrno;
        std::string strReason;
    } acase[] = {{ENOSPC, "no space left on the device"}, {EIO, strerror(EIO)}, {EFBIG, strerror(EFBIG)}, {EDQUOT, "no space left on the device"}};
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(strerror(c.iErrno));
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File("out" + std::to_string(iCase++));
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "");
        {
            // The first sheet's blocks are named after its counter.
            FailTruncateArm failtruncatearm("000000001.", c.iErrno);
            simscannerbatch.Run(1, m_vecBoxes, [&](CVellumDlg &, LogCapture &a_logcapture) {
                EXPECT_TRUE(a_logcapture.Contains("OsMemSharedAlloc failed, exiting app... "));
                EXPECT_TRUE(a_logcapture.Contains("(" + std::to_string(c.iErrno) + ", " + strerror(c.iErrno) + ")"));
            });
            EXPECT_GT(s_failtruncate.iFailed.load(), 0);
        }
        EXPECT_EQ(530, GetExitCode());
        EXPECT_TRUE(ListFolder(strDest).empty());
        ASSERT_EQ(1u, m_vecBoxes.size());
        const std::string &strBox = m_vecBoxes[0];
        EXPECT_EQ(0u, strBox.find("Unable to complete the batch.\n\nMake sure the scanner is still connected and the destination folder is still valid."))
            << strBox;
        const std::string strReason = "\nReason: the transfer folder could not take the image: ";
        const size_t posReason = strBox.find(strReason);
        ASSERT_NE(posReason, std::string::npos) << strBox;
        const std::string strLine = strBox.substr(posReason + 1, strBox.find('\n', posReason + 1) - posReason - 1);
        const std::string strEnd = "/tmp (" + c.strReason + ")";
        ASSERT_GE(strLine.size(), strEnd.size()) << strLine;
        EXPECT_EQ(strLine.substr(strLine.size() - strEnd.size()), strEnd) << strLine;
        EXPECT_NE(strBox.find("\nNo file of this batch was saved.\nSheet to feed next: 1 "), std::string::npos) << strBox;
        EXPECT_EQ(GetExitReport(), strBox);
    }
}

// A folder chosen for an unprocessed batch that holds files, or that cannot
// be made under a read-only mount: each refusal names the folder and its
// cause.
TEST_F(MainWindowTest, AnUnprocessedBatchsRefusedFolderIsNamedWithItsCause)
{
    ENTER_PRIVATE_MOUNTS();
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    const std::string strFull = tempdir.File("notempty");
    ASSERT_EQ(mkdir(strFull.c_str(), 0755), 0);
    std::ofstream(strFull + "/keep.txt") << "kept";
    const std::string strMount = tempdir.File("ro");
    ASSERT_EQ(mkdir(strMount.c_str(), 0755), 0);
    TmpfsMount tmpfsmount(strMount, 1 << 20, true);
    const struct
    {
        std::string strDest;
        const char *szBox;
        const char *szReason;
        int32_t i32Code;
    } acase[] = {
        {strFull, "Unable to start the batch.\n\nUnable to create the destination folder or it is not empty.", "Reason: the folder is not empty", 703},
        {strMount + "/batch", "Unable to start the batch.\n\nUnable to create the destination folder.", "Reason: read-only file system", 702},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.strDest);
        m_vecBoxes.clear();
        simscannerbatch.Set(c.strDest, BATCHDLG_FORMAT_UNPROCESSED, "");
        simscannerbatch.Run(1, m_vecBoxes, [&](CVellumDlg &, LogCapture &a_logcapture) {
            ASSERT_EQ(1u, m_vecBoxes.size());
            EXPECT_EQ(0u, m_vecBoxes[0].find(c.szBox)) << m_vecBoxes[0];
            EXPECT_NE(m_vecBoxes[0].find(c_szFolderLine + c.strDest + "\n"), std::string::npos) << m_vecBoxes[0];
            EXPECT_NE(m_vecBoxes[0].find(c.szReason), std::string::npos) << m_vecBoxes[0];
            EXPECT_FALSE(a_logcapture.Contains("start scanning:"));
        });
        EXPECT_EQ(c.i32Code, GetExitCode());
    }
    EXPECT_EQ(ListFolder(strFull), std::vector<std::string>{"keep.txt"});
}

namespace
{
// Runs the program unattended with a_vecArgs in this test's environment;
// its standard error goes to *a_pstrStderr. Answers the process status. A
// run that has not ended within a minute is killed and fails the test with
// its command line, and the case starts no further run.
int RunProgram(const std::vector<std::string> &a_vecArgs, std::string *a_pstrStderr)
{
    std::string strCommand = "export QT_QPA_PLATFORM=offscreen; exec " + ShellQuote(VELLUM_PROGRAM);
    for (const std::string &str : a_vecArgs)
    {
        strCommand += " " + ShellQuote(str);
    }
    // Its standard error alone into the output.
    strCommand += " 2>&1 >/dev/null";
    if (!apptest::RunMayStart(strCommand))
    {
        return -1;
    }
    const int iStatus = RunShell(strCommand, a_pstrStderr, apptest::kRunLimitS);
    if (iStatus == kRunShellTimedOut)
    {
        apptest::RunHung(strCommand);
    }
    return iStatus;
}

// A binary PPM page of a_iWidth x a_iHeight: soft colour gradients.
std::string PpmPage(int a_iWidth, int a_iHeight, int a_iSeed)
{
    std::string str = "P6\n" + std::to_string(a_iWidth) + " " + std::to_string(a_iHeight) + "\n255\n";
    for (int y = 0; y < a_iHeight; y++)
    {
        for (int x = 0; x < a_iWidth; x++)
        {
            str.push_back((char)((x + a_iSeed) & 0xFF));
            str.push_back((char)((y * 2 + a_iSeed) & 0xFF));
            str.push_back((char)(((x + y) / 2) & 0xFF));
        }
    }
    return str;
}

// The unit and the densities of a JFIF segment at the start of a file.
std::string JfifDensity(const std::string &a_strFile)
{
    const std::string str = ReadWholeFile(a_strFile);
    if (str.size() < 18 || str.compare(6, 5, std::string("JFIF\0", 5)) != 0)
    {
        return "no JFIF segment";
    }
    const auto u16 = [&](size_t a_sizet) { return std::to_string(((unsigned)(uint8_t)str[a_sizet] << 8) | (uint8_t)str[a_sizet + 1]); };
    return "unit " + std::to_string((unsigned)(uint8_t)str[13]) + ", " + u16(14) + ":" + u16(16);
}
} // namespace

// A batch kept "Unprocessed" from a scanner that sends JPEG is processed
// later from the command line, every page saved: the simulated scanner's own
// JPEGs say its resolution in their JFIF segment, as a scanner's do; JPEGs of
// a scanner that gives no unit there (density 1:1) take their reports'
// resolution, and so do those of one that writes its resolution in whole dots
// a centimetre (118 for 300 dpi, 236 for 600). A density that disagrees with
// the report still refuses the image.
TEST_F(MainWindowTest, ABatchKeptUnprocessedFromAScannerThatSendsJpegIsProcessedLater)
{
    TempDir tempdir;
    // The scanner's configuration package where the unattended run finds it.
    const char *szAppData = getenv("VPL_APPDATADIR");
    ASSERT_NE(szAppData, nullptr);
    const std::string strPackages = std::string(szAppData) + "/vpl_vexor/vellum_files/packages";
    ASSERT_EQ(RunShell("mkdir -p '" + strPackages + "' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strPackages + "/'"), 0);
    enum EPages
    {
        PAGES_PPM,      // pages the scanner compresses itself
        PAGES_JPEG,     // the sample batch's JPEGs as they are: 300 dpi
        PAGES_JPEGUNIT  // the same with the case's unit and density
    };
    const struct
    {
        const char *szName;
        EPages epages;
        const char *szConf;
        const char *szKept;  // the kept image's JFIF segment
        const char *szExif;  // and as exiftool reads it
        int iExitCode;       // of the later run
        const char *szTiff;  // in tiffinfo of every page saved
        uint8_t u8Unit;      // PAGES_JPEGUNIT's JFIF segment
        uint16_t u16Density;
    } acase[] = {
        {"the scanner's own JPEGs", PAGES_PPM, "compression=jpeg\ndpi=150\n", "unit 1, 150:150", "inches\n150\n", 0, "Resolution: 150, 150 pixels/inch", 0, 0},
        {"JPEGs without a unit", PAGES_JPEGUNIT, "compression=jpeg\n", "unit 0, 1:1", "None\n1\n", 0, "Resolution: 300, 300 pixels/inch", 0, 1},
        {"JPEGs whose density disagrees", PAGES_JPEG, "compression=jpeg\ndpi=150\n", "unit 1, 300:300", "inches\n300\n", 530, nullptr, 0, 0},
        {"JPEGs in dots a centimetre", PAGES_JPEGUNIT, "compression=jpeg\n", "unit 2, 118:118", "cm\n118\n", 0, "Resolution: 300, 300 pixels/inch", 2, 118},
        {"JPEGs in dots a centimetre at 600 dpi", PAGES_JPEGUNIT, "compression=jpeg\ndpi=600\n", "unit 2, 236:236", "cm\n236\n", 0,
         "Resolution: 600, 600 pixels/inch", 2, 236},
        {"JPEGs in dots a centimetre that disagree", PAGES_JPEGUNIT, "compression=jpeg\ndpi=600\n", "unit 2, 118:118", "cm\n118\n", 530, nullptr, 2, 118},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strCase = tempdir.File("case" + std::to_string(iCase++));
        SimScannerBatch simscannerbatch(strCase, AppDataIni() + "/const.ini");
        // One duplex sheet.
        ASSERT_EQ(RunShell("rm -f '" + simscannerbatch.strFeeder + "'/*"), 0);
        for (int iSide = 0; iSide < 2; iSide++)
        {
            const std::string strSample = std::string(VELLUM_SOURCE_ROOT "/samples/batch/000000001.") + (iSide ? "B" : "A") + ".jpg";
            std::string strPage = c.epages == PAGES_PPM ? PpmPage(300, 200, iSide * 40) : ReadWholeFile(strSample);
            if (c.epages == PAGES_JPEGUNIT)
            {
                ASSERT_GE(strPage.size(), 18u);
                strPage[13] = (char)c.u8Unit;
                strPage[14] = strPage[16] = (char)(c.u16Density >> 8);
                strPage[15] = strPage[17] = (char)(c.u16Density & 0xFF);
            }
            std::ofstream(simscannerbatch.strFeeder + "/page" + std::to_string(iSide) + (c.epages == PAGES_PPM ? ".ppm" : ".jpg"), std::ios::binary)
                << strPage;
        }
        const std::string strKept = strCase + "/kept";
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, c.szConf);
        simscannerbatch.Run(1, m_vecBoxes, [&](CVellumDlg &, LogCapture &) { EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front(); });
        ASSERT_EQ(0, GetExitCode());
        ASSERT_EQ(ReadWholeFile(strKept + "/_files.txt"), "000000001.A.jpg\r\n000000001.B.jpg\r\n");
        EXPECT_EQ(JfifDensity(strKept + "/000000001.A.jpg"), c.szKept);
        std::string strExif;
        if (NeedTool("exiftool", "libimage-exiftool-perl"))
        {
            EXPECT_EQ(RunTool("exiftool -s3 -JFIF:ResolutionUnit -JFIF:XResolution '" + strKept + "/000000001.A.jpg' 2>&1", &strExif), 0);
            EXPECT_EQ(strExif, c.szExif);
        }

        // Processed later, unattended.
        const std::string strDest = strCase + "/processed";
        std::string strStderr;
        const int iStatus = RunProgram({"-sf", strKept, "-df", strDest}, &strStderr);
        EXPECT_EQ(iStatus, ExitStatusFromCode(c.iExitCode)) << strStderr;
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
        if (c.iExitCode == 0)
        {
            ASSERT_EQ(vecFiles.size(), 2u) << strStderr;
            for (const std::string &str : vecFiles)
            {
                SCOPED_TRACE(str);
                std::string strInfo;
                if (NeedTool("tiffinfo", "libtiff-tools"))
                {
                    EXPECT_EQ(RunTool("tiffinfo -D '" + strDest + "/" + str + "' 2>&1", &strInfo), 0) << strInfo;
                    EXPECT_NE(strInfo.find(c.szTiff), std::string::npos) << strInfo;
                }
            }
        }
        else
        {
            EXPECT_TRUE(vecFiles.empty());
            EXPECT_NE(strStderr.find("the image's report does not match the image file: " + strKept + "/000000001.A.jpg"), std::string::npos)
                << strStderr;
        }
    }
}

// An empty feeder says so, and the counter on screen starts again at the
// start of a batch, also one that does not start.
TEST_F(MainWindowTest, AnEmptyFeederSaysNoPaperAndTheCounterStartsAgain)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    simscannerbatch.Set(tempdir.File("out"), BATCHDLG_FORMAT_PROPHOTO, "faults=1:nopaper\n");
    simscannerbatch.Run(
        1, m_vecBoxes,
        [&](CVellumDlg &a_dlg, LogCapture &) {
            ASSERT_EQ(1u, m_vecBoxes.size());
            EXPECT_EQ(m_vecBoxes[0], "No paper found in the scanner.\n\nPlease insert paper and rescan.");
            EXPECT_EQ(a_dlg.GetDlgItemText(IDC_TOTAL), "Total: 0");
            EXPECT_EQ(a_dlg.GetDlgItemText(IDC_NAME), "");
        },
        [](CVellumDlg &a_dlg) {
            // What an earlier batch left on screen.
            a_dlg.SetDlgItemText(IDC_TOTAL, "Total: 6");
            a_dlg.SetDlgItemText(IDC_NAME, "img20260101T000000_000000003B.tif");
        });
    EXPECT_EQ(512, GetExitCode());
    EXPECT_TRUE(ListFolder(tempdir.File("out")).empty());
}

// A folder batch runs to its end whatever is pressed: Stop is not offered
// while it runs.
TEST_F(MainWindowTest, StopIsNotOfferedWhileAFolderBatchRuns)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 6, 1);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    bool blChecked = false;
    RunWindow(
        dlg,
        [&]() {
            // The start is done when the command returns; the batch can end
            // only later, in the pump.
            dlg.SendCommand(IDC_START);
            ASSERT_TRUE(dlg.IsScanning());
            EXPECT_FALSE(dlg.GetToolBar().IsButtonEnabled(IDC_STOP));
            EXPECT_FALSE(dlg.GetMenu()->IsItemEnabled(IDM_STOP));
            EXPECT_FALSE(dlg.GetToolBar().IsButtonEnabled(IDC_START));
            blChecked = true;
        },
        [&]() { return batchwindow.logcapture.Count("ImageEnd - session ended") == 1 && !dlg.IsScanning(); });
    EXPECT_TRUE(blChecked);
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    EXPECT_EQ(ListFolder(strDest).size(), 6u);
}

// A source folder that the batch's start refuses (501), here for an image
// its list names that is missing, names its cause in the window's box as
// on standard error; the log and the run's report have the box's lines.
TEST_F(MainWindowTest, ASourceFolderRefusedAtTheStartNamesItsCauseInTheBox)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 4, 0);
    const std::string strMissing = tempdir.File("unprocessed") + "/000000002.A.tif";
    ASSERT_EQ(unlink(strMissing.c_str()), 0);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); }, [&]() { return !m_vecBoxes.empty() && !dlg.IsScanning(); });
    ASSERT_EQ(m_vecBoxes.size(), 1u);
    const std::string strReason = "Reason: the image file is missing: " + strMissing;
    EXPECT_EQ(m_vecBoxes[0], "Unable to start the batch.\n\nMake sure the source folder is valid.\n\n" + strReason);
    EXPECT_EQ(GetExitReport(), m_vecBoxes[0]);
    EXPECT_EQ(GetExitCode(), 501);
    EXPECT_TRUE(batchwindow.logcapture.Contains("batch end: " + strReason));
    EXPECT_TRUE(ListFolder(strDest).empty());
}

// Closing the window during a batch (Escape, the close box or Alt+F4, the end
// of the session) does what Stop does, then closes: no further page is taken,
// every page already taken is saved, and the run's report says the last file
// saved and where to go on. A folder batch reads no further image.
TEST_F(MainWindowTest, ClosingDuringABatchSavesEveryPageTakenAndSaysWhereToGoOn)
{
    enum Close
    {
        ESCAPE,
        CLOSEBOX,
        SESSIONEND
    };
    const struct
    {
        const char *szName;
        bool blScanner;
        Close close;
        int32_t i32Code;
    } acase[] = {
        // Sheets were left in the feeder: the batch is not whole.
        {"scanner, Escape", true, ESCAPE, 540},
        {"scanner, close box", true, CLOSEBOX, 540},
        {"scanner, end of the session", true, SESSIONEND, 540},
        {"folder, Escape", false, ESCAPE, 540},
        {"folder, end of the session", false, SESSIONEND, 540},
    };
    const int iFolderImages = 40;
    TempDir tempdir;
    int iCase = 0;
    bool blFolderMade = false;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File("out" + std::to_string(iCase++));
        std::unique_ptr<SimScannerBatch> psimscannerbatch;
        if (c.blScanner)
        {
            // A hundred duplex sheets: far more than the pipeline holds.
            psimscannerbatch = ScannerBatchWithoutThumbnails(tempdir, strDest, "sheets=100\n");
        }
        else if (!blFolderMade)
        {
            RememberBatch(tempdir, strDest, iFolderImages, 0);
            blFolderMade = true;
        }
        else
        {
            CVellumDlg dlgSetUp(nullptr);
            ASSERT_TRUE(WriteRegistryString("DestFolder", strDest.c_str()));
        }
        // The session's end reaches the main window through the application.
        struct TestApp : CWinApp
        {
        } app;
        CVellumDlg dlg(nullptr);
        app.m_pMainWnd = &dlg;
        UiInstallEndSession();
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, c.blScanner ? psimscannerbatch->strModels : BatchWindow::MakeModels(tempdir));
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        QTimer timer;
        bool blStarted = false;
        bool blClosed = false;
        QObject::connect(&timer, &QTimer::timeout, [&]() {
            if (!blStarted)
            {
                blStarted = true;
                dlg.SendCommand(IDC_START);
                return;
            }
            // Mid-batch: three pages are on screen, the feeder or the folder
            // has many more.
            if (blClosed || !logcapture.Contains("Got image: 3"))
            {
                return;
            }
            blClosed = true;
            timer.stop();
            switch (c.close)
            {
            case ESCAPE:
                static_cast<QDialog *>(dlg.GetWidget())->reject();
                break;
            case CLOSEBOX:
                dlg.GetWidget()->close();
                break;
            case SESSIONEND:
                raise(SIGTERM);
                break;
            }
        });
        timer.start(20);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        app.m_pMainWnd = nullptr;
        MessageBoxEndAll(false);
        ASSERT_TRUE(blClosed);
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(c.i32Code, GetExitCode());
        // Every page taken from the feeder or read from the folder is saved,
        // whole, under its final name; the batch did not run to its end.
        const size_t sizetTaken = logcapture.Count(c.blScanner ? "Image info (memory" : "batch - read image");
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
        EXPECT_EQ(vecFiles.size(), sizetTaken);
        ASSERT_FALSE(vecFiles.empty());
        EXPECT_LT(vecFiles.size(), c.blScanner ? 200u : (size_t)iFolderImages);
        // The report (standard error) and the log: the last file saved and
        // where to go on.
        const std::string strReport = GetExitReport();
        EXPECT_EQ(0u, strReport.find("The batch was stopped because the program was closed.\n\n")) << strReport;
        EXPECT_NE(strReport.find(c_szFolderLine + strDest + "\n"), std::string::npos) << strReport;
        EXPECT_NE(strReport.find("Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strReport;
        EXPECT_TRUE(logcapture.Contains("batch end: Last file saved: " + vecFiles.back()));
        if (c.blScanner)
        {
            EXPECT_TRUE(logcapture.Contains("call MSG_STOPFEEDER"));
            // The scanner delivers the sheet in hand whole: two images a sheet.
            EXPECT_EQ(vecFiles.size() % 2, 0u);
            EXPECT_NE(strReport.find("Sheet to feed next: " + std::to_string(vecFiles.size() / 2 + 1) + " "), std::string::npos) << strReport;
        }
        else
        {
            EXPECT_NE(strReport.find("Image to go on from: " + std::to_string(vecFiles.size() + 1) + " "), std::string::npos) << strReport;
        }
        // The counter of the first page not saved (the batch started at 1).
        EXPECT_NE(strReport.find("Starting value to go on with: " + std::to_string(vecFiles.size() / 2 + 1) + " "), std::string::npos) << strReport;
        EXPECT_EQ(dlg.GetBatchDlg()->GetStartingValue(), (int32_t)vecFiles.size() / 2 + 1);
    }
}

namespace
{
bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

// A page held while a_strHold exists is let come a minute after the scanner
// began to hold it (a_strHold + ".held" appeared), should the test's own step
// never let it come: a window that does not answer then ends the test, which
// LetCome() says.
class HoldWatch
{
public:
    explicit HoldWatch(std::string a_strHold) : m_strHold(std::move(a_strHold)), m_thread([this]() { Watch(); }) {}
    ~HoldWatch() { End(); }
    HoldWatch(const HoldWatch &) = delete;
    HoldWatch &operator=(const HoldWatch &) = delete;
    void End()
    {
        m_blDone = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    bool LetCome() const { return m_blLetCome; }

private:
    void Watch()
    {
        WaitFor([&]() { return m_blDone.load() || Exists(m_strHold + ".held"); }, 600000);
        if (!WaitFor([&]() { return m_blDone.load() || !Exists(m_strHold); }, 60000))
        {
            m_blLetCome = true;
            unlink(m_strHold.c_str());
        }
    }

    const std::string m_strHold;
    std::atomic<bool> m_blDone{false};
    std::atomic<bool> m_blLetCome{false};
    // Last: it starts once the rest is made.
    std::thread m_thread;
};

// The simulated scanner with ten duplex sheets, whose front of sheet 3 stops
// coming in its first block while a_strHold exists: a scanner that stops
// answering in the middle of a page. (Its pages come from the feeder: the
// SANE test backend's reader thread sets SIGTERM back to its default for the
// whole process.)
// The simulated scanner's settings for a batch with a held request, and no
// thumbnails.
void ConfHeldScanner(const SimScannerBatch &a_simscannerbatch, const std::string &a_strConf)
{
    std::ofstream(a_simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc) << a_strConf;
    CVellumDlg dlgSetUp(nullptr);
    ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
}

void HoldSheetThree(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    ConfHeldScanner(a_simscannerbatch,
                    "feeder=" + a_simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nsheets=10\nfaults=3:hold\nholdfile=" + a_strHold + "\n");
}

// The pages before the held one: sheets 1 and 2, both sides.
const size_t c_sizetPagesBeforeHold = 4;
} // namespace

// Stop while the scanner does not answer a request: the window takes the
// stop at once and goes on answering its messages while the request is held
// (a page's first block, or the request to stop feeding itself, which the
// pipeline's thread sends, where a request can be given up); when the scanner
// answers, the sheet in hand comes whole, the feeder takes no sheet after it
// and the batch ends with every page taken saved. Should the window wait for
// the scanner, the request is let come after a minute and the test fails.
TEST_F(MainWindowTest, StopWhileTheScannerHoldsARequestKeepsTheWindowAnsweringAndTheBatchEndsWhenItAnswers)
{
    const struct
    {
        const char *szName;
        const char *szHold; // the scanner's settings of the hold
        bool blStopWhileHeld;
    } acase[] = {
        // Stop once the page is held and the pages before it are shown.
        {"a page", "sheets=10\nfaults=3:hold\n", true},
        // Stop once every slot holds a page the scanner sent and the
        // pipeline waits for the window: no request is in progress.
        {"the stop", "sheets=10\nholdat=stopfeeder\n", false},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        TempDir tempdir;
        const std::string strDest = tempdir.File("out");
        const std::string strHold = tempdir.File("hold" + std::to_string(iCase++));
        SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "");
        ConfHeldScanner(simscannerbatch,
                        "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\n" + c.szHold + "holdfile=" + strHold + "\n");
        std::ofstream(strHold) << "held\n";
        HoldWatch holdwatch(strHold);
        bool blStopTakenWhileHeld = false;
        bool blAnsweredWhileHeld = false;
        std::string strStatusWhileHeld;
        std::string strStatusAtEnd;
        CVellumDlg dlg(nullptr);
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels);
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        int iPhase = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&]() {
            switch (iPhase)
            {
            case 0:
                dlg.GetBatchDlg()->SetStartingValue(1);
                dlg.SendCommand(IDC_START);
                iPhase = 1;
                break;
            case 1:
                if (c.blStopWhileHeld ? Exists(strHold + ".held") && logcapture.Contains("Got image: " + std::to_string(c_sizetPagesBeforeHold))
                                      : WaitFor([&]() { return logcapture.Count("Input Queue - slot") > 0 && logcapture.Count(" now HAVEIMAGE") >= QUEUE_SLOTS; }))
                {
                    dlg.SendCommand(IDC_STOP);
                    blStopTakenWhileHeld = !c.blStopWhileHeld || (Exists(strHold) && !holdwatch.LetCome());
                    EXPECT_FALSE(dlg.GetMenu()->IsItemEnabled(IDM_STOP));
                    strStatusWhileHeld = dlg.GetDlgItemText(IDC_NAME);
                    iPhase = 2;
                }
                break;
            case 2:
                if (Exists(strHold + ".held"))
                {
                    // A message through the window's loop and its filter.
                    dlg.PostMessage(WM_COMMAND, IDC_STOP);
                    iPhase = 3;
                }
                break;
            case 3:
                if (logcapture.Contains("Already stopping"))
                {
                    blAnsweredWhileHeld = Exists(strHold) && !holdwatch.LetCome();
                    unlink(strHold.c_str());
                    iPhase = 4;
                }
                break;
            default:
                if (logcapture.Count("ImageEnd - session ended") >= 1 && !dlg.IsScanning())
                {
                    strStatusAtEnd = dlg.GetDlgItemText(IDC_NAME);
                    timer.stop();
                    dlg.EndDialog(IDOK);
                }
                break;
            }
        });
        timer.start(20);
        EXPECT_EQ(dlg.DoModal(), IDOK);
        holdwatch.End();
        EXPECT_FALSE(holdwatch.LetCome());
        EXPECT_TRUE(blStopTakenWhileHeld);
        EXPECT_TRUE(blAnsweredWhileHeld);
        // After Stop the status line says what the window waits for, and
        // how long a close would wait; at the batch's end, the last file.
        EXPECT_EQ(strStatusWhileHeld, "Stopping: waiting for the scanner to send the sheet in it (a close waits at most 70 more seconds for it)");
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(0, GetExitCode());
        EXPECT_TRUE(logcapture.Contains("call MSG_STOPFEEDER"));
        // Every page taken is saved, whole; the sheet in hand came whole after
        // the stop, and the feeder took no sheet after it.
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
        EXPECT_EQ(vecFiles.size(), logcapture.Count("Image info (memory"));
        if (c.blStopWhileHeld)
        {
            EXPECT_EQ(vecFiles.size(), c_sizetPagesBeforeHold + 2);
        }
        else
        {
            EXPECT_EQ(vecFiles.size() % 2, 0u);
            EXPECT_LT(vecFiles.size(), 20u);
        }
        std::vector<std::string> vecSorted = vecFiles;
        std::sort(vecSorted.begin(), vecSorted.end());
        ASSERT_FALSE(vecSorted.empty());
        EXPECT_EQ(strStatusAtEnd.substr(strStatusAtEnd.rfind('/') + 1), vecSorted.back()) << strStatusAtEnd;
    }
}

namespace
{
// The window's part of a test whose scanner stops answering, in its own
// process: the main window runs, a_fnStep is called every 20 ms from its loop
// (with the log) until it answers true; the window ends as the step has it
// end (a close, or SIGTERM from the test, which reaches the window through
// the application). Then the program ends as its main function ends it.
// a_blThreadLeftOrNot: the program may also end with no thread left in the
// scanner (a scanner that answered in the end), as its main function ends it.
[[noreturn]] void RunWindowToTheProgramsEnd(const SimScannerBatch &a_simscannerbatch, const std::function<bool(CVellumDlg &, LogCapture &)> &a_fnStep,
                                            bool a_blThreadLeftOrNot = false)
{
    CWinApp winapp;
    UiInstallEndSession();
    {
        CVellumDlg dlg(nullptr);
        winapp.m_pMainWnd = &dlg;
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, a_simscannerbatch.strModels);
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&]() {
            if (a_fnStep(dlg, logcapture))
            {
                timer.stop();
            }
        });
        timer.start(20);
        dlg.DoModal();
        winapp.m_pMainWnd = nullptr;
        // The test's log goes before the window, as the platform's would: a
        // request the window gave up as it went (its release) may still be
        // answered, and its thread logs nothing from here on.
        CTwainInterface::PlatformStopping();
    }
    const int iStatus = WriteExitReport(GetExitCode());
    CTwainInterface::EndProcessIfThreadLeft(iStatus);
    if (a_blThreadLeftOrNot)
    {
        fflush(stderr);
        _exit(iStatus);
    }
    fprintf(stderr, "the program ended with no thread left in the scanner\n");
    fflush(stderr);
    _exit(77);
}

// A test whose scanner holds a page for ever: the main window scans the batch
// from its counter 1; once the scanner holds its page after a_sizetShown
// images were shown, a_fnClose closes it.
[[noreturn]] void RunHeldWindowToTheProgramsEnd(const std::string &a_strFolder, const SimScannerBatch &a_simscannerbatch, size_t a_sizetShown,
                                                const std::function<void(CVellumDlg &)> &a_fnClose)
{
    bool blStarted = false;
    RunWindowToTheProgramsEnd(a_simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        if (!blStarted)
        {
            blStarted = true;
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            a_dlg.SendCommand(IDC_START);
            return false;
        }
        if (!Exists(a_strFolder + "/hold.held") || !a_logcapture.Contains("Got image: " + std::to_string(a_sizetShown)))
        {
            return false;
        }
        a_fnClose(a_dlg);
        return true;
    });
}

// The test's part: the window's process ends by itself within a_iLimitMs,
// with the status of the exit code a_i32Code; *a_pstrOut, its standard
// error.
void ExpectTheHeldWindowEnds(SelfTest &a_selftest, int a_iLimitMs, const std::string &a_strStderr, std::string *a_pstrOut, int32_t a_i32Code)
{
    const bool blInTime = a_selftest.Wait(a_iLimitMs);
    *a_pstrOut = ReadWholeFile(a_strStderr);
    const std::string &strOut = *a_pstrOut;
    const int iStatus = a_selftest.Status();
    EXPECT_TRUE(blInTime) << strOut;
    ASSERT_TRUE(WIFEXITED(iStatus)) << (WIFSIGNALED(iStatus) ? "signal " + std::to_string(WTERMSIG(iStatus)) + "\n" : std::string()) << strOut;
    EXPECT_EQ(WEXITSTATUS(iStatus), ExitStatusFromCode(a_i32Code)) << strOut;
}

// ... with the status of a batch not finished (540).
void ExpectTheHeldWindowEndsNotFinished(SelfTest &a_selftest, int a_iLimitMs, const std::string &a_strStderr, std::string *a_pstrOut)
{
    ExpectTheHeldWindowEnds(a_selftest, a_iLimitMs, a_strStderr, a_pstrOut, 540);
}

// A case's name of two words, as "capset_escape".
std::string PairName(const ::testing::TestParamInfo<std::tuple<const char *, const char *>> &a_info)
{
    return std::string(std::get<0>(a_info.param)) + "_" + std::get<1>(a_info.param);
}

// A window's part (a_szWindowTest) that a request the scanner holds for ever
// keeps waiting, in a process of its own with a_vecstrEnv and
// VELLUM_HELD_DIR: it writes its checks to "ready" (a_strReady) and is closed
// as a_strClose says (SIGTERM by the test, or a_fnClose's close, given the
// folder, once it is ready). The request is given up, not answered, and the
// program ends within a_iLimitMs having saved nothing: a start cut short says
// that the batch did not begin, where to go on and 540; Batch... says nothing
// and ends with 0.
void ExpectTheClosedHeldWindowEnds(const char *a_szWindowTest, std::vector<std::string> a_vecstrEnv, const std::string &a_strReady,
                                   const std::string &a_strClose, int a_iLimitMs, bool a_blStart,
                                   const std::function<void(const std::string &)> &a_fnClose = nullptr)
{
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(tempdir.File("hold")) << "held for ever\n";
    a_vecstrEnv.push_back("VELLUM_HELD_DIR=" + tempdir.Path());
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start(a_szWindowTest, a_vecstrEnv, strStderr));
    // (No checks to wait for: the window's part closes itself, or the
    // scanner's hold sends the signal.)
    if (!a_strReady.empty())
    {
        EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
        ASSERT_FALSE(selftest.Ended() && !Exists(tempdir.File("ready"))) << ReadWholeFile(strStderr);
        EXPECT_EQ(ReadWholeFile(tempdir.File("ready")), a_strReady);
    }
    if (a_strClose == "sigterm")
    {
        kill(selftest.Pid(), SIGTERM);
    }
    if (a_fnClose)
    {
        a_fnClose(tempdir.Path());
    }
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEnds(selftest, a_iLimitMs, strStderr, &strOut, a_blStart ? 540 : 0));
    EXPECT_EQ(strOut.find("the program ended with no thread left in the scanner"), std::string::npos) << strOut;
    EXPECT_TRUE(ListFolder(tempdir.File("out")).empty()) << strOut;
    if (a_blStart)
    {
        EXPECT_NE(strOut.find("vellum: The batch was stopped because the program was closed.\n"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("vellum: No file of this batch was saved.\n"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("vellum: Sheet to feed next: 1 "), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("vellum: Starting value to go on with: 1 "), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("vellum: exit code 540 "), std::string::npos) << strOut;
    }
    else
    {
        EXPECT_EQ(strOut.find("vellum: "), std::string::npos) << strOut;
    }
}

// The close of a window's part as VELLUM_HELD_CLOSE names it: Escape, the
// close box, Stop and then Escape, or SIGTERM (the test's; the window's part
// only says it is ready for it).
void CloseHeldWindow(CVellumDlg &a_dlg, const std::string &a_strFolder, const std::string &a_strClose)
{
    std::ofstream(a_strFolder + "/ready") << "ready\n";
    if (a_strClose == "stopescape")
    {
        a_dlg.SendCommand(IDC_STOP);
    }
    if (a_strClose == "escape" || a_strClose == "stopescape")
    {
        static_cast<QDialog *>(a_dlg.GetWidget())->reject();
    }
    else if (a_strClose == "closebox")
    {
        a_dlg.GetWidget()->close();
    }
}
} // namespace

// The program as people end it while the scanner holds a page and never
// sends it: Escape, the close box and SIGTERM. The program waits its stated
// time for the page (70 s, 60 s at the end of a session) and then ends, before
// the 90 s a session manager leaves a program after SIGTERM, with every page
// before the held one saved, and says which page was not received, the last
// file saved and the sheet to feed next, with the code of a batch not
// finished. Stop pressed before the close changes nothing of that: sheets
// the scanner had taken may not be saved, and the report says where to go
// on. Each runs in a process of its own (this program again, running the
// window's part below), since the scanner's thread stays held.
class HeldPageTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(HeldPageTest, ClosingWhileTheScannerHoldsAPageForEverEndsTheProgramWithThePagesBeforeItSaved)
{
    const std::string strClose = GetParam();
    TempDir tempdir;
    const std::string strHold = tempdir.File("hold");
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(strHold) << "held for ever\n";
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_HeldPageWindow", {"VELLUM_HELD_DIR=" + tempdir.Path(), "VELLUM_HELD_CLOSE=" + strClose}, strStderr));
    // The pages before the held one are on screen and the page is held (for
    // SIGTERM: the window's part is ready for it).
    EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended()) << ReadWholeFile(strStderr);
    if (strClose == "sigterm")
    {
        kill(selftest.Pid(), SIGTERM);
    }
    // Ended before the session manager's 90 s.
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEndsNotFinished(selftest, 89000, strStderr, &strOut));
    // Every page before the held one is saved, whole.
    const std::string strDest = tempdir.File("out");
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
    ASSERT_EQ(vecFiles.size(), c_sizetPagesBeforeHold) << strOut;
    // Every page the scanner had sent is saved; only the one in transfer is
    // missing, and the note says so.
    EXPECT_NE(strOut.find("vellum: The program was closed while the scanner was sending a page; every page it had sent before is saved.\n"),
              std::string::npos)
        << strOut;
    EXPECT_EQ(strOut.find("before every page the batch had taken was saved"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: Page not received: sheet 3, its front"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: Sheet to feed next: 3 "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: exit code 540 "), std::string::npos) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldPageTest, ::testing::Values("escape", "closebox", "sigterm", "stopescape"));

// The window's part of HeldPageTest, in its own process: a batch whose third
// sheet the scanner holds for ever, closed as VELLUM_HELD_CLOSE says, then
// the end of the program as its main function ends it.
TEST_F(MainWindowTest, DISABLED_HeldPageWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szClose)
    {
        GTEST_SKIP() << "run by HeldPageTest";
    }
    const std::string strFolder = szFolder;
    const std::string strClose = szClose;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    HoldSheetThree(simscannerbatch, strFolder + "/hold");
    RunHeldWindowToTheProgramsEnd(strFolder, simscannerbatch, c_sizetPagesBeforeHold,
                                  [&](CVellumDlg &a_dlg) { CloseHeldWindow(a_dlg, strFolder, strClose); });
}

namespace
{
// The simulated scanner's three duplex sheets, whose release after the
// last page (MSG_DISABLEDS, once it said it had no more images) does not
// come while a_strHold exists.
void HoldTheRelease(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    ConfHeldScanner(a_simscannerbatch, "feeder=" + a_simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nholdat=disableds\nholdfile=" + a_strHold + "\n");
}

const size_t c_sizetPagesOfThreeSheets = 6;
} // namespace

// The program as people end it once the scanner said it had no more pages
// and every page is saved, while the scanner never answers its release:
// Escape, the close box and SIGTERM. The batch ran to its end: the program
// ends within its limit with the six pages saved, reports nothing to go on
// from and exits 0. Each runs in a process of its own (this program again,
// running the window's part below), since the scanner's thread stays held.
class HeldReleaseTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(HeldReleaseTest, ClosingWhileTheScannerIsReleasedAfterItsLastPageEndsAWholeBatch)
{
    const std::string strClose = GetParam();
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(tempdir.File("hold")) << "held for ever\n";
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_HeldReleaseWindow", {"VELLUM_HELD_DIR=" + tempdir.Path(), "VELLUM_HELD_CLOSE=" + strClose}, strStderr));
    EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended()) << ReadWholeFile(strStderr);
    if (strClose == "sigterm")
    {
        kill(selftest.Pid(), SIGTERM);
    }
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEnds(selftest, 89000, strStderr, &strOut, 0));
    const std::string strDest = tempdir.File("out");
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
    EXPECT_EQ(vecFiles.size(), c_sizetPagesOfThreeSheets) << strOut;
    // Nothing for the operator: no sheet to feed, no page missing, no code.
    EXPECT_EQ(strOut.find("vellum: "), std::string::npos) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldReleaseTest, ::testing::Values("escape", "closebox", "sigterm"));

// The window's part of HeldReleaseTest, in its own process: a batch of three
// sheets whose release the scanner holds for ever, closed as
// VELLUM_HELD_CLOSE says once the six pages are shown, then the end of the
// program as its main function ends it.
TEST_F(MainWindowTest, DISABLED_HeldReleaseWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szClose)
    {
        GTEST_SKIP() << "run by HeldReleaseTest";
    }
    const std::string strFolder = szFolder;
    const std::string strClose = szClose;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    HoldTheRelease(simscannerbatch, strFolder + "/hold");
    RunHeldWindowToTheProgramsEnd(strFolder, simscannerbatch, c_sizetPagesOfThreeSheets,
                                  [&](CVellumDlg &a_dlg) { CloseHeldWindow(a_dlg, strFolder, strClose); });
}

namespace
{
// How a test closes the window during a batch: Escape, the close box, or
// SIGTERM as the end of the session sends it.
enum class Close
{
    ESCAPE,
    CLOSEBOX,
    SIGNAL
};

const struct
{
    const char *szName;
    Close close;
} c_acloses[] = {{"Escape", Close::ESCAPE}, {"close box", Close::CLOSEBOX}, {"SIGTERM", Close::SIGNAL}};

void CloseWindow(CVellumDlg &a_dlg, Close a_close)
{
    switch (a_close)
    {
    case Close::ESCAPE: static_cast<QDialog *>(a_dlg.GetWidget())->reject(); break;
    case Close::CLOSEBOX: a_dlg.GetWidget()->close(); break;
    case Close::SIGNAL: raise(SIGTERM); break;
    }
}

using HoldScanner = void (*)(const SimScannerBatch &, const std::string &);

// The simulated scanner set to save into a_strDest and to hold as a_pfnHold
// says while a_strHold exists, which is made; returns a_strHold.
std::string SetUpHeldScanner(SimScannerBatch &a_simscannerbatch, const std::string &a_strDest, const std::string &a_strHold, HoldScanner a_pfnHold)
{
    a_simscannerbatch.Set(a_strDest, BATCHDLG_FORMAT_PROPHOTO, "");
    a_pfnHold(a_simscannerbatch, a_strHold);
    std::ofstream(a_strHold) << "held\n";
    return a_strHold;
}

// The window made the program's main window, which hears the end of the
// session, with the platform's housekeeping ended before the log is caught.
struct MainWindowOf
{
    MainWindowOf(CWinApp &a_app, CVellumDlg &a_dlg)
    {
        a_app.m_pMainWnd = &a_dlg;
        UiInstallEndSession();
        EndHousekeeping();
    }
};

// One case of a close while the scanner holds a request: a simulated scanner
// of its own (case a_iCase in a_tempdir) held while strHold exists, the
// watch that lets the request come should the test never do it, the window
// as the program's main window, its log caught, and no report yet.
struct HeldClose
{
    HeldClose(const TempDir &a_tempdir, int a_iCase, HoldScanner a_pfnHold)
        : strDest(a_tempdir.File("out" + std::to_string(a_iCase))), strHold(a_tempdir.File("hold" + std::to_string(a_iCase))),
          simscannerbatch(a_tempdir.File("sim" + std::to_string(a_iCase)), AppDataIni() + "/const.ini"),
          holdwatch(SetUpHeldScanner(simscannerbatch, strDest, strHold, a_pfnHold)), dlg(nullptr), mainwindow(app, dlg), logcapture(0x85),
          cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels),
          cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum")
    {
        SetExitReport("");
    }

    // Shows the window until it ends, with a_fnStep called from its loop
    // every 20 ms; then ends it as the program does and ends the watch.
    INT_PTR Run(const std::function<void()> &a_fnStep)
    {
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, a_fnStep);
        timer.start(20);
        const INT_PTR iptrResult = dlg.DoModal();
        timer.stop();
        app.m_pMainWnd = nullptr;
        MessageBoxEndAll(false);
        holdwatch.End();
        return iptrResult;
    }

    const std::string strDest;
    const std::string strHold;
    SimScannerBatch simscannerbatch;
    HoldWatch holdwatch;
    struct TestApp : CWinApp
    {
    } app;
    CVellumDlg dlg;
    MainWindowOf mainwindow;
    LogCapture logcapture;
    CfgValue cfgModels;
    CfgValue cfgApplication;
};
} // namespace

// A close while the scanner is being released after its last page (it said
// it had no more images, every page is saved): the window says so while it
// waits for the release, and once the scanner answers the batch ends as a
// whole batch does: no report, code 0.
TEST_F(MainWindowTest, AClosingWhileTheScannerIsReleasedAfterItsLastPageStopsNothing)
{
    TempDir tempdir;
    int iCase = 0;
    for (const auto &c : c_acloses)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        HeldClose held(tempdir, iCase++, HoldTheRelease);
        int iPhase = 0;
        bool blHeldWhileClosing = false;
        std::string strStatus;
        auto step = [&]() {
            switch (iPhase)
            {
            case 0:
                held.dlg.GetBatchDlg()->SetStartingValue(1);
                held.dlg.SendCommand(IDC_START);
                iPhase = 1;
                break;
            case 1:
                // Every page is shown, and the scanner holds its release.
                if (Exists(held.strHold + ".held") && held.logcapture.Contains("MSG_ENDXFER: no more images") &&
                    held.logcapture.Contains("Got image: " + std::to_string(c_sizetPagesOfThreeSheets)))
                {
                    CloseWindow(held.dlg, c.close);
                    iPhase = 2;
                }
                break;
            case 2:
                if (held.logcapture.Contains("closing during the batch: no further page is taken"))
                {
                    strStatus = held.dlg.GetDlgItemText(IDC_NAME);
                    blHeldWhileClosing = Exists(held.strHold) && !held.holdwatch.LetCome() && held.dlg.IsScanning();
                    unlink(held.strHold.c_str());
                    iPhase = 3;
                }
                break;
            default:
                break;
            }
        };
        EXPECT_EQ(held.Run(step), IDCANCEL);
        EXPECT_FALSE(held.holdwatch.LetCome());
        EXPECT_TRUE(blHeldWhileClosing);
        EXPECT_EQ(strStatus.find("Closing: every page of the batch is saved; waiting for the scanner to be released, at most "), 0u) << strStatus;
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(0, GetExitCode());
        EXPECT_EQ(GetExitReport(), "");
        EXPECT_FALSE(held.logcapture.Contains("batch end: "));
        EXPECT_TRUE(held.logcapture.Contains("closing during the batch: the batch had reached its end, every page is saved"));
        EXPECT_EQ(ListFolder(held.strDest).size(), c_sizetPagesOfThreeSheets);
        EXPECT_TRUE(held.logcapture.Contains("Closed DGX completely"));
    }
}

// Closing while the scanner holds a page: the window waits for the page with
// its loop running. Meanwhile it paints and takes its messages, its status
// line says what it waits for and for how long at most, Stop and Start are
// greyed and a Start on its way is refused, and a second close adds nothing;
// when the page comes the batch and the window end as a close during a batch
// ends them (the held sheet whole, the report, code 0). Should the window wait
// without its loop, the page is let come after a minute, so that the test ends
// and says so.
TEST_F(MainWindowTest, AClosingThatWaitsForAHeldPageKeepsTheWindowAnsweringAndEndsWhenThePageComes)
{
    // A small widget in the window that counts its paints: painted only by
    // the window's loop.
    struct PaintProbe : QWidget
    {
        using QWidget::QWidget;
        int iPaints = 0;
        void paintEvent(QPaintEvent *) override { iPaints++; }
    };
    TempDir tempdir;
    int iCase = 0;
    for (const auto &c : c_acloses)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        HeldClose held(tempdir, iCase++, HoldSheetThree);
        QPointer<PaintProbe> ppaintprobe;
        int iPhase = 0;
        int iPaintsBefore = 0;
        bool blAnsweredWhileHeld = false;
        std::string strStatus;
        bool blStopGreyed = false;
        bool blStartGreyed = false;
        auto step = [&]() {
            switch (iPhase)
            {
            case 0:
                ppaintprobe = new PaintProbe(held.dlg.GetWidget());
                ppaintprobe->setGeometry(0, 0, 4, 4);
                ppaintprobe->show();
                held.dlg.SendCommand(IDC_START);
                iPhase = 1;
                break;
            case 1:
                // The pages before the held one are in; the scanner holds the next.
                if (Exists(held.strHold + ".held") && held.logcapture.Contains("Got image: " + std::to_string(c_sizetPagesBeforeHold)))
                {
                    CloseWindow(held.dlg, c.close);
                    iPhase = 2;
                }
                break;
            case 2:
                // The window's loop runs while the close waits.
                if (!held.logcapture.Contains("closing during the batch: no further page is taken"))
                {
                    break;
                }
                strStatus = held.dlg.GetDlgItemText(IDC_NAME);
                blStopGreyed = !held.dlg.GetMenu()->IsItemEnabled(IDM_STOP) && !held.dlg.GetToolBar().IsButtonEnabled(IDC_STOP);
                blStartGreyed = !held.dlg.GetMenu()->IsItemEnabled(IDM_START) && !held.dlg.GetToolBar().IsButtonEnabled(IDC_START);
                iPaintsBefore = ppaintprobe->iPaints;
                ppaintprobe->update();
                held.dlg.PostMessage(WM_TIMER, TIMER_REPAINT);
                // A Start on its way, then a second close.
                held.dlg.PostMessage(WM_COMMAND, IDC_START);
                CloseWindow(held.dlg, c.close);
                iPhase = 3;
                break;
            case 3:
                if (ppaintprobe->iPaints > iPaintsBefore && held.logcapture.Contains("OnTimer - re-paint images") && held.dlg.IsRunning())
                {
                    blAnsweredWhileHeld = Exists(held.strHold) && !held.holdwatch.LetCome();
                    unlink(held.strHold.c_str());
                    iPhase = 4;
                }
                break;
            default:
                break;
            }
        };
        EXPECT_EQ(held.Run(step), IDCANCEL);
        EXPECT_FALSE(held.holdwatch.LetCome());
        EXPECT_TRUE(blAnsweredWhileHeld);
        EXPECT_NE(strStatus.find("waiting for the scanner to send a page, at most "), std::string::npos) << strStatus;
        EXPECT_TRUE(blStopGreyed);
        EXPECT_TRUE(blStartGreyed);
        // The Start on its way started nothing.
        EXPECT_EQ(held.logcapture.Count(">>> CVellumDlg::OnScan()"), 1u);
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        // The end as a close during a batch ends: the held sheet came whole,
        // every page taken is saved, the report says where to go on, and the
        // sheets left in the feeder make it a batch not finished.
        EXPECT_EQ(540, GetExitCode());
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(held.strDest);
        EXPECT_EQ(vecFiles.size(), held.logcapture.Count("Image info (memory"));
        ASSERT_EQ(vecFiles.size(), c_sizetPagesBeforeHold + 2);
        const std::string strReport = GetExitReport();
        EXPECT_EQ(0u, strReport.find("The batch was stopped because the program was closed.\n\n")) << strReport;
        EXPECT_NE(strReport.find("Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strReport;
        EXPECT_NE(strReport.find("Sheet to feed next: 4 "), std::string::npos) << strReport;
        EXPECT_TRUE(held.logcapture.Contains("Closed DGX completely"));
    }
}

// A close that comes once the source had no further image (the scanner said
// so, the folder's list was read through) but before the last page reached
// the window stopped nothing: the batch ran to its end, which the run says as
// any batch that did (no report, no sheet or image to go on from, no 540).
// A folder whose list ends in a cut line (a scan cut short) ends its batch
// with the cut line's 530 once every whole line is read: a close after that
// stopped nothing either, and the run says what that end says.
TEST_F(MainWindowTest, AClosingAfterTheSourcesEndIsNoStop)
{
    const struct
    {
        const char *szName;
        bool blScanner;
        bool blCutList;
    } acase[] = {{"scanner", true, false}, {"folder", false, false}, {"folder whose list ends in a cut line", false, true}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        TempDir tempdir;
        const std::string strDest = tempdir.File("out");
        // Four pages: with the window held, the pipeline's slots hold them all.
        std::unique_ptr<SimScannerBatch> psimscannerbatch;
        if (c.blScanner)
        {
            psimscannerbatch = ScannerBatchWithoutThumbnails(tempdir, strDest, "sheets=2\n");
        }
        else
        {
            RememberBatch(tempdir, strDest, 4, 0);
            if (c.blCutList)
            {
                std::ofstream(tempdir.File("unprocessed") + "/_files.txt", std::ios::app) << "0000000";
            }
        }
        CVellumDlg dlg(nullptr);
        EndHousekeeping();
        LogCapture logcapture(0x85);
        CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, c.blScanner ? psimscannerbatch->strModels : BatchWindow::MakeModels(tempdir));
        CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        SetExitReport("");
        bool blClosed = false;
        bool blSourceEnded = false;
        QTimer::singleShot(0, [&]() {
            dlg.SendCommand(IDC_START);
            // The window's thread is held until the source's end is known,
            // so no page has reached the window yet; then it closes.
            blSourceEnded = WaitFor([&]() { return logcapture.Contains(c.blCutList ? "Input Queue - ending 2" : "Input Queue - ending 9"); });
            blClosed = dlg.IsScanning();
            static_cast<QDialog *>(dlg.GetWidget())->reject();
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        ASSERT_TRUE(blSourceEnded);
        ASSERT_TRUE(blClosed);
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(ListFolder(strDest).size(), 4u);
        const std::string strReport = GetExitReport();
        if (c.blCutList)
        {
            EXPECT_EQ(530, GetExitCode());
            EXPECT_EQ(strReport.find("The batch was stopped because the program was closed."), std::string::npos) << strReport;
            EXPECT_EQ(0u, strReport.find("Unable to complete the batch.\n\nMake sure the source and destination folders are still valid.\n\n")) << strReport;
            EXPECT_FALSE(logcapture.Contains("batch end: The batch was stopped"));
        }
        else
        {
            EXPECT_EQ(0, GetExitCode());
            EXPECT_EQ(strReport, "");
            EXPECT_FALSE(logcapture.Contains("batch end: "));
        }
    }
}

// SIGTERM while the jam's message is up: nobody is there to press OK, so the
// box closes, the window hears the end of the session and ends, and every
// page taken is saved.
TEST_F(MainWindowTest, TheEndOfTheSessionWithAMessageUpClosesItAndEndsTheWindow)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "sheets=5\nfaults=3:jam\n");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    // The box is shown, as to an operator.
    MessageBoxSetHook([this](const MessageBoxRequest &a_request) {
        m_vecBoxes.push_back(a_request.strText);
        return 0;
    });
    struct TestApp : CWinApp
    {
    } app;
    CVellumDlg dlg(nullptr);
    app.m_pMainWnd = &dlg;
    UiInstallEndSession();
    EndHousekeeping();
    LogCapture logcapture(0x85);
    CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels);
    CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
    // Once the box is up, the signal; a box still up long after it fails the
    // test and is closed by hand, so that the test ends either way.
    QTimer timer;
    bool blStarted = false;
    bool blRaised = false;
    std::chrono::steady_clock::time_point timepointRaised;
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        if (!blStarted)
        {
            blStarted = true;
            dlg.SendCommand(IDC_START);
            return;
        }
        QMessageBox *pbox = nullptr;
        for (QWidget *pwidget : QApplication::topLevelWidgets())
        {
            if (qobject_cast<QMessageBox *>(pwidget) && pwidget->isVisible())
            {
                pbox = qobject_cast<QMessageBox *>(pwidget);
            }
        }
        if (!pbox)
        {
            return;
        }
        if (!blRaised)
        {
            blRaised = true;
            timepointRaised = std::chrono::steady_clock::now();
            raise(SIGTERM);
        }
        else if (std::chrono::steady_clock::now() - timepointRaised > std::chrono::seconds(60))
        {
            ADD_FAILURE() << "the box is still up 60 s after SIGTERM";
            pbox->done(QDialog::Rejected);
        }
    });
    timer.start(20);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    timer.stop();
    app.m_pMainWnd = nullptr;
    MessageBoxEndAll(false);
    EXPECT_TRUE(blRaised);
    ASSERT_EQ(m_vecBoxes.size(), 1u);
    EXPECT_EQ(m_vecBoxes[0].find("A paper jam has occurred."), 0u) << m_vecBoxes[0];
    // Nobody read the box: its facts are in the log and in the run's report
    // (standard error at the program's end), the sheet to feed next and the
    // starting value to go on with among them.
    const std::string strReport = GetExitReport();
    EXPECT_EQ(strReport, m_vecBoxes[0]);
    EXPECT_NE(strReport.find("Sheet to feed next: 3 ("), std::string::npos) << strReport;
    EXPECT_NE(strReport.find("Starting value to go on with: "), std::string::npos) << strReport;
    EXPECT_TRUE(logcapture.Contains("batch end: A paper jam has occurred."));
    EXPECT_TRUE(logcapture.Contains("batch end: Sheet to feed next: 3 "));
    EXPECT_EQ(GetExitCode(), 530);
    // The two sheets before the jam, whole.
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
    EXPECT_EQ(vecFiles.size(), 4u);
    EXPECT_TRUE(logcapture.Contains("Closed DGX completely"));
}

namespace
{
// The final files of a folder by the end of their names (counter, letters,
// extension): a name's date and time differ between runs.
std::map<std::string, std::vector<std::string>> PagesByCounter(const std::string &a_strFolder)
{
    std::map<std::string, std::vector<std::string>> map;
    for (const std::string &str : ListFolder(a_strFolder))
    {
        const size_t pos = str.rfind('_');
        map[pos == std::string::npos ? str : str.substr(pos)].push_back(ReadWholeFile(a_strFolder + "/" + str));
    }
    return map;
}

// The pages the two runs made are the reference's: each name once, each file
// the page its name says.
void ExpectTheWholeSet(const std::string &a_strFolder, const std::map<std::string, std::vector<std::string>> &a_mapReference)
{
    const std::map<std::string, std::vector<std::string>> map = PagesByCounter(a_strFolder);
    std::vector<std::string> vecNames;
    std::vector<std::string> vecReference;
    for (const auto &pair : map)
    {
        vecNames.push_back(pair.first);
        EXPECT_EQ(pair.second.size(), 1u) << "more than one file " << pair.first;
        const auto it = a_mapReference.find(pair.first);
        if (it != a_mapReference.end() && !pair.second.empty())
        {
            EXPECT_TRUE(pair.second[0] == it->second[0]) << pair.first << " is not the reference's page";
        }
    }
    for (const auto &pair : a_mapReference)
    {
        vecReference.push_back(pair.first);
    }
    EXPECT_EQ(vecNames, vecReference);
}
} // namespace

// Every box that ends a batch early (a jam, a double feed, no paper in the
// middle of the batch, the scanner gone)
// says what a full disk's box says: the destination folder, the last file
// saved, the sheet to feed next and the starting value to go on with; the log
// has the box's lines and the run's report (standard error at the program's
// end) is the box's text. Going on as the README says, in the same window or
// after a restart with that starting value, from that sheet on, completes the
// reference's set: no gap, no shift, no page twice. The next good batch in the
// window clears the failed one's code and report.
TEST_F(MainWindowTest, EveryBoxThatEndsABatchEarlySaysWhereToGoOnAndGoingOnCompletesTheSet)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    // The feeder's three duplex sheets in one batch from 8.
    const std::string strReference = tempdir.File("reference");
    simscannerbatch.Set(strReference, BATCHDLG_FORMAT_PROPHOTO, "");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    simscannerbatch.Run(8, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
    ASSERT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    const std::map<std::string, std::vector<std::string>> mapReference = PagesByCounter(strReference);
    ASSERT_EQ(mapReference.size(), 6u);
    const struct
    {
        const char *szName;
        const char *szFault;
        const char *szBox;
        int32_t i32Sheet; // the sheet to feed next
        bool blSameWindow;
    } acase[] = {
        {"a jam, in the same window", "faults=2:jam\n", "A paper jam has occurred.\n\nPlease clear the paper path and rescan.\n\n", 2, true},
        {"a jam, after a restart", "faults=3:jam\n", "A paper jam has occurred.\n\nPlease clear the paper path and rescan.\n\n", 3, false},
        {"a double feed", "faults=2:doublefeed\n", "A paper misfeed has occurred.\n\nPlease clear the paper path and rescan.\n\n", 2, false},
        {"no paper in the middle of the batch", "faults=3:nopaper\n", "No paper found in the scanner.\n\nPlease insert paper and rescan.\n\n", 3, false},
        {"the scanner gone", "faults=3:gone\n",
         "Unable to complete the batch.\n\nMake sure the scanner is still connected and the destination folder is still valid.\n\n", 3, true},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File("out" + std::to_string(iCase));
        // The sheets from the one to feed next on, for the batch that goes on.
        const std::string strRest = tempdir.File("feeder" + std::to_string(iCase++));
        ASSERT_EQ(RunShell("mkdir -p '" + strRest + "'"), 0);
        for (int32_t i32Sheet = c.i32Sheet; i32Sheet <= 3; i32Sheet++)
        {
            ASSERT_EQ(RunShell("cp '" + simscannerbatch.strFeeder + "'/00000000" + std::to_string(i32Sheet) + ".?.jpg '" + strRest + "/'"), 0);
        }
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, c.szFault);
        const int32_t i32GoOn = 8 + c.i32Sheet - 1;
        auto checkEnd = [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
            ASSERT_EQ(1u, m_vecBoxes.size());
            const std::string strBox = m_vecBoxes[0];
            std::vector<std::string> vecFiles = ListFolder(strDest);
            std::sort(vecFiles.begin(), vecFiles.end());
            ASSERT_EQ(vecFiles.size(), (size_t)(c.i32Sheet - 1) * 2);
            EXPECT_EQ(0u, strBox.find(c.szBox)) << strBox;
            EXPECT_NE(strBox.find(c_szFolderLine + strDest + "\n"), std::string::npos) << strBox;
            EXPECT_NE(strBox.find("Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strBox;
            EXPECT_NE(strBox.find("Sheet to feed next: " + std::to_string(c.i32Sheet) + " ("), std::string::npos) << strBox;
            EXPECT_NE(strBox.find("Starting value to go on with: " + std::to_string(i32GoOn) + " ("), std::string::npos) << strBox;
            // What the box says is in the log and in the run's report.
            EXPECT_EQ(GetExitReport(), strBox);
            for (size_t sizet = 0; sizet < strBox.size();)
            {
                const size_t sizetEnd = std::min(strBox.find('\n', sizet), strBox.size());
                if (sizetEnd > sizet)
                {
                    EXPECT_TRUE(a_logcapture.Contains("batch end: " + strBox.substr(sizet, sizetEnd - sizet))) << strBox.substr(sizet, sizetEnd - sizet);
                }
                sizet = sizetEnd + 1;
            }
            EXPECT_NE(GetExitCode(), 0);
            // The window's next batch starts there.
            EXPECT_EQ(a_dlg.GetBatchDlg()->GetStartingValue(), i32GoOn);
        };
        const std::string strGoOnConf = "feeder=" + strRest + "\nduplex=1\nserial=SIM0001\n";
        if (c.blSameWindow)
        {
            CVellumDlg dlg(nullptr);
            EndHousekeeping();
            LogCapture logcapture(0x85);
            CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels);
            CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
            dlg.GetBatchDlg()->SetStartingValue(8);
            int iPhase = 0;
            RunWindow(
                dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
                [&]() {
                    if (iPhase == 0 && !m_vecBoxes.empty() && !dlg.IsScanning())
                    {
                        checkEnd(dlg, logcapture);
                        std::ofstream(simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc) << strGoOnConf;
                        iPhase = 1;
                        dlg.PostMessage(WM_COMMAND, IDC_START);
                        return false;
                    }
                    return iPhase == 1 && logcapture.Count("ImageEnd - session ended") == 2 && !dlg.IsScanning();
                });
        }
        else
        {
            simscannerbatch.Run(8, m_vecBoxes, checkEnd);
            std::ofstream(simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc) << strGoOnConf;
            simscannerbatch.Run(i32GoOn, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
        }
        EXPECT_EQ(m_vecBoxes.size(), 1u);
        // The batch that went on ended well: the failed one's code and report
        // are gone with it.
        EXPECT_EQ(GetExitCode(), 0);
        EXPECT_EQ(GetExitReport(), "");
        ExpectTheWholeSet(strDest, mapReference);
    }
}

namespace
{
// The report's lines of a kept batch's box: the last file saved (empty when
// none), the sheet to feed next, the pages it names to leave out of the
// folder, the cut last line of "_files.txt" it names to remove (empty when
// none) and the starting value of the new folder's later run after S (-1
// when the box gives none).
struct KeptBox
{
    std::string strLastSaved;
    int iNextSheet = 0;
    std::vector<std::string> vecLeaveOut;
    std::string strCutLine;
    int iAfter = -1;
};

KeptBox ReadKeptBox(const std::string &a_strBox)
{
    KeptBox keptbox;
    for (size_t pos = 0; pos < a_strBox.size();)
    {
        const size_t posEnd = std::min(a_strBox.find('\n', pos), a_strBox.size());
        const std::string strLine = a_strBox.substr(pos, posEnd - pos);
        pos = posEnd + 1;
        for (const char *szHead : {"Already kept of that sheet: ", "Not taken back out of this folder: ",
                                   "Taken back out of this folder, perhaps not on the disk: "})
        {
            if (strLine.rfind(szHead, 0) == 0)
            {
                keptbox.vecLeaveOut.push_back(strLine.substr(strlen(szHead), strLine.find(' ', strlen(szHead)) - strlen(szHead)));
            }
        }
        const std::string strCutHead = "Cut last line of \"_files.txt\": ";
        if (strLine.rfind(strCutHead, 0) == 0)
        {
            keptbox.strCutLine = strLine.substr(strCutHead.size(), strLine.find(' ', strCutHead.size()) - strCutHead.size());
        }
        if (strLine.rfind("Last file saved: ", 0) == 0)
        {
            keptbox.strLastSaved = strLine.substr(17);
        }
        if (strLine.rfind("Sheet to feed next: ", 0) == 0)
        {
            keptbox.iNextSheet = atoi(strLine.c_str() + 20);
        }
        const size_t posStart = strLine.find("then the new folder with the starting value S");
        if (strLine.rfind("To go on: ", 0) == 0 && posStart != std::string::npos)
        {
            const std::string strAfter = strLine.substr(posStart + 45);
            keptbox.iAfter = strAfter.rfind(" + ", 0) == 0 ? atoi(strAfter.c_str() + 3) : 0;
        }
    }
    return keptbox;
}

// What is wrong with a kept folder for its box: every line of "_files.txt"
// names an image and its report of the folder, the last line is the last
// file saved, the list ends in a cut line only when the box names it, and
// every other file of the folder (its settings and list aside) is a page
// listed or one the box names to leave out; no hidden file is left. Empty
// when nothing is.
std::string KeptFolderAgainstBox(const std::string &a_strFolder, const KeptBox &a_keptbox)
{
    std::string str;
    const std::string strList = ReadWholeFile(a_strFolder + "/_files.txt");
    std::set<std::string> setListed;
    std::string strLast;
    for (size_t pos = 0; pos < strList.size();)
    {
        const size_t posEnd = strList.find("\r\n", pos);
        if (posEnd == std::string::npos)
        {
            if (a_keptbox.strCutLine.empty() || strList.substr(pos) != a_keptbox.strCutLine)
            {
                str += "the list ends in a cut line <" + strList.substr(pos) + ">, the box's cut line <" + a_keptbox.strCutLine + ">; ";
            }
            break;
        }
        strLast = strList.substr(pos, posEnd - pos);
        setListed.insert(strLast);
        if (!Exists(a_strFolder + "/" + strLast) || !Exists(a_strFolder + "/" + strLast + ".xml"))
        {
            str += "the listed page " + strLast + " is not whole; ";
        }
        pos = posEnd + 2;
    }
    if (!a_keptbox.strCutLine.empty() && (strList.empty() || strList.compare(strList.size() - std::min<size_t>(strList.size(), 2), 2, "\r\n") == 0))
    {
        str += "the box names the cut line <" + a_keptbox.strCutLine + ">, the list ends in a whole line; ";
    }
    const bool blLeftOutLast = std::find(a_keptbox.vecLeaveOut.begin(), a_keptbox.vecLeaveOut.end(), strLast) != a_keptbox.vecLeaveOut.end();
    if (strLast != a_keptbox.strLastSaved && !blLeftOutLast)
    {
        str += "the list's last page is <" + strLast + ">, the box's last file saved <" + a_keptbox.strLastSaved + ">; ";
    }
    for (const std::string &strFile : ListFolder(a_strFolder))
    {
        if (strFile == "_files.txt" || strFile == "_settings.xml")
        {
            continue;
        }
        const std::string strPage = strFile.size() > 4 && strFile.compare(strFile.size() - 4, 4, ".xml") == 0 ? strFile.substr(0, strFile.size() - 4) : strFile;
        if (!setListed.count(strPage) &&
            std::find(a_keptbox.vecLeaveOut.begin(), a_keptbox.vecLeaveOut.end(), strPage) == a_keptbox.vecLeaveOut.end())
        {
            str += strFile + " is in the folder, named by nothing; ";
        }
    }
    return str;
}

// The feeder of the simulated scanner holds a_iSheets duplex sheets whose
// pages all differ ("page<sheet><side>.ppm").
void FeedDistinctSheets(const std::string &a_strFeeder, int a_iSheets, int a_iWidth, int a_iHeight)
{
    ASSERT_EQ(RunShell("rm -f '" + a_strFeeder + "'/*"), 0);
    for (int iSheet = 1; iSheet <= a_iSheets; iSheet++)
    {
        for (int iSide = 0; iSide < 2; iSide++)
        {
            std::ofstream(a_strFeeder + "/page" + std::to_string(iSheet) + std::to_string(iSide) + ".ppm", std::ios::binary)
                << PpmPage(a_iWidth, a_iHeight, iSheet * 20 + iSide * 7);
        }
    }
}

// The pages of a kept folder's sheet to leave out, by the command line page's
// commands, in the folder.
std::string LeaveOutCommand(const std::string &a_strFolder, const std::vector<std::string> &a_vecPages)
{
    std::string str = "cd '" + a_strFolder + "'";
    for (const std::string &strPage : a_vecPages)
    {
        std::string strPattern;
        for (char ch : strPage)
        {
            strPattern += ch == '.' ? std::string("\\.") : std::string(1, ch);
        }
        str += " && rm -f " + strPage + " " + strPage + ".xml && sed '/^" + strPattern + "\\r$/d' _files.txt > _files.new && mv _files.new _files.txt";
    }
    return str;
}

// The cut last line of a kept folder's list removed, by the command line
// page's command: the one line without its CR LF.
std::string RemoveCutLineCommand(const std::string &a_strFolder, const std::string &a_strCutLine)
{
    std::string strPattern;
    for (char ch : a_strCutLine)
    {
        strPattern += ch == '.' ? std::string("\\.") : std::string(1, ch);
    }
    return "cd '" + a_strFolder + "' && sed '/^" + strPattern + "$/d' _files.txt > _files.new && mv _files.new _files.txt";
}
} // namespace

// A batch kept "Unprocessed" that fails at a sheet's page, at its image
// (the disk full) or after its image was named (the list's sync after its
// line, also at the first sheet's back, which leaves a list of one line):
// the box, the log and the run's report name what the folder holds (the
// page that failed is taken back out) and how the batch goes on (a kept
// folder takes no second batch). Going on as they say, the sheets from the
// one to feed next into a new folder, and both folders processed later as
// they say (the pages kept of that sheet left out of the first, the second
// from the starting value named), gives the set of a batch that did not
// fail: every page once, under its own counter.
TEST_F(MainWindowTest, AKeptBatchThatFailsAtAPageGoesOnIntoANewFolderAndIsProcessedIntoTheWholeSet)
{
    TempDir tempdir;
    // The scanner's configuration package where the unattended runs find it.
    const char *szAppData = getenv("VPL_APPDATADIR");
    ASSERT_NE(szAppData, nullptr);
    const std::string strPackages = std::string(szAppData) + "/vpl_vexor/vellum_files/packages";
    ASSERT_EQ(RunShell("mkdir -p '" + strPackages + "' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strPackages + "/'"), 0);
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    // Six duplex sheets, each page of its own.
    FeedDistinctSheets(simscannerbatch.strFeeder, 6, 300, 200);
    const char *szConf = "dpi=150\n";
    auto Process = [&](const std::string &a_strKept, const std::string &a_strDest, const std::string &a_strStart) {
        std::string strStderr;
        EXPECT_EQ(RunProgram({"-sf", a_strKept, "-df", a_strDest, "-fs", a_strStart}, &strStderr), 0) << strStderr;
    };
    // The reference: the six sheets kept in one batch, processed from 1.
    const std::string strRefKept = tempdir.File("refkept");
    simscannerbatch.Set(strRefKept, BATCHDLG_FORMAT_UNPROCESSED, szConf);
    simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
    ASSERT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    Process(strRefKept, tempdir.File("reference"), "1");
    const std::map<std::string, std::vector<std::string>> mapReference = PagesByCounter(tempdir.File("reference"));
    ASSERT_EQ(mapReference.size(), 12u);

    const struct
    {
        const char *szName;
        const char *szTruncate; // the image whose length the full disk refuses
        int iListSyncFrom;      // else the list's sync that fails, counted from 1
        const char *szHead;     // the box's first lines
        const char *szList;     // "_files.txt" after the batch
        const char *szLeaveOut; // the page of the sheet to feed next kept
        int iNextSheet;
        int iAfter; // the new folder's starting value after S
    } acase[] = {
        {"the disk full at sheet 3's back", ".000000003.B.tif", 0,
         "Unable to complete the batch.\n\nThe destination folder is full.\n\nDestination folder: ",
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n000000003.A.tif\r\n", "000000003.A.tif", 3, 2},
        {"the list's sync after sheet 3's back's line", nullptr, 6, "",
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n000000003.A.tif\r\n", "000000003.A.tif", 3, 2},
        {"the list's sync after sheet 1's back's line", nullptr, 2, "", "000000001.A.tif\r\n", "000000001.A.tif", 1, 0},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strCase = std::to_string(iCase++);
        const std::string strKept = tempdir.File("kept" + strCase);
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, szConf);
        m_vecBoxes.clear();
        {
            std::unique_ptr<FailTruncateArm> pfailtruncatearm(c.szTruncate ? new FailTruncateArm(c.szTruncate, ENOSPC) : nullptr);
            std::unique_ptr<FailArm> pfailarm(c.iListSyncFrom ? new FailArm(FAIL_FDATASYNC, "_files.txt", EIO, c.iListSyncFrom) : nullptr);
            simscannerbatch.Run(1, m_vecBoxes, [&](CVellumDlg &, LogCapture &a_logcapture) {
                ASSERT_EQ(1u, m_vecBoxes.size());
                const std::string &strBox = m_vecBoxes[0];
                EXPECT_EQ(GetExitReport(), strBox);
                for (size_t sizet = 0; sizet < strBox.size();)
                {
                    const size_t sizetEnd = std::min(strBox.find('\n', sizet), strBox.size());
                    if (sizetEnd > sizet)
                    {
                        EXPECT_TRUE(a_logcapture.Contains("batch end: " + strBox.substr(sizet, sizetEnd - sizet))) << strBox.substr(sizet, sizetEnd - sizet);
                    }
                    sizet = sizetEnd + 1;
                }
            });
            EXPECT_TRUE(!pfailtruncatearm || s_failtruncate.iFailed.load() > 0) << "no length was refused";
            EXPECT_TRUE(!pfailarm || pfailarm->Failed() > 0) << "no call failed";
        }
        ASSERT_EQ(1u, m_vecBoxes.size());
        const std::string strBox = m_vecBoxes[0];
        EXPECT_EQ(ReadWholeFile(strKept + "/_files.txt"), c.szList);
        EXPECT_EQ(strBox.find(c.szHead), 0u) << strBox;
        // What the box says is what the folder holds.
        const KeptBox keptbox = ReadKeptBox(strBox);
        EXPECT_EQ(KeptFolderAgainstBox(strKept, keptbox), "") << strBox;
        const std::string strExpected =
            "\nLast file saved: " + std::string(c.szLeaveOut) + "\nSheet to feed next: " + std::to_string(c.iNextSheet) +
            " (the first sheet of this batch is 1)\n"
            "Already kept of that sheet: " +
            c.szLeaveOut +
            " (the sheet fed again is kept whole in the new folder: leave this page out of this folder before it "
            "is processed)\nTo go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: "
            "first this folder without the pages kept of that sheet (their lines of \"_files.txt\", the images and their \".xml\" reports), with this "
            "folder's own starting value S (the counter you choose for the set's first page when this folder is the set's first, else the value an "
            "earlier message named for this folder); then the new folder with the starting value S" +
            (c.iAfter ? " + " + std::to_string(c.iAfter) : std::string()) + ".";
        EXPECT_NE(strBox.find(strExpected), std::string::npos) << strBox;
        EXPECT_EQ(strBox.find("Starting value to go on with"), std::string::npos) << strBox;

        // Going on as the box says, from what it says: the sheets from the
        // one to feed next into a new folder.
        ASSERT_EQ(keptbox.iNextSheet, c.iNextSheet);
        ASSERT_EQ(keptbox.iAfter, c.iAfter);
        ASSERT_EQ(keptbox.vecLeaveOut, std::vector<std::string>{c.szLeaveOut});
        const std::string strRest = tempdir.File("rest" + strCase);
        ASSERT_EQ(RunShell("mkdir -p '" + strRest + "'"), 0);
        for (int iSheet = keptbox.iNextSheet; iSheet <= 6; iSheet++)
        {
            ASSERT_EQ(RunShell("cp '" + simscannerbatch.strFeeder + "'/page" + std::to_string(iSheet) + "?.ppm '" + strRest + "/'"), 0);
        }
        const std::string strNew = tempdir.File("kept-rest" + strCase);
        simscannerbatch.Set(strNew, BATCHDLG_FORMAT_UNPROCESSED, szConf);
        std::ofstream(simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc) << "feeder=" << strRest << "\nduplex=1\nserial=SIM0001\n" << szConf;
        m_vecBoxes.clear();
        simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        // The kept pages left out of the first folder, their lines, images
        // and reports, with the command line page's commands.
        ASSERT_EQ(RunShell(LeaveOutCommand(strKept, keptbox.vecLeaveOut)), 0);
        for (const std::string &strPage : keptbox.vecLeaveOut)
        {
            EXPECT_FALSE(Exists(strKept + "/" + strPage));
            EXPECT_FALSE(Exists(strKept + "/" + strPage + ".xml"));
            EXPECT_EQ(ReadWholeFile(strKept + "/_files.txt").find(strPage), std::string::npos);
        }
        // Processed later into one folder: this one from S = 1, the new one
        // from S and what the box adds.
        const std::string strSet = tempdir.File("set" + strCase);
        Process(strKept, strSet, "1");
        Process(strNew, strSet, std::to_string(1 + keptbox.iAfter));
        ExpectTheWholeSet(strSet, mapReference);
        std::ofstream(simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc)
            << "feeder=" << simscannerbatch.strFeeder << "\nduplex=1\nserial=SIM0001\n" << szConf;
    }
}

// A page of a kept batch whose step after its image fails (its report's
// write or name, the folder's sync, the list's line or its sync; once, or
// every later call) is taken back out of the folder: the list cut back to its
// last whole line, the image and report removed. What the disk does not let
// go is named in the box as a page to leave out. Every line of the box (the
// last file saved, the sheet to feed next, the pages to leave out, no file
// saved) is what the folder holds, and no hidden file is left.
TEST_F(MainWindowTest, AKeptPageThatFailsAfterItsImageIsTakenBackOutAndTheBoxSaysWhatTheFolderHolds)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    // Three duplex sheets, each page of its own.
    FeedDistinctSheets(simscannerbatch.strFeeder, 3, 200, 150);
    struct Rule
    {
        FailKind ekind;
        const char *szText;
        int iErrno;
        int iFrom;
        bool blEvery;
    };
    const struct
    {
        const char *szName;
        std::vector<Rule> vecrule;
        const char *szTruncate; // the list's cut back refused too
        const char *szList;     // "_files.txt" after the batch (nullptr: no list)
        std::vector<std::string> vecFiles; // the folder's files but its list and settings
        std::vector<std::string> vecLines; // lines of the box, in order
    } acase[] = {
        {"the report's write at sheet 2's back, the disk full",
         {{FAIL_WRITE, "000000002.B.tif.xml", ENOSPC, 1, false}},
         nullptr,
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml"},
         {"Unable to complete the batch.", "The destination folder is full.", "Reason: no space left on the device", "Last file saved: 000000002.A.tif",
          "Sheet to feed next: 2 (", "Already kept of that sheet: 000000002.A.tif (",
          "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: first this folder "
          "without the pages kept of that sheet"}},
        {"the report's name at sheet 1's back",
         {{FAIL_RENAME, "=000000001.B.tif.xml", EIO, 1, false}},
         nullptr,
         "000000001.A.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml"},
         {std::string("Reason: ") + strerror(EIO), "Last file saved: 000000001.A.tif", "Sheet to feed next: 1 (",
          "Already kept of that sheet: 000000001.A.tif (", "then the new folder with the starting value S."}},
        {"the folder's sync at sheet 2's front",
         {{FAIL_FSYNC, "=keptout", EIO, 4, false}},
         nullptr,
         "000000001.A.tif\r\n000000001.B.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml"},
         {"Last file saved: 000000001.B.tif", "Sheet to feed next: 2 (",
          "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: first this folder "
          "with this folder's own starting value S (the counter you choose for the set's first page when this folder is the set's first, else the "
          "value an earlier message named for this folder); then the new folder with the starting value S + 1."}},
        {"the list's sync after sheet 3's front's line",
         {{FAIL_FDATASYNC, "_files.txt", EIO, 5, false}},
         nullptr,
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml",
          "000000002.B.tif", "000000002.B.tif.xml"},
         {"Last file saved: 000000002.B.tif", "Sheet to feed next: 3 (", "then the new folder with the starting value S + 2."}},
        {"the list's line at the first page",
         {{FAIL_WRITE, "_files.txt", EIO, 1, false}},
         nullptr,
         nullptr,
         {},
         {"No file of this batch was saved.", "Sheet to feed next: 1 ("}},
        {"every report's write from the first",
         {{FAIL_WRITE, ".tif.xml", EIO, 1, true}},
         nullptr,
         nullptr,
         {},
         {"No file of this batch was saved.", "Sheet to feed next: 1 ("}},
        {"the report's write at sheet 1's back, its image not removed",
         {{FAIL_WRITE, "000000001.B.tif.xml", EIO, 1, false}, {FAIL_UNLINK, "=000000001.B.tif", EIO, 1, true}},
         nullptr,
         "000000001.A.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif"},
         {"Last file saved: 000000001.A.tif", "Sheet to feed next: 1 (", "Already kept of that sheet: 000000001.A.tif (",
          "Not taken back out of this folder: 000000001.B.tif (a step of its save failed and the disk did not let it be removed: leave this page "
          "out of this folder before it is processed)",
          "without the pages kept of that sheet", "then the new folder with the starting value S."}},
        {"the list's sync after sheet 2's back's line, the list not cut back",
         {{FAIL_FDATASYNC, "_files.txt", EIO, 4, false}},
         "_files.txt",
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml",
          "000000002.B.tif", "000000002.B.tif.xml"},
         {"Last file saved: 000000002.A.tif", "Sheet to feed next: 2 (", "Already kept of that sheet: 000000002.A.tif (",
          "Not taken back out of this folder: 000000002.B.tif (", "then the new folder with the starting value S + 1."}},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strParent = tempdir.File("case" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(strParent.c_str(), 0700), 0);
        const std::string strKept = strParent + "/keptout";
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, "dpi=100\n");
        m_vecBoxes.clear();
        {
            std::vector<std::unique_ptr<FailArm>> vecarm;
            for (const Rule &rule : c.vecrule)
            {
                vecarm.push_back(std::make_unique<FailArm>(rule.ekind, rule.szText, rule.iErrno, rule.iFrom, rule.blEvery));
            }
            std::unique_ptr<FailTruncateArm> pfailtruncatearm(c.szTruncate ? new FailTruncateArm(c.szTruncate, EIO) : nullptr);
            simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
            for (const auto &parm : vecarm)
            {
                EXPECT_GT(parm->Failed(), 0) << "a rule failed no call";
            }
        }
        ASSERT_EQ(m_vecBoxes.size(), 1u);
        const std::string strBox = m_vecBoxes[0];
        EXPECT_EQ(GetExitReport(), strBox);
        EXPECT_EQ(GetExitCode(), 733);
        std::vector<std::string> vecFiles;
        for (const std::string &str : ListFolder(strKept))
        {
            if (str != "_files.txt" && str != "_settings.xml")
            {
                vecFiles.push_back(str);
            }
        }
        EXPECT_EQ(vecFiles, c.vecFiles) << strBox;
        if (c.szList)
        {
            EXPECT_EQ(ReadWholeFile(strKept + "/_files.txt"), c.szList);
            EXPECT_TRUE(Exists(strKept + "/_settings.xml"));
            EXPECT_EQ(KeptFolderAgainstBox(strKept, ReadKeptBox(strBox)), "") << strBox;
        }
        else
        {
            // A batch that kept nothing leaves its folder empty again.
            EXPECT_TRUE(ListFolder(strKept).empty()) << strBox;
            EXPECT_EQ(strBox.find("To go on"), std::string::npos) << strBox;
        }
        size_t pos = 0;
        for (const std::string &strLine : c.vecLines)
        {
            const size_t posLine = strBox.find(strLine, pos);
            EXPECT_NE(posLine, std::string::npos) << strLine << "\n" << strBox;
            pos = posLine == std::string::npos ? pos : posLine + strLine.size();
        }
    }
}

// A kept batch that the destination refuses as it starts (its settings'
// hidden file not made, not written, not synced or not named, the folder's
// sync after it, the list not made) is told as every refusal by the
// destination: the cause, no file saved, the sheet to feed next; it leaves
// no file in the folder. So does a kept batch that kept nothing (the disk
// full at its first page, or at that page's line of the list, of which
// nothing went in: no cut-back of the list is asked, which the disk would
// refuse too): the folder is empty again, and the batch fed again into it
// runs whole. A folder the disk does not let be emptied is named so, and
// the box says to go on into a new folder.
TEST_F(MainWindowTest, AKeptBatchRefusedAtItsStartOrThatKeptNothingLeavesItsFolderEmptyForTheBatchAgain)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    const std::string strNextSheet = "\nSheet to feed next: 1 (the first sheet of this batch is 1)";
    const std::string strEmpty = tempdir.File("emptyfeeder");
    ASSERT_EQ(mkdir(strEmpty.c_str(), 0700), 0);
    const struct
    {
        const char *szName;
        FailKind ekind;
        const char *szText;
        int iErrno;
        bool blImage; // the disk full at the first page's image instead
        const char *szHead;
        int iExitCode;
        bool blEmptied;
        std::string strConf;             // the scanner's own end of the batch
        const char *szTruncate = nullptr; // a cut-back of this file refused
    } acase[] = {
        {"the settings' hidden file not made", FAIL_OPEN, "_settings.xml", EACCES, false,
         "Unable to start the batch.\n\nMake sure you have permissions to write to the detinataion folder.\n\n", 612, true, ""},
        {"the settings not written, the disk full", FAIL_WRITE, "_settings.xml", ENOSPC, false,
         "Unable to start the batch.\n\nThere is no room for a page in the destination folder.\n\n", 612, true, ""},
        {"the settings not synced", FAIL_FDATASYNC, "_settings.xml", EIO, false, "Unable to start the batch.\n\n", 612, true, ""},
        {"the settings not named", FAIL_RENAME, "=_settings.xml", EIO, false, "Unable to start the batch.\n\n", 612, true, ""},
        {"the folder's sync after the settings", FAIL_FSYNC, "=keptout", EIO, false, "Unable to start the batch.\n\n", 612, true, ""},
        {"the list not made", FAIL_OPEN, "=_files.txt", EIO, false, "Unable to start the batch.\n\n", 612, true, ""},
        {"the disk full at the first page", FAIL_UNLINK, "", 0, true, "Unable to complete the batch.\n\nThe destination folder is full.\n\n", 733, true, ""},
        {"the disk full at the first page, its settings not removed", FAIL_UNLINK, "=_settings.xml", EIO, true,
         "Unable to complete the batch.\n\nThe destination folder is full.\n\n", 733, false, ""},
        {"the disk full at the first page's line, the list's cut-back refused", FAIL_WRITE, "=_files.txt", ENOSPC, false,
         "Unable to complete the batch.\n\nThe destination folder is full.\n\n", 733, true, "", "_files.txt"},
        {"a jam at the first sheet", FAIL_UNLINK, "", 0, false, "A paper jam has occurred.\n\n", 530, true, "faults=1:jam\n"},
        {"an empty feeder", FAIL_UNLINK, "", 0, false, "No paper found in the scanner.\n\n", 512, true, "feeder=" + strEmpty + "\n"},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strParent = tempdir.File("case" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(strParent.c_str(), 0700), 0);
        const std::string strKept = strParent + "/keptout";
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, c.strConf);
        m_vecBoxes.clear();
        {
            std::unique_ptr<FailArm> pfailarm(c.iErrno ? new FailArm(c.ekind, c.szText, c.iErrno) : nullptr);
            const char *szTruncate = c.blImage ? ".000000001.A.jpg" : c.szTruncate;
            std::unique_ptr<FailTruncateArm> pfailtruncatearm(szTruncate ? new FailTruncateArm(szTruncate, c.blImage ? ENOSPC : EIO) : nullptr);
            simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
            EXPECT_TRUE(!pfailarm || pfailarm->Failed() > 0) << "no call failed";
            EXPECT_TRUE(!c.szTruncate || s_failtruncate.iFailed.load() == 0) << "a cut-back was asked of a list that no part of the line went into";
        }
        ASSERT_EQ(m_vecBoxes.size(), 1u);
        const std::string strBox = m_vecBoxes[0];
        EXPECT_EQ(strBox.find(c.szHead), 0u) << strBox;
        char szReason[256] = {};
        if (c.iErrno == EIO || c.blImage)
        {
            SStrCpy(szReason, sizeof(szReason), c.blImage ? "no space left on the device" : strerror(EIO));
        }
        else
        {
            SStrCpy(szReason, sizeof(szReason), c.iErrno == ENOSPC ? "no space left on the device" : "permission denied");
        }
        if (c.strConf.empty())
        {
            EXPECT_NE(strBox.find("Destination folder: " + strKept + "\nReason: " + szReason + "\nNo file of this batch was saved." + strNextSheet),
                      std::string::npos)
                << strBox;
        }
        else if (c.iExitCode == 530)
        {
            EXPECT_NE(strBox.find("Destination folder: " + strKept + "\nNo file of this batch was saved." + strNextSheet), std::string::npos) << strBox;
        }
        EXPECT_EQ(GetExitCode(), c.iExitCode);
        EXPECT_EQ(GetExitReport(), strBox);
        if (!c.blEmptied)
        {
            // What stays is named, and the batch goes into a new folder.
            EXPECT_EQ(ListFolder(strKept), std::vector<std::string>{"_settings.xml"});
            EXPECT_NE(strBox.find(strNextSheet + "\nTo go on: feed the sheets from that sheet on as a new batch into a new, empty folder (the disk did "
                                                 "not let this folder be emptied of this batch's \"_settings.xml\")."),
                      std::string::npos)
                << strBox;
            continue;
        }
        EXPECT_TRUE(ListFolder(strKept).empty()) << strBox;
        EXPECT_EQ(strBox.find("To go on"), std::string::npos) << strBox;
        // The batch fed again into the same folder.
        m_vecBoxes.clear();
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, "");
        simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(GetExitCode(), 0);
        EXPECT_EQ(ReadWholeFile(strKept + "/_files.txt"), "000000001.A.jpg\r\n000000001.B.jpg\r\n000000002.A.jpg\r\n000000002.B.jpg\r\n"
                                                          "000000003.A.jpg\r\n000000003.B.jpg\r\n");
    }
}

// A kept page whose taking back the disk does not let hold (the disk dead
// at the list's first line, which keeps the page's report; the list's sync
// after its cut-back; the folder's sync after the page's files were removed;
// a list line written partway whose cut-back is refused) is named as what
// the folder holds: no "No file of this batch was saved." beside a page the
// folder keeps, the page to leave out in the words of what stays or may come
// back, and the cut last line of "_files.txt" to remove. The folder with
// those left out as the box and the command line page say is processed
// whole (exit 0), every page it lists once.
TEST_F(MainWindowTest, AKeptPageWhoseTakingBackTheDiskDoesNotLetHoldIsNamedAndTheFolderIsProcessedAsTold)
{
    TempDir tempdir;
    // The scanner's configuration package where the unattended runs find it.
    const char *szAppData = getenv("VPL_APPDATADIR");
    ASSERT_NE(szAppData, nullptr);
    const std::string strPackages = std::string(szAppData) + "/vpl_vexor/vellum_files/packages";
    ASSERT_EQ(RunShell("mkdir -p '" + strPackages + "' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strPackages + "/'"), 0);
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    FeedDistinctSheets(simscannerbatch.strFeeder, 3, 200, 150);
    struct Rule
    {
        FailKind ekind;
        const char *szText;
        int iErrno;
        int iFrom;
        bool blEvery;
    };
    const struct
    {
        const char *szName;
        std::vector<Rule> vecrule;
        bool blTruncate;                   // the list's cut-back refused too
        const char *szList;                // "_files.txt" after the batch
        std::vector<std::string> vecFiles; // the folder's files but its list and settings
        std::vector<std::string> vecLines; // lines of the box, in order
    } acase[] = {
        {"the disk dead at the list's first line, the report not removed",
         {{FAIL_WRITE, "_files.txt", EIO, 1, true}, {FAIL_UNLINK, "=000000001.A.tif.xml", EIO, 1, true}},
         false,
         "",
         {"000000001.A.tif", "000000001.A.tif.xml"},
         {std::string("Reason: ") + strerror(EIO), "No page of this batch was kept whole.", "Sheet to feed next: 1 (",
          "Not taken back out of this folder: 000000001.A.tif (a step of its save failed and the disk did not let it be removed: leave this page "
          "out of this folder before it is processed)",
          "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: first this folder "
          "without the pages kept of that sheet",
          "then the new folder with the starting value S."}},
        {"the list's sync at sheet 2's back's line and after its cut-back",
         // The second rule does not see the call the first fails: its 4th
         // is the sync after the cut-back.
         {{FAIL_FDATASYNC, "_files.txt", EIO, 4, false}, {FAIL_FDATASYNC, "_files.txt", EIO, 4, false}},
         false,
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml",
          "000000002.B.tif", "000000002.B.tif.xml"},
         {"Last file saved: 000000002.A.tif", "Sheet to feed next: 2 (", "Already kept of that sheet: 000000002.A.tif (",
          "Not taken back out of this folder: 000000002.B.tif (", "then the new folder with the starting value S + 1."}},
        {"the folder's sync after sheet 2's back was taken out, its report's write met a full disk",
         {{FAIL_WRITE, "000000002.B.tif.xml", ENOSPC, 1, false}, {FAIL_FSYNC, "=keptout", EIO, 5, false}},
         false,
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml"},
         {"The destination folder is full.", "Last file saved: 000000002.A.tif", "Sheet to feed next: 2 (",
          "Already kept of that sheet: 000000002.A.tif (",
          "Taken back out of this folder, perhaps not on the disk: 000000002.B.tif (a step of its save failed and the disk did not confirm the "
          "removal of its files, which a power cut may bring back: leave this page out of this folder before it is processed)",
          "then the new folder with the starting value S + 1."}},
        {"sheet 2's back's line written partway, its cut-back refused",
         // The write after the short one is the write rule's 4th.
         {{FAIL_SHORTWRITE, "_files.txt", EIO, 4, false}, {FAIL_WRITE, "_files.txt", EIO, 4, false}},
         true,
         "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n00000000",
         {"000000001.A.tif", "000000001.A.tif.xml", "000000001.B.tif", "000000001.B.tif.xml", "000000002.A.tif", "000000002.A.tif.xml",
          "000000002.B.tif", "000000002.B.tif.xml"},
         {"Last file saved: 000000002.A.tif", "Sheet to feed next: 2 (", "Already kept of that sheet: 000000002.A.tif (",
          "Not taken back out of this folder: 000000002.B.tif (",
          "Cut last line of \"_files.txt\": 00000000 (part of that page's line, without its line end, that the disk did not let be cut off: remove "
          "this line from \"_files.txt\" before this folder is processed)",
          "then the new folder with the starting value S + 1."}},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strParent = tempdir.File("case" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(strParent.c_str(), 0700), 0);
        const std::string strKept = strParent + "/keptout";
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, "dpi=100\n");
        m_vecBoxes.clear();
        {
            std::vector<std::unique_ptr<FailArm>> vecarm;
            for (const Rule &rule : c.vecrule)
            {
                vecarm.push_back(std::make_unique<FailArm>(rule.ekind, rule.szText, rule.iErrno, rule.iFrom, rule.blEvery));
            }
            std::unique_ptr<FailTruncateArm> pfailtruncatearm(c.blTruncate ? new FailTruncateArm("_files.txt", EIO) : nullptr);
            simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
            for (const auto &parm : vecarm)
            {
                EXPECT_GT(parm->Failed(), 0) << "a rule failed no call";
            }
            EXPECT_TRUE(!pfailtruncatearm || s_failtruncate.iFailed.load() > 0) << "no cut-back was refused";
        }
        ASSERT_EQ(m_vecBoxes.size(), 1u);
        const std::string strBox = m_vecBoxes[0];
        EXPECT_EQ(GetExitReport(), strBox);
        EXPECT_EQ(GetExitCode(), 733);
        std::vector<std::string> vecFiles;
        for (const std::string &str : ListFolder(strKept))
        {
            if (str != "_files.txt" && str != "_settings.xml")
            {
                vecFiles.push_back(str);
            }
        }
        EXPECT_EQ(vecFiles, c.vecFiles) << strBox;
        EXPECT_EQ(ReadWholeFile(strKept + "/_files.txt"), c.szList);
        EXPECT_TRUE(Exists(strKept + "/_settings.xml"));
        const KeptBox keptbox = ReadKeptBox(strBox);
        EXPECT_EQ(KeptFolderAgainstBox(strKept, keptbox), "") << strBox;
        EXPECT_EQ(strBox.find("No file of this batch was saved."), std::string::npos) << strBox;
        size_t pos = 0;
        for (const std::string &strLine : c.vecLines)
        {
            const size_t posLine = strBox.find(strLine, pos);
            EXPECT_NE(posLine, std::string::npos) << strLine << "\n" << strBox;
            pos = posLine == std::string::npos ? pos : posLine + strLine.size();
        }
        // As the box and the command line page say: the pages named left
        // out, the cut line removed; then the folder is processed whole.
        ASSERT_EQ(RunShell(LeaveOutCommand(strKept, keptbox.vecLeaveOut)), 0);
        if (!keptbox.strCutLine.empty())
        {
            ASSERT_EQ(RunShell(RemoveCutLineCommand(strKept, keptbox.strCutLine)), 0);
        }
        const std::string strList = ReadWholeFile(strKept + "/_files.txt");
        size_t sizetLines = 0;
        for (size_t posLine = strList.find("\r\n"); posLine != std::string::npos; posLine = strList.find("\r\n", posLine + 2))
        {
            sizetLines++;
        }
        const std::string strSet = strParent + "/set";
        std::string strStderr;
        EXPECT_EQ(RunProgram({"-sf", strKept, "-df", strSet, "-fs", "1"}, &strStderr), 0) << strStderr;
        EXPECT_EQ(ListFolder(strSet).size(), sizetLines) << strStderr;
    }
}

// A kept batch that fails and leaves files of its own in its folder (refused
// at its start while the disk does not let its "_settings.xml", its list or
// both be removed; a page the disk did not let be taken back) says that the
// folder keeps them, naming exactly the files that stay, and to go on into a
// new, empty folder. The next Start
// into that folder, in the same window, is refused as not empty (703) and
// says only why: nothing of the batch before it. Going on as told, into a
// new, empty folder, keeps the batch whole.
TEST_F(MainWindowTest, AKeptFolderThatKeepsFilesOfAFailedBatchSaysSoAndTheNextStartIntoItSaysOnlyWhyItIsRefused)
{
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    struct Rule
    {
        FailKind ekind;
        const char *szText;
        int iErrno;
        int iFrom;
        bool blEvery;
    };
    // The files the folder keeps are named, each alone or both.
    const std::string strNotEmptied = "\nSheet to feed next: 1 (the first sheet of this batch is 1)\nTo go on: feed the sheets from that sheet on as a new "
                                      "batch into a new, empty folder (the disk did not let this folder be emptied of this batch's ";
    const std::string strBothKept = strNotEmptied + "\"_files.txt\" and \"_settings.xml\").";
    const std::string strListKept = strNotEmptied + "\"_files.txt\").";
    const std::string strSettingsKept = strNotEmptied + "\"_settings.xml\").";
    const std::string strNoneSaved = std::string("\nReason: ") + strerror(EIO) + "\nNo file of this batch was saved.";
    const struct
    {
        const char *szName;
        std::vector<Rule> vecrule;
        int32_t i32Code;
        std::vector<std::string> vecFiles; // the folder after the batch
        std::string strEnd;                // the end of the box, after its folder
    } acase[] = {
        {"the list not made, the settings not removed",
         {{FAIL_OPEN, "=_files.txt", EIO, 1, false}, {FAIL_UNLINK, "=_settings.xml", EIO, 1, true}},
         612,
         {"_settings.xml"},
         strNoneSaved + strSettingsKept},
        {"the folder's sync after the list was made, the list removed, the settings not",
         {{FAIL_FSYNC, "=keptout", EIO, 1, false}, {FAIL_UNLINK, "=_settings.xml", EIO, 1, true}},
         612,
         {"_settings.xml"},
         strNoneSaved + strSettingsKept},
        {"the folder's sync after the list was made, the settings removed, the list not",
         {{FAIL_FSYNC, "=keptout", EIO, 1, false}, {FAIL_UNLINK, "=_files.txt", EIO, 1, true}},
         612,
         {"_files.txt"},
         strNoneSaved + strListKept},
        {"the folder's sync after the list was made, neither removed",
         {{FAIL_FSYNC, "=keptout", EIO, 1, false}, {FAIL_UNLINK, "_", EIO, 1, true}},
         612,
         {"_files.txt", "_settings.xml"},
         strNoneSaved + strBothKept},
        {"a page the disk did not let be taken back",
         {{FAIL_WRITE, "000000001.B.jpg.xml", EIO, 1, false}, {FAIL_UNLINK, "=000000001.B.jpg", EIO, 1, true}},
         733,
         {"000000001.A.jpg", "000000001.A.jpg.xml", "000000001.B.jpg", "_files.txt", "_settings.xml"},
         std::string("\nReason: ") + strerror(EIO) +
             "\nLast file saved: 000000001.A.jpg\nSheet to feed next: 1 (the first sheet of this batch is 1)\nAlready kept of that sheet: "
             "000000001.A.jpg (the sheet fed again is kept whole in the new folder: leave this page out of this folder before it is processed)\n"
             "Not taken back out of this folder: 000000001.B.jpg (a step of its save failed and the disk did not let it be removed: leave this page "
             "out of this folder before it is processed)\nTo go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To "
             "process the two folders later: first this folder without the pages kept of that sheet (their lines of \"_files.txt\", the images and "
             "their \".xml\" reports), with this folder's own starting value S (the counter you choose for the set's first page when this folder "
             "is the set's first, else the value an earlier message named for this folder); then the new folder with the starting value S."},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strParent = tempdir.File("case" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(strParent.c_str(), 0700), 0);
        const std::string strKept = strParent + "/keptout";
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, "");
        m_vecBoxes.clear();
        std::string strReport;
        int32_t i32Code = 0;
        std::vector<std::string> vecFiles;
        {
            std::vector<std::unique_ptr<FailArm>> vecarm;
            for (const Rule &rule : c.vecrule)
            {
                vecarm.push_back(std::make_unique<FailArm>(rule.ekind, rule.szText, rule.iErrno, rule.iFrom, rule.blEvery));
            }
            // Two Starts in one window: the second once the first batch
            // has ended, the disk as it is again.
            CVellumDlg dlg(nullptr);
            EndHousekeeping();
            LogCapture logcapture(0x85);
            CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels);
            CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
            size_t sizetStarts = 0;
            RunWindow(
                dlg,
                [&]() {
                    dlg.GetBatchDlg()->SetStartingValue(1);
                    dlg.PostMessage(WM_COMMAND, IDC_START);
                    sizetStarts = 1;
                },
                [&]() {
                    if (dlg.IsScanning() || m_vecBoxes.size() < sizetStarts)
                    {
                        return false;
                    }
                    if (sizetStarts == 1)
                    {
                        for (const auto &parm : vecarm)
                        {
                            EXPECT_GT(parm->Failed(), 0) << "a rule failed no call";
                        }
                        vecarm.clear();
                        strReport = GetExitReport();
                        i32Code = GetExitCode();
                        vecFiles = ListFolder(strKept);
                        dlg.PostMessage(WM_COMMAND, IDC_START);
                        sizetStarts = 2;
                        return false;
                    }
                    return true;
                });
        }
        ASSERT_EQ(m_vecBoxes.size(), 2u);
        // The first batch: what the folder keeps, and where to go on.
        const std::string &strBox = m_vecBoxes[0];
        EXPECT_EQ(strReport, strBox);
        EXPECT_EQ(i32Code, c.i32Code);
        EXPECT_EQ(vecFiles, c.vecFiles) << strBox;
        const std::string strEnd = c_szFolderLine + strKept + c.strEnd;
        ASSERT_GE(strBox.size(), strEnd.size()) << strBox;
        EXPECT_EQ(strBox.substr(strBox.size() - strEnd.size()), strEnd) << strBox;
        // The second Start into it: refused, and only why.
        const std::string strRefused = "Unable to start the batch.\n\nUnable to create the destination folder or it is not empty.\n\n" +
                                       std::string(c_szFolderLine) + strKept +
                                       "\nReason: the folder is not empty\nNo file of this batch was saved.\nSheet to feed next: 1 (the first sheet "
                                       "of this batch is 1)";
        EXPECT_EQ(m_vecBoxes[1], strRefused);
        EXPECT_EQ(GetExitReport(), strRefused);
        EXPECT_EQ(GetExitCode(), 703);
        EXPECT_EQ(ListFolder(strKept), c.vecFiles);
        // Going on as told: the batch into a new, empty folder.
        const std::string strNew = strParent + "/new";
        m_vecBoxes.clear();
        simscannerbatch.Set(strNew, BATCHDLG_FORMAT_UNPROCESSED, "");
        simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(GetExitCode(), 0);
        EXPECT_EQ(ReadWholeFile(strNew + "/_files.txt"), "000000001.A.jpg\r\n000000001.B.jpg\r\n000000002.A.jpg\r\n000000002.B.jpg\r\n"
                                                         "000000003.A.jpg\r\n000000003.B.jpg\r\n");
    }
}

namespace
{
// The sheets of a scanned batch's files: the counter in a file's name is its
// sheet, the letters after it its side; per sheet, the sides saved.
std::map<int, std::string> SheetsSaved(const std::vector<std::string> &a_vecFiles)
{
    std::map<int, std::string> map;
    for (const std::string &str : a_vecFiles)
    {
        const size_t posCounter = str.rfind('_');
        const size_t posDot = str.rfind('.');
        if (posCounter == std::string::npos || posDot == std::string::npos || posDot < posCounter)
        {
            continue;
        }
        size_t pos = posCounter + 1;
        int iSheet = 0;
        while (pos < posDot && isdigit((unsigned char)str[pos]))
        {
            iSheet = iSheet * 10 + (str[pos++] - '0');
        }
        map[iSheet] += str.substr(pos, posDot - pos);
    }
    return map;
}

// What is wrong with a folder for a sheet named to feed next: every sheet
// before it is there whole (both sides), no page of a later one is, and of
// the sheet itself a page is missing. Empty when nothing is.
std::string SheetsBeforeNamed(const std::map<int, std::string> &a_map, int a_iNamed)
{
    std::string str;
    for (int iSheet = 1; iSheet < a_iNamed; iSheet++)
    {
        auto it = a_map.find(iSheet);
        if (it == a_map.end() || it->second != "AB")
        {
            str += "sheet " + std::to_string(iSheet) + " is not whole; ";
        }
    }
    for (const auto &pair : a_map)
    {
        if (pair.first > a_iNamed)
        {
            str += "sheet " + std::to_string(pair.first) + " is after the one named; ";
        }
        if (pair.first == a_iNamed && pair.second == "AB")
        {
            str += "the sheet named is whole; ";
        }
    }
    return str;
}

// What a closed batch's standard error (a_strOut) says of its folder of
// scanned pages: every sheet before a_iNext whole and nothing after it, that
// sheet to feed next, the last file saved, each page of that sheet in the
// folder named as already saved, and the close's code.
void ExpectTheReportOfTheFolder(const std::string &a_strOut, const std::string &a_strDest, int a_iNext)
{
    std::vector<std::string> vecFiles = ListFolder(a_strDest);
    std::sort(vecFiles.begin(), vecFiles.end());
    ASSERT_FALSE(vecFiles.empty()) << a_strOut;
    EXPECT_EQ(SheetsBeforeNamed(SheetsSaved(vecFiles), a_iNext), "") << a_strOut;
    EXPECT_NE(a_strOut.find("vellum: Sheet to feed next: " + std::to_string(a_iNext) + " "), std::string::npos) << a_strOut;
    EXPECT_NE(a_strOut.find("vellum: Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << a_strOut;
    for (const std::string &str : vecFiles)
    {
        const bool blOfNext = SheetsSaved({str}).count(a_iNext) > 0;
        EXPECT_EQ(a_strOut.find("vellum: Already saved of that sheet: " + str + " ") != std::string::npos, blOfNext) << str << "\n" << a_strOut;
    }
    EXPECT_NE(a_strOut.find("vellum: exit code 540 "), std::string::npos) << a_strOut;
}

// The simulated scanner's settings of a scan of five duplex sheets whose
// sheet 3 it holds: its a_szSide at a_szAt, while a_strHold exists; its pages
// from the feeder or from SANE.
void HoldSheetThreeAt(const SimScannerBatch &a_simscannerbatch, bool a_blSane, const char *a_szSide, const char *a_szAt, const std::string &a_strHold)
{
    ConfHeldScanner(a_simscannerbatch, (a_blSane ? std::string("dpi=100\n") : "feeder=" + a_simscannerbatch.strFeeder + "\n") +
                                           "duplex=1\nserial=SIM0001\nsheets=5\nfaults=3:hold\nholdat=" + a_szAt + "\nholdside=" + a_szSide +
                                           "\nholdfile=" + a_strHold + "\n");
}
} // namespace

// A scanner that stops answering before a sheet's front or between its two
// sides, at the step before the page's data or at the page's first request
// (its extended image information), with the pages from the feeder and from
// SANE: the sheet the window names to feed next is the first with a page not
// saved, so that the folder holds every sheet before it whole and nothing of
// a sheet after it. When the scanner answers, the batch goes on to its end.
TEST_F(MainWindowTest, TheSheetToFeedNextIsTheFirstWithAPageNotSaved)
{
    if (!NeedTool("scanimage", "sane-utils"))
    {
        return;
    }
    const struct
    {
        const char *szName;
        bool blSane;
        const char *szSide;
        const char *szAt;
    } acase[] = {
        {"feeder, front, image information", false, "front", "imageinfo"},
        {"feeder, back, image information", false, "back", "imageinfo"},
        {"feeder, front, extended image information", false, "front", "extimageinfo"},
        {"feeder, back, extended image information", false, "back", "extimageinfo"},
        {"SANE, front, image information", true, "front", "imageinfo"},
        {"SANE, back, image information", true, "back", "imageinfo"},
        {"SANE, front, extended image information", true, "front", "extimageinfo"},
        {"SANE, back, extended image information", true, "back", "extimageinfo"},
    };
    TempDir tempdir;
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        const std::string strDest = tempdir.File("out" + std::to_string(iCase));
        const std::string strHold = tempdir.File("hold" + std::to_string(iCase));
        iCase++;
        simscannerbatch.Set(strDest, BATCHDLG_FORMAT_PROPHOTO, "");
        HoldSheetThreeAt(simscannerbatch, c.blSane, c.szSide, c.szAt, strHold);
        std::ofstream(strHold) << "held\n";
        // Should the window never come to the page held, it is let come, so
        // that the test ends and says so.
        std::atomic<bool> blDone{false};
        std::thread threadWatch([&]() {
            if (!WaitFor([&]() { return blDone.load(); }, 180000))
            {
                unlink(strHold.c_str());
            }
        });
        const size_t sizetBefore = strcmp(c.szSide, "back") == 0 ? 5 : 4;
        bool blHeld = false;
        int32_t i32Named = 0;
        std::map<int, std::string> mapAtHold;
        {
            CVellumDlg dlg(nullptr);
            EndHousekeeping();
            LogCapture logcapture(0x85);
            CfgValue cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, simscannerbatch.strModels);
            CfgValue cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
            RunWindow(
                dlg,
                [&]() {
                    dlg.GetBatchDlg()->SetStartingValue(1);
                    dlg.PostMessage(WM_COMMAND, IDC_START);
                },
                [&]() {
                    if (!blHeld)
                    {
                        if (!Exists(strHold) || !Exists(strHold + ".held") || !logcapture.Contains("Got image: " + std::to_string(sizetBefore)))
                        {
                            return !dlg.IsScanning() && logcapture.Count("ImageEnd - session ended") >= 1;
                        }
                        // Every page before the one held is saved and shown.
                        blHeld = true;
                        i32Named = dlg.SheetToFeedNext();
                        // The page the scanner was sending names no later
                        // sheet, and an earlier one (a stage ended by force
                        // with pages of it in hand) is the one named.
                        EXPECT_EQ(dlg.SheetToFeedNext(4), i32Named);
                        EXPECT_EQ(dlg.SheetToFeedNext(2), 2);
                        mapAtHold = SheetsSaved(ListFolder(strDest));
                        unlink(strHold.c_str());
                        return false;
                    }
                    return !dlg.IsScanning() && logcapture.Count("ImageEnd - session ended") >= 1;
                });
        }
        blDone = true;
        threadWatch.join();
        ASSERT_TRUE(blHeld);
        EXPECT_EQ(i32Named, 3);
        EXPECT_EQ(SheetsBeforeNamed(mapAtHold, i32Named), "");
        EXPECT_EQ(mapAtHold.size(), sizetBefore == 5 ? 3u : 2u);
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(0, GetExitCode());
        EXPECT_EQ(ListFolder(strDest).size(), 10u);
    }
}


// The program closed while the scanner has stopped answering between sheet
// 3's two sides, at the back's first request (its extended image
// information; pages from SANE, as the operator saw it, and from the
// feeder): the program ends within its limit with the sheets before saved
// and sheet 3's front, and names sheet 3, whose back was not received, to
// feed next. Each runs in a process of its own (this program again, running
// the window's part below), since the scanner's thread stays held.
class HeldBetweenSidesTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(HeldBetweenSidesTest, ClosingNamesTheSheetWhoseBackDidNotCome)
{
    if (strcmp(GetParam(), "sane") == 0 && !NeedTool("scanimage", "sane-utils"))
    {
        return;
    }
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(tempdir.File("hold")) << "held for ever\n";
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_HeldBetweenSidesWindow",
                               {"VELLUM_HELD_DIR=" + tempdir.Path(), std::string("VELLUM_HELD_PAGES=") + GetParam()}, strStderr));
    // The close waits its stated time for the page (70 s), then ends.
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEndsNotFinished(selftest, 290000, strStderr, &strOut));
    // Sheets 1 and 2 whole and sheet 3's front.
    const std::map<int, std::string> map = SheetsSaved(ListFolder(tempdir.File("out")));
    EXPECT_EQ(SheetsBeforeNamed(map, 3), "") << strOut;
    EXPECT_EQ(map.size(), 3u) << strOut;
    EXPECT_NE(strOut.find("vellum: Page not received: sheet 3, its back"), std::string::npos) << strOut;
    // Sheet 3's front is saved: fed again whole, the sheet saves it a second
    // time, and the report names the file to remove then.
    ExpectTheReportOfTheFolder(strOut, tempdir.File("out"), 3);
}

INSTANTIATE_TEST_SUITE_P(Pages, HeldBetweenSidesTest, ::testing::Values("sane", "feeder"));

// The window's part of HeldBetweenSidesTest, in its own process: a batch
// whose sheet 3's back the scanner holds for ever at its first request,
// closed by the close box once sheet 3's front is shown, then the end of the
// program as its main function ends it.
TEST_F(MainWindowTest, DISABLED_HeldBetweenSidesWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szPages = getenv("VELLUM_HELD_PAGES");
    if (!szFolder || !szPages)
    {
        GTEST_SKIP() << "run by HeldBetweenSidesTest";
    }
    const std::string strFolder = szFolder;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    HoldSheetThreeAt(simscannerbatch, strcmp(szPages, "sane") == 0, "back", "extimageinfo", strFolder + "/hold");
    // Sheet 3's front is the fifth image.
    RunHeldWindowToTheProgramsEnd(strFolder, simscannerbatch, 5, [](CVellumDlg &a_dlg) { a_dlg.GetWidget()->close(); });
}

// The program as people end it while the scanner does not answer a request
// the window's own thread sends: CAP_AUTOSCAN set ("capset") and the
// driver's settings read ("customdsdata") at a batch's start, the serial
// number ("capget") and the profile list ("profiles") as Batch... opens the
// scanner. While the request is out the window's loop runs: it repaints, its
// commands but About are greyed, and a Start on its way is refused. Escape,
// the close box and SIGTERM give the request up and end the program at once
// (nothing is saved by waiting): a start cut short so says that the batch
// did not begin, where to go on and code 540; Batch... ends with 0. The
// program ends without unloading the scanner's libraries, whose thread is
// still inside them. Each runs in a process of its own (this program again,
// running the window's part below), since the scanner's thread stays held.
class HeldWindowRequestTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(HeldWindowRequestTest, ClosingWhileTheScannerDoesNotAnswerTheWindowsRequestEndsTheProgram)
{
    const std::string strAt = std::get<0>(GetParam());
    const std::string strClose = std::get<1>(GetParam());
    // The window answered while its request was out, and then was closed
    // (for SIGTERM: is ready for it).
    ExpectTheClosedHeldWindowEnds("MainWindowTest.DISABLED_HeldRequestWindow", {"VELLUM_HELD_AT=" + strAt, "VELLUM_HELD_CLOSE=" + strClose},
                                  "held\ngreyed\nrefused\nrepainted\n", strClose, 89000, strAt == "capset" || strAt == "customdsdata");
}

INSTANTIATE_TEST_SUITE_P(Requests, HeldWindowRequestTest,
                         ::testing::Combine(::testing::Values("capset", "customdsdata", "capget", "profiles"), ::testing::Values("escape", "closebox", "sigterm")),
                         PairName);

// The window's part of HeldWindowRequestTest, in its own process: the
// scanner holds the request VELLUM_HELD_AT names for ever; Start (or
// Batch...) is clicked, the window is looked at while the request is out and
// closed as VELLUM_HELD_CLOSE says, then the program ends as its main
// function ends it.
TEST_F(MainWindowTest, DISABLED_HeldRequestWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szAt = getenv("VELLUM_HELD_AT");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szAt || !szClose)
    {
        GTEST_SKIP() << "run by HeldWindowRequestTest";
    }
    const std::string strFolder = szFolder;
    const std::string strAt = szAt;
    const std::string strClose = szClose;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch,
                    "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nholdat=" + strAt + "\nholdfile=" + strFolder + "/hold\n");
    const bool blStart = strAt == "capset" || strAt == "customdsdata";
    int iPhase = 0;
    size_t sizetRefused = 0;
    size_t sizetRepainted = 0;
    std::string strChecks;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        switch (iPhase)
        {
        case 0:
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            // Through the window's loop, as a click comes.
            a_dlg.PostMessage(WM_COMMAND, blStart ? IDC_START : IDC_BATCH);
            iPhase = 1;
            return false;
        case 1:
        {
            if (!Exists(strFolder + "/hold.held") || !a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            strChecks = "held\n";
            UiMenu *pmenu = a_dlg.GetMenu();
            bool blGreyed = pmenu && pmenu->IsItemEnabled(IDM_ABOUT);
            for (const uint32_t u32 : {IDM_START, IDM_STOP, IDM_BATCH, IDM_SCANNERS, IDM_4WINDOW})
            {
                blGreyed = blGreyed && !pmenu->IsItemEnabled(u32);
            }
            for (const uint32_t u32 : {IDC_START, IDC_STOP, IDC_BATCH, IDC_SCANNERS})
            {
                blGreyed = blGreyed && !a_dlg.GetToolBar().IsButtonEnabled(u32);
            }
            strChecks += blGreyed ? "greyed\n" : "not greyed\n";
            // A Start on its way, and a repaint through the window's loop.
            sizetRefused = a_logcapture.Count("Waiting for the scanner: command 200 refused");
            sizetRepainted = a_logcapture.Count("OnTimer - re-paint images");
            a_dlg.PostMessage(WM_COMMAND, IDC_START);
            a_dlg.PostMessage(WM_TIMER, TIMER_REPAINT);
            iPhase = 2;
            return false;
        }
        default:
            if (a_logcapture.Count("Waiting for the scanner: command 200 refused") <= sizetRefused ||
                a_logcapture.Count("OnTimer - re-paint images") <= sizetRepainted)
            {
                return false;
            }
            strChecks += "refused\nrepainted\n";
            // Whole when it appears: the test reads it as soon as it is there.
            std::ofstream(strFolder + "/ready.new") << strChecks;
            EXPECT_EQ(rename((strFolder + "/ready.new").c_str(), (strFolder + "/ready").c_str()), 0);
            if (strClose == "escape")
            {
                static_cast<QDialog *>(a_dlg.GetWidget())->reject();
            }
            else if (strClose == "closebox")
            {
                a_dlg.GetWidget()->close();
            }
            return true;
        }
    });
}

namespace
{
// Writes the window's part's checks to a_strFolder/ready, whole when it
// appears: the test's part reads it as soon as it is there.
void WriteReady(const std::string &a_strFolder, const std::string &a_strChecks)
{
    std::ofstream(a_strFolder + "/ready.new") << a_strChecks;
    EXPECT_EQ(rename((a_strFolder + "/ready.new").c_str(), (a_strFolder + "/ready").c_str()), 0);
}

// The program's end-of-session signals as a login shell starts the program,
// whatever the test runner was started with (a background job of a script
// has SIGINT ignored, and a signal ignored at the start stays ignored).
void DefaultEndOfSessionSignals()
{
    for (const int iSignal : {SIGTERM, SIGINT, SIGHUP})
    {
        signal(iSignal, SIG_DFL);
    }
}
} // namespace

// The batch dialog's close while the scanner does not answer the dialog's
// own request (the release of the scanner after the driver's settings
// window, opened with Setup... and closed with Cancel), in Batch... and in
// the batch dialog a Start shows: Escape, its Cancel button and its close box
// are the main window's close, and SIGTERM ends it as ever. The request is
// given up at once and the program ends: Batch... with code 0 and nothing to
// report, a Start as a batch the close stopped (its report's lines, code
// 540). Each runs in a process of its own (this program again, running the
// window's part below), since the scanner's thread stays held.
class HeldSetupReleaseTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(HeldSetupReleaseTest, ClosingTheBatchDialogWhileTheScannerHoldsItsReleaseEndsTheProgram)
{
    const std::string strFlow = std::get<0>(GetParam());
    const std::string strClose = std::get<1>(GetParam());
    // At once: well within the 70 s a release is waited for as the window
    // goes.
    ExpectTheClosedHeldWindowEnds("MainWindowTest.DISABLED_HeldSetupReleaseWindow", {"VELLUM_HELD_FLOW=" + strFlow, "VELLUM_HELD_CLOSE=" + strClose},
                                  "driver window closed\nheld\nrefused\n", strClose, 30000, strFlow == "start");
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldSetupReleaseTest,
                         ::testing::Combine(::testing::Values("batch", "start"), ::testing::Values("escape", "cancel", "closebox", "sigterm")),
                         PairName);

// The window's part of HeldSetupReleaseTest, in its own process: Batch...
// (or Start, with the batch dialog shown at each start, as VELLUM_HELD_FLOW
// says), Setup..., the driver's window closed with Cancel, the scanner silent
// at the release that follows; the batch dialog's OK is refused meanwhile,
// then the dialog is closed as VELLUM_HELD_CLOSE says.
TEST_F(MainWindowTest, DISABLED_HeldSetupReleaseWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szFlow = getenv("VELLUM_HELD_FLOW");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szFlow || !szClose)
    {
        GTEST_SKIP() << "run by HeldSetupReleaseTest";
    }
    DefaultEndOfSessionSignals();
    const std::string strFolder = szFolder;
    const std::string strClose = szClose;
    const bool blStart = std::string(szFlow) == "start";
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nuiresult=cancel\nholdat=disableds\nholdfile=" +
                                         strFolder + "/hold\n");
    if (blStart)
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryBool("ShowOnScan", true));
    }
    int iPhase = 0;
    size_t sizetRefused = 0;
    std::string strChecks;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        CDialog *pdialogBatch = a_dlg.GetBatchDlg()->GetWindow();
        switch (iPhase)
        {
        case 0:
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            a_dlg.PostMessage(WM_COMMAND, blStart ? IDC_START : IDC_BATCH);
            iPhase = 1;
            return false;
        case 1:
            // The dialog is up, the scanner open.
            if (!pdialogBatch || !a_logcapture.Contains(">>> CBatchDlg::OnInitDialog done...") || a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            pdialogBatch->PostMessage(WM_COMMAND, 307);
            iPhase = 2;
            return false;
        case 2:
            if (!pdialogBatch || !Exists(strFolder + "/hold.held") || !a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            strChecks = a_logcapture.Contains("batch dlg - show driver ui") && a_logcapture.Contains("PreTranslateMessage:MSG_CLOSEDSOK: RollOut")
                            ? "driver window closed\nheld\n"
                            : "held\n";
            // The dialog's other buttons wait for the answer.
            sizetRefused = a_logcapture.Count("batch dlg - waiting for the scanner: command 1 refused");
            pdialogBatch->PostMessage(WM_COMMAND, IDOK);
            iPhase = 3;
            return false;
        default:
            if (!pdialogBatch || a_logcapture.Count("batch dlg - waiting for the scanner: command 1 refused") <= sizetRefused)
            {
                return false;
            }
            WriteReady(strFolder, strChecks + "refused\n");
            if (strClose == "escape")
            {
                static_cast<QDialog *>(pdialogBatch->GetWidget())->reject();
            }
            else if (strClose == "cancel")
            {
                QAbstractButton *pbutton = qobject_cast<QAbstractButton *>(pdialogBatch->GetDlgItem(IDCANCEL));
                EXPECT_NE(pbutton, nullptr);
                if (pbutton)
                {
                    pbutton->click();
                }
            }
            else if (strClose == "closebox")
            {
                pdialogBatch->GetWidget()->close();
            }
            return true;
        }
    });
}

namespace
{
// The moment of a close's give-up at which the scanner answers its held
// page (as the window logs that it gives the request up), and the window's
// part's log sink that lets the scanner answer there. The sink runs under
// the log's lock, so it waits only for the scanner (which does not log
// through the program): once it has begun its answer, the give-up goes on.
// After the batch's report, the sink writes every line that says a page was
// taken (handed on by the input stage) or saved (handed to the window) to
// strAfter.
struct AnswerAtGiveUp
{
    std::string strHold;
    std::string strAfter;
    std::atomic<bool> blDone{false};
    std::atomic<bool> blReported{false};
};

void AnswerAtGiveUpSink(uint32_t, const char *, int, const char *a_szMessage, void *a_pvArg)
{
    AnswerAtGiveUp *p = static_cast<AnswerAtGiveUp *>(a_pvArg);
    if (strncmp(a_szMessage, "batch end: ", 11) == 0)
    {
        p->blReported = true;
    }
    if (p->blReported && ((strstr(a_szMessage, "Input Queue - slot") && strstr(a_szMessage, "now HAVEIMAGE")) || strstr(a_szMessage, "fill slot")))
    {
        std::ofstream(p->strAfter, std::ios::app) << a_szMessage << "\n";
    }
    if (p->blDone || !strstr(a_szMessage, "giving up the request to the data source in progress"))
    {
        return;
    }
    p->blDone = true;
    unlink(p->strHold.c_str());
    for (int i = 0; i < 10000 && !Exists(p->strHold + ".answered"); i++)
    {
        usleep(1000);
    }
}
} // namespace

// The scanner holds sheet 2's front at its first block and answers at the
// very moment the close (Escape, after 70 s; SIGTERM, after a minute) gives
// the request up, and goes on sending, slowly, block after block. No page is
// taken or saved after the batch's report, and the folder holds exactly what
// the report says: every sheet before the sheet to feed next whole, nothing
// of a later one, "Last file saved" the last file in it, a page of that sheet
// already saved named as such, and the starting value that sheet's counter.
// Each runs in a process of its own (this program again, running the
// window's part below).
class HeldAnswerAtGiveUpTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(HeldAnswerAtGiveUpTest, TheScannersAnswerAtTheGiveUpLeavesTheFolderAsTheReportSays)
{
    TempDir tempdir;
    const std::string strHold = tempdir.File("hold");
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(strHold) << "held until the give-up\n";
    SelfTest selftest;
    const std::string strClose = GetParam();
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_HeldAnswerAtGiveUpWindow", {"VELLUM_HELD_DIR=" + tempdir.Path(), "VELLUM_HELD_CLOSE=" + strClose},
                               strStderr));
    // Sheet 1 is on screen and sheet 2's front held (and, for Escape, the
    // window closed).
    EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended()) << ReadWholeFile(strStderr);
    if (strClose == "sigterm")
    {
        kill(selftest.Pid(), SIGTERM);
    }
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEndsNotFinished(selftest, 89000, strStderr, &strOut));
    // The scanner answered at the give-up; no page came in after the report.
    EXPECT_FALSE(Exists(strHold)) << strOut;
    EXPECT_TRUE(Exists(strHold + ".answered")) << strOut;
    EXPECT_EQ(ReadWholeFile(tempdir.File("afterreport")), "") << strOut;
    const std::string strDest = tempdir.File("out");
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
    ASSERT_FALSE(vecFiles.empty()) << strOut;
    // The sheet to feed next is the first with a page not in the folder, and
    // the held sheet's pages came only as far as its front.
    const std::map<int, std::string> map = SheetsSaved(vecFiles);
    int iNext = 1;
    while (map.count(iNext) && map.at(iNext) == "AB")
    {
        iNext++;
    }
    EXPECT_EQ(iNext, 2) << strOut;
    ExpectTheReportOfTheFolder(strOut, strDest, iNext);
    EXPECT_NE(strOut.find("vellum: Starting value to go on with: " + std::to_string(iNext) + " "), std::string::npos) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldAnswerAtGiveUpTest, ::testing::Values("escape", "sigterm"));

// The window's part of HeldAnswerAtGiveUpTest, in its own process: four duplex
// sheets, sheet 2's front held at its first block (of 16 KiB) until the
// window gives the request up, each later request a third of a second long;
// once sheet 1 is shown, Escape pressed in the main window (VELLUM_HELD_CLOSE
// "escape"), or SIGTERM from the test; then the end of the program as its
// main function ends it, with a thread left in the scanner or not.
TEST_F(MainWindowTest, DISABLED_HeldAnswerAtGiveUpWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szClose)
    {
        GTEST_SKIP() << "run by HeldAnswerAtGiveUpTest";
    }
    DefaultEndOfSessionSignals();
    const std::string strFolder = szFolder;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder +
                                         "\nduplex=1\nserial=SIM0001\nsheets=4\nmaxbuf=16384\nfaults=2:hold\nholdthenms=300\nholdfile=" + strFolder + "/hold\n");
    AnswerAtGiveUp answeratgiveup;
    answeratgiveup.strHold = strFolder + "/hold";
    answeratgiveup.strAfter = strFolder + "/afterreport";
    int iPhase = 0;
    RunWindowToTheProgramsEnd(
        simscannerbatch,
        [&](CVellumDlg &a_dlg, LogCapture &) {
            switch (iPhase)
            {
            case 0:
                // The log's lines go to the sink that lets the scanner answer.
                OsLogSetSink(&AnswerAtGiveUpSink, &answeratgiveup);
                a_dlg.GetBatchDlg()->SetStartingValue(1);
                a_dlg.SendCommand(IDC_START);
                iPhase = 1;
                return false;
            default:
                if (!Exists(strFolder + "/hold.held") || a_dlg.GetImageCount() < 2)
                {
                    return false;
                }
                WriteReady(strFolder, "ready\n");
                if (strcmp(szClose, "escape") == 0)
                {
                    QTest::keyClick(a_dlg.GetWidget()->windowHandle(), Qt::Key_Escape);
                }
                return true;
            }
        },
        true);
}

namespace
{
// A request the scanner holds, answered at the very moment a close's
// give-up gives it up (as the window logs that it does so), with the answer
// in first: the window's part's log sink lets the scanner answer there and
// goes on only once the request is no longer in progress (answered, not
// given up) and, where a page comes whole with that answer, once that page's
// file is in the folder. Meanwhile the window logs nothing but its faults
// (level mask 0), so that the stages that save the page never wait for the
// log this sink holds. At the batch's report the sink appends the mark
// "report" to the scanner's own record of the requests it got, after its
// line "answered": between the two, no request reached the scanner.
struct AnswerFirstAtGiveUp
{
    std::string strHold;
    std::string strRecord;
    std::string strDest;
    // The files the folder holds before the give-up goes on (0: none
    // awaited).
    size_t sizetSaved = 0;
    CTwainInterface *ptwain = nullptr;
    std::atomic<bool> blAnswered{false};
    std::atomic<bool> blReported{false};
};

size_t FilesSaved(const std::string &a_strFolder)
{
    size_t sizet = 0;
    for (const std::string &str : ListFolder(a_strFolder))
    {
        sizet += str.find(".~") == std::string::npos ? 1 : 0;
    }
    return sizet;
}

void AnswerFirstAtGiveUpSink(uint32_t, const char *, int, const char *a_szMessage, void *a_pvArg)
{
    AnswerFirstAtGiveUp *p = static_cast<AnswerFirstAtGiveUp *>(a_pvArg);
    if (!p->blReported && strncmp(a_szMessage, "batch end: ", 11) == 0)
    {
        p->blReported = true;
        // A mark that cannot be written ends the process: the test then
        // fails rather than read a record without it.
        const int iFile = open(p->strRecord.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool blWritten = iFile >= 0 && write(iFile, "report\n", 7) == 7;
        if (iFile < 0 || close(iFile) != 0 || !blWritten)
        {
            abort();
        }
    }
    if (p->blAnswered || !strstr(a_szMessage, "giving up the request to the data source in progress"))
    {
        return;
    }
    p->blAnswered = true;
    unlink(p->strHold.c_str());
    for (int i = 0; i < 20000 && !Exists(p->strHold + ".answered"); i++)
    {
        usleep(1000);
    }
    for (int i = 0; i < 20000 && p->ptwain && p->ptwain->IsRequestInProgress(); i++)
    {
        usleep(1000);
    }
    for (int i = 0; i < 20000 && FilesSaved(p->strDest) < p->sizetSaved; i++)
    {
        usleep(1000);
    }
}

// The requests a scanner's record (the simulated scanner's "requestlog=")
// shows between its held request's answer and the batch's report; "no
// answer" or "no report" when a mark is missing.
std::string RequestsAfterTheAnswer(const std::string &a_strRecord)
{
    const std::string str = ReadWholeFile(a_strRecord);
    const size_t posAnswered = str.find("answered\n");
    if (posAnswered == std::string::npos)
    {
        return "no answer";
    }
    const size_t posFrom = posAnswered + 9;
    const size_t posReport = str.find("report\n", posFrom);
    if (posReport == std::string::npos)
    {
        return "no report";
    }
    return str.substr(posFrom, posReport - posFrom);
}

// The case of a_acase that a_szName names; null when none does.
template <class Case, size_t N>
const Case *FindNamedCase(const Case (&a_acase)[N], const char *a_szName)
{
    for (const Case &c : a_acase)
    {
        if (a_szName && strcmp(c.szName, a_szName) == 0)
        {
            return &c;
        }
    }
    return nullptr;
}

// One step of a held close in a window's part, as the window's loop comes
// round: Start; Stop (a_fnStop) once a_iStopAt pages are shown (0: never);
// the close (a_fnClose) once a_iCloseAt pages are shown, or (0) once the
// scanner holds its request and every page it sent is shown; then, once the
// close waits for the request held, a_fnCutShort, which ends the steps.
bool HeldCloseStep(CVellumDlg &a_dlg, LogCapture &a_logcapture, const std::string &a_strFolder, int a_iStopAt, int a_iCloseAt, int *a_piPhase,
                   const std::function<void()> &a_fnStop, const std::function<void()> &a_fnClose, const std::function<void()> &a_fnCutShort)
{
    // Every page the scanner sent is shown: none is left in the pipeline.
    const bool blAllShown = (size_t)a_dlg.GetImageCount() == a_logcapture.Count("Image info (memory");
    switch (*a_piPhase)
    {
    case 0:
        a_dlg.GetBatchDlg()->SetStartingValue(1);
        a_dlg.SendCommand(IDC_START);
        *a_piPhase = 1;
        return false;
    case 1:
        if (a_iStopAt > 0 && a_dlg.GetImageCount() >= a_iStopAt)
        {
            a_fnStop();
            *a_piPhase = 2;
        }
        else if (a_iStopAt == 0)
        {
            *a_piPhase = 2;
        }
        return false;
    case 2:
        if (a_iCloseAt > 0 ? a_dlg.GetImageCount() >= a_iCloseAt : (Exists(a_strFolder + "/hold.held") && blAllShown))
        {
            a_fnClose();
            *a_piPhase = 3;
        }
        return false;
    default:
        if (!a_logcapture.Contains("closing during the batch: no further page is taken") || !Exists(a_strFolder + "/hold.held") || !blAllShown)
        {
            return false;
        }
        a_fnCutShort();
        return true;
    }
}

// The cases of a request answered at the give-up: what the scanner holds,
// when the window is closed, and what the report then says.
struct AnswerAtGiveUpCase
{
    const char *szName;
    // The scanner's settings (its sheets, faults and hold, without the hold
    // file and the record).
    const char *szConf;
    // Stop is pressed once this many pages are shown (0: never).
    int iStopAt;
    // Escape is pressed once this many pages are shown (0: at the hold).
    int iCloseAt;
    // The page the answer brings whole is awaited in the folder: the files
    // it holds then (0: none awaited).
    size_t sizetSavedAtAnswer;
    const char *szHeadline;
    // The sheet to feed next (0: the sheet after the last whole one) and
    // the files saved (0: any number).
    int iSheetNext;
    size_t sizetSaved;
};

const char *const c_szHeadlinePage = "The program was closed while the scanner was sending a page; every page it had sent before is saved.";
const char *const c_szHeadlineStop =
    "The program was closed while the scanner did not answer the request to stop feeding; "
    "every page it had sent is saved.";
const char *const c_szHeadlineEndOfAPage =
    "The program was closed while the scanner did not answer the end of a page it had sent whole; "
    "every page it had sent is saved.";
const char *const c_szHeadlineEndOfTheScan =
    "The program was closed while the scanner did not answer the end of the scan; "
    "every page it had sent is saved.";

const AnswerAtGiveUpCase c_aansweratgiveupcase[] = {
    // Sheet 2's front, in blocks: the next block is not asked for.
    {"Page", "sheets=4\nfaults=2:hold\nmaxbuf=16384\n", 0, 0, 0, c_szHeadlinePage, 2, 2},
    // Sheet 2's back in one block: it comes whole and is saved.
    {"BackWhole", "sheets=4\nfaults=2:hold\nholdside=back\n", 0, 0, 4, c_szHeadlinePage, 3, 4},
    {"Stop", "sheets=10\nholdat=stopfeeder\n", 2, 0, 0, c_szHeadlineStop, 0, 0},
    {"EndOfAPage", "sheets=5\nfaults=3:hold\nholdat=endxfer\n", 0, 5, 0, c_szHeadlineEndOfAPage, 3, 5},
    {"EndOfTheScan", "sheets=10\nholdat=disableds\n", 0, 2, 0, c_szHeadlineEndOfTheScan, 0, 0},
};

void PrintTo(const AnswerAtGiveUpCase &a_answeratgiveupcase, std::ostream *a_postream)
{
    *a_postream << a_answeratgiveupcase.szName;
}
} // namespace

// A close (Escape, its wait cut short as the session's end cuts it) whose
// give-up meets the scanner's answer to the request it held, the answer in
// first: a page's block, a back that comes whole with it, the stop, the end
// of a page, the scan's end. No request of the pipeline reaches the scanner
// after that answer (the scanner's own record says so); the report's
// headline names the request held; and the report follows the folder: a
// page that came whole with the answer is saved and counted, the sheet to
// feed next is the first with a page not saved, and only its pages are
// named as already saved. Each runs in a process of its own (this program
// again, running the window's part below).
class AnswerAtGiveUpTest : public ::testing::TestWithParam<AnswerAtGiveUpCase>
{
};

TEST_P(AnswerAtGiveUpTest, NoRequestReachesTheScannerAfterItAndTheReportNamesTheRequestHeldAndTheFolder)
{
    const AnswerAtGiveUpCase &c = GetParam();
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(tempdir.File("hold")) << "held until the give-up\n";
    // The scanner's record, new and empty.
    const int iRecord = open(tempdir.File("requests").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(iRecord, 0) << strerror(errno);
    ASSERT_EQ(close(iRecord), 0) << strerror(errno);
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_AnswerAtGiveUpWindow",
                               {"VELLUM_HELD_DIR=" + tempdir.Path(), std::string("VELLUM_HELD_CASE=") + c.szName}, strStderr));
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEndsNotFinished(selftest, 60000, strStderr, &strOut));
    EXPECT_FALSE(Exists(tempdir.File("hold"))) << strOut;
    EXPECT_EQ(RequestsAfterTheAnswer(tempdir.File("requests")), "") << strOut;
    EXPECT_NE(strOut.find(std::string("vellum: ") + c.szHeadline + "\n"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("The batch was stopped because the program was closed."), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Page not received"), std::string::npos) << strOut;
    const std::string strDest = tempdir.File("out");
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
    ASSERT_FALSE(vecFiles.empty()) << strOut;
    if (c.sizetSaved > 0)
    {
        EXPECT_EQ(vecFiles.size(), c.sizetSaved) << strOut;
    }
    // The sheet to feed next is the first with a page not in the folder.
    const std::map<int, std::string> map = SheetsSaved(vecFiles);
    int iNext = 1;
    while (map.count(iNext) && map.at(iNext) == "AB")
    {
        iNext++;
    }
    if (c.iSheetNext > 0)
    {
        EXPECT_EQ(iNext, c.iSheetNext) << strOut;
    }
    ExpectTheReportOfTheFolder(strOut, strDest, iNext);
    EXPECT_NE(strOut.find("vellum: Starting value to go on with: " + std::to_string(iNext) + " "), std::string::npos) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Requests, AnswerAtGiveUpTest, ::testing::ValuesIn(c_aansweratgiveupcase),
                         [](const ::testing::TestParamInfo<AnswerAtGiveUpCase> &a_info) { return std::string(a_info.param.szName); });

// The window's part of AnswerAtGiveUpTest, in its own process: the case
// VELLUM_HELD_CASE names, four to ten duplex sheets; once the pages fetched
// are all shown and the scanner holds its request, Escape is pressed in the
// main window, and once the close waits its wait is cut short as the
// session's end would cut it, with the sink above in place of the log's;
// then the program ends as its main function ends it.
TEST_F(MainWindowTest, DISABLED_AnswerAtGiveUpWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const AnswerAtGiveUpCase *pcase = FindNamedCase(c_aansweratgiveupcase, getenv("VELLUM_HELD_CASE"));
    if (!szFolder || !pcase)
    {
        GTEST_SKIP() << "run by AnswerAtGiveUpTest";
    }
    const AnswerAtGiveUpCase &c = *pcase;
    const std::string strFolder = szFolder;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\n" + c.szConf + "holdfile=" + strFolder +
                                         "/hold\nrequestlog=" + strFolder + "/requests\n");
    AnswerFirstAtGiveUp answerfirst;
    answerfirst.strHold = strFolder + "/hold";
    answerfirst.strRecord = strFolder + "/requests";
    answerfirst.strDest = strFolder + "/out";
    answerfirst.sizetSaved = c.sizetSavedAtAnswer;
    int iPhase = 0;
    RunWindowToTheProgramsEnd(
        simscannerbatch,
        [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
            return HeldCloseStep(
                a_dlg, a_logcapture, strFolder, c.iStopAt, c.iCloseAt, &iPhase, [&]() { a_dlg.PostMessage(WM_COMMAND, IDC_STOP); },
                [&]() { QTest::keyClick(a_dlg.GetWidget()->windowHandle(), Qt::Key_Escape); },
                [&]() {
                    answerfirst.ptwain = a_dlg.GetTwain();
                    OsLogSetSink(&AnswerFirstAtGiveUpSink, &answerfirst);
                    g_poslog->SetLevel(0);
                    a_dlg.CloseAfterBatch(0);
                });
        },
        true);
}

// The same close at the first moment of the held release, before the window
// has looked at its request again (its first tenth of a second, while its
// commands are not greyed yet): the scanner's hold itself sends SIGTERM or
// SIGHUP to the process, or SIGUSR1, on which the window's part presses
// Escape in the batch dialog. The program ends at once as it does later in
// the hold: Batch... with code 0 and nothing to report, a Start as a batch
// the close stopped.
class HeldFirstTenthTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(HeldFirstTenthTest, AClosingAtTheFirstMomentOfAHeldReleaseEndsTheProgramAtOnce)
{
    const std::string strFlow = std::get<0>(GetParam());
    const std::string strClose = std::get<1>(GetParam());
    // Escape: the window's part says it pressed it before the window looked at
    // its request again.
    ExpectTheClosedHeldWindowEnds("MainWindowTest.DISABLED_HeldFirstTenthWindow", {"VELLUM_HELD_FLOW=" + strFlow, "VELLUM_HELD_CLOSE=" + strClose},
                                  strClose == "escape" ? "held\nnot yet waiting\n" : "", "", 30000, strFlow == "start");
}

INSTANTIATE_TEST_SUITE_P(Closes, HeldFirstTenthTest,
                         ::testing::Combine(::testing::Values("batch", "start"), ::testing::Values("escape", "sigterm", "sighup")), PairName);

namespace
{
// The write end of the pipe a SIGUSR1 handler writes to, read in the window's
// loop.
int s_fdUsr1Write = -1;

void OnUsr1(int)
{
    const char c = 1;
    const ssize_t sizet = write(s_fdUsr1Write, &c, 1);
    (void)sizet;
}
} // namespace

// The window's part of HeldFirstTenthTest, in its own process: Batch... (or
// Start, the batch dialog shown), Setup..., the driver's window closed with
// Cancel, the scanner silent at the release that follows; as the scanner
// begins to hold it, it sends the process SIGTERM or SIGHUP, or SIGUSR1, on
// which Escape is pressed in the batch dialog as the window's loop next runs.
TEST_F(MainWindowTest, DISABLED_HeldFirstTenthWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szFlow = getenv("VELLUM_HELD_FLOW");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szFlow || !szClose)
    {
        GTEST_SKIP() << "run by HeldFirstTenthTest";
    }
    DefaultEndOfSessionSignals();
    const std::string strFolder = szFolder;
    const std::string strClose = szClose;
    const bool blStart = std::string(szFlow) == "start";
    const char *szSignal = strClose == "sigterm" ? "TERM" : strClose == "sighup" ? "HUP" : "USR1";
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nuiresult=cancel\nholdat=disableds\nholdsignal=" +
                                         szSignal + "\nholdfile=" + strFolder + "/hold\n");
    if (blStart)
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryBool("ShowOnScan", true));
    }
    int afd[2];
    ASSERT_EQ(pipe2(afd, O_CLOEXEC | O_NONBLOCK), 0);
    s_fdUsr1Write = afd[1];
    signal(SIGUSR1, OnUsr1);
    CVellumDlg *pdlg = nullptr;
    QSocketNotifier socketnotifier(afd[0], QSocketNotifier::Read);
    QObject::connect(&socketnotifier, &QSocketNotifier::activated, [&]() {
        char c = 0;
        while (read(afd[0], &c, 1) == 1)
        {
        }
        CDialog *pdialogBatch = pdlg ? pdlg->GetBatchDlg()->GetWindow() : nullptr;
        if (!pdialogBatch || !pdialogBatch->GetWidget()->windowHandle())
        {
            return;
        }
        WriteReady(strFolder, std::string(Exists(strFolder + "/hold.held") ? "held\n" : "not held\n") +
                                  (pdlg->IsWaitingForScanner() ? "waiting\n" : "not yet waiting\n"));
        QTest::keyClick(pdialogBatch->GetWidget()->windowHandle(), Qt::Key_Escape);
    });
    int iPhase = 0;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        pdlg = &a_dlg;
        CDialog *pdialogBatch = a_dlg.GetBatchDlg()->GetWindow();
        switch (iPhase)
        {
        case 0:
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            a_dlg.PostMessage(WM_COMMAND, blStart ? IDC_START : IDC_BATCH);
            iPhase = 1;
            return false;
        default:
            // The dialog is up, the scanner open: Setup..., and the driver's
            // window closes at once, as the scanner's settings say.
            if (!pdialogBatch || !a_logcapture.Contains(">>> CBatchDlg::OnInitDialog done...") || a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            pdialogBatch->PostMessage(WM_COMMAND, 307);
            return true;
        }
    });
}

// SIGTERM, SIGHUP and SIGINT while About is open over a Start whose request
// the scanner does not answer (its settings, its custom data): About closes
// and the program ends as without About (as it does when About is closed
// with Escape, the request still out, and then the main window), the batch
// stopped by the close:
// the report's lines (no file saved, the sheet to feed next, the starting
// value to go on with, also after a whole batch before it) and code 540,
// never the scanner's refusal to start. Each runs in a process of its own
// (this program again, running the window's part below).
struct AboutOverHeldStart
{
    const char *szAt;
    int iSignal; // 0: About closed with Escape, then the main window's Escape
    bool blSecondBatch; // a whole batch of three sheets came first
};

class AboutOverHeldStartTest : public ::testing::TestWithParam<AboutOverHeldStart>
{
};

TEST_P(AboutOverHeldStartTest, ASignalWithAboutOpenEndsAStartCutShortAsWithoutAbout)
{
    const AboutOverHeldStart c = GetParam();
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    if (!c.blSecondBatch)
    {
        std::ofstream(tempdir.File("hold")) << "held for ever\n";
    }
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_AboutOverHeldStartWindow",
                               {"VELLUM_HELD_DIR=" + tempdir.Path(), "VELLUM_HELD_AT=" + std::string(c.szAt),
                                "VELLUM_HELD_SECOND=" + std::string(c.blSecondBatch ? "1" : "0"), "VELLUM_HELD_ESCAPES=" + std::string(c.iSignal ? "0" : "1")},
                               strStderr));
    EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended() && !Exists(tempdir.File("ready"))) << ReadWholeFile(strStderr);
    EXPECT_EQ(ReadWholeFile(tempdir.File("ready")), c.iSignal ? "held\nabout\n" : "held\nabout\nabout closed, still held\n");
    if (c.iSignal)
    {
        kill(selftest.Pid(), c.iSignal);
    }
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEndsNotFinished(selftest, 30000, strStderr, &strOut));
    EXPECT_EQ(strOut.find("the program ended with no thread left in the scanner"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Unable to start the batch"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: The batch was stopped because the program was closed.\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: No file of this batch was saved.\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: Sheet to feed next: 1 "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(std::string("vellum: Starting value to go on with: ") + (c.blSecondBatch ? "4 " : "1 ")), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: exit code 540 "), std::string::npos) << strOut;
    if (c.blSecondBatch)
    {
        EXPECT_EQ(ListFolder(tempdir.File("out")).size(), c_sizetPagesOfThreeSheets) << strOut;
    }
    else
    {
        EXPECT_TRUE(ListFolder(tempdir.File("out")).empty()) << strOut;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, AboutOverHeldStartTest,
                         ::testing::Values(AboutOverHeldStart{"capset", SIGTERM, false}, AboutOverHeldStart{"capset", SIGHUP, false},
                                           AboutOverHeldStart{"capset", SIGINT, false}, AboutOverHeldStart{"customdsdata", SIGTERM, false},
                                           AboutOverHeldStart{"customdsdata", SIGHUP, false}, AboutOverHeldStart{"customdsdata", SIGINT, false},
                                           AboutOverHeldStart{"capset", SIGTERM, true}, AboutOverHeldStart{"capset", 0, false},
                                           AboutOverHeldStart{"customdsdata", 0, false}),
                         [](const ::testing::TestParamInfo<AboutOverHeldStart> &a_info) {
                             return std::string(a_info.param.szAt) + "_" + (a_info.param.iSignal ? std::to_string(a_info.param.iSignal) : "escapes") +
                                    (a_info.param.blSecondBatch ? "_second" : "");
                         });

// The window's part of AboutOverHeldStartTest, in its own process: (a whole
// batch first, when VELLUM_HELD_SECOND is 1, and then the hold made) Start,
// the scanner silent at the request VELLUM_HELD_AT names, About opened over
// the window; the test then sends its signal, or (VELLUM_HELD_ESCAPES is 1)
// About is closed with Escape and then the main window.
TEST_F(MainWindowTest, DISABLED_AboutOverHeldStartWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szAt = getenv("VELLUM_HELD_AT");
    const char *szSecond = getenv("VELLUM_HELD_SECOND");
    const char *szEscapes = getenv("VELLUM_HELD_ESCAPES");
    if (!szFolder || !szAt || !szSecond || !szEscapes)
    {
        GTEST_SKIP() << "run by AboutOverHeldStartTest";
    }
    DefaultEndOfSessionSignals();
    const std::string strFolder = szFolder;
    const bool blSecond = std::string(szSecond) == "1";
    const bool blEscapes = std::string(szEscapes) == "1";
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nholdat=" + szAt + "\nholdfile=" + strFolder +
                                         "/hold\n");
    int iPhase = 0;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        switch (iPhase)
        {
        case 0:
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            a_dlg.PostMessage(WM_COMMAND, IDC_START);
            iPhase = blSecond ? 1 : 2;
            return false;
        case 1:
            // The first batch ran whole (no hold file yet); the second's
            // request is held.
            if (!a_logcapture.Contains("ImageEnd - session ended") || a_dlg.IsScanning())
            {
                return false;
            }
            unlink((strFolder + "/hold.held").c_str());
            std::ofstream(strFolder + "/hold") << "held for ever\n";
            a_dlg.PostMessage(WM_COMMAND, IDC_START);
            iPhase = 2;
            return false;
        case 2:
            if (!Exists(strFolder + "/hold.held") || !a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            a_dlg.PostMessage(WM_COMMAND, IDC_ABOUT);
            iPhase = 3;
            return false;
        case 3:
        {
            QWidget *pwidgetModal = QApplication::activeModalWidget();
            if (!pwidgetModal || pwidgetModal == a_dlg.GetWidget() || !pwidgetModal->isVisible() || !a_dlg.IsWaitingForScanner())
            {
                return false;
            }
            if (!blEscapes)
            {
                WriteReady(strFolder, "held\nabout\n");
                return true;
            }
            QDialog *pdialogAbout = qobject_cast<QDialog *>(pwidgetModal);
            EXPECT_NE(pdialogAbout, nullptr);
            if (pdialogAbout)
            {
                pdialogAbout->reject();
            }
            iPhase = 4;
            return false;
        }
        default:
        {
            // About is gone, the request still out: the main window's close
            // ends the program.
            QWidget *pwidgetModal = QApplication::activeModalWidget();
            if (pwidgetModal && pwidgetModal != a_dlg.GetWidget())
            {
                return false;
            }
            WriteReady(strFolder, std::string("held\nabout\n") + (a_dlg.IsWaitingForScanner() ? "about closed, still held\n" : "about closed, not held\n"));
            static_cast<QDialog *>(a_dlg.GetWidget())->reject();
            return true;
        }
        }
    });
}

namespace
{
// The simulated scanner's ten duplex sheets, which reports a device event of
// its own as the front of sheet 2 begins to come, and would not answer the
// request for it while a_strHold exists.
void PostADeviceEvent(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    ConfHeldScanner(a_simscannerbatch, "feeder=" + a_simscannerbatch.strFeeder +
                                           "\nduplex=1\nserial=SIM0001\nsheets=10\ndeviceevent=2\nholdat=deviceevent\nholdfile=" + a_strHold + "\n");
}
} // namespace

// A device event the scanner reports during a batch: the session takes it
// as an event it did not ask for (logged, never requested from the scanner,
// so a scanner silent at that request holds nothing), and a close then
// (Escape, the close box, SIGTERM) ends the batch as any close during a
// batch: the pages taken saved, where to go on, code 540.
TEST_F(MainWindowTest, ADeviceEventDuringABatchIsNotAskedForAndACloseThenEndsAsAnyClose)
{
    TempDir tempdir;
    int iCase = 0;
    for (const auto &c : c_acloses)
    {
        SCOPED_TRACE(c.szName);
        m_vecBoxes.clear();
        HeldClose held(tempdir, iCase++, PostADeviceEvent);
        int iPhase = 0;
        auto step = [&]() {
            switch (iPhase)
            {
            case 0:
                held.dlg.GetBatchDlg()->SetStartingValue(1);
                held.dlg.SendCommand(IDC_START);
                iPhase = 1;
                break;
            case 1:
                if (held.logcapture.Contains("Unexpected event DG_CONTROL/DAT_NULL/0x104"))
                {
                    CloseWindow(held.dlg, c.close);
                    iPhase = 2;
                }
                else if (held.logcapture.Contains("ImageEnd - session ended") && !held.dlg.IsScanning())
                {
                    // The batch ended without the event: the test says so.
                    CloseWindow(held.dlg, c.close);
                    iPhase = 3;
                }
                break;
            default:
                break;
            }
        };
        EXPECT_EQ(held.Run(step), IDCANCEL);
        EXPECT_EQ(iPhase, 2);
        EXPECT_FALSE(held.holdwatch.LetCome());
        EXPECT_FALSE(Exists(held.strHold + ".held"));
        EXPECT_FALSE(held.logcapture.Contains("waiting for the data source to answer 0x1/0xd/0x1"));
        EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
        EXPECT_EQ(GetExitCode(), 540);
        const std::string strReport = GetExitReport();
        EXPECT_NE(strReport.find("The batch was stopped because the program was closed."), std::string::npos) << strReport;
        EXPECT_NE(strReport.find("Sheet to feed next: "), std::string::npos) << strReport;
        ExpectOnlyWholeFilesUnderFinalNames(held.strDest);
        EXPECT_TRUE(held.logcapture.Contains("Closed DGX completely"));
    }
}

namespace
{
// A close of a_strClose's kind through an X server ("x_escape",
// "x_closebox"): a server of the test's own is started in a_ptestscreen,
// and the variables that put the window's part on it are added to
// a_pvecstrEnv. Nothing for another kind.
void ScreenForTheClose(const std::string &a_strClose, TestScreen *a_ptestscreen, std::vector<std::string> *a_pvecstrEnv)
{
    if (a_strClose.rfind("x_", 0) != 0)
    {
        return;
    }
    ASSERT_TRUE(NeedTool("Xvfb", "xvfb"));
    ASSERT_TRUE(NeedTool("xdotool", "xdotool"));
    std::string strError;
    ASSERT_TRUE(a_ptestscreen->Start(&strError)) << strError;
    a_pvecstrEnv->insert(a_pvecstrEnv->end(), {"DISPLAY=" + a_ptestscreen->Display(), "QT_QPA_PLATFORM=xcb", "VELLUM_TEST_ON_DISPLAY=1"});
}

// The X server's close of the window the window's part named in
// a_strFolder/window: the window manager's for its close box and Alt+F4
// ("x_closebox"), else Escape pressed in it.
void CloseThroughTheScreen(const TestScreen &a_testscreen, const std::string &a_strFolder, const std::string &a_strClose)
{
    const uint64_t u64Window = std::strtoull(ReadWholeFile(a_strFolder + "/window").c_str(), nullptr, 10);
    ASSERT_NE(u64Window, 0u);
    if (a_strClose == "x_closebox")
    {
        EXPECT_TRUE(a_testscreen.CloseWindow(u64Window));
    }
    else
    {
        EXPECT_TRUE(a_testscreen.PressKey(u64Window, "Escape"));
    }
}
} // namespace

// The wait dialog's close while the scanner takes its time to open for
// Batch... (Escape, its close box): the opening is the window's request, and
// the close is the main window's: the opening is given up and the program
// ends at once with code 0 and nothing to report. The wait dialog shows
// before the batch dialog it belongs to, while the main window runs modal
// below: it takes its close as the window system hands it over, Escape
// pressed in it through Qt's own delivery ("keyescape") and through an X
// server ("x_escape"), and the close a window manager sends for its close
// box and Alt+F4 ("x_closebox"); "escape" and "closebox" call the dialog's
// own close. Each runs in a process of its own (this program again, running
// the window's part below), since the scanner's thread is left in its
// opening.
class WaitDialogCloseTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(WaitDialogCloseTest, ClosingTheWaitDialogWhileTheScannerOpensEndsTheProgram)
{
    const std::string strClose = GetParam();
    std::vector<std::string> vecstrEnv = {"VELLUM_HELD_CLOSE=" + strClose};
    const bool blX = strClose.rfind("x_", 0) == 0;
    TestScreen testscreen;
    ASSERT_NO_FATAL_FAILURE(ScreenForTheClose(strClose, &testscreen, &vecstrEnv));
    // Before the opening's 60 s are over.
    ExpectTheClosedHeldWindowEnds("MainWindowTest.DISABLED_WaitDialogCloseWindow", vecstrEnv, "waiting\n", strClose, 30000, false,
                                  [&](const std::string &a_strFolder) {
                                      if (blX)
                                      {
                                          CloseThroughTheScreen(testscreen, a_strFolder, strClose);
                                      }
                                  });
}

INSTANTIATE_TEST_SUITE_P(Closes, WaitDialogCloseTest, ::testing::Values("escape", "closebox", "keyescape", "x_escape", "x_closebox"));

// The window's part of WaitDialogCloseTest, in its own process: Batch...
// with a scanner that takes a minute to open; once the wait dialog shows on
// the screen and the window waits for the opening, the wait dialog is closed
// as VELLUM_HELD_CLOSE says (the X server's closes by the test, to the window
// named in "window").
TEST_F(MainWindowTest, DISABLED_WaitDialogCloseWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szClose)
    {
        GTEST_SKIP() << "run by WaitDialogCloseTest";
    }
    const std::string strFolder = szFolder;
    const std::string strClose = szClose;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nopenms=60000\n");
    int iPhase = 0;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &) {
        if (iPhase == 0)
        {
            a_dlg.PostMessage(WM_COMMAND, IDC_BATCH);
            iPhase = 1;
            return false;
        }
        CDialog *pdialogBatch = a_dlg.GetBatchDlg()->GetWindow();
        QDialog *pdialogWait = nullptr;
        for (QWidget *pwidget : QApplication::topLevelWidgets())
        {
            QDialog *pdialog = qobject_cast<QDialog *>(pwidget);
            if (pdialog && pdialog->isVisible() && pwidget != a_dlg.GetWidget() && (!pdialogBatch || pwidget != pdialogBatch->GetWidget()))
            {
                pdialogWait = pdialog;
            }
        }
        if (!pdialogWait || !a_dlg.IsWaitingForScanner() || !pdialogWait->windowHandle() || !pdialogWait->windowHandle()->isExposed())
        {
            return false;
        }
        const bool blX = strClose.rfind("x_", 0) == 0;
        if (blX)
        {
            std::ofstream(strFolder + "/window") << (unsigned long long)pdialogWait->winId() << "\n";
        }
        // On the X server when the test closes it through one.
        const QString strPlatform = QGuiApplication::platformName();
        WriteReady(strFolder, strPlatform == (blX ? "xcb" : "offscreen") ? "waiting\n" : "waiting on " + strPlatform.toStdString() + "\n");
        if (strClose == "escape")
        {
            pdialogWait->reject();
        }
        else if (strClose == "closebox")
        {
            pdialogWait->close();
        }
        else if (strClose == "keyescape")
        {
            QTest::keyClick(pdialogWait->windowHandle(), Qt::Key_Escape);
        }
        return true;
    });
}

namespace
{
// The simulated scanner's five duplex sheets, whose sheet 2 jams; the request
// the pipeline sends after the jam that a_szAt names (the pending transfers'
// reset that ends the scan, or the jam's raw status) is not answered while
// a_strHold exists.
void JamThenHold(const SimScannerBatch &a_simscannerbatch, const char *a_szAt, const std::string &a_strHold)
{
    ConfHeldScanner(a_simscannerbatch, "feeder=" + a_simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\nsheets=5\nfaults=2:jam\nholdat=" + a_szAt +
                                           "\nholdfile=" + a_strHold + "\n");
}

void JamThenHoldTheReset(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    JamThenHold(a_simscannerbatch, "reset", a_strHold);
}

void JamThenHoldTheRawStatus(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    JamThenHold(a_simscannerbatch, "statusraw", a_strHold);
}

void JamThenHoldTheRelease(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    JamThenHold(a_simscannerbatch, "disableds", a_strHold);
}

const char *const c_szJamHeadline = "A paper jam has occurred.\n\nPlease clear the paper path and rescan.\n\n";
} // namespace

// A jam, and then the scanner does not answer the request after it (the
// reset that ends the scan, the jam's raw status, the release of the source)
// until a moment after the window was closed: the jam is the batch's first
// failure. While the close waits, its status line says that the pages the
// scanner sent are saved and the window waits for the scanner's answer (no
// page is coming). The jam's message heads the report alone (no second
// headline for the close), it sets the code (530), and the report says where
// to go on: the jammed sheet.
TEST_F(MainWindowTest, AJamBeforeARequestHeldOverACloseHeadsTheReportAlone)
{
    const struct
    {
        const char *szName;
        HoldScanner pfnHold;
    } aheld[] = {{"reset", JamThenHoldTheReset}, {"raw status", JamThenHoldTheRawStatus}, {"release", JamThenHoldTheRelease}};
    TempDir tempdir;
    int iCase = 0;
    for (const auto &h : aheld)
    {
        for (const auto &c : c_acloses)
        {
            SCOPED_TRACE(std::string(h.szName) + ", " + c.szName);
            m_vecBoxes.clear();
            HeldClose held(tempdir, iCase++, h.pfnHold);
            int iPhase = 0;
            bool blHeldWhileClosing = false;
            std::string strStatus;
            auto step = [&]() {
                switch (iPhase)
                {
                case 0:
                    held.dlg.GetBatchDlg()->SetStartingValue(1);
                    held.dlg.SendCommand(IDC_START);
                    iPhase = 1;
                    break;
                case 1:
                    // The request after the jam is held, and sheet 1 is in.
                    if (Exists(held.strHold + ".held") && held.logcapture.Contains("Got image: 2"))
                    {
                        CloseWindow(held.dlg, c.close);
                        iPhase = 2;
                    }
                    break;
                case 2:
                    if (held.logcapture.Contains("closing during the batch: no further page is taken"))
                    {
                        blHeldWhileClosing = Exists(held.strHold) && !held.holdwatch.LetCome();
                        strStatus = held.dlg.GetDlgItemText(IDC_NAME);
                        unlink(held.strHold.c_str());
                        iPhase = 3;
                    }
                    break;
                default:
                    break;
                }
            };
            EXPECT_EQ(held.Run(step), IDCANCEL);
            EXPECT_FALSE(held.holdwatch.LetCome());
            EXPECT_TRUE(blHeldWhileClosing);
            EXPECT_EQ(strStatus.rfind("Closing after the scanner's failure: every page it sent is saved; waiting for it to answer, at most ", 0), 0u)
                << strStatus;
            EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
            EXPECT_EQ(530, GetExitCode());
            std::vector<std::string> vecFiles = ListFolder(held.strDest);
            std::sort(vecFiles.begin(), vecFiles.end());
            ASSERT_EQ(vecFiles.size(), 2u);
            const std::string strReport = GetExitReport();
            EXPECT_EQ(0u, strReport.find(c_szJamHeadline)) << strReport;
            EXPECT_EQ(strReport.find("The batch was stopped because the program was closed."), std::string::npos) << strReport;
            EXPECT_EQ(strReport.find("Page not received"), std::string::npos) << strReport;
            EXPECT_NE(strReport.find("Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strReport;
            EXPECT_NE(strReport.find("Sheet to feed next: 2 "), std::string::npos) << strReport;
        }
    }
}

namespace
{
// The cases of a close whose wait for the scanner ends while it does not
// answer a request: what the scanner holds, when the window is closed and
// how, and what the report says of the request.
struct HeldReportCase
{
    const char *szName;
    // The scanner's settings (its sheets, faults and hold, without the hold
    // file).
    const char *szConf;
    // Stop is pressed once this many pages are shown (0: never).
    int iStopAt;
    // The window is closed once this many pages are shown and the scanner
    // holds its request (0: at the hold).
    int iCloseAt;
    // "escape" or "sigterm".
    const char *szClose;
    int32_t i32Code;
    // The report's first line; the sheet to feed next and the pages saved
    // (0: the sheet after the last whole one, and any number).
    const char *szHeadline;
    int iSheetNext;
    size_t sizetSaved;
};

const HeldReportCase c_aheldreportcase[] = {
    {"JamThenReset_escape", "sheets=5\nfaults=2:jam\nholdat=reset\n", 0, 0, "escape", 530, "A paper jam has occurred.", 2, 2},
    {"JamThenReset_sigterm", "sheets=5\nfaults=2:jam\nholdat=reset\n", 0, 0, "sigterm", 530, "A paper jam has occurred.", 2, 2},
    {"JamThenRawStatus_escape", "sheets=5\nfaults=2:jam\nholdat=statusraw\n", 0, 0, "escape", 530, "A paper jam has occurred.", 2, 2},
    {"JamThenRawStatus_sigterm", "sheets=5\nfaults=2:jam\nholdat=statusraw\n", 0, 0, "sigterm", 530, "A paper jam has occurred.", 2, 2},
    // The jam's status (DAT_STATUS) not answered: the page failed, and no
    // more is known of it.
    {"JamThenStatus_escape", "sheets=5\nfaults=2:jam\nholdat=status\n", 0, 0, "escape", 530, "Unable to complete the batch.", 2, 2},
    {"Stop_escape", "sheets=10\nholdat=stopfeeder\n", 2, 0, "escape", 540, c_szHeadlineStop, 0, 0},
    {"EndOfAPage_escape", "sheets=5\nfaults=3:hold\nholdat=endxfer\n", 0, 5, "escape", 540, c_szHeadlineEndOfAPage, 3, 5},
    {"EndOfTheScan_escape", "sheets=10\nholdat=disableds\n", 0, 2, "escape", 540, c_szHeadlineEndOfTheScan, 0, 0},
};

void PrintTo(const HeldReportCase &a_heldreportcase, std::ostream *a_postream)
{
    *a_postream << a_heldreportcase.szName;
}
} // namespace

// The program closed (Escape, SIGTERM) while the scanner does not answer a
// request, whose wait then ends (cut short here, as the session's end cuts
// it, rather than waited for): the report says what happened. A jam before
// the request heads it and sets the code (530), with no page said not
// received (a jam whose status is not answered heads it as the failed page
// it is known as); a request of no page (the stop, the end of a page that came
// whole, the scan's end after the close's stop) is named as what the scanner
// did not answer, with the sheet to feed next and 540. Each runs in a process
// of its own (this program again, running the window's part below), since
// the scanner's thread stays held.
class HeldReportTest : public ::testing::TestWithParam<HeldReportCase>
{
};

TEST_P(HeldReportTest, TheReportSaysWhatTheScannerDidNotAnswer)
{
    const HeldReportCase &c = GetParam();
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    std::ofstream(tempdir.File("hold")) << "held for ever\n";
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_HeldReportWindow", {"VELLUM_HELD_DIR=" + tempdir.Path(), std::string("VELLUM_HELD_CASE=") + c.szName},
                               strStderr));
    EXPECT_TRUE(WaitFor([&]() { return Exists(tempdir.File("ready")) || selftest.Ended(); }, 200000)) << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended()) << ReadWholeFile(strStderr);
    if (strcmp(c.szClose, "sigterm") == 0)
    {
        kill(selftest.Pid(), SIGTERM);
    }
    // Well within the close's own limit: the window's part cuts it short.
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEnds(selftest, 40000, strStderr, &strOut, c.i32Code));
    const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(tempdir.File("out"));
    ASSERT_FALSE(vecFiles.empty()) << strOut;
    // One headline: what the scanner did, or did not answer.
    EXPECT_NE(strOut.find(std::string("vellum: ") + c.szHeadline + "\n"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("The batch was stopped because the program was closed."), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("while the scanner was sending a page"), std::string::npos) << strOut;
    EXPECT_EQ(strOut.find("Page not received"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: Last file saved: " + vecFiles.back() + "\n"), std::string::npos) << strOut;
    // The sheet to feed next is the first with a page not saved: the jammed
    // one, the one whose back did not come, or the one after the last whole
    // sheet.
    const int iSheetNext = c.iSheetNext > 0 ? c.iSheetNext : (int)vecFiles.size() / 2 + 1;
    if (c.sizetSaved > 0)
    {
        EXPECT_EQ(vecFiles.size(), c.sizetSaved) << strOut;
    }
    EXPECT_NE(strOut.find("vellum: Sheet to feed next: " + std::to_string(iSheetNext) + " "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("vellum: exit code " + std::to_string(c.i32Code) + " "), std::string::npos) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Requests, HeldReportTest, ::testing::ValuesIn(c_aheldreportcase),
                         [](const ::testing::TestParamInfo<HeldReportCase> &a_info) { return std::string(a_info.param.szName); });

// The window's part of HeldReportTest, in its own process: the case
// VELLUM_HELD_CASE names; once the pages fetched are all shown and the
// scanner holds its request, the window is closed (or says it is ready for
// SIGTERM), and once the close waits, its wait is cut short as the session's
// end would cut it; then the program ends as its main function ends it.
TEST_F(MainWindowTest, DISABLED_HeldReportWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const HeldReportCase *pcase = FindNamedCase(c_aheldreportcase, getenv("VELLUM_HELD_CASE"));
    if (!szFolder || !pcase)
    {
        GTEST_SKIP() << "run by HeldReportTest";
    }
    const HeldReportCase &c = *pcase;
    const std::string strFolder = szFolder;
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_PROPHOTO, "");
    ConfHeldScanner(simscannerbatch, "feeder=" + simscannerbatch.strFeeder + "\nduplex=1\nserial=SIM0001\n" + c.szConf + "holdfile=" + strFolder + "/hold\n");
    int iPhase = 0;
    RunWindowToTheProgramsEnd(simscannerbatch, [&](CVellumDlg &a_dlg, LogCapture &a_logcapture) {
        return HeldCloseStep(
            a_dlg, a_logcapture, strFolder, c.iStopAt, c.iCloseAt, &iPhase, [&]() { a_dlg.SendCommand(IDC_STOP); },
            [&]() { CloseHeldWindow(a_dlg, strFolder, c.szClose); }, [&]() { a_dlg.CloseAfterBatch(0); });
    });
}

namespace
{
// Whether a_str is seen whole in the window's status line at its present
// size (the line cuts a longer text in its middle).
bool FitsTheStatusLine(CVellumDlg &a_dlg, const std::string &a_str)
{
    QWidget *pwidget = a_dlg.GetDlgItem(IDC_NAME);
    return pwidget && pwidget->fontMetrics().horizontalAdvance(QString::fromUtf8(a_str.c_str())) <= pwidget->contentsRect().width() - 4;
}

std::string TableText(uint32_t a_u32Id, const char *a_szArgument)
{
    char szFormat[512];
    char szText[1024];
    LoadLanguageString(a_u32Id, szFormat, sizeof(szFormat));
    FormatLanguageText(szText, sizeof(szText), szFormat, a_szArgument);
    return szText;
}
} // namespace

namespace
{
void JamThenHoldTheStatus(const SimScannerBatch &a_simscannerbatch, const std::string &a_strHold)
{
    JamThenHold(a_simscannerbatch, "status", a_strHold);
}
} // namespace

// Stop after the scanner reported a jam whose status it does not answer yet:
// no sheet is coming, and the status line says what the window waits for,
// the scanner's answer after its failure, with every page it sent saved (seen
// whole at the window's default width); once the scanner answers, the batch
// ends with the jam.
TEST_F(MainWindowTest, StopAfterAJamSaysThatTheWindowWaitsForTheScannersAnswerNotForASheet)
{
    TempDir tempdir;
    m_vecBoxes.clear();
    HeldClose held(tempdir, 0, JamThenHoldTheStatus);
    int iPhase = 0;
    std::string strStatus;
    bool blFits = false;
    bool blHeldAtStop = false;
    auto step = [&]() {
        switch (iPhase)
        {
        case 0:
            held.dlg.GetBatchDlg()->SetStartingValue(1);
            held.dlg.SendCommand(IDC_START);
            iPhase = 1;
            break;
        case 1:
            // The jam's status is held, and sheet 1 is in.
            if (Exists(held.strHold + ".held") && held.logcapture.Contains("Got image: 2"))
            {
                held.dlg.PostMessage(WM_COMMAND, IDC_STOP);
                iPhase = 2;
            }
            break;
        case 2:
            if (held.logcapture.Contains(">>> CVellumDlg::OnStop()"))
            {
                strStatus = held.dlg.GetDlgItemText(IDC_NAME);
                blFits = FitsTheStatusLine(held.dlg, strStatus);
                blHeldAtStop = Exists(held.strHold) && !held.holdwatch.LetCome() && held.dlg.IsScanning();
                unlink(held.strHold.c_str());
                iPhase = 3;
            }
            break;
        case 3:
            if (!held.dlg.IsScanning())
            {
                held.dlg.EndDialog(IDOK);
                iPhase = 4;
            }
            break;
        default:
            break;
        }
    };
    EXPECT_EQ(held.Run(step), IDOK);
    EXPECT_FALSE(held.holdwatch.LetCome());
    EXPECT_TRUE(blHeldAtStop);
    EXPECT_EQ(strStatus, "Stopping after the scanner's failure: every page it sent is saved; waiting for it to answer");
    EXPECT_TRUE(blFits) << strStatus;
    ASSERT_EQ(m_vecBoxes.size(), 1u);
    EXPECT_EQ(m_vecBoxes.front().rfind(c_szJamHeadline, 0), 0u) << m_vecBoxes.front();
    EXPECT_EQ(530, GetExitCode());
    EXPECT_EQ(ListFolder(held.strDest).size(), 2u);
}

// Stop once the scanner said it had no more pages and every page is saved,
// while it does not answer its release: there is no sheet in the scanner, and
// the status line says what the batch waits for, the release; when the
// scanner answers, the batch ends whole and the line names the last file.
// The status line's texts of a batch that ends or a close that waits are
// seen whole at the window's default width.
TEST_F(MainWindowTest, AfterStopTheStatusLineSaysWhatTheBatchWaitsForAndIsSeenWholeAtTheDefaultWidth)
{
    TempDir tempdir;
    m_vecBoxes.clear();
    HeldClose held(tempdir, 0, HoldTheRelease);
    int iPhase = 0;
    int32_t i32Cx = 0;
    int32_t i32Cy = 0;
    std::string strStatusAfterStop;
    bool blFits = false;
    bool blStopGreyed = false;
    bool blHeldAtStop = false;
    std::string strStatusAtEnd;
    std::vector<std::string> vecCut;
    auto step = [&]() {
        switch (iPhase)
        {
        case 0:
            held.dlg.GetWindowSize(&i32Cx, &i32Cy);
            // Every text the line shows while a batch ends or a close waits,
            // with its longest numbers.
            for (const std::string &str :
                 {TableText(1852, "70"), TableText(1853, "70"), TableText(1854, "70"), TableText(1856, "70"), TableText(1858, ""), TableText(1867, "70")})
            {
                if (!FitsTheStatusLine(held.dlg, str))
                {
                    vecCut.push_back(str);
                }
            }
            held.dlg.GetBatchDlg()->SetStartingValue(1);
            held.dlg.SendCommand(IDC_START);
            iPhase = 1;
            break;
        case 1:
            // Every page is shown, and the scanner holds its release.
            if (Exists(held.strHold + ".held") && held.logcapture.Contains("MSG_ENDXFER: no more images") &&
                held.logcapture.Contains("Got image: " + std::to_string(c_sizetPagesOfThreeSheets)))
            {
                held.dlg.SendCommand(IDC_STOP);
                strStatusAfterStop = held.dlg.GetDlgItemText(IDC_NAME);
                blFits = FitsTheStatusLine(held.dlg, strStatusAfterStop);
                blStopGreyed = !held.dlg.GetMenu()->IsItemEnabled(IDM_STOP) && !held.dlg.GetToolBar().IsButtonEnabled(IDC_STOP);
                blHeldAtStop = Exists(held.strHold) && !held.holdwatch.LetCome() && held.dlg.IsScanning();
                unlink(held.strHold.c_str());
                iPhase = 2;
            }
            break;
        case 2:
            if (!held.dlg.IsScanning())
            {
                strStatusAtEnd = held.dlg.GetDlgItemText(IDC_NAME);
                held.dlg.EndDialog(IDOK);
                iPhase = 3;
            }
            break;
        default:
            break;
        }
    };
    EXPECT_EQ(held.Run(step), IDOK);
    EXPECT_FALSE(held.holdwatch.LetCome());
    EXPECT_TRUE(blHeldAtStop);
    EXPECT_EQ(strStatusAfterStop, "Every page of the batch is saved; waiting for the scanner to be released");
    EXPECT_TRUE(blFits) << i32Cx << " x " << i32Cy;
    EXPECT_TRUE(blStopGreyed);
    EXPECT_EQ(vecCut, std::vector<std::string>{}) << i32Cx << " x " << i32Cy;
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    EXPECT_EQ(0, GetExitCode());
    EXPECT_EQ(GetExitReport(), "");
    std::vector<std::string> vecFiles = ListFolder(held.strDest);
    std::sort(vecFiles.begin(), vecFiles.end());
    ASSERT_EQ(vecFiles.size(), c_sizetPagesOfThreeSheets);
    EXPECT_EQ(strStatusAtEnd.substr(strStatusAtEnd.rfind('/') + 1), vecFiles.back()) << strStatusAtEnd;
}

// A saved page whose copy for its thumbnail cannot be read (the open of the
// saved file refused) is whole on the disk: its thumbnail says "Unable to
// display image", no box holds the batch, and the batch goes on to its end.
TEST_F(MainWindowTest, ASavedPageThatCannotBeReadBackShowsTheErrorTextWithoutABox)
{
    TempDir tempdir;
    const std::string strDest = tempdir.File("out");
    RememberBatch(tempdir, strDest, 4, 4);
    BatchWindow batchwindow(tempdir);
    CVellumDlg &dlg = batchwindow.dlg;
    LogCapture &logcapture = batchwindow.logcapture;
    // The second page, the first sheet's back: every open of its file for
    // reading fails.
    FailArm failarm(FAIL_OPENOLD, "_000000001B.tif", EIO, 1, true);
    bool blChecked = false;
    RunWindow(
        dlg, [&]() { dlg.PostMessage(WM_COMMAND, IDC_START); },
        [&]() {
            if (logcapture.Count("ImageEnd - session ended") != 1 || dlg.IsScanning())
            {
                return false;
            }
            EXPECT_EQ(dlg.GetDlgItemText(IDC_TOTAL), "Total: 4");
            for (int i = 0; i < 4; i++)
            {
                SCOPED_TRACE(i);
                EXPECT_EQ(dlg.GetDisplayError(i), i == 1);
                UiImage uiimage;
                const bool blGrabbed = dlg.GetDisplayWindow(i) && dlg.GetDisplayWindow(i)->Grab(&uiimage);
                EXPECT_TRUE(blGrabbed);
                // The error text on white, or the page.
                EXPECT_TRUE(!blGrabbed || (uiimage.Pixel(1, 1) == 0xFFFFFFu) == (i == 1));
            }
            blChecked = true;
            return true;
        });
    EXPECT_TRUE(blChecked);
    EXPECT_GT(failarm.Failed(), 0);
    EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(ListFolder(strDest).size(), 4u);
    EXPECT_EQ(logcapture.Count("Displayed image"), 3u);
    EXPECT_TRUE(logcapture.Contains("ImageLoad failed... the saved file was not read back for display: "));
    EXPECT_TRUE(logcapture.Contains("_000000001B.tif> <"));
}

// A chain of early ends of a kept batch: the batch fed again into a new
// folder ends early too. Each box's S is the starting value its own folder
// is processed with (for the second folder, the first box's S plus what it
// adds), and going on as the command line page says, each folder processed
// in order with the starting value the box before it named, gives the set of
// a batch that did not fail: every page once, no counter given twice.
TEST_F(MainWindowTest, TwoEarlyEndsOfAKeptBatchGoOnAsAChainIntoTheWholeSet)
{
    TempDir tempdir;
    const char *szAppData = getenv("VPL_APPDATADIR");
    ASSERT_NE(szAppData, nullptr);
    const std::string strPackages = std::string(szAppData) + "/vpl_vexor/vellum_files/packages";
    ASSERT_EQ(RunShell("mkdir -p '" + strPackages + "' && cp " VELLUM_SOURCE_ROOT "/samples/packages/SIM0001.sn.vxp '" + strPackages + "/'"), 0);
    SimScannerBatch simscannerbatch(tempdir, AppDataIni() + "/const.ini");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 0));
    }
    FeedDistinctSheets(simscannerbatch.strFeeder, 6, 300, 200);
    const char *szConf = "dpi=150\n";
    auto Process = [&](const std::string &a_strKept, const std::string &a_strDest, int a_iStart) {
        std::string strStderr;
        EXPECT_EQ(RunProgram({"-sf", a_strKept, "-df", a_strDest, "-fs", std::to_string(a_iStart)}, &strStderr), 0) << strStderr;
    };
    const std::string strRefKept = tempdir.File("refkept");
    simscannerbatch.Set(strRefKept, BATCHDLG_FORMAT_UNPROCESSED, szConf);
    simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
    ASSERT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
    Process(strRefKept, tempdir.File("reference"), 1);
    const std::map<std::string, std::vector<std::string>> mapReference = PagesByCounter(tempdir.File("reference"));
    ASSERT_EQ(mapReference.size(), 12u);

    // Each batch of the chain: the disk full at a back of its own sheets
    // (named by the batch's own count), the sheet its box names to feed
    // next, and what it adds to its own S for the next folder.
    const struct
    {
        const char *szTruncate;
        int iNextSheet;
        int iAfter;
    } abatch[] = {{".000000003.B.tif", 3, 2}, {".000000002.B.tif", 2, 1}, {nullptr, 0, 0}};
    std::vector<std::string> vecFolders;
    std::vector<int> vecStarts;
    int iFirstSheet = 1; // the set's sheet the batch begins with
    int iStart = 1;      // the starting value its folder is processed with
    for (const auto &b : abatch)
    {
        const std::string strCase = std::to_string(vecFolders.size());
        SCOPED_TRACE("batch " + strCase);
        const std::string strFeeder = tempdir.File("feeder" + strCase);
        ASSERT_EQ(RunShell("mkdir -p '" + strFeeder + "'"), 0);
        for (int iSheet = iFirstSheet; iSheet <= 6; iSheet++)
        {
            ASSERT_EQ(RunShell("cp '" + simscannerbatch.strFeeder + "'/page" + std::to_string(iSheet) + "?.ppm '" + strFeeder + "/'"), 0);
        }
        const std::string strKept = tempdir.File("chain" + strCase);
        simscannerbatch.Set(strKept, BATCHDLG_FORMAT_UNPROCESSED, szConf);
        std::ofstream(simscannerbatch.strDs + "/VexorSim.conf", std::ios::trunc) << "feeder=" << strFeeder << "\nduplex=1\nserial=SIM0001\n" << szConf;
        m_vecBoxes.clear();
        {
            std::unique_ptr<FailTruncateArm> pfailtruncatearm(b.szTruncate ? new FailTruncateArm(b.szTruncate, ENOSPC) : nullptr);
            simscannerbatch.Run(1, m_vecBoxes, [](CVellumDlg &, LogCapture &) {});
            EXPECT_TRUE(!pfailtruncatearm || s_failtruncate.iFailed.load() > 0) << "no length was refused";
        }
        vecFolders.push_back(strKept);
        vecStarts.push_back(iStart);
        if (!b.szTruncate)
        {
            EXPECT_TRUE(m_vecBoxes.empty()) << m_vecBoxes.front();
            break;
        }
        ASSERT_EQ(m_vecBoxes.size(), 1u);
        const std::string strBox = m_vecBoxes[0];
        // S is this folder's own starting value, whichever folder of the chain it is.
        EXPECT_NE(strBox.find("with this folder's own starting value S (the counter you choose for the set's first page when this folder is the set's "
                              "first, else the value an earlier message named for this folder); then the new folder with the starting value S + " +
                              std::to_string(b.iAfter) + "."),
                  std::string::npos)
            << strBox;
        const KeptBox keptbox = ReadKeptBox(strBox);
        EXPECT_EQ(KeptFolderAgainstBox(strKept, keptbox), "") << strBox;
        ASSERT_EQ(keptbox.iNextSheet, b.iNextSheet) << strBox;
        ASSERT_EQ(keptbox.iAfter, b.iAfter) << strBox;
        ASSERT_EQ(keptbox.vecLeaveOut.size(), 1u) << strBox;
        ASSERT_EQ(RunShell(LeaveOutCommand(strKept, keptbox.vecLeaveOut)), 0);
        // The next folder begins at the sheet fed again, its S this one's
        // and what the box adds.
        iFirstSheet += keptbox.iNextSheet - 1;
        iStart += keptbox.iAfter;
    }
    ASSERT_EQ(vecFolders.size(), 3u);
    EXPECT_EQ(vecStarts, (std::vector<int>{1, 3, 4}));
    const std::string strSet = tempdir.File("set");
    for (size_t i = 0; i < vecFolders.size(); i++)
    {
        Process(vecFolders[i], strSet, vecStarts[i]);
    }
    ExpectTheWholeSet(strSet, mapReference);
}

namespace
{
// The pages of a kept batch in a_strFolder: its images, without their
// reports and the batch's own files.
size_t KeptImages(const std::string &a_strFolder)
{
    size_t sizet = 0;
    for (const std::string &str : ListFolder(a_strFolder))
    {
        if (str[0] != '_' && str[0] != '.' && (str.size() < 4 || str.compare(str.size() - 4, 4, ".xml") != 0))
        {
            sizet++;
        }
    }
    return sizet;
}

// The sheets of the batch a close interrupts: far more than the window
// shows before the close.
const int c_iFlowingSheets = 600;
} // namespace

// The program as people close it while the pages come as fast as the window
// shows them (a kept batch of many duplex sheets, eight thumbnails): SIGINT
// and SIGTERM, and through an X server Escape pressed in the window and the
// close a window manager sends for its close box and Alt+F4. The close is
// taken at once, as Stop is: the scanner is asked to stop feeding, the pages
// taken are saved, and the program ends with the report of a batch closed
// early. Each runs in a process of its own (this program again, running the
// window's part below).
class FlowingPagesCloseTest : public ::testing::TestWithParam<const char *>
{
};

TEST_P(FlowingPagesCloseTest, AClosingWhilePagesFlowIsTakenAtOnce)
{
    const std::string strClose = GetParam();
    std::vector<std::string> vecstrEnv = {"VELLUM_HELD_CLOSE=" + strClose};
    TestScreen testscreen;
    ASSERT_NO_FATAL_FAILURE(ScreenForTheClose(strClose, &testscreen, &vecstrEnv));
    TempDir tempdir;
    const std::string strStderr = tempdir.File("stderr");
    const std::string strDest = tempdir.File("out");
    vecstrEnv.push_back("VELLUM_HELD_DIR=" + tempdir.Path());
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("MainWindowTest.DISABLED_FlowingPagesWindow", vecstrEnv, strStderr));
    // The pages flow: the window shows them as they come.
    EXPECT_TRUE(WaitFor([&]() { return (Exists(tempdir.File("ready")) && KeptImages(strDest) >= 12) || selftest.Ended(); }, 200000))
        << ReadWholeFile(strStderr);
    ASSERT_FALSE(selftest.Ended()) << ReadWholeFile(strStderr);
    const size_t sizetAtClose = KeptImages(strDest);
    if (strClose == "sigint")
    {
        kill(selftest.Pid(), SIGINT);
    }
    else if (strClose == "sigterm")
    {
        kill(selftest.Pid(), SIGTERM);
    }
    else
    {
        ASSERT_NO_FATAL_FAILURE(CloseThroughTheScreen(testscreen, tempdir.Path(), strClose));
    }
    std::string strOut;
    ASSERT_NO_FATAL_FAILURE(ExpectTheHeldWindowEnds(selftest, 120000, strStderr, &strOut, 540));
    // Taken at once: beyond the pages on their way (the sheet in the
    // scanner, the queue's slots, the window's ring) only those of the
    // moment the window's loop takes to come round; a close that waits for
    // the feeder's end keeps every sheet.
    const size_t sizetKept = KeptImages(strDest);
    EXPECT_LT(sizetKept, sizetAtClose + 40) << strOut;
    // The report of a close mid-batch, which says what the folder holds.
    std::string strReport;
    for (size_t pos = 0; pos < strOut.size();)
    {
        const size_t posEnd = std::min(strOut.find('\n', pos), strOut.size());
        if (strOut.compare(pos, 8, "vellum: ") == 0)
        {
            strReport += strOut.substr(pos + 8, posEnd - pos - 8) + "\n";
        }
        pos = posEnd + 1;
    }
    EXPECT_EQ(strReport.find("The batch was stopped because the program was closed.\n"), 0u) << strOut;
    const KeptBox keptbox = ReadKeptBox(strReport);
    EXPECT_EQ(KeptFolderAgainstBox(strDest, keptbox), "") << strReport;
    EXPECT_EQ(keptbox.iNextSheet, (int)sizetKept / 2 + 1) << strReport;
    EXPECT_TRUE(keptbox.vecLeaveOut.empty()) << strReport;
}

INSTANTIATE_TEST_SUITE_P(Closes, FlowingPagesCloseTest, ::testing::Values("sigint", "sigterm", "x_escape", "x_closebox"));

// The window's part of FlowingPagesCloseTest, in its own process: a kept
// batch of many duplex sheets with eight thumbnails, started from the
// window's loop; the test closes it as VELLUM_HELD_CLOSE says (to the
// window named in "window" for the X server's closes).
TEST_F(MainWindowTest, DISABLED_FlowingPagesWindow)
{
    const char *szFolder = getenv("VELLUM_HELD_DIR");
    const char *szClose = getenv("VELLUM_HELD_CLOSE");
    if (!szFolder || !szClose)
    {
        GTEST_SKIP() << "run by FlowingPagesCloseTest";
    }
    const std::string strFolder = szFolder;
    DefaultEndOfSessionSignals();
    SimScannerBatch simscannerbatch(strFolder, AppDataIni() + "/const.ini");
    simscannerbatch.Set(strFolder + "/out", BATCHDLG_FORMAT_UNPROCESSED, "sheets=" + std::to_string(c_iFlowingSheets) + "\n");
    {
        CVellumDlg dlgSetUp(nullptr);
        ASSERT_TRUE(WriteRegistryInt("DisplayWindows", 8));
    }
    RunWindowToTheProgramsEnd(
        simscannerbatch,
        [&](CVellumDlg &a_dlg, LogCapture &) {
            if (!a_dlg.GetWidget()->windowHandle() || !a_dlg.GetWidget()->windowHandle()->isExposed())
            {
                return false;
            }
            std::ofstream(strFolder + "/window") << (unsigned long long)a_dlg.GetWidget()->winId() << "\n";
            a_dlg.GetBatchDlg()->SetStartingValue(1);
            a_dlg.SendCommand(IDC_START);
            WriteReady(strFolder, "started\n");
            return true;
        },
        true);
}
