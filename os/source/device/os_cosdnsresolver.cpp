// Name look-ups of the device layer. As the Windows DNS client does, the
// hosts file answers first (unless the query options say wire only or no
// hosts file); then DNS through libresolv: one A query with res_nquery, the
// first A record of the answer taken even behind CNAMEs.
#include "os_cosdnsresolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusbenum.h"
#include "os_cosxml.h"

namespace
{
// Turns host names into IPv4 text and finds the full name under which a device answers. QueryA
// goes from the cheapest source to the dearest: an address literal, the device list if the wire
// mask allows it, the hosts file, then DNS. OsDnsQueryA uses a resolver of its own for each call,
// while OsDnsQueryAdapterSuffixes shares one under a mutex, tries the host with each adapter's
// suffixes and confirms the hit with a ping. A constructor has to set the process-wide bound flag
// before the hosts file or DNS is asked.
std::atomic<uint32_t> s_u32MonitorWireMask{0};
// DNS option bits already reported as having no meaning here: each is logged once.
std::atomic<uint32_t> s_u32LoggedDnsBits{0};
// Belongs to the process, not to one resolver. While it is false, QueryA still answers literals
// and device list names but stops before the hosts file and DNS.
std::atomic<bool> s_blDnsBound{false};

// Guards the shared pointer and also each query made through it, so OsDnsUninitializeShared cannot
// delete the resolver while it is in use.
std::mutex s_mutexShared;
COsDnsResolver *s_posdnsresolverShared = nullptr;

// Sizes of the work texts.
const size_t s_sizetEntry = 4096;
const size_t s_sizetMdnsName = 256;

uint32_t CfgNumber(uint32_t a_u32Tag, uint32_t a_u32Default)
{
    const char *sz = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : nullptr;
    if (!sz || !sz[0])
    {
        return a_u32Default;
    }
    // Base 0 accepts "72", "0x48" and octal "0110" alike. Text that is no number gives 0, not the
    // default, which is only for a missing or empty entry.
    return (uint32_t)strtoul(sz, nullptr, 0);
}

// The options of a DNS query, given as the bits of the Windows DNS client
// (ForceNetDnsQuery). Bits with a libresolv meaning are mapped; libresolv
// keeps no cache and res_nquery appends no suffix, so "bypass cache" and
// "treat as FQDN" hold already. Any other bit is reported once.
const uint32_t s_u32NoHostsFile = 0x40, s_u32WireOnly = 0x100;

void ApplyDnsOptions(struct __res_state *a_pstate, uint32_t a_u32Options)
{
    const uint32_t u32AcceptTruncated = 0x1, u32TcpOnly = 0x2, u32NoRecursion = 0x4, u32BypassCache = 0x8, u32TreatAsFqdn = 0x1000;
    if (a_u32Options & u32AcceptTruncated)
    {
        a_pstate->options |= RES_IGNTC;
    }
    if (a_u32Options & u32TcpOnly)
    {
        a_pstate->options |= RES_USEVC;
    }
    if (a_u32Options & u32NoRecursion)
    {
        // res_ninit turns recursion on by default, so this option is the one that has to clear a
        // bit.
        a_pstate->options &= ~(unsigned long)RES_RECURSE;
    }
    // The two hosts file bits are left out here because DnsQueryA has already acted on them.
    const uint32_t u32Other =
        a_u32Options & ~(u32AcceptTruncated | u32TcpOnly | u32NoRecursion | u32BypassCache | u32TreatAsFqdn | s_u32NoHostsFile | s_u32WireOnly);
    // fetch_or returns the bits known before the call, so of two threads only one reports a bit.
    // With 0x10 already logged and 0x30 given, 0x30 & ~0x10 leaves 0x20 to log.
    const uint32_t u32New = u32Other & ~s_u32LoggedDnsBits.fetch_or(u32Other);
    if (u32New)
    {
        OSLOG(4, "usbpnp>>> ForceNetDnsQuery bits without a meaning here: 0x%x", u32New);
    }
}

// The first IPv4 line of the hosts file that names the host (a name or an
// alias, in any letter case, a final dot ignored), as the DNS client reads it
// before it asks the wire.
bool HostsFileQueryA(const char *a_szName, char *a_szAddress, uint64_t a_u64Size)
{
    std::string strName(a_szName);
    if (!strName.empty() && strName.back() == '.')
    {
        strName.pop_back();
    }
    // An empty name, which a lone "." has become by now, opens nothing and counts as not found.
    FILE *pfile = strName.empty() ? nullptr : fopen(_PATH_HOSTS, "re");
    if (!pfile)
    {
        return false;
    }
    bool blFound = false;
    char *pszLine = nullptr;
    size_t sizetLine = 0;
    while (!blFound && getline(&pszLine, &sizetLine, pfile) > 0)
    {
        // Cut before the line is split, so names inside a comment never match.
        char *pszComment = strchr(pszLine, '#');
        if (pszComment)
        {
            *pszComment = 0;
        }
        char *pszSave = nullptr;
        const char *pszAddress = strtok_r(pszLine, " \t\r\n", &pszSave);
        uint8_t abAddress[4];
        // Skips empty lines and IPv6 entries, as only an IPv4 address converts here.
        if (!pszAddress || OsSocketInetPton(AF_INET, pszAddress, abAddress) != 1)
        {
            continue;
        }
        for (const char *psz = strtok_r(nullptr, " \t\r\n", &pszSave); psz && !blFound; psz = strtok_r(nullptr, " \t\r\n", &pszSave))
        {
            size_t sizet = strlen(psz);
            // Drops one final dot from the file's name, as was done for the wanted one; a name
            // that is just "." keeps it.
            sizet -= (sizet > 1 && psz[sizet - 1] == '.') ? 1 : 0;
            // Equal lengths are required first, otherwise "host" would also match the start of
            // "host2".
            if (sizet == strName.size() && !strncasecmp(psz, strName.c_str(), sizet))
            {
                char szText[INET_ADDRSTRLEN] = "";
                // The address is printed again from its binary form. If it does not fit with its
                // terminator, it counts as no match and the search goes on.
                blFound = OsSocketInetNtop(AF_INET, abAddress, szText, sizeof(szText)) && strlen(szText) < a_u64Size;
                if (blFound)
                {
                    SStrCpy(a_szAddress, a_u64Size, szText);
                }
            }
        }
    }
    // getline allocates and enlarges this buffer, and it has to be freed even when no line was
    // read.
    free(pszLine);
    fclose(pfile);
    return blFound;
}

// One look-up: the hosts file unless the options forbid it, then one A query;
// the first A record of the answer section into the buffer.
bool DnsQueryA(const char *a_szName, char *a_szAddress, uint64_t a_u64Size)
{
    // The default 8 has neither hosts file bit set, so without a setting the hosts file is asked
    // first.
    const uint32_t u32Options = CfgNumber(OS_CFGTAG_FORCENETDNSQUERY, 8);
    if (!(u32Options & (s_u32NoHostsFile | s_u32WireOnly)) && HostsFileQueryA(a_szName, a_szAddress, a_u64Size))
    {
        return true;
    }
    struct __res_state state;
    // The state must be zeroed before res_ninit, which would otherwise work on leftover stack
    // contents.
    memset(&state, 0, sizeof(state));
    if (res_ninit(&state) != 0)
    {
        OSLOG(4, "DnsQuery_UTF8 failed...<%s> %d", a_szName, -1);
        return false;
    }
    ApplyDnsOptions(&state, u32Options);
    unsigned char abAnswer[4096];
    const int iLength = res_nquery(&state, a_szName, ns_c_in, ns_t_a, abAnswer, sizeof(abAnswer));
    // Fetched before res_nclose, while the state still belongs to this query.
    const int iError = state.res_h_errno;
    res_nclose(&state);
    bool blFound = false;
    ns_msg nsmsg;
    // res_nquery may report the full length of an answer that was cut to the buffer, so the length
    // is limited to the bytes really there.
    if (iLength > 0 && ns_initparse(abAnswer, iLength < (int)sizeof(abAnswer) ? iLength : (int)sizeof(abAnswer), &nsmsg) == 0)
    {
        const int iCount = ns_msg_count(nsmsg, ns_s_an);
        for (int i = 0; i < iCount && !blFound; i++)
        {
            ns_rr nsrr;
            if (ns_parserr(&nsmsg, ns_s_an, i, &nsrr) != 0)
            {
                break;
            }
            // CNAME records fail this test and are stepped over. The length must be 4, because the
            // conversion below reads exactly four bytes.
            if (ns_rr_type(nsrr) == ns_t_a && ns_rr_class(nsrr) == ns_c_in && ns_rr_rdlen(nsrr) == 4)
            {
                char szText[INET_ADDRSTRLEN] = "";
                if (OsSocketInetNtop(AF_INET, ns_rr_rdata(nsrr), szText, sizeof(szText)) && strlen(szText) < a_u64Size)
                {
                    SStrCpy(a_szAddress, a_u64Size, szText);
                    blFound = true;
                }
            }
        }
    }
    if (!blFound)
    {
        // Error 0 means that an answer came but gave no usable A record; otherwise the resolver's
        // own error is logged.
        OSLOG(4, "DnsQuery_UTF8 failed...<%s> %d", a_szName, iLength > 0 ? 0 : iError);
    }
    return blFound;
}

// The "<ipv4>" of the first network entry of "net.list" whose mDNS name is the
// name (or the name with ".local" when it has no dot).
void NetListQuery(const char *a_szName, char *a_szAddress, uint64_t a_u64Size)
{
    char szPath[OS_PATH_SIZE];
    if (!OsUsbListsFolder(szPath, sizeof(szPath), false))
    {
        return;
    }
    SStrCat(szPath, sizeof(szPath), "/net.list");
    char *pszList = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(szPath, &pszList, true, 0, &u64Size, 10000) != OS_STS_SUCCESS || !pszList)
    {
        // A failed read may still have left a buffer, and this function has to free it.
        if (pszList)
        {
            OSMEMFREE(pszList);
        }
        return;
    }
    char szLocal[s_sizetMdnsName] = "";
    // Only a name without a dot gets a second form, "scan1" also being looked for as
    // "scan1.local". For other names szLocal stays empty and is not compared.
    if (!strchr(a_szName, '.'))
    {
        snprintf(szLocal, sizeof(szLocal), "%s.local", a_szName);
    }
    std::vector<char> vecEntry(s_sizetEntry);
    char *pszEntry = vecEntry.data();
    for (const char *psz = strstr(pszList, "<device>"); psz; psz = strstr(psz, "<device>"))
    {
        // 8 is the length of "<device>", as 9 below is that of "</device>".
        psz += 8;
        const char *pszEnd = strstr(psz, "</device>");
        if (!pszEnd)
        {
            break;
        }
        const size_t sizetEntry = (size_t)(pszEnd - psz);
        // Moved on before the tests below, so each continue goes to the next entry and cannot meet
        // the same one again.
        psz = pszEnd + 9;
        if (sizetEntry >= s_sizetEntry - 1)
        {
            continue;
        }
        // psz is already behind the entry, so its start is worked out back from the closing tag.
        memcpy(pszEntry, pszEnd - sizetEntry, sizetEntry);
        pszEntry[sizetEntry] = 0;
        if (!strstr(pszEntry, "<ether>") && !strstr(pszEntry, "<wifi>"))
        {
            continue;
        }
        char szMdns[s_sizetMdnsName];
        if (!COsXml::GetTagValue(pszEntry, "<mdnsname>", "</mdnsname>", szMdns, sizeof(szMdns), true, false))
        {
            continue;
        }
        // Removes the service part, so that an entry "scan1._scanner._tcp.local" can be compared
        // as "scan1.local".
        SStrReplace(szMdns, sizeof(szMdns), "._scanner._tcp", "", true);
        if (strcasecmp(szMdns, a_szName) != 0 && !(szLocal[0] && !strcasecmp(szMdns, szLocal)))
        {
            continue;
        }
        char szIpv4[64] = "";
        // Limited to the smaller of the two buffers, so the copy into the caller's buffer always
        // fits.
        COsXml::GetTagValue(pszEntry, "<ipv4>", "</ipv4>", szIpv4, sizeof(szIpv4) < a_u64Size ? sizeof(szIpv4) : a_u64Size, true, false);
        // The list is another process's file: only an address is an answer.
        if (szIpv4[0] && OsDnsIsIpv4Literal(szIpv4))
        {
            SStrCpy(a_szAddress, a_u64Size, szIpv4);
        }
        else if (szIpv4[0])
        {
            OSLOG(4, "usbpnp>>> net.list: <ipv4> is no address...<%s>", a_szName);
        }
        // The first entry with the name ends the search, even if it had no usable address. The
        // caller sees the outcome only by whether its buffer, which it emptied beforehand, now
        // holds text.
        break;
    }
    OSMEMFREE(pszList);
}

// An adapter of the computer that may carry DNS suffixes.
struct Adapter
{
    std::string strName;
    // Is 0 when the system no longer knows the name; ReadLinkDomains then returns nothing.
    unsigned int uIndex;
    bool blWireless;
};

std::vector<Adapter> Adapters()
{
    std::vector<Adapter> vec;
    struct ifaddrs *pifaddrs = nullptr;
    if (getifaddrs(&pifaddrs) != 0)
    {
        return vec;
    }
    // getifaddrs lists an adapter once for each of its addresses, so one with both IPv4 and IPv6
    // turns up repeatedly and is kept only the first time.
    for (struct ifaddrs *p = pifaddrs; p; p = p->ifa_next)
    {
        if (!p->ifa_name || (p->ifa_flags & IFF_LOOPBACK) || !(p->ifa_flags & IFF_UP))
        {
            continue;
        }
        bool blKnown = false;
        for (const Adapter &a : vec)
        {
            blKnown = blKnown || a.strName == p->ifa_name;
        }
        if (blKnown)
        {
            continue;
        }
        struct stat st;
        char szRoot[OS_PATH_SIZE];
        OsUsbGetSysfsRoot(szRoot, sizeof(szRoot));
        // The kernel shows a "wireless" folder below an adapter's sysfs entry for wireless ones;
        // its existence is the whole test.
        const std::string strWireless = std::string(szRoot) + "/class/net/" + p->ifa_name + "/wireless";
        vec.push_back({p->ifa_name, if_nametoindex(p->ifa_name), stat(strWireless.c_str(), &st) == 0});
    }
    // Possible here because the names were copied into strings of the vector.
    freeifaddrs(pifaddrs);
    return vec;
}

// The "DOMAINS=" line of systemd-resolved's state file of the link, empty
// without one.
std::string ReadLinkDomains(unsigned int a_uIndex)
{
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/run/systemd/resolve/netif/%u", a_uIndex);
    char szText[8192];
    uint64_t u64Size = 0;
    // Reads at most one byte less than the buffer holds, which leaves room for the terminator set
    // below.
    if (!a_uIndex || OsFileReadFile(szPath, szText, true, sizeof(szText) - 1, &u64Size, -1) != OS_STS_SUCCESS)
    {
        return "";
    }
    szText[u64Size < sizeof(szText) ? u64Size : sizeof(szText) - 1] = 0;
    // Steps from line start to line start, so "DOMAINS=" inside another line is not taken. The
    // last line may lack its newline.
    for (const char *psz = szText; psz && *psz; psz = strchr(psz, '\n') ? strchr(psz, '\n') + 1 : nullptr)
    {
        if (!strncmp(psz, "DOMAINS=", 8))
        {
            const char *pszEnd = strchr(psz, '\n');
            return std::string(psz + 8, pszEnd ? (size_t)(pszEnd - psz - 8) : strlen(psz + 8));
        }
    }
    return "";
}

// The link domains systemd-resolved keeps for an adapter, else the resolver's
// search list.
std::vector<std::string> Suffixes(const Adapter &a_adapter, const std::vector<std::string> &a_vecSearch)
{
    std::vector<std::string> vec;
    const std::string strLink = ReadLinkDomains(a_adapter.uIndex);
    size_t pos = 0;
    while (pos < strLink.size())
    {
        const size_t posEnd = strLink.find(' ', pos);
        const std::string str = strLink.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        // A leading '~' marks a domain that only routes queries and is no suffix. "lab.example
        // ~corp.example" gives just "lab.example"; doubled spaces give empty parts, which are
        // dropped too.
        if (!str.empty() && str[0] != '~')
        {
            vec.push_back(str);
        }
        pos = posEnd == std::string::npos ? strLink.size() : posEnd + 1;
    }
    // If only routing domains were listed, the adapter falls back to the search list as well.
    return vec.empty() ? a_vecSearch : vec;
}
} // namespace

// A constructor cannot return a failure, so it shows only in the bound flag, which then keeps its
// earlier value.
COsDnsResolver::COsDnsResolver()
{
    if (!OsSocketInitializeStatic())
    {
        OSLOG(1, "OsSocketInitializeStatic failed...");
        return;
    }
    s_blDnsBound.store(true);
}

COsDnsResolver::~COsDnsResolver() = default;

// Affects every resolver in the process until another one is constructed, which sets the flag
// again.
EOSSTS COsDnsResolver::UninitializeStatic()
{
    s_blDnsBound.store(false);
    return OS_STS_SUCCESS;
}

EOSSTS COsDnsResolver::QueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size, int32_t)
{
    if (!a_szHost || !a_szAddress || a_u64Size == 0)
    {
        OSLOG(1, "null argument...");
        return OS_STS_FAILURE;
    }
    // NetListQuery has no result of its own; the test after it works only because the buffer is
    // emptied here.
    a_szAddress[0] = 0;
    // A literal answers itself: no file, no network.
    if (OsDnsIsIpv4Literal(a_szHost))
    {
        // The text needs its length plus one byte; a buffer that is too small gives a failure with
        // an empty result, not a cut address.
        if (strlen(a_szHost) >= a_u64Size)
        {
            return OS_STS_FAILURE;
        }
        SStrCpy(a_szAddress, a_u64Size, a_szHost);
        return OS_STS_SUCCESS;
    }
    if (!a_szHost[0])
    {
        return OS_STS_FAILURE;
    }
    // The device list is asked before the bound flag is looked at, so it also answers when DNS is
    // not available.
    if (OsMonitorGetWireMask() & OS_MONITORWIRE_MDNS)
    {
        NetListQuery(a_szHost, a_szAddress, a_u64Size);
        if (a_szAddress[0])
        {
            return OS_STS_SUCCESS;
        }
    }
    if (!s_blDnsBound.load())
    {
        OSLOG(4, "DnsQuery_UTF8 not supported...<%s>", a_szHost);
        return OS_STS_FAILURE;
    }
    if (!DnsQueryA(a_szHost, a_szAddress, a_u64Size))
    {
        a_szAddress[0] = 0;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Converts to binary and back and demands the same text, so only the spelling that the conversion
// itself prints counts as a literal. Any other spelling is treated as a host name.
bool OsDnsIsIpv4Literal(const char *a_szText)
{
    if (!a_szText || !a_szText[0])
    {
        return false;
    }
    uint8_t abAddress[16];
    char szBack[64];
    return OsSocketInetPton(AF_INET, a_szText, abAddress) == 1 && OsSocketInetNtop(AF_INET, abAddress, szBack, sizeof(szBack)) &&
           !strcmp(szBack, a_szText);
}

// Constructing the resolver sets the bound flag again, so a call after UninitializeStatic can
// still reach DNS.
EOSSTS OsDnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size)
{
    COsDnsResolver *posdnsresolver = OsMemNew(COsDnsResolver);
    if (!posdnsresolver)
    {
        OSLOG(1, "OsMemNew failed...");
        if (a_szAddress && a_u64Size)
        {
            a_szAddress[0] = 0;
        }
        return OS_STS_FAILURE;
    }
    const EOSSTS eossts = posdnsresolver->QueryA(a_szHost, a_szAddress, a_u64Size, 0);
    OsMemDelete(posdnsresolver);
    return eossts;
}

void OsMonitorSetWireMask(uint32_t a_u32Mask)
{
    s_u32MonitorWireMask.store(a_u32Mask);
}

uint32_t OsMonitorGetWireMask()
{
    return s_u32MonitorWireMask.load();
}

void OsDnsUninitializeShared()
{
    std::lock_guard<std::mutex> lock(s_mutexShared);
    if (s_posdnsresolverShared)
    {
        OsMemDelete(s_posdnsresolverShared);
        // Lets the next adapter look-up create a new resolver in place of the deleted one.
        s_posdnsresolverShared = nullptr;
    }
}

EOSSTS OsDnsQueryAdapterSuffixes(const char *a_szHost, int32_t a_i32Kind, const char *a_szExpectedIpv4, char *a_szName, uint64_t a_u64Size,
                                 EOSSOCKETTLS a_eossockettls)
{
    // The expected address must not be null, but it may be empty, which accepts whatever address
    // the name resolves to.
    if (!a_szHost || !a_szExpectedIpv4 || !a_szName || a_u64Size == 0)
    {
        OSLOG(1, "null argument...");
        return OS_STS_FAILURE;
    }
    a_szName[0] = 0;
    // The resolver's search list stands for the suffix of every adapter that
    // has no link domains of its own.
    std::vector<std::string> vecSearch;
    {
        struct __res_state state;
        memset(&state, 0, sizeof(state));
        if (res_ninit(&state) == 0)
        {
            // The list ends at a null entry or at its full size. The entries point into the state,
            // so they are copied before res_nclose.
            for (int i = 0; i < MAXDNSRCH && state.dnsrch[i]; i++)
            {
                vecSearch.push_back(state.dnsrch[i]);
            }
            res_nclose(&state);
        }
    }
    bool blTried = false;
    // Doubles as the search result: every miss empties it, so text left after the loops is the
    // name that matched.
    char szCandidate[512] = "";
    for (const Adapter &adapter : Adapters())
    {
        // A kind other than these two lets every adapter through.
        if ((a_i32Kind == OS_USBWIRE_ETHER && adapter.blWireless) || (a_i32Kind == OS_USBWIRE_WIFI && !adapter.blWireless))
        {
            continue;
        }
        for (const std::string &strSuffix : Suffixes(adapter, vecSearch))
        {
            // snprintf returns the length it wanted, so a name of 512 characters or more is
            // dropped here instead of being asked for in cut form.
            if (snprintf(szCandidate, sizeof(szCandidate), "%s.%s", a_szHost, strSuffix.c_str()) >= (int)sizeof(szCandidate))
            {
                szCandidate[0] = 0;
                continue;
            }
            blTried = true;
            char szAddress[64] = "";
            EOSSTS eossts;
            {
                // Held for one query only, so other callers get in between candidates and the ping
                // below runs without the lock.
                std::lock_guard<std::mutex> lock(s_mutexShared);
                if (!s_posdnsresolverShared)
                {
                    s_posdnsresolverShared = OsMemNew(COsDnsResolver);
                }
                if (!s_posdnsresolverShared)
                {
                    OSLOG(1, "COsDsnResolver failed...");
                    return OS_STS_FAILURE;
                }
                eossts = s_posdnsresolverShared->QueryA(szCandidate, szAddress, sizeof(szAddress), 0);
            }
            // A name that resolves to another address belongs to a different device, so the search
            // goes on with the next suffix.
            if (eossts != OS_STS_SUCCESS || (a_szExpectedIpv4[0] && strcmp(a_szExpectedIpv4, szAddress) != 0))
            {
                szCandidate[0] = 0;
                continue;
            }
            break;
        }
        // The break above leaves only the suffix loop; this one ends the walk over the adapters.
        if (szCandidate[0])
        {
            break;
        }
    }
    if (!szCandidate[0])
    {
        // Tells "no name resolved as wanted" from "there was nothing to try", for instance when no
        // adapter is of the wanted kind or none has a suffix.
        return blTried ? OS_STS_FAILURE : (EOSSTS)0x101;
    }
    int32_t i32Kind = 0;
    const char *szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL) : "";
    // Resolving alone is not enough: the name is returned only if the device answers under it. On
    // failure a_szName stays empty, as set at the start.
    if (!COsUsb::Ping(szCandidate, 5000, 5001, 1, 1000, &i32Kind, nullptr, 0, false, a_eossockettls, szModel))
    {
        return OS_STS_FAILURE;
    }
    if (strlen(szCandidate) >= a_u64Size)
    {
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szName, a_u64Size, szCandidate);
    return OS_STS_SUCCESS;
}
