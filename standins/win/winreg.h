// The registry in place of the Windows one: a store of keys and typed values
// kept per user in a folder of files, one file per root key
// ("HKEY_CURRENT_USER.reg" ...). Key paths use "\" between keys and are
// compared without regard to case, as value names are. Calls answer the
// Windows status codes their callers expect (0, 2 not found, 87 bad
// argument, 234 more data, 259 no more items, 1009 damaged store).
//
// Every change rewrites the root's file beside it and renames it into place
// under an exclusive lock on a companion lock file, so that readers always see
// a whole store and concurrent writers never lose each other's changes. A
// store file that is not one this store wrote is refused whole (DAMAGED),
// never half read, and never overwritten by a change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winreg
{
enum : long
{
    OK = 0,
    NOT_FOUND = 2,
    ACCESS_DENIED = 5,
    BAD_ARGUMENT = 87,
    MORE_DATA = 234,
    NO_MORE_ITEMS = 259,
    DAMAGED = 1009,
    WRITE_FAULT = 29
};

enum : uint32_t
{
    TYPE_NONE = 0,
    TYPE_SZ = 1,
    TYPE_EXPAND_SZ = 2,
    TYPE_BINARY = 3,
    TYPE_DWORD = 4,
    TYPE_MULTI_SZ = 7,
    TYPE_QWORD = 11
};

struct Value
{
    std::string strName; // empty: the key's default value
    uint32_t u32Type = TYPE_NONE;
    std::vector<uint8_t> vecData;
};

// Called by a change after the new store was written and flushed beside the
// old one (a_szTemporary) and before it is renamed into place: the moment a
// crash leaves the old store whole. For tests; null removes it.
using SaveHook = void (*)(const char *a_szTemporary, void *a_pvContext);
void SetSaveHook(SaveHook a_pfnHook, void *a_pvContext);

class Store
{
public:
    // a_strFolder holds the root files; it is created on the first change.
    explicit Store(std::string a_strFolder);

    // Roots are the names "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER" and the
    // other four of Windows; any other root answers BAD_ARGUMENT.
    static bool IsRoot(const std::string &a_strRoot);

    long KeyExists(const std::string &a_strRoot, const std::string &a_strKey) const;
    // Copies the value's data when *a_pu32Size is large enough; *a_pu32Size
    // always receives the data's size (MORE_DATA when it did not fit).
    long QueryValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName, uint32_t *a_pu32Type, void *a_pvData,
                    uint32_t *a_pu32Size) const;
    long QueryInfoKey(const std::string &a_strRoot, const std::string &a_strKey, uint32_t *a_pu32SubKeys, uint32_t *a_pu32Values) const;
    // Sub-keys in order of their names without regard to case; values in the
    // order they were first set.
    long EnumKey(const std::string &a_strRoot, const std::string &a_strKey, uint32_t a_u32Index, std::string *a_pstrName) const;
    long EnumValue(const std::string &a_strRoot, const std::string &a_strKey, uint32_t a_u32Index, Value *a_pvalue) const;

    // Changes. A missing key and its parents are created.
    long CreateKey(const std::string &a_strRoot, const std::string &a_strKey);
    long SetValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName, uint32_t a_u32Type, const void *a_pvData,
                  uint32_t a_u32Size);
    long DeleteValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName);
    // Deletes the key with everything below it.
    long DeleteTree(const std::string &a_strRoot, const std::string &a_strKey);

    // Reads the root's store file: OK (also for a root without a file),
    // DAMAGED with the file, the line and what is wrong there, or
    // ACCESS_DENIED with the reason it cannot be read.
    long Check(const std::string &a_strRoot, std::string *a_pstrProblem) const;

    const std::string &Folder() const { return m_strFolder; }

private:
    std::string m_strFolder;
};
} // namespace winreg
