// The mDNS sockets: one receive and one send socket on port 5353 per IPv4
// address in use, the wait on all of them and the wake event, and the send
// of a message out of every interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmdns_nics.h"
#include "os_cosmdnsimpl.h"
#include "os_cossocket.h"
#include "os_costime.h"

namespace
{
// The IPv4 group is kept as text and turned into an address with inet_pton where it is needed: on
// joining in OpenReceive, on leaving in OsDnsCloseSocketInfo and as the destination in Write. The
// three must name the same group, or a join would go unmatched by its drop and queries would go
// where nobody listens.
const char s_szGroupIpv4[] = "224.0.0.251";
const uint16_t s_wMdnsPort = 5353;
// The UDP length field has 16 bits, so a datagram is at most 65535 bytes and recvmsg has room for
// a whole one. Read clears and fills this many bytes of pbReceive, so that buffer must be at least
// this large.
const uint32_t s_u32ReceiveSize = 65536;

// One switch for the whole process. It is atomic so that one thread can flip it while another is
// in Dump, without a lock.
std::atomic<bool> s_blConsoleTrace{false};

const char *WireText(EOSUSBWIRE a_eosusbwire)
{
    return a_eosusbwire == OS_USBWIRE_WIFI ? "wifi" : a_eosusbwire == OS_USBWIRE_ETHER ? "ether" : "unknown";
}

// The address of an entry as text.
const char *AddressText(const OsDnsAdapter *a_posdnsadapter, char *a_szBuffer, uint64_t a_u64Size)
{
    a_szBuffer[0] = 0;
    // Entries carry 2 for IPv4 and 23 for IPv6. On Linux 2 equals AF_INET, but AF_INET6 is 10, so
    // 23 must never be handed to a socket call; the code compares the plain number and passes
    // AF_INET6 itself.
    if (a_posdnsadapter->lFamily == 23)
    {
        OsSocketInetNtop(AF_INET6, &a_posdnsadapter->sockaddrinIpv6.sin6_addr, a_szBuffer, a_u64Size);
    }
    else
    {
        OsSocketInetNtop(AF_INET, &a_posdnsadapter->sockaddrinIpv4.sin_addr, a_szBuffer, a_u64Size);
    }
    return a_szBuffer;
}

// Compares family and address bytes only. Port, scope and interface index play no part, so a
// caller that cares about the interface must compare the index itself, as
// COsSocketInfoList::Remove does.
bool SameAddress(const OsDnsAdapter *a_p1, const OsDnsAdapter *a_p2)
{
    if (a_p1->lFamily != a_p2->lFamily)
    {
        return false;
    }
    if (a_p1->lFamily == 23)
    {
        return memcmp(&a_p1->sockaddrinIpv6.sin6_addr, &a_p2->sockaddrinIpv6.sin6_addr, 16) == 0;
    }
    return a_p1->sockaddrinIpv4.sin_addr.s_addr == a_p2->sockaddrinIpv4.sin_addr.s_addr;
}

// For options that take an int. On false the errno of setsockopt is still in place, and logging is
// left to the caller, which knows the interface.
bool SetInt(int a_iSocket, int a_iLevel, int a_iOption, int a_iValue)
{
    return setsockopt(a_iSocket, a_iLevel, a_iOption, &a_iValue, sizeof(a_iValue)) == 0;
}

// SO_REUSEADDR and SO_REUSEPORT, so that avahi or python-zeroconf on the
// same computer keep their own sockets on the port.
bool SetReuse(int a_iSocket, const OsDnsAdapter *a_posdnsadapter)
{
    // Both options must be set before bind to have an effect on it, which is why NewSocket does
    // this right after creating the socket.
    if (!SetInt(a_iSocket, SOL_SOCKET, SO_REUSEADDR, 1) || !SetInt(a_iSocket, SOL_SOCKET, SO_REUSEPORT, 1))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(SO_REUSEADDR) failed: %u %s", (unsigned)a_posdnsadapter->lInterfaceIndex,
              a_posdnsadapter->szDescription);
        return false;
    }
    return true;
}

// A UDP socket of the entry's family sharing the port; -1 on failure (logged).
int NewSocket(const OsDnsAdapter *a_posdnsadapter)
{
    // Non-blocking, so a receive after a stale readiness report or a send into a full buffer
    // returns at once instead of hanging while the list is locked. Close-on-exec keeps child
    // processes from inheriting the descriptor and with it the port.
    const int iSocket = socket(a_posdnsadapter->lFamily == 23 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (iSocket < 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> socket failed: %u %s", (unsigned)a_posdnsadapter->lInterfaceIndex, a_posdnsadapter->szDescription);
        return -1;
    }
    if (!SetReuse(iSocket, a_posdnsadapter))
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

// The configured hop count if it is in 1 to 255, else 1, which keeps multicast on the local link.
// So 4 stays 4, while 0, -3 and 300 all become 1.
int32_t Hops()
{
    const int32_t i32 = OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEHOPS);
    return i32 > 0 && i32 < 256 ? i32 : 1;
}

// The receive socket: wildcard address, port 5353, joined to the group on the
// interface. -1 on failure (logged).
int OpenReceive(const OsDnsAdapter *a_posdnsadapter)
{
    const unsigned uIndex = (unsigned)a_posdnsadapter->lInterfaceIndex;
    const char *szDesc = a_posdnsadapter->szDescription;
    const int iSocket = NewSocket(a_posdnsadapter);
    if (iSocket < 0)
    {
        return -1;
    }
    bool blOk = true;
    if (a_posdnsadapter->lFamily == 2)
    {
        // A failure here is only logged and blOk stays true, because this socket is not the one
        // Write sends from. OpenSend treats the same failure as fatal.
        if (!SetInt(iSocket, IPPROTO_IP, IP_MULTICAST_TTL, Hops()))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", uIndex, szDesc);
        }
        // Group traffic only of the interface joined below, and the receiving interface of every datagram.
        blOk = SetInt(iSocket, IPPROTO_IP, IP_MULTICAST_ALL, 0) && SetInt(iSocket, IPPROTO_IP, IP_PKTINFO, 1);
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_ALL/IP_PKTINFO) failed: %u %s", uIndex, szDesc);
        }
    }
    else if (blOk)
    {
        // V6ONLY keeps IPv4 datagrams off this socket; they belong to the sockets of the IPv4
        // entries. RECVPKTINFO is what makes the kernel attach the IPV6_PKTINFO data that
        // ReceivingInterface looks for.
        blOk = SetInt(iSocket, IPPROTO_IPV6, IPV6_V6ONLY, 1) && SetInt(iSocket, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0) &&
               SetInt(iSocket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_ALL/IPV6_RECVPKTINFO) failed: %u %s", uIndex, szDesc);
        }
    }
    if (blOk)
    {
        // The zeroed storage already holds the wildcard address of either family, so just family
        // and port are filled in. Multicast datagrams are addressed to the group, and on Linux a
        // socket bound to the interface's own address would not be given them.
        sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        socklen_t socklen;
        if (a_posdnsadapter->lFamily == 2)
        {
            sockaddr_in *psin = (sockaddr_in *)&ss;
            psin->sin_family = AF_INET;
            psin->sin_port = htons(s_wMdnsPort);
            socklen = sizeof(sockaddr_in);
        }
        else
        {
            sockaddr_in6 *psin6 = (sockaddr_in6 *)&ss;
            psin6->sin6_family = AF_INET6;
            psin6->sin6_port = htons(s_wMdnsPort);
            socklen = sizeof(sockaddr_in6);
        }
        blOk = bind(iSocket, (sockaddr *)&ss, socklen) == 0;
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", uIndex, szDesc);
        }
    }
    if (blOk && a_posdnsadapter->lFamily == 2)
    {
        ip_mreq ipmreq;
        memset(&ipmreq, 0, sizeof(ipmreq));
        inet_pton(AF_INET, s_szGroupIpv4, &ipmreq.imr_multiaddr);
        // The IPv4 join picks its interface by local address, the IPv6 one below by index.
        // OsDnsCloseSocketInfo has to name the interface in the same way to leave the group.
        ipmreq.imr_interface = a_posdnsadapter->sockaddrinIpv4.sin_addr;
        const int32_t i32Retries = OsDnsCfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPRETRIES);
        const int32_t i32Delay = OsDnsCfgLong(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY);
        int iResult = -1;
        // Tries up to the configured count and sleeps after each failed try, the last one
        // included. With a count of 3 that is at most three joins and three sleeps. With a count
        // of 0 or less no join is tried, iResult stays -1 and the socket is given up.
        for (int32_t i32 = 0; i32 < i32Retries; i32++)
        {
            iResult = setsockopt(iSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &ipmreq, sizeof(ipmreq));
            if (iResult == 0)
            {
                break;
            }
            OsSleep(i32Delay > 0 ? i32Delay : 0, __FILE__, __LINE__);
        }
        blOk = iResult == 0;
        if (!blOk && OsDnsMdnsTrace())
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", iResult, uIndex, szDesc);
        }
    }
    else if (blOk)
    {
        ipv6_mreq ipv6mreq;
        memset(&ipv6mreq, 0, sizeof(ipv6mreq));
        inet_pton(AF_INET6, "ff02::fb", &ipv6mreq.ipv6mr_multiaddr);
        ipv6mreq.ipv6mr_interface = uIndex;
        int iResult = -1;
        // The IPv6 limits are fixed rather than configured: up to 100 tries with OsSleep(100)
        // after each failure, so an interface that never accepts the join holds the caller for 100
        // sleeps.
        for (int i = 0; i < 100 && iResult != 0; i++)
        {
            iResult = setsockopt(iSocket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &ipv6mreq, sizeof(ipv6mreq));
            if (iResult != 0)
            {
                OsSleep(100, __FILE__, __LINE__);
            }
        }
        blOk = iResult == 0;
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_ADD_MEMBERSHIP) failed: %u %s", uIndex, szDesc);
        }
    }
    if (!blOk)
    {
        close(iSocket);
        return -1;
    }
    // 64 bytes are enough for the longest text form of an IPv6 address, which needs 46 with its
    // terminator.
    char szAddress[64];
    OSLOG(OS_LOG_INFO, a_posdnsadapter->lFamily == 2 ? "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv4=%s port=5353"
                                                     : "usbpnp>>> mdns add nic index=%u wire=%s desc=%s ipv6=%s port=5353",
          uIndex, WireText(a_posdnsadapter->eosusbwire), szDesc, AddressText(a_posdnsadapter, szAddress, sizeof(szAddress)));
    return iSocket;
}

// The send socket: the interface's own address, port 5353, multicast out of
// that interface. -1 on failure (logged).
int OpenSend(const OsDnsAdapter *a_posdnsadapter)
{
    const unsigned uIndex = (unsigned)a_posdnsadapter->lInterfaceIndex;
    const char *szDesc = a_posdnsadapter->szDescription;
    const int iSocket = NewSocket(a_posdnsadapter);
    if (iSocket < 0)
    {
        return -1;
    }
    bool blOk = true;
    if (a_posdnsadapter->lFamily == 2)
    {
        blOk = SetInt(iSocket, IPPROTO_IP, IP_MULTICAST_TTL, Hops());
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_TTL) failed: %u %s", uIndex, szDesc);
        }
        // Loopback lets other sockets on this computer hear what is sent here. For IPv4 a failure
        // is logged and the socket is still used; for IPv6 below it is fatal.
        if (blOk && !SetInt(iSocket, IPPROTO_IP, IP_MULTICAST_LOOP, 1))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s", uIndex, szDesc);
        }
        // Unicast replies to this address land here: name their interface too.
        blOk = blOk && SetInt(iSocket, IPPROTO_IP, IP_MULTICAST_ALL, 0) && SetInt(iSocket, IPPROTO_IP, IP_PKTINFO, 1);
        if (blOk)
        {
            // ip_mreqn rather than ip_mreq, because it carries the interface index. With a nonzero
            // index Linux selects the interface by it and not by looking up the address, so the
            // choice stays exact even if two interfaces share an address.
            ip_mreqn ipmreqn;
            memset(&ipmreqn, 0, sizeof(ipmreqn));
            ipmreqn.imr_address = a_posdnsadapter->sockaddrinIpv4.sin_addr;
            ipmreqn.imr_ifindex = a_posdnsadapter->lInterfaceIndex;
            blOk = setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &ipmreqn, sizeof(ipmreqn)) == 0;
            if (!blOk)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_IF) failed: %u %s", uIndex, szDesc);
            }
        }
    }
    else if (blOk)
    {
        blOk = SetInt(iSocket, IPPROTO_IPV6, IPV6_V6ONLY, 1) && SetInt(iSocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, Hops());
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_HOPS) failed: %u %s", uIndex, szDesc);
        }
        // The assignment inside the condition is intended: it records the result in blOk, so a
        // failure is logged here and also stops the steps that follow.
        if (blOk && !(blOk = SetInt(iSocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1)))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_LOOP) failed: %u %s", uIndex, szDesc);
        }
        if (blOk && !(blOk = SetInt(iSocket, IPPROTO_IPV6, IPV6_MULTICAST_IF, (int)uIndex)))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_MULTICAST_IF) failed: %u %s", uIndex, szDesc);
        }
        blOk = blOk && SetInt(iSocket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    if (blOk)
    {
        int iBind;
        if (a_posdnsadapter->lFamily == 2)
        {
            // A copy of the entry's address with the port overwritten, so the entry itself stays
            // as it was. Binding to it makes this address and port 5353 the source of everything
            // sent, and a reply sent to that source comes back to this socket.
            sockaddr_in sin = a_posdnsadapter->sockaddrinIpv4;
            sin.sin_family = AF_INET;
            sin.sin_port = htons(s_wMdnsPort);
            iBind = bind(iSocket, (sockaddr *)&sin, sizeof(sin));
        }
        else
        {
            sockaddr_in6 sin6 = a_posdnsadapter->sockaddrinIpv6;
            sin6.sin6_family = AF_INET6;
            sin6.sin6_port = htons(s_wMdnsPort);
            sin6.sin6_flowinfo = 0;
            sin6.sin6_scope_id = 0;
            iBind = bind(iSocket, (sockaddr *)&sin6, sizeof(sin6));
        }
        blOk = iBind == 0;
        if (!blOk)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> bind failed: %u %s", uIndex, szDesc);
        }
    }
    if (!blOk)
    {
        close(iSocket);
        return -1;
    }
    return iSocket;
}

// The interface a datagram came in on, from its IP_PKTINFO; 0 when unknown.
int32_t ReceivingInterface(msghdr *a_pmsghdr)
{
    for (cmsghdr *pcmsghdr = CMSG_FIRSTHDR(a_pmsghdr); pcmsghdr; pcmsghdr = CMSG_NXTHDR(a_pmsghdr, pcmsghdr))
    {
        if (pcmsghdr->cmsg_level == IPPROTO_IP && pcmsghdr->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo inpktinfo;
            memcpy(&inpktinfo, CMSG_DATA(pcmsghdr), sizeof(inpktinfo));
            return inpktinfo.ipi_ifindex;
        }
        if (pcmsghdr->cmsg_level == IPPROTO_IPV6 && pcmsghdr->cmsg_type == IPV6_PKTINFO)
        {
            in6_pktinfo in6pktinfo;
            memcpy(&in6pktinfo, CMSG_DATA(pcmsghdr), sizeof(in6pktinfo));
            return (int32_t)in6pktinfo.ipi6_ifindex;
        }
    }
    return 0;
}

// Whether the first name of a datagram is followed by a class with its top
// bit set; false when the datagram ends before the class. The name is walked
// label by label without following compression, as a classification only.
bool FirstClass(const uint8_t *a_pb, uint32_t a_u32Length, bool *a_pblTopBit)
{
    uint32_t u32 = OS_DNS_HEADERSIZE;
    // The length is tested before each byte is read, so a label count that points past the end
    // just ends the loop. A compression byte such as 0xC0 is taken as a label of 192 bytes, which
    // in a short datagram leads past the end and gives false.
    while (u32 < a_u32Length && a_pb[u32] != 0)
    {
        u32 += 1u + a_pb[u32];
    }
    // The 5 bytes are the closing zero, two of type and two of class. The output flag is left
    // untouched when false is returned.
    if (u32 >= a_u32Length || (uint64_t)u32 + 5 > a_u32Length)
    {
        return false;
    }
    *a_pblTopBit = (a_pb[u32 + 3] & 0x80) != 0;
    return true;
}

// What Read remembers about one descriptor during the wait. It is a copy, since the list is
// unlocked while poll runs and a pointer to an entry could go stale. The id is used afterwards to
// check that the entry still exists.
struct WaitSlot
{
    uint64_t u64Id;
    int iSocket;
    OsDnsAdapter osdnsadapter;
};
} // namespace

void OsDnsSetConsoleTrace(bool a_blOn)
{
    s_blConsoleTrace.store(a_blOn);
}

bool OsDnsGetConsoleTrace()
{
    return s_blConsoleTrace.load();
}

// Leaves the group and closes both sockets but does not take the entry out of the list; the caller
// does that under the list's lock. Each descriptor is set to -1 after its close, so a second call
// cannot close a number the system has since given to something else.
void OsDnsCloseSocketInfo(OsSocketInfo *a_possocketinfo)
{
    const OsDnsAdapter *posdnsadapter = &a_possocketinfo->osdnsadapter;
    char szAddress[64];
    OSLOG(OS_LOG_INFO, posdnsadapter->lFamily == 23 ? "usbpnp>>> mdns remove nic index=%u desc=%s ipv6=%s port=5353"
                                                    : "usbpnp>>> mdns remove nic index=%u desc=%s ipv4=%s port=5353",
          (unsigned)posdnsadapter->lInterfaceIndex, posdnsadapter->szDescription, AddressText(posdnsadapter, szAddress, sizeof(szAddress)));
    if (a_possocketinfo->iSocketReceive >= 0)
    {
        if (posdnsadapter->lFamily == 23)
        {
            ipv6_mreq ipv6mreq;
            memset(&ipv6mreq, 0, sizeof(ipv6mreq));
            inet_pton(AF_INET6, "ff02::fb", &ipv6mreq.ipv6mr_multiaddr);
            ipv6mreq.ipv6mr_interface = (unsigned)posdnsadapter->lInterfaceIndex;
            if (setsockopt(a_possocketinfo->iSocketReceive, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &ipv6mreq, sizeof(ipv6mreq)) != 0)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_DROP_MEMBERSHIP) failed: %u %s", (unsigned)posdnsadapter->lInterfaceIndex,
                      posdnsadapter->szFriendlyName);
            }
        }
        else
        {
            ip_mreq ipmreq;
            memset(&ipmreq, 0, sizeof(ipmreq));
            inet_pton(AF_INET, s_szGroupIpv4, &ipmreq.imr_multiaddr);
            ipmreq.imr_interface = posdnsadapter->sockaddrinIpv4.sin_addr;
            // Fails when the address or the interface is already gone: the close drops the group anyway.
            if (setsockopt(a_possocketinfo->iSocketReceive, IPPROTO_IP, IP_DROP_MEMBERSHIP, &ipmreq, sizeof(ipmreq)) != 0 && OsDnsMdnsTrace())
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: %u %s", (unsigned)posdnsadapter->lInterfaceIndex,
                      posdnsadapter->szFriendlyName);
            }
        }
        close(a_possocketinfo->iSocketReceive);
        a_possocketinfo->iSocketReceive = -1;
    }
    if (a_possocketinfo->iSocketSend >= 0)
    {
        close(a_possocketinfo->iSocketSend);
        a_possocketinfo->iSocketSend = -1;
    }
}

// Ids start at 1, which leaves 0 free for the wake event's slot in Read. If the allocation fails
// the object still exists as an empty list: Add returns false, walks end at once and Count gives
// 0.
COsSocketInfoList::COsSocketInfoList() : m_poslnk(new (std::nothrow) COsLnk(sizeof(OsSocketInfo), 64, nullptr)), m_u64NextId(1)
{
    if (!m_poslnk)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
}

// The list owns the sockets of its entries, so those still present are closed here before the
// storage goes.
COsSocketInfoList::~COsSocketInfoList()
{
    if (m_poslnk)
    {
        for (OsSocketInfo *p = GetFirst(); p; p = GetNext(p))
        {
            OsDnsCloseSocketInfo(p);
        }
        Unlock();
    }
    delete m_poslnk;
}

// On true the list has taken over both sockets and will close them; on false they still belong to
// the caller. The three fields are filled in while the lock from AddAndLock is held, so no other
// thread walking the list sees an entry without its id, and no two entries get the same one.
bool COsSocketInfoList::Add(const OsSocketInfo *a_possocketinfo)
{
    if (!m_poslnk || !a_possocketinfo)
    {
        return false;
    }
    OsSocketInfo *p = (OsSocketInfo *)m_poslnk->AddAndLock(a_possocketinfo, nullptr, true, false);
    if (!p)
    {
        return false;
    }
    p->bFound = 1;
    p->tCreated = OsDnsNow();
    p->u64Id = m_u64NextId++;
    m_poslnk->Unlock();
    return true;
}

// Starts a walk and by default takes the list's lock. Callers go on with GetNext and call Unlock
// exactly once after the loop, also when they left it early or found nothing. An entry pointer
// must not be used after that Unlock. Pass false only when the lock is already held.
OsSocketInfo *COsSocketInfoList::GetFirst(bool a_blLock)
{
    return m_poslnk ? (OsSocketInfo *)m_poslnk->GetFirst("COsSocketInfoList::GetFirst", __FILE__, __LINE__, a_blLock, false) : nullptr;
}

OsSocketInfo *COsSocketInfoList::GetNext(const OsSocketInfo *a_possocketinfo)
{
    return m_poslnk ? (OsSocketInfo *)m_poslnk->GetNext(a_possocketinfo) : nullptr;
}

void COsSocketInfoList::Unlock()
{
    if (m_poslnk)
    {
        m_poslnk->Unlock();
    }
}

// The count is a snapshot: other threads may add or retire entries as soon as the lock is
// released.
uint32_t COsSocketInfoList::Count()
{
    uint32_t u32 = 0;
    for (OsSocketInfo *p = GetFirst(); p; p = GetNext(p))
    {
        u32++;
    }
    Unlock();
    return u32;
}

// First step of a rescan. The marks are cleared here, COsDnsNics::Find sets them again for
// addresses still present, and RemoveAllUnusedAdapters retires the entries left unmarked. Running
// the last step without the middle one would retire every cleared entry.
void COsSocketInfoList::ClearAllAdapterFound(int64_t a_tNow)
{
    for (OsSocketInfo *p = GetFirst(); p; p = GetNext(p))
    {
        // Young entries keep their mark. One created at 100 is left alone at 104, as the
        // difference is 4, and is cleared from 105 on. a_tNow must come from the same clock as
        // tCreated, which is OsDnsNow.
        if (a_tNow - p->tCreated >= 5)
        {
            p->bFound = 0;
        }
    }
    Unlock();
}

// This and SetQuerySent write to the entry without locking, so the caller must hold the lock of
// the walk that gave it the pointer.
void COsSocketInfoList::SetFound(OsSocketInfo *a_possocketinfo)
{
    a_possocketinfo->bFound = 1;
}

// Setting this to 0 lets the next unicast query in Write go out on the entry again; nonzero makes
// Write skip it.
void COsSocketInfoList::SetQuerySent(OsSocketInfo *a_possocketinfo, uint8_t a_bValue)
{
    a_possocketinfo->bQuerySent = a_bValue;
}

// Bits are added and never cleared here: 1 for a class without its top bit, 2 for one with it, so
// 3 means both were seen. Only the first entry with the index is marked, even if the interface has
// several addresses, and Read looks at that same first entry.
void COsSocketInfoList::SetCast(int32_t a_lInterfaceIndex, uint32_t a_u32Bits)
{
    for (OsSocketInfo *p = GetFirst(); p; p = GetNext(p))
    {
        if (p->osdnsadapter.lInterfaceIndex == a_lInterfaceIndex)
        {
            p->u32ReplyCast |= a_u32Bits;
            break;
        }
    }
    Unlock();
}

// Matches on interface index and address, not on the id, so a record with nothing but the adapter
// filled in will do as the key. a_blLocked tells that the caller already holds the lock; then it
// is neither taken nor released here. No match is not an error.
void COsSocketInfoList::Remove(const OsSocketInfo *a_possocketinfo, bool a_blLocked)
{
    if (!m_poslnk || !a_possocketinfo)
    {
        return;
    }
    const OsSocketInfo osocketinfoKey = *a_possocketinfo;
    OsSocketInfo *p = GetFirst(!a_blLocked);
    while (p && !(p->osdnsadapter.lInterfaceIndex == osocketinfoKey.osdnsadapter.lInterfaceIndex &&
                  SameAddress(&p->osdnsadapter, &osocketinfoKey.osdnsadapter)))
    {
        p = GetNext(p);
    }
    if (p)
    {
        OsDnsCloseSocketInfo(p);
        m_poslnk->Remove(p, false, false);
    }
    if (!a_blLocked)
    {
        Unlock();
    }
}

// Each round picks one unmarked entry, copies it, unlocks, calls back and then retires it. The
// search starts again from the front every time, because the list may have changed while it was
// unlocked. It ends when no unmarked entry is left.
void COsSocketInfoList::RemoveAllUnusedAdapters(OsDnsAdapterFunction a_pfnCallback, void *a_pvArg, bool *a_pblRemoved)
{
    if (!m_poslnk)
    {
        return;
    }
    // The callback runs without the list's lock: it takes the monitor's
    // device list, and a thread holding that list may send a query, which
    // takes this one.
    for (;;)
    {
        OsSocketInfo osocketinfo;
        bool blFound = false;
        for (OsSocketInfo *p = GetFirst(); p && !blFound; p = GetNext(p))
        {
            if (!p->bFound)
            {
                osocketinfo = *p;
                blFound = true;
            }
        }
        Unlock();
        if (!blFound)
        {
            return;
        }
        // The callback gets the copy, and it runs before the sockets are closed, so the entry is
        // normally still in the list at this point.
        if (a_pfnCallback)
        {
            a_pfnCallback(a_pvArg, &osocketinfo);
        }
        // Retire that entry (by its id, it may have been retired meanwhile).
        for (OsSocketInfo *p = GetFirst(); p; p = GetNext(p))
        {
            // The id and not the address decides, so a new entry that was added for the same
            // address during the callback is left alone.
            if (p->u64Id == osocketinfo.u64Id)
            {
                OsDnsCloseSocketInfo(p);
                m_poslnk->Remove(p, false, false);
                break;
            }
        }
        Unlock();
        // Only ever set to true here, so the caller has to clear it before the call.
        if (a_pblRemoved)
        {
            *a_pblRemoved = true;
        }
    }
}

// Not a pure lookup: a match is also marked as found, which keeps it from being retired at the end
// of a rescan. Only the address is compared, not the interface index.
bool COsDnsNics::Find(const OsDnsAdapter *a_posdnsadapter)
{
    bool blFound = false;
    for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p && !blFound; p = m_pimpl->osocketinfolist.GetNext(p))
    {
        if (SameAddress(&p->osdnsadapter, a_posdnsadapter))
        {
            p->bFound = 1;
            blFound = true;
        }
    }
    m_pimpl->osocketinfolist.Unlock();
    return blFound;
}

// Copies the adapter out under the lock, so the result stays usable after the entry is retired.
// With several addresses on one interface the first entry wins; without a match the output is
// untouched.
bool COsDnsNics::FindSocketInfo(int32_t a_lInterfaceIndex, OsDnsAdapter *a_posdnsadapter)
{
    bool blFound = false;
    for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p && !blFound; p = m_pimpl->osocketinfolist.GetNext(p))
    {
        if (p->osdnsadapter.lInterfaceIndex == a_lInterfaceIndex)
        {
            *a_posdnsadapter = p->osdnsadapter;
            blFound = true;
        }
    }
    m_pimpl->osocketinfolist.Unlock();
    return blFound;
}

// True means there is nothing to complain about, not that sockets were opened: an address already
// known or one left out by the filter gives true as well. Only *a_pblAdded tells that a new entry
// was made.
bool COsDnsNics::AddAdapter(const OsDnsAdapter *a_posdnsadapter, bool *a_pblAdded)
{
    if (a_pblAdded)
    {
        *a_pblAdded = false;
    }
    if (Find(a_posdnsadapter))
    {
        return true;
    }
    // The value is the number of indexes in alAdapterFilter, and 0 means no filter. With 2 and 5
    // listed, an adapter with index 3 is skipped. Known addresses returned above, so the filter
    // affects new entries only.
    if (m_pimpl->u32AdapterFilter)
    {
        bool blListed = false;
        for (uint32_t u32 = 0; u32 < m_pimpl->u32AdapterFilter && !blListed; u32++)
        {
            blListed = m_pimpl->alAdapterFilter[u32] == a_posdnsadapter->lInterfaceIndex;
        }
        if (!blListed)
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> ForceAdapterIndex skipping...%d", a_posdnsadapter->lInterfaceIndex);
            return true;
        }
    }
    if (a_posdnsadapter->lFamily != 2 && a_posdnsadapter->lFamily != 23)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> unrecognized family: %u %s", (unsigned)a_posdnsadapter->lFamily, a_posdnsadapter->szDescription);
        return false;
    }
    OsSocketInfo osocketinfo;
    memset(&osocketinfo, 0, sizeof(osocketinfo));
    osocketinfo.osdnsadapter = *a_posdnsadapter;
    osocketinfo.iSocketReceive = OpenReceive(a_posdnsadapter);
    // The send socket is tried only once the receive socket is open. An entry is added with both
    // or not at all, and the failure path closes whichever half exists.
    osocketinfo.iSocketSend = osocketinfo.iSocketReceive >= 0 ? OpenSend(a_posdnsadapter) : -1;
    if (osocketinfo.iSocketSend < 0)
    {
        if (osocketinfo.iSocketReceive >= 0)
        {
            close(osocketinfo.iSocketReceive);
        }
        return false;
    }
    if (!m_pimpl->osocketinfolist.Add(&osocketinfo))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> mdns add failed: %u %s", (unsigned)a_posdnsadapter->lInterfaceIndex, a_posdnsadapter->szDescription);
        close(osocketinfo.iSocketReceive);
        close(osocketinfo.iSocketSend);
        return false;
    }
    if (a_pblAdded)
    {
        *a_pblAdded = true;
    }
    return true;
}

// Only the adapter matters in this key, because Remove compares index and address. The zeroed
// descriptors in it are never closed; Remove closes those of the entry it finds.
void COsDnsNics::RemoveAdapter(const OsDnsAdapter *a_posdnsadapter)
{
    OsSocketInfo osocketinfo;
    memset(&osocketinfo, 0, sizeof(osocketinfo));
    osocketinfo.osdnsadapter = *a_posdnsadapter;
    m_pimpl->osocketinfolist.Remove(&osocketinfo, false);
}

// Leaves the list locked, so every walk begun here must end with UnlockSocketInfo.
OsSocketInfo *COsDnsNics::GetFirstSocketInfo()
{
    return m_pimpl->osocketinfolist.GetFirst();
}

OsSocketInfo *COsDnsNics::GetNextSocketInfo(const OsSocketInfo *a_possocketinfo)
{
    return m_pimpl->osocketinfolist.GetNext(a_possocketinfo);
}

void COsDnsNics::UnlockSocketInfo()
{
    m_pimpl->osocketinfolist.Unlock();
}

// Waits once and appends at most one message per ready socket to the caller's list. True means at
// least one was appended. A wake, a timeout and a failure all give false. Further datagrams stay
// queued in the sockets and make the next poll return at once.
bool COsDnsNics::Read(COsLnk *a_poslnkMessages, int32_t a_i32TimeoutMs)
{
    if (!a_poslnkMessages)
    {
        return false;
    }
    if (!m_pimpl->pbReceive)
    {
        OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
        return false;
    }
    // The wait set: the wake event first, then each entry's sockets. poll
    // has no limit of its own; the set is as large as the list.
    std::vector<pollfd> vecpollfd;
    std::vector<WaitSlot> vecwaitslot;
    try
    {
        vecpollfd.push_back({m_pimpl->osdnswake.GetFd(), POLLIN, 0});
        // A placeholder for the wake event, so that the same index means the same descriptor in
        // both vectors. The loops over sockets therefore start at 1.
        vecwaitslot.push_back({0, -1, {}});
        for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p; p = m_pimpl->osocketinfolist.GetNext(p))
        {
            for (const int iSocket : {p->iSocketReceive, p->iSocketSend})
            {
                if (iSocket >= 0)
                {
                    vecpollfd.push_back({iSocket, POLLIN, 0});
                    vecwaitslot.push_back({p->u64Id, iSocket, p->osdnsadapter});
                }
            }
        }
        // Unlocked before the wait, so that other threads can send, add and retire entries while
        // this one sleeps in poll.
        m_pimpl->osocketinfolist.Unlock();
    }
    catch (const std::bad_alloc &)
    {
        m_pimpl->osocketinfolist.Unlock();
        OSLOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
        return false;
    }
    const int iReady = poll(vecpollfd.data(), vecpollfd.size(), a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs);
    if (iReady == 0)
    {
        // A timeout leaves the update code behind, so whoever reads the wake code sees an update
        // and not an older reason.
        m_pimpl->osdnswake.ResetWakeEvent();
        m_pimpl->osdnswake.SetCode(OSDNS_CANCEL_UPDATE);
        return false;
    }
    if (iReady < 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", errno);
    }
    if (vecpollfd[0].revents & POLLIN)
    {
        // Data waits for the next call.
        m_pimpl->osdnswake.ResetWakeEvent();
        return false;
    }
    bool blResult = false;
    for (size_t sizet = 1; sizet < vecpollfd.size(); sizet++)
    {
        // POLLERR counts as ready too, because receiving fetches and clears the socket's pending
        // error. Otherwise poll would keep reporting it without waiting.
        if (!(vecpollfd[sizet].revents & (POLLIN | POLLERR)))
        {
            continue;
        }
        // The entry may have been retired (and its descriptor reused) during the wait.
        bool blLive = false;
        for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p && !blLive; p = m_pimpl->osocketinfolist.GetNext(p))
        {
            blLive = p->u64Id == vecwaitslot[sizet].u64Id;
        }
        if (!blLive)
        {
            m_pimpl->osocketinfolist.Unlock();
            continue;
        }
        memset(m_pimpl->pbReceive, 0, s_u32ReceiveSize);
        sockaddr_storage ssFrom;
        iovec iov = {m_pimpl->pbReceive, s_u32ReceiveSize};
        // The CMSG macros read headers in place, so the buffer has to be aligned like cmsghdr.
        alignas(cmsghdr) uint8_t abControl[256];
        msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &ssFrom;
        mh.msg_namelen = sizeof(ssFrom);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = abControl;
        mh.msg_controllen = sizeof(abControl);
        // Received with the list locked, so the descriptor cannot be closed meanwhile.
        const ssize_t sizetLength = recvmsg(vecwaitslot[sizet].iSocket, &mh, MSG_DONTWAIT);
        m_pimpl->osocketinfolist.Unlock();
        if (sizetLength < 0)
        {
            // No data despite the report is normal for UDP, for example when the kernel discards a
            // datagram with a bad checksum, so it is not logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> recvfrom failed...");
            }
            continue;
        }
        // An empty datagram is valid in UDP but carries no message, so it is dropped.
        if (sizetLength < 1)
        {
            continue;
        }
        const uint32_t u32Length = (uint32_t)sizetLength;
        // Credit the datagram to the interface it came in on.
        OsDnsAdapter *posdnsadapter = &vecwaitslot[sizet].osdnsadapter;
        OsDnsAdapter osdnsadapterOther;
        const int32_t lIfIndex = ReceivingInterface(&mh);
        // When the kernel names another interface, the message gets that interface's adapter and
        // not the one of the socket it was read from. If 0 came back, the socket's own adapter is
        // kept.
        if (lIfIndex != 0 && lIfIndex != posdnsadapter->lInterfaceIndex)
        {
            if (!FindSocketInfo(lIfIndex, &osdnsadapterOther))
            {
                if (OsDnsMdnsTrace())
                {
                    OSLOG(OS_LOG_INFO, "usbpnp>>> mdns datagram of interface %d without an entry, dropped", lIfIndex);
                }
                continue;
            }
            posdnsadapter = &osdnsadapterOther;
        }
        bool blCastKnown = false;
        for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p && !blCastKnown; p = m_pimpl->osocketinfolist.GetNext(p))
        {
            if (p->osdnsadapter.lInterfaceIndex == posdnsadapter->lInterfaceIndex)
            {
                // Once both bits are set there is nothing more to learn about this interface, and
                // later datagrams skip the FirstClass walk.
                blCastKnown = (p->u32ReplyCast & 3) == 3;
                break;
            }
        }
        m_pimpl->osocketinfolist.Unlock();
        bool blTopBit = false;
        if (!blCastKnown && FirstClass(m_pimpl->pbReceive, u32Length, &blTopBit))
        {
            m_pimpl->osocketinfolist.SetCast(posdnsadapter->lInterfaceIndex, blTopBit ? 2 : 1);
            if (OsDnsMdnsTrace())
            {
                OSLOG(OS_LOG_INFO, blTopBit ? "usbpnp>>> mdns QUERY REPLY...unicast (%d)" : "usbpnp>>> mdns QUERY REPLY...multicast (%d)",
                      posdnsadapter->lInterfaceIndex);
            }
        }
        OsDnsMessage *posdnsmessage = (OsDnsMessage *)a_poslnkMessages->AddAndLock(nullptr, nullptr, true, false);
        if (!posdnsmessage)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
            // blResult rather than false, since messages from sockets earlier in this pass may
            // already be in the caller's list.
            return blResult;
        }
        posdnsmessage->u32Length = u32Length;
        posdnsmessage->osdnsadapter = *posdnsadapter;
        // Long datagrams get a block of their own in pbData, others are held inside the message in
        // abData. A reader has to choose by the same comparison of u32Length with
        // OS_DNS_MESSAGESIZE.
        if (u32Length > OS_DNS_MESSAGESIZE)
        {
            posdnsmessage->pbData = (uint8_t *)OSMEMALLOC(u32Length, "OsDnsMessage");
            if (!posdnsmessage->pbData)
            {
                // The half-filled message is taken out again while the list is still locked, so no
                // reader meets a length without data.
                a_poslnkMessages->Remove(posdnsmessage, false, false);
                a_poslnkMessages->Unlock();
                OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
                return blResult;
            }
            memcpy(posdnsmessage->pbData, m_pimpl->pbReceive, u32Length);
        }
        else
        {
            memcpy(posdnsmessage->abData, m_pimpl->pbReceive, u32Length);
        }
        a_poslnkMessages->Unlock();
        blResult = true;
    }
    return blResult;
}

// The list stays locked through all sends and the sleeps between retries, so no socket can be
// closed in the middle, but other users of the list wait that long. One failing interface turns
// the result to OS_STS_OFFLINE and the rest are still tried. With no entries the result is
// success.
EOSSTS COsDnsNics::Write(const uint8_t *a_pbMessage, uint32_t a_u32Length, bool a_blUnicast)
{
    const int32_t i32Retries = OsDnsCfgLong(OS_CFGTAG_FORCENETSENDTORETRIES);
    const int32_t i32Delay = OsDnsCfgLong(OS_CFGTAG_FORCENETSENDTORETRYDELAY);
    sockaddr_in sinGroup;
    memset(&sinGroup, 0, sizeof(sinGroup));
    sinGroup.sin_family = AF_INET;
    sinGroup.sin_port = htons(s_wMdnsPort);
    inet_pton(AF_INET, s_szGroupIpv4, &sinGroup.sin_addr);
    sockaddr_in6 sin6Group;
    memset(&sin6Group, 0, sizeof(sin6Group));
    sin6Group.sin6_family = AF_INET6;
    sin6Group.sin6_port = htons(s_wMdnsPort);
    inet_pton(AF_INET6, "ff02::fb", &sin6Group.sin6_addr);
    EOSSTS eossts = OS_STS_SUCCESS;
    for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p; p = m_pimpl->osocketinfolist.GetNext(p))
    {
        if (p->iSocketSend < 0)
        {
            continue;
        }
        if (OsDnsMdnsTrace())
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)", a_blUnicast ? "unicast" : "multicast",
                  p->osdnsadapter.lInterfaceIndex, (int)a_blUnicast);
        }
        // The flag does not change the destination, which is the group either way. It limits the
        // query to one per entry: bQuerySent is set before the send and skips the entry next time,
        // until SetQuerySent clears it. Multicast queries ignore the mark.
        if (a_blUnicast)
        {
            if (p->bQuerySent)
            {
                continue;
            }
            p->bQuerySent = 1;
        }
        bool blSent = false;
        // Up to the configured number of tries, with a sleep after each failure. A count of 0 or
        // less sends nothing, and the interface is reported as failed.
        for (int32_t i32 = 0; i32 < i32Retries && !blSent; i32++)
        {
            const ssize_t sizet = p->osdnsadapter.lFamily == 23
                                      ? sendto(p->iSocketSend, a_pbMessage, a_u32Length, MSG_NOSIGNAL, (sockaddr *)&sin6Group, sizeof(sin6Group))
                                      : sendto(p->iSocketSend, a_pbMessage, a_u32Length, MSG_NOSIGNAL, (sockaddr *)&sinGroup, sizeof(sinGroup));
            blSent = sizet >= 1;
            if (!blSent)
            {
                // On exit the remaining retries and their sleeps are skipped for this interface,
                // so shutdown is not held up by the delays. The loop still gives each later
                // interface its first try.
                if (m_pimpl->osdnswake.GetWakeCode() == OSDNS_CANCEL_EXIT)
                {
                    break;
                }
                OsSleep(i32Delay > 0 ? i32Delay : 0, __FILE__, __LINE__);
            }
        }
        if (!blSent)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> sendto failed...<%s> <%s> <%s>", p->osdnsadapter.szFriendlyName, p->osdnsadapter.szGuid,
                  p->osdnsadapter.osusbssid.szSsid);
            eossts = OS_STS_OFFLINE;
        }
    }
    m_pimpl->osocketinfolist.Unlock();
    return eossts;
}

// Trace log and console are independent switches, so each line below may go to one, the other or
// both. With both off the list is not even locked.
void COsDnsNics::Dump()
{
    const bool blTrace = OsDnsMdnsTrace();
    const bool blConsole = OsDnsGetConsoleTrace();
    if (!blTrace && !blConsole)
    {
        return;
    }
    if (blTrace)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns list of NICS...");
    }
    if (blConsole)
    {
        printf("\r\n*** List of NICs ***\r\n");
        fflush(stdout);
    }
    char szAddress[64];
    for (OsSocketInfo *p = m_pimpl->osocketinfolist.GetFirst(); p; p = m_pimpl->osocketinfolist.GetNext(p))
    {
        const unsigned uIndex = (unsigned)p->osdnsadapter.lInterfaceIndex;
        const int32_t lFamily = p->osdnsadapter.lFamily;
        AddressText(&p->osdnsadapter, szAddress, sizeof(szAddress));
        if (blTrace)
        {
            // AddressText treats whatever is not 23 as IPv4, so for another family its text would
            // mean nothing, and the number is shown instead.
            if (lFamily == 2 || lFamily == 23)
            {
                OSLOG(OS_LOG_INFO, lFamily == 2 ? "usbpnp>>> mdns dmp nic %03u  AF_INET   %s" : "usbpnp>>> mdns dmp nic %03u  AF_INET6  %s", uIndex,
                      szAddress);
            }
            else
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", uIndex, (unsigned)lFamily);
            }
        }
        if (blConsole)
        {
            if (lFamily == 2 || lFamily == 23)
            {
                printf(lFamily == 2 ? "%03u  AF_INET   %s\r\n" : "%03u  AF_INET6  %s\r\n", uIndex, szAddress);
            }
            else
            {
                printf("%03u  %-7u   ???\r\n", uIndex, (unsigned)lFamily);
            }
            // Flushed line by line, so the output appears at once even when stdout is a pipe or a
            // file and would otherwise be buffered in blocks.
            fflush(stdout);
        }
    }
    m_pimpl->osocketinfolist.Unlock();
    if (blConsole)
    {
        printf("*** done ***\r\n");
        fflush(stdout);
    }
}
