// The scanner web API: the channel COsUsbHttp (HTTP requests over the network
// through COsSocket, or tunnelled through the device's HTTP pair of bulk pipes
// with an 8-byte header), the panel-button registration with its event long
// poll and event thread, the configuration read that keeps the scanner
// service's ".filter" files current, and COsWebApi, which turns the scanner's
// status JSON into a status record, device records and a devicelist document.
//
// USB packets (integers little-endian): 4 bytes total length (header
// included), 1 kind byte ("9" GET/POST/RAW, "8" DELETE, "E" event long poll),
// 3 zero bytes, then the HTTP text. A reply repeats the request's kind and
// carries its status as a "Status: N" header line. A packet whose length is a
// multiple of the pipe's maximum packet size is followed by a zero-length one.
#pragma once

#include <cstdint>

#include "os_cosstring.h"
#include "os_cosusb_records.h"

class COsDeviceList;
class COsThread;
struct OsXmlCallback;

// The scanner status record, filled from "SystemStatus" (or "Status").
struct OsWebApiStatus
{
    int32_t iUsbHostConnected;
    int32_t iEth0CarrierDetected;
    char szEth0IpAddress[64];
    char szWifiIpAddress[64];
    char szEth0Netmask[64];
    char szWifiNetmask[64];
    char szEth0MacAddress[64];
    char szWifiMacAddress[64];
    int32_t iWifiSignalStrength;
    int32_t iWifiLinkQuality;
    char szWifiBitrate[16];
    char szWifiEssid[64];
    int32_t iLowPowerMode;
    int32_t iFlatbedConnected;
    char szSwUpdateStatus[64];
    char szWifiMode[16];
    char szEth0IpMode[16];
    char szWifiStaIpMode[16];
    char szUserMode[16];
    char szHccEnableSsl[16];
    uint32_t lVid;
    uint32_t lPid;
    char szMfg[64];
    char szMdl[64];
    char szDisplayName[256];
    char szHostName[256];
    char szSerialNum[64];
    char szPlatformVersion[32];
    char szOcpGraphicFormat[64];
    char szOcpGraphicWidth[16];
    char szOcpGraphicHeight[16];
};
static_assert(sizeof(OsWebApiStatus) == 1472, "an OsWebApiStatus is 1,472 bytes");

// Entries of the device-record array, indexed by wire value.
#define OS_WEBAPI_FINDCOUNT 17

class COsWebApi
{
public:
    // True on success and for an empty text.
    bool ParseSystemStatus(const char *a_szJson, OsWebApiStatus *a_poswebapistatus, bool a_blClear);
    // 17 records (OsMemAlloc, the caller frees), indexed by wire; null on failure.
    OsUsbFind *BuildOsUsbFindArray(const OsWebApiStatus *a_poswebapistatus, COsDeviceList *a_posdevicelistKnown, const char *a_szStatic);
    // A devicelist document of 262,144 bytes (OsMemAlloc, the caller frees), or null.
    char *CreateDeviceList(const OsWebApiStatus *a_poswebapistatus, const OsUsbFind *a_aosusbfind, COsDeviceList *a_posdevicelistKnown);
};

// The device's HTTP pair as the channel sees it. Writes send one transfer
// (length 0: a zero-length packet); a read takes at most one transfer's
// bytes. Answers: 0, 5 time-out, 7 device gone, 8 cancelled (Cancel), 4 woken
// (Wake: the reader starts a new cycle).
class COsUsbHttpWire
{
public:
    virtual ~COsUsbHttpWire() = default;
    virtual EOSSTS Write(const void *a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs) = 0;
    virtual EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Count, int32_t a_i32TimeoutMs) = 0;
    // Ends every wait at once, and every later one, until Reset.
    virtual void Cancel() = 0;
    // Ends the running (or next) read once with 4.
    virtual void Wake() = 0;
    virtual void Reset() = 0;
};

// A wire over two file descriptors (a socket pair or pipes): every write goes
// as one record of 4 length bytes and the data (so a zero-length packet is
// seen), every record read back whole into the reader's stream. Used where no
// USB pipe is at hand: tests and the benchmark. The descriptors stay the
// caller's.
class COsUsbHttpFdWire : public COsUsbHttpWire
{
public:
    COsUsbHttpFdWire(int a_fdRead, int a_fdWrite);
    ~COsUsbHttpFdWire() override;
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs) override;
    EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Count, int32_t a_i32TimeoutMs) override;
    void Cancel() override;
    void Wake() override;
    void Reset() override;
    // One framed record from the other side (a test's device): its data, or
    // false when the descriptor closed. Pairs with Write.
    static bool ReadRecord(int a_fd, char **a_ppszData, uint32_t *a_pu32Length);
    static bool WriteRecord(int a_fd, const void *a_pvData, uint32_t a_u32Length);

private:
    struct Impl;
    Impl *m_pimpl;
};

// The device's HTTP pair through libusb: the usbfs node, the two endpoint
// numbers (the interface that holds both is claimed, its endpoints' halts
// cleared when asked). A read takes one transfer into the wire's buffer and
// hands it out in the reader's pieces; a wake leaves the read's transfer in
// flight, so no byte of it is lost. Reads and writes have transfers of their
// own: one thread may write while another's read waits.
class COsUsbHttpUsbWire : public COsUsbHttpWire
{
public:
    COsUsbHttpUsbWire();
    ~COsUsbHttpUsbWire() override;
    // *a_peosusbversion (when given) gets the version code of the device's speed.
    EOSSTS Open(const char *a_szNode, uint8_t a_u8InEndpoint, uint8_t a_u8OutEndpoint, bool a_blReset, int32_t *a_peosusbversion);
    // The device's own time-outs, in whole seconds as the device keeps them
    // (0: none): every transfer on the pipe ends after that long, whatever
    // its caller waits for.
    void SetTimeouts(uint32_t a_u32ReadSeconds, uint32_t a_u32WriteSeconds);
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs) override;
    EOSSTS Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Count, int32_t a_i32TimeoutMs) override;
    void Cancel() override;
    void Wake() override;
    void Reset() override;

private:
    struct Impl;
    Impl *m_pimpl;
};

// Replies refused by the USB reader: a length below the header or above this.
#define OS_USBHTTP_MAXREPLY (1u << 20)

// Tracer of request and reply texts.
typedef void (*OsUsbHttpTrace)(const char *a_szText);

struct OsUsbHttpState;

class COsUsbHttp
{
public:
    COsUsbHttp(int32_t a_i32MaxButtons, const char *a_szTestFolder, OsUsbHttpTrace a_pfnTrace, bool a_blFull, char *a_szPcid, uint32_t a_u32PcidSize,
               bool a_blPassive);
    ~COsUsbHttp();
    COsUsbHttp(const COsUsbHttp &) = delete;
    COsUsbHttp &operator=(const COsUsbHttp &) = delete;

    // Request/reply exchanges (network or USB).
    EOSSTS WriteRead(const char *a_szMethod, const char *a_szPath, const void *a_pvBody, uint32_t a_u32BodySize, char **a_ppszReply, uint32_t *a_pu32ReplySize,
                     int32_t a_i32TimeoutMs, bool a_blNoRetry, int32_t *a_pi32Status, bool a_blRawReply);
    EOSSTS ReadUsb(COsThread *a_posthread, char **a_ppszReply, uint32_t *a_pu32ReplySize, int32_t a_i32TimeoutMs, bool a_blRequestMode, bool a_blNoRetry,
                   uint8_t a_u8Kind, bool a_blRawReply, int32_t *a_pi32Status);
    void DrainUsb(int32_t a_i32TimeoutMs);
    void DumpUsb(bool a_blSend, const char *a_szSerial, const void *a_pvData, uint32_t a_u32Length);
    EOSSTS UsbHttpTest();
    // The USB pipes: UsbOpen opens the device record's HTTP pair (endpoints
    // from the open description given to MonitorStart, else the model's
    // device configuration); UsbAttach hands the channel any wire (the
    // channel takes ownership; null closes it).
    EOSSTS UsbOpen();
    void UsbAttach(COsUsbHttpWire *a_poswire, int32_t a_eosusbversion);
    void UsbClose();

    // Registration, events and the panel.
    bool MonitorStart(const char *a_szDeviceList, bool a_blUseGiven, const char *a_szOpenDescription);
    void MonitorStop(bool a_blUnregister);
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szUserState, const char *a_szUser);
    bool UpdateOcp(bool a_blWake);
    EOSSTS DeleteApiScannerEvent(bool a_blDrain, bool a_blWait, bool a_blLock);
    EOSSTS PostApiScannerEvent(bool a_blWithButtons, bool a_blForce);
    EOSSTS GetApiConfigSettings(bool a_blUnregister);
    // One event text as the event thread handles it: ".events" and the button's program.
    void EventHandle(const char *a_szEvent);
    static bool PrimeFilterFile(bool a_blOwnPlatform, const char *a_szFilter, const char *a_szDeviceConfig);

    // Thread bodies.
    static uint32_t Monitor(COsThread *a_posthread);
    static uint32_t Event(COsThread *a_posthread);
    EOSSTS MonitorUsb(COsThread *a_posthread);
    EOSSTS MonitorNetwork(COsThread *a_posthread);
    // One long-poll cycle on USB (registering first when due): 0 to go on
    // reading, else the reader ends with *a_peosstsResult.
    EOSSTS MonitorUsbCycle(COsThread *a_posthread, EOSSTS *a_peosstsResult);
    // A stop was asked for (MonitorStop, or the thread leaving its run state).
    bool StopRequestedPublic(COsThread *a_posthread);

    // Accessors for the owning device layer and the tests.
    const char *GetPcid();
    const char *GetServer();
    void SetServer(const char *a_szServer);
    uint32_t GetEventSeqNum();
    OsUsbHttpState *GetState() { return m_pstate; }

    // The ocpbuttons template's callbacks.
    static EOSSTS COsUsbHttp_EnterOcpbuttons(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsDisplayimage(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsDisplaystring(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsSecuritypin(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_EnterOcpbuttonsButton(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonButtonnumber(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonText(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonPapersource(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonFilename(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButtonProgram(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttonsButton(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbHttp_ExitOcpbuttons(OsXmlCallback *a_posxmlcallback);

private:
    OsUsbHttpState *m_pstate;
};

// The interface-open task document that PrimeFilterFile hands a platform of its own.
const char *OsUsbHttpPrimeTask();
// The path of "pcid.txt" (process-wide, computed once).
const char *OsUsbGetPcidPath();
// A 64 x 64 (or the given size) PNG of a picture (PNG, JPEG or BMP) in the log
// folder's "user.png"; a PNG source is answered unchanged.
bool OsUsbMakeUserPicture(char *a_szOutput, uint32_t a_u32OutputSize, uint32_t a_u32Width, uint32_t a_u32Height, const char *a_szSource);

// Helpers of the channel, public for its tests.
// The request packet of a method ("GET", "POST", "DELETE", "RAW") to a URL;
// OsMemAlloc'd, null for an unknown method. *a_pu8Kind is the kind byte.
uint8_t *OsUsbHttpMakePacket(const char *a_szMethod, const char *a_szUrl, const void *a_pvBody, uint32_t a_u32BodySize, uint32_t *a_pu32Length,
                             uint8_t *a_pu8Kind);
// The maximum packet size of a USB version code (512, 1,024 or 64).
uint32_t OsUsbHttpMaxPacket(int32_t a_eosusbversion);
// A JSON string's content: quotes, backslashes and control characters escaped.
bool OsUsbJsonEscape(const char *a_szText, char *a_szBuffer, uint64_t a_u64Size);
// The log's copy of a SetOcpButtons document: the values of SecurityPin and
// PairingId replaced by "****".
void OsUsbHttpMaskSecrets(char *a_szText);
