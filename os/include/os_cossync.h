// Spin locks, events, mutexes and wait groups.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// A 64-bit word embedded in what it guards: 0 free, 1 held. Not recursive.
typedef volatile uint64_t OsSpinLock;

void OsSyncSpinLock(OsSpinLock *a_pu64Lock);
// 0 when taken, 4 when the word was held.
EOSSTS OsSyncSpinLockNoWait(OsSpinLock *a_pu64Lock);
void OsSyncSpinUnlock(OsSpinLock *a_pu64Lock);
