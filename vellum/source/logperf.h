// The pipeline's timer: spans of a batch, of a stage and of one image, and
// their lines at the banner and timing level.
#pragma once

#include <cstdint>

#define LOGPERF_NAMEWIDTH 14

class CLogPerf
{
public:
    CLogPerf();
    CLogPerf(const CLogPerf &) = default;
    CLogPerf &operator=(const CLogPerf &) = default;

    // The timing switch, decided at the first call and kept for the run.
    static bool IsEnabled();
    // Forgets the kept switch so that the next call decides again (tests).
    static void ForgetSwitch();
    // Local time of day in milliseconds.
    static int32_t TimeOfDayMs();
    // A span between two times of day; a span that crosses midnight counts on
    // into the next day instead of going negative.
    static int32_t Span(int32_t a_i32Start, int32_t a_i32End);
    static void FormatDuration(int32_t a_i32Ms, char *a_szBuffer, uint64_t a_u64Size);

    void SetName(const char *a_szName);
    const char *GetName() const { return m_szName; }
    void Reset();
    void Begin(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine);
    void End(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine);
    void Update(int32_t a_i32Sequence, const char *a_szText, const char *a_szFile, int a_iLine);
    void Report(const char *a_szLabel, int32_t a_i32Sequence, const char *a_szText, int32_t a_i32Kind, const char *a_szFile, int a_iLine);
    // All values but the name and its width.
    void CopyValues(const CLogPerf &a_logperf);
    // Larger maximum, smaller minimum, totals and counts added.
    void AddValues(const CLogPerf &a_logperf);
    // Larger maximum, smaller minimum, totals and counts taken out.
    void SubtractValues(const CLogPerf &a_logperf);
    void SetCount(int32_t a_i32Count) { m_i32Count = a_i32Count; }
    // The summary line written without a timer of its own.
    void WriteLine(const char *a_szLabel, int32_t a_i32Sequence, const char *a_szTiming, const char *a_szText, const char *a_szFile, int a_iLine) const;

    uint32_t m_u32NameWidth;
    char m_szName[16];
    uint8_t m_u8Running;
    int32_t m_i32Start;
    int32_t m_i32End;
    int32_t m_i32Minimum;
    int32_t m_i32Maximum;
    int32_t m_i32Total;
    int32_t m_i32Count;
};

#define LOGPERF_WHERE __FILE__, __LINE__
