// Tag-text helpers: single values picked out of small documents without
// parsing them.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxml.h"

namespace
{
// Has to match s_uCdataOpen: both CDATA tests step over exactly these nine characters.
const char s_szCdataOpen[] = "<![CDATA[";
const size_t s_uCdataOpen = 9;

size_t Len16(const OSWCHAR *a_sz)
{
    size_t u = 0;
    while (a_sz[u])
    {
        u++;
    }
    return u;
}

// Works as strstr does for 16-bit text: the first match, the text itself for an empty search
// string, nullptr when there is none.
const OSWCHAR *Find16(const OSWCHAR *a_szText, const OSWCHAR *a_szFind)
{
    size_t uFind = Len16(a_szFind);
    if (!uFind)
    {
        return a_szText;
    }
    for (const OSWCHAR *p = a_szText; *p; p++)
    {
        if (*p == a_szFind[0] && !memcmp(p, a_szFind, uFind * sizeof(OSWCHAR)))
        {
            size_t u = 0;
            while (u < uFind && p[u])
            {
                u++;
            }
            if (u == uFind)
            {
                return p;
            }
        }
    }
    return nullptr;
}

// UTF-16 text as UTF-8 for a log line (surrogates are shown as '?').
void Narrow(const OSWCHAR *a_sz, char *a_szOut, size_t a_uOut)
{
    size_t o = 0;
    // Each round needs room for up to three bytes and the terminator, so with a 256 byte buffer
    // the last character starts at index 251 at the latest. Longer text is cut between characters.
    // A null a_sz gives an empty string.
    for (size_t i = 0; a_sz && a_sz[i] && o + 4 < a_uOut; i++)
    {
        uint32_t c = a_sz[i];
        if (c < 0x80)
        {
            a_szOut[o++] = (char)c;
        }
        else if (c < 0x800)
        {
            // Two-byte form: 0x00E9 becomes C3 A9.
            a_szOut[o++] = (char)(0xC0 | (c >> 6));
            a_szOut[o++] = (char)(0x80 | (c & 0x3F));
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
        {
            // A surrogate pair is two units here and therefore shows as two marks.
            a_szOut[o++] = '?';
        }
        else
        {
            // Three-byte form: 0x20AC becomes E2 82 AC.
            a_szOut[o++] = (char)(0xE0 | (c >> 12));
            a_szOut[o++] = (char)(0x80 | ((c >> 6) & 0x3F));
            a_szOut[o++] = (char)(0x80 | (c & 0x3F));
        }
    }
    a_szOut[o] = 0;
}

// Shared by the three GetTask methods. a_szField carries the attribute name with its opening
// quote, so the number starts right behind the match. A field without digits yields 0 and still
// succeeds; on a false return *a_pu64Value is untouched.
bool TaskField(const char *a_szXml, uint64_t *a_pu64Value, const char *a_szField, const char *a_szNullOutput, bool a_blNeedClosingQuote)
{
    if (!a_szXml)
    {
        OSLOG(64, "xml>>> a_szXml is null");
        return false;
    }
    if (!a_pu64Value)
    {
        OSLOG(64, "xml>>> %s", a_szNullOutput);
        return false;
    }
    if (strncmp(a_szXml, "<task ", 6) != 0)
    {
        OSLOG(64, "xml>>> not an XML task");
        return false;
    }
    const char *p = StrNstr(a_szXml, a_szField, 256, false);
    if (!p)
    {
        return false;
    }
    p += strlen(a_szField);
    // The quote may come anywhere later in the text; nothing checks that it follows the digits
    // directly.
    if (a_blNeedClosingQuote && !strchr(p, '\''))
    {
        return false;
    }
    // Decimal digits as a 32-bit signed number, saturating.
    int64_t i64 = 0;
    bool blNegative = (*p == '-');
    if (*p == '-' || *p == '+')
    {
        p++;
    }
    while (*p >= '0' && *p <= '9')
    {
        i64 = i64 * 10 + (*p - '0');
        // Capping one above INT32_MAX keeps the next multiplication far from overflow and still
        // lets "-2147483648" come out exactly after the sign is applied. "3000000000" stops at
        // 2147483648 and is lowered to 2147483647 below.
        if (i64 > (int64_t)INT32_MAX + 1)
        {
            i64 = (int64_t)INT32_MAX + 1;
        }
        p++;
    }
    if (blNegative)
    {
        i64 = -i64;
    }
    if (i64 > INT32_MAX)
    {
        i64 = INT32_MAX;
    }
    // After this the value is sign-extended to 64 bits: "-1" is stored as 18446744073709551615.
    // Callers that compare with INT32_MAX, such as MakeReply, thereby drop negative ids.
    if (i64 < INT32_MIN)
    {
        i64 = INT32_MIN;
    }
    *a_pu64Value = (uint64_t)(int64_t)(int32_t)i64;
    return true;
}
} // namespace

// Copies the text between the first open tag and the first close tag after it. a_szValue must be
// either a_szXml itself or a buffer that does not overlap it. a_u64Value is the capacity in bytes
// with the terminator, and 0 switches the size checks off.
bool COsXml::GetTagValue(const char *a_szXml, const char *a_szOpenTag, const char *a_szCloseTag, char *a_szValue, uint64_t a_u64Value, bool a_blStripCdata,
                         bool a_blKeepTags)
{
    if (!a_szXml || !a_szOpenTag || !a_szCloseTag || !a_szValue || !*a_szOpenTag || !*a_szCloseTag)
    {
        OSLOG(64, "xml>>> bad argument...%p %p %p %p", (const void *)a_szXml, (const void *)a_szOpenTag, (const void *)a_szCloseTag, (void *)a_szValue);
        return false;
    }
    // The document is its own output here, so it must not be cleared before the value has been
    // moved out of it.
    const bool blInPlace = (a_szValue == a_szXml);
    const char *pOpen = strstr(a_szXml, a_szOpenTag);
    const char *pStart = pOpen ? pOpen + strlen(a_szOpenTag) : nullptr;
    const char *pClose = pStart ? strstr(pStart, a_szCloseTag) : nullptr;
    // With a separate buffer a missing element leaves an empty string. In place, a missing element
    // leaves the document as it was.
    if (!blInPlace)
    {
        a_szValue[0] = 0;
    }
    if (!pClose)
    {
        return false;
    }
    const char *pEnd = pClose;
    if (a_blStripCdata && !strncmp(pStart, s_szCdataOpen, s_uCdataOpen))
    {
        pStart += s_uCdataOpen;
        // Drops the three characters of the section's end mark, which sit right before the close
        // tag. If fewer than three characters are left after the opening mark, the value is empty
        // instead of having a negative length.
        pEnd = (pClose - 3 >= pStart) ? pClose - 3 : pStart;
    }
    size_t uValue = (size_t)(pEnd - pStart);
    // A value of 10 characters needs a capacity of 11. The log line comes before the clearing
    // because in place both pointers name the same text.
    if (a_u64Value && uValue >= a_u64Value)
    {
        OSLOG(64, "xml>>> data overflow: %s %s", a_szOpenTag, a_szXml);
        a_szValue[0] = 0;
        return false;
    }
    if (blInPlace)
    {
        // Source and target overlap in the same buffer, which memcpy does not allow.
        memmove(a_szValue, pStart, uValue);
        a_szValue[uValue] = 0;
        // In place, an empty element counts as a failure and the document is now empty; with a
        // separate buffer the same element succeeds with an empty value.
        if (!uValue)
        {
            return false;
        }
    }
    else
    {
        memcpy(a_szValue, pStart, uValue);
        a_szValue[uValue] = 0;
    }

    if (a_blKeepTags)
    {
        size_t uOpen = strlen(a_szOpenTag);
        size_t uClose = strlen(a_szCloseTag);
        // The tags are added to the size here: "hi" between a 3 character open tag and a 4
        // character close tag needs 10 bytes with the terminator.
        if (a_u64Value && uOpen + uValue + uClose >= a_u64Value)
        {
            OSLOG(64, "xml>>> data overflow: %s %s", a_szOpenTag, a_szValue);
            a_szValue[0] = 0;
            return false;
        }
        // The value moves right first, with its terminator, to make room for the open tag. Copying
        // the tag first would overwrite the value. The close tag then brings the final terminator.
        memmove(a_szValue + uOpen, a_szValue, uValue + 1);
        memcpy(a_szValue, a_szOpenTag, uOpen);
        memcpy(a_szValue + uOpen + uValue, a_szCloseTag, uClose + 1);
    }
    return true;
}

// The 16-bit counterpart of GetTagValue. a_u64Value counts OSWCHAR units, not bytes, and 0 means
// unchecked. An empty value is a success in place as well.
bool COsXml::GetTagValueW(const OSWCHAR *a_szXml, const OSWCHAR *a_szOpenTag, const OSWCHAR *a_szCloseTag, OSWCHAR *a_szValue, uint64_t a_u64Value,
                          bool a_blStripCdata)
{
    if (!a_szXml || !a_szOpenTag || !a_szCloseTag || !a_szValue || !*a_szOpenTag || !*a_szCloseTag)
    {
        OSLOG(64, "xml>>> bad argument...%p %p %p %p", (const void *)a_szXml, (const void *)a_szOpenTag, (const void *)a_szCloseTag, (void *)a_szValue);
        return false;
    }
    const bool blInPlace = (a_szValue == a_szXml);
    const OSWCHAR *pOpen = Find16(a_szXml, a_szOpenTag);
    const OSWCHAR *pStart = pOpen ? pOpen + Len16(a_szOpenTag) : nullptr;
    const OSWCHAR *pClose = pStart ? Find16(pStart, a_szCloseTag) : nullptr;
    // Here a missing element is an empty value and a success, and in place this empties the
    // document, so callers cannot tell it from an empty element by the result.
    if (!pClose)
    {
        a_szValue[0] = 0;
        return true;
    }
    const OSWCHAR *pEnd = pClose;
    static const OSWCHAR s_szCdata16[] = u"<![CDATA[";
    // The length test comes first so that the comparison does not run past the end of a short
    // text.
    if (a_blStripCdata && Len16(pStart) >= s_uCdataOpen && !memcmp(pStart, s_szCdata16, s_uCdataOpen * sizeof(OSWCHAR)))
    {
        pStart += s_uCdataOpen;
        pEnd = (pClose - 3 >= pStart) ? pClose - 3 : pStart;
    }
    size_t uValue = (size_t)(pEnd - pStart);
    if (a_u64Value && uValue >= a_u64Value)
    {
        char szOpen[256];
        char szXml[1024];
        // Both texts are narrowed before the value is cleared, since in place that clearing would
        // empty a_szXml too. Long texts are cut to the local buffers.
        Narrow(a_szOpenTag, szOpen, sizeof(szOpen));
        Narrow(a_szXml, szXml, sizeof(szXml));
        OSLOG(64, "xml>>> data overflow: %s %s", szOpen, szXml);
        a_szValue[0] = 0;
        return false;
    }
    if (blInPlace)
    {
        memmove(a_szValue, pStart, uValue * sizeof(OSWCHAR));
    }
    else
    {
        memcpy(a_szValue, pStart, uValue * sizeof(OSWCHAR));
    }
    a_szValue[uValue] = 0;
    return true;
}

// Replaces the whole element, tags included, by searching for its text. The tags are part of the
// search because the bare value could also occur elsewhere in the document. The new value goes in
// as it is given.
bool COsXml::SetTagValue(char *a_szXml, uint64_t a_u64Xml, const char *a_szOpenTag, const char *a_szCloseTag, const char *a_szValue)
{
    if (!a_szXml || !a_szOpenTag || !a_szCloseTag || !a_szValue || !*a_szOpenTag || !*a_szCloseTag)
    {
        OSLOG(64, "xml>>> bad argument...%p %p %p %p", (void *)a_szXml, (const void *)a_szOpenTag, (const void *)a_szCloseTag, (const void *)a_szValue);
        return false;
    }
    const char *pOpen = strstr(a_szXml, a_szOpenTag);
    const char *pStart = pOpen ? pOpen + strlen(a_szOpenTag) : nullptr;
    const char *pClose = pStart ? strstr(pStart, a_szCloseTag) : nullptr;
    if (!pClose)
    {
        return false;
    }
    char szOld[2048];
    char szNew[2048];
    // From the open tag to the end of the close tag: a one character value between tags of 3 and 4
    // characters gives 4 + 4 = 8. Up to 2047 characters fit.
    size_t uOld = (size_t)(pClose - pOpen) + strlen(a_szCloseTag);
    if (uOld >= sizeof(szOld))
    {
        OSLOG(64, "xml>>> element too long to replace...%s", a_szOpenTag);
        return false;
    }
    memcpy(szOld, pOpen, uOld);
    szOld[uOld] = 0;
    if (SStrPrintf(szNew, sizeof(szNew), "%s%s%s", a_szOpenTag, a_szValue, a_szCloseTag) < 0)
    {
        return false;
    }
    // A replacement that does not fit changes nothing and is reported.
    return SStrReplace(a_szXml, a_u64Xml, szOld, szNew, false) == OS_STS_SUCCESS;
}

// Finds an item of a list, optionally one whose key has a given value and one that holds a
// required element. The result is a span inside a_szXml, not a copy, so it lasts only as long as
// that text stays unchanged. OS_STS_NOTFOUND means the list exists but no item fits; a missing
// list or an unclosed item is OS_STS_FAILURE.
EOSSTS COsXml::ListItemFind(const char **a_pszStart, uint64_t *a_pu64Length, const char *a_szXml, const char *a_szList, const char *a_szItem,
                            const char *a_szKey, const char *a_szKeyValue, const char *a_szRequired)
{
    if (!a_pszStart || !a_pu64Length || !a_szXml || !a_szList || !a_szItem || (a_szKey && !a_szKeyValue))
    {
        OSLOG(64, "xml>>> bad argument...");
        return OS_STS_FAILURE;
    }
    *a_pszStart = nullptr;
    *a_pu64Length = 0;
    char szListOpen[64], szListClose[64], szItemOpen[64], szItemClose[64], szKeyOpen[64], szKeyClose[64], szReqOpen[64], szReqClose[64];
    if (SStrPrintf(szListOpen, sizeof(szListOpen), "<%s>", a_szList) < 0 || SStrPrintf(szListClose, sizeof(szListClose), "</%s>", a_szList) < 0 ||
        SStrPrintf(szItemOpen, sizeof(szItemOpen), "<%s>", a_szItem) < 0 || SStrPrintf(szItemClose, sizeof(szItemClose), "</%s>", a_szItem) < 0 ||
        (a_szKey && (SStrPrintf(szKeyOpen, sizeof(szKeyOpen), "<%s>", a_szKey) < 0 || SStrPrintf(szKeyClose, sizeof(szKeyClose), "</%s>", a_szKey) < 0)) ||
        (a_szRequired &&
         (SStrPrintf(szReqOpen, sizeof(szReqOpen), "<%s>", a_szRequired) < 0 || SStrPrintf(szReqClose, sizeof(szReqClose), "</%s>", a_szRequired) < 0)))
    {
        return OS_STS_FAILURE;
    }

    const char *pList = strstr(a_szXml, szListOpen);
    const char *pListEnd = strstr(a_szXml, szListClose);
    if (!pList || !pListEnd || pListEnd < pList)
    {
        OSLOG(4, "xml>>> List tag not found: %s", a_szList);
        return OS_STS_FAILURE;
    }

    const char *pSearch = pList;
    for (;;)
    {
        const char *pItem = strstr(pSearch, szItemOpen);
        // An item that starts behind the list's end belongs to something else.
        if (!pItem || pItem >= pListEnd)
        {
            OSLOG(4, "xml>>> No match found");
            return OS_STS_NOTFOUND;
        }
        const char *pItemClose = strstr(pItem, szItemClose);
        if (!pItemClose)
        {
            OSLOG(4, "xml>>> No matching end tag found: %s", szItemClose);
            return OS_STS_FAILURE;
        }
        const char *pItemEnd = pItemClose + strlen(szItemClose);
        bool blMatch = true;
        if (a_szKey)
        {
            const char *pKey = strstr(pItem, szKeyOpen);
            const char *pKeyValue = pKey ? pKey + strlen(szKeyOpen) : nullptr;
            const char *pKeyClose = pKeyValue ? strstr(pKeyValue, szKeyClose) : nullptr;
            // The search for the key runs on to the end of the document, so a key found behind
            // this item's close tag is another item's and must not count.
            if (!pKeyClose || pKeyClose > pItemClose)
            {
                blMatch = false;
            }
            else
            {
                const char *pValueEnd = pKeyClose;
                // Unwraps a CDATA value only if the section's end mark also fits before the key's
                // close tag.
                if (!strncmp(pKeyValue, s_szCdataOpen, s_uCdataOpen) && pKeyClose - 3 >= pKeyValue + s_uCdataOpen)
                {
                    pKeyValue += s_uCdataOpen;
                    pValueEnd = pKeyClose - 3;
                }
                size_t uValue = (size_t)(pValueEnd - pKeyValue);
                // The lengths must agree too, so the key value "ab" does not match "abc".
                blMatch = uValue == strlen(a_szKeyValue) && !memcmp(pKeyValue, a_szKeyValue, uValue);
            }
        }
        if (blMatch && a_szRequired)
        {
            const char *pReq = strstr(pItem, szReqOpen);
            const char *pReqClose = pReq ? strstr(pReq, szReqClose) : nullptr;
            // Only the presence of the element inside the item counts; its content is not looked
            // at.
            blMatch = pReq && pReqClose && pReq < pReqClose && pReqClose < pItemClose;
        }
        if (!blMatch)
        {
            // One character further on is enough to keep strstr from finding the same item again.
            pSearch = pItem + 1;
            continue;
        }
        // Whole lines: the indentation before and the line break after.
        const char *pStart = pItem;
        while (pStart > a_szXml && (pStart[-1] == '\t' || pStart[-1] == ' '))
        {
            pStart--;
        }
        const char *pEnd = pItemEnd;
        while (*pEnd == '\t' || *pEnd == ' ')
        {
            pEnd++;
        }
        // Takes one line break in any of the forms LF, CR or CR LF, so a caller that cuts the span
        // out leaves no blank line behind.
        if (*pEnd == '\n')
        {
            pEnd++;
        }
        else if (*pEnd == '\r')
        {
            pEnd++;
            if (*pEnd == '\n')
            {
                pEnd++;
            }
        }
        *a_pszStart = pStart;
        *a_pu64Length = (uint64_t)(pEnd - pStart);
        OSLOG(4, "xml>>> Found a match");
        return OS_STS_SUCCESS;
    }
}

bool COsXml::Contains(const char *a_szXml, const char *a_szString, int64_t a_i64Max)
{
    if (!a_szXml || !a_szString)
    {
        return false;
    }
    // A negative maximum stands for the full length of the text.
    uint64_t u64Max = (a_i64Max < 0) ? strlen(a_szXml) : (uint64_t)a_i64Max;
    return StrNstr(a_szXml, a_szString, u64Max, false) != nullptr;
}

// The two strings may occur in either order and may overlap, as each is searched for from the
// start.
bool COsXml::ContainsBoth(const char *a_szXml, const char *a_szFirst, const char *a_szSecond, int64_t a_i64Max)
{
    return Contains(a_szXml, a_szFirst, a_i64Max) && Contains(a_szXml, a_szSecond, a_i64Max);
}

// Leading zeros do no harm: a field of twenty digits ending in 12 gives 12.
bool COsXml::GetTaskId(const char *a_szXml, uint64_t *a_pu64Id)
{
    return TaskField(a_szXml, a_pu64Id, "id='", "a_pu64Id is null", false);
}

bool COsXml::GetTaskReply(const char *a_szXml, uint64_t *a_pu64Reply)
{
    return TaskField(a_szXml, a_pu64Reply, "reply='", "a_pu64Reply is null", false);
}

// Unlike the id and the reply, this one also demands a quote after the number begins.
bool COsXml::GetTaskBytes(const char *a_szXml, uint64_t *a_pu64Bytes)
{
    return TaskField(a_szXml, a_pu64Bytes, "bytes='", "a_pu64Bytes is null", true);
}
