// The socket object and its TCP transport.
//
// Sockets are non-blocking; every wait is one ppoll over the socket, the
// cancel eventfd, the watched peer's pidfd, the stop event's pollable side and
// the pidfd of the caller thread's running child. The only timed retry is the
// send after a would-block (m_lWriteRetries times, m_lWriteRetryPause apart).
#include "os_cossocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocketimpl.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{

// Used by ConnectTcp when the caller passes -1, in milliseconds. Other negative values mean
// waiting without a limit there.
const int32_t OS_SOCKET_DEFAULTTIMEOUT = 20000;

// A configuration value of section 1 as a number, or the default without a store.
int32_t OsSocketCfgLong(uint32_t a_u32Tag, int32_t a_i32NoStore)
{
    if (!g_poscfg)
    {
        return a_i32NoStore;
    }
    const char *sz = g_poscfg->Get(1, a_u32Tag);
    // A tag for which the store returns null gives the default as well.
    return sz ? OsCfgStrToLong(sz) : a_i32NoStore;
}

// Sets the descriptor to -1 after closing. Disconnect may therefore run repeatedly without closing
// a number that the system has since given to something else.
void OsSocketCloseFd(int *a_piFd)
{
    if (*a_piFd >= 0)
    {
        close(*a_piFd);
        *a_piFd = -1;
    }
}

// Depends on the order of the enum: the three shared-memory kinds come first and the three
// message-queue kinds follow, with nothing unrelated between them.
bool OsSocketIsRing(int32_t a_eSocketType)
{
    return (a_eSocketType >= EOSSOCKETTYPE_SHAREDMEMORY_READ) && (a_eSocketType <= EOSSOCKETTYPE_MESSAGEQUEUE);
}

bool OsSocketIsSharedMemory(int32_t a_eSocketType)
{
    return (a_eSocketType >= EOSSOCKETTYPE_SHAREDMEMORY_READ) && (a_eSocketType <= EOSSOCKETTYPE_SHAREDMEMORY);
}

// The kind an address and port choose; 0 for a ring port without a usable file name.
int32_t OsSocketKindOf(const char *a_szAddress, const char *a_szPort)
{
    // Without an address the kind is TCP, and ConnectTcp then goes to 127.0.0.1.
    if (!a_szAddress)
    {
        return EOSSOCKETTYPE_TCP;
    }
    int32_t i32Base;
    if (strcmp(a_szAddress, "@SHAREDMEMORY") == 0)
    {
        i32Base = EOSSOCKETTYPE_SHAREDMEMORY_READ;
    }
    else if (strcmp(a_szAddress, "@MESSAGEQUEUE") == 0)
    {
        i32Base = EOSSOCKETTYPE_MESSAGEQUEUE_READ;
    }
    else
    {
        return EOSSOCKETTYPE_TCP;
    }
    if (!a_szPort)
    {
        return 0;
    }
    // A semicolon separates two ring names, which selects the kind that both reads and writes. The
    // kinds lie in the order read, write, both, so the offsets are 0, 1 and 2 from the base.
    if (strchr(a_szPort, ';'))
    {
        return i32Base + 2;
    }
    const char *szFile = a_szPort;
    // Finds the last part of the path, accepting both kinds of slash. For "/tmp/r1" szFile ends at
    // "r1"; a name without a slash is used whole.
    for (const char *sz = a_szPort; *sz; sz++)
    {
        if ((*sz == '\\') || (*sz == '/'))
        {
            szFile = sz + 1;
        }
    }
    // The letter does not name this side's role: a file starting with 'r' makes this side the
    // writer, and one starting with 'w' makes it the reader.
    if (*szFile == 'r')
    {
        return i32Base + 1;
    }
    if (*szFile == 'w')
    {
        return i32Base;
    }
    return 0;
}

} // namespace

// Returns from the calling method when the constructor could not get its implementation object. In
// methods without a return value the argument is left empty, which gives a plain return.
#define OS_SOCKET_CHECKIMPL(result)                              \
    if (!m_possocketimpl)                                        \
    {                                                            \
        OSLOG(1, "m_possocketimpl is null...");                  \
        return result;                                           \
    }

// The level of a message that is an error only when the caller wants errors logged.
#define OS_SOCKET_ERRLEVEL(logerrors) ((logerrors) ? 1u : 4u)

// A failed allocation is logged and leaves the object usable in form: its methods then return
// their failure value through OS_SOCKET_CHECKIMPL.
COsSocket::COsSocket()
{
    m_possocketimpl = OsMemNew(COsSocketImpl);
    if (!m_possocketimpl)
    {
        OSLOG(64, "OsMemNew failed...");
    }
}

COsSocket::~COsSocket()
{
    if (m_possocketimpl)
    {
        OsMemDelete(m_possocketimpl);
    }
}

EOSSTS COsSocket::Connect(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, uint8_t a_u8Flag, int32_t a_i32TimeoutMs,
                          uint8_t a_u8LogErrors, uint8_t a_u8NoDelay, EOSSOCKETTLS a_eossockettls)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->Connect(a_szAddress, a_szPort, a_szName, a_u64PeerProcessId, a_u8Flag, a_i32TimeoutMs, a_u8LogErrors, a_u8NoDelay, a_eossockettls);
}

EOSSTS COsSocket::SocketCreate(const char *a_szAddress, const char *a_szPort, EOSSOCKETTYPE a_eossockettype, const char *a_szName)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->SocketCreate(a_szAddress, a_szPort, a_eossockettype, a_szName);
}

EOSSTS COsSocket::Listen(int32_t a_i32Backlog)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->Listen(a_i32Backlog);
}

EOSSTS COsSocket::Accept(int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->Accept(a_i32TimeoutMs, a_posthread, a_possyncStop);
}

EOSSTS COsSocket::Read(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread,
                       COsSync *a_possyncStop, uint8_t a_u8Log)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    // The last argument keeps the read on the TLS client when there is one. A raw read would take
    // the encrypted bytes directly from the socket.
    return m_possocketimpl->Read(a_pvBuffer, a_u64Size, a_pu64Count, a_i32TimeoutMs, a_i32Tag, a_posthread, a_possyncStop, a_u8Log, false);
}

EOSSTS COsSocket::ReadString(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->ReadString(a_szBuffer, a_u64Size, a_pu64Count, a_i32TimeoutMs, a_i32Tag);
}

EOSSTS COsSocket::Write(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Number, uint8_t a_u8Log)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->Write(a_pvData, a_u64Length, a_pu64Count, a_i32TimeoutMs, a_i32Number, a_u8Log, false);
}

// Sends the text without its terminating zero. The count can be smaller than the length of the
// text, so a caller that needs all of it must check and send the rest.
EOSSTS COsSocket::WriteString(const char *a_szText, uint64_t *a_pu64Count, uint8_t a_u8Log)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    if (!a_szText)
    {
        return OS_STS_BADARG;
    }
    return m_possocketimpl->Write(a_szText, strlen(a_szText), a_pu64Count, 0, 0, a_u8Log, false);
}

void COsSocket::Cancel()
{
    OS_SOCKET_CHECKIMPL();
    m_possocketimpl->Cancel();
}

void COsSocket::Disconnect(uint8_t a_u8Graceful)
{
    OS_SOCKET_CHECKIMPL();
    m_possocketimpl->Disconnect(a_u8Graceful);
}

EOSSTS COsSocket::GetAddressAndPort(char *a_szAddress, uint64_t a_u64AddressSize, char *a_szPort, uint64_t a_u64PortSize)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->GetAddressAndPort(a_szAddress, a_u64AddressSize, a_szPort, a_u64PortSize);
}

EOSSTS COsSocket::GetBufferSizes(uint64_t *a_pu64Send, uint64_t *a_pu64Receive)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->GetBufferSizes(a_pu64Send, a_pu64Receive);
}

EOSSTS COsSocket::SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->SetBufferSizes(a_i32Send, a_i32Receive);
}

// Returns 1 both for a missing state and for a real setting of 1.
int32_t COsSocket::GetWriteRetries()
{
    OS_SOCKET_CHECKIMPL(1);
    return m_possocketimpl->m_pstate ? m_possocketimpl->m_pstate->m_lWriteRetries : 1;
}

// The new value applies from the next failed send, since Write reads it in its retry loop.
int32_t COsSocket::SetWriteRetries(int32_t a_i32Value)
{
    OS_SOCKET_CHECKIMPL(1);
    if (!m_possocketimpl->m_pstate)
    {
        return 1;
    }
    m_possocketimpl->m_pstate->m_lWriteRetries = a_i32Value;
    return a_i32Value;
}

int32_t COsSocket::GetWriteRetryPause()
{
    OS_SOCKET_CHECKIMPL(1);
    return m_possocketimpl->m_pstate ? m_possocketimpl->m_pstate->m_lWriteRetryPause : 1;
}

int32_t COsSocket::SetWriteRetryPause(int32_t a_i32Value)
{
    OS_SOCKET_CHECKIMPL(1);
    if (!m_possocketimpl->m_pstate)
    {
        return 1;
    }
    m_possocketimpl->m_pstate->m_lWriteRetryPause = a_i32Value;
    return a_i32Value;
}

// Gives 0 for a plain connection, and also before the handshake has finished, because ConnectTls
// stores the client at its end.
uint32_t COsSocket::GetTlsVersion()
{
    OS_SOCKET_CHECKIMPL(0);
    if (!m_possocketimpl->m_pstate || !m_possocketimpl->m_pstate->m_psslclient)
    {
        return 0;
    }
    return m_possocketimpl->m_pstate->m_psslclient->TlsVersion();
}

// The two unnamed pointer parameters are accepted and ignored.
EOSSTS COsSocket::HttpRequest(const char *a_szUrl, const char *a_szMethod, const void *a_pvBody, uint64_t a_u64BodyLength, uint8_t **a_ppu8Response,
                              uint64_t *a_pu64ResponseSize, uint32_t a_u32WaitMs, void *, void *, int32_t *a_pi32HttpStatus)
{
    OS_SOCKET_CHECKIMPL(OS_STS_FAILURE);
    return m_possocketimpl->HttpRequest(a_szUrl, a_szMethod, a_pvBody, a_u64BodyLength, a_ppu8Response, a_pu64ResponseSize, a_u32WaitMs, a_pi32HttpStatus);
}

// The returned pointer is null in all cases and says nothing about success.
void *COsSocket::HttpCancel(uint8_t a_u8Cancel)
{
    OS_SOCKET_CHECKIMPL(nullptr);
    m_possocketimpl->HttpCancel(a_u8Cancel);
    return nullptr;
}

COsSocketImpl::COsSocketImpl()
{
    // The state is taken with calloc and given back with free, so no constructor or destructor
    // runs for it. Members added to it must be plain data for which zero bytes are a usable start.
    m_pstate = (OsSocketState *)calloc(1, sizeof(OsSocketState));
    if (!m_pstate)
    {
        OSLOG(64, "Nope nope nope...");
        return;
    }
    // Write uses this count and the pause below for a send that would block. Both can be changed
    // through the setters of COsSocket.
    m_pstate->m_lWriteRetries = 8;
    m_pstate->m_lRetries = 500;
    m_pstate->m_lWriteRetryPause = 100;
    m_pstate->m_lRetryPause = 10;
    m_pstate->m_lRingSize = 0x20000;
    // Descriptors must start at -1, because the zero left by calloc is a valid descriptor number
    // and Disconnect would close it.
    m_pstate->m_iEventCancel = -1;
    m_pstate->m_lockCancel = 0;
    m_pstate->m_iPeerProcess = -1;
    m_pstate->m_sockListen = -1;
    m_pstate->m_sockConnected = -1;
}

// The order matters: the closing flag is raised first, a running request is told to stop, then the
// connection is taken down, and the state is freed last because Disconnect still works on it.
COsSocketImpl::~COsSocketImpl()
{
    if (!m_pstate)
    {
        return;
    }
    OSLOG(4, "mem>>> addr:%p delete-object", (void *)this);
    __atomic_store_n(&m_pstate->m_bClosing, 1, __ATOMIC_RELEASE);
    // A request still running on another thread ends its waits at once.
    if (__atomic_load_n(&m_pstate->m_oshttpstate.blRunning, __ATOMIC_ACQUIRE))
    {
        HttpCancel(m_pstate->m_bHttpCancel);
    }
    Disconnect(0);
    free(m_pstate);
    m_pstate = nullptr;
}

void COsSocketImpl::LogAddressLine()
{
    OSLOG(1, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", (int)m_pstate->m_sockaddr.sin_family, (unsigned)m_pstate->m_sockaddr.sin_port,
          (unsigned)m_pstate->m_sockaddr.sin_addr.s_addr);
}

// Chooses the transport from the address and port alone. Two checks lead to failure before a
// transport starts: a ring port without a usable name, and the message-queue kinds. Both also end
// a connection this object still had.
EOSSTS COsSocketImpl::Connect(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, uint8_t a_u8Flag,
                              int32_t a_i32TimeoutMs, uint8_t a_u8LogErrors, uint8_t a_u8NoDelay, EOSSOCKETTLS a_eossockettls)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    OSLOG(4, "sock>>> <%s> <%s> <%s> %llu %d %d %d", a_szName ? a_szName : "(null)", a_szAddress ? a_szAddress : "(null)", a_szPort ? a_szPort : "(null)",
          (unsigned long long)a_u64PeerProcessId, (int)a_u8Flag, (int)a_i32TimeoutMs, (int)a_eossockettls);
    m_pstate->m_bConnectFlag = a_u8Flag;
    // Examples: "@SHAREDMEMORY" with a port containing ';' gives the two-ring kind, and an
    // ordinary host name gives TCP.
    const int32_t i32Kind = OsSocketKindOf(a_szAddress, a_szPort);
    if (i32Kind == 0)
    {
        OSLOG(1, "bad port...<%s>", a_szPort ? a_szPort : "(null)");
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // Cancel may read the kind from another thread.
    __atomic_store_n(&m_pstate->m_eSocketType, i32Kind, __ATOMIC_RELEASE);
    if ((i32Kind >= EOSSOCKETTYPE_SHAREDMEMORY_READ) && (i32Kind <= EOSSOCKETTYPE_SHAREDMEMORY))
    {
        // The last argument tells ConnectRings to attach to existing rings; SocketCreate passes
        // true in the same place.
        return ConnectRings(a_szAddress, a_szPort, a_szName, a_u64PeerProcessId, i32Kind, false);
    }
    if (i32Kind != EOSSOCKETTYPE_TCP)
    {
        OSLOG(1, "Unsupported...%d", (int)i32Kind);
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    return ConnectTcp(a_szAddress, a_szPort, a_u64PeerProcessId, a_i32TimeoutMs, a_u8LogErrors, a_u8NoDelay, a_eossockettls);
}

namespace
{

int64_t OsSocketNowMs()
{
    // The monotonic clock does not jump when the system time is set, so the time left is computed
    // correctly across such a change.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// What is left of a time-out that began at a_i64Start; -1 (none) stays.
int32_t OsSocketTimeLeft(int64_t a_i64Start, int32_t a_i32TimeoutMs)
{
    if (a_i32TimeoutMs < 0)
    {
        return -1;
    }
    // With a start at 1000, a time-out of 20000 and a clock of 6500, 14500 ms are left. Once the
    // time is used up the result stays at 0, which makes the next wait a single look and not an
    // endless one.
    const int64_t i64Left = a_i64Start + a_i32TimeoutMs - OsSocketNowMs();
    return (i64Left <= 0) ? 0 : (int32_t)i64Left;
}

} // namespace

// Resolves the address, opens a non-blocking socket, waits for the connection and then, if asked,
// does the TLS handshake. Failures after the state has been filled go through Disconnect, so the
// caller gets either a working connection or an object with its descriptors closed.
EOSSTS COsSocketImpl::ConnectTcp(const char *a_szAddress, const char *a_szPort, uint64_t a_u64PeerProcessId, int32_t a_i32TimeoutMs, uint8_t a_u8LogErrors,
                                 uint8_t a_u8NoDelay, EOSSOCKETTLS a_eossockettls)
{
    // The caller's time-out holds for the connect and the TLS handshake together.
    const int64_t i64Start = OsSocketNowMs();
    // A fresh connect starts from nothing: a socket left from an earlier
    // connection would otherwise leak.
    Disconnect(0);
    char szAddress[64];
    SStrCpy(szAddress, sizeof(szAddress), a_szAddress ? a_szAddress : "127.0.0.1");
    SStrCpy(m_pstate->m_szAddress, sizeof(m_pstate->m_szAddress), szAddress);
    // Keeps the name as the caller gave it. m_szAddress may be replaced by a resolved address
    // below, while ConnectTls needs the name itself for the handshake.
    SStrCpy(m_pstate->m_szHostName, sizeof(m_pstate->m_szHostName), a_szAddress ? a_szAddress : "localhost");
    if (!OsSocketInitializeStatic())
    {
        OSLOG(1, "sock>>> connect: OsSocketInitializeStatic failed...");
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    struct in_addr inaddr = {};
    char szBack[64] = {};
    if ((OsSocketInetPton(2, szAddress, &inaddr) != 1) || !OsSocketInetNtop(2, &inaddr, szBack, sizeof(szBack)) || (strcmp(szBack, m_pstate->m_szAddress) != 0))
    {
        struct addrinfo addrinfoHints = {};
        addrinfoHints.ai_family = AF_INET;
        addrinfoHints.ai_socktype = SOCK_STREAM;
        struct addrinfo *paddrinfo = nullptr;
        // The hints ask for IPv4, and the first answer is used without trying others. If the
        // lookup fails, szAddress still holds the name, and the connect ends at the blIsAddress
        // test below.
        if ((getaddrinfo(m_pstate->m_szAddress, a_szPort, &addrinfoHints, &paddrinfo) == 0) && paddrinfo)
        {
            if (paddrinfo->ai_family == AF_INET)
            {
                inet_ntop(AF_INET, &((struct sockaddr_in *)paddrinfo->ai_addr)->sin_addr, szBack, sizeof(szBack));
                SStrCpy(m_pstate->m_szAddress, sizeof(m_pstate->m_szAddress), szBack);
                SStrCpy(szAddress, sizeof(szAddress), szBack);
            }
            freeaddrinfo(paddrinfo);
        }
    }
    // Non-blocking, so that the connect can be waited for together with the cancel event and the
    // peer process.
    m_pstate->m_sockConnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (m_pstate->m_sockConnected < 0)
    {
        OSLOG(1, "sock>>> connect: socket failed...");
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // Without a configuration store the socket keeps the system's settings, even when the caller
    // asked for no delay. An option that cannot be set is logged and does not stop the connect.
    if (g_poscfg)
    {
        int iOn = 1;
        if ((OsSocketCfgLong(241, 1) != 0) && (setsockopt(m_pstate->m_sockConnected, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof(iOn)) != 0))
        {
            OSLOG(1, "sock>>> connect: setsockopt(SO_KEEPALIVE) failed...");
        }
        const int32_t i32NoDelay = OsSocketCfgLong(242, 1);
        // The setting decides together with the caller: 0 leaves the option off, 1 turns it on if
        // a_u8NoDelay is set, and 2 or more turns it on regardless.
        if (((i32NoDelay > 1) || (a_u8NoDelay && (i32NoDelay != 0))) && (setsockopt(m_pstate->m_sockConnected, IPPROTO_TCP, TCP_NODELAY, &iOn, sizeof(iOn)) != 0))
        {
            OSLOG(1, "sock>>> connect: setsockopt(TCP_NODELAY) failed...");
        }
    }
    m_pstate->m_usPort = (uint16_t)strtoul(a_szPort ? a_szPort : "0", nullptr, 10);
    memset(&m_pstate->m_sockaddr, 0, sizeof(m_pstate->m_sockaddr));
    m_pstate->m_sockaddr.sin_family = AF_INET;
    m_pstate->m_sockaddr.sin_port = htons(m_pstate->m_usPort);
    // Fails when szAddress is still a name, which means the lookup gave nothing usable.
    const bool blIsAddress = inet_pton(AF_INET, szAddress, &m_pstate->m_sockaddr.sin_addr) == 1;
    OSLOG(4, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", (int)m_pstate->m_sockaddr.sin_family, (unsigned)m_pstate->m_sockaddr.sin_port,
          (unsigned)m_pstate->m_sockaddr.sin_addr.s_addr);
    const int iCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (iCancel < 0)
    {
        OSLOG(1, "sock>>> create: WSACreateEvent failed...");
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // Published atomically because Cancel may load it from another thread. From here on a Cancel
    // can end the wait below.
    __atomic_store_n(&m_pstate->m_iEventCancel, iCancel, __ATOMIC_RELEASE);
    if (a_u64PeerProcessId)
    {
        // A pidfd becomes readable when the process exits, so it fits into the same poll as the
        // socket. It keeps referring to this process even if the number is used again later.
        m_pstate->m_iPeerProcess = (int)syscall(SYS_pidfd_open, (pid_t)a_u64PeerProcessId, 0);
        if (m_pstate->m_iPeerProcess < 0)
        {
            m_pstate->m_iPeerProcess = -1;
            OSLOG(1, "sock>>> create: OpenProcess failed...");
            Disconnect(0);
            return OS_STS_FAILURE;
        }
    }
    if (!blIsAddress)
    {
        OSLOG(OS_SOCKET_ERRLEVEL(a_u8LogErrors), "sock>>> connect: WSAConnect failed...");
        LogAddressLine();
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. If it succeeds at once, the poll
    // below returns at once too.
    if ((connect(m_pstate->m_sockConnected, (struct sockaddr *)&m_pstate->m_sockaddr, sizeof(m_pstate->m_sockaddr)) != 0) && (errno != EINPROGRESS))
    {
        OSLOG(OS_SOCKET_ERRLEVEL(a_u8LogErrors), "sock>>> WSAConnect failed...%d", errno);
        LogAddressLine();
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // A value of 0 stays 0 and gives the connection a single look, with no waiting.
    const int32_t i32Timeout = (a_i32TimeoutMs == -1) ? OS_SOCKET_DEFAULTTIMEOUT : a_i32TimeoutMs;
    // The peer entry is left out of the count when no process is watched. Its revents then stays
    // 0, so the test for it below can stand without a condition.
    struct pollfd apollfd[3] = {{m_pstate->m_sockConnected, POLLOUT, 0}, {iCancel, POLLIN, 0}, {m_pstate->m_iPeerProcess, POLLIN, 0}};
    // Milliseconds are split into seconds and nanoseconds: 1500 becomes 1 and 500000000.
    struct timespec ts = {i32Timeout / 1000, (long)(i32Timeout % 1000) * 1000000L};
    int iReady;
    do
    {
        iReady = ppoll(apollfd, (m_pstate->m_iPeerProcess >= 0) ? 3 : 2, (i32Timeout < 0) ? nullptr : &ts, nullptr);
    } while ((iReady < 0) && (errno == EINTR));
    if (iReady < 0)
    {
        OSLOG(1, "sock>>> WSAConnect failed...%d", errno);
        LogAddressLine();
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    if (iReady == 0)
    {
        OSLOG(OS_SOCKET_ERRLEVEL(a_u8LogErrors), "sock>>> WSAConnect timed out (device not found)...");
        LogAddressLine();
        Disconnect(0);
        return OS_STS_TIMEOUT;
    }
    // Cancel is looked at before the peer and the socket, so it wins when several are ready
    // together.
    if (apollfd[1].revents)
    {
        OSLOG(1, "sock>>> WSAConnect canceled...");
        LogAddressLine();
        Disconnect(0);
        return OS_STS_CANCEL;
    }
    if (apollfd[2].revents)
    {
        OSLOG(1, "sock>>> WSAConnect process exited...");
        LogAddressLine();
        Disconnect(0);
        return OS_STS_ENDED;
    }
    // A socket becomes writable when the connect has failed, too. SO_ERROR holds the real outcome,
    // and without this test a refused connection would be taken for a good one.
    int iError = 0;
    socklen_t socklen = sizeof(iError);
    if ((getsockopt(m_pstate->m_sockConnected, SOL_SOCKET, SO_ERROR, &iError, &socklen) != 0) || (iError != 0))
    {
        OSLOG(1, "sock>>> WSAConnect failed...%d", iError ? iError : errno);
        LogAddressLine();
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    OSLOG(4, "sock>>> WSAConnect succeeded...");
    eventfd_t eventfdt;
    // Empties the event, so a Cancel that arrived after the poll does not end the first Select on
    // the new connection. The event is non-blocking, so this returns at once when nothing is
    // pending.
    eventfd_read(iCancel, &eventfdt);
    // Values beyond EOSSOCKETTLS_TRY2 are treated like EOSSOCKETTLS_NONE and give a plain
    // connection.
    if ((a_eossockettls == EOSSOCKETTLS_NONE) || (a_eossockettls > EOSSOCKETTLS_TRY2))
    {
        return OS_STS_SUCCESS;
    }
    OSLOG(4, "sock>>> calling ConnectTls()...%d", (int)a_eossockettls);
    bool blPlainPeer = false;
    // The handshake gets what the connect has left over: after 3000 of 20000 ms it may take 17000.
    const int32_t i32Tls = ConnectTls(&blPlainPeer, OsSocketTimeLeft(i64Start, i32Timeout));
    if (i32Tls == 0)
    {
        return OS_STS_SUCCESS;
    }
    // Plain TCP is tried only when both conditions hold: the caller did not require TLS, and the
    // peer gave no sign of speaking it.
    if ((a_eossockettls == EOSSOCKETTLS_REQUIRED) || !blPlainPeer)
    {
        // Falling back to plain TCP after a failed certificate check would hand
        // the traffic to whoever failed it.
        OSLOG(1, "sock>>> ConnectTls failed...%d", (int)i32Tls);
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    // The failed handshake has used up this connection, so it is closed before the pause and a new
    // one is made.
    Disconnect(0);
    const int32_t i32Delay = OsSocketCfgLong(271, 0);
    OSLOG(1, "sock>>> the peer speaks no TLS, connecting again without it after %d ms <%s>", (int)i32Delay, m_pstate->m_szHostName);
    if (i32Delay > 0)
    {
        OsSleep(i32Delay, __FILE__, __LINE__);
    }
    // Calls itself once at most, since EOSSOCKETTLS_NONE returns before the handshake. The pause
    // counts against the caller's time-out too. The caller's own address is passed again, so the
    // name is looked up anew.
    return ConnectTcp(a_szAddress, a_szPort, a_u64PeerProcessId, OsSocketTimeLeft(i64Start, i32Timeout), a_u8LogErrors, a_u8NoDelay, EOSSOCKETTLS_NONE);
}

// Returns 0 on success and otherwise the error code. The client is owned here until the handshake
// has succeeded; from then on m_psslclient holds it and Disconnect deletes it.
int32_t COsSocketImpl::ConnectTls(bool *a_pblPlainPeer, int32_t a_i32TimeoutMs)
{
    *a_pblPlainPeer = false;
    CSSLClient *psslclient = OsMemNew(CSSLClient, this);
    if (!psslclient)
    {
        // The plain-peer flag is still false here, so running out of memory does not lead to a
        // connection without TLS.
        return OS_E_FAIL;
    }
    const int32_t i32 = psslclient->Initialize(m_pstate->m_szHostName, a_i32TimeoutMs);
    if (i32 != 0)
    {
        // The client must be asked what the peer spoke before it is deleted below.
        OSLOG(1, "Initialize failed...%d", (int)i32);
        *a_pblPlainPeer = !psslclient->PeerSpokeTls();
        OsMemDelete(psslclient);
        return i32;
    }
    psslclient->SetClosed(false);
    // Stored last: from this point Read and Write send their data through the client.
    m_pstate->m_psslclient = psslclient;
    return 0;
}

// Prepares the accepting side. For TCP the usual order is SocketCreate, Listen, Accept; for shared
// memory ConnectRings creates the rings here.
EOSSTS COsSocketImpl::SocketCreate(const char *a_szAddress, const char *a_szPort, EOSSOCKETTYPE a_eossockettype, const char *a_szName)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (!a_szPort)
    {
        OSLOG(1, "a_szPort is null...");
        return OS_STS_FAILURE;
    }
    Disconnect(0);
    __atomic_store_n(&m_pstate->m_eSocketType, a_eossockettype, __ATOMIC_RELEASE);
    if (a_szName)
    {
        // An out-of-range kind is stored in slot 0 to keep the index inside the nine names.
        // ConnectRings gets the name as an argument as well.
        SStrCpy(m_pstate->m_aszName[a_eossockettype >= 0 && a_eossockettype < 9 ? a_eossockettype : 0], 512, a_szName);
    }
    if ((a_eossockettype >= EOSSOCKETTYPE_SHAREDMEMORY_READ) && (a_eossockettype <= EOSSOCKETTYPE_SHAREDMEMORY))
    {
        return ConnectRings(a_szAddress, a_szPort, a_szName, 0, a_eossockettype, true);
    }
    if (a_eossockettype != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)a_eossockettype);
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    char szAddress[64];
    SStrCpy(szAddress, sizeof(szAddress), a_szAddress ? a_szAddress : "127.0.0.1");
    SStrCpy(m_pstate->m_szAddress, sizeof(m_pstate->m_szAddress), szAddress);
    // The first failure is kept here and the later steps are skipped, so a single place does the
    // logging and the cleanup.
    const char *szFail = nullptr;
    if (!OsSocketInitializeStatic())
    {
        szFail = "sock>>> create: OsSocketInitializeStatic failed...";
    }
    else if ((m_pstate->m_sockListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP)) < 0)
    {
        m_pstate->m_sockListen = -1;
        szFail = "sock>>> create: socket failed...";
    }
    if (!szFail)
    {
        int iOn = 1;
        // Lets a restarted server bind its port while connections of the previous one are still in
        // TIME_WAIT.
        setsockopt(m_pstate->m_sockListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        m_pstate->m_usPort = (uint16_t)strtoul(a_szPort, nullptr, 10);
        memset(&m_pstate->m_sockaddr, 0, sizeof(m_pstate->m_sockaddr));
        m_pstate->m_sockaddr.sin_family = AF_INET;
        m_pstate->m_sockaddr.sin_port = htons(m_pstate->m_usPort);
        inet_pton(AF_INET, szAddress, &m_pstate->m_sockaddr.sin_addr);
        OSLOG(4, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", (int)m_pstate->m_sockaddr.sin_family, (unsigned)m_pstate->m_sockaddr.sin_port,
              (unsigned)m_pstate->m_sockaddr.sin_addr.s_addr);
        struct sockaddr_in sockaddrin = {};
        socklen_t socklen = sizeof(sockaddrin);
        // The socket is bound but does not take connections until Listen is called.
        if (bind(m_pstate->m_sockListen, (struct sockaddr *)&m_pstate->m_sockaddr, sizeof(m_pstate->m_sockaddr)) != 0)
        {
            szFail = "sock>>> create: bind failed...";
        }
        else if (getsockname(m_pstate->m_sockListen, (struct sockaddr *)&sockaddrin, &socklen) == 0)
        {
            // With port "0" the system picks a free port. Storing the one it chose lets
            // GetAddressAndPort tell the caller where to connect.
            m_pstate->m_usPort = ntohs(sockaddrin.sin_port);
        }
    }
    if (!szFail)
    {
        // The event made here also serves the connection that Accept produces, so Cancel works the
        // same before and after the accept.
        const int iCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (iCancel < 0)
        {
            szFail = "sock>>> create: WSACreateEvent failed...";
        }
        __atomic_store_n(&m_pstate->m_iEventCancel, iCancel, __ATOMIC_RELEASE);
    }
    if (szFail)
    {
        OSLOG(1, "%s", szFail);
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::Listen(int32_t a_i32Backlog)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    // Rings have no queue of waiting peers, so there is nothing to do and the call succeeds.
    if (OsSocketIsSharedMemory(m_pstate->m_eSocketType))
    {
        return OS_STS_SUCCESS;
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (m_pstate->m_sockListen < 0)
    {
        OSLOG(1, "sock>>> listen: must call SocketCreate() first...");
        return OS_STS_BADARG;
    }
    if (listen(m_pstate->m_sockListen, a_i32Backlog) != 0)
    {
        OSLOG(1, "sock>>> listen: listen failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Takes one peer per SocketCreate. On success the listening socket is gone, and a further peer
// needs a new SocketCreate and Listen.
EOSSTS COsSocketImpl::Accept(int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (OsSocketIsSharedMemory(m_pstate->m_eSocketType))
    {
        const int32_t i32Kind = m_pstate->m_eSocketType;
        // For the two-ring kind the peer is awaited on the reading ring.
        return RingAccept((i32Kind == EOSSOCKETTYPE_SHAREDMEMORY) ? EOSSOCKETTYPE_SHAREDMEMORY_READ : i32Kind, a_i32TimeoutMs, a_posthread);
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (m_pstate->m_sockListen < 0)
    {
        OSLOG(1, "sock>>> accept: must call SocketCreate() first...");
        return OS_STS_BADARG;
    }
    // With time-out 0 the accept waits for a peer without limit, as a blocking accept would.
    short sRevents = 0;
    // The 0 is turned into -1 here because Select itself would take 0 as a single look.
    const EOSSTS eossts = Select(POLLIN, &sRevents, (a_i32TimeoutMs == 0) ? -1 : a_i32TimeoutMs, a_posthread, a_possyncStop, true);
    if (eossts == OS_STS_TIMEOUT)
    {
        OSLOG(4, "Select timeout on %d...", (int)m_pstate->m_usPort);
        return OS_STS_TIMEOUT;
    }
    if (eossts == OS_STS_ENDED)
    {
        OSLOG(1, "Select failed when process exited on %d...", (int)m_pstate->m_usPort);
        return OS_STS_ENDED;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Select failed on %d...", (int)m_pstate->m_usPort);
        return eossts;
    }
    socklen_t socklen = sizeof(m_pstate->m_sockaddr);
    // From here on m_sockaddr holds the peer's address. m_szAddress and m_usPort still describe
    // the local side. The accepted socket must be given the non-blocking flag again, since it is
    // not inherited on Linux.
    m_pstate->m_sockConnected = accept4(m_pstate->m_sockListen, (struct sockaddr *)&m_pstate->m_sockaddr, &socklen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (m_pstate->m_sockConnected < 0)
    {
        m_pstate->m_sockConnected = -1;
        OSLOG(1, "sock>>> accept: accept failed...");
        return OS_STS_FAILURE;
    }
    int iOn = 1;
    if (g_poscfg && (OsSocketCfgLong(241, 1) != 0) && (setsockopt(m_pstate->m_sockConnected, SOL_SOCKET, SO_KEEPALIVE, &iOn, sizeof(iOn)) != 0))
    {
        OSLOG(1, "sock>>> accept: setsockopt(SO_KEEPALIVE) failed...");
    }
    // Closing the listening socket refuses further peers. Select prefers a connected socket
    // anyway, so the two would not be waited on together.
    shutdown(m_pstate->m_sockListen, SHUT_RDWR);
    OsSocketCloseFd(&m_pstate->m_sockListen);
    return OS_STS_SUCCESS;
}

// The one wait behind Accept, Read, ReadString and Write. If several things are ready at once, the
// order of answers is cancel, stop event, ended process and then the socket. A negative time-out
// waits without limit and 0 looks once.
EOSSTS COsSocketImpl::Select(short a_sEvents, short *a_psRevents, int32_t a_i32TimeoutMs, COsThread *a_posthread, COsSync *a_possyncStop, bool a_blLog)
{
    if (a_psRevents)
    {
        *a_psRevents = 0;
    }
    // Rings do their own waiting, so the caller is told to go on, with no events reported.
    if (OsSocketIsSharedMemory(m_pstate->m_eSocketType))
    {
        return OS_STS_SUCCESS;
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    // The same method serves accept and data: without a connection it waits on the listening
    // socket, where POLLIN means a peer has arrived.
    const int iSocket = (m_pstate->m_sockConnected >= 0) ? m_pstate->m_sockConnected : m_pstate->m_sockListen;
    if (iSocket < 0)
    {
        if (a_blLog)
        {
            OSLOG(1, "sock>>> select: must open a socket first...");
        }
        return OS_STS_BADARG;
    }
    const bool blConnected = iSocket == m_pstate->m_sockConnected;
    // Five places cover the socket, the cancel event, the peer process, the stop event and the
    // child process. A further source needs a larger array.
    struct pollfd apollfd[5];
    int iCount = 0;
    // POLLRDHUP reports that the peer has closed its sending side, which has a meaning only on a
    // connected socket.
    apollfd[iCount++] = {iSocket, (short)(a_sEvents | (blConnected ? POLLRDHUP : 0)), 0};
    const int iCancel = m_pstate->m_iEventCancel;
    // Stays at index 1 even when there is no event, because the test below uses that index
    // directly. poll ignores a descriptor of -1.
    apollfd[iCount++] = {iCancel, POLLIN, 0};
    int iPeer = -1, iStop = -1, iChild = -1;
    if (m_pstate->m_iPeerProcess >= 0)
    {
        iPeer = iCount;
        apollfd[iCount++] = {m_pstate->m_iPeerProcess, POLLIN, 0};
    }
    if (a_possyncStop)
    {
        // A stop event without a pollable descriptor is left out, so this wait does not notice it.
        const int iFd = a_possyncStop->GetPollFd();
        if (iFd >= 0)
        {
            iStop = iCount;
            apollfd[iCount++] = {iFd, POLLIN, 0};
        }
    }
    void *pvChild = a_posthread ? a_posthread->SpawnRunning() : nullptr;
    if (pvChild)
    {
        iChild = iCount;
        apollfd[iCount++] = {(int)(intptr_t)pvChild, POLLIN, 0};
    }
    struct timespec ts = {a_i32TimeoutMs / 1000, (long)(a_i32TimeoutMs % 1000) * 1000000L};
    int iReady;
    do
    {
        iReady = ppoll(apollfd, iCount, (a_i32TimeoutMs < 0) ? nullptr : &ts, nullptr);
    } while ((iReady < 0) && (errno == EINTR));
    if (iReady < 0)
    {
        if (a_blLog)
        {
            OSLOG(1, "sock>>> select: WSAWaitForMultipleEvents failed...%d", errno);
        }
        return OS_STS_FAILURE;
    }
    if (iReady == 0)
    {
        if (a_blLog)
        {
            // A write that finds no room goes on to its send and its retries.
            if (a_sEvents & POLLOUT)
            {
                OSLOG(4, "sock>>> select: select timeout on write (this is okay)...");
            }
            else
            {
                OSLOG(4, "sock>>> select: select timeout...");
            }
        }
        return OS_STS_TIMEOUT;
    }
    eventfd_t eventfdt;
    if (apollfd[1].revents)
    {
        if (a_blLog)
        {
            OSLOG(4, "sock>>> select: we've been cancelled...");
        }
        // Reading resets the event, so one Cancel ends one wait. Several calls to Cancel before
        // the read count as one.
        eventfd_read(iCancel, &eventfdt);
        return OS_STS_CANCEL;
    }
    // The stop event is not reset here, so later waits that watch it end as well until its owner
    // clears it.
    if ((iStop >= 0) && apollfd[iStop].revents)
    {
        OSLOG(1, "sock>>> select: thread wants to exit...");
        return OS_STS_ENDED;
    }
    if (((iPeer >= 0) && apollfd[iPeer].revents) || ((iChild >= 0) && apollfd[iChild].revents))
    {
        if (a_blLog)
        {
            OSLOG(1, "sock>>> select: remote process died...");
        }
        return OS_STS_ENDED;
    }
    short sRevents = apollfd[0].revents;
    if (blConnected && (sRevents & (POLLRDHUP | POLLHUP | POLLERR)))
    {
        // Bytes that came before the close are still read first.
        int iWaiting = 0;
        // If the peer sends 10 bytes and closes, the first wait finds 10 bytes waiting and
        // succeeds. After they are read the count is 0 and the wait reports offline. This applies
        // to waits for writing as well.
        if ((ioctl(iSocket, FIONREAD, &iWaiting) != 0) || (iWaiting == 0))
        {
            if (a_blLog)
            {
                OSLOG(4, "sock>>> select: the socket isn't there anymore...");
            }
            return OS_STS_OFFLINE;
        }
    }
    if (a_psRevents)
    {
        *a_psRevents = sRevents;
    }
    return OS_STS_SUCCESS;
}

// Returns after the first bytes that arrive, so the count can be smaller than the size. TLS and
// ring connections are passed on to their own readers before the TCP part.
EOSSTS COsSocketImpl::Read(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Tag, COsThread *a_posthread,
                           COsSync *a_possyncStop, uint8_t a_u8Log, bool a_blRaw)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64Count)
    {
        *a_pu64Count = 0;
    }
    // A raw call goes past the TLS client to the socket, which keeps a read made on the client's
    // behalf from ending up in the client again.
    if (!a_blRaw && m_pstate->m_psslclient)
    {
        return m_pstate->m_psslclient->RecvPartial(a_pvBuffer, a_u64Size, a_pu64Count, a_i32TimeoutMs, a_i32Tag, a_posthread, a_possyncStop, a_u8Log);
    }
    if ((m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY_READ) || (m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY))
    {
        return RingRead(a_pvBuffer, a_u64Size, a_pu64Count, a_i32TimeoutMs);
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (m_pstate->m_sockConnected < 0)
    {
        OSLOG(1, "sock>>> read: must open a socket first...");
        return OS_STS_BADARG;
    }
    if (!a_pvBuffer && a_u64Size)
    {
        return OS_STS_BADARG;
    }
    int32_t i32Wait = 0;
    for (;;)
    {
        // With time-out 0 the wait is skipped entirely. The cancel event, the stop event and the
        // watched processes are then not looked at in this call.
        if (a_i32TimeoutMs != 0)
        {
            if (OsLogGetState() == 0)
            {
                OSLOG(4, ">>> socket Select(read,%d,%d,%d)", (int)a_i32TimeoutMs, (int)a_i32Tag, (int)++i32Wait);
            }
            short sRevents = 0;
            const EOSSTS eossts = Select(POLLIN, &sRevents, a_i32TimeoutMs, a_posthread, a_possyncStop, true);
            if (eossts == OS_STS_TIMEOUT)
            {
                OSLOG(4, "Select timeout on %d...%d %d", (int)m_pstate->m_usPort, (int)a_i32Tag, (int)a_i32TimeoutMs);
                return OS_STS_TIMEOUT;
            }
            if (eossts == OS_STS_CANCEL)
            {
                OSLOG(4, "Cancel on %d...%d %d, turning it into a disconnect...", (int)m_pstate->m_usPort, (int)a_i32Tag, (int)a_i32TimeoutMs);
                // The caller sees a cancel as an ended connection, although the socket is still
                // open until Disconnect.
                return OS_STS_OFFLINE;
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(a_u8Log ? 4u : 1u, "Select failed on %d...%d", (int)m_pstate->m_usPort, (int)eossts);
                return eossts;
            }
            if (!(sRevents & (POLLIN | POLLERR | POLLHUP | POLLRDHUP)))
            {
                OSLOG(4, "Select was triggered, but said it didn't have any data on %d...%d", (int)m_pstate->m_usPort, (int)a_i32Tag);
                // The next round starts with the full time-out again.
                continue;
            }
        }
        if (a_u64Size)
        {
            // The buffer is cleared before each attempt, so bytes beyond the returned count are 0.
            // A read that fills the buffer leaves no terminating zero.
            memset(a_pvBuffer, 0, a_u64Size);
        }
        const ssize_t ssize = recv(m_pstate->m_sockConnected, a_pvBuffer, a_u64Size, 0);
        // A result of 0 means the peer has closed, except when 0 bytes were asked for, which is a
        // normal success.
        if ((ssize == 0) && (a_u64Size != 0))
        {
            OSLOG(4, "sock>>> read: remote connection has been closed...");
            return OS_STS_OFFLINE;
        }
        if (ssize >= 0)
        {
            if (a_pu64Count)
            {
                *a_pu64Count = (uint64_t)ssize;
            }
            return OS_STS_SUCCESS;
        }
        // The socket can be empty even after the poll reported data. With a time-out the loop
        // waits again.
        if ((errno == EAGAIN) || (errno == EWOULDBLOCK) || (errno == EINTR))
        {
            if (a_i32TimeoutMs == 0)
            {
                // Nothing waiting is no sign that the peer has gone.
                return OS_STS_TIMEOUT;
            }
            OSLOG(4, ">>> goto RETRY_RECV");
            continue;
        }
        OSLOG(1, "sock>>> read: recv failed...%d", errno);
        return OS_STS_OFFLINE;
    }
}

// Reads text without blocking for more than the first wait, and asks for no more than is known to
// be there. OS_STS_RETRY means nothing was waiting and the caller may try again.
EOSSTS COsSocketImpl::ReadString(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64Count)
    {
        *a_pu64Count = 0;
    }
    if ((m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY_READ) || (m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY))
    {
        const EOSSTS eossts = RingRead(a_szBuffer, a_u64Size, a_pu64Count, a_i32TimeoutMs);
        // For rings an elapsed wait is reported as a retry, so it looks like the TCP case in which
        // no data was waiting.
        return (eossts == OS_STS_TIMEOUT) ? OS_STS_RETRY : eossts;
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (m_pstate->m_sockConnected < 0)
    {
        OSLOG(1, "sock>>> readstring: must open a socket first...");
        return OS_STS_BADARG;
    }
    if (a_i32TimeoutMs != 0)
    {
        const EOSSTS eossts = Select(POLLIN, nullptr, a_i32TimeoutMs, nullptr, nullptr, true);
        if (eossts == OS_STS_TIMEOUT)
        {
            OSLOG(4, "Select timeout on %d...", (int)m_pstate->m_usPort);
            return OS_STS_TIMEOUT;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(4, "Select failed on %d...", (int)m_pstate->m_usPort);
            return eossts;
        }
    }
    int iWaiting = 0;
    if (ioctl(m_pstate->m_sockConnected, FIONREAD, &iWaiting) != 0)
    {
        OSLOG(1, "sock>>> readstring: ioctlsocket failed...");
        return OS_STS_OFFLINE;
    }
    // Plaintext the TLS client holds already counts as waiting.
    if ((iWaiting == 0) && !m_pstate->m_psslclient)
    {
        OSLOG(4, "sock>>> readstring: ioctlsocket says no data, ask for a retry");
        return OS_STS_RETRY;
    }
    uint64_t u64Read = a_u64Size;
    // With 30 bytes waiting and a buffer of 100, a plain connection asks for 30. Under TLS the
    // waiting count is of encrypted bytes and says nothing about the text, so the size is left as
    // requested.
    if (!m_pstate->m_psslclient && (a_u64Size > (uint64_t)iWaiting))
    {
        u64Read = (uint64_t)iWaiting;
    }
    else if (a_u64Size < (uint64_t)iWaiting)
    {
        OSLOG(4, "sock>>> readstring: reading requested %d bytes instead of available %d", (int)a_u64Size, iWaiting);
    }
    if (a_szBuffer && a_u64Size)
    {
        // Read clears only the part it is asked to fill. Clearing the whole buffer here makes
        // bytes 30 to 99 of the example 0, which ends the text. Text that fills the buffer
        // completely has no terminating zero.
        memset(a_szBuffer, 0, a_u64Size);
    }
    return Read(a_szBuffer, u64Read, a_pu64Count, a_i32TimeoutMs, 0, nullptr, nullptr, 0, false);
}

// Sends once room is found and reports how much the socket took, which can be less than the
// length. The caller must send the remainder itself.
EOSSTS COsSocketImpl::Write(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs, int32_t a_i32Number, uint8_t a_u8Log,
                            bool a_blRaw)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64Count)
    {
        *a_pu64Count = 0;
    }
    int32_t i32Timeout = a_i32TimeoutMs;
    if (m_pstate->m_psslclient)
    {
        // With a TLS client the caller's time-out is replaced by 100 ms. This holds for raw writes
        // on such a connection, too.
        i32Timeout = 100;
        if (!a_blRaw)
        {
            return m_pstate->m_psslclient->SendPartial(a_pvData, a_u64Length, a_pu64Count, i32Timeout, a_i32Number, a_u8Log);
        }
    }
    if ((m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY_WRITE) || (m_pstate->m_eSocketType == EOSSOCKETTYPE_SHAREDMEMORY))
    {
        // Rings are given -1, so the caller's time-out has no effect on them.
        return RingWrite(a_pvData, a_u64Length, a_pu64Count, -1);
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsuppported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (m_pstate->m_sockConnected < 0)
    {
        if (a_u8Log)
        {
            OSLOG(1, "sock>>> write: must open a socket first...");
        }
        return OS_STS_BADARG;
    }
    short sRevents = 0;
    // A time-out is not an error here. The socket may just have no room yet, and the send below
    // finds out and does the retrying.
    const EOSSTS eossts = Select(POLLOUT, &sRevents, i32Timeout, nullptr, nullptr, a_u8Log != 0);
    if (eossts == OS_STS_CANCEL)
    {
        if (a_u8Log)
        {
            OSLOG(1, "Cancel on %d, turning it into a disconnect...", (int)m_pstate->m_usPort);
        }
        return OS_STS_OFFLINE;
    }
    if ((eossts != OS_STS_SUCCESS) && (eossts != OS_STS_TIMEOUT))
    {
        if (a_u8Log)
        {
            OSLOG(4, "Select failed on %d...%d", (int)m_pstate->m_usPort, (int)eossts);
        }
        return eossts;
    }
    int32_t i32Retry = 0;
    for (;;)
    {
        // MSG_NOSIGNAL makes a closed peer show up as an error code; without it the process would
        // get SIGPIPE.
        const ssize_t ssize = send(m_pstate->m_sockConnected, a_pvData, a_u64Length, MSG_NOSIGNAL);
        if (ssize >= 0)
        {
            if (a_pu64Count)
            {
                *a_pu64Count = (uint64_t)ssize;
            }
            return OS_STS_SUCCESS;
        }
        // The counter starts at 0 and must exceed the limit. With the initial values of 8 and 100,
        // the tenth failed send gives up after nine pauses, about 900 ms. An interrupted send is
        // repeated at once without counting.
        if (((errno != EAGAIN) && (errno != EWOULDBLOCK) && (errno != EINTR)) || (i32Retry > m_pstate->m_lWriteRetries))
        {
            break;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (a_u8Log)
        {
            OSLOG(4, "sock>>> write: send failed WSAEWOULDBLOCK. Sleep (%d) and retry again (%d)", (int)m_pstate->m_lWriteRetryPause, (int)i32Retry);
        }
        OsSleep(m_pstate->m_lWriteRetryPause, __FILE__, __LINE__);
        i32Retry++;
    }
    if (a_u8Log)
    {
        OSLOG(1, "sock>>> write: send failed...%d", errno);
    }
    return OS_STS_OFFLINE;
}

// May be called from another thread to end a wait in Select or in the connect. The event stays set
// until it is read, so a cancel that comes shortly before the wait begins still takes effect.
void COsSocketImpl::Cancel()
{
    if (!m_pstate)
    {
        return;
    }
    // Another thread may be connecting this socket while it is cancelled.
    const int32_t i32Kind = __atomic_load_n(&m_pstate->m_eSocketType, __ATOMIC_ACQUIRE);
    if (i32Kind == EOSSOCKETTYPE_NONE)
    {
        return;
    }
    if (OsSocketIsSharedMemory(i32Kind))
    {
        RingCancel();
        return;
    }
    if (i32Kind != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)i32Kind);
        return;
    }
    // The lock spans loading the descriptor and writing to it. Without it, Disconnect could close
    // the event in between, and the write could hit an unrelated file that has been given the same
    // number.
    OsSyncSpinLock(&m_pstate->m_lockCancel);
    const int iCancel = __atomic_load_n(&m_pstate->m_iEventCancel, __ATOMIC_ACQUIRE);
    if (iCancel >= 0)
    {
        eventfd_write(iCancel, 1);
    }
    OsSyncSpinUnlock(&m_pstate->m_lockCancel);
}

// Ends the connection and closes the descriptors; the object can then be used for a new Connect or
// SocketCreate. It is also the common cleanup of the failure paths, so it must cope with a state
// that is only partly set up.
void COsSocketImpl::Disconnect(uint8_t a_u8Graceful)
{
    if (!m_pstate)
    {
        return;
    }
    uint8_t u8Graceful = a_u8Graceful;
    if (m_pstate->m_psslclient)
    {
        // A TLS connection always ends at once.
        CSSLClient *psslclient = m_pstate->m_psslclient;
        if (!psslclient->IsClosed())
        {
            psslclient->SetClosed(true);
        }
        u8Graceful = 0;
        // The pointer is cleared before the client is deleted, so calls that reach this object
        // during the deletion no longer find the client.
        m_pstate->m_psslclient = nullptr;
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)psslclient);
        OsMemDelete(psslclient);
    }
    if (m_pstate->m_sockConnected >= 0)
    {
        if (u8Graceful)
        {
            // The peer gets every byte sent before it sees the end; its own
            // close (or the delay) ends the wait.
            shutdown(m_pstate->m_sockConnected, SHUT_WR);
            // The longest wait for the peer's close, 5000 ms unless configured. The result of the
            // poll is not used: a close, a cancel and an elapsed delay all lead to the same
            // cleanup.
            const int32_t i32Delay = OsSocketCfgLong(243, 5000);
            struct pollfd apollfd[2] = {{m_pstate->m_sockConnected, POLLRDHUP, 0}, {m_pstate->m_iEventCancel, POLLIN, 0}};
            struct timespec ts = {i32Delay / 1000, (long)(i32Delay % 1000) * 1000000L};
            ppoll(apollfd, (m_pstate->m_iEventCancel >= 0) ? 2 : 1, &ts, nullptr);
        }
        else
        {
            // Shutting down both directions wakes a thread that is still waiting on this socket,
            // which closing the descriptor alone does not ensure.
            shutdown(m_pstate->m_sockConnected, SHUT_RDWR);
        }
    }
    OsSyncSpinLock(&m_pstate->m_lockCancel);
    // Swaps in -1 under the lock that Cancel takes, so a Cancel sees either the open event or
    // none.
    const int iCancel = __atomic_exchange_n(&m_pstate->m_iEventCancel, -1, __ATOMIC_ACQ_REL);
    if (iCancel >= 0)
    {
        close(iCancel);
    }
    OsSyncSpinUnlock(&m_pstate->m_lockCancel);
    RingClose();
    OsSocketCloseFd(&m_pstate->m_iPeerProcess);
    OsSocketCloseFd(&m_pstate->m_sockListen);
    OsSocketCloseFd(&m_pstate->m_sockConnected);
}

EOSSTS COsSocketImpl::GetAddressAndPort(char *a_szAddress, uint64_t a_u64AddressSize, char *a_szPort, uint64_t a_u64PortSize)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    const int32_t i32Kind = m_pstate->m_eSocketType;
    if (OsSocketIsRing(i32Kind))
    {
        // The ring name, or for a two-ring kind the reading ring's ";" the writing ring's.
        const bool blQueue = i32Kind >= EOSSOCKETTYPE_MESSAGEQUEUE_READ;
        const int32_t i32Read = blQueue ? EOSSOCKETTYPE_MESSAGEQUEUE_READ : EOSSOCKETTYPE_SHAREDMEMORY_READ;
        if (a_szAddress && a_u64AddressSize)
        {
            // Gives the same marker that Connect accepts as an address.
            SStrCpy(a_szAddress, a_u64AddressSize, blQueue ? "@MESSAGEQUEUE" : "@SHAREDMEMORY");
        }
        if (a_szPort && a_u64PortSize)
        {
            if (i32Kind == i32Read + 2)
            {
                // Names "a" and "b" give "a;b", the two-name form that OsSocketKindOf recognises
                // by its semicolon.
                SStrPrintf(a_szPort, a_u64PortSize, "%s;%s", m_pstate->m_aszName[i32Read], m_pstate->m_aszName[i32Read + 1]);
            }
            else
            {
                SStrCpy(a_szPort, a_u64PortSize, m_pstate->m_aszName[i32Kind]);
            }
        }
        return OS_STS_SUCCESS;
    }
    if (i32Kind != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    if (a_szAddress && a_u64AddressSize)
    {
        SStrCpy(a_szAddress, a_u64AddressSize, m_pstate->m_szAddress);
    }
    if (a_szPort && a_u64PortSize)
    {
        // After SocketCreate with port 0 this is the port the system chose, not the 0 that was
        // asked for.
        SStrPrintf(a_szPort, a_u64PortSize, "%u", (unsigned)m_pstate->m_usPort);
    }
    return OS_STS_SUCCESS;
}

// Both results are set to 0 first, so they are defined on failure as well. Rings succeed and
// report 0, which means no such buffers and not an empty one.
EOSSTS COsSocketImpl::GetBufferSizes(uint64_t *a_pu64Send, uint64_t *a_pu64Receive)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (a_pu64Send)
    {
        *a_pu64Send = 0;
    }
    if (a_pu64Receive)
    {
        *a_pu64Receive = 0;
    }
    if (OsSocketIsRing(m_pstate->m_eSocketType))
    {
        return OS_STS_SUCCESS;
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    // Falls back to the listening socket when nothing is connected. If neither is open the
    // descriptor is -1, getsockopt fails and the caller gets a failure.
    const int iSocket = (m_pstate->m_sockConnected >= 0) ? m_pstate->m_sockConnected : m_pstate->m_sockListen;
    int iSend = 0, iReceive = 0;
    socklen_t socklen = sizeof(int);
    if ((getsockopt(iSocket, SOL_SOCKET, SO_SNDBUF, &iSend, &socklen) != 0) || (getsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &iReceive, &socklen) != 0))
    {
        OSLOG(1, "sock>>> setbuffersizes: getsockopt failed...");
        return OS_STS_FAILURE;
    }
    if (a_pu64Send)
    {
        *a_pu64Send = (uint64_t)iSend;
    }
    if (a_pu64Receive)
    {
        *a_pu64Receive = (uint64_t)iReceive;
    }
    return OS_STS_SUCCESS;
}

// Sets the sizes on whichever socket is open now. Calling it before Connect has no socket to work
// on and fails, since ConnectTcp opens a new one.
EOSSTS COsSocketImpl::SetBufferSizes(int32_t a_i32Send, int32_t a_i32Receive)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    if (OsSocketIsRing(m_pstate->m_eSocketType))
    {
        return OS_STS_SUCCESS;
    }
    if (m_pstate->m_eSocketType != EOSSOCKETTYPE_TCP)
    {
        OSLOG(64, "Unsupported...%d", (int)m_pstate->m_eSocketType);
        return OS_STS_FAILURE;
    }
    // Called with null pointers just to find out whether the socket answers, before an option is
    // changed.
    if (GetBufferSizes(nullptr, nullptr) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    const int iSocket = (m_pstate->m_sockConnected >= 0) ? m_pstate->m_sockConnected : m_pstate->m_sockListen;
    // Linux doubles the value for its own bookkeeping and limits it by a system setting. Setting
    // 65536 can therefore read back as 131072, and comparing the two for equality would be wrong.
    // If the second call fails, the new send size remains.
    if ((setsockopt(iSocket, SOL_SOCKET, SO_SNDBUF, &a_i32Send, sizeof(a_i32Send)) != 0) ||
        (setsockopt(iSocket, SOL_SOCKET, SO_RCVBUF, &a_i32Receive, sizeof(a_i32Receive)) != 0))
    {
        OSLOG(1, "sock>>> setbuffersizes: setsockopt failed...");
        return OS_STS_FAILURE;
    }
    return GetBufferSizes(nullptr, nullptr);
}
