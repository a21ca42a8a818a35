// Tests of the log collector link and the collector: in this process and with
// the collector program, on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_coslogcollector.h"
#include "testutil.h"

namespace
{

const uint32_t kAllLevels = 1;

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// A rendezvous folder and a log folder of the test's own, on a free port.
struct CollectorSetup
{
    TempDir tempdirRendezvous;
    TempDir tempdirLogs;
    ScopedEnv scopedenvDir{"VPL_LOGCOLLECTORDIR", tempdirRendezvous.Path().c_str()};
    ScopedEnv scopedenvPort{"VPL_LOGCOLLECTORPORT", "0"};
    ScopedEnv scopedenvDirs{"VPL_LOGCOLLECTORDIRS", tempdirLogs.Path().c_str()};
    std::string Rendezvous() const { return tempdirRendezvous.File("logcollector.txt"); }
    std::string Log(const std::string &a_str) const { return tempdirLogs.File(a_str); }
};

void Send(COsLogCollector &a_oslogcollector, const std::string &a_strPath, const std::string &a_strLine)
{
    EXPECT_TRUE(a_oslogcollector.Write(a_strPath.c_str(), a_strLine.c_str(), a_strLine.size()));
}

TEST(OsLogCollector, NoCollectorAndStaleRendezvous)
{
    CollectorSetup setup;
    COsLogCollector oslogcollector(setup.Log("a.log").c_str());
    EXPECT_EQ(oslogcollector.Start(), OS_STS_FAILURE);
    EXPECT_FALSE(oslogcollector.Write("x", "line\r\n", 6));
    // A file left by a collector that ended: nobody holds its lock.
    ASSERT_EQ(RunShell("printf ' <log><ip>127.0.0.1</ip><port>1</port><log>' > '" + setup.Rendezvous() + "'"), 0);
    EXPECT_FALSE(oslogcollector.IsRunning());
    EXPECT_EQ(oslogcollector.Start(), OS_STS_BUSY);
    EXPECT_NE(access(setup.Rendezvous().c_str(), F_OK), 0);
    EXPECT_STREQ(oslogcollector.Show(true), "notavailable");
}

TEST(OsLogCollector, TwoClientsAppendToTheirFiles)
{
    CollectorSetup setup;
    LogCapture log(kAllLevels);
    COsLogCollector oslogcollectorServer(nullptr);
    ASSERT_EQ(oslogcollectorServer.Start(), OS_STS_SUCCESS);
    EXPECT_EQ(oslogcollectorServer.Start(), OS_STS_SUCCESS);
    EXPECT_TRUE(oslogcollectorServer.IsRunning());
    EXPECT_STREQ(oslogcollectorServer.Show(true), "success");
    struct stat statFile;
    ASSERT_EQ(stat(setup.Rendezvous().c_str(), &statFile), 0);
    EXPECT_EQ(statFile.st_mode & 0777, 0644u);
    {
        COsLogCollector oslogcollectorOther(nullptr);
        EXPECT_EQ(oslogcollectorOther.Start(), OS_STS_BUSY);
        EXPECT_STREQ(oslogcollectorOther.Show(true), "notowner");
    }
    const std::string strShared = setup.Log("shared.log"), strOwn = setup.Log("own.log"), strQuiet = setup.Log("quiet.log");
    {
        COsLogCollector oslogcollectorA(strShared.c_str()), oslogcollectorB(strShared.c_str()), oslogcollectorC(strOwn.c_str());
        COsLogCollector oslogcollectorQuiet(strQuiet.c_str());
        ASSERT_EQ(oslogcollectorA.Start(), OS_STS_SUCCESS);
        ASSERT_EQ(oslogcollectorB.Start(), OS_STS_SUCCESS);
        ASSERT_EQ(oslogcollectorC.Start(), OS_STS_SUCCESS);
        ASSERT_EQ(oslogcollectorQuiet.Start(), OS_STS_SUCCESS);
        Send(oslogcollectorA, strShared, "a1\r\n");
        Send(oslogcollectorB, strShared, "b1\r\n");
        Send(oslogcollectorC, strOwn, "c1\r\nc2\r\n");
        // Only the header: the link stops right after it.
        std::string strEmpty;
        oslogcollectorQuiet.Write(strQuiet.c_str(), "", 0);
    }
    // Each client ended with its zero byte and a graceful close: the files are complete.
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strShared).size() == 8 && ReadWholeFile(strOwn).size() == 8; }));
    const std::string strSharedText = ReadWholeFile(strShared);
    EXPECT_TRUE((strSharedText == "a1\r\nb1\r\n") || (strSharedText == "b1\r\na1\r\n")) << strSharedText;
    EXPECT_EQ(ReadWholeFile(strOwn), "c1\r\nc2\r\n");
    EXPECT_EQ(ReadWholeFile(strQuiet), "");
    EXPECT_EQ(strSharedText.find('\0'), std::string::npos);
    oslogcollectorServer.Stop();
    EXPECT_NE(access(setup.Rendezvous().c_str(), F_OK), 0);
}

// Many clients naming one new file at once: whichever creates it, the others
// open it as it is, and every line arrives.
TEST(OsLogCollector, ClientsThatNameOneNewFileAtOnceAllWriteToIt)
{
    CollectorSetup setup;
    COsLogCollector oslogcollectorServer(nullptr);
    ASSERT_EQ(oslogcollectorServer.Start(), OS_STS_SUCCESS);
    const int iClients = 24;
    for (int iRound = 0; iRound < 4; iRound++)
    {
        SCOPED_TRACE(iRound);
        const std::string strLog = setup.Log("new" + std::to_string(iRound) + ".log");
        std::vector<std::unique_ptr<COsLogCollector>> vecposlogcollector;
        for (int i = 0; i < iClients; i++)
        {
            vecposlogcollector.emplace_back(new COsLogCollector(strLog.c_str()));
            ASSERT_EQ(vecposlogcollector.back()->Start(), OS_STS_SUCCESS);
        }
        for (int i = 0; i < iClients; i++)
        {
            Send(*vecposlogcollector[i], strLog, "line" + std::to_string(100 + i) + "\r\n");
        }
        vecposlogcollector.clear();
        ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strLog).size() == (size_t)iClients * 9; })) << ReadWholeFile(strLog);
        const std::string strText = ReadWholeFile(strLog);
        for (int i = 0; i < iClients; i++)
        {
            EXPECT_NE(strText.find("line" + std::to_string(100 + i) + "\r\n"), std::string::npos) << i;
        }
    }
    oslogcollectorServer.Stop();
}

TEST(OsLogCollector, RefusedLogFiles)
{
    CollectorSetup setup;
    TempDir tempdirElsewhere;
    ASSERT_EQ(symlink(tempdirElsewhere.File("target.log").c_str(), setup.Log("link.log").c_str()), 0);
    ASSERT_EQ(mkdir(setup.Log("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(tempdirElsewhere.Path().c_str(), setup.Log("linkdir").c_str()), 0);
    struct Case
    {
        std::string strPath;
        const char *szReason;
    } acase[] = {{tempdirElsewhere.File("outside.log"), "not under the log folders"},
                 {setup.Log("sub/../../escape.log"), "the path leads elsewhere"},
                 {setup.Log("link.log"), "not a regular file the user may write"},
                 {setup.Log("linkdir/x.log"), "reached through a link"},
                 {setup.Log("missing/x.log"), "the folder is missing"}};
    LogCapture log(kAllLevels);
    COsLogCollector oslogcollectorServer(nullptr);
    ASSERT_EQ(oslogcollectorServer.Start(), OS_STS_SUCCESS);
    for (const auto &c : acase)
    {
        // The client runs in a process of its own: a link suspends its own
        // process's log while it starts and stops.
        const pid_t pid = fork();
        if (pid == 0)
        {
            COsLogCollector oslogcollector(c.strPath.c_str());
            if (oslogcollector.Start() != OS_STS_SUCCESS)
            {
                _exit(2);
            }
            oslogcollector.Write(c.strPath.c_str(), "x\r\n", 3);
            oslogcollector.Stop();
            _exit(0);
        }
        int iStatus = -1;
        ASSERT_TRUE(ReapWithin(pid, &iStatus)) << c.strPath;
        ASSERT_TRUE(WIFEXITED(iStatus) && (WEXITSTATUS(iStatus) == 0));
        ASSERT_TRUE(WaitFor([&] { return log.Contains("logcollector>>> refused <" + c.strPath + ">"); })) << c.strPath;
        EXPECT_TRUE(log.Contains(c.szReason)) << c.szReason;
    }
    EXPECT_TRUE(ListFolder(tempdirElsewhere.Path()).empty());
    EXPECT_EQ(ReadWholeFile(setup.Log("link.log")), "");
}

TEST(OsLogCollector, ClientTrustsOnlyASafeRendezvous)
{
    CollectorSetup setup;
    struct Case
    {
        const char *szName;
        const char *szText;
        mode_t mode;
    } acase[] = {{"writable by others", " <log><ip>127.0.0.1</ip><port>9</port><log>", 0666},
                 {"not a loopback address", " <log><ip>10.1.2.3</ip><port>9</port><log>", 0644}};
    for (const auto &c : acase)
    {
        // A lock holder of our own stands in for a running collector.
        const int iFd = open(setup.Rendezvous().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(iFd, 0);
        ASSERT_EQ(write(iFd, c.szText, strlen(c.szText)), (ssize_t)strlen(c.szText));
        fchmod(iFd, c.mode);
        struct flock flockByte = {};
        flockByte.l_type = F_WRLCK;
        flockByte.l_len = 1;
        ASSERT_EQ(fcntl(iFd, F_OFD_SETLK, &flockByte), 0);
        COsLogCollector oslogcollector(setup.Log("x.log").c_str());
        EXPECT_EQ(oslogcollector.Start(), OS_STS_FAILURE) << c.szName;
        // The file is neither removed nor followed.
        EXPECT_EQ(access(setup.Rendezvous().c_str(), F_OK), 0);
        close(iFd);
        unlink(setup.Rendezvous().c_str());
    }
}

TEST(OsLogCollector, TheLogSendsItsLinesThroughTheProgram)
{
    CollectorSetup setup;
    TempDir tempdirData;
    ScopedEnv scopedenvAppData("VPL_APPDATADIR", tempdirData.Path().c_str());
    // The collector program, until its input ends.
    ChildProgram childprogram(VELLUM_LOGCOLLECTOR, {});
    ASSERT_GT(childprogram.Pid(), 0);
    COsLogCollector oslogcollectorProbe(nullptr);
    ASSERT_TRUE(WaitFor([&] { return oslogcollectorProbe.IsRunning(); }));
    const std::string strLog = setup.Log("vellum.log");
    {
        COsLog oslog("collected", strLog.c_str(), kAllLevels, nullptr);
        COsLog *poslogPrevious = g_poslog;
        g_poslog = &oslog;
        OSLOG(1, "through the collector");
        g_poslog = poslogPrevious;
    }
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(strLog).find("through the collector") != std::string::npos; }));
    childprogram.CloseInput();
    EXPECT_EQ(childprogram.Wait(), 0);
    EXPECT_FALSE(oslogcollectorProbe.IsRunning());
}

} // namespace
