// The device monitor's members and the helpers its source files share.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_coscfg.h"
#include "os_cosmonitor.h"

class COsUsbPnpList;
class COsUsbNewPnpList;

class COsMonitorImpl
{
public:
    COsUsbMonitor *posusbmonitor = nullptr;
    COsThread *posthreadStaticIp = nullptr;
    std::atomic<int32_t> lPollerStarted{0};
    void *posdnsmonitor = nullptr; // the mDNS monitor stands behind its interface
    // Set by MonitorStop: a stopped mDNS monitor has freed what it runs on, so
    // the next start makes a new one.
    std::atomic<uint8_t> bDnsStopped{0};
    COsDeviceList *posdevicelistFilter = nullptr;
    COsDeviceList *posdevicelistInstalled = nullptr;
    COsDnsResolver *posdnsresolver = nullptr;
    COsDeviceList *posdevicelistCache = nullptr;
    void *poswebapi = nullptr;
    OsSpinLock lockCallback = 0;
    std::atomic<uint8_t> bClosing{0};
    char szFiltersFolder[512] = "";
    char szFiltersFolderLegacy[512] = "";
    char aszFamily[OS_MONITOR_FAMILIES][OS_MONITOR_FAMILYSIZE] = {};
    OsSpinLock lockFamily = 0;
    int32_t eosmonitormode = 0;
    char szClientName[64] = "";
    OsMonitorCallback pfnCallback = nullptr;
    void *pvCallbackArg = nullptr;
    uint8_t bLaunch = 0;
    OsMonitorConnectionCallback pfnConnection = nullptr;
    void *pvConnectionContext = nullptr;
    void *pvDevice = nullptr;
    COsUsbPnpList *posusbpnplist = nullptr;
    COsUsbNewPnpList *posusbnewpnplist = nullptr;
    COsFile *posfileEvents = nullptr;
    uint8_t bNewPnp = 0;
    COsMonitorCacheMgr *posmonitorcachemgr = nullptr;
    // The user state: written by MonitorUserChanged, read by watcher threads.
    // The count of changes tells a cache being made whether one came meanwhile.
    OsSpinLock lockUser = 0;
    char szLoggedOn[16] = "";
    char szSessionId[16] = "";
    char szUserName[256] = "";
    uint64_t u64UserChanges = 0;
    char *pszLastFilter = nullptr;
    char szFilterText[OS_MONITOR_FILTERTEXTSIZE] = "";
    COsMonitorOnline *posmonitoronline = nullptr;
    std::atomic<uint8_t> bNotOwner{0};
    std::atomic<uint8_t> bMonitoringSent{0};
    std::atomic<uint8_t> bUnregisterSent{0};
    int32_t eosmonitormask = 0;
    // The events-folder watcher's record of files already acted on.
    OsSpinLock lockEventsSeen = 0;
    struct EventsSeen
    {
        char szName[128];
        uint16_t u16Checksum;
        int64_t tModified;
    } aeventsseen[32] = {};
};

// Small helpers of the monitor's source files.
namespace osmonitor
{
const char *CfgGet(uint32_t a_u32Tag);
int32_t CfgNumber(uint32_t a_u32Tag, int32_t a_i32WithoutStore);
// The user state copied out under its lock (with the count of its changes, when asked).
void UserGet(COsMonitorImpl *a_pimpl, char *a_szLoggedOn, char *a_szSessionId, char *a_szUserName, uint64_t *a_pu64Changes = nullptr);
// The inner text of the first device element of a document.
bool DeviceInner(const char *a_szDocument, char *a_szInner, uint64_t a_u64Size);
// The wire of a device document: 1, 2, 4, 16 from its wire elements, 0 when none.
int32_t DocumentWire(const char *a_szDocument);
// Lower-case copy.
void Lower(char *a_sz);
// The current time in seconds since 1970 (UTC).
int64_t NowSeconds();
// A file's modification time in seconds since 1970, 0 when it cannot be read.
int64_t FileTime(const char *a_szPath);
// "<lists folder>/<name>", the folder made when asked.
bool ListsPath(char *a_szPath, uint64_t a_u64Size, const char *a_szName, bool a_blCreate);
// "<shared filters folder>/<name>".
bool FiltersPath(char *a_szPath, uint64_t a_u64Size, const char *a_szName, bool a_blCreate);
// Counts of the waits, scaled for FilterSet.
int32_t Scaled(int32_t a_i32Ms);
// The network discovery's entries as set now.
OsMonitorNetworkHooks Hooks();
} // namespace osmonitor
