// The web API channel: construction and the PC identifier, one request/reply
// exchange over the network or the USB HTTP pair, the USB reply reader, the
// drain, the trace files and the test request.
#include "os_cosusb_http_impl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <new>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmem_encode.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"

// ---------------------------------------------------------------------------
// Helpers

int32_t OsUsbHttpCfgLong(uint32_t a_u32Tag, int32_t a_i32Default)
{
    // Base 0 lets the configured text choose its own notation: "16" and "0x10" both give 16, while
    // a leading zero means octal, so "010" gives 8. A missing or empty value gives the default,
    // but text that is no number gives 0.
    const char *szValue = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : nullptr;
    if (!szValue || !*szValue)
        return a_i32Default;
    return (int32_t)strtol(szValue, nullptr, 0);
}

const char *OsUsbHttpCfgText(uint32_t a_u32Tag)
{
    // An absent value becomes an empty string, so callers can copy or format the result without a
    // null check. Text found in the configuration is passed on as a pointer, not copied.
    const char *sz = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : nullptr;
    return sz ? sz : "";
}

bool OsUsbHttpFiltersFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate)
{
    return OsUsbServiceFolder("filters", a_szPath, a_u64Size, a_blCreate);
}

// Takes the event sequence number out of a reply and stores it in the shared state. A text that
// does not load as JSON, lacks the number or says "skip" leaves the stored number as it was.
void OsUsbHttpTakeEventSeqNum(OsUsbHttpState *a_pstate, const char *a_szText, const char *a_szPrefix)
{
    COsJson *posjson = OsMemNew(COsJson);
    char szValue[33] = {0};
    if (posjson && posjson->Load(a_szText))
    {
        // A reply that mentions "Registered" carries the number inside that object, any other at
        // the top level, so the text is searched first to choose the key.
        if (posjson->Get(strstr(a_szText, "Registered") ? "Registered.EventSeqNum" : "EventSeqNum", szValue, sizeof(szValue)) && strcmp(szValue, "skip") != 0)
        {
            // strtoul gives 0 both for "0" and for text that is no number, so the text is compared
            // as well to tell them apart. Either way the result is stored, so a bad number sets
            // the sequence back to 0.
            const uint32_t u32Seq = (uint32_t)strtoul(szValue, nullptr, 10);
            if (u32Seq == 0 && strcmp(szValue, "0") != 0)
                OSLOG(OS_LOG_ERROR, "%sbad EventSeqNum...<%s> (but we'll keep going)", a_szPrefix, szValue);
            a_pstate->u32EventSeqNum = u32Seq;
        }
    }
    else
        OSLOG(OS_LOG_ERROR, "%sload failed...<%s>", a_szPrefix, a_szText);
    if (posjson)
        OsMemDelete(posjson);
}

// The model's files: its list, buttons, events and the filter-side files of
// the scanner service's filters folder (a test folder holds its own).
void OsUsbHttpNameFiles(OsUsbHttpState *p, const char *szModel)
{
    char szLists[OS_PATH_SIZE] = {0};
    OsUsbHttpFiltersFolder(p->szFiltersFolder, sizeof(p->szFiltersFolder), false);
    OsUsbListsFolder(szLists, sizeof(szLists), false);
    char szName[OS_PATH_SIZE];
    // The lambda gives OS_PATH_SIZE as the size of whatever it is handed, so each destination
    // passed to it must be a buffer of at least that size.
    auto InFolder = [](char *a_szDst, const char *a_szFolder, const char *a_szName) {
        SStrCpy(a_szDst, OS_PATH_SIZE, a_szFolder);
        OsFilePathAppend(a_szDst, OS_PATH_SIZE, a_szName);
    };
    // A test folder replaces the list, the buttons file and the events file. The five filter-side
    // names built at the end come from the filters folder and the model name in both cases.
    if (p->szTestFolder[0])
    {
        InFolder(p->szPnpList, p->szTestFolder, "pnp.list");
        SStrCpy(p->szButtonsFolder, sizeof(p->szButtonsFolder), p->szTestFolder);
        SStrCpy(p->szButtonsName, sizeof(p->szButtonsName), "test.buttons");
        InFolder(p->szEvents, p->szTestFolder, "test.events");
    }
    else
    {
        SStrPrintf(szName, sizeof(szName), "%s.pnp.list", szModel);
        InFolder(p->szPnpList, szLists, szName);
        SStrCpy(p->szButtonsFolder, sizeof(p->szButtonsFolder), p->szFiltersFolder);
        SStrPrintf(p->szButtonsName, sizeof(p->szButtonsName), "%s.buttons", szModel);
        SStrPrintf(szName, sizeof(szName), "%s.events", szModel);
        InFolder(p->szEvents, szLists, szName);
    }
    InFolder(p->szButtonsPath, p->szButtonsFolder, p->szButtonsName);
    const struct
    {
        char *sz;
        const char *szExtension;
    } aFiles[] = {{p->szPi, ".pi"}, {p->szPistatus, ".pistatus"}, {p->szPifilterset, ".pifilterset"}, {p->szInquiry, ".inquiry"}, {p->szFilter, ".filter"}};
    for (const auto &file : aFiles)
    {
        SStrPrintf(szName, sizeof(szName), "%s%s", szModel, file.szExtension);
        InFolder(file.sz, p->szFiltersFolder, szName);
    }
}

EOSSTS OsUsbHttpWriteText(const char *a_szPath, const char *a_szText, int32_t a_i32TimeoutMs)
{
    // The length is that of the text without its terminating zero, so the zero does not become
    // part of the file.
    return OsFileWriteFile(a_szPath, a_szText, false, true, a_i32TimeoutMs, strlen(a_szText), false);
}

// Escapes a text for use inside a JSON string. The buffer ends in a zero whatever the result, and
// false means that the text was cut. The cut falls between whole escapes: with a size of 4, the
// text a"b gives a\" and false, because the b would need a fifth byte. A null text counts as
// empty.
bool OsUsbJsonEscape(const char *a_szText, char *a_szBuffer, uint64_t a_u64Size)
{
    if (!a_szBuffer || !a_u64Size)
        return false;
    uint64_t u64 = 0;
    // Read as unsigned, bytes from 0x80 up stay above 0x20 and are copied as they are, so UTF-8
    // text passes through. As signed characters they would be taken for control codes.
    for (const unsigned char *p = (const unsigned char *)(a_szText ? a_szText : ""); *p; p++)
    {
        char sz[8] = {0};
        if (*p == '"' || *p == '\\')
        {
            sz[0] = '\\';
            sz[1] = (char)*p;
        }
        else if (*p == '\n' || *p == '\r' || *p == '\t')
        {
            // The short forms JSON has for the common controls.
            sz[0] = '\\';
            sz[1] = *p == '\n' ? 'n' : *p == '\r' ? 'r' : 't';
        }
        else if (*p < 0x20)
            snprintf(sz, sizeof(sz), "\\u%04x", *p);
        else
            sz[0] = (char)*p;
        const uint64_t u64Add = strlen(sz);
        // The 1 keeps room for the terminating zero, which is written at the same index on either
        // way out.
        if (u64 + u64Add + 1 > a_u64Size)
        {
            a_szBuffer[u64] = 0;
            return false;
        }
        memcpy(a_szBuffer + u64, sz, u64Add);
        u64 += u64Add;
    }
    a_szBuffer[u64] = 0;
    return true;
}

// Masks the values in place and never makes the text longer, so a buffer that fits the text is
// enough. A six-character PIN becomes "****" and the text shrinks by two, while a three-character
// one becomes "***" and the length stays.
void OsUsbHttpMaskSecrets(char *a_szText)
{
    if (!a_szText)
        return;
    for (const char *szName : {"\"SecurityPin\":\"", "\"PairingId\":\""})
    {
        // After each hit p stands at the value, past the name, so the next search goes forward
        // even when the value was empty and nothing was changed.
        for (char *p = strstr(a_szText, szName); p; p = strstr(p, szName))
        {
            p += strlen(szName);
            char *pEnd = p;
            // A backslash is stepped over together with the character after it, so an escaped
            // quote does not end the value early and leave its tail readable. The look at pEnd[1]
            // keeps the step from passing the terminating zero.
            while (*pEnd && *pEnd != '"')
                pEnd += (*pEnd == '\\' && pEnd[1]) ? 2 : 1;
            if (pEnd == p)
                continue;
            // "****" in place of the value, the rest of the text moved up.
            const size_t sizetRest = strlen(pEnd);
            if (pEnd - p >= 4)
            {
                memcpy(p, "****", 4);
                // Source and target can overlap, hence memmove. The extra byte carries the
                // terminating zero along. The four stars end at or before pEnd, so writing them
                // first does not damage the rest.
                memmove(p + 4, pEnd, sizetRest + 1);
            }
            else
            {
                for (char *q = p; q < pEnd; q++)
                    *q = '*';
            }
        }
    }
}

// Gives the packet size of the bus speed. WriteRead needs it to know whether a transfer ends in a
// short packet or has to be closed by an empty one.
uint32_t OsUsbHttpMaxPacket(int32_t a_eosusbversion)
{
    switch (a_eosusbversion)
    {
    case OS_USBVERSION_20:
        return 512;
    case OS_USBVERSION_30:
        return 1024;
    default:
        return 64;
    }
}

// Builds one packet for the USB pipe: bytes 0 to 3 hold the total length, byte 4 the kind, and the
// request text starts at byte 8. The caller owns the buffer and frees it with OSMEMFREEIF. An
// unknown method or a lack of memory gives null and leaves both outputs untouched.
uint8_t *OsUsbHttpMakePacket(const char *a_szMethod, const char *a_szUrl, const void *a_pvBody, uint32_t a_u32BodySize, uint32_t *a_pu32Length,
                             uint8_t *a_pu8Kind)
{
    const bool blGet = strcmp(a_szMethod, "GET") == 0, blDelete = strcmp(a_szMethod, "DELETE") == 0, blPost = strcmp(a_szMethod, "POST") == 0,
               blRaw = strcmp(a_szMethod, "RAW") == 0;
    if (!blGet && !blDelete && !blPost && !blRaw)
    {
        OSLOG(OS_LOG_ERROR, "unrecognized method...<%s>", a_szMethod);
        return nullptr;
    }
    // GET and DELETE have no body, so 512 bytes hold header and text. POST adds 512 bytes for its
    // head to the body size. RAW takes a_szUrl itself as the text, so it gets 65536 bytes beside
    // the body.
    const uint64_t u64Size = blGet || blDelete ? 512 : blPost ? (uint64_t)a_u32BodySize + 512 : (uint64_t)a_u32BodySize + 65536;
    uint8_t *pu8 = (uint8_t *)OSMEMALLOC(u64Size, "OsUsbHttpMakePacket");
    if (!pu8)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    char *szText = (char *)pu8 + 8;
    const uint64_t u64Text = u64Size - 8;
    uint64_t u64Body = 0;
    if (blGet)
        SStrPrintf(szText, u64Text, "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", a_szUrl);
    else if (blDelete)
        SStrPrintf(szText, u64Text, "DELETE %s HTTP/1.1\r\nHost: USB\r\nAccept: text/html, */*; q=0.01\r\n\r\n", a_szUrl);
    else if (blPost)
    {
        SStrPrintf(szText, u64Text, "POST %s HTTP/1.1\r\nHost: USB\r\nContent-Length: %u\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n", a_szUrl,
                   a_u32BodySize);
        u64Body = a_u32BodySize;
    }
    else
    {
        // RAW adds no request line or headers of its own. A body is appended just when the text
        // given begins with POST.
        SStrCpy(szText, u64Text, a_szUrl);
        if (strncmp(a_szUrl, "POST", 4) == 0 && a_pvBody)
            u64Body = a_u32BodySize;
    }
    uint64_t u64Length = strlen(szText);
    if (u64Body && a_pvBody)
    {
        // The body is bytes of its stated size, not a text up to a zero.
        if (u64Length + u64Body + 1 > u64Text)
            u64Body = u64Text - u64Length - 1;
        memcpy(szText + u64Length, a_pvBody, u64Body);
        u64Length += u64Body;
        szText[u64Length] = 0;
    }
    // The text is counted with its terminating zero.
    const uint32_t u32Length = (uint32_t)(u64Length + 1 + 8);
    // The length goes out lowest byte first and counts the 8 header bytes: a text of 40 characters
    // gives 40 + 1 + 8 = 49, sent as 31 00 00 00 in hex. ReadUsb puts a reply's length together
    // the same way.
    for (int i = 0; i < 4; i++)
        pu8[i] = (uint8_t)(u32Length >> (8 * i));
    // The kind ties a reply to its request: WriteRead hands it to ReadUsb, which passes over
    // packets of another kind. DELETE has its own value, so OsUsbHttpWriteBegin can still let it
    // out while the channel stops.
    pu8[4] = blDelete ? 0x38 : 0x39;
    *a_pu32Length = u32Length;
    *a_pu8Kind = pu8[4];
    return pu8;
}

namespace
{
// Sets the outputs to null and zero before anything can fail, so a caller may look at them or free
// the reply after an early return. Each pointer may be null.
void ClearOut(char **a_ppszReply, uint32_t *a_pu32ReplySize, int32_t *a_pi32Status)
{
    if (a_ppszReply)
        *a_ppszReply = nullptr;
    if (a_pu32ReplySize)
        *a_pu32ReplySize = 0;
    if (a_pi32Status)
        *a_pi32Status = 0;
}

// Logs and traces a text that may carry a SetOcpButtons document: its PIN and
// pairing id never reach a log line, the tracer or a trace file.
char *MaskedCopy(const void *a_pv, uint64_t a_u64Length)
{
    // The extra byte is for the zero that the masking relies on, as the bytes handed in need not
    // end in one. The caller frees the copy, and null means no memory.
    char *psz = (char *)OSMEMALLOC(a_u64Length + 1, "MaskedCopy");
    if (!psz)
        return nullptr;
    memcpy(psz, a_pv, a_u64Length);
    psz[a_u64Length] = 0;
    OsUsbHttpMaskSecrets(psz);
    return psz;
}

void Trace(OsUsbHttpState *a_pstate, const char *a_szBegin, const char *a_szText, const char *a_szEnd)
{
    if (!a_pstate->pfnTrace)
        return;
    a_pstate->pfnTrace(a_szBegin);
    if (a_szText)
        a_pstate->pfnTrace(a_szText);
    a_pstate->pfnTrace(a_szEnd);
}

bool IsGuid(const char *a_sz)
{
    // 36 is 32 hexadecimal digits and 4 dashes. With the length settled first, the loop can index
    // all 36 places without meeting the end of the text.
    if (strlen(a_sz) != 36)
        return false;
    for (int i = 0; i < 36; i++)
    {
        const bool blDash = i == 8 || i == 13 || i == 18 || i == 23;
        if (blDash ? a_sz[i] != '-' : !isxdigit((unsigned char)a_sz[i]))
            return false;
    }
    return true;
}

// A request reads without a thread, so a_posthread may be null and then just the stop flag counts.
// With a thread, any state other than 1 also means stop.
bool StopRequested(OsUsbHttpState *a_pstate, COsThread *a_posthread)
{
    return a_pstate->bStopping.load() || (a_posthread && a_posthread->GetState() != 1);
}
} // namespace

// ---------------------------------------------------------------------------
// The fd wire

struct COsUsbHttpFdWire::Impl
{
    // The two pipe descriptors stay the caller's, as the destructor does not close them. The
    // cancel and wake descriptors are made by the constructor and closed with the wire.
    int fdRead;
    int fdWrite;
    int fdCancel;
    int fdWake;
    // The rest of the record being read.
    char *pszRecord = nullptr;
    // Length and offset describe the record in pszRecord and mean something just while blRecord is
    // true. The buffer itself is kept between records and grown or shrunk by realloc.
    uint32_t u32Length = 0;
    uint32_t u32Offset = 0;
    bool blRecord = false;
};

namespace
{
// Waits for a descriptor with cancel and wake: 0 ready, 5, 8, 4, 7.
EOSSTS WaitFd(int a_fd, short a_sEvents, int a_fdCancel, int a_fdWake, int32_t a_i32TimeoutMs)
{
    // The order of the checks below sets the priority: a cancel beats a wake, and a wake beats
    // waiting data. poll skips an entry whose descriptor is negative, which is how ReadRecord and
    // WriteRecord wait without a cancel descriptor.
    pollfd apfd[3] = {{a_fd, a_sEvents, 0}, {a_fdCancel, POLLIN, 0}, {a_fdWake, POLLIN, 0}};
    for (;;)
    {
        const int i = poll(apfd, a_fdWake >= 0 ? 3 : 2, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs);
        // A signal does not end the wait. The loop starts it again with the full time.
        if (i < 0 && errno == EINTR)
            continue;
        if (i < 0)
            return OS_STS_OFFLINE;
        if (i == 0)
            return OS_STS_TIMEOUT;
        // The cancel event is not read here, so it stays set and each later wait also returns
        // cancelled until Reset empties it.
        if (apfd[1].revents)
            return OS_STS_CANCEL;
        if (a_fdWake >= 0 && apfd[2].revents)
        {
            uint64_t u64;
            // Reading sets the event's counter back to zero, so a wake is used up by one wait, and
            // several Wake calls made before it count as one.
            if (read(a_fdWake, &u64, sizeof(u64)) < 0)
                return OS_STS_OFFLINE;
            return OS_STS_BUSY;
        }
        // A hang-up alone is not an error here. Bytes still in the pipe can be read first, and the
        // end then shows in MoveAll as a read of 0.
        if (apfd[0].revents & (POLLERR | POLLNVAL))
            return OS_STS_OFFLINE;
        return OS_STS_SUCCESS;
    }
}

// Exactly a_sizet bytes, with the waits of WaitFd before each piece.
EOSSTS MoveAll(int a_fd, bool a_blWrite, void *a_pv, size_t a_sizet, int a_fdCancel, int a_fdWake, int32_t a_i32TimeoutMs)
{
    // A pipe may take or give fewer bytes than asked, so the loop goes on from where the last call
    // stopped. The time limit holds for each wait, not for the whole move. A size of 0 succeeds
    // without waiting.
    char *p = (char *)a_pv;
    while (a_sizet)
    {
        const EOSSTS eossts = WaitFd(a_fd, a_blWrite ? POLLOUT : POLLIN, a_fdCancel, a_fdWake, a_i32TimeoutMs);
        if (eossts != OS_STS_SUCCESS)
            return eossts;
        const ssize_t n = a_blWrite ? write(a_fd, p, a_sizet) : read(a_fd, p, a_sizet);
        // Neither an interruption nor a descriptor that was not ready after all is a failure. The
        // loop goes back to WaitFd, where a cancel is still noticed.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A read of 0 is the end of the pipe, so the other side is gone and the result is offline.
        if (n <= 0)
            return OS_STS_OFFLINE;
        p += n;
        a_sizet -= (size_t)n;
    }
    return OS_STS_SUCCESS;
}
} // namespace

COsUsbHttpFdWire::COsUsbHttpFdWire(int a_fdRead, int a_fdWrite) : m_pimpl(new Impl)
{
    m_pimpl->fdRead = a_fdRead;
    m_pimpl->fdWrite = a_fdWrite;
    // Both events must not block: Reset reads them until a read fails, and on a blocking event
    // that last read would hang.
    m_pimpl->fdCancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_pimpl->fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

COsUsbHttpFdWire::~COsUsbHttpFdWire()
{
    close(m_pimpl->fdCancel);
    close(m_pimpl->fdWake);
    free(m_pimpl->pszRecord);
    delete m_pimpl;
}

// Sends one transfer as a record: four length bytes, lowest first, then the data. A length of 0
// sends the four bytes alone, which stands for an empty USB packet. No wake descriptor is passed,
// so Wake cannot break off a write, while Cancel can.
EOSSTS COsUsbHttpFdWire::Write(const void *a_pvData, uint32_t a_u32Length, int32_t a_i32TimeoutMs)
{
    uint8_t au8[4];
    for (int i = 0; i < 4; i++)
        au8[i] = (uint8_t)(a_u32Length >> (8 * i));
    EOSSTS eossts = MoveAll(m_pimpl->fdWrite, true, au8, 4, m_pimpl->fdCancel, -1, a_i32TimeoutMs);
    if (eossts == OS_STS_SUCCESS && a_u32Length)
        eossts = MoveAll(m_pimpl->fdWrite, true, (void *)a_pvData, a_u32Length, m_pimpl->fdCancel, -1, a_i32TimeoutMs);
    return eossts;
}

// Hands out one record in as many pieces as the caller asks for, never mixing two records in one
// read. For a record of 20 bytes, a read of 4 gives 4 and leaves the offset at 4, and a read of 16
// gives the rest and clears blRecord, so the next read waits for a new length.
EOSSTS COsUsbHttpFdWire::Read(void *a_pvBuffer, uint32_t a_u32Size, uint32_t *a_pu32Count, int32_t a_i32TimeoutMs)
{
    *a_pu32Count = 0;
    if (!m_pimpl->blRecord)
    {
        // A new transfer: its length first; the wait for it is the read's wait.
        uint8_t au8[4];
        EOSSTS eossts = MoveAll(m_pimpl->fdRead, false, au8, 4, m_pimpl->fdCancel, m_pimpl->fdWake, a_i32TimeoutMs);
        if (eossts != OS_STS_SUCCESS)
            return eossts;
        const uint32_t u32Length = au8[0] | (au8[1] << 8) | (au8[2] << 16) | ((uint32_t)au8[3] << 24);
        // A length over 64 MiB is treated as a broken stream before any memory is asked for.
        if (u32Length > (64u << 20))
            return OS_STS_OFFLINE;
        // realloc with size 0 may return null, which would look like a lack of memory, so an empty
        // record asks for one byte. If realloc fails, the old block stays in pszRecord and is
        // freed by the destructor.
        char *psz = (char *)realloc(m_pimpl->pszRecord, u32Length ? u32Length : 1);
        if (!psz)
            return OS_STS_OFFLINE;
        m_pimpl->pszRecord = psz;
        // Once the length is taken, the body is waited for without a time limit or a wake. Leaving
        // at this point would make the next Read take body bytes for a length.
        eossts = MoveAll(m_pimpl->fdRead, false, psz, u32Length, m_pimpl->fdCancel, -1, -1);
        if (eossts != OS_STS_SUCCESS)
            return eossts;
        // The record is published after all its bytes have arrived, so a failed read does not
        // leave a half-filled record marked as valid.
        m_pimpl->u32Length = u32Length;
        m_pimpl->u32Offset = 0;
        m_pimpl->blRecord = true;
    }
    const uint32_t u32Count = std::min(a_u32Size, m_pimpl->u32Length - m_pimpl->u32Offset);
    memcpy(a_pvBuffer, m_pimpl->pszRecord + m_pimpl->u32Offset, u32Count);
    m_pimpl->u32Offset += u32Count;
    // An empty record is handed out once, as a success with a count of 0, and is then done.
    // ReadUsb and DrainUsb both take that count as an end.
    if (m_pimpl->u32Offset >= m_pimpl->u32Length)
        m_pimpl->blRecord = false;
    *a_pu32Count = u32Count;
    return OS_STS_SUCCESS;
}

// Ends a wait in progress and also those that come later, as the event stays set until Reset.
void COsUsbHttpFdWire::Cancel()
{
    const uint64_t u64 = 1;
    if (write(m_pimpl->fdCancel, &u64, sizeof(u64)) < 0)
        OSLOG(OS_LOG_ERROR, "event>>> wire cancel failed...%d", errno);
}

// Ends one wait for a new record with OS_STS_BUSY. If no read is waiting, the wake is kept for the
// next one.
void COsUsbHttpFdWire::Wake()
{
    const uint64_t u64 = 1;
    if (write(m_pimpl->fdWake, &u64, sizeof(u64)) < 0)
        OSLOG(OS_LOG_ERROR, "event>>> wire wake failed...%d", errno);
}

// Forgets pending cancels and wakes. After a Cancel the wire gives nothing but cancelled waits
// until this has run.
void COsUsbHttpFdWire::Reset()
{
    uint64_t u64;
    while (read(m_pimpl->fdCancel, &u64, sizeof(u64)) > 0)
    {
    }
    while (read(m_pimpl->fdWake, &u64, sizeof(u64)) > 0)
    {
    }
}

// Reads the framing of Write from a bare descriptor, waiting without limit or cancel. On success
// the caller frees the data with free(). One zero byte is added after the data and not counted, so
// the record can be used as text. On failure the data pointer is null.
bool COsUsbHttpFdWire::ReadRecord(int a_fd, char **a_ppszData, uint32_t *a_pu32Length)
{
    uint8_t au8[4];
    *a_ppszData = nullptr;
    if (MoveAll(a_fd, false, au8, 4, -1, -1, -1) != OS_STS_SUCCESS)
        return false;
    *a_pu32Length = au8[0] | (au8[1] << 8) | (au8[2] << 16) | ((uint32_t)au8[3] << 24);
    if (*a_pu32Length > (64u << 20))
        return false;
    *a_ppszData = (char *)malloc(*a_pu32Length + 1);
    if (!*a_ppszData || MoveAll(a_fd, false, *a_ppszData, *a_pu32Length, -1, -1, -1) != OS_STS_SUCCESS)
    {
        free(*a_ppszData);
        *a_ppszData = nullptr;
        return false;
    }
    (*a_ppszData)[*a_pu32Length] = 0;
    return true;
}

bool COsUsbHttpFdWire::WriteRecord(int a_fd, const void *a_pvData, uint32_t a_u32Length)
{
    uint8_t au8[4];
    for (int i = 0; i < 4; i++)
        au8[i] = (uint8_t)(a_u32Length >> (8 * i));
    // An empty record is the length alone, so a_pvData may be null when a_u32Length is 0.
    return MoveAll(a_fd, true, au8, 4, -1, -1, -1) == OS_STS_SUCCESS &&
           (!a_u32Length || MoveAll(a_fd, true, (void *)a_pvData, a_u32Length, -1, -1, -1) == OS_STS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Construction

COsUsbHttp::COsUsbHttp(int32_t a_i32MaxButtons, const char *a_szTestFolder, OsUsbHttpTrace a_pfnTrace, bool a_blFull, char *a_szPcid, uint32_t a_u32PcidSize,
                       bool a_blPassive)
{
    void *pvState = OSMEMALLOC(sizeof(OsUsbHttpState), "OsUsbHttpState");
    // Without its state the object exists but does nothing, so the methods test m_pstate before
    // using it.
    if (!pvState)
    {
        m_pstate = nullptr;
        OSLOG(OS_LOG_WARNING, "Nope nope nope...");
        return;
    }
    // The memory comes from OSMEMALLOC and the object is constructed in place. The destructor must
    // therefore call the state's destructor itself and then free the memory, not use delete.
    m_pstate = new (pvState) OsUsbHttpState();
    OsUsbHttpState *p = m_pstate;
    p->bPassive = a_blPassive;
    if (a_szTestFolder && a_szTestFolder[0] && OsFileExists(a_szTestFolder))
        SStrCpy(p->szTestFolder, sizeof(p->szTestFolder), a_szTestFolder);
    p->pfnTrace = a_pfnTrace;
    // -1 asks for the default of 9 buttons. Any other value is taken as given.
    p->u32MaxButtons = a_i32MaxButtons == -1 ? 9 : (uint32_t)a_i32MaxButtons;
    OSLOG(OS_LOG_INFO, "event>>> maxbuttons=%u", p->u32MaxButtons);

    char szPcidPath[OS_PATH_SIZE];
    if (a_szTestFolder && a_szTestFolder[0])
    {
        OsFileCreateDirectory(a_szTestFolder);
        SStrCpy(szPcidPath, sizeof(szPcidPath), a_szTestFolder);
        OsFilePathAppend(szPcidPath, sizeof(szPcidPath), "pcid.txt");
    }
    else
        SStrCpy(szPcidPath, sizeof(szPcidPath), OsUsbGetPcidPath());
    uint64_t u64Size = 0;
    // One byte is held back from the read, so the zero written next fits even when the file fills
    // the buffer.
    if (OsFileReadFile(szPcidPath, p->szPcid, true, sizeof(p->szPcid) - 1, &u64Size, -1) == OS_STS_SUCCESS)
    {
        p->szPcid[u64Size < sizeof(p->szPcid) ? u64Size : sizeof(p->szPcid) - 1] = 0;
        if (!IsGuid(p->szPcid))
        {
            // Deleting a file with bad contents makes the existence test below fail, and that is
            // what leads to a new identifier being made and written.
            OsFileDelete(szPcidPath, OS_FILETYPE_FILE, false, false);
            OSLOG(OS_LOG_ERROR, "Bad pcid (we'll try to make a new one)...<%s>", p->szPcid);
            p->szPcid[0] = 0;
        }
    }
    if (!OsFileExists(szPcidPath))
    {
        uint8_t au8[16];
        if (getrandom(au8, sizeof(au8), 0) != (ssize_t)sizeof(au8))
            memset(au8, 0, sizeof(au8));
        // These two lines set the marks of a random (version 4) UUID: the high half of byte 6
        // becomes 4, and the top two bits of byte 8 become 10. So 0xAB in byte 6 turns into 0x4B,
        // and 0xFF in byte 8 into 0xBF.
        au8[6] = (uint8_t)((au8[6] & 0x0F) | 0x40);
        au8[8] = (uint8_t)((au8[8] & 0x3F) | 0x80);
        SStrPrintf(p->szPcid, sizeof(p->szPcid), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                   (unsigned)(au8[0] << 24 | au8[1] << 16 | au8[2] << 8 | au8[3]), (unsigned)(au8[4] << 8 | au8[5]), (unsigned)(au8[6] << 8 | au8[7]), au8[8],
                   au8[9], au8[10], au8[11], au8[12], au8[13], au8[14], au8[15]);
        // If the file cannot be written, the new identifier is still used by this object, but the
        // next construction will not find it.
        if (OsUsbHttpWriteText(szPcidPath, p->szPcid, 5000) != OS_STS_SUCCESS)
            OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s>", szPcidPath);
        else
            OSLOG(OS_LOG_INFO, "pcid is: <%s>", p->szPcid);
    }
    else
        OSLOG(OS_LOG_INFO, "pcid is: <%s>", p->szPcid);
    if (a_szPcid && a_u32PcidSize)
        SStrCpy(a_szPcid, a_u32PcidSize, p->szPcid);
    // A caller that wants just the identifier stops here, with no model files named and no XML
    // dispatcher made.
    if (!a_blFull)
        return;

    OsUsbHttpNameFiles(p, OsUsbHttpCfgText(OS_CFGTAG_MODELDIRECTORYREAL));

    // The template mirrors the buttons document: each element names the callback to run when the
    // reader enters or leaves it. The part before the dot is the name the object is registered
    // under below, so the two must stay the same.
    static const char s_szTemplate[] =
        "<ocpbuttons enter='this.EnterOcpbuttons' exit='this.ExitOcpbuttons'>"
        "<displayimage exit='this.ExitOcpbuttonsDisplayimage'></displayimage>"
        "<displaystring exit='this.ExitOcpbuttonsDisplaystring'></displaystring>"
        "<securitypin exit='this.ExitOcpbuttonsSecuritypin'></securitypin>"
        "<button enter='this.EnterOcpbuttonsButton' exit='this.ExitOcpbuttonsButton'>"
        "<buttonnumber exit='this.ExitOcpbuttonsButtonButtonnumber'></buttonnumber>"
        "<text exit='this.ExitOcpbuttonsButtonText'></text>"
        "<papersource exit='this.ExitOcpbuttonsButtonPapersource'></papersource>"
        "<filename exit='this.ExitOcpbuttonsButtonFilename'></filename>"
        "<ocpgraphiclocation exit='this.ExitOcpbuttonsButtonOcpgraphiclocation'></ocpgraphiclocation>"
        "<program exit='this.ExitOcpbuttonsButtonProgram'></program>"
        "</button>"
        "</ocpbuttons>";
    p->posxml = OsMemNew(COsXml);
    if (!p->posxml)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    // The object is registered before the template is loaded, since the template refers to it as
    // "this". A failure of either step is logged and the object goes on without the callbacks.
    if (p->posxml->DispatchAddObject("this", "COsUsbHttp", this) != OS_STS_SUCCESS)
        OSLOG(OS_LOG_WARNING, "DispatchAddObject failed...");
    else if (p->posxml->DispatchLoad(s_szTemplate) != OS_STS_SUCCESS)
        OSLOG(OS_LOG_WARNING, "DispatchLoad failed...");
}

COsUsbHttp::~COsUsbHttp()
{
    if (!m_pstate)
        return;
    // The monitor is stopped before the wire goes, because its loop in ReadUsb reads through
    // poswire, which UsbClose deletes.
    MonitorStop(true);
    UsbClose();
    if (m_pstate->possocket)
        OsMemDelete(m_pstate->possocket);
    if (m_pstate->posxml)
        OsMemDelete(m_pstate->posxml);
    OSMEMFREEIF(m_pstate->pszDisplayImage);
    OSMEMFREEIF(m_pstate->pszEventButtons);
    for (OsUsbHttpButton &button : m_pstate->aButtons)
        OSMEMFREEIF(button.pszImage);
    OSMEMFREEIF(m_pstate->buttonCurrent.pszImage);
    // This is the counterpart of the placement new in the constructor. It comes after the buffers
    // are freed, as they are reached through the state.
    m_pstate->~OsUsbHttpState();
    OSMEMFREEIF(m_pstate);
}

// With no state the getters return an empty string and not null, so the result can be printed or
// compared directly.
const char *COsUsbHttp::GetPcid() { return m_pstate ? m_pstate->szPcid : ""; }
const char *COsUsbHttp::GetServer() { return m_pstate ? m_pstate->szServer : ""; }
void COsUsbHttp::SetServer(const char *a_szServer)
{
    if (m_pstate)
        SStrCpy(m_pstate->szServer, sizeof(m_pstate->szServer), a_szServer);
}
uint32_t COsUsbHttp::GetEventSeqNum() { return m_pstate ? m_pstate->u32EventSeqNum.load() : 0; }

// ---------------------------------------------------------------------------
// The USB pipes

void COsUsbHttp::UsbAttach(COsUsbHttpWire *a_poswire, int32_t a_eosusbversion)
{
    if (!m_pstate)
        return;
    // The object takes over the wire, and UsbClose deletes it. The wire already attached must not
    // be passed in again, since it is deleted here before it is stored. A null wire leaves the
    // channel closed.
    UsbClose();
    m_pstate->poswire = a_poswire;
    m_pstate->eosusbversion = a_eosusbversion;
    m_pstate->bUsbOpen = a_poswire != nullptr;
    SStrCpy(m_pstate->szServer, sizeof(m_pstate->szServer), "http://usb");
}

void COsUsbHttp::UsbClose()
{
    if (!m_pstate || !m_pstate->poswire)
        return;
    // Cancel goes first so that a read still waiting on the wire comes back, and the wire is
    // deleted after that. Calling this again does nothing, since the pointer is then null.
    m_pstate->poswire->Cancel();
    m_pstate->bUsbOpen = false;
    delete m_pstate->poswire;
    m_pstate->poswire = nullptr;
}

// ---------------------------------------------------------------------------
// One exchange

EOSSTS COsUsbHttp::WriteRead(const char *a_szMethod, const char *a_szPath, const void *a_pvBody, uint32_t a_u32BodySize, char **a_ppszReply,
                             uint32_t *a_pu32ReplySize, int32_t a_i32TimeoutMs, bool a_blNoRetry, int32_t *a_pi32Status, bool a_blRawReply)
{
    // One request and its reply, over the socket if there is one, otherwise over USB. The USB path
    // takes the request lock, builds the packet, takes the write turn, sends, and reads the reply
    // of the same kind. A reply handed out belongs to the caller.
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    ClearOut(a_ppszReply, a_pu32ReplySize, a_pi32Status);
    char szUrl[256];
    SStrPrintf(szUrl, sizeof(szUrl), "%s/%s", p->szServer, a_szPath);
    // This copy is for the log and the tracer. The request itself is sent from a_pvBody, unmasked.
    char *pszBodyLog = a_pvBody && a_u32BodySize ? MaskedCopy(a_pvBody, a_u32BodySize) : nullptr;

    if (p->possocket)
    {
        if (p->pfnTrace)
        {
            p->pfnTrace("\n>>> REQUEST BEGIN");
            p->pfnTrace(a_szMethod);
            p->pfnTrace(szUrl);
            if (pszBodyLog)
                p->pfnTrace(pszBodyLog);
            p->pfnTrace(">>> REQUEST END");
        }
        if (pszBodyLog)
            OSLOG(OS_LOG_INFO, "event>>> req <%s> <%s> <%d> <%s>", a_szMethod, szUrl, a_i32TimeoutMs, pszBodyLog);
        else
            OSLOG(OS_LOG_INFO, "event>>> req <%s> <%s> <%d>", a_szMethod, szUrl, a_i32TimeoutMs);
        OSMEMFREEIF(pszBodyLog);
        if (strcmp(a_szMethod, "DELETE") == 0)
            p->possocket->HttpCancel(0);
        uint8_t *pu8Reply = nullptr;
        uint64_t u64Reply = 0;
        int32_t i32Status = 0;
        const EOSSTS eossts = p->possocket->HttpRequest(szUrl, a_szMethod, a_pvBody, a_u32BodySize, &pu8Reply, &u64Reply, (uint32_t)a_i32TimeoutMs, nullptr,
                                                         nullptr, &i32Status);
        // The status is passed on before the result is tested, so a caller sees it for a failed
        // request too.
        if (a_pi32Status)
            *a_pi32Status = i32Status;
        if (eossts != OS_STS_SUCCESS)
        {
            OSMEMFREEIF(pu8Reply);
            return eossts;
        }
        Trace(p, "\n>>> RESPONSE BEGIN", (const char *)pu8Reply, ">>> RESPONSE END");
        OSLOG(OS_LOG_INFO, "event>>> rsp <%d> <%s>", 0, pu8Reply ? (const char *)pu8Reply : "");
        // The reply buffer either goes to the caller, who then frees it, or is freed here when
        // nobody asked for it.
        if (a_ppszReply)
            *a_ppszReply = (char *)pu8Reply;
        else
            OSMEMFREEIF(pu8Reply);
        if (a_pu32ReplySize)
            *a_pu32ReplySize = (uint32_t)u64Reply;
        return OS_STS_SUCCESS;
    }

    // USB.
    if (!p->poswire || !p->bUsbOpen)
    {
        OSMEMFREEIF(pszBodyLog);
        return OS_STS_FAILURE;
    }
    // While a monitor thread exists and its state is not 0, no request is sent, and that state is
    // returned as the result.
    if (p->posthreadMonitor && p->lMonitorState.load() != 0)
    {
        OSMEMFREEIF(pszBodyLog);
        return (EOSSTS)p->lMonitorState.load();
    }
    // The lock is held from building the packet until its reply is read, so requests wait for each
    // other here without a time limit. A DELETE gives up after 51 failed tries, i running from 0
    // to 50, and goes on without the lock, so a long request cannot hold it back. blLocked records
    // whether there is a lock to release.
    const bool blDelete = strcmp(a_szMethod, "DELETE") == 0;
    bool blLocked = false;
    for (int i = 0;; i++)
    {
        if (OsSyncSpinLockNoWait(&p->lockRequest) == OS_STS_SUCCESS)
        {
            blLocked = true;
            break;
        }
        if (blDelete && i >= 50)
        {
            OSLOG(OS_LOG_ERROR, "OsSyncSpinLockNoWait timeout on delete (keep going)...");
            break;
        }
        sched_yield();
    }
    uint32_t u32Length = 0;
    uint8_t u8Kind = 0;
    uint8_t *pu8 = OsUsbHttpMakePacket(a_szMethod, szUrl, a_pvBody, a_u32BodySize, &u32Length, &u8Kind);
    if (!pu8)
    {
        OSMEMFREEIF(pszBodyLog);
        if (blLocked)
            OsSyncSpinUnlock(&p->lockRequest);
        return OS_STS_SUCCESS;
    }
    OSLOG(OS_LOG_INFO, "event>>> req usb header=(%u,%u)", u32Length, u8Kind);
    // The 9 taken off are the 8 header bytes and the terminating zero: a packet of 49 bytes holds
    // 40 characters of text.
    char *pszTextLog = MaskedCopy(pu8 + 8, u32Length - 9);
    Trace(p, "\n>>> REQUEST BEGIN", pszTextLog, ">>> REQUEST END");
    if (pszBodyLog)
        OSLOG(OS_LOG_INFO, "event>>> req <%s> <%s> <%d> <%s>", a_szMethod, szUrl, a_i32TimeoutMs, pszBodyLog);
    else
        OSLOG(OS_LOG_INFO, "event>>> req <%s> <%s> <%d>", a_szMethod, szUrl, a_i32TimeoutMs);
    OSLOG(OS_LOG_INFO, "event>>> usb <%s>", pszTextLog ? pszTextLog : "");
    OSMEMFREEIF(pszTextLog);
    OSMEMFREEIF(pszBodyLog);
    DumpUsb(true, p->osusbfind.szSerialNumber, pu8, u32Length);
    bool blSent = false;
    // OsUsbHttpWriteBegin takes the time spent waiting for the turn off this copy. The full limit
    // in a_i32TimeoutMs is kept for the reading.
    int32_t i32Write = a_i32TimeoutMs;
    EOSSTS eossts = OsUsbHttpWriteBegin(p, u8Kind, &i32Write);
    // Having the turn and having written are kept apart: after a failed write the turn must still
    // be given back, but after a failed OsUsbHttpWriteBegin there is none to give.
    const bool blTurn = eossts == OS_STS_SUCCESS;
    if (blTurn)
        eossts = p->poswire->Write(pu8, u32Length, i32Write);
    if (eossts != OS_STS_SUCCESS)
        OSLOG(OS_LOG_ERROR, "event>>> rsp <writefile failed>...%u", (unsigned)eossts);
    else
    {
        blSent = true;
        const uint32_t u32Max = OsUsbHttpMaxPacket(p->eosusbversion);
        // A USB transfer ends with a packet shorter than the maximum. A length that is an exact
        // multiple has none, so an empty packet closes it: with 512-byte packets, 1024 bytes need
        // one, while 1000 bytes end in a short packet of 488. It is sent within the same turn, so
        // no other packet can come between.
        if (u32Length % u32Max == 0)
        {
            OSLOG(OS_LOG_INFO, "event>>> sending a termination packet...%u", u32Length);
            const EOSSTS eosstsTerm = p->poswire->Write(pu8, 0, a_i32TimeoutMs);
            if (eosstsTerm != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "event>>> sending a termination packet failed...speedenum=%d datalen=%u termresult=%d %u %u %u", p->eosusbversion,
                      u32Length, (int)eosstsTerm, 0u, 0u, 0u);
                // The data went out but its end did not, so no reply is waited for.
                blSent = false;
            }
        }
    }
    if (blTurn)
        OsUsbHttpWriteEnd(p);
    // With neither output asked for, the call returns after sending, and the reply is not read
    // here.
    if (blSent && (a_ppszReply || a_pu32ReplySize))
    {
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        eossts = ReadUsb(nullptr, &pszReply, &u32Reply, a_i32TimeoutMs, true, a_blNoRetry, u8Kind, a_blRawReply, a_pi32Status);
        if (eossts == OS_STS_SUCCESS)
        {
            Trace(p, "\n>>> RESPONSE BEGIN", pszReply, ">>> RESPONSE END");
            OSLOG(OS_LOG_INFO, "event>>> rsp <%d> <%s>", 0, pszReply ? pszReply : "");
        }
        else
            OSLOG(OS_LOG_INFO, "event>>> rsp <%d> <%s>", (int)eossts, pszReply ? pszReply : "error");
        if (a_ppszReply)
            *a_ppszReply = pszReply;
        else
            OSMEMFREEIF(pszReply);
        if (a_pu32ReplySize)
            *a_pu32ReplySize = u32Reply;
    }
    OSMEMFREEIF(pu8);
    if (blLocked)
        OsSyncSpinUnlock(&p->lockRequest);
    return OS_STS_SUCCESS;
}

// Takes the turn to write on the pipe, so that packets of different threads do not mix. The turn
// is the flag bWriting, not the mutex, which is therefore free during the write itself. Each
// success needs one OsUsbHttpWriteEnd; after a time-out or cancel there must be none. The limit is
// lowered by the wait: with 5000 ms and 1200 spent, 3800 are left, and never less than 0. A
// negative limit waits for good.
EOSSTS OsUsbHttpWriteBegin(OsUsbHttpState *a_pstate, uint8_t a_u8Kind, int32_t *a_pi32TimeoutMs)
{
    std::unique_lock<std::mutex> lock(a_pstate->mutexWrite);
    if (a_pstate->bWriting)
    {
        OSLOG(OS_LOG_INFO, "event>>> req waits for a packet being written...%u", (unsigned)a_u8Kind);
        if (*a_pi32TimeoutMs < 0)
            a_pstate->cvWrite.wait(lock, [a_pstate] { return !a_pstate->bWriting; });
        else
        {
            const auto tpStart = std::chrono::steady_clock::now();
            if (!a_pstate->cvWrite.wait_until(lock, tpStart + std::chrono::milliseconds(*a_pi32TimeoutMs), [a_pstate] { return !a_pstate->bWriting; }))
            {
                OSLOG(OS_LOG_ERROR, "event>>> rsp <timeout> waiting for a packet being written...%u", (unsigned)a_u8Kind);
                return OS_STS_TIMEOUT;
            }
            const int64_t i64Spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tpStart).count();
            *a_pi32TimeoutMs = (int32_t)std::max<int64_t>(*a_pi32TimeoutMs - i64Spent, 0);
        }
    }
    // Looked at with the turn: the stop sets the flag before its own
    // unregistration takes its turn, so a packet written later sees it.
    if (a_pstate->bStopping.load() && a_u8Kind != 0x38)
    {
        // Kind 0x38 is the DELETE of OsUsbHttpMakePacket and does not get here, so the
        // unregistration can still be sent after the stop flag is set.
        OSLOG(OS_LOG_INFO, "event>>> req not written, the channel stops...%u", (unsigned)a_u8Kind);
        return OS_STS_CANCEL;
    }
    a_pstate->bWriting = true;
    return OS_STS_SUCCESS;
}

// Gives the turn back. The flag changes under the mutex, so a waiter between its test and its
// sleep cannot miss it. Waking one thread is enough, as just one can take the turn.
void OsUsbHttpWriteEnd(OsUsbHttpState *a_pstate)
{
    {
        std::lock_guard<std::mutex> lock(a_pstate->mutexWrite);
        a_pstate->bWriting = false;
    }
    a_pstate->cvWrite.notify_one();
}

// ---------------------------------------------------------------------------
// The USB reply reader

namespace
{
// Status and the body's offset of a reply text (after its 8-byte header). A
// line is looked at when something other than a line end follows its line
// feed; the header ends at a line feed followed (past carriage returns) by
// another, or at the end of the text.
void ParseReplyHeader(const char *a_szText, uint32_t a_u32Length, int32_t *a_pi32Status, uint32_t *a_pu32BodyOffset)
{
    // u32Line is where the current line starts. In "Status: 200\r\nX: y\r\n\r\n{}" the line feed
    // at 12 is followed by X, so the first line is read and gives 200. The one at 18 is followed
    // by \r and a line feed at 20, so the body starts at 21. Without an empty line the offset
    // stays at the text's length, which means no body.
    uint32_t u32Line = 0, u32Index = 0;
    *a_pu32BodyOffset = a_u32Length;
    for (uint32_t u32 = 0; u32 < a_u32Length; u32++)
    {
        if (a_szText[u32] != '\n')
            continue;
        uint32_t u32Next = u32 + 1;
        while (u32Next < a_u32Length && a_szText[u32Next] == '\r')
            u32Next++;
        if (u32Next < a_u32Length && a_szText[u32Next] == '\n')
        {
            *a_pu32BodyOffset = u32Next + 1;
            return;
        }
        if (u32 + 1 < a_u32Length && a_szText[u32 + 1] != '\r' && a_szText[u32 + 1] != '\n')
        {
            char szLine[512];
            uint32_t u32Copy = 0;
            // The copy leaves out carriage returns and stops at 511 characters. A longer line is
            // cut for the log and the status search, not refused.
            for (uint32_t u = u32Line; u < u32 && u32Copy < sizeof(szLine) - 1; u++)
                if (a_szText[u] != '\r')
                    szLine[u32Copy++] = a_szText[u];
            szLine[u32Copy] = 0;
            OSLOG(OS_LOG_INFO, "event>>> header[%d]: %s", (int)u32Index++, szLine);
            if (strncmp(szLine, "Status: ", 8) == 0 || strstr(szLine, "Status: "))
                *a_pi32Status = (int32_t)strtol(szLine + 8, nullptr, 10);
        }
        u32Line = u32 + 1;
    }
}
} // namespace

// Reads packets in one of two modes. In request mode it waits for one reply of kind a_u8Kind and
// hands it to the caller. Otherwise it is the monitor's loop: MonitorUsbCycle sends the poll, the
// answer goes into a queue, and this repeats until a stop, a cancel or an error. A request starts
// with reading, as WriteRead has already sent its packet.
EOSSTS COsUsbHttp::ReadUsb(COsThread *a_posthread, char **a_ppszReply, uint32_t *a_pu32ReplySize, int32_t a_i32TimeoutMs, bool a_blRequestMode,
                           bool a_blNoRetry, uint8_t a_u8Kind, bool a_blRawReply, int32_t *a_pi32Status)
{
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    ClearOut(a_ppszReply, a_pu32ReplySize, a_pi32Status);
    uint32_t u32Size = 65536;
    char *pszBuffer = (char *)OSMEMALLOC(u32Size, "COsUsbHttp::ReadUsb");
    if (!pszBuffer)
    {
        OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eosstsResult = OS_STS_FAILURE;
    bool blNewCycle = !a_blRequestMode;
    // A request's limit holds for the request as a whole: packets of another
    // kind and a packet that never ends take from it, not start it again.
    const bool blDeadline = a_blRequestMode && a_i32TimeoutMs >= 0;
    const auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int32_t>(a_i32TimeoutMs, 0));
    // Gives what is left of a request's limit: of 5000 ms with 1800 gone, 3200. A limit that has
    // run out gives 0, not a negative number, which the wire would take as waiting for ever.
    // Without a deadline the caller's own value is used.
    auto timeLeft = [&](int32_t a_i32Otherwise) -> int32_t {
        if (!blDeadline)
            return a_i32Otherwise;
        const int64_t i64Left = std::chrono::duration_cast<std::chrono::milliseconds>(tpDeadline - std::chrono::steady_clock::now()).count();
        return (int32_t)std::clamp<int64_t>(i64Left, 0, INT32_MAX);
    };
    for (;;)
    {
        if (blNewCycle)
        {
            // Cleared before the call, so the next turn of the loop reads. The branches below set
            // it again when a new poll is due.
            blNewCycle = false;
            // The long-poll cycle sends its poll (and registers when due) and comes back to read.
            const EOSSTS eossts = MonitorUsbCycle(a_posthread, &eosstsResult);
            if (eossts != OS_STS_SUCCESS)
                break;
            continue;
        }
        if (StopRequested(p, a_posthread) || !p->poswire)
            break;
        memset(pszBuffer, 0, 8);
        uint32_t u32Count = 0;
        // Just the length is read first, since the size of the rest is not known before.
        EOSSTS eossts = p->poswire->Read(pszBuffer, 4, &u32Count, timeLeft(a_i32TimeoutMs));
        // Tested again because the stop may have come during the wait. It then counts more than
        // whatever the read brought.
        if (StopRequested(p, a_posthread))
            break;
        // The plain numbers here are wire statuses: 5 is a time-out, 8 a cancel and 4 a wake. For
        // the monitor a time-out is no error, just the reason to poll again.
        if (eossts == 5)
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <timeout>");
            if (a_blRequestMode)
            {
                eosstsResult = OS_STS_TIMEOUT;
                break;
            }
            blNewCycle = true;
            continue;
        }
        if (eossts == 8)
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <canceled>");
            eosstsResult = OS_STS_CANCEL;
            break;
        }
        if (eossts == 4)
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <canceled-update>");
            // A wake makes the monitor start a new cycle at once. A request ignores it and goes on
            // reading within the time it has left.
            blNewCycle = !a_blRequestMode;
            continue;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <offline>");
            eosstsResult = OS_STS_OFFLINE;
            break;
        }
        if (u32Count != 4)
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <error>");
            OSLOG(OS_LOG_ERROR, "GetOverlappedResult failed to get 4-bytes...%u", u32Count);
            eosstsResult = OS_STS_CANCEL;
            break;
        }
        // The casts matter where char is signed: a byte of 0xFC would otherwise be widened to a
        // negative number and spoil the higher bytes of the length.
        const uint32_t u32Length = (uint8_t)pszBuffer[0] | ((uint8_t)pszBuffer[1] << 8) | ((uint8_t)pszBuffer[2] << 16) | ((uint32_t)(uint8_t)pszBuffer[3] << 24);
        // The device chooses the length: one below the header or beyond what a
        // reply can be is refused rather than sized into a buffer.
        if (u32Length < 8 || u32Length > OS_USBHTTP_MAXREPLY)
        {
            OSLOG(OS_LOG_ERROR, "event>>> rsp <error> packet length refused...%u", u32Length);
            eosstsResult = OS_STS_CANCEL;
            break;
        }
        // The 1 is for the zero put behind the packet once it is complete. A length of 70000 leads
        // to a new buffer of 133336 bytes, which then serves later packets too.
        if (u32Length + 1 > u32Size)
        {
            const uint32_t u32New = u32Length + 63336;
            char *pszNew = (char *)OSMEMALLOC(u32New, "COsUsbHttp::ReadUsb");
            if (!pszNew)
            {
                OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
                eosstsResult = OS_STS_FAILURE;
                break;
            }
            // Nothing but the four length bytes has been read so far, so they are all that moves
            // to the new buffer.
            memcpy(pszNew, pszBuffer, 4);
            OSMEMFREEIF(pszBuffer);
            pszBuffer = pszNew;
            u32Size = u32New;
        }
        // The length counts its own four bytes, so they are already part of what has been
        // received.
        uint32_t u32Got = 4;
        while (u32Got < u32Length && eossts == OS_STS_SUCCESS)
        {
            // With the first bytes here, the monitor waits for the rest without a limit, while a
            // request stays within its deadline.
            eossts = p->poswire->Read(pszBuffer + u32Got, u32Length - u32Got, &u32Count, timeLeft(-1));
            if (eossts == OS_STS_SUCCESS && u32Count == 0)
                eossts = OS_STS_CANCEL; // a short transfer ends the packet early
            if (eossts == OS_STS_SUCCESS)
            {
                u32Got += u32Count;
                OSLOG(OS_LOG_INFO, "event>>> rsp <success> %u", u32Got);
            }
            else if (eossts == 4)
                eossts = OS_STS_SUCCESS; // a wake waits for the rest of the packet
        }
        if (eossts == OS_STS_TIMEOUT)
        {
            // The rest of a packet that did not come is a time-out as any other.
            OSLOG(OS_LOG_INFO, "event>>> rsp <timeout>");
            if (a_blRequestMode)
            {
                eosstsResult = OS_STS_TIMEOUT;
                break;
            }
            blNewCycle = true;
            continue;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_INFO, eossts == 7 ? "event>>> rsp <offline>" : "event>>> rsp <canceled>");
            // Offline is kept apart for the caller. Any other failure in the middle of a packet is
            // reported as a cancel.
            eosstsResult = eossts == OS_STS_OFFLINE ? OS_STS_OFFLINE : OS_STS_CANCEL;
            break;
        }
        pszBuffer[u32Length] = 0;
        const uint8_t u8Kind = (uint8_t)pszBuffer[4];
        OSLOG(OS_LOG_INFO, "event>>> rsp usb header=(%u,%u)", u32Length, (unsigned)u8Kind);
        // A request passes over packets that are not its own, such as an event of kind 'E', and
        // the time they took stays spent. A kind of 0 accepts all packets.
        if (a_u8Kind && u8Kind != a_u8Kind)
            continue;
        DumpUsb(false, p->osusbfind.szSerialNumber, pszBuffer, u32Length);
        int32_t i32Status = 0;
        uint32_t u32Body = 0;
        // The offsets that come back count from byte 8, where the text starts, which is why 8 is
        // added wherever the body is addressed.
        ParseReplyHeader(pszBuffer + 8, u32Length - 8, &i32Status, &u32Body);
        if (a_pi32Status)
            *a_pi32Status = i32Status;
        // The text may carry its terminating zero in the length.
        uint32_t u32BodyLength = u32Length - 8 - u32Body;
        // Zeros at the end are taken off so that the size handed out is that of the text, and a
        // body of nothing but zeros counts as empty.
        while (u32BodyLength && pszBuffer[8 + u32Body + u32BodyLength - 1] == 0)
            u32BodyLength--;
        const char *szBody = pszBuffer + 8 + u32Body;
        OSLOG(OS_LOG_INFO, "event>>> rsp usb header length=(%u) body length=(%u)", u32Body, u32BodyLength);
        if (!a_blRawReply)
        {
            if (!u32BodyLength)
            {
                OSLOG(OS_LOG_ERROR, "event>>> rsp no data...");
                eosstsResult = OS_STS_FAILURE;
                break;
            }
            if (i32Status != 200)
            {
                OSLOG(OS_LOG_INFO, "event>>> rsp <error> <%d> <%s>", i32Status, szBody);
                // Too many requests (429) and forbidden (403) get results of their own. For other
                // statuses the result stays what it was before.
                if (i32Status == 429)
                    eosstsResult = OS_STS_RETRY;
                else if (i32Status == 403)
                    eosstsResult = OS_STS_NOTOWNER;
                if (a_blNoRetry)
                    break;
                // A 408 says that the device's own wait ran out, so the registration is still
                // good. Any other error status makes the monitor register again. A request reads
                // on for another packet of its kind until its time is up.
                if (i32Status != 408)
                    p->bReregister = true;
                blNewCycle = !a_blRequestMode;
                continue;
            }
        }
        const char *szSeqText = a_blRawReply ? pszBuffer + 8 : szBody;
        if (strstr(szSeqText, "EventSeqNum"))
            OsUsbHttpTakeEventSeqNum(p, szSeqText, "event>>> rsp ");
        const char *szDeliver = a_blRawReply ? pszBuffer + 8 : szBody;
        // u32Body is also the length of the head. With a head of 21 bytes and a body of 2, a raw
        // reply has 23 bytes and an ordinary one 2.
        const uint32_t u32Deliver = a_blRawReply ? u32Body + u32BodyLength : u32BodyLength;
        char *pszCopy = (char *)OSMEMALLOC((uint64_t)u32Deliver + 1, "COsUsbHttp::ReadUsb");
        if (!pszCopy)
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: OsMemAlloc failed...");
            eosstsResult = OS_STS_FAILURE;
            break;
        }
        // The text is copied out because pszBuffer is used again for the next packet and freed at
        // the end.
        memcpy(pszCopy, szDeliver, u32Deliver);
        pszCopy[u32Deliver] = 0;
        if (a_blRequestMode)
        {
            // In request mode the copy goes to the caller, who frees it, and the loop ends with
            // this one reply.
            if (a_ppszReply)
                *a_ppszReply = pszCopy;
            else
                OSMEMFREEIF(pszCopy);
            if (a_pu32ReplySize)
                *a_pu32ReplySize = u32Deliver;
            eosstsResult = OS_STS_SUCCESS;
            break;
        }
        OsUsbHttpReply reply = {i32Status, pszCopy};
        // Kind 'E' marks an event that the device sent by itself. It is queued as unsolicited and
        // the event thread is signalled. Once Add succeeds the text goes with the queue entry, so
        // it is freed here just when Add fails.
        if (u8Kind == 'E')
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <%d> <%u> <%s>", i32Status, u32Deliver, pszCopy);
            if (!p->plnkUnsolicited || !p->plnkUnsolicited->Add(&reply))
            {
                OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: Add unsolicited...<%s>", pszCopy);
                OSMEMFREEIF(pszCopy);
            }
            else if (p->posthreadEvent)
                p->posthreadEvent->Signal(1);
        }
        else if (u8Kind >= '0' && u8Kind <= '9')
        {
            // Digits are the kinds of answers to requests, among them the '8' and '9' that
            // OsUsbHttpMakePacket sends. They are queued without a signal.
            if (!p->plnkSolicited || !p->plnkSolicited->Add(&reply))
            {
                OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::ReadUsb: Add solicited...<%s>", pszCopy);
                OSMEMFREEIF(pszCopy);
            }
        }
        else
        {
            OSLOG(OS_LOG_INFO, "event>>> rsp <%d> <unrecognized reply - 0x%x> <%s>", (int)u32Length, u8Kind, pszCopy);
            OSMEMFREEIF(pszCopy);
            // A kind that is not known drops the text and has the monitor register again.
            p->bReregister = true;
        }
        blNewCycle = true;
    }
    // The breaks out of the loop all come through here, so the monitor's registration is ended on
    // a stop as well as on an error. A request must leave it alone, as the monitor may still be
    // using it.
    if (!a_blRequestMode)
        DeleteApiScannerEvent(false, false, true);
    OSMEMFREEIF(pszBuffer);
    return eosstsResult;
}

// Reads and throws away what is waiting on the pipe, so that old replies are not taken for the
// answer to the next request. The limit applies to each read, so a time-out is the usual sign that
// the pipe is empty.
void COsUsbHttp::DrainUsb(int32_t a_i32TimeoutMs)
{
    if (!m_pstate || !m_pstate->poswire || !m_pstate->bUsbOpen)
        return;
    char ach[8192];
    for (;;)
    {
        uint32_t u32Count = 0;
        const EOSSTS eossts = m_pstate->poswire->Read(ach, sizeof(ach), &u32Count, a_i32TimeoutMs);
        if (eossts == 5)
        {
            OSLOG(OS_LOG_ERROR, "event>>> draining <timeout>");
            return;
        }
        // A count of 0 ends the drain as an error does.
        if (eossts != OS_STS_SUCCESS || u32Count == 0)
            return;
    }
}

// Writes one packet to a file of its own in the usb folder under the log folder. It does nothing
// unless setting 193 is a number other than 0.
void COsUsbHttp::DumpUsb(bool a_blSend, const char *a_szSerial, const void *a_pvData, uint32_t a_u32Length)
{
    if (OsUsbHttpCfgLong(193, 0) == 0)
        return;
    char szFolder[OS_PATH_SIZE];
    SStrCpy(szFolder, sizeof(szFolder), OsUsbHttpCfgText(OS_CFGTAG_LOGDIRECTORY));
    OsFilePathAppend(szFolder, sizeof(szFolder), "usb");
    OsFileCreateDirectory(szFolder);
    OsTimeRecord ostimerecord = {};
    uint32_t u32Micro = 0;
    OsTimeGetLocal(&ostimerecord, 0, &u32Micro);
    // The serial number comes from the device: it may not leave the folder.
    char szSerial[64];
    SStrCpy(szSerial, sizeof(szSerial), a_szSerial ? a_szSerial : "");
    // Separators, dots and control characters become underscores, so the number stays one plain
    // part of the file name: "AB/..1" gives "AB___1".
    for (char *p = szSerial; *p; p++)
        if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20 || *p == '.')
            *p = '_';
    char szBase[OS_PATH_SIZE];
    // The time goes down to microseconds, so files sort in the order of the traffic: 123 ms and a
    // u32Micro of 45 give 123045.
    SStrPrintf(szBase, sizeof(szBase), "%s/%04d%02d%02d%02d%02d%02d%06d_%s_%s", szFolder, ostimerecord.wYear, ostimerecord.wMonth, ostimerecord.wDay,
               ostimerecord.wHour, ostimerecord.wMinute, ostimerecord.wSecond, (int)(ostimerecord.wMilliseconds * 1000 + u32Micro), szSerial,
               a_blSend ? "send" : "recv");
    char *pszMasked = nullptr;
    const void *pv = a_pvData;
    uint32_t u32 = a_u32Length;
    char szBad[64];
    // A call without data still leaves a file, holding a line with the values it was given.
    if (!a_pvData || !a_u32Length)
    {
        SStrPrintf(szBad, sizeof(szBad), "bad value: %p %u", a_pvData, a_u32Length);
        pv = szBad;
        u32 = (uint32_t)strlen(szBad);
    }
    else if (a_u32Length > 8)
    {
        // The header as it is, the text with its secrets masked.
        pszMasked = (char *)OSMEMALLOC((uint64_t)a_u32Length + 1, "COsUsbHttp::DumpUsb");
        // Without a masked copy no file is written, as the unmasked text must not reach the disk.
        if (!pszMasked)
            return;
        memcpy(pszMasked, a_pvData, a_u32Length);
        OsUsbHttpMaskSecrets(pszMasked + 8);
        pv = pszMasked;
        // Masking may have shortened the text, so its length is measured again. A packet of 49
        // bytes with 40 characters is written whole if that length is unchanged. If a PIN of 6
        // became "****", there are 38 characters, and 8 + 38 = 46 bytes are written.
        u32 = 8 + (uint32_t)strnlen(pszMasked + 8, a_u32Length - 8);
        if (u32 < a_u32Length && strlen(pszMasked + 8) == strnlen((const char *)a_pvData + 8, a_u32Length - 8))
            u32 = a_u32Length;
    }
    // Trace files hold what went over the pipe: the owner's only, never one that exists already.
    for (const char *szSuffix : {"", "a", "b", "c"})
    {
        char szPath[OS_PATH_SIZE];
        SStrPrintf(szPath, sizeof(szPath), "%s%s.txt", szBase, szSuffix);
        const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            // A name already taken leads to the next suffix. Any other error, such as a missing
            // folder, would meet the other names too, so the trace is given up.
            if (errno == EEXIST)
                continue;
            break;
        }
        const ssize_t n = write(fd, pv, u32);
        if (n != (ssize_t)u32)
            OSLOG(OS_LOG_ERROR, "event>>> DumpUsb write failed...<%s>", szPath);
        close(fd);
        break;
    }
    OSMEMFREEIF(pszMasked);
}

// Sends one request described by a JSON file and logs the reply. The environment variable names
// the file, whose keys are method, uri, timeout and body. With no variable or no such file it
// returns a failure without sending anything.
EOSSTS COsUsbHttp::UsbHttpTest()
{
    const char *szFile = getenv("VPL_USBHTTPTEST");
    if (!szFile || !szFile[0] || !OsFileExists(szFile))
        return OS_STS_FAILURE;
    char *pszText = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(szFile, &pszText, true, 0, &u64Size, -1) != OS_STS_SUCCESS)
        return OS_STS_FAILURE;
    COsJson *posjson = OsMemNew(COsJson);
    EOSSTS eossts = OS_STS_FAILURE;
    if (posjson && posjson->Load(pszText))
    {
        char szMethod[17] = {0}, szUri[1025] = {0}, szTimeout[32] = {0};
        posjson->Get("method", szMethod, sizeof(szMethod));
        posjson->Get("uri", szUri, sizeof(szUri));
        posjson->Get("timeout", szTimeout, sizeof(szTimeout));
        uint32_t u32Body = 0;
        // The first call has no buffer and just asks for the size of the body, and the second
        // fills a buffer of that size plus the zero. Without a body the request is sent with a
        // null pointer and length 0.
        posjson->Get("body", nullptr, 0, nullptr, false, &u32Body);
        char *pszBody = u32Body ? (char *)OSMEMALLOC((uint64_t)u32Body + 1, "UsbHttpTest") : nullptr;
        if (pszBody)
            posjson->Get("body", pszBody, u32Body + 1);
        int32_t i32Timeout = (int32_t)strtol(szTimeout, nullptr, 10);
        // A time-out that is missing, 0 or no number becomes 5000 ms.
        if (i32Timeout == 0)
            i32Timeout = 5000;
        OSLOG(OS_LOG_INFO, "httptest>>> req <%s> <%s> <%s>", szMethod, szUri, pszBody ? pszBody : "");
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        // This is the ordinary path, so the request goes over the socket or USB, whichever is set
        // up, and waits its turn as any other does.
        eossts = WriteRead(szMethod, szUri, pszBody, pszBody ? (uint32_t)strlen(pszBody) : 0, &pszReply, &u32Reply, i32Timeout, false, &i32Status, false);
        OSLOG(OS_LOG_INFO, "httptest>>> rsp <%d> <%d> <%s>", (int)eossts, i32Status, pszReply ? pszReply : "");
        OSMEMFREEIF(pszReply);
        OSMEMFREEIF(pszBody);
    }
    if (posjson)
        OsMemDelete(posjson);
    OSMEMFREEIF(pszText);
    return eossts;
}
