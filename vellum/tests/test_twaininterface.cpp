// Tests of the TWAIN session against the manager and the simulated scanner of
// the build: the state walk and RollOut from every state, scans whose blocks
// hold exactly the feeder's pixels, the scanner's faults and the next scan
// after them, the simulation fallback, the driver profiles, and the lengths a
// faulty data source reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "twaininterface.h"
#include "xmlsettings.h"

extern char **environ;

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{
std::string ReadAll(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &a_strPath, const std::string &a_str)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs << a_str;
}

// A test page: PBM, PGM or PPM with a pattern of its own.
std::string Pnm(int a_iBpp, int a_iWidth, int a_iHeight, int a_iSeed, std::string *a_pstrPixels)
{
    const int iRow = a_iBpp == 1 ? (a_iWidth + 7) / 8 : a_iWidth * (a_iBpp / 8);
    std::string strPixels;
    for (int i = 0; i < iRow * a_iHeight; i++)
    {
        strPixels.push_back((char)((i * 13 + a_iSeed * 31) & 0xFF));
    }
    *a_pstrPixels = strPixels;
    const char *szMagic = a_iBpp == 1 ? "P4" : (a_iBpp == 8 ? "P5" : "P6");
    return std::string(szMagic) + "\n" + std::to_string(a_iWidth) + " " + std::to_string(a_iHeight) + "\n" + (a_iBpp == 1 ? "" : "255\n") + strPixels;
}

// The shell of a test: settings by name, the answer to the simulation
// question, and the user-interface thread's messages in a queue.
class TestShell : public CTwainShell
{
public:
    std::map<std::string, std::string> mapSetting;
    bool blAnswerYes = false;
    int iAsked = 0;
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<TwainMessage> dequeMessage;

    bool AskSimulation(void *, const char *) override
    {
        iAsked++;
        return blAnswerYes;
    }
    bool PostThreadMessage(uint64_t, uint32_t a_u32Message, uint64_t a_u64WParam, int64_t a_i64LParam) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        dequeMessage.push_back(TwainMessage{a_u32Message, a_u64WParam, a_i64LParam});
        cond.notify_all();
        return true;
    }
    const char *GetSetting(const char *a_szSection, const char *a_szKey) override
    {
        auto it = mapSetting.find(a_szKey);
        return it != mapSetting.end() ? it->second.c_str() : CTwainShell::GetSetting(a_szSection, a_szKey);
    }
};

// The image-ready callback's calls, waited for by condition.
struct ImageReady
{
    std::mutex mutex;
    std::condition_variable cond;
    int iCalls = 0;
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [&] { return iCalls > 0; });
    }
};

bool OnImageReady(void *a_pv)
{
    ImageReady *p = (ImageReady *)a_pv;
    std::lock_guard<std::mutex> lock(p->mutex);
    p->iCalls++;
    p->cond.notify_all();
    return true;
}

struct Image
{
    std::string strName;
    std::string strBytes;
    std::string strReport;
};

class TwainSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char sz[] = "/tmp/twainsessionXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(sz));
        m_strFolder = sz;
        m_strDs = m_strFolder + "/ds";
        m_strFeeder = m_strFolder + "/feeder";
        m_strLog = m_strFolder + "/log";
        ASSERT_EQ(0, RunShell("mkdir -p " + m_strDs + " " + m_strFeeder + " " + m_strLog + " && cp " VELLUM_BUILD_ROOT "/files/twain/VexorSim.ds " + m_strDs + "/"));
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_strLog.c_str());
        m_strApplication = std::string(VELLUM_BUILD_ROOT) + "/vellum";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, m_strApplication.c_str());
        setenv("TWAINDSM_DSDIR", m_strDs.c_str(), 1);
        m_shell.mapSetting["CompanyNameShort"] = "Vexor";
        m_shell.mapSetting["CompanyName"] = "Vexor Tarvin Inc.";
        Feeder(8, 2, 120, 50);
        Conf("");
        m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, &m_shell);
        ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    }
    void TearDown() override
    {
        if (m_ptwain)
        {
            m_ptwain->Shutdown();
            delete m_ptwain;
        }
        unsetenv("TWAINDSM_DSDIR");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, "");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "");
        RunShell("rm -rf " + m_strFolder);
    }

    // A feeder of a_iImages pages of one format.
    void Feeder(int a_iBpp, int a_iImages, int a_iWidth, int a_iHeight)
    {
        RunShell("rm -f " + m_strFeeder + "/*");
        m_vstrPixels.clear();
        for (int i = 0; i < a_iImages; i++)
        {
            std::string strPixels;
            char szName[32];
            snprintf(szName, sizeof(szName), "/page%02d.pnm", i);
            WriteFile(m_strFeeder + szName, Pnm(a_iBpp, a_iWidth, a_iHeight, i + 1, &strPixels));
            m_vstrPixels.push_back(strPixels);
        }
    }
    void Conf(const std::string &a_strMore)
    {
        WriteFile(m_strDs + "/VexorSim.conf", "feeder=" + m_strFeeder + "\nserial=SN-0042\n" + a_strMore);
    }
    void LoadAndOpen()
    {
        ASSERT_TRUE(m_ptwain->IsDsmInstalled(TWAIN_DSMTYPE_TWAINDSM));
        ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
        ASSERT_EQ(3, m_ptwain->GetState());
        ASSERT_EQ(1, m_ptwain->GetSourceCount());
        bool blSim = false;
        ASSERT_TRUE(m_ptwain->Open(0, nullptr, "title", true, &blSim));
        ASSERT_EQ(4, m_ptwain->GetState());
    }
    // Starts a scan and waits for its first image.
    void Start(bool a_blShowWindow = false)
    {
        m_imageready.iCalls = 0;
        ASSERT_TRUE(m_ptwain->StartScanning(a_blShowWindow, 0, OnImageReady, &m_imageready));
        ASSERT_TRUE(m_imageready.Wait());
    }
    // Images until the end of the scan, as the input stage fetches them; the
    // result that ended it.
    int32_t Scan(std::vector<Image> *a_pvimage)
    {
        for (int i = 0; i < 1000; i++)
        {
            void *pvBlock = nullptr;
            uint64_t u64Bytes = 0, u64Capacity = 0;
            char szReport[4096] = {};
            const int32_t i32 = m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport));
            if (i32 != 0)
            {
                return i32;
            }
            Image image;
            image.strName = m_ptwain->GetTransferName();
            image.strBytes = ReadAll(image.strName).substr(0, u64Bytes);
            image.strReport = szReport;
            a_pvimage->push_back(image);
            OSMEMFREE(pvBlock);
            const int32_t i32End = m_ptwain->EndXfer();
            if (i32End != 0)
            {
                return i32End;
            }
        }
        return -1;
    }
    std::string DsmLog() { return ReadAll(m_strLog + "/twaindsm.txt"); }

    std::string m_strFolder, m_strDs, m_strFeeder, m_strLog, m_strApplication;
    std::vector<std::string> m_vstrPixels;
    TestShell m_shell;
    int m_iMainWindow = 0;
    CTwainInterface *m_ptwain = nullptr;
    ImageReady m_imageready;
};

// Loading the manager hands it its log through the environment while other
// threads read it: no variable is added (the environment would move under
// a reader), the reserved ones change in place.
TEST_F(TwainSessionTest, LoadingTheManagerAddsNoEnvironmentVariable)
{
    ReserveLibraryEnvironment();
    char **ppszEnvironment = environ;
    const std::vector<std::string> vecBefore = EnvironmentNames();
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    EXPECT_EQ(environ, ppszEnvironment);
    EXPECT_EQ(EnvironmentNames(), vecBefore);
    EXPECT_STREQ(getenv("TWAINDSM_LOG"), (m_strLog + "/twaindsm.txt").c_str());
    EXPECT_STREQ(getenv("TWAINDSM_LOGMODE"), "w+");
}

TEST_F(TwainSessionTest, ASecondInitWhileLoadedIsRefused)
{
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    EXPECT_FALSE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    EXPECT_EQ(3, m_ptwain->GetState());
    EXPECT_FALSE(m_ptwain->Load(1));
    EXPECT_EQ(1, m_ptwain->GetState());
}

TEST_F(TwainSessionTest, RollOutFromEveryStateLeavesASessionThatScansAgain)
{
    for (int iState = 2; iState <= 7; iState++)
    {
        SCOPED_TRACE(iState);
        ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
        if (iState == 2)
        {
            m_ptwain->Shutdown();
            ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
            ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
        }
        if (iState >= 4)
        {
            bool blSim = false;
            ASSERT_TRUE(m_ptwain->Open(0, nullptr, "", true, &blSim));
        }
        if (iState == 5)
        {
            ASSERT_TRUE(m_ptwain->ShowDriverUI(true, nullptr, nullptr));
        }
        if (iState >= 6)
        {
            Start();
        }
        if (iState == 7)
        {
            void *pvBlock = nullptr;
            uint64_t u64Bytes = 0, u64Capacity = 0;
            char szReport[4096];
            ASSERT_EQ(0, m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport)));
            OSMEMFREE(pvBlock);
        }
        EXPECT_EQ(iState == 2 ? 3 : iState, m_ptwain->GetState());
        m_ptwain->Shutdown();
        EXPECT_EQ(1, m_ptwain->GetState());
        ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    }
    LoadAndOpen();
    Start();
    std::vector<Image> vimage;
    EXPECT_EQ(TWAIN_RESULT_ENDOFSCAN, Scan(&vimage));
    EXPECT_EQ(2u, vimage.size());
}

TEST_F(TwainSessionTest, RollOutFromSevenSendsTheStepsInOrder)
{
    LoadAndOpen();
    Start();
    void *pvBlock = nullptr;
    uint64_t u64Bytes = 0, u64Capacity = 0;
    char szReport[4096];
    ASSERT_EQ(0, m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport)));
    OSMEMFREE(pvBlock);
    ASSERT_EQ(7, m_ptwain->GetState());
    m_ptwain->Shutdown();
    const std::string strLog = DsmLog();
    size_t pos = 0;
    for (const char *sz : {"0x1/0x5/0x701", "0x1/0x5/0x7", "0x1/0x9/0x501", "DSM: closed Vexor", "DSM: closed"})
    {
        const size_t posNext = strLog.find(sz, pos);
        ASSERT_NE(std::string::npos, posNext) << sz;
        pos = posNext + 1;
    }
}

struct ScanCase
{
    int iBpp;
    bool blDuplex;
    bool blMemFile;
    const char *szSuffix;
};

class TwainScan : public TwainSessionTest, public ::testing::WithParamInterface<ScanCase>
{
};

TEST_P(TwainScan, BlocksHoldExactlyTheFeedersPixels)
{
    const ScanCase &c = GetParam();
    Feeder(c.iBpp, 4, 1000, 700);
    Conf(c.blDuplex ? "duplex=1\n" : "");
    if (c.blMemFile)
    {
        m_shell.mapSetting["ForceMemFile"] = "1";
    }
    LoadAndOpen();
    EXPECT_STREQ("SN-0042", m_ptwain->GetSerialNumber());
    for (int iScan = 0; iScan < 2; iScan++)
    {
        Start();
        std::vector<Image> vimage;
        EXPECT_EQ(TWAIN_RESULT_ENDOFSCAN, Scan(&vimage));
        ASSERT_EQ(4u, vimage.size());
        EXPECT_EQ(4, m_ptwain->GetState());
        for (size_t sizet = 0; sizet < vimage.size(); sizet++)
        {
            EXPECT_TRUE(vimage[sizet].strBytes == m_vstrPixels[sizet]) << sizet;
            const int iSheet = iScan * (c.blDuplex ? 2 : 4) + (int)sizet / (c.blDuplex ? 2 : 1) + 1;
            char szEnd[32];
            snprintf(szEnd, sizeof(szEnd), "/tmp/%09d.%s", iSheet, c.blDuplex ? (sizet % 2 ? "B" : "A") : "A");
            EXPECT_NE(std::string::npos, vimage[sizet].strName.find(szEnd)) << vimage[sizet].strName;
            EXPECT_NE(std::string::npos, vimage[sizet].strReport.find("<imagefilename><![CDATA[" + vimage[sizet].strName + "]]></imagefilename>"))
                << vimage[sizet].strReport;
            ImageHeader imageheader;
            ASSERT_TRUE(m_ptwain->ReadImageHeader(vimage[sizet].strReport.c_str(), &imageheader));
            EXPECT_EQ(1000u, imageheader.u32Width);
            EXPECT_EQ(700u, imageheader.u32Height);
            EXPECT_EQ(c.iBpp, imageheader.u16BitsPerPixel);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TwainScan,
                         ::testing::Values(ScanCase{8, false, false, "gray"}, ScanCase{24, true, false, "colour duplex"}, ScanCase{1, true, false, "bilevel"},
                                           ScanCase{8, false, true, "gray memfile"}, ScanCase{24, true, true, "colour memfile"}));

TEST_F(TwainSessionTest, JpegPagesArriveAsJpeg)
{
    Feeder(24, 2, 300, 200);
    Conf("compression=jpeg\n");
    LoadAndOpen();
    Start();
    std::vector<Image> vimage;
    EXPECT_EQ(TWAIN_RESULT_ENDOFSCAN, Scan(&vimage));
    ASSERT_EQ(2u, vimage.size());
    for (const Image &image : vimage)
    {
        ASSERT_GT(image.strBytes.size(), 2u);
        EXPECT_EQ('\xFF', image.strBytes[0]);
        EXPECT_EQ('\xD8', image.strBytes[1]);
        EXPECT_NE(std::string::npos, image.strReport.find("<compressionmode>jpeg</compressionmode>"));
        EXPECT_NE(std::string::npos, image.strReport.find("<imagesize>" + std::to_string(image.strBytes.size()) + "</imagesize>"));
    }
}

struct FaultCase
{
    const char *szFault;
    int32_t i32Result;
    size_t sizetImagesBefore;
};

class TwainFault : public TwainSessionTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(TwainFault, EndsTheScanWithItsResultAndTheNextScanRuns)
{
    const FaultCase &c = GetParam();
    Feeder(8, 3, 200, 100);
    Conf(std::string("faults=") + c.szFault + "\n");
    LoadAndOpen();
    std::vector<Image> vimage;
    if (std::string(c.szFault) == "1:nopaper")
    {
        EXPECT_FALSE(m_ptwain->StartScanning(false, 0, OnImageReady, &m_imageready));
    }
    else
    {
        Start();
        EXPECT_EQ(c.i32Result, Scan(&vimage));
    }
    EXPECT_EQ(c.sizetImagesBefore, vimage.size());
    for (const Image &image : vimage)
    {
        struct stat st;
        EXPECT_EQ(0, stat(image.strName.c_str(), &st)) << image.strName;
    }
    // Every further fetch of that scan is refused at once.
    void *pvBlock = nullptr;
    uint64_t u64Bytes = 0, u64Capacity = 0;
    char szReport[4096];
    EXPECT_NE(0, m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport)));
    EXPECT_EQ(nullptr, pvBlock);
    EXPECT_EQ(4, m_ptwain->GetState());
    Conf("");
    Start();
    vimage.clear();
    EXPECT_EQ(TWAIN_RESULT_ENDOFSCAN, Scan(&vimage));
    EXPECT_EQ(3u, vimage.size());
}

INSTANTIATE_TEST_SUITE_P(Faults, TwainFault,
                         ::testing::Values(FaultCase{"2:jam", TWAIN_RESULT_PAPERJAM, 1}, FaultCase{"2:doublefeed", TWAIN_RESULT_DOUBLEFEED, 1},
                                           FaultCase{"3:nopaper", TWAIN_RESULT_NOPAPER, 2}, FaultCase{"1:nopaper", TWAIN_RESULT_NOPAPER, 0},
                                           FaultCase{"2:busy", TWAIN_RESULT_BUSY, 1}, FaultCase{"2:cancel", TWAIN_RESULT_FAILURE, 1},
                                           FaultCase{"1:cancel", TWAIN_RESULT_ENDOFSCAN, 0}, FaultCase{"2:early", TWAIN_RESULT_FAILURE, 1},
                                           FaultCase{"2:gone", TWAIN_RESULT_FAILURE, 1}));

// The scanning window asked for: a source without a window of its own keeps
// its indicators off, so a jam or a double feed comes back as itself and the
// Stop button stays usable; only a source that keeps them on (its window told
// the operator) turns them into the end of the scan.
TEST_F(TwainSessionTest, AJamWithTheScanningWindowAskedForIsAJamUnlessTheSourceShowsOne)
{
    const struct
    {
        const char *szConf;
        bool blHidden;
        int32_t i32Jam;
        int32_t i32DoubleFeed;
    } acase[] = {{"", true, TWAIN_RESULT_PAPERJAM, TWAIN_RESULT_DOUBLEFEED},
                 {"indicators=1\n", false, TWAIN_RESULT_ENDOFSCAN, TWAIN_RESULT_ENDOFSCAN}};
    Feeder(8, 3, 200, 100);
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szConf);
        Conf(std::string("faults=2:jam\n") + c.szConf);
        LoadAndOpen();
        Start(true);
        EXPECT_EQ(c.blHidden, m_ptwain->IsScanningWindowHidden());
        std::vector<Image> vimage;
        EXPECT_EQ(c.i32Jam, Scan(&vimage));
        EXPECT_EQ(1u, vimage.size());
        Conf(std::string("faults=2:doublefeed\n") + c.szConf);
        Start(true);
        vimage.clear();
        EXPECT_EQ(c.i32DoubleFeed, Scan(&vimage));
        EXPECT_EQ(1u, vimage.size());
    }
}

TEST_F(TwainSessionTest, SimulationIsOfferedOnceAndLoadDropsIt)
{
    Conf("openfail=1\n");
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    bool blSim = false;
    EXPECT_FALSE(m_ptwain->Open(0, nullptr, "", true, &blSim));
    EXPECT_EQ(0, m_shell.iAsked);
    EXPECT_FALSE(m_ptwain->Open(0, nullptr, "", false, &blSim));
    EXPECT_EQ(1, m_shell.iAsked);
    EXPECT_FALSE(blSim);
    m_shell.blAnswerYes = true;
    ASSERT_TRUE(m_ptwain->Open(0, nullptr, "", false, &blSim));
    EXPECT_TRUE(blSim);
    EXPECT_EQ(2, m_shell.iAsked);
    EXPECT_STREQ("2021/10/27 2.17[vplsimvpl]", m_ptwain->GetIdentityInfo());
    EXPECT_STREQ("SIMULATION", m_ptwain->GetSerialNumber());
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    EXPECT_EQ(3, m_ptwain->GetState());
    EXPECT_STREQ("2021/10/27 2.17", m_ptwain->GetIdentityInfo());
}

TEST_F(TwainSessionTest, SourcesAreFilteredByBrandAndVersion)
{
    const struct
    {
        const char *szFile;
        const char *szProduct;
        int iMajor;
    } asource[] = {{"a", "WIA-Vexor Sheetcraft", 10}, {"b", "Other Scanner", 10}, {"c", "VEXOR old", 9}, {"d", "vexor new", 10}};
    for (const auto &s : asource)
    {
        ASSERT_EQ(0, RunShell("cp " + m_strDs + "/VexorSim.ds " + m_strDs + "/" + s.szFile + ".ds"));
        WriteFile(m_strDs + "/" + s.szFile + ".conf", std::string("product=") + s.szProduct + "\nmajor=" + std::to_string(s.iMajor) + "\nfeeder=" + m_strFeeder + "\n");
    }
    m_shell.mapSetting["CompanyNameShort"] = "Vex";
    delete m_ptwain;
    m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, &m_shell);
    ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    // The manager lists by file name: VexorSim.ds, then a.ds to d.ds.
    ASSERT_EQ(3, m_ptwain->GetSourceCount());
    EXPECT_STREQ("Vexor Sheetcraft Sim", m_ptwain->GetSourceName(0));
    EXPECT_STREQ("VEXOR old", m_ptwain->GetSourceName(1));
    EXPECT_STREQ("vexor new", m_ptwain->GetSourceName(2));
    EXPECT_STREQ("", m_ptwain->GetSourceName(3));
    bool blSim = false;
    EXPECT_FALSE(m_ptwain->Open(1, nullptr, "", true, &blSim));
    EXPECT_EQ(3, m_ptwain->GetState());
    EXPECT_TRUE(m_ptwain->Open(2, nullptr, "", true, &blSim));
    m_shell.mapSetting["CompanyNameShort"] = "Vexor";
}

TEST_F(TwainSessionTest, ProfilesAreListedChosenAndRestored)
{
    Conf("profiles=Default,Archive,Photo\nselected=2\nselectedstate=2\n");
    LoadAndOpen();
    ASSERT_TRUE(m_ptwain->LoadProfiles());
    ASSERT_EQ(3, m_ptwain->GetProfileCount());
    char szName[500];
    ASSERT_TRUE(m_ptwain->GetProfileName(1, szName, sizeof(szName)));
    EXPECT_STREQ("Archive", szName);
    EXPECT_FALSE(m_ptwain->GetProfileName(3, szName, sizeof(szName)));
    EXPECT_STREQ("", m_ptwain->GetProfileEnglishName(-1));
    EXPECT_EQ(2, m_ptwain->GetSelectedProfile());
    EXPECT_TRUE(m_ptwain->IsProfileChanged(2));
    // The selected one, chosen again, keeps its changed state.
    ASSERT_TRUE(m_ptwain->SelectProfile(2));
    EXPECT_TRUE(m_ptwain->IsProfileChanged(2));
    ASSERT_TRUE(m_ptwain->SelectProfile(0));
    EXPECT_EQ(0, m_ptwain->GetSelectedProfile());
    EXPECT_FALSE(m_ptwain->IsProfileSelected(2));
    EXPECT_STREQ("Default", m_ptwain->GetProfileEnglishName(0));
    EXPECT_FALSE(m_ptwain->SelectProfile(3));
    // The driver keeps the choice: a new list shows it.
    ASSERT_TRUE(m_ptwain->LoadProfiles());
    EXPECT_EQ(0, m_ptwain->GetSelectedProfile());
    m_ptwain->Close();
    EXPECT_EQ(0, m_ptwain->GetProfileCount());
    EXPECT_EQ(-1, m_ptwain->GetSelectedProfile());
}

TEST_F(TwainSessionTest, DriverSettingsComeFromTheCustomData)
{
    LoadAndOpen();
    CXmlSettings *pxmlsettings = m_ptwain->GetScanSettings("fadgi", "model", "SN-0042");
    ASSERT_NE(nullptr, pxmlsettings);
    EXPECT_STREQ("SN-0042", pxmlsettings->GetSerialNumber());
    EXPECT_EQ(2, pxmlsettings->GetWindowCount());
}

TEST_F(TwainSessionTest, TheFilterReleasesTheLockInEveryState)
{
    for (int iState : {1, 3, 4})
    {
        SCOPED_TRACE(iState);
        if (iState == 3)
        {
            ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
        }
        if (iState == 4)
        {
            bool blSim = false;
            ASSERT_TRUE(m_ptwain->Open(0, nullptr, "", true, &blSim));
        }
        const TwainMessage twainmessage{TWAIN_THREADMESSAGE, 1, MSG_XFERREADY};
        int32_t i32Result = -1;
        EXPECT_FALSE(m_ptwain->PreTranslateMessage(&twainmessage, &i32Result));
        EXPECT_EQ(0, i32Result);
        EXPECT_FALSE(m_ptwain->IsBusy());
    }
}

// A page the scanner holds (the simulated scanner's "hold" fault): the
// window's filter never waits for the request in progress. A data source
// event goes back to the window's queue, to be taken after it. Should a call
// wait, the page is let come after a minute and the call fails the test.
TEST_F(TwainSessionTest, APageTheScannerHoldsKeepsTheFilterFromWaiting)
{
    const std::string strHold = m_strFolder + "/hold";
    Feeder(8, 4, 120, 50);
    Conf("faults=2:hold\nholdfile=" + strHold + "\n");
    WriteFile(strHold, "held\n");
    LoadAndOpen();
    Start();
    void *pvBlock = nullptr;
    uint64_t u64Bytes = 0, u64Capacity = 0;
    char szReport[4096] = {};
    ASSERT_EQ(0, m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport)));
    OSMEMFREE(pvBlock);
    ASSERT_EQ(0, m_ptwain->EndXfer());
    std::atomic<int32_t> i32Held{-1};
    std::thread threadFetch([&]() {
        void *pv = nullptr;
        uint64_t u64B = 0, u64C = 0;
        char sz[4096] = {};
        i32Held = m_ptwain->GetImage(&pv, &u64B, &u64C, nullptr, sz, sizeof(sz));
        OSMEMFREE(pv);
    });
    struct stat st;
    ASSERT_TRUE(WaitFor([&]() { return stat((strHold + ".held").c_str(), &st) == 0; }));
    std::atomic<bool> blDone{false};
    std::atomic<bool> blLetCome{false};
    std::thread threadWatch([&]() {
        if (!WaitFor([&]() { return blDone.load(); }, 60000))
        {
            blLetCome = true;
            unlink(strHold.c_str());
        }
    });
    const TwainMessage twainmessageOther{0x0113, 44, 0};
    int32_t i32Result = -1;
    EXPECT_FALSE(m_ptwain->PreTranslateMessage(&twainmessageOther, &i32Result));
    EXPECT_EQ(0, i32Result);
    const TwainMessage twainmessageEvent{TWAIN_THREADMESSAGE, 1, MSG_XFERREADY};
    EXPECT_TRUE(m_ptwain->PreTranslateMessage(&twainmessageEvent, &i32Result));
    EXPECT_EQ(0, i32Result);
    EXPECT_TRUE(m_ptwain->IsBusy());
    EXPECT_FALSE(blLetCome);
    {
        std::lock_guard<std::mutex> lock(m_shell.mutex);
        ASSERT_EQ(1u, m_shell.dequeMessage.size());
        EXPECT_EQ((uint32_t)TWAIN_THREADMESSAGE, m_shell.dequeMessage.front().u32Message);
        EXPECT_EQ(1u, m_shell.dequeMessage.front().u64WParam);
        EXPECT_EQ(MSG_XFERREADY, m_shell.dequeMessage.front().i64LParam);
    }
    blDone = true;
    threadWatch.join();
    unlink(strHold.c_str());
    threadFetch.join();
    EXPECT_EQ(0, i32Held);
    // Once the page is in the stop goes: the sheet in hand was the last.
    EXPECT_TRUE(m_ptwain->StopFeeder(false, false));
    EXPECT_EQ(TWAIN_RESULT_ENDOFSCAN, m_ptwain->EndXfer());
}

TEST_F(TwainSessionTest, TheDriversWindowClosesThroughTheFilter)
{
    LoadAndOpen();
    struct Closed
    {
        int iCalls = 0;
        bool blSaved = false;
    } closed;
    ASSERT_TRUE(m_ptwain->ShowDriverUI(true, [](bool a_blSaved, void *a_pv) {
        ((Closed *)a_pv)->iCalls++;
        ((Closed *)a_pv)->blSaved = a_blSaved;
    }, &closed));
    EXPECT_EQ(5, m_ptwain->GetState());
    // The manager delivers the notice on its own thread; it lands in the queue.
    TwainMessage twainmessage{};
    {
        std::unique_lock<std::mutex> lock(m_shell.mutex);
        ASSERT_TRUE(m_shell.cond.wait_for(lock, std::chrono::seconds(30), [&] { return !m_shell.dequeMessage.empty(); }));
        twainmessage = m_shell.dequeMessage.front();
    }
    int32_t i32Result = 0;
    EXPECT_TRUE(m_ptwain->PreTranslateMessage(&twainmessage, &i32Result));
    EXPECT_EQ(6, i32Result);
    EXPECT_EQ(1, closed.iCalls);
    EXPECT_TRUE(closed.blSaved);
    EXPECT_EQ(4, m_ptwain->GetState());
    EXPECT_FALSE(m_ptwain->IsBusy());
}

struct MisreportCase
{
    const char *szWhat;
    int32_t i32Result;
};

class TwainMisreport : public TwainSessionTest, public ::testing::WithParamInterface<MisreportCase>
{
};

// Lengths and counts that a faulty data source reports never take the
// session past the block they land in.
TEST_P(TwainMisreport, ALengthBeyondItsBlockFailsTheImage)
{
    Feeder(24, 2, 2000, 1500);
    Conf(std::string("misreport=") + GetParam().szWhat + "\nmaxbuf=262144\n");
    LoadAndOpen();
    Start();
    std::vector<Image> vimage;
    EXPECT_EQ(GetParam().i32Result, Scan(&vimage));
    EXPECT_EQ(4, m_ptwain->GetState());
}

INSTANTIATE_TEST_SUITE_P(Lengths, TwainMisreport,
                         ::testing::Values(MisreportCase{"byteswritten", TWAIN_RESULT_FAILURE}, MisreportCase{"imagesize", TWAIN_RESULT_FAILURE},
                                           MisreportCase{"numinfos", TWAIN_RESULT_FAILURE}));

TEST_F(TwainSessionTest, UnterminatedTextsOfTheSourceStayInTheirFields)
{
    Conf("misreport=serial\n");
    LoadAndOpen();
    EXPECT_EQ(255u, strlen(m_ptwain->GetSerialNumber()));
    Conf("misreport=rawstatus\n");
    m_ptwain->Close();
    bool blSim = false;
    ASSERT_TRUE(m_ptwain->Open(0, nullptr, "", true, &blSim));
    char szStatus[1024];
    m_ptwain->GetStatus(szStatus, sizeof(szStatus));
    const char *szRaw = strstr(szStatus, "DAT_STATUSRAW:\t");
    ASSERT_NE(nullptr, szRaw);
    EXPECT_EQ(std::string(255, 'r'), std::string(szRaw + 15));
}

// A request the data source does not answer, given up as the window gives
// it up when its close has waited its time: the caller gets a failure at
// once, the page the scanner was sending or about to send is named, and the
// data source, answering later, writes into records that still exist (run
// under the address sanitizer, whose frames outlive their calls here, a
// write into a frame that has gone ends the process). Each case runs in a
// process of its own (DISABLED_ARequestGivenUp below), since the thread left
// in the data source keeps the manager and the source for that process.
enum class GivenUpStep
{
    GETIMAGE,    // the next page
    ENDXFER,     // the end of the last page's transfer
    STOPFEEDER,  // the operator's stop
    TERMINATE,   // the end of the scan
    OPEN,        // the source's opening (its serial number)
    START,       // the scan's start (its capabilities)
    SETTINGS,    // the driver's settings
    PROFILES,    // the driver's profiles
    DEVICEEVENT, // a device event the window's filter takes
};

struct GivenUpCase
{
    const char *szName;
    // The scanner's settings: what it holds, its faults and sides.
    const char *szConf;
    // Pages fetched whole before the request held (the last without the end
    // of its transfer when that end is the request).
    int iPagesBefore;
    GivenUpStep givenupstep;
    // The page named: its sheet in the scan and its image on the sheet (0
    // when not announced); -1 when the request is none of a scan's.
    int32_t i32Sheet;
    int32_t i32Side;
};

const GivenUpCase s_agivenupcase[] = {
    {"ExtImageInfoOfABack", "duplex=1\nfaults=2:hold\nholdat=extimageinfo\nholdside=back\n", 3, GivenUpStep::GETIMAGE, 2, 2},
    {"ExtImageInfoOfAFront", "duplex=1\nfaults=2:hold\nholdat=extimageinfo\n", 2, GivenUpStep::GETIMAGE, 2, 1},
    {"ExtImageInfoOneSide", "faults=2:hold\nholdat=extimageinfo\n", 1, GivenUpStep::GETIMAGE, 2, 1},
    {"ImageInfoOfABack", "duplex=1\nfaults=2:hold\nholdat=imageinfo\nholdside=back\n", 3, GivenUpStep::GETIMAGE, 2, 2},
    {"DataOfABack", "duplex=1\nfaults=2:hold\nholdat=data\nholdside=back\n", 3, GivenUpStep::GETIMAGE, 2, 2},
    {"EndOfAFront", "duplex=1\nfaults=2:hold\nholdat=endxfer\n", 3, GivenUpStep::ENDXFER, 2, 0},
    {"EndOfABack", "duplex=1\nfaults=2:hold\nholdat=endxfer\nholdside=back\n", 4, GivenUpStep::ENDXFER, 3, 0},
    {"EndOneSide", "faults=2:hold\nholdat=endxfer\n", 2, GivenUpStep::ENDXFER, 3, 0},
    {"SetUpOfTheFirstPage", "duplex=1\nholdat=setupmemxfer\n", 0, GivenUpStep::GETIMAGE, 1, 1},
    {"StopFeeder", "duplex=1\nholdat=stopfeeder\n", 1, GivenUpStep::STOPFEEDER, 1, 0},
    {"Reset", "duplex=1\nholdat=reset\n", 1, GivenUpStep::TERMINATE, 1, 0},
    {"DisableDs", "duplex=1\nholdat=disableds\n", 1, GivenUpStep::TERMINATE, 1, 0},
    {"StatusOfAJam", "faults=2:jam\nholdat=status\n", 1, GivenUpStep::GETIMAGE, 2, 1},
    {"RawStatusOfAJam", "faults=2:jam\nholdat=statusraw\n", 1, GivenUpStep::GETIMAGE, 2, 1},
    {"CapabilityGet", "holdat=capget\n", 0, GivenUpStep::OPEN, -1, -1},
    {"CapabilitySet", "holdat=capset\n", 0, GivenUpStep::START, -1, -1},
    {"CustomData", "holdat=customdsdata\n", 0, GivenUpStep::SETTINGS, -1, -1},
    {"Profiles", "holdat=profiles\n", 0, GivenUpStep::PROFILES, -1, -1},
    {"DeviceEvent", "holdat=deviceevent\n", 0, GivenUpStep::DEVICEEVENT, -1, -1},
};

void PrintTo(const GivenUpCase &a_givenupcase, std::ostream *a_postream)
{
    *a_postream << a_givenupcase.szName;
}

class TwainGivenUp : public ::testing::TestWithParam<GivenUpCase>
{
};

TEST_P(TwainGivenUp, TheCallerGoesOnAndTheLateAnswerLandsInMemoryThatStillExists)
{
    TempDir tempdir;
    const std::string strOut = tempdir.File("out");
    // Frames that outlive their calls: a write into one that has gone is seen.
    const char *szAsan = getenv("ASAN_OPTIONS");
    SelfTest selftest;
    ASSERT_TRUE(selftest.Start("TwainSessionTest.DISABLED_ARequestGivenUp",
                               {std::string("ASAN_OPTIONS=") + (szAsan && szAsan[0] ? std::string(szAsan) + ":" : "") + "detect_stack_use_after_return=1",
                                std::string("VELLUM_GIVENUP=") + GetParam().szName},
                               strOut));
    const bool blInTime = selftest.Wait(240000);
    const int iStatus = selftest.Status();
    const std::string strOutput = ReadAll(strOut);
    EXPECT_TRUE(blInTime) << strOutput;
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strOutput;
    EXPECT_NE(strOutput.find("the request given up is answered into memory that exists"), std::string::npos) << strOutput;
}

INSTANTIATE_TEST_SUITE_P(Requests, TwainGivenUp, ::testing::ValuesIn(s_agivenupcase),
                         [](const ::testing::TestParamInfo<GivenUpCase> &a_info) { return std::string(a_info.param.szName); });

// The process of one case of TwainGivenUp: the request held, given up, then
// answered; the process ends as the program ends with a thread left in a
// data source.
TEST_F(TwainSessionTest, DISABLED_ARequestGivenUp)
{
    const char *szCase = getenv("VELLUM_GIVENUP");
    if (!szCase)
    {
        GTEST_SKIP() << "run by TwainGivenUp";
    }
    const GivenUpCase *pcase = nullptr;
    for (const GivenUpCase &c : s_agivenupcase)
    {
        pcase = strcmp(c.szName, szCase) == 0 ? &c : pcase;
    }
    ASSERT_NE(nullptr, pcase) << szCase;
    const GivenUpCase &c = *pcase;
    LogCapture logcapture(1);
    const std::string strHold = m_strFolder + "/hold";
    WriteFile(strHold, "held\n");
    Feeder(8, 4, 120, 50);
    Conf(std::string(c.szConf) + "holdfile=" + strHold + "\n");
    if (c.givenupstep == GivenUpStep::OPEN)
    {
        ASSERT_TRUE(m_ptwain->Load(TWAIN_DSMTYPE_TWAINDSM));
    }
    else
    {
        LoadAndOpen();
    }
    const bool blScan = c.givenupstep == GivenUpStep::GETIMAGE || c.givenupstep == GivenUpStep::ENDXFER || c.givenupstep == GivenUpStep::STOPFEEDER ||
                        c.givenupstep == GivenUpStep::TERMINATE || c.givenupstep == GivenUpStep::DEVICEEVENT;
    if (blScan)
    {
        Start();
    }
    for (int i = 0; i < c.iPagesBefore; i++)
    {
        void *pvBlock = nullptr;
        uint64_t u64Bytes = 0, u64Capacity = 0;
        char szReport[4096] = {};
        ASSERT_EQ(0, m_ptwain->GetImage(&pvBlock, &u64Bytes, &u64Capacity, nullptr, szReport, sizeof(szReport))) << i;
        OSMEMFREE(pvBlock);
        if (i + 1 < c.iPagesBefore || c.givenupstep != GivenUpStep::ENDXFER)
        {
            ASSERT_EQ(0, m_ptwain->EndXfer()) << i;
        }
    }
    // The request, on a thread of its own as the pipeline's or the window's;
    // whatever it handed the data source lives in its frames. Its caller
    // sees a failure (an open source whose serial number did not come, a
    // device event taken).
    std::atomic<bool> blFailed{false};
    std::thread thread([&]() {
        switch (c.givenupstep)
        {
        case GivenUpStep::GETIMAGE:
        {
            void *pv = nullptr;
            uint64_t u64B = 0, u64C = 0;
            char sz[4096] = {};
            blFailed = m_ptwain->GetImage(&pv, &u64B, &u64C, nullptr, sz, sizeof(sz)) != 0 && pv == nullptr;
            break;
        }
        case GivenUpStep::ENDXFER:
            blFailed = m_ptwain->EndXfer() != 0;
            break;
        case GivenUpStep::STOPFEEDER:
            blFailed = !m_ptwain->StopFeeder(false, false);
            break;
        case GivenUpStep::TERMINATE:
            blFailed = !m_ptwain->TerminateScan();
            break;
        case GivenUpStep::OPEN:
        {
            bool blSim = false;
            blFailed = m_ptwain->Open(0, nullptr, "title", true, &blSim) && m_ptwain->GetSerialNumber()[0] == 0;
            break;
        }
        case GivenUpStep::START:
            blFailed = !m_ptwain->StartScanning(false, 0, OnImageReady, &m_imageready);
            break;
        case GivenUpStep::SETTINGS:
            blFailed = m_ptwain->GetScanSettings("fadgi", "model", "SN-0042") == nullptr;
            break;
        case GivenUpStep::PROFILES:
            blFailed = !m_ptwain->LoadProfiles();
            break;
        case GivenUpStep::DEVICEEVENT:
        {
            const TwainMessage twainmessage{TWAIN_THREADMESSAGE, 1, MSG_DEVICEEVENT};
            int32_t i32Result = -1;
            blFailed = m_ptwain->PreTranslateMessage(&twainmessage, &i32Result);
            break;
        }
        }
    });
    struct stat st;
    const bool blHeld = WaitFor([&]() { return stat((strHold + ".held").c_str(), &st) == 0; });
    EXPECT_TRUE(blHeld);
    int32_t i32Sheet = -1;
    int32_t i32Side = -1;
    // The failure the scanner answered before it stopped answering (a jam
    // whose status is held: known as a failure, then as its status says).
    const int32_t i32Failure = m_ptwain->GetFailureAnswered();
    TwainRequestKind twainrequestkind = TWAIN_REQUEST_NONE;
    const bool blGivenUp = blHeld && m_ptwain->AbandonCall(&i32Sheet, &i32Side, &twainrequestkind);
    EXPECT_TRUE(blGivenUp);
    EXPECT_EQ(i32Failure, strcmp(c.szName, "StatusOfAJam") == 0 ? TWAIN_RESULT_FAILURE : (strcmp(c.szName, "RawStatusOfAJam") == 0 ? TWAIN_RESULT_PAPERJAM : 0));
    // What the request was, as the window tells it.
    const TwainRequestKind twainrequestkindExpected = c.givenupstep == GivenUpStep::GETIMAGE     ? TWAIN_REQUEST_PAGE
                                              : c.givenupstep == GivenUpStep::ENDXFER    ? TWAIN_REQUEST_ENDXFER
                                              : c.givenupstep == GivenUpStep::STOPFEEDER ? TWAIN_REQUEST_STOPFEEDER
                                              : c.givenupstep == GivenUpStep::TERMINATE  ? TWAIN_REQUEST_ENDSCAN
                                                                                         : TWAIN_REQUEST_OTHER;
    EXPECT_EQ(twainrequestkindExpected, twainrequestkind);
    if (!blGivenUp)
    {
        unlink(strHold.c_str());
    }
    thread.join();
    EXPECT_TRUE(blFailed);
    if (c.i32Sheet >= 0)
    {
        EXPECT_EQ(c.i32Sheet, i32Sheet);
        EXPECT_EQ(c.i32Side, i32Side);
    }
    // No further request reaches the data source.
    EXPECT_TRUE(CTwainInterface::IsThreadLeftInScanner());
    EXPECT_NE(TWAIN_RESULT_SUCCESS, m_ptwain->EndXfer());
    // The data source answers now, into what the request handed it.
    unlink(strHold.c_str());
    EXPECT_TRUE(WaitFor([&]() { return logcapture.Contains("after the request was given up"); }));
    RunShell("rm -rf " + m_strFolder);
    if (!HasFailure())
    {
        printf("the request given up is answered into memory that exists\n");
    }
    fflush(stdout);
    fflush(stderr);
    _exit(HasFailure() ? 1 : 0);
}

TEST_F(TwainSessionTest, ReadImageHeaderChecksItsTexts)
{
    ImageHeader imageheader;
    EXPECT_FALSE(m_ptwain->ReadImageHeader("<reportimage><imageresolutionx>300</imageresolutionx></reportimage>", &imageheader));
    ASSERT_TRUE(m_ptwain->ReadImageHeader("<reportimage><compressionmode>none</compressionmode><imageformat>bw</imageformat><imagewidth>10200</imagewidth>"
                                          "<imageheight>1200</imageheight><imagesize>960</imagesize><imageresolutionx>300_dpi</imageresolutionx></reportimage>",
                                          &imageheader));
    EXPECT_EQ(2550u, imageheader.u32Width);
    EXPECT_EQ(300u, imageheader.u32Height);
    EXPECT_EQ(3u, imageheader.u32ComputedRowLength);
    EXPECT_EQ(-1, imageheader.i32ReportedRowLength);
    // A resolution beyond 16 bits is kept whole (it was cut to 70000 & 0xFFFF
    // = 4464), in a record of the same 44 bytes.
    ASSERT_TRUE(m_ptwain->ReadImageHeader("<reportimage><compressionmode>none</compressionmode><imageformat>rgb_24</imageformat><imagewidth>12</imagewidth>"
                                          "<imageheight>24</imageheight><imagesize>4200000</imagesize><imageresolutionx>70000_dpi</imageresolutionx></reportimage>",
                                          &imageheader));
    EXPECT_EQ(70000u, imageheader.u32Resolution);
    EXPECT_EQ(700u, imageheader.u32Width);
    EXPECT_EQ(1400u, imageheader.u32Height);
    EXPECT_EQ(44u, sizeof(ImageHeader));
}
} // namespace
