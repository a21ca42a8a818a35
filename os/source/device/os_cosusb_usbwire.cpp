// The device object on USB (libusb over the usbfs node) and IEEE 1394 (the
// device node alone): the open that matches the caller's pipes to the
// device's endpoints and claims only their interfaces, the one transfer of
// a pipe with its wait, and the pipe I/O controls.
//
// Every transfer is asynchronous: the libusb event thread of the device
// object completes it and signals the pipe's I/O event; the caller waits once
// for that event or the pipe's cancel event, with its time-out. A time-out or
// a cancel cancels the transfer and waits for its completion, so that no
// transfer is left pending when the call returns.
#include <fcntl.h>
#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_service.h"

namespace
{
// Indexed by the pipe number itself, so the order here has to follow the values of the OS_USBPIPE
// constants. A name out of place would make the log lines speak of the wrong pipe.
const char *const s_aszPipeName[OS_USBPIPE_SLOTS] = {"OS_USBPIPE_UNDEFINED", "OS_USBPIPE_BULKIN",     "OS_USBPIPE_BULKOUT",  "OS_USBPIPE_CONTROL",
                                                     "OS_USBPIPE_IMAGEFRONT", "OS_USBPIPE_IMAGEREAR",  "OS_USBPIPE_INTERRUPT", "OS_USBPIPE_BULKINTERRUPT",
                                                     "OS_USBPIPE_LOCKIN",     "OS_USBPIPE_LOCKOUT",    "OS_USBPIPE_MGRIN",    "OS_USBPIPE_MGROUT",
                                                     "OS_USBPIPE_BULKOUTINTERRUPT", "OS_USBPIPE_LAST"};

const char *PipeName(int32_t a_lPipe)
{
    return (a_lPipe >= 0 && a_lPipe < OS_USBPIPE_SLOTS) ? s_aszPipeName[a_lPipe] : "???";
}

bool IsWritePipe(int32_t a_lPipe)
{
    // MatchPipes gives these pipes a bulk OUT endpoint. The control pipe is in neither this set
    // nor the read set, since it is set up apart from the table.
    return a_lPipe == OS_USBPIPE_BULKOUT || a_lPipe == OS_USBPIPE_LOCKOUT || a_lPipe == OS_USBPIPE_MGROUT || a_lPipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

bool IsReadPipe(int32_t a_lPipe)
{
    // Besides steering the match to bulk IN endpoints, this set decides how Transfer reports an
    // aborted transfer: for a pipe listed here it is a time-out, for the others, the interrupt
    // pipe among them, a failure.
    return a_lPipe == OS_USBPIPE_BULKIN || a_lPipe == OS_USBPIPE_IMAGEFRONT || a_lPipe == OS_USBPIPE_IMAGEREAR || a_lPipe == OS_USBPIPE_LOCKIN ||
           a_lPipe == OS_USBPIPE_MGRIN;
}

// Monotonic, so that a change of the wall clock neither shortens nor lengthens a transfer's
// deadline.
int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The clock an unlimited wait compares with its slices to notice a standby:
// seconds since 1970 unless a test puts its own in.
std::atomic<int64_t (*)()> s_pfnStandbyClock{OsTimeGetTime};

// Adds 1 to the event's counter. Several signals before a drain merge into one wake-up, so a
// signal says that something happened, not how often. Only an interrupted write is repeated.
void Signal(int a_fd)
{
    const uint64_t u64 = 1;
    while (write(a_fd, &u64, sizeof(u64)) < 0 && errno == EINTR)
    {
    }
}

// Needs a non-blocking event: the first read takes the whole counter, the next finds it at zero,
// fails and ends the loop. On a blocking descriptor that second read would hang.
void Drain(int a_fd)
{
    uint64_t u64;
    while (read(a_fd, &u64, sizeof(u64)) > 0)
    {
    }
}

// One pipe of the open device.
struct UsbPipe
{
    // MatchPipes sets this last, once the events and the transfer exist, and the soft close clears
    // it. The other fields say nothing about whether the pipe is usable, as some of them keep
    // their old values after a close.
    bool blOpen = false;
    uint8_t bAddress = 0;   // endpoint address
    uint8_t bType = 0;      // 2 bulk, 3 interrupt
    uint8_t bInterface = 0;
    // Stays at its old value after a soft close, so UsbPipeFileIndex looks at blOpen first. The
    // control pipe has no entry in the table and keeps -1 even while it is open.
    int iIndex = -1;        // the entry of the pipe table
    // Made anew by each open and closed by the soft close. The transfer carries this descriptor's
    // number, so it has to outlive the transfer.
    int fdIo = -1;          // the transfer completed
    // Because it survives the soft close, UsbCancelPipe can signal it whether or not the pipe is
    // open at that moment; it is closed only in UsbCloseFull.
    int fdCancel = -1;      // a cancel request; kept across a soft close
    // One transfer object for the whole life of the open pipe, filled again by each call of
    // Transfer. A pipe therefore carries one call at a time.
    libusb_transfer *ptransfer = nullptr;
};
} // namespace

// The device object's USB state.
struct OsUsbWire
{
    using Remote = OsUsbRemoteOwner;
    libusb_context *pctx = nullptr;
    // Set only while a USB device is open. Transfer, UsbResetAll and UsbPipeConfiguration take a
    // null handle as "no USB device", which also covers IEEE 1394.
    libusb_device_handle *phandle = nullptr;
    std::thread threadEvents;
    // Ends the loop of threadEvents. It is cleared before each start of the thread, because the
    // same object is opened again after a soft close.
    std::atomic<bool> blStopEvents{false};
    UsbPipe apipe[OS_USBPIPE_SLOTS];
    // One bit for each claimed interface number: interfaces 0 and 2 give 0x5. The open uses it to
    // claim a shared interface once, the soft close to release just what was claimed.
    uint32_t u32Claimed = 0;
    int fd1394 = -1;
    OsUsbPipeConfiguration pipeconfiguration = {};
    // Runs parallel to the entries of pipeconfiguration: element u is the interface number of
    // table entry u. Both stop at 8 entries, so raising one limit means raising the other.
    uint8_t abInterface[8] = {0};
    // The packet size of the first bulk IN endpoint in descriptor order, or 0 when the device has
    // none.
    uint32_t u32ReadAlignment = 0;
    // Transfers in flight; a soft close cancels them and waits for them to leave.
    std::mutex mutex;
    // Notified whenever a call leaves; the soft close waits on it until iInFlight is 0.
    std::condition_variable cv;
    // Calls inside LocalDeviceIoControl between entry and exit, simulated ones included. Read and
    // written only under mutex.
    int iInFlight = 0;
    // Guarded by mutex like the counter. While it is set, new calls are turned away with
    // OS_STS_CANCEL, so the counter can only fall.
    bool blClosing = false;
    // Held over a whole soft close, so two threads closing at once don't free the same transfers
    // and handles twice. It is taken before mutex, and that order has to stay.
    std::mutex mutexClose;
    std::mutex mutexConnection; // connection changes, one at a time
    Remote remote;
};

namespace
{
// Runs on the event thread and does no more than wake the waiter, which then reads status and
// length from the transfer itself. The user data is the event's descriptor number cast to a
// pointer, not an address to follow.
void LIBUSB_CALL TransferDone(libusb_transfer *a_ptransfer)
{
    Signal((int)(intptr_t)a_ptransfer->user_data);
}

// The usbfs node and identity of the record's device as udev lists it: by
// node when the record names one, else by vendor, product and serial number.
bool UdevFind(OsUsbFind *a_posusbfind, int *a_piBus, int *a_piAddress)
{
    udev *pudev = udev_new();
    if (!pudev)
        return false;
    // The two buses keep their ids in different places: on IEEE 1394 they are read from udev
    // properties, on USB from the attributes of the device's directory.
    const bool bl1394 = a_posusbfind->eosusbwire == OS_USBPIPE_1394;
    udev_enumerate *penum = udev_enumerate_new(pudev);
    udev_enumerate_add_match_subsystem(penum, bl1394 ? "firewire" : "usb");
    // The usb subsystem lists interfaces next to the devices; this keeps only the devices, which
    // carry the node and the bus numbers needed below.
    if (!bl1394)
        udev_enumerate_add_match_property(penum, "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(penum);
    bool blFound = false;
    udev_list_entry *pentry;
    udev_list_entry_foreach(pentry, udev_enumerate_get_list_entry(penum))
    {
        // The entry's name is the device's path in sysfs. A device that went away since the scan
        // gives null here and is passed over.
        udev_device *pdevice = udev_device_new_from_syspath(pudev, udev_list_entry_get_name(pentry));
        if (!pdevice)
            continue;
        const char *szNode = udev_device_get_devnode(pdevice);
        const char *szVid = bl1394 ? udev_device_get_property_value(pdevice, "ID_VENDOR_ID") : udev_device_get_sysattr_value(pdevice, "idVendor");
        const char *szPid = bl1394 ? udev_device_get_property_value(pdevice, "ID_MODEL_ID") : udev_device_get_sysattr_value(pdevice, "idProduct");
        const char *szSerial = bl1394 ? udev_device_get_property_value(pdevice, "ID_SERIAL_SHORT") : udev_device_get_sysattr_value(pdevice, "serial");
        const char *szBcd = udev_device_get_sysattr_value(pdevice, "bcdDevice");
        // The ids are hexadecimal text, with or without a leading 0x: "1a2b" becomes 6699. A
        // missing id becomes -1, so such a device doesn't match a record that holds real ids.
        const int32_t lVid = szVid ? (int32_t)strtol(szVid, nullptr, 16) : -1;
        const int32_t lPid = szPid ? (int32_t)strtol(szPid, nullptr, 16) : -1;
        std::string strSerial = szSerial ? szSerial : "";
        // Attribute text may end in a newline or blanks. They are cut so that the exact comparison
        // below works: "AB12 " followed by a newline becomes "AB12".
        while (!strSerial.empty() && (strSerial.back() == '\n' || strSerial.back() == ' '))
            strSerial.pop_back();
        // A device needs a node, the same vendor and the same product. The serial number counts
        // only when the record names one; with an empty one the first device of that model in
        // udev's order is taken. The record's old node plays no part, so a device plugged in again
        // is found under its new node.
        const bool blMatch = szNode && lVid == a_posusbfind->lVid && lPid == a_posusbfind->lPid &&
                             (a_posusbfind->szSerialNumber[0] == 0 || strSerial == a_posusbfind->szSerialNumber);
        if (blMatch)
        {
            // The record is brought up to date from the device found. The copy has to be made
            // before the device is released below, since szNode points into it.
            SStrCpy(a_posusbfind->szDevicefilename, sizeof(a_posusbfind->szDevicefilename), szNode);
            SStrCpy(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), strSerial.c_str());
            // Hexadecimal like the ids: "0210" is stored as 0x210, which is 528.
            if (szBcd)
                a_posusbfind->lRev = (int32_t)strtol(szBcd, nullptr, 16);
            // Bus and device number lead the open to the same device in libusb's list. A missing
            // value gives -1, which matches no entry there, and the open then fails as if the
            // device were gone.
            const char *szBus = udev_device_get_sysattr_value(pdevice, "busnum");
            const char *szAddress = udev_device_get_sysattr_value(pdevice, "devnum");
            *a_piBus = szBus ? atoi(szBus) : -1;
            *a_piAddress = szAddress ? atoi(szAddress) : -1;
            blFound = true;
        }
        // Frees the strings read above, so it comes after their last use and also runs for devices
        // that didn't match. The first match ends the search.
        udev_device_unref(pdevice);
        if (blFound)
            break;
    }
    udev_enumerate_unref(penum);
    udev_unref(pudev);
    return blFound;
}
} // namespace

// Makes the USB state at first need and then returns the same object until UsbCloseFull deletes
// it. Null when there is no memory, so each caller has to check the result.
OsUsbWire *COsUsbImpl::UsbWire()
{
    if (!m_pstate->posusbwire)
        m_pstate->posusbwire = new (std::nothrow) OsUsbWire;
    return m_pstate->posusbwire;
}

// Closes the pipes and the device but keeps the cancel events (a soft close:
// the object stays open and comes back with OpenAndDeviceLock).
void COsUsbImpl::UsbCloseSoft()
{
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (!pwire)
        return;
    // A second closer waits here until the first is through, then finds null handles and closed
    // pipes and does little more.
    std::lock_guard<std::mutex> lockClose(pwire->mutexClose);
    {
        std::unique_lock<std::mutex> lock(pwire->mutex);
        // Set under the mutex that LocalDeviceIoControl counts under. A call is thus either
        // counted already and waited for below, or it sees the flag and is refused; none slips in
        // between.
        pwire->blClosing = true;
        for (const UsbPipe &pipe : pwire->apipe)
            if (pipe.fdCancel >= 0 && pipe.blOpen)
                Signal(pipe.fdCancel);
        // Transfers in flight use the handles and events freed below, so nothing is torn down
        // before the last has left. The event thread still runs at this point, as it has to
        // deliver the completions of the cancelled transfers. The closing thread must not be
        // counted itself, or it would wait for itself forever.
        pwire->cv.wait(lock, [pwire] { return pwire->iInFlight == 0; });
    }
    for (int32_t l = 0; l < OS_USBPIPE_SLOTS; l++)
    {
        UsbPipe &pipe = pwire->apipe[l];
        if (pipe.ptransfer)
        {
            // Allowed only because nothing is in flight any more; libusb forbids freeing an active
            // transfer. Pipes are cleaned up by what they hold and not by blOpen, so one that
            // failed halfway through MatchPipes is freed too.
            libusb_free_transfer(pipe.ptransfer);
            pipe.ptransfer = nullptr;
        }
        if (pipe.fdIo >= 0)
            close(pipe.fdIo);
        pipe.fdIo = -1;
        pipe.blOpen = false;
        if (m_pstate->posusbinfo)
            m_pstate->posusbinfo->ahPipe[l] = -1;
    }
    // Has to come before the handle is closed. The bits of u32Claimed say what to release: with
    // 0x5 it is interfaces 0 and 2, and the others are not touched.
    if (pwire->phandle)
    {
        // A released interface is free for the next process at once.
        for (uint8_t b = 0; b < 8; b++)
            if (pwire->u32Claimed & (1u << b))
                libusb_release_interface(pwire->phandle, b);
    }
    pwire->u32Claimed = 0;
    if (pwire->pctx)
    {
        // The flag goes up before the wake-up, so the thread finds it set when its current round
        // of event handling returns. Without the wake-up the join could take up to the 200 ms of
        // one round.
        pwire->blStopEvents = true;
        libusb_interrupt_event_handler(pwire->pctx);
        // Not joinable when the open failed before it started the thread, for example because the
        // device was not in the list.
        if (pwire->threadEvents.joinable())
            pwire->threadEvents.join();
    }
    // The order is thread, handle, context: the thread works on the context until it is joined,
    // and libusb wants its handles closed before the context is given up.
    if (pwire->phandle)
        libusb_close(pwire->phandle);
    pwire->phandle = nullptr;
    if (pwire->pctx)
        libusb_exit(pwire->pctx);
    pwire->pctx = nullptr;
    if (pwire->fd1394 >= 0)
        close(pwire->fd1394);
    pwire->fd1394 = -1;
    // Takes back the signals sent at the top and cancels that met no transfer. One left behind
    // would end the first transfer after the reopen as cancelled.
    for (const UsbPipe &pipe : pwire->apipe)
        if (pipe.fdCancel >= 0)
            Drain(pipe.fdCancel);
    // New transfers are let in again only now, after the last step. Until the next open they find
    // no handle and report the device as off line.
    std::lock_guard<std::mutex> lock(pwire->mutex);
    pwire->blClosing = false;
}

// The end of the USB state. No other thread may use it from here on, as UsbWire would make a fresh
// one and pointers to the old one dangle.
void COsUsbImpl::UsbCloseFull()
{
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (!pwire)
        return;
    // Returns with its locks released, which is needed before the object that holds the mutexes is
    // deleted below.
    UsbCloseSoft();
    for (UsbPipe &pipe : pwire->apipe)
    {
        if (pipe.fdCancel >= 0)
            close(pipe.fdCancel);
        pipe.fdCancel = -1;
    }
    delete pwire;
    m_pstate->posusbwire = nullptr;
}

// Null puts the normal clock back. The function given has to count in seconds, since Transfer
// compares its advance with a limit in seconds.
void OsUsbSetStandbyClockSeam(int64_t (*a_pfnClock)())
{
    s_pfnStandbyClock.store(a_pfnClock ? a_pfnClock : OsTimeGetTime);
}

// The functions are stored in the USB state, which is made here if need be. They last through soft
// closes and reopens and go with UsbCloseFull. Without memory the call has no effect, which
// UsbHasRemoteOwner then shows.
void COsUsbImpl::UsbSetRemoteOwner(const OsUsbRemoteOwner &a_remote)
{
    if (OsUsbWire *pwire = UsbWire())
        pwire->remote = a_remote;
}

bool COsUsbImpl::UsbHasRemoteOwner()
{
    return m_pstate->posusbwire && m_pstate->posusbwire->remote.fnPending;
}

bool COsUsbImpl::UsbHasLockPipes()
{
    OsUsbWire *pwire = m_pstate->posusbwire;
    // Both directions are needed for a lock exchange, so one open lock pipe alone counts as none.
    // False again after a soft close.
    return pwire && pwire->apipe[OS_USBPIPE_LOCKIN].blOpen && pwire->apipe[OS_USBPIPE_LOCKOUT].blOpen;
}

// With an argument this is the first open: it stores the caller's choice of pipes in the state.
// With null it is a reopen that uses the stored choice, as after a lost connection. A lock that
// needs no pipes is taken before the device is touched, a lock over pipes only after they are open
// and claimed. On success the lock is still held, and it is the caller's to give back.
EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen *a_posusbopen)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAILURE;
    }
    // Only a first open is refused on an open object. A reopen may find lIsOpen still set and
    // closes what is open itself.
    if (a_posusbopen && m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    OsUsbWire *pwire = UsbWire();
    if (!pwire)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    // While this is set, UsbSetConnection returns at once. A transfer of the lock exchange that
    // fails during the open therefore can't start a close or a second reopen in the middle of this
    // one. Clear takes it back on each way out, early returns included.
    m_pstate->bDisableSetConnection = 1;
    struct Clear
    {
        OsUsbState *pstate;
        ~Clear() { pstate->bDisableSetConnection = 0; }
    } clear{m_pstate};
    // Opened again while its pipes are still open: they are closed first.
    if (!a_posusbopen && (pwire->phandle || pwire->fd1394 >= 0))
        UsbCloseSoft();
    int32_t lLockTimeout = 0;
    if (a_posusbopen)
    {
        // The device is the record the caller found.
        if (!a_posusbopen->pvHandle)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
            return OS_STS_FAILURE;
        }
        if (a_posusbopen->pvHandle != posusbinfo)
        {
            // The named record's sockets and handles, if it has any, stay its own.
            *posusbinfo = *(const OsUsbInfo *)a_posusbopen->pvHandle;
            memset(posusbinfo->apossocket, 0, sizeof(posusbinfo->apossocket));
            for (intptr_t &h : posusbinfo->ahPipe)
                h = -1;
        }
        // The caller's list may be in any order; the copy is emptied and filled again by pipe
        // number, so that slot 6 holds pipe 6 or nothing. MatchPipes relies on this when it
        // compares a slot's pipe with its index.
        OsUsbOpen osusbopen = *a_posusbopen;
        memset(osusbopen.aosusbopenpipe, 0, sizeof(osusbopen.aosusbopenpipe));
        lLockTimeout = a_posusbopen->lLockTimeout;
        m_pstate->blLockEndpoint = 0;
        // Settled from the caller's full list before the filter below. It decides whether the lock
        // is taken before the open or after it.
        for (int32_t l = 0; l < OS_USBPIPE_SLOTS - 1; l++)
        {
            const OsUsbOpenPipe &pipe = a_posusbopen->aosusbopenpipe[l];
            if (pipe.eosusbpipe == OS_USBPIPE_LOCKIN || pipe.eosusbpipe == OS_USBPIPE_LOCKOUT)
                m_pstate->blLockEndpoint = 1;
        }
        const int32_t lWia = OsCfgIsWia();
        // Comes down to: under WIA always, otherwise only when the scanner service is used and the
        // wire is not USB. A USB device outside WIA keeps its web API pipes even with the service
        // in use.
        const bool blWebApiElsewhere = (OsUsbUseScannerService(false, nullptr) != 0 || lWia != 0) &&
                                       (a_posusbopen->osusbfind.eosusbwire != OS_USBWIRE_USB || lWia != 0);
        for (int32_t l = 0; l < OS_USBPIPE_SLOTS; l++)
        {
            const OsUsbOpenPipe &pipe = a_posusbopen->aosusbopenpipe[l];
            // The list ends at the first entry without a valid pipe number; entries behind a gap
            // are not looked at.
            if (pipe.eosusbpipe < 1 || pipe.eosusbpipe > 12)
                break;
            // The web API's pipes are left to the scanner service off USB or under WIA.
            if ((pipe.ulFlags & OS_USBPIPEFLAGS_REMOVEFROMNET) && blWebApiElsewhere)
            {
                OSLOG(OS_LOG_INFO, "Removing usbhttp endpoint...%d", (int)pipe.eosusbpipe);
                continue;
            }
            // A bulk pipe that carries the interrupt flag is treated as an interrupt line too, and
            // both may be dropped by the test that follows.
            const bool blInterrupt = pipe.eosusbpipe == OS_USBPIPE_INTERRUPT || (pipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT);
            if (blInterrupt && !OsUsbInterruptLineKept(pipe, a_posusbopen->bMonitorButtonEvents, false))
                continue;
            osusbopen.aosusbopenpipe[pipe.eosusbpipe] = pipe;
        }
        OSLOG(OS_LOG_PROTOCOL, "DMP : blLockEndpoint:         ....%d", (int)m_pstate->blLockEndpoint);
        // Stored after the filter, so that a reopen without an argument comes back with the same
        // pipes.
        m_pstate->osusbopen = osusbopen;
    }
    const OsUsbOpen &osusbopen = m_pstate->osusbopen;
    const bool bl1394 = posusbinfo->osusbfind.eosusbwire == OS_USBPIPE_1394;

    // First lock: before anything is opened when the lock needs no pipes.
    auto lockSixTimes = [&](uint8_t a_bResetPipes) -> EOSSTS {
        EOSSTS eossts = OS_STS_SUCCESS;
        // Only a busy lock is tried again. Six attempts have five pauses of one second between
        // them, so a lock that stays busy costs about 5 s on top of the time inside DeviceLock.
        // Other errors return at once.
        for (int iAttempt = 1; iAttempt <= 6; iAttempt++)
        {
            eossts = DeviceLock(lLockTimeout, "OpenAndDeviceLock", 0, 0, 0, nullptr, nullptr, a_bResetPipes);
            if (eossts != OS_STS_BUSY || iAttempt == 6)
                break;
            OSLOG(OS_LOG_INFO, "usb>>> unable to acquire device lock...<busy>");
            OsSleep(1000, __FILE__, __LINE__);
        }
        if (eossts != OS_STS_SUCCESS)
            OSLOG(OS_LOG_INFO, "usb>>> unable to acquire device lock...<%d>", (int)eossts);
        return eossts;
    };
    // Tells the fail path below whether there is a lock to give back.
    bool blLocked = false;
    if (!m_pstate->blLockEndpoint && !osusbopen.bNoDeviceLock)
    {
        // Nothing is open yet, so a failure can return directly, without the clean-up used further
        // down.
        const EOSSTS eossts = lockSixTimes(0);
        if (eossts != OS_STS_SUCCESS)
            return eossts;
        blLocked = true;
    }
    // A simulated device: nothing is opened, its library answers the pipes.
    if (m_pstate->bSimulating.load())
    {
        // The state is set as after a real open, so that callers see no difference. No USB handle
        // exists, which is why LocalDeviceIoControl has to send the transfers to SimulateTransfer.
        OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_ONLINE);
        m_pstate->lIsOpen.store(1);
        m_pstate->lRequestedConnection.store(OS_USBCONNECTION_ONLINE);
        SetBufferSizes(posusbinfo->osusbfind.eosusbwire, 0);
        if (osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe == OS_USBPIPE_INTERRUPT)
        {
            OSLOG(OS_LOG_INFO, "event>>> InterruptThread started if: %d == %d Or %d", (int)osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe, 6, 7);
            const EOSSTS eossts = InterruptStart();
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread failed to start...%d", (int)eossts);
                // lIsOpen went up before the interrupt thread started, so a failed start has to
                // take it back, or the next open would be refused as already open.
                m_pstate->lIsOpen.store(0);
                if (blLocked)
                    DeviceUnlock(0, 0);
                return eossts;
            }
        }
        return OS_STS_SUCCESS;
    }
    // Whatever fails from here undoes what this call opened.
    // The lock goes back while the lock pipes are still open, so that the
    // scanner hears the unlock too.
    auto fail = [&](EOSSTS a_eossts) {
        if (blLocked)
            DeviceUnlock(0, 0);
        // Copes with any stage of the open: it checks each handle, thread and event before it
        // frees it.
        UsbCloseSoft();
        return a_eossts;
    };
    int iBus = -1, iAddress = -1;
    // Done on each open, reopens included, because a device plugged in again has a new node and a
    // new device number.
    if (!UdevFind(&posusbinfo->osusbfind, &iBus, &iAddress))
    {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", posusbinfo->osusbfind.szDevicefilename);
        return fail(OS_STS_FAILURE);
    }
    OSLOG(OS_LOG_PROTOCOL, "usb>>> CreateFile(%s,RW)", posusbinfo->osusbfind.szDevicefilename);
    if (bl1394)
    {
        // IEEE 1394: the device node alone; no descriptors, no pipe files.
        pwire->fd1394 = open(posusbinfo->osusbfind.szDevicefilename, O_RDWR | O_CLOEXEC);
        if (pwire->fd1394 < 0)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", posusbinfo->osusbfind.szDevicefilename);
            return fail(OS_STS_FAILURE);
        }
        // On IEEE 1394 the slot holds the node's descriptor, while on USB it holds 0 for the
        // control pipe and a table index for the others. The soft close sets -1 in all of them.
        posusbinfo->ahPipe[OS_USBPIPE_CONTROL] = pwire->fd1394;
        OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_ONLINE);
        m_pstate->alPipeTimeout[OS_USBPIPE_CONTROL] = 120000;
        // Without lock pipes the second lock is the lock file's alone.
        if (m_pstate->blLockEndpoint && !osusbopen.bNoDeviceLock)
        {
            const EOSSTS eossts = lockSixTimes(1);
            if (eossts != OS_STS_SUCCESS)
                return fail(eossts);
        }
        m_pstate->lIsOpen.store(1);
        m_pstate->lRequestedConnection.store(OS_USBCONNECTION_ONLINE);
        SetBufferSizes(OS_USBPIPE_1394, 0);
        return OS_STS_SUCCESS;
    }
    // Each open has a context of its own, which the soft close gives up. After a failure the
    // pointer is set back to null so that libusb_exit is not called on it.
    if (libusb_init(&pwire->pctx) != 0)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", posusbinfo->osusbfind.szDevicefilename);
        pwire->pctx = nullptr;
        return fail(OS_STS_FAILURE);
    }
    libusb_device **ppdevice = nullptr;
    // Negative on failure: the loop then doesn't run, the list stays null, and the open fails
    // below with "no device".
    const ssize_t sCount = libusb_get_device_list(pwire->pctx, &ppdevice);
    libusb_device *pdevice = nullptr;
    for (ssize_t s = 0; s < sCount; s++)
        if (libusb_get_bus_number(ppdevice[s]) == iBus && libusb_get_device_address(ppdevice[s]) == iAddress)
            pdevice = ppdevice[s];
    // The choice by bus and device number keeps two scanners of the same model apart, which the
    // vendor and product ids could not.
    const int iOpen = pdevice ? libusb_open(pdevice, &pwire->phandle) : LIBUSB_ERROR_NO_DEVICE;
    libusb_device_descriptor descriptor = {};
    libusb_config_descriptor *pconfig = nullptr;
    if (iOpen == 0)
    {
        libusb_get_device_descriptor(pdevice, &descriptor);
        libusb_get_active_config_descriptor(pdevice, &pconfig);
    }
    // The list's reference is what keeps pdevice valid, so this waits until the descriptors are
    // read. The open handle holds a reference of its own and stays good.
    if (ppdevice)
        libusb_free_device_list(ppdevice, 1);
    if (iOpen != 0 || !pconfig)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", posusbinfo->osusbfind.szDevicefilename);
        if (pconfig)
            libusb_free_config_descriptor(pconfig);
        return fail(OS_STS_FAILURE);
    }
    // The thread has to run before the first transfer is submitted: completions reach TransferDone
    // only through it, and a wait in Transfer would otherwise see no end. The flag may still be
    // set from the last soft close, so it is cleared first.
    pwire->blStopEvents = false;
    pwire->threadEvents = std::thread([pwire] {
        while (!pwire->blStopEvents.load())
        {
            // 200000 microseconds, so the stop flag is looked at about five times a second even
            // when no event comes.
            timeval tv = {0, 200000};
            libusb_handle_events_timeout_completed(pwire->pctx, &tv, nullptr);
        }
    });
    posusbinfo->ahPipe[OS_USBPIPE_CONTROL] = 0;
    // On line before the open is complete, because Transfer refuses to work for a device that is
    // not, and the lock exchange further down already needs its transfers. If the reopen fails
    // later, UsbSetConnection sets the state back.
    OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_ONLINE);
    m_pstate->alPipeTimeout[OS_USBPIPE_CONTROL] = 120000;

    // The pipe table: the interfaces' endpoints in descriptor order, at most 8.
    OsUsbPipeConfiguration &pipeconfiguration = pwire->pipeconfiguration;
    memset(&pipeconfiguration, 0, sizeof(pipeconfiguration));
    pwire->u32ReadAlignment = 0;
    for (uint8_t bInterface = 0; bInterface < pconfig->bNumInterfaces; bInterface++)
    {
        if (pconfig->interface[bInterface].num_altsetting < 1)
            continue;
        // Endpoints are taken from the first alternate setting; other settings of an interface
        // don't enter the table.
        const libusb_interface_descriptor &interface = pconfig->interface[bInterface].altsetting[0];
        for (uint8_t b = 0; b < interface.bNumEndpoints && pipeconfiguration.u32Count < 8; b++)
        {
            const libusb_endpoint_descriptor &endpoint = interface.endpoint[b];
            OsUsbPipeEntry &entry = pipeconfiguration.aentry[pipeconfiguration.u32Count];
            entry.wMaximumPacketSize = endpoint.wMaxPacketSize;
            entry.bEndpointAddress = endpoint.bEndpointAddress;
            entry.bInterval = endpoint.bInterval;
            // The low two bits hold the transfer type: 2 is bulk and 3 is interrupt.
            entry.u32PipeType = endpoint.bmAttributes & 3;
            // The interface's own number and not the loop's index, since the numbers need not run
            // without gaps and claiming goes by number.
            pwire->abInterface[pipeconfiguration.u32Count] = interface.bInterfaceNumber;
            pipeconfiguration.u32Count++;
            // Read alignment: the bulk-in endpoint's maximum packet size.
            if (!pwire->u32ReadAlignment && entry.u32PipeType == 2 && (endpoint.bEndpointAddress & 0x80))
                pwire->u32ReadAlignment = endpoint.wMaxPacketSize;
        }
    }
    // The endpoint and interface references above point into this descriptor; the table holds
    // copies and stays valid.
    libusb_free_config_descriptor(pconfig);
    OSLOG(OS_LOG_PROTOCOL, "DMP : uReadDataAlignment:     %u", (unsigned)pwire->u32ReadAlignment);
    if (pwire->u32ReadAlignment < 64)
        OSLOG(OS_LOG_ERROR, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", (unsigned)pwire->u32ReadAlignment);
    // The packet size gives the version away: 1024 means 3.0, 512 means 2.0 and 64 means 1.1. A
    // device without a bulk IN endpoint has 0 here and counts as 1.1.
    posusbinfo->osusbfind.eosusbversion = pwire->u32ReadAlignment >= 1024 ? OS_USBVERSION_30 : pwire->u32ReadAlignment >= 512 ? OS_USBVERSION_20 : OS_USBVERSION_11;
    OSLOG(OS_LOG_PROTOCOL, "DMP : idVendor:               0x%04x", (unsigned)descriptor.idVendor);
    OSLOG(OS_LOG_PROTOCOL, "DMP : idProduct:              0x%04x", (unsigned)descriptor.idProduct);
    OSLOG(OS_LOG_PROTOCOL, "DMP : bcdDevice:              0x%x", (unsigned)descriptor.bcdDevice);

    // Has to come before the claims, since it fills in the interface numbers of the pipes to be
    // opened.
    EOSSTS eossts = MatchPipes();
    if (eossts != OS_STS_SUCCESS)
        return fail(eossts);
    // Claim the interfaces of the pipes opened, and only those: another
    // process may hold the others. A claimed interface answers busy.
    for (int32_t l = 1; l <= 12; l++)
    {
        UsbPipe &pipe = pwire->apipe[l];
        // Pipes may share an interface, and it is claimed for the first of them only.
        if (!pipe.blOpen || (pwire->u32Claimed & (1u << pipe.bInterface)))
            continue;
        // Another file holding the interface answers busy: six attempts, a
        // second apart, as for a busy device lock.
        int iClaim = LIBUSB_ERROR_BUSY;
        // The start value of busy lets the loop begin. Any other answer, success included, ends
        // it, and there is no pause after the sixth attempt.
        for (int iAttempt = 1; iAttempt <= 6 && iClaim == LIBUSB_ERROR_BUSY; iAttempt++)
        {
            iClaim = libusb_claim_interface(pwire->phandle, pipe.bInterface);
            if (iClaim == LIBUSB_ERROR_BUSY && iAttempt < 6)
            {
                OSLOG(OS_LOG_INFO, "usb>>> unable to acquire device lock...<busy>");
                OsSleep(1000, __FILE__, __LINE__);
            }
        }
        if (iClaim != 0)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> CreateFile pipe %d failed...<%s> %s", (int)l, posusbinfo->osusbfind.szDevicefilename, libusb_error_name(iClaim));
            // The caller can tell the cases apart: busy may be tried again, as UsbSetConnection
            // does on a reopen, and a device pulled during the open is off line.
            return fail(iClaim == LIBUSB_ERROR_BUSY ? OS_STS_BUSY : iClaim == LIBUSB_ERROR_NO_DEVICE ? OS_STS_OFFLINE : OS_STS_FAILURE);
        }
        // Noted right after each claim, so that a failure at a later interface releases the ones
        // already held.
        pwire->u32Claimed |= 1u << pipe.bInterface;
    }
    // Second lock: the exchange runs over the lock pipes just opened.
    if (m_pstate->blLockEndpoint && !osusbopen.bNoDeviceLock)
    {
        eossts = lockSixTimes(1);
        if (eossts != OS_STS_SUCCESS)
            return fail(eossts);
        // Set only after the lock was really taken; from here on the fail path unlocks before it
        // closes the lock pipes.
        blLocked = true;
    }
    // The device's presence is followed from here until the full close.
    eossts = UsbPresenceStart();
    if (eossts != OS_STS_SUCCESS)
        return fail(eossts);
    // Pipes are reset here only when no lock exchange has just run over the lock pipes.
    if (!m_pstate->blLockEndpoint || osusbopen.bNoDeviceLock)
        UsbResetAll(0);
    // Last but for the interrupt thread: until now IoctlUsb turned away everything except the two
    // lock transfers, so no one could use a half-open device.
    m_pstate->lIsOpen.store(1);
    m_pstate->lRequestedConnection.store(OS_USBCONNECTION_ONLINE);
    SetBufferSizes(OS_USBWIRE_USB, 0);
    // It isn't enough that the caller asked for the pipe; the device must also have had the
    // endpoint. On a bulk-interrupt pipe the slot was filled in by MatchPipes.
    if (osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe == OS_USBPIPE_INTERRUPT && pwire->apipe[OS_USBPIPE_INTERRUPT].blOpen)
    {
        OSLOG(OS_LOG_INFO, "event>>> InterruptThread started if: %d == %d Or %d", (int)osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe, 6, 7);
        eossts = InterruptStart();
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread failed to start...%d", (int)eossts);
            m_pstate->lIsOpen.store(0);
            return fail(eossts);
        }
    }
    // The first open: other processes may pause or feed its pipes.
    if (a_posusbopen)
        RemoteOwnerConnect();
    return OS_STS_SUCCESS;
}

namespace
{
// Null means that the presence thread is started the normal way, through MonitorUsbStart.
std::atomic<EOSSTS (*)()> s_pfnPresenceStartSeam{nullptr};
} // namespace

void OsUsbSetPresenceStartSeam(EOSSTS (*a_pfnStart)())
{
    s_pfnPresenceStartSeam.store(a_pfnStart);
}

EOSSTS COsUsbImpl::UsbPresenceStart()
{
    // Presence is followed in one of two ways: by a watch on the pnp.list or by the object's own
    // monitor thread. This runs on each USB open, reopens included, so both ways return success
    // when they are already at work.
    if (PnpListWatchWanted())
    {
        // The service keeps the lists itself; a watch runs once per object.
        if (OsUsbInScannerService() || m_pstate->bPnpListWatchStarted)
            return OS_STS_SUCCESS;
        // Kept after a failed start, so the next open uses the same object again.
        if (!m_pstate->posfilePnpListWatch)
        {
            m_pstate->posfilePnpListWatch = OsMemNew(COsFile);
            if (!m_pstate->posfilePnpListWatch)
            {
                OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
                return OS_STS_FAILURE;
            }
        }
        char szFolder[OS_PATH_SIZE] = "", szPattern[OS_PATH_SIZE];
        OsUsbListsFolder(szFolder, sizeof(szFolder), false);
        const char *szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
        // A model directory "abc" gives the pattern "abc.pnp.list"; without a configuration it is
        // just ".pnp.list".
        SStrPrintf(szPattern, sizeof(szPattern), "%s.pnp.list", szModel ? szModel : "");
        // What the list holds now is the device as opened: only later changes count.
        OsUsbFind osusbfindNow;
        ProbeOnline(m_pstate->posfilePnpListWatch, &osusbfindNow);
        const EOSSTS eossts =
            m_pstate->posfilePnpListWatch->MonitorStartFolder("COsUsbImpl::OpenAndDeviceLock(*.pnp.list)", szFolder, szPattern, PnpListWatchCallback, this);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> MonitorStart failed...");
            return eossts;
        }
        // Set only after a successful start, so that a failed one is tried again at the next open.
        m_pstate->bPnpListWatchStarted = 1;
        return OS_STS_SUCCESS;
    }
    if (m_pstate->posthreadMonitor)
    {
        OSLOG(OS_LOG_INFO, "usb>>> the COsUsb monitor is already running (this is okay)...");
        return OS_STS_SUCCESS;
    }
    // Not an error for the open: the device is used without anyone following its presence.
    if (OsUsbPresenceSwitchedOff())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the COsUsb monitor has been turned off...");
        return OS_STS_SUCCESS;
    }
    EOSSTS (*pfnSeam)() = s_pfnPresenceStartSeam.load();
    const EOSSTS eossts = pfnSeam ? pfnSeam() : MonitorUsbStart();
    if (eossts != OS_STS_SUCCESS)
        OSLOG(OS_LOG_ERROR, "usb>>> failed to start usbmonitor...");
    return eossts;
}

// The caller's pipes matched to the device's pipe table.
EOSSTS COsUsbImpl::MatchPipes()
{
    // Goes through the device's endpoints and gives each to the first free slot that fits. A
    // wanted pipe the device doesn't have is no error here; it stays closed, and a later transfer
    // on it is refused.
    OsUsbWire *pwire = m_pstate->posusbwire;
    OsUsbOpen &osusbopen = m_pstate->osusbopen;
    const OsUsbPipeConfiguration &table = pwire->pipeconfiguration;
    // A bulk-interrupt slot becomes the interrupt slot when the device has its IN endpoint.
    OsUsbOpenPipe &pipeBulkInterrupt = osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT];
    // Works on the stored choice of pipes, so the change lasts: on a reopen this slot is already
    // empty and the interrupt slot is used directly.
    if (pipeBulkInterrupt.eosusbpipe == OS_USBPIPE_BULKINTERRUPT)
    {
        for (uint32_t u = 0; u < table.u32Count; u++)
        {
            const OsUsbPipeEntry &entry = table.aentry[u];
            // Bit 7 of the address is the direction and the low four bits are the number: 0x83 is
            // IN endpoint 3.
            if (!(entry.bEndpointAddress & 0x80) || (entry.bEndpointAddress & 0x0F) != pipeBulkInterrupt.bEndpoint)
                continue;
            if (entry.u32PipeType == 3 || entry.u32PipeType == 2)
            {
                OsUsbOpenPipe pipe = pipeBulkInterrupt;
                pipe.eosusbpipe = OS_USBPIPE_INTERRUPT;
                // On a true interrupt endpoint the flag goes. On a bulk endpoint it has to stay:
                // the match below accepts a bulk endpoint for the interrupt pipe only with it, and
                // UsbResetAll resets that pipe only with it.
                if (entry.u32PipeType == 3)
                    pipe.ulFlags &= ~(uint32_t)OS_USBPIPEFLAGS_BULKINTERRUPT;
                osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT] = pipe;
            }
            break;
        }
        // Emptied whether or not an endpoint was found, so pipe BULKINTERRUPT never opens;
        // Transfer refuses that number for the same reason.
        memset(&pipeBulkInterrupt, 0, sizeof(pipeBulkInterrupt));
    }
    for (uint32_t u = 0; u < table.u32Count; u++)
    {
        const OsUsbPipeEntry &entry = table.aentry[u];
        const bool blIn = (entry.bEndpointAddress & 0x80) != 0;
        const uint8_t bNumber = entry.bEndpointAddress & 0x0F;
        // 0 can stand for "no match" because the loop's pipe numbers start at 1. The first match
        // ends the loop.
        int32_t lMatch = 0;
        for (int32_t l = 1; l <= 12 && !lMatch; l++)
        {
            const OsUsbOpenPipe &slot = osusbopen.aosusbopenpipe[l];
            // An unused slot doesn't hold its own number. An open pipe is passed over, so a second
            // endpoint that would fit can't replace its events and transfer.
            if (slot.eosusbpipe != l || l == OS_USBPIPE_CONTROL || pwire->apipe[l].blOpen)
                continue;
            // Number, direction and type must all agree: a write slot for endpoint 2 takes the
            // bulk endpoint 0x02 but not 0x82, which is the IN endpoint with the same number.
            if (IsWritePipe(l))
                lMatch = entry.u32PipeType == 2 && !blIn && slot.bEndpoint == bNumber ? l : 0;
            else if (l == OS_USBPIPE_INTERRUPT)
                lMatch = slot.bEndpoint != 0 && blIn && slot.bEndpoint == bNumber &&
                                 (entry.u32PipeType == 3 || (entry.u32PipeType == 2 && (slot.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT)))
                             ? l
                             : 0;
            else if (IsReadPipe(l))
                lMatch = entry.u32PipeType == 2 && blIn && slot.bEndpoint == bNumber ? l : 0;
        }
        // Endpoints no one asked for are left alone, and their interface is not claimed on their
        // account.
        if (!lMatch)
            continue;
        UsbPipe &pipe = pwire->apipe[lMatch];
        OSLOG(OS_LOG_PROTOCOL, "usb>>> CreateFile(%s/%u,%s) - %d", m_pstate->posusbinfo->osusbfind.szDevicefilename, (unsigned)u, IsWritePipe(lMatch) ? "W" : "R",
              (int)lMatch);
        pipe.fdIo = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pipe.ptransfer = libusb_alloc_transfer(0);
        // The pipe is not marked open yet, but what it already holds is stored in it, and the soft
        // close run by the caller frees it from there.
        if (pipe.fdIo < 0 || !pipe.ptransfer)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> CreateEvent failed...<%s/%u>", m_pstate->posusbinfo->osusbfind.szDevicefilename, (unsigned)u);
            return OS_STS_FAILURE;
        }
        // Exists already on a reopen, as the soft close keeps it.
        if (pipe.fdCancel < 0)
        {
            pipe.fdCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (pipe.fdCancel < 0)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", (int)lMatch, m_pstate->posusbinfo->osusbfind.szDevicefilename);
                return OS_STS_FAILURE;
            }
        }
        pipe.bAddress = entry.bEndpointAddress;
        pipe.bType = (uint8_t)entry.u32PipeType;
        pipe.bInterface = pwire->abInterface[u];
        pipe.iIndex = (int)u;
        // Only now may Transfer use the pipe; address, type, interface and events are complete.
        pipe.blOpen = true;
        m_pstate->posusbinfo->ahPipe[lMatch] = (intptr_t)u;
        // 120000 ms is two minutes. It is set again on each reopen for these four read pipes; the
        // other pipes of the table keep the time-out they have.
        if (lMatch == OS_USBPIPE_BULKIN || lMatch == OS_USBPIPE_IMAGEFRONT || lMatch == OS_USBPIPE_IMAGEREAR || lMatch == OS_USBPIPE_MGRIN)
            m_pstate->alPipeTimeout[lMatch] = 120000;
    }
    // The control pipe: its transfer and its cancel event, kept across re-opens.
    UsbPipe &control = pwire->apipe[OS_USBPIPE_CONTROL];
    // The control pipe uses endpoint 0, which no interface lists, so it can't come out of the
    // table and is set up here by hand.
    control.fdIo = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    control.ptransfer = libusb_alloc_transfer(0);
    if (control.fdCancel < 0)
        control.fdCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (control.fdIo < 0 || control.fdCancel < 0 || !control.ptransfer)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", 3, m_pstate->posusbinfo->osusbfind.szDevicefilename);
        return OS_STS_FAILURE;
    }
    control.blOpen = true;
    return OS_STS_SUCCESS;
}

// Wraps a transfer with what belongs around it: it counts the call so that a soft close can wait
// for it, runs it, takes it out of the count, and only then changes the connection or reports the
// data to the I/O callback.
EOSSTS COsUsbImpl::LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                                        size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop, uint8_t a_bLockConnection)
{
    // The device goes off line only once this transfer has left: the soft
    // close waits for every transfer in flight.
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (pwire)
    {
        // Checking the flag and raising the counter are one step under the lock; apart, a soft
        // close could start between them and free the pipe under this call.
        std::lock_guard<std::mutex> lock(pwire->mutex);
        if (pwire->blClosing)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> the thread is being cancelled...pipe:%s", PipeName(a_eosusbpipe));
            return OS_STS_CANCEL;
        }
        pwire->iInFlight++;
    }
    bool blOffline = false;
    // A simulated device's library answers the transfer (and raises its IO callback).
    const bool blSimulating = m_pstate->bSimulating.load();
    size_t sizetCount = 0;
    const EOSSTS eossts = blSimulating ? SimulateTransfer(a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulIn, a_pvData, a_ulData, &sizetCount, a_lTimeout, a_pblStop)
                                       : Transfer(a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulIn, a_pvData, a_ulData, &sizetCount, a_lTimeout, a_pblStop, &blOffline);
    if (a_psizetTransferred)
        *a_psizetTransferred = sizetCount;
    if (pwire)
    {
        // The call leaves the count before the connection is changed below. That change closes
        // softly and waits for a count of zero, which this thread would otherwise hold above zero
        // itself.
        std::lock_guard<std::mutex> lock(pwire->mutex);
        pwire->iInFlight--;
        pwire->cv.notify_all();
    }
    // The third argument is a_bLockConnection turned round: 1 passes 0 and 0 passes 1. Results
    // that are neither success nor a lost device, such as a time-out or a cancel, just go back to
    // the caller.
    if (blOffline)
        OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, a_bLockConnection ? 0 : 1, 0);
    else if (eossts == OS_STS_SUCCESS && !blSimulating)
        RaiseIo(a_eosusbpipe, a_pvData, a_ulData, sizetCount, nullptr);
    return eossts;
}

// Runs one transfer to its end and returns only when libusb is done with the buffers. The offline
// flag is raised where the device counts as lost; busy, cancel, time-out and bad parameters leave
// it alone, so the connection survives them. The count is 0 unless the transfer succeeds.
EOSSTS COsUsbImpl::Transfer(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                            size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop, bool *a_pblOffline)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    OsUsbWire *pwire = m_pstate->posusbwire;
    const char *szPipe = PipeName(a_eosusbpipe);
    auto offline = [&](EOSSTS a_eossts) {
        *a_pblOffline = true;
        return a_eossts;
    };
    if (a_psizetTransferred)
        *a_psizetTransferred = 0;
    // Also taken between a soft close and the reopen, when the handle is null.
    if (!posusbinfo || OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE || !pwire || !pwire->phandle)
    {
        OSLOG(OS_LOG_INFO, "usb>>> device is offline...pipe:%s", szPipe);
        return offline(OS_STS_OFFLINE);
    }
    if (a_eosusbpipe < 1 || a_eosusbpipe > 12 || a_eosusbpipe == OS_USBPIPE_BULKINTERRUPT || !pwire->apipe[a_eosusbpipe].blOpen)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbpipe...%d", (int)a_eosusbpipe);
        return offline(OS_STS_OFFLINE);
    }
    UsbPipe &pipe = pwire->apipe[a_eosusbpipe];
    libusb_transfer *ptransfer = pipe.ptransfer;
    std::string strControl;
    unsigned char *pu8Buffer = (unsigned char *)a_pvData;
    uint32_t ulLength = a_ulData;
    if (a_eosusbpipe == OS_USBPIPE_CONTROL)
    {
        // The 8-byte setup packet (request type, request, value, index,
        // length); its data size is the setup's length.
        if (!a_pvIn || a_ulIn < 8)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", szPipe);
            return OS_STS_FAILURE;
        }
        const uint8_t *pu8Setup = (const uint8_t *)a_pvIn;
        // USB sends its words low byte first: the bytes 0x34 0x12 give 0x1234.
        const uint16_t wValue = (uint16_t)(pu8Setup[2] | (pu8Setup[3] << 8));
        const uint16_t wIndex = (uint16_t)(pu8Setup[4] | (pu8Setup[5] << 8));
        const uint16_t wLength = (uint16_t)(pu8Setup[6] | (pu8Setup[7] << 8));
        // Bits 5 and 6 are the request's type and bit 7 its direction: 0xC0 gives type 2 and in 1.
        const uint8_t bKind = (pu8Setup[0] >> 5) & 3, bIn = pu8Setup[0] >> 7;
        OSLOG(OS_LOG_PROTOCOL, "usb>>> control request...offset=0x%x index=0x%x length=%u request=%u type=%u in=%u", (unsigned)wValue, (unsigned)wIndex,
              (unsigned)wLength, (unsigned)pu8Setup[1], (unsigned)bKind, (unsigned)bIn);
        // Without a data buffer the room is 0, so only a request of length 0 passes. This check is
        // also what makes the copies to and from the caller's buffer fit.
        if (wLength > (a_pvData ? a_ulData : 0))
        {
            OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", szPipe);
            return OS_STS_FAILURE;
        }
        // libusb wants setup and data in one block: a length of 18 takes 8 + 18 = 26 bytes. The
        // string is declared outside the branch so that it lives until the transfer has ended.
        strControl.assign(LIBUSB_CONTROL_SETUP_SIZE + wLength, '\0');
        pu8Buffer = (unsigned char *)strControl.data();
        libusb_fill_control_setup(pu8Buffer, pu8Setup[0], pu8Setup[1], wValue, wIndex, wLength);
        // Only a request towards the device brings data along; for the other direction the answer
        // is copied out after completion.
        if (!bIn && wLength)
            memcpy(pu8Buffer + LIBUSB_CONTROL_SETUP_SIZE, a_pvData, wLength);
        // The last argument, 0, switches libusb's own time-out off, here and in the two fills
        // below. Time is kept by the wait further down.
        libusb_fill_control_transfer(ptransfer, pwire->phandle, pu8Buffer, TransferDone, (void *)(intptr_t)pipe.fdIo, 0);
        ulLength = wLength;
    }
    else if (pipe.bType == 3)
        libusb_fill_interrupt_transfer(ptransfer, pwire->phandle, pipe.bAddress, pu8Buffer, (int)ulLength, TransferDone, (void *)(intptr_t)pipe.fdIo, 0);
    else
        libusb_fill_bulk_transfer(ptransfer, pwire->phandle, pipe.bAddress, pu8Buffer, (int)ulLength, TransferDone, (void *)(intptr_t)pipe.fdIo, 0);
    // Another process may pause this pipe or hand it data (remote control):
    // the wait then looks at those requests between slices.
    OsUsbWire::Remote &remote = pwire->remote;
    const uint32_t ulFlags = m_pstate->osusbopen.aosusbopenpipe[a_eosusbpipe].ulFlags;
    // Both are needed: functions of a remote owner and a pipe that allows pause or alternate data.
    // Otherwise the wait isn't cut into short slices.
    const bool blRemote = remote.fnPending && (ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE));
    // Fixed once, before the transfer is first issued. A pause in between counts against it, so a
    // transfer issued again gets only the time that is left.
    const int64_t i64Deadline = a_lTimeout < 0 ? 0 : NowMs() + a_lTimeout;
    // A cancel is only a request, and libusb may use the transfer and its buffer until the
    // completion arrives, so this waits for it without a limit. If the transfer completed just
    // before, its signal is already there and the wait ends at once.
    auto cancelAndWait = [&] {
        libusb_cancel_transfer(ptransfer);
        pollfd pfd = {pipe.fdIo, POLLIN, 0};
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR)
        {
        }
        Drain(pipe.fdIo);
    };
    bool blAlternate = false;
    size_t sizetAlternate = 0;
    // Runs again only after a pause or after alternate data that could not be taken; the transfer
    // object is still filled and is submitted as it is.
    for (bool blIssue = true; blIssue;)
    {
        blIssue = false;
        // A completion left from earlier would be taken for that of the transfer about to start.
        Drain(pipe.fdIo);
        const int iSubmit = libusb_submit_transfer(ptransfer);
        if (iSubmit != 0)
        {
            // Nothing was started in these cases, so there is nothing to cancel. Busy and "not
            // supported" leave the device on line; the rest count as its loss.
            switch (iSubmit)
            {
            case LIBUSB_ERROR_ACCESS:
                OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(access denied)...pipe:%s", szPipe);
                return offline(OS_STS_OFFLINE);
            case LIBUSB_ERROR_NO_MEM:
                OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(no system resources)...pipe:%s", szPipe);
                m_pstate->bNoSystemResources = 1;
                return offline(OS_STS_OFFLINE);
            case LIBUSB_ERROR_NOT_SUPPORTED:
                OSLOG(OS_LOG_INFO, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d", (int)a_eosusbpipe);
                return OS_STS_FAILURE;
            case LIBUSB_ERROR_BUSY:
                OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(busy)...pipe:%s", szPipe);
                return OS_STS_BUSY;
            default:
                OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...pipe:%s %s", szPipe, libusb_error_name(iSubmit));
                return offline(OS_STS_OFFLINE);
            }
        }
        // One wait on the transfer's completion and the pipe's cancel event;
        // an unlimited wait runs in slices of 1 s to notice its thread's stop,
        // a pipe others may pause in slices of 50 ms to look at their requests.
        for (;;)
        {
            const int64_t i64SliceStart = a_lTimeout < 0 ? s_pfnStandbyClock.load()() : 0;
            pollfd apfd[2] = {{pipe.fdIo, POLLIN, 0}, {pipe.fdCancel, POLLIN, 0}};
            // The remaining time, never below 0, because poll takes a negative value as a wait
            // without end. With 1200 ms to go, poll waits up to 1200 ms unless the pipe is a
            // remote one, which gets at most 50.
            int iSlice = a_lTimeout < 0 ? 1000 : (int)std::max<int64_t>(0, i64Deadline - NowMs());
            if (blRemote)
                iSlice = std::min(iSlice, 50);
            const int iPoll = poll(apfd, 2, iSlice);
            // An interrupted wait goes round again, and the slice is worked out anew from the
            // deadline.
            if (iPoll < 0 && errno == EINTR)
                continue;
            if (iPoll < 0)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> WaitForSingleObject failed...%d pipe:%s", errno, szPipe);
                cancelAndWait();
                return offline(OS_STS_OFFLINE);
            }
            // Looked at before the cancel event: data that arrived together with a cancel is still
            // delivered. The cancel signal then stays until UsbResetCancel or a soft close takes
            // it.
            if (apfd[0].revents & POLLIN)
            {
                Drain(pipe.fdIo);
                break;
            }
            if (apfd[1].revents & POLLIN)
            {
                OSLOG(OS_LOG_PROTOCOL, "usb>>> Cancel received...pipe:%s", szPipe);
                cancelAndWait();
                // One cancel ends one transfer; left in place, it would end the next one too.
                Drain(pipe.fdCancel);
                // The soft close of a device another thread found gone (the
                // presence thread) ends the transfer: the device is gone.
                if (OsUsbConnectionOf(m_pstate->posusbinfo) != OS_USBCONNECTION_ONLINE)
                {
                    OSLOG(OS_LOG_INFO, "usb>>> device is offline...pipe:%s", szPipe);
                    return OS_STS_OFFLINE;
                }
                return OS_STS_CANCEL;
            }
            // Asked only after a slice that brought neither completion nor cancel, so at most
            // about 50 ms pass before a request is noticed.
            const EOSUSBREMOTECONTROL eRemote = blRemote ? remote.fnPending(a_eosusbpipe) : OS_USBREMOTECONTROL_UNDEFINED;
            if (eRemote == OS_USBREMOTECONTROL_PAUSE)
            {
                // The pipe goes to the pausing process: the transfer ends and
                // the interface is let go before the pause is acknowledged,
                // then claimed again and the same transfer issued again.
                cancelAndWait();
                const uint8_t bInterface = pipe.bInterface;
                // The three functions passed are, in order: let the interface go, ask whether a
                // cancel has come, and claim the interface again. The second only looks and leaves
                // the signal in place, so it has to be drained below when the pause ends in a
                // cancel.
                const EOSSTS eosstsPause = remote.fnPause(
                    a_eosusbpipe, [&] { libusb_release_interface(pwire->phandle, bInterface); },
                    [&] {
                        pollfd pfd = {pipe.fdCancel, POLLIN, 0};
                        return poll(&pfd, 1, 0) > 0;
                    },
                    [&] {
                        // Up to 50 tries 100 ms apart, about 5 s, for the other process to let go.
                        // Only a busy answer is tried again.
                        for (int iAttempt = 0; iAttempt < 50 && libusb_claim_interface(pwire->phandle, bInterface) == LIBUSB_ERROR_BUSY; iAttempt++)
                            OsSleep(100, __FILE__, __LINE__);
                    });
                if (eosstsPause == OS_STS_CANCEL)
                {
                    Drain(pipe.fdCancel);
                    return OS_STS_CANCEL;
                }
                if (eosstsPause != OS_STS_SUCCESS)
                    return offline(OS_STS_OFFLINE);
                // Leaves the wait and submits the same transfer once more.
                blIssue = true;
                break;
            }
            if (eRemote == OS_USBREMOTECONTROL_ALTERNATE)
            {
                // Data handed over by another process complete the read as if
                // the device had sent them.
                cancelAndWait();
                // If the data can't be taken, the read goes on as before with a newly issued
                // transfer. The one cancelled above is not evaluated.
                if (remote.fnAlternate(a_eosusbpipe, a_pvData, a_ulData, &sizetAlternate) == OS_STS_SUCCESS)
                {
                    blAlternate = true;
                    break;
                }
                blIssue = true;
                break;
            }
            if (a_lTimeout < 0)
            {
                // Seen between slices, so a stop takes up to a second to act. Transfers with a
                // time-out don't look at it and end at their deadline.
                if (a_pblStop && a_pblStop->load())
                {
                    OSLOG(OS_LOG_ERROR, "usb>>> the thread is being cancelled...pipe:%s", szPipe);
                    cancelAndWait();
                    return OS_STS_CANCEL;
                }
                // A slice that took the clock far ahead slept through a standby.
                const int64_t i64Moved = s_pfnStandbyClock.load()() - i64SliceStart;
                // In seconds. A normal slice moves the clock by about 1; with a limit of 30, a
                // slice that moved it by 45 ends the transfer with a time-out. A limit of 0 and
                // WIA both switch the check off.
                const int32_t lLimit = OsUsbCfgLong(OS_CFGTAG_FORCEUSBMONITORTIMEOUT, 0);
                if (OsCfgIsWia() == 0 && lLimit > 0 && i64Moved >= lLimit)
                {
                    OSLOG(OS_LOG_ERROR, "usb>>> possible standby/hibernate: %lld seconds...pipe:%s", (long long)i64Moved, szPipe);
                    cancelAndWait();
                    return OS_STS_TIMEOUT;
                }
                continue;
            }
            // A slice of a remote pipe ends long before the deadline, so the end of a slice alone
            // doesn't mean a time-out.
            if (NowMs() < i64Deadline)
                continue;
            OSLOG(OS_LOG_INFO, "usb>>> LocalDeviceIoControl: cancelio on pipe %d...", (int)a_eosusbpipe);
            cancelAndWait();
            return OS_STS_TIMEOUT;
        }
    }
    if (blAlternate)
    {
        OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetAlternate);
        if (a_psizetTransferred)
            *a_psizetTransferred = sizetAlternate;
        return OS_STS_SUCCESS;
    }
    size_t sizetCount = 0;
    // Valid only now that the completion was received; before that the event thread may still
    // write these fields.
    switch (ptransfer->status)
    {
    case LIBUSB_TRANSFER_COMPLETED:
        sizetCount = (size_t)ptransfer->actual_length;
        break;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_TIMED_OUT:
        // For a reader an aborted transfer just means that no data came, and the device stays on
        // line. For the other pipes it is a failure, as it isn't known what arrived.
        if (IsReadPipe(a_eosusbpipe))
        {
            OSLOG(OS_LOG_INFO, "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a timeout...pipe:%s", szPipe);
            return OS_STS_TIMEOUT;
        }
        OSLOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(operation aborted)...pipe:%s", szPipe);
        return OS_STS_FAILURE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        OSLOG(OS_LOG_ERROR, "usb>>> GetOverlappedResult failed...pipe:%s (no device)", szPipe);
        return offline(OS_STS_OFFLINE);
    // A stalled endpoint, an overflow and a general transfer error all end here and count as the
    // loss of the device.
    default:
        OSLOG(OS_LOG_ERROR, "usb>>> GetOverlappedResult failed...pipe:%s (%d)", szPipe, (int)ptransfer->status);
        return offline(OS_STS_OFFLINE);
    }
    // The answer lies behind the 8 setup bytes of the joint buffer, and libusb's count leaves
    // those 8 out. So the count can be used as it is for the copy.
    if (a_eosusbpipe == OS_USBPIPE_CONTROL && sizetCount && a_pvData && (((const uint8_t *)a_pvIn)[0] & 0x80))
        memcpy(a_pvData, pu8Buffer + LIBUSB_CONTROL_SETUP_SIZE, sizetCount);
    // A scanner-class request counts its whole buffer when the flag byte its
    // input block points to (at byte 40) is set; a block too short to hold
    // that pointer is not read past its end.
    if (a_ulIoctl == 0x190012 && a_pvIn && a_ulIn >= 48)
    {
        // Copied bytewise because the block need not be aligned for a pointer. Eight bytes at
        // offset 40 reach to byte 48, hence the minimum size tested above.
        const uint8_t *pu8Flag = nullptr;
        memcpy(&pu8Flag, (const uint8_t *)a_pvIn + 40, sizeof(pu8Flag));
        if (pu8Flag && *pu8Flag)
            sizetCount = a_ulData;
    }
    OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetCount);
    if (a_psizetTransferred)
        *a_psizetTransferred = sizetCount;
    return OS_STS_SUCCESS;
}

// Mode 1 resets the lock pipes only, mode 2 all but the lock pipes, and other values both kinds.
// Each way out returns success; a pipe that could not be reset is only logged.
EOSSTS COsUsbImpl::UsbResetAll(int32_t a_lMode)
{
    OSLOG(OS_LOG_PROTOCOL, "usb>>> COsUsbImpl::UsbResetAll...%d", (int)a_lMode);
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (!m_pstate->posusbinfo || m_pstate->posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB || !pwire || !pwire->phandle)
        return OS_STS_SUCCESS;
    // The reset is on unless the configuration sets it to 0.
    if (OsUsbCfgLong(OS_CFGTAG_FORCEUSBRESET, 1) == 0)
    {
        OSLOG(OS_LOG_PROTOCOL, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
        return OS_STS_SUCCESS;
    }
    for (int32_t l = 1; l <= 12; l++)
    {
        const UsbPipe &pipe = pwire->apipe[l];
        if (!pipe.blOpen || l == OS_USBPIPE_CONTROL)
            continue;
        const bool blLock = l == OS_USBPIPE_LOCKIN || l == OS_USBPIPE_LOCKOUT;
        bool blReset = a_lMode == 1 ? blLock : a_lMode == 2 ? !blLock : true;
        // The interrupt pipe is left out when it sits on a true interrupt endpoint. Only one that
        // MatchPipes placed on a bulk endpoint still carries the flag and is reset.
        if (l == OS_USBPIPE_INTERRUPT && !(m_pstate->osusbopen.aosusbopenpipe[l].ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT))
            blReset = false;
        if (!blReset)
            continue;
        OSLOG(OS_LOG_INFO, "usb>>> reset...pipe:%s", PipeName(l));
        // Clears a halt and sets the endpoint's data toggle back, which the device does as well on
        // this request.
        const int i = libusb_clear_halt(pwire->phandle, pipe.bAddress);
        if (i != 0)
            OSLOG(OS_LOG_PROTOCOL, "usb>>> IOCTL_RESET_PIPE failed...%d", i);
    }
    return OS_STS_SUCCESS;
}

// The pipe table of the open device, and the read alignment; false when no
// USB device is open.
bool COsUsbImpl::UsbPipeConfiguration(OsUsbPipeConfiguration *a_ppipeconfiguration, uint32_t *a_pu32ReadAlignment)
{
    // The outputs are written only on success; on false they keep what the caller put there.
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (!pwire || !pwire->phandle)
        return false;
    *a_ppipeconfiguration = pwire->pipeconfiguration;
    *a_pu32ReadAlignment = pwire->u32ReadAlignment;
    return true;
}

int COsUsbImpl::UsbPipeFileIndex(int32_t a_lPipe)
{
    OsUsbWire *pwire = m_pstate->posusbwire;
    return (pwire && a_lPipe >= 0 && a_lPipe < OS_USBPIPE_SLOTS && pwire->apipe[a_lPipe].blOpen) ? pwire->apipe[a_lPipe].iIndex : -1;
}

// Only signals and doesn't wait: the transfer ends on its own thread a little later. True means
// that the request was placed, not that a transfer was running.
bool COsUsbImpl::UsbCancelPipe(int32_t a_lPipe)
{
    // A simulated pipe's transfer is ended by its library.
    if (m_pstate->bSimulating.load() && a_lPipe >= OS_USBPIPE_BULKIN && a_lPipe < OS_USBPIPE_LAST)
    {
        SimulateTransfer(a_lPipe, OS_IOCTL_CANCEL_IO, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
        return true;
    }
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (!pwire || a_lPipe < 0 || a_lPipe >= OS_USBPIPE_SLOTS || pwire->apipe[a_lPipe].fdCancel < 0)
        return false;
    // Stays set until someone drains it. With no transfer under way it would meet the next one,
    // which is why IoctlUsb calls UsbResetCancel before it starts a transfer.
    Signal(pwire->apipe[a_lPipe].fdCancel);
    return true;
}

void COsUsbImpl::UsbResetCancel(int32_t a_lPipe)
{
    OsUsbWire *pwire = m_pstate->posusbwire;
    if (pwire && a_lPipe >= 0 && a_lPipe < OS_USBPIPE_SLOTS && pwire->apipe[a_lPipe].fdCancel >= 0)
        Drain(pwire->apipe[a_lPipe].fdCancel);
}

// Sorts the I/O controls by number into groups: transfers, the control request, the interrupt,
// cancels, time-outs, retries, chunk sizes and the rest. The time-out argument is only traced or
// passed on to the socket side; the transfers here use the time-out stored for their pipe.
EOSSTS COsUsbImpl::IoctlUsb(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                            size_t *a_psizetTransferred, uint8_t, int32_t a_lTimeout)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    const int32_t i32Ioctl = a_eosusbioctl;
    // The two lock transfers pass on a device that isn't open yet, because the lock exchange takes
    // place inside the open, before lIsOpen is set.
    if (!m_pstate->lIsOpen.load() && i32Ioctl != OS_USBIOCTL_LOCKIN && i32Ioctl != OS_USBIOCTL_LOCKOUT)
    {
        OSLOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    if (i32Ioctl <= 0 || i32Ioctl >= OS_USBIOCTL_LAST)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", (int)i32Ioctl);
        return OS_STS_FAILURE;
    }
    // A cancel of the interrupt passes even off line: an armed reader may be waiting for the
    // device to come back and still has to be stoppable.
    if (OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE && i32Ioctl != OS_USBIOCTL_CANCELIOINTERRUPT)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is offline...");
        return OS_STS_OFFLINE;
    }
    if (a_psizetTransferred)
        *a_psizetTransferred = 0;
    const EOSUSBPIPE eosusbpipe = OsUsbIoctlPipe(i32Ioctl);
    const bool blRead = i32Ioctl == 1 || i32Ioctl == 4 || i32Ioctl == 5 || (i32Ioctl >= 41 && i32Ioctl <= 44) || i32Ioctl == 46;
    const bool blWrite = i32Ioctl == 2 || i32Ioctl == 45 || i32Ioctl == 47 || i32Ioctl == 52;
    if (posusbinfo->osusbfind.eosusbwire == OS_USBPIPE_1394 && (blRead || blWrite || i32Ioctl == OS_USBIOCTL_CONTROL))
    {
        // The IEEE 1394 node carries no pipe transfers here.
        OSLOG(OS_LOG_INFO, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d", (int)eosusbpipe);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    if (blRead || blWrite)
    {
        TraceIoctl(blRead ? 1 : 3, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, nullptr, a_lTimeout);
        // Drops a cancel from before this call, so that only one arriving from here on ends the
        // transfer.
        UsbResetCancel(eosusbpipe);
        // The count is handed over only together with a data buffer; without one the caller's
        // count stays at the 0 set above.
        eossts = LocalDeviceIoControl(eosusbpipe, 0, nullptr, 0, a_pvData, (uint32_t)a_sizetData, a_pvData ? a_psizetTransferred : nullptr,
                                      m_pstate->alPipeTimeout[eosusbpipe], nullptr, 1);
        if (blRead && eossts == OS_STS_TIMEOUT)
            OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN timeout...%d %d", 5, (int)m_pstate->alPipeTimeout[eosusbpipe]);
        else if (blRead && eossts == OS_STS_CANCEL)
            OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN cancelled...%d", (int)eossts);
        else if (eossts != OS_STS_SUCCESS)
            OSLOG(OS_LOG_PROTOCOL, blRead ? "usb>>> BULKIN failed...%d" : "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", (int)eossts);
        else if (blRead)
            TraceIoctl(2, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, a_lTimeout);
    }
    else if (i32Ioctl == OS_USBIOCTL_CONTROL)
    {
        // Only the first byte is needed for the direction. A missing command counts as outgoing
        // here and is refused later in Transfer.
        const bool blIn = a_pvCommand && a_sizetCommand >= 1 && (((const uint8_t *)a_pvCommand)[0] & 0x80);
        TraceIoctl(blIn ? 1 : 3, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, nullptr, a_lTimeout);
        UsbResetCancel(OS_USBPIPE_CONTROL);
        eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, 0x2200a0 /* send a USB request */, a_pvCommand, (uint32_t)a_sizetCommand, a_pvData,
                                      (uint32_t)a_sizetData, a_psizetTransferred, m_pstate->alPipeTimeout[OS_USBPIPE_CONTROL], nullptr, 1);
        if (eossts != OS_STS_SUCCESS)
            OSLOG(OS_LOG_PROTOCOL, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", (int)eossts);
        else if (blIn)
            TraceIoctl(2, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, a_lTimeout);
    }
    else if (i32Ioctl == OS_USBIOCTL_INTERRUPT)
    {
        TraceIoctl(1, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, nullptr, a_lTimeout);
        eossts = InterruptRequest(a_pvData, a_sizetData);
    }
    else if ((i32Ioctl >= 7 && i32Ioctl <= 12) || (i32Ioctl >= 48 && i32Ioctl <= 51))
    {
        TraceIoctl(1, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, nullptr, a_lTimeout);
        // The reader learns of the cancel before its wait ends: a wait ended
        // by an unannounced cancel would pass for a lost device.
        if (i32Ioctl == OS_USBIOCTL_CANCELIOINTERRUPT)
            InterruptCancel();
        // False when the pipe has no cancel event, which is so for one that was not matched by any
        // open.
        if (!UsbCancelPipe(eosusbpipe))
        {
            OSLOG(OS_LOG_ERROR, "usb>>> can't cancel, no handle...");
            eossts = OS_STS_FAILURE;
        }
    }
    else if (i32Ioctl >= 13 && i32Ioctl <= 18)
    {
        if ((a_pvCommand && a_sizetCommand != 4) || (a_pvData && a_sizetData != 4))
        {
            OSLOG(OS_LOG_ERROR, a_pvCommand && a_sizetCommand != 4 ? "usb>>> timeout command value must be exactly four bytes in size...%d"
                                                                    : "usb>>> timeout data return must be exactly four bytes in size...%d",
                  (int)(a_pvCommand && a_sizetCommand != 4 ? a_sizetCommand : a_sizetData));
            return OS_STS_FAILURE;
        }
        // A call without a command sets two minutes, even when it only wants to read the value.
        int32_t lNew = 120000;
        if (a_pvCommand)
            memcpy(&lNew, a_pvCommand, 4);
        const int32_t lOld = SetTimeout(eosusbpipe, lNew);
        if (a_pvData)
        {
            // The value from before the change, so a caller can put it back later.
            memcpy(a_pvData, &lOld, 4);
            if (a_psizetTransferred)
                *a_psizetTransferred = 4;
        }
    }
    else if (i32Ioctl == OS_USBIOCTL_RESETALL)
    {
        TraceIoctl(1, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, nullptr, a_lTimeout);
        if (OsUsbCfgLong(OS_CFGTAG_FORCEUSBRESET, 1) != 0)
            UsbResetAll(0);
        else
            OSLOG(OS_LOG_INFO, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
    }
    else if (i32Ioctl == OS_USBIOCTL_SCSIIN || i32Ioctl == OS_USBIOCTL_SCSIOUT)
    {
        OSLOG(OS_LOG_WARNING, "unhandled a_eosusbioctl...%d", (int)i32Ioctl);
        eossts = OS_STS_FAILURE;
    }
    else if (i32Ioctl >= 22 && i32Ioctl <= 27)
    {
        if ((a_pvCommand && a_sizetCommand != 8) || (a_pvData && a_sizetData != 8))
        {
            OSLOG(OS_LOG_ERROR, a_pvCommand && a_sizetCommand != 8 ? "usb>>> retry command value must be exactly eight bytes in size...%d"
                                                                    : "usb>>> retry data return must be exactly eight bytes in size...%d",
                  (int)(a_pvCommand && a_sizetCommand != 8 ? a_sizetCommand : a_sizetData));
            return OS_STS_FAILURE;
        }
        // Two 4-byte values for the pipe. Without a command both become 0. Unlike the time-outs,
        // the answer below is the state after the change and not before it.
        if (a_pvCommand)
            memcpy(m_pstate->aalPipeRetry[eosusbpipe], a_pvCommand, 8);
        else
            m_pstate->aalPipeRetry[eosusbpipe][0] = m_pstate->aalPipeRetry[eosusbpipe][1] = 0;
        if (a_pvData)
        {
            memcpy(a_pvData, m_pstate->aalPipeRetry[eosusbpipe], 8);
            if (a_psizetTransferred)
                *a_psizetTransferred = 8;
        }
    }
    else if (i32Ioctl >= 28 && i32Ioctl <= 33)
    {
        // Only a data size of exactly 63 is answered here, with 4 bytes: 64 for versions 1.0 and
        // 1.1, 512 for 2.0 and 1024 for anything else. The other cases go to the socket side.
        if (i32Ioctl == OS_USBIOCTL_GETCHUNKSIZEBULKOUT && a_sizetData == 63)
        {
            const int32_t lVersion = posusbinfo->osusbfind.eosusbversion;
            const uint32_t u32 = (lVersion == OS_USBVERSION_10 || lVersion == OS_USBVERSION_11) ? 64 : lVersion == OS_USBVERSION_20 ? 512 : 1024;
            if (a_pvData)
                memcpy(a_pvData, &u32, 4);
            if (a_psizetTransferred)
                *a_psizetTransferred = 4;
        }
        else
        {
            // The chunk sizes are the wire's own; the socket wire's I/O
            // control answers them the same way without touching a socket.
            eossts = IoctlSocket(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, 1, a_lTimeout);
        }
    }
    else if (i32Ioctl == OS_USBIOCTL_SCANBEGIN || i32Ioctl == OS_USBIOCTL_SETMINIMUMDATAXFER)
    {
        eossts = IoctlSocket(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, 1, a_lTimeout);
    }
    else
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", (int)i32Ioctl);
        eossts = OS_STS_FAILURE;
    }
    return eossts;
}

EOSSTS COsUsbImpl::IoctlWire(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                             size_t *a_psizetTransferred, uint8_t a_bInternal, int32_t a_lTimeout)
{
    const int32_t eosusbwire = m_pstate->posusbinfo ? m_pstate->posusbinfo->osusbfind.eosusbwire : 0;
    // USB and IEEE 1394 share one path and everything else goes to the socket wire, so a new kind
    // of wire ends up there unless it is added here.
    if (eosusbwire == OS_USBWIRE_USB || eosusbwire == OS_USBPIPE_1394)
        return IoctlUsb(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, a_bInternal, a_lTimeout);
    return IoctlSocket(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, a_bInternal, a_lTimeout);
}

// Called by the presence thread to get a copy of the node's name. False means "not now" as well as
// "off line", and the caller then leaves its check to a later pass.
bool COsUsbImpl::UsbDeviceNodeOnline(char *a_szNode, size_t a_sizetNode)
{
    OsUsbWire *pwire = UsbWire();
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!pwire || !posusbinfo)
        return false;
    // Never waits: a change under way holds the lock through its reopen.
    std::unique_lock<std::mutex> lockConnection(pwire->mutexConnection, std::try_to_lock);
    // The state is read after the lock is held; the name is copied under it too, since a reopen
    // writes a new one into the record.
    if (!lockConnection.owns_lock() || OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE)
        return false;
    SStrCpy(a_szNode, a_sizetNode, posusbinfo->osusbfind.szDevicefilename);
    return true;
}

// On line opens the device again, tells the user and then gives back the lock the reopen took. Off
// line marks the device as gone, closes it softly and tells of the loss once. A forced change to
// off line is a suspension: it closes as well but reports nothing.
EOSSTS COsUsbImpl::UsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bLockSpinHeld, uint8_t a_blForce, uint8_t a_blKeepLock)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    OSLOG(OS_LOG_INFO, "OsUsbSetConnection: %d %d %d", (int)a_eosusbconnection, (int)a_blForce, (int)a_blKeepLock);
    if (m_pstate->vblIsClosing.load())
    {
        OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    // Tested before the mutex is taken. A transfer that fails inside the reopen below comes back
    // here on the same thread and would otherwise wait for a mutex its own thread holds.
    if (m_pstate->bDisableSetConnection.load())
    {
        OSLOG(OS_LOG_INFO, "OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    // One change at a time: a reopen and a loss seen by two threads at once
    // are taken in turn, and a loss is reported once.
    OsUsbWire *pwire = UsbWire();
    if (!pwire)
        return OS_STS_FAILURE;
    // Held through the reopen and the callback. The mutex isn't recursive, so what runs below must
    // not begin another change on this thread beyond the tests above.
    std::lock_guard<std::mutex> lockConnection(pwire->mutexConnection);
    if (a_eosusbconnection == OS_USBCONNECTION_ONLINE)
    {
        // Nothing to open; the user is only told again.
        if (OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE)
            return RaiseConnection(3);
        const bool blQuiet = m_pstate->blQuietReconnect.load() != 0;
        if (!blQuiet)
            OSLOG(OS_LOG_ERROR, "!!! Device has been added...");
        // Busy as the start value lets the loop begin. 50 attempts with 100 ms between them add
        // about 5 s to the waits inside each open; another result ends the loop.
        EOSSTS eossts = OS_STS_BUSY;
        for (int iAttempt = 0; iAttempt < 50 && eossts == OS_STS_BUSY; iAttempt++)
        {
            if (iAttempt)
                OsSleep(100, __FILE__, __LINE__);
            eossts = OpenAndDeviceLock(nullptr);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            DeviceUnlock(1, 0);
            // The open sets the device on line before its last steps, and its clean-up doesn't
            // take that back, so it has to be done here.
            OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_OFFLINE);
            return eossts;
        }
        // A quiet return was never heard going: nothing is told. Otherwise a
        // user that refuses the device has it suspended again.
        if (blQuiet)
        {
            // Holds for one return only; the next loss and return are reported in the normal way.
            m_pstate->blQuietReconnect.store(0);
        }
        else
        {
            // At the end of the session the callback is left out and counts as agreed.
            const EOSSTS eosstsHeard = m_pstate->bSessionEnd.load() ? OS_STS_SUCCESS : RaiseConnection(1);
            if (eosstsHeard != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", (int)eosstsHeard);
                Close(1, __FILE__, __LINE__);
                OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_OFFLINE);
            }
        }
        // Gives back the lock that the reopen took for itself. The presence thread gives back one
        // more of its own after this returns.
        if (!m_pstate->osusbopen.bNoDeviceLock && !m_pstate->bDisconnectWontUnlock)
            DeviceUnlock(0, 0);
        return OS_STS_SUCCESS;
    }
    // Read before the state is overwritten, because it decides further down whether this loss is
    // news.
    const bool blWasOnline = OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE;
    // Off line first: an armed interrupt reader woken by the close sees the
    // device gone and waits for it to come back.
    OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_OFFLINE);
    // The scanner forgot its resource lock with the device: nothing is sent.
    if (blWasOnline)
        m_pstate->bResourceLocked = 0;
    Close(1, __FILE__, __LINE__, a_bLockSpinHeld, a_blForce);
    if (a_blForce)
    {
        // Suspended without a word; a drop before any lock exchange comes
        // back as quietly.
        if (!a_bLockSpinHeld)
            OsSyncSpinLock(&m_pstate->lLockSpin);
        // Read under the lock's spin lock. A caller that already holds it says so, since taking it
        // a second time would hang.
        const bool blNoRequest = m_pstate->lRequestId == 0;
        if (!a_bLockSpinHeld)
            OsSyncSpinUnlock(&m_pstate->lLockSpin);
        // No request was ever made, so the user heard of nothing, and the return is to be as
        // silent as the drop.
        if (blNoRequest)
            m_pstate->blQuietReconnect.store(1);
        // The lock stays when the caller asks for that, when none was taken, or when an armed
        // interrupt reader still needs it.
        if (!a_blKeepLock && !m_pstate->osusbopen.bNoDeviceLock && !m_pstate->blInterruptArmed.load())
            DeviceUnlock(1, a_bLockSpinHeld);
        return OS_STS_SUCCESS;
    }
    // When two threads notice the same loss, the second comes here after the first has finished
    // and stops, so the user is told once.
    if (!blWasOnline)
        return OS_STS_SUCCESS;
    OSLOG(OS_LOG_ERROR, "!!! Device has been removed...");
    // The presence thread's probe waits 5000 ms from this moment: after a removal at 100000 it
    // doesn't look for the device before 105000. It uses the same clock for both.
    m_pstate->i64RemovedMs.store(OsUsbPresenceMonotonicMs());
    // An armed reader keeps the device's lock while it waits for the device.
    if (!m_pstate->osusbopen.bNoDeviceLock && !m_pstate->blInterruptArmed.load())
        DeviceUnlock(1, a_bLockSpinHeld);
    TellRemoved();
    return OS_STS_SUCCESS;
}
