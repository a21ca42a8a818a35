// Status codes and bounded text functions, text search and version texts,
// processor identification and the performance counter.
//
// Every function checks its arguments first and never writes past the
// capacity it is given; a result that does not fit leaves the destination
// empty. Failures are written to the process log, which itself formats with
// these functions: a failure reported while this module is already reporting
// on the same thread is not reported again, so nothing can recurse.
#include "os_cosstring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <poll.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Not zero while this thread is inside the log call made by SSTRLOG. It is thread local so that
// one thread that is reporting does not silence the failures of another thread. The macro raises
// it before the call and lowers it after, so log formatting that fails in here finds it raised and
// stays quiet.
thread_local int s_iReporting = 0;

// Failure lines keep the caller's last-error value and are never nested.
#define SSTRLOG(level, ...)                \
    do                                     \
    {                                      \
        if (s_iReporting == 0)             \
        {                                  \
            const int iErrno_ = errno;     \
            s_iReporting++;                \
            OSLOG((level), __VA_ARGS__);   \
            s_iReporting--;                \
            errno = iErrno_;               \
        }                                  \
    } while (0)

// The %p conversion expects a void pointer, so log arguments of other pointer types pass through
// here. The const is dropped for printing only; nothing writes through the result.
inline void *Pv(const void *a_pv)
{
    return const_cast<void *>(a_pv);
}

// Sizes are logged with %u, so only the low 32 bits of a 64-bit size show: 0x100000005 appears as
// 5.
inline unsigned U32(uint64_t a_u64)
{
    return (unsigned)a_u64;
}

// A fixed set of six characters that does not depend on the locale. The terminator is not one of
// them, so loops that skip space stop at the end of a text without a test of their own.
inline bool IsSpace(char a_c)
{
    return a_c == ' ' || a_c == '\t' || a_c == '\n' || a_c == '\v' || a_c == '\f' || a_c == '\r';
}

// The cast matters: tolower is undefined for negative values other than EOF, and bytes above 0x7F
// are negative where char is signed. It folds one byte at a time, so multi-byte UTF-8 letters are
// not folded as characters.
inline int Lower(char a_c)
{
    return tolower((unsigned char)a_c);
}

// Counts units before the terminator. The bound is tested before the unit is read, so nothing at
// or past a_u64Max is touched, and a result equal to a_u64Max means that no terminator was found.
size_t Wcsnlen(const OSWCHAR *a_sz, uint64_t a_u64Max)
{
    size_t n = 0;
    while (n < a_u64Max && a_sz[n])
    {
        n++;
    }
    return n;
}

// A text that may lack a terminator within a_u64Max characters, made safe to
// print: the text itself when it is terminated in time, else a bounded copy.
const char *ShowN(const char *a_sz, uint64_t a_u64Max, char *a_szBuf, size_t a_sizeBuf)
{
    if (memchr(a_sz, 0, a_u64Max))
    {
        return a_sz;
    }
    // One byte of the buffer is kept for the terminator. The result may point into a_szBuf, so the
    // buffer has to live until the log call that prints it is done.
    size_t n = a_u64Max < a_sizeBuf - 1 ? (size_t)a_u64Max : a_sizeBuf - 1;
    memcpy(a_szBuf, a_sz, n);
    a_szBuf[n] = 0;
    return a_szBuf;
}

// UTF-16 to UTF-8 for log lines, at most a_u64Max units, bounded by the buffer.
const char *Utf8Of(const OSWCHAR *a_sz, uint64_t a_u64Max, char *a_szBuf, size_t a_sizeBuf)
{
    // Joins each surrogate pair into one code point and then encodes it in one to four bytes. D83D
    // DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
    size_t o = 0;
    for (uint64_t i = 0; i < a_u64Max && a_sz[i]; i++)
    {
        uint32_t u32 = a_sz[i];
        // The low half is looked at only when it still lies within a_u64Max. A half without its
        // partner falls to the next branch and is shown as U+FFFD.
        if (u32 >= 0xD800 && u32 < 0xDC00 && i + 1 < a_u64Max && a_sz[i + 1] >= 0xDC00 && a_sz[i + 1] < 0xE000)
        {
            u32 = 0x10000 + ((u32 - 0xD800) << 10) + (a_sz[i + 1] - 0xDC00);
            i++;
        }
        else if (u32 >= 0xD800 && u32 < 0xE000)
        {
            u32 = 0xFFFD;
        }
        char sz[4];
        size_t n;
        if (u32 < 0x80)
        {
            sz[0] = (char)u32;
            n = 1;
        }
        else if (u32 < 0x800)
        {
            sz[0] = (char)(0xC0 | (u32 >> 6));
            sz[1] = (char)(0x80 | (u32 & 0x3F));
            n = 2;
        }
        else if (u32 < 0x10000)
        {
            sz[0] = (char)(0xE0 | (u32 >> 12));
            sz[1] = (char)(0x80 | ((u32 >> 6) & 0x3F));
            sz[2] = (char)(0x80 | (u32 & 0x3F));
            n = 3;
        }
        else
        {
            sz[0] = (char)(0xF0 | (u32 >> 18));
            sz[1] = (char)(0x80 | ((u32 >> 12) & 0x3F));
            sz[2] = (char)(0x80 | ((u32 >> 6) & 0x3F));
            sz[3] = (char)(0x80 | (u32 & 0x3F));
            n = 4;
        }
        // Stops before a sequence that would not leave room for the terminator, so a shortened
        // text still ends on a whole character.
        if (o + n >= a_sizeBuf)
        {
            break;
        }
        memcpy(a_szBuf + o, sz, n);
        o += n;
    }
    a_szBuf[o] = 0;
    return a_szBuf;
}

// One code point from UTF-8; a malformed byte stands for U+FFFD and is skipped.
uint32_t Utf8Next(const unsigned char *&a_pu8)
{
    // The lead byte tells how many continuation bytes follow, and each of them adds six bits: E2
    // 82 AC gives 2, then 0x82, then 0x20AC. The pointer moves on by at least one byte in every
    // case, so callers that loop to the terminator come to an end.
    const unsigned char *p = a_pu8;
    uint32_t u32 = p[0];
    size_t n = 0;
    uint32_t u32Min = 0;
    if (u32 < 0x80)
    {
        a_pu8 = p + 1;
        return u32;
    }
    else if ((u32 & 0xE0) == 0xC0)
    {
        n = 1;
        u32 &= 0x1F;
        u32Min = 0x80;
    }
    else if ((u32 & 0xF0) == 0xE0)
    {
        n = 2;
        u32 &= 0x0F;
        u32Min = 0x800;
    }
    else if ((u32 & 0xF8) == 0xF0)
    {
        n = 3;
        u32 &= 0x07;
        u32Min = 0x10000;
    }
    else
    {
        a_pu8 = p + 1;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= n; i++)
    {
        // A terminator fails this test too, so a sequence cut off by the end of the text is never
        // read past it. Only the lead byte is skipped, and the next call looks at the following
        // byte afresh.
        if ((p[i] & 0xC0) != 0x80)
        {
            a_pu8 = p + 1;
            return 0xFFFD;
        }
        u32 = (u32 << 6) | (p[i] & 0x3F);
    }
    a_pu8 = p + 1 + n;
    // Refuses encodings longer than needed, values above the Unicode range and surrogates. C0 80
    // decodes to 0, which is below the minimum of 0x80 for two bytes, so it yields U+FFFD with
    // both bytes consumed.
    if (u32 < u32Min || u32 > 0x10FFFF || (u32 >= 0xD800 && u32 < 0xE000))
    {
        return 0xFFFD;
    }
    return u32;
}

// ---------------------------------------------------------------------------
// Copy and append, shared by the narrow and wide forms.

template <class C>
size_t Len(const C *a_sz, uint64_t a_u64Max)
{
    if constexpr (sizeof(C) == 1)
    {
        return strnlen(a_sz, a_u64Max);
    }
    else
    {
        return Wcsnlen(a_sz, a_u64Max);
    }
}

// Copies at most a_u64Count characters of src; false when they and the
// terminator do not fit (the destination is then left as it was).
template <class C>
bool CopyN(C *a_szDst, uint64_t a_u64DstSize, const C *a_szSrc, uint64_t a_u64Count)
{
    // The source is scanned no further than the smaller of the count and the capacity, so a
    // counted source needs no terminator and a very long one is not walked to its end.
    uint64_t u64Max = a_u64Count < a_u64DstSize ? a_u64Count : a_u64DstSize;
    size_t n = Len(a_szSrc, u64Max);
    // With a capacity of 4, "abc" gives 3 and fits with its terminator, while "abcd" gives 4 and
    // is refused. A count below the capacity can never be refused, as at most that many characters
    // are copied.
    if (n >= a_u64DstSize)
    {
        return false;
    }
    // A move rather than a copy, so source and destination may overlap. The terminator is written
    // last because it may land on a source character.
    memmove(a_szDst, a_szSrc, n * sizeof(C));
    a_szDst[n] = 0;
    return true;
}

// Finds the end of the text already there and hands the remaining room to CopyN. It returns false
// for a destination without a terminator inside its capacity as well as for a source that does not
// fit; in both cases nothing has been written.
template <class C>
bool CatN(C *a_szDst, uint64_t a_u64DstSize, const C *a_szSrc, uint64_t a_u64Count)
{
    size_t nDst = Len(a_szDst, a_u64DstSize);
    if (nDst >= a_u64DstSize)
    {
        return false;
    }
    return CopyN(a_szDst + nDst, a_u64DstSize - nDst, a_szSrc, a_u64Count);
}

// Formats into dst; -1 (dst emptied) when it does not fit or the format fails.
int Vformat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, va_list a_valist)
{
    int i = vsnprintf(a_szDst, a_u64DstSize, a_szFormat, a_valist);
    // vsnprintf answers the length the full text would have, so a result equal to the capacity
    // already means that the last character was cut off. The cut text is discarded rather than
    // left for the caller.
    if (i < 0 || (uint64_t)i >= a_u64DstSize)
    {
        a_szDst[0] = 0;
        return -1;
    }
    return i;
}

// The common body of the printf forms: checks the arguments, formats, and logs a failure under the
// name of the public function. It uses up the va_list it is given, so a caller that wants to keep
// its own passes a copy.
int VformatChecked(const char *a_szName, char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, va_list a_valist)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        SSTRLOG(64, "%s failed...%p %u %p", a_szName, Pv(a_szDst), U32(a_u64DstSize), Pv(a_szFormat));
        return -1;
    }
    // Formatting may change errno; the caller's value is put back before the failure is logged, so
    // neither path alters it.
    int iErrno = errno;
    int i = Vformat(a_szDst, a_u64DstSize, a_szFormat, a_valist);
    errno = iErrno;
    if (i < 0)
    {
        SSTRLOG(64, "%s failed...<%s>", a_szName, a_szFormat);
    }
    return i;
}

// Writes the digits of an unsigned value from the lowest up into a local buffer and then copies
// them in reverse. When they do not fit, the destination stays untouched and *a_pblFits is false;
// the caller acts on that flag.
template <class T>
T FromDigits(T a_tValue, bool a_blNegative, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix, bool *a_pblFits)
{
    // Large enough for the longest case, 64 binary digits of a 64-bit value, with room for a sign.
    char sz[72];
    size_t n = 0;
    // The test comes after the first digit so that zero gives "0" and not an empty text.
    do
    {
        int iDigit = (int)(a_tValue % (T)a_iRadix);
        sz[n++] = (char)(iDigit < 10 ? '0' + iDigit : 'a' + iDigit - 10);
        a_tValue /= (T)a_iRadix;
    } while (a_tValue);
    if (a_blNegative)
    {
        sz[n++] = '-';
    }
    *a_pblFits = n < a_u64DstSize;
    if (*a_pblFits)
    {
        for (size_t i = 0; i < n; i++)
        {
            a_szDst[i] = sz[n - 1 - i];
        }
        a_szDst[n] = 0;
    }
    return a_tValue;
}

// Integer to text: a minus sign only in radix 10, other radixes show the
// two's complement.
template <class S, class U>
char *FromNum(const char *a_szName, S a_sValue, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix)
{
    if (!a_szDst || !a_u64DstSize)
    {
        SSTRLOG(64, "%s failed...%p %u", a_szName, Pv(a_szDst), U32(a_u64DstSize));
        return nullptr;
    }
    bool blFits = false;
    // A radix outside 2 to 36 skips the conversion and leaves blFits false, so it ends in the same
    // failure path as a buffer that is too small: emptied destination, null result.
    if (a_iRadix >= 2 && a_iRadix <= 36)
    {
        bool blNegative = a_iRadix == 10 && a_sValue < 0;
        // The negation is done in the unsigned type because the smallest signed value has no
        // positive counterpart: for 32 bits, -2147483648 becomes 2147483648. In radix 16 the value
        // -1 is simply reinterpreted and prints as ffffffff.
        U uValue = blNegative ? (U)0 - (U)a_sValue : (U)a_sValue;
        FromDigits<U>(uValue, blNegative, a_szDst, a_u64DstSize, a_iRadix, &blFits);
    }
    if (!blFits)
    {
        a_szDst[0] = 0;
        SSTRLOG(64, "%s failed...<%s>", a_szName, a_szDst);
        return nullptr;
    }
    return a_szDst;
}

// Splits a text in place: it overwrites the delimiter after each token with a terminator and
// remembers the next position in the caller's context. On "a,,b" with "," it returns "a", then
// "b", then null, since a run of delimiters counts as one. Tokens point into the caller's text and
// last only as long as it does.
template <class C>
C *Tok(C *a_szText, const C *a_szDelimiters, C **a_pszContext)
{
    auto isDelimiter = [a_szDelimiters](C c) {
        for (const C *p = a_szDelimiters; *p; p++)
        {
            if (*p == c)
            {
                return true;
            }
        }
        return false;
    };
    // A text starts a new scan; null goes on from the context of the call before. The context
    // holds all the state, so scans of several texts can be interleaved.
    C *p = a_szText ? a_szText : *a_pszContext;
    if (!p)
    {
        return nullptr;
    }
    while (*p && isDelimiter(*p))
    {
        p++;
    }
    // The context is left on the terminator, so further calls with a null text keep answering
    // null.
    if (!*p)
    {
        *a_pszContext = p;
        return nullptr;
    }
    C *pEnd = p;
    while (*pEnd && !isDelimiter(*pEnd))
    {
        pEnd++;
    }
    // Steps past the delimiter only when there is one. A token that ends with the text leaves the
    // context on the terminator, so the next call does not read beyond it.
    if (*pEnd)
    {
        *pEnd = 0;
        pEnd++;
    }
    *a_pszContext = pEnd;
    return p;
}

// ---------------------------------------------------------------------------
// Wide formatting. The conversions are the narrow printf ones; %s takes UTF-8
// text, %S (and %ls) UTF-16 text, %c and %C a character code.

struct WideOut
{
    OSWCHAR *m_szDst;
    uint64_t m_u64DstSize;
    // Units written so far, without a terminator; WideVformat adds that once the whole format has
    // succeeded.
    uint64_t m_u64Len = 0;
    // Set by the first unit that does not fit and never cleared. The loops test it so that they
    // stop early, and WideVformat turns it into a failure.
    bool m_blOverflow = false;

    void Put(OSWCHAR a_wc)
    {
        // The extra one keeps a unit free for the terminator: a capacity of 4 takes three units.
        if (m_u64Len + 1 < m_u64DstSize)
        {
            m_szDst[m_u64Len++] = a_wc;
        }
        else
        {
            m_blOverflow = true;
        }
    }
    void PutCodePoint(uint32_t a_u32)
    {
        // Code points above 0xFFFF need two units. 0x1F600 less 0x10000 is 0xF600, which splits
        // into D83D and DE00.
        if (a_u32 >= 0x10000 && a_u32 <= 0x10FFFF)
        {
            a_u32 -= 0x10000;
            Put((OSWCHAR)(0xD800 + (a_u32 >> 10)));
            Put((OSWCHAR)(0xDC00 + (a_u32 & 0x3FF)));
        }
        else
        {
            Put((OSWCHAR)(a_u32 > 0x10FFFF ? 0xFFFD : a_u32));
        }
    }
    void Pad(uint64_t a_u64Count)
    {
        for (uint64_t i = 0; i < a_u64Count && !m_blOverflow; i++)
        {
            Put(u' ');
        }
    }
    void PutUtf8(const char *a_sz)
    {
        const unsigned char *p = (const unsigned char *)a_sz;
        while (*p && !m_blOverflow)
        {
            PutCodePoint(Utf8Next(p));
        }
    }
};

// Formats one conversion of the narrow printf family into the output.
template <class T>
bool PutNumber(WideOut &a_out, const char *a_szSpec, T a_tValue)
{
    // Most results fit the local buffer. A longer one, such as a large width or a double in %f
    // with hundreds of digits, is formatted a second time into a heap block of exactly the length
    // the first call reported.
    char sz[128];
    int n = snprintf(sz, sizeof(sz), a_szSpec, a_tValue);
    if (n < 0)
    {
        return false;
    }
    if ((size_t)n < sizeof(sz))
    {
        a_out.PutUtf8(sz);
        return true;
    }
    char *psz = (char *)malloc((size_t)n + 1);
    if (!psz)
    {
        return false;
    }
    snprintf(psz, (size_t)n + 1, a_szSpec, a_tValue);
    a_out.PutUtf8(psz);
    free(psz);
    return true;
}

// The order of these values is the index into s_aszLength in WideVformat, so the enum and that
// table have to change together.
enum ELength
{
    LEN_NONE,
    LEN_HH,
    LEN_H,
    LEN_L,
    LEN_LL,
    LEN_Z,
    LEN_J,
    LEN_T,
    LEN_LD
};

// Walks the format once. Texts and characters are written here, because their width and precision
// count UTF-16 units; each number is handed to snprintf with a narrow specification rebuilt from
// the parsed parts. It returns the length or -1, and terminates the destination only on success,
// so the caller has to clear it after a failure.
int WideVformat(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szFormat, va_list a_valist)
{
    WideOut out{a_szDst, a_u64DstSize};
    const OSWCHAR *f = a_szFormat;
    while (*f && !out.m_blOverflow)
    {
        if (*f != u'%')
        {
            out.Put(*f++);
            continue;
        }
        f++;
        if (*f == u'%')
        {
            out.Put(u'%');
            f++;
            continue;
        }
        char szFlags[8];
        size_t nFlags = 0;
        bool blLeft = false;
        while (*f == u'-' || *f == u'+' || *f == u' ' || *f == u'#' || *f == u'0')
        {
            blLeft = blLeft || *f == u'-';
            if (nFlags < sizeof(szFlags) - 1)
            {
                szFlags[nFlags++] = (char)*f;
            }
            f++;
        }
        szFlags[nFlags] = 0;
        // Width and precision beyond the capacity cannot fit anyway.
        const int64_t i64Limit = a_u64DstSize < INT_MAX ? (int64_t)a_u64DstSize : INT_MAX;
        int64_t i64Width = -1;
        if (*f == u'*')
        {
            int i = va_arg(a_valist, int);
            if (i < 0)
            {
                blLeft = true;
                i64Width = -(int64_t)i;
            }
            else
            {
                i64Width = i;
            }
            f++;
        }
        else
        {
            while (*f >= u'0' && *f <= u'9')
            {
                i64Width = (i64Width < 0 ? 0 : i64Width) * 10 + (*f++ - u'0');
                // Checked after each digit, so a long run of digits in the format is refused long
                // before the number could overflow.
                if (i64Width > i64Limit)
                {
                    return -1;
                }
            }
        }
        int64_t i64Precision = -1;
        if (*f == u'.')
        {
            f++;
            i64Precision = 0;
            if (*f == u'*')
            {
                int i = va_arg(a_valist, int);
                // A negative precision taken from an argument counts as no precision at all, as in
                // printf.
                i64Precision = i < 0 ? -1 : i;
                f++;
            }
            else
            {
                while (*f >= u'0' && *f <= u'9')
                {
                    i64Precision = i64Precision * 10 + (*f++ - u'0');
                    if (i64Precision > i64Limit)
                    {
                        return -1;
                    }
                }
            }
        }
        // Covers values taken from arguments as well as digits. A width equal to the capacity is
        // refused too, since it would leave no room for the terminator: with a capacity of 10,
        // width 9 passes and width 10 fails.
        if (i64Width >= i64Limit || i64Precision >= i64Limit)
        {
            return -1;
        }
        ELength eLength = LEN_NONE;
        switch (*f)
        {
        case u'h':
            f++;
            eLength = LEN_H;
            if (*f == u'h')
            {
                f++;
                eLength = LEN_HH;
            }
            break;
        case u'l':
            f++;
            eLength = LEN_L;
            if (*f == u'l')
            {
                f++;
                eLength = LEN_LL;
            }
            break;
        case u'q':
            f++;
            eLength = LEN_LL;
            break;
        case u'z':
            f++;
            eLength = LEN_Z;
            break;
        case u'j':
            f++;
            eLength = LEN_J;
            break;
        case u't':
            f++;
            eLength = LEN_T;
            break;
        case u'L':
            f++;
            eLength = LEN_LD;
            break;
        default:
            break;
        }
        const OSWCHAR wcConversion = *f;
        // The format ended inside a conversion. Returning here also keeps the step after it from
        // moving past the terminator.
        if (!wcConversion)
        {
            return -1;
        }
        f++;

        // Texts and characters: width and precision count UTF-16 units.
        if (wcConversion == u's' || wcConversion == u'S' || wcConversion == u'c' || wcConversion == u'C')
        {
            // Room for a surrogate pair and a terminator, so that a character can go through the
            // same path as a wide text.
            OSWCHAR awcChar[3] = {0, 0, 0};
            const OSWCHAR *szWide = nullptr;
            const char *szNarrow = nullptr;
            if (wcConversion == u'c' || wcConversion == u'C')
            {
                uint32_t u32 = (uint32_t)va_arg(a_valist, int);
                if (u32 >= 0x10000 && u32 <= 0x10FFFF)
                {
                    awcChar[0] = (OSWCHAR)(0xD800 + ((u32 - 0x10000) >> 10));
                    awcChar[1] = (OSWCHAR)(0xDC00 + ((u32 - 0x10000) & 0x3FF));
                }
                else
                {
                    awcChar[0] = (OSWCHAR)(u32 > 0x10FFFF ? 0xFFFD : u32);
                }
                // A precision does not apply to a character; left in place, ".0" would drop it.
                i64Precision = -1;
                szWide = awcChar;
            }
            else if (wcConversion == u'S' || eLength == LEN_L)
            {
                szWide = va_arg(a_valist, const OSWCHAR *);
                if (!szWide)
                {
                    szNarrow = "(null)";
                }
            }
            else
            {
                szNarrow = va_arg(a_valist, const char *);
                if (!szNarrow)
                {
                    szNarrow = "(null)";
                }
            }
            // Count the units that will be written, never splitting a pair.
            uint64_t u64Units = 0;
            uint64_t u64Max = i64Precision < 0 ? UINT64_MAX : (uint64_t)i64Precision;
            if (szNarrow)
            {
                // A first pass only counts, because right alignment has to write the padding
                // before the text. The second pass then decodes the same bytes again until that
                // count of units is reached.
                const unsigned char *p = (const unsigned char *)szNarrow;
                while (*p)
                {
                    const unsigned char *pNext = p;
                    uint32_t u32 = Utf8Next(pNext);
                    // Characters above 0xFFFF take two units. With a precision of 1 such a
                    // character is left out whole and the count stays 0.
                    uint64_t u64Need = u32 >= 0x10000 ? 2 : 1;
                    if (u64Units + u64Need > u64Max)
                    {
                        break;
                    }
                    u64Units += u64Need;
                    p = pNext;
                }
                uint64_t u64Pad = i64Width > (int64_t)u64Units ? (uint64_t)i64Width - u64Units : 0;
                if (!blLeft)
                {
                    out.Pad(u64Pad);
                }
                p = (const unsigned char *)szNarrow;
                for (uint64_t u = 0; u < u64Units && !out.m_blOverflow;)
                {
                    uint32_t u32 = Utf8Next(p);
                    out.PutCodePoint(u32);
                    u += u32 >= 0x10000 ? 2 : 1;
                }
                if (blLeft)
                {
                    out.Pad(u64Pad);
                }
            }
            else
            {
                while (szWide[u64Units] && u64Units < u64Max)
                {
                    // The wide form keeps pairs together in the same way: a high half followed by
                    // its low half adds two units, and a limit with room for only one ends the
                    // count before the pair.
                    if (szWide[u64Units] >= 0xD800 && szWide[u64Units] < 0xDC00)
                    {
                        if (u64Units + 2 > u64Max)
                        {
                            break;
                        }
                        if (szWide[u64Units + 1] >= 0xDC00 && szWide[u64Units + 1] < 0xE000)
                        {
                            u64Units++;
                        }
                    }
                    u64Units++;
                }
                uint64_t u64Pad = i64Width > (int64_t)u64Units ? (uint64_t)i64Width - u64Units : 0;
                if (!blLeft)
                {
                    out.Pad(u64Pad);
                }
                for (uint64_t u = 0; u < u64Units && !out.m_blOverflow; u++)
                {
                    out.Put(szWide[u]);
                }
                if (blLeft)
                {
                    out.Pad(u64Pad);
                }
            }
            continue;
        }

        // Numbers and pointers go through the narrow formatter one at a time.
        char szSpec[64];
        // The specification stays well under 64 bytes: at most seven flags are kept, and width and
        // precision are below INT_MAX, so they have ten digits at most. For "%-8.3lx" it becomes
        // "%-8.3lx" in narrow characters.
        int iSpec = snprintf(szSpec, sizeof(szSpec), "%%%s", szFlags);
        if (i64Width >= 0)
        {
            iSpec += snprintf(szSpec + iSpec, sizeof(szSpec) - iSpec, "%lld", (long long)i64Width);
        }
        if (i64Precision >= 0)
        {
            iSpec += snprintf(szSpec + iSpec, sizeof(szSpec) - iSpec, ".%lld", (long long)i64Precision);
        }
        static const char *const s_aszLength[] = {"", "hh", "h", "l", "ll", "z", "j", "t", "L"};
        bool blOk = false;
        switch (wcConversion)
        {
        case u'd':
        case u'i':
        case u'u':
        case u'o':
        case u'x':
        case u'X':
        {
            bool blSigned = wcConversion == u'd' || wcConversion == u'i';
            snprintf(szSpec + iSpec, sizeof(szSpec) - iSpec, "%s%c", s_aszLength[eLength == LEN_LD ? LEN_LL : eLength],
                     (char)wcConversion);
            // The type given to va_arg has to match both the argument and the length text put into
            // szSpec. A mismatch would misread this argument and those after it, so a new length
            // needs its case here and its entry in the table.
            switch (eLength)
            {
            case LEN_L:
                blOk = blSigned ? PutNumber(out, szSpec, va_arg(a_valist, long)) : PutNumber(out, szSpec, va_arg(a_valist, unsigned long));
                break;
            case LEN_LL:
            case LEN_LD:
                blOk = blSigned ? PutNumber(out, szSpec, va_arg(a_valist, long long))
                                : PutNumber(out, szSpec, va_arg(a_valist, unsigned long long));
                break;
            case LEN_Z:
            case LEN_T:
                blOk = blSigned ? PutNumber(out, szSpec, va_arg(a_valist, ptrdiff_t)) : PutNumber(out, szSpec, va_arg(a_valist, size_t));
                break;
            case LEN_J:
                blOk = blSigned ? PutNumber(out, szSpec, va_arg(a_valist, intmax_t)) : PutNumber(out, szSpec, va_arg(a_valist, uintmax_t));
                break;
            default:
                // char and short arguments arrive promoted to int
                blOk = blSigned ? PutNumber(out, szSpec, va_arg(a_valist, int)) : PutNumber(out, szSpec, va_arg(a_valist, unsigned));
                break;
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            snprintf(szSpec + iSpec, sizeof(szSpec) - iSpec, "%s%c", eLength == LEN_LD ? "L" : "", (char)wcConversion);
            blOk = eLength == LEN_LD ? PutNumber(out, szSpec, va_arg(a_valist, long double))
                                     : PutNumber(out, szSpec, va_arg(a_valist, double));
            break;
        case u'p':
            snprintf(szSpec + iSpec, sizeof(szSpec) - iSpec, "p");
            blOk = PutNumber(out, szSpec, va_arg(a_valist, void *));
            break;
        default:
            // %n and unknown conversions are refused.
            blOk = false;
            break;
        }
        // One refused conversion fails the whole format: the type of its argument is unknown, so
        // the arguments after it could not be fetched correctly.
        if (!blOk)
        {
            return -1;
        }
    }
    if (out.m_blOverflow)
    {
        return -1;
    }
    a_szDst[out.m_u64Len] = 0;
    return (int)out.m_u64Len;
}

// ---------------------------------------------------------------------------
// Console input seen but not yet taken: keys looked at by OsConsoleKeyPending
// stay here until SStrGet reads them or a flush discards them.

std::mutex s_mutexConsole;
// Bytes wait here in order of arrival, the oldest at index 0. The buffer and its count are read
// and changed only while s_mutexConsole is held.
char s_achConsole[64];
size_t s_sizeConsole = 0;

// Moves what waits on standard input into the look-ahead, without blocking.
void ConsolePeekLocked()
{
    // A full look-ahead takes nothing more; the rest waits in the system's own input queue. The
    // caller holds s_mutexConsole.
    if (s_sizeConsole >= sizeof(s_achConsole))
    {
        return;
    }
    // Only a terminal, pipe or socket has input that "waits"; a file does not.
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    {
        return;
    }
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 makes poll answer at once.
    if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
    {
        return;
    }
    int iWaiting = 0;
    // POLLIN is also reported at the end of input, when no bytes wait. Asking for the count tells
    // the two apart, and reading no more than that count keeps the read from blocking.
    if (ioctl(STDIN_FILENO, FIONREAD, &iWaiting) != 0 || iWaiting <= 0)
    {
        return;
    }
    size_t sizeRoom = sizeof(s_achConsole) - s_sizeConsole;
    size_t sizeRead = (size_t)iWaiting < sizeRoom ? (size_t)iWaiting : sizeRoom;
    ssize_t n = read(STDIN_FILENO, s_achConsole + s_sizeConsole, sizeRead);
    if (n > 0)
    {
        s_sizeConsole += (size_t)n;
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Copy and append.

void SStrCpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    // Bad arguments leave the destination as it was, unlike a text that is too long, which empties
    // it. There is no return value, so a caller sees a failure only in the destination or the log.
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SStrCpy failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc));
        return;
    }
    if (!CopyN(a_szDst, a_u64DstSize, a_szSrc, UINT64_MAX))
    {
        SSTRLOG(64, "SStrCpy failed...<%s>", a_szSrc);
        a_szDst[0] = 0;
    }
}

// Copies at most a_u64Count characters and always adds a terminator on success, unlike strncpy,
// and does not fill the rest with zeros. With capacity 4 and count 3, "abcdef" gives "abc"; with
// count 4 it does not fit and the destination is emptied. A count of 0 is refused as a bad
// argument.
void SStrNcpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc || !a_u64Count)
    {
        SSTRLOG(64, "SStrNcpy failed...%p %u %p %u", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc), U32(a_u64Count));
        return;
    }
    if (!CopyN(a_szDst, a_u64DstSize, a_szSrc, a_u64Count))
    {
        char sz[1024];
        // A counted source may have no terminator, so it is bounded by its count before it reaches
        // %s.
        SSTRLOG(64, "SStrNcpy failed...<%s>", ShowN(a_szSrc, a_u64Count, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

// When the joined text does not fit, the text that was already in the destination is lost as well:
// the whole destination is emptied.
void SStrCat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SStrCat failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc));
        return;
    }
    if (!CatN(a_szDst, a_u64DstSize, a_szSrc, UINT64_MAX))
    {
        SSTRLOG(64, "SStrCat failed...<%s>", a_szSrc);
        a_szDst[0] = 0;
    }
}

// A count of 0 is accepted here and appends nothing, whereas SStrNcpy and SWcsNcat treat it as a
// bad argument.
void SStrNcat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SStrNcat failed...%p %p %p %u", Pv(a_szDst), (void *)(uintptr_t)a_u64DstSize, Pv(a_szSrc), U32(a_u64Count));
        return;
    }
    if (!CatN(a_szDst, a_u64DstSize, a_szSrc, a_u64Count))
    {
        char sz[1024];
        SSTRLOG(64, "SStrNcat failed...<%s>", ShowN(a_szSrc, a_u64Count, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

// The SMbs copy and append forms work on bytes exactly as the SStr ones do, and their failures are
// logged under the SStr names. A count is a count of bytes, so it can cut a multi-byte character.
void SMbsCpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    SStrCpy(a_szDst, a_u64DstSize, a_szSrc);
}

void SMbsNcpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count)
{
    SStrNcpy(a_szDst, a_u64DstSize, a_szSrc, a_u64Count);
}

void SMbsCat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    SStrCat(a_szDst, a_u64DstSize, a_szSrc);
}

void SMbsNcat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc, uint64_t a_u64Count)
{
    SStrNcat(a_szDst, a_u64DstSize, a_szSrc, a_u64Count);
}

// Wide texts are shown in log lines as UTF-8.
void SWcsCpy(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SWcsCpy failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc));
        return;
    }
    if (!CopyN(a_szDst, a_u64DstSize, a_szSrc, UINT64_MAX))
    {
        char sz[1024];
        SSTRLOG(64, "SWcsCpy failed...<%s>", Utf8Of(a_szSrc, UINT64_MAX, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

// Capacity and count are in UTF-16 units, not bytes. The cut is made by units, so a count that
// ends between the halves of a surrogate pair keeps only the first half.
void SWcsNcpy(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc, uint64_t a_u64Count)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc || !a_u64Count)
    {
        SSTRLOG(64, "SWcsNcpy failed...%p %u %p %u", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc), U32(a_u64Count));
        return;
    }
    if (!CopyN(a_szDst, a_u64DstSize, a_szSrc, a_u64Count))
    {
        char sz[1024];
        SSTRLOG(64, "SWcsNcpy failed...<%s>", Utf8Of(a_szSrc, a_u64Count, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

void SWcsCat(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SWcsCat failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc));
        return;
    }
    if (!CatN(a_szDst, a_u64DstSize, a_szSrc, UINT64_MAX))
    {
        char sz[1024];
        SSTRLOG(64, "SWcsCat failed...<%s>", Utf8Of(a_szSrc, UINT64_MAX, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

void SWcsNcat(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szSrc, uint64_t a_u64Count)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc || !a_u64Count)
    {
        SSTRLOG(64, "SWcsNcat failed...%p %u %p %u", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc), U32(a_u64Count));
        return;
    }
    if (!CatN(a_szDst, a_u64DstSize, a_szSrc, a_u64Count))
    {
        char sz[1024];
        SSTRLOG(64, "SWcsNcat failed...<%s>", Utf8Of(a_szSrc, a_u64Count, sz, sizeof(sz)));
        a_szDst[0] = 0;
    }
}

// ---------------------------------------------------------------------------
// Formatters.

int SStrPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = VformatChecked("SStrPrintf", a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    // Success leaves errno at 0, so a caller may test errno after the call. The other printf forms
    // here do not do this.
    if (i >= 0)
    {
        errno = 0;
    }
    return i;
}

int SStrVprintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, va_list a_valist)
{
    va_list valist;
    // The copy leaves the caller's argument list unused, so it can be walked again after this
    // call.
    va_copy(valist, a_valist);
    int i = VformatChecked("SStrVprintf", a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    return i;
}

int SMbsPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = VformatChecked("SMbsPrintf", a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    return i;
}

// Appends formatted text and returns the length of the whole text, not of the added part: "ab"
// followed by "%d" of 10 returns 4.
int SStrCatf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        SSTRLOG(64, "SStrCatf failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szFormat));
        return -1;
    }
    size_t nDst = strnlen(a_szDst, a_u64DstSize);
    if (nDst >= a_u64DstSize)
    {
        // Not a text at all: leave a terminated one.
        a_szDst[0] = 0;
        SSTRLOG(64, "SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    int iErrno = errno;
    va_list valist;
    va_start(valist, a_szFormat);
    // When the new part does not fit, Vformat puts its terminator at the old end, so the text that
    // was there survives. This differs from SStrCat, which empties the destination.
    int i = Vformat(a_szDst + nDst, a_u64DstSize - nDst, a_szFormat, valist);
    va_end(valist);
    errno = iErrno;
    if (i < 0)
    {
        SSTRLOG(64, "SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    return (int)(nDst + (size_t)i);
}

// The quiet form: no log line on a failure, only -1, with the destination emptied when the
// arguments were usable.
int SStrSprintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int i = Vformat(a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    return i;
}

int SWcsVprintf(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szFormat, va_list a_valist)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        SSTRLOG(64, "SWcsPrintf failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szFormat));
        return -1;
    }
    int iErrno = errno;
    va_list valist;
    va_copy(valist, a_valist);
    int i = WideVformat(a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    errno = iErrno;
    if (i < 0)
    {
        // WideVformat may have written units without a terminator before it failed, so the
        // destination is cleared here.
        a_szDst[0] = 0;
        char sz[1024];
        SSTRLOG(64, "SWcsPrintf failed...<%s>", Utf8Of(a_szFormat, UINT64_MAX, sz, sizeof(sz)));
    }
    return i;
}

int SWcsPrintf(OSWCHAR *a_szDst, uint64_t a_u64DstSize, const OSWCHAR *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = SWcsVprintf(a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    return i;
}

// ---------------------------------------------------------------------------
// Numbers, tokens, trimming, lengths.

char *SStrFromNum(int32_t a_i32Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix)
{
    return FromNum<int32_t, uint32_t>("SStrFromNum", a_i32Value, a_szDst, a_u64DstSize, a_iRadix);
}

char *SStrFromNum64(int64_t a_i64Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix)
{
    return FromNum<int64_t, uint64_t>("SStrFromNum64", a_i64Value, a_szDst, a_u64DstSize, a_iRadix);
}

char *SMbsFromNum(int32_t a_i32Value, char *a_szDst, uint64_t a_u64DstSize, int a_iRadix)
{
    return SStrFromNum(a_i32Value, a_szDst, a_u64DstSize, a_iRadix);
}

// Modifies a_szText, so a string literal must not be passed. The caller keeps the context between
// calls and passes null as the text to go on.
char *SStrTok(char *a_szText, const char *a_szDelimiters, char **a_pszContext)
{
    if (!a_szDelimiters || !a_pszContext)
    {
        SSTRLOG(64, "SStrTok failed...%p %p", Pv(a_szDelimiters), Pv(a_pszContext));
        return nullptr;
    }
    return Tok(a_szText, a_szDelimiters, a_pszContext);
}

OSWCHAR *SWcsTok(OSWCHAR *a_szText, const OSWCHAR *a_szDelimiters, OSWCHAR **a_pszContext)
{
    if (!a_szDelimiters || !a_pszContext)
    {
        return nullptr;
    }
    return Tok(a_szText, a_szDelimiters, a_pszContext);
}

void SStrTrim(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        SSTRLOG(64, "SStrTrim failed...%p %u %p", Pv(a_szDst), U32(a_u64DstSize), Pv(a_szSrc));
        return;
    }
    const char *pFirst = a_szSrc;
    while (IsSpace(*pFirst))
    {
        pFirst++;
    }
    // A text of spaces only gives an empty result. This also guarantees a character that is not a
    // space at pFirst, where the backward scan below stops at the latest.
    if (!*pFirst)
    {
        a_szDst[0] = 0;
        return;
    }
    const char *pLast = pFirst + strlen(pFirst) - 1;
    while (IsSpace(*pLast))
    {
        pLast--;
    }
    size_t n = (size_t)(pLast - pFirst) + 1;
    if (n >= a_u64DstSize)
    {
        SSTRLOG(64, "SStrTrim failed...<%s>", a_szSrc);
        a_szDst[0] = 0;
        return;
    }
    // A move, so a text can be trimmed in its own buffer.
    memmove(a_szDst, pFirst, n);
    a_szDst[n] = 0;
}

// Returns -1 both for null and for a text with no terminator among its first a_u64Max bytes, so
// the terminator has to lie within the limit: "abc" with a limit of 3 gives -1, with 4 it gives 3.
int64_t SStrLen(const char *a_szText, uint64_t a_u64Max)
{
    if (!a_szText)
    {
        return -1;
    }
    const void *pv = memchr(a_szText, 0, a_u64Max);
    if (!pv)
    {
        // Never show more than the caller vouched for.
        char sz[17];
        SSTRLOG(64, "SStrLen failed...<%16.16s>", ShowN(a_szText, a_u64Max < 16 ? a_u64Max : 16, sz, sizeof(sz)));
        return -1;
    }
    return (const char *)pv - a_szText;
}

// The limit and the result are in UTF-16 units, and as in SStrLen the terminator has to lie within
// the limit.
int64_t SWcsLen(const OSWCHAR *a_szText, uint64_t a_u64Max)
{
    if (!a_szText)
    {
        return -1;
    }
    size_t n = Wcsnlen(a_szText, a_u64Max);
    if (n >= a_u64Max)
    {
        char sz[72];
        SSTRLOG(64, "SWcsLen failed...<%s>", Utf8Of(a_szText, a_u64Max < 16 ? a_u64Max : 16, sz, sizeof(sz)));
        return -1;
    }
    return (int64_t)n;
}

char *SStrDup(const char *a_szText, const char *a_szFile, int a_iLine, uint64_t a_u64Extra, uint64_t a_u64Count)
{
    if (!a_szText)
    {
        return nullptr;
    }
    // With a count the block has room for that many characters, but only the
    // text's own characters are read.
    uint64_t u64Len = a_u64Count ? a_u64Count : strlen(a_szText);
    // With a count of 10 and an extra of 5, the text "ab" gets a block of 16 bytes with two
    // characters and a terminator; with a count of 3, "abcdef" is cut to "abc". The source is read
    // up to the count at most.
    size_t nCopy = a_u64Count ? strnlen(a_szText, a_u64Count) : (size_t)u64Len;
    char *p = nullptr;
    // Proves that extra, length and terminator add up without wrapping. Otherwise a huge count
    // would turn into a small block, and the copy would run past its end.
    if (a_u64Extra < UINT64_MAX - 1 && u64Len < UINT64_MAX - 1 - a_u64Extra)
    {
        // The caller's file and line are passed on, so the block is recorded against the place
        // that asked for the copy. The caller owns the block.
        p = (char *)OsMemAlloc(a_u64Extra + u64Len + 1, a_szFile, a_iLine, OS_MEMFLAG_NORMAL, true, "SStrDup");
    }
    if (!p)
    {
        SSTRLOG(1, "OsMemAlloc failed...");
        return nullptr;
    }
    memcpy(p, a_szText, nCopy);
    p[nCopy] = 0;
    return p;
}

// Replaces in place and keeps the buffer terminated after each step. OS_STS_NODATA means that the
// find text does not occur. With a_blAll, running out of room returns OS_STS_FAILURE, but the
// replacements made before that stay in the buffer.
EOSSTS SStrReplace(char *a_szBuffer, uint64_t a_u64BufferSize, const char *a_szFind, const char *a_szReplace, bool a_blAll)
{
    // A buffer not terminated within its capacity, or an empty find text,
    // would have nothing sound to replace.
    if (!a_szBuffer || !a_u64BufferSize || !a_szFind || !a_szReplace || !*a_szFind ||
        !memchr(a_szBuffer, 0, a_u64BufferSize))
    {
        const char *szBuffer = a_szBuffer && a_u64BufferSize && memchr(a_szBuffer, 0, a_u64BufferSize) ? a_szBuffer : "";
        SSTRLOG(1, "null argument...%p %d %p %p <%s> <%s> <%s>", Pv(a_szBuffer), (int)a_u64BufferSize, Pv(a_szFind),
                Pv(a_szReplace), szBuffer, a_szFind ? a_szFind : "", a_szReplace ? a_szReplace : "");
        return OS_STS_FAILURE;
    }
    size_t nLen = strlen(a_szBuffer);
    const size_t nFind = strlen(a_szFind);
    const size_t nReplace = strlen(a_szReplace);
    char *p = strstr(a_szBuffer, a_szFind);
    if (!p)
    {
        return OS_STS_NODATA;
    }
    while (p)
    {
        // The bytes behind the match, terminator included; it has to be taken before nLen changes.
        // Replacing "-" by "::" in "a-b" gives 3 - 1 - 1 + 1 = 2, so "b" and its terminator move
        // up by one.
        size_t nTail = nLen - (size_t)(p - a_szBuffer) - nFind + 1;
        if (nReplace > nFind)
        {
            // Only a longer replacement can outgrow the buffer. The comparison with >= keeps one
            // byte for the terminator.
            if (nLen + (nReplace - nFind) >= a_u64BufferSize)
            {
                SSTRLOG(1, "buffer overflow...<%s> %d <%s> <%s>", a_szBuffer, (int)a_u64BufferSize, a_szFind, a_szReplace);
                return OS_STS_FAILURE;
            }
            nLen += nReplace - nFind;
        }
        else
        {
            nLen -= nFind - nReplace;
        }
        memmove(p + nReplace, p + nFind, nTail);
        memcpy(p, a_szReplace, nReplace);
        if (!a_blAll)
        {
            break;
        }
        // The search goes on behind the inserted text, so a replacement that contains the find
        // text is not replaced again and the loop ends.
        p = strstr(p + nReplace, a_szFind);
    }
    return OS_STS_SUCCESS;
}

// Reads one line and drops its newline. A longer line is handed out in parts: with a capacity of
// 4, "abcdef" and a newline give "abc", "def" and then an empty text. Null means bad arguments, or
// that the input ended or failed before a single byte came.
char *SStrGet(char *a_szBuffer, uint64_t a_u64BufferSize)
{
    if (!a_szBuffer || !a_u64BufferSize)
    {
        SSTRLOG(64, "SStrGet failed...%p %u", Pv(a_szBuffer), U32(a_u64BufferSize));
        return nullptr;
    }
    a_szBuffer[0] = 0;
    if (a_u64BufferSize == 1)
    {
        return a_szBuffer;
    }
    // Read byte by byte so that nothing past the line is taken from the input;
    // keys a pending-key test looked at come first.
    uint64_t n = 0;
    bool blAny = false;
    while (n + 1 < a_u64BufferSize)
    {
        char ch = 0;
        bool blGot = false;
        {
            // The lock covers only the look-ahead, not the read below, which may block for as long
            // as nobody types. Holding it there would stall OsConsoleKeyPending on another thread.
            std::lock_guard<std::mutex> lock(s_mutexConsole);
            if (s_sizeConsole)
            {
                ch = s_achConsole[0];
                memmove(s_achConsole, s_achConsole + 1, --s_sizeConsole);
                blGot = true;
            }
        }
        if (!blGot)
        {
            ssize_t r;
            do
            {
                // A read interrupted by a signal is repeated; it is not the end of the input.
                r = read(STDIN_FILENO, &ch, 1);
            } while (r < 0 && errno == EINTR);
            if (r != 1)
            {
                break;
            }
        }
        blAny = true;
        a_szBuffer[n++] = ch;
        if (ch == '\n')
        {
            break;
        }
    }
    a_szBuffer[n] = 0;
    if (!blAny)
    {
        return nullptr;
    }
    if (n && a_szBuffer[n - 1] == '\n')
    {
        a_szBuffer[n - 1] = 0;
    }
    return a_szBuffer;
}

// Writes exactly 16 lower-case hexadecimal digits with leading zeros and no prefix: 0x1A gives
// 000000000000001a. It needs 17 bytes, and returns 16, or 0 on failure.
int PtrToStr(char *a_szDst, uint64_t a_u64DstSize, uint64_t a_u64Value)
{
    if (!a_szDst || !a_u64DstSize)
    {
        SSTRLOG(64, "PtrToStr failed...%p %u", Pv(a_szDst), U32(a_u64DstSize));
        return 0;
    }
    if (a_u64DstSize <= 16)
    {
        a_szDst[0] = 0;
        SSTRLOG(64, "a_lValueSizeInBytes too small...");
        return 0;
    }
    static const char s_achHex[] = "0123456789abcdef";
    // Filled from the right, since each step takes the lowest four bits.
    for (int i = 15; i >= 0; i--)
    {
        a_szDst[i] = s_achHex[a_u64Value & 0xF];
        a_u64Value >>= 4;
    }
    a_szDst[16] = 0;
    return 16;
}

// ---------------------------------------------------------------------------
// Text search and tests.

namespace
{
// Does find match at text (both already known non-null)?
bool MatchAt(const char *a_szText, const char *a_szFind, bool a_blIgnoreCase)
{
    // Compares only as far as a_szFind reaches, so this is a prefix test and an empty a_szFind
    // matches anywhere. A text that ends first is no match, which also keeps the scan inside it.
    for (; *a_szFind; a_szText++, a_szFind++)
    {
        if (!*a_szText)
        {
            return false;
        }
        if (a_blIgnoreCase ? Lower(*a_szText) != Lower(*a_szFind) : *a_szText != *a_szFind)
        {
            return false;
        }
    }
    return true;
}

// A match has to lie wholly within the first a_u64Count characters: in "abcdef", "cd" is found
// with a count of 4 but not with 3.
const char *Nstr(const char *a_szText, const char *a_szFind, uint64_t a_u64Count, bool a_blIgnoreCase)
{
    if (!a_szText || !a_szFind)
    {
        SSTRLOG(64, "StrNstr failed...%p %p", Pv(a_szText), Pv(a_szFind));
        return nullptr;
    }
    size_t nFind = strlen(a_szFind);
    if (!nFind)
    {
        // An empty find text matches only an empty text, unlike strstr, which would return the
        // start of any text.
        return !*a_szText && a_u64Count ? a_szText : nullptr;
    }
    // The test of nFind against the count comes before the subtraction; otherwise the unsigned
    // difference would wrap for a find text longer than the count.
    for (uint64_t i = 0; a_szText[i] && nFind <= a_u64Count && i <= a_u64Count - nFind; i++)
    {
        if (MatchAt(a_szText + i, a_szFind, a_blIgnoreCase))
        {
            return a_szText + i;
        }
    }
    return nullptr;
}

const char *Istr(const char *a_szText, const char *a_szFind)
{
    if (!a_szText || !a_szFind)
    {
        SSTRLOG(64, "StrIstr failed...%p %p", Pv(a_szText), Pv(a_szFind));
        return nullptr;
    }
    if (!*a_szFind)
    {
        return *a_szText ? nullptr : a_szText;
    }
    for (const char *p = a_szText; *p; p++)
    {
        if (MatchAt(p, a_szFind, true))
        {
            return p;
        }
    }
    return nullptr;
}

const char *SkipSpace(const char *a_szSrc)
{
    if (!a_szSrc)
    {
        SSTRLOG(64, "a_szSrc is null...");
        return nullptr;
    }
    while (IsSpace(*a_szSrc))
    {
        a_szSrc++;
    }
    return a_szSrc;
}

// Without a space in the text the result points at the terminator, not null. Callers can therefore
// take the difference to the start as the length of the first word.
const char *FindSpace(const char *a_szSrc)
{
    if (!a_szSrc)
    {
        SSTRLOG(64, "a_szSrc is null...");
        return nullptr;
    }
    while (*a_szSrc && !IsSpace(*a_szSrc))
    {
        a_szSrc++;
    }
    return a_szSrc;
}

// Digit values of hexadecimal characters; 255 for every other byte.
struct HexTable
{
    uint8_t m_au8[256];
    constexpr HexTable() : m_au8()
    {
        for (int i = 0; i < 256; i++)
        {
            m_au8[i] = 255;
        }
        for (int i = 0; i < 10; i++)
        {
            m_au8['0' + i] = (uint8_t)i;
        }
        for (int i = 0; i < 6; i++)
        {
            m_au8['a' + i] = (uint8_t)(10 + i);
            m_au8['A' + i] = (uint8_t)(10 + i);
        }
    }
};
// Built at compile time, so it is ready before any static initialisation runs.
constexpr HexTable s_hextable;

// Reads digits up to the first byte that is not hexadecimal, the terminator included, so "0x1Fz"
// gives 31. Text without digits gives 0, which cannot be told from a real zero. Beyond 16 digits
// the highest ones are shifted out.
uint64_t HexToU64(const char *a_szText, uint64_t a_u64Max)
{
    if (!a_szText)
    {
        return 0;
    }
    uint64_t i = 0;
    if (a_u64Max >= 2 && a_szText[0] == '0' && (a_szText[1] == 'x' || a_szText[1] == 'X'))
    {
        i = 2;
    }
    uint64_t u64Value = 0;
    for (; i < a_u64Max; i++)
    {
        uint8_t u8 = s_hextable.m_au8[(unsigned char)a_szText[i]];
        if (u8 == 255)
        {
            break;
        }
        u64Value = (u64Value << 4) | u8;
    }
    return u64Value;
}
} // namespace

const char *StrIstr(const char *a_szText, const char *a_szFind)
{
    return Istr(a_szText, a_szFind);
}

// Dropping the const is sound here, because the result points into the caller's own writable text.
char *StrIstr(char *a_szText, const char *a_szFind)
{
    return const_cast<char *>(Istr(a_szText, a_szFind));
}

const char *StrNstr(const char *a_szText, const char *a_szFind, uint64_t a_u64Count, bool a_blIgnoreCase)
{
    return Nstr(a_szText, a_szFind, a_u64Count, a_blIgnoreCase);
}

char *StrNstr(char *a_szText, const char *a_szFind, uint64_t a_u64Count, bool a_blIgnoreCase)
{
    return const_cast<char *>(Nstr(a_szText, a_szFind, a_u64Count, a_blIgnoreCase));
}

bool StrStartsWith(const char *a_szText, const char *a_szPrefix, bool a_blIgnoreCase)
{
    if (!a_szText || !a_szPrefix)
    {
        SSTRLOG(64, "StrStartsWith failed...%p %p", Pv(a_szText), Pv(a_szPrefix));
        return false;
    }
    return MatchAt(a_szText, a_szPrefix, a_blIgnoreCase);
}

bool StrEndsWith(const char *a_szText, const char *a_szSuffix, bool a_blIgnoreCase)
{
    if (!a_szText || !a_szSuffix)
    {
        SSTRLOG(64, "StrEndsWith failed...%p %p", Pv(a_szText), Pv(a_szSuffix));
        return false;
    }
    size_t nText = strlen(a_szText);
    size_t nSuffix = strlen(a_szSuffix);
    // The length test comes first, so the start of the comparison never lies before the text.
    return nSuffix <= nText && MatchAt(a_szText + nText - nSuffix, a_szSuffix, a_blIgnoreCase);
}

const char *StrSkipSpace(const char *a_szSrc)
{
    return SkipSpace(a_szSrc);
}

char *StrSkipSpace(char *a_szSrc)
{
    return const_cast<char *>(SkipSpace(a_szSrc));
}

const char *StrFindSpace(const char *a_szSrc)
{
    return FindSpace(a_szSrc);
}

char *StrFindSpace(char *a_szSrc)
{
    return const_cast<char *>(FindSpace(a_szSrc));
}

// Returns 0 for a match, like strcmp, and not a truth value. Otherwise the result is the pattern
// character where matching stopped, or 1 when the pattern ran out or an argument is null. '*'
// stands for any run of characters, '?' for exactly one, and case counts.
int StrWildcardMatch(const char *a_szPattern, const char *a_szText)
{
    if (!a_szPattern || !a_szText)
    {
        return 1;
    }
    const char *p = a_szPattern;
    const char *t = a_szText;
    // Up to the first '*' each character has to match in place, so a mismatch here is final. If
    // text remains after this loop, p stands on a '*', and the next loop therefore sets pStar
    // before it can need it.
    while (*t && *p != '*')
    {
        if (*p != *t && *p != '?')
        {
            return *p ? (unsigned char)*p : 1;
        }
        p++;
        t++;
    }
    const char *pStar = nullptr;
    const char *tStar = nullptr;
    while (*t)
    {
        if (*p == '*')
        {
            p++;
            // A '*' at the end of the pattern takes whatever text is left.
            if (!*p)
            {
                return 0;
            }
            pStar = p;
            tStar = t + 1;
        }
        else if (*p == *t || *p == '?')
        {
            p++;
            t++;
        }
        else
        {
            // Goes back to just behind the last '*' and lets it take one more character. For "a*c"
            // on "abc", 'c' fails against 'b', the scan restarts at the text's 'c', and that
            // matches. Only the last '*' needs to be remembered, as an earlier one gains nothing
            // by taking more.
            p = pStar;
            t = tStar++;
        }
    }
    // The text is used up; stars left over match an empty run, and anything else left in the
    // pattern is a mismatch.
    while (*p == '*')
    {
        p++;
    }
    return (unsigned char)*p;
}

// An empty text passes, as it has no character that is not a digit. A caller that needs at least
// one digit checks the length itself, as StrVersionParse does.
bool StrIsDigits(const char *a_szText)
{
    if (!a_szText)
    {
        return false;
    }
    for (; *a_szText; a_szText++)
    {
        if (*a_szText < '0' || *a_szText > '9')
        {
            return false;
        }
    }
    return true;
}

// Keeps the low 32 bits of the parsed value: "123456789" gives 0x23456789.
uint32_t StrHexToU32(const char *a_szText)
{
    return (uint32_t)HexToU64(a_szText, UINT64_MAX);
}

uint64_t StrHexToU64(const char *a_szText)
{
    return HexToU64(a_szText, UINT64_MAX);
}

void *StrHexToPtr(const char *a_szText)
{
    return (void *)(uintptr_t)HexToU64(a_szText, UINT64_MAX);
}

// The limit allows digits to be read from a field that has no terminator. A 0x prefix counts
// towards it.
uint32_t StrHexToU32N(const char *a_szText, uint64_t a_u64Max)
{
    return (uint32_t)HexToU64(a_szText, a_u64Max);
}

uint64_t StrHexToU64N(const char *a_szText, uint64_t a_u64Max)
{
    return HexToU64(a_szText, a_u64Max);
}

// ---------------------------------------------------------------------------
// Version texts.

EOSSTS StrVersionParse(const char *a_szVersion, int32_t *a_pi32A, int32_t *a_pi32B, int32_t *a_pi32C, int32_t *a_pi32D)
{
    if (!a_pi32A || !a_pi32B || !a_pi32C || !a_pi32D)
    {
        SSTRLOG(1, "invalid argument");
        return OS_STS_FAILURE;
    }
    // All four results are set to 0 before the text is looked at, so they are defined after every
    // later failure and for fields the text leaves out.
    int32_t *api32[4] = {a_pi32A, a_pi32B, a_pi32C, a_pi32D};
    for (int32_t *pi32 : api32)
    {
        *pi32 = 0;
    }
    if (!a_szVersion)
    {
        SSTRLOG(1, "invalid argument");
        return OS_STS_FAILURE;
    }
    size_t nLen = strlen(a_szVersion);
    // Exactly eight digits are read as four packed fields of two: "01020304" gives 1, 2, 3, 4. Any
    // other number of digits without a dot is a single field, so "1234567" gives 1234567, 0, 0, 0.
    if (nLen == 8 && StrIsDigits(a_szVersion))
    {
        for (int i = 0; i < 4; i++)
        {
            *api32[i] = (a_szVersion[2 * i] - '0') * 10 + (a_szVersion[2 * i + 1] - '0');
        }
        return OS_STS_SUCCESS;
    }
    int iDots = 0;
    for (const char *p = a_szVersion; *p; p++)
    {
        if (*p == '.')
        {
            iDots++;
        }
        else if (*p < '0' || *p > '9')
        {
            SSTRLOG(4, "Non-numeric version...<%s>", a_szVersion);
            return OS_STS_BADARG;
        }
    }
    // Counted before any field is filled, as the dot count becomes the index into the array of
    // four below.
    if (iDots > 3)
    {
        SSTRLOG(4, "More than 4 version fields...<%s>", a_szVersion);
        return OS_STS_BADARG;
    }
    int iField = 0;
    // A dot moves on to the next field, and a field without digits stays 0: "1..3" gives 1, 0, 3,
    // 0.
    for (const char *p = a_szVersion; *p; p++)
    {
        if (*p == '.')
        {
            iField++;
            continue;
        }
        // A field too large for its type stays at the largest value.
        int64_t i64 = (int64_t)*api32[iField] * 10 + (*p - '0');
        *api32[iField] = i64 > INT32_MAX ? INT32_MAX : (int32_t)i64;
    }
    return OS_STS_SUCCESS;
}

int StrVersionFormat(char *a_szDst, uint64_t a_u64DstSize, bool a_blDotted, int32_t a_i32A, int32_t a_i32B, int32_t a_i32C, int32_t a_i32D)
{
    if (!a_blDotted)
    {
        return SStrPrintf(a_szDst, a_u64DstSize, "%02d%02d%02d%02d", a_i32A, a_i32B, a_i32C, a_i32D);
    }
    if (a_i32D)
    {
        return SStrPrintf(a_szDst, a_u64DstSize, "%d.%d.%d.%d", a_i32A, a_i32B, a_i32C, a_i32D);
    }
    if (a_i32C)
    {
        return SStrPrintf(a_szDst, a_u64DstSize, "%d.%d.%d", a_i32A, a_i32B, a_i32C);
    }
    return SStrPrintf(a_szDst, a_u64DstSize, "%d.%d", a_i32A, a_i32B);
}

EOSSTS StrVersionConvert(char *a_szDst, uint64_t a_u64DstSize, bool a_blDotted, const char *a_szVersion)
{
    int32_t a = 0, b = 0, c = 0, d = 0;
    EOSSTS eossts = StrVersionParse(a_szVersion, &a, &b, &c, &d);
    if (eossts != OS_STS_SUCCESS)
    {
        // A version that cannot be parsed still leaves a text behind: the dotted form passes the
        // original through, the packed form becomes eight zeros. The parse error is returned in
        // both cases.
        if (a_blDotted)
        {
            SStrCpy(a_szDst, a_u64DstSize, a_szVersion);
        }
        else
        {
            SSTRLOG(1, "version not supported, use v0...<%s>", a_szVersion ? a_szVersion : "");
            StrVersionFormat(a_szDst, a_u64DstSize, false, 0, 0, 0, 0);
        }
        return eossts;
    }
    return StrVersionFormat(a_szDst, a_u64DstSize, a_blDotted, a, b, c, d) < 0 ? OS_STS_OVERFLOW : OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Console keys.

bool OsConsoleKeyPending(const char *a_szKeys, bool a_blFlush)
{
    // Held through the whole test and flush, so that no byte is taken by SStrGet between the look
    // and the answer.
    std::lock_guard<std::mutex> lock(s_mutexConsole);
    ConsolePeekLocked();
    bool blFound = false;
    for (size_t i = 0; i < s_sizeConsole && !blFound; i++)
    {
        // A null or empty key list accepts any waiting byte. A zero byte is kept away from strchr,
        // which would find the list's own terminator and report a match.
        blFound = !a_szKeys || !*a_szKeys || (s_achConsole[i] && strchr(a_szKeys, s_achConsole[i]));
    }
    // The answer was worked out before this point, so a flush does not change it. Without a flush
    // the bytes stay in the look-ahead and SStrGet delivers them in order.
    if (a_blFlush)
    {
        s_sizeConsole = 0;
        if (isatty(STDIN_FILENO))
        {
            // Discards what the terminal driver has received but nobody has read; the bytes
            // already moved into the look-ahead were dropped just above.
            tcflush(STDIN_FILENO, TCIFLUSH);
        }
        else
        {
            // Drain what waits now, never blocking.
            do
            {
                s_sizeConsole = 0;
                ConsolePeekLocked();
            } while (s_sizeConsole);
        }
    }
    return blFound;
}

// ---------------------------------------------------------------------------
// Processor identification and the performance counter.

void OsCpuId(uint32_t a_au32Regs[4])
{
    if (!a_au32Regs)
    {
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The array is input and output: element 0 selects the leaf and element 2 the subleaf, and all
    // four are then overwritten. A caller that asks in a loop has to set both again before each
    // call.
    __cpuid_count(a_au32Regs[0], a_au32Regs[2], eax, ebx, ecx, edx);
    a_au32Regs[0] = eax;
    a_au32Regs[1] = ebx;
    a_au32Regs[2] = ecx;
    a_au32Regs[3] = edx;
#else
    // Other processors have no such instruction; zeros read as no features reported.
    a_au32Regs[0] = a_au32Regs[1] = a_au32Regs[2] = a_au32Regs[3] = 0;
#endif
}

// The counter is the monotonic clock in nanoseconds.
int64_t OsPerfCounter()
{
    // The starting point of this clock is arbitrary, so only differences between two readings on
    // the same machine mean anything. Changes to the time of day do not make it jump.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Ticks per second of OsPerfCounter. The two have to change together, as OsPerfElapsedSeconds
// divides by this value.
int64_t OsPerfFrequency()
{
    return 1000000000LL;
}

// a_i64Start has to come from OsPerfCounter. The subtraction is done in integers before the
// conversion, so a large counter value costs no precision: a difference of 1500000000 gives 1.5.
double OsPerfElapsedSeconds(int64_t a_i64Start)
{
    int64_t i64Now = OsPerfCounter();
    int64_t i64Frequency = OsPerfFrequency();
    return (double)(i64Now - a_i64Start) / (double)i64Frequency;
}
