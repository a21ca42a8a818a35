// The implementation of COsJson, shared by its reader and its writers.
#pragma once

#include <cstdint>

#include "os_cosjson.h"
#include "os_coslnk.h"

// One JSON value; names and values are spans of the UTF-16 text.
struct OsJsonToken
{
    OsJsonToken *posjsontokenNext;
    OsJsonToken *posjsontokenChild;
    EOSJSONTYPE eosjsontype;
    uint32_t u32KeyStart;
    uint32_t u32KeyLength; // with the quotes the name was written with; 0 without a name
    uint32_t u32ValueStart;
    uint32_t u32ValueLength; // the whole value as written
};

// Tokens are carved from blocks of this many, so a large document costs one
// tracked allocation per block instead of one per value.
#define OS_JSON_POOLTOKENS 1024
struct OsJsonTokenPool
{
    OsJsonTokenPool *posjsonpoolNext;
    uint32_t u32Used;
    OsJsonToken aosjsontoken[OS_JSON_POOLTOKENS];
};

// One record of the edit tree.
struct OsJsonEditItem
{
    EOSJSONTYPE eosjsontype;
    OSWCHAR wszName[OS_JSON_EDITTEXT];
    OSWCHAR wszValue[OS_JSON_EDITTEXT];
    OSWCHAR *wszLongValue;
    COsLnk *poslnkChildren;
};

class COsJsonImpl
{
public:
    COsJsonImpl();
    ~COsJsonImpl();

    bool Load(const char *a_szText, uint32_t *a_pu32ErrorPosition, bool a_blBuildEditTree);
    void Clear();
    // Frees what Clear keeps for the next load.
    void Release();
    bool Get(const char *a_szKey, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype, bool a_blLogMissing, uint32_t *a_pu32Length);
    int32_t FindKey(const char *a_szPattern, uint32_t a_u32Start, uint32_t a_u32Count);
    bool GetProperty(const OsJsonToken *a_posjsontoken, char *a_szBuffer, uint32_t a_u32Size);
    bool GetValue(const OsJsonToken *a_posjsontoken, char *a_szBuffer, uint32_t a_u32Size, EOSJSONTYPE *a_peosjsontype, uint32_t *a_pu32Length);

    void Dump(bool a_blToConsole);
    bool ToXml(char **a_ppszXml, const char *a_szRootName, const char *a_szWrapperName, bool a_blStripTypePrefixes, int32_t a_i32Mode);
    bool EditJsonLoad(const OsJsonToken *a_posjsontoken, OsJsonEditItem *a_posjsonedititemParent);
    bool EditAdd(const char *a_szPath);
    void EditClear();
    bool EditMakeString(OSWCHAR **a_pwszText);

private:
    bool Deserialize(uint32_t *a_pu32Pos);
    bool ParseObject(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth);
    bool ParseArray(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth);
    bool ParseContainer(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth, bool a_blObject);
    bool ParseValue(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, int32_t a_i32Depth);
    bool ParseString(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos, bool a_blName);
    bool ParseNumber(OsJsonToken *a_posjsontoken, uint32_t *a_pu32Pos);
    // Moves past white space; true when a character follows. Most calls stand
    // on something else already, and every white space unit is at most a space.
    bool SkipWhite(uint32_t *a_pu32Pos)
    {
        if (*a_pu32Pos < m_u64TextLength && m_wszText[*a_pu32Pos] > ' ')
        {
            return true;
        }
        return SkipWhiteRun(a_pu32Pos);
    }
    bool SkipWhiteRun(uint32_t *a_pu32Pos);
    bool ToUtf16(const char *a_szText, uint64_t a_u64Bytes);
    bool Fail(uint32_t a_u32Pos);
    OsJsonToken *NewToken();
    bool NameEquals(const OsJsonToken *a_posjsontoken, const OSWCHAR *a_wszName, uint32_t a_u32Units);
    void DumpChain(const OsJsonToken *a_posjsontoken, int32_t a_i32Depth, bool a_blToConsole, char *a_szWork);
    bool XmlChain(const OsJsonToken *a_posjsontoken, void *a_pvOut, char *a_szValue, uint32_t a_u32ValueSize, int32_t a_i32Mode);
    bool EditWrite(COsLnk *a_poslnk, int32_t a_i32Depth, OSWCHAR *a_wszText, uint64_t *a_pu64Used);
    void EditFreeList(COsLnk *a_poslnk);

    OSWCHAR *m_wszText;
    uint64_t m_u64TextLength;
    OsJsonToken *m_posjsontokenRoot;
    COsLnk *m_poslnkEdit;
    int32_t m_i32SeparatorLength;
    OsJsonTokenPool *m_posjsonpool;
    // Kept from one load to the next, so a small document costs no
    // allocation: the text buffer (when small) and the first token block.
    OSWCHAR *m_wszTextKept;
    uint64_t m_u64TextKeptBytes;
    OsJsonTokenPool *m_posjsonpoolKept;
    uint32_t m_u32Error;
    const char *m_szLoadText; // the UTF-8 text while it is parsed, for the failure's log line
};
