// Tests of the program as people run it: each refusal of the command line as
// a process of its own (exit status, standard error, log), the exit codes of
// the start-up and of a batch's validation, the single running instance, the
// unattended run of a folder of unprocessed images (its TIFFs checked by
// checkit_tiff and their pixels against the queue's own processing), the
// uninstall clean-up, the first failure of several threads, and a run killed
// in the middle of its batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <regex>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "os_coscfg.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "apptestutil.h"
#include "finalnames.h"
#include "testmount.h"
#include "testutil.h"
#include "xmlsettings.h"

extern char **environ;

struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

using namespace apptest;

namespace
{

bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

void MakeFolders(const std::string &a_strPath)
{
    RunShell("mkdir -p " + ShellQuote(a_strPath));
}

const std::regex s_regexFinal("img[0-9]{8}T[0-9]{6}_[0-9]{9}[AB]?\\.tif");

std::vector<std::string> FinalFiles(const std::string &a_strFolder)
{
    std::vector<std::string> vec;
    for (const std::string &str : ListFolder(a_strFolder))
    {
        if (std::regex_match(str, s_regexFinal))
        {
            vec.push_back(str);
        }
    }
    return vec;
}

// The final names a folder takes while a run goes on, seen as they come.
class FinalNameWatch
{
public:
    explicit FinalNameWatch(const std::string &a_strFolder)
    {
        m_iNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_iNotify >= 0 && inotify_add_watch(m_iNotify, a_strFolder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        {
            close(m_iNotify);
            m_iNotify = -1;
        }
    }
    ~FinalNameWatch()
    {
        if (m_iNotify >= 0)
        {
            close(m_iNotify);
        }
    }
    bool Watching() const { return m_iNotify >= 0; }
    // The final names seen once a_iCount have come or the run a_pid has
    // ended (the run is not reaped): a run that ends or stalls before them
    // fails its test instead of leaving it waiting.
    int WaitForFinal(pid_t a_pid, int a_iCount)
    {
        char achBuffer[8192];
        ::WaitFor([&] {
            ssize_t ssize;
            while ((ssize = read(m_iNotify, achBuffer, sizeof(achBuffer))) > 0)
            {
                for (char *pch = achBuffer; pch < achBuffer + ssize;)
                {
                    const struct inotify_event *pevent = (const struct inotify_event *)pch;
                    if (pevent->len && std::regex_match(std::string(pevent->name), s_regexFinal))
                    {
                        m_iFinal++;
                    }
                    pch += sizeof(struct inotify_event) + pevent->len;
                }
            }
            siginfo_t siginfo{};
            const bool blEnded = waitid(P_PID, (id_t)a_pid, &siginfo, WEXITED | WNOHANG | WNOWAIT) != 0 || siginfo.si_pid != 0;
            return m_iFinal >= a_iCount || blEnded;
        });
        return m_iFinal;
    }

private:
    int m_iNotify = -1;
    int m_iFinal = 0;
};

// ---------------------------------------------------------------------------
// The program's world: one user's folders, configuration and runs.

// How a run is started beyond its arguments and environment: as a shell or
// a session manager starts it.
struct Launch
{
    // A command the program is started through, which ends by running it
    // (nohup, or a shell's "exec"); the program's path and arguments follow.
    std::vector<std::string> vecPrefix;
    // A signal that is already waiting when the program starts (sent to it
    // while blocked, before it was run).
    int iPending = 0;
    // Standard output and error go to a pipe whose reader has gone (as in
    // "vellum ... 2>&1 | head -1" once head has ended): every write to them
    // fails.
    bool blOutputToClosedPipe = false;
};

// A signal that ends the program early: waiting when it starts
// (blPending), or sent once it has read its command line.
struct EarlySignal
{
    const char *szName;
    int iSignal;
    bool blPending;
};

struct RunResult
{
    int iStatus = -1;
    bool blKilled = false;
    std::string strStderr;
    std::string strLog;
};

class ProgramWorld
{
public:
    ProgramWorld()
    {
        for (const char *sz : {"home", "data", "config", "state", "cache", "appdata", "logs", "run"})
        {
            MakeFolders(m_tempdir.File(sz));
        }
        chmod(m_tempdir.File("run").c_str(), 0700);
    }
    const TempDir &Dir() const { return m_tempdir; }
    std::string File(const std::string &a_str) const { return m_tempdir.File(a_str); }

    // The program's own configuration, as an installation's "const.ini" gives it.
    void SetIdentity(const std::map<std::string, std::string> &a_map)
    {
        const std::string strFolder = m_tempdir.File("appdata/vpl_vexor/vellum/vellum");
        MakeFolders(strFolder);
        std::ofstream ofs(strFolder + "/const.ini", std::ios::trunc);
        ofs << "[dsIdentity]\n";
        for (const auto &pair : a_map)
        {
            ofs << pair.first << "=" << pair.second << "\n";
        }
    }
    // The configuration package of a scanner's serial number.
    void AddPackage(const std::string &a_strSerial)
    {
        const std::string strFolder = m_tempdir.File("appdata/vpl_vexor/vellum_files/packages");
        MakeFolders(strFolder);
        std::ofstream(strFolder + "/" + a_strSerial + ".sn.vxp") << "package";
    }
    // The temporary images folder, the batch dialog's default destination.
    std::string TempImagesFolder() const { return m_tempdir.File("data/vpl_vexor/folio_images"); }

    std::vector<std::string> Environment(const std::string &a_strLogDir, const std::vector<std::string> &a_vecExtra) const
    {
        std::vector<std::string> vec = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                        "HOME=" + m_tempdir.File("home"),
                                        "XDG_DATA_HOME=" + m_tempdir.File("data"),
                                        "XDG_CONFIG_HOME=" + m_tempdir.File("config"),
                                        "XDG_STATE_HOME=" + m_tempdir.File("state"),
                                        "XDG_CACHE_HOME=" + m_tempdir.File("cache"),
                                        "XDG_RUNTIME_DIR=" + m_tempdir.File("run"),
                                        "VPL_APPDATADIR=" + m_tempdir.File("appdata"),
                                        "VPL_LOGDIR=" + a_strLogDir,
                                        "QT_QPA_PLATFORM=offscreen"};
        // The sanitizers' switches of the test run go to the program too.
        for (const char *sz : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        {
            if (getenv(sz))
            {
                vec.push_back(std::string(sz) + "=" + getenv(sz));
            }
        }
        // An extra "NAME=value" replaces the entry of that name; a bare "NAME"
        // removes it.
        for (const std::string &strExtra : a_vecExtra)
        {
            const std::string strName = strExtra.substr(0, strExtra.find('=')) + "=";
            vec.erase(std::remove_if(vec.begin(), vec.end(), [&](const std::string &str) { return str.compare(0, strName.size(), strName) == 0; }),
                      vec.end());
            if (strExtra.find('=') != std::string::npos)
            {
                vec.push_back(strExtra);
            }
        }
        return vec;
    }

    // Starts the program; its standard error goes to a file of the run.
    pid_t Start(const std::vector<std::string> &a_vecArgs, const std::vector<std::string> &a_vecEnv, std::string *a_pstrLogDir,
                std::string *a_pstrStderr, const Launch &a_launch = {})
    {
        const int iRun = m_iRuns++;
        *a_pstrLogDir = m_tempdir.File("logs/run" + std::to_string(iRun));
        *a_pstrStderr = m_tempdir.File("logs/stderr" + std::to_string(iRun));
        MakeFolders(*a_pstrLogDir);
        const std::vector<std::string> vecEnv = Environment(*a_pstrLogDir, a_vecEnv);
        std::vector<std::string> vecArgs = a_launch.vecPrefix;
        vecArgs.push_back(VELLUM_PROGRAM);
        vecArgs.insert(vecArgs.end(), a_vecArgs.begin(), a_vecArgs.end());
        if (!RunMayStart(CommandLine(vecArgs)))
        {
            return -1;
        }
        std::vector<char *> vecArgv;
        for (const std::string &str : vecArgs)
        {
            vecArgv.push_back((char *)str.c_str());
        }
        vecArgv.push_back(nullptr);
        std::vector<char *> vecEnvp;
        for (const std::string &str : vecEnv)
        {
            vecEnvp.push_back((char *)str.c_str());
        }
        vecEnvp.push_back(nullptr);
        const std::string strStderr = *a_pstrStderr;
        // The reader is gone before the program starts.
        int aiPipe[2] = {-1, -1};
        if (a_launch.blOutputToClosedPipe)
        {
            if (pipe2(aiPipe, O_CLOEXEC) != 0)
            {
                return -1;
            }
            close(aiPipe[0]);
        }
        pid_t pid = fork();
        if (pid == 0)
        {
            int iFd = open(strStderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int iNull = open("/dev/null", O_RDWR);
            if (iFd >= 0)
            {
                dup2(iFd, 2);
            }
            if (iNull >= 0)
            {
                dup2(iNull, 0);
                dup2(iNull, 1);
            }
            if (aiPipe[1] >= 0)
            {
                dup2(aiPipe[1], 1);
                dup2(aiPipe[1], 2);
            }
            // The actions and the mask a login shell gives its commands,
            // whatever the test runner was started with (a background job of
            // a script has SIGINT ignored).
            for (const int iSignal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
            {
                signal(iSignal, SIG_DFL);
            }
            sigset_t sigset;
            sigemptyset(&sigset);
            if (a_launch.iPending)
            {
                sigaddset(&sigset, a_launch.iPending);
            }
            sigprocmask(SIG_SETMASK, &sigset, nullptr);
            if (a_launch.iPending)
            {
                kill(getpid(), a_launch.iPending);
            }
            execve(vecArgv[0], vecArgv.data(), vecEnvp.data());
            _exit(127);
        }
        if (aiPipe[1] >= 0)
        {
            close(aiPipe[1]);
        }
        if (pid > 0)
        {
            m_mapCommand[pid] = CommandLine(vecArgs);
        }
        return pid;
    }

    // The run's end, within kRunLimitS: a run that has not ended then is
    // killed and fails the test with its command line.
    RunResult Wait(pid_t a_pid, const std::string &a_strLogDir, const std::string &a_strStderr)
    {
        RunResult runresult;
        int iStatus = 0;
        if (a_pid <= 0)
        {
            ADD_FAILURE() << "the program was not started";
        }
        else if (!ReapWithin(a_pid, &iStatus, kRunLimitS))
        {
            RunHung(m_mapCommand[a_pid]);
        }
        m_mapCommand.erase(a_pid);
        runresult.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
        runresult.blKilled = WIFSIGNALED(iStatus);
        runresult.strStderr = ReadWholeFile(a_strStderr);
        runresult.strLog = LogText(a_strLogDir);
        return runresult;
    }

    RunResult Run(const std::vector<std::string> &a_vecArgs, const std::vector<std::string> &a_vecEnv = {})
    {
        std::string strLogDir;
        std::string strStderr;
        const pid_t pid = Start(a_vecArgs, a_vecEnv, &strLogDir, &strStderr);
        return Wait(pid, strLogDir, strStderr);
    }

    // Runs the program ended by a_iSignal: waiting when it starts
    // (a_blPending), or sent once it has read its command line, before its
    // window is up.
    RunResult RunSignalled(const std::vector<std::string> &a_vecArgs, int a_iSignal, bool a_blPending)
    {
        std::string strLogDir;
        std::string strStderr;
        Launch launch;
        launch.iPending = a_blPending ? a_iSignal : 0;
        const pid_t pid = Start(a_vecArgs, {}, &strLogDir, &strStderr, launch);
        EXPECT_GT(pid, 0);
        if (pid <= 0)
        {
            return RunResult{};
        }
        if (!a_blPending)
        {
            EXPECT_TRUE(::WaitFor([&] { return LogText(strLogDir).find("CheckCommandLine: ") != std::string::npos; }));
            kill(pid, a_iSignal);
        }
        return Wait(pid, strLogDir, strStderr);
    }

    // The text of the run's log file ("vellum.log" in its log folder).
    static std::string LogText(const std::string &a_strLogDir)
    {
        std::string str;
        for (const std::string &strRun : ListFolder(a_strLogDir))
        {
            str += ReadWholeFile(a_strLogDir + "/" + strRun + "/vellum.log");
        }
        return str;
    }

private:
    TempDir m_tempdir;
    int m_iRuns = 0;
    // The command line of each run not yet waited for, to name one that hangs.
    std::map<pid_t, std::string> m_mapCommand;
};

const std::map<std::string, std::string> s_mapAllowAll = {{"AllowBatchSource", "1"}, {"AllowAdobeRGB", "1"}, {"AllowCompressed", "1"}};

class AppTest : public ::testing::Test
{
protected:
    // A folder of unprocessed images made once for the whole program.
    static const std::string &Unprocessed(int a_iImages)
    {
        static std::map<int, std::string> s_map;
        static TempDir s_tempdir;
        auto it = s_map.find(a_iImages);
        if (it != s_map.end())
        {
            return it->second;
        }
        const std::string strFolder = s_tempdir.File("unprocessed" + std::to_string(a_iImages));
        QueueWorld queueworld;
        queueworld.Batch(strFolder, a_iImages, "", false);
        return s_map[a_iImages] = strFolder;
    }

    // A copy of a folder of two unprocessed images, named a_strName, whose
    // first image is empty; *a_pstrFirst, that image's name. Empty when it
    // could not be made.
    std::string UnprocessedWithEmptyFirst(const std::string &a_strName, std::string *a_pstrFirst)
    {
        const std::string strFolder = m_world.File(a_strName);
        if (RunShell("cp -r " + ShellQuote(Unprocessed(2)) + " " + ShellQuote(strFolder)) != 0)
        {
            return "";
        }
        const std::string strList = ReadWholeFile(strFolder + "/_files.txt");
        *a_pstrFirst = strList.substr(0, strList.find("\r\n"));
        if (a_pstrFirst->empty() || truncate((strFolder + "/" + *a_pstrFirst).c_str(), 0) != 0)
        {
            return "";
        }
        return strFolder;
    }

    // A folder path of exactly a_sizetBytes bytes under a_strBase, in
    // folders of at most 200 bytes; not made.
    static std::string LongFolder(const std::string &a_strBase, size_t a_sizetBytes)
    {
        std::string str = a_strBase;
        while (str.size() < a_sizetBytes)
        {
            str += "/" + std::string(std::min<size_t>(200, a_sizetBytes - str.size() - 1), 'd');
        }
        return str;
    }

    void AllowAll()
    {
        m_world.SetIdentity(s_mapAllowAll);
        m_world.AddPackage("SN1");
    }

    // An interactive start whose window is up; 0 when it never came up.
    pid_t StartInteractive(std::string *a_pstrLogDir, std::string *a_pstrStderr)
    {
        const pid_t pid = m_world.Start({}, {}, a_pstrLogDir, a_pstrStderr);
        if (pid <= 0)
        {
            return 0;
        }
        if (!WaitFor([&] { return ProgramWorld::LogText(*a_pstrLogDir).find(">>> CVellumDlg::OnInitDialog done...") != std::string::npos; }))
        {
            ADD_FAILURE() << ReadWholeFile(*a_pstrStderr);
            kill(pid, SIGKILL);
            m_world.Wait(pid, *a_pstrLogDir, *a_pstrStderr);
            return 0;
        }
        return pid;
    }

    ProgramWorld m_world;
};
} // namespace

// ---------------------------------------------------------------------------

// Each refusal of the command line, and each refusal of the unattended batch,
// in a process of its own.
TEST_F(AppTest, EveryRefusedCommandLineEndsItsOwnProcessWithItsCodeAndLine)
{
    AllowAll();
    const std::string strSource = Unprocessed(2);
    const std::string strDest = m_world.File("out");
    // 395 bytes in folders of at most 200.
    const std::string strLong = LongFolder(m_world.File("long"), 395);
    // A whole folder of unprocessed images at a path of 444 bytes, one more
    // than the names of its images' reports leave room for.
    const std::string strLongSource = LongFolder(m_world.File("longsource"), 444);
    ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(strLongSource) + " && cp -r " + ShellQuote(strSource) + "/. " + ShellQuote(strLongSource)), 0);
    const char *szBytes = " bytes of UTF-8 (an ASCII character takes one byte, \"\xc3\xa9\" two, other characters up to four).";
    const std::string strSourceWords = std::string("vellum: Source folder name is too long for the names of its files to be read. It may have at most 443") +
                                       szBytes + "\nvellum: exit code 54 (process status 54)\n";
    const std::string strDestWords = std::string("vellum: Destination folder name is too long for the names of the files to be saved in it. The folder "
                                                 "and the file name prefix together may have at most 397") +
                                     szBytes + "\nvellum: exit code 55 (process status 55)\n";
    struct Case
    {
        std::vector<std::string> vecArgs;
        std::map<std::string, std::string> mapIdentity;
        int iStatus;
        const char *szLine;
        // What standard error says in its place, when it says the window's
        // message.
        const char *szStderr = nullptr;
    };
    const Case acase[] = {
        {{"-f", "x"}, s_mapAllowAll, 3, "CheckCommandLine: -f not supported"},
        {{"-f", "x", "-sf", strSource}, s_mapAllowAll, 3, "CheckCommandLine: incompatible settings"},
        {{"-df", strDest, "-sf"}, s_mapAllowAll, 3, "CheckCommandLine: no data given for -sf"},
        {{"-sf", std::string(512, 'a')}, s_mapAllowAll, 3, "CheckCommandLine: no room for data for -sf"},
        {{"-sf", strSource, "-fs", "0"}, s_mapAllowAll, 3, "CheckCommandLine: data out of range for -fs"},
        {{"-sf", strSource, "-fs", "1000000000"}, s_mapAllowAll, 3, "CheckCommandLine: data out of range for -fs"},
        {{"-ui"}, s_mapAllowAll, 3, "CheckCommandLine: no data given for -ui"},
        {{"-sf", "\"" + strSource}, s_mapAllowAll, 3, "cannot be passed"},
        {{"-sf", strSource, "-df", strDest}, {}, 5, "settings: unproccessed images is not supported"},
        // Outputs the configuration does not offer are refused, not dropped
        // or taken anyway.
        {{"-sf", strSource, "-df", strDest, "-oa"}, {{"AllowBatchSource", "1"}}, 5, "settings: Adobe RGB output (-oa) is not allowed"},
        {{"-sf", strSource, "-df", strDest, "-oc"}, {{"AllowBatchSource", "1"}}, 5, "settings: compressed output (-oc) is not allowed"},
        {{"-sf", m_world.File("nowhere"), "-df", strDest}, s_mapAllowAll, 54, "source folder does not exists"},
        // A source folder the batch could not read every name in is refused
        // before anything is read, in the words of the window's message.
        {{"-sf", strLongSource, "-df", strDest}, s_mapAllowAll, 54, "source folder too long for the names of its files", strSourceWords.c_str()},
        {{"-oa"}, s_mapAllowAll, 54, "source folder does not exists"},
        {{"-wm"}, s_mapAllowAll, 54, "source folder does not exists"},
        {{"-sf", strSource}, s_mapAllowAll, 55, "no destination folder provided"},
        // A destination too long for the names of its files (with "img", 395
        // bytes) is refused before anything is made, in the message's words.
        {{"-sf", strSource, "-df", strLong}, s_mapAllowAll, 55, "destination folder too long", strDestWords.c_str()},
        {{"-sf", strSource, "-df", strDest, "-fp", "a/b"}, s_mapAllowAll, 56, "invalid prefix"},
        {{"-sf", strSource, "-df", strDest, "-fp", std::string(65, 'p')}, s_mapAllowAll, 56, "invalid prefix"},
    };
    for (const Case &c : acase)
    {
        std::string strTrace;
        for (const std::string &str : c.vecArgs)
        {
            strTrace += str.substr(0, 40) + " ";
        }
        SCOPED_TRACE(strTrace);
        m_world.SetIdentity(c.mapIdentity);
        const RunResult runresult = m_world.Run(c.vecArgs);
        EXPECT_EQ(runresult.iStatus, c.iStatus) << runresult.strStderr;
        if (c.szStderr)
        {
            EXPECT_EQ(runresult.strStderr, c.szStderr);
        }
        else
        {
            EXPECT_NE(runresult.strStderr.find(c.szLine), std::string::npos) << runresult.strStderr;
        }
        EXPECT_NE(runresult.strStderr.find("vellum: exit code " + std::to_string(c.iStatus)), std::string::npos) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find(c.szLine), std::string::npos) << c.szLine;
        EXPECT_NE(runresult.strLog.find("Exit code " + std::to_string(c.iStatus)), std::string::npos);
        // Nothing was written.
        EXPECT_FALSE(Exists(strDest) && !ListFolder(strDest).empty());
        EXPECT_FALSE(Exists(m_world.File("long")));
    }
}

// The destination of an unattended run is not remembered: one of more than
// 259 characters, the longest the batch dialog takes, is written to as long
// as the names of its files fit there (with "img", 394 bytes).
TEST_F(AppTest, AnUnattendedRunWritesIntoADestinationTooLongToBeRemembered)
{
    AllowAll();
    const std::string strSource = Unprocessed(2);
    // 394 bytes in folders of at most 200.
    const std::string strLong = LongFolder(m_world.File("long"), 394);
    const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strLong});
    EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
    EXPECT_EQ(FinalFiles(strLong).size(), 2u);
}

// A folder of unprocessed images at the longest path the batch takes, 443
// bytes, is read whole, also when its images' names are the longest a list
// line may have (63 bytes): the names of their reports (the folder, "/", the
// name and ".xml") fit. One byte more is refused (the table above).
TEST_F(AppTest, AFolderOfUnprocessedImagesAtTheLongestPathTakenIsReadWhole)
{
    AllowAll();
    const std::string strSource = LongFolder(m_world.File("longsource"), 443);
    ASSERT_EQ(RunShell("mkdir -p " + ShellQuote(strSource) + " && cp -r " + ShellQuote(Unprocessed(2)) + "/. " + ShellQuote(strSource)), 0);
    std::string strList;
    std::istringstream iss(ReadWholeFile(strSource + "/_files.txt"));
    for (std::string strLine; std::getline(iss, strLine);)
    {
        const std::string strName = strLine.substr(0, strLine.find('\r'));
        const std::string strLongName = std::string(63 - strName.size(), '0') + strName;
        ASSERT_EQ(rename((strSource + "/" + strName).c_str(), (strSource + "/" + strLongName).c_str()), 0);
        ASSERT_EQ(rename((strSource + "/" + strName + ".xml").c_str(), (strSource + "/" + strLongName + ".xml").c_str()), 0);
        strList += strLongName + "\r\n";
    }
    std::ofstream(strSource + "/_files.txt", std::ios::trunc | std::ios::binary) << strList;
    const RunResult runresult = m_world.Run({"-sf", strSource, "-df", m_world.File("out")});
    EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
    EXPECT_EQ(runresult.strStderr, "");
    EXPECT_EQ(FinalFiles(m_world.File("out")).size(), 2u);
}

// An unknown option or a stray word leaves the program interactive; "-ui"
// with an even number cleans nothing and still ends the run.
TEST_F(AppTest, TheUninstallRunKeepsTheScansInTheImagesFolder)
{
    AllowAll();
    const std::string strImages = m_world.TempImagesFolder();
    MakeFolders(strImages + "/batch1");
    std::ofstream(strImages + "/batch1/img20260101T000000_000000001.tif") << "scan";
    std::ofstream(strImages + "/scan.tif") << "scan";
    const std::string strOutside = m_world.File("outside.tif");
    std::ofstream(strOutside) << "outside";
    symlink(strOutside.c_str(), (strImages + "/link.tif").c_str());
    for (const char *szMode : {"2", "1", "1"})
    {
        SCOPED_TRACE(szMode);
        const RunResult runresult = m_world.Run({"-ui", szMode});
        EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find("perform uninstall"), std::string::npos);
        EXPECT_EQ(ReadWholeFile(strImages + "/batch1/img20260101T000000_000000001.tif"), "scan");
        EXPECT_EQ(ReadWholeFile(strImages + "/scan.tif"), "scan");
        EXPECT_EQ(ReadWholeFile(strOutside), "outside");
    }
}

// The end of the session before the uninstall run's clean-up began (waiting
// when the program starts, or sent while it starts up) does not end it
// without the clean-up: the uninstaller takes the run's end for the clean-up
// done. The clean-up runs first, and the run ends as a whole one does.
TEST_F(AppTest, TheEndOfTheSessionBeforeTheUninstallCleanUpLetsItRunFirst)
{
    const EarlySignal acase[] = {
        {"SIGTERM waiting at the start", SIGTERM, true},
        {"SIGINT waiting at the start", SIGINT, true},
        {"SIGTERM during the start-up", SIGTERM, false},
    };
    const std::string strPackage = m_world.File("appdata/vpl_vexor/vellum_files/packages/SN1.sn.vxp");
    for (const EarlySignal &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // What the clean-up removes: the installation's packages.
        AllowAll();
        ASSERT_TRUE(Exists(strPackage));
        const RunResult runresult = m_world.RunSignalled({"-ui", "1"}, c.iSignal, c.blPending);
        EXPECT_FALSE(runresult.blKilled);
        EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr, "");
        EXPECT_NE(runresult.strLog.find("perform uninstall"), std::string::npos);
        EXPECT_NE(runresult.strLog.find("remove: "), std::string::npos);
        EXPECT_FALSE(Exists(strPackage)) << "the clean-up did not run";
        EXPECT_EQ(runresult.strLog.find("Exit code"), std::string::npos);
    }
}

// Started by the uninstaller, the run writes no log unless the uninstaller's
// debugging asks for it.
TEST_F(AppTest, TheUninstallersRunLogsOnlyWhenItsDebuggingAsks)
{
    struct Case
    {
        std::vector<std::string> vecEnv;
        bool blLog;
    };
    const Case acase[] = {
        {{"VPL_UNINSTALL_WIZARD=1"}, false},
        {{"VPL_UNINSTALL_WIZARD=TRUE"}, false},
        {{"VPL_UNINSTALL_WIZARD=1", "VPL_UNINSTALL_APP_DEBUG=1"}, true},
        {{}, true},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.vecEnv.empty() ? "" : c.vecEnv.back());
        const RunResult runresult = m_world.Run({"-ui", "2"}, c.vecEnv);
        EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
        EXPECT_EQ(runresult.strLog.find("perform uninstall") != std::string::npos, c.blLog);
    }
}

// The batch of the test and, where the tree holds it, the sample batch of the
// README.
TEST_F(AppTest, AnUnattendedRunWritesWholeTiffsThatMatchTheQueuesOwnProcessing)
{
    struct Batch
    {
        std::string strSource;
        std::string strSerial;
    };
    std::vector<Batch> vecbatch = {{Unprocessed(6), "SN1"}};
    const std::string strSamples = std::string(VELLUM_SOURCE_ROOT) + "/samples";
    if (Exists(strSamples + "/batch/_files.txt"))
    {
        for (const std::string &str : ListFolder(strSamples + "/packages"))
        {
            if (str.size() > 7 && str.substr(str.size() - 7) == ".sn.vxp")
            {
                vecbatch.push_back({strSamples + "/batch", str.substr(0, str.size() - 7)});
            }
        }
    }
    m_world.SetIdentity(s_mapAllowAll);
    const bool blCheckit = NeedTool("checkit_tiff", "checkit-tiff");
    std::string strConfig;
    RunShell("dpkg -L checkit-tiff 2>/dev/null | grep 'cit_tiff6_baseline_SLUB.cfg$' | head -1", &strConfig);
    while (!strConfig.empty() && strConfig.back() == '\n')
    {
        strConfig.pop_back();
    }
    int iBatch = 0;
    for (const Batch &batch : vecbatch)
    {
        SCOPED_TRACE(batch.strSource);
        m_world.AddPackage(batch.strSerial);
        const std::string strList = ReadWholeFile(batch.strSource + "/_files.txt");
        const size_t sizetImages = (size_t)std::count(strList.begin(), strList.end(), '\n');
        const std::string strDest = m_world.File("out dir " + std::to_string(iBatch++));
        const RunResult runresult = m_world.Run({"-sf", batch.strSource, "-df", strDest, "-oa", "-fp", "img", "-fs", "1", "-wh"});
        ASSERT_EQ(runresult.iStatus, 0) << runresult.strStderr << runresult.strLog.substr(0, 4000);
        EXPECT_TRUE(runresult.strStderr.empty()) << runresult.strStderr;
        const std::vector<std::string> vecFiles = FinalFiles(strDest);
        ASSERT_EQ(vecFiles.size(), sizetImages);
        EXPECT_EQ(ListFolder(strDest).size(), vecFiles.size());
        EXPECT_NE(runresult.strLog.find("------ PPMs: " + std::to_string(sizetImages) + " imgs ---"), std::string::npos);

        // The same folder through the queue of this process: the same pixels.
        QueueWorld queueworld;
        queueworld.AddPackage(batch.strSerial);
        const std::vector<std::string> vecReference = queueworld.Batch(m_world.File("reference" + std::to_string(iBatch)), 0, batch.strSource, true);
        ASSERT_EQ(vecReference.size(), vecFiles.size());
        for (size_t i = 0; i < vecFiles.size(); i++)
        {
            SCOPED_TRACE(vecFiles[i]);
            const std::string strPath = strDest + "/" + vecFiles[i];
            std::string strOut;
            EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strPath) + " 2>&1", &strOut), 0) << strOut;
            EXPECT_NE(strOut.find("ICC Profile"), std::string::npos) << strOut;
            if (blCheckit)
            {
                ASSERT_FALSE(strConfig.empty());
                EXPECT_EQ(RunTool("checkit_tiff -q " + ShellQuote(strConfig) + " " + ShellQuote(strPath) + " 2>&1", &strOut), 0) << strOut;
            }
            std::string strSignature;
            std::string strReferenceSignature;
            EXPECT_EQ(RunTool("identify -format '%#' " + ShellQuote(strPath) + " 2>&1", &strSignature), 0) << strSignature;
            EXPECT_EQ(RunTool("identify -format '%#' " + ShellQuote(vecReference[i]) + " 2>&1", &strReferenceSignature), 0);
            EXPECT_EQ(strSignature, strReferenceSignature);
        }
    }
}

// A compressed run saves the engine's JPEG streams as they are: each says
// the page's resolution (dots an inch in its JFIF segment), which exiftool and
// the system's own reader find, never 1 dot an inch.
TEST_F(AppTest, ACompressedRunsJpegsSayThePagesResolution)
{
    AllowAll();
    const std::string strSource = Unprocessed(4);
    // The pages' resolution, as the scanner's reports give it.
    const std::string strList = ReadWholeFile(strSource + "/_files.txt");
    const std::string strFirst = strList.substr(0, strList.find_first_of("\r\n"));
    const std::string strSourceReport = ReadWholeFile(strSource + "/" + strFirst + ".xml");
    const size_t sizetDpi = strSourceReport.find("<imageresolutionx>");
    ASSERT_NE(sizetDpi, std::string::npos) << strFirst << ": " << strSourceReport;
    const int iDpi = atoi(strSourceReport.c_str() + sizetDpi + strlen("<imageresolutionx>"));
    ASSERT_GT(iDpi, 1);
    const std::string strDest = m_world.File("compressed");
    const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strDest, "-oa", "-oc", "-fp", "img", "-fs", "1", "-wh"});
    ASSERT_EQ(runresult.iStatus, 0) << runresult.strStderr << runresult.strLog.substr(0, 4000);
    // Only the final JPEGs: nothing else is left.
    const std::vector<std::string> vecFiles = ListFolder(strDest);
    ASSERT_EQ(vecFiles.size(), 4u);
    const bool blExiftool = NeedTool("exiftool", "libimage-exiftool-perl");
    for (const std::string &strFile : vecFiles)
    {
        SCOPED_TRACE(strFile);
        const std::string strPath = strDest + "/" + strFile;
        ASSERT_TRUE(std::regex_match(strFile, std::regex("img[0-9]{8}T[0-9]{6}_[0-9]{9}[AB]?\\.jpg")));
        const std::string strBytes = ReadWholeFile(strPath);
        ASSERT_GT(strBytes.size(), 20u);
        const auto fnByte = [&](size_t a_sizet) { return (int)(uint8_t)strBytes[a_sizet]; };
        ASSERT_EQ(strBytes.substr(6, 5), std::string("JFIF", 5));
        EXPECT_EQ(fnByte(13), 1);
        EXPECT_EQ((fnByte(14) << 8) | fnByte(15), iDpi);
        EXPECT_EQ((fnByte(16) << 8) | fnByte(17), iDpi);
        if (blExiftool)
        {
            std::string strOut;
            EXPECT_EQ(RunTool("exiftool -s -s -s -ResolutionUnit -XResolution -YResolution " + ShellQuote(strPath) + " 2>&1", &strOut), 0) << strOut;
            EXPECT_EQ(strOut, "inches\n" + std::to_string(iDpi) + "\n" + std::to_string(iDpi) + "\n");
        }
        COsImage osimage;
        char szReport[4096];
        ASSERT_EQ(osimage.Open(strPath.c_str(), szReport, sizeof(szReport), nullptr), OS_STS_SUCCESS);
        EXPECT_NE(strstr(szReport, ("<imageresolutionx>" + std::to_string(iDpi) + "_dpi</imageresolutionx>").c_str()), nullptr) << szReport;
        osimage.Close(false, false, false);
    }
}

TEST_F(AppTest, ASecondInteractiveStartEndsWithFourAndRaisesTheFirst)
{
    AllowAll();
    std::string strLogDir;
    std::string strStderr;
    const pid_t pid = StartInteractive(&strLogDir, &strStderr);
    ASSERT_GT(pid, 0);

    const RunResult runresultSecond = m_world.Run({});
    EXPECT_EQ(runresultSecond.iStatus, 4) << runresultSecond.strStderr;
    EXPECT_NE(runresultSecond.strStderr.find("vellum: exit code 4"), std::string::npos);
    EXPECT_EQ(runresultSecond.strLog.find(">>> CVellumDlg::OnInitDialog()"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return ProgramWorld::LogText(strLogDir).find("a second start brings this window to the front") != std::string::npos; }));

    // An unattended run beside it is not refused.
    const RunResult runresultUnattended = m_world.Run({"-sf", Unprocessed(2), "-df", m_world.File("beside")});
    EXPECT_EQ(runresultUnattended.iStatus, 0) << runresultUnattended.strStderr;
    EXPECT_EQ(FinalFiles(m_world.File("beside")).size(), 2u);

    kill(pid, SIGKILL);
    m_world.Wait(pid, strLogDir, strStderr);
    // The object a killed first instance held is taken over by the next start.
    std::string strLogDirNext;
    std::string strStderrNext;
    const pid_t pidNext = m_world.Start({}, {}, &strLogDirNext, &strStderrNext);
    EXPECT_TRUE(WaitFor([&] { return ProgramWorld::LogText(strLogDirNext).find(">>> CVellumDlg::OnInitDialog done...") != std::string::npos; }))
        << ReadWholeFile(strStderrNext);
    kill(pidNext, SIGKILL);
    m_world.Wait(pidNext, strLogDirNext, strStderrNext);
}

namespace
{
// A display number no X server serves here: neither its socket nor its lock
// file exists.
std::string UnservedDisplay()
{
    for (int i = 700 + (int)(getpid() % 200);; i++)
    {
        const std::string str = std::to_string(i);
        if (access(("/tmp/.X11-unix/X" + str).c_str(), F_OK) != 0 && access(("/tmp/.X" + str + "-lock").c_str(), F_OK) != 0)
        {
            return ":" + str;
        }
    }
}
} // namespace

// Without a display to use only unattended runs go offscreen: an interactive
// start says so and ends with 2 before the single-instance check, so it
// neither takes the object nor is turned away by another instance that holds
// it. So too when the display named cannot be opened (no server answers
// there): the program says which, and Qt's own words stay out of standard
// error.
TEST_F(AppTest, AnInteractiveStartWithoutADisplaySaysSoAndEndsBeforeTheInstanceCheck)
{
    AllowAll();
    std::string strLogDir;
    std::string strStderr;
    const pid_t pid = StartInteractive(&strLogDir, &strStderr);
    ASSERT_GT(pid, 0);

    const std::string strDisplay = UnservedDisplay();
    struct Case
    {
        const char *szCase;
        std::vector<std::string> vecEnv;
        std::string strStderr;
        const char *szLog;
    };
    const Case acase[] = {
        {"none named", {"QT_QPA_PLATFORM"},
         "vellum: no display found (DISPLAY and WAYLAND_DISPLAY are not set): the window cannot be shown; options run an unattended batch without "
         "one\nvellum: exit code 2 (process status 2)\n",
         "No display found"},
        {"an X display that does not answer", {"QT_QPA_PLATFORM", "DISPLAY=" + strDisplay},
         "vellum: the display could not be opened (DISPLAY=" + strDisplay +
             "): the window cannot be shown; options run an unattended batch without one\nvellum: exit code 2 (process status 2)\n",
         "The display could not be opened (DISPLAY="},
        {"a Wayland display that does not answer", {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY=vellum-none"},
         "vellum: the display could not be opened (WAYLAND_DISPLAY=vellum-none): the window cannot be shown; options run an unattended batch "
         "without one\nvellum: exit code 2 (process status 2)\n",
         "The display could not be opened (WAYLAND_DISPLAY=vellum-none)"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        const RunResult runresult = m_world.Run({}, c.vecEnv);
        EXPECT_FALSE(runresult.blKilled);
        EXPECT_EQ(runresult.iStatus, 2) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr, c.strStderr);
        EXPECT_NE(runresult.strLog.find(c.szLog), std::string::npos);
        EXPECT_EQ(runresult.strLog.find(">>> CVellumDlg::OnInitDialog()"), std::string::npos);
        EXPECT_EQ(ProgramWorld::LogText(strLogDir).find("a second start brings this window to the front"), std::string::npos);

        // An unattended run goes offscreen and completes, its standard error
        // its own.
        const std::string strOut = m_world.File(std::string("nodisplay-") + std::to_string(&c - acase));
        const RunResult runresultUnattended = m_world.Run({"-sf", Unprocessed(2), "-df", strOut}, c.vecEnv);
        EXPECT_EQ(runresultUnattended.iStatus, 0) << runresultUnattended.strStderr;
        EXPECT_EQ(runresultUnattended.strStderr, "");
        EXPECT_EQ(FinalFiles(strOut).size(), 2u);
    }

    kill(pid, SIGKILL);
    m_world.Wait(pid, strLogDir, strStderr);
}

TEST_F(AppTest, APipelineThatCannotStartEndsWithSix)
{
    AllowAll();
    const RunResult runresult = m_world.Run({"-sf", Unprocessed(2), "-df", m_world.File("out")}, {"VELLUM_FAULT=queuealloc"});
    EXPECT_EQ(runresult.iStatus, 6) << runresult.strStderr;
    EXPECT_NE(runresult.strLog.find("Exit code 6"), std::string::npos);
    EXPECT_FALSE(Exists(m_world.File("out")));
}

// A failure of the pipeline's steps has a code above 255: the process status
// is 100 plus its hundreds, the full code on standard error and in the log.
TEST_F(AppTest, APipelineFailureGivesItsHundredsAsTheStatusAndTheFullCodeInText)
{
    AllowAll();
    const RunResult runresult =
        m_world.Run({"-sf", Unprocessed(4), "-df", m_world.File("out")}, {"MARTEN_FAULT=status=fail:imageend"});
    EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
    EXPECT_NE(runresult.strStderr.find("vellum: exit code 731 (process status 107)"), std::string::npos) << runresult.strStderr;
    EXPECT_NE(runresult.strLog.find("Exit code 731"), std::string::npos);
}

// A failed run's standard error is for the person who started it: formatted
// texts without the build machine's paths, or only the exit code; an empty raw
// image is an input error, refused without the memory manager's crash report.
TEST_F(AppTest, AFailedRunsStandardErrorHoldsFormattedTextsAndAnEmptyImageIsAnInputError)
{
    AllowAll();
    std::string strFirst;
    const std::string strEmpty = UnprocessedWithEmptyFirst("empty", &strFirst);
    ASSERT_FALSE(strEmpty.empty());
    const struct
    {
        std::string strSource;
        const char *szFault;
        int iStatus;
        const char *szCode;
        std::string strLogLine; // and no crash report of the memory manager
    } acase[] = {{Unprocessed(2), "MARTEN_FAULT=lostoutput", 107, "vellum: exit code 730 (process status 107)", ""},
                 {strEmpty, "MARTEN_FAULT=", 105, "vellum: exit code 530 (process status 105)", "empty image file: " + strEmpty + "/" + strFirst}};
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szCode);
        std::string strLogDir;
        std::string strStderr;
        const pid_t pid = m_world.Start({"-sf", c.strSource, "-df", m_world.File("out" + std::to_string(iCase++))}, {c.szFault}, &strLogDir, &strStderr);
        ASSERT_GT(pid, 0);
        const RunResult runresult = m_world.Wait(pid, strLogDir, strStderr);
        EXPECT_EQ(runresult.iStatus, c.iStatus) << runresult.strStderr;
        EXPECT_NE(runresult.strStderr.find(c.szCode), std::string::npos) << runresult.strStderr;
        EXPECT_FALSE(std::regex_search(runresult.strStderr, std::regex("%[-0-9.]*l*[sdpuxXS]"))) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.find("/source/"), std::string::npos) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.find('\r'), std::string::npos);
        if (!c.strLogLine.empty())
        {
            EXPECT_NE(runresult.strLog.find(c.strLogLine), std::string::npos);
            std::string strCrash;
            RunShell("find " + ShellQuote(strLogDir) + " -name 'VplMemCrash*'", &strCrash);
            EXPECT_EQ(strCrash, "");
        }
    }
}

// Standard output and error piped to a reader that has gone ("vellum ...
// 2>&1 | head -1" once head has ended): the lines for the operator are lost,
// but the run is not; it ends with the status of its command line or batch,
// and its log has what standard error would have said.
TEST_F(AppTest, AClosedPipeOnStandardErrorLeavesTheRunItsOwnStatus)
{
    AllowAll();
    std::string strFirst;
    const std::string strEmpty = UnprocessedWithEmptyFirst("emptyimage", &strFirst);
    ASSERT_FALSE(strEmpty.empty());
    const struct
    {
        const char *szName;
        std::vector<std::string> vecArgs;
        int iStatus;
        std::vector<std::string> vecLog;
    } acase[] = {
        {"a refused command line", {"-fs", "0"}, 3, {"CheckCommandLine: data out of range for -fs", "Exit code 3"}},
        {"a batch whose image cannot be read",
         {"-sf", strEmpty, "-df", m_world.File("pipeout"), "-oa"},
         105,
         {"batch end: Reason: the image file is empty: " + strEmpty + "/" + strFirst, "batch end: Image to go on from: 1 ", "Exit code 530"}},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strLogDir;
        std::string strStderr;
        Launch launch;
        launch.blOutputToClosedPipe = true;
        const pid_t pid = m_world.Start(c.vecArgs, {}, &strLogDir, &strStderr, launch);
        ASSERT_GT(pid, 0);
        const RunResult runresult = m_world.Wait(pid, strLogDir, strStderr);
        EXPECT_FALSE(runresult.blKilled) << "ended by a signal";
        EXPECT_EQ(runresult.iStatus, c.iStatus);
        for (const std::string &strLine : c.vecLog)
        {
            EXPECT_NE(runresult.strLog.find(strLine), std::string::npos) << strLine;
        }
    }
}

// Killed in the middle of its batch, the run leaves only whole files under
// final names; a new run from the same source completes.
TEST_F(AppTest, ARunKilledInTheMiddleLeavesOnlyWholeFilesAndTheNextRunCompletes)
{
    AllowAll();
    const int iImages = 12;
    const std::string strSource = Unprocessed(iImages);
    const std::string strDest = m_world.File("killed");
    MakeFolders(strDest);
    FinalNameWatch finalnamewatch(strDest);
    ASSERT_TRUE(finalnamewatch.Watching());

    std::string strLogDir;
    std::string strStderr;
    const pid_t pid = m_world.Start({"-sf", strSource, "-df", strDest}, {}, &strLogDir, &strStderr);
    ASSERT_GT(pid, 0);
    // The kill point: the third file under its final name.
    const int iFinal = finalnamewatch.WaitForFinal(pid, 3);
    EXPECT_GE(iFinal, 3) << "files under final names before the run ended: " << iFinal;
    kill(pid, SIGKILL);
    const RunResult runresultKilled = m_world.Wait(pid, strLogDir, strStderr);
    EXPECT_TRUE(runresultKilled.blKilled);

    const std::vector<std::string> vecLeft = FinalFiles(strDest);
    EXPECT_GE(vecLeft.size(), 3u);
    EXPECT_LT(vecLeft.size(), (size_t)iImages);
    for (const std::string &str : vecLeft)
    {
        std::string strOut;
        EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strDest + "/" + str) + " >/dev/null 2>&1", &strOut), 0) << str;
    }

    const std::string strNext = m_world.File("next");
    const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strNext});
    EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
    EXPECT_EQ(FinalFiles(strNext).size(), (size_t)iImages);
}

// A write that the disk refuses, at each write of a processed batch in turn
// (the recorder preloaded into the program fails the n-th with EIO, or with
// ENOSPC on a disk that has room): the run fails with the cause in its log,
// and every file under a final name is one a reader takes. The write-out of
// a page's header, at the end of its write, is among the writes refused.
TEST_F(AppTest, AWriteTheDiskRefusesFailsTheRunAndLeavesNoUnreadableFile)
{
    AllowAll();
    const std::string strSource = Unprocessed(2);
    const std::string strRuntime = SanitizerRuntime();
    for (const int iErrno : {EIO, ENOSPC})
    {
        SCOPED_TRACE(strerror(iErrno));
        bool blHeader = false;
        int iWrite = 1;
        for (; iWrite < 40; iWrite++)
        {
            SCOPED_TRACE("write " + std::to_string(iWrite));
            const std::string strCase = std::to_string(iErrno) + "_" + std::to_string(iWrite);
            const std::string strDest = m_world.File("refused" + strCase);
            const std::string strRecord = m_world.File("record" + strCase);
            const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strDest},
                                                    {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                                     "CRASHRECORD_ROOT=" + strDest, "CRASHRECORD_FILE=" + strRecord,
                                                     "CRASHRECORD_FAILWRITE=" + std::to_string(iWrite) + ":" + std::to_string(iErrno)});
            const std::string strRecorded = ReadWholeFile(strRecord);
            const size_t pos = strRecorded.find("failed\t");
            if (pos == std::string::npos)
            {
                // Past the batch's last write: nothing was refused.
                EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
                EXPECT_EQ(FinalFiles(strDest).size(), 2u);
                break;
            }
            // failed <inode> <offset> <count> <n>
            std::istringstream iss(strRecorded.substr(pos + 7));
            unsigned long long ullInode = 0;
            long long llOffset = -1;
            iss >> ullInode >> llOffset;
            blHeader = blHeader || llOffset == 0;
            EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
            EXPECT_NE(runresult.strLog.find("Exit code 730"), std::string::npos);
            EXPECT_NE(runresult.strLog.find(std::string("destination did not take image")), std::string::npos);
            EXPECT_NE(runresult.strLog.find(std::string("(") + strerror(iErrno) + "), last saved"), std::string::npos);
            const std::vector<std::string> vecFinal = FinalFiles(strDest);
            EXPECT_LT(vecFinal.size(), 2u);
            for (const std::string &str : vecFinal)
            {
                std::string strOut;
                EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strDest + "/" + str) + " >/dev/null 2>&1", &strOut), 0) << str;
            }
        }
        EXPECT_LT(iWrite, 40);
        EXPECT_TRUE(blHeader) << "no page's header write was refused";
    }
}

// A file that cannot be given its length for its mapped view (every
// ftruncate under the destination fails, as the recorder preloaded into the
// program makes it): the run fails with the disk's own cause, in the log's
// line of the file not written and in the operator's reason, as for a
// refused write; the folder, the last file saved and the image to go on from
// are those of a page that was never written.
TEST_F(AppTest, AFileThatCannotBeGivenItsLengthFailsTheRunWithTheDisksCause)
{
    AllowAll();
    const std::string strSource = Unprocessed(2);
    const std::string strRuntime = SanitizerRuntime();
    const struct
    {
        int iErrno;
        const char *szReason;
    } acase[] = {{EIO, "Input/output error"}, {ENOSPC, "no space left on the device"}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(strerror(c.iErrno));
        const std::string strCase = std::to_string(c.iErrno);
        const std::string strDest = m_world.File("nolength" + strCase);
        const std::string strRecord = m_world.File("nolengthrecord" + strCase);
        const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strDest},
                                                {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                                 "CRASHRECORD_ROOT=" + strDest, "CRASHRECORD_FILE=" + strRecord,
                                                 "CRASHRECORD_FAILTRUNCATE=" + strCase});
        ASSERT_NE(ReadWholeFile(strRecord).find("failedsize\t"), std::string::npos) << "no change of length was failed";
        EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find("Exit code 730"), std::string::npos);
        EXPECT_NE(runresult.strLog.find("> (1, " + strCase + ")"), std::string::npos) << "the log's line of the file not written has another cause";
        EXPECT_TRUE(FinalFiles(strDest).empty());
        EXPECT_TRUE(ListFolder(strDest).empty()) << "a hidden file was left";
        const std::string strExpected = "vellum: Destination folder: " + strDest + "\nvellum: Reason: " + c.szReason +
                                        "\nvellum: No file of this batch was saved.\nvellum: Image to go on from: 1 (the first image in the source "
                                        "folder's list is 1)\nvellum: Starting value to go on with: 1 (the counter of the first page not saved)\n"
                                        "vellum: exit code 730 (process status 107)\n";
        ASSERT_GE(runresult.strStderr.size(), strExpected.size()) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(runresult.strStderr.size() - strExpected.size()), strExpected) << runresult.strStderr;
    }
}

// The input stage's block of an image, a file of the transfer folder under
// the log folder, cannot be given its length (the recorder preloaded into the
// program fails the first image's ftruncate there, as a disk that is full,
// failing, past the file size limit or past the quota answers it): the batch
// ends 530 with the disk's cause and the folder in the operator's reason and
// in the log's line of the block, as a destination's file says its cause.
TEST_F(AppTest, ATransferBlockThatCannotBeGivenItsLengthEndsTheBatchWithTheDisksCause)
{
    AllowAll();
    const std::string strSource = Unprocessed(2);
    const std::string strRuntime = SanitizerRuntime();
    // The block is named after the image's file, without its extension.
    const std::string strList = ReadWholeFile(strSource + "/_files.txt");
    const std::string strFirst = strList.substr(0, strList.find("\r\n"));
    ASSERT_NE(strFirst.rfind('.'), std::string::npos) << strFirst;
    const std::string strBlock = strFirst.substr(0, strFirst.rfind('.'));
    const std::string strLogs = m_world.File("logs");
    const struct
    {
        int iErrno;
        std::string strReason;
    } acase[] = {{ENOSPC, "no space left on the device"}, {EIO, strerror(EIO)}, {EFBIG, strerror(EFBIG)}, {EDQUOT, "no space left on the device"}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(strerror(c.iErrno));
        const std::string strCase = std::to_string(c.iErrno);
        const std::string strDest = m_world.File("noblock" + strCase);
        const std::string strRecord = m_world.File("noblockrecord" + strCase);
        const RunResult runresult =
            m_world.Run({"-sf", strSource, "-df", strDest}, {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                                             "CRASHRECORD_ROOT=" + strLogs, "CRASHRECORD_FILE=" + strRecord,
                                                             "CRASHRECORD_FAILTRUNCATE=" + strBlock + ":" + strCase});
        ASSERT_NE(ReadWholeFile(strRecord).find("failedsize\t"), std::string::npos) << "no change of length was failed";
        EXPECT_EQ(runresult.iStatus, 105) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find("Exit code 530"), std::string::npos);
        const size_t posBlock = runresult.strLog.find("OsMemSharedAlloc failed, exiting app... ");
        ASSERT_NE(posBlock, std::string::npos);
        const std::string strBlockLine = runresult.strLog.substr(posBlock, runresult.strLog.find('\n', posBlock) - posBlock);
        EXPECT_NE(strBlockLine.find("/" + strBlock + "> (" + strCase + ", " + strerror(c.iErrno) + ")"), std::string::npos) << strBlockLine;
        EXPECT_TRUE(FinalFiles(strDest).empty());
        // The reason names the transfer folder, under the run's log folder.
        const std::string strReason = "vellum: Reason: the transfer folder could not take the image: " + strLogs + "/";
        const size_t posReason = runresult.strStderr.find(strReason);
        ASSERT_NE(posReason, std::string::npos) << runresult.strStderr;
        const size_t posReasonEnd = runresult.strStderr.find('\n', posReason);
        EXPECT_EQ(runresult.strStderr.substr(posReasonEnd - c.strReason.size() - 7, c.strReason.size() + 7), "/tmp (" + c.strReason + ")")
            << runresult.strStderr;
        const std::string strBefore = "vellum: Unable to complete the batch.\nvellum: Make sure the source and destination folders are still valid.\n"
                                      "vellum: Destination folder: " +
                                      strDest + "\n";
        ASSERT_GE(posReason, strBefore.size()) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(posReason - strBefore.size(), strBefore.size()), strBefore) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(posReasonEnd + 1),
                  "vellum: No file of this batch was saved.\nvellum: Image to go on from: 1 (the first image in the source folder's list is 1)\n"
                  "vellum: Starting value to go on with: 1 (the counter of the first page not saved)\nvellum: exit code 530 (process status 105)\n");
    }
}

// Two runs of the same folder started at once into one destination: their
// names meet (date, time and counter from 1 alike), and the no-replace rename
// decides between them: each page that finds its name taken takes the next
// free one. Both runs end with 0 and every page of both is there, whole.
TEST_F(AppTest, TwoRunsStartedTogetherIntoOneFolderBothComplete)
{
    AllowAll();
    const int iImages = 4;
    const std::string strSource = Unprocessed(iImages);
    const std::string strDest = m_world.File("together");
    MakeFolders(strDest);
    std::string astrLogDir[2];
    std::string astrStderr[2];
    pid_t apid[2];
    for (int i = 0; i < 2; i++)
    {
        apid[i] = m_world.Start({"-sf", strSource, "-df", strDest}, {}, &astrLogDir[i], &astrStderr[i]);
        ASSERT_GT(apid[i], 0);
    }
    for (int i = 0; i < 2; i++)
    {
        const RunResult runresult = m_world.Wait(apid[i], astrLogDir[i], astrStderr[i]);
        EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
    }
    EXPECT_EQ(ExpectOnlyWholeFilesUnderFinalNames(strDest).size(), (size_t)(2 * iImages));
}

// Two runs into one folder in one second, or a run made again right after a
// kill: the first run's files hold names the second run's first sheet takes
// (the first run processes a folder holding part of sheet 1; its files are
// then given the names of every second the second run may name its pages in,
// as a run of that second would have left them). The second run's sheets each
// keep one counter: a sheet with a name taken moves whole to the next counter
// free for both its sides, the pages after it follow, standard error and the
// log say that the numbering moved, and the first run's files stay as they
// were. Each file is the page its name says (the reference run's). A simplex
// batch keeps the rule of its own names: a back's name taken moves nothing.
// When a later page then fails, the report's place to go on stays right.
TEST_F(AppTest, ATakenNameMovesTheWholeSheetAndSaysThatTheNumberingMoved)
{
    AllowAll();
    const std::string strRuntime = SanitizerRuntime();
    const std::string strSource = Unprocessed(6);
    // The program's local time is UTC, so that the names' times are known here.
    const std::vector<std::string> vecTz = {"TZ=UTC0"};
    // "000000001A" from a final name.
    auto counterAndLetter = [](const std::string &a_str) {
        const size_t pos = a_str.rfind('_') + 1;
        return a_str.substr(pos, a_str.rfind('.') - pos);
    };
    const std::string strReference = m_world.File("namesreference");
    const RunResult runresultReference = m_world.Run({"-sf", strSource, "-df", strReference}, vecTz);
    ASSERT_EQ(runresultReference.iStatus, 0) << runresultReference.strStderr;
    std::map<std::string, std::string> mapReference;
    for (const std::string &str : FinalFiles(strReference))
    {
        mapReference[counterAndLetter(str)] = ReadWholeFile(strReference + "/" + str);
    }
    ASSERT_EQ(mapReference.size(), 6u);
    const std::vector<std::string> vecDuplex = {"000000001.A.tif", "000000001.B.tif", "000000002.A.tif",
                                                "000000002.B.tif", "000000003.A.tif", "000000003.B.tif"};
    const std::vector<std::string> vecSimplex = {"000000001.A.tif", "000000002.A.tif", "000000003.A.tif"};
    ASSERT_EQ(ReadWholeFile(strSource + "/_files.txt"), [&] {
        std::string str;
        for (const std::string &strName : vecDuplex)
        {
            str += strName + "\r\n";
        }
        return str;
    }());
    // A folder of unprocessed images holding some of the source's.
    auto subset = [&](const std::string &a_strFolder, const std::vector<std::string> &a_vecNames) {
        MakeFolders(a_strFolder);
        std::string strList;
        std::string strCommand = "cp " + ShellQuote(strSource + "/_settings.xml") + " " + ShellQuote(a_strFolder);
        for (const std::string &strName : a_vecNames)
        {
            strCommand += " && cp " + ShellQuote(strSource + "/" + strName) + " " + ShellQuote(strSource + "/" + strName + ".xml") + " " + ShellQuote(a_strFolder);
            strList += strName + "\r\n";
        }
        std::ofstream(a_strFolder + "/_files.txt", std::ios::binary) << strList;
        return RunShell(strCommand) == 0;
    };
    const struct
    {
        const char *szName;
        std::vector<std::string> vecFirst;  // the first run's images
        std::vector<std::string> vecSecond; // the second run's images
        int iShift;                         // how far the second run's counters move
        const char *szTaken;                // the name told as taken ("" when none is told)
        const char *szWhat;                 // what the line says moved
        std::string strFault;               // a page of the second run whose rename fails
    } acase[] = {
        {"duplex, the back taken", {"000000001.B.tif"}, vecDuplex, 1, "000000001B", "sheet", ""},
        {"duplex, the front taken", {"000000001.A.tif"}, vecDuplex, 1, "000000001A", "sheet", ""},
        {"duplex, both taken", {"000000001.A.tif", "000000001.B.tif"}, vecDuplex, 1, "000000001B", "sheet", ""},
        {"simplex, a back's name taken", {"000000001.B.tif"}, vecSimplex, 0, "", "", ""},
        {"simplex, the front taken", {"000000001.A.tif"}, vecSimplex, 1, "000000001A", "page", ""},
        {"duplex, the back taken, then the rename of 3A fails", {"000000001.B.tif"}, vecDuplex, 1, "000000001B", "sheet", "_000000003A"},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strCase = m_world.File("names" + std::to_string(iCase++));
        const std::string strDest = strCase + "/out";
        MakeFolders(strDest);
        ASSERT_TRUE(subset(strCase + "/first", c.vecFirst));
        ASSERT_TRUE(subset(strCase + "/second", c.vecSecond));
        const RunResult runresultFirst = m_world.Run({"-sf", strCase + "/first", "-df", strDest}, vecTz);
        ASSERT_EQ(runresultFirst.iStatus, 0) << runresultFirst.strStderr;
        const std::vector<std::string> vecFirstFiles = FinalFiles(strDest);
        ASSERT_EQ(vecFirstFiles.size(), c.vecFirst.size());
        // The first run's files under the names of every second from now on,
        // far beyond the second run's.
        std::map<std::string, std::string> mapFirst;
        const time_t timeNow = time(nullptr);
        for (const std::string &strFile : vecFirstFiles)
        {
            const std::string strRest = strFile.substr(strFile.rfind('_'));
            // The file under its own name, whose second may lie further back on a
            // loaded machine (more than a second before the links).
            mapFirst[strFile] = ReadWholeFile(strDest + "/" + strFile);
            for (time_t t = timeNow - 1; t < timeNow + 600; t++)
            {
                struct tm tmUtc;
                gmtime_r(&t, &tmUtc);
                char sz[64];
                snprintf(sz, sizeof(sz), "img%04d%02d%02dT%02d%02d%02d", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1, tmUtc.tm_mday, tmUtc.tm_hour,
                         tmUtc.tm_min, tmUtc.tm_sec);
                const std::string strName = sz + strRest;
                if (strName != strFile)
                {
                    ASSERT_EQ(link((strDest + "/" + strFile).c_str(), (strDest + "/" + strName).c_str()), 0) << strName;
                }
                mapFirst[strName] = ReadWholeFile(strDest + "/" + strFile);
            }
        }
        std::vector<std::string> vecEnv = vecTz;
        if (!c.strFault.empty())
        {
            vecEnv.insert(vecEnv.end(), {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                         "CRASHRECORD_ROOT=" + strDest, "CRASHRECORD_FILE=" + strCase + "/record",
                                         "CRASHRECORD_FAILRENAME=" + c.strFault + ":" + std::to_string(EIO)});
        }
        const RunResult runresult = m_world.Run({"-sf", strCase + "/second", "-df", strDest}, vecEnv);
        // The second run's pages: each the page its name says, on its sheet's counter.
        std::map<std::string, std::string> mapSecond;
        for (const std::string &strFile : FinalFiles(strDest))
        {
            const auto it = mapFirst.find(strFile);
            if (it != mapFirst.end())
            {
                EXPECT_TRUE(ReadWholeFile(strDest + "/" + strFile) == it->second) << strFile << " of the first run changed";
                continue;
            }
            mapSecond[counterAndLetter(strFile)] = strFile;
        }
        EXPECT_EQ(ListFolder(strDest).size(), mapFirst.size() + mapSecond.size()) << "a hidden file was left";
        // The pages saved: all, or those before the one whose rename fails.
        size_t sizetSaved = c.vecSecond.size();
        if (!c.strFault.empty())
        {
            sizetSaved = 0;
            while (sizetSaved < c.vecSecond.size())
            {
                const std::string &strName = c.vecSecond[sizetSaved];
                char sz[16];
                snprintf(sz, sizeof(sz), "_%09d%c", std::stoi(strName.substr(0, 9)) + c.iShift, strName[10]);
                if (c.strFault == sz)
                {
                    break;
                }
                sizetSaved++;
            }
            ASSERT_LT(sizetSaved, c.vecSecond.size());
        }
        std::vector<std::string> vecExpected;
        for (size_t sizet = 0; sizet < sizetSaved; sizet++)
        {
            const std::string &strName = c.vecSecond[sizet];
            const std::string strPage = strName.substr(0, 9) + strName[10];
            char sz[16];
            snprintf(sz, sizeof(sz), "%09d%c", std::stoi(strName.substr(0, 9)) + c.iShift, strName[10]);
            vecExpected.push_back(sz);
            const auto it = mapSecond.find(sz);
            if (it == mapSecond.end())
            {
                ADD_FAILURE() << "page " << strPage << " is not under " << sz;
                continue;
            }
            EXPECT_TRUE(ReadWholeFile(strDest + "/" + it->second) == mapReference[strPage]) << it->second << " is not page " << strPage;
        }
        std::vector<std::string> vecSaved;
        for (const auto &pair : mapSecond)
        {
            vecSaved.push_back(pair.first);
        }
        EXPECT_EQ(vecSaved, vecExpected);
        // Standard error and the log say that the numbering moved, once.
        const std::string strTold = "vellum: the numbering moved on: ";
        const size_t sizetTold = runresult.strStderr.find(strTold);
        if (!c.szTaken[0])
        {
            EXPECT_EQ(runresult.iStatus, 0);
            EXPECT_EQ(runresult.strStderr, "");
            EXPECT_EQ(runresult.strLog.find("the numbering moved"), std::string::npos);
            continue;
        }
        if (sizetTold == std::string::npos)
        {
            ADD_FAILURE() << "not told: " << runresult.strStderr;
            continue;
        }
        EXPECT_EQ(sizetTold, runresult.strStderr.rfind(strTold)) << runresult.strStderr;
        const std::string strLine = runresult.strStderr.substr(sizetTold, runresult.strStderr.find('\n', sizetTold) - sizetTold);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(strLine, match,
                                     std::regex("vellum: the numbering moved on: (.*) exists, so the " + std::string(c.szWhat) +
                                                " takes the counter 000000002 and the pages after it follow: (.*)")))
            << strLine;
        EXPECT_NE(mapFirst.find(match[1].str().substr(strDest.size() + 1)), mapFirst.end()) << strLine;
        EXPECT_EQ(counterAndLetter(match[1].str()), c.szTaken) << strLine;
        EXPECT_EQ(match[2].str(), strDest + "/" + mapSecond["000000002A"]) << strLine;
        EXPECT_NE(runresult.strLog.find(strLine.substr(8)), std::string::npos);
        if (c.strFault.empty())
        {
            EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
            EXPECT_EQ(runresult.strStderr, strLine + "\n");
            continue;
        }
        // The place to go on from: the page whose rename failed, on the counter it was to take.
        EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
        EXPECT_NE(runresult.strStderr.find("vellum: Last file saved: " + mapSecond[vecExpected.back()] + "\n"), std::string::npos)
            << runresult.strStderr;
        EXPECT_NE(runresult.strStderr.find("vellum: Image to go on from: " + std::to_string(sizetSaved + 1) + " "), std::string::npos)
            << runresult.strStderr;
        const std::string strStart = std::to_string(std::stoi(c.strFault.substr(1, 9)));
        EXPECT_NE(runresult.strStderr.find("vellum: Starting value to go on with: " + strStart + " "), std::string::npos) << runresult.strStderr;
    }
}

// Two threads failing at once: one code, the first, stays and is logged once;
// a later failure never replaces it, and only a new batch clears it.
TEST(ExitCodeTest, TheFirstFailureWinsAcrossThreads)
{
    LogCapture logcapture(0x85);
    for (int iRound = 0; iRound < 20; iRound++)
    {
        SetExitCode(0, true);
        logcapture.Clear();
        std::atomic<int> iReady{0};
        std::vector<std::thread> vecthread;
        for (int i = 0; i < 8; i++)
        {
            vecthread.emplace_back([&iReady, i] {
                iReady++;
                while (iReady.load() < 8)
                {
                }
                SetExitCode(500 + i, false);
            });
        }
        for (std::thread &thread : vecthread)
        {
            thread.join();
        }
        const int32_t i32Code = GetExitCode();
        EXPECT_GE(i32Code, 500);
        EXPECT_LT(i32Code, 508);
        EXPECT_EQ(logcapture.Count("Exit code "), 1u);
        EXPECT_TRUE(logcapture.Contains("Exit code " + std::to_string(i32Code)));
        SetExitCode(6, false);
        EXPECT_EQ(GetExitCode(), i32Code);
    }
    SetExitCode(0, true);
    EXPECT_TRUE(logcapture.Contains("Exit code reset to 0"));
    EXPECT_EQ(GetExitCode(), 0);
}

// An unattended run that fails tells its standard error what the window's
// message would have told the operator, once and in the program's words,
// before the exit code: the message, the destination folder, the cause when
// known, the last file saved and the image of the source folder to go on from.
TEST_F(AppTest, AFailedUnattendedRunSaysOnStandardErrorWhatTheWindowWouldAndWhereToGoOn)
{
    AllowAll();
    const std::string strList = ReadWholeFile(Unprocessed(4) + "/_files.txt");
    std::vector<std::string> vecList;
    for (size_t sizet = 0; sizet < strList.size();)
    {
        const size_t sizetEnd = strList.find("\r\n", sizet);
        vecList.push_back(strList.substr(sizet, sizetEnd - sizet));
        sizet = sizetEnd == std::string::npos ? strList.size() : sizetEnd + 2;
    }
    ASSERT_EQ(vecList.size(), 4u);
    // The third image is empty: two are saved before the batch fails.
    const std::string strThirdEmpty = m_world.File("thirdempty");
    ASSERT_EQ(RunShell("cp -r " + ShellQuote(Unprocessed(4)) + " " + ShellQuote(strThirdEmpty)), 0);
    ASSERT_EQ(truncate((strThirdEmpty + "/" + vecList[2]).c_str(), 0), 0);
    const std::string strImage = " (the first image in the source folder's list is 1)";
    const std::string strCounter = " (the counter of the first page not saved)";
    struct Case
    {
        std::string strName;
        std::string strSource;
        std::string strFault;
        int iCode;
        int iStatus;
        size_t sizetSaved;
        std::vector<std::string> vecLines; // with "%d" for the destination, "%l" for the last file saved
    };
    std::vector<Case> veccase = {
        {"the first page's save fails",
         Unprocessed(2),
         "MARTEN_FAULT=lostoutput",
         730,
         107,
         0,
         {"Unable to complete the batch.", "Make sure the source and destination folders are still valid.", "Destination folder: %d",
          "Reason: the file could not be written", "No file of this batch was saved.", "Image to go on from: 1" + strImage,
          "Starting value to go on with: 1" + strCounter}},
        {"the third image cannot be read",
         strThirdEmpty,
         "MARTEN_FAULT=",
         530,
         105,
         2,
         {"Unable to complete the batch.", "Make sure the source and destination folders are still valid.", "Destination folder: %d",
          "Reason: the image file is empty: " + strThirdEmpty + "/" + vecList[2], "Last file saved: %l", "Image to go on from: 3" + strImage,
          "Starting value to go on with: 2" + strCounter}},
    };
    std::string strWhy;
    const bool blMounts = EnterPrivateMounts(&strWhy);
    std::unique_ptr<TmpfsMount> ptmpfsmount;
    if (blMounts)
    {
        const std::string strReadOnly = m_world.File("readonly");
        MakeFolders(strReadOnly);
        ptmpfsmount = std::make_unique<TmpfsMount>(strReadOnly, 1 << 20, true);
        veccase.push_back({"a read-only destination",
                           Unprocessed(2),
                           "MARTEN_FAULT=",
                           701,
                           107,
                           0,
                           {"Unable to start the batch.", "Make sure you have permissions to write to the detinataion folder.", "Destination folder: %d",
                            "Reason: read-only file system", "No file of this batch was saved.", "Image to go on from: 1" + strImage,
                            "Starting value to go on with: 1" + strCounter}});
    }
    else
    {
        std::cout << "read-only destination not tried: " << strWhy << "\n";
    }
    int iCase = 0;
    for (const Case &c : veccase)
    {
        SCOPED_TRACE(c.strName);
        const std::string strDest = c.iCode == 701 ? m_world.File("readonly") : m_world.File("out" + std::to_string(iCase++));
        const RunResult runresult = m_world.Run({"-sf", c.strSource, "-df", strDest}, {c.strFault});
        EXPECT_EQ(runresult.iStatus, c.iStatus) << runresult.strStderr;
        std::vector<std::string> vecFiles = FinalFiles(strDest);
        std::sort(vecFiles.begin(), vecFiles.end());
        ASSERT_EQ(vecFiles.size(), c.sizetSaved);
        std::string strExpected;
        for (std::string strLine : c.vecLines)
        {
            if (size_t pos = strLine.find("%d"); pos != std::string::npos)
            {
                strLine.replace(pos, 2, strDest);
            }
            if (size_t pos = strLine.find("%l"); pos != std::string::npos)
            {
                strLine.replace(pos, 2, vecFiles.back());
            }
            strExpected += "vellum: " + strLine + "\n";
        }
        strExpected += "vellum: exit code " + std::to_string(c.iCode) + " (process status " + std::to_string(c.iStatus) + ")\n";
        // The facts in one block beside the exit code, at the end, once.
        ASSERT_GE(runresult.strStderr.size(), strExpected.size()) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(runresult.strStderr.size() - strExpected.size()), strExpected) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.find("vellum: " + c.vecLines[0]), runresult.strStderr.rfind("vellum: " + c.vecLines[0])) << runresult.strStderr;
        // The log has them too.
        EXPECT_NE(runresult.strLog.find("batch end: " + c.vecLines[0]), std::string::npos);
        // Only the operator's lines: the platform's own failure lines (source
        // file, line, text) stay in the log.
        std::istringstream issStderr(runresult.strStderr);
        for (std::string strLine; std::getline(issStderr, strLine);)
        {
            EXPECT_EQ(strLine.rfind("vellum: ", 0), 0u) << strLine;
        }
    }
}

// The destination's room for a page cannot be had at the batch's very start
// (the reservation of its probe, a file without a name, fails with EIO, as
// the recorder preloaded into the program makes it): the run ends with 701 under the message's own headline, and
// says where to go on as every early end does: no file saved, the image to go
// on from and the starting value, the run's own.
TEST_F(AppTest, ABatchRefusedAtItsStartByTheDestinationSaysWhereToGoOn)
{
    AllowAll();
    const std::string strRuntime = SanitizerRuntime();
    const std::string strRoot = m_world.File("startfault");
    MakeFolders(strRoot);
    const std::string strDest = strRoot + "/out";
    const std::string strRecord = m_world.File("startfaultrecord");
    const RunResult runresult =
        m_world.Run({"-sf", Unprocessed(2), "-df", strDest, "-fs", "7"},
                    {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY, "CRASHRECORD_ROOT=" + strRoot,
                     "CRASHRECORD_FILE=" + strRecord, "CRASHRECORD_FAILALLOCATE=(deleted):" + std::to_string(EIO)});
    ASSERT_NE(ReadWholeFile(strRecord).find("failedallocate\t"), std::string::npos) << "no reservation was failed";
    EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
    EXPECT_TRUE(FinalFiles(strDest).empty());
    const std::vector<std::string> vecLines = {"Unable to start the batch.",
                                               "Make sure you have permissions to write to the detinataion folder.",
                                               "Destination folder: " + strDest,
                                               std::string("Reason: ") + strerror(EIO),
                                               "No file of this batch was saved.",
                                               "Image to go on from: 1 (the first image in the source folder's list is 1)",
                                               "Starting value to go on with: 7 (the counter of the first page not saved)"};
    std::string strExpected;
    for (const std::string &strLine : vecLines)
    {
        strExpected += "vellum: " + strLine + "\n";
        EXPECT_NE(runresult.strLog.find("batch end: " + strLine), std::string::npos) << strLine;
    }
    strExpected += "vellum: exit code 701 (process status 107)\n";
    EXPECT_EQ(runresult.strStderr, strExpected);
}

// The sync of the destination folder, or of the parent that holds the name
// of the folder the batch made, fails at the batch's end (the recorder
// preloaded into the program fails it): the batch's end is told as a failed
// save's, on standard error and in the log, with the folder, the cause in
// the errno's words and that the batch's files may not be on the disk.
TEST_F(AppTest, AFailedSyncOfTheFolderAtTheBatchsEndIsToldWithItsCause)
{
    AllowAll();
    const std::string strRuntime = SanitizerRuntime();
    const struct
    {
        const char *szName;
        const char *szFolder; // the folder whose sync fails
        int iErrno;
        const char *szReason;
        const char *szHeadline; // a full disk is told as a page's full disk is
    } acase[] = {{"the destination folder", "out", EIO, "Input/output error", "Make sure the source and destination folders are still valid."},
                 {"its parent", "made", ENOSPC, "no space left on the device", "The destination folder is full."},
                 {"the destination folder, full", "out", ENOSPC, "no space left on the device", "The destination folder is full."}};
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strRoot = m_world.File("foldersync" + std::to_string(iCase));
        const std::string strRecord = m_world.File("foldersyncrecord" + std::to_string(iCase++));
        MakeFolders(strRoot);
        const std::string strDest = strRoot + "/made/out";
        const RunResult runresult = m_world.Run({"-sf", Unprocessed(2), "-df", strDest},
                                                {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY, "CRASHRECORD_ROOT=" + strRoot,
                                                 "CRASHRECORD_FILE=" + strRecord,
                                                 std::string("CRASHRECORD_FAILSYNC=") + c.szFolder + ":" + std::to_string(c.iErrno)});
        ASSERT_NE(ReadWholeFile(strRecord).find("failedsync\t"), std::string::npos) << "no folder sync was failed";
        EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
        std::vector<std::string> vecFiles = FinalFiles(strDest);
        std::sort(vecFiles.begin(), vecFiles.end());
        ASSERT_EQ(vecFiles.size(), 2u);
        const std::vector<std::string> vecLines = {"Unable to complete the batch.",
                                                   c.szHeadline,
                                                   "Destination folder: " + strDest,
                                                   std::string("Reason: ") + c.szReason,
                                                   "The files of this batch may not be on the disk.",
                                                   "Last file saved: " + vecFiles.back()};
        std::string strExpected;
        for (const std::string &strLine : vecLines)
        {
            strExpected += "vellum: " + strLine + "\n";
            EXPECT_NE(runresult.strLog.find("batch end: " + strLine), std::string::npos) << strLine;
        }
        strExpected += "vellum: exit code 730 (process status 107)\n";
        ASSERT_GE(runresult.strStderr.size(), strExpected.size()) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(runresult.strStderr.size() - strExpected.size()), strExpected) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find(std::string("unable to sync the folder (") + std::to_string(c.iErrno) + ")"), std::string::npos);
    }
}

// A page of a batch whose sync or rename fails (the recorder preloaded into
// the program fails it) ends the batch, and what the operator is told is
// what the folder holds: every image before the one to go on from has its
// file, none from there on has one, and the last file saved is the one just
// before. The pages the save stage already had in hand after the failed one
// are not named. A page whose file was named before a later step failed (the
// engine refused its end, its debug copies were not moved) is in the folder:
// the batch ends with that step's code, and goes on after the page. Each case
// runs with the save stage keeping one page in hand until the next comes (a
// test build's switch), so that a page always waits behind the failed one,
// and as it runs by itself.
TEST_F(AppTest, AfterAPageFailsTheReportSaysExactlyWhatTheFolderHolds)
{
    const std::string strRuntime = SanitizerRuntime();
    // Three sheets of two sides: the images 1A, 1B, 2A ... of the folder's list.
    const int iImages = 6;
    const std::string strSource = Unprocessed(iImages);
    const std::string strEio = ":" + std::to_string(EIO);
    const struct
    {
        const char *szName;
        std::string strFault;
        int iFailed; // the image whose save fails, from 1
        int iExitCode;
        bool blNamed; // the failed image's file has its final name
        bool blDebugCopies;
        const char *szLog;
    } acase[] = {
        {"the sync of image 3", "CRASHRECORD_FAILSYNC=_000000002A" + strEio, 3, 730, false, false, "unable to sync the written file (5)"},
        {"the rename of image 3", "CRASHRECORD_FAILRENAME=_000000002A" + strEio, 3, 730, false, false, "unable to rename <"},
        {"the rename of image 1", "CRASHRECORD_FAILRENAME=_000000001A" + strEio, 1, 730, false, false, "unable to rename <"},
        {"the engine refuses the end of image 3", "MARTEN_FAULT=imageendfail=3", 3, 731, true, false, "<imageend> failed"},
        {"the engine refuses the end of image 1", "MARTEN_FAULT=imageendfail=1", 1, 731, true, false, "<imageend> failed"},
        {"the debug copy of image 3 is not moved", "CRASHRECORD_FAILRENAME=_000000002A.tif.xml" + strEio, 3, 732, true, true,
         "unable to rename the saved marten image data <"},
        {"the file of image 3 cannot be given its length", "CRASHRECORD_FAILTRUNCATE=_000000002A" + strEio, 3, 730, false, false,
         "unable to write <"},
    };
    int iRun = 0;
    for (const auto &c : acase)
    {
        std::map<std::string, std::string> mapIdentity = s_mapAllowAll;
        if (c.blDebugCopies)
        {
            mapIdentity["SaveMartenImages"] = "1";
            mapIdentity["SaveMartenImagesOutput"] = "1";
        }
        m_world.SetIdentity(mapIdentity);
        m_world.AddPackage("SN1");
        for (const char *szHold : {"VELLUM_FAULT=holdsave", "VELLUM_FAULT="})
        {
            SCOPED_TRACE(std::string(c.szName) + ", " + szHold);
            const std::string strDest = m_world.File("pagefails" + std::to_string(iRun));
            const std::string strRecord = m_world.File("pagefailsrecord" + std::to_string(iRun++));
            const RunResult runresult =
                m_world.Run({"-sf", strSource, "-df", strDest}, {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY,
                                                                 "CRASHRECORD_ROOT=" + strDest, "CRASHRECORD_FILE=" + strRecord, c.strFault, szHold});
            EXPECT_EQ(runresult.iStatus, 107) << runresult.strStderr;
            EXPECT_NE(runresult.strLog.find("Exit code " + std::to_string(c.iExitCode)), std::string::npos);
            EXPECT_NE(runresult.strLog.find(c.szLog), std::string::npos) << c.szLog;
            // The folder: the images before the one to go on from, whole, and
            // nothing else (the debug copies have a folder of their own).
            const int iSaved = c.blNamed ? c.iFailed : c.iFailed - 1;
            std::vector<std::string> vecFiles = FinalFiles(strDest);
            std::sort(vecFiles.begin(), vecFiles.end());
            EXPECT_EQ(ListFolder(strDest).size(), vecFiles.size() + (c.blDebugCopies ? 1 : 0)) << "a hidden file was left";
            EXPECT_EQ(vecFiles.size(), (size_t)iSaved) << runresult.strStderr;
            for (size_t i = 0; i < vecFiles.size(); i++)
            {
                char szCounter[32];
                snprintf(szCounter, sizeof(szCounter), "_%09d%c.tif", (int)i / 2 + 1, i % 2 ? 'B' : 'A');
                EXPECT_NE(vecFiles[i].find(szCounter), std::string::npos) << vecFiles[i];
                std::string strOut;
                EXPECT_EQ(RunTool("tiffinfo " + ShellQuote(strDest + "/" + vecFiles[i]) + " >/dev/null 2>&1", &strOut), 0) << vecFiles[i];
            }
            // The report: the same, and the rename's own cause as the sync's;
            // a step after the naming met no error of the folder.
            const std::string strExpected =
                "vellum: Destination folder: " + strDest + "\nvellum: " + (c.blNamed ? std::string() : "Reason: " + std::string(strerror(EIO)) + "\nvellum: ") +
                (vecFiles.empty() ? std::string("No file of this batch was saved.") : "Last file saved: " + vecFiles.back()) +
                "\nvellum: Image to go on from: " + std::to_string(iSaved + 1) +
                " (the first image in the source folder's list is 1)\nvellum: Starting value to go on with: " + std::to_string(iSaved / 2 + 1) +
                " (the counter of the first page not saved)\nvellum: exit code " + std::to_string(c.iExitCode) + " (process status 107)\n";
            ASSERT_GE(runresult.strStderr.size(), strExpected.size()) << runresult.strStderr;
            EXPECT_EQ(runresult.strStderr.substr(runresult.strStderr.size() - strExpected.size()), strExpected) << runresult.strStderr << "\nLOG:\n" << runresult.strLog;
            // The log's line of the page not taken names the same last file
            // saved, once.
            const std::string strNotTaken = "destination did not take image ";
            const size_t posNotTaken = runresult.strLog.find(strNotTaken);
            EXPECT_EQ(posNotTaken == std::string::npos, c.blNamed) << runresult.strLog;
            if (posNotTaken != std::string::npos)
            {
                EXPECT_EQ(runresult.strLog.find(strNotTaken, posNotTaken + 1), std::string::npos) << runresult.strLog;
                const std::string strLine = runresult.strLog.substr(posNotTaken, runresult.strLog.find('\n', posNotTaken) - posNotTaken);
                const std::string strLast = vecFiles.empty() ? std::string() : strDest + "/" + vecFiles.back();
                EXPECT_NE(strLine.find(std::to_string(c.iFailed) + ": " + strDest + " ("), std::string::npos) << strLine;
                EXPECT_NE(strLine.find("last saved: <" + strLast + ">"), std::string::npos) << strLine;
            }
        }
    }
}

// The end of the session (SIGTERM, SIGINT from a terminal, or SIGHUP when the
// terminal closes) during an unattended batch: no further image is read,
// every image read is saved, no hidden file is left, and standard error says
// the last file saved and the image to go on from; the batch is not whole
// (540). So too when a library the batch loaded has set SIGTERM back to its
// default action on a thread of its own, as some scanner libraries' reader
// threads do.
TEST_F(AppTest, TheEndOfTheSessionDuringAnUnattendedBatchSavesTheImagesReadAndSaysWhereToGoOn)
{
    AllowAll();
    const int iImages = 30;
    const std::string strSource = Unprocessed(iImages);
    struct Case
    {
        const char *szName;
        int iSignal;
        std::vector<std::string> vecEnv;
    };
    const Case acase[] = {
        {"SIGTERM", SIGTERM, {}},
        {"SIGTERM after a library set it back to its default action", SIGTERM, {"MARTEN_FAULT=sigreset"}},
        {"SIGINT", SIGINT, {}},
        {"SIGHUP (the terminal closed)", SIGHUP, {}},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strDest = m_world.File("ended" + std::to_string(iCase++));
        MakeFolders(strDest);
        FinalNameWatch finalnamewatch(strDest);
        ASSERT_TRUE(finalnamewatch.Watching());
        std::string strLogDir;
        std::string strStderr;
        const pid_t pid = m_world.Start({"-sf", strSource, "-df", strDest}, c.vecEnv, &strLogDir, &strStderr);
        ASSERT_GT(pid, 0);
        // The session ends once the third file has its final name.
        const int iFinal = finalnamewatch.WaitForFinal(pid, 3);
        EXPECT_GE(iFinal, 3) << "files under final names before the run ended: " << iFinal;
        kill(pid, c.iSignal);
        const RunResult runresult = m_world.Wait(pid, strLogDir, strStderr);
        EXPECT_FALSE(runresult.blKilled);
        EXPECT_EQ(runresult.iStatus, 105) << runresult.strStderr;
        const std::vector<std::string> vecFiles = ExpectOnlyWholeFilesUnderFinalNames(strDest);
        ASSERT_GE(vecFiles.size(), 3u);
        EXPECT_LT(vecFiles.size(), (size_t)iImages);
        // Every image read is saved, whole.
        size_t sizetRead = 0;
        for (size_t pos = runresult.strLog.find("batch - read image"); pos != std::string::npos; pos = runresult.strLog.find("batch - read image", pos + 1))
        {
            sizetRead++;
        }
        EXPECT_EQ(vecFiles.size(), sizetRead);
        const std::string strExpected = "vellum: The batch was stopped because the program was closed.\nvellum: Destination folder: " + strDest +
                                        "\nvellum: Last file saved: " + vecFiles.back() + "\nvellum: Image to go on from: " + std::to_string(vecFiles.size() + 1) +
                                        " (the first image in the source folder's list is 1)\nvellum: Starting value to go on with: " +
                                        std::to_string(vecFiles.size() / 2 + 1) + " (the counter of the first page not saved)\nvellum: exit code 540 (process status 105)\n";
        ASSERT_GE(runresult.strStderr.size(), strExpected.size()) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr.substr(runresult.strStderr.size() - strExpected.size()), strExpected) << runresult.strStderr;
    }
}

// The end of the session before the batch's first image: already waiting when
// the program starts, or sent while it starts up. A batch that did not run is
// not a success: 540, and standard error says that no file was saved and that
// the batch goes on from its first image. Sent during the start-up, the
// signal may also come once the batch has begun: the report then says what
// the folder holds.
TEST_F(AppTest, TheEndOfTheSessionBeforeTheBatchsFirstImageIsNotASuccess)
{
    AllowAll();
    const int iImages = 30;
    const std::string strSource = Unprocessed(iImages);
    const EarlySignal acase[] = {
        {"SIGTERM waiting at the start", SIGTERM, true},
        {"SIGHUP waiting at the start", SIGHUP, true},
        {"SIGTERM during the start-up", SIGTERM, false},
    };
    int iCase = 0;
    for (const EarlySignal &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strDest = m_world.File("early" + std::to_string(iCase++));
        MakeFolders(strDest);
        const RunResult runresult = m_world.RunSignalled({"-sf", strSource, "-df", strDest, "-oa", "-wh"}, c.iSignal, c.blPending);
        EXPECT_FALSE(runresult.blKilled);
        EXPECT_EQ(runresult.iStatus, 105) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find("Exit code 540"), std::string::npos);
        std::vector<std::string> vecFiles = FinalFiles(strDest);
        std::sort(vecFiles.begin(), vecFiles.end());
        if (c.blPending)
        {
            EXPECT_TRUE(vecFiles.empty());
            EXPECT_EQ(runresult.strLog.find("batch - read image"), std::string::npos);
        }
        EXPECT_EQ(ListFolder(strDest).size(), vecFiles.size()) << "a hidden file was left";
        // The folder's sheets are duplex: after a front the next image is the
        // same sheet's back, which takes the front's counter again.
        int iStart = 1;
        if (!vecFiles.empty())
        {
            const std::string &strLast = vecFiles.back();
            const size_t sizetLetter = strLast.rfind('.') - 1;
            iStart = atoi(strLast.substr(strLast.rfind('_') + 1, sizetLetter - strLast.rfind('_') - 1).c_str()) + (strLast[sizetLetter] == 'A' ? 0 : 1);
        }
        const std::string strExpected = "vellum: The batch was stopped because the program was closed.\nvellum: Destination folder: " + strDest + "\nvellum: " +
                                        (vecFiles.empty() ? std::string("No file of this batch was saved.") : "Last file saved: " + vecFiles.back()) +
                                        "\nvellum: Image to go on from: " + std::to_string(vecFiles.size() + 1) +
                                        " (the first image in the source folder's list is 1)\nvellum: Starting value to go on with: " + std::to_string(iStart) +
                                        " (the counter of the first page not saved)\nvellum: exit code 540 (process status 105)\n";
        EXPECT_EQ(runresult.strStderr, strExpected);
        EXPECT_NE(runresult.strLog.find("batch end: " + std::string(vecFiles.empty() ? "No file of this batch was saved." : "Last file saved: ")),
                  std::string::npos);
    }
}

// A signal the program was started with ignored stays ignored: a shell starts
// a script's background job with SIGINT ignored, nohup ignores SIGHUP. Sent
// in the middle of the batch, it changes nothing: the batch runs to its end.
TEST_F(AppTest, ASignalTheProgramWasStartedWithIgnoredLeavesTheBatchToRunToItsEnd)
{
    AllowAll();
    const int iImages = 30;
    const std::string strSource = Unprocessed(iImages);
    struct Case
    {
        const char *szName;
        std::vector<std::string> vecPrefix;
        int iSignal;
    };
    const Case acase[] = {
        {"SIGINT ignored by the shell that started it", {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}, SIGINT},
        {"SIGHUP ignored by nohup", {"/usr/bin/nohup"}, SIGHUP},
    };
    int iCase = 0;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strDest = m_world.File("ignored" + std::to_string(iCase++));
        MakeFolders(strDest);
        FinalNameWatch finalnamewatch(strDest);
        ASSERT_TRUE(finalnamewatch.Watching());
        std::string strLogDir;
        std::string strStderr;
        Launch launch;
        launch.vecPrefix = c.vecPrefix;
        const pid_t pid = m_world.Start({"-sf", strSource, "-df", strDest, "-oa", "-wh"}, {}, &strLogDir, &strStderr, launch);
        ASSERT_GT(pid, 0);
        const int iFinal = finalnamewatch.WaitForFinal(pid, 3);
        EXPECT_GE(iFinal, 3) << "files under final names before the run ended: " << iFinal;
        EXPECT_LT(iFinal, iImages);
        kill(pid, c.iSignal);
        const RunResult runresult = m_world.Wait(pid, strLogDir, strStderr);
        EXPECT_FALSE(runresult.blKilled);
        EXPECT_EQ(runresult.iStatus, 0) << runresult.strStderr;
        EXPECT_EQ(runresult.strStderr, "");
        EXPECT_EQ(FinalFiles(strDest).size(), (size_t)iImages);
        EXPECT_EQ(ListFolder(strDest).size(), (size_t)iImages);
        EXPECT_EQ(runresult.strLog.find("Exit code"), std::string::npos);
    }
}

// Going on after a batch ended early, exactly as the README and the command
// line's page say: a copy of the folder holding the images from the one to
// go on from (the page's commands), run with the first run's command (its options kept, here -oa)
// on that folder, -fs set to the starting value the run named. Whether the
// batch ended at a sheet's front, at its back (its save failed, or its image
// could not be read and is mended), or at the batch's last page, the two
// runs together hold the set 1A to 3B once each, every file the page its
// name says in the same form (the one run of the whole folder's file).
TEST_F(AppTest, GoingOnAsTheReadmeSaysCompletesTheSetWithNoGapShiftOrDuplicate)
{
    AllowAll();
    const std::string strRuntime = SanitizerRuntime();
    const std::string strSource = Unprocessed(6);
    auto pagesByCounter = [](const std::string &a_strFolder) {
        std::map<std::string, std::vector<std::string>> map;
        for (const std::string &str : FinalFiles(a_strFolder))
        {
            map[str.substr(str.rfind('_'))].push_back(ReadWholeFile(a_strFolder + "/" + str));
        }
        return map;
    };
    const std::string strReference = m_world.File("reference");
    const RunResult runresultReference = m_world.Run({"-sf", strSource, "-df", strReference, "-oa"});
    ASSERT_EQ(runresultReference.iStatus, 0) << runresultReference.strStderr;
    const std::map<std::string, std::vector<std::string>> mapReference = pagesByCounter(strReference);
    ASSERT_EQ(mapReference.size(), 6u);
    const std::string strList = ReadWholeFile(strSource + "/_files.txt");
    const std::string strEio = ":" + std::to_string(EIO);
    const struct
    {
        const char *szName;
        std::string strFault;
        int iUnreadable; // the image whose file is empty in the first run, from 1; 0 none
        int iNext;       // the image to go on from
        int iStart;      // the starting value to go on with
    } acase[] = {
        {"at a sheet's front: the sync of 2A fails", "CRASHRECORD_FAILSYNC=_000000002A" + strEio, 0, 3, 2},
        {"at a sheet's back: the sync of 2B fails", "CRASHRECORD_FAILSYNC=_000000002B" + strEio, 0, 4, 2},
        {"at a sheet's back: the image of 2B cannot be read", "", 4, 4, 2},
        {"at the batch's last page: the rename of 3B fails", "CRASHRECORD_FAILRENAME=_000000003B" + strEio, 0, 6, 3},
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strCase = m_world.File("goon" + std::to_string(iCase++));
        const std::string strDest = strCase + "/out";
        MakeFolders(strDest);
        std::string strFirstSource = strSource;
        if (c.iUnreadable)
        {
            strFirstSource = strCase + "/damaged";
            ASSERT_EQ(RunShell("cp -r " + ShellQuote(strSource) + " " + ShellQuote(strFirstSource)), 0);
            size_t sizetLine = 0;
            for (int i = 1; i < c.iUnreadable; i++)
            {
                sizetLine = strList.find("\r\n", sizetLine) + 2;
            }
            const std::string strName = strList.substr(sizetLine, strList.find("\r\n", sizetLine) - sizetLine);
            ASSERT_EQ(truncate((strFirstSource + "/" + strName).c_str(), 0), 0) << strName;
        }
        std::vector<std::string> vecEnv;
        if (!c.strFault.empty())
        {
            vecEnv = {"LD_PRELOAD=" + (strRuntime.empty() ? "" : strRuntime + ":") + CRASHRECORD_LIBRARY, "CRASHRECORD_ROOT=" + strDest,
                      "CRASHRECORD_FILE=" + strCase + "/record", c.strFault};
        }
        const std::vector<std::string> vecFirst = {"-sf", strFirstSource, "-df", strDest, "-oa"};
        const RunResult runresult = m_world.Run(vecFirst, vecEnv);
        EXPECT_NE(runresult.iStatus, 0) << runresult.strStderr;
        // Where to go on, as standard error says it.
        std::smatch match;
        ASSERT_TRUE(std::regex_search(runresult.strStderr, match, std::regex("vellum: Image to go on from: ([0-9]+) "))) << runresult.strStderr;
        const int iNext = std::stoi(match[1]);
        ASSERT_TRUE(std::regex_search(runresult.strStderr, match, std::regex("vellum: Starting value to go on with: ([0-9]+) "))) << runresult.strStderr;
        const int iStart = std::stoi(match[1]);
        EXPECT_EQ(iNext, c.iNext);
        EXPECT_EQ(iStart, c.iStart);
        EXPECT_NE(runresult.strLog.find("batch end: Starting value to go on with: " + std::to_string(iStart) + " "), std::string::npos);
        // The page's commands, on the folder as it is now (a damaged image
        // mended), then the run it gives.
        const std::string strRest = strCase + "/rest";
        const std::string strCommands = "cp -r " + ShellQuote(strSource) + " " + ShellQuote(strRest) + " && cd " + ShellQuote(strRest) + " && head -n " +
                                        std::to_string(iNext - 1) + " _files.txt | tr -d '\\r' | while read -r f; do rm -f \"$f\" \"$f.xml\"; done && tail -n +" +
                                        std::to_string(iNext) + " _files.txt > _files.new && mv _files.new _files.txt";
        ASSERT_EQ(RunShell(strCommands), 0) << strCommands;
        // The first run's command again, with the rest folder and -fs.
        std::vector<std::string> vecGoOn = vecFirst;
        vecGoOn[1] = strRest;
        vecGoOn.insert(vecGoOn.end(), {"-fs", std::to_string(iStart)});
        const RunResult runresultGoOn = m_world.Run(vecGoOn);
        EXPECT_EQ(runresultGoOn.iStatus, 0) << runresultGoOn.strStderr;
        // The set, whole: each name once, each file the page its name says.
        EXPECT_EQ(ListFolder(strDest).size(), 6u) << "a hidden file was left, or a page is there twice";
        const std::map<std::string, std::vector<std::string>> map = pagesByCounter(strDest);
        std::vector<std::string> vecNames;
        std::vector<std::string> vecReference;
        for (const auto &pair : map)
        {
            vecNames.push_back(pair.first);
            ASSERT_EQ(pair.second.size(), 1u) << "more than one file " << pair.first;
            const auto it = mapReference.find(pair.first);
            if (it != mapReference.end())
            {
                EXPECT_TRUE(pair.second[0] == it->second[0]) << pair.first << " is not the reference's page";
            }
        }
        for (const auto &pair : mapReference)
        {
            vecReference.push_back(pair.first);
        }
        EXPECT_EQ(vecNames, vecReference);
    }
}

namespace
{
// The text of a list with a_strLine put in as its a_iLine-th line (from 1;
// after its last line when it has fewer).
std::string WithLine(const std::string &a_strList, int a_iLine, const std::string &a_strLine)
{
    size_t pos = 0;
    for (int iLine = 1; iLine < a_iLine && pos < a_strList.size(); iLine++)
    {
        pos = a_strList.find("\r\n", pos);
        pos = pos == std::string::npos ? a_strList.size() : pos + 2;
    }
    return a_strList.substr(0, pos) + a_strLine + "\r\n" + a_strList.substr(pos);
}

// What standard error says of a start refused for its source folder: the
// message's words, the cause and the code.
std::string SourceRefusedWords(const std::string &a_strReason)
{
    return "vellum: Unable to start the batch.\n"
           "vellum: Make sure the source folder is valid.\n"
           "vellum: Reason: " +
           a_strReason +
           "\n"
           "vellum: exit code 501 (process status 105)\n";
}
} // namespace

// A list that names an image by a name that is not a plain file name (64
// bytes or more, or one that would reach another folder) is refused at the
// start (501), and standard error gives the cause the log gives, after the
// message's words: the list and the line that holds the name.
TEST_F(AppTest, AListWithANameThatIsNotAPlainFileNameIsRefusedWithItsCause)
{
    AllowAll();
    const struct
    {
        const char *szName;
        std::string strLine;
        int iLine;
    } acase[] = {{"a name of 64 bytes", std::string(64, 'n'), 1},
                 {"a name with a folder", "sub/image.raw", 1},
                 {"a name of 64 bytes on the third line", std::string(64, 'n'), 3},
                 {"a name with a folder on the fourth line", "sub/image.raw", 4}};
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strSource = m_world.File("badlist" + std::to_string(iCase++));
        ASSERT_EQ(RunShell("cp -r " + ShellQuote(Unprocessed(4)) + " " + ShellQuote(strSource)), 0);
        const std::string strList = ReadWholeFile(strSource + "/_files.txt");
        std::ofstream(strSource + "/_files.txt", std::ios::trunc | std::ios::binary) << WithLine(strList, c.iLine, c.strLine);
        const std::string strDest = strSource + "-out";
        const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strDest});
        EXPECT_EQ(runresult.iStatus, 105) << runresult.strStderr;
        EXPECT_NE(runresult.strLog.find("processing file failed: _files.txt (not a plain file name)"), std::string::npos);
        EXPECT_EQ(runresult.strStderr, SourceRefusedWords(strSource + "/_files.txt, line " + std::to_string(c.iLine) +
                                                          ", holds a name that is not a plain file name (empty, of 64 bytes or more, \".\" or \"..\", "
                                                          "or with a control character, \"/\", \"\\\" or \":\")"));
        EXPECT_TRUE(FinalFiles(strDest).empty());
    }
}

// Every other refusal of a source folder at the start (501) names its cause
// too, on standard error after the message's words and in the log's "batch
// end:" lines: a file the list names that is missing, a name listed twice, a
// source that is a plain file, a list or settings file that cannot be read
// (the system's error), a list damaged before its last line.
TEST_F(AppTest, EachRefusalOfASourceFolderNamesItsCause)
{
    AllowAll();
    const struct
    {
        const char *szName;
        // Made of a copy of a folder of two sheets (four images) at the
        // path given; the cause, with "<src>" for that path.
        std::string strCommand;
        std::string strReason;
    } acase[] = {
        {"an image missing", "rm <src>/000000002.A.tif", "the image file is missing: <src>/000000002.A.tif"},
        {"a report missing", "rm <src>/000000001.B.tif.xml", "the image's report is missing: <src>/000000001.B.tif.xml"},
        {"a name listed twice", "printf '000000001.B.tif\\r\\n' >> <src>/_files.txt",
         "an image is listed twice: 000000001.B.tif (<src>/_files.txt, line 5)"},
        {"a plain file for the folder", "rm -r <src> && echo x > <src>", "the source folder is not a folder: <src>"},
        {"the list missing", "rm <src>/_files.txt", "the file could not be read: <src>/_files.txt (" + std::string(strerror(ENOENT)) + ")"},
        {"a folder for the list", "rm <src>/_files.txt && mkdir <src>/_files.txt",
         "the file could not be read: <src>/_files.txt (" + std::string(strerror(EISDIR)) + ")"},
        {"the settings missing", "rm <src>/_settings.xml", "the file could not be read: <src>/_settings.xml (" + std::string(strerror(ENOENT)) + ")"},
        {"a folder for the settings", "rm <src>/_settings.xml && mkdir <src>/_settings.xml",
         "the file could not be read: <src>/_settings.xml (" + std::string(strerror(EISDIR)) + ")"},
        // A power cut's zeros in place of the second line, with whole lines
        // after them.
        {"zeros in the list's second line", "printf '000000001.A.tif\\r\\n\\0\\0\\0\\0\\r\\n000000002.A.tif\\r\\n' > <src>/_files.txt",
         "<src>/_files.txt, line 2, is damaged: it is not a name ended by CR LF, nor the list's last line cut short by an interrupted scan"},
        {"a last line longer than any name, without its line end", "printf '%070d' 0 >> <src>/_files.txt",
         "<src>/_files.txt, line 5, is damaged: it is not a name ended by CR LF, nor the list's last line cut short by an interrupted scan"},
    };
    auto fill = [](std::string a_str, const std::string &a_strSource) {
        for (size_t pos = a_str.find("<src>"); pos != std::string::npos; pos = a_str.find("<src>", pos + a_strSource.size()))
        {
            a_str.replace(pos, 5, a_strSource);
        }
        return a_str;
    };
    int iCase = 0;
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strSource = m_world.File("refused" + std::to_string(iCase++));
        ASSERT_EQ(RunShell("cp -r " + ShellQuote(Unprocessed(4)) + " " + ShellQuote(strSource)), 0);
        ASSERT_EQ(ReadWholeFile(strSource + "/_files.txt"), "000000001.A.tif\r\n000000001.B.tif\r\n000000002.A.tif\r\n000000002.B.tif\r\n");
        ASSERT_EQ(RunShell(fill(c.strCommand, ShellQuote(strSource))), 0);
        const std::string strDest = strSource + "-out";
        const RunResult runresult = m_world.Run({"-sf", strSource, "-df", strDest});
        EXPECT_EQ(runresult.iStatus, 105) << runresult.strStderr;
        const std::string strReason = fill(c.strReason, strSource);
        EXPECT_EQ(runresult.strStderr, SourceRefusedWords(strReason));
        EXPECT_NE(runresult.strLog.find("batch end: Reason: " + strReason + "\r\n"), std::string::npos) << strReason;
        EXPECT_NE(runresult.strLog.find("Exit code 501"), std::string::npos);
        EXPECT_TRUE(FinalFiles(strDest).empty());
    }
}
