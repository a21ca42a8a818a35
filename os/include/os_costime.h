// Time records, timers and network time.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// The calendar record, in the layout of the Windows system-time record.
struct OsTimeRecord
{
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// Sleeps; a negative value returns at once.
void OsSleep(int32_t a_i32Milliseconds, const char *a_szFile, int a_iLine);
