// Starts and stops the platform once, as a program of the application's kind:
// prints the run's log folder and what it holds while the platform runs, starts
// a copy of itself as a child (no shell) to show that the child inherits the
// same arguments document, and stops the platform.
//
//     vellum_platformdemo            the run
//     vellum_platformdemo --child    prints the arguments document it inherited
//
// The folders follow the usual variables (XDG_DATA_HOME, VPL_APPDATADIR,
// VPL_LOGDIR, VPL_SHGETFOLDERPATH) and an override file beside the program.
// Exit status 0 when the run's folder, its log file, log.lock and the
// configuration dump were there and the child saw the same document.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coscfg.h"
#include "os_cosservices.h"
#include "os_costhread.h"

extern char **environ;

extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellumdemo</uniquename>\n\t<entity>application</entity>\n"
                                              "\t<loglevel>1</loglevel>\n\t<version>\n\t\t<major>2</major>\n\t\t<minor>17</minor>\n"
                                              "\t\t<patch>0</patch>\n\t\t<build>0</build>\n\t\t<year>2021</year>\n\t\t<month>10</month>\n"
                                              "\t\t<day>27</day>\n\t</version>\n</arguments>";

namespace
{
bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

// Runs this program again with "--child" and collects what it prints.
bool RunChild(const char *a_szSelf, std::string *a_pstrOutput)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
    {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aiPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, aiPipe[0]);
    char szChild[] = "--child";
    char *aszArgv[] = {const_cast<char *>(a_szSelf), szChild, nullptr};
    pid_t pid = 0;
    // The published variables stay as they are until the child has started.
    OsServicesArgumentsExport(true);
    int iSpawn = posix_spawn(&pid, a_szSelf, &actions, nullptr, aszArgv, environ);
    OsServicesArgumentsExport(false);
    posix_spawn_file_actions_destroy(&actions);
    close(aiPipe[1]);
    if (iSpawn != 0)
    {
        close(aiPipe[0]);
        return false;
    }
    char szBuffer[4096];
    for (;;)
    {
        ssize_t ssize = read(aiPipe[0], szBuffer, sizeof(szBuffer));
        if (ssize < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssize <= 0)
        {
            break;
        }
        a_pstrOutput->append(szBuffer, (size_t)ssize);
    }
    close(aiPipe[0]);
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--child"))
    {
        char szArguments[OS_SERVICES_ARGUMENTSSIZE];
        OsServicesArgumentsImport(szArguments, sizeof(szArguments), false);
        fputs(szArguments, stdout);
        return szArguments[0] ? 0 : 1;
    }

    OsServicesStart(nullptr);
    const std::string strLog = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
    const std::string strLogFile = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VPL_LOG) : "";
    printf("LogDirectory=%s\n", strLog.c_str());
    printf("LogFile=%s\n", strLogFile.c_str());
    printf("RootPath=%s\n", g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATH) : "");

    // The housekeeping thread takes the lock file as it starts its pass.
    for (int ii = 0; ii < 200 && !Exists(strLog + "/log.lock"); ii++)
    {
        usleep(50 * 1000);
    }
    // And the run's pass over older log folders ends before the stop.
    COsThread *posthread = (g_poscfg && g_poscfg->GetImpl()) ? g_poscfg->GetImpl()->m_posthreadManageLogDirectories : nullptr;
    for (int ii = 0; posthread && ii < 600 && posthread->IsAlive() == 2; ii++)
    {
        usleep(50 * 1000);
    }
    bool blOk = !strLog.empty() && Exists(strLog + "/log.lock") && Exists(strLogFile) && Exists(strLog + "/vploscfg.txt");
    DIR *pdir = opendir(strLog.c_str());
    for (struct dirent *pdirent = pdir ? readdir(pdir) : nullptr; pdirent; pdirent = readdir(pdir))
    {
        if (strcmp(pdirent->d_name, ".") && strcmp(pdirent->d_name, ".."))
        {
            printf("entry=%s\n", pdirent->d_name);
        }
    }
    if (pdir)
    {
        closedir(pdir);
    }

    const std::string strArguments = OsServicesGetArguments();
    std::string strChild;
    char szSelf[512];
    OsCfgGetAppPath(szSelf, sizeof(szSelf));
    bool blChild = RunChild(szSelf, &strChild);
    bool blSame = blChild && !strArguments.empty() && strChild == strArguments;
    printf("child=%s\n", blSame ? "same" : "different");
    fflush(stdout);

    OsServicesStop();
    printf("result=%s\n", (blOk && blSame) ? "ok" : "failed");
    return (blOk && blSame) ? 0 : 1;
}
