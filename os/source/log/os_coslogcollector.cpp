// The link from the log to a machine-wide log collector, and the collector.
//
// Client and collector meet through the rendezvous file; the link is one TCP
// connection on loopback per log: a header naming the log file, the log's
// bytes, and a zero byte at the end. Nothing is sent back.
#include "os_coslogcollector.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{

// The collector publishes its address and port under this name and clients read them from it.
// Whether a collector is alive is told by the lock on the first byte, not by the file's existence,
// since the file can outlast the process that wrote it.
const char s_szRendezvous[] = "logcollector.txt";
const uint64_t OS_LOGCOLLECTOR_READSIZE = 65536;

// The folder of the rendezvous file.
void OsLogCollectorFolder(char *a_szFolder, uint64_t a_u64Size)
{
    // The environment variable wins when it is set and not empty, then the configured legacy
    // directory. With neither, the folder stays empty, and OsLogCollectorOpen and StartCollector
    // take the empty path that follows from it as a failure.
    a_szFolder[0] = 0;
    const char *szEnv = getenv("VPL_LOGCOLLECTORDIR");
    const char *sz = (szEnv && *szEnv) ? szEnv : (g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY) : nullptr);
    SStrCpy(a_szFolder, a_u64Size, sz ? sz : "");
}

// An empty folder gives an empty path; joining it anyway would name a file in the root folder.
void OsLogCollectorPath(char *a_szPath, uint64_t a_u64Size)
{
    char szFolder[1024];
    OsLogCollectorFolder(szFolder, sizeof(szFolder));
    a_szPath[0] = 0;
    if (szFolder[0])
    {
        SStrPrintf(a_szPath, a_u64Size, "%s/%s", szFolder, s_szRendezvous);
    }
}

// The lock on byte 0, tried once: true when taken.
bool OsLogCollectorLock(int a_iFd, short a_sType)
{
    // An open file description lock belongs to this one open of the file, not to the process: a
    // second open in the collector's own process finds the byte taken too. The call demands a zero
    // l_pid, which the empty initialiser provides.
    struct flock flockByte = {};
    flockByte.l_type = a_sType;
    flockByte.l_whence = SEEK_SET;
    flockByte.l_len = 1;
    return fcntl(a_iFd, F_OFD_SETLK, &flockByte) == 0;
}

// The rendezvous file, only when it is a regular file of root or of this user
// that nobody else may write: another user's file could send our log lines
// anywhere.
int OsLogCollectorOpen()
{
    char szPath[1100];
    OsLogCollectorPath(szPath, sizeof(szPath));
    if (!szPath[0])
    {
        return -1;
    }
    // Write access is asked for because a write lock needs a descriptor open for writing.
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
    const int iFd = open(szPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat statFile;
    // The tests look at the opened descriptor rather than the name, so a rename in between cannot
    // change which file was judged.
    if ((iFd >= 0) && ((fstat(iFd, &statFile) != 0) || !S_ISREG(statFile.st_mode) || ((statFile.st_uid != 0) && (statFile.st_uid != geteuid())) ||
                       (statFile.st_mode & (S_IWGRP | S_IWOTH))))
    {
        close(iFd);
        return -1;
    }
    return iFd;
}

// The text between the open and close tags, or false when there is none or it
// does not fit.
bool OsLogCollectorTag(const char *a_szText, const char *a_szOpen, const char *a_szClose, char *a_szValue, uint64_t a_u64Size)
{
    // Cleared first, so a false return leaves an empty value.
    a_szValue[0] = 0;
    const char *szStart = strstr(a_szText, a_szOpen);
    if (!szStart)
    {
        return false;
    }
    szStart += strlen(a_szOpen);
    const char *szEnd = strstr(szStart, a_szClose);
    // The closing zero needs a byte of its own: a 16 byte port buffer takes 15 characters and
    // refuses 16. A value is never cut to fit.
    if (!szEnd || ((uint64_t)(szEnd - szStart) >= a_u64Size))
    {
        return false;
    }
    memcpy(a_szValue, szStart, (size_t)(szEnd - szStart));
    a_szValue[szEnd - szStart] = 0;
    return true;
}

// The user that owns the peer's end of a loopback TCP connection, from the
// kernel's socket diagnostics; -1 when it cannot be told.
int64_t OsLogCollectorPeerUid(int a_iSocket)
{
    struct sockaddr_in sockaddrinLocal = {}, sockaddrinPeer = {};
    socklen_t socklen = sizeof(sockaddrinLocal);
    // The length is both input and output of these calls, which is why it is set again before the
    // second one.
    if ((getsockname(a_iSocket, (struct sockaddr *)&sockaddrinLocal, &socklen) != 0) ||
        (socklen = sizeof(sockaddrinPeer), getpeername(a_iSocket, (struct sockaddr *)&sockaddrinPeer, &socklen) != 0))
    {
        return -1;
    }
    const int iNetlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (iNetlink < 0)
    {
        return -1;
    }
    struct
    {
        struct nlmsghdr nlmsghdr;
        struct inet_diag_req_v2 inetdiagreq;
    } request = {};
    request.nlmsghdr.nlmsg_len = sizeof(request);
    request.nlmsghdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the request asks for the one socket described by the addresses and
    // ports below, not for a list.
    request.nlmsghdr.nlmsg_flags = NLM_F_REQUEST;
    request.inetdiagreq.sdiag_family = AF_INET;
    request.inetdiagreq.sdiag_protocol = IPPROTO_TCP;
    request.inetdiagreq.idiag_states = ~0u;
    // The peer's socket: its source is our peer, its destination is us.
    request.inetdiagreq.id.idiag_sport = sockaddrinPeer.sin_port;
    // Example: a client on port 50000 connected to 41114. Our accepted socket has 41114 as local
    // and 50000 as peer, so the request carries source 50000 and destination 41114. Ports and
    // addresses are copied as they are, both structures being in network byte order.
    request.inetdiagreq.id.idiag_dport = sockaddrinLocal.sin_port;
    request.inetdiagreq.id.idiag_src[0] = sockaddrinPeer.sin_addr.s_addr;
    request.inetdiagreq.id.idiag_dst[0] = sockaddrinLocal.sin_addr.s_addr;
    request.inetdiagreq.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.inetdiagreq.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl sockaddrnl = {};
    sockaddrnl.nl_family = AF_NETLINK;
    int64_t i64Uid = -1;
    if (sendto(iNetlink, &request, sizeof(request), 0, (struct sockaddr *)&sockaddrnl, sizeof(sockaddrnl)) == (ssize_t)sizeof(request))
    {
        alignas(struct nlmsghdr) char ach[8192];
        ssize_t ssize = recv(iNetlink, ach, sizeof(ach), 0);
        if (ssize > 0)
        {
            uint32_t u32Left = (uint32_t)ssize;
            for (struct nlmsghdr *pnlmsghdr = (struct nlmsghdr *)ach; NLMSG_OK(pnlmsghdr, u32Left); pnlmsghdr = NLMSG_NEXT(pnlmsghdr, u32Left))
            {
                // An error answer has another message type and is passed over, which leaves the
                // uid at -1; ReaderThread then refuses the connection.
                if (pnlmsghdr->nlmsg_type == SOCK_DIAG_BY_FAMILY)
                {
                    const struct inet_diag_msg *pinetdiagmsg = (const struct inet_diag_msg *)NLMSG_DATA(pnlmsghdr);
                    i64Uid = pinetdiagmsg->idiag_uid;
                    break;
                }
            }
        }
    }
    close(iNetlink);
    return i64Uid;
}

// The folders under which the collector writes.
std::vector<std::string> OsLogCollectorRoots()
{
    std::vector<std::string> vec;
    // The parent of the configured log directory becomes a root, so folders beside it are accepted
    // too: /var/log/app gives /var/log.
    const char *szLogDirectory = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY) : nullptr;
    if (szLogDirectory && (szLogDirectory[0] == '/'))
    {
        std::string str(szLogDirectory);
        const size_t sizet = str.find_last_of('/');
        // A directory straight under the root, such as /logs, has its last slash at position 0 and
        // adds nothing; an empty root would match every absolute path.
        if (sizet != std::string::npos && sizet > 0)
        {
            vec.push_back(str.substr(0, sizet));
        }
    }
    const char *szDirs = getenv("VPL_LOGCOLLECTORDIRS");
    std::string strDirs = szDirs ? szDirs : "";
    size_t sizetStart = 0;
    // Splits at colons. From "/a::/b/" come /a and /b: the empty middle part is skipped and the
    // trailing slash is cut, because the prefix test in OsLogCollectorOpenLog expects roots
    // without one. Relative entries and a lone slash are skipped as well.
    while (sizetStart <= strDirs.size())
    {
        const size_t sizetEnd = strDirs.find(':', sizetStart);
        const std::string str = strDirs.substr(sizetStart, (sizetEnd == std::string::npos) ? std::string::npos : sizetEnd - sizetStart);
        if ((str.size() > 1) && (str[0] == '/'))
        {
            vec.push_back(str.back() == '/' ? str.substr(0, str.size() - 1) : str);
        }
        if (sizetEnd == std::string::npos)
        {
            break;
        }
        sizetStart = sizetEnd + 1;
    }
    return vec;
}

// Only the uid of the peer is known, so the group bits are not consulted. With a file of user 1000
// and mode 0644, uid 1000 and root pass and uid 1001 does not; mode 0666 lets 1001 pass.
bool OsLogCollectorMayWrite(const struct stat &a_stat, int64_t a_i64Uid)
{
    return (a_i64Uid == 0) || (((int64_t)a_stat.st_uid == a_i64Uid) && (a_stat.st_mode & S_IWUSR)) || (a_stat.st_mode & S_IWOTH);
}

// Opens the log file a connection names for appending, or -1 with the reason.
int OsLogCollectorOpenLog(const char *a_szPath, int64_t a_i64Uid, const char **a_pszReason)
{
    *a_pszReason = "not an absolute path";
    if (!a_szPath || (a_szPath[0] != '/'))
    {
        return -1;
    }
    // Parent steps are refused before the roots are compared: /var/log/../etc/x begins with
    // /var/log as text but lies elsewhere.
    const std::string strPath(a_szPath);
    if ((strPath.find("/../") != std::string::npos) || (strPath.find("/./") != std::string::npos) || (strPath.size() >= 3 && strPath.compare(strPath.size() - 3, 3, "/..") == 0) ||
        (strPath.find("//") != std::string::npos))
    {
        *a_pszReason = "the path leads elsewhere";
        return -1;
    }
    const size_t sizetSlash = strPath.find_last_of('/');
    const std::string strFolder = strPath.substr(0, sizetSlash);
    bool blUnder = false;
    for (const auto &strRoot : OsLogCollectorRoots())
    {
        // A plain prefix is not enough. For the root /var/log the folder /var/log2 matches in its
        // first 8 characters, but the next one is a 2 and not a slash, so it is refused.
        blUnder = blUnder || ((strFolder.size() >= strRoot.size()) && (strFolder.compare(0, strRoot.size(), strRoot) == 0) &&
                              ((strFolder.size() == strRoot.size()) || (strFolder[strRoot.size()] == '/')));
    }
    if (!blUnder)
    {
        *a_pszReason = "not under the log folders";
        return -1;
    }
    // The folder as named, with no link on the way.
    char szReal[PATH_MAX];
    struct stat statFolder;
    if (!realpath(strFolder.c_str(), szReal) || (strFolder != szReal) || (stat(szReal, &statFolder) != 0) || !S_ISDIR(statFolder.st_mode))
    {
        *a_pszReason = "the folder is missing or reached through a link";
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe without a reader; such an open fails
    // instead. The flag is dropped again once the file is accepted.
    int iFd = open(a_szPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Two connections may name one new file at once: the one whose creation
    // finds the file made meanwhile opens it as it is.
    for (int iTry = 0; (iFd < 0) && (errno == ENOENT) && (iTry < 3); iTry++)
    {
        // The collector may have more rights than the user behind the connection, so the folder is
        // judged with the peer's uid before anything is created.
        if (!OsLogCollectorMayWrite(statFolder, a_i64Uid))
        {
            *a_pszReason = "the user may not write the folder";
            return -1;
        }
        // O_EXCL guarantees that a successful open made the file, so the change of owner below
        // cannot touch one that existed before.
        iFd = open(a_szPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0644);
        // A collector running as root hands the new file to the user; left with root and mode 0644
        // it would fail the write test further down. When that does not work the file is removed,
        // and EPERM ends the loop, which repeats on ENOENT only.
        if ((iFd >= 0) && (geteuid() == 0) && (a_i64Uid > 0) && (fchown(iFd, (uid_t)a_i64Uid, (gid_t)-1) != 0))
        {
            close(iFd);
            unlink(a_szPath);
            iFd = -1;
            errno = EPERM;
        }
        // If the file found here is gone again by the time of this open, errno is ENOENT once more
        // and the loop tries again, three rounds at most.
        if ((iFd < 0) && (errno == EEXIST))
        {
            iFd = open(a_szPath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }
    }
    struct stat statFile;
    // Existing and newly created files pass the same test, made on the descriptor.
    if ((iFd < 0) || (fstat(iFd, &statFile) != 0) || !S_ISREG(statFile.st_mode) || !OsLogCollectorMayWrite(statFile, a_i64Uid))
    {
        if (iFd >= 0)
        {
            close(iFd);
        }
        *a_pszReason = "not a regular file the user may write";
        return -1;
    }
    fcntl(iFd, F_SETFL, O_WRONLY | O_APPEND);
    return iFd;
}

// write may take only a part, so the loop goes on behind what was taken. An interrupted call is
// repeated; another error or a count of zero ends it with false, and the part already written
// stays in the file.
bool OsLogCollectorAppend(int a_iFd, const char *a_pch, uint64_t a_u64)
{
    uint64_t u64Done = 0;
    while (u64Done < a_u64)
    {
        const ssize_t ssize = write(a_iFd, a_pch + u64Done, a_u64 - u64Done);
        if ((ssize < 0) && (errno == EINTR))
        {
            continue;
        }
        if (ssize <= 0)
        {
            return false;
        }
        u64Done += (uint64_t)ssize;
    }
    return true;
}

} // namespace

class COsLogCollectorImpl;

// One connection of the collector: its reader thread works on it directly and
// marks its end, and only an ended one is removed.
struct OsLogConnection
{
    COsLogCollectorImpl *poslogcollectorimpl;
    COsThread osthread;
    // Closed by the reader thread at its end, or by the accept thread when no reader could be
    // started.
    int iSocket = -1;
    // Stop writes to this event to wake the reader from its poll. It is closed by whoever deletes
    // the record, after the thread was stopped, and not by the reader.
    int iEvent = -1;
    // Stays negative until a header was accepted; the reader tells header from log text by it.
    int iFile = -1;
    int64_t i64Uid = -1;
    char szLogFile[512] = {};
    // The last thing the reader sets. After that it no longer touches the record, which may then
    // be deleted.
    std::atomic<bool> blEnded{false};
};

// One object plays one of two roles, chosen by m_szLogPath. A client uses m_possocketClient and
// sends; a collector uses the listening socket, the rendezvous file, the accept thread and one
// reader thread per connection. Stop takes down whichever parts exist.
class COsLogCollectorImpl
{
public:
    char m_szAddress[256] = "127.0.0.1";
    // A client overwrites address and port with what the rendezvous file says. A collector may
    // take the port from the environment and then stores the one it was really bound to.
    char m_szPort[16] = "41114";
    char m_szLogPath[512] = {};
    COsThread *m_posthreadAccept = nullptr;
    COsSync *m_possyncStop = nullptr;
    // Not null means that this object has a started collector; StartCollector and Show test it.
    // The content is guarded by m_u64Lock.
    std::vector<OsLogConnection *> *m_pvecConnections = nullptr;
    OsSpinLock m_u64Lock = 0;
    COsSocket *m_possocketClient = nullptr;
    bool m_blHeaderSent = false;
    int m_iListen = -1;
    // Kept open as long as the collector runs, because the lock that marks it as alive goes away
    // with this descriptor.
    int m_iRendezvous = -1;

    EOSSTS StartClient();
    EOSSTS StartCollector();
    bool Write(const char *a_szLogPath, const char *a_szText, uint64_t a_u64Length);
    void Stop();
    bool IsRunning();
    void RemoveEnded();
    static uint32_t AcceptThread(COsThread *a_posthread);
    static uint32_t ReaderThread(COsThread *a_posthread);
};

// Tries to take the lock itself: success means that no collector holds it. The close gives a lock
// taken here back at once. A collector in this same process is reported too.
bool COsLogCollectorImpl::IsRunning()
{
    const int iFd = OsLogCollectorOpen();
    if (iFd < 0)
    {
        return false;
    }
    const bool blLocked = OsLogCollectorLock(iFd, F_WRLCK);
    close(iFd);
    return !blLocked;
}

// Log state 1 is set for the whole attempt and the former state is restored on the single way out,
// so the steps leave the block with break and never with return.
EOSSTS COsLogCollectorImpl::StartClient()
{
    const int32_t i32State = OsLogSetState(1);
    EOSSTS eossts = OS_STS_FAILURE;
    do
    {
        const int iFd = OsLogCollectorOpen();
        if (iFd < 0)
        {
            break;
        }
        if (OsLogCollectorLock(iFd, F_WRLCK))
        {
            // No collector holds it: a file left behind by one that ended.
            char szPath[1100];
            OsLogCollectorPath(szPath, sizeof(szPath));
            unlink(szPath);
            close(iFd);
            eossts = OS_STS_BUSY;
            break;
        }
        char szText[257] = {};
        // Reading starts at byte 1, behind the blank that the collector writes into the locked
        // byte. The buffer has one byte more than is read, so the text stays terminated.
        const ssize_t ssize = pread(iFd, szText, 256, 1);
        close(iFd);
        if (ssize < 0)
        {
            break;
        }
        if (!OsLogCollectorTag(szText, "<ip>", "</ip>", m_szAddress, sizeof(m_szAddress)) || !OsLogCollectorTag(szText, "<port>", "</port>", m_szPort, sizeof(m_szPort)))
        {
            break;
        }
        // Only a collector on this computer: the lines are the user's.
        struct in_addr inaddr;
        if ((inet_pton(AF_INET, m_szAddress, &inaddr) != 1) || ((ntohl(inaddr.s_addr) >> 24) != 127))
        {
            break;
        }
        m_possocketClient = OsMemNew(COsSocket);
        if (!m_possocketClient)
        {
            break;
        }
        // Up to four attempts with a pause after each failure, then the socket object is given up
        // and the start fails.
        for (int i = 0; i < 4; i++)
        {
            if (m_possocketClient->Connect(m_szAddress, m_szPort, "log", 0, 0, 250, 0, 1, EOSSOCKETTLS_NONE) == OS_STS_SUCCESS)
            {
                eossts = OS_STS_SUCCESS;
                break;
            }
            OsSleep(100, __FILE__, __LINE__);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OsMemDelete(m_possocketClient);
        }
    } while (false);
    OsLogSetState(i32State);
    return eossts;
}

// The first call puts the header in front of the text, because the collector writes nothing until
// it knows the file. Without a connection the answer is false.
bool COsLogCollectorImpl::Write(const char *a_szLogPath, const char *a_szText, uint64_t a_u64Length)
{
    if (!m_possocketClient)
    {
        return false;
    }
    auto SendAll = [&](const char *a_pch, uint64_t a_u64) {
        uint64_t u64Done = 0;
        while (u64Done < a_u64)
        {
            uint64_t u64Sent = 0;
            // A success that moved no bytes counts as a failure, otherwise the loop would never
            // end.
            if ((m_possocketClient->Write(a_pch + u64Done, a_u64 - u64Done, &u64Sent, 1000, 0, 0) != OS_STS_SUCCESS) || (u64Sent == 0))
            {
                return false;
            }
            u64Done += u64Sent;
        }
        return true;
    };
    if (!m_blHeaderSent)
    {
        m_blHeaderSent = true;
        char szHeader[1024];
        SStrPrintf(szHeader, sizeof(szHeader), "<log><logfile><![CDATA[%s]]></logfile></log>", a_szLogPath ? a_szLogPath : "");
        if (!SendAll(szHeader, strlen(szHeader)))
        {
            return false;
        }
    }
    return SendAll(a_szText, a_u64Length);
}

// Starting twice succeeds without doing anything; a collector elsewhere gives busy. The order
// matters: the socket listens before the file names its port, and the accept thread starts last.
// Each failure after the first allocation goes through Stop, which undoes the parts made so far.
EOSSTS COsLogCollectorImpl::StartCollector()
{
    if (m_pvecConnections)
    {
        return OS_STS_SUCCESS;
    }
    if (IsRunning())
    {
        return OS_STS_BUSY;
    }
    m_possyncStop = OsMemNew(COsSync);
    m_posthreadAccept = OsMemNew(COsThread);
    m_pvecConnections = new (std::nothrow) std::vector<OsLogConnection *>();
    if (!m_possyncStop || !m_posthreadAccept || !m_pvecConnections)
    {
        OSLOG(1, "OsMemNew failed...");
        Stop();
        return OS_STS_FAILURE;
    }
    if (m_possyncStop->EventCreate(nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(1, "EventCreate failed...");
        Stop();
        return OS_STS_FAILURE;
    }
    const char *szPort = getenv("VPL_LOGCOLLECTORPORT");
    if (szPort && *szPort)
    {
        SStrCpy(m_szPort, sizeof(m_szPort), szPort);
    }
    // The listening socket and the rendezvous file are made here, so that a
    // started collector can be reached at once.
    m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    struct sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    // Port 0 lets the system pick a free one; getsockname below then reports the real number,
    // which is what gets published.
    sockaddrin.sin_port = htons((uint16_t)strtoul(m_szPort, nullptr, 10));
    inet_pton(AF_INET, m_szAddress, &sockaddrin.sin_addr);
    socklen_t socklen = sizeof(sockaddrin);
    int iOn = 1;
    if ((m_iListen < 0) || (setsockopt(m_iListen, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn)) != 0) ||
        (bind(m_iListen, (struct sockaddr *)&sockaddrin, sizeof(sockaddrin)) != 0) || (listen(m_iListen, 16) != 0) ||
        (getsockname(m_iListen, (struct sockaddr *)&sockaddrin, &socklen) != 0))
    {
        OSLOG(1, "logcollector>>> listen failed...%d <%s:%s>", errno, m_szAddress, m_szPort);
        Stop();
        return OS_STS_FAILURE;
    }
    SStrPrintf(m_szPort, sizeof(m_szPort), "%u", (unsigned)ntohs(sockaddrin.sin_port));
    char szPath[1100], szTemp[1200];
    OsLogCollectorPath(szPath, sizeof(szPath));
    // The text is written to a temporary file beside the final name and moved there with rename,
    // so a client sees a complete file or none.
    SStrPrintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    char szText[128];
    SStrPrintf(szText, sizeof(szText), " <log><ip>%s</ip><port>%s</port><log>", m_szAddress, m_szPort);
    m_iRendezvous = szPath[0] ? mkostemp(szTemp, O_CLOEXEC) : -1;
    // The lock is taken before the rename. A client that found the final name unlocked would take
    // it for a leftover and delete it. mkostemp creates the file for its owner alone, hence the
    // change to 0644, which keeps it free of the write bits that OsLogCollectorOpen refuses.
    if ((m_iRendezvous < 0) || (fchmod(m_iRendezvous, 0644) != 0) || !OsLogCollectorAppend(m_iRendezvous, szText, strlen(szText)) ||
        !OsLogCollectorLock(m_iRendezvous, F_WRLCK) || (rename(szTemp, szPath) != 0))
    {
        OSLOG(1, "logcollector>>> the rendezvous file cannot be written...%d <%s>", errno, szPath);
        if (m_iRendezvous >= 0)
        {
            unlink(szTemp);
        }
        Stop();
        return OS_STS_FAILURE;
    }
    if (m_posthreadAccept->Start("LogAccept", AcceptThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Start failed...");
        Stop();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Runs on the accept thread. Ended records are moved out of the list under the lock and stopped
// and deleted after it is released, since waiting for a thread under a spin lock would keep Show
// spinning.
void COsLogCollectorImpl::RemoveEnded()
{
    std::vector<OsLogConnection *> vecEnded;
    OsSyncSpinLock(&m_u64Lock);
    for (auto it = m_pvecConnections->begin(); it != m_pvecConnections->end();)
    {
        // The acquire pairs with the release store at the end of ReaderThread, so what the reader
        // did before is visible here.
        if ((*it)->blEnded.load(std::memory_order_acquire))
        {
            vecEnded.push_back(*it);
            it = m_pvecConnections->erase(it);
        }
        else
        {
            ++it;
        }
    }
    OsSyncSpinUnlock(&m_u64Lock);
    for (OsLogConnection *p : vecEnded)
    {
        p->osthread.Stop(0, 5000);
        close(p->iEvent);
        delete p;
    }
}

uint32_t COsLogCollectorImpl::AcceptThread(COsThread *a_posthread)
{
    COsLogCollectorImpl *p = (COsLogCollectorImpl *)a_posthread->GetArg();
    const int iStop = p->m_possyncStop->GetPollFd();
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        p->RemoveEnded();
        struct pollfd apollfd[2] = {{p->m_iListen, POLLIN, 0}, {iStop, POLLIN, 0}};
        if (ppoll(apollfd, 2, nullptr, nullptr) < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            break;
        }
        // The stop event is looked at first and wins over a waiting connection.
        if (apollfd[1].revents)
        {
            break;
        }
        // The listening socket does not block, so a connection that vanished between the poll and
        // this call gives an error instead of a hang. The accepted socket does not inherit that
        // and blocks.
        const int iSocket = accept4(p->m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (iSocket < 0)
        {
            continue;
        }
        OsLogConnection *poslogconnection = new (std::nothrow) OsLogConnection();
        if (!poslogconnection)
        {
            close(iSocket);
            continue;
        }
        poslogconnection->poslogcollectorimpl = p;
        poslogconnection->iSocket = iSocket;
        poslogconnection->iEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        poslogconnection->i64Uid = OsLogCollectorPeerUid(iSocket);
        // The record is complete, uid included, before it is listed and before its thread starts,
        // so the reader needs no lock to use it.
        OsSyncSpinLock(&p->m_u64Lock);
        p->m_pvecConnections->push_back(poslogconnection);
        OsSyncSpinUnlock(&p->m_u64Lock);
        if (poslogconnection->osthread.Start("Log", ReaderThread, poslogconnection) != OS_STS_SUCCESS)
        {
            // Without a reader nobody else would close the socket or mark the end; marked here,
            // the record goes with the next RemoveEnded.
            close(iSocket);
            poslogconnection->iSocket = -1;
            poslogconnection->blEnded.store(true, std::memory_order_release);
        }
    }
    return 0;
}

uint32_t COsLogCollectorImpl::ReaderThread(COsThread *a_posthread)
{
    OsLogConnection *p = (OsLogConnection *)a_posthread->GetArg();
    // When the memory is missing the loop is not entered and the cleanup below ends the
    // connection.
    char *pchBuffer = (char *)malloc(OS_LOGCOLLECTOR_READSIZE);
    std::string strHead;
    bool blEnd = false;
    while (pchBuffer && !blEnd)
    {
        struct pollfd apollfd[2] = {{p->iSocket, POLLIN, 0}, {p->iEvent, POLLIN, 0}};
        if ((ppoll(apollfd, 2, nullptr, nullptr) < 0) && (errno == EINTR))
        {
            continue;
        }
        if (apollfd[1].revents)
        {
            break;
        }
        const ssize_t ssize = recv(p->iSocket, pchBuffer, OS_LOGCOLLECTOR_READSIZE - 1, 0);
        if (ssize <= 0)
        {
            break;
        }
        const char *pch = pchBuffer;
        uint64_t u64 = (uint64_t)ssize;
        if (p->iFile < 0)
        {
            // The header, which may come in pieces: up to its "</log>".
            strHead.append(pchBuffer, (size_t)ssize);
            const size_t sizetEnd = strHead.find("</log>");
            if (sizetEnd == std::string::npos)
            {
                // A peer that sends more than 2048 bytes without an end of the header is dropped,
                // which bounds the collected text.
                if (strHead.size() > 2048)
                {
                    OSLOG(1, "logcollector>>> no header from a connection...");
                    break;
                }
                continue;
            }
            char szPath[1024];
            const std::string strHeader = strHead.substr(0, sizetEnd);
            // The limit is the size of szLogFile, 512, and not that of the local buffer, so the
            // copy below cannot cut the path and open another file.
            if (!OsLogCollectorTag(strHeader.c_str(), "<logfile><![CDATA[", "]]></logfile>", szPath, sizeof(p->szLogFile)))
            {
                OSLOG(1, "logcollector>>> no log file in the header...");
                break;
            }
            SStrCpy(p->szLogFile, sizeof(p->szLogFile), szPath);
            const char *szReason = "";
            p->iFile = (p->i64Uid < 0) ? -1 : OsLogCollectorOpenLog(p->szLogFile, p->i64Uid, &szReason);
            if (p->iFile < 0)
            {
                OSLOG(1, "logcollector>>> refused <%s> for user %lld: %s", p->szLogFile, (long long)p->i64Uid, (p->i64Uid < 0) ? "the peer's user is unknown" : szReason);
                break;
            }
            // Log text may follow the header in the same read. The 6 is the length of the closing
            // tag. That tag ends inside the newest piece, so the rest is shorter than what was
            // just received and fits back into the buffer.
            const std::string strRest = strHead.substr(sizetEnd + 6);
            memcpy(pchBuffer, strRest.data(), strRest.size());
            u64 = strRest.size();
            pch = pchBuffer;
            strHead.clear();
        }
        // A zero byte at the end marks the end of the connection.
        if ((u64 > 0) && (pch[u64 - 1] == 0))
        {
            // The marker is not written: 4 bytes with a zero at the end append 3. A marker that
            // arrives alone appends nothing and just ends the loop.
            u64--;
            blEnd = true;
        }
        if ((u64 > 0) && !OsLogCollectorAppend(p->iFile, pch, u64))
        {
            break;
        }
    }
    free(pchBuffer);
    if (p->iFile >= 0)
    {
        close(p->iFile);
        p->iFile = -1;
    }
    close(p->iSocket);
    p->iSocket = -1;
    // The accept thread removes ended connections before each accept, and Stop the rest.
    p->blEnded.store(true, std::memory_order_release);
    return 0;
}

// The accept thread goes first so that no connection is added any more, then the readers, then the
// rendezvous file and the sockets. The stop event is deleted last, since the accept thread polls
// it. Each part is tested, so this also clears a half finished start.
void COsLogCollectorImpl::Stop()
{
    if (m_possyncStop)
    {
        m_possyncStop->EventSet();
    }
    if (m_posthreadAccept)
    {
        m_posthreadAccept->Stop(0, 70000);
        OsMemDelete(m_posthreadAccept);
    }
    if (m_pvecConnections)
    {
        OsSyncSpinLock(&m_u64Lock);
        std::vector<OsLogConnection *> vec;
        // The list is emptied under the lock and the waiting is done without it.
        vec.swap(*m_pvecConnections);
        OsSyncSpinUnlock(&m_u64Lock);
        for (OsLogConnection *p : vec)
        {
            eventfd_write(p->iEvent, 1);
            p->osthread.Stop(0, 70000);
            close(p->iEvent);
            delete p;
        }
        delete m_pvecConnections;
        m_pvecConnections = nullptr;
    }
    if (m_iRendezvous >= 0)
    {
        char szPath[1100];
        OsLogCollectorPath(szPath, sizeof(szPath));
        // The name is removed only while it is still our file.
        struct stat statOwn, statName;
        if ((fstat(m_iRendezvous, &statOwn) == 0) && (stat(szPath, &statName) == 0) && (statOwn.st_ino == statName.st_ino) && (statOwn.st_dev == statName.st_dev))
        {
            unlink(szPath);
        }
        close(m_iRendezvous);
        m_iRendezvous = -1;
    }
    if (m_iListen >= 0)
    {
        close(m_iListen);
        m_iListen = -1;
    }
    if (m_possocketClient)
    {
        // The client's last act is the zero byte that ends the reader's loop on the other side,
        // sent under log state 1 like the connecting was.
        const int32_t i32State = OsLogSetState(1);
        uint64_t u64Sent = 0;
        const char chEnd = 0;
        m_possocketClient->Write(&chEnd, 1, &u64Sent, 1000, 0, 0);
        m_possocketClient->Disconnect(1);
        OsMemDelete(m_possocketClient);
        OsLogSetState(i32State);
    }
    if (m_possyncStop)
    {
        m_possyncStop->EventClose();
        OsMemDelete(m_possyncStop);
    }
}

// A log path makes this object the client of that log, no path makes it the collector. Nothing is
// connected or opened before Start. A failed allocation leaves a null pointer, which the other
// methods test.
COsLogCollector::COsLogCollector(const char *a_szLogPath)
{
    // Creating the link must not log into the log that is creating it.
    const bool blClient = a_szLogPath && *a_szLogPath;
    const int32_t i32State = blClient ? OsLogSetState(1) : 0;
    m_poslogcollectorimpl = OsMemNew(COsLogCollectorImpl);
    if (m_poslogcollectorimpl && blClient)
    {
        SStrCpy(m_poslogcollectorimpl->m_szLogPath, sizeof(m_poslogcollectorimpl->m_szLogPath), a_szLogPath);
    }
    if (blClient)
    {
        OsLogSetState(i32State);
    }
}

COsLogCollector::~COsLogCollector()
{
    if (m_poslogcollectorimpl)
    {
        m_poslogcollectorimpl->Stop();
        // Read before the implementation is deleted, as the role is needed afterwards to restore
        // the log state.
        const bool blClient = m_poslogcollectorimpl->m_szLogPath[0] != 0;
        const int32_t i32State = blClient ? OsLogSetState(1) : 0;
        OsMemDelete(m_poslogcollectorimpl);
        if (blClient)
        {
            OsLogSetState(i32State);
        }
    }
}

EOSSTS COsLogCollector::Start()
{
    if (!m_poslogcollectorimpl)
    {
        return OS_STS_FAILURE;
    }
    return m_poslogcollectorimpl->m_szLogPath[0] ? m_poslogcollectorimpl->StartClient() : m_poslogcollectorimpl->StartCollector();
}

bool COsLogCollector::Write(const char *a_szLogPath, const char *a_szText, uint64_t a_u64Length)
{
    return m_poslogcollectorimpl && m_poslogcollectorimpl->Write(a_szLogPath, a_szText, a_u64Length);
}

void COsLogCollector::Stop()
{
    if (m_poslogcollectorimpl)
    {
        m_poslogcollectorimpl->Stop();
    }
}

bool COsLogCollector::IsRunning()
{
    return m_poslogcollectorimpl && m_poslogcollectorimpl->IsRunning();
}

// Answers with one of three words: success when this object runs the collector, notowner when
// another holds the lock, notavailable when none does. Without an implementation the text is
// empty. Quiet suppresses only the printing.
const char *COsLogCollector::Show(bool a_blQuiet)
{
    if (!m_poslogcollectorimpl)
    {
        return "";
    }
    COsLogCollectorImpl *p = m_poslogcollectorimpl;
    if (p->m_pvecConnections)
    {
        if (!a_blQuiet)
        {
            OsSyncSpinLock(&p->m_u64Lock);
            for (const OsLogConnection *poslogconnection : *p->m_pvecConnections)
            {
                // The placeholder stands for a connection whose header has not named a file yet.
                fprintf(stdout, "log: <%s>\r\n", poslogconnection->szLogFile[0] ? poslogconnection->szLogFile : "(null)");
            }
            OsSyncSpinUnlock(&p->m_u64Lock);
        }
        return "success";
    }
    const bool blRunning = p->IsRunning();
    if (!a_blQuiet)
    {
        fprintf(stdout, blRunning ? "log collector is running in another process...\r\n" : "log collector is not running...\r\n");
    }
    return blRunning ? "notowner" : "notavailable";
}
