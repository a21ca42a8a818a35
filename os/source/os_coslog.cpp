// The process-wide log. For now the log formats each line and hands it to the
// sink a test installed; it writes no file yet.
#include "os_coslog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Formats each log call into a stack buffer and hands the text to one installed callback. A line
// gets through when the state is 0, a sink is set and the calling thread is not already inside the
// sink. State, sink and sink argument are process-wide atomics shared by all COsLog objects; the
// mask belongs to each object and is stored for GetLevel, not tested in LogV.
COsLog *g_poslog = nullptr;

namespace
{
std::atomic<int32_t> s_i32State{0};
std::atomic<OsLogSinkFunction> s_pfnSink{nullptr};
std::atomic<void *> s_pvSinkArg{nullptr};
// Set while this thread runs the sink, so a sink that logs returns at once from LogV instead of
// recursing. Other threads keep logging meanwhile.
thread_local bool s_blInLog = false;
} // namespace

class COsLogImpl
{
public:
    uint32_t m_u32Mask = 0;
};

COsLog::COsLog(const char *, const char *, uint32_t a_u32Mask, const char *)
{
    m_poslogimpl = new COsLogImpl;
    m_poslogimpl->m_u32Mask = a_u32Mask;
}

COsLog::~COsLog()
{
    delete m_poslogimpl;
    m_poslogimpl = nullptr;
}

void COsLog::Log(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    LogV(a_szFile, a_iLine, a_u32Level, a_szFormat, valist);
    va_end(valist);
}

void COsLog::LogV(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist)
{
    if (!m_poslogimpl || !a_szFormat || s_i32State.load() != 0 || s_blInLog)
    {
        return;
    }
    OsLogSinkFunction pfnSink = s_pfnSink.load();
    if (!pfnSink)
    {
        return;
    }
    // Formatting and the sink may change errno; the caller gets back the value it had before the
    // log line.
    int iErrno = errno;
    s_blInLog = true;
    char szMessage[4096];
    // Longer text is cut to 4095 characters and still terminated.
    vsnprintf(szMessage, sizeof(szMessage), a_szFormat, a_valist);
    pfnSink(a_u32Level, a_szFile, a_iLine, szMessage, s_pvSinkArg.load());
    s_blInLog = false;
    errno = iErrno;
}

uint32_t COsLog::GetLevel()
{
    return m_poslogimpl ? m_poslogimpl->m_u32Mask : 0;
}

void COsLog::SetLevel(uint32_t a_u32Mask)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_u32Mask = a_u32Mask;
    }
}

int32_t OsLogGetState()
{
    return s_i32State.load();
}

int32_t OsLogSetState(int32_t a_i32State)
{
    int32_t i32Old = s_i32State.load();
    // State 99 is final: the loop ends without storing. A failed exchange reloads i32Old, so a 99
    // set meanwhile by another thread is respected too.
    while (i32Old != 99 && !s_i32State.compare_exchange_weak(i32Old, a_i32State))
    {
    }
    return i32Old;
}

int OsLogFprintf(FILE *a_pfile, const char *a_szFormat, ...)
{
    if (!a_pfile || !a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iResult = vfprintf(a_pfile, a_szFormat, valist);
    va_end(valist);
    return iResult;
}

void OsLogSetSink(OsLogSinkFunction a_pfnSink, void *a_pvArg)
{
    // The argument goes first, so a thread that loads the new function finds its argument in
    // place.
    s_pvSinkArg.store(a_pvArg);
    s_pfnSink.store(a_pfnSink);
}
