// The process-wide log.
//
// One COsLog per process, published in g_poslog by the platform start and
// cleared first by its destruction. Any thread may log at any time; a line is
// formatted into a shared buffer under the write lock and appended to the run's
// log file, which is opened and closed for every line. Lines logged from inside
// the log, from a 65th live thread, or before the log file's folder has been
// seen are dropped, never blocked on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "os_cosstring.h"

class COsLogImpl;

// Log levels: each line is of exactly one level.
#define OS_LOG_ERROR 1u
#define OS_LOG_SYNC 2u
#define OS_LOG_INFO 4u
#define OS_LOG_PROTOCOL 8u
#define OS_LOG_LEVEL32 32u
#define OS_LOG_WARNING 64u
#define OS_LOG_BANNER 128u

class COsLog
{
public:
    COsLog(const char *a_szCallerName, const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter);
    ~COsLog();

    void Log(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, ...) __attribute__((format(printf, 5, 6)));
    void LogV(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist);

    uint32_t GetLevel();
    void SetLevel(uint32_t a_u32Mask);
    bool GetMdnsTrace();
    bool GetUsbTrace();
    void SetUsbTrace(bool a_blTrace);
    uint64_t GetDisplayLength();
    void LogMemoryUsage();

    // Re-initialisation with the run's file, mask and filter.
    void Reopen(const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter, char *a_pchStateByte);
    void Flush();
    char *GetPath(char *a_szPath, uint64_t a_u64PathSize);
    // The same copy answering a status: 1 without an object, 3 when it does not fit.
    EOSSTS GetPathStatus(char *a_szPath, uint64_t a_u64PathSize);

    // Rarely used accessors.
    bool GetLevel32();
    bool GetFlushEveryLine();
    bool GetBit100();
    int GetStateByte(bool a_blNormalised);
    void SetStateByte(char a_chState);
    void SetAssertMode(uint32_t a_u32AssertMode);

private:
    COsLogImpl *m_poslogimpl;
};

// Set only by the platform start and stop; read by callers without a lock.
extern COsLog *g_poslog;

// Logging state: 0 writing allowed, 1 suspended, 99 disabled for good.
int32_t OsLogGetState();
int32_t OsLogSetState(int32_t a_i32State);
int OsLogFprintf(FILE *a_pfile, const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)));
// Committed size of the calling thread's stack.
uint64_t OsGetStackCommitted();

// Twins of SStrPrintf and SStrCatf that report to standard error, never to the log.
int LogSStrPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int LogSStrCatf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));

// A tap that sees every line the log writes (level, caller position and the
// message without its prefix). Tests use it to check what a module logged.
typedef void (*OsLogSinkFunction)(uint32_t a_u32Level, const char *a_szFile, int a_iLine, const char *a_szMessage, void *a_pvArg);
void OsLogSetSink(OsLogSinkFunction a_pfnSink, void *a_pvArg);

// The callers' convention: the log must exist, and every level but 1 and 64
// needs a non-zero level mask.
#define OSLOGAT(file, line, level, ...)                                                        \
    do                                                                                         \
    {                                                                                          \
        COsLog *poslog_ = g_poslog;                                                            \
        const uint32_t u32level_ = (uint32_t)(level);                                          \
        if (poslog_ && ((u32level_ == 1) || (u32level_ == 64) || poslog_->GetLevel()))         \
        {                                                                                      \
            poslog_->Log((file), (line), u32level_, __VA_ARGS__);                              \
        }                                                                                      \
    } while (0)
#define OSLOG(level, ...) OSLOGAT(__FILE__, __LINE__, level, __VA_ARGS__)
