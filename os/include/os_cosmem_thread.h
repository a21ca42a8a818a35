// Per-thread named blocks and the process-wide named globals. Included by os_cosmem.h.
#pragma once

#include <cstdint>

// A per-thread block is keyed ":<name>:<thread id in hex>:"; the key, at most
// this long with its zero byte, is the block record's name.
#define OS_MEM_THREADKEYSIZE 64
// A global's name, with its zero byte.
#define OS_MEM_GLOBALNAMESIZE 128

// Called with a global's value when the globals are released.
typedef void (*OsMemGlobalCleanupFunction)(void *a_pvValue);

// The calling thread's block of that name, at least a_u64Bytes long (plus the
// usual 64 spare bytes), or NULL. A second request on the same thread answers
// the same block, grown with its contents kept when it is too small. Names
// hold no colon and must fit the key; a_u32LogFlag is 0x100 or 0x1100.
void *OsMemThreadSafeAlloc(const char *a_szName, uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag);
// Frees the blocks of that name of every thread (none for NULL or empty), then
// the blocks of every thread that has ended.
void OsMemThreadSafeRelease(const char *a_szName, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag);

#define OSMEMTHREADSAFEALLOC(name, bytes) OsMemThreadSafeAlloc((name), (bytes), __FILE__, __LINE__, OS_MEMFLAG_NORMAL)
#define OSMEMTHREADSAFERELEASE(name) OsMemThreadSafeRelease((name), __FILE__, __LINE__, OS_MEMFLAG_NORMAL)
