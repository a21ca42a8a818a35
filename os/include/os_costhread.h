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

// Number of processors, as system information will report it. Tests may
// override it (a value <= 0 removes the override).
int64_t OsThreadCpuTotal();
void OsThreadSetCpuTotalOverride(int64_t a_i64Total);
