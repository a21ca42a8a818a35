// Time records, timers and network time.
#include "os_costime.h"

#include <ctime>
#include <cerrno>

// Sleeps the full time despite signals: an interrupted nanosleep leaves the rest in ts and the
// loop continues with it.
void OsSleep(int32_t a_i32Milliseconds, const char *, int)
{
    if (a_i32Milliseconds < 0)
    {
        return;
    }
    struct timespec ts;
    ts.tv_sec = a_i32Milliseconds / 1000;
    ts.tv_nsec = (long)(a_i32Milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}
