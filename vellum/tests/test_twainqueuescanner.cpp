// Scanned batches end to end: the simulated scanner through the manager, the
// TWAIN session as the queue's scanner source, the engine library of the
// build and the save stage, into files whose pixels are the scanner's pages
// after the conversion into Adobe RGB; each scanner fault ends its batch with
// its result and exit code, keeps the files already saved, and the next batch
// scans whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "testwindow.h"
#include "twaininterface.h"
#include "twainqueuescanner.h"

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

// The SANE test backend keeps a buffer of its own past sane_exit; the leak
// checker is told it is the backend's, not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libsane-test.so\n";
}

namespace
{
const std::string s_strFiles = std::string(VELLUM_BUILD_ROOT) + "/files";

void WriteFile(const std::string &a_strPath, const std::string &a_str)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs << a_str;
}

// A page as the scanner sees it, with its pixels as RGB for the reference
// conversion (a gray pixel is the neutral of the same value).
struct Page
{
    std::string strPnm;
    std::string strRgb;
};

Page MakePage(int a_iBpp, int a_iWidth, int a_iHeight, int a_iSeed)
{
    Page page;
    std::string strPixels;
    for (int i = 0; i < a_iWidth * a_iHeight * (a_iBpp / 8); i++)
    {
        strPixels.push_back((char)((i * 13 + a_iSeed * 31 + (i / a_iWidth) * 5) & 0xFF));
    }
    page.strPnm = std::string(a_iBpp == 8 ? "P5" : "P6") + "\n" + std::to_string(a_iWidth) + " " + std::to_string(a_iHeight) + "\n255\n" + strPixels;
    for (char c : strPixels)
    {
        page.strRgb.append(a_iBpp == 8 ? 3 : 1, c);
    }
    return page;
}

// The pixels of a binary PGM or PPM as RGB.
std::string PnmAsRgb(const std::string &a_str)
{
    size_t pos = 2;
    int ai[3] = {};
    for (int i = 0; i < 3; i++)
    {
        while (pos < a_str.size() && (isspace((unsigned char)a_str[pos]) || a_str[pos] == '#'))
        {
            pos = a_str[pos] == '#' ? a_str.find('\n', pos) : pos + 1;
        }
        while (pos < a_str.size() && isdigit((unsigned char)a_str[pos]))
        {
            ai[i] = ai[i] * 10 + (a_str[pos++] - '0');
        }
    }
    const std::string strPixels = a_str.substr(pos + 1);
    if (a_str[1] == '6')
    {
        return strPixels;
    }
    std::string strRgb;
    for (char c : strPixels)
    {
        strRgb.append(3, c);
    }
    return strRgb;
}

// The shell of an unattended run with the brand of the simulated scanner.
class TestShell : public CTwainShell
{
public:
    const char *GetSetting(const char *a_szSection, const char *a_szKey) override
    {
        if (strcmp(a_szKey, "CompanyNameShort") == 0)
        {
            return "Vexor";
        }
        if (strcmp(a_szKey, "CompanyName") == 0)
        {
            return "Vexor Tarvin Inc.";
        }
        return CTwainShell::GetSetting(a_szSection, a_szKey);
    }
};

class TwainBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("MARTEN_FAULT");
        unsetenv("TWAINSIM_FAULTS");
        m_pcfgLog = new CfgValue(OS_CFGTAG_LOGDIRECTORY, m_tempdir.File("log"));
        m_pcfgApplication = new CfgValue(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        m_pcfgModels = new CfgValue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_tempdir.File("models"));
        for (const char *sz : {"log", "ds", "feeder", "models_files", "models_files/packages"})
        {
            mkdir(m_tempdir.File(sz).c_str(), 0700);
        }
        WriteFile(m_tempdir.File("models_files/packages/SN1.sn.vxp"), "package");
        ASSERT_EQ(0, RunShell("cp '" + s_strFiles + "/twain/VexorSim.ds' '" + m_tempdir.File("ds") + "/'"));
        setenv("TWAINDSM_DSDIR", m_tempdir.File("ds").c_str(), 1);
        Conf("feeder=" + m_tempdir.File("feeder") + "\n", false);
        SetExitCode(0, true);
        ASSERT_TRUE(m_imagequeue.Init());
        m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, &m_shell);
        ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
        ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
        bool blSim = false;
        ASSERT_TRUE(m_ptwain->Open(0, nullptr, "", true, &blSim));
        m_pscanner = new CTwainQueueScanner(m_ptwain);
    }
    void TearDown() override
    {
        m_imagequeue.Stop(true);
        delete m_pscanner;
        if (m_ptwain)
        {
            m_ptwain->Shutdown();
            delete m_ptwain;
        }
        unsetenv("TWAINDSM_DSDIR");
        delete m_pcfgModels;
        delete m_pcfgApplication;
        delete m_pcfgLog;
    }

    // The scanner's settings for the next scan (read when it is enabled).
    void Conf(const std::string &a_strMore, bool a_blDuplex)
    {
        WriteFile(m_tempdir.File("settings.xml"), DriverSettings(a_blDuplex));
        WriteFile(m_tempdir.File("ds/VexorSim.conf"),
                  "serial=SN1\nsettings=" + m_tempdir.File("settings.xml") + "\n" + (a_blDuplex ? "duplex=1\n" : "") + a_strMore);
    }

    // A feeder folder of pages of one kind; their RGB pixels in feeding order.
    std::vector<std::string> Feeder(int a_iBpp, int a_iPages)
    {
        RunShell("rm -f '" + m_tempdir.File("feeder") + "'/*");
        std::vector<std::string> vec;
        for (int i = 0; i < a_iPages; i++)
        {
            const Page page = MakePage(a_iBpp, 48, 32, i + 1);
            WriteFile(m_tempdir.File("feeder/page" + std::to_string(10 + i) + ".pnm"), page.strPnm);
            vec.push_back(page.strRgb);
        }
        return vec;
    }

    CBatchSettings *Settings(const std::string &a_strDest)
    {
        m_vecpbatchsettings.emplace_back(new CBatchSettings());
        CBatchSettings *pbs = m_vecpbatchsettings.back().get();
        pbs->m_bScannerSource = 1;
        pbs->m_bProcessImages = 1;
        pbs->m_bAdobeRgb = 1;
        pbs->m_lStartingValue = 1;
        pbs->m_lCounterDigits = 6;
        SStrCpy(pbs->m_szDestinationFolder, sizeof(pbs->m_szDestinationFolder), a_strDest.c_str());
        SStrCpy(pbs->m_szFilePrefix, sizeof(pbs->m_szFilePrefix), "img");
        pbs->m_bShowScanningWindow = m_u8ShowScanningWindow;
        return pbs;
    }

    uint32_t RunBatch(const std::string &a_strDest, TestWindow *a_pwindow)
    {
        SetExitCode(0, true);
        const BatchResult batchresult = m_imagequeue.Start(Settings(a_strDest), m_pscanner, TestWindow::Callback, a_pwindow, 4);
        if (batchresult != BATCH_OK)
        {
            return batchresult;
        }
        return a_pwindow->Pump(m_imagequeue);
    }

    // The RGB pixels of a page after the conversion from sRGB into Adobe RGB
    // with the relative colorimetric intent, by Little CMS's own tool.
    std::string Converted(const std::string &a_strRgb, const std::string &a_strName)
    {
        std::string strIn;
        for (size_t sizet = 0; sizet + 2 < a_strRgb.size(); sizet += 3)
        {
            strIn += std::to_string((uint8_t)a_strRgb[sizet]) + " " + std::to_string((uint8_t)a_strRgb[sizet + 1]) + " " +
                     std::to_string((uint8_t)a_strRgb[sizet + 2]) + "\n";
        }
        WriteFile(m_tempdir.File(a_strName + ".txt"), strIn);
        std::string strOut;
        EXPECT_EQ(0, RunTool("transicc -t1 -i'*sRGB' -o'" + s_strFiles + "/AdobeRGB1998.icc' -n < '" + m_tempdir.File(a_strName + ".txt") + "' 2>/dev/null",
                             &strOut));
        std::string strRgb;
        const char *sz = strOut.c_str();
        char *szEnd = nullptr;
        for (double d = strtod(sz, &szEnd); szEnd != sz; d = strtod(sz, &szEnd))
        {
            strRgb.push_back((char)(uint8_t)std::min(255.0, std::max(0.0, d + 0.5)));
            sz = szEnd;
        }
        return strRgb;
    }

    static std::string FilePixels(const std::string &a_strPath)
    {
        std::string strOut;
        RunTool("convert '" + a_strPath + "' -depth 8 rgb:- 2>/dev/null", &strOut);
        return strOut;
    }

    // Each saved file against its page: the engine's 8-bit transform and the
    // tool's exact one round a sample differently, by a few steps at most.
    void ExpectPixels(const std::vector<std::string> &a_vecFiles, const std::vector<std::string> &a_vecRgb, int a_iWidth, int a_iHeight, int a_iSteps)
    {
        ASSERT_EQ(a_vecRgb.size(), a_vecFiles.size());
        for (size_t i = 0; i < a_vecFiles.size(); i++)
        {
            SCOPED_TRACE(a_vecFiles[i]);
            const std::string strExpected = Converted(a_vecRgb[i], "ref" + std::to_string(i));
            const std::string strSaved = FilePixels(a_vecFiles[i]);
            ASSERT_EQ(strExpected.size(), strSaved.size());
            ASSERT_EQ((size_t)a_iWidth * (size_t)a_iHeight * 3, strSaved.size());
            int iWorst = 0;
            for (size_t sizet = 0; sizet < strSaved.size(); sizet++)
            {
                const int iDiff = std::abs((int)(uint8_t)strSaved[sizet] - (int)(uint8_t)strExpected[sizet]);
                iWorst = std::max(iWorst, iDiff);
            }
            EXPECT_LE(iWorst, a_iSteps);
        }
    }

    TempDir m_tempdir;
    uint8_t m_u8ShowScanningWindow = 0;
    CfgValue *m_pcfgLog = nullptr;
    CfgValue *m_pcfgApplication = nullptr;
    CfgValue *m_pcfgModels = nullptr;
    std::vector<std::unique_ptr<CBatchSettings>> m_vecpbatchsettings;
    CImageQueue m_imagequeue;
    TestShell m_shell;
    int m_iMainWindow = 0;
    CTwainInterface *m_ptwain = nullptr;
    CTwainQueueScanner *m_pscanner = nullptr;
};

struct BatchCase
{
    const char *szName;
    int iBpp;    // 0: pages from the SANE test device in colour
    bool blDuplex;
    int iImages;
    // How far the engine's 8-bit path may round from the exact conversion:
    // its gray input interpolates the tone curve in the dark.
    int iSteps;
};

class TwainBatch : public TwainBatchTest, public ::testing::WithParamInterface<BatchCase>
{
};

TEST_P(TwainBatch, SavesEveryPageConvertedAndEndsAtTheEndOfTheScan)
{
    if (!NeedTool("transicc", "liblcms2-utils") || !NeedTool("convert", "imagemagick") || (GetParam().iBpp == 0 && !NeedTool("scanimage", "sane-utils")))
    {
        GTEST_SKIP();
    }
    const BatchCase &c = GetParam();
    std::vector<std::string> vecRgb;
    int iWidth = 48, iHeight = 32;
    if (c.iBpp)
    {
        vecRgb = Feeder(c.iBpp, c.iImages);
        Conf("feeder=" + m_tempdir.File("feeder") + "\n", c.blDuplex);
    }
    else
    {
        // The device's pages as scanimage gets them through a configuration
        // folder of the test's own: the front the colour pattern, the back the grid.
        Conf("mode=color\ndpi=50\nwidth=20\nheight=15\nsheets=" + std::to_string(c.blDuplex ? c.iImages / 2 : c.iImages) + "\n", c.blDuplex);
        mkdir(m_tempdir.File("sane").c_str(), 0700);
        WriteFile(m_tempdir.File("sane/dll.conf"), "test\n");
        std::string astr[2];
        for (int iSide = 0; iSide < 2; iSide++)
        {
            std::string strOut;
            // A scan takes a quarter of a second; the SANE test backend's
            // reader thread can hang in its end now and then, so a run that
            // does not end within 30 s is killed and tried once more.
            ASSERT_EQ(0, RunTool("SANE_CONFIG_DIR='" + m_tempdir.File("sane") + "' scanimage -d test:0 --mode Color --depth 8 --test-picture '" +
                                     (iSide == 0 ? "Color pattern" : "Grid") + "' --resolution 50 -l 0 -t 0 -x 20 -y 15 --format=pnm 2>/dev/null",
                                 &strOut, 30));
            astr[iSide] = PnmAsRgb(strOut);
        }
        iWidth = 39;
        iHeight = 29;
        for (int i = 0; i < c.iImages; i++)
        {
            vecRgb.push_back(astr[c.blDuplex ? i % 2 : 0]);
        }
    }
    const std::string strDest = m_tempdir.File("out");
    TestWindow window;
    EXPECT_EQ((uint32_t)BATCH_END, RunBatch(strDest, &window));
    EXPECT_EQ(0, GetExitCode());
    EXPECT_EQ((size_t)c.iImages, ListFolder(strDest).size());
    // Duplex names carry the sheet's number twice, front A and back B.
    for (size_t i = 0; i < window.m_vecFiles.size(); i++)
    {
        const std::string &str = window.m_vecFiles[i];
        EXPECT_EQ(c.blDuplex ? (i % 2 ? 'B' : 'A') : 'A', str[str.size() - 5]) << str;
    }
    ExpectPixels(window.m_vecFiles, vecRgb, iWidth, iHeight, c.iSteps);
}

INSTANTIATE_TEST_SUITE_P(Batches, TwainBatch,
                         ::testing::Values(BatchCase{"ColourSimplex", 24, false, 3, 2}, BatchCase{"GrayDuplex", 8, true, 4, 6},
                                           BatchCase{"SaneDuplex", 0, true, 4, 2}, BatchCase{"SaneSimplex", 0, false, 2, 2}),
                         [](const ::testing::TestParamInfo<BatchCase> &a_info) { return std::string(a_info.param.szName); });

// The engine's thread, the manager's threads and the window's read the
// environment while the TWAIN manager is loaded and the scanner points
// libsane at its own folder: each variable set then exists from the
// program's start and changes in place, so the environment never moves
// under a reader. The fixture has started the engine and loaded the manager
// already; a scan from SANE and the manager loaded again follow here.
TEST_F(TwainBatchTest, TheEnvironmentStaysInPlaceThroughALoadAndAScanFromSane)
{
    if (!NeedTool("scanimage", "sane-utils"))
    {
        GTEST_SKIP();
    }
    char **ppszEnvironment = environ;
    const std::vector<std::string> vecBefore = EnvironmentNames();
    Conf("mode=color\ndpi=50\nwidth=20\nheight=15\nsheets=1\n", true);
    TestWindow window;
    EXPECT_EQ((uint32_t)BATCH_END, RunBatch(m_tempdir.File("out"), &window));
    EXPECT_EQ(2u, window.m_vecFiles.size());
    const char *szSaneConfig = getenv("SANE_CONFIG_DIR");
    ASSERT_NE(szSaneConfig, nullptr);
    EXPECT_NE(std::string(szSaneConfig).find("vexorsim-sane-"), std::string::npos) << szSaneConfig;
    m_ptwain->Shutdown();
    ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    EXPECT_EQ(environ, ppszEnvironment);
    EXPECT_EQ(EnvironmentNames(), vecBefore);
}

// Stop ends the scan after the sheet in the scanner: the images already
// fetched are saved, a sheet is never cut in half, and the batch ends as a
// scan does.
TEST_F(TwainBatchTest, AStopEndsTheBatchAfterTheSheetInTheScanner)
{
    Feeder(8, 2);
    Conf("feeder=" + m_tempdir.File("feeder") + "\nsheets=20\n", true);
    const std::string strDest = m_tempdir.File("stopped");
    TestWindow window;
    // The operator presses Stop at the first saved image, while the queue is
    // full.
    bool blStopAnswer = false;
    window.m_fnSaved = [&](CQueueSlot *) {
        if (window.m_vecFiles.size() == 1)
        {
            blStopAnswer = m_imagequeue.IssueStop();
        }
    };
    EXPECT_EQ((uint32_t)BATCH_END, RunBatch(strDest, &window));
    EXPECT_TRUE(blStopAnswer);
    EXPECT_EQ(0, GetExitCode());
    const size_t sizetSaved = ListFolder(strDest).size();
    EXPECT_EQ(window.m_vecFiles.size(), sizetSaved);
    EXPECT_EQ(0u, sizetSaved % 2);
    EXPECT_LT(sizetSaved, 40u);
    EXPECT_EQ(4, m_ptwain->GetState());
}

// The scanner says the largest page it takes and the resolution it scans at,
// which the start asks the destination's room for: the simulated scanner's
// feeder pages of 48 x 32 pixels at 300 dpi are 0.16 x 0.107 inches; an empty
// feeder says no page.
TEST_F(TwainBatchTest, TheScannerSaysItsPageAndResolution)
{
    uint64_t u64Width = 0;
    uint64_t u64Height = 0;
    uint32_t u32Dpi = 0;
    EXPECT_FALSE(m_pscanner->GetPageSize(&u64Width, &u64Height, &u32Dpi));
    Feeder(24, 2);
    ASSERT_TRUE(m_pscanner->GetPageSize(&u64Width, &u64Height, &u32Dpi));
    EXPECT_EQ(u64Width, 48u * 1200 / 300);
    EXPECT_EQ(u64Height, 32u * 1200 / 300);
    EXPECT_EQ(u32Dpi, 300u);
    EXPECT_EQ(4, m_ptwain->GetState());
}

struct FaultCase
{
    const char *szFault;
    uint32_t u32Status; // of the slot that ends the batch
    int32_t i32ExitCode;
    int iSaved;
};

class TwainBatchFault : public TwainBatchTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(TwainBatchFault, EndsTheBatchWithItsCodeKeepsTheSavedFilesAndTheNextBatchScans)
{
    const FaultCase &c = GetParam();
    Feeder(24, 4);
    Conf("feeder=" + m_tempdir.File("feeder") + "\nfaults=" + c.szFault + "\n", false);
    {
        const std::string strDest = m_tempdir.File("fault");
        TestWindow window;
        EXPECT_EQ(c.u32Status, RunBatch(strDest, &window));
        EXPECT_EQ(c.i32ExitCode, GetExitCode());
        EXPECT_EQ((size_t)c.iSaved, window.m_vecFiles.size());
        const std::vector<std::string> vec = ListFolder(strDest);
        EXPECT_EQ((size_t)c.iSaved, vec.size());
        for (const std::string &str : window.m_vecFiles)
        {
            EXPECT_EQ(0, RunTool("tiffinfo '" + str + "' >/dev/null 2>&1")) << str;
        }
    }
    EXPECT_EQ(4, m_ptwain->GetState());
    Conf("feeder=" + m_tempdir.File("feeder") + "\n", false);
    const std::string strNext = m_tempdir.File("next");
    TestWindow window;
    EXPECT_EQ((uint32_t)BATCH_END, RunBatch(strNext, &window));
    EXPECT_EQ(0, GetExitCode());
    EXPECT_EQ(4u, ListFolder(strNext).size());
}

// The batch dialog asks for the scanner's own window by default; the simulated
// scanner has none, so a jam or a double feed still ends the batch with its own
// result (the main window's message), never as a complete batch.
TEST_F(TwainBatchTest, AJamEndsTheBatchAsAJamAlsoWhenTheScanningWindowIsAskedFor)
{
    m_u8ShowScanningWindow = 1;
    Feeder(24, 4);
    const struct
    {
        const char *szFault;
        uint32_t u32Status;
    } acase[] = {{"2:jam", BATCH_JAM}, {"2:doublefeed", BATCH_MISFEED}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szFault);
        Conf("feeder=" + m_tempdir.File("feeder") + "\nfaults=" + c.szFault + "\n", false);
        const std::string strDest = m_tempdir.File(std::string("window") + c.szFault[2]);
        TestWindow window;
        EXPECT_EQ(c.u32Status, RunBatch(strDest, &window));
        EXPECT_EQ(530, GetExitCode());
        EXPECT_EQ(1u, ListFolder(strDest).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, TwainBatchFault,
                         ::testing::Values(FaultCase{"2:jam", BATCH_JAM, 530, 1}, FaultCase{"2:doublefeed", BATCH_MISFEED, 530, 1},
                                           FaultCase{"3:nopaper", BATCH_NO_PAPER, 530, 2}, FaultCase{"1:nopaper", BATCH_NO_PAPER, 512, 0},
                                           FaultCase{"2:busy", BATCH_FAILED, 530, 1}, FaultCase{"2:cancel", BATCH_FAILED, 530, 1},
                                           FaultCase{"1:cancel", BATCH_END, 0, 0}, FaultCase{"2:early", BATCH_FAILED, 530, 1},
                                           FaultCase{"2:gone", BATCH_FAILED, 530, 1}),
                         [](const ::testing::TestParamInfo<FaultCase> &a_info) {
                             std::string str = a_info.param.szFault;
                             str.erase(std::remove(str.begin(), str.end(), ':'), str.end());
                             return "Sheet" + str;
                         });
} // namespace
