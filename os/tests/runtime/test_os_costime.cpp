/*
 * Exercises the time functions and the COsTime timer through their results, their log lines and
 * the traces they leave on disk. Calls that read the clock are bracketed between two other
 * readings, since the exact moment can't be known, and fixed instants are compared field by field.
 * Local time is checked against the `date` command, and network time against a shell script that
 * takes the place of ntpdig. Those tests change TZ, PATH and TMPDIR for the whole process and put
 * them back, so they must not run side by side in one process. The timer tests share an atomic
 * probe with the timer's thread, which must outlive that thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "testutil.h"
#include "winreg.h"

namespace
{
// A plain mask: every level but 32 reaches the log.
const uint32_t kAllLevels = 1;


OsTimeRecord Rec(int y, int mo, int d, int h, int mi, int s, int ms)
{
    // The day of week stays 0. Expected records compared with memcmp depend on that, and callers
    // that need another day set it afterwards.
    OsTimeRecord r = {};
    r.wYear = (uint16_t)y;
    r.wMonth = (uint16_t)mo;
    r.wDay = (uint16_t)d;
    r.wHour = (uint16_t)h;
    r.wMinute = (uint16_t)mi;
    r.wSecond = (uint16_t)s;
    r.wMilliseconds = (uint16_t)ms;
    return r;
}

// The system clock now as a UTC record, to the millisecond: rounded down, or
// up with a_blUp, so that two reads bracket whatever was read between them.
OsTimeRecord ClockNow(bool a_blUp)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // At 5 s and 123456789 ns this gives 5123, or 5124 with a_blUp. The 1 is added before the
    // split into seconds, so 5999 becomes 6000 and carries into second 6 instead of leaving 1000
    // in the milliseconds field.
    int64_t i64Ms = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + (a_blUp ? 1 : 0);
    OsTimeRecord rec;
    OsTimeRecordFromTime(i64Ms / 1000, &rec);
    rec.wMilliseconds = (uint16_t)(i64Ms % 1000);
    return rec;
}

// Runs a command and answers its first output line.
std::string RunCommand(const std::string &a_strCommand)
{
    std::string strOut;
    RunShell(a_strCommand, &strOut);
    // Without a newline find answers npos and substr keeps the whole text. A carriage return
    // before the newline survives this cut and is taken off by the loop.
    strOut = strOut.substr(0, strOut.find('\n'));
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == '\r'))
    {
        strOut.pop_back();
    }
    return strOut;
}

// A record from `date` output "Y M D h m s w".
bool RecFromDate(const std::string &a_str, OsTimeRecord *a_p)
{
    int y, mo, d, h, mi, s, w;
    // %d reads decimal, so the zero-padded "08" and "09" that `date` prints come out as 8 and 9.
    // With fewer than seven numbers the caller's record is left untouched.
    if (sscanf(a_str.c_str(), "%d %d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &s, &w) != 7)
    {
        return false;
    }
    *a_p = Rec(y, mo, d, h, mi, s, 0);
    // Rec leaves the day of week at 0, so it is filled in separately; `%w` counts from Sunday as
    // 0.
    a_p->wDayOfWeek = (uint16_t)w;
    return true;
}

// Tests ask this before they switch zones, because the C library doesn't report an unknown TZ name
// as an error and the local times would simply come out wrong.
bool HasZone(const char *a_szZone)
{
    struct stat st;
    return stat((std::string("/usr/share/zoneinfo/") + a_szZone).c_str(), &st) == 0;
}

// Sets TZ for the process and restores the previous value at the end.
class ZoneScope
{
public:
    explicit ZoneScope(const char *a_szZone)
    {
        const char *sz = getenv("TZ");
        // Unset and empty are kept apart: without TZ the system's own zone applies, while an empty
        // TZ means UTC, so restoring one as the other would change local time for later tests.
        m_blHad = sz != nullptr;
        // The text is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        m_strOld = sz ? sz : "";
        setenv("TZ", a_szZone, 1);
        // The C library keeps the parsed zone in process-wide state, and localtime_r isn't
        // required to look at TZ again, so a changed variable has to be announced.
        tzset();
    }
    ~ZoneScope()
    {
        if (m_blHad)
        {
            setenv("TZ", m_strOld.c_str(), 1);
        }
        else
        {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_blHad;
    std::string m_strOld;
};

// One zone behind UTC with daylight saving and one ahead of UTC without it, so both signs and a
// changing offset are covered.
const char *const kZones[] = {"America/New_York", "Asia/Tokyo"};
} // namespace

TEST(TimeString, DigitsKeepLeadingZeros)
{
    struct Case
    {
        OsTimeRecord rec;
        uint32_t u32Us;
        const char *sz17;
        const char *sz20;
    };
    // The short form has 4 digits for the year, 2 for each of the next five fields and 3 for
    // milliseconds, 17 in all; the long form adds 3 for microseconds. The year 987 shows that the
    // year is padded too.
    const Case acase[] = {
        {Rec(2024, 1, 5, 3, 4, 5, 10), 7, "20240105030405010", "20240105030405010007"},
        {Rec(987, 12, 31, 23, 59, 59, 999), 999, "09871231235959999", "09871231235959999999"},
        {Rec(2000, 2, 29, 0, 0, 0, 0), 0, "20000229000000000", "20000229000000000000"},
    };
    for (const Case &c : acase)
    {
        char sz[32];
        EXPECT_EQ(OsTimeGetString(&c.rec, sz, sizeof(sz)), OS_STS_SUCCESS);
        EXPECT_STREQ(sz, c.sz17);
        EXPECT_EQ(OsTimeGetStringUs(&c.rec, c.u32Us, sz, sizeof(sz)), OS_STS_SUCCESS);
        EXPECT_STREQ(sz, c.sz20);
    }
}

TEST(TimeString, BufferSizes)
{
    LogCapture log(kAllLevels);
    OsTimeRecord rec = Rec(2024, 1, 5, 3, 4, 5, 10);
    char sz[32];
    // Filled with a visible character so that a missing terminator would show up in the string
    // comparison.
    memset(sz, 'x', sizeof(sz));
    // 17 digits and the terminator need exactly 18 bytes, and the 20 digits of the microsecond
    // form need 21. Each limit is tried at the exact size and at one byte less.
    EXPECT_EQ(OsTimeGetString(&rec, sz, 18), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "20240105030405010");
    EXPECT_EQ(OsTimeGetString(&rec, sz, 17), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_lTimeSize must be at least 18...17"));
    memset(sz, 'x', sizeof(sz));
    EXPECT_EQ(OsTimeGetStringUs(&rec, 7, sz, 21), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "20240105030405010007");
    EXPECT_EQ(OsTimeGetStringUs(&rec, 7, sz, 20), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_lTimeSize must be at least 21...20"));
    EXPECT_EQ(OsTimeGetString(&rec, nullptr, 32), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeGetStringUs(&rec, 0, nullptr, 32), OS_STS_FAILURE);
    // One line from each of the two functions: a null buffer is reported as such even though the
    // size given, 32, would do.
    EXPECT_EQ(log.Count("64 a_szTime is null..."), 2u);
    // No record: refused rather than read through a null pointer.
    EXPECT_EQ(OsTimeGetString(nullptr, sz, 32), OS_STS_FAILURE);
    // Out-of-range microseconds would need more room: refused, never written past the end.
    char szSmall[21];
    // The buffer fits a three-digit microsecond value exactly. 12345 takes five digits, so 17 + 5
    // + 1 = 23 bytes would be needed where there are 21.
    EXPECT_EQ(OsTimeGetStringUs(&rec, 12345, szSmall, sizeof(szSmall)), OS_STS_FAILURE);
}

TEST(TimeParse, Table)
{
    struct Case
    {
        const char *szText;
        EOSSTS eossts;
        OsTimeRecord rec; // expected fields, also those read before a failure
        const char *szLog;
    };
    // The length is judged first: 19 characters without a fraction or 23 with one. The text ending
    // in a bare '.' has 20, so no field is read. With a proper length the fields are filled from
    // left to right until a separator doesn't match: the '-' after 2024 leaves only the year, and
    // the 'T' leaves the whole date but no time.
    const Case acase[] = {
        {"2024/03/07 08:09:10", OS_STS_SUCCESS, Rec(2024, 3, 7, 8, 9, 10, 0), nullptr},
        {"2024/03/07 08:09:10.045", OS_STS_SUCCESS, Rec(2024, 3, 7, 8, 9, 10, 45), nullptr},
        {"1999/12/31 23:59:59.999", OS_STS_SUCCESS, Rec(1999, 12, 31, 23, 59, 59, 999), nullptr},
        {"2024-03-07 08:09:10", OS_STS_FAILURE, Rec(2024, 0, 0, 0, 0, 0, 0), "1 a_lTimeSize not format...<2024-03-07 08:09:10>"},
        {"2024/03/07T08:09:10", OS_STS_FAILURE, Rec(2024, 3, 7, 0, 0, 0, 0), "1 a_lTimeSize not format...<2024/03/07T08:09:10>"},
        {"2024/03/07 08:09:10,045", OS_STS_FAILURE, Rec(2024, 3, 7, 8, 9, 10, 0), "not format"},
        {"2024/03/07 08:09:10.", OS_STS_FAILURE, Rec(0, 0, 0, 0, 0, 0, 0), "1 a_lTimeSize not proper length...<2024/03/07 08:09:10.> 20"},
        {"2024/03/07", OS_STS_FAILURE, Rec(0, 0, 0, 0, 0, 0, 0), "not proper length"},
        {"", OS_STS_FAILURE, Rec(0, 0, 0, 0, 0, 0, 0), "not proper length"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szText);
        LogCapture log(kAllLevels);
        // Starts at zero so that fields the parser never reached compare equal to the zeros in the
        // table.
        OsTimeRecord rec = {};
        EXPECT_EQ(OsTimeParse(c.szText, &rec), c.eossts);
        EXPECT_EQ(memcmp(&rec, &c.rec, sizeof(rec)), 0) << rec.wYear << "/" << rec.wMonth << "/" << rec.wDay << " " << rec.wHour;
        if (c.szLog)
        {
            EXPECT_TRUE(log.Contains(c.szLog));
        }
    }
    LogCapture log(kAllLevels);
    OsTimeRecord rec;
    EXPECT_EQ(OsTimeParse(nullptr, &rec), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeParse("2024/03/07 08:09:10", nullptr), OS_STS_FAILURE);
    EXPECT_EQ(log.Count("64 a_szTime or a_ptimerecord are null..."), 2u);
}

TEST(TimeSleep, NegativeReturnsAtOnceAndPositiveSleeps)
{
    // Taken as unsigned these would sleep for weeks: returning at all shows
    // they are not slept.
    OsSleep(-1, __FILE__, __LINE__);
    // INT32_MIN has no positive counterpart in 32 bits, so it also covers code that would try to
    // negate the value.
    OsSleep(INT32_MIN, __FILE__, __LINE__);
    int64_t i64Start = NowMs();
    OsSleep(30, __FILE__, __LINE__);
    // Only a lower bound is checked, because a busy machine may wake the thread much later than
    // asked.
    EXPECT_GE(NowMs() - i64Start, 30);
}

TEST(TimeCompare, Differences)
{
    struct Case
    {
        OsTimeRecord a;
        OsTimeRecord b;
        int64_t i64Diff;
    };
    // The result is the first record minus the second in milliseconds. The first two rows cross
    // midnight and the year's end with a step of 1 ms. From 28 February to 1 March 2024 is two
    // days because of the 29th, and 10:00:00.500 minus 09:59:59.000 is 1500.
    const Case acase[] = {
        {Rec(2024, 3, 7, 23, 59, 59, 999), Rec(2024, 3, 8, 0, 0, 0, 0), -1},
        {Rec(2023, 12, 31, 23, 59, 59, 999), Rec(2024, 1, 1, 0, 0, 0, 0), -1},
        {Rec(2024, 3, 1, 0, 0, 0, 0), Rec(2024, 2, 28, 0, 0, 0, 0), 2 * 86400000LL},
        {Rec(2024, 3, 7, 10, 0, 0, 500), Rec(2024, 3, 7, 9, 59, 59, 0), 1500},
        {Rec(2024, 3, 7, 10, 0, 0, 0), Rec(2024, 3, 7, 10, 0, 0, 0), 0},
    };
    for (const Case &c : acase)
    {
        EXPECT_EQ(OsTimeCompare(&c.a, &c.b), c.i64Diff);
        EXPECT_EQ(OsTimeCompare(&c.b, &c.a), -c.i64Diff);
    }
    LogCapture log(kAllLevels);
    // A null record also gives -1, the same value as a real difference of one millisecond, so the
    // log line is what tells the two apart.
    EXPECT_EQ(OsTimeCompare(nullptr, &acase[0].a), -1);
    EXPECT_TRUE(log.Contains("64 argument is null..."));
}

TEST(TimeClock, NullRecordsAndEpoch)
{
    LogCapture log(kAllLevels);
    // Starts at a value other than 0 to show that the microseconds are cleared even when the
    // record is refused.
    uint32_t u32Us = 55;
    EXPECT_EQ(OsTimeGetLocal(nullptr, 0, &u32Us), OS_STS_BADARG);
    EXPECT_EQ(u32Us, 0u);
    EXPECT_EQ(OsTimeGetUtc(nullptr, nullptr), OS_STS_BADARG);
    EXPECT_EQ(log.Count("1 a_ptimerecord is NULL..."), 2u);

    OsTimeRecord rec;
    EXPECT_EQ(OsTimeRecordFromTime(0, &rec), OS_STS_SUCCESS);
    OsTimeRecord epoch = Rec(1970, 1, 1, 0, 0, 0, 0);
    // 1 January 1970 was a Thursday, which is 4 when Sunday is 0. The memcmp below covers this
    // field, unlike the comparisons through OsTimeCompare.
    epoch.wDayOfWeek = 4;
    EXPECT_EQ(memcmp(&rec, &epoch, sizeof(rec)), 0);
    EXPECT_EQ(OsTimeRecordFromTime(1700000000, &rec), OS_STS_SUCCESS);
    // The cast to a const reference allows taking the address of the temporary, which lives until
    // the end of the full expression and so through the call.
    EXPECT_EQ(OsTimeCompare(&rec, &(const OsTimeRecord &)Rec(2023, 11, 14, 22, 13, 20, 0)), 0);

    int64_t i64T = 0;
    EXPECT_EQ(OsTimeRecordToTime(nullptr, &i64T), OS_STS_BADARG);
    EXPECT_EQ(OsTimeRecordToTime(&rec, nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 a_ptimerecord or a_ptimet are NULL..."));

    // Seconds and UTC now, each between two reads of the system clock.
    OsTimeRecord recBefore = ClockNow(false);
    int64_t i64Now = OsTimeGetTime();
    OsTimeRecord recAfter = ClockNow(true);
    OsTimeRecordFromTime(i64Now, &rec);
    // OsTimeGetTime answers whole seconds while recBefore has milliseconds. Read at 12.999, the
    // result is 12.000, which is 999 ms earlier without being wrong.
    EXPECT_GE(OsTimeCompare(&rec, &recBefore), -999);
    EXPECT_LE(OsTimeCompare(&rec, &recAfter), 0);

    // Microseconds within the millisecond.
    recBefore = ClockNow(false);
    EXPECT_EQ(OsTimeGetUtc(&rec, &u32Us), OS_STS_SUCCESS);
    recAfter = ClockNow(true);
    EXPECT_LT(u32Us, 1000u);
    EXPECT_LT(rec.wMilliseconds, 1000);
    // This record has milliseconds of its own, so it can't lie before the first reading as whole
    // seconds could. The upper bound holds because recAfter was rounded up.
    EXPECT_GE(OsTimeCompare(&rec, &recBefore), 0);
    EXPECT_LE(OsTimeCompare(&rec, &recAfter), 0);
}

// Local time against the `date` command of the same zone.
TEST(TimeZones, LocalTimeMatchesDate)
{
    for (const char *szZone : kZones)
    {
        if (!HasZone(szZone))
        {
            // GTEST_SKIP returns from the test, so zones later in the list aren't tried either.
            GTEST_SKIP() << "no zone data for " << szZone;
        }
        SCOPED_TRACE(szZone);
        ZoneScope zone(szZone);
        const std::string strFmt = " date +'%Y %m %d %H %M %S %w'";

        // Now, between two readings of `date`.
        OsTimeRecord recDateBefore;
        // TZ is set again in the command itself, so the expected time comes from the named zone
        // whatever ZoneScope did to the process.
        ASSERT_TRUE(RecFromDate(RunCommand(std::string("TZ=") + szZone + strFmt), &recDateBefore));
        OsTimeRecord rec;
        // Outside the range 0 to 999, so the check below fails if the call leaves it unwritten.
        uint32_t u32Us = 1234;
        // A time of 0 asks for the current moment here, not for 1970; any other value is converted
        // as given, as the loop below does.
        ASSERT_EQ(OsTimeGetLocal(&rec, 0, &u32Us), OS_STS_SUCCESS);
        EXPECT_LT(u32Us, 1000u);
        OsTimeRecord recDate;
        ASSERT_TRUE(RecFromDate(RunCommand(std::string("TZ=") + szZone + strFmt), &recDate));
        // `date` prints whole seconds. Left in, 400 ms would put the record 400 ms after a reading
        // of the same second and break the upper bound.
        rec.wMilliseconds = 0;
        EXPECT_GE(OsTimeCompare(&rec, &recDateBefore), 0);
        EXPECT_LE(OsTimeCompare(&rec, &recDate), 0);

        // A fixed instant, in summer and in winter, day of week included.
        for (int64_t i64T : {1700000000LL, 1720000000LL})
        {
            // A fixed instant has no part below the second, so the 77 must be overwritten with 0.
            u32Us = 77;
            ASSERT_EQ(OsTimeGetLocal(&rec, i64T, &u32Us), OS_STS_SUCCESS);
            EXPECT_EQ(u32Us, 0u);
            // For New York the two instants are 17:13:20 on 14 November 2023, five hours behind
            // UTC, and 05:46:40 on 3 July 2024, four hours behind.
            ASSERT_TRUE(RecFromDate(RunCommand(std::string("TZ=") + szZone + " date -d @" + std::to_string(i64T) + " +'%Y %m %d %H %M %S %w'"), &recDate));
            EXPECT_EQ(memcmp(&rec, &recDate, sizeof(rec)), 0) << rec.wHour << " vs " << recDate.wHour;
            // And back: the record as local wall-clock time.
            int64_t i64Back = 0;
            // The way back has to work out the offset of that date again: in New York 05:46:40 on
            // 3 July must be read as summer time, or the result would be an hour off.
            EXPECT_EQ(OsTimeRecordToTime(&rec, &i64Back), OS_STS_SUCCESS);
            EXPECT_EQ(i64Back, i64T);
        }
    }
}

TEST(TimeZones, LocalUtcRoundTrip)
{
    struct Case
    {
        const char *szZone;
        OsTimeRecord local;
        OsTimeRecord utc;
    };
    // New York is 4 hours behind UTC in July and 5 in January, so 21:30:05 there falls on the next
    // day in UTC. Tokyo is 9 hours ahead, so 05:00 on 1 January is still 20:00 of the previous
    // year. Milliseconds pass through unchanged.
    const Case acase[] = {
        {"America/New_York", Rec(2024, 7, 1, 12, 0, 0, 123), Rec(2024, 7, 1, 16, 0, 0, 123)},
        {"America/New_York", Rec(2024, 1, 15, 21, 30, 5, 999), Rec(2024, 1, 16, 2, 30, 5, 999)},
        {"Asia/Tokyo", Rec(2024, 7, 1, 12, 0, 0, 123), Rec(2024, 7, 1, 3, 0, 0, 123)},
        {"Asia/Tokyo", Rec(2024, 1, 1, 5, 0, 0, 1), Rec(2023, 12, 31, 20, 0, 0, 1)},
    };
    for (const Case &c : acase)
    {
        if (!HasZone(c.szZone))
        {
            GTEST_SKIP() << "no zone data for " << c.szZone;
        }
        SCOPED_TRACE(c.szZone);
        ZoneScope zone(c.szZone);
        OsTimeRecord out = {};
        out.wDayOfWeek = 9; // neither read nor written
        ASSERT_EQ(OsTimeLocalToUtc(&out, &c.local), OS_STS_SUCCESS);
        OsTimeRecord expected = c.utc;
        // 9 is no valid weekday, so finding it again after the call shows that the conversion left
        // the field alone.
        expected.wDayOfWeek = 9;
        EXPECT_EQ(memcmp(&out, &expected, sizeof(out)), 0) << out.wDay << " " << out.wHour;
        OsTimeRecord back = {};
        back.wDayOfWeek = 9;
        // Feeds the result of the first conversion back in, so an error in either direction breaks
        // the comparison with the original local record.
        ASSERT_EQ(OsTimeUtcToLocal(&back, &out), OS_STS_SUCCESS);
        expected = c.local;
        expected.wDayOfWeek = 9;
        EXPECT_EQ(memcmp(&back, &expected, sizeof(back)), 0) << back.wDay << " " << back.wHour;
        // In place works too.
        OsTimeRecord inplace = c.local;
        // Source and destination are the same record, so the conversion must have read every field
        // it needs before it writes over them.
        ASSERT_EQ(OsTimeLocalToUtc(&inplace, &inplace), OS_STS_SUCCESS);
        EXPECT_EQ(OsTimeCompare(&inplace, &c.utc), 0);
    }
    LogCapture log(kAllLevels);
    OsTimeRecord rec = {};
    EXPECT_EQ(OsTimeLocalToUtc(nullptr, &rec), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeUtcToLocal(&rec, nullptr), OS_STS_FAILURE);
}

TEST(NetworkTime, Arguments)
{
    LogCapture log(kAllLevels);
    EXPECT_EQ(OsTimeGetNetworkTime(nullptr, "pool.example"), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("1 a_ptimerecord is NULL..."));
    // Filled beforehand so that the check for zeros below proves the record is cleared when the
    // query fails.
    OsTimeRecord rec = Rec(2024, 1, 1, 1, 1, 1, 1);
    // A null server name sends the call to the registry store. The expected message needs the time
    // service's key to be absent there, so a test that creates it has to remove it again.
    EXPECT_EQ(OsTimeGetNetworkTime(&rec, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 RegOpenKeyExW failed..."));
    OsTimeRecord zero = {};
    EXPECT_EQ(memcmp(&rec, &zero, sizeof(rec)), 0); // cleared
}

// The time tool replaced by a script of the same name, first in PATH: it
// records its arguments and where its output goes, and answers by the server
// name. Nothing leaves the machine.
class NetworkTimeTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *szPath = getenv("PATH");
        m_strSavedPath = szPath ? szPath : "";
        const char *szTmp = getenv("TMPDIR");
        m_blHadTmp = szTmp != nullptr;
        m_strSavedTmp = szTmp ? szTmp : "";
        m_strBin = m_tempdir.File("bin");
        m_strLogDir = m_tempdir.File("log");
        m_strTmp = m_tempdir.File("tmp");
        mkdir(m_strBin.c_str(), 0700);
        mkdir(m_strLogDir.c_str(), 0700);
        mkdir(m_strTmp.c_str(), 0700);
        const std::string strTool = m_strBin + "/ntpdig";
        FILE *pfile = fopen(strTool.c_str(), "w");
        ASSERT_NE(pfile, nullptr);
        // fprintf turns each %% into a single % for the script. The streams are looked up under
        // /proc/$$ because $$ stays the script's own process id, while inside $(...) descriptor 1
        // is the substitution's pipe. $4 is the server, after -p, 1 and --. The default branch
        // writes a warning to stderr before the report, so with both streams in one file the
        // reader has to get past a line that holds no offset.
        fprintf(pfile,
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "printf '%%s\\n' \"$@\" > \"$d/args.txt\"\n"
                "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
                "echo \"$o\" > \"$d/stdout.txt\"; echo \"$e\" > \"$d/stderr.txt\"\n"
                "case \"$4\" in\n"
                "  fail.example) echo 'ntpdig: no eligible servers' >&2; exit 1;;\n"
                "  garbage.example) echo 'nothing to see'; exit 0;;\n"
                "  behind.example) echo '2024-03-07 08:09:10.1 (+0000) -7200.750000 +/- 0.012345 behind.example 127.0.0.1 s2 no-leap';;\n"
                "  *) echo 'ntpdig: a warning first' >&2\n"
                "     printf '2024-03-07 08:09:10.123456 (+0000) +3600.250000 +/- 0.012345 %%s 127.0.0.1 s2 no-leap\\n' \"$4\";;\n"
                "esac\n");
        // Closed before the first run: the buffered text has to reach the file, and Linux can
        // refuse to execute a file that is still open for writing.
        fclose(pfile);
        // fopen creates the file without execute permission, so the script couldn't be started by
        // name.
        chmod(strTool.c_str(), 0700);
        // The old folders stay behind the new one because the script itself needs dirname and
        // readlink.
        setenv("PATH", (m_strBin + ":" + m_strSavedPath).c_str(), 1);
        // Temporary files land in a folder that belongs to the test, where anything left behind
        // can be seen with Empty.
        setenv("TMPDIR", m_strTmp.c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", m_strSavedPath.c_str(), 1);
        if (m_blHadTmp)
        {
            setenv("TMPDIR", m_strSavedTmp.c_str(), 1);
        }
        else
        {
            unsetenv("TMPDIR");
        }
        // Done here rather than at the end of each test, because TearDown also runs after a failed
        // ASSERT has left the test early. Deleting a null pointer does nothing, so tests without a
        // store need no check.
        delete m_poscfg;
        m_poscfg = nullptr;
    }
    // A configuration store whose LogDirectory is the test's log folder.
    void UseLogDirectory()
    {
        // The store isn't handed to the network call; that call finds the setting through
        // process-wide state, so the object has to stay alive until the queries are done.
        m_poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "/opt/vellum/bin/vellum");
        m_poscfg->Set(1, OS_CFGTAG_LOGDIRECTORY, m_strLogDir.c_str());
    }
    // The script rewrites these files at each run, so this shows the most recent query only.
    std::string Recorded(const char *a_szName) { return ReadWholeFile(m_strBin + "/" + a_szName); }
    // Seconds between the answer and now.
    static int64_t OffsetOf(const OsTimeRecord &a_rec)
    {
        OsTimeRecord now;
        OsTimeGetUtc(&now, nullptr);
        now.wMilliseconds = 0;
        int64_t i64Ms = OsTimeCompare(&a_rec, &now);
        // Rounds to the nearest second on both sides of zero, since division cuts towards zero:
        // -7200000 - 500 gives -7200, whereas adding 500 would give -7199. The clock moves on
        // between the answer and this reading, so an offset of 3600 can come out as 3599, and
        // callers allow a difference of 2.
        return (i64Ms >= 0 ? i64Ms + 500 : i64Ms - 500) / 1000;
    }
    static bool Empty(const std::string &a_strFolder)
    {
        DIR *pdir = opendir(a_strFolder.c_str());
        if (!pdir)
        {
            // A folder that can't be opened counts as not empty, so a missing folder fails the
            // check instead of passing it.
            return false;
        }
        int iEntries = 0;
        while (struct dirent *pdirent = readdir(pdir))
        {
            // readdir also lists "." and "..", which every folder has; each other name adds 1.
            iEntries += strcmp(pdirent->d_name, ".") != 0 && strcmp(pdirent->d_name, "..") != 0;
        }
        closedir(pdir);
        return iEntries == 0;
    }

    TempDir m_tempdir;
    std::string m_strBin;
    std::string m_strLogDir;
    std::string m_strTmp;
    std::string m_strSavedPath;
    std::string m_strSavedTmp;
    bool m_blHadTmp = false;
    COsCfg *m_poscfg = nullptr;
};

TEST_F(NetworkTimeTool, QueriesTheServerWithOutputInTheLogFolder)
{
    UseLogDirectory();
    LogCapture log(kAllLevels);
    OsTimeRecord rec = {};
    ASSERT_EQ(OsTimeGetNetworkTime(&rec, "pool.example"), OS_STS_SUCCESS);
    EXPECT_NEAR(OffsetOf(rec), 3600, 2);
    EXPECT_EQ(rec.wMilliseconds, 0);
    EXPECT_TRUE(log.Contains("4 Network time: "));
    // One sample; the server after "--" so it is never an option.
    EXPECT_EQ(Recorded("args.txt"), "-p\n1\n--\npool.example\n");
    // Both output streams into gnt.txt of the log folder.
    EXPECT_EQ(Recorded("stdout.txt"), m_strLogDir + "/gnt.txt\n");
    EXPECT_EQ(Recorded("stderr.txt"), m_strLogDir + "/gnt.txt\n");
    struct stat st;
    // lstat doesn't follow links, so even a dangling link of that name would count as still there.
    EXPECT_NE(lstat((m_strLogDir + "/gnt.txt").c_str(), &st), 0); // removed
    EXPECT_TRUE(Empty(m_strTmp));

    // A negative offset keeps its sign; a stale report file is replaced.
    FILE *pfile = fopen((m_strLogDir + "/gnt.txt").c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    // The old report holds a readable offset and is longer than the new one. If it were read,
    // appended to or only partly overwritten, 999999 seconds or leftover text could get into the
    // answer.
    fputs("2024-03-07 08:09:10.1 (+0000) +999999.0 +/- 0.1 stale 127.0.0.1 s2 no-leap\nand a long tail that must not stay behind the new report\n", pfile);
    fclose(pfile);
    ASSERT_EQ(OsTimeGetNetworkTime(&rec, "behind.example"), OS_STS_SUCCESS);
    // The script answers -7200.75; the fraction is dropped towards zero, which leaves -7200.
    EXPECT_NEAR(OffsetOf(rec), -7200, 2);
    EXPECT_NE(lstat((m_strLogDir + "/gnt.txt").c_str(), &st), 0);
}

TEST_F(NetworkTimeTool, WithoutALogFolderUsesAPrivateTemporaryFolder)
{
    LogCapture log(kAllLevels);
    OsTimeRecord rec = {};
    ASSERT_EQ(OsTimeGetNetworkTime(&rec, "pool.example"), OS_STS_SUCCESS);
    EXPECT_NEAR(OffsetOf(rec), 3600, 2);
    std::string strOut = Recorded("stdout.txt");
    // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
    // folder's name isn't fixed and isn't compared.
    EXPECT_EQ(strOut.rfind(m_strTmp + "/vellum-gnt-", 0), 0u) << strOut;
    EXPECT_NE(strOut.find("/gnt.txt\n"), std::string::npos) << strOut;
    EXPECT_TRUE(Empty(m_strTmp)); // the folder went with the file
}

TEST_F(NetworkTimeTool, Failures)
{
    UseLogDirectory();
    struct Case
    {
        const char *szServer;
        const char *szLog;
    };
    // Two different failures: the first server makes the script exit with 1, the second makes it
    // exit with 0 but print nothing that holds an offset.
    const Case acase[] = {
        {"fail.example", "1 Time failed...<fail.example>"},
        {"garbage.example", "1 Couldn't read results for <garbage.example>"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szServer);
        LogCapture log(kAllLevels);
        OsTimeRecord rec = Rec(2024, 1, 1, 1, 1, 1, 1);
        EXPECT_EQ(OsTimeGetNetworkTime(&rec, c.szServer), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains(c.szLog));
        OsTimeRecord zero = {};
        EXPECT_EQ(memcmp(&rec, &zero, sizeof(rec)), 0);
        EXPECT_TRUE(Empty(m_strLogDir)); // the report file is removed on every path
    }

    // A report file that cannot be removed (a folder with something in it).
    {
        LogCapture log(kAllLevels);
        const std::string strStuck = m_strLogDir + "/gnt.txt";
        ASSERT_EQ(mkdir(strStuck.c_str(), 0700), 0);
        // The inner folder matters: an empty one could still be removed with rmdir, while one with
        // content resists both unlink and rmdir.
        ASSERT_EQ(mkdir((strStuck + "/x").c_str(), 0700), 0);
        OsTimeRecord rec;
        EXPECT_EQ(OsTimeGetNetworkTime(&rec, "pool.example"), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("1 Couldn't remove file"));
        // The inner folder goes first, since rmdir refuses a folder with content. The block after
        // this one expects the log folder to be empty.
        rmdir((strStuck + "/x").c_str());
        rmdir(strStuck.c_str());
    }

    // No tool in PATH at all.
    {
        LogCapture log(kAllLevels);
        // Points at an empty folder, so ntpdig can't be found; the outcome is logged like a tool
        // that exits with an error. TearDown restores the path.
        setenv("PATH", m_strTmp.c_str(), 1);
        OsTimeRecord rec;
        EXPECT_EQ(OsTimeGetNetworkTime(&rec, "pool.example"), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("1 Time failed...<pool.example>"));
        EXPECT_TRUE(Empty(m_strLogDir));
    }
}

TEST_F(NetworkTimeTool, ServerTextIsOneArgumentNeverACommandOrOption)
{
    UseLogDirectory();
    LogCapture log(kAllLevels);
    const std::string strMark = m_tempdir.File("ran");
    // The text begins like an option and holds both a command separator and a command
    // substitution. A shell that interpreted either would create the mark file.
    const std::string strServer = "-l/dev/null; touch " + strMark + " $(touch " + strMark + ")";
    OsTimeRecord rec;
    // Succeeds because the script's default branch answers for a name it doesn't know.
    EXPECT_EQ(OsTimeGetNetworkTime(&rec, strServer.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(Recorded("args.txt"), "-p\n1\n--\n" + strServer + "\n");
    struct stat st;
    EXPECT_NE(stat(strMark.c_str(), &st), 0);
}

TEST(NetworkTime, OffsetFromToolOutput)
{
    struct Case
    {
        const char *szText;
        EOSSTS eossts;
        int64_t i64Offset;
    };
    // Two layouts are read. With "+/-" in the text, the number before it counts, with or without
    // sign and fraction, so 7 is accepted and +1.2.3 is not. Otherwise the text must end, blanks
    // aside, in digits, a '.', a fraction and 's', with a sign or blank in front. Fractions are
    // cut towards zero: -5.5 gives -5 and -0.5 gives 0. The zone in brackets isn't added: the row
    // with (+0100) gives -3.
    const Case acase[] = {
        {"Tracking pool.example [192.0.2.1:123].\r\nCollecting 1 samples.\r\n"
         "The current time is 3/7/2024 8:09:10 AM.\r\n08:09:10, +00.0123456s\r\n",
         OS_STS_SUCCESS, 0},
        {"08:09:10, -05.5000000s", OS_STS_SUCCESS, -5},
        // The SNTP client's report: the offset stands before "+/-".
        {"2024-03-07 08:09:10.123456 (+0000) +12.345678 +/- 0.012345 pool.example 192.0.2.1 s2 no-leap\n", OS_STS_SUCCESS, 12},
        {"ntpdig: a warning\n2024-03-07 09:09:10.1 (+0100) -3.250000 +/- ? pool.example s1 no-leap\n", OS_STS_SUCCESS, -3},
        {"2024-03-07 08:09:10.123456 (+0000) -0.500000 +/- 0.1 h s2 no-leap", OS_STS_SUCCESS, 0},
        {"2024-03-07 08:09:10.123456 (+0000) 7 +/- 0.1 h s2 no-leap", OS_STS_SUCCESS, 7},
        {"2024-03-07 08:09:10.123456 (+0000) +abc +/- 0.1 h s2 no-leap", OS_STS_FAILURE, 0},
        {"2024-03-07 08:09:10.123456 (+0000) +1.2.3 +/- 0.1 h s2 no-leap", OS_STS_FAILURE, 0},
        {" +/- 0.1 h s2 no-leap", OS_STS_FAILURE, 0},
        {"08:09:10, +3600.25s \t\r\n", OS_STS_SUCCESS, 3600},
        {"08:09:10, 12.0s", OS_STS_SUCCESS, 12},
        {"08:09:10, +00.0123456", OS_STS_FAILURE, 0},     // no 's'
        {"08:09:10, +000123456s", OS_STS_FAILURE, 0},     // no '.'
        {"08:09:10,x12.0s", OS_STS_FAILURE, 0},           // no sign or blank before the digits
        {"08:09:10, +.5s", OS_STS_FAILURE, 0},            // no digits
        {"12.0s", OS_STS_FAILURE, 0},                     // nothing before the digits
        {"error: 0x800705B4\r\n", OS_STS_FAILURE, 0},
        {"", OS_STS_FAILURE, 0},
        {"  \r\n", OS_STS_FAILURE, 0},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szText);
        LogCapture log(kAllLevels);
        OsTimeRecord rec = {};
        OsTimeRecord before;
        OsTimeGetUtc(&before, nullptr);
        EXPECT_EQ(OsTimeNetworkTimeFromText(&rec, "pool.example", c.szText), c.eossts);
        OsTimeRecord after;
        OsTimeGetUtc(&after, nullptr);
        if (c.eossts == OS_STS_SUCCESS)
        {
            // Whole seconds of the clock between the two reads, moved by the offset.
            EXPECT_EQ(rec.wMilliseconds, 0);
            // The answer has whole seconds only. If the clock stood at 10.700, the answer for
            // offset 0 would be 10.000 and seem 700 ms too early.
            before.wMilliseconds = 0;
            after.wMilliseconds = 0;
            // Taking the offset away leaves the clock reading itself: for offset -5 the comparison
            // gives -5000, and -5000 + 5000 is 0, or more if a second has passed.
            EXPECT_GE(OsTimeCompare(&rec, &before) - c.i64Offset * 1000, 0);
            EXPECT_LE(OsTimeCompare(&rec, &after) - c.i64Offset * 1000, 0);
            EXPECT_TRUE(log.Contains("4 Network time: "));
        }
        else
        {
            EXPECT_TRUE(log.Contains("1 Couldn't read results for <pool.example>"));
        }
    }
    // The record is checked before the text, so a null record gives OS_STS_BADARG whether or not
    // the text could be read.
    EXPECT_EQ(OsTimeNetworkTimeFromText(nullptr, "pool.example", "+1.0s"), OS_STS_BADARG);
    EXPECT_EQ(OsTimeNetworkTimeFromText(nullptr, "pool.example", nullptr), OS_STS_BADARG);
    OsTimeRecord rec;
    EXPECT_EQ(OsTimeNetworkTimeFromText(&rec, nullptr, nullptr), OS_STS_FAILURE);
}

// Timer tests.
namespace
{
// Written by the timer's thread and read by the test without a lock, hence the atomics. aiWritten
// is a plain array, so it may be read only once that thread has ended.
struct TimerProbe
{
    std::atomic<int> iCalls{0};
    std::atomic<int> iAnswer{0};
    std::atomic<bool> blInCallback{false};
    std::atomic<bool> blEntered{false};
    std::atomic<int> iSleepMs{0};
    std::atomic<int> iTid{0}; // the thread of the last call
    int aiWritten[64] = {};
};

// The thread that made the last call has ended: nothing can call back any more.
bool CallingThreadEnded(const TimerProbe &a_probe)
{
    struct stat st;
    // Linux lists each living thread of the process under /proc/self/task by its kernel id. An id
    // of 0 means no call has been made yet, which must not pass for an ended thread.
    return a_probe.iTid.load() != 0 && stat(("/proc/self/task/" + std::to_string(a_probe.iTid.load())).c_str(), &st) != 0;
}

// The entry flags are set before the sleep and iCalls is raised after the writes, so blEntered
// tells that a call has begun while iCalls counts finished ones. The answer decides what the timer
// does next: 0 keeps it going, 1 ends it.
int32_t Counting(void *a_pvArg)
{
    TimerProbe *p = static_cast<TimerProbe *>(a_pvArg);
    p->blInCallback = true;
    p->blEntered = true;
    // The kernel's thread id is needed here because it names the entry under /proc; the value of
    // pthread_self doesn't.
    p->iTid = (int)syscall(SYS_gettid);
    int iSleep = p->iSleepMs.load();
    if (iSleep > 0)
    {
        OsSleep(iSleep, __FILE__, __LINE__);
    }
    for (int &i : p->aiWritten)
    {
        i++;
    }
    p->iCalls++;
    p->blInCallback = false;
    return p->iAnswer.load();
}

// Differs from Counting so that the refused second start can be seen not to have replaced the
// callback.
int32_t Other(void *)
{
    return 0;
}
} // namespace

TEST(Timer, RefusesBadStartsAndRunsUntilStopped)
{
    LogCapture log(kAllLevels);
    // Declared before the timer and so destroyed after it, which keeps the probe valid for
    // callbacks until the timer's destructor is done.
    TimerProbe probe;
    COsTime timer;
    EXPECT_EQ(timer.TimerStart(0, Counting, &probe), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 we don't timetravel, and we don't do a timer of 0..."));
    EXPECT_EQ(timer.TimerStart(-5, Counting, &probe), OS_STS_FAILURE);
    EXPECT_EQ(timer.TimerStart(10, nullptr, &probe), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("64 a_oscallbackTimer is null"));
    // The state is 1 when stopped and 2 when running. Both are true as a condition, so it has to
    // be compared with the number.
    EXPECT_EQ(timer.TimerIsRunning(), 1);
    EXPECT_EQ(timer.GetCallback(), nullptr);

    ASSERT_EQ(timer.TimerStart(10, Counting, &probe), OS_STS_SUCCESS);
    EXPECT_EQ(timer.TimerIsRunning(), 2);
    EXPECT_EQ(timer.GetCallback(), &Counting);
    EXPECT_EQ(timer.GetCallbackArg(), &probe);
    EXPECT_TRUE(log.Contains("thr>>> starting <Timer>"));
    // Three finished calls show that the timer repeats rather than firing once.
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 3; }));

    // A second start changes nothing.
    EXPECT_EQ(timer.TimerStart(20, Other, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 There's already a timer started on this object..."));
    EXPECT_EQ(timer.GetCallback(), &Counting);
    EXPECT_EQ(timer.GetCallbackArg(), &probe);

    EXPECT_EQ(timer.TimerStop(), OS_STS_SUCCESS);
    // The return of TimerStop isn't taken as the end of the timer: the state is polled until it is
    // 1, and only then are the callback and its argument expected to be cleared.
    ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
    EXPECT_EQ(timer.GetCallback(), nullptr);
    EXPECT_EQ(timer.GetCallbackArg(), nullptr);
    EXPECT_TRUE(log.Contains("4 OsTimerProcStart started..."));
    EXPECT_TRUE(log.Contains("4 OsTimerProcStart running callback..."));
    EXPECT_TRUE(log.Contains("4 OsTimerProcStart exiting..."));
    // Stopped means no call after that: the count stays while its thread ends.
    int iCalls = probe.iCalls.load();
    EXPECT_TRUE(WaitFor([&] { return CallingThreadEnded(probe); }));
    EXPECT_EQ(probe.iCalls.load(), iCalls);
    EXPECT_EQ(timer.TimerStop(), OS_STS_SUCCESS); // stopping a stopped timer is harmless
}

TEST(Timer, CallbackAnsweringOneIsCalledOnceAndTheTimerRestarts)
{
    LogCapture log(kAllLevels);
    TimerProbe probe;
    // Set before the start, because the first call may come 5 ms later and already has to find it.
    probe.iAnswer = 1;
    COsTime timer;
    ASSERT_EQ(timer.TimerStart(5, Counting, &probe), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return timer.TimerIsRunning() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return CallingThreadEnded(probe); }));
    EXPECT_EQ(probe.iCalls.load(), 1);
    EXPECT_TRUE(log.Contains("4 OsTimerProcStart ended by callback..."));
    EXPECT_EQ(timer.GetCallback(), nullptr);

    // The ended timer starts again on the same object.
    probe.iAnswer = 0;
    ASSERT_EQ(timer.TimerStart(5, Counting, &probe), OS_STS_SUCCESS);
    // The timer is still running when the test ends, so its destructor has to stop it before probe
    // and log go away.
    ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 3; }));
}

// Stop, then destroy, while the callback runs: the destructor waits for the
// callback to finish and the thread to end before the object goes away.
TEST(Timer, StopThenDestroyWhileTheCallbackRuns)
{
    LogCapture log(kAllLevels);
    TimerProbe probe;
    probe.iSleepMs = 1500; // longer than the grace a stop gives a thread already on its way out
    COsTime *ptimer = new COsTime;
    ASSERT_EQ(ptimer->TimerStart(5, Counting, &probe), OS_STS_SUCCESS);
    // Waits until the thread is inside the callback, so that the stop arrives during the 1500 ms
    // sleep and not before the first call.
    ASSERT_TRUE(WaitFor([&] { return probe.blEntered.load(); }));
    EXPECT_EQ(ptimer->TimerStop(), OS_STS_SUCCESS);
    delete ptimer;
    EXPECT_FALSE(probe.blInCallback.load());
    // Exactly one: the call under way was allowed to finish and no other followed the stop.
    EXPECT_EQ(probe.iCalls.load(), 1);
    // The array is written after the sleep, so a 1 in its last element shows the callback ran to
    // its end and wasn't cut off.
    EXPECT_EQ(probe.aiWritten[63], 1);
    EXPECT_FALSE(log.Contains("isn't terminating"));
    EXPECT_TRUE(log.Contains("4 OsTimerProcStart exiting..."));
}

TEST(Timer, DestroyWhileRunning)
{
    LogCapture log(kAllLevels);
    TimerProbe probe;
    {
        // The inner block ends without TimerStop, so the destructor alone has to end the timer
        // while probe and log still exist.
        COsTime timer;
        ASSERT_EQ(timer.TimerStart(5, Counting, &probe), OS_STS_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return probe.iCalls.load() >= 1; }));
    }
    // Read after the destructor has returned; any later call would raise the count above this
    // value.
    int iCalls = probe.iCalls.load();
    EXPECT_TRUE(WaitFor([&] { return CallingThreadEnded(probe); }));
    EXPECT_EQ(probe.iCalls.load(), iCalls);
    EXPECT_FALSE(log.Contains("isn't terminating"));
}

TEST_F(NetworkTimeTool, WithoutANameAsksTheServerKeptInTheRegistryStore)
{
    char szStore[512];
    OsCfgRegistryFolder(szStore, sizeof(szStore));
    winreg::Store store(szStore);
    const char *szKey = "SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters";
    // Clears what an earlier run may have left, so that the first query meets a missing key.
    store.DeleteTree("HKEY_LOCAL_MACHINE", "SYSTEM");
    LogCapture log(kAllLevels);
    OsTimeRecord rec = {};
    // An empty name is treated like a null one: both lead to the registry store.
    EXPECT_EQ(OsTimeGetNetworkTime(&rec, ""), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 RegOpenKeyExW failed..."));

    ASSERT_EQ(winreg::OK, store.CreateKey("HKEY_LOCAL_MACHINE", szKey));
    // The key now opens but has no NtpServer value, so the failure moves on from opening the key
    // to reading the value.
    EXPECT_EQ(OsTimeGetNetworkTime(&rec, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 RegQueryValueExW failed..."));

    // The list's first server, as the system keeps it ("name,flags ...").
    const char szList[] = "store.example,0x9 second.example,0x9";
    // sizeof counts the terminator too, as is usual for string values in the registry.
    ASSERT_EQ(winreg::OK, store.SetValue("HKEY_LOCAL_MACHINE", szKey, "NtpServer", winreg::TYPE_SZ, szList, sizeof(szList)));
    ASSERT_EQ(OsTimeGetNetworkTime(&rec, nullptr), OS_STS_SUCCESS);
    // Of the list only the text up to the first comma is used; the flags and the second server
    // don't reach the tool.
    EXPECT_EQ(Recorded("args.txt"), "-p\n1\n--\nstore.example\n");
    EXPECT_NEAR(OffsetOf(rec), 3600, 2);
    // Leaves no key behind, since other tests expect opening it to fail.
    store.DeleteTree("HKEY_LOCAL_MACHINE", "SYSTEM");
}
