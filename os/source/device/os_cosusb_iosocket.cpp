// Pipe I/O on a network scanner's sockets: every message framed by the
// 16-byte header, partial messages kept as a per-pipe surplus.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_cosusb_impl.h"

namespace
{
// Writes of this size or more go in pieces below one TLS record.
constexpr uint64_t kTlsPiece = 16000;

// The read codes, disjoint from those of IsWrite. Code 6 is in neither set, because the interrupt
// read is handed to the reader thread instead of being read in IoctlSocket.
bool IsRead(int32_t a_i32Ioctl)
{
    return a_i32Ioctl == 1 || a_i32Ioctl == 4 || a_i32Ioctl == 5 || (a_i32Ioctl >= 41 && a_i32Ioctl <= 44) || a_i32Ioctl == 46;
}

bool IsWrite(int32_t a_i32Ioctl)
{
    return a_i32Ioctl == 2 || a_i32Ioctl == 45 || a_i32Ioctl == 47 || a_i32Ioctl == 52;
}

// Taken from the steady clock, so that a change of the wall clock neither shortens nor stretches a
// wait.
typedef std::chrono::steady_clock::time_point Deadline;

// Reads exactly the size asked unless the socket fails first. With a deadline
// the reads end there together, however the bytes trickle in.
EOSSTS ReadAll(COsSocket *a_possocket, uint8_t *a_pu8Buffer, uint64_t a_u64Size, uint64_t *a_pu64Got, int32_t a_lTimeout, uint8_t a_u8Quiet, bool a_blOnce,
               COsSync *a_possyncStop, const Deadline *a_pdeadline = nullptr)
{
    *a_pu64Got = 0;
    // The count grows with each successful read, so the caller also learns how far a failed read
    // got. A size of 0 succeeds without touching the socket.
    while (*a_pu64Got < a_u64Size)
    {
        int32_t lTimeout = a_lTimeout;
        if (a_pdeadline)
        {
            // The wait shrinks with every pass: with a time-out of 10000 ms and 4000 ms gone, the
            // next read may wait 6000 ms. The cast drops fractions, so less than one millisecond
            // left already counts as run out.
            const int64_t i64Left = std::chrono::duration_cast<std::chrono::milliseconds>(*a_pdeadline - std::chrono::steady_clock::now()).count();
            if (i64Left <= 0)
                return OS_STS_TIMEOUT;
            lTimeout = (int32_t)std::min<int64_t>(i64Left, a_lTimeout);
        }
        uint64_t u64Now = 0;
        const EOSSTS eossts = a_possocket->Read(a_pu8Buffer + *a_pu64Got, a_u64Size - *a_pu64Got, &u64Now, lTimeout, 0, nullptr, a_possyncStop, a_u8Quiet);
        if (eossts != OS_STS_SUCCESS)
            return eossts;
        // A successful read of no bytes means that the peer has closed the connection. Without
        // this test the loop would spin, since the count would never grow.
        if (u64Now == 0)
            return OS_STS_OFFLINE;
        *a_pu64Got += u64Now;
        // A single successful read is enough here, so the count may be smaller than the size
        // asked; ReadFramed keeps the rest as surplus.
        if (a_blOnce)
            break;
    }
    return OS_STS_SUCCESS;
}
} // namespace

// Sends the data as one message: header and data are joined in one buffer and written until all of
// it is out. The caller must have checked that the pipe has a socket. The count handed back covers
// the data only, never the header, and the last parameter is ignored.
EOSSTS COsUsbImpl::WriteFramed(int32_t a_lPipe, const void *a_pvData, size_t a_sizetData, size_t *a_psizetWritten, bool)
{
    COsSocket *possocket = (COsSocket *)m_pstate->posusbinfo->apossocket[a_lPipe];
    *a_psizetWritten = 0;
    if (m_pstate->wSocketVersion != 1)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", (int)m_pstate->wSocketVersion);
        return OS_STS_FAILURE;
    }
    // The header's length field has 32 bits and counts the 16 header bytes too, so the largest
    // data size is 4294967295 - 16 = 4294967279. The limit is lowered rather than the size raised,
    // so the test itself cannot overflow.
    if ((uint64_t)a_sizetData > 0xFFFFFFFFull - OS_USBSOCKETHEADER_SIZE)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> data too large for one message...%llu", (unsigned long long)a_sizetData);
        return OS_STS_FAILURE;
    }
    const uint64_t u64Total = a_sizetData + OS_USBSOCKETHEADER_SIZE;
    uint8_t *pu8Frame = (uint8_t *)OSMEMALLOC(u64Total, "OsUsbSocketFrame");
    if (!pu8Frame)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // The lock id is the one ReadFramed took from the latest reply on the lock-in pipe.
    const OsUsbSocketHeader header = {(uint32_t)u64Total, 1, OS_USBSOCKETHEADER_SIZE, 0, (uint32_t)m_pstate->lLockId};
    OsUsbSocketHeaderPut(pu8Frame, &header);
    if (a_sizetData)
        memcpy(pu8Frame + OS_USBSOCKETHEADER_SIZE, a_pvData, a_sizetData);
    // Only TLS connections get pieces. With 40000 data bytes the total is 40016, which goes out as
    // 16000, 16000 and 8016. Without TLS the whole rest is offered at each write, and the loop
    // still copes with a write that takes only part of it.
    const bool blPieces = possocket->GetTlsVersion() != 0 && u64Total >= kTlsPiece;
    uint64_t u64Done = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blRetried = false;
    while (u64Done < u64Total)
    {
        const uint64_t u64Piece = blPieces ? std::min(kTlsPiece, u64Total - u64Done) : u64Total - u64Done;
        uint64_t u64Now = 0;
        eossts = possocket->Write(pu8Frame + u64Done, u64Piece, &u64Now, m_pstate->alPipeTimeout[a_lPipe], 0, 1);
        // Counted before the status is looked at: bytes taken by a write that then failed must not
        // be sent again by the retry, or the receiver would lose its place in the message.
        u64Done += u64Now;
        // One retry for the whole message, not one for each piece; a second offline status ends
        // the write.
        if (eossts == OS_STS_OFFLINE && !blRetried)
        {
            // Once more from where it stopped.
            blRetried = true;
            continue;
        }
        if (eossts != OS_STS_SUCCESS)
            break;
        if (blRetried)
            OSLOG(OS_LOG_INFO, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
        // A write that succeeds without taking a byte would keep the loop running forever, so it
        // counts as a lost connection.
        if (u64Now == 0)
        {
            eossts = OS_STS_OFFLINE;
            break;
        }
    }
    // Every way out of the loop passes here, so the frame is freed once on success and on failure.
    // The header is then taken off the count: a write that stopped after 10 bytes reports 0, one
    // that stopped after 116 reports 100.
    OSMEMFREE(pu8Frame);
    *a_psizetWritten = u64Done > OS_USBSOCKETHEADER_SIZE ? (size_t)(u64Done - OS_USBSOCKETHEADER_SIZE) : 0;
    return eossts;
}

// Reads one message or the next part of one. Whatever the header claims, no
// byte goes past the caller's buffer and the surplus counts exactly what is
// still unread in the socket: a header that cannot be right (length below its
// header, header length not 16) is refused as a lost connection.
EOSSTS COsUsbImpl::ReadFramed(int32_t a_lPipe, uint8_t *a_pu8Data, size_t a_sizetData, size_t *a_psizetDelivered, int32_t a_lTimeout, bool a_blVariable,
                              uint8_t a_u8Quiet)
{
    COsSocket *possocket = (COsSocket *)m_pstate->posusbinfo->apossocket[a_lPipe];
    *a_psizetDelivered = 0;
    // A lock reply comes whole within the lock-in time-out: a scanner that
    // drips it keeps no lock exchange (nor the ping lock it holds) waiting.
    const bool blWhole = a_lPipe == OS_USBPIPE_LOCKIN && a_lTimeout > 0;
    // Fixed once, before the header is read, so that header and data share a single time-out. For
    // the other pipes the value is not used, because the pointer below stays null.
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(blWhole ? a_lTimeout : 0);
    const Deadline *pdeadline = blWhole ? &deadline : nullptr;
    uint64_t u64Remaining;
    // Without a surplus the next bytes in the socket are a header. With one they are data of a
    // message already begun, and reading them as a header would lose the framing.
    if (!m_pstate->abSurplus[a_lPipe])
    {
        if (m_pstate->wSocketVersion != 1)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", (int)m_pstate->wSocketVersion);
            return OS_STS_FAILURE;
        }
        uint8_t au8Header[OS_USBSOCKETHEADER_SIZE];
        uint64_t u64Got = 0;
        // The header is read to its full size even for a variable read, since part of a header
        // cannot be interpreted. On the interrupt reader's own thread the cancel event is passed
        // along and can end the wait; other threads pass null.
        const EOSSTS eossts = ReadAll(possocket, au8Header, sizeof(au8Header), &u64Got, a_lTimeout, a_u8Quiet, false, InterruptCancelEvent(a_lPipe), pdeadline);
        if (eossts != OS_STS_SUCCESS)
            return (eossts == OS_STS_OFFLINE && u64Got > 0) ? OS_STS_OFFLINE : eossts;
        OsUsbSocketHeader header;
        OsUsbSocketHeaderGet(&header, au8Header);
        // The length check also protects the subtraction below: a length of 10 minus 16 would wrap
        // round to a huge unsigned count.
        if (header.wHeaderLength != OS_USBSOCKETHEADER_SIZE || header.ulLength < OS_USBSOCKETHEADER_SIZE)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> bad socket header on pipe %d: length %u, header length %u", (int)a_lPipe, (unsigned)header.ulLength,
                  (unsigned)header.wHeaderLength);
            return OS_STS_OFFLINE;
        }
        // Kept for WriteFramed, which puts it into the header of each later message.
        if (a_lPipe == OS_USBPIPE_LOCKIN)
            m_pstate->lLockId = (int32_t)header.ulLockId;
        u64Remaining = header.ulLength - OS_USBSOCKETHEADER_SIZE;
        // In this stored copy the length changes its meaning: once a surplus is recorded, it holds
        // the data bytes still unread, without the header.
        m_pstate->aSurplusHeader[a_lPipe] = header;
    }
    else
    {
        u64Remaining = m_pstate->aSurplusHeader[a_lPipe].ulLength;
    }
    uint64_t u64Plan = u64Remaining;
    // A message of length 1016 holds 1000 data bytes. A buffer of 400 takes 400 and leaves 600,
    // the next call leaves 200, and a third call gets only those 200.
    if (u64Plan > a_sizetData)
    {
        u64Plan = a_sizetData;
    }
    else if (m_pstate->abSurplus[a_lPipe] && a_sizetData > u64Remaining)
    {
        // Only logged: the read goes on with what the message still holds and does not run into
        // the next message. A first read with a buffer larger than the message is normal and logs
        // nothing.
        OSLOG(OS_LOG_ERROR, "usb>>> size error, request greater than available...%d >= %d", (int)a_sizetData, (int)u64Remaining);
    }
    uint64_t u64Got = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    // There is nothing to read for a message that is only a header, or for a caller without a
    // buffer. In the second case the whole data of the message becomes the surplus.
    if (u64Plan)
        eossts = ReadAll(possocket, a_pu8Data, u64Plan, &u64Got, a_lTimeout, a_u8Quiet, a_blVariable, InterruptCancelEvent(a_lPipe), pdeadline);
    // The surplus is what the message still holds after the bytes delivered.
    const uint64_t u64Left = u64Remaining - u64Got;
    // The surplus comes from a buffer that was too small, or from a variable read that stopped
    // after its first part.
    if (eossts == OS_STS_SUCCESS && u64Left > 0)
    {
        m_pstate->aSurplusHeader[a_lPipe].ulLength = (uint32_t)u64Left;
        m_pstate->abSurplus[a_lPipe] = 1;
    }
    else
    {
        m_pstate->abSurplus[a_lPipe] = 0;
        m_pstate->aSurplusHeader[a_lPipe].ulLength = 0;
    }
    *a_psizetDelivered = (size_t)u64Got;
    return eossts;
}

// Runs one I/O control on the sockets: it checks the state, brings an offline device back if it
// can, then branches on the code. Reads and writes run on the caller's thread, while an interrupt
// request is only handed to the reader thread. The early returns leave before the closing USBSTS
// line, so not every call logs one.
EOSSTS COsUsbImpl::IoctlSocket(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData,
                               size_t *a_psizetTransferred, uint8_t a_bInternal, int32_t a_lTimeout)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    const int32_t i32Ioctl = a_eosusbioctl;
    // Only the two codes of the lock exchange may pass while the device is not open.
    if (!m_pstate->lIsOpen.load())
    {
        if (i32Ioctl != OS_USBIOCTL_LOCKIN && i32Ioctl != OS_USBIOCTL_LOCKOUT)
        {
            OSLOG(OS_LOG_ERROR, "m_lIsOpen isn't open...");
            return OS_STS_FAILURE;
        }
        OSLOG(OS_LOG_INFO, "usb>>> allowing locking IO, even though we don't think we're open...");
    }
    // Checked before the code is turned into a pipe, because the pipe is used as an array index
    // from here on.
    if (i32Ioctl <= 0 || i32Ioctl >= OS_USBIOCTL_LAST)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", (int)i32Ioctl);
        return OS_STS_FAILURE;
    }
    const EOSUSBPIPE eosusbpipe = OsUsbIoctlPipe(i32Ioctl);
    // A cancel of the interrupt read is let through as it is: it must not bring a connection back
    // just to end a read on it.
    if (posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE && i32Ioctl != OS_USBIOCTL_CANCELIOINTERRUPT)
    {
        OSLOG(OS_LOG_INFO, "IoctlSocket:: reconnecting...%d %d %d", (int)eosusbpipe, (int)posusbinfo->osusbfind.eosusbconnection,
              posusbinfo->apossocket[eosusbpipe] != nullptr);
        // An internal call only marks the device as online and starts no reconnect. If the socket
        // is missing, the read and write branches then fail instead of opening one.
        if (a_bInternal)
            posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
        else
            OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0);
        // The state is looked at again because the reconnect may have failed; its status is not
        // used.
        if (posusbinfo->osusbfind.eosusbconnection != OS_USBCONNECTION_ONLINE)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> device is offline...");
            return OS_STS_OFFLINE;
        }
    }
    if (a_psizetTransferred)
        *a_psizetTransferred = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    // The retry count may be 0 or negative, since a caller can set it and a reset clears it; one
    // attempt is still made.
    const int32_t lAttempts = std::max(1, m_pstate->aalPipeRetry[eosusbpipe][0]);
    if (IsWrite(i32Ioctl))
    {
        // These flags describe the latest write only. They tell the next lock-in read which reply
        // it is waiting for, so every write clears them first, and only a lock-out write that
        // succeeded sets one again.
        m_pstate->bLockRequestSent = 0;
        m_pstate->bUnlockRequestSent = 0;
        // Searched by length, because the data need not end in a null byte. The two tags cannot be
        // mistaken for each other: the text of the lock tag does not occur in the unlock tag.
        const bool blUnlockDoc = a_pvData && i32Ioctl == OS_USBIOCTL_LOCKOUT && memmem(a_pvData, a_sizetData, "<resourceunlock>", 16);
        const bool blLockDoc = a_pvData && i32Ioctl == OS_USBIOCTL_LOCKOUT && memmem(a_pvData, a_sizetData, "<resourcelock>", 14);
        // With no socket there is nothing to unlock. Going on would make a call that is not
        // internal open the sockets only to send this document.
        if (i32Ioctl == OS_USBIOCTL_LOCKOUT && !posusbinfo->apossocket[eosusbpipe] && blUnlockDoc)
        {
            OSLOG(OS_LOG_BANNER, "USBXFR: 0 (already disconnected)");
            return OS_STS_SUCCESS;
        }
        size_t sizetWritten = 0;
        for (int32_t l = 0; l < lAttempts; l++)
        {
            if (lAttempts > 1)
                OSLOG(OS_LOG_INFO, "usb>>> attempt %d of %d", (int)(l + 1), (int)lAttempts);
            if (!posusbinfo->apossocket[eosusbpipe] && !a_bInternal)
            {
                eossts = OpenSocketAndDeviceLock(nullptr, 1, 0);
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(OS_LOG_ERROR, "usb>>> OpenSocketAndDeviceLock failed...");
                    return eossts;
                }
            }
            if (!posusbinfo->apossocket[eosusbpipe])
            {
                OSLOG(OS_LOG_ERROR, "apossocket[%d] is null...", (int)eosusbpipe);
                return OS_STS_FAILURE;
            }
            TraceIoctl(3, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, a_lTimeout);
            // Without data this still sends a message, made of the 16-byte header alone.
            eossts = WriteFramed(eosusbpipe, a_pvData, a_pvData ? a_sizetData : 0, &sizetWritten, blLockDoc);
            // Part of the message may already be out, so the stream cannot be used for another
            // one. The sockets are dropped, and a further attempt sends the message again from its
            // first byte.
            if (eossts == OS_STS_FAILURE || eossts == OS_STS_TIMEOUT || eossts == OS_STS_OFFLINE)
            {
                FreeSockets();
                // A lock request that loses its connection is reported as busy, and the device is
                // not set offline for it.
                if (eossts == OS_STS_OFFLINE && blLockDoc)
                {
                    eossts = OS_STS_BUSY;
                    continue;
                }
                // Only the lock exchange's own I/O runs under the lock spin lock.
                OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, i32Ioctl == OS_USBIOCTL_LOCKOUT ? 1 : 0, 0);
                // Failure and time-out are reported as offline too. When this was the last
                // attempt, the loop ends and this is the status the caller gets.
                eossts = OS_STS_OFFLINE;
                continue;
            }
            break;
        }
        if (eossts == OS_STS_SUCCESS && i32Ioctl == OS_USBIOCTL_LOCKOUT)
        {
            m_pstate->bLockRequestSent = blLockDoc ? 1 : 0;
            m_pstate->bUnlockRequestSent = blUnlockDoc ? 1 : 0;
        }
        if (a_psizetTransferred)
            *a_psizetTransferred = sizetWritten;
        if (eossts != OS_STS_SUCCESS)
            OSLOG(OS_LOG_PROTOCOL, "usb>>> Socket write failed...%d", (int)eossts);
        else
            OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetWritten);
    }
    else if (IsRead(i32Ioctl))
    {
        TraceIoctl(1, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred,
                   a_lTimeout ? a_lTimeout : m_pstate->alPipeTimeout[eosusbpipe]);
        // The reply to an unlock whose sockets are already gone is answered as an empty success.
        // The flag is cleared, so this happens once for each unlock sent.
        if (i32Ioctl == OS_USBIOCTL_LOCKIN && !posusbinfo->apossocket[eosusbpipe] && m_pstate->bUnlockRequestSent)
        {
            m_pstate->bUnlockRequestSent = 0;
            OSLOG(OS_LOG_BANNER, "USBXFR: 0 (already disconnected)");
            return OS_STS_SUCCESS;
        }
        size_t sizetDelivered = 0;
        for (int32_t l = 0; l < lAttempts; l++)
        {
            if (lAttempts > 1)
                OSLOG(OS_LOG_INFO, "usb>>> attempt %d of %d", (int)(l + 1), (int)lAttempts);
            // The status is not needed, as the test of the socket right below decides.
            if (!posusbinfo->apossocket[eosusbpipe] && !a_bInternal)
                OpenSocketAndDeviceLock(nullptr, 1, 0);
            if (!posusbinfo->apossocket[eosusbpipe])
            {
                OSLOG(OS_LOG_ERROR, "apossocket[%d] is null...", (int)eosusbpipe);
                return OS_STS_FAILURE;
            }
            // A time-out of 0 from the caller stands for the one set for the pipe.
            const int32_t lTimeout = a_lTimeout ? a_lTimeout : m_pstate->alPipeTimeout[eosusbpipe];
            const uint8_t u8Quiet = (i32Ioctl == OS_USBIOCTL_LOCKIN && m_pstate->bUnlockRequestSent) ? 1 : 0;
            // These reads return after the first part that arrives; what is left of the message
            // waits as surplus for the next call.
            const bool blVariable = i32Ioctl >= OS_USBIOCTL_BULKINVARIABLE && i32Ioctl <= OS_USBIOCTL_IMAGEREARVARIABLE;
            eossts = ReadFramed(eosusbpipe, (uint8_t *)a_pvData, a_pvData ? a_sizetData : 0, &sizetDelivered, lTimeout, blVariable, u8Quiet);
            if (i32Ioctl == OS_USBIOCTL_LOCKIN && m_pstate->bUnlockRequestSent)
            {
                // The unlock reply ends the lock sockets, whatever it was.
                FreeSockets();
                eossts = OS_STS_SUCCESS;
                break;
            }
            // After a lock request, every failure of the reply, a time-out included, becomes busy,
            // and the sockets are freed.
            if (i32Ioctl == OS_USBIOCTL_LOCKIN && m_pstate->bLockRequestSent && eossts != OS_STS_SUCCESS)
            {
                FreeSockets();
                eossts = OS_STS_BUSY;
                break;
            }
            // A time-out or a cancel is not treated as a lost connection: it goes back to the
            // caller unchanged.
            if (eossts == OS_STS_FAILURE || eossts == OS_STS_OFFLINE)
            {
                // The surplus of every pipe ends with the connection. A count left over would make
                // the first header of the next connection be read as data.
                memset(m_pstate->abSurplus, 0, sizeof(m_pstate->abSurplus));
                const bool blLockIo = i32Ioctl == OS_USBIOCTL_LOCKIN || i32Ioctl == OS_USBIOCTL_LOCKOUT;
                if (!blLockIo)
                    OSLOG(OS_LOG_ERROR, "usbpnp>>> looks like we've lost the connection...");
                OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, blLockIo ? 1 : 0, (blLockIo && eossts == OS_STS_OFFLINE) ? 1 : 0);
                eossts = OS_STS_OFFLINE;
                // A lost connection is answered at once: the reconnect comes with the next call.
                break;
            }
            break;
        }
        if (a_psizetTransferred)
            *a_psizetTransferred = sizetDelivered;
        switch (eossts)
        {
        case OS_STS_SUCCESS:
            OSLOG(OS_LOG_BANNER, "USBXFR: %d", (int)sizetDelivered);
            TraceIoctl(2, i32Ioctl, a_pvCommand, a_sizetCommand, a_pvData, sizetDelivered, a_psizetTransferred, a_lTimeout);
            break;
        case OS_STS_BUSY: OSLOG(OS_LOG_PROTOCOL, "usb>>> eosusbpipe %d busy...%d", (int)eosusbpipe, (int)eossts); break;
        case OS_STS_TIMEOUT: OSLOG(OS_LOG_PROTOCOL, "usb>>> eosusbpipe %d timeout...%d %d", (int)eosusbpipe, (int)eossts, (int)m_pstate->alPipeTimeout[eosusbpipe]); break;
        case OS_STS_CANCEL: OSLOG(OS_LOG_PROTOCOL, "usb>>> eosusbpipe %d cancelled...%d", (int)eosusbpipe, (int)eossts); break;
        default: OSLOG(OS_LOG_PROTOCOL, "usb>>> eosusbpipe %d failed...%d", (int)eosusbpipe, (int)eossts); break;
        }
    }
    else if (i32Ioctl == OS_USBIOCTL_INTERRUPT)
    {
        // Success means that the reader has taken the request, not that an event has come. The
        // reader keeps the pointer, so the buffer must stay valid until the request has ended.
        eossts = InterruptRequest(a_pvData, a_pvData ? a_sizetData : 0);
    }
    else if (i32Ioctl == OS_USBIOCTL_CONTROL)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> control not supported for sockets...");
        eossts = OS_STS_FAILURE;
    }
    else if ((i32Ioctl >= 7 && i32Ioctl <= 12) || (i32Ioctl >= 48 && i32Ioctl <= 51))
    {
        COsSocket *possocket = (COsSocket *)posusbinfo->apossocket[eosusbpipe];
        // The interrupt reader is cancelled through its event, and the call waits until it has
        // left the socket. The argument marks the cancel as the caller's own, which ends the
        // network reader. For other pipes a missing socket is only logged and the status stays
        // success.
        if (eosusbpipe == OS_USBPIPE_INTERRUPT)
            InterruptCancel(true);
        else if (possocket)
            possocket->Cancel();
        else
            OSLOG(OS_LOG_ERROR, "we have no socket...");
    }
    else if (i32Ioctl >= 13 && i32Ioctl <= 18)
    {
        // Both buffers are optional: the command brings the new time-out, the data takes the old
        // one.
        if ((a_pvCommand && a_sizetCommand != 4) || (a_pvData && a_sizetData != 4))
        {
            OSLOG(OS_LOG_ERROR, "usb>>> timeout command value must be exactly four bytes in size...%d", (int)(a_pvCommand ? a_sizetCommand : a_sizetData));
            eossts = OS_STS_FAILURE;
        }
        else
        {
            int32_t lNew;
            // Without a command the time-out goes back to a configured value chosen by the code;
            // codes 15 and 18 reach the last case.
            if (a_pvCommand)
                memcpy(&lNew, a_pvCommand, 4);
            else if (i32Ioctl == 13 || i32Ioctl == 16 || i32Ioctl == 17)
                lNew = OsUsbCfgLong(231, 10000);
            else if (i32Ioctl == 14)
                lNew = OsUsbCfgLong(228, 0);
            else
                lNew = OsUsbCfgLong(225, 10000);
            // Read before the new value is stored, so that the caller can put the old time-out
            // back later.
            const int32_t lOld = m_pstate->alPipeTimeout[eosusbpipe];
            m_pstate->alPipeTimeout[eosusbpipe] = lNew;
            if (a_pvData)
            {
                memcpy(a_pvData, &lOld, 4);
                if (a_psizetTransferred)
                    *a_psizetTransferred = 4;
            }
        }
    }
    else if (i32Ioctl == OS_USBIOCTL_RESETALL)
    {
    }
    else if (i32Ioctl >= 22 && i32Ioctl <= 27)
    {
        if ((a_pvCommand && a_sizetCommand != 8) || (a_pvData && a_sizetData != 8))
        {
            OSLOG(OS_LOG_ERROR, "usb>>> retry command value must be exactly eight bytes in size...%d", (int)(a_pvCommand ? a_sizetCommand : a_sizetData));
            eossts = OS_STS_FAILURE;
        }
        else
        {
            if (a_pvCommand)
            {
                memcpy(m_pstate->aalPipeRetry[eosusbpipe], a_pvCommand, 8);
            }
            else
            {
                // A reset of the retry pair also resets the pipe's time-out. The count of 0 still
                // gives one attempt.
                m_pstate->aalPipeRetry[eosusbpipe][0] = m_pstate->aalPipeRetry[eosusbpipe][1] = 0;
                m_pstate->alPipeTimeout[eosusbpipe] = OsUsbCfgLong(225, 10000);
            }
            if (a_pvData)
            {
                // Unlike the time-out codes, this hands back the values now in force, not the
                // earlier ones.
                memcpy(a_pvData, m_pstate->aalPipeRetry[eosusbpipe], 8);
                if (a_psizetTransferred)
                    *a_psizetTransferred = 8;
            }
        }
    }
    else if (i32Ioctl >= 28 && i32Ioctl <= 33)
    {
        // This size has to be tested first, as the check below would refuse it.
        if (i32Ioctl == OS_USBIOCTL_GETCHUNKSIZEBULKOUT && a_sizetData == 63)
        {
            if (a_pvData)
                memset(a_pvData, 0, 4);
            if (a_psizetTransferred)
                *a_psizetTransferred = 4;
        }
        else if (!a_pvData || (a_sizetData != 4 && a_sizetData != 8))
        {
            OSLOG(OS_LOG_ERROR, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%d", (int)a_sizetData);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            const uint64_t u64Chunk = i32Ioctl == 30 ? 4096 : i32Ioctl == 33 ? 8 : SetBufferSizes(posusbinfo->osusbfind.eosusbwire, 1);
            // A caller with four bytes gets the low 32 bits of the size, one with eight gets all
            // of it.
            if (a_sizetData == 4)
            {
                const uint32_t u32 = (uint32_t)u64Chunk;
                memcpy(a_pvData, &u32, 4);
            }
            else
            {
                memcpy(a_pvData, &u64Chunk, 8);
            }
            if (a_psizetTransferred)
                *a_psizetTransferred = a_sizetData;
        }
    }
    else if (i32Ioctl == OS_USBIOCTL_SCANBEGIN)
    {
        SetBufferSizes(posusbinfo->osusbfind.eosusbwire, 0);
        if (a_psizetTransferred)
            *a_psizetTransferred = 8;
    }
    else if (i32Ioctl == OS_USBIOCTL_SETMINIMUMDATAXFER)
    {
        if (!a_pvData || a_sizetData != 4)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> minimumdataxfer must be 4 bytes in size...%d", (int)a_sizetData);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            memcpy(&m_pstate->lMinimumDataXfer, a_pvData, 4);
            if (a_psizetTransferred)
                *a_psizetTransferred = a_sizetData;
        }
    }
    else
    {
        // Codes 20, 21, 35-39 and 53.
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", (int)i32Ioctl);
        eossts = OS_STS_FAILURE;
    }
    OSLOG(OS_LOG_BANNER, "USBSTS: %d", (int)eossts);
    return eossts;
}
