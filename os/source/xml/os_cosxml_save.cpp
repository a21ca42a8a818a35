// Saving a parsed document as text, and the packed token form.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile.h"
#include "os_cosfile_internal.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmlimpl.h"

namespace
{
const char s_szThisFile[] = "os/source/xml/os_cosxml";
// Source of the indentation in Save, which cuts as many tabs from it as there are open elements.
const char s_szTenTabs[] = "\t\t\t\t\t\t\t\t\t\t";
// Size of a name buffer in Unpack, closing NUL included, so names of up to 63 characters pass.
// Pack applies the same bound, so it writes no name that Unpack would refuse for its length.
const int32_t s_lMaxName = 64;
const int32_t s_lMaxText = 1024;
// Fixed size of Unpack's output. The text does not grow on demand: 65,535 characters and the
// closing NUL are the limit.
const uint64_t s_u64UnpackSize = 65536;
// Unpack remembers the name of each open element in a fixed table, leaves included, so packed data
// nested deeper than ten elements is refused.
const int32_t s_lUnpackLevels = 10;
// A dictionary reference keeps its offset in the upper 12 bits of a 16-bit word, the token type
// taking the low 4. 4095 is the largest offset that fits.
const int32_t s_lMaxDictOffset = 4095;

// The atoms lie in one flat array in document order, with lDepth giving the nesting. Descendants
// are deeper and are passed over, and the element's own properties share its depth but fail the
// type test. Returns the index of the next element at the same depth, or -1 for a last child.
int32_t NextSiblingOf(const COsXmlImpl *a_p, int32_t a_lAtom)
{
    const int32_t lDepth = a_p->m_posxmlatom[a_lAtom].lDepth;
    for (int32_t i = a_lAtom + 1; i < a_p->pod.m_lAtomsInUse; i++)
    {
        const OsXmlAtom &a = a_p->m_posxmlatom[i];
        // A shallower atom means the parent has ended. Searching on would find an element of the
        // same depth under another parent.
        if (a.lDepth < lDepth)
        {
            break;
        }
        if (a.lDepth == lDepth && a.eosxmltype == OS_XML_TYPE_TAG)
        {
            return i;
        }
    }
    return -1;
}

// An element's properties follow it directly at its own depth, so they are skipped first. The next
// atom is a child only if it is an element exactly one level deeper; otherwise the result is -1
// and the callers treat the element as a leaf.
int32_t FirstChildOf(const COsXmlImpl *a_p, int32_t a_lAtom)
{
    const int32_t lDepth = a_p->m_posxmlatom[a_lAtom].lDepth;
    int32_t i = a_lAtom + 1;
    while (i < a_p->pod.m_lAtomsInUse && a_p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_PROPERTY && a_p->m_posxmlatom[i].lDepth == lDepth)
    {
        i++;
    }
    if (i < a_p->pod.m_lAtomsInUse && a_p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_TAG && a_p->m_posxmlatom[i].lDepth == lDepth + 1)
    {
        return i;
    }
    return -1;
}

// An element's text, with its CDATA markers when it came from a section.
std::string TextOf(const COsXmlImpl *a_p, const OsXmlAtom &a_atom, bool a_blKeepCdata)
{
    // szData is an offset into m_pszCopy, not a pointer, and the text is not NUL-terminated there,
    // so it goes with its length.
    int32_t lStart = a_atom.szData;
    int32_t lLength = a_atom.lData;
    // The parser's text range leaves the markers out, so they are looked for just before it. The
    // test for 9 keeps the compare from reading ahead of the buffer, and the last test keeps the
    // three closing characters inside it. Text at offset 20 with length 1 becomes offset 11 with
    // length 13.
    if (a_blKeepCdata && lStart >= 9 && !memcmp(a_p->m_pszCopy + lStart - 9, "<![CDATA[", 9) && lStart + lLength + 3 <= a_p->m_lCopyLength)
    {
        lStart -= 9;
        lLength += 12;
    }
    return std::string(a_p->m_pszCopy + lStart, (size_t)lLength);
}

// The first dictionary string equal to the text: its offset, or -1.
int32_t DictionaryFind(const char *a_szDictionary, const char *a_sz, size_t a_u)
{
    if (!a_szDictionary)
    {
        return -1;
    }
    // The dictionary is a run of NUL-terminated strings closed by an empty one. In "on", "off", ""
    // the text "off" is found at offset 3. An empty text never matches, because the loop ends at
    // the empty string, so it is packed inline.
    for (const char *p = a_szDictionary; *p; p += strlen(p) + 1)
    {
        if (strlen(p) == a_u && !memcmp(p, a_sz, a_u))
        {
            return (int32_t)(p - a_szDictionary);
        }
    }
    return -1;
}

// Bounded writer for the packed form. It writes into a buffer that the caller owns and frees, and
// each call reports failure through its result, so calls can be chained with && and stop at the
// first one that does not fit.
class CPackOut
{
public:
    CPackOut(uint8_t *a_pu8, uint64_t a_u64Size) : m_pu8(a_pu8), m_u64Size(a_u64Size) {}
    bool Bytes(const void *a_pv, uint64_t a_u64)
    {
        // Tested before copying, so a write that does not fit leaves the buffer and the position
        // as they were.
        if (m_u64Position + a_u64 > m_u64Size)
        {
            OSLOG(1, "overflow...");
            return false;
        }
        memcpy(m_pu8 + m_u64Position, a_pv, (size_t)a_u64);
        m_u64Position += a_u64;
        return true;
    }
    bool Byte(uint8_t a_u8) { return Bytes(&a_u8, 1); }
    // A name or text: from the dictionary when it is there, else inline.
    bool Named(uint8_t a_u8Inline, uint8_t a_u8Dict, const char *a_szDictionary, const char *a_sz, size_t a_u)
    {
        int32_t lOffset = DictionaryFind(a_szDictionary, a_sz, a_u);
        if (lOffset > s_lMaxDictOffset)
        {
            OSLOG(1, "offset overflow...");
            return false;
        }
        if (lOffset >= 0)
        {
            // The type must sit in the low 4 bits of the first byte, because Unpack reads the type
            // from there before it knows the token's length. Offset 18 gives 0x120 plus the type,
            // stored low byte first: 0x20 with the type in its low bits, then 0x01.
            uint16_t u16 = (uint16_t)(((uint32_t)lOffset << 4) | a_u8Dict);
            uint8_t au8[2] = {(uint8_t)(u16 & 0xff), (uint8_t)(u16 >> 8)};
            return Bytes(au8, 2);
        }
        // The inline form is the type byte, the characters and a closing NUL. The NUL is written
        // separately because the source text has only a length, and Unpack finds the end of the
        // string by it.
        return Byte(a_u8Inline) && Bytes(a_sz, a_u) && Byte(0);
    }
    uint64_t Length() const { return m_u64Position; }

private:
    uint8_t *m_pu8;
    uint64_t m_u64Size;
    uint64_t m_u64Position = 0;
};

// Packs a leaf's text in the shortest form that applies: a number if the whole text parses as a
// decimal integer, else a dictionary reference, else inline text. Unpack prints numbers afresh, so
// "007" comes back as "7".
bool PackValue(CPackOut &a_out, const char *a_szDictionary, const std::string &a_strText)
{
    if (a_strText.size() >= (size_t)s_lMaxText)
    {
        OSLOG(1, "overflow...");
        return false;
    }
    if (!a_strText.empty())
    {
        char *pEnd = nullptr;
        errno = 0;
        long long ll = strtoll(a_strText.c_str(), &pEnd, 10);
        // The parse must have consumed something and stopped at the end of the text. "12a" stops
        // early and is packed as text.
        if (pEnd && !*pEnd && pEnd != a_strText.c_str())
        {
            // The parse saturates at the 32-bit range.
            int64_t i64 = ll > INT32_MAX ? INT32_MAX : (ll < INT32_MIN ? INT32_MIN : ll);
            uint32_t u32 = (uint32_t)(int32_t)i64;
            int iBytes;
            uint8_t u8Type;
            if (i64 >= 0)
            {
                // The type tokens for one to four bytes are consecutive, so the byte count selects
                // the token. 300 needs 2 bytes, giving the second unsigned type followed by 0x2c
                // and 0x01.
                iBytes = i64 <= 0xff ? 1 : i64 <= 0xffff ? 2 : i64 <= 0xffffff ? 3 : 4;
                u8Type = (uint8_t)(OS_XML_PACKTOKEN_UINT8 + iBytes - 1);
            }
            else
            {
                // Only the low bytes of the two's complement value are kept, since Unpack fills
                // the missing high bytes with ones. -300 is 0xfffffed4, so it takes 2 bytes: 0xd4
                // and 0xfe.
                iBytes = i64 >= -0xff ? 1 : i64 >= -0xffff ? 2 : i64 >= -0xffffff ? 3 : 4;
                u8Type = (uint8_t)(OS_XML_PACKTOKEN_NEG8 + iBytes - 1);
            }
            uint8_t au8[4] = {(uint8_t)u32, (uint8_t)(u32 >> 8), (uint8_t)(u32 >> 16), (uint8_t)(u32 >> 24)};
            return a_out.Byte(u8Type) && a_out.Bytes(au8, (uint64_t)iBytes);
        }
    }
    return a_out.Named(OS_XML_PACKTOKEN_TEXT, OS_XML_PACKTOKEN_TEXT_DICT, a_szDictionary, a_strText.data(), a_strText.size());
}

// Bounded text output of the unpacker.
class CUnpackOut
{
public:
    explicit CUnpackOut(char *a_pch) : m_pch(a_pch) {}
    bool Put(const char *a_sz, size_t a_u)
    {
        // The extra 1 keeps room for the NUL, which is rewritten after every append so that the
        // buffer is a valid string between calls.
        if (m_u64Position + a_u + 1 > s_u64UnpackSize)
        {
            OSLOG(1, "overflow...");
            return false;
        }
        memcpy(m_pch + m_u64Position, a_sz, a_u);
        m_u64Position += a_u;
        m_pch[m_u64Position] = 0;
        return true;
    }
    bool Put(const char *a_sz) { return Put(a_sz, strlen(a_sz)); }
    bool Tabs(int32_t a_lDepth)
    {
        static const char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        // The depth starts from a caller's value and may be negative or large. It is clamped to
        // the 20 tabs that the string holds, which keeps Put from reading past it.
        int32_t l = a_lDepth < 0 ? 0 : (a_lDepth > 20 ? 20 : a_lDepth);
        return Put(s_szTabs, (size_t)l);
    }
    void DropFinalLf()
    {
        if (m_u64Position && m_pch[m_u64Position - 1] == '\n')
        {
            m_pch[--m_u64Position] = 0;
        }
    }

private:
    char *m_pch;
    uint64_t m_u64Position = 0;
};
} // namespace

// Writes the current element and everything below it to a_szPath. If a document text is given, it
// is loaded into this object first and dropped again by Reset at the end. The walk uses no
// recursion: it goes down to first children, across to siblings and back up through alOpen.
void COsXml::Save(const char *a_szPath, bool a_blCompact, const char *a_szDocument, int32_t a_lDocumentLength)
{
    if (!m_posxmlimpl)
    {
        OSLOG(64, "xml>>> m_posxmlimpl is null...");
        return;
    }
    COsXmlImpl *p = m_posxmlimpl;
    // Written under a new name nobody can foresee beside the file and renamed
    // over it when whole: a reader finds the old document or the new one, and
    // no link planted at a name is written through.
    char szTemp[OS_PATH_SIZE + 64];
    const int iFd = a_szPath ? OsFileCreateTemporaryBeside(a_szPath, szTemp, sizeof(szTemp)) : -1;
    if (iFd >= 0)
    {
        // Sets the final permissions before the rename, so the file never appears under its real
        // name with others. Unlike a mode given at creation, this is not subject to the umask.
        fchmod(iFd, 0644);
    }
    FILE *pfile = iFd >= 0 ? fdopen(iFd, "wb") : nullptr;
    if (!pfile)
    {
        if (iFd >= 0)
        {
            // Without a stream nothing else owns the descriptor, so it is closed here. Once fdopen
            // succeeds, fclose closes it.
            close(iFd);
            unlink(szTemp);
        }
        errno = 0;
        OSLOG(1, "Open failed...");
        return;
    }
    const bool blLoad = a_szDocument && a_szDocument[0] && a_lDocumentLength;
    if (blLoad && DocumentLoad(a_szDocument, a_lDocumentLength) != OS_STS_SUCCESS)
    {
        OSLOG(1, "DocumentLoad failed...");
        fclose(pfile);
        unlink(szTemp);
        return;
    }
    OsXmlAtom *posxmlatomStart = p->IsLoaded(true) ? p->Current() : nullptr;
    if (posxmlatomStart)
    {
        const char *szEol = a_blCompact ? "" : "\r\n";
        // The path of open elements; the walk needs no more levels than the
        // parser accepts.
        int32_t alOpen[OS_XML_MAXDEPTH];
        int32_t lOpen = 0;
        // The walk is confined to this element: its siblings are never visited, and its end tag is
        // written after the loop.
        const int32_t lTop = posxmlatomStart->lIndex;
        int32_t lElement = lTop;
        auto NameOf = [&](int32_t a_l) { return std::string(p->m_pszCopy + p->m_posxmlatom[a_l].szName, (size_t)p->m_posxmlatom[a_l].lName); };
        auto Indent = [&](int32_t a_lDepth) {
            if (!a_blCompact)
            {
                // Width and precision are both the depth, so up to ten levels give exactly that
                // many tabs. Beyond that the width pads with spaces on the left: depth 12 gives
                // two spaces and ten tabs.
                fprintf(pfile, "%*.*s", a_lDepth, a_lDepth, s_szTenTabs);
            }
        };
        while (lElement >= 0)
        {
            const OsXmlAtom &a = p->m_posxmlatom[lElement];
            if (a.lName >= s_lMaxName)
            {
                break;
            }
            std::string strName = NameOf(lElement);
            Indent(lOpen);
            fprintf(pfile, "<%s", strName.c_str());
            // The element's properties are the run of property atoms directly behind it at the
            // same depth. The first atom of another kind ends the run.
            for (int32_t i = lElement + 1; i < p->pod.m_lAtomsInUse; i++)
            {
                const OsXmlAtom &ap = p->m_posxmlatom[i];
                if (ap.eosxmltype != OS_XML_TYPE_PROPERTY || ap.lDepth != a.lDepth)
                {
                    break;
                }
                // The precision is needed because names and values are not NUL-terminated in the
                // buffer. It also cuts names at 63 and values at 255 characters.
                fprintf(pfile, " %.*s='%.*s'", ap.lName < 63 ? ap.lName : 63, p->m_pszCopy + ap.szName, ap.lData < 255 ? ap.lData : 255,
                        p->m_pszCopy + ap.szData);
            }
            fputc('>', pfile);
            int32_t lChild = FirstChildOf(p, lElement);
            if (lChild >= 0 && lOpen + 1 < OS_XML_MAXDEPTH)
            {
                fputs(szEol, pfile);
                // Remember the parent before going down: its end tag is written on the way back
                // up. The depth test above keeps this index inside alOpen.
                alOpen[lOpen++] = lElement;
                lElement = lChild;
                continue;
            }
            std::string strText = TextOf(p, a, true);
            if (strText.size() > 1023)
            {
                strText.clear();
            }
            // A top element without children needs only its text here, since the end tag after the
            // loop closes it.
            if (lElement == lTop)
            {
                fprintf(pfile, "%s", strText.c_str());
                break;
            }
            fprintf(pfile, "%s</%s>%s", strText.c_str(), strName.c_str(), szEol);
            // On to the next sibling, closing the elements whose last child this was.
            bool blDone = false;
            for (;;)
            {
                int32_t lNext = NextSiblingOf(p, lElement);
                if (lNext >= 0)
                {
                    lElement = lNext;
                    break;
                }
                // This cannot underflow. Any element other than the top one was reached through a
                // push, and the climb ends when it takes the top from slot 0.
                int32_t lParent = alOpen[--lOpen];
                if (lParent == lTop)
                {
                    blDone = true;
                    break;
                }
                // lOpen has already been lowered, so the end tag gets the same indentation as its
                // start tag.
                Indent(lOpen);
                fprintf(pfile, "</%s>%s", NameOf(lParent).c_str(), szEol);
                lElement = lParent;
            }
            if (blDone)
            {
                break;
            }
        }
        // The top-level element's end tag ends the file.
        fprintf(pfile, "</%s>", NameOf(lTop).c_str());
    }
    if (blLoad)
    {
        Reset();
    }
    // The data must be on disk before the rename. Otherwise a crash could leave the new name
    // pointing at a file whose contents were never stored.
    const bool blWritten = fflush(pfile) == 0 && !ferror(pfile) && fsync(fileno(pfile)) == 0;
    // fclose comes first in the condition so that it runs whatever the earlier result, and its own
    // error counts as well. The rename is reached only if everything before it succeeded.
    if (fclose(pfile) != 0 || !blWritten || rename(szTemp, a_szPath) != 0)
    {
        unlink(szTemp);
        errno = 0;
        OSLOG(1, "Write failed...<%s>", a_szPath);
    }
}

// Returns false only for null output arguments. Every later failure returns true with the pointer
// null and the length 0, so callers must test the pointer. Properties are not packed, nor is text
// beside child elements. "<a><b>5</b><c>x</c></a>" becomes tag a, leaf b, the number 5, leaf c,
// the text x and one end token: 15 bytes without a dictionary.
bool COsXml::Pack(uint8_t **a_ppu8Packed, uint64_t *a_pu64Packed, const char *a_szDocument, const char *a_szDictionary)
{
    if (!a_ppu8Packed || !a_pu64Packed)
    {
        OSLOG(1, "null arg...");
        return false;
    }
    *a_ppu8Packed = nullptr;
    *a_pu64Packed = 0;
    COsXml *posxml = OsMemNew(COsXml);
    if (!posxml || !posxml->GetImpl())
    {
        OSLOG(1, "OsXml failed...");
        OsMemDelete(posxml);
        return true;
    }
    size_t uText = a_szDocument ? strlen(a_szDocument) : 0;
    uint8_t *pu8 = (uint8_t *)OsMemAlloc(uText ? uText : 1, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true, "COsXml::Pack");
    if (!pu8)
    {
        OSLOG(1, "OsXml failed...");
        OsMemDelete(posxml);
        return true;
    }
    // A document of declarations only has no element to pack.
    if (!a_szDocument || uText > INT32_MAX || posxml->DocumentLoad(a_szDocument, (int32_t)uText) != OS_STS_SUCCESS || posxml->GetAtomCount() == 0)
    {
        OSLOG(1, "DocumentLoad failed...");
        OsMemFree(pu8, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        OsMemDelete(posxml);
        return true;
    }
    COsXmlImpl *p = posxml->GetImpl();
    // The buffer is as long as the document text. A packed form that would be longer is refused by
    // CPackOut and the whole call yields no result.
    CPackOut out(pu8, uText);
    bool blOk = true;
    const int32_t lTop = 0;
    int32_t lElement = lTop;
    while (blOk)
    {
        const OsXmlAtom &a = p->m_posxmlatom[lElement];
        if (a.lName >= s_lMaxName)
        {
            OSLOG(1, "overflow...");
            blOk = false;
            break;
        }
        const char *szName = p->m_pszCopy + a.szName;
        int32_t lChild = FirstChildOf(p, lElement);
        if (lChild >= 0)
        {
            // An element with children gets a tag token and needs an end token later. A leaf gets
            // neither children nor an end token, because Unpack closes it after its value.
            blOk = out.Named(OS_XML_PACKTOKEN_TAG, OS_XML_PACKTOKEN_TAG_DICT, a_szDictionary, szName, (size_t)a.lName);
            lElement = lChild;
            continue;
        }
        blOk = out.Named(OS_XML_PACKTOKEN_LEAF, OS_XML_PACKTOKEN_LEAF_DICT, a_szDictionary, szName, (size_t)a.lName) &&
               PackValue(out, a_szDictionary, TextOf(p, a, false));
        // Up through the parents whose last child this was.
        int32_t lNext = -1;
        // Each round writes the end token for the parent of a last child, then repeats the
        // question one level up. For a leaf that is the top element the loop is not entered and no
        // end token is written.
        while (blOk && lElement != lTop)
        {
            lNext = NextSiblingOf(p, lElement);
            if (lNext >= 0)
            {
                break;
            }
            blOk = out.Byte(OS_XML_PACKTOKEN_TAG_END);
            // The parent: the nearest earlier element one level up.
            const int32_t lDepth = p->m_posxmlatom[lElement].lDepth;
            int32_t lParent = lElement - 1;
            // Atoms hold no parent index here, so the parent is found by walking back. The search
            // stops at atom 0, which is the top element.
            while (lParent > 0 && !(p->m_posxmlatom[lParent].eosxmltype == OS_XML_TYPE_TAG && p->m_posxmlatom[lParent].lDepth == lDepth - 1))
            {
                lParent--;
            }
            lElement = lParent;
        }
        if (!blOk || lElement == lTop)
        {
            break;
        }
        lElement = lNext;
    }
    // Names and texts were copied into pu8, so the parsed document can go before the result is
    // handed over.
    OsMemDelete(posxml);
    if (!blOk)
    {
        OsMemFree(pu8, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        return true;
    }
    *a_ppu8Packed = pu8;
    *a_pu64Packed = out.Length();
    return true;
}

// Turns the tokens back into indented text in one pass, and on success leaves the caller a
// NUL-terminated buffer. aszNames is the stack of open elements, needed because end tokens carry
// no name. With start depth 0, Pack's tokens for a holding b=5 and c=x give a on its own line, b
// and c each on a line with one tab, and then the end tag of a.
bool COsXml::Unpack(char **a_pszText, const uint8_t *a_pu8Packed, uint64_t a_u64Packed, const char *a_szDictionary, int32_t a_lStartDepth)
{
    if (!a_pszText || !a_pu8Packed || !a_u64Packed)
    {
        OSLOG(1, "null arg...");
        return false;
    }
    char *pch = (char *)OsMemAlloc(s_u64UnpackSize, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true, "COsXml::Unpack");
    *a_pszText = pch;
    if (!pch)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return false;
    }
    auto Fail = [&]() {
        OsMemFree(pch, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        *a_pszText = nullptr;
        return false;
    };
    CUnpackOut out(pch);
    char aszNames[s_lUnpackLevels][s_lMaxName];
    // lLevel counts the open elements and indexes aszNames. lDepth moves in step with it but
    // starts at the caller's depth and serves only the indentation.
    int32_t lLevel = 0;
    int32_t lDepth = a_lStartDepth;
    // True between a leaf token and its value. It tells EndLeaf that the value completes an
    // element.
    bool blAutoEndTag = false;
    uint64_t u = 0;
    // Offset of the empty string that ends the dictionary, measured on the
    // first reference; a reference can reach 4,095, a shorter dictionary must
    // not be read past its end.
    int64_t i64DictionaryEnd = -1;
    // For the dictionary "on", "off", "" the result is 7, the offset of the empty string. Offset 7
    // is still accepted and reads as empty; 8 is refused. The walk stops once it passes 4095,
    // since no reference can reach further.
    auto DictionaryEnd = [&]() -> int64_t {
        if (i64DictionaryEnd < 0)
        {
            const char *p = a_szDictionary;
            while (*p && p - a_szDictionary <= s_lMaxDictOffset)
            {
                p += strlen(p) + 1;
            }
            i64DictionaryEnd = p - a_szDictionary;
        }
        return i64DictionaryEnd;
    };

    // A NUL-terminated string inside the packed data, or one of the dictionary.
    auto ReadString = [&](uint8_t a_u8Type, const char **a_psz) -> bool {
        // Both forms advance u past the whole token, but only on success. The string returned
        // points into the packed data or the dictionary and is not a copy.
        if (a_u8Type == OS_XML_PACKTOKEN_TAG_DICT || a_u8Type == OS_XML_PACKTOKEN_LEAF_DICT || a_u8Type == OS_XML_PACKTOKEN_TEXT_DICT)
        {
            if (u + 2 > a_u64Packed || !a_szDictionary)
            {
                return false;
            }
            uint16_t u16 = (uint16_t)(a_pu8Packed[u] | (a_pu8Packed[u + 1] << 8));
            if ((int64_t)(u16 >> 4) > DictionaryEnd())
            {
                OSLOG(1, "xml>>> dictionary reference past its end...%u %lld", (unsigned)(u16 >> 4), (long long)DictionaryEnd());
                return false;
            }
            *a_psz = a_szDictionary + (u16 >> 4);
            u += 2;
            return true;
        }
        u++;
        // The search is limited to the bytes that remain, so an unterminated string is refused
        // rather than read past the end of the data.
        const void *pNul = memchr(a_pu8Packed + u, 0, (size_t)(a_u64Packed - u));
        if (!pNul)
        {
            return false;
        }
        *a_psz = (const char *)(a_pu8Packed + u);
        u = (uint64_t)((const uint8_t *)pNul - a_pu8Packed) + 1;
        return true;
    };
    // Called after each value. Returns 1 when all is well, including when no leaf was open, 0 when
    // the output is full and -1 when no element is open. The end tag gets no tabs because it
    // follows the value on the same line.
    auto EndLeaf = [&]() -> int {
        if (!blAutoEndTag)
        {
            return 1;
        }
        blAutoEndTag = false;
        lDepth--;
        lLevel--;
        if (lLevel < 0)
        {
            OSLOG(1, "iAutoEndTag underflow...");
            return -1;
        }
        const char *szName = aszNames[lLevel];
        return out.Put("</") && out.Put(szName[0] == '@' ? szName + 1 : szName) && out.Put(">\n") ? 1 : 0;
    };

    while (u < a_u64Packed)
    {
        // Only the low 4 bits are the type. In a dictionary reference the upper bits of this byte
        // already belong to the offset.
        uint8_t u8Type = a_pu8Packed[u] & 0x0f;
        const char *sz = nullptr;
        switch (u8Type)
        {
        case OS_XML_PACKTOKEN_TAG:
        case OS_XML_PACKTOKEN_TAG_DICT:
        case OS_XML_PACKTOKEN_LEAF:
        case OS_XML_PACKTOKEN_LEAF_DICT: {
            if (!ReadString(u8Type, &sz) || strlen(sz) >= (size_t)s_lMaxName || lLevel >= s_lUnpackLevels)
            {
                OSLOG(1, "xml>>> packed data not supported...");
                return Fail();
            }
            bool blLeaf = u8Type == OS_XML_PACKTOKEN_LEAF || u8Type == OS_XML_PACKTOKEN_LEAF_DICT;
            // A leaf's start tag gets no line break, so that its value and end tag follow
            // directly. A break there would become part of the text.
            if (!out.Tabs(lDepth) || !out.Put("<") || !out.Put(sz) || !out.Put(blLeaf ? ">" : ">\n"))
            {
                return Fail();
            }
            // The length was checked above, so the name fits with its NUL. It stays in this slot
            // until the element is closed and another takes the level.
            SStrCpy(aszNames[lLevel], sizeof(aszNames[lLevel]), sz);
            lDepth++;
            lLevel++;
            blAutoEndTag = blLeaf;
            break;
        }
        case OS_XML_PACKTOKEN_TAG_END: {
            u++;
            lDepth--;
            lLevel--;
            if (lLevel < 0)
            {
                OSLOG(1, "OS_XML_PACKTOKEN_TAG_END underflow...");
                return false;
            }
            const char *szName = aszNames[lLevel];
            bool blOk = szName[0] == '@' ? out.Put("</") && out.Put(szName + 1) && out.Put(">\n")
                                         : out.Tabs(lDepth) && out.Put("</") && out.Put(szName) && out.Put(">\n");
            if (!blOk)
            {
                return Fail();
            }
            break;
        }
        case OS_XML_PACKTOKEN_TEXT:
        case OS_XML_PACKTOKEN_TEXT_DICT: {
            if (!ReadString(u8Type, &sz))
            {
                OSLOG(1, "xml>>> packed data not supported...");
                return Fail();
            }
            bool blOk = true;
            if (u8Type == OS_XML_PACKTOKEN_TEXT_DICT)
            {
                // A dictionary text is written as it stands, without a CDATA section, so
                // dictionary strings must not hold characters that would read as markup.
                blOk = out.Put(sz);
            }
            else if (sz[0])
            {
                // A "]]>" inside the text splits the section, so it cannot end it.
                blOk = out.Put("<![CDATA[");
                const char *p = sz;
                for (const char *pEnd = strstr(p, "]]>"); blOk && pEnd; pEnd = strstr(p, "]]>"))
                {
                    // The cut falls after the two brackets, leaving the ">" to open the next
                    // section. "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which a parser
                    // reads as the original text.
                    blOk = out.Put(p, (size_t)(pEnd - p) + 2) && out.Put("]]><![CDATA[");
                    p = pEnd + 2;
                }
                blOk = blOk && out.Put(p) && out.Put("]]>");
            }
            int i = blOk ? EndLeaf() : 0;
            if (i < 0)
            {
                return false;
            }
            if (!i)
            {
                return Fail();
            }
            break;
        }
        case OS_XML_PACKTOKEN_UINT8:
        case OS_XML_PACKTOKEN_UINT16:
        case OS_XML_PACKTOKEN_UINT24:
        case OS_XML_PACKTOKEN_UINT32:
        case OS_XML_PACKTOKEN_NEG8:
        case OS_XML_PACKTOKEN_NEG16:
        case OS_XML_PACKTOKEN_NEG24:
        case OS_XML_PACKTOKEN_NEG32: {
            bool blNegative = u8Type >= OS_XML_PACKTOKEN_NEG8;
            // The reverse of the choice in PackValue: the distance from the first type of its
            // group, plus one, is the byte count.
            int iBytes = u8Type - (blNegative ? OS_XML_PACKTOKEN_NEG8 : OS_XML_PACKTOKEN_UINT8) + 1;
            u++;
            if (u + (uint64_t)iBytes > a_u64Packed)
            {
                OSLOG(1, "xml>>> packed data not supported...");
                return Fail();
            }
            // Negative numbers start as all ones, so bytes that were not stored extend the sign.
            // For 0xd4 and 0xfe the value goes from 0xffffffff to 0xffffffd4 and then 0xfffffed4,
            // which is -300.
            uint32_t u32 = blNegative ? 0xffffffffu : 0;
            for (int i = 0; i < iBytes; i++)
            {
                u32 &= ~(0xffu << (8 * i));
                u32 |= (uint32_t)a_pu8Packed[u + (uint64_t)i] << (8 * i);
            }
            u += (uint64_t)iBytes;
            char szNumber[16];
            if (blNegative)
            {
                SStrPrintf(szNumber, sizeof(szNumber), "%d", (int32_t)u32);
            }
            else
            {
                SStrPrintf(szNumber, sizeof(szNumber), "%u", u32);
            }
            int i = out.Put(szNumber) ? EndLeaf() : 0;
            if (i < 0)
            {
                return false;
            }
            if (!i)
            {
                return Fail();
            }
            break;
        }
        default:
            return Fail();
        }
    }
    // Each end tag brings its own line break; the one after the last tag is removed here.
    out.DropFinalLf();
    return true;
}
