// Interface change notifications of the mDNS monitor: an rtnetlink socket
// joined to the link and IPv4-address groups, read by a thread of its own,
// wakes the mDNS loop as the system's IP-interface notification would.
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmdns_nics.h"
#include "os_cosmdnsimpl.h"
#include "os_costhread.h"

namespace
{
// The flags that make an interface usable for the mDNS sockets.
const unsigned s_uUsableFlags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;
} // namespace

// Construction takes over the descriptors in a_vecWlan: Stop closes them, even when Start fails or
// is not called. A failed eventfd shows as a negative m_iStop, which Start reports.
COsDnsNetlink::COsDnsNetlink(COsDnsWake *a_posdnswake, const std::vector<int> &a_vecWlan)
    : m_posdnswake(a_posdnswake), m_vecWlan(a_vecWlan), m_iSocket(-1), m_iStop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_posthread(nullptr)
{
}

// The thread polls m_iStop, so it is stopped before that descriptor is closed.
COsDnsNetlink::~COsDnsNetlink()
{
    Stop();
    if (m_iStop >= 0)
    {
        close(m_iStop);
    }
}

// Opens the socket, asks for the present links and starts the thread last, because Run uses
// m_iSocket and m_vecWlan without a lock. A false return leaves no thread and no netlink socket
// behind.
bool COsDnsNetlink::Start()
{
    if (m_iStop < 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
        return false;
    }
    m_iSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl snl;
    memset(&snl, 0, sizeof(snl));
    snl.nl_family = AF_NETLINK;
    snl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    // The groups are joined before the dump is requested, so a change that happens during the dump
    // is queued on this socket and not missed.
    if (m_iSocket < 0 || bind(m_iSocket, (sockaddr *)&snl, sizeof(snl)) != 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> m_pfnnotifyipinterfacechange failed...%d", errno);
        if (m_iSocket >= 0)
        {
            close(m_iSocket);
            m_iSocket = -1;
        }
        return false;
    }
    // The links there are now, so that a later change of one is told from a new one.
    struct
    {
        nlmsghdr nlh;
        ifinfomsg ifi;
    } request;
    memset(&request, 0, sizeof(request));
    request.nlh.nlmsg_len = sizeof(request);
    request.nlh.nlmsg_type = RTM_GETLINK;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Dump answers carry this number back. Handle takes a link message with a non-zero number as
    // such an answer and records it without waking the loop.
    request.nlh.nlmsg_seq = 1;
    request.ifi.ifi_family = AF_UNSPEC;
    // Not fatal: the flag map then starts empty, and the first message about a link counts as an
    // arrival.
    if (send(m_iSocket, &request, sizeof(request), 0) < 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns netlink link dump failed...%d", errno);
    }
    m_posthread = new (std::nothrow) COsThread();
    if (!m_posthread || m_posthread->Start("MonitorNetlink", ThreadFunction, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
        delete m_posthread;
        m_posthread = nullptr;
        close(m_iSocket);
        m_iSocket = -1;
        return false;
    }
    return true;
}

// A second call finds the pointer, socket and vector already reset and does nothing. The stop
// event is not read back, so stopping is final for this object.
void COsDnsNetlink::Stop()
{
    if (m_posthread)
    {
        // Ends both waits of the thread, the one in Run, which has no timeout, and the pause in
        // Settle.
        const uint64_t u64 = 1;
        (void)!write(m_iStop, &u64, sizeof(u64));
        // Must come before the closes below: Run keeps these descriptors in its poll list, and a
        // closed number can be given out again by the system.
        m_posthread->Stop(0, OS_THREAD_STOPLIMIT_DESTRUCTOR);
        delete m_posthread;
        m_posthread = nullptr;
    }
    if (m_iSocket >= 0)
    {
        close(m_iSocket);
        m_iSocket = -1;
    }
    for (const int iSocket : m_vecWlan)
    {
        close(iSocket);
    }
    m_vecWlan.clear();
}

// Static entry of the thread: the object comes back as the argument given in Start. The result is
// 0 however Run ended.
uint32_t COsDnsNetlink::ThreadFunction(COsThread *a_posthread)
{
    ((COsDnsNetlink *)a_posthread->GetArg())->Run(a_posthread);
    return 0;
}

// Pauses as long as a new interface needs to settle; false when stopped meanwhile.
bool COsDnsNetlink::Settle()
{
    const int32_t i32Delay = OsDnsCfgLong(OS_CFGTAG_FORCENETNEWADAPTERDELAY);
    // Also keeps a negative value away from poll, where it would mean waiting without limit.
    if (i32Delay <= 0)
    {
        return true;
    }
    pollfd pfd = {m_iStop, POLLIN, 0};
    // The delay is in milliseconds, and 0 comes back when it has fully passed. Meanwhile nobody
    // reads the sockets, so further messages wait in the kernel's buffer.
    return poll(&pfd, 1, i32Delay) == 0;
}

// One message of the socket: a change wakes the loop as the IP-interface
// notification's types say (1 arrived, 2 removed, other non-zero types
// wake too, a parameter change does nothing). False when stopped.
bool COsDnsNetlink::Handle(const nlmsghdr *a_pnlmsghdr, std::map<int, unsigned> *a_pmapFlags)
{
    // Stays 0 when nothing relevant changed; then the loop is not woken.
    int iType = 0;
    switch (a_pnlmsghdr->nlmsg_type)
    {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    {
        // The header and ifinfomsg take 16 bytes each, so a message under 32 bytes is passed over
        // before its fields are read.
        if (a_pnlmsghdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        {
            return true;
        }
        const ifinfomsg *pifi = (const ifinfomsg *)NLMSG_DATA(a_pnlmsghdr);
        // Links are also announced for changes that don't matter here, so just these bits are
        // compared. A pulled cable takes the value from 0x10041 (up, running, lower up) to 0x1,
        // which gives type 3; a new MTU leaves it as it was and wakes nobody.
        const unsigned uFlags = pifi->ifi_flags & s_uUsableFlags;
        auto it = a_pmapFlags->find(pifi->ifi_index);
        if (a_pnlmsghdr->nlmsg_type == RTM_DELLINK)
        {
            iType = 2;
            // Forgotten, so that an interface which later gets the same index counts as new.
            a_pmapFlags->erase(pifi->ifi_index);
        }
        else if (a_pnlmsghdr->nlmsg_seq != 0)
        {
            // An answer to the dump at start: remembered only.
            (*a_pmapFlags)[pifi->ifi_index] = uFlags;
        }
        else if (it == a_pmapFlags->end())
        {
            iType = 1;
            (*a_pmapFlags)[pifi->ifi_index] = uFlags;
        }
        else if (it->second != uFlags)
        {
            iType = 3;
            it->second = uFlags;
        }
        break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
        // The length is tested first, as the family may be read only when ifaddrmsg is there in
        // full.
        if (a_pnlmsghdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)) || ((const ifaddrmsg *)NLMSG_DATA(a_pnlmsghdr))->ifa_family != AF_INET)
        {
            return true;
        }
        // A new address is treated like a new interface, including the pause to settle.
        iType = a_pnlmsghdr->nlmsg_type == RTM_NEWADDR ? 1 : 2;
        break;
    default:
        return true;
    }
    if (iType == 1)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
        if (!Settle())
        {
            return false;
        }
    }
    else if (iType == 2)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
    }
    else if (iType != 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", iType);
    }
    if (iType != 0)
    {
        // Several changes before the loop resets its event merge into one wake-up.
        m_posdnswake->Cancel(OSDNS_CANCEL_UPDATE);
    }
    return true;
}

// One event of a supplicant's attached socket, as the WLAN notification's
// rows say: a connection made or lost wakes the loop, a finished scan only logs.
void COsDnsNetlink::HandleWlan(int a_iSocket)
{
    char ach[4096];
    // One byte is kept free for the terminator that strchr and strncmp need below.
    const ssize_t sizet = recv(a_iSocket, ach, sizeof(ach) - 1, MSG_DONTWAIT);
    if (sizet <= 0)
    {
        return;
    }
    ach[sizet] = 0;
    // "<level>EVENT ...": the level goes.
    const char *szEvent = ach[0] == '<' && strchr(ach, '>') ? strchr(ach, '>') + 1 : ach;
    // The lengths are those of the event names, so text behind a name doesn't matter:
    // "<3>CTRL-EVENT-CONNECTED - ..." loses "<3>" and then matches on 20 characters.
    if (!strncmp(szEvent, "CTRL-EVENT-SCAN-RESULTS", 23) || !strncmp(szEvent, "CTRL-EVENT-SCAN-FAILED", 22))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns wlan (acm scan complete)...%u", 7u);
    }
    else if (!strncmp(szEvent, "CTRL-EVENT-CONNECTED", 20) || !strncmp(szEvent, "CTRL-EVENT-DISCONNECTED", 23))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns wlan (acm something has changed)...");
        m_posdnswake->Cancel(OSDNS_CANCEL_UPDATE);
    }
    else if (!strncmp(szEvent, "CTRL-EVENT-TERMINATING", 22))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...%d", 14);
        m_posdnswake->Cancel(OSDNS_CANCEL_UPDATE);
    }
    else
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring it)...%d", 0);
    }
}

// Runs until stopped or until poll fails. The flag map is local to this thread and needs no lock.
void COsDnsNetlink::Run(COsThread *a_posthread)
{
    std::map<int, unsigned> mapFlags;
    alignas(nlmsghdr) uint8_t abBuffer[16384];
    // The order counts: index 0 is the stop event, 1 the netlink socket, and the supplicant
    // sockets follow from 2.
    std::vector<pollfd> vecpollfd = {{m_iStop, POLLIN, 0}, {m_iSocket, POLLIN, 0}};
    for (const int iSocket : m_vecWlan)
    {
        vecpollfd.push_back({iSocket, POLLIN, 0});
    }
    for (;;)
    {
        if (poll(vecpollfd.data(), vecpollfd.size(), -1) < 0 && errno != EINTR)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> mdns netlink poll failed...%d", errno);
            return;
        }
        // Tested before any socket is read, so a stop goes ahead of waiting messages.
        if ((vecpollfd[0].revents & POLLIN) || a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            return;
        }
        for (size_t sizet = 2; sizet < vecpollfd.size(); sizet++)
        {
            if (vecpollfd[sizet].revents & POLLIN)
            {
                HandleWlan(vecpollfd[sizet].fd);
            }
        }
        if (!(vecpollfd[1].revents & POLLIN))
        {
            continue;
        }
        // One read can bring several messages, walked below. MSG_DONTWAIT keeps the thread from
        // blocking here, where the stop event could not reach it.
        const ssize_t sizetLength = recv(m_iSocket, abBuffer, sizeof(abBuffer), MSG_DONTWAIT);
        if (sizetLength < 0)
        {
            if (errno == ENOBUFS)
            {
                // Notifications were lost: rebuild to be sure.
                m_posdnswake->Cancel(OSDNS_CANCEL_UPDATE);
            }
            continue;
        }
        // A signed copy, because NLMSG_NEXT subtracts each message's aligned length from it and
        // NLMSG_OK tests what is left.
        int iLength = (int)sizetLength;
        for (const nlmsghdr *p = (const nlmsghdr *)abBuffer; NLMSG_OK(p, iLength); p = NLMSG_NEXT(p, iLength))
        {
            // Skipped instead of ending the walk, since further messages may stand behind it in
            // the buffer.
            if (p->nlmsg_type == NLMSG_DONE || p->nlmsg_type == NLMSG_ERROR)
            {
                continue;
            }
            // False means the pause in Settle was cut short; the rest of the buffer is dropped.
            if (!Handle(p, &mapFlags))
            {
                return;
            }
        }
    }
}
