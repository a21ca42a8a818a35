// Time records, timers and network time.
#include "os_costime.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_costhreadimpl.h"
#include "winreg.h"

namespace
{
// The network time query: the SNTP client of the ntpsec tools (Debian package
// ntpsec-ntpdig; "sntp" is the same program), found in PATH, its report file,
// and how long it may take at most (its own time-out per server is 5 s).
const char *const s_szNetworkTimeTool = "ntpdig";
const char *const s_szNetworkTimeFile = "gnt.txt";
const int32_t s_i32NetworkTimeLimitMs = 60000;

// The sleep is a cancellation point. A frame with a cleanup makes the forced
// unwind of a cancelled thread stop here first, so the stack below (the C
// library's frames) is reset before any of our own unwinding code runs; the
// address sanitizer would otherwise see stale poisoned stack there.
struct OsSleepCleanup
{
    // The destructor below has to stay non-trivial, because a frame gets a cleanup entry for the
    // unwinder only when it holds an object with something to destroy.
    OsSleepCleanup() = default;
    OsSleepCleanup(const OsSleepCleanup &) = delete;
    OsSleepCleanup &operator=(const OsSleepCleanup &) = delete;
    // The empty assembly statement with a memory clobber emits no instruction, but the compiler
    // may not drop it, so the cleanup survives optimisation. An empty body would leave the frame
    // with nothing to run.
    ~OsSleepCleanup() { __asm__ __volatile__("" ::: "memory"); }
};
} // namespace

// A negative time returns at once. Zero still goes through nanosleep, so it remains a cancellation
// point.
void OsSleep(int32_t a_i32Milliseconds, const char *, int)
{
    if (a_i32Milliseconds < 0)
    {
        return;
    }
    OsSleepCleanup cleanup;
    struct timespec ts;
    // 2500 ms becomes 2 s and 500000000 ns. The remainder keeps tv_nsec below one second, as
    // nanosleep requires.
    ts.tv_sec = a_i32Milliseconds / 1000;
    ts.tv_nsec = (long)(a_i32Milliseconds % 1000) * 1000000L;
    // A signal handler ends nanosleep early with EINTR, and the call then writes the time still to
    // go into ts. Passing ts as both arguments sleeps just that rest, so signals do not restart
    // the full time. Any other error ends the loop.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

namespace
{
// The C library counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes
// year 2024, month 1. A struct tm has no milliseconds, which is why they come in separately.
void RecordFromTm(OsTimeRecord *a_ptimerecord, const struct tm *a_ptm, uint16_t a_u16Milliseconds)
{
    a_ptimerecord->wYear = (uint16_t)(a_ptm->tm_year + 1900);
    a_ptimerecord->wMonth = (uint16_t)(a_ptm->tm_mon + 1);
    a_ptimerecord->wDayOfWeek = (uint16_t)a_ptm->tm_wday;
    a_ptimerecord->wDay = (uint16_t)a_ptm->tm_mday;
    a_ptimerecord->wHour = (uint16_t)a_ptm->tm_hour;
    a_ptimerecord->wMinute = (uint16_t)a_ptm->tm_min;
    a_ptimerecord->wSecond = (uint16_t)a_ptm->tm_sec;
    a_ptimerecord->wMilliseconds = a_u16Milliseconds;
}

// The reverse of RecordFromTm, without the day of week and the milliseconds. The clearing leaves
// tm_isdst at 0, which means standard time, so a caller that goes on to mktime must set the flag
// it wants.
void TmFromRecord(struct tm *a_ptm, const OsTimeRecord *a_ptimerecord)
{
    memset(a_ptm, 0, sizeof(*a_ptm));
    a_ptm->tm_year = (int)a_ptimerecord->wYear - 1900;
    a_ptm->tm_mon = (int)a_ptimerecord->wMonth - 1;
    a_ptm->tm_mday = a_ptimerecord->wDay;
    a_ptm->tm_hour = a_ptimerecord->wHour;
    a_ptm->tm_min = a_ptimerecord->wMinute;
    a_ptm->tm_sec = a_ptimerecord->wSecond;
}

// Copies the calendar fields but the day of week, which the conversions
// between local time and UTC neither read nor write.
void CarryFields(OsTimeRecord *a_ptimerecordOut, const struct tm *a_ptm, uint16_t a_u16Milliseconds)
{
    uint16_t u16DayOfWeek = a_ptimerecordOut->wDayOfWeek;
    RecordFromTm(a_ptimerecordOut, a_ptm, a_u16Milliseconds);
    a_ptimerecordOut->wDayOfWeek = u16DayOfWeek;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t a_i64Year, int64_t a_i64Month, int64_t a_i64Day)
{
    // January and February count as months 11 and 12 of the year before, so the leap day falls at
    // the end of the counting year and needs no special case.
    a_i64Year -= a_i64Month <= 2;
    // An era is 400 years, or 146097 days, after which the Gregorian calendar repeats. The 399
    // makes the division round down for negative years.
    const int64_t i64Era = (a_i64Year >= 0 ? a_i64Year : a_i64Year - 399) / 400;
    const int64_t i64Yoe = a_i64Year - i64Era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92 and so
    // on.
    const int64_t i64Doy = (153 * (a_i64Month + (a_i64Month > 2 ? -3 : 9)) + 2) / 5 + a_i64Day - 1;
    const int64_t i64Doe = i64Yoe * 365 + i64Yoe / 4 - i64Yoe / 100 + i64Doy;
    // The last constant moves day 0 to 1970-01-01. That date has counting year 1969, era 4, year
    // of era 369 and day of year 306, so 584388 + 135080 - 719468 = 0.
    return i64Era * 146097 + i64Doe - 719468;
}

// Milliseconds of a record on one continuous scale, as a file time would count.
int64_t RecordToMs(const OsTimeRecord *a_ptimerecord)
{
    // The fields are taken as they stand, with no zone applied, so a difference between two
    // results means something only when both records are on the same clock, both local or both
    // UTC.
    int64_t i64Days = DaysFromCivil(a_ptimerecord->wYear, a_ptimerecord->wMonth, a_ptimerecord->wDay);
    return ((i64Days * 24 + a_ptimerecord->wHour) * 60 + a_ptimerecord->wMinute) * 60000LL + a_ptimerecord->wSecond * 1000LL + a_ptimerecord->wMilliseconds;
}

// Reads the clock; local or UTC calendar fields.
EOSSTS GetNow(OsTimeRecord *a_ptimerecord, uint32_t *a_pu32Microseconds, bool a_blLocal)
{
    struct timespec ts;
    // Seconds, milliseconds and microseconds come from this one reading. Separate readings could
    // straddle a second boundary and give a time that never was.
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm tmNow;
    if (!(a_blLocal ? localtime_r(&t, &tmNow) : gmtime_r(&t, &tmNow)))
    {
        OSLOG(1, "localtime failed...");
        return OS_STS_FAILURE;
    }
    // The nanoseconds split into two numbers of three digits: 123456789 ns gives 123 milliseconds
    // here and 456 microseconds below, the part under the millisecond and not the whole fraction.
    RecordFromTm(a_ptimerecord, &tmNow, (uint16_t)(ts.tv_nsec / 1000000));
    if (a_pu32Microseconds)
    {
        *a_pu32Microseconds = (uint32_t)((ts.tv_nsec / 1000) % 1000);
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsTimeGetLocal(OsTimeRecord *a_ptimerecord, int64_t a_i64Time, uint32_t *a_pu32Microseconds)
{
    // Cleared before the checks, so the caller finds a defined value after a failure too. It also
    // stays 0 when a time is passed in, since whole seconds carry no fraction.
    if (a_pu32Microseconds)
    {
        *a_pu32Microseconds = 0;
    }
    if (!a_ptimerecord)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // Zero stands for the present, so the second 1970-01-01 00:00:00 UTC itself cannot be asked
    // for through this function.
    if (a_i64Time == 0)
    {
        return GetNow(a_ptimerecord, a_pu32Microseconds, true);
    }
    time_t t = (time_t)a_i64Time;
    struct tm tmLocal;
    if (!localtime_r(&t, &tmLocal))
    {
        OSLOG(1, "localtime failed...");
        return OS_STS_FAILURE;
    }
    RecordFromTm(a_ptimerecord, &tmLocal, 0);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeGetUtc(OsTimeRecord *a_ptimerecord, uint32_t *a_pu32Microseconds)
{
    if (a_pu32Microseconds)
    {
        *a_pu32Microseconds = 0;
    }
    if (!a_ptimerecord)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    return GetNow(a_ptimerecord, a_pu32Microseconds, false);
}

EOSSTS OsTimeGetString(const OsTimeRecord *a_ptimerecord, char *a_szTime, int32_t a_lTimeSize)
{
    if (!a_szTime)
    {
        OSLOG(64, "a_szTime is null...");
        return OS_STS_FAILURE;
    }
    // The text is 17 digits and a terminator: 2024-03-05 07:08:09.123 becomes "20240305070809123".
    if (a_lTimeSize < 18)
    {
        OSLOG(64, "a_lTimeSize must be at least 18...%d", (int)a_lTimeSize);
        return OS_STS_FAILURE;
    }
    // Cleared before the record is checked, so a null record leaves an empty string. When the size
    // is refused above, the buffer is not touched.
    memset(a_szTime, 0, (size_t)a_lTimeSize);
    if (!a_ptimerecord)
    {
        OSLOG(64, "a_ptimerecord is NULL...");
        return OS_STS_FAILURE;
    }
    const OsTimeRecord *p = a_ptimerecord;
    if (SStrPrintf(a_szTime, (uint64_t)a_lTimeSize, "%04d%02d%02d%02d%02d%02d%03d", p->wYear, p->wMonth, p->wDay, p->wHour, p->wMinute, p->wSecond, p->wMilliseconds) < 0)
    {
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeGetStringUs(const OsTimeRecord *a_ptimerecord, uint32_t a_u32Microseconds, char *a_szTime, int32_t a_lTimeSize)
{
    if (!a_szTime)
    {
        OSLOG(64, "a_szTime is null...");
        return OS_STS_FAILURE;
    }
    // The same 17 digits as in OsTimeGetString, then three for the microseconds and the
    // terminator.
    if (a_lTimeSize < 21)
    {
        OSLOG(64, "a_lTimeSize must be at least 21...%d", (int)a_lTimeSize);
        return OS_STS_FAILURE;
    }
    memset(a_szTime, 0, (size_t)a_lTimeSize);
    if (!a_ptimerecord)
    {
        OSLOG(64, "a_ptimerecord is NULL...");
        return OS_STS_FAILURE;
    }
    const OsTimeRecord *p = a_ptimerecord;
    // The microseconds are expected as GetNow delivers them, 0 to 999 below the millisecond. A
    // larger number would take more than its three digits and break the fixed width.
    if (SStrPrintf(a_szTime, (uint64_t)a_lTimeSize, "%04d%02d%02d%02d%02d%02d%03d%03d", p->wYear, p->wMonth, p->wDay, p->wHour, p->wMinute, p->wSecond, p->wMilliseconds, (int)a_u32Microseconds) < 0)
    {
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Takes "2024/03/05 07:08:09" (19 characters) or the same with ".123" added (23). This is not the
// format that OsTimeGetString writes. The day of week is not worked out and stays 0.
EOSSTS OsTimeParse(const char *a_szTime, OsTimeRecord *a_ptimerecord)
{
    if (!a_szTime || !a_ptimerecord)
    {
        OSLOG(64, "a_szTime or a_ptimerecord are null...");
        return OS_STS_FAILURE;
    }
    const long lLength = (long)strlen(a_szTime);
    if (lLength != 19 && lLength != 23)
    {
        OSLOG(1, "a_lTimeSize not proper length...<%s> %ld", a_szTime, lLength);
        return OS_STS_FAILURE;
    }
    // A text of the wrong length leaves the record as it was. From here on it is overwritten, and
    // a wrong separator further along leaves the fields before it filled in.
    memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    // Each field: the separator before it (none for the year), where it
    // starts, its width and where it goes.
    struct Field
    {
        char cSeparator;
        int iOffset;
        int iWidth;
        uint16_t *pu16Target;
    };
    // The separator is looked up at the offset less one, so offsets and widths must keep one
    // character between neighbouring fields. The milliseconds stay last, because the shorter form
    // is handled by leaving out the final entry.
    const Field afield[] = {
        {0, 0, 4, &a_ptimerecord->wYear},
        {'/', 5, 2, &a_ptimerecord->wMonth},
        {'/', 8, 2, &a_ptimerecord->wDay},
        {' ', 11, 2, &a_ptimerecord->wHour},
        {':', 14, 2, &a_ptimerecord->wMinute},
        {':', 17, 2, &a_ptimerecord->wSecond},
        {'.', 20, 3, &a_ptimerecord->wMilliseconds},
    };
    const size_t sizetFields = (lLength == 23) ? 7 : 6;
    for (size_t i = 0; i < sizetFields; i++)
    {
        const Field &field = afield[i];
        if (field.cSeparator && a_szTime[field.iOffset - 1] != field.cSeparator)
        {
            OSLOG(1, "a_lTimeSize not format...<%s>", a_szTime);
            return OS_STS_FAILURE;
        }
        // The zeros end the copied digits, so a width must stay below 8. Base 10 is given outright
        // because a detected base would read "08" as octal.
        char szDigits[8] = {};
        memcpy(szDigits, a_szTime + field.iOffset, (size_t)field.iWidth);
        *field.pu16Target = (uint16_t)strtol(szDigits, nullptr, 10);
    }
    return OS_STS_SUCCESS;
}

int64_t OsTimeGetTime()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec;
}

int64_t OsTimeCompare(const OsTimeRecord *a_ptimerecordA, const OsTimeRecord *a_ptimerecordB)
{
    if (!a_ptimerecordA || !a_ptimerecordB)
    {
        OSLOG(64, "argument is null...");
        return -1;
    }
    const OsTimeRecord *a = a_ptimerecordA;
    const OsTimeRecord *b = a_ptimerecordB;
    // On the same date the day counts cancel out, so comparing the times of day gives what
    // RecordToMs would, without the calendar arithmetic.
    if (a->wYear == b->wYear && a->wMonth == b->wMonth && a->wDay == b->wDay)
    {
        int64_t i64A = ((a->wHour * 60LL + a->wMinute) * 60LL + a->wSecond) * 1000LL + a->wMilliseconds;
        int64_t i64B = ((b->wHour * 60LL + b->wMinute) * 60LL + b->wSecond) * 1000LL + b->wMilliseconds;
        return i64A - i64B;
    }
    return RecordToMs(a) - RecordToMs(b);
}

// Reads the record as local wall clock time and ignores its milliseconds. OsTimeRecordFromTime, in
// contrast, produces UTC fields, so the two undo each other only while local time equals UTC.
EOSSTS OsTimeRecordToTime(const OsTimeRecord *a_ptimerecord, int64_t *a_pi64Time)
{
    if (!a_ptimerecord || !a_pi64Time)
    {
        OSLOG(1, "a_ptimerecord or a_ptimet are NULL...");
        return OS_STS_BADARG;
    }
    struct tm tmLocal;
    TmFromRecord(&tmLocal, a_ptimerecord);
    // Asking for standard time makes mktime's reading definite. It then sets tm_isdst to what
    // really applies on that date, and the correction below relies on this. In a zone one hour
    // ahead of UTC, 12:00 in July is first taken as 11:00 UTC, and less 3600 s becomes 10:00 UTC,
    // which is 12:00 summer time.
    tmLocal.tm_isdst = 0;
    time_t t = mktime(&tmLocal);
    if (t == (time_t)-1)
    {
        return OS_STS_FAILURE;
    }
    // Taken as standard time; the wall clock was an hour ahead in summer.
    if (tmLocal.tm_isdst > 0)
    {
        t -= 3600;
    }
    *a_pi64Time = (int64_t)t;
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeRecordFromTime(int64_t a_i64Time, OsTimeRecord *a_ptimerecord)
{
    if (!a_ptimerecord)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_FAILURE;
    }
    time_t t = (time_t)a_i64Time;
    struct tm tmUtc;
    if (!gmtime_r(&t, &tmUtc))
    {
        OSLOG(1, "gmtime failed...");
        return OS_STS_FAILURE;
    }
    RecordFromTm(a_ptimerecord, &tmUtc, 0);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeLocalToUtc(OsTimeRecord *a_ptimerecordOut, const OsTimeRecord *a_ptimerecordIn)
{
    if (!a_ptimerecordOut || !a_ptimerecordIn)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_FAILURE;
    }
    // Both pointers may name the same record, so what is needed from the input is taken out before
    // the output is written. The milliseconds travel on their own because mktime and struct tm
    // know whole seconds only.
    const uint16_t u16Milliseconds = a_ptimerecordIn->wMilliseconds;
    struct tm tmIn;
    TmFromRecord(&tmIn, a_ptimerecordIn);
    // A negative flag leaves it to the C library to find out whether daylight saving applies at
    // that local time.
    tmIn.tm_isdst = -1;
    // The value -1 is also the valid time 1969-12-31 23:59:59 UTC. Only errno tells it from a
    // failure, so errno must be cleared before the call.
    errno = 0;
    time_t t = mktime(&tmIn);
    struct tm tmOut;
    if ((t == (time_t)-1 && errno != 0) || !gmtime_r(&t, &tmOut))
    {
        OSLOG(1, "TzSpecificLocalTimeToSystemTime failed...");
        return OS_STS_FAILURE;
    }
    CarryFields(a_ptimerecordOut, &tmOut, u16Milliseconds);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeUtcToLocal(OsTimeRecord *a_ptimerecordOut, const OsTimeRecord *a_ptimerecordIn)
{
    if (!a_ptimerecordOut || !a_ptimerecordIn)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_FAILURE;
    }
    const uint16_t u16Milliseconds = a_ptimerecordIn->wMilliseconds;
    struct tm tmIn;
    TmFromRecord(&tmIn, a_ptimerecordIn);
    errno = 0;
    // timegm is the UTC counterpart of mktime and applies no zone, so no daylight saving flag has
    // to be chosen. As in OsTimeLocalToUtc, -1 counts as a failure only with errno set.
    time_t t = timegm(&tmIn);
    struct tm tmOut;
    if ((t == (time_t)-1 && errno != 0) || !localtime_r(&t, &tmOut))
    {
        OSLOG(1, "SystemTimeToTzSpecificLocalTime failed...");
        return OS_STS_FAILURE;
    }
    CarryFields(a_ptimerecordOut, &tmOut, u16Milliseconds);
    return OS_STS_SUCCESS;
}

namespace
{
// The offset of the time tool's report line ("... +12.345678 +/- 0.012345
// host ..."): the number just before "+/-". Its whole seconds, with their sign.
bool OffsetFromReport(const char *a_szText, int64_t a_i64End, int64_t *a_pi64Offset)
{
    const char *szMark = nullptr;
    // The last mark before the trimmed end wins, so with several report lines the final one
    // decides.
    for (const char *sz = strstr(a_szText, " +/- "); sz && sz < a_szText + a_i64End; sz = strstr(sz + 1, " +/- "))
    {
        szMark = sz;
    }
    if (!szMark)
    {
        return false;
    }
    const char *szNumberEnd = szMark;
    const char *szNumber = szNumberEnd;
    // Steps back to the blank before the number. In "+12.345678 +/- 0.012345" the mark is the
    // blank after the 8, the walk stops at the plus sign, and the result is 12.
    while (szNumber > a_szText && szNumber[-1] != ' ' && szNumber[-1] != '\t' && szNumber[-1] != '\n')
    {
        szNumber--;
    }
    // [+-]digits[.digits]
    const char *p = szNumber;
    if (p < szNumberEnd && (*p == '+' || *p == '-'))
    {
        p++;
    }
    const char *szDigits = p;
    while (p < szNumberEnd && *p >= '0' && *p <= '9')
    {
        p++;
    }
    const int64_t i64Digits = p - szDigits;
    // Twelve digits with a sign and the terminator fit the 16 byte buffer below and are far from
    // overflowing 64 bits.
    if (i64Digits <= 0 || i64Digits > 12)
    {
        return false;
    }
    if (p < szNumberEnd && *p == '.')
    {
        p++;
        while (p < szNumberEnd && *p >= '0' && *p <= '9')
        {
            p++;
        }
    }
    // The number must reach right up to the mark, so "12x" or "1.2.3" is refused and not read in
    // part.
    if (p != szNumberEnd)
    {
        return false;
    }
    char szWhole[16] = {};
    // Copies the sign and the whole digits and leaves the fraction out, so the offset is cut
    // towards zero: "-1.9" gives -1 and "-0.9" gives 0.
    memcpy(szWhole, szNumber, (size_t)(szDigits - szNumber + i64Digits));
    *a_pi64Offset = strtoll(szWhole, nullptr, 10);
    return true;
}

// The other shape: the last sample ends in the offset and an 's', such as
// "08:09:10, +00.0123456s".
bool OffsetFromSample(const char *a_szText, int64_t a_i64End, int64_t *a_pi64Offset)
{
    if (a_i64End <= 0 || a_szText[a_i64End - 1] != 's')
    {
        return false;
    }
    // Works backwards from the closing 's': first to the decimal point, then over the whole digits
    // to the character before them. In "+00.0123456s" that is the plus sign, and the value is 0.
    int64_t i64Dot = a_i64End - 2;
    while (i64Dot >= 0 && a_szText[i64Dot] != '.')
    {
        i64Dot--;
    }
    int64_t i64Start = i64Dot - 1;
    while (i64Start >= 0 && a_szText[i64Start] >= '0' && a_szText[i64Start] <= '9')
    {
        i64Start--;
    }
    const int64_t i64Digits = i64Dot - i64Start - 1;
    // The index tests come first because the scans run below zero when nothing is found, and the
    // later lookup would then read in front of the text. The character before the digits must be a
    // sign or a blank, which strtoll accepts at the start of a number.
    if (i64Dot < 0 || i64Start < 0 || i64Digits <= 0 || i64Digits > 12 || !strchr("+- ", a_szText[i64Start]))
    {
        return false;
    }
    char szNumber[16] = {};
    memcpy(szNumber, a_szText + i64Start, (size_t)(i64Dot - i64Start));
    *a_pi64Offset = strtoll(szNumber, nullptr, 10);
    return true;
}
} // namespace

// Turns the tool's report into a UTC record. The server name serves the log messages only.
EOSSTS OsTimeNetworkTimeFromText(OsTimeRecord *a_ptimerecord, const char *a_szServer, const char *a_szText)
{
    const char *szServer = a_szServer ? a_szServer : "";
    if (!a_ptimerecord)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    // A null text counts as empty. The test on i64End below then fails first, so neither parser is
    // handed a null pointer.
    int64_t i64End = a_szText ? (int64_t)strlen(a_szText) : 0;
    while (i64End > 0 && strchr("\t\n\r ", a_szText[i64End - 1]))
    {
        i64End--;
    }
    int64_t i64Offset = 0;
    if (i64End <= 0 || !(OffsetFromReport(a_szText, i64End, &i64Offset) || OffsetFromSample(a_szText, i64End, &i64Offset)))
    {
        OSLOG(1, "Couldn't read results for <%s>", szServer);
        return OS_STS_FAILURE;
    }

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The offset says how far this machine's clock is from the server's, so it is added to the
    // present reading: 1000 s on the clock with an offset of +12 gives 1012. Fractions are dropped
    // on both sides, hence the milliseconds of 0 below.
    time_t t = (time_t)(ts.tv_sec + i64Offset);
    struct tm tmUtc;
    if (!gmtime_r(&t, &tmUtc))
    {
        OSLOG(1, "Couldn't read results for <%s>", szServer);
        return OS_STS_FAILURE;
    }
    RecordFromTm(a_ptimerecord, &tmUtc, 0);
    OSLOG(4, "Network time: %04d-%02d-%02d %02d:%02d:%02d.%03d", a_ptimerecord->wYear, a_ptimerecord->wMonth, a_ptimerecord->wDay, a_ptimerecord->wHour, a_ptimerecord->wMinute, a_ptimerecord->wSecond, a_ptimerecord->wMilliseconds);
    return OS_STS_SUCCESS;
}

// Picks the server, has the tool write its report to a new file, and hands the text to
// OsTimeNetworkTimeFromText. The call blocks while the tool runs, up to the limit above. The
// record is cleared first, so an early failure leaves it zeroed.
EOSSTS OsTimeGetNetworkTime(OsTimeRecord *a_ptimerecord, const char *a_szServer)
{
    if (!a_ptimerecord)
    {
        OSLOG(1, "a_ptimerecord is NULL...");
        return OS_STS_BADARG;
    }
    memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    // Without a name, the system's configured server: the first of the list
    // kept in the registry store.
    char szConfigured[256] = {};
    if (!a_szServer || !a_szServer[0])
    {
        char szStore[OS_PATH_SIZE];
        OsCfgRegistryFolder(szStore, sizeof(szStore));
        const winreg::Store store(szStore);
        static const char s_szKey[] = "SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters";
        if (store.KeyExists("HKEY_LOCAL_MACHINE", s_szKey) != winreg::OK)
        {
            OSLOG(1, "RegOpenKeyExW failed...");
            return OS_STS_FAILURE;
        }
        uint32_t u32Type = 0;
        // One byte less than the buffer, so that the terminator written at szConfigured[u32Size]
        // still fits when the value fills all the room offered.
        uint32_t u32Size = sizeof(szConfigured) - 1;
        if (store.QueryValue("HKEY_LOCAL_MACHINE", s_szKey, "NtpServer", &u32Type, szConfigured, &u32Size) != winreg::OK ||
            (u32Type != winreg::TYPE_SZ && u32Type != winreg::TYPE_EXPAND_SZ))
        {
            OSLOG(1, "RegQueryValueExW failed...");
            return OS_STS_FAILURE;
        }
        szConfigured[u32Size] = 0;
        // Cuts at the first comma, so "name,0x9" becomes "name". A value that starts with a comma
        // ends up empty and is refused.
        szConfigured[strcspn(szConfigured, ",")] = 0;
        if (!szConfigured[0])
        {
            OSLOG(1, "RegQueryValueExW failed...");
            return OS_STS_FAILURE;
        }
    }
    const char *szServer = (a_szServer && a_szServer[0]) ? a_szServer : szConfigured;

    // The tool's report goes to "gnt.txt" in the run's log folder or, while
    // that is not known, in a private temporary folder.
    char szFolder[OS_PATH_SIZE] = {};
    char szTempFolder[OS_PATH_SIZE] = {};
    SStrCpy(szFolder, sizeof(szFolder), g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY) : "");
    if (!szFolder[0])
    {
        char szTemp[OS_PATH_SIZE] = {};
        OsFileGetTempPath(szTemp, sizeof(szTemp));
        SStrPrintf(szTempFolder, sizeof(szTempFolder), "%s%svellum-gnt-XXXXXX", szTemp, StrEndsWith(szTemp, "/", false) ? "" : "/");
        // mkdtemp replaces the six X characters in place and creates the folder with access for
        // its owner only. Afterwards szTempFolder holds the real name, and being non-empty it
        // tells the end of the function to remove the folder.
        if (!szTempFolder[0] || !mkdtemp(szTempFolder))
        {
            OSLOG(1, "Couldn't create file");
            return OS_STS_FAILURE;
        }
        SStrCpy(szFolder, sizeof(szFolder), szTempFolder);
    }
    char szFile[OS_PATH_SIZE];
    SStrCpy(szFile, sizeof(szFile), szFolder);
    OsFilePathAppend(szFile, sizeof(szFile), s_szNetworkTimeFile);

    EOSSTS eossts = OS_STS_FAILURE;
    int iFd = -1;
    // The loop body runs once. Each break leads to the shared cleanup below, with eossts still at
    // failure.
    do
    {
        struct stat st;
        // lstat looks at the name itself, so a link is removed even when its target does not
        // exist. A failed unlink is accepted if the second lstat shows the name has gone in the
        // meantime.
        if (lstat(szFile, &st) == 0 && unlink(szFile) != 0 && lstat(szFile, &st) == 0)
        {
            OSLOG(1, "Couldn't remove file");
            break;
        }
        // Made new: a file or link that appeared at the name since is not
        // written through.
        iFd = open(szFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd < 0)
        {
            OSLOG(1, "Couldn't create file");
            break;
        }
        // The tool, its option for one sample, and the server after "--", so
        // that no server name is ever taken for an option.
        const char *apszArgv[] = {s_szNetworkTimeTool, "-p", "1", "--", szServer, nullptr};
        int32_t i32Exit = -1;
        EOSSTS eosstsRun = OsThreadRunToFile(apszArgv, iFd, s_i32NetworkTimeLimitMs, &i32Exit);
        // Both must hold: the run ended within the limit, and the tool itself reported success
        // with exit code 0.
        if (eosstsRun != OS_STS_SUCCESS || i32Exit != 0)
        {
            OSLOG(1, "Time failed...<%s>", szServer);
            break;
        }
        char szText[257] = {};
        // The child wrote through the same open file, which moved the shared file position to the
        // end, so a plain read would find nothing. Reading at offset 0 avoids that. At most 256 of
        // the 257 zeroed bytes are filled, which keeps the text terminated.
        ssize_t n = pread(iFd, szText, 256, 0);
        if (n < 0)
        {
            OSLOG(1, "Couldn't read file for <%s>", szServer);
            break;
        }
        close(iFd);
        // Marks the file as dealt with, so the cleanup below neither closes the number a second
        // time nor unlinks the name again.
        iFd = -1;
        unlink(szFile);
        eossts = OsTimeNetworkTimeFromText(a_ptimerecord, szServer, szText);
    } while (false);
    if (iFd >= 0)
    {
        close(iFd);
        unlink(szFile);
    }
    // rmdir removes empty folders only, so this has to follow the unlink of the report. The run's
    // log folder is never removed, since szTempFolder is empty then.
    if (szTempFolder[0])
    {
        rmdir(szTempFolder);
    }
    return eossts;
}

// The timer: a COsThread named "Timer" that calls the callback every period.
class COsTimeImpl
{
public:
    COsThread m_osthread;
    // This and the two members below are written by the thread that calls TimerStart and read and
    // reset by the timer thread, hence the atomics.
    std::atomic<int32_t> m_i32Period{0};
    std::atomic<OsTimerCallback> m_oscallbackTimer{nullptr};
    std::atomic<void *> m_pvArg{nullptr};

    static uint32_t OsTimerProcStart(COsThread *a_posthread);
    static COsTimeImpl *Of(COsTime *a_postime) { return a_postime ? a_postime->m_postimeimpl : nullptr; }
};

// Each round waits one period and then runs the callback on this thread. The next wait begins
// after the callback returns, so a period of 1000 ms with a callback of 300 ms gives calls about
// 1300 ms apart. A nonzero result from the callback ends the timer.
OS_CATCHES_FORCED_UNWIND uint32_t COsTimeImpl::OsTimerProcStart(COsThread *a_posthread)
{
    // The argument must be the COsTime pointer that TimerStart passed, because the cast from void
    // * checks nothing.
    COsTimeImpl *postimeimpl = a_posthread ? Of(static_cast<COsTime *>(a_posthread->GetArg())) : nullptr;
    if (!postimeimpl)
    {
        OSLOG(1, "a_pvArg is NULL...");
        if (a_posthread)
        {
            a_posthread->ThreadExit();
        }
        return 0;
    }
    OSLOG(4, "OsTimerProcStart started...");
    try
    {
        for (;;)
        {
            if (a_posthread->GetState() != OS_THREADSTATE_RUN)
            {
                OSLOG(4, "OsTimerProcStart exiting...");
                break;
            }
            EOSSTS eossts = a_posthread->Wait(postimeimpl->m_i32Period.load(), __FILE__, __LINE__);
            // A time-out is the normal case here. Success means the wait was ended from outside,
            // which counts as a request to stop, and the state is read again because it may have
            // changed during the wait.
            if (a_posthread->GetState() != OS_THREADSTATE_RUN || eossts == OS_STS_SUCCESS)
            {
                OSLOG(4, "OsTimerProcStart exiting...");
                break;
            }
            if (eossts == OS_STS_FAILURE)
            {
                OSLOG(1, "OsTimerProcStart failed...");
                break;
            }
            if (eossts != OS_STS_TIMEOUT)
            {
                OSLOG(1, "OsTimerProcStart unknown error...%d", (int)eossts);
                break;
            }
            OSLOG(4, "OsTimerProcStart running callback...");
            OsTimerCallback oscallback = postimeimpl->m_oscallbackTimer.load();
            if (oscallback && oscallback(postimeimpl->m_pvArg.load()) != 0)
            {
                OSLOG(4, "OsTimerProcStart ended by callback...");
                break;
            }
        }
    }
    catch (abi::__forced_unwind &)
    {
        // The C library cancels a thread by unwinding it and aborts the process if that unwinding
        // is swallowed. This handler must therefore stand before the catch-all and pass it on. The
        // resets below are skipped in that case.
        throw;
    }
    catch (...)
    {
        OSLOG(1, "Exception in OsTimerProcStart...");
    }
    // The reset comes before ThreadExit. Once the thread counts as idle, TimerStart may store new
    // values here, and a later reset would wipe them.
    postimeimpl->m_i32Period.store(0);
    postimeimpl->m_oscallbackTimer.store(nullptr);
    postimeimpl->m_pvArg.store(nullptr);
    a_posthread->ThreadExit();
    return 0;
}

COsTime::COsTime()
{
    m_postimeimpl = OsMemNew(COsTimeImpl);
}

COsTime::~COsTime()
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return;
    }
    // The thread must be gone before the object it works on.
    m_postimeimpl->m_osthread.Stop(0, OS_THREAD_STOPLIMIT_DESTRUCTOR);
    OsMemDelete(m_postimeimpl);
}

// The first callback comes after one full period, not at once. A null a_pvArg is allowed and is
// passed on to the callback.
EOSSTS COsTime::TimerStart(int32_t a_i32PeriodMs, OsTimerCallback a_oscallbackTimer, void *a_pvArg)
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return OS_STS_FAILURE;
    }
    if (a_i32PeriodMs <= 0)
    {
        OSLOG(64, "we don't timetravel, and we don't do a timer of 0...");
        return OS_STS_FAILURE;
    }
    if (!a_oscallbackTimer)
    {
        OSLOG(64, "a_oscallbackTimer is null");
        return OS_STS_FAILURE;
    }
    // The thread object serves one timer at a time. After a stop, a new start is refused until the
    // old thread is back to idle.
    if (m_postimeimpl->m_osthread.GetStatus() != OS_THREADSTATUS_IDLE)
    {
        OSLOG(1, "There's already a timer started on this object...");
        return OS_STS_FAILURE;
    }
    // Stored before Start, because the new thread may read all three as soon as it runs.
    m_postimeimpl->m_i32Period.store(a_i32PeriodMs);
    m_postimeimpl->m_oscallbackTimer.store(a_oscallbackTimer);
    m_postimeimpl->m_pvArg.store(a_pvArg);
    return m_postimeimpl->m_osthread.Start("Timer", &COsTimeImpl::OsTimerProcStart, this);
}

// The loop looks at the state around its wait, so a callback already under way runs to its end.
// With no implementation object there is nothing to stop, and that counts as success.
EOSSTS COsTime::TimerStop()
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return OS_STS_SUCCESS;
    }
    m_postimeimpl->m_osthread.SetState(OS_THREADSTATE_STOP, true);
    return OS_STS_SUCCESS;
}

int32_t COsTime::TimerIsRunning()
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return 1;
    }
    // Asks the thread and not the stored values, so a timer ended by its own callback also stops
    // counting as running once its thread is gone.
    return m_postimeimpl->m_osthread.IsAlive();
}

OsTimerCallback COsTime::GetCallback()
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return nullptr;
    }
    // Null before the first start and again after the timer loop has ended, since the loop clears
    // it on its way out.
    return m_postimeimpl->m_oscallbackTimer.load();
}

void *COsTime::GetCallbackArg()
{
    if (!m_postimeimpl)
    {
        OSLOG(1, "m_postimeimpl is null...");
        return nullptr;
    }
    // Null can also be the argument that was given to TimerStart, so it does not by itself show
    // that no timer is set.
    return m_postimeimpl->m_pvArg.load();
}
