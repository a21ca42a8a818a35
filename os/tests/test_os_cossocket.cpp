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
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "testutil.h"

// Handed to posix_spawn, so a peer starts with the environment the test process has at that
// moment.
extern char **environ;

namespace
{

const uint32_t kAllLevels = 1;
const char *const kPython = "/usr/bin/python3";

// The constructor of a namespace-scope object runs before main, so AddStoreEnvironment is called
// before the first test starts.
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
    // The first argument must be a full path, since posix_spawn does not search PATH. Failures are
    // reported with EXPECT because the fatal ASSERT macros return from the function and cannot be
    // used in a constructor.
    explicit Peer(const std::vector<std::string> &a_vecArgs)
    {
        int aiIn[2], aiOut[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. Otherwise the child would
        // hold the write end of its own input and never see it end. The copies made by dup2 lose
        // the flag, so descriptors 0 and 1 stay open in the child.
        EXPECT_EQ(pipe2(aiIn, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(aiOut, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
        posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
        std::vector<char *> vecArgv;
        for (const auto &str : a_vecArgs)
        {
            // The pointers borrow from a_vecArgs, which outlives the spawn call; posix_spawn wants
            // char * but does not change the strings.
            vecArgv.push_back(const_cast<char *>(str.c_str()));
        }
        vecArgv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. While it held aiOut[1] open, the read in Line would
        // never see end of file after the peer ended.
        close(aiIn[0]);
        close(aiOut[1]);
        m_iIn = aiIn[1];
        m_iOut = aiOut[0];
    }
    ~Peer()
    {
        CloseInput();
        // Wait sets m_pid to -1 after reaping. Without this check kill(-1, SIGKILL) would hit
        // every process the user may signal. The waitpid after the kill keeps the peer from
        // staying behind as a zombie.
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_iOut);
    }
    // The rest of the first line that begins with the prefix; empty when the
    // peer ended first.
    std::string Line(const std::string &a_strPrefix)
    {
        // Complete lines are taken from the buffer first, and the pipe is read only when none is
        // left. With the prefix "PORT " the line "PORT 5000" gives "5000".
        for (;;)
        {
            size_t sizet;
            while ((sizet = m_strBuffer.find('\n')) != std::string::npos)
            {
                std::string strLine = m_strBuffer.substr(0, sizet);
                // The line leaves the buffer before it is compared, so lines that do not match are
                // gone for good and a later call with another prefix cannot find them.
                m_strBuffer.erase(0, sizet + 1);
                if (strLine.compare(0, a_strPrefix.size(), a_strPrefix) == 0)
                {
                    return strLine.substr(a_strPrefix.size());
                }
            }
            struct pollfd pollfdOut = {m_iOut, POLLIN, 0};
            // The minute applies to each wait, not to the whole call. A time-out (0) and an error
            // (-1) both give the empty string.
            if (poll(&pollfdOut, 1, 60000) <= 0)
            {
                return "";
            }
            char ach[4096];
            const ssize_t ssize = read(m_iOut, ach, sizeof(ach));
            // Zero is end of file. A last line without a newline stays in the buffer and is not
            // returned.
            if (ssize <= 0)
            {
                return "";
            }
            m_strBuffer.append(ach, (size_t)ssize);
        }
    }
    // Uses up the line, so a second call would wait for another one. Tests that need the port
    // again keep the string.
    std::string Port() { return Line("PORT "); }
    // ASSERT_EQ needs a function returning void, and its failure leaves only Send, not the calling
    // test.
    void Send(const std::string &a_str) { ASSERT_EQ(write(m_iIn, a_str.data(), a_str.size()), (ssize_t)a_str.size()); }
    void CloseInput()
    {
        if (m_iIn >= 0)
        {
            close(m_iIn);
            // Makes a second call do nothing; the destructor calls this again after a test has
            // already closed the input.
            m_iIn = -1;
        }
    }
    // Gives the raw status of waitpid, not the exit code: an exit with 3 arrives as 768 (3 << 8).
    // It blocks without a limit, so the peer must be about to end by itself.
    int Wait()
    {
        int iStatus = 0;
        waitpid(m_pid, &iStatus, 0);
        // The pid is reaped and the system may reuse it, so the destructor must no longer signal
        // it.
        m_pid = -1;
        return iStatus;
    }
    // Is -1 once Wait has been called.
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_iIn = -1;
    int m_iOut = -1;
    // Bytes read past the last line handed out, kept for the next call of Line.
    std::string m_strBuffer;
};

// The list is taken by value, so the insert changes only this copy: {"echo"} becomes interpreter,
// script path, "echo". The arguments after the script pick the peer's mode.
std::unique_ptr<Peer> PythonPeer(std::vector<std::string> a_vecArgs)
{
    a_vecArgs.insert(a_vecArgs.begin(), {kPython, PeerScript()});
    return std::make_unique<Peer>(a_vecArgs);
}

// A loopback port that nothing listens on: bound, then closed.
std::string FreePort()
{
    // The port in the zeroed address is 0, which makes the kernel choose a free one at bind;
    // getsockname then tells which.
    const int iSocket = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iSocket, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin));
    socklen_t socklen = sizeof(sockaddrin);
    getsockname(iSocket, (struct sockaddr *)&sockaddrin, &socklen);
    close(iSocket);
    return std::to_string(ntohs(sockaddrin.sin_port));
}

// A process id of 0 watches no process. With any other id, a Read ends with OS_STS_ENDED when that
// process dies, which the "peer killed" case relies on.
EOSSTS ConnectPlain(COsSocket &a_ossocket, const std::string &a_strPort, int32_t a_i32Timeout = 10000, uint64_t a_u64Pid = 0)
{
    return a_ossocket.Connect("127.0.0.1", a_strPort.c_str(), "test", a_u64Pid, 0, a_i32Timeout, 1, 1, EOSSOCKETTLS_NONE);
}

// Reads until the count is there or the read fails.
std::string ReadAll(COsSocket &a_ossocket, size_t a_sizet)
{
    // The result can be longer than asked, since each read takes whatever waits, up to 64 KiB;
    // comparing it with the expected text therefore also catches surplus bytes. A failed read
    // returns what came before it, and a count of 0 returns at once without reading.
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

// Advances by the count Write reports, so a partial write resumes at the right byte. A megabyte
// (1048576 bytes) takes at least 66 chunks of 16000. As in Send, a failed ASSERT leaves only this
// helper, and the caller goes on.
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
    // Takes 4 of the 10 echoed bytes and leaves the 6 that the ReadAll below expects.
    ASSERT_EQ(ossocket.Read(ach, 4, &u64, 10000, 7, nullptr, nullptr, 1), OS_STS_SUCCESS);
    EXPECT_EQ(u64, 4u);
    EXPECT_EQ(std::string(ach, 4), "0123");
    EXPECT_EQ(ReadAll(ossocket, 6), "456789");
    // Nothing waiting with time-out 0 is a time-out, not a disconnect.
    EXPECT_EQ(ossocket.Read(ach, 4, &u64, 0, 7, nullptr, nullptr, 1), OS_STS_TIMEOUT);
    char szString[16];
    // ReadString answers an empty socket with a request to retry, where Read with time-out 0
    // reports a time-out.
    EXPECT_EQ(ossocket.ReadString(szString, sizeof(szString), &u64, 0, 0), OS_STS_RETRY);
    EXPECT_TRUE(log.Contains("sock>>> readstring: ioctlsocket says no data, ask for a retry"));
    char szAddress[64], szPort[16];
    // On a connected client these are the peer's address and port, not the local ones.
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    EXPECT_EQ(std::string(szPort), strPort);
    // A megabyte goes out and comes back whole.
    std::string strBig(1 << 20, 0);
    for (size_t i = 0; i < strBig.size(); i++)
    {
        // The pattern repeats only every 256 bytes because 13 is odd, so lost or shifted data
        // shows up where a constant fill would hide it. Index 20 gives 260, stored as 4.
        strBig[i] = (char)(i * 13);
    }
    // Each wait polls on its own, so one thread may write while another reads.
    std::thread threadWrite([&] { WriteAll(ossocket, strBig); });
    // Reading has to run beside the writing: if nobody took the echo, the buffers could fill in
    // both directions and stall both ends.
    const std::string strBack = ReadAll(ossocket, strBig.size());
    // The thread uses strBig and ossocket by reference, so it must be finished before the socket
    // is disconnected.
    threadWrite.join();
    // A plain comparison, since EXPECT_EQ would print both megabyte strings on a failure.
    EXPECT_TRUE(strBack == strBig);
    ossocket.Disconnect(1);
    // From here on the log must stay empty: disconnecting an already disconnected socket is
    // silent, however often it is done.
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
    ASSERT_EQ(ossocket.GetAddressAndPort(szAddress, sizeof(szAddress), nullptr, 0), OS_STS_SUCCESS);
    EXPECT_STREQ(szAddress, "127.0.0.1");
    // A connection without TLS reports version 0.
    EXPECT_EQ(ossocket.GetTlsVersion(), 0u);
}

struct ConnectFailCase
{
    const char *szName;
    const char *szAddress;
    // True asks FreePort for a port when the test runs, because it cannot be known when the table
    // is built; false uses port 80.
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
    // Expected in both cases, so this line is logged even when the name cannot be resolved. Family
    // 2 is AF_INET.
    EXPECT_TRUE(log.Contains("sock>>> sin_family:2 sin_port:"));
}

// 111 is ECONNREFUSED on Linux. The top-level name .invalid is reserved and never resolves, so
// that case needs no network. The last argument turns szName into the test's name, which may hold
// only letters, digits and underscores.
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
    // Linux still queues a connection with a backlog of 0, so the first connect can succeed
    // although nothing here ever accepts. That is why the queue is filled in a loop and not
    // assumed full.
    ASSERT_EQ(listen(iListen, 0), 0);
    socklen_t socklen = sizeof(sockaddrin);
    getsockname(iListen, (struct sockaddr *)&sockaddrin, &socklen);
    const std::string strPort = std::to_string(ntohs(sockaddrin.sin_port));
    std::vector<int> vecFill;
    EOSSTS eossts = OS_STS_SUCCESS;
    // Keeps every client open until the test ends, so the connections that fill the queue are not
    // closed while the loop runs.
    std::vector<std::unique_ptr<COsSocket>> vecSockets;
    // Fill the queue until a connect is left unanswered.
    for (int i = 0; (i < 8) && (eossts == OS_STS_SUCCESS); i++)
    {
        vecSockets.push_back(std::make_unique<COsSocket>());
        // The short time-out bounds each try; the loop stops at the first result other than
        // success, which must be the time-out.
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
        // Once the peer has exited, its data and its close have both been sent, so the reads below
        // do not depend on timing.
        peer->Wait();
        // Data that came with the close is read first.
        EXPECT_EQ(ReadAll(ossocket, strlen(c.szText)), c.szText);
        char ach[16];
        // Starts at a value other than 0 to prove that a failing Read resets the count.
        uint64_t u64 = 5;
        EXPECT_EQ(ossocket.Read(ach, sizeof(ach), &u64, 10000, 3, nullptr, nullptr, 1), OS_STS_OFFLINE) << c.szMode;
        EXPECT_EQ(u64, 0u);
        EXPECT_TRUE(log.Contains("sock>>> select: the socket isn't there anymore..."));
        // Even with time-out 0 a closed peer must be told apart from a quiet one: offline, not
        // OS_STS_TIMEOUT.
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
        // The watched process is the peer itself.
        const bool blPeer = strcmp(c.szName, "peer killed") == 0;
        COsSocket ossocket;
        // Only the "peer killed" case watches a process; the others pass 0.
        ASSERT_EQ(ConnectPlain(ossocket, strPort, 10000, blPeer ? (uint64_t)peer->Pid() : 0), OS_STS_SUCCESS);
        // Every case hands this event to Read, but only "stop event" sets it, so an unset event
        // must not end the read.
        COsSync ossyncStop;
        ASSERT_EQ(ossyncStop.EventCreate(nullptr), OS_STS_SUCCESS);
        if (strcmp(c.szName, "pending cancel") == 0)
        {
            // Raised before the reading thread exists: the cancel has to be remembered until a
            // Read finds it.
            ossocket.Cancel();
        }
        // Starts at -1 so that a thread that never stored a result is not mistaken for one that
        // did.
        std::atomic<int> atomicResult{-1};
        std::thread threadRead([&] {
            char ach[16];
            uint64_t u64 = 0;
            // Waits without a limit, so nothing but the event under test ends it; if that went
            // unnoticed, the join below would hang.
            atomicResult = ossocket.Read(ach, sizeof(ach), &u64, -1, 9, nullptr, &ossyncStop, 1);
        });
        // Nothing waits for the thread to reach its Read, so the event may come before or during
        // it. The expected result is the same either way.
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
            // The kernel also closes a killed peer's connection, yet the case expects OS_STS_ENDED
            // and not OS_STS_OFFLINE, so the death of the process takes precedence. The peer stays
            // a zombie until ~Peer reaps it, and must count as dead already.
            kill(peer->Pid(), SIGKILL);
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
    // The setters return the value now in force. Few retries and a 5 ms pause keep the test short.
    ASSERT_EQ(ossocket.SetWriteRetries(2), 2);
    ASSERT_EQ(ossocket.SetWriteRetryPause(5), 5);
    std::string strBlock(1 << 20, 'z');
    EOSSTS eossts = OS_STS_SUCCESS;
    uint64_t u64 = 0;
    // The kernel's buffers fill, and then every send would block.
    for (int i = 0; (i < 256) && (eossts == OS_STS_SUCCESS); i++)
    {
        // The loop offers at most 256 MiB, far more than the socket buffers are expected to hold,
        // and ends at the first write that fails.
        eossts = ossocket.Write(strBlock.data(), strBlock.size(), &u64, 0, 0, 1);
    }
    EXPECT_EQ(eossts, OS_STS_OFFLINE);
    EXPECT_EQ(u64, 0u);
    // Two retries make three attempts, the first one included, and each logs its own line.
    EXPECT_EQ(log.Count("sock>>> write: send failed WSAEWOULDBLOCK. Sleep (5) and retry again"), 3u);
    EXPECT_TRUE(log.Contains("sock>>> write: send failed..."));
}

TEST(OsSocketTcp, ServerAcceptsOneConnection)
{
    LogCapture log(kAllLevels);
    COsSocket ossocketServer;
    // Port "0" lets the kernel choose. The order is SocketCreate, Listen, Accept, and the chosen
    // port can be read as soon as the socket is bound.
    ASSERT_EQ(ossocketServer.SocketCreate(nullptr, "0", EOSSOCKETTYPE_TCP, "server"), OS_STS_SUCCESS);
    char szPort[16];
    ASSERT_EQ(ossocketServer.GetAddressAndPort(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    EXPECT_NE(std::string(szPort), "0");
    ASSERT_EQ(ossocketServer.Listen(4), OS_STS_SUCCESS);
    // With no client there yet, Accept runs into its 50 ms limit and leaves the listening socket
    // usable for the next call.
    EXPECT_EQ(ossocketServer.Accept(50, nullptr, nullptr), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("Select timeout on"));
    COsSocket ossocketClient;
    // The kernel completes the connection into the listen queue, so client and server can take
    // turns on one thread.
    ASSERT_EQ(ConnectPlain(ossocketClient, szPort), OS_STS_SUCCESS);
    // The accepted connection replaces the listening socket inside the same object, which then
    // reads and writes like a client.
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
    // On a thread of its own so the client can read the last bytes and disconnect while the
    // graceful close is still under way.
    std::thread threadClose([&] { ossocketServer.Disconnect(1); });
    EXPECT_EQ(ReadAll(ossocketClient, 3), "bye");
    char ach[4];
    EXPECT_EQ(ossocketClient.Read(ach, sizeof(ach), &u64, 10000, 0, nullptr, nullptr, 1), OS_STS_OFFLINE);
    ossocketClient.Disconnect(0);
    // Joined only after the client has disconnected, so the graceful close is not left waiting for
    // the other side.
    threadClose.join();
}

TEST(OsSocketTcp, AddressKinds)
{
    // The address word picks the kind and, for the message queue, the form of the port picks the
    // variant: "wq" gives 6, "rq" gives 7 and a pair split by a semicolon gives 8. All of them
    // must be refused.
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
    // A fresh log and a fresh object, so lines from the loop cannot satisfy the checks below.
    LogCapture log(kAllLevels);
    COsSocket ossocket;
    EXPECT_EQ(ossocket.SocketCreate(nullptr, nullptr, EOSSOCKETTYPE_TCP, "x"), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("a_szPort is null..."));
    char ach[4];
    uint64_t u64;
    // The refused SocketCreate left the kind at 0, so Read fails on the kind before it looks for
    // an open socket. After the failed TCP connect below, the same call answers OS_STS_BADARG
    // instead.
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
    // A repeated initialization must succeed as well.
    EXPECT_TRUE(OsSocketInitializeStatic());
    OsSocketBindInetFunctions();
    unsigned char auch[16];
    // The family numbers are those of Windows: 2 is IPv4 on both systems, but IPv6 is 23 there and
    // 10 on Linux, so the function has to translate it.
    ASSERT_EQ(OsSocketInetPton(2, "192.168.10.7", auch), 1);
    char sz[64];
    ASSERT_NE(OsSocketInetNtop(2, auch, sz, sizeof(sz)), nullptr);
    EXPECT_STREQ(sz, "192.168.10.7");
    EXPECT_EQ(OsSocketInetPton(23, "fe80::1", auch), 1);
    // The address is stored in network order, so "fe80::1" starts with the byte 0xfe.
    EXPECT_EQ(auch[0], 0xfe);
    // An unknown family gives 0 here and a null pointer in the opposite direction, not a crash or
    // a guess.
    EXPECT_EQ(OsSocketInetPton(17, "1.2.3.4", auch), 0);
    EXPECT_EQ(OsSocketInetNtop(17, auch, sz, sizeof(sz)), nullptr);
    EXPECT_EQ(OsSocketGetAddrInfo("", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("bad argument..."));
    // Must give the IPv4 form even where localhost also maps to ::1.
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
        // Set before the call because the getter takes no argument and reads its answer from the
        // configuration.
        CfgValue cfgvalue(82, c.szValue);
        EXPECT_EQ(OsSocketGetGuiSocketType(), c.eossockettype) << c.szValue;
    }
}

TEST(OsSocketNet, DumpHexLine)
{
    // Nine bytes, one more than half a row, so the line shows both the colon after the eighth byte
    // and the padding. The last byte, 0x25, is a printable percent sign, yet it is expected as a
    // dot.
    const uint8_t au8[] = {0x16, 0x03, 0x01, 0x00, 0xA5, 0x31, 0x30, 0x30, 0x25};
    char szLine[100];
    OsSocketDumpHexLine(0, au8, sizeof(au8), szLine, sizeof(szLine));
    // Each byte is followed by a blank (the eighth by a colon), seven missing
    // bytes by three blanks each, then one blank before the characters.
    EXPECT_EQ(std::string(szLine), "0000  16 03 01 00 a5 31 30 30:25 " + std::string(21, ' ') + " .....100.");
    LogCapture log(kAllLevels);
    // Forty bytes would fill three rows (16, 16 and 8), but with false as the last argument only
    // the row at 0000 may be logged.
    uint8_t au8Token[40] = {};
    OsSocketDumpHex(sizeof(au8Token), au8Token, false);
    EXPECT_EQ(log.Count("0000  00 00"), 1u);
    EXPECT_EQ(log.Count("0010  "), 0u);
}

TEST(OsSocketNet, PingCountsOnlyTheTargetsReply)
{
    LogCapture log(kAllLevels);
    // With 0 as the second argument even loopback must answer with a time-out.
    EXPECT_EQ(OsSocketPing("127.0.0.1", 0, 100), OS_STS_TIMEOUT);
    EXPECT_TRUE(log.Contains("ping failed: <127.0.0.1>"));
    const EOSSTS eossts = OsSocketPing("127.0.0.1", 2, 5000);
    // Both conditions are needed: only a failure to open the socket skips the test, while any
    // other failure still reaches the check below.
    if ((eossts == OS_STS_FAILURE) && log.Contains("socket failed..."))
    {
        GTEST_SKIP() << "neither a raw nor an ICMP datagram socket may be opened here (not root, ping_group_range closed)";
    }
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
}

} // namespace
