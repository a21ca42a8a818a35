// The filter setting against the simulated network scanner's web API: the
// pairing of a scanner given by its pairing id (host tokens, hexadecimal
// tokens read as addresses, the status request for a hidden serial number),
// the USB-to-network sequence through the scanner's status document, and the
// busy and notowner answers of ".pistatus". The service's side (the model's
// ".pnp.list", ".inquiry" and ".pistatus") is played by a thread of the test.
// Every case runs in a network namespace of its own: the scanner listens on
// its loopback, and nothing the monitor sends (the web API requests, the name
// lookups of the device records) leaves it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

#include "os_coscfgimpl.h"
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosusb_service.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"

namespace
{
const bool s_blEnv = (AddStoreEnvironment("1", "0"), true);

void WriteText(const std::string &a_strPath, const std::string &a_strText)
{
    std::filesystem::create_directories(std::filesystem::path(a_strPath).parent_path());
    std::ofstream(a_strPath, std::ios::binary | std::ios::trunc) << a_strText;
}

// The service's side of the filter setting, from the files alone: the empty
// device list empties the model's list, a filter naming a device fills it; a
// USB filter brings the scanner's status document; the pairing id file (or
// the empty one of the USB path) brings the pairing answer, when one is set.
class ServiceSide
{
public:
    ServiceSide(const std::string &a_strFilters, const std::string &a_strLists, const std::string &a_strAnswer, const std::string &a_strInquiry)
        : m_strFilter(a_strFilters + "/vsimnet.filter"), m_strPi(a_strFilters + "/vsimnet.pi"), m_strPiStatus(a_strFilters + "/vsimnet.pistatus"),
          m_strInquiry(a_strFilters + "/vsimnet.inquiry"), m_strList(a_strLists + "/vsimnet.pnp.list"), m_strAnswer(a_strAnswer),
          m_strInquiryText(a_strInquiry)
    {
        std::filesystem::remove(m_strFilter);
        WriteText(m_strList, std::string(100, ' '));
        m_thread = std::thread([this] { Run(); });
    }
    ~ServiceSide()
    {
        m_blStop = true;
        m_thread.join();
    }
    // The filters written, in order, each once.
    std::vector<std::string> Filters()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecFilters;
    }
    std::string PairingId()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strPairingId;
    }
    mode_t PairingIdMode() { return m_modePi.load(); }
    bool PairingIdSeen() { return m_blPiSeen.load(); }

private:
    void Run()
    {
        while (!m_blStop.load())
        {
            // A filter being written is read again once it is whole.
            std::string str = std::filesystem::exists(m_strFilter) ? ReadWholeFile(m_strFilter) : "";
            const size_t sizetEnd = str.rfind("</devicelist>");
            if (sizetEnd == std::string::npos || str.find_first_not_of(" \t\r\n", sizetEnd + 13) != std::string::npos)
            {
                str.clear();
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!str.empty() && (m_vecFilters.empty() || m_vecFilters.back() != str))
                {
                    m_vecFilters.push_back(str);
                }
            }
            const bool blNetwork = str.find("<ether>") != std::string::npos || str.find("<wifi>") != std::string::npos ||
                                   str.find("<staticip>") != std::string::npos;
            // The pairing id is written before the filter: it is taken with
            // the filter, before the list answers it (the caller that waits
            // for no pairing answer removes it once the list is back).
            struct stat st;
            if (blNetwork && stat(m_strPi.c_str(), &st) == 0 && !m_blPiSeen.load())
            {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_strPairingId = ReadWholeFile(m_strPi);
                }
                m_modePi = st.st_mode & 0777;
                m_blPiSeen = true;
                if (!m_strAnswer.empty())
                {
                    WriteText(m_strPiStatus, m_strAnswer);
                }
            }
            if (str == "<devicelist></devicelist>")
            {
                if (ReadWholeFile(m_strList).size() > 0)
                {
                    WriteText(m_strList, "");
                }
            }
            else if (str.find("<device>") != std::string::npos)
            {
                if (!blNetwork && !m_strInquiryText.empty() && !std::filesystem::exists(m_strInquiry))
                {
                    WriteText(m_strInquiry, m_strInquiryText);
                }
                if (blNetwork && ReadWholeFile(m_strList).size() <= 50)
                {
                    WriteText(m_strList, str);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string m_strFilter, m_strPi, m_strPiStatus, m_strInquiry, m_strList, m_strAnswer, m_strInquiryText;
    std::mutex m_mutex;
    std::vector<std::string> m_vecFilters;
    std::string m_strPairingId;
    std::atomic<mode_t> m_modePi{0};
    std::atomic<bool> m_blPiSeen{false};
    std::atomic<bool> m_blStop{false};
    std::thread m_thread;
};

// A port of the namespace's loopback (80 unless told) handed on to another
// loopback port: a pairing token read as an address names no port.
class PortForward
{
public:
    explicit PortForward(int a_iTarget, int a_iListen = 80) : m_iTarget(a_iTarget)
    {
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int iOne = 1;
        setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)a_iListen);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_blReady = bind(m_fdListen, (sockaddr *)&sin, sizeof(sin)) == 0 && listen(m_fdListen, 8) == 0;
        if (m_blReady)
        {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~PortForward()
    {
        m_blStop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        close(m_fdListen);
    }
    bool Ready() const { return m_blReady; }
    int Connections() const { return m_iConnections.load(); }

private:
    void Run()
    {
        while (!m_blStop.load())
        {
            pollfd pfd = {m_fdListen, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
            {
                continue;
            }
            const int fdClient = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fdClient < 0)
            {
                continue;
            }
            m_iConnections++;
            const int fdServer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons((uint16_t)m_iTarget);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fdServer, (sockaddr *)&sin, sizeof(sin)) == 0)
            {
                Pump(fdClient, fdServer);
            }
            close(fdServer);
            close(fdClient);
        }
    }
    // Both ways until both have said all.
    void Pump(int a_fdA, int a_fdB)
    {
        bool ablOpen[2] = {true, true};
        const int afd[2] = {a_fdA, a_fdB};
        while (!m_blStop.load() && (ablOpen[0] || ablOpen[1]))
        {
            pollfd apfd[2] = {{ablOpen[0] ? afd[0] : -1, POLLIN, 0}, {ablOpen[1] ? afd[1] : -1, POLLIN, 0}};
            if (poll(apfd, 2, 50) <= 0)
            {
                continue;
            }
            for (int i = 0; i < 2; i++)
            {
                if (!(apfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                {
                    continue;
                }
                char ach[4096];
                const ssize_t n = read(afd[i], ach, sizeof(ach));
                if (n <= 0 || send(afd[1 - i], ach, (size_t)n, MSG_NOSIGNAL) != n)
                {
                    ablOpen[i] = false;
                    shutdown(afd[1 - i], SHUT_WR);
                }
            }
        }
    }

    int m_iTarget;
    int m_fdListen = -1;
    bool m_blReady = false;
    std::atomic<bool> m_blStop{false};
    std::atomic<int> m_iConnections{0};
    std::thread m_thread;
};

// The snapshot monitor of a driver of the network model, as its device object makes it.
const char s_szNetFilter[] = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimnet</folder>\r\n"
                             "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n"
                             "\t\t</usb>\r\n\t</device>\r\n</devicelist>\r\n";

class FilterSetWeb : public ::testing::Test
{
protected:
    FilterSetWeb() : m_cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet")
    {
        // TLS level 0 from the brand's common file: the scanner's web API speaks plain HTTP.
        g_oscfghooks.szSystemFolder = m_tempdirEtc.Path().c_str();
        TlsLevel(0);
        OsUsbScannerServiceReset();
        // Waits of a fifth of theirs, polled every 20 ms.
        OsMonitorWaits w = {1, 1, 20, 20, 1, 500, 50, 10, 5000, 5000, 200, 0, 0};
        OsMonitorSetWaits(&w);
        OsMonitorWebApiLink();
        m_folders.Install("vsimnet");
    }
    ~FilterSetWeb() override
    {
        OsMonitorSetWebApi(nullptr);
        OsMonitorSetWaits(nullptr);
        g_oscfghooks.szSystemFolder = nullptr;
        OsCfgHostReset();
        OsUsbScannerServiceReset();
    }
    std::string Filters() const { return m_folders.Shared() + "/vtscannerservice/filters"; }
    std::string Lists() const { return m_folders.Lists(); }
    // Nothing of the call's own files is left (a pairing answer not waited
    // for may come after the call).
    void ExpectNoCallFiles(bool a_blPiStatus = true)
    {
        for (const char *sz : {".pi", ".pistatus", ".pifilterset"})
        {
            if (a_blPiStatus || strcmp(sz, ".pistatus"))
            {
                EXPECT_FALSE(std::filesystem::exists(Filters() + "/vsimnet" + sz)) << sz;
            }
        }
    }
    void TlsLevel(int a_iLevel)
    {
        char szCommon[OS_PATH_SIZE];
        OsCfgGetBrandCommonFile(szCommon, sizeof(szCommon));
        WriteText(szCommon, "tlssecuritylevel=" + std::to_string(a_iLevel) + "\n");
        OsCfgHostReset();
    }

    TempDir m_tempdirEtc;
    TempDir m_tempdirSim;
    DeviceFolders m_folders;
    CfgValue m_cfgModel;
};

// The simulated scanner's web API at the plain address a pairing names: port
// 80 of the namespace's loopback forwarded to the scanner's own port.
struct WebScanner
{
    explicit WebScanner(const TempDir &a_tempdir) : sim(a_tempdir), portforward(sim.Ready() ? sim.Port("webapi") : 0) {}
    bool Ready() const { return sim.Ready() && portforward.Ready(); }
    SimScanner sim;
    PortForward portforward;
};
} // namespace

TEST_F(FilterSetWeb, PairingFindsTheScannerAndReadsTheServicesAnswer)
{
    ENTER_PRIVATE_NETWORK();
    WebScanner web(m_tempdirSim);
    ASSERT_TRUE(web.Ready());
    // A scanner at a fixed address: its devices include a static-IP entry.
    ASSERT_EQ("ok", web.sim.Cmd("webapi set ETH0_IP_MODE STATIC"));
    struct Row
    {
        const char *szMode;   // the scanner's user mode
        const char *szAnswer; // the service's pairing answer
        EOSSTS eossts;
    } arow[] = {
        {"single", "busy", OS_STS_BUSY},
        {"single", "notowner\n", OS_STS_NOTOWNER},
        {"single", "ok", OS_STS_SUCCESS},
        // Shared by several computers: no answer is waited for.
        {"multi", "busy", OS_STS_SUCCESS},
    };
    for (const Row &r : arow)
    {
        SCOPED_TRACE(std::string(r.szMode) + " " + r.szAnswer);
        ASSERT_EQ("ok", web.sim.Cmd(std::string("webapi mode ") + r.szMode));
        COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_TRUE(osmonitor.IsBuilt());
        // The first host does not answer (nothing listens there): the next one is asked.
        const std::string strPairing = "127.0.0.2 127.0.0.1";
        char *pszResult = nullptr;
        LogCapture logcapture(5);
        {
            ServiceSide service(Filters(), Lists(), r.szAnswer, "");
            EXPECT_EQ(r.eossts, osmonitor.FilterSet("pair", strPairing.c_str(), "", &pszResult, nullptr, nullptr));
            EXPECT_EQ(strPairing, service.PairingId());
            EXPECT_EQ(0640u, service.PairingIdMode()) << "the pairing id is for the service's group only";
            const std::vector<std::string> vec = service.Filters();
            ASSERT_EQ(2u, vec.size());
            EXPECT_EQ("<devicelist></devicelist>", vec[0]);
            EXPECT_NE(std::string::npos, vec[1].find("<serialnumber><![CDATA[SIM0001]]></serialnumber>")) << vec[1];
            // The scanner's static-IP entry is reached at the pairing token's host.
            EXPECT_NE(std::string::npos, vec[1].find("<staticip>")) << vec[1];
            EXPECT_NE(std::string::npos, vec[1].find("<ipdns><![CDATA[127.0.0.1]]></ipdns>")) << vec[1];
        }
        ASSERT_NE(nullptr, pszResult) << "the model's list is handed back, busy or not";
        EXPECT_NE(std::string::npos, std::string(pszResult).find("SIM0001"));
        OSMEMFREE(pszResult);
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: HttpRequest failed...<"));
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: match found...<127.0.0.1>"));
        EXPECT_EQ(!strcmp(r.szMode, "single"), logcapture.Contains("event>>> COsMonitor::FilterSet: looking for .pistatus <"));
        EXPECT_FALSE(logcapture.Contains("/api/scanner/status")) << "the settings carried the serial number";
        ExpectNoCallFiles(!strcmp(r.szMode, "single"));
    }
}

TEST_F(FilterSetWeb, AHiddenSerialNumberIsAskedOfTheStatusOverPlainHttp)
{
    ENTER_PRIVATE_NETWORK();
    WebScanner web(m_tempdirSim);
    ASSERT_TRUE(web.Ready());
    ASSERT_EQ("ok", web.sim.Cmd("webapi mode multi"));
    ASSERT_EQ("ok", web.sim.Cmd("webapi hide SerialNum"));
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    char *pszResult = nullptr;
    LogCapture logcapture(5);
    {
        ServiceSide service(Filters(), Lists(), "", "");
        EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet("pair", "127.0.0.1", "", &pszResult, nullptr, nullptr));
        const std::vector<std::string> vec = service.Filters();
        ASSERT_EQ(2u, vec.size());
        // The serial number of the status, the host name of the settings.
        EXPECT_NE(std::string::npos, vec[1].find("<serialnumber><![CDATA[SIM0001]]></serialnumber>")) << vec[1];
        EXPECT_NE(std::string::npos, vec[1].find("vsimnet01._scanner._tcp.local")) << vec[1];
    }
    ASSERT_NE(nullptr, pszResult);
    OSMEMFREE(pszResult);
    EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: HttpRequest(GET,http://127.0.0.1/api/scanner/status,"));
    const std::string strStats = web.sim.Cmd("webapi stats");
    EXPECT_NE(std::string::npos, strStats.find("settings=1 status=1")) << strStats;
}

TEST_F(FilterSetWeb, HexadecimalTokensAreAddressesAndOnlyEightTokensAreTried)
{
    ENTER_PRIVATE_NETWORK();
    WebScanner web(m_tempdirSim);
    ASSERT_TRUE(web.Ready());
    ASSERT_EQ("ok", web.sim.Cmd("webapi mode multi"));
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    {
        // C0A80I0l is 192.168.1.1 (I and l read as 1), which this namespace
        // cannot reach; "7f0oo0l" is too short to be read and is a host
        // name; 7F0O000l is 127.0.0.1.
        LogCapture logcapture(5);
        char *pszResult = nullptr;
        ServiceSide service(Filters(), Lists(), "", "");
        EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet("pair", "C0A80I0l 7f0oo0l 7F0O000l", "", &pszResult, nullptr, nullptr));
        ASSERT_NE(nullptr, pszResult);
        OSMEMFREE(pszResult);
        EXPECT_TRUE(logcapture.Contains("HttpRequest(GET,http://192.168.1.1/api/config/settings,"));
        EXPECT_TRUE(logcapture.Contains("HttpRequest(GET,http://7f0oo0l/api/config/settings,"));
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: match found...<127.0.0.1>"));
        EXPECT_EQ(1, web.portforward.Connections());
    }
    {
        // Nine tokens: the ninth, the only one that would answer, is never asked.
        LogCapture logcapture(5);
        char *pszResult = nullptr;
        ServiceSide service(Filters(), Lists(), "", "");
        EXPECT_NE(OS_STS_SUCCESS, osmonitor.FilterSet("pair", "127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.9 127.0.0.1", "",
                                                      &pszResult, nullptr, nullptr));
        EXPECT_EQ(nullptr, pszResult);
        EXPECT_EQ(8u, logcapture.Count("event>>> COsMonitor::FilterSet: HttpRequest(GET,"));
        EXPECT_FALSE(logcapture.Contains("http://127.0.0.1/"));
        EXPECT_EQ(1u, service.Filters().size()) << "no second bounce";
        EXPECT_FALSE(service.PairingIdSeen());
        EXPECT_EQ(1, web.portforward.Connections());
    }
    ExpectNoCallFiles();
}

TEST_F(FilterSetWeb, AnHttpsFailureIsRetriedOverPlainHttpOnlyWhenASettingAllowsIt)
{
    ENTER_PRIVATE_NETWORK();
    WebScanner web(m_tempdirSim);
    ASSERT_TRUE(web.Ready());
    ASSERT_EQ("ok", web.sim.Cmd("webapi mode multi"));
    struct Row
    {
        int iLevel;
        const char *szAllow;
        bool blPaired;
    } arow[] = {{1, nullptr, false}, {1, "1", true}, {2, "1", false}};
    for (const Row &r : arow)
    {
        SCOPED_TRACE(std::to_string(r.iLevel) + " " + (r.szAllow ? r.szAllow : "unset"));
        TlsLevel(r.iLevel);
        ScopedEnv env("VPL_ALLOWHTTPFALLBACK", r.szAllow);
        COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        LogCapture logcapture(5);
        char *pszResult = nullptr;
        ServiceSide service(Filters(), Lists(), "", "");
        // The scanner's port speaks plain HTTP only.
        EXPECT_EQ(r.blPaired, osmonitor.FilterSet("pair", "127.0.0.1", "", &pszResult, nullptr, nullptr) == OS_STS_SUCCESS);
        EXPECT_EQ(r.blPaired, pszResult != nullptr);
        if (pszResult)
        {
            OSMEMFREE(pszResult);
        }
        EXPECT_TRUE(logcapture.Contains("HttpRequest(GET,https://127.0.0.1/api/config/settings,"));
        EXPECT_EQ(r.blPaired, logcapture.Contains("event>>> COsMonitor::FilterSet: HTTPS failed, retrying over plain HTTP as configured...<https://127.0.0.1/"));
    }
}

TEST_F(FilterSetWeb, UsbToNetworkTakesTheScannersStatusFromTheService)
{
    ENTER_PRIVATE_NETWORK();
    SimScanner sim(m_tempdirSim);
    ASSERT_TRUE(sim.Ready());
    // The status the service writes once it reaches the scanner over USB.
    std::string strStatus;
    ASSERT_TRUE(NeedTool("curl", "curl"));
    ASSERT_EQ(0, RunTool("curl -s http://127.0.0.1:" + std::to_string(sim.Port("webapi")) + "/api/config/settings", &strStatus));
    ASSERT_NE(std::string::npos, strStatus.find("SIM0001"));
    struct Row
    {
        const char *szAnswer;
        EOSSTS eossts;
    } arow[] = {{"busy", OS_STS_BUSY}, {"done", OS_STS_SUCCESS}};
    for (const Row &r : arow)
    {
        SCOPED_TRACE(r.szAnswer);
        COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        char *pszResult = nullptr;
        LogCapture logcapture(5);
        {
            ServiceSide service(Filters(), Lists(), r.szAnswer, strStatus);
            EXPECT_EQ(r.eossts, osmonitor.FilterSet("usb", "", "", &pszResult, nullptr, nullptr));
            const std::vector<std::string> vec = service.Filters();
            ASSERT_EQ(3u, vec.size());
            EXPECT_EQ("<devicelist></devicelist>", vec[0]);
            // The model's own USB document-feeder entry, then the scanner's devices.
            EXPECT_NE(std::string::npos, vec[1].find("<usb>"));
            EXPECT_EQ(std::string::npos, vec[1].find("<ether>"));
            EXPECT_NE(std::string::npos, vec[2].find("<ether>"));
            EXPECT_NE(std::string::npos, vec[2].find("SIM0001"));
            EXPECT_EQ("", service.PairingId()) << "the USB path's pairing id file is empty";
        }
        ASSERT_NE(nullptr, pszResult);
        EXPECT_NE(std::string::npos, std::string(pszResult).find("SIM0001"));
        OSMEMFREE(pszResult);
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: bounce 1 of 2 (usb)..."));
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: udevadm settle after...status="));
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: bounce 2 of 2 (usb/net)..."));
        ExpectNoCallFiles();
    }
    // The status never comes: the call ends after its wait.
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    char *pszResult = nullptr;
    LogCapture logcapture(5);
    ServiceSide service(Filters(), Lists(), "busy", "");
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, osmonitor.FilterSet("usb", "", "", &pszResult, nullptr, nullptr));
    EXPECT_EQ(nullptr, pszResult);
    EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: .inquiry data never arrived..."));
    ExpectNoCallFiles();
}

TEST_F(FilterSetWeb, WriteOnlyWritesTheUsbFilterAtOnce)
{
    COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
    char *pszResult = nullptr;
    // Nobody answers: a call that waited would fail. The user's display image
    // and string of each call replace those of the call before.
    const std::string strImage = m_folders.Temp("face.png"), strUser = Filters() + "/" + AccountName();
    std::string str;
    const std::pair<std::string, const char *> apair[] = {{std::string("first\0image", 11), "Scan to Ann"}, {"second", "Scan to Bob"}};
    for (const auto &[strContent, sz] : apair)
    {
        std::ofstream(strImage, std::ios::binary | std::ios::trunc) << strContent;
        EXPECT_EQ(OS_STS_SUCCESS, osmonitor.FilterSet("usb", "", "true", &pszResult, strImage.c_str(), sz));
        ASSERT_NE(nullptr, pszResult);
        str = pszResult;
        OSMEMFREE(pszResult);
        pszResult = nullptr;
        EXPECT_EQ(strContent, ReadWholeFile(strUser + ".displayimage"));
        EXPECT_EQ(sz, ReadWholeFile(strUser + ".displaystring"));
    }
    EXPECT_EQ(str, ReadWholeFile(Filters() + "/vsimnet.filter"));
    EXPECT_NE(std::string::npos, str.find("<usb>"));
    for (const char *sz : {"<ether>", "<wifi>", "<staticip>", "<validate>", "<compname>", "<usenewpnplist>"})
    {
        EXPECT_EQ(std::string::npos, str.find(sz)) << sz;
    }
    ASSERT_TRUE(NeedTool("xmllint", "libxml2-utils"));
    EXPECT_EQ(0, RunTool("xmllint --noout '" + Filters() + "/vsimnet.filter'"));
    ExpectNoCallFiles();
}

namespace
{
// The scanner service with the network wires on (the static-IP poller, whose
// probe reaches the lock port 5000 of the namespace), a logged-on user and
// the network model's driver libraries; the web API at port 80.
class RunningService
{
public:
    RunningService(const DeviceFolders &a_folders, int a_iWebPort) : m_strSocket(a_folders.Temp("service.sock"))
    {
        std::filesystem::remove(m_strSocket);
        ScopedEnv envMask("VPL_MONITORMASK", "12");
        std::vector<std::string> vecArgs = a_folders.Options();
        vecArgs.insert(vecArgs.end(), {"--monitor", "--control", m_strSocket, "--staticip-port", std::to_string(a_iWebPort)});
        m_pchild = std::make_unique<Child>(std::string(VELLUM_DEVICES_SYSTEM) + "/vtscannerservice/vtscannerservice", vecArgs);
        std::vector<std::string> vecLines;
        m_blReady = m_pchild->WaitReady(&vecLines) && !vecLines.empty() && vecLines.back() == "online";
        if (m_blReady)
        {
            SendDatagram(m_strSocket, "user true 5 operator");
        }
    }
    ~RunningService() { Stop(); }
    bool Ready() const { return m_blReady; }
    // SIGTERM: the exit status.
    int Stop()
    {
        m_pchild->Kill(SIGTERM);
        return m_pchild->Wait();
    }

private:
    std::string m_strSocket;
    std::unique_ptr<Child> m_pchild;
    bool m_blReady = false;
};

// The model's filter naming the simulated scanner at its static address, as a
// pairing's second bounce writes it.
std::string StaticFilter()
{
    return "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<folder>vsimnet</folder>\r\n"
           "\t\t<vtscannerservice>true</vtscannerservice>\r\n\t\t<staticip>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a02</pid>\r\n"
           "\t\t\t<serialnumber>SIM0001</serialnumber>\r\n\t\t\t<ipdns>127.0.0.1</ipdns>\r\n\t\t</staticip>\r\n\t</device>\r\n</devicelist>\r\n";
}

// The pairing id the tests give: 7F0O000l is 127.0.0.1 (O read as 0, l as 1).
const char s_szToken[] = "7F0O000l";

// The scanner's answers to a pairing and what the service and FilterSet make of them.
struct PairingAnswer
{
    const char *szWhat;
    const char *szScannerPairing; // the pairing id the scanner expects
    const char *szOwner;          // another computer holding the scanner, or none
    const char *szFault;          // the scanner's answer to the registration, or none
    const char *szStatus;         // ".pistatus"
    EOSSTS eossts;                // FilterSet's answer
};
const PairingAnswer s_apairinganswer[] = {
    {"paired", s_szToken, nullptr, nullptr, "success", OS_STS_SUCCESS},
    {"busy", s_szToken, nullptr, "429 1 POST api/scanner/event", "busy", OS_STS_BUSY},
    {"a wrong pairing id", "another", nullptr, nullptr, "notowner", OS_STS_NOTOWNER},
    {"held by another computer", s_szToken, "00000000-0000-4000-8000-000000000001", nullptr, "notowner", OS_STS_NOTOWNER},
};

// The peers of a pairing against the running service: the simulated scanner
// at a static address in single-computer mode, the lock-port peer the
// poller's probe reaches and the setup wizard, under which the service's
// channel reads the pairing id.
struct PairingPeers
{
    PairingPeers(const TempDir &a_tempdir, DeviceFolders &a_folders)
        : web(a_tempdir), lockport(LockPortPeer::ECHO), wizard(a_folders, "set_up_wizard")
    {
    }
    void Ready()
    {
        ASSERT_TRUE(web.Ready());
        ASSERT_EQ("ok", web.sim.Cmd("webapi set ETH0_IP_MODE STATIC"));
        ASSERT_EQ("ok", web.sim.Cmd("webapi mode single"));
        ASSERT_TRUE(lockport.Ok());
        ASSERT_GT(wizard.Pid(), 0);
    }
    WebScanner web;
    LockPortPeer lockport;
    NamedProgram wizard;
};

// The scanner made to give one of the answers, its registrations forgotten.
void ScannerAnswers(WebScanner &a_web, const PairingAnswer &a_answer)
{
    ASSERT_EQ("ok", a_web.sim.Cmd("webapi clear"));
    ASSERT_EQ("ok", a_web.sim.Cmd(std::string("webapi pairing ") + a_answer.szScannerPairing));
    if (a_answer.szOwner)
    {
        ASSERT_EQ("ok", a_web.sim.Cmd(std::string("webapi owner ") + a_answer.szOwner));
    }
    if (a_answer.szFault)
    {
        ASSERT_EQ("ok", a_web.sim.Cmd(std::string("webapi fail ") + a_answer.szFault));
    }
}

// The registration that carried the pairing id, when the scanner took it.
void ExpectPairingPosted(WebScanner &a_web, const PairingAnswer &a_answer)
{
    if (!a_answer.szOwner && !a_answer.szFault)
    {
        const std::string strPost = a_web.sim.Cmd("webapi lastpost");
        EXPECT_NE(std::string::npos, strPost.find(std::string("\"PairingId\":\"") + s_szToken + "\"")) << strPost;
    }
}
} // namespace

// The service's side of a pairing, from a filter already in place: the
// static-IP poller admits the scanner, the model's list names it, the cache's
// event library opens the web API channel, which reads ".pi" while the setup
// wizard runs and the filter is being set, posts the pairing id and writes the
// scanner's answer to ".pistatus".
TEST_F(FilterSetWeb, TheServicesChannelPostsThePairingIdAndWritesTheAnswer)
{
    ENTER_PRIVATE_NETWORK();
    PairingPeers peers(m_tempdirSim, m_folders);
    ASSERT_NO_FATAL_FAILURE(peers.Ready());
    WebScanner &web = peers.web;
    for (const PairingAnswer &r : s_apairinganswer)
    {
        SCOPED_TRACE(r.szWhat);
        ASSERT_NO_FATAL_FAILURE(ScannerAnswers(web, r));
        for (const char *sz : {".pistatus", ".pi", ".pifilterset"})
        {
            std::filesystem::remove(Filters() + "/vsimnet" + sz);
        }
        WriteText(Filters() + "/vsimnet.filter", StaticFilter());
        WriteText(Filters() + "/vsimnet.pifilterset", "");
        WriteText(Filters() + "/vsimnet.pi", s_szToken);
        RunningService service(m_folders, 80);
        ASSERT_TRUE(service.Ready());
        ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Lists() + "/vsimnet.pnp.list").find("SIM0001") != std::string::npos; }))
            << "the poller admits the scanner";
        ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Filters() + "/vsimnet.pistatus").size() > 1; }));
        EXPECT_EQ(r.szStatus, ReadWholeFile(Filters() + "/vsimnet.pistatus"));
        ExpectPairingPosted(web, r);
        EXPECT_EQ(0, service.Stop());
    }
}

// A pairing answered by the running service: the first bounce empties the
// model's list, the scanner's settings are read at the address the
// hexadecimal token names, the second bounce's static-IP entry is admitted by
// the service's poller, and the service's web API channel posts the pairing
// id; the scanner's answer comes back through ".pistatus".
TEST_F(FilterSetWeb, PairingIsAnsweredByTheRunningService)
{
    ENTER_PRIVATE_NETWORK();
    // The service's answers take the waits their full length may need.
    OsMonitorSetWaits(nullptr);
    PairingPeers peers(m_tempdirSim, m_folders);
    ASSERT_NO_FATAL_FAILURE(peers.Ready());
    WebScanner &web = peers.web;
    RunningService service(m_folders, 80);
    ASSERT_TRUE(service.Ready());
    for (const PairingAnswer &r : s_apairinganswer)
    {
        SCOPED_TRACE(r.szWhat);
        ASSERT_NO_FATAL_FAILURE(ScannerAnswers(web, r));
        COsMonitor osmonitor(OS_MONITORMODE_SNAPSHOT, s_szNetFilter, nullptr, nullptr, nullptr, 0, nullptr, 0, 0, 0);
        ASSERT_TRUE(osmonitor.IsBuilt());
        char *pszResult = nullptr;
        LogCapture logcapture(5);
        EXPECT_EQ(r.eossts, osmonitor.FilterSet("pair", s_szToken, "", &pszResult, nullptr, nullptr));
        ASSERT_NE(nullptr, pszResult) << "the model's list is handed back, busy or not";
        EXPECT_NE(std::string::npos, std::string(pszResult).find("SIM0001"));
        OSMEMFREE(pszResult);
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: HttpRequest(GET,http://127.0.0.1/api/config/settings,"));
        EXPECT_TRUE(logcapture.Contains("event>>> COsMonitor::FilterSet: match found...<127.0.0.1>"));
        EXPECT_TRUE(logcapture.Contains(std::string("event>>> COsMonitor::FilterSet: .pistatus read ") + Filters() + "/vsimnet.pistatus: <" + r.szStatus + ">"));
        const std::string strFilter = ReadWholeFile(Filters() + "/vsimnet.filter");
        EXPECT_NE(std::string::npos, strFilter.find("<staticip>")) << strFilter;
        ExpectPairingPosted(web, r);
        ExpectNoCallFiles();
    }
    EXPECT_EQ(0, service.Stop());
}
