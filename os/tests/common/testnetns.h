// Network namespaces of a test's own, and a lock-port peer inside them: the
// lock port 5000 is free in a namespace the test makes, and nothing the test
// sends leaves it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <initializer_list>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testutil.h"

// Moves the calling thread (and the threads and programs it starts later)
// into a new network namespace with its loopback up. False with the reason
// when it cannot: that needs root.
inline bool EnterPrivateNetwork(std::string *a_pstrWhy)
{
    if (geteuid() != 0)
    {
        *a_pstrWhy = "making a network namespace needs root (CI runs as root)";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0)
    {
        *a_pstrWhy = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
        return false;
    }
    if (RunShell("ip link set lo up 2>&1") != 0)
    {
        *a_pstrWhy = "ip link set lo up failed (iproute2)";
        return false;
    }
    return true;
}

#define ENTER_PRIVATE_NETWORK()                                                                                                                      \
    do                                                                                                                                               \
    {                                                                                                                                                \
        std::string strWhy_;                                                                                                                         \
        if (!EnterPrivateNetwork(&strWhy_))                                                                                                          \
        {                                                                                                                                            \
            GTEST_SKIP() << strWhy_;                                                                                                                 \
        }                                                                                                                                            \
    } while (0)

// A scanner's lock port on 127.0.0.1: it accepts connections one after the
// other and answers the echo as told.
class LockPortPeer
{
public:
    enum Mode
    {
        ECHO,    // answers "ping" with "ping"
        WRONG,   // answers "pong"
        CLOSE,   // closes without an answer
        SILENT   // reads and waits for the client to go
    };
    LockPortPeer(Mode a_mode, int a_iPort = 5000) : m_mode(a_mode)
    {
        m_fdStop = eventfd(0, EFD_CLOEXEC);
        m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int iOn = 1;
        setsockopt(m_fdListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)a_iPort);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_blOk = bind(m_fdListen, (struct sockaddr *)&sin, sizeof(sin)) == 0 && listen(m_fdListen, 8) == 0 &&
                 fcntl(m_fdListen, F_SETFL, fcntl(m_fdListen, F_GETFL) | O_NONBLOCK) == 0;
        if (m_blOk)
        {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~LockPortPeer()
    {
        Stop();
        close(m_fdListen);
        close(m_fdStop);
    }
    // Ends the peer; connections made before are counted.
    void Stop()
    {
        const uint64_t u64 = 1;
        (void)!write(m_fdStop, &u64, sizeof(u64));
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    bool Ok() const { return m_blOk; }
    int Accepted() const { return m_iAccepted.load(); }
    std::string LastRequest()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strRequest;
    }

private:
    // Waits for the fd or the stop; false on stop.
    bool Wait(int a_fd)
    {
        struct pollfd apollfd[2] = {{a_fd, POLLIN, 0}, {m_fdStop, POLLIN, 0}};
        return poll(apollfd, 2, -1) > 0 && !(apollfd[1].revents & POLLIN);
    }
    void Run()
    {
        while (Wait(m_fdListen))
        {
            const int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                continue;
            }
            m_iAccepted++;
            char sz[64] = "";
            if (m_mode != CLOSE && Wait(fd))
            {
                const ssize_t n = read(fd, sz, sizeof(sz) - 1);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_strRequest.assign(sz, n > 0 ? strnlen(sz, (size_t)n) : 0);
                }
                if (n > 0 && m_mode == ECHO)
                {
                    (void)!write(fd, "ping", 5);
                }
                else if (n > 0 && m_mode == WRONG)
                {
                    (void)!write(fd, "pong", 5);
                }
                // Until the client goes.
                while (n > 0 && m_mode != CLOSE && Wait(fd) && read(fd, sz, sizeof(sz)) > 0)
                {
                }
            }
            close(fd);
        }
        // Connections the kernel completed before the stop.
        for (int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0; fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC))
        {
            m_iAccepted++;
            close(fd);
        }
    }
    Mode m_mode;
    int m_fdStop = -1;
    int m_fdListen = -1;
    bool m_blOk = false;
    std::atomic<int> m_iAccepted{0};
    std::mutex m_mutex;
    std::string m_strRequest;
    std::thread m_thread;
};

// Runs each case of a test suite again in network and mount namespaces of its
// own (unshare -n -m), with a_szEnv set so that the case knows it is inside;
// each must pass alone.
inline void RunCasesInOwnNamespaces(const char *a_szEnv, const char *a_szSuite, std::initializer_list<const char *> a_listCases)
{
    for (const char *szCase : a_listCases)
    {
        SCOPED_TRACE(szCase);
        std::string strOut;
        const int iStatus = RunShell(std::string(a_szEnv) + "=1 unshare -n -m /proc/" + std::to_string(getpid()) + "/exe --gtest_filter='" +
                                         a_szSuite + "." + szCase + "' 2>&1",
                                     &strOut);
        EXPECT_EQ(iStatus, 0) << strOut;
        EXPECT_NE(strOut.find("[  PASSED  ] 1 test."), std::string::npos) << strOut;
    }
}

// Sends a datagram to the mDNS group out of the interface of a_szFrom, from an
// ephemeral port; the loop hands it to this namespace's own group members.
inline void SendToMdnsGroup(const uint8_t *a_pb, size_t a_sizet, const char *a_szFrom)
{
    const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr inaddr;
    inet_pton(AF_INET, a_szFrom, &inaddr);
    setsockopt(iSocket, IPPROTO_IP, IP_MULTICAST_IF, &inaddr, sizeof(inaddr));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &sin.sin_addr);
    sendto(iSocket, a_pb, a_sizet, 0, (struct sockaddr *)&sin, sizeof(sin));
    close(iSocket);
}
