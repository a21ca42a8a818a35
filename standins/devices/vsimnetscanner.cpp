// A simulated network scanner: the lock exchange on its lock-out and lock-in
// ports, one socket per pipe with the 16-byte little-endian header both ways,
// and faults on request. Tests start it with a port file (written once all
// ports listen, under a temporary name then renamed) and script it through a
// control socket: one command a line, one answer line each.
//
//   vsimnetscanner --portfile FILE --control SOCKET [--sameport] [--noecho]
//
// Commands: busy N | waking COUNT MAX STEP TIMES | notowner | garbage |
// vid HEX HEX | lockid N | lockmode TEXT | order PIPE,PIPE,... | readtimeout S |
// page PIPE LENGTH [split] | pages PIPE LENGTH COUNT | badheader PIPE below16|hdrlen|big | drop PIPE |
// stall PIPE LENGTH SENT | wait locks|unlocks|bulkout N | stats | quit |
// webapi ... (the web API's own commands, vsimwebapi.h)
//
// The web API listens on its own port ("webapi" in the port file) over HTTP,
// and with --cert PEM --key PEM also over HTTPS ("webapis").
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

struct Sim
{
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, int> mapPort;
    std::map<std::string, int> mapFd; // the latest connection of each pipe
    bool blEcho = true;
    bool blSamePort = false;
    int iLockCount = 0;   // lock-port connections, to tell lock-out from lock-in on one port
    VsimLockScript script;
    long long llBulkOut = 0;
    vsim::CWebApi webapi;
    SSL_CTX *psslctx = nullptr;
} s_sim;

bool SendAll(int a_fd, const void *a_pv, size_t a_size)
{
    const char *p = (const char *)a_pv;
    while (a_size)
    {
        const ssize_t n = send(a_fd, p, a_size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        a_size -= (size_t)n;
    }
    return true;
}

bool RecvAll(int a_fd, void *a_pv, size_t a_size)
{
    char *p = (char *)a_pv;
    while (a_size)
    {
        const ssize_t n = recv(a_fd, p, a_size, 0);
        if (n <= 0)
            return false;
        p += n;
        a_size -= (size_t)n;
    }
    return true;
}

bool SendFrame(int a_fd, const std::string &a_str, uint32_t a_u32LockId, bool a_blSplit = false)
{
    std::string strFrame(16, '\0');
    VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(a_str.size() + 16), 16, a_u32LockId);
    strFrame += a_str;
    if (a_blSplit)
    {
        // The header in pieces of 5 and 11 bytes, the second after the first has surely gone.
        if (!SendAll(a_fd, strFrame.data(), 5))
            return false;
        usleep(20000);
        return SendAll(a_fd, strFrame.data() + 5, strFrame.size() - 5);
    }
    return SendAll(a_fd, strFrame.data(), strFrame.size());
}

bool RecvFrame(int a_fd, std::string *a_pstr)
{
    unsigned char au8[16];
    if (!RecvAll(a_fd, au8, 16))
        return false;
    const uint32_t u32Length = au8[0] | (au8[1] << 8) | (au8[2] << 16) | ((uint32_t)au8[3] << 24);
    if (u32Length < 16 || u32Length > (64u << 20))
        return false;
    a_pstr->assign(u32Length - 16, '\0');
    return RecvAll(a_fd, a_pstr->data(), a_pstr->size());
}

bool Echo(int a_fd)
{
    char sz[33] = {0};
    size_t n = 0;
    while (n < 32)
    {
        const ssize_t got = recv(a_fd, sz + n, 1, 0);
        if (got <= 0)
            return false;
        if (sz[n++] == 0)
            break;
    }
    return SendAll(a_fd, sz, strlen(sz) + 1);
}

std::string Reply(const std::string &a_strRequest)
{
    std::lock_guard<std::mutex> lock(s_sim.mutex);
    const std::string str = VsimLockReply(s_sim.script, a_strRequest, s_sim.mapPort);
    s_sim.cv.notify_all();
    return str;
}

int WaitFd(const std::string &a_strPipe)
{
    std::unique_lock<std::mutex> lock(s_sim.mutex);
    s_sim.cv.wait_for(lock, std::chrono::seconds(20), [&] { return s_sim.mapFd.count(a_strPipe) && s_sim.mapFd[a_strPipe] >= 0; });
    return s_sim.mapFd.count(a_strPipe) ? s_sim.mapFd[a_strPipe] : -1;
}

void Serve(std::string a_strPipe, int a_fd)
{
    if (s_sim.blEcho && !Echo(a_fd))
    {
        close(a_fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_sim.mutex);
        s_sim.mapFd[a_strPipe] = a_fd;
        s_sim.cv.notify_all();
    }
    std::string str;
    while (RecvFrame(a_fd, &str))
    {
        if (a_strPipe == "lockout")
        {
            const std::string strReply = Reply(str);
            const int fdIn = WaitFd("lockin");
            int iLockId;
            {
                std::lock_guard<std::mutex> lock(s_sim.mutex);
                iLockId = s_sim.script.iLockId;
            }
            if (fdIn >= 0)
                SendFrame(fdIn, strReply, (uint32_t)iLockId);
        }
        else if (a_strPipe == "mgrout")
        {
            const int fdIn = WaitFd("mgrin");
            if (fdIn >= 0)
                SendFrame(fdIn, str, 0);
        }
        else if (a_strPipe == "bulkout")
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            s_sim.llBulkOut += (long long)str.size();
            s_sim.cv.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(s_sim.mutex);
    if (s_sim.mapFd.count(a_strPipe) && s_sim.mapFd[a_strPipe] == a_fd)
        s_sim.mapFd[a_strPipe] = -1;
    close(a_fd);
}

void Listen(std::string a_strPipe, int a_fdListen)
{
    for (;;)
    {
        const int fd = accept(a_fdListen, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string strPipe = a_strPipe;
        if (s_sim.blSamePort && a_strPipe == "lockout")
        {
            std::lock_guard<std::mutex> lock(s_sim.mutex);
            strPipe = (s_sim.iLockCount++ % 2) ? "lockin" : "lockout";
        }
        std::thread(Serve, strPipe, fd).detach();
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
        const std::string strResponse = iParse == 0 ? vsim::CWebApi::FormatHttp(s_sim.webapi.Handle(request))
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
            SendAll(a_fd, strResponse.data(), strResponse.size());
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
    if (strVerb == "page" || strVerb == "pages" || strVerb == "badheader" || strVerb == "stall" || strVerb == "drop")
    {
        std::string strPipe, strArg;
        long long llLength = 0, llSent = 0;
        in >> strPipe;
        const int fd = WaitFd(strPipe);
        if (fd < 0)
            return "error no connection";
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
                if (!SendAll(fd, strFrame.data(), strFrame.size()))
                    return "error send";
            return "ok";
        }
        if (strVerb == "page")
        {
            in >> llLength >> strArg;
            return SendFrame(fd, VsimPattern((size_t)llLength), (uint32_t)iLockId, strArg == "split") ? "ok" : "error send";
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
            return SendAll(fd, au8, 16) ? "ok" : "error send";
        }
        if (strVerb == "stall")
        {
            // A message that stops after SENT data bytes: the rest never comes.
            in >> llLength >> llSent;
            std::string strFrame(16, '\0');
            VsimPutHeader((unsigned char *)strFrame.data(), (uint32_t)(llLength + 16), 16, (uint32_t)iLockId);
            strFrame += VsimPattern((size_t)llSent);
            return SendAll(fd, strFrame.data(), strFrame.size()) ? "ok" : "error send";
        }
        shutdown(fd, SHUT_RDWR);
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
               " plain=" + std::to_string(s_sim.script.iPlain) + " bulkout=" + std::to_string(s_sim.llBulkOut) + " requests=" + std::to_string(s_sim.script.vecRequests.size());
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
    std::string strPortFile, strControl, strCert, strKey;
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
        else if (str == "--cert" && i + 1 < argc)
            strCert = argv[++i];
        else if (str == "--key" && i + 1 < argc)
            strKey = argv[++i];
    }
    if (strPortFile.empty() || strControl.empty())
    {
        fprintf(stderr, "usage: vsimnetscanner --portfile FILE --control SOCKET [--sameport] [--noecho] [--cert PEM --key PEM]\n");
        return 2;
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
        for (const std::string &strPipe : {"lockout", "lockin", "bulkin", "bulkout", "mgrin", "mgrout", "interrupt"})
            s_sim.mapFd[strPipe] = -1;
    }
    std::vector<std::pair<int, bool>> vecWebApi;
    for (bool blTls : {false, true})
    {
        if (blTls)
        {
            if (strCert.empty())
                break;
            s_sim.psslctx = SSL_CTX_new(TLS_server_method());
            if (!s_sim.psslctx || SSL_CTX_use_certificate_chain_file(s_sim.psslctx, strCert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(s_sim.psslctx, strKey.c_str(), SSL_FILETYPE_PEM) != 1)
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
