// Worker threads.
#include "os_costhread.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Gets thread and process ids from the kernel. OsThreadExists looks for the same kind of id under
// /proc/self/task, so it finds threads of this process alone.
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
