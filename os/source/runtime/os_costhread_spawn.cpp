// Child processes of a COsThread: spawned without a shell, their standard
// output and error read back through pipes, their process handle a pidfd.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costhreadimpl.h"
#include "os_costime.h"

#ifndef P_PIDFD
// Defined here where the system headers lack it: the id type that lets waitid take a pidfd.
#define P_PIDFD 3
#endif

// Starts child processes for a COsThread, or for one call of OsThreadRunToFile, and follows them
// through a pidfd. SpawnList builds pipes, command text and argument vector, then launches through
// posix_spawn, or through fork when the child runs under a chosen user. The child's state lives in
// one OsThreadChild; a natural end is noticed only when a method looks, and ChildEnded then
// collects the child and stores its exit code. SpawnRead and SpawnReadRaw draw on Pump, which
// merges standard output and error. An object takes a new child only after the last one has ended
// or been killed.
extern char **environ;

namespace
{
// SpawnList calls it with true before and false after each launch; null means none is set.
std::atomic<OsThreadSpawnEnvironmentHook> s_pfnEnvironmentHook{nullptr};

// The command text may take three bytes for each UTF-16 unit it is counted in.
const size_t s_sizetCommandBytes = (size_t)OS_SPAWN_COMMANDSIZE * 3 + 1;
// The pipes' sizes: stdin small, the output streams large.
const int s_iStdinPipeBytes = 4096;
// Asked of the kernel for standard output and error. A child that writes more than the pipe holds
// blocks until someone reads.
const int s_iOutputPipeBytes = 65536;
// How long a killed child is given to be collected before its handle goes.
const int s_iReapGraceMs = 1000;

// A steady clock, so that deadlines do not move when the wall time is set.
int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sets the variable to -1, so clean-up paths can run over it again without closing a descriptor
// that has since been given to something else.
void CloseFd(int &a_iFd)
{
    if (a_iFd >= 0)
    {
        close(a_iFd);
        a_iFd = -1;
    }
}

// Moves a descriptor above the standard ones, so that giving it to a child as
// one of them never meets itself.
int AboveStdio(int a_iFd)
{
    // A failed open passes through with its errno untouched, so this can be wrapped directly
    // around the call that makes the descriptor.
    if (a_iFd < 0 || a_iFd > 2)
    {
        return a_iFd;
    }
    // With standard input closed, a new pipe end could be 0. It moves to 3 or above, or the dup2
    // for the child's input would overwrite it.
    int iNew = fcntl(a_iFd, F_DUPFD_CLOEXEC, 3);
    close(a_iFd);
    return iNew;
}

// The result is above 2 or negative, so as a handle it is never the null pointer. On failure errno
// holds the reason.
int PidfdOpen(pid_t a_pid)
{
    return AboveStdio((int)syscall(SYS_pidfd_open, a_pid, 0));
}

// Collects an ended child; false while it still runs.
bool Reap(int a_iPidFd, bool a_blWait, int32_t *a_pi32ExitCode)
{
    siginfo_t si;
    for (;;)
    {
        // With WNOHANG and a child still running the call succeeds but names no process. Clearing
        // si first makes si_pid == 0 a sure sign of that.
        memset(&si, 0, sizeof(si));
        if (waitid((idtype_t)P_PIDFD, (id_t)a_iPidFd, &si, WEXITED | (a_blWait ? 0 : WNOHANG)) == 0)
        {
            break;
        }
        if (errno == EINTR)
        {
            continue;
        }
        // ECHILD: collected already (or not ours); count it as ended.
        return true;
    }
    if (si.si_pid == 0)
    {
        return false;
    }
    // An exit with 3 is stored as 3, an end by SIGKILL, signal 9, as 137. When the child was
    // collected earlier, the caller's value is left as it was.
    if (a_pi32ExitCode)
    {
        *a_pi32ExitCode = (si.si_code == CLD_EXITED) ? si.si_status : 128 + si.si_status;
    }
    return true;
}

// Waits up to the time-out (negative: none) for a pidfd to signal.
bool PollEnded(int a_iPidFd, int32_t a_i32TimeoutMs)
{
    // Fixed once, so that a wait cut short by signals resumes with the time left rather than
    // starting over. A time-out of 0 looks once.
    const int64_t i64End = MonotonicMs() + (a_i32TimeoutMs > 0 ? a_i32TimeoutMs : 0);
    for (;;)
    {
        int iWait = a_i32TimeoutMs < 0 ? -1 : (int)std::max<int64_t>(0, i64End - MonotonicMs());
        struct pollfd pfd = {a_iPidFd, POLLIN, 0};
        int iRc = poll(&pfd, 1, iWait);
        // A readable pidfd tells that the process has ended but leaves it uncollected; that is
        // Reap's work.
        if (iRc > 0)
        {
            return true;
        }
        if (iRc == 0 || errno != EINTR)
        {
            return false;
        }
    }
}

// Is the child found ended? Then its exit code is stored and it is forgotten.
bool ChildEnded(OsThreadChild &a_child, int32_t a_i32TimeoutMs)
{
    // True without a child too, so callers that must tell the two apart look at blRunning first.
    if (!a_child.blRunning)
    {
        return true;
    }
    // A time-out of 0 goes straight to Reap, which does not block in this form.
    if (a_i32TimeoutMs != 0 && !PollEnded(a_child.iPidFd, a_i32TimeoutMs))
    {
        return false;
    }
    if (!Reap(a_child.iPidFd, false, &a_child.i32ExitCode))
    {
        return false;
    }
    // The pidfd stays open although the child is gone; ForgetHandle closes it at the next spawn or
    // at release.
    a_child.blRunning = false;
    a_child.pid = 0;
    return true;
}

// Lets go of the previous child's handle, collecting a killed child first.
void ForgetHandle(OsThreadChild &a_child)
{
    if (a_child.iPidFd >= 0 && a_child.blReapPending)
    {
        // SpawnKill may return before the killed child is gone. Without this last wait, closing
        // the pidfd would leave it behind as a zombie; the limit keeps a stuck child from holding
        // up the caller.
        if (PollEnded(a_child.iPidFd, s_iReapGraceMs))
        {
            Reap(a_child.iPidFd, false, nullptr);
        }
    }
    a_child.blReapPending = false;
    a_child.blRunning = false;
    a_child.pid = 0;
    CloseFd(a_child.iPidFd);
}

// Closes both ends of the three pipes. The end marks are cleared with them, or the next child's
// streams would seem finished before the first read.
void ClosePipes(OsThreadChild &a_child)
{
    CloseFd(a_child.iStdin);
    CloseFd(a_child.iStdout);
    CloseFd(a_child.iStderr);
    CloseFd(a_child.iChildStdin);
    CloseFd(a_child.iChildStdout);
    CloseFd(a_child.iChildStderr);
    a_child.blStdoutEof = false;
    a_child.blStderrEof = false;
}

// One pipe: a_iParent is this process's end (non-blocking), a_iChild the
// child's; both close-on-exec here (the child gets its end through dup2).
bool MakePipe(bool a_blChildReads, int a_iBytes, int *a_piParent, int *a_piChild)
{
    int aiFd[2];
    if (pipe2(aiFd, O_CLOEXEC) != 0)
    {
        return false;
    }
    // Both ends are moved even if the first fails; the test below then closes whichever is left.
    aiFd[0] = AboveStdio(aiFd[0]);
    aiFd[1] = AboveStdio(aiFd[1]);
    if (aiFd[0] < 0 || aiFd[1] < 0)
    {
        if (aiFd[0] >= 0)
        {
            close(aiFd[0]);
        }
        if (aiFd[1] >= 0)
        {
            close(aiFd[1]);
        }
        return false;
    }
    // The size is only a wish, so the result is not tested: a pipe of another size works as well.
    fcntl(aiFd[0], F_SETPIPE_SZ, a_iBytes);
    *a_piParent = a_blChildReads ? aiFd[1] : aiFd[0];
    *a_piChild = a_blChildReads ? aiFd[0] : aiFd[1];
    int iFlags = fcntl(*a_piParent, F_GETFL);
    // O_NONBLOCK belongs to one end of the pipe. The child keeps an ordinary blocking end, while
    // TryRead can come back when nothing is there.
    fcntl(*a_piParent, F_SETFL, iFlags | O_NONBLOCK);
    return true;
}

// Splits a text into arguments as the command-line rules do: blanks and tabs
// separate, double quotes group ("" inside quotes is one quote), backslashes
// are literal except before a quote, where each pair gives one backslash and
// an odd one makes the quote literal. Each argument is written, terminated,
// at a_pchOut; the count written, or -1 when a_sizetOut or the slots run out.
int SplitArguments(const char *a_sz, char *a_pchOut, size_t a_sizetOut, size_t *a_psizetUsed, char **a_apszArgv, int a_iSlots)
{
    int iCount = 0;
    size_t sizetUsed = *a_psizetUsed;
    const char *p = a_sz;
    for (;;)
    {
        while (*p == ' ' || *p == '\t')
        {
            p++;
        }
        if (!*p)
        {
            break;
        }
        if (iCount >= a_iSlots)
        {
            return -1;
        }
        // Arguments are packed behind what a_pchOut already holds. The caller's count is moved on
        // only when the whole text has been taken.
        char *szArg = a_pchOut + sizetUsed;
        bool blQuoted = false;
        while (*p && (blQuoted || (*p != ' ' && *p != '\t')))
        {
            if (*p == '\\')
            {
                size_t sizetSlashes = 0;
                while (*p == '\\')
                {
                    sizetSlashes++;
                    p++;
                }
                // Three backslashes before a quote keep 3 / 2 = 1, and the odd one makes the quote
                // plain text, so the result is one backslash and a quote. Before any other
                // character all are kept.
                size_t sizetKeep = (*p == '"') ? sizetSlashes / 2 : sizetSlashes;
                if (sizetUsed + sizetKeep + 1 >= a_sizetOut)
                {
                    return -1;
                }
                memset(a_pchOut + sizetUsed, '\\', sizetKeep);
                sizetUsed += sizetKeep;
                if (*p == '"' && (sizetSlashes % 2) == 1)
                {
                    a_pchOut[sizetUsed++] = '"';
                    p++;
                }
                // After an even number the quote is left for the next pass, where it opens or
                // closes a group.
                continue;
            }
            if (*p == '"')
            {
                // Only inside quotes does a pair give one quote, and the group stays open. A pair
                // standing alone opens and closes instead, which leaves an empty argument.
                if (blQuoted && p[1] == '"')
                {
                    if (sizetUsed + 2 >= a_sizetOut)
                    {
                        return -1;
                    }
                    a_pchOut[sizetUsed++] = '"';
                    p += 2;
                    continue;
                }
                blQuoted = !blQuoted;
                p++;
                continue;
            }
            // Leaves room for this byte and the terminator that follows the argument.
            if (sizetUsed + 2 >= a_sizetOut)
            {
                return -1;
            }
            a_pchOut[sizetUsed++] = *p++;
        }
        a_pchOut[sizetUsed++] = 0;
        a_apszArgv[iCount++] = szArg;
    }
    *a_psizetUsed = sizetUsed;
    return iCount;
}

// UTF-16 units of a UTF-8 text, as the command line's size is counted.
size_t Utf16Units(const char *a_sz)
{
    size_t sizetUnits = 0;
    for (const unsigned char *p = (const unsigned char *)a_sz; *p; p++)
    {
        // Continuation bytes are skipped, so each character counts at its first byte: one of three
        // bytes is 1 unit, one of four bytes is 2. Hence no unit takes more than three bytes,
        // which s_sizetCommandBytes relies on.
        if ((*p & 0xC0) != 0x80)
        {
            sizetUnits += (*p >= 0xF0) ? 2 : 1;
        }
    }
    return sizetUnits;
}

// Which streams the child gets.
enum ESPAWNSTREAMS
{
    SPAWNSTREAMS_INHERIT,  // the caller's
    SPAWNSTREAMS_NULL,     // /dev/null
    SPAWNSTREAMS_GIVEN     // the three descriptors given
};

// Starts a program; 0 or the error. The child gets its three standard streams
// and no other descriptor, default signal handling and an empty signal mask.
int LaunchProcess(char *const *a_apszArgv, ESPAWNSTREAMS a_espawnstreams, const int a_aiStreams[3], const char *a_szDirectory, bool a_blNewSession, pid_t *a_ppid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int iRc = posix_spawn_file_actions_init(&actions);
    if (iRc != 0)
    {
        return iRc;
    }
    iRc = posix_spawnattr_init(&attr);
    if (iRc != 0)
    {
        posix_spawn_file_actions_destroy(&actions);
        return iRc;
    }
    // File actions run in the child in the order they are added: first the streams, then the
    // folder, last the closing of the rest. The dup2 sources lie above 2 and would be gone if the
    // closing came earlier.
    if (a_espawnstreams == SPAWNSTREAMS_GIVEN)
    {
        for (int ii = 0; ii < 3 && iRc == 0; ii++)
        {
            iRc = posix_spawn_file_actions_adddup2(&actions, a_aiStreams[ii], ii);
        }
    }
    else if (a_espawnstreams == SPAWNSTREAMS_NULL)
    {
        for (int ii = 0; ii < 3 && iRc == 0; ii++)
        {
            iRc = posix_spawn_file_actions_addopen(&actions, ii, "/dev/null", ii == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    if (iRc == 0 && a_szDirectory && a_szDirectory[0])
    {
        // A relative program path would be looked up from this folder, which is why SpawnList
        // makes its path absolute.
        iRc = posix_spawn_file_actions_addchdir_np(&actions, a_szDirectory);
    }
    if (iRc == 0)
    {
        // For inherited streams this is the only action besides the folder: 0 to 2 stay as they
        // are.
        iRc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    sigset_t setEmpty;
    sigset_t setAll;
    sigemptyset(&setEmpty);
    sigfillset(&setAll);
    // The mask and the defaults set below take effect only through these flags. A new session, if
    // asked for, takes the child off the caller's terminal.
    short sFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (a_blNewSession ? POSIX_SPAWN_SETSID : 0);
    if (iRc == 0)
    {
        iRc = posix_spawnattr_setsigmask(&attr, &setEmpty);
    }
    if (iRc == 0)
    {
        // Signals the caller ignores would stay ignored in the new program; this puts them back to
        // their defaults.
        iRc = posix_spawnattr_setsigdefault(&attr, &setAll);
    }
    if (iRc == 0)
    {
        iRc = posix_spawnattr_setflags(&attr, sFlags);
    }
    if (iRc == 0)
    {
        const char *szProgram = a_apszArgv[0];
        // A name without a slash is looked up along PATH. Both calls return the error number
        // itself rather than setting errno.
        iRc = strchr(szProgram, '/') ? posix_spawn(a_ppid, szProgram, &actions, &attr, a_apszArgv, environ)
                                     : posix_spawnp(a_ppid, szProgram, &actions, &attr, a_apszArgv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return iRc;
}

// The user a launch runs as: its ids, groups and environment, all made
// before the fork so that the child calls only what is safe after it.
struct SpawnUser
{
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> vecGroups;
    std::vector<std::string> vecEnvironment;
    // Points into the strings of vecEnvironment and ends in null, so that vector must not change,
    // and the struct must not be copied, once this is filled.
    std::vector<char *> vecEnvp;
};

// That user's environment: the caller's, with the user's own HOME, USER,
// LOGNAME and SHELL.
bool MakeSpawnUser(uid_t a_uid, SpawnUser *a_pspawnuser)
{
    struct passwd pw;
    struct passwd *ppw = nullptr;
    std::vector<char> vecBuffer(16384);
    if (getpwuid_r(a_uid, &pw, vecBuffer.data(), vecBuffer.size(), &ppw) != 0 || !ppw)
    {
        errno = 0;
        return false;
    }
    a_pspawnuser->uid = a_uid;
    a_pspawnuser->gid = pw.pw_gid;
    int iGroups = 64;
    a_pspawnuser->vecGroups.resize((size_t)iGroups);
    // When 64 slots are too few, iGroups is set to the number needed and the second call has room
    // for them. If that fails too, the child gets no supplementary groups.
    if (getgrouplist(pw.pw_name, pw.pw_gid, a_pspawnuser->vecGroups.data(), &iGroups) < 0)
    {
        a_pspawnuser->vecGroups.resize((size_t)iGroups);
        if (getgrouplist(pw.pw_name, pw.pw_gid, a_pspawnuser->vecGroups.data(), &iGroups) < 0)
        {
            iGroups = 0;
        }
    }
    a_pspawnuser->vecGroups.resize((size_t)std::max(iGroups, 0));
    for (char **ppsz = environ; ppsz && *ppsz; ppsz++)
    {
        // strncmp gives 0 on a match, so an entry is copied only if it begins with none of the
        // four names. They are added below with the user's values, which avoids duplicates.
        if (strncmp(*ppsz, "HOME=", 5) && strncmp(*ppsz, "USER=", 5) && strncmp(*ppsz, "LOGNAME=", 8) && strncmp(*ppsz, "SHELL=", 6))
        {
            a_pspawnuser->vecEnvironment.push_back(*ppsz);
        }
    }
    a_pspawnuser->vecEnvironment.push_back(std::string("HOME=") + pw.pw_dir);
    a_pspawnuser->vecEnvironment.push_back(std::string("USER=") + pw.pw_name);
    a_pspawnuser->vecEnvironment.push_back(std::string("LOGNAME=") + pw.pw_name);
    a_pspawnuser->vecEnvironment.push_back(std::string("SHELL=") + (pw.pw_shell && pw.pw_shell[0] ? pw.pw_shell : "/bin/sh"));
    // Done after the last push_back: growing the vector moves its strings and would leave these
    // pointers dangling.
    for (auto &str : a_pspawnuser->vecEnvironment)
    {
        a_pspawnuser->vecEnvp.push_back(str.data());
    }
    a_pspawnuser->vecEnvp.push_back(nullptr);
    return true;
}

// A launch as another user: the child drops to the user's ids before it runs
// the program; an error before the program runs comes back through a pipe.
int LaunchAsUser(char *const *a_apszArgv, ESPAWNSTREAMS a_espawnstreams, const int a_aiStreams[3], const char *a_szDirectory, bool a_blNewSession,
                 const SpawnUser &a_spawnuser, pid_t *a_ppid)
{
    const char *szProgram = a_apszArgv[0];
    // execve does not search PATH, so a bare name ends here as not found.
    if (!strchr(szProgram, '/'))
    {
        return ENOENT;
    }
    int aiError[2];
    // Close-on-exec is what reports success: when the program starts, the child's end closes and
    // the parent reads the end of the pipe. If a step fails first, the parent reads the error
    // number instead.
    if (pipe2(aiError, O_CLOEXEC) != 0)
    {
        return errno;
    }
    int fdNull = -1;
    if (a_espawnstreams == SPAWNSTREAMS_NULL)
    {
        // Opened before the fork, so a failure is returned without a child having been made.
        fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fdNull < 0)
        {
            int iErr = errno;
            close(aiError[0]);
            close(aiError[1]);
            return iErr;
        }
    }
    sigset_t setAll;
    sigset_t setOld;
    sigfillset(&setAll);
    // All signals are blocked across the fork, so that none of the caller's handlers runs in the
    // child before they are reset.
    pthread_sigmask(SIG_SETMASK, &setAll, &setOld);
    pid_t pid = fork();
    if (pid == 0)
    {
        int iErr = 0;
        for (int iSig = 1; iSig < NSIG; iSig++)
        {
            // Handlers go back to default before the mask is emptied. The other way round, an
            // arriving signal could run a handler of the caller's in the child.
            signal(iSig, SIG_DFL);
        }
        sigset_t setEmpty;
        sigemptyset(&setEmpty);
        pthread_sigmask(SIG_SETMASK, &setEmpty, nullptr);
        if (a_blNewSession && setsid() < 0)
        {
            iErr = errno;
        }
        for (int ii = 0; ii < 3 && !iErr; ii++)
        {
            // Inherited streams map to themselves, so no dup2 is done for them.
            const int fd = a_espawnstreams == SPAWNSTREAMS_GIVEN ? a_aiStreams[ii] : (a_espawnstreams == SPAWNSTREAMS_NULL ? fdNull : ii);
            if (fd != ii && dup2(fd, ii) < 0)
            {
                iErr = errno;
            }
        }
        // Groups first: once the user's ids are set, they can no longer change.
        if (!iErr && (setgroups(a_spawnuser.vecGroups.size(), a_spawnuser.vecGroups.data()) != 0 || setresgid(a_spawnuser.gid, a_spawnuser.gid, a_spawnuser.gid) != 0 ||
                      setresuid(a_spawnuser.uid, a_spawnuser.uid, a_spawnuser.uid) != 0))
        {
            iErr = errno;
        }
        // Comes after the change of ids, so the folder is entered with the user's own rights.
        if (!iErr && a_szDirectory && a_szDirectory[0] && chdir(a_szDirectory) != 0)
        {
            iErr = errno;
        }
        if (!iErr)
        {
            // Nothing of the caller's but the three streams and the error
            // pipe (closed by the program's start) reaches the program.
            if (aiError[1] > 3)
            {
                // With the error pipe at 7 this closes 3 to 6, and the next call closes 8 and up.
                // At 3 there is nothing below it to close.
                close_range(3, (unsigned)aiError[1] - 1, 0);
            }
            close_range((unsigned)aiError[1] + 1, ~0u, 0);
            // Returns only on failure.
            execve(szProgram, a_apszArgv, a_spawnuser.vecEnvp.data());
            iErr = errno;
        }
        ssize_t n = write(aiError[1], &iErr, sizeof(iErr));
        (void)n;
        // _exit leaves out the caller's exit handlers and unflushed buffers, which the forked copy
        // must not run a second time.
        _exit(127);
    }
    // Taken at once, since the calls below may change errno.
    const int iForkErr = pid < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
    // The parent's own copy of the write end must go before the read, or the read would never see
    // the end of the pipe.
    close(aiError[1]);
    if (fdNull >= 0)
    {
        close(fdNull);
    }
    if (pid < 0)
    {
        close(aiError[0]);
        return iForkErr;
    }
    int iChildErr = 0;
    ssize_t n;
    while ((n = read(aiError[0], &iChildErr, sizeof(iChildErr))) < 0 && errno == EINTR)
    {
    }
    close(aiError[0]);
    // The child failed before the program ran and is about to exit. It is collected here, so the
    // caller is left with an error and no process.
    if (n == (ssize_t)sizeof(iChildErr))
    {
        waitpid(pid, nullptr, 0);
        return iChildErr ? iChildErr : ECHILD;
    }
    *a_ppid = pid;
    return 0;
}

// The user logged on at the console: the owner of the active virtual
// terminal, when that is not the system's own user.
bool ConsoleUserOfThisMachine(uint32_t *a_pu32Uid)
{
    // Zeroed, so that it is a valid text even when nothing is read.
    char szActive[32] = {};
    FILE *pfile = fopen("/sys/class/tty/tty0/active", "re");
    if (!pfile)
    {
        errno = 0;
        return false;
    }
    const bool blRead = fgets(szActive, sizeof(szActive), pfile) != nullptr;
    fclose(pfile);
    szActive[strcspn(szActive, "\n")] = 0;
    // Only a terminal name of the kernel's own form makes a path.
    if (!blRead || strncmp(szActive, "tty", 3) != 0 || !szActive[3] || strspn(szActive + 3, "0123456789") != strlen(szActive + 3))
    {
        return false;
    }
    char szDevice[64];
    // "tty2" gives "/dev/tty2"; "ttyS0" or a bare "tty" has been turned away above.
    snprintf(szDevice, sizeof(szDevice), "/dev/%s", szActive);
    struct stat st;
    // A terminal owned by root is taken as having no user logged on.
    if (stat(szDevice, &st) != 0 || st.st_uid == 0)
    {
        errno = 0;
        return false;
    }
    *a_pu32Uid = (uint32_t)st.st_uid;
    return true;
}

// Null means that ConsoleUserOfThisMachine is asked.
std::atomic<OsThreadConsoleUserFunction> s_pfnConsoleUser{nullptr};

// The end of a child that will not be waited for by anyone else.
void KillAndReap(pid_t a_pid, int &a_iPidFd)
{
    if (a_iPidFd >= 0)
    {
        syscall(SYS_pidfd_send_signal, a_iPidFd, SIGKILL, nullptr, 0);
        // This wait has no limit; SIGKILL cannot be caught, so the end follows soon in the usual
        // case. The caller's pidfd variable is then set to -1.
        Reap(a_iPidFd, true, nullptr);
        CloseFd(a_iPidFd);
    }
    else if (a_pid > 0)
    {
        // The id still belongs to the child here, because an uncollected process keeps its id.
        kill(a_pid, SIGKILL);
        waitpid(a_pid, nullptr, 0);
    }
}
} // namespace

// Replaces the look at the active terminal from the next launch on; null brings it back.
void OsThreadSetConsoleUserFunction(OsThreadConsoleUserFunction a_pfn)
{
    s_pfnConsoleUser.store(a_pfn);
}

// Null removes the hook. SpawnList loads it once for each attempt, so both calls around a launch
// go to the same function.
void OsThreadSetSpawnEnvironmentHook(OsThreadSpawnEnvironmentHook a_pfnHook)
{
    s_pfnEnvironmentHook.store(a_pfnHook);
}

// Gives back what the child's record holds. A running child is not killed, it only loses its pipes
// and its handle.
void COsThreadImpl::ReleaseChild()
{
    OsThreadChild &c = m_child;
    ClosePipes(c);
    // Taken out before it is closed, so a SpawnCancel that loads it afterwards finds -1.
    int iCancel = c.iCancelFd.exchange(-1);
    if (iCancel >= 0)
    {
        close(iCancel);
    }
    if (c.blRunning && c.iPidFd >= 0)
    {
        // A child that ended is collected; one that runs is left running.
        Reap(c.iPidFd, false, nullptr);
    }
    ForgetHandle(c);
    if (c.pchLine)
    {
        OSMEMFREE(c.pchLine);
        c.pchLine = nullptr;
    }
    if (c.pchCommand)
    {
        OSMEMFREE(c.pchCommand);
        c.pchCommand = nullptr;
    }
    c.u32LineSize = 0;
    c.u32LineFill = 0;
}

// The list ends at the first null or empty text, or after OS_SPAWN_MAXARGS entries. a_szArg0 must
// not be null but is not passed on, because SpawnList uses the program itself as argument 0.
EOSSTS COsThread::Spawn(int32_t a_lSpawnFlags, const char *a_szProgram, const char *a_szArg0, ...)
{
    if (!a_szArg0)
    {
        OSLOG(1, "Spawn: a_szArg0 is NULL...");
        return OS_STS_FAILURE;
    }
    const char *apszArgs[OS_SPAWN_MAXARGS];
    int iArgs = 0;
    va_list valist;
    va_start(valist, a_szArg0);
    while (iArgs < OS_SPAWN_MAXARGS)
    {
        const char *sz = va_arg(valist, const char *);
        if (!sz || !sz[0])
        {
            break;
        }
        apszArgs[iArgs++] = sz;
    }
    va_end(valist);
    return SpawnList(a_lSpawnFlags, a_szProgram, apszArgs, iArgs);
}

// Succeeds once the child is launched and, if the running check is on, has stayed alive through
// it. Everything is prepared before the first attempt and shared by later ones. A failure after
// the pipes are made closes them again.
EOSSTS COsThread::SpawnList(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArgs, int a_iArgs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (!a_szProgram)
    {
        OSLOG(1, "Spawn: a_szProgram is NULL...");
        return OS_STS_FAILURE;
    }
    if (a_iArgs < 0 || a_iArgs > OS_SPAWN_MAXARGS || (a_iArgs > 0 && !a_apszArgs))
    {
        OSLOG(1, "Spawn: bad argument list...%d", a_iArgs);
        return OS_STS_FAILURE;
    }
    for (int ii = 0; ii < a_iArgs; ii++)
    {
        if (!a_apszArgs[ii])
        {
            OSLOG(1, "Spawn: argument %d is NULL...", ii);
            return OS_STS_FAILURE;
        }
    }
    // A child that has finished unnoticed is collected here, so the caller need not wait for it
    // before spawning again.
    if (c.blRunning && !ChildEnded(c, 0))
    {
        OSLOG(1, "Spawn: This object already has something spawned...");
        return OS_STS_FAILURE;
    }
    ForgetHandle(c);

    // Output of the previous child that nobody read is dropped with the line buffer.
    if (c.pchLine)
    {
        OSMEMFREE(c.pchLine);
        c.pchLine = nullptr;
    }
    c.u32LineSize = 0;
    c.u32LineFill = 0;
    c.i32ExitCode = 0;

    uint32_t u32Flags = (uint32_t)a_lSpawnFlags;
    int32_t i32Attempts = OsCfgStrToLong(g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_FORCESPAWNRETRY) : "");
    // A configured count of 1 or more also switches the running check on, as only a child that
    // ends early leads to another attempt.
    if ((u32Flags & OS_SPAWNFLAGS_NORETRY) || i32Attempts < 1)
    {
        i32Attempts = 1;
    }
    else
    {
        u32Flags |= OS_SPAWNFLAGS_CHECKRUNNING;
    }

    const char *const *apszArgs = a_apszArgs;
    const int iArgs = a_iArgs;

    // The pipes of a previous child go; a new set is made for this one.
    ClosePipes(c);
    const bool blStdio = (u32Flags & OS_SPAWNFLAGS_STDIO) != 0;
    if (blStdio)
    {
        // The cancel event is made by the first spawn with pipes and kept for later children until
        // ReleaseChild.
        if (c.iCancelFd.load() < 0)
        {
            int iFd = AboveStdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (iFd < 0)
            {
                OSLOG(1, "CreateNamedPipe failed...");
                return OS_STS_FAILURE;
            }
            c.iCancelFd.store(iFd);
        }
        else
        {
            // A new child starts uncancelled.
            uint64_t u64Value;
            // One read takes the counter back to 0. The event is non-blocking, so the loop ends as
            // soon as nothing is set.
            while (read(c.iCancelFd.load(), &u64Value, sizeof(u64Value)) > 0)
            {
            }
        }
        // The first argument tells whether the child reads: true for its input, false for the two
        // streams it writes. If one pipe fails, ClosePipes takes back those already made.
        if (!MakePipe(true, s_iStdinPipeBytes, &c.iStdin, &c.iChildStdin) || !MakePipe(false, s_iOutputPipeBytes, &c.iStdout, &c.iChildStdout) ||
            !MakePipe(false, s_iOutputPipeBytes, &c.iStderr, &c.iChildStderr))
        {
            OSLOG(1, "CreateNamedPipe failed...");
            ClosePipes(c);
            return OS_STS_FAILURE;
        }
    }

    // The command line: the program in quotes, then each argument, in quotes
    // unless asked otherwise, each followed by a blank. It is what the log
    // shows; the child gets the same as argv entries.
    if (!c.pchCommand)
    {
        // Kept for later spawns and freed by ReleaseChild.
        c.pchCommand = (char *)OSMEMALLOC(s_sizetCommandBytes, "spawncommand");
        if (!c.pchCommand)
        {
            OSLOG(1, "Spawn: OsMemAlloc failed...<%s>", a_szProgram);
            ClosePipes(c);
            return OS_STS_FAILURE;
        }
    }
    char szProgram[OS_PATH_SIZE];
    if (strchr(a_szProgram, '/') || strchr(a_szProgram, '\\'))
    {
        // The child starts in the program's folder, so a relative path is made
        // absolute first.
        char szGiven[OS_PATH_SIZE];
        SStrCpy(szGiven, sizeof(szGiven), a_szProgram);
        OsFilePathClean(szGiven, OS_PATH_SEPARATOR);
        // If no full path can be made, the cleaned text is used as it stands.
        if (OsFileGetFullPathName(szProgram, sizeof(szProgram), szGiven) != OS_STS_SUCCESS || !szProgram[0])
        {
            SStrCpy(szProgram, sizeof(szProgram), szGiven);
        }
    }
    else
    {
        SStrCpy(szProgram, sizeof(szProgram), a_szProgram);
    }
    // Decides two things that must agree: how the command text is written, and whether an argument
    // is passed whole or split into words.
    const bool blQuotes = (u32Flags & OS_SPAWNFLAGS_NOQUOTES) == 0;
    char *szCommand = c.pchCommand;
    szCommand[0] = 0;
    int iLen = SStrPrintf(szCommand, s_sizetCommandBytes, "\"%s\" ", szProgram);
    // A negative length means the text did not fit. It stops the loop, and the test below turns it
    // into a failure.
    for (int ii = 0; ii < iArgs && iLen >= 0; ii++)
    {
        iLen = SStrCatf(szCommand, s_sizetCommandBytes, blQuotes ? "\"%s\" " : "%s ", apszArgs[ii]);
    }
    // The limit is in UTF-16 units, not bytes: a text of 100 three-byte characters counts as 100.
    if (iLen < 0 || !szProgram[0] || Utf16Units(szCommand) >= OS_SPAWN_COMMANDSIZE)
    {
        OSLOG(1, "Spawn: command line too long...<%s>", a_szProgram);
        ClosePipes(c);
        return OS_STS_FAILURE;
    }

    // The argument vector, in a short-lived buffer.
    char *pchArgs = (char *)OsMemQuickAlloc(s_sizetCommandBytes);
    if (!pchArgs)
    {
        OSLOG(1, "Spawn: OsMemAlloc failed...<%s>", a_szProgram);
        ClosePipes(c);
        return OS_STS_FAILURE;
    }
    // One slot for every two units of the command text, since a split argument needs at least one
    // character and a blank. The last slot is held back for the closing null.
    char *apszArgv[OS_SPAWN_COMMANDSIZE / 2 + 2];
    const int iSlots = (int)(sizeof(apszArgv) / sizeof(apszArgv[0])) - 1;
    int iArgv = 0;
    size_t sizetUsed = 0;
    SStrCpy(pchArgs, s_sizetCommandBytes, szProgram);
    apszArgv[iArgv++] = pchArgs;
    sizetUsed = strlen(pchArgs) + 1;
    for (int ii = 0; ii < iArgs; ii++)
    {
        if (blQuotes)
        {
            size_t sizetLen = strlen(apszArgs[ii]) + 1;
            // No length check is needed. In the command text this argument took its length plus
            // two quotes and a blank, here it takes its length plus a terminator, and that text
            // fitted a buffer of the same size.
            memcpy(pchArgs + sizetUsed, apszArgs[ii], sizetLen);
            apszArgv[iArgv++] = pchArgs + sizetUsed;
            sizetUsed += sizetLen;
        }
        else
        {
            // The bytes used and the slots left are handed on, so arguments of several words each
            // land one after another in the same vector.
            int iSplit = SplitArguments(apszArgs[ii], pchArgs, s_sizetCommandBytes, &sizetUsed, apszArgv + iArgv, iSlots - iArgv);
            if (iSplit < 0)
            {
                OSLOG(1, "Spawn: command line too long...<%s>", a_szProgram);
                free(pchArgs);
                ClosePipes(c);
                return OS_STS_FAILURE;
            }
            iArgv += iSplit;
        }
    }
    apszArgv[iArgv] = nullptr;

    // The child's folder: the program's.
    char szDirectory[OS_PATH_SIZE] = {};
    // "/opt/tool/run" gives "/opt/tool", and "/run" gives "/". A bare name leaves the folder
    // empty, and the child starts in the caller's.
    if (const char *szSlash = strrchr(szProgram, '/'))
    {
        SStrNcpy(szDirectory, sizeof(szDirectory), szProgram, (uint64_t)(szSlash - szProgram));
        if (!szDirectory[0])
        {
            SStrCpy(szDirectory, sizeof(szDirectory), "/");
        }
    }

    // There are no window stations: the desktop name is only reported.
    char szDesktop[OS_PATH_SIZE] = {};
    if (!(u32Flags & (OS_SPAWNFLAGS_NODESKTOP | OS_SPAWNFLAGS_SHOWNORMAL)))
    {
        const char *szForce = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_FORCEDESKTOP) : "";
        SStrCpy(szDesktop, sizeof(szDesktop), szForce[0] ? szForce : "WinSta0\\Default");
    }

    const bool blSessionToken = (u32Flags & OS_SPAWNFLAGS_SESSIONTOKEN) != 0;
    const bool blUserToken = OsIsProtectedModeProcess() == 1 || (u32Flags & OS_SPAWNFLAGS_FROMSERVICE) || blSessionToken;
    // Put together for the log only; nothing below acts on it.
    uint32_t u32Creation = 0x20; // normal priority
    u32Creation |= (u32Flags & OS_SPAWNFLAGS_NOWINDOW) ? 0x08000000u : 0;
    u32Creation |= (u32Flags & OS_SPAWNFLAGS_NEWCONSOLE) ? 0x10u : 0;
    u32Creation |= (u32Flags & OS_SPAWNFLAGS_DETACHED) ? 0x8u : 0;
    u32Creation |= blUserToken ? 0x400u : 0;
    OSLOG(4, "Spawn: a_lSpawnFlags...0x%08x", u32Flags);
    OSLOG(4, "Spawn: command.........%s", szCommand);
    OSLOG(4, "Spawn: directory.......%s", szDirectory[0] ? szDirectory : "(none)");
    OSLOG(4, "Spawn: desktop.........%s", szDesktop);
    OSLOG(4, "Spawn: attributes......0x%08x", u32Creation);

    // Which streams: the pipes with stdio (not inherited by a session-token
    // launch), nothing for a child without a console, else the caller's.
    ESPAWNSTREAMS espawnstreams = SPAWNSTREAMS_INHERIT;
    if (blStdio && !blSessionToken)
    {
        espawnstreams = SPAWNSTREAMS_GIVEN;
    }
    else if (blSessionToken || (u32Flags & (OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NEWCONSOLE | OS_SPAWNFLAGS_DETACHED)))
    {
        espawnstreams = SPAWNSTREAMS_NULL;
    }
    // Each is -1 without stdio. That does no harm, as they are looked at only when the streams are
    // SPAWNSTREAMS_GIVEN.
    const int aiStreams[3] = {c.iChildStdin, c.iChildStdout, c.iChildStderr};
    const bool blNewSession = (u32Flags & OS_SPAWNFLAGS_DETACHED) != 0;

    EOSSTS eossts = OS_STS_FAILURE;
    // Only a child that ends during the running check leads to a further attempt. A launch that
    // fails outright leaves the loop at once.
    for (int32_t i32Attempt = 1; i32Attempt <= i32Attempts; i32Attempt++)
    {
        const char *szCreateFailed = "Spawn: CreateProcessW failed...<%s>";
        if (blSessionToken)
        {
            OSLOG(4, "Spawn: service launch (xp - pretending to be the desktop vtscannerservice)");
            szCreateFailed = "Spawn: CreateProcessAsUserW failed...<%s>";
        }
        else if (blUserToken)
        {
            OSLOG(4, "Spawn: service launch");
            szCreateFailed = "Spawn: CreateProcessAsUserW failed...<%s>";
        }
        // The user a user-token launch runs as: the console's user from a
        // service (only a process of the system's own user may become
        // another user; else, as without a console user, the caller's own),
        // or the system's own user for the session-token launch.
        bool blAsUser = false;
        uid_t uidTarget = geteuid();
        if (blSessionToken)
        {
            // Only root can start a process as root, so other callers fail here without a launch.
            if (geteuid() != 0)
            {
                OSLOG(1, "WTSQueryUserToken failed...%u", (unsigned)EPERM);
                OSLOG(1, "Spawn: Failed to spawn...<%s>", a_szProgram);
                break;
            }
            blAsUser = true;
            uidTarget = 0;
        }
        else if (blUserToken && (u32Flags & OS_SPAWNFLAGS_FROMSERVICE))
        {
            OSLOG(4, "OS_SPAWNFLAGS_FROMSERVICE requested...");
            OsThreadConsoleUserFunction pfnConsole = s_pfnConsoleUser.load();
            uint32_t u32Uid = 0;
            // Without root or without a console user the launch goes on under the caller's own id
            // instead of failing.
            if (geteuid() == 0 && (pfnConsole ? pfnConsole(&u32Uid) : ConsoleUserOfThisMachine(&u32Uid)))
            {
                blAsUser = true;
                uidTarget = (uid_t)u32Uid;
                OSLOG(4, "hSessionToken=%p", (void *)(uintptr_t)u32Uid);
            }
            else
            {
                OSLOG(4, "pfnwtsqueryusertoken failed...%d", 0);
                OSLOG(4, "hSessionToken=%p", (void *)nullptr);
            }
        }
        SpawnUser spawnuser;
        if (blAsUser && !MakeSpawnUser(uidTarget, &spawnuser))
        {
            OSLOG(1, "DuplicateTokenEx failed...");
            OSLOG(1, "Spawn: Failed to spawn...<%s>", a_szProgram);
            break;
        }
        else
        {
            OSLOG(4, "Spawn: regular launch");
        }

        pid_t pid = 0;
        OsThreadSpawnEnvironmentHook pfnHook = s_pfnEnvironmentHook.load();
        if (pfnHook)
        {
            pfnHook(true);
        }
        // Both return 0 or an error number, and pid counts only with 0.
        int iRc = blAsUser ? LaunchAsUser(apszArgv, espawnstreams, aiStreams, szDirectory, blNewSession, spawnuser, &pid)
                           : LaunchProcess(apszArgv, espawnstreams, aiStreams, szDirectory, blNewSession, &pid);
        if (pfnHook)
        {
            pfnHook(false);
        }
        int iPidFd = -1;
        if (iRc == 0)
        {
            // Even if the child has ended by now, it is uncollected and its id is not reused, so
            // the handle is sure to be for this child.
            iPidFd = PidfdOpen(pid);
            if (iPidFd < 0)
            {
                // Saved before the clean-up below can change errno. A child without a handle could
                // not be followed later, so it is ended instead of left running.
                iRc = errno;
                KillAndReap(pid, iPidFd);
            }
        }
        if (iRc != 0)
        {
            errno = iRc;
            OSLOG(1, szCreateFailed, a_szProgram);
            OSLOG(1, "Spawn: Failed to spawn...<%s>", a_szProgram);
            break;
        }
        c.pid = pid;
        c.iPidFd = iPidFd;
        c.blRunning = true;
        OSLOG(4, "Spawn: dwProcessId.....%u", (unsigned)pid);
        OSLOG(4, "Spawn: dwThreadId......%u", (unsigned)pid);
        OSLOG(4, "Spawn: hProcess........%p", (void *)(intptr_t)iPidFd);
        OSLOG(4, "Spawn: hThread.........%p", (void *)nullptr);

        if (!(u32Flags & OS_SPAWNFLAGS_CHECKRUNNING))
        {
            eossts = OS_STS_SUCCESS;
            break;
        }
        bool blRuns = true;
        // Three rounds of up to 10 ms waiting and 20 ms sleeping, about 90 ms in all. An end
        // within them counts as a failure, even with exit code 0.
        for (int iTry = 1; iTry <= 3; iTry++)
        {
            if (PollEnded(iPidFd, 10))
            {
                OSLOG(1, "WAIT_OBJECT_0...%u <%s>", (unsigned)iTry, a_szProgram);
                blRuns = false;
                break;
            }
            OsSleep(20, __FILE__, __LINE__);
        }
        if (blRuns)
        {
            eossts = OS_STS_SUCCESS;
            break;
        }
        OSLOG(1, "Retry the spawn for...<%s>", a_szProgram);
        // Collects the dead child and sets c.iPidFd to -1, so the next attempt starts from an
        // empty record. The child's pipe ends stay open for it and are closed only after the loop.
        KillAndReap(pid, c.iPidFd);
        c.blRunning = false;
        c.pid = 0;
        if (i32Attempt == i32Attempts)
        {
            OSLOG(1, "Retry count exceeded...");
        }
    }
    free(pchArgs);
    // The child holds its ends now; ours would keep the pipes from ending.
    CloseFd(c.iChildStdin);
    CloseFd(c.iChildStdout);
    CloseFd(c.iChildStderr);
    if (eossts != OS_STS_SUCCESS)
    {
        // The caller's ends go too, so a later read reports that nothing is set up instead of
        // waiting on a child that never ran.
        ClosePipes(c);
    }
    return eossts;
}

// The pidfd as a handle, or null when nothing runs. It remains the object's: a caller must not
// close it, and it is invalid after the next spawn or the release.
void *COsThread::SpawnRunning()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return nullptr;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (!c.blRunning || ChildEnded(c, 0))
    {
        return nullptr;
    }
    return (void *)(intptr_t)c.iPidFd;
}

// Looking also collects: a child found ended here has its exit code stored.
bool COsThread::SpawnIsRunning()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return false;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    return c.blRunning && !ChildEnded(c, 0);
}

// Gives the stored value without looking at the child. It is 0 until another method, such as
// SpawnWait or SpawnIsRunning, has noticed the end.
int32_t COsThread::SpawnExitCode()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_child.i32ExitCode;
}

// Makes no check of its own, so the id is returned until another method finds the child ended.
uint64_t COsThread::SpawnProcessId()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 0;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    return c.blRunning ? (uint64_t)c.pid : 0;
}

// A negative time-out waits without limit, and 0 only looks. No output is read meanwhile, so a
// child that fills its pipe blocks and does not end until someone reads.
EOSSTS COsThread::SpawnWait(int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (!c.blRunning)
    {
        return OS_STS_SUCCESS;
    }
    return ChildEnded(c, a_i32TimeoutMs) ? OS_STS_SUCCESS : OS_STS_TIMEOUT;
}

// Sets an event and does not touch the child. A reader waiting in Pump returns OS_STS_CANCEL, and
// so do later reads that find no output, until the next spawn with pipes clears the event. Fails
// when there has been no such spawn.
EOSSTS COsThread::SpawnCancel()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    int iFd = m_posthreadimpl->m_child.iCancelFd.load();
    if (iFd < 0)
    {
        return OS_STS_FAILURE;
    }
    uint64_t u64One = 1;
    // EAGAIN means that the counter is full, so the cancel is set already.
    return write(iFd, &u64One, sizeof(u64One)) == (ssize_t)sizeof(u64One) || errno == EAGAIN ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

// The time-out bounds the wait for the end, not the kill itself. Success is returned even if the
// child is not gone by then.
EOSSTS COsThread::SpawnKill(int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (!c.blRunning)
    {
        return OS_STS_SUCCESS;
    }
    // Through the pidfd, so a recycled process id is never hit.
    syscall(SYS_pidfd_send_signal, c.iPidFd, SIGKILL, nullptr, 0);
    bool blReaped = PollEnded(c.iPidFd, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs) && Reap(c.iPidFd, false, nullptr);
    // Leaves a slow child for ForgetHandle to collect, since clearing blRunning below hides it
    // from the other methods.
    c.blReapPending = !blReaped;
    c.blRunning = false;
    c.pid = 0;
    // A killed child reports 0 here, not the 137 that Reap would give.
    c.i32ExitCode = 0;
    return OS_STS_SUCCESS;
}

namespace
{
// Reads what one pipe has now: >0 bytes, 0 nothing now, -1 failure. A pipe
// whose writers are all gone is marked at its end.
ssize_t TryRead(int a_iFd, bool &a_blEof, char *a_pch, uint32_t a_u32Size)
{
    // A zero size must not reach read, whose result of 0 would then be taken for the end of the
    // pipe.
    if (a_iFd < 0 || a_blEof || a_u32Size == 0)
    {
        return 0;
    }
    for (;;)
    {
        ssize_t n = read(a_iFd, a_pch, a_u32Size);
        if (n > 0)
        {
            return n;
        }
        if (n == 0)
        {
            a_blEof = true;
            return 0;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno == EAGAIN)
        {
            return 0;
        }
        return -1;
    }
}

// Looks at the event without reading it, so the cancel stays set for later calls.
bool CancelSet(const OsThreadChild &a_child)
{
    int iFd = a_child.iCancelFd.load();
    if (iFd < 0)
    {
        return false;
    }
    struct pollfd pfd = {iFd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

// Waits for output of either stream, the cancel or the child's end, up to the
// deadline (negative: none). Output is read into a_pch; 0 with the count, 5,
// 8, 13 or 1.
EOSSTS Pump(OsThreadChild &a_child, char *a_pch, uint32_t a_u32Size, int64_t a_i64Deadline, uint32_t *a_pu32Read)
{
    *a_pu32Read = 0;
    for (;;)
    {
        // Output comes first, then a cancel, then the child's end.
        for (int ii = 0; ii < 2; ii++)
        {
            // Returns after the first stream that has something, so one call never holds bytes of
            // both. Standard error waits while standard output keeps delivering.
            ssize_t n = (ii == 0) ? TryRead(a_child.iStdout, a_child.blStdoutEof, a_pch, a_u32Size) : TryRead(a_child.iStderr, a_child.blStderrEof, a_pch, a_u32Size);
            if (n < 0)
            {
                OSLOG(1, "ReadFile failed...");
                return OS_STS_FAILURE;
            }
            if (n > 0)
            {
                *a_pu32Read = (uint32_t)n;
                return OS_STS_SUCCESS;
            }
        }
        if (CancelSet(a_child))
        {
            return OS_STS_CANCEL;
        }
        // A stream counts as open until its end has been read, not only until the child has ended.
        const bool blPipesOpen = (a_child.iStdout >= 0 && !a_child.blStdoutEof) || (a_child.iStderr >= 0 && !a_child.blStderrEof);
        // An ended child counts as done even with a pipe still open, since a process it started
        // may hold the other end for long. What could be read was taken at the top.
        if (!a_child.blRunning || !blPipesOpen)
        {
            // Nothing is left to read: wait only for the child's end.
            if (a_child.blRunning)
            {
                // A child may close its output and run on; its end is then awaited under the same
                // deadline.
                int64_t i64Left = a_i64Deadline < 0 ? -1 : std::max<int64_t>(0, a_i64Deadline - MonotonicMs());
                struct pollfd apfd[2] = {{a_child.iPidFd, POLLIN, 0}, {a_child.iCancelFd.load(), POLLIN, 0}};
                int iRc = poll(apfd, apfd[1].fd >= 0 ? 2 : 1, (int)std::min<int64_t>(i64Left, INT32_MAX));
                if (iRc < 0 && errno == EINTR)
                {
                    continue;
                }
                if (iRc == 0)
                {
                    return OS_STS_TIMEOUT;
                }
                if (iRc < 0)
                {
                    return OS_STS_FAILURE;
                }
                if (apfd[0].revents == 0)
                {
                    continue; // the cancel, taken at the top
                }
                ChildEnded(a_child, 0);
            }
            OSLOG(4, "Our process died...");
            return OS_STS_ENDED;
        }
        struct pollfd apfd[4];
        nfds_t nfds = 0;
        if (a_child.iStdout >= 0 && !a_child.blStdoutEof)
        {
            // A stream at its end is left out, because a hung-up pipe would make poll return at
            // once, over and over.
            apfd[nfds++] = {a_child.iStdout, POLLIN, 0};
        }
        if (a_child.iStderr >= 0 && !a_child.blStderrEof)
        {
            apfd[nfds++] = {a_child.iStderr, POLLIN, 0};
        }
        if (a_child.iCancelFd.load() >= 0)
        {
            apfd[nfds++] = {a_child.iCancelFd.load(), POLLIN, 0};
        }
        const nfds_t nfdsPid = nfds;
        // Goes in last, and its index is kept because the entries before it vary in number.
        apfd[nfds++] = {a_child.iPidFd, POLLIN, 0};
        int64_t i64Left = a_i64Deadline < 0 ? -1 : std::max<int64_t>(0, a_i64Deadline - MonotonicMs());
        // Which stream is ready need not be examined: the loop goes back to the top and tries
        // both. The cap keeps a long wait within poll's int.
        int iRc = poll(apfd, nfds, (int)std::min<int64_t>(i64Left, INT32_MAX));
        if (iRc < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            OSLOG(1, "ReadFile failed...");
            return OS_STS_FAILURE;
        }
        if (iRc == 0)
        {
            return OS_STS_TIMEOUT;
        }
        if (apfd[nfdsPid].revents)
        {
            // Ended: collect it; what it wrote is still read first.
            ChildEnded(a_child, 0);
        }
    }
}
} // namespace

// Hands out one line with its line feed, from one buffer that both streams fill. A line left
// unfinished by a time-out or a cancel remains there for the next call.
EOSSTS COsThread::SpawnRead(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (a_pu32Length)
    {
        *a_pu32Length = 0;
    }
    if (!a_szBuffer || a_u32Size == 0)
    {
        OSLOG(1, "Buffer is too small...%u %u", 0u, a_u32Size);
        return OS_STS_FAILURE;
    }
    if (!c.pchLine)
    {
        c.pchLine = (char *)OSMEMALLOC(OS_SPAWN_LINEBUFFER, "spawnline");
        if (!c.pchLine)
        {
            OSLOG(1, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        c.u32LineSize = OS_SPAWN_LINEBUFFER;
        c.u32LineFill = 0;
    }
    memset(a_szBuffer, 0, a_u32Size);
    // One deadline covers the whole line, however many pieces it arrives in.
    const int64_t i64Deadline = a_i32TimeoutMs < 0 ? -1 : MonotonicMs() + a_i32TimeoutMs;
    uint32_t u32Line = 0;
    for (;;)
    {
        // A line already in the buffer is handed out without a look at the pipes, even after a
        // cancel or the child's end.
        const char *pchLf = (const char *)memchr(c.pchLine, '\n', c.u32LineFill);
        if (pchLf)
        {
            u32Line = (uint32_t)(pchLf - c.pchLine) + 1;
            break;
        }
        if (c.u32LineFill >= c.u32LineSize)
        {
            // A line longer than the whole buffer comes out in pieces.
            u32Line = c.u32LineFill;
            break;
        }
        if (c.iStdout < 0 && c.iStderr < 0)
        {
            OSLOG(1, "Not set up for standard io...");
            return OS_STS_FAILURE;
        }
        uint32_t u32Read = 0;
        EOSSTS eossts = Pump(c, c.pchLine + c.u32LineFill, c.u32LineSize - c.u32LineFill, i64Deadline, &u32Read);
        if (eossts == OS_STS_ENDED && c.u32LineFill > 0)
        {
            // The last line had no line feed: it is still a line.
            u32Line = c.u32LineFill;
            break;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        c.u32LineFill += u32Read;
    }
    // The line and its terminator must fit: 10 bytes need a size of 11. On failure the line stays
    // in the buffer, so a call with more room still gets it.
    if (u32Line >= a_u32Size)
    {
        OSLOG(1, "Buffer is too small...%u %u", u32Line, a_u32Size);
        return OS_STS_FAILURE;
    }
    memcpy(a_szBuffer, c.pchLine, u32Line);
    a_szBuffer[u32Line] = 0;
    // With "ab", a line feed and "cd" in the buffer, 5 bytes, the line is 3 long; "cd" moves to
    // the front and the fill becomes 2.
    memmove(c.pchLine, c.pchLine + u32Line, c.u32LineFill - u32Line);
    c.u32LineFill = (c.u32LineFill > u32Line) ? c.u32LineFill - u32Line : 0;
    memset(c.pchLine + c.u32LineFill, 0, c.u32LineSize - c.u32LineFill);
    if (a_pu32Length)
    {
        *a_pu32Length = u32Line;
    }
    return OS_STS_SUCCESS;
}

// Hands out what is there without regard to lines, at most a_u32Size - 1 bytes. The buffer is
// cleared first, so the text ends in a zero.
EOSSTS COsThread::SpawnReadRaw(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsThreadChild &c = m_posthreadimpl->m_child;
    if (a_pu32Length)
    {
        *a_pu32Length = 0;
    }
    if (!a_szBuffer || a_u32Size < 2)
    {
        OSLOG(1, "Buffer is too small...%u %u", 1u, a_u32Size);
        return OS_STS_FAILURE;
    }
    memset(a_szBuffer, 0, a_u32Size);
    uint32_t u32Read = 0;
    if (c.pchLine && c.u32LineFill > 0)
    {
        // Output a line read left behind is handed out first.
        u32Read = std::min(c.u32LineFill, a_u32Size - 1);
        memcpy(a_szBuffer, c.pchLine, u32Read);
        memmove(c.pchLine, c.pchLine + u32Read, c.u32LineFill - u32Read);
        c.u32LineFill -= u32Read;
        memset(c.pchLine + c.u32LineFill, 0, c.u32LineSize - c.u32LineFill);
    }
    else
    {
        if (c.iStdout < 0 && c.iStderr < 0)
        {
            OSLOG(1, "Not set up for standard io...");
            return OS_STS_FAILURE;
        }
        const int64_t i64Deadline = a_i32TimeoutMs < 0 ? -1 : MonotonicMs() + a_i32TimeoutMs;
        // Reads straight into the caller's buffer. Whatever Pump reports, a time-out, a cancel or
        // the end, is passed on with a length of 0.
        EOSSTS eossts = Pump(c, a_szBuffer, a_u32Size - 1, i64Deadline, &u32Read);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    if (a_pu32Length)
    {
        *a_pu32Length = u32Read;
    }
    return OS_STS_SUCCESS;
}

// Runs one program with empty input and both output streams going to a_iFd, and returns when it
// has ended. Success says only that it ran; the exit code tells how it went. A negative limit
// waits for ever.
EOSSTS OsThreadRunToFile(const char *const *a_apszArgv, int a_iFd, int32_t a_i32LimitMs, int32_t *a_pi32ExitCode)
{
    if (!a_apszArgv || !a_apszArgv[0] || a_iFd < 0)
    {
        return OS_STS_FAILURE;
    }
    int iNull = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The child works with a duplicate, so the caller's own descriptor stays open.
    int iOut = AboveStdio(fcntl(a_iFd, F_DUPFD_CLOEXEC, 3));
    if (iNull < 0 || iOut < 0)
    {
        CloseFd(iNull);
        CloseFd(iOut);
        return OS_STS_FAILURE;
    }
    const int aiStreams[3] = {iNull, iOut, iOut};
    pid_t pid = 0;
    // No folder is given, so the program starts in the caller's, and a name without a slash is
    // searched along PATH.
    int iRc = LaunchProcess(const_cast<char *const *>(a_apszArgv), SPAWNSTREAMS_GIVEN, aiStreams, nullptr, false, &pid);
    CloseFd(iNull);
    CloseFd(iOut);
    if (iRc != 0)
    {
        OSLOG(1, "Spawn: Failed to spawn...<%s> %d", a_apszArgv[0], iRc);
        return OS_STS_FAILURE;
    }
    int iPidFd = PidfdOpen(pid);
    if (iPidFd < 0)
    {
        // Without a handle, a plain wait for this one child.
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR)
        {
        }
        if (a_pi32ExitCode)
        {
            *a_pi32ExitCode = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
        return OS_STS_SUCCESS;
    }
    if (!PollEnded(iPidFd, a_i32LimitMs))
    {
        // Past the limit the program is killed and collected, and no exit code is stored.
        KillAndReap(pid, iPidFd);
        return OS_STS_TIMEOUT;
    }
    int32_t i32Exit = 0;
    // The blocking form does not hold up the caller here, as the child is known to have ended.
    Reap(iPidFd, true, &i32Exit);
    CloseFd(iPidFd);
    if (a_pi32ExitCode)
    {
        *a_pi32ExitCode = i32Exit;
    }
    return OS_STS_SUCCESS;
}
