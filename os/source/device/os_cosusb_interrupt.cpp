// The interrupt reader of a network scanner: it sleeps until a caller arms it
// (I/O control 6), then hands every framed message of the interrupt socket to
// the interrupt pipe's callback (kind 1) until it is cancelled or the
// connection is lost.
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
    if (pthread->blStop)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    pthread->pvData = a_pvData;
    pthread->sizetData = a_sizetData;
    pthread->blRequest = true;
    pthread->blCancel = false;
    pthread->cv.notify_all();
    if (!pthread->cv.wait_for(lock, std::chrono::milliseconds(kInterruptWaitMs), [&] { return pthread->blRunning || pthread->blStop; }) || !pthread->blRunning)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        pthread->blRequest = false;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Ends the running request (the reader goes back to sleep) and waits until
// the reader has left the socket, so that the socket may then be freed.
void COsUsbImpl::InterruptCancel()
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    if (!pthread)
        return;
    std::unique_lock<std::mutex> lock(pthread->mutex);
    pthread->blCancel = true;
    pthread->blRequest = false;
    pthread->osyncCancel.EventSet();
    if (OsGetCurrentThreadId() == pthread->u64ThreadId)
        return;
    // A socket read sees the cancel event itself; cancelling the socket too
    // would leave its cancel standing for the next request's read.
    while (pthread->blRunning)
    {
        UsbCancelPipe(OS_USBPIPE_INTERRUPT);
        if (!pthread->cv.wait_for(lock, std::chrono::milliseconds(kInterruptWaitMs), [&] { return !pthread->blRunning; }))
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

void COsUsbImpl::InterruptThreadSocket()
{
    OsUsbInterruptThread *pthread = m_pstate->posusbinterruptthread;
    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread launched...");
    std::unique_lock<std::mutex> lock(pthread->mutex);
    pthread->u64ThreadId = OsGetCurrentThreadId();
    pthread->osyncUp.EventSet();
    for (;;)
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
        bool blLost = false;
        for (;;)
        {
            if (pthread->blCancel || pthread->blStop)
                break;
            const bool blUsb = OsUsbIsUsbWire(m_pstate->posusbinfo->osusbfind.eosusbwire);
            COsSocket *possocket = (COsSocket *)m_pstate->posusbinfo->apossocket[OS_USBPIPE_INTERRUPT];
            if (!possocket && !blUsb)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> apossocket[%d] is null...", (int)OS_USBPIPE_INTERRUPT);
                break;
            }
            // The read runs without the mutex: a cancel reaches it through the socket.
            lock.unlock();
            size_t sizetCount = 0;
            // On USB one interrupt transfer waits without limit for the next
            // event; the request's buffer bounds what it takes.
            const EOSSTS eossts =
                blUsb ? LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, 0, nullptr, 0, pvData, (uint32_t)sizetData, &sizetCount, -1, &pthread->blStopUsb, 1)
                      : ReadFramed(OS_USBPIPE_INTERRUPT, (uint8_t *)pvData, sizetData, &sizetCount, m_pstate->alPipeTimeout[OS_USBPIPE_INTERRUPT], false, 0);
            lock.lock();
            if (eossts == OS_STS_SUCCESS)
            {
                // On USB the completed transfer has raised the callback itself.
                if (!blUsb)
                {
                    OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetCount);
                    lock.unlock();
                    InvokeCallback(OS_USBPIPE_INTERRUPT, 1, pvData, sizetCount);
                    lock.lock();
                }
                continue;
            }
            if (pthread->blCancel || pthread->blStop)
            {
                OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread canceled...");
                break;
            }
            if (blUsb && eossts == OS_STS_TIMEOUT)
                continue; // a standby cut the wait
            if (blUsb && (eossts == OS_STS_OFFLINE || OsUsbConnectionOf(m_pstate->posusbinfo) != OS_USBCONNECTION_ONLINE))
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
            if (blUsb && eossts == OS_STS_CANCEL)
            {
                OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread canceled...");
                break;
            }
            OSLOG(OS_LOG_PROTOCOL, "usb>>> BULKIN failed...%d", (int)eossts);
            blLost = true;
            break;
        }
        // No longer reading: the owner has its pipe back.
        lock.unlock();
        RemoteControlPipe(m_pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);
        m_pstate->blInterruptArmed.store(0);
        lock.lock();
        if (blLost)
        {
            // The connection is lost: a soft close; the reader sleeps until
            // armed again. It has left the socket, which the close may free now
            // (the close holds the lock spin lock that the change takes).
            pthread->blRunning = false;
            pthread->cv.notify_all();
            lock.unlock();
            OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
            InvokeCallback(OS_USBPIPE_INTERRUPT, 1, nullptr, 0);
            lock.lock();
        }
    }
    pthread->blRunning = false;
    pthread->cv.notify_all();
    OSLOG(OS_LOG_PROTOCOL, "usb>>> InterruptThread exiting...");
}
