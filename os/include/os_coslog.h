// The process-wide log.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "os_cosstring.h"

class COsLogImpl;

class COsLog
{
public:
    COsLog(const char *a_szCallerName, const char *a_szLogPath, uint32_t a_u32Mask, const char *a_szFilter);
    ~COsLog();

    void Log(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, ...) __attribute__((format(printf, 5, 6)));
    void LogV(const char *a_szFile, int a_iLine, uint32_t a_u32Level, const char *a_szFormat, va_list a_valist);
    uint32_t GetLevel();
    void SetLevel(uint32_t a_u32Mask);

private:
    COsLogImpl *m_poslogimpl;
};

// Set only by the platform start and stop; read by callers without a lock.
extern COsLog *g_poslog;

// Logging state: 0 writing allowed, 1 suspended, 99 disabled for good.
int32_t OsLogGetState();
int32_t OsLogSetState(int32_t a_i32State);
int OsLogFprintf(FILE *a_pfile, const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)));

// A sink that sees every line the log writes: the level and the formatted message.
// Tests use it to check what a module logged.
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
