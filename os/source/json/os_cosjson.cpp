// The JSON reader: parsing into a token tree and the queries by key path.
#include "os_cosjson.h"

#include <cstring>
#include <cwctype>

#include "os_cosjsonimpl.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Wider than the JSON standard, which names only space, tab, line feed and carriage return:
// vertical tab and form feed pass here as well.
bool IsWhite(OSWCHAR a_wc)
{
    return a_wc == ' ' || a_wc == '\t' || a_wc == '\n' || a_wc == '\v' || a_wc == '\f' || a_wc == '\r';
}

// Covers the C0 range, DEL and the C1 range, so 0x7F to 0x9F are refused in strings although the
// JSON grammar itself bars only units below 0x20.
bool IsControl(OSWCHAR a_wc)
{
    return a_wc < 0x20 || (a_wc >= 0x7F && a_wc <= 0x9F);
}

// Decides how far an unquoted member name reaches. ASCII is tested by range and so does not depend
// on the locale; from 0x80 up the answer comes from iswalnum and follows the C locale in force.
// Each UTF-16 unit is tested alone, so the two halves of a surrogate pair are judged separately.
bool IsNameChar(OSWCHAR a_wc)
{
    if (a_wc < 0x80)
    {
        return (a_wc >= '0' && a_wc <= '9') || (a_wc >= 'a' && a_wc <= 'z') || (a_wc >= 'A' && a_wc <= 'Z') || a_wc == '_' || a_wc == '$';
    }
    return iswalnum((wint_t)a_wc) != 0;
}

bool IsHex(OSWCHAR a_wc)
{
    return (a_wc >= '0' && a_wc <= '9') || (a_wc >= 'a' && a_wc <= 'f') || (a_wc >= 'A' && a_wc <= 'F');
}

// Units a name or string loses at each end for its quotes.
uint32_t QuoteUnits(const OSWCHAR *a_wszSpan, uint32_t a_u32Length)
{
    // Only the opening is looked at; callers take the same count off both ends. The span \"ab\"
    // has 6 units and loses 2 at each end, which leaves the 2 units of ab. The length test comes
    // first, so an empty span is never read.
    if (a_u32Length >= 4 && a_wszSpan[0] == '\\' && (a_wszSpan[1] == '"' || a_wszSpan[1] == '\''))
    {
        return 2;
    }
    if (a_u32Length >= 2 && (a_wszSpan[0] == '"' || a_wszSpan[0] == '\''))
    {
        return 1;
    }
    // A bare name cannot start with a quote or a backslash, so it comes out here and is used
    // whole.
    return 0;
}
} // namespace

COsJsonImpl::COsJsonImpl() : m_wszText(nullptr), m_u64TextLength(0), m_posjsontokenRoot(nullptr), m_poslnkEdit(nullptr), m_i32SeparatorLength(3),
                             m_posjsonpool(nullptr), m_wszTextKept(nullptr), m_u64TextKeptBytes(0), m_posjsonpoolKept(nullptr), m_u32Error(0),
                             m_szLoadText(nullptr)
{
}

// A text buffer of at most this many bytes is kept for the next load.
#define OS_JSON_KEPTTEXTBYTES 65536

// The order matters: Clear compares the blocks in use with the kept ones to decide what to free.
// With Release first the kept pointers would be null, and Clear would free the same blocks a
// second time.
COsJsonImpl::~COsJsonImpl()
{
    Clear();
    Release();
}

// Frees the one text buffer and the one token block that survive from load to load. Call it only
// after Clear, since the text or the token list in use may lie in these very blocks.
void COsJsonImpl::Release()
{
    if (m_wszTextKept)
    {
        OSMEMFREE(m_wszTextKept);
        m_wszTextKept = nullptr;
        m_u64TextKeptBytes = 0;
    }
    if (m_posjsonpoolKept)
    {
        OSMEMFREE(m_posjsonpoolKept);
        m_posjsonpoolKept = nullptr;
    }
}

// Drops the loaded document. The token pointers handed out before are invalid afterwards, even
// where their block is kept, because the next load fills that block again.
void COsJsonImpl::Clear()
{
    // The kept buffer is only let go here, not freed: Load takes it again when the next text fits.
    if (m_wszText && (m_wszText != m_wszTextKept))
    {
        OSMEMFREE(m_wszText);
    }
    m_wszText = nullptr;
    m_u64TextLength = 0;
    while (m_posjsonpool)
    {
        // Read before the block is freed, since the link lies inside the block.
        OsJsonTokenPool *posjsonpoolNext = m_posjsonpool->posjsonpoolNext;
        if (m_posjsonpool != m_posjsonpoolKept)
        {
            OSMEMFREE(m_posjsonpool);
        }
        m_posjsonpool = posjsonpoolNext;
    }
    // The root lies in one of the pool blocks just dropped, so it must not outlive them.
    m_posjsontokenRoot = nullptr;
    EditClear();
}

// Hands out tokens one after the other from blocks of OS_JSON_POOLTOKENS. A full block is never
// moved or grown; a new one is put in front of the list, so pointers between tokens stay valid
// until Clear. Single tokens are not freed.
OsJsonToken *COsJsonImpl::NewToken()
{
    if (!m_posjsonpool || m_posjsonpool->u32Used >= OS_JSON_POOLTOKENS)
    {
        OsJsonTokenPool *posjsonpool = nullptr;
        // The kept block is free for use only while the list is empty. Once the list has a block,
        // the kept one is already in it, and linking it twice would close the list into a ring.
        if (!m_posjsonpool && m_posjsonpoolKept)
        {
            // Every token is zeroed as it is handed out: the block need not be.
            posjsonpool = m_posjsonpoolKept;
        }
        else
        {
            posjsonpool = (OsJsonTokenPool *)OSMEMALLOC(sizeof(OsJsonTokenPool), "OsJsonTokenPool");
            if (!posjsonpool)
            {
                return nullptr;
            }
            // The first block allocated becomes the kept one, so later small documents need no
            // allocation for their tokens.
            if (!m_posjsonpool && !m_posjsonpoolKept)
            {
                m_posjsonpoolKept = posjsonpool;
            }
        }
        // Needed for the kept block, which still carries the count of the load before.
        posjsonpool->u32Used = 0;
        posjsonpool->posjsonpoolNext = m_posjsonpool;
        m_posjsonpool = posjsonpool;
    }
    OsJsonToken *posjsontoken = &m_posjsonpool->aosjsontoken[m_posjsonpool->u32Used++];
    // The parser relies on this: links start as null, and a key length of 0 marks a token without
    // a name, such as the root or an array element.
    memset(posjsontoken, 0, sizeof(*posjsontoken));
    return posjsontoken;
}

// Moves the position over white space and stores it in either case. False means that the text has
// ended, so the caller must not read a unit at the new position.
bool COsJsonImpl::SkipWhiteRun(uint32_t *a_pu32Pos)
{
    uint32_t u32Pos = *a_pu32Pos;
    const uint64_t u64Length = m_u64TextLength;
    const OSWCHAR *wszText = m_wszText;
    while (u32Pos < u64Length && IsWhite(wszText[u32Pos]))
    {
        u32Pos++;
    }
    *a_pu32Pos = u32Pos;
    return u32Pos < u64Length;
}

// UTF-8 to UTF-16 in one pass, plain ASCII copied unit by unit; false for
// text that is not UTF-8.
bool COsJsonImpl::ToUtf16(const char *a_szText, uint64_t a_u64Bytes)
{
    // The output needs no bounds check as long as the buffer holds one unit per input byte and a
    // terminator: sequences of one to three bytes give one unit, and those of four bytes give two.
    const uint8_t *pu8 = (const uint8_t *)a_szText;
    const uint8_t *pu8End = pu8 + a_u64Bytes;
    OSWCHAR *pwc = m_wszText;
    while (pu8 < pu8End)
    {
        // Eight plain ASCII bytes at a time: the common case of a document.
        if (pu8End - pu8 >= 8)
        {
            uint64_t u64;
            // Copied rather than read through a cast pointer, as the text may start at any
            // address. The mask tests the top bit of each byte, so the byte order does not matter.
            memcpy(&u64, pu8, sizeof(u64));
            if ((u64 & 0x8080808080808080ull) == 0)
            {
                for (int i = 0; i < 8; i++)
                {
                    pwc[i] = (OSWCHAR)pu8[i];
                }
                pu8 += 8;
                pwc += 8;
                continue;
            }
        }
        const uint32_t u32 = *pu8;
        if (u32 < 0x80)
        {
            *pwc++ = (OSWCHAR)u32;
            pu8++;
            continue;
        }
        uint32_t u32Code = 0;
        int iMore = 0;
        // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80 in two bytes, which UTF-8
        // forbids. With them out, a two-byte sequence needs no range check further down.
        if ((u32 & 0xE0) == 0xC0 && u32 >= 0xC2)
        {
            u32Code = u32 & 0x1F;
            iMore = 1;
        }
        else if ((u32 & 0xF0) == 0xE0)
        {
            u32Code = u32 & 0x0F;
            iMore = 2;
        }
        else if ((u32 & 0xF8) == 0xF0 && u32 <= 0xF4)
        {
            u32Code = u32 & 0x07;
            iMore = 3;
        }
        else
        {
            // Reached by a continuation byte in the place of a lead byte, by 0xC0 and 0xC1, and by
            // 0xF5 and above, which would pass U+10FFFF.
            return false;
        }
        // The lead byte and iMore more must be there. With E2 82 at the end of the text, 2 bytes
        // are left and iMore is 2, so the cut sequence is refused before the loop reads past the
        // end.
        if (pu8End - pu8 <= iMore)
        {
            return false;
        }
        for (int i = 1; i <= iMore; i++)
        {
            if ((pu8[i] & 0xC0) != 0x80)
            {
                return false;
            }
            // Each following byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and ends
            // as 0x20AC.
            u32Code = (u32Code << 6) | (pu8[i] & 0x3F);
        }
        // Refuses values written in more bytes than they need, the surrogate range, which UTF-8
        // may not carry, and values above U+10FFFF.
        if ((iMore == 2 && (u32Code < 0x800 || (u32Code >= 0xD800 && u32Code <= 0xDFFF))) || (iMore == 3 && (u32Code < 0x10000 || u32Code > 0x10FFFF)))
        {
            return false;
        }
        pu8 += iMore + 1;
        if (u32Code >= 0x10000)
        {
            // Splits the value into a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
            // ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            u32Code -= 0x10000;
            *pwc++ = (OSWCHAR)(0xD800 + (u32Code >> 10));
            *pwc++ = (OSWCHAR)(0xDC00 + (u32Code & 0x3FF));
        }
        else
        {
            *pwc++ = (OSWCHAR)u32Code;
        }
    }
    *pwc = 0;
    // Counted in UTF-16 units without the terminator. Every token position and length is in these
    // units, not in bytes of the caller's text.
    m_u64TextLength = (uint64_t)(pwc - m_wszText);
    return true;
}

// Replaces the document: the text is converted to UTF-16 in one buffer, parsed into tokens that
// hold only positions in that buffer, and on request turned into the edit tree. The old document
// is gone even when the new text is refused, and a failed load leaves the object empty.
bool COsJsonImpl::Load(const char *a_szText, uint32_t *a_pu32ErrorPosition, bool a_blBuildEditTree)
{
    Clear();
    if (a_pu32ErrorPosition)
    {
        *a_pu32ErrorPosition = 0;
    }
    // No text is a valid, empty document: with a_blBuildEditTree it gives an empty edit list to
    // build on. There is no root token, so Get and FindKey answer that the document is empty.
    if (!a_szText)
    {
        if (a_blBuildEditTree)
        {
            m_poslnkEdit = OsMemNew(COsLnk, (uint32_t)sizeof(OsJsonEditItem), 8u, nullptr);
            if (!m_poslnkEdit)
            {
                OSLOG(1, "OsMemNew failed...");
                return false;
            }
        }
        return true;
    }
    // Positions are 32-bit: a text of 2 GiB units or more is refused outright.
    const uint64_t u64Bytes = strlen(a_szText);
    // A text gives at most as many units as it has bytes, so this limit also keeps the casts of
    // unit counts to int32_t in GetValue and Get from turning negative.
    if (u64Bytes >= 0x7FFFFFF0ull)
    {
        OSLOG(1, "json>>> Load: text is too long...%llu", (unsigned long long)u64Bytes);
        return false;
    }
    // Two bytes for each possible unit, and 8 more that leave room for the terminator. A text of
    // 10 bytes asks for 28, of which at most 22 are used.
    const uint64_t u64TextBytes = 2 * u64Bytes + 8;
    if (m_wszTextKept && (u64TextBytes <= m_u64TextKeptBytes))
    {
        // The conversion writes every unit it reports, and its terminator.
        m_wszText = m_wszTextKept;
    }
    else
    {
        m_wszText = (OSWCHAR *)OSMEMALLOC(u64TextBytes, "COsJsonImpl::Load");
        if (!m_wszText)
        {
            OSLOG(1, "json>>> Load: OsMemAlloc failed...");
            return false;
        }
        // With OS_JSON_KEPTTEXTBYTES at 65536, texts of up to 32764 bytes have their buffer kept
        // (2 * 32764 + 8 = 65536). A larger one is freed by the next Clear, and the smaller kept
        // buffer stays for later.
        if (u64TextBytes <= OS_JSON_KEPTTEXTBYTES)
        {
            // The old kept buffer was too small for this text and is not in use, because Clear has
            // already let go of it.
            if (m_wszTextKept)
            {
                OSMEMFREE(m_wszTextKept);
            }
            m_wszTextKept = m_wszText;
            m_u64TextKeptBytes = u64TextBytes;
        }
    }
    m_wszText[0] = 0;
    // An empty text skips the conversion. The length is then still 0 from Clear, and Deserialize
    // refuses it, unlike a null text.
    if (u64Bytes && !ToUtf16(a_szText, u64Bytes))
    {
        OSLOG(1, "json>>> Load: not UTF-8...");
        Clear();
        return false;
    }
    uint32_t u32Pos = 0;
    m_u32Error = 0;
    // Borrowed for the length of the parse only, so that Deserialize can log the text. It is set
    // back to null straight afterwards, since the memory belongs to the caller.
    m_szLoadText = a_szText;
    const bool blParsed = Deserialize(&u32Pos);
    m_szLoadText = nullptr;
    if (!blParsed)
    {
        if (g_poslog && g_poslog->GetLevel())
        {
            OSLOG(4, "json>>> Load: Deserialize failed...");
        }
        // The position counts UTF-16 units, so after characters outside ASCII it is smaller than
        // the byte offset. It is set only for a failed parse; a text that is too long or not UTF-8
        // leaves it at 0.
        if (a_pu32ErrorPosition)
        {
            *a_pu32ErrorPosition = m_u32Error;
        }
        Clear();
        return false;
    }
    // Runs after the parse because it is built from the token tree. A failure here throws away the
    // parsed document too.
    if (a_blBuildEditTree && !EditJsonLoad(m_posjsontokenRoot, nullptr))
    {
        OSLOG(1, "json>>> Load: EditJsonLoad failed...");
        Clear();
        return false;
    }
    return true;
}

// Notes where parsing stopped and returns false, so that a caller can return the call itself.
// Callers that merely pass on a failure from a deeper parser return a plain false, which keeps the
// innermost position.
bool COsJsonImpl::Fail(uint32_t a_u32Pos)
{
    m_u32Error = a_u32Pos;
    return false;
}

// Parses one document into the root token. The outermost value must be an object or an array, and
// nothing but white space may follow it.
bool COsJsonImpl::Deserialize(uint32_t *a_pu32Pos)
{
    if (!m_wszText || m_u64TextLength == 0)
    {
        OSLOG(1, "json>>> Deserialize: null argument...");
        return false;
    }
    m_posjsontokenRoot = NewToken();
    if (!m_posjsontokenRoot)
    {
        OSLOG(1, "json>>> Deserialize: OsMemAlloc failed...");
        return false;
    }
    bool blOk = false;
    if (!SkipWhite(a_pu32Pos))
    {
        OSLOG(1, "json>>> Deserialize: we ran out of data...");
        Fail(*a_pu32Pos);
    }
    else if (m_wszText[*a_pu32Pos] == '{')
    {
        m_posjsontokenRoot->eosjsontype = OS_JSONTYPE_OBJECT;
        // The outermost container counts as depth 1; ParseValue adds one for each container inside
        // it.
        blOk = ParseObject(m_posjsontokenRoot, a_pu32Pos, 1);
        if (!blOk)
        {
            OSLOG(1, "json>>> Deserialize: ParseObject failed...");
        }
    }
    else if (m_wszText[*a_pu32Pos] == '[')
    {
        m_posjsontokenRoot->eosjsontype = OS_JSONTYPE_ARRAY;
        blOk = ParseArray(m_posjsontokenRoot, a_pu32Pos, 1);
        if (!blOk)
        {
            OSLOG(1, "json>>> Deserialize: ParseArray failed...");
        }
    }
    else
    {
        OSLOG(1, "json>>> Deserialize: bad token...");
        Fail(*a_pu32Pos);
    }
    // SkipWhite returns true when something is left after the white space, which is an error here.
    // It is asked only after a good parse, so the position noted for an earlier failure is not
    // overwritten.
    if (blOk && SkipWhite(a_pu32Pos))
    {
        OSLOG(1, "json>>> Deserialize: found trailing cruft...");
        Fail(*a_pu32Pos);
        blOk = false;
    }
    if (!blOk)
    {
        // Passed through %s because the text comes from outside: a percent sign in it must not be
        // read as a format.
        OSLOG(1, "%s", m_szLoadText ? m_szLoadText : "");
    }
    return blOk;
}

namespace
{
// The messages of the two container parsers.
struct JsonContainer
{
    OSWCHAR wcOpen;
    OSWCHAR wcClose;
    EOSJSONTYPE eosjsontype;
    const char *szExpectedOpen;
    const char *szOutOfData;
    const char *szAllocFailed;
    const char *szValueFailed;
    const char *szExpectedClose;
    // The only entry that is itself a format, with one %d for OS_JSON_MAXDEPTH. The other messages
    // are printed through %s and must carry no arguments.
    const char *szTooDeep;
};
const JsonContainer s_jsoncontainerObject = {'{',
                                             '}',
                                             OS_JSONTYPE_OBJECT,
                                             "json>>> ParseObject: expected open curly...",
                                             "json>>> ParseObject: we ran out of data...",
                                             "json>>> ParseObject: OsMemAlloc failed...",
                                             "json>>> ParseObject: ParseValue failed...",
                                             "json>>> ParseObject: expected a closing curly...",
                                             "json>>> ParseObject: nesting is too deep...%d"};
const JsonContainer s_jsoncontainerArray = {'[',
                                            ']',
                                            OS_JSONTYPE_ARRAY,
                                            "json>>> ParseArray: expected a open square bracket...",
                                            "json>>> ParseArray: we ran out of data...",
                                            "json>>> ParseArray: OsMemAlloc failed...",
                                            "json>>> ParseArray: ParseValue failed...",
                                            "json>>> ParseArray: expected a closing square bracket...",
                                            "json>>> ParseArray: nesting is too deep...%d"};
} // namespace

bool COsJsonImpl::ParseObject(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth)
{
    return ParseContainer(a_posjsontoken, a_pu32Pos, a_i32Depth, true);
}

bool COsJsonImpl::ParseArray(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth)
{
    return ParseContainer(a_posjsontoken, a_pu32Pos, a_i32Depth, false);
}

// Objects and arrays alike: members carry a name and a colon, elements do not.
bool COsJsonImpl::ParseContainer(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth, bool a_blObject)
{
    // One loop serves both kinds of container; the table gives the brackets, the type and the
    // messages, and a_blObject adds the name and the colon. Children are chained in the order of
    // the text, and repeated names are all kept.
    const JsonContainer &c = a_blObject ? s_jsoncontainerObject : s_jsoncontainerArray;
    if (*a_pu32Pos >= m_u64TextLength || m_wszText[*a_pu32Pos] != c.wcOpen)
    {
        OSLOG(1, "%s", c.szExpectedOpen);
        return Fail(*a_pu32Pos);
    }
    // Bounds the recursion through ParseValue, and with it the stack that a deeply nested text can
    // use. Exactly OS_JSON_MAXDEPTH levels are accepted.
    if (a_i32Depth > OS_JSON_MAXDEPTH)
    {
        OSLOG(1, c.szTooDeep, OS_JSON_MAXDEPTH);
        return Fail(*a_pu32Pos);
    }
    // Taken before the bracket is stepped over, because the span of a container includes both of
    // its brackets.
    const uint32_t u32Start = *a_pu32Pos;
    (*a_pu32Pos)++;
    if (!SkipWhite(a_pu32Pos))
    {
        OSLOG(1, "%s", c.szOutOfData);
        return Fail(*a_pu32Pos);
    }
    OsJsonToken *posjsontokenLast = nullptr;
    // The closing bracket is looked for here only while there is no child yet, which is the empty
    // container. After a comma another child must follow, so [1,] goes round again and fails in
    // ParseValue at the bracket.
    while (posjsontokenLast || m_wszText[*a_pu32Pos] != c.wcClose)
    {
        OsJsonToken *posjsontoken = NewToken();
        if (!posjsontoken)
        {
            OSLOG(1, "%s", c.szAllocFailed);
            return Fail(*a_pu32Pos);
        }
        (posjsontokenLast ? posjsontokenLast->posjsontokenNext : a_posjsontoken->posjsontokenChild) = posjsontoken;
        // Holding on to the last child lets the next one be linked without walking the chain.
        posjsontokenLast = posjsontoken;
        if (!SkipWhite(a_pu32Pos))
        {
            OSLOG(1, "%s", c.szOutOfData);
            return Fail(*a_pu32Pos);
        }
        if (a_blObject)
        {
            // The name and the value go into the same token: ParseString fills the key span here
            // and ParseValue fills the value span below.
            if (!ParseString(posjsontoken, a_pu32Pos, true))
            {
                OSLOG(1, "json>>> ParseObject: ParseString failed...");
                return false;
            }
            if (!SkipWhite(a_pu32Pos))
            {
                OSLOG(1, "%s", c.szOutOfData);
                return Fail(*a_pu32Pos);
            }
            if (m_wszText[*a_pu32Pos] != ':')
            {
                OSLOG(1, "json>>> ParseObject: expected a colon...");
                return Fail(*a_pu32Pos);
            }
            (*a_pu32Pos)++;
            if (!SkipWhite(a_pu32Pos))
            {
                OSLOG(1, "%s", c.szOutOfData);
                return Fail(*a_pu32Pos);
            }
        }
        if (!ParseValue(posjsontoken, a_pu32Pos, a_i32Depth))
        {
            OSLOG(1, "%s", c.szValueFailed);
            return false;
        }
        if (!SkipWhite(a_pu32Pos))
        {
            OSLOG(1, "%s", c.szOutOfData);
            return Fail(*a_pu32Pos);
        }
        if (m_wszText[*a_pu32Pos] == ',')
        {
            (*a_pu32Pos)++;
            // The text ends right at the comma, as in [1, and is refused before another token is
            // taken.
            if (*a_pu32Pos >= m_u64TextLength)
            {
                OSLOG(1, "%s", c.szExpectedClose);
                return Fail(*a_pu32Pos);
            }
            continue;
        }
        if (m_wszText[*a_pu32Pos] != c.wcClose)
        {
            OSLOG(1, "%s", c.szExpectedClose);
            return Fail(*a_pu32Pos);
        }
        // Leaves the position on the closing bracket, just as the loop condition does for an empty
        // container, so that the step after the loop fits both.
        break;
    }
    (*a_pu32Pos)++;
    a_posjsontoken->eosjsontype = c.eosjsontype;
    a_posjsontoken->u32ValueStart = u32Start;
    // The position is now behind the closing bracket. In {"a":[1,2]} the array starts at 5 and the
    // position is 10, which gives a length of 5, the text [1,2].
    a_posjsontoken->u32ValueLength = *a_pu32Pos - u32Start;
    return true;
}

// Chooses the parser by the first unit. The caller must have made sure that the position lies
// inside the text, which the container loop does with SkipWhite just before; the unit is read
// without a check.
bool COsJsonImpl::ParseValue(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth)
{
    const OSWCHAR wc = m_wszText[*a_pu32Pos];
    // A backslash can open a string as well, in the form \"text\". ParseString refuses it when no
    // quote follows.
    if (wc == '"' || wc == '\'' || wc == '\\')
    {
        return ParseString(a_posjsontoken, a_pu32Pos, false);
    }
    if (wc == '-' || (wc >= '0' && wc <= '9'))
    {
        return ParseNumber(a_posjsontoken, a_pu32Pos);
    }
    if (wc == '{')
    {
        return ParseObject(a_posjsontoken, a_pu32Pos, a_i32Depth + 1);
    }
    if (wc == '[')
    {
        return ParseArray(a_posjsontoken, a_pu32Pos, a_i32Depth + 1);
    }
    static const struct
    {
        const char *szLiteral;
        EOSJSONTYPE eosjsontype;
        // One message for each letter after the first, so a mismatch at letter u32 takes entry u32
        // - 1. The fourth entry is needed only for false, the one literal with five letters.
        const char *aszMessage[4];
    } s_aliteral[] = {
        {"true", OS_JSONTYPE_BOOLEAN, {"json>>> ParseValue: it ain't tRue...", "json>>> ParseValue: it ain't trUe...", "json>>> ParseValue: it ain't truE...", nullptr}},
        {"false",
         OS_JSONTYPE_BOOLEAN,
         {"json>>> ParseValue: it ain't fAlse...", "json>>> ParseValue: it ain't faLse...", "json>>> ParseValue: it ain't falSe...",
          "json>>> ParseValue: it ain't falsE..."}},
        {"null", OS_JSONTYPE_NULL, {"json>>> ParseValue: it ain't nUll...", "json>>> ParseValue: it ain't nuLl...", "json>>> ParseValue: it ain't nulL...", nullptr}},
    };
    for (const auto &literal : s_aliteral)
    {
        if (wc != (OSWCHAR)literal.szLiteral[0])
        {
            continue;
        }
        const uint32_t u32Length = (uint32_t)strlen(literal.szLiteral);
        for (uint32_t u32 = 1; u32 < u32Length; u32++)
        {
            const uint32_t u32Pos = *a_pu32Pos + u32;
            // The length test must come first, as the text may end inside the literal. The
            // position reported is that of the first letter that differs.
            if (u32Pos >= m_u64TextLength || m_wszText[u32Pos] != (OSWCHAR)literal.szLiteral[u32])
            {
                OSLOG(1, "%s", literal.aszMessage[u32 - 1]);
                return Fail(u32Pos);
            }
        }
        // What follows the literal is not looked at here. In [truex] the four letters are
        // accepted, and ParseContainer then fails at the x, where it expects a comma or the
        // closing bracket.
        a_posjsontoken->eosjsontype = literal.eosjsontype;
        a_posjsontoken->u32ValueStart = *a_pu32Pos;
        a_posjsontoken->u32ValueLength = u32Length;
        *a_pu32Pos += u32Length;
        return true;
    }
    OSLOG(1, "json>>> ParseValue: unexpected token at (%d)...<%c>", (int)*a_pu32Pos, wc < 0x80 ? (char)wc : '?');
    return Fail(*a_pu32Pos);
}

// Reads a member name or a string value and stores its span with the quotes included. Escapes are
// checked but not decoded: the token points into the text, so a queried value shows its escapes as
// they were written.
bool COsJsonImpl::ParseString(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, bool a_blName)
{
    uint32_t u32Pos = *a_pu32Pos;
    const uint32_t u32Start = u32Pos;
    OSWCHAR wcQuote = 0;
    bool blEscapedQuote = false;
    const OSWCHAR wc = m_wszText[u32Pos];
    // Text whose quotes are themselves escaped, as in \"name\". Both units of the opening are
    // stepped over, and the same pair must be found to close a value.
    if (wc == '\\' && u32Pos + 1 < m_u64TextLength && (m_wszText[u32Pos + 1] == '"' || m_wszText[u32Pos + 1] == '\''))
    {
        blEscapedQuote = true;
        wcQuote = m_wszText[u32Pos + 1];
        u32Pos += 2;
    }
    else if (wc == '"' || wc == '\'')
    {
        wcQuote = wc;
        u32Pos++;
    }
    else if (!(a_blName && IsNameChar(wc)))
    {
        OSLOG(1, a_blName ? "json>>> ParseString: expected a valid property name..." : "json>>> ParseString: expected an opening quote...");
        return Fail(u32Pos);
    }
    // A bare name has no closing mark. It ends in front of the first unit that IsNameChar refuses,
    // such as the colon in {a:1}, and that unit is left for the caller.
    const bool blNameEndsAtOther = a_blName && (blEscapedQuote || wcQuote == 0);
    // In plain quotes only the quote, a backslash and a control character
    // need a closer look: the run before them is stepped over at once.
    const bool blPlainQuotes = !blEscapedQuote && !blNameEndsAtOther;
    const uint64_t u64Length = m_u64TextLength;
    uint32_t u32End = 0;
    for (;;)
    {
        if (blPlainQuotes)
        {
            const OSWCHAR *wszText = m_wszText;
            while (u32Pos < u64Length)
            {
                const OSWCHAR wcRun = wszText[u32Pos];
                // Has to stop at every unit that the checks below act on. A control character
                // missing from this test would be stepped over and accepted.
                if ((wcRun < 0x20) || (wcRun == wcQuote) || (wcRun == '\\') || ((wcRun >= 0x7F) && (wcRun <= 0x9F)))
                {
                    break;
                }
                u32Pos++;
            }
        }
        if (u32Pos >= m_u64TextLength)
        {
            OSLOG(1, "json>>> ParseString: expected a closing quote or something...");
            return Fail(u32Pos);
        }
        const OSWCHAR wcAt = m_wszText[u32Pos];
        // A raw tab or line break inside a string is refused; it has to be written as an escape.
        if (IsControl(wcAt))
        {
            OSLOG(1, "json>>> ParseString: detected a control character...");
            return Fail(u32Pos);
        }
        // Must stand before the general backslash check, which would take the closing \" for an
        // escaped quote and read on past the end of the string.
        if (blEscapedQuote && wcAt == '\\' && u32Pos + 1 < m_u64TextLength && m_wszText[u32Pos + 1] == wcQuote)
        {
            u32End = u32Pos + 2;
            break;
        }
        // Only the kind of quote that opened the string closes it, so 'say "x"' is one string with
        // double quotes in it.
        if (!blEscapedQuote && wcQuote && wcAt == wcQuote)
        {
            u32End = u32Pos + 1;
            break;
        }
        if (blNameEndsAtOther && !IsNameChar(wcAt))
        {
            u32End = u32Pos;
            break;
        }
        if (wcAt == '\\')
        {
            u32Pos++;
            // A backslash as the last unit gives 0 here, which matches no escape and fails below
            // instead of reading past the text.
            const OSWCHAR wcEscape = u32Pos < m_u64TextLength ? m_wszText[u32Pos] : 0;
            if (wcEscape == 'u')
            {
                static const char *const s_aszDigit[4] = {"json>>> ParseString: it ain't a \\uXxxx", "json>>> ParseString: it ain't a \\uxXxx",
                                                          "json>>> ParseString: it ain't a \\uxxXx", "json>>> ParseString: it ain't a \\uxxxX"};
                for (uint32_t u32 = 1; u32 <= 4; u32++)
                {
                    if (u32Pos + u32 >= m_u64TextLength || !IsHex(m_wszText[u32Pos + u32]))
                    {
                        OSLOG(1, "%s", s_aszDigit[u32 - 1]);
                        // Points at the first missing or wrong digit rather than at the backslash.
                        return Fail(u32Pos + u32);
                    }
                }
                // Scanning goes on at the first digit.
                u32Pos++;
                continue;
            }
            if (wcEscape == '"' || wcEscape == '/' || wcEscape == '\\' || wcEscape == 'b' || wcEscape == 'f' || wcEscape == 'n' || wcEscape == 'r' ||
                wcEscape == 't')
            {
                u32Pos++;
                continue;
            }
            OSLOG(1, "json>>> ParseString: bad escape character at (%d)...<%c>", (int)u32Pos, (wcEscape && wcEscape < 0x80) ? (char)wcEscape : '?');
            return Fail(u32Pos);
        }
        u32Pos++;
    }
    if (a_blName)
    {
        a_posjsontoken->u32KeyStart = u32Start;
        a_posjsontoken->u32KeyLength = u32End - u32Start;
    }
    else
    {
        a_posjsontoken->eosjsontype = OS_JSONTYPE_STRING;
        a_posjsontoken->u32ValueStart = u32Start;
        a_posjsontoken->u32ValueLength = u32End - u32Start;
    }
    *a_pu32Pos = u32End;
    return true;
}

// Checks the form of a number unit by unit, with flags for the parts already seen, and stores its
// span. Nothing is converted, so no precision is lost and a query returns the digits as written.
bool COsJsonImpl::ParseNumber(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos)
{
    const uint32_t u32Start = *a_pu32Pos;
    bool blIntDigit = false; // a digit of the integer part other than a leading zero
    bool blAnyDigit = false;
    bool blDot = false;
    bool blExponent = false;
    bool blExponentDigit = false;
    bool blLeadingZero = false;
    for (uint32_t u32Pos = u32Start;; u32Pos++)
    {
        // Numbers stand inside an object or an array, so a text that ends in one is incomplete.
        if (u32Pos >= m_u64TextLength)
        {
            return Fail(u32Pos);
        }
        const OSWCHAR wc = m_wszText[u32Pos];
        const uint32_t u32Index = u32Pos - u32Start;
        // The unit that ends the number is not consumed: the container needs it as its comma or
        // closing bracket. This list is narrower than IsWhite, so a vertical tab or form feed
        // right after a number is an error.
        if (wc == '\t' || wc == '\n' || wc == '\r' || wc == ' ' || wc == ',' || wc == ']' || wc == '}')
        {
            // Catches an exponent without digits, such as 1e or 1e+.
            if (blExponent && !blExponentDigit)
            {
                OSLOG(1, "json>>> ParseNumber: bad exponent...");
                return Fail(u32Pos);
            }
            a_posjsontoken->eosjsontype = OS_JSONTYPE_NUMBER;
            a_posjsontoken->u32ValueStart = u32Start;
            a_posjsontoken->u32ValueLength = u32Pos - u32Start;
            *a_pu32Pos = u32Pos;
            return true;
        }
        if (!(wc == '+' || wc == '-' || wc == '.' || wc == 'e' || wc == 'E' || (wc >= '0' && wc <= '9')))
        {
            OSLOG(1, "json>>> ParseNumber: not a valid token in a number...");
            return Fail(u32Pos);
        }
        // Before an exponent a minus may stand only as the first unit. After the exponent letter
        // it falls through to the sign check at the end of the loop.
        if (wc == '-' && !blExponent)
        {
            if (u32Index != 0 || u32Pos + 1 >= m_u64TextLength)
            {
                OSLOG(1, "json>>> ParseNumber: problem with how minus is being used...");
                return Fail(u32Pos);
            }
            continue;
        }
        if (wc == '0' && !blIntDigit && !blDot && !blExponent)
        {
            if (u32Index > 1)
            {
                OSLOG(1, "json>>> ParseNumber: found a leading zero...");
                return Fail(u32Pos);
            }
            blLeadingZero = true;
            blAnyDigit = true;
            continue;
        }
        if (wc >= '0' && wc <= '9')
        {
            // A digit straight after a leading zero, as in 05.
            if (blLeadingZero)
            {
                return Fail(u32Pos);
            }
            blAnyDigit = true;
            if (blExponent)
            {
                blExponentDigit = true;
            }
            else if (!blDot)
            {
                // Once a digit from 1 to 9 has been seen, later zeros skip the leading zero
                // branch, so 100 passes.
                blIntDigit = true;
            }
            continue;
        }
        if (wc == '.')
        {
            if (blDot || !blAnyDigit)
            {
                OSLOG(1, "json>>> ParseNumber: bad decimal point...");
                return Fail(u32Pos);
            }
            blDot = true;
            // Lifts the ban on digits after a zero, which is what lets 0.5 through.
            blLeadingZero = false;
            continue;
        }
        if (wc == 'e' || wc == 'E')
        {
            if (blExponent || !blAnyDigit)
            {
                OSLOG(1, "json>>> ParseNumber: bad exponent...");
                return Fail(u32Pos);
            }
            blExponent = true;
            continue;
        }
        // "+", or "-" after the exponent letter.
        const OSWCHAR wcBefore = m_wszText[u32Pos - 1];
        // A sign is good only right after the exponent letter: 1e-5 passes, 1e5-2 and 1+2 do not.
        // The unit before can be read because ParseValue sends only texts that start with a minus
        // or a digit, so a sign seen here is never the first unit.
        if (!(blExponent && !blExponentDigit && (wcBefore == 'e' || wcBefore == 'E')))
        {
            OSLOG(1, "json>>> ParseNumber: bad exponent...");
            return Fail(u32Pos);
        }
    }
}

// Copies a token's name as UTF-8 without its quotes. A name that does not fit with its terminator
// is refused whole, never cut, and the buffer is left as an empty string.
bool COsJsonImpl::GetProperty(const OsJsonToken *a_posjsontoken, char *a_szBuffer, uint32_t a_u32Size)
{
    if (!a_posjsontoken || !a_szBuffer || !a_u32Size)
    {
        OSLOG(1, "json>>> GetProperty: null argument...");
        return false;
    }
    a_szBuffer[0] = 0;
    // The root and array elements have no name; that is a success with an empty string, not an
    // error.
    if (a_posjsontoken->u32KeyLength == 0)
    {
        return true;
    }
    const OSWCHAR *wszKey = m_wszText + a_posjsontoken->u32KeyStart;
    const uint32_t u32Quote = QuoteUnits(wszKey, a_posjsontoken->u32KeyLength);
    const int32_t i32Units = (int32_t)(a_posjsontoken->u32KeyLength - 2 * u32Quote);
    const int32_t i32Bytes = i32Units ? GetUtf8LengthFromUnicode(wszKey + u32Quote, i32Units) : 0;
    if ((uint32_t)i32Bytes + 1 > a_u32Size)
    {
        OSLOG(1, "json>>> GetProperty: buffer is too small...");
        return false;
    }
    if (i32Units)
    {
        CopyUtf8FromUnicode(a_szBuffer, (int32_t)a_u32Size, wszKey + u32Quote, i32Units);
        a_szBuffer[i32Bytes] = 0;
    }
    return true;
}

// The value's room is measured in UTF-8 bytes, so a value with characters
// outside ASCII is never cut off inside the buffer.
bool COsJsonImpl::GetValue(const OsJsonToken *a_posjsontoken, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype, uint32_t *a_pu32Length)
{
    // The outputs are reset before any check, so an early failure leaves an empty string,
    // OS_JSONTYPE_NONE and length 0 rather than the values of an earlier call.
    if (a_szBuffer && a_u32Size)
    {
        a_szBuffer[0] = 0;
    }
    if (a_peosjsontype)
    {
        *a_peosjsontype = OS_JSONTYPE_NONE;
    }
    if (a_pu32Length)
    {
        *a_pu32Length = 0;
    }
    if (!a_posjsontoken)
    {
        OSLOG(1, "json>>> GetValue: null argument...");
        return false;
    }
    if (a_peosjsontype)
    {
        *a_peosjsontype = a_posjsontoken->eosjsontype;
    }
    // For an object or an array the span is its source text, so the caller gets it with brackets
    // and inner white space just as it was loaded.
    const OSWCHAR *wszValue = m_wszText + a_posjsontoken->u32ValueStart;
    uint32_t u32Units = a_posjsontoken->u32ValueLength;
    if (a_posjsontoken->eosjsontype == OS_JSONTYPE_STRING)
    {
        const uint32_t u32Quote = QuoteUnits(wszValue, u32Units);
        wszValue += u32Quote;
        u32Units -= 2 * u32Quote;
    }
    // The string "" is a found value: true, with length 0 and its type set.
    if (u32Units == 0)
    {
        return true;
    }
    const int32_t i32Bytes = GetUtf8LengthFromUnicode(wszValue, (int32_t)u32Units);
    if (i32Bytes <= 0)
    {
        return false;
    }
    // Without a buffer the call only measures. The length leaves out the terminator, so the caller
    // must provide one byte more.
    if (!a_szBuffer || !a_u32Size)
    {
        if (a_pu32Length)
        {
            *a_pu32Length = (uint32_t)i32Bytes;
        }
        return true;
    }
    // A single character of two UTF-8 bytes needs a buffer of 3. With 2 the call fails, but the
    // type is set and the length says 2, so the caller can allocate and ask again.
    if ((uint64_t)i32Bytes + 1 > a_u32Size)
    {
        if (a_posjsontoken->eosjsontype == OS_JSONTYPE_STRING)
        {
            OSLOG(1, "json>>> GetValue: buffer is too small...");
        }
        if (a_pu32Length)
        {
            *a_pu32Length = (uint32_t)i32Bytes;
        }
        return false;
    }
    const int32_t i32Written = CopyUtf8FromUnicode(a_szBuffer, (int32_t)a_u32Size, wszValue, (int32_t)u32Units);
    if (i32Written <= 0)
    {
        // Part of a value may already stand in the buffer; a failure must not leave it there.
        a_szBuffer[0] = 0;
        return false;
    }
    a_szBuffer[i32Bytes] = 0;
    if (a_pu32Length)
    {
        *a_pu32Length = (uint32_t)i32Bytes;
    }
    return true;
}

bool COsJsonImpl::NameEquals(const OsJsonToken *a_posjsontoken, const OSWCHAR *a_wszName, uint32_t a_u32Units)
{
    const OSWCHAR *wszKey = m_wszText + a_posjsontoken->u32KeyStart;
    uint32_t u32Length = a_posjsontoken->u32KeyLength;
    const uint32_t u32Quote = QuoteUnits(wszKey, u32Length);
    wszKey += u32Quote;
    u32Length -= 2 * u32Quote;
    return u32Length == a_u32Units && (a_u32Units == 0 || memcmp(wszKey, a_wszName, a_u32Units * sizeof(OSWCHAR)) == 0);
}

// Follows a path such as a.b[2].c through the token tree: the key is split at the dots, each part
// is looked up among the siblings at hand, and the last match goes to GetValue. False can also
// mean that the buffer was too small; the type is then set, while a missing key leaves
// OS_JSONTYPE_NONE.
bool COsJsonImpl::Get(const char *a_szKey, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype, bool a_blLogMissing, uint32_t *a_pu32Length)
{
    if (a_szBuffer && a_u32Size)
    {
        a_szBuffer[0] = 0;
    }
    if (a_peosjsontype)
    {
        *a_peosjsontype = OS_JSONTYPE_NONE;
    }
    if (a_pu32Length)
    {
        *a_pu32Length = 0;
    }
    if (!a_szKey)
    {
        OSLOG(1, "json>>> Get: null argument...");
        return false;
    }
    if (!m_posjsontokenRoot)
    {
        OSLOG(1, "json>>> Get: empty JSON string...");
        return false;
    }
    // The empty key stands for the whole document. It returns the loaded text, white space around
    // the root included, with the type of the root.
    if (!a_szKey[0])
    {
        if (a_peosjsontype)
        {
            *a_peosjsontype = m_posjsontokenRoot->eosjsontype;
        }
        const int32_t i32Bytes = GetUtf8LengthFromUnicode(m_wszText, (int32_t)m_u64TextLength);
        if (a_pu32Length)
        {
            *a_pu32Length = (uint32_t)i32Bytes;
        }
        if (!a_szBuffer || !a_u32Size)
        {
            return true;
        }
        if ((uint64_t)i32Bytes + 1 > a_u32Size)
        {
            return false;
        }
        CopyUtf8FromUnicode(a_szBuffer, (int32_t)a_u32Size, m_wszText, (int32_t)m_u64TextLength);
        a_szBuffer[i32Bytes] = 0;
        return true;
    }
    const uint64_t u64KeyLength = strlen(a_szKey);
    // The key is copied to be cut up in place, and 255 bytes with the terminator fill szKey.
    if (u64KeyLength > 255)
    {
        if (a_blLogMissing)
        {
            OSLOG(1, "json>>> Get: key not found...%s", a_szKey);
        }
        return false;
    }
    char szKey[256];
    memcpy(szKey, a_szKey, u64KeyLength + 1);
    char *aszPart[32];
    uint32_t u32Parts = 0;
    for (char *szAt = szKey; *szAt;)
    {
        char *szDot = strchr(szAt, '.');
        if (szDot)
        {
            *szDot = 0;
        }
        // Empty parts are dropped, so a..b is the same as a.b. Since each dot separates, a member
        // whose name contains a dot cannot be reached by a path.
        if (*szAt)
        {
            if (u32Parts >= 31)
            {
                OSLOG(1, "json>>> Get: key goes too deep...");
                return false;
            }
            aszPart[u32Parts++] = szAt;
        }
        if (!szDot)
        {
            break;
        }
        szAt = szDot + 1;
    }
    // With an object at the root the search starts among its members. With an array it starts at
    // the root token itself, whose empty name matches the empty name in a key such as [1].
    const OsJsonToken *posjsontoken =
        m_posjsontokenRoot->eosjsontype == OS_JSONTYPE_OBJECT ? m_posjsontokenRoot->posjsontokenChild : m_posjsontokenRoot;
    const OsJsonToken *posjsontokenFound = nullptr;
    bool blUnexpected = false;
    for (uint32_t u32Part = 0; u32Part < u32Parts && posjsontoken; u32Part++)
    {
        const bool blLast = u32Part + 1 == u32Parts;
        char *szBracket = strchr(aszPart[u32Part], '[');
        const uint64_t u64NameBytes = szBracket ? (uint64_t)(szBracket - aszPart[u32Part]) : strlen(aszPart[u32Part]);
        // Keeps the name and its terminator inside szName, which holds 245 bytes, and its units
        // inside wszName.
        if (u64NameBytes > 244)
        {
            posjsontoken = nullptr;
            break;
        }
        OSWCHAR wszName[248];
        uint32_t u32NameUnits = 0;
        bool blAscii = true;
        for (uint64_t u64 = 0; u64 < u64NameBytes; u64++)
        {
            const uint8_t u8 = (uint8_t)aszPart[u32Part][u64];
            blAscii = blAscii && (u8 < 0x80);
            wszName[u64] = (OSWCHAR)u8;
        }
        if (blAscii)
        {
            // A plain ASCII name is its own UTF-16, unit for byte.
            u32NameUnits = (uint32_t)u64NameBytes;
        }
        else if (u64NameBytes)
        {
            char szName[245];
            memcpy(szName, aszPart[u32Part], u64NameBytes);
            szName[u64NameBytes] = 0;
            // The count includes the terminator, which is taken off below. The call also
            // overwrites the bytes that the loop above had widened one by one.
            const int32_t i32Units = CopyStringFromUtf8(wszName, 248, szName);
            if (i32Units <= 0)
            {
                posjsontoken = nullptr;
                break;
            }
            u32NameUnits = (uint32_t)(i32Units - 1);
        }
        const OsJsonToken *posjsontokenMatch = nullptr;
        for (const OsJsonToken *posjsontokenAt = posjsontoken; posjsontokenAt; posjsontokenAt = posjsontokenAt->posjsontokenNext)
        {
            // The first match ends the search, so of repeated names the earliest in the text wins:
            // for {"a":1,"a":2} the key a gives 1.
            if (NameEquals(posjsontokenAt, wszName, u32NameUnits))
            {
                posjsontokenMatch = posjsontokenAt;
                break;
            }
        }
        // Cleared in advance: a branch below that neither finds the value nor sets the next level
        // ends the walk, and the key counts as not found.
        posjsontoken = nullptr;
        if (!posjsontokenMatch)
        {
            break;
        }
        switch (posjsontokenMatch->eosjsontype)
        {
        case OS_JSONTYPE_STRING:
        case OS_JSONTYPE_BOOLEAN:
        case OS_JSONTYPE_NUMBER:
        case OS_JSONTYPE_NULL:
            // A plain value has nothing below it, so a path that goes on past it finds nothing.
            if (blLast)
            {
                posjsontokenFound = posjsontokenMatch;
            }
            break;
        case OS_JSONTYPE_OBJECT:
            if (blLast)
            {
                posjsontokenFound = posjsontokenMatch;
            }
            else
            {
                posjsontoken = posjsontokenMatch->posjsontokenChild;
            }
            break;
        case OS_JSONTYPE_ARRAY:
        {
            // Without an index the array as a whole is the result, but only as the last part; a
            // path cannot go on through it.
            if (!szBracket)
            {
                if (blLast)
                {
                    posjsontokenFound = posjsontokenMatch;
                }
                break;
            }
            const uint64_t u64Tail = strlen(szBracket);
            // The shortest index is [0], three characters. A missing closing bracket or a negative
            // index makes the key not found.
            if (u64Tail < 3 || szBracket[u64Tail - 1] != ']' || szBracket[1] == '-')
            {
                break;
            }
            uint64_t u64Index = 0;
            for (const char *sz = szBracket + 1; *sz >= '0' && *sz <= '9'; sz++)
            {
                u64Index = u64Index * 10 + (uint64_t)(*sz - '0');
                // Stops before the number can wrap round to a small index. The value is then
                // larger than any possible element count, so the walk below runs off the list and
                // nothing is found.
                if (u64Index > 0xFFFFFFFFull)
                {
                    break;
                }
            }
            const OsJsonToken *posjsontokenElement = posjsontokenMatch->posjsontokenChild;
            // Elements are a linked list, so reaching index n takes n steps.
            for (uint64_t u64 = 0; u64 < u64Index && posjsontokenElement; u64++)
            {
                posjsontokenElement = posjsontokenElement->posjsontokenNext;
            }
            if (!posjsontokenElement)
            {
                break;
            }
            if (blLast)
            {
                posjsontokenFound = posjsontokenElement;
            }
            else
            {
                // An object hands on its members. Any other element hands on itself and, having no
                // name, matches a part that is only an index: a[0].[1] gives the second element of
                // an array inside an array.
                posjsontoken = posjsontokenElement->eosjsontype == OS_JSONTYPE_OBJECT ? posjsontokenElement->posjsontokenChild : posjsontokenElement;
            }
            break;
        }
        default:
            blUnexpected = true;
            break;
        }
        // The break inside the switch leaves only the switch, so the flag is needed to end the
        // walk over the parts.
        if (blUnexpected)
        {
            break;
        }
    }
    if (!posjsontokenFound)
    {
        if (a_blLogMissing)
        {
            OSLOG(1, blUnexpected ? "json>>> Get: unexpected error...%s" : "json>>> Get: key not found...%s", a_szKey);
        }
        return false;
    }
    return GetValue(posjsontokenFound, a_szBuffer, a_u32Size, a_peosjsontype, a_pu32Length);
}

// Takes a pattern such as list[].id and returns the index of the first element that has the
// member, or -1. Only the presence of the member counts, so one with the value null is a match.
// Each try follows its path from the root again, which makes long arrays slow.
int32_t COsJsonImpl::FindKey(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count)
{
    if (!a_szPattern)
    {
        return -1;
    }
    if (!m_posjsontokenRoot)
    {
        OSLOG(1, "json>>> FindKey: empty JSON string...");
        return -1;
    }
    const char *szMark = strstr(a_szPattern, "[].");
    // Both halves must fit the buffers, and the member may not be empty. The array half may be:
    // for [].id it becomes the empty key, which Get answers with the type of the root.
    if (!szMark || (uint64_t)(szMark - a_szPattern) > 255 || strlen(szMark + 3) > 255 || !szMark[3])
    {
        return -1;
    }
    char szArray[256];
    memcpy(szArray, a_szPattern, (size_t)(szMark - a_szPattern));
    szArray[szMark - a_szPattern] = 0;
    const char *szMember = szMark + 3;
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    if (!Get(szArray, nullptr, 0, &eosjsontype, false, nullptr) || eosjsontype != OS_JSONTYPE_ARRAY)
    {
        return -1;
    }
    // A count of 0 means no limit. Start 2 with count 3 tries the indexes 2, 3 and 4. The sum is
    // made in 64 bits so that a large start and count cannot wrap.
    for (uint64_t u64 = a_u32Start; a_u32Count == 0 || u64 < (uint64_t)a_u32Start + a_u32Count; u64++)
    {
        if (u64 > 0x7FFFFFFF)
        {
            return -1;
        }
        char szPath[560];
        SStrPrintf(szPath, sizeof(szPath), "%s[%u]", szArray, (unsigned)u64);
        // Running past the last element shows up as a failed Get and ends the search. An element
        // that is not an object ends it too; it is not skipped.
        if (!Get(szPath, nullptr, 0, &eosjsontype, false, nullptr) || eosjsontype != OS_JSONTYPE_OBJECT)
        {
            return -1;
        }
        SStrCatf(szPath, sizeof(szPath), ".%s", szMember);
        if (Get(szPath, nullptr, 0, nullptr, false, nullptr))
        {
            // The index counts from the start of the array, not from a_u32Start, so a search for
            // the next match starts at this value plus one.
            return (int32_t)u64;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------
// The handle.
// ---------------------------------------------------------------------------

COsJson::COsJson() : m_posjsonimpl(OsMemNew(COsJsonImpl))
{
    // A constructor cannot report the failure, so the object stays without an implementation and
    // its methods answer through JSON_CHECK_IMPL.
    if (!m_posjsonimpl)
    {
        OSLOG(1, "OsMemNew failed...");
    }
}

COsJson::~COsJson()
{
    OsMemDelete(m_posjsonimpl);
}

#define JSON_CHECK_IMPL(ret)                 \
    if (!m_posjsonimpl)                      \
    {                                        \
        OSLOG(64, "null impl...");           \
        return ret;                          \
    }

bool COsJson::Load(const char *a_szText, uint32_t *a_pu32ErrorPosition, bool a_blBuildEditTree)
{
    JSON_CHECK_IMPL(false);
    return m_posjsonimpl->Load(a_szText, a_pu32ErrorPosition, a_blBuildEditTree);
}

bool COsJson::Get(const char *a_szKey, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype, bool a_blLogMissing, uint32_t *a_pu32Length)
{
    JSON_CHECK_IMPL(false);
    return m_posjsonimpl->Get(a_szKey, a_szBuffer, a_u32Size, a_peosjsontype, a_blLogMissing, a_pu32Length);
}

int32_t COsJson::FindKey(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count)
{
    JSON_CHECK_IMPL(-1);
    return m_posjsonimpl->FindKey(a_szPattern, a_u32Start, a_u32Count);
}

// Finds the element with FindKey and then reads the member from it: with a match at index 3,
// list[].id becomes list[3].id. The result is the index, or -1.
int32_t COsJson::GetArrayItem(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count, char *a_szBuffer, uint32_t a_u32Size,
                              EOSJSONTYPE *a_peosjsontype, bool a_blLogMissing, uint32_t *a_pu32Length)
{
    JSON_CHECK_IMPL(-1);
    const int32_t i32Index = m_posjsonimpl->FindKey(a_szPattern, a_u32Start, a_u32Count);
    // A null pattern already gives -1 from FindKey, so strlen is not reached with it. This return
    // leaves the buffer, type and length as the caller had them, so they may be read only after a
    // later stage was reached.
    if (i32Index < 0 || strlen(a_szPattern) > 511)
    {
        return -1;
    }
    char szPath[512];
    char szIndex[32];
    SStrCpy(szPath, sizeof(szPath), a_szPattern);
    SStrPrintf(szIndex, sizeof(szIndex), "[%d].", i32Index);
    if (SStrReplace(szPath, sizeof(szPath), "[].", szIndex, false) != OS_STS_SUCCESS)
    {
        return -1;
    }
    // A value that does not fit the buffer also gives -1, although the element was found; the type
    // and length from Get tell the two cases apart.
    return m_posjsonimpl->Get(szPath, a_szBuffer, a_u32Size, a_peosjsontype, a_blLogMissing, a_pu32Length) ? i32Index : -1;
}

void COsJson::Dump(bool a_blToConsole)
{
    // The empty argument leaves a plain return in the macro, as a method without a result needs.
    JSON_CHECK_IMPL();
    m_posjsonimpl->Dump(a_blToConsole);
}

bool COsJson::ToXml(char **a_ppszXml, const char *a_szRootName, const char *a_szWrapperName, bool a_blStripTypePrefixes, int32_t a_i32Mode)
{
    JSON_CHECK_IMPL(false);
    return m_posjsonimpl->ToXml(a_ppszXml, a_szRootName, a_szWrapperName, a_blStripTypePrefixes, a_i32Mode);
}

bool COsJson::EditAdd(const char *a_szPath)
{
    JSON_CHECK_IMPL(false);
    return m_posjsonimpl->EditAdd(a_szPath);
}

void COsJson::EditClear()
{
    JSON_CHECK_IMPL();
    m_posjsonimpl->EditClear();
}

bool COsJson::EditMakeString(OSWCHAR **a_pwszText)
{
    JSON_CHECK_IMPL(false);
    return m_posjsonimpl->EditMakeString(a_pwszText);
}
