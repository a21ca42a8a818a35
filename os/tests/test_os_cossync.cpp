/*
 * Checks the spin lock on a lock word that starts at 0: one test follows the word through a take,
 * a refused take and a release, the other lets eight threads add to a plain counter, where a
 * broken lock would show as lost increments.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "os_cossync.h"

TEST(SpinLock, NoWaitAnswersBusyOnHeldWord)
{
    OsSpinLock lock = 0;
    EXPECT_EQ(OsSyncSpinLockNoWait(&lock), OS_STS_SUCCESS);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(OsSyncSpinLockNoWait(&lock), OS_STS_BUSY);
    EXPECT_EQ(lock, 1u);
    OsSyncSpinUnlock(&lock);
    EXPECT_EQ(lock, 0u);
}

TEST(SpinLock, GuardsACounterUnderContention)
{
    OsSpinLock lock = 0;
    uint64_t u64Counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
    {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++)
            {
                OsSyncSpinLock(&lock);
                u64Counter++;
                OsSyncSpinUnlock(&lock);
            }
        });
    }
    for (auto &t : threads)
    {
        t.join();
    }
    EXPECT_EQ(u64Counter, 8u * 20000u);
}
