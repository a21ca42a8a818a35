/*
 * Reads and writes the product's settings as text values under one key of a file-based registry
 * store, and at uninstall removes the program's data for this user and for the other users of the
 * machine. Reads go through CUserRegistry after Open, while the free write functions create the
 * key themselves and need no open object. The clean-up first collects the folders to keep, some of
 * them from the store, and only then deletes the key and the folders. Folder removal runs from
 * RemovePath or RemoveBelow through OpenParentBelow, which finds the parent, to EmptyFolder, which
 * recurses. A Removal record carries the rule, the keep list and the first error through that
 * recursion.
 */
#include "registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "winreg.h"

namespace
{
const char c_szRoot[] = "HKEY_CURRENT_USER";
// Counted in UTF-16 units, not in bytes: QueryText measures the UTF-8 text with
// GetUtf16LengthFromUtf8 before it compares.
const size_t c_sMaxValueChars = REGISTRY_TEXTMAX;

// Guards the first filling of s_szKeyName. Once filled the buffer is not changed again, so the
// pointer GetProductKeyName returns can be used without the lock.
std::mutex s_mutexKeyName;
char s_szKeyName[260];

std::string StoreFolder()
{
    char szPath[1024];
    OsCfgRegistryFolder(szPath, sizeof(szPath));
    return szPath;
}

// A number as the decimal reading of text does: blanks, a sign, digits; text
// without digits reads as 0.
int32_t DecimalOf(const char *a_sz)
{
    const char *p = a_sz;
    while (*p == ' ' || *p == '\t')
    {
        p++;
    }
    const bool blNegative = (*p == '-');
    if (*p == '-' || *p == '+')
    {
        p++;
    }
    int64_t i64 = 0;
    while (*p >= '0' && *p <= '9')
    {
        // Capped at each digit, so a long run of digits cannot overflow the 64-bit value. The cap
        // is one above INT32_MAX so that -2147483648 can still be reached: "99999999999" gives
        // 2147483647 and "-99999999999" gives -2147483648. Reading stops at the first other
        // character, so "-12abc" gives -12.
        i64 = std::min<int64_t>(i64 * 10 + (*p - '0'), (int64_t)INT32_MAX + 1);
        p++;
    }
    i64 = blNegative ? -i64 : i64;
    return (int32_t)std::clamp<int64_t>(i64, INT32_MIN, INT32_MAX);
}

// A text value of the key in that store; false when missing, not text or
// longer than 259 characters.
bool QueryText(const winreg::Store &a_store, const char *a_szName, std::string *a_pstr)
{
    uint32_t u32Type = 0;
    uint32_t u32Size = 0;
    // The first query passes no buffer and asks only for type and size, so MORE_DATA is as good as
    // OK here. The size test allows four bytes for each character and the terminator, 1040 bytes
    // for 259 characters, and refuses larger values before anything is allocated.
    long lStatus = a_store.QueryValue(c_szRoot, GetProductKeyName(), a_szName ? a_szName : "", &u32Type, nullptr, &u32Size);
    if ((lStatus != winreg::OK && lStatus != winreg::MORE_DATA) || (u32Type != winreg::TYPE_SZ && u32Type != winreg::TYPE_EXPAND_SZ) ||
        u32Size > (c_sMaxValueChars + 1) * 4)
    {
        return false;
    }
    // One zeroed byte more than the stored size, so that the text is terminated even when the
    // value was stored without its end.
    std::vector<char> vec((size_t)u32Size + 1, 0);
    if (a_store.QueryValue(c_szRoot, GetProductKeyName(), a_szName ? a_szName : "", &u32Type, vec.data(), &u32Size) != winreg::OK)
    {
        return false;
    }
    vec[std::min<size_t>(u32Size, vec.size() - 1)] = 0;
    const std::string str(vec.data());
    // The byte limit above is only a rough bound: 300 ASCII letters pass it and are refused here.
    if ((size_t)GetUtf16LengthFromUtf8(str.c_str()) > c_sMaxValueChars)
    {
        return false;
    }
    *a_pstr = str;
    return true;
}

// Creates the key when needed, so a write works before any Open. A null value is stored as empty
// text, a null name is refused, and the stored size includes the terminating zero.
bool WriteText(const char *a_szName, const char *a_szValue)
{
    winreg::Store store(StoreFolder());
    const char *szKey = GetProductKeyName();
    if (!a_szName || store.CreateKey(c_szRoot, szKey) != winreg::OK)
    {
        return false;
    }
    const std::string str = a_szValue ? a_szValue : "";
    return store.SetValue(c_szRoot, szKey, a_szName, winreg::TYPE_SZ, str.c_str(), (uint32_t)str.size() + 1) == winreg::OK;
}

// ---------------------------------------------------------------------------
// Removal that never follows a link. A folder is opened by descriptor, each
// part of a path below a trusted folder with O_NOFOLLOW, and entries are
// removed relative to their folder, so a link planted anywhere (or a folder
// swapped for one) leads nowhere.
// ---------------------------------------------------------------------------

enum ERemove
{
    REMOVE_ALL,      // the program's own data: files, links and folders go
    REMOVE_FOLDERS   // a folder that holds the operator's files: only folders that hold nothing go
};

// State shared by one whole removal. The keep list is borrowed and must outlive it. blKept records
// that something stayed on purpose, which is no failure; only iError decides the result.
struct Removal
{
    ERemove eremove;
    const std::vector<std::string> *pvecstrKeep; // whole paths that stay with everything in them
    bool blKept = false;
    int iError = 0;
};

// Compares the whole text of the path, with no normalising: a kept "/scans/" would not match
// "/scans". Entries therefore have to be written the way RemoveBelow and EmptyFolder build their
// paths.
bool IsKept(const Removal &a_removal, const std::string &a_strPath)
{
    return std::find(a_removal.pvecstrKeep->begin(), a_removal.pvecstrKeep->end(), a_strPath) != a_removal.pvecstrKeep->end();
}

// Keeps the first error only; the removal goes on after a failure, and later errors do not replace
// the one that is returned.
void Fail(Removal *a_premoval, int a_iErrno)
{
    if (!a_premoval->iError)
    {
        a_premoval->iError = a_iErrno;
    }
}

// Empties the open folder; true when nothing is left in it.
bool EmptyFolder(int a_iFd, const std::string &a_strPath, Removal *a_premoval, int a_iDepth)
{
    // Each level of recursion holds its folder open, so the depth is bounded. The descriptor
    // belongs to this method from the call on, which is why the early returns close it too.
    if (a_iDepth > 256)
    {
        Fail(a_premoval, ELOOP);
        close(a_iFd);
        return false;
    }
    // From here the stream owns the descriptor, and closedir at the end closes both.
    DIR *pdir = fdopendir(a_iFd);
    if (!pdir)
    {
        Fail(a_premoval, errno);
        close(a_iFd);
        return false;
    }
    bool blEmpty = true;
    // The names are collected before anything is removed, because deleting entries while readdir
    // walks the same folder leaves it open which entries it still reports.
    std::vector<std::string> vecstrNames;
    while (dirent *pdirent = readdir(pdir))
    {
        if (strcmp(pdirent->d_name, ".") != 0 && strcmp(pdirent->d_name, "..") != 0)
        {
            vecstrNames.emplace_back(pdirent->d_name);
        }
    }
    const int iFd = dirfd(pdir);
    for (const std::string &strName : vecstrNames)
    {
        const std::string strChild = a_strPath + "/" + strName;
        struct stat st;
        if (fstatat(iFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            // An entry that vanished since the listing is as good as removed; any other error
            // means the folder cannot be called empty.
            if (errno != ENOENT)
            {
                Fail(a_premoval, errno);
                blEmpty = false;
            }
            continue;
        }
        // Tested before the type, so a kept path stays whether it is a file, a link or a folder,
        // and is not entered. Clearing blEmpty also makes each folder above it stay: with "/a/b/c"
        // kept, neither "/a/b" nor "/a" is removed.
        if (IsKept(*a_premoval, strChild))
        {
            a_premoval->blKept = true;
            blEmpty = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
        {
            const int iFdChild = openat(iFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (iFdChild < 0)
            {
                Fail(a_premoval, errno);
                blEmpty = false;
                continue;
            }
            // The child call closes iFdChild on every path. When it returns false it has already
            // noted an error or a kept entry, so nothing is added here.
            if (!EmptyFolder(iFdChild, strChild, a_premoval, a_iDepth + 1))
            {
                blEmpty = false;
                continue;
            }
            if (unlinkat(iFd, strName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            {
                Fail(a_premoval, errno);
                blEmpty = false;
            }
            continue;
        }
        // Under REMOVE_FOLDERS a file or link counts as the operator's. With an empty folder A and
        // a folder B holding one picture, A goes, while B and the folder above it stay, and the
        // result is still success.
        if (a_premoval->eremove != REMOVE_ALL)
        {
            a_premoval->blKept = true;
            blEmpty = false;
            continue;
        }
        if (unlinkat(iFd, strName.c_str(), 0) != 0 && errno != ENOENT)
        {
            Fail(a_premoval, errno);
            blEmpty = false;
        }
    }
    closedir(pdir);
    return blEmpty;
}

// Opens the folder holding the last part of a_strRelative below a_strBase,
// refusing a link at every part; -1 with errno set when a part is missing or
// is no folder.
int OpenParentBelow(const std::string &a_strBase, const std::string &a_strRelative, std::string *a_pstrLast)
{
    // The base is trusted and may itself be reached through a link, so it is opened without
    // O_NOFOLLOW.
    int iFd = open(a_strBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0)
    {
        return -1;
    }
    std::vector<std::string> vecstrParts;
    size_t sStart = 0;
    while (sStart <= a_strRelative.size())
    {
        const size_t sSlash = a_strRelative.find('/', sStart);
        const std::string strPart = a_strRelative.substr(sStart, sSlash == std::string::npos ? std::string::npos : sSlash - sStart);
        // Empty parts and "." are dropped: "a//b/./c" becomes a, b, c. The loop below then opens a
        // and b, and the caller gets the descriptor of b and the name "c".
        if (!strPart.empty() && strPart != ".")
        {
            vecstrParts.push_back(strPart);
        }
        if (sSlash == std::string::npos)
        {
            break;
        }
        sStart = sSlash + 1;
    }
    // ".." is refused because it is no link, so O_NOFOLLOW would not stop it from climbing out of
    // the base. A path with no parts left has no last name to return.
    if (vecstrParts.empty() || std::find(vecstrParts.begin(), vecstrParts.end(), "..") != vecstrParts.end())
    {
        close(iFd);
        errno = EINVAL;
        return -1;
    }
    for (size_t s = 0; s + 1 < vecstrParts.size(); s++)
    {
        const int iFdNext = openat(iFd, vecstrParts[s].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close, which may change errno; the caller decides by errno whether the
        // folder was merely missing.
        const int iErrno = errno;
        close(iFd);
        if (iFdNext < 0)
        {
            errno = iErrno;
            return -1;
        }
        iFd = iFdNext;
    }
    *a_pstrLast = vecstrParts.back();
    // The caller owns this descriptor and must close it. For a path of a single part it is the
    // base itself.
    return iFd;
}

// Removes a_strRelative below the trusted folder a_strBase by the rule given;
// a missing folder counts as removed. 0 or the first errno that failed.
int RemoveBelow(const std::string &a_strBase, const std::string &a_strRelative, ERemove a_eremove, const std::vector<std::string> &a_vecstrKeep)
{
    std::string strLast;
    const int iFdParent = OpenParentBelow(a_strBase, a_strRelative, &strLast);
    if (iFdParent < 0)
    {
        // When a part on the way is missing or is no folder, the target cannot be there, and that
        // is the wanted outcome.
        return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
    }
    // This text serves the keep list and the log; the removal itself works on descriptors and
    // single names.
    const std::string strPath = a_strBase + "/" + a_strRelative;
    Removal removal{a_eremove, &a_vecstrKeep};
    struct stat st;
    if (IsKept(removal, strPath))
    {
        // kept whole
    }
    else if (fstatat(iFdParent, strLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno != ENOENT)
        {
            Fail(&removal, errno);
        }
    }
    else if (!S_ISDIR(st.st_mode))
    {
        // A link or a file where a folder was expected is removed itself,
        // never what it points at; the operator's one is left.
        if (a_eremove == REMOVE_ALL && unlinkat(iFdParent, strLast.c_str(), 0) != 0 && errno != ENOENT)
        {
            Fail(&removal, errno);
        }
    }
    else
    {
        // The folder goes only when EmptyFolder reports it empty. If it does not, the reason is
        // already in the record: an error, which is returned, or a kept entry, which is only
        // logged.
        const int iFd = openat(iFdParent, strLast.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (iFd < 0)
        {
            Fail(&removal, errno);
        }
        else if (EmptyFolder(iFd, strPath, &removal, 0) && unlinkat(iFdParent, strLast.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        {
            Fail(&removal, errno);
        }
    }
    close(iFdParent);
    if (removal.blKept)
    {
        OSLOG(4, "keep: what the operator put in %s stays", strPath.c_str());
    }
    return removal.iError;
}

// A whole path by the same rule: its folder is trusted, its last part is not.
int RemovePath(const std::string &a_strPath, ERemove a_eremove, const std::vector<std::string> &a_vecstrKeep)
{
    if (a_strPath.empty() || a_strPath[0] != '/')
    {
        // An empty path is a folder that is not configured, so there is nothing to do and no
        // error. A relative path is refused, since it would depend on the current directory.
        return a_strPath.empty() ? 0 : EINVAL;
    }
    std::string str = a_strPath;
    while (str.size() > 1 && str.back() == '/')
    {
        str.pop_back();
    }
    // Splits after the trailing slashes are gone: "/var/x/" becomes the base "/var" and the last
    // part "x". The root itself is refused below.
    const size_t sSlash = str.rfind('/');
    const std::string strBase = sSlash == 0 ? "/" : str.substr(0, sSlash);
    if (str == "/")
    {
        return EINVAL;
    }
    return RemoveBelow(strBase, str.substr(sSlash + 1), a_eremove, a_vecstrKeep);
}

// The part of a path below "<profiles>/<user>/", compared byte by byte; empty
// when the path lies elsewhere.
std::string InsideProfile(const std::string &a_strPath, const std::string &a_strProfiles, const std::string &a_strUser)
{
    // The closing slash keeps similar names apart: for user u1, "/home/u1/data/x" gives "data/x",
    // but "/home/u12/data/x" gives nothing. The profile folder itself also gives nothing.
    const std::string strPrefix = a_strProfiles + "/" + a_strUser + "/";
    if (a_strPath.size() > strPrefix.size() && a_strPath.compare(0, strPrefix.size(), strPrefix) == 0)
    {
        return a_strPath.substr(strPrefix.size());
    }
    return std::string();
}

// Where a user's registry store lies inside that user's profile: the store's
// own folder names below ".config".
std::string StoreInsideProfile()
{
    // Takes the last two parts of this user's store path: "/p/q/A/B" gives ".config/A/B". A path
    // with fewer than two parts falls back to ".config/registry".
    const std::string strStore = StoreFolder();
    const size_t sLast = strStore.rfind('/');
    const size_t sCompany = sLast == std::string::npos || sLast == 0 ? std::string::npos : strStore.rfind('/', sLast - 1);
    return ".config" + (sCompany == std::string::npos ? std::string("/registry") : strStore.substr(sCompany));
}

// Another user's store folder, each part below the profiles folder checked to
// be a folder and no link; empty when it is not there.
std::string OtherUserStore(const std::string &a_strProfiles, const std::string &a_strUser, int *a_piErrno)
{
    std::string strLast;
    const std::string strRelative = a_strUser + "/" + StoreInsideProfile();
    // The file name is appended because OpenParentBelow stops one part short; this way it walks
    // into the store folder itself and hands back the file's name for the check below.
    const int iFd = OpenParentBelow(a_strProfiles, strRelative + "/HKEY_CURRENT_USER.reg", &strLast);
    if (iFd < 0)
    {
        *a_piErrno = errno;
        return std::string();
    }
    struct stat st;
    const bool blThere = fstatat(iFd, strLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    *a_piErrno = blThere ? 0 : (errno ? errno : ENOENT);
    close(iFd);
    return blThere ? a_strProfiles + "/" + strRelative : std::string();
}

// A store rewritten by another user's clean-up goes back to the owner of its
// folder, so that its user can still write it.
void GiveBackStore(const std::string &a_strFolder)
{
    // Only root can give files to another user, and only root needs to.
    if (geteuid() != 0)
    {
        return;
    }
    const int iFd = open(a_strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat stFolder;
    if (iFd < 0 || fstat(iFd, &stFolder) != 0)
    {
        if (iFd >= 0)
        {
            close(iFd);
        }
        return;
    }
    DIR *pdir = fdopendir(iFd);
    if (!pdir)
    {
        close(iFd);
        return;
    }
    while (dirent *pdirent = readdir(pdir))
    {
        struct stat st;
        // Only regular files whose owner differs from the folder's are touched; links, subfolders
        // and files that already fit stay as they are.
        if (fstatat(dirfd(pdir), pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid != stFolder.st_uid)
        {
            fchownat(dirfd(pdir), pdirent->d_name, stFolder.st_uid, stFolder.st_gid, AT_SYMLINK_NOFOLLOW);
        }
    }
    closedir(pdir);
}

// A key that is not there counts as deleted, so the clean-up can be run twice. a_szName is used
// for the log line only.
bool DeleteKeyInStore(const std::string &a_strStore, const char *a_szName)
{
    winreg::Store store(a_strStore);
    const long lStatus = store.DeleteTree(c_szRoot, GetProductKeyName());
    if (lStatus != winreg::OK && lStatus != winreg::NOT_FOUND)
    {
        OSLOG(1, "Unable to delete registry: %s (%ld)", a_szName, lStatus);
        return false;
    }
    return true;
}

// The folders the operator chose, remembered in a store: they stay wherever
// they lie.
void AddRemembered(const std::string &a_strStore, std::vector<std::string> *a_pvecstrKeep)
{
    const winreg::Store store(a_strStore);
    for (const char *szName : {"SrcFolder", "DestFolder"})
    {
        std::string str;
        // Only absolute paths are taken. Trailing slashes are cut because IsKept compares the text
        // exactly.
        if (QueryText(store, szName, &str) && str.size() > 1 && str[0] == '/')
        {
            while (str.size() > 1 && str.back() == '/')
            {
                str.pop_back();
            }
            a_pvecstrKeep->push_back(str);
        }
    }
}

// Without a configuration the answer is empty text, which RemovePath treats as nothing to remove.
const char *Cfg(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}
} // namespace

// ---------------------------------------------------------------------------

struct CUserRegistry::Impl
{
    // While this is false the reads return their defaults without touching the store.
    bool blOpen = false;
    std::string strStore;
};

CUserRegistry::CUserRegistry() : m_pimpl(new Impl())
{
}

CUserRegistry::~CUserRegistry()
{
    delete m_pimpl;
}

// Fails when already open, and also when the key is missing and may not or cannot be created. The
// store folder is fixed here for the reads that follow.
bool CUserRegistry::Open(bool a_blCreate)
{
    if (m_pimpl->blOpen)
    {
        return false;
    }
    m_pimpl->strStore = StoreFolder();
    winreg::Store store(m_pimpl->strStore);
    if (store.KeyExists(c_szRoot, GetProductKeyName()) != winreg::OK && (!a_blCreate || store.CreateKey(c_szRoot, GetProductKeyName()) != winreg::OK))
    {
        return false;
    }
    m_pimpl->blOpen = true;
    return true;
}

void CUserRegistry::Close()
{
    m_pimpl->blOpen = false;
}

// The default stands in only for a value that is missing, not text or too long. Text without
// digits, such as "yes", reads as 0 and so as false, whatever the default.
bool CUserRegistry::ReadBool(const char *a_szName, bool a_blDefault)
{
    std::string str;
    if (!m_pimpl->blOpen || !QueryText(winreg::Store(m_pimpl->strStore), a_szName, &str))
    {
        return a_blDefault;
    }
    return DecimalOf(str.c_str()) != 0;
}

int32_t CUserRegistry::ReadInt(const char *a_szName, int32_t a_i32Default)
{
    std::string str;
    if (!m_pimpl->blOpen || !QueryText(winreg::Store(m_pimpl->strStore), a_szName, &str))
    {
        return a_i32Default;
    }
    return DecimalOf(str.c_str());
}

std::string CUserRegistry::ReadString(const char *a_szName, const char *a_szDefault)
{
    std::string str;
    if (!m_pimpl->blOpen || !QueryText(winreg::Store(m_pimpl->strStore), a_szName, &str))
    {
        return a_szDefault ? a_szDefault : "";
    }
    return str;
}

bool WriteRegistryBool(const char *a_szName, bool a_blValue)
{
    return WriteText(a_szName, a_blValue ? "1" : "0");
}

// The longest number, "-2147483648", takes 11 characters and the terminator, so the buffer holds
// any value.
bool WriteRegistryInt(const char *a_szName, int32_t a_i32Value)
{
    char sz[16];
    SStrPrintf(sz, sizeof(sz), "%d", (int)a_i32Value);
    return WriteText(a_szName, sz);
}

bool WriteRegistryString(const char *a_szName, const char *a_szValue)
{
    return WriteText(a_szName, a_szValue);
}

// While no configuration exists the fixed name is returned but not stored, so a later call can
// still build the real one. GetProductShortName runs under the lock and must not call back here,
// since the mutex is not recursive.
const char *GetProductKeyName()
{
    std::lock_guard<std::mutex> lock(s_mutexKeyName);
    if (!s_szKeyName[0] && g_poscfg)
    {
        SStrPrintf(s_szKeyName, sizeof(s_szKeyName), "SOFTWARE\\%s\\%s", g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME),
                   GetProductShortName());
    }
    return s_szKeyName[0] ? s_szKeyName : "SOFTWARE\\FOLIO";
}

bool EnableBackupRestore()
{
    return true;
}

// Without a user name this deletes the current user's key and ignores a_szProfilesFolder. With
// one, the name must be a single path part, because it is joined to the profiles folder; a slash,
// "." or ".." is refused. A user whose store is not found gives false.
bool DeleteProductKey(const char *a_szUserName, const char *a_szProfilesFolder)
{
    if (!a_szUserName || !a_szUserName[0])
    {
        return DeleteKeyInStore(StoreFolder(), GetProductKeyName());
    }
    if (!EnableBackupRestore() || !a_szProfilesFolder || strchr(a_szUserName, '/') || !strcmp(a_szUserName, ".") || !strcmp(a_szUserName, ".."))
    {
        return false;
    }
    int iErrno = 0;
    const std::string strStore = OtherUserStore(a_szProfilesFolder, a_szUserName, &iErrno);
    if (strStore.empty())
    {
        OSLOG(1, "Unable to load user registry: %s (%ld)", a_szUserName, (long)iErrno);
        return false;
    }
    const bool blDeleted = DeleteKeyInStore(strStore, a_szUserName);
    // Done even when the deletion failed, and after it, since it is the rewriting that can change
    // the owner of the store's files.
    GiveBackStore(strStore);
    return blDeleted;
}

bool PerformUninstallCleanup(int32_t a_i32Mode)
{
    // This user and the profiles folder: the parent of the home folder, or
    // "/home" for a home folder right below the root ("/root").
    std::string strUser;
    std::string strProfiles;
    // Bit 0 of the mode asks for the removal. The record lies in storage that later passwd calls
    // may overwrite, so its texts are copied at once.
    const struct passwd *ppasswd = (a_i32Mode & 1) ? getpwuid(geteuid()) : nullptr;
    if (ppasswd && ppasswd->pw_name)
    {
        strUser = ppasswd->pw_name;
        strProfiles = ppasswd->pw_dir ? ppasswd->pw_dir : "";
        while (strProfiles.size() > 1 && strProfiles.back() == '/')
        {
            strProfiles.pop_back();
        }
        const size_t sSlash = strProfiles.rfind('/');
        if (strProfiles.empty() || strProfiles[0] != '/' || sSlash == std::string::npos || strProfiles == "/")
        {
            strProfiles.clear();
        }
        else
        {
            // "/home/u1" gives "/home", and "/root" gives "/home" as well. If no folder can be
            // worked out, the empty text lets the other overload remove this user's own data and
            // then return false.
            strProfiles = sSlash == 0 ? "/home" : strProfiles.substr(0, sSlash);
        }
    }
    return PerformUninstallCleanup(a_i32Mode, strProfiles.c_str(), strUser.c_str());
}

bool PerformUninstallCleanup(int32_t a_i32Mode, const char *a_szProfilesFolder, const char *a_szUserName)
{
    OSLOG(4, "perform uninstall");
    if (!(a_i32Mode & 1))
    {
        return true;
    }
    bool blOk = true;
    char szPath[1024];

    // What the operator chose stays, wherever it lies.
    std::vector<std::string> vecstrKeep;
    // Must come before DeleteProductKey, which deletes the values that name these folders.
    AddRemembered(StoreFolder(), &vecstrKeep);
    char szImages[1024];
    GetTempImagesFolder(szImages, sizeof(szImages));
    // Has to stay the last entry: the images pass below drops exactly this one from its copy of
    // the list, as otherwise the images folder would be kept whole and not searched for empty
    // folders.
    vecstrKeep.push_back(szImages);

    GetInstallFilesFolder(szPath, sizeof(szPath));
    OSLOG(4, "remove: %s", szPath);
    if (RemovePath(szPath, REMOVE_ALL, vecstrKeep) != 0)
    {
        OSLOG(1, "Unable to delete install files folder: %s", szPath);
        blOk = false;
    }
    SStrCpy(szPath, sizeof(szPath), Cfg(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
    if (RemovePath(szPath, REMOVE_ALL, vecstrKeep) != 0)
    {
        OSLOG(1, "Unable to delete common log folder: %s", szPath);
        blOk = false;
    }
    // The call stands on the left of && so that it runs even after an earlier step failed; one
    // failure makes the result false but does not stop the rest.
    blOk = DeleteProductKey(nullptr, nullptr) && blOk;
    // The images folder itself loses only the folders that hold nothing.
    const std::vector<std::string> vecstrKeepInImages(vecstrKeep.begin(), vecstrKeep.end() - 1);
    if (RemovePath(szImages, REMOVE_FOLDERS, vecstrKeepInImages) != 0)
    {
        OSLOG(1, "Unable to delete user image folder: %s", szImages);
        blOk = false;
    }
    char szUserLog[1024];
    SStrCpy(szUserLog, sizeof(szUserLog), Cfg(OS_CFGTAG_ROOTMODELDIRECTORYUSER));
    if (RemovePath(szUserLog, REMOVE_ALL, vecstrKeep) != 0)
    {
        OSLOG(1, "Unable to delete user log folder: %s", szUserLog);
        blOk = false;
    }

    // Tested only now, because this user's own data can be removed without knowing the name or the
    // profiles folder; the two serve the pass over the other users.
    if (!a_szUserName || !a_szUserName[0])
    {
        OSLOG(1, "Unable to get current user name");
        return false;
    }
    if (!a_szProfilesFolder || a_szProfilesFolder[0] != '/')
    {
        OSLOG(1, "Unable to Users path");
        return false;
    }
    std::string strProfiles = a_szProfilesFolder;
    while (strProfiles.size() > 1 && strProfiles.back() == '/')
    {
        strProfiles.pop_back();
    }
    // This user's folders serve as the pattern for the others: "/home/u1/data/x" gives "data/x",
    // which becomes "/home/u2/data/x" for u2. A folder outside the profile gives empty text, and
    // its step is skipped for the others.
    const std::string strImagesInProfile = InsideProfile(szImages, strProfiles, a_szUserName);
    const std::string strLogInProfile = InsideProfile(szUserLog, strProfiles, a_szUserName);

    DIR *pdir = opendir(strProfiles.c_str());
    if (!pdir)
    {
        // Without a profiles folder there are no other users to treat, so the result so far
        // stands.
        return (errno == ENOENT) ? blOk : false;
    }
    std::vector<std::string> vecstrUsers;
    while (dirent *pdirent = readdir(pdir))
    {
        struct stat st;
        // The current user is left out, having been treated above. A link is no profile folder
        // here, so it is skipped.
        if (strcmp(pdirent->d_name, ".") != 0 && strcmp(pdirent->d_name, "..") != 0 && strcmp(pdirent->d_name, a_szUserName) != 0 &&
            fstatat(dirfd(pdir), pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        {
            vecstrUsers.emplace_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    std::sort(vecstrUsers.begin(), vecstrUsers.end());
    for (const std::string &strUser : vecstrUsers)
    {
        // Made anew for each user, so one user's chosen folders do not protect paths of another.
        // It is filled before the deletion below removes that user's key.
        std::vector<std::string> vecstrKeepUser;
        int iErrno = 0;
        const std::string strStore = OtherUserStore(strProfiles, strUser, &iErrno);
        if (!strStore.empty())
        {
            AddRemembered(strStore, &vecstrKeepUser);
        }
        blOk = DeleteProductKey(strUser.c_str(), strProfiles.c_str()) && blOk;
        if (!strImagesInProfile.empty() && RemoveBelow(strProfiles, strUser + "/" + strImagesInProfile, REMOVE_FOLDERS, vecstrKeepUser) != 0)
        {
            OSLOG(1, "Unable to delete user image folder: %s", (strProfiles + "/" + strUser + "/" + strImagesInProfile).c_str());
            blOk = false;
        }
        if (!strLogInProfile.empty())
        {
            // Protects the images folder in case it lies inside the log folder, which is removed
            // with everything in it. When the images lie outside the profile, this entry ends in a
            // slash and matches nothing.
            vecstrKeepUser.push_back(strProfiles + "/" + strUser + "/" + strImagesInProfile);
            if (RemoveBelow(strProfiles, strUser + "/" + strLogInProfile, REMOVE_ALL, vecstrKeepUser) != 0)
            {
                OSLOG(1, "Unable to delete user log folder: %s", (strProfiles + "/" + strUser + "/" + strLogInProfile).c_str());
                blOk = false;
            }
        }
    }
    errno = 0;
    return blOk;
}
