// The device object's view of the device monitor: what a device object that
// holds a monitor asks of it. The monitor module implements IOsUsbMonitor and
// registers its maker with OsUsbMonitorSetCreate; until a maker is registered
// a device object holds no monitor and its monitor requests answer their
// without-monitor values.
#pragma once

#include <cstdint>

#include "os_cosmonitor_online.h"
#include "os_cosstring.h"
#include "os_cosusb_records.h"

class COsDeviceList;
class COsThread;
class COsUsb;

// The filter text buffer a monitor holds for its device object.
#define OS_MONITOR_FILTERSIZE 8192

class IOsUsbMonitor
{
public:
    virtual ~IOsUsbMonitor() = default;

    // OS_MONITORMODE_SNAPSHOT, _SERVICE, _CLIENT (with a callback) or
    // _CLIENTNOCALLBACK (os_cosmonitor_online.h).
    virtual int32_t Mode() const = 0;
    // The folder of the models' ".filter" files.
    virtual const char *FiltersFolder() const = 0;
    // OS_MONITOR_FILTERSIZE bytes, kept by the monitor.
    virtual char *FilterBuffer() = 0;

    // Start (a non-zero a_u32Trace switches the console traces on), stop, and
    // the user's log-on state.
    virtual bool MonitorStart(uint32_t a_u32Trace) = 0;
    virtual void MonitorStop() = 0;
    virtual void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser) = 0;

    // The model's filter: device text, pairing id, write-only switch ("true"),
    // result out (freed by the caller with OsMemFree), display image path and
    // display string.
    virtual EOSSTS FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                             const char *a_szDisplayString) = 0;
    // The devices found (from the list files or the caches, admitted ones
    // only, of one wire or 0 for all); the caller deletes the list.
    virtual COsDeviceList *MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire) = 0;

    // The network-interface list document (freed by the caller with OsMemFree)
    // and the service-mode interface requests.
    virtual char *NicsGet() = 0;
    virtual bool NicsRevert(const char *a_szRequestFile, const char *a_szArgument) = 0;
    virtual bool NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, COsThread *a_posthread) = 0;
    virtual bool NicsSet(int32_t a_i32Value, const char *a_szArgument) = 0;
    // Sends the mDNS questions for the monitored service names again.
    virtual void MonitorServiceQuery(uint32_t a_u32Flags, int32_t a_i32Repeat, int32_t a_i32Delay) = 0;
    // The connection callback of a client following the new pnp list: each
    // connection change of a device it follows is handed to a_pfnCallback as
    // the device object's record (kind OS_USBCALLBACK_CONNECTIONCHANGED, 1 on
    // line, 2 off line) with a_pvContext and a_posusbOwner in it. Null stops it.
    virtual void SetConnectionCallback(PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext, COsUsb *a_posusbOwner) = 0;
};

// What the device object's constructor hands the monitor it makes.
struct OsUsbMonitorArgs
{
    int32_t i32Mode;
    const char *szDeviceDescription; // a devicelist document, or null
    const char *szClientName;
    void *pvClientCallback; // the client's callback, as the monitor defines it
    void *pvCallbackArgument;
    uint8_t bLaunch;
    char *szReport;
    uint64_t u64ReportSize;
    // Set by the device object, not read from its caller: whether the
    // description asks for the new pnp list (OsUsbUseNewPnpList; a null
    // description does). The object then hands its connection callback
    // (kind OS_USBCALLBACK_CONNECTIONCHANGED) to the monitor too.
    bool blNewPnpList;
    uint8_t bSkipFilters;
    COsUsb *posusbOwner; // set by the device object: itself
};

typedef IOsUsbMonitor *(*PFNOSUSBMONITORCREATE)(const OsUsbMonitorArgs *a_posusbmonitorargs);

// Registers the monitor's maker (null: none). Registered once at start, before
// device objects are made.
void OsUsbMonitorSetCreate(PFNOSUSBMONITORCREATE a_pfnCreate);
// A new monitor from the registered maker; null without one or when it fails.
// The device object deletes it.
IOsUsbMonitor *OsUsbMonitorCreate(const OsUsbMonitorArgs *a_posusbmonitorargs);

// The interface request documents a snapshot-mode client leaves for the
// service at the given path ("revert", and "scanssid" with the local time);
// false, logged, when the write fails.
bool OsMonitorWriteNicsRevert(const char *a_szRequestFile);
bool OsMonitorWriteNicsScanSsid(const char *a_szRequestFile);
