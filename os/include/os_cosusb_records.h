// Device records: the find record that FindFirst and FindNext hand out, the
// device layer's own per-device record, the open description, the Wi-Fi name,
// and the enumerations with their name tables.
//
// Every record is a plain fixed-size structure, copied by value. Texts are
// NUL-terminated UTF-8 in fixed buffers, always written with the bounded copy;
// a text is empty when its first byte is 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os_cosstring.h"

// The connection of a device. A wire set is the OR of wire values.
enum EOSUSBWIRE : int32_t
{
    OS_USBWIRE_UNDEFINED = 0,
    OS_USBWIRE_USB = 1,
    OS_USBWIRE_ETHER = 2,
    OS_USBWIRE_WIFI = 4,
    OS_USBPIPE_1394 = 8,
    OS_USBPIPE_STATICIP = 16,
    OS_USBPIPE_LASTWIRE = 17
};
#define OS_USBWIRE_NAMECOUNT 18

// The logical pipes; the value is the pipe's index in every per-pipe array.
enum EOSUSBPIPE : int32_t
{
    OS_USBPIPE_UNDEFINED = 0,
    OS_USBPIPE_BULKIN = 1,
    OS_USBPIPE_BULKOUT = 2,
    OS_USBPIPE_CONTROL = 3,
    OS_USBPIPE_IMAGEFRONT = 4,
    OS_USBPIPE_IMAGEREAR = 5,
    OS_USBPIPE_INTERRUPT = 6,
    OS_USBPIPE_BULKINTERRUPT = 7,
    OS_USBPIPE_LOCKIN = 8,
    OS_USBPIPE_LOCKOUT = 9,
    OS_USBPIPE_MGRIN = 10,
    OS_USBPIPE_MGROUT = 11,
    OS_USBPIPE_BULKOUTINTERRUPT = 12,
    OS_USBPIPE_LAST = 13
};
#define OS_USBPIPE_SLOTS 14

// Bits of a pipe slot. LAST is the value 0x81, not a single bit.
enum EOSUSBPIPEFLAGS : uint32_t
{
    OS_USBPIPEFLAGS_UNDEFINED = 0,
    OS_USBPIPEFLAGS_PAUSE = 0x1,
    OS_USBPIPEFLAGS_ALTERNATE = 0x2,
    OS_USBPIPEFLAGS_MONITORBUTTONEVENTS = 0x4,
    OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS = 0x8,
    OS_USBPIPEFLAGS_BULKINTERRUPT = 0x10,
    OS_USBPIPEFLAGS_LAST = 0x81,
    OS_USBPIPEFLAGS_REMOVEFROMWINDOWS = 0x20,
    OS_USBPIPEFLAGS_REMOVEFROMNET = 0x40,
    OS_USBPIPEFLAGS_OPENUSBRESET = 0x80
};
#define OS_USBPIPEFLAGS_NAMECOUNT 10

// 0 means not yet known; nothing else is accepted where a caller sets it.
enum EOSUSBCONNECTION : int32_t
{
    OS_USBCONNECTION_UNKNOWN = 0,
    OS_USBCONNECTION_ONLINE = 1,
    OS_USBCONNECTION_OFFLINE = 2
};

// Change carried by a record.
enum EOSUSBPNP : int32_t
{
    OS_USBPNP_NONE = 0,
    OS_USBPNP_ADDED = 1,
    OS_USBPNP_REMOVED = 2
};

// TLS use of a network device: 0 unset, 1 "off", 2 "on", 3 "try".
enum EOSUSBTLS : int32_t
{
    OS_USBTLS_UNSET = 0,
    OS_USBTLS_OFF = 1,
    OS_USBTLS_ON = 2,
    OS_USBTLS_TRY = 3
};

// Whether a network device needs mDNS: 0 undefined, 1 "false", 2 "true".
enum EOSUSBMDNSNEEDED : int32_t
{
    OS_USBMDNSNEEDED_UNDEFINED = 0,
    OS_USBMDNSNEEDED_FALSE = 1,
    OS_USBMDNSNEEDED_TRUE = 2
};

// USB version codes.
#define OS_USBVERSION_10 256
#define OS_USBVERSION_11 257
#define OS_USBVERSION_20 512
#define OS_USBVERSION_30 768

// A Wi-Fi network name in three forms, at most 32 bytes long.
struct OsUsbSsid
{
    char szSsid[33];     // the bytes as they are (a zero byte ends it early)
    uint8_t abSsid[32];  // the raw name
    uint8_t bLength;     // 0 to 32
    char szSsidHex[65];  // two hex digits per byte
};
static_assert(sizeof(OsUsbSsid) == 131, "an OsUsbSsid is 131 bytes");

// One device as a caller sees it. Texts are char arrays of the given size.
struct OsUsbFind
{
    EOSUSBWIRE eosusbwire;
    char szGroup[16];               // "models" or "flatbed"
    char szModelName[32];           // model folder name
    char szSerialNumber[256];       // used for matching and locking
    size_t sizetMaxChunkSize;       // largest data size of one I/O control
    void *pvHandle;                 // the device layer's OsUsbInfo of this device
    int32_t eosusbversion;          // 256, 257, 512, 768; 0 off USB
    int32_t lVid;
    int32_t lPid;
    uint8_t ab1394Data[256];
    EOSUSBCONNECTION eosusbconnection;
    char szAddress[256];            // network address text
    char szDevicefilename[32];
    char szDeviceType[32];          // "adf", "flatbedaccessory", "flatbedintegrated"
    char szFlatbedIntegrated[32];
    int32_t lReserved;
    uint8_t bSimDefault;
    EOSUSBPNP eosusbpnp;            // the "event code"
    uint8_t bDeviceConfig;
    char szDeviceFriendlyName[64];
    char szFolder[32];
    char szMfg[256];
    char szMdl[256];
    uint8_t bListed;                // "announced": a record in use in a device list
    uint8_t bFound;                 // "found" in the current discovery pass
    char szDirectory[512];
    char szResourceModelName[32];
    char szResourceDeviceType[32];
    char szResourceDevicefilename[32];
    int32_t lAdapterIndex;
    char szSuffix[256];
    char szDescription[128];
    char szNicFriendlyName[128];
    char szNicGuid[64];
    OsUsbSsid osusbssid;
    char szSsidAdhoc[16];           // "true" or "false"
    int32_t lMtu;
    char szIpDns[256];
    char szIpv4[32];
    char szIpv6[64];
    uint32_t ulIpv4;                // network order
    uint8_t abIpv6[16];             // network order
    char szLockPortIn[16];
    char szLockPortOut[16];
    char szEventPortIn[16];
    char szService[256];
    int32_t lTtl;
    char szHostname[256];
    char szMdnsName[256];
    uint16_t wPriority;
    uint16_t wWeight;
    char szNetSerialNumber[256];
    char szTxt[1024];               // NUL-terminated strings, ended by an empty one
    uint8_t bStaticipPresent;       // "present" while the static-IP poller says so
    EOSUSBTLS eosusbtls;
    EOSUSBMDNSNEEDED eosusbmdnsneeded;
    int32_t lRev;                   // bcdDevice
    char szUsbSerialNumber[256];
    char szMinimumSerialNumber[256];
    char szMaximumSerialNumber[256];
    uint8_t bReserved;              // the button-only flag
    uint8_t bSurpriseRemoval;
    int32_t lSurpriseCountdown;
    int64_t tMdnsSeen;              // last-seen time, seconds since 1970
    int64_t tStaticipPolled;        // last time the static-IP poller looked
};
static_assert(sizeof(OsUsbFind) == 6200, "an OsUsbFind is 6,200 bytes, the device list's item size");
static_assert(offsetof(OsUsbFind, sizetMaxChunkSize) == 312 && offsetof(OsUsbFind, szDirectory) == 1575 &&
                  offsetof(OsUsbFind, osusbssid) == 2764 && offsetof(OsUsbFind, szTxt) == 4368 &&
                  offsetof(OsUsbFind, tMdnsSeen) == 6184,
              "OsUsbFind keeps its field order and sizes");

// A wait list of one pipe: a count and up to 8 handles.
struct OsUsbWaitList
{
    int32_t lCount;
    void *ah[8];
};

// The device layer's own record of one device.
struct OsUsbInfo
{
    OsUsbFind osusbfind;
    int32_t lState; // 1 registered, 2 found; 2 and 3 count as on line
    // The run-time area of the open device, each indexed by pipe.
    void *apossocket[OS_USBPIPE_SLOTS];
    intptr_t ahPipe[OS_USBPIPE_SLOTS]; // all ones: none
    uint8_t aabOverlapped[OS_USBPIPE_SLOTS][32];
    void *ahCancel[OS_USBPIPE_SLOTS];
    void *ahPause[OS_USBPIPE_SLOTS];
    void *ahAlternate[OS_USBPIPE_SLOTS];
    void *ahMutex[OS_USBPIPE_SLOTS];
    OsUsbWaitList aosusbwaitlist[OS_USBPIPE_SLOTS];
    int32_t lControlState;
};

// One pipe of an open description.
struct OsUsbOpenPipe
{
    EOSUSBPIPE eosusbpipe;
    uint8_t bEndpoint;
    uint32_t ulFlags; // EOSUSBPIPEFLAGS
    char szSocketPort[16];
};

// What a caller asks Open to open.
struct OsUsbOpen
{
    void *pvHandle;
    uint8_t abUnused1[64];
    uint8_t bModels;
    uint8_t bMonitorButtonEvents;
    uint8_t bNoDeviceLock;
    int32_t lLockTimeout;
    uint8_t bConfiguration;
    uint8_t bInterface;
    uint8_t bAlternate;
    OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_SLOTS];
    uint8_t bKeepOnClose;
    char szResourceModelName[64];
    char szResourceDeviceType[64];
    char szResourceDevicefilename[64];
    uint8_t abUnused2[64];
    OsUsbFind osusbfind;
};

// Name tables: by wire value 0 to 17, and the pipe flags by row.
extern const char *const g_aszOsUsbWireName[OS_USBWIRE_NAMECOUNT];
extern const char *const g_aszOsUsbWireText[OS_USBWIRE_NAMECOUNT];
struct OsUsbPipeFlagsName
{
    const char *szName;
    uint32_t ulValue;
};
extern const OsUsbPipeFlagsName g_aosusbpipeflagsname[OS_USBPIPEFLAGS_NAMECOUNT];
// The value of a pipe-flags name; false when the name is not in the table.
bool OsUsbPipeFlagsFromName(const char *a_szName, uint32_t *a_pulValue);
// The names of a wire value, null outside 0 to 17.
const char *OsUsbWireName(int32_t a_i32Wire);
const char *OsUsbWireText(int32_t a_i32Wire);

// Wi-Fi names.
bool OsUsbSsidClear(OsUsbSsid *a_posusbssid);
bool OsUsbSsidCopy(OsUsbSsid *a_posusbssidDst, const OsUsbSsid *a_posusbssidSrc);
bool OsUsbSsidFromHex(OsUsbSsid *a_posusbssid, const char *a_szHex);
bool OsUsbSsidFromText(OsUsbSsid *a_posusbssid, const char *a_szText);
bool OsUsbSsidFromBytes(OsUsbSsid *a_posusbssid, const uint8_t *a_pbBytes, uint32_t a_u32Length);

// The text of a record's connection with the given TLS record version (303
// TLS 1.2, 304 TLS 1.3, 0 none); "WIRE-???" without a record. Fixed texts are
// constants; a formatted answer lives in a buffer of the calling thread and
// stays valid until that thread formats the next one.
const char *OsUsbConnectionName(const OsUsbFind *a_posusbfind, int32_t a_i32TlsVersion);

// Fills a caller's find record from the device layer's record; the chunk size
// of the record's wire is the device object's. 0; 1 on a null argument.
EOSSTS OsUsbCopyInfoToFind(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo, size_t a_sizetMaxChunkSize);

// Writes a find record to the log, and to standard output under "quilltxt".
void OsUsbFindDump(const char *a_szTitle, const OsUsbFind *a_posusbfind);

// Merges a record into another: every field that is set in the source (a
// number that is not 0, a text that is not empty) replaces the destination's;
// a serial number from the network or USB also becomes szSerialNumber. False
// on a null argument.
bool OsUsbFindCopy(OsUsbFind *a_posusbfindDst, const OsUsbFind *a_posusbfindSrc);

// Sets the fields of a record from one value per field, in field order, with
// the same rule: a value that is 0, an empty text or a null pointer leaves the
// field as it is (texts are cut to their field). False on a null record.
bool OsUsbFindSet(OsUsbFind *a_posusbfind,
                  EOSUSBWIRE a_eosusbwire,
                  const char *a_szGroup,
                  const char *a_szModelName,
                  const char *a_szSerialNumber,
                  size_t a_sizetMaxChunkSize,
                  void *a_pvHandle,
                  int32_t a_eosusbversion,
                  int32_t a_lVid,
                  int32_t a_lPid,
                  const uint8_t *a_ab1394Data,
                  EOSUSBCONNECTION a_eosusbconnection,
                  const char *a_szAddress,
                  const char *a_szDevicefilename,
                  const char *a_szDeviceType,
                  const char *a_szFlatbedIntegrated,
                  int32_t a_lReserved,
                  uint8_t a_bSimDefault,
                  EOSUSBPNP a_eosusbpnp,
                  uint8_t a_bDeviceConfig,
                  const char *a_szDeviceFriendlyName,
                  const char *a_szFolder,
                  const char *a_szMfg,
                  const char *a_szMdl,
                  uint8_t a_bListed,
                  uint8_t a_bFound,
                  const char *a_szDirectory,
                  const char *a_szResourceModelName,
                  const char *a_szResourceDeviceType,
                  const char *a_szResourceDevicefilename,
                  int32_t a_lAdapterIndex,
                  const char *a_szSuffix,
                  const char *a_szDescription,
                  const char *a_szNicFriendlyName,
                  const char *a_szNicGuid,
                  const OsUsbSsid *a_osusbssid,
                  const char *a_szSsidAdhoc,
                  int32_t a_lMtu,
                  const char *a_szIpDns,
                  const char *a_szIpv4,
                  const char *a_szIpv6,
                  uint32_t a_ulIpv4,
                  const uint8_t *a_abIpv6,
                  const char *a_szLockPortIn,
                  const char *a_szLockPortOut,
                  const char *a_szEventPortIn,
                  const char *a_szService,
                  int32_t a_lTtl,
                  const char *a_szHostname,
                  const char *a_szMdnsName,
                  uint16_t a_wPriority,
                  uint16_t a_wWeight,
                  const char *a_szNetSerialNumber,
                  const char *a_szTxt,
                  uint8_t a_bStaticipPresent,
                  EOSUSBTLS a_eosusbtls,
                  EOSUSBMDNSNEEDED a_eosusbmdnsneeded,
                  int32_t a_lRev,
                  const char *a_szUsbSerialNumber,
                  const char *a_szMinimumSerialNumber,
                  const char *a_szMaximumSerialNumber,
                  uint8_t a_bReserved,
                  uint8_t a_bSurpriseRemoval,
                  int32_t a_lSurpriseCountdown,
                  int64_t a_tMdnsSeen,
                  int64_t a_tStaticipPolled);

// The callbacks of a device object, by kind. IO, SIMULATION and kind 4 are
// registered per pipe; the others belong to the whole device (pipe index
// OS_USBPIPE_LAST). Kinds 3, 4, 6 and 7 can be registered but nothing raises
// them.
enum EOSUSBCALLBACK : int32_t
{
    OS_USBCALLBACK_UNDEFINED = 0,
    OS_USBCALLBACK_IO = 1,                // a finished transfer or an interrupt event of the pipe
    OS_USBCALLBACK_CONNECTIONCHANGED = 2, // the device went off line (2), came back (1) or was on line already (3)
    OS_USBCALLBACK_3 = 3,
    OS_USBCALLBACK_4 = 4,
    OS_USBCALLBACK_SIMULATION = 5,        // the device library's SimulationCallback answers the pipe's I/O
    OS_USBCALLBACK_6 = 6,
    OS_USBCALLBACK_7 = 7,
    OS_USBCALLBACK_DEVICECHANGE = 8,      // a pnp.list change (the document: COsUsb::GetPnpChange)
    OS_USBCALLBACK_LAST = 9
};

// The interrupt request of an open device: the buffers each event of the
// interrupt pipe is read with.
struct OsUsbInterrupt
{
    uint64_t sizetSize; // 64
    class COsUsb *posusb;
    int32_t eosusbpipe; // OS_USBPIPE_INTERRUPT
    const void *pvCommand;
    uint64_t sizetCommand;
    void *pvData;
    uint64_t sizetData;
    uint64_t u64Reserved;
};
static_assert(sizeof(OsUsbInterrupt) == 64, "the interrupt request is 64 bytes");

// The record every callback of a device object receives, zero-filled by the
// raiser: what happened, on which pipe, with the context registered for it.
struct OsUsbCallbackData
{
    uint32_t u32Size;  // 400
    int32_t lPipe;     // 0 or OS_USBPIPE_LAST for the whole device's kinds
    int32_t lKind;     // EOSUSBCALLBACK
    void *pvContext;   // registered with the callback
    // Alternate data: who sent them.
    int32_t lVid;
    int32_t lPid;
    char szSerialNumber[256];
    int32_t lTimeout;  // the pipe's time-out, ms
    int32_t lZero;
    int32_t lEnd;      // 1: an interrupt reader stopped on an error
    // The interrupt request (members sizetSize to sizetData); a transfer's
    // data buffer is pvData.
    uint64_t sizetSize;
    class COsUsb *posusbInterrupt;
    int32_t eosusbpipe;
    const void *pvCommand;
    uint64_t sizetCommand;
    void *pvData;
    uint64_t sizetData;
    uint64_t sizetCount;  // bytes moved
    int32_t lConnection;  // 1 on line, 2 off line, 3 already on line
    uint8_t abReserved[20];
    class COsUsb *posusb; // the device object that raised it
};
static_assert(sizeof(OsUsbCallbackData) == 400 && offsetof(OsUsbCallbackData, posusb) == 392, "the callback record is 400 bytes");

// A device object's callback (every kind but SIMULATION).
typedef EOSSTS (*PFNOSUSBCALLBACK)(OsUsbCallbackData *a_posusbcallbackdata);

// The simulation callback (kind SIMULATION; a device library exports it as
// "SimulationCallback"): one transfer of a simulated device. a_eosusbioctl is
// the operation (the EOSUSBIOCTL of the pipe: 1 bulk-in, 2 bulk-out, 3
// control, 6 interrupt, 44 lock-in, 45 lock-out ...); a_bCancel asks the
// transfer running on that pipe to end. The count of bytes moved goes to
// *a_psizetTransferred; a_lTimeout -1 waits without limit, until *a_pblStop
// is set when given. Answers 0, 5 time-out, 7 gone, 8 cancelled or 1.
typedef EOSSTS (*PFNOSUSBSIMULATIONCALLBACK)(int32_t a_eosusbioctl, uint8_t a_bCancel, const void *a_pvIn, size_t a_sizetIn, void *a_pvData,
                                             size_t a_sizetData, size_t *a_psizetTransferred, int32_t a_lTimeout,
                                             OsUsbCallbackData *a_posusbcallbackdata, const std::atomic<bool> *a_pblStop);
