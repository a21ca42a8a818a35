// The socket layer's process-wide set-up and its network utilities.
//
// There is no socket library to start here: the start keeps its answer and the
// stop releases what the layer holds for the process. The text conversions are
// the C library's, which know both families.
#include "os_cossocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"

namespace
{

bool s_blStarted = false;
typedef const char *(*OsInetNtopFunction)(int, const void *, char *, socklen_t);
typedef int (*OsInetPtonFunction)(int, const char *, void *);
// Bound when the program loads: the socket layer is used from any thread,
// and a binding made by the first caller raced with the others.
OsInetNtopFunction s_pfnInetNtop = inet_ntop;
OsInetPtonFunction s_pfnInetPton = inet_pton;
// Shared by every ping in the process and advanced atomically, so pings on different threads take
// different numbers. Only the low 16 bits go into a packet, so the numbers repeat after 65536
// requests.
uint32_t s_u32IcmpSequence = 0;

// The family numbers the callers use, as the system's.
int OsSocketFamily(int a_iFamily)
{
    // Callers pass 2 for IPv4 and 23 for IPv6 whatever the system's own constants are. Any other
    // number gives -1, which both text conversions refuse before they call the C library.
    return (a_iFamily == 2) ? AF_INET : (a_iFamily == 23) ? AF_INET6 : -1;
}

// The Internet checksum: 16-bit words are summed low byte first, an odd last byte counts as a low
// byte, and the folded sum is inverted. Bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204, so the
// result is 0xFDFB.
uint16_t OsSocketChecksum(const uint8_t *a_pu8, size_t a_sizet)
{
    uint32_t u32Sum = 0;
    for (size_t i = 0; i + 1 < a_sizet; i += 2)
    {
        u32Sum += (uint32_t)a_pu8[i] | ((uint32_t)a_pu8[i + 1] << 8);
    }
    if (a_sizet & 1)
    {
        u32Sum += a_pu8[a_sizet - 1];
    }
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and the
    // second pass makes it 1.
    while (u32Sum >> 16)
    {
        u32Sum = (u32Sum & 0xFFFF) + (u32Sum >> 16);
    }
    return (uint16_t)~u32Sum;
}

// Counts on the monotonic clock, so a change of the wall clock cannot stretch or cut a wait. The
// value only makes sense as a difference from another call.
int64_t OsSocketNetNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void OsSslReleaseStatic();

bool OsSocketInitializeStatic()
{
    s_blStarted = true;
    return true;
}

void OsSocketTerminateStatic()
{
    s_blStarted = false;
    OsSslReleaseStatic();
}

void OsSocketBindInetFunctions()
{
    if (s_pfnInetNtop && s_pfnInetPton)
    {
        return;
    }
    s_pfnInetNtop = inet_ntop;
    s_pfnInetPton = inet_pton;
}

// Returns the caller's buffer, or null for an unknown family, a null pointer or a buffer too small
// for the text. IPv4 text needs up to 16 bytes with its terminator, IPv6 text up to 46.
const char *OsSocketInetNtop(int a_iFamily, const void *a_pvAddress, char *a_szBuffer, uint64_t a_u64Size)
{
    OsSocketBindInetFunctions();
    const int iFamily = OsSocketFamily(a_iFamily);
    if ((iFamily < 0) || !a_pvAddress || !a_szBuffer)
    {
        return nullptr;
    }
    return s_pfnInetNtop(iFamily, a_pvAddress, a_szBuffer, (socklen_t)a_u64Size);
}

// Folds inet_pton's three answers into two: 1 for a converted address, 0 for malformed text, an
// unknown family or a null argument.
int OsSocketInetPton(int a_iFamily, const char *a_szText, void *a_pvAddress)
{
    OsSocketBindInetFunctions();
    const int iFamily = OsSocketFamily(a_iFamily);
    if ((iFamily < 0) || !a_szText || !a_pvAddress)
    {
        return 0;
    }
    return (s_pfnInetPton(iFamily, a_szText, a_pvAddress) == 1) ? 1 : 0;
}

// Reverse lookup for dotted IPv4 text only. The order of the tests matters: the pointers are
// checked first, then the conversion fills sin_addr, and only then does getnameinfo read it.
// NI_NAMEREQD turns an address without a name into a failure instead of handing back its digits as
// the host.
EOSSTS OsSocketGetNameInfo(const char *a_szAddress, char *a_szHost, uint64_t a_u64HostSize)
{
    OsSocketInitializeStatic();
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(443);
    char szService[32];
    if (!a_szAddress || !a_szHost || !a_u64HostSize || (OsSocketInetPton(2, a_szAddress, &sockaddrin.sin_addr) != 1) ||
        (getnameinfo((struct sockaddr *)&sockaddrin, sizeof(sockaddrin), a_szHost, (socklen_t)a_u64HostSize, szService, sizeof(szService), NI_NAMEREQD) != 0))
    {
        OSLOG(1, "getnameinfo failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsSocketGetAddrInfo(const char *a_szName, char *a_szAddress, uint64_t a_u64AddressSize)
{
    if (!a_szName || !*a_szName || !a_szAddress || !a_u64AddressSize)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    // Cleared before the lookup, so a failed lookup leaves an empty string and not the caller's
    // old content.
    memset(a_szAddress, 0, a_u64AddressSize);
    OsSocketInitializeStatic();
    struct addrinfo addrinfoHints = {};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first entry of the list is used.
    addrinfoHints.ai_family = AF_INET;
    struct addrinfo *paddrinfo = nullptr;
    const int iError = getaddrinfo(a_szName, "80", &addrinfoHints, &paddrinfo);
    if ((iError != 0) || !paddrinfo)
    {
        OSLOG(1, "GetAddrInfoW failed...%d", iError);
        if (paddrinfo)
        {
            freeaddrinfo(paddrinfo);
        }
        return OS_STS_FAILURE;
    }
    if (paddrinfo->ai_family == AF_INET)
    {
        OsSocketInetNtop(2, &((struct sockaddr_in *)paddrinfo->ai_addr)->sin_addr, a_szAddress, a_u64AddressSize);
    }
    freeaddrinfo(paddrinfo);
    return OS_STS_SUCCESS;
}

// Setting 1 selects TCP and 6 to 8 select the message queue. Everything else, including a missing
// configuration or value, falls back to shared memory.
EOSSOCKETTYPE OsSocketGetGuiSocketType()
{
    if (!g_poscfg)
    {
        return EOSSOCKETTYPE_SHAREDMEMORY;
    }
    const char *sz = g_poscfg->Get(1, 82);
    const int32_t i32 = sz ? OsCfgStrToLong(sz) : 0;
    if (i32 == 1)
    {
        return EOSSOCKETTYPE_TCP;
    }
    if ((i32 >= 6) && (i32 <= 8))
    {
        return EOSSOCKETTYPE_MESSAGEQUEUE;
    }
    return EOSSOCKETTYPE_SHAREDMEMORY;
}

EOSSTS OsSocketPing(const char *a_szHost, int32_t a_i32Requests, int32_t a_i32TimeoutMs)
{
    if (!OsSocketInitializeStatic())
    {
        OSLOG(64, "OsSocketInitializeStatic failed...");
        return OS_STS_FAILURE;
    }
    struct sockaddr_in sockaddrinTarget = {};
    struct addrinfo addrinfoHints = {};
    addrinfoHints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    addrinfoHints.ai_socktype = SOCK_STREAM;
    addrinfoHints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *paddrinfo = nullptr;
    if (a_szHost && (getaddrinfo(a_szHost, nullptr, &addrinfoHints, &paddrinfo) == 0))
    {
        for (struct addrinfo *p = paddrinfo; p; p = p->ai_next)
        {
            if (p->ai_family == AF_INET)
            {
                // Copied by value, because the list is freed before the address is used.
                sockaddrinTarget = *(struct sockaddr_in *)p->ai_addr;
                sockaddrinTarget.sin_port = 0;
                break;
            }
            if (p->ai_family == AF_INET6)
            {
                sockaddrinTarget.sin_family = AF_INET6;
                break;
            }
        }
        freeaddrinfo(paddrinfo);
    }
    // A raw socket needs privilege; without it the kernel's ICMP datagram
    // socket sends the same echo (and puts its own identifier in).
    bool blRaw = true;
    // Non-blocking, because a socket reported as readable can still have nothing to deliver.
    // recvfrom then returns at once and the loop below checks its deadline again.
    int iSocket = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (iSocket < 0)
    {
        blRaw = false;
        iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    }
    if (iSocket < 0)
    {
        OSLOG(1, "socket failed...%d", errno);
        return OS_STS_FAILURE;
    }
    int iTtl = 255;
    if (setsockopt(iSocket, IPPROTO_IP, IP_TTL, &iTtl, sizeof(iTtl)) != 0)
    {
        OSLOG(1, "setsockopt failed...");
        close(iSocket);
        return OS_STS_FAILURE;
    }
    // Process ids can exceed 16 bits, so only the low half is kept: 70000 becomes 4464.
    uint16_t u16Identifier = (uint16_t)(OsGetCurrentProcessId() & 0xFFFF);
    // Each request gets its own full timeout, so the call can last about requests times timeout.
    // The first matching reply ends it; a count of zero or less sends nothing and answers a
    // timeout.
    for (int32_t i32Request = 0; i32Request < a_i32Requests; i32Request++)
    {
        // ICMP echo layout: type at 0, code at 1, checksum at 2, identifier at 4, sequence at 6,
        // then a time stamp at 8 and filler from 12 to 31.
        uint8_t au8Request[32] = {};
        const uint16_t u16Sequence = (uint16_t)__atomic_fetch_add(&s_u32IcmpSequence, 1, __ATOMIC_RELAXED);
        au8Request[0] = 8;
        memcpy(au8Request + 4, &u16Identifier, 2);
        memcpy(au8Request + 6, &u16Sequence, 2);
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint32_t u32Stamp = (uint32_t)(ts.tv_sec * 1000000000ULL + ts.tv_nsec);
        memcpy(au8Request + 8, &u32Stamp, 4);
        for (int i = 0; i < 5; i++)
        {
            const uint8_t au8Beef[4] = {0xEF, 0xBE, 0xAD, 0xDE};
            memcpy(au8Request + 12 + 4 * i, au8Beef, 4);
        }
        // Must come after all other bytes are in place and while the checksum field is still zero,
        // since the sum covers that field too.
        const uint16_t u16Checksum = OsSocketChecksum(au8Request, sizeof(au8Request));
        memcpy(au8Request + 2, &u16Checksum, 2);
        if (sendto(iSocket, au8Request, sizeof(au8Request), 0, (struct sockaddr *)&sockaddrinTarget, sizeof(sockaddrinTarget)) <= 0)
        {
            OSLOG(1, "sendto failed...%d", errno);
            close(iSocket);
            return OS_STS_FAILURE;
        }
        if (!blRaw)
        {
            // The datagram socket's identifier is its local port.
            struct sockaddr_in sockaddrinLocal = {};
            socklen_t socklen = sizeof(sockaddrinLocal);
            // Asked after the send, because an unbound socket gets its port then. The port stays
            // in network order, as the reply's identifier bytes are compared unconverted.
            if (getsockname(iSocket, (struct sockaddr *)&sockaddrinLocal, &socklen) == 0)
            {
                u16Identifier = sockaddrinLocal.sin_port;
            }
        }
        const int64_t i64End = OsSocketNetNowMs() + a_i32TimeoutMs;
        for (;;)
        {
            const int64_t i64Left = i64End - OsSocketNetNowMs();
            // A timeout of zero or less sends the request without waiting for its reply.
            if ((a_i32TimeoutMs <= 0) || (i64Left < 0))
            {
                break;
            }
            struct pollfd pollfdSocket = {iSocket, POLLIN, 0};
            const struct timespec tsLeft = {(time_t)(i64Left / 1000), (long)(i64Left % 1000) * 1000000L};
            // A timeout and an interrupted wait both go back to the deadline check, which alone
            // ends the loop.
            if (ppoll(&pollfdSocket, 1, &tsLeft, nullptr) <= 0)
            {
                continue;
            }
            uint8_t au8Reply[1044];
            struct sockaddr_in sockaddrinFrom = {};
            socklen_t socklen = sizeof(sockaddrinFrom);
            const ssize_t ssize = recvfrom(iSocket, au8Reply, sizeof(au8Reply), 0, (struct sockaddr *)&sockaddrinFrom, &socklen);
            if (ssize <= 0)
            {
                continue;
            }
            size_t sizetOffset = 0;
            if (blRaw)
            {
                // A raw socket delivers the IP header too. Its low nibble holds the length in
                // 4-byte words: 0x45 gives 5 * 4 = 20 bytes to skip.
                sizetOffset = (size_t)(au8Reply[0] & 0x0F) * 4;
            }
            // Only the target's reply to this very request counts: a raw
            // socket sees every ICMP message that reaches the computer.
            if ((size_t)ssize < sizetOffset + 8 || (sockaddrinFrom.sin_addr.s_addr != sockaddrinTarget.sin_addr.s_addr) || (au8Reply[sizetOffset] != 0))
            {
                continue;
            }
            uint16_t u16ReplyId, u16ReplySequence;
            memcpy(&u16ReplyId, au8Reply + sizetOffset + 4, 2);
            memcpy(&u16ReplySequence, au8Reply + sizetOffset + 6, 2);
            // The sequence test drops a late reply to an earlier request of the same loop.
            if ((u16ReplyId == u16Identifier) && (u16ReplySequence == u16Sequence))
            {
                close(iSocket);
                return OS_STS_SUCCESS;
            }
        }
    }
    close(iSocket);
    OSLOG(1, "ping failed: <%s>", a_szHost ? a_szHost : "(null)");
    return OS_STS_TIMEOUT;
}

bool OsSocketIsInternalNetwork(uint8_t)
{
    // No maker's network is known to this build.
    return false;
}

// Builds offset, hex column and text column. With 16 bytes and a four-digit offset that is 6 + 48
// + 1 + 16 = 71 characters, well within the local buffer.
void OsSocketDumpHexLine(uint64_t a_u64Offset, const uint8_t *a_pu8Bytes, uint64_t a_u64Count, char *a_szLine, uint64_t a_u64LineSize)
{
    char szLine[100];
    int iPos = snprintf(szLine, sizeof(szLine), "%4.4x  ", (unsigned)a_u64Offset);
    for (uint64_t u = 0; u < 16; u++)
    {
        if (u < a_u64Count)
        {
            iPos += snprintf(szLine + iPos, sizeof(szLine) - iPos, "%2.2x%c", a_pu8Bytes[u], (u == 7) ? ':' : ' ');
        }
        else
        {
            // Pads a short last line so that its text column lines up with the others.
            iPos += snprintf(szLine + iPos, sizeof(szLine) - iPos, "   ");
        }
    }
    szLine[iPos++] = ' ';
    for (uint64_t u = 0; u < a_u64Count && u < 16; u++)
    {
        const uint8_t u8 = a_pu8Bytes[u];
        // A percent sign is masked as well, so the line holds no printf conversion.
        szLine[iPos++] = ((u8 < 0x20) || (u8 > 0x7E) || (u8 == '%')) ? '.' : (char)u8;
    }
    szLine[iPos] = 0;
    SStrCpy(a_szLine, a_u64LineSize, szLine);
}

void OsSocketDumpHex(uint64_t a_u64Count, const void *a_pvBytes, bool a_blAll)
{
    if ((OsLogGetState() != 0) || !a_pvBytes)
    {
        return;
    }
    // Without a_blAll at most the first 16 bytes are shown, which is one line.
    const uint64_t u64Count = a_blAll ? a_u64Count : (a_u64Count > 16 ? 16 : a_u64Count);
    for (uint64_t u = 0; u < u64Count; u += 16)
    {
        char szLine[100];
        // The last line takes the remainder: 20 bytes give lines of 16 and 4.
        OsSocketDumpHexLine(u, (const uint8_t *)a_pvBytes + u, (u64Count - u > 16) ? 16 : (u64Count - u), szLine, sizeof(szLine));
        OSLOG(4, "%s", szLine);
    }
}
