// The device list and its devicelist document: writer, reader callbacks, and
// the record operations every discovery path needs.
#include "os_cosusb_devicelist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"

namespace
{
// Parse looks for exactly this text and skips a document without it, so blanks inside the element
// would already make it miss. WriteDevice writes the same element in the list form, which lets
// Parse accept a written list.
const char s_szServiceMark[] = "<vtscannerservice>true</vtscannerservice>";

// The reader's template: every element names its callback as 'this.<name>'.
const char s_szTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>"
    "<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>"
    "<pnp enter='this.EnterDevicelistDevicePnp'></pnp>"
    "<group enter='this.EnterDevicelistDeviceGroup'></group>"
    "<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>"
    "<model enter='this.EnterDevicelistDeviceModel'></model>"
    "<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>"
    "<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>"
    "<folder enter='this.EnterDevicelistDeviceFolder'></folder>"
    "<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>"
    "<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>"
    "<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>"
    "<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>"
    "<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>"
    "<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>"
    "<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>"
    "<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>"
    "<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>"
    "<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>"
    "<serialnumber enter='this.EnterDevicelistDeviceUsbSerialnumber'></serialnumber>"
    "<devicefilename enter='this.EnterDevicelistDeviceUsbDevicefilename'></devicefilename>"
    "<speed enter='this.EnterDevicelistDeviceUsbSpeed'></speed>"
    "</usb>"
    "<ether enter='this.EnterDevicelistDeviceEther' exit='this.ExitDevicelistDeviceEther'>"
    "<vid enter='this.EnterDevicelistDeviceEtherVid'></vid>"
    "<pid enter='this.EnterDevicelistDeviceEtherPid'></pid>"
    "<mfg enter='this.EnterDevicelistDeviceEtherMfg'></mfg>"
    "<mdl enter='this.EnterDevicelistDeviceEtherMdl'></mdl>"
    "<serialnumber enter='this.EnterDevicelistDeviceEtherSerialnumber'></serialnumber>"
    "<nicfriendlyname enter='this.EnterDevicelistDeviceEtherNicfriendlyname'></nicfriendlyname>"
    "<nicguid enter='this.EnterDevicelistDeviceEtherNicguid'></nicguid>"
    "<ipv4 enter='this.EnterDevicelistDeviceEtherIpv4'></ipv4>"
    "<mdnsname enter='this.EnterDevicelistDeviceEtherMdnsname'></mdnsname>"
    "<adapterindex enter='this.EnterDevicelistDeviceEtherAdapterindex'></adapterindex>"
    "<lockportout enter='this.EnterDevicelistDeviceEtherLockportout'></lockportout>"
    "<lockportin enter='this.EnterDevicelistDeviceEtherLockportin'></lockportin>"
    "<eventportin enter='this.EnterDevicelistDeviceEtherEventportin'></eventportin>"
    "<tls enter='this.EnterDevicelistDeviceEtherTls'></tls>"
    "<mdnsneeded enter='this.EnterDevicelistDeviceEtherMdnsneeded'></mdnsneeded>"
    "</ether>"
    "<wifi enter='this.EnterDevicelistDeviceWifi' exit='this.ExitDevicelistDeviceWifi'>"
    "<vid enter='this.EnterDevicelistDeviceWifiVid'></vid>"
    "<pid enter='this.EnterDevicelistDeviceWifiPid'></pid>"
    "<mfg enter='this.EnterDevicelistDeviceWifiMfg'></mfg>"
    "<mdl enter='this.EnterDevicelistDeviceWifiMdl'></mdl>"
    "<serialnumber enter='this.EnterDevicelistDeviceWifiSerialnumber'></serialnumber>"
    "<nicfriendlyname enter='this.EnterDevicelistDeviceWifiNicfriendlyname'></nicfriendlyname>"
    "<nicguid enter='this.EnterDevicelistDeviceWifiNicguid'></nicguid>"
    "<ssidname enter='this.EnterDevicelistDeviceWifiSsidname'></ssidname>"
    "<ssidnamehex enter='this.EnterDevicelistDeviceWifiSsidnamehex'></ssidnamehex>"
    "<ssidadhoc enter='this.EnterDevicelistDeviceWifiSsidadhoc'></ssidadhoc>"
    "<ipv4 enter='this.EnterDevicelistDeviceWifiIpv4'></ipv4>"
    "<mdnsname enter='this.EnterDevicelistDeviceWifiMdnsname'></mdnsname>"
    "<adapterindex enter='this.EnterDevicelistDeviceWifiAdapterindex'></adapterindex>"
    "<lockportout enter='this.EnterDevicelistDeviceWifiLockportout'></lockportout>"
    "<lockportin enter='this.EnterDevicelistDeviceWifiLockportin'></lockportin>"
    "<eventportin enter='this.EnterDevicelistDeviceWifiEventportin'></eventportin>"
    "<tls enter='this.EnterDevicelistDeviceWifiTls'></tls>"
    "<mdnsneeded enter='this.EnterDevicelistDeviceWifiMdnsneeded'></mdnsneeded>"
    "</wifi>"
    "<staticip enter='this.EnterDevicelistDeviceStaticip' exit='this.ExitDevicelistDeviceStaticip'>"
    "<vid enter='this.EnterDevicelistDeviceStaticipVid'></vid>"
    "<pid enter='this.EnterDevicelistDeviceStaticipPid'></pid>"
    "<mfg enter='this.EnterDevicelistDeviceStaticipMfg'></mfg>"
    "<mdl enter='this.EnterDevicelistDeviceStaticipMdl'></mdl>"
    "<serialnumber enter='this.EnterDevicelistDeviceStaticipSerialnumber'></serialnumber>"
    "<hostname enter='this.EnterDevicelistDeviceStaticipHostname'></hostname>"
    "<ipdns enter='this.EnterDevicelistDeviceStaticipIpdns'></ipdns>"
    "<ipv4 enter='this.EnterDevicelistDeviceStaticipIpv4'></ipv4>"
    "<lockportout enter='this.EnterDevicelistDeviceStaticipLockportout'></lockportout>"
    "<lockportin enter='this.EnterDevicelistDeviceStaticipLockportin'></lockportin>"
    "<eventportin enter='this.EnterDevicelistDeviceStaticipEventportin'></eventportin>"
    "<tls enter='this.EnterDevicelistDeviceStaticipTls'></tls>"
    "</staticip>"
    "</device>"
    "</devicelist>";

// Without a configuration object the answer is an empty text, so callers can look at its first
// character at once.
const char *CfgGet(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

int32_t CfgNumber(uint32_t a_u32Tag)
{
    return OsCfgStrToLong(CfgGet(a_u32Tag));
}

// Hexadecimal with or without "0x" (any case), up to the first other character.
uint32_t ReadHex(const char *a_sz)
{
    // Null gives 0, and so does a text without a leading hex digit. "0x1a2B" and "1a2b" both give
    // 6699, and "1a-7" stops at the dash and gives 26.
    if (!a_sz)
    {
        return 0;
    }
    if (a_sz[0] == '0' && (a_sz[1] == 'x' || a_sz[1] == 'X'))
    {
        a_sz += 2;
    }
    uint32_t u32 = 0;
    for (; *a_sz; a_sz++)
    {
        const char c = *a_sz;
        uint32_t u32Digit;
        if (c >= '0' && c <= '9')
        {
            u32Digit = (uint32_t)(c - '0');
        }
        else if (c >= 'a' && c <= 'f')
        {
            u32Digit = (uint32_t)(c - 'a' + 10);
        }
        else if (c >= 'A' && c <= 'F')
        {
            u32Digit = (uint32_t)(c - 'A' + 10);
        }
        else
        {
            break;
        }
        // Each digit shifts the earlier ones up by four bits. Beyond eight digits the highest are
        // pushed out, so "123456789" leaves 0x23456789.
        u32 = (u32 << 4) | u32Digit;
    }
    return u32;
}

// A decimal number of a serial text; the digits that lead it.
uint64_t ReadDecimal(const char *a_sz)
{
    // "12A7" gives 12; null, an empty text or a text that starts with another character gives 0.
    // FindDevice relies on that 0 to tell that a serial has no usable number.
    uint64_t u64 = 0;
    for (; a_sz && *a_sz >= '0' && *a_sz <= '9'; a_sz++)
    {
        u64 = (u64 > UINT64_MAX / 10) ? UINT64_MAX : u64 * 10 + (uint64_t)(*a_sz - '0');
    }
    return u64;
}

// N is taken from the array itself, so the bound cannot drift from the field's size and a plain
// pointer does not compile here. A null source is treated as an empty text, and at most N - 1
// characters are asked for, which leaves room for the end mark.
template <size_t N>
void SetText(char (&a_szDst)[N], const char *a_szSrc)
{
    SStrNcpy(a_szDst, N, a_szSrc ? a_szSrc : "", N - 1);
}

// The document being written: a bounded buffer; a piece that does not fit is
// refused, logged once, and the document is failed.
struct Writer
{
    // The buffer is borrowed from whoever sets up the Writer and is not freed by it.
    char *pch;
    uint64_t u64Size;
    // Characters written so far, without the closing zero. After each successful Put, pch[u64Used]
    // is that zero, so the buffer is a complete string between any two pieces.
    uint64_t u64Used;
    // Once set it stays set and further pieces are ignored. Callers can therefore write a whole
    // document without testing each step and look at this flag once at the end.
    bool blFailed;

    void Put(const char *a_sz, size_t a_sizet)
    {
        if (blFailed)
        {
            return;
        }
        // The extra 1 is for the closing zero. With a size of 10 and 6 characters used, a piece of
        // 3 still fits (6 + 3 + 1 = 10), but one of 4 is refused whole and not cut.
        if (u64Used + a_sizet + 1 > u64Size)
        {
            OSLOG(64, "CreateDeviceList: the document does not fit into %llu bytes...", (unsigned long long)u64Size);
            blFailed = true;
            return;
        }
        memcpy(pch + u64Used, a_sz, a_sizet);
        u64Used += a_sizet;
        pch[u64Used] = 0;
    }
    void Put(const char *a_sz) { Put(a_sz, strlen(a_sz)); }
    void Tabs(int a_i)
    {
        for (int i = 0; i < a_i; i++)
        {
            Put("\t", 1);
        }
    }
    // Characters no XML document may hold become "?": control characters
    // but tab, line feed and carriage return, and bytes that are no UTF-8.
    void Clean(const char *a_sz, size_t a_sizet)
    {
        // Works on a length and not up to a zero, because Cdata passes it parts of a longer text.
        // A bad byte uses up just itself and yields one "?", and decoding starts afresh at the
        // next byte: C3 28 becomes "?(".
        size_t i = 0;
        while (i < a_sizet)
        {
            const unsigned char c = (unsigned char)a_sz[i];
            if (c < 0x80)
            {
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                {
                    Put("?", 1);
                }
                else
                {
                    Put(a_sz + i, 1);
                }
                i++;
                continue;
            }
            // The first byte gives the length of the sequence. 0 marks bytes that cannot start
            // one: continuation bytes, C0 and C1, which could only begin overlong forms, and F5
            // upwards, which lie beyond Unicode.
            size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
            // A sequence cut off by the end of the text is invalid; testing this first keeps the
            // loop below from reading past the end.
            bool blValid = n > 0 && i + n <= a_sizet;
            for (size_t k = 1; blValid && k < n; k++)
            {
                // Each following byte must have 10 as its top two bits.
                blValid = ((unsigned char)a_sz[i + k] & 0xC0) == 0x80;
            }
            if (blValid && n == 3)
            {
                const unsigned char c1 = (unsigned char)a_sz[i + 1];
                // E0 followed by less than A0 would be an overlong form, and ED followed by A0 or
                // more would be a surrogate; UTF-8 allows neither.
                blValid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            }
            if (blValid && n == 4)
            {
                const unsigned char c1 = (unsigned char)a_sz[i + 1];
                // F0 followed by less than 90 would be overlong, and F4 followed by 90 or more
                // would lie above U+10FFFF.
                blValid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (blValid)
            {
                Put(a_sz + i, n);
                i += n;
            }
            else
            {
                Put("?", 1);
                i++;
            }
        }
    }
    // A value in CDATA: a "]]>" inside ends one section and opens the next.
    void Cdata(const char *a_sz)
    {
        Put("<![CDATA[");
        const char *p = a_sz;
        for (const char *pEnd = strstr(p, "]]>"); pEnd; pEnd = strstr(p, "]]>"))
        {
            // The cut falls after the two brackets, so neither section contains the end mark.
            // "a]]>b" is written as one section holding "a]]" and a second holding ">b";
            // OsUsbTagValue joins them to the old text again.
            Clean(p, (size_t)(pEnd - p) + 2);
            Put("]]><![CDATA[");
            p = pEnd + 2;
        }
        Clean(p, strlen(p));
        Put("]]>");
    }
    // Writes one complete line, ending in carriage return and line feed. The tag goes out
    // unchecked and the value must not be null, since it is searched straight away.
    void Element(int a_iTabs, const char *a_szTag, const char *a_szValue, bool a_blCdata)
    {
        Tabs(a_iTabs);
        Put("<");
        Put(a_szTag);
        Put(">");
        // A plain value that would break the document goes into CDATA all the
        // same; the reader strips the markers, so the value reads back alike.
        if (a_blCdata || strpbrk(a_szValue, "<&>") || strstr(a_szValue, "]]>"))
        {
            Cdata(a_szValue);
        }
        else
        {
            Clean(a_szValue, strlen(a_szValue));
        }
        Put("</");
        Put(a_szTag);
        Put(">\r\n");
    }
    // Pads to four digits, so 5 becomes "0x0005"; larger values take up to eight digits, which the
    // 16 bytes hold with the prefix. ReadHex reads this form back.
    void Hex(int a_iTabs, const char *a_szTag, uint32_t a_u32, bool a_blCdata)
    {
        char sz[16];
        snprintf(sz, sizeof(sz), "0x%04x", a_u32);
        Element(a_iTabs, a_szTag, sz, a_blCdata);
    }
    void Number(int a_iTabs, const char *a_szTag, uint64_t a_u64)
    {
        // The largest 64-bit number has 20 digits, so 24 bytes are enough with the closing zero.
        char sz[24];
        snprintf(sz, sizeof(sz), "%llu", (unsigned long long)a_u64);
        Element(a_iTabs, a_szTag, sz, false);
    }
};

// Whatever is neither on nor try is written as "off", so an unset value comes back from ReadTls as
// off and not as unset.
const char *TlsText(int32_t a_i32)
{
    return a_i32 == OS_USBTLS_ON ? "on" : a_i32 == OS_USBTLS_TRY ? "try" : "off";
}

// "undefined" is no special word for the reader: ReadMdnsNeeded turns any text but "true" and
// "false" into the undefined value, so all three values survive writing and reading.
const char *MdnsNeededText(int32_t a_i32)
{
    return a_i32 == OS_USBMDNSNEEDED_TRUE ? "true" : a_i32 == OS_USBMDNSNEEDED_FALSE ? "false" : "undefined";
}

// The leave-out-static table: folders of models listed on another wire.
struct StaticFolders
{
    // Only the first i32Count entries count. The table has to start zeroed, which CreateDeviceList
    // does before it calls Add.
    char aszFolder[8][32];
    int32_t i32Count;
    bool Has(const char *a_szFolder) const
    {
        for (int32_t i = 0; i < i32Count; i++)
        {
            if (!strcmp(aszFolder[i], a_szFolder))
            {
                return true;
            }
        }
        return false;
    }
    void Add(const char *a_szFolder)
    {
        // Empty names and repeats are ignored, and so is any further folder once eight are held;
        // static-IP records of such a folder are then written as usual.
        if (a_szFolder[0] && !Has(a_szFolder) && i32Count < 8)
        {
            SetText(aszFolder[i32Count++], a_szFolder);
        }
    }
};

// Writes one record; false when it is left out.
void WriteDevice(Writer &w, const OsUsbFind *p, bool a_blList, bool a_blPnpForm, const OsUsbFind *a_posusbfindFolderFilter,
                 const StaticFolders &a_staticfolders, bool a_blChooseAddress, COsDnsResolver *a_posdnsresolver, bool a_blKeepAddress,
                 bool a_blWritePid, bool a_blSkipUsb)
{
    // The tests that leave a record out all come before the first write to w, so a skipped record
    // leaves no half-open element in the document.
    if (!p->bListed || (a_blSkipUsb && p->eosusbwire == OS_USBWIRE_USB))
    {
        return;
    }
    // A static-IP record needs a folder, and it gives way when CreateDeviceList found the same
    // folder on a USB, Ethernet or Wi-Fi record.
    if (p->eosusbwire == OS_USBPIPE_STATICIP && (!p->szFolder[0] || a_staticfolders.Has(p->szFolder)))
    {
        return;
    }
    // ExitDevicelistDevice would drop a device without a group on reading, so none is written.
    if (!p->szGroup[0])
    {
        return;
    }
    // The filter counts only when it names a folder; a filter record with an empty szFolder lets
    // each folder through.
    if (a_posusbfindFolderFilter && a_posusbfindFolderFilter->szFolder[0] && strcmp(p->szFolder, a_posusbfindFolderFilter->szFolder) != 0)
    {
        return;
    }

    // The static-IP address pair is chosen first: the device may be left out.
    char szComment[64] = "";
    char szIpDns[1024] = "";
    char szIpv4[32] = "";
    if (p->eosusbwire == OS_USBPIPE_STATICIP)
    {
        // There are two ways to fill the pair. Without a_blChooseAddress the stored name is kept
        // and its address refreshed; with it, the best name for the device is worked out from host
        // name, suffixes and stored address.
        if (!a_blChooseAddress)
        {
            if (!p->szIpDns[0])
            {
                return;
            }
            SetText(szComment, "refreshed the ip");
            // A literal address needs no lookup and serves as both name and address.
            if (OsDnsIsIpv4Literal(p->szIpDns))
            {
                SetText(szIpDns, p->szIpDns);
                SetText(szIpv4, p->szIpDns);
            }
            else if (a_blKeepAddress)
            {
                SetText(szIpv4, p->szIpv4);
            }
            else
            {
                SetText(szIpDns, p->szIpDns);
                // If there is no resolver or the lookup fails, the last stored address is written,
                // so a name server that is away does not lose the device's address.
                if (!a_posdnsresolver || a_posdnsresolver->QueryA(p->szIpDns, szIpv4, sizeof(szIpv4), 32) != OS_STS_SUCCESS)
                {
                    SetText(szIpv4, p->szIpv4);
                }
            }
        }
        else
        {
            // The choice builds names from the host name, so a record without one is left out.
            if (!p->szHostname[0])
            {
                return;
            }
            SetText(szComment, "no choice made");
            char szLiteral[256] = "";
            // Only a name with a dot is looked up at this point; a bare name is left to the suffix
            // search below.
            if (p->szIpDns[0] && strchr(p->szIpDns, '.'))
            {
                char szAnswer[32] = "";
                if (a_posdnsresolver && a_posdnsresolver->QueryA(p->szIpDns, szAnswer, sizeof(szAnswer), 32) == OS_STS_SUCCESS)
                {
                    SetText(szIpv4, szAnswer);
                    // An answer equal to the question means that the stored name was an address
                    // already. It is kept as szLiteral so that the suffix search can insist on a
                    // name that leads to it.
                    if (strcmp(szAnswer, p->szIpDns) != 0)
                    {
                        SetText(szIpDns, p->szIpDns);
                        SetText(szComment, "use hostname");
                    }
                    else
                    {
                        SetText(szLiteral, p->szIpDns);
                    }
                }
            }
            // The host name joined with one of this computer's DNS suffixes,
            // when it resolves (to the literal, if there is one) and the
            // scanner answers there.
            const EOSSOCKETTLS eossockettls = p->eosusbtls == OS_USBTLS_OFF ? EOSSOCKETTLS_NONE : EOSSOCKETTLS_TRY;
            // Sized like szIpDns, so a name that fits here also fits there.
            char szSuffixed[sizeof(szIpDns)];
            // The search runs only while no name is chosen; a stored name that resolved above has
            // precedence over a suffixed host name.
            if (!szIpDns[0] &&
                OsDnsQueryAdapterSuffixes(p->szHostname, p->eosusbwire, szLiteral, szSuffixed, sizeof(szSuffixed), eossockettls) == OS_STS_SUCCESS)
            {
                SetText(szIpDns, szSuffixed);
                SetText(szComment, "use hostname (lookup worked)");
            }
            if (!szIpDns[0])
            {
                SetText(szIpv4, p->szIpv4[0] ? p->szIpv4 : p->szIpDns);
                // The raw address is the stored one, or the stored name when there is none. A text
                // here that is no IPv4 address leaves the device out, while an empty one passes
                // and both elements are written empty.
                if (szIpv4[0] && !OsDnsIsIpv4Literal(szIpv4))
                {
                    return;
                }
                SetText(szIpDns, szIpv4);
                SetText(szComment, "use raw ip");
            }
            // A raw address gets a name after all when a suffixed host name
            // leads back to it. The match is with the address written (the
            // stored one whenever that is set), so a name that resolves
            // elsewhere never replaces it.
            if (szIpDns[0] && strcmp(szIpDns, szIpv4) == 0 &&
                OsDnsQueryAdapterSuffixes(p->szHostname, p->eosusbwire, szIpv4, szSuffixed, sizeof(szSuffixed), eossockettls) == OS_STS_SUCCESS)
            {
                // Only the name is replaced; szIpv4 keeps the address that the name was matched
                // against.
                SetText(szIpDns, szSuffixed);
                SetText(szComment, "use reverse dns lookup");
            }
        }
    }

    const int iDevice = a_blList ? 1 : 0;
    w.Tabs(iDevice);
    w.Put("<device>\r\n");
    // The PnP form adds wire, version and directory. The list form carries the vtscannerservice
    // element in their place, and that is the mark without which Parse skips a document.
    if (a_blPnpForm)
    {
        const char *szWire = p->eosusbwire == OS_USBWIRE_ETHER ? "ether"
                             : p->eosusbwire == OS_USBWIRE_WIFI ? "wifi"
                             : p->eosusbwire == OS_USBPIPE_STATICIP ? "staticip"
                                                                     : "usb";
        w.Element(2, "wire", szWire, false);
        w.Element(2, "version", "1", false);
        w.Element(2, "group", p->szGroup, false);
        w.Element(2, "devicetype", p->szDeviceType, false);
        w.Element(2, "model", p->szModelName, true);
        w.Element(2, "devicefriendlyname", p->szDeviceFriendlyName, true);
        w.Element(2, "directory", CfgGet(OS_CFGTAG_LOGDIRECTORY), true);
        w.Element(2, "folder", p->szFolder, true);
    }
    else
    {
        w.Element(2, "group", p->szGroup, false);
        w.Element(2, "devicetype", p->szDeviceType, false);
        w.Element(2, "model", p->szModelName, true);
        w.Element(2, "devicefriendlyname", p->szDeviceFriendlyName, true);
        w.Element(2, "folder", p->szFolder, true);
        w.Element(2, "vtscannerservice", "true", false);
    }
    // The limits are written only when set, since FindDevice takes an empty limit as no limit on
    // that side.
    if (p->szMinimumSerialNumber[0])
    {
        w.Element(2, "minimumserialnumber", p->szMinimumSerialNumber, false);
    }
    if (p->szMaximumSerialNumber[0])
    {
        w.Element(2, "maximumserialnumber", p->szMaximumSerialNumber, false);
    }
    if (a_blWritePid)
    {
        w.Number(2, "pid", OsGetCurrentProcessId());
    }
    // Common and Ports write the elements that several transports share. They capture by reference
    // and are called only within this function, while w and p are alive.
    auto Common = [&](void) {
        // The ids are kept in signed 32-bit fields but have 16 bits; the mask makes the written
        // value match what ReadVid and ReadPid store.
        w.Hex(3, "vid", (uint32_t)p->lVid & 0xFFFF, false);
        w.Hex(3, "pid", (uint32_t)p->lPid & 0xFFFF, false);
        w.Element(3, "mfg", p->szMfg, true);
        w.Element(3, "mdl", p->szMdl, true);
        w.Element(3, "serialnumber", p->szSerialNumber, true);
    };
    auto Ports = [&](void) {
        w.Element(3, "lockportin", p->szLockPortIn, false);
        w.Element(3, "lockportout", p->szLockPortOut, false);
        w.Element(3, "eventportin", p->szEventPortIn, false);
        w.Element(3, "tls", TlsText(p->eosusbtls), false);
    };
    switch (p->eosusbwire)
    {
    case OS_USBWIRE_USB:
        w.Tabs(2);
        w.Put("<usb>\r\n");
        Common();
        w.Element(3, "devicefilename", p->szDevicefilename, true);
        // Written in hexadecimal because ReadSpeed reads it with ReadHex; a decimal 10 would come
        // back as 16.
        w.Hex(3, "speed", (uint32_t)p->eosusbversion, true);
        w.Tabs(2);
        w.Put("</usb>\r\n");
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    {
        const bool blWifi = p->eosusbwire == OS_USBWIRE_WIFI;
        w.Tabs(2);
        w.Put(blWifi ? "<wifi>\r\n" : "<ether>\r\n");
        Common();
        w.Element(3, "nicfriendlyname", p->szNicFriendlyName, true);
        w.Element(3, "nicguid", p->szNicGuid, false);
        if (blWifi)
        {
            w.Element(3, "ssidname", p->osusbssid.szSsid, true);
            w.Element(3, "ssidnamehex", p->osusbssid.szSsidHex, true);
            // Only the PnP form states a value, with "false" for an unset one. The list form
            // writes an empty element, which matters because FindDevice treats any text in the
            // key's szSsidAdhoc as a condition.
            w.Element(3, "ssidadhoc", a_blPnpForm ? (p->szSsidAdhoc[0] ? p->szSsidAdhoc : "false") : "", false);
        }
        // Without a name the address takes its place, so the element has content whenever either
        // is known. The reader's template has no entry for ipdns under ether and wifi, so no
        // callback stores it from there.
        w.Element(3, "ipdns", p->szIpDns[0] ? p->szIpDns : p->szIpv4, true);
        w.Element(3, "ipv4", p->szIpv4, true);
        w.Element(3, "mdnsname", p->szMdnsName, true);
        // The cast to 32 bits unsigned keeps a negative index from being widened to a 20-digit
        // number.
        w.Number(3, "adapterindex", (uint32_t)p->lAdapterIndex);
        Ports();
        w.Element(3, "mdnsneeded", MdnsNeededText(p->eosusbmdnsneeded), false);
        w.Tabs(2);
        w.Put(blWifi ? "</wifi>\r\n" : "</ether>\r\n");
        break;
    }
    case OS_USBPIPE_STATICIP:
        w.Tabs(2);
        w.Put("<staticip>\r\n");
        // Tells whoever reads the document which way the address pair was found; the reader's
        // template has no entry for it.
        w.Element(3, "comment", szComment, false);
        Common();
        w.Element(3, "hostname", p->szHostname, true);
        // These two are the pair chosen above and not the record's own fields, which stay as they
        // were.
        w.Element(3, "ipdns", szIpDns, true);
        w.Element(3, "ipv4", szIpv4, true);
        Ports();
        w.Tabs(2);
        w.Put("</staticip>\r\n");
        break;
    // Nothing is written for an unknown transport, and ExitDevicelistDevice drops a device that is
    // read back without one.
    default: OSLOG(1, "Uhhhh...sure...%d", (int)p->eosusbwire); break;
    }
    // The three resource elements go together: if one is missing, none is written.
    if (p->szResourceModelName[0] && p->szResourceDeviceType[0] && p->szResourceDevicefilename[0])
    {
        w.Element(0, "resourcemodelname", p->szResourceModelName, true);
        w.Element(0, "resourcedevicetype", p->szResourceDeviceType, false);
        w.Element(0, "resourcedevicefilename", p->szResourceDevicefilename, true);
    }
    w.Put("\t</device>\r\n");
}

// The object of a callback is the list that Parse registered under the name "this". The cast is
// unchecked, so no object of another type may be registered for these callbacks.
COsDeviceList *List(OsXmlCallback *a_posxmlcallback)
{
    return static_cast<COsDeviceList *>(a_posxmlcallback->pvObject);
}

const char *Data(OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}
} // namespace

// ---------------------------------------------------------------------------
// Text helpers shared by the readers of entries.

bool OsUsbTagValue(const char *a_szXml, uint64_t a_u64XmlLength, const char *a_szTag, char *a_szValue, uint64_t a_u64Value)
{
    // Emptied before the other arguments are tested, so a caller with a usable buffer finds a
    // terminated string there even on failure.
    if (a_szValue && a_u64Value)
    {
        a_szValue[0] = 0;
    }
    if (!a_szXml || !a_szTag || !a_szValue || !a_u64Value)
    {
        return false;
    }
    // The text ends at its zero or at the given length, whichever comes first.
    const size_t sizetXml = strnlen(a_szXml, a_u64XmlLength);
    // Only the bare tag matches; an element written with attributes is not found.
    std::string strOpen = std::string("<") + a_szTag + ">";
    std::string strClose = std::string("</") + a_szTag + ">";
    static const char s_szCdataOpen[] = "<![CDATA[";
    // Find the opening tag outside every CDATA section.
    size_t i = 0;
    bool blFound = false;
    while (i < sizetXml)
    {
        // A section is stepped over whole, so a tag spelled out inside some value is not mistaken
        // for the element. A section that does not end makes the search fail.
        if (!strncmp(a_szXml + i, s_szCdataOpen, 9))
        {
            const char *pEnd = (const char *)memmem(a_szXml + i + 9, sizetXml - i - 9, "]]>", 3);
            if (!pEnd)
            {
                return false;
            }
            i = (size_t)(pEnd - a_szXml) + 3;
            continue;
        }
        if (sizetXml - i >= strOpen.size() && !memcmp(a_szXml + i, strOpen.data(), strOpen.size()))
        {
            i += strOpen.size();
            blFound = true;
            break;
        }
        i++;
    }
    if (!blFound)
    {
        return false;
    }
    // Gather the text up to the closing tag, joining CDATA sections.
    uint64_t u64Out = 0;
    // Plain text and CDATA sections may alternate; both are appended at u64Out, which stays below
    // a_u64Value so that the closing zero has its place.
    while (i < sizetXml)
    {
        if (!strncmp(a_szXml + i, s_szCdataOpen, 9))
        {
            const char *pStart = a_szXml + i + 9;
            const char *pEnd = (const char *)memmem(pStart, sizetXml - i - 9, "]]>", 3);
            if (!pEnd)
            {
                return false;
            }
            const size_t n = (size_t)(pEnd - pStart);
            // A section that does not fit is cut to the room left. With a buffer of 8 and 5
            // characters gathered, a section of 6 gives 8 - 1 - 5 = 2 more.
            const size_t nCopy = (u64Out + n + 1 <= a_u64Value) ? n : (size_t)(a_u64Value - 1 - u64Out);
            memcpy(a_szValue + u64Out, pStart, nCopy);
            u64Out += nCopy;
            a_szValue[u64Out] = 0;
            i = (size_t)(pEnd - a_szXml) + 3;
            continue;
        }
        // An empty element ends here at once and counts as found, with an empty value.
        if (sizetXml - i >= strClose.size() && !memcmp(a_szXml + i, strClose.data(), strClose.size()))
        {
            return true;
        }
        if (a_szXml[i] == '<')
        {
            // Another element inside: the value ends there.
            return true;
        }
        // Characters beyond the buffer are dropped but the scan goes on, so a value that is too
        // long still returns true, cut short. Entities are not decoded; the writer puts text with
        // "&" into CDATA, where none are needed.
        if (u64Out + 1 < a_u64Value)
        {
            a_szValue[u64Out++] = a_szXml[i];
            a_szValue[u64Out] = 0;
        }
        i++;
    }
    // The text ended before the element did. a_szValue may hold what was gathered, so the result
    // and not the buffer tells whether a value was found.
    return false;
}

bool OsUsbSerialIsSafeFolderName(const char *a_szSerial)
{
    // The serial has to work as one single path component, so the empty text and the two names
    // with a meaning of their own are refused.
    if (!a_szSerial || !a_szSerial[0] || !strcmp(a_szSerial, ".") || !strcmp(a_szSerial, ".."))
    {
        return false;
    }
    for (const unsigned char *p = (const unsigned char *)a_szSerial; *p; p++)
    {
        // Refuses control characters and both kinds of slash. Reading the bytes as unsigned lets
        // those from 0x80 up pass, where a signed char would be negative and count as a control
        // character.
        if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\')
        {
            return false;
        }
    }
    return true;
}

// Makes the folders between a_szBase and a_szPath one at a time. Each is made and opened relative
// to the open handle of its parent, so every step continues from the folder really opened and not
// from a path that is looked up anew.
bool OsUsbMakeSharedFolders(const char *a_szBase, const char *a_szPath)
{
    if (!a_szBase || !a_szPath || !a_szBase[0])
    {
        return false;
    }
    const size_t sizetBase = strlen(a_szBase);
    // The character after the base must be the end or a slash: for "/a/b" the path "/a/b/c" passes
    // and "/a/bc" does not. The base must come without a trailing slash, or the test hits the
    // first letter of the next folder and fails.
    if (strncmp(a_szPath, a_szBase, sizetBase) != 0 || (a_szPath[sizetBase] != 0 && a_szPath[sizetBase] != '/'))
    {
        OSLOG(1, "usbpnp>>> not below its base...<%s> <%s>", a_szPath, a_szBase);
        return false;
    }
    int fdDir = open(a_szBase, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
    {
        // Only the last folder of the base is made, so its parent must exist. EEXIST is no
        // failure: another process may have made it since the open above, and the second open
        // decides.
        if (mkdir(a_szBase, 0770) != 0 && errno != EEXIST)
        {
            OSLOG(1, "usbpnp>>> mkdir failed...<%s> %d", a_szBase, errno);
            return false;
        }
        fdDir = open(a_szBase, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0)
        {
            return false;
        }
    }
    std::string strRest(a_szPath + sizetBase);
    size_t i = 0;
    bool blOk = true;
    while (blOk && i < strRest.size())
    {
        while (i < strRest.size() && strRest[i] == '/')
        {
            i++;
        }
        if (i >= strRest.size())
        {
            break;
        }
        const size_t j = strRest.find('/', i);
        const std::string strPart = strRest.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // Moves on to the next slash or the end before the part is checked.
        // "/vtscannerservice/lists" thus gives "vtscannerservice" and then "lists", and repeated
        // slashes are passed over by the loop above.
        i = (j == std::string::npos) ? strRest.size() : j;
        // Either name would lead to a folder other than a new one below the current handle, so the
        // whole path is refused.
        if (strPart == "." || strPart == "..")
        {
            blOk = false;
            break;
        }
        // A name that exists is accepted for now, whatever it is; the open below tells whether it
        // is a folder.
        if (mkdirat(fdDir, strPart.c_str(), 0770) != 0 && errno != EEXIST)
        {
            OSLOG(1, "usbpnp>>> mkdir failed...<%s> %d", strPart.c_str(), errno);
            blOk = false;
            break;
        }
        // O_NOFOLLOW: a link planted in the way is refused, never followed.
        const int fdNext = openat(fdDir, strPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fdNext < 0)
        {
            OSLOG(1, "usbpnp>>> not a folder (or a link)...<%s> %d", strPart.c_str(), errno);
            blOk = false;
            break;
        }
        // The parent is closed only once the child is open, so fdDir holds one valid handle at
        // each point and the single close after the loop fits success and failure alike.
        close(fdDir);
        fdDir = fdNext;
    }
    close(fdDir);
    return blOk;
}

bool OsUsbServiceFolder(const char *a_szName, char *a_szPath, uint64_t a_u64Size, bool a_blCreate)
{
    if (!a_szPath || !a_u64Size)
    {
        return false;
    }
    // Emptied first, so a missing shared directory leaves an empty path as well as the false
    // result.
    a_szPath[0] = 0;
    const char *szShared = CfgGet(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
    if (!szShared[0])
    {
        return false;
    }
    SStrCpy(a_szPath, a_u64Size, szShared);
    OsFilePathAppend(a_szPath, a_u64Size, "vtscannerservice");
    OsFilePathAppend(a_szPath, a_u64Size, a_szName);
    // Without a_blCreate the path is only put together, and nothing tells whether it exists. With
    // it, a false result can come with a filled a_szPath, so callers must go by the result.
    if (a_blCreate)
    {
        char szBase[OS_PATH_SIZE];
        SStrCpy(szBase, sizeof(szBase), szShared);
        // OsUsbMakeSharedFolders compares the base with the path and needs it without a slash at
        // the end.
        OsFilePathRemoveTrailingSlash(szBase);
        if (!OsUsbMakeSharedFolders(szBase, a_szPath))
        {
            return false;
        }
    }
    return a_szPath[0] != 0;
}

bool OsUsbListsFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate)
{
    return OsUsbServiceFolder("lists", a_szPath, a_u64Size, a_blCreate);
}

// A shared file is made with group rights at most before anyone writes it; a
// link in its place is refused.
bool PrepareSharedFileForList(const char *a_szPath)
{
    // O_EXCL makes the call succeed only for a new file. Its rights are thus set here, at most
    // 0660 and less if the umask says so, before anything is written.
    const int fd = open(a_szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0)
    {
        close(fd);
        return true;
    }
    struct stat st;
    // The open can fail because the file exists or for another reason, and this look decides.
    // lstat examines a link itself and not its target; an existing plain file is accepted with its
    // content and rights unchanged.
    if (lstat(a_szPath, &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))
    {
        OSLOG(1, "usbpnp>>> refusing a shared file that is no plain file...<%s>", a_szPath);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The list.

COsDeviceList::COsDeviceList() : m_poslnk(nullptr), m_posxmlDispatch(nullptr)
{
    // The record that the reader's callbacks fill in; zero in each field means not set.
    memset(&m_osusbfind, 0, sizeof(m_osusbfind));
    // A constructor cannot report failure, so the Link methods test m_poslnk and behave as if the
    // list were empty.
    m_poslnk = OsMemNew(COsLnk, (uint32_t)sizeof(OsUsbFind), 64u, nullptr);
    if (!m_poslnk)
    {
        OSLOG(64, "OsMemNew failed...");
    }
}

COsDeviceList::~COsDeviceList()
{
    // Parse keeps the prepared reader from one document to the next, so it is released only here.
    if (m_posxmlDispatch)
    {
        OsMemDelete(m_posxmlDispatch);
    }
    OsMemDelete(m_poslnk);
}

bool COsDeviceList::LinkCreate(const OsUsbFind *a_posusbfind, const OsUsbFind *a_posusbfindAfter, bool a_blNewHead)
{
    return m_poslnk && a_posusbfind && m_poslnk->Add(a_posusbfind, a_posusbfindAfter, a_blNewHead);
}

OsUsbFind *COsDeviceList::LinkCreateAndLock(const OsUsbFind *a_posusbfind)
{
    return m_poslnk ? (OsUsbFind *)m_poslnk->AddAndLock(a_posusbfind, nullptr, true, false) : nullptr;
}

// With a_blLock the list stays locked after the return, also when there was no record. The walks
// here therefore end in LinkUnlock in every case and use LinkGetNext in between.
OsUsbFind *COsDeviceList::LinkGetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, bool a_blLock)
{
    return m_poslnk ? (OsUsbFind *)m_poslnk->GetFirst(a_szCaller, a_szFile, a_iLine, a_blLock, false) : nullptr;
}

OsUsbFind *COsDeviceList::LinkGetNext(const OsUsbFind *a_posusbfind)
{
    return (m_poslnk && a_posusbfind) ? (OsUsbFind *)m_poslnk->GetNext(a_posusbfind) : nullptr;
}

bool COsDeviceList::LinkIsEmpty()
{
    return !m_poslnk || m_poslnk->IsEmpty();
}

void COsDeviceList::LinkUnlock()
{
    if (m_poslnk)
    {
        m_poslnk->Unlock();
    }
}

// Makes the same Remove call that LinkFree and DeviceFoundRemoveIfNotFound make in the middle of a
// walk. The record must not be used afterwards.
bool COsDeviceList::LinkRemoveItem(const OsUsbFind *a_posusbfind)
{
    return m_poslnk && a_posusbfind && m_poslnk->Remove(a_posusbfind, false, false);
}

// Removes the first record that fits the key, one at most. a_blLock is false for a caller who
// already holds the list, and then that caller also unlocks it.
bool COsDeviceList::LinkFree(const OsUsbFind *a_posusbfindKey, bool a_blLock)
{
    if (!m_poslnk || !a_posusbfindKey)
    {
        return false;
    }
    OsUsbFind *p = (OsUsbFind *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, a_blLock, false);
    for (; p; p = (OsUsbFind *)m_poslnk->GetNext(p))
    {
        // Transport and ids must be equal, while the serial counts only when both sides have one:
        // a key without a serial removes the first device of its model.
        if (p->eosusbwire == a_posusbfindKey->eosusbwire && p->lVid == a_posusbfindKey->lVid && p->lPid == a_posusbfindKey->lPid &&
            (!p->szSerialNumber[0] || !a_posusbfindKey->szSerialNumber[0] || !strcmp(p->szSerialNumber, a_posusbfindKey->szSerialNumber)))
        {
            break;
        }
    }
    bool blRemoved = false;
    if (p)
    {
        // Done after the loop, so GetNext is not asked to go on from a removed record.
        blRemoved = m_poslnk->Remove(p, false, false);
    }
    if (a_blLock)
    {
        m_poslnk->Unlock();
    }
    return blRemoved;
}

void COsDeviceList::LinkFreeAll()
{
    if (m_poslnk)
    {
        m_poslnk->Remove(nullptr, true, true);
    }
}

uint32_t COsDeviceList::Count()
{
    uint32_t u32 = 0;
    for (OsUsbFind *p = LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = LinkGetNext(p))
    {
        u32++;
    }
    LinkUnlock();
    return u32;
}

// Opens a discovery round: the marks are cleared, discovery sets bFound again on what it sees, and
// DeviceFoundRemoveIfNotFound then drops the rest. Static-IP records keep their mark as it is.
void COsDeviceList::DeviceFoundClearAll()
{
    for (OsUsbFind *p = LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = LinkGetNext(p))
    {
        if (p->eosusbwire != OS_USBPIPE_STATICIP)
        {
            p->bFound = 0;
        }
    }
    LinkUnlock();
}

void COsDeviceList::DeviceFoundRemoveIfNotFound(OsDeviceListRemoveCallback a_pfnCallback, void *a_pvUser)
{
    if (!m_poslnk)
    {
        return;
    }
    OsUsbFind *p = LinkGetFirst(__func__, __FILE__, __LINE__, true);
    while (p)
    {
        if (p->bFound)
        {
            p = LinkGetNext(p);
            continue;
        }
        if (a_pfnCallback)
        {
            OsUsbFind osusbfind;
            // The callback gets a copy marked as listed and removed, so it may change it without
            // touching the list. It runs while the list is locked and before the record goes; the
            // copy is gone once it returns.
            memcpy(&osusbfind, p, sizeof(osusbfind));
            osusbfind.bListed = 1;
            osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
            a_pfnCallback(&osusbfind, a_pvUser);
        }
        OSLOG(4, "usbpnp>>> mdns remove usb %04x/%04x rev=%04x sn=%s %s %s", (unsigned)p->lVid, (unsigned)p->lPid, (unsigned)p->lRev,
              p->szUsbSerialNumber, p->szDeviceFriendlyName, p->szDevicefilename);
        m_poslnk->Remove(p, false, false);
        // The removed record cannot lead to a next one, so the walk starts again at the head and
        // passes over those already found. The lock is still held, hence false here.
        p = LinkGetFirst(__func__, __FILE__, __LINE__, false);
    }
    LinkUnlock();
}

// Returns with the list locked whether or not a record was found, even for a null key. The caller
// must call LinkUnlock when done with the record, and must do so after a null result too.
OsUsbFind *COsDeviceList::FindDevice(const char *a_szCaller, const char *a_szFile, int a_iLine, const OsUsbFind *a_posusbfindKey, bool a_blUsbFilter,
                                     bool a_blVidPidOnly)
{
    OsUsbFind *p = LinkGetFirst(a_szCaller, a_szFile, a_iLine, true);
    if (!a_posusbfindKey)
    {
        return nullptr;
    }
    const OsUsbFind *k = a_posusbfindKey;
    // Read once per search. It switches the serial comparison off, but only in the USB branch
    // below.
    const bool blSkipSerial = CfgNumber(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK) != 0;
    for (; p; p = LinkGetNext(p))
    {
        if (p->lVid != k->lVid || p->lPid != k->lPid)
        {
            continue;
        }
        // The USB filter goes by ids and serial alone; the conditions further down on transport,
        // adapter and file name are not applied.
        if (a_blUsbFilter)
        {
            if (a_blVidPidOnly)
            {
                return p;
            }
            // Serials are compared only when both begin with a number other than 0. "12" and "34"
            // are two devices, but "A12" reads as 0, so it fits any serial of the same ids.
            const bool blUsable = !blSkipSerial && p->szSerialNumber[0] && k->szSerialNumber[0] && ReadDecimal(p->szSerialNumber) != 0 &&
                                  ReadDecimal(k->szSerialNumber) != 0;
            // A serial that reads as the number 0 is not usable.
            if (!blUsable || !strcmp(p->szSerialNumber, k->szSerialNumber))
            {
                return p;
            }
            continue;
        }
        // From here on an unset field does not restrict the search: transport 0 in the key fits
        // all transports, and adapter index and serial are compared only when both sides have one.
        if (k->eosusbwire != 0 && k->eosusbwire != p->eosusbwire)
        {
            continue;
        }
        if (p->lAdapterIndex != 0 && k->lAdapterIndex != 0 && p->lAdapterIndex != k->lAdapterIndex)
        {
            continue;
        }
        if (p->szSerialNumber[0] && k->szSerialNumber[0] && strcmp(p->szSerialNumber, k->szSerialNumber) != 0)
        {
            continue;
        }
        // A key with an ad hoc mark is strict: any text but "true" matches nothing, and "true"
        // asks for the same network card and the same SSID in hexadecimal.
        if (k->szSsidAdhoc[0] && (strcmp(k->szSsidAdhoc, "true") != 0 || strcasecmp(p->szNicGuid, k->szNicGuid) != 0 ||
                                  strcmp(p->osusbssid.szSsidHex, k->osusbssid.szSsidHex) != 0))
        {
            continue;
        }
        // A USB record that has a device file name wants the same name in the key, in any case of
        // letters; a key without one does not match it.
        if (p->eosusbwire == OS_USBWIRE_USB && p->szDevicefilename[0] && strcasecmp(p->szDevicefilename, k->szDevicefilename) != 0)
        {
            continue;
        }
        // A record can stand for a range of serials, both ends included. With limits 1000 and 1999
        // the serials 1000 and 1999 match and 2000 does not; a key without a serial is not checked
        // against the range.
        if (k->szSerialNumber[0] && (p->szMinimumSerialNumber[0] || p->szMaximumSerialNumber[0]))
        {
            const uint64_t u64Serial = ReadDecimal(k->szSerialNumber);
            if (p->szMinimumSerialNumber[0] && u64Serial < ReadDecimal(p->szMinimumSerialNumber))
            {
                continue;
            }
            if (p->szMaximumSerialNumber[0] && u64Serial > ReadDecimal(p->szMaximumSerialNumber))
            {
                continue;
            }
        }
        return p;
    }
    return nullptr;
}

// Like FindDevice, this returns with the list locked in every case, so LinkUnlock has to follow.
OsUsbFind *COsDeviceList::FindDeviceMdns(const char *a_szCaller, const char *a_szFile, int a_iLine, const OsUsbFind *a_posusbfindKey)
{
    OsUsbFind *p = LinkGetFirst(a_szCaller, a_szFile, a_iLine, true);
    if (!a_posusbfindKey)
    {
        return nullptr;
    }
    for (; p; p = LinkGetNext(p))
    {
        // The adapter index must be equal, and 0 is no wildcard here. One of the two names must
        // then agree; the tests for an empty key name keep records without names from matching
        // each other.
        if (p->lAdapterIndex == a_posusbfindKey->lAdapterIndex &&
            ((a_posusbfindKey->szMdnsName[0] && !strcmp(p->szMdnsName, a_posusbfindKey->szMdnsName)) ||
             (a_posusbfindKey->szHostname[0] && !strcmp(p->szHostname, a_posusbfindKey->szHostname))))
        {
            return p;
        }
    }
    return nullptr;
}

// Copies the records of one transport, or all of them for null or 0, into a list of its own that
// the caller must delete. The source is locked during the copy only, so the snapshot can be walked
// without holding it up.
COsDeviceList *COsDeviceList::GetSnapshot(const EOSUSBWIRE *a_peosusbwire)
{
    COsDeviceList *posdevicelist = nullptr;
    bool blFailed = false;
    for (OsUsbFind *p = LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = LinkGetNext(p))
    {
        if (a_peosusbwire && *a_peosusbwire != 0 && p->eosusbwire != *a_peosusbwire)
        {
            continue;
        }
        // Made at the first match, so a search without any match returns null and not an empty
        // list.
        if (!posdevicelist)
        {
            posdevicelist = OsMemNew(COsDeviceList);
            if (!posdevicelist)
            {
                OSLOG(64, "OsMemNew failed...");
                blFailed = true;
                break;
            }
        }
        if (!posdevicelist->LinkCreate(p))
        {
            OSLOG(64, "LinkCreate failed...");
            blFailed = true;
            break;
        }
    }
    LinkUnlock();
    if (blFailed)
    {
        OsMemDelete(posdevicelist);
    }
    return posdevicelist;
}

// Fills the list from the text given, from the device library of each model, or from that of the
// configured model. A text has precedence over a_blAllModels.
EOSSTS COsDeviceList::Load(bool a_blAllModels, const char *a_szDocument)
{
    // The old records go first, so they are lost even when the load fails.
    LinkFreeAll();
    if (a_szDocument)
    {
        // Parse also returns true for a text it skips for lack of the service mark, so success can
        // leave the list empty.
        if (!Parse(nullptr, a_szDocument))
        {
            OSLOG(1, "Load failed...");
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
    const char *szSystem = CfgGet(OS_CFGTAG_SYSTEMDIRECTORY);
    if (a_blAllModels)
    {
        char szPattern[OS_PATH_SIZE];
        SStrCpy(szPattern, sizeof(szPattern), szSystem);
        OsFilePathAppend(szPattern, sizeof(szPattern), "*");
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
        {
            // Each model has its own folder below the system directory; the test for the dot
            // passes over "." and ".." as well as hidden folders.
            if (osfileinfo.eosfiletype != OS_FILETYPE_FOLDER || osfileinfo.szName[0] == '.')
            {
                continue;
            }
            char szLibrary[OS_PATH_SIZE];
            SStrCpy(szLibrary, sizeof(szLibrary), szSystem);
            OsFilePathAppend(szLibrary, sizeof(szLibrary), osfileinfo.szName);
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
            OsFilePathAppend(szLibrary, sizeof(szLibrary), "device");
            OsFilePathAddDllExtension(szLibrary, sizeof(szLibrary));
            // One library that cannot be read is logged and the search goes on, and the result is
            // success in any case. The records of all libraries gather in the same list.
            if (OsFileExists(szLibrary) && !Parse(szLibrary, nullptr))
            {
                OSLOG(1, "Load failed...<%s>", szLibrary);
            }
        }
        OsFileFindClose(&osfileinfo);
        return OS_STS_SUCCESS;
    }
    char szLibrary[OS_PATH_SIZE];
    SStrCpy(szLibrary, sizeof(szLibrary), szSystem);
    OsFilePathAppend(szLibrary, sizeof(szLibrary), CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
    OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
    OsFilePathAppend(szLibrary, sizeof(szLibrary), "device");
    OsFilePathAddDllExtension(szLibrary, sizeof(szLibrary));
    // The file is not tested for existence on this path. Parse counts a library without a
    // configuration as nothing to read, so that does not make the load fail.
    if (!Parse(szLibrary, nullptr))
    {
        OSLOG(1, "Load failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

namespace
{
// The content of the <devdevicelist> element, in place.
void ReduceToDevDeviceList(char *a_szText)
{
    const char *pOpen = strstr(a_szText, "<devdevicelist>");
    const char *pClose = pOpen ? strstr(pOpen, "</devdevicelist>") : nullptr;
    // If either tag is missing the text stays as it is, and Parse then looks for the service mark
    // in the whole of it.
    if (pOpen && pClose)
    {
        const size_t sizetStart = (size_t)(pOpen - a_szText) + strlen("<devdevicelist>");
        const size_t sizetLength = (size_t)(pClose - a_szText) - sizetStart;
        // Source and target overlap, which memmove allows and memcpy does not. The content is
        // shorter than the text around it, so it fits with its closing zero.
        memmove(a_szText, a_szText + sizetStart, sizetLength);
        a_szText[sizetLength] = 0;
    }
}
} // namespace

// Reads the text given, or else the configuration of the library, and adds its devices to the
// list. The result is false only when the reader cannot be prepared or the text cannot be read; a
// skipped source counts as true, so one bad model does not stop the others.
bool COsDeviceList::Parse(const char *a_szLibrary, const char *a_szDocument)
{
    char *pszConfig = nullptr;
    const char *szDocument = a_szDocument;
    if (szDocument)
    {
        if (!strstr(szDocument, s_szServiceMark))
        {
            OSLOG(4, "usbpnp>>> skipping DEVICECONFIG for...<%s>", "(passed in)");
            return true;
        }
    }
    else
    {
        // The text belongs to this method and is freed on each path below, after the dispatch
        // because szDocument points into it.
        pszConfig = OsUsbDeviceConfig(a_szLibrary, false);
        if (!pszConfig)
        {
            OSLOG(1, "OsUsbDeviceConfig failed...<%s>", a_szLibrary ? a_szLibrary : "");
            return true;
        }
        if (pszConfig[0])
        {
            ReduceToDevDeviceList(pszConfig);
        }
        if (!strstr(pszConfig, s_szServiceMark))
        {
            OSLOG(4, "usbpnp>>> Device DLL doesn't use vtscannerservice...<%s>", a_szLibrary ? a_szLibrary : "");
            OSLOG(4, "usbpnp>>> skipping DEVICECONFIG for...<%s>", a_szLibrary ? a_szLibrary : "");
            OSMEMFREE(pszConfig);
            return true;
        }
        OSLOG(4, "usbpnp>>> Device DLL uses vtscannerservice...<%s>", a_szLibrary ? a_szLibrary : "");
        szDocument = pszConfig;
    }
    bool blOk = false;
    // The template, its callbacks and their blocks are the same for every
    // document this list reads: they are prepared once and kept.
    COsXml *posxml = m_posxmlDispatch;
    // The list is registered under "this" before the template is loaded, since the callback names
    // in the template refer to that object.
    if (!posxml)
    {
        posxml = OsMemNew(COsXml);
        if (!posxml)
        {
            OSLOG(1, "usbpnp>>> OsMemNew failed...");
        }
        else if (posxml->DispatchAddObject("this", "COsDeviceList", this) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> DispatchAddObject failed...");
            OsMemDelete(posxml);
        }
        else if (posxml->DispatchLoad(s_szTemplate) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> DispatchLoad failed...<%s>", s_szTemplate);
            OsMemDelete(posxml);
        }
        m_posxmlDispatch = posxml;
    }
    if (posxml)
    {
        // The callbacks further down do the work during this call: the start of a device clears
        // m_osusbfind, its elements fill it, and its end adds it to the list. Records added before
        // a failure are not taken back.
        if (posxml->DocumentLoadAndDispatch(szDocument, nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> DocumentLoadAndDispatch failed...<%.512s>", szDocument);
        }
        else
        {
            blOk = true;
        }
    }
    if (pszConfig)
    {
        OSMEMFREE(pszConfig);
    }
    return blOk;
}

// Reads into a list of its own and hands the records back as a plain array with room for
// OS_DEVICELIST_PARSECOUNT of them. The array is the caller's to free, and the number of records
// filled in is not reported.
OsUsbFind *COsDeviceList::ParseDeviceList(const char *a_szLibrary, const char *a_szDocument)
{
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist)
    {
        OSLOG(1, "OsMemNew failed...");
        return nullptr;
    }
    OsUsbFind *aosusbfind = (OsUsbFind *)OSMEMALLOC(sizeof(OsUsbFind) * OS_DEVICELIST_PARSECOUNT, "COsDeviceList::ParseDeviceList");
    if (!aosusbfind)
    {
        OSLOG(1, "OsMemAlloc failed...");
        OsMemDelete(posdevicelist);
        return nullptr;
    }
    if (posdevicelist->Parse(a_szLibrary, a_szDocument))
    {
        int32_t i = 0;
        // Records beyond the size of the array are dropped without a message.
        for (OsUsbFind *p = posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true); p && i < OS_DEVICELIST_PARSECOUNT;
             p = posdevicelist->LinkGetNext(p))
        {
            memcpy(&aosusbfind[i++], p, sizeof(OsUsbFind));
        }
        posdevicelist->LinkUnlock();
    }
    OsMemDelete(posdevicelist);
    return aosusbfind;
}

// Writes a list, or a single record when there is no list, and returns the buffer used. Null means
// that no buffer could be had; a document that does not fit gives an empty text, so callers have
// to test for both.
char *COsDeviceList::CreateDeviceList(COsDeviceList *a_posdevicelist, bool a_blPnpForm, const OsUsbFind *a_posusbfind, char *a_szBuffer,
                                      uint64_t a_u64BufferSize, const OsUsbFind *a_posusbfindFolderFilter, bool a_blLeaveOutStatic,
                                      bool a_blChooseAddress, COsDnsResolver *a_posdnsresolver, bool a_blKeepAddress, bool a_blWritePid,
                                      bool a_blSkipUsb)
{
    char *pszBuffer = a_szBuffer;
    uint64_t u64Size = a_u64BufferSize;
    // Without a buffer or a size one is allocated, and the caller must free it; a buffer passed in
    // is returned itself.
    if (!pszBuffer || !u64Size)
    {
        u64Size = OS_DEVICELIST_DOCUMENTSIZE;
        pszBuffer = (char *)OSMEMALLOC(u64Size, "COsDeviceList::CreateDeviceList");
        if (!pszBuffer)
        {
            OSLOG(1, "OsMemAlloc failed...");
            return nullptr;
        }
    }
    memset(pszBuffer, 0, u64Size);
    COsDnsResolver *posdnsresolverOwn = nullptr;
    // One resolver serves all records of the document. If none can be made the pointer stays null,
    // and WriteDevice then falls back to stored addresses.
    if (!a_posdnsresolver)
    {
        posdnsresolverOwn = OsMemNew(COsDnsResolver);
        a_posdnsresolver = posdnsresolverOwn;
    }
    Writer w = {pszBuffer, u64Size, 0, false};
    StaticFolders staticfolders;
    memset(&staticfolders, 0, sizeof(staticfolders));
    if (a_posdevicelist)
    {
        w.Put(a_blPnpForm ? "<pnplist>\r\n" : "<devicelist>\r\n");
        // The lock is held until both passes are done, so they see the same records; that includes
        // the time WriteDevice spends on lookups.
        OsUsbFind *p = a_posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true);
        // A pass of its own, because a static-IP record may stand in the list before the USB or
        // network record that makes it superfluous.
        if (a_blLeaveOutStatic)
        {
            for (OsUsbFind *q = p; q; q = a_posdevicelist->LinkGetNext(q))
            {
                if (q->eosusbwire == OS_USBWIRE_USB || q->eosusbwire == OS_USBWIRE_ETHER || q->eosusbwire == OS_USBWIRE_WIFI)
                {
                    staticfolders.Add(q->szFolder);
                }
            }
        }
        for (; p; p = a_posdevicelist->LinkGetNext(p))
        {
            WriteDevice(w, p, true, a_blPnpForm, a_posusbfindFolderFilter, staticfolders, a_blChooseAddress, a_posdnsresolver, a_blKeepAddress,
                        a_blWritePid, a_blSkipUsb);
        }
        a_posdevicelist->LinkUnlock();
        w.Put(a_blPnpForm ? "</pnplist>" : "</devicelist>");
    }
    else if (a_posusbfind)
    {
        // A single record gets no enclosing element, and the folder table is still empty, so
        // a_blLeaveOutStatic has no effect here.
        WriteDevice(w, a_posusbfind, false, a_blPnpForm, a_posusbfindFolderFilter, staticfolders, a_blChooseAddress, a_posdnsresolver,
                    a_blKeepAddress, a_blWritePid, a_blSkipUsb);
    }
    OsMemDelete(posdnsresolverOwn);
    if (w.blFailed)
    {
        // A document cut short is no document: the buffer is left empty.
        pszBuffer[0] = 0;
    }
    return pszBuffer;
}

// ---------------------------------------------------------------------------
// The reader's callbacks.

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelist(OsXmlCallback *) { return OS_STS_SUCCESS; }
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelist(OsXmlCallback *) { return OS_STS_SUCCESS; }
// The ends of the four transport elements need no work, as the record is completed at the end of
// the device; they are here because the template names them.
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDeviceUsb(OsXmlCallback *) { return OS_STS_SUCCESS; }
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDeviceEther(OsXmlCallback *) { return OS_STS_SUCCESS; }
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDeviceWifi(OsXmlCallback *) { return OS_STS_SUCCESS; }
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDeviceStaticip(OsXmlCallback *) { return OS_STS_SUCCESS; }

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    // Clears what the previous device left, so an element missing from this one reads as empty or
    // 0.
    memset(&List(a_posxmlcallback)->m_osusbfind, 0, sizeof(OsUsbFind));
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    COsDeviceList *posdevicelist = List(a_posxmlcallback);
    OsUsbFind *p = &posdevicelist->m_osusbfind;
    // A device needs a transport, a group and a device type. ReadGroup and ReadDeviceType leave
    // their field empty for unknown words, so such a device ends here; returning success lets the
    // rest of the document be read.
    if (p->eosusbwire == 0 || !p->szGroup[0] || !p->szDeviceType[0])
    {
        return OS_STS_SUCCESS;
    }
    p->bListed = 1;
    // The SSID can come as hexadecimal, as text or as both. The hexadecimal form has precedence,
    // and the conversion waits until here so that the order of the two elements does not matter.
    if (p->osusbssid.szSsidHex[0])
    {
        OsUsbSsidFromHex(&p->osusbssid, p->osusbssid.szSsidHex);
    }
    else if (p->osusbssid.szSsid[0])
    {
        // OsUsbSsidFromText writes to the structure that holds the text, so it gets a copy to read
        // from.
        char szSsid[sizeof(p->osusbssid.szSsid)];
        SetText(szSsid, p->osusbssid.szSsid);
        OsUsbSsidFromText(&p->osusbssid, szSsid);
    }
    // A record that cannot be added is logged and lost, and the devices after it are still read.
    if (!posdevicelist->LinkCreate(p))
    {
        OSLOG(1, "LinkCreate failed...");
    }
    return OS_STS_SUCCESS;
}

// Relies on a parameter named a_posxmlcallback, so it works only inside the callbacks made by the
// macros below.
#define OS_DL_RECORD (&List(a_posxmlcallback)->m_osusbfind)
// Makes a callback that copies the element's text into one field, up to the size of that field's
// array; the field must be a char array, or SetText does not compile.
#define OS_DL_TEXT(name, field)                                                                                                            \
    EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback *a_posxmlcallback)                                                             \
    {                                                                                                                                      \
        SetText(OS_DL_RECORD->field, Data(a_posxmlcallback));                                                                              \
        return OS_STS_SUCCESS;                                                                                                             \
    }
// Makes the callback for the start of a transport element. The element itself sets the transport,
// so if a device holds two of them the later one decides.
#define OS_DL_WIRE(name, wire)                                                                                                             \
    EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback *a_posxmlcallback)                                                             \
    {                                                                                                                                      \
        OS_DL_RECORD->eosusbwire = wire;                                                                                                   \
        return OS_STS_SUCCESS;                                                                                                             \
    }
// For values that need checking or converting: the function gets the record and the element's
// text, which Data keeps from being null.
#define OS_DL_CALL(name, function)                                                                                                         \
    EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback *a_posxmlcallback)                                                             \
    {                                                                                                                                      \
        function(OS_DL_RECORD, Data(a_posxmlcallback));                                                                                    \
        return OS_STS_SUCCESS;                                                                                                             \
    }

namespace
{
// Any other word leaves the 0 set at the start of the device.
void ReadPnp(OsUsbFind *p, const char *a_sz)
{
    if (!strcmp(a_sz, "added"))
    {
        p->eosusbpnp = OS_USBPNP_ADDED;
    }
    else if (!strcmp(a_sz, "removed"))
    {
        p->eosusbpnp = OS_USBPNP_REMOVED;
    }
}
// Only these two words are stored. Anything else is logged and leaves the group empty, which makes
// ExitDevicelistDevice drop the device.
void ReadGroup(OsUsbFind *p, const char *a_sz)
{
    if (!strcmp(a_sz, "models") || !strcmp(a_sz, "flatbed"))
    {
        SetText(p->szGroup, a_sz);
    }
    else
    {
        OSLOG(4, "usbpnp>>> error unrecognized group...<%s>", a_sz);
    }
}
// Follows the same rule as ReadGroup, with the three device types that are accepted.
void ReadDeviceType(OsUsbFind *p, const char *a_sz)
{
    if (!strcmp(a_sz, "adf") || !strcmp(a_sz, "flatbedaccessory") || !strcmp(a_sz, "flatbedintegrated"))
    {
        SetText(p->szDeviceType, a_sz);
    }
    else
    {
        OSLOG(4, "usbpnp>>> error unrecognized devicetype...<%s>", a_sz);
    }
}
void ReadSimDefault(OsUsbFind *p, const char *a_sz)
{
    p->bSimDefault = !strcmp(a_sz, "true") ? 1 : 0;
}
// Keeps the low 16 bits, so "0x1a2b3" is stored as 0xa2b3.
void ReadVid(OsUsbFind *p, const char *a_sz)
{
    p->lVid = (int32_t)(ReadHex(a_sz) & 0xFFFF);
}
void ReadPid(OsUsbFind *p, const char *a_sz)
{
    p->lPid = (int32_t)(ReadHex(a_sz) & 0xFFFF);
}
// The text is hexadecimal with or without the prefix, as WriteDevice writes it.
void ReadSpeed(OsUsbFind *p, const char *a_sz)
{
    p->eosusbversion = (int32_t)ReadHex(a_sz);
}
// The address goes into both fields for Ethernet and Wi-Fi; ReadStaticIpv4 is the one that can set
// them apart.
void ReadIpv4(OsUsbFind *p, const char *a_sz)
{
    SetText(p->szIpv4, a_sz);
    SetText(p->szAddress, a_sz);
}
void ReadAdapterIndex(OsUsbFind *p, const char *a_sz)
{
    p->lAdapterIndex = (int32_t)ReadDecimal(a_sz);
}
// The words must match exactly, small letters included; an empty or unknown text becomes unset and
// not off.
void ReadTls(OsUsbFind *p, const char *a_sz)
{
    p->eosusbtls = !strcmp(a_sz, "off") ? OS_USBTLS_OFF : !strcmp(a_sz, "on") ? OS_USBTLS_ON : !strcmp(a_sz, "try") ? OS_USBTLS_TRY : OS_USBTLS_UNSET;
}
void ReadMdnsNeeded(OsUsbFind *p, const char *a_sz)
{
    p->eosusbmdnsneeded = !strcmp(a_sz, "false") ? OS_USBMDNSNEEDED_FALSE : !strcmp(a_sz, "true") ? OS_USBMDNSNEEDED_TRUE : OS_USBMDNSNEEDED_UNDEFINED;
}
// Only stores the text; ExitDevicelistDevice turns it into the full SSID once both forms have been
// read.
void ReadSsidName(OsUsbFind *p, const char *a_sz)
{
    SetText(p->osusbssid.szSsid, a_sz);
}
void ReadSsidHex(OsUsbFind *p, const char *a_sz)
{
    SetText(p->osusbssid.szSsidHex, a_sz);
}
// Prefers a fresh lookup of the name to the address in the document. It sees the name only if
// ipdns was read before ipv4, which is the order WriteDevice writes, so that order must be kept.
void ReadStaticIpv4(OsUsbFind *p, const char *a_sz)
{
    COsDnsResolver *posdnsresolver = OsMemNew(COsDnsResolver);
    if (!posdnsresolver)
    {
        OSLOG(1, "COsDsnResolver failed...<%s>", a_sz);
        return;
    }
    if (p->szIpDns[0])
    {
        char szAddress[32] = "";
        // If the lookup fails, szIpv4 stays as the start of the device left it, empty, and the
        // address from the document is not used for it.
        if (posdnsresolver->QueryA(p->szIpDns, szAddress, sizeof(szAddress), 32) == OS_STS_SUCCESS)
        {
            SetText(p->szIpv4, szAddress);
        }
        else
        {
            OSLOG(4, "QueryA failed...<%s>", p->szIpDns);
        }
    }
    else
    {
        SetText(p->szIpv4, a_sz);
    }
    // Takes the document's own text even when szIpv4 came from the lookup, so the two fields can
    // differ.
    SetText(p->szAddress, a_sz);
    OsMemDelete(posdnsresolver);
}
} // namespace

// Ties the callback names of the template to the fields. A new element needs an entry in
// s_szTemplate and a line here under the same name. The transports share fields such as szMfg and
// szSerialNumber, and only the transport value tells them apart.
OS_DL_CALL(EnterDevicelistDevicePnp, ReadPnp)
OS_DL_CALL(EnterDevicelistDeviceGroup, ReadGroup)
OS_DL_CALL(EnterDevicelistDeviceDevicetype, ReadDeviceType)
OS_DL_TEXT(EnterDevicelistDeviceModel, szModelName)
OS_DL_TEXT(EnterDevicelistDeviceDevicefriendlyname, szDeviceFriendlyName)
OS_DL_TEXT(EnterDevicelistDeviceFlatbedintegrated, szFlatbedIntegrated)
OS_DL_TEXT(EnterDevicelistDeviceFolder, szFolder)
OS_DL_TEXT(EnterDevicelistDeviceMinimumserialnumber, szMinimumSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceMaximumserialnumber, szMaximumSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceDevicefilename, szDevicefilename)
OS_DL_TEXT(EnterDevicelistDeviceMdnsname, szMdnsName)
OS_DL_CALL(EnterDevicelistDeviceSimdefault, ReadSimDefault)
OS_DL_WIRE(EnterDevicelistDeviceUsb, OS_USBWIRE_USB)
OS_DL_CALL(EnterDevicelistDeviceUsbVid, ReadVid)
OS_DL_CALL(EnterDevicelistDeviceUsbPid, ReadPid)
OS_DL_TEXT(EnterDevicelistDeviceUsbMfg, szMfg)
OS_DL_TEXT(EnterDevicelistDeviceUsbMdl, szMdl)
OS_DL_TEXT(EnterDevicelistDeviceUsbSerialnumber, szSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceUsbDevicefilename, szDevicefilename)
OS_DL_CALL(EnterDevicelistDeviceUsbSpeed, ReadSpeed)
OS_DL_WIRE(EnterDevicelistDeviceEther, OS_USBWIRE_ETHER)
OS_DL_CALL(EnterDevicelistDeviceEtherVid, ReadVid)
OS_DL_CALL(EnterDevicelistDeviceEtherPid, ReadPid)
OS_DL_TEXT(EnterDevicelistDeviceEtherMfg, szMfg)
OS_DL_TEXT(EnterDevicelistDeviceEtherMdl, szMdl)
OS_DL_TEXT(EnterDevicelistDeviceEtherSerialnumber, szSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceEtherNicfriendlyname, szNicFriendlyName)
OS_DL_TEXT(EnterDevicelistDeviceEtherNicguid, szNicGuid)
OS_DL_CALL(EnterDevicelistDeviceEtherIpv4, ReadIpv4)
OS_DL_TEXT(EnterDevicelistDeviceEtherMdnsname, szMdnsName)
OS_DL_CALL(EnterDevicelistDeviceEtherAdapterindex, ReadAdapterIndex)
OS_DL_TEXT(EnterDevicelistDeviceEtherLockportout, szLockPortOut)
OS_DL_TEXT(EnterDevicelistDeviceEtherLockportin, szLockPortIn)
OS_DL_TEXT(EnterDevicelistDeviceEtherEventportin, szEventPortIn)
OS_DL_CALL(EnterDevicelistDeviceEtherTls, ReadTls)
OS_DL_CALL(EnterDevicelistDeviceEtherMdnsneeded, ReadMdnsNeeded)
OS_DL_WIRE(EnterDevicelistDeviceWifi, OS_USBWIRE_WIFI)
OS_DL_CALL(EnterDevicelistDeviceWifiVid, ReadVid)
OS_DL_CALL(EnterDevicelistDeviceWifiPid, ReadPid)
OS_DL_TEXT(EnterDevicelistDeviceWifiMfg, szMfg)
OS_DL_TEXT(EnterDevicelistDeviceWifiMdl, szMdl)
OS_DL_TEXT(EnterDevicelistDeviceWifiSerialnumber, szSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceWifiNicfriendlyname, szNicFriendlyName)
OS_DL_TEXT(EnterDevicelistDeviceWifiNicguid, szNicGuid)
OS_DL_CALL(EnterDevicelistDeviceWifiSsidname, ReadSsidName)
OS_DL_CALL(EnterDevicelistDeviceWifiSsidnamehex, ReadSsidHex)
OS_DL_TEXT(EnterDevicelistDeviceWifiSsidadhoc, szSsidAdhoc)
OS_DL_CALL(EnterDevicelistDeviceWifiIpv4, ReadIpv4)
OS_DL_TEXT(EnterDevicelistDeviceWifiMdnsname, szMdnsName)
OS_DL_CALL(EnterDevicelistDeviceWifiAdapterindex, ReadAdapterIndex)
OS_DL_TEXT(EnterDevicelistDeviceWifiLockportout, szLockPortOut)
OS_DL_TEXT(EnterDevicelistDeviceWifiLockportin, szLockPortIn)
OS_DL_TEXT(EnterDevicelistDeviceWifiEventportin, szEventPortIn)
OS_DL_CALL(EnterDevicelistDeviceWifiTls, ReadTls)
OS_DL_CALL(EnterDevicelistDeviceWifiMdnsneeded, ReadMdnsNeeded)
OS_DL_WIRE(EnterDevicelistDeviceStaticip, OS_USBPIPE_STATICIP)
OS_DL_CALL(EnterDevicelistDeviceStaticipVid, ReadVid)
OS_DL_CALL(EnterDevicelistDeviceStaticipPid, ReadPid)
OS_DL_TEXT(EnterDevicelistDeviceStaticipMfg, szMfg)
OS_DL_TEXT(EnterDevicelistDeviceStaticipMdl, szMdl)
OS_DL_TEXT(EnterDevicelistDeviceStaticipSerialnumber, szSerialNumber)
OS_DL_TEXT(EnterDevicelistDeviceStaticipHostname, szHostname)
OS_DL_TEXT(EnterDevicelistDeviceStaticipIpdns, szIpDns)
OS_DL_CALL(EnterDevicelistDeviceStaticipIpv4, ReadStaticIpv4)
OS_DL_TEXT(EnterDevicelistDeviceStaticipLockportout, szLockPortOut)
OS_DL_TEXT(EnterDevicelistDeviceStaticipLockportin, szLockPortIn)
OS_DL_TEXT(EnterDevicelistDeviceStaticipEventportin, szEventPortIn)
OS_DL_CALL(EnterDevicelistDeviceStaticipTls, ReadTls)

bool OsUsbAppendXml(char *a_szBuffer, uint64_t a_u64Size, const char *a_szText, bool a_blCdata)
{
    // An empty text is allowed and adds nothing, or an empty section with a_blCdata; only null
    // pointers and a size of 0 are refused.
    if (!a_szBuffer || a_u64Size == 0 || !a_szText)
    {
        return false;
    }
    // Looks at no more than a_u64Size - 1 characters, so a buffer without a closing zero counts as
    // full and is not read past its end.
    const uint64_t u64Start = strnlen(a_szBuffer, a_u64Size - 1);
    // Starts the Writer behind the text already there, so its limit covers old and new text
    // together.
    Writer writer{a_szBuffer, a_u64Size, u64Start, false};
    if (a_blCdata)
    {
        writer.Cdata(a_szText);
    }
    else
    {
        // Goes out as it is, neither escaped nor checked, so that whole elements can be appended;
        // plain values belong in the CDATA branch.
        writer.Put(a_szText);
    }
    if (writer.blFailed)
    {
        // Cdata writes in several pieces, and some may have fitted before one was refused. Ending
        // the text at its old length makes the append all or nothing.
        a_szBuffer[u64Start] = 0;
    }
    return !writer.blFailed;
}
