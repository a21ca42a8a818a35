// A simulated network scanner: the lock exchange on its lock-out and lock-in
// ports, one socket per pipe with the 16-byte little-endian header both ways,
// and faults on request. Tests start it with a port file (written once all
// ports listen, under a temporary name then renamed) and script it through a
// control socket: one command a line, one answer line each. With --tls every
// socket speaks TLS (OpenSSL 3) with the given certificate and key.
//
//   vsimnetscanner --portfile FILE --control SOCKET [--sameport] [--noecho] [--tls CERT KEY [--tlsdelay MS]]
//
// Commands: busy N | waking COUNT MAX STEP TIMES | notowner | garbage |
// vid HEX HEX | lockid N | lockmode TEXT | order PIPE,PIPE,... | readtimeout S |
// page PIPE LENGTH [split] | pages PIPE LENGTH COUNT | badheader PIPE below16|hdrlen|big | drop PIPE |
// refuse PIPE N | restart LOCKID | button N | stall PIPE LENGTH SENT |
// drip MS (lock replies a byte at a time) | echosurplus PIPE LENGTH (a message
// right behind the next echo's NUL) |
// wait locks|unlocks|bulkout N | stats | quit |
// webapi ... (the web API's own commands, vsimwebapi.h)
//
// stats answers the counters, the bulk-out bytes (also with their headers), their FNV-1a sum and the largest
// piece one read of the bulk-out socket brought (one TLS record at most).
//
// With --tls CERT KEY every pipe socket speaks TLS. The web API listens on its
// own port ("webapi" in the port file) over HTTP, and with --cert PEM --key PEM
// (or --tls) also over HTTPS ("webapis").
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <fcntl.h>
#include <memory>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "vsimprotocol.h"
#include "vsimwebapi.h"

namespace
{
const char *const s_aszPipes[] = {"lockout", "lockin", "bulkin", "bulkout", "mgrin", "mgrout", "interrupt"};

// One accepted connection, plain or TLS. Writes from several threads are
// serialised; a TLS connection is non-blocking so that its reader never holds
// the SSL object while it waits.
struct Conn
{
    int fd = -1;
    SSL *pssl = nullptr;
    std::mutex mutex;
    ~Conn()
    {
        if (pssl)
            SSL_free(pssl);
        if (fd >= 0)
            close(fd);
    }
};
typedef std::shared_ptr<Conn> ConnPtr;

SSL_CTX *s_psslctx = nullptr;
int s_iTlsDelayMs = 0; // a slow scanner: the handshake's answer comes late

bool WaitIo(int a_fd, int a_iSslError)
{
    pollfd pfd = {a_fd, (short)(a_iSslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // A short wait, then the SSL object is asked again.
    return poll(&pfd, 1, 200) >= 0 || errno == EINTR;
}

bool SendAll(Conn &a_conn, const void *a_pv, size_t a_size)
{
    const char *p = (const char *)a_pv;
    std::lock_guard<std::mutex> lock(a_conn.mutex);
    while (a_size)
    {
        if (a_conn.pssl)
        {
            const int n = SSL_write(a_conn.pssl, p, (int)std::min(a_size, (size_t)1 << 20));
            if (n <= 0)
            {
                const int iError = SSL_get_error(a_conn.pssl, n);
                if ((iError == SSL_ERROR_WANT_READ || iError == SSL_ERROR_WANT_WRITE) && WaitIo(a_conn.fd, iError))
                    continue;
                return false;
            }
            p += n;
            a_size -= (size_t)n;
            continue;
        }
        const ssize_t n = send(a_conn.fd, p, a_size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        a_size -= (size_t)n;
    }
    return true;
}

// One receive: 1 or more bytes, 0 at the end, -1 on failure.
ssize_t RecvSome(Conn &a_conn, void *a_pv, size_t a_size)
{
    if (!a_conn.pssl)
        return recv(a_conn.fd, a_pv, a_size, 0);
    for (;;)
    {
        int n, iError;
        {
            std::lock_guard<std::mutex> lock(a_conn.mutex);
            n = SSL_read(a_conn.pssl, a_pv, (int)std::min(a_size, (size_t)1 << 30));
            if (n > 0)
                return n;
            iError = SSL_get_error(a_conn.pssl, n);
        }
        if (iError == SSL_ERROR_ZERO_RETURN)
            return 0;
        if ((iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE) || !WaitIo(a_conn.fd, iError))
            return -1;
    }
}

// The TLS handshake of a new connection; false when the peer does not finish it.
bool Accept(Conn &a_conn)
{
    if (!s_psslctx)
        return true;
    if (s_iTlsDelayMs > 0)
        usleep((useconds_t)s_iTlsDelayMs * 1000);
    fcntl(a_conn.fd, F_SETFL, fcntl(a_conn.fd, F_GETFL) | O_NONBLOCK);
    a_conn.pssl = SSL_new(s_psslctx);
    if (!a_conn.pssl || SSL_set_fd(a_conn.pssl, a_conn.fd) != 1)
        return false;
    for (int i = 0; i < 150; i++)
    {
        const int n = SSL_accept(a_conn.pssl);
        if (n == 1)
            return true;
        const int iError = SSL_get_error(a_conn.pssl, n);
        if ((iError != SSL_ERROR_WANT_READ && iError != SSL_ERROR_WANT_WRITE) || !WaitIo(a_conn.fd, iError))
            break;
    }
    fprintf(stderr, "vsimnetscanner: TLS handshake failed\n");
    return false;
}

struct Sim
{
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> mapPort;
    std::map<std::string, ConnPtr> mapConn; // the latest connection of each pipe
    std::map<std::string, int> mapRefuse;   // connections still to refuse per pipe
    bool blEcho = true;
    std::map<std::string, int> mapEchoSurplus; // a message of this length sent with the next echo of a pipe
    int iDripMs = 0;                            // lock replies a byte at a time, this far apart
    bool blSamePort = false;
    int iLockCount = 0;   // lock-port connections, to tell lock-out from lock-in on one port
    VsimLockScript script;
    long long llBulkOut = 0;
    long long llBulkOutWire = 0; // with the headers
    uint64_t u64BulkOutSum = 0xcbf29ce484222325ull;
    long long llMaxRead = 0;
    vsim::CWebApi webapi;
    SSL_CTX *psslctx = nullptr;
} s_sim;

bool RecvAll(Conn &a_conn, void *a_pv, size_t a_size, long long *a_pllMaxRead = nullptr)
{
    char *p = (char *)a_pv;
    while (a_size)
    {
        const ssize_t n = RecvSome(a_conn, p, a_size);
        if (n <= 0)
            return false;
        if (a_pllMaxRead && n > *a_pllMaxRead)
            *a_pllMaxRead = n;
        p += n;
        a_size -= (size_t)n;
    }
    return true;
}

bool SendFrame(Conn &a_conn, const std::string &a_str, uint32_t a_u32LockId, bool a_blSplit = false)
{
    std::string strFrame(16, '\0');
    VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(a_str.size() + 16), 16, a_u32LockId);
    strFrame += a_str;
    if (a_blSplit)
    {
        // The header in pieces of 5 and 11 bytes, the second after the first has surely gone.
        if (!SendAll(a_conn, strFrame.data(), 5))
            return false;
        usleep(20000);
        return SendAll(a_conn, strFrame.data() + 5, strFrame.size() - 5);
    }
    return SendAll(a_conn, strFrame.data(), strFrame.size());
}

bool RecvFrame(Conn &a_conn, std::string *a_pstr, long long *a_pllMaxRead = nullptr)
{
    unsigned char au8[16];
    if (!RecvAll(a_conn, au8, 16, a_pllMaxRead))
        return false;
    const uint32_t u32Length = au8[0] | (au8[1] << 8) | (au8[2] << 16) | ((uint32_t)au8[3] << 24);
    if (u32Length < 16 || u32Length > (64u << 20))
        return false;
    a_pstr->assign(u32Length - 16, '\0');
    return RecvAll(a_conn, a_pstr->data(), a_pstr->size(), a_pllMaxRead);
}

// The echo; a_strAfter goes in the same write right behind its NUL.
bool Echo(Conn &a_conn, const std::string &a_strAfter = std::string())
{
    char sz[33] = {0};
    size_t n = 0;
    while (n < 32)
    {
        const ssize_t got = RecvSome(a_conn, sz + n, 1);
        if (got <= 0)
            return false;
        if (sz[n++] == 0)
            break;
    }
    return SendAll(a_conn, (std::string(sz, strlen(sz) + 1) + a_strAfter).data(), strlen(sz) + 1 + a_strAfter.size());
}

std::string Reply(const std::string &a_strRequest)
{
    std::lock_guard<std::mutex> lock(s_sim.mutex);
    const std::string str = VsimLockReply(s_sim.script, a_strRequest, s_sim.mapPort);
    s_sim.cv.notify_all();
    return str;
}

ConnPtr WaitConn(const std::string &a_strPipe)
{
    std::unique_lock<std::mutex> lock(s_sim.mutex);
    s_sim.cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_sim.mapConn[a_strPipe] != nullptr; });
    return s_sim.mapConn[a_strPipe];
}

// A lock reply that drips: one byte, then a pause.
bool SendDripping(Conn &a_conn, const std::string &a_str, uint32_t a_u32LockId, int a_iDripMs)
{
    std::string strFrame(16, '\0');
    VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(a_str.size() + 16), 16, a_u32LockId);
    strFrame += a_str;
    for (char ch : strFrame)
    {
        if (!SendAll(a_conn, &ch, 1))
            return false;
        usleep((useconds_t)a_iDripMs * 1000);
    }
    return true;
}

void Serve(std::string a_strPipe, ConnPtr a_pconn)
{
    if (!Accept(*a_pconn))
        return;
    // The pipe's connection from here on, before its echo proof is answered:
    // a client that has its proof back sends its request knowing that a reply
    // goes to this connection, not to the one it closed just before (whose
    // reader may not have seen the close yet).
    {
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        s_sim.mapConn[a_strPipe] = a_pconn;
        s_sim.cv.notify_all();
    }
    if (s_sim.blEcho)
    {
        std::string strAfter;
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            const int iLength = s_sim.mapEchoSurplus[a_strPipe];
            if (iLength > 0)
            {
                strAfter.assign(16, '\0');
                VsimPutHeader((unsigned char *)strAfter.data(), (uint32_t)(iLength + 16), 16, (uint32_t)s_sim.script.iLockId);
                strAfter += VsimPattern((size_t)iLength);
                s_sim.mapEchoSurplus[a_strPipe] = 0;
            }
        }
        if (!Echo(*a_pconn, strAfter))
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            if (s_sim.mapConn[a_strPipe] == a_pconn)
                s_sim.mapConn[a_strPipe] = nullptr;
            return;
        }
    }
    std::string str;
    long long llMaxRead = 0;
    while (RecvFrame(*a_pconn, &str, a_strPipe == "bulkout" ? &llMaxRead : nullptr))
    {
        if (a_strPipe == "lockout")
        {
            const std::string strReply = Reply(str);
            const ConnPtr pconnIn = WaitConn("lockin");
            int iLockId, iDripMs;
            {
                std::lock_guard<std::mutex> lock(s_sim.mutex);
                iLockId = s_sim.script.iLockId;
                iDripMs = s_sim.iDripMs;
            }
            if (pconnIn && iDripMs > 0)
                SendDripping(*pconnIn, strReply, (uint32_t)iLockId, iDripMs);
            else if (pconnIn)
                SendFrame(*pconnIn, strReply, (uint32_t)iLockId);
        }
        else if (a_strPipe == "mgrout")
        {
            const ConnPtr pconnIn = WaitConn("mgrin");
            if (pconnIn)
                SendFrame(*pconnIn, str, 0);
        }
        else if (a_strPipe == "bulkout")
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            s_sim.llBulkOut += (long long)str.size();
            s_sim.llBulkOutWire += (long long)str.size() + 16;
            for (unsigned char ch : str)
                s_sim.u64BulkOutSum = (s_sim.u64BulkOutSum ^ ch) * 0x100000001b3ull;
            s_sim.llMaxRead = std::max(s_sim.llMaxRead, llMaxRead);
            s_sim.cv.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(s_sim.mutex);
    if (s_sim.mapConn[a_strPipe] == a_pconn)
        s_sim.mapConn[a_strPipe] = nullptr;
}

void Listen(std::string a_strPipe, int a_fdListen)
{
    for (;;)
    {
        const int fd = accept(a_fdListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string strPipe = a_strPipe;
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            if (s_sim.blSamePort && a_strPipe == "lockout")
                strPipe = (s_sim.iLockCount++ % 2) ? "lockin" : "lockout";
            // A refused connection is closed before a byte is exchanged.
            if (s_sim.mapRefuse[strPipe] > 0)
            {
                s_sim.mapRefuse[strPipe]--;
                close(fd);
                continue;
            }
        }
        ConnPtr pconn = std::make_shared<Conn>();
        pconn->fd = fd;
        std::thread(Serve, strPipe, pconn).detach();
    }
}

int ListenOn(int *a_piPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int iOne = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof(iOne));
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&sin, sizeof(sin)) != 0 || listen(fd, 16) != 0)
        return -1;
    socklen_t len = sizeof(sin);
    getsockname(fd, (sockaddr *)&sin, &len);
    *a_piPort = ntohs(sin.sin_port);
    return fd;
}

// One HTTP request a connection, over TLS when asked.
void ServeWebApi(int a_fd, bool a_blTls)
{
    SSL *pssl = nullptr;
    if (a_blTls)
    {
        pssl = SSL_new(s_sim.psslctx);
        if (!pssl || SSL_set_fd(pssl, a_fd) != 1 || SSL_accept(pssl) != 1)
        {
            SSL_free(pssl);
            close(a_fd);
            return;
        }
    }
    std::string strRequest;
    vsim::WebApiRequest request;
    size_t sizetUsed = 0;
    int iParse = -1;
    char ach[16384];
    while (iParse < 0)
    {
        const int n = pssl ? SSL_read(pssl, ach, sizeof(ach)) : (int)recv(a_fd, ach, sizeof(ach), 0);
        if (n <= 0)
            break;
        strRequest.append(ach, (size_t)n);
        iParse = vsim::CWebApi::ParseRequest(strRequest, &request, &sizetUsed);
    }
    if (iParse >= 0)
    {
        const std::string strResponse = iParse == 0 ? s_sim.webapi.HandleHttp(strRequest.substr(0, sizetUsed))
                                                    : vsim::CWebApi::FormatHttp({400, "{\"Error\":\"bad request\"}"});
        if (pssl)
        {
            size_t sizetSent = 0;
            while (sizetSent < strResponse.size())
            {
                const int n = SSL_write(pssl, strResponse.data() + sizetSent, (int)(strResponse.size() - sizetSent));
                if (n <= 0)
                    break;
                sizetSent += (size_t)n;
            }
            SSL_shutdown(pssl);
        }
        else
        {
            size_t sizetSent = 0;
            while (sizetSent < strResponse.size())
            {
                const ssize_t n = send(a_fd, strResponse.data() + sizetSent, strResponse.size() - sizetSent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sizetSent += (size_t)n;
            }
        }
    }
    SSL_free(pssl);
    shutdown(a_fd, SHUT_WR);
    close(a_fd);
}

void ListenWebApi(int a_fdListen, bool a_blTls)
{
    for (;;)
    {
        const int fd = accept(a_fdListen, nullptr, nullptr);
        if (fd >= 0)
            std::thread(ServeWebApi, fd, a_blTls).detach();
    }
}

std::string Command(const std::string &a_strLine)
{
    std::istringstream in(a_strLine);
    std::string strVerb;
    in >> strVerb;
    std::string strAnswer;
    {
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        if (VsimLockCommand(s_sim.script, strVerb, in, &strAnswer))
            return strAnswer;
    }
    if (strVerb == "drip")
    {
        // drip MS: every later lock reply a byte at a time, MS apart (0: whole).
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        in >> s_sim.iDripMs;
        return "ok";
    }
    if (strVerb == "echosurplus")
    {
        // echosurplus PIPE LENGTH: the next echo on PIPE carries a message of
        // LENGTH bytes right behind its NUL, in the same write.
        std::string strPipe;
        int iLength = 0;
        in >> strPipe >> iLength;
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        s_sim.mapEchoSurplus[strPipe] = iLength;
        return "ok";
    }
    if (strVerb == "refuse")
    {
        std::string strPipe;
        int iCount = 0;
        in >> strPipe >> iCount;
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        s_sim.mapRefuse[strPipe] = iCount;
    }
    else if (strVerb == "restart")
    {
        // A scanner that starts again: every connection goes, the next lock gets a new id.
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        in >> s_sim.script.iLockId;
        for (auto &one : s_sim.mapConn)
            if (one.second)
                shutdown(one.second->fd, SHUT_RDWR);
    }
    else if (strVerb == "button")
    {
        std::string strButton;
        in >> strButton;
        const ConnPtr pconn = WaitConn("interrupt");
        if (!pconn)
            return "error no connection";
        return SendFrame(*pconn, "press button " + strButton, 0) ? "ok" : "error send";
    }
    else if (strVerb == "page" || strVerb == "pages" || strVerb == "badheader" || strVerb == "stall" || strVerb == "drop")
    {
        std::string strPipe, strArg;
        long long llLength = 0, llSent = 0;
        in >> strPipe;
        const ConnPtr pconn = WaitConn(strPipe);
        if (!pconn)
            return "error no connection";
        Conn &conn = *pconn;
        int iLockId;
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            iLockId = s_sim.script.iLockId;
        }
        if (strVerb == "pages")
        {
            // COUNT messages of LENGTH bytes each, as fast as the socket takes them.
            long long llCount = 0;
            in >> llLength >> llCount;
            std::string strFrame(16, '\0');
            VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(llLength + 16), 16, (uint32_t)iLockId);
            strFrame += VsimPattern((size_t)llLength);
            for (long long ll = 0; ll < llCount; ll++)
                if (!SendAll(conn, strFrame.data(), strFrame.size()))
                    return "error send";
            return "ok";
        }
        if (strVerb == "page")
        {
            in >> llLength >> strArg;
            return SendFrame(conn, VsimPattern((size_t)llLength), (uint32_t)iLockId, strArg == "split") ? "ok" : "error send";
        }
        if (strVerb == "badheader")
        {
            in >> strArg;
            unsigned char au8[16];
            if (strArg == "below16")
                VsimPutHeader(au8, 8, 16, (uint32_t)iLockId);
            else if (strArg == "hdrlen")
                VsimPutHeader(au8, 116, 20, (uint32_t)iLockId);
            else
                VsimPutHeader(au8, 0xFFFFFFF0u, 16, (uint32_t)iLockId);
            return SendAll(conn, au8, 16) ? "ok" : "error send";
        }
        if (strVerb == "stall")
        {
            // A message that stops after SENT data bytes: the rest never comes.
            in >> llLength >> llSent;
            std::string strFrame(16, '\0');
            VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(llLength + 16), 16, (uint32_t)iLockId);
            strFrame += VsimPattern((size_t)llSent);
            return SendAll(conn, strFrame.data(), strFrame.size()) ? "ok" : "error send";
        }
        shutdown(conn.fd, SHUT_RDWR);
    }
    else if (strVerb == "wait")
    {
        std::string strWhat;
        long long llCount = 0;
        in >> strWhat >> llCount;
        std::unique_lock<std::mutex> lock(s_sim.mutex);
        const bool blMet = s_sim.cv.wait_for(lock, std::chrono::seconds(30), [&] {
            return (strWhat == "locks" ? s_sim.script.iLocks : strWhat == "unlocks" ? s_sim.script.iUnlocks : s_sim.llBulkOut) >= llCount;
        });
        if (!blMet)
            return "error timeout";
    }
    else if (strVerb == "stats")
    {
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        return "locks=" + std::to_string(s_sim.script.iLocks) + " unlocks=" + std::to_string(s_sim.script.iUnlocks) + " inquiries=" + std::to_string(s_sim.script.iInquiries) +
               " plain=" + std::to_string(s_sim.script.iPlain) + " bulkout=" + std::to_string(s_sim.llBulkOut) + " requests=" + std::to_string(s_sim.script.vecRequests.size()) +
               " bulkoutwire=" + std::to_string(s_sim.llBulkOutWire) + " bulkoutsum=" + std::to_string(s_sim.u64BulkOutSum) + " maxread=" + std::to_string(s_sim.llMaxRead);
    }
    else if (strVerb == "webapi")
    {
        std::string strRest;
        std::getline(in >> std::ws, strRest);
        return s_sim.webapi.Command(strRest);
    }
    else if (strVerb == "quit")
    {
        _exit(0);
    }
    else
    {
        return "error unknown command";
    }
    return "ok";
}

void Control(int a_fd)
{
    VsimServeControl(a_fd, Command);
}
} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string strPortFile, strControl, strCert, strKey, strWebCert, strWebKey;
    for (int i = 1; i < argc; i++)
    {
        const std::string str = argv[i];
        if (str == "--portfile" && i + 1 < argc)
            strPortFile = argv[++i];
        else if (str == "--control" && i + 1 < argc)
            strControl = argv[++i];
        else if (str == "--sameport")
            s_sim.blSamePort = true;
        else if (str == "--noecho")
            s_sim.blEcho = false;
        else if (str == "--tlsdelay" && i + 1 < argc)
            s_iTlsDelayMs = atoi(argv[++i]);
        else if (str == "--tls" && i + 2 < argc)
        {
            strCert = argv[++i];
            strKey = argv[++i];
        }
        else if (str == "--cert" && i + 1 < argc)
            strWebCert = argv[++i];
        else if (str == "--key" && i + 1 < argc)
            strWebKey = argv[++i];
    }
    if (strPortFile.empty() || strControl.empty())
    {
        fprintf(stderr, "usage: vsimnetscanner --portfile FILE --control SOCKET [--sameport] [--noecho] [--tls CERT KEY] [--cert PEM --key PEM]\n");
        return 2;
    }
    if (!strCert.empty())
    {
        s_psslctx = SSL_CTX_new(TLS_server_method());
        if (!s_psslctx || SSL_CTX_set_min_proto_version(s_psslctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(s_psslctx, strCert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(s_psslctx, strKey.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        SSL_CTX_set_mode(s_psslctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    // Every port is bound before any connection is served.
    std::string strPorts;
    std::vector<std::pair<std::string, int>> vecListen;
    {
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        for (const char *szPipe : s_aszPipes)
        {
            if (s_sim.blSamePort && strcmp(szPipe, "lockin") == 0)
            {
                s_sim.mapPort["lockin"] = s_sim.mapPort["lockout"];
            }
            else
            {
                int iPort = 0;
                const int fd = ListenOn(&iPort);
                if (fd < 0)
                    return 1;
                s_sim.mapPort[szPipe] = iPort;
                vecListen.emplace_back(szPipe, fd);
            }
            strPorts += std::string(szPipe) + " " + std::to_string(s_sim.mapPort[szPipe]) + "\n";
        }
    }
    std::vector<std::pair<int, bool>> vecWebApi;
    for (bool blTls : {false, true})
    {
        if (blTls)
        {
            if (strWebCert.empty())
            {
                strWebCert = strCert;
                strWebKey = strKey;
            }
            if (strWebCert.empty())
                break;
            s_sim.psslctx = SSL_CTX_new(TLS_server_method());
            if (!s_sim.psslctx || SSL_CTX_use_certificate_chain_file(s_sim.psslctx, strWebCert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(s_sim.psslctx, strWebKey.c_str(), SSL_FILETYPE_PEM) != 1)
            {
                fprintf(stderr, "vsimnetscanner: the certificate or key does not load\n");
                return 1;
            }
        }
        int iPort = 0;
        const int fd = ListenOn(&iPort);
        if (fd < 0)
            return 1;
        vecWebApi.emplace_back(fd, blTls);
        strPorts += std::string(blTls ? "webapis " : "webapi ") + std::to_string(iPort) + "\n";
    }
    for (const auto &listen : vecWebApi)
        std::thread(ListenWebApi, listen.first, listen.second).detach();
    for (const auto &listen : vecListen)
        std::thread(Listen, listen.first, listen.second).detach();
    const int fdControl = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strControl.size() >= sizeof(sun.sun_path))
        return 1;
    memcpy(sun.sun_path, strControl.c_str(), strControl.size());
    if (bind(fdControl, (sockaddr *)&sun, sizeof(sun)) != 0 || listen(fdControl, 4) != 0)
        return 1;
    // The port file appears whole: written under a unique name, then renamed.
    std::string strTemp = strPortFile + ".XXXXXX";
    const int fdTemp = mkstemp(strTemp.data());
    if (fdTemp < 0 || write(fdTemp, strPorts.data(), strPorts.size()) != (ssize_t)strPorts.size() || close(fdTemp) != 0 ||
        rename(strTemp.c_str(), strPortFile.c_str()) != 0)
        return 1;
    // The one line that says the ports and the control socket are ready.
    printf("ready\n");
    fflush(stdout);
    for (;;)
    {
        const int fd = accept(fdControl, nullptr, nullptr);
        if (fd >= 0)
            std::thread(Control, fd).detach();
    }
}
