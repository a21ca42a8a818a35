// The device object's implementation: one state record shared by the core,
// the lock, the socket I/O and the close.
//
// Spin lock order: the lock spin lock (m_lLockSpin) first, then the
// connection spin lock (m_lConnectionSpin), then the close spin lock
// (m_lCloseSpin). A function that already holds one says so by a flag and
// never takes an earlier one after a later one.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosxmltask.h"

#define OS_USBPIPE_TIMEOUTS 13
#define OS_USBCALLBACK_KINDS 10
// A scanner that keeps answering "waking" is asked at most this often.
#define OS_USBWAKING_CAP 60

struct OsUsbState
{
    COsUsb *posusb;
    std::atomic<int32_t> lIsOpen;
    uint32_t ulWires;
    OsUsbInfo *posusbinfo;
    OsUsbInfo osusbinfoOwn; // the current record when there is no probe
    OsUsbOpen osusbopen;
    int32_t alPipeTimeout[OS_USBPIPE_TIMEOUTS];
    int32_t aalPipeRetry[OS_USBPIPE_SLOTS][2];
    size_t sizetMaxChunk;
    uint8_t bSkipClose;
    std::atomic<uint8_t> bSessionEnd;
    std::atomic<uint8_t> bDeviceIsReady;
    uint8_t bDisconnectWontUnlock;
    uint16_t wSocketVersion;

    // The lock (taken in the order stated above).
    OsSpinLock lLockSpin;
    OsSpinLock lConnectionSpin;
    OsSpinLock lCloseSpin;
    std::atomic<int32_t> lLockRef; // read without the spin lock by IsDeviceLocked
    uint8_t bResourceLocked;
    uint8_t bRelockPending;
    COsFile *posfileDeviceLock;
    COsFile *posfilePingLock;  // the scanner service's ping lock, one exchange at a time per computer
    COsFile *posfileDebugLock; // held while locked when VPL_DEBUGUSB begins with 1
    uint8_t bDebugLock;
    int32_t lDeviceLockInterval;
    char szDeviceLockFile[512];

    // The exchange with the scanner.
    int32_t lRequestId;
    COsXmlTask *posxmltaskLockInquiry;
    COsXmlTask *posxmltaskLock;
    COsXmlTask *posxmltaskUnlock;
    char szPcid[64];
    int32_t lLockId;
    char szLockMode[16];
    char szLockReply[1024];
    int32_t alPort[OS_USBPIPE_SLOTS];
    int32_t lReadTimeout;
    EOSUSBPIPE aePipeOrder[OS_USBPIPE_TIMEOUTS];

    // Framing.
    uint8_t abSurplus[OS_USBPIPE_TIMEOUTS];
    OsUsbSocketHeader aSurplusHeader[OS_USBPIPE_TIMEOUTS];
    uint8_t bLockRequestSent;
    uint8_t bUnlockRequestSent;
    int32_t lMinimumDataXfer;

    // Callbacks; none runs after the final close.
    COsUsb::PFNOSUSBCALLBACK apfnCallback[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    void *apvCallbackContext[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    std::atomic<uint8_t> vblIsClosing;
    uint8_t bCloseBusy;

    // The interrupt reader of an open device with an interrupt slot.
    struct OsUsbInterruptThread *posusbinterruptthread;

    // What a re-open after a change needs again: the texts given to Init and
    // the last open description loaded, the pnp.list watch, the count to
    // restore when a pending relock succeeds. The shared pnp list is made on
    // first use.
    char *pszDevicelist;
    char *pszSimulation;
    char *pszLibrary;
    char *pszOsUsbOpen;
    COsFile *posfilePnpListWatch;
    uint8_t bPnpListWatchStarted;
    int32_t lRelockRef;
    class COsUsbPnpList *pospnplist;

    // The device monitor, when the object was made with a monitor mode and a
    // monitor is registered, and the user state it is told again on start.
    class IOsUsbMonitor *posmonitor;
    char szLoggedOn[16];
    char szSession[16];
    char szUser[256];
};

class COsUsbImpl
{
public:
    explicit COsUsbImpl(uint8_t a_bSkipClose);
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl &) = delete;
    COsUsbImpl &operator=(const COsUsbImpl &) = delete;

    EOSSTS Init(uint32_t a_ulWires, const char *a_szDevicelist, const char *a_szSimulation, const char *a_szLibrary);
    EOSSTS Open(OsUsbOpen *a_posusbopen, uint8_t a_bFlag);
    EOSSTS Close(uint8_t a_bNonFinal, const char *a_szCaller, int a_iLine);
    EOSSTS OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, uint8_t a_bSpinHeld);
    EOSSTS LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen);
    int32_t SetTimeout(int32_t a_lPipe, int32_t a_lMilliseconds);
    size_t SetBufferSizes(int32_t a_eosusbwire, uint8_t a_bCached);

    EOSSTS DeviceLock(int32_t a_lTimeout, const char *a_szCaller, uint8_t a_bReserved, uint8_t a_bNetworkLock, uint8_t a_bSpinHeld, uint16_t *a_pwVid,
                      uint16_t *a_pwPid, uint8_t a_bResetPipes);
    EOSSTS DeviceUnlock(uint8_t a_bForce, uint8_t a_bSpinHeld);
    int32_t IsDeviceLocked();
    void FreeSockets();
    uint64_t GetResourceLockRequest(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length, int32_t a_lRequestId);

    EOSSTS IoctlSocket(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                       size_t *a_psizetTransferred, uint8_t a_bInternal, int32_t a_lTimeout);
    // Connection change of the device (2 off line, 1 on line): a lost
    // connection closes softly; the callbacks hear the change.
    EOSSTS OsUsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bSpinHeld, uint8_t a_bLockIo, uint8_t a_bLockRead7);
    EOSSTS SetCallback(int32_t a_lPipe, int32_t a_lKind, COsUsb::PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext);
    EOSSTS InvokeCallback(int32_t a_lPipe, int32_t a_lKind, void *a_pvData, size_t a_sizetData);

    // The interrupt reader: started by the open, armed by I/O control 6,
    // stopped by the final close.
    EOSSTS InterruptStart();
    EOSSTS InterruptRequest(void *a_pvData, size_t a_sizetData);
    void InterruptCancel();
    void InterruptStop();
    void InterruptThreadSocket();
    // The event that ends the reader's socket waits: only on the reader's own
    // thread and its pipe, else null.
    COsSync *InterruptCancelEvent(int32_t a_lPipe);

    // Trace lines of an I/O control: phase 1 before a read or command, 3
    // before a write, 2 after a read that succeeded.
    void TraceIoctl(int32_t a_lPhase, int32_t a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, const void *a_pvData, size_t a_sizetData,
                    const size_t *a_psizetTransferred, int32_t a_lTimeout);

    // Re-open after a change, the reaction to a pnp.list change and the
    // pnp-list access. MonitorPnpListSeen is the reaction to what the probe
    // saw (a_blPresent, a_posusbfindSeen); it takes the spin locks in the
    // stated order.
    EOSSTS ReopenAfterChange(const OsUsbFind *a_posusbfind);
    EOSSTS MonitorPnpList(COsFile *a_posfile);
    EOSSTS MonitorPnpListSeen(bool a_blPresent, const OsUsbFind *a_posusbfindSeen);
    static EOSSTS PnpListWatchCallback(COsFile *a_posfile);
    EOSSTS IsResourceAvailable(const char *a_szDevicefilename);
    EOSSTS PnpListSerialNumbers(char *a_szBuffer, uint64_t a_u64Size);
    EOSSTS PnpAdd(const char *a_szDevice);
    void PnpRemove();
    EOSSTS GetDeviceInfo(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length);
    bool CheckDeviceConfig(const OsUsbFind *a_posusbfind);
    // The installed model of the static-IP scanner at a host, as its
    // <device> entry (empty when none answers or matches).
    void DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn, const char *a_szEventPortIn, char *a_szXml,
                               uint64_t a_u64XmlSize);

    // Monitor requests: forwarded to the device monitor, or the answers of
    // an object without one.
    EOSSTS MonitorCreate(const struct OsUsbMonitorArgs *a_posusbmonitorargs);
    const char *FilterGet();
    char *NicsGet();
    int32_t NicsRevert(const char *a_szRequestFile, const char *a_szArgument);
    bool NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, COsThread *a_posthread);
    int32_t NicsSet(int32_t a_i32Value, const char *a_szArgument);
    EOSSTS FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                     const char *a_szDisplayString);
    class COsDeviceList *MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire);
    EOSSTS MonitorStart(uint32_t a_u32Trace);
    void MonitorStop();
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser);

    OsUsbState *State() { return m_pstate; }

private:
    // The state record made and released; a re-open keeps the pnp.list watch.
    bool StateInit(uint8_t a_bSkipClose);
    void StateRelease(bool a_blKeepPnpListWatch);
    bool PnpListReady();
    void MonitorRelease();
    EOSSTS Exchange(uint8_t a_bNetworkLock, uint8_t a_bSpinHeld, uint16_t *a_pwVid, uint16_t *a_pwPid);
    EOSSTS ConnectPipe(int32_t a_lPipe, const char *a_szName, int32_t a_lConnectMs, int32_t a_lEchoMs, const char *a_szEchoName);
    bool EchoTest(COsSocket *a_possocket, int32_t a_lTimeoutMs, const char *a_szName);
    EOSSTS ReadFramed(int32_t a_lPipe, uint8_t *a_pu8Data, size_t a_sizetData, size_t *a_psizetDelivered, int32_t a_lTimeout, bool a_blVariable,
                      uint8_t a_u8Quiet);
    EOSSTS WriteFramed(int32_t a_lPipe, const void *a_pvData, size_t a_sizetData, size_t *a_psizetWritten, bool a_blLockDocument);
    OsUsbState *m_pstate;
};

// The facade's guard: without an implementation a method logs and answers
// its fixed value (the "usb>>>" form for the methods that log so).
#define OSUSB_IMPL_OR(value)                                    \
    do                                                          \
    {                                                           \
        if (!m_posusbimpl)                                      \
        {                                                       \
            OSLOG(OS_LOG_ERROR, "m_posusbimpl is null...");     \
            return value;                                       \
        }                                                       \
    } while (0)
#define OSUSB_IMPL_OR_USB(value)                                  \
    do                                                            \
    {                                                             \
        if (!m_posusbimpl)                                        \
        {                                                         \
            OSLOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null..."); \
            return value;                                         \
        }                                                         \
    } while (0)

// Ethernet, Wi-Fi and static IP: the wires whose pipes are sockets.
inline bool OsUsbIsNetworkWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBPIPE_STATICIP;
}

// Configuration value of section 1 read as a number, the default when unset.
int32_t OsUsbCfgLong(uint32_t a_u32Tag, int32_t a_i32Default);
// Replaces *a_ppszKept by a copy of a_szText (null stays null); false when
// the copy cannot be made.
bool OsUsbKeepText(char **a_ppszKept, const char *a_szText);
