// Finding devices: the walks through the probe, the name of a connection, the
// device-configuration form of the constructor, and what the object learns
// of its process at construction (the computer's identifier for the scanner
// web API, whether it runs in the scanner service).
#include <cstring>
#include <string>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_http.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "os_cosxml.h"

namespace
{
// The program that is the scanner service.
bool IsScannerService()
{
    char szExe[OS_PATH_SIZE] = "";
    // readlink writes no end mark, so one byte is held back for the zero set below.
    const ssize_t s = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    // If the link cannot be read, the process counts as not being the service.
    if (s <= 0)
        return false;
    szExe[s] = 0;
    const char *szBase = strrchr(szExe, '/');
    // The whole file name has to match, in the same case; the folder does not matter.
    return strcmp(szBase ? szBase + 1 : szExe, "vtscannerservice") == 0;
}

// The text of the first <a_szTag> of a fragment, bounded to a_sizetMax bytes.
std::string TagText(const std::string &a_strFragment, const char *a_szTag, size_t a_sizetMax)
{
    // One byte more than the limit, for the end mark. A failed allocation gives the same empty
    // text as a missing tag, so callers cannot tell the two apart.
    char *psz = (char *)OSMEMALLOC(a_sizetMax + 1, "TagText");
    if (!psz)
        return "";
    std::string str;
    const std::string strOpen = std::string("<") + a_szTag + ">", strClose = std::string("</") + a_szTag + ">";
    if (COsXml::GetTagValue(a_strFragment.c_str(), strOpen.c_str(), strClose.c_str(), psz, a_sizetMax + 1, true, false))
        str = psz;
    OSMEMFREE(psz);
    return str;
}
} // namespace

// The identifier the scanner web API knows this computer by, and whether this
// process is the scanner service; both read once at construction.
void OsUsbReadProcessFacts(char *a_szPcid, uint64_t a_u64PcidSize, uint8_t *a_pbIsService)
{
    *a_pbIsService = IsScannerService() ? 1 : 0;
    // Emptied before anything can return, so the caller reads an empty identifier when there is no
    // configuration.
    a_szPcid[0] = 0;
    // Without a configuration the web API's identifier file has no home.
    if (!g_poscfg)
        return;
    // The object is made just for what its constructor writes into a_szPcid, and is deleted at
    // once.
    COsUsbHttp *posusbhttp = OsMemNew(COsUsbHttp, -1, nullptr, nullptr, false, a_szPcid, (uint32_t)a_u64PcidSize, true);
    if (posusbhttp)
        OsMemDelete(posusbhttp);
}

// ---------------------------------------------------------------------------
// The device-configuration form

COsUsbImpl::COsUsbImpl(uint8_t a_bSkipClose, COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName,
                       const char *a_szSerialNumber)
    : m_pstate(nullptr)
{
    if (!StateInit(a_bSkipClose))
        return;
    // A constructor cannot return a failure. The COsUsb constructor looks at State() afterwards
    // and drops the object if there is none.
    if (!DeviceConfigInit(a_posresourceDeviceConfig, a_szDevicefilename, a_szFriendlyName, a_szSerialNumber))
        StateRelease(false);
}

// Looks up the <device> with the given friendly name, turns it into an OsUsbFind, writes that as a
// device record and creates the plug-and-play list from the record. False is returned for a failed
// allocation or list creation; a name that is not found is logged but still gives true, and the
// object then has no list from here.
bool COsUsbImpl::DeviceConfigInit(COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName,
                                  const char *a_szSerialNumber)
{
    // Without a resource, file name or friendly name there is nothing to look up, and the object
    // is built without a list. A missing serial number is allowed.
    if (!a_posresourceDeviceConfig || !a_szDevicefilename || !a_szFriendlyName)
        return true;
    const char *pchData = (const char *)a_posresourceDeviceConfig->GetData();
    // A resource without data counts as size 0; it gives an empty text and ends in the message
    // about the friendly name.
    const uint64_t u64Size = pchData ? a_posresourceDeviceConfig->GetSize() : 0;
    // The text, with room to spare, and a work buffer for one <device>.
    char *pszConfig = (char *)OSMEMALLOC(u64Size + 65536, "DeviceConfig");
    // Tried only if the first allocation worked, so on failure at most pszConfig has to be
    // released.
    char *pszDevice = pszConfig ? (char *)OSMEMALLOC(65536, "DeviceConfig") : nullptr;
    if (!pszConfig || !pszDevice)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        if (pszConfig)
            OSMEMFREE(pszConfig);
        return false;
    }
    // Skipped for size 0, where pchData may be null.
    if (u64Size)
        memcpy(pszConfig, pchData, u64Size);
    // The resource data is not taken to carry an end mark, and the std::string built below needs
    // one.
    pszConfig[u64Size] = 0;
    bool blOk = true;
    bool blFound = false;
    const std::string strConfig(pszConfig);
    // Each search starts 8 characters on, the length of "<device>", so the same tag is not found
    // again.
    for (size_t sizetAt = strConfig.find("<device>"); sizetAt != std::string::npos; sizetAt = strConfig.find("<device>", sizetAt + 8))
    {
        const size_t sizetEnd = strConfig.find("</device>", sizetAt);
        if (sizetEnd == std::string::npos)
            break;
        // The 9 is the length of "</device>", so the fragment includes both of its tags.
        const std::string strDevice = strConfig.substr(sizetAt, sizetEnd + 9 - sizetAt);
        // An exact comparison that respects case. TagText answers an empty text for a <device>
        // without the tag, which is then passed over unless an empty name was asked for.
        if (TagText(strDevice, "devicefriendlyname", 64) != a_szFriendlyName)
            continue;
        // Only the first <device> of that name counts.
        const std::string strModel = TagText(strDevice, "model", 32), strDeviceType = TagText(strDevice, "devicetype", 32);
        // Model and device type are required. If either is missing the search ends with blFound
        // still false, so the message below is logged; later entries of the same name are not
        // tried.
        if (strModel.empty() || strDeviceType.empty())
            break;
        OsUsbFind osusbfind;
        // Fields that the configuration does not supply, such as address and ports, have to read
        // as empty or zero in the record.
        memset(&osusbfind, 0, sizeof(osusbfind));
        osusbfind.bListed = 1;
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), a_szDevicefilename);
        // The caller's one serial number fills both serial fields; null gives an empty text.
        SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
        SStrCpy(osusbfind.szUsbSerialNumber, sizeof(osusbfind.szUsbSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
        SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), TagText(strDevice, "group", 16).c_str());
        SStrCpy(osusbfind.szDeviceType, sizeof(osusbfind.szDeviceType), strDeviceType.c_str());
        SStrCpy(osusbfind.szModelName, sizeof(osusbfind.szModelName), strModel.c_str());
        SStrCpy(osusbfind.szDeviceFriendlyName, sizeof(osusbfind.szDeviceFriendlyName), TagText(strDevice, "devicefriendlyname", 64).c_str());
        SStrCpy(osusbfind.szFolder, sizeof(osusbfind.szFolder), TagText(strDevice, "folder", 32).c_str());
        SStrCpy(osusbfind.szMfg, sizeof(osusbfind.szMfg), TagText(strDevice, "mfg", 256).c_str());
        SStrCpy(osusbfind.szMdl, sizeof(osusbfind.szMdl), TagText(strDevice, "mdl", 256).c_str());
        // Base 16 takes the number with or without "0x": "0x00A3" and "00a3" both give 163. A
        // missing tag gives 0.
        osusbfind.lVid = (int32_t)strtol(TagText(strDevice, "vid", 32).c_str(), nullptr, 16);
        osusbfind.lPid = (int32_t)strtol(TagText(strDevice, "pid", 32).c_str(), nullptr, 16);
        // The size given here has to stay that of the pszDevice allocation above.
        OsUsbDeviceRecord(pszDevice, 65536, &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        m_pstate->pospnplist = COsUsbPnpList::Create(m_pstate->posusb, pszDevice, nullptr);
        if (!m_pstate->pospnplist)
        {
            OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
            blOk = false;
        }
        blFound = true;
        break;
    }
    // Logged only when nothing else went wrong, since a failed Create has its own message.
    if (blOk && !blFound)
        OSLOG(OS_LOG_ERROR, "Bad device config (can't find friendly name)...<%s> <%s>", a_szFriendlyName, pszConfig);
    // Released this late because the message above still prints pszConfig.
    OSMEMFREE(pszDevice);
    OSMEMFREE(pszConfig);
    return blOk;
}

// ---------------------------------------------------------------------------
// Finding

EOSSTS COsUsbImpl::CopyInfoToFind(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo)
{
    // The chunk size depends on the kind of connection, so it is asked for with the record's own
    // wire. A null record gives 0 here instead of being read.
    const size_t sizetChunk = a_posusbinfo ? SetBufferSizes(a_posusbinfo->osusbfind.eosusbwire, 1) : 0;
    return OsUsbCopyInfoToFind(a_posusbfind, a_posusbinfo, sizetChunk);
}

namespace
{
bool GroupMatches(const OsUsbInfo *a_posusbinfo, const char *a_szGroup)
{
    // A null or empty group lets each device through; otherwise the names have to be equal,
    // including case.
    return !a_szGroup || !a_szGroup[0] || strcmp(a_posusbinfo->osusbfind.szGroup, a_szGroup) == 0;
}
} // namespace

// Starts a search: runs the probe, picks the first device of the group and makes it the object's
// current record. FindNext goes on from there.
EOSSTS COsUsbImpl::FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::FindFirst...");
    // Choosing a record would replace the one that the open device is using.
    if (m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbfind)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    // One of the three sources is enough; the search is refused only when the probe has none of
    // them.
    if (!posusbprobe || (!posusbprobe->GetLegacy() && !posusbprobe->GetPnpList() && !posusbprobe->GetNewPnpList()))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
        return OS_STS_FAILURE;
    }
    // The probe runs only here. FindNext steps on through its result, so a device attached in
    // between does not appear until FindFirst is called again.
    const EOSSTS eossts = posusbprobe->Probe();
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_INFO, "usb>>> nothing found...");
        return eossts;
    }
    m_pstate->bSimulating.store(posusbprobe->IsSimulating() ? 1 : 0);
    OsUsbInfo *posusbinfo = posusbprobe->GetFirst();
    // Devices of other groups are stepped over and never reach the caller.
    while (posusbinfo && !GroupMatches(posusbinfo, a_szGroup))
        posusbinfo = posusbprobe->GetNext();
    // The current record is left as it was before the call.
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_INFO, "usb>>> nothing found...");
        return OS_STS_NOTFOUND;
    }
    // The record comes from the probe and is not copied, so the state holds a pointer to the
    // probe's own data.
    m_pstate->posusbinfo = posusbinfo;
    // The converted record, with what the probe knows laid over it: a
    // version, chunk size or connection of the probe's own replaces the
    // converted one.
    CopyInfoToFind(a_posusbfind, posusbinfo);
    // OsUsbFindCopy lays the probe's record over the converted one. The handle is kept aside and
    // put back, as it has to be the one the conversion set.
    void *pvHandle = a_posusbfind->pvHandle;
    OsUsbFindCopy(a_posusbfind, &posusbinfo->osusbfind);
    a_posusbfind->pvHandle = pvHandle;
    OSLOG(OS_LOG_INFO, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

// Continues the walk in the probe where the last call stopped. The group is not remembered from
// FindFirst, so the caller has to pass it each time.
EOSSTS COsUsbImpl::FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    // The object's own record is no find: FindFirst has not chosen one.
    if (!m_pstate->posusbinfo || m_pstate->posusbinfo == &m_pstate->osusbinfoOwn || !m_pstate->posusbprobe)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call FindFirst first...");
        return OS_STS_FAILURE;
    }
    // The same rule as in FindFirst: no walking while a device is open.
    if (m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbfind)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    OsUsbInfo *posusbinfo = m_pstate->posusbprobe->GetNext();
    while (posusbinfo && !GroupMatches(posusbinfo, a_szGroup))
        posusbinfo = m_pstate->posusbprobe->GetNext();
    // The end of the walk is OS_STS_NOTFOUND, which a caller can tell from OS_STS_FAILURE for a
    // call made at the wrong time.
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_INFO, "usb>>> nothing found...");
        return OS_STS_NOTFOUND;
    }
    // The current record stays FindFirst's; this one is reached by pvHandle.
    CopyInfoToFind(a_posusbfind, posusbinfo);
    OSLOG(OS_LOG_INFO, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

// Shared by the four registered and found walks. It does not start a probe, leaves the current
// record alone and is not refused while a device is open.
EOSSTS COsUsbImpl::FindWalk(OsUsbFind *a_posusbfind, bool a_blRegistered, bool a_blFirst)
{
    if (!a_posusbfind)
    {
        OSLOG(OS_LOG_ERROR, "a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    if (!posusbprobe)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
        return OS_STS_NOTFOUND;
    }
    // a_blRegistered chooses the list and a_blFirst whether the walk starts or goes on; registered
    // and not first, for example, calls GetNextRegistered.
    OsUsbInfo *posusbinfo = a_blRegistered ? (a_blFirst ? posusbprobe->GetFirstRegistered() : posusbprobe->GetNextRegistered())
                                           : (a_blFirst ? posusbprobe->GetFirstFound() : posusbprobe->GetNextFound());
    if (!posusbinfo)
        return OS_STS_NOTFOUND;
    return CopyInfoToFind(a_posusbfind, posusbinfo);
}

const char *COsUsbImpl::ConnectionName(const OsUsbFind *a_posusbfind)
{
    // A caller's record is named without TLS; the open device with the TLS
    // version of its lock-out socket.
    if (a_posusbfind)
        return OsUsbConnectionName(a_posusbfind, 0);
    // Before a device is chosen there is no record, and the name is asked for with null.
    const OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
        return OsUsbConnectionName(nullptr, 0);
    COsSocket *possocket = (COsSocket *)posusbinfo->apossocket[OS_USBPIPE_LOCKOUT];
    // Without a lock-out socket the version is 0, the same as for a caller's record.
    return OsUsbConnectionName(&posusbinfo->osusbfind, possocket ? (int32_t)possocket->GetTlsVersion() : 0);
}

// ---------------------------------------------------------------------------
// Facade

COsUsb::COsUsb(COsResource *a_posresourceDeviceConfig, const char *a_szDevicefilename, const char *a_szFriendlyName, const char *a_szSerialNumber,
               uint8_t a_bSkipClose)
{
    m_posusbimpl = OsMemNew(COsUsbImpl, a_bSkipClose, a_posresourceDeviceConfig, a_szDevicefilename, a_szFriendlyName, a_szSerialNumber);
    // An object without state could not do its work, so it counts as a failed allocation. The test
    // below reports both cases, and for that OsMemDelete has to leave the pointer null.
    if (m_posusbimpl && !m_posusbimpl->State())
        OsMemDelete(m_posusbimpl);
    if (!m_posusbimpl)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    m_posusbimpl->State()->posusb = this;
}

EOSSTS COsUsb::FindFirst(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindFirst(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindNext(OsUsbFind *a_posusbfind, const char *a_szGroup)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindNext(a_posusbfind, a_szGroup);
}

// This and the next three methods differ only in the two flags: registered or found list, first or
// next record.
EOSSTS COsUsb::FindFirstRegistered(OsUsbFind *a_posusbfind)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindWalk(a_posusbfind, true, true);
}

EOSSTS COsUsb::FindNextRegistered(OsUsbFind *a_posusbfind)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindWalk(a_posusbfind, true, false);
}

EOSSTS COsUsb::FindFirstFound(OsUsbFind *a_posusbfind)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindWalk(a_posusbfind, false, true);
}

EOSSTS COsUsb::FindNextFound(OsUsbFind *a_posusbfind)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->FindWalk(a_posusbfind, false, false);
}

// Hands out the pointer that the state holds at this moment, not a copy of the text.
const char *COsUsb::GetPnpChange()
{
    OSUSB_IMPL_OR("");
    return m_posusbimpl->State()->pszPnpChange.load();
}

// Passes everything to COsDeviceList and does not use m_posusbimpl, so it does not depend on the
// constructor having succeeded.
char *COsUsb::CreateDeviceList(COsDeviceList *a_posdevicelist, bool a_blPnpForm, const OsUsbFind *a_posusbfind, char *a_szBuffer, uint64_t a_u64BufferSize,
                               const OsUsbFind *a_posusbfindFolderFilter, bool a_blLeaveOutStatic, bool a_blChooseAddress, COsDnsResolver *a_posdnsresolver,
                               bool a_blKeepAddress, bool a_blWritePid, bool a_blSkipUsb)
{
    return COsDeviceList::CreateDeviceList(a_posdevicelist, a_blPnpForm, a_posusbfind, a_szBuffer, a_u64BufferSize, a_posusbfindFolderFilter,
                                           a_blLeaveOutStatic, a_blChooseAddress, a_posdnsresolver, a_blKeepAddress, a_blWritePid, a_blSkipUsb);
}

// Needs no state of this object either; the result is what COsDeviceList returns.
OsUsbFind *COsUsb::ParseDeviceList(const char *a_szLibrary, const char *a_szDocument)
{
    return COsDeviceList::ParseDeviceList(a_szLibrary, a_szDocument);
}
