// The monitor requests of the device object: the model's filter, the network
// interfaces, snapshots, start, stop and the user's log-on state, passed on
// to the device monitor the object holds. An object without a monitor answers
// each with its fixed value.
#include <atomic>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_monitor.h"
#include "os_cosusb_service.h"

namespace
{
// Null until OsUsbMonitorSetCreate stores an entry, and while it is null OsUsbMonitorCreate makes
// nothing, so MonitorCreate fails for a non-zero mode. Being atomic, it can be set on one thread
// while another makes a device object.
std::atomic<PFNOSUSBMONITORCREATE> s_pfnMonitorCreate{nullptr};

} // namespace

// Storing null takes the entry out again; monitors already made are not touched.
void OsUsbMonitorSetCreate(PFNOSUSBMONITORCREATE a_pfnCreate)
{
    s_pfnMonitorCreate.store(a_pfnCreate);
}

IOsUsbMonitor *OsUsbMonitorCreate(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    // Loaded once into a local, so the pointer tested is also the pointer called, even when
    // another thread stores a new one in between.
    const PFNOSUSBMONITORCREATE pfnCreate = s_pfnMonitorCreate.load();
    return (pfnCreate && a_posusbmonitorargs) ? pfnCreate(a_posusbmonitorargs) : nullptr;
}

// Null arguments or mode 0 mean that no monitor is wanted: that is a success, and a monitor
// already held stays as it is. With other modes the held monitor is replaced.
EOSSTS COsUsbImpl::MonitorCreate(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    if (!a_posusbmonitorargs || a_posusbmonitorargs->i32Mode == 0)
        return OS_STS_SUCCESS;
    // The old monitor goes before the new one is made, so the object never holds two. If the
    // creation below then fails, the object is left with none, not with the old one.
    MonitorRelease();
    // The device description decides whether the monitor follows the devices
    // through the new pnp list (an object without one does), whatever the
    // caller's flag says: the object and its monitor must agree.
    OsUsbMonitorArgs osusbmonitorargs = *a_posusbmonitorargs;
    // Changed in the local copy only; the caller's record is const. If the caller passes true but
    // OsUsbUseNewPnpList returns false for the description, the monitor gets false and
    // bUseNewPnpList becomes 0.
    osusbmonitorargs.blNewPnpList = OsUsbUseNewPnpList(a_posusbmonitorargs->szDeviceDescription);
    m_pstate->bUseNewPnpList = osusbmonitorargs.blNewPnpList ? 1 : 0;
    m_pstate->posmonitor = OsUsbMonitorCreate(&osusbmonitorargs);
    if (!m_pstate->posmonitor)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> no device monitor for mode...%d", (int)a_posusbmonitorargs->i32Mode);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Has an effect only after MonitorCreate, which sets both the flag and the monitor; otherwise the
// callback is dropped without a message. The monitor holds the registration, so it has to be made
// again after MonitorCreate replaces the monitor.
void COsUsbImpl::MonitorConnectionCallback(COsUsb::PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext)
{
    if (m_pstate->bUseNewPnpList && m_pstate->posmonitor)
        m_pstate->posmonitor->SetConnectionCallback(a_pfnCallback, a_pvContext, m_pstate->posusb);
}

void COsUsbImpl::MonitorRelease()
{
    if (!m_pstate->posmonitor)
        return;
    // Stopped while the object is still whole, then deleted. Clearing the pointer makes a second
    // release return at the check above, and later requests answer as without a monitor.
    m_pstate->posmonitor->MonitorStop();
    delete m_pstate->posmonitor;
    m_pstate->posmonitor = nullptr;
}

// The text lives in the monitor's own buffer: the caller must not free it, the next call
// overwrites it, and it is gone once the monitor is released. Null means no monitor or no buffer,
// while a file that cannot be read gives an empty string.
const char *COsUsbImpl::FilterGet()
{
    IOsUsbMonitor *posmonitor = m_pstate->posmonitor;
    if (!posmonitor)
        return nullptr;
    char *szBuffer = posmonitor->FilterBuffer();
    if (!szBuffer)
        return nullptr;
    szBuffer[0] = 0;
    char szPath[OS_PATH_SIZE];
    SStrCpy(szPath, sizeof(szPath), posmonitor->FiltersFolder() ? posmonitor->FiltersFolder() : "");
    const char *szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
    OsFilePathAppend(szPath, sizeof(szPath), szModel ? szModel : "");
    // Joined straight to the model name with no separator: a model "abc" makes the path end in
    // "abc.filter".
    SStrCat(szPath, sizeof(szPath), ".filter");
    uint64_t u64Size = 0;
    const EOSSTS eossts = OsFileReadFile(szPath, szBuffer, true, OS_MONITOR_FILTERSIZE - 1, &u64Size, 10000);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
        // Drops whatever a failed read may have left in the buffer.
        szBuffer[0] = 0;
    }
    else
    {
        // Keeps the terminator inside the buffer: a size of 10 puts it at index 10, and a size of
        // OS_MONITOR_FILTERSIZE or more puts it in the last element.
        szBuffer[u64Size < OS_MONITOR_FILTERSIZE ? u64Size : OS_MONITOR_FILTERSIZE - 1] = 0;
    }
    return szBuffer;
}

char *COsUsbImpl::NicsGet()
{
    return m_pstate->posmonitor ? m_pstate->posmonitor->NicsGet() : nullptr;
}

int32_t COsUsbImpl::NicsRevert(const char *a_szRequestFile, const char *a_szArgument)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsRevert...");
    IOsUsbMonitor *posmonitor = m_pstate->posmonitor;
    if (!posmonitor)
        return 0;
    switch (posmonitor->Mode())
    {
    // A snapshot monitor is not asked itself: only the request file goes on, and a_szArgument is
    // unused. In service mode the monitor gets both.
    case OS_MONITORMODE_SNAPSHOT: return OsMonitorWriteNicsRevert(a_szRequestFile) ? 1 : 0;
    case OS_MONITORMODE_SERVICE: return posmonitor->NicsRevert(a_szRequestFile, a_szArgument) ? 1 : 0;
    default: OSLOG(OS_LOG_ERROR, "unsupported mode...%d", (int)posmonitor->Mode()); return 0;
    }
}

bool COsUsbImpl::NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, COsThread *a_posthread)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsScanSsid(%p,%p,%p)...", (const void *)a_szRequestFile, (const void *)a_szArgument, (void *)a_posthread);
    IOsUsbMonitor *posmonitor = m_pstate->posmonitor;
    if (!posmonitor)
        return false;
    switch (posmonitor->Mode())
    {
    case OS_MONITORMODE_SNAPSHOT: return OsMonitorWriteNicsScanSsid(a_szRequestFile);
    // Here true says that the request was handed on; the monitor's own answer is not returned.
    case OS_MONITORMODE_SERVICE: posmonitor->NicsScanSsid(a_szRequestFile, a_szArgument, a_posthread); return true;
    default: OSLOG(OS_LOG_ERROR, "unsupported mode...%d", (int)posmonitor->Mode()); return false;
    }
}

int32_t COsUsbImpl::NicsSet(int32_t a_i32Value, const char *a_szArgument)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsSet...");
    IOsUsbMonitor *posmonitor = m_pstate->posmonitor;
    if (!posmonitor)
        return 0;
    if (posmonitor->Mode() != OS_MONITORMODE_SERVICE)
    {
        OSLOG(OS_LOG_ERROR, "not valid for this mode...%d", (int)posmonitor->Mode());
        return 0;
    }
    const bool blSet = posmonitor->NicsSet(a_i32Value, a_szArgument);
    // The monitor's NicsSet does not ask the scanners itself, so the queries are made here, and
    // only after a success.
    if (blSet)
    {
        // The scanners are asked again on the changed interfaces.
        posmonitor->MonitorServiceQuery(2, 1, 0);
        posmonitor->MonitorServiceQuery(1, 1, 0);
    }
    return blSet ? 1 : 0;
}

EOSSTS COsUsbImpl::FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                             const char *a_szDisplayString)
{
    // *a_pszResult is not written on this path, so the caller should set it beforehand.
    if (!m_pstate->posmonitor)
        return OS_STS_FAILURE;
    return m_pstate->posmonitor->FilterSet(a_szDevice, a_szPairingId, a_szWriteOnly, a_pszResult, a_szDisplayImage, a_szDisplayString);
}

COsDeviceList *COsUsbImpl::MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire)
{
    return m_pstate->posmonitor ? m_pstate->posmonitor->MonitorGetSnapshot(a_blFromFiles, a_blAdmitted, a_i32Wire) : nullptr;
}

// Success is returned without a monitor too, and the monitor's own result is not passed on, so the
// status does not tell whether it runs. The log-on state is repeated on each start, including one
// after MonitorStop.
EOSSTS COsUsbImpl::MonitorStart(uint32_t a_u32Trace)
{
    IOsUsbMonitor *posmonitor = m_pstate->posmonitor;
    if (!posmonitor)
    {
        OSLOG(OS_LOG_ERROR, "m_posmonitor is NULL...");
        return OS_STS_SUCCESS;
    }
    posmonitor->MonitorStart(a_u32Trace);
    // A user who logged on before the start is told again.
    if (strcmp(m_pstate->szLoggedOn, "true") == 0)
        posmonitor->MonitorUserChanged(m_pstate->szLoggedOn, m_pstate->szSession, m_pstate->szUser);
    return OS_STS_SUCCESS;
}

// The monitor stays held and can be started again; MonitorRelease is what deletes it.
void COsUsbImpl::MonitorStop()
{
    if (m_pstate->posmonitor)
        m_pstate->posmonitor->MonitorStop();
}

void COsUsbImpl::MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser)
{
    if (!m_pstate->posmonitor)
        return;
    // Stored as exactly "true" or "false", which the comparison in MonitorStart relies on: "True",
    // "1" and null all become "false".
    SStrCpy(m_pstate->szLoggedOn, sizeof(m_pstate->szLoggedOn), (a_szLoggedOn && strcmp(a_szLoggedOn, "true") == 0) ? "true" : "false");
    SStrCpy(m_pstate->szSession, sizeof(m_pstate->szSession), a_szSession ? a_szSession : "");
    SStrCpy(m_pstate->szUser, sizeof(m_pstate->szUser), a_szUser ? a_szUser : "");
    // The monitor gets the caller's own pointers, null included; the copies above serve the repeat
    // in MonitorStart.
    m_pstate->posmonitor->MonitorUserChanged(a_szLoggedOn, a_szSession, a_szUser);
}

// ---------------------------------------------------------------------------
// Facade

COsUsb::COsUsb(const OsUsbMonitorArgs &a_osusbmonitorargs, uint8_t a_bSkipClose) : COsUsb(a_bSkipClose)
{
    if (!m_posusbimpl)
        return;
    OsUsbMonitorArgs osusbmonitorargs = a_osusbmonitorargs;
    // Set in a copy, over whatever the caller had there, so that connection records name this
    // facade.
    osusbmonitorargs.posusbOwner = this;
    // A constructor has no status to return: if this fails, the object lives on without a monitor
    // and its requests give their fixed answers.
    m_posusbimpl->MonitorCreate(&osusbmonitorargs);
}

const char *COsUsb::FilterGet()
{
    OSUSB_IMPL_OR(nullptr);
    return m_posusbimpl->FilterGet();
}

char *COsUsb::NicsGet()
{
    OSUSB_IMPL_OR(nullptr);
    return m_posusbimpl->NicsGet();
}

int32_t COsUsb::NicsRevert(const char *a_szRequestFile, const char *a_szArgument)
{
    OSUSB_IMPL_OR(0);
    return m_posusbimpl->NicsRevert(a_szRequestFile, a_szArgument);
}

bool COsUsb::NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, COsThread *a_posthread)
{
    OSUSB_IMPL_OR(false);
    return m_posusbimpl->NicsScanSsid(a_szRequestFile, a_szArgument, a_posthread);
}

int32_t COsUsb::NicsSet(int32_t a_i32Value, const char *a_szArgument)
{
    OSUSB_IMPL_OR(0);
    return m_posusbimpl->NicsSet(a_i32Value, a_szArgument);
}

EOSSTS COsUsb::FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                         const char *a_szDisplayString)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FilterSet(a_szDevice, a_szPairingId, a_szWriteOnly, a_pszResult, a_szDisplayImage, a_szDisplayString);
}

COsDeviceList *COsUsb::MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire)
{
    OSUSB_IMPL_OR(nullptr);
    return m_posusbimpl->MonitorGetSnapshot(a_blFromFiles, a_blAdmitted, a_i32Wire);
}

EOSSTS COsUsb::MonitorStart(uint32_t a_u32Trace)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->MonitorStart(a_u32Trace);
}

void COsUsb::MonitorStop()
{
    OSUSB_IMPL_OR();
    m_posusbimpl->MonitorStop();
}

void COsUsb::MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser)
{
    OSUSB_IMPL_OR();
    m_posusbimpl->MonitorUserChanged(a_szLoggedOn, a_szSession, a_szUser);
}

// The snapshot functions work on the list passed in and use neither the implementation object nor
// its monitor.
OsUsbFind *COsUsb::SnapshotGetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, COsDeviceList *a_posdevicelist)
{
    if (!a_posdevicelist)
    {
        OSLOG(OS_LOG_ERROR, "argument is null...");
        return nullptr;
    }
    return a_posdevicelist->LinkGetFirst(a_szCaller, a_szFile, a_iLine, true);
}

// The entry returned last is the position in the walk; the facade keeps none of its own.
OsUsbFind *COsUsb::SnapshotGetNext(COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfind)
{
    if (!a_posdevicelist)
    {
        OSLOG(OS_LOG_ERROR, "argument is null...");
        return nullptr;
    }
    return a_posdevicelist->LinkGetNext(a_posusbfind);
}

void COsUsb::SnapshotUnlock(COsDeviceList *a_posdevicelist)
{
    if (!a_posdevicelist)
    {
        OSLOG(OS_LOG_ERROR, "argument is null...");
        return;
    }
    a_posdevicelist->LinkUnlock();
}

// Takes the pointer's address to clear it, so a second call with the same variable does nothing.
// Other copies of the pointer are not cleared.
void COsUsb::SnapshotFree(COsDeviceList **a_pposdevicelist)
{
    if (!a_pposdevicelist || !*a_pposdevicelist)
        return;
    OsMemDelete(*a_pposdevicelist);
    *a_pposdevicelist = nullptr;
}
