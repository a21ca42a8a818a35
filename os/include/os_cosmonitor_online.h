// The scanner service's online marker: the service holds byte 0 of the file
// "online" in its "lists" folder locked while its monitor runs; clients ask
// whether the service process runs, whether the file exists, and whether
// someone else holds its lock. A file without a lock is the leftover of a
// service that ended without cleaning up.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_cosfile.h"

#define OS_MONITORMODE_SNAPSHOT 1
#define OS_MONITORMODE_SERVICE 2
#define OS_MONITORMODE_CLIENT 3
#define OS_MONITORMODE_CLIENTNOCALLBACK 4

class COsMonitorOnline
{
public:
    explicit COsMonitorOnline(int32_t a_i32Mode);
    ~COsMonitorOnline();
    COsMonitorOnline(const COsMonitorOnline &) = delete;
    COsMonitorOnline &operator=(const COsMonitorOnline &) = delete;

    // Service mode only: takes the marker; the outcome goes to the log.
    void SetOnline();
    bool IsOnline();
    void SetOffline();
    // Ends the waits of IsOnline at their next step.
    void Cancel() { m_bCancel.store(true); }
    int32_t GetMode() const { return m_i32Mode; }
    const char *GetPath() const { return m_szPath; }

    // Each of the three waits of IsOnline tests every 100 ms up to this limit
    // (5,000 ms); tests shorten it. 0 or less restores the default.
    static void SetWaitLimit(int32_t a_i32Ms);

private:
    // Tests every 100 ms until the test holds, the limit passes or the wait is cancelled.
    template <class F>
    bool WaitUntil(F a_fnTest);

    int32_t m_i32Mode;
    bool m_bInService;
    char m_szPath[OS_PATH_SIZE];
    COsFile *m_posfile;
    std::atomic<bool> m_bCancel;
};
