// Worker threads.
#include "os_costhread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "os_costhreadimpl.h"

uint64_t OsGetCurrentThreadId()
{
    return (uint64_t)syscall(SYS_gettid);
}

uint64_t OsGetCurrentProcessId()
{
    return (uint64_t)getpid();
}

bool OsThreadExists(uint64_t a_u64ThreadId)
{
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/self/task/%llu", (unsigned long long)a_u64ThreadId);
    struct stat st;
    return a_u64ThreadId != 0 && stat(szPath, &st) == 0;
}

namespace
{
// How long a stop waits for a cancelled thread to reach a cancellation point
// before it gives up and detaches it.
const int32_t s_i32CancelGraceMs = 1000;

std::atomic<uint64_t> s_u64ProcessAffinity{0};
std::atomic<int64_t> s_i64CpuTotalOverride{0};

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The end of one 10 ms step of a wait that ends at a_i64EndMs.
int64_t StepEnd(int64_t a_i64EndMs)
{
    const int64_t i64Step = MonotonicMs() + 10;
    return i64Step < a_i64EndMs ? i64Step : a_i64EndMs;
}

// Unlocks a pthread mutex on every way out, a cancellation included.
struct MutexGuard
{
    explicit MutexGuard(pthread_mutex_t *a_pmutex) : m_pmutex(a_pmutex) { pthread_mutex_lock(m_pmutex); }
    ~MutexGuard() { pthread_mutex_unlock(m_pmutex); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    pthread_mutex_t *m_pmutex;
};

// The process's affinity mask (the first 64 processors), taken from its main
// thread, or every online processor when it reads 0.
uint64_t ProcessAffinityMask()
{
    uint64_t u64Mask = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof(set), &set) == 0)
    {
        for (int i = 0; i < 64; i++)
        {
            if (CPU_ISSET(i, &set))
            {
                u64Mask |= (uint64_t)1 << i;
            }
        }
    }
    if (u64Mask == 0)
    {
        int64_t i64Total = OsThreadCpuTotal();
        u64Mask = (i64Total >= 64) ? ~(uint64_t)0 : (((uint64_t)1 << i64Total) - 1);
    }
    return u64Mask;
}

int ApplyAffinity(pthread_t a_thread, uint64_t a_u64Mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; i++)
    {
        if (a_u64Mask & ((uint64_t)1 << i))
        {
            CPU_SET(i, &set);
        }
    }
    return pthread_setaffinity_np(a_thread, sizeof(set), &set);
}
} // namespace

// What the object and its thread share. It lives as long as either of them
// holds a reference, so a thread that outlives its stop (one that was detached
// because it could not be cancelled) never touches freed memory in its own
// bookkeeping. It also carries the manual-reset event.
class OsThreadCtl
{
public:
    OsThreadCtl()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        m_iCondOk = pthread_cond_init(&m_cond, &attr);
        pthread_condattr_destroy(&attr);
        m_iMutexOk = pthread_mutex_init(&m_mutex, nullptr);
    }
    ~OsThreadCtl()
    {
        if (m_iCondOk == 0)
        {
            pthread_cond_destroy(&m_cond);
        }
        if (m_iMutexOk == 0)
        {
            pthread_mutex_destroy(&m_mutex);
        }
    }
    bool Ok() const { return m_iCondOk == 0 && m_iMutexOk == 0; }

    void Release()
    {
        if (m_i32Refs.fetch_sub(1) == 1)
        {
            OsThreadCtl *p = this;
            OsMemDelete(p);
        }
    }

    void EventSet()
    {
        MutexGuard guard(&m_mutex);
        m_blSignalled = true;
        pthread_cond_broadcast(&m_cond);
    }
    void EventReset()
    {
        MutexGuard guard(&m_mutex);
        m_blSignalled = false;
    }
    // 0 signalled (and cleared), 5 time-out, otherwise the raw error.
    int EventWait(int32_t a_i32TimeoutMs)
    {
        struct timespec tsEnd;
        clock_gettime(CLOCK_MONOTONIC, &tsEnd);
        if (a_i32TimeoutMs > 0)
        {
            tsEnd.tv_sec += a_i32TimeoutMs / 1000;
            tsEnd.tv_nsec += (long)(a_i32TimeoutMs % 1000) * 1000000L;
            if (tsEnd.tv_nsec >= 1000000000L)
            {
                tsEnd.tv_sec++;
                tsEnd.tv_nsec -= 1000000000L;
            }
        }
        MutexGuard guard(&m_mutex);
        while (!m_blSignalled)
        {
            int iRc = (a_i32TimeoutMs < 0) ? pthread_cond_wait(&m_cond, &m_mutex) : (a_i32TimeoutMs == 0) ? ETIMEDOUT : pthread_cond_timedwait(&m_cond, &m_mutex, &tsEnd);
            if (iRc == ETIMEDOUT)
            {
                return 5;
            }
            if (iRc != 0)
            {
                return iRc;
            }
        }
        m_blSignalled = false;
        return 0;
    }
    // The new thread publishes its id and wakes Start.
    void PublishId(uint64_t a_u64Id)
    {
        MutexGuard guard(&m_mutex);
        m_u64ThreadId = a_u64Id;
        pthread_cond_broadcast(&m_cond);
    }
    uint64_t AwaitId(int32_t a_i32TimeoutMs)
    {
        int64_t i64End = MonotonicMs() + a_i32TimeoutMs;
        struct timespec tsEnd;
        tsEnd.tv_sec = i64End / 1000;
        tsEnd.tv_nsec = (long)(i64End % 1000) * 1000000L;
        MutexGuard guard(&m_mutex);
        while (m_u64ThreadId == 0)
        {
            if (pthread_cond_timedwait(&m_cond, &m_mutex, &tsEnd) == ETIMEDOUT)
            {
                break;
            }
        }
        return m_u64ThreadId;
    }

    // Wakes every WaitFor: the thread started or ended. The caller changed the
    // flag before; taking the mutex here means no waiter can miss it.
    void Announce()
    {
        MutexGuard guard(&m_mutex);
        pthread_cond_broadcast(&m_cond);
    }
    // Sleeps until a_fnDone answers true (asked under the mutex), an Announce
    // or the monotonic time a_i64EndMs; a_fnDone's answer.
    template <class Done>
    bool WaitFor(Done a_fnDone, int64_t a_i64EndMs)
    {
        struct timespec tsEnd;
        tsEnd.tv_sec = a_i64EndMs / 1000;
        tsEnd.tv_nsec = (long)(a_i64EndMs % 1000) * 1000000L;
        MutexGuard guard(&m_mutex);
        if (!a_fnDone() && MonotonicMs() < a_i64EndMs)
        {
            pthread_cond_timedwait(&m_cond, &m_mutex, &tsEnd);
        }
        return a_fnDone();
    }

    std::atomic<int32_t> m_i32Refs{1};
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    bool m_blSignalled = false;     // under m_mutex
    uint64_t m_u64ThreadId = 0;     // under m_mutex
    bool m_blAbandoned = false;     // under m_mutex: the object no longer waits for this thread
    std::atomic<bool> m_blEnded{false};
    std::atomic<uint32_t> m_u32ExitCode{0};
    pthread_t m_thread{};           // under m_mutex
    COsThread *m_posthread = nullptr;
    COsThreadImpl *m_pimpl = nullptr;

private:
    int m_iCondOk = -1;
    int m_iMutexOk = -1;
};

OsThreadCtl *COsThreadImpl::HoldCtl()
{
    OsSyncSpinLock(&m_u64CtlLock);
    OsThreadCtl *pctl = m_pctl.load();
    if (pctl)
    {
        pctl->m_i32Refs.fetch_add(1);
    }
    OsSyncSpinUnlock(&m_u64CtlLock);
    return pctl;
}

void COsThreadImpl::ClearCtl()
{
    OsSyncSpinLock(&m_u64CtlLock);
    m_pctl.store(nullptr);
    OsSyncSpinUnlock(&m_u64CtlLock);
}

namespace
{
// A reference to an object's shared part for one call from any thread: the
// thread may end and its object be stopped meanwhile, the part stays whole.
struct CtlRef
{
    explicit CtlRef(COsThreadImpl *a_pimpl) : m_pctl(a_pimpl->HoldCtl()) {}
    ~CtlRef()
    {
        if (m_pctl)
        {
            m_pctl->Release();
        }
    }
    CtlRef(const CtlRef &) = delete;
    CtlRef &operator=(const CtlRef &) = delete;
    OsThreadCtl *m_pctl;
};
} // namespace

// Affinity mask of an object: 1 on a single processor, else the stored mask,
// or the process's mask, which is then stored.
uint64_t COsThreadImpl::AffinityMask()
{
    if (OsThreadCpuTotal() <= 1)
    {
        return 1;
    }
    uint64_t u64Mask = m_u64Affinity.load();
    if (u64Mask == 0)
    {
        u64Mask = ProcessAffinityMask();
        m_u64Affinity.store(u64Mask);
    }
    return u64Mask;
}

// Lets go of the thread: joined when it has ended (waiting a short grace for a
// thread already on its way out), else detached and left to end by itself.
void COsThreadImpl::EndThread(const char *a_szName, bool a_blSelf)
{
    // The event stays in place until the thread is gone: a thread on its way
    // out may still wait on it, and must reach that cancellation point.
    OsThreadCtl *pctl = m_pctl.load();
    if (!pctl)
    {
        return;
    }
    if (a_blSelf)
    {
        pthread_detach(pthread_self());
    }
    else
    {
        int64_t i64End = MonotonicMs() + s_i32CancelGraceMs;
        while (!pctl->m_blEnded.load() && MonotonicMs() < i64End)
        {
            pctl->WaitFor([pctl]() { return pctl->m_blEnded.load(); }, StepEnd(i64End));
        }
        bool blJoin;
        pthread_t thread;
        {
            MutexGuard guard(&pctl->m_mutex);
            thread = pctl->m_thread;
            blJoin = pctl->m_blEnded.load();
            if (!blJoin)
            {
                pctl->m_blAbandoned = true;
            }
        }
        if (blJoin)
        {
            pthread_join(thread, nullptr);
        }
        else
        {
            OSLOG(1, "thr>>> thread did not reach a cancellation point, leaving it to end by itself...<%s>", a_szName);
            pthread_detach(thread);
        }
    }
    ClearCtl();
    pctl->Release();
}

void COsThreadImpl::StopObject(uint8_t a_u8IgnoreSelf, int32_t a_i32LimitMs, bool a_blEvenIfNotStarted)
{
    // The lock is held for the whole stop; no cancellation may hit us inside it.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&m_u64Lock);
    if (!m_blStarted.load() && !(a_blEvenIfNotStarted && m_pctl.load()))
    {
        OsSyncSpinUnlock(&m_u64Lock);
        OsThreadCancelRestore(iCancel);
        return;
    }
    const bool blSelf = (m_u64ThreadId.load() == OsGetCurrentThreadId());
    if (a_u8IgnoreSelf && blSelf)
    {
        OSLOG(4, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>", m_szName);
        OsSyncSpinUnlock(&m_u64Lock);
        OsThreadCancelRestore(iCancel);
        return;
    }
    m_blStarted.store(false);
    OSLOG(4, "thr>>> stopping...<%s>", m_szName);

    bool blEndSelf = false;
    OsThreadCtl *pctl = m_pctl.load();
    // A stop already requested (state 2) is waited for like any other: the
    // object may be destroyed right after, while its thread still runs.
    if (m_i32Status.load() != OS_THREADSTATUS_IDLE && pctl)
    {
        if (blSelf)
        {
            OSLOG(64, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>", m_szName);
            blEndSelf = true;
        }
        else
        {
            m_i32State.store(OS_THREADSTATE_STOP);
            pctl->EventSet();
            // Asked again every 10 ms (a thread may have taken the event
            // before it looked at its state); its end wakes this wait at once.
            const int64_t i64End = MonotonicMs() + a_i32LimitMs;
            while (!pctl->m_blEnded.load() && MonotonicMs() < i64End)
            {
                pctl->WaitFor([pctl]() { return pctl->m_blEnded.load(); }, StepEnd(i64End));
                pctl->EventSet();
            }
            if (!pctl->m_blEnded.load())
            {
                OSLOG(1, "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating it...<%s>", m_szName);
                pctl->m_u32ExitCode.store(0);
                MutexGuard guard(&pctl->m_mutex);
                pthread_cancel(pctl->m_thread);
            }
        }
    }
    EndThread(m_szName, blSelf);
    m_pvArg.store(nullptr);
    m_u64ThreadId.store(0);
    char szName[512];
    SStrCpy(szName, sizeof(szName), m_szName);
    memset(m_szName, 0, sizeof(m_szName));
    m_i32State.store(OS_THREADSTATE_RUN);
    m_i32Status.store(OS_THREADSTATUS_IDLE);
    OsSyncSpinUnlock(&m_u64Lock);
    OsThreadCancelRestore(iCancel);
    if (blEndSelf)
    {
        m_i32Status.store(OS_THREADSTATUS_IDLE);
        OSLOG(128, "thr>>> Exiting...<%s>", szName);
        pthread_exit(nullptr);
    }
}

void COsThreadImpl::ExitSelf()
{
    m_i32Status.store(OS_THREADSTATUS_IDLE);
    OSLOG(128, "thr>>> Exiting...<%s>", m_szName);
    pthread_exit(nullptr);
}

namespace
{
// Sets the ended flag and drops the thread's reference on every way out of
// the start routine, a cancellation or a thread exit included.
struct ThreadEndGuard
{
    explicit ThreadEndGuard(OsThreadCtl *a_pctl) : m_pctl(a_pctl) {}
    ~ThreadEndGuard()
    {
        int iCancel = OsThreadCancelDisable();
        m_pctl->m_blEnded.store(true);
        m_pctl->Announce();
        m_pctl->Release();
        OsThreadCancelRestore(iCancel);
    }
    ThreadEndGuard(const ThreadEndGuard &) = delete;
    ThreadEndGuard &operator=(const ThreadEndGuard &) = delete;
    OsThreadCtl *m_pctl;
};

OS_CATCHES_FORCED_UNWIND void *OsThreadStartRoutine(void *a_pvArg)
{
    OSLOG(4, "thr>>> new thread starting...");
    OsThreadCtl *pctl = static_cast<OsThreadCtl *>(a_pvArg);
    if (!pctl || !pctl->m_posthread)
    {
        OSLOG(1, "a_pvArg is NULL...");
        if (pctl)
        {
            pctl->m_blEnded.store(true);
            pctl->Announce();
            pctl->Release();
        }
        return nullptr;
    }
    ThreadEndGuard guard(pctl);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    const uint64_t u64Id = OsGetCurrentThreadId();
    COsThread *posthread = pctl->m_posthread;
    COsThreadImpl *pimpl = pctl->m_pimpl;
    {
        MutexGuard lock(&pctl->m_mutex);
        if (pctl->m_blAbandoned)
        {
            return nullptr;
        }
        pimpl->m_u64ThreadId.store(u64Id);
    }
    pctl->PublishId(u64Id);

    uint64_t u64Process = s_u64ProcessAffinity.load();
    if (u64Process != 0 && OsThreadCpuTotal() > 1)
    {
        uint64_t u64Mask = pimpl->AffinityMask() & u64Process;
        if (u64Mask != 0)
        {
            // There is no ideal processor here; the mask alone binds the thread.
            if (ApplyAffinity(pthread_self(), u64Mask) != 0)
            {
                OSLOG(64, "SetThreadAffinityMask failed...%d", (int)u64Mask);
            }
            else
            {
                pimpl->m_u64Affinity.store(u64Mask);
                sched_yield();
            }
        }
    }

    pimpl->m_blStarted.store(true);
    pctl->Announce();
    errno = 0;
    try
    {
        pctl->m_u32ExitCode.store(pimpl->m_osthreadproc(posthread));
    }
    catch (abi::__forced_unwind &)
    {
        // A cancellation or a thread exit unwinding the stack: let it go on.
        throw;
    }
    catch (...)
    {
        int iCancel = OsThreadCancelDisable();
        OSLOG(64, "thr>>> thread crash detected...");
        {
            MutexGuard lock(&pctl->m_mutex);
            if (!pctl->m_blAbandoned)
            {
                pimpl->m_i32Status.store(OS_THREADSTATUS_IDLE);
            }
        }
        pctl->m_u32ExitCode.store(0);
        OsThreadCancelRestore(iCancel);
    }
    return nullptr;
}
} // namespace

namespace
{
// Takes a shared part whose thread never ran out of its object: the thread's
// and the start's references go with the object's (a Signal holding one of its
// own frees it when done).
void DropUnstarted(COsThreadImpl *a_pimpl, OsThreadCtl *a_pctl)
{
    a_pimpl->ClearCtl();
    a_pctl->m_i32Refs.fetch_sub(2);
    a_pctl->Release();
}
} // namespace

COsThread::COsThread()
{
    m_posthreadimpl = OsMemNew(COsThreadImpl);
}

COsThread::~COsThread()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return;
    }
    // A thread that started after Start gave up on it is stopped too: the
    // object must not go away under a running thread.
    m_posthreadimpl->StopObject(0, OS_THREAD_STOPLIMIT_DESTRUCTOR, true);
    m_posthreadimpl->ReleaseChild();
    OsMemDelete(m_posthreadimpl);
}

EOSSTS COsThread::Start(const char *a_szName, OsThreadFunction a_osthreadproc, void *a_pvArg)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadImpl *pimpl = m_posthreadimpl;
    const char *szGiven = (a_szName && a_szName[0]) ? a_szName : "(noname)";
    char szName[512];
    OsTimeRecord ostimerecord = {};
    OsTimeGetLocal(&ostimerecord, 0, nullptr);
    SStrPrintf(szName, sizeof(szName), "%02d-%02d:%02d:%02d.%03d-%s", ostimerecord.wDay, ostimerecord.wHour, ostimerecord.wMinute, ostimerecord.wSecond, ostimerecord.wMilliseconds, szGiven);
    if (!a_osthreadproc)
    {
        OSLOG(1, "thr>>> a_osthreadproc is NULL...<%s>", szName);
        return OS_STS_BADARG;
    }
    if (GetStatus() != OS_THREADSTATUS_IDLE)
    {
        OSLOG(64, "thr>>> you're already running this thread...<%s>", szName);
        return OS_STS_FAILURE;
    }
    // A thread that ended by itself still holds its handle and event until
    // the next stop; release them before they are replaced.
    if (pimpl->m_pctl.load())
    {
        pimpl->StopObject(0, OS_THREAD_STOPLIMIT_FAILURE, true);
    }
    OsThreadCtl *pctl = nullptr;
    // Start's own reference from the thread's creation to its start: a thread
    // that stops its own object at once would otherwise free the shared part
    // while Start still waits on it.
    struct CtlHold
    {
        OsThreadCtl *m_pctl = nullptr;
        ~CtlHold()
        {
            if (m_pctl)
            {
                m_pctl->Release();
            }
        }
    } ctlhold;
    try
    {
        OSLOG(128, "thr>>> starting <%s>", szGiven);
        SStrCpy(pimpl->m_szName, sizeof(pimpl->m_szName), szName);
        pctl = OsMemNew(OsThreadCtl);
        if (!pctl || !pctl->Ok())
        {
            OSLOG(1, "thr>>> createEvent failed...<%s>", szName);
            if (pctl)
            {
                pctl->Release();
            }
            memset(pimpl->m_szName, 0, sizeof(pimpl->m_szName));
            return OS_STS_FAILURE;
        }
        pctl->m_posthread = this;
        pctl->m_pimpl = pimpl;
        pimpl->m_pvArg.store(a_pvArg);
        pimpl->m_osthreadproc = a_osthreadproc;
        pimpl->m_i32Status.store(OS_THREADSTATUS_RUNNING);
        pimpl->m_i32State.store(OS_THREADSTATE_RUN);
        // The object's, the thread's and this start's, counted before the part
        // is published: a Signal may take its own at once.
        pctl->m_i32Refs.store(3);
        pimpl->m_pctl.store(pctl);
        pthread_t thread;
        int iRc = pthread_create(&thread, nullptr, OsThreadStartRoutine, pctl);
        if (iRc == 0)
        {
            ctlhold.m_pctl = pctl;
        }
        else
        {
            OSLOG(1, "thr>>> _beginthreadex failed...<%s>", szName);
            DropUnstarted(pimpl, pctl);
            pimpl->m_u64ThreadId.store(0);
            memset(pimpl->m_szName, 0, sizeof(pimpl->m_szName));
            pimpl->m_i32Status.store(OS_THREADSTATUS_IDLE);
            return OS_STS_FAILURE;
        }
        {
            MutexGuard lock(&pctl->m_mutex);
            pctl->m_thread = thread;
        }
        uint64_t u64Id = pctl->AwaitId(5000);
        if (u64Id)
        {
            pimpl->m_u64ThreadId.store(u64Id);
        }
        OSLOG(128, "thr>>> id:%llu handle:%d name:<%s>", (unsigned long long)u64Id, (int)(thread & 0x7fffffff), szName);
    }
    catch (...)
    {
        OSLOG(1, "thr>>> exception thrown...<%s>", szName);
        // Only a failure before the thread was created can land here.
        ctlhold.m_pctl = nullptr;
        if (pctl && pimpl->m_pctl.load() == pctl)
        {
            DropUnstarted(pimpl, pctl);
        }
        pimpl->m_u64ThreadId.store(0);
        memset(pimpl->m_szName, 0, sizeof(pimpl->m_szName));
        pimpl->m_i32Status.store(OS_THREADSTATUS_IDLE);
        return OS_STS_FAILURE;
    }

    const int64_t i64Start = MonotonicMs();
    for (;;)
    {
        if (pimpl->m_blStarted.load())
        {
            return OS_STS_SUCCESS;
        }
        if (pimpl->m_i32Status.load() == OS_THREADSTATUS_IDLE)
        {
            OSLOG(1, "thr>>> pthread_create halted while starting...");
            Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
            return OS_STS_FAILURE;
        }
        int64_t i64Waited = MonotonicMs() - i64Start;
        if (i64Waited >= 5000)
        {
            OSLOG(1, "thr>>> pthread_create failed...%d", (int)i64Waited);
            Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
            return OS_STS_FAILURE;
        }
        // The new thread announces its start; the 10 ms step only serves a
        // thread that ends without starting.
        pctl->WaitFor([pimpl]() { return pimpl->m_blStarted.load() || pimpl->m_i32Status.load() == OS_THREADSTATUS_IDLE; },
                      StepEnd(i64Start + 5000));
    }
}

EOSSTS COsThread::Stop(uint8_t a_u8IgnoreSelf, int32_t a_i32LimitMs)
{
    if (m_posthreadimpl)
    {
        m_posthreadimpl->StopObject(a_u8IgnoreSelf, a_i32LimitMs, false);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsThread::Wait(int32_t a_i32TimeoutMs, const char *, int)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    CtlRef ctlref(m_posthreadimpl);
    OsThreadCtl *pctl = ctlref.m_pctl;
    if (!pctl)
    {
        OSLOG(1, "thr>>> pod.m_hEvent is NULL...");
        return OS_STS_FAILURE;
    }
    int iRc = pctl->EventWait(a_i32TimeoutMs);
    if (iRc == 0)
    {
        return OS_STS_SUCCESS;
    }
    if (iRc == 5)
    {
        return OS_STS_TIMEOUT;
    }
    OSLOG(1, "thr>>> unexpected status, assuming the thread is dead...%d <%s>", iRc, m_posthreadimpl->m_szName);
    return OS_STS_FAILURE;
}

EOSSTS COsThread::ThreadWait(int32_t a_i32LimitMs)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    const int64_t i64Limit = (a_i32LimitMs < 0) ? 999999999LL : a_i32LimitMs;
    const int64_t i64Start = MonotonicMs();
    for (;;)
    {
        CtlRef ctlref(m_posthreadimpl);
        OsThreadCtl *pctl = ctlref.m_pctl;
        if (!pctl || m_posthreadimpl->m_i32Status.load() == OS_THREADSTATUS_IDLE)
        {
            return OS_STS_SUCCESS;
        }
        if (pctl->m_blEnded.load())
        {
            Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
            return OS_STS_SUCCESS;
        }
        if (MonotonicMs() - i64Start >= i64Limit)
        {
            return OS_STS_TIMEOUT;
        }
        pctl->WaitFor([pctl]() { return pctl->m_blEnded.load(); }, StepEnd(i64Start + i64Limit));
    }
}

void COsThread::ThreadExit()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return;
    }
    uint64_t u64Self = OsGetCurrentThreadId();
    uint64_t u64Thread = m_posthreadimpl->m_u64ThreadId.load();
    if (u64Thread != 0 && u64Self == u64Thread)
    {
        m_posthreadimpl->ExitSelf();
    }
    OSLOG(1, "thr>>> bad exit attempt...<%s> %u %llu", m_posthreadimpl->m_szName, (unsigned)u64Self, (unsigned long long)u64Thread);
}

void COsThread::Signal(int32_t a_i32Flag)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return;
    }
    CtlRef ctlref(m_posthreadimpl);
    OsThreadCtl *pctl = ctlref.m_pctl;
    if (!pctl)
    {
        return;
    }
    if (a_i32Flag)
    {
        pctl->EventSet();
    }
    else
    {
        pctl->EventReset();
    }
}

EOSSTS COsThread::SetState(int32_t a_i32State, bool a_blCheck)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    if (a_blCheck)
    {
        if (GetStatus() == OS_THREADSTATUS_IDLE)
        {
            return OS_STS_FAILURE;
        }
        if (m_posthreadimpl->m_i32State.load() != OS_THREADSTATE_RUN)
        {
            return OS_STS_BUSY;
        }
    }
    m_posthreadimpl->m_i32State.store(a_i32State);
    if (a_blCheck)
    {
        Signal(1);
    }
    return OS_STS_SUCCESS;
}

int32_t COsThread::GetState()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 1;
    }
    return m_posthreadimpl->m_i32State.load();
}

int32_t COsThread::GetStatus()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return OS_THREADSTATUS_IDLE;
    }
    int32_t i32Status = m_posthreadimpl->m_i32Status.load();
    return i32Status ? i32Status : OS_THREADSTATUS_IDLE;
}

int32_t COsThread::IsAlive()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 1;
    }
    CtlRef ctlref(m_posthreadimpl);
    OsThreadCtl *pctl = ctlref.m_pctl;
    return (pctl && !pctl->m_blEnded.load()) ? 2 : 1;
}

void *COsThread::GetArg()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return nullptr;
    }
    return m_posthreadimpl->m_pvArg.load();
}

uint64_t COsThread::GetThreadId()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_u64ThreadId.load();
}

int32_t COsThread::GetUserValue()
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_i32UserValue.load();
}

int32_t COsThread::SetUserValue(int32_t a_i32Value)
{
    if (!m_posthreadimpl)
    {
        OSLOG(1, "m_posthreadimpl is null...");
        return 0;
    }
    m_posthreadimpl->m_i32UserValue.store(a_i32Value);
    return a_i32Value;
}

uint64_t COsThread::GetAffinity()
{
    if (!m_posthreadimpl)
    {
        OSLOG(64, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->AffinityMask();
}

EOSSTS COsThread::SetAffinity(uint64_t a_u64Mask)
{
    if (!m_posthreadimpl)
    {
        OSLOG(64, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    if (OsThreadCpuTotal() <= 1)
    {
        return OS_STS_SUCCESS;
    }
    uint64_t u64Mask = a_u64Mask ? a_u64Mask : m_posthreadimpl->AffinityMask();
    CtlRef ctlref(m_posthreadimpl);
    OsThreadCtl *pctl = ctlref.m_pctl;
    int iRc = EINVAL;
    if (pctl && !pctl->m_blEnded.load())
    {
        pthread_t thread;
        {
            MutexGuard lock(&pctl->m_mutex);
            thread = pctl->m_thread;
        }
        iRc = ApplyAffinity(thread, u64Mask);
    }
    if (iRc != 0)
    {
        OSLOG(64, "SetThreadAffinityMask failed...%d", (int)a_u64Mask);
        return OS_STS_FAILURE;
    }
    m_posthreadimpl->m_u64Affinity.store(u64Mask);
    sched_yield();
    return OS_STS_SUCCESS;
}

EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask)
{
    s_u64ProcessAffinity.store(a_u64Mask);
    if (OsThreadCpuTotal() <= 1)
    {
        return OS_STS_SUCCESS;
    }
    uint64_t u64Mask = a_u64Mask ? a_u64Mask : ProcessAffinityMask();
    if (ApplyAffinity(pthread_self(), u64Mask) != 0)
    {
        OSLOG(64, "SetThreadAffinityMask failed...%d", (int)a_u64Mask);
        return OS_STS_FAILURE;
    }
    sched_yield();
    return OS_STS_SUCCESS;
}

void OsThreadStoreAffinity(uint64_t a_u64Mask)
{
    s_u64ProcessAffinity.store(a_u64Mask);
}

uint64_t OsThreadGetStoredAffinity()
{
    return s_u64ProcessAffinity.load();
}

void OsDebugBreak()
{
    // Without a tracer a trap would end the process; only break when one listens.
    FILE *pfile = fopen("/proc/self/status", "r");
    if (!pfile)
    {
        return;
    }
    char szLine[256];
    long lTracer = 0;
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        if (strncmp(szLine, "TracerPid:", 10) == 0)
        {
            lTracer = strtol(szLine + 10, nullptr, 10);
            break;
        }
    }
    fclose(pfile);
    if (lTracer != 0)
    {
        raise(SIGTRAP);
    }
}

int OsThreadCancelDisable()
{
    int iPrevious = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &iPrevious);
    return iPrevious;
}

void OsThreadCancelRestore(int a_iPrevious)
{
    pthread_setcancelstate(a_iPrevious, nullptr);
}

// The online processor count, the count system information reports.
int64_t OsThreadCpuTotal()
{
    int64_t i64Override = s_i64CpuTotalOverride.load();
    if (i64Override > 0)
    {
        return i64Override;
    }
    long lTotal = sysconf(_SC_NPROCESSORS_ONLN);
    return lTotal > 0 ? lTotal : 1;
}

void OsThreadSetCpuTotalOverride(int64_t a_i64Total)
{
    s_i64CpuTotalOverride.store(a_i64Total > 0 ? a_i64Total : 0);
}
