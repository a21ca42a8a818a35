// The implementation behind COsXml, shared by the parser, the dispatcher and
// the savers.
#pragma once

#include <cstdint>

#include "os_cosxml.h"

class COsFileLibrary;

// One row of the dispatch object map; the strings are the caller's.
struct OsXmlObjectRow
{
    const char *szObjectName;
    const char *szClassName;
    void *pvObject;
};

#define OS_XML_MAXDEPTH 64
#define OS_XML_MAXPROPERTIES 64

class COsXmlImpl
{
public:
    explicit COsXmlImpl(COsXml *a_posxmlOwner);
    ~COsXmlImpl();

    EOSSTS Load(const char *a_szDocument, int32_t a_lDocumentLength);
    // True while a document is loaded; logs the usual complaint when asked.
    bool IsLoaded(bool a_blLog);
    // The element under the cursor, or NULL.
    OsXmlAtom *Current();
    // Forgets the document after a failed load.
    void Clear();

    // Template dispatch (os_cosxml_dispatch.cpp).
    void DispatchFree();
    EOSSTS Resolve(const char *a_szProperty, void **a_ppvObject, OsXmlCallbackFunction *a_ppfnCallback);
    void *LookupCallback(const char *a_szName);
    EOSSTS Walk(void *a_pvArg);

    int32_t m_lState = 1;
    int32_t m_lCopyCapacity = 0;
    char *m_pszCopy = nullptr;
    struct
    {
        int32_t m_lAllocatedAtoms = 0;
        int32_t m_lAtomsInUse = 0;
    } pod;
    OsXmlAtom *m_posxmlatom = nullptr;
    OsXmlCallbackSet *m_posxmlcallbackset = nullptr;
    // The template's next sibling element of each of its atoms (-1 none),
    // worked out once by DispatchLoad so the walk never scans the template.
    int32_t *m_plTemplateSibling = nullptr;
    int32_t m_lCurrentNode = 0;
    OsXmlAtom *m_aposxmlatomNode[OS_XML_MAXDEPTH] = {};
    int32_t m_lDeclarationCapacity = 0;
    int32_t m_lDeclarations = 0;
    OsXmlAtom *m_posxmlatomDeclaration = nullptr;
    int32_t m_lObjectMapCapacity = 0;
    COsXml *m_posxmlTemplate = nullptr;
    OsXmlObjectRow *m_pvObjectMap = nullptr;
    void *m_pvLookupModule = nullptr;
    int32_t m_lAtomGrowth = 256;
    int32_t m_lTemplateGrowth = 256;
    COsXml *m_posxmlOwner = nullptr;
    COsFileLibrary *m_posfileLookup = nullptr;

    int32_t m_lCopyLength = 0;
    bool m_blLoaded = false;

private:
    EOSSTS Parse();
    OsXmlAtom *NewAtom(OsXmlAtom **a_pposxmlatom, int32_t *a_plAllocated, int32_t *a_plInUse);
};
