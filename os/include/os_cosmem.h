// The memory manager: tracked buffers, logged objects and quick buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "os_coslog.h"
#include "os_cosstring.h"

// Log flags of the allocation calls: the low bits are the level of the block's lines.
#define OS_MEMFLAG_NORMAL 0x100u
#define OS_MEMFLAG_VIRTUAL 0x1100u
#define OS_MEMFLAG_HANDOVER 0x8000u

// A zeroed block 64 bytes larger than asked, or NULL.
void *OsMemAlloc(uint64_t a_u64Bytes, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe, const char *a_szName);
void OsMemFree(void *a_pvMem, const char *a_szFile, int a_iLine, uint32_t a_u32LogFlag, bool a_blThreadSafe);
// Untracked zeroed memory for short-lived buffers; released with free().
void *OsMemQuickAlloc(uint64_t a_u64Bytes);

// The usual caller forms.
#define OSMEMALLOC(bytes, name) OsMemAlloc((bytes), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, (name))
#define OSMEMFREE(ptr) OsMemFree((ptr), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true)

// Objects: a plain new that turns failure into NULL, and a delete that clears
// the pointer; both leave their "mem>>>" line.
template <class T, class... A>
T *OsMemNewObject(const char *a_szClass, const char *a_szFile, int a_iLine, A &&...a_args)
{
    T *p = nullptr;
    try
    {
        p = new (std::nothrow) T(std::forward<A>(a_args)...);
    }
    catch (...)
    {
        p = nullptr;
    }
    OSLOGAT(a_szFile, a_iLine, 4, "mem>>> addr:%p  size:%7d  new %s", (void *)p, (int)sizeof(T), a_szClass);
    return p;
}

template <class T>
void OsMemDeleteObject(T *&a_p, const char *a_szFile, int a_iLine)
{
    if (a_p)
    {
        OSLOGAT(a_szFile, a_iLine, 4, "mem>>> addr:%p delete-object", (void *)a_p);
        delete a_p;
        a_p = nullptr;
    }
}

#define OsMemNew(Class, ...) OsMemNewObject<Class>(#Class, __FILE__, __LINE__, ##__VA_ARGS__)
#define OsMemDelete(ptr) OsMemDeleteObject((ptr), __FILE__, __LINE__)
