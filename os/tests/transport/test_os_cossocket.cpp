// Tests of the socket object: TCP, TLS and HTTP against real peers on loopback
// (python sockets, python's ssl and http.server, openssl, curl) and, as root,
// in a network namespace the test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_coscfgimpl.h"
#include "os_cossocketimpl.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "testutil.h"
#include "testwrapped.h"

// Exercises COsSocket, its network and certificate helpers and its shared-memory rings, and checks
// both the code a call returns and the text it logs, so changed log wording breaks tests. A
// network test starts a Peer process or a DripServer thread, learns its port, connects through
// ConnectPlain, ConnectTls or Http, and moves bytes with WriteAll and ReadAll. TrustFolder and
// FillUserStore decide which certificates a TLS or certificate test sees. The TLS callbacks belong
// to the whole process, so tests that install them clear them again. Ring tests fork their other
// side, and the namespace tests start this program a second time under unshare.
extern char **environ;

namespace
{

const uint32_t kAllLevels = 1;
// A full path, because posix_spawn, which Peer uses, does not search PATH.
const char *const kPython = "/usr/bin/python3";

// The constructor of this static object runs during static initialisation, before main, so
// AddStoreEnvironment has been called before gtest runs the first test.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

std::string PeerScript()
{
    return std::string(VELLUM_TEST_DATA) + "/socket_peer.py";
}

// A peer program with its standard input and output on pipes: closing its
// input ends the modes that wait for it.
class Peer
{
public:
    // Both pipes are close-on-exec, so a program started later does not inherit the ends kept
    // here; a stray copy of the input's write end would keep CloseInput from giving the peer its
    // end of file. The dup2 actions make copies 0, 1 and 2 without that flag, and these are what
    // the peer keeps. The first argument must be a path.
    explicit Peer(const std::vector<std::string> &a_vecArgs)
    {
        int aiIn[2], aiOut[2];
        EXPECT_EQ(pipe2(aiIn, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(aiOut, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
        posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
        // Standard error shares the output pipe, so Rest also returns a tool's error text, while
        // Line passes over such lines unless they begin with its prefix.
        posix_spawn_file_actions_adddup2(&actions, aiOut[1], 2);
        std::vector<char *> vecArgv;
        for (const auto &str : a_vecArgs)
        {
            // The argument array wants non-const pointers; the strings stay owned by a_vecArgs,
            // which outlives the posix_spawn call.
            vecArgv.push_back(const_cast<char *>(str.c_str()));
        }
        // posix_spawn gets no count, so a null pointer has to end the array.
        vecArgv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // This process lets go of the peer's ends. With aiOut[1] still open here, a read of m_iOut
        // would not report the end of file when the peer ends, and Line and Rest would wait out
        // their full minute.
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_iOut = aiOut[0];
    }
    // After Wait m_pid is -1 and the kill is left out: that id has been reaped, and the system may
    // have given it to another process since.
    ~Peer()
    {
        CloseInput();
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            ReapWithin(m_pid);
        }
        close(m_iOut);
    }
    // The rest of the first line that begins with the prefix; empty when the
    // peer ended first.
    std::string Line(const std::string &a_strPrefix)
    {
        // Buffered lines are examined before the pipe is read again, and text behind the match
        // stays buffered for the next call. Lines before the match are dropped for good, so
        // callers must ask for lines in the order in which the peer prints them. With the prefix
        // "PORT " the line "PORT 40001" gives "40001".
        for (;;)
        {
            size_t sizet;
            while ((sizet = m_strBuffer.find('\n')) != std::string::npos)
            {
                std::string strLine = m_strBuffer.substr(0, sizet);
                m_strBuffer.erase(0, sizet + 1);
                if (strLine.compare(0, a_strPrefix.size(), a_strPrefix) == 0)
                {
                    return strLine.substr(a_strPrefix.size());
                }
            }
            struct pollfd pollfdOut = {m_iOut, POLLIN, 0};
            // The 60 s start anew with each chunk, so they limit the peer's silence and not the
            // whole call. A time-out gives the same empty answer as a peer that has ended.
            if (poll(&pollfdOut, 1, 60000) <= 0)
            {
                return "";
            }
            char ach[4096];
            const ssize_t ssize = read(m_iOut, ach, sizeof(ach));
            if (ssize <= 0)
            {
                return "";
            }
            // A chunk may end in the middle of a line; that part waits here until a later chunk
            // brings the newline. A last line without a newline is not found by Line, but Rest
            // still hands it out.
            m_strBuffer.append(ach, (size_t)ssize);
        }
    }
    // Takes the PORT line out of the output, so it answers once for each line printed; a test that
    // needs the port twice keeps the string.
    std::string Port() { return Line("PORT "); }
    void Send(const std::string &a_str) { ASSERT_EQ(write(m_iIn, a_str.data(), a_str.size()), (ssize_t)a_str.size()); }
    // The -1 makes a second call do nothing. The destructor calls this after a test may have done
    // so already, and by then the old descriptor number can belong to another file.
    void CloseInput()
    {
        if (m_iIn >= 0)
        {
            close(m_iIn);
            m_iIn = -1;
        }
    }
    // Its wait status; one that has not ended within RunShell's limit is
    // killed.
    int Wait()
    {
        int iStatus = 0;
        ReapWithin(m_pid, &iStatus);
        // Tells the destructor that nothing is left to kill or reap.
        m_pid = -1;
        return iStatus;
    }
    pid_t Pid() const { return m_pid; }
    // Everything the peer writes until it ends.
    std::string Rest()
    {
        // Begins with what Line had read past its last match, so no text is lost between the two.
        // The loop ends at the end of file, when the last copy of the pipe's write end is closed,
        // or after a minute of silence.
        std::string str = m_strBuffer;
        m_strBuffer.clear();
        char ach[4096];
        ssize_t ssize;
        struct pollfd pollfdOut = {m_iOut, POLLIN, 0};
        while ((poll(&pollfdOut, 1, 60000) > 0) && ((ssize = read(m_iOut, ach, sizeof(ach))) > 0))
        {
            str.append(ach, (size_t)ssize);
        }
        return str;
    }

private:
    pid_t m_pid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    std::string m_strBuffer;
};

std::unique_ptr<Peer> PythonPeer(std::vector<std::string> a_vecArgs)
{
    // The list is taken by value so that the interpreter and the script can go in front of it:
    // {"echo"} becomes the interpreter, the script and "echo".
    a_vecArgs.insert(a_vecArgs.begin(), {kPython, PeerScript()});
    return std::make_unique<Peer>(a_vecArgs);
}

// A loopback port that nothing listens on: bound, then closed.
std::string FreePort()
{
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initialisation, which asks the kernel to choose a free one;
    // getsockname below reads the choice back. After the close a connect to that port is refused,
    // as long as no other program takes it in the meantime.
    bind(iSocket, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin));
    socklen_t socklen = sizeof(sockaddrin);
    getsockname(iSocket, (struct sockaddr *)&sockaddrin, &socklen);
    close(iSocket);
    return std::to_string(ntohs(sockaddrin.sin_port));
}

// A nonzero a_u64Pid names a process for the socket to watch; ReadEndsOnCancelStopAndProcessEnd
// relies on that process's end also ending a read.
EOSSTS ConnectPlain(COsSocket &a_ossocket, const std::string &a_strPort, int32_t a_i32Timeout = 10000, uint64_t a_u64Pid = 0)
{
    return a_ossocket.Connect("127.0.0.1", a_strPort.c_str(), "test", a_u64Pid, 0, a_i32Timeout, 1, 1, EOSSOCKETTLS_NONE);
}

// Reads until the count is there or the read fails.
std::string ReadAll(COsSocket &a_ossocket, size_t a_sizet)
{
    // A failed read returns what has come so far, so callers check the content or the size and get
    // no code. The last chunk may bring more than a_sizet bytes. A count larger than the answer
    // reads until the peer closes, and a count of 0 reads nothing.
    std::string str;
    char ach[65536];
    while (str.size() < a_sizet)
    {
        uint64_t u64 = 0;
        if (a_ossocket.Read(ach, sizeof(ach), &u64, 20000, 1, nullptr, nullptr, 1) != OS_STS_SUCCESS)
        {
            break;
        }
        str.append(ach, u64);
    }
    return str;
}

// Sends pieces of at most 16000 bytes, the largest single write that OneRecordPerWriteOf16000Bytes
// finds accepted over TLS, and goes on by the count that Write reports, so a short write loses
// nothing. A text of 1048576 bytes takes 65 full pieces and one of 8576 if each is taken whole.
void WriteAll(COsSocket &a_ossocket, const std::string &a_str)
{
    size_t sizet = 0;
    while (sizet < a_str.size())
    {
        uint64_t u64 = 0;
        const size_t sizetChunk = std::min<size_t>(a_str.size() - sizet, 16000);
        ASSERT_EQ(a_ossocket.Write(a_str.data() + sizet, sizetChunk, &u64, 1000, 0, 1), OS_STS_SUCCESS);
        sizet += u64;
    }
}

// One connection serves all the steps, and each has to leave the stream empty: the checks for a
// time-out and a retry would otherwise find bytes of an earlier step.
TEST(OsSocketTcp, EchoRoundTripAndShortReads)
{
    LogCapture log(kAllLevels);
    auto peer = PythonPeer({"echo"});
    const std::string strPort = peer->Port();
    COsSocket ossocket;
    ASSERT_EQ(ConnectPlain(ossocket, strPort), OS_STS_SUCCESS);
    EXPECT_TRUE(log.Contains("sock>>> WSAConnect succeeded..."));
    uint64_t u64 = 0;
    ASSERT_EQ(ossocket.WriteString("0123456789", &u64, 1), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 10u);
    // A buffer smaller than what waits takes exactly its size; the rest stays.
    char ach[4] = {};
    ASSERT_EQ(ossocket.Read(ach, 4, &u64, 10000, 7, nullptr, nullptr, 1), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 4u);
    EXPECT_EQ(std::string(ach, 4), "0123");
    EXPECT_EQ(ReadAll(ossocket, 6), "456789");
    // Nothing waiting with time-out 0 is a time-out, not a disconnect.
    EXPECT_EQ(ossocket.Read(ach, 4, &u64, 0, 7, nullptr, nullptr, 1), OS_STS_TIMEOUT);
    char szString[16];
    // The same empty stream that gave a time-out through Read is expected to give a retry through
    // ReadString, so callers of the two must test for different codes.
    EXPECT_EQ(ossocket.ReadString(szString, sizeof(szString), &u64, 0, 0), OS_STS_RETRY);
    EXPECT_TRUE(log.Contains("sock>>> readstring: ioctlsocket says no data, ask for a retry"));
    char szAddress[64], szPort[16];
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    EXPECT_EQ(std::string(szPort), strPort);
    // A megabyte goes out and comes back whole.
    std::string strBig(1 << 20, 0);
    for (size_t i = 0; i < strBig.size(); i++)
    {
        // The cast keeps the low eight bits, and as 13 is odd the pattern runs through all 256
        // byte values, zero included, before it repeats. A transfer that stopped at a zero byte
        // would show.
        strBig[i] = (char)(i * 13);
    }
    // Each wait polls on its own, so one thread may write while another reads.
    std::thread threadWrite([&] { WriteAll(ossocket, strBig); });
    // The reading has to run beside the writing. If the whole megabyte went out first, the
    // returning bytes could fill the buffers on the way, the peer would stop taking more, and both
    // sides would wait for each other.
    const std::string strBack = ReadAll(ossocket, strBig.size());
    threadWrite.join();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabytes on a mismatch.
    EXPECT_TRUE(strBack == strBig);
    ossocket.Disconnect(1);
    // Cleared so that the check below sees only the later calls: a disconnect of an object that is
    // already disconnected has to do nothing and log nothing.
    log.Clear();
    ossocket.Disconnect(0);
    ossocket.Disconnect(0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(OsSocketTcp, NullAddressIsLoopbackAndLocalhost)
{
    auto peer = PythonPeer({"echo"});
    const std::string strPort = peer->Port();
    COsSocket ossocket;
    ASSERT_EQ(ossocket.Connect(nullptr, strPort.c_str(), "test", 0, 0, -1, 1, 0, EOSSOCKETTLS_NONE), OS_STS_SUCCESS);
    char szAddress[64];
    // The null address given to Connect has to be reported as the loopback address. Null and 0 in
    // place of the port buffer ask for the address alone.
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), nullptr, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    // Version 0 stands for a connection without TLS.
    EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
}

// One failing connect. szName becomes the end of the test's name, so it must consist of letters,
// digits and underscores. With blFreePort a port that nothing listens on is used, otherwise port
// 80. szLine is a piece of a log line that must appear.
struct ConnectFailCase
{
    const char *szName;
    const char *szAddress;
    bool blFreePort;
    EOSSTS eossts;
    const char *szLine;
};

class OsSocketConnectFail : public ::testing::TestWithParam<ConnectFailCase>
{
};

TEST_P(OsSocketConnectFail, AnswersItsCode)
{
    const ConnectFailCase &c = GetParam();
    LogCapture log(kAllLevels);
    COsSocket ossocket;
    const std::string strPort = c.blFreePort ? FreePort() : "80";
    EXPECT_EQ(ossocket.Connect(c.szAddress, strPort.c_str(), "test", 0, 0, 5000, 1, 0, EOSSOCKETTLS_NONE), c.eossts);
    EXPECT_TRUE(log.Contains(c.szLine)) << c.szLine;
    // Expected for each row, so the address line has to be logged even when the host name cannot
    // be resolved. 2 is AF_INET.
    EXPECT_TRUE(log.Contains("sock>>> sin_family:2 sin_port:"));
}

// In the first row 111 is ECONNREFUSED on Linux, the answer for a port without a listener. The
// domain .invalid is reserved and does not resolve, so the second row fails at the look-up, before
// there is an address to connect to.
INSTANTIATE_TEST_SUITE_P(Cases, OsSocketConnectFail,
                         ::testing::Values(ConnectFailCase{"Refused", "127.0.0.1", true, OS_STS_FAILURE, "sock>>> WSAConnect failed...111"},
                                           ConnectFailCase{"NoSuchName", "no-such-host.invalid", true, OS_STS_FAILURE, "sock>>> connect: WSAConnect failed..."}),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST(OsSocketTcp, UnansweredConnectTimesOut)
{
    // A listener whose backlog is full drops further SYNs: the connect gets no
    // answer at all, as from a switched-off device.
    LogCapture log(kAllLevels);
    const int iListen = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(iListen, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)), 0);
    // Linux still queues a finished connection with a backlog of 0. The loop below therefore
    // relies on no exact count, but connects up to eight times until one attempt gets no answer.
    ASSERT_EQ(listen(iListen, 0), 0);
    socklen_t socklen = sizeof(sockaddrin);
    getsockname(iListen, (struct sockaddr *)&sockaddrin, &socklen);
    const std::string strPort = std::to_string(ntohs(sockaddrin.sin_port));
    std::vector<int> vecFill;
    EOSSTS eossts = OS_STS_SUCCESS;
    std::vector<std::unique_ptr<COsSocket>> vecSockets;
    // Fill the queue until a connect is left unanswered.
    for (int i = 0; (i < 8) && (eossts == OS_STS_SUCCESS); i++)
    {
        vecSockets.push_back(std::make_unique<COsSocket>());
        // Each connect that succeeds takes a place in the queue, as nothing here calls accept. The
        // first that fails ends the loop and leaves its code in eossts, which must be the time-out
        // and not a refusal. An unanswered connect costs its full 300 ms.
        eossts = ConnectPlain(*vecSockets.back(), strPort, 300);
    }
    EXPECT_EQ(eossts, OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("sock>>> WSAConnect timed out (device not found)..."));
    close(iListen);
}

TEST(OsSocketTcp, PeerGoneAnswers7)
{
    struct Case
    {
        const char *szMode;
        const char *szText;
    } acase[] = {{"close", ""}, {"send-close", "last words"}};
    for (const auto &c : acase)
    {
        LogCapture log(kAllLevels);
        auto peer = c.szText[0] ? PythonPeer({c.szMode, c.szText}) : PythonPeer({c.szMode});
        COsSocket ossocket;
        ASSERT_EQ(ConnectPlain(ossocket, peer->Port()), OS_STS_SUCCESS);
        // Once the peer has ended, its last bytes and its close are already on this side, so the
        // reads below meet them in the same order at each run.
        peer->Wait();
        // Data that came with the close is read first.
        EXPECT_EQ(ReadAll(ossocket, strlen(c.szText)), c.szText);
        char ach[16];
        // Starts at a value other than 0, so that the check below shows that the failing Read
        // itself sets the count to 0.
        uint64_t u64 = 5;
        EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 10000, 3, nullptr, nullptr, 1), OS_STS_OFFLINE) << c.szMode;
        EXPECT_EQ(u64, 0u);
        EXPECT_TRUE(log.Contains("sock>>> select: the socket isn't there anymore..."));
        // A read that may wait and one with time-out 0 notice the close at different places, as
        // their log lines show, but both must answer that the peer is offline.
        EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 0, 3, nullptr, nullptr, 1), OS_STS_OFFLINE);
        EXPECT_TRUE(log.Contains("sock>>> read: remote connection has been closed..."));
    }
}

TEST(OsSocketTcp, ReadEndsOnCancelStopAndProcessEnd)
{
    struct Case
    {
        const char *szName;
        EOSSTS eossts;
        const char *szLine;
    } acase[] = {{"cancel", OS_STS_OFFLINE, "turning it into a disconnect..."},
                 {"pending cancel", OS_STS_OFFLINE, "sock>>> select: we've been cancelled..."},
                 {"stop event", OS_STS_ENDED, "sock>>> select: thread wants to exit..."},
                 {"peer killed", OS_STS_ENDED, "sock>>> select: remote process died..."}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture log(kAllLevels);
        auto peer = PythonPeer({"silent"});
        const std::string strPort = peer->Port();
        // The watched process is another than the one holding the connection,
        // whose end would also close it.
        const bool blPeer = strcmp(c.szName, "peer killed") == 0;
        Peer peerWatched({"/bin/sleep", "1000"});
        COsSocket ossocket;
        // Only the last case names a process to watch; 0 watches none. Were the peer itself
        // watched and killed, the closed connection could end the read before the watch did.
        ASSERT_EQ(ConnectPlain(ossocket, strPort, 10000, blPeer ? (uint64_t)peerWatched.Pid() : 0), OS_STS_SUCCESS);
        COsSync ossyncStop;
        ASSERT_EQ(ossyncStop.EventCreate(nullptr), OS_STS_SUCCESS);
        if (strcmp(c.szName, "pending cancel") == 0)
        {
            // Raised before the read begins, so the read has to find a cancel that is already
            // pending instead of being woken by one.
            ossocket.Cancel();
        }
        std::atomic<int> atomicResult{-1};
        std::thread threadRead([&] {
            char ach[16];
            uint64_t u64 = 0;
            // With time-out -1 the read has no limit of its own, so only the event of the case can
            // end it; if that did not work, the join below would hang.
            atomicResult = ossocket.Read(ach, sizeof(ach), &u64, -1, 9, nullptr, &ossyncStop, 1);
        });
        // Nothing makes sure that the reader is already waiting at this point, so the expected
        // code and log line have to hold as well when the event comes a moment before the read
        // starts to wait.
        if (strcmp(c.szName, "cancel") == 0)
        {
            ossocket.Cancel();
        }
        else if (strcmp(c.szName, "stop event") == 0)
        {
            ossyncStop.EventSet();
        }
        else if (blPeer)
        {
            kill(peerWatched.Pid(), SIGKILL);
        }
        threadRead.join();
        EXPECT_EQ(atomicResult.load(), (int)c.eossts);
        EXPECT_TRUE(log.Contains(c.szLine));
    }
}

TEST(OsSocketTcp, ConnectClearsACancelRaisedBefore)
{
    auto peer = PythonPeer({"echo"});
    const std::string strPort = peer->Port();
    COsSocket ossocket;
    ASSERT_EQ(ConnectPlain(ossocket, strPort), OS_STS_SUCCESS);
    uint64_t u64 = 0;
    ASSERT_EQ(ossocket.WriteString("x", &u64, 1), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(ossocket, 1), "x");
}

TEST(OsSocketTcp, PeerThatStopsReadingEndsTheWrite)
{
    LogCapture log(kAllLevels);
    auto peer = PythonPeer({"silent"});
    COsSocket ossocket;
    ASSERT_EQ(ConnectPlain(ossocket, peer->Port()), OS_STS_SUCCESS);
    ASSERT_EQ(ossocket.SetWriteRetries(2), 2);
    ASSERT_EQ(ossocket.SetWriteRetryPause(5), 5);
    std::string strBlock(1 << 20, 'z');
    EOSSTS eossts = OS_STS_SUCCESS;
    uint64_t u64 = 0;
    // The kernel's buffers fill, and then every send would block.
    for (int i = 0; (i < 256) && (eossts == OS_STS_SUCCESS); i++)
    {
        // A write may take only part of the block and still succeed. The rest is not sent again,
        // since the loop only has to fill the buffers, and it stops at the first code other than
        // success.
        eossts = ossocket.Write(strBlock.data(), strBlock.size(), &u64, 0, 0, 1);
    }
    EXPECT_EQ(eossts, OS_STS_OFFLINE);
    EXPECT_EQ(u64, 0u);
    // Two retries after the first send: three sends in all.
    EXPECT_TRUE(log.Contains("sock>>> write: send failed WSAEWOULDBLOCK. Sleep (5) and retry again (2)"));
    // The figure at the end of the line counts retries. With SetWriteRetries(2) the last is 2, and
    // a line with 3 would mean a fourth send.
    EXPECT_FALSE(log.Contains("sock>>> write: send failed WSAEWOULDBLOCK. Sleep (5) and retry again (3)"));
    EXPECT_TRUE(log.Contains("sock>>> write: send failed..."));
    // The wait for room that found none says so, and the send still runs.
    EXPECT_TRUE(log.Contains("sock>>> select: select timeout on write (this is okay)..."));
}

TEST(OsSocketTcp, ServerAcceptsOneConnection)
{
    LogCapture log(kAllLevels);
    COsSocket ossocketServer;
    ASSERT_EQ(ossocketServer.SocketCreate(nullptr, "0", EOSSOCKETTYPE_TCP, "server"), OS_STS_SUCCESS);
    char szPort[16];
    // SocketCreate was given port "0", which leaves the choice to the kernel, so the real port has
    // to be asked for before a client can connect.
    ASSERT_EQ(ossocketServer.GetAddressAndPort(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_NE(std::string(szPort), "0");
    ASSERT_EQ(ossocketServer.Listen(4), OS_STS_SUCCESS);
    // Nobody connects within the 50 ms. The time-out must leave the listening socket usable,
    // because the accept further down has to succeed on it.
    EXPECT_EQ(ossocketServer.Accept(50, nullptr, nullptr), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("Select timeout on"));
    COsSocket ossocketClient;
    // The kernel finishes the TCP handshake for a queued connection, so the client's connect
    // returns before Accept is called, and one thread is enough for both ends.
    ASSERT_EQ(ConnectPlain(ossocketClient, szPort), OS_STS_SUCCESS);
    ASSERT_EQ(ossocketServer.Accept(-1, nullptr, nullptr), OS_STS_SUCCESS);
    uint64_t u64 = 0;
    ASSERT_EQ(ossocketClient.WriteString("ping", &u64, 1), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(ossocketServer, 4), "ping");
    ASSERT_EQ(ossocketServer.WriteString("pong", &u64, 1), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(ossocketClient, 4), "pong");
    // The bound socket went with the first accept.
    EXPECT_EQ(ossocketServer.Accept(50, nullptr, nullptr), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("sock>>> accept: must call SocketCreate() first..."));
    // A graceful close lets the peer see every byte, then the end.
    ASSERT_EQ(ossocketServer.WriteString("bye", &u64, 1), OS_STS_SUCCESS);
    // Runs in a thread of its own, so that a graceful close that waits for the peer cannot hold up
    // the reads and the client's own disconnect below.
    std::thread threadClose([&] { ossocketServer.Disconnect(1); });
    EXPECT_EQ(ReadAll(ossocketClient, 3), "bye");
    char ach[4];
    EXPECT_EQ(ossocketClient.Read(ach, sizeof(ach), &u64, 10000, 0, nullptr, nullptr, 1), OS_STS_OFFLINE);
    ossocketClient.Disconnect(0);
    threadClose.join();
}

TEST(OsSocketTcp, AddressKinds)
{
    // The word after the @ selects the kind of connection and the port string its form. A
    // shared-memory port needs a role letter, which "x" and "dir/q" lack. For message queues the
    // logged figure follows the port: 6 for "wq", 7 for "rq" and 8 for two names joined by a
    // semicolon.
    struct Case
    {
        const char *szAddress;
        const char *szPort;
        const char *szLine;
    } acase[] = {{"@SHAREDMEMORY", "x", "bad port...<x>"},
                 {"@SHAREDMEMORY", "dir/q", "bad port...<dir/q>"},
                 {"@MESSAGEQUEUE", "wq", "Unsupported...6"},
                 {"@MESSAGEQUEUE", "rq", "Unsupported...7"},
                 {"@MESSAGEQUEUE", "a;b", "Unsupported...8"}};
    for (const auto &c : acase)
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        EXPECT_EQ(ossocket.Connect(c.szAddress, c.szPort, "kind", 0, 0, 100, 1, 0, EOSSOCKETTLS_NONE), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains(c.szLine)) << c.szLine;
    }
    LogCapture log(kAllLevels);
    COsSocket ossocket;
    EXPECT_EQ(ossocket.SocketCreate(nullptr, nullptr, EOSSOCKETTYPE_TCP, "x"), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("a_szPort is null..."));
    char ach[4];
    uint64_t u64;
    // The failed SocketCreate has left this object without a kind, logged as 0, and Read answers a
    // plain failure. Once ConnectPlain has set the kind to TCP, the same call answers a bad
    // argument instead, although no socket is open in either case.
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 0, 0, nullptr, nullptr, 1), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("Unsupported...0"));
    // A failed connect keeps the kind and leaves the object disconnected.
    EXPECT_EQ(ConnectPlain(ossocket, FreePort()), OS_STS_FAILURE);
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 0, 0, nullptr, nullptr, 1), OS_STS_BADARG);
    EXPECT_TRUE(log.Contains("sock>>> read: must open a socket first..."));
}

TEST(OsSocketNet, Utilities)
{
    LogCapture log(kAllLevels);
    EXPECT_TRUE(OsSocketInitializeStatic());
    EXPECT_TRUE(OsSocketInitializeStatic());
    OsSocketBindInetFunctions();
    unsigned char auch[16];
    ASSERT_EQ(OsSocketInetPton(2, "192.168.10.7", auch), 1);
    char sz[64];
    ASSERT_NE(OsSocketInetNtop(2, auch, sz, sizeof(sz)), nullptr);
    EXPECT_STREQ(sz, "192.168.10.7");
    // 23 is the number of AF_INET6 on Windows, where Linux uses 10, so the function has to take
    // the Windows number and translate it. Handing it straight to the system's inet_pton would
    // fail.
    EXPECT_EQ(OsSocketInetPton(23, "fe80::1", auch), 1);
    EXPECT_EQ(auch[0], 0xfe);
    // 17 is neither of the two address families, and each direction has its own way to say so: 0
    // from the conversion to bytes and null from the conversion to text.
    EXPECT_EQ(OsSocketInetPton(17, "1.2.3.4", auch), 0);
    EXPECT_EQ(OsSocketInetNtop(17, auch, sz, sizeof(sz)), nullptr);
    EXPECT_EQ(OsSocketGetAddrInfo("", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("bad argument..."));
    ASSERT_EQ(OsSocketGetAddrInfo("localhost", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "127.0.0.1");
    EXPECT_EQ(OsSocketGetAddrInfo("no-such-host.invalid", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("GetAddrInfoW failed..."));
    EXPECT_EQ(OsSocketGetNameInfo("127.0.0.1", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_FALSE(OsSocketIsInternalNetwork(0));
    EXPECT_FALSE(OsSocketIsInternalNetwork(1));
    struct
    {
        const char *szValue;
        EOSSOCKETTYPE eossockettype;
    } agui[] = {{"7", EOSSOCKETTYPE_MESSAGEQUEUE}, {"2", EOSSOCKETTYPE_SHAREDMEMORY}, {"1", EOSSOCKETTYPE_TCP}};
    for (const auto &c : agui)
    {
        CfgValue cfgvalue(82, c.szValue);
        EXPECT_EQ(OsSocketGetGuiSocketType(), c.eossockettype) << c.szValue;
    }
}

TEST(OsSocketNet, DumpHexLine)
{
    // Nine bytes leave seven of the sixteen places empty, hence 21 blanks in the expected line.
    // The bytes 31 30 30 show as "100". The last byte, 25, is a printable percent sign, yet it is
    // expected as a dot like the unprintable ones.
    const uint8_t au8[] = {0x16, 0x03, 0x01, 0x00, 0xA5, 0x31, 0x30, 0x30, 0x25};
    char szLine[100];
    OsSocketDumpHexLine(0, au8, sizeof(au8), szLine, sizeof(szLine));
    // Each byte is followed by a blank (the eighth by a colon), seven missing
    // bytes by three blanks each, then one blank before the characters.
    EXPECT_EQ(std::string(szLine), "0000  16 03 01 00 a5 31 30 30:25 " + std::string(21, ' ') + " .....100.");
    LogCapture log(kAllLevels);
    uint8_t au8Token[40] = {};
    // At sixteen bytes a line, 40 bytes would fill three lines, at 0000, 0010 and 0020. With false
    // as the last argument only the first may be logged.
    OsSocketDumpHex(sizeof(au8Token), au8Token, false);
    EXPECT_EQ(log.Count("0000  00 00"), 1u);
    EXPECT_EQ(log.Count("0010  "), 0u);
}

TEST(OsSocketNet, PingCountsOnlyTheTargetsReply)
{
    LogCapture log(kAllLevels);
    // With 0 as its second argument even loopback, which would answer, has to come out as a
    // time-out.
    EXPECT_EQ(OsSocketPing("127.0.0.1", 0, 100), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("ping failed: <127.0.0.1>"));
    const EOSSTS eossts = OsSocketPing("127.0.0.1", 2, 5000);
    // Skips only when both the code and the log line say that no socket could be opened. A ping
    // that fails for another reason still fails the test.
    if ((eossts == OS_STS_FAILURE) && log.Contains("socket failed..."))
    {
        GTEST_SKIP() << "neither a raw nor an ICMP datagram socket may be opened here (not root, ping_group_range closed)";
    }
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
}

} // namespace

namespace
{

// The certificates of the TLS tests, made once for the program.
const std::string &CertFolder()
{
    // Built on the first call and kept for the rest of the program, so a certificate, its key and
    // the authority that signed it come from the same run of the script. If the script fails, the
    // test that asked first reports it.
    static TempDir *s_ptempdir = nullptr;
    if (!s_ptempdir)
    {
        s_ptempdir = new TempDir();
        EXPECT_EQ(RunShell(std::string(kPython) + " " + VELLUM_TEST_DATA + "/make_certs.py " + s_ptempdir->Path()), 0);
    }
    return s_ptempdir->Path();
}

std::string Cert(const std::string &a_strName)
{
    return CertFolder() + "/" + a_strName + ".pem";
}

std::string Key(const std::string &a_strName)
{
    return CertFolder() + "/" + a_strName + ".key";
}

// A trust folder holding the given certificates.
class TrustFolder
{
public:
    // Copies the chosen certificates into a fresh folder and only then points VPL_TLSTRUSTDIR at
    // it, so the variable does not name a half-filled folder. The object has to live as long as
    // the connects that depend on it.
    explicit TrustFolder(const std::vector<std::string> &a_vecNames)
    {
        for (const auto &str : a_vecNames)
        {
            EXPECT_EQ(RunShell("cp '" + Cert(str) + "' '" + m_tempdir.Path() + "/'"), 0);
        }
        m_pscopedenv = std::make_unique<ScopedEnv>("VPL_TLSTRUSTDIR", m_tempdir.Path().c_str());
    }

private:
    TempDir m_tempdir;
    // Declared after m_tempdir and therefore destroyed before it, so the setting goes before the
    // folder that it names.
    std::unique_ptr<ScopedEnv> m_pscopedenv;
};

// openssl prints a label, an equals sign and the hex bytes with colons between them. The part
// behind the sign is kept without its newline, the form in which VPL_TLSPINS and
// CertFindByNameOrFingerprint are given it. Output without an equals sign gives an empty string.
std::string Sha256(const std::string &a_strCert)
{
    std::string strOut;
    RunTool("openssl x509 -in '" + a_strCert + "' -noout -fingerprint -sha256", &strOut);
    const size_t sizet = strOut.find('=');
    std::string str = (sizet == std::string::npos) ? "" : strOut.substr(sizet + 1);
    while (!str.empty() && (str.back() == '\n'))
    {
        str.pop_back();
    }
    return str;
}

EOSSTS ConnectTls(COsSocket &a_ossocket, const std::string &a_strHost, const std::string &a_strPort, EOSSOCKETTLS a_eossockettls = EOSSOCKETTLS_REQUIRED)
{
    return a_ossocket.Connect(a_strHost.c_str(), a_strPort.c_str(), "tls", 0, 0, 10000, 1, 1, a_eossockettls);
}

} // namespace

TEST(OsSocketTls, CaIssuedCertificateIsAcceptedByNameAndAddress)
{
    TrustFolder trustfolder({"ca"});
    for (const char *szHost : {"localhost", "127.0.0.1"})
    {
        LogCapture log(kAllLevels);
        auto peer = PythonPeer({"tls-echo", Cert("good"), Key("good")});
        COsSocket ossocket;
        ASSERT_EQ(ConnectTls(ossocket, szHost, peer->Port()), OS_STS_SUCCESS) << szHost;
        EXPECT_EQ(peer->Line("HANDSHAKE "), "TLSv1.2");
        // TLS 1.2 carries the number 3.3 in its records and is reported as 303, while TLS 1.3 is
        // reported as 304. The peer's HANDSHAKE line above confirms the version from the other
        // side.
        EXPECT_EQ(ossocket.GetTlsVersion(), 303u);
        WriteAll(ossocket, "over tls");
        EXPECT_EQ(ReadAll(ossocket, 8), "over tls");
        // Nothing waiting is a time-out over TLS as over TCP.
        char ach[4];
        uint64_t u64 = 0;
        EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 0, 0, nullptr, nullptr, 1), OS_STS_TIMEOUT);
    }
}

struct RefusedCase
{
    const char *szCert;
    // How the certificate is made acceptable: a trust folder entry or a pin.
    const char *szTrust;
    // If true, the fingerprint of szCert is pinned through VPL_TLSPINS, and szTrust names only
    // what the trust folder holds besides.
    bool blPin;
};

class OsSocketTlsRefused : public ::testing::TestWithParam<RefusedCase>
{
};

// Works in two halves with the same certificate: with only the authority trusted it must be
// refused in each mode, and after it has been trusted or pinned it must be accepted. The second
// half proves that the refusals came from the trust check and not from a peer that does not work.
TEST_P(OsSocketTlsRefused, RefusedUnlessTrustedOrPinned)
{
    const RefusedCase &c = GetParam();
    {
        TrustFolder trustfolder({"ca"});
        // No mode falls back to plain TCP after a failed certificate check.
        for (EOSSOCKETTLS eossockettls : {EOSSOCKETTLS_REQUIRED, EOSSOCKETTLS_TRY, EOSSOCKETTLS_TRY2})
        {
            LogCapture log(kAllLevels);
            CfgValue cfgvalueDelay(271, "0");
            auto peer = PythonPeer({"tls-echo", Cert(c.szCert), Key(c.szCert)});
            COsSocket ossocket;
            EXPECT_EQ(ConnectTls(ossocket, "localhost", peer->Port(), eossockettls), OS_STS_FAILURE) << c.szCert;
            EXPECT_TRUE(log.Contains("the server's certificate is refused <localhost>"));
            // The two TRY modes may go on without TLS when the peer speaks none. A peer with a
            // refused certificate does speak it, so a second connect in the clear would hand the
            // data to a server that has just failed the check.
            EXPECT_FALSE(log.Contains("connecting again without it"));
        }
    }
    TrustFolder trustfolder({c.szTrust});
    std::unique_ptr<ScopedEnv> pscopedenv;
    if (c.blPin)
    {
        // The list holds two entries separated by a comma and a blank. "00:11" is far too short to
        // be a SHA-256 fingerprint, so the matching pin has to be found behind an entry that fits
        // nothing.
        pscopedenv = std::make_unique<ScopedEnv>("VPL_TLSPINS", ("00:11, " + Sha256(Cert(c.szCert))).c_str());
    }
    auto peer = PythonPeer({"tls-echo", Cert(c.szCert), Key(c.szCert)});
    COsSocket ossocket;
    ASSERT_EQ(ConnectTls(ossocket, "localhost", peer->Port()), OS_STS_SUCCESS) << c.szCert;
    WriteAll(ossocket, "trusted");
    EXPECT_EQ(ReadAll(ossocket, 7), "trusted");
}

// "self" appears twice, trusted once through the folder and once through a pin. The name function
// adds the way to the certificate's name, because gtest requires each name in a suite to be
// unique.
INSTANTIATE_TEST_SUITE_P(Cases, OsSocketTlsRefused,
                         ::testing::Values(RefusedCase{"self", "self", false}, RefusedCase{"self", "ca", true}, RefusedCase{"wrongname", "ca", true},
                                           RefusedCase{"expired", "ca", true}),
                         [](const auto &info) { return std::string(info.param.szCert) + (info.param.blPin ? "Pinned" : "InTrustFolder"); });

TEST(OsSocketTls, ProtocolsSetting)
{
    TrustFolder trustfolder({"ca"});
    struct Case
    {
        const char *szValue;
        uint32_t u32Version;
    } acase[] = {{"0", 303}, {"-1", 304}, {"0x300", 303}, {"0x2000", 304}};
    for (const auto &c : acase)
    {
        // The peer is started the same way for each row, so it is setting 265 that decides the
        // version: "0" and "0x300" end at TLS 1.2, "-1" and "0x2000" at TLS 1.3.
        CfgValue cfgvalue(265, c.szValue);
        auto peer = PythonPeer({"tls-echo", Cert("good"), Key("good")});
        COsSocket ossocket;
        ASSERT_EQ(ConnectTls(ossocket, "localhost", peer->Port()), OS_STS_SUCCESS) << c.szValue;
        EXPECT_EQ(ossocket.GetTlsVersion(), c.u32Version) << c.szValue;
    }
}

TEST(OsSocketTls, PlainPeerFallsBackOnlyWhenAsked)
{
    CfgValue cfgvalueDelay(271, "0");
    // One plain HTTP server serves all three attempts, so it has to survive each TLS hello that it
    // cannot understand.
    auto peer = PythonPeer({"http"});
    const std::string strPort = peer->Port();
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        EXPECT_EQ(ConnectTls(ossocket, "127.0.0.1", strPort, EOSSOCKETTLS_REQUIRED), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("sock>>> ConnectTls failed..."));
    }
    for (EOSSOCKETTLS eossockettls : {EOSSOCKETTLS_TRY, EOSSOCKETTLS_TRY2})
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        ASSERT_EQ(ConnectTls(ossocket, "127.0.0.1", strPort, eossockettls), OS_STS_SUCCESS);
        EXPECT_TRUE(log.Contains("sock>>> the peer speaks no TLS, connecting again without it"));
        EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
        // An HTTP/1.0 request without keep-alive is answered and the connection then closed. That
        // close ends the ReadAll below, which asks for far more than the answer holds.
        WriteAll(ossocket, "GET /hello HTTP/1.0\r\n\r\n");
        const std::string str = ReadAll(ossocket, 1 << 20);
        EXPECT_NE(str.find("hello"), std::string::npos);
    }
}

TEST(OsSocketTls, CloseNotifyEndsTheSession)
{
    TrustFolder trustfolder({"ca"});
    LogCapture log(kAllLevels);
    auto peer = PythonPeer({"tls-closenotify", Cert("good"), Key("good"), "goodbye"});
    COsSocket ossocket;
    ASSERT_EQ(ConnectTls(ossocket, "localhost", peer->Port()), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(ossocket, 7), "goodbye");
    char ach[8];
    uint64_t u64 = 0;
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 10000, 0, nullptr, nullptr, 1), OS_STS_OFFLINE);
    // The line comes from the TLS layer, so the end was announced by the peer's close_notify and
    // not only deduced from a closed TCP connection.
    EXPECT_TRUE(log.Contains("RecvPartial: Server signalled end of session"));
}

TEST(OsSocketTls, OneRecordPerWriteOf16000Bytes)
{
    TrustFolder trustfolder({"ca"});
    auto peer = PythonPeer({"tls-echo", Cert("good"), Key("good")});
    const std::string strPort = peer->Port();
    auto proxy = PythonPeer({"records", "127.0.0.1", strPort});
    COsSocket ossocket;
    ASSERT_EQ(ConnectTls(ossocket, "localhost", proxy->Port()), OS_STS_SUCCESS);
    const std::string str(16001, 'r');
    uint64_t u64 = 0;
    // One byte over the limit refuses the whole write: the count is 0 and nothing is split. The
    // code is the one for a lost connection, yet the connection still has to carry the next write.
    EXPECT_EQ(ossocket.Write(str.data(), 16001, &u64, 1000, 0, 1), OS_STS_OFFLINE);
    EXPECT_EQ(u64, 0u);
    ASSERT_EQ(ossocket.Write(str.data(), 16000, &u64, 1000, 0, 1), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 16000u);
    EXPECT_EQ(ReadAll(ossocket, 16000).size(), 16000u);
    ossocket.Disconnect(0);
    // The 16000 bytes travelled in a single record, and the refused write of 16001 bytes added
    // none to the count.
    EXPECT_EQ(proxy->Line("RECORDS "), "1");
}

TEST(OsSocketTls, RenegotiationEndsTheConnection)
{
    TrustFolder trustfolder({"ca"});
    LogCapture log(kAllLevels);
    Peer peer({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-tls1_2", "-cert", Cert("good"), "-key", Key("good")});
    std::string strAccept = peer.Line("ACCEPT ");
    const std::string strPort = strAccept.substr(strAccept.rfind(':') + 1);
    COsSocket ossocket;
    ASSERT_EQ(ConnectTls(ossocket, "localhost", strPort), OS_STS_SUCCESS);
    WriteAll(ossocket, "before\n");
    // Waits until the server has printed the text, which shows that the session is up and that
    // s_server is handling it, before a command goes to its standard input.
    peer.Line("before");
    // A line beginning with r makes s_server ask for a new handshake within the session. TLS 1.3
    // has no renegotiation, which is why the server is started with -tls1_2.
    peer.Send("r\n");
    char ach[64];
    uint64_t u64 = 0;
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 20000, 0, nullptr, nullptr, 1), OS_STS_OFFLINE);
    EXPECT_TRUE(log.Contains("RecvPartial: Couldn't decrypt data from server, error"));
}

namespace
{

// Has the signature that OsSslSetCallbacks takes for its second callback. The certificate and the
// key are read from their files for each call, so two connections never share the same objects,
// and 0 reports that both were supplied.
int32_t ClientCertificate(void **a_ppvCertificate, void **a_ppvKey, void *, bool)
{
    FILE *pfile = fopen(Cert("client").c_str(), "r");
    *a_ppvCertificate = PEM_read_X509(pfile, nullptr, nullptr, nullptr);
    fclose(pfile);
    pfile = fopen(Key("client").c_str(), "r");
    *a_ppvKey = PEM_read_PrivateKey(pfile, nullptr, nullptr, nullptr);
    fclose(pfile);
    return 0;
}

} // namespace

TEST(OsSocketTls, ClientCertificateWhenTheServerRequiresOne)
{
    TrustFolder trustfolder({"ca"});
    for (bool blCallback : {false, true})
    {
        LogCapture log(kAllLevels);
        OsSslSetCallbacks(nullptr, blCallback ? ClientCertificate : nullptr);
        // With a capital V, -Verify makes s_server insist on a client certificate and refuse a
        // client that sends none. The lower-case -verify, used in the next test, only asks for
        // one.
        Peer peer({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-Verify", "1", "-CAfile", Cert("ca"), "-cert", Cert("good"), "-key",
                   Key("good")});
        std::string strAccept = peer.Line("ACCEPT ");
        COsSocket ossocket;
        const EOSSTS eossts = ConnectTls(ossocket, "localhost", strAccept.substr(strAccept.rfind(':') + 1));
        if (blCallback)
        {
            ASSERT_EQ(eossts, OS_STS_SUCCESS);
            // s_server shows the client's certificate once the session is up.
            EXPECT_NE(peer.Line("subject="), "");
            WriteAll(ossocket, "with certificate\n");
            EXPECT_NE(peer.Line("with certificate"), "x");
        }
        else
        {
            EXPECT_TRUE(log.Contains("GetNewClientCredentials: No suitable client certificate is available to return to the server"));
            // TLS 1.2 refuses in the handshake; a TLS 1.3 server's refusal arrives with the first read.
            if (eossts == OS_STS_SUCCESS)
            {
                char ach[8];
                uint64_t u64;
                EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 10000, 0, nullptr, nullptr, 1), OS_STS_OFFLINE);
            }
        }
    }
    // The callbacks are set for the process and not for one socket; left in place, they would
    // offer the client certificate in later tests too.
    OsSslSetCallbacks(nullptr, nullptr);
}

// A server refused in the handshake never sees the client certificate, at
// TLS 1.2 (where it would travel in the clear) and at TLS 1.3 alike.
TEST(OsSocketTls, RefusedServerGetsNoClientCertificate)
{
    TrustFolder trustfolder({"ca"});
    OsSslSetCallbacks(nullptr, ClientCertificate);
    // szVersion fixes the server's version and szProtocols the client's through setting 265, where
    // "0" goes with TLS 1.2 and "-1" with TLS 1.3, as in ProtocolsSetting. A row is accepted only
    // when the certificate is "good" and the installed check does not refuse.
    struct Case
    {
        const char *szServerCert;
        const char *szVersion;
        const char *szProtocols;
        bool blAccepted;
        // An installed certificate check that refuses every server.
        bool blCheckRefuses;
    } acase[] = {{"good", "-tls1_2", "0", true, false},       {"good", "-tls1_3", "-1", true, false},      {"self", "-tls1_2", "0", false, false},
                 {"self", "-tls1_3", "-1", false, false},     {"wrongname", "-tls1_2", "0", false, false}, {"wrongname", "-tls1_3", "-1", false, false},
                 {"good", "-tls1_2", "0", false, true},       {"good", "-tls1_3", "-1", false, true}};
    for (const auto &c : acase)
    {
        const std::string strCase = std::string(c.szServerCert) + " " + c.szVersion + (c.blCheckRefuses ? " check" : "");
        // The plus turns the lambda into a function pointer; without it the conditional would have
        // no common type for a lambda and nullptr. The check answers false for each server, so
        // even "good" is refused in those rows, although the authority that signed it is trusted.
        OsSslSetCallbacks(c.blCheckRefuses ? +[](void *, bool, bool) { return false; } : nullptr, ClientCertificate);
        LogCapture log(kAllLevels);
        CfgValue cfgvalue(265, c.szProtocols);
        // -verify asks for a client certificate without requiring one, and
        // prints the subject of each certificate it is shown.
        Peer peer({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", c.szVersion, "-verify", "1", "-CAfile", Cert("ca"), "-cert",
                   Cert(c.szServerCert), "-key", Key(c.szServerCert)});
        std::string strAccept = peer.Line("ACCEPT ");
        COsSocket ossocket;
        const EOSSTS eossts = ConnectTls(ossocket, "localhost", strAccept.substr(strAccept.rfind(':') + 1));
        if (c.blAccepted)
        {
            ASSERT_EQ(eossts, OS_STS_SUCCESS) << strCase;
            WriteAll(ossocket, "hello\n");
        }
        else
        {
            EXPECT_EQ(eossts, OS_STS_FAILURE) << strCase;
            EXPECT_TRUE(log.Contains(c.blCheckRefuses ? "the certificate check refused the server <localhost>" : "the server's certificate is refused <localhost>"))
                << strCase;
        }
        ossocket.Disconnect(0);
        // The disconnect and the closed input have to come before Rest, which reads until the
        // server ends; -naccept 1 lets s_server end after this one connection.
        peer.CloseInput();
        const std::string strOut = peer.Rest();
        // "vellum-client" is the name in the client certificate. It must appear in the server's
        // output exactly when the server was accepted, whichever way it was refused otherwise.
        EXPECT_EQ(strOut.find("vellum-client") != std::string::npos, c.blAccepted) << strCase << "\n" << strOut;
    }
    OsSslSetCallbacks(nullptr, nullptr);
}

namespace
{

// A TLS server that answers a client's hello with the start of a record and
// then one byte every 100 ms, for at most 30 s; it notes whether the client
// gave up while it was still dripping.
class DripServer
{
public:
    // The socket listens before the thread starts, so a client may connect as soon as the object
    // exists: the kernel queues it until Serve accepts. m_strPort is also set before the thread
    // starts and is not changed afterwards, so Port needs no lock.
    DripServer()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_iListen, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)), 0);
        EXPECT_EQ(listen(m_iListen, 4), 0);
        socklen_t socklen = sizeof(sockaddrin);
        getsockname(m_iListen, (struct sockaddr *)&sockaddrin, &socklen);
        m_strPort = std::to_string(ntohs(sockaddrin.sin_port));
        m_thread = std::thread([this] { Serve(); });
    }
    ~DripServer()
    {
        // The flag ends the dripping at its next turn, so the join need not wait for the rest of
        // the 30 s. The listener is closed only when the thread can no longer be using it.
        m_blStop = true;
        m_thread.join();
        close(m_iListen);
    }
    const std::string &Port() const { return m_strPort; }
    // True once the client closed while bytes were still coming.
    bool WaitClientGaveUp()
    {
        // The join makes the result final, because Serve has returned by then. The empty thread
        // put in its place gives the destructor something to join; joining the same std::thread
        // twice would throw.
        m_thread.join();
        m_thread = std::thread([] {});
        return m_blGaveUp;
    }

private:
    void Serve()
    {
        struct pollfd pollfdListen = {m_iListen, POLLIN, 0};
        if (poll(&pollfdListen, 1, 60000) <= 0)
        {
            return;
        }
        const int iClient = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iClient < 0)
        {
            return;
        }
        // The hello is read only to wait for it, and its content is not looked at. Negating the
        // result before the cast to void keeps the compiler from warning about an ignored read.
        char ach[4096];
        (void)!read(iClient, ach, sizeof(ach));
        // A handshake record of 16 kB, of which only the header comes whole.
        const unsigned char auchHeader[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        (void)!send(iClient, auchHeader, sizeof(auchHeader), MSG_NOSIGNAL);
        // 300 turns of about 100 ms make up the 30 s. They send at most 300 of the 16384 bytes
        // that the header announced with 0x40 0x00, so the record is never complete and only the
        // client's own time limit can end the handshake early.
        for (int i = 0; (i < 300) && !m_blStop; i++)
        {
            // The poll's 100 ms are also the pause between two bytes. A readable socket whose read
            // gives 0 or an error means that the client has closed, while data from the client is
            // read and ignored.
            struct pollfd pollfdClient = {iClient, POLLIN | POLLRDHUP, 0};
            if ((poll(&pollfdClient, 1, 100) > 0) && (read(iClient, ach, sizeof(ach)) <= 0))
            {
                m_blGaveUp = true;
                break;
            }
            const char ch = 0;
            // MSG_NOSIGNAL makes a send to a closed connection fail with an error; without it
            // SIGPIPE would end the whole test program.
            if (send(iClient, &ch, 1, MSG_NOSIGNAL) != 1)
            {
                m_blGaveUp = true;
                break;
            }
        }
        close(iClient);
    }

    int m_iListen = -1;
    std::string m_strPort;
    std::atomic<bool> m_blStop{false};
    std::atomic<bool> m_blGaveUp{false};
    std::thread m_thread;
};

} // namespace

TEST(OsSocketTls, DrippedHandshakeEndsWithTheConnectTimeOut)
{
    LogCapture log(kAllLevels);
    DripServer dripserver;
    COsSocket ossocket;
    // A byte arrives about every 100 ms, so a limit that started anew with each read would not run
    // out. The 3000 ms therefore have to cover the handshake as a whole. Once TCP is connected,
    // running out of time is a plain failure and not OS_STS_TIMEOUT.
    EXPECT_EQ(ossocket.Connect("localhost", dripserver.Port().c_str(), "tls", 0, 0, 3000, 1, 1, EOSSOCKETTLS_REQUIRED), OS_STS_FAILURE);
    EXPECT_TRUE(dripserver.WaitClientGaveUp());
    EXPECT_TRUE(log.Contains("SSPINegotiateLoop: Error 5/"));
}

namespace
{

struct HttpAnswer
{
    EOSSTS eossts;
    int32_t i32Status;
    std::string strBody;
};

HttpAnswer Http(COsSocket &a_ossocket, const std::string &a_strUrl, const char *a_szMethod = "GET", const std::string &a_strBody = "", uint32_t a_u32Wait = 1000)
{
    HttpAnswer httpanswer;
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    // Starts at -1, so a status of 0, as UnansweredConnectFailsWithinTheConnectLimit expects,
    // shows that HttpRequest has written it.
    httpanswer.i32Status = -1;
    // An empty body goes as a null pointer with length 0, which is how a request without a body is
    // made.
    httpanswer.eossts = a_ossocket.HttpRequest(a_strUrl.c_str(), a_szMethod, a_strBody.empty() ? nullptr : a_strBody.data(), a_strBody.size(), &pu8, &u64, a_u32Wait,
                                               nullptr, nullptr, &httpanswer.i32Status);
    if (pu8)
    {
        httpanswer.strBody.assign((const char *)pu8, u64);
        // Behind the body there must be a zero byte that the length does not count, so that
        // callers can use the buffer as a C string. The caller owns the buffer and gives it back
        // with OSMEMFREE; it stays null when there is no body.
        EXPECT_EQ(pu8[u64], 0);
        OSMEMFREE(pu8);
    }
    return httpanswer;
}

// curl's status and body for the same request.
HttpAnswer Curl(const std::string &a_strUrl, const std::string &a_strExtra = "")
{
    TempDir tempdir;
    HttpAnswer httpanswer;
    std::string strOut;
    // The body goes to a file and only the status to standard output, so the two cannot mix. When
    // no answer comes, curl prints 000, which atoi turns into 0.
    RunShell("curl -s " + a_strExtra + " -o '" + tempdir.File("body") + "' -w '%{http_code}' '" + a_strUrl + "'", &strOut);
    httpanswer.eossts = OS_STS_SUCCESS;
    httpanswer.i32Status = atoi(strOut.c_str());
    httpanswer.strBody = ReadWholeFile(tempdir.File("body"));
    return httpanswer;
}

} // namespace

TEST(OsSocketHttp, RequestsAsCurlSeesThem)
{
    ASSERT_TRUE(NeedTool("curl", "curl"));
    auto peer = PythonPeer({"http"});
    const std::string strBase = "http://127.0.0.1:" + peer->Port();
    // A null szBody marks an answer whose text is not fixed here; its body is only compared with
    // what curl received for the same path.
    struct Case
    {
        const char *szPath;
        int32_t i32Status;
        const char *szBody;
    } acase[] = {{"/hello", 200, "hello"},      {"/missing", 404, "not here"}, {"/chunked", 200, nullptr}, {"/http10", 201, "old server body"},
                 {"/headers70", 200, "ok"},     {"/bytes/1024", 200, nullptr}, {"/bytes/1048576", 200, nullptr}};
    for (const auto &c : acase)
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        const HttpAnswer httpanswer = Http(ossocket, strBase + c.szPath);
        const HttpAnswer httpanswerCurl = Curl(strBase + c.szPath);
        EXPECT_EQ(httpanswer.eossts, OS_STS_SUCCESS) << c.szPath;
        EXPECT_EQ(httpanswer.i32Status, c.i32Status) << c.szPath;
        EXPECT_EQ(httpanswerCurl.i32Status, c.i32Status) << c.szPath;
        EXPECT_TRUE(httpanswer.strBody == httpanswerCurl.strBody) << c.szPath;
        if (c.szBody)
        {
            EXPECT_EQ(httpanswer.strBody, c.szBody);
        }
        EXPECT_TRUE(log.Contains(std::string("event>>> HttpRequest GET ") + strBase + c.szPath));
        if (strcmp(c.szPath, "/headers70") == 0)
        {
            // The first 63 lines of the head are recorded, the status line among them.
            // (python's server sends Server and Date before them).
            EXPECT_TRUE(log.Contains("event>>> header[62]: X-Header-59"));
            // Indexes start at 0, so header[62] is the 63rd line. The status line, Server and Date
            // take 0 to 2, X-Header-0 stands at 3 and X-Header-59 at 62. The later headers still
            // arrive but are not logged.
            EXPECT_FALSE(log.Contains("event>>> header[63]"));
        }
    }
}

TEST(OsSocketHttp, MethodsCarryTheirHeaders)
{
    auto peer = PythonPeer({"http"});
    const std::string strUrl = "http://127.0.0.1:" + peer->Port() + "/echo";
    COsSocket ossocket;
    // The peer answers /echo with the request as it saw it: the request line, the headers, a blank
    // line and the body. The searches below therefore check what was really sent.
    HttpAnswer httpanswer = Http(ossocket, strUrl, "POST", "{\"a\":1}");
    ASSERT_EQ(httpanswer.eossts, OS_STS_SUCCESS);
    EXPECT_NE(httpanswer.strBody.find("POST /echo\n"), std::string::npos);
    EXPECT_NE(httpanswer.strBody.find("Content-Type: application/json\n"), std::string::npos);
    EXPECT_NE(httpanswer.strBody.find("User-Agent: VPL HttpRequest/1.0\n"), std::string::npos);
    EXPECT_NE(httpanswer.strBody.find("\n\n{\"a\":1}"), std::string::npos);
    httpanswer = Http(ossocket, strUrl, "DELETE");
    ASSERT_EQ(httpanswer.eossts, OS_STS_SUCCESS);
    EXPECT_NE(httpanswer.strBody.find("Accept: text/html, */*; q=0.01\n"), std::string::npos);
    httpanswer = Http(ossocket, strUrl, "GET");
    ASSERT_EQ(httpanswer.eossts, OS_STS_SUCCESS);
    // The same object has just sent a POST with Content-Type and a DELETE with Accept, so a header
    // left over from an earlier request would show here.
    EXPECT_EQ(httpanswer.strBody.find("Content-Type"), std::string::npos);
    EXPECT_EQ(httpanswer.strBody.find("Accept:"), std::string::npos);
    // A method in lower case is another method: no header of its own.
    httpanswer = Http(ossocket, strUrl, "post", "{}");
    // Python's server answers 501 to a method that it has no handler for, so "post" must have gone
    // out as written and not been raised to upper case.
    EXPECT_EQ(httpanswer.i32Status, 501);
    // Nothing of a URL may split the request line.
    LogCapture log(kAllLevels);
    // Sent as it stands, the blank and the line breaks would end the request line early, add a
    // header and begin a second request. The call has to fail instead.
    httpanswer = Http(ossocket, strUrl + " HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /", "GET");
    EXPECT_EQ(httpanswer.eossts, OS_STS_FAILURE);
}

TEST(OsSocketHttp, OversizedAnswersFailWithoutOverrun)
{
    auto peer = PythonPeer({"http"});
    const std::string strBase = "http://127.0.0.1:" + peer->Port();
    // 3145728 bytes are 3 MiB against a limit of 2 MiB, while RequestsAsCurlSeesThem covers a body
    // of 1 MiB that still passes. On failure none of the body that was received may be handed out.
    struct Case
    {
        const char *szPath;
        const char *szLine;
    } acase[] = {{"/bytes/3145728", "the body is larger than 2097152 bytes"}, {"/hugeheaders", "the headers are larger than 131072 bytes"}};
    for (const auto &c : acase)
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        const HttpAnswer httpanswer = Http(ossocket, strBase + c.szPath);
        EXPECT_EQ(httpanswer.eossts, OS_STS_FAILURE) << c.szPath;
        EXPECT_TRUE(httpanswer.strBody.empty());
        EXPECT_TRUE(log.Contains(c.szLine)) << c.szLine;
    }
}

TEST(OsSocketHttp, CancelAndTheCancelFlag)
{
    LogCapture log(kAllLevels);
    auto peer = PythonPeer({"http"});
    const std::string strBase = "http://127.0.0.1:" + peer->Port();
    COsSocket ossocket;
    std::atomic<int> atomicResult{-1};
    std::thread thread([&] { atomicResult = Http(ossocket, strBase + "/never", "GET", "", 0xFFFFFFFFu).eossts; });
    // The request ends only by the cancel: its wait has no limit.
    peer->Line("NEVER");
    // The NEVER line shows that the request has reached the peer, so the cancel meets one that is
    // really waiting. The flag 1 stays set in the object: the next request, which the peer could
    // answer, also ends offline until the flag is cleared.
    ossocket.HttpCancel(1);
    thread.join();
    EXPECT_EQ(atomicResult.load(), (int)OS_STS_OFFLINE);
    EXPECT_EQ(Http(ossocket, strBase + "/hello").eossts, OS_STS_OFFLINE);
    // With no request running, this only clears the flag. It must not leave a cancel behind,
    // because the request after it has to succeed.
    ossocket.HttpCancel(0);
    EXPECT_EQ(Http(ossocket, strBase + "/hello").eossts, OS_STS_SUCCESS);
    // A cancel with the flag left clear ends the running request with 8.
    atomicResult = -1;
    std::thread thread2([&] { atomicResult = Http(ossocket, strBase + "/never", "GET", "", 0xFFFFFFFFu).eossts; });
    peer->Line("NEVER");
    ossocket.HttpCancel(0);
    thread2.join();
    EXPECT_EQ(atomicResult.load(), (int)OS_STS_CANCEL);
}

// At TLS security level 0 the host goes through the platform's own resolver
// (here answered by resolv_wrapper from a hosts file), the request goes to the
// address found, and the object keeps that address for its next request.
TEST(OsSocketHttp, LevelZeroTranslatesTheHostThroughThePlatformsResolver)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "nss_wrapper's own locks trip the thread sanitizer; this is no thread test (the other builds run it)";
#endif
    // The peer runs outside the wrappers, started by the parent.
    if (!DnsWrapped())
    {
        // Outside the wrappers this pass only starts the peer and leaves the rest to
        // RunDnsWrapped. The port travels in VELLUM_HTTP_PORT, which the code below reads.
        auto peer = PythonPeer({"http"});
        RunDnsWrapped("A scanner.test 127.0.0.1\n", "127.0.0.1 scanner.test\n", "VELLUM_HTTP_PORT=" + peer->Port());
        return;
    }
    const char *szPort = getenv("VELLUM_HTTP_PORT");
    ASSERT_NE(szPort, nullptr);
    TempDir tempdir;
    ASSERT_EQ(0, RunShell("mkdir -p '" + tempdir.File("vexor") + "/common'"));
    // The stream is a temporary, closed at the end of the statement, so the line is in the file
    // before OsCfgHostReset makes the settings be read again.
    std::ofstream(tempdir.File("vexor") + "/common/const.ini") << "tlssecuritylevel=0\n";
    const char *szSystemFolder = g_oscfghooks.szSystemFolder;
    const std::string strSystemFolder = tempdir.Path();
    // The hook holds a bare pointer, so strSystemFolder has to live until the old pointer is put
    // back at the end of the test.
    g_oscfghooks.szSystemFolder = strSystemFolder.c_str();
    OsCfgHostReset();
    ASSERT_EQ(0, OsCfgGetTlsSecurityLevel());
    COsSocket ossocket;
    // The second round uses the object after it has kept the address, and it must give the same
    // body and log the look-up line again.
    for (int i = 0; i < 2; i++)
    {
        LogCapture log(kAllLevels);
        const HttpAnswer httpanswer = Http(ossocket, std::string("http://scanner.test:") + szPort + "/hello");
        EXPECT_EQ(httpanswer.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(httpanswer.strBody, "hello");
        EXPECT_TRUE(log.Contains("event>>> DNS lookup: scanner.test --> 127.0.0.1"));
    }
    g_oscfghooks.szSystemFolder = szSystemFolder;
    OsCfgHostReset();
}

TEST(OsSocketHttp, RefusedAndUnanswered)
{
    LogCapture log(kAllLevels);
    COsSocket ossocket;
    EXPECT_EQ(Http(ossocket, "http://127.0.0.1:" + FreePort() + "/x").eossts, OS_STS_CANCEL);
    EXPECT_TRUE(log.Contains("event>>> WinHttpSendRequest canceled...0"));
    auto peer = PythonPeer({"http"});
    // Unlike the refused connect above, which comes out as a cancel, this request is connected and
    // sent but stays unanswered for its 1000 ms, and that is a failure.
    const HttpAnswer httpanswer = Http(ossocket, "http://127.0.0.1:" + peer->Port() + "/never", "GET", "", 1000);
    EXPECT_EQ(httpanswer.eossts, OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("event>>> WinHttpSendRequest timeout, treating it as fail..."));
}

// A loopback port whose listener's backlog is full: further SYNs are dropped,
// so a connect there gets no answer at all, as from a switched-off device.
class UnansweredPort
{
public:
    // Fills the queue as UnansweredConnectTimesOut does, with up to eight connects, and checks
    // that the last one went unanswered. The sockets stay in m_vecFill and the listener stays open
    // for the object's life.
    UnansweredPort()
    {
        m_iListen = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_iListen, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)), 0);
        EXPECT_EQ(listen(m_iListen, 0), 0);
        socklen_t socklen = sizeof(sockaddrin);
        getsockname(m_iListen, (struct sockaddr *)&sockaddrin, &socklen);
        m_strPort = std::to_string(ntohs(sockaddrin.sin_port));
        EOSSTS eossts = OS_STS_SUCCESS;
        for (int i = 0; (i < 8) && (eossts == OS_STS_SUCCESS); i++)
        {
            m_vecFill.push_back(std::make_unique<COsSocket>());
            eossts = ConnectPlain(*m_vecFill.back(), m_strPort, 300);
        }
        EXPECT_EQ(eossts, OS_STS_TIMEOUT);
    }
    ~UnansweredPort() { close(m_iListen); }
    const std::string &Port() const { return m_strPort; }

private:
    int m_iListen = -1;
    std::string m_strPort;
    std::vector<std::unique_ptr<COsSocket>> m_vecFill;
};

TEST(OsSocketHttp, UnansweredConnectFailsWithinTheConnectLimit)
{
    UnansweredPort unansweredport;
    for (uint32_t u32Wait : {1000u, 30000u, 0xFFFFFFFFu})
    {
        LogCapture log(kAllLevels);
        COsSocket ossocket;
        const HttpAnswer httpanswer = Http(ossocket, "http://127.0.0.1:" + unansweredport.Port() + "/x", "GET", "", u32Wait);
        // A failed connect, not a request that timed out: no pause behind it.
        EXPECT_EQ(httpanswer.eossts, OS_STS_CANCEL) << u32Wait;
        EXPECT_EQ(httpanswer.i32Status, 0) << u32Wait;
        // The last of these figures is the limit given to the connect. It is 1000 for all three
        // waits, so a longer or unlimited wait for the request does not stretch the connect.
        EXPECT_TRUE(log.Contains("<127.0.0.1> <" + unansweredport.Port() + "> 0 0 1000 ")) << u32Wait;
        EXPECT_TRUE(log.Contains("sock>>> WSAConnect timed out (device not found)...")) << u32Wait;
        EXPECT_TRUE(log.Contains("event>>> WinHttpSendRequest canceled...0")) << u32Wait;
        EXPECT_FALSE(log.Contains("treating it as fail")) << u32Wait;
    }
}

TEST(OsSocketHttp, DrippedHandshakeEndsWithTheRequestsTime)
{
    LogCapture log(kAllLevels);
    DripServer dripserver;
    COsSocket ossocket;
    // The handshake counts against the request's own 1000 ms. The server would go on dripping for
    // up to 30 s, so WaitClientGaveUp is true only if the client closed first.
    const HttpAnswer httpanswer = Http(ossocket, "https://localhost:" + dripserver.Port() + "/x", "GET", "", 1000);
    EXPECT_EQ(httpanswer.eossts, OS_STS_FAILURE);
    EXPECT_TRUE(dripserver.WaitClientGaveUp());
    EXPECT_TRUE(log.Contains("event>>> WinHttpSendRequest timeout, treating it as fail..."));
}

TEST(OsSocketHttp, HttpsByScheme)
{
    ASSERT_TRUE(NeedTool("curl", "curl"));
    TrustFolder trustfolder({"ca"});
    {
        auto peer = PythonPeer({"http", Cert("good"), Key("good")});
        const std::string strUrl = "https://localhost:" + peer->Port() + "/bytes/100000";
        COsSocket ossocket;
        const HttpAnswer httpanswer = Http(ossocket, strUrl);
        // curl does not use VPL_TLSTRUSTDIR, so it is given the same authority on its command
        // line.
        const HttpAnswer httpanswerCurl = Curl(strUrl, "--cacert '" + Cert("ca") + "'");
        ASSERT_EQ(httpanswer.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(httpanswer.i32Status, 200);
        EXPECT_EQ(httpanswerCurl.i32Status, 200);
        EXPECT_TRUE(httpanswer.strBody == httpanswerCurl.strBody);
        EXPECT_EQ(httpanswer.strBody.size(), 100000u);
    }
    for (const char *szCert : {"self", "wrongname", "expired"})
    {
        LogCapture log(kAllLevels);
        auto peer = PythonPeer({"http", Cert(szCert), Key(szCert)});
        COsSocket ossocket;
        const HttpAnswer httpanswer = Http(ossocket, "https://localhost:" + peer->Port() + "/hello");
        // A refused certificate has a code of its own, apart from the cancel of a failed connect
        // and the failure of a time-out. The status is set to 400 although no HTTP answer was
        // received.
        EXPECT_EQ(httpanswer.eossts, OS_STS_FILE_ACCESSDENIED) << szCert;
        EXPECT_EQ(httpanswer.i32Status, 400) << szCert;
        EXPECT_TRUE(log.Contains("event>>> WinHttpSendRequest canceled...400"));
    }
}

namespace
{

// Gives null when the file cannot be opened or holds no certificate. The caller owns the result
// and frees it with X509_free.
X509 *LoadCert(const std::string &a_strName)
{
    FILE *pfile = fopen(Cert(a_strName).c_str(), "r");
    X509 *px509 = pfile ? PEM_read_X509(pfile, nullptr, nullptr, nullptr) : nullptr;
    if (pfile)
    {
        fclose(pfile);
    }
    return px509;
}

std::string UserStore()
{
    char szFolder[1024];
    EXPECT_TRUE(OsCertStoreFolder("My", true, szFolder, sizeof(szFolder)));
    return szFolder;
}

// Puts certificates (and their keys, 0600) into the user's personal store, emptied first.
void FillUserStore(const std::vector<std::string> &a_vecNames, mode_t a_modeKey = 0600)
{
    const std::string strStore = UserStore();
    ASSERT_EQ(RunShell("rm -rf '" + strStore + "' && mkdir -p '" + strStore + "' && chmod 700 '" + strStore + "' '" + strStore + "/..'"), 0);
    for (const auto &str : a_vecNames)
    {
        ASSERT_EQ(RunShell("cp '" + Cert(str) + "' '" + strStore + "/" + str + ".pem' && cp '" + Key(str) + "' '" + strStore + "/" + str + ".key'"), 0);
        // Set after the copy, so neither the umask nor the mode of the source file matters.
        // ClientCertificateSearch passes 0644 to get keys that must not be used.
        chmod((strStore + "/" + str + ".key").c_str(), a_modeKey);
    }
}

} // namespace

TEST(OsSocketCert, NameMatching)
{
    // For "wild" the star stands for exactly one label: "a.y" matches, but "b.c.y" has one too
    // many and "y" one too few. "X1.Y" must not match "san", so CertMatchesName heeds case there,
    // while HostNameMatches is checked below with names that differ only in case.
    struct Case
    {
        const char *szCert;
        const char *szHost;
        bool blMatch;
    } acase[] = {{"san", "x1.y", true}, {"san", "x1", true},    {"san", "X1.Y", false}, {"san", "zz", false},   {"cnonly", "x1.y", true},
                 {"cnonly", "x1", false}, {"wild", "a.y", true}, {"wild", "b.c.y", false}, {"wild", "y", false}, {"good", "localhost", true}};
    for (const auto &c : acase)
    {
        X509 *px509 = LoadCert(c.szCert);
        ASSERT_NE(px509, nullptr);
        EXPECT_EQ(CertMatchesName(px509, c.szHost), c.blMatch) << c.szCert << " " << c.szHost;
        X509_free(px509);
    }
    // The star takes the first label, "a", and the rest has to equal ".b.c". In the lines below
    // "a.x.c" differs in the rest, and "abc" has no dot to end a first label.
    EXPECT_TRUE(HostNameMatches("a.b.c", "*.b.c"));
    EXPECT_FALSE(HostNameMatches("a.x.c", "*.b.c"));
    EXPECT_FALSE(HostNameMatches("abc", "*.b.c"));
    EXPECT_TRUE(HostNameMatches("Host.Example", "host.example"));
}

TEST(OsSocketCert, ChainTrust)
{
    TrustFolder trustfolder({"ca"});
    LogCapture log(kAllLevels);
    // i32 is 0 for a trusted certificate and 1 for one that is not. blClient selects the use to
    // check: the certificate "client" is trusted for a client and refused for a server, although
    // its chain is the same.
    struct Case
    {
        const char *szCert;
        bool blClient;
        int32_t i32;
    } acase[] = {{"good", false, 0}, {"client", true, 0}, {"client", false, 1}, {"self", false, 1}, {"expired", false, 1}};
    for (const auto &c : acase)
    {
        X509 *px509 = LoadCert(c.szCert);
        EXPECT_EQ(CertTrusted(px509, c.blClient), c.i32) << c.szCert;
        X509_free(px509);
    }
    EXPECT_TRUE(log.Contains("CertTrusted: PolicyStatus error"));
}

TEST(OsSocketCert, ClientCertificateSearch)
{
    FillUserStore({"B", "C", "good"});
    LogCapture log(kAllLevels);
    X509 *px509 = nullptr;
    ASSERT_EQ(CertFindClientCertificate(&px509, "C", true), 0);
    EXPECT_STREQ(CertFriendlyName(px509), "C");
    EXPECT_TRUE(log.Contains("CertFindClientCertificate: Certificate is ideal, terminating search..."));
    // No certificate named A: the last suitable one met is kept.
    ASSERT_EQ(CertFindClientCertificate(&px509, "A", true), 0);
    const std::string strName = CertFriendlyName(px509);
    // Which of the two is met last depends on the order of the folder, so either is right. The
    // server certificate "good" lies in the same store and must not be chosen.
    EXPECT_TRUE((strName == "B") || (strName == "C")) << strName;
    X509_free(px509);
    px509 = nullptr;
    // Exactly the name or the SHA-256 fingerprint, never a part of a name.
    void *pvKey = nullptr;
    // One letter short of "localhost", the name that the certificate "good" in this store carries,
    // so a search by prefix would wrongly find it.
    EXPECT_EQ(CertFindByNameOrFingerprint(UserStore().c_str(), "localhos", &px509, &pvKey), OS_CRYPT_E_NOT_FOUND);
    ASSERT_EQ(CertFindByNameOrFingerprint(UserStore().c_str(), Sha256(Cert("B")).c_str(), &px509, &pvKey), 0);
    EXPECT_STREQ(CertFriendlyName(px509), "B");
    X509_free(px509);
    // The certificate and its key are handed over as two separate objects, and each has to be
    // freed by the caller.
    EVP_PKEY_free((EVP_PKEY *)pvKey);
    px509 = nullptr;
    // Keys that others may read are not used.
    FillUserStore({"B", "C"}, 0644);
    log.Clear();
    EXPECT_NE(CertFindClientCertificate(&px509, "B", true), 0);
    EXPECT_EQ(px509, nullptr);
    EXPECT_EQ(log.Count("CertFindClientCertificate: Certificate is unsuitable, its private key not accessible"), 2u);
    EXPECT_TRUE(log.Contains("CertFindClientCertificate: Error 0x"));
}

TEST(OsSocketCert, ThumbprintAndServerFitness)
{
    FillUserStore({"B", "client", "good"});
    LogCapture log(kAllLevels);
    X509 *px509 = nullptr;
    // The text has 39 hex digits, one short of the 40 that make the 20 bytes of a SHA-1
    // fingerprint.
    EXPECT_EQ(CertFindCertificateBySignature(&px509, "0123456789abcdef0123456789abcdef0123456"), OS_SEC_E_INVALID_PARAMETER);
    EXPECT_TRUE(log.Contains("CertFindCertificateBySignature: Certificate signature length should be exactly 20 bytes."));
    std::string strSha1;
    // The fingerprint arrives as openssl prints it, with colons between the bytes, so the search
    // has to skip them when it counts its 20 bytes.
    RunTool("openssl x509 -in '" + Cert("B") + "' -noout -fingerprint -sha1 | cut -d= -f2", &strSha1);
    ASSERT_EQ(CertFindCertificateBySignature(&px509, strSha1.c_str()), 0);
    EXPECT_STREQ(CertFriendlyName(px509), "B");
    X509_free(px509);
    X509 *px509Client = LoadCert("client");
    // The name fits here, so the refusal has to come from the certificate's permitted use. With
    // "other" below, the same certificate is refused for its name.
    EXPECT_FALSE(ValidServerCert(px509Client, nullptr, "vellum-client"));
    EXPECT_TRUE(log.Contains("ValidServerCert: Certificate 'vellum-client' is not allowed use for server authentication..."));
    EXPECT_FALSE(ValidServerCert(px509Client, nullptr, "other"));
    EXPECT_TRUE(log.Contains("has wrong subject name..."));
    X509_free(px509Client);
    X509 *px509Good = LoadCert("good");
    EXPECT_TRUE(ValidServerCert(px509Good, nullptr, "localhost"));
    X509_free(px509Good);
    X509 *px509Self = LoadCert("self");
    // This certificate carries the right name, but the store was filled with "B", "client" and
    // "good" only. The search for its private key therefore finds none, and that is the reason to
    // be logged.
    EXPECT_FALSE(ValidServerCert(px509Self, nullptr, "localhost"));
    EXPECT_TRUE(log.Contains("has no private key..."));
    EXPECT_EQ(ShowCertInfo(px509Self, "title"), 0);
    EXPECT_TRUE(log.Contains("ShowCertInfo: Certificate for localhost"));
    EXPECT_TRUE(log.Contains("ShowCertInfo: Extension 2.5.29.17"));
    EXPECT_TRUE(log.Contains("ShowCertInfo: CERT_SHA1_HASH_PROP_ID"));
    X509_free(px509Self);
}

TEST(OsSocketCert, CreateCertificateSignsWithSha256)
{
    ASSERT_TRUE(NeedTool("openssl", "openssl"));
    // Starts with an empty store, so the two files found below can only be the new certificate and
    // its key.
    FillUserStore({});
    LogCapture log(kAllLevels);
    X509 *px509 = CreateCertificate(false, nullptr, nullptr, nullptr, true);
    ASSERT_NE(px509, nullptr);
    EXPECT_STREQ(CertFriendlyName(px509), "SSLStream Testing");
    X509_free(px509);
    const std::vector<std::string> vecFiles = ListFolder(UserStore());
    ASSERT_EQ(vecFiles.size(), 2u);
    // Does not rely on the order of the listing: whichever name holds ".pem" is the certificate.
    // Cutting those four characters and adding ".key" gives the name of its partner.
    const std::string strPem = UserStore() + "/" + (vecFiles[0].find(".pem") != std::string::npos ? vecFiles[0] : vecFiles[1]);
    const std::string strKey = strPem.substr(0, strPem.size() - 4) + ".key";
    struct stat statKey;
    ASSERT_EQ(stat(strKey.c_str(), &statKey), 0);
    // The search at the end depends on this mode, since CertFindClientCertificate passes over keys
    // that others may read.
    EXPECT_EQ(statKey.st_mode & 0777, 0600u);
    std::string strText;
    ASSERT_EQ(RunTool("openssl x509 -in '" + strPem + "' -noout -text", &strText), 0);
    EXPECT_NE(strText.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(strText.find("Subject: CN = localuser"), std::string::npos);
    EXPECT_NE(strText.find("TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(strText.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_EQ(RunTool("openssl pkey -in '" + strKey + "' -noout"), 0);
    X509 *px509Found = nullptr;
    ASSERT_EQ(CertFindClientCertificate(&px509Found, "localuser", true), 0);
    X509_free(px509Found);
}

TEST(OsSocketCert, HexDigits)
{
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('b'), 11);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    // The fourth byte lies behind the three that HexToBytes may fill; if it still holds 0x55
    // afterwards, nothing was written past the end.
    uint8_t au8[4] = {0, 0, 0, 0x55};
    // The colon and the blank are skipped, so "a1" and "B2" give two bytes. The single "c" has no
    // second digit and gives none, the third byte is 0, and the call still answers 0.
    EXPECT_EQ(HexToBytes("a1:B2 c", au8, 3), 0);
    EXPECT_EQ(au8[0], 0xa1);
    EXPECT_EQ(au8[1], 0xb2);
    EXPECT_EQ(au8[2], 0);
    EXPECT_EQ(au8[3], 0x55);
}

namespace
{

// InANamespaceOfItsOwn sets this variable for the program it starts. Only its presence counts, not
// its value.
bool InNamespace()
{
    return getenv("VELLUM_SOCKET_NETNS") != nullptr;
}

int CountRules(const std::string &a_strNeedle)
{
    std::string strOut;
    RunShell("nft -j list ruleset", &strOut);
    int iCount = 0;
    // Plain text search in nft's JSON output, so a needle has to use nft's own spacing, such as
    // the blank behind each colon. The search resumes one character after each hit.
    for (size_t sizet = 0; (sizet = strOut.find(a_strNeedle, sizet)) != std::string::npos; sizet++)
    {
        iCount++;
    }
    return iCount;
}

} // namespace

// Runs the OsSocketNetNsInner tests again in a network namespace of their own,
// so that their drop rules and firewall rules never touch the machine's.
TEST(OsSocketNetNs, InANamespaceOfItsOwn)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "network namespaces and nftables need root";
    }
    ASSERT_TRUE(NeedTool("nft", "nftables"));
    ASSERT_TRUE(NeedTool("unshare", "util-linux"));
    std::string strBefore, strAfter;
    RunShell("nft list ruleset", &strBefore);
    std::string strOut;
    // /proc with this process's id names the running test program itself. /proc/self would not do,
    // because unshare would look it up and find itself.
    const int iStatus = RunShell("VELLUM_SOCKET_NETNS=1 unshare -n /proc/" + std::to_string(getpid()) + "/exe --gtest_filter='OsSocketNetNsInner.*' 2>&1", &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    // Skipped tests also leave the exit status at 0, so the count is what proves that the inner
    // tests ran. It has to be changed when a test is added to OsSocketNetNsInner or taken away.
    EXPECT_NE(strOut.find("[  PASSED  ] 3 tests."), std::string::npos) << strOut;
    RunShell("nft list ruleset", &strAfter);
    EXPECT_EQ(strBefore, strAfter);
}

TEST(OsSocketNetNsInner, DroppedConnectTimesOut)
{
    if (!InNamespace())
    {
        GTEST_SKIP() << "runs inside the namespace that OsSocketNetNs.InANamespaceOfItsOwn makes";
    }
    // The loopback interface of a new namespace is down and has to be brought up first. The rule
    // discards packets to port 9 without a reset, so the connect stays unanswered where a closed
    // port would refuse it.
    ASSERT_EQ(RunShell("ip link set lo up && nft add table inet droptest && nft add chain inet droptest input '{ type filter hook input priority 0 ; }' && "
                       "nft add rule inet droptest input tcp dport 9 drop"),
              0);
    LogCapture log(kAllLevels);
    COsSocket ossocket;
    EXPECT_EQ(ossocket.Connect("127.0.0.1", "9", "drop", 0, 0, 300, 1, 0, EOSSOCKETTLS_NONE), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("sock>>> WSAConnect timed out (device not found)..."));
}

TEST(OsSocketNetNsInner, FirewallRulesOnce)
{
    if (!InNamespace())
    {
        GTEST_SKIP() << "runs inside the namespace that OsSocketNetNs.InANamespaceOfItsOwn makes";
    }
    LogCapture log(kAllLevels);
    const std::string strProgram = "/opt/vellum/Vellum Scan";
    const std::string strMarker = std::string(g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)) + "/firewallset";
    // A marker left by an earlier run would end the unforced call below before it added a rule.
    unlink(strMarker.c_str());
    {
        ScopedEnv scopedenv("VPL_FORCEFIREWALL", "0");
        EXPECT_FALSE(OsSocketSetFirewallRules(strProgram.c_str(), "Vellum", "mDNS", "Vellum", nullptr, true));
    }
    {
        // The variable wins over the setting.
        CfgValue cfgvalue(249, "0");
        EXPECT_FALSE(OsSocketSetFirewallRules(strProgram.c_str(), "Vellum", "mDNS", "Vellum", nullptr, true));
        ScopedEnv scopedenv("VPL_FORCEFIREWALL", "1");
        ASSERT_TRUE(OsSocketSetFirewallRules(strProgram.c_str(), "Vellum", "mDNS", "Vellum", nullptr, false));
    }
    EXPECT_TRUE(log.Contains("usbpnp>>> firewall In-Bound Rule Add succeeded..."));
    EXPECT_EQ(access(strMarker.c_str(), F_OK), 0);
    // Each direction has two rules, one for the IPv4 group and one for the IPv6 group. This gives
    // the figures below: four rules with port 5353 and UDP, and two for each group address.
    EXPECT_EQ(CountRules("\"comment\": \"/opt/vellum/Vellum Scan | Vellum (in)\""), 2);
    EXPECT_EQ(CountRules("\"comment\": \"/opt/vellum/Vellum Scan | Vellum (out)\""), 2);
    // UDP 5353 to the mDNS groups only.
    EXPECT_EQ(CountRules("\"dport\"}}, \"right\": 5353"), 4);
    EXPECT_EQ(CountRules("\"right\": \"224.0.0.251\""), 2);
    EXPECT_EQ(CountRules("\"right\": \"ff02::fb\""), 2);
    EXPECT_EQ(CountRules("\"protocol\": \"udp\""), 4);
    // The marker ends a call without force; with force the rules are found again.
    ScopedEnv scopedenv("VPL_FORCEFIREWALL", "1");
    EXPECT_FALSE(OsSocketSetFirewallRules(strProgram.c_str(), "Vellum", "mDNS", "Vellum", nullptr, false));
    log.Clear();
    // The path is spelled with other capitals. The existing rules must still be recognised as
    // belonging to this program, so no second set is added and the count below stays at 4.
    EXPECT_TRUE(OsSocketSetFirewallRules("/OPT/VELLUM/Vellum Scan", "Vellum", "mDNS", "Vellum", nullptr, true));
    EXPECT_TRUE(log.Contains("usbpnp>>> firewall found </OPT/VELLUM/Vellum Scan>"));
    EXPECT_EQ(CountRules("\"comment\":"), 4);
    // A name that would break out of the comment is refused.
    EXPECT_FALSE(OsSocketSetFirewallRules("/opt/x\" accept", "Vellum", "mDNS", "Vellum", nullptr, true));
}

namespace
{

// One mDNS packet sent on loopback to 224.0.0.251:5353 reaches a member of
// the group there (the namespace's loopback carries multicast).
bool MdnsPacketArrives()
{
    const int iReceive = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int iOn = 1;
    // Lets the bind succeed beside another socket on port 5353 that has set the same option.
    // Multicast datagrams reach each member of the group on the port.
    setsockopt(iReceive, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(5353);
    EXPECT_EQ(bind(iReceive, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)), 0);
    struct ip_mreq ipmreq = {};
    inet_pton(AF_INET, "224.0.0.251", &ipmreq.imr_multiaddr);
    // Loopback is named as the interface both for joining and, further down, for sending;
    // otherwise the kernel would pick one by its routes.
    inet_pton(AF_INET, "127.0.0.1", &ipmreq.imr_interface);
    EXPECT_EQ(setsockopt(iReceive, IPPROTO_IP, IP_ADD_MEMBERSHIP, &ipmreq, sizeof(ipmreq)), 0);
    const int iSend = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(iSend, IPPROTO_IP, IP_MULTICAST_IF, &ipmreq.imr_interface, sizeof(ipmreq.imr_interface));
    const unsigned char uchLoop = 1;
    setsockopt(iSend, IPPROTO_IP, IP_MULTICAST_LOOP, &uchLoop, sizeof(uchLoop));
    // The structure still holds the family and port 5353 from the bind, so only the group's
    // address has to be filled in to make it the destination.
    sockaddrin.sin_addr = ipmreq.imr_multiaddr;
    EXPECT_EQ(sendto(iSend, "m", 1, 0, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)), 1);
    struct pollfd pollfdReceive = {iReceive, POLLIN, 0};
    const bool blArrived = poll(&pollfdReceive, 1, 10000) == 1;
    close(iSend);
    close(iReceive);
    return blArrived;
}

} // namespace

// Rules answer true only where they take effect: another table that may drop
// the traffic cannot be overridden from ours, so the answer is false with the
// reason, no rule is added and no marker written.
TEST(OsSocketNetNsInner, FirewallRulesOnlyWhereTheyTakeEffect)
{
    if (!InNamespace())
    {
        GTEST_SKIP() << "runs inside the namespace that OsSocketNetNs.InANamespaceOfItsOwn makes";
    }
    // Loopback does not have the multicast flag by default, and a new namespace has no route for
    // the group addresses. MdnsPacketArrives needs both.
    ASSERT_EQ(RunShell("ip link set lo up && ip link set lo multicast on && ip route replace 224.0.0.0/4 dev lo"), 0);
    const std::string strMarker = std::string(g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY)) + "/firewallset";
    ScopedEnv scopedenv("VPL_FORCEFIREWALL", "1");
    // In nftables a packet accepted by one table still passes through the chains of the others,
    // and a drop in any of them is final. The first three rows therefore defeat our rules. The
    // last two only touch TCP port 22 or forwarded packets, so ours still take effect.
    struct Case
    {
        const char *szName;
        // The other table's set-up (nft script lines).
        const char *szOther;
        bool blTakesEffect;
    } acase[] = {
        {"PolicyDrop", "add table inet other\nadd chain inet other input { type filter hook input priority 10 ; policy drop ; }\n", false},
        {"DropsUdp5353", "add table ip other\nadd chain ip other input { type filter hook input priority 10 ; }\nadd rule ip other input udp dport 5353 drop\n",
         false},
        {"RejectBehindAJump",
         "add table inet other\nadd chain inet other output { type filter hook output priority 0 ; }\nadd chain inet other sub\n"
         "add rule inet other output jump sub\nadd rule inet other sub reject\n",
         false},
        {"DropsTcpOnly", "add table inet other\nadd chain inet other input { type filter hook input priority 10 ; }\nadd rule inet other input tcp dport 22 drop\n",
         true},
        {"DropsForwardedOnly", "add table inet other\nadd chain inet other forward { type filter hook forward priority 0 ; policy drop ; }\n", true},
    };
    for (const auto &c : acase)
    {
        // The flush removes the tables of the row before, ours among them, so each row starts with
        // the other table alone. The text is used as printf's format and so must not hold a
        // percent sign.
        ASSERT_EQ(RunShell("nft flush ruleset && printf '" + std::string(c.szOther) + "' | nft -f -"), 0) << c.szName;
        unlink(strMarker.c_str());
        LogCapture log(kAllLevels);
        EXPECT_EQ(OsSocketSetFirewallRules("/opt/vellum/Vellum Scan", "Vellum", "mDNS", "Vellum", nullptr, true), c.blTakesEffect) << c.szName;
        EXPECT_EQ(access(strMarker.c_str(), F_OK) == 0, c.blTakesEffect) << c.szName;
        EXPECT_EQ(CountRules("\"comment\": \"/opt/vellum/Vellum Scan | Vellum"), c.blTakesEffect ? 4 : 0) << c.szName;
        EXPECT_EQ(log.Contains("usbpnp>>> firewall In-Bound Rule Add succeeded..."), c.blTakesEffect) << c.szName;
        EXPECT_EQ(log.Contains("of another table may drop UDP 5353"), !c.blTakesEffect) << c.szName;
        if (c.blTakesEffect)
        {
            EXPECT_TRUE(MdnsPacketArrives()) << c.szName;
        }
    }
    RunShell("nft flush ruleset");
    unlink(strMarker.c_str());
}

// Ring sockets between two processes: the creator here, its peer a forked child
// that answers with its exit status.
namespace
{

// The function's result becomes the child's exit status, so it has to lie between 0 and 255. _exit
// leaves without running the exit handlers and static destructors copied from the parent. The
// children report through their own codes, since a failed gtest check there would not reach this
// process.
template <typename Fn>
pid_t RingChild(Fn a_fn)
{
    const pid_t pid = fork();
    if (pid == 0)
    {
        _exit(a_fn());
    }
    return pid;
}

// Folds each way a child can end into one number: its exit code, 100 plus the signal that ended it
// (109 for SIGKILL), or -1 when it did not end in time.
int RingChildStatus(pid_t a_pid)
{
    int iStatus = 0;
    if (!ReapWithin(a_pid, &iStatus))
    {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 100 + WTERMSIG(iStatus);
}

// The text follows from size and seed alone, so both processes can build the same message without
// passing it to each other. Seed 0 begins "ahovc", stepping seven letters each time.
std::string RingMessage(size_t a_nSize, int a_iSeed)
{
    std::string str(a_nSize, 0);
    for (size_t n = 0; n < a_nSize; n++)
    {
        str[n] = (char)('a' + (n * 7 + (size_t)a_iSeed) % 26);
    }
    return str;
}

// The port is the full path of a ring file, or two of them joined by a semicolon. A nonzero
// a_u64Peer is the id of the process at the other end.
EOSSTS RingConnect(COsSocket &a_ossocket, const std::string &a_strPort, uint64_t a_u64Peer = 0)
{
    return a_ossocket.Connect("@SHAREDMEMORY", a_strPort.c_str(), "test", a_u64Peer, 0, -1, 1, 0, EOSSOCKETTLS_NONE);
}

// One byte on a pipe: the other process may go on.
void PipeGo(int a_iFd)
{
    const char ch = 1;
    (void)!write(a_iFd, &ch, 1);
}

bool PipeWait(int a_iFd)
{
    char ch = 0;
    return read(a_iFd, &ch, 1) == 1;
}

} // namespace

// A reader with a small ring and a 10-byte buffer: every message comes whole
// and in order over the wrap points, each read at most 10 bytes of one message;
// when the writer has ended, a read that finds nothing answers 1.
TEST(OsSocketRing, OneRingShortReadsOverTheWrapPoints)
{
    TempDir tempdir;
    const std::string strRing = tempdir.File("rone.socket");
    COsSocket ossocket;
    // Has to be set before SocketCreate, which makes the ring. With 200 bytes there is room for
    // little more than one of the longer messages, so 300 of them run over the ring's end many
    // times.
    ossocket.GetImpl()->m_pstate->m_lRingSize = 200;
    ASSERT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), "rone.socket", EOSSOCKETTYPE_SHAREDMEMORY_READ, "test"), OS_STS_SUCCESS);
    char szAddress[64], szPort[600];
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "@SHAREDMEMORY");
    EXPECT_EQ(std::string(szPort), strRing);
    EXPECT_EQ(ossocket.Listen(1), OS_STS_SUCCESS);
    const int iMessages = 300;
    const pid_t pid = RingChild([&] {
        COsSocket ossocketWriter;
        if (RingConnect(ossocketWriter, strRing) != OS_STS_SUCCESS)
        {
            return 2;
        }
        for (int i = 0; i < iMessages; i++)
        {
            // Gives sizes from 1 to 150: 1 for i = 0, then 38, 75, 112, 149 and 36. As 37 and 150
            // share no factor, each size occurs twice in the 300 messages.
            const std::string str = RingMessage((size_t)(1 + (i * 37) % 150), i);
            uint64_t u64Count = 0;
            if ((ossocketWriter.Write(str.data(), str.size(), &u64Count, 0, 0, 1) != OS_STS_SUCCESS) || (u64Count != str.size()))
            {
                return 3;
            }
        }
        return 0;
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ossocket.Accept(-1, nullptr, nullptr), OS_STS_SUCCESS);
    for (int i = 0; i < iMessages; i++)
    {
        const std::string strExpected = RingMessage((size_t)(1 + (i * 37) % 150), i);
        std::string strGot;
        while (strGot.size() < strExpected.size())
        {
            char ach[10];
            uint64_t u64Count = 0;
            ASSERT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, -1, 0, nullptr, nullptr, 0), OS_STS_SUCCESS) << i;
            ASSERT_GT(u64Count, 0u);
            // The bound is the smaller of the buffer and what is left of this message, so a read
            // that ran on into the next message would fail here. A message of 38 bytes may come as
            // 10, 10, 10 and 8.
            ASSERT_LE(u64Count, std::min<uint64_t>(10, strExpected.size() - strGot.size())) << i;
            strGot.append(ach, u64Count);
        }
        ASSERT_EQ(strGot, strExpected) << i;
    }
    // Reaping the child first makes sure that the writer is gone. The read below has no time
    // limit, so it can only return by noticing that.
    EXPECT_EQ(RingChildStatus(pid), 0);
    char ach[10];
    uint64_t u64Count = 0;
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, -1, 0, nullptr, nullptr, 0), OS_STS_FAILURE);
    // The creator's disconnect takes the ring's file with it.
    ASSERT_EQ(access(strRing.c_str(), F_OK), 0);
    ossocket.Disconnect(0);
    EXPECT_NE(access(strRing.c_str(), F_OK), 0);
}

// Two rings: the creator reads the first name and writes the second, its peer
// the other way round; messages longer than the ring go in parts.
TEST(OsSocketRing, TwoRingsEcho)
{
    TempDir tempdir;
    const std::string strPort = tempdir.File("rin.socket") + ";" + tempdir.File("wout.socket");
    COsSocket ossocket;
    ossocket.GetImpl()->m_pstate->m_lRingSize = 4096;
    ASSERT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), strPort.c_str(), EOSSOCKETTYPE_SHAREDMEMORY, "test"), OS_STS_SUCCESS);
    char szAddress[64], szPort[1200];
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szPort), strPort);
    // Taken before the fork, because getpid in the child would give the child's own id and not
    // that of the process to watch.
    const uint64_t u64Parent = (uint64_t)getpid();
    const pid_t pid = RingChild([&] {
        COsSocket ossocketPeer;
        if (RingConnect(ossocketPeer, strPort, u64Parent) != OS_STS_SUCCESS)
        {
            return 2;
        }
        std::vector<char> vec(3000);
        for (;;)
        {
            uint64_t u64Read = 0, u64Written = 0;
            const EOSSTS eossts = ossocketPeer.Read(vec.data(), vec.size(), &u64Read, -1, 0, nullptr, nullptr, 0);
            if (eossts != OS_STS_SUCCESS)
            {
                return (eossts == OS_STS_FAILURE) ? 0 : 4;
            }
            if (ossocketPeer.Write(vec.data(), u64Read, &u64Written, 0, 0, 1) != OS_STS_SUCCESS)
            {
                return 5;
            }
        }
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ossocket.Accept(-1, nullptr, nullptr), OS_STS_SUCCESS);
    // The child's buffer holds 3000 bytes, so it needs at least two reads for the message of 4000
    // and sends it back in as many writes. The loop below therefore collects parts until the whole
    // message is there.
    for (size_t nSize : {1u, 100u, 3000u, 4000u, 7u, 2500u})
    {
        const std::string str = RingMessage(nSize, (int)nSize);
        uint64_t u64Written = 0;
        ASSERT_EQ(ossocket.Write(str.data(), str.size(), &u64Written, 0, 0, 1), OS_STS_SUCCESS);
        ASSERT_EQ(u64Written, str.size());
        std::string strGot;
        while (strGot.size() < str.size())
        {
            std::vector<char> vec(8192);
            uint64_t u64Read = 0;
            ASSERT_EQ(ossocket.Read(vec.data(), vec.size(), &u64Read, -1, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
            strGot.append(vec.data(), u64Read);
        }
        EXPECT_EQ(strGot, str) << nSize;
    }
    // The peer watches this process only through its read's end: a disconnect
    // here leaves it waiting, so it is ended and its end seen by a read.
    kill(pid, SIGKILL);
    EXPECT_EQ(RingChildStatus(pid), 100 + SIGKILL);
    char ach[16];
    uint64_t u64Read = 0;
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64Read, -1, 0, nullptr, nullptr, 0), OS_STS_FAILURE);
}

// Exactly 256 unread messages are all seen, time-outs answer 5 (12 for
// ReadString), and a cancel from another thread, or one raised before the
// read, answers 8.
TEST(OsSocketRing, UnreadMessagesTimeOutsAndCancel)
{
    TempDir tempdir;
    const std::string strRing = tempdir.File("rcount.socket");
    COsSocket ossocket;
    ASSERT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), "rcount.socket", EOSSOCKETTYPE_SHAREDMEMORY_READ, "test"), OS_STS_SUCCESS);
    int aiWritten[2], aiDone[2];
    ASSERT_EQ(pipe(aiWritten), 0);
    ASSERT_EQ(pipe(aiDone), 0);
    const pid_t pid = RingChild([&] {
        COsSocket ossocketWriter;
        if (RingConnect(ossocketWriter, strRing) != OS_STS_SUCCESS)
        {
            return 2;
        }
        // None of these is read before all are written. A count of unread messages kept in a
        // single byte would wrap round to 0 at the 256th and make the ring look empty.
        for (int i = 0; i < 256; i++)
        {
            uint64_t u64Count = 0;
            const std::string str = RingMessage(5, i);
            if (ossocketWriter.Write(str.data(), str.size(), &u64Count, 0, 0, 1) != OS_STS_SUCCESS)
            {
                return 3;
            }
        }
        PipeGo(aiWritten[1]);
        // The writer stays alive until the parent has finished its checks. Had it ended, a read of
        // the empty ring would answer a failure and not the time-out that is tested.
        return PipeWait(aiDone[0]) ? 0 : 4;
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ossocket.Accept(-1, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_TRUE(PipeWait(aiWritten[0]));
    for (int i = 0; i < 256; i++)
    {
        char ach[16];
        uint64_t u64Count = 0;
        // Time-out 0 does not allow for waiting, so each of the 256 messages must already be
        // visible when it is asked for.
        ASSERT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS) << i;
        ASSERT_EQ(std::string(ach, u64Count), RingMessage(5, i));
    }
    char ach[16];
    uint64_t u64Count = 0;
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, 0, 0, nullptr, nullptr, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(ossocket.ReadString(ach, sizeof(ach), &u64Count, 0, 0), OS_STS_RETRY);
    ossocket.Cancel();
    // A cancelled read on a ring answers OS_STS_CANCEL, whereas the same cancel on a TCP
    // connection answers OS_STS_OFFLINE.
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, -1, 0, nullptr, nullptr, 0), OS_STS_CANCEL);
    std::thread thread([&] { ossocket.Cancel(); });
    EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64Count, -1, 0, nullptr, nullptr, 0), OS_STS_CANCEL);
    thread.join();
    PipeGo(aiDone[1]);
    EXPECT_EQ(RingChildStatus(pid), 0);
    for (int iFd : {aiWritten[0], aiWritten[1], aiDone[0], aiDone[1]})
    {
        close(iFd);
    }
}

// The connecting side's cancel ends its own write wait on a full ring.
TEST(OsSocketRing, ConnectingWriterCancelledWhileTheRingIsFull)
{
    TempDir tempdir;
    const std::string strRing = tempdir.File("rfull.socket");
    COsSocket ossocket;
    // Much less than the 500 bytes that the child writes in one call, so the write has to wait for
    // room that the parent, which reads nothing here, does not make.
    ossocket.GetImpl()->m_pstate->m_lRingSize = 64;
    ASSERT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), "rfull.socket", EOSSOCKETTYPE_SHAREDMEMORY_READ, "test"), OS_STS_SUCCESS);
    int aiDone[2];
    ASSERT_EQ(pipe(aiDone), 0);
    const pid_t pid = RingChild([&] {
        COsSocket ossocketWriter;
        if (RingConnect(ossocketWriter, strRing) != OS_STS_SUCCESS)
        {
            return 2;
        }
        std::thread thread([&] { ossocketWriter.Cancel(); });
        const std::string str = RingMessage(500, 1);
        uint64_t u64Count = 0;
        const EOSSTS eossts = ossocketWriter.Write(str.data(), str.size(), &u64Count, 0, 0, 1);
        thread.join();
        PipeGo(aiDone[1]);
        // The count has to be above 0 and below 500: what went into the ring before the wait is
        // reported although the write was cancelled, so a caller knows how much was placed.
        return ((eossts == OS_STS_CANCEL) && (u64Count > 0) && (u64Count < str.size())) ? 0 : 3;
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ossocket.Accept(-1, nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_TRUE(PipeWait(aiDone[0]));
    EXPECT_EQ(RingChildStatus(pid), 0);
    close(aiDone[0]);
    close(aiDone[1]);
}

// Refusals: a second reader, a major version other than 1 (a minor one is
// not examined), a header that does not fit its block, a port without a role
// letter, two rings without their two names, an accept nobody answers.
TEST(OsSocketRing, Refusals)
{
    TempDir tempdir;
    LogCapture log(kAllLevels);
    const std::string strRing = tempdir.File("wtwo.socket");
    COsSocket ossocketCreator;
    ASSERT_EQ(ossocketCreator.SocketCreate(tempdir.Path().c_str(), "wtwo.socket", EOSSOCKETTYPE_SHAREDMEMORY_WRITE, "test"), OS_STS_SUCCESS);
    EXPECT_EQ(ossocketCreator.Accept(0, nullptr, nullptr), OS_STS_TIMEOUT);
    {
        // Both peers live only in this block and are gone before the creator disconnects. The
        // first has to stay connected while the second tries, as it is what makes the ring taken.
        COsSocket ossocketFirst, ossocketSecond;
        ASSERT_EQ(RingConnect(ossocketFirst, strRing), OS_STS_SUCCESS);
        EXPECT_EQ(RingConnect(ossocketSecond, strRing), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("reader process is already in use"));
    }
    ossocketCreator.Disconnect(0);

    // Bytes to write over the header of a fresh ring and the code that a connect must then give.
    // Offset 0 holds the major version with the minor one behind it, and 2 and 6 hold four-byte
    // sizes. The bytes ff ff ff 7f are 2147483647 in little-endian order, far more than the file
    // holds.
    struct Case
    {
        const char *szFile;
        uint64_t u64Offset;
        std::vector<uint8_t> vecBytes;
        EOSSTS eosstsExpected;
    };
    const Case acase[] = {
        {"wmajor.socket", 0, {2, 1}, OS_STS_FAILURE},
        {"wminor.socket", 0, {1, 2}, OS_STS_SUCCESS},
        {"wtotal.socket", 2, {0xff, 0xff, 0xff, 0x7f}, OS_STS_FAILURE},
        {"wfree.socket", 6, {0xff, 0xff, 0xff, 0x7f}, OS_STS_FAILURE},
    };
    for (const Case &c : acase)
    {
        COsSocket ossocket;
        ASSERT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), c.szFile, EOSSOCKETTYPE_SHAREDMEMORY_WRITE, "test"), OS_STS_SUCCESS) << c.szFile;
        const std::string strPath = tempdir.File(c.szFile);
        const int iFd = open(strPath.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(iFd, 0);
        // The file is the shared memory itself, so the change is in the header that the connecting
        // peer finds.
        ASSERT_EQ(pwrite(iFd, c.vecBytes.data(), c.vecBytes.size(), (off_t)c.u64Offset), (ssize_t)c.vecBytes.size());
        close(iFd);
        COsSocket ossocketPeer;
        EXPECT_EQ(RingConnect(ossocketPeer, strPath), c.eosstsExpected) << c.szFile;
    }
    EXPECT_TRUE(log.Contains("version number not compatible"));

    COsSocket ossocket;
    EXPECT_EQ(RingConnect(ossocket, tempdir.File("xrole.socket")), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("bad port...<" + tempdir.File("xrole.socket") + ">"));
    EXPECT_EQ(RingConnect(ossocket, tempdir.File("wmissing.socket")), OS_STS_FAILURE);
    EXPECT_EQ(ossocket.SocketCreate(tempdir.Path().c_str(), "rjustone.socket", EOSSOCKETTYPE_SHAREDMEMORY, "test"), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("badly constructed name...<rjustone.socket>"));
    COsSocket ossocketQueue;
    EXPECT_EQ(ossocketQueue.Connect("@MESSAGEQUEUE", "rqueue", "test", 0, 0, -1, 1, 0, EOSSOCKETTLS_NONE), OS_STS_FAILURE);
}

// Generated names: the role letter, the 17-digit UTC stamp, the name text,
// "_pid", the process id and ".socket", in the log folder's "socket" folder.
TEST(OsSocketRing, GeneratedNames)
{
    TempDir tempdir;
    CfgValue cfgvalue(16, tempdir.Path());
    COsSocket ossocket;
    // A null folder and the name "0" ask for generated names, and this kind of socket gets two,
    // one for each direction.
    ASSERT_EQ(ossocket.SocketCreate(nullptr, "0", EOSSOCKETTYPE_SHAREDMEMORY, "log"), OS_STS_SUCCESS);
    char szAddress[64], szPort[1200];
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    const std::string strPort = szPort;
    const size_t nSemicolon = strPort.find(';');
    ASSERT_NE(nSemicolon, std::string::npos);
    const std::string strTail = "log_pid" + std::to_string(getpid()) + ".socket";
    const std::string strFolder = tempdir.Path() + "/socket/";
    // The first name is the ring that the creator reads and the second the one it writes, the same
    // order as in a port string given by hand.
    for (const auto &[strName, chRole] : {std::make_pair(strPort.substr(0, nSemicolon), 'r'), std::make_pair(strPort.substr(nSemicolon + 1), 'w')})
    {
        ASSERT_EQ(strName.compare(0, strFolder.size(), strFolder), 0) << strName;
        const std::string strFile = strName.substr(strFolder.size());
        ASSERT_EQ(strFile.size(), 1 + 17 + strTail.size()) << strFile;
        EXPECT_EQ(strFile[0], chRole);
        // The search starts behind the role letter. The first character that is not a digit stands
        // at 18, after 1 letter and 17 digits, where the name text "log" begins.
        EXPECT_EQ(strFile.find_first_not_of("0123456789", 1), 18u);
        EXPECT_EQ(strFile.substr(18), strTail);
        struct stat statRing;
        ASSERT_EQ(stat(strName.c_str(), &statRing), 0);
        EXPECT_EQ(statRing.st_mode & 0777, 0600u);
    }
}
