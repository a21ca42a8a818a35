// The memory manager. Placeholder: untracked calloc and free.
#include "os_cosmem.h"

#include <cstdlib>

void *OsMemAlloc(uint64_t a_u64Bytes, const char *, int, uint32_t, bool, const char *)
{
    return calloc(1, a_u64Bytes + 64);
}

void OsMemFree(void *a_pvMem, const char *, int, uint32_t, bool)
{
    free(a_pvMem);
}

void *OsMemQuickAlloc(uint64_t a_u64Bytes)
{
    return calloc(1, a_u64Bytes);
}
