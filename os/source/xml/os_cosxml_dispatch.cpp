// XML template dispatch: a template names callbacks for element paths; the
// walk delivers a document's elements to them in document order.
#include <cstring>

#include "os_cosfile_library.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmlimpl.h"

namespace
{
const char s_szThisFile[] = "os/source/xml/os_cosxml";
// Rows added per growth step. The first map has 257 rows, 256 of them fillable; when those are
// full it grows to 513.
const int32_t s_lObjectMapStep = 256;
// Size of the buffers for a template property value and for the hex digits of an object address,
// terminator included.
const int32_t s_lPropertySize = 128;
const int32_t s_lCallbackName = 512;

// Callback sets and the object map are virtual-memory blocks.
void *XmlVirtualAlloc(uint64_t a_u64Bytes, const char *a_szName)
{
    // Callers test fields they have not written yet, such as a free map row or an unset callback,
    // so the block has to arrive zero-filled.
    return OsMemAlloc(a_u64Bytes, s_szThisFile, __LINE__, OS_MEMFLAG_VIRTUAL, true, a_szName);
}

// The flags must match those of XmlVirtualAlloc. Null is skipped, so callers can free before the
// first allocation.
void XmlVirtualFree(void *a_pv)
{
    if (a_pv)
    {
        OsMemFree(a_pv, s_szThisFile, __LINE__, OS_MEMFLAG_VIRTUAL, true);
    }
}

// The second character is read only once the first has proved to be '0', so an empty string is not
// read past its terminator.
bool StartsWithHex(const char *a_sz)
{
    return a_sz[0] == '0' && (a_sz[1] == 'x' || a_sz[1] == 'X');
}

// The set of a template element; an element a failed load never reached has
// none and calls nothing.
const OsXmlCallbackSet *SetOf(const OsXmlAtom *a_posxmlatom)
{
    // One shared zeroed set lets callers test its callbacks without a null check of their own.
    static const OsXmlCallbackSet s_osxmlcallbacksetNone = {};
    return a_posxmlatom->pCallbacks ? a_posxmlatom->pCallbacks : &s_osxmlcallbacksetNone;
}

// Moves over an atom list by index; -1 when there is no such element.
int32_t NextSibling(const COsXmlImpl *a_p, int32_t a_lAtom)
{
    const OsXmlAtom *posxmlatom = &a_p->m_posxmlatom[a_lAtom];
    for (int32_t i = a_lAtom + 1; i < a_p->pod.m_lAtomsInUse; i++)
    {
        const OsXmlAtom &a = a_p->m_posxmlatom[i];
        // A shallower atom means the enclosing element has ended. Deeper atoms and properties of
        // the same depth are passed over. For tags at depths 0, 1, 2, 1 and indexes 0 to 3, the
        // sibling of 1 is 3, while 2 has none because the search stops at 3.
        if (a.lDepth < posxmlatom->lDepth)
        {
            break;
        }
        if (a.lDepth == posxmlatom->lDepth && a.eosxmltype == OS_XML_TYPE_TAG)
        {
            return i;
        }
    }
    return -1;
}

// An element's properties follow it at its own depth, so they are stepped over before the test for
// a tag one level deeper. With a tag at depth 0, its property at depth 0 and a tag at depth 1, the
// first child of index 0 is index 2.
int32_t FirstChild(const COsXmlImpl *a_p, int32_t a_lAtom)
{
    const OsXmlAtom *posxmlatom = &a_p->m_posxmlatom[a_lAtom];
    int32_t i = a_lAtom + 1;
    while (i < a_p->pod.m_lAtomsInUse && a_p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_PROPERTY && a_p->m_posxmlatom[i].lDepth == posxmlatom->lDepth)
    {
        i++;
    }
    if (i < a_p->pod.m_lAtomsInUse && a_p->m_posxmlatom[i].eosxmltype == OS_XML_TYPE_TAG && a_p->m_posxmlatom[i].lDepth == posxmlatom->lDepth + 1)
    {
        return i;
    }
    return -1;
}

// The next template sibling; below the top level the last one wraps to the
// parent's first child. a_plSibling: the template's sibling table, or null.
int32_t TemplateNext(const COsXmlImpl *a_p, const int32_t *a_plSibling, int32_t a_lAtom, int32_t a_lParent)
{
    // With template children a and b, the next of a is b and the next of b is a again, so a group
    // that repeats in the document still counts as ordered. A parent of -1 turns the wrap off.
    int32_t l = a_plSibling ? a_plSibling[a_lAtom] : NextSibling(a_p, a_lAtom);
    if (l < 0 && a_lParent >= 0)
    {
        l = FirstChild(a_p, a_lParent);
    }
    return l;
}
} // namespace

// The template's atoms point into the callback sets, so sets and template have to go together. The
// registered objects belong to the caller and are not touched, but the map of their names is gone,
// so they must be added again before a template that names them is loaded.
void COsXmlImpl::DispatchFree()
{
    XmlVirtualFree(m_posxmlcallbackset);
    m_posxmlcallbackset = nullptr;
    if (m_plTemplateSibling)
    {
        OsMemFree(m_plTemplateSibling, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        m_plTemplateSibling = nullptr;
    }
    if (m_posxmlTemplate)
    {
        OsMemDelete(m_posxmlTemplate);
    }
    XmlVirtualFree(m_pvObjectMap);
    m_pvObjectMap = nullptr;
    m_lObjectMapCapacity = 0;
    if (m_posfileLookup)
    {
        OsMemDelete(m_posfileLookup);
    }
}

void *COsXmlImpl::LookupCallback(const char *a_szName)
{
    // The library object is made on the first lookup and serves the later ones until DispatchFree
    // deletes it.
    if (!m_posfileLookup)
    {
        m_posfileLookup = OsMemNew(COsFileLibrary);
        if (!m_posfileLookup)
        {
            OSLOG(64, "OsMemNew failed...%s", a_szName);
            return nullptr;
        }
    }
    // Without a module from DispatchLoad, callbacks are looked up in the program itself.
    void *hModule = m_pvLookupModule ? m_pvLookupModule : OsFileLibraryGetProgramModule();
    return m_posfileLookup->SharedLibraryGetProc(a_szName, hModule, OS_FILE_PROC_XMLCALLBACK);
}

// Turns one template value, "object.function", into an object pointer and a function pointer.
// Either half may be a hex address or a name, independently of the other. The outputs are written
// only when both halves resolve to something non-null, so a failed call leaves the callback set as
// it was.
EOSSTS COsXmlImpl::Resolve(const char *a_szProperty, void **a_ppvObject, OsXmlCallbackFunction *a_ppfnCallback)
{
    if (!a_szProperty)
    {
        OSLOG(64, "a_szProperty is null");
        return OS_STS_FAILURE;
    }
    if (!a_ppvObject)
    {
        OSLOG(64, "a_pvObject is null");
        return OS_STS_FAILURE;
    }
    if (!a_ppfnCallback)
    {
        OSLOG(64, "a_pvCallbackFunction is null");
        return OS_STS_FAILURE;
    }
    const char *pDot = strchr(a_szProperty, '.');
    if (!pDot)
    {
        OSLOG(64, "callback property must be 'object.function'...");
        return OS_STS_FAILURE;
    }
    int lObject = (int)(pDot - a_szProperty);
    void *pvObject = nullptr;
    const char *szClassName = nullptr;
    if (StartsWithHex(a_szProperty))
    {
        char szHex[s_lPropertySize];
        // The prefix "0x" holds no dot, so lObject is at least 2 and the count cannot go below
        // zero. For "0x1a2b.0x3c4d" lObject is 6 and the four digits "1a2b" are copied, which cuts
        // them off from the dot and the function.
        SStrNcpy(szHex, sizeof(szHex), a_szProperty + 2, (uint64_t)lObject - 2);
        pvObject = StrHexToPtr(szHex);
    }
    else
    {
        if (!m_pvObjectMap)
        {
            OSLOG(64, "Must call DispatchAddObject first (null list)...");
            return OS_STS_FAILURE;
        }
        bool blFound = false;
        // Rows are filled from the front, so the first row without an object ends the search. When
        // a name was added twice, the earlier row wins.
        for (int32_t i = 0; i < m_lObjectMapCapacity && m_pvObjectMap[i].pvObject; i++)
        {
            if (!strncmp(m_pvObjectMap[i].szObjectName, a_szProperty, (size_t)lObject))
            {
                pvObject = m_pvObjectMap[i].pvObject;
                szClassName = m_pvObjectMap[i].szClassName;
                blFound = true;
                break;
            }
        }
        if (!blFound)
        {
            OSLOG(64, "could not find <%.*s> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()", lObject, a_szProperty);
            return OS_STS_FAILURE;
        }
    }
    if (!pvObject)
    {
        OSLOG(64, "object <%.*s> evaluates to NULL ", lObject, a_szProperty);
        return OS_STS_FAILURE;
    }

    const char *szFunction = pDot + 1;
    char szName[s_lCallbackName] = "";
    void *pvFunction = nullptr;
    if (StartsWithHex(szFunction))
    {
        pvFunction = StrHexToPtr(szFunction + 2);
        SStrCpy(szName, sizeof(szName), szFunction);
    }
    else
    {
        // A class name is known only for an object found in the map. An object named "scan" of
        // class "CScan" makes "scan.OnEnter" look up "CScan_OnEnter"; with a hex object the
        // function name is looked up as written.
        if (szClassName)
        {
            SStrPrintf(szName, sizeof(szName), "%s_%s", szClassName, szFunction);
        }
        else
        {
            SStrCpy(szName, sizeof(szName), szFunction);
        }
        pvFunction = szName[0] ? LookupCallback(szName) : nullptr;
    }
    if (!pvFunction)
    {
        OSLOG(64, "callback function <%s> evaluates to NULL", szName);
        return OS_STS_FAILURE;
    }
    *a_ppvObject = pvObject;
    *a_ppfnCallback = (OsXmlCallbackFunction)pvFunction;
    return OS_STS_SUCCESS;
}

// Returns from the calling method with the given value, so it has to stand before the first use of
// m_posxmlimpl.
#define XML_IMPL_CHECK(failure)                      \
    if (!m_posxmlimpl)                               \
    {                                                \
        OSLOG(64, "xml>>> m_posxmlimpl is null..."); \
        return failure;                              \
    }

// The map keeps the name pointers, not copies of the text, so both strings must stay valid while
// Resolve may still read them. Objects have to be added before the DispatchLoad whose template
// names them.
EOSSTS COsXml::DispatchAddObject(const char *a_szObjectName, const char *a_szClassName, void *a_pvDispatchObj)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!a_szObjectName || !a_szObjectName[0])
    {
        OSLOG(64, "a_szObjectName is null or empty...");
        return OS_STS_FAILURE;
    }
    if (!a_szClassName || !a_szClassName[0])
    {
        OSLOG(64, "a_szClassName is null or empty...");
        return OS_STS_FAILURE;
    }
    if (!a_pvDispatchObj)
    {
        OSLOG(64, "a_pvDispatchObj is null...");
        return OS_STS_FAILURE;
    }
    if (!p->m_pvObjectMap)
    {
        p->m_pvObjectMap = (OsXmlObjectRow *)XmlVirtualAlloc(sizeof(OsXmlObjectRow) * (s_lObjectMapStep + 1), "COsXml object map");
        if (!p->m_pvObjectMap)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        p->m_lObjectMapCapacity = s_lObjectMapStep + 1;
    }
    // The last row always stays free and ends every search.
    for (int pass = 0; pass < 2; pass++)
    {
        // The first pass looks for a free row in the map as it is; the second runs only after the
        // map has grown.
        for (int32_t i = 0; i < p->m_lObjectMapCapacity - 1; i++)
        {
            if (!p->m_pvObjectMap[i].pvObject)
            {
                p->m_pvObjectMap[i].szObjectName = a_szObjectName;
                p->m_pvObjectMap[i].szClassName = a_szClassName;
                p->m_pvObjectMap[i].pvObject = a_pvDispatchObj;
                return OS_STS_SUCCESS;
            }
        }
        if (pass == 1)
        {
            break;
        }
        int32_t lNew = p->m_lObjectMapCapacity + s_lObjectMapStep;
        OSLOG(4, "xml>>> growing the dispatch object map...%d -> %d", p->m_lObjectMapCapacity, lNew);
        // One row more is allocated than the capacity records.
        OsXmlObjectRow *posxmlobjectrow = (OsXmlObjectRow *)XmlVirtualAlloc(sizeof(OsXmlObjectRow) * (uint64_t)(lNew + 1), "COsXml object map");
        if (!posxmlobjectrow)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        // The copy includes the reserved last row, still empty. After growing from 257 rows to
        // 513, that row, index 256, is the one the second pass fills.
        memcpy(posxmlobjectrow, p->m_pvObjectMap, sizeof(OsXmlObjectRow) * (size_t)p->m_lObjectMapCapacity);
        XmlVirtualFree(p->m_pvObjectMap);
        p->m_pvObjectMap = posxmlobjectrow;
        p->m_lObjectMapCapacity = lNew;
    }
    OSLOG(64, "xml>>> DispatchAddObject failed...");
    return OS_STS_FAILURE;
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate)
{
    return DispatchLoad(a_szTemplate, nullptr);
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate, void *a_hModule)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szTemplate)
    {
        OSLOG(64, "a_szTemplate is null...");
        return OS_STS_FAILURE;
    }
    size_t u = strlen(a_szTemplate);
    // Lengths are carried as int32_t from here on, so a longer string is refused before the cast
    // could cut it.
    if (u > INT32_MAX)
    {
        OSLOG(64, "DocumentLoad failed...");
        return OS_STS_FAILURE;
    }
    return DispatchLoad(a_szTemplate, (int32_t)u, a_hModule);
}

EOSSTS COsXml::DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength)
{
    return DispatchLoad(a_szTemplate, a_lTemplateLength, nullptr);
}

// Parses the template into a COsXml of its own, then gives each tag a callback set and builds the
// sibling table that Walk uses. It may be called again to replace the template; the object map is
// kept between loads.
EOSSTS COsXml::DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength, void *a_hModule)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (!a_szTemplate)
    {
        OSLOG(64, "a_szTemplate is NULL...");
        return OS_STS_FAILURE;
    }
    if (!p->m_posxmlTemplate)
    {
        p->m_posxmlTemplate = OsMemNew(COsXml);
        if (!p->m_posxmlTemplate || !p->m_posxmlTemplate->GetImpl())
        {
            OSLOG(64, "new failed...");
            if (p->m_posxmlTemplate)
            {
                OsMemDelete(p->m_posxmlTemplate);
            }
            return OS_STS_FAILURE;
        }
        // The growth has to be set before DocumentLoad below, which fills the atom list.
        if (p->m_lTemplateGrowth > 255)
        {
            p->m_posxmlTemplate->SetAtomGrowth(p->m_lTemplateGrowth);
        }
    }
    // LookupCallback reads this member, so it has to be set before the first Resolve below.
    p->m_pvLookupModule = a_hModule;

    COsXml *posxmlTemplate = p->m_posxmlTemplate;
    COsXmlImpl *t = posxmlTemplate->GetImpl();
    if (posxmlTemplate->DocumentLoad(a_szTemplate, a_lTemplateLength) != OS_STS_SUCCESS)
    {
        OSLOG(64, "DocumentLoad failed...");
        return OS_STS_FAILURE;
    }
    posxmlTemplate->NodeReset();
    // The sibling table and the callback sets describe the previous template's atoms, so both are
    // dropped once the new template has been parsed.
    if (p->m_plTemplateSibling)
    {
        OsMemFree(p->m_plTemplateSibling, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        p->m_plTemplateSibling = nullptr;
    }
    XmlVirtualFree(p->m_posxmlcallbackset);
    // Only tags take a set, so one per atom is enough; the extra one keeps the size above zero for
    // a template without atoms.
    p->m_posxmlcallbackset = (OsXmlCallbackSet *)XmlVirtualAlloc(sizeof(OsXmlCallbackSet) * ((uint64_t)t->pod.m_lAtomsInUse + 1), "COsXml callback sets");
    if (!p->m_posxmlcallbackset)
    {
        OSLOG(64, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }

    // Elements in document order; each inherits the unknown and unordered
    // callbacks of the nearest enclosing element that has them.
    OsXmlCallbackSet *aposxmlcallbacksetParent[OS_XML_MAXDEPTH] = {};
    int32_t lSets = 0;
    char szValue[s_lPropertySize];
    for (int32_t i = 0; i < t->pod.m_lAtomsInUse; i++)
    {
        OsXmlAtom *posxmlatom = &t->m_posxmlatom[i];
        // The depth indexes the parent array, so it is checked before use.
        if (posxmlatom->eosxmltype != OS_XML_TYPE_TAG || posxmlatom->lDepth < 0 || posxmlatom->lDepth >= OS_XML_MAXDEPTH)
        {
            continue;
        }
        OsXmlCallbackSet *posxmlcallbackset = &p->m_posxmlcallbackset[lSets++];
        posxmlatom->pCallbacks = posxmlcallbackset;
        // Document order guarantees that the entry one level up is the enclosing element. That set
        // has already taken over what it inherits, so copying from the direct parent is enough to
        // reach the nearest ancestor with a callback.
        OsXmlCallbackSet *posxmlcallbacksetParent = posxmlatom->lDepth > 0 ? aposxmlcallbacksetParent[posxmlatom->lDepth - 1] : nullptr;
        aposxmlcallbacksetParent[posxmlatom->lDepth] = posxmlcallbackset;

        // NodeGetProperty reads from the node at the template's cursor, so the cursor is pointed
        // at this element first.
        t->m_aposxmlatomNode[t->m_lCurrentNode] = posxmlatom;
        EOSSTS eossts;
        // A property that is absent leaves the callback unset, but one that does not resolve ends
        // the whole load.
        if (posxmlTemplate->NodeGetProperty("enter", szValue, sizeof(szValue)) == OS_STS_SUCCESS)
        {
            eossts = p->Resolve(szValue, &posxmlcallbackset->pvObjectEnter, &posxmlcallbackset->osxmlcallbackfunctionEnter);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
        }
        if (posxmlTemplate->NodeGetProperty("exit", szValue, sizeof(szValue)) == OS_STS_SUCCESS)
        {
            eossts = p->Resolve(szValue, &posxmlcallbackset->pvObjectExit, &posxmlcallbackset->osxmlcallbackfunctionExit);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
        }
        if (posxmlTemplate->NodeGetProperty("unknown", szValue, sizeof(szValue)) == OS_STS_SUCCESS)
        {
            eossts = p->Resolve(szValue, &posxmlcallbackset->pvObjectUnknown, &posxmlcallbackset->osxmlcallbackfunctionUnknown);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
        }
        else if (posxmlcallbacksetParent)
        {
            posxmlcallbackset->pvObjectUnknown = posxmlcallbacksetParent->pvObjectUnknown;
            posxmlcallbackset->osxmlcallbackfunctionUnknown = posxmlcallbacksetParent->osxmlcallbackfunctionUnknown;
        }
        if (posxmlTemplate->NodeGetProperty("unordered", szValue, sizeof(szValue)) == OS_STS_SUCCESS)
        {
            eossts = p->Resolve(szValue, &posxmlcallbackset->pvObjectUnordered, &posxmlcallbackset->osxmlcallbackfunctionUnordered);
            if (eossts != OS_STS_SUCCESS)
            {
                return eossts;
            }
        }
        else if (posxmlcallbacksetParent)
        {
            posxmlcallbackset->pvObjectUnordered = posxmlcallbacksetParent->pvObjectUnordered;
            posxmlcallbackset->osxmlcallbackfunctionUnordered = posxmlcallbacksetParent->osxmlcallbackfunctionUnordered;
        }
        // Passed to this element's callbacks as pvNameArg. It may be a hex address or an exported
        // name, is not inherited, and an unsuccessful lookup does not fail the load.
        if (posxmlTemplate->NodeGetProperty("user", szValue, sizeof(szValue)) == OS_STS_SUCCESS)
        {
            posxmlcallbackset->pvNameArg = StartsWithHex(szValue) ? StrHexToPtr(szValue + 2) : p->LookupCallback(szValue);
        }
    }
    if (lSets >= t->pod.m_lAtomsInUse)
    {
        OSLOG(64, "xml>>> we overflowed our callback array...");
    }
    // Without the table the walk scans for siblings as it goes.
    p->m_plTemplateSibling = (int32_t *)OsMemAlloc(sizeof(int32_t) * ((uint64_t)t->pod.m_lAtomsInUse + 1), s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true,
                                                   "COsXml template siblings");
    if (p->m_plTemplateSibling)
    {
        // Each tag's next sibling is the next tag of its depth before any
        // shallower atom: one pass with the last open tag of each depth.
        int32_t alOpen[OS_XML_MAXDEPTH];
        // Index of the latest tag at each depth that can still get a sibling, or -1.
        for (int32_t d = 0; d < OS_XML_MAXDEPTH; d++)
        {
            alOpen[d] = -1;
        }
        for (int32_t i = 0; i < t->pod.m_lAtomsInUse; i++)
        {
            p->m_plTemplateSibling[i] = -1;
            const OsXmlAtom &a = t->m_posxmlatom[i];
            // Any atom ends the search of every deeper tag.
            for (int32_t d = (a.lDepth < 0) ? 0 : a.lDepth + 1; d < OS_XML_MAXDEPTH; d++)
            {
                alOpen[d] = -1;
            }
            if (a.eosxmltype != OS_XML_TYPE_TAG || a.lDepth < 0 || a.lDepth >= OS_XML_MAXDEPTH)
            {
                continue;
            }
            // For tags at depths 0, 1, 2, 1, index 3 clears depth 2 and finds index 1 open at
            // depth 1, so entry 1 becomes 3. Entry 2 stays -1, the same answers NextSibling gives.
            if (alOpen[a.lDepth] >= 0)
            {
                p->m_plTemplateSibling[alOpen[a.lDepth]] = i;
            }
            alOpen[a.lDepth] = i;
        }
    }
    // The loop above moved the template's cursor from element to element.
    posxmlTemplate->NodeReset();
    return OS_STS_SUCCESS;
}

EOSSTS COsXml::DispatchUnload()
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    m_posxmlimpl->DispatchFree();
    return OS_STS_SUCCESS;
}

// Visits the current node and its subtree without recursion, matching document elements against
// template elements level by level. n is the depth below the starting node, alElement holds the
// open document elements and alTemplate the template position at each level. A callback that
// returns anything but success ends the walk with that status.
EOSSTS COsXmlImpl::Walk(void *a_pvArg)
{
    COsXmlImpl *t = m_posxmlTemplate->GetImpl();
    const int32_t lBase = m_lCurrentNode;
    if (lBase + 1 >= OS_XML_MAXDEPTH)
    {
        OSLOG(64, "xml>>> pod.m_lCurrentNode is in trouble...%d", lBase);
        return OS_STS_OVERFLOW;
    }
    // One entry above the caller's cursor holds the element being reported, so
    // a callback finds it through the cursor; the walk keeps its own path of
    // elements, which every depth the parser accepts fits.
    m_lCurrentNode = lBase + 1;
    int32_t alElement[OS_XML_MAXDEPTH];
    int32_t alTemplate[OS_XML_MAXDEPTH];

    // Calls one callback with the element's name and text terminated in place.
    auto Call = [&](OsXmlCallbackFunction a_pfn, void *a_pvObject, const OsXmlCallbackSet *a_pset, int32_t a_lAtom, int32_t a_lDepth) -> EOSSTS {
        // The unordered, enter, unknown and exit calls test the object pointer first; this covers
        // a set whose function is missing.
        if (!a_pfn)
        {
            return OS_STS_SUCCESS;
        }
        OsXmlAtom *posxmlatom = &m_posxmlatom[a_lAtom];
        // Done before each call, because a previous callback was given a different element through
        // the same cursor entry.
        m_aposxmlatomNode[m_lCurrentNode] = posxmlatom;
        char *pchName = m_pszCopy + posxmlatom->szName + posxmlatom->lName;
        char *pchData = m_pszCopy + posxmlatom->szData + posxmlatom->lData;
        // The bytes are saved and zeroed in one order and restored in the reverse one, so the
        // original text comes back even if both ends fall on the same byte. The strings are
        // terminated only during the call; a callback that needs them later must copy them.
        char chName = *pchName;
        *pchName = 0;
        char chData = *pchData;
        *pchData = 0;
        OsXmlCallback osxmlcallback = {a_pvObject, m_posxmlOwner, a_lDepth, m_pszCopy + posxmlatom->szName, m_pszCopy + posxmlatom->szData, a_pset->pvNameArg, a_pvArg};
        EOSSTS eossts = a_pfn(&osxmlcallback);
        *pchData = chData;
        *pchName = chName;
        return eossts;
    };
    // Leaving the walk goes through here, so the caller's cursor is put back after success and
    // failure alike.
    auto Stop = [&](EOSSTS a_eossts) -> EOSSTS {
        m_lCurrentNode = lBase;
        m_posxmlTemplate->NodeReset();
        return a_eossts;
    };

    int32_t n = 0;
    // The walk starts at the caller's cursor, not necessarily at the document root, and that node
    // is matched against the template's top level from atom 0.
    int32_t lElement = m_aposxmlatomNode[lBase]->lIndex;
    int32_t lExpected = 0;
    int32_t lLast = 0;
    alTemplate[0] = 0;
    for (;;)
    {
        // Find the document element among the template's elements at this
        // level, starting where the template expects it.
        const OsXmlAtom *posxmlatomE = &m_posxmlatom[lElement];
        const int32_t lParent = n > 0 ? alTemplate[n - 1] : -1;
        int32_t lCursor = alTemplate[n];
        int32_t lMatch = -1;
        for (;;)
        {
            const OsXmlAtom *posxmlatomT = &t->m_posxmlatom[lCursor];
            // Names are stored unterminated in the text, so lengths are compared first and then
            // the bytes; the match is case-sensitive.
            if (posxmlatomT->lName == posxmlatomE->lName && !memcmp(t->m_pszCopy + posxmlatomT->szName, m_pszCopy + posxmlatomE->szName, (size_t)posxmlatomE->lName))
            {
                lMatch = lCursor;
                break;
            }
            int32_t lNext = TemplateNext(t, m_plTemplateSibling, lCursor, lParent);
            // Below the top level the search has gone full circle when it is back at the expected
            // element. At the top level there is no wrap, and it ends with -1.
            if (lNext < 0 || lNext == lExpected)
            {
                if (lNext == lExpected)
                {
                    lCursor = lNext;
                }
                break;
            }
            lCursor = lNext;
        }
        alTemplate[n] = lCursor;

        bool blFinish = false;
        if (lMatch >= 0)
        {
            lLast = lMatch;
            const OsXmlCallbackSet *psetM = SetOf(&t->m_posxmlatom[lMatch]);
            // With template children a, b, c and document children a, c, the second search expects
            // b and matches c, so unordered is called for c before its enter callback.
            if (lMatch != lExpected)
            {
                // Below the top level the parent's set decides, since the order of its children is
                // what was broken.
                const OsXmlCallbackSet *pset = n > 0 ? SetOf(&t->m_posxmlatom[lParent]) : psetM;
                if (pset->pvObjectUnordered)
                {
                    EOSSTS eossts = Call(pset->osxmlcallbackfunctionUnordered, pset->pvObjectUnordered, pset, lElement, n);
                    if (eossts != OS_STS_SUCCESS)
                    {
                        return Stop(eossts);
                    }
                }
            }
            if (psetM->pvObjectEnter)
            {
                EOSSTS eossts = Call(psetM->osxmlcallbackfunctionEnter, psetM->pvObjectEnter, psetM, lElement, n);
                if (eossts != OS_STS_SUCCESS)
                {
                    return Stop(eossts);
                }
            }
            int32_t lChild = FirstChild(this, lElement);
            int32_t lTemplateChild = FirstChild(t, lMatch);
            // Descends only when both sides have children. The exit callback of this element waits
            // until the walk comes back up to this level; alElement keeps the element for it.
            if (lChild >= 0 && lTemplateChild >= 0 && n + 1 < OS_XML_MAXDEPTH)
            {
                alElement[n] = lElement;
                n++;
                alTemplate[n] = lTemplateChild;
                lExpected = lTemplateChild;
                lElement = lChild;
                continue;
            }
            // Children the template does not describe go to the unknown
            // callback; their own subtrees are not visited.
            for (; lChild >= 0; lChild = NextSibling(this, lChild))
            {
                if (psetM->pvObjectUnknown)
                {
                    EOSSTS eossts = Call(psetM->osxmlcallbackfunctionUnknown, psetM->pvObjectUnknown, psetM, lChild, n + 1);
                    if (eossts != OS_STS_SUCCESS)
                    {
                        return Stop(eossts);
                    }
                }
            }
            // The element matched and has no more children to visit, so its exit callback is due
            // below.
            blFinish = true;
        }
        else
        {
            // An unmatched element gets one unknown call from its parent's set, no exit call and
            // no visit to its children. At the top level nothing has matched yet, so lLast is
            // still 0 and the template's first atom supplies the callback.
            const OsXmlCallbackSet *pset = SetOf(&t->m_posxmlatom[n > 0 ? lParent : lLast]);
            if (pset->pvObjectUnknown)
            {
                EOSSTS eossts = Call(pset->osxmlcallbackfunctionUnknown, pset->pvObjectUnknown, pset, lElement, n);
                if (eossts != OS_STS_SUCCESS)
                {
                    return Stop(eossts);
                }
            }
        }

        // Finish the element, then go on to its next sibling or back up.
        for (;;)
        {
            if (blFinish)
            {
                // alTemplate[n] still holds the match for this element, because it moves on only
                // when a sibling is taken below.
                const OsXmlCallbackSet *psetM = SetOf(&t->m_posxmlatom[alTemplate[n]]);
                if (psetM->pvObjectExit)
                {
                    EOSSTS eossts = Call(psetM->osxmlcallbackfunctionExit, psetM->pvObjectExit, psetM, lElement, n);
                    if (eossts != OS_STS_SUCCESS)
                    {
                        return Stop(eossts);
                    }
                }
            }
            // Siblings of the starting node are not visited. A starting node that matched nothing
            // also ends here, with success.
            if (n == 0)
            {
                return Stop(OS_STS_SUCCESS);
            }
            int32_t lSibling = NextSibling(this, lElement);
            if (lSibling >= 0)
            {
                lElement = lSibling;
                // The template moves one step along with the document, wrapping after the last
                // sibling, and the new position is what the next element is expected to match.
                alTemplate[n] = TemplateNext(t, m_plTemplateSibling, alTemplate[n], alTemplate[n - 1]);
                lExpected = alTemplate[n];
                break;
            }
            // The level is used up, so the parent is finished next. It must have matched, or the
            // walk would not have gone below it.
            n--;
            lElement = alElement[n];
            blFinish = true;
        }
    }
}

EOSSTS COsXml::Dispatch(void *a_pvArg)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    // Walk reads the template's atom 0 without a check of its own, so an empty template is turned
    // away here.
    if (!p->m_posxmlTemplate || !p->m_posxmlTemplate->GetImpl() || !p->m_posxmlTemplate->GetImpl()->IsLoaded(false) ||
        p->m_posxmlTemplate->GetAtomCount() == 0)
    {
        OSLOG(64, "Must call DispatchLoad first...");
        return OS_STS_FAILURE;
    }
    if (p->m_lState != 2)
    {
        OSLOG(64, "Must call DispatchLoad first...");
        return OS_STS_FAILURE;
    }
    if (!p->IsLoaded(false))
    {
        OSLOG(64, "Must call COsXmlImpl::DocumentLoad first...");
        return OS_STS_FAILURE;
    }
    // Walk starts from the current node, so without one there is nothing to visit.
    if (!p->Current())
    {
        return OS_STS_NOTFOUND;
    }
    return p->Walk(a_pvArg);
}

EOSSTS COsXml::DocumentLoadAndDispatch(const char *a_szDocument, void *a_pvArg)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    if (!a_szDocument)
    {
        OSLOG(64, "a_szDocument is null...");
        return OS_STS_BADXML;
    }
    size_t u = strlen(a_szDocument);
    if (u > INT32_MAX)
    {
        return OS_STS_BADXML;
    }
    return DocumentLoadAndDispatch(a_szDocument, (int32_t)u, a_pvArg);
}

// Each failure of DocumentLoad is reported as OS_STS_BADXML; after a good load the result is that
// of Dispatch. The template must have been loaded before.
EOSSTS COsXml::DocumentLoadAndDispatch(const char *a_szDocument, int32_t a_lDocumentLength, void *a_pvArg)
{
    XML_IMPL_CHECK(OS_STS_FAILURE);
    COsXmlImpl *p = m_posxmlimpl;
    if (DocumentLoad(a_szDocument, a_lDocumentLength) != OS_STS_SUCCESS)
    {
        return OS_STS_BADXML;
    }
    // A task's header is checked only for the log; the walk goes on regardless.
    if (g_poslog && g_poslog->GetLevel() && p->pod.m_lAtomsInUse > 0)
    {
        const OsXmlAtom &a = p->m_posxmlatom[0];
        if (a.eosxmltype == OS_XML_TYPE_TAG && a.lDepth == 0 && a.lName == 4 && !memcmp(p->m_pszCopy + a.szName, "task", 4))
        {
            // The second argument is an atom index: the attributes have to follow the task tag
            // directly in the order bytes, id, reply. The calls for id and reply are made just for
            // what they log.
            int32_t lBytes = TaskAttributeGet("bytes", 1);
            TaskAttributeGet("id", 2);
            TaskAttributeGet("reply", 3);
            // A result of -1 means TaskAttributeGet has already logged the problem.
            if (lBytes != -1 && lBytes != a_lDocumentLength)
            {
                OSLOG(4, "***INVALID XML TASK - 'bytes' does not match length %ld", (long)a_lDocumentLength);
            }
        }
    }
    return Dispatch(a_pvArg);
}

// Reads a decimal attribute of the root element at a fixed atom index. Returns -1 when it is
// missing or malformed and -999 when there is no implementation object.
int32_t COsXml::TaskAttributeGet(const char *a_szName, int32_t a_lIndex)
{
    XML_IMPL_CHECK(-999);
    COsXmlImpl *p = m_posxmlimpl;
    if (!a_szName)
    {
        OSLOG(64, "xml>>> a_szName is null...");
        return -1;
    }
    const bool blLog = g_poslog && g_poslog->GetLevel();
    size_t uName = strlen(a_szName);
    const OsXmlAtom *posxmlatom = (p->IsLoaded(false) && a_lIndex >= 0 && a_lIndex < p->pod.m_lAtomsInUse) ? &p->m_posxmlatom[a_lIndex] : nullptr;
    // The value must be exactly 20 characters long, so 123 has to be written with 17 leading
    // zeros.
    if (!posxmlatom || posxmlatom->eosxmltype != OS_XML_TYPE_PROPERTY || posxmlatom->lDepth != 0 || (size_t)posxmlatom->lName != uName ||
        memcmp(p->m_pszCopy + posxmlatom->szName, a_szName, uName) != 0 || posxmlatom->lData != 20)
    {
        if (blLog)
        {
            OSLOG(4, "***INVALID XML TASK - '%s' attrib missing, invalid or not element %d", a_szName, a_lIndex);
        }
        return -1;
    }
    const char *szValue = p->m_pszCopy + posxmlatom->szData;
    int64_t i64Value = 0;
    for (int i = 0; i < 20; i++)
    {
        if (szValue[i] < '0' || szValue[i] > '9')
        {
            if (blLog)
            {
                OSLOG(4, "***INVALID XML TASK - '%s' must contain only digits (%d)", a_szName, i);
            }
            return -1;
        }
        // Adding stops once the value exceeds INT32_MAX, which keeps it far from the int64_t
        // limit, while the remaining characters are still checked. Twenty nines stop at 9999999999
        // after ten digits and come back as INT32_MAX.
        if (i64Value <= INT32_MAX)
        {
            i64Value = i64Value * 10 + (szValue[i] - '0');
        }
    }
    return i64Value > INT32_MAX ? INT32_MAX : (int32_t)i64Value;
}
