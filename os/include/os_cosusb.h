// Device access: the device object COsUsb (a scanner found, opened, locked
// against other processes and computers, and driven through its pipes), the
// presence check of a scanner model and the lock-port test of a network
// scanner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossocket.h"
#include "os_cosusb_records.h"

// The operations of the device I/O control; the value picks the pipe.
enum EOSUSBIOCTL : int32_t
{
    OS_USBIOCTL_UNDEFINED = 0,
    OS_USBIOCTL_BULKIN = 1,
    OS_USBIOCTL_BULKOUT = 2,
    OS_USBIOCTL_CONTROL = 3,
    OS_USBIOCTL_IMAGEFRONT = 4,
    OS_USBIOCTL_IMAGEREAR = 5,
    OS_USBIOCTL_INTERRUPT = 6,
    OS_USBIOCTL_CANCELIOBULKIN = 7,
    OS_USBIOCTL_CANCELIOINTERRUPT = 12,
    OS_USBIOCTL_TIMEOUTBULKIN = 13,
    OS_USBIOCTL_TIMEOUTINTERRUPT = 18,
    OS_USBIOCTL_RESETALL = 19,
    OS_USBIOCTL_SCSIIN = 20,
    OS_USBIOCTL_SCSIOUT = 21,
    OS_USBIOCTL_RETRYBULKIN = 22,
    OS_USBIOCTL_RETRYINTERRUPT = 27,
    OS_USBIOCTL_GETCHUNKSIZEBULKIN = 28,
    OS_USBIOCTL_GETCHUNKSIZEBULKOUT = 29,
    OS_USBIOCTL_GETCHUNKSIZEINTERRUPT = 33,
    OS_USBIOCTL_SCANBEGIN = 34,
    OS_USBIOCTL_DEVICEINFO = 39,
    OS_USBIOCTL_SETMINIMUMDATAXFER = 40,
    OS_USBIOCTL_BULKINVARIABLE = 41,
    OS_USBIOCTL_IMAGEFRONTVARIABLE = 42,
    OS_USBIOCTL_IMAGEREARVARIABLE = 43,
    OS_USBIOCTL_LOCKIN = 44,
    OS_USBIOCTL_LOCKOUT = 45,
    OS_USBIOCTL_MGRIN = 46,
    OS_USBIOCTL_MGROUT = 47,
    OS_USBIOCTL_CANCELIOLOCKIN = 48,
    OS_USBIOCTL_CANCELIOLOCKOUT = 49,
    OS_USBIOCTL_CANCELIOMGRIN = 50,
    OS_USBIOCTL_CANCELIOMGROUT = 51,
    OS_USBIOCTL_BULKOUTINTERRUPT = 52,
    OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT = 53,
    OS_USBIOCTL_LAST = 54
};

// The name of an operation code in the trace ("bulkin"), "???" for a gap.
const char *OsUsbIoctlName(int32_t a_i32Ioctl);
// The pipe an operation code addresses, OS_USBPIPE_UNDEFINED for none.
EOSUSBPIPE OsUsbIoctlPipe(int32_t a_i32Ioctl);

// The 16 bytes in front of every message on a network scanner's sockets, in
// both directions; little-endian on the wire.
struct OsUsbSocketHeader
{
    uint32_t ulLength;      // data length + 16
    uint16_t wVersion;      // 1
    uint16_t wHeaderLength; // 16
    uint32_t ulReserved;    // 0
    uint32_t ulLockId;      // the lock id the scanner granted; 0 before
};
static_assert(sizeof(OsUsbSocketHeader) == 16, "the socket header is 16 bytes");
#define OS_USBSOCKETHEADER_SIZE 16u

// Wire form of a header and back (little-endian whatever the host).
void OsUsbSocketHeaderPut(uint8_t *a_pu8Wire, const OsUsbSocketHeader *a_posusbsocketheader);
void OsUsbSocketHeaderGet(OsUsbSocketHeader *a_posusbsocketheader, const uint8_t *a_pu8Wire);

// The name of a device lock file, "usb%04x%04x%s.lock", with the serial number
// encoded so that it cannot leave the folder: bytes other than A-Z, a-z, 0-9,
// ".", "_" and "-" become "%XX". False when it does not fit.
bool OsUsbDeviceLockName(char *a_szName, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber);

// Appends a_szText to the name being built at *a_pu64At, bytes other than
// A-Z, a-z, 0-9, ".", "_" and "-" as "%XX", so that a device's text cannot
// leave a folder or change a name's shape. False when it does not fit.
bool OsUsbAppendNameText(char *a_szName, uint64_t a_u64Size, uint64_t *a_pu64At, const char *a_szText);

// Requests of one process to another that has the same pipe open.
enum EOSUSBREMOTECONTROL : int32_t
{
    OS_USBREMOTECONTROL_UNDEFINED = 0,
    OS_USBREMOTECONTROL_PAUSE = 1,
    OS_USBREMOTECONTROL_RESUME = 2,
    OS_USBREMOTECONTROL_ALTERNATE = 3
};

// The header of an alternate-data block, shared between processes; the data
// follow it, and 7 more bytes follow the data.
struct OsUsbAlternate
{
    int32_t lVid;
    int32_t lPid;
    char szSerialNumber[256];
    uint64_t sizetData;
};
static_assert(sizeof(OsUsbAlternate) == 272 && offsetof(OsUsbAlternate, sizetData) == 264, "the alternate block's header is 272 bytes");
#define OS_USBALTERNATE_EXTRA 279u

class COsUsb;
// The name of a pipe's named object, "vpl_%04x_%04x_<serial>_<pipe>_<suffix>",
// the serial number encoded as OsUsbAppendNameText does; empty, with a log
// line, for a pipe outside 1 to 12 or a name that does not fit.
void OsUsbObjectName(COsUsb *a_posusb, char *a_szName, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber,
                     int32_t a_eosusbpipe, const char *a_szSuffix);
// The free system page-table entries: no such count exists here, -1.
int32_t OsUsbFreeSystemPtes();

class COsUsbImpl;

class COsUsb
{
public:
    // Is a scanner of the model connected now? a_szLibrary is the model's
    // device library ".../<brand>/<model>/lib/device.so" (null or empty: the
    // configured model). The answer is the configuration's entry for the
    // connection found, "<device>...</device>", which the caller frees with
    // OsMemFree, or null. With a_pszModelList the model list's text goes to
    // the caller too (freed the same way). With a_szMatch no presence is
    // tested: the first USB entry holding that text answers.
    static char *DeviceConfigOnline(const char *a_szLibrary, char **a_pszModelList, const char *a_szMatch);
    // A connection test of a scanner's lock port (0: 5000), with the echo
    // exchange when the configuration asks for it. Tries or time-out 0 answer
    // true at once. a_pi32Kind receives 1 for TCP, 2 for TLS; a_szAddress the
    // address connected to.
    static bool Ping(const char *a_szHost, int32_t a_i32LockPort, int32_t a_i32EventPort, int32_t a_i32Tries, int32_t a_i32TimeoutMs, int32_t *a_pi32Kind,
                     char *a_szAddress, uint64_t a_u64AddressSize, bool a_blLog, EOSSOCKETTLS a_eossockettls, const char *a_szModel);
    // 0 with the IPv4 text of the host, 1 otherwise.
    static int32_t DnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size);

    // The device object. With a_bSkipClose the final close leaves the device
    // as it is (a process that hands the device on).
    explicit COsUsb(uint8_t a_bSkipClose = 0);
    // The device object of a device its model's configuration names: the
    // <device> of the configuration resource (the model library's
    // "DEVICECONFIG") whose friendly name is a_szFriendlyName becomes the
    // object's pnp.list entry, with the device file name and serial number
    // given. Without such a <device> the object has no pnp list ("Bad device
    // config..."); it has no implementation when its buffers or pnp list
    // cannot be made.
    COsUsb(class COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName, const char *a_szSerialNumber,
           uint8_t a_bSkipClose = 0);
    // A device object that holds a device monitor of the given mode (none is
    // made while no monitor is registered, see os_cosusb_monitor.h).
    COsUsb(const struct OsUsbMonitorArgs &a_osusbmonitorargs, uint8_t a_bSkipClose = 0);
    ~COsUsb();
    COsUsb(const COsUsb &) = delete;
    COsUsb &operator=(const COsUsb &) = delete;

    // Wires: any non-empty OR of 1, 2, 4, 8 and 16. 0, or 1. A simulation
    // text ("<simulation>true</simulation><mdl>model</mdl>" or
    // "<simulation>once</simulation>") with the model's device library
    // a_szLibrary routes every pipe's I/O to the library's "SimulationCallback".
    EOSSTS Init(uint32_t a_ulWires, const char *a_szDevicelist, const char *a_szSimulation, const char *a_szLibrary);
    // The devices the probe sees now: FindFirst probes afresh and takes the
    // first record of the group (null or empty: any) as the object's device;
    // FindNext goes on. 0, 6 when there is no (further) device, 1 on misuse.
    // The record's pvHandle is what Open takes.
    EOSSTS FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup);
    // The probe's tables without probing: the registered models (from Init's
    // devicelist) and the devices found by the last probe. 0, 6 at the end,
    // 1 on a null record. The object's device stays as it is.
    EOSSTS FindFirstRegistered(OsUsbFind *a_posusbfind);
    EOSSTS FindNextRegistered(OsUsbFind *a_posusbfind);
    EOSSTS FindFirstFound(OsUsbFind *a_posusbfind);
    EOSSTS FindNextFound(OsUsbFind *a_posusbfind);
    // The pnpchange document the devicechange callback is being told, null
    // outside such a callback ("" without an implementation).
    const char *GetPnpChange();
    // The devicelist document's writer and reader (COsDeviceList's).
    static char *CreateDeviceList(class COsDeviceList *a_posdevicelist, bool a_blPnpForm, const OsUsbFind *a_posusbfind, char *a_szBuffer,
                                  uint64_t a_u64BufferSize, const OsUsbFind *a_posusbfindFolderFilter, bool a_blLeaveOutStatic, bool a_blChooseAddress,
                                  class COsDnsResolver *a_posdnsresolver, bool a_blKeepAddress, bool a_blWritePid, bool a_blSkipUsb);
    static OsUsbFind *ParseDeviceList(const char *a_szLibrary, const char *a_szDocument);
    // Opens the device of the description (its osusbfind names a network
    // scanner by address and lock ports) and, unless bNoDeviceLock, locks it.
    EOSSTS Open(OsUsbOpen *a_posusbopen, uint8_t a_bFlag);
    // Non-final close (1) keeps the object for another Open; 0 is for good.
    EOSSTS Close(uint8_t a_bNonFinal, const char *a_szCaller, int a_iLine);
    EOSSTS Lock(int32_t a_lTimeout);
    EOSSTS Unlock();
    // The device lock's reference count.
    int32_t ResourceUnlock();
    uint64_t GetResourceLockRequest(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length, int32_t a_lRequestId);
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);
    // The pipe's previous time-out in ms; a pipe outside 0 to 12 is refused (-1).
    int32_t SetTimeout(int32_t a_lPipe, int32_t a_lMilliseconds);
    EOSSTS Ioctl(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData, size_t *a_psizetTransferred,
                 int32_t a_lTimeout);
    // A callback per pipe and kind (EOSUSBCALLBACK, 1 to 8): kinds IO, 4 and
    // SIMULATION per pipe (a pipe outside 1 to 12: all twelve), the others for
    // the whole device (pipe index 13). Every callback receives one
    // OsUsbCallbackData; a SIMULATION callback is a
    // PFNOSUSBSIMULATIONCALLBACK passed through this type. 0, or 1 for a kind
    // outside 1 to 8.
    typedef ::PFNOSUSBCALLBACK PFNOSUSBCALLBACK;
    EOSSTS SetCallback(int32_t a_lPipe, int32_t a_lKind, PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext);
    EOSSTS SetConnection(EOSUSBCONNECTION a_eosusbconnection);
    EOSSTS DeviceIsReady();
    void SetSessionEnd();
    void SetDisconnectWontUnlock(uint8_t a_bFlag);
    // The connection of a record, or (null) of the open device with the TLS
    // version of its lock-out socket: "USBSCAN/2.0", "ETHER", "ETHER/TLS1.3" ...
    const char *ConnectionName(const OsUsbFind *a_posusbfind);
    // Pause, resume or alternate data (a_pvData, a_sizetData) for the pipe of
    // the device with these ids in another process: 0 done, 1 failure, 4
    // another requester holds the pipe, 9 this object holds a pause already.
    // A pause and its resume are called on one thread.
    EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol,
                         size_t a_sizetData, const void *a_pvData);

    // The shared pnp.list through the object's own pnp list (made on first
    // use): IsResourceAvailable and PnpListSerialNumbers answer 4 when it
    // cannot be made; the serial numbers come one after another, each ended
    // by a NUL, with an empty one at the end.
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    EOSSTS PnpListSerialNumbers(char *a_szBuffer, uint64_t a_u64Size);
    EOSSTS PnpAdd(const char *a_szDevice);
    void PnpRemove();
    // The installed model's static-IP <device> entry for the scanner at a host
    // (the scanner is asked its ids through one lock exchange), with the host
    // and the port texts given (0 or null: the model's). Empty when nothing
    // matches. The object serves this alone and is destroyed after it.
    void DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn, const char *a_szEventPortIn, char *a_szXml,
                               uint64_t a_u64XmlSize);

    // Monitor requests, answered by the device monitor; without one FilterGet
    // answers null, NicsGet null, NicsRevert 0, NicsScanSsid false, NicsSet 0,
    // FilterSet 1, MonitorGetSnapshot null, MonitorStart 0.
    const char *FilterGet();
    char *NicsGet();
    int32_t NicsRevert(const char *a_szRequestFile, const char *a_szArgument);
    bool NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, class COsThread *a_posthread);
    int32_t NicsSet(int32_t a_i32Value, const char *a_szArgument);
    EOSSTS FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                     const char *a_szDisplayString);
    class COsDeviceList *MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire);
    EOSSTS MonitorStart(uint32_t a_u32Trace);
    void MonitorStop();
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser);
    // A snapshot's records: the first with the list locked, the next, the
    // unlock, and the list's deletion (the pointer is cleared).
    static OsUsbFind *SnapshotGetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, class COsDeviceList *a_posdevicelist);
    static OsUsbFind *SnapshotGetNext(class COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind);
    static void SnapshotUnlock(class COsDeviceList *a_posdevicelist);
    static void SnapshotFree(class COsDeviceList **a_pposdevicelist);

    COsUsbImpl *GetImpl() { return m_posusbimpl; }

private:
    COsUsbImpl *m_posusbimpl;
};

// Releases the module's process-wide items (platform shutdown).
void OsUsbUninitializeStatic();

// The <device> element of a USB device, in the pnp form: of the find record
// when one is given, else built from the texts (the resource texts only when
// all three are given). Bounded by the buffer; true.
bool OsUsbDeviceRecord(char *a_szBuffer, uint64_t a_u64Size, const OsUsbFind *a_posusbfind, const char *a_szModel, const char *a_szFriendlyName,
                       const char *a_szDeviceType, const char *a_szDevicefilename, const char *a_szSerialNumber, const char *a_szResourceModelName,
                       const char *a_szResourceDeviceType, const char *a_szResourceDevicefilename);
// 1 when a lock file ("*.lock") of the folder is held by another process, 0
// when none is, -1 when the folder does not exist or its name does not end
// in "device". Null: the configured DeviceDirectoryLegacy.
int32_t OsUsbLockFileInUse(const char *a_szFolder);
// 2 when device handles are to be opened session-aware, else 1; only
// ForceFileFlagSessionAware 2 turns it on here. Decided once per process.
int32_t OsUsbFileFlagSessionAware();
