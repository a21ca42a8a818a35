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
#include <functional>

#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosxmltask.h"

#define OS_USBPIPE_TIMEOUTS 13
#define OS_USBCALLBACK_KINDS 10
// A scanner that keeps answering "waking" is asked at most this often.
#define OS_USBWAKING_CAP 60
// The longest read time-out a lock reply may set on the read pipes, in
// seconds: the longest a pipe ever waits by itself (the open's and the
// manager pipe's 120,000 ms, the USB device's own limit of 120 s).
#define OS_USBREADTIMEOUT_MAX 120

// The control codes a pipe transfer carries (the scanner driver's): 0 plain
// reads and writes, the USB request of the control pipe, the interrupt wait,
// the cancel, the pipe reset and time-out, and the scanner-class request.
#define OS_IOCTL_SEND_USB_REQUEST 0x2200a0u
#define OS_IOCTL_CANCEL_IO 0x80002004u
#define OS_IOCTL_WAIT_ON_DEVICE_EVENT 0x80002008u
#define OS_IOCTL_RESET_PIPE 0x8000201cu
#define OS_IOCTL_SET_TIMEOUT 0x8000202cu
#define OS_IOCTL_SCANNER_CLASS 0x190012u

// One entry of a USB device's pipe table: its interfaces' endpoints in
// descriptor order; the entry's index stands for the pipe file number.
struct OsUsbPipeEntry
{
    uint16_t wMaximumPacketSize;
    uint8_t bEndpointAddress;
    uint8_t bInterval;
    uint32_t u32PipeType; // 0 control, 1 isochronous, 2 bulk, 3 interrupt
};
struct OsUsbPipeConfiguration
{
    uint32_t u32Count;
    OsUsbPipeEntry aentry[8];
};
static_assert(sizeof(OsUsbPipeConfiguration) == 68, "the pipe configuration is 68 bytes");


// The owner's side of remote control as the USB wait uses it, for pipes whose
// slot has OS_USBPIPEFLAGS_PAUSE or OS_USBPIPEFLAGS_ALTERNATE: fnPending looks
// (without taking anything) for a pause or alternate data; fnPause runs the
// pause: calls a_fnRelease (the wait lets go of the pipe's interface), then
// acknowledges and waits for the resume, the requester's end, or
// a_fnCancelled, and calls a_fnClaim before it answers (0 resumed, 8
// cancelled, 7 failed); fnAlternate copies at most a_sizetData bytes of the
// handed data into a_pvData with their count (0), or answers non-zero when
// there are none to take.
struct OsUsbRemoteOwner
{
    std::function<EOSUSBREMOTECONTROL(int32_t a_eosusbpipe)> fnPending;
    std::function<EOSSTS(int32_t a_eosusbpipe, const std::function<void()> &a_fnRelease, const std::function<bool()> &a_fnCancelled,
                         const std::function<void()> &a_fnClaim)>
        fnPause;
    std::function<EOSSTS(int32_t a_eosusbpipe, void *a_pvData, size_t a_sizetData, size_t *a_psizetCount)> fnAlternate;
};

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

    // Callbacks; none runs after the final close, which sets vblIsClosing
    // for the object's life.
    COsUsb::PFNOSUSBCALLBACK apfnCallback[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    void *apvCallbackContext[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    std::atomic<uint8_t> vblIsClosing;
    uint8_t bCloseBusy;

    // The interrupt reader of an open device with an interrupt slot, and
    // whether it is armed: from the moment it took a request (and paused the
    // pipe's owner in another process) until it stops reading. An armed
    // reader's device keeps its lock while it is off line.
    struct OsUsbInterruptThread *posusbinterruptthread;
    std::atomic<uint8_t> blInterruptArmed;
    // The next successful reconnect is silent (no callback, no "added" line):
    // set by a forced drop made before any resource lock request.
    std::atomic<uint8_t> blQuietReconnect;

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
    // Where the device's presence is asked after a list change: made by the
    // first Init that names the devices.
    class COsUsbProbe *posusbprobe;

    // The device monitor, when the object was made with a monitor mode and a
    // monitor is registered, and the user state it is told again on start.
    // bUseNewPnpList: the monitor follows the devices through the new pnp
    // list, and hears the object's connection callback (kind 2) too.
    class IOsUsbMonitor *posmonitor;
    uint8_t bUseNewPnpList;
    char szLoggedOn[16];
    char szSession[16];
    char szUser[256];
    // Remote control: the requester's mutex per pipe (COsSync) and whether
    // this object holds a pause.
    void *ahRemoteMutex[OS_USBPIPE_SLOTS];
    int32_t lRemotePaused;

    // The presence thread of an open USB device ("usbmonitor"), the time of
    // the last removal on the presence clock (ms, 0 none) and the presence
    // probe it asks whether the device is back.
    class COsThread *posthreadMonitor;
    std::atomic<int64_t> i64RemovedMs;
    std::atomic<uint64_t> u64MonitorPasses; // passes made, for the tests
    std::atomic<uint8_t> bMonitorReady;     // the thread has made its set-up
    // The connection the user asked for through the facade (followed by the
    // thread under WIA) and the pnp.list change document while the
    // devicechange callback runs (null otherwise).
    std::atomic<int32_t> lRequestedConnection;
    std::atomic<const char *> pszPnpChange;

    // USB and IEEE 1394 (os_cosusb_usbwire.cpp).
    struct OsUsbWire *posusbwire;
    std::atomic<uint8_t> bDisableSetConnection; // an open runs: connection changes wait
    uint8_t blLockEndpoint;                      // the description lists a lock pipe
    uint8_t bNoSystemResources;
    int64_t tRemoved;

    // Finding and simulation (os_cosusb_find.cpp, os_cosusb_simulate.cpp):
    // the probe simulates the device (taken by FindFirst), this process is
    // the scanner service, and the device library whose SimulationCallback
    // answers the pipes.
    std::atomic<uint8_t> bSimulating;
    uint8_t bIsService;
    COsFile *posfileLibrary;
};

// The clocks the presence thread reads, in ms: the boot-time clock, which
// counts the time the computer slept, and the monotonic clock, which does
// not; a standby shows as a jump between them. Null restores the system's.
typedef int64_t (*OsUsbClockFunction)();
void OsUsbSetPresenceClocks(OsUsbClockFunction a_pfnBoot, OsUsbClockFunction a_pfnMonotonic);
int64_t OsUsbPresenceMonotonicMs();

class COsUsbImpl
{
public:
    explicit COsUsbImpl(uint8_t a_bSkipClose);
    // The device-configuration form; State() is null when it failed.
    COsUsbImpl(uint8_t a_bSkipClose, class COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName,
               const char *a_szSerialNumber);
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl &) = delete;
    COsUsbImpl &operator=(const COsUsbImpl &) = delete;

    EOSSTS Init(uint32_t a_ulWires, const char *a_szDevicelist, const char *a_szSimulation, const char *a_szLibrary);
    EOSSTS Open(OsUsbOpen *a_posusbopen, uint8_t a_bFlag);
    // a_bSoft 1 suspends the device (pipes and sockets closed, off line, the
    // object still open with its description, named objects and threads), 0
    // closes it for good. a_bLockSpinHeld: the caller holds the lock spin lock.
    // a_bKeepLock: a soft close that leaves the lock to its caller.
    EOSSTS Close(uint8_t a_bSoft, const char *a_szCaller, int a_iLine, uint8_t a_bLockSpinHeld = 0, uint8_t a_bKeepLock = 0);
    // The open of a network device; a_blLock 0 only sets the control
    // time-out and takes no lock.
    EOSSTS OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, uint8_t a_blLock, uint8_t a_bSpinHeld);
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
    // a_blForce: the wire itself failed under the device layer (not a
    // removal): off line suspends silently, keeps the lock when a_blKeepLock
    // says so, and makes the next reconnect quiet when no resource lock
    // request was made yet. On line the device opens with its lock and gives
    // it back once the change is told, unless DisconnectWontUnlock is set;
    // a_blKeepLock there (the list watch's return, network wires) keeps it
    // and takes back the count a removal gave back (bRelockPending).
    EOSSTS OsUsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bSpinHeld, uint8_t a_bLockIo, uint8_t a_bLockRead7, uint8_t a_blForce = 0,
                              uint8_t a_blKeepLock = 0);
    EOSSTS SetCallback(int32_t a_lPipe, int32_t a_lKind, COsUsb::PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext);
    // Calls the callback of a pipe and kind with the record (its size, kind,
    // context and facade filled in when the raiser left them 0); 7 without
    // calling after the final close, 1 when none is registered.
    EOSSTS InvokeCallback(int32_t a_lPipe, int32_t a_lKind, OsUsbCallbackData *a_posusbcallbackdata);
    // The same with a record made here: kind IO gets the data as the
    // transfer's buffer and count (none: the end flag), kind
    // CONNECTIONCHANGED the int32 connection a_pvData points to.
    EOSSTS InvokeCallback(int32_t a_lPipe, int32_t a_lKind, void *a_pvData, size_t a_sizetData);
    // A connection change (1 on line, 2 off line, 3 already on line) heard by
    // the whole device's callback (index 13); 0 when none is registered.
    EOSSTS RaiseConnection(int32_t a_lConnection);
    // A departure told to the whole device's callback (unless the session is
    // ending): the device is no longer ready, and a refusal is logged.
    void TellRemoved();

    // Finding devices through the probe.
    EOSSTS FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup);
    EOSSTS FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup);
    // The walks of the probe's tables: registered (true) or found, first or next.
    EOSSTS FindWalk(OsUsbFind *a_posusbfind, bool a_blRegistered, bool a_blFirst);
    EOSSTS CopyInfoToFind(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo);
    const char *ConnectionName(const OsUsbFind *a_posusbfind);

    // Simulation: the library's SimulationCallback becomes kind SIMULATION of
    // every pipe (Init); one transfer of the simulated device; the completed
    // transfer's IO callback.
    EOSSTS SimulationReady(const char *a_szLibrary);
    EOSSTS SimulateIoctl(int32_t a_eosusbioctl, int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData,
                         uint32_t a_ulData, size_t *a_psizetTransferred, int32_t a_lTimeout, OsUsbCallbackData *a_posusbcallbackdata,
                         const std::atomic<bool> *a_pblStop);
    // The simulated transfer of a pipe, routed as LocalDeviceIoControl routes it.
    EOSSTS SimulateTransfer(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                            size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop);
    void RaiseIo(int32_t a_eosusbpipe, void *a_pvData, uint32_t a_ulData, size_t a_sizetCount, OsUsbCallbackData *a_posusbcallbackdata);

    // The interrupt reader: started by the open, armed by I/O control 6,
    // stopped by the final close.
    EOSSTS InterruptStart();
    EOSSTS InterruptRequest(void *a_pvData, size_t a_sizetData);
    // a_blRequest: the caller's own cancel of the interrupt pipe, which ends
    // the network reader; the device layer's release of the sockets does not.
    void InterruptCancel(bool a_blRequest = false);
    void InterruptStop();
    void InterruptThreadSocket();
    EOSSTS InterruptReconnect(struct OsUsbInterruptThread *a_pthread);
    // The event that ends the reader's socket waits: only on the reader's own
    // thread and its pipe, else null.
    COsSync *InterruptCancelEvent(int32_t a_lPipe);
    // One wait of the network reader on a simulated device.
    EOSSTS SimulateInterrupt(void *a_pvData, size_t a_sizetData, size_t *a_psizetCount, const std::atomic<bool> *a_pblStop);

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
    // The connection callback handed on to a monitor that follows the new pnp
    // list (nothing without one).
    void MonitorConnectionCallback(COsUsb::PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext);
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser);
    // Remote control, the requester's side.
    EOSSTS RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol,
                         size_t a_sizetData, const void *a_pvData);
    EOSSTS RemoteControlPipe(OsUsbInfo *a_posusbinfo, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol);
    // Closes the requester's mutexes (the full close).
    void RemoteControlClose();

    // Remote control, the owner's side, on the current record's pipe: its
    // named objects, made by the open for a pipe with PAUSE or ALTERNATE and
    // closed by the full close; the request waiting now (pause, alternate
    // data or none), seen without taking it; and the handling of each after
    // the pipe's transfer has ended.
    EOSSTS RemoteOwnerOpen(EOSUSBPIPE a_eosusbpipe, uint32_t a_ulFlags);
    // The open's part: the objects of every pipe of the description with
    // PAUSE or ALTERNATE, and the USB wait connected to this side (unless a
    // side was connected already).
    void RemoteOwnerConnect();
    void RemoteOwnerClose(EOSUSBPIPE a_eosusbpipe);
    EOSUSBREMOTECONTROL RemoteOwnerPending(EOSUSBPIPE a_eosusbpipe);
    // The pause: a_fnRelease lets go of what the other process needs (the
    // interface claim) before the pause is acknowledged; then the wait for the
    // resume (or the requester's end), polling a_fnCancelled; a_fnClaim takes
    // the interface again. 0 resumed (issue the transfer again), 8 cancelled,
    // 7 the wait failed.
    EOSSTS RemoteOwnerPause(EOSUSBPIPE a_eosusbpipe, const std::function<void()> &a_fnRelease, const std::function<bool()> &a_fnCancelled,
                            const std::function<void()> &a_fnClaim);
    // The alternate data: 0 with the bytes in a_pvData and their count (the
    // sender's ids into a_posusbalternate when given); 6 when no block could
    // be taken (issue the transfer again).
    EOSSTS RemoteOwnerAlternate(EOSUSBPIPE a_eosusbpipe, void *a_pvData, size_t a_sizetData, size_t *a_psizetCount, OsUsbAlternate *a_posusbalternate);

    // The presence thread: started by the open of a USB device, stopped by
    // the full close; it takes the device off line when it goes away (udev
    // no longer lists its node), when the suspend file appears or after a
    // standby, and on line again when the probe finds it back.
    EOSSTS MonitorUsbStart();
    void MonitorUsbStop();
    void MonitorUsbThread(class COsThread *a_posthread);
    void MonitorUsbThreadWia(class COsThread *a_posthread);

    // USB and IEEE 1394: the open, one transfer on a pipe (time-out -1 waits
    // in 1 s slices until *a_pblStop), the pipe I/O controls, the soft close
    // (pipes and device closed, cancel events kept) and the full close.
    EOSSTS OpenAndDeviceLock(OsUsbOpen *a_posusbopen);
    EOSSTS LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                                size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop, uint8_t a_bLockConnection);
    EOSSTS IoctlUsb(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                    size_t *a_psizetTransferred, uint8_t a_bInternal, int32_t a_lTimeout);
    // The I/O control of the current record's wire.
    EOSSTS IoctlWire(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                     size_t *a_psizetTransferred, uint8_t a_bInternal, int32_t a_lTimeout);
    EOSSTS UsbResetAll(int32_t a_lMode);
    void UsbCloseSoft();
    // A connection change on USB: off line closes softly and unlocks, on
    // line opens again; the callbacks hear 2, 1, or 3 for already on line.
    // a_bLockSpinHeld: the caller holds the lock spin lock.
    EOSSTS UsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bLockSpinHeld = 0, uint8_t a_blForce = 0, uint8_t a_blKeepLock = 0);
    void UsbCloseFull();
    bool UsbHasLockPipes();
    // Connects the USB wait to the owner's side of remote control.
    void UsbSetRemoteOwner(const OsUsbRemoteOwner &a_remote);
    bool UsbHasRemoteOwner();
    bool UsbCancelPipe(int32_t a_lPipe);
    void UsbResetCancel(int32_t a_lPipe);
    bool UsbPipeConfiguration(OsUsbPipeConfiguration *a_ppipeconfiguration, uint32_t *a_pu32ReadAlignment);
    // The pipe table entry a logical pipe was opened on, -1 when not open.
    int UsbPipeFileIndex(int32_t a_lPipe);

    OsUsbState *State() { return m_pstate; }

private:
    // The state record made and released; a re-open keeps the pnp.list watch.
    bool StateInit(uint8_t a_bSkipClose);
    // The device-configuration mode of the constructor: false when it fails.
    bool DeviceConfigInit(class COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName,
                          const char *a_szSerialNumber);
    void StateRelease(bool a_blKeepPnpListWatch);
    bool PnpListReady();
    // The probe made and registered by Init (false: Init fails); the list
    // watch started by the network open (its failing status, else 0).
    bool ProbeReady(const char *a_szDevicelist, const char *a_szSimulation);
    EOSSTS PnpListWatchStart();
    // Whether the open follows the device through the list files.
    bool PnpListWatchWanted();
    // The open's presence watch on USB: the model's list file in the
    // service's lists folder, else the presence thread.
    EOSSTS UsbPresenceStart();
    // Whether the probe sees the opened device after a change of a_posfile, and as what.
    bool ProbeOnline(COsFile *a_posfile, OsUsbFind *a_posusbfindSeen);
    void MonitorRelease();
    EOSSTS Exchange(uint8_t a_bNetworkLock, uint8_t a_bSpinHeld, uint16_t *a_pwVid, uint16_t *a_pwPid);
    // Connects one pipe's socket with its echo test; *a_pblEchoFailed tells
    // an echo failure from a failed connect.
    EOSSTS ConnectPipe(int32_t a_lPipe, const char *a_szName, int32_t a_lConnectMs, int32_t a_lEchoMs, const char *a_szEchoName,
                       bool *a_pblEchoFailed = nullptr);
    bool EchoTest(COsSocket *a_possocket, int32_t a_lTimeoutMs, const char *a_szName);
    EOSSTS ReadFramed(int32_t a_lPipe, uint8_t *a_pu8Data, size_t a_sizetData, size_t *a_psizetDelivered, int32_t a_lTimeout, bool a_blVariable,
                      uint8_t a_u8Quiet);
    EOSSTS WriteFramed(int32_t a_lPipe, const void *a_pvData, size_t a_sizetData, size_t *a_psizetWritten, bool a_blLockDocument);
    EOSSTS MatchPipes();
    EOSSTS Transfer(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                    size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop, bool *a_pblOffline);
    struct OsUsbWire *UsbWire();
    // The device node of an on-line USB connection, copied under the lock of
    // its connection changes (a reopen writes it anew); false while a change
    // is under way or the connection is off line.
    bool UsbDeviceNodeOnline(char *a_szNode, size_t a_sizetNode);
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
// The connection of a record that threads of the USB wire read while another
// changes it.
inline EOSUSBCONNECTION OsUsbConnectionOf(const OsUsbInfo *a_posusbinfo)
{
    return (EOSUSBCONNECTION)__atomic_load_n((const int32_t *)&a_posusbinfo->osusbfind.eosusbconnection, __ATOMIC_ACQUIRE);
}
inline void OsUsbConnectionSet(OsUsbInfo *a_posusbinfo, EOSUSBCONNECTION a_eosusbconnection)
{
    __atomic_store_n((int32_t *)&a_posusbinfo->osusbfind.eosusbconnection, (int32_t)a_eosusbconnection, __ATOMIC_RELEASE);
}

// What the USB open answers in place of starting the presence thread (null:
// the thread is started).
void OsUsbSetPresenceStartSeam(EOSSTS (*a_pfnStart)());

// The seconds clock of the USB wait's standby check (null: the real one).
void OsUsbSetStandbyClockSeam(int64_t (*a_pfnClock)());

// USB and IEEE 1394: the wires whose pipes are the device's own.
inline bool OsUsbIsUsbWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_USB || a_eosusbwire == OS_USBPIPE_1394;
}

// Ethernet, Wi-Fi and static IP: the wires whose pipes are sockets.
inline bool OsUsbIsNetworkWire(int32_t a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_ETHER || a_eosusbwire == OS_USBWIRE_WIFI || a_eosusbwire == OS_USBPIPE_STATICIP;
}

// Closes and removes the debug lock file when it is held.
void DebugLockRelease(OsUsbState *a_pstate);
// What the object learns of its process at construction: the scanner web
// API's identifier of this computer (empty without a configuration) and
// whether the process is the scanner service.
void OsUsbReadProcessFacts(char *a_szPcid, uint64_t a_u64PcidSize, uint8_t *a_pbIsService);
// Whether an open keeps an interrupt line (a slot of the interrupt pipe or
// one with the bulk-interrupt flag); a dropped line is logged. On a network
// wire a line marked to be removed from the network is dropped unless it
// carries a pause or a monitor flag of its own.
bool OsUsbInterruptLineKept(const OsUsbOpenPipe &a_pipe, uint8_t a_bMonitorButtonEvents, bool a_blNetwork);
// The switches that keep an open device's presence thread from starting.
bool OsUsbPresenceSwitchedOff();

// Configuration value of section 1 read as a number, the default when unset.
int32_t OsUsbCfgLong(uint32_t a_u32Tag, int32_t a_i32Default);
// Replaces *a_ppszKept by a copy of a_szText (null stays null); false when
// the copy cannot be made.
bool OsUsbKeepText(char **a_ppszKept, const char *a_szText);
