// The device object against plain sockets, both talking to the simulated
// network scanner on loopback: bulk-in data in 1 MiB messages through
// COsUsb::Ioctl against a recv(2) loop reading the same framed bytes (and,
// with TLS, against an OpenSSL client reading them), and a lock and unlock
// cycle against a plain connect, send, receive and close of the same
// documents.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb.h"

// Compares the device layer with bare sockets against one simulator process, which Platform starts
// and steers. Commands go over a Unix control socket, while the data and lock documents travel
// over TCP ports that the simulator lists in a file. A bulk run sends a pages command, reads all
// the messages and only then takes the answer; that order has to stay. The plain and the TLS
// simulator are each started on first use and live until the process exits, so the runs of one
// kind share a control socket.
extern char **environ;

namespace
{
// The open names the device's record, as a find gives it.
EOSSTS OpenFound(COsUsb &a_osusb, OsUsbOpen &a_osusbopen)
{
    // Static, so the pointer stored in pvHandle stays valid after the return. There is one record
    // for all calls, and each call overwrites it.
    static OsUsbInfo s_osusbinfo;
    memset((void *)&s_osusbinfo, 0, sizeof(s_osusbinfo));
    s_osusbinfo.osusbfind = a_osusbopen.osusbfind;
    a_osusbopen.pvHandle = &s_osusbinfo;
    return a_osusb.Open(&a_osusbopen, 1);
}

// With 64 messages an iteration moves 67108864 bytes of payload, headers not counted.
constexpr size_t kChunk = 1 << 20;
constexpr int kMessages = 64;

// Owns one simulator process with its scratch folder, control socket and table of ports. When a
// step of the constructor fails it returns early; a port that was never read then comes out of
// mapPort as 0.
struct Platform
{
    // With a_blTls the simulator speaks TLS with a certificate made here, which
    // the device layer trusts through its trust folder.
    explicit Platform(bool a_blTls)
    {
        char szTemplate[] = "/tmp/bench_cosusbdevice.XXXXXX";
        const char *szFolder = mkdtemp(szTemplate);
        strFolder = szFolder ? szFolder : "/tmp";
        strDevices = strFolder + "/devices";
        // The memory manager and the configuration are made once for the process and shared by
        // both platforms; the memory manager comes first.
        if (!s_posmem)
        {
            s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
            s_poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        }
        s_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY, strDevices.c_str());
        std::vector<std::string> vecTls;
        if (a_blTls)
        {
            strCert = strFolder + "/trust/scanner.pem";
            const std::string strKey = strFolder + "/scanner.key";
            const std::string strCommand = "mkdir -p " + strFolder + "/trust && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                           "-sha256 -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + strKey + " -out " + strCert +
                                           " 2>/dev/null";
            if (system(strCommand.c_str()) != 0)
                return;
            // Set before any device is opened, so that the TLS connections find the folder with
            // the new certificate.
            setenv("VPL_TLSTRUSTDIR", (strFolder + "/trust").c_str(), 1);
            vecTls = {"--tls", strCert, strKey};
        }
        // The simulator, with its ready line on a pipe.
        int aiPipe[2];
        if (pipe(aiPipe) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aiPipe[1], 1);
        const std::string strPorts = strFolder + "/ports", strControl = strFolder + "/control";
        std::vector<std::string> vec = {VELLUM_VSIMNETSCANNER, "--portfile", strPorts, "--control", strControl};
        vec.insert(vec.end(), vecTls.begin(), vecTls.end());
        std::vector<char *> vecArgv;
        for (std::string &str : vec)
            vecArgv.push_back(str.data());
        vecArgv.push_back(nullptr);
        posix_spawn(&pid, VELLUM_VSIMNETSCANNER, &actions, nullptr, vecArgv.data(), environ);
        // With the parent's write end closed, the read below returns instead of waiting forever if
        // the simulator ends before it is ready.
        close(aiPipe[1]);
        char ach[16] = {0};
        if (read(aiPipe[0], ach, 6) != 6)
            return;
        close(aiPipe[0]);
        // Read only after the ready line, when the port file can be relied on to be there. It
        // holds pairs of a name and a number, so "bulkin 40001" becomes mapPort["bulkin"] = 40001.
        std::ifstream in(strPorts);
        std::string strPipe;
        int iPort;
        while (in >> strPipe >> iPort)
            mapPort[strPipe] = iPort;
        fdControl = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        SStrCpy(sun.sun_path, sizeof(sun.sun_path), strControl.c_str());
        connect(fdControl, (sockaddr *)&sun, sizeof(sun));
    }
    ~Platform()
    {
        // The test matters: kill with a pid of -1 would signal every process this user may signal.
        // SIGKILL can't be caught, so the waitpid that reaps the child does not hang on it.
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string Cmd(const std::string &a_str)
    {
        Send(a_str);
        return Answer();
    }
    // The pages command answers once all is sent: its answer is read after the data.
    void Send(const std::string &a_str)
    {
        const std::string str = a_str + "\n";
        if (send(fdControl, str.data(), str.size(), 0) < 0)
            perror("send");
    }
    // Collects one line without its newline. It reads byte by byte, so a following answer stays in
    // the socket; a closed connection ends the line early.
    std::string Answer()
    {
        std::string strAnswer;
        char ch;
        while (recv(fdControl, &ch, 1, 0) == 1 && ch != '\n')
            strAnswer += ch;
        return strAnswer;
    }
    std::string strFolder, strDevices, strCert;
    static COsMem *s_posmem;
    static COsCfg *s_poscfg;
    pid_t pid = -1;
    int fdControl = -1;
    std::map<std::string, int> mapPort;
};

COsMem *Platform::s_posmem = nullptr;
COsCfg *Platform::s_poscfg = nullptr;

// Starts the simulator without TLS on the first call; the static's destructor stops it at exit.
Platform &Shared()
{
    static Platform s_platform(false);
    return s_platform;
}

// Separate from Shared(), so the certificate is made and the trust folder set only when a TLS run
// asks for it.
Platform &SharedTls()
{
    static Platform s_platform(true);
    return s_platform;
}

// Fills in what a find would have returned for the simulator: loopback address, serial number and
// the two lock ports. The bulk ports are not passed here.
OsUsbOpen Description(Platform &a_platform)
{
    OsUsbOpen osusbopen = {};
    osusbopen.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    SStrCpy(osusbopen.osusbfind.szAddress, sizeof(osusbopen.osusbfind.szAddress), "127.0.0.1");
    SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), "BENCH");
    SStrPrintf(osusbopen.osusbfind.szLockPortOut, 16, "%d", a_platform.mapPort["lockout"]);
    SStrPrintf(osusbopen.osusbfind.szLockPortIn, 16, "%d", a_platform.mapPort["lockin"]);
    // strCert is set only on a platform made with TLS, so it doubles as the switch.
    osusbopen.osusbfind.eosusbtls = a_platform.strCert.empty() ? OS_USBTLS_OFF : OS_USBTLS_ON;
    const EOSUSBPIPE aePipe[] = {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT};
    for (int i = 0; i < 4; i++)
        osusbopen.aosusbopenpipe[i].eosusbpipe = aePipe[i];
    return osusbopen;
}

// Returns a connected socket that the caller closes, or -1 if the connection is refused.
int ConnectLoopback(int a_iPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)a_iPort);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sin, sizeof(sin)) != 0)
    {
        close(fd);
        return -1;
    }
    // A reply that never comes fails the run instead of holding it.
    const timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // The simulator's echo proof, as every client of it makes.
    char ach[8] = "12345";
    // Six bytes are the five digits and the terminating zero; the reply has the same length.
    send(fd, ach, 6, 0);
    size_t n = 0;
    // TCP may deliver the reply in pieces, so recv is repeated until six bytes are in. A close, an
    // error or the 30 second limit ends the loop.
    while (n < 6)
    {
        const ssize_t got = recv(fd, ach + n, 6 - n, 0);
        if (got <= 0)
            break;
        n += (size_t)got;
    }
    return fd;
}

// Fills the whole buffer or returns false on a close, an error or a timeout, in which case part of
// it may be written. A size of 0 succeeds at once, which a reply without a body relies on.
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

// Shared by the plain and the TLS run, so the two differ only in the platform. Opening the device
// is not timed.
void IoctlBulkIn(benchmark::State &a_state, Platform &platform)
{
    COsUsb osusb;
    osusb.Init(2, nullptr, nullptr, nullptr);
    OsUsbOpen osusbopen = Description(platform);
    if (OpenFound(osusb, osusbopen) != OS_STS_SUCCESS)
    {
        a_state.SkipWithError("open failed");
        return;
    }
    std::vector<char> vec(kChunk);
    for (auto _ : a_state)
    {
        // Only sent, not answered yet: waiting for the answer here would block both sides, as the
        // simulator could not get 64 MiB into the socket buffers while nobody reads.
        platform.Send("pages bulkin " + std::to_string(kChunk) + " " + std::to_string(kMessages));
        for (int i = 0; i < kMessages; i++)
        {
            size_t sizet = 0;
            // The size must be exactly kChunk: the caller gets the payload alone, without the 16
            // header bytes that the plain runs read themselves.
            if (osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vec.data(), vec.size(), &sizet, 0) != OS_STS_SUCCESS || sizet != kChunk)
            {
                a_state.SkipWithError("read failed");
                return;
            }
        }
        // Taken in each iteration, or the next one would find this old line waiting on the control
        // socket.
        platform.Answer();
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * kMessages * (int64_t)kChunk);
}

void BM_IoctlBulkIn(benchmark::State &a_state)
{
    IoctlBulkIn(a_state, Shared());
}
BENCHMARK(BM_IoctlBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IoctlBulkInTls(benchmark::State &a_state)
{
    IoctlBulkIn(a_state, SharedTls());
}
BENCHMARK(BM_IoctlBulkInTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same framed bytes over TLS read by a bare OpenSSL client that checks
// the certificate the same way.
bool SslReadAll(SSL *a_pssl, void *a_pv, size_t a_size)
{
    char *p = (char *)a_pv;
    while (a_size)
    {
        // One call returns at most one TLS record, 16 KiB, so a message of 1 MiB takes at least 64
        // calls.
        const int n = SSL_read(a_pssl, p, (int)a_size);
        if (n <= 0)
            return false;
        p += n;
        a_size -= (size_t)n;
    }
    return true;
}

void BM_PlainSslReadBulkInTls(benchmark::State &a_state)
{
    Platform &platform = SharedTls();
    SSL_CTX *psslctx = SSL_CTX_new(TLS_client_method());
    // The certificate is self-signed, so it is loaded as its own trust anchor; without it
    // SSL_VERIFY_PEER would fail the handshake.
    SSL_CTX_load_verify_locations(psslctx, platform.strCert.c_str(), nullptr);
    SSL_CTX_set_verify(psslctx, SSL_VERIFY_PEER, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)platform.mapPort["bulkin"]);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL *pssl = SSL_new(psslctx);
    // Binds the check to the address, which the certificate carries as its subjectAltName. It has
    // to be set before SSL_connect.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pssl), "127.0.0.1");
    SSL_set_fd(pssl, fd);
    char ach[8] = "12345";
    // The steps run in order and stop at the first failure: TCP connect, handshake, then the six
    // echo bytes, here inside TLS.
    if (connect(fd, (sockaddr *)&sin, sizeof(sin)) != 0 || SSL_connect(pssl) != 1 || SSL_write(pssl, ach, 6) != 6 || !SslReadAll(pssl, ach, 6))
    {
        a_state.SkipWithError("TLS connection failed");
    }
    else
    {
        std::vector<char> vec(kChunk);
        for (auto _ : a_state)
        {
            platform.Send("pages bulkin " + std::to_string(kChunk) + " " + std::to_string(kMessages));
            for (int i = 0; i < kMessages; i++)
            {
                unsigned char au8[16];
                if (!SslReadAll(pssl, au8, 16) || !SslReadAll(pssl, vec.data(), kChunk))
                {
                    a_state.SkipWithError("SSL_read failed");
                    break;
                }
            }
            platform.Answer();
        }
        a_state.SetBytesProcessed((int64_t)a_state.iterations() * kMessages * (int64_t)kChunk);
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
    SSL_free(pssl);
    close(fd);
    SSL_CTX_free(psslctx);
}
BENCHMARK(BM_PlainSslReadBulkInTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRecvBulkIn(benchmark::State &a_state)
{
    Platform &platform = Shared();
    const int fd = ConnectLoopback(platform.mapPort["bulkin"]);
    std::vector<char> vec(kChunk);
    for (auto _ : a_state)
    {
        platform.Send("pages bulkin " + std::to_string(kChunk) + " " + std::to_string(kMessages));
        for (int i = 0; i < kMessages; i++)
        {
            // Each message starts with a header of 16 bytes, read apart so that vec receives the
            // payload only. The byte rate leaves the headers out.
            unsigned char au8[16];
            if (!RecvAll(fd, au8, 16) || !RecvAll(fd, vec.data(), kChunk))
            {
                a_state.SkipWithError("recv failed");
                return;
            }
        }
        platform.Answer();
    }
    close(fd);
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * kMessages * (int64_t)kChunk);
}
BENCHMARK(BM_PlainRecvBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockUnlockCycle(benchmark::State &a_state)
{
    Platform &platform = Shared();
    COsUsb osusb;
    osusb.Init(2, nullptr, nullptr, nullptr);
    OsUsbOpen osusbopen = Description(platform);
    osusbopen.bNoDeviceLock = 1;
    OpenFound(osusb, osusbopen);
    for (auto _ : a_state)
    {
        // Unlock is called only after a successful Lock. The open lies outside the loop and is not
        // timed.
        if (osusb.Lock(0) != OS_STS_SUCCESS || osusb.Unlock() != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("lock failed");
            return;
        }
    }
}
BENCHMARK(BM_LockUnlockCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same two documents by hand: lock-out and lock-in connections, request,
// reply, unlock, reply, close.
void BM_PlainLockUnlockCycle(benchmark::State &a_state)
{
    Platform &platform = Shared();
    char szRequest[2048];
    uint64_t u64Length = 0;
    {
        // The device layer writes the lock request, so both cycles send the same kind of document.
        // The object is gone before the timing starts.
        COsUsb osusb;
        osusb.GetResourceLockRequest(szRequest, sizeof(szRequest), &u64Length, 1);
    }
    const std::string strUnlock = "<resourceunlock><lockid>100</lockid></resourceunlock>";
    auto exchange = [](int a_fdOut, int a_fdIn, const std::string &a_str) {
        std::string strFrame(16, '\0');
        // The first word is the length of the frame with its header: the unlock document has 53
        // characters, so it holds 69. The words are copied in the machine's own byte order.
        const uint32_t au32[4] = {(uint32_t)(a_str.size() + 16), 1u | (16u << 16), 0, 100};
        memcpy(strFrame.data(), au32, 16);
        strFrame += a_str;
        if (send(a_fdOut, strFrame.data(), strFrame.size(), 0) != (ssize_t)strFrame.size())
            return false;
        uint32_t au32Header[4];
        // A length below 16 is refused before the subtraction: the type is unsigned, so 15 - 16
        // would ask for a vector of 4294967295 bytes.
        if (!RecvAll(a_fdIn, au32Header, 16) || au32Header[0] < 16)
            return false;
        std::vector<char> vec(au32Header[0] - 16);
        return RecvAll(a_fdIn, vec.data(), vec.size());
    };
    for (auto _ : a_state)
    {
        const int fdOut = ConnectLoopback(platform.mapPort["lockout"]);
        const int fdIn = ConnectLoopback(platform.mapPort["lockin"]);
        // The unlock goes out only after the whole reply to the lock has been read. The request is
        // built with its length, so it does not depend on a terminating zero.
        const bool blOk = exchange(fdOut, fdIn, std::string(szRequest, u64Length)) && exchange(fdOut, fdIn, strUnlock);
        // Closed before the result is looked at, so a failed exchange does not leave the
        // connections open.
        close(fdIn);
        close(fdOut);
        if (!blOk)
        {
            a_state.SkipWithError("exchange failed");
            return;
        }
    }
}
BENCHMARK(BM_PlainLockUnlockCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace
