// The per-user registry store: one text file per root key.
//
// File form, one record a line:
//   VellumRegistry 1
//   K <key path>
//   V <value name> <type> <data as hex>
// Names and paths are written as "=" followed by their bytes with every byte
// outside [0-9A-Za-z._-] and "\" as "%XX", so that no name can break a line.
#include "winreg.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winreg
{
namespace
{
// Save writes this as the first line and Load compares that line with it byte for byte, so
// changing the text makes each store already on disk answer DAMAGED.
constexpr const char *MAGIC = "VellumRegistry 1";
// A store file larger than this is taken as damaged rather than read.
constexpr long MAXFILE = 64l << 20;

const char *const s_aszRoots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};

// One registry key as held in a Hive. The map finds it by lower-case path, while this record keeps
// the spelling that is written to disk and shown by EnumKey.
struct Key
{
    // Full normalised path from the root, not just the last name; Children cuts the last part out
    // of it. It stays empty for the root itself.
    std::string strPath;
    // Kept in the order of first setting, which EnumValue's index relies on. No two names here may
    // differ only in case: SetValue keeps this so and Load refuses a file that breaks it.
    std::vector<Value> vecValues;
};

// Keys by their lower-case path; the root itself is "".
using Hive = std::map<std::string, Key>;

// Folds the ASCII letters only, whatever the locale, and leaves bytes of multi-byte characters
// alone. The result has the same length as the input, and it is the form in which keys and value
// names are compared.
std::string Lower(const std::string &a_str)
{
    std::string str = a_str;
    for (auto &ch : str)
    {
        if (ch >= 'A' && ch <= 'Z')
        {
            ch = (char)(ch - 'A' + 'a');
        }
    }
    return str;
}

// "\a\\b\" becomes "a\b".
std::string Normal(const std::string &a_strKey)
{
    std::string str;
    size_t s = 0;
    while (s <= a_strKey.size())
    {
        size_t e = a_strKey.find('\\', s);
        if (e == std::string::npos)
        {
            e = a_strKey.size();
        }
        // An empty stretch between two backslashes, or at either end, adds nothing, so differently
        // written paths to one key meet in the same map entry. A path of backslashes alone becomes
        // "", the root.
        if (e > s)
        {
            if (!str.empty())
            {
                str += '\\';
            }
            str += a_strKey.substr(s, e - s);
        }
        s = e + 1;
    }
    return str;
}

// The leading "=" keeps an empty name visible as a field, which Split would otherwise lose at the
// end of a line. "My Key" becomes "=My%20Key"; an encoded space can't be taken for a field
// separator, nor an encoded line feed for a record's end.
std::string Encode(const std::string &a_str)
{
    std::string str = "=";
    for (unsigned char uch : a_str)
    {
        if (isalnum(uch) || uch == '.' || uch == '_' || uch == '-' || uch == '\\')
        {
            str += (char)uch;
        }
        else
        {
            char sz[4];
            snprintf(sz, sizeof(sz), "%%%02X", uch);
            str += sz;
        }
    }
    return str;
}

// Answers the digit's value, or -1 for any other character; Decode and Load test for the negative
// before they compute with it.
int Hex(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9')
    {
        return a_ch - '0';
    }
    if (a_ch >= 'A' && a_ch <= 'F')
    {
        return a_ch - 'A' + 10;
    }
    if (a_ch >= 'a' && a_ch <= 'f')
    {
        return a_ch - 'a' + 10;
    }
    return -1;
}

// Undoes Encode. On false the output may hold the part decoded so far, so callers must drop it.
bool Decode(const std::string &a_str, std::string *a_pstr)
{
    if (a_str.empty() || a_str[0] != '=')
    {
        return false;
    }
    a_pstr->clear();
    for (size_t i = 1; i < a_str.size(); i++)
    {
        if (a_str[i] != '%')
        {
            *a_pstr += a_str[i];
            continue;
        }
        // Both digits must lie inside the string. In "=%41" the "%" is at 1 and the size is 4, so
        // 1 + 2 passes and gives "A"; "=%4" has size 3 and is refused.
        if (i + 2 >= a_str.size() || Hex(a_str[i + 1]) < 0 || Hex(a_str[i + 2]) < 0)
        {
            return false;
        }
        *a_pstr += (char)(Hex(a_str[i + 1]) * 16 + Hex(a_str[i + 2]));
        i += 2;
    }
    return true;
}

// Cuts at each single space, so two spaces in a row give an empty field and a record with stray
// spaces fails Load's field count. "V = 1 =" gives four fields: a value with an empty name and no
// data.
std::vector<std::string> Split(const std::string &a_str)
{
    std::vector<std::string> vec;
    size_t s = 0;
    while (s < a_str.size())
    {
        size_t e = a_str.find(' ', s);
        if (e == std::string::npos)
        {
            e = a_str.size();
        }
        vec.push_back(a_str.substr(s, e - s));
        s = e + 1;
    }
    return vec;
}

std::string FileOf(const std::string &a_strFolder, const std::string &a_strRoot)
{
    return a_strFolder + "/" + a_strRoot + ".reg";
}

// Why a store file was refused: its name, the line and what is wrong there.
void Problem(std::string *a_pstrProblem, const std::string &a_strFile, size_t a_sizeLine, const char *a_szWhat)
{
    if (a_pstrProblem)
    {
        *a_pstrProblem = a_strFile + (a_sizeLine ? " line " + std::to_string(a_sizeLine) : std::string()) + ": " + a_szWhat;
    }
}

// A type: decimal digits only, within 32 bits.
bool ParseType(const std::string &a_str, uint32_t *a_pu32Type)
{
    // Ten digits are enough for the largest 32-bit number and keep the 64-bit sum far from
    // overflowing. "4294967296" passes here and is refused by the range test after the loop.
    if (a_str.empty() || a_str.size() > 10)
    {
        return false;
    }
    uint64_t u64 = 0;
    for (char ch : a_str)
    {
        if (ch < '0' || ch > '9')
        {
            return false;
        }
        u64 = u64 * 10 + (uint64_t)(ch - '0');
    }
    if (u64 > UINT32_MAX)
    {
        return false;
    }
    *a_pu32Type = (uint32_t)u64;
    return true;
}

// Parses a root's file into a_phive, which is emptied first. On any status but OK the hive may be
// half filled, so callers look at the status before they touch it.
long Load(const std::string &a_strFile, Hive *a_phive, std::string *a_pstrProblem = nullptr)
{
    a_phive->clear();
    (*a_phive)[""] = Key{};
    FILE *pfile = fopen(a_strFile.c_str(), "re");
    if (!pfile)
    {
        // A root that was never written is an empty store, not an error. The hive already holds
        // the root key at this point, so a lookup of "" succeeds even without a file.
        if (errno == ENOENT)
        {
            return OK;
        }
        Problem(a_pstrProblem, a_strFile, 0, strerror(errno));
        return ACCESS_DENIED;
    }
    std::string strAll;
    char ach[65536];
    size_t n;
    while ((n = fread(ach, 1, sizeof(ach), pfile)) > 0)
    {
        strAll.append(ach, n);
        // Tested after each block, so that an oversized file is given up at most one buffer past
        // the limit instead of being drawn into memory whole.
        if ((long)strAll.size() > MAXFILE)
        {
            fclose(pfile);
            Problem(a_pstrProblem, a_strFile, 0, "larger than a store can be");
            return DAMAGED;
        }
    }
    fclose(pfile);
    size_t s = 0;
    size_t sizeLine = 0;
    // Value records belong to the last key record before them; until one comes they go to the root
    // key.
    Key *pkey = &(*a_phive)[""];
    while (s < strAll.size())
    {
        sizeLine++;
        size_t e = strAll.find('\n', s);
        // Save ends each record with a line feed, so a tail without one means the file was cut
        // short.
        if (e == std::string::npos)
        {
            Problem(a_pstrProblem, a_strFile, sizeLine, "the last line does not end");
            return DAMAGED;
        }
        const std::string strLine = strAll.substr(s, e - s);
        s = e + 1;
        if (sizeLine == 1)
        {
            if (strLine != MAGIC)
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "not a registry store");
                return DAMAGED;
            }
            continue;
        }
        std::vector<std::string> vec = Split(strLine);
        if (vec.size() == 2 && vec[0] == "K")
        {
            std::string strPath;
            if (!Decode(vec[1], &strPath) || strPath.find('\0') != std::string::npos)
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "bad key path");
                return DAMAGED;
            }
            strPath = Normal(strPath);
            // "K =" decodes to an empty path and selects the root. A path that comes a second time
            // selects the same entry again, and later values join those already there.
            pkey = &(*a_phive)[Lower(strPath)];
            pkey->strPath = strPath;
            continue;
        }
        if (vec.size() == 4 && vec[0] == "V")
        {
            Value value;
            if (!Decode(vec[1], &value.strName))
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "bad value name");
                return DAMAGED;
            }
            if (!ParseType(vec[2], &value.u32Type))
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "bad value type");
                return DAMAGED;
            }
            const std::string &strHex = vec[3];
            // After the "=" the digits must come in pairs: "=0A1B" has size 5, thus four digits
            // and two bytes. A lone "=" is valid and means empty data.
            if (strHex.empty() || strHex[0] != '=' || (strHex.size() - 1) % 2)
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "bad value data");
                return DAMAGED;
            }
            for (size_t i = 1; i + 1 < strHex.size(); i += 2)
            {
                if (Hex(strHex[i]) < 0 || Hex(strHex[i + 1]) < 0)
                {
                    Problem(a_pstrProblem, a_strFile, sizeLine, "bad value data");
                    return DAMAGED;
                }
                value.vecData.push_back((uint8_t)(Hex(strHex[i]) * 16 + Hex(strHex[i + 1])));
            }
            const std::string strLower = Lower(value.strName);
            // Lookups stop at the first matching name, so a second value under the same name could
            // never be reached. The file is refused instead.
            if (std::any_of(pkey->vecValues.begin(), pkey->vecValues.end(), [&](const Value &v) { return Lower(v.strName) == strLower; }))
            {
                Problem(a_pstrProblem, a_strFile, sizeLine, "a value named twice in one key");
                return DAMAGED;
            }
            pkey->vecValues.push_back(std::move(value));
            continue;
        }
        Problem(a_pstrProblem, a_strFile, sizeLine, "not a key or value record");
        return DAMAGED;
    }
    return OK;
}

// One hook for the whole process, shared by all Store objects. Both parts are atomic because Save
// may run on another thread than SetSaveHook.
std::atomic<SaveHook> s_pfnSaveHook{nullptr};
std::atomic<void *> s_pvSaveHookContext{nullptr};

// Writes the whole hive to a new file, flushes it, renames it over the old store and flushes the
// folder. It takes no lock itself: Change holds the root's lock around it, and RemoveLeftovers
// relies on that.
long Save(const std::string &a_strFolder, const std::string &a_strFile, const Hive &a_hive)
{
    std::string str = std::string(MAGIC) + "\n";
    static const char s_szHex[] = "0123456789ABCDEF";
    for (const auto &kv : a_hive)
    {
        // The map sorts "" first, so the root's values lead the file. The root gets a record only
        // when it has values, as Load creates that key anyway.
        if (!kv.first.empty())
        {
            str += "K " + Encode(kv.second.strPath) + "\n";
        }
        else if (kv.second.vecValues.empty())
        {
            continue;
        }
        else
        {
            str += "K =\n";
        }
        for (const Value &value : kv.second.vecValues)
        {
            str += "V " + Encode(value.strName) + " " + std::to_string(value.u32Type) + " =";
            for (uint8_t u8 : value.vecData)
            {
                str += s_szHex[u8 >> 4];
                str += s_szHex[u8 & 15];
            }
            str += "\n";
        }
    }
    // The temporary file lies in the store's own folder, since rename can't cross file systems.
    // mkostemp overwrites the six X in place and thus needs a writable, null-terminated buffer;
    // RemoveLeftovers depends on this name form.
    std::string strTemp = a_strFile + ".XXXXXX";
    std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
    vecTemp.push_back(0);
    int fd = mkostemp(vecTemp.data(), O_CLOEXEC);
    if (fd < 0)
    {
        return WRITE_FAULT;
    }
    fchmod(fd, 0600);
    size_t sDone = 0;
    while (sDone < str.size())
    {
        ssize_t n = write(fd, str.data() + sDone, str.size() - sDone);
        // A signal before any byte was written is no failure. A short write isn't one either: the
        // loop goes on from sDone.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        sDone += (size_t)n;
    }
    // The data must be on the disk before the rename; otherwise a power cut could leave the
    // store's name on a file with missing contents.
    const bool blOk = sDone == str.size() && fsync(fd) == 0;
    close(fd);
    SaveHook pfnHook = s_pfnSaveHook.load();
    if (blOk && pfnHook)
    {
        pfnHook(vecTemp.data(), s_pvSaveHookContext.load());
    }
    // When writing failed the rename isn't tried, so the old store stays in place and only the
    // temporary file is removed.
    if (!blOk || rename(vecTemp.data(), a_strFile.c_str()) != 0)
    {
        unlink(vecTemp.data());
        return WRITE_FAULT;
    }
    // The new name reaches the disk with its folder: until then a power cut
    // may bring the old values back after the caller was told they are kept.
    const int fdFolder = open(a_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A WRITE_FAULT from here differs from the earlier ones: the rename has happened and readers
    // already see the new values; only their survival of a power cut is not assured.
    const bool blFolderSynced = fdFolder >= 0 && fsync(fdFolder) == 0;
    if (fdFolder >= 0)
    {
        close(fdFolder);
    }
    return blFolderSynced ? OK : WRITE_FAULT;
}

// Creates each leading part in turn: "/a/b" gives "", which is skipped, then "/a", then "/a/b".
// Parts that exist are accepted, and the final stat catches a path that ends in something other
// than a folder.
bool MakeFolders(const std::string &a_strFolder)
{
    std::string str;
    size_t s = 0;
    while (s <= a_strFolder.size())
    {
        size_t e = a_strFolder.find('/', s);
        if (e == std::string::npos)
        {
            e = a_strFolder.size();
        }
        str = a_strFolder.substr(0, e);
        if (!str.empty() && mkdir(str.c_str(), 0700) != 0 && errno != EEXIST)
        {
            return false;
        }
        s = e + 1;
    }
    struct stat st;
    return stat(a_strFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A writer that died between writing its new store and renaming it left the
// file beside the store; under the root's lock no writer is at work, so any
// such file is a leftover.
void RemoveLeftovers(const std::string &a_strFolder, const std::string &a_strRoot)
{
    DIR *pdir = opendir(a_strFolder.c_str());
    if (!pdir)
    {
        return;
    }
    const std::string strPrefix = a_strRoot + ".reg.";
    while (struct dirent *pdirent = readdir(pdir))
    {
        const std::string strName = pdirent->d_name;
        // The prefix plus exactly six characters is the form mkostemp produces. For HKEY_USERS
        // that is 15 + 6 = 21 characters; the store "HKEY_USERS.reg" and its ".lock" file don't
        // match.
        if (strName.size() == strPrefix.size() + 6 && strName.compare(0, strPrefix.size(), strPrefix) == 0)
        {
            unlinkat(dirfd(pdir), strName.c_str(), 0);
        }
    }
    closedir(pdir);
}

// Runs a change under the root's lock on the freshly read store; the change
// answers whether anything is to be written.
long Change(const std::string &a_strFolder, const std::string &a_strRoot, const std::function<long(Hive &)> &a_fnChange)
{
    // Checked before anything touches the disk: the root becomes part of file names, and an
    // unknown one must not leave a folder or lock file behind.
    if (!Store::IsRoot(a_strRoot))
    {
        return BAD_ARGUMENT;
    }
    if (!MakeFolders(a_strFolder))
    {
        return ACCESS_DENIED;
    }
    const std::string strLock = a_strFolder + "/" + a_strRoot + ".lock";
    // The lock sits on a file of its own because Save replaces the store file by rename; a lock on
    // the store would stay with the old file while the next writer locked the new one. Each call
    // opens the file anew, so threads of one process exclude each other too.
    int fdLock = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fdLock < 0)
    {
        return ACCESS_DENIED;
    }
    while (flock(fdLock, LOCK_EX) != 0 && errno == EINTR)
    {
    }
    const std::string strFile = FileOf(a_strFolder, a_strRoot);
    RemoveLeftovers(a_strFolder, a_strRoot);
    Hive hive;
    long lStatus = Load(strFile, &hive);
    // A store that can't be read never reaches the change or Save, so a damaged file stays as it
    // is for Check to report on.
    if (lStatus == OK)
    {
        // Any status but OK skips the write and goes to the caller unchanged; DeleteValue answers
        // NOT_FOUND this way. On OK the file is rewritten even if nothing differs.
        lStatus = a_fnChange(hive);
        if (lStatus == OK)
        {
            lStatus = Save(a_strFolder, strFile, hive);
        }
    }
    // Closing the descriptor releases the lock, so this must come after Save. The lock file itself
    // stays for the next writer.
    close(fdLock);
    return lStatus;
}

// The pointer leads into the hive and is good only while that hive lives and the key isn't erased.
const Key *FindKey(const Hive &a_hive, const std::string &a_strKey)
{
    auto it = a_hive.find(Lower(Normal(a_strKey)));
    return it == a_hive.end() ? nullptr : &it->second;
}

// The direct children of a key, in order of their lower-case names.
std::vector<std::string> Children(const Hive &a_hive, const std::string &a_strKey)
{
    const std::string strLower = Lower(Normal(a_strKey));
    const std::string strPrefix = strLower.empty() ? "" : strLower + "\\";
    std::vector<std::string> vec;
    // Keys below a common parent are neighbours in the sorted map, so the walk starts at the first
    // possible one and stops at the first other prefix. For the root the prefix is empty and the
    // walk covers the whole hive.
    for (auto it = a_hive.lower_bound(strPrefix); it != a_hive.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0; ++it)
    {
        // The length test drops the root's own "" entry, and the search drops deeper keys: below
        // "software\" (9 characters), "software\acme" is taken, while "software\acme\v1" has
        // another backslash at 13 and is passed over.
        if (it->first.size() > strPrefix.size() && it->first.find('\\', strPrefix.size()) == std::string::npos)
        {
            vec.push_back(it->second.strPath.substr(it->second.strPath.rfind('\\') == std::string::npos ? 0 : it->second.strPath.rfind('\\') + 1));
        }
    }
    return vec;
}

// Takes no lock and creates nothing on disk; the rename in Save is what lets a reader work beside
// a writer.
long Read(const std::string &a_strFolder, const std::string &a_strRoot, Hive *a_phive)
{
    if (!Store::IsRoot(a_strRoot))
    {
        return BAD_ARGUMENT;
    }
    return Load(FileOf(a_strFolder, a_strRoot), a_phive);
}

// Reads the hive and finds a key in it: the read's status, or NOT_FOUND when
// the key is not there; the key lives in the hive.
long ReadKey(const std::string &a_strFolder, const std::string &a_strRoot, const std::string &a_strKey, Hive *a_phive, const Key **a_ppkey)
{
    long l = Read(a_strFolder, a_strRoot, a_phive);
    if (l != OK)
    {
        return l;
    }
    *a_ppkey = FindKey(*a_phive, a_strKey);
    return *a_ppkey ? OK : NOT_FOUND;
}

// Makes the key and each missing parent, which Children needs, since it finds a sub-key only by
// that key's own entry. "A\B\C" gives "A", "A\B" and "A\B\C" in turn; an empty path only touches
// the root.
void Create(Hive &a_hive, const std::string &a_strKey)
{
    const std::string strKey = Normal(a_strKey);
    size_t s = 0;
    while (s != std::string::npos)
    {
        s = strKey.find('\\', s + 1);
        const std::string strPart = strKey.substr(0, s);
        Key &key = a_hive[Lower(strPart)];
        // Only a new entry takes the caller's spelling; a key that exists keeps the one it was
        // created with.
        if (key.strPath.empty())
        {
            key.strPath = strPart;
        }
    }
}
} // namespace

void SetSaveHook(SaveHook a_pfnHook, void *a_pvContext)
{
    // The context goes in before the function, and Save loads them in the opposite order, so a
    // save that sees a newly set hook also finds its context.
    s_pvSaveHookContext.store(a_pvContext);
    s_pfnSaveHook.store(a_pfnHook);
}

Store::Store(std::string a_strFolder) : m_strFolder(std::move(a_strFolder)) {}

// Runs the same parse as any read and throws the hive away. The problem text is cleared first, so
// after OK or BAD_ARGUMENT it is empty.
long Store::Check(const std::string &a_strRoot, std::string *a_pstrProblem) const
{
    if (a_pstrProblem)
    {
        a_pstrProblem->clear();
    }
    if (!IsRoot(a_strRoot))
    {
        return BAD_ARGUMENT;
    }
    Hive hive;
    return Load(FileOf(m_strFolder, a_strRoot), &hive, a_pstrProblem);
}

// Compares with exact case, unlike key paths: "hkey_users" is not a root.
bool Store::IsRoot(const std::string &a_strRoot)
{
    return std::any_of(std::begin(s_aszRoots), std::end(s_aszRoots), [&](const char *sz) { return a_strRoot == sz; });
}

// OK or NOT_FOUND, or the status of a failed read. An empty path names the root key, which is
// found even when the root has no file.
long Store::KeyExists(const std::string &a_strRoot, const std::string &a_strKey) const
{
    Hive hive;
    const Key *pkey = nullptr;
    return ReadKey(m_strFolder, a_strRoot, a_strKey, &hive, &pkey);
}

long Store::QueryValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName, uint32_t *a_pu32Type, void *a_pvData,
                       uint32_t *a_pu32Size) const
{
    Hive hive;
    const Key *pkey = nullptr;
    long l = ReadKey(m_strFolder, a_strRoot, a_strKey, &hive, &pkey);
    if (l != OK)
    {
        return l;
    }
    const std::string strName = Lower(a_strName);
    for (const Value &value : pkey->vecValues)
    {
        if (Lower(value.strName) != strName)
        {
            continue;
        }
        if (a_pu32Type)
        {
            *a_pu32Type = value.u32Type;
        }
        // Without a size there is no telling how much room the buffer has, so a buffer alone is
        // refused. With neither, the call only tests that the value exists; the type was already
        // handed out above.
        if (!a_pu32Size)
        {
            return a_pvData ? BAD_ARGUMENT : OK;
        }
        const uint32_t u32Size = (uint32_t)value.vecData.size();
        // The caller's room must be read before the size is overwritten. For a 4-byte value and
        // room for 2, the caller gets 4 in *a_pu32Size, MORE_DATA and an untouched buffer, and can
        // call again with enough room.
        const uint32_t u32Room = *a_pu32Size;
        *a_pu32Size = u32Size;
        if (!a_pvData)
        {
            return OK;
        }
        if (u32Room < u32Size)
        {
            return MORE_DATA;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (u32Size)
        {
            memcpy(a_pvData, value.vecData.data(), u32Size);
        }
        return OK;
    }
    return NOT_FOUND;
}

long Store::QueryInfoKey(const std::string &a_strRoot, const std::string &a_strKey, uint32_t *a_pu32SubKeys, uint32_t *a_pu32Values) const
{
    Hive hive;
    const Key *pkey = nullptr;
    long l = ReadKey(m_strFolder, a_strRoot, a_strKey, &hive, &pkey);
    if (l != OK)
    {
        return l;
    }
    if (a_pu32SubKeys)
    {
        *a_pu32SubKeys = (uint32_t)Children(hive, a_strKey).size();
    }
    if (a_pu32Values)
    {
        *a_pu32Values = (uint32_t)pkey->vecValues.size();
    }
    return OK;
}

// Each call reads the store afresh, so an index refers to the keys as they are now. A caller that
// deletes while it enumerates sees the later keys move down by one.
long Store::EnumKey(const std::string &a_strRoot, const std::string &a_strKey, uint32_t a_u32Index, std::string *a_pstrName) const
{
    Hive hive;
    long l = Read(m_strFolder, a_strRoot, &hive);
    if (l != OK)
    {
        return l;
    }
    if (!a_pstrName)
    {
        return BAD_ARGUMENT;
    }
    if (!FindKey(hive, a_strKey))
    {
        return NOT_FOUND;
    }
    std::vector<std::string> vec = Children(hive, a_strKey);
    if (a_u32Index >= vec.size())
    {
        return NO_MORE_ITEMS;
    }
    *a_pstrName = vec[a_u32Index];
    return OK;
}

// Values are counted from 0 in their stored order, and NO_MORE_ITEMS ends the enumeration. As with
// EnumKey, a failed read is reported ahead of a null output pointer.
long Store::EnumValue(const std::string &a_strRoot, const std::string &a_strKey, uint32_t a_u32Index, Value *a_pvalue) const
{
    Hive hive;
    long l = Read(m_strFolder, a_strRoot, &hive);
    if (l != OK)
    {
        return l;
    }
    if (!a_pvalue)
    {
        return BAD_ARGUMENT;
    }
    const Key *pkey = FindKey(hive, a_strKey);
    if (!pkey)
    {
        return NOT_FOUND;
    }
    if (a_u32Index >= pkey->vecValues.size())
    {
        return NO_MORE_ITEMS;
    }
    *a_pvalue = pkey->vecValues[a_u32Index];
    return OK;
}

long Store::CreateKey(const std::string &a_strRoot, const std::string &a_strKey)
{
    return Change(m_strFolder, a_strRoot, [&](Hive &hive) {
        Create(hive, a_strKey);
        return OK;
    });
}

long Store::SetValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName, uint32_t a_u32Type, const void *a_pvData,
                     uint32_t a_u32Size)
{
    // Refused before the lock is taken. A null pointer with size 0 is allowed and stores a value
    // with empty data.
    if (a_u32Size && !a_pvData)
    {
        return BAD_ARGUMENT;
    }
    return Change(m_strFolder, a_strRoot, [&](Hive &hive) {
        Create(hive, a_strKey);
        Key &key = hive[Lower(Normal(a_strKey))];
        const uint8_t *pu8 = static_cast<const uint8_t *>(a_pvData);
        Value value{a_strName, a_u32Type, std::vector<uint8_t>(pu8, pu8 + a_u32Size)};
        for (Value &old : key.vecValues)
        {
            // Replacing in place keeps the value's position and its first spelling: setting "PATH"
            // over "Path" changes type and data, but the name stays "Path".
            if (Lower(old.strName) == Lower(a_strName))
            {
                old.u32Type = a_u32Type;
                old.vecData = value.vecData;
                return OK;
            }
        }
        key.vecValues.push_back(std::move(value));
        return OK;
    });
}

// Removes one value and leaves the key, even if it was the last value in it. The order of the
// others is kept.
long Store::DeleteValue(const std::string &a_strRoot, const std::string &a_strKey, const std::string &a_strName)
{
    return Change(m_strFolder, a_strRoot, [&](Hive &hive) -> long {
        auto it = hive.find(Lower(Normal(a_strKey)));
        if (it == hive.end())
        {
            return NOT_FOUND;
        }
        auto &vec = it->second.vecValues;
        auto itValue = std::find_if(vec.begin(), vec.end(), [&](const Value &v) { return Lower(v.strName) == Lower(a_strName); });
        if (itValue == vec.end())
        {
            return NOT_FOUND;
        }
        vec.erase(itValue);
        return OK;
    });
}

long Store::DeleteTree(const std::string &a_strRoot, const std::string &a_strKey)
{
    return Change(m_strFolder, a_strRoot, [&](Hive &hive) -> long {
        const std::string strLower = Lower(Normal(a_strKey));
        // The root itself can't be deleted: an empty path would make every key of the hive a
        // match.
        if (strLower.empty() || !hive.count(strLower))
        {
            return strLower.empty() ? BAD_ARGUMENT : NOT_FOUND;
        }
        hive.erase(strLower);
        // The key was erased apart from its descendants because they need not follow it directly:
        // "a-b" sorts between "a" and "a\b". The trailing backslash keeps such siblings out of the
        // deletion.
        const std::string strPrefix = strLower + "\\";
        for (auto it = hive.lower_bound(strPrefix); it != hive.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0;)
        {
            it = hive.erase(it);
        }
        return OK;
    });
}
} // namespace winreg
