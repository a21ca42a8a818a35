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

// How an object came to be: free, created by us, or opened by name.
enum EOSSYNCMODE : int32_t
{
    EOSSYNCMODE_UNDEFINED = 0,
    EOSSYNCMODE_CREATE = 1,
    EOSSYNCMODE_OPEN = 2
};

enum EOSSYNCNAMING : int32_t
{
    EOSSYNCNAMING_UNDEFINED = 0,
    EOSSYNCNAMING_UNNAMED = 1,
    EOSSYNCNAMING_NAMED = 2,
    EOSSYNCNAMING_GROUP = 3
};

enum EOSSYNCTYPE : int32_t
{
    EOSSYNCTYPE_UNDEFINED = 0,
    EOSSYNCTYPE_EVENT = 1,
    EOSSYNCTYPE_MUTEX = 2,
    EOSSYNCTYPE_LAST = 3
};

// Members of one wait group at most.
#define OS_SYNCGROUP_SLOTS 8
#define OS_SYNCGROUP_NAMESIZE 512

// The shared block of a wait group, the same bytes in every process that maps
// it. A slot's handle is 0 when free; otherwise it identifies the member that
// stored it (its process id in the high 32 bits), while the slot's name is what
// another process opens to wait on that member.
struct OsSyncGroup
{
    uint64_t u64Size;
    OsSpinLock u64Lock;
    uint64_t au64Handle[OS_SYNCGROUP_SLOTS];
    char aszName[OS_SYNCGROUP_SLOTS][OS_SYNCGROUP_NAMESIZE];
};
static_assert(sizeof(OsSyncGroup) == 4176, "the wait group block is 4,176 bytes in every process");

class COsSyncImpl;

// One event or mutex, unnamed or named in the "Global\" namespace, optionally in
// a wait group and optionally tied to another process.
//
// Waits answer 0 signalled, 5 time-out, 13 tied process ended or mutex
// abandoned, 1 failure; a time-out of -1 waits without limit.
//
// A process handle is a pidfd carried in a pointer-sized value: null for none,
// (void *)-1 is invalid. A handle given by the caller stays the caller's.
//
// Where things live:
// - A named object is a file of 0600, "obj-<hash of the kernel name>", in a
//   folder only the user can write in: $XDG_RUNTIME_DIR/vellum-sync when the
//   runtime folder is the user's own and closed to others, else vellum-sync in
//   the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). The folder is
//   made 0700 and checked (a real folder, the user's, writable by nobody else)
//   before every use; one that is not is refused. So users never share or touch
//   each other's objects. An object lives while some process holds it: the last
//   close removes it, and one whose holders all crashed is removed by the next
//   process that meets it or that makes its first object.
// - A wait group's block is the file <folder>/<group>, the folder being
//   VPL_SYNCGROUPDIR when set, else the configured RootCommonDirectory, each
//   only when it passes the same check, else "groups" in the named objects'
//   folder. The file stays; a slot whose process has ended is free for the next
//   member.
// - A mutex belongs to the thread that created or opened the object; closing the
//   object releases what that thread still holds of it.
class COsSync
{
public:
    COsSync();
    ~COsSync();
    COsSync(const COsSync &) = delete;
    COsSync &operator=(const COsSync &) = delete;

    EOSSTS EventCreate(const char *a_szName, const char *a_szGroup = nullptr, bool a_blFlag = false);
    // A manual-reset event: a wait leaves it signalled until EventReset, for
    // every holder in every process. Creating one that exists opens it and
    // makes it manual-reset.
    EOSSTS EventCreateManual(const char *a_szName);
    // Whether the event is signalled now; the signal stays.
    bool EventIsSet();
    EOSSTS EventOpen(const char *a_szName);
    void *GetHandle();
    // An event's pollable side in this process: a descriptor that turns readable
    // when the event is signalled here (and at once when it is signalled now)
    // and is drained by a reset; -1 for a mutex, a closed object or a failure.
    // Signals from other processes do not reach it. The object keeps it.
    int GetPollFd();
    EOSSTS EventIncludeProcessId(uint64_t a_u64ProcessId, void *a_hProcess = nullptr);
    void EventClose();
    EOSSTS EventSet();
    void EventReset();
    EOSSTS EventWait(int32_t a_i32TimeoutMs, char *a_szName = nullptr, uint64_t a_u64NameSize = 0);

    EOSSTS MutexCreate(const char *a_szName, const char *a_szGroup = nullptr);
    EOSSTS MutexOpen(const char *a_szName);
    EOSSTS MutexIncludeProcessId(uint64_t a_u64ProcessId, void *a_hProcess = nullptr);
    void MutexClose();
    EOSSTS MutexWait(int32_t a_i32TimeoutMs, char *a_szName = nullptr, uint64_t a_u64NameSize = 0);
    EOSSTS MutexRelease(const char *a_szName);

    EOSSYNCTYPE GetType();
    EOSSTS GetName(char *a_szName, uint64_t a_u64NameSize);
    EOSSTS GetGroupName(char *a_szGroup, uint64_t a_u64GroupSize);

    // The application's form: one event per object.
    EOSSTS Create(const char *a_szName, bool a_blCreate);
    void Close();
    void Set();
    void Reset();
    EOSSTS Wait(int32_t a_i32TimeoutMs);

private:
    COsSyncImpl *m_possyncimpl;
};
