// The mDNS monitor: finds network scanners that announce a DNS-SD service
// (the device monitor asks for "_scanner._tcp.local") on the computer's
// links, keeps them in its device list, reports each arrival and departure
// to its owner and keeps "net.list" in step.
//
// With ForceUseDnsSd (neither 0 nor 2) a browse tool run as a child takes
// the querier's place: avahi-browse, or the DNS-SD tool that VPL_DNSSDTOOL names.
//
// The querier ("dnsmonitor") sends its own queries and reads the replies on
// the per-address sockets of COsDnsNics; "dnssurpriseremovalmonitor" asks
// again at growing intervals so that silent devices are noticed. A device
// silent for more than 130 seconds (mDNS clock, OsDnsNow) goes at the next
// message of the monitored service; a goodbye (TTL 0) or the loss of its
// interface removes it at once.
#pragma once

#include <cstdint>
#include <string>

#include "os_cosmdns.h"
#include "os_cosmdns_cache.h"
#include "os_cosmdns_nics.h"
#include "os_cosstring.h"

class COsDeviceList;
class COsThread;
struct OsDnsMonitorData;

// The wait of one read of a DNS-SD lookup child's answer, 100 ms; tests
// lengthen it. 0 or less restores the default.
void OsDnsSetLookupReadWait(int32_t a_i32Ms);

class COsDnsMonitor
{
public:
    // The installed models' devices and the filter list are borrowed.
    COsDnsMonitor(COsDeviceList *a_posdevicelistInstalled, COsDeviceList *a_posdevicelistFilter);
    ~COsDnsMonitor();
    COsDnsMonitor(const COsDnsMonitor &) = delete;
    COsDnsMonitor &operator=(const COsDnsMonitor &) = delete;

    // Service names, comma separated (8 at most, 31 characters each). The
    // callback runs on the monitor's threads with the device list locked: it
    // must not use this monitor's device list.
    bool MonitorStart(const char *a_szServiceNames, OsDnsDeviceFunction a_pfnCallback, void *a_pvArg);
    void MonitorStop();
    // A copy of the device list, or null when it is empty; the caller deletes it.
    COsDeviceList *CacheGetSnapshot();
    void Dump();
    void DumpAndUpdate(bool a_blRewrite);
    // Flags: 2 the unicast-response form, 1 the multicast form (in that
    // order); a_i32Count messages of each, a_i32DelayMs apart. 0, 1 for an
    // empty service table, 7 when a send failed ("lost a socket").
    EOSSTS MonitorServiceQuery(int32_t a_i32Flags, int32_t a_i32Count, int32_t a_i32DelayMs);
    bool UseDnsSd();
    bool ServiceAdd(const char *a_szName);
    void ServiceClear();

    // Pass-throughs to the interface list; nothing without one.
    char *NicsGet();
    bool NicsRevert(const char *a_szPath, const char *a_szRequest);
    bool NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread);
    bool NicsSet(const char *a_szPath, const char *a_szRequest);

    // A dropped interface: its devices go.
    void AdapterCallback(const OsSocketInfo *a_possocketinfo);

    // The interface list while the monitor runs (tests and the owner's requests).
    COsDnsNics *GetNics();

private:
    static uint32_t MonitorThread(COsThread *a_posthread);
    static uint32_t SurpriseThread(COsThread *a_posthread);
    void Probe();
    void SurpriseRemoval(COsThread *a_posthread);
    void SeedStatic();
    void RewriteNetList();
    void LogRecordResources(const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                            const OsDnsServiceTable *a_posdnsservicetable);
    // Rebuilds the interface list (and queries on a change); -1, or the ms to
    // wait before asking again when a rebuild came too recently.
    int32_t Rebuild(bool a_blGate);
    // The DNS-SD child engine.
    void PopenData();
    static uint32_t ReaderThread(COsThread *a_posthread);
    void PopenDataReader(COsThread *a_posthread);
    void PopenDataLinux(const char *a_szLine);
    void PopenDataWindows(const char *a_szLine, COsThread *a_posthreadChild);
    void PopenDataDevice(OsUsbFind *a_posusbfind, int32_t a_lIndex, bool a_blRebuild);
    void PopenDataRemove(const std::string &a_strMdnsName, int32_t a_lIndex);

    OsDnsMonitorData *m_pdata;
};
