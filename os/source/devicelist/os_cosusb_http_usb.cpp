// The web API channel's USB pipes: the device's HTTP pair of bulk endpoints
// through libusb over usbfs. Every transfer is asynchronous; a wait is one
// poll on its completion and the channel's cancel and wake events.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_http_impl.h"

namespace
{
// Runs on the event thread, inside libusb_handle_events. user_data carries the descriptor number
// itself, not a pointer, so the callback touches none of the wire's state; it only makes the poll
// in Run or in the destructor return.
void LIBUSB_CALL TransferDone(libusb_transfer *a_ptransfer)
{
    const uint64_t u64 = 1;
    if (write((int)(intptr_t)a_ptransfer->user_data, &u64, sizeof(u64)) < 0)
        OSLOG(OS_LOG_ERROR, "event>>> transfer completion not signalled...%d", errno);
}

// Needs a non-blocking descriptor: the first read takes the eventfd's whole count and the next one
// fails, which ends the loop. On a blocking descriptor that second read would hang.
void DrainFd(int a_fd)
{
    uint64_t u64;
    while (read(a_fd, &u64, sizeof(u64)) > 0)
    {
    }
}

// The endpoint number after a pipe name in an open description (its next <endpoint>).
int EndpointAfter(const char *a_szDescription, const char *a_szName)
{
    char szName[64];
    // The "<" keeps a longer name that merely starts with this one from matching.
    SStrPrintf(szName, sizeof(szName), "%s<", a_szName);
    const char *p = strstr(a_szDescription, szName);
    if (!p)
    {
        // The name in CDATA or followed by anything but the element's end.
        for (p = strstr(a_szDescription, a_szName); p && (p[strlen(a_szName)] == '_'); p = strstr(p + 1, a_szName))
        {
        }
    }
    // 0 can stand for "not found" because endpoint 0 is USB's control endpoint and never a bulk
    // pipe.
    if (!p)
        return 0;
    p = strstr(p, "<endpoint>");
    if (!p)
        return 0;
    char szValue[17] = {0};
    // The 10 skips "<endpoint>" itself. strtol with base 0 takes decimal or hex and stops at the
    // closing tag, so "0x83</endpoint>" gives 131 and "3</endpoint>" gives 3.
    SStrNcpy(szValue, sizeof(szValue), p + 10, 16);
    return (int)strtol(szValue, nullptr, 0);
}
} // namespace

struct COsUsbHttpUsbWire::Impl
{
    // One direction's transfer and the descriptor its completion is signalled
    // on. Reads and writes each have their own, so a write from another
    // thread never touches the transfer of a read in flight.
    struct Pipe
    {
        libusb_transfer *ptransfer = nullptr;
        int fdDone = -1;
        // True from a successful submit until its completion has been consumed. It outlives a call
        // to Run when a read is woken.
        bool blPending = false;
    };
    libusb_context *pctx = nullptr;
    libusb_device_handle *phandle = nullptr;
    std::thread threadEvents;
    std::atomic<bool> blStop{false};
    uint8_t u8In = 0, u8Out = 0;
    // -1 until an interface is claimed; the destructor releases it only from 0 up.
    int iInterface = -1;
    // The two are consumed differently: Run drains fdWake when it reports a wake, but leaves
    // fdCancel signalled, so a cancel holds for later calls too until Reset.
    int fdCancel = -1, fdWake = -1;
    Pipe pipeIn, pipeOut;
    // One reader and one writer at a time; the reader's lock also keeps the
    // buffer below.
    std::mutex mutexRead, mutexWrite;
    // What the last transfer brought beyond what the channel read.
    uint8_t au8Buffer[16384];
    // Bytes from u32Offset up to u32Have are still unread; the buffer is empty once the two meet.
    uint32_t u32Have = 0, u32Offset = 0;
    // The device's time-outs of a transfer, in ms (0: none).
    unsigned int uReadTimeoutMs = 0, uWriteTimeoutMs = 0;

    // One transfer and its wait: 0, 5, 7, 8, 4 (woken: a read transfer stays
    // submitted and its bytes are kept for the next read).
    EOSSTS Run(bool a_blIn, uint8_t *a_pu8, uint32_t a_u32Length, int32_t a_i32TimeoutMs, uint32_t *a_pu32Done)
    {
        Pipe &pipe = a_blIn ? pipeIn : pipeOut;
        *a_pu32Done = 0;
        // With a read still in flight from a woken call, this call only resumes the wait, and its
        // buffer and length arguments go unused. That works because Read passes the same au8Buffer
        // and size each time.
        if (!pipe.blPending)
        {
            // A completion signal left over from an earlier transfer would end the wait for the
            // new one at once.
            DrainFd(pipe.fdDone);
            libusb_fill_bulk_transfer(pipe.ptransfer, phandle, a_blIn ? u8In : u8Out, a_pu8, (int)a_u32Length, TransferDone, (void *)(intptr_t)pipe.fdDone,
                                      a_blIn ? uReadTimeoutMs : uWriteTimeoutMs);
            const int i = libusb_submit_transfer(pipe.ptransfer);
            if (i != 0)
            {
                OSLOG(OS_LOG_ERROR, "event>>> libusb_submit_transfer failed...%s", libusb_error_name(i));
                return i == LIBUSB_ERROR_BUSY ? OS_STS_BUSY : OS_STS_OFFLINE;
            }
            pipe.blPending = true;
        }
        // The wake descriptor stands last so that a write can leave it out by polling only the
        // first two entries.
        pollfd apfd[3] = {{pipe.fdDone, POLLIN, 0}, {fdCancel, POLLIN, 0}, {fdWake, POLLIN, 0}};
        int i;
        do
            i = poll(apfd, a_blIn ? 3 : 2, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs);
        while (i < 0 && errno == EINTR);
        // A finished transfer wins over a wake, so its bytes are delivered first and the wake
        // stays signalled for a later wait. The wake is tested before the cancel, which remains
        // signalled and is seen by the next call.
        if (i > 0 && !apfd[0].revents && a_blIn && apfd[2].revents)
        {
            DrainFd(fdWake);
            return OS_STS_BUSY;
        }
        if (i <= 0 || !apfd[0].revents)
        {
            // Time-out or cancel: nothing stays pending.
            libusb_cancel_transfer(pipe.ptransfer);
            // libusb owns the transfer and its buffer until the callback has run, and cancelling
            // only requests the end. Returning before that would let a writer's caller reuse
            // memory still in use, hence a wait without limit, which relies on the event thread.
            pollfd pfd = {pipe.fdDone, POLLIN, 0};
            while (poll(&pfd, 1, -1) < 0 && errno == EINTR)
            {
            }
            DrainFd(pipe.fdDone);
            pipe.blPending = false;
            *a_pu32Done = (uint32_t)pipe.ptransfer->actual_length;
            // Only a poll that ran out gives 0; a cancel and a failed poll both report a cancel.
            // Bytes that arrived before the end are already counted in the caller's result.
            return i == 0 ? OS_STS_TIMEOUT : OS_STS_CANCEL;
        }
        DrainFd(pipe.fdDone);
        pipe.blPending = false;
        *a_pu32Done = (uint32_t)pipe.ptransfer->actual_length;
        switch (pipe.ptransfer->status)
        {
        case LIBUSB_TRANSFER_COMPLETED:
            return OS_STS_SUCCESS;
        // This is the device time-out given to libusb at submit, which can expire before the
        // caller's own poll limit does.
        case LIBUSB_TRANSFER_TIMED_OUT:
            return OS_STS_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return OS_STS_CANCEL;
        default:
            return OS_STS_OFFLINE;
        }
    }
};

COsUsbHttpUsbWire::COsUsbHttpUsbWire() : m_pimpl(new Impl) {}

// The order matters. Transfers in flight are cancelled while the event thread can still deliver
// their completions, the thread is joined before the transfers and the context go, and the
// descriptors close last because TransferDone writes to them.
COsUsbHttpUsbWire::~COsUsbHttpUsbWire()
{
    Impl *p = m_pimpl;
    for (Impl::Pipe *ppipe : {&p->pipeIn, &p->pipeOut})
    {
        if (ppipe->blPending)
        {
            libusb_cancel_transfer(ppipe->ptransfer);
            pollfd pfd = {ppipe->fdDone, POLLIN, 0};
            poll(&pfd, 1, 1000);
        }
    }
    if (p->phandle && p->iInterface >= 0)
        libusb_release_interface(p->phandle, p->iInterface);
    // Set before the interrupt, so that the event loop finds the flag when libusb_handle_events
    // returns instead of going back in to wait.
    p->blStop = true;
    if (p->pctx)
        libusb_interrupt_event_handler(p->pctx);
    if (p->phandle)
        libusb_close(p->phandle);
    if (p->threadEvents.joinable())
        p->threadEvents.join();
    for (Impl::Pipe *ppipe : {&p->pipeIn, &p->pipeOut})
        if (ppipe->ptransfer)
            libusb_free_transfer(ppipe->ptransfer);
    if (p->pctx)
        libusb_exit(p->pctx);
    for (int fd : {p->pipeIn.fdDone, p->pipeOut.fdDone, p->fdCancel, p->fdWake})
        if (fd >= 0)
            close(fd);
    delete p;
}

// A failure returns with whatever was opened so far still held. The members' starting values
// (null, -1) tell the destructor what there is to undo, so the caller has only to delete the wire.
EOSSTS COsUsbHttpUsbWire::Open(const char *a_szNode, uint8_t a_u8InEndpoint, uint8_t a_u8OutEndpoint, bool a_blReset, int32_t *a_peosusbversion)
{
    Impl *p = m_pimpl;
    int iBus = -1, iAddress = -1;
    // %d reads the zero-padded parts as decimal: "/dev/bus/usb/001/012" gives bus 1, address 12.
    if (!a_szNode || sscanf(a_szNode, "/dev/bus/usb/%d/%d", &iBus, &iAddress) != 2)
    {
        OSLOG(OS_LOG_ERROR, "CreateFileW failed...<%s>", a_szNode ? a_szNode : "");
        return OS_STS_FAILURE;
    }
    p->pipeIn.fdDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->pipeOut.fdDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->fdCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->pipeIn.fdDone < 0 || p->pipeOut.fdDone < 0 || p->fdCancel < 0 || p->fdWake < 0 || libusb_init(&p->pctx) != 0)
    {
        OSLOG(OS_LOG_ERROR, "CreateEventW failed...");
        return OS_STS_FAILURE;
    }
    libusb_device **apdevice = nullptr;
    const ssize_t n = libusb_get_device_list(p->pctx, &apdevice);
    for (ssize_t i = 0; i < n && !p->phandle; i++)
        if (libusb_get_bus_number(apdevice[i]) == iBus && libusb_get_device_address(apdevice[i]) == iAddress)
        {
            if (libusb_open(apdevice[i], &p->phandle) != 0)
                p->phandle = nullptr;
            if (p->phandle && a_peosusbversion)
            {
                // Faster than SuperSpeed still counts as 3.0, and whatever is below high speed, an
                // unknown speed included, as 1.1.
                const int iSpeed = libusb_get_device_speed(apdevice[i]);
                *a_peosusbversion = iSpeed >= LIBUSB_SPEED_SUPER ? OS_USBVERSION_30 : iSpeed == LIBUSB_SPEED_HIGH ? OS_USBVERSION_20 : OS_USBVERSION_11;
            }
        }
    // Drops the list's references to the devices; the opened handle keeps its own, so
    // libusb_get_device below stays valid.
    if (n >= 0)
        libusb_free_device_list(apdevice, 1);
    OSLOG(OS_LOG_INFO, "event>>> CreateFile(%s)", a_szNode);
    if (!p->phandle)
    {
        OSLOG(OS_LOG_ERROR, "CreateFileW failed...<%s>", a_szNode);
        return OS_STS_FAILURE;
    }
    // The pipe configuration: the interface that carries both endpoints.
    libusb_config_descriptor *pconfig = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(p->phandle), &pconfig) != 0)
    {
        OSLOG(OS_LOG_ERROR, "DeviceIoControl(IOCTL_GET_PIPE_CONFIGURATION) failed...<%s>", a_szNode);
        return OS_STS_FAILURE;
    }
    for (int i = 0; i < pconfig->bNumInterfaces && p->iInterface < 0; i++)
    {
        const libusb_interface_descriptor &interface = pconfig->interface[i].altsetting[0];
        bool blIn = false, blOut = false;
        for (int e = 0; e < interface.bNumEndpoints; e++)
        {
            // IN endpoints carry the direction bit 0x80 in their address: number 3 is 0x83 for the
            // IN pipe and 0x03 for the OUT pipe. Both must sit in the same interface, and only its
            // first alternate setting is looked at.
            blIn = blIn || interface.endpoint[e].bEndpointAddress == (a_u8InEndpoint | 0x80);
            blOut = blOut || interface.endpoint[e].bEndpointAddress == a_u8OutEndpoint;
        }
        if (blIn && blOut)
            p->iInterface = interface.bInterfaceNumber;
    }
    libusb_free_config_descriptor(pconfig);
    if (p->iInterface < 0)
    {
        OSLOG(OS_LOG_ERROR, "Missing one or more pipes...");
        return OS_STS_FAILURE;
    }
    const int iClaim = libusb_claim_interface(p->phandle, p->iInterface);
    if (iClaim != 0)
    {
        // Keeps the destructor from releasing an interface that was never claimed.
        p->iInterface = -1;
        OSLOG(OS_LOG_ERROR, "event>>> CreateFileW failed...<%s> %s", a_szNode, libusb_error_name(iClaim));
        return iClaim == LIBUSB_ERROR_BUSY ? OS_STS_BUSY : OS_STS_FAILURE;
    }
    p->u8In = (uint8_t)(a_u8InEndpoint | 0x80);
    p->u8Out = a_u8OutEndpoint;
    OSLOG(OS_LOG_INFO, "event>>> CreateFile(bulkin=%s)", a_szNode);
    // A failed clearing of the halt is only logged; the open goes on.
    for (uint8_t u8 : {p->u8In, p->u8Out})
    {
        if (!a_blReset)
            OSLOG(OS_LOG_INFO, u8 & 0x80 ? "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkinterrupt"
                                         : "event>>> DeviceIoControl(IOCTL_RESET_PIPE) disabled for bulkoutinterrupt");
        else if (libusb_clear_halt(p->phandle, u8) != 0)
            OSLOG(OS_LOG_ERROR, "event>>> DeviceIoControl(IOCTL_RESET_PIPE) failed...");
        else
            OSLOG(OS_LOG_INFO, "event>>> DeviceIoControl(IOCTL_RESET_PIPE)");
    }
    p->pipeIn.ptransfer = libusb_alloc_transfer(0);
    p->pipeOut.ptransfer = libusb_alloc_transfer(0);
    if (!p->pipeIn.ptransfer || !p->pipeOut.ptransfer)
        return OS_STS_FAILURE;
    // Started after the last step that can fail, so a failed open leaves no thread running.
    // Without this loop no completion callback would run and Run would see nothing but time-outs,
    // wakes and cancels.
    p->threadEvents = std::thread([p] {
        while (!p->blStop.load())
            libusb_handle_events(p->pctx);
    });
    return OS_STS_SUCCESS;
}

void COsUsbHttpUsbWire::SetTimeouts(uint32_t a_u32ReadSeconds, uint32_t a_u32WriteSeconds)
{
    // Caps the seconds so that the product fits 32 bits: 4294967 s becomes 4294967000 ms. 0 stays
    // 0, which libusb takes as no time-out. New values apply from the next submitted transfer.
    const uint32_t u32Max = UINT_MAX / 1000;
    m_pimpl->uReadTimeoutMs = std::min(a_u32ReadSeconds, u32Max) * 1000;
    m_pimpl->uWriteTimeoutMs = std::min(a_u32WriteSeconds, u32Max) * 1000;
}

EOSSTS COsUsbHttpUsbWire::Write(const void *a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs)
{
    Impl *p = m_pimpl;
    std::lock_guard<std::mutex> lock(p->mutexWrite);
    uint8_t u8Zero = 0;
    uint32_t u32Done = 0;
    // A length of 0 still submits a transfer, which goes out as a zero-length packet; u8Zero only
    // gives it a valid address.
    const EOSSTS eossts = p->Run(false, a_u32Length ? (uint8_t *)a_pvData : &u8Zero, a_u32Length, a_i32TimeoutMs, &u32Done);
    // A transfer can complete with fewer bytes than asked for; that counts as a lost device rather
    // than a success.
    if (eossts == OS_STS_SUCCESS && u32Done != a_u32Length)
        return OS_STS_OFFLINE;
    return eossts;
}

EOSSTS COsUsbHttpUsbWire::Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Count, int32_t a_i32TimeoutMs)
{
    Impl *p = m_pimpl;
    std::lock_guard<std::mutex> lock(p->mutexRead);
    *a_pu32Count = 0;
    // The device is asked only when nothing is left over. After a transfer of 500 bytes, reads of
    // 200 return 200, 200 and 100, and the fourth one starts a new transfer.
    if (p->u32Offset >= p->u32Have)
    {
        // A whole transfer into the wire's buffer: a bulk read must take what
        // the device sends in its packets, however few bytes the reader wants.
        uint32_t u32Done = 0;
        const EOSSTS eossts = p->Run(true, p->au8Buffer, sizeof(p->au8Buffer), a_i32TimeoutMs, &u32Done);
        // The woken transfer may still be filling the buffer, so the counts stay as they are:
        // empty, which sends the next read back into Run to resume it.
        if (eossts == OS_STS_BUSY)
            return eossts;
        p->u32Have = u32Done;
        p->u32Offset = 0;
        // Bytes that came before a time-out or cancel are handed out as a success and that status
        // is dropped. A completed transfer without data is a success with a count of 0.
        if (eossts != OS_STS_SUCCESS && !u32Done)
            return eossts;
    }
    const uint32_t u32Count = std::min(a_u32Size, p->u32Have - p->u32Offset);
    memcpy(a_pvBuffer, p->au8Buffer + p->u32Offset, u32Count);
    p->u32Offset += u32Count;
    *a_pu32Count = u32Count;
    return OS_STS_SUCCESS;
}

// Stays in force until Reset: later transfers are cancelled as well, unless their completion is
// already there when they are polled.
void COsUsbHttpUsbWire::Cancel()
{
    const uint64_t u64 = 1;
    if (m_pimpl->fdCancel >= 0 && write(m_pimpl->fdCancel, &u64, sizeof(u64)) < 0)
        OSLOG(OS_LOG_ERROR, "event>>> wire cancel failed...%d", errno);
}

// Wakes add up in the eventfd's count, so several before the reader looks act as one. With no read
// waiting, the signal is kept for the next read that has to wait for a transfer.
void COsUsbHttpUsbWire::Wake()
{
    const uint64_t u64 = 1;
    if (m_pimpl->fdWake >= 0 && write(m_pimpl->fdWake, &u64, sizeof(u64)) < 0)
        OSLOG(OS_LOG_ERROR, "event>>> wire wake failed...%d", errno);
}

void COsUsbHttpUsbWire::Reset()
{
    DrainFd(m_pimpl->fdCancel);
    DrainFd(m_pimpl->fdWake);
}

// The endpoints come from the stored open description or, when that is empty, from one built by
// OsUsbDeviceConfig, which is freed here on each path once it has been searched.
EOSSTS COsUsbHttp::UsbOpen()
{
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    char *pszConfig = nullptr;
    const char *szDescription = p->szOpenDescription;
    if (!szDescription[0])
    {
        pszConfig = OsUsbDeviceConfig(nullptr, false);
        szDescription = pszConfig;
    }
    if (!szDescription)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    int iIn = EndpointAfter(szDescription, "OS_USBPIPE_BULKINTERRUPT");
    int iOut = EndpointAfter(szDescription, "OS_USBPIPE_BULKOUTINTERRUPT");
    // With a test folder set, one missing endpoint replaces both numbers with 3.
    if (p->szTestFolder[0] && (!iIn || !iOut))
        iIn = iOut = 3;
    if (!iIn || !iOut)
    {
        OSLOG(OS_LOG_ERROR, "missing interrupt info...<%s>", szDescription);
        OSMEMFREEIF(pszConfig);
        return OS_STS_FAILURE;
    }
    OSMEMFREEIF(pszConfig);
    // The stored description serves one open; cleared after its last use, since szDescription may
    // point at it.
    p->szOpenDescription[0] = 0;
    COsUsbHttpUsbWire *poswire = new COsUsbHttpUsbWire;
    int32_t eosusbversion = p->osusbfind.eosusbversion;
    // The mask strips a direction bit, 0x83 to 3, and Open adds its own for the IN pipe. The speed
    // is asked for only if the find entry has no version yet.
    const EOSSTS eossts = poswire->Open(p->osusbfind.szDevicefilename, (uint8_t)(iIn & 0x7F), (uint8_t)(iOut & 0x7F), OsUsbHttpCfgLong(196, 1) != 0,
                                        eosusbversion ? nullptr : &eosusbversion);
    if (eossts != OS_STS_SUCCESS)
    {
        delete poswire;
        return eossts;
    }
    // The device's own read and write time-outs, in seconds: a long poll the
    // scanner never answers ends there and the next one is sent.
    const uint32_t u32Read = (uint32_t)std::max<int32_t>(OsUsbHttpCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT, 35000), 0) / 1000;
    // Whole seconds by integer division: 35000 gives 35 and 10000 gives 10, while anything under
    // 1000, negatives included, gives 0 and so no time-out.
    const uint32_t u32Write = (uint32_t)std::max<int32_t>(OsUsbHttpCfgLong(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 10000), 0) / 1000;
    poswire->SetTimeouts(u32Read, u32Write);
    OSLOG(OS_LOG_INFO, "event>>> DeviceIoControl(IOCTL_SET_TIMEOUT) read=%u write=%u", u32Read, u32Write);
    // Read before UsbAttach and put back after it, so attaching the wire leaves the monitor state
    // as it was.
    const int32_t lState = p->lMonitorState.load();
    UsbAttach(poswire, eosusbversion);
    p->lMonitorState = lState;
    return OS_STS_SUCCESS;
}
