// mDNS records: the capture of one message's records, and the step from a
// kept record to a device record of the device list.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmdns.h"
#include "os_cosmdnsimpl.h"
#include "os_cosusb_devicelist.h"

namespace
{
// Reads g_poslog once into a local, so the null test and the call use the same pointer. Without a
// log object, tracing counts as off.
bool MdnsTrace()
{
    COsLog *poslog = g_poslog;
    return poslog && poslog->GetMdnsTrace();
}

} // namespace

// Writes one line for a record of the five known types and nothing for other types. The trace
// setting is tested first, so no address is turned into text while tracing is off. The adapter is
// read from the record itself, so it has to be filled in before the call.
void OsDnsTraceRecord(const OsDnsRecord *a_posdnsrecord)
{
    if (!MdnsTrace())
    {
        return;
    }
    const OsDnsAdapter *posdnsadapter = &a_posdnsrecord->osdnsadapter;
    char szAddress[INET6_ADDRSTRLEN] = "";
    switch (a_posdnsrecord->wType)
    {
    case OS_DNSTYPE_A:
        inet_ntop(AF_INET, a_posdnsrecord->data.abIpv4, szAddress, sizeof(szAddress));
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns A.............%-40s %-45s %4d %3d:<%s>", a_posdnsrecord->szName, szAddress,
              (int)a_posdnsrecord->u32Ttl, posdnsadapter->lInterfaceIndex, posdnsadapter->szDescription);
        break;
    case OS_DNSTYPE_AAAA:
        inet_ntop(AF_INET6, a_posdnsrecord->data.abIpv6, szAddress, sizeof(szAddress));
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns AAAA..........%-40s %-45s %4d %3d:<%s>", a_posdnsrecord->szName, szAddress,
              (int)a_posdnsrecord->u32Ttl, posdnsadapter->lInterfaceIndex, posdnsadapter->szDescription);
        break;
    case OS_DNSTYPE_PTR:
        // The columns are swapped against the other types: the name the record points to comes
        // first and the record's own name second, which lines the instance name up with the TXT
        // and SRV lines.
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns PTR...........%-40s %-45s %4d %3d:<%s>", a_posdnsrecord->data.szPtr, a_posdnsrecord->szName,
              (int)a_posdnsrecord->u32Ttl, posdnsadapter->lInterfaceIndex, posdnsadapter->szDescription);
        break;
    case OS_DNSTYPE_TXT:
        // For TXT the number after the TTL is the count of strings; their contents are not logged.
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns TXT...........%-40s %4d %3d %3d:<%s>", a_posdnsrecord->szName, (int)a_posdnsrecord->u32Ttl,
              (int)a_posdnsrecord->data.osdnstxt.u32Count, posdnsadapter->lInterfaceIndex, posdnsadapter->szDescription);
        break;
    case OS_DNSTYPE_SRV:
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns SRV...........%-40s %-45s %4d %5d %d %d %3d:<%s>", a_posdnsrecord->szName,
              a_posdnsrecord->data.osdnssrv.szTarget, (int)a_posdnsrecord->u32Ttl, a_posdnsrecord->data.osdnssrv.wPort,
              a_posdnsrecord->data.osdnssrv.wPriority, a_posdnsrecord->data.osdnssrv.wWeight, posdnsadapter->lInterfaceIndex,
              posdnsadapter->szDescription);
        break;
    default:
        break;
    }
}

// Copies type, TTL, name and data but leaves osdnsadapter of the destination as it was;
// CaptureRecord fills that in itself. The data is copied by type to avoid moving the whole TXT
// array for each record.
void OsDnsCopyRecord(OsDnsRecord *a_posdnsrecordDst, const OsDnsRecord *a_posdnsrecordSrc)
{
    a_posdnsrecordDst->wType = a_posdnsrecordSrc->wType;
    a_posdnsrecordDst->u32Ttl = a_posdnsrecordSrc->u32Ttl;
    memcpy(a_posdnsrecordDst->szName, a_posdnsrecordSrc->szName, sizeof(a_posdnsrecordDst->szName));
    if (a_posdnsrecordSrc->wType == OS_DNSTYPE_TXT)
    {
        const uint32_t u32Count = a_posdnsrecordSrc->data.osdnstxt.u32Count;
        a_posdnsrecordDst->data.osdnstxt.u32Count = u32Count;
        // Copies just the strings in use; entries from u32Count on keep whatever the destination
        // held before, so readers must go by the count.
        memcpy(a_posdnsrecordDst->data.osdnstxt.aszString, a_posdnsrecordSrc->data.osdnstxt.aszString, (size_t)u32Count * OS_DNS_TXTSTRINGSIZE);
    }
    else
    {
        // One size serves all the other types, so the address and PTR forms must fit in
        // sizeof(OsDnsSrv); a larger form would be copied only in part.
        memcpy(&a_posdnsrecordDst->data, &a_posdnsrecordSrc->data, sizeof(OsDnsSrv));
    }
}

// Decides by type, and for PTR, TXT and SRV also by service name. a_pblService is set to true but
// never cleared here, so a caller that starts it at false learns after many calls whether at least
// one service record was seen.
bool OsDnsIsKeptRecord(const OsDnsServiceTable *a_posdnsservicetable, const OsDnsRecord *a_posdnsrecord, bool *a_pblService)
{
    switch (a_posdnsrecord->wType)
    {
    case OS_DNSTYPE_A:
    case OS_DNSTYPE_AAAA:
        // Addresses pass without a name test, because the SRV record naming their host may come
        // later in the same message. OsDnsFilterResourceRecords sorts them out afterwards.
        return true;
    case OS_DNSTYPE_PTR:
    case OS_DNSTYPE_TXT:
    case OS_DNSTYPE_SRV:
        if (!OsDnsIsServiceName(a_posdnsservicetable, a_posdnsrecord->szName))
        {
            return false;
        }
        *a_pblService = true;
        return true;
    default:
        return false;
    }
}

// An empty name matches nothing, not even another empty name. Without that test, two devices that
// both lack a host name would count as the same one. The comparison is exact, so upper and lower
// case differ.
bool OsDnsSameName(const char *a_sz1, const char *a_sz2)
{
    return a_sz1[0] && strcmp(a_sz1, a_sz2) == 0;
}

namespace
{
// The state handed through the void pointer of OsDnsParseMessage to CaptureRecord. The pointers
// are borrowed for the length of one parse; blService is the result that is read back afterwards.
struct Capture
{
    OsDnsCaptureTable *posdnscapturetable;
    const OsDnsServiceTable *posdnsservicetable;
    const OsDnsAdapter *posdnsadapter;
    bool blService;
};

bool CaptureRecord(const OsDnsRecord *a_posdnsrecord, uint16_t, void *a_pvUser)
{
    Capture *pcapture = (Capture *)a_pvUser;
    OsDnsCaptureTable *posdnscapturetable = pcapture->posdnscapturetable;
    // Tested before the record is looked at, so once the table is full even an unwanted record
    // returns false. An unwanted record with room left returns true.
    if (posdnscapturetable->u32Count >= OS_DNS_CAPTURECOUNT)
    {
        return false;
    }
    if (!OsDnsIsKeptRecord(pcapture->posdnsservicetable, a_posdnsrecord, &pcapture->blService))
    {
        return true;
    }
    OsDnsRecord *posdnsrecord = &posdnscapturetable->aosdnsrecord[posdnscapturetable->u32Count++];
    OsDnsCopyRecord(posdnsrecord, a_posdnsrecord);
    // OsDnsCopyRecord does not touch the adapter, and the trace below prints it from the stored
    // record, so this has to stand between the two.
    posdnsrecord->osdnsadapter = *pcapture->posdnsadapter;
    OsDnsTraceRecord(posdnsrecord);
    return true;
}

// A hexadecimal number with an optional 0x, up to the first non-hex character.
int32_t HexValue(const char *a_sz)
{
    if (a_sz[0] == '0' && (a_sz[1] == 'x' || a_sz[1] == 'X'))
    {
        a_sz += 2;
    }
    uint32_t u32 = 0;
    // Eight digits fill 32 bits, so a ninth is ignored rather than shifting the first out.
    // "0x1A2b" gives 6699, "FFFFFFFF" gives -1 in the signed result, and text without a leading
    // hex digit gives 0. The closing NUL is not a digit and also ends the loop.
    for (int i = 0; i < 8; i++)
    {
        const char c = a_sz[i];
        const int iDigit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (iDigit < 0)
        {
            break;
        }
        u32 = (u32 << 4) | (uint32_t)iDigit;
    }
    return (int32_t)u32;
}

// The bounded copy: a value that does not fit leaves the field empty.
void SetText(char *a_szField, size_t a_sizetField, const char *a_szValue)
{
    // Equal length is already too long because the NUL needs a byte: a field of 16 takes 15
    // characters. Clearing also removes an earlier value, so neither a cut name nor a stale one is
    // left to be compared.
    if (strlen(a_szValue) >= a_sizetField)
    {
        a_szField[0] = 0;
        return;
    }
    SStrCpy(a_szField, a_sizetField, a_szValue);
}

} // namespace

// Captures the records of one message, then marks the addresses that belong to no known host. It
// returns true only if the message parsed and held a service record. a_posdevicelist may be null;
// addresses are then kept on the strength of SRV targets alone.
bool OsDnsFilterResourceRecords(OsDnsCaptureTable *a_posdnscapturetable, const OsDnsServiceTable *a_posdnsservicetable,
                                const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                                COsDeviceList *a_posdevicelist)
{
    if (!a_posdnscapturetable || !a_posdnsadapter || !a_pbMessage)
    {
        return false;
    }
    a_posdnscapturetable->wId = 0;
    a_posdnscapturetable->u32Count = 0;
    // Bytes 6 to 11 of a DNS header are the answer, authority and additional counts. All zero
    // means there are no records to capture, as in a plain query. The length test comes first so
    // that these bytes exist.
    if (a_u32Length < OS_DNS_HEADERSIZE || (a_pbMessage[6] | a_pbMessage[7] | a_pbMessage[8] | a_pbMessage[9] | a_pbMessage[10] | a_pbMessage[11]) == 0)
    {
        return false;
    }
    // DNS numbers have the high byte first: bytes 0x12 0x34 give 0x1234.
    a_posdnscapturetable->wId = (uint16_t)((a_pbMessage[0] << 8) | a_pbMessage[1]);
    Capture capture = {a_posdnscapturetable, a_posdnsservicetable, a_posdnsadapter, false};
    if (!OsDnsParseMessage(a_pbMessage, a_u32Length, nullptr, nullptr, CaptureRecord, &capture))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...");
        // Records captured before the parse failed are discarded with the rest of the message.
        a_posdnscapturetable->u32Count = 0;
        return false;
    }
    if (!capture.blService)
    {
        // Address records may still be counted in the table here, so a caller must go by the
        // result and not by u32Count.
        return false;
    }
    // The SRV targets, in table order; a target too long for a slot ends the list.
    char aszTarget[OS_DNS_SRVTARGETS][OS_DNS_SRVTARGETSIZE];
    uint32_t u32Targets = 0;
    // A pass of its own before the addresses are judged, since an address may stand ahead of its
    // SRV record in the table.
    for (uint32_t u32 = 0; u32 < a_posdnscapturetable->u32Count && u32Targets < OS_DNS_SRVTARGETS; u32++)
    {
        const OsDnsRecord *posdnsrecord = &a_posdnscapturetable->aosdnsrecord[u32];
        if (posdnsrecord->wType != OS_DNSTYPE_SRV)
        {
            continue;
        }
        if (strlen(posdnsrecord->data.osdnssrv.szTarget) >= OS_DNS_SRVTARGETSIZE)
        {
            break;
        }
        SStrCpy(aszTarget[u32Targets++], OS_DNS_SRVTARGETSIZE, posdnsrecord->data.osdnssrv.szTarget);
    }
    for (uint32_t u32 = 0; u32 < a_posdnscapturetable->u32Count; u32++)
    {
        OsDnsRecord *posdnsrecord = &a_posdnscapturetable->aosdnsrecord[u32];
        if (posdnsrecord->wType != OS_DNSTYPE_A && posdnsrecord->wType != OS_DNSTYPE_AAAA)
        {
            continue;
        }
        bool blKeep = false;
        // An address with TTL 0 is being withdrawn, so a listed device is no reason to keep it; a
        // matching SRV target in this message still is.
        if (posdnsrecord->u32Ttl != 0 && a_posdevicelist)
        {
            for (OsUsbFind *posusbfind = a_posdevicelist->LinkGetFirst("OsDnsFilterResourceRecords", __FILE__, __LINE__, true); posusbfind;
                 posusbfind = a_posdevicelist->LinkGetNext(posusbfind))
            {
                // A device vouches for the address only on the same interface and while its own
                // TTL is not 0, which leaves out devices that OsDnsAddServiceRecord has marked as
                // removed.
                if (posusbfind->lAdapterIndex == a_posdnsadapter->lInterfaceIndex && posusbfind->lTtl != 0 &&
                    OsDnsSameName(posusbfind->szHostname, posdnsrecord->szName))
                {
                    blKeep = true;
                    break;
                }
            }
            // Reached after a match as well as at the end of the list; leaving the loop by return
            // would skip the unlock.
            a_posdevicelist->LinkUnlock();
        }
        for (uint32_t u32Target = 0; !blKeep && u32Target < u32Targets; u32Target++)
        {
            blKeep = OsDnsSameName(aszTarget[u32Target], posdnsrecord->szName);
        }
        if (!blKeep)
        {
            // The record is marked in place and the table is not closed up. With an SRV for
            // "a.local" and addresses for "a.local" and "b.local", and no listed device, u32Count
            // stays 3 and the third entry becomes OS_DNSTYPE_DROPPED. Readers must pass over that
            // type.
            posdnsrecord->wType = OS_DNSTYPE_DROPPED;
        }
    }
    return true;
}

// Appends one string to the szTxt block and, if it starts with a known key, also stores the value
// in its field. A missing or empty string counts as success; an empty one would read as the end of
// the block. False means the block is full, and then the key is not looked at either.
bool OsDnsTxtAdd(OsUsbFind *a_posusbfind, const char *a_szString)
{
    if (!a_posusbfind || !a_szString || !a_szString[0])
    {
        return true;
    }
    // The block: strings each followed by a NUL, ended by an empty string.
    size_t sizetUsed = 0;
    // Steps from string to string up to the empty one: for "a=1" and "bc" the offset goes 0, 4, 7.
    // strnlen keeps the walk inside the block.
    while (sizetUsed < sizeof(a_posusbfind->szTxt) && a_posusbfind->szTxt[sizetUsed])
    {
        sizetUsed += strnlen(a_posusbfind->szTxt + sizetUsed, sizeof(a_posusbfind->szTxt) - sizetUsed) + 1;
    }
    const size_t sizetLength = strlen(a_szString);
    // The last byte is held back for the closing empty string. With 7 bytes used, a string of 4
    // needs 5 with its NUL and one more for the end, so the block must have at least 13 bytes.
    if (sizetUsed + sizetLength + 1 > sizeof(a_posusbfind->szTxt) - 1)
    {
        OSLOG(OS_LOG_ERROR, "Data overflow!!!");
        return false;
    }
    memcpy(a_posusbfind->szTxt + sizetUsed, a_szString, sizetLength + 1);
    a_posusbfind->szTxt[sizetUsed + sizetLength + 1] = 0;

    // One row per known key. A row has either a text field with its size or plHex for a
    // hexadecimal number; a non-null plHex decides which.
    struct Key
    {
        const char *szKey;
        char *szField;
        size_t sizetField;
        int32_t *plHex;
    };
    const Key akey[] = {
        {"displayname=", a_posusbfind->szDeviceFriendlyName, sizeof(a_posusbfind->szDeviceFriendlyName), nullptr},
        {"lockportin=", a_posusbfind->szLockPortIn, sizeof(a_posusbfind->szLockPortIn), nullptr},
        {"eventportin=", a_posusbfind->szEventPortIn, sizeof(a_posusbfind->szEventPortIn), nullptr},
        {"mdl=", a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl), nullptr},
        {"mfg=", a_posusbfind->szMfg, sizeof(a_posusbfind->szMfg), nullptr},
        {"pid=", nullptr, 0, &a_posusbfind->lPid},
        {"sn=", a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), nullptr},
        {"vid=", nullptr, 0, &a_posusbfind->lVid},
    };
    for (const Key &key : akey)
    {
        if (!StrStartsWith(a_szString, key.szKey, true))
        {
            continue;
        }
        // The value starts right after the key: "mdl=X100" gives "X100". Nothing after the key
        // gives an empty field or the number 0. If a key is repeated, the later value replaces the
        // earlier one in the field, while the block keeps both strings.
        const char *szValue = a_szString + strlen(key.szKey);
        if (key.plHex)
        {
            *key.plHex = HexValue(szValue);
        }
        else
        {
            SetText(key.szField, key.sizetField, szValue);
            // The row is recognised by its field pointer. Each copy is checked against its own
            // field's size, so a long serial number can fit one and leave the other empty.
            if (key.szField == a_posusbfind->szSerialNumber)
            {
                SetText(a_posusbfind->szNetSerialNumber, sizeof(a_posusbfind->szNetSerialNumber), szValue);
            }
        }
        break;
    }
    return true;
}

// Copies the adapter's details into a device record. Text that is too long is limited to the field
// size less one, not cleared as in SetText. The MTU is not set here; OsDnsRecordToFind does that
// itself.
void OsDnsAdapterToFind(const OsDnsAdapter *a_posdnsadapter, OsUsbFind *a_posusbfind, bool a_blGuid)
{
    a_posusbfind->eosusbwire = a_posdnsadapter->eosusbwire;
    a_posusbfind->lAdapterIndex = a_posdnsadapter->lInterfaceIndex;
    SStrNcpy(a_posusbfind->szSuffix, sizeof(a_posusbfind->szSuffix), a_posdnsadapter->szDnsSuffix, sizeof(a_posusbfind->szSuffix) - 1);
    SStrNcpy(a_posusbfind->szDescription, sizeof(a_posusbfind->szDescription), a_posdnsadapter->szDescription,
             sizeof(a_posusbfind->szDescription) - 1);
    SStrNcpy(a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName), a_posdnsadapter->szFriendlyName,
             sizeof(a_posusbfind->szNicFriendlyName) - 1);
    OsUsbSsidCopy(&a_posusbfind->osusbssid, &a_posdnsadapter->osusbssid);
    if (a_blGuid)
    {
        SStrNcpy(a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid), a_posdnsadapter->szGuid, sizeof(a_posusbfind->szNicGuid) - 1);
    }
}

void OsDnsTxtToFind(const OsDnsTxt *a_posdnstxt, OsUsbFind *a_posusbfind)
{
    // Keeps the loop inside the array even if the count is larger than the number of slots.
    const uint32_t u32Count = a_posdnstxt->u32Count < OS_DNS_TXTSTRINGS ? a_posdnstxt->u32Count : OS_DNS_TXTSTRINGS;
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        char szString[OS_DNS_TXTSTRINGSIZE];
        SStrNcpy(szString, sizeof(szString), a_posdnstxt->aszString[u32], OS_DNS_TXTSTRINGSIZE - 1);
        if (!OsDnsTxtAdd(a_posusbfind, szString))
        {
            // The first string that does not fit ends the list, even if a later, shorter one
            // would; those already added stay.
            break;
        }
    }
}

// Builds a device record from one DNS record. Fields the type does not supply stay zero, and a
// type without a case gets neither name, so OsDnsAddServiceRecord will not add it. With a null
// argument the target is left untouched.
void OsDnsRecordToFind(const OsDnsRecord *a_posdnsrecord, OsUsbFind *a_posusbfind, int64_t a_tNow)
{
    if (!a_posdnsrecord || !a_posusbfind)
    {
        return;
    }
    memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    OsDnsAdapterToFind(&a_posdnsrecord->osdnsadapter, a_posusbfind, false);
    a_posusbfind->lMtu = a_posdnsrecord->osdnsadapter.lMtu;
    a_posusbfind->lTtl = (int32_t)a_posdnsrecord->u32Ttl;
    a_posusbfind->tMdnsSeen = a_tNow;
    switch (a_posdnsrecord->wType)
    {
    case OS_DNSTYPE_A:
        SetText(a_posusbfind->szHostname, sizeof(a_posusbfind->szHostname), a_posdnsrecord->szName);
        // The bytes are copied as received, so ulIpv4 is in network byte order.
        memcpy(&a_posusbfind->ulIpv4, a_posdnsrecord->data.abIpv4, 4);
        inet_ntop(AF_INET, a_posdnsrecord->data.abIpv4, a_posusbfind->szIpv4, sizeof(a_posusbfind->szIpv4));
        break;
    case OS_DNSTYPE_AAAA:
        SetText(a_posusbfind->szHostname, sizeof(a_posusbfind->szHostname), a_posdnsrecord->szName);
        memcpy(a_posusbfind->abIpv6, a_posdnsrecord->data.abIpv6, 16);
        inet_ntop(AF_INET6, a_posdnsrecord->data.abIpv6, a_posusbfind->szIpv6, sizeof(a_posusbfind->szIpv6));
        break;
    case OS_DNSTYPE_PTR:
        // A PTR carries the service in its name and the instance in its data, whereas SRV and TXT
        // have the instance as their own name. Putting it in szMdnsName in all three cases lets
        // them meet in one device.
        SetText(a_posusbfind->szService, sizeof(a_posusbfind->szService), a_posdnsrecord->szName);
        SetText(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_posdnsrecord->data.szPtr);
        break;
    case OS_DNSTYPE_SRV:
        SetText(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_posdnsrecord->szName);
        // SRV fills both names, which ties the instance to its host; address records, which know
        // only the host name, can then find the device.
        SetText(a_posusbfind->szHostname, sizeof(a_posusbfind->szHostname), a_posdnsrecord->data.osdnssrv.szTarget);
        SStrPrintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%u", a_posdnsrecord->data.osdnssrv.wPort);
        a_posusbfind->wPriority = a_posdnsrecord->data.osdnssrv.wPriority;
        a_posusbfind->wWeight = a_posdnsrecord->data.osdnssrv.wWeight;
        break;
    case OS_DNSTYPE_TXT:
        SetText(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_posdnsrecord->szName);
        OsDnsTxtToFind(&a_posdnsrecord->data.osdnstxt, a_posusbfind);
        break;
    default:
        break;
    }
}

// Updates the first listed device that matches, or creates one. It returns true if a device was
// updated or created, including an update that marks it as removed.
bool OsDnsAddServiceRecord(COsDeviceList *a_posdevicelist, uint16_t a_wType, const OsUsbFind *a_posusbfind, int32_t a_lSurpriseCountdown)
{
    (void)a_wType;
    if (!a_posdevicelist || !a_posusbfind)
    {
        return false;
    }
    for (OsUsbFind *posusbfind = a_posdevicelist->LinkGetFirst("OsDnsAddServiceRecord", __FILE__, __LINE__, true); posusbfind;
         posusbfind = a_posdevicelist->LinkGetNext(posusbfind))
    {
        // The adapter must agree along with either name, so the same device seen through two
        // interfaces has two entries.
        if (posusbfind->lAdapterIndex != a_posusbfind->lAdapterIndex ||
            (!OsDnsSameName(posusbfind->szMdnsName, a_posusbfind->szMdnsName) && !OsDnsSameName(posusbfind->szHostname, a_posusbfind->szHostname)))
        {
            continue;
        }
        posusbfind->bSurpriseRemoval = 0;
        posusbfind->lSurpriseCountdown = a_lSurpriseCountdown;
        OsUsbFindCopy(posusbfind, a_posusbfind);
        // Set after OsUsbFindCopy so that the record's TTL, zero included, is what remains. TTL 0
        // then gives OS_USBPNP_REMOVED and, say, 120 gives OS_USBPNP_ADDED; a removed entry is not
        // unlinked here.
        posusbfind->lTtl = a_posusbfind->lTtl;
        posusbfind->eosusbpnp = a_posusbfind->lTtl == 0 ? OS_USBPNP_REMOVED : OS_USBPNP_ADDED;
        a_posdevicelist->LinkUnlock();
        return true;
    }
    a_posdevicelist->LinkUnlock();
    // A withdrawal for a device that is not listed has nothing to remove, and must not create an
    // entry.
    if (a_posusbfind->lTtl == 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> Skip this record...");
        return false;
    }
    // A device without either name could not be matched by a later record, so each new one would
    // add another entry.
    if (!a_posusbfind->szMdnsName[0] && !a_posusbfind->szHostname[0])
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> No mdns name...");
        return false;
    }
    OsUsbFind *posusbfind = a_posdevicelist->LinkCreateAndLock(a_posusbfind);
    if (!posusbfind)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
        return false;
    }
    COsDeviceList::SetSurpriseRemoval(posusbfind, false);
    posusbfind->eosusbpnp = OS_USBPNP_ADDED;
    a_posdevicelist->LinkUnlock();
    return true;
}

// Makes the trace test, which is private to the unnamed namespace, callable from elsewhere.
bool OsDnsMdnsTrace()
{
    return MdnsTrace();
}

// Gives 0 when there is no configuration object, so a caller cannot tell that case from a
// configured 0.
int32_t OsDnsCfgLong(uint32_t a_u32Tag)
{
    return g_poscfg ? OsCfgStrToLong(g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag)) : 0;
}
