// The console trace of mDNS messages and the names of DNS types and classes.
#include <arpa/inet.h>

#include <cstring>

#include "os_cosmdns.h"

namespace
{
// Pairs a 16-bit number with its printable name; both tables below are made of these, and NameOf
// searches them.
struct TypeName
{
    // In s_aclassname this holds a class value, not a record type.
    uint16_t wType;
    const char *szName;
};

// NameOf scans from the front, so the order only serves the reader, and a number left out still
// prints as hex: 42 has no entry and comes out as 0x2a.
const TypeName s_atypename[] = {
    {1, "A"},        {2, "NS"},       {3, "MD"},      {4, "MF"},      {5, "CNAME"},   {6, "SOA"},     {7, "MB"},       {8, "MG"},
    {9, "MR"},       {10, "NULL"},    {11, "WKS"},    {12, "PTR"},    {13, "HINFO"},  {14, "MINFO"},  {15, "MX"},      {16, "TXT"},
    {17, "RP"},      {18, "AFSDB"},   {19, "X25"},    {20, "ISDN"},   {21, "RT"},     {22, "NSAP"},   {23, "NSAPPTR"}, {24, "SIG"},
    {25, "KEY"},     {26, "PX"},      {27, "GPOS"},   {28, "AAAA"},   {29, "LOC"},    {30, "NXT"},    {31, "EID"},     {32, "NIMLOC"},
    {33, "SRV"},     {34, "ATMA"},    {35, "NAPTR"},  {36, "KX"},     {37, "CERT"},   {38, "A6"},     {39, "DNAME"},   {40, "SINK"},
    {41, "OPT"},     {43, "DS"},      {46, "RRSIG"},  {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"},  {100, "UINFO"},  {101, "UID"},
    {102, "GID"},    {103, "UNSPEC"}, {248, "ADDRS"}, {249, "TKEY"},  {250, "TSIG"},  {251, "IXFR"},  {252, "AXFR"},   {253, "MAILB"},
    {254, "MAILA"},  {255, "ALL"},    {0xFF01, "WINS"}, {0xFF02, "WINSR"},
};

// In an mDNS question the top bit of the class asks for a unicast reply, so each class is entered
// twice: 1 is INTERNET/QM, and 0x8001, which is 0x8000 | 1, is INTERNET/QU.
const TypeName s_aclassname[] = {
    {1, "INTERNET/QM"},      {2, "CSNET/QM"},      {3, "CHAOS/QM"},      {4, "HESIOD/QM"},     {254, "NONE/QM"},     {255, "ALL/QM"},
    {0x8001, "INTERNET/QU"}, {0x8002, "CSNET/QU"}, {0x8003, "CHAOS/QU"}, {0x8004, "HESIOD/QU"}, {0x80FE, "NONE/QU"}, {0x80FF, "ALL/QU"},
};

// Writes the matching name, or a hex form when there is none, into the caller's buffer and returns
// that buffer. The result lives only as long as the buffer, so two results used in one call need
// two buffers.
const char *NameOf(const TypeName *a_atypename, size_t a_sizetCount, uint16_t a_w, char *a_szBuffer, uint64_t a_u64BufferSize)
{
    for (size_t sizet = 0; sizet < a_sizetCount; sizet++)
    {
        if (a_atypename[sizet].wType == a_w)
        {
            SStrCpy(a_szBuffer, a_u64BufferSize, a_atypename[sizet].szName);
            return a_szBuffer;
        }
    }
    SStrPrintf(a_szBuffer, a_u64BufferSize, "0x%x", a_w);
    return a_szBuffer;
}

// Context that reaches TraceQuestion through its void pointer. Both members are borrowed: nothing
// here closes the file or frees the table.
struct Trace
{
    FILE *pfile;
    const OsDnsServiceTable *posdnsservicetable;
};

// Prints one question if its name passes OsDnsIsServiceName. It returns true whether or not it
// printed, so a filtered name does not count as a failure.
bool TraceQuestion(const char *a_szName, uint16_t a_wType, uint16_t a_wClass, void *a_pvUser)
{
    Trace *ptrace = (Trace *)a_pvUser;
    if (OsDnsIsServiceName(ptrace->posdnsservicetable, a_szName))
    {
        // Separate buffers, because both names are in use at once in the fprintf below.
        char szType[16];
        char szClass[16];
        fprintf(ptrace->pfile, "  Q: name=%s type=%s class=%s\r\n", a_szName, OsDnsTypeName(a_wType, szType, sizeof(szType)),
                OsDnsClassName(a_wClass, szClass, sizeof(szClass)));
        fflush(ptrace->pfile);
    }
    return true;
}

// The questions alone: the records after them may be malformed without
// hiding the questions, as a reader that stops at the questions would see them.
void TraceQuestions(Trace *a_ptrace, const uint8_t *a_pbMessage, uint32_t a_u32Length, uint16_t a_wQdCount)
{
    uint32_t u32Offset = OS_DNS_HEADERSIZE;
    for (uint32_t u32 = 0; u32 < a_wQdCount; u32++)
    {
        char szName[OS_DNS_NAMESIZE];
        // The question count is only what the message claims, so the walk ends at the first name
        // that cannot be read or that has fewer than 4 bytes after it for type and class.
        // Questions printed before that stay printed.
        if (!OsDnsReadName(a_pbMessage, a_u32Length, &u32Offset, szName, sizeof(szName)) || a_u32Length - u32Offset < 4)
        {
            return;
        }
        // Values on the wire have the high byte first: 0x00 0x0C gives 12, which is PTR.
        const uint16_t wType = (uint16_t)((a_pbMessage[u32Offset] << 8) | a_pbMessage[u32Offset + 1]);
        const uint16_t wClass = (uint16_t)((a_pbMessage[u32Offset + 2] << 8) | a_pbMessage[u32Offset + 3]);
        u32Offset += 4;
        TraceQuestion(szName, wType, wClass, a_ptrace);
    }
}
} // namespace

const char *OsDnsTypeName(uint16_t a_wType, char *a_szBuffer, uint64_t a_u64BufferSize)
{
    return NameOf(s_atypename, sizeof(s_atypename) / sizeof(s_atypename[0]), a_wType, a_szBuffer, a_u64BufferSize);
}

const char *OsDnsClassName(uint16_t a_wClass, char *a_szBuffer, uint64_t a_u64BufferSize)
{
    return NameOf(s_aclassname, sizeof(s_aclassname) / sizeof(s_aclassname[0]), a_wClass, a_szBuffer, a_u64BufferSize);
}

// Prints the header line for each message that holds a full header, even if no question passes the
// filter. Questions are decoded here from the raw bytes; records come already decoded from the
// capture table.
void OsDnsConsoleTrace(FILE *a_pfile, int a_iHour, int a_iMinute, int a_iSecond, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                       const OsDnsServiceTable *a_posdnsservicetable, const OsDnsCaptureTable *a_posdnscapturetable)
{
    if (!a_pfile || !a_pbMessage || a_u32Length < OS_DNS_HEADERSIZE)
    {
        return;
    }
    const uint8_t *b = a_pbMessage;
    const uint16_t wQd = (uint16_t)((b[4] << 8) | b[5]);
    // The flags are cut from bytes 2 and 3. A byte 2 of 0x84 has bits 7 and 2 set and prints qr=1
    // and aa=1, with op, tc and rd at 0.
    fprintf(a_pfile, "%02d:%02d:%02d id=0x%04x rd=%u tc=%u aa=%u op=%u qr=%u rcode=%u ra=%u qd=%u an=%u ns=%u ar=%u\t\n", a_iHour, a_iMinute,
            a_iSecond, (unsigned)((b[0] << 8) | b[1]), b[2] & 1u, (b[2] >> 1) & 1u, (b[2] >> 2) & 1u, (b[2] >> 3) & 15u, (b[2] >> 7) & 1u,
            b[3] & 15u, (b[3] >> 7) & 1u, (unsigned)wQd, (unsigned)((b[6] << 8) | b[7]), (unsigned)((b[8] << 8) | b[9]),
            (unsigned)((b[10] << 8) | b[11]));
    fflush(a_pfile);
    Trace trace = {a_pfile, a_posdnsservicetable};
    TraceQuestions(&trace, a_pbMessage, a_u32Length, wQd);
    if (!a_posdnscapturetable)
    {
        return;
    }
    // The stored count is capped at the array size, so the loop stays inside aosdnsrecord.
    const uint32_t u32Count = a_posdnscapturetable->u32Count < OS_DNS_CAPTURECOUNT ? a_posdnscapturetable->u32Count : OS_DNS_CAPTURECOUNT;
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        const OsDnsRecord *p = &a_posdnscapturetable->aosdnsrecord[u32];
        // Starts empty for each record, so a failed inet_ntop prints no address; the IPv6 size
        // also has room for an IPv4 text.
        char szAddress[INET6_ADDRSTRLEN] = "";
        switch (p->wType)
        {
        case OS_DNSTYPE_A:
            inet_ntop(AF_INET, p->data.abIpv4, szAddress, sizeof(szAddress));
            fprintf(a_pfile, "  A: name=%s ttl=%u ipv4=%s\r\n", p->szName, p->u32Ttl, szAddress);
            break;
        case OS_DNSTYPE_AAAA:
            inet_ntop(AF_INET6, p->data.abIpv6, szAddress, sizeof(szAddress));
            fprintf(a_pfile, "  AAAA: name=%s ttl=%u ipv6=%s\r\n", p->szName, p->u32Ttl, szAddress);
            break;
        case OS_DNSTYPE_PTR:
            fprintf(a_pfile, "  PTR: name=%s ttl=%u host=%s\r\n", p->szName, p->u32Ttl, p->data.szPtr);
            break;
        case OS_DNSTYPE_SRV:
            fprintf(a_pfile, "  SRV: name=%s ttl=%u target=%s port=%u priority=%u weight=%u\r\n", p->szName, p->u32Ttl, p->data.osdnssrv.szTarget,
                    p->data.osdnssrv.wPort, p->data.osdnssrv.wPriority, p->data.osdnssrv.wWeight);
            break;
        case OS_DNSTYPE_TXT:
        {
            fprintf(a_pfile, "  TXT: name=%s ttl=%u ", p->szName, p->u32Ttl);
            const uint32_t u32Strings = p->data.osdnstxt.u32Count < OS_DNS_TXTSTRINGS ? p->data.osdnstxt.u32Count : OS_DNS_TXTSTRINGS;
            for (uint32_t u32String = 0; u32String < u32Strings; u32String++)
            {
                fprintf(a_pfile, "%.255s ", p->data.osdnstxt.aszString[u32String]);
            }
            fprintf(a_pfile, "\r\n");
            break;
        }
        // Goes on with the loop and skips the flush, since nothing was printed for this record.
        default:
            continue;
        }
        fflush(a_pfile);
    }
}
