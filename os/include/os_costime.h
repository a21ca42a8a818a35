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

// Local time: of the given seconds since 1970, or now when 0. The microseconds
// within the millisecond (0-999) come back only for "now". 0; 3 null record;
// 1 conversion failed.
EOSSTS OsTimeGetLocal(OsTimeRecord *a_ptimerecord, int64_t a_i64Time = 0, uint32_t *a_pu32Microseconds = nullptr);
// UTC now, with the microseconds within the millisecond. 0; 3 null record.
EOSSTS OsTimeGetUtc(OsTimeRecord *a_ptimerecord, uint32_t *a_pu32Microseconds = nullptr);
// 17 digits, year to millisecond; the buffer needs at least 18 bytes. 0 or 1.
EOSSTS OsTimeGetString(const OsTimeRecord *a_ptimerecord, char *a_szTime, int32_t a_lTimeSize);
// 20 digits, the 17 followed by the microseconds; at least 21 bytes. 0 or 1.
EOSSTS OsTimeGetStringUs(const OsTimeRecord *a_ptimerecord, uint32_t a_u32Microseconds, char *a_szTime, int32_t a_lTimeSize);
// "yyyy/mm/dd hh:mm:ss" or "yyyy/mm/dd hh:mm:ss.mmm". 0 or 1.
EOSSTS OsTimeParse(const char *a_szTime, OsTimeRecord *a_ptimerecord);
// Seconds since 1970 (UTC).
int64_t OsTimeGetTime();
// a minus b in milliseconds; -1 when an argument is null.
int64_t OsTimeCompare(const OsTimeRecord *a_ptimerecordA, const OsTimeRecord *a_ptimerecordB);
// The record as local wall-clock time to seconds since 1970. 0; 1 not
// representable; 3 null argument.
EOSSTS OsTimeRecordToTime(const OsTimeRecord *a_ptimerecord, int64_t *a_pi64Time);
// Seconds since 1970 to a UTC record. 0; 1 conversion failed.
EOSSTS OsTimeRecordFromTime(int64_t a_i64Time, OsTimeRecord *a_ptimerecord);
// Conversions in the current time zone (TZ); the day of week is neither read
// nor written. 0; 1 conversion failed.
EOSSTS OsTimeLocalToUtc(OsTimeRecord *a_ptimerecordOut, const OsTimeRecord *a_ptimerecordIn);
EOSSTS OsTimeUtcToLocal(OsTimeRecord *a_ptimerecordOut, const OsTimeRecord *a_ptimerecordIn);

// UTC time of a network time server (null: the system's configured server,
// which is kept in the registry store). Runs the SNTP client "ntpdig" (from
// PATH; Debian package ntpsec-ntpdig) as "ntpdig -p 1 -- <server>" with its
// output in "gnt.txt" of the configured LogDirectory, or of a private
// temporary folder while that is empty; the file is removed on every path. A
// tool still running after 60 s is killed. 0; 1 failure; 3 null record.
EOSSTS OsTimeGetNetworkTime(OsTimeRecord *a_ptimerecord, const char *a_szServer);
// The last step of the query: reads the offset from the time tool's output
// and gives the current UTC time moved by the offset's whole seconds,
// millisecond 0. The offset is the number before the last "+/-" of the
// report ("2024-03-07 08:09:10.123456 (+0000) +12.345678 +/- 0.012345 host
// ..."), or else a last sample ending in "s" ("08:09:10, +00.0123456s"). 0 or 1.
EOSSTS OsTimeNetworkTimeFromText(OsTimeRecord *a_ptimerecord, const char *a_szServer, const char *a_szText);

// Periodic timer: the callback answers 0 to keep the timer running, non-zero
// to end it.
typedef int32_t (*OsTimerCallback)(void *a_pvArg);

class COsTimeImpl;

class COsTime
{
public:
    COsTime();
    ~COsTime();
    COsTime(const COsTime &) = delete;
    COsTime &operator=(const COsTime &) = delete;

    // 0 started; 1 refused or not started.
    EOSSTS TimerStart(int32_t a_i32PeriodMs, OsTimerCallback a_oscallbackTimer, void *a_pvArg);
    // Asks the timer thread to leave at its next wake-up; always 0.
    EOSSTS TimerStop();
    // 2 while the timer thread is alive, else 1.
    int32_t TimerIsRunning();
    OsTimerCallback GetCallback();
    void *GetCallbackArg();

private:
    friend class COsTimeImpl;
    COsTimeImpl *m_postimeimpl;
};
