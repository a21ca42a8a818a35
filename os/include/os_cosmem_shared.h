// Shared memory blocks: named memory that other threads, modules and processes
// open by the same name, which is always a file path. Included by os_cosmem.h.
//
// On this platform a page-file block is an anonymous memory file (memfd) sealed
// against resizing; the named file then holds only the <osmem> link:
//   <osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%llu</maxsize></osmem>\n
// with the creator's process id, the creator's descriptor number of the memory
// file and the block size. A descriptor means nothing in another process, so an
// opener reaches the creator's memory file through /proc/<pid>/fd/<maphandle>,
// the way a section handle is duplicated out of its creator. The opener accepts
// the memory file only when it and the link belong to the calling user, the
// memory file is sealed against shrinking and is at least the claimed size.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// The kind of a shared-block call.
enum EOSSHAREDALLOC : int32_t
{
    OS_SHAREDALLOC_CREATE = 1,              // created, truncated if present; file backing
    OS_SHAREDALLOC_CREATETEMP = 2,          // as 1, the file goes when the block is released
    OS_SHAREDALLOC_OPEN = 3,                // must exist; may pass a view size of 0 or -1
    OS_SHAREDALLOC_OPENALWAYS = 4,          // opened or created; file backing
    OS_SHAREDALLOC_CREATETEMPEXCLUSIVE = 5  // as 2, unshared in the page-file modes
};

// What happens to byte 0 of the named file (a lock other processes can test).
enum EOSSHAREDLOCK : int32_t
{
    OS_SHAREDLOCK_NONE = 1,
    OS_SHAREDLOCK_LOCK = 2,      // lock byte 0 now, without waiting
    OS_SHAREDLOCK_IFCREATED = 3  // lock byte 0 only when the file did not exist
};

// Flags of OsMemSharedAlloc.
#define OS_SHAREDFLAG_MAPALL 0x1u          // map the whole section in one view
#define OS_SHAREDFLAG_PAGEFILE 0x2u        // page-file backing with a link file
#define OS_SHAREDFLAG_NOPAGEFILE 0x4u      // never page-file; kind 3 never reads a link
#define OS_SHAREDFLAG_NOLINK 0x8u          // kind 3 never reads a small file as a link
#define OS_SHAREDFLAG_READONLY 0x10u       // kind 3 opens read-only
#define OS_SHAREDFLAG_SETSIZE 0x20u        // kind 3 also sets the file to the block size
#define OS_SHAREDFLAG_COPYONWRITE 0x40u    // private copy-on-write view
#define OS_SHAREDFLAG_CUTATRELEASE 0x80u   // at release, cut the file to the block size
#define OS_SHAREDFLAG_SEQUENTIAL 0x100u    // the file is read sequentially
#define OS_SHAREDFLAG_RECORDONLY 0x200u    // recorded only
#define OS_SHAREDFLAG_FLUSHATRELEASE 0x400u // at release, flush the file to disk
#define OS_SHAREDFLAG_UNSHARED 0x800u      // open the file unshared
// This platform's own: a creating kind makes the file new, never an existing
// file nor one through a link, and holds the byte-0 lock that the lock kind
// asks for from the moment the file exists. A name that exists, a lock that
// another holds, or a file removed before its lock was taken, fails the call
// with status OS_STS_FILE_EXISTS, without the memory report.
#define OS_SHAREDFLAG_NEWFILE 0x1000u

// Flags kept in the record of a shared block.
#define OS_SHAREDREC_LOCKED 0x1u
#define OS_SHAREDREC_MAPALL 0x2u
#define OS_SHAREDREC_READONLY 0x4u
#define OS_SHAREDREC_COPYONWRITE 0x8u
#define OS_SHAREDREC_TEMP 0x10u
#define OS_SHAREDREC_FLUSHFILE 0x20u
#define OS_SHAREDREC_RECORDONLY 0x40u
#define OS_SHAREDREC_CUTFILE 0x80u

// The longest <osmem> link text (with its zero byte it stays below this).
#define OS_SHARED_LINKMAX 256

// How shared blocks are backed; decided once per process and kept in the manager.
enum EOSSHAREDMODE : int32_t
{
    OS_SHAREDMODE_UNDEFINED = 0,
    OS_SHAREDMODE_MAPFILEASNEEDED = 1,
    OS_SHAREDMODE_MAPFILEALL = 2,
    OS_SHAREDMODE_MAPPAGEFILEASNEEDED = 3,
    OS_SHAREDMODE_MAPPAGEFILEALL = 4,
    OS_SHAREDMODE_LAST = 5
};

// A pointer to the requested offset of the new view, or NULL. Status 0 success,
// 14 the file to open is empty, 1 any other failure. Released with OsMemFree of
// the latest pointer (that of OsMemSharedAlloc or of the last OsMemSharedRemap).
void *OsMemSharedAlloc(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts);
// The same call under the name that callers passing their own flags use.
void *OsMemSharedAllocAndFlags(EOSSHAREDALLOC a_eossharedalloc, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View, EOSSHAREDLOCK a_eossharedlock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts);
// A new view of the block; the old pointer is no longer known afterwards. A new
// block size above 0 and below the current one cuts a file-backed block. On
// failure the block keeps its old view and pointer and NULL is answered.
void *OsMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine, bool a_blThreadSafe, int64_t a_i64NewSize);
// 9 this process holds byte 0, 10 it does not, 1 bad argument.
EOSSTS OsMemSharedLock(void *a_pvMem, const char *a_szFile, int a_iLine);
EOSSTS OsMemSharedIsLocked(void *a_pvMem, const char *a_szFile, int a_iLine);
// Always 10 (1 for a bad argument).
EOSSTS OsMemSharedUnlock(void *a_pvMem, const char *a_szFile, int a_iLine);
// The view's bytes to the disk; 1 when they did not get there.
EOSSTS OsMemSharedFlush(void *a_pvMem);
// Releases a block as OsMemFree does and answers whether its bytes reached its
// file: 1, with errno set to the cause, when a write-out failed (at this
// release, at a move of the view or a flush before it), or the file could not
// be cut or flushed at the release as asked; 3 for a NULL pointer.
EOSSTS OsMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine);
EOSSTS OsMemSharedCheck(void *a_pvMem);
// Stores the mode with its log line and answers the previous one.
EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode);
// Stores the mode without a log line and answers 0.
EOSSHAREDMODE OsMemSetSharedMode(EOSSHAREDMODE a_eossharedmode, const char *a_szFile, int a_iLine);
uint64_t OsMemGetGranularity();

#define OSMEMSHAREDALLOC(kind, name, size, offset, view, lock, flags, psts) \
    OsMemSharedAlloc((kind), (name), (size), (offset), (view), (lock), (flags), __FILE__, __LINE__, (psts))
#define OSMEMSHAREDREMAP(ptr, offset, view, newsize) \
    OsMemSharedRemap((ptr), (offset), (view), __FILE__, __LINE__, true, (newsize))
#define OSMEMSHAREDLOCK(ptr) OsMemSharedLock((ptr), __FILE__, __LINE__)
#define OSMEMSHAREDUNLOCK(ptr) OsMemSharedUnlock((ptr), __FILE__, __LINE__)
#define OSMEMSHAREDISLOCKED(ptr) OsMemSharedIsLocked((ptr), __FILE__, __LINE__)
