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

// The argument of every XML callback.
struct OsXmlCallback
{
    void *pvObject;
    COsXml *posxml;
    int32_t lLevel;
    const char *szName;
    const char *szData;
    void *pvUser;
    void *pvArg;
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
