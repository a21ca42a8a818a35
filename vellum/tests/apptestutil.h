// Helpers of the shell's tests: a folder of unprocessed images made by the
// queue of the test process from pages of a simulated scanner, and the same
// queue processing such a folder for reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "testwindow.h"
#include "xmlsettings.h"

namespace apptest
{
// Making a folder of unprocessed images: pages of a simulated scanner through
// the queue with the "Unprocessed" output.

inline std::string DriverSettings()
{
    return ::DriverSettings(true);
}

class PageScanner : public StandInScanner
{
public:
    PageScanner(const std::string &a_strFolder, int a_iImages) : m_strFolder(a_strFolder), m_iImages(a_iImages)
    {
        const std::string str = DriverSettings();
        m_xmlsettings.Parse(str.c_str(), (int32_t)str.size(), "fadgi", "model", "SN1");
    }
    int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t, char *a_szReport, uint32_t a_u32Report) override
    {
        if (m_iNext >= m_iImages)
        {
            return 4;
        }
        const int iImage = m_iNext++;
        char szName[64];
        snprintf(szName, sizeof(szName), "%09d.%s", iImage / 2 + 1, (iImage % 2) ? "B" : "A");
        const std::string strBlock = m_strFolder + "/" + szName;
        const uint32_t u32Width = 120;
        const uint32_t u32Height = 90;
        std::vector<uint8_t> vec((size_t)u32Width * u32Height * 3);
        for (size_t i = 0; i < vec.size(); i++)
        {
            vec[i] = (uint8_t)((i * 5 + (size_t)iImage * 37 + (i / (u32Width * 3)) * 7) & 0xff);
        }
        EOSSTS eossts = OS_STS_SUCCESS;
        void *pv = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, strBlock.c_str(), vec.size() + 0x10000, 0, (int64_t)(vec.size() + 0x10000), OS_SHAREDLOCK_NONE,
                                    OS_SHAREDFLAG_MAPALL, __FILE__, __LINE__, &eossts);
        if (!pv)
        {
            return 1;
        }
        memcpy(pv, vec.data(), vec.size());
        *a_ppvImage = pv;
        *a_pu32ImageSize = (uint32_t)vec.size();
        *a_pu32BufferSize = (uint32_t)(vec.size() + 0x10000);
        std::string str = "<reportimage>\r\n\t<compressionmode>none</compressionmode>\r\n\t<imagefilename><![CDATA[" + strBlock +
                          "]]></imagefilename>\r\n\t<imageformat>rgb_24</imageformat>\r\n\t<imagewidth>" + std::to_string(u32Width * 4) +
                          "</imagewidth>\r\n\t<imageheight>" + std::to_string(u32Height * 4) + "</imageheight>\r\n\t<imagesize>" +
                          std::to_string(vec.size()) + "</imagesize>\r\n\t<imageresolutionx>300_dpi</imageresolutionx>\r\n</reportimage>\r\n";
        SStrCpy(a_szReport, a_u32Report, str.c_str());
        return 0;
    }
    const char *GetSerialNumber() override { return "SN1"; }
    const OSWCHAR *GetSerialNumberW() override { return m_wszSerial; }

private:
    std::string m_strFolder;
    int m_iImages;
    int m_iNext = 0;
    OSWCHAR m_wszSerial[16] = {'S', 'N', '1', 0};
};

// The queue of the test process, set up as the program sets it up.
class QueueWorld
{
public:
    QueueWorld()
        : m_cfgLog(OS_CFGTAG_LOGDIRECTORY, m_tempdir.File("log")), m_cfgApplication(OS_CFGTAG_APPLICATION, std::string(VELLUM_BUILD_ROOT) + "/vellum"),
          m_cfgModels(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_tempdir.File("models"))
    {
        RunShell("mkdir -p '" + m_tempdir.File("log") + "'");
        RunShell("mkdir -p '" + m_tempdir.File("models_files/packages") + "'");
        std::ofstream(m_tempdir.File("models_files/packages/SN1.sn.vxp")) << "package";
        RunShell("mkdir -p '" + m_tempdir.File("xfer") + "'");
    }
    // The configuration package of another scanner.
    void AddPackage(const std::string &a_strSerial) { std::ofstream(m_tempdir.File("models_files/packages/" + a_strSerial + ".sn.vxp")) << "package"; }
    // A batch of images through the queue: unprocessed into the folder, or
    // processed from a source folder; the saved files in order.
    std::vector<std::string> Batch(const std::string &a_strDest, int a_iImages, const std::string &a_strSource, bool a_blAdobeRgb)
    {
        CImageQueue imagequeue;
        if (!imagequeue.Init())
        {
            ADD_FAILURE() << "queue init";
            return {};
        }
        CBatchSettings batchsettings;
        batchsettings.m_bScannerSource = a_strSource.empty() ? 1 : 0;
        batchsettings.m_bProcessImages = a_strSource.empty() ? 0 : 1;
        batchsettings.m_bAdobeRgb = a_blAdobeRgb ? 1 : 0;
        batchsettings.m_lStartingValue = 1;
        batchsettings.m_lCounterDigits = 9;
        SStrCpy(batchsettings.m_szDestinationFolder, sizeof(batchsettings.m_szDestinationFolder), a_strDest.c_str());
        SStrCpy(batchsettings.m_szSourceFolder, sizeof(batchsettings.m_szSourceFolder), a_strSource.c_str());
        SStrCpy(batchsettings.m_szFilePrefix, sizeof(batchsettings.m_szFilePrefix), "img");
        PageScanner pagescanner(m_tempdir.File("xfer"), a_iImages);
        // Takes every finished slot back at once, as the main window's pump does.
        TestWindow window;
        SetExitCode(0, true);
        EXPECT_EQ(imagequeue.Start(&batchsettings, &pagescanner, TestWindow::Callback, &window, 0), BATCH_OK);
        window.Pump(imagequeue);
        imagequeue.Stop(true);
        EXPECT_EQ(GetExitCode(), 0);
        return window.m_vecFiles;
    }

private:
    TempDir m_tempdir;
    CfgValue m_cfgLog;
    CfgValue m_cfgApplication;
    CfgValue m_cfgModels;
};

// The sanitizer's runtime of this program, which must come first in a
// preloaded list of a program built the same way.
inline std::string SanitizerRuntime()
{
    std::ifstream ifs("/proc/self/maps");
    std::string strLine;
    while (std::getline(ifs, strLine))
    {
        const size_t pos = strLine.find('/');
        if (pos != std::string::npos && strLine.find("/libasan.so") != std::string::npos)
        {
            return strLine.substr(pos);
        }
    }
    return "";
}

// Runs of the program that a test starts itself.

// How long one run may take: a run of the tests' small batches takes seconds
// (4 s at the most on an idle machine), and none waits out one of the
// program's own limits (the cases that do run a test of their own program in
// a child process, SelfTest, with limits of their own).
constexpr int kRunLimitS = 60;

// A run's command line as a failure names it.
inline std::string CommandLine(const std::vector<std::string> &a_vecArgs)
{
    std::string str;
    for (const std::string &strArg : a_vecArgs)
    {
        str += (str.empty() ? "" : " ") + strArg;
    }
    return str;
}

// The case a run hung in, "" when none.
inline std::string &HungCase()
{
    static std::string s_str;
    return s_str;
}

inline std::string CurrentCase()
{
    const ::testing::TestInfo *ptestinfo = ::testing::UnitTest::GetInstance()->current_test_info();
    return ptestinfo ? std::string(ptestinfo->test_suite_name()) + "." + ptestinfo->name() : "";
}

// Whether a run may start: not once a run of this case hung (a failure of the
// test then, with a_strCommand), so that a case that runs the program many
// times ends long before ctest's limit when it hangs every time.
inline bool RunMayStart(const std::string &a_strCommand)
{
    if (HungCase().empty() || HungCase() != CurrentCase())
    {
        return true;
    }
    ADD_FAILURE() << "not run, since a run of this case hung before: " << a_strCommand;
    return false;
}

// A run that had to be killed at kRunLimitS fails the test with its command
// line, and the case starts no further run.
inline void RunHung(const std::string &a_strCommand)
{
    ADD_FAILURE() << "the run did not end within " << kRunLimitS << " s and was killed: " << a_strCommand;
    HungCase() = CurrentCase();
}

} // namespace apptest
