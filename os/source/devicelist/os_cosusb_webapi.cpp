// The scanner's status JSON into a status record, device records and a
// devicelist document (COsWebApi); the channel's configuration read that keeps
// the ".inquiry" and ".filter" files current; filter priming; the PC
// identifier's path.
#include "os_cosusb_http_impl.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmem_encode.h"
#include "os_cosservices.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_service.h"

namespace
{
// One row ties a JSON key to a field of OsWebApiStatus by offset and size. ParseSystemStatus
// writes through the offset as raw bytes: the kinds 'd' and 'x' store four bytes whatever
// sizetSize says, so such a field must be a 32-bit integer. For text the size is the limit,
// terminator included.
struct StatusKey
{
    const char *szKey;
    bool blShort; // also read below "Status."
    char chKind;  // 'd' decimal, 'x' hexadecimal, 's' text
    size_t sizetOffset;
    size_t sizetSize;
};

// Offset and size come from the same field name, so they can't disagree. A text field must be an
// array inside the record, as sizeof of a pointer would give the wrong limit.
#define OS_WEBAPI_KEY(key, s, kind, field) {key, s, kind, offsetof(OsWebApiStatus, field), sizeof(OsWebApiStatus::field)}
// The keys have to match those InquiryText writes, since the ".inquiry" file is read back through
// this table. A key added here alone would be read from the scanner but lost from the file.
const StatusKey s_astatuskey[] = {
    OS_WEBAPI_KEY("USB_HOST_CONNECTED", false, 'd', iUsbHostConnected),
    OS_WEBAPI_KEY("ETH0_CARRIER_DETECTED", false, 'd', iEth0CarrierDetected),
    OS_WEBAPI_KEY("ETH0_IP_ADDRESS", false, 's', szEth0IpAddress),
    OS_WEBAPI_KEY("WIFI_IP_ADDRESS", false, 's', szWifiIpAddress),
    OS_WEBAPI_KEY("ETH0_NETMASK", false, 's', szEth0Netmask),
    OS_WEBAPI_KEY("WIFI_NETMASK", false, 's', szWifiNetmask),
    OS_WEBAPI_KEY("ETH0_MAC_ADDRESS", false, 's', szEth0MacAddress),
    OS_WEBAPI_KEY("WIFI_MAC_ADDRESS", false, 's', szWifiMacAddress),
    OS_WEBAPI_KEY("WIFI_SIGNAL_STRENGTH", false, 'd', iWifiSignalStrength),
    OS_WEBAPI_KEY("WIFI_LINK_QUALITY", false, 'd', iWifiLinkQuality),
    OS_WEBAPI_KEY("WIFI_BITRATE", false, 's', szWifiBitrate),
    OS_WEBAPI_KEY("WIFI_ESSID", false, 's', szWifiEssid),
    OS_WEBAPI_KEY("LOW_POWER_MODE", false, 'd', iLowPowerMode),
    OS_WEBAPI_KEY("FLATBED_CONNECTED", false, 'd', iFlatbedConnected),
    OS_WEBAPI_KEY("SW_UPDATE_STATUS", false, 's', szSwUpdateStatus),
    OS_WEBAPI_KEY("WIFI_MODE", false, 's', szWifiMode),
    OS_WEBAPI_KEY("ETH0_IP_MODE", false, 's', szEth0IpMode),
    OS_WEBAPI_KEY("WIFI_STA_IP_MODE", false, 's', szWifiStaIpMode),
    OS_WEBAPI_KEY("UserMode", false, 's', szUserMode),
    OS_WEBAPI_KEY("HCC_ENABLE_SSL", false, 's', szHccEnableSsl),
    OS_WEBAPI_KEY("Vid", true, 'x', lVid),
    OS_WEBAPI_KEY("Pid", true, 'x', lPid),
    OS_WEBAPI_KEY("Mfg", true, 's', szMfg),
    OS_WEBAPI_KEY("Mdl", true, 's', szMdl),
    OS_WEBAPI_KEY("DisplayName", true, 's', szDisplayName),
    OS_WEBAPI_KEY("HostName", true, 's', szHostName),
    OS_WEBAPI_KEY("SerialNum", true, 's', szSerialNum),
    OS_WEBAPI_KEY("PlatformVersion", true, 's', szPlatformVersion),
    OS_WEBAPI_KEY("OCPGraphicFormat", false, 's', szOcpGraphicFormat),
    OS_WEBAPI_KEY("OCPGraphicWidth", false, 's', szOcpGraphicWidth),
    OS_WEBAPI_KEY("OCPGraphicHeight", false, 's', szOcpGraphicHeight),
};
#undef OS_WEBAPI_KEY

// A JSON string's escapes undone in place (\uXXXX as UTF-8).
void JsonUnescape(char *a_sz)
{
    char *pOut = a_sz;
    for (const char *p = a_sz; *p; p++)
    {
        // A backslash that ends the text has nothing to escape and is copied as it is, so p is not
        // moved past the terminator.
        if (*p != '\\' || !p[1])
        {
            *pOut++ = *p;
            continue;
        }
        // From here p stands on the letter after the backslash. Quote, slash and backslash reach
        // the default case and stand for themselves.
        const char ch = *++p;
        switch (ch)
        {
        case 'n': *pOut++ = '\n'; break;
        case 't': *pOut++ = '\t'; break;
        case 'r': *pOut++ = '\r'; break;
        case 'b': *pOut++ = '\b'; break;
        case 'f': *pOut++ = '\f'; break;
        case 'u':
        {
            unsigned u = 0;
            int i = 0;
            // The terminator is not a hex digit, so the loop stops there and does not read past a
            // text cut short.
            for (; i < 4 && isxdigit((unsigned char)p[1 + i]); i++)
                u = u * 16 + (unsigned)(isdigit((unsigned char)p[1 + i]) ? p[1 + i] - '0' : (tolower((unsigned char)p[1 + i]) - 'a' + 10));
            if (i < 4 || u == 0)
            {
                *pOut++ = 'u';
                break;
            }
            p += 4;
            if (u < 0x80)
                *pOut++ = (char)u;
            else if (u < 0x800)
            {
                *pOut++ = (char)(0xC0 | (u >> 6));
                *pOut++ = (char)(0x80 | (u & 0x3F));
            }
            else
            {
                *pOut++ = (char)(0xE0 | (u >> 12));
                *pOut++ = (char)(0x80 | ((u >> 6) & 0x3F));
                *pOut++ = (char)(0x80 | (u & 0x3F));
            }
            break;
        }
        default: *pOut++ = ch; break;
        }
    }
    *pOut = 0;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern can't
// loop. A match formed by the inserted text and what follows it is left for ReplaceUntilGone. The
// pattern must not be empty.
void Replace(std::string &a_str, const std::string &a_strFrom, const std::string &a_strTo)
{
    for (size_t pos = a_str.find(a_strFrom); pos != std::string::npos; pos = a_str.find(a_strFrom, pos + a_strTo.size()))
        a_str.replace(pos, a_strFrom.size(), a_strTo);
}

// Repeats whole passes until no match is left: four line feeds with "\n\n" to "\n" become two in
// the first pass and one in the second. The replacement must not contain the pattern, or this
// would not end.
void ReplaceUntilGone(std::string &a_str, const std::string &a_strFrom, const std::string &a_strTo)
{
    while (a_str.find(a_strFrom) != std::string::npos)
        Replace(a_str, a_strFrom, a_strTo);
}

// The text of every <tag> element emptied (CDATA or plain).
void EmptyElement(std::string &a_str, const char *a_szTag)
{
    const std::string strOpen = std::string("<") + a_szTag + ">", strClose = std::string("</") + a_szTag + ">";
    // An opening tag with attributes does not match. The tags themselves stay, so callers can then
    // remove or refill the "<tag></tag>" form; an element without a closing tag ends the scan.
    for (size_t pos = a_str.find(strOpen); pos != std::string::npos; pos = a_str.find(strOpen, pos + 1))
    {
        const size_t posClose = a_str.find(strClose, pos);
        if (posClose == std::string::npos)
            break;
        a_str.erase(pos + strOpen.size(), posClose - pos - strOpen.size());
    }
}

// Works only on an element that stands alone on its line behind exactly three tabs and ends in CR
// LF. The element is compared whole, so one that holds a value stays when the empty form is
// passed.
void RemoveLine(std::string &a_str, const std::string &a_strElement) { Replace(a_str, "\t\t\t" + a_strElement + "\r\n", ""); }

// Emptying first reduces plain and CDATA values to one form that a single replacement can match.
// An element that is absent is not added, and the value goes in unescaped.
void SetElement(std::string &a_str, const char *a_szTag, const char *a_szValue)
{
    EmptyElement(a_str, a_szTag);
    Replace(a_str, std::string("<") + a_szTag + "></" + a_szTag + ">", std::string("<") + a_szTag + ">" + a_szValue + "</" + a_szTag + ">");
}

// Completes a record from the known devices.
void Complete(OsUsbFind *a_posusbfind, COsDeviceList *a_posdevicelist)
{
    // Without a list the record simply keeps what the caller put into it.
    if (!a_posdevicelist)
        return;
    // The record found belongs to the list, so it is copied before LinkUnlock. The unlock is due
    // whether or not a device was found.
    OsUsbFind *posusbfind = a_posdevicelist->FindDevice(__func__, __FILE__, __LINE__, a_posusbfind, false, false);
    if (posusbfind)
        OsUsbFindCopy(a_posusbfind, posusbfind);
    a_posdevicelist->LinkUnlock();
}

// The filter change test's form of a document.
std::string Normalised(const char *a_sz, bool a_blSimdefault, bool a_blLower)
{
    // A null text counts as empty. Lower case comes first because the patterns applied to the
    // result, here and in GetApiConfigSettings, are in lower case. Whitespace is dropped before
    // the simdefault elements are sought, so one spread over several lines is still matched;
    // spaces inside values go as well.
    std::string str = a_sz ? a_sz : "";
    if (a_blLower)
        for (char &ch : str)
            ch = (char)tolower((unsigned char)ch);
    std::string strOut;
    for (char ch : str)
        if (ch != '\t' && ch != ' ' && ch != '\r' && ch != '\n')
            strOut += ch;
    Replace(strOut, "<![CDATA[", "");
    Replace(strOut, "]]>", "");
    if (a_blSimdefault)
    {
        Replace(strOut, "<simdefault>true</simdefault>", "");
        Replace(strOut, "<simdefault>false</simdefault>", "");
    }
    return strOut;
}
} // namespace

// ---------------------------------------------------------------------------
// COsWebApi

bool COsWebApi::ParseSystemStatus(const char *a_szJson, OsWebApiStatus *a_poswebapistatus, bool a_blClear)
{
    // Empty or null text is a success and leaves the record as it was, even with a_blClear set.
    // GetApiConfigSettings relies on this when the status request brought no body.
    if (!a_szJson || !a_szJson[0])
        return true;
    if (a_blClear)
        memset(a_poswebapistatus, 0, sizeof(*a_poswebapistatus));
    COsJson *posjson = OsMemNew(COsJson);
    if (!posjson)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return false;
    }
    if (!posjson->Load(a_szJson))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", a_szJson);
        OsMemDelete(posjson);
        return false;
    }
    // The full document has its keys below "SystemStatus" and the whole table is read from there.
    // Otherwise only the rows marked blShort are looked up below "Status", so the vendor is
    // "SystemStatus.Vid" in one form and "Status.Vid" in the other.
    const bool blSystem = strstr(a_szJson, "SystemStatus") != nullptr;
    for (const StatusKey &key : s_astatuskey)
    {
        if (!blSystem && !key.blShort)
            continue;
        char szPath[64], szValue[512] = {0};
        SStrPrintf(szPath, sizeof(szPath), "%s.%s", blSystem ? "SystemStatus" : "Status", key.szKey);
        // A key that is absent leaves its field alone: zero after a clear, or the value of the
        // earlier document when a second one is read on top.
        if (!posjson->Get(szPath, szValue, sizeof(szValue)))
            continue;
        uint8_t *pu8 = (uint8_t *)a_poswebapistatus + key.sizetOffset;
        if (key.chKind == 'd')
        {
            const int32_t i = (int32_t)strtol(szValue, nullptr, 10);
            memcpy(pu8, &i, sizeof(i));
        }
        else if (key.chKind == 'x')
        {
            // Base 16 takes the text with or without the 0x prefix: "0x1D6B" and "1D6B" both give
            // 7531. Text that is no number gives 0.
            const uint32_t u = (uint32_t)strtoul(szValue, nullptr, 16);
            memcpy(pu8, &u, sizeof(u));
        }
        else
        {
            // The reader gives a string's escapes as written: undone here, so
            // that a value written back escaped (".inquiry") reads the same.
            JsonUnescape(szValue);
            char szDecoded[512] = {0};
            uint32_t u32Count = 0;
            OsMemPercentDecode(szDecoded, sizeof(szDecoded), &u32Count, szValue, (uint32_t)strlen(szValue));
            // The count is capped at the last index so that the terminator stays inside the
            // buffer.
            szDecoded[u32Count < sizeof(szDecoded) ? u32Count : sizeof(szDecoded) - 1] = 0;
            // Equal length is refused as well, since the terminator needs a byte: a field of 16
            // takes 15 characters. A text that doesn't fit is logged and skipped rather than cut,
            // so no half address or name gets into the record.
            if (strlen(szDecoded) >= key.sizetSize)
                OSLOG(OS_LOG_ERROR, "destination is too small...%d %d", (int)key.sizetSize, (int)strlen(szDecoded));
            else
                memcpy(pu8, szDecoded, strlen(szDecoded) + 1);
        }
    }
    OsMemDelete(posjson);
    return true;
}

// Gives an array of OS_WEBAPI_FINDCOUNT records indexed by wire kind, which the caller frees with
// OSMEMFREEIF, or null when memory runs out. Slots without data stay as allocated, and both this
// method and CreateDeviceList read them, so the memory has to come zeroed.
OsUsbFind *COsWebApi::BuildOsUsbFindArray(const OsWebApiStatus *s, COsDeviceList *a_posdevicelistKnown, const char *a_szStatic)
{
    OsUsbFind *a = (OsUsbFind *)OSMEMALLOC(sizeof(OsUsbFind) * OS_WEBAPI_FINDCOUNT, "COsWebApi::BuildOsUsbFindArray");
    if (!a)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> iUsbHostConnected is <%d>", s->iUsbHostConnected);
    // The USB record is made whether or not the scanner reports a connected host. It starts with
    // vendor, product and wire kind alone, and Complete adds what the known devices hold.
    OsUsbFind *pusb = &a[OS_USBWIRE_USB];
    pusb->lVid = (int32_t)s->lVid;
    pusb->lPid = (int32_t)s->lPid;
    pusb->eosusbwire = OS_USBWIRE_USB;
    pusb->bListed = 1;
    Complete(pusb, a_posdevicelistKnown);
    const int32_t i32Tls = OsCfgGetTlsSecurityLevel();
    // Fills what the Ethernet and WiFi records have in common. The mDNS name is built on the host
    // name: "scan1" gives "scan1._scanner._tcp.local".
    auto Network = [&](OsUsbFind *r, EOSUSBWIRE a_eosusbwire) {
        r->lVid = (int32_t)s->lVid;
        r->lPid = (int32_t)s->lPid;
        r->eosusbwire = a_eosusbwire;
        r->bListed = 1;
        SStrPrintf(r->szMdnsName, sizeof(r->szMdnsName), "%s._scanner._tcp.local", s->szHostName);
        SStrCpy(r->szHostname, sizeof(r->szHostname), s->szHostName);
        SStrCpy(r->szSerialNumber, sizeof(r->szSerialNumber), s->szSerialNum);
        SStrCpy(r->szNetSerialNumber, sizeof(r->szNetSerialNumber), s->szSerialNum);
    };
    auto Lookup = [&](OsUsbFind *r, int32_t a_i32Kind, const char *a_szAddress) {
        // The maker's own two models answer without TLS below level 2.
        if (s->lVid == 0x1d6b && (s->lPid == 0x0a02 || s->lPid == 0x0a03) && i32Tls < 2)
            r->eosusbtls = OS_USBTLS_OFF;
        // The TLS choice must be settled before the query, which takes it as an argument. A
        // successful query clears the need for mDNS; a failed one leaves the choice the caller
        // made from the IP mode.
        const EOSSOCKETTLS eossockettls = r->eosusbtls == OS_USBTLS_OFF ? EOSSOCKETTLS_NONE : EOSSOCKETTLS_TRY;
        if (OsDnsQueryAdapterSuffixes(s->szHostName, a_i32Kind, a_szAddress, r->szIpDns, sizeof(r->szIpDns), eossockettls) == OS_STS_SUCCESS)
            r->eosusbmdnsneeded = OS_USBMDNSNEEDED_FALSE;
        return true;
    };
    // Without a host name neither network record is filled. Their vendor and product then stay
    // zero, which also rules out the static record further down.
    if (s->szHostName[0])
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> iEth0CarrierDetected is <%d>", s->iEth0CarrierDetected);
        OsUsbFind *pether = &a[OS_USBWIRE_ETHER];
        Network(pether, OS_USBWIRE_ETHER);
        // OFF and STATIC do without mDNS; any other mode, an empty one included, asks for it. This
        // is set before Lookup because a successful query may still turn it off.
        pether->eosusbmdnsneeded =
            strcasecmp(s->szEth0IpMode, "OFF") == 0 || strcasecmp(s->szEth0IpMode, "STATIC") == 0 ? OS_USBMDNSNEEDED_FALSE : OS_USBMDNSNEEDED_TRUE;
        if (s->szEth0IpAddress[0])
        {
            Lookup(pether, 2, s->szEth0IpAddress);
            Complete(pether, a_posdevicelistKnown);
        }
        OSLOG(OS_LOG_INFO, "usbpnp>>> szWifiMode is <%s>", s->szWifiMode);
        OsUsbFind *pwifi = &a[OS_USBWIRE_WIFI];
        Network(pwifi, OS_USBWIRE_WIFI);
        // A reported mode decides by itself. When the scanner sent none, blEssid decides instead:
        // there must be a network name, and the address must not be one of the three listed.
        const bool blMode = s->szWifiMode[0] && strcasecmp(s->szWifiMode, "OFF") != 0 && strcasecmp(s->szWifiMode, "AP") != 0 &&
                            strcasecmp(s->szWifiMode, "STATIC") != 0;
        const bool blEssid = !s->szWifiMode[0] && s->szWifiEssid[0] && strcmp(s->szWifiIpAddress, "10.0.0.1") != 0 &&
                             strcmp(s->szWifiIpAddress, "172.16.0.1") != 0 && strcmp(s->szWifiIpAddress, "192.168.0.1") != 0;
        pwifi->eosusbmdnsneeded = blMode || blEssid ? OS_USBMDNSNEEDED_TRUE : OS_USBMDNSNEEDED_FALSE;
        if (s->szWifiIpAddress[0])
        {
            Lookup(pwifi, 4, s->szWifiIpAddress);
            Complete(pwifi, a_posdevicelistKnown);
        }
    }
    const OsUsbFind *pchosen = nullptr;
    bool blWifi = false;
    // Ethernet goes before WiFi when both have an address. The vendor and product tests make sure
    // that the record was really filled above; if neither qualifies, the array goes back without a
    // static record.
    if (s->szEth0IpAddress[0] && a[OS_USBWIRE_ETHER].lVid && a[OS_USBWIRE_ETHER].lPid)
        pchosen = &a[OS_USBWIRE_ETHER];
    else if (s->szWifiIpAddress[0] && a[OS_USBWIRE_WIFI].lVid && a[OS_USBWIRE_WIFI].lPid)
    {
        pchosen = &a[OS_USBWIRE_WIFI];
        blWifi = true;
    }
    if (!pchosen)
        return a;
    // The static record begins as a copy of the chosen one. The wire kind has to be set after the
    // copy, which would otherwise bring back Ethernet or WiFi.
    OsUsbFind *pstatic = &a[OS_USBPIPE_STATICIP];
    *pstatic = *pchosen;
    pstatic->eosusbwire = OS_USBPIPE_STATICIP;
    pstatic->bListed = 1;
    if (a_szStatic && a_szStatic[0])
        SStrCpy(pstatic->szIpDns, sizeof(pstatic->szIpDns), a_szStatic);
    // A name is sought again only where szIpDns merely repeats the IPv4 address.
    if (pstatic->szIpv4[0] && strcmp(pstatic->szIpDns, pstatic->szIpv4) == 0)
    {
        // Lookup returns true in each case, so an empty szIpDns is what shows that no name came
        // back; the static text is then put in.
        if (!Lookup(pstatic, blWifi ? 4 : 2, pstatic->szIpv4) || !pstatic->szIpDns[0])
            SStrCpy(pstatic->szIpDns, sizeof(pstatic->szIpDns), a_szStatic ? a_szStatic : "");
    }
    // Set again so that the search below runs with the host name the scanner reported, whatever
    // Complete left in the copied record.
    SStrCpy(pstatic->szHostname, sizeof(pstatic->szHostname), s->szHostName);
    if (a_posdevicelistKnown)
    {
        OsUsbFind *posusbfind = a_posdevicelistKnown->FindDevice(__func__, __FILE__, __LINE__, pstatic, false, false);
        if (posusbfind)
        {
            OSLOG(OS_LOG_INFO, blWifi ? "usbpnp>>> going with static wifi..." : "usbpnp>>> going with static ether...");
            OsUsbFindCopy(pstatic, posusbfind);
        }
        a_posdevicelistKnown->LinkUnlock();
    }
    return a;
}

// Turns the records into one document, which the caller frees with OSMEMFREEIF; null means that
// memory ran out. Each device is first rendered into the 4096-byte fragment, then edited as text,
// because what is dropped or filled in depends on the scanner's status and not on the record
// alone.
char *COsWebApi::CreateDeviceList(const OsWebApiStatus *s, const OsUsbFind *a_aosusbfind, COsDeviceList *a_posdevicelistKnown)
{
    char *pszDocument = (char *)OSMEMALLOC(OS_DEVICELIST_DOCUMENTSIZE, "COsWebApi::CreateDeviceList");
    char *pszFragment = (char *)OSMEMALLOC(4096, "COsWebApi::CreateDeviceList");
    if (!pszDocument || !pszFragment)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        OSMEMFREEIF(pszDocument);
        OSMEMFREEIF(pszFragment);
        return nullptr;
    }
    std::string strDocument = "<devicelist>\r\n\t";
    // The opening text already ends in a tab, so the first device needs none; later ones get
    // theirs when the text before them ended in a line feed. A tab left over before the closing
    // tag is removed at the end.
    auto Append = [&](const std::string &a_strFragment) {
        if (!strDocument.empty() && strDocument.back() == '\n')
            strDocument += '\t';
        strDocument += a_strFragment;
    };
    // USB: the known USB devices of the same folder.
    for (int i = 0; i < OS_WEBAPI_FINDCOUNT && a_posdevicelistKnown; i++)
    {
        // The USB record of the array serves as a key only: what gets written are the known USB
        // devices with the same folder, which may be several or none. The break after the first
        // USB slot keeps them from being written twice.
        if (a_aosusbfind[i].eosusbwire != OS_USBWIRE_USB)
            continue;
        for (OsUsbFind *q = a_posdevicelistKnown->LinkGetFirst(__func__, __FILE__, __LINE__, true); q; q = a_posdevicelistKnown->LinkGetNext(q))
        {
            if (q->eosusbwire != OS_USBWIRE_USB || strcmp(q->szFolder, a_aosusbfind[i].szFolder) != 0)
                continue;
            COsDeviceList::CreateDeviceList(nullptr, false, q, pszFragment, 4096, nullptr, false, true, nullptr, false, false, false);
            std::string str = pszFragment;
            // The renderer's empty fields may be plain or CDATA, so both spellings are listed.
            for (const char *sz : {"<serialnumber><![CDATA[]]></serialnumber>", "<devicefilename><![CDATA[]]></devicefilename>", "<speed><![CDATA[0x0]]></speed>",
                                   "<serialnumber></serialnumber>", "<devicefilename></devicefilename>", "<speed>0x0</speed>"})
                RemoveLine(str, sz);
            Append(str);
        }
        a_posdevicelistKnown->LinkUnlock();
        break;
    }
    for (int i = 1; i < OS_WEBAPI_FINDCOUNT; i++)
    {
        const OsUsbFind *r = &a_aosusbfind[i];
        // BuildOsUsbFindArray does not set szGroup itself; it can only come from a known device.
        // An empty one therefore means that no known device completed the record, and it is left
        // out of the document.
        if (r->eosusbwire <= OS_USBWIRE_USB || !r->szGroup[0])
            continue;
        COsDeviceList::CreateDeviceList(nullptr, false, r, pszFragment, 4096, nullptr, false, true, nullptr, false, false, false);
        std::string str = pszFragment;
        // The scanner's own setting overrides the tls value of the known device. When it reported
        // nothing, that value stays; any text other than "on" counts as off.
        if (s->szHccEnableSsl[0])
            SetElement(str, "tls", strcasecmp(s->szHccEnableSsl, "on") == 0 ? "on" : "off");
        if (i == OS_USBPIPE_STATICIP)
        {
            // Ethernet comes first here too, in step with the choice BuildOsUsbFindArray made. The
            // address goes only into elements that are still empty, so a DNS name found earlier is
            // kept; without an address the empty lines are removed.
            const char *szAddress = s->szEth0IpAddress[0] ? s->szEth0IpAddress : s->szWifiIpAddress;
            for (const char *szTag : {"ipdns", "ipv4"})
            {
                const std::string strValue = szAddress[0] ? std::string("<") + szTag + "><![CDATA[" + szAddress + "]]></" + szTag + ">" : "";
                for (const std::string &strEmpty : {std::string("<") + szTag + "></" + szTag + ">", std::string("<") + szTag + "><![CDATA[]]></" + szTag + ">"})
                {
                    if (strValue.empty())
                        RemoveLine(str, strEmpty);
                    else
                        Replace(str, strEmpty, strValue);
                }
            }
        }
        else if (i == OS_USBWIRE_WIFI && strstr(s->szWifiMode, "AP"))
        {
            // The emptied elements are not gone yet: the loop after the branches removes their
            // lines. The same holds for the list in the next branch.
            SetElement(str, "ssidadhoc", "true");
            for (const char *szTag : {"adapterindex", "mdnsname", "lockportin", "lockportout", "eventportin"})
                EmptyElement(str, szTag);
        }
        else
        {
            // These values came along with the known device's record and are dropped for an
            // ordinary network entry. The ipdns and mdnsname elements are not in this list, so the
            // entry can still be reached by name.
            for (const char *szTag : {"ssidadhoc", "devicefilename", "adapterindex", "nicfriendlyname", "nicguid", "ssidname", "ssidnamehex", "ipv4", "lockportin",
                                      "lockportout", "eventportin", "simdefault"})
                EmptyElement(str, szTag);
        }
        // Both spellings are needed, as EmptyElement leaves "<tag></tag>" while an element that
        // was rendered empty may still carry its CDATA marks.
        for (const char *szTag : {"serialnumber", "devicefilename", "nicfriendlyname", "nicguid", "ipdns", "ipv4", "adapterindex", "lockportin", "lockportout",
                                  "eventportin", "ssidname", "ssidnamehex", "ssidadhoc", "mdnsname", "simdefault"})
        {
            RemoveLine(str, std::string("<") + szTag + "></" + szTag + ">");
            RemoveLine(str, std::string("<") + szTag + "><![CDATA[]]></" + szTag + ">");
        }
        RemoveLine(str, "<speed><![CDATA[0x0]]></speed>");
        Append(str);
    }
    strDocument += "</devicelist>";
    Replace(strDocument, "\t</devicelist>", "</devicelist>");
    OSMEMFREEIF(pszFragment);
    SStrCpy(pszDocument, OS_DEVICELIST_DOCUMENTSIZE, strDocument.c_str());
    return pszDocument;
}

// ---------------------------------------------------------------------------
// The PC identifier's path

const char *OsUsbGetPcidPath()
{
    static char s_szPath[512];
    static std::atomic<bool> s_blDone{false};
    // The path is worked out once per process; a configuration changed afterwards has no effect on
    // it.
    if (s_blDone.load())
        return s_szPath;
    char sz[512];
    // The shared root takes both a server and the lowest bit of OsCfgUseUsersFolder; in all other
    // cases the legacy root is used.
    const bool blShared = OsCfgIsServer() && (OsCfgUseUsersFolder(false) & 1);
    SStrCpy(sz, sizeof(sz), OsUsbHttpCfgText(blShared ? OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED : OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY));
    OsFilePathAppend(sz, sizeof(sz), "vtscannerservice");
    OsFilePathAppend(sz, sizeof(sz), "filters");
    // The folder is created before the file name is appended, as the buffer names the file from
    // then on.
    OsFileCreateDirectory(sz);
    OsFilePathAppend(sz, sizeof(sz), "pcid.txt");
    SStrCpy(s_szPath, sizeof(s_szPath), sz);
    // Raised last, so a caller that finds the flag set gets the finished path and not a half
    // copied one.
    s_blDone = true;
    return s_szPath;
}

// ---------------------------------------------------------------------------
// The configuration read

namespace
{
// Writes the record in the form ParseSystemStatus reads back. All keys go below "SystemStatus", so
// the whole table applies on reading. Numbers are quoted as well, and the two ids are written in
// hexadecimal because their rows are of kind 'x'.
std::string InquiryText(const OsWebApiStatus *m)
{
    // Every text of the record came from the scanner: escaped into the JSON.
    auto E = [](const char *a_sz) {
        char sz[600];
        OsUsbJsonEscape(a_sz, sz, sizeof(sz));
        return std::string(sz);
    };
    char szVid[16], szPid[16];
    SStrPrintf(szVid, sizeof(szVid), "0x%04X", m->lVid);
    SStrPrintf(szPid, sizeof(szPid), "0x%04X", m->lPid);
    std::string s = "{\n\t\"SystemStatus\": {\n";
    // Each entry but the last ends in a comma. A new key belongs before HCC_ENABLE_SSL, or
    // a_blLast has to move with it, since JSON allows no comma before the closing brace.
    auto Line = [&](const char *a_szKey, const std::string &a_strValue, bool a_blLast = false) {
        s += std::string("\t\t\"") + a_szKey + "\":\"" + a_strValue + "\"" + (a_blLast ? "\n" : ",\n");
    };
    Line("USB_HOST_CONNECTED", std::to_string(m->iUsbHostConnected));
    Line("ETH0_CARRIER_DETECTED", std::to_string(m->iEth0CarrierDetected));
    Line("ETH0_IP_ADDRESS", E(m->szEth0IpAddress));
    Line("WIFI_IP_ADDRESS", E(m->szWifiIpAddress));
    Line("ETH0_NETMASK", E(m->szEth0Netmask));
    Line("WIFI_NETMASK", E(m->szWifiNetmask));
    Line("ETH0_MAC_ADDRESS", E(m->szEth0MacAddress));
    Line("WIFI_MAC_ADDRESS", E(m->szWifiMacAddress));
    Line("WIFI_SIGNAL_STRENGTH", std::to_string(m->iWifiSignalStrength));
    Line("WIFI_LINK_QUALITY", std::to_string(m->iWifiLinkQuality));
    Line("WIFI_BITRATE", E(m->szWifiBitrate));
    Line("WIFI_ESSID", E(m->szWifiEssid));
    Line("LOW_POWER_MODE", std::to_string(m->iLowPowerMode));
    Line("FLATBED_CONNECTED", std::to_string(m->iFlatbedConnected));
    Line("SW_UPDATE_STATUS", E(m->szSwUpdateStatus));
    Line("WIFI_MODE", E(m->szWifiMode));
    Line("ETH0_IP_MODE", E(m->szEth0IpMode));
    Line("WIFI_STA_IP_MODE", E(m->szWifiStaIpMode));
    Line("Vid", szVid);
    Line("Pid", szPid);
    Line("Mfg", E(m->szMfg));
    Line("Mdl", E(m->szMdl));
    Line("DisplayName", E(m->szDisplayName));
    Line("HostName", E(m->szHostName));
    Line("SerialNum", E(m->szSerialNum));
    Line("PlatformVersion", E(m->szPlatformVersion));
    Line("OCPGraphicFormat", E(m->szOcpGraphicFormat));
    Line("OCPGraphicWidth", E(m->szOcpGraphicWidth));
    Line("OCPGraphicHeight", E(m->szOcpGraphicHeight));
    Line("UserMode", E(m->szUserMode));
    Line("HCC_ENABLE_SSL", E(m->szHccEnableSsl), true);
    return s + "\t}\n}";
}
} // namespace

// Gives OS_STS_UPDATE when the filter file was rewritten, and OS_STS_SUCCESS when the ".inquiry"
// file was written and the filter needed no change or was skipped. Other values tell of a failure.
// The work runs inside do ... while (false), so that a break from any step reaches the one cleanup
// and the unlock at the end.
EOSSTS COsUsbHttp::GetApiConfigSettings(bool a_blUnregister)
{
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    OSLOG(OS_LOG_INFO, "event>>> GetApiConfigSettings enter...");
    // Held through the requests and the pauses between them, so two calls on the same channel
    // can't mix their reads and writes of the two files.
    OsSyncSpinLock(&p->lockRegister);
    // Three states of the scanner: previous is what the ".inquiry" file held, answer is what the
    // scanner says now, and merged is the answer with its gaps filled from previous. The file and
    // the new filter are made from merged, while the tests for a change look at answer.
    OsWebApiStatus previous = {}, answer = {}, merged = {};
    EOSSTS eossts = OS_STS_FAILURE;
    bool blUpdated = false;
    char *pszInquiry = nullptr, *pszReply = nullptr, *pszFilter = nullptr, *pszConfig = nullptr, *pszNew = nullptr;
    OsUsbFind *aosusbfind = nullptr;
    COsDeviceList *posdevicelist = nullptr;
    COsWebApi *poswebapi = OsMemNew(COsWebApi);
    char szInquiryPath[OS_PATH_SIZE];
    if (p->szTestFolder[0])
    {
        OsFileCreateDirectory(p->szTestFolder);
        SStrCpy(szInquiryPath, sizeof(szInquiryPath), p->szTestFolder);
        OsFilePathAppend(szInquiryPath, sizeof(szInquiryPath), "test.inquiry");
    }
    else
    {
        char szFolder[OS_PATH_SIZE];
        OsUsbHttpFiltersFolder(szFolder, sizeof(szFolder), true);
        SStrCpy(szInquiryPath, sizeof(szInquiryPath), p->szInquiry);
    }
    do
    {
        if (!poswebapi)
        {
            OSLOG(OS_LOG_ERROR, "event>>> OsMemNew failed...<%s>", "COsWebApi");
            break;
        }
        uint64_t u64Size = 0;
        // A file that can't be read is no error. The previous record stays zero, and its zero lVid
        // later skips the shortcut for an unchanged scanner.
        if (OsFileReadFile(szInquiryPath, &pszInquiry, true, 0, &u64Size, 2000) == OS_STS_SUCCESS && pszInquiry)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> USB <%s>", pszInquiry);
            if (!poswebapi->ParseSystemStatus(pszInquiry, &previous, true))
            {
                OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", pszInquiry);
                break;
            }
        }
        // The settings, asked again after 429 and 408 a bounded number of times.
        const int32_t i32MaxBusy = 50;
        // Busy replies and other failures are counted apart. A scanner that stays busy is asked 50
        // times with 49 pauses of 100 ms between, about 5 seconds plus the requests themselves.
        // Other failures end after the third attempt, without a pause.
        int32_t i32Busy = 0, i32Other = 0;
        bool blGot = false, blStop = false;
        for (;;)
        {
            if (a_blUnregister)
                DeleteApiScannerEvent(true, true, false);
            uint32_t u32Reply = 0;
            int32_t i32Status = 0;
            // Each attempt may have left a reply behind, which is released before the pointer is
            // handed out again.
            OSMEMFREEIF(pszReply);
            pszReply = nullptr;
            const EOSSTS eosstsRequest = WriteRead("GET", "api/config/settings", nullptr, 0, &pszReply, &u32Reply, 5000, false, &i32Status, false);
            // A status of 0 is accepted like 200, as long as the request succeeded and a body
            // arrived.
            if (eosstsRequest == OS_STS_SUCCESS && (i32Status == 200 || i32Status == 0) && pszReply && u32Reply)
            {
                blGot = true;
                break;
            }
            OSLOG(OS_LOG_INFO, "event>>> WriteRead failed...GET %s/api/config/settings - %d %d <%s> %d", p->szServer, (int)eosstsRequest, i32Status,
                  pszReply ? pszReply : "", (int)u32Reply);
            // Tested after a failed attempt and before a new one, so a shutdown doesn't have to
            // wait for the retries to run out.
            if (p->bStopping.load())
            {
                OSLOG(OS_LOG_INFO, "event>>> exit requested...");
                blStop = true;
                break;
            }
            if ((i32Status == 429 || i32Status == 408) && ++i32Busy < i32MaxBusy)
            {
                OSLOG(OS_LOG_INFO, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", p->szServer);
                OsSleep(100, __FILE__, __LINE__);
                continue;
            }
            if (i32Status != 429 && i32Status != 408 && ++i32Other < 3)
                continue;
            OSLOG(OS_LOG_INFO, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", p->szServer);
            break;
        }
        if (!blGot || blStop)
            break;
        OSLOG(OS_LOG_INFO, "event>>> inquiry=<%s>", pszReply);
        OSLOG(OS_LOG_INFO, "event>>> USB <%s>", pszReply);
        if (!poswebapi->ParseSystemStatus(pszReply, &answer, true))
        {
            OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", pszReply);
            break;
        }
        // Some replies lack the serial number, which the filter update needs. The status request
        // supplies it, and its values are read on top of the first answer without clearing, so the
        // settings already read are kept.
        if (!answer.szSerialNum[0])
        {
            OSMEMFREEIF(pszReply);
            pszReply = nullptr;
            uint32_t u32Reply = 0;
            int32_t i32Status = 0;
            const EOSSTS eosstsRequest =
                WriteRead("GET", "api/scanner/status", nullptr, 0, &pszReply, &u32Reply, OsUsbHttpCfgLong(120, 30000), false, &i32Status, false);
            // Not fatal: with no body the parser reports success and changes nothing. The
            // ".inquiry" file is still written, and the later test for a serial number stops the
            // filter update.
            if (eosstsRequest != OS_STS_SUCCESS || (i32Status != 200 && i32Status != 0) || !pszReply || !u32Reply)
                OSLOG(OS_LOG_INFO, "event>>> WriteRead failed...GET %s/api/scanner/status - %d %d", p->szServer, (int)eosstsRequest, i32Status);
            if (p->bStopping.load())
            {
                OSLOG(OS_LOG_INFO, "event>>> exit requested...");
                break;
            }
            OSLOG(OS_LOG_INFO, "event>>> USB <%s>", pszReply ? pszReply : "");
            if (!poswebapi->ParseSystemStatus(pszReply, &answer, false))
            {
                OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", pszReply);
                break;
            }
        }
        merged = answer;
        // Addresses and names of another model must not fill the gaps of this one. Clearing the
        // record also makes this scanner count as new further down.
        if (previous.lVid != answer.lVid || previous.lPid != answer.lPid)
            memset(&previous, 0, sizeof(previous));
        // A USB connection seen once stays recorded in the file. The decisions below use answer,
        // so a scanner that is unplugged now is still treated as unplugged.
        if (!answer.iUsbHostConnected && previous.iUsbHostConnected)
            merged.iUsbHostConnected = previous.iUsbHostConnected;
        merged.iEth0CarrierDetected = 1;
        // The address decides for its whole group. Mode, MAC address and netmask are taken over
        // together with it, so that the file doesn't pair an old address with a new mask. The WiFi
        // group below follows the same rule.
        if (!merged.szEth0IpAddress[0])
        {
            memcpy(merged.szEth0IpAddress, previous.szEth0IpAddress, sizeof(merged.szEth0IpAddress));
            memcpy(merged.szEth0IpMode, previous.szEth0IpMode, sizeof(merged.szEth0IpMode));
            memcpy(merged.szEth0MacAddress, previous.szEth0MacAddress, sizeof(merged.szEth0MacAddress));
            memcpy(merged.szEth0Netmask, previous.szEth0Netmask, sizeof(merged.szEth0Netmask));
        }
        if (!merged.szWifiIpAddress[0])
        {
            memcpy(merged.szWifiBitrate, previous.szWifiBitrate, sizeof(merged.szWifiBitrate));
            merged.iWifiLinkQuality = previous.iWifiLinkQuality;
            merged.iWifiSignalStrength = previous.iWifiSignalStrength;
            memcpy(merged.szWifiEssid, previous.szWifiEssid, sizeof(merged.szWifiEssid));
            memcpy(merged.szWifiIpAddress, previous.szWifiIpAddress, sizeof(merged.szWifiIpAddress));
            memcpy(merged.szWifiMacAddress, previous.szWifiMacAddress, sizeof(merged.szWifiMacAddress));
            memcpy(merged.szWifiMode, previous.szWifiMode, sizeof(merged.szWifiMode));
            memcpy(merged.szWifiNetmask, previous.szWifiNetmask, sizeof(merged.szWifiNetmask));
            memcpy(merged.szWifiStaIpMode, previous.szWifiStaIpMode, sizeof(merged.szWifiStaIpMode));
        }
        if (!merged.szHostName[0])
            memcpy(merged.szHostName, previous.szHostName, sizeof(merged.szHostName));
        if (!merged.szHccEnableSsl[0])
            memcpy(merged.szHccEnableSsl, previous.szHccEnableSsl, sizeof(merged.szHccEnableSsl));
        // Written before any of the tests that may skip the filter, so the ".inquiry" file is
        // current even when the filter is left alone. From here on eossts is a success, which a
        // plain break passes on.
        const std::string strInquiry = InquiryText(&merged);
        eossts = OsUsbHttpWriteText(szInquiryPath, strInquiry.c_str(), 10000);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> OsFileWriteFile failed...<%s>", szInquiryPath);
            break;
        }
        if (OsUsbIsSetupRunning(1, nullptr))
        {
            OSLOG(OS_LOG_INFO, "event>>> installer detected, we wrote .inquiry, we're done...");
            break;
        }
        // A nonzero lVid means that the same model was recorded before.
        if (previous.lVid)
        {
            if (!answer.iUsbHostConnected)
                break;
            // With identity, addresses and the SSL setting unchanged, it is enough that the filter
            // file names the same serial number. That saves loading the device configuration and
            // building a document.
            if (previous.lVid == answer.lVid && previous.lPid == answer.lPid && strcmp(previous.szHostName, answer.szHostName) == 0 &&
                strcmp(previous.szSerialNum, answer.szSerialNum) == 0 && strcmp(previous.szEth0IpAddress, answer.szEth0IpAddress) == 0 &&
                strcmp(previous.szWifiIpAddress, answer.szWifiIpAddress) == 0 && strcmp(previous.szHccEnableSsl, answer.szHccEnableSsl) == 0)
            {
                char szSerial[256] = {0};
                if (OsFileReadFile(p->szFilter, &pszFilter, true, 0, &u64Size, 5000) == OS_STS_SUCCESS && pszFilter &&
                    OsUsbTagValue(pszFilter, strlen(pszFilter), "serialnumber", szSerial, sizeof(szSerial)) && strcasecmp(szSerial, answer.szSerialNum) == 0)
                    break;
                // The filter file is read again below into the same pointer, so this copy has to
                // go first.
                OSMEMFREEIF(pszFilter);
                pszFilter = nullptr;
            }
        }
        // With setting 192 at 0 the filter is left alone; the default of 1 lets the update go on.
        if (OsUsbHttpCfgLong(192, 1) == 0)
        {
            OSLOG(OS_LOG_INFO, "event>>> skip updating the filter file (const.ini)...");
            break;
        }
        // Processes other than the scanner service stop here with a success, having refreshed just
        // the ".inquiry" file.
        if (!OsUsbInScannerService())
            break;
        if (!answer.iUsbHostConnected)
        {
            OSLOG(OS_LOG_INFO, "event>>> USB not detected (this is okay)...<%s>", p->szFilter);
            break;
        }
        if (!answer.szSerialNum[0])
        {
            OSLOG(OS_LOG_INFO, "event>>> Missing inquiry's serial number...<%s>", p->szFilter);
            break;
        }
        const EOSSTS eosstsFilter = OsFileReadFile(p->szFilter, &pszFilter, true, 0, &u64Size, 5000);
        // A filter file must exist already, as this method updates one and does not create it. The
        // result is that of the read, so an empty file that could be read still ends in success.
        if (eosstsFilter != OS_STS_SUCCESS || !pszFilter || !pszFilter[0])
        {
            OSLOG(OS_LOG_INFO, "event>>> Filter file not found, or empty...<%s> <%s>", p->szFilter, "");
            eossts = eosstsFilter;
            break;
        }
        char szSerial[256] = {0};
        if (!OsUsbTagValue(pszFilter, strlen(pszFilter), "serialnumber", szSerial, sizeof(szSerial)) || !szSerial[0])
            OSLOG(OS_LOG_INFO, "event>>> Missing filter file's serial number (okay for USB)...<%s> <%s>", p->szFilter, "");
        pszConfig = OsUsbDeviceConfig(nullptr, false);
        if (!pszConfig)
        {
            OSLOG(OS_LOG_ERROR, "event>>> OsUsbDeviceConfig failed...<%s> <%s>", p->szFilter, "");
            eossts = OS_STS_FAILURE;
            break;
        }
        std::string strConfig = pszConfig;
        // The device list is cut out from between its tags, 15 being the length of
        // "<devdevicelist>". Without such a pair the whole configuration is loaded.
        const size_t posBegin = strConfig.find("<devdevicelist>"), posEnd = strConfig.find("</devdevicelist>");
        if (posBegin != std::string::npos && posEnd != std::string::npos && posEnd > posBegin)
            strConfig = strConfig.substr(posBegin + 15, posEnd - posBegin - 15);
        posdevicelist = OsMemNew(COsDeviceList);
        if (!posdevicelist || posdevicelist->Load(false, strConfig.c_str()) != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> Load failed...<%s> <%s>", p->szFilter, "");
            eossts = OS_STS_FAILURE;
            break;
        }
        // Built from merged, so an interface missing from today's answer but known from the file
        // keeps its entry in the filter.
        aosusbfind = poswebapi->BuildOsUsbFindArray(&merged, posdevicelist, "");
        if (!aosusbfind)
        {
            OSLOG(OS_LOG_ERROR, "event>>> BuildOsUsbFindArray failed...<%s> <%s>", p->szFilter, "");
            eossts = OS_STS_FAILURE;
            break;
        }
        pszNew = poswebapi->CreateDeviceList(&merged, aosusbfind, posdevicelist);
        if (!pszNew)
        {
            OSLOG(OS_LOG_ERROR, "event>>> CreateDeviceList failed...");
            eossts = OS_STS_FAILURE;
            break;
        }
        // Brings both documents to one form, so that layout and letter case don't count as a
        // change.
        std::string strOld = Normalised(pszFilter, true, true), strNew = Normalised(pszNew, true, true);
        for (std::string *pstr : {&strOld, &strNew})
        {
            // Leading zeros of the ids don't count either: "<vid>0x0012" becomes "<vid>0x012" and
            // then "<vid>0x12". The patterns are in lower case and rely on Normalised having
            // lowered the text.
            ReplaceUntilGone(*pstr, "<vid>0x0", "<vid>0x");
            ReplaceUntilGone(*pstr, "<pid>0x0", "<pid>0x");
        }
        // Equal checksums leave the file untouched and give OS_STS_SUCCESS, so the caller isn't
        // told of an update that didn't happen.
        if (OsMemChecksum(strOld.data(), (int32_t)strOld.size()) == OsMemChecksum(strNew.data(), (int32_t)strNew.size()))
        {
            OSLOG(OS_LOG_INFO, "event>>> No change to the filter data (CRC matches)...");
            eossts = OS_STS_SUCCESS;
            break;
        }
        OSLOG(OS_LOG_INFO, "event>>> COsMonitor::FilterSet: <%s> <%s>", p->szFilter, pszNew);
        // What gets written is the document as it was built; the normalised texts serve the
        // comparison alone.
        eossts = OsUsbHttpWriteText(p->szFilter, pszNew, 10000);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", p->szFilter, (int)eossts);
            break;
        }
        blUpdated = true;
    } while (false);
    // All these pointers began as null, so the cleanup fits whichever step the loop was left at.
    OSMEMFREEIF(pszInquiry);
    OSMEMFREEIF(pszReply);
    OSMEMFREEIF(pszFilter);
    OSMEMFREEIF(pszConfig);
    OSMEMFREEIF(pszNew);
    OSMEMFREEIF(aosusbfind);
    if (posdevicelist)
        OsMemDelete(posdevicelist);
    if (poswebapi)
        OsMemDelete(poswebapi);
    // Saved while the lock is still held, and from answer rather than merged: it shows what the
    // scanner itself said in this call. If no reply was parsed, it is a zeroed record.
    p->oswebapistatusSaved = answer;
    OsSyncSpinUnlock(&p->lockRegister);
    if (blUpdated)
    {
        OSLOG(OS_LOG_INFO, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE");
        return OS_STS_UPDATE;
    }
    if (eossts == OS_STS_SUCCESS)
        OSLOG(OS_LOG_INFO, "event>>> GetApiConfigSettings exit...OS_STS_SUCCESS");
    return eossts;
}

// ---------------------------------------------------------------------------
// Filter priming

const char *OsUsbHttpPrimeTask()
{
    // The bytes attribute counts the document whole, as every task document's does.
    static char s_szTask[512];
    static std::atomic<bool> s_blDone{false};
    if (s_blDone.load())
        return s_szTask;
    const char szBody[] = "\n\t<interfaceopen>\n\t\t<callername>setup</callername>\n\t\t<logging>on</logging>\n\t\t<logginglevel>1</logginglevel>\n\t</"
                          "interfaceopen>\n</task>";
    // The numbers are padded to 20 digits, so the head's length is known before the count is
    // filled in. The head has 90 characters and the body 133, which makes
    // bytes='00000000000000000223'. The template here must keep the shape of the format string
    // below.
    const int iHead = (int)strlen("<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>");
    SStrPrintf(s_szTask, sizeof(s_szTask), "<task bytes='%020d' id='%020d' reply='%020d'>%s", iHead + (int)strlen(szBody), 1, 0, szBody);
    s_blDone = true;
    return s_szTask;
}

// Rebuilds a filter file from two sources: the USB devices of the device configuration, and the
// devices without a <usb> element from the file as it stands. Refreshing the USB part thus keeps
// the network entries. The result is true when the file was written or needed no change.
bool COsUsbHttp::PrimeFilterFile(bool a_blOwnPlatform, const char *a_szFilter, const char *a_szDeviceConfig)
{
    // With a_blOwnPlatform the services are opened for this call alone. They must run before the
    // configuration and the files are touched, and the steps below leave by break so that
    // OsServicesStop is reached.
    if (a_blOwnPlatform)
    {
        OsServicesInterfaceOpen(OsUsbHttpPrimeTask(), false);
        OsServicesStart(nullptr);
    }
    bool blResult = false;
    char *pszOld = nullptr, *pszConfig = nullptr;
    do
    {
        char szPath[OS_PATH_SIZE];
        // A path given by the caller wins; otherwise the file is named after the configured model
        // directory, in the filters folder.
        if (a_szFilter && a_szFilter[0])
            SStrCpy(szPath, sizeof(szPath), a_szFilter);
        else
        {
            OsUsbHttpFiltersFolder(szPath, sizeof(szPath), true);
            char szName[256];
            SStrPrintf(szName, sizeof(szName), "%s.filter", OsUsbHttpCfgText(OS_CFGTAG_MODELDIRECTORYREAL));
            OsFilePathAppend(szPath, sizeof(szPath), szName);
        }
        std::string strNew = "<devicelist>";
        // The caller's text stays the caller's. pszConfig holds just a configuration fetched here,
        // which is what the cleanup frees.
        if (a_szDeviceConfig && a_szDeviceConfig[0])
            pszConfig = nullptr;
        else
            pszConfig = OsUsbDeviceConfig(nullptr, false);
        const char *szConfig = a_szDeviceConfig && a_szDeviceConfig[0] ? a_szDeviceConfig : pszConfig;
        if (!szConfig)
        {
            OSLOG(OS_LOG_ERROR, "DeviceConfig failed...");
            break;
        }
        std::string strConfig = szConfig;
        // The content between the tags is taken, 12 being the length of "<devicelist>"; without
        // the pair the whole text is searched for devices.
        const size_t posBegin = strConfig.find("<devicelist>"), posEnd = strConfig.find("</devicelist>");
        if (posBegin != std::string::npos && posEnd != std::string::npos && posEnd > posBegin)
            strConfig = strConfig.substr(posBegin + 12, posEnd - posBegin - 12);
        // Appends the <device> elements that have, or have not, a <usb> element, each on a new
        // line. The 9 is the length of "</device>", so the closing tag is included. An element
        // that is not closed ends the scan.
        auto Devices = [](const std::string &a_str, bool a_blUsb, std::string &a_strOut) {
            for (size_t pos = a_str.find("<device>"); pos != std::string::npos; pos = a_str.find("<device>", pos + 1))
            {
                const size_t posEnd = a_str.find("</device>", pos);
                if (posEnd == std::string::npos)
                    break;
                const std::string strDevice = a_str.substr(pos, posEnd + 9 - pos);
                if ((strDevice.find("<usb>") != std::string::npos) == a_blUsb)
                    a_strOut += "\r\n\t" + strDevice;
            }
        };
        // Emptying first lets one fixed pattern remove validate and compname whatever they hold.
        // The last two steps close up the blank lines that this leaves.
        auto Clean = [](std::string &a_str) {
            Replace(a_str, "<usenewpnplist>true</usenewpnplist>", "");
            EmptyElement(a_str, "validate");
            Replace(a_str, "<validate></validate>", "");
            EmptyElement(a_str, "compname");
            Replace(a_str, "<compname></compname>", "");
            ReplaceUntilGone(a_str, "\r\n\r\n", "\r\n");
            ReplaceUntilGone(a_str, "\n\n", "\n");
        };
        Devices(strConfig, true, strNew);
        Clean(strNew);
        uint64_t u64Size = 0;
        // If there is no file to read, the new one holds the configuration's USB devices alone.
        if (OsFileReadFile(szPath, &pszOld, true, 0, &u64Size, 5000) == OS_STS_SUCCESS && pszOld)
            Devices(pszOld, false, strNew);
        strNew += "\r\n</devicelist>";
        // The longest run goes first. Were 10 spaces replaced before 14, a line indented by 14
        // would end up with one tab and four spaces.
        Replace(strNew, std::string(14, ' '), "\t\t\t");
        Replace(strNew, std::string(12, ' '), "\t\t");
        Replace(strNew, std::string(10, ' '), "\t");
        // A pass takes one tab off the end of a line, so three passes turn a line of three tabs
        // into an empty one. The second Clean can then close it up, and also cleans the devices
        // taken over from the old file.
        for (int i = 0; i < 3; i++)
            Replace(strNew, "\t\r\n", "\r\n");
        for (int i = 0; i < 4; i++)
            Replace(strNew, "\t\n", "\n");
        Clean(strNew);
        const std::string strOldCmp = Normalised(pszOld, false, false), strNewCmp = Normalised(strNew.c_str(), true, false);
        // Whitespace, CDATA marks and letter case don't count in this comparison. A missing or
        // empty file is written in any case.
        if (!pszOld || !pszOld[0] || strcasecmp(strOldCmp.c_str(), strNewCmp.c_str()) != 0)
        {
            OSLOG(OS_LOG_INFO, "COsUsbHttp::PrimeFilterFile: updating <%s>", szPath);
            if (OsUsbHttpWriteText(szPath, strNew.c_str(), 5000) != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...");
                break;
            }
        }
        blResult = true;
    } while (false);
    OSMEMFREEIF(pszOld);
    OSMEMFREEIF(pszConfig);
    if (a_blOwnPlatform)
        OsServicesStop();
    return blResult;
}
