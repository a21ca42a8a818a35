// Worker threads.
//
// A COsThread pairs one thread with one manual-reset event and a small control
// protocol: the thread function loops while GetState() answers 1 and sleeps in
// Wait(); whoever wants it to work or to stop signals the event; Stop() asks the
// thread to leave, waits for it up to a limit and only then ends it by force.
//
// Forced ends. There is no safe way to kill a thread from outside on this
// platform, so a forced end is a deferred cancellation (pthread_cancel) issued
// only after the stop limit has passed: the thread ends at its next cancellation
// point (a Wait, an OsSleep, most blocking calls), unwinding its stack and
// running destructors. Consequences every module must respect:
//   - A spin lock (OsSyncSpinLock) must never be held across a cancellation
//     point, or a cancelled thread would leave it held for ever. Code that logs,
//     sleeps or does I/O while holding a spin lock (the log, the memory manager,
//     Stop itself) wraps the locked section in OsThreadCancelDisable() /
//     OsThreadCancelRestore(), so a cancellation is acted on only after the
//     lock is released.
//   - A thread function that catches everything must rethrow
//     abi::__forced_unwind (the unwinding of a cancellation or a thread exit).
//   - A thread that never reaches a cancellation point (a pure busy loop) cannot
//     be ended: after the limit Stop logs it, cancels it, waits a short grace
//     and then detaches it rather than hang. Such a thread keeps running on its
//     own; its bookkeeping no longer touches the object, but the thread function
//     must not use the COsThread after that.
//
// Child processes. One object also carries at most one spawned child:
//   - A child is started with posix_spawn, never through a shell: the program
//     and each argument become argv entries as given, so no text of the caller
//     can run a further command. An argument given with OS_SPAWNFLAGS_NOQUOTES
//     is split into several entries at blanks and tabs, double quotes grouping
//     and backslashes escaping as the command-line rules do elsewhere.
//   - Every descriptor of this process is close-on-exec for the child: it gets
//     its three standard streams and nothing else (descriptors from 3 up are
//     closed in the child). With OS_SPAWNFLAGS_STDIO they are pipes, stdout and
//     stderr read back by SpawnRead/SpawnReadRaw; otherwise the child shares
//     the caller's streams, or /dev/null with OS_SPAWNFLAGS_NOWINDOW,
//     OS_SPAWNFLAGS_NEWCONSOLE or OS_SPAWNFLAGS_DETACHED (no console to show
//     them); OS_SPAWNFLAGS_DETACHED also starts a new session.
//   - The process handle is a pidfd carried in a pointer (as COsSync takes it
//     in EventIncludeProcessId). It stays open until the next Spawn or the
//     object's end, also after the child was found ended.
//   - There are no window stations or desktops. A child asked for in the
//     console user's session (OS_SPAWNFLAGS_FROMSERVICE) runs as the user who
//     owns the active virtual terminal, with that user's groups, HOME, USER,
//     LOGNAME and SHELL, when the caller runs as root; without such a user, or
//     when the caller may not change users, it runs as the caller.
//     OS_SPAWNFLAGS_SESSIONTOKEN runs the child as root, which only root may
//     ask ("WTSQueryUserToken failed..." and 1 otherwise).
//   - A child that ended by a signal has the exit code 128 + the signal; one
//     ended by SpawnKill has 0.
//   - Destroying the object closes the child's pipes and handle but does not
//     end a child that still runs.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// Mark for a function that catches everything and rethrows
// abi::__forced_unwind: that unwinding carries no exception object, which the
// undefined-behaviour sanitizer's null-reference check would report.
#define OS_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// Kernel thread and process ids.
uint64_t OsGetCurrentThreadId();
uint64_t OsGetCurrentProcessId();
// True while a thread of this process with that id exists.
bool OsThreadExists(uint64_t a_u64ThreadId);

// Status: whether a thread exists for the object. State: the request it polls.
#define OS_THREADSTATUS_RUNNING 1
#define OS_THREADSTATUS_IDLE 3
#define OS_THREADSTATE_RUN 1
#define OS_THREADSTATE_STOP 2

// Stop limits used by the destructor and by the failure paths.
#define OS_THREAD_STOPLIMIT_DESTRUCTOR 30000
#define OS_THREAD_STOPLIMIT_FAILURE 70000

// Spawn flags; other bits are ignored.
#define OS_SPAWNFLAGS_NOWINDOW 0x1
#define OS_SPAWNFLAGS_NEWCONSOLE 0x4
#define OS_SPAWNFLAGS_NODESKTOP 0x10
#define OS_SPAWNFLAGS_NOQUOTES 0x40
#define OS_SPAWNFLAGS_CHECKRUNNING 0x80
#define OS_SPAWNFLAGS_FROMSERVICE 0x100
#define OS_SPAWNFLAGS_NORETRY 0x200
#define OS_SPAWNFLAGS_STDIO 0x400
#define OS_SPAWNFLAGS_SESSIONTOKEN 0x800
#define OS_SPAWNFLAGS_DETACHED 0x1000
#define OS_SPAWNFLAGS_SHOWNORMAL 0x2000

// The most further arguments of one Spawn.
#define OS_SPAWN_MAXARGS 31
// The size of a child's output line buffer.
#define OS_SPAWN_LINEBUFFER 65536
// The longest command line, in UTF-16 units as counted elsewhere.
#define OS_SPAWN_COMMANDSIZE 8192

class COsThread;
class COsThreadImpl;

// The thread function; its result is the thread's exit value.
typedef uint32_t (*OsThreadFunction)(COsThread *a_posthread);

class COsThread
{
public:
    COsThread();
    ~COsThread();
    COsThread(const COsThread &) = delete;
    COsThread &operator=(const COsThread &) = delete;

    // 0 started; 3 no function; 1 otherwise.
    EOSSTS Start(const char *a_szName, OsThreadFunction a_osthreadproc, void *a_pvArg);
    // Asks the thread to stop, waits up to the limit, then ends it by force; always 0.
    EOSSTS Stop(uint8_t a_u8IgnoreSelf, int32_t a_i32LimitMs);
    // 0 signalled (the event is cleared), 5 time-out, 1 failure; -1 waits without limit.
    EOSSTS Wait(int32_t a_i32TimeoutMs, const char *a_szFile, int a_iLine);
    // 0 the thread has ended (and was stopped), 5 still running at the limit.
    EOSSTS ThreadWait(int32_t a_i32LimitMs);
    // Ends the calling thread when it is the object's thread.
    void ThreadExit();
    // Sets the event when the flag is non-zero, else clears it.
    void Signal(int32_t a_i32Flag);
    // 0; with the check flag 1 when idle, 4 when the state is not 1.
    EOSSTS SetState(int32_t a_i32State, bool a_blCheck);
    int32_t GetState();
    int32_t GetStatus();
    // 2 while the thread runs, else 1.
    int32_t IsAlive();
    void *GetArg();
    uint64_t GetThreadId();
    int32_t GetUserValue();
    int32_t SetUserValue(int32_t a_i32Value);
    uint64_t GetAffinity();
    // Mask 0 stands for the object's own mask; 0 or 1.
    EOSSTS SetAffinity(uint64_t a_u64Mask);

    // Starts a child: the program (UTF-8; a name without "/" is searched in
    // PATH), a first argument that must not be null but takes no part (the
    // program path is the child's argv[0]), then up to 31 further arguments
    // ended by a null or empty one. Without OS_SPAWNFLAGS_NORETRY the child
    // must still run about 90 ms after its start, else it is started again, up
    // to ForceSpawnRetry attempts. 0 spawned; 1 failure.
    EOSSTS Spawn(int32_t a_lSpawnFlags, const char *a_szProgram, const char *a_szArg0, ...);
    // The same with a counted list of up to 31 further arguments, in which an
    // empty text is an argument of its own.
    EOSSTS SpawnList(int32_t a_lSpawnFlags, const char *a_szProgram, const char *const *a_apszArgs, int a_iArgs);
    // The child's process handle (a pidfd) while it runs; null once it ended
    // (its exit code is then stored).
    void *SpawnRunning();
    // True while the child runs.
    bool SpawnIsRunning();
    int32_t SpawnExitCode();
    // The child's process id while it is considered running, else 0.
    uint64_t SpawnProcessId();
    // 0 no child or it ended (exit code stored), 5 time-out; -1 waits without limit.
    EOSSTS SpawnWait(int32_t a_i32TimeoutMs);
    // One line of the child's output (stdout and stderr together) with its line
    // feed, terminated; the buffer needs room for the line and a terminator.
    // 0; 1 failure or line too long for the buffer; 5 time-out; 8 cancelled;
    // 13 the child ended and nothing is left. A last line without a line feed
    // comes back once the child has ended.
    EOSSTS SpawnRead(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_i32TimeoutMs);
    // Whatever output arrives first (at most a_u32Size - 1 bytes, terminated);
    // output already read into the line buffer comes first. Same results.
    EOSSTS SpawnReadRaw(char *a_szBuffer, uint32_t a_u32Size, uint32_t *a_pu32Length, int32_t a_i32TimeoutMs);
    // Makes a pending read, and every later read of this child, answer 8; may
    // be called from any thread. 0; 1 no child with pipes was spawned yet.
    EOSSTS SpawnCancel();
    // Kills the child (exit code 0), waits up to the time-out and forgets it. 0.
    EOSSTS SpawnKill(int32_t a_i32TimeoutMs);

private:
    COsThreadImpl *m_posthreadimpl;
};

// Stores the process-wide affinity and applies it to the calling thread (0: the
// process's mask); 0 or 1.
EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask);
// Stores the process-wide affinity only.
void OsThreadStoreAffinity(uint64_t a_u64Mask);
// The process-wide affinity value (0: none).
uint64_t OsThreadGetStoredAffinity();
// Breaks into an attached debugger; does nothing without one.
void OsDebugBreak();

// Cancellation guard around spin-locked sections (see above): returns the
// previous cancel state, to be handed back to OsThreadCancelRestore.
int OsThreadCancelDisable();
void OsThreadCancelRestore(int a_iPrevious);

// Number of online processors, as system information reports it. Tests may
// override it (a value <= 0 removes the override).
int64_t OsThreadCpuTotal();
void OsThreadSetCpuTotalOverride(int64_t a_i64Total);

// Processes and services found by name.
//
// Program names: up to 4 names joined by "|"; each is compared, without regard
// to case, with a process's image name: the file name of its executable
// (/proc/<pid>/exe), or of its argv[0] when that cannot be read, or else its
// kernel name. Programs have no extension here: a name ending in ".exe" also
// matches the image without it. Matching ids go to the array (cleared first,
// at most a_i32PidCount of them); the search ends when that many matched, so
// a null array with a count of 0 or 1 asks only whether one runs. With a user
// name only processes running as that user (effective uid) match. Unless the
// search is only by image name (no user and a count above 1), a name that is
// an existing file must also be the process's executable (or, with the
// substring flag, be part of its path).
//
// Services (a_u8Service set): the name is a systemd unit (".service" added
// when the name has no suffix) of the system slice, found in the cgroup
// tree. It runs while its group holds a process; its id is that of the
// group's oldest process.
//
// 0 at least one match; 1 none or failure.
EOSSTS FindProcessByName(const char *a_szName, uint8_t a_u8Service, uint64_t *a_pu64Pids, int32_t a_i32PidCount, const char *a_szUser, uint8_t a_u8Substring);
// The cgroup folder holding "system.slice" that services are looked up in;
// null or empty goes back to finding it among the system's mounts.
void OsThreadSetServiceRoot(const char *a_szRoot);
// Releases the module-wide state of the process calls (platform stop).
void OsThreadShutdown();
// Start time of a process (0: this one) in seconds since 1970; 0 on failure.
int64_t OsGetProcessStartTime(uint64_t a_u64ProcessId);
// Integrity code: 2 low, 4 medium, 6 high, one less in protected mode. Root is
// high, a sandboxed process (no new privileges and a system-call filter) low,
// any other process medium; no process runs in a browser's protected mode.
int32_t OsIsProtectedModeProcess();
// True when the process runs as root (the counterpart of an elevated token).
bool OsIsProcessElevated();
// Always false: no 32-bit emulation layer is in use.
bool OsIsWow64Process();
// Sets a wake-up alarm (CLOCK_REALTIME_ALARM, which needs CAP_WAKE_ALARM)
// the given seconds ahead, waits the pause, asks the system manager to
// suspend or hibernate ("systemctl suspend" or "systemctl hibernate"), waits
// for the alarm and 5 s more. 0 after waking up; 1 with the reason logged.
EOSSTS OsSystemSuspend(bool a_blHibernate, int32_t a_i32WakeSeconds, int32_t a_i32PauseSeconds);
// The program OsSystemSuspend runs in place of systemctl; null or empty goes
// back to systemctl.
void OsThreadSetPowerProgram(const char *a_szProgram);
// True while a process handle (a pidfd) is still unsignalled.
bool OsProcessHandleIsRunning(void *a_hProcess);

// The arguments seam: the start arguments that children inherit are exported
// into the environment just before a child is created (a_blExport true) and
// withdrawn just after (false), the hook holding the arguments lock between
// the two calls. No hook: nothing is exported.
// Who is logged on at the console, for launches from a service: true and the
// user's id, else false. By default the owner of the active virtual terminal.
typedef bool (*OsThreadConsoleUserFunction)(uint32_t *a_pu32Uid);
void OsThreadSetConsoleUserFunction(OsThreadConsoleUserFunction a_pfn);
typedef void (*OsThreadSpawnEnvironmentHook)(bool a_blExport);
void OsThreadSetSpawnEnvironmentHook(OsThreadSpawnEnvironmentHook a_pfnHook);
