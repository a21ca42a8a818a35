// Tests of the image queue with the engine library of the build: batches of
// scanned and unprocessed images through the four stages, output names and
// counters, unprocessed folders written and read back, a failure at each
// stage, the timers and the summary, and many batches in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchprocess.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "logperf.h"
#include "marteninterface.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "testutil.h"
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
        return true;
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
        void *pv = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, strBlock.c_str(), vec.size() + 0x10000, 0, (int64_t)(vec.size() + 0x10000), OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_MAPALL,
                                    __FILE__, __LINE__, &eossts);
        if (!pv)
        {
            ADD_FAILURE() << "no block " << strBlock << " " << eossts;
            return 1;
        }
        memcpy(pv, vec.data(), vec.size());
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

    std::string m_strFolder;
    int m_iImages;
    bool m_blDuplex;
    int m_iNext = 0;
    int m_iFailAt = 0;
    int32_t m_i32Failure = 10;
    int m_iMissingAt = 0;
    std::atomic<int> m_iStopFeeder{0};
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
        pbs->m_u8SourceIsScanner = a_blScanner ? 1 : 0;
        pbs->m_u8ProcessWithEngine = a_blEngine ? 1 : 0;
        pbs->m_u8AdobeRgb = 1;
        SStrCpy(pbs->m_szDestFolder, sizeof(pbs->m_szDestFolder), a_strDest.c_str());
        SStrCpy(pbs->m_szSourceFolder, sizeof(pbs->m_szSourceFolder), a_strSource.c_str());
        SStrCpy(pbs->m_szPrefix, sizeof(pbs->m_szPrefix), "img");
        return pbs;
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
            EXPECT_EQ(RunShell("tiffinfo '" + window.m_vecFiles[i] + "' 2>&1", &strOut), 0) << strOut;
            EXPECT_NE(strOut.find("Image Width: 96 Image Length: 64"), std::string::npos) << strOut;
        }
        EXPECT_EQ(m_imagequeue.GetNextStartValue(), iImages ? iImages + 1 : 2);
        EXPECT_TRUE(AllSlotsFree());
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
        pbs->m_i32StartValue = 5;
        pbs->m_i32Digits = 3;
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
        {"save write", "save", "lostoutput", 0, 730, BATCH_FAILED, 0, false, "m_osimage.Create failed..."},
        {"save", "save", "status=fail:imageend", 0, 731, BATCH_FAILED, 1, false, ""},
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
            const std::vector<std::string> vec = ListFolder(strDest);
            // No partial file under any name.
            for (const std::string &str : vec)
            {
                EXPECT_NE(str[0], '.') << str;
                std::string strOut;
                EXPECT_EQ(RunShell("tiffinfo '" + strDest + "/" + str + "' >/dev/null 2>&1"), 0) << str;
            }
            EXPECT_GE((int)vec.size(), c.iSavedBefore);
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
    ASSERT_EQ(system(("cp '" + strRaw + "/000000001.A.tif' '" + m_tempdir.File("outside.tif") + "' && cp '" + strRaw + "/000000001.A.tif.xml' '" +
                      m_tempdir.File("outside.tif.xml") + "'")
                         .c_str()),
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
    const Case acase[] = {{"twice", false, "App Queue - slot 0 in the wrong state"}, {"stray", true, "App Queue - not a slot of the queue"}};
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
        EXPECT_EQ(scanner.m_iStopFeeder.load(), blScanner ? 1 : 0);
        EXPECT_EQ(window.Pump(m_imagequeue), (uint32_t)BATCH_END);
        EXPECT_EQ(window.m_vecFiles.size(), blScanner ? 12u : 4u);
    }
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
                EXPECT_EQ(RunShell("tiffinfo " + std::string("'") + strImages + "/" + str + "' 2>&1", &strOut), 0) << strOut;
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
    EXPECT_EQ(Count("/proc/self/task"), iTaskBefore);
}

std::string Quote(const std::string &a_str)
{
    return "'" + a_str + "'";
}

// The sample batch of the source tree, processed by the engine into each
// output: every file is named for its sheet and side, passes the outside
// tools, and carries the output space's profile byte for byte.
TEST_F(QueueTest, TheSampleBatchProcessesIntoCheckedFilesOfEachOutputSpace)
{
    const std::string strSamples = std::string(VELLUM_SOURCE_ROOT) + "/samples";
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
        pbs->m_u8AdobeRgb = c.blAdobeRgb ? 1 : 0;
        pbs->m_u8Compressed = c.blCompressed ? 1 : 0;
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
            EXPECT_EQ(RunShell("exiftool -s3 -ImageSize " + Quote(strFile) + " 2>&1", &strOut), 0);
            EXPECT_EQ(strOut, apairSize[i].second + std::string("\n"));
            if (!c.blCompressed)
            {
                EXPECT_EQ(RunShell("checkit_tiff -q " + Quote(strConfig) + " " + Quote(strFile) + " 2>&1", &strOut), 0) << strOut;
                EXPECT_EQ(RunShell("tiffinfo " + Quote(strFile) + " 2>&1", &strOut), 0) << strOut;
                EXPECT_NE(strOut.find("Resolution: 300, 300 pixels/inch"), std::string::npos) << strOut;
            }
            const std::string strIcc = m_tempdir.File("embedded.icc");
            EXPECT_EQ(RunShell("exiftool -b -ICC_Profile " + Quote(strFile) + " > " + Quote(strIcc)), 0);
            EXPECT_TRUE(ReadBytes(strIcc) == vecProfile) << "the embedded profile is not " << c.szProfile;
        }
    }
    // Reading the batch added nothing to it.
    EXPECT_EQ(vecBatch, ListFolder(strSamples + "/batch"));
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
