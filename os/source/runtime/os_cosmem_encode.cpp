// Encoding and buffer functions of the memory module: Base64, percent-coding,
// bit ranges, checksums, byte swaps, pattern search and text masking.
#include "os_cosmem_encode.h"

#include <cstdlib>
#include <cstring>

#include "os_coslog.h"

namespace
{
// Converts and inspects raw memory in buffers the caller supplies: bytes to and from Base64 and
// percent text, runs of bits that are set, copied or logged, sums, byte swaps, pattern search, and
// an in-place XOR mask that rids a text of inner zero bytes. The value helpers turn one character
// into its number and answer -1 for a character outside their set, which the decoders test. The
// bit functions check a range with RangeFits first, because GetBit and SetBit do no bounds check
// of their own. No state is kept between calls; a running sum lives with the caller.
const char s_szBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char s_szBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char s_szHex[] = "0123456789ABCDEF";

// Either alphabet: "+" and "-" are 62, "/" and "_" are 63; -1 for anything else.
int Base64Value(unsigned char a_uc)
{
    if (a_uc >= 'A' && a_uc <= 'Z')
    {
        return a_uc - 'A';
    }
    if (a_uc >= 'a' && a_uc <= 'z')
    {
        return a_uc - 'a' + 26;
    }
    if (a_uc >= '0' && a_uc <= '9')
    {
        return a_uc - '0' + 52;
    }
    if (a_uc == '+' || a_uc == '-')
    {
        return 62;
    }
    if (a_uc == '/' || a_uc == '_')
    {
        return 63;
    }
    return -1;
}

// Takes both letter cases, although the encoder here writes only upper case. The result -1 lets
// the percent decoder tell a real escape from a stray percent sign.
int HexValue(unsigned char a_uc)
{
    if (a_uc >= '0' && a_uc <= '9')
    {
        return a_uc - '0';
    }
    if (a_uc >= 'A' && a_uc <= 'F')
    {
        return a_uc - 'A' + 10;
    }
    if (a_uc >= 'a' && a_uc <= 'f')
    {
        return a_uc - 'a' + 10;
    }
    return -1;
}

// Compares against fixed ranges rather than using isalnum, so the locale has no influence and
// bytes from 0x80 up are never alphanumeric.
bool IsAsciiAlnum(unsigned char a_uc)
{
    return (a_uc >= 'A' && a_uc <= 'Z') || (a_uc >= 'a' && a_uc <= 'z') || (a_uc >= '0' && a_uc <= '9');
}

// Bits are numbered from the top of each byte: bit 0 is 0x80 of byte 0, and bit 10 is 0x20 of byte
// 1. SetBit must keep the same numbering, or copied ranges would come out mirrored.
inline bool GetBit(const uint8_t *a_pu8, uint64_t a_u64Bit)
{
    return (a_pu8[a_u64Bit >> 3] >> (7 - (a_u64Bit & 7))) & 1;
}

inline void SetBit(uint8_t *a_pu8, uint64_t a_u64Bit, bool a_blSet)
{
    const uint8_t u8Mask = (uint8_t)(0x80u >> (a_u64Bit & 7));
    if (a_blSet)
    {
        a_pu8[a_u64Bit >> 3] |= u8Mask;
    }
    else
    {
        a_pu8[a_u64Bit >> 3] &= (uint8_t)~u8Mask;
    }
}

// A bit range lies inside its buffer.
inline bool RangeFits(uint32_t a_u32Size, uint32_t a_u32FirstBit, uint32_t a_u32Count)
{
    // Both sides are computed in 64 bits; in 32 bits a large first bit plus the count could wrap
    // to a small number and pass. A range ending exactly at the last bit fits.
    return (uint64_t)a_u32FirstBit + a_u32Count <= (uint64_t)a_u32Size * 8;
}
} // namespace

EOSSTS OsMemBase64Encode(char *a_szDst, uint32_t a_u32DstSize, uint32_t *a_pu32Length, const void *a_pvSrc, uint32_t a_u32SrcLength, bool a_blUrlSafe)
{
    if (!a_szDst || !a_u32DstSize || !a_pu32Length || !a_pvSrc)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    // Clearing the whole destination also supplies the terminator, since the loop below writes
    // none. After an overflow the groups already written stay there as a terminated text, while
    // the length remains 0.
    memset(a_szDst, 0, a_u32DstSize);
    *a_pu32Length = 0;
    if (!a_u32SrcLength)
    {
        return OS_STS_SUCCESS;
    }
    const char *szAlphabet = a_blUrlSafe ? s_szBase64Url : s_szBase64;
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvSrc);
    uint64_t u64Out = 0;
    for (uint64_t u64 = 0; u64 < a_u32SrcLength; u64 += 3)
    {
        // Four characters and the terminator must still fit.
        if (u64Out + 4 + 1 > a_u32DstSize)
        {
            OSLOG(1, "destination overflow...%d %d", (int)a_u32DstSize, (int)a_u32SrcLength);
            return OS_STS_FAILURE;
        }
        const uint64_t u64Left = a_u32SrcLength - u64;
        // Packs up to three bytes into 24 bits, with absent ones as zero, and then cuts them into
        // four 6-bit indexes. The single byte 0x4D gives 0x4D0000, hence indexes 19 and 16 and the
        // text "TQ==".
        const uint32_t u32Group = ((uint32_t)pu8[u64] << 16) | (u64Left > 1 ? (uint32_t)pu8[u64 + 1] << 8 : 0) | (u64Left > 2 ? (uint32_t)pu8[u64 + 2] : 0);
        a_szDst[u64Out++] = szAlphabet[(u32Group >> 18) & 63];
        a_szDst[u64Out++] = szAlphabet[(u32Group >> 12) & 63];
        a_szDst[u64Out++] = u64Left > 1 ? szAlphabet[(u32Group >> 6) & 63] : '=';
        a_szDst[u64Out++] = u64Left > 2 ? szAlphabet[u32Group & 63] : '=';
    }
    *a_pu32Length = (uint32_t)u64Out;
    return OS_STS_SUCCESS;
}

EOSSTS OsMemBase64Decode(void *a_pvDst, uint32_t a_u32DstSize, uint32_t *a_pu32Length, const char *a_szSrc, uint32_t a_u32SrcLength)
{
    if (!a_pvDst || !a_u32DstSize || !a_pu32Length || !a_szSrc)
    {
        OSLOG(1, "bad argument...%p %d %p %p", a_pvDst, (int)a_u32DstSize, (void *)a_pu32Length, (const void *)a_szSrc);
        return OS_STS_FAILURE;
    }
    // Whole groups of four are required, so the inner loop can read four characters without a
    // bounds check. Unpadded text is refused here, before the destination or the length is
    // touched.
    if (a_u32SrcLength % 4)
    {
        OSLOG(1, "bad length, not a multiple of 4...%d", (int)a_u32SrcLength);
        return OS_STS_FAILURE;
    }
    uint8_t *pu8Dst = static_cast<uint8_t *>(a_pvDst);
    memset(pu8Dst, 0, a_u32DstSize);
    *a_pu32Length = 0;
    uint32_t u32Out = 0;
    // Bounds check for each output byte. The caller's length grows along with the output, so after
    // a failure it still tells how many bytes were decoded.
    auto Put = [&](uint8_t a_u8) -> bool {
        if (u32Out >= a_u32DstSize)
        {
            OSLOG(1, "destination overflow...%d %d", (int)a_u32DstSize, (int)a_u32SrcLength);
            return false;
        }
        pu8Dst[u32Out++] = a_u8;
        *a_pu32Length = u32Out;
        return true;
    };
    const unsigned char *puc = reinterpret_cast<const unsigned char *>(a_szSrc);
    for (uint32_t u32 = 0; u32 < a_u32SrcLength; u32 += 4)
    {
        int aiValue[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; k++)
        {
            const unsigned char uc = puc[u32 + k];
            // With padding in the third place the group yields one byte, in the fourth place two.
            // Whatever follows the first padding character is not looked at.
            if (uc == '=')
            {
                // Padding ends the text: the bytes this group completed so far count.
                if (k >= 2 && !Put((uint8_t)((aiValue[0] << 2) | (aiValue[1] >> 4))))
                {
                    return OS_STS_FAILURE;
                }
                if (k == 3 && !Put((uint8_t)((aiValue[1] << 4) | (aiValue[2] >> 2))))
                {
                    return OS_STS_FAILURE;
                }
                return OS_STS_SUCCESS;
            }
            aiValue[k] = Base64Value(uc);
            if (aiValue[k] < 0)
            {
                OSLOG(1, "illegal character...Base64-%d", (int)uc);
                return OS_STS_FAILURE;
            }
        }
        // The cast to uint8_t drops the high bits that already went into the previous byte. "TWFu"
        // has the values 19, 22, 5 and 46, which give 77, 353 cut to 97, and 366 cut to 110:
        // "Man".
        if (!Put((uint8_t)((aiValue[0] << 2) | (aiValue[1] >> 4))) || !Put((uint8_t)((aiValue[1] << 4) | (aiValue[2] >> 2))) || !Put((uint8_t)((aiValue[2] << 6) | aiValue[3])))
        {
            return OS_STS_FAILURE;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemPercentEncode(char *a_szDst, uint32_t a_u32DstSize, uint32_t *a_pu32Count, const void *a_pvSrc, uint32_t a_u32SrcLength)
{
    if (a_pu32Count)
    {
        *a_pu32Count = 0;
    }
    // Demands room for the worst case, three characters per byte plus the terminator, whatever the
    // content. Ten bytes need 31 even if none of them gets escaped. The product is taken in 64
    // bits so that it cannot wrap.
    if (!a_szDst || (uint64_t)a_u32SrcLength * 3 + 1 > a_u32DstSize)
    {
        OSLOG(1, "destination is too small...%d %d", (int)a_u32DstSize, (int)a_u32SrcLength);
        return OS_STS_OVERFLOW;
    }
    // A null source is accepted when its length is zero; the result is then an empty text and
    // success.
    if (!a_pvSrc && a_u32SrcLength)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    memset(a_szDst, 0, a_u32DstSize);
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvSrc);
    uint32_t u32Out = 0;
    for (uint32_t u32 = 0; u32 < a_u32SrcLength; u32++)
    {
        if (IsAsciiAlnum(pu8[u32]))
        {
            a_szDst[u32Out++] = (char)pu8[u32];
        }
        else
        {
            // Everything but ASCII letters and digits is escaped, including "-", "_", "." and "~";
            // a blank becomes "%20".
            a_szDst[u32Out++] = '%';
            a_szDst[u32Out++] = s_szHex[pu8[u32] >> 4];
            a_szDst[u32Out++] = s_szHex[pu8[u32] & 15];
        }
    }
    if (a_pu32Count)
    {
        *a_pu32Count = u32Out;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemPercentDecode(void *a_pvDst, uint32_t a_u32DstSize, uint32_t *a_pu32Count, const char *a_szSrc, uint32_t a_u32SrcLength)
{
    if (a_pu32Count)
    {
        *a_pu32Count = 0;
    }
    // Decoding never lengthens the data, so the source length is enough room. That leaves no place
    // for a terminator when nothing was escaped and the sizes are equal; callers should rely on
    // the count.
    if (!a_pvDst || a_u32DstSize < a_u32SrcLength)
    {
        OSLOG(1, "destination is too small...%d %d", (int)a_u32DstSize, (int)a_u32SrcLength);
        return OS_STS_OVERFLOW;
    }
    if (!a_szSrc && a_u32SrcLength)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    uint8_t *pu8Dst = static_cast<uint8_t *>(a_pvDst);
    memset(pu8Dst, 0, a_u32DstSize);
    const unsigned char *puc = reinterpret_cast<const unsigned char *>(a_szSrc);
    uint32_t u32Out = 0;
    uint32_t u32 = 0;
    // Written as a subtraction because u32 + 3 could wrap near the top of the range. u32 never
    // passes the length, so the difference cannot go below zero.
    while (a_u32SrcLength - u32 >= 3)
    {
        // Each digit is looked up only if the part before it matched. A malformed escape is no
        // error: just one character is copied and scanning resumes at the next, so "%%41" decodes
        // to "%A". A plus sign stays a plus sign.
        const int iHigh = puc[u32] == '%' ? HexValue(puc[u32 + 1]) : -1;
        const int iLow = iHigh >= 0 ? HexValue(puc[u32 + 2]) : -1;
        if (iLow >= 0)
        {
            pu8Dst[u32Out++] = (uint8_t)((iHigh << 4) | iLow);
            u32 += 3;
        }
        else
        {
            pu8Dst[u32Out++] = puc[u32++];
        }
    }
    // The one or two characters left are too few for an escape and are copied as they are.
    while (u32 < a_u32SrcLength)
    {
        pu8Dst[u32Out++] = puc[u32++];
    }
    if (a_pu32Count)
    {
        *a_pu32Count = u32Out;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemFillBits(void *a_pvBuffer, uint32_t a_u32Size, uint32_t a_u32FirstBit, uint32_t a_u32Count, bool a_blSet)
{
    if (!a_pvBuffer || !a_u32Size || !a_u32Count || !RangeFits(a_u32Size, a_u32FirstBit, a_u32Count))
    {
        OSLOG(64, "OsMemCpyBits failed...%p %d %d %d %d", a_pvBuffer, (int)a_u32Size, (int)a_u32FirstBit, (int)a_u32Count, (int)a_blSet);
        return OS_STS_FAILURE;
    }
    uint8_t *pu8 = static_cast<uint8_t *>(a_pvBuffer);
    // Whole bytes are filled at once; any other range goes bit by bit, which leaves the
    // neighbouring bits in the edge bytes alone. Setting 4 bits from bit 6 ORs 0x03 into byte 0
    // and 0xC0 into byte 1.
    if ((a_u32FirstBit % 8) == 0 && (a_u32Count % 8) == 0)
    {
        memset(pu8 + a_u32FirstBit / 8, a_blSet ? 0xFF : 0x00, a_u32Count / 8);
        return OS_STS_SUCCESS;
    }
    for (uint64_t u64 = 0; u64 < a_u32Count; u64++)
    {
        SetBit(pu8, a_u32FirstBit + u64, a_blSet);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemCpyBits(void *a_pvDst, uint32_t a_u32DstSize, uint32_t a_u32DstFirstBit, const void *a_pvSrc, uint32_t a_u32SrcSize, uint32_t a_u32SrcFirstBit, uint32_t a_u32Count)
{
    if (!a_pvDst || !a_u32DstSize || !a_pvSrc || !a_u32SrcSize || !a_u32Count || !RangeFits(a_u32DstSize, a_u32DstFirstBit, a_u32Count) ||
        !RangeFits(a_u32SrcSize, a_u32SrcFirstBit, a_u32Count))
    {
        // The last two numbers are the bits each buffer holds.
        OSLOG(64, "OsMemCpyBits failed...%p %d %d %p %d %d %d %d %d", a_pvDst, (int)a_u32DstSize, (int)a_u32DstFirstBit, a_pvSrc, (int)a_u32SrcSize, (int)a_u32SrcFirstBit, (int)a_u32Count,
              (int)((uint64_t)a_u32DstSize * 8), (int)((uint64_t)a_u32SrcSize * 8));
        return OS_STS_FAILURE;
    }
    uint8_t *pu8Dst = static_cast<uint8_t *>(a_pvDst);
    const uint8_t *pu8Src = static_cast<const uint8_t *>(a_pvSrc);
    // All three values must be multiples of eight for a byte copy. Equal but odd offsets in both
    // buffers still take the bit loop.
    if ((a_u32DstFirstBit % 8) == 0 && (a_u32SrcFirstBit % 8) == 0 && (a_u32Count % 8) == 0)
    {
        // memmove rather than memcpy, so that source and destination may overlap within one
        // buffer.
        memmove(pu8Dst + a_u32DstFirstBit / 8, pu8Src + a_u32SrcFirstBit / 8, a_u32Count / 8);
        return OS_STS_SUCCESS;
    }
    for (uint64_t u64 = 0; u64 < a_u32Count; u64++)
    {
        SetBit(pu8Dst, a_u32DstFirstBit + u64, GetBit(pu8Src, a_u32SrcFirstBit + u64));
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemDumpBits(const void *a_pvBuffer, uint32_t a_u32Size, uint32_t a_u32FirstBit, uint32_t a_u32Count, bool a_blRulers)
{
    const uint64_t u64Bits = (uint64_t)a_u32Size * 8;
    // A count of zero means everything from the first bit to the end. If the first bit lies past
    // the end the result is 0, which the next check rejects.
    const uint64_t u64Count = a_u32Count ? a_u32Count : (a_u32FirstBit < u64Bits ? u64Bits - a_u32FirstBit : 0);
    if (!a_pvBuffer || !a_u32Size || !u64Count || a_u32FirstBit + u64Count > u64Bits)
    {
        OSLOG(64, "OsMemDumpBits failed...%p %d %d %d", a_pvBuffer, (int)a_u32Size, (int)a_u32FirstBit, (int)a_u32Count);
        return OS_STS_FAILURE;
    }
    // Prefix, the characters with a blank after every eight, terminator.
    static const char szPrefix[] = "dspbits>>> ";
    // An upper bound: sizeof already counts the prefix's terminator, and a full last group gets no
    // blank. For 16 bits it reserves 31 characters, of which 29 are used.
    const uint64_t u64Line = sizeof(szPrefix) + u64Count + u64Count / 8 + 1;
    char *szLine = static_cast<char *>(OsMemQuickAlloc(u64Line));
    if (!szLine)
    {
        OSLOG(64, "OsMemDumpBits failed...%p %d %d %d", a_pvBuffer, (int)a_u32Size, (int)a_u32FirstBit, (int)a_u32Count);
        return OS_STS_FAILURE;
    }
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvBuffer);
    // 0: hundreds, 1: tens, 2: units, 3: "~", 4: the bits.
    for (int iRow = a_blRulers ? 0 : 4; iRow <= 4; iRow++)
    {
        // Leading ruler rows that would hold nothing but zeros are left out.
        if ((iRow == 0 && u64Count < 100) || (iRow == 1 && u64Count < 10))
        {
            continue;
        }
        memcpy(szLine, szPrefix, sizeof(szPrefix) - 1);
        uint64_t u64Out = sizeof(szPrefix) - 1;
        for (uint64_t u64 = 0; u64 < u64Count; u64++)
        {
            if (u64 && (u64 % 8) == 0)
            {
                szLine[u64Out++] = ' ';
            }
            char c;
            switch (iRow)
            {
            case 0:
                // The rulers count from the first dumped bit, not from the start of the buffer,
                // and repeat after 1000: position 1234 shows 2, 3 and 4.
                c = (char)('0' + (u64 / 100) % 10);
                break;
            case 1:
                c = (char)('0' + (u64 / 10) % 10);
                break;
            case 2:
                c = (char)('0' + u64 % 10);
                break;
            case 3:
                c = '~';
                break;
            default:
                c = GetBit(pu8, a_u32FirstBit + u64) ? '1' : '0';
                break;
            }
            szLine[u64Out++] = c;
        }
        szLine[u64Out] = 0;
        OSLOG(1, "%s", szLine);
    }
    free(szLine);
    return OS_STS_SUCCESS;
}

// Ones' complement sum of 16-bit words, inverted at the end. The bytes 01 02 03 add up to 0x0201 +
// 0x03 = 0x0204 and return 0xFDFB. A null buffer or a length below 1 returns 0.
uint16_t OsMemChecksum(const void *a_pvBuffer, int32_t a_i32Length)
{
    if (!a_pvBuffer || a_i32Length < 1)
    {
        return 0;
    }
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvBuffer);
    uint64_t u64Sum = 0;
    int32_t i32 = 0;
    for (; i32 + 1 < a_i32Length; i32 += 2)
    {
        // The word is assembled low byte first by hand, so the result does not depend on the
        // machine's byte order or on the buffer's alignment.
        u64Sum += (uint32_t)pu8[i32] | ((uint32_t)pu8[i32 + 1] << 8);
    }
    if (i32 < a_i32Length)
    {
        u64Sum += pu8[i32];
    }
    // Fold the carries back until none is left (twice for any 32-bit sum).
    while (u64Sum >> 16)
    {
        u64Sum = (u64Sum & 0xFFFF) + (u64Sum >> 16);
    }
    return (uint16_t)~u64Sum;
}

// Adds to the value already in the caller's sum, so a buffer can be summed in pieces; the caller
// must set it to zero before the first one. The stored sum stays unfolded, and only the return
// value is reduced to 16 bits. Unlike OsMemChecksum it adds single bytes and does not invert.
uint16_t OsMemByteSum(const void *a_pvBuffer, uint32_t a_u32Length, uint32_t *a_pu32Sum)
{
    uint32_t u32Local = 0;
    uint32_t *pu32Sum = a_pu32Sum ? a_pu32Sum : &u32Local;
    if (a_pvBuffer)
    {
        const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvBuffer);
        for (uint32_t u32 = 0; u32 < a_u32Length; u32++)
        {
            *pu32Sum += pu8[u32];
        }
    }
    uint32_t u32Folded = (*pu32Sum & 0xFFFF) + (*pu32Sum >> 16);
    // The first fold can itself carry: 0xFFFFFFFF becomes 0x1FFFE, and this second one makes it
    // 0xFFFF. A third is never needed.
    u32Folded = (u32Folded & 0xFFFF) + (u32Folded >> 16);
    return (uint16_t)u32Folded;
}

void OsMemSwap16(void *a_pvDst, const void *a_pvSrc, uint64_t a_u64Length)
{
    if (!a_pvDst || !a_pvSrc)
    {
        return;
    }
    uint8_t *pu8Dst = static_cast<uint8_t *>(a_pvDst);
    const uint8_t *pu8Src = static_cast<const uint8_t *>(a_pvSrc);
    // Only whole pairs are handled; with an odd length the last destination byte is not written.
    for (uint64_t u64 = 0; u64 + 1 < a_u64Length; u64 += 2)
    {
        // Both bytes are read before either is written, so source and destination may be the same
        // buffer.
        const uint8_t u8First = pu8Src[u64];
        const uint8_t u8Second = pu8Src[u64 + 1];
        pu8Dst[u64] = u8Second;
        pu8Dst[u64 + 1] = u8First;
    }
}

// The length counts from the start of the buffer, not from the start position, and so does the
// returned offset. A search can therefore go on from the last hit plus one. Bad arguments and no
// match both return -1.
int64_t OsMemFind(const void *a_pvBuffer, int64_t a_i64Start, int64_t a_i64Length, const void *a_pvPattern, int64_t a_i64PatternLength)
{
    if (!a_pvBuffer || !a_pvPattern || a_i64Start < 0 || a_i64Start >= a_i64Length || a_i64PatternLength <= 0)
    {
        return -1;
    }
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvBuffer);
    const void *pvHit = memmem(pu8 + a_i64Start, (size_t)(a_i64Length - a_i64Start), a_pvPattern, (size_t)a_i64PatternLength);
    return pvHit ? static_cast<const uint8_t *>(pvHit) - pu8 : -1;
}

// Turns the text in place into mask byte, masked text, closing mask byte and zero, which makes it
// one zero-terminated string. The bytes 41 42 00 00 become 01 40 43 01 00, so a fifth byte of room
// is needed. Returns the text length plus one, here 3, or -1 with the text unchanged.
int32_t OsMemXorPack(uint8_t *a_pu8Text, uint32_t a_u32Size)
{
    // The text runs to its first pair of zero bytes.
    int64_t i64End = -1;
    for (uint32_t u32 = 0; a_pu8Text && u32 + 1 < a_u32Size; u32++)
    {
        if (a_pu8Text[u32] == 0 && a_pu8Text[u32 + 1] == 0)
        {
            i64End = u32;
            break;
        }
    }
    // The packed form needs the mask byte in front, the closing mask byte and a zero.
    if (i64End < 0 || (uint64_t)i64End + 3 > a_u32Size)
    {
        OSLOG(64, "OsMemXorPack failed...%p %d", (void *)a_pu8Text, (int)a_u32Size);
        return -1;
    }
    const uint32_t u32Length = (uint32_t)i64End;
    bool ablUsed[256] = {};
    ablUsed[a_pu8Text[0]] = true;
    for (uint32_t u32 = 0; u32 < u32Length; u32++)
    {
        ablUsed[a_pu8Text[u32]] = true;
    }
    // Picks the smallest nonzero value absent from the text. A byte XORed with the mask is zero
    // only if it equals the mask, so no masked byte can end the string early. A text using all 255
    // nonzero values has no mask and fails.
    uint32_t u32Mask = 1;
    while (u32Mask < 256 && ablUsed[u32Mask])
    {
        u32Mask++;
    }
    if (u32Mask == 256)
    {
        OSLOG(64, "OsMemXorPack failed...%p %d", (void *)a_pu8Text, (int)a_u32Size);
        return -1;
    }
    // Runs from the end because each byte moves up one place; going forward would overwrite bytes
    // not yet read.
    for (uint32_t u32 = u32Length; u32 > 0; u32--)
    {
        a_pu8Text[u32] = (uint8_t)(a_pu8Text[u32 - 1] ^ u32Mask);
    }
    a_pu8Text[0] = (uint8_t)u32Mask;
    a_pu8Text[u32Length + 1] = (uint8_t)u32Mask;
    a_pu8Text[u32Length + 2] = 0;
    if (u32Length + 2 < 54 && u32Length + 3 < a_u32Size)
    {
        a_pu8Text[u32Length + 3] = 0;
    }
    return (int32_t)(u32Length + 1);
}

// Reverses OsMemXorPack in place, taking the mask from the first byte. The return value counts
// both closing zeros: 01 40 43 01 00 gives back 41 42 00 00 and returns 4.
int32_t OsMemXorUnpack(uint8_t *a_pu8Text, uint32_t a_u32Size)
{
    if (!a_pu8Text || !a_u32Size)
    {
        OSLOG(64, "OsMemXorUnpack failed...%p %d", (void *)a_pu8Text, (int)a_u32Size);
        return -1;
    }
    if (a_pu8Text[0] == 0)
    {
        // Nothing masked: an empty text.
        if (a_u32Size > 1)
        {
            a_pu8Text[1] = 0;
        }
        return 1;
    }
    uint32_t u32Zero = 1;
    while (u32Zero < a_u32Size && a_pu8Text[u32Zero] != 0)
    {
        u32Zero++;
    }
    // No terminator was found within the buffer; it is left unchanged.
    if (u32Zero >= a_u32Size)
    {
        OSLOG(64, "OsMemXorUnpack failed...%p %d", (void *)a_pu8Text, (int)a_u32Size);
        return -1;
    }
    const uint8_t u8Mask = a_pu8Text[0];
    // Runs forward since each byte moves down one place. The closing mask byte XORed with itself
    // yields the first zero.
    for (uint32_t u32 = 1; u32 < u32Zero; u32++)
    {
        a_pu8Text[u32 - 1] = (uint8_t)(a_pu8Text[u32] ^ u8Mask);
    }
    // The closing mask byte became the first zero; the second follows it.
    a_pu8Text[u32Zero - 1] = 0;
    return (int32_t)u32Zero;
}
