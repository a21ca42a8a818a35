// The JSON reader and writer: a lenient parser into a token tree over the
// text (kept as UTF-16, so positions count UTF-16 units), queries by dotted
// key paths with array indexes, an editable copy written back as indented
// text, a dump to the log and a conversion to XML.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

enum EOSJSONTYPE : int32_t
{
    OS_JSONTYPE_NONE = 0,
    OS_JSONTYPE_ARRAY = 1,
    OS_JSONTYPE_OBJECT = 2,
    OS_JSONTYPE_STRING = 3,
    OS_JSONTYPE_BOOLEAN = 4,
    OS_JSONTYPE_NUMBER = 5,
    OS_JSONTYPE_NULL = 6
};

// Objects and arrays nested deeper than this fail to load: the parser and
// every walk of the tree recurse once per level.
#define OS_JSON_MAXDEPTH 512
// Names and values of edit records hold this many UTF-16 units with the
// terminator; longer values get a copy of their own, longer names fail the load.
#define OS_JSON_EDITTEXT 128
// The text buffer of EditMakeString, in UTF-16 units.
#define OS_JSON_EDITBUFFER 65536

class COsJsonImpl;

class COsJson
{
public:
    COsJson();
    ~COsJson();
    COsJson(const COsJson &) = delete;
    COsJson &operator=(const COsJson &) = delete;

    // a_szText is UTF-8; null loads nothing and succeeds (with an empty edit
    // tree when asked). On failure *a_pu32ErrorPosition is where parsing stopped.
    bool Load(const char *a_szText, uint32_t *a_pu32ErrorPosition = nullptr, bool a_blBuildEditTree = false);
    // The value at a key path such as "a.b[2].c" as UTF-8: a string without
    // its quotes (escapes as written), anything else as written.
    bool Get(const char *a_szKey, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype = nullptr, bool a_blLogMissing = false,
             uint32_t *a_pu32Length = nullptr);
    // The first index from a_u32Start (at most a_u32Count of them, 0 for no
    // limit) of the array in "array[].member" whose element holds the member.
    int32_t FindKey(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count);
    int32_t GetArrayItem(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count, char *a_szBuffer, uint32_t a_u32Size,
                         EOSJSONTYPE *a_peosjsontype = nullptr, bool a_blLogMissing = false, uint32_t *a_pu32Length = nullptr);

    // The token tree line by line to the log (and standard output).
    void Dump(bool a_blToConsole);
    // XML with typed element names; *a_ppszXml gets a buffer to free with OsMemFree.
    // Modes for strings holding "<", ">" or "&": 1 as they are, 3 escaped,
    // anything else in CDATA sections.
    bool ToXml(char **a_ppszXml, const char *a_szRootName, const char *a_szWrapperName, bool a_blStripTypePrefixes, int32_t a_i32Mode);

    bool EditAdd(const char *a_szPath);
    void EditClear();
    // *a_pwszText: null gets a new buffer of OS_JSON_EDITBUFFER units, else it
    // must hold that many; the caller frees it with OsMemFree in either case.
    bool EditMakeString(OSWCHAR **a_pwszText);

private:
    COsJsonImpl *m_posjsonimpl;
};
