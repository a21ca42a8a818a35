// Where the device object finds its candidate devices: one probe of three
// kinds, chosen once at construction. The legacy probe walks the machine's
// scanner devices itself; the pnp-list probe reads the shared "pnp.list"; the
// new pnp-list probe reads one of the scanner service's list files. And the
// lists watcher, which tells a monitor client when the service's list of its
// model, or the model's events, change or the service goes away.
#pragma once

#include <functional>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "os_cosfile.h"
#include "os_cosusb_records.h"

class COsDeviceList;
class COsThread;
class COsUsbPnpList;

#define OS_USBPROBE_TABLESIZE 128

// The tables and cursors every probe kind has.
class COsUsbProbeCommon
{
public:
    COsUsbProbeCommon();
    ~COsUsbProbeCommon();
    COsUsbProbeCommon(const COsUsbProbeCommon &) = delete;
    COsUsbProbeCommon &operator=(const COsUsbProbeCommon &) = delete;

    bool IsSimulating() const { return m_blSimulation; }
    OsUsbInfo *GetNext();
    OsUsbInfo *GetFirstRegistered();
    OsUsbInfo *GetNextRegistered();
    OsUsbInfo *GetFirstFound();
    OsUsbInfo *GetNextFound();
    void ResetWalk();
    uint32_t GetFoundCount() const { return m_u32FoundCount; }
    uint32_t GetRegisteredCount() const { return m_u32RegisteredCount; }
    OsUsbInfo *GetSelected() { return &m_osusbinfoSelected; }

protected:
    // Reads <simulation> ("true" with <mdl>, or "once") and <devicefilename>.
    void ReadSimulation(const char *a_szSimulation);
    // Copies the listed devices of a list into the registered table.
    void Register(COsDeviceList *a_posdevicelist, bool a_blUsbOnly);
    // Simulation: one registered model reported at found slot 0. With
    // a_blUsbOnly the named model is looked for on USB only.
    EOSSTS SimulationProbe(bool a_blUsbOnly);
    // "models" before "flatbed", each group keeping its order; false without memory.
    bool Order();
    // The first "models" record becomes the selected one; false when there is none.
    bool Select();

    OsUsbInfo *m_aosusbinfoRegistered;
    OsUsbInfo *m_aosusbinfoFound;
    OsUsbInfo m_osusbinfoSelected;
    uint32_t m_u32RegisteredCount;
    uint32_t m_u32FoundCount;
    char m_szSimulationModel[65];
    char m_szSimulationDevicefilename[65];
    bool m_blSimulation;
    int32_t m_i32Cursor;
    int32_t m_i32RegisteredCursor;
    int32_t m_i32FoundCursor;
    bool m_blFirstCall;
};

// Callbacks of the legacy probe's devicelist template, one exported function per name.
#define OS_USBPROBELEGACY_CALLBACKS(X)                                                                                                  \
    X(EnterDevicelist) X(ExitDevicelist) X(EnterDevicelistDevice) X(ExitDevicelistDevice) X(EnterDevicelistDeviceGroup)                \
    X(EnterDevicelistDeviceDevicetype) X(EnterDevicelistDeviceModel) X(EnterDevicelistDeviceDevicefilename)                             \
    X(EnterDevicelistDeviceMdnsname) X(EnterDevicelistDeviceSimdefault) X(EnterDevicelistDeviceDevicefriendlyname)                      \
    X(EnterDevicelistDeviceFlatbedintegrated) X(EnterDevicelistDeviceFolder) X(EnterDevicelistDeviceMinimumserialnumber)                \
    X(EnterDevicelistDeviceMaximumserialnumber) X(EnterDevicelistDeviceUsb) X(ExitDevicelistDeviceUsb) X(EnterDevicelistDeviceUsbVid)  \
    X(EnterDevicelistDeviceUsbPid) X(EnterDevicelistDeviceUsbMfg) X(EnterDevicelistDeviceUsbMdl)

struct OsXmlCallback;
struct udev_device;

// The probe that finds USB scanners itself: every USB device that udev lists
// with a device node, its ids, serial number (sysfs "serial") and revision
// ("bcdDevice"), matched against the registered models and their serial
// ranges. The USB version comes from the bulk-in endpoint's maximum packet
// size in the device's descriptors.
class COsUsbProbeLegacy : public COsUsbProbeCommon
{
public:
    COsUsbProbeLegacy(void *a_posusb, COsUsbPnpList *a_posusbpnplist);
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation);
    EOSSTS Probe();
    bool Online(OsUsbFind *a_posusbfind, COsFile *a_posfileMonitor);

#define OS_USBPROBELEGACY_DECLARE(name) static EOSSTS COsUsbProbeLegacy_##name(OsXmlCallback *a_posxmlcallback);
    OS_USBPROBELEGACY_CALLBACKS(OS_USBPROBELEGACY_DECLARE)
#undef OS_USBPROBELEGACY_DECLARE

private:
    // The registered slot the document's callbacks fill; past the table's end a spare one.
    OsUsbInfo *Slot();
    void *m_posusb;
    COsUsbPnpList *m_posusbpnplist;
    OsUsbInfo m_osusbinfoSpare;
};

// What the legacy probe reads of one USB device: its node, ids, serial number,
// revision and USB version. False when the device is no candidate (no node
// below /dev/bus/usb, or descriptors that cannot be read).
struct OsUsbUdevDevice
{
    char szNode[64];
    int32_t lVid;
    int32_t lPid;
    char szSerialNumber[256]; // empty when the device has none
    int32_t lRev;             // bcdDevice read as decimal digits, as "&rev_0100" gives 100
    int32_t eosusbversion;
    char szManufacturer[256];
    char szProduct[64];
};
bool OsUsbUdevRead(udev_device *a_pudevdevice, OsUsbUdevDevice *a_posusbudevdevice);
// Whether udev lists a USB device with this node: the device is plugged in.
bool OsUsbUdevListsNode(const char *a_szNode);
// Walks the USB devices udev lists (subsystem usb, device type usb_device);
// a_fn answers false to stop. False when udev cannot be asked.
bool OsUsbWalkUsbDevices(const std::function<bool(udev_device *)> &a_fn);
// The first bulk-in endpoint's maximum packet size in the descriptors of the
// device at a sysfs path; 0 when there is none or they cannot be read.
uint32_t OsUsbBulkInPacketSize(const char *a_szSyspath);
// The USB version of a read alignment (the bulk-in endpoint's maximum packet size).
int32_t OsUsbVersionFromAlignment(uint32_t a_u32Alignment);

class COsUsbProbePnpList : public COsUsbProbeCommon
{
public:
    COsUsbProbePnpList(void *a_posusb, COsUsbPnpList *a_posusbpnplist);
    ~COsUsbProbePnpList();
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation);
    EOSSTS Probe();
    bool Online(OsUsbFind *a_posusbfind, COsFile *a_posfileMonitor);
    const OsUsbFind &GetCurrent() const { return m_osusbfindCurrent; }

private:
    bool Matches(const OsUsbFind *a_posusbfind) const;
    void *m_posusb;
    OsUsbFind m_osusbfindCurrent;
    COsUsbPnpList *m_posusbpnplist;
    char *m_pszText;
};

class COsUsbProbeNewPnpList : public COsUsbProbeCommon
{
public:
    explicit COsUsbProbeNewPnpList(const char *a_szListFile);
    ~COsUsbProbeNewPnpList();
    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation);
    EOSSTS Probe();
    bool Online(OsUsbFind *a_posusbfind);
    const char *GetListFile() const { return m_szListFile; }

private:
    bool IsUsbList() const;
    // Reads and loads the list file; false when it cannot be read or is empty.
    bool LoadListFile(int32_t a_i32TimeoutMs);
    char m_szListFile[512];
    COsDeviceList *m_posdevicelistRegistered;
    COsDeviceList *m_posdevicelistLoaded;
    OsUsbInfo *m_aosusbinfoPrevious;
    char m_szSerialNumber[256];
    char m_szMinimumSerialNumber[256];
    char m_szMaximumSerialNumber[256];
};

// The device object's probe: it holds one probe of the kind chosen at
// construction and forwards every call to it.
class COsUsbProbe
{
public:
    COsUsbProbe(void *a_posusb, COsUsbPnpList *a_posusbpnplist, bool a_blNewPnpList);
    ~COsUsbProbe();
    COsUsbProbe(const COsUsbProbe &) = delete;
    COsUsbProbe &operator=(const COsUsbProbe &) = delete;

    EOSSTS RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation);
    EOSSTS Probe();
    bool IsSimulating();
    OsUsbInfo *GetFirst();
    OsUsbInfo *GetNext();
    OsUsbInfo *GetFirstRegistered();
    OsUsbInfo *GetNextRegistered();
    OsUsbInfo *GetFirstFound();
    OsUsbInfo *GetNextFound();
    bool Online(OsUsbFind *a_posusbfind, COsFile *a_posfileMonitor);
    EOSSTS Refresh();
    bool MonitorStart();

    COsUsbProbeLegacy *GetLegacy() { return m_posusbprobelegacy; }
    COsUsbProbePnpList *GetPnpList() { return m_posusbprobepnplist; }
    COsUsbProbeNewPnpList *GetNewPnpList() { return m_posusbprobenewpnplist; }

private:
    static EOSSTS MonitorCallback(COsFile *a_posfile);
    COsUsbProbeCommon *Common();

    COsUsbProbeLegacy *m_posusbprobelegacy;
    COsUsbProbePnpList *m_posusbprobepnplist;
    COsUsbProbeNewPnpList *m_posusbprobenewpnplist;
    COsFile *m_posfileMonitor;
    // Keeps the monitor's re-probe from overlapping a walk of the found table.
    std::recursive_mutex m_mutex;
};

// Told when the model's device list changed or the service went away (null
// text), or with the content of the model's events file.
typedef void (*OsUsbNewPnpListCallback)(void *a_pvContext, const char *a_szEvents);

// The lists watcher of a monitor client.
class COsUsbNewPnpList
{
public:
    explicit COsUsbNewPnpList(int32_t a_i32Value);
    ~COsUsbNewPnpList();
    COsUsbNewPnpList(const COsUsbNewPnpList &) = delete;
    COsUsbNewPnpList &operator=(const COsUsbNewPnpList &) = delete;

    EOSSTS MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void *a_pvContext);
    void MonitorStop();
    // The changes since the last Poll (owned by the caller), or null.
    COsDeviceList *Poll();
    const char *GetListPath() const { return m_szListPath; }
    uint64_t GetServiceProcessId() const { return m_u64ServiceProcessId; }

private:
    static EOSSTS FolderCallback(COsFile *a_posfile);
    static uint32_t ServiceThread(COsThread *a_posthread);
    void FolderChanged();
    bool ServiceOnline();

    int32_t m_i32Value;
    char m_szListPath[512];
    std::atomic<uint16_t> m_u16ListChecksum;
    char m_szEventsPath[512];
    std::atomic<uint16_t> m_u16EventsChecksum;
    // Set when the watcher told its client that the service went away, so
    // that Poll reports the devices removed even while the service's process
    // and its list files outlast its marker.
    std::atomic<bool> m_bServiceGone;
    COsFile *m_posfileMonitor;
    COsThread *m_posthread;
    COsDeviceList *m_posdevicelistPrevious;
    uint16_t m_u16PollChecksum;
    OsUsbNewPnpListCallback m_pfnCallback;
    void *m_pvContext;
    uint64_t m_u64ServiceProcessId;
};

// A serial number or a bound of a serial range as a number: the leading
// decimal digits, the rest ignored; the largest value when it overflows.
uint64_t OsUsbProbeDecimal(const char *a_sz);

// The pauses of the probes and the watcher between their tries (1,000 ms, the
// watcher's online test half of it); tests shorten them. 0 or less restores it.
void OsUsbProbeSetPause(int32_t a_i32Ms);
