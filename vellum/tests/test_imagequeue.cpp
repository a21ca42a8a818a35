// Tests of the image queue with the engine library of the build: batches of
// scanned and unprocessed images through the four stages, output names and
// counters, unprocessed folders written and read back, a failure at each
// stage, the timers and the summary, and many batches in one process.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "finalnames.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "imagequeuesave.h"
#include "logperf.h"
#include "marteninterface.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "testmount.h"
#include "testutil.h"
#include "tifftestutil.h"
#include "testwindow.h"
#include "xmlsettings.h"

// The application's own section "dsIdentity" with the queue's switches, as
// the program installs it at start-up; the store made here serves the tests.
OsCfgTableEntry s_aoscfgtableentryQueueSection[] = {{"dsIdentity", 1001}, {nullptr, 1000}};
OsCfgTableEntry s_aoscfgtableentryQueueTag[] = {{"DebugVerboseQue", 1001},      {"ForceIllumination", 1002}, {"ForceMartenModelDir", 1003},
                                                {"ForceMartenSerialNum", 1004}, {"SaveMartenImages", 1005},  {"SaveMartenImagesOutput", 1006},
                                                {nullptr, 1000}};
const char *s_aszQueueCfg[2 * 20] = {};
enum : uint32_t
{
    QUEUECFG_SECTION = 1001,
    QUEUECFG_FORCESERIAL = 1004,
    QUEUECFG_SAVEIMAGES = 1005,
    QUEUECFG_SAVEIMAGESOUTPUT = 1006
};

class QueueCfgEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        char szStart[256];
        snprintf(szStart, sizeof(szStart), "<arguments>\n\t<cfgsectionptr>%p</cfgsectionptr>\n\t<cfgtagptr>%p</cfgtagptr>\n\t<cfgdataptr>%p</cfgdataptr>\n</arguments>",
                 (void *)s_aoscfgtableentryQueueSection, (void *)s_aoscfgtableentryQueueTag, (void *)s_aszQueueCfg);
        m_poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, szStart, "2", "17", "0", "0", "1", "1", "2021", false, "/tmp/vellum");
    }
    void TearDown() override
    {
        delete m_poscfg;
        delete m_posmem;
    }

private:
    COsMem *m_posmem = nullptr;
    COsCfg *m_poscfg = nullptr;
};

struct StoreSetUp
{
    StoreSetUp()
    {
        ::testing::AddGlobalTestEnvironment(new QueueCfgEnvironment);
        AddStoreEnvironment("2", "17");
    }
} s_storesetup;

// A switch of "dsIdentity" for the life of the object.
class QueueSwitch
{
public:
    QueueSwitch(uint32_t a_u32Tag, const char *a_szValue) : m_u32Tag(a_u32Tag), m_strValue(a_szValue) { g_poscfg->Set(QUEUECFG_SECTION, m_u32Tag, m_strValue.c_str()); }
    ~QueueSwitch() { g_poscfg->Set(QUEUECFG_SECTION, m_u32Tag, nullptr); }
    QueueSwitch(const QueueSwitch &) = delete;
    QueueSwitch &operator=(const QueueSwitch &) = delete;

private:
    uint32_t m_u32Tag;
    std::string m_strValue;
};

namespace
{
int CountEntries(const char *a_szFolder)
{
    return (int)ListFolder(a_szFolder).size();
}

// The names of this process's threads, for a failure's message.
std::string ThreadNames()
{
    std::string str;
    for (const std::string &strTask : ListFolder("/proc/self/task"))
    {
        std::ifstream ifs("/proc/self/task/" + strTask + "/comm");
        std::string strName;
        std::getline(ifs, strName);
        str += strTask + ":" + strName + " ";
    }
    return str;
}

std::vector<uint8_t> ReadBytes(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

const std::string s_strFiles = std::string(VELLUM_BUILD_ROOT) + "/files";

// A page of pixels that differ from image to image.
std::vector<uint8_t> PagePixels(uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Seed)
{
    std::vector<uint8_t> vec((size_t)a_u32Width * a_u32Height * 3);
    for (size_t i = 0; i < vec.size(); i++)
    {
        vec[i] = (uint8_t)((i * 7 + a_u32Seed * 31 + (i / (a_u32Width * 3)) * 3) & 0xff);
    }
    return vec;
}

std::string ReportImage(const std::string &a_strName, uint32_t a_u32Width, uint32_t a_u32Height, uint64_t a_u64Size)
{
    std::string str = "<reportimage>\r\n";
    str += "\t<compressionmode>none</compressionmode>\r\n";
    str += "\t<imagefilename><![CDATA[" + a_strName + "]]></imagefilename>\r\n";
    str += "\t<imageformat>rgb_24</imageformat>\r\n";
    str += "\t<imagewidth>" + std::to_string((uint64_t)a_u32Width * 1200 / 300) + "</imagewidth>\r\n";
    str += "\t<imageheight>" + std::to_string((uint64_t)a_u32Height * 1200 / 300) + "</imageheight>\r\n";
    str += "\t<imagesize>" + std::to_string(a_u64Size) + "</imagesize>\r\n";
    str += "\t<imageresolutionx>300_dpi</imageresolutionx>\r\n";
    str += "</reportimage>\r\n";
    return str;
}

// A block of shared memory named a_strBlock holding a_vecPixels, as the
// scanner's side hands a page over (room to spare after them); nullptr, with
// eossts in *a_peossts when given, if none could be made.
void *PageBlock(const std::string &a_strBlock, const std::vector<uint8_t> &a_vecPixels, EOSSTS *a_peossts = nullptr)
{
    EOSSTS eossts = OS_STS_SUCCESS;
    void *pv = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, a_strBlock.c_str(), a_vecPixels.size() + 0x10000, 0, (int64_t)(a_vecPixels.size() + 0x10000),
                                OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_MAPALL, __FILE__, __LINE__, &eossts);
    if (pv)
    {
        memcpy(pv, a_vecPixels.data(), a_vecPixels.size());
    }
    if (a_peossts)
    {
        *a_peossts = eossts;
    }
    return pv;
}

// The scanner session of a test: hands out pages from memory under transfer
// names of sheet counter and side letter, and can fail on a given image.
class TestScanner : public CQueueScanner
{
public:
    TestScanner(const std::string &a_strFolder, int a_iImages, bool a_blDuplex) : m_strFolder(a_strFolder), m_iImages(a_iImages), m_blDuplex(a_blDuplex)
    {
        m_xmlsettings.Parse(DriverSettings(a_blDuplex).c_str(), (int32_t)DriverSettings(a_blDuplex).size(), "fadgi", "model", "SN1");
    }
    CXmlSettings *GetScanSettings(const char *, const char *, const char *) override { return &m_xmlsettings; }
    bool StartScanning(bool, int32_t, QueueImageReadyFunction a_pfn, void *a_pv) override
    {
        m_iNext = 0;
        return a_pfn(a_pv);
    }
    bool StopFeeder(bool, bool) override
    {
        m_iStopFeeder++;
        return !m_blRefuseStop;
    }
    int32_t EndXfer() override { return 0; }
    void TerminateScan() override {}
    int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t, char *a_szReport, uint32_t a_u32Report) override
    {
        if (m_iNext >= m_iImages)
        {
            return 4;
        }
        const int iImage = m_iNext++;
        if (iImage + 1 == m_iFailAt)
        {
            return m_i32Failure;
        }
        const int iSheet = m_blDuplex ? iImage / 2 + 1 : iImage + 1;
        char szName[64];
        snprintf(szName, sizeof(szName), "%09d.%s", iSheet, m_blDuplex && (iImage % 2) ? "B" : "A");
        const std::string strBlock = m_strFolder + "/" + szName;
        const std::vector<uint8_t> vec = PagePixels(m_u32Width, m_u32Height, (uint32_t)iImage);
        EOSSTS eossts = OS_STS_SUCCESS;
        void *pv = PageBlock(strBlock, vec, &eossts);
        if (!pv)
        {
            ADD_FAILURE() << "no block " << strBlock << " " << eossts;
            return 1;
        }
        *a_ppvImage = pv;
        *a_pu32ImageSize = (uint32_t)vec.size();
        *a_pu32BufferSize = (uint32_t)(vec.size() + 0x10000);
        // A report naming a block that does not exist makes the write fail.
        const std::string strNamed = iImage + 1 == m_iMissingAt ? strBlock + ".missing" : strBlock;
        SStrCpy(a_szReport, a_u32Report, ReportImage(strNamed, m_u32Width, m_u32Height, vec.size()).c_str());
        return 0;
    }
    const char *GetSerialNumber() override { return "SN1"; }
    const OSWCHAR *GetSerialNumberW() override { return m_wszSerial; }
    int32_t GetSidesPerSheet() override { return m_blDuplex ? 2 : 1; }

    std::string m_strFolder;
    int m_iImages;
    bool m_blDuplex;
    int m_iNext = 0;
    int m_iFailAt = 0;
    int32_t m_i32Failure = 10;
    int m_iMissingAt = 0;
    std::atomic<int> m_iStopFeeder{0};
    std::atomic<bool> m_blRefuseStop{false};
    uint32_t m_u32Width = 96;
    uint32_t m_u32Height = 64;
    CXmlSettings m_xmlsettings;
    OSWCHAR m_wszSerial[16] = {'S', 'N', '1', 0};
};

class QueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("MARTEN_FAULT");
        m_plogcapture = new LogCapture(0x85);
        m_pcfgLog = new CfgValue(OS_CFGTAG_LOGDIRECTORY, m_tempdir.File("log"));
        m_pcfgApplication = new CfgValue(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        m_pcfgModels = new CfgValue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_tempdir.File("models"));
        mkdir(m_tempdir.File("log").c_str(), 0700);
        mkdir(m_tempdir.File("models_files").c_str(), 0700);
        mkdir(m_tempdir.File("models_files/packages").c_str(), 0700);
        std::ofstream(m_tempdir.File("models_files/packages/SN1.sn.vxp")) << "package";
        mkdir(m_tempdir.File("xfer").c_str(), 0700);
        SetExitCode(0, true);
        ASSERT_TRUE(m_imagequeue.Init());
    }
    void TearDown() override
    {
        unsetenv("MARTEN_FAULT");
        m_imagequeue.Stop(true);
        if (HasFailure() && getenv("VELLUM_TEST_DUMPLOG"))
        {
            for (const std::string &str : m_plogcapture->Lines())
            {
                fprintf(stderr, "%s\n", str.c_str());
            }
        }
        delete m_pcfgModels;
        delete m_pcfgApplication;
        delete m_pcfgLog;
        delete m_plogcapture;
    }

    CBatchSettings *Settings(const std::string &a_strDest, bool a_blEngine, bool a_blScanner, const std::string &a_strSource = "")
    {
        m_vecpbatchsettings.emplace_back(new CBatchSettings());
        CBatchSettings *pbs = m_vecpbatchsettings.back().get();
        pbs->m_bScannerSource = a_blScanner ? 1 : 0;
        pbs->m_bProcessImages = a_blEngine ? 1 : 0;
        pbs->m_bAdobeRgb = 1;
        pbs->m_lStartingValue = 1;
        pbs->m_lCounterDigits = 6;
        SStrCpy(pbs->m_szDestinationFolder, sizeof(pbs->m_szDestinationFolder), a_strDest.c_str());
        SStrCpy(pbs->m_szSourceFolder, sizeof(pbs->m_szSourceFolder), a_strSource.c_str());
        SStrCpy(pbs->m_szFilePrefix, sizeof(pbs->m_szFilePrefix), "img");
        return pbs;
    }

    // A batch without images: the engine's discovery that Init started has
    // ended when a batch has run, so a test that runs none logs nothing after
    // its end.
    void WaitForEngineDiscovery()
    {
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        EXPECT_EQ(RunBatch(Settings(m_tempdir.File("discovery"), true, true), scanner, window), (uint32_t)BATCH_END);
    }

    // One batch from start to end; answers the status the window saw last.
    uint32_t RunBatch(CBatchSettings *a_pbs, TestScanner &a_scanner, TestWindow &a_window, BatchResult *a_pbatchresult = nullptr)
    {
        SetExitCode(0, true);
        const BatchResult batchresult = m_imagequeue.Start(a_pbs, &a_scanner, TestWindow::Callback, &a_window, 4);
        if (a_pbatchresult)
        {
            *a_pbatchresult = batchresult;
        }
        if (batchresult != BATCH_OK)
        {
            return batchresult;
        }
        return a_window.Pump(m_imagequeue);
    }

    bool AllSlotsFree()
    {
        for (int i = 0; i < QUEUE_SLOTS; i++)
        {
            if (m_imagequeue.GetSlotState(i) != AVAILABLE || m_imagequeue.GetSlot(i)->m_pvImage)
            {
                return false;
            }
        }
        return true;
    }

    TempDir m_tempdir;
    LogCapture *m_plogcapture = nullptr;
    CfgValue *m_pcfgLog = nullptr;
    CfgValue *m_pcfgApplication = nullptr;
    CfgValue *m_pcfgModels = nullptr;
    std::vector<std::unique_ptr<CBatchSettings>> m_vecpbatchsettings;
    CImageQueue m_imagequeue;
};

const std::regex s_regexName(".*/img[0-9]{8}T[0-9]{6}_([0-9]+)([AB]?)\\.(tif|jpg)$");

// ---------------------------------------------------------------------------

TEST_F(QueueTest, ScannedBatchesOfZeroOneAndManyImagesPassAllFourStages)
{
    for (int iImages : {0, 1, 9})
    {
        SCOPED_TRACE(iImages);
        m_plogcapture->Clear();
        const std::string strDest = m_tempdir.File("out" + std::to_string(iImages));
        TestScanner scanner(m_tempdir.File("xfer"), iImages, false);
        TestWindow window;
        // Each saved image is read back, as the main window's preview does.
        void *pvImage = nullptr;
        uint64_t u64Capacity = 0;
        window.m_fnSaved = [&](CQueueSlot *a_pqueueslot) {
            char szReport[4096];
            uint64_t u64Read = 0;
            EXPECT_TRUE(m_imagequeue.ReadImage(a_pqueueslot, &pvImage, &u64Read, &u64Capacity, szReport, sizeof(szReport)));
            EXPECT_GT(u64Read, 0u);
        };
        EXPECT_EQ(RunBatch(Settings(strDest, true, true), scanner, window), (uint32_t)BATCH_END);
        if (pvImage)
        {
            OSMEMFREE(pvImage);
        }
        EXPECT_EQ(GetExitCode(), 0);
        ASSERT_EQ((int)window.m_vecFiles.size(), iImages);
        EXPECT_EQ((int)ListFolder(strDest).size(), iImages);
        for (int i = 0; i < iImages; i++)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(window.m_vecFiles[i], match, s_regexName)) << window.m_vecFiles[i];
            EXPECT_EQ(std::stoi(match[1]), i + 1);
            EXPECT_EQ(match[1].length(), 6u);
            std::string strOut;
            EXPECT_EQ(RunTool("tiffinfo '" + window.m_vecFiles[i] + "' 2>&1", &strOut), 0) << strOut;
            EXPECT_NE(strOut.find("Image Width: 96 Image Length: 64"), std::string::npos) << strOut;
        }
        // The first number not used: a batch without images leaves no gap.
        EXPECT_EQ(m_imagequeue.GetNextStartValue(), iImages + 1);
        EXPECT_TRUE(AllSlotsFree());
        // An image is collected from the engine only once the save stage has
        // ended every output before it, so no imageend waits behind the
        // engine's next page: each "image processed" follows the "image end"
        // of every image before it.
        size_t sizetProcessed = 0;
        size_t sizetEnded = 0;
        for (const std::string &str : m_plogcapture->Lines())
        {
            if (str.find("marten - image processed") != std::string::npos)
            {
                EXPECT_EQ(sizetEnded, sizetProcessed) << str;
                sizetProcessed++;
            }
            else if (str.find("marten - image end ") != std::string::npos)
            {
                sizetEnded++;
            }
        }
        EXPECT_EQ(sizetProcessed, (size_t)iImages);
        EXPECT_EQ(sizetEnded, (size_t)iImages);
    }
}

TEST_F(QueueTest, OutputNamesShareTheCounterWithinASheet)
{
    struct Case
    {
        bool blDuplex;
        int iImages;
        std::vector<std::pair<int, std::string>> vecExpected;
    };
    const Case acase[] = {
        {false, 3, {{5, ""}, {6, ""}, {7, ""}}},
        {true, 4, {{5, "A"}, {5, "B"}, {6, "A"}, {6, "B"}}},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(iCase);
        const std::string strDest = m_tempdir.File("names" + std::to_string(iCase++));
        TestScanner scanner(m_tempdir.File("xfer"), c.iImages, c.blDuplex);
        TestWindow window;
        CBatchSettings *pbs = Settings(strDest, true, true);
        pbs->m_lStartingValue = 5;
        pbs->m_lCounterDigits = 3;
        EXPECT_EQ(RunBatch(pbs, scanner, window), (uint32_t)BATCH_END);
        ASSERT_EQ(window.m_vecFiles.size(), c.vecExpected.size());
        for (size_t i = 0; i < c.vecExpected.size(); i++)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(window.m_vecFiles[i], match, s_regexName)) << window.m_vecFiles[i];
            EXPECT_EQ(match[1].str(), std::string(3 - std::to_string(c.vecExpected[i].first).size(), '0') + std::to_string(c.vecExpected[i].first));
            // Simplex transfer names carry the side letter too.
            EXPECT_EQ(match[2].str(), c.blDuplex ? c.vecExpected[i].second : "A");
        }
        EXPECT_EQ(m_imagequeue.GetNextStartValue(), c.vecExpected.back().first + 1);
    }
}

TEST_F(QueueTest, AnUnprocessedBatchProcessedLaterEqualsADirectBatch)
{
    const int iImages = 7;
    TestScanner scannerDirect(m_tempdir.File("xfer"), iImages, true);
    TestWindow windowDirect;
    ASSERT_EQ(RunBatch(Settings(m_tempdir.File("direct"), true, true), scannerDirect, windowDirect), (uint32_t)BATCH_END);

    TestScanner scannerRaw(m_tempdir.File("xfer"), iImages, true);
    TestWindow windowRaw;
    const std::string strRaw = m_tempdir.File("raw");
    ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scannerRaw, windowRaw), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    const std::vector<std::string> vecRaw = ListFolder(strRaw);
    EXPECT_EQ(vecRaw.size(), (size_t)iImages * 2 + 2);
    EXPECT_EQ(ReadWholeFile(strRaw + "/_files.txt"),
              "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n000000003.A.tif\r\n000000003.B.tif\r\n000000004.A.tif\r\n");
    EXPECT_TRUE(ListFolder(strRaw).end() != std::find(vecRaw.begin(), vecRaw.end(), "000000004.A.tif.xml"));

    TestScanner scannerUnused(m_tempdir.File("xfer"), 0, false);
    TestWindow windowLater;
    ASSERT_EQ(RunBatch(Settings(m_tempdir.File("later"), true, false, strRaw), scannerUnused, windowLater), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    ASSERT_EQ(windowLater.m_vecFiles.size(), windowDirect.m_vecFiles.size());
    for (size_t i = 0; i < windowDirect.m_vecFiles.size(); i++)
    {
        const std::vector<uint8_t> vecDirect = ReadBytes(windowDirect.m_vecFiles[i]);
        ASSERT_FALSE(vecDirect.empty());
        EXPECT_TRUE(vecDirect == ReadBytes(windowLater.m_vecFiles[i])) << windowDirect.m_vecFiles[i] << " " << windowLater.m_vecFiles[i];
    }
}

// The folder reader fills an image's block a piece at a time through the
// block's file: an image of several pieces and a part (1,050,000 bytes) comes
// back byte for byte, and so does the next one into a new block.
TEST_F(QueueTest, AFolderImageReachesItsBlockWholeAcrossReadPieces)
{
    TestScanner scannerRaw(m_tempdir.File("xfer"), 2, false);
    scannerRaw.m_u32Width = 700;
    scannerRaw.m_u32Height = 500;
    TestWindow windowRaw;
    const std::string strRaw = m_tempdir.File("raw");
    ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scannerRaw, windowRaw), (uint32_t)BATCH_END);
    CXmlSettings xmlsettings;
    CBatchProcess batchprocess;
    ASSERT_TRUE(batchprocess.StartRead(strRaw.c_str(), &xmlsettings));
    for (uint32_t u32Image = 0; u32Image < 2; u32Image++)
    {
        SCOPED_TRACE(u32Image);
        const std::vector<uint8_t> vecPixels = PagePixels(700, 500, u32Image);
        ASSERT_EQ(vecPixels.size(), 1050000u);
        void *pv = nullptr;
        uint32_t u32Size = 0;
        uint32_t u32Buffer = 0;
        char szReport[4096] = {};
        ASSERT_EQ(batchprocess.ReadNextImage(&pv, &u32Size, &u32Buffer, szReport, sizeof(szReport)), 0);
        ASSERT_NE(pv, nullptr);
        EXPECT_EQ(u32Size, vecPixels.size());
        EXPECT_GE(u32Buffer, u32Size);
        EXPECT_EQ(memcmp(pv, vecPixels.data(), vecPixels.size()), 0);
        OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    }
}

// Each stage's failure in the middle of a batch: the batch ends with that
// stage's exit code, the files saved before stay whole, and the next batch
// is clean.
TEST_F(QueueTest, AFailureAtEachStageEndsTheBatchAndLeavesTheNextClean)
{
    struct Case
    {
        const char *szName;
        const char *szStage;
        const char *szFault;
        int iFailAt;
        int32_t i32ExitCode;
        uint32_t u32Status;
        int iSavedBefore;
        // The engine is chosen and its session opened when the queue starts:
        // a fault there is seen by a queue started again under it.
        bool blAtInit;
        const char *szLogLine;
    };
    const Case acase[] = {
        {"input", "input", "", 3, 530, BATCH_JAM, 2, false, ""},
        {"session", "engine", "setup:sessionbegin", 0, 601, BATCH_NO_ENGINE, 0, true, "marten not figured out: 1 0"},
        {"setup", "engine", "setup", 0, 632, BATCH_UNSUPPORTED, 0, false, "<setupbegin> failed"},
        {"resourcebegin", "engine", "setup:resourcebegin", 0, 633, BATCH_FAILED, 0, false, "<resourcebegin> failed"},
        {"scanbegin", "engine", "setup:scanbegin", 0, 633, BATCH_FAILED, 0, false, "<scanbegin> failed"},
        {"criticalerror", "engine", "criticalerror:setinput", 0, 640, BATCH_FATAL, 0, false, "<setinput> failed <19>"},
        {"nostatus", "engine", "nostatus:setinput", 0, 640, BATCH_FAILED, 0, false, "<setinput> failed"},
        {"notxml", "engine", "notxml:setinput", 0, 640, BATCH_FAILED, 0, false, "<setinput> failed"},
        {"throw", "engine", "throw:setinput", 0, 640, BATCH_FAILED, 0, false, "<setinput> failed"},
        {"secondimage", "engine", "secondimage", 0, 634, BATCH_FAILED, 0, false, "<getoutput> returned a second image, refused"},
        // The third image fails in its work while the images after it are with the engine.
        {"image in flight", "engine", "imagefail=3", 0, 640, BATCH_FAILED, 2, false, "<getoutput> failed <1>"},
        {"save write", "save", "lostoutput", 0, 730, BATCH_FAILED, 0, false, "m_osimage.Create failed..."},
        // The engine refuses an image's end after its file was written: the
        // file stays, and the window is told of it.
        {"save", "save", "status=fail:imageend", 0, 731, BATCH_FAILED, 1, false, "<imageend> failed"},
        {"save in the middle", "save", "imageendfail=3", 0, 731, BATCH_FAILED, 3, false, "<imageend> failed"},
        {"app", "app", "", 3, 820, 820, 2, false, ""},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strDest = m_tempdir.File(std::string("fail_") + c.szName);
        {
            TestScanner scanner(m_tempdir.File("xfer"), 12, false);
            TestWindow window;
            if (std::string(c.szStage) == "input")
            {
                scanner.m_iFailAt = c.iFailAt;
            }
            if (std::string(c.szStage) == "app")
            {
                window.m_iRefuseAt = c.iFailAt;
            }
            std::unique_ptr<Fault> pfault;
            if (c.szFault[0])
            {
                pfault.reset(new Fault(c.szFault));
            }
            if (c.blAtInit)
            {
                m_imagequeue.Stop(true);
                ASSERT_TRUE(m_imagequeue.Init());
            }
            m_plogcapture->Clear();
            EXPECT_EQ(RunBatch(Settings(strDest, true, true), scanner, window), c.u32Status);
            pfault.reset();
            EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.szLogLine;
            if (c.blAtInit)
            {
                m_imagequeue.Stop(true);
                ASSERT_TRUE(m_imagequeue.Init());
            }
            EXPECT_EQ(GetExitCode(), c.i32ExitCode);
            EXPECT_TRUE(AllSlotsFree());
            // No partial file under any name.
            const std::vector<std::string> vec = ExpectOnlyWholeFilesUnderFinalNames(strDest, 6);
            EXPECT_GE((int)vec.size(), c.iSavedBefore);
            // The folder holds exactly the files the window was told of (a
            // window that refuses a slot is told of none after it).
            if (std::string(c.szStage) != "app")
            {
                EXPECT_EQ(vec.size(), window.m_vecFiles.size());
            }
            for (const std::string &str : window.m_vecFiles)
            {
                EXPECT_TRUE(std::find(vec.begin(), vec.end(), str.substr(strDest.size() + 1)) != vec.end()) << str;
            }
        }
        // The next batch sees only its own images.
        const std::string strNext = m_tempdir.File(std::string("next_") + std::to_string(iCase++));
        TestScanner scanner(m_tempdir.File("xfer"), 3, false);
        TestWindow window;
        EXPECT_EQ(RunBatch(Settings(strNext, true, true), scanner, window), (uint32_t)BATCH_END);
        EXPECT_EQ(GetExitCode(), 0);
        EXPECT_EQ(ListFolder(strNext).size(), 3u);
        EXPECT_EQ(window.m_vecFiles.size(), 3u);
    }
}

// The writer of every saved image: links or files planted at hidden names
// beside the final one are never written through, a final name that exists
// is never replaced, and nothing half-written stays behind.
TEST_F(QueueTest, TheImageWriterUsesNoForeseeableNameAndReplacesNothing)
{
    WaitForEngineDiscovery();
    const std::string strDest = m_tempdir.File("dest");
    const std::string strOutside = m_tempdir.File("outside");
    mkdir(strDest.c_str(), 0700);
    mkdir(strOutside.c_str(), 0700);
    const std::vector<uint8_t> vecPixels = PagePixels(96, 64, 1);
    const std::string strBlock = m_tempdir.File("xfer/block");
    void *pv = PageBlock(strBlock, vecPixels);
    ASSERT_NE(pv, nullptr);
    const std::string strReport = ReportImage(strBlock, 96, 64, vecPixels.size());
    // What an attacker with a foothold in the folder plants at the names the
    // writer used to take: a link to a file elsewhere, a dangling link, a
    // hard link to a file elsewhere.
    const std::string strVictim = strOutside + "/victim.tif";
    const std::string strHardVictim = strOutside + "/hard.tif";
    std::ofstream(strVictim) << "victim";
    std::ofstream(strHardVictim) << "hard";
    ASSERT_EQ(symlink(strVictim.c_str(), (strDest + "/.~a.tif").c_str()), 0);
    ASSERT_EQ(symlink((strOutside + "/new.tif").c_str(), (strDest + "/.~b.tif").c_str()), 0);
    ASSERT_EQ(link(strHardVictim.c_str(), (strDest + "/.~c.tif").c_str()), 0);
    COsImage osimage;
    for (const char *sz : {"a.tif", "b.tif", "c.tif"})
    {
        SCOPED_TRACE(sz);
        const std::string strFile = strDest + "/" + sz;
        EXPECT_EQ(QueueWriteImageFile(&osimage, strFile.c_str(), strReport.c_str()), OS_STS_SUCCESS);
        struct stat st;
        ASSERT_EQ(lstat(strFile.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        std::string strOut;
        EXPECT_EQ(RunTool("tiffinfo '" + strFile + "' 2>&1", &strOut), 0) << strOut;
        EXPECT_NE(strOut.find("Image Width: 96 Image Length: 64"), std::string::npos) << strOut;
    }
    EXPECT_EQ(ReadWholeFile(strVictim), "victim");
    EXPECT_EQ(ReadWholeFile(strHardVictim), "hard");
    EXPECT_EQ(ListFolder(strOutside), (std::vector<std::string>{"hard.tif", "victim.tif"}));
    // A final name that exists stays as it is; the write fails.
    const std::string strTaken = strDest + "/taken.tif";
    std::ofstream(strTaken) << "first";
    EXPECT_NE(QueueWriteImageFile(&osimage, strTaken.c_str(), strReport.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(ReadWholeFile(strTaken), "first");
    // Only the planted names and the whole files are left.
    EXPECT_EQ(ListFolder(strDest), (std::vector<std::string>{".~a.tif", ".~b.tif", ".~c.tif", "a.tif", "b.tif", "c.tif", "taken.tif"}));
    OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
}

// The longest destination folder the batch dialog accepts for a prefix takes
// the longest name the save stage gives a page there (the largest counter, the
// longest suffix a source image's name gives); a folder one byte longer is
// refused by the same check, and the writer could not have written that name
// in it.
TEST_F(QueueTest, TheLongestDestinationAcceptedTakesTheLongestPageName)
{
    WaitForEngineDiscovery();
    const std::vector<uint8_t> vecPixels = PagePixels(32, 16, 2);
    const std::string strBlock = m_tempdir.File("xfer/longest");
    void *pv = PageBlock(strBlock, vecPixels);
    ASSERT_NE(pv, nullptr);
    const std::string strReport = ReportImage(strBlock, 32, 16, vecPixels.size());
    // The prefix, the date and time, "_", a counter of 10 digits, 63 bytes of
    // suffix and the extension.
    const std::string strName = "img20261217T031500_2147483647" + std::string(63, 's') + ".tif";
    ASSERT_EQ(strName.size(), 3u + QUEUE_NAMEREST);
    COsImage osimage;
    for (size_t sizetExtra : {0, 1})
    {
        SCOPED_TRACE(sizetExtra);
        // Folders of at most 200 bytes each, down to the one of 394 (+ 1) bytes.
        std::string strFolder = m_tempdir.File("long" + std::to_string(sizetExtra));
        while (strFolder.size() < 394 + sizetExtra)
        {
            strFolder += "/" + std::string(std::min<size_t>(200, 394 + sizetExtra - strFolder.size() - 1), 'f');
        }
        ASSERT_EQ(strFolder.size(), 394 + sizetExtra);
        ASSERT_EQ(RunShell("mkdir -p '" + strFolder + "'"), 0);
        EXPECT_EQ(QueueDestinationFits(strFolder.c_str(), "img"), sizetExtra == 0);
        const std::string strFile = strFolder + "/" + strName;
        EXPECT_EQ(QueueWriteImageFile(&osimage, strFile.c_str(), strReport.c_str()), sizetExtra == 0 ? OS_STS_SUCCESS : OS_STS_OVERFLOW);
        if (sizetExtra == 0)
        {
            std::string strOut;
            EXPECT_EQ(RunTool("tiffinfo '" + strFile + "' 2>&1", &strOut), 0) << strOut;
            EXPECT_NE(strOut.find("Image Width: 32 Image Length: 16"), std::string::npos) << strOut;
        }
        EXPECT_EQ(ListFolder(strFolder), sizetExtra == 0 ? std::vector<std::string>{strName} : std::vector<std::string>{});
    }
    OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
}

// Two runs saving into one folder at once, each under the same final names:
// every name ends as one whole file of one of them, and every write either
// succeeded with its own image in place or failed.
TEST_F(QueueTest, TwoWritersOfOneNameNeverSwapOrLoseAnImage)
{
    WaitForEngineDiscovery();
    const std::string strDest = m_tempdir.File("shared");
    mkdir(strDest.c_str(), 0700);
    std::vector<std::string> vecReport;
    std::vector<void *> vecpv;
    std::vector<std::vector<uint8_t>> vecvecPixels;
    for (uint32_t u = 0; u < 2; u++)
    {
        vecvecPixels.push_back(PagePixels(96, 64, 10 + u));
        const std::string strBlock = m_tempdir.File("xfer/writer" + std::to_string(u));
        void *pv = PageBlock(strBlock, vecvecPixels[u]);
        ASSERT_NE(pv, nullptr);
        vecpv.push_back(pv);
        vecReport.push_back(ReportImage(strBlock, 96, 64, vecvecPixels[u].size()));
    }
    const int iNames = 40;
    std::vector<EOSSTS> aveceossts[2];
    std::atomic<int> iReady{0};
    auto writer = [&](int a_iWriter) {
        COsImage osimage;
        iReady++;
        while (iReady.load() < 2)
        {
        }
        for (int i = 0; i < iNames; i++)
        {
            const std::string strFile = strDest + "/img" + std::to_string(i) + ".tif";
            aveceossts[a_iWriter].push_back(QueueWriteImageFile(&osimage, strFile.c_str(), vecReport[a_iWriter].c_str()));
        }
    };
    std::thread thread0(writer, 0);
    std::thread thread1(writer, 1);
    thread0.join();
    thread1.join();
    for (int i = 0; i < iNames; i++)
    {
        SCOPED_TRACE(i);
        const bool bl0 = aveceossts[0][i] == OS_STS_SUCCESS;
        const bool bl1 = aveceossts[1][i] == OS_STS_SUCCESS;
        EXPECT_NE(bl0, bl1);
        COsImage osimage;
        char szReport[4096];
        const std::string strFile = strDest + "/img" + std::to_string(i) + ".tif";
        ASSERT_EQ(osimage.Open(strFile.c_str(), szReport, sizeof(szReport), nullptr), OS_STS_SUCCESS);
        std::vector<uint8_t> vec(vecvecPixels[0].size());
        uint64_t u64Read = 0;
        EXPECT_EQ(osimage.GetImageData(vec.data(), 0, vec.size(), &u64Read), OS_STS_SUCCESS);
        osimage.Close(false, false, false);
        EXPECT_TRUE(vec == vecvecPixels[bl0 ? 0 : 1]);
    }
    EXPECT_EQ(ListFolder(strDest).size(), (size_t)iNames);
    for (void *pv : vecpv)
    {
        OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    }
}

// The room the start asks for is the page the batch will make: the scanner's
// page (a Letter page when it says none) at the windows' resolution (else the
// scanner's, else 300 dpi), in colour (a tenth when compressed) or one bit a
// pixel for a bitonal window, the largest of the windows, with a TIFF header
// and the profile.
TEST(QueueDestinationTest, TheRoomAskedForIsThePageTheBatchWillMake)
{
    // The driver's settings: the windows enabled and the resolutions they name.
    const auto fnSettings = [](const char *a_szEnabled, const char *a_szResolutions) {
        return std::string("<profile><database><d i='windowenabled'>") + a_szEnabled + "</d><d i='imageresolutionx'>" + a_szResolutions +
               "</d></database></profile>";
    };
    const char *const szColour = "<fc00>true</fc00><fb00>false</fb00><rc00>true</rc00><rb00>false</rb00>";
    const char *const szBitonal = "<fc00>false</fc00><fb00>true</fb00><rc00>false</rc00><rb00>false</rb00>";
    const char *const szBoth = "<fc00>true</fc00><fb00>true</fb00><rc00>false</rc00><rb00>false</rb00>";
    const QueueSourcePage pageSample = {7200, 4800, 300}; // 6 x 4 inches at 300 dpi
    const QueueSourcePage pageNone = {0, 0, 0};
    const uint64_t u64Letter = 2550ull * 3300 * 3;
    const uint64_t u64Sample = 1800ull * 1200 * 3;
    const struct
    {
        const char *szName;
        std::string strSettings; // empty: no settings
        bool blCompressed;
        QueueSourcePage queuesourcepage;
        uint64_t u64Profile;
        uint64_t u64Room;
    } acase[] = {
        {"nothing said: a Letter page", "", false, pageNone, 0, u64Letter + 4096},
        {"nothing said, compressed", "", true, pageNone, 0, u64Letter / 10 + 4096},
        {"the scanner's page", fnSettings(szColour, ""), false, pageSample, 0, u64Sample + 4096},
        {"the scanner's page and a profile", fnSettings(szColour, ""), false, pageSample, 3144, u64Sample + 4096 + 3144},
        {"the scanner's page, compressed", fnSettings(szColour, ""), true, pageSample, 0, u64Sample / 10 + 4096},
        {"the scanner's page at 150 dpi", fnSettings(szColour, ""), false, {7200, 4800, 150}, 0, u64Sample / 4 + 4096},
        {"the scanner's page, no resolution said", fnSettings(szColour, ""), false, {7200, 4800, 0}, 0, u64Sample + 4096},
        {"the window's resolution", fnSettings(szColour, "<fc00>600_dpi</fc00><rc00>150_dpi</rc00>"), false, pageSample, 0, u64Sample * 4 + 4096},
        {"a Letter page at the window's resolution", fnSettings(szColour, "<fc00>150_dpi</fc00><rc00>150_dpi</rc00>"), false, pageNone, 0,
         1275ull * 1650 * 3 + 4096},
        {"bitonal", fnSettings(szBitonal, ""), false, pageSample, 0, 1800 / 8 * 1200 + 4096},
        {"bitonal, compressed", fnSettings(szBitonal, ""), true, pageSample, 0, 1800 / 8 * 1200 + 4096},
        {"colour and bitonal, compressed", fnSettings(szBoth, ""), true, pageSample, 0, u64Sample / 10 + 4096},
        {"colour and bitonal, uncompressed", fnSettings(szBoth, ""), false, pageSample, 0, u64Sample + 4096},
        // A hostile folder's report: a million pixels a side at most, no wrap.
        {"a page beyond any", fnSettings(szColour, ""), false, {UINT64_MAX, UINT64_MAX, 100000}, 0, 3000000000000ull + 4096},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        CXmlSettings xmlsettings;
        if (!c.strSettings.empty())
        {
            ASSERT_TRUE(xmlsettings.Parse(c.strSettings.c_str(), (int32_t)c.strSettings.size(), "fadgi", "model", "SN1"));
            ASSERT_TRUE(xmlsettings.SetCompression(c.blCompressed, "good"));
        }
        EXPECT_EQ(QueuePageRoom(c.strSettings.empty() ? nullptr : &xmlsettings, c.queuesourcepage, c.blCompressed, c.u64Profile), c.u64Room);
    }
}

// An unprocessed batch's list and reports are files of the batch: a link or
// file found at their names is refused, never written through or replaced.
TEST_F(QueueTest, AnUnprocessedBatchWritesThroughNoPlantedLink)
{
    WaitForEngineDiscovery();
    const std::string strVictim = m_tempdir.File("victim.txt");
    std::ofstream(strVictim) << "keep";
    CXmlSettings xmlsettings;
    const std::string str = DriverSettings(false);
    ASSERT_TRUE(xmlsettings.Parse(str.c_str(), (int32_t)str.size(), "fadgi", "model", "SN1"));
    {
        const std::string strDest = m_tempdir.File("plantedlist");
        mkdir(strDest.c_str(), 0700);
        ASSERT_EQ(symlink(strVictim.c_str(), (strDest + "/_files.txt").c_str()), 0);
        CBatchProcess batchprocess;
        EXPECT_NE(batchprocess.StartSave(strDest.c_str(), &xmlsettings), 0);
    }
    {
        const std::string strDest = m_tempdir.File("plantedreport");
        mkdir(strDest.c_str(), 0700);
        CBatchProcess batchprocess;
        ASSERT_EQ(batchprocess.StartSave(strDest.c_str(), &xmlsettings), 0);
        EXPECT_EQ(ReadWholeFile(strDest + "/_files.txt"), "");
        ASSERT_EQ(symlink(strVictim.c_str(), (strDest + "/000000001.A.tif.xml").c_str()), 0);
        const std::vector<uint8_t> vecPixels = PagePixels(96, 64, 1);
        const std::string strBlock = m_tempdir.File("xfer/000000001.A");
        void *pv = PageBlock(strBlock, vecPixels);
        ASSERT_NE(pv, nullptr);
        char szOutput[512];
        EXPECT_FALSE(batchprocess.SaveImage(ReportImage(strBlock, 96, 64, vecPixels.size()).c_str(), szOutput, sizeof(szOutput)));
        EXPECT_EQ(ReadWholeFile(strDest + "/_files.txt"), "");
        OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    }
    EXPECT_EQ(ReadWholeFile(strVictim), "keep");
}

// The list is made with the batch and every line goes through the handle made
// then: a link swapped in at its name in the middle of the batch is never
// written through.
TEST_F(QueueTest, AListSwappedForALinkMidBatchIsNotWrittenThrough)
{
    WaitForEngineDiscovery();
    const std::string strVictim = m_tempdir.File("victim.txt");
    std::ofstream(strVictim) << "keep";
    CXmlSettings xmlsettings;
    const std::string str = DriverSettings(false);
    ASSERT_TRUE(xmlsettings.Parse(str.c_str(), (int32_t)str.size(), "fadgi", "model", "SN1"));
    const std::string strDest = m_tempdir.File("swappedlist");
    mkdir(strDest.c_str(), 0700);
    CBatchProcess batchprocess;
    ASSERT_EQ(batchprocess.StartSave(strDest.c_str(), &xmlsettings), 0);
    const std::vector<uint8_t> vecPixels = PagePixels(96, 64, 1);
    for (int i = 1; i <= 2; i++)
    {
        if (i == 2)
        {
            ASSERT_EQ(unlink((strDest + "/_files.txt").c_str()), 0);
            ASSERT_EQ(symlink(strVictim.c_str(), (strDest + "/_files.txt").c_str()), 0);
        }
        const std::string strBlock = m_tempdir.File("xfer/00000000" + std::to_string(i) + ".A");
        void *pv = PageBlock(strBlock, vecPixels);
        ASSERT_NE(pv, nullptr);
        char szOutput[512];
        EXPECT_TRUE(batchprocess.SaveImage(ReportImage(strBlock, 96, 64, vecPixels.size()).c_str(), szOutput, sizeof(szOutput)));
        OsMemFree(pv, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        if (i == 1)
        {
            EXPECT_EQ(ReadWholeFile(strDest + "/_files.txt"), "000000001.A.tif\r\n");
        }
    }
    EXPECT_TRUE(batchprocess.EndSave());
    EXPECT_EQ(ReadWholeFile(strVictim), "keep");
}

TEST_F(QueueTest, AFailedUnprocessedSaveLeavesNoFileUnderItsName)
{
    const std::string strRaw = m_tempdir.File("rawfail");
    TestScanner scanner(m_tempdir.File("xfer"), 5, false);
    scanner.m_iMissingAt = 3;
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_FAILED);
    EXPECT_EQ(GetExitCode(), 733);
    const std::vector<std::string> vec = ListFolder(strRaw);
    EXPECT_EQ(vec, (std::vector<std::string>{"000000001.A.tif", "000000001.A.tif.xml", "000000002.A.tif", "000000002.A.tif.xml", "_files.txt",
                                              "_settings.xml"}));
    EXPECT_EQ(ReadWholeFile(strRaw + "/_files.txt"), "000000001.A.tif\r\n000000002.A.tif\r\n");
    EXPECT_TRUE(AllSlotsFree());
}

// "_files.txt" comes from outside: a line that is not a plain file name is
// refused before any image is read, and nothing outside the folder is touched.
TEST_F(QueueTest, AListLineThatIsNotAPlainFileNameRefusesTheFolder)
{
    const std::string strRaw = m_tempdir.File("raw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 2, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    // A file beside the folder that a bad line could reach.
    ASSERT_EQ(RunShell("cp '" + strRaw + "/000000001.A.tif' '" + m_tempdir.File("outside.tif") + "' && cp '" + strRaw + "/000000001.A.tif.xml' '" +
                       m_tempdir.File("outside.tif.xml") + "'"),
              0);
    mkdir(m_tempdir.File("log/tmp").c_str(), 0700);
    std::ofstream(m_tempdir.File("log/tmp/keep")) << "x";
    const std::string astrLines[] = {"../outside.tif", m_tempdir.File("outside.tif"), "sub/000000001.A.tif", "..", ".", "000000001.A.tif\x01",
                                     "000000001\x1b.A.tif", "000000001.A.tif\r\n\r"};
    for (const std::string &strLine : astrLines)
    {
        SCOPED_TRACE(strLine);
        std::ofstream(strRaw + "/_files.txt", std::ios::trunc) << "000000002.A.tif\r\n" << strLine << "\r\n";
        CXmlSettings xmlsettings;
        CBatchProcess batchprocess;
        EXPECT_FALSE(batchprocess.StartRead(strRaw.c_str(), &xmlsettings));
        // The run's transfer folder was not emptied: nothing was started.
        EXPECT_TRUE(ListFolder(m_tempdir.File("log/tmp")).size() == 1u);
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        BatchResult batchresult = BATCH_OK;
        RunBatch(Settings(m_tempdir.File("never"), true, false, strRaw), scanner, window, &batchresult);
        EXPECT_EQ(batchresult, BATCH_FAILED);
        EXPECT_EQ(GetExitCode(), 501);
        EXPECT_TRUE(window.m_vecFiles.empty());
    }
    struct stat st;
    EXPECT_NE(stat(m_tempdir.File("never").c_str(), &st), 0);
}

// A name listed twice in "_files.txt", next to its first line or far from
// it, is refused before any image is read: 501 and a line naming it.
TEST_F(QueueTest, ANameListedTwiceRefusesTheFolder)
{
    const std::string strRaw = m_tempdir.File("raw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 9, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    const std::string astrList[] = {
        "000000001.A.tif\r\n000000001.A.tif\r\n",
        "000000001.A.tif\r\n000000002.A.tif\r\n000000003.A.tif\r\n000000004.A.tif\r\n000000005.A.tif\r\n000000006.A.tif\r\n"
        "000000007.A.tif\r\n000000002.A.tif\r\n",
        "000000001.A.tif\r\n000000002.A.tif\r\n000000003.A.tif\r\n000000004.A.tif\r\n000000005.A.tif\r\n000000006.A.tif\r\n"
        "000000007.A.tif\r\n000000008.A.tif\r\n000000009.A.tif\r\n000000002.A.tif\r\n",
    };
    int iCase = 0;
    for (const std::string &strList : astrList)
    {
        SCOPED_TRACE(iCase);
        std::ofstream(strRaw + "/_files.txt", std::ios::trunc) << strList;
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        BatchResult batchresult = BATCH_OK;
        const std::string strOut = m_tempdir.File("twice" + std::to_string(iCase++));
        RunBatch(Settings(strOut, true, false, strRaw), scanner, window, &batchresult);
        EXPECT_EQ(batchresult, BATCH_FAILED);
        EXPECT_EQ(GetExitCode(), 501);
        EXPECT_TRUE(window.m_vecFiles.empty());
        EXPECT_TRUE(m_plogcapture->Contains(iCase == 1 ? "_files.txt (000000001.A.tif listed twice)" : "_files.txt (000000002.A.tif listed twice)"));
        EXPECT_TRUE(AllSlotsFree());
    }
}

// A scan cut short (a power cut between a list line's write and its sync, a
// crash) leaves "_files.txt" ending in a cut line, part of one or zeros, or
// without the last page's line: every whole line is processed, every image
// left out is named in the log and on standard error, and the batch ends
// with the input stage's failure. A list damaged anywhere else is refused.
TEST_F(QueueTest, AListCutByAnInterruptedScanIsProcessedUpToItsCutAndNamesWhatItLeavesOut)
{
    const std::string strRaw = m_tempdir.File("raw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 3, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    const std::string strWhole = "000000001.A.tif\r\n000000002.A.tif\r\n";
    const std::string strCut = "no whole line of _files.txt names it: its last line is cut)";
    const std::string strLost = "no line of _files.txt names it)";
    struct Case
    {
        const char *szName;
        std::string strList;
        size_t sizetProcessed; // 3: whole; 0 with no left-out image: refused
        std::vector<std::string> vecLeftOut;
        const char *szWhy;
    };
    const std::string strZeros(17, '\0');
    const Case acase[] = {
        {"whole", strWhole + "000000003.A.tif\r\n", 3, {}, ""},
        {"part of a name", strWhole + "000000003.A.t", 2, {"000000003.A.tif"}, "cut"},
        {"without its LF", strWhole + "000000003.A.tif\r", 2, {"000000003.A.tif"}, "cut"},
        {"zeros", strWhole + strZeros, 2, {"000000003.A.tif"}, "cut"},
        {"part and zeros", strWhole + "000000003" + std::string(8, '\0'), 2, {"000000003.A.tif"}, "cut"},
        {"first line cut", std::string("0000000"), 0, {"000000001.A.tif", "000000002.A.tif", "000000003.A.tif"}, "cut"},
        {"line lost", strWhole, 2, {"000000003.A.tif"}, "lost"},
        {"zeros inside", "000000001.A.tif\r\n" + std::string(3, '\0') + "\r\n000000003.A.tif\r\n", 0, {}, ""},
        {"zeros then text", strWhole + "0000" + std::string(4, '\0') + "3.A", 0, {}, ""},
        {"longer than a line", strWhole + std::string(80, '\0'), 0, {}, ""},
        {"a control byte", strWhole + "0000\x01", 0, {}, ""},
        {"a separator", strWhole + "../000", 0, {}, ""},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::ofstream(strRaw + "/_files.txt", std::ios::trunc | std::ios::binary) << c.strList;
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        BatchResult batchresult = BATCH_OK;
        const std::string strOut = m_tempdir.File("cut" + std::to_string(iCase++));
        testing::internal::CaptureStderr();
        const uint32_t u32Status = RunBatch(Settings(strOut, true, false, strRaw), scanner, window, &batchresult);
        const std::string strStderr = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(AllSlotsFree());
        if (c.sizetProcessed == 3)
        {
            EXPECT_EQ(u32Status, (uint32_t)BATCH_END);
            EXPECT_EQ(GetExitCode(), 0);
            EXPECT_EQ(window.m_vecFiles.size(), 3u);
            EXPECT_EQ(strStderr.find("left out"), std::string::npos) << strStderr;
            continue;
        }
        if (c.vecLeftOut.empty())
        {
            EXPECT_EQ(batchresult, BATCH_FAILED);
            EXPECT_EQ(GetExitCode(), 501);
            EXPECT_TRUE(window.m_vecFiles.empty());
            EXPECT_TRUE(m_plogcapture->Contains("processing file failed: _files.txt"));
            continue;
        }
        EXPECT_EQ(batchresult, BATCH_OK);
        EXPECT_EQ(u32Status, (uint32_t)BATCH_FAILED);
        EXPECT_EQ(GetExitCode(), 530);
        EXPECT_EQ(window.m_vecFiles.size(), c.sizetProcessed);
        EXPECT_EQ(ListFolder(strOut).size(), c.sizetProcessed);
        for (const std::string &strImage : c.vecLeftOut)
        {
            const std::string strLine =
                "left out of the batch: " + strRaw + "/" + strImage + " (" + (std::string(c.szWhy) == "cut" ? strCut : strLost);
            EXPECT_TRUE(m_plogcapture->Contains(strLine)) << strLine;
            EXPECT_NE(strStderr.find("vellum: " + strLine + "\n"), std::string::npos) << strStderr;
        }
        const std::string strEnd =
            "vellum: the batch of " + strRaw + " is not whole: " + std::to_string(c.vecLeftOut.size()) + " of its images left out\n";
        EXPECT_NE(strStderr.find(strEnd), std::string::npos) << strStderr;
        EXPECT_EQ(strStderr.find("the last line of _files.txt") != std::string::npos, std::string(c.szWhy) == "cut") << strStderr;
    }
}

// A raw image's report that disagrees with the image file (size, resolution,
// compression, colour) ends the batch at that image with the input stage's
// code and a line naming both; the images before it are saved whole.
TEST_F(QueueTest, AReportThatDisagreesWithItsImageEndsTheBatch)
{
    const std::string strRaw = m_tempdir.File("raw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 3, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    const std::string strReportFile = strRaw + "/000000002.A.tif.xml";
    const std::string strGood = ReadWholeFile(strReportFile);
    struct Case
    {
        const char *szFrom;
        const char *szTo;
        const char *szLog;
    };
    const Case acase[] = {
        {"<imagewidth>384<", "<imagewidth>380<", "imagewidth is <380> in 000000002.A.tif.xml, <384> in 000000002.A.tif"},
        {"<imageheight>256<", "<imageheight>128<", "imageheight is <128> in 000000002.A.tif.xml, <256> in 000000002.A.tif"},
        {"<imagesize>18432<", "<imagesize>9216<", "imagesize is <9216> in 000000002.A.tif.xml, <18432> in 000000002.A.tif"},
        {"<imageresolutionx>300_dpi<", "<imageresolutionx>600_dpi<", "imageresolutionx is <600_dpi> in 000000002.A.tif.xml, <300_dpi> in"},
        {"<compressionmode>none<", "<compressionmode>jpeg<", "compressionmode is <jpeg> in 000000002.A.tif.xml, <none> in"},
        {"<imageformat>rgb_24<", "<imageformat>bw<", "imageformat is <bw> in 000000002.A.tif.xml, <rgb_24> in"},
        {"<imageformat>rgb_24</imageformat>", "", "imageformat is <> in 000000002.A.tif.xml, <rgb_24> in"},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szTo[0] ? c.szTo : c.szFrom);
        std::string str = strGood;
        const size_t sizet = str.find(c.szFrom);
        ASSERT_NE(sizet, std::string::npos);
        str.replace(sizet, strlen(c.szFrom), c.szTo);
        std::ofstream(strReportFile, std::ios::trunc) << str;
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        const std::string strOut = m_tempdir.File("differ" + std::to_string(iCase++));
        EXPECT_EQ(RunBatch(Settings(strOut, true, false, strRaw), scanner, window), (uint32_t)BATCH_FAILED);
        EXPECT_EQ(GetExitCode(), 530);
        EXPECT_TRUE(m_plogcapture->Contains(std::string("report and image differ: ") + c.szLog)) << c.szLog;
        ASSERT_EQ(window.m_vecFiles.size(), 1u);
        EXPECT_EQ(ListFolder(strOut).size(), 1u);
        EXPECT_TRUE(AllSlotsFree());
    }
    std::ofstream(strReportFile, std::ios::trunc) << strGood;
    TestScanner scanner(m_tempdir.File("xfer"), 0, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(m_tempdir.File("agree"), true, false, strRaw), scanner, window), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(window.m_vecFiles.size(), 3u);
}

// A folder kept from a scanner whose JPEGs give no unit in their JFIF segment
// (a density of 1:1, or only the pixels' aspect ratio) or a density of 0: the
// images say nothing of the page's resolution, and the reports' resolution is
// theirs, so the batch processes whole at the reports' 300 dpi. A scanner
// that writes its density in whole dots a centimetre writes 300 dpi as 118
// and 600 as 236: those agree with their reports. A density in dots per inch
// or a centimetre that disagrees with the report still ends the batch at its
// image.
TEST_F(QueueTest, AFolderJpegWithoutAUnitTakesItsReportsResolution)
{
    const std::string strSamples = VELLUM_SAMPLES;
    std::ofstream(m_tempdir.File("models_files/packages/SIM0001.sn.vxp"), std::ios::binary)
        << ReadWholeFile(strSamples + "/packages/SIM0001.sn.vxp");
    // The sample batch's first sheet, front and back, at 300 dpi.
    const std::vector<std::string> vecImages = {"000000001.A.jpg", "000000001.B.jpg"};
    struct Case
    {
        const char *szName;
        uint8_t u8Unit;
        uint16_t u16Density;
        bool blBothImages; // else the back only
        const char *szDiffer; // nullptr: the batch processes whole
        uint32_t u32ReportDpi = 300; // the reports' resolution, the pages' sizes with it
    };
    const Case acase[] = {
        {"no unit, 1:1", 0, 1, true, nullptr},
        {"no unit, 300:300", 0, 300, true, nullptr},
        {"density 0 in dots per inch", 1, 0, true, nullptr},
        {"density 0 in dots per centimetre", 2, 0, true, nullptr},
        {"118 dots per centimetre", 2, 118, true, nullptr},
        {"236 dots per centimetre, 600 dpi", 2, 236, true, nullptr, 600},
        // 1,800 pixels at 150 and at 149 dpi (59 dots a centimetre).
        {"150 dots per inch", 1, 150, false, "imagewidth is <7200> in 000000001.B.jpg.xml, <14400> in 000000001.B.jpg"},
        {"59 dots per centimetre", 2, 59, false, "imagewidth is <7200> in 000000001.B.jpg.xml, <14496> in 000000001.B.jpg"},
        // 297 and 302 dpi: neither is 300 written in whole dots a centimetre.
        {"117 dots per centimetre", 2, 117, false, "imagewidth is <7200> in 000000001.B.jpg.xml, <7272> in 000000001.B.jpg"},
        {"119 dots per centimetre", 2, 119, false, "imagewidth is <7200> in 000000001.B.jpg.xml, <7152> in 000000001.B.jpg"},
        {"118 dots per centimetre, 600 dpi", 2, 118, false, "imagewidth is <3600> in 000000001.B.jpg.xml, <7224> in 000000001.B.jpg", 600},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strFolder = m_tempdir.File("jfif" + std::to_string(iCase));
        ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
        std::ofstream(strFolder + "/_settings.xml", std::ios::binary) << ReadWholeFile(strSamples + "/batch/_settings.xml");
        std::string strList;
        for (const std::string &strImage : vecImages)
        {
            std::vector<uint8_t> vec = ReadBytes(strSamples + "/batch/" + strImage);
            ASSERT_GE(vec.size(), 18u);
            // The sample's JFIF segment: unit 1, 300 by 300.
            ASSERT_EQ(vec[13], 1);
            const bool blPatched = c.blBothImages || strImage == vecImages.back();
            if (blPatched)
            {
                vec[13] = c.u8Unit;
                vec[14] = vec[16] = (uint8_t)(c.u16Density >> 8);
                vec[15] = vec[17] = (uint8_t)c.u16Density;
            }
            std::ofstream(strFolder + "/" + strImage, std::ios::binary).write((const char *)vec.data(), (std::streamsize)vec.size());
            if (blPatched && NeedTool("exiftool", "libimage-exiftool-perl"))
            {
                // The density as other programs read it.
                static const char *const s_aszUnit[] = {"None", "inches", "cm"};
                std::string strExif;
                EXPECT_EQ(RunTool("exiftool -s3 -JFIF:ResolutionUnit -JFIF:XResolution '" + strFolder + "/" + strImage + "' 2>&1", &strExif), 0);
                EXPECT_EQ(strExif, std::string(s_aszUnit[c.u8Unit]) + "\n" + std::to_string(c.u16Density) + "\n");
            }
            std::string strReport = ReadWholeFile(strSamples + "/batch/" + strImage + ".xml");
            if (blPatched && c.u32ReportDpi != 300)
            {
                // The same 1,800 x 1,200 pixels at another resolution.
                const std::string strDpi = std::to_string(c.u32ReportDpi);
                for (const auto &pair : {std::pair<std::string, std::string>{"<imagewidth>7200<", "<imagewidth>" + std::to_string(1800 * 1200 / c.u32ReportDpi) + "<"},
                                         {"<imageheight>4800<", "<imageheight>" + std::to_string(1200 * 1200 / c.u32ReportDpi) + "<"},
                                         {"<imageresolutionx>300_dpi<", "<imageresolutionx>" + strDpi + "_dpi<"}})
                {
                    const size_t sizet = strReport.find(pair.first);
                    ASSERT_NE(sizet, std::string::npos) << pair.first;
                    strReport.replace(sizet, pair.first.size(), pair.second);
                }
            }
            std::ofstream(strFolder + "/" + strImage + ".xml", std::ios::binary) << strReport;
            strList += strImage + "\r\n";
        }
        std::ofstream(strFolder + "/_files.txt", std::ios::binary) << strList;
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        const std::string strOut = m_tempdir.File("jfifout" + std::to_string(iCase++));
        if (!c.szDiffer)
        {
            ASSERT_EQ(RunBatch(Settings(strOut, true, false, strFolder), scanner, window), (uint32_t)BATCH_END);
            EXPECT_EQ(GetExitCode(), 0);
            ASSERT_EQ(window.m_vecFiles.size(), 2u);
            EXPECT_EQ(ListFolder(strOut).size(), 2u);
            for (const std::string &strFile : window.m_vecFiles)
            {
                std::string strOutput;
                if (NeedTool("tiffinfo", "libtiff-tools"))
                {
                    EXPECT_EQ(RunTool("tiffinfo '" + strFile + "' 2>&1", &strOutput), 0) << strOutput;
                    EXPECT_NE(strOutput.find("Resolution: " + std::to_string(c.u32ReportDpi) + ", " + std::to_string(c.u32ReportDpi) + " pixels/inch"),
                              std::string::npos)
                        << strOutput;
                    EXPECT_NE(strOutput.find("Image Width: 1800 Image Length: 1200"), std::string::npos) << strOutput;
                }
            }
        }
        else
        {
            EXPECT_EQ(RunBatch(Settings(strOut, true, false, strFolder), scanner, window), (uint32_t)BATCH_FAILED);
            EXPECT_EQ(GetExitCode(), 530);
            EXPECT_TRUE(m_plogcapture->Contains(std::string("report and image differ: ") + c.szDiffer)) << c.szDiffer;
            // The front, whose density agrees, is saved.
            EXPECT_EQ(window.m_vecFiles.size(), 1u);
            EXPECT_EQ(ListFolder(strOut).size(), 1u);
        }
        EXPECT_TRUE(AllSlotsFree());
    }
}

TEST_F(QueueTest, AFolderWithoutImagesEndsAtOnce)
{
    const std::string strRaw = m_tempdir.File("empty");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    std::ofstream(strRaw + "/_files.txt", std::ios::trunc) << "";
    TestScanner scanner(m_tempdir.File("xfer"), 0, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(m_tempdir.File("emptyout"), true, false, strRaw), scanner, window), (uint32_t)BATCH_END);
    EXPECT_TRUE(window.m_vecFiles.empty());
    EXPECT_TRUE(m_plogcapture->Contains("------ PPMs: 0 imgs ---"));
}

// A batch's start forgets the read fault of the folder batch before it, also
// when it reads no folder (a scanner batch): neither a start refused nor a
// batch that ran gives the reason of an image of that earlier folder.
TEST_F(QueueTest, AStartForgetsTheReadFaultOfTheFolderBatchBeforeIt)
{
    const std::string strRaw = m_tempdir.File("raw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 3, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    // A file under the image's name, which the start finds and its read
    // finds no image in.
    const std::string strUnreadable = strRaw + "/000000002.A.tif";
    std::ofstream(strUnreadable, std::ios::trunc) << "not an image";
    const std::string strFull = m_tempdir.File("full");
    ASSERT_EQ(mkdir(strFull.c_str(), 0700), 0);
    std::ofstream(strFull + "/keep.txt") << "keep";
    const struct
    {
        const char *szName;
        std::string strDest; // the scanner batch's, unprocessed
        uint32_t u32Result;
    } acase[] = {
        {"refused at its start, its folder not empty", strFull, BATCH_DESTINATION},
        {"run whole", m_tempdir.File("scanned"), BATCH_END},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        {
            TestScanner scanner(m_tempdir.File("xfer"), 0, false);
            TestWindow window;
            EXPECT_EQ(RunBatch(Settings(m_tempdir.File("out" + std::to_string(iCase++)), true, false, strRaw), scanner, window), (uint32_t)BATCH_FAILED);
        }
        char szFile[512] = {};
        ASSERT_EQ(m_imagequeue.GetBatchProcess()->GetReadFault(szFile, sizeof(szFile)), 1846u);
        EXPECT_EQ(std::string(szFile), strUnreadable);
        TestScanner scanner(m_tempdir.File("xfer"), 2, false);
        TestWindow window;
        EXPECT_EQ(RunBatch(Settings(c.strDest, false, true), scanner, window), c.u32Result);
        EXPECT_EQ(m_imagequeue.GetBatchProcess()->GetReadFault(szFile, sizeof(szFile)), 0u);
        EXPECT_EQ(std::string(szFile), "");
        EXPECT_EQ(m_imagequeue.GetBatchProcess()->GetReadErrno(), 0);
        EXPECT_TRUE(AllSlotsFree());
    }
}

TEST_F(QueueTest, TheSummaryNamesEveryStep)
{
    CLogPerf::ForgetSwitch();
    TestScanner scanner(m_tempdir.File("xfer"), 3, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(m_tempdir.File("sum"), true, true), scanner, window), (uint32_t)BATCH_END);
    for (const char *sz : {"------------------", "--- scanner        - SN1", "--- scan dpi       - ", "--- app disp imgs  - 4", "------ process steps ---",
                           "--- scan init      - t", "--- mrt init       - t", "--- scan img 1st   - t", "--- scan img 2+    - images/min",
                           "--- mrt process    - images/min", "--- save img       - images/min", "--- app show img   - images/min",
                           "--- session stop   - t", "--- sustained ppm  - images/min", "------ PPMs: 3 imgs ---", "--- Session        - pages/min",
                           "--- Start-LastImg  - pages/min", "--- Paper-LastImg  - pages/min", "--- Session        - scanner and marten setup"})
    {
        EXPECT_TRUE(m_plogcapture->Contains(sz)) << sz;
    }
    CLogPerf::ForgetSwitch();
}

// A slot's way through the stages, line by line: each claim and hand-over
// names the stage and the new state, the window's release makes the slot
// available again, and the operator's Stop and the queue's stop say so.
TEST_F(QueueTest, EveryStepOfASlotIsLoggedWithItsStageAndState)
{
    m_plogcapture->Clear();
    TestScanner scanner(m_tempdir.File("xfer"), 1, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(m_tempdir.File("steps"), true, true), scanner, window), (uint32_t)BATCH_END);
    for (const char *sz : {"4 Queue - starting", "4 Input Queue - slot 0 now WAITFORIMAGE", "4 Input Queue - slot 0 now HAVEIMAGE",
                           "4 Process Queue - slot 0 now PROCESSING", "4 Process Queue - slot 0 now IMAGEPROCESSED", "4 Save Queue - slot 0 now IMAGESAVING",
                           "4 Save Queue - slot 0 now IMAGESAVED", "4 App Queue - slot 0 now IMAGEAPP", "4 App Queue - slot 0 now AVAILABLE",
                           "4 Input Queue - slot 1 now WAITFORIMAGE", "4 App Queue - slot 1 now AVAILABLE", "4 last image, so shutdown queue",
                           "4 Queue - stopping"})
    {
        EXPECT_TRUE(m_plogcapture->Contains(sz)) << sz;
    }
    EXPECT_FALSE(m_plogcapture->Contains("claimed slot"));
    m_plogcapture->Clear();
    EXPECT_TRUE(m_imagequeue.IssueStop());
    EXPECT_TRUE(m_plogcapture->Contains("4 Queue - issue stop"));
    m_imagequeue.Stop(true);
    EXPECT_TRUE(m_plogcapture->Contains("4 Queue - stopping"));
}

// The window reads a saved file back through the slot: the report's
// compression and format choose the whole file (JPEG) or the bytes from a
// little-endian TIFF's single strip; anything else is refused with its line.
TEST_F(QueueTest, ReadImageReadsTheSavedFileInTheModeOfItsReport)
{
    // A little-endian TIFF with one strip of six bytes at offset 26.
    const std::string strTiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) + std::string("\x11\x01\x04\0\x01\0\0\0\x1a\0\0\0", 12) +
                                std::string("\0\0\0\0", 4) + "pixels";
    const std::string strTwoStrips = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                                     std::string("\x11\x01\x04\0\x02\0\0\0\x1a\0\0\0", 12) + std::string("\0\0\0\0", 4) + "pixels";
    const std::string strBigEndian = std::string("MM\0*\0\0\0\x08", 8) + "rest";
    const std::string strJpeg = std::string("\xff\xd8\xff\xe0whole file\xff\xd9", 16);
    struct Case
    {
        const char *szCompression; // nullptr: no tag
        const char *szFormat;
        const std::string *pstrFile; // nullptr: no file
        bool blRead;
        std::string strExpected;
        const char *szLog;
    };
    const Case acase[] = {
        {"none", "rgb_24", &strTiff, true, "pixels", ""},
        {"none", "gray_8", &strTiff, true, "pixels", ""},
        {"none", "bw", &strTiff, true, "pixels", ""},
        {"group4", "bw", &strTiff, true, "pixels", ""},
        {"jpeg", "rgb_24", &strJpeg, true, strJpeg, ""},
        {"jpeg", "rgb_24", &strTiff, true, strTiff, ""},
        {"lzw", "rgb_24", &strTiff, false, "", "1 Invalid compression: lzw"},
        {nullptr, "rgb_24", &strTiff, false, "", "1 Invalid compression: "},
        {"none", "rgb_24", &strBigEndian, false, "", "1 Not II..."},
        {"none", "rgb_24", &strTwoStrips, false, "", "1 More than one strip offset... 2"},
        {"none", "rgb_24", nullptr, false, "", "> <2>"},
    };
    WaitForEngineDiscovery();
    CQueueSlot *pqueueslot = m_imagequeue.GetSlot(2);
    ASSERT_NE(pqueueslot, nullptr);
    void *pvImage = nullptr;
    uint64_t u64Capacity = 0;
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(iCase);
        const std::string strFile = m_tempdir.File("read" + std::to_string(iCase++) + ".tif");
        if (c.pstrFile)
        {
            std::ofstream(strFile, std::ios::binary) << *c.pstrFile;
        }
        std::string strReport = "<reportimage>";
        if (c.szCompression)
        {
            strReport += std::string("<compressionmode>") + c.szCompression + "</compressionmode>";
        }
        strReport += std::string("<imageformat>") + c.szFormat + "</imageformat></reportimage>";
        SStrCpy(pqueueslot->m_szImageReport, sizeof(pqueueslot->m_szImageReport), strReport.c_str());
        SStrCpy(pqueueslot->m_szOutputFile, sizeof(pqueueslot->m_szOutputFile), strFile.c_str());
        m_plogcapture->Clear();
        char szReport[4096] = {};
        uint64_t u64Read = 0;
        EXPECT_EQ(m_imagequeue.ReadImage(pqueueslot, &pvImage, &u64Read, &u64Capacity, szReport, sizeof(szReport)), c.blRead);
        EXPECT_STREQ(szReport, strReport.c_str());
        if (c.blRead)
        {
            ASSERT_NE(pvImage, nullptr);
            EXPECT_EQ(std::string((const char *)pvImage, u64Read), c.strExpected);
            EXPECT_GE(u64Capacity, u64Read);
        }
        else
        {
            EXPECT_TRUE(m_plogcapture->Contains(c.szLog)) << c.szLog;
            if (strstr(c.szLog, "compression") == nullptr)
            {
                EXPECT_TRUE(m_plogcapture->Contains("1 ReadImageFile failed: " + strFile));
            }
        }
    }
    // A pointer that is no slot of the queue reads nothing.
    CQueueSlot queueslotStray;
    uint64_t u64Read = 0;
    EXPECT_FALSE(m_imagequeue.ReadImage(&queueslotStray, &pvImage, &u64Read, &u64Capacity, nullptr, 0));
    pqueueslot->m_szImageReport[0] = 0;
    pqueueslot->m_szOutputFile[0] = 0;
    if (pvImage)
    {
        OSMEMFREE(pvImage);
    }
}

// The window's mistakes: a slot released twice, or a pointer that is no slot
// of the queue, shuts the batch down; the next batch runs clean.
TEST_F(QueueTest, AWrongSlotFromTheWindowShutsTheBatchDown)
{
    CQueueSlot queueslotStray;
    struct Case
    {
        const char *szName;
        bool blStray;
        const char *szLogLine;
    };
    const Case acase[] = {{"twice", false, "1 App Queue - slot 0 state not IMAGEAPP: "}, {"stray", true, "1 invalid slot: 6"}};
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), 12, false);
        TestWindow window;
        SetExitCode(0, true);
        ASSERT_EQ(m_imagequeue.Start(Settings(m_tempdir.File(std::string("wrong") + c.szName), true, true), &scanner, TestWindow::Callback, &window, 4),
                  BATCH_OK);
        CQueueSlot *pqueueslot = window.Front(std::chrono::minutes(5));
        ASSERT_TRUE(pqueueslot);
        ASSERT_EQ(m_imagequeue.GetSlotStatus(pqueueslot), 0u);
        if (c.blStray)
        {
            EXPECT_EQ(m_imagequeue.GetSlotStatus(&queueslotStray), (uint32_t)BATCH_FAILED);
            EXPECT_TRUE(m_imagequeue.ImageDone(&queueslotStray));
        }
        else
        {
            EXPECT_FALSE(m_imagequeue.ImageDone(pqueueslot));
            EXPECT_TRUE(m_imagequeue.ImageDone(pqueueslot));
        }
        EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.szLogLine;
        EXPECT_TRUE(m_plogcapture->Contains("4 last image, so shutdown queue"));
        EXPECT_TRUE(m_plogcapture->Contains("4 Queue - stopping"));
        EXPECT_TRUE(AllSlotsFree());
        // The next batch sees only its own images.
        TestScanner scannerNext(m_tempdir.File("xfer"), 3, false);
        TestWindow windowNext;
        const std::string strNext = m_tempdir.File("wrongnext" + std::to_string(iCase++));
        EXPECT_EQ(RunBatch(Settings(strNext, true, true), scannerNext, windowNext), (uint32_t)BATCH_END);
        EXPECT_EQ(GetExitCode(), 0);
        EXPECT_EQ(ListFolder(strNext).size(), 3u);
    }
}

// The operator's Stop asks a scanner to stop feeding, once; a folder source
// runs to its end.
TEST_F(QueueTest, IssueStopStopsTheFeederOnceAndLeavesAFolderBatchRunning)
{
    const std::string strRaw = m_tempdir.File("stopraw");
    {
        TestScanner scanner(m_tempdir.File("xfer"), 4, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    }
    for (bool blScanner : {true, false})
    {
        SCOPED_TRACE(blScanner ? "scanner" : "folder");
        TestScanner scanner(m_tempdir.File("xfer"), blScanner ? 12 : 0, false);
        TestWindow window;
        SetExitCode(0, true);
        CBatchSettings *pbs = Settings(m_tempdir.File(blScanner ? "stopscan" : "stopfolder"), true, blScanner, blScanner ? "" : strRaw);
        ASSERT_EQ(m_imagequeue.Start(pbs, &scanner, TestWindow::Callback, &window, 4), BATCH_OK);
        // With the window holding its first image, a scan of twelve is still
        // feeding.
        ASSERT_TRUE(window.Front(std::chrono::minutes(5)));
        EXPECT_TRUE(m_imagequeue.IssueStop());
        EXPECT_TRUE(m_imagequeue.IssueStop());
        // The input stage's thread sends it: the window never waits for the
        // scanner.
        if (blScanner)
        {
            EXPECT_TRUE(WaitFor([&]() { return scanner.m_iStopFeeder.load() > 0; }));
        }
        EXPECT_EQ(window.Pump(m_imagequeue), (uint32_t)BATCH_END);
        EXPECT_EQ(scanner.m_iStopFeeder.load(), blScanner ? 1 : 0);
        EXPECT_EQ(window.m_vecFiles.size(), blScanner ? 12u : 4u);
    }
}

// A scanner that refuses the stop: the stage that sent it tells the window,
// once.
TEST_F(QueueTest, AStopTheScannerRefusesIsToldToTheWindowOnce)
{
    TestScanner scanner(m_tempdir.File("xfer"), 12, false);
    scanner.m_blRefuseStop = true;
    TestWindow window;
    SetExitCode(0, true);
    ASSERT_EQ(m_imagequeue.Start(Settings(m_tempdir.File("refused"), true, true), &scanner, TestWindow::Callback, &window, 4), BATCH_OK);
    ASSERT_TRUE(window.Front(std::chrono::minutes(5)));
    EXPECT_FALSE(m_imagequeue.TakeStopRefused());
    EXPECT_TRUE(m_imagequeue.IssueStop());
    EXPECT_TRUE(WaitFor([&]() { return m_imagequeue.TakeStopRefused(); }));
    EXPECT_FALSE(m_imagequeue.TakeStopRefused());
    EXPECT_EQ(window.Pump(m_imagequeue), (uint32_t)BATCH_END);
    EXPECT_EQ(scanner.m_iStopFeeder.load(), 1);
    EXPECT_EQ(window.m_vecFiles.size(), 12u);
}

// The debug copies of the raw images: kept under their transfer names in the
// log folder, or beside the final files and renamed after them.
TEST_F(QueueTest, SaveMartenImagesKeepsACopyOfEveryRawImageAndItsReport)
{
    QueueSwitch queueswitch(QUEUECFG_SAVEIMAGES, "1");
    for (bool blToOutput : {false, true})
    {
        SCOPED_TRACE(blToOutput ? "to the destination" : "to the log folder");
        std::unique_ptr<QueueSwitch> pqueueswitch;
        if (blToOutput)
        {
            pqueueswitch.reset(new QueueSwitch(QUEUECFG_SAVEIMAGESOUTPUT, "1"));
        }
        const std::string strDest = m_tempdir.File(blToOutput ? "debugout" : "debuglog");
        TestScanner scanner(m_tempdir.File("xfer"), 2, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(Settings(strDest, true, true), scanner, window), (uint32_t)BATCH_END);
        EXPECT_EQ(GetExitCode(), 0);
        ASSERT_EQ(window.m_vecFiles.size(), 2u);
        std::vector<std::string> vecExpected;
        for (int i = 0; i < 2; i++)
        {
            std::string strBase = blToOutput ? window.m_vecFiles[i].substr(strDest.size() + 1) : "00000000" + std::to_string(i + 1) + ".A.tif";
            if (blToOutput)
            {
                strBase = strBase.substr(0, strBase.rfind('.')) + ".tif";
            }
            vecExpected.push_back(strBase);
            vecExpected.push_back(strBase + ".xml");
        }
        const std::string strImages = blToOutput ? strDest + "/images" : m_tempdir.File("log/images");
        EXPECT_EQ(ListFolder(strImages), vecExpected);
        for (const std::string &str : vecExpected)
        {
            if (str.size() > 4 && str.compare(str.size() - 4, 4, ".tif") == 0)
            {
                std::string strOut;
                EXPECT_EQ(RunTool("tiffinfo " + std::string("'") + strImages + "/" + str + "' 2>&1", &strOut), 0) << strOut;
                EXPECT_NE(strOut.find("Image Width: 96 Image Length: 64"), std::string::npos) << strOut;
            }
            else
            {
                EXPECT_NE(ReadWholeFile(strImages + "/" + str).find("<imageformat>rgb_24</imageformat>"), std::string::npos) << str;
            }
        }
        // The final files beside them are the batch's two images.
        EXPECT_EQ(ListFolder(strDest).size(), blToOutput ? 3u : 2u);
        RunShell("rm -rf '" + strImages + "'");
    }
}

// A forced serial number replaces the scanner's in the package lookup.
TEST_F(QueueTest, ForceMartenSerialNumChoosesThePackage)
{
    std::ofstream(m_tempdir.File("models_files/packages/SN3.sn.vxp")) << "package";
    // A package outside the packages folder, where a serial number that is a
    // path would lead.
    std::ofstream(m_tempdir.File("models_files/SN4.sn.vxp")) << "package";
    struct Case
    {
        const char *szSerial;
        uint32_t u32Status;
        int32_t i32ExitCode;
    };
    const Case acase[] = {{"SN3", BATCH_END, 0}, {"SN2", BATCH_NO_PACKAGE, 600}, {"../SN4", BATCH_NO_PACKAGE, 600}};
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szSerial);
        m_plogcapture->Clear();
        QueueSwitch queueswitch(QUEUECFG_FORCESERIAL, c.szSerial);
        TestScanner scanner(m_tempdir.File("xfer"), 2, false);
        TestWindow window;
        EXPECT_EQ(RunBatch(Settings(m_tempdir.File("forced" + std::to_string(iCase++)), true, true), scanner, window), c.u32Status);
        EXPECT_EQ(GetExitCode(), c.i32ExitCode);
        EXPECT_TRUE(m_plogcapture->Contains(std::string("OVERRIDE: marten serial num: ") + c.szSerial));
        if (c.i32ExitCode)
        {
            EXPECT_TRUE(m_plogcapture->Contains(std::string("No package for: ") + c.szSerial));
        }
        EXPECT_TRUE(AllSlotsFree());
    }
}

// Many batches in one process, some failing in the middle: nothing is left
// behind.
TEST_F(QueueTest, TwentyBatchesLeaveNoSlotBlockThreadOrDescriptorBehind)
{
    auto Count = [](const char *a_szFolder) { return CountEntries(a_szFolder); };
    OsMemCounters osmemcountersBefore = {};
    int iFdBefore = 0;
    int iTaskBefore = 0;
    for (int iBatch = 0; iBatch < 20; iBatch++)
    {
        SCOPED_TRACE(iBatch);
        // Measured once the first batch and everything of it is gone.
        if (iBatch == 1)
        {
            ASSERT_EQ(g_posmem->OsMemGetCounters(&osmemcountersBefore), OS_STS_SUCCESS);
            iFdBefore = Count("/proc/self/fd");
            iTaskBefore = Count("/proc/self/task");
        }
        TestScanner scanner(m_tempdir.File("xfer"), 8, iBatch % 2 == 1);
        TestWindow window;
        std::unique_ptr<Fault> pfault;
        if (iBatch % 5 == 3)
        {
            scanner.m_iFailAt = 4;
        }
        if (iBatch % 5 == 4)
        {
            window.m_iRefuseAt = 2;
        }
        const uint32_t u32Status = RunBatch(Settings(m_tempdir.File("s" + std::to_string(iBatch)), true, true), scanner, window);
        EXPECT_NE(u32Status, 1000u);
        EXPECT_TRUE(AllSlotsFree());
    }
    OsMemCounters osmemcountersAfter = {};
    ASSERT_EQ(g_posmem->OsMemGetCounters(&osmemcountersAfter), OS_STS_SUCCESS);
    EXPECT_EQ(osmemcountersAfter.i32CC, osmemcountersBefore.i32CC);
    EXPECT_EQ(osmemcountersAfter.u64CB, osmemcountersBefore.u64CB);
    EXPECT_EQ(Count("/proc/self/fd"), iFdBefore);
    // A thread that ends by itself is detached and leaves the task list a
    // moment after its end: a left-over thread keeps the count up for good.
    EXPECT_TRUE(WaitFor([&] { return Count("/proc/self/task") == iTaskBefore; })) << Count("/proc/self/task") << " threads, before " << iTaskBefore << ": "
                                                                                   << ThreadNames();
}


// The sample batch of the source tree, processed by the engine into each
// output: every file is named for its sheet and side, passes the outside
// tools, and carries the output space's profile byte for byte.
TEST_F(QueueTest, TheSampleBatchProcessesIntoCheckedFilesOfEachOutputSpace)
{
    // An absolute path, wherever the test runs (this file's name may be
    // relative to the build folder).
    const std::string strSamples = VELLUM_SAMPLES;
    // The scanner's configuration package where the engine looks for it.
    std::ofstream(m_tempdir.File("models_files/packages/SIM0001.sn.vxp"), std::ios::binary)
        << ReadWholeFile(strSamples + "/packages/SIM0001.sn.vxp");
    std::string strConfig;
    const std::vector<std::string> vecBatch = ListFolder(strSamples + "/batch");
    ASSERT_EQ(vecBatch.size(), 14u);
    struct Case
    {
        bool blAdobeRgb;
        bool blCompressed;
        const char *szProfile;
    };
    const Case acase[] = {{true, false, "AdobeRGB1998.icc"}, {false, false, "ProPhoto.icm"}, {true, true, "AdobeRGB1998.icc"}};
    const std::pair<const char *, const char *> apairSize[] = {{"1A", "1800x1200"}, {"1B", "1800x1200"}, {"2A", "1800x1200"},
                                                               {"2B", "1800x1200"}, {"3A", "1748x2480"}, {"3B", "1748x2480"}};
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szProfile + std::string(c.blCompressed ? " jpeg" : " tiff"));
        const std::string strDest = m_tempdir.File("samples" + std::to_string(iCase++));
        CBatchSettings *pbs = Settings(strDest, true, false, strSamples + "/batch");
        pbs->m_bAdobeRgb = c.blAdobeRgb ? 1 : 0;
        pbs->m_bCompressed = c.blCompressed ? 1 : 0;
        TestScanner scanner(m_tempdir.File("xfer"), 0, false);
        TestWindow window;
        ASSERT_EQ(RunBatch(pbs, scanner, window), (uint32_t)BATCH_END);
        EXPECT_EQ(GetExitCode(), 0);
        // The tools run once the engine has been chosen: its loading sets
        // the engine's environment variables, which a shell started at the
        // same moment may see half made.
        if (strConfig.empty())
        {
            for (const char *szTool : {"checkit_tiff", "exiftool", "tiffinfo"})
            {
                const std::string strTool = szTool;
                if (!NeedTool(szTool, strTool == "checkit_tiff" ? "checkit-tiff" : (strTool == "exiftool" ? "libimage-exiftool-perl" : "libtiff-tools")))
                {
                    return;
                }
            }
            strConfig = CheckitBaselineConfig();
            ASSERT_FALSE(strConfig.empty()) << "checkit-tiff's TIFF 6 baseline configuration not found (dpkg -L checkit-tiff)";
        }
        ASSERT_EQ(window.m_vecFiles.size(), 6u);
        EXPECT_EQ(ListFolder(strDest).size(), 6u);
        const std::vector<uint8_t> vecProfile = ReadBytes(s_strFiles + "/" + c.szProfile);
        ASSERT_FALSE(vecProfile.empty());
        for (size_t i = 0; i < window.m_vecFiles.size(); i++)
        {
            const std::string &strFile = window.m_vecFiles[i];
            SCOPED_TRACE(strFile);
            std::smatch match;
            ASSERT_TRUE(std::regex_match(strFile, match, s_regexName));
            EXPECT_EQ(std::to_string(std::stoi(match[1])) + match[2].str(), apairSize[i].first);
            EXPECT_EQ(match[3].str(), c.blCompressed ? "jpg" : "tif");
            std::string strOut;
            EXPECT_EQ(RunTool("exiftool -s3 -ImageSize " + ShellQuote(strFile) + " 2>&1", &strOut), 0);
            EXPECT_EQ(strOut, apairSize[i].second + std::string("\n"));
            if (!c.blCompressed)
            {
                EXPECT_EQ(RunTool("checkit_tiff -q " + ShellQuote(strConfig) + " " + ShellQuote(strFile) + " 2>&1", &strOut), 0) << strOut;
                EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strFile) + " 2>&1", &strOut), 0) << strOut;
                EXPECT_NE(strOut.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << strOut;
            }
            const std::string strIcc = m_tempdir.File("embedded.icc");
            EXPECT_EQ(RunTool("exiftool -b -ICC_Profile " + ShellQuote(strFile) + " > " + ShellQuote(strIcc)), 0);
            EXPECT_TRUE(ReadBytes(strIcc) == vecProfile) << "the embedded profile is not " << c.szProfile;
        }
    }
    // Reading the batch added nothing to it.
    EXPECT_EQ(vecBatch, ListFolder(strSamples + "/batch"));
}

// The window's stop ends the engine's discovery that Init started before it
// returns: nothing of it runs on into whatever the queue's owner tears down
// next (its log, its settings). The engine library here is a pipe, so the
// discovery waits in its load until the pipe's writer comes; the writer comes
// when the stop asks the discovery thread to end, or after the checks.
TEST(QueueStopTest, StopEndsTheEngineDiscoveryBeforeItReturns)
{
    TempDir tempdir;
    LogCapture logcapture(0x85);
    mkdir(tempdir.File("log").c_str(), 0700);
    mkdir(tempdir.File("app").c_str(), 0700);
    mkdir(tempdir.File("app/files").c_str(), 0700);
    const std::string strPipe = tempdir.File("app/files/marten.so");
    ASSERT_EQ(mkfifo(strPipe.c_str(), 0600), 0);
    CfgValue cfgLog(OS_CFGTAG_LOGDIRECTORY, tempdir.File("log"));
    CfgValue cfgApplication(OS_CFGTAG_APPLICATION, tempdir.File("app/vellum"));
    auto Logged = [&](const char *a_szFirst, const char *a_szSecond) {
        for (const std::string &str : logcapture.Lines())
        {
            if (str.find(a_szFirst) != std::string::npos && str.find(a_szSecond) != std::string::npos)
            {
                return true;
            }
        }
        return false;
    };
    std::atomic<bool> blChecked{false};
    std::thread threadWriter([&] {
        EXPECT_TRUE(WaitFor([&] { return blChecked.load() || Logged("thr>>> stopping...<", "CImageQueueProcess::PreStart"); }));
        const int iFd = open(strPipe.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(iFd, 0);
        if (iFd >= 0)
        {
            close(iFd);
        }
    });
    // Whatever the checks say, the writer comes before the queue goes.
    CImageQueue imagequeue;
    struct Release
    {
        std::atomic<bool> &blChecked;
        std::thread &thread;
        ~Release()
        {
            blChecked = true;
            thread.join();
        }
    } release{blChecked, threadWriter};
    SetExitCode(0, true);
    ASSERT_TRUE(imagequeue.Init());
    ASSERT_TRUE(WaitFor([&] { return Logged("using marten: ", strPipe.c_str()); }));
    imagequeue.Stop(true);
    EXPECT_TRUE(Logged("LoadLibrary <", "could not find or load DLL file"));
    EXPECT_TRUE(Logged("thr>>> Exiting...<", "CImageQueueProcess::PreStart"));
}

TEST(LogPerfTest, DurationsPrintAsTheLogShowsThem)
{
    const std::pair<int32_t, const char *> apair[] = {{3725042, "1h 2m 05.042s"}, {65000, "1m 05.000s"}, {999, "00.999s"}, {1234, "01.234s"}, {0, "00.000s"}};
    for (const auto &pair : apair)
    {
        char sz[64];
        CLogPerf::FormatDuration(pair.first, sz, sizeof(sz));
        EXPECT_STREQ(sz, pair.second);
    }
}

TEST(LogPerfTest, ASpanAcrossMidnightIsNeverNegative)
{
    const int32_t i32Day = 24 * 3600 * 1000;
    const struct
    {
        int32_t i32Start;
        int32_t i32End;
        int32_t i32Span;
    } acase[] = {{i32Day - 500, 700, 1200}, {1000, 3000, 2000}, {i32Day - 1, 0, 1}, {5, 5, 0}};
    for (const auto &c : acase)
    {
        EXPECT_EQ(CLogPerf::Span(c.i32Start, c.i32End), c.i32Span);
    }
}

TEST(LogPerfTest, ARateOverNoTimeIsZero)
{
    LogCapture logcapture(0x85);
    CLogPerf::ForgetSwitch();
    CLogPerf logperf;
    logperf.SetName("img get");
    logperf.m_i32Count = 3;
    logperf.m_i32Total = 0;
    logperf.Report("images/min", -1, nullptr, 4, LOGPERF_WHERE);
    logperf.m_i32Count = 0;
    logperf.Report("images/min", -1, nullptr, 5, LOGPERF_WHERE);
    EXPECT_TRUE(logcapture.Contains("--- img get        - images/min:   0.00 [t:00.000s, 3 - a:00.000s]"));
    EXPECT_TRUE(logcapture.Contains("--- img get        - images/min:   0.00 [t:00.000s]"));
    CLogPerf::ForgetSwitch();
}

TEST(LogPerfTest, TimingOffRunsNoTimerAndWritesNoTimingLine)
{
    LogCapture logcapture(0);
    CLogPerf::ForgetSwitch();
    EXPECT_FALSE(CLogPerf::IsEnabled());
    CLogPerf logperf;
    logperf.SetName("Session");
    logperf.Begin(-1, nullptr, LOGPERF_WHERE);
    EXPECT_EQ(logperf.m_u8Running, 0);
    logperf.End(-1, nullptr, LOGPERF_WHERE);
    EXPECT_EQ(logperf.m_i32Count, 0);
    for (const std::string &str : logcapture.Lines())
    {
        EXPECT_EQ(str.find("--- "), std::string::npos) << str;
    }
    CLogPerf::ForgetSwitch();
}
} // namespace

// The destination check answers what keeps a folder from taking a page, and
// leaves nothing behind in a folder that takes it.
TEST(QueueDestinationTest, TheProbeAnswersWhatKeepsAFolderFromTakingAPage)
{
    ENTER_PRIVATE_MOUNTS();
    TempDir tempdir;
    const std::string strReadOnly = tempdir.File("ro");
    const std::string strSmall = tempdir.File("small");
    ASSERT_EQ(mkdir(strReadOnly.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(strSmall.c_str(), 0755), 0);
    TmpfsMount tmpfsmountReadOnly(strReadOnly, 1 << 20, true);
    TmpfsMount tmpfsmountSmall(strSmall, 1 << 20, false);
    std::ofstream(tempdir.File("file")) << "x";
    const struct
    {
        std::string strFolder;
        uint64_t u64Bytes;
        int iErrno;
    } acase[] = {
        {strSmall, 512 << 10, 0},      {strSmall, 4 << 20, ENOSPC},         {strReadOnly, 0, EROFS},
        {tempdir.File("missing"), 0, ENOENT}, {tempdir.File("file"), 0, ENOTDIR}, {"", 0, ENOENT},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.strFolder + " " + std::to_string(c.u64Bytes));
        EXPECT_EQ(QueueProbeDestination(c.strFolder.c_str(), c.u64Bytes), c.iErrno);
    }
    EXPECT_TRUE(ListFolder(strSmall).empty());
}

// An unprocessed batch whose folder fills: the page that did not fit ends the
// batch as a folder that cannot be written, the feeder is asked to stop at
// once, and the queue keeps the folder, the cause, the last file saved and
// the sheet to feed next.
// A page whose bytes the disk did not take never gets its name, nor do the
// pages written after it while its sync was under way: the batch ends with
// the failure and leaves nothing behind, hidden or named. The sync's own
// cause (a disk error, or a full disk) reaches the log and the message,
// though the sync ran on a thread of its own.
TEST_F(QueueTest, APageWhoseSyncFailsTakesNoNameAndEndsTheBatch)
{
    WaitForEngineDiscovery();
    const struct
    {
        const char *szFault;
        int iErrno;
        uint32_t u32Result;
    } acase[] = {{"failfilesync", EIO, BATCH_FAILED}, {"failfilesyncnospc", ENOSPC, BATCH_PERMISSION}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szFault);
        const std::string strDest = m_tempdir.File(std::string("syncfails_") + c.szFault);
        {
            TestScanner scanner(m_tempdir.File("xfer"), 8, false);
            TestWindow window;
            m_plogcapture->Clear();
            setenv("VELLUM_FAULT", c.szFault, 1);
            const uint32_t u32Result = RunBatch(Settings(strDest, true, true), scanner, window);
            unsetenv("VELLUM_FAULT");
            EXPECT_EQ(u32Result, c.u32Result);
            EXPECT_EQ(GetExitCode(), 730);
            EXPECT_TRUE(m_plogcapture->Contains("unable to sync the written file (" + std::to_string(c.iErrno) + ")"));
            QueueDestinationFault fault = {};
            ASSERT_TRUE(m_imagequeue.GetDestinationFault(&fault));
            EXPECT_EQ(fault.iErrno, c.iErrno);
            EXPECT_TRUE(ListFolder(strDest).empty());
            EXPECT_TRUE(window.m_vecFiles.empty());
            EXPECT_TRUE(AllSlotsFree());
        }
        TestScanner scanner(m_tempdir.File("xfer"), 3, false);
        TestWindow window;
        EXPECT_EQ(RunBatch(Settings(strDest, true, true), scanner, window), (uint32_t)BATCH_END);
        EXPECT_EQ(ListFolder(strDest).size(), 3u);
    }
}

// The sync of the batch's folder fails at its end (a test build's fault, as a
// disk error): the batch's pages all reached the window, the exit code says
// the save failed, and the queue keeps the folder, the cause and that the
// batch's files may not be on the disk, for the batch's end message; the
// next batch starts after the pages saved.
TEST_F(QueueTest, AFailedSyncOfTheFolderAtTheBatchsEndIsKeptForItsMessage)
{
    WaitForEngineDiscovery();
    const std::string strDest = m_tempdir.File("foldersync");
    TestScanner scanner(m_tempdir.File("xfer"), 4, true);
    TestWindow window;
    setenv("VELLUM_FAULT", "failfoldersync", 1);
    const uint32_t u32Result = RunBatch(Settings(strDest, true, true), scanner, window);
    unsetenv("VELLUM_FAULT");
    EXPECT_EQ(u32Result, (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 730);
    ASSERT_EQ(window.m_vecFiles.size(), 4u);
    QueueDestinationFault fault = {};
    ASSERT_TRUE(m_imagequeue.GetDestinationFault(&fault));
    EXPECT_TRUE(fault.blNotOnDisk);
    EXPECT_FALSE(fault.blAtStart);
    EXPECT_EQ(fault.iErrno, EIO);
    EXPECT_EQ(std::string(fault.szFolder), strDest);
    EXPECT_EQ(std::string(fault.szLastSaved), window.m_vecFiles.back());
    EXPECT_EQ(fault.i32NextSheet, 0);
    EXPECT_EQ(m_imagequeue.GetNextStartValue(), 3);
    EXPECT_TRUE(m_plogcapture->Contains("the batch's files may not be on the disk: " + strDest + " (" + strerror(EIO) + ")"));
}

// A name that exists (a run killed a moment ago, or another run in the same
// second) is never replaced and never fails its page: the counter moves on to
// the next free name, the sides of one sheet keep one counter, the pages keep
// their order, the log says so, and the next batch starts after the last name.
TEST_F(QueueTest, ANameThatExistsMovesTheCounterOnToTheNextFreeName)
{
    WaitForEngineDiscovery();
    const std::string strDest = m_tempdir.File("taken");
    ASSERT_EQ(mkdir(strDest.c_str(), 0700), 0);
    // The names of counters 1 and 2 of every second from now on, far beyond
    // the batch's run, as the earlier run left them.
    const time_t timeNow = time(nullptr);
    std::vector<std::string> vecPlanted;
    for (time_t t = timeNow - 1; t < timeNow + 600; t++)
    {
        struct tm tmLocal;
        localtime_r(&t, &tmLocal);
        for (const char *szName : {"000001A", "000001B", "000002A", "000002B"})
        {
            char sz[128];
            snprintf(sz, sizeof(sz), "img%04d%02d%02dT%02d%02d%02d_%s.tif", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour,
                     tmLocal.tm_min, tmLocal.tm_sec, szName);
            std::ofstream(strDest + "/" + sz) << "taken";
            vecPlanted.push_back(sz);
        }
    }
    TestScanner scanner(m_tempdir.File("xfer"), 6, true);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(strDest, true, true), scanner, window), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    const std::vector<std::pair<int, std::string>> vecExpected = {{3, "A"}, {3, "B"}, {4, "A"}, {4, "B"}, {5, "A"}, {5, "B"}};
    ASSERT_EQ(window.m_vecFiles.size(), vecExpected.size());
    for (size_t i = 0; i < vecExpected.size(); i++)
    {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(window.m_vecFiles[i], match, s_regexName)) << window.m_vecFiles[i];
        EXPECT_EQ(std::stoi(match[1].str()), vecExpected[i].first) << window.m_vecFiles[i];
        EXPECT_EQ(match[2].str(), vecExpected[i].second);
        std::string strOut;
        EXPECT_EQ(RunTool("tiffinfo '" + window.m_vecFiles[i] + "' >/dev/null 2>&1", &strOut), 0) << window.m_vecFiles[i];
    }
    for (const std::string &str : vecPlanted)
    {
        EXPECT_EQ(ReadWholeFile(strDest + "/" + str), "taken") << str;
    }
    EXPECT_EQ(ListFolder(strDest).size(), vecPlanted.size() + vecExpected.size());
    EXPECT_TRUE(m_plogcapture->Contains("the name exists, the page takes the next free name"));
    // Each such line names the name found taken (one planted) and the one tried next.
    const std::regex regexShift("the name exists, the page takes the next free name: <([^>]*)> <([^>]*)>");
    size_t sizetShifts = 0;
    for (const std::string &strLine : m_plogcapture->Lines())
    {
        std::smatch match;
        if (!std::regex_search(strLine, match, regexShift))
        {
            continue;
        }
        sizetShifts++;
        EXPECT_NE(match[1].str(), match[2].str()) << strLine;
        const std::string strTaken = match[1].str().substr(match[1].str().rfind('/') + 1);
        EXPECT_NE(std::find(vecPlanted.begin(), vecPlanted.end(), strTaken), vecPlanted.end()) << strLine;
    }
    EXPECT_GT(sizetShifts, 0u);
    EXPECT_EQ(m_imagequeue.GetNextStartValue(), 6);
}

// The images of one sheet keep one counter when a name is taken: a scan's
// sheet whose back's name exists moves whole to the next counter free for
// both sides (a simplex scan's pages keep theirs); a back whose name another
// writer takes after its front was named moves alone, the last resort. The
// log says each time that the numbering moved, and no file is replaced.
TEST_F(QueueTest, ATakenNameOfASheetsBackMovesTheWholeSheet)
{
    WaitForEngineDiscovery();
    const struct
    {
        const char *szName;
        bool blDuplex;
        const char *szFault;
        std::vector<std::pair<int, std::string>> vecExpected;
        std::vector<std::string> vecTold;
    } acase[] = {
        {"duplex, the back's name taken", true, "", {{2, "A"}, {2, "B"}, {3, "A"}, {3, "B"}}, {"exists, so the sheet takes the counter 000002 "}},
        {"simplex, a back's name taken", false, "", {{1, "A"}, {2, "A"}}, {}},
        {"duplex, each back's name taken after its front was named",
         true,
         "takesheetname",
         {{1, "A"}, {2, "B"}, {3, "A"}, {4, "B"}},
         {"exists, so this page takes the counter 000002 apart from its sheet's front on 000001, and the pages after it follow: ",
          "exists, so this page takes the counter 000004 apart from its sheet's front on 000003, and the pages after it follow: "}},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strDest = m_tempdir.File("sheettaken" + std::to_string(iCase++));
        ASSERT_EQ(mkdir(strDest.c_str(), 0700), 0);
        // Sheet 1's back, under the names of every second from now on, as an
        // earlier run left it.
        std::vector<std::string> vecPlanted;
        if (!c.szFault[0])
        {
            const time_t timeNow = time(nullptr);
            for (time_t t = timeNow - 1; t < timeNow + 600; t++)
            {
                struct tm tmLocal;
                localtime_r(&t, &tmLocal);
                char sz[128];
                snprintf(sz, sizeof(sz), "img%04d%02d%02dT%02d%02d%02d_000001B.tif", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday,
                         tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
                std::ofstream(strDest + "/" + sz) << "taken";
                vecPlanted.push_back(sz);
            }
        }
        m_plogcapture->Clear();
        TestScanner scanner(m_tempdir.File("xfer"), (int)c.vecExpected.size(), c.blDuplex);
        TestWindow window;
        setenv("VELLUM_FAULT", c.szFault, 1);
        const uint32_t u32Result = RunBatch(Settings(strDest, true, true), scanner, window);
        unsetenv("VELLUM_FAULT");
        EXPECT_EQ(u32Result, (uint32_t)BATCH_END);
        EXPECT_EQ(GetExitCode(), 0);
        ASSERT_EQ(window.m_vecFiles.size(), c.vecExpected.size());
        for (size_t i = 0; i < c.vecExpected.size(); i++)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(window.m_vecFiles[i], match, s_regexName)) << window.m_vecFiles[i];
            EXPECT_EQ(std::stoi(match[1].str()), c.vecExpected[i].first) << window.m_vecFiles[i];
            EXPECT_EQ(match[2].str(), c.vecExpected[i].second) << window.m_vecFiles[i];
            std::string strOut;
            EXPECT_EQ(RunTool("tiffinfo '" + window.m_vecFiles[i] + "' >/dev/null 2>&1", &strOut), 0) << window.m_vecFiles[i];
        }
        for (const std::string &str : vecPlanted)
        {
            EXPECT_EQ(ReadWholeFile(strDest + "/" + str), "taken") << str;
        }
        // The names the other writer took hold what it wrote: nothing.
        EXPECT_EQ(ListFolder(strDest).size(), vecPlanted.size() + c.vecExpected.size() + (c.szFault[0] ? c.vecTold.size() : 0));
        EXPECT_EQ(m_plogcapture->Count("the numbering moved on: "), c.vecTold.size());
        for (const std::string &str : c.vecTold)
        {
            EXPECT_TRUE(m_plogcapture->Contains(str)) << str;
        }
        EXPECT_EQ(m_imagequeue.GetNextStartValue(), c.vecExpected.back().first + 1);
    }
}

// The hidden files a killed run left are removed as the next batch starts
// into the folder, each logged; one that a live run (another open file,
// here this test's) holds by its lock stays, as does anything else. A folder
// for unprocessed images that held only such leftovers counts as empty.
TEST_F(QueueTest, HiddenFilesNoRunWritesAreRemovedAtTheNextBatchsStart)
{
    WaitForEngineDiscovery();
    const std::string strStale = ".~0123456789abcdef.img20250101T000000_000001A.tif";
    const std::string strProbe = ".~00000000000000ff.probe";
    const std::string strHeld = ".~fedcba9876543210.img20250101T000000_000002A.tif";
    for (const bool blEngine : {true, false})
    {
        for (const bool blHold : {false, true})
        {
            SCOPED_TRACE(std::string(blEngine ? "processed" : "unprocessed") + (blHold ? ", one held" : ""));
            const std::string strDest = m_tempdir.File(std::string("hidden") + (blEngine ? "p" : "u") + (blHold ? "h" : ""));
            ASSERT_EQ(mkdir(strDest.c_str(), 0700), 0);
            std::ofstream(strDest + "/" + strStale) << std::string(4096, 's');
            std::ofstream(strDest + "/" + strProbe) << "";
            std::vector<std::string> vecKept;
            if (blEngine)
            {
                std::ofstream(strDest + "/.~notours.tif") << "other";
                std::ofstream(strDest + "/keep.txt") << "keep";
                vecKept = {".~notours.tif", "keep.txt"};
            }
            int iFd = -1;
            if (blHold)
            {
                iFd = open((strDest + "/" + strHeld).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
                ASSERT_GE(iFd, 0);
                struct flock fl = {};
                fl.l_type = F_WRLCK;
                fl.l_whence = SEEK_SET;
                fl.l_len = 1;
                ASSERT_EQ(fcntl(iFd, F_OFD_SETLK, &fl), 0);
                vecKept.push_back(strHeld);
            }
            m_plogcapture->Clear();
            TestScanner scanner(m_tempdir.File("xfer"), 2, false);
            TestWindow window;
            const uint32_t u32Result = RunBatch(Settings(strDest, blEngine, true), scanner, window);
            if (iFd >= 0)
            {
                close(iFd);
            }
            // A folder for unprocessed images with a file a live run writes is not empty.
            const bool blRefused = !blEngine && blHold;
            EXPECT_EQ(u32Result, blRefused ? (uint32_t)BATCH_DESTINATION : (uint32_t)BATCH_END);
            EXPECT_TRUE(m_plogcapture->Contains("removed a hidden file that no run is writing: " + strDest + "/" + strStale));
            EXPECT_TRUE(m_plogcapture->Contains("removed a hidden file that no run is writing: " + strDest + "/" + strProbe));
            const std::vector<std::string> vecLeft = ListFolder(strDest);
            for (const std::string &str : {strStale, strProbe})
            {
                EXPECT_EQ(std::count(vecLeft.begin(), vecLeft.end(), str), 0) << str;
            }
            for (const std::string &str : vecKept)
            {
                EXPECT_EQ(std::count(vecLeft.begin(), vecLeft.end(), str), 1) << str;
            }
            EXPECT_EQ(window.m_vecFiles.size(), blRefused ? 0u : 2u);
        }
    }
}

// The check of a folder after a batch fails each file the save stage would
// not leave: a hidden name of a page not finished, a name of another form, a
// page cut short; one failure each, and none for whole pages.
TEST(FinalNamesTest, OnlyWholePagesUnderFinalNamesPass)
{
    const std::string strName = "img20261218T031700_000001A.tif";
    const struct
    {
        const char *szName; // the file the folder holds beside a whole page
        bool blCut; // its bytes end halfway
        const char *szFailure; // "": the folder passes
    } acase[] = {
        {"img20261218T031700_000002B.tif", false, ""},
        {"img20261218T031700_000002.jpg", false, ""},
        {".~0123456789abcdef.img20261218T031700_000002B.tif", false, "not the final name of a saved page: .~0123456789abcdef."},
        {"img20261218T031700_000002B.tif.tmp", false, "not the final name of a saved page: img20261218T031700_000002B.tif.tmp"},
        {"img20261218T031700_0000002B.tif", false, "not the final name of a saved page: img20261218T031700_0000002B.tif"},
        {"img20261218T031700_000002B.tif", true, "tiffinfo -D"},
        {"img20261218T031700_000002.jpg", true, "identify -regard-warnings"},
    };
    TempDir tempdir;
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(std::string(c.szName) + (c.blCut ? ", cut" : ""));
        const std::string strFolder = tempdir.File(std::to_string(iCase++));
        ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
        std::ofstream(strFolder + "/" + strName, std::ios::binary) << tifftest::MakeTiff(tifftest::TiffLayout());
        const std::string strFile = strFolder + "/" + c.szName;
        if (std::string(c.szName).rfind(".jpg") != std::string::npos)
        {
            ASSERT_TRUE(NeedTool("convert", "imagemagick"));
            ASSERT_EQ(RunTool("convert '" + strFolder + "/" + strName + "' '" + strFile + "' 2>&1"), 0);
        }
        else
        {
            std::ofstream(strFile, std::ios::binary) << tifftest::MakeTiff(tifftest::TiffLayout());
        }
        if (c.blCut)
        {
            struct stat st;
            ASSERT_EQ(stat(strFile.c_str(), &st), 0);
            ASSERT_EQ(truncate(strFile.c_str(), st.st_size / 2), 0);
        }
        if (c.szFailure[0])
        {
            EXPECT_NONFATAL_FAILURE(ExpectOnlyWholeFilesUnderFinalNames(strFolder, 6), c.szFailure);
        }
        else
        {
            std::vector<std::string> vecExpected = {strName, c.szName};
            std::sort(vecExpected.begin(), vecExpected.end());
            EXPECT_EQ(ExpectOnlyWholeFilesUnderFinalNames(strFolder, 6), vecExpected);
        }
    }
}

// An unprocessed batch asks for no more room at its start than its raw pages
// are known to need: a small disk that takes them is not refused for a
// processed page's size.
TEST_F(QueueTest, ARawBatchIsNotRefusedForAProcessedPagesRoom)
{
    ENTER_PRIVATE_MOUNTS();
    WaitForEngineDiscovery();
    const std::string strRaw = m_tempdir.File("rawsmall");
    ASSERT_EQ(mkdir(strRaw.c_str(), 0755), 0);
    TmpfsMount tmpfsmount(strRaw, 4 << 20, false);
    TestScanner scanner(m_tempdir.File("xfer"), 4, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(window.m_vecFiles.size(), 4u);
    EXPECT_EQ(ReadWholeFile(strRaw + "/_files.txt"), "000000001.A.tif\r\n000000002.A.tif\r\n000000003.A.tif\r\n000000004.A.tif\r\n");
}

// A folder of unprocessed pages asks at its start for the room of its largest
// page as the batch makes it: a small disk that takes its pages is not refused
// for a Letter page's room.
TEST_F(QueueTest, AFolderBatchAsksForTheRoomOfItsOwnLargestPage)
{
    ENTER_PRIVATE_MOUNTS();
    WaitForEngineDiscovery();
    const std::string strRaw = m_tempdir.File("rawpages");
    TestScanner scannerRaw(m_tempdir.File("xfer"), 4, false);
    TestWindow windowRaw;
    ASSERT_EQ(RunBatch(Settings(strRaw, false, true), scannerRaw, windowRaw), (uint32_t)BATCH_END);
    const std::string strSmall = m_tempdir.File("processedsmall");
    ASSERT_EQ(mkdir(strSmall.c_str(), 0755), 0);
    TmpfsMount tmpfsmount(strSmall, 1 << 20, false);
    TestScanner scannerUnused(m_tempdir.File("xfer"), 0, false);
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(strSmall, true, false, strRaw), scannerUnused, window), (uint32_t)BATCH_END);
    EXPECT_EQ(GetExitCode(), 0);
    EXPECT_EQ(window.m_vecFiles.size(), 4u);
    // 96 x 64 pixels in colour, the header and the profile.
    struct stat st;
    ASSERT_EQ(stat((s_strFiles + "/AdobeRGB1998.icc").c_str(), &st), 0);
    std::string strRoom;
    for (const std::string &str : m_plogcapture->Lines())
    {
        strRoom += str.find("room asked") != std::string::npos ? str + "\n" : "";
    }
    EXPECT_TRUE(m_plogcapture->Contains("room asked for a page: " + std::to_string(96 * 64 * 3 + 4096 + st.st_size))) << strRoom;
}

TEST_F(QueueTest, AFolderThatFillsStopsTheFeederAndKeepsWhereToGoOn)
{
    ENTER_PRIVATE_MOUNTS();
    const std::string strRaw = m_tempdir.File("rawfull");
    ASSERT_EQ(mkdir(strRaw.c_str(), 0755), 0);
    // Room for the check's page and five pages of 9 MB, not for a sixth.
    TmpfsMount tmpfsmount(strRaw, QueuePageEstimate(false) + (22 << 20), false);
    TestScanner scanner(m_tempdir.File("xfer"), 40, false);
    scanner.m_u32Width = 2000;
    scanner.m_u32Height = 1500;
    TestWindow window;
    EXPECT_EQ(RunBatch(Settings(strRaw, false, true), scanner, window), (uint32_t)BATCH_PERMISSION);
    EXPECT_EQ(GetExitCode(), 733);
    EXPECT_EQ(scanner.m_iStopFeeder.load(), 1);
    QueueDestinationFault fault = {};
    ASSERT_TRUE(m_imagequeue.GetDestinationFault(&fault));
    EXPECT_FALSE(fault.blAtStart);
    EXPECT_EQ(fault.iErrno, ENOSPC);
    EXPECT_EQ(std::string(fault.szFolder), strRaw);
    EXPECT_EQ(std::string(fault.szLastSaved), strRaw + "/000000005.A.tif");
    EXPECT_EQ(fault.i32NextSheet, 6);
    EXPECT_EQ(window.m_vecFiles.size(), 5u);
    EXPECT_TRUE(AllSlotsFree());
}
