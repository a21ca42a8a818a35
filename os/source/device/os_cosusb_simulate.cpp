// The simulated device: when the probe simulates, nothing is opened and every
// pipe's transfer goes to the model library's "SimulationCallback"; and the
// OS_USBCALLBACK_IO callback that every completed transfer raises.
#include <cstring>

#include "os_cosfile_library.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_probe.h"

// Answers success when there is nothing to simulate, that is with no probe, a probe that does not
// simulate, or a null or empty library name, so a caller need not test for simulation first.
EOSSTS COsUsbImpl::SimulationReady(const char *a_szLibrary)
{
    if (!m_pstate->posusbprobe || !m_pstate->posusbprobe->IsSimulating() || !a_szLibrary || !a_szLibrary[0])
        return OS_STS_SUCCESS;
    // The first library given is kept for the object's life.
    if (!m_pstate->posfileLibrary)
    {
        m_pstate->posfileLibrary = OsMemNew(COsFile);
        if (!m_pstate->posfileLibrary)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        m_pstate->posfileLibrary->SharedLibraryLoad(a_szLibrary, OS_FILE_LIBRARY_LOAD);
    }
    // The load's own result is not looked at; this test stands for it. The file object stays in
    // the state even when its load failed, so a later call, whatever library it names, does not
    // load again and ends here too.
    if (!m_pstate->posfileLibrary->SharedLibraryIsLoaded())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> osfile provided, but no library loaded...");
        return OS_STS_FAILURE;
    }
    void *pv = m_pstate->posfileLibrary->SharedLibraryGetProc("SimulationCallback", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
    if (!pv)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> SimulationCallback not found...");
        return OS_STS_FAILURE;
    }
    // A re-open copies its saved callback table back before it calls SimulationReady, so this
    // registration has to come after that copy to replace the older address.
    return SetCallback(0, OS_USBCALLBACK_SIMULATION, (COsUsb::PFNOSUSBCALLBACK)pv, nullptr);
}

EOSSTS COsUsbImpl::SimulateTransfer(int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData, uint32_t a_ulData,
                                    size_t *a_psizetTransferred, int32_t a_lTimeout, const std::atomic<bool> *a_pblStop)
{
    // The operation a pipe's transfer stands for; a cancel names the pipe's
    // cancel operation.
    static const int32_t s_alOperation[OS_USBPIPE_LAST] = {0, 1, 2, 3, 4, 5, 6, 6, 44, 45, 46, 47, 52};
    // Both tables are indexed by pipe: on pipe 8 a transfer becomes operation 44 and a cancel 48.
    // Pipes 6 and 7 share operations 6 and 12.
    static const int32_t s_alCancel[OS_USBPIPE_LAST] = {0, 7, 8, 9, 10, 11, 12, 12, 48, 49, 50, 51, 53};
    // This value stays only for a pipe out of range and never reaches the library, since
    // SimulateIoctl tests the same range before it calls.
    int32_t lOperation = 9;
    if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe < OS_USBPIPE_LAST)
        lOperation = a_ulIoctl == OS_IOCTL_CANCEL_IO ? s_alCancel[a_eosusbpipe] : s_alOperation[a_eosusbpipe];
    else
        OSLOG(OS_LOG_WARNING, "usb>>> unrecognized a_eosusbpipe...%d", (int)a_eosusbpipe);
    return SimulateIoctl(lOperation, a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulIn, a_pvData, a_ulData, a_psizetTransferred, a_lTimeout, nullptr, a_pblStop);
}

EOSSTS COsUsbImpl::SimulateIoctl(int32_t a_eosusbioctl, int32_t a_eosusbpipe, uint32_t a_ulIoctl, const void *a_pvIn, uint32_t a_ulIn, void *a_pvData,
                                 uint32_t a_ulData, size_t *a_psizetTransferred, int32_t a_lTimeout, OsUsbCallbackData *a_posusbcallbackdata,
                                 const std::atomic<bool> *a_pblStop)
{
    size_t sizetCount = 0;
    uint8_t bCancel = 0;
    switch (a_ulIoctl)
    {
    case 0:
    case OS_IOCTL_SCANNER_CLASS:
    case OS_IOCTL_WAIT_ON_DEVICE_EVENT:
    case OS_IOCTL_SEND_USB_REQUEST:
        break;
    case OS_IOCTL_CANCEL_IO:
        bCancel = 1;
        break;
    // Answered before the pipe and callback are tested, so these two succeed even where no
    // simulation callback is set, and they raise no I/O callback.
    case OS_IOCTL_RESET_PIPE:
    case OS_IOCTL_SET_TIMEOUT:
        // Nothing to reset or time on a simulated pipe.
        if (a_pvData && a_ulData >= sizeof(uint32_t))
        {
            memset(a_pvData, 0, sizeof(uint32_t));
            sizetCount = a_ulData;
        }
        if (a_psizetTransferred)
            *a_psizetTransferred = sizetCount;
        return OS_STS_SUCCESS;
    default:
        OSLOG(OS_LOG_ERROR, "usb>>> unexpected IOCTL...%d on pipe %d", (int)a_ulIoctl, (int)a_eosusbpipe);
        return OS_STS_FAILURE;
    }
    // The range test must come first, because the pipe indexes the callback table.
    if (a_eosusbpipe < OS_USBPIPE_BULKIN || a_eosusbpipe >= OS_USBPIPE_LAST || !m_pstate->apfnCallback[a_eosusbpipe][OS_USBCALLBACK_SIMULATION])
        return OS_STS_FAILURE;
    const PFNOSUSBSIMULATIONCALLBACK pfn = (PFNOSUSBSIMULATIONCALLBACK)m_pstate->apfnCallback[a_eosusbpipe][OS_USBCALLBACK_SIMULATION];
    const EOSSTS eossts = pfn(a_eosusbioctl, bCancel, a_pvIn, a_ulIn, a_pvData, a_ulData, &sizetCount, a_lTimeout, a_posusbcallbackdata, a_pblStop);
    // The count goes back on failure as well; it is 0 unless the library's callback wrote it.
    if (a_psizetTransferred)
        *a_psizetTransferred = sizetCount;
    // A cancel or a failed transfer moves no data to report, so neither raises the I/O callback.
    if (eossts == OS_STS_SUCCESS && !bCancel)
    {
        OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetCount);
        RaiseIo(a_eosusbpipe, a_pvData, a_ulData, sizetCount, a_posusbcallbackdata);
    }
    return eossts;
}

// Does nothing when no I/O callback is set for the pipe, and returns no status, so the transfer's
// result does not depend on it.
void COsUsbImpl::RaiseIo(int32_t a_eosusbpipe, void *a_pvData, uint32_t a_ulData, size_t a_sizetCount, OsUsbCallbackData *a_posusbcallbackdata)
{
    if (a_eosusbpipe < OS_USBPIPE_BULKIN || a_eosusbpipe >= OS_USBPIPE_LAST || !m_pstate->apfnCallback[a_eosusbpipe][OS_USBCALLBACK_IO])
        return;
    OsUsbCallbackData osusbcallbackdata;
    // A caller's record is filled in place and its other fields are kept. Without one, a zeroed
    // local record serves, which is gone once this method returns.
    OsUsbCallbackData *p = a_posusbcallbackdata;
    if (!p)
    {
        memset(&osusbcallbackdata, 0, sizeof(osusbcallbackdata));
        p = &osusbcallbackdata;
    }
    p->u32Size = sizeof(OsUsbCallbackData);
    p->lPipe = a_eosusbpipe;
    p->lKind = OS_USBCALLBACK_IO;
    p->pvContext = m_pstate->apvCallbackContext[a_eosusbpipe][OS_USBCALLBACK_IO];
    // This is the time-out stored for the pipe, not the one passed with the transfer.
    p->lTimeout = m_pstate->alPipeTimeout[a_eosusbpipe];
    p->lZero = 0;
    p->pvData = a_pvData;
    // Buffer size and bytes moved are separate: 64 bytes read into a 512-byte buffer give 512 here
    // and 64 in the count.
    p->sizetData = a_ulData;
    p->sizetCount = a_sizetCount;
    p->posusb = m_pstate->posusb;
    InvokeCallback(a_eosusbpipe, OS_USBCALLBACK_IO, p);
}
