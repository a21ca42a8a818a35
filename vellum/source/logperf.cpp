/*
 * Times repeated pieces of work and writes the results to the log. Begin notes the time of day,
 * End adds the span since then to a count, a total and the extremes, and Report turns these into
 * durations, averages or a rate per minute. Timers can be merged or taken out of one another to
 * sum up several of them. Whether anything is timed is one decision shared by all timers, while
 * the figures belong to each object and have no lock.
 */
#include "logperf.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace
{
// 0 undecided, 1 off, 2 on.
std::atomic<int> s_iSwitch{0};
// A day in milliseconds, 86,400,000, by which Span corrects a measurement that runs past midnight.
const int32_t s_i32Day = 24 * 60 * 60 * 1000;

// Copies the global pointer so that the test and the call use the same value. Without a log the
// mask is 0.
uint32_t LogMask()
{
    COsLog *poslog = g_poslog;
    return poslog ? poslog->GetLevel() : 0;
}

// End and Update lines need one of these two bits, whereas Begin writes its line for any mask
// other than 0.
bool EndLinesWanted()
{
    return (LogMask() & 0x801) != 0;
}
} // namespace

CLogPerf::CLogPerf()
{
    m_u32NameWidth = LOGPERF_NAMEWIDTH;
    memset(m_szName, 0, sizeof(m_szName));
    Reset();
}

// Decided on the first call and then kept, so a later change of the setting or of the log level
// counts only after ForgetSwitch. Timing is on when DebugPpm is 1 or the log has a level; with the
// setting alone, figures are gathered even without a log.
bool CLogPerf::IsEnabled()
{
    int iSwitch = s_iSwitch.load();
    if (iSwitch == 0)
    {
        const char *szPpm = g_poscfg ? g_poscfg->GetByName("dsIdentity", "DebugPpm") : "";
        bool blOn = szPpm && strtol(szPpm, nullptr, 0) == 1 && szPpm[0];
        if (!blOn)
        {
            blOn = g_poslog && LogMask() != 0;
        }
        iSwitch = blOn ? 2 : 1;
        s_iSwitch.store(iSwitch);
    }
    return iSwitch == 2;
}

void CLogPerf::ForgetSwitch()
{
    s_iSwitch.store(0);
}

// Runs from 0 to 86,399,999 (23:59:59.999) and starts again at midnight, so two values may only be
// compared through Span.
int32_t CLogPerf::TimeOfDayMs()
{
    OsTimeRecord ostimerecord = {};
    OsTimeGetLocal(&ostimerecord);
    return ((ostimerecord.wHour * 60 + ostimerecord.wMinute) * 60 + ostimerecord.wSecond) * 1000 + ostimerecord.wMilliseconds;
}

int32_t CLogPerf::Span(int32_t a_i32Start, int32_t a_i32End)
{
    int32_t i32Span = a_i32End - a_i32Start;
    // A smaller end means midnight has passed: from 86,399,000 to 1,000 the difference is
    // -86,398,000, and adding a day gives 2,000 ms. Whole days cannot be seen, so a span must be
    // shorter than 24 hours.
    if (i32Span < 0)
    {
        i32Span += s_i32Day;
    }
    return i32Span < 0 ? 0 : i32Span;
}

// Leaves out leading units that are 0: 3,723,004 gives "1h 2m 03.004s", 65,250 gives "1m 05.250s"
// and 850 gives "00.850s". A negative duration is shown as 0.
void CLogPerf::FormatDuration(int32_t a_i32Ms, char *a_szBuffer, uint64_t a_u64Size)
{
    if (!a_szBuffer || a_u64Size == 0)
    {
        return;
    }
    const int32_t i32Ms = a_i32Ms < 0 ? 0 : a_i32Ms;
    const int32_t i32Hours = i32Ms / 3600000;
    const int32_t i32Minutes = (i32Ms % 3600000) / 60000;
    const int32_t i32Seconds = (i32Ms % 60000) / 1000;
    const int32_t i32Milli = i32Ms % 1000;
    if (i32Hours)
    {
        SStrPrintf(a_szBuffer, a_u64Size, "%dh %dm %02d.%03ds", i32Hours, i32Minutes, i32Seconds, i32Milli);
    }
    else if (i32Minutes)
    {
        SStrPrintf(a_szBuffer, a_u64Size, "%dm %02d.%03ds", i32Minutes, i32Seconds, i32Milli);
    }
    else
    {
        SStrPrintf(a_szBuffer, a_u64Size, "%02d.%03ds", i32Seconds, i32Milli);
    }
}

void CLogPerf::SetName(const char *a_szName)
{
    SStrCpy(m_szName, sizeof(m_szName), a_szName ? a_szName : "");
}

void CLogPerf::Reset()
{
    m_u8Running = 0;
    m_i32Start = 0;
    m_i32End = 0;
    m_i32Maximum = 0;
    m_i32Total = 0;
    m_i32Count = 0;
    // The largest int32_t, so that the first span measured is smaller and becomes the minimum. The
    // name and its width survive a reset.
    m_i32Minimum = 2147483647;
}

// A sequence of -1 means no number and a null text means no text, which makes the four forms
// below. The timing brings its own leading ": ". File and line are those the caller passes in.
void CLogPerf::WriteLine(const char *a_szLabel, int32_t a_i32Sequence, const char *a_szTiming, const char *a_szText, const char *a_szFile, int a_iLine) const
{
    COsLog *poslog = g_poslog;
    if (!poslog)
    {
        return;
    }
    const int iWidth = (int)m_u32NameWidth;
    const char *szLabel = a_szLabel ? a_szLabel : "";
    const char *szTiming = a_szTiming ? a_szTiming : "";
    if (a_i32Sequence == -1 && !a_szText)
    {
        OSLOGAT(a_szFile, a_iLine, 128, "--- %-*s - %s%s", iWidth, m_szName, szLabel, szTiming);
    }
    else if (!a_szText)
    {
        OSLOGAT(a_szFile, a_iLine, 128, "--- %-*s - %s (%d)%s", iWidth, m_szName, szLabel, a_i32Sequence, szTiming);
    }
    else if (a_i32Sequence == -1)
    {
        OSLOGAT(a_szFile, a_iLine, 128, "--- %-*s - %s%s <%s>", iWidth, m_szName, szLabel, szTiming, a_szText);
    }
    else
    {
        OSLOGAT(a_szFile, a_iLine, 128, "--- %-*s - %s (%d)%s <%s>", iWidth, m_szName, szLabel, a_i32Sequence, szTiming, a_szText);
    }
}

void CLogPerf::Begin(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine)
{
    if (!IsEnabled())
    {
        return;
    }
    m_u8Running = 1;
    // Taken before the line is written, so the cost of writing it is part of the span.
    m_i32Start = TimeOfDayMs();
    if (LogMask() != 0)
    {
        WriteLine("begin", a_i32Sequence, "", a_szText, a_szFile, a_iLine);
    }
}

void CLogPerf::End(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine)
{
    if (!IsEnabled())
    {
        return;
    }
    m_u8Running = 0;
    // Taken before anything is formatted or logged, so the end line costs the span nothing. End
    // relies on the start that Begin stored; the calls belong in pairs.
    m_i32End = TimeOfDayMs();
    const int32_t i32Span = Span(m_i32Start, m_i32End);
    if (i32Span > m_i32Maximum)
    {
        m_i32Maximum = i32Span;
    }
    if (i32Span < m_i32Minimum)
    {
        m_i32Minimum = i32Span;
    }
    m_i32Count++;
    m_i32Total += i32Span;
    if (EndLinesWanted())
    {
        char szDuration[64];
        char szTiming[80];
        FormatDuration(i32Span, szDuration, sizeof(szDuration));
        SStrPrintf(szTiming, sizeof(szTiming), ": %s", szDuration);
        WriteLine("end", a_i32Sequence, szTiming, a_szText, a_szFile, a_iLine);
    }
}

void CLogPerf::Update(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine)
{
    if (!IsEnabled())
    {
        return;
    }
    m_i32End = TimeOfDayMs();
    // Replaces the total by the time since Begin where End would add to it. The count, the
    // extremes and the running mark stay as they are.
    m_i32Total = Span(m_i32Start, m_i32End);
    if (EndLinesWanted())
    {
        char szDuration[64];
        char szTiming[80];
        FormatDuration(m_i32Total, szDuration, sizeof(szDuration));
        SStrPrintf(szTiming, sizeof(szTiming), ": %s", szDuration);
        WriteLine("upd", a_i32Sequence, szTiming, a_szText, a_szFile, a_iLine);
    }
}

void CLogPerf::Report(const char *a_szLabel, int32_t a_i32Sequence, const char *a_szText, int32_t a_i32Kind, const char *a_szFile, int a_iLine)
{
    if (!g_poslog)
    {
        return;
    }
    char szTiming[256] = {};
    char szA[64];
    char szB[64];
    char szC[64];
    char szD[64];
    // Kind 1 is the last finished span, 2 the time since Begin up to now, 3 the total with its
    // average, 4 a rate, and 5 a rate with the extremes. Another kind writes the label without a
    // timing.
    switch (a_i32Kind)
    {
    case 1:
        FormatDuration(Span(m_i32Start, m_i32End), szA, sizeof(szA));
        SStrPrintf(szTiming, sizeof(szTiming), ": %s", szA);
        break;
    case 2:
        FormatDuration(Span(m_i32Start, TimeOfDayMs()), szA, sizeof(szA));
        SStrPrintf(szTiming, sizeof(szTiming), ": %s", szA);
        break;
    case 3:
        FormatDuration(m_i32Total, szA, sizeof(szA));
        if (m_i32Count >= 2)
        {
            FormatDuration(m_i32Total / m_i32Count, szB, sizeof(szB));
            SStrPrintf(szTiming, sizeof(szTiming), ": %s [%d - a:%s]", szA, m_i32Count, szB);
        }
        else
        {
            SStrPrintf(szTiming, sizeof(szTiming), ": %s", szA);
        }
        break;
    case 4:
    case 5:
    {
        // A rate over no time at all counts as 0 rather than dividing by zero.
        float fRate = 0.0f;
        if (m_i32Count >= 1 && m_i32Total > 0)
        {
            // Items per minute: 20 spans with a total of 30,000 ms average 1.5 seconds, and 60 /
            // 1.5 gives 40.
            fRate = (float)(60.0 / ((double)m_i32Total / m_i32Count / 1000.0));
        }
        FormatDuration(m_i32Total, szA, sizeof(szA));
        // With fewer than two spans an average would only repeat the total, so it is left out.
        if (m_i32Count < 2)
        {
            SStrPrintf(szTiming, sizeof(szTiming), ": %6.2f [t:%s]", fRate, szA);
        }
        else
        {
            FormatDuration(m_i32Total / m_i32Count, szB, sizeof(szB));
            if (a_i32Kind == 4)
            {
                SStrPrintf(szTiming, sizeof(szTiming), ": %6.2f [t:%s, %d - a:%s]", fRate, szA, m_i32Count, szB);
            }
            else
            {
                // The starting value of Reset means no span was measured; it is shown as 0 and not
                // as 596 hours.
                FormatDuration(m_i32Minimum == 2147483647 ? 0 : m_i32Minimum, szC, sizeof(szC));
                FormatDuration(m_i32Maximum, szD, sizeof(szD));
                SStrPrintf(szTiming, sizeof(szTiming), ": %6.2f [t:%s, %d - a:%s, %s, %s]", fRate, szA, m_i32Count, szB, szC, szD);
            }
        }
        break;
    }
    default:
        break;
    }
    WriteLine(a_szLabel, a_i32Sequence, szTiming, a_szText, a_szFile, a_iLine);
}

// Takes over the figures only; this timer keeps its own name and width.
void CLogPerf::CopyValues(const CLogPerf &a_logperf)
{
    m_u8Running = a_logperf.m_u8Running;
    m_i32Start = a_logperf.m_i32Start;
    m_i32End = a_logperf.m_i32End;
    m_i32Minimum = a_logperf.m_i32Minimum;
    m_i32Maximum = a_logperf.m_i32Maximum;
    m_i32Total = a_logperf.m_i32Total;
    m_i32Count = a_logperf.m_i32Count;
}

// Merging a timer that was just reset changes nothing: its maximum of 0 and its huge minimum never
// win, and its total and count are 0.
void CLogPerf::AddValues(const CLogPerf &a_logperf)
{
    if (a_logperf.m_i32Maximum > m_i32Maximum)
    {
        m_i32Maximum = a_logperf.m_i32Maximum;
    }
    if (a_logperf.m_i32Minimum < m_i32Minimum)
    {
        m_i32Minimum = a_logperf.m_i32Minimum;
    }
    m_i32Total += a_logperf.m_i32Total;
    m_i32Count += a_logperf.m_i32Count;
}

// Only the total and the count go down. Extremes cannot be taken back out of a merged pair, so
// they widen here just as in AddValues.
void CLogPerf::SubtractValues(const CLogPerf &a_logperf)
{
    if (a_logperf.m_i32Maximum > m_i32Maximum)
    {
        m_i32Maximum = a_logperf.m_i32Maximum;
    }
    if (a_logperf.m_i32Minimum < m_i32Minimum)
    {
        m_i32Minimum = a_logperf.m_i32Minimum;
    }
    m_i32Total -= a_logperf.m_i32Total;
    m_i32Count -= a_logperf.m_i32Count;
    // Taking out more than was put in ends at 0, so Report never gets a negative total or count
    // from here.
    if (m_i32Total < 0)
    {
        m_i32Total = 0;
    }
    if (m_i32Count < 0)
    {
        m_i32Count = 0;
    }
}
