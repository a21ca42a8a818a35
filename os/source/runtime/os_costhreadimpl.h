// Private to the thread module: the implementation object shared by the thread
// half (os_costhread.cpp) and the child-process half (os_costhread_spawn.cpp),
// and the one helper the time module uses to run its tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include "os_cossync.h"
#include "os_costhread.h"

class OsThreadCtl;

// The spawned child of one COsThread. Only the owner's thread touches it,
// except the cancel descriptor, which SpawnCancel may write from anywhere; it
// is made on the first spawn with pipes and kept until the object goes, so a
// cancel never meets a closed descriptor.
struct OsThreadChild
{
    char *pchLine = nullptr;      // output line buffer, allocated on first read
    uint32_t u32LineSize = 0;
    uint32_t u32LineFill = 0;
    int32_t i32ExitCode = 0;
    pid_t pid = 0;                // the child while it is considered running
    bool blRunning = false;
    // The child's pidfd. It stays open after the child was found ended, until
    // the next Spawn or the object's end, so that a borrowed copy held by a
    // COsSync tie never names a reused descriptor.
    int iPidFd = -1;
    bool blReapPending = false;   // killed but not yet collected
    char *pchCommand = nullptr;   // command line text and the argument strings
    std::atomic<int> iCancelFd{-1};
    // The parent's ends (stdin write, stdout and stderr read, non-blocking) and
    // the child's ends, kept through the attempts of one Spawn.
    int iStdin = -1;
    int iStdout = -1;
    int iStderr = -1;
    int iChildStdin = -1;
    int iChildStdout = -1;
    int iChildStderr = -1;
    bool blStdoutEof = false;
    bool blStderrEof = false;
};

class COsThreadImpl
{
public:
    std::atomic<void *> m_pvArg{nullptr};
    OsThreadFunction m_osthreadproc = nullptr;
    std::atomic<int32_t> m_i32Status{OS_THREADSTATUS_IDLE};
    std::atomic<int32_t> m_i32State{OS_THREADSTATE_RUN};
    std::atomic<int32_t> m_i32UserValue{0};
    char m_szName[512] = {};
    std::atomic<uint64_t> m_u64Affinity{0};
    OsSpinLock m_u64Lock = 0;
    std::atomic<bool> m_blStarted{false};
    std::atomic<OsThreadCtl *> m_pctl{nullptr};   // thread handle and event
    // Guards taking a reference to m_pctl against its removal: a caller on
    // another thread (a Signal) must never use a shared part the stop frees.
    OsSpinLock m_u64CtlLock = 0;
    std::atomic<uint64_t> m_u64ThreadId{0};
    OsThreadChild m_child;

    uint64_t AffinityMask();
    // The shared part with a reference of the caller's (nullptr when there is
    // none); the caller releases it.
    OsThreadCtl *HoldCtl();
    // Takes the shared part out of the object; the caller drops the object's
    // reference after.
    void ClearCtl();
    void StopObject(uint8_t a_u8IgnoreSelf, int32_t a_i32LimitMs, bool a_blEvenIfNotStarted);
    void EndThread(const char *a_szName, bool a_blSelf);
    [[noreturn]] void ExitSelf();
    // Closes the child's descriptors and frees its buffers (the destructor).
    void ReleaseChild();
};

// Runs a program (searched in PATH when the name holds no "/") with the
// descriptor as its standard output and standard error and /dev/null as its
// standard input, and waits up to the limit (negative: none); a child still
// running at the limit is killed. 0 with the exit code, 5 killed at the limit,
// 1 not started.
EOSSTS OsThreadRunToFile(const char *const *a_apszArgv, int a_iFd, int32_t a_i32LimitMs, int32_t *a_pi32ExitCode);
