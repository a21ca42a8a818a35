// Tests of the engine client against the engine library of the build: the
// task order of a run, the reply status words, the GPU check, the variables
// the library sees, the faults the engine can be told to make, and the colour
// of the converted pixels against tificc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "marteninterface.h"
#include "os_coscfg.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "testutil.h"
#include "xmlsettings.h"

// Drives a CMartenInterface client against the built marten.so and judges it by its return values,
// its captured log lines and the tasks the engine writes to its own log. The call order is Load,
// OpenSession, StartScan, then images that each finish with ImageEnd, then StopScan. Pixels are
// written to a file and described in a report, SetInput turns the report into the task document,
// and ReadOutput follows the answer back to the converted bytes. EngineTest gives each test its
// own folder, configuration and settings. Faults are switched on through the MARTEN_FAULT
// environment variable, so they must be cleared before normal work is expected again.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{


// True for folders as well as files. Any failure of stat counts as absent, so a path that may not
// be searched looks the same as a missing one.
bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

// Truncation replaces an older file of the same name, which lets a test call ChartInput repeatedly
// with the default name.
void WriteBytes(const std::string &a_strPath, const std::vector<uint8_t> &a_vec)
{
    std::ofstream ofs(a_strPath, std::ios::binary | std::ios::trunc);
    ofs.write((const char *)a_vec.data(), (std::streamsize)a_vec.size());
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers that
// need the difference must check for it.
std::vector<uint8_t> ReadBytes(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

// The bytes of an engine output: its link file names a memory file of this
// process ("<osmem>" with the process id, descriptor and size).
std::vector<uint8_t> ReadOutput(const std::string &a_strName)
{
    const std::vector<uint8_t> vecLink = ReadBytes(a_strName);
    const std::string strLink(vecLink.begin(), vecLink.end());
    unsigned long long ullPid = 0;
    unsigned long long ullHandle = 0;
    unsigned long long ullSize = 0;
    const size_t posPid = strLink.find("<pid>");
    const size_t posHandle = strLink.find("<maphandle>");
    const size_t posSize = strLink.find("<maxsize>");
    // The offsets 5, 11 and 9 are the lengths of the three opening tags, so each scan starts at
    // the value. Process id and descriptor are read as hexadecimal, the size as decimal. The
    // searches are tested first, since adding to npos would point outside the text.
    if (strLink.rfind("<osmem>", 0) != 0 || posPid == std::string::npos || posHandle == std::string::npos || posSize == std::string::npos ||
        sscanf(strLink.c_str() + posPid + 5, "%llx", &ullPid) != 1 || sscanf(strLink.c_str() + posHandle + 11, "%llx", &ullHandle) != 1 ||
        sscanf(strLink.c_str() + posSize + 9, "%llu", &ullSize) != 1)
    {
        ADD_FAILURE() << "not an output link: " << a_strName;
        return {};
    }
    // On Linux this path opens another descriptor's file even when it has no name of its own. It
    // works only while the owner keeps the descriptor open, so the bytes must be read before
    // ImageEnd releases the output.
    std::vector<uint8_t> vec = ReadBytes("/proc/" + std::to_string(ullPid) + "/fd/" + std::to_string(ullHandle));
    // Cuts the bytes to the stated size, as the memory file may be longer. Taking the minimum
    // keeps resize from padding a short file with zeros, so a missing tail still shows up in a
    // size check.
    vec.resize(std::min<size_t>(vec.size(), (size_t)ullSize));
    return vec;
}

// A missing tag gives an empty string, the same as an empty element; a test expecting a non-empty
// value fails in both cases.
std::string TagText(const std::string &a_strDoc, const std::string &a_strTag)
{
    char sz[1024];
    if (!COsXml::GetTagValue(a_strDoc.c_str(), ("<" + a_strTag + ">").c_str(), ("</" + a_strTag + ">").c_str(), sz, sizeof(sz), true, false))
    {
        return "";
    }
    return sz;
}

const std::string s_strFiles = std::string(VELLUM_BUILD_ROOT) + "/files";

// Driver settings with the front colour window, and the front bitonal one when asked.
std::string DriverSettings(bool a_blBitonal)
{
    std::string str = "<profile><database>";
    // Only the front bitonal window follows the argument; the front colour window stays on and
    // both rear ones stay off. The windowtag list further down names the bitonal window even when
    // it is disabled here.
    str += std::string("<d i='windowenabled'><fc00>true</fc00><fb00>") + (a_blBitonal ? "true" : "false") +
           "</fb00><rc00>false</rc00><rb00>false</rb00></d>";
    str += "<d i='imageresolutionx'><fc00>300_dpi</fc00><fb00>300_dpi</fb00></d>";
    str += "<d i='windowtag'><enum><v>frontcolor_00</v><v>frontbitonal_00</v></enum></d>";
    str += "<d i='duplex'><m>false</m></d>";
    str += "</database></profile>";
    return str;
}

// A colour chart of known sRGB patches: 6 x 4 patches of 16 x 16 pixels.
struct Chart
{
    // The size follows from the patches: 6 x 16 = 96 across and 4 x 16 = 64 down. MakeChart's
    // index calculation relies on it, so changing one of these numbers would read outside the
    // patch table or leave patches out.
    uint32_t u32Width = 96;
    uint32_t u32Height = 64;
    std::vector<uint8_t> vec;
};

Chart MakeChart()
{
    static const uint8_t s_au8Patches[24][3] = {
        {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
        {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
        {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
        {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52}};
    Chart chart;
    // Three bytes a pixel without row padding: 96 x 64 x 3 = 18432 bytes, the size that later
    // tests compare outputs with.
    chart.vec.resize((size_t)chart.u32Width * chart.u32Height * 3);
    for (uint32_t y = 0; y < chart.u32Height; y++)
    {
        for (uint32_t x = 0; x < chart.u32Width; x++)
        {
            // Integer division finds the patch. Pixel x = 40, y = 20 gives (20 / 16) * 6 + 40 / 16
            // = 6 + 2 = 8, the patch {193, 90, 99}.
            const uint8_t *p = s_au8Patches[(y / 16) * 6 + x / 16];
            memcpy(&chart.vec[((size_t)y * chart.u32Width + x) * 3], p, 3);
        }
    }
    return chart;
}

// Builds the description that goes with a pixel file. Nothing is checked against the file, which
// lets a test state a wrong size on purpose. The resolution divides, so it must not be zero.
std::string ReportImage(const std::string &a_strName, const char *a_szCompression, const char *a_szFormat, uint32_t a_u32Width, uint32_t a_u32Height,
                        uint64_t a_u64Size, uint32_t a_u32Dpi)
{
    std::string str = "<reportimage>\r\n";
    str += std::string("\t<compressionmode>") + a_szCompression + "</compressionmode>\r\n";
    // CDATA keeps characters such as & in a folder name from being read as markup.
    str += "\t<imagefilename><![CDATA[" + a_strName + "]]></imagefilename>\r\n";
    str += std::string("\t<imageformat>") + a_szFormat + "</imageformat>\r\n";
    // Width and height are given in 1/1200 inch, not pixels: 96 pixels at 300 dpi become 96 * 1200
    // / 300 = 384. Multiplying first, in 64 bits, avoids both early rounding and overflow.
    str += "\t<imagewidth>" + std::to_string((uint64_t)a_u32Width * 1200 / a_u32Dpi) + "</imagewidth>\r\n";
    str += "\t<imageheight>" + std::to_string((uint64_t)a_u32Height * 1200 / a_u32Dpi) + "</imageheight>\r\n";
    str += "\t<imagesize>" + std::to_string(a_u64Size) + "</imagesize>\r\n";
    str += "\t<imageresolutionx>" + std::to_string(a_u32Dpi) + "_dpi</imageresolutionx>\r\n";
    str += "</reportimage>\r\n";
    return str;
}

// The set-input document of a report, as the process stage builds it.
std::string SetInput(const std::string &a_strReport)
{
    char sz[4096];
    // Keeps only what lies inside the reportimage element and wraps it anew. The content has to
    // fit the 4096-byte buffer, which bounds the length of the file path.
    EXPECT_TRUE(COsXml::GetTagValue(a_strReport.c_str(), "<reportimage>", "</reportimage>", sz, sizeof(sz), false, false));
    return "<setinput>" + std::string(sz) + "</setinput>\r\n";
}

class EngineTest : public ::testing::Test
{
protected:
    // Builds the state the tests share. A failed ASSERT in here makes the framework skip the test
    // body but still run TearDown, which is why the pointers start as null.
    void SetUp() override
    {
        // A fault left in the environment, by the shell or by an earlier test, would otherwise
        // strike in a test that expects normal work.
        unsetenv("MARTEN_FAULT");
        // Emptied, not removed: they stay reserved, so that the engine's
        // thread sets them in place.
        OsCfgSetEnv("MARTEN_LOGPATH", "");
        OsCfgSetEnv("MARTEN_LOGFILE", "");
        m_plogcapture = new LogCapture(1);
        m_pcfgLog = new CfgValue(OS_CFGTAG_LOGDIRECTORY, m_tempdir.File("log"));
        m_pcfgApplication = new CfgValue(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum");
        m_pXmlSettings = new CXmlSettings();
        // The length is passed without a terminator. Calling DriverSettings twice is harmless,
        // since equal arguments give equal text.
        ASSERT_TRUE(m_pXmlSettings->Parse(DriverSettings(false).c_str(), (int32_t)DriverSettings(false).size(), "fadgi", "model", "SN1"));
        m_batchsettings.m_pXmlSettings = m_pXmlSettings;
        m_batchsettings.m_bAdobeRgb = 1;
        SStrCpy(m_batchsettings.m_szIllumination, sizeof(m_batchsettings.m_szIllumination), "fadgi");
        SStrCpy(m_batchsettings.m_szSerialNumber, sizeof(m_batchsettings.m_szSerialNumber), "SN1");
        // Puts the exit code back to 0, so that the 634 expected after a refused second image must
        // come from that very test.
        SetExitCode(0, true);
    }
    // Deletes in the reverse order of SetUp: the log capture was made first and goes last, so it
    // outlives the settings and configuration values.
    void TearDown() override
    {
        unsetenv("MARTEN_FAULT");
        delete m_pXmlSettings;
        delete m_pcfgApplication;
        delete m_pcfgLog;
        delete m_plogcapture;
    }

    std::string EnginePath() const { return s_strFiles + "/marten.so"; }
    // The path is MARTEN_LOGPATH, then MARTEN_LOGFILE, then ".xml", using the values that loading
    // marten.so puts in the environment. It changes if the library is renamed.
    std::string EngineLogPath() const { return m_tempdir.File("log") + "/marten/marten.xml"; }

    // The task names the engine wrote to its log, with their status words.
    std::vector<std::string> EngineTasks(bool a_blWithStatus = false) const
    {
        // A log that does not exist gives an empty list. Tests use that, and the difference
        // between two counts, to show that the client sent nothing.
        std::vector<std::string> vec;
        std::ifstream ifs(EngineLogPath());
        std::string strLine;
        while (std::getline(ifs, strLine))
        {
            const size_t pos = strLine.find(">task ");
            if (pos == std::string::npos)
            {
                continue;
            }
            // Six is the length of ">task ", and the text ends at the next tag. From "getoutput
            // fail: reason" the name is "getoutput"; with the status asked for, the entry becomes
            // "getoutput fail", cut at the colon.
            std::string str = strLine.substr(pos + 6);
            str = str.substr(0, str.find('<'));
            const size_t posSpace = str.find(' ');
            std::string strName = str.substr(0, posSpace);
            if (a_blWithStatus)
            {
                std::string strStatus = str.substr(posSpace + 1);
                strName += " " + strStatus.substr(0, strStatus.find(':'));
            }
            vec.push_back(strName);
        }
        return vec;
    }

    // The chart in a block file of the temporary folder; answers its report.
    std::string ChartInput(const std::string &a_strName = "chart.raw")
    {
        const Chart chart = MakeChart();
        const std::string strPath = m_tempdir.File(a_strName);
        WriteBytes(strPath, chart.vec);
        return ReportImage(strPath, "none", "rgb_24", chart.u32Width, chart.u32Height, chart.vec.size(), 300);
    }

    // The chain stops at the first step that fails, so no scan is started without a session.
    // StartScan answers 0 for success, unlike the two calls before it, hence the comparison.
    bool OpenAndStart(CMartenInterface &a_client)
    {
        return a_client.Load(EnginePath().c_str()) && a_client.OpenSession() && a_client.StartScan(&m_batchsettings) == 0;
    }

    // Declared before the other members and so destroyed after them; TearDown has also run by
    // then, so the folder outlasts whatever uses it.
    TempDir m_tempdir;
    LogCapture *m_plogcapture = nullptr;
    CfgValue *m_pcfgLog = nullptr;
    CfgValue *m_pcfgApplication = nullptr;
    CXmlSettings *m_pXmlSettings = nullptr;
    // Holds a plain pointer to the settings and does not own them. Tests that point it at a local
    // CXmlSettings set it back to m_pXmlSettings at their end.
    CBatchSettings m_batchsettings;
};

// ---------------------------------------------------------------------------

TEST_F(EngineTest, ARunOfTwoBatchesSendsTheTasksInTheProtocolsOrder)
{
    {
        // The inner block destroys the client before the log is read. Its destructor sends
        // sessionend and interfaceclose, which the expected list ends with.
        CMartenInterface client;
        ASSERT_TRUE(client.Load(EnginePath().c_str()));
        ASSERT_TRUE(client.OpenSession());
        EXPECT_STREQ(client.GetIllumination(), "fadgi");
        EXPECT_EQ(client.GetVersionNumber(0), 3);
        EXPECT_STREQ(client.GetVersionText(), "marten stand-in 3.0");
        // Two rounds in one session show which tasks belong to a batch and repeat, and which
        // belong to the session and are sent once.
        for (int iBatch = 0; iBatch < 2; iBatch++)
        {
            ASSERT_EQ(client.StartScan(&m_batchsettings), 0);
            char szOut[4096];
            ASSERT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
            EXPECT_TRUE(client.ImageEnd(szOut));
            EXPECT_TRUE(client.StopScan());
        }
    }
    std::vector<std::string> vecExpected = {"interfaceopen", "sessionbegin", "querysupport", "getversion"};
    for (int iBatch = 0; iBatch < 2; iBatch++)
    {
        // One image takes two getoutput tasks: the first fetches the image, the second must report
        // the end of output. That is how the client notices an image too many.
        for (const char *sz : {"resourcebegin", "setupbegin", "setconfig", "createcamera", "windowadd", "setwindoworder", "setupend", "scanbegin",
                               "setinput", "getoutput", "getoutput", "imageend", "scanend", "resourceend"})
        {
            vecExpected.push_back(sz);
        }
    }
    vecExpected.push_back("sessionend");
    vecExpected.push_back("interfaceclose");
    EXPECT_EQ(EngineTasks(), vecExpected);
    // Every task was answered without a refusal.
    for (const std::string &str : EngineTasks(true))
    {
        // The leading blank matters: it ties the word to the status after the task name. The
        // end-of-output answer to the second getoutput is regular, so it counts as accepted.
        EXPECT_TRUE(str.find(" success") != std::string::npos || str.find(" endofoutput") != std::string::npos) << str;
    }
    EXPECT_TRUE(m_plogcapture->Contains("marten - session started"));
    EXPECT_TRUE(m_plogcapture->Contains("marten - session stopped 1"));
}

TEST_F(EngineTest, AFailedLoadLeavesNoLibraryAndTheNextLoadWorks)
{
    struct Case
    {
        std::string strPath;
        const char *szLogLine;
    };
    // Three ways to fail, each at a later step: no file, a file that is not a library, and a
    // library without the engine's entry point.
    const Case acase[] = {
        {s_strFiles + "/none.so", "marten library not found"},
        {s_strFiles + "/AdobeRGB1998.icc", "could not find or load DLL file..."},
        {s_strFiles + "/mrtgpu.so", "Unable to find entry point"},
    };
    CMartenInterface client;
    for (const Case &c : acase)
    {
        m_plogcapture->Clear();
        EXPECT_FALSE(client.Load(c.strPath.c_str())) << c.strPath;
        EXPECT_FALSE(client.IsLoaded()) << c.strPath;
        EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.strPath;
        // The log shows each library object being made and deleted. Equal counts prove that a
        // failed load gives back what it created.
        EXPECT_EQ(m_plogcapture->Count("new COsFile"), m_plogcapture->Count("delete-object")) << c.strPath;
    }
    // The base name of the last path names the log variables.
    EXPECT_STREQ(getenv("MARTEN_LOGFILE"), "mrtgpu");
    // The same client object is used again, so state left over from the three failures would show
    // here.
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    EXPECT_TRUE(client.OpenSession());
}

TEST_F(EngineTest, TheEngineRefusesATaskOutOfOrder)
{
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    // Image work before any scan: the engine itself refuses it.
    COsXmlTask osxmltask(nullptr, 0);
    // Builds the task by hand because ProcessImage stops on its own when no scan is running and
    // would never send it. Only this way does the refusal come from the engine.
    osxmltask.TaskBegin(0, 0, nullptr);
    osxmltask.TagOpen("getoutput", 1);
    osxmltask.TagClose("getoutput");
    osxmltask.TaskEnd();
    EXPECT_EQ(client.DispatchReply(client.SendTask(&osxmltask)), OS_STS_FAILURE);
    // The client has sent no other task so far: Load alone exchanges nothing with the engine, so
    // the log must hold exactly one entry.
    ASSERT_EQ(EngineTasks(true).size(), 1u);
    EXPECT_EQ(EngineTasks(true)[0], "getoutput fail");
    EXPECT_TRUE(ReadWholeFile(EngineLogPath()).find("out of order") != std::string::npos);
}

TEST_F(EngineTest, EveryReplyStatusWordGivesItsStatus)
{
    struct Case
    {
        const char *szFault;
        EOSSTS eossts;
        const char *szLogLine; // a line the client writes, or none
    };
    // A fault text has the form "what:task", so the word replaces the status of getversion only.
    // Status words are matched exactly: "SUCCESS" in capitals is as unknown as "busy" and becomes
    // a failure. A reply that cannot be parsed has its own status, OS_STS_BADXML, while a library
    // that throws counts as a plain failure.
    const Case acase[] = {
        {"status=success:getversion", OS_STS_SUCCESS, nullptr},
        {"status=endofoutput:getversion", OS_STS_NOTFOUND, "end of output"},
        {"status=criticalerror:getversion", OS_STS_CRITICAL, "Failed status criticalerror"},
        {"status=fail:getversion", OS_STS_FAILURE, "Failed status fail"},
        {"status=SUCCESS:getversion", OS_STS_FAILURE, "Failed status SUCCESS"},
        {"status=busy:getversion", OS_STS_FAILURE, "Failed status busy"},
        {"nostatus:getversion", OS_STS_FAILURE, nullptr},
        {"notxml:getversion", OS_STS_BADXML, "DocumentLoadAndDispatch failed...<18>"},
        {"throw:getversion", OS_STS_FAILURE, "Dll crashed..."},
    };
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    for (const Case &c : acase)
    {
        m_plogcapture->Clear();
        // Lives for one turn of the loop, so each row meets its own fault only.
        Fault fault(c.szFault);
        COsXmlTask osxmltask(nullptr, 0);
        osxmltask.TaskBegin(0, 0, nullptr);
        osxmltask.TagOpen("getversion", 1);
        osxmltask.TagClose("getversion");
        osxmltask.TaskEnd();
        EXPECT_EQ(client.DispatchReply(client.SendTask(&osxmltask)), c.eossts) << c.szFault;
        if (c.szLogLine)
        {
            EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.szFault;
        }
    }
    // Task ids keep rising over every exchange.
    EXPECT_EQ(client.GetTaskCounter(), (int32_t)(sizeof(acase) / sizeof(acase[0])));
}

TEST_F(EngineTest, TheLoadedLibrarySeesItsLogVariables)
{
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    EXPECT_STREQ(getenv("MARTEN_LOGPATH"), (m_tempdir.File("log") + "/marten").c_str());
    EXPECT_STREQ(getenv("MARTEN_LOGFILE"), "marten");
    ASSERT_TRUE(client.OpenSession());
    // The engine wrote its log where the variables point.
    EXPECT_TRUE(Exists(EngineLogPath()));
    // Ends the first session, so that the next load finds a finished log at the path.
    client.Unload();

    // A second load keeps the first log under the stamp of its session.
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    // The old log has been renamed and the engine has not written a new one yet, since no task was
    // sent after the second load. Opening a session before this check would create the file again.
    EXPECT_FALSE(Exists(EngineLogPath()));
    EXPECT_TRUE(Exists(EngineLogPath() + "_" + CMartenInterface::GetSessionStamp() + ".xml"));
}

TEST_F(EngineTest, TheGpuCheckAnswersTrueOnlyForAGpuThatSaysSo)
{
    struct Case
    {
        std::string strPath;
        bool blSupported;
        const char *szLogLine;
    };
    const std::string strGpu = VELLUM_TEST_GPU;
    // Only one library answers true. The built mrtgpu.so is a regular "no" and needs no log line;
    // the other three fail by lacking the entry point, throwing inside it, or not existing, and
    // each must count as "no GPU".
    const Case acase[] = {
        {s_strFiles + "/mrtgpu.so", false, nullptr},
        {strGpu + "/testgpu_yes.so", true, nullptr},
        {strGpu + "/testgpu_noentry.so", false, "Unable to find entry point"},
        {strGpu + "/testgpu_throws.so", false, "Unable to call entry point"},
        {strGpu + "/none.so", false, "marten GPU library not found"},
    };
    for (const Case &c : acase)
    {
        m_plogcapture->Clear();
        EXPECT_EQ(CMartenInterface::GpuCheck(c.strPath.c_str()), c.blSupported) << c.strPath;
        if (c.szLogLine)
        {
            EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.strPath;
        }
        // The library is freed on every path.
        EXPECT_EQ(m_plogcapture->Count("new COsFile"), m_plogcapture->Count("delete-object")) << c.strPath;
    }
}

TEST_F(EngineTest, EachFaultEndsTheBatchAndTheNextBatchWorks)
{
    struct Case
    {
        // For a fault at setup the batch never reaches an image, so the ProcessImage status in
        // that row is not used. The other rows let StartScan succeed and strike on the second
        // image.
        const char *szFault;
        bool blAtSetup;
        int iStart;       // StartScan's answer under the fault
        EOSSTS eossts;    // ProcessImage's answer under the fault
        const char *szLogLine;
    };
    const Case acase[] = {
        {"setup", true, -1, OS_STS_SUCCESS, "<setupbegin> failed <1>"},
        {"criticalerror", false, 0, OS_STS_CRITICAL, "Failed status criticalerror"},
        {"nostatus", false, 0, OS_STS_FAILURE, "<setinput> failed <1>"},
        {"notxml", false, 0, OS_STS_BADXML, "DocumentLoadAndDispatch failed...<18>"},
        {"throw", false, 0, OS_STS_FAILURE, "Dll crashed..."},
    };
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    ASSERT_TRUE(client.OpenSession());
    for (const Case &c : acase)
    {
        m_plogcapture->Clear();
        const std::string strSaved = m_tempdir.File(std::string("saved_") + c.szFault + ".tif");
        {
            // The block ends before the next batch is started, so the fault no longer applies
            // there.
            Fault fault(c.szFault);
            // Runs with the fault already set, which only the setup row reacts to with -1. The
            // faults without a task name leave the start alone.
            const int iStart = client.StartScan(&m_batchsettings);
            EXPECT_EQ(iStart, c.iStart) << c.szFault;
            if (iStart == 0)
            {
                // The first image is processed and saved before the fault strikes.
                unsetenv("MARTEN_FAULT");
                // Filled by ProcessImage with the output's report, which is then needed twice: to
                // save the image and to name it in ImageEnd. It must not be overwritten between
                // these calls.
                char szOut[4096];
                ASSERT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS) << c.szFault;
                COsImage osimage;
                ASSERT_EQ(osimage.Create(strSaved.c_str(), szOut, false, false, OS_IMAGEFILEFORMAT_TIFF, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "",
                                         "", "", false),
                          OS_STS_SUCCESS);
                // The file is closed before ImageEnd, because the image data belongs to the engine
                // and is released there.
                osimage.Close(false, false, false);
                EXPECT_TRUE(client.ImageEnd(szOut));
                // Set by hand, as the Fault object acted on the environment only when it was made.
                setenv("MARTEN_FAULT", c.szFault, 1);
                EXPECT_EQ(client.ProcessImage(SetInput(ChartInput("second.raw")).c_str(), szOut, sizeof(szOut)), c.eossts) << c.szFault;
                // Stopping must succeed although the image before it failed; otherwise the engine
                // would refuse the next batch's tasks as out of order.
                EXPECT_TRUE(client.StopScan()) << c.szFault;
            }
            EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.szFault;
        }
        if (!c.blAtSetup)
        {
            // An uncompressed TIFF holds the 18432 pixel bytes plus its header and profile, so a
            // larger file shows that the page saved before the fault is still complete.
            EXPECT_GT(ReadBytes(strSaved).size(), MakeChart().vec.size()) << c.szFault;
        }
        // The next batch works.
        ASSERT_EQ(client.StartScan(&m_batchsettings), 0) << c.szFault;
        char szOut[4096];
        EXPECT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS) << c.szFault;
        EXPECT_TRUE(client.ImageEnd(szOut)) << c.szFault;
        EXPECT_TRUE(client.StopScan()) << c.szFault;
    }
}

TEST_F(EngineTest, ASecondOutputImageIsRefusedAndBothImagesEnd)
{
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    char szOut[4096];
    {
        // Makes the second getoutput deliver an image where the end of output is due.
        Fault fault("secondimage");
        EXPECT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_FAILURE);
    }
    EXPECT_TRUE(m_plogcapture->Contains("<getoutput> returned a second image, refused"));
    EXPECT_EQ(GetExitCode(), 634);
    std::vector<std::string> vec = EngineTasks(true);
    // Guards the two index calculations below, which would wrap around on a shorter list.
    ASSERT_GE(vec.size(), 2u);
    // Both the image that was asked for and the surplus one are handed back, so neither stays held
    // in the engine although the call as a whole failed.
    EXPECT_EQ(vec[vec.size() - 2], "imageend success");
    EXPECT_EQ(vec[vec.size() - 1], "imageend success");
    EXPECT_TRUE(client.StopScan());
}

TEST_F(EngineTest, ADocumentThatWouldChangeATasksStructureIsNotSent)
{
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    // Taken after the start of the scan, so the setup tasks are not counted as sent by the refused
    // documents.
    const size_t sizetTasks = EngineTasks().size();
    char szOut[4096];
    const std::string strSetInput = SetInput(ChartInput());
    // Four shapes of bad document: a second element after a good one, an early end of the task
    // followed by a new one, a single element of the wrong name, and plain text. Each could
    // otherwise make the engine run a task nobody asked for, or break the exchange.
    const std::string astrBad[] = {
        strSetInput + "<scanend></scanend>",
        "<setinput><imagefilename>x</imagefilename></setinput></task>\n<task><scanend></scanend>",
        "<scanend></scanend>",
        "not a document",
    };
    for (const std::string &str : astrBad)
    {
        m_plogcapture->Clear();
        EXPECT_EQ(client.ProcessImage(str.c_str(), szOut, sizeof(szOut)), OS_STS_BADARG) << str;
        EXPECT_TRUE(m_plogcapture->Contains("<setinput> document refused, it is not one <setinput> element")) << str;
    }
    // The count is unchanged because the check comes before anything is sent. The scan itself is
    // not harmed and can be stopped normally.
    EXPECT_EQ(EngineTasks().size(), sizetTasks);
    EXPECT_TRUE(client.StopScan());
}

TEST_F(EngineTest, SettingsReadFromAFileCannotChangeTheSetupTasks)
{
    const std::string strFile = m_tempdir.File("_settings.xml");
    // The setconfig part closes its own element and then tries to end the setup and begin a scan.
    // The other parts are empty or well formed, so the refusal can only concern setconfig.
    const std::string strText = "<illumination>fadgi</illumination>\r\n<modeldir>m</modeldir>\r\n<serialnumber>S<1></serialnumber>\r\n"
                                "<xmlsetconfg><setconfig>\r\n</setconfig>\r\n</setupbegin><scanbegin></scanbegin></xmlsetconfg>\r\n"
                                "<xmlccamfrnt></xmlccamfrnt>\r\n<xmlccamrear></xmlccamrear>\r\n<xmlwinfrntc></xmlwinfrntc>\r\n"
                                "<xmlwinfrntb></xmlwinfrntb>\r\n<xmlwinrearc></xmlwinrearc>\r\n<xmlwinreadb></xmlwinreadb>\r\n"
                                "<xmlwinorder><setwindoworder>\r\n</setwindoworder>\r\n</xmlwinorder>\r\n";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before it is read below.
    std::ofstream(strFile) << strText;
    CXmlSettings xmlsettings;
    ASSERT_TRUE(xmlsettings.ReadSettingsFile(strFile.c_str()));
    m_batchsettings.m_pXmlSettings = &xmlsettings;
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    ASSERT_TRUE(client.OpenSession());
    // Reading the file succeeded, so the document is judged only when the setup task is built from
    // it.
    EXPECT_EQ(client.StartScan(&m_batchsettings), -1);
    EXPECT_TRUE(m_plogcapture->Contains("<setconfig> document refused, it is not one <setconfig> element"));
    const std::vector<std::string> vec = EngineTasks();
    // The injected scanbegin never reached the engine. Exactly one setupend shows that the client
    // still closed the setup it had opened.
    EXPECT_EQ(std::count(vec.begin(), vec.end(), "scanbegin"), 0);
    EXPECT_EQ(std::count(vec.begin(), vec.end(), "setupend"), 1);
    m_batchsettings.m_pXmlSettings = m_pXmlSettings;
}

// ---------------------------------------------------------------------------
// Colour

// Raw RGB bytes of a TIFF, through ImageMagick (no colour management applied).
std::vector<uint8_t> TiffPixels(const std::string &a_strTiff, const std::string &a_strRaw)
{
    // The raw file has no header, so its size must be width x height x 3. Tool output includes the
    // error stream and is printed when the command fails.
    std::string strOut;
    EXPECT_EQ(RunTool("convert " + ShellQuote(a_strTiff) + " -depth 8 rgb:" + ShellQuote(a_strRaw) + " 2>&1", &strOut), 0) << strOut;
    return ReadBytes(a_strRaw);
}

TEST_F(EngineTest, TheChartConvertedByTheEngineEqualsTificcWithinOneUnit)
{
    if (!NeedTool("tificc", "liblcms2-utils") || !NeedTool("convert", "imagemagick"))
    {
        return;
    }
    struct Case
    {
        uint8_t u8AdobeRgb;
        const char *szProfile;
    };
    // Flag 1 asks for Adobe RGB and 0 for ProPhoto; the reported profile name is checked for both.
    // The flag is set before OpenAndStart because StartScan is what receives the batch settings.
    for (const Case &c : {Case{1, "AdobeRGB1998.icc"}, Case{0, "ProPhoto.icm"}})
    {
        m_batchsettings.m_bAdobeRgb = c.u8AdobeRgb;
        CMartenInterface client;
        ASSERT_TRUE(OpenAndStart(client));
        const std::string strReport = ChartInput();
        char szOut[4096];
        ASSERT_EQ(client.ProcessImage(SetInput(strReport).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
        EXPECT_EQ(TagText(szOut, "imageformat"), "rgb_24");
        EXPECT_EQ(TagText(szOut, "compressionmode"), "none");
        EXPECT_EQ(TagText(szOut, "iccprofilefilename"), s_strFiles + "/" + c.szProfile);
        const std::vector<uint8_t> vecEngine = ReadOutput(TagText(szOut, "imagefilename"));

        // The same chart through tificc, from a TIFF without a profile.
        const std::string strIn = m_tempdir.File("chart_in.tif");
        const std::string strOutTiff = m_tempdir.File(std::string("chart_") + c.szProfile + ".tif");
        {
            COsImage osimage;
            // Saves the unconverted input from its own report, not the engine's output. The eighth
            // argument is false here, while the tests that want the profile in the file pass true.
            ASSERT_EQ(osimage.Create(strIn.c_str(), strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_TIFF, OS_IMAGEMULTIPAGE_SINGLE, false, false, 0,
                                     "", "", "", false),
                      OS_STS_SUCCESS);
            osimage.Close(false, false, false);
        }
        std::string strOut;
        // Intent 1 is relative colorimetric. The source space is named by '*sRGB', as the TIFF
        // carries no profile, and the quotes keep the shell from expanding the asterisk.
        ASSERT_EQ(RunTool("tificc -t 1 -i '*sRGB' -o " + ShellQuote(s_strFiles + "/" + c.szProfile) + " " + ShellQuote(strIn) + " " + ShellQuote(strOutTiff) + " 2>&1",
                          &strOut),
                  0)
            << strOut;
        const std::vector<uint8_t> vecTificc = TiffPixels(strOutTiff, m_tempdir.File("tificc.rgb"));
        // Sizes are asserted before the loop, which indexes both vectors with one counter.
        ASSERT_EQ(vecEngine.size(), MakeChart().vec.size());
        ASSERT_EQ(vecTificc.size(), vecEngine.size());
        int iWorst = 0;
        for (size_t i = 0; i < vecEngine.size(); i++)
        {
            // Bytes are widened to int first, so a negative difference has a proper absolute
            // value. The worst byte may be one unit off, which leaves room for rounding
            // differences between the two converters.
            iWorst = std::max(iWorst, std::abs((int)vecEngine[i] - (int)vecTificc[i]));
        }
        EXPECT_LE(iWorst, 1) << c.szProfile;
        // A converted chart is not the input: the spaces differ.
        EXPECT_NE(vecEngine, MakeChart().vec) << c.szProfile;
        EXPECT_TRUE(client.ImageEnd(szOut));
    }
}

TEST_F(EngineTest, TheOutputProfilesAreVersionTwoAndReadable)
{
    if (!NeedTool("iccdump", "argyll") || !NeedTool("transicc", "liblcms2-utils"))
    {
        return;
    }
    for (const char *sz : {"AdobeRGB1998.icc", "ProPhoto.icm"})
    {
        const std::string strPath = s_strFiles + "/" + sz;
        std::string strOut;
        EXPECT_EQ(RunTool("iccdump -v 3 " + ShellQuote(strPath) + " 2>&1", &strOut), 0) << strOut;
        EXPECT_NE(strOut.find("Version      = 2.1.0"), std::string::npos) << strOut;
        EXPECT_EQ(strOut.find("Warning"), std::string::npos) << strOut;
        // White of the space reads as the profile connection space's white.
        EXPECT_EQ(RunTool("echo '255 255 255' | transicc -n -i " + ShellQuote(strPath) + " -o '*Lab' 2>&1", &strOut), 0) << strOut;
        EXPECT_NE(strOut.find("100.0000 0.00"), std::string::npos) << strOut;
    }
}

TEST_F(EngineTest, ATiffSavedWithTheEnginesProfilePassesTheBaselineCheck)
{
    if (!NeedTool("checkit_tiff", "checkit-tiff"))
    {
        return;
    }
    const std::string strConfig = CheckitBaselineConfig();
    // Stops if no configuration was found, since the check tool would otherwise fail for a reason
    // that has nothing to do with the file.
    ASSERT_FALSE(strConfig.empty());
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    char szOut[4096];
    ASSERT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
    const std::string strTiff = m_tempdir.File("saved.tif");
    COsImage osimage;
    // The eighth argument asks for the profile to be embedded; the tiffinfo check at the end
    // relies on it.
    ASSERT_EQ(osimage.Create(strTiff.c_str(), szOut, false, false, OS_IMAGEFILEFORMAT_TIFF, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false),
              OS_STS_SUCCESS);
    osimage.Close(false, false, false);
    std::string strOut;
    EXPECT_EQ(RunTool("checkit_tiff -q " + ShellQuote(strConfig) + " " + ShellQuote(strTiff) + " 2>&1", &strOut), 0) << strOut;
    // The profile travels in the file.
    EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strTiff) + " 2>&1", &strOut), 0);
    EXPECT_NE(strOut.find("ICC Profile"), std::string::npos) << strOut;
    EXPECT_TRUE(client.ImageEnd(szOut));
}

TEST_F(EngineTest, SessionOpeningEdgeCases)
{
    struct Case
    {
        const char *szFault;
        const char *szLogLine;
        const char *szLastTasks; // the engine's last tasks
    };
    // What gets undone depends on how far the opening came. With a session begun, both session and
    // interface are closed; after a failed sessionbegin only the interface is. A failed
    // interfaceopen is still followed by interfaceclose, which the engine refuses too.
    const Case acase[] = {
        {"noillumination", "Unsupported marten", "querysupport success|getversion success|sessionend success|interfaceclose success"},
        {"status=fail:interfaceopen", "<interfaceopen> failed <1>", "interfaceopen fail|interfaceclose fail"},
        {"status=fail:sessionbegin", "<sessionbegin> failed <1>", "interfaceopen success|sessionbegin fail|interfaceclose success"},
    };
    for (const Case &c : acase)
    {
        m_plogcapture->Clear();
        // Removes the log of the previous row, so the joined list holds only this row's tasks.
        unlink(EngineLogPath().c_str());
        CMartenInterface client;
        ASSERT_TRUE(client.Load(EnginePath().c_str()));
        {
            // The fault ends before Unload, so anything sent later would be answered normally and
            // would show in the count.
            Fault fault(c.szFault);
            EXPECT_FALSE(client.OpenSession()) << c.szFault;
        }
        EXPECT_TRUE(m_plogcapture->Contains(c.szLogLine)) << c.szFault;
        std::string strTasks;
        for (const std::string &str : EngineTasks(true))
        {
            // Joins the entries with "|", for example "interfaceopen fail|interfaceclose fail", so
            // that a run of tasks can be compared as one string.
            strTasks += (strTasks.empty() ? "" : "|") + str;
        }
        EXPECT_NE(strTasks.find(c.szLastTasks), std::string::npos) << c.szFault << ": " << strTasks;
        // Finding the text is not enough; it must also be the end. The distance from its last
        // occurrence to the end of the string has to equal its own length.
        EXPECT_EQ(strTasks.size() - strTasks.rfind(c.szLastTasks), strlen(c.szLastTasks)) << c.szFault << ": " << strTasks;
        // Nothing is open any more: unloading sends nothing.
        const size_t sizetTasks = EngineTasks().size();
        client.Unload();
        EXPECT_EQ(EngineTasks().size(), sizetTasks) << c.szFault;
    }
}

TEST_F(EngineTest, ImageWorkNeedsAScanAndAnImage)
{
    CMartenInterface client;
    ASSERT_TRUE(client.Load(EnginePath().c_str()));
    ASSERT_TRUE(client.OpenSession());
    char szOut[4096];
    const size_t sizetTasks = EngineTasks().size();
    EXPECT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_FAILURE);
    EXPECT_FALSE(client.ImageEnd("<reportimage><imagefilename>x</imagefilename></reportimage>"));
    // One line from ProcessImage and one from ImageEnd: the client refuses both itself, and the
    // unchanged task count below confirms it.
    EXPECT_EQ(m_plogcapture->Count("scan session not started"), 2u);
    // Stopping without a scan is not an error, so callers may stop without asking whether a start
    // succeeded.
    EXPECT_TRUE(client.StopScan());
    EXPECT_TRUE(m_plogcapture->Contains("marten - scan stopped 1"));
    EXPECT_EQ(EngineTasks().size(), sizetTasks);
    // A first getoutput that reports the end of output answers 6.
    ASSERT_EQ(client.StartScan(&m_batchsettings), 0);
    {
        Fault fault("status=endofoutput:getoutput");
        // The same answer that is normal for the second getoutput means "no image" when the first
        // one gives it, so it is returned as OS_STS_NOTFOUND.
        EXPECT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_NOTFOUND);
    }
    EXPECT_TRUE(m_plogcapture->Contains("<getoutput> failed <6>"));
    EXPECT_TRUE(client.StopScan());
}

TEST_F(EngineTest, GrayAndJpegInputsConvert)
{
    if (!NeedTool("convert", "imagemagick"))
    {
        return;
    }
    const Chart chart = MakeChart();
    const std::string strRaw = m_tempdir.File("chart.rgb");
    WriteBytes(strRaw, chart.vec);
    const std::string strJpeg = m_tempdir.File("chart.jpg");
    const std::string strGray = m_tempdir.File("chart.gray");
    const std::string strSize = std::to_string(chart.u32Width) + "x" + std::to_string(chart.u32Height);
    // Raw input has no header, so size and depth must be given to the tool before the file name.
    ASSERT_EQ(RunTool("convert -size " + strSize + " -depth 8 rgb:" + ShellQuote(strRaw) + " -quality 95 " + ShellQuote(strJpeg)), 0);
    ASSERT_EQ(RunTool("convert -size " + strSize + " -depth 8 rgb:" + ShellQuote(strRaw) + " -colorspace gray gray:" + ShellQuote(strGray)), 0);
    struct Case
    {
        std::string strPath;
        const char *szCompression;
        const char *szFormat;
    };
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    // Both inputs show the same chart, once as a compressed stream and once with a single byte a
    // pixel, 96 x 64 = 6144 bytes.
    for (const Case &c : {Case{strJpeg, "jpeg", "rgb_24"}, Case{strGray, "none", "gray_8"}})
    {
        const std::string strReport =
            ReportImage(c.strPath, c.szCompression, c.szFormat, chart.u32Width, chart.u32Height, ReadBytes(c.strPath).size(), 300);
        char szOut[4096];
        ASSERT_EQ(client.ProcessImage(SetInput(strReport).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS) << c.strPath;
        EXPECT_EQ(TagText(szOut, "imageformat"), "rgb_24");
        // The output has three bytes a pixel for both inputs, so the gray page grows from 6144 to
        // 18432 bytes.
        EXPECT_EQ(ReadOutput(TagText(szOut, "imagefilename")).size(), chart.vec.size()) << c.strPath;
        EXPECT_TRUE(client.ImageEnd(szOut));
    }
    // A block shorter than its report is refused, and the scan goes on.
    const std::string strShort = ReportImage(strGray, "none", "rgb_24", chart.u32Width, chart.u32Height, chart.vec.size(), 300);
    char szOut[4096];
    EXPECT_EQ(client.ProcessImage(SetInput(strShort).c_str(), szOut, sizeof(szOut)), OS_STS_FAILURE);
    EXPECT_NE(ReadWholeFile(EngineLogPath()).find("bytes, the report says"), std::string::npos);
    // A good image right after the refused one shows that no StopScan and new start are needed.
    EXPECT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
    EXPECT_TRUE(client.ImageEnd(szOut));
}

TEST_F(EngineTest, TheEngineReadsBlocksInFilesAndInMemory)
{
    struct Case
    {
        EOSSHAREDALLOC eossharedalloc;
        uint32_t u32Flags;
        const char *szName;
    };
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    const Chart chart = MakeChart();
    std::vector<uint8_t> vecFirst;
    // The first block is a real file; the second lives in memory and its path holds only a link.
    // The engine gets the same kind of report for both and has to tell them apart itself.
    for (const Case &c : {Case{OS_SHAREDALLOC_CREATE, OS_SHAREDFLAG_NOPAGEFILE, "file.blk"}, Case{OS_SHAREDALLOC_CREATETEMP, 0, "memory.blk"}})
    {
        const std::string strName = m_tempdir.File(c.szName);
        EOSSTS eossts = OS_STS_FAILURE;
        void *pv = OSMEMSHAREDALLOC(c.eossharedalloc, strName.c_str(), chart.vec.size(), 0, (int64_t)chart.vec.size(), OS_SHAREDLOCK_NONE,
                                    c.u32Flags, &eossts);
        // Stops here if the allocation fails, because the copy below writes through the pointer.
        ASSERT_NE(pv, nullptr) << c.szName;
        memcpy(pv, chart.vec.data(), chart.vec.size());
        const std::string strReport = ReportImage(strName, "none", "rgb_24", chart.u32Width, chart.u32Height, chart.vec.size(), 300);
        char szOut[4096];
        if (c.eossharedalloc == OS_SHAREDALLOC_CREATETEMP)
        {
            EXPECT_EQ(ReadWholeFile(strName).rfind("<osmem>", 0), 0u) << "the block is not in memory";
        }
        EXPECT_EQ(client.ProcessImage(SetInput(strReport).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS) << c.szName;
        // The input block may be freed once ProcessImage has returned: the output read below is a
        // separate memory file of the engine.
        OSMEMFREE(pv);
        const std::vector<uint8_t> vec = ReadOutput(TagText(szOut, "imagefilename"));
        EXPECT_EQ(vec.size(), chart.vec.size()) << c.szName;
        // The first block's result serves as the reference, so both ways of passing the pixels
        // must give identical bytes.
        if (vecFirst.empty())
        {
            vecFirst = vec;
        }
        EXPECT_EQ(vec, vecFirst) << c.szName;
        EXPECT_TRUE(client.ImageEnd(szOut));
        // The engine released its output at the image's end.
        EXPECT_FALSE(Exists(TagText(szOut, "imagefilename"))) << c.szName;
    }
}

TEST_F(EngineTest, CompressionAndBitonalWindowsShapeTheOutput)
{
    struct Case
    {
        bool blBitonalOnly;
        bool blCompressed;
        const char *szFormat;
        const char *szCompression;
    };
    // With both windows enabled the result is the colour image, raw or as JPEG; only with the
    // colour window off is it bitonal.
    const Case acase[] = {
        {false, false, "rgb_24", "none"},
        {false, true, "rgb_24", "jpeg"},
        {true, false, "bw", "none"},
    };
    for (const Case &c : acase)
    {
        // Declared before the client and so destroyed after it, which keeps the settings alive for
        // as long as the client may use them.
        CXmlSettings xmlsettings;
        std::string strSettings = DriverSettings(true);
        if (c.blBitonalOnly)
        {
            strSettings = "<profile><database><d i='windowenabled'><fc00>false</fc00><fb00>true</fb00></d></database></profile>";
        }
        ASSERT_TRUE(xmlsettings.Parse(strSettings.c_str(), (int32_t)strSettings.size(), "fadgi", "model", "SN1"));
        // Must follow Parse, since it alters the settings that were read, and must come before the
        // scan is started with them.
        ASSERT_TRUE(xmlsettings.SetCompression(c.blCompressed, "good"));
        m_batchsettings.m_pXmlSettings = &xmlsettings;
        CMartenInterface client;
        ASSERT_TRUE(OpenAndStart(client));
        char szOut[4096];
        ASSERT_EQ(client.ProcessImage(SetInput(ChartInput()).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
        EXPECT_EQ(TagText(szOut, "imageformat"), c.szFormat);
        EXPECT_EQ(TagText(szOut, "compressionmode"), c.szCompression);
        const std::vector<uint8_t> vec = ReadOutput(TagText(szOut, "imagefilename"));
        // The report's size must equal the bytes really delivered. For JPEG it cannot be worked
        // out from width and height, so the reader depends on it.
        EXPECT_EQ(std::to_string(vec.size()), TagText(szOut, "imagesize"));
        if (c.blCompressed)
        {
            ASSERT_GE(vec.size(), 2u);
            // A JPEG stream starts with the bytes FF D8, so the reported compression is checked
            // against the data itself.
            EXPECT_EQ(vec[0], 0xFF);
            EXPECT_EQ(vec[1], 0xD8);
        }
        EXPECT_TRUE(client.ImageEnd(szOut));
        // The local settings end with this turn of the loop, so the pointer goes back to the
        // fixture's object first.
        m_batchsettings.m_pXmlSettings = m_pXmlSettings;
    }
}
} // namespace

namespace
{
// Distinct pages: the chart with every byte moved by the page's number; as
// raw rows, or as a JPEG stream as the scanner sends it.
std::string PageInput(TempDir &a_tempdir, int a_iPage, bool a_blJpeg = false)
{
    Chart chart = MakeChart();
    for (size_t i = 0; i < chart.vec.size(); i++)
    {
        // The sum wraps at 256: byte 6 of page 6 is 115 + 37 * 6 + 6 = 343, stored as 87. The i %
        // 7 part varies bytes inside the flat patches, so a shifted row or a swapped band would
        // show.
        chart.vec[i] = (uint8_t)(chart.vec[i] + 37 * a_iPage + (i % 7));
    }
    if (a_blJpeg)
    {
        tjhandle h = tjInitCompress();
        // A null pointer and size 0 let the library allocate the stream itself. That buffer
        // belongs to the library, so it is released with tjFree, after the bytes were written to
        // the file.
        unsigned char *pu8Jpeg = nullptr;
        unsigned long ulJpeg = 0;
        // Pitch 0 means rows without padding, as MakeChart lays them out. 4:4:4 keeps the full
        // colour resolution.
        EXPECT_EQ(tjCompress2(h, chart.vec.data(), (int)chart.u32Width, 0, (int)chart.u32Height, TJPF_RGB, &pu8Jpeg, &ulJpeg, TJSAMP_444, 85, 0), 0);
        tjDestroy(h);
        const std::string strPath = a_tempdir.File("page" + std::to_string(a_iPage) + ".jpg");
        WriteBytes(strPath, std::vector<uint8_t>(pu8Jpeg, pu8Jpeg + ulJpeg));
        tjFree(pu8Jpeg);
        return ReportImage(strPath, "jpeg", "rgb_24", chart.u32Width, chart.u32Height, ulJpeg, 300);
    }
    const std::string strPath = a_tempdir.File("page" + std::to_string(a_iPage) + ".raw");
    WriteBytes(strPath, chart.vec);
    return ReportImage(strPath, "none", "rgb_24", chart.u32Width, chart.u32Height, chart.vec.size(), 300);
}

// The engine's outputs still held: link files in its output folder.
size_t EngineOutputsHeld(const std::string &a_strLogFolder)
{
    size_t sizet = 0;
    // With an error code the iterator does not throw when the folder is missing; the loop then
    // does not run and the count is zero.
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(a_strLogFolder + "/marten/output", ec))
    {
        // Counts names beginning with "mrtout_" only, so other files in the folder do not matter.
        sizet += entry.path().filename().string().rfind("mrtout_", 0) == 0 ? 1 : 0;
    }
    return sizet;
}
} // namespace

// Several images with the engine at once: each comes back in the order it was
// handed over, with the very bytes the one-at-a-time exchange gives, and each
// image's own tasks keep their order; a seventh image beyond the scan's six
// buffers is refused. Raw pages and JPEG pages (decoded a band at a time,
// their colours looked up in tables kept from page to page) alike.
TEST_F(EngineTest, SeveralImagesInFlightKeepTheirOrderAndBytes)
{
    // Equal to the number of image buffers of a scan. With a smaller value the extra submission
    // below would be accepted.
    const int iPages = 6;
    for (bool blJpeg : {false, true})
    {
        SCOPED_TRACE(blJpeg ? "JPEG pages" : "raw pages");
        CMartenInterface client;
        ASSERT_TRUE(OpenAndStart(client));
        std::vector<std::vector<uint8_t>> vecvecSingle;
        // First pass, one image at a time, to get the reference bytes. Ending each image at once
        // leaves the buffers free for the second pass.
        for (int i = 0; i < iPages; i++)
        {
            char szOut[4096];
            ASSERT_EQ(client.ProcessImage(SetInput(PageInput(m_tempdir, i, blJpeg)).c_str(), szOut, sizeof(szOut)), OS_STS_SUCCESS);
            vecvecSingle.push_back(ReadOutput(TagText(szOut, "imagefilename")));
            ASSERT_FALSE(vecvecSingle.back().empty());
            EXPECT_TRUE(client.ImageEnd(szOut));
        }
        // The log keeps growing over both passes, so this mark separates the tasks of the second
        // one.
        const size_t sizetTasksBefore = EngineTasks().size();
        for (int i = 0; i < iPages; i++)
        {
            // Submitting sends setinput and does not fetch the result, so six images are with the
            // engine before the first is collected.
            ASSERT_EQ(client.SubmitImage(SetInput(PageInput(m_tempdir, i, blJpeg)).c_str()), OS_STS_SUCCESS) << i;
        }
        m_plogcapture->Clear();
        // The engine makes this refusal, as its own log line shows, so the task is written to the
        // log like the six accepted ones.
        EXPECT_EQ(client.SubmitImage(SetInput(PageInput(m_tempdir, iPages, blJpeg)).c_str()), OS_STS_FAILURE);
        EXPECT_TRUE(ReadWholeFile(EngineLogPath()).find("every image buffer is taken") != std::string::npos);
        std::vector<std::string> vecReports;
        for (int i = 0; i < iPages; i++)
        {
            char szOut[4096];
            ASSERT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_SUCCESS) << i;
            // Compared inside EXPECT_TRUE so that a failure prints the page number and not
            // thousands of bytes.
            EXPECT_TRUE(ReadOutput(TagText(szOut, "imagefilename")) == vecvecSingle[i]) << i;
            vecReports.push_back(szOut);
        }
        // Images are ended only after the last one was collected, so six outputs are held at the
        // same time and must not share memory.
        for (const std::string &str : vecReports)
        {
            EXPECT_TRUE(client.ImageEnd(str.c_str()));
        }
        std::vector<std::string> vecTasks = EngineTasks();
        vecTasks.erase(vecTasks.begin(), vecTasks.begin() + (ptrdiff_t)sizetTasksBefore);
        // Seven setinput entries: the six pages and the refused one. They are followed by two
        // getoutput for each page and then the six imageend.
        std::vector<std::string> vecExpected(iPages + 1, "setinput");
        for (int i = 0; i < iPages; i++)
        {
            vecExpected.push_back("getoutput");
            vecExpected.push_back("getoutput");
        }
        vecExpected.insert(vecExpected.end(), iPages, "imageend");
        EXPECT_EQ(vecTasks, vecExpected);
        EXPECT_EQ(EngineOutputsHeld(m_tempdir.File("log")), 0u);
        EXPECT_TRUE(client.StopScan());
    }
}

// A thread that waits once on its own event and notes how many outputs were
// still open when it woke.
struct OutputsEndedWaiter
{
    CMartenInterface *pclient;
    // -1 means that the thread has not woken yet. It cannot be mistaken for a count, and it is
    // atomic because the test reads it while the thread may write it.
    std::atomic<int32_t> i32OpenAtWake{-1};
    static uint32_t Run(COsThread *a_posthread)
    {
        OutputsEndedWaiter *p = (OutputsEndedWaiter *)a_posthread->GetArg();
        a_posthread->Wait(-1, __FILE__, __LINE__);
        // Reads the count after waking, so the value shows whether the wake came before or after
        // the last output was closed.
        p->i32OpenAtWake = p->pclient->GetOutputsOpen();
        return 0;
    }
};

// Every collected output is open until its imageend; the end of the last
// one wakes the thread that waits for it (the process stage collects only
// then, so an imageend never waits behind the engine's next page); with
// nothing open nobody is registered; the scan's end closes what is left.
TEST_F(EngineTest, AnOutputIsOpenUntilItsImageEndAndTheLastEndWakesTheWaiter)
{
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    COsThread thread;
    OutputsEndedWaiter waiter;
    waiter.pclient = &client;
    // The thread is already running when it is registered below. The waiter's client pointer is
    // set before the start, as Run uses it without a check.
    ASSERT_EQ(thread.Start("outputsended", &OutputsEndedWaiter::Run, &waiter), OS_STS_SUCCESS);
    // False tells the caller that nothing is open and no wake will come, so it must go on without
    // waiting.
    EXPECT_FALSE(client.WakeWhenOutputsEnded(&thread));
    for (int i = 0; i < 3; i++)
    {
        ASSERT_EQ(client.SubmitImage(SetInput(PageInput(m_tempdir, i)).c_str()), OS_STS_SUCCESS) << i;
    }
    std::vector<std::string> vecReports;
    for (int i = 0; i < 2; i++)
    {
        char szOut[4096];
        ASSERT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_SUCCESS) << i;
        vecReports.push_back(szOut);
        // Submitted images do not count as open: three are with the engine, but the number rises
        // only with each collection.
        EXPECT_EQ(client.GetOutputsOpen(), i + 1);
    }
    EXPECT_TRUE(client.WakeWhenOutputsEnded(&thread));
    EXPECT_TRUE(client.ImageEnd(vecReports[0].c_str()));
    EXPECT_EQ(client.GetOutputsOpen(), 1);
    // One of two outputs has ended and the thread is still waiting, so a wake belongs to the last
    // end, not to each one.
    EXPECT_EQ(waiter.i32OpenAtWake.load(), -1);
    EXPECT_TRUE(client.ImageEnd(vecReports[1].c_str()));
    // Waits for the thread to finish before the count is read, with a limit so that a missing wake
    // fails the test instead of hanging it.
    EXPECT_EQ(thread.ThreadWait(20000), OS_STS_SUCCESS);
    EXPECT_EQ(waiter.i32OpenAtWake.load(), 0);
    thread.Stop(0, 20000);

    // Collects the third image, which was submitted earlier, and leaves it open on purpose so that
    // StopScan has something to close.
    char szOut[4096];
    ASSERT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_SUCCESS);
    EXPECT_EQ(client.GetOutputsOpen(), 1);
    EXPECT_TRUE(client.StopScan());
    EXPECT_EQ(client.GetOutputsOpen(), 0);
    EXPECT_EQ(EngineOutputsHeld(m_tempdir.File("log")), 0u);
}

// One image fails in its work while others are with the engine: its own
// collection fails, the images around it are unharmed, and the scan's end
// releases every output still held, leaving no file behind.
TEST_F(EngineTest, AFaultInOneImageInFlightSparesTheOthersAndLeavesNoOutput)
{
    // Made before the client and so still in force until the client is gone. It strikes the second
    // image submitted.
    Fault fault("imagefail=2");
    CMartenInterface client;
    ASSERT_TRUE(OpenAndStart(client));
    for (int i = 0; i < 4; i++)
    {
        ASSERT_EQ(client.SubmitImage(SetInput(PageInput(m_tempdir, i)).c_str()), OS_STS_SUCCESS) << i;
    }
    char szOut[4096];
    ASSERT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_SUCCESS);
    EXPECT_FALSE(ReadOutput(TagText(szOut, "imagefilename")).empty());
    m_plogcapture->Clear();
    // Collection follows the order of submission, so the failure appears on exactly this call. It
    // also uses up the failed image's turn: the next call gets the third page.
    EXPECT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_FAILURE);
    EXPECT_TRUE(m_plogcapture->Contains("<getoutput> failed <1>"));
    EXPECT_TRUE(ReadWholeFile(EngineLogPath()).find("image fault asked for") != std::string::npos);
    ASSERT_EQ(client.CollectImage(szOut, sizeof(szOut)), OS_STS_SUCCESS);
    EXPECT_FALSE(ReadOutput(TagText(szOut, "imagefilename")).empty());
    // The first and third images were collected and never ended, which makes two. The fourth may
    // already have an output too, hence "at least".
    EXPECT_GE(EngineOutputsHeld(m_tempdir.File("log")), 2u);
    // The fourth is still being worked on or waiting when the scan ends.
    EXPECT_TRUE(client.StopScan());
    // The test never calls ImageEnd, so a count of zero is the work of StopScan alone, for
    // collected and uncollected images alike.
    EXPECT_EQ(EngineOutputsHeld(m_tempdir.File("log")), 0u);
}
