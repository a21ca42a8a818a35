// Probe selection, the legacy, pnp-list and new pnp-list probes, and the
// lists watcher.
#include "os_cosusb_probe.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_service.h"

namespace
{
// The wait unit behind the retry loops of the probes and the lists watcher, in milliseconds. It is
// process-wide, so one call of OsUsbProbeSetPause changes the timing of every object at once, and
// it is atomic because threads read it while another may set it.
std::atomic<int32_t> s_i32PauseMs{1000};

// Splits the milliseconds, since nanosleep wants a nanosecond part below one billion: 1500 becomes
// 1 second and 500000000 nanoseconds. A signal can end the sleep early and the rest is not slept,
// so callers count rounds and don't measure time.
void Pause(int32_t a_i32Ms)
{
    struct timespec ts = {a_i32Ms / 1000, (long)(a_i32Ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

int32_t PauseMs()
{
    return s_i32PauseMs.load();
}

// Before the configuration object exists, the answer is an empty string, so callers can format it
// or convert it to a number without a test of their own.
const char *CfgGet(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

// Takes the array by reference so that N is the real size of the field; a plain pointer does not
// compile here. A null source gives an empty text, and N - 1 leaves room for the terminator.
template <size_t N>
void SetText(char (&a_szDst)[N], const char *a_szSrc)
{
    SStrNcpy(a_szDst, N, a_szSrc ? a_szSrc : "", N - 1);
}

// The list file text without CR, LF, tab and space, and its checksum.
uint16_t ChecksumOf(const char *a_szText, bool a_blWithoutBlanks)
{
    if (!a_szText)
    {
        // Null text answers 0, the value the lists watcher uses for "no list". A failed read can
        // therefore go straight into this function.
        return 0;
    }
    std::string str;
    for (const char *p = a_szText; *p; p++)
    {
        // Without its blanks, a list that was only laid out or indented anew keeps its checksum
        // and is not taken for a change. The events text is summed with its blanks, so there each
        // character counts.
        if (!a_blWithoutBlanks || (*p != '\r' && *p != '\n' && *p != '\t' && *p != ' '))
        {
            str += *p;
        }
    }
    return OsMemChecksum(str.data(), (int32_t)str.size());
}

// On success the buffer belongs to the caller, who releases it with OSMEMFREE. On failure the
// answer is null and the reason is in a_peossts, which NewPnpList's Online uses to decide whether
// another read is worthwhile.
char *ReadList(const char *a_szPath, int32_t a_i32TimeoutMs, EOSSTS *a_peossts)
{
    char *psz = nullptr;
    uint64_t u64Size = 0;
    *a_peossts = OsFileReadFile(a_szPath, &psz, true, 0, &u64Size, a_i32TimeoutMs);
    if (*a_peossts != OS_STS_SUCCESS)
    {
        return nullptr;
    }
    return psz;
}
} // namespace

// Reads the leading decimal digits and stops at the first other character: "0150" gives 150,
// "12A7" gives 12, and "A5", an empty text or null gives 0. Leading zeros don't matter, so serial
// numbers of different widths compare by value.
uint64_t OsUsbProbeDecimal(const char *a_sz)
{
    uint64_t u64 = 0;
    for (; a_sz && *a_sz >= '0' && *a_sz <= '9'; a_sz++)
    {
        u64 = (u64 > UINT64_MAX / 10) ? UINT64_MAX : u64 * 10 + (uint64_t)(*a_sz - '0');
    }
    return u64;
}

void OsUsbProbeSetPause(int32_t a_i32Ms)
{
    // Zero or a negative value puts the default of 1000 back, so a pause can be shortened but not
    // switched off here.
    s_i32PauseMs.store(a_i32Ms > 0 ? a_i32Ms : 1000);
}

// ---------------------------------------------------------------------------
// Common members.

COsUsbProbeCommon::COsUsbProbeCommon()
    : m_aosusbinfoRegistered(nullptr), m_aosusbinfoFound(nullptr), m_osusbinfoSelected(), m_u32RegisteredCount(0), m_u32FoundCount(0),
      m_szSimulationModel(), m_szSimulationDevicefilename(), m_blSimulation(false), m_i32Cursor(-1), m_i32RegisteredCursor(-1), m_i32FoundCursor(-1),
      m_blFirstCall(false)
{
    // Both tables have a fixed number of entries and live as long as the object. The two counts
    // start at 0, so the walks end at once until a registration or a probe has filled the tables.
    m_aosusbinfoRegistered = (OsUsbInfo *)OSMEMALLOC(sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE, "COsUsbProbe registered");
    m_aosusbinfoFound = (OsUsbInfo *)OSMEMALLOC(sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE, "COsUsbProbe found");
    if (!m_aosusbinfoRegistered || !m_aosusbinfoFound)
    {
        // Construction goes on without the tables. The methods that read or fill them test the
        // pointers first, and that test has to stay in new ones too.
        OSLOG(64, "We're in our unhappy place...");
    }
}

COsUsbProbeCommon::~COsUsbProbeCommon()
{
    if (m_aosusbinfoRegistered)
    {
        OSMEMFREE(m_aosusbinfoRegistered);
    }
    if (m_aosusbinfoFound)
    {
        OSMEMFREE(m_aosusbinfoFound);
    }
}

// Puts the cursor in front of the first entry and arms m_blFirstCall, which makes GetNext hand out
// the selected device once. Without this call a finished walk stays finished.
void COsUsbProbeCommon::ResetWalk()
{
    m_i32Cursor = -1;
    m_blFirstCall = true;
}

// Walks the found table, but the first "models" entry it meets is answered with
// m_osusbinfoSelected instead of the table entry. Later entries come from the table itself. The
// pointer is into the probe's own storage: the caller must not free it, and a later Probe rewrites
// what it points to.
OsUsbInfo *COsUsbProbeCommon::GetNext()
{
    if (!m_aosusbinfoFound)
    {
        return nullptr;
    }
    // The cursor stops at the table size, so calls after the end keep answering null and never
    // step further.
    if (m_i32Cursor < OS_USBPROBE_TABLESIZE)
    {
        m_i32Cursor++;
    }
    // The two range tests must come before the read of the entry. A wire of 0 marks an unused
    // entry and also ends the walk, even below the count.
    if (m_i32Cursor >= OS_USBPROBE_TABLESIZE || (uint32_t)m_i32Cursor >= m_u32FoundCount || m_aosusbinfoFound[m_i32Cursor].osusbfind.eosusbwire == 0)
    {
        m_i32Cursor = OS_USBPROBE_TABLESIZE;
        return nullptr;
    }
    OsUsbInfo *p = &m_aosusbinfoFound[m_i32Cursor];
    if (m_blFirstCall && !strcmp(p->osusbfind.szGroup, "models"))
    {
        m_blFirstCall = false;
        return &m_osusbinfoSelected;
    }
    return p;
}

OsUsbInfo *COsUsbProbeCommon::GetFirstRegistered()
{
    // This walk has its own cursor, as has the one over the found table, so neither disturbs the
    // other or the walk of GetNext.
    m_i32RegisteredCursor = -1;
    return GetNextRegistered();
}

OsUsbInfo *COsUsbProbeCommon::GetNextRegistered()
{
    m_i32RegisteredCursor++;
    if (!m_aosusbinfoRegistered || m_i32RegisteredCursor >= OS_USBPROBE_TABLESIZE || (uint32_t)m_i32RegisteredCursor >= m_u32RegisteredCount ||
        m_aosusbinfoRegistered[m_i32RegisteredCursor].osusbfind.eosusbwire == 0)
    {
        // Put back to the table size after each call past the end, so the cursor cannot grow with
        // repeated calls.
        m_i32RegisteredCursor = OS_USBPROBE_TABLESIZE;
        return nullptr;
    }
    return &m_aosusbinfoRegistered[m_i32RegisteredCursor];
}

OsUsbInfo *COsUsbProbeCommon::GetFirstFound()
{
    m_i32FoundCursor = -1;
    return GetNextFound();
}

OsUsbInfo *COsUsbProbeCommon::GetNextFound()
{
    m_i32FoundCursor++;
    if (!m_aosusbinfoFound || m_i32FoundCursor >= OS_USBPROBE_TABLESIZE || (uint32_t)m_i32FoundCursor >= m_u32FoundCount ||
        m_aosusbinfoFound[m_i32FoundCursor].osusbfind.eosusbwire == 0)
    {
        m_i32FoundCursor = OS_USBPROBE_TABLESIZE;
        return nullptr;
    }
    return &m_aosusbinfoFound[m_i32FoundCursor];
}

// Works out from the simulation text whether devices are simulated and which model is wanted.
// "true" takes the name from the mdl element, "once" sets the model to "*", which the probes read
// as the default model. The elements must match character for character; any other text leaves
// simulation off.
void COsUsbProbeCommon::ReadSimulation(const char *a_szSimulation)
{
    // Cleared first, so that registering again without a simulation text returns the object to
    // real probing.
    m_szSimulationModel[0] = 0;
    m_szSimulationDevicefilename[0] = 0;
    m_blSimulation = false;
    if (!a_szSimulation || !a_szSimulation[0])
    {
        return;
    }
    const uint64_t u64Length = strlen(a_szSimulation);
    if (strstr(a_szSimulation, "<simulation>true</simulation>"))
    {
        OsUsbTagValue(a_szSimulation, u64Length, "mdl", m_szSimulationModel, sizeof(m_szSimulationModel));
        m_blSimulation = true;
    }
    else if (strstr(a_szSimulation, "<simulation>once</simulation>"))
    {
        SetText(m_szSimulationModel, "*");
        m_blSimulation = true;
    }
    OsUsbTagValue(a_szSimulation, u64Length, "devicefilename", m_szSimulationDevicefilename, sizeof(m_szSimulationDevicefilename));
}

// Fills the registered table with copies of the listed entries, all marked offline with state 1; a
// simulated device gets state 2. Because the entries are copies, the caller may delete the list
// afterwards, as the pnp-list probe does. Entries beyond the table size are left out.
void COsUsbProbeCommon::Register(COsDeviceList *a_posdevicelist, bool a_blUsbOnly)
{
    m_u32RegisteredCount = 0;
    if (!m_aosusbinfoRegistered)
    {
        return;
    }
    // The whole table is cleared, not just the used part, so that a shorter list leaves no old
    // entries whose wire is still set behind the new ones.
    memset(m_aosusbinfoRegistered, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
    for (OsUsbFind *p = a_posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true); p && m_u32RegisteredCount < OS_USBPROBE_TABLESIZE;
         p = a_posdevicelist->LinkGetNext(p))
    {
        if (!p->bListed || (a_blUsbOnly && p->eosusbwire != OS_USBWIRE_USB))
        {
            continue;
        }
        OsUsbInfo *pinfo = &m_aosusbinfoRegistered[m_u32RegisteredCount++];
        memcpy(&pinfo->osusbfind, p, sizeof(OsUsbFind));
        pinfo->lState = 1;
        pinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    }
    // Pairs with LinkGetFirst and runs for an empty list as well. A return added inside the loop
    // would skip it and leave the list locked.
    a_posdevicelist->LinkUnlock();
}

// Makes the first found entry out of a registered one, without reading any list of connected
// devices. With nothing registered there is nothing to imitate, and the answer is OS_STS_NOTFOUND.
EOSSTS COsUsbProbeCommon::SimulationProbe(bool a_blUsbOnly)
{
    if (!m_aosusbinfoRegistered || !m_aosusbinfoFound || m_u32RegisteredCount == 0)
    {
        return OS_STS_NOTFOUND;
    }
    // The first entry marked bSimDefault is the fallback model. If none is marked, index 0 stands,
    // which exists because the count was tested above.
    uint32_t u32Default = 0;
    for (uint32_t i = 0; i < m_u32RegisteredCount; i++)
    {
        if (m_aosusbinfoRegistered[i].osusbfind.bSimDefault)
        {
            u32Default = i;
            break;
        }
    }
    OsUsbInfo *pFound = &m_aosusbinfoFound[0];
    if (!strcmp(m_szSimulationModel, "*"))
    {
        memcpy(pFound, &m_aosusbinfoRegistered[u32Default], sizeof(OsUsbInfo));
        OSLOG(4, "usbpnp>>> probe: simulation is 'once': first model found is <%s>", pFound->osusbfind.szModelName);
    }
    else if (m_szSimulationModel[0])
    {
        bool blFound = false;
        for (uint32_t i = 0; i < m_u32RegisteredCount && m_aosusbinfoRegistered[i].osusbfind.eosusbwire; i++)
        {
            const OsUsbFind *p = &m_aosusbinfoRegistered[i].osusbfind;
            if ((!a_blUsbOnly || p->eosusbwire == OS_USBWIRE_USB) && !strcmp(p->szModelName, m_szSimulationModel))
            {
                memcpy(pFound, &m_aosusbinfoRegistered[i], sizeof(OsUsbInfo));
                OSLOG(4, "usbpnp>>> probe: simulation model requested and found is <%s>", p->szModelName);
                blFound = true;
                break;
            }
        }
        // An unknown model name is no error: the default model takes its place and the log names
        // both.
        if (!blFound)
        {
            memcpy(pFound, &m_aosusbinfoRegistered[u32Default], sizeof(OsUsbInfo));
            OSLOG(4, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>", m_szSimulationModel,
                  pFound->osusbfind.szModelName);
        }
    }
    // The copied entry describes a model, not a connected device, so the fields a real device
    // would supply are filled with fixed values. This comes after the copy, which would otherwise
    // overwrite them.
    SetText(pFound->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
    SetText(pFound->osusbfind.szSerialNumber, "0000000000000000");
    pFound->osusbfind.lRev = 0;
    pFound->osusbfind.eosusbversion = OS_USBVERSION_20;
    pFound->lState = 2;
    pFound->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    OSLOG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", pFound->osusbfind.szModelName, pFound->osusbfind.szDevicefilename,
          (unsigned)pFound->osusbfind.eosusbversion, pFound->osusbfind.szSerialNumber);
    // Copied only now, so that the selected device carries the simulated name, serial number and
    // state too.
    memcpy(&m_osusbinfoSelected, pFound, sizeof(OsUsbInfo));
    m_u32FoundCount = 1;
    OSLOG(4, "usbpnp>>> probe exit...");
    return OS_STS_SUCCESS;
}

// Swaps only a "flatbed" entry directly followed by a "models" entry, and repeats until a pass
// swaps nothing. Flatbed A, flatbed B, models C becomes A, C, B in the first pass and C, A, B in
// the second; the third ends it. Entries of equal group keep their order, and one of another group
// is never moved, so it keeps entries on either side apart.
bool COsUsbProbeCommon::Order()
{
    OsUsbInfo *pTemp = (OsUsbInfo *)OsMemQuickAlloc(sizeof(OsUsbInfo));
    if (!pTemp)
    {
        OSLOG(1, "OsMemQuickAlloc failed...");
        return false;
    }
    OSLOG(4, "usbpnp>>> begin bubblesort...%d", (int)m_u32FoundCount);
    for (bool blSwapped = true; blSwapped;)
    {
        blSwapped = false;
        // Written as i + 1 < count because the count is unsigned: with no entries, count - 1 would
        // wrap to a huge bound.
        for (uint32_t i = 0; i + 1 < m_u32FoundCount; i++)
        {
            if (!strcmp(m_aosusbinfoFound[i].osusbfind.szGroup, "flatbed") && !strcmp(m_aosusbinfoFound[i + 1].osusbfind.szGroup, "models"))
            {
                memcpy(pTemp, &m_aosusbinfoFound[i], sizeof(OsUsbInfo));
                memcpy(&m_aosusbinfoFound[i], &m_aosusbinfoFound[i + 1], sizeof(OsUsbInfo));
                memcpy(&m_aosusbinfoFound[i + 1], pTemp, sizeof(OsUsbInfo));
                blSwapped = true;
            }
        }
    }
    OSLOG(4, "usbpnp>>> end bubblesort...%d", (int)m_u32FoundCount);
    free(pTemp);
    return true;
}

// Copies the first "models" entry into m_osusbinfoSelected, which GetNext and Matches use. If
// there is none, the answer is false and the earlier selection stays as it was.
bool COsUsbProbeCommon::Select()
{
    for (uint32_t i = 0; i < m_u32FoundCount; i++)
    {
        if (!strcmp(m_aosusbinfoFound[i].osusbfind.szGroup, "models"))
        {
            memcpy(&m_osusbinfoSelected, &m_aosusbinfoFound[i], sizeof(OsUsbInfo));
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The pnp-list probe: the entries of the shared "pnp.list".

COsUsbProbePnpList::COsUsbProbePnpList(void *a_posusb, COsUsbPnpList *) : m_posusb(a_posusb), m_osusbfindCurrent(), m_posusbpnplist(nullptr), m_pszText(nullptr)
{
    // One buffer serves Probe and Online in turn. Both clear its first byte before a read and pass
    // 65535 as its size, one less than was allocated.
    m_pszText = (char *)OSMEMALLOC(65536, "COsUsbProbePnpList text");
    m_posusbpnplist = COsUsbPnpList::Create(a_posusb, nullptr, nullptr);
    if (!m_posusbpnplist)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
    }
}

COsUsbProbePnpList::~COsUsbProbePnpList()
{
    OsMemDelete(m_posusbpnplist);
    if (m_pszText)
    {
        OSMEMFREE(m_pszText);
    }
}

// The list object is needed only while it is read: Register copies the entries, so the object is
// deleted on success as well as after a failed load. The false passed to Register keeps network
// devices in the table along with USB ones.
EOSSTS COsUsbProbePnpList::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation)
{
    ReadSimulation(a_szSimulation);
    m_u32RegisteredCount = 0;
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist)
    {
        return OS_STS_FAILURE;
    }
    if (posdevicelist->Load(false, a_szDeviceList) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...");
        OsMemDelete(posdevicelist);
        return OS_STS_FAILURE;
    }
    Register(posdevicelist, false);
    OsMemDelete(posdevicelist);
    return OS_STS_SUCCESS;
}

// Reads the shared list, turns each device element into an OsUsbFind, applies the matching
// registered entry, then orders the table and selects a device. An incomplete entry is logged and
// skipped and does not end the probe. OS_STS_NOTFOUND means that no entry was in the "models"
// group.
EOSSTS COsUsbProbePnpList::Probe()
{
    if (m_blSimulation)
    {
        return SimulationProbe(false);
    }
    if (!m_pszText || !m_aosusbinfoFound || !m_posusbpnplist)
    {
        return OS_STS_FAILURE;
    }
    m_pszText[0] = 0;
    EOSSTS eossts = m_posusbpnplist->FileChanged(m_pszText, 65535, true, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Poll failed...");
        return eossts;
    }
    // Cleared only after the read succeeded, so a failed read leaves the devices of the previous
    // probe in place.
    m_u32FoundCount = 0;
    memset(m_aosusbinfoFound, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
    const std::string strText(m_pszText);
    for (size_t pos = strText.find("<device>"); pos != std::string::npos && m_u32FoundCount < OS_USBPROBE_TABLESIZE;
         pos = strText.find("<device>", pos + 8))
    {
        const size_t posEnd = strText.find("</device>", pos);
        // The 9 is the length of the closing tag, which stays in the piece. If the closing tag is
        // missing, the piece runs to the end of the text.
        const std::string strDevice = strText.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd + 9 - pos);
        // A device that left is not present.
        if (strDevice.find("<pnp>removed</pnp>") != std::string::npos)
        {
            continue;
        }
        const char *szDevice = strDevice.c_str();
        const uint64_t u64Device = strDevice.size();
        OsUsbFind f;
        memset(&f, 0, sizeof(f));
        // The first kind found in this order wins, so an entry with both a usb and an ether
        // element counts as USB. An entry that names no kind is taken as USB too, and then needs a
        // devicefilename.
        f.eosusbwire = strDevice.find("<usb>") != std::string::npos        ? OS_USBWIRE_USB
                       : strDevice.find("<ether>") != std::string::npos    ? OS_USBWIRE_ETHER
                       : strDevice.find("<wifi>") != std::string::npos     ? OS_USBWIRE_WIFI
                       : strDevice.find("<staticip>") != std::string::npos ? OS_USBPIPE_STATICIP
                                                                            : OS_USBWIRE_USB;
        // Answers false and logs the whole entry when the element is missing or empty. Fields that
        // may be empty or absent are read with OsUsbTagValue directly.
        auto Required = [&](const char *a_szTag, char *a_szField, uint64_t a_u64Size, const char *a_szMessage) {
            if (!OsUsbTagValue(szDevice, u64Device, a_szTag, a_szField, a_u64Size) || !a_szField[0])
            {
                OSLOG(1, a_szMessage, szDevice);
                return false;
            }
            return true;
        };
        if (!Required("model", f.szModelName, sizeof(f.szModelName), "usbpnp>>> Missing model...<%s>") ||
            !Required("devicefriendlyname", f.szDeviceFriendlyName, sizeof(f.szDeviceFriendlyName), "usbpnp>>> Missing devicefriendlyname...<%s>") ||
            !Required("devicetype", f.szDeviceType, sizeof(f.szDeviceType), "usbpnp>>> Missing devicetype...<%s>"))
        {
            continue;
        }
        if (f.eosusbwire == OS_USBWIRE_USB && !Required("devicefilename", f.szDevicefilename, sizeof(f.szDevicefilename), "usbpnp>>> Missing devicefilename...<%s>"))
        {
            continue;
        }
        if ((f.eosusbwire == OS_USBWIRE_ETHER || f.eosusbwire == OS_USBWIRE_WIFI) &&
            !Required("mdnsname", f.szMdnsName, sizeof(f.szMdnsName), "usbpnp>>> Missing mdnsname...<%s>"))
        {
            continue;
        }
        if (f.eosusbwire == OS_USBPIPE_STATICIP && !Required("ipdns", f.szIpDns, sizeof(f.szIpDns), "usbpnp>>> Missing ipdns...<%s>"))
        {
            continue;
        }
        if (f.eosusbwire == OS_USBWIRE_WIFI)
        {
            OsUsbTagValue(szDevice, u64Device, "ssidname", f.osusbssid.szSsid, sizeof(f.osusbssid.szSsid));
            OsUsbTagValue(szDevice, u64Device, "ssidnamehex", f.osusbssid.szSsidHex, sizeof(f.osusbssid.szSsidHex));
            // The name goes through a local copy because the SSID functions write into the same
            // structure that holds their source text. An SSID has at most 32 bytes, hence 33
            // characters with the terminator and 65 for its hexadecimal form.
            char szSsid[33];
            SetText(szSsid, f.osusbssid.szSsid);
            // The hexadecimal form is preferred when both are given, since it can hold bytes that
            // plain text cannot. The text form is used only without it.
            if (f.osusbssid.szSsidHex[0])
            {
                char szHex[65];
                SetText(szHex, f.osusbssid.szSsidHex);
                OsUsbSsidFromHex(&f.osusbssid, szHex);
            }
            else
            {
                OsUsbSsidFromText(&f.osusbssid, szSsid);
            }
            // Tested after the conversion, so one check covers both forms: with neither name
            // given, no hexadecimal form results and the entry is skipped.
            if (!f.osusbssid.szSsidHex[0])
            {
                OSLOG(1, "usbpnp>>> Missing ssidname...<%s>", szDevice);
                continue;
            }
        }
        // A static IP entry may come without a serial number; the other kinds must have one.
        if (f.eosusbwire != OS_USBPIPE_STATICIP &&
            !Required("serialnumber", f.szSerialNumber, sizeof(f.szSerialNumber), "usbpnp>>> Missing serialnumber...<%s>"))
        {
            continue;
        }
        // The writer's log folder may be empty; only a missing element skips the entry.
        if (!OsUsbTagValue(szDevice, u64Device, "directory", f.szDirectory, sizeof(f.szDirectory)))
        {
            OSLOG(1, "usbpnp>>> Missing directory...<%s>", szDevice);
            continue;
        }
        char szHex[32] = "";
        OsUsbTagValue(szDevice, u64Device, "vid", szHex, sizeof(szHex));
        // USB ids are 16 bits wide, so the mask drops anything above: "1234" gives 0x1234. A
        // missing element leaves szHex empty and ends in the zero test below, which is why it is
        // emptied again before the pid is read.
        f.lVid = (int32_t)(StrHexToU32(szHex) & 0xFFFF);
        szHex[0] = 0;
        OsUsbTagValue(szDevice, u64Device, "pid", szHex, sizeof(szHex));
        f.lPid = (int32_t)(StrHexToU32(szHex) & 0xFFFF);
        if (!f.lVid)
        {
            OSLOG(1, "usbpnp>>> vid is zero...<%s>", szDevice);
            continue;
        }
        if (!f.lPid)
        {
            OSLOG(1, "usbpnp>>> pid is zero...<%s>", szDevice);
            continue;
        }
        if (f.eosusbwire != OS_USBWIRE_USB)
        {
            OsUsbTagValue(szDevice, u64Device, "ipv4", f.szAddress, sizeof(f.szAddress));
            OsUsbTagValue(szDevice, u64Device, "ipv4", f.szIpv4, sizeof(f.szIpv4));
            // Only a static IP entry without an address of its own is looked up by name. If the
            // lookup brings nothing, that is logged but the entry stays in the table with an empty
            // address.
            if (!f.szIpv4[0] && f.eosusbwire == OS_USBPIPE_STATICIP)
            {
                COsDnsResolver osdnsresolver;
                osdnsresolver.QueryA(f.szIpDns, f.szIpv4, sizeof(f.szIpv4), 32);
                SetText(f.szAddress, f.szIpv4);
                if (!f.szIpv4[0])
                {
                    OSLOG(1, "usbpnp>>> unable to resolve...<%s>", f.szIpDns);
                }
            }
            OsUsbTagValue(szDevice, u64Device, "lockportin", f.szLockPortIn, sizeof(f.szLockPortIn));
            OsUsbTagValue(szDevice, u64Device, "lockportout", f.szLockPortOut, sizeof(f.szLockPortOut));
            OsUsbTagValue(szDevice, u64Device, "eventportin", f.szEventPortIn, sizeof(f.szEventPortIn));
        }
        OsUsbTagValue(szDevice, u64Device, "resourcemodelname", f.szResourceModelName, sizeof(f.szResourceModelName));
        OsUsbTagValue(szDevice, u64Device, "resourcedevicetype", f.szResourceDeviceType, sizeof(f.szResourceDeviceType));
        OsUsbTagValue(szDevice, u64Device, "resourcedevicefilename", f.szResourceDevicefilename, sizeof(f.szResourceDevicefilename));
        memcpy(&m_osusbfindCurrent, &f, sizeof(f));
        // The first registered entry with the same wire, vid and pid is applied through
        // OsUsbFindCopy. Without a match the device still goes into the table, as it was read.
        // After the loop m_osusbfindCurrent holds the last accepted entry, from which Online
        // starts.
        for (uint32_t i = 0; m_aosusbinfoRegistered && i < m_u32RegisteredCount; i++)
        {
            const OsUsbFind *p = &m_aosusbinfoRegistered[i].osusbfind;
            if (p->eosusbwire == f.eosusbwire && p->lVid == f.lVid && p->lPid == f.lPid)
            {
                OsUsbFindCopy(&m_osusbfindCurrent, p);
                break;
            }
        }
        memcpy(&m_aosusbinfoFound[m_u32FoundCount++].osusbfind, &m_osusbfindCurrent, sizeof(OsUsbFind));
    }
    // Ordering comes before selecting so that GetNext meets the "models" entries ahead of the
    // "flatbed" ones next to them.
    if (!Order())
    {
        return OS_STS_FAILURE;
    }
    if (!Select())
    {
        OSLOG(4, "usbpnp>>> probe exit...");
        return OS_STS_NOTFOUND;
    }
    return OS_STS_SUCCESS;
}

// Compares a list entry with the selected device. Vid and pid must agree, and the wire too unless
// the configuration says to ignore it. Serial numbers decide only if both sides have one and
// neither side is USB: Ethernet "A1" against Ethernet "B2" is refused, while a USB entry is never
// refused for its serial number.
bool COsUsbProbePnpList::Matches(const OsUsbFind *p) const
{
    const OsUsbFind *s = &m_osusbinfoSelected.osusbfind;
    if (p->lVid != s->lVid || p->lPid != s->lPid)
    {
        return false;
    }
    if (p->eosusbwire != s->eosusbwire && OsCfgStrToLong(CfgGet(OS_CFGTAG_FORCEONLINEIGNOREWIRE)) == 0)
    {
        return false;
    }
    if (p->szSerialNumber[0] && s->szSerialNumber[0] && p->eosusbwire != OS_USBWIRE_USB && s->eosusbwire != OS_USBWIRE_USB &&
        strcmp(p->szSerialNumber, s->szSerialNumber) != 0)
    {
        return false;
    }
    return true;
}

// Tells whether the selected device is there, from one of three sources: the ".pnp.list" file
// named by the monitor, the last answer when there is no monitor, or else the changes read through
// FileChanged. m_u32FoundCount serves as the remembered answer, so the paths that learn something
// new set it to 0 or 1.
bool COsUsbProbePnpList::Online(OsUsbFind *a_posusbfind, COsFile *a_posfileMonitor)
{
    if (m_blSimulation)
    {
        return true;
    }
    // The walk changes this copy only. m_osusbfindCurrent is replaced in Done, and just when the
    // device is present, so a failed attempt keeps the last known device.
    OsUsbFind work;
    memcpy(&work, &m_osusbfindCurrent, sizeof(work));
    char szName[OS_PATH_SIZE] = "";
    if (a_posfileMonitor)
    {
        a_posfileMonitor->MonitorGetInfo(nullptr, szName, sizeof(szName), nullptr, nullptr, nullptr);
    }
    const char *szAddressBefore = work.szAddress;
    (void)szAddressBefore;
    // Takes the matching entries of a list in the order of kinds: USB, then
    // Ethernet, Wi-Fi and static IP; answers the kinds present (bits 1, 2, 4, 16).
    auto Walk = [&](COsDeviceList *a_posdevicelist, int32_t a_i32StillPresent, bool a_blRemovedOnly, int32_t *a_pi32Removed) {
        int32_t i32Present = 0;
        for (OsUsbFind *p = a_posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = a_posdevicelist->LinkGetNext(p))
        {
            if (!Matches(p))
            {
                continue;
            }
            // In this mode the walk collects the wire bits of removed entries and changes nothing
            // else, so it can run ahead of the real walk.
            if (a_blRemovedOnly)
            {
                if (p->eosusbpnp == OS_USBPNP_REMOVED && a_pi32Removed)
                {
                    *a_pi32Removed |= p->eosusbwire;
                }
                continue;
            }
            if (p->eosusbpnp == OS_USBPNP_REMOVED)
            {
                continue;
            }
            const char *szOld = work.szDevicefilename[0] ? work.szDevicefilename : work.szMdnsName[0] ? work.szMdnsName : work.szIpDns;
            // Has to be a real copy: szOld points into work, which OsUsbFindCopy is about to
            // change, and the comparison below would then see the new name twice.
            std::string strOld(szOld);
            if (p->szDevicefilename[0])
            {
                i32Present |= OS_USBWIRE_USB;
                OsUsbFindCopy(&work, p);
            }
            else if (p->szMdnsName[0] && p->eosusbwire == OS_USBWIRE_ETHER && !(i32Present & OS_USBWIRE_USB) && a_i32StillPresent != OS_USBWIRE_USB)
            {
                i32Present |= OS_USBWIRE_ETHER;
                OsUsbFindCopy(&work, p);
            }
            else if (p->szMdnsName[0] && p->eosusbwire == OS_USBWIRE_WIFI && !(i32Present & (OS_USBWIRE_USB | OS_USBWIRE_ETHER)) &&
                     a_i32StillPresent != OS_USBWIRE_USB && a_i32StillPresent != OS_USBWIRE_ETHER)
            {
                i32Present |= OS_USBWIRE_WIFI;
                OsUsbFindCopy(&work, p);
            }
            else if (p->szIpDns[0])
            {
                OsUsbFindCopy(&work, p);
                if (!i32Present && (a_i32StillPresent == 0 || a_i32StillPresent == OS_USBPIPE_STATICIP))
                {
                    i32Present |= OS_USBPIPE_STATICIP;
                }
            }
            else if (p->szMdnsName[0])
            {
                continue;
            }
            else
            {
                OSLOG(1, "Not sure how we got here...");
                continue;
            }
            const char *szNew = work.szDevicefilename[0] ? work.szDevicefilename : work.szMdnsName[0] ? work.szMdnsName : work.szIpDns;
            if (strOld != szNew)
            {
                OSLOG(4, "usbpnp>>> changing device: %s --> %s", strOld.c_str(), szNew);
            }
        }
        // Entries are passed over with continue and never with return, so this is always reached
        // and the list is not left locked.
        a_posdevicelist->LinkUnlock();
        return i32Present;
    };
    // Ends an attempt: if the device is present, it hands work to the caller, when there is a
    // place for it, and makes it the current device. If not, both stay untouched.
    auto Done = [&](bool a_blPresent) {
        if (a_blPresent)
        {
            if (a_posusbfind)
            {
                memcpy(a_posusbfind, &work, sizeof(work));
            }
            OsUsbFindCopy(&m_osusbfindCurrent, &work);
        }
        return a_blPresent;
    };
    if (strstr(szName, ".pnp.list"))
    {
        EOSSTS eossts = OS_STS_SUCCESS;
        char *pszText = ReadList(szName, 10000, &eossts);
        if (!pszText)
        {
            OSLOG(4, "OsFileReadFile failed...%d <%s>", (int)eossts, szName);
            return false;
        }
        COsDeviceList osdevicelist;
        eossts = osdevicelist.Load(false, pszText);
        OSMEMFREE(pszText);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "Load failed...%d <%s>", (int)eossts, szName);
            return false;
        }
        const int32_t i32Present = Walk(&osdevicelist, 0, false, nullptr);
        // This file shows what is there now, so its answer replaces the earlier one, whether
        // present or gone.
        m_u32FoundCount = i32Present ? 1 : 0;
        return Done(i32Present != 0);
    }
    if (!a_posfileMonitor)
    {
        // Without a file that changed, the last answer stands.
        if (m_u32FoundCount && a_posusbfind)
        {
            memcpy(a_posusbfind, &m_osusbfindCurrent, sizeof(OsUsbFind));
        }
        return m_u32FoundCount != 0;
    }
    // COsUsbProbe::Online holds its mutex during this wait, so other locked calls on the same
    // object wait as well, for a second at the default setting.
    Pause(PauseMs());
    if (a_posusbfind)
    {
        memset(a_posusbfind, 0, sizeof(OsUsbFind));
    }
    if (!m_pszText || !m_posusbpnplist)
    {
        return false;
    }
    m_pszText[0] = 0;
    if (m_posusbpnplist->FileChanged(m_pszText, 65535, true, false) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Poll failed...");
        m_u32FoundCount = 0;
        return false;
    }
    // Success with an empty text means there is nothing new to apply, so the last answer and the
    // last device are given again.
    if (!m_pszText[0])
    {
        if (m_u32FoundCount && a_posusbfind)
        {
            memcpy(a_posusbfind, &m_osusbfindCurrent, sizeof(OsUsbFind));
        }
        return m_u32FoundCount != 0;
    }
    std::string strText(m_pszText);
    // Rewrites the root element so that COsDeviceList can load the change text as a list. The
    // search leaves out the opening bracket and so meets both the start and the end tag. The 10 is
    // the length of "pnpchange>", and the new name doesn't contain it, so searching again from the
    // same place still comes to an end.
    for (size_t pos = strText.find("pnpchange>"); pos != std::string::npos; pos = strText.find("pnpchange>", pos))
    {
        strText.replace(pos, 10, "devicelist>");
    }
    // Puts the service element behind each closing folder tag. The 9 is the length of that tag,
    // and continuing after it keeps the same tag from being found again.
    for (size_t pos = strText.find("</folder>"); pos != std::string::npos; pos = strText.find("</folder>", pos + 9))
    {
        strText.insert(pos + 9, "<vtscannerservice>true</vtscannerservice>");
    }
    COsDeviceList osdevicelist;
    if (osdevicelist.Load(false, strText.c_str()) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Load failed...");
        return false;
    }
    // Removals are gathered first, because whether the current device is still there decides which
    // kinds the second walk may accept.
    int32_t i32Removed = 0;
    Walk(&osdevicelist, 0, true, &i32Removed);
    // The current wire is kept unless that same wire was removed. A device on USB (1) with an
    // Ethernet removal (2) keeps 1, and the walk then ignores Ethernet and Wi-Fi entries. If USB
    // itself was removed the value is 0, and a network entry may take over.
    const int32_t i32StillPresent = (m_u32FoundCount && !(i32Removed & m_osusbfindCurrent.eosusbwire)) ? m_osusbfindCurrent.eosusbwire : 0;
    const int32_t i32Present = Walk(&osdevicelist, i32StillPresent, false, nullptr);
    if (i32Removed && !i32Present)
    {
        m_u32FoundCount = 0;
        return false;
    }
    // The change had nothing to do with the selected device, so the last answer stands.
    if (!i32Removed && !i32Present)
    {
        if (m_u32FoundCount && a_posusbfind)
        {
            memcpy(a_posusbfind, &m_osusbfindCurrent, sizeof(OsUsbFind));
        }
        return m_u32FoundCount != 0;
    }
    m_u32FoundCount = 1;
    return Done(true);
}

// ---------------------------------------------------------------------------
// The new pnp-list probe: one of the scanner service's list files.

COsUsbProbeNewPnpList::COsUsbProbeNewPnpList(const char *a_szListFile)
    : m_szListFile(), m_posdevicelistRegistered(nullptr), m_posdevicelistLoaded(nullptr), m_aosusbinfoPrevious(nullptr), m_szSerialNumber(),
      m_szMinimumSerialNumber(), m_szMaximumSerialNumber()
{
    // This table holds the found entries while Online builds them anew. If the allocation fails,
    // Online works without it and carries nothing over.
    m_aosusbinfoPrevious = (OsUsbInfo *)OSMEMALLOC(sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE, "COsUsbProbeNewPnpList previous");
    if (!m_aosusbinfoPrevious)
    {
        OSLOG(64, "We're in our unhappy place...");
    }
    SetText(m_szListFile, a_szListFile);
    m_posdevicelistRegistered = OsMemNew(COsDeviceList);
    m_posdevicelistLoaded = OsMemNew(COsDeviceList);
    if (!m_posdevicelistRegistered || !m_posdevicelistLoaded)
    {
        OSLOG(1, "OsMemNew failed...");
    }
}

COsUsbProbeNewPnpList::~COsUsbProbeNewPnpList()
{
    OsMemDelete(m_posdevicelistRegistered);
    OsMemDelete(m_posdevicelistLoaded);
    if (m_aosusbinfoPrevious)
    {
        OSMEMFREE(m_aosusbinfoPrevious);
    }
}

// Compares the last part of the path without regard to case; a path without a slash is compared
// whole. The answer decides whether only USB devices are registered, how patiently Online reads,
// and whether it keeps or rebuilds the found table.
bool COsUsbProbeNewPnpList::IsUsbList() const
{
    const char *szSlash = strrchr(m_szListFile, '/');
    return !strcasecmp(szSlash ? szSlash + 1 : m_szListFile, "usb.list");
}

EOSSTS COsUsbProbeNewPnpList::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation)
{
    ReadSimulation(a_szSimulation);
    m_u32RegisteredCount = 0;
    if (!m_posdevicelistRegistered)
    {
        return OS_STS_FAILURE;
    }
    // Without a list text the first argument is true and no text is passed. The loaded list is
    // kept after Register, because Probe looks devices up in it.
    if (m_posdevicelistRegistered->Load(a_szDeviceList == nullptr, a_szDeviceList) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...");
        return OS_STS_FAILURE;
    }
    Register(m_posdevicelistRegistered, IsUsbList());
    return OS_STS_SUCCESS;
}

// An empty list counts as a failure here, so that Probe tries again instead of settling for no
// devices. The text is freed before the status is tested, which covers both outcomes.
bool COsUsbProbeNewPnpList::LoadListFile(int32_t a_i32TimeoutMs)
{
    EOSSTS eossts = OS_STS_SUCCESS;
    char *pszText = ReadList(m_szListFile, a_i32TimeoutMs, &eossts);
    if (!pszText)
    {
        OSLOG(1, "usbpnp>>> OsFileReadFile failed...");
        return false;
    }
    eossts = m_posdevicelistLoaded->Load(false, pszText);
    OSMEMFREE(pszText);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...");
        return false;
    }
    if (m_posdevicelistLoaded->LinkIsEmpty())
    {
        OSLOG(1, "usbpnp>>> LinkIsEmpty is true...");
        return false;
    }
    return true;
}

// A simulation makes up one device and returns at once. Otherwise the list file is read until it
// has a registered "models" device, at most ten times, and entries that were not registered
// beforehand are ignored.
EOSSTS COsUsbProbeNewPnpList::Probe()
{
    OSLOG(4, "usbpnp>>> probe COsUsbProbeNewPnpList::Probe() enter");
    if (!m_posdevicelistLoaded || !m_posdevicelistRegistered || !m_aosusbinfoFound)
    {
        return OS_STS_FAILURE;
    }
    m_posdevicelistLoaded->LinkFreeAll();
    if (m_blSimulation)
    {
        OSLOG(4, "usbpnp>>> probe simulating...");
        OsUsbFind work;
        memset(&work, 0, sizeof(work));
        SetText(work.szDevicefilename, "\\\\.\\Usbscan999");
        work.eosusbversion = OS_USBVERSION_20;
        work.eosusbconnection = OS_USBCONNECTION_ONLINE;
        SetText(m_aosusbinfoFound[0].osusbfind.szSerialNumber, "0000000000000000");
        const OsUsbFind *pDefault = nullptr;
        const OsUsbFind *pFirst = nullptr;
        const OsUsbFind *pNamed = nullptr;
        for (OsUsbFind *p = m_posdevicelistRegistered->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = m_posdevicelistRegistered->LinkGetNext(p))
        {
            // One walk notes three candidates: the first entry, the first one marked as default
            // and the first one with the wanted name. The pointers lead into the list and are good
            // only until it is unlocked.
            pFirst = pFirst ? pFirst : p;
            pDefault = (!pDefault && p->bSimDefault) ? p : pDefault;
            pNamed = (!pNamed && m_szSimulationModel[0] && strcmp(m_szSimulationModel, "*") && !strcmp(p->szModelName, m_szSimulationModel)) ? p : pNamed;
        }
        // With no entry marked as default, the first one serves. It stays null for an empty list,
        // which the log lines and the test of pTaken allow for.
        pDefault = pDefault ? pDefault : pFirst;
        const OsUsbFind *pTaken = nullptr;
        if (!strcmp(m_szSimulationModel, "*"))
        {
            pTaken = pDefault;
            OSLOG(4, "usbpnp>>> probe: simulation is 'once': first model found is <%s>", pTaken ? pTaken->szModelName : "");
        }
        else if (m_szSimulationModel[0])
        {
            pTaken = pNamed ? pNamed : pDefault;
            if (pNamed)
            {
                OSLOG(4, "usbpnp>>> probe: simulation model requested and found is <%s>", pNamed->szModelName);
            }
            else
            {
                OSLOG(4, "usbpnp>>> probe: simulation model <%s> requested and NOT found; defaulting to model <%s>", m_szSimulationModel,
                      pDefault ? pDefault->szModelName : "");
            }
        }
        // The entry is copied while the list is still locked; after the unlock only work is used
        // and pTaken is merely tested for null. The device name is set again because the copy may
        // have replaced it.
        if (pTaken)
        {
            OsUsbFind copy;
            memcpy(&copy, pTaken, sizeof(copy));
            OsUsbFindCopy(&work, &copy);
            SetText(work.szDevicefilename, "\\\\.\\Usbscan999");
        }
        m_posdevicelistRegistered->LinkUnlock();
        if (pTaken)
        {
            m_posdevicelistLoaded->LinkCreate(&work);
        }
        OsUsbFindCopy(&m_aosusbinfoFound[0].osusbfind, &work);
        OSLOG(4, "usbpnp>>> probe: <%s> <%s> 0x%04x <%s> (simulation)", m_aosusbinfoFound[0].osusbfind.szModelName,
              m_aosusbinfoFound[0].osusbfind.szDevicefilename, (unsigned)m_aosusbinfoFound[0].osusbfind.eosusbversion,
              m_aosusbinfoFound[0].osusbfind.szSerialNumber);
        m_aosusbinfoFound[0].lState = 2;
        memcpy(&m_osusbinfoSelected, &m_aosusbinfoFound[0], sizeof(OsUsbInfo));
        m_u32FoundCount = 1;
        OSLOG(4, "usbpnp>>> probe exit...");
        return OS_STS_SUCCESS;
    }
    if (OsUsbIsWia() && IsUsbList())
    {
        // The service writes "usb.list" when it starts; a minute is the bound.
        for (int i = 0; i < 60 && !OsFileExists(m_szListFile); i++)
        {
            OSLOG(1, "usbpnp>>> COsUsbProbeNewPnpList::Probe: waiting for the usb.list file to show up...");
            Pause(PauseMs());
        }
    }
    // The first attempt runs at once and the other nine wait first, so the default pause adds up
    // to nine seconds besides the reading. A list that loads but has no known "models" device is
    // retried like a failed read.
    for (int iAttempt = 0; iAttempt < 10; iAttempt++)
    {
        if (iAttempt)
        {
            Pause(PauseMs());
        }
        if (!LoadListFile(10000))
        {
            continue;
        }
        m_u32FoundCount = 0;
        memset(m_aosusbinfoFound, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
        // The entries are copied and the list is unlocked before the lookups, so this lock is not
        // held while FindDevice works on the registered list.
        std::vector<OsUsbFind> vecLoaded;
        for (OsUsbFind *p = m_posdevicelistLoaded->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = m_posdevicelistLoaded->LinkGetNext(p))
        {
            vecLoaded.push_back(*p);
        }
        m_posdevicelistLoaded->LinkUnlock();
        for (const OsUsbFind &f : vecLoaded)
        {
            if (m_u32FoundCount >= OS_USBPROBE_TABLESIZE || strcmp(f.szGroup, "models") != 0)
            {
                continue;
            }
            // Only the fact that something was found is kept, since the pointer is no longer
            // protected after the unlock. The unlock follows whether or not the device was found.
            const bool blKnown = m_posdevicelistRegistered->FindDevice(__func__, __FILE__, __LINE__, &f, false, false) != nullptr;
            m_posdevicelistRegistered->LinkUnlock();
            if (!blKnown)
            {
                continue;
            }
            // The first accepted device sets the serial number and its limits. Online later
            // filters a model's list by them, so that another unit of the same model is not taken
            // for this one.
            if (m_u32FoundCount == 0)
            {
                SetText(m_szSerialNumber, f.szSerialNumber);
                SetText(m_szMinimumSerialNumber, f.szMinimumSerialNumber);
                SetText(m_szMaximumSerialNumber, f.szMaximumSerialNumber);
            }
            OsUsbInfo *pinfo = &m_aosusbinfoFound[m_u32FoundCount++];
            memcpy(&pinfo->osusbfind, &f, sizeof(f));
            pinfo->lState = 2;
        }
        if (m_u32FoundCount && Select())
        {
            const OsUsbFind *s = &m_osusbinfoSelected.osusbfind;
            OSLOG(4, "usbpnp>>> probe: <%d:%x> <%s> <%04x:%04x> <%s> <%s> <%s> <%s>", (int)s->eosusbwire, (unsigned)s->eosusbversion, s->szModelName,
                  (unsigned)s->lVid, (unsigned)s->lPid, s->szDevicefilename, s->szSerialNumber, s->szLockPortIn, s->szLockPortOut);
            return OS_STS_SUCCESS;
        }
    }
    OSLOG(1, "usbpnp>>> failed to find a device in the 'models' group...");
    return OS_STS_NOTFOUND;
}

// Reads the list file again and looks for the device. For "usb.list" it searches for the first
// found entry and leaves the table alone. For a model's own list it builds the found table anew
// from the entries that pass the serial number tests, so pointers from GetNext then show other
// contents.
bool COsUsbProbeNewPnpList::Online(OsUsbFind *a_posusbfind)
{
    if (m_blSimulation)
    {
        return true;
    }
    if (!m_posdevicelistLoaded || !m_aosusbinfoFound)
    {
        return false;
    }
    // For "usb.list" up to ten passes are made, for another list just one. If each read ends with
    // OS_STS_FAILURE, the default setting gives nine pauses of 1000 ms and thirty of 500 ms, 24
    // seconds in all, and the caller waits that long.
    const int iPasses = IsUsbList() ? 10 : 1;
    bool blLoaded = false;
    for (int iPass = 0; iPass < iPasses && !blLoaded; iPass++)
    {
        if (iPass)
        {
            Pause(PauseMs());
        }
        for (int iRead = 0; iRead < 3 && !blLoaded; iRead++)
        {
            EOSSTS eossts = OS_STS_SUCCESS;
            char *pszText = ReadList(m_szListFile, 1000, &eossts);
            if (!pszText)
            {
                // Only OS_STS_FAILURE is worth another read in the same pass, up to three in all.
                // Any other status ends the pass, as does a text that was read but gave no usable
                // list.
                if (eossts != OS_STS_FAILURE)
                {
                    break;
                }
                Pause(PauseMs() / 2);
                continue;
            }
            blLoaded = m_posdevicelistLoaded->Load(false, pszText) == OS_STS_SUCCESS && !m_posdevicelistLoaded->LinkIsEmpty();
            OSMEMFREE(pszText);
            break;
        }
    }
    if (!blLoaded)
    {
        m_posdevicelistLoaded->LinkFreeAll();
        return false;
    }
    bool blOnline = false;
    if (IsUsbList())
    {
        blOnline = m_posdevicelistLoaded->FindDevice(__func__, __FILE__, __LINE__, &m_aosusbinfoFound[0].osusbfind, false, false) != nullptr;
        m_posdevicelistLoaded->LinkUnlock();
        // The caller receives the found entry even if the device is offline, so the return value
        // has to be checked, not the structure.
        if (a_posusbfind)
        {
            memcpy(a_posusbfind, &m_aosusbinfoFound[0].osusbfind, sizeof(OsUsbFind));
        }
    }
    else
    {
        // Saved before the table is cleared, so that the state kept beside the device data can be
        // carried over to the new entries.
        if (m_aosusbinfoPrevious)
        {
            memcpy(m_aosusbinfoPrevious, m_aosusbinfoFound, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
        }
        memset(m_aosusbinfoFound, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
        m_u32FoundCount = 0;
        const bool blSkipSerial = OsCfgStrToLong(CfgGet(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK)) != 0;
        for (OsUsbFind *p = m_posdevicelistLoaded->LinkGetFirst(__func__, __FILE__, __LINE__, true); p && m_u32FoundCount < OS_USBPROBE_TABLESIZE;
             p = m_posdevicelistLoaded->LinkGetNext(p))
        {
            // The serial number decides only if both sides have one; an empty one on either side
            // lets the entry pass. The configuration can switch the test off, but the limits below
            // still apply.
            if (!blSkipSerial && m_szSerialNumber[0] && p->szSerialNumber[0] && strcmp(m_szSerialNumber, p->szSerialNumber) != 0)
            {
                continue;
            }
            const uint64_t u64Serial = OsUsbProbeDecimal(p->szSerialNumber);
            // Each limit counts only if it is set, and both ends belong to the range. With limits
            // "100" and "200" the serial "0150" is 150 and passes, while "A5" reads as 0 and is
            // refused by the lower limit.
            if ((m_szMinimumSerialNumber[0] && u64Serial < OsUsbProbeDecimal(m_szMinimumSerialNumber)) ||
                (m_szMaximumSerialNumber[0] && u64Serial > OsUsbProbeDecimal(m_szMaximumSerialNumber)))
            {
                continue;
            }
            // blOnline is still false for the first accepted entry only, so that is the one the
            // caller gets, however many follow.
            if (!blOnline && a_posusbfind)
            {
                memcpy(a_posusbfind, p, sizeof(OsUsbFind));
            }
            OsUsbInfo *pinfo = &m_aosusbinfoFound[m_u32FoundCount];
            bool blLaid = false;
            for (uint32_t k = 0; m_aosusbinfoPrevious && k < OS_USBPROBE_TABLESIZE && m_aosusbinfoPrevious[k].osusbfind.eosusbwire; k++)
            {
                // The earlier entry of the same wire is taken over whole and then updated with the
                // new device data, which keeps fields such as lState. A wire not seen before
                // starts from the cleared entry with only its device data.
                if (m_aosusbinfoPrevious[k].osusbfind.eosusbwire == p->eosusbwire)
                {
                    memcpy(pinfo, &m_aosusbinfoPrevious[k], sizeof(OsUsbInfo));
                    OsUsbFindCopy(&pinfo->osusbfind, p);
                    blLaid = true;
                    break;
                }
            }
            if (!blLaid)
            {
                memcpy(&pinfo->osusbfind, p, sizeof(OsUsbFind));
            }
            m_u32FoundCount++;
            blOnline = true;
        }
        m_posdevicelistLoaded->LinkUnlock();
    }
    if (!blOnline)
    {
        m_posdevicelistLoaded->LinkFreeAll();
    }
    return blOnline;
}

// ---------------------------------------------------------------------------
// The device object's probe.

COsUsbProbe::COsUsbProbe(void *a_posusb, COsUsbPnpList *a_posusbpnplist, bool a_blNewPnpList)
    : m_posusbprobelegacy(nullptr), m_posusbprobepnplist(nullptr), m_posusbprobenewpnplist(nullptr), m_posfileMonitor(nullptr)
{
    // Chooses one of three probes, and the choice holds for the life of the object. If the scanner
    // service is neither forced nor running, the legacy probe is made and the rest is skipped. A
    // service that starts later is noticed only by a new object.
    const int32_t i32Service = OsUsbUseScannerService(false, nullptr);
    if (i32Service != OS_USBSERVICE_FORCED && i32Service != OS_USBSERVICE_RUNNING)
    {
        m_posusbprobelegacy = OsMemNew(COsUsbProbeLegacy, a_posusb, a_posusbpnplist);
        if (!m_posusbprobelegacy)
        {
            OSLOG(1, "usbpnp>>> OsMemNew failed...");
        }
        return;
    }
    char szProgram[OS_PATH_SIZE] = "";
    char szModule[OS_PATH_SIZE] = "";
    OsCfgGetAppPath(szProgram, sizeof(szProgram));
    OsCfgGetModuleFileName(OsCfgGetAppInstance(), szModule, sizeof(szModule), false);
    // Both paths are put in lower case because strstr minds case and the names sought below are
    // written in lower case.
    for (char *p = szProgram; *p; p++)
    {
        *p = (char)tolower((unsigned char)*p);
    }
    for (char *p = szModule; *p; p++)
    {
        *p = (char)tolower((unsigned char)*p);
    }
    char szLists[OS_PATH_SIZE];
    OsUsbListsFolder(szLists, sizeof(szLists), false);
    char szUsbList[OS_PATH_SIZE];
    SStrCpy(szUsbList, sizeof(szUsbList), szLists);
    OsFilePathAppend(szUsbList, sizeof(szUsbList), "usb.list");
    if (OsUsbIsWia() || ((strstr(szProgram, "vtscannerservice") || OsUsbQuilltstAsService() != 0) && strstr(szModule, "device.so")))
    {
        m_posusbprobenewpnplist = OsMemNew(COsUsbProbeNewPnpList, szUsbList);
    }
    else if (a_blNewPnpList)
    {
        char szModelList[OS_PATH_SIZE];
        SStrCpy(szModelList, sizeof(szModelList), szLists);
        char szName[OS_PATH_SIZE];
        SStrPrintf(szName, sizeof(szName), "%s.pnp.list", CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
        OsFilePathAppend(szModelList, sizeof(szModelList), szName);
        m_posusbprobenewpnplist = OsMemNew(COsUsbProbeNewPnpList, szModelList);
    }
    else
    {
        m_posusbprobepnplist = OsMemNew(COsUsbProbePnpList, a_posusb, a_posusbpnplist);
    }
    if (!m_posusbprobenewpnplist && !m_posusbprobepnplist)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
    }
}

COsUsbProbe::~COsUsbProbe()
{
    // The monitor is stopped before the probes are deleted, since its callback holds a pointer to
    // this object and calls Probe on it.
    if (m_posfileMonitor)
    {
        m_posfileMonitor->MonitorStop();
    }
    OsMemDelete(m_posusbprobelegacy);
    OsMemDelete(m_posusbprobepnplist);
    OsMemDelete(m_posusbprobenewpnplist);
    OsMemDelete(m_posfileMonitor);
}

// At most one of the three pointers is set, so the order of the tests doesn't matter. Null means
// that the probe could not be created, and callers must allow for it.
COsUsbProbeCommon *COsUsbProbe::Common()
{
    if (m_posusbprobelegacy)
    {
        return m_posusbprobelegacy;
    }
    if (m_posusbprobepnplist)
    {
        return m_posusbprobepnplist;
    }
    if (m_posusbprobenewpnplist)
    {
        return m_posusbprobenewpnplist;
    }
    OSLOG(1, "usbpnp>>> Not initialized...");
    return nullptr;
}

EOSSTS COsUsbProbe::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation)
{
    // The same mutex guards registering, probing, walking and Online, so the tables are not
    // rebuilt in the middle of a lookup. Probe takes it as well when the monitor callback calls
    // it.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_posusbprobelegacy)
    {
        return m_posusbprobelegacy->RegisterDevicesForProbe(a_szDeviceList, a_szSimulation);
    }
    if (m_posusbprobepnplist)
    {
        return m_posusbprobepnplist->RegisterDevicesForProbe(a_szDeviceList, a_szSimulation);
    }
    if (m_posusbprobenewpnplist)
    {
        return m_posusbprobenewpnplist->RegisterDevicesForProbe(a_szDeviceList, a_szSimulation);
    }
    OSLOG(1, "usbpnp>>> Not initialized...");
    return OS_STS_FAILURE;
}

EOSSTS COsUsbProbe::Probe()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_posusbprobelegacy)
    {
        return m_posusbprobelegacy->Probe();
    }
    if (m_posusbprobepnplist)
    {
        return m_posusbprobepnplist->Probe();
    }
    if (m_posusbprobenewpnplist)
    {
        return m_posusbprobenewpnplist->Probe();
    }
    OSLOG(1, "usbpnp>>> Not initialized...");
    return OS_STS_FAILURE;
}

bool COsUsbProbe::IsSimulating()
{
    COsUsbProbeCommon *p = Common();
    return p && p->IsSimulating();
}

OsUsbInfo *COsUsbProbe::GetFirst()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    if (!p)
    {
        return nullptr;
    }
    p->ResetWalk();
    OsUsbInfo *pinfo = p->GetNext();
    if (!m_posusbprobelegacy)
    {
        // Only under WIA, and not with the legacy probe, an empty walk is repeated: up to 599
        // times at 100 ms, just under a minute. The wait is fixed, so OsUsbProbeSetPause does not
        // shorten it, and m_mutex stays held meanwhile.
        for (int iTry = 1; !pinfo && OsUsbIsWia() && iTry < 600; iTry++)
        {
            OSLOG(4, "usbpnp>>> GetFirst didn't find a device...");
            Pause(100);
            p->ResetWalk();
            pinfo = p->GetNext();
        }
    }
    return pinfo;
}

OsUsbInfo *COsUsbProbe::GetNext()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    return p ? p->GetNext() : nullptr;
}

OsUsbInfo *COsUsbProbe::GetFirstRegistered()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    return p ? p->GetFirstRegistered() : nullptr;
}

OsUsbInfo *COsUsbProbe::GetNextRegistered()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    return p ? p->GetNextRegistered() : nullptr;
}

OsUsbInfo *COsUsbProbe::GetFirstFound()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    return p ? p->GetFirstFound() : nullptr;
}

OsUsbInfo *COsUsbProbe::GetNextFound()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    COsUsbProbeCommon *p = Common();
    return p ? p->GetNextFound() : nullptr;
}

bool COsUsbProbe::Online(OsUsbFind *a_posusbfind, COsFile *a_posfileMonitor)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_posusbprobelegacy)
    {
        return m_posusbprobelegacy->Online(a_posusbfind, a_posfileMonitor);
    }
    if (m_posusbprobepnplist)
    {
        return m_posusbprobepnplist->Online(a_posusbfind, a_posfileMonitor);
    }
    if (m_posusbprobenewpnplist)
    {
        // This probe gets no monitor, because it reads its own list file on each call.
        return m_posusbprobenewpnplist->Online(a_posusbfind);
    }
    OSLOG(1, "usbpnp>>> Not initialized...");
    return false;
}

// Only the pnp-list probe is run again; for the other two this does nothing. The outcome of that
// probe is not passed on, so success here does not mean that a device was found.
EOSSTS COsUsbProbe::Refresh()
{
    if (m_posusbprobepnplist)
    {
        Probe();
    }
    return OS_STS_SUCCESS;
}

// A static function, so the object comes from the context given when the monitor was started. The
// initial call reports no change and is passed over. A probe on a new pnp-list does nothing here,
// as its Online reads the file itself.
EOSSTS COsUsbProbe::MonitorCallback(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext);
    COsUsbProbe *posusbprobe = static_cast<COsUsbProbe *>(pvContext);
    if (!blInitial && posusbprobe && posusbprobe->m_posusbprobepnplist)
    {
        posusbprobe->Probe();
    }
    return OS_STS_SUCCESS;
}

bool COsUsbProbe::MonitorStart()
{
    // With the legacy probe there is no list to watch, and a monitor that already runs is kept.
    // Both count as success, so calling this again does no harm.
    if (m_posusbprobelegacy || m_posfileMonitor)
    {
        return true;
    }
    m_posfileMonitor = OsMemNew(COsFile);
    if (!m_posfileMonitor)
    {
        OSLOG(1, "OsMemNew failed...");
        return false;
    }
    char *pszConfig = OsUsbDeviceConfig(nullptr, false);
    const bool blNewPnpList = OsUsbUseNewPnpList(pszConfig);
    // The configuration text is needed for this one decision only and belongs to this function, so
    // it is released before either way of starting.
    if (pszConfig)
    {
        OSMEMFREE(pszConfig);
    }
    EOSSTS eossts;
    if (blNewPnpList)
    {
        char szFolder[OS_PATH_SIZE];
        OsUsbListsFolder(szFolder, sizeof(szFolder), true);
        char szPattern[OS_PATH_SIZE];
        SStrPrintf(szPattern, sizeof(szPattern), "%s.pnp.list", CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
        for (char *p = szPattern; *p; p++)
        {
            *p = (char)tolower((unsigned char)*p);
        }
        eossts = m_posfileMonitor->MonitorStartFolder("COsUsbProbe::MonitorStart:pnp.list", szFolder, szPattern, &COsUsbProbe::MonitorCallback, this);
    }
    else
    {
        char szFile[OS_PATH_SIZE];
        SStrCpy(szFile, sizeof(szFile), CfgGet(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
        OsFilePathAppend(szFile, sizeof(szFile), "pnp.list");
        eossts = m_posfileMonitor->MonitorStart("COsUsbProbe::MonitorStart:pnp.list", szFile, &COsUsbProbe::MonitorCallback, this);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "MonitorStart failed...");
        // The object is removed after a failed start, so that the test at the top does not take it
        // for a running monitor on the next call.
        OsMemDelete(m_posfileMonitor);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The lists watcher.

COsUsbNewPnpList::COsUsbNewPnpList(int32_t a_i32Value)
    : m_i32Value(a_i32Value), m_szListPath(), m_u16ListChecksum(0), m_szEventsPath(), m_u16EventsChecksum(0), m_bServiceGone(false), m_posfileMonitor(nullptr),
      m_posthread(nullptr), m_posdevicelistPrevious(nullptr), m_u16PollChecksum(0), m_pfnCallback(nullptr), m_pvContext(nullptr), m_u64ServiceProcessId(0)
{
    // Both paths are fixed here from the model directory name: the list of devices and the events
    // file beside it. FolderChanged and Poll use them unchanged, so a later change of that setting
    // has no effect on this object.
    char szLists[OS_PATH_SIZE];
    OsUsbListsFolder(szLists, sizeof(szLists), false);
    char szName[OS_PATH_SIZE];
    SStrPrintf(szName, sizeof(szName), "%s.pnp.list", CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
    SStrCpy(m_szListPath, sizeof(m_szListPath), szLists);
    OsFilePathAppend(m_szListPath, sizeof(m_szListPath), szName);
    SStrPrintf(szName, sizeof(szName), "%s.events", CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
    SStrCpy(m_szEventsPath, sizeof(m_szEventsPath), szLists);
    OsFilePathAppend(m_szEventsPath, sizeof(m_szEventsPath), szName);
}

COsUsbNewPnpList::~COsUsbNewPnpList()
{
    MonitorStop();
}

EOSSTS COsUsbNewPnpList::MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void *a_pvContext)
{
    if (m_posfileMonitor)
    {
        OSLOG(1, "usbpnp>>> pnp.list file monitor is already running...");
        return OS_STS_FAILURE;
    }
    // The callback and its context are stored before the monitor and the thread start, since
    // either may call back at once.
    m_pfnCallback = a_pfnCallback;
    m_pvContext = a_pvContext;
    m_posfileMonitor = OsMemNew(COsFile);
    if (!m_posfileMonitor)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    char szFolder[OS_PATH_SIZE];
    OsUsbListsFolder(szFolder, sizeof(szFolder), true);
    // No name pattern is given, because several files in the folder matter: the list, the events
    // and the service's own marker. FolderChanged sorts out by checksum what really changed.
    if (m_posfileMonitor->MonitorStartFolder("COsUsbPnpList::MonitorStart(*.pnp.list/*.events)", szFolder, nullptr, &COsUsbNewPnpList::FolderCallback, this) !=
        OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> MonitorStart failed...");
        // MonitorStop clears up whatever had been started so far, so after a failure the object
        // can be started again.
        MonitorStop();
        return OS_STS_FAILURE;
    }
    m_posthread = OsMemNew(COsThread);
    if (!m_posthread || m_posthread->Start("monitorvts", &COsUsbNewPnpList::ServiceThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Start failed...");
        MonitorStop();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// The thread and the monitor both work with this object, so they are stopped before anything they
// use goes away. Each part is tested first, so this also serves a start that got only halfway, and
// the destructor after an explicit stop.
void COsUsbNewPnpList::MonitorStop()
{
    if (m_posthread)
    {
        m_posthread->Stop(0, 70000);
        OsMemDelete(m_posthread);
    }
    if (m_posfileMonitor)
    {
        m_posfileMonitor->MonitorStop();
        OsMemDelete(m_posfileMonitor);
    }
    OsMemDelete(m_posdevicelistPrevious);
}

EOSSTS COsUsbNewPnpList::FolderCallback(COsFile *a_posfile)
{
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvContext);
    if (pvContext)
    {
        static_cast<COsUsbNewPnpList *>(pvContext)->FolderChanged();
    }
    return OS_STS_SUCCESS;
}

// The service shows that it is alive by keeping the file "online" locked. A busy or sharing
// status, from the open or from the trial lock, therefore means yes. If the lock could be taken,
// nobody holds it, and closing the file gives it up again.
bool COsUsbNewPnpList::ServiceOnline()
{
    char szOnline[OS_PATH_SIZE];
    OsUsbListsFolder(szOnline, sizeof(szOnline), false);
    OsFilePathAppend(szOnline, sizeof(szOnline), "online");
    // A "no" is believed only after four tries with three half pauses between them, 1.5 seconds by
    // default, while one "yes" is enough. This bridges the moment in which the service is just
    // taking its lock.
    for (int iTry = 0; iTry < 4; iTry++)
    {
        if (iTry)
        {
            Pause(PauseMs() / 2);
        }
        COsFile osfile;
        const EOSSTS eossts = osfile.Open(szOnline, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
        if (eossts == OS_STS_BUSY || eossts == OS_STS_FILE_SHARING)
        {
            return true;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            const EOSSTS eosstsLock = osfile.TryLock(0, 1);
            osfile.Close();
            if (eosstsLock == OS_STS_BUSY || eosstsLock == OS_STS_FILE_SHARING)
            {
                return true;
            }
        }
    }
    return false;
}

// Called for changes in the lists folder; compares checksums and calls the client only for real
// differences. A null text tells the client that the list changed, any other text is the content
// of the events file. A service that is gone is reported through the same null call.
void COsUsbNewPnpList::FolderChanged()
{
    if (ServiceOnline() && IsVtScannerServiceRunning(nullptr))
    {
        m_bServiceGone.store(false);
        uint16_t u16Checksum = 0;
        if (OsFileExists(m_szListPath))
        {
            EOSSTS eossts = OS_STS_SUCCESS;
            char *pszText = ReadList(m_szListPath, 10000, &eossts);
            u16Checksum = ChecksumOf(pszText, true);
            if (pszText)
            {
                OSMEMFREE(pszText);
            }
        }
        // A list that vanished has the checksum 0, so its disappearance is reported here as well,
        // if one had been known before.
        if (u16Checksum != m_u16ListChecksum.load() && m_pfnCallback)
        {
            m_pfnCallback(m_pvContext, nullptr);
        }
        m_u16ListChecksum.store(u16Checksum);
        // Without a list there is no device the events could belong to, so the events file is not
        // looked at.
        if (u16Checksum == 0)
        {
            return;
        }
        uint16_t u16Events = 0;
        if (OsFileExists(m_szEventsPath))
        {
            EOSSTS eossts = OS_STS_SUCCESS;
            char *pszText = ReadList(m_szEventsPath, 10000, &eossts);
            const uint16_t u16Previous = m_u16EventsChecksum.load();
            if (pszText)
            {
                u16Events = ChecksumOf(pszText, false);
                OSLOG(4, "event>>> event=<%s> (curr=%d/prev=%d)", pszText, (int)u16Events, (int)u16Previous);
                // The same text is reported once only. If the events file goes away, the stored
                // checksum falls to 0, and the same text is then reported again when it returns.
                if (u16Events != 0 && u16Events != u16Previous && m_pfnCallback)
                {
                    // The text is freed right after the call, so a client that needs it longer has
                    // to copy it.
                    m_pfnCallback(m_pvContext, pszText);
                }
                OSMEMFREE(pszText);
            }
            else
            {
                OSLOG(4, "event>>> OsFileReadFile failed <%s> %d (curr=%d/prev=%d)", m_szEventsPath, (int)eossts, 0, (int)u16Previous);
            }
        }
        m_u16EventsChecksum.store(u16Events);
        return;
    }
    // The marker goes before the process and its lists: from here on the
    // client's Poll sees no device.
    m_bServiceGone.store(true);
    // A checksum other than 0 means that the client knows of a list. Setting it to 0 before the
    // call makes sure the loss is reported once, however many folder changes follow.
    if (m_u16ListChecksum.load() != 0)
    {
        m_u16ListChecksum.store(0);
        if (m_pfnCallback)
        {
            m_pfnCallback(m_pvContext, nullptr);
        }
    }
}

// Covers a service that ended without touching the folder, in which case FolderChanged is not
// called. The marker is set before the callback, so a client that calls Poll from there already
// sees no device.
uint32_t COsUsbNewPnpList::ServiceThread(COsThread *a_posthread)
{
    COsUsbNewPnpList *p = static_cast<COsUsbNewPnpList *>(a_posthread->GetArg());
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(PauseMs(), __FILE__, __LINE__);
        // The state is read again after the wait, so a stop that arrived meanwhile ends the thread
        // without another callback.
        if (a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            break;
        }
        if (p->m_u16ListChecksum.load() != 0 && !IsVtScannerServiceRunning(nullptr))
        {
            p->m_bServiceGone.store(true);
            p->m_u16ListChecksum.store(0);
            if (p->m_pfnCallback)
            {
                p->m_pfnCallback(p->m_pvContext, nullptr);
            }
        }
    }
    return 0;
}

// Compares the list file with the one of the previous call and answers what changed, as a list
// with entries marked added or removed. The caller owns that list. Null means that nothing changed
// or that no comparison was possible.
COsDeviceList *COsUsbNewPnpList::Poll()
{
    uint64_t u64Pid = 0;
    // The marker outweighs the process check: a service that is still shutting down counts as
    // gone. The process id is recorded either way.
    const bool blRunning = IsVtScannerServiceRunning(&u64Pid) && !m_bServiceGone.load();
    m_u64ServiceProcessId = u64Pid;
    char *pszText = nullptr;
    if (blRunning)
    {
        EOSSTS eossts = OS_STS_SUCCESS;
        pszText = ReadList(m_szListPath, 5000, &eossts);
        // With no earlier list, a failed read leaves nothing to compare. With one, the work goes
        // on with an empty text.
        if (!pszText && !m_posdevicelistPrevious)
        {
            return nullptr;
        }
    }
    const uint16_t u16Checksum = ChecksumOf(pszText ? pszText : "", true);
    // Equal checksums spare the loading and comparing. The value 0 never counts as unchanged, so
    // the way to reporting a removal stays open.
    if (u16Checksum != 0 && u16Checksum == m_u16PollChecksum)
    {
        if (pszText)
        {
            OSMEMFREE(pszText);
        }
        return nullptr;
    }
    m_u16PollChecksum = u16Checksum;
    COsDeviceList *posdevicelistCurrent = OsMemNew(COsDeviceList);
    if (!posdevicelistCurrent || posdevicelistCurrent->Load(false, pszText ? pszText : "") != OS_STS_SUCCESS)
    {
        OsMemDelete(posdevicelistCurrent);
        if (pszText)
        {
            OSMEMFREE(pszText);
        }
        return nullptr;
    }
    if (pszText)
    {
        OSMEMFREE(pszText);
    }
    if (posdevicelistCurrent->LinkIsEmpty())
    {
        // The tests below treat a null pointer as "no devices", so they depend on OsMemDelete
        // clearing the variable it is given.
        OsMemDelete(posdevicelistCurrent);
    }
    if (!m_posdevicelistPrevious && !posdevicelistCurrent)
    {
        return nullptr;
    }
    COsDeviceList *posdevicelistResult = OsMemNew(COsDeviceList);
    if (!posdevicelistResult)
    {
        OsMemDelete(posdevicelistCurrent);
        return nullptr;
    }
    // Copies the first entry so that it can be used after the unlock. Only this entry of each list
    // is compared and reported; others in the file play no part.
    auto First = [](COsDeviceList *a_posdevicelist, OsUsbFind *a_posusbfind) {
        OsUsbFind *p = a_posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true);
        if (p)
        {
            memcpy(a_posusbfind, p, sizeof(OsUsbFind));
        }
        a_posdevicelist->LinkUnlock();
        return p != nullptr;
    };
    OsUsbFind previous, current;
    memset(&previous, 0, sizeof(previous));
    memset(&current, 0, sizeof(current));
    // Everything is gone: the earlier list itself, with its first entry marked removed, becomes
    // the answer. The member is set to null because the list now belongs to the caller, and the
    // next call must not report the removal again.
    if (m_posdevicelistPrevious && !posdevicelistCurrent)
    {
        OsMemDelete(posdevicelistResult);
        OsUsbFind *p = m_posdevicelistPrevious->LinkGetFirst(__func__, __FILE__, __LINE__, true);
        if (p)
        {
            p->eosusbpnp = OS_USBPNP_REMOVED;
        }
        m_posdevicelistPrevious->LinkUnlock();
        COsDeviceList *posdevicelist = m_posdevicelistPrevious;
        m_posdevicelistPrevious = nullptr;
        return posdevicelist;
    }
    // The first list seen is reported as added. The loaded list is kept for the next comparison,
    // and the caller gets a separate one with a copy of the entry.
    if (!m_posdevicelistPrevious)
    {
        First(posdevicelistCurrent, &current);
        current.eosusbpnp = OS_USBPNP_ADDED;
        posdevicelistResult->LinkCreate(&current);
        m_posdevicelistPrevious = posdevicelistCurrent;
        return posdevicelistResult;
    }
    // Both entries must be copied before the earlier list is deleted in the next step.
    First(m_posdevicelistPrevious, &previous);
    First(posdevicelistCurrent, &current);
    OsMemDelete(m_posdevicelistPrevious);
    m_posdevicelistPrevious = posdevicelistCurrent;
    // Compares all bytes, so a changed address alone counts as a change. It has to come before the
    // pnp states are set, because with "removed" on one side and "added" on the other the two
    // would always differ.
    if (!memcmp(&previous, &current, sizeof(OsUsbFind)))
    {
        OsMemDelete(posdevicelistResult);
        return nullptr;
    }
    // A changed device is reported as two entries, the old one as removed and the new one as
    // added, even if it is the same scanner with different data.
    previous.eosusbpnp = OS_USBPNP_REMOVED;
    current.eosusbpnp = OS_USBPNP_ADDED;
    posdevicelistResult->LinkCreate(&previous);
    posdevicelistResult->LinkCreate(&current);
    return posdevicelistResult;
}
