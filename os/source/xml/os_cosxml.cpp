// XML documents of the platform's dialect: loading, declarations, the atom
// dump, the node cursor and the tag-text helpers.
#include "os_cosxml.h"

#include <cstring>
#include <new>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxmlimpl.h"

namespace
{
const char s_szThisFile[] = "os/source/xml/os_cosxml";
const char s_szCdataOpen[] = "<![CDATA[";
// The opener's length without its NUL. Parse adds it to reach a section's content, and NodeGetData
// goes back by it to recover the opener, so it must stay in step with s_szCdataOpen.
const int32_t s_lCdataOpen = 9;

void *XmlAlloc(uint64_t a_u64Bytes)
{
    // __LINE__ expands here, so every allocation made through this helper reports the same line,
    // whichever method asked for it.
    return OsMemAlloc(a_u64Bytes, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true, "COsXml");
}

void XmlFree(void *a_pv)
{
    // Null is accepted, so the destructor, Clear and Load can hand over members that were never
    // allocated.
    if (a_pv)
    {
        OsMemFree(a_pv, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
}

bool IsBlank(char a_ch)
{
    return a_ch == ' ' || a_ch == '\t' || a_ch == '\n' || a_ch == '\r';
}

// The first occurrence of a_szFind in the a_u64Length bytes at a_szText.
const char *FindIn(const char *a_szText, uint64_t a_u64Length, const char *a_szFind)
{
    // An empty search text or one longer than the range finds nothing. The second test also keeps
    // pEnd from lying before a_szText.
    uint64_t u64Find = strlen(a_szFind);
    if (!u64Find || u64Find > a_u64Length)
    {
        return nullptr;
    }
    // pEnd is the last place where a full match still fits, so the memcmp below stays inside the
    // range. Searching "]]>" in the 5 bytes "x]]]>" gives pEnd at offset 2: memchr stops at 1,
    // where "]]]" does not match, and the next round matches at 2.
    const char *pEnd = a_szText + a_u64Length - u64Find;
    for (const char *p = a_szText; p <= pEnd; p++)
    {
        p = (const char *)memchr(p, a_szFind[0], (size_t)(pEnd - p) + 1);
        if (!p)
        {
            return nullptr;
        }
        if (!memcmp(p, a_szFind, u64Find))
        {
            return p;
        }
    }
    return nullptr;
}
} // namespace

COsXmlImpl::COsXmlImpl(COsXml *a_posxmlOwner)
{
    // The states used here are 1 for empty (also restored by Reset), 2 after a successful Load and
    // 3 after SetSkip.
    m_lState = 1;
    // The growth step serves twice: as the number of atoms added when an atom array is full and as
    // the spare room of the text copy.
    m_lAtomGrowth = 256;
    m_lTemplateGrowth = 256;
    m_posxmlOwner = a_posxmlOwner;
}

COsXmlImpl::~COsXmlImpl()
{
    DispatchFree();
    XmlFree(m_pszCopy);
    XmlFree(m_posxmlatom);
    XmlFree(m_posxmlatomDeclaration);
}

bool COsXmlImpl::IsLoaded(bool a_blLog)
{
    // Both tests are needed. When Load fails to get a new copy it returns with m_pszCopy null but
    // does not touch m_blLoaded, so the flag alone could still tell of the document before.
    if (m_blLoaded && m_pszCopy)
    {
        return true;
    }
    if (a_blLog)
    {
        OSLOG(64, "xml>>> Must call COsXmlImpl::Load first...");
    }
    return false;
}

OsXmlAtom *COsXmlImpl::Current()
{
    // The cursor is a stack of atom pointers and m_lCurrentNode is its top. Null means either an
    // index outside the stack or a slot with no node, and the node methods answer both with
    // OS_STS_NOTFOUND or their own empty result.
    if (m_lCurrentNode < 0 || m_lCurrentNode >= OS_XML_MAXDEPTH)
    {
        return nullptr;
    }
    return m_aposxmlatomNode[m_lCurrentNode];
}

void COsXmlImpl::Clear()
{
    // The text copy is released, but the atom arrays keep their memory and capacity for the next
    // Load. The cursor must be emptied along with them, since its slots point into the atom array.
    XmlFree(m_pszCopy);
    m_pszCopy = nullptr;
    m_lCopyCapacity = 0;
    m_lCopyLength = 0;
    if (m_posxmlatom)
    {
        memset(m_posxmlatom, 0, sizeof(OsXmlAtom) * (size_t)pod.m_lAllocatedAtoms);
    }
    pod.m_lAtomsInUse = 0;
    m_lDeclarations = 0;
    memset(m_aposxmlatomNode, 0, sizeof(m_aposxmlatomNode));
    m_lCurrentNode = 0;
    m_blLoaded = false;
}

OsXmlAtom *COsXmlImpl::NewAtom(OsXmlAtom **a_pposxmlatom, int32_t *a_plAllocated, int32_t *a_plInUse)
{
    // Growing moves the array, so an atom pointer taken before a call may be dangling after it.
    // Callers that need an atom later keep its index and look it up again.
    if (*a_plInUse >= *a_plAllocated)
    {
        // Grow by the step; the old atoms move over.
        int64_t i64New = (int64_t)*a_plAllocated + m_lAtomGrowth;
        // Keeps the byte size of the new array within int32_t. On this failure, as on a failed
        // allocation, the old array and its counts stay intact.
        if (i64New + 1 > INT32_MAX / (int64_t)sizeof(OsXmlAtom))
        {
            return nullptr;
        }
        // One atom more than the recorded capacity is allocated: with the default step the first
        // call allocates 257 atoms and records 256.
        OsXmlAtom *posxmlatom = (OsXmlAtom *)XmlAlloc((uint64_t)(i64New + 1) * sizeof(OsXmlAtom));
        if (!posxmlatom)
        {
            return nullptr;
        }
        if (*a_pposxmlatom)
        {
            memcpy(posxmlatom, *a_pposxmlatom, sizeof(OsXmlAtom) * (size_t)*a_plInUse);
            XmlFree(*a_pposxmlatom);
        }
        *a_pposxmlatom = posxmlatom;
        *a_plAllocated = (int32_t)i64New;
    }
    OsXmlAtom *posxmlatom = &(*a_pposxmlatom)[*a_plInUse];
    // The slot may hold an atom of an earlier document, because Reset sets the count back without
    // wiping the array.
    memset(posxmlatom, 0, sizeof(*posxmlatom));
    // The index lets the node methods go on from an atom to the ones after it in document order.
    posxmlatom->lIndex = *a_plInUse;
    (*a_plInUse)++;
    return posxmlatom;
}

EOSSTS COsXmlImpl::Load(const char *a_szDocument, int32_t a_lDocumentLength)
{
    if (!a_szDocument)
    {
        OSLOG(64, "xml>>> a_szDocument is null...");
        return OS_STS_FAILURE;
    }
    // Seven characters is the length of "<a></a>"; a lone "<a/>" with its 4 is refused. The test
    // uses the length as given, before the cut at a NUL and the skipped blanks. Both early returns
    // leave a document loaded before untouched.
    if (a_lDocumentLength < 7)
    {
        OSLOG(64, "xml>>> a_lDocumentLength is too small...");
        return OS_STS_FAILURE;
    }

    // The effective length ends at the first NUL.
    const char *pNul = (const char *)memchr(a_szDocument, 0, (size_t)a_lDocumentLength);
    int32_t lLength = pNul ? (int32_t)(pNul - a_szDocument) : a_lDocumentLength;

    // From here on the previous document is gone, whether or not the new one parses. The arrays
    // themselves are kept, so loading many documents of similar size does not allocate atoms
    // again.
    pod.m_lAtomsInUse = 0;
    if (m_posxmlatom)
    {
        memset(m_posxmlatom, 0, sizeof(OsXmlAtom) * (size_t)pod.m_lAllocatedAtoms);
    }
    m_lDeclarations = 0;
    if (m_posxmlatomDeclaration)
    {
        memset(m_posxmlatomDeclaration, 0, sizeof(OsXmlAtom) * (size_t)m_lDeclarationCapacity);
    }

    // Leading blanks are not part of the copy.
    const char *pStart = a_szDocument;
    while (lLength > 0 && IsBlank(*pStart))
    {
        pStart++;
        lLength--;
    }

    // The capacity does not count the byte for the NUL. A text of 1000 characters with the default
    // step allocates 1257 bytes and records 1256, so later texts of up to 1255 characters reuse
    // the buffer. The old text is freed before the new allocation, since nothing of it is needed
    // any more.
    if (!m_pszCopy || m_lCopyCapacity <= lLength)
    {
        XmlFree(m_pszCopy);
        m_pszCopy = nullptr;
        m_lCopyCapacity = 0;
        if ((int64_t)lLength + m_lAtomGrowth + 1 > INT32_MAX)
        {
            OSLOG(64, "xml>>> OsMemAlloc failed...");
            return OS_STS_OVERFLOW;
        }
        m_pszCopy = (char *)XmlAlloc((uint64_t)lLength + (uint64_t)m_lAtomGrowth + 1);
        if (!m_pszCopy)
        {
            OSLOG(64, "xml>>> OsMemAlloc failed...");
            return OS_STS_OVERFLOW;
        }
        m_lCopyCapacity = lLength + m_lAtomGrowth;
    }
    // Atoms hold offsets into this copy, so the caller's buffer is not needed after the load.
    // Parse also rewrites the copy when it joins CDATA sections, which must not happen in the
    // caller's text.
    memcpy(m_pszCopy, pStart, (size_t)lLength);
    m_pszCopy[lLength] = 0;
    m_lCopyLength = lLength;

    // A document is loaded as a whole or not at all: on any parse error Clear drops the atoms
    // collected so far together with the copy.
    EOSSTS eossts = Parse();
    if (eossts != OS_STS_SUCCESS)
    {
        Clear();
        return eossts;
    }
    m_blLoaded = true;
    m_lState = 2;
    return OS_STS_SUCCESS;
}

EOSSTS COsXmlImpl::Parse()
{
    const char *s = m_pszCopy;
    const int32_t lLength = m_lCopyLength;

    // Load has already removed leading blanks, so any other text before the first tag is an error.
    // An input of blanks only arrives here with length 0.
    if (lLength <= 0 || s[0] != '<')
    {
        OSLOG(64, "xml>>> XML abort...first char not <");
        return OS_STS_FAILURE;
    }

    // The open elements: their atom, where their text starts, and the length of
    // a CDATA section that stood directly in them (-1 for none).
    int32_t alOpenAtom[OS_XML_MAXDEPTH];
    // Both arrays and alCdataEnd run parallel to alOpenAtom and are indexed by nesting level, the
    // innermost open element at lOpen - 1. alOpenAtom holds indexes rather than pointers because
    // NewAtom may move the atoms while an element is open.
    int32_t alTextStart[OS_XML_MAXDEPTH];
    int32_t alCdata[OS_XML_MAXDEPTH];
    // Where the last CDATA section of an open element ended.
    int32_t alCdataEnd[OS_XML_MAXDEPTH];
    int32_t lOpen = 0;

    int32_t pos = 0;
    while (pos < lLength)
    {
        // Text is not collected here. An element's text is cut out by its start and end offsets
        // once its closing tag is met, so plain characters are just passed over.
        if (s[pos] != '<')
        {
            pos++;
            continue;
        }

        if (pos + 1 < lLength && s[pos + 1] == '!')
        {
            // Only CDATA sections: no comments, no document type declarations.
            if (pos + s_lCdataOpen >= lLength || memcmp(s + pos, s_szCdataOpen, s_lCdataOpen) != 0)
            {
                OSLOG(64, "xml>>> XML abort...invalid CDATA section. pos=<%d>", pos);
                return OS_STS_FAILURE;
            }
            if (lOpen == 0)
            {
                OSLOG(64, "xml>>> XML abort...CDATA section outside of any element. pos=<%d>", pos);
                return OS_STS_FAILURE;
            }
            int32_t lContent = pos + s_lCdataOpen;
            const char *pEnd = FindIn(s + lContent, (uint64_t)(lLength - lContent), "]]>");
            if (!pEnd)
            {
                // The section eats the rest: the element never closes.
                alTextStart[lOpen - 1] = lContent;
                // Leaving the loop with the element still open makes the nesting test after the
                // loop refuse the document.
                pos = lLength;
                break;
            }
            const int32_t lSection = (int32_t)(pEnd - s) - lContent;
            // Only a section that starts exactly where the last one ended continues it. In
            // "<a><![CDATA[x]]]]><![CDATA[>y]]></a>" the first section starts at 12 with length 3
            // ("x]]") and ends at 18, where the second begins with ">y" at 27.
            if (alCdata[lOpen - 1] >= 0 && alCdataEnd[lOpen - 1] == pos)
            {
                // A section right after another holds the rest of one value
                // that was split where it held "]]>": the two are joined in
                // the copy, and the joined text is closed by "]]>" again.
                const int32_t lJoined = alTextStart[lOpen - 1] + alCdata[lOpen - 1];
                // With the example above, lJoined is 15: two bytes move from 27 to 15, the length
                // becomes 5 and the value reads "x]]>y". The target always lies before the source
                // and behind the scan position, so no unread input is overwritten; memmove is used
                // since the two ranges can overlap.
                memmove(m_pszCopy + lJoined, m_pszCopy + lContent, (size_t)lSection);
                alCdata[lOpen - 1] += lSection;
                // NodeGetData relies on these three bytes when asked to keep the CDATA marks, as
                // it takes whatever follows the text for the closing mark.
                memcpy(m_pszCopy + lJoined + lSection, "]]>", 3);
            }
            else
            {
                // The first section of the element, or one separated from the previous by anything
                // at all. In the second case the later section replaces the earlier, so
                // "<a><![CDATA[x]]> <![CDATA[y]]></a>" has the data "y".
                alTextStart[lOpen - 1] = lContent;
                alCdata[lOpen - 1] = lSection;
            }
            // The end is recorded in positions of the input, not of the joined text, because the
            // adjacency test compares it with the scan position.
            alCdataEnd[lOpen - 1] = (int32_t)(pEnd - s) + 3;
            pos = (int32_t)(pEnd - s) + 3;
            continue;
        }

        if (pos + 1 < lLength && s[pos + 1] == '/')
        {
            if (lOpen == 0)
            {
                OSLOG(64, "xml>>> XML abort...more closing tags than opens. pos=<%d>", pos);
                return OS_STS_FAILURE;
            }
            // The search starts one character after the name's first, so a closing tag without a
            // name, "</>", is not closed by its own '>'.
            const char *pGt = (pos + 3 < lLength) ? (const char *)memchr(s + pos + 3, '>', (size_t)(lLength - pos - 3)) : nullptr;
            if (!pGt)
            {
                OSLOG(64, "xml>>> XML abort...didn't find '>' in closing tag.  pos=<%d>", pos);
                return OS_STS_FAILURE;
            }
            OsXmlAtom *posxmlatom = &m_posxmlatom[alOpenAtom[lOpen - 1]];
            int32_t lName = pos + 2;
            // Ensures that the name and the character after it lie inside the text before they are
            // compared.
            if ((int64_t)lName + posxmlatom->lName >= lLength)
            {
                OSLOG(64, "xml>>> XML abort...ran out of buffer.  pos=<%d>", pos);
                return OS_STS_FAILURE;
            }
            // The closing name must equal that of the innermost open element and be followed
            // directly by '>', so "</a >" is refused.
            if (memcmp(s + lName, s + posxmlatom->szName, (size_t)posxmlatom->lName) != 0 || s[lName + posxmlatom->lName] != '>')
            {
                OSLOG(64, "xml>>> XML abort...tags out of synch (closing doesn't match opening) %d %d %d %.64s", posxmlatom->szName, lName, lLength, s);
                return OS_STS_FAILURE;
            }
            if (alCdata[lOpen - 1] >= 0)
            {
                // A CDATA section directly in the element takes the place of all its other
                // content; plain text and child tags around it are not part of the data.
                posxmlatom->szData = alTextStart[lOpen - 1];
                posxmlatom->lData = alCdata[lOpen - 1];
            }
            else
            {
                posxmlatom->szData = alTextStart[lOpen - 1];
                // Without CDATA the data is the raw text between the tags, markup of children
                // included. For "<a><b>x</b></a>" the outer element's text starts at 3 and its
                // closing tag at 11, giving the 8 characters "<b>x</b>".
                posxmlatom->lData = (pos > alTextStart[lOpen - 1]) ? pos - alTextStart[lOpen - 1] : 0;
            }
            lOpen--;
            pos = lName + posxmlatom->lName + 1;
            continue;
        }

        if (pos + 1 < lLength && s[pos + 1] == '?')
        {
            // A declaration: name='value' pairs, one blank apart, then "?>".
            int32_t p = pos + 2;
            for (;;)
            {
                const char *pEq = (p < lLength) ? (const char *)memchr(s + p, '=', (size_t)(lLength - p)) : nullptr;
                // The name runs from p to the '=', whatever stands between. The first one
                // therefore starts right after "<?": in "<?xml version='1.0'?>" p is 2 and lEq 13,
                // so the stored name is the 11 characters "xml version". Later names begin after
                // the separating blank.
                if (!pEq || pEq == s + p)
                {
                    OSLOG(64, "xml>>> XML abort...didn't find '=' in property name. pos=<%d>", p);
                    return OS_STS_FAILURE;
                }
                int32_t lEq = (int32_t)(pEq - s);
                if (lEq + 1 >= lLength || s[lEq + 1] != '\'')
                {
                    OSLOG(64, "xml>>> XML abort...expected single quote. pos=<%d>", lEq + 1);
                    return OS_STS_FAILURE;
                }
                int32_t lValue = lEq + 2;
                const char *pQuote = (lValue < lLength) ? (const char *)memchr(s + lValue, '\'', (size_t)(lLength - lValue)) : nullptr;
                // An empty value is refused like a missing quote, here and for attributes: name=''
                // fails the load.
                if (!pQuote || pQuote == s + lValue)
                {
                    OSLOG(64, "xml>>> XML abort...didn't find ending single quote in property. pos=<%d>", lValue);
                    return OS_STS_FAILURE;
                }
                // Declaration properties go into their own array, so they are neither counted by
                // GetAtomCount nor met by the node cursor.
                OsXmlAtom *posxmlatom = NewAtom(&m_posxmlatomDeclaration, &m_lDeclarationCapacity, &m_lDeclarations);
                if (!posxmlatom)
                {
                    OSLOG(64, "xml>>> XML abort...out of memory. pos=<%d>", p);
                    return OS_STS_FAILURE;
                }
                posxmlatom->eosxmltype = OS_XML_TYPE_PROPERTY;
                posxmlatom->szName = p;
                posxmlatom->lName = lEq - p;
                posxmlatom->szData = lValue;
                posxmlatom->lData = (int32_t)(pQuote - s) - lValue;
                p = (int32_t)(pQuote - s) + 1;
                if (p < lLength && s[p] == ' ')
                {
                    p++;
                    continue;
                }
                break;
            }
            if (p >= lLength || s[p] != '?')
            {
                OSLOG(64, "xml>>> XML abort...expected '?' character. pos=<%d>", p);
                return OS_STS_FAILURE;
            }
            if (p + 1 >= lLength || s[p + 1] != '>')
            {
                OSLOG(64, "xml>>> XML abort...expected '>'. pos=<%d>", p + 1);
                return OS_STS_FAILURE;
            }
            pos = p + 2;
            continue;
        }

        // An element.
        if (lOpen > OS_XML_MAXDEPTH - 1)
        {
            OSLOG(64, "xml>>> XML abort...exceeded max tag depth. pos=<%d>", pos);
            return OS_STS_FAILURE;
        }
        int32_t lName = pos + 1;
        int32_t p = lName;
        // Only a space, '/' or '>' ends the tag name; a tab or line break does not.
        while (p < lLength && s[p] != ' ' && s[p] != '/' && s[p] != '>')
        {
            p++;
        }
        if (p == lName || p >= lLength)
        {
            OSLOG(64, "xml>>> XML abort...can't find ' ' or '>' or '/>' in tag. pos=<%d>", pos);
            return OS_STS_FAILURE;
        }
        OsXmlAtom *posxmlatomTag = NewAtom(&m_posxmlatom, &pod.m_lAllocatedAtoms, &pod.m_lAtomsInUse);
        if (!posxmlatomTag)
        {
            OSLOG(64, "xml>>> XML abort...out of memory. pos=<%d>", pos);
            return OS_STS_FAILURE;
        }
        // The index is kept because the NewAtom calls for the attributes below may move the array
        // and leave posxmlatomTag dangling.
        int32_t lTag = posxmlatomTag->lIndex;
        posxmlatomTag->eosxmltype = OS_XML_TYPE_TAG;
        // The root has depth 0. Tags are stored in document order, each followed directly by its
        // attributes and then by its children one level deeper; the cursor methods find their way
        // by this order and depth alone, without links between atoms.
        posxmlatomTag->lDepth = lOpen;
        posxmlatomTag->szName = lName;
        posxmlatomTag->lName = p - lName;

        // Attributes.
        while (s[p] == ' ')
        {
            p++;
            while (p < lLength && IsBlank(s[p]))
            {
                p++;
            }
            if (p < lLength && (s[p] == '>' || s[p] == '/'))
            {
                // A blank before the end of the start tag.
                break;
            }
            int32_t lAttribute = p;
            // Stopping at '<' and '>' keeps an attribute without '=' from taking its '=' out of a
            // later tag.
            while (p < lLength && s[p] != '=' && s[p] != '<' && s[p] != '>')
            {
                p++;
            }
            if (p >= lLength || s[p] != '=' || p == lAttribute)
            {
                OSLOG(64, "xml>>> XML abort...can't find '=' in property. pos=<%d>", lAttribute);
                return OS_STS_FAILURE;
            }
            int32_t lEq = p;
            if (lEq + 1 >= lLength || s[lEq + 1] != '\'')
            {
                OSLOG(64, "xml>>> XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<%d>", lEq);
                return OS_STS_FAILURE;
            }
            int32_t lValue = lEq + 2;
            const char *pQuote = (lValue < lLength) ? (const char *)memchr(s + lValue, '\'', (size_t)(lLength - lValue)) : nullptr;
            if (!pQuote || pQuote == s + lValue)
            {
                OSLOG(64, "xml>>> XML abort...can't find closing ' in property data.  pos=<%d>", lValue);
                return OS_STS_FAILURE;
            }
            OsXmlAtom *posxmlatom = NewAtom(&m_posxmlatom, &pod.m_lAllocatedAtoms, &pod.m_lAtomsInUse);
            if (!posxmlatom)
            {
                OSLOG(64, "xml>>> XML abort...out of memory. pos=<%d>", lAttribute);
                return OS_STS_FAILURE;
            }
            posxmlatom->eosxmltype = OS_XML_TYPE_PROPERTY;
            // An attribute carries the depth of its own tag, not one more. That is how
            // NodeFirstChild tells attributes from children and how NodeNextSibling knows to skip
            // them.
            posxmlatom->lDepth = lOpen;
            posxmlatom->szName = lAttribute;
            posxmlatom->lName = lEq - lAttribute;
            posxmlatom->szData = lValue;
            posxmlatom->lData = (int32_t)(pQuote - s) - lValue;
            p = (int32_t)(pQuote - s) + 1;
            if (p >= lLength || (s[p] != ' ' && s[p] != '>' && s[p] != '/'))
            {
                OSLOG(64, "xml>>> XML abort...expected closing bracket '>' or '/>'.  pos=<%d>", p);
                return OS_STS_FAILURE;
            }
        }
        if (p >= lLength)
        {
            OSLOG(64, "xml>>> XML abort...expected closing bracket '>' or '/>'.  pos=<%d>", p);
            return OS_STS_FAILURE;
        }

        if (s[p] == '>')
        {
            // The text begins right after the '>', and -1 marks that no CDATA section has been
            // seen, which differs from an empty section of length 0.
            alOpenAtom[lOpen] = lTag;
            alTextStart[lOpen] = p + 1;
            alCdata[lOpen] = -1;
            alCdataEnd[lOpen] = -1;
            lOpen++;
            pos = p + 1;
        }
        else
        {
            // An empty element; the character after the slash is not examined.
            OsXmlAtom *posxmlatom = &m_posxmlatom[lTag];
            // The atom is fetched again through its index since its attributes may have moved the
            // array. The offset is held to the text length for a tag whose slash is the last
            // character.
            posxmlatom->szData = (p + 2 <= lLength) ? p + 2 : lLength;
            posxmlatom->lData = 0;
            pos = p + 2;
        }
    }

    // Reached with elements still open when closing tags are missing or a CDATA section never
    // ended.
    if (lOpen)
    {
        OSLOG(64, "xml>>> XML abort...nesting problem in document.");
        return OS_STS_FAILURE;
    }

    // The cursor can point into the array only now that parsing adds no more atoms. The first atom
    // is a tag whenever there is one; a document of declarations alone has none, so it loads but
    // has no current node.
    memset(m_aposxmlatomNode, 0, sizeof(m_aposxmlatomNode));
    m_lCurrentNode = 0;
    m_aposxmlatomNode[0] = pod.m_lAtomsInUse ? &m_posxmlatom[0] : nullptr;
    return OS_STS_SUCCESS;
}

COsXml::COsXml()
{
    // The allocation may yield null without throwing; the object then exists, and each public
    // method checks m_posxmlimpl and answers with its failure value.
    m_posxmlimpl = new (std::nothrow) COsXmlImpl(this);
    OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)m_posxmlimpl, (int)sizeof(COsXmlImpl), "COsXmlImpl");
}

COsXml::~COsXml()
{
    if (m_posxmlimpl)
    {
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_posxmlimpl);
        delete m_posxmlimpl;
        m_posxmlimpl = nullptr;
    }
}

// Contains a return, so it must stand in the method itself, with a failure value that fits the
// return type. Dump returns nothing and spells the test out.
#define XML_IMPL_CHECK(failure)                               \
    if (!m_posxmlimpl)                                        \
    {                                                         \
        OSLOG(64, "xml>>> m_posxmlimpl is null...");          \
        return failure;                                       \
    }

EOSSTS COsXml::DocumentLoad(const char *a_szDocument, int32_t a_lDocumentLength)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    return m_posxmlimpl->Load(a_szDocument, a_lDocumentLength);
}

EOSSTS COsXml::DocumentLoad(const char *a_szDocument)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szDocument)
    {
        OSLOG(64, "xml>>> a_szDocument is null...");
        return OS_STS_FAILURE;
    }
    size_t u = strlen(a_szDocument);
    // Load takes an int32_t length, so a longer string must be refused before the cast.
    if (u > INT32_MAX)
    {
        OSLOG(64, "xml>>> a_lDocumentLength is too large...");
        return OS_STS_FAILURE;
    }
    return m_posxmlimpl->Load(a_szDocument, (int32_t)u);
}

EOSSTS COsXml::Reset()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    // Nothing is freed and the atoms are not wiped; with a count of 0 and the loaded flag off they
    // are out of reach until the next Load overwrites them.
    p->m_lState = 1;
    p->pod.m_lAtomsInUse = 0;
    p->m_lCurrentNode = 0;
    p->m_lDeclarations = 0;
    memset(p->m_aposxmlatomNode, 0, sizeof(p->m_aposxmlatomNode));
    // The copy stays, but the next load replaces it.
    p->m_lCopyCapacity = 0;
    p->m_blLoaded = false;
    return OS_STS_SUCCESS;
}

int32_t COsXml::GetState()
{
    XML_IMPL_CHECK(0);
    return m_posxmlimpl->m_lState;
}

EOSSTS COsXml::SetSkip()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    // Skipping a document that is loaded is logged but still done. Only the state changes: the
    // atoms and the cursor stay usable, as IsLoaded does not look at the state.
    if (m_posxmlimpl->m_lState != 1)
    {
        OSLOG(1, "xml>>> Setting to skip something that wasn't free...");
    }
    m_posxmlimpl->m_lState = 3;
    return OS_STS_SUCCESS;
}

int32_t COsXml::SetAtomGrowth(int32_t a_lStep)
{
    XML_IMPL_CHECK(0);
    int32_t lOld = m_posxmlimpl->m_lAtomGrowth;
    // Steps below 256 are ignored, so passing 0 reads the current step without changing it. A new
    // step takes effect at the next growth.
    if (a_lStep > 255)
    {
        m_posxmlimpl->m_lAtomGrowth = a_lStep;
    }
    return lOld;
}

int32_t COsXml::SetTemplateGrowth(int32_t a_lStep)
{
    XML_IMPL_CHECK(0);
    int32_t lOld = m_posxmlimpl->m_lTemplateGrowth;
    if (a_lStep > 255)
    {
        m_posxmlimpl->m_lTemplateGrowth = a_lStep;
    }
    return lOld;
}

int32_t COsXml::GetAtomCount()
{
    XML_IMPL_CHECK(0);
    // Tags and attributes both count: "<a b='1'><c/></a>" gives 3.
    return m_posxmlimpl->pod.m_lAtomsInUse;
}

EOSSTS COsXml::DeclarationGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szProperty)
    {
        OSLOG(64, "xml>>> a_szProperty is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szValue)
    {
        OSLOG(64, "xml>>> a_szValue is null...");
        return OS_STS_FAILURE;
    }
    if (a_lValue <= 0)
    {
        OSLOG(64, "xml>>> a_lValue is too small...%ld", (long)a_lValue);
        return OS_STS_FAILURE;
    }
    // Emptied first, so that every later failure leaves an empty string. The results differ:
    // OS_STS_NOTFOUND when the document has no declaration at all, OS_STS_FAILURE when none of its
    // properties matches, OS_STS_OVERFLOW when the value does not fit.
    a_szValue[0] = 0;
    if (!m_posxmlimpl->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->m_posxmlatomDeclaration || p->m_lDeclarations == 0)
    {
        return OS_STS_NOTFOUND;
    }
    size_t uAsked = strlen(a_szProperty);
    for (int32_t i = 0; i < p->m_lDeclarations; i++)
    {
        const OsXmlAtom &atom = p->m_posxmlatomDeclaration[i];
        // The asked name must begin with the property's whole name.
        if ((size_t)atom.lName <= uAsked && !memcmp(a_szProperty, p->m_pszCopy + atom.szName, (size_t)atom.lName))
        {
            // Strictly less, to leave room for the NUL: the value "1.0" needs a buffer of 4.
            if (atom.lData < a_lValue)
            {
                memcpy(a_szValue, p->m_pszCopy + atom.szData, (size_t)atom.lData);
                a_szValue[atom.lData] = 0;
                return OS_STS_SUCCESS;
            }
            return OS_STS_OVERFLOW;
        }
    }
    return OS_STS_FAILURE;
}

static void XmlFillProperty(OsXmlProperty *a_posxmlproperty, const char *a_szCopy, const OsXmlAtom &a_atom)
{
    // Names and values too long for the record are cut to one byte less than the field. No NUL is
    // written, so the record must have been zeroed beforehand.
    size_t uName = (size_t)a_atom.lName < sizeof(a_posxmlproperty->szName) ? (size_t)a_atom.lName : sizeof(a_posxmlproperty->szName) - 1;
    size_t uValue = (size_t)a_atom.lData < sizeof(a_posxmlproperty->szValue) ? (size_t)a_atom.lData : sizeof(a_posxmlproperty->szValue) - 1;
    memcpy(a_posxmlproperty->szName, a_szCopy + a_atom.szName, uName);
    memcpy(a_posxmlproperty->szValue, a_szCopy + a_atom.szData, uValue);
}

OsXmlProperty *COsXml::DeclarationGetProperties()
{
    XML_IMPL_CHECK(nullptr);
    if (!m_posxmlimpl->IsLoaded(true))
    {
        return nullptr;
    }
    COsXmlImpl *p = m_posxmlimpl;
    // At least one record is allocated, so a null result means failure and not a document without
    // declarations. The array is not kept here; the caller owns it.
    int32_t lCount = p->m_lDeclarations ? p->m_lDeclarations : 1;
    OsXmlProperty *posxmlproperty = (OsXmlProperty *)XmlAlloc(sizeof(OsXmlProperty) * (uint64_t)lCount);
    if (!posxmlproperty)
    {
        return nullptr;
    }
    for (int32_t i = 0; i < p->m_lDeclarations; i++)
    {
        XmlFillProperty(&posxmlproperty[i], p->m_pszCopy, p->m_posxmlatomDeclaration[i]);
    }
    return posxmlproperty;
}

void COsXml::Dump()
{
    if (!m_posxmlimpl)
    {
        OSLOG(64, "xml>>> m_posxmlimpl is null...");
        return;
    }
    COsXmlImpl *p = m_posxmlimpl;
    static const char *s_aszType[] = {"OS_XML_TYPE_UNDEFINED", "OS_XML_TYPE_TAG", "OS_XML_TYPE_PROPERTY", "OS_XML_TYPE_TEXT", "OS_XML_TYPE_LAST"};
    const char szDashes[] = "-------------------------------------------------------";
    OsPrintf("pod.m_lAllocatedAtoms=%d\n", p->pod.m_lAllocatedAtoms);
    OsPrintf("pod.m_lAtomsInUse=%d\n", p->pod.m_lAtomsInUse);
    for (int32_t i = 0; i < p->pod.m_lAtomsInUse; i++)
    {
        const OsXmlAtom *a = &p->m_posxmlatom[i];
        OsPrintf("\nAtom %d:\n", i);
        OsPrintf("%s\n", szDashes);
        OsPrintf("OsXmlAtom : this=0x%p\n", (const void *)a);
        // The type is checked against the table's range before it is used as an index; the names
        // must stay in the order of the enum's values.
        OsPrintf("eosxmltype=%s\n", (a->eosxmltype >= 0 && a->eosxmltype <= 4) ? s_aszType[a->eosxmltype] : "<<invalid>>");
        OsPrintf("lDepth=%d lIndex=%d\n", a->lDepth, a->lIndex);
        if (p->m_pszCopy)
        {
            // Names and data are slices of the copy without a NUL of their own, so the length has
            // to go along as the precision.
            OsPrintf("szName,lName=%d,%d \"%.*s\"\n", a->szName, a->lName, a->lName, p->m_pszCopy + a->szName);
            OsPrintf("szData,lData=%d,%d \"%.*s\"\n", a->szData, a->lData, a->lData, p->m_pszCopy + a->szData);
        }
        else
        {
            OsPrintf("szName,lName=%d (szData=null)\n", a->szName);
            OsPrintf("szData,lData=%d (szData=null)\n", a->szData);
        }
        if (a->pCallbacks)
        {
            const OsXmlCallbackSet *c = a->pCallbacks;
            OsPrintf("pCallbacks=%s%p:\n", "0x", (const void *)c);
            OsPrintf("\tpvObjectEnter=%s%p\tosxmlcallbackfunctionEnter=%s%p\n", "0x", c->pvObjectEnter, "0x", (void *)c->osxmlcallbackfunctionEnter);
            OsPrintf("\tpvObjectExit =%s%p\tosxmlcallbackfunctionExit =%s%p\n", "0x", c->pvObjectExit, "0x", (void *)c->osxmlcallbackfunctionExit);
            OsPrintf("\tpvObjectUnknown =%s%p\tosxmlcallbackfunctionUnknown =%s%p\n", "0x", c->pvObjectUnknown, "0x", (void *)c->osxmlcallbackfunctionUnknown);
            OsPrintf("\tpvObjectUnordered =%s%p\tosxmlcallbackfunctionUnordered =%s%p\n", "0x", c->pvObjectUnordered, "0x",
                     (void *)c->osxmlcallbackfunctionUnordered);
            OsPrintf("\n\tpvNameArg=%s%p\n", "0x", c->pvNameArg);
        }
        else
        {
            OsPrintf("pCallbacks=null\n");
        }
        OsPrintf("%s\n", szDashes);
        OsPrintf("\n\n");
    }
}

EOSSTS COsXml::NodeReset()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    // Also discards every position saved by NodePush, not just the current one.
    memset(p->m_aposxmlatomNode, 0, sizeof(p->m_aposxmlatomNode));
    p->m_aposxmlatomNode[0] = p->pod.m_lAtomsInUse ? &p->m_posxmlatom[0] : nullptr;
    p->m_lCurrentNode = 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePush()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    if (!p->Current())
    {
        return OS_STS_NOTFOUND;
    }
    if (p->m_lCurrentNode + 1 >= OS_XML_MAXDEPTH)
    {
        OSLOG(64, "xml>>> pod.m_lCurrentNode is in trouble...%d", p->m_lCurrentNode);
        return OS_STS_OVERFLOW;
    }
    // The current node is duplicated, so the cursor does not move; later moves change only the new
    // top slot. A tree walk pushes, goes to the first child, steps through the siblings and pops
    // to be back on the parent.
    p->m_aposxmlatomNode[p->m_lCurrentNode + 1] = p->m_aposxmlatomNode[p->m_lCurrentNode];
    p->m_lCurrentNode++;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePop()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    if (p->m_lCurrentNode >= OS_XML_MAXDEPTH || p->m_lCurrentNode < 0)
    {
        OSLOG(64, "xml>>> pod.m_lCurrentNode is in trouble...%d", p->m_lCurrentNode);
        return OS_STS_OVERFLOW;
    }
    // At the bottom slot nothing changes and the result is still success, so a loop that pops
    // until failure would not end.
    if (p->m_lCurrentNode > 0)
    {
        p->m_aposxmlatomNode[p->m_lCurrentNode] = nullptr;
        p->m_lCurrentNode--;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeNextSibling()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOTFOUND;
    }
    // In "<r><a x='1'><b/></a><c/></r>" the atoms are r, a, x, b, c with depths 0, 1, 1, 2, 1.
    // From a, x is skipped as an attribute, b as deeper, and c is the sibling.
    for (int32_t i = posxmlatom->lIndex + 1; i < p->pod.m_lAtomsInUse; i++)
    {
        OsXmlAtom *a = &p->m_posxmlatom[i];
        if (a->lDepth > posxmlatom->lDepth || (a->lDepth == posxmlatom->lDepth && a->eosxmltype != OS_XML_TYPE_TAG))
        {
            continue;
        }
        // A shallower atom means the parent has ended, so there is no further sibling. The cursor
        // then stays on the last one.
        if (a->lDepth < posxmlatom->lDepth)
        {
            break;
        }
        p->m_aposxmlatomNode[p->m_lCurrentNode] = a;
        return OS_STS_SUCCESS;
    }
    return OS_STS_NOTFOUND;
}

EOSSTS COsXml::NodeFirstChild()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOTFOUND;
    }
    int32_t i = posxmlatom->lIndex + 1;
    // Passes over the node's own attributes. The atom after them is the first child if it is a tag
    // exactly one level deeper; otherwise the node has no children and the cursor stays where it
    // is.
    while (i < p->pod.m_lAtomsInUse && p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_PROPERTY && p->m_posxmlatom[i].lDepth == posxmlatom->lDepth)
    {
        i++;
    }
    if (i < p->pod.m_lAtomsInUse && p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_TAG && p->m_posxmlatom[i].lDepth == posxmlatom->lDepth + 1)
    {
        p->m_aposxmlatomNode[p->m_lCurrentNode] = &p->m_posxmlatom[i];
        return OS_STS_SUCCESS;
    }
    return OS_STS_NOTFOUND;
}

EOSSTS COsXml::NodeGetName(char *a_szName, int32_t a_lName)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szName)
    {
        OSLOG(64, "xml>>> a_szName is null...");
        return OS_STS_FAILURE;
    }
    if (a_lName <= 0)
    {
        OSLOG(64, "xml>>> a_lName is too small...%d", a_lName);
        return OS_STS_FAILURE;
    }
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOTFOUND;
    }
    // The terminating NUL needs a byte too: "item" fits a buffer of 5, not of 4. The buffer is not
    // written on failure.
    if (posxmlatom->lName >= a_lName)
    {
        return OS_STS_OVERFLOW;
    }
    memcpy(a_szName, p->m_pszCopy + posxmlatom->szName, (size_t)posxmlatom->lName);
    a_szName[posxmlatom->lName] = 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szProperty || !a_szValue || a_lValue <= 0)
    {
        OSLOG(64, "xml>>> bad argument...%p %p %d", (const void *)a_szProperty, (void *)a_szValue, a_lValue);
        return OS_STS_FAILURE;
    }
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        a_szValue[0] = 0;
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        a_szValue[0] = 0;
        return OS_STS_NOTFOUND;
    }
    size_t uAsked = strlen(a_szProperty);
    for (int32_t i = posxmlatom->lIndex + 1; i < p->pod.m_lAtomsInUse; i++)
    {
        const OsXmlAtom &a = p->m_posxmlatom[i];
        // The attributes follow their tag without a gap, so the first atom of another type or
        // depth ends the list.
        if (a.eosxmltype != OS_XML_TYPE_PROPERTY || a.lDepth != posxmlatom->lDepth)
        {
            break;
        }
        if ((size_t)a.lName <= uAsked && !memcmp(a_szProperty, p->m_pszCopy + a.szName, (size_t)a.lName))
        {
            if (a.lData >= a_lValue)
            {
                a_szValue[0] = 0;
                return OS_STS_OVERFLOW;
            }
            memcpy(a_szValue, p->m_pszCopy + a.szData, (size_t)a.lData);
            a_szValue[a.lData] = 0;
            return OS_STS_SUCCESS;
        }
    }
    return OS_STS_FAILURE;
}

OsXmlProperty *COsXml::NodeGetProperties()
{
    XML_IMPL_CHECK(nullptr);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return nullptr;
    }
    OsXmlAtom *posxmlatom = p->Current();
    // 64 records: at most 63 attributes and the empty record that ends the list.
    const int32_t lRecords = posxmlatom ? OS_XML_MAXPROPERTIES : 1;
    OsXmlProperty *posxmlproperty = (OsXmlProperty *)XmlAlloc(sizeof(OsXmlProperty) * (uint64_t)lRecords);
    if (!posxmlproperty)
    {
        OSLOG(64, "xml>>> OsMemAlloc failed...");
        return nullptr;
    }
    if (!posxmlatom)
    {
        return posxmlproperty;
    }
    int32_t lFilled = 0;
    for (int32_t i = posxmlatom->lIndex + 1; i < p->pod.m_lAtomsInUse; i++)
    {
        const OsXmlAtom &a = p->m_posxmlatom[i];
        if (a.eosxmltype != OS_XML_TYPE_PROPERTY || a.lDepth != posxmlatom->lDepth)
        {
            break;
        }
        // The last record is held back as the end of the list, so attributes beyond the 63rd are
        // logged and left out.
        if (lFilled >= lRecords - 1)
        {
            OSLOG(64, "xml>>> too many properties, only %d are returned...", lRecords - 1);
            break;
        }
        XmlFillProperty(&posxmlproperty[lFilled++], p->m_pszCopy, a);
    }
    return posxmlproperty;
}

EOSSTS COsXml::NodeGetData(char *a_szData, int32_t a_lData, bool a_blKeepCdata)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szData || a_lData <= 0)
    {
        OSLOG(64, "xml>>> bad argument...%p %d", (void *)a_szData, a_lData);
        return OS_STS_FAILURE;
    }
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOTFOUND;
    }
    // The bytes are returned as they stand in the document; references such as "&lt;" are not
    // translated.
    int32_t lStart = posxmlatom->szData;
    int32_t lLength = posxmlatom->lData;
    if (a_blKeepCdata && lStart >= s_lCdataOpen && !memcmp(p->m_pszCopy + lStart - s_lCdataOpen, s_szCdataOpen, s_lCdataOpen) &&
        lStart + lLength + 3 <= p->m_lCopyLength)
    {
        // Widens the slice over the marks around the text. In "<a><![CDATA[x]]></a>" the data
        // starts at 12 with length 1 and becomes start 3, length 13. For joined sections this
        // works because Parse put "]]>" behind the joined text.
        lStart -= s_lCdataOpen;
        lLength += s_lCdataOpen + 3;
    }
    if (lLength >= a_lData)
    {
        return OS_STS_OVERFLOW;
    }
    memcpy(a_szData, p->m_pszCopy + lStart, (size_t)lLength);
    a_szData[lLength] = 0;
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetDataOffset(int32_t *a_plOffset, int32_t *a_plSize)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_plOffset)
    {
        OSLOG(64, "xml>>> a_plOffset is null...");
        return OS_STS_FAILURE;
    }
    if (!a_plSize)
    {
        OSLOG(64, "xml>>> a_plSize is null...");
        return OS_STS_FAILURE;
    }
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return OS_STS_FAILURE;
    }
    OsXmlAtom *posxmlatom = p->Current();
    if (!posxmlatom)
    {
        return OS_STS_NOTFOUND;
    }
    *a_plOffset = posxmlatom->szData;
    *a_plSize = posxmlatom->lData;
    // The offset counts from the start of the internal copy, whose leading blanks were removed:
    // for "  <a>x</a>" it is 3, not 5.
    return OS_STS_SUCCESS;
}

int32_t COsXml::NodeGetDepth()
{
    XML_IMPL_CHECK(-1);
    COsXmlImpl *p = m_posxmlimpl;
    if (!p->IsLoaded(true))
    {
        return -1;
    }
    OsXmlAtom *posxmlatom = p->Current();
    // The root has depth 0, so -1 is free to mean no document or no current node.
    return posxmlatom ? posxmlatom->lDepth : -1;
}
