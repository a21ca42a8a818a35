// HTTP requests of the socket object: our own HTTP/1.1 client, one request per
// connection, over the socket's TCP and TLS transport.
//
// A request is a loop of steps that log as the original's events did: connect,
// send, headers, body. Its waits are the socket's, so HttpCancel ends them from
// another thread at once. "https://" chooses TLS (any port), and the server is
// verified as every TLS connection is; the body arrives by length, chunked or
// up to the close into one buffer of 2 MiB that nothing is written past.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocketimpl.h"
#include "os_costime.h"

namespace
{

// States of the response parser. OS_HTTP_HEAD collects the status line and headers, and the
// framing found there picks the next state: by length, chunked, up to the close, or done at once.
// A chunked body goes round from CHUNKSIZE to CHUNKDATA to CHUNKEND and back until a chunk of size
// zero leads through TRAILER to DONE. The state is kept in the parser, so input may be cut at any
// byte between two feeds.
enum : int32_t
{
    OS_HTTP_HEAD = 0,
    OS_HTTP_LENGTH = 1,
    OS_HTTP_CHUNKSIZE = 2,
    OS_HTTP_CHUNKDATA = 3,
    OS_HTTP_CHUNKEND = 4,
    OS_HTTP_TRAILER = 5,
    OS_HTTP_TOCLOSE = 6,
    OS_HTTP_DONE = 7
};

// Milliseconds of the monotonic clock, so that setting the system time does not move a deadline. 5
// s and 250,000,000 ns give 5250. The value has meaning as a difference to another one of this
// function.
int64_t OsHttpNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Adds body bytes to the buffer, or counts them when there is no buffer. Either the whole piece
// fits or nothing is copied and the count stays as it was.
EOSHTTPPARSE OsHttpBody(OsHttpParser *a_p, const uint8_t *a_pu8, uint64_t a_u64)
{
    if (a_p->pu8Body)
    {
        // The first test keeps the subtraction in the second from wrapping below zero, and
        // comparing with the room left avoids a sum that could overflow. With capacity 100 and
        // count 90, 10 bytes are taken and 11 are refused.
        if ((a_p->u64Count > a_p->u64Capacity) || (a_u64 > a_p->u64Capacity - a_p->u64Count))
        {
            return EOSHTTPPARSE_BODYTOOLARGE;
        }
        memcpy(a_p->pu8Body + a_p->u64Count, a_pu8, a_u64);
    }
    a_p->u64Count += a_u64;
    return EOSHTTPPARSE_MORE;
}

// The head is complete in achHead[0, u64Head): split it into lines and read
// the status and the framing of the body.
EOSHTTPPARSE OsHttpHead(OsHttpParser *a_p)
{
    // The lines are split in place: apszHeader points into achHead, so the list holds good until
    // the next head overwrites that area. The framing fields are reset here because an interim
    // answer may have set them before the real one.
    char *szLine = a_p->achHead;
    char *szEnd = a_p->achHead + a_p->u64Head;
    a_p->u32Lines = 0;
    a_p->blChunked = false;
    a_p->blLength = false;
    a_p->u64Length = 0;
    bool blFirst = true;
    while (szLine < szEnd)
    {
        // The head has no terminating zero, so the search for the line end is bounded by u64Head.
        char *szNext = (char *)memchr(szLine, '\n', (size_t)(szEnd - szLine));
        if (!szNext)
        {
            break;
        }
        *szNext = 0;
        // The '\r' is cut as well when there is one, so lines ending in "\r\n" and in a bare "\n"
        // read alike.
        if ((szNext > szLine) && (szNext[-1] == '\r'))
        {
            szNext[-1] = 0;
        }
        if (!*szLine)
        {
            break;
        }
        // Lines beyond OS_HTTP_HEADERLINES are left out of the list but still go through the tests
        // below, so a late Content-Length or Transfer-Encoding still counts. Entry 0 is the status
        // line.
        if (a_p->u32Lines < OS_HTTP_HEADERLINES)
        {
            a_p->apszHeader[a_p->u32Lines++] = szLine;
        }
        if (blFirst)
        {
            // "HTTP/1.1 200 OK" and "HTTP/1.0 200 OK" alike.
            if ((strncmp(szLine, "HTTP/1.", 7) != 0) || !szLine[7] || (szLine[8] != ' ') || (szLine[9] < '1') || (szLine[9] > '9') || (szLine[10] < '0') ||
                (szLine[10] > '9') || (szLine[11] < '0') || (szLine[11] > '9') || ((szLine[12] != 0) && (szLine[12] != ' ')))
            {
                return EOSHTTPPARSE_BAD;
            }
            // The digits were checked above, 1 to 9 for the first and 0 to 9 for the others, so
            // the status lies between 100 and 999.
            a_p->i32Status = (szLine[9] - '0') * 100 + (szLine[10] - '0') * 10 + (szLine[11] - '0');
            blFirst = false;
        }
        else if (strncasecmp(szLine, "Content-Length:", 15) == 0)
        {
            const char *sz = szLine + 15;
            while ((*sz == ' ') || (*sz == '\t'))
            {
                sz++;
            }
            uint64_t u64 = 0;
            const char *szDigits = sz;
            for (; (*sz >= '0') && (*sz <= '9'); sz++)
            {
                // The test comes before the multiplication: the largest value let through is
                // 1844674407370955160, and ten times that plus 9 is 18446744073709551609, which
                // still fits in 64 bits.
                if (u64 > (UINT64_MAX - 9) / 10)
                {
                    return EOSHTTPPARSE_BAD;
                }
                u64 = u64 * 10 + (uint64_t)(*sz - '0');
            }
            while ((*sz == ' ') || (*sz == '\t'))
            {
                sz++;
            }
            // Refused are a header without digits, one with anything but blanks after the number
            // (such as "5, 5"), and a second Content-Length that differs from the first. A
            // repeated equal value is accepted. A doubtful length must not be used, since it
            // decides where the body ends.
            if ((sz == szDigits) || *sz || (a_p->blLength && (a_p->u64Length != u64)))
            {
                return EOSHTTPPARSE_BAD;
            }
            a_p->blLength = true;
            a_p->u64Length = u64;
        }
        else if ((strncasecmp(szLine, "Transfer-Encoding:", 18) == 0) && strcasestr(szLine + 18, "chunked"))
        {
            // The word may stand anywhere in the value, as in "gzip, chunked". The flag is only
            // noted here; OsHttpParserFeed gives it precedence over a length.
            a_p->blChunked = true;
        }
        szLine = szNext + 1;
    }
    // The null entry ends the list, so apszHeader needs room for one entry more than
    // OS_HTTP_HEADERLINES.
    a_p->apszHeader[a_p->u32Lines] = nullptr;
    // No line was read before the empty one, as with a head of two bare "\n": there is no status
    // to go by.
    if (blFirst)
    {
        return EOSHTTPPARSE_BAD;
    }
    return EOSHTTPPARSE_MORE;
}

} // namespace

// Prepares the parser for one response and must come before the first OsHttpParserFeed. The body
// buffer stays the caller's. With a null buffer the body is parsed and counted without being
// stored, and no capacity applies. a_blNoBody is for answers that carry no body whatever their
// headers say, as those to HEAD.
void OsHttpParserStart(OsHttpParser *a_poshttpparser, uint8_t *a_pu8Body, uint64_t a_u64Capacity, bool a_blNoBody)
{
    OsHttpParser *p = a_poshttpparser;
    p->i32State = OS_HTTP_HEAD;
    p->i32Status = 0;
    p->blNoBody = a_blNoBody;
    p->blChunked = false;
    p->blLength = false;
    p->u64Length = 0;
    p->u64ChunkLeft = 0;
    p->u64Head = 0;
    p->u32Lines = 0;
    p->u32Line = 0;
    p->apszHeader[0] = nullptr;
    p->pu8Body = a_pu8Body;
    p->u64Capacity = a_pu8Body ? a_u64Capacity : 0;
    p->u64Count = 0;
}

// Consumes the next piece of the response, which may be of any size. EOSHTTPPARSE_MORE asks for
// further input, EOSHTTPPARSE_DONE means the response is complete, and the other results are
// errors after which the parser needs a new start.
EOSHTTPPARSE OsHttpParserFeed(OsHttpParser *a_poshttpparser, const uint8_t *a_pu8Data, uint64_t a_u64Size)
{
    OsHttpParser *p = a_poshttpparser;
    uint64_t u64At = 0;
    // Each pass consumes at least one byte or returns. This rests on the length and chunk data
    // states not being entered with nothing left to read; a zero length goes to DONE and a zero
    // chunk to the trailer.
    while (u64At < a_u64Size)
    {
        switch (p->i32State)
        {
        case OS_HTTP_HEAD:
        {
            // The head is taken byte by byte, so that the first byte after the empty line is left
            // for the body state even when both arrive in one piece.
            const uint8_t u8 = a_pu8Data[u64At++];
            if (p->u64Head >= sizeof(p->achHead))
            {
                return EOSHTTPPARSE_HEADTOOLARGE;
            }
            p->achHead[p->u64Head++] = (char)u8;
            const uint64_t u = p->u64Head;
            // The head ends at a line feed that follows another one, with or without '\r' between.
            // For "OK\r\n\r\n" the test holds at the last byte: the one before it is '\r' and the
            // one before that is '\n'.
            const bool blEnd = (u8 == '\n') && (((u >= 2) && (p->achHead[u - 2] == '\n')) || ((u >= 3) && (p->achHead[u - 2] == '\r') && (p->achHead[u - 3] == '\n')));
            if (!blEnd)
            {
                break;
            }
            const EOSHTTPPARSE eoshttpparse = OsHttpHead(p);
            if (eoshttpparse != EOSHTTPPARSE_MORE)
            {
                return eoshttpparse;
            }
            if ((p->i32Status >= 100) && (p->i32Status < 200))
            {
                // An interim answer: the real one follows.
                p->u64Head = 0;
                break;
            }
            // The order of these tests is the rule for the framing: answers without a body first,
            // then chunked, then Content-Length, and without either the body runs up to the close.
            // Swapping chunked and length would take the chunk size lines for body bytes.
            if (p->blNoBody || (p->i32Status == 204) || (p->i32Status == 304))
            {
                p->i32State = OS_HTTP_DONE;
            }
            else if (p->blChunked)
            {
                p->i32State = OS_HTTP_CHUNKSIZE;
                p->u32Line = 0;
            }
            else if (p->blLength)
            {
                // An announced length that cannot fit is refused here, before any of the body is
                // read. The state is still OS_HTTP_HEAD then.
                if (p->pu8Body && (p->u64Length > p->u64Capacity))
                {
                    return EOSHTTPPARSE_BODYTOOLARGE;
                }
                // A length of zero is complete at once. Waiting in OS_HTTP_LENGTH would need one
                // more byte that does not come.
                p->i32State = (p->u64Length == 0) ? OS_HTTP_DONE : OS_HTTP_LENGTH;
            }
            else
            {
                p->i32State = OS_HTTP_TOCLOSE;
            }
            break;
        }
        case OS_HTTP_LENGTH:
        {
            // Takes no more than the body still lacks. With a length of 10, 6 bytes counted and 8
            // at hand, 4 are taken; the next pass finds OS_HTTP_DONE and leaves the other 4 alone.
            uint64_t u64 = a_u64Size - u64At;
            if (u64 > p->u64Length - p->u64Count)
            {
                u64 = p->u64Length - p->u64Count;
            }
            const EOSHTTPPARSE eoshttpparse = OsHttpBody(p, a_pu8Data + u64At, u64);
            if (eoshttpparse != EOSHTTPPARSE_MORE)
            {
                return eoshttpparse;
            }
            u64At += u64;
            if (p->u64Count == p->u64Length)
            {
                p->i32State = OS_HTTP_DONE;
            }
            break;
        }
        // These three states read a text line and share its assembly in achLine. The line and its
        // fill level live in the parser, so a chunk size cut in two by the network is put together
        // again.
        case OS_HTTP_CHUNKSIZE:
        case OS_HTTP_CHUNKEND:
        case OS_HTTP_TRAILER:
        {
            const char ch = (char)a_pu8Data[u64At++];
            if (ch != '\n')
            {
                // One place is kept for the terminating zero written when the line ends. A chunk
                // size line, or the line after chunk data, that is too long is an error.
                if (p->u32Line + 1 >= sizeof(p->achLine))
                {
                    if (p->i32State != OS_HTTP_TRAILER)
                    {
                        return EOSHTTPPARSE_BAD;
                    }
                    // A long trailer line is skipped; only its emptiness matters.
                    p->u32Line = 1;
                    break;
                }
                p->achLine[p->u32Line++] = ch;
                break;
            }
            if (p->u32Line && (p->achLine[p->u32Line - 1] == '\r'))
            {
                p->u32Line--;
            }
            p->achLine[p->u32Line] = 0;
            // The fill level is reset before the state is looked at, so the next line starts empty
            // whichever branch is taken.
            const uint32_t u32Line = p->u32Line;
            p->u32Line = 0;
            if (p->i32State == OS_HTTP_CHUNKEND)
            {
                // Chunk data is followed by a bare line end. Anything else means that the size and
                // the data do not agree, and reading on would take body bytes for a size.
                if (u32Line != 0)
                {
                    return EOSHTTPPARSE_BAD;
                }
                p->i32State = OS_HTTP_CHUNKSIZE;
                break;
            }
            if (p->i32State == OS_HTTP_TRAILER)
            {
                // Trailer lines are dropped; the empty line ends the response.
                if (u32Line == 0)
                {
                    p->i32State = OS_HTTP_DONE;
                }
                break;
            }
            // Reads the hexadecimal size and stops at the first other character: "1a;x=1" gives 26
            // after two digits, and the extension behind the ';' is ignored.
            uint64_t u64Size = 0;
            uint32_t u32Digits = 0;
            const char *sz = p->achLine;
            for (;; sz++, u32Digits++)
            {
                int iDigit;
                if ((*sz >= '0') && (*sz <= '9'))
                {
                    iDigit = *sz - '0';
                }
                else if ((*sz >= 'a') && (*sz <= 'f'))
                {
                    iDigit = *sz - 'a' + 10;
                }
                else if ((*sz >= 'A') && (*sz <= 'F'))
                {
                    iDigit = *sz - 'A' + 10;
                }
                else
                {
                    break;
                }
                // At most 15 digits, leading zeros included, so the value stays below 2 to the
                // power of 60 and the shift loses no bits.
                if (u32Digits >= 15)
                {
                    return EOSHTTPPARSE_BAD;
                }
                u64Size = (u64Size << 4) | (uint64_t)iDigit;
            }
            // A line without digits, or with a digit run that ends in something other than the
            // line end, ';' or a blank, is not a size.
            if ((u32Digits == 0) || ((*sz != 0) && (*sz != ';') && (*sz != ' ') && (*sz != '\t')))
            {
                return EOSHTTPPARSE_BAD;
            }
            if (u64Size == 0)
            {
                p->i32State = OS_HTTP_TRAILER;
                break;
            }
            // Refuses a chunk that cannot fit before its data arrives. The subtraction cannot
            // wrap, as OsHttpBody keeps the count within the capacity.
            if (p->pu8Body && (u64Size > p->u64Capacity - p->u64Count))
            {
                return EOSHTTPPARSE_BODYTOOLARGE;
            }
            p->u64ChunkLeft = u64Size;
            p->i32State = OS_HTTP_CHUNKDATA;
            break;
        }
        case OS_HTTP_CHUNKDATA:
        {
            // Takes what is at hand of the current chunk, at most u64ChunkLeft bytes, so the line
            // end after the data is left for OS_HTTP_CHUNKEND.
            uint64_t u64 = a_u64Size - u64At;
            if (u64 > p->u64ChunkLeft)
            {
                u64 = p->u64ChunkLeft;
            }
            const EOSHTTPPARSE eoshttpparse = OsHttpBody(p, a_pu8Data + u64At, u64);
            if (eoshttpparse != EOSHTTPPARSE_MORE)
            {
                return eoshttpparse;
            }
            u64At += u64;
            p->u64ChunkLeft -= u64;
            if (p->u64ChunkLeft == 0)
            {
                p->i32State = OS_HTTP_CHUNKEND;
            }
            break;
        }
        case OS_HTTP_TOCLOSE:
        {
            // No length is known, so the whole piece is body. The state does not change here;
            // OsHttpParserEnd accepts the end when the connection closes.
            const EOSHTTPPARSE eoshttpparse = OsHttpBody(p, a_pu8Data + u64At, a_u64Size - u64At);
            if (eoshttpparse != EOSHTTPPARSE_MORE)
            {
                return eoshttpparse;
            }
            u64At = a_u64Size;
            break;
        }
        default:
            // Bytes after the end of the response are not ours to read.
            return EOSHTTPPARSE_DONE;
        }
    }
    // Tells a response that ended exactly with this piece as done, so the caller need not read
    // again to learn it.
    return (p->i32State == OS_HTTP_DONE) ? EOSHTTPPARSE_DONE : EOSHTTPPARSE_MORE;
}

// Judges a connection closed by the server. That is a proper end for a body that runs up to the
// close, or after a complete response; in the other states the response was cut off, for example
// after 6 of 10 announced bytes.
EOSHTTPPARSE OsHttpParserEnd(OsHttpParser *a_poshttpparser)
{
    const int32_t i32State = a_poshttpparser->i32State;
    return ((i32State == OS_HTTP_TOCLOSE) || (i32State == OS_HTTP_DONE)) ? EOSHTTPPARSE_DONE : EOSHTTPPARSE_BAD;
}

namespace
{

// The parts of a URL: whether it is "https://", the host, the port and the path.
struct OsHttpUrl
{
    bool blSecure;
    char szHost[256];
    uint16_t u16Port;
    // The path with its leading slash and any query behind it, as it goes into the request line.
    char szPath[1024];
};

bool OsHttpSplitUrl(const char *a_szUrl, OsHttpUrl *a_poshttpurl)
{
    const char *szRest = a_szUrl;
    a_poshttpurl->blSecure = false;
    a_poshttpurl->u16Port = 80;
    if (strncasecmp(a_szUrl, "https://", 8) == 0)
    {
        a_poshttpurl->blSecure = true;
        a_poshttpurl->u16Port = 443;
        szRest = a_szUrl + 8;
    }
    else if (strncasecmp(a_szUrl, "http://", 7) == 0)
    {
        szRest = a_szUrl + 7;
    }
    // The scheme must be skipped by now, or its own slashes would be taken for the start of the
    // path.
    const char *szSlash = strchr(szRest, '/');
    SStrCpy(a_poshttpurl->szPath, sizeof(a_poshttpurl->szPath), szSlash ? szSlash : "/");
    const size_t sizetHost = szSlash ? (size_t)(szSlash - szRest) : strlen(szRest);
    // The length is checked before the copy and leaves room for the terminating zero.
    if ((sizetHost == 0) || (sizetHost >= sizeof(a_poshttpurl->szHost)))
    {
        return false;
    }
    memcpy(a_poshttpurl->szHost, szRest, sizetHost);
    a_poshttpurl->szHost[sizetHost] = 0;
    char *szColon = strchr(a_poshttpurl->szHost, ':');
    if (szColon)
    {
        *szColon = 0;
        a_poshttpurl->u16Port = (uint16_t)strtoul(szColon + 1, nullptr, 10);
    }
    // Nothing of the URL may end the request line early or add a header.
    for (const char *sz = a_szUrl; *sz; sz++)
    {
        // This refuses control characters and the blank; the cast keeps bytes from 0x80 up from
        // counting as negative and being refused with them.
        if ((unsigned char)*sz <= ' ')
        {
            return false;
        }
    }
    // Checked again after the port was cut off: ":80/x" has a host part of three characters but no
    // host name.
    return a_poshttpurl->szHost[0] != 0;
}

} // namespace

// Runs one request and waits for its end. Success means that a complete response was read,
// whatever its HTTP status: a 404 is OS_STS_SUCCESS with the status in a_pi32HttpStatus. The body
// is stored when both response outputs are given; otherwise it is read and dropped.
EOSSTS COsSocketImpl::HttpRequest(const char *a_szUrl, const char *a_szMethod, const void *a_pvBody, uint64_t a_u64BodyLength, uint8_t **a_ppu8Response,
                                  uint64_t *a_pu64ResponseSize, uint32_t a_u32WaitMs, int32_t *a_pi32HttpStatus)
{
    if (!m_pstate)
    {
        return OS_STS_FAILURE;
    }
    OsHttpState *poshttpstate = &m_pstate->m_oshttpstate;
    // The cancel flag set by HttpCancel stays in force between requests: until it is set back to
    // 0, new requests end here with OS_STS_OFFLINE.
    if (__atomic_load_n(&m_pstate->m_bHttpCancel, __ATOMIC_ACQUIRE))
    {
        return OS_STS_OFFLINE;
    }
    if (__atomic_load_n(&m_pstate->m_bClosing, __ATOMIC_ACQUIRE))
    {
        return OS_STS_CANCEL;
    }
    if (a_ppu8Response)
    {
        *a_ppu8Response = nullptr;
    }
    if (a_pu64ResponseSize)
    {
        *a_pu64ResponseSize = 0;
    }
    if (a_pi32HttpStatus)
    {
        *a_pi32HttpStatus = 0;
    }
    if (!a_szUrl || !a_szMethod)
    {
        return OS_STS_FAILURE;
    }
    // A wait below 5,000 ms is raised to that; 0xFFFFFFFF stands for no limit further down.
    const uint32_t u32Wait = (a_u32WaitMs < 5000) ? 5000 : a_u32WaitMs;
    OSLOG(4, "event>>> HttpRequest %s %s", a_szMethod, a_szUrl);
    for (int32_t i32Try = 0;; i32Try++)
    {
        // The running flag is tested and set under one hold of the lock, so two threads cannot
        // both start a request on this object. blCancelled is reset in the same hold: HttpCancel
        // sets it under this lock while a request runs, so a cancel that comes after the start is
        // not wiped out.
        OsSyncSpinLock(&poshttpstate->u64Lock);
        if (!__atomic_load_n(&poshttpstate->blRunning, __ATOMIC_ACQUIRE))
        {
            __atomic_store_n(&poshttpstate->blRunning, true, __ATOMIC_RELEASE);
            __atomic_store_n(&poshttpstate->blCancelled, false, __ATOMIC_RELEASE);
            OsSyncSpinUnlock(&poshttpstate->u64Lock);
            break;
        }
        OsSyncSpinUnlock(&poshttpstate->u64Lock);
        if ((i32Try % 10) == 0)
        {
            OSLOG(4, "event>>> HttpRequest already running...(%d of %d) %s %s", (int)i32Try, 1000, a_szMethod, a_szUrl);
        }
        if (i32Try >= 100)
        {
            return OS_STS_CANCEL;
        }
    }
    // From here blRunning is ours and must be given back. Failures therefore leave the block below
    // by break and not by return, so that all paths pass the clean-up at the end.
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blTimedOut = false;
    int32_t i32Status = 0;
    uint8_t *pu8Body = nullptr;
    OsHttpParser *poshttpparser = nullptr;
    COsSocket *possocket = nullptr;
    OsHttpUrl oshttpurl;
    char szMethod[16];
    SStrCpy(szMethod, sizeof(szMethod), a_szMethod);
    // A method is a token: nothing of it may end the request line early.
    bool blMethodOk = szMethod[0] != 0;
    for (const char *sz = szMethod; *sz; sz++)
    {
        blMethodOk = blMethodOk && ((unsigned char)*sz > ' ') && (*sz != 0x7F);
    }
    // The deadline covers the whole request and lies 1,000 ms past the wait: a caller's 2,000
    // becomes 5,000 and then 6,000 ms.
    const int64_t i64WaitMs = (u32Wait == 0xFFFFFFFFu) ? -1 : (int64_t)u32Wait + 1000;
    const int64_t i64Deadline = (i64WaitMs < 0) ? INT64_MAX : OsHttpNowMs() + i64WaitMs;
    // The time left in milliseconds: -1 without a limit, 0 once the deadline has passed. Callers
    // test for 0, so a time that has run out must not come back as a negative number.
    auto Left = [&]() -> int32_t {
        if (i64WaitMs < 0)
        {
            return -1;
        }
        const int64_t i64Left = i64Deadline - OsHttpNowMs();
        return (i64Left <= 0) ? 0 : (int32_t)((i64Left > INT32_MAX) ? INT32_MAX : i64Left);
    };
    // True when this request was cancelled or the socket object is closing. It is asked before
    // results are judged, so that a wait ended by a cancel is not reported as an error or a
    // time-out.
    auto Cancelled = [&]() -> bool { return __atomic_load_n(&poshttpstate->blCancelled, __ATOMIC_ACQUIRE) || __atomic_load_n(&m_pstate->m_bClosing, __ATOMIC_ACQUIRE); };
    do
    {
        if (!OsHttpSplitUrl(a_szUrl, &oshttpurl) || !blMethodOk)
        {
            OSLOG(1, "event>>> WinHttpOpenRequest failed...<%s>", a_szUrl);
            eossts = OS_STS_FAILURE;
            break;
        }
        if (a_ppu8Response && a_pu64ResponseSize)
        {
            // One byte more than the parser is told of, for the zero written behind the body at
            // the end.
            pu8Body = (uint8_t *)OSMEMALLOC(OS_HTTP_BODYCAPACITY + 1, "HttpResponse");
            if (!pu8Body)
            {
                OSLOG(1, "event>>> OsMemAlloc failed...<%s>", a_szUrl);
                eossts = OS_STS_FAILURE;
                break;
            }
        }
        poshttpparser = (OsHttpParser *)malloc(sizeof(OsHttpParser));
        // Each request has a socket of its own, apart from the connection of the object it is
        // called on.
        possocket = OsMemNew(COsSocket);
        if (!poshttpparser || !possocket || !possocket->GetImpl() || !possocket->GetImpl()->m_pstate)
        {
            OSLOG(1, "event>>> WinHttpOpen failed...");
            eossts = OS_STS_FAILURE;
            break;
        }
        // Makes the socket known to HttpCancel. A cancel before this point found no socket and
        // left just its flag, so the flag is read in the same hold of the lock; a later cancel
        // finds the socket.
        OsSyncSpinLock(&poshttpstate->u64Lock);
        poshttpstate->possocketRequest = possocket;
        const bool blCancelledEarly = poshttpstate->blCancelled;
        OsSyncSpinUnlock(&poshttpstate->u64Lock);
        if (blCancelledEarly)
        {
            eossts = OS_STS_CANCEL;
            break;
        }
        // The connect: a refused or unreachable server ends the request as the
        // original's request-error event did; a failed TLS connection as its
        // secure-failure event did (status 400, 0x102).
        char szPort[8];
        SStrPrintf(szPort, sizeof(szPort), "%u", (unsigned)oshttpurl.u16Port);
        // The connect has its own limit of 1,000 ms within the request's: a
        // device that is off answers no connect, and the pollers that ask
        // every device in turn must not wait longer for it.
        const int32_t i32ConnectWait = ((Left() < 0) || (Left() > OS_HTTP_CONNECTMS)) ? OS_HTTP_CONNECTMS : Left();
        // At level 0 the host goes through the platform's own resolver, and
        // its address is kept for the next request of this object.
        const bool blTranslate = OsCfgGetTlsSecurityLevel() == 0;
        const char *szConnectHost = oshttpurl.szHost;
        if (blTranslate)
        {
            // The cache holds one host. Another name, compared without regard to case, clears both
            // fields, so an address is not used for the wrong host.
            if (poshttpstate->szCachedHost[0] && strcasecmp(poshttpstate->szCachedHost, oshttpurl.szHost) != 0)
            {
                poshttpstate->szCachedHost[0] = 0;
                poshttpstate->szCachedAddress[0] = 0;
            }
            // The host is noted before the lookup. If that fails, the address stays empty, the
            // connect below goes by name, and later requests for the same host do not look it up
            // again.
            if (!poshttpstate->szCachedHost[0] && !poshttpstate->szCachedAddress[0])
            {
                SStrCpy(poshttpstate->szCachedHost, sizeof(poshttpstate->szCachedHost), oshttpurl.szHost);
                char szAddress[256] = {};
                if (COsUsb::DnsQueryA(oshttpurl.szHost, szAddress, sizeof(szAddress)) == 0)
                {
                    SStrCpy(poshttpstate->szCachedAddress, sizeof(poshttpstate->szCachedAddress), szAddress);
                }
            }
            if (poshttpstate->szCachedAddress[0] && strcmp(poshttpstate->szCachedAddress, poshttpstate->szCachedHost) != 0)
            {
                OSLOG(4, "event>>> DNS lookup: %s --> %s", poshttpstate->szCachedHost, poshttpstate->szCachedAddress);
                szConnectHost = poshttpstate->szCachedAddress;
            }
        }
        EOSSTS eosstsConnect = possocket->Connect(szConnectHost, szPort, "http", 0, 0, i32ConnectWait, 1, 1, EOSSOCKETTLS_NONE);
        if (blTranslate && eosstsConnect != OS_STS_SUCCESS && !Cancelled() && poshttpstate->szCachedAddress[0])
        {
            // The device may have moved: resolve again and connect once more.
            char szAddress[256] = {};
            // If this lookup fails, the second connect goes to the same address as before. The log
            // line comes before the copy because szConnectHost may point into szCachedAddress,
            // which the copy overwrites.
            if (COsUsb::DnsQueryA(poshttpstate->szCachedHost, szAddress, sizeof(szAddress)) == 0)
            {
                if (strcmp(szAddress, poshttpstate->szCachedAddress) != 0)
                {
                    OSLOG(4, "event>>> DNS lookup (refresh): %s --> %s", szConnectHost, szAddress);
                    SStrCpy(poshttpstate->szCachedAddress, sizeof(poshttpstate->szCachedAddress), szAddress);
                }
                szConnectHost = poshttpstate->szCachedAddress;
            }
            eosstsConnect = possocket->Connect(szConnectHost, szPort, "http", 0, 0, i32ConnectWait, 1, 1, EOSSOCKETTLS_NONE);
        }
        // The server's certificate is checked against the name asked for,
        // also when the connection went to its address.
        SStrCpy(possocket->GetImpl()->m_pstate->m_szHostName, sizeof(possocket->GetImpl()->m_pstate->m_szHostName), oshttpurl.szHost);
        // A cancel that came before the connection had its cancel event is
        // seen by its flag; every later one ends the connection's waits.
        if (Cancelled())
        {
            OSLOG(4, "event>>> WinHttpSendRequest canceled...%d <%s>", (int)i32Status, a_szUrl);
            eossts = OS_STS_CANCEL;
            break;
        }
        // An unanswered connect is a failed connect, as a refused one is: the
        // request's own time-out is for a server that answers too slowly.
        if (eosstsConnect != OS_STS_SUCCESS)
        {
            OSLOG(4, "event>>> WinHttpSendRequest canceled...%d <%s>", (int)i32Status, a_szUrl);
            eossts = OS_STS_CANCEL;
            break;
        }
        if (oshttpurl.blSecure)
        {
            bool blPlainPeer = false;
            // The handshake is part of the request and ends with its time.
            const int32_t i32Left = Left();
            // With no time left the handshake is not begun, and the error value put in its place
            // leads into the time-out branch below.
            const int32_t i32Tls = (i32Left == 0) ? OS_SEC_E_INTERNAL_ERROR : possocket->GetImpl()->ConnectTls(&blPlainPeer, i32Left);
            // The time-out is told apart first: it leaves the status at 0 and ends as
            // OS_STS_FAILURE. A handshake that failed with time left gives status 400 and
            // OS_STS_FILE_ACCESSDENIED.
            if ((i32Tls != 0) && !Cancelled() && (Left() == 0))
            {
                OSLOG(1, "event>>> WinHttpSendRequest timeout, treating it as fail...<%s>", a_szUrl);
                blTimedOut = true;
                break;
            }
            if (i32Tls != 0)
            {
                i32Status = 400;
                OSLOG(4, "event>>> WinHttpSendRequest canceled...%d <%s>", (int)i32Status, a_szUrl);
                eossts = Cancelled() ? OS_STS_CANCEL : OS_STS_FILE_ACCESSDENIED;
                break;
            }
        }
        // The request head, then the body.
        char szHead[2048];
        // The head is built piece by piece, with iHead as the length so far. Method, path and host
        // are at most 15, 1,023 and 255 characters, which with the fixed headers stays well below
        // 2,048. Check this sum before adding a header or enlarging one of the URL's parts.
        int iHead = SStrPrintf(szHead, sizeof(szHead), "%s %s HTTP/1.1\r\nHost: %s", szMethod, oshttpurl.szPath, oshttpurl.szHost);
        // The port is named in the Host header when it is not the scheme's default: 443 on TLS is
        // left out, 443 without TLS is written.
        if (oshttpurl.u16Port != (oshttpurl.blSecure ? 443 : 80))
        {
            iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, ":%u", (unsigned)oshttpurl.u16Port);
        }
        iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, "\r\nUser-Agent: VPL HttpRequest/1.0\r\nConnection: close\r\n");
        if (strcmp(szMethod, "DELETE") == 0)
        {
            iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, "Accept: text/html, */*; q=0.01\r\n");
        }
        else if (strcmp(szMethod, "POST") == 0)
        {
            iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, "Content-Type: application/json\r\n");
        }
        const uint64_t u64BodyLength = a_pvBody ? a_u64BodyLength : 0;
        // POST and PUT send a length even when it is 0, so the server does not have to guess
        // whether a body follows. Other methods send it when there is a body.
        if (u64BodyLength || (strcmp(szMethod, "POST") == 0) || (strcmp(szMethod, "PUT") == 0))
        {
            iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, "Content-Length: %llu\r\n", (unsigned long long)u64BodyLength);
        }
        iHead += SStrPrintf(szHead + iHead, sizeof(szHead) - iHead, "\r\n");
        // Head and body go through the same send loop. A null body has length 0, so its pointer is
        // not used.
        const struct
        {
            const uint8_t *pu8;
            uint64_t u64;
        } apart[2] = {{(const uint8_t *)szHead, (uint64_t)iHead}, {(const uint8_t *)a_pvBody, u64BodyLength}};
        for (const auto &part : apart)
        {
            uint64_t u64Done = 0;
            // The result is part of the condition, so a failure while the head is sent also keeps
            // the body from being sent.
            while ((eossts == OS_STS_SUCCESS) && !blTimedOut && (u64Done < part.u64))
            {
                uint64_t u64Chunk = part.u64 - u64Done;
                // On TLS a single write is given at most OS_SSL_MAXRECORD bytes; a longer body
                // takes several rounds.
                if (oshttpurl.blSecure && (u64Chunk > OS_SSL_MAXRECORD))
                {
                    u64Chunk = OS_SSL_MAXRECORD;
                }
                uint64_t u64Sent = 0;
                const EOSSTS eosstsWrite = possocket->Write(part.pu8 + u64Done, u64Chunk, &u64Sent, 1000, 0, 1);
                if (Cancelled())
                {
                    OSLOG(4, "event>>> WinHttpSendRequest canceled...%d <%s>", (int)i32Status, a_szUrl);
                    eossts = OS_STS_CANCEL;
                }
                else if (eosstsWrite != OS_STS_SUCCESS)
                {
                    OSLOG(1, "event>>> WinHttpSendRequest error...%d <%s>", (int)eosstsWrite, a_szUrl);
                    eossts = OS_STS_FAILURE;
                }
                else if (Left() == 0)
                {
                    OSLOG(1, "event>>> WinHttpSendRequest timeout, treating it as fail...<%s>", a_szUrl);
                    blTimedOut = true;
                }
                // Counts what was really sent, so a short write goes on from where it stopped.
                u64Done += u64Sent;
            }
        }
        if ((eossts != OS_STS_SUCCESS) || blTimedOut)
        {
            break;
        }
        // The response.
        OsHttpParserStart(poshttpparser, pu8Body, OS_HTTP_BODYCAPACITY, strcmp(szMethod, "HEAD") == 0);
        // Zero until the headers have been logged. It serves as the index of the log loop and is
        // then set to 1, so later pieces of the body do not log them again.
        uint32_t u32Logged = 0;
        uint8_t au8Read[16384];
        for (;;)
        {
            uint64_t u64Read = 0;
            const int32_t i32Left = Left();
            // Read gets the time left of the whole request, so a server that sends a little at a
            // time cannot stretch it. Once nothing is left, the time-out is reported without
            // reading.
            const EOSSTS eosstsRead = (i32Left == 0) ? OS_STS_TIMEOUT : possocket->Read(au8Read, sizeof(au8Read), &u64Read, i32Left, 0, nullptr, nullptr, 1);
            if (Cancelled())
            {
                OSLOG(1, "event>>> WinHttpReceiveResponse canceled...<%s>", a_szUrl);
                eossts = OS_STS_CANCEL;
                break;
            }
            if (eosstsRead == OS_STS_TIMEOUT)
            {
                OSLOG(1, "event>>> WinHttpSendRequest timeout, treating it as fail...<%s>", a_szUrl);
                blTimedOut = true;
                break;
            }
            EOSHTTPPARSE eoshttpparse;
            // The server has closed the connection. Whether that is the end of the body or a
            // cut-off response is for the parser to say; it answers done or bad, so the loop ends
            // here either way.
            if (eosstsRead == OS_STS_OFFLINE)
            {
                eoshttpparse = OsHttpParserEnd(poshttpparser);
            }
            else if (eosstsRead != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> WinHttpReceiveResponse error...<%s>", a_szUrl);
                eossts = OS_STS_FAILURE;
                break;
            }
            else
            {
                eoshttpparse = OsHttpParserFeed(poshttpparser, au8Read, u64Read);
            }
            // The status is taken over once the head has been accepted. A response refused while
            // still in its head, for instance because of its announced length, leaves the status
            // at 0.
            if ((poshttpparser->i32State != OS_HTTP_HEAD) && (u32Logged == 0))
            {
                i32Status = poshttpparser->i32Status;
                for (u32Logged = 0; u32Logged < poshttpparser->u32Lines; u32Logged++)
                {
                    OSLOG(4, "event>>> header[%d]: %s", (int)u32Logged, poshttpparser->apszHeader[u32Logged]);
                }
                u32Logged = 1;
            }
            if (eoshttpparse == EOSHTTPPARSE_DONE)
            {
                break;
            }
            if (eoshttpparse == EOSHTTPPARSE_BODYTOOLARGE)
            {
                OSLOG(1, "event>>> WinHttpReadData failed: the body is larger than %u bytes...<%s>", (unsigned)OS_HTTP_BODYCAPACITY, a_szUrl);
                eossts = OS_STS_FAILURE;
                break;
            }
            if (eoshttpparse == EOSHTTPPARSE_HEADTOOLARGE)
            {
                OSLOG(1, "event>>> WinHttpQueryHeaders failed: the headers are larger than %u bytes...<%s>", (unsigned)OS_HTTP_HEADERAREA, a_szUrl);
                eossts = OS_STS_FAILURE;
                break;
            }
            if (eoshttpparse == EOSHTTPPARSE_BAD)
            {
                OSLOG(1, "event>>> WinHttpReceiveResponse error...<%s>", a_szUrl);
                eossts = OS_STS_FAILURE;
                break;
            }
        }
        // Hands the buffer to the caller, who has to free it. The zero behind the body is not part
        // of the size, and clearing pu8Body keeps the clean-up from freeing what was handed over.
        // An empty body still gives a buffer, with size 0.
        if ((eossts == OS_STS_SUCCESS) && !blTimedOut && pu8Body)
        {
            pu8Body[poshttpparser->u64Count] = 0;
            *a_ppu8Response = pu8Body;
            *a_pu64ResponseSize = poshttpparser->u64Count;
            pu8Body = nullptr;
        }
    } while (false);
    if (a_pi32HttpStatus)
    {
        *a_pi32HttpStatus = i32Status;
    }
    // The pointer is taken back under the lock before the socket is deleted. HttpCancel uses it
    // under the same lock, so it cannot call into a socket that is gone.
    OsSyncSpinLock(&poshttpstate->u64Lock);
    poshttpstate->possocketRequest = nullptr;
    OsSyncSpinUnlock(&poshttpstate->u64Lock);
    if (possocket)
    {
        OsMemDelete(possocket);
    }
    free(poshttpparser);
    if (pu8Body)
    {
        OSMEMFREE(pu8Body);
    }
    // A time-out becomes a failure after a pause of one second. The request still counts as
    // running meanwhile, but its connection and buffers are already released.
    if (blTimedOut)
    {
        OsSleep(1000, __FILE__, __LINE__);
        eossts = OS_STS_FAILURE;
    }
    // Gives the object free for the next request. It comes after the last use of the request's
    // state, which a new request would start to change.
    __atomic_store_n(&poshttpstate->blRunning, false, __ATOMIC_RELEASE);
    // A cancel flag still in force overrides whatever the request came to, success included.
    if (__atomic_load_n(&m_pstate->m_bHttpCancel, __ATOMIC_ACQUIRE))
    {
        eossts = OS_STS_OFFLINE;
    }
    return eossts;
}

// Ends a running request and sets whether new ones are let in. A nonzero value turns requests away
// until a call with 0. The running request is cancelled by either value.
void COsSocketImpl::HttpCancel(uint8_t a_u8Cancel)
{
    if (!m_pstate)
    {
        return;
    }
    OSLOG(4, "event>>> HttpCancel()");
    OsHttpState *poshttpstate = &m_pstate->m_oshttpstate;
    // The lock is held to the end, over the call to Cancel as well, so the request can neither
    // start nor delete its socket in between.
    OsSyncSpinLock(&poshttpstate->u64Lock);
    __atomic_store_n(&m_pstate->m_bHttpCancel, a_u8Cancel, __ATOMIC_RELEASE);
    // With no request running the flag stays untouched; a new request resets it when it starts.
    if (__atomic_load_n(&poshttpstate->blRunning, __ATOMIC_ACQUIRE))
    {
        __atomic_store_n(&poshttpstate->blCancelled, true, __ATOMIC_RELEASE);
    }
    // The request's waits end at once; it closes its own connection.
    if (poshttpstate->possocketRequest)
    {
        poshttpstate->possocketRequest->Cancel();
    }
    OsSyncSpinUnlock(&poshttpstate->u64Lock);
}
