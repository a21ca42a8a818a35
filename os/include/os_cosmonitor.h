// The device monitor: one class for both sides of the scanner service.
//
// In service mode (2) it watches USB scanners (and, behind their interfaces,
// network scanners), admits those a model's filter asks for, keeps a cache per
// device with a button session through the model's driver library, and
// publishes list files and button events. Its clients (modes 3 and 4) follow
// the service through those files and get callback documents; a snapshot
// client (mode 1) reads the service's list files on demand.
//
// Locks, in the only order they may be taken: the monitor's callback lock,
// then the cache list, then the cache manager's list, then a cache's own
// locks (its clean-up lock before its initialisation lock: a clean-up waits
// for a running initialisation before it frees the driver library, and a
// user change sends its task under the initialisation lock). No list lock is held across a wait: a walk that must wait copies the
// caches it needs (pinning them, so that none is freed under it), releases the
// list and then waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cosmonitor_online.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_records.h"

#define OS_MONITORMASK_USB 1
#define OS_MONITORMASK_MDNS 2
#define OS_MONITORMASK_STATICIP 4
#define OS_MONITORMASK_FORCE 8

// Callback documents are framed into this many bytes (4,095 characters).
#define OS_MONITOR_DOCUMENTSIZE 4096
#define OS_MONITOR_FAMILIES 128
#define OS_MONITOR_FAMILYSIZE 64
#define OS_MONITOR_FILTERTEXTSIZE 8192
#define OS_MONITORCACHE_DOCUMENTSIZE 65536

class COsMonitor;
class COsMonitorCache;
class COsMonitorCacheMgr;
class COsMonitorImpl;
class COsUsbMonitor;
class COsUsbNewPnpList;
class COsUsbPnpList;
class COsDnsResolver;

// The client callback: the document and the registered argument.
typedef int32_t (*OsMonitorCallback)(const char *a_szDocument, void *a_pvArg);
// The connection-change callback of the new pnp-list client: the record
// (OsUsbCallbackData) and the registered context.
typedef int32_t (*OsMonitorConnectionCallback)(OsUsbCallbackData *a_posusbcallbackdata, void *a_pvContext);
// A watcher's report of one device (found record, the monitor).
typedef void (*OsMonitorFindCallback)(OsUsbFind *a_posusbfind, void *a_pvArg);

// The connection callback's record (OsUsbCallbackData, kind
// OS_USBCALLBACK_CONNECTIONCHANGED) is the device object's: os_cosusb_records.h.

// The fixed waits of the monitor, in milliseconds. The defaults are the
// system's; tests shorten them (a value of 0 or less restores the default).
struct OsMonitorWaits
{
    int32_t i32StopPause;          // MonitorStop of a service, 100
    int32_t i32ClosingPause;       // the destructor while a callback runs, 1,000
    int32_t i32FilterSetPoll;      // FilterSet's file polls, 500
    int32_t i32FilterSetScale;     // FilterSet's limits in percent, 100
    int32_t i32TaskBusyDelay;      // a busy driver reply, 1,000
    int32_t i32CleanupLock;        // the clean-up lock's wait, 60,000
    int32_t i32ReconnectWatch;     // the reconnection thread's watch, 10,000
    int32_t i32AlreadyLoaded;      // one wait while a library is loaded elsewhere, 1,000
    int32_t i32ReconnectionStop;   // the reconnection thread's stop limit, 70,000
    int32_t i32UsbStopLimit;       // the USB watcher's stop limit, 10,000
    int32_t i32DeviceNodeBudget;   // the wait for a device node, 15,000
    int32_t i32IwgetidRead;        // iwgetid's line, 100
    int32_t i32NoPanelDelay;       // the reconnection thread's look for a panel file, 10,000
};
void OsMonitorSetWaits(const OsMonitorWaits *a_posmonitorwaits);
OsMonitorWaits OsMonitorGetWaits();
// The monitor's wall clock (seconds since 1970), which the button events'
// time window compares with the process start; null restores the system's.
void OsMonitorSetClock(int64_t (*a_pfnNow)());

// The process-wide words of the monitor.
int32_t OsMonitorGetMaskWord();
bool OsMonitorGetConsoleTrace();

// Escapes for the texts put into documents and lines: XML text (&, <, >, ", '),
// CDATA content (a "]]>" split across two sections) and JSON string content.
// False, with the target emptied, when it does not fit.
bool OsMonitorEscapeXml(char *a_szTarget, uint64_t a_u64Size, const char *a_szText);
bool OsMonitorEscapeCdata(char *a_szTarget, uint64_t a_u64Size, const char *a_szText);
bool OsMonitorEscapeJson(char *a_szTarget, uint64_t a_u64Size, const char *a_szText);

// A program named by a shared file may be started only when that file and
// the program belong to the service's user or root and no one else may write
// them. The reason goes to the log.
bool OsMonitorTrustedFile(const char *a_szPath);

// The filters folder of the scanner service (made when asked), and pcid.txt in it.
bool OsMonitorFiltersFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate);
bool OsUsbGetPcidPath(char *a_szPath, uint64_t a_u64Size);

// True when an installed model's device library uses the scanner service and
// lists a network wire.
bool OsUsbIsNetworkModelInstalled();

// What the monitor needs of the scanner web API; the web API module fills the
// table when it is linked in (OsMonitorSetWebApi), else the calls that need it
// report failure. Texts returned are freed by the caller with OsMemFree.
struct OsMonitorWebApi
{
    // The status JSON into the two fields the monitor reads; false when it does not parse.
    bool (*pfnParseSystemStatus)(const char *a_szStatus, char *a_szSerialNum, uint64_t a_u64SerialNum, char *a_szUserMode, uint64_t a_u64UserMode);
    // A devicelist text of the scanner the status describes (with the host), or null.
    // A second status text, when given, is read into the same record after the
    // first (the status answer that supplies what the settings left out).
    char *(*pfnCreateDeviceList)(const char *a_szStatus, const char *a_szStatusMore, COsDeviceList *a_posdevicelistInstalled, const char *a_szHost);
    // Writes a model's .filter from its configuration; false on failure.
    bool (*pfnPrimeFilterFile)(const char *a_szFilterPath, const char *a_szConfig);
};
void OsMonitorSetWebApi(const OsMonitorWebApi *a_posmonitorwebapi);
// The table in use: entries not linked in answer failure (logged).
OsMonitorWebApi OsMonitorGetWebApi();

// The network discovery of a service-mode monitor (the mDNS monitor and the
// static-IP poller) stands behind these entries; a program that links the
// network discovery in sets them. Without them a mask that asks for those
// wires makes the start fail.
struct OsMonitorNetworkHooks
{
    void *(*pfnDnsCreate)(COsDeviceList *a_posdevicelistInstalled, COsDeviceList *a_posdevicelistFilter);
    int32_t (*pfnDnsStart)(void *a_pvDnsMonitor, const char *a_szService, OsMonitorFindCallback a_pfnCallback, void *a_pvArg);
    void (*pfnDnsStop)(void *a_pvDnsMonitor);
    void (*pfnDnsDelete)(void *a_pvDnsMonitor);
    COsDeviceList *(*pfnDnsSnapshot)(void *a_pvDnsMonitor);
    // The poller's body, run on the thread "staticipmonitor"; it calls
    // OsMonitorPollerStarted first.
    uint32_t (*pfnStaticIpPoller)(COsMonitor *a_posmonitor, COsThread *a_posthread);
};
void OsMonitorSetNetwork(const OsMonitorNetworkHooks *a_posmonitornetworkhooks);
void OsMonitorPollerStarted(COsMonitor *a_posmonitor);

// One device whose buttons and operator panel are watched.
class COsMonitorCache
{
public:
    COsMonitorCache(uint8_t a_bLaunch, const char *a_szDocument, const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName,
                    OsMonitorCallback a_pfnCallback, void *a_pvArg);
    ~COsMonitorCache();
    COsMonitorCache(const COsMonitorCache &) = delete;
    COsMonitorCache &operator=(const COsMonitorCache &) = delete;

    int32_t GetWire();
    uint32_t GetVid();
    uint32_t GetPid();
    const char *GetSerialNumber();
    const char *GetDocument();
    bool Match(const char *a_szDocument);

    // Driver sessions.
    const char *SendTask(char *a_szTask, uint64_t a_u64Size, int32_t a_i32Tries, int32_t a_i32DelayMs);
    bool InitializeButtonMonitoring(int32_t *a_pi32NextDelay);
    bool CleanupButtonMonitoring(const OsUsbFind *a_posusbfind);
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName);
    bool ReconnectionStart();
    bool ReconnectionStop();
    bool HasReconnectionThread();
    static void ButtonEventCallback(const char *a_szDocument, OsUsbFind *a_posusbfind);
    static void ConnectionChangeCallback(const char *a_szDocument);

    // Buttons and the operator panel.
    bool FindButton(const char *a_szEvent, char *a_szButton, uint64_t a_u64Size);
    void ButtonEvent(const char *a_szEvent, const OsUsbFind *a_posusbfind);
    static bool Spawn(const char *a_szButton, int32_t a_i32Flags, const char *a_szTrustedSource);
    bool UpdateOcp(bool a_blOwnLock);
    static EOSSTS PanelFolderCallback(COsFile *a_posfile);
    uint16_t GetPanelChecksum();
    int32_t GetEventSequence();

    // Kept alive by a walk that works outside the manager's lock.
    void Pin();
    void Unpin();
    bool IsPinned();

    struct Impl;
    Impl *GetImpl() { return m_pimpl; }

private:
    static uint32_t ReconnectionThreadEntry(COsThread *a_posthread);
    void ReconnectionThread(COsThread *a_posthread);
    void UserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName, bool a_blTakeLock);
    Impl *m_pimpl;
};

// The caches of a monitor.
class COsMonitorCacheMgr
{
public:
    COsMonitorCacheMgr();
    ~COsMonitorCacheMgr();
    COsMonitorCacheMgr(const COsMonitorCacheMgr &) = delete;
    COsMonitorCacheMgr &operator=(const COsMonitorCacheMgr &) = delete;

    COsMonitorCache *New(uint8_t a_bLaunch, uint8_t a_bMonitor, const char *a_szDocument, const char *a_szLoggedOn, const char *a_szSessionId,
                         const char *a_szUserName, OsMonitorCallback a_pfnCallback, void *a_pvArg);
    void Delete(COsMonitorCache **a_pposmonitorcache);
    COsMonitorCache *GetFirstAndLock(const char *a_szCaller, const char *a_szFile, int a_iLine);
    COsMonitorCache *GetNext();
    void Unlock();
    // The first cache that matches the document, pinned (the caller unpins), or null.
    COsMonitorCache *FindPinned(const char *a_szDocument);
    // Every cache pinned, for work outside the lock; the caller unpins each.
    uint32_t PinAll(COsMonitorCache **a_pposmonitorcache, uint32_t a_u32Max);
    uint32_t Count();

private:
    COsLnk *m_poslnk;
    void *m_pvCursor;
};

class COsMonitor
{
public:
    COsMonitor(int32_t a_i32Mode, const char *a_szFilter, const char *a_szClientName, OsMonitorCallback a_pfnCallback, void *a_pvArg, uint8_t a_bLaunch,
               char *a_szReport, uint64_t a_u64ReportSize, uint8_t a_bNewPnp, uint8_t a_bSkipFilters);
    ~COsMonitor();
    COsMonitor(const COsMonitor &) = delete;
    COsMonitor &operator=(const COsMonitor &) = delete;

    bool MonitorStart(int32_t a_i32ConsoleTrace);
    void MonitorStop();
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName);

    // Events (the watchers' entries) and the service's own reader.
    static void CallbackUsb(COsMonitor *a_posmonitor, OsUsbFind *a_posusbfind);
    static void CallbackDns(COsMonitor *a_posmonitor, OsUsbFind *a_posusbfind);
    static int32_t OnEvent(COsMonitor *a_posmonitor, const char *a_szDocument);
    static int32_t EventConnect(COsMonitor *a_posmonitor, const char *a_szDocument);
    static int32_t EventDisconnected(COsMonitor *a_posmonitor, const char *a_szDocument);
    static int32_t EventButton(COsMonitor *a_posmonitor, const char *a_szDocument);
    static int32_t CacheCallback(const char *a_szDocument, void *a_pvMonitor);
    // Framing of a callback document; false (logged) when it would not fit.
    static bool BuildDocument(const char *a_szEvent, const OsUsbFind *a_posusbfind, char *a_szDocument, uint64_t a_u64Size);

    // The watchers' entries (context first, as the watchers call them).
    static void UsbEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor);
    static void DnsEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor);
    static int32_t InternalEntry(const char *a_szDocument, void *a_pvMonitor);
    static EOSSTS EventsFolderCallback(COsFile *a_posfile);
    static EOSSTS PnpListEntry(COsFile *a_posfile);
    static void NewPnpListEntry(void *a_pvMonitor, const char *a_szText);

    // Filters.
    bool FilterAdd(const char *a_szFilter);
    void FilterRemove(const char *a_szFilter);
    bool FilterLoad(uint8_t a_bSkip, char *a_szReport, uint64_t a_u64ReportSize);
    EOSSTS FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                     const char *a_szDisplayString);
    const char *FilterRead();

    // Snapshots and list files.
    COsDeviceList *MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire);
    bool UpdatePnpListFiles(const OsUsbFind *a_posusbfind);

    // Caches.
    bool CacheAdd(const OsUsbFind *a_posusbfind, OsUsbFind *a_posusbfindCopy, bool *a_pblKnown);
    void CacheRemove(const OsUsbFind *a_posusbfind);
    bool CacheRefresh();

    // Clients.
    int32_t MonitorPnpListRegistercallback(COsFile *a_posfile);
    int32_t MonitorNewPnpListRegistercallback(const char *a_szText);
    int32_t SendMonitoringCallback();
    void SetConnectionCallback(OsMonitorConnectionCallback a_pfnCallback, void *a_pvContext, void *a_pvDevice);

    // State for the device object and the tests.
    int32_t GetMode();
    int32_t GetMask();
    COsDeviceList *GetFilterList();
    COsDeviceList *GetCacheList();
    COsDeviceList *GetInstalledList();
    COsMonitorCacheMgr *GetCacheMgr();
    const char *GetFamily(uint32_t a_u32Index);
    const char *GetFiltersFolder();
    const char *GetLegacyFiltersFolder();
    COsUsbMonitor *GetUsbMonitor();
    bool HasPollerThread();
    bool IsBuilt();

    // The network-interface requests (os_cosmonitor_nics.cpp): a snapshot
    // client reads the service's nic.list or leaves a request file at the
    // given path; the service answers through its mDNS monitor's interface
    // list. NicsGet's text is freed by the caller with OsMemFree.
    char *NicsGet();
    bool NicsRevert(const char *a_szPath, const char *a_szRequest);
    bool NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread);
    bool NicsSet(const char *a_szPath, const char *a_szRequest);

    COsMonitorImpl *GetImpl() { return m_posmonitorimpl; }

private:
    void SendClientDocument(const char *a_szDocument, bool a_blDev2Drv);
    COsMonitorImpl *m_posmonitorimpl;
};

// The USB watcher: one thread ("usbmonitornew") that follows the USB devices
// through udev, keeps one record per attached device, rewrites usb.list after
// every change and reports arrivals (after the rewrite) and removals (before it).
class COsUsbMonitor
{
public:
    explicit COsUsbMonitor(COsDeviceList *a_posdevicelistInstalled);
    ~COsUsbMonitor();
    COsUsbMonitor(const COsUsbMonitor &) = delete;
    COsUsbMonitor &operator=(const COsUsbMonitor &) = delete;

    EOSSTS MonitorStart(OsMonitorFindCallback a_pfnCallback, void *a_pvArg);
    void MonitorStop();
    bool IsRunning();
    // The report callback alone (MonitorStart sets it too).
    void SetCallback(OsMonitorFindCallback a_pfnCallback, void *a_pvArg);
    COsDeviceList *CacheGetSnapshot();
    // Applies one complete scan.
    EOSSTS UpdateCache(COsDeviceList *a_posdevicelistScan);
    // One scan of the udev database into the list; false when udev cannot be asked.
    bool Scan(COsDeviceList *a_posdevicelistScan);
    // The USB version from a bulk-in packet size.
    static int32_t VersionFromPacketSize(uint32_t a_u32PacketSize);

private:
    static uint32_t MonitorThreadEntry(COsThread *a_posthread);
    void MonitorThread(COsThread *a_posthread);
    static void RemovalCallback(OsUsbFind *a_posusbfind, void *a_pvUser);

    COsThread *m_posthread;
    COsDeviceList *m_posdevicelist;
    COsDeviceList *m_posdevicelistInstalled;
    OsMonitorFindCallback m_pfnCallback;
    void *m_pvArg;
    int m_aiStopPipe[2];
    std::atomic<bool> m_blStop;
};

// lsusb's verbose listing into device records.
class COsLinuxLsUsb
{
public:
    struct Item
    {
        OsUsbOpen osusbopen;
        OsUsbFind osusbfind;
    };
    explicit COsLinuxLsUsb(COsDeviceList *a_posdevicelistFilter);
    ~COsLinuxLsUsb();
    COsLinuxLsUsb(const COsLinuxLsUsb &) = delete;
    COsLinuxLsUsb &operator=(const COsLinuxLsUsb &) = delete;

    Item *GetFirstAndLock();
    Item *GetNext(Item *a_pitem);
    void UnlockAndClear();
    bool ParseLine(Item *a_pitem, const char *a_szLine);
    // The program run for the listing ("/usr/bin/lsusb"); tests name another.
    static void SetProgram(const char *a_szProgram);

private:
    COsDeviceList *m_posdevicelistFilter;
    COsLnk *m_poslnk;
    uint8_t m_bInDevice;
    int32_t m_i32Interface;
    int32_t m_i32Endpoint;
};

// udevadm's monitor output into arrival and removal records.
class COsLinuxUdevadm
{
public:
    explicit COsLinuxUdevadm(COsDeviceList *a_posdevicelistFilter);
    ~COsLinuxUdevadm();
    COsLinuxUdevadm(const COsLinuxUdevadm &) = delete;
    COsLinuxUdevadm &operator=(const COsLinuxUdevadm &) = delete;

    bool MonitorStart(int32_t a_i32Mode, COsDeviceList *a_posdevicelist, OsMonitorFindCallback a_pfnCallback, void *a_pvArg);
    void MonitorStop();
    bool ParseLineUsb(OsUsbFind *a_posusbfind, const char *a_szLine);
    bool ParseLineNic(OsUsbFind *a_posusbfind, const char *a_szLine);
    // The nic.list document of the listed interfaces (Wi-Fi networks asked of iwgetid and iwlist).
    bool BuildNicList(COsDeviceList *a_posdevicelist, char *a_szDocument, uint64_t a_u64Size);
    // The programs run; null or empty: udevadm, iwgetid and iwlist as found in
    // /sbin, /usr/sbin, /usr/bin or /bin, in that order. Tests name others.
    static void SetPrograms(const char *a_szUdevadm, const char *a_szIwgetid, const char *a_szIwlist);
    // The sysfs root the network kinds are read from ("/sys"); tests name another.
    static void SetSysfsRoot(const char *a_szRoot);

private:
    static uint32_t WorkerEntry(COsThread *a_posthread);
    void MonitorUdevadm(COsThread *a_posthread);
    void MonitorUdevadmNic(COsThread *a_posthread);
    void ScanWlan(const char *a_szInterface, char *a_szDocument, uint64_t a_u64Size);
    void Call(OsUsbFind *a_posusbfind);

    int32_t m_i32Mode;
    COsDeviceList *m_posdevicelist;
    bool m_blOwnList;
    COsDeviceList *m_posdevicelistFilter;
    COsThread *m_posthreadProcess;
    COsThread *m_posthreadWorker;
    std::atomic<uint8_t> m_bStarted;
    uint8_t m_bInEvent;
    OsMonitorFindCallback m_pfnCallback;
    void *m_pvArg;
    OsSpinLock m_lockCallback;
    uint16_t m_u16Checksum;
};
