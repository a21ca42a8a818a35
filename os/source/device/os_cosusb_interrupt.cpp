// The interrupt reader of a network scanner: it sleeps until a caller arms it
// (I/O control 6), then hands every framed message of the interrupt socket to
// the interrupt pipe's callback (kind 1) until it is cancelled or the
// connection is lost.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_impl.h"

// The reader is a platform thread. Its read waits on the socket and on the
// cancel event, which a cancel sets and which stays set until the reader
// takes the next request: a cancel that comes between two reads cannot end a
// later one.
struct OsUsbInterruptThread
{
    std::mutex mutex;
    std::condition_variable cv;
    bool blStop = false;
    bool blRequest = false;  // a request waits to be taken
    bool blRunning = false;  // a request is being served
    bool blCancel = false;   // the running request is to end
    bool blCancelRequested = false; // by the caller: the network reader then ends
    bool blEnded = false;    // the reader has ended: no request is served
    uint64_t u64Taken = 0;   // requests the reader has taken
    // The reader is away from its socket, changing the connection itself: a
    // cancel need not wait for it, and its own drop of the sockets is no cancel.
    bool blOffSocket = false;
    std::atomic<bool> blStopUsb{false}; // ends a USB wait between its slices
    void *pvData = nullptr;
    size_t sizetData = 0;
    uint64_t u64ThreadId = 0;
    COsSync osyncUp;
    COsSync osyncCancel;
    COsThread osthread;
};

namespace
{
// Limit of the waits for the reader's answers; a wait that runs out is logged.
constexpr int kInterruptWaitMs = 20000;
// Most bytes of one event the trace shows.
constexpr uint64_t kInterruptTraceBytes = 69;

// The bytes of one event, when information lines are on.
void TraceInterrupt(const void *a_pvData, size_t a_sizetCount)
{
    COsLog *poslog = g_poslog;
    if (!poslog || poslog->GetLevel() == 0 || !a_pvData)
        return;
    const uint64_t u64Show = std::min<uint64_t>(std::min<uint64_t>(poslog->GetDisplayLength(), kInterruptTraceBytes), a_sizetCount);
    char szLine[8 + 3 * kInterruptTraceBytes + 1];
    SStrCpy(szLine, sizeof(szLine), "USBINT:");
    for (uint64_t u = 0; u < u64Show; u++)
        SStrCatf(szLine, sizeof(szLine), " %02x", ((const uint8_t *)a_pvData)[u]);
    OSLOG(OS_LOG_PROTOCOL, "%s", szLine);
}
} // namespace

EOSSTS COsUsbImpl::InterruptStart()
{
    if (m_pstate->posusbinterruptthread)
        return OS_STS_SUCCESS;
    OsUsbInterruptThread *pthread = new (std::nothrow) OsUsbInterruptThread;
    if (!pthread || pthread->osyncUp.EventCreate(nullptr) != OS_STS_SUCCESS || pthread->osyncCancel.EventCreate(nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> OsMemNew failed...");
        delete pthread;
        return OS_STS_FAILURE;
    }
    m_pstate->posusbinterruptthread = pthread;
    auto threadproc = [](COsThread *a_posthread) -> uint32_t {
        ((COsUsbImpl *)a_posthread->GetArg())->InterruptThreadSocket();
        return 0;
    };
    if (pthread->osthread.Start("InterruptThread", threadproc, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread didn't start...");
        m_pstate->posusbinterruptthread = nullptr;
        delete pthread;
        return OS_STS_FAILURE;
    }
    // The open goes on once the reader runs, or fails when it does not in time.
    if (pthread->osyncUp.EventWait(kInterruptWaitMs) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread didn't start in %d ms...", kInterruptWaitMs);
        InterruptStop();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

COsSync *COsUsbImpl::InterruptCancelEvent(int32_t a_lPipe)
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    return (pthread && a_lPipe == OS_USBPIPE_INTERRUPT && OsGetCurrentThreadId() == pthread->u64ThreadId) ? &pthread->osyncCancel : nullptr;
}

EOSSTS COsUsbImpl::InterruptRequest(void *a_pvData, size_t a_sizetData)
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    if (!pthread)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    std::unique_lock<std::mutex> lock(pthread->mutex);
    if (pthread->blRunning || pthread->blRequest)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> an interrupt request is already running...");
        return OS_STS_FAILURE;
    }
    if (pthread->blStop || pthread->blEnded)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    pthread->pvData = a_pvData;
    pthread->sizetData = a_sizetData;
    pthread->blRequest = true;
    pthread->blCancel = false;
    pthread->blCancelRequested = false;
    const uint64_t u64Taken = pthread->u64Taken;
    pthread->cv.notify_all();
    // Taken is served, however soon the reader is done with it.
    if (!pthread->cv.wait_for(lock, std::chrono::milliseconds(kInterruptWaitMs),
                              [&] { return pthread->u64Taken != u64Taken || pthread->blStop || pthread->blEnded; }) ||
        pthread->u64Taken == u64Taken)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        pthread->blRequest = false;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Ends the running request and waits until the reader has left the socket,
// so that the socket may then be freed. The USB reader and a network reader
// whose sockets are released go back to sleep; a network reader cancelled by
// its caller ends.
void COsUsbImpl::InterruptCancel(bool a_blRequest)
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    if (!pthread)
        return;
    std::unique_lock<std::mutex> lock(pthread->mutex);
    const bool blReader = OsGetCurrentThreadId() == pthread->u64ThreadId;
    if (blReader && pthread->blOffSocket)
        return;
    pthread->blCancel = true;
    if (a_blRequest && pthread->blRunning)
        pthread->blCancelRequested = true;
    pthread->blRequest = false;
    pthread->osyncCancel.EventSet();
    if (blReader)
        return;
    // A socket read sees the cancel event itself; cancelling the socket too
    // would leave its cancel standing for the next request's read.
    while (pthread->blRunning && !pthread->blOffSocket)
    {
        UsbCancelPipe(OS_USBPIPE_INTERRUPT);
        if (!pthread->cv.wait_for(lock, std::chrono::milliseconds(kInterruptWaitMs), [&] { return !pthread->blRunning || pthread->blOffSocket; }))
            OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread is slow to stop its read...");
    }
}

void COsUsbImpl::InterruptStop()
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    if (!pthread)
        return;
    InterruptCancel();
    {
        std::lock_guard<std::mutex> lock(pthread->mutex);
        pthread->blStop = true;
        pthread->blStopUsb = true;
        pthread->cv.notify_all();
    }
    if (pthread->osthread.ThreadWait(kInterruptWaitMs) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread didn't stop in %d ms...", kInterruptWaitMs);
        pthread->osthread.Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
    }
    m_pstate->posusbinterruptthread = nullptr;
    delete pthread;
}

// The network reader's own reconnect of a lost interrupt socket: the device
// comes back as quietly as the reader let it go (the reader's drop was not
// told either), and only while no cancel, stop or close has come. Runs under
// the lock spin lock, which every user of the sockets holds, so that a close
// that frees them is either seen here or comes after.
EOSSTS COsUsbImpl::InterruptReconnect(OsUsbInterruptThread *a_pthread)
{
    OsSyncSpinLock(&m_pstate->lLockSpin);
    bool blGo;
    {
        std::lock_guard<std::mutex> lock(a_pthread->mutex);
        blGo = !a_pthread->blCancel && !a_pthread->blStop && !m_pstate->vblIsClosing.load();
    }
    EOSSTS eossts = OS_STS_CANCEL;
    if (blGo)
    {
        OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
        eossts = OS_STS_SUCCESS;
        if (OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE)
        {
            const uint8_t bWasQuiet = m_pstate->blQuietReconnect.exchange(1);
            eossts = OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 1, 0, 0);
            // A return that did not happen owes no quiet to the next one.
            if (OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE)
                m_pstate->blQuietReconnect.store(bWasQuiet);
        }
        if (OsUsbConnectionOf(posusbinfo) == OS_USBCONNECTION_ONLINE && !posusbinfo->apossocket[OS_USBPIPE_INTERRUPT])
            eossts = OpenSocketAndDeviceLock(nullptr, 1, 1);
    }
    OsSyncSpinUnlock(&m_pstate->lLockSpin);
    return eossts;
}

void COsUsbImpl::InterruptThreadSocket()
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread launched...");
    std::unique_lock<std::mutex> lock(pthread->mutex);
    pthread->u64ThreadId = OsGetCurrentThreadId();
    pthread->osyncUp.EventSet();
    // The status the reader ends with; a failure is told once, at the end.
    EOSSTS eosstsEnd = OS_STS_SUCCESS;
    for (bool blEnd = false; !blEnd;)
    {
        OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread going to sleep...");
        pthread->blRunning = false;
        pthread->cv.notify_all();
        pthread->cv.wait(lock, [&] { return pthread->blRequest || pthread->blStop; });
        if (pthread->blStop || m_pstate->vblIsClosing.load())
        {
            OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread being asked to stop...%d", (int)m_pstate->vblIsClosing.load());
            break;
        }
        OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread waking up...");
        pthread->blRequest = false;
        pthread->blRunning = true;
        pthread->u64Taken++;
        pthread->osyncCancel.EventReset();
        pthread->cv.notify_all();
        void *pvData = pthread->pvData;
        const size_t sizetData = pthread->sizetData;
        if (!pvData || sizetData == 0)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %d)", 6, 6, pvData, (int)sizetData);
            continue;
        }
        // The pipe is taken from its owner in another process (the scanner
        // service) for as long as this request reads; a pipe the owner will
        // not give up leaves the request unserved. The pause and its resume
        // are made on this thread, which holds the pipe's mutex between them.
        lock.unlock();
        const EOSSTS eosstsPause = RemoteControlPipe(m_pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE);
        lock.lock();
        if (eosstsPause != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> RemoteControl(pause) failed...");
            continue;
        }
        m_pstate->blInterruptArmed.store(1);
        const bool blUsb = OsUsbIsUsbWire(m_pstate->posusbinfo->osusbfind.eosusbwire);
        // The caller's cancel ends the network reader (a new open starts the
        // next one); a stop or a close, and any cancel on USB, only ends the
        // request.
        auto cancelEnds = [&] {
            if (blUsb || !pthread->blCancelRequested || pthread->blStop || m_pstate->vblIsClosing.load())
                return false;
            OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN cancelled...%d", (int)OS_STS_CANCEL);
            eosstsEnd = OS_STS_CANCEL;
            blEnd = true;
            return true;
        };
        for (;;)
        {
            if (pthread->blCancel || pthread->blStop)
            {
                if (!cancelEnds())
                    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread canceled...");
                break;
            }
            size_t sizetCount = 0;
            EOSSTS eossts = OS_STS_SUCCESS;
            if (blUsb)
            {
                // One interrupt transfer waits without limit for the next
                // event; the request's buffer bounds what it takes. The read
                // runs without the mutex: a cancel reaches it through the pipe.
                lock.unlock();
                eossts = LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, 0, nullptr, 0, pvData, (uint32_t)sizetData, &sizetCount, -1, &pthread->blStopUsb, 1);
                lock.lock();
            }
            else if (m_pstate->bSimulating.load())
            {
                // A simulated device: its library answers the wait, and a
                // cancel reaches it through its cancel operation.
                lock.unlock();
                eossts = SimulateInterrupt(pvData, sizetData, &sizetCount, &pthread->blStopUsb);
                lock.lock();
            }
            else
            {
                // A lost connection is dropped (silently: the device layer
                // itself lost it, the lock stays with the armed reader) and
                // counts as a lost device; the next attempt connects again.
                const int32_t lAttempts = std::max(1, m_pstate->aalPipeRetry[OS_USBPIPE_INTERRUPT][0]);
                // The reader changes the connection itself away from the
                // socket and its mutex; a cancel meanwhile need not wait for it.
                auto offSocket = [&](const auto &a_fnChange) {
                    pthread->blOffSocket = true;
                    pthread->cv.notify_all();
                    lock.unlock();
                    a_fnChange();
                    lock.lock();
                    pthread->blOffSocket = false;
                };
                for (int32_t l = 0; l < lAttempts; l++)
                {
                    if (pthread->blCancel || pthread->blStop)
                        break;
                    if (lAttempts > 1)
                        OSLOG(OS_LOG_INFO, "usb>>> attempt %d of %d", (int)(l + 1), (int)lAttempts);
                    if (!m_pstate->posusbinfo->apossocket[OS_USBPIPE_INTERRUPT])
                    {
                        offSocket([&] { InterruptReconnect(pthread); });
                        if (pthread->blCancel || pthread->blStop)
                            break;
                        if (!m_pstate->posusbinfo->apossocket[OS_USBPIPE_INTERRUPT])
                        {
                            // The device cannot be reached: the reader ends, and says so.
                            OSLOG(OS_LOG_ERROR, "usb>>> apossocket[%d] is null...", (int)OS_USBPIPE_INTERRUPT);
                            eossts = OS_STS_OFFLINE;
                            break;
                        }
                    }
                    // The read runs without the mutex: a cancel reaches it through the cancel event.
                    lock.unlock();
                    eossts = ReadFramed(OS_USBPIPE_INTERRUPT, (uint8_t *)pvData, sizetData, &sizetCount, m_pstate->alPipeTimeout[OS_USBPIPE_INTERRUPT], false, 0);
                    lock.lock();
                    if (eossts == OS_STS_SUCCESS || pthread->blCancel || pthread->blStop)
                        break;
                    if (eossts != OS_STS_FAILURE && eossts != OS_STS_TIMEOUT && eossts != OS_STS_OFFLINE)
                        break;
                    if (eossts != OS_STS_OFFLINE)
                        OSLOG(OS_LOG_ERROR, "usb>>> error...%d", (int)eossts);
                    offSocket([&] { OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0, 1, 0); });
                    eossts = OS_STS_OFFLINE;
                }
            }
            if (eossts == OS_STS_SUCCESS)
            {
                // On USB the completed transfer has raised the callback itself.
                lock.unlock();
                TraceInterrupt(pvData, sizetCount);
                if (!blUsb)
                {
                    InvokeCallback(OS_USBPIPE_INTERRUPT, 1, pvData, sizetCount);
                    OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetCount);
                }
                lock.lock();
                continue;
            }
            if (pthread->blCancel || pthread->blStop)
            {
                if (!cancelEnds())
                    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread canceled...");
                break;
            }
            if (!blUsb)
            {
                // The network reader ends on its first error.
                switch (eossts)
                {
                case OS_STS_TIMEOUT:
                    OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN timeout...%d %d", (int)eossts, (int)m_pstate->alPipeTimeout[OS_USBPIPE_INTERRUPT]);
                    break;
                case OS_STS_CANCEL: OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN cancelled...%d", (int)eossts); break;
                default: OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN failed...%d", (int)eossts); break;
                }
                eosstsEnd = eossts;
                blEnd = true;
                break;
            }
            if (eossts == OS_STS_TIMEOUT)
                continue; // a standby cut the wait
            if (eossts == OS_STS_OFFLINE || OsUsbConnectionOf(m_pstate->posusbinfo) != OS_USBCONNECTION_ONLINE)
            {
                // The device is gone: the reader stays armed and reads again
                // once the device is back and its user has declared it ready.
                OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread offline...");
                bool blAgain = false;
                while (!pthread->blStop && !pthread->blCancel && !m_pstate->vblIsClosing.load())
                {
                    pthread->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return pthread->blCancel || pthread->blStop; });
                    if (OsUsbConnectionOf(m_pstate->posusbinfo) == OS_USBCONNECTION_ONLINE && m_pstate->bDeviceIsReady.load() &&
                        !pthread->blCancel && !pthread->blStop)
                    {
                        OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread online again...%d", (int)m_pstate->bDeviceIsReady.load());
                        blAgain = true;
                        break;
                    }
                }
                if (blAgain)
                    continue;
                if (pthread->blCancel)
                {
                    OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread canceled while offline...");
                    UsbResetCancel(OS_USBPIPE_INTERRUPT);
                }
                else
                {
                    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread being asked to stop...");
                }
                break;
            }
            // A cancelled USB wait of a device on line is a cancel, whoever
            // made it: the reader sleeps until the next request.
            if (eossts == OS_STS_CANCEL)
            {
                OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread canceled...");
                break;
            }
            // Nothing this reader knows how to wait out: it ends, and says so.
            OSLOG(OS_LOG_ERROR, "usb>>> InterruptThread unknown error...%d", (int)eossts);
            eosstsEnd = eossts;
            blEnd = true;
            break;
        }
        // No longer reading: the owner has its pipe back.
        lock.unlock();
        RemoteControlPipe(m_pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);
        m_pstate->blInterruptArmed.store(0);
        lock.lock();
    }
    // An ended reader serves no further request; its failure is told once.
    pthread->blEnded = true;
    pthread->blRunning = false;
    pthread->cv.notify_all();
    lock.unlock();
    m_pstate->blInterruptArmed.store(0);
    if (eosstsEnd != OS_STS_SUCCESS)
    {
        OsUsbCallbackData osusbcallbackdata;
        memset(&osusbcallbackdata, 0, sizeof(osusbcallbackdata));
        osusbcallbackdata.lPipe = OS_USBPIPE_INTERRUPT;
        osusbcallbackdata.lEnd = 1;
        InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IO, &osusbcallbackdata);
    }
    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread exiting...");
}

EOSSTS COsUsbImpl::SimulateInterrupt(void *a_pvData, size_t a_sizetData, size_t *a_psizetCount, const std::atomic<bool> *a_pblStop)
{
    *a_psizetCount = 0;
    const PFNOSUSBSIMULATIONCALLBACK pfn = (PFNOSUSBSIMULATIONCALLBACK)m_pstate->apfnCallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_SIMULATION];
    if (!pfn)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> no simulation callback on the interrupt pipe...");
        return OS_STS_FAILURE;
    }
    size_t sizetCount = 0;
    const EOSSTS eossts = pfn(OS_USBIOCTL_INTERRUPT, 0, nullptr, 0, a_pvData, a_sizetData, &sizetCount, m_pstate->alPipeTimeout[OS_USBPIPE_INTERRUPT], nullptr,
                              a_pblStop);
    // A count past the buffer is the library's fault; nothing reads beyond it.
    *a_psizetCount = std::min(sizetCount, a_sizetData);
    return eossts;
}
