// Spin locks, events, mutexes and wait groups.
#include "os_cossync.h"

#include <sched.h>

// Implements a lock as one word, 0 when free and 1 when held. Acquire on taking and release on
// freeing let the next holder see the previous holder's writes. No owner is kept, so a thread that
// locks twice waits forever.
void OsSyncSpinLock(OsSpinLock *a_pu64Lock)
{
    for (;;)
    {
        uint64_t u64Expected = 0;
        if (__atomic_compare_exchange_n(a_pu64Lock, &u64Expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        {
            return;
        }
        sched_yield();
    }
}

EOSSTS OsSyncSpinLockNoWait(OsSpinLock *a_pu64Lock)
{
    uint64_t u64Expected = 0;
    return __atomic_compare_exchange_n(a_pu64Lock, &u64Expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? OS_STS_SUCCESS : OS_STS_BUSY;
}

void OsSyncSpinUnlock(OsSpinLock *a_pu64Lock)
{
    __atomic_exchange_n(a_pu64Lock, 0, __ATOMIC_RELEASE);
}
