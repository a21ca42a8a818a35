// The device lock: the per-device lock file, the counting, and the resource
// lock exchange with a network scanner over its lock-out and lock-in sockets.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosfile_internal.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"
#include "os_cosxml.h"

namespace
{
// Holds a scanner for one process at a time by two layers: a one-byte lock on a per-device file,
// then a request and reply with the scanner itself. DeviceLock counts nested calls in lLockRef,
// takes the file byte on the first and runs Exchange if the scanner must be asked too. Exchange
// connects the lock sockets, sends the request, reads ports and time-outs from the reply and
// connects the pipe sockets, retrying while the scanner is busy, offline or waking. DeviceUnlock
// undoes this in reverse when the last holder leaves or when forced. The shared state is in
// m_pstate, and lLockSpin must be held while the count changes.
std::atomic<int32_t> s_lEchoSwitch{-1};


// FreeSockets passes the answer to Disconnect, so that sockets this side writes to are closed with
// 1 and the others with 0. The control pipe counts among the others.
bool IsOutputPipe(int32_t a_lPipe)
{
    return a_lPipe == OS_USBPIPE_BULKOUT || a_lPipe == OS_USBPIPE_LOCKOUT || a_lPipe == OS_USBPIPE_MGROUT || a_lPipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// One row of the per-pipe socket table.
struct PipeRow
{
    const char *szElement;  // element of the inquiry reply
    EOSUSBPIPE eosusbpipe;
    const char *szName;     // socket name
    const char *szNameInOut; // when its port equals the partner's
    // Exchange compares the port text of the two pipes. If they match, the socket takes the name
    // for both directions, so this matters just for rows with szNameInOut set.
    EOSUSBPIPE eosusbpipePartner;
    // Key of the setting that holds this pipe's time-out; lTimeoutDefault goes along with it as
    // the fallback. The connect and echo keys further down are read with a fallback of 20000
    // instead.
    uint32_t u32TimeoutTag;
    int32_t lTimeoutDefault;
    bool blRaise;           // raised to the reply's read time-out
    uint32_t u32ConnectTag;
    uint32_t u32EchoTag;
    const char *szLine;     // port line name
};
// Drives both the parsing of the inquiry reply and the connecting of pipe sockets. The lock-out
// and lock-in pipes have no row, because Exchange must connect them before there is a reply to
// read. A new row also needs room in the afound array there.
const PipeRow s_apiperow[] = {
    {"bulkin", OS_USBPIPE_BULKIN, "UsbPipeBulkIn", "UsbPipeBulkInOut", OS_USBPIPE_BULKOUT, 231, 10000, true, 229, 230, "BulkIn"},
    {"bulkinterrupt", OS_USBPIPE_BULKINTERRUPT, "UsbPipeInterrupt", nullptr, OS_USBPIPE_UNDEFINED, 231, 10000, true, 229, 230, "BulkInterrupt"},
    {"bulkout", OS_USBPIPE_BULKOUT, "UsbPipeBulkOut", nullptr, OS_USBPIPE_UNDEFINED, 228, 0, false, 226, 227, "BulkOut"},
    {"control", OS_USBPIPE_CONTROL, "UsbPipeControl", nullptr, OS_USBPIPE_UNDEFINED, 225, 10000, false, 223, 224, "Control"},
    {"imagefront", OS_USBPIPE_IMAGEFRONT, "UsbPipeImageFront", nullptr, OS_USBPIPE_UNDEFINED, 231, 10000, true, 229, 230, "ImageFront"},
    {"imagerear", OS_USBPIPE_IMAGEREAR, "UsbPipeImageRear", nullptr, OS_USBPIPE_UNDEFINED, 231, 10000, true, 229, 230, "ImageRear"},
    {"interrupt", OS_USBPIPE_INTERRUPT, "UsbPipeInterrupt", nullptr, OS_USBPIPE_UNDEFINED, 231, 10000, true, 229, 230, "Interrupt"},
    {"mgrin", OS_USBPIPE_MGRIN, "UsbPipeMgrIn", "UsbPipeMgrInOut", OS_USBPIPE_MGROUT, 237, 120000, true, 235, 236, "MgrIn"},
    {"mgrout", OS_USBPIPE_MGROUT, "UsbPipeMgrOut", nullptr, OS_USBPIPE_UNDEFINED, 234, 0, false, 232, 233, "MgrOut"},
    {"bulkoutinterrupt", OS_USBPIPE_BULKOUTINTERRUPT, "UsbPipeBulkOutInterrupt", nullptr, OS_USBPIPE_UNDEFINED, 240, 0, false, 238, 239, "BulkOutInterrupt"},
};

// Linear search, null for a pipe without a row. Exchange uses the result unchecked, which holds as
// long as aePipeOrder is filled from this same table.
const PipeRow *RowOf(int32_t a_lPipe)
{
    for (const PipeRow &row : s_apiperow)
    {
        if (row.eosusbpipe == a_lPipe)
            return &row;
    }
    return nullptr;
}

// The scanner service's ping lock: the network part of one lock attempt at a
// time on this computer. Opened on first use under the shared folder; without
// it the exchange runs alone. 4 when another process keeps it past the limit.
EOSSTS PingLockTake(OsUsbState *a_pstate)
{
    COsFile *posfile = a_pstate->posfilePingLock;
    // No object means there is no ping lock to wait for, which counts as taken. PingLockHold makes
    // the same test before it unlocks.
    if (!posfile)
        return OS_STS_SUCCESS;
    if (!posfile->IsOpen())
    {
        const char *szShared = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : nullptr;
        char szFolder[OS_PATH_SIZE] = "", szPath[OS_PATH_SIZE] = "";
        EOSSTS eossts = OS_STS_FAILURE;
        if (szShared && *szShared)
        {
            SStrPrintf(szFolder, sizeof(szFolder), "%s/vtscannerservice/ping", szShared);
            SStrPrintf(szPath, sizeof(szPath), "%s/lock", szFolder);
            // Shared folders and file that no link can lead elsewhere.
            if (OsUsbMakeSharedFolders(szShared, szFolder) && PrepareSharedFileForList(szPath))
                eossts = posfile->Open(szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
        }
        // A ping lock that can't be opened must not stop the scanner from being used. The object
        // is dropped and success returned, so later attempts leave at the null test above and
        // don't try the folder again.
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d", szPath, (int)eossts);
            OsMemDelete(a_pstate->posfilePingLock);
            return OS_STS_SUCCESS;
        }
    }
    // The limit is ten times the setting: with the fallback of 1000 it is 10000. The lock covers
    // one byte at offset 0, the same range that PingLockHold gives back.
    const EOSSTS eossts = posfile->Lock(0, 1, 10 * OsUsbCfgLong(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT, 1000), "devicelock.ping", true, false);
    // Whatever the reason, the caller sees busy, which tells it to try later and not that the
    // device is broken.
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d", (int)eossts);
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

// Releases the ping lock when the attempt that took it ends, however it ends.
struct PingLockHold
{
    OsUsbState *pstate;
    // Runs at the end of each round of the loop in Exchange, on a return as well as on a continue.
    // A retry sleeps before its continue, so the ping lock is still held during that second. The
    // tests are needed because PingLockTake reports success even after dropping the object.
    ~PingLockHold()
    {
        if (pstate->posfilePingLock && pstate->posfilePingLock->IsOpen())
            pstate->posfilePingLock->Unlock(0, 1);
    }
};

// Opens a lock file "open always" without following a link at its name: a
// missing file is made with O_EXCL|O_NOFOLLOW; an existing one must be a plain
// file with one name, and the file opened must be the one found at the name
// (a link swapped in meanwhile is refused). Nothing is truncated.
EOSSTS OpenLockFile(COsFile *a_posfile, const char *a_szPath, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare)
{
    // Two rounds, because the file may vanish between the failed creation and the lstat. The
    // second round then creates it; if the name vanishes again the function gives up with a
    // failure rather than looping.
    for (int i = 0; i < 2; i++)
    {
        const EOSSTS eossts = a_posfile->Open(a_szPath, OS_FILEOPEN_CREATENEW, a_eosfileaccess, a_eosfileshare);
        // Success and every error other than "exists" are final. Only an existing file goes on to
        // the checks below.
        if (eossts == OS_STS_SUCCESS || eossts != OS_STS_FILE_EXISTS)
            return eossts;
        struct stat stName;
        // lstat looks at the name itself and not at what a link points to, so a symbolic link
        // shows up as one and fails the plain file test.
        if (lstat(a_szPath, &stName) != 0)
        {
            if (errno == ENOENT)
                continue; // gone meanwhile: make it again
            return OS_STS_FAILURE;
        }
        // A link count other than 1 means the same file has a further name elsewhere, so a hard
        // link is refused as well as symbolic links, folders and devices.
        if (!S_ISREG(stName.st_mode) || stName.st_nlink != 1)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> refusing a lock file that is no plain file...<%s>", a_szPath);
            return OS_STS_FILE_ACCESSDENIED;
        }
        const EOSSTS eosstsOpen = a_posfile->Open(a_szPath, OS_FILEOPEN_OPENEXISTING, a_eosfileaccess, a_eosfileshare);
        if (eosstsOpen != OS_STS_SUCCESS)
            return eosstsOpen;
        struct stat stFile;
        const int fd = OsFileDescriptor(a_posfile);
        // Device and inode number together identify a file. Comparing the opened descriptor with
        // the earlier lstat shows whether the name still led to the same file at the moment of
        // opening.
        if (fd < 0 || fstat(fd, &stFile) != 0 || stFile.st_dev != stName.st_dev || stFile.st_ino != stName.st_ino)
        {
            a_posfile->Close();
            OSLOG(OS_LOG_ERROR, "usb>>> refusing a lock file that is no plain file...<%s>", a_szPath);
            return OS_STS_FILE_ACCESSDENIED;
        }
        return OS_STS_SUCCESS;
    }
    return OS_STS_FAILURE;
}

// The debug lock file: held, share none, while the device is locked; it goes
// when it is released. Its failure does not fail the lock.
void DebugLockTake(OsUsbState *a_pstate, const OsUsbFind *a_posusbfind)
{
    // Nothing to do when the debug lock is switched off or already held. The second test makes a
    // repeated call harmless to the file that is already open.
    if (!a_pstate->bDebugLock || a_pstate->posfileDebugLock)
        return;
    const char *szLog = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : nullptr;
    char szPath[OS_PATH_SIZE], szName[384];
    if (!szLog || !*szLog || !OsUsbDeviceLockName(szName, sizeof(szName), a_posusbfind->lVid, a_posusbfind->lPid, a_posusbfind->szSerialNumber))
        return;
    // A log directory with "device" anywhere in its path puts the file one level up: "/a/device"
    // gives "/a/device/../name", while "/a/log" gives "/a/log/name".
    SStrPrintf(szPath, sizeof(szPath), "%s%s/%s", szLog, strstr(szLog, "device") ? "/.." : "", szName);
    a_pstate->posfileDebugLock = OsMemNew(COsFile);
    // The object is kept just when the file is open, so a non-null posfileDebugLock means that the
    // lock is held. With share none a second holder fails here, and this is logged as information
    // since the device lock doesn't depend on it.
    if (a_pstate->posfileDebugLock && OpenLockFile(a_pstate->posfileDebugLock, szPath, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: debug lock file not held...<%s>", szPath);
        OsMemDelete(a_pstate->posfileDebugLock);
    }
}

// Maps the device's TLS setting to the socket's own values for Connect. A value outside the three
// known ones gives a connection without TLS.
EOSSOCKETTLS TlsKind(EOSUSBTLS a_eosusbtls)
{
    switch (a_eosusbtls)
    {
    case OS_USBTLS_OFF: return EOSSOCKETTLS_NONE;
    case OS_USBTLS_ON: return EOSSOCKETTLS_REQUIRED;
    case OS_USBTLS_TRY: return EOSSOCKETTLS_TRY;
    default: return EOSSOCKETTLS_NONE;
    }
}
} // namespace

// Does nothing when no debug lock is held, so DeviceUnlock can call it without a test. The name
// has to be asked from the open file first, since deleting the object ends access to it.
void DebugLockRelease(OsUsbState *a_pstate)
{
    COsFile *posfile = a_pstate->posfileDebugLock;
    if (!posfile)
        return;
    // Removed by name while still held: unlink never follows a link.
    char szPath[OS_PATH_SIZE] = "";
    if (posfile->IsOpen() && posfile->GetName(szPath, sizeof(szPath)) == OS_STS_SUCCESS && szPath[0])
        unlink(szPath);
    OsMemDelete(a_pstate->posfileDebugLock);
}

// Proves that the scanner really serves this socket, beyond the connect having worked: it sends a
// changing number as text and expects the same text back. False means that the caller should treat
// the connection as busy. The socket stays the caller's in either case.
bool COsUsbImpl::EchoTest(COsSocket *a_possocket, int32_t a_lTimeoutMs, const char *a_szName)
{
    // A switch of 0 or a time-out of 0 turns the test off and counts as passed. The switch starts
    // at -1 and is settled by DeviceLock before a socket is connected from there.
    if (s_lEchoSwitch.load() == 0 || a_lTimeoutMs == 0)
        return true;
    char szEcho[32];
    // The counter value makes each test text differ from an earlier one, so a late echo isn't
    // taken for the current one. A 64-bit number has at most 20 digits, which with its NUL fits
    // well inside the 32 bytes.
    SStrPrintf(szEcho, sizeof(szEcho), "%llu", (unsigned long long)OsPerfCounter());
    uint64_t u64Count = 0;
    // The NUL is sent too, as the mark by which the end of the echo is found: the text "12345"
    // goes out as 6 bytes.
    EOSSTS eossts = a_possocket->Write(szEcho, strlen(szEcho) + 1, &u64Count, a_lTimeoutMs, 0, 1);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: write echo failed: %s, we're changing this to a busy...%d <%s> %d", a_szName, (int)eossts, szEcho,
              (int)u64Count);
        return false;
    }
    // The echo comes back whole or in pieces, up to its NUL, within the echo
    // time-out as a whole. It is read a byte at a time: what the scanner sends
    // after the NUL stays in the socket for the pipe's first read.
    char szReply[33] = {0};
    uint64_t u64Got = 0;
    // A fixed end time, so that many small pieces can't stretch the wait: with 20000 and a first
    // byte after 15000 ms, the rest has about 5000 ms left.
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(a_lTimeoutMs, 0));
    while (u64Got < 32)
    {
        // A negative time-out waits without a limit, as the socket's reads do.
        int64_t i64Left = a_lTimeoutMs;
        if (a_lTimeoutMs > 0)
            i64Left = std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now()).count();
        uint64_t u64Now = 0;
        // Once the time is used up no read is started and the result is set to a time-out by hand.
        // A remaining time of 0 or less must not reach Read, where a negative value would mean
        // waiting without a limit.
        eossts = (a_lTimeoutMs < 0 || i64Left > 0) ? a_possocket->Read(szReply + u64Got, 1, &u64Now, (int32_t)std::min<int64_t>(i64Left, INT32_MAX), 0, nullptr, nullptr, 0)
                                                   : OS_STS_TIMEOUT;
        // A read that succeeds with no bytes is a failure as well, otherwise the loop would spin
        // until the end time.
        if (eossts != OS_STS_SUCCESS || u64Now == 0)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: read echo failed: %s, we're changing this to a busy...%d <%s> %d", a_szName, (int)eossts, szEcho,
                  (int)u64Got);
            return false;
        }
        // The byte is stored and counted before the test, so the loop ends with the NUL already in
        // place. For "12345" it ends with u64Got at 6.
        if (szReply[u64Got++] == 0)
            break;
    }
    // If 32 bytes came without a NUL, the 33rd byte of the buffer, still zero, ends the text here
    // and the compare fails.
    if (strcmp(szReply, szEcho) != 0)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: echo compare failed(%s,%s): %s, we're changing this to a busy...", szReply, szEcho, a_szName);
        return false;
    }
    return true;
}

// Connects one pipe's socket to the scanner, with the echo test.
EOSSTS COsUsbImpl::ConnectPipe(int32_t a_lPipe, const char *a_szName, int32_t a_lConnectMs, int32_t a_lEchoMs, const char *a_szEchoName, bool *a_pblEchoFailed)
{
    // Cleared first, so that every early return leaves a defined value. It is set just when the
    // connect worked and the echo did not.
    if (a_pblEchoFailed)
        *a_pblEchoFailed = false;
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    // The IP or DNS name is preferred, and the address field is used when that is empty.
    const char *szAddress = posusbinfo->osusbfind.szIpDns[0] ? posusbinfo->osusbfind.szIpDns : posusbinfo->osusbfind.szAddress;
    char szPort[16];
    // The port is taken from alPort and not from a parameter, so callers must have stored it under
    // this same pipe number before the call.
    SStrPrintf(szPort, sizeof(szPort), "%d", (int)m_pstate->alPort[a_lPipe]);
    if (posusbinfo->apossocket[a_lPipe])
    {
        COsSocket *possocketOld = (COsSocket *)posusbinfo->apossocket[a_lPipe];
        // The slot is emptied before the old socket is deleted, so the table doesn't point to a
        // deleted object, also if the new connect fails.
        posusbinfo->apossocket[a_lPipe] = nullptr;
        OsMemDelete(possocketOld);
    }
    COsSocket *possocket = OsMemNew(COsSocket);
    if (!possocket)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    // The lock-out socket is the first one Exchange connects, so it alone gets three tries, with
    // two pauses of a second between them. The other pipes follow once the scanner has answered
    // there.
    const int32_t lTries = a_lPipe == OS_USBPIPE_LOCKOUT ? 3 : 1;
    EOSSTS eossts = OS_STS_FAILURE;
    for (int32_t l = 0; l < lTries; l++)
    {
        eossts = possocket->Connect(szAddress, szPort, a_szName, 0, 1, a_lConnectMs, 1, 0, TlsKind(posusbinfo->osusbfind.eosusbtls));
        // Plain failure and "ended" are tried again. Success ends the loop, and so does any other
        // error, which is returned as it is.
        if (eossts != OS_STS_FAILURE && eossts != OS_STS_ENDED)
            break;
        if (l + 1 < lTries)
            OsSleep(1000, __FILE__, __LINE__);
    }
    // A scanner that accepts the connection but doesn't echo is reported as busy. The flag lets
    // the caller tell this from a busy that came from the connect itself.
    if (eossts == OS_STS_SUCCESS && !EchoTest(possocket, a_lEchoMs, a_szEchoName))
    {
        eossts = OS_STS_BUSY;
        if (a_pblEchoFailed)
            *a_pblEchoFailed = true;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OsMemDelete(possocket);
        return eossts;
    }
    // The socket enters the table after connect and echo have both passed. From here the table
    // owns it, and it is deleted by FreeSockets or by the next ConnectPipe for this pipe.
    posusbinfo->apossocket[a_lPipe] = possocket;
    return OS_STS_SUCCESS;
}

// Closes every pipe and lock socket in the reverse of the order in which Exchange made the pipes.
// Also used between retries, so it must cope with a table that is empty or partly filled. On USB
// just the two request flags are reset.
void COsUsbImpl::FreeSockets()
{
    OSLOG(OS_LOG_INFO, "usb>>> FreeSockets...");
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (posusbinfo && OsUsbIsNetworkWire(posusbinfo->osusbfind.eosusbwire))
    {
        // Surplus counts belong to the sockets that are about to go, and must not be applied to
        // the new ones.
        memset(m_pstate->abSurplus, 0, sizeof(m_pstate->abSurplus));
        // The interrupt reader leaves its socket before it goes.
        if (posusbinfo->apossocket[OS_USBPIPE_INTERRUPT])
            InterruptCancel();
        // An empty slot is skipped and a freed one is set to null, so the two loops below may
        // visit the same pipe twice.
        auto freeOne = [&](int32_t a_lPipe) {
            COsSocket *possocket = (COsSocket *)posusbinfo->apossocket[a_lPipe];
            if (!possocket)
                return;
            possocket->Disconnect(IsOutputPipe(a_lPipe) ? 1 : 0);
            posusbinfo->apossocket[a_lPipe] = nullptr;
            OsMemDelete(possocket);
        };
        // The order list ends at the first undefined entry or at its full size, whichever comes
        // first.
        int32_t lCount = 0;
        while (lCount < OS_USBPIPE_TIMEOUTS && m_pstate->aePipeOrder[lCount] != OS_USBPIPE_UNDEFINED)
            lCount++;
        for (int32_t l = lCount - 1; l >= 0; l--)
            freeOne(m_pstate->aePipeOrder[l]);
        // The sweep takes the sockets that the order list doesn't name. One example is a reply
        // that lists just bulkinterrupt: its socket is kept in the interrupt slot.
        for (int32_t l = 1; l <= 12; l++)
            freeOne(l);
    }
    m_pstate->bLockRequestSent = 0;
    m_pstate->bUnlockRequestSent = 0;
}

// Gives the nesting count, not a plain yes or no: 0 is unlocked, 2 means two unforced DeviceUnlock
// calls are needed. Without a device the answer is 0. The spin lock isn't taken here, so the value
// may be out of date by the time it is used.
int32_t COsUsbImpl::IsDeviceLocked()
{
    if (!m_pstate->posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "ResourceUnlock: device IsDeviceLocked called with no device...");
        return 0;
    }
    OSLOG(OS_LOG_PROTOCOL, "ResourceUnlock: device lock test (ref=%d)...", (int)m_pstate->lLockRef);
    return m_pstate->lLockRef;
}

// Writes the lock request into the caller's buffer and returns its length, or 0 with the buffer
// untouched when there is no task or no room. The first requests also ask for the inquiry with
// ports and time-outs; once Exchange has read one it deletes that task, and the plain one is used
// from then on.
uint64_t COsUsbImpl::GetResourceLockRequest(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length, int32_t a_lRequestId)
{
    COsXmlTask *posxmltask = m_pstate->posxmltaskLockInquiry ? m_pstate->posxmltaskLockInquiry : m_pstate->posxmltaskLock;
    if (!posxmltask || !a_szBuffer || a_u64Size == 0)
        return 0;
    if (posxmltask->GetLength() == 0)
    {
        // Built once; later only the id changes. The user name is a CDATA text.
        const char *szUser = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
        posxmltask->TaskBegin(a_lRequestId, 0, nullptr);
        posxmltask->TagOpen("resourcelock", 1);
        posxmltask->TagAddCdata("userid", szUser ? szUser : "");
        // This tag is what makes the two requests differ. Exchange searches the finished text for
        // "getinquiry" to see which one it has in hand.
        if (posxmltask == m_pstate->posxmltaskLockInquiry)
            posxmltask->TagAdd("getinquiry", "true");
        posxmltask->TagAdd("pcid", m_pstate->szPcid);
        posxmltask->TagClose("resourcelock");
        posxmltask->TaskEnd();
    }
    // The task text is reused between calls, so the id must be set anew or a retry would go out
    // under the id of an earlier request.
    posxmltask->SetTaskId(a_lRequestId);
    SStrCpy(a_szBuffer, a_u64Size, posxmltask->GetBuffer());
    // Measured on the copy, so it is the length of what the buffer holds and not of the task's own
    // text.
    const uint64_t u64Length = strlen(a_szBuffer);
    if (a_pu64Length)
        *a_pu64Length = u64Length;
    return u64Length;
}

// Takes the lock or raises its count. The first lock takes the file byte, which keeps other
// processes out; after that the scanner is asked, if it needs to be and hasn't been yet. With
// a_bSpinHeld the caller already has lLockSpin and keeps it. The vid and pid outputs stay 0 unless
// a reply in this call carries them.
EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeout, const char *a_szCaller, uint8_t a_bReserved, uint8_t a_bNetworkLock, uint8_t a_bSpinHeld, uint16_t *a_pwVid,
                              uint16_t *a_pwPid, uint8_t a_bResetPipes)
{
    OSLOG(OS_LOG_PROTOCOL, "usb>>> COsUsbImpl::DeviceLock: device lock requested...%d spin=%d ref=%d tmo=%ld <%s>", (int)a_bReserved,
          (int)(m_pstate->lLockSpin != 0), (int)m_pstate->lLockRef, (long)a_lTimeout, a_szCaller ? a_szCaller : "");
    if (a_pwVid)
        *a_pwVid = 0;
    if (a_pwPid)
        *a_pwPid = 0;
    // Read once for the process, as any value below 0 means "not read yet". The environment
    // variable is asked with the configured value as its fallback, and that in turn falls back to
    // 1, which is on.
    if (s_lEchoSwitch.load() < 0)
        s_lEchoSwitch.store(OsCfgGetEnvLong("VPL_NETCONNECTECHO", OsUsbCfgLong(OS_CFGTAG_FORCENETCONNECTECHO, 1)));
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)...");
        return OS_STS_SUCCESS;
    }
    // Without a file object locking is off: success is returned and nothing is counted.
    // DeviceUnlock returns early on the same test, so calls still pair up.
    if (!m_pstate->posfileDeviceLock)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock has been disabled...");
        return OS_STS_SUCCESS;
    }
    if (!a_bSpinHeld)
        OsSyncSpinLock(&m_pstate->lLockSpin);
    // Every return after the spin lock was taken has to go through here, or the next caller would
    // wait on it without end. A spin lock held by the caller is left alone.
    auto leave = [&](EOSSTS a_eossts) {
        if (!a_bSpinHeld)
            OsSyncSpinUnlock(&m_pstate->lLockSpin);
        return a_eossts;
    };
    // Nested locks skip the file, because this object already holds its byte. They go straight to
    // the count.
    if (m_pstate->lLockRef == 0)
    {
        // The file stays open between locks, as DeviceUnlock gives back the byte but doesn't close
        // it. It is opened here on the first use.
        if (!m_pstate->posfileDeviceLock->IsOpen())
        {
            char szFolder[512];
            char szName[384];
            SStrCpy(szFolder, sizeof(szFolder), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEVICEDIRECTORYLEGACY) : "");
            EOSSTS eossts = OS_STS_FAILURE;
            if (szFolder[0] && OsUsbDeviceLockName(szName, sizeof(szName), posusbinfo->osusbfind.lVid, posusbinfo->osusbfind.lPid,
                                                   posusbinfo->osusbfind.szSerialNumber))
            {
                // The result isn't checked: the folder mostly exists already, and if it couldn't
                // be made, opening the file below fails and reports it. Mode 0700 keeps other
                // users out of a new folder.
                mkdir(szFolder, 0700);
                SStrPrintf(m_pstate->szDeviceLockFile, sizeof(m_pstate->szDeviceLockFile), "%s/%s", szFolder, szName);
                // Opened with sharing, since other processes must be able to open the same file.
                // What excludes them is the lock on its first byte, not the open.
                eossts = OpenLockFile(m_pstate->posfileDeviceLock, m_pstate->szDeviceLockFile, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d", m_pstate->szDeviceLockFile,
                      (int)eossts);
                OsMemDelete(m_pstate->posfileDeviceLock);
                return leave(OS_STS_FAILURE);
            }
        }
        OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: device lock file %s", m_pstate->szDeviceLockFile);
        EOSSTS eossts;
        // Waiting makes sense just for a device that is online and a caller that allows it. With a
        // time-out of 0, or with the device in another state, one attempt is made.
        if (posusbinfo->osusbfind.eosusbconnection == OS_USBCONNECTION_ONLINE && a_lTimeout != 0)
        {
            // -1 asks to wait without a limit and becomes the largest 32-bit value.
            const int64_t i64Limit = a_lTimeout == -1 ? 2147483647 : a_lTimeout;
            // The wait is added up from the sleeps and not measured. With a time-out of 1000 and
            // an interval of 300 there are four attempts, and it ends after the fourth sleep at
            // 1200.
            int64_t i64Waited = 0;
            eossts = OS_STS_BUSY;
            do
            {
                // The connection can change while this thread sleeps, so it is tested again in
                // each round. A device that is gone ends the wait as a failure and not as busy.
                if (posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE)
                {
                    eossts = OS_STS_FAILURE;
                    break;
                }
                eossts = m_pstate->posfileDeviceLock->Lock(0, 1, 0, "devicelock.timed", true, false);
                OSLOG(OS_LOG_INFO, "usbpnp>>> COsUsbImpl::DeviceLock: filelock timed            lock...%d", (int)eossts);
                // Busy is the one answer that waiting can change; success and other errors leave
                // at once.
                if (eossts != OS_STS_BUSY)
                    break;
                OsSleep(m_pstate->lDeviceLockInterval, __FILE__, __LINE__);
                i64Waited += m_pstate->lDeviceLockInterval;
            } while (i64Waited < i64Limit);
        }
        else
        {
            eossts = m_pstate->posfileDeviceLock->Lock(0, 1, 0, "devicelock.once", true, false);
            OSLOG(OS_LOG_INFO, "usbpnp>>> COsUsbImpl::DeviceLock: filelock once             lock...%d", (int)eossts);
        }
        // The count is still 0 here and the file remains open, so a later call can try the byte
        // again without opening it.
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: device lock failed...%d", (int)eossts);
            return leave(eossts);
        }
    }
    // Counted before the exchange, because both of its failure paths expect this lock to be
    // included: one takes it off again, the other resets the count to 0.
    m_pstate->lLockRef++;
    OSLOG(OS_LOG_PROTOCOL, "usb>>> COsUsbImpl::DeviceLock: device locked (ref=%d)...%s %d", (int)m_pstate->lLockRef, m_pstate->szDeviceLockFile, 0);
    // Tied to the count reaching 1, so nested locks don't come back to the debug file.
    if (m_pstate->lLockRef == 1)
        DebugLockTake(m_pstate, &posusbinfo->osusbfind);
    // A USB scanner with lock pipes carries the same exchange over them.
    const bool blNeedsExchange = (OsUsbIsNetworkWire(posusbinfo->osusbfind.eosusbwire) && (a_bNetworkLock || !posusbinfo->apossocket[OS_USBPIPE_LOCKIN]) &&
                                  m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe == OS_USBPIPE_LOCKIN) ||
                                 (posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB && UsbHasLockPipes());
    // The scanner is asked once for all nested locks. A device that needs no exchange is fully
    // locked with the file alone, and bResourceLocked then stays 0, which keeps DeviceUnlock from
    // sending an unlock.
    if (m_pstate->bResourceLocked || !blNeedsExchange)
        return leave(OS_STS_SUCCESS);
    // On USB the lock pipes are reset before the exchange, the others after it.
    const bool blResetUsb = a_bResetPipes && posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB;
    if (blResetUsb)
        UsbResetAll(1);
    // The exchange undoes its own work on failure and leaves the spin lock as it found it.
    const EOSSTS eossts = Exchange(a_bNetworkLock, 1, a_pwVid, a_pwPid);
    // Exchange has already put the count back, so it must not be lowered a second time here.
    if (eossts != OS_STS_SUCCESS)
        return leave(eossts);
    // Set after the whole exchange has worked. DeviceUnlock sends its message just when this is
    // set, so the clean-up of a failed exchange goes without one.
    m_pstate->bResourceLocked = 1;
    if (blResetUsb)
        UsbResetAll(2);
    return leave(OS_STS_SUCCESS);
}

// One round of the loop is a full attempt: ping lock, lock sockets, request, reply, then the pipe
// sockets. A retry drops the sockets, sleeps a second and starts over with a new request id.
// Expects lLockRef to include this lock and the spin lock to be held. Both unnamed parameters are
// unused.
EOSSTS COsUsbImpl::Exchange(uint8_t, uint8_t, uint16_t *a_pwVid, uint16_t *a_pwPid)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    // Allowances for the whole call, not for a round: two retries mean up to three attempts, and
    // the third such answer is final. Offline and busy are counted apart, so one doesn't use up
    // the other's retries.
    int32_t lOfflineBudget = 2;
    int32_t lBusyBudget = 2;
    int32_t lWakingAttempts = 0;
    // Path N: the lock file's byte stays; the count goes back.
    auto pathN = [&](EOSSTS a_eossts) {
        FreeSockets();
        // Used before a request went out in the round, so there is nothing to take back from the
        // scanner. One is taken off and not the whole count reset, since outer locks may exist.
        m_pstate->lLockRef--;
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...(ref=%d)...%s %d", (int)m_pstate->lLockRef, m_pstate->szDeviceLockFile,
              (int)a_eossts);
        return a_eossts;
    };
    // Path Z: everything is released.
    auto pathZ = [&](EOSSTS a_eossts, const char *a_szWhat) {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: %s...(ref=%d)...%d", a_szWhat, (int)m_pstate->lLockRef, (int)a_eossts);
        // Forced, so the count goes to 0 from any depth and the file byte is given back. The
        // second 1 says that the spin lock is held, so DeviceUnlock neither takes nor frees it;
        // DeviceLock still does that in its own return.
        DeviceUnlock(1, 1);
        return a_eossts;
    };
    for (;;)
    {
        if (PingLockTake(m_pstate) != OS_STS_SUCCESS)
            return pathN(OS_STS_BUSY);
        // Made after the ping lock was obtained, so a failed PingLockTake leaves nothing to
        // release.
        const PingLockHold pinglockhold = {m_pstate};
        // Lock sockets.
        const OsUsbOpenPipe &pipeOut = m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT];
        // The pipe must be one that was opened for this device and its port must be known;
        // otherwise no socket is made and the request goes to IoctlWire as things stand.
        if (pipeOut.eosusbpipe == OS_USBPIPE_LOCKOUT && m_pstate->alPort[OS_USBPIPE_LOCKOUT] != 0)
        {
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: LockOut: port %s -> %d", pipeOut.szSocketPort, (int)m_pstate->alPort[OS_USBPIPE_LOCKOUT]);
            // The port is also kept as text, in step with the number, as the pipe names below are
            // chosen by comparing these texts.
            SStrPrintf(m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT].szSocketPort, 16, "%d", (int)m_pstate->alPort[OS_USBPIPE_LOCKOUT]);
            m_pstate->alPipeTimeout[OS_USBPIPE_LOCKOUT] = OsUsbCfgLong(222, 0);
            if (ConnectPipe(OS_USBPIPE_LOCKOUT, "UsbPipeLockOut", OsUsbCfgLong(220, 10000), OsUsbCfgLong(221, 20000), "lockout") != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: lockout, we're changing this to a busy...");
                // The cause is hidden behind busy on purpose of the caller's retry: it can't tell
                // a refused connect from a scanner in use, and both call for a later attempt.
                return pathN(OS_STS_BUSY);
            }
        }
        const OsUsbOpenPipe &pipeIn = m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN];
        if (pipeIn.eosusbpipe == OS_USBPIPE_LOCKIN && m_pstate->alPort[OS_USBPIPE_LOCKIN] != 0)
        {
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: LockIn: port %s -> %d", pipeIn.szSocketPort, (int)m_pstate->alPort[OS_USBPIPE_LOCKIN]);
            SStrPrintf(m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].szSocketPort, 16, "%d", (int)m_pstate->alPort[OS_USBPIPE_LOCKIN]);
            m_pstate->alPipeTimeout[OS_USBPIPE_LOCKIN] = OsUsbCfgLong(225, 10000);
            // With one port for both directions two sockets are still connected to it; just the
            // name given to the second changes.
            const bool blInOut = m_pstate->alPort[OS_USBPIPE_LOCKIN] == m_pstate->alPort[OS_USBPIPE_LOCKOUT];
            if (ConnectPipe(OS_USBPIPE_LOCKIN, blInOut ? "UsbPipeLockInOut" : "UsbPipeLockIn", OsUsbCfgLong(223, 20000), OsUsbCfgLong(224, 20000), "lockin") !=
                OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: lockin, we're changing this to a busy...");
                return pathN(OS_STS_BUSY);
            }
        }
        // Request.
        char szRequest[2048];
        // Raised in every round, so the reply to an abandoned request can be told from the current
        // one by its id.
        m_pstate->lRequestId++;
        GetResourceLockRequest(szRequest, sizeof(szRequest), nullptr, m_pstate->lRequestId);
        OSLOG(OS_LOG_INFO, "usb>>> %s", szRequest);
        // A USB scanner in a lock mode other than "normal" is asked once: later
        // locks take the reply it gave then.
        const bool blReplay = OsUsbIsUsbWire(posusbinfo->osusbfind.eosusbwire) && !strstr(szRequest, "getinquiry") && m_pstate->szLockMode[0] != 0 &&
                              strcmp(m_pstate->szLockMode, "normal") != 0;
        size_t sizetDone = 0;
        // In a replay nothing goes over the wire, and the send counts as done.
        EOSSTS eossts = blReplay ? OS_STS_SUCCESS : IoctlWire(OS_USBIOCTL_LOCKOUT, nullptr, 0, szRequest, strlen(szRequest), &sizetDone, 1, 0);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%s", m_pstate->szDeviceLockFile);
            return pathZ(eossts, "failed to lock the scanner");
        }
        char szReply[1025] = {0};
        if (blReplay)
        {
            // The stored reply then runs through the same checks as a fresh one, including those
            // for vid, pid and status.
            SStrCpy(szReply, sizeof(szReply), m_pstate->szLockReply);
            sizetDone = strlen(szReply);
        }
        else
        {
            eossts = IoctlWire(OS_USBIOCTL_LOCKIN, nullptr, 0, szReply, 1024, &sizetDone, 1, 0);
        }
        // While retries are left, a scanner that doesn't answer is taken to be waking up. When
        // they are used up, control falls through to the general test below and the original
        // status is returned.
        if (eossts == OS_STS_BUSY || eossts == OS_STS_OFFLINE)
        {
            if (lOfflineBudget > 0)
            {
                OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: offline (we might be waking up)...(%d > 0)", (int)lOfflineBudget);
                lOfflineBudget--;
                FreeSockets();
                OsSleep(1000, __FILE__, __LINE__);
                continue;
            }
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...%d %d %s", (int)eossts, (int)lOfflineBudget, m_pstate->szDeviceLockFile);
            return pathZ(eossts, "failed to lock the scanner");
        }
        // The count comes from the transfer, so it is held to 1024, the last index of the
        // 1025-byte buffer, before it is used to end the text.
        szReply[std::min<size_t>(sizetDone, 1024)] = 0;
        OSLOG(OS_LOG_INFO, "usb>>> %s", szReply);
        if (strstr(szReply, "<vid>"))
        {
            char szVid[32] = {0}, szPid[32] = {0};
            COsXml::GetTagValue(szReply, "<vid>", "</vid>", szVid, sizeof(szVid), true, false);
            COsXml::GetTagValue(szReply, "<pid>", "</pid>", szPid, sizeof(szPid), true, false);
            // Both values are hexadecimal text: "1f" becomes 31. Text that isn't a number gives 0.
            const int32_t lVid = (int32_t)strtol(szVid, nullptr, 16), lPid = (int32_t)strtol(szPid, nullptr, 16);
            if (a_pwVid)
                *a_pwVid = (uint16_t)lVid;
            if (a_pwPid)
                *a_pwPid = (uint16_t)lPid;
            // A known id of 0 means that it isn't known, and matches whatever the scanner reports.
            // A real mismatch says that another device answers at this address, so the wanted one
            // is reported as offline.
            if ((posusbinfo->osusbfind.lVid != 0 && posusbinfo->osusbfind.lVid != lVid) || (posusbinfo->osusbfind.lPid != 0 && posusbinfo->osusbfind.lPid != lPid))
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: VID/PID mismatch: vid=0x%04x/0x%04x pid=0x%04x/0x%04x", (unsigned)lVid,
                      (unsigned)posusbinfo->osusbfind.lVid, (unsigned)lPid, (unsigned)posusbinfo->osusbfind.lPid);
                return pathZ(OS_STS_OFFLINE, "VID/PID mismatch");
            }
        }
        char szStatus[32] = {0};
        COsXml::GetTagValue(szReply, "<status>", "</status>", szStatus, sizeof(szStatus), true, false);
        // The buffer starts out empty, so a reply without a status isn't a success either. It
        // passes the named cases and ends as an unrecognized error.
        if (strcmp(szStatus, "success") != 0)
        {
            OSLOG(strcmp(szStatus, "waking") == 0 ? OS_LOG_INFO : OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: failed to lock the scanner...<%s>", szReply);
            if (strcmp(szStatus, "busy") == 0)
            {
                // Two retries a second apart; the third busy answer of this call releases
                // everything and is returned.
                if (lBusyBudget > 0)
                {
                    OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: busy...(%d > 0)", (int)lBusyBudget);
                    lBusyBudget--;
                    FreeSockets();
                    OsSleep(1000, __FILE__, __LINE__);
                    continue;
                }
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports busy...%s", m_pstate->szDeviceLockFile);
                return pathZ(OS_STS_BUSY, "scanner reports busy");
            }
            if (strcmp(szStatus, "waking") == 0)
            {
                char szCount[16] = {0}, szMax[16] = {0};
                COsXml::GetTagValue(szReply, "<wakingcount>", "</wakingcount>", szCount, sizeof(szCount), true, false);
                COsXml::GetTagValue(szReply, "<wakingmax>", "</wakingmax>", szMax, sizeof(szMax), true, false);
                OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: waking...<%s> <%s>", szCount, szMax);
                // The scanner's count may stand still: our own count of the
                // attempts ends the wait at its maximum plus 3, never past the cap.
                lWakingAttempts++;
                // A missing or unreadable maximum gives 0 and so a limit of 3. The clamp also
                // keeps the addition of 3 from overflowing.
                const int64_t i64Max = std::clamp<int64_t>(strtoll(szMax, nullptr, 10), 0, OS_USBWAKING_CAP);
                const int64_t i64Limit = std::min<int64_t>(i64Max + 3, OS_USBWAKING_CAP);
                const int64_t i64Count = std::max<int64_t>(strtoll(szCount, nullptr, 10), lWakingAttempts - 1);
                // Example with a maximum of 10 and a cap above 13: the limit is 13. If the
                // scanner's count stands at 1, our own count takes over: attempt 13 gives 12 and
                // is retried, attempt 14 gives 13 and ends the wait.
                if (i64Count < i64Limit && lWakingAttempts <= i64Limit)
                {
                    FreeSockets();
                    OsSleep(1000, __FILE__, __LINE__);
                    continue;
                }
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: timeout waiting for scanner to wake...<%s> <%s>", szCount, szMax);
                return pathZ(OS_STS_BUSY, "ResourceLock: waking");
            }
            if (strcmp(szStatus, "notowner") == 0)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: scanner reports notowner...%s", m_pstate->szDeviceLockFile);
                return pathZ(OS_STS_NOTOWNER, "scanner reports notowner");
            }
            OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: unrecognized error...<%s>", szStatus);
            return pathZ(OS_STS_BUSY, "unrecognized error");
        }
        char szLockId[32] = {0};
        COsXml::GetTagValue(szReply, "<lockid>", "</lockid>", szLockId, sizeof(szLockId), true, false);
        // Kept for the unlock message, in which DeviceUnlock has to name this lock.
        m_pstate->lLockId = (int32_t)strtol(szLockId, nullptr, 10);
        // Present when the inquiry was asked for. Later replies lack it, and then the ports, order
        // and time-outs stored by an earlier round or call stay in use.
        if (strstr(szReply, "<reportinquiry>"))
        {
            struct Found
            {
                size_t pos;
                EOSUSBPIPE pipe;
            };
            // The table has ten rows and each adds at most one entry, so twelve places are enough.
            Found afound[12];
            int32_t lFound = 0;
            for (const PipeRow &row : s_apiperow)
            {
                char szOpen[40], szClose[40], szValue[32] = {0};
                SStrPrintf(szOpen, sizeof(szOpen), "<%s>", row.szElement);
                SStrPrintf(szClose, sizeof(szClose), "</%s>", row.szElement);
                COsXml::GetTagValue(szReply, szOpen, szClose, szValue, sizeof(szValue), true, false);
                const long lPort = strtol(szValue, nullptr, 10);
                // 0 stands for "no such pipe" everywhere below. A missing element, a text without
                // digits and a number like 70000 all end as 0, which also removes a port known
                // from before.
                m_pstate->alPort[row.eosusbpipe] = (lPort > 0 && lPort < 65536) ? (int32_t)lPort : 0;
                // The offset of the opening tag is remembered, as the table is walked in its own
                // order and the order of the reply would otherwise be lost. The search can't fail
                // here, since a value was found behind that tag.
                if (m_pstate->alPort[row.eosusbpipe] != 0)
                    afound[lFound++] = {(size_t)(strstr(szReply, szOpen) - szReply), row.eosusbpipe};
            }
            char szValue[32] = {0};
            COsXml::GetTagValue(szReply, "<readtimeout>", "</readtimeout>", szValue, sizeof(szValue), true, false);
            const long lReadTimeout = strtol(szValue, nullptr, 10);
            if (lReadTimeout > OS_USBREADTIMEOUT_MAX)
                OSLOG(OS_LOG_WARNING, "usb>>> COsUsbImpl::DeviceLock: readtimeout of the reply too long, keeping it at the limit...%ld > %d", lReadTimeout,
                      OS_USBREADTIMEOUT_MAX);
            // The reply gives seconds and the sockets take milliseconds: 30 becomes 30000.
            // Clamping comes before the multiplication so that a huge number can't overflow, and a
            // negative one becomes 0.
            m_pstate->lReadTimeout = (int32_t)std::clamp<long>(lReadTimeout, 0, OS_USBREADTIMEOUT_MAX) * 1000;
            COsXml::GetTagValue(szReply, "<lockmode>", "</lockmode>", m_pstate->szLockMode, sizeof(m_pstate->szLockMode), true, false);
            // Puts the pipes in the order the scanner listed them. With control ahead of bulkin in
            // the reply, control is connected first although the table has it later.
            std::sort(afound, afound + lFound, [](const Found &a, const Found &b) { return a.pos < b.pos; });
            // Loops over this list stop at the undefined pipe, so the zero fill has to read as
            // that value. It also clears the tail when the new list is shorter than the old one.
            memset(m_pstate->aePipeOrder, 0, sizeof(m_pstate->aePipeOrder));
            for (int32_t l = 0; l < lFound; l++)
                m_pstate->aePipeOrder[l] = afound[l].pipe;
            // From now on GetResourceLockRequest finds no inquiry task and builds the plain
            // request.
            OsMemDelete(m_pstate->posxmltaskLockInquiry);
            // The block is emptied and then its bare tags are removed. A stored reply that still
            // held it would enter this branch again on every replay.
            COsXml::SetTagValue(szReply, sizeof(szReply), "<reportinquiry>", "</reportinquiry>", "");
            SStrReplace(szReply, sizeof(szReply), "<reportinquiry></reportinquiry>", "", true);
            SStrCpy(m_pstate->szLockReply, sizeof(m_pstate->szLockReply), szReply);
        }
        // Pipe sockets, in the order of the reply. The interrupt socket serves
        // both interrupt entries: it is made once.
        bool blInterruptMade = false;
        // Runs on every successful exchange, also when the list comes from an earlier reply,
        // because FreeSockets closes the sockets but leaves the list alone.
        for (int32_t l = 0; l < OS_USBPIPE_TIMEOUTS && m_pstate->aePipeOrder[l] != OS_USBPIPE_UNDEFINED; l++)
        {
            EOSUSBPIPE eosusbpipe = m_pstate->aePipeOrder[l];
            int32_t lPort = m_pstate->alPort[eosusbpipe];
            if (eosusbpipe == OS_USBPIPE_INTERRUPT || eosusbpipe == OS_USBPIPE_BULKINTERRUPT)
            {
                if (blInterruptMade)
                    continue;
                // The port of bulkinterrupt wins when both are given. Whichever entry comes first
                // in the list, the socket goes into the interrupt slot, where FreeSockets looks
                // for it.
                lPort = m_pstate->alPort[OS_USBPIPE_BULKINTERRUPT] ? m_pstate->alPort[OS_USBPIPE_BULKINTERRUPT] : m_pstate->alPort[OS_USBPIPE_INTERRUPT];
                eosusbpipe = OS_USBPIPE_INTERRUPT;
            }
            OsUsbOpenPipe &pipe = m_pstate->osusbopen.aosusbopenpipe[eosusbpipe];
            // Pipes that the scanner offers but that weren't opened for this device are passed
            // over without an error.
            if (pipe.eosusbpipe != eosusbpipe || lPort == 0)
                continue;
            const PipeRow *prow = RowOf(eosusbpipe);
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceLock: %s: port %s -> %d", prow->szLine, pipe.szSocketPort, (int)lPort);
            SStrPrintf(pipe.szSocketPort, sizeof(pipe.szSocketPort), "%d", (int)lPort);
            // ConnectPipe takes its port from this slot. For the interrupt pipe the number may
            // have come from bulkinterrupt, so it has to be stored here first.
            m_pstate->alPort[eosusbpipe] = lPort;
            int32_t lTimeout = OsUsbCfgLong(prow->u32TimeoutTag, prow->lTimeoutDefault);
            // With a read time-out of 30 in the reply, bulkin goes from 10000 to 30000, while
            // mgrin stays at its 120000. Pipes without blRaise, such as control, keep the
            // configured value.
            if (prow->blRaise && lTimeout < m_pstate->lReadTimeout)
                lTimeout = m_pstate->lReadTimeout;
            m_pstate->alPipeTimeout[eosusbpipe] = lTimeout;
            const char *szName = prow->szName;
            if (prow->szNameInOut && strcmp(pipe.szSocketPort, m_pstate->osusbopen.aosusbopenpipe[prow->eosusbpipePartner].szSocketPort) == 0)
                szName = prow->szNameInOut;
            // Both kinds of failure end in the same way, with everything released and busy
            // returned. The flag just selects the message that is logged.
            bool blEchoFailed = false;
            const EOSSTS eosstsConnect =
                ConnectPipe(eosusbpipe, szName, OsUsbCfgLong(prow->u32ConnectTag, 20000), OsUsbCfgLong(prow->u32EchoTag, 20000), prow->szElement, &blEchoFailed);
            if (eosstsConnect != OS_STS_SUCCESS && blEchoFailed)
            {
                if (eosusbpipe == OS_USBPIPE_CONTROL)
                    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)...", prow->szElement, (int)m_pstate->lLockRef);
                else
                    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: socket echo test failed: %s...(ref=%d)", prow->szElement, (int)m_pstate->lLockRef);
                return pathZ(OS_STS_BUSY, "pipe socket");
            }
            if (eosstsConnect != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: Connect failed: %s...(ref=%d)...%d (changing to busy)", prow->szElement, (int)m_pstate->lLockRef,
                      (int)eosstsConnect);
                return pathZ(OS_STS_BUSY, "pipe socket");
            }
            // Marked after the connect has worked, so a skipped entry doesn't keep the other
            // interrupt entry from being tried.
            if (eosusbpipe == OS_USBPIPE_INTERRUPT)
                blInterruptMade = true;
        }
        // The lock sockets stay open along with the pipe sockets, since DeviceUnlock needs them
        // for its message. The ping lock ends here with the round.
        return OS_STS_SUCCESS;
    }
}

// Counts down nested locks and releases everything on the last one or when forced. Trouble in
// talking to the scanner is logged but doesn't stop the release; the result is that of giving back
// the file byte. Without a device, without a lock file object or with a count already at 0 it
// returns success, so an extra call is tolerated.
EOSSTS COsUsbImpl::DeviceUnlock(uint8_t a_bForce, uint8_t a_bSpinHeld)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_PROTOCOL, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...", (int)m_pstate->lLockRef, (int)a_bForce);
        return OS_STS_SUCCESS;
    }
    if (!m_pstate->posfileDeviceLock)
        return OS_STS_SUCCESS;
    if (!a_bSpinHeld)
        OsSyncSpinLock(&m_pstate->lLockSpin);
    EOSSTS eossts = OS_STS_SUCCESS;
    // An inner lock ends: the count goes from 3 to 2 and nothing else happens, because outer
    // holders still use the sockets and the file.
    if (!a_bForce && m_pstate->lLockRef > 1)
    {
        m_pstate->lLockRef--;
    }
    else if (!a_bForce && m_pstate->lLockRef == 0 && m_pstate->bRelockPending && m_pstate->lRelockRef > 0)
    {
        // Gone while locked: the caller gives back a lock that waits for the return.
        if (--m_pstate->lRelockRef == 0)
            m_pstate->bRelockPending = 0;
    }
    else if (a_bForce || m_pstate->lLockRef == 1)
    {
        // The message is sent if Exchange has finished and there is still a way to reach the
        // scanner, which is a lock-in socket on the network or lock pipes on USB.
        if (m_pstate->bResourceLocked && ((OsUsbIsNetworkWire(posusbinfo->osusbfind.eosusbwire) && posusbinfo->apossocket[OS_USBPIPE_LOCKIN]) ||
                                          (posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB && UsbHasLockPipes())))
        {
            m_pstate->bResourceLocked = 0;
            char szUnlock[512];
            m_pstate->lRequestId++;
            // Plain text for the case that there is no task object; otherwise it is replaced below
            // by the full task with its request id.
            SStrPrintf(szUnlock, sizeof(szUnlock), "<resourceunlock><lockid>%d</lockid></resourceunlock>", (int)m_pstate->lLockId);
            COsXmlTask *posxmltask = m_pstate->posxmltaskUnlock;
            if (posxmltask)
            {
                posxmltask->TaskBegin(m_pstate->lRequestId, 0, nullptr);
                posxmltask->TagOpen("resourceunlock", 1);
                posxmltask->TagAdd("lockid", m_pstate->lLockId);
                posxmltask->TagClose("resourceunlock");
                posxmltask->TaskEnd();
                SStrCpy(szUnlock, sizeof(szUnlock), posxmltask->GetBuffer());
            }
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceUnlock: %s", szUnlock);
            size_t sizetDone = 0;
            // An empty lock mode, as before the first inquiry, counts as normal.
            const bool blNormal = m_pstate->szLockMode[0] == 0 || strcmp(m_pstate->szLockMode, "normal") == 0;
            // In another lock mode a USB scanner keeps the lock: nothing is sent.
            const EOSSTS eosstsSend = (!blNormal && OsUsbIsUsbWire(posusbinfo->osusbfind.eosusbwire))
                                          ? OS_STS_SUCCESS
                                          : IoctlWire(OS_USBIOCTL_LOCKOUT, nullptr, 0, szUnlock, strlen(szUnlock), &sizetDone, 1, 0);
            if (eosstsSend != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner...%d", (int)eosstsSend);
            }
            else if (blNormal)
            {
                // The reply is read just in normal mode and after a send that worked, as waiting
                // for it otherwise would run into the time-out. One byte more than the 512 that
                // are read keeps the text ended.
                char szReply[513] = {0};
                const EOSSTS eosstsReply = IoctlWire(OS_USBIOCTL_LOCKIN, nullptr, 0, szReply, 512, &sizetDone, 1, 0);
                if (eosstsReply != OS_STS_SUCCESS)
                    OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceUnlock: failed to unlock the scanner, but we're going to keep going...%d", (int)eosstsReply);
                else
                    OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceUnlock: %s", szReply);
            }
            // In another lock mode the id is kept, because the scanner's lock outlives this
            // unlock.
            if (blNormal)
                m_pstate->lLockId = 0;
        }
        // Has to come after the message above, which travels over the lock sockets that are closed
        // here.
        FreeSockets();
        m_pstate->bResourceLocked = 0;
        // Set to 0 and not counted down, since a forced unlock may come at any depth.
        m_pstate->lLockRef = 0;
        // Goes before the device lock file: once that byte is free another process may take the
        // lock and want its own debug file under the same name.
        DebugLockRelease(m_pstate);
        if (m_pstate->posfileDeviceLock->IsOpen())
        {
            OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::DeviceUnlock: device unlocking %s", m_pstate->szDeviceLockFile);
            // The last step, as it lets other processes in. The file stays open for the next
            // DeviceLock.
            eossts = m_pstate->posfileDeviceLock->Unlock(0, 1);
        }
    }
    OSLOG(OS_LOG_PROTOCOL, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...", (int)m_pstate->lLockRef, (int)a_bForce);
    if (!a_bSpinHeld)
        OsSyncSpinUnlock(&m_pstate->lLockSpin);
    return eossts;
}
