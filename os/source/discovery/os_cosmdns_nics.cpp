// The network interfaces of the mDNS monitor, its wake code and the rebuild rate limit.
#include "os_cosmdns_nics.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os_coslnk.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem_encode.h"
#include "os_cosusb_devicelist.h"
#include "os_cosmdnsimpl.h"
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{
// The namespace of interface GUIDs: a fixed UUID of our own, so that the
// same MAC gives the same GUID on every computer and every run.
const uint8_t s_abNicNamespace[16] = {0x5c, 0x1e, 0x7a, 0x0e, 0x93, 0x2b, 0x4d, 0x61, 0xa8, 0x35, 0x0b, 0x6e, 0xd4, 0x17, 0x9c, 0x42};

// One line of a small sysfs file, without its line end; false when it cannot be read.
bool ReadLine(const char *a_szPath, char *a_szLine, size_t a_sizetLine)
{
    // The "e" sets close-on-exec, so child processes don't inherit the descriptor.
    FILE *pfile = fopen(a_szPath, "re");
    if (!pfile)
    {
        return false;
    }
    // An empty file gives null as well, so it counts as unreadable. A line longer than the buffer
    // is cut.
    const bool blOk = fgets(a_szLine, (int)a_sizetLine, pfile) != nullptr;
    fclose(pfile);
    if (blOk)
    {
        a_szLine[strcspn(a_szLine, "\r\n")] = 0;
    }
    return blOk;
}

// INT64_MIN: no rebuild yet.
std::atomic<int64_t> s_tLastRebuild{INT64_MIN};
} // namespace

// Builds a version 5 UUID: SHA-1 over the namespace and the MAC, or the interface name when there
// is no MAC. A failed digest leaves an empty string in a_szGuid.
bool OsDnsNicGuid(const uint8_t *a_pbMac, uint32_t a_u32MacLength, const char *a_szName, char *a_szGuid, uint64_t a_u64GuidSize)
{
    // 32 hex digits, 4 hyphens, 2 braces and the terminator make 39.
    if (!a_szGuid || a_u64GuidSize < 39)
    {
        return false;
    }
    uint8_t abDigest[EVP_MAX_MD_SIZE];
    unsigned int uDigest = 0;
    EVP_MD_CTX *pctx = EVP_MD_CTX_new();
    // Each step runs only when the one before succeeded, so a null context is not used;
    // EVP_MD_CTX_free accepts null.
    bool blOk = pctx && EVP_DigestInit_ex(pctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(pctx, s_abNicNamespace, 16) == 1;
    // OsDnsListInterfaces leaves the length at 0 for a missing or all-zero MAC, so the loopback
    // gets its GUID from its name.
    if (blOk && a_u32MacLength && a_pbMac)
    {
        blOk = EVP_DigestUpdate(pctx, a_pbMac, a_u32MacLength) == 1;
    }
    else if (blOk && a_szName)
    {
        blOk = EVP_DigestUpdate(pctx, a_szName, strlen(a_szName)) == 1;
    }
    blOk = blOk && EVP_DigestFinal_ex(pctx, abDigest, &uDigest) == 1 && uDigest >= 16;
    EVP_MD_CTX_free(pctx);
    if (!blOk)
    {
        a_szGuid[0] = 0;
        return false;
    }
    // Puts version 5 into the high half of the byte: 0xA7 becomes 0x57, so the third group starts
    // with 5.
    abDigest[6] = (uint8_t)((abDigest[6] & 0x0F) | 0x50);
    // Sets the two variant bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
    abDigest[8] = (uint8_t)((abDigest[8] & 0x3F) | 0x80);
    const uint8_t *b = abDigest;
    // Keep the lower case and the braces: GUIDs are compared with strcmp when the NIC list is
    // rebuilt and end up in nic.list.
    SStrPrintf(a_szGuid, a_u64GuidSize, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0], b[1], b[2], b[3], b[4],
               b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return true;
}

// Fills type, MTU, up and wireless from the interface's sysfs folder. a_u32IfFlags matters only
// where operstate says "unknown". A null a_szSysfsNet selects the system's own folder.
void OsDnsReadSysfs(const char *a_szSysfsNet, const char *a_szName, uint32_t a_u32IfFlags, OsDnsInterface *a_posdnsinterface)
{
    const char *szRoot = a_szSysfsNet ? a_szSysfsNet : "/sys/class/net";
    char szPath[512];
    char szLine[64];
    // Defaults first, so a file that can't be read, or a refused name, leaves defined values. Such
    // an interface counts as down, and UpdateList makes no adapter of it.
    a_posdnsinterface->lIfType = OS_DNSIFTYPE_OTHER;
    a_posdnsinterface->lMtu = 0;
    a_posdnsinterface->blUp = false;
    a_posdnsinterface->blWireless = false;
    // Names come from the kernel, but never let one leave the folder.
    if (!a_szName[0] || strchr(a_szName, '/') || !strcmp(a_szName, ".") || !strcmp(a_szName, ".."))
    {
        return;
    }
    // Has to be known before the type is read, because Wi-Fi interfaces report the Ethernet type 1
    // too. Either of the two entries is enough.
    SStrPrintf(szPath, sizeof(szPath), "%s/%s/wireless", szRoot, a_szName);
    a_posdnsinterface->blWireless = access(szPath, F_OK) == 0;
    if (!a_posdnsinterface->blWireless)
    {
        SStrPrintf(szPath, sizeof(szPath), "%s/%s/phy80211", szRoot, a_szName);
        a_posdnsinterface->blWireless = access(szPath, F_OK) == 0;
    }
    SStrPrintf(szPath, sizeof(szPath), "%s/%s/type", szRoot, a_szName);
    if (ReadLine(szPath, szLine, sizeof(szLine)))
    {
        // ARPHRD_ETHER 1, ARPHRD_LOOPBACK 772.
        const long lArp = strtol(szLine, nullptr, 10);
        // For example, type 1 with a phy80211 entry gives IEEE80211, type 1 alone gives Ethernet,
        // and 772 gives loopback whatever the wireless test said.
        a_posdnsinterface->lIfType = lArp == 1 ? (a_posdnsinterface->blWireless ? OS_DNSIFTYPE_IEEE80211 : OS_DNSIFTYPE_ETHERNET)
                                     : lArp == 772 ? OS_DNSIFTYPE_LOOPBACK
                                                   : OS_DNSIFTYPE_OTHER;
    }
    SStrPrintf(szPath, sizeof(szPath), "%s/%s/mtu", szRoot, a_szName);
    if (ReadLine(szPath, szLine, sizeof(szLine)))
    {
        a_posdnsinterface->lMtu = (int32_t)strtol(szLine, nullptr, 10);
    }
    // Other words, such as "down" or "dormant", leave blUp false.
    SStrPrintf(szPath, sizeof(szPath), "%s/%s/operstate", szRoot, a_szName);
    if (ReadLine(szPath, szLine, sizeof(szLine)))
    {
        // Drivers without carrier reporting (the loopback) say "unknown": up when running.
        a_posdnsinterface->blUp = !strcmp(szLine, "up") || (!strcmp(szLine, "unknown") && (a_u32IfFlags & IFF_UP) && (a_u32IfFlags & IFF_RUNNING));
    }
}

// Takes the first domain of the last "search" or "domain" line, as both keywords replace each
// other. The result is empty when there is none or the file can't be opened.
void OsDnsSearchDomain(const char *a_szResolvConf, char *a_szSuffix, uint64_t a_u64SuffixSize)
{
    if (!a_szSuffix || a_u64SuffixSize == 0)
    {
        return;
    }
    a_szSuffix[0] = 0;
    FILE *pfile = fopen(a_szResolvConf ? a_szResolvConf : "/etc/resolv.conf", "re");
    if (!pfile)
    {
        return;
    }
    char szLine[1024];
    while (fgets(szLine, sizeof(szLine), pfile))
    {
        char *szContext = nullptr;
        // The line is split in place; szContext carries the position on to the next call, which
        // fetches the domain.
        const char *szKey = SStrTok(szLine, " \t\r\n", &szContext);
        if (!szKey || (strcmp(szKey, "search") != 0 && strcmp(szKey, "domain") != 0))
        {
            continue;
        }
        // "search a.example b.example" gives "a.example"; a later "domain c.example" replaces it.
        const char *szDomain = SStrTok(nullptr, " \t\r\n", &szContext);
        // A domain that doesn't fit with its terminator is dropped, not cut. Like a keyword
        // without a value, it also clears what an earlier line gave.
        if (szDomain && strlen(szDomain) < a_u64SuffixSize)
        {
            SStrCpy(a_szSuffix, a_u64SuffixSize, szDomain);
        }
        else
        {
            a_szSuffix[0] = 0;
        }
    }
    fclose(pfile);
}

// Returns the number of interfaces in a_aosdnsinterface, or -1 on a null array or a failed
// getifaddrs. Interfaces beyond a_u32Max are left out without an error.
int32_t OsDnsListInterfaces(OsDnsInterface *a_aosdnsinterface, uint32_t a_u32Max, const char *a_szSysfsNet, const char *a_szResolvConf)
{
    if (!a_aosdnsinterface)
    {
        return -1;
    }
    ifaddrs *pifaddrs = nullptr;
    if (getifaddrs(&pifaddrs) != 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> getifaddrs failed...%d", errno);
        return -1;
    }
    char szSuffix[512];
    // Read once: resolv.conf holds for the whole system, so all interfaces get the same suffix.
    OsDnsSearchDomain(a_szResolvConf, szSuffix, sizeof(szSuffix));
    uint32_t u32Count = 0;
    // getifaddrs gives an entry per address, so a name can come up several times. Entries are
    // merged by name into one record.
    for (ifaddrs *p = pifaddrs; p; p = p->ifa_next)
    {
        if (!p->ifa_name || strlen(p->ifa_name) >= sizeof(a_aosdnsinterface[0].szName))
        {
            continue;
        }
        OsDnsInterface *posdnsinterface = nullptr;
        for (uint32_t u32 = 0; u32 < u32Count && !posdnsinterface; u32++)
        {
            posdnsinterface = !strcmp(a_aosdnsinterface[u32].szName, p->ifa_name) ? &a_aosdnsinterface[u32] : nullptr;
        }
        if (!posdnsinterface)
        {
            const unsigned uIndex = if_nametoindex(p->ifa_name);
            // Index 0 means the interface has gone since the list was taken. When the array is
            // full new names are skipped, but further addresses of known interfaces are still
            // merged.
            if (uIndex == 0 || u32Count >= a_u32Max)
            {
                continue;
            }
            // Kept in index order.
            uint32_t u32At = u32Count;
            // With indexes 1, 3 and 4 stored and 2 coming in, u32At goes from 3 down to 1; the
            // records of 3 and 4 then move up by one.
            while (u32At > 0 && a_aosdnsinterface[u32At - 1].lIndex > (int32_t)uIndex)
            {
                u32At--;
            }
            // The ranges overlap, so memmove is needed. Records change place here, which is why
            // posdnsinterface is looked up anew for each entry.
            memmove(&a_aosdnsinterface[u32At + 1], &a_aosdnsinterface[u32At], (u32Count - u32At) * sizeof(OsDnsInterface));
            u32Count++;
            posdnsinterface = &a_aosdnsinterface[u32At];
            // After the move the slot still holds its old neighbour's data. The address and MAC
            // counts must start at 0 for the code below.
            memset(posdnsinterface, 0, sizeof(*posdnsinterface));
            SStrCpy(posdnsinterface->szName, sizeof(posdnsinterface->szName), p->ifa_name);
            posdnsinterface->lIndex = (int32_t)uIndex;
            OsDnsReadSysfs(a_szSysfsNet, p->ifa_name, p->ifa_flags, posdnsinterface);
            SStrCpy(posdnsinterface->szDnsSuffix, sizeof(posdnsinterface->szDnsSuffix), szSuffix);
        }
        // An entry without an address has still created the interface's record.
        if (!p->ifa_addr)
        {
            continue;
        }
        if (p->ifa_addr->sa_family == AF_PACKET)
        {
            const sockaddr_ll *psll = (const sockaddr_ll *)p->ifa_addr;
            // sll_addr has 8 bytes; a longer hardware address counts as none, and the GUID then
            // comes from the name.
            const uint32_t u32Length = psll->sll_halen <= sizeof(psll->sll_addr) ? psll->sll_halen : 0;
            bool blAllZero = true;
            for (uint32_t u32 = 0; u32 < u32Length; u32++)
            {
                blAllZero = blAllZero && psll->sll_addr[u32] == 0;
            }
            // Also skipped for length 0, as blAllZero then keeps its starting value.
            if (!blAllZero)
            {
                memcpy(posdnsinterface->abMac, psll->sll_addr, u32Length);
                posdnsinterface->u32MacLength = u32Length;
            }
        }
        else if (p->ifa_addr->sa_family == AF_INET && posdnsinterface->u32Addresses < OS_DNSNIC_ADDRESSES)
        {
            // Kept in the order of the system; addresses beyond OS_DNSNIC_ADDRESSES are ignored.
            posdnsinterface->ainaddr[posdnsinterface->u32Addresses++] = ((const sockaddr_in *)p->ifa_addr)->sin_addr;
        }
    }
    freeifaddrs(pifaddrs);
    // Not done earlier, because the entry with the MAC may come after the one that created the
    // record, and the GUID would then rest on the name.
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        OsDnsNicGuid(a_aosdnsinterface[u32].abMac, a_aosdnsinterface[u32].u32MacLength, a_aosdnsinterface[u32].szName, a_aosdnsinterface[u32].szGuid,
                     sizeof(a_aosdnsinterface[u32].szGuid));
    }
    return (int32_t)u32Count;
}

// An adapter stands for one address of an interface, so an interface with two addresses is
// converted twice, with a_u32Address 0 and 1.
void OsDnsInterfaceToAdapter(const OsDnsInterface *a_posdnsinterface, uint32_t a_u32Address, OsDnsAdapter *a_posdnsadapter)
{
    // Leaves the SSID empty; UpdateList fills it in for a connected WLAN interface.
    memset(a_posdnsadapter, 0, sizeof(*a_posdnsadapter));
    a_posdnsadapter->lFamily = 2;
    a_posdnsadapter->lInterfaceIndex = a_posdnsinterface->lIndex;
    // Whatever isn't Wi-Fi, the loopback included, is entered as wired.
    a_posdnsadapter->eosusbwire = a_posdnsinterface->lIfType == OS_DNSIFTYPE_IEEE80211 ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
    a_posdnsadapter->sockaddrinIpv4.sin_family = AF_INET;
    if (a_u32Address < a_posdnsinterface->u32Addresses)
    {
        a_posdnsadapter->sockaddrinIpv4.sin_addr = a_posdnsinterface->ainaddr[a_u32Address];
    }
    SStrCpy(a_posdnsadapter->szDnsSuffix, sizeof(a_posdnsadapter->szDnsSuffix), a_posdnsinterface->szDnsSuffix);
    // The interface name serves as both description and friendly name.
    SStrCpy(a_posdnsadapter->szDescription, sizeof(a_posdnsadapter->szDescription), a_posdnsinterface->szName);
    SStrCpy(a_posdnsadapter->szFriendlyName, sizeof(a_posdnsadapter->szFriendlyName), a_posdnsinterface->szName);
    SStrCpy(a_posdnsadapter->szGuid, sizeof(a_posdnsadapter->szGuid), a_posdnsinterface->szGuid);
    a_posdnsadapter->lMtu = a_posdnsinterface->lMtu;
}

COsDnsWake::COsDnsWake() : m_i32Code(OSDNS_CANCEL_NONE), m_tScanRequest(0), m_iEventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // The object still works without the event: codes are stored and can be asked for, but nothing
    // becomes readable to end a wait.
    if (m_iEventFd < 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
    }
}

COsDnsWake::~COsDnsWake()
{
    if (m_iEventFd >= 0)
    {
        close(m_iEventFd);
    }
}

void COsDnsWake::SetCode(EOSDNSCANCEL a_eosdnscancel)
{
    // Several threads call this at once: the exchange never replaces EXIT.
    int32_t i32 = m_i32Code.load();
    // When another thread was faster, the failed exchange loads the new value into i32, so an EXIT
    // set in between is seen and ends the loop.
    while (i32 != OSDNS_CANCEL_EXIT && !m_i32Code.compare_exchange_weak(i32, a_eosdnscancel))
    {
    }
}

// The code is stored before the event is signalled, so a thread that wakes up finds it. After
// UPDATE and then EXIT the reader sees EXIT; in the reverse order it sees EXIT too.
void COsDnsWake::Cancel(EOSDNSCANCEL a_eosdnscancel)
{
    SetCode(a_eosdnscancel);
    if (m_iEventFd >= 0)
    {
        const uint64_t u64 = 1;
        // A full counter is still signalled; nothing to do on failure.
        (void)!write(m_iEventFd, &u64, sizeof(u64));
    }
}

// Reading doesn't clear the code; it stays until another one is set. a_ptScanRequest may be null.
EOSDNSCANCEL COsDnsWake::GetWakeCode(int64_t *a_ptScanRequest) const
{
    if (a_ptScanRequest)
    {
        *a_ptScanRequest = m_tScanRequest.load();
    }
    return (EOSDNSCANCEL)m_i32Code.load();
}

// One read sets the counter to 0 however many signals came: three Cancel calls make it 3, and this
// takes all three. When there was none the non-blocking read returns at once. The wake code is
// left alone.
int64_t COsDnsWake::ResetWakeEvent()
{
    if (m_iEventFd >= 0)
    {
        uint64_t u64 = 0;
        (void)!read(m_iEventFd, &u64, sizeof(u64));
    }
    return m_tScanRequest.load();
}

// Stores the time without waking anybody; that takes a call of Cancel.
void COsDnsWake::SetScanRequest(int64_t a_tScanRequest)
{
    m_tScanRequest.store(a_tScanRequest);
}

// A true result also claims the slot by storing a_tNow, so call it only when the rebuild really
// follows. After a rebuild at 100, a call at 104 gives false; one at 105 gives true and makes 105
// the new start.
bool OsDnsRebuildDue(int64_t a_tNow)
{
    // One winner per 5 seconds, whichever thread asks.
    int64_t tLast = s_tLastRebuild.load();
    for (;;)
    {
        // INT64_MIN is tested first, because subtracting it would overflow.
        if (tLast != INT64_MIN && a_tNow - tLast < 5)
        {
            return false;
        }
        // If another thread claims the slot first, tLast is reloaded and the test above decides
        // again; with the same a_tNow the difference is 0 and this thread loses.
        if (s_tLastRebuild.compare_exchange_weak(tLast, a_tNow))
        {
            return true;
        }
    }
}

// The seconds until OsDnsRebuildDue would agree, without claiming anything: after a rebuild at 100
// it gives 2 at 103 and 0 from 105 on.
int64_t OsDnsRebuildWait(int64_t a_tNow)
{
    const int64_t tLast = s_tLastRebuild.load();
    return tLast == INT64_MIN || a_tNow - tLast >= 5 ? 0 : 5 - (a_tNow - tLast);
}

// The time belongs to the process, not to one object, so this lets the next rebuild through for
// all users of the rate limit.
void OsDnsRebuildReset()
{
    s_tLastRebuild.store(INT64_MIN);
}

// The list may be missing when memory runs out; the methods that walk it test for that, so the
// object can still be used.
COsDnsNicList::COsDnsNicList() : m_poslnk(new (std::nothrow) COsLnk(sizeof(OsDnsNic), 64, nullptr)), m_u16Checksum(0)
{
    if (!m_poslnk)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

COsDnsNicList::~COsDnsNicList()
{
    delete m_poslnk;
}

uint32_t COsDnsNicList::Count()
{
    uint32_t u32 = 0;
    if (!m_poslnk)
    {
        return 0;
    }
    // GetFirst takes the list lock when its fourth argument is true. The lock is held during the
    // walk and has to be released with Unlock, also when the list is empty.
    for (void *pv = m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); pv; pv = m_poslnk->GetNext(pv))
    {
        u32++;
    }
    m_poslnk->Unlock();
    return u32;
}

// Copies the texts and leaves all flags 0; Rebuild sets those that apply.
void OsDnsNicOfInterface(const OsDnsInterface *a_posdnsinterface, OsDnsNic *a_posdnsnic)
{
    memset(a_posdnsnic, 0, sizeof(*a_posdnsnic));
    SStrCpy(a_posdnsnic->szFriendlyName, sizeof(a_posdnsnic->szFriendlyName), a_posdnsinterface->szName);
    SStrCpy(a_posdnsnic->szDescription, sizeof(a_posdnsnic->szDescription), a_posdnsinterface->szName);
    SStrCpy(a_posdnsnic->szDnsSuffix, sizeof(a_posdnsnic->szDnsSuffix), a_posdnsinterface->szDnsSuffix);
    SStrCpy(a_posdnsnic->szGuid, sizeof(a_posdnsnic->szGuid), a_posdnsinterface->szGuid);
}

// Appends copies, which can be used without the lock. The vector isn't cleared first.
void COsDnsNicList::Items(std::vector<OsDnsNic> *a_pvecosdnsnic)
{
    if (!m_poslnk)
    {
        return;
    }
    for (OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); p; p = (OsDnsNic *)m_poslnk->GetNext(p))
    {
        a_pvecosdnsnic->push_back(*p);
    }
    m_poslnk->Unlock();
}

// Works by marking and sweeping: the marks are cleared, items found among the interfaces and
// networks are marked or added, and the last walk removes what is left over. Both arrays must come
// from the same moment, as networks are matched to interfaces by GUID.
void COsDnsNicList::Rebuild(const OsDnsInterface *a_aosdnsinterface, uint32_t a_u32Count, const OsDnsNic *a_aosdnsnicNetworks, uint32_t a_u32Networks,
                            int64_t a_tNow)
{
    // A null array is accepted only together with a count of 0.
    if (!m_poslnk || (!a_aosdnsinterface && a_u32Count) || (!a_aosdnsnicNetworks && a_u32Networks))
    {
        return;
    }
    const int32_t lRetries = OsDnsCfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONRETRIES);
    const int32_t lTimeout = OsDnsCfgLong(OS_CFGTAG_FORCENETSCANSSIDEXPIRATIONTIMEOUT);
    for (OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); p; p = (OsDnsNic *)m_poslnk->GetNext(p))
    {
        // bPresent says that the interface is there, bSeen that this very item was found. A
        // network can be present without being seen, and then it ages.
        p->bSeen = 0;
        p->bPresent = 0;
    }
    m_poslnk->Unlock();
    for (uint32_t u32 = 0; u32 < a_u32Count; u32++)
    {
        const OsDnsInterface *posdnsinterface = &a_aosdnsinterface[u32];
        bool blNetworks = false;
        for (uint32_t u32Network = 0; u32Network < a_u32Networks; u32Network++)
        {
            const OsDnsNic *posdnsnicNetwork = &a_aosdnsnicNetworks[u32Network];
            // Networks without an SSID are passed over; an interface that has no others is handled
            // like a wired one further down.
            if (strcmp(posdnsnicNetwork->szGuid, posdnsinterface->szGuid) != 0 || posdnsnicNetwork->osusbssid.bLength == 0)
            {
                continue;
            }
            // Done once per interface, at its first network. It keeps networks that this scan
            // missed from being removed at once in the last walk.
            if (!blNetworks)
            {
                // Every item of a WLAN interface that is there is present.
                for (OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); p; p = (OsDnsNic *)m_poslnk->GetNext(p))
                {
                    p->bPresent = p->bPresent || strcmp(p->szGuid, posdnsinterface->szGuid) == 0;
                }
                m_poslnk->Unlock();
                blNetworks = true;
            }
            OsDnsNic *pFound = nullptr;
            OsDnsNic *pFirst = nullptr;
            // The lock stays held after this loop, however it ends, because pFound and pFirst
            // point into the list.
            for (OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); p && !pFound;
                 p = (OsDnsNic *)m_poslnk->GetNext(p))
            {
                if (strcmp(p->szGuid, posdnsinterface->szGuid) != 0)
                {
                    continue;
                }
                // A new network goes behind this item, which keeps the items of an interface
                // together. NicsGet needs that to write one element per interface.
                pFirst = pFirst ? pFirst : p;
                // SSID and profile make the identity, so one SSID under two profiles gives two
                // items.
                pFound = !strcmp(p->osusbssid.szSsidHex, posdnsnicNetwork->osusbssid.szSsidHex) &&
                                 !strcmp(p->szProfileName, posdnsnicNetwork->szProfileName)
                             ? p
                             : nullptr;
            }
            // A known item keeps its other stored fields; a new one starts from what the
            // supplicant reported.
            OsDnsNic osdnsnic = pFound ? *pFound : *posdnsnicNetwork;
            osdnsnic.bSeen = 1;
            osdnsnic.bPresent = 1;
            osdnsnic.bWifi = 1;
            osdnsnic.lIfType = posdnsinterface->lIfType;
            // Each sighting starts the count and the time afresh.
            osdnsnic.lRetriesLeft = lRetries;
            osdnsnic.tExpiry = a_tNow + lTimeout;
            SStrCpy(osdnsnic.szProfileName, sizeof(osdnsnic.szProfileName), posdnsnicNetwork->szProfileName);
            osdnsnic.bConnected = posdnsnicNetwork->bConnected;
            if (pFound)
            {
                *pFound = osdnsnic;
                m_poslnk->Unlock();
            }
            else
            {
                // Behind the interface's first item (Add then releases the
                // lock we hold), or at the end (Add takes the lock itself).
                if (!pFirst)
                {
                    m_poslnk->Unlock();
                }
                if (!m_poslnk->Add(&osdnsnic, pFirst))
                {
                    OSLOG(OS_LOG_INFO, "usbpnp>>> Add failed...");
                }
            }
        }
        // The networks stand for the interface, so no plain item is added. One from an earlier
        // round stays, as the last walk keeps present interface items.
        if (blNetworks)
        {
            continue;
        }
        OsDnsNic *pFound = nullptr;
        for (OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); p && !pFound;
             p = (OsDnsNic *)m_poslnk->GetNext(p))
        {
            // Any item with this GUID will do, so the interface isn't entered twice. Only the
            // first one found is marked.
            pFound = strcmp(p->szGuid, posdnsinterface->szGuid) == 0 ? p : nullptr;
        }
        if (pFound)
        {
            pFound->bSeen = 1;
            pFound->bPresent = 1;
            m_poslnk->Unlock();
            continue;
        }
        m_poslnk->Unlock();
        OsDnsNic osdnsnic;
        OsDnsNicOfInterface(posdnsinterface, &osdnsnic);
        osdnsnic.bSeen = 1;
        osdnsnic.bPresent = 1;
        // Tells an interface item from a network item; interface items don't age.
        osdnsnic.bInterface = 1;
        osdnsnic.bWifi = posdnsinterface->lIfType == OS_DNSIFTYPE_IEEE80211;
        osdnsnic.bEther = posdnsinterface->lIfType == OS_DNSIFTYPE_ETHERNET;
        osdnsnic.lIfType = posdnsinterface->lIfType;
        if (!m_poslnk->Add(&osdnsnic))
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> Add failed...");
        }
    }
    // Items whose interface is gone, and networks no longer seen once their
    // retries and time are used up; the walk starts again after each removal.
    OsDnsNic *p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false);
    while (p)
    {
        const bool blNetwork = !p->bInterface;
        // An unseen network goes only when both limits are used up. With lRetriesLeft 1 and
        // tExpiry 1060 it stays at 1060 and goes at 1061; with lRetriesLeft 2 it stays at 1061 as
        // well. An item whose interface is gone fails the first test and goes at once.
        if (p->bPresent && (p->bSeen || !blNetwork || p->lRetriesLeft > 1 || p->tExpiry >= a_tNow))
        {
            if (p->bPresent && !p->bSeen && blNetwork)
            {
                p->lRetriesLeft--;
            }
            p = (OsDnsNic *)m_poslnk->GetNext(p);
            continue;
        }
        // Logged before the removal, as the texts are read from the item itself.
        OSLOG(OS_LOG_INFO, p->bPresent ? "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s> <%s>"
                                       : "usbpnp>>> network removed (found is false)...<%s> <%s> <%s> <%s>",
              p->szFriendlyName, p->szGuid, p->osusbssid.szSsid, p->szProfileName);
        m_poslnk->Remove(p, false, false);
        // The lock is still held from the first GetFirst, so it isn't taken again here; p can't be
        // used any more after Remove.
        p = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false);
    }
    m_poslnk->Unlock();
    if (OsDnsMdnsTrace())
    {
        for (OsDnsNic *pItem = (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); pItem;
             pItem = (OsDnsNic *)m_poslnk->GetNext(pItem))
        {
            if (pItem->bInterface)
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> SSID NIC:     <%s>", pItem->szFriendlyName);
                OSLOG(OS_LOG_INFO, "usbpnp>>>      GUID:    <%s>", pItem->szGuid);
            }
            else
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>>      SSID:    <%s> <%s>", pItem->osusbssid.szSsid, pItem->osusbssid.szSsidHex);
            }
        }
        m_poslnk->Unlock();
    }
}

// Writes the list as XML text. Items with the same GUID share one nic element, which is opened
// when the GUID changes and closed at the next change or after the loop. False when an append
// failed; the buffer then holds an incomplete text.
bool COsDnsNicList::NicsGet(char *a_szBuffer, uint64_t a_u64Size)
{
    if (!a_szBuffer || a_u64Size == 0)
    {
        OSLOG(OS_LOG_ERROR, "null argument...");
        return false;
    }
    a_szBuffer[0] = 0;
    bool blOk = OsUsbAppendXml(a_szBuffer, a_u64Size, "\t<niclist>\r\n", false);
    const char *szGuidPrevious = nullptr;
    char sz[128];
    // Without a list the loop is skipped and an empty niclist element comes out.
    for (OsDnsNic *p = m_poslnk ? (OsDnsNic *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false) : nullptr; p && blOk;
         p = (OsDnsNic *)m_poslnk->GetNext(p))
    {
        if (!szGuidPrevious || strcmp(szGuidPrevious, p->szGuid) != 0)
        {
            SStrPrintf(sz, sizeof(sz), "\t\t\t<nicguid>%s</nicguid>\r\n", p->szGuid);
            // The previous element, if any, is closed first. The chain stops at the first append
            // that fails. Data from the item is passed with true as last argument, fixed markup
            // with false.
            blOk = (!szGuidPrevious || OsUsbAppendXml(a_szBuffer, a_u64Size, "\t\t</nic>\r\n", false)) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "\t\t<nic>\r\n\t\t\t<nicfriendlyname>", false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->szFriendlyName, true) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "</nicfriendlyname>\r\n\t\t\t<nicdescription>", false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->szDescription, true) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "</nicdescription>\r\n", false) && OsUsbAppendXml(a_szBuffer, a_u64Size, sz, false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "\t\t\t<dnssuffix>", false) && OsUsbAppendXml(a_szBuffer, a_u64Size, p->szDnsSuffix, true);
            // sz is used again here, so the GUID line must have been appended before.
            SStrPrintf(sz, sizeof(sz), "</dnssuffix>\r\n\t\t\t<iftype>%d</iftype>\r\n%s%s", p->lIfType, p->bWifi ? "\t\t\t<wifi>true</wifi>\r\n" : "",
                       p->bEther ? "\t\t\t<ether>true</ether>\r\n" : "");
            blOk = blOk && OsUsbAppendXml(a_szBuffer, a_u64Size, sz, false);
            // Points into the list item, which is fine while the lock is held. After Unlock it is
            // only tested for null, to know whether an element is still open.
            szGuidPrevious = p->szGuid;
        }
        // Interface items have no SSID and add nothing here, while several networks each add an
        // ssid element to the same nic.
        if (blOk && p->osusbssid.szSsidHex[0])
        {
            blOk = OsUsbAppendXml(a_szBuffer, a_u64Size, "\t\t\t<ssid>\r\n\t\t\t\t<ssidname>", false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->osusbssid.szSsid, true) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "</ssidname>\r\n\t\t\t\t<ssidnamehex>", false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->osusbssid.szSsidHex, true) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, "</ssidnamehex>\r\n\t\t\t\t<ssidprofile>", false) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->szProfileName, true) &&
                   OsUsbAppendXml(a_szBuffer, a_u64Size, p->bConnected ? "</ssidprofile>\r\n\t\t\t\t<connected>true</connected>\r\n\t\t\t</ssid>\r\n"
                                                                       : "</ssidprofile>\r\n\t\t\t\t<connected>false</connected>\r\n\t\t\t</ssid>\r\n",
                                  false);
        }
    }
    if (m_poslnk)
    {
        m_poslnk->Unlock();
    }
    blOk = blOk && (!szGuidPrevious || OsUsbAppendXml(a_szBuffer, a_u64Size, "\t\t</nic>\r\n", false)) &&
           OsUsbAppendXml(a_szBuffer, a_u64Size, "\t</niclist>", false);
    return blOk;
}

// True means that a new file was written. An unchanged list gives false, just as an error does.
bool COsDnsNicList::WriteNicList()
{
    // A list that doesn't fit into this buffer makes NicsGet fail, and the file is left as it is.
    const uint64_t u64Size = 131072;
    char *szText = (char *)OsMemQuickAlloc(u64Size);
    if (!szText)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    bool blWritten = false;
    if (NicsGet(szText, u64Size))
    {
        const uint16_t u16Checksum = OsMemChecksum(szText, (int32_t)strlen(szText));
        char szPath[OS_PATH_SIZE];
        // The checksum is compared first, so the folder isn't asked for when nothing has changed.
        if (u16Checksum != m_u16Checksum && OsUsbListsFolder(szPath, sizeof(szPath), true))
        {
            OsFilePathAppend(szPath, sizeof(szPath), "nic.list");
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szText);
            // A link or anything but a plain file in its place is refused.
            const EOSSTS eossts = PrepareSharedFileForList(szPath) ? OsFileWriteFile(szPath, szText, true, false, 10000, 0, false)
                                                                   : OS_STS_FILE_ACCESSDENIED;
            if (eossts == OS_STS_SUCCESS)
            {
                // Remembered only after a successful write, so a failed one is tried again at the
                // next rebuild.
                m_u16Checksum = u16Checksum;
                blWritten = true;
            }
            else
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d", (int)eossts);
            }
        }
    }
    free(szText);
    return blWritten;
}

COsDnsNics::COsDnsNics(COsDeviceList *a_posdevicelistFilter) : m_pimpl(new COsDnsNicsImpl())
{
    // Borrowed: the destructor doesn't delete it, so it must outlive its use here.
    m_pimpl->posdevicelistFilter = a_posdevicelistFilter;
    // ForceNetAdapterIndex: comma-separated decimal indexes, the non-zero ones, at most 64.
    char szFilter[1024];
    SStrCpy(szFilter, sizeof(szFilter), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCENETADAPTERINDEX) : "");
    char *szContext = nullptr;
    for (const char *sz = SStrTok(szFilter, ",", &szContext); sz && m_pimpl->u32AdapterFilter < 64; sz = SStrTok(nullptr, ",", &szContext))
    {
        const long l = strtol(sz, nullptr, 10);
        // "2, 5,x,0" gives 2 and 5: strtol skips the blank and returns 0 for "x". Negative numbers
        // and those above INT32_MAX are dropped too.
        if (l > 0 && l <= INT32_MAX)
        {
            m_pimpl->alAdapterFilter[m_pimpl->u32AdapterFilter++] = (int32_t)l;
        }
    }
    m_pimpl->posdnswlan = COsDnsWlan::Open();
    m_pimpl->pbReceive = (uint8_t *)calloc(1, 65536);
    if (!m_pimpl->pbReceive)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

// The netlink object goes first, as its thread signals the wake object inside m_pimpl; m_pimpl
// itself therefore goes last.
COsDnsNics::~COsDnsNics()
{
    delete m_pimpl->posdnsnetlink;
    delete m_pimpl->posdnswlan;
    free(m_pimpl->pbReceive);
    delete m_pimpl;
}

void COsDnsNics::Cancel(EOSDNSCANCEL a_eosdnscancel)
{
    m_pimpl->osdnswake.Cancel(a_eosdnscancel);
}

EOSDNSCANCEL COsDnsNics::GetWakeCode(int64_t *a_ptScanRequest)
{
    return m_pimpl->osdnswake.GetWakeCode(a_ptScanRequest);
}

int64_t COsDnsNics::ResetWakeEvent()
{
    return m_pimpl->osdnswake.ResetWakeEvent();
}

// EXIT is set first, so a running UpdateList gives up at its next test while this waits for the
// thread. Changes still reported by the netlink thread can't replace EXIT.
void COsDnsNics::Stop(COsThread *a_posthread)
{
    m_pimpl->osdnswake.Cancel(OSDNS_CANCEL_EXIT);
    if (a_posthread)
    {
        a_posthread->ThreadWait(5000);
    }
    if (m_pimpl->posdnsnetlink)
    {
        // Ends the thread but keeps the object, which the destructor deletes.
        m_pimpl->posdnsnetlink->Stop();
    }
    OsSleep(100, __FILE__, __LINE__);
}

// Calling it again after a success changes nothing and gives true.
bool COsDnsNics::NotifyStart()
{
    if (m_pimpl->posdnsnetlink)
    {
        return true;
    }
    // The supplicant's events come in on the same thread.
    const std::vector<int> vecWlan = m_pimpl->posdnswlan ? m_pimpl->posdnswlan->Attach() : std::vector<int>();
    COsDnsNetlink *posdnsnetlink = new (std::nothrow) COsDnsNetlink(&m_pimpl->osdnswake, vecWlan);
    if (!posdnsnetlink || !posdnsnetlink->Start())
    {
        // The descriptors from Attach belong to the new object once it exists, and deleting it
        // closes them. They are closed here only when the object could not be created.
        if (!posdnsnetlink)
        {
            for (const int iSocket : vecWlan)
            {
                close(iSocket);
            }
        }
        delete posdnsnetlink;
        return false;
    }
    m_pimpl->posdnsnetlink = posdnsnetlink;
    return true;
}

bool COsDnsNics::NicsGet(char *a_szBuffer, uint64_t a_u64Size)
{
    return m_pimpl->osdnsniclist.NicsGet(a_szBuffer, a_u64Size);
}

// One pass over the system's interfaces: it renews the NIC list, adds adapters for new addresses
// and drops those no longer there. The result says whether nic.list was written; a_pblChanged says
// whether adapters changed. On an exit or a failed listing *a_pblChanged isn't set, so give it a
// value beforehand.
bool COsDnsNics::UpdateList(bool *a_pblChanged, OsDnsAdapterFunction a_pfnCallback, void *a_pvArg)
{
    auto Exit = [this]() {
        if (m_pimpl->osdnswake.GetWakeCode() == OSDNS_CANCEL_EXIT)
        {
            OSLOG(OS_LOG_INFO, "COsDnsNics::UpdateList: exit detected...");
            return true;
        }
        return false;
    };
    if (Exit())
    {
        return false;
    }
    const int64_t tNow = OsDnsNow();
    // This claims the slot, so a pass that fails further down still uses up its 5 seconds.
    if (!OsDnsRebuildDue(tNow))
    {
        if (a_pblChanged)
        {
            *a_pblChanged = false;
        }
        return false;
    }
    // Has to come before the walk over the interfaces, and RemoveAllUnusedAdapters after it.
    m_pimpl->osocketinfolist.ClearAllAdapterFound(tNow);
    const uint32_t u32Max = 256;
    OsDnsInterface *aosdnsinterface = (OsDnsInterface *)calloc(u32Max, sizeof(OsDnsInterface));
    if (!aosdnsinterface)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> GlobalAlloc failed...");
        return false;
    }
    const int32_t i32Count = OsDnsListInterfaces(aosdnsinterface, u32Max, nullptr, nullptr);
    // Leaves before Rebuild, so that a failed listing isn't taken for a computer without
    // interfaces and doesn't empty the NIC list.
    if (i32Count < 0)
    {
        free(aosdnsinterface);
        return false;
    }
    // The Wi-Fi networks of each WLAN interface, through the supplicant.
    std::vector<OsDnsNic> vecosdnsnicNetworks;
    if (m_pimpl->posdnswlan)
    {
        for (int32_t i32 = 0; i32 < i32Count; i32++)
        {
            m_pimpl->posdnswlan->Networks(&aosdnsinterface[i32], &vecosdnsnicNetworks);
        }
    }
    m_pimpl->osdnsniclist.Rebuild(aosdnsinterface, (uint32_t)i32Count, vecosdnsnicNetworks.data(), (uint32_t)vecosdnsnicNetworks.size(), tNow);
    bool blChanged = false;
    for (int32_t i32 = 0; i32 < i32Count; i32++)
    {
        const OsDnsInterface *posdnsinterface = &aosdnsinterface[i32];
        // The NIC list above takes interfaces that are down as well; adapters are made only for
        // those that are up.
        if (!posdnsinterface->blUp)
        {
            continue;
        }
        // An interface without an IPv4 address gets no adapter, one with two addresses gets two.
        for (uint32_t u32 = 0; u32 < posdnsinterface->u32Addresses; u32++)
        {
            // Tested per address, so that Stop doesn't wait for the whole walk. Leaving here skips
            // the removal of unused adapters, which would judge by a half-finished walk.
            if (Exit())
            {
                free(aosdnsinterface);
                return false;
            }
            OsDnsAdapter osdnsadapter;
            OsDnsInterfaceToAdapter(posdnsinterface, u32, &osdnsadapter);
            // The network the interface is connected to, if any.
            for (const OsDnsNic &osdnsnic : vecosdnsnicNetworks)
            {
                // Matched by GUID, as the networks of all interfaces are in one vector.
                if (osdnsnic.bConnected && !strcmp(osdnsnic.szGuid, posdnsinterface->szGuid))
                {
                    osdnsadapter.osusbssid = osdnsnic.osusbssid;
                }
            }
            if (OsDnsMdnsTrace())
            {
                char szAddress[32];
                OsSocketInetNtop(AF_INET, &osdnsadapter.sockaddrinIpv4.sin_addr, szAddress, sizeof(szAddress));
                OSLOG(OS_LOG_INFO, "usbpnp>>> try nic <%s> <%s> <%s> <%s> <%s> <%s> %u <%s> %llu %llu", osdnsadapter.szFriendlyName,
                      osdnsadapter.szDescription, osdnsadapter.szGuid, osdnsadapter.szDnsSuffix, szAddress, osdnsadapter.osusbssid.szSsid,
                      (unsigned)osdnsadapter.lInterfaceIndex, osdnsadapter.osusbssid.szSsidHex, (unsigned long long)posdnsinterface->lIfType,
                      (unsigned long long)posdnsinterface->lMtu);
            }
            // An adapter known already doesn't count as a change.
            if (Find(&osdnsadapter))
            {
                continue;
            }
            bool blAdded = false;
            // A failure concerns this address only; the walk goes on with the next one.
            if (!AddAdapter(&osdnsadapter, &blAdded))
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> AddAdapter failed...");
            }
            blChanged = blChanged || blAdded;
        }
    }
    free(aosdnsinterface);
    AutoConnect();
    const bool blWritten = m_pimpl->osdnsniclist.WriteNicList();
    if (Exit())
    {
        return false;
    }
    // Also gets blChanged, so a pass that only removes adapters can be reported as a change too.
    m_pimpl->osocketinfolist.RemoveAllUnusedAdapters(a_pfnCallback, a_pvArg, &blChanged);
    if (a_pblChanged)
    {
        *a_pblChanged = blChanged;
    }
    Dump();
    return blWritten;
}
