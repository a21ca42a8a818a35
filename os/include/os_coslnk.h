// The chunked list: fixed-size items kept by value in nodes carved out of
// chunks of tracked memory, guarded by one spin lock that the iteration calls
// hand to the caller.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// Compares a stored item with a key over the item size; 0 means equal.
typedef int (*OsLnkCompareFunction)(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize);

// The default compare: the bytes of the item size; -999 when either pointer is null.
int OsLnkCompareDefault(const void *a_pvItem, const void *a_pvKey, uint32_t a_u32ItemSize);

class COsLnkImpl;

// Iteration protocol: GetFirst with the lock flag (or Find), GetNext until
// NULL, then always Unlock, also when the first call answered NULL. The lock
// is not recursive: while holding it, call neither Add, IsEmpty nor Remove
// with the lock flag.
//
// Items handed out point at the stored copy inside the list; they stay valid
// until the item is removed or the list destroyed. To remove while walking,
// fetch the next item before removing the current one.
class COsLnk
{
public:
    // a_pfnCompare may be null for the byte compare. A zero item size or node
    // count leaves an unusable, empty list.
    COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32NodesPerChunk, OsLnkCompareFunction a_pfnCompare);
    ~COsLnk();
    COsLnk(const COsLnk &) = delete;
    COsLnk &operator=(const COsLnk &) = delete;

    // Stores a copy and releases the lock on return: a tail insertion takes
    // the lock itself; an insertion behind a_pvAfterItem or at the head
    // expects the caller to hold it, and still releases it.
    bool Add(const void *a_pvItem, const void *a_pvAfterItem = nullptr, bool a_blNewHead = false);
    // Stores a copy (zeroes for a null item) and answers it, or NULL. A tail
    // insertion with a_blLock takes the lock and returns with it held; on
    // failure the lock it took is released again.
    void *AddAndLock(const void *a_pvItem, const void *a_pvAfterItem, bool a_blLock, bool a_blNewHead);
    // The first item or NULL. With a_blLock the lock is taken and stays held
    // whatever the answer; a_blCheck warns when it is not held at all.
    void *GetFirst(const char *a_szFunction, const char *a_szFile, int a_iLine, bool a_blLock, bool a_blCheck);
    // The item after a_pvItem, or NULL; relies on the caller's lock.
    void *GetNext(const void *a_pvItem);
    // The first item equal to the key with the lock held, or NULL with the lock released.
    void *Find(const char *a_szFunction, const char *a_szFile, int a_iLine, const void *a_pvKey);
    // Removes the first item equal to a_pvItem, or every item with a_blAll;
    // takes the lock itself only with a_blLock. True when something went.
    bool Remove(const void *a_pvItem, bool a_blAll, bool a_blLock);
    bool IsEmpty();
    // Clears the owner record and releases the lock.
    EOSSTS Unlock();

    // Diagnosis: how many chunks the list holds now, and who holds the lock.
    uint32_t GetChunkCount();
    bool GetLockOwner(char *a_szFunction, uint64_t a_u64FunctionSize, char *a_szFile, uint64_t a_u64FileSize, int *a_piLine, uint64_t *a_pu64ThreadId);

private:
    COsLnkImpl *m_poslnkimpl;
};
