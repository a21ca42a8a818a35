// mDNS messages: the DNS message reader, the clock and the query builder.
#include "os_cosmdns.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Builds the value high byte first, the order of the DNS wire format, so host byte order and
// alignment do not matter: 0x01 0x02 gives 0x0102. It checks no bounds; the caller must know that
// two bytes are there.
uint16_t ReadU16(const uint8_t *a_pb)
{
    return (uint16_t)((a_pb[0] << 8) | a_pb[1]);
}

uint32_t ReadU32(const uint8_t *a_pb)
{
    // The first byte is widened before the shift, since as a plain int a value of 0x80 or more
    // would run into the sign bit.
    return ((uint32_t)a_pb[0] << 24) | ((uint32_t)a_pb[1] << 16) | ((uint32_t)a_pb[2] << 8) | a_pb[3];
}

void WriteU16(uint8_t *a_pb, uint16_t a_w)
{
    a_pb[0] = (uint8_t)(a_w >> 8);
    a_pb[1] = (uint8_t)a_w;
}

// A name inside record data: read it and check that it ends inside the data.
bool ReadNameIn(const uint8_t *a_pbMessage, uint32_t a_u32Length, uint32_t a_u32Offset, uint32_t a_u32End, char *a_szName)
{
    // The offset is this function's own copy, so the caller's position stays put. For a compressed
    // name it ends up just after the first pointer, not at the pointer's target.
    if (!OsDnsReadName(a_pbMessage, a_u32Length, &a_u32Offset, a_szName, OS_DNS_NAMESIZE))
    {
        return false;
    }
    return a_u32Offset <= a_u32End;
}

// Decodes the data of a handled record type into the work record. False when
// the data does not have the type's form.
bool ReadRecordData(const uint8_t *a_pbMessage, uint32_t a_u32Length, uint32_t a_u32Offset, uint16_t a_wRdLength,
                    OsDnsRecord *a_posdnsrecord)
{
    // Cannot wrap or pass the message's end, because ParsePass has checked that the data lies
    // inside the message.
    const uint32_t u32End = a_u32Offset + a_wRdLength;
    switch (a_posdnsrecord->wType)
    {
    case OS_DNSTYPE_A:
        if (a_wRdLength != 4)
        {
            return false;
        }
        memcpy(a_posdnsrecord->data.abIpv4, a_pbMessage + a_u32Offset, 4);
        return true;
    case OS_DNSTYPE_AAAA:
        if (a_wRdLength != 16)
        {
            return false;
        }
        memcpy(a_posdnsrecord->data.abIpv6, a_pbMessage + a_u32Offset, 16);
        return true;
    case OS_DNSTYPE_PTR:
        return ReadNameIn(a_pbMessage, a_u32Length, a_u32Offset, u32End, a_posdnsrecord->data.szPtr);
    case OS_DNSTYPE_SRV:
        // Three 16-bit fields take 6 bytes, and the shortest name, a lone zero byte, takes one
        // more.
        if (a_wRdLength < 7)
        {
            return false;
        }
        a_posdnsrecord->data.osdnssrv.wPriority = ReadU16(a_pbMessage + a_u32Offset);
        a_posdnsrecord->data.osdnssrv.wWeight = ReadU16(a_pbMessage + a_u32Offset + 2);
        a_posdnsrecord->data.osdnssrv.wPort = ReadU16(a_pbMessage + a_u32Offset + 4);
        return ReadNameIn(a_pbMessage, a_u32Length, a_u32Offset + 6, u32End, a_posdnsrecord->data.osdnssrv.szTarget);
    case OS_DNSTYPE_TXT:
    {
        // Every string must lie inside the data; only the first 256 are kept.
        OsDnsTxt *posdnstxt = &a_posdnsrecord->data.osdnstxt;
        posdnstxt->u32Count = 0;
        uint32_t u32 = a_u32Offset;
        while (u32 < u32End)
        {
            const uint32_t u32Len = a_pbMessage[u32];
            // The length byte counts too: a string of 5 at offset 100 ends at 106, so it passes
            // with u32End 106 and fails with 105.
            if (u32 + 1 + u32Len > u32End)
            {
                return false;
            }
            // Strings beyond the limit are still measured and stepped over, so a bad length among
            // them fails the record as well.
            if (posdnstxt->u32Count < OS_DNS_TXTSTRINGS)
            {
                char *sz = posdnstxt->aszString[posdnstxt->u32Count++];
                memcpy(sz, a_pbMessage + u32 + 1, u32Len);
                sz[u32Len] = 0;
            }
            u32 += 1 + u32Len;
        }
        return true;
    }
    // Other types pass, so one unknown record does not reject the message. Their data part is not
    // written and may hold an earlier record's contents, so a callback must look at wType before
    // it reads data.
    default:
        return true;
    }
}

// One walk serves both checking and delivering, which keeps the two in step. False means a
// malformed message; a callback that stops the walk still gives true.
bool ParsePass(const uint8_t *a_pbMessage, uint32_t a_u32Length, const OsDnsHeader *a_posdnsheader, OsDnsRecord *a_posdnsrecord,
               OsDnsQuestionFunction a_pfnQuestion, OsDnsRecordFunction a_pfnRecord, void *a_pvUser, bool a_blDeliver)
{
    uint32_t u32Offset = OS_DNS_HEADERSIZE;
    char szName[OS_DNS_NAMESIZE];
    for (uint32_t u32 = 0; u32 < a_posdnsheader->wQdCount; u32++)
    {
        // The subtraction relies on the name being read first: on success OsDnsReadName leaves the
        // offset at or below the length, so it cannot wrap.
        if (!OsDnsReadName(a_pbMessage, a_u32Length, &u32Offset, szName, sizeof(szName)) || a_u32Length - u32Offset < 4)
        {
            return false;
        }
        const uint16_t wType = ReadU16(a_pbMessage + u32Offset);
        const uint16_t wClass = ReadU16(a_pbMessage + u32Offset + 2);
        u32Offset += 4;
        // A question callback returning false ends the whole walk, so no records are delivered
        // either.
        if (a_blDeliver && a_pfnQuestion && !a_pfnQuestion(szName, wType, wClass, a_pvUser))
        {
            return true;
        }
    }
    // The three sections share one layout and are walked as one; the callback is not told which
    // section a record came from. The sum is 32 bits wide because three 16-bit counts can reach
    // 196605.
    const uint32_t u32Records = (uint32_t)a_posdnsheader->wAnCount + a_posdnsheader->wNsCount + a_posdnsheader->wArCount;
    for (uint32_t u32 = 0; u32 < u32Records; u32++)
    {
        // The fixed part after the name is 10 bytes: type 2, class 2, lifetime 4 and data length
        // 2.
        if (!OsDnsReadName(a_pbMessage, a_u32Length, &u32Offset, a_posdnsrecord->szName, OS_DNS_NAMESIZE) || a_u32Length - u32Offset < 10)
        {
            return false;
        }
        a_posdnsrecord->wType = ReadU16(a_pbMessage + u32Offset);
        const uint16_t wClass = ReadU16(a_pbMessage + u32Offset + 2);
        a_posdnsrecord->u32Ttl = ReadU32(a_pbMessage + u32Offset + 4);
        const uint16_t wRdLength = ReadU16(a_pbMessage + u32Offset + 8);
        u32Offset += 10;
        if (a_u32Length - u32Offset < wRdLength || !ReadRecordData(a_pbMessage, a_u32Length, u32Offset, wRdLength, a_posdnsrecord))
        {
            return false;
        }
        // Steps by the declared length, not by what the decoder used, so the next record is found
        // even after an unknown type or a name that ends early.
        u32Offset += wRdLength;
        if (a_blDeliver && a_pfnRecord && !a_pfnRecord(a_posdnsrecord, wClass, a_pvUser))
        {
            return true;
        }
    }
    return true;
}

std::atomic<OsDnsClockFunction> s_pfnClock{nullptr};
std::atomic<void *> s_pvClockUser{nullptr};
} // namespace

// Turns length-prefixed labels into dotted text: 3 "foo" 5 "local" 0 gives "foo.local" and moves
// the offset by 11. A lone zero byte gives an empty string. The offset changes only on success;
// after a failure the buffer may hold the labels read so far.
bool OsDnsReadName(const uint8_t *a_pbMessage, uint32_t a_u32Length, uint32_t *a_pu32Offset, char *a_szName, uint64_t a_u64NameSize)
{
    if (!a_pbMessage || !a_pu32Offset || !a_szName || a_u64NameSize == 0)
    {
        return false;
    }
    a_szName[0] = 0;
    uint32_t u32Pos = *a_pu32Offset;
    // Where the labels read so far began: a pointer must point before it, so
    // every jump goes strictly backwards and the walk always ends.
    uint32_t u32Floor = u32Pos;
    uint32_t u32After = 0;
    bool blJumped = false;
    uint64_t u64Used = 0;
    for (;;)
    {
        if (u32Pos >= a_u32Length)
        {
            return false;
        }
        const uint8_t b = a_pbMessage[u32Pos];
        if ((b & 0xC0) == 0xC0)
        {
            if (u32Pos + 1 >= a_u32Length)
            {
                return false;
            }
            // The low 14 bits of the two bytes are an offset from the start of the message: 0xC0
            // 0x0C gives 12.
            const uint32_t u32Target = ((uint32_t)(b & 0x3F) << 8) | a_pbMessage[u32Pos + 1];
            if (u32Target >= u32Floor)
            {
                return false;
            }
            // Only the first pointer decides where the name ends for the caller; later jumps
            // happen elsewhere in the message.
            if (!blJumped)
            {
                u32After = u32Pos + 2;
                blJumped = true;
            }
            u32Pos = u32Target;
            u32Floor = u32Target;
            continue;
        }
        // The remaining prefixes, 0x40 and 0x80, are refused, so from here on b is a plain length
        // of at most 63.
        if (b & 0xC0)
        {
            return false;
        }
        if (b == 0)
        {
            *a_pu32Offset = blJumped ? u32After : u32Pos + 1;
            return true;
        }
        // The bounds test must come before memchr reads the label. A zero byte inside a label
        // would cut the C string short, so such a name is refused.
        if (u32Pos + 1 + b > a_u32Length || memchr(a_pbMessage + u32Pos + 1, 0, b))
        {
            return false;
        }
        // Dotted text of at most 255 characters, and the caller's buffer.
        const uint64_t u64Need = u64Used + (u64Used ? 1 : 0) + b;
        // With "foo" stored, adding "local" needs 3 + 1 + 5 = 9 characters; a buffer of 9 is
        // refused, as the closing zero needs a tenth byte.
        if (u64Need > OS_DNS_NAMESIZE - 1 || u64Need >= a_u64NameSize)
        {
            return false;
        }
        if (u64Used)
        {
            a_szName[u64Used++] = '.';
        }
        memcpy(a_szName + u64Used, a_pbMessage + u32Pos + 1, b);
        u64Used += b;
        a_szName[u64Used] = 0;
        u32Pos += 1 + b;
    }
}

// Without callbacks this only checks the message. The header is handed out before the body is
// checked, so it can be filled in even when the result is false.
bool OsDnsParseMessage(const uint8_t *a_pbMessage, uint32_t a_u32Length, OsDnsHeader *a_posdnsheader,
                       OsDnsQuestionFunction a_pfnQuestion, OsDnsRecordFunction a_pfnRecord, void *a_pvUser)
{
    if (!a_pbMessage || a_u32Length < OS_DNS_HEADERSIZE)
    {
        return false;
    }
    OsDnsHeader osdnsheader;
    osdnsheader.wId = ReadU16(a_pbMessage);
    osdnsheader.wFlags = ReadU16(a_pbMessage + 2);
    osdnsheader.wQdCount = ReadU16(a_pbMessage + 4);
    osdnsheader.wAnCount = ReadU16(a_pbMessage + 6);
    osdnsheader.wNsCount = ReadU16(a_pbMessage + 8);
    osdnsheader.wArCount = ReadU16(a_pbMessage + 10);
    if (a_posdnsheader)
    {
        *a_posdnsheader = osdnsheader;
    }
    // One work record (64 KiB of TXT room) for the whole message.
    OsDnsRecord *posdnsrecord = (OsDnsRecord *)OsMemQuickAlloc(sizeof(OsDnsRecord));
    if (!posdnsrecord)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    // The whole message is checked before anything is handed out, so that a
    // fault at its end does not leave half of it applied.
    bool blOk = ParsePass(a_pbMessage, a_u32Length, &osdnsheader, posdnsrecord, nullptr, nullptr, nullptr, false);
    if (blOk && (a_pfnQuestion || a_pfnRecord))
    {
        // The same work record is refilled for each record, and freed afterwards, so a callback
        // must copy what it wants to keep.
        blOk = ParsePass(a_pbMessage, a_u32Length, &osdnsheader, posdnsrecord, a_pfnQuestion, a_pfnRecord, a_pvUser, true);
    }
    free(posdnsrecord);
    return blOk;
}

void OsDnsSetClock(OsDnsClockFunction a_pfnClock, void *a_pvUser)
{
    // The user pointer goes in before the function, and OsDnsNow loads them the other way round,
    // so a thread that sees a new function does not miss the pointer stored with it.
    s_pvClockUser.store(a_pvUser);
    s_pfnClock.store(a_pfnClock);
}

// Without a clock set, or after one is reset to null, this falls back to the system time.
int64_t OsDnsNow()
{
    const OsDnsClockFunction pfn = s_pfnClock.load();
    if (pfn)
    {
        return pfn(s_pvClockUser.load());
    }
    return (int64_t)time(nullptr);
}

// The caller owns the returned buffer and releases it with OsDnsFreeMessage. The position starts
// just past the header.
uint8_t *OsDnsNewMessage(uint16_t *a_pwId, bool a_blKeepId, uint32_t *a_pu32Position)
{
    if (!a_pwId || !a_pu32Position)
    {
        return nullptr;
    }
    uint8_t *pb = (uint8_t *)OSMEMALLOC(OS_DNS_MESSAGESIZE, "OsDnsMessage");
    if (!pb)
    {
        return nullptr;
    }
    // Leaves the flags and all four counts at zero; OsDnsAddQuestion counts up from there.
    memset(pb, 0, OS_DNS_MESSAGESIZE);
    if (!a_blKeepId)
    {
        *a_pwId = (uint16_t)(OsDnsNow() & 0xFFFF);
    }
    WriteU16(pb, *a_pwId);
    *a_pu32Position = OS_DNS_HEADERSIZE;
    return pb;
}

// Encodes the question in a local buffer first, so a failure leaves the message, its position and
// its question count unchanged.
bool OsDnsAddQuestion(uint8_t *a_pbMessage, uint32_t *a_pu32Position, const char *a_szName, uint16_t a_wType, uint16_t a_wClass)
{
    // The upper limit on the position keeps the later room calculation from wrapping.
    if (!a_pbMessage || !a_pu32Position || !a_szName || *a_pu32Position < OS_DNS_HEADERSIZE || *a_pu32Position > OS_DNS_MESSAGESIZE)
    {
        return false;
    }
    uint8_t ab[OS_DNS_MESSAGESIZE];
    uint32_t u32 = 0;
    const char *sz = a_szName;
    while (*sz)
    {
        const char *szDot = strchr(sz, '.');
        const size_t sizetLabel = szDot ? (size_t)(szDot - sz) : strlen(sz);
        // The 5 reserves the closing zero, the type and the class. A label over 63 would set the
        // top bits of its length byte, which mark a pointer.
        if (sizetLabel > 63 || u32 + 1 + sizetLabel + 5 > sizeof(ab))
        {
            return false;
        }
        // Empty labels are skipped, since a zero length byte would end the name early;
        // "foo.local." therefore encodes like "foo.local".
        if (sizetLabel)
        {
            ab[u32++] = (uint8_t)sizetLabel;
            memcpy(ab + u32, sz, sizetLabel);
            u32 += (uint32_t)sizetLabel;
        }
        sz += sizetLabel + (szDot ? 1 : 0);
    }
    ab[u32++] = 0;
    WriteU16(ab + u32, a_wType);
    WriteU16(ab + u32 + 2, a_wClass);
    u32 += 4;
    if (u32 > 255 + 5 || OS_DNS_MESSAGESIZE - *a_pu32Position < u32)
    {
        return false;
    }
    memcpy(a_pbMessage + *a_pu32Position, ab, u32);
    *a_pu32Position += u32;
    // Raises the header's question count only once the question is in place, so the two agree.
    WriteU16(a_pbMessage + 4, (uint16_t)(ReadU16(a_pbMessage + 4) + 1));
    return true;
}

// Takes the pointer's address so that it can be cleared, which makes a second call harmless.
void OsDnsFreeMessage(uint8_t **a_ppbMessage)
{
    if (a_ppbMessage && *a_ppbMessage)
    {
        OSMEMFREE(*a_ppbMessage);
        *a_ppbMessage = nullptr;
    }
}

// Asks one PTR question per table entry, all or nothing: if one cannot be added, the message is
// freed and null returned. The length is set only on success, and the caller then frees the buffer
// with OsDnsFreeMessage.
uint8_t *OsDnsBuildQuery(const OsDnsServiceTable *a_posdnsservicetable, bool a_blUnicastResponse, uint32_t *a_pu32Length)
{
    if (!a_posdnsservicetable || !a_pu32Length || a_posdnsservicetable->u32Count == 0)
    {
        return nullptr;
    }
    uint16_t wId = 0;
    uint32_t u32Position = 0;
    // Queries that want a unicast response take their id from the clock; the others keep the id 0.
    uint8_t *pb = OsDnsNewMessage(&wId, !a_blUnicastResponse, &u32Position);
    if (!pb)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> NewMessage failed...");
        return nullptr;
    }
    const uint16_t wClass = a_blUnicastResponse ? (OS_DNSCLASS_IN | OS_DNSCLASS_UNICAST) : OS_DNSCLASS_IN;
    // The count is capped at the table's capacity, so a larger value cannot lead past aszName.
    const uint32_t u32Count = a_posdnsservicetable->u32Count < OS_DNS_SERVICECOUNT ? a_posdnsservicetable->u32Count : OS_DNS_SERVICECOUNT;
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        char szName[OS_DNS_SERVICESIZE];
        SStrNcpy(szName, sizeof(szName), a_posdnsservicetable->aszName[u32], OS_DNS_SERVICESIZE - 1);
        if (!OsDnsAddQuestion(pb, &u32Position, szName, OS_DNSTYPE_PTR, wClass))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> AddQuestion failed...<%s>", szName);
            OsDnsFreeMessage(&pb);
            return nullptr;
        }
    }
    *a_pu32Length = u32Position;
    return pb;
}

bool OsDnsIsServiceName(const OsDnsServiceTable *a_posdnsservicetable, const char *a_szName)
{
    // An empty or missing table means no filter: every name passes, even a null one.
    if (!a_posdnsservicetable || a_posdnsservicetable->u32Count == 0)
    {
        return true;
    }
    if (!a_szName)
    {
        return false;
    }
    const uint32_t u32Count = a_posdnsservicetable->u32Count < OS_DNS_SERVICECOUNT ? a_posdnsservicetable->u32Count : OS_DNS_SERVICECOUNT;
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        char szService[OS_DNS_SERVICESIZE];
        SStrNcpy(szService, sizeof(szService), a_posdnsservicetable->aszName[u32], OS_DNS_SERVICESIZE - 1);
        // A case-sensitive match anywhere in the name, so "_ipp._tcp" accepts
        // "printer._ipp._tcp.local". Blank entries are skipped because strstr finds an empty
        // string in any name.
        if (szService[0] && strstr(a_szName, szService))
        {
            return true;
        }
    }
    return false;
}
