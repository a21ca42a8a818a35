// The static-IP poller of a service-mode monitor ("staticipmonitor"): scanners
// set up at a fixed address announce nothing, so every static-IP entry of the
// filters is probed on its lock port and asked through its web API who it is;
// arrivals and departures go to the monitor as the mDNS monitor's do.
//
// COsStaticIpPoller holds one polling session (working copy, socket, JSON
// reader); the thread body runs Begin and then Pass once per period. The
// report function and the lists are given, so that a pass can be driven
// without a thread.
#pragma once

#include <cstdint>

#include "os_cosusb_records.h"

class COsDeviceList;
class COsJson;
class COsMonitor;
class COsSocket;
class COsThread;

typedef void (*OsStaticIpReport)(OsUsbFind *a_posusbfind, void *a_pvArg);

// The poller's fixed waits, milliseconds: the wait before the first pass
// (10,000) and the period while the setup wizard runs (5,000); the web API's
// port (0: the scheme's own). Tests shorten the waits and name the port of a
// simulated scanner; a value of 0 or less restores a wait's default.
struct OsStaticIpWaits
{
    int32_t i32FirstWaitMs;
    int32_t i32SetupPeriodMs;
    int32_t i32WebPort;
};
void OsStaticIpSetWaits(const OsStaticIpWaits *a_posstaticipwaits);
OsStaticIpWaits OsStaticIpGetWaits();

class COsStaticIpPoller
{
public:
    // The filter list is copied at Begin; the cache list is walked for the
    // withdrawals. With a_blRewriteNetList each pass rewrites net.list from
    // the cache list (a monitor without an mDNS monitor).
    COsStaticIpPoller(COsDeviceList *a_posdevicelistFilter, COsDeviceList *a_posdevicelistCache, OsStaticIpReport a_pfnReport, void *a_pvArg,
                      bool a_blRewriteNetList);
    ~COsStaticIpPoller();
    COsStaticIpPoller(const COsStaticIpPoller &) = delete;
    COsStaticIpPoller &operator=(const COsStaticIpPoller &) = delete;

    // 0: polling; 1: disabled (the static-IP filter entries marked present);
    // 2: the resources or the working copy could not be made.
    int32_t Begin();
    // The pause before the next pass, milliseconds.
    int32_t Period();
    // One pass: withdrawals, then every static-IP entry of the working copy.
    void Pass();
    // The thread's life: the first wait, Begin, then a pass per period until
    // the thread is asked to stop (seen before and after every wait).
    void Run(COsThread *a_posthread);
    COsDeviceList *GetWorkingCopy() { return m_posdevicelistWork; }
    // The common TLS level that Begin read, replaced.
    void SetTlsLevel(int32_t a_i32TlsLevel) { m_i32TlsLevel = a_i32TlsLevel; }

    // The scheme of a request: the settings request of every model and the
    // status request of "vpl_m50net" (a_blM50First false), or the first
    // settings request of "vpl_m50net" (true).
    static const char *Scheme(int32_t a_i32TlsLevel, int32_t a_i32Tls, bool a_blM50First);
    // The scanner at a_szAddress: ids and serial number; false when incomplete.
    bool Identify(const OsUsbFind *a_posusbfind, const char *a_szAddress, int32_t *a_pi32Vid, int32_t *a_pi32Pid, char *a_szSerial,
                  uint64_t a_u64SerialSize);

private:
    void Withdraw();
    void Probe(OsUsbFind *a_posusbfind);
    bool Request(const char *a_szScheme, const char *a_szAddress, const char *a_szPath, int32_t a_i32TimeoutMs);
    static int32_t HexId(const char *a_szText);

    COsDeviceList *m_posdevicelistFilter;
    COsDeviceList *m_posdevicelistCache;
    COsDeviceList *m_posdevicelistWork;
    OsStaticIpReport m_pfnReport;
    void *m_pvArg;
    bool m_blRewriteNetList;
    COsSocket *m_possocket;
    COsJson *m_posjson;
    OsUsbFind *m_posusbfindCollection; // 16 records
    int32_t m_i32Probe;
    int32_t m_i32Retries;
    int32_t m_i32RetryTimeout;
    int32_t m_i32StatusTimeout;
    int32_t m_i32TlsLevel;
};

// The thread body behind the monitor's "staticipmonitor" thread.
uint32_t OsMonitorStaticIpPoller(COsMonitor *a_posmonitor, COsThread *a_posthread);

// Sets the monitor's network entries (OsMonitorSetNetwork): the mDNS monitor
// (COsDnsMonitor) and the static-IP poller.
void OsMonitorNetworkLink();
// True when the monitor's mDNS entries are those of OsMonitorNetworkLink, so
// that its mDNS monitor is a COsDnsMonitor.
bool OsMonitorNetworkLinked();
