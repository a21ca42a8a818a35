// The presence check of a scanner model: the scanner service's model list,
// the lock port of a network scanner, and the USB topology.
#include "os_cosusb.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusbenum.h"
#include "os_cosxml.h"

namespace
{
// Process-wide: the echo switch (read once), the time of the last "Scanner
// not found" line.
std::once_flag s_onceEcho;
// Holds -1 only until Ping's first connected check fills it under s_onceEcho; the one reader runs
// after that call_once, so it never sees the -1.
std::atomic<int32_t> s_i32Echo{-1};
// Seconds since the epoch. Starting at 0 puts the first failure far outside the throttle window,
// so it is logged.
std::atomic<int64_t> s_i64LastNotFound{0};

// Sizes of the check's texts.
const size_t s_sizetFolder = 32;
// Room for an id text: "0x" plus 8 digits plus the terminator takes 11 bytes, the rest allows for
// leading zeros.
const size_t s_sizetMatch = 32;
const size_t s_sizetEntry = 4096;

// Never returns null, even with no configuration object, so callers may test sz[0] or pass the
// result straight to string functions.
const char *CfgText(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    const char *sz = g_poscfg ? g_poscfg->Get(a_u32Section, a_u32Tag) : nullptr;
    return sz ? sz : "";
}

// The default applies only to a missing or empty value. Base 0 reads "0x10" as 16 and "010" as 8,
// and text without digits gives 0, not the default.
int64_t CfgNumber(uint32_t a_u32Tag, int64_t a_i64Default)
{
    const char *sz = CfgText(OS_CFGSECTION_MAIN, a_u32Tag);
    return sz[0] ? strtoll(sz, nullptr, 0) : a_i64Default;
}

// An id of a list file or a configuration: "0x" and up to 8 hexadecimal
// digits (leading zeros allowed), nothing else. False for anything else.
bool ParseId(const char *a_szText, uint32_t *a_pu32Id)
{
    if (!a_szText || (strncmp(a_szText, "0x", 2) && strncmp(a_szText, "0X", 2)))
    {
        return false;
    }
    const char *p = a_szText + 2;
    // Drops leading zeros but keeps the last character, so "0x0000" still parses as 0 and the
    // length test below counts significant digits only.
    while (*p == '0' && p[1])
    {
        p++;
    }
    // strtoul alone would accept a sign, blanks or trailing text; the strspn test rules them out.
    // Eight hexadecimal digits are the most that fit a uint32_t.
    if (!*p || strlen(p) > 8 || strspn(p, "0123456789abcdefABCDEF") != strlen(p))
    {
        return false;
    }
    *a_pu32Id = (uint32_t)strtoul(p, nullptr, 16);
    return true;
}

// True when one of the entry's a_szTag elements holds the id as a number.
bool EntryHasId(const char *a_szEntry, const char *a_szTag, uint32_t a_u32Id)
{
    // The closing form adds three characters and a terminator, so a tag name may have at most 12
    // characters before it is cut.
    char szOpen[16], szClose[16];
    snprintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
    snprintf(szClose, sizeof(szClose), "</%s>", a_szTag);
    // Stepping one character past each hit finds the next element of the same name, so an entry
    // listing several ids matches on any one of them.
    for (const char *psz = strcasestr(a_szEntry, szOpen); psz; psz = strcasestr(psz + 1, szOpen))
    {
        char szValue[s_sizetMatch];
        uint32_t u32 = 0;
        // Comparing numbers instead of text makes "0x04A9" and "0x4a9" the same id. An element
        // that doesn't parse is passed over and the search goes on.
        if (COsXml::GetTagValue(psz, szOpen, szClose, szValue, sizeof(szValue), true, false) && ParseId(szValue, &u32) && u32 == a_u32Id)
        {
            return true;
        }
    }
    return false;
}

// Walks the configuration's "<device>" entries; a_fn answers true for the
// entry that is the answer, whose content then goes to a_szContent.
template <typename F> bool FindEntry(const char *a_szConfig, char *a_szContent, size_t a_sizetContent, F a_fn)
{
    for (const char *psz = strstr(a_szConfig, "<device>"); psz; psz = strstr(psz, "<device>"))
    {
        psz += 8;
        const char *pszEnd = strstr(psz, "</device>");
        if (!pszEnd)
        {
            // An entry without its end tag ends the walk; whatever follows it is not looked at.
            break;
        }
        // The strict comparison leaves one byte for the terminator: a 4096-byte buffer takes
        // entries of up to 4095 characters.
        const size_t sizet = (size_t)(pszEnd - psz);
        // A longer entry reads as empty and matches nothing.
        if (sizet < a_sizetContent)
        {
            memcpy(a_szContent, psz, sizet);
            a_szContent[sizet] = 0;
        }
        else
        {
            OSLOG(64, "xml>>> data overflow: %s %s", "<device>", "");
            a_szContent[0] = 0;
        }
        psz = pszEnd + 9;
        if (a_szContent[0] && a_fn(a_szContent))
        {
            return true;
        }
    }
    // A failed walk leaves the buffer empty, not holding the last entry that was tried.
    a_szContent[0] = 0;
    return false;
}

// The configuration rewritten as the one entry, within its own length.
void KeepEntry(char *a_pszConfig, uint64_t a_u64Length, const char *a_szContent)
{
    // The content must lie outside a_pszConfig, since the target is overwritten while it is read.
    // It always fits, because the same entry with both tags was found inside this buffer.
    snprintf(a_pszConfig, a_u64Length + 1, "<device>%s</device>", a_szContent);
}

// The two ids are tested independently: an entry with several vid and pid elements matches any
// combination of them.
bool IsUsbEntry(const char *a_szEntry, uint32_t a_u32Vid, uint32_t a_u32Pid)
{
    return strcasestr(a_szEntry, "<usb>") && EntryHasId(a_szEntry, "vid", a_u32Vid) && EntryHasId(a_szEntry, "pid", a_u32Pid);
}

// The model and brand folders of ".../<brand>/<model>/lib/<file>".
bool SplitLibraryPath(const char *a_szLibrary, char *a_szPath, size_t a_sizetPath, char *a_szModel, char *a_szBrand)
{
    OsFilePathCopy(a_szPath, a_sizetPath, a_szLibrary);
    std::string str(a_szPath);
    const size_t posFile = str.rfind('/');
    if (posFile == std::string::npos)
    {
        return false;
    }
    // Filled from right to left: for "/opt/acme/m1/lib/device.so" the parts become "lib", "m1" and
    // "acme". A path with fewer folders leaves the later parts empty.
    std::string strParts[3];
    size_t posEnd = posFile;
    size_t i = 0;
    for (; i < 3 && posEnd != std::string::npos && posEnd > 0; i++)
    {
        const size_t posStart = str.rfind('/', posEnd - 1);
        strParts[i] = str.substr(posStart == std::string::npos ? 0 : posStart + 1, posEnd - (posStart == std::string::npos ? 0 : posStart + 1));
        if (posStart == std::string::npos)
        {
            i++;
            break;
        }
        posEnd = posStart;
    }
    // The file lies in a folder named exactly "lib", which is not the first component.
    if (strParts[0] != "lib" || str.compare(0, 4, "lib/") == 0 || str.compare(0, 5, "/lib/") == 0)
    {
        return false;
    }
    // Names of 32 characters or more are refused because the terminator needs a byte; a_szModel
    // and a_szBrand must each offer s_sizetFolder bytes.
    if (strParts[1].size() >= s_sizetFolder || strParts[2].size() >= s_sizetFolder)
    {
        OSLOG(4, "usbpnp>>> folder name too long...<%s>", a_szPath);
        return false;
    }
    SStrCpy(a_szModel, s_sizetFolder, strParts[1].c_str());
    SStrCpy(a_szBrand, s_sizetFolder, strParts[2].c_str());
    return true;
}

// Puts the brand in place of the last component of the shared root: root "/opt/shared", brand
// "acme" and model "m1" give "/opt/acme/common/vtscannerservice/lists/m1.pnp.list".
void ModelListPath(char *a_szPath, size_t a_sizetPath, const char *a_szBrand, const char *a_szModel)
{
    OsFilePathCopy(a_szPath, a_sizetPath, CfgText(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHSHARED));
    char *pszSlash = strrchr(a_szPath, '/');
    if (pszSlash)
    {
        // Cuts behind the slash, not at it, so the brand can be appended without a separator.
        pszSlash[1] = 0;
        SStrCat(a_szPath, a_sizetPath, strcasecmp(a_szBrand, "vexor") ? a_szBrand : "vpl_vexor");
    }
    OsFilePathAppend(a_szPath, a_sizetPath, "common");
    OsFilePathAppend(a_szPath, a_sizetPath, "vtscannerservice");
    OsFilePathAppend(a_szPath, a_sizetPath, "lists");
    OsFilePathAppend(a_szPath, a_sizetPath, a_szModel);
    SStrCat(a_szPath, a_sizetPath, ".pnp.list");
}
} // namespace

int32_t COsUsb::DnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size)
{
    // Folds every resolver failure into 1; callers can't tell the causes apart.
    return OsDnsQueryA(a_szHost, a_szAddress, a_u64Size) == OS_STS_SUCCESS ? 0 : 1;
}

// Returns a configuration reduced to the one matching entry, or null. With a_szMatch the text
// alone decides; otherwise the service's model list is tried first and the attached USB devices
// second. The returned buffer, and the list if one is handed out, belong to the caller.
char *COsUsb::DeviceConfigOnline(const char *a_szLibrary, char **a_pszModelList, const char *a_szMatch)
{
    if (a_pszModelList)
    {
        *a_pszModelList = nullptr;
    }
    char szLibrary[OS_PATH_SIZE] = "";
    char szModel[s_sizetFolder] = "";
    char szBrand[s_sizetFolder] = "";
    if (a_szLibrary && a_szLibrary[0])
    {
        if (!SplitLibraryPath(a_szLibrary, szLibrary, sizeof(szLibrary), szModel, szBrand))
        {
            return nullptr;
        }
    }
    else
    {
        SStrCpy(szBrand, sizeof(szBrand), CfgText(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT));
        SStrCpy(szModel, sizeof(szModel), CfgText(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY));
        OsFilePathCopy(szLibrary, sizeof(szLibrary), CfgText(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY));
        OsFilePathAppend(szLibrary, sizeof(szLibrary), szModel);
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "device.so");
    }
    char *pszConfig = OsUsbDeviceConfig(szLibrary, false);
    if (!pszConfig)
    {
        return nullptr;
    }
    // Measured before the buffer is cut down. It stays the capacity limit for every later rewrite
    // in place, so it must not be recomputed from the shortened text.
    const uint64_t u64Length = strlen(pszConfig);
    if (!COsXml::GetTagValue(pszConfig, "<devdevicelist>", "</devdevicelist>", pszConfig, u64Length + 1, false, false))
    {
        pszConfig[0] = 0;
    }
    // Turns "0x04a9" into "0x4a9", which matters for the plain text search with a_szMatch; ParseId
    // strips zeros by itself.
    SStrReplace(pszConfig, u64Length + 1, "0x0", "0x", true);
    char *pszContent = (char *)OSMEMALLOC(s_sizetEntry, "COsUsb::DeviceConfigOnline");
    if (!pszContent)
    {
        OSMEMFREE(pszConfig);
        return nullptr;
    }
    // Success exit: the entry is written back before its buffer is freed. It takes over a_pszList,
    // which goes to the caller if wanted and is freed otherwise.
    auto Answer = [&](char *a_pszList) {
        KeepEntry(pszConfig, u64Length, pszContent);
        OSMEMFREE(pszContent);
        if (a_pszList && a_pszModelList)
        {
            *a_pszModelList = a_pszList;
        }
        else if (a_pszList)
        {
            OSMEMFREE(a_pszList);
        }
        return pszConfig;
    };
    // Failure exit: frees all buffers, including the list passed in. The caller's list pointer
    // still holds the null set at the start.
    auto Nothing = [&](char *a_pszList) -> char * {
        OSMEMFREE(pszContent);
        OSMEMFREE(pszConfig);
        if (a_pszList)
        {
            OSMEMFREE(a_pszList);
        }
        return nullptr;
    };

    if (a_szMatch)
    {
        // This branch neither reads the model list nor contacts a device, so a hit says nothing
        // about the scanner being present.
        const bool blFound = FindEntry(pszConfig, pszContent, s_sizetEntry, [&](const char *e) { return strcasestr(e, "<usb>") && strcasestr(e, a_szMatch); });
        return blFound ? Answer(nullptr) : Nothing(nullptr);
    }

    char szListPath[OS_PATH_SIZE];
    ModelListPath(szListPath, sizeof(szListPath), szBrand, szModel);
    char *pszList = nullptr;
    uint64_t u64ListSize = 0;
    // A failed read may still have left a buffer; after this, a non-null pszList means a complete
    // read.
    if (OsFileReadFile(szListPath, &pszList, true, 0, &u64ListSize, 2000) != OS_STS_SUCCESS && pszList)
    {
        OSMEMFREE(pszList);
        pszList = nullptr;
    }
    if (pszList)
    {
        // The first tag in this fixed order wins, so a list naming both "<usb>" and "<ether>"
        // counts as USB.
        const char *szTag = strstr(pszList, "<usb>") ? "<usb>" : strstr(pszList, "<ether>") ? "<ether>" : strstr(pszList, "<wifi>") ? "<wifi>" : strstr(pszList, "<staticip>") ? "<staticip>" : "<unknown>";
        char szVid[s_sizetMatch] = "", szPid[s_sizetMatch] = "";
        COsXml::GetTagValue(pszList, "<vid>", "</vid>", szVid, sizeof(szVid), true, false);
        // The pid search starts at the vid element, so a pid standing earlier in the list is not
        // paired with it.
        const char *pszAfterVid = strstr(pszList, "<vid>");
        if (pszAfterVid)
        {
            COsXml::GetTagValue(pszAfterVid, "<pid>", "</pid>", szPid, sizeof(szPid), true, false);
        }
        uint32_t u32Vid = 0, u32Pid = 0;
        // Ids come from another process's file: only numbers count.
        const bool blIds = ParseId(szVid, &u32Vid) && ParseId(szPid, &u32Pid);
        // Ids that are simply absent stay silent; only text that doesn't parse is logged. Either
        // way the USB enumeration below takes over.
        if (!blIds && (szVid[0] || szPid[0]))
        {
            OSLOG(4, "usbpnp>>> model list ids are no numbers...<%s> <%s>", szVid, szPid);
        }
        if (blIds && FindEntry(pszConfig, pszContent, s_sizetEntry,
                               [&](const char *e) { return strcasestr(e, szTag) && EntryHasId(e, "vid", u32Vid) && EntryHasId(e, "pid", u32Pid); }))
        {
            // A USB list is believed as it stands, while any other kind must also answer on the
            // network.
            if (strcmp(szTag, "<usb>"))
            {
                char szHost[32] = "";
                COsXml::GetTagValue(pszList, "<ipdns>", "</ipdns>", szHost, sizeof(szHost), true, false);
                // Three tries of 1000 ms on port 5000. A scanner that doesn't answer ends the
                // whole check with null; there is no fallback to USB.
                if (!Ping(szHost, 5000, 5001, 3, 1000, nullptr, nullptr, 0, false, EOSSOCKETTLS_NONE, szModel))
                {
                    return Nothing(pszList);
                }
            }
            return Answer(pszList);
        }
    }

    COsUsbEnum *posusbenum = OsMemNew(COsUsbEnum);
    if (!posusbenum)
    {
        return Nothing(pszList);
    }
    posusbenum->Enumerate();
    bool blFound = false;
    // Stops at the first attached device that has an entry in the configuration, so enumeration
    // order decides between several.
    for (OsUsbFind *p = posusbenum->GetFirst(__func__, __FILE__, __LINE__); p && !blFound; p = posusbenum->GetNext())
    {
        const uint32_t u32Vid = (uint32_t)p->lVid, u32Pid = (uint32_t)p->lPid;
        blFound = FindEntry(pszConfig, pszContent, s_sizetEntry, [&](const char *e) { return IsUsbEntry(e, u32Vid, u32Pid); });
    }
    OsMemDelete(posusbenum);
    if (!blFound)
    {
        return Nothing(pszList);
    }
    // The list did not lead to this answer, so it is freed and the caller gets a null list
    // pointer.
    if (pszList)
    {
        OSMEMFREE(pszList);
    }
    return Answer(nullptr);
}

bool COsUsb::Ping(const char *a_szHost, int32_t a_i32LockPort, int32_t, int32_t a_i32Tries, int32_t a_i32TimeoutMs, int32_t *a_pi32Kind, char *a_szAddress,
                  uint64_t a_u64AddressSize, bool a_blLog, EOSSOCKETTLS a_eossockettls, const char *a_szModel)
{
    char szAddress[256] = "";
    if (a_szAddress && a_u64AddressSize)
    {
        a_szAddress[0] = 0;
    }
    // Without tries or time nothing is contacted and the scanner counts as present. The address is
    // already emptied, but a_pi32Kind keeps its old value.
    if (a_i32Tries <= 0 || a_i32TimeoutMs == 0)
    {
        return true;
    }
    char szPort[16];
    snprintf(szPort, sizeof(szPort), "%d", a_i32LockPort ? a_i32LockPort : 5000);
    if (a_pi32Kind)
    {
        *a_pi32Kind = 0;
    }
    const char *szHost = a_szHost ? a_szHost : "";
    // Resolving is skipped only when the caller wants the kind and no address; the socket then
    // gets the host text itself.
    if ((a_szAddress && a_u64AddressSize) || !a_pi32Kind)
    {
        if (OsDnsQueryA(szHost, szAddress, sizeof(szAddress)) != OS_STS_SUCCESS)
        {
            OSLOG(4, "QueryA failed...<%s>", szHost);
            return false;
        }
    }
    COsSocket *possocket = OsMemNew(COsSocket);
    if (!possocket)
    {
        OSLOG(1, "usbpnp>>> COsUsb::Ping: OsMemNew failed...");
        return false;
    }
    // The address the resolver found: a name known only from "net.list" or
    // by mDNS is no name the socket layer could look up.
    const char *szTarget = szAddress[0] ? szAddress : szHost;
    bool blConnected = false;
    for (int32_t i = 0; i < a_i32Tries && !blConnected; i++)
    {
        blConnected = possocket->Connect(szTarget, szPort, "COsUsb::Ping:Lockportout", 0, 0, a_i32TimeoutMs, 0, 0, a_eossockettls) == OS_STS_SUCCESS;
    }
    // This model skips the whole block below: no echo, no kind reported, and no "not found" line
    // either.
    const bool blNoEcho = a_szModel && !strcmp(a_szModel, "vpl_m50net");
    if (!blNoEcho && blConnected)
    {
        // A non-empty environment variable beats the configuration, whose default is on. The value
        // is fixed for the process, so later changes have no effect.
        std::call_once(s_onceEcho, [] {
            const int64_t i64Config = CfgNumber(OS_CFGTAG_FORCENETCONNECTECHO, 1);
            const char *szEnv = getenv("VPL_NETCONNECTECHO");
            s_i32Echo.store((int32_t)(szEnv && szEnv[0] ? strtoll(szEnv, nullptr, 0) : i64Config));
        });
        if (a_pi32Kind)
        {
            *a_pi32Kind = possocket->GetTlsVersion() ? 2 : 1;
        }
        const int64_t i64Timeout = CfgNumber(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECTECHO, 20000);
        // The range test makes the casts to int32_t below lossless; a timeout of 0 or less turns
        // the echo off. The echo's outcome only reaches the log, the return value rests on the
        // connection.
        if (s_i32Echo.load() && i64Timeout > 0 && i64Timeout <= INT32_MAX)
        {
            uint64_t u64Count = 0;
            // Five bytes: the four letters and the terminator.
            EOSSTS eossts = possocket->Write("ping", 5, &u64Count, (int32_t)i64Timeout, 0, 0);
            if (eossts != OS_STS_SUCCESS || u64Count != 5)
            {
                OSLOG(1, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d <%s> %d", "lockout", (int)eossts,
                      "ping", (int)u64Count);
            }
            else
            {
                char szReply[33] = "";
                u64Count = 0;
                eossts = possocket->Read(szReply, 32, &u64Count, (int32_t)i64Timeout, 0, nullptr, nullptr, 0);
                // Terminates at the count received, capped at 32, the last index of the 33-byte
                // buffer.
                szReply[u64Count < 32 ? u64Count : 32] = 0;
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(1, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d <%s> %d", "lockout", (int)eossts,
                          "ping", (int)u64Count);
                }
                else if (strcmp(szReply, "ping"))
                {
                    OSLOG(1, "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szReply, "ping",
                          "lockout");
                }
            }
        }
    }
    else if (!blNoEcho && a_blLog)
    {
        const int64_t i64Now = (int64_t)time(nullptr);
        const int64_t i64Throttle = CfgNumber(OS_CFGTAG_FORCESTATICIPLOGTHROTTLE, 300);
        int64_t i64Last = s_i64LastNotFound.load();
        // With a last line at 1000 and a throttle of 300, 1299 is skipped and 1300 is logged. A
        // clock set back before the last line doesn't silence the log.
        const bool blSkip = i64Now >= i64Last && i64Now < i64Last + i64Throttle;
        // Of several threads that read the same last time, only the one whose exchange succeeds
        // writes the line.
        if (!blSkip && s_i64LastNotFound.compare_exchange_strong(i64Last, i64Now))
        {
            OSLOG(4, "usbpnp>>> COsUsb::Ping: Scanner not found...<%s> <%s> <%s>", szHost, szPort, szAddress);
        }
    }
    possocket->Disconnect(0);
    OsMemDelete(possocket);
    // The address is handed out only after a successful connection; on failure the caller keeps
    // the empty string set at the start.
    if (blConnected && a_szAddress && a_u64AddressSize && szAddress[0])
    {
        SStrCpy(a_szAddress, a_u64AddressSize, szAddress);
    }
    return blConnected;
}

// Leaves this file's own statics alone: the echo switch and the time of the last log line outlive
// the call.
void OsUsbUninitializeStatic()
{
    OsDnsUninitializeShared();
    OsUsbDriverInfRelease();
}
