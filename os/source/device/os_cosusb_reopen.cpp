// The device object after a change of its device in the scanner service's
// pnp.list (off line, back on line, back on another wire), the access to the
// shared pnp.list, and the small services of the device layer beside it.
//
// Spin locks: the reaction to a change takes the lock spin lock before it
// tests or releases the device lock, and lets OsUsbSetConnection take the
// lock and connection spin locks in that order itself; it never holds the
// connection spin lock while it waits for the lock spin lock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "os_cosusb_service.h"

namespace
{
// The connection change a re-open raises on pipe index 13: 2 before the
// rebuild, 1 after it.
void RaiseReopenChange(COsUsbImpl *a_posusbimpl, int32_t a_lConnection)
{
    a_posusbimpl->InvokeCallback(OS_USBPIPE_SLOTS - 1, 2, &a_lConnection, sizeof(a_lConnection));
}

// Every occurrence of a_szFrom in the text becomes a_szTo (never longer).
void ReplaceAll(char *a_szText, const char *a_szFrom, const char *a_szTo)
{
    const size_t sizetFrom = strlen(a_szFrom), sizetTo = strlen(a_szTo);
    char *psz = a_szText;
    while ((psz = strstr(psz, a_szFrom)) != nullptr)
    {
        memmove(psz + sizetTo, psz + sizetFrom, strlen(psz + sizetFrom) + 1);
        memcpy(psz, a_szTo, sizetTo);
        psz += sizetTo;
    }
}
} // namespace

EOSSTS COsUsbImpl::ReopenAfterChange(const OsUsbFind *a_posusbfind)
{
    if (!m_pstate->posusbinfo || !a_posusbfind)
        return OS_STS_FAILURE;
    if (m_pstate->posusbinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE)
        RaiseReopenChange(this, 2);
    // What survives the rebuild. A text the object never received cannot be
    // given again, and the re-open is not made.
    char *pszDevicelist = nullptr, *pszSimulation = nullptr, *pszLibrary = nullptr, *pszOsUsbOpen = nullptr;
    auto freeCopies = [&] {
        for (char **ppsz : {&pszDevicelist, &pszSimulation, &pszLibrary, &pszOsUsbOpen})
            OsUsbKeepText(ppsz, nullptr);
    };
    if (!m_pstate->pszDevicelist || !m_pstate->pszSimulation || !m_pstate->pszOsUsbOpen || !OsUsbKeepText(&pszDevicelist, m_pstate->pszDevicelist) ||
        !OsUsbKeepText(&pszSimulation, m_pstate->pszSimulation) || !OsUsbKeepText(&pszLibrary, m_pstate->pszLibrary) ||
        !OsUsbKeepText(&pszOsUsbOpen, m_pstate->pszOsUsbOpen))
    {
        OSLOG(OS_LOG_ERROR, "OsStrDup failed...");
        freeCopies();
        return OS_STS_FAILURE;
    }
    COsUsb *posusb = m_pstate->posusb;
    const uint32_t ulWires = m_pstate->ulWires;
    const uint8_t bSkipClose = m_pstate->bSkipClose;
    COsFile *posfilePnpListWatch = m_pstate->posfilePnpListWatch;
    OsUsbOpen osusbopen = m_pstate->osusbopen;
    COsUsb::PFNOSUSBCALLBACK apfnCallback[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    void *apvCallbackContext[OS_USBPIPE_SLOTS][OS_USBCALLBACK_KINDS];
    memcpy(apfnCallback, m_pstate->apfnCallback, sizeof(apfnCallback));
    memcpy(apvCallbackContext, m_pstate->apvCallbackContext, sizeof(apvCallbackContext));
    // The rebuild would forget that the device was locked, and the forced
    // release below would then leave it unlocked for good: the relock is
    // carried across, with the count to give back.
    const bool blWasLocked = m_pstate->lLockRef.load() > 0 || m_pstate->bRelockPending;
    const int32_t lRelockRef = std::max(m_pstate->lLockRef.load() + (m_pstate->bRelockPending ? m_pstate->lRelockRef : 0), (int32_t)1);

    StateRelease(true);
    if (!StateInit(bSkipClose))
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        freeCopies();
        return OS_STS_FAILURE;
    }
    m_pstate->posusb = posusb;
    m_pstate->posfilePnpListWatch = posfilePnpListWatch;
    m_pstate->bPnpListWatchStarted = posfilePnpListWatch ? 1 : 0;

    // The steps after the rebuild go on whatever each answers; the next change
    // or the caller's next call finds the result.
    Init(ulWires, pszDevicelist, pszSimulation, pszLibrary);
    memset(osusbopen.aosusbopenpipe, 0, sizeof(osusbopen.aosusbopenpipe));
    LoadOsUsbOpen(pszOsUsbOpen, &osusbopen);
    osusbopen.osusbfind = *a_posusbfind;
    // The device as now seen is the current record the open names.
    m_pstate->posusbinfo->osusbfind = *a_posusbfind;
    osusbopen.pvHandle = m_pstate->posusbinfo;
    const EOSSTS eosstsOpen = Open(&osusbopen, 1);
    OSLOG(OS_LOG_INFO, "usbpnp>>> ReopenAfterChange: open on %s...%d", OsUsbWireName(a_posusbfind->eosusbwire), (int)eosstsOpen);
    memcpy(m_pstate->apfnCallback, apfnCallback, sizeof(apfnCallback));
    memcpy(m_pstate->apvCallbackContext, apvCallbackContext, sizeof(apvCallbackContext));
    // The simulation is the library's as loaded again, not the one the rebuild let go.
    SimulationReady(pszLibrary);
    RaiseReopenChange(this, 1);
    freeCopies();
    DeviceUnlock(1, 0);
    if (blWasLocked)
    {
        OsSyncSpinLock(&m_pstate->lLockSpin);
        m_pstate->bRelockPending = 1;
        m_pstate->lRelockRef = lRelockRef;
        OsSyncSpinUnlock(&m_pstate->lLockSpin);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::MonitorPnpList(COsFile *a_posfile)
{
    OsUsbFind osusbfindSeen;
    const bool blPresent = ProbeOnline(a_posfile, &osusbfindSeen);
    return MonitorPnpListSeen(blPresent, &osusbfindSeen);
}

bool COsUsbImpl::ProbeOnline(COsFile *a_posfile, OsUsbFind *a_posusbfindSeen)
{
    // The device as the probe sees it now; the legacy probe answers presence
    // only, so its seen wire stays 0.
    memset(a_posusbfindSeen, 0, sizeof(*a_posusbfindSeen));
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (posusbprobe && posusbinfo && posusbprobe->GetPnpList())
    {
        // The probe is asked about the device this object opened.
        posusbprobe->GetPnpList()->GetSelected()->osusbfind = posusbinfo->osusbfind;
        return posusbprobe->GetPnpList()->Online(a_posusbfindSeen, a_posfile);
    }
    if (posusbprobe && posusbprobe->GetNewPnpList())
        return posusbprobe->GetNewPnpList()->Online(a_posusbfindSeen);
    if (posusbprobe && posusbinfo && posusbprobe->GetLegacy())
    {
        posusbprobe->GetLegacy()->GetSelected()->osusbfind = posusbinfo->osusbfind;
        return posusbprobe->GetLegacy()->Online(nullptr, nullptr);
    }
    OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    return false;
}

bool COsUsbImpl::ProbeReady(const char *a_szDevicelist, const char *a_szSimulation)
{
    // Made once, by the first Init that names the devices; the devicelist
    // stands for the device description.
    if (m_pstate->posusbprobe || !a_szDevicelist)
        return true;
    // Through the scanner service the probe reads the shared pnp.list by the
    // object's own pnp list (without one, every change reads as no device).
    const int32_t i32Service = OsUsbUseScannerService(false, nullptr);
    if (i32Service == OS_USBSERVICE_FORCED || i32Service == OS_USBSERVICE_RUNNING)
        PnpListReady();
    m_pstate->posusbprobe = OsMemNew(COsUsbProbe, m_pstate->posusb, m_pstate->pospnplist, OsUsbUseNewPnpList(a_szDevicelist));
    if (!m_pstate->posusbprobe)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return false;
    }
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    if (!posusbprobe->GetLegacy() && !posusbprobe->GetPnpList() && !posusbprobe->GetNewPnpList())
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
        OSLOG(OS_LOG_ERROR, "usb>>> RegisterDevicesForProbe failed...");
        return false;
    }
    if (posusbprobe->RegisterDevicesForProbe(a_szDevicelist, a_szSimulation) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> RegisterDevicesForProbe failed...");
        return false;
    }
    return true;
}

EOSSTS COsUsbImpl::PnpListWatchStart()
{
    // The legacy probe cannot see a network device: a watch would read every
    // change as the device gone. The service keeps the lists itself.
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    if (m_pstate->bPnpListWatchStarted || !posusbprobe || (!posusbprobe->GetPnpList() && !posusbprobe->GetNewPnpList()) || OsUsbInScannerService())
        return OS_STS_SUCCESS;
    if (!m_pstate->posfilePnpListWatch)
    {
        m_pstate->posfilePnpListWatch = OsMemNew(COsFile);
        if (!m_pstate->posfilePnpListWatch)
        {
            OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
            return OS_STS_FAILURE;
        }
    }
    char *pszConfig = OsUsbDeviceConfig(m_pstate->pszLibrary, false);
    const bool blNewPnpList = OsUsbUseNewPnpList(pszConfig);
    if (pszConfig)
        OsMemFree(pszConfig, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    char szFile[OS_PATH_SIZE] = "";
    if (blNewPnpList)
    {
        // The model's list file in the service's lists folder. It is watched
        // as a file: the change then names it, which tells the probe to read
        // the model's list rather than the shared slot file.
        char szName[OS_PATH_SIZE];
        OsUsbListsFolder(szFile, sizeof(szFile), false);
        const char *szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : nullptr;
        SStrPrintf(szName, sizeof(szName), "%s.pnp.list", szModel ? szModel : "");
        OsFilePathAppend(szFile, sizeof(szFile), szName);
    }
    else
    {
        const char *szShared = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : nullptr;
        SStrCpy(szFile, sizeof(szFile), szShared ? szShared : "");
        OsFilePathAppend(szFile, sizeof(szFile), "pnp.list");
    }
    // What the list holds now is the device as opened: only later changes
    // count, and a change that does not concern the device leaves it present.
    OsUsbFind osusbfindNow;
    ProbeOnline(m_pstate->posfilePnpListWatch, &osusbfindNow);
    const EOSSTS eossts = m_pstate->posfilePnpListWatch->MonitorStart("COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)", szFile, PnpListWatchCallback, this);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> MonitorStart failed...");
        return eossts;
    }
    m_pstate->bPnpListWatchStarted = 1;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::MonitorPnpListSeen(bool a_blPresent, const OsUsbFind *a_posusbfindSeen)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo || !a_posusbfindSeen)
        return OS_STS_SUCCESS;
    // Takes the device lock again after a return when that is still to do,
    // and gives it back the count it had.
    auto relock = [&] {
        OsSyncSpinLock(&m_pstate->lLockSpin);
        // The count released when it went adds to the locks callers took
        // while it was away (they hold the lock already).
        if (m_pstate->bRelockPending)
        {
            const int32_t lHeld = m_pstate->lLockRef.load();
            if (lHeld == 0 && DeviceLock(30000, "MonitorPnpList", 0, 1, 1, nullptr, nullptr, 0) != OS_STS_SUCCESS)
            {
                OsSyncSpinUnlock(&m_pstate->lLockSpin);
                return;
            }
            m_pstate->bRelockPending = 0;
            m_pstate->lLockRef.store(std::max(lHeld + m_pstate->lRelockRef, (int32_t)1));
            m_pstate->lRelockRef = 0;
        }
        OsSyncSpinUnlock(&m_pstate->lLockSpin);
    };
    if (a_posusbfindSeen->eosusbwire == posusbinfo->osusbfind.eosusbwire)
    {
        if (a_posusbfindSeen->szDevicefilename[0])
            SStrCpy(posusbinfo->osusbfind.szDevicefilename, sizeof(posusbinfo->osusbfind.szDevicefilename), a_posusbfindSeen->szDevicefilename);
        if (a_posusbfindSeen->szMdnsName[0])
            SStrCpy(posusbinfo->osusbfind.szMdnsName, sizeof(posusbinfo->osusbfind.szMdnsName), a_posusbfindSeen->szMdnsName);
    }
    if (a_blPresent && a_posusbfindSeen->eosusbwire != 0 && a_posusbfindSeen->eosusbwire != posusbinfo->osusbfind.eosusbwire)
    {
        if (a_posusbfindSeen->eosusbwire == OS_USBPIPE_STATICIP &&
            !COsUsb::Ping(a_posusbfindSeen->szIpv4, 5000, 5001, 1, 1000, nullptr, nullptr, 0, false, EOSSOCKETTLS_TRY2, nullptr))
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> MonitorPnpList: no answer from <%s>, not re-opened...", a_posusbfindSeen->szIpv4);
            return OS_STS_SUCCESS;
        }
        if (ReopenAfterChange(a_posusbfindSeen) == OS_STS_SUCCESS)
            relock();
        return OS_STS_SUCCESS;
    }
    if (a_blPresent)
    {
        // Coming back on line retakes a pending lock on its way with the lock
        // it opens with (and is heard as 1); what is left, and the count, the
        // relock does.
        const EOSSTS eossts = OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0, 0, 1);
        relock();
        if (eossts == OS_STS_SUCCESS)
            return OS_STS_SUCCESS;
    }
    else
    {
        OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0);
    }
    // Gone (or not back): the lock is released and remembered for the return.
    OsSyncSpinLock(&m_pstate->lLockSpin);
    const int32_t lRef = m_pstate->lLockRef.load();
    if (lRef > 0)
    {
        m_pstate->bRelockPending = 1;
        m_pstate->lRelockRef += lRef;
        DeviceUnlock(1, 1);
    }
    OsSyncSpinUnlock(&m_pstate->lLockSpin);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PnpListWatchCallback(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pvContext = nullptr;
    if (!a_posfile || a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext) != OS_STS_SUCCESS || blInitial || !pvContext)
        return OS_STS_SUCCESS;
    return ((COsUsbImpl *)pvContext)->MonitorPnpList(a_posfile);
}

// ---------------------------------------------------------------------------
// Pnp-list access

bool COsUsbImpl::PnpListReady()
{
    if (m_pstate->pospnplist)
        return true;
    m_pstate->pospnplist = COsUsbPnpList::Create(m_pstate->posusb, nullptr, nullptr);
    if (!m_pstate->pospnplist)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

EOSSTS COsUsbImpl::IsResourceAvailable(const char *a_szDevicefilename)
{
    if (!PnpListReady())
        return OS_STS_BUSY;
    return m_pstate->pospnplist->IsResourceAvailable(a_szDevicefilename);
}

EOSSTS COsUsbImpl::PnpListSerialNumbers(char *a_szBuffer, uint64_t a_u64Size)
{
    if (!PnpListReady())
        return OS_STS_BUSY;
    m_pstate->pospnplist->GetSerialNumbers(a_szBuffer, a_u64Size);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PnpAdd(const char *a_szDevice)
{
    if (!m_pstate->pospnplist)
    {
        OSLOG(OS_LOG_ERROR, "PnpAdd called at a bad time...");
        return OS_STS_FAILURE;
    }
    return m_pstate->pospnplist->Add(a_szDevice, nullptr, false);
}

void COsUsbImpl::PnpRemove()
{
    if (!m_pstate->pospnplist)
    {
        OSLOG(OS_LOG_ERROR, "Remove called at a bad time...");
        return;
    }
    m_pstate->pospnplist->Remove();
}

EOSSTS COsUsbImpl::GetDeviceInfo(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length)
{
    if (!a_szBuffer || a_u64Size == 0)
    {
        if (a_pu64Length)
            *a_pu64Length = 8192;
        return OS_STS_SUCCESS;
    }
    OsUsbFind osusbfind = m_pstate->posusbinfo ? m_pstate->posusbinfo->osusbfind : m_pstate->osusbopen.osusbfind;
    osusbfind.bListed = 1;
    memset(a_szBuffer, 0, a_u64Size);
    COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, a_szBuffer, a_u64Size, nullptr, false, false, nullptr, false, false, false);
    if (a_szBuffer[0])
    {
        // One indentation step to the left: the element stands alone.
        ReplaceAll(a_szBuffer, "\n\t<", "\n<");
        ReplaceAll(a_szBuffer, "\n\t\t<", "\n\t<");
        ReplaceAll(a_szBuffer, "\n\t\t\t<", "\n\t\t<");
    }
    if (a_pu64Length)
        *a_pu64Length = strlen(a_szBuffer) + 1;
    OSLOG(OS_LOG_INFO, "GetDeviceInfo: <%s>", a_szBuffer);
    return OS_STS_SUCCESS;
}

bool COsUsbImpl::CheckDeviceConfig(const OsUsbFind *)
{
    char *pszConfig = OsUsbDeviceConfig(m_pstate->pszLibrary, false);
    if (!pszConfig)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsUsbDeviceConfig failed...");
        return false;
    }
    OsMemFree(pszConfig, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    return true;
}

// ---------------------------------------------------------------------------
// Device layer services

bool OsUsbDeviceRecord(char *a_szBuffer, uint64_t a_u64Size, const OsUsbFind *a_posusbfind, const char *a_szModel, const char *a_szFriendlyName,
                       const char *a_szDeviceType, const char *a_szDevicefilename, const char *a_szSerialNumber, const char *a_szResourceModelName,
                       const char *a_szResourceDeviceType, const char *a_szResourceDevicefilename)
{
    if (!a_szBuffer || a_u64Size == 0)
        return true;
    memset(a_szBuffer, 0, a_u64Size);
    if (a_posusbfind)
    {
        COsDeviceList::CreateDeviceList(nullptr, true, a_posusbfind, a_szBuffer, a_u64Size, nullptr, false, false, nullptr, false, false, false);
        return true;
    }
    auto text = [](const char *a_sz) { return a_sz ? a_sz : ""; };
    const char *szDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : nullptr;
    char szPart[4096];
    SStrCat(a_szBuffer, a_u64Size, "<device>");
    // The texts go in CDATA sections that cannot be ended early by the text.
    SStrCat(a_szBuffer, a_u64Size, "<wire>usb</wire><model>");
    OsUsbAppendXml(a_szBuffer, a_u64Size, text(a_szModel), true);
    SStrCat(a_szBuffer, a_u64Size, "</model><devicefriendlyname>");
    OsUsbAppendXml(a_szBuffer, a_u64Size, text(a_szFriendlyName), true);
    SStrPrintf(szPart, sizeof(szPart), "</devicefriendlyname><devicetype>%s</devicetype><devicefilename>", text(a_szDeviceType));
    SStrCat(a_szBuffer, a_u64Size, szPart);
    OsUsbAppendXml(a_szBuffer, a_u64Size, text(a_szDevicefilename), true);
    SStrCat(a_szBuffer, a_u64Size, "</devicefilename><serialnumber>");
    OsUsbAppendXml(a_szBuffer, a_u64Size, text(a_szSerialNumber), true);
    SStrCat(a_szBuffer, a_u64Size, "</serialnumber><directory>");
    OsUsbAppendXml(a_szBuffer, a_u64Size, text(szDirectory), true);
    SStrCat(a_szBuffer, a_u64Size, "</directory><usb></usb>");
    if (text(a_szResourceModelName)[0] && text(a_szResourceDeviceType)[0] && text(a_szResourceDevicefilename)[0])
    {
        SStrPrintf(szPart, sizeof(szPart), "<resourcemodelname>%s</resourcemodelname><resourcedevicetype>%s</resourcedevicetype><resourcedevicefilename>",
                   a_szResourceModelName, a_szResourceDeviceType);
        SStrCat(a_szBuffer, a_u64Size, szPart);
        OsUsbAppendXml(a_szBuffer, a_u64Size, a_szResourceDevicefilename, true);
        SStrCat(a_szBuffer, a_u64Size, "</resourcedevicefilename>");
    }
    SStrCat(a_szBuffer, a_u64Size, "</device>");
    return true;
}

int32_t OsUsbLockFileInUse(const char *a_szFolder)
{
    char szFolder[OS_PATH_SIZE];
    if (a_szFolder)
    {
        const size_t sizet = strlen(a_szFolder);
        if (!OsFileExists(a_szFolder) || sizet < 6 || strcasecmp(a_szFolder + sizet - 6, "device") != 0)
            return -1;
        SStrCpy(szFolder, sizeof(szFolder), a_szFolder);
    }
    else
    {
        const char *szLegacy = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY) : nullptr;
        if (!szLegacy || !*szLegacy || !OsFileExists(szLegacy))
            return -1;
        SStrCpy(szFolder, sizeof(szFolder), szLegacy);
    }
    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), szFolder);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*.lock");
    COsFile *posfile = OsMemNew(COsFile);
    if (!posfile)
        return -1;
    int32_t lInUse = 0;
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS && !lInUse; eossts = OsFileFindNext(&osfileinfo))
    {
        if (osfileinfo.eosfiletype != OS_FILETYPE_FILE ||
            posfile->Open(osfileinfo.szFullPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
            continue;
        // Held by another process when its first byte cannot be had at once.
        if (posfile->Lock(0, 1, 0, "lockfileinuse", false, true) != OS_STS_SUCCESS)
            lInUse = 1;
        posfile->Close();
    }
    OsFileFindClose(&osfileinfo);
    OsMemDelete(posfile);
    return lInUse;
}

int32_t OsUsbFileFlagSessionAware()
{
    // Decided once per process; two first callers reach the same value.
    static std::atomic<int32_t> s_lDecided{0};
    int32_t lDecided = s_lDecided.load();
    if (lDecided)
        return lDecided;
    const int32_t lForce = OsUsbCfgLong(OS_CFGTAG_FORCEFILEFLAGSESSIONAWARE, 0);
    OSLOG(OS_LOG_INFO, "usb>>> FileFlagSessionAware...%d (const.ini)", (int)lForce);
    if (lForce == 2)
    {
        OSLOG(OS_LOG_INFO, "usb>>> FileFlagSessionAware forced on...");
        lDecided = 2;
    }
    else
    {
        // Device handles here belong to no session: only the setting turns it on.
        OSLOG(OS_LOG_INFO, "usb>>> FileFlagSessionAware forced off...");
        lDecided = 1;
    }
    s_lDecided.store(lDecided);
    return lDecided;
}

// ---------------------------------------------------------------------------
// Facade

EOSSTS COsUsb::IsResourceAvailable(const char *a_szDevicefilename)
{
    OSUSB_IMPL_OR_USB(OS_STS_BUSY);
    return m_posusbimpl->IsResourceAvailable(a_szDevicefilename);
}

EOSSTS COsUsb::PnpListSerialNumbers(char *a_szBuffer, uint64_t a_u64Size)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->PnpListSerialNumbers(a_szBuffer, a_u64Size);
}

EOSSTS COsUsb::PnpAdd(const char *a_szDevice)
{
    OSUSB_IMPL_OR_USB(OS_STS_BUSY);
    return m_posusbimpl->PnpAdd(a_szDevice);
}

void COsUsb::PnpRemove()
{
    OSUSB_IMPL_OR_USB();
    m_posusbimpl->PnpRemove();
}
