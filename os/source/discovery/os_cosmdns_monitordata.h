// The data block of the mDNS monitor, shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "os_cosmdns_monitor.h"

class COsDnsResolver;
class COsLnk;

struct OsDnsMonitorData
{
    COsDnsNics *posdnsnics = nullptr;
    COsDnsResolver *posdnsresolver = nullptr;
    COsDnsRecordMgr *posdnsrecordmgr = nullptr;
    COsThread *posthreadMonitor = nullptr;
    std::atomic<int32_t> i32MonitorStarted{0};
    COsThread *posthreadSurprise = nullptr;
    std::atomic<int32_t> i32SurpriseStarted{0};
    // Queries are built on several threads while the owner may change the table.
    std::mutex mutexServices;
    OsDnsServiceTable osdnsservicetable = {};
    // The capture table (256 records of 66 KiB), used by "dnsmonitor" only.
    OsDnsCaptureTable *posdnscapturetable = nullptr;
    OsDnsDeviceFunction pfnCallback = nullptr;
    void *pvArg = nullptr;
    COsDeviceList *posdevicelist = nullptr;
    COsDeviceList *posdevicelistInstalled = nullptr;
    COsDeviceList *posdevicelistFilter = nullptr;
    bool blUseDnsSd = false;
    // "dnsmonitor" only: the time of the last rebuild (INT64_MIN none yet),
    // and the last adapter seen per interface, for the announcement.
    int64_t tLastRebuild = INT64_MIN;
    std::map<int32_t, OsDnsAdapter> mapAdapter;
    // The DNS-SD child engine: the browse child, its output queue (one line an
    // item) and the reader thread "popendata"; the tool and its line form.
    COsThread *posthreadBrowse = nullptr;
    COsLnk *poslnkOutput = nullptr;
    COsThread *posthreadReader = nullptr;
    char szTool[512] = {};
    bool blWindowsForm = false;
};

