// Status codes and bounded text functions. Placeholder for the core copies and
// formatters until the whole family lands.
#include "os_cosstring.h"

#include <cstdio>
#include <cstring>

// Copies, appends, formats and measures text within a stated buffer size. Text that does not fit
// is dropped, not cut: copy, append and the plain formatters then leave an empty string, while
// SStrCatf gives up just the addition. A null pointer or a zero size leaves the destination
// untouched.
void SStrCpy(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        return;
    }
    size_t n = strlen(a_szSrc);
    if (n + 1 > a_u64DstSize)
    {
        a_szDst[0] = 0;
        return;
    }
    memmove(a_szDst, a_szSrc, n + 1);
}

void SStrCat(char *a_szDst, uint64_t a_u64DstSize, const char *a_szSrc)
{
    if (!a_szDst || !a_u64DstSize || !a_szSrc)
    {
        return;
    }
    size_t nDst = strnlen(a_szDst, a_u64DstSize);
    size_t n = strlen(a_szSrc);
    // With a size of 8, "abcd" and "efg" need 4 + 3 + 1 = 8 and fit; "efgh" needs 9 and empties
    // the buffer, losing "abcd" as well.
    if (nDst + n + 1 > a_u64DstSize)
    {
        a_szDst[0] = 0;
        return;
    }
    memmove(a_szDst + nDst, a_szSrc, n + 1);
}

int SStrVprintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, va_list a_valist)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        return -1;
    }
    int i = vsnprintf(a_szDst, a_u64DstSize, a_szFormat, a_valist);
    // vsnprintf returns the length the full text needs, so a result equal to the size already
    // means a lost character.
    if (i < 0 || (uint64_t)i >= a_u64DstSize)
    {
        a_szDst[0] = 0;
        return -1;
    }
    return i;
}

int SStrPrintf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = SStrVprintf(a_szDst, a_u64DstSize, a_szFormat, valist);
    va_end(valist);
    return i;
}

int SStrCatf(char *a_szDst, uint64_t a_u64DstSize, const char *a_szFormat, ...)
{
    if (!a_szDst || !a_u64DstSize || !a_szFormat)
    {
        return -1;
    }
    size_t nDst = strnlen(a_szDst, a_u64DstSize);
    va_list valist;
    va_start(valist, a_szFormat);
    int i = vsnprintf(a_szDst + nDst, a_u64DstSize - nDst, a_szFormat, valist);
    va_end(valist);
    if (i < 0 || nDst + (uint64_t)i >= a_u64DstSize)
    {
        a_szDst[nDst] = 0;
        return -1;
    }
    // The length of the whole text, not of the added part.
    return (int)(nDst + i);
}

int64_t SStrLen(const char *a_szText, uint64_t a_u64Max)
{
    if (!a_szText)
    {
        return -1;
    }
    // No terminator within a_u64Max bytes gives -1, the same as a null text.
    const void *p = memchr(a_szText, 0, a_u64Max);
    return p ? (const char *)p - a_szText : -1;
}
