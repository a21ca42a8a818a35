// Device records: name tables, Wi-Fi names, connection names, the filling of a
// find record and its dump.
#include "os_cosusb_records.h"

#include <cstdio>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosusb.h"

// Turns wire types, pipe flags, Wi-Fi names and connection types into text or back, and fills,
// merges and prints find records. OsUsbCopyInfoToFind builds a find record from an info record,
// while OsUsbFindSet packs loose arguments into a zeroed record and hands it to OsUsbFindCopy, so
// the rules for what counts as "not given" live in the copy. Wi-Fi names enter as hex, bytes or
// text and end in one record holding all three forms. The first two tables are indexed directly by
// the wire value, so an entry's position is its meaning.
const char *const g_aszOsUsbWireName[OS_USBWIRE_NAMECOUNT] = {
    "OS_USBWIRE_UNDEFINED", "OS_USBWIRE_USB", "OS_USBWIRE_ETHER", "OS_USBWIRE_3", "OS_USBWIRE_WIFI", "OS_USBWIRE_5",
    "OS_USBWIRE_6", "OS_USBWIRE_7", "OS_USBPIPE_1394", "OS_USBPIPE_9", "OS_USBPIPE_10", "OS_USBPIPE_11",
    "OS_USBPIPE_12", "OS_USBPIPE_13", "OS_USBPIPE_14", "OS_USBPIPE_15", "OS_USBPIPE_STATICIP", "OS_USBPIPE_LAST"};

// Runs parallel to the table above: the same index must describe the same wire in both, so an
// entry added or moved in one has to be added or moved in the other.
const char *const g_aszOsUsbWireText[OS_USBWIRE_NAMECOUNT] = {"undefined", "usb", "ether", "3", "wifi", "5", "6", "7", "1394",
                                                              "9", "10", "11", "12", "13", "14", "15", "staticip", "last"};

// Each row pairs a text with its value, so unlike the wire tables the order here is free and a
// value need not equal its row number.
const OsUsbPipeFlagsName g_aosusbpipeflagsname[OS_USBPIPEFLAGS_NAMECOUNT] = {
    {"OS_USBPIPEFLAGS_UNDEFINED", OS_USBPIPEFLAGS_UNDEFINED},
    {"OS_USBPIPEFLAGS_PAUSE", OS_USBPIPEFLAGS_PAUSE},
    {"OS_USBPIPEFLAGS_ALTERNATE", OS_USBPIPEFLAGS_ALTERNATE},
    {"OS_USBPIPEFLAGS_MONITORBUTTONEVENTS", OS_USBPIPEFLAGS_MONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS", OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_BULKINTERRUPT", OS_USBPIPEFLAGS_BULKINTERRUPT},
    {"OS_USBPIPEFLAGS_LAST", OS_USBPIPEFLAGS_LAST},
    {"OS_USBPIPEFLAGS_REMOVEFROMWINDOWS", OS_USBPIPEFLAGS_REMOVEFROMWINDOWS},
    {"OS_USBPIPEFLAGS_REMOVEFROMNET", OS_USBPIPEFLAGS_REMOVEFROMNET},
    {"OS_USBPIPEFLAGS_OPENUSBRESET", OS_USBPIPEFLAGS_OPENUSBRESET}};

// Walks the table and compares whole names with case, so "os_usbpipeflags_pause" is not found. The
// output is written only on a match; on false the caller's value is as it was before the call.
bool OsUsbPipeFlagsFromName(const char *a_szName, uint32_t *a_pulValue)
{
    if (!a_szName || !a_pulValue)
    {
        return false;
    }
    for (const OsUsbPipeFlagsName &row : g_aosusbpipeflagsname)
    {
        if (!strcmp(row.szName, a_szName))
        {
            *a_pulValue = row.ulValue;
            return true;
        }
    }
    return false;
}

// Index 16 gives "OS_USBPIPE_STATICIP". A value below zero or past the table gives null rather
// than a placeholder, so a caller that prints the result has to deal with null first, as
// OsUsbFindDump does.
const char *OsUsbWireName(int32_t a_i32Wire)
{
    return (a_i32Wire >= 0 && a_i32Wire < OS_USBWIRE_NAMECOUNT) ? g_aszOsUsbWireName[a_i32Wire] : nullptr;
}

// Same range rule as OsUsbWireName, but with the short lower-case form: index 4 gives "wifi", and
// a value outside the table gives null.
const char *OsUsbWireText(int32_t a_i32Wire)
{
    return (a_i32Wire >= 0 && a_i32Wire < OS_USBWIRE_NAMECOUNT) ? g_aszOsUsbWireText[a_i32Wire] : nullptr;
}

bool OsUsbSsidClear(OsUsbSsid *a_posusbssid)
{
    if (!a_posusbssid)
    {
        return false;
    }
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    return true;
}

// Copies the whole record at once, so the length, raw bytes, text and hex text stay in step with
// each other. The previous content of the destination is replaced even when the source is empty.
bool OsUsbSsidCopy(OsUsbSsid *a_posusbssidDst, const OsUsbSsid *a_posusbssidSrc)
{
    if (!a_posusbssidDst || !a_posusbssidSrc)
    {
        return false;
    }
    memcpy(a_posusbssidDst, a_posusbssidSrc, sizeof(*a_posusbssidDst));
    return true;
}

namespace
{
// Gives 0 to 15 for a hex digit in either case, and -1 for anything else, so callers must test the
// sign before using the result as a number. 'b' gives 'b' - 'a' + 10 = 11.
int HexDigit(char a_c)
{
    if (a_c >= '0' && a_c <= '9')
    {
        return a_c - '0';
    }
    if (a_c >= 'a' && a_c <= 'f')
    {
        return a_c - 'a' + 10;
    }
    if (a_c >= 'A' && a_c <= 'F')
    {
        return a_c - 'A' + 10;
    }
    return -1;
}
} // namespace

// Fills the record from hex text, two digits to a byte: "4a6F" gives bLength 2 and the bytes 0x4a
// and 0x6f. Text that is too long or of odd length is refused before the record is touched, so a
// failed call leaves the old name in place. An empty string is accepted and leaves a zeroed
// record.
bool OsUsbSsidFromHex(OsUsbSsid *a_posusbssid, const char *a_szHex)
{
    if (!a_posusbssid || !a_szHex)
    {
        return false;
    }
    char szWork[128];
    // Working on a copy lets the caller pass the record's own szSsidHex, which the memset below
    // would otherwise wipe before it is read. Input cut here to 127 characters is still longer
    // than 64, so the cut cannot make an oversized name pass the length check.
    SStrNcpy(szWork, sizeof(szWork), a_szHex, sizeof(szWork) - 1);
    const size_t sizetLength = strlen(szWork);
    // 64 digits are 32 bytes, the same limit that OsUsbSsidFromBytes and OsUsbSsidFromText apply.
    if (sizetLength > 64)
    {
        OSLOG(1, "usb>>> ssid is too big...<%s>", szWork);
        return false;
    }
    // The loop below reads szWork[i + 1] for each even i, so it relies on the length being even.
    if (sizetLength & 1)
    {
        OSLOG(1, "usb>>> odd number of hexits, that can't be right...<%s> %d", szWork, (int)sizetLength);
        return false;
    }
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    a_posusbssid->bLength = (uint8_t)(sizetLength / 2);
    for (size_t i = 0; i < sizetLength; i += 2)
    {
        // The digits are kept as the caller wrote them, so "4F" stays upper case here, whereas
        // OsUsbSsidFromBytes writes lower case. Comparing two hex texts by case can therefore tell
        // equal names apart.
        a_posusbssid->szSsidHex[i] = szWork[i];
        a_posusbssid->szSsidHex[i + 1] = szWork[i + 1];
        // Reading stops at the first character that is not a hex digit.
        uint32_t u32 = 0;
        // The high digit is handled first, and the low one is looked at only if the high one was
        // valid. "4a" gives 4 * 16 + 10 = 74, "4z" gives 4, and "z4" gives 0; the call still
        // returns true in the last two cases.
        const int iHigh = HexDigit(szWork[i]);
        if (iHigh >= 0)
        {
            u32 = (uint32_t)iHigh;
            const int iLow = HexDigit(szWork[i + 1]);
            if (iLow >= 0)
            {
                u32 = u32 * 16 + (uint32_t)iLow;
            }
        }
        a_posusbssid->abSsid[i / 2] = (uint8_t)u32;
        a_posusbssid->szSsid[i / 2] = (char)u32;
    }
    return true;
}

// Fills all forms of the name from 1 to 32 raw bytes. The bytes need no terminator and may include
// zeros, which is why bLength and not the length of szSsid tells how long the name is. A length of
// zero is refused here; OsUsbSsidFromText handles the empty name itself.
bool OsUsbSsidFromBytes(OsUsbSsid *a_posusbssid, const uint8_t *a_pbBytes, uint32_t a_u32Length)
{
    if (!a_posusbssid || !a_pbBytes || a_u32Length == 0)
    {
        return false;
    }
    if (a_u32Length > 32)
    {
        // The precision keeps the print within the first 32 bytes, as the input need not be
        // NUL-terminated.
        OSLOG(1, "usb>>> ssid is too big...<%.32s>", (const char *)a_pbBytes);
        return false;
    }
    // The bytes are set aside before the record is zeroed, so a_pbBytes may point into the same
    // record, for example at its abSsid.
    uint8_t abWork[32];
    memcpy(abWork, a_pbBytes, a_u32Length);
    memset(a_posusbssid, 0, sizeof(*a_posusbssid));
    a_posusbssid->bLength = (uint8_t)a_u32Length;
    for (uint32_t i = 0; i < a_u32Length; i++)
    {
        a_posusbssid->abSsid[i] = abWork[i];
        a_posusbssid->szSsid[i] = (char)abWork[i];
        // Each call writes two digits and a NUL, and the next call overwrites that NUL with its
        // first digit. For 32 bytes the last NUL lands at index 64, so szSsidHex has to hold 65
        // characters.
        snprintf(a_posusbssid->szSsidHex + 2 * i, 3, "%02x", abWork[i]);
    }
    return true;
}

// Measures the text and passes its bytes on to OsUsbSsidFromBytes, so the length limit counts
// bytes, not visible characters: a name with multi-byte characters reaches 32 sooner.
bool OsUsbSsidFromText(OsUsbSsid *a_posusbssid, const char *a_szText)
{
    if (!a_posusbssid || !a_szText)
    {
        return false;
    }
    // The scan stops at 64 characters, which is enough to tell an oversized name from a good one
    // without walking through a very long string.
    const size_t sizetLength = strnlen(a_szText, 64);
    if (sizetLength > 32)
    {
        OSLOG(1, "usb>>> ssid is too big...<%.63s>", a_szText);
        return false;
    }
    // An empty text means "no name" and succeeds with a zeroed record. It has to be caught here
    // because OsUsbSsidFromBytes returns false for length zero.
    if (sizetLength == 0)
    {
        memset(a_posusbssid, 0, sizeof(*a_posusbssid));
        return true;
    }
    return OsUsbSsidFromBytes(a_posusbssid, (const uint8_t *)a_szText, (uint32_t)sizetLength);
}

// Returns either a constant string or the thread's buffer, so the caller must not free or change
// it. A formatted answer lasts only until the same thread formats another one; copy it to keep it.
// The TLS version has no effect on a USB wire.
const char *OsUsbConnectionName(const OsUsbFind *a_posusbfind, int32_t a_i32TlsVersion)
{
    // One buffer per thread: an answer stays valid while other threads format theirs.
    static thread_local char s_szConnectionName[32];
    if (!a_posusbfind)
    {
        return "WIRE-???";
    }
    const char *szBase = nullptr;
    switch (a_posusbfind->eosusbwire)
    {
    case OS_USBWIRE_USB:
        switch (a_posusbfind->eosusbversion)
        {
        case OS_USBVERSION_10: return "USBSCAN/1.0";
        case OS_USBVERSION_11: return "USBSCAN/1.1";
        case OS_USBVERSION_20: return "USBSCAN/2.0";
        case OS_USBVERSION_30: return "USBSCAN/3.0";
        default:
            // The longest result, with -2147483648 as the version, takes 28 characters and a NUL,
            // which fits the 32-byte buffer. A longer prefix would need that sum done again.
            snprintf(s_szConnectionName, sizeof(s_szConnectionName), "USBSCAN/UNKNOWN(%d)", (int)a_posusbfind->eosusbversion);
            return s_szConnectionName;
        }
    case OS_USBWIRE_ETHER: szBase = "ETHER"; break;
    case OS_USBWIRE_WIFI: szBase = "WIFI"; break;
    case OS_USBPIPE_STATICIP: szBase = "STATICIP"; break;
    default:
        snprintf(s_szConnectionName, sizeof(s_szConnectionName), "UNKNOWN(%d)", (int)a_posusbfind->eosusbwire);
        return s_szConnectionName;
    }
    // Row is the wire and column the TLS version: none, 1.2, 1.3. These common answers are
    // constants, so they stay valid across later calls, unlike the formatted ones.
    static const char *const s_aszPlain[3][3] = {{"ETHER", "ETHER/TLS1.2", "ETHER/TLS1.3"},
                                                 {"WIFI", "WIFI/TLS1.2", "WIFI/TLS1.3"},
                                                 {"STATICIP", "STATICIP/TLS1.2", "STATICIP/TLS1.3"}};
    // Other wires have already returned from the switch above, so whatever is neither ETHER nor
    // WIFI here is STATICIP. A new wire added to that switch needs its own row and its own test
    // here.
    const int iRow = a_posusbfind->eosusbwire == OS_USBWIRE_ETHER ? 0 : (a_posusbfind->eosusbwire == OS_USBWIRE_WIFI ? 1 : 2);
    switch (a_i32TlsVersion)
    {
    case 0: return s_aszPlain[iRow][0];
    case 303: return s_aszPlain[iRow][1];
    case 304: return s_aszPlain[iRow][2];
    default:
        // A version without a column is shown by its number: 302 on an ETHER wire gives
        // "ETHER/TLS(302)".
        snprintf(s_szConnectionName, sizeof(s_szConnectionName), "%s/TLS(%d)", szBase, (int)a_i32TlsVersion);
        return s_szConnectionName;
    }
}

// Fills a caller's find record from the one held inside the info record, then sets the handle, the
// chunk size and the connection state, which do not come from that inner record. The wire type
// decides which of the address, version and 1394 fields carry a value; those that do not apply are
// cleared so that nothing from an earlier use of the record remains in them.
EOSSTS OsUsbCopyInfoToFind(OsUsbFind *a_posusbfind, OsUsbInfo *a_posusbinfo, size_t a_sizetMaxChunkSize)
{
    if (!a_posusbfind)
    {
        OSLOG(1, "a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbinfo)
    {
        OSLOG(1, "a_posusbinfo is null...");
        return OS_STS_FAILURE;
    }
    const OsUsbFind *pSrc = &a_posusbinfo->osusbfind;
    // The handle is the info record's own address, not a copy, so it is usable only for as long as
    // that info record exists.
    a_posusbfind->pvHandle = a_posusbinfo;
    a_posusbfind->eosusbwire = pSrc->eosusbwire;
    switch (pSrc->eosusbwire)
    {
    case OS_USBWIRE_USB:
        // Versions are folded into three steps: anything below OS_USBVERSION_20 becomes
        // OS_USBVERSION_11, anything from there to below OS_USBVERSION_30 becomes
        // OS_USBVERSION_20, and the rest OS_USBVERSION_30. OsUsbConnectionName on the result
        // therefore answers with 1.1, 2.0 or 3.0.
        a_posusbfind->eosusbversion = pSrc->eosusbversion < OS_USBVERSION_20 ? OS_USBVERSION_11
                                      : pSrc->eosusbversion < OS_USBVERSION_30 ? OS_USBVERSION_20
                                                                               : OS_USBVERSION_30;
        a_posusbfind->szAddress[0] = 0;
        memset(a_posusbfind->ab1394Data, 0, sizeof(a_posusbfind->ab1394Data));
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBPIPE_STATICIP:
        a_posusbfind->eosusbversion = 0;
        SStrCpy(a_posusbfind->szAddress, sizeof(a_posusbfind->szAddress), pSrc->szAddress);
        memset(a_posusbfind->ab1394Data, 0, sizeof(a_posusbfind->ab1394Data));
        break;
    case OS_USBPIPE_1394:
        a_posusbfind->eosusbversion = 0;
        a_posusbfind->szAddress[0] = 0;
        memcpy(a_posusbfind->ab1394Data, pSrc->ab1394Data, sizeof(a_posusbfind->ab1394Data));
        break;
    // An unrecognized wire is logged but does not fail the call. The version, address, 1394 data,
    // ids, chunk size and bSimDefault keep what the caller had in them, while the texts and the
    // connection state below are still filled.
    default: OSLOG(1, "unrecognized eosusbwire...%d", (int)pSrc->eosusbwire); break;
    }
    // Repeats the wires handled by the switch above. A wire added there must be added here too, or
    // its ids and chunk size are not carried over.
    if (pSrc->eosusbwire == OS_USBWIRE_USB || pSrc->eosusbwire == OS_USBWIRE_ETHER || pSrc->eosusbwire == OS_USBWIRE_WIFI ||
        pSrc->eosusbwire == OS_USBPIPE_STATICIP || pSrc->eosusbwire == OS_USBPIPE_1394)
    {
        a_posusbfind->lVid = pSrc->lVid;
        a_posusbfind->lPid = pSrc->lPid;
        a_posusbfind->sizetMaxChunkSize = a_sizetMaxChunkSize;
        a_posusbfind->bSimDefault = pSrc->bSimDefault;
    }
    // These texts are copied for every wire and without a test for empty, unlike in OsUsbFindCopy,
    // where an empty source text leaves the destination alone.
    SStrCpy(a_posusbfind->szDeviceFriendlyName, sizeof(a_posusbfind->szDeviceFriendlyName), pSrc->szDeviceFriendlyName);
    SStrCpy(a_posusbfind->szModelName, sizeof(a_posusbfind->szModelName), pSrc->szModelName);
    SStrCpy(a_posusbfind->szDeviceType, sizeof(a_posusbfind->szDeviceType), pSrc->szDeviceType);
    SStrCpy(a_posusbfind->szGroup, sizeof(a_posusbfind->szGroup), pSrc->szGroup);
    SStrCpy(a_posusbfind->szMfg, sizeof(a_posusbfind->szMfg), pSrc->szMfg);
    SStrCpy(a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl), pSrc->szMdl);
    SStrCpy(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), pSrc->szSerialNumber);
    SStrCpy(a_posusbfind->szDevicefilename, sizeof(a_posusbfind->szDevicefilename), pSrc->szDevicefilename);
    SStrCpy(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), pSrc->szMdnsName);
    SStrCpy(a_posusbfind->szFlatbedIntegrated, sizeof(a_posusbfind->szFlatbedIntegrated), pSrc->szFlatbedIntegrated);
    // Only states 2 and 3 count as online; any other value of lState reports the device as
    // offline.
    a_posusbfind->eosusbconnection = (a_posusbinfo->lState == 2 || a_posusbinfo->lState == 3) ? OS_USBCONNECTION_ONLINE : OS_USBCONNECTION_OFFLINE;
    OSLOG(8, "%s", "");
    OSLOG(8, "usb>>> eosusbwire:             0x%x", (unsigned)a_posusbfind->eosusbwire);
    OSLOG(8, "usb>>> eosusbversion:          %d", (int)a_posusbfind->eosusbversion);
    OSLOG(8, "usb>>> lVid:                   0x%04x", (unsigned)a_posusbfind->lVid);
    OSLOG(8, "usb>>> lPid:                   0x%04x", (unsigned)a_posusbfind->lPid);
    OSLOG(8, "usb>>> szDeviceFriendlyName:   %s", a_posusbfind->szDeviceFriendlyName);
    OSLOG(8, "usb>>> szModelName:            %s", a_posusbfind->szModelName);
    OSLOG(8, "usb>>> szDeviceType:           %s", a_posusbfind->szDeviceType);
    OSLOG(8, "usb>>> szGroup:                %s", a_posusbfind->szGroup);
    OSLOG(8, "usb>>> szMfg:                  %s", a_posusbfind->szMfg);
    OSLOG(8, "usb>>> szMdl:                  %s", a_posusbfind->szMdl);
    OSLOG(8, "usb>>> szSerialNumber:         %s", a_posusbfind->szSerialNumber);
    OSLOG(8, "usb>>> sizetMaxChunkSize:      %d", (int)a_posusbfind->sizetMaxChunkSize);
    OSLOG(8, "usb>>> eosusbconnection:       %d", (int)a_posusbfind->eosusbconnection);
    OSLOG(8, "usb>>> szFlatbedIntegrated:    %s", a_posusbfind->szFlatbedIntegrated);
    OSLOG(8, "usb>>> szDevicefilename:       %s", a_posusbfind->szDevicefilename);
    return OS_STS_SUCCESS;
}

// Writes the record to the log at level 4 and, for one application, to the console as well.
// Nothing is changed in the record, and a null title prints as an empty one.
void OsUsbFindDump(const char *a_szTitle, const OsUsbFind *a_posusbfind)
{
    COsLog *poslog = g_poslog;
    // With no log, or with its level at zero, the function returns here, so the console copy
    // further down is skipped too and not just the log lines.
    if (!poslog || !poslog->GetLevel() || !a_posusbfind)
    {
        return;
    }
    const OsUsbFind *p = a_posusbfind;
    const char *szTitle = a_szTitle ? a_szTitle : "";
    // The name is null for a wire outside the table; the prints below put an empty string in its
    // place, since null must not reach a %s.
    const char *szWire = OsUsbWireName(p->eosusbwire);
    OSLOG(4, "*** %s ***", szTitle);
    OSLOG(4, "eosusbwire.................................%s %d", szWire ? szWire : "", (int)p->bDeviceConfig);
    OSLOG(4, "Mdns/Service/Host..........................<%s> <%s> <%s>", p->szMdnsName, p->szService, p->szHostname);
    OSLOG(4, "DeviceFriendly/Friendly....................<%s>", p->szDeviceFriendlyName);
    OSLOG(4, "Group/Type/Integrated......................<%s> <%s> <%s>", p->szGroup, p->szDeviceType, p->szFlatbedIntegrated);
    OSLOG(4, "Mfg/Mdl....................................<%s> <%s>", p->szMfg, p->szMdl);
    OSLOG(4, "Model/Folder/Directory.....................<%s> <%s> <%s>", p->szModelName, p->szFolder, p->szDirectory);
    OSLOG(4, "Serial/USB Serial/Net Serial/Minimum.......<%s> <%s> <%s> <%s> <%s>", p->szSerialNumber, p->szUsbSerialNumber,
          p->szNetSerialNumber, p->szMinimumSerialNumber, p->szMaximumSerialNumber);
    OSLOG(4, "Version/VID/PID/Rev........................0x%x 0x%04x 0x%04x 0x%04x", (unsigned)p->eosusbversion, (unsigned)p->lVid,
          (unsigned)p->lPid, (unsigned)p->lRev);
    OSLOG(4, "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...%d <%s>/<%s> <%s>/<%s>/<%s>", (int)p->lAdapterIndex, p->szIpv4, p->szIpv6,
          p->szLockPortIn, p->szLockPortOut, p->szEventPortIn);
    OSLOG(4, "Suffix/Description/Friendly/MTU............<%s> <%s> <%s> %d", p->szSuffix, p->szDescription, p->szNicFriendlyName, (int)p->lMtu);
    OSLOG(4, "SSID/SSIDHEX...............................<%s> <%s>", p->osusbssid.szSsid, p->osusbssid.szSsidHex);
    OSLOG(4, "Priority/Weight/TTL........................%d %d %d", (int)p->wPriority, (int)p->wWeight, (int)p->lTtl);
    OSLOG(4, "Resource (flatbed).........................<%s> <%s> <%s>", p->szResourceModelName, p->szResourceDeviceType,
          p->szResourceDevicefilename);
    // The TXT strings, each NUL-terminated, ended by an empty one; never past the field.
    size_t sizetAt = 0;
    // With "a=1" and "b=2" stored one after the other, the offset goes from 0 to 4 to 8, where the
    // empty string ends the loop. If the last text fills the field without a NUL, strnlen returns
    // what is left, the offset passes the field's size and the first test ends the loop before the
    // byte is read.
    while (sizetAt < sizeof(p->szTxt) && p->szTxt[sizetAt])
    {
        const size_t sizetLength = strnlen(p->szTxt + sizetAt, sizeof(p->szTxt) - sizetAt);
        // The explicit length keeps the print inside the field even when the last text has no NUL.
        OSLOG(4, "Text.......................................%.*s", (int)sizetLength, p->szTxt + sizetAt);
        sizetAt += sizetLength + 1;
    }
    // Without a configuration the name is an empty string, in which strstr finds no match, so the
    // console copy is skipped.
    const char *szApplication = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION) : "";
    if (strstr(szApplication, "quilltxt"))
    {
        // One call carries the whole layout, so the arguments must follow the order of the format
        // exactly. It differs from the log lines above: bDeviceConfig and szEventPortIn are left
        // out, and numbers are printed unsigned, so an adapter index of -1 shows as 4294967295
        // here and as -1 in the log.
        OsPrintf("\r\n*** %s ***\r\neosusbwire..............................%s\r\nMdns/Service/Host.......................<%s> <%s> <%s>\r\n"
                 "DeviceFriendly..........................<%s>\r\nGroup/Type/Integrated...................<%s> <%s> <%s>\r\n"
                 "Mfg/Mdl.................................<%s> <%s>\r\nModel/Folder/Directory..................<%s> <%s> <%s>\r\n"
                 "Serial/USB Serial/Net SN/Min SN/Max.....<%s> <%s> <%s> <%s> <%s>\r\n"
                 "Version/VID/PID/Rev.....................0x%x 0x%04x 0x%04x 0x%04x\r\n"
                 "Adapter/IPv4/IPv6/LockIn/LockOut........%u <%s> <%s> <%s> <%s>\r\n"
                 "Suffix/Description/Friendly/MTU.........<%s> <%s> <%s> %u\r\nSSID/SSIDHEX............................<%s> <%s>\r\n"
                 "Priority/Weight/TTL.....................%u %u %u\r\nResource (flatbed)......................<%s> <%s> <%s>\r\n",
                 szTitle, szWire ? szWire : "", p->szMdnsName, p->szService, p->szHostname, p->szDeviceFriendlyName, p->szGroup,
                 p->szDeviceType, p->szFlatbedIntegrated, p->szMfg, p->szMdl, p->szModelName, p->szFolder, p->szDirectory,
                 p->szSerialNumber, p->szUsbSerialNumber, p->szNetSerialNumber, p->szMinimumSerialNumber, p->szMaximumSerialNumber,
                 (unsigned)p->eosusbversion, (unsigned)p->lVid, (unsigned)p->lPid, (unsigned)p->lRev, (unsigned)p->lAdapterIndex,
                 p->szIpv4, p->szIpv6, p->szLockPortIn, p->szLockPortOut, p->szSuffix, p->szDescription, p->szNicFriendlyName,
                 (unsigned)p->lMtu, p->osusbssid.szSsid, p->osusbssid.szSsidHex, (unsigned)p->wPriority, (unsigned)p->wWeight,
                 (unsigned)p->lTtl, p->szResourceModelName, p->szResourceDeviceType, p->szResourceDevicefilename);
        // The offset still stands at the end of the list from the log loop, so it must go back to
        // zero before the texts are walked again.
        sizetAt = 0;
        while (sizetAt < sizeof(p->szTxt) && p->szTxt[sizetAt])
        {
            const size_t sizetLength = strnlen(p->szTxt + sizetAt, sizeof(p->szTxt) - sizetAt);
            OsPrintf("Text....................................%.*s\r\n", (int)sizetLength, p->szTxt + sizetAt);
            sizetAt += sizetLength + 1;
        }
        fflush(stdout);
    }
}

namespace
{
// Both arrays share the one size N, so merging fields of different lengths does not compile. An
// empty source means "not given", and so a merge cannot be used to blank a text.
template <size_t N>
void MergeText(char (&a_szDst)[N], const char (&a_szSrc)[N])
{
    if (a_szSrc[0])
    {
        SStrNcpy(a_szDst, N, a_szSrc, N - 1);
    }
}
// Zero, or null for a pointer, means "not given". A flag that is 1 in the destination stays 1 when
// the source holds 0, so a merge can set flags but not clear them.
template <class T>
void MergeNumber(T &a_dst, const T &a_src)
{
    if (a_src)
    {
        a_dst = a_src;
    }
}

// A text argument into a zeroed field: cut to the field, nothing for null.
template <size_t N>
void SetText(char (&a_szDst)[N], const char *a_szSrc)
{
    if (a_szSrc)
    {
        SStrNcpy(a_szDst, N, a_szSrc, N - 1);
    }
}
// NUL-terminated texts ended by an empty one, cut to the field so that the
// field always ends with two NULs.
template <size_t N>
void CopyMultiText(char (&a_szDst)[N], const char *a_szSrc)
{
    if (!a_szSrc)
    {
        return;
    }
    size_t sizetAt = 0;
    // The source must end with an empty string, since that is what stops the loop short of the
    // field's end. With N = 8 and the texts "ab" and "cdef", "ab" goes to 0, the second text is
    // cut to "cde" at 3, and the offset becomes 7, which ends the loop with bytes 6 and 7 still
    // zero.
    while (sizetAt + 2 < N && a_szSrc[sizetAt])
    {
        const size_t sizetLength = strnlen(a_szSrc + sizetAt, N - 2 - sizetAt);
        // The NUL after each text is not copied but skipped over, so the destination has to be
        // zeroed before the call, as OsUsbFindSet does.
        memcpy(a_szDst + sizetAt, a_szSrc + sizetAt, sizetLength);
        sizetAt += sizetLength + 1;
    }
}
} // namespace

// Merges s into d field by field: what s holds replaces what d holds, and what is empty or zero in
// s leaves d alone. The exception is the 1394 data, which is taken over even when it is all zero.
// To reset a field, the caller has to write to d directly.
bool OsUsbFindCopy(OsUsbFind *d, const OsUsbFind *s)
{
    if (!d || !s)
    {
        OSLOG(1, "null argument...");
        return false;
    }
    MergeNumber(d->eosusbwire, s->eosusbwire);
    MergeText(d->szGroup, s->szGroup);
    MergeText(d->szModelName, s->szModelName);
    MergeText(d->szSerialNumber, s->szSerialNumber);
    MergeNumber(d->sizetMaxChunkSize, s->sizetMaxChunkSize);
    MergeNumber(d->pvHandle, s->pvHandle);
    MergeNumber(d->eosusbversion, s->eosusbversion);
    MergeNumber(d->lVid, s->lVid);
    MergeNumber(d->lPid, s->lPid);
    // The 1394 data is given whenever a source record is.
    memcpy(d->ab1394Data, s->ab1394Data, sizeof(d->ab1394Data));
    MergeNumber(d->eosusbconnection, s->eosusbconnection);
    MergeText(d->szAddress, s->szAddress);
    MergeText(d->szDevicefilename, s->szDevicefilename);
    MergeText(d->szDeviceType, s->szDeviceType);
    MergeText(d->szFlatbedIntegrated, s->szFlatbedIntegrated);
    MergeNumber(d->lReserved, s->lReserved);
    MergeNumber(d->bSimDefault, s->bSimDefault);
    MergeNumber(d->eosusbpnp, s->eosusbpnp);
    MergeNumber(d->bDeviceConfig, s->bDeviceConfig);
    MergeText(d->szDeviceFriendlyName, s->szDeviceFriendlyName);
    MergeText(d->szFolder, s->szFolder);
    MergeText(d->szMfg, s->szMfg);
    MergeText(d->szMdl, s->szMdl);
    MergeNumber(d->bListed, s->bListed);
    MergeNumber(d->bFound, s->bFound);
    MergeText(d->szDirectory, s->szDirectory);
    MergeText(d->szResourceModelName, s->szResourceModelName);
    MergeText(d->szResourceDeviceType, s->szResourceDeviceType);
    MergeText(d->szResourceDevicefilename, s->szResourceDevicefilename);
    MergeNumber(d->lAdapterIndex, s->lAdapterIndex);
    MergeText(d->szSuffix, s->szSuffix);
    MergeText(d->szDescription, s->szDescription);
    MergeText(d->szNicFriendlyName, s->szNicFriendlyName);
    MergeText(d->szNicGuid, s->szNicGuid);
    // The hex text decides whether a Wi-Fi name was given, and then the whole record is copied so
    // that its length, bytes and texts match. A record with only szSsid filled in would not be
    // merged.
    if (s->osusbssid.szSsidHex[0])
    {
        OsUsbSsidCopy(&d->osusbssid, &s->osusbssid);
    }
    MergeText(d->szSsidAdhoc, s->szSsidAdhoc);
    MergeNumber(d->lMtu, s->lMtu);
    MergeText(d->szIpDns, s->szIpDns);
    MergeText(d->szIpv4, s->szIpv4);
    MergeText(d->szIpv6, s->szIpv6);
    // Looks at the first byte in memory, not at the whole number: a value whose first byte is zero
    // counts as not given, whatever the other bytes hold. The IPv6 test below works the same way.
    if (((const uint8_t *)&s->ulIpv4)[0])
    {
        d->ulIpv4 = s->ulIpv4;
    }
    if (s->abIpv6[0])
    {
        memcpy(d->abIpv6, s->abIpv6, sizeof(d->abIpv6));
    }
    MergeText(d->szLockPortIn, s->szLockPortIn);
    MergeText(d->szLockPortOut, s->szLockPortOut);
    MergeText(d->szEventPortIn, s->szEventPortIn);
    MergeText(d->szService, s->szService);
    MergeNumber(d->lTtl, s->lTtl);
    MergeText(d->szHostname, s->szHostname);
    MergeText(d->szMdnsName, s->szMdnsName);
    MergeNumber(d->wPriority, s->wPriority);
    MergeNumber(d->wWeight, s->wWeight);
    // A net serial number also becomes the general one, replacing what was merged from
    // s->szSerialNumber above. The order matters: with "A" as the general, "B" as the net and "C"
    // as the USB serial number, d->szSerialNumber goes from "A" to "B" and ends as "C".
    if (s->szNetSerialNumber[0])
    {
        MergeText(d->szNetSerialNumber, s->szNetSerialNumber);
        SStrCpy(d->szSerialNumber, sizeof(d->szSerialNumber), s->szNetSerialNumber);
    }
    // The field holds several texts, and MergeText would stop at the first NUL and lose the rest,
    // so the full field is copied. The old list is replaced as a whole, not extended.
    if (s->szTxt[0])
    {
        memcpy(d->szTxt, s->szTxt, sizeof(d->szTxt));
    }
    MergeNumber(d->bStaticipPresent, s->bStaticipPresent);
    MergeNumber(d->eosusbtls, s->eosusbtls);
    MergeNumber(d->eosusbmdnsneeded, s->eosusbmdnsneeded);
    MergeNumber(d->lRev, s->lRev);
    // Comes after the net serial number so that the USB one wins when both are given.
    if (s->szUsbSerialNumber[0])
    {
        MergeText(d->szUsbSerialNumber, s->szUsbSerialNumber);
        SStrCpy(d->szSerialNumber, sizeof(d->szSerialNumber), s->szUsbSerialNumber);
    }
    MergeText(d->szMinimumSerialNumber, s->szMinimumSerialNumber);
    MergeText(d->szMaximumSerialNumber, s->szMaximumSerialNumber);
    MergeNumber(d->bReserved, s->bReserved);
    MergeNumber(d->bSurpriseRemoval, s->bSurpriseRemoval);
    MergeNumber(d->lSurpriseCountdown, s->lSurpriseCountdown);
    MergeNumber(d->tMdnsSeen, s->tMdnsSeen);
    MergeNumber(d->tStaticipPolled, s->tStaticipPolled);
    return true;
}

// Sets many fields in one call, with null, an empty text or zero meaning "leave as it is". Because
// the arguments are gathered in a local record before the destination is written, the pointers may
// refer to fields of the destination itself. Texts longer than their field are cut, and a net or
// USB serial number also replaces the general one, as in OsUsbFindCopy.
bool OsUsbFindSet(OsUsbFind *a_posusbfind,
                  EOSUSBWIRE a_eosusbwire,
                  const char *a_szGroup,
                  const char *a_szModelName,
                  const char *a_szSerialNumber,
                  size_t a_sizetMaxChunkSize,
                  void *a_pvHandle,
                  int32_t a_eosusbversion,
                  int32_t a_lVid,
                  int32_t a_lPid,
                  const uint8_t *a_ab1394Data,
                  EOSUSBCONNECTION a_eosusbconnection,
                  const char *a_szAddress,
                  const char *a_szDevicefilename,
                  const char *a_szDeviceType,
                  const char *a_szFlatbedIntegrated,
                  int32_t a_lReserved,
                  uint8_t a_bSimDefault,
                  EOSUSBPNP a_eosusbpnp,
                  uint8_t a_bDeviceConfig,
                  const char *a_szDeviceFriendlyName,
                  const char *a_szFolder,
                  const char *a_szMfg,
                  const char *a_szMdl,
                  uint8_t a_bListed,
                  uint8_t a_bFound,
                  const char *a_szDirectory,
                  const char *a_szResourceModelName,
                  const char *a_szResourceDeviceType,
                  const char *a_szResourceDevicefilename,
                  int32_t a_lAdapterIndex,
                  const char *a_szSuffix,
                  const char *a_szDescription,
                  const char *a_szNicFriendlyName,
                  const char *a_szNicGuid,
                  const OsUsbSsid *a_osusbssid,
                  const char *a_szSsidAdhoc,
                  int32_t a_lMtu,
                  const char *a_szIpDns,
                  const char *a_szIpv4,
                  const char *a_szIpv6,
                  uint32_t a_ulIpv4,
                  const uint8_t *a_abIpv6,
                  const char *a_szLockPortIn,
                  const char *a_szLockPortOut,
                  const char *a_szEventPortIn,
                  const char *a_szService,
                  int32_t a_lTtl,
                  const char *a_szHostname,
                  const char *a_szMdnsName,
                  uint16_t a_wPriority,
                  uint16_t a_wWeight,
                  const char *a_szNetSerialNumber,
                  const char *a_szTxt,
                  uint8_t a_bStaticipPresent,
                  EOSUSBTLS a_eosusbtls,
                  EOSUSBMDNSNEEDED a_eosusbmdnsneeded,
                  int32_t a_lRev,
                  const char *a_szUsbSerialNumber,
                  const char *a_szMinimumSerialNumber,
                  const char *a_szMaximumSerialNumber,
                  uint8_t a_bReserved,
                  uint8_t a_bSurpriseRemoval,
                  int32_t a_lSurpriseCountdown,
                  int64_t a_tMdnsSeen,
                  int64_t a_tStaticipPolled)
{
    // Tested here and not left to OsUsbFindCopy, because the destination's 1394 data is read
    // further down before that call is made.
    if (!a_posusbfind)
    {
        OSLOG(1, "null argument...");
        return false;
    }
    // The values go into a zeroed record merged in as a copy is: what was not
    // given stays zero there and so leaves the destination's field alone.
    OsUsbFind osusbfind;
    // The zeroing is what makes the rest work: SetText and CopyMultiText write nothing for null
    // and rely on the zeros for their terminators, and the merge reads a zero as "not given".
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = a_eosusbwire;
    SetText(osusbfind.szGroup, a_szGroup);
    SetText(osusbfind.szModelName, a_szModelName);
    SetText(osusbfind.szSerialNumber, a_szSerialNumber);
    osusbfind.sizetMaxChunkSize = a_sizetMaxChunkSize;
    osusbfind.pvHandle = a_pvHandle;
    osusbfind.eosusbversion = a_eosusbversion;
    osusbfind.lVid = a_lVid;
    osusbfind.lPid = a_lPid;
    if (a_ab1394Data)
    {
        // The length comes from the field, so the caller must supply at least that many bytes. The
        // same holds for a_abIpv6 below.
        memcpy(osusbfind.ab1394Data, a_ab1394Data, sizeof(osusbfind.ab1394Data));
    }
    osusbfind.eosusbconnection = a_eosusbconnection;
    SetText(osusbfind.szAddress, a_szAddress);
    SetText(osusbfind.szDevicefilename, a_szDevicefilename);
    SetText(osusbfind.szDeviceType, a_szDeviceType);
    SetText(osusbfind.szFlatbedIntegrated, a_szFlatbedIntegrated);
    osusbfind.lReserved = a_lReserved;
    osusbfind.bSimDefault = a_bSimDefault;
    osusbfind.eosusbpnp = a_eosusbpnp;
    osusbfind.bDeviceConfig = a_bDeviceConfig;
    SetText(osusbfind.szDeviceFriendlyName, a_szDeviceFriendlyName);
    SetText(osusbfind.szFolder, a_szFolder);
    SetText(osusbfind.szMfg, a_szMfg);
    SetText(osusbfind.szMdl, a_szMdl);
    osusbfind.bListed = a_bListed;
    osusbfind.bFound = a_bFound;
    SetText(osusbfind.szDirectory, a_szDirectory);
    SetText(osusbfind.szResourceModelName, a_szResourceModelName);
    SetText(osusbfind.szResourceDeviceType, a_szResourceDeviceType);
    SetText(osusbfind.szResourceDevicefilename, a_szResourceDevicefilename);
    osusbfind.lAdapterIndex = a_lAdapterIndex;
    SetText(osusbfind.szSuffix, a_szSuffix);
    SetText(osusbfind.szDescription, a_szDescription);
    SetText(osusbfind.szNicFriendlyName, a_szNicFriendlyName);
    SetText(osusbfind.szNicGuid, a_szNicGuid);
    // A given name takes effect only if its szSsidHex is filled, since that is what OsUsbFindCopy
    // tests. Names built by the OsUsbSsidFrom functions from non-empty input meet this.
    if (a_osusbssid)
    {
        OsUsbSsidCopy(&osusbfind.osusbssid, a_osusbssid);
    }
    SetText(osusbfind.szSsidAdhoc, a_szSsidAdhoc);
    osusbfind.lMtu = a_lMtu;
    SetText(osusbfind.szIpDns, a_szIpDns);
    SetText(osusbfind.szIpv4, a_szIpv4);
    SetText(osusbfind.szIpv6, a_szIpv6);
    osusbfind.ulIpv4 = a_ulIpv4;
    if (a_abIpv6)
    {
        memcpy(osusbfind.abIpv6, a_abIpv6, sizeof(osusbfind.abIpv6));
    }
    SetText(osusbfind.szLockPortIn, a_szLockPortIn);
    SetText(osusbfind.szLockPortOut, a_szLockPortOut);
    SetText(osusbfind.szEventPortIn, a_szEventPortIn);
    SetText(osusbfind.szService, a_szService);
    osusbfind.lTtl = a_lTtl;
    SetText(osusbfind.szHostname, a_szHostname);
    SetText(osusbfind.szMdnsName, a_szMdnsName);
    osusbfind.wPriority = a_wPriority;
    osusbfind.wWeight = a_wWeight;
    SetText(osusbfind.szNetSerialNumber, a_szNetSerialNumber);
    // SetText would keep only the first text of the list, so this field has its own copy routine.
    CopyMultiText(osusbfind.szTxt, a_szTxt);
    osusbfind.bStaticipPresent = a_bStaticipPresent;
    osusbfind.eosusbtls = a_eosusbtls;
    osusbfind.eosusbmdnsneeded = a_eosusbmdnsneeded;
    osusbfind.lRev = a_lRev;
    SetText(osusbfind.szUsbSerialNumber, a_szUsbSerialNumber);
    SetText(osusbfind.szMinimumSerialNumber, a_szMinimumSerialNumber);
    SetText(osusbfind.szMaximumSerialNumber, a_szMaximumSerialNumber);
    osusbfind.bReserved = a_bReserved;
    osusbfind.bSurpriseRemoval = a_bSurpriseRemoval;
    osusbfind.lSurpriseCountdown = a_lSurpriseCountdown;
    osusbfind.tMdnsSeen = a_tMdnsSeen;
    osusbfind.tStaticipPolled = a_tStaticipPolled;
    // OsUsbFindCopy copies the 1394 data without testing it, so leaving zeros here would erase
    // what the destination has. Loading the destination's own bytes first makes that copy write
    // back the same values.
    if (!a_ab1394Data)
    {
        memcpy(osusbfind.ab1394Data, a_posusbfind->ab1394Data, sizeof(osusbfind.ab1394Data));
    }
    return OsUsbFindCopy(a_posusbfind, &osusbfind);
}
