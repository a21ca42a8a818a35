// The JSON writers: the edit tree and its text, the dump and the XML form.
#include <cstring>
#include <new>
#include <string>

#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_cosjsonimpl.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Copies a span of the text into a fixed field; false when it does not fit.
bool CopySpan(OSWCHAR *a_wszDst, uint32_t a_u32DstUnits, const OSWCHAR *a_wszSrc, uint32_t a_u32Units)
{
    // Using >= keeps one unit back for the terminator: a field of 4 units takes at most 3, and a
    // span of exactly 4 is refused with the field left untouched.
    if (a_u32Units >= a_u32DstUnits)
    {
        return false;
    }
    memcpy(a_wszDst, a_wszSrc, a_u32Units * sizeof(OSWCHAR));
    a_wszDst[a_u32Units] = 0;
    return true;
}

// Appends UTF-16 units, or ASCII text, to the edit writer's buffer.
bool AppendUnits(OSWCHAR *a_wszText, uint64_t *a_pu64Used, const OSWCHAR *a_wszPart, uint64_t a_u64Units)
{
    // The + 1 counts the terminator written below, so the text stays terminated after each append.
    // A part that does not fit is refused whole. The buffer must hold OS_JSON_EDITBUFFER units,
    // because no other size is checked.
    if (*a_pu64Used + a_u64Units + 1 > OS_JSON_EDITBUFFER)
    {
        OSLOG(64, "SWcsCat failed...<json>");
        return false;
    }
    memcpy(a_wszText + *a_pu64Used, a_wszPart, a_u64Units * sizeof(OSWCHAR));
    *a_pu64Used += a_u64Units;
    a_wszText[*a_pu64Used] = 0;
    return true;
}

// Widens the text in a local array, then lets AppendUnits do the bounds check and the copy. At
// most 159 units are taken, so longer text would be cut without an error; EditWrite passes only
// short literals and an indent of at most 149 spaces.
bool AppendAscii(OSWCHAR *a_wszText, uint64_t *a_pu64Used, const char *a_szPart)
{
    OSWCHAR wsz[160];
    uint64_t u64 = 0;
    for (; a_szPart[u64] && u64 < 159; u64++)
    {
        // Going through unsigned char keeps a byte above 0x7F from being sign-extended. Each byte
        // becomes one unit, which is right for ASCII but does not decode UTF-8.
        wsz[u64] = (OSWCHAR)(unsigned char)a_szPart[u64];
    }
    return AppendUnits(a_wszText, a_pu64Used, wsz, u64);
}

// Counts units up to the terminator, not characters: a surrogate pair counts as two.
uint64_t WcsLength(const OSWCHAR *a_wsz)
{
    uint64_t u64 = 0;
    while (a_wsz[u64])
    {
        u64++;
    }
    return u64;
}

bool EndsWithSeparator(const OSWCHAR *a_wszText, uint64_t a_u64Used)
{
    // The length test comes first so that a text of fewer than three units is not read before its
    // start.
    return a_u64Used >= 3 && a_wszText[a_u64Used - 3] == ',' && a_wszText[a_u64Used - 2] == '\r' && a_wszText[a_u64Used - 1] == '\n';
}

// Turns a trailing ",\r\n" into "\r\n" by moving the line break one unit to the left. For "1,\r\n"
// with 4 units used, units 1 and 2 become "\r\n", unit 3 becomes the terminator and the count
// drops to 3. Text with any other ending, such as the "{\r\n" of an empty object, is left alone.
void DropSeparatorComma(OSWCHAR *a_wszText, uint64_t *a_pu64Used)
{
    if (EndsWithSeparator(a_wszText, *a_pu64Used))
    {
        a_wszText[*a_pu64Used - 3] = '\r';
        a_wszText[*a_pu64Used - 2] = '\n';
        a_wszText[*a_pu64Used - 1] = 0;
        (*a_pu64Used)--;
    }
}

// An element name must be an XML name: a letter, "_" or a character outside
// ASCII first, then also digits, "-" and ".".
bool IsXmlName(const char *a_szName)
{
    if (!a_szName[0])
    {
        return false;
    }
    for (const unsigned char *pu8 = (const unsigned char *)a_szName; *pu8; pu8++)
    {
        const unsigned char u8 = *pu8;
        // Names arrive as UTF-8, so each byte of a character outside ASCII is 0x80 or more and
        // passes as a letter without being decoded.
        const bool blLetter = (u8 >= 'a' && u8 <= 'z') || (u8 >= 'A' && u8 <= 'Z') || u8 == '_' || u8 >= 0x80;
        const bool blOther = (u8 >= '0' && u8 <= '9') || u8 == '-' || u8 == '.';
        // Digits, "-" and "." are refused only in the first position: "a-1" passes and "1a" does
        // not. A colon is refused everywhere, so the one in an element such as "s:name" can only
        // be the type prefix added by XmlChain.
        if (!(blLetter || (pu8 != (const unsigned char *)a_szName && blOther)))
        {
            return false;
        }
    }
    return true;
}

void ReplaceAll(std::string &a_str, const char *a_szFind, const char *a_szReplace)
{
    const size_t sizetFind = strlen(a_szFind);
    const size_t sizetReplace = strlen(a_szReplace);
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not found again. Without that, turning "&" into "&amp;" would never end. a_szFind must
    // not be empty.
    for (size_t sizet = a_str.find(a_szFind); sizet != std::string::npos; sizet = a_str.find(a_szFind, sizet + sizetReplace))
    {
        a_str.replace(sizet, sizetFind, a_szReplace);
    }
}
} // namespace

// ---------------------------------------------------------------------------
// The edit tree.
// ---------------------------------------------------------------------------

bool COsJsonImpl::EditJsonLoad(const OsJsonToken *a_posjsontoken, OsJsonEditItem *a_posjsonedititemParent)
{
    // The top list is created on the first load. A later load without an EditClear in between adds
    // to the same list.
    if (!m_poslnkEdit)
    {
        m_poslnkEdit = OsMemNew(COsLnk, (uint32_t)sizeof(OsJsonEditItem), 8u, nullptr);
        if (!m_poslnkEdit)
        {
            OSLOG(1, "OsMemNew failed...");
            return false;
        }
    }
    // Without a parent the tokens go into the top list; the recursive call passes the record whose
    // child list is to be filled.
    COsLnk *poslnk = a_posjsonedititemParent ? a_posjsonedititemParent->poslnkChildren : m_poslnkEdit;
    for (const OsJsonToken *posjsontoken = a_posjsontoken; posjsontoken; posjsontoken = posjsontoken->posjsontokenNext)
    {
        OsJsonEditItem osjsonedititem;
        // Clearing the record leaves wszLongValue and poslnkChildren null, which EditWrite and
        // EditFreeList use to tell what a record holds.
        memset(&osjsonedititem, 0, sizeof(osjsonedititem));
        osjsonedititem.eosjsontype = posjsontoken->eosjsontype;
        // A name that does not fit its field would be written back cut off.
        if (!CopySpan(osjsonedititem.wszName, OS_JSON_EDITTEXT, m_wszText + posjsontoken->u32KeyStart, posjsontoken->u32KeyLength))
        {
            OSLOG(1, "name is too long...%u", posjsontoken->u32KeyLength);
            return false;
        }
        switch (posjsontoken->eosjsontype)
        {
        case OS_JSONTYPE_OBJECT:
        case OS_JSONTYPE_ARRAY:
            osjsonedititem.poslnkChildren = OsMemNew(COsLnk, (uint32_t)sizeof(OsJsonEditItem), 8u, nullptr);
            if (!osjsonedititem.poslnkChildren)
            {
                OSLOG(1, "OsMemNew failed...");
                return false;
            }
            // The child list is attached before the record is added, so the tree reaches it from
            // then on. Only when Add fails must it be deleted here; if the recursion below fails,
            // it stays in the tree for EditClear to free.
            if (!poslnk->Add(&osjsonedititem))
            {
                OsMemDelete(osjsonedititem.poslnkChildren);
                return false;
            }
            if (posjsontoken->posjsontokenChild && !EditJsonLoad(posjsontoken->posjsontokenChild, &osjsonedititem))
            {
                return false;
            }
            break;
        case OS_JSONTYPE_STRING:
        case OS_JSONTYPE_BOOLEAN:
        case OS_JSONTYPE_NUMBER:
        case OS_JSONTYPE_NULL:
        {
            // The value is taken as it stands in the source text, without conversion, so that
            // EditWrite can put it back unchanged.
            const OSWCHAR *wszValue = m_wszText + posjsontoken->u32ValueStart;
            // Short values stay inside the record. Longer ones go to their own allocation, and
            // wszLongValue being set is the only mark of that.
            if (posjsontoken->u32ValueLength < OS_JSON_EDITTEXT - 1)
            {
                CopySpan(osjsonedititem.wszValue, OS_JSON_EDITTEXT, wszValue, posjsontoken->u32ValueLength);
            }
            else
            {
                // The cast comes before the + 1, so the size is computed in 64 bits and cannot
                // wrap for a large length.
                osjsonedititem.wszLongValue = (OSWCHAR *)OSMEMALLOC(((uint64_t)posjsontoken->u32ValueLength + 1) * sizeof(OSWCHAR), "OsJsonEditItem");
                if (!osjsonedititem.wszLongValue)
                {
                    OSLOG(1, "OsMemAlloc failed...");
                    return false;
                }
                CopySpan(osjsonedititem.wszLongValue, posjsontoken->u32ValueLength + 1, wszValue, posjsontoken->u32ValueLength);
            }
            // Until Add succeeds, the long value belongs to this function and has to be freed
            // here.
            if (!poslnk->Add(&osjsonedititem))
            {
                if (osjsonedititem.wszLongValue)
                {
                    OSMEMFREE(osjsonedititem.wszLongValue);
                }
                return false;
            }
            break;
        }
        default:
            // The load stops at the first unknown type. Records added before it remain in the
            // tree, so a failed load can leave a partial tree behind.
            OSLOG(1, "unrecognized property...%d", (int)posjsontoken->eosjsontype);
            return false;
        }
    }
    return true;
}

// Frees what the records point to, depth first, but not the list passed in, which the caller
// deletes afterwards. The order matters: once a list is deleted, the pointers in its records to
// long values and child lists can no longer be reached.
void COsJsonImpl::EditFreeList(COsLnk *a_poslnk)
{
    for (OsJsonEditItem *posjsonedititem = (OsJsonEditItem *)a_poslnk->GetFirst("COsJsonImpl::EditClear", __FILE__, __LINE__, true, false); posjsonedititem;
         posjsonedititem = (OsJsonEditItem *)a_poslnk->GetNext(posjsonedititem))
    {
        if (posjsonedititem->wszLongValue)
        {
            OSMEMFREE(posjsonedititem->wszLongValue);
            posjsonedititem->wszLongValue = nullptr;
        }
        if (posjsonedititem->poslnkChildren)
        {
            EditFreeList(posjsonedititem->poslnkChildren);
            OsMemDelete(posjsonedititem->poslnkChildren);
        }
    }
    a_poslnk->Unlock();
}

void COsJsonImpl::EditClear()
{
    if (!m_poslnkEdit)
    {
        return;
    }
    EditFreeList(m_poslnkEdit);
    OsMemDelete(m_poslnkEdit);
}

bool COsJsonImpl::EditAdd(const char *a_szPath)
{
    if (!m_poslnkEdit || !a_szPath)
    {
        return false;
    }
    OSWCHAR wszPath[512];
    if (CopyStringFromUtf8(wszPath, 512, a_szPath) <= 0)
    {
        return false;
    }
    // Each part is looked up among the top records; nothing is changed.
    OSWCHAR wszDot[2] = {'.', 0};
    OSWCHAR *wszContext = nullptr;
    for (OSWCHAR *wszPart = SWcsTok(wszPath, wszDot, &wszContext); wszPart; wszPart = SWcsTok(nullptr, wszDot, &wszContext))
    {
        for (OsJsonEditItem *posjsonedititem = (OsJsonEditItem *)m_poslnkEdit->GetFirst("COsJsonImpl::EditAdd", __FILE__, __LINE__, true, false);
             posjsonedititem; posjsonedititem = (OsJsonEditItem *)m_poslnkEdit->GetNext(posjsonedititem))
        {
            // The lengths are compared first, so a name that merely begins with the part, such as
            // "abc" for "ab", is no match.
            if (WcsLength(posjsonedititem->wszName) == WcsLength(wszPart) &&
                memcmp(posjsonedititem->wszName, wszPart, WcsLength(wszPart) * sizeof(OSWCHAR)) == 0)
            {
                break;
            }
        }
        m_poslnkEdit->Unlock();
    }
    return true;
}

// Writes one list and calls itself for each child list. Every item ends in ",\r\n", and whoever
// opened the list removes the comma after the last one. An unnamed object holding a with value 1
// gives "{\r\n", then "    a: 1,\r\n"; the comma is dropped, "},\r\n" follows, and EditMakeString
// drops that last comma.
bool COsJsonImpl::EditWrite(COsLnk *a_poslnk, int32_t a_i32Depth, OSWCHAR *a_wszText, uint64_t *a_pu64Used)
{
    char szIndent[160];
    // Four spaces per level, capped to fit szIndent and the 159 units AppendAscii takes: level 37
    // gives 148 spaces, level 38 and deeper give 149.
    const int32_t i32Indent = a_i32Depth * 4 > 149 ? 149 : a_i32Depth * 4;
    memset(szIndent, ' ', (size_t)i32Indent);
    szIndent[i32Indent] = 0;
    bool blOk = true;
    // A failed append ends the loop through blOk rather than by a return, so the Unlock below is
    // reached on every path.
    for (OsJsonEditItem *posjsonedititem = (OsJsonEditItem *)a_poslnk->GetFirst("COsJsonImpl::EditMakeString", __FILE__, __LINE__, true, false);
         posjsonedititem && blOk; posjsonedititem = (OsJsonEditItem *)a_poslnk->GetNext(posjsonedititem))
    {
        // Array elements and the top value have no key; they are written without a name and
        // without the ": ".
        const bool blNamed = posjsonedititem->wszName[0] != 0;
        switch (posjsonedititem->eosjsontype)
        {
        case OS_JSONTYPE_ARRAY:
        case OS_JSONTYPE_OBJECT:
        {
            const bool blArray = posjsonedititem->eosjsontype == OS_JSONTYPE_ARRAY;
            blOk = AppendAscii(a_wszText, a_pu64Used, szIndent) &&
                   (!blNamed || (AppendUnits(a_wszText, a_pu64Used, posjsonedititem->wszName, WcsLength(posjsonedititem->wszName)) &&
                                 AppendAscii(a_wszText, a_pu64Used, ": "))) &&
                   AppendAscii(a_wszText, a_pu64Used, blArray ? "[\r\n" : "{\r\n");
            if (blOk && posjsonedititem->poslnkChildren)
            {
                blOk = EditWrite(posjsonedititem->poslnkChildren, a_i32Depth + 1, a_wszText, a_pu64Used);
            }
            if (blOk)
            {
                // This has to happen before the closing bracket is appended, while the last
                // child's separator is still at the end of the text.
                DropSeparatorComma(a_wszText, a_pu64Used);
                blOk = AppendAscii(a_wszText, a_pu64Used, szIndent) && AppendAscii(a_wszText, a_pu64Used, blArray ? "],\r\n" : "},\r\n");
            }
            break;
        }
        case OS_JSONTYPE_STRING:
        case OS_JSONTYPE_BOOLEAN:
        case OS_JSONTYPE_NUMBER:
        case OS_JSONTYPE_NULL:
        {
            const OSWCHAR *wszValue = posjsonedititem->wszLongValue ? posjsonedititem->wszLongValue : posjsonedititem->wszValue;
            blOk = AppendAscii(a_wszText, a_pu64Used, szIndent) &&
                   (!blNamed || (AppendUnits(a_wszText, a_pu64Used, posjsonedititem->wszName, WcsLength(posjsonedititem->wszName)) &&
                                 AppendAscii(a_wszText, a_pu64Used, ": "))) &&
                   AppendUnits(a_wszText, a_pu64Used, wszValue, WcsLength(wszValue)) && AppendAscii(a_wszText, a_pu64Used, ",\r\n");
            break;
        }
        default:
            blOk = false;
            break;
        }
    }
    a_poslnk->Unlock();
    return blOk;
}

// With a null *a_pwszText a buffer is allocated and handed to the caller. Otherwise the tree is
// appended to the text already there, and that buffer must have room for OS_JSON_EDITBUFFER units.
// On failure the buffer is not freed, not even one allocated here, and may hold part of the
// output.
bool COsJsonImpl::EditMakeString(OSWCHAR **a_pwszText)
{
    if (!m_poslnkEdit || !a_pwszText)
    {
        return false;
    }
    uint64_t u64Used = 0;
    if (!*a_pwszText)
    {
        *a_pwszText = (OSWCHAR *)OSMEMALLOC(OS_JSON_EDITBUFFER * sizeof(OSWCHAR), "COsJsonImpl::EditMakeString");
        if (!*a_pwszText)
        {
            OSLOG(1, "OsMemAlloc failed...");
            return false;
        }
    }
    else
    {
        u64Used = WcsLength(*a_pwszText);
        if (u64Used >= OS_JSON_EDITBUFFER)
        {
            return false;
        }
    }
    if (!EditWrite(m_poslnkEdit, 0, *a_pwszText, &u64Used))
    {
        return false;
    }
    DropSeparatorComma(*a_pwszText, &u64Used);
    return true;
}

// ---------------------------------------------------------------------------
// The dump.
// ---------------------------------------------------------------------------

#define JSON_DUMP_NAME 256
#define JSON_DUMP_VALUE 65536
// The 96 spare bytes cover what surrounds name and value on a line: up to 80 spaces of indent, the
// ": " and the terminator.
#define JSON_DUMP_LINE (JSON_DUMP_NAME + JSON_DUMP_VALUE + 96)

// Logs a chain of siblings and calls itself for the children. a_szWork is split into name, value
// and line areas that all levels share; this works because a level has printed its line before it
// descends and fills all three again for the next sibling.
void COsJsonImpl::DumpChain(const OsJsonToken *a_posjsontoken, int32_t a_i32Depth, bool a_blToConsole, char *a_szWork)
{
    char *szName = a_szWork;
    char *szValue = szName + JSON_DUMP_NAME;
    char *szLine = szValue + JSON_DUMP_VALUE;
    // The cap matches the 80 spaces in the literal that "%.*s" cuts the indent from, so levels
    // below 20 all line up.
    const int32_t i32Indent = a_i32Depth * 4 > 80 ? 80 : a_i32Depth * 4;
    int32_t i32Unnamed = 0;
    for (const OsJsonToken *posjsontoken = a_posjsontoken; posjsontoken; posjsontoken = posjsontoken->posjsontokenNext)
    {
        bool blOk = true;
        if (posjsontoken == m_posjsontokenRoot)
        {
            SStrCpy(szName, JSON_DUMP_NAME, "root");
        }
        else
        {
            blOk = GetProperty(posjsontoken, szName, JSON_DUMP_NAME);
        }
        blOk = blOk && GetValue(posjsontoken, szValue, JSON_DUMP_VALUE, nullptr, nullptr);
        // An error ends this chain only. Nothing is returned, so the levels above carry on with
        // their next sibling.
        if (!blOk)
        {
            if (a_blToConsole)
            {
                OsPrintf("\r\nerror>>> %d\r\n", a_i32Depth);
            }
            OSLOG(1, "%s", "");
            OSLOG(1, "json>>> Dump: error>>> %d", a_i32Depth);
            return;
        }
        // A line feed shows as "$"; other control characters are left out.
        char *szOut = szValue;
        // The value is filtered in place. Each byte read writes at most one, so szOut never
        // overtakes szIn.
        for (const char *szIn = szValue; *szIn; szIn++)
        {
            if (*szIn == '\n')
            {
                *szOut++ = '$';
            }
            else if ((unsigned char)*szIn >= 0x20 && *szIn != 0x7F)
            {
                *szOut++ = *szIn;
            }
        }
        *szOut = 0;
        // Tokens without a name are numbered from 0 within their own chain, so the elements of the
        // array [5,6] show as "0: 5" and "1: 6".
        if (szName[0])
        {
            SStrPrintf(szLine, JSON_DUMP_LINE, "%.*s%s: %s", i32Indent, "                                                                                ", szName,
                       szValue);
        }
        else
        {
            SStrPrintf(szLine, JSON_DUMP_LINE, "%.*s%d: %s", i32Indent, "                                                                                ",
                       i32Unnamed++, szValue);
        }
        OSLOG(1, "%s", szLine);
        if (a_blToConsole)
        {
            OsPrintf("%s\r\n", szLine);
        }
        if (posjsontoken->posjsontokenChild)
        {
            DumpChain(posjsontoken->posjsontokenChild, a_i32Depth + 1, a_blToConsole, a_szWork);
        }
    }
}

void COsJsonImpl::Dump(bool a_blToConsole)
{
    if (!m_posjsontokenRoot)
    {
        return;
    }
    // One work buffer serves every level of the walk.
    char *szWork = (char *)OSMEMALLOC(JSON_DUMP_NAME + JSON_DUMP_VALUE + JSON_DUMP_LINE, "COsJsonImpl::Dump");
    if (!szWork)
    {
        OSLOG(1, "json>>> Dump: OsMemAlloc failed...");
        return;
    }
    DumpChain(m_posjsontokenRoot, 0, a_blToConsole, szWork);
    OSMEMFREE(szWork);
}

// ---------------------------------------------------------------------------
// XML.
// ---------------------------------------------------------------------------

bool COsJsonImpl::XmlChain(const OsJsonToken *a_posjsontoken, void *a_pvOut, char *a_szValue, uint32_t a_u32ValueSize, int32_t a_i32Mode)
{
    std::string &strOut = *(std::string *)a_pvOut;
    // Indexed by the token's type value, so the order must follow EOSJSONTYPE. A value outside 0
    // to 6 falls back to "z".
    static const char s_achType[] = {'z', 'a', 'o', 's', 'b', 'n', 'u'};
    for (const OsJsonToken *posjsontoken = a_posjsontoken; posjsontoken; posjsontoken = posjsontoken->posjsontokenNext)
    {
        const EOSJSONTYPE eosjsontype = posjsontoken->eosjsontype;
        std::string strElement;
        if (posjsontoken->u32KeyLength)
        {
            char szName[1024];
            if (!GetProperty(posjsontoken, szName, sizeof(szName)))
            {
                return false;
            }
            // The name goes into the tags without escaping, so one that is not an XML name fails
            // the whole conversion.
            if (!IsXmlName(szName))
            {
                OSLOG(1, "json>>> ToXml: not an XML name...<%s>", szName);
                return false;
            }
            strElement = std::string(1, s_achType[eosjsontype >= 0 && eosjsontype <= 6 ? eosjsontype : 0]) + ":" + szName;
        }
        else
        {
            // Unnamed tokens get a bare letter without a colon. ToXml relies on that to tell "<o>"
            // from a named "<o:name>".
            strElement = eosjsontype == OS_JSONTYPE_ARRAY ? "a" : (eosjsontype == OS_JSONTYPE_OBJECT ? "o" : "z");
        }
        strOut += "<" + strElement + ">";
        if (posjsontoken->posjsontokenChild)
        {
            if (!XmlChain(posjsontoken->posjsontokenChild, a_pvOut, a_szValue, a_u32ValueSize, a_i32Mode))
            {
                return false;
            }
        }
        else
        {
            if (!GetValue(posjsontoken, a_szValue, a_u32ValueSize, nullptr, nullptr))
            {
                return false;
            }
            std::string strValue = a_szValue;
            // Only strings holding markup characters need treatment. Mode 1 writes them raw, mode
            // 3 uses entities, and any other mode wraps them in a CDATA section.
            if (eosjsontype == OS_JSONTYPE_STRING && strValue.find_first_of("<>&") != std::string::npos && a_i32Mode != 1)
            {
                if (a_i32Mode == 3)
                {
                    // The ampersand must go first. If "<" were replaced before it, the resulting
                    // "&lt;" would become "&amp;lt;".
                    ReplaceAll(strValue, "&", "&amp;");
                    ReplaceAll(strValue, "<", "&lt;");
                    ReplaceAll(strValue, ">", "&gt;");
                }
                else
                {
                    // A "]]>" inside the text would end the section early.
                    ReplaceAll(strValue, "]]>", "]]]]><![CDATA[>");
                    // With the split above, "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which
                    // a parser reads as "a]]" followed by ">b".
                    strValue = "<![CDATA[" + strValue + "]]>";
                }
            }
            strOut += strValue;
        }
        strOut += "</" + strElement + ">";
    }
    return true;
}

// Builds the XML in a string, renames tags by text replacement and returns a copy made with
// OSMEMALLOC that the caller owns. *a_ppszXml stays null whenever the result is false.
bool COsJsonImpl::ToXml(char **a_ppszXml, const char *a_szRootName, const char *a_szWrapperName, bool a_blStripTypePrefixes, int32_t a_i32Mode)
{
    if (!a_ppszXml)
    {
        return false;
    }
    *a_ppszXml = nullptr;
    if (!m_posjsontokenRoot)
    {
        return false;
    }
    const int32_t i32Bytes = GetUtf8LengthFromUnicode(m_wszText, (int32_t)m_u64TextLength);
    // One buffer, sized for the whole document in UTF-8 plus a terminator, serves every value in
    // turn.
    const uint32_t u32ValueSize = (uint32_t)i32Bytes + 1;
    char *szValue = (char *)OSMEMALLOC(u32ValueSize, "COsJsonImpl::ToXml");
    if (!szValue)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return false;
    }
    bool blOk = false;
    try
    {
        std::string strXml;
        blOk = XmlChain(m_posjsontokenRoot, &strXml, szValue, u32ValueSize, a_i32Mode);
        // Only an unnamed outermost object or array is renamed; any other document keeps its outer
        // tag.
        if (blOk && a_szRootName && a_szRootName[0] && strXml.size() >= 3 && (strXml.compare(0, 3, "<o>") == 0 || strXml.compare(0, 3, "<a>") == 0))
        {
            const size_t sizetLast = strXml.rfind('<');
            // The closing tag is replaced first, because changing the opening tag would shift the
            // position held in sizetLast. With the name "root", "<o><s:a>x</s:a></o>" becomes
            // "<root><s:a>x</s:a></root>".
            strXml.replace(sizetLast, std::string::npos, std::string("</") + a_szRootName + ">");
            strXml.replace(0, 3, std::string("<") + a_szRootName + ">");
        }
        if (blOk && a_szWrapperName && a_szWrapperName[0])
        {
            // This runs after the root was renamed, so with a root name given the outer object
            // keeps it and the wrapper name goes to the unnamed objects inside. Without one, the
            // outer object takes the wrapper name too.
            ReplaceAll(strXml, "<o>", (std::string("<") + a_szWrapperName + ">").c_str());
            ReplaceAll(strXml, "</o>", (std::string("</") + a_szWrapperName + ">").c_str());
        }
        if (blOk && a_blStripTypePrefixes)
        {
            for (const char *szType : {"a", "o", "b", "u", "n", "s"})
            {
                // The colon is part of the search text, so "<s:name>" becomes "<name>" while a
                // bare "<a>" stays.
                ReplaceAll(strXml, (std::string("<") + szType + ":").c_str(), "<");
                ReplaceAll(strXml, (std::string("</") + szType + ":").c_str(), "</");
            }
        }
        if (blOk)
        {
            *a_ppszXml = (char *)OSMEMALLOC(strXml.size() + 1, "COsJsonImpl::ToXml");
            if (*a_ppszXml)
            {
                memcpy(*a_ppszXml, strXml.c_str(), strXml.size() + 1);
            }
            else
            {
                OSLOG(1, "OsMemAlloc failed...");
                blOk = false;
            }
        }
    }
    catch (const std::bad_alloc &)
    {
        // The std::string work can throw; catching it here lets szValue be freed below and the
        // caller get a plain false.
        OSLOG(1, "OsMemAlloc failed...");
        blOk = false;
    }
    OSMEMFREE(szValue);
    return blOk;
}
