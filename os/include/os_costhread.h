// Worker threads.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// Kernel thread and process ids.
uint64_t OsGetCurrentThreadId();
uint64_t OsGetCurrentProcessId();
// True while a thread of this process with that id exists.
bool OsThreadExists(uint64_t a_u64ThreadId);
