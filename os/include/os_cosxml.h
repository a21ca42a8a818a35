// XML documents of the platform's dialect: the parser, the node cursor and the
// tag-text helpers.
//
// The dialect: attribute values in single quotes only, CDATA sections and
// declaration items, no comments, no document type declarations, no entity
// decoding, at most 64 nesting levels; text between elements is never kept and
// an element's text is its raw content.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsXml;
class COsXmlImpl;

enum EOSXMLTYPE : int32_t
{
    OS_XML_TYPE_UNDEFINED = 0,
    OS_XML_TYPE_TAG = 1,
    OS_XML_TYPE_PROPERTY = 2,
    OS_XML_TYPE_TEXT = 3,
    OS_XML_TYPE_LAST = 4
};

// The argument of every XML callback, built afresh for each call. szName and
// szData point into the dispatching object's copy of the document and are
// terminated only while the callback runs: read them, never write or keep them.
struct OsXmlCallback
{
    void *pvObject;  // the object bound to this callback in the template
    COsXml *posxml;  // the dispatching object, its cursor on the element
    int32_t lDepth;  // the element's depth, 0 for the document's root
    const char *szName;
    const char *szData; // the element's text, CDATA markers removed
    void *pvNameArg;    // the template's user value
    void *pvArg;        // the argument given to the dispatch
};

typedef EOSSTS (*OsXmlCallbackFunction)(OsXmlCallback *a_posxmlcallback);

// The callbacks bound to one template element.
struct OsXmlCallbackSet
{
    void *pvObjectEnter;
    OsXmlCallbackFunction osxmlcallbackfunctionEnter;
    void *pvObjectExit;
    OsXmlCallbackFunction osxmlcallbackfunctionExit;
    void *pvObjectUnknown;
    OsXmlCallbackFunction osxmlcallbackfunctionUnknown;
    void *pvObjectUnordered;
    OsXmlCallbackFunction osxmlcallbackfunctionUnordered;
    void *pvNameArg;
};

// One parsed element or attribute; names and data are offsets into the
// object's private copy of the document.
struct OsXmlAtom
{
    EOSXMLTYPE eosxmltype;
    int32_t lDepth;
    int32_t lIndex;
    int32_t szName;
    int32_t lName;
    int32_t szData;
    int32_t lData;
    OsXmlCallbackSet *pCallbacks;
};

// The tokens of the packed form: the low four bits of a token's first byte.
enum EOSXMLPACKTOKEN : uint8_t
{
    OS_XML_PACKTOKEN_TAG = 0,
    OS_XML_PACKTOKEN_TAG_DICT = 1,
    OS_XML_PACKTOKEN_LEAF = 2,
    OS_XML_PACKTOKEN_LEAF_DICT = 3,
    OS_XML_PACKTOKEN_TAG_END = 4,
    OS_XML_PACKTOKEN_TEXT = 5,
    OS_XML_PACKTOKEN_TEXT_DICT = 6,
    OS_XML_PACKTOKEN_UINT8 = 7,
    OS_XML_PACKTOKEN_UINT16 = 8,
    OS_XML_PACKTOKEN_UINT24 = 9,
    OS_XML_PACKTOKEN_UINT32 = 10,
    OS_XML_PACKTOKEN_NEG8 = 11,
    OS_XML_PACKTOKEN_NEG16 = 12,
    OS_XML_PACKTOKEN_NEG24 = 13,
    OS_XML_PACKTOKEN_NEG32 = 14
};

struct OsXmlProperty
{
    char szName[64];
    char szValue[256];
};

class COsXml
{
public:
    COsXml();
    ~COsXml();

    // Document.
    EOSSTS DocumentLoad(const char *a_szDocument, int32_t a_lDocumentLength);
    EOSSTS DocumentLoad(const char *a_szDocument);
    EOSSTS Reset();
    int32_t GetState();
    EOSSTS SetSkip();
    int32_t SetAtomGrowth(int32_t a_lStep);
    int32_t SetTemplateGrowth(int32_t a_lStep);
    int32_t GetAtomCount();
    EOSSTS DeclarationGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue);
    OsXmlProperty *DeclarationGetProperties();
    void Dump();

    // Node cursor.
    EOSSTS NodeReset();
    EOSSTS NodePush();
    EOSSTS NodePop();
    EOSSTS NodeNextSibling();
    EOSSTS NodeFirstChild();
    EOSSTS NodeGetName(char *a_szName, int32_t a_lName);
    EOSSTS NodeGetProperty(const char *a_szProperty, char *a_szValue, int32_t a_lValue);
    OsXmlProperty *NodeGetProperties();
    EOSSTS NodeGetData(char *a_szData, int32_t a_lData, bool a_blKeepCdata);
    EOSSTS NodeGetDataOffset(int32_t *a_plOffset, int32_t *a_plSize);
    int32_t NodeGetDepth();

    // Template dispatch: bind object names, load a template whose elements name
    // callbacks as 'object.function', then walk documents through it. The
    // forms without a module look callbacks up in the running program.
    EOSSTS DispatchAddObject(const char *a_szObjectName, const char *a_szClassName, void *a_pvDispatchObj);
    EOSSTS DispatchLoad(const char *a_szTemplate);
    EOSSTS DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength);
    EOSSTS DispatchLoad(const char *a_szTemplate, void *a_hModule);
    EOSSTS DispatchLoad(const char *a_szTemplate, int32_t a_lTemplateLength, void *a_hModule);
    EOSSTS DispatchUnload();
    EOSSTS Dispatch(void *a_pvArg);
    EOSSTS DocumentLoadAndDispatch(const char *a_szDocument, void *a_pvArg);
    EOSSTS DocumentLoadAndDispatch(const char *a_szDocument, int32_t a_lDocumentLength, void *a_pvArg);
    // A 20-digit attribute of a task header (atom 1 bytes, 2 id, 3 reply), or -1.
    int32_t TaskAttributeGet(const char *a_szName, int32_t a_lIndex);

    // Saving and the packed form.
    void Save(const char *a_szPath, bool a_blCompact, const char *a_szDocument, int32_t a_lDocumentLength);
    static bool Pack(uint8_t **a_ppu8Packed, uint64_t *a_pu64Packed, const char *a_szDocument, const char *a_szDictionary);
    static bool Unpack(char **a_pszText, const uint8_t *a_pu8Packed, uint64_t a_u64Packed, const char *a_szDictionary, int32_t a_lStartDepth);

    // Text helpers for small documents; they need no parsing.
    static bool GetTagValue(const char *a_szXml, const char *a_szOpenTag, const char *a_szCloseTag, char *a_szValue, uint64_t a_u64Value,
                            bool a_blStripCdata, bool a_blKeepTags);
    static bool GetTagValueW(const OSWCHAR *a_szXml, const OSWCHAR *a_szOpenTag, const OSWCHAR *a_szCloseTag, OSWCHAR *a_szValue, uint64_t a_u64Value,
                             bool a_blStripCdata);
    static bool SetTagValue(char *a_szXml, uint64_t a_u64Xml, const char *a_szOpenTag, const char *a_szCloseTag, const char *a_szValue);
    static EOSSTS ListItemFind(const char **a_pszStart, uint64_t *a_pu64Length, const char *a_szXml, const char *a_szList, const char *a_szItem,
                               const char *a_szKey, const char *a_szKeyValue, const char *a_szRequired);
    static bool Contains(const char *a_szXml, const char *a_szString, int64_t a_i64Max);
    static bool ContainsBoth(const char *a_szXml, const char *a_szFirst, const char *a_szSecond, int64_t a_i64Max);
    static bool GetTaskId(const char *a_szXml, uint64_t *a_pu64Id);
    static bool GetTaskReply(const char *a_szXml, uint64_t *a_pu64Reply);
    static bool GetTaskBytes(const char *a_szXml, uint64_t *a_pu64Bytes);

    // For the dispatcher and the savers: the implementation and its copy.
    COsXmlImpl *GetImpl() { return m_posxmlimpl; }

private:
    COsXmlImpl *m_posxmlimpl;
};
