// The folder layout of the configuration store: the program's names, the three
// families of roots (machine-wide, per-user, shared) and their sub-folders, the
// run's log folder, the configuration files; and the housekeeping thread that
// prunes the log folders of old runs.
//
// Where the folders live on this platform: per-user data under
// $XDG_DATA_HOME (~/.local/share), machine-wide data under VPL_APPDATADIR or
// /var/lib, the system folder /etc; an override file beside the program
// ("<program>_override.ini", section main, keys root and writeable) and the
// variables VPL_SHGETFOLDERPATH, VPL_APPDATADIR and VPL_LOGDIR move them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservicesimpl.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{
// The cached folder mode: -1 until OsCfgUseUsersFolder has worked it out, afterwards bit 0 for
// per-user folders, with 2 added in the cases where that function starts from base 2. It is read
// and written through atomics because threads may ask at the same time.
int32_t s_i32UseUsersFolder = -1;

// The default user's profile, whose last component names the folder that the
// service case swaps for the user's own.
const char s_szDefaultProfile[] = "/home/default";

// One entry of the pruning list: 512 + 8 + 1 bytes, padded to 528.
struct CfgLogFolder
{
    char szPath[OS_CFG_PATHSIZE];
    // Taken from the digits in the folder's name, not from the file system, so copying or touching
    // a folder does not change its age.
    int64_t i64Time;
    // Starts at 0, which means the folder may go. It is set for the groups that stay, and also
    // once a folder has been picked for deletion, so that the picking loop cannot choose it twice.
    uint8_t u8Keep;
    uint8_t au8Pad[7];
};
static_assert(sizeof(CfgLogFolder) == 528, "log folder entries are 528 bytes");

// Works on ASCII letters only and does not depend on the locale, so the bytes of UTF-8 characters
// stay intact.
void CfgLower(char *a_sz)
{
    for (; *a_sz; a_sz++)
    {
        if (*a_sz >= 'A' && *a_sz <= 'Z')
        {
            *a_sz = (char)(*a_sz + 32);
        }
    }
}

// The folder part of a path (empty without a separator).
void CfgFolderOf(char *a_szPath)
{
    char *psz = strrchr(a_szPath, '/');
    if (!psz)
    {
        a_szPath[0] = 0;
        return;
    }
    // A separator in first place is kept, so "/x" gives "/" and "/" stays "/". Code that climbs in
    // a loop therefore has to test for "/" itself, since the path never becomes empty.
    if (psz == a_szPath)
    {
        a_szPath[1] = 0;
        return;
    }
    *psz = 0;
}

// The last component of a folder path, copied.
void CfgLastComponent(const char *a_szPath, char *a_szName, size_t a_sizetName)
{
    char szPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szPath, sizeof(szPath), a_szPath);
    size_t sizet = strlen(szPath);
    // Trailing separators go first, so "/a/b/" gives "b" like "/a/b". A lone "/" is kept, and
    // callers that need a real name test for it.
    while (sizet > 1 && szPath[sizet - 1] == '/')
    {
        szPath[--sizet] = 0;
    }
    OsCfgCopyCut(a_szName, a_sizetName, OsCfgPathFileName(szPath));
}

// The result is built in a scratch buffer, so a_szDst may be the same buffer as a_szFolder. No
// size is passed: the destination must hold OS_CFG_PATHSIZE bytes.
void CfgJoin(char *a_szDst, const char *a_szFolder, const char *a_szPart)
{
    char szScratch[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szScratch, sizeof(szScratch), a_szFolder);
    OsCfgPathAppend(szScratch, sizeof(szScratch), a_szPart);
    OsCfgCopyCut(a_szDst, OS_CFG_PATHSIZE, szScratch);
}

// A folder placed under a prefix folder: the whole absolute path goes below it,
// as a path on another drive would lose only its drive letter.
void CfgUnderPrefix(char *a_szPath, const char *a_szPrefix)
{
    // An empty prefix means no move, so callers apply this without asking first. With the prefix
    // "/mnt/t", "/var/lib/x" becomes "/mnt/t/var/lib/x". Applying it twice would nest the path
    // twice.
    if (!a_szPrefix[0] || !a_szPath[0])
    {
        return;
    }
    char szScratch[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szScratch, sizeof(szScratch), a_szPrefix);
    OsCfgPathAppend(szScratch, sizeof(szScratch), a_szPath);
    OsCfgCopyCut(a_szPath, OS_CFG_PATHSIZE, szScratch);
}

// Replaces the first "/a_szFrom/" by "/a_szTo/"; false when it is not there.
bool CfgSwapComponent(char *a_szPath, size_t a_sizetPath, const char *a_szFrom, const char *a_szTo)
{
    char szFrom[300];
    char szTo[300];
    SStrPrintf(szFrom, sizeof(szFrom), "/%s/", a_szFrom);
    SStrPrintf(szTo, sizeof(szTo), "/%s/", a_szTo);
    char szPath[OS_CFG_PATHSIZE + 2];
    // The added slash lets the last component match as well. With "default" swapped for "u1",
    // "/home/default" gives "/home/u1", while "/home/defaults" is not touched because the slashes
    // on both sides demand a whole component.
    SStrPrintf(szPath, sizeof(szPath), "%s/", a_szPath);
    char *psz = strstr(szPath, szFrom);
    if (!psz)
    {
        return false;
    }
    char szOut[OS_CFG_PATHSIZE * 2];
    *psz = 0;
    // The text was cut at the match, so this joins the part before it, the new component and what
    // follows the old one. The slash added above is taken off again afterwards.
    SStrPrintf(szOut, sizeof(szOut), "%s%s%s", szPath, szTo, psz + strlen(szFrom));
    OsCfgPathCopy(a_szPath, a_sizetPath, szOut);
    size_t sizet = strlen(a_szPath);
    if (sizet > 1 && a_szPath[sizet - 1] == '/')
    {
        a_szPath[sizet - 1] = 0;
    }
    return true;
}

// The home folder of the process account, or of a named user.
bool CfgHome(const char *a_szUser, char *a_szHome, size_t a_sizetHome)
{
    a_szHome[0] = 0;
    // HOME describes the process account, so it is not consulted for a named user; that one is
    // looked up in the account database.
    if (!a_szUser)
    {
        OsCfgGetEnv("HOME", "", a_sizetHome, a_szHome, false);
        if (a_szHome[0])
        {
            return true;
        }
    }
    struct passwd pw;
    struct passwd *ppw = nullptr;
    char szBuffer[4096];
    // The reentrant calls put the strings of the record into szBuffer, so pw_dir has to be copied
    // out before this function returns. A missing account is not an error code but a null ppw,
    // which is why both are tested.
    int i = a_szUser ? getpwnam_r(a_szUser, &pw, szBuffer, sizeof(szBuffer), &ppw) : getpwuid_r(geteuid(), &pw, szBuffer, sizeof(szBuffer), &ppw);
    if (i == 0 && ppw && ppw->pw_dir)
    {
        OsCfgCopyCut(a_szHome, a_sizetHome, ppw->pw_dir);
    }
    errno = 0;
    return a_szHome[0] != 0;
}

// A per-user base folder: the variable when it holds an absolute path, else
// the home folder and the usual place below it.
bool CfgUserBase(const char *a_szUser, const char *a_szVariable, const char *a_szBelowHome, char *a_szPath, size_t a_sizetPath)
{
    a_szPath[0] = 0;
    // The variable belongs to the process account and is skipped for a named user. A relative
    // value is dropped and the home folder is used in its place.
    if (!a_szUser && a_szVariable)
    {
        OsCfgGetEnv(a_szVariable, "", a_sizetPath, a_szPath, false);
        if (a_szPath[0] == '/')
        {
            OsCfgPathClean(a_szPath);
            return true;
        }
        a_szPath[0] = 0;
    }
    char szHome[OS_CFG_PATHSIZE];
    if (!CfgHome(a_szUser, szHome, sizeof(szHome)))
    {
        return false;
    }
    OsCfgPathCopy(a_szPath, a_sizetPath, szHome);
    if (a_szBelowHome[0])
    {
        OsCfgPathAppend(a_szPath, a_sizetPath, a_szBelowHome);
    }
    return true;
}

// Reads a switch: missing, empty, "0" and words such as "yes" all parse to 0 and mean off, while
// any other number, negative ones included, means on.
bool CfgEnvNumberSet(const char *a_szName)
{
    return OsCfgGetEnvLong(a_szName, 0) != 0;
}

// 2. The override file beside the program and the override variables.
void CfgOverride(const char *a_szApp, char *a_szRoot, char *a_szWriteable, bool *a_pblSingleRoot)
{
    // Sources are tried in order: the file's root key, the root key of an inherited override file,
    // the writeable key, and last the variable. The first that gives a folder ends the search, so
    // at most one of the two outputs is filled. Both buffers must hold OS_CFG_PATHSIZE bytes.
    a_szRoot[0] = 0;
    a_szWriteable[0] = 0;
    *a_pblSingleRoot = false;
    char szOverride[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szOverride, sizeof(szOverride), a_szApp);
    // The pointer leads into szOverride, so the extension is cut in place. Searching from the file
    // name keeps a dot in a folder name from being taken for it: "/opt/a.b/prog.bin" becomes
    // "/opt/a.b/prog_override.ini".
    char *pszName = (char *)OsCfgPathFileName(szOverride);
    char *pszDot = strrchr(pszName, '.');
    if (pszDot)
    {
        *pszDot = 0;
    }
    SStrCat(szOverride, sizeof(szOverride), "_override.ini");
    if (OsCfgPathExists(szOverride))
    {
        if (COsCfgImpl::ProfileRead(szOverride, "main", "root", a_szRoot, OS_CFG_PATHSIZE, true) == OS_STS_SUCCESS)
        {
            // Publishes the file that supplied the root. A program started from this process
            // inherits the variable and, when its own override file has no root, reads the key
            // from there.
            if (OsCfgSetEnv("VPL_OVERRIDEINI", szOverride) != OS_STS_SUCCESS)
            {
                OSLOG(1, "SetEnv error...<%s> <%s>", "VPL_OVERRIDEINI", szOverride);
            }
        }
        else
        {
            char szInherited[OS_CFG_PATHSIZE];
            OsCfgGetEnv("VPL_OVERRIDEINI", "", sizeof(szInherited), szInherited, false);
            if (szInherited[0])
            {
                COsCfgImpl::ProfileRead(szInherited, "main", "root", a_szRoot, OS_CFG_PATHSIZE, true);
            }
        }
        OsCfgPathClean(a_szRoot);
        // A root makes the writeable key and the variable irrelevant, so a_szWriteable stays empty
        // and the single-root flag false.
        if (a_szRoot[0])
        {
            return;
        }
        COsCfgImpl::ProfileRead(szOverride, "main", "writeable", a_szWriteable, OS_CFG_PATHSIZE, true);
        OsCfgPathClean(a_szWriteable);
    }
    if (!a_szRoot[0] && !a_szWriteable[0])
    {
        // Only this variable raises the single-root flag. Its folder is used like a writeable one,
        // and SetDirectories later points the other families at the program's own root.
        OsCfgGetEnv("VPL_SHGETFOLDERPATH", "", OS_CFG_PATHSIZE, a_szWriteable, false);
        OsCfgPathClean(a_szWriteable);
        *a_pblSingleRoot = a_szWriteable[0] != 0;
    }
}

void CfgCreate(const char *a_szFolder)
{
    if (a_szFolder[0] && !OsCfgPathExists(a_szFolder))
    {
        OsFileCreateDirectory(a_szFolder, nullptr);
    }
}

// A folder that a machine's users share gets the shared folder mode when this
// run made it; one that belongs to this user alone is made private.
void CfgCreateWithMode(const char *a_szFolder, uint32_t a_u32Mode)
{
    if (!a_szFolder[0] || OsCfgPathExists(a_szFolder))
    {
        return;
    }
    // The mode is set only on a folder that this call created, so an existing one keeps what its
    // owner chose. chmod is not narrowed by the process umask, so the folder ends with exactly the
    // requested bits.
    if (OsFileCreateDirectory(a_szFolder, nullptr) == OS_STS_SUCCESS)
    {
        char szPath[OS_CFG_PATHSIZE];
        OsCfgPathCopy(szPath, sizeof(szPath), a_szFolder);
        chmod(szPath, (mode_t)a_u32Mode);
        errno = 0;
    }
}

// The name of the folder above the program's folder, and whether the program
// lies in a folder named "lib" (then the name above it is the model's, and the
// returned name the one above that).
bool CfgProgramInLib(const char *a_szHome, char *a_szModel, size_t a_sizetModel, char *a_szAbove, size_t a_sizetAbove)
{
    // "/opt/br/m1/lib" returns true with the model "m1" and the name above "br". "/opt/m1/bin"
    // returns false with an empty model and "m1" above.
    char szFolder[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szFolder, sizeof(szFolder), a_szHome);
    char szName[OS_CFG_PATHSIZE];
    CfgLastComponent(szFolder, szName, sizeof(szName));
    CfgFolderOf(szFolder);
    bool blLib = !strcasecmp(szName, "lib");
    a_szModel[0] = 0;
    if (blLib)
    {
        CfgLastComponent(szFolder, a_szModel, a_sizetModel);
        CfgFolderOf(szFolder);
    }
    CfgLastComponent(szFolder, a_szAbove, a_sizetAbove);
    return blLib;
}
} // namespace

// ---------------------------------------------------------------------------
// Special folders and the users-folder mode
// ---------------------------------------------------------------------------

void OsCfgGetSpecialFolder(char *a_szPath, size_t a_sizetPath, EOSSPECIALFOLDER a_eosspecialfolder)
{
    if (!a_szPath || !a_sizetPath)
    {
        return;
    }
    // The function returns nothing, so an empty string is the only sign of failure. Clearing the
    // buffer first makes that hold for an unknown folder, a missing home and a path that is too
    // long.
    memset(a_szPath, 0, a_sizetPath);
    // Made in full first: a path cut to the caller's buffer would name another folder.
    char szPath[OS_CFG_PATHSIZE * 2] = {};
    const size_t sizetPath = sizeof(szPath);
    // A process working for the logged-on user under another account (an
    // administrator's) uses that user's folders.
    char szReal[256];
    // szFor stays null for the ordinary case, which lets CfgUserBase honour the process's own
    // variables. With a name it goes by that user's account entry instead.
    const char *szUser = OsCfgGetUserName(szReal, sizeof(szReal));
    const char *szFor = (szReal[0] && szUser[0]) ? szUser : nullptr;
    // This switch moves application data from the data folder to the state folder, for the user's
    // own and the default profile alike, so both keep the same shape.
    const bool blLocal = CfgEnvNumberSet("VPL_USEUSERSFOLDERLOCAL");
    bool blOk = true;
    switch (a_eosspecialfolder)
    {
    case OS_SPECIALFOLDER_APPDATA:
        blOk = blLocal ? CfgUserBase(szFor, "XDG_STATE_HOME", ".local/state", szPath, sizetPath)
                       : CfgUserBase(szFor, "XDG_DATA_HOME", ".local/share", szPath, sizetPath);
        break;
    case OS_SPECIALFOLDER_DESKTOP:
        blOk = CfgUserBase(szFor, "XDG_DESKTOP_DIR", "Desktop", szPath, sizetPath);
        break;
    case OS_SPECIALFOLDER_PROFILE:
        blOk = CfgUserBase(szFor, nullptr, "", szPath, sizetPath);
        break;
    case OS_SPECIALFOLDER_DEFAULTAPPDATA:
        OsCfgPathCopy(szPath, sizetPath, s_szDefaultProfile);
        OsCfgPathAppend(szPath, sizetPath, blLocal ? ".local/state" : ".local/share");
        break;
    case OS_SPECIALFOLDER_DEFAULTDESKTOP:
        OsCfgPathCopy(szPath, sizetPath, s_szDefaultProfile);
        OsCfgPathAppend(szPath, sizetPath, "Desktop");
        break;
    case OS_SPECIALFOLDER_DEFAULTPROFILE:
        OsCfgPathCopy(szPath, sizetPath, s_szDefaultProfile);
        break;
    case OS_SPECIALFOLDER_COMMONAPPDATA:
        OsCfgGetEnv("VPL_APPDATADIR", "/var/lib", OS_CFG_PATHSIZE, szPath, false);
        OsCfgPathClean(szPath);
        break;
    case OS_SPECIALFOLDER_PROGRAMFILES:
    case OS_SPECIALFOLDER_PROGRAMFILES32:
        OsCfgPathCopy(szPath, sizetPath, "/opt");
        break;
    case OS_SPECIALFOLDER_WINDOWS:
        OsCfgPathCopy(szPath, sizetPath, "/usr/share");
        break;
    case OS_SPECIALFOLDER_SYSTEM:
        OsCfgPathCopy(szPath, sizetPath, g_oscfghooks.szSystemFolder ? g_oscfghooks.szSystemFolder : "/etc");
        break;
    case OS_SPECIALFOLDER_COMMONPROGRAMS:
        OsCfgPathCopy(szPath, sizetPath, "/usr/share/applications");
        break;
    default:
        OSLOG(1, "unrecognized eosspecialfolder...%d", (int)a_eosspecialfolder);
        blOk = false;
        break;
    }
    // The path is handed over only if it fits whole with its terminator; otherwise the cleared
    // buffer stays empty.
    if (blOk && strlen(szPath) < a_sizetPath)
    {
        memcpy(a_szPath, szPath, strlen(szPath) + 1);
    }
}

// Works the mode out once and caches it. Threads that arrive together may each compute it, and the
// last store stays. The full form returns the raw value; the short form returns 1 only for exactly
// 1, so a session with value 3 reads as 0 there although its bit 0 is on.
int32_t OsCfgUseUsersFolder(bool a_blFull)
{
    int32_t i32 = __atomic_load_n(&s_i32UseUsersFolder, __ATOMIC_ACQUIRE);
    if (i32 < 0)
    {
        if (OsCfgIsWia())
        {
            i32 = 2;
        }
        else
        {
            // In these cases bit 1 is set whatever the variable or the program path say, which
            // keeps the short form at 0.
            const int32_t i32Base = (OsCfgIsWinXp() || OsCfgGetSessionFlags(true)) ? 2 : 0;
            char szValue[16];
            OsCfgGetEnv("VPL_USEUSERSFOLDER", "", sizeof(szValue), szValue, false);
            if (szValue[0])
            {
                // The variable is combined with the base: "1" gives 1 in a plain run and 3 on base
                // 2, while "0" leaves the base alone. When it is set, neither the program path nor
                // the brand file is looked at.
                i32 = i32Base | OsCfgStrToLong(szValue);
            }
            else
            {
                char szApp[OS_CFG_PATHSIZE];
                OsCfgGetAppPath(szApp, sizeof(szApp));
                CfgLower(szApp);
                for (char *psz = szApp; *psz; psz++)
                {
                    *psz = (*psz == '\\') ? '/' : *psz;
                }
                // Per-user folders start on, apart from the one system tested here. The folder
                // names below turn them off, and the brand's common file has the last word.
                bool blOn = !OsCfgIsWinXp();
                for (const char *szMarker : {"/lumen_20", "/lumen_30", "/vpl_tarvinfb/", "/vpl_r3400/", "/vpl_qbt/"})
                {
                    if (strstr(szApp, szMarker))
                    {
                        blOn = false;
                    }
                }
                // A folder whose name begins with this prefix switches the mode off, unless the
                // path also holds the one excepted folder.
                if (strstr(szApp, "/vpl_m") && !strstr(szApp, "/vpl_m50net/"))
                {
                    blOn = false;
                }
                char szCommon[OS_CFG_PATHSIZE];
                OsCfgGetBrandCommonFile(szCommon, sizeof(szCommon));
                char szText[1024];
                if (OsCfgFileReadHead(szCommon, szText, sizeof(szText)))
                {
                    CfgLower(szText);
                    // The search text starts with a line break, so the key counts only at the
                    // start of a line and not on the very first one. A key found here decides
                    // alone: a value starting with 1 turns the mode on, another turns it off,
                    // whatever the program path said. Only the part of the file that fits szText
                    // is seen.
                    if (strstr(szText, "\nuseusersfolder="))
                    {
                        blOn = strstr(szText, "\nuseusersfolder=1") != nullptr;
                    }
                }
                i32 = (blOn ? 1 : 0) | i32Base;
            }
        }
        __atomic_store_n(&s_i32UseUsersFolder, i32, __ATOMIC_RELEASE);
    }
    return a_blFull ? i32 : (i32 == 1 ? 1 : 0);
}

// Reports the cached mode without working it out, so a caller never starts the path and file
// lookups of OsCfgUseUsersFolder. Until that function has run the answer is 0, which is no proof
// that the mode is off.
int32_t OsCfgUseUsersFolderKnown(bool a_blFull)
{
    int32_t i32 = __atomic_load_n(&s_i32UseUsersFolder, __ATOMIC_ACQUIRE);
    if (i32 < 0)
    {
        return 0;
    }
    return a_blFull ? i32 : (i32 == 1 ? 1 : 0);
}

// The next OsCfgUseUsersFolder call reads the variables and files again. Paths already stored keep
// their values until SetDirectories runs once more.
void OsCfgFoldersReset()
{
    __atomic_store_n(&s_i32UseUsersFolder, -1, __ATOMIC_RELEASE);
}

// Builds the data folder of the named or the current user and returns whether it exists. The path
// is filled in either way, so a caller can create it after a false. a_blModel has an effect only
// together with a_blBrand.
bool OsCfgGetAppDataFolder(const char *a_szUser, char *a_szPath, size_t a_sizetPath, bool a_blModel, bool a_blBrand)
{
    if (!a_szPath || !a_sizetPath)
    {
        return false;
    }
    a_szPath[0] = 0;
    if (a_szUser && a_szUser[0])
    {
        // Beside the user's desktop: the user's own data folder.
        OsCfgPathCopy(a_szPath, a_sizetPath, g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DESKTOPDIRECTORY) : "");
        // From the desktop up to its owner's home. For the user "u2" and the desktop
        // "/home/u1/Desktop" this gives "/home/u1"; without per-user mode the next step goes on to
        // "/home/u2", and the result is "/home/u2/.local/share".
        CfgFolderOf(a_szPath);
        if (!OsCfgUseUsersFolder(false))
        {
            CfgFolderOf(a_szPath);
            OsCfgPathAppend(a_szPath, a_sizetPath, a_szUser);
        }
        OsCfgPathAppend(a_szPath, a_sizetPath, ".local/share");
    }
    else
    {
        OsCfgGetSpecialFolder(a_szPath, a_sizetPath, OS_SPECIALFOLDER_APPDATA);
    }
    if (a_blBrand)
    {
        const char *szShort = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT) : "";
        OsCfgPathAppend(a_szPath, a_sizetPath, (!szShort[0] || !strcasecmp(szShort, "vexor")) ? "vpl_vexor" : szShort);
        if (a_blModel && g_poscfg)
        {
            OsCfgPathAppend(a_szPath, a_sizetPath, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL));
        }
    }
    return a_szPath[0] && OsCfgPathExists(a_szPath);
}

// ---------------------------------------------------------------------------
// The layout
// ---------------------------------------------------------------------------

EOSSTS COsCfgImpl::SetDirectories(char *a_szRoot, size_t a_sizetRoot, char *a_szModel, size_t a_sizetModel, char *a_szBrand,
                                  size_t a_sizetBrand, char *a_szPlatformRoot, size_t a_sizetPlatformRoot, char *a_szProgram,
                                  size_t a_sizetProgram)
{
    char *aszOut[] = {a_szRoot, a_szModel, a_szBrand, a_szPlatformRoot, a_szProgram};
    size_t asizetOut[] = {a_sizetRoot, a_sizetModel, a_sizetBrand, a_sizetPlatformRoot, a_sizetProgram};
    // Cleared before anything can fail, so a caller that gets an error status finds empty strings
    // and no leftovers.
    for (size_t ii = 0; ii < 5; ii++)
    {
        if (aszOut[ii] && asizetOut[ii])
        {
            memset(aszOut[ii], 0, asizetOut[ii]);
        }
    }
    // A root buffer from the caller selects the query: the roots are worked out, reported, and the
    // function returns before it builds the tree or creates a folder. Without it the whole layout
    // is set up. Both uses write the program names and roots into the members.
    const bool blQuery = a_szRoot != nullptr;
    const bool blUtility = m_eoscfgentity == OS_CFGENTITY_UTILITY || m_eoscfgentity == OS_CFGENTITY_APPUTILITY;

    // 1. Program names.
    char szApp[OS_CFG_PATHSIZE];
    OsCfgGetAppPath(szApp, sizeof(szApp));
    OsCfgPathClean(szApp);
    OsCfgCopyCut(m_szLibraryPath, sizeof(m_szLibraryPath), szApp);
    OsCfgCopyCut(m_szLibraryName, sizeof(m_szLibraryName), OsCfgPathFileName(szApp));
    // The member takes the full program path first and is then cut to its folder. Only
    // m_szProgramFileName is lowered; the library name and the paths keep their case because the
    // file system tells cases apart.
    OsCfgCopyCut(m_szHomeDirectory, sizeof(m_szHomeDirectory), szApp);
    CfgFolderOf(m_szHomeDirectory);
    OsCfgCopyCut(m_szProgramFileName, sizeof(m_szProgramFileName), OsCfgPathFileName(szApp));
    CfgLower(m_szProgramFileName);

    // 2. Override file and variables.
    char szOverrideRoot[OS_CFG_PATHSIZE] = {};
    char szWriteable[OS_CFG_PATHSIZE] = {};
    bool blSingleRoot = false;
    // A query skips the overrides, so its roots come from the special folders and the services'
    // root path alone.
    if (!blQuery)
    {
        if (!g_poscfg || !g_poscfg->GetImpl())
        {
            OSLOG(64, "null impl...");
        }
        else
        {
            CfgOverride(szApp, szOverrideRoot, szWriteable, &blSingleRoot);
        }
    }

    // 3. There are no low-integrity processes here: no local-low or
    // virtualized folders.
    m_szLocalLowDirectory[0] = 0;
    m_szVirtualizedDirectory[0] = 0;

    // 4. Model name.
    char szCurrentLog[OS_CFG_PATHSIZE] = {};
    if (g_poslog)
    {
        g_poslog->GetPath(szCurrentLog, sizeof(szCurrentLog));
    }
    char szModel[OS_CFG_PATHSIZE] = {};
    if (!blQuery)
    {
        // Each kind of program learns its model differently: an application carries it in
        // m_szFudge, a driver lies in a folder of that name, and a utility has to find it in the
        // path of the log it was given.
        switch (m_eoscfgentity)
        {
        case OS_CFGENTITY_APPLICATION:
        case OS_CFGENTITY_DLL:
            OsCfgCopyCut(szModel, sizeof(szModel), m_szFudge);
            break;
        case OS_CFGENTITY_DRIVER:
            CfgLastComponent(m_szHomeDirectory, szModel, sizeof(szModel));
            if (!szModel[0])
            {
                OSLOG(64, "OsFilePathSplit failed...<%s>", szApp);
                return OS_STS_FAILURE;
            }
            break;
        case OS_CFGENTITY_UTILITY:
        case OS_CFGENTITY_APPUTILITY:
        {
            char szFolder[OS_CFG_PATHSIZE];
            OsCfgPathCopy(szFolder, sizeof(szFolder), szCurrentLog);
            CfgFolderOf(szFolder);
            // The log file's folder has been taken already; three more steps lead to the model.
            // From "/r/m1/app/log.1/u/a.log" the folder "/r/m1/app/log.1/u" climbs to "/r/m1",
            // whose last component "m1" is the model. A path too short for three steps is a
            // failure.
            for (int ii = 0; ii < 3; ii++)
            {
                if (!strrchr(szFolder, '/') || !strcmp(szFolder, "/"))
                {
                    OSLOG(64, "slash not found...<%s>", szCurrentLog);
                    return OS_STS_FAILURE;
                }
                CfgFolderOf(szFolder);
            }
            CfgLastComponent(szFolder, szModel, sizeof(szModel));
            if (!szModel[0] || !strcmp(szModel, "/"))
            {
                OSLOG(64, "slash not found...<%s>", szCurrentLog);
                return OS_STS_FAILURE;
            }
            break;
        }
        default:
            OSLOG(64, "Unsupported m_eoscfgentity...%d", (int)m_eoscfgentity);
            return OS_STS_FAILURE;
        }
    }

    // 5. System folder.
    const char *szBrandShort = m_szCompanyNameShort[0] ? m_szCompanyNameShort : "vexor";
    OsCfgGetSpecialFolder(m_szSystemDirectory, sizeof(m_szSystemDirectory), OS_SPECIALFOLDER_SYSTEM);
    // The prefix goes on before the brand is appended, so with the override root "/o" the folder
    // becomes "/o/etc" and the brand's name below it.
    CfgUnderPrefix(m_szSystemDirectory, szOverrideRoot);
    OsCfgPathAppend(m_szSystemDirectory, sizeof(m_szSystemDirectory), szBrandShort);

    // 6. The three families.
    const int32_t i32Mode = OsCfgUseUsersFolder(true);
    const bool blUsersFolder = OsCfgUseUsersFolder(false) == 1;
    // Bit 0 is tested here, while blUsersFolder needs the exact value 1. A service session with
    // mode 3 therefore takes the service route without counting as per-user mode.
    const bool blService = OsCfgGetSessionFlags(false) && (i32Mode & 1);
    char szDefaultUser[OS_CFG_PATHSIZE] = {};
    // Collects failures while the roots are worked out. It is tested once after the shared root,
    // so a single message covers them all.
    bool blFamilies = true;
    if (blService)
    {
        char szProfile[OS_CFG_PATHSIZE];
        OsCfgGetSpecialFolder(szProfile, sizeof(szProfile), OS_SPECIALFOLDER_DEFAULTPROFILE);
        CfgLastComponent(szProfile, szDefaultUser, sizeof(szDefaultUser));
        blFamilies = szDefaultUser[0] && strcmp(szDefaultUser, "/");
    }
    // Has to come before the user name, because the last-user file is looked up below this root.
    OsCfgGetSpecialFolder(m_szLegacyRootWriteableDirectory, OS_CFG_PATHSIZE, OS_SPECIALFOLDER_COMMONAPPDATA);
    OsCfgPathAppend(m_szLegacyRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootDirectory);
    // Outside a session the name is the current user's. In one, the name set for the services
    // comes first, and then the first line of the last-user file.
    if (!OsCfgGetSessionFlags(true))
    {
        OsCfgCopyCut(m_szUsername, sizeof(m_szUsername), OsCfgGetUserName(nullptr, 0));
    }
    else if (OsServicesGetUserName()[0])
    {
        OsCfgCopyCut(m_szUsername, sizeof(m_szUsername), OsServicesGetUserName());
    }
    else
    {
        char szLastUser[OS_CFG_PATHSIZE];
        CfgJoin(szLastUser, m_szLegacyRootWriteableDirectory, "common/lastuser.txt");
        char szText[257];
        OsCfgFileReadHead(szLastUser, szText, sizeof(szText));
        // Cuts at the first carriage return or line feed. Without one, strcspn returns the length
        // and the terminator is written over itself.
        szText[strcspn(szText, "\r\n")] = 0;
        OsCfgCopyCut(m_szUsername, sizeof(m_szUsername), szText);
    }
    if (OsCfgIsWia())
    {
        OsCfgCopyCut(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, m_szLegacyRootWriteableDirectory);
    }
    else
    {
        if (blService)
        {
            OsCfgGetSpecialFolder(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, OS_SPECIALFOLDER_DEFAULTAPPDATA);
            // Turns the default profile's path into the user's own, for example
            // "/home/default/.local/share" into "/home/u1/.local/share". If the component is not
            // there the user's folder cannot be derived, and the layout fails.
            if (!CfgSwapComponent(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, szDefaultUser, m_szUsername))
            {
                blFamilies = false;
            }
        }
        else
        {
            OsCfgGetSpecialFolder(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, OS_SPECIALFOLDER_APPDATA);
            blFamilies = blFamilies && m_szUserRootWriteableDirectory[0];
        }
        OsCfgPathAppend(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootDirectory);
    }
    char szAppDataDir[OS_CFG_PATHSIZE];
    OsCfgGetEnv("VPL_APPDATADIR", "", sizeof(szAppDataDir), szAppDataDir, false);
    // The same variable also moves the common application data folder read above, so when it is
    // set the shared and the legacy root are one folder. Otherwise the shared root follows the
    // user root in per-user or service mode and the legacy root in the rest.
    if (szAppDataDir[0])
    {
        OsCfgPathCopy(m_szSharedRootWriteableDirectory, OS_CFG_PATHSIZE, szAppDataDir);
        OsCfgPathAppend(m_szSharedRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootDirectory);
    }
    else
    {
        OsCfgCopyCut(m_szSharedRootWriteableDirectory, OS_CFG_PATHSIZE,
                     (blService || blUsersFolder) ? m_szUserRootWriteableDirectory : m_szLegacyRootWriteableDirectory);
    }
    if (!blFamilies)
    {
        OSLOG(1, "could not get folders...");
        return OS_STS_FAILURE;
    }

    // 7. The program's root. A prefix moves every family below it.
    const char *szRootPath = OsServicesGetRootPath();
    // A root path given by the services is used as it stands, without a prefix. The other families
    // join it only when an override root is in force; otherwise they keep their own places.
    if (szRootPath[0])
    {
        OsCfgPathCopy(m_szRootWriteableDirectory, OS_CFG_PATHSIZE, szRootPath);
        if (szOverrideRoot[0])
        {
            OsCfgCopyCut(m_szLegacyRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
            OsCfgCopyCut(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
            OsCfgCopyCut(m_szSharedRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
        }
    }
    else
    {
        char szPrefix[OS_CFG_PATHSIZE] = {};
        if (szOverrideRoot[0])
        {
            OsCfgCopyCut(szPrefix, sizeof(szPrefix), szOverrideRoot);
        }
        else if (szWriteable[0] && OsCfgPathExists(szWriteable))
        {
            OsCfgCopyCut(szPrefix, sizeof(szPrefix), szWriteable);
        }
        CfgUnderPrefix(m_szLegacyRootWriteableDirectory, szPrefix);
        CfgUnderPrefix(m_szUserRootWriteableDirectory, szPrefix);
        CfgUnderPrefix(m_szSharedRootWriteableDirectory, szPrefix);
        // Copied after the prefix has been applied, so the program's own root carries it once.
        // Putting the prefix on this member as well would nest it twice.
        OsCfgCopyCut(m_szRootWriteableDirectory, OS_CFG_PATHSIZE, blUsersFolder ? m_szUserRootWriteableDirectory : m_szLegacyRootWriteableDirectory);
    }

    if (blQuery)
    {
        char szLibModel[OS_CFG_PATHSIZE];
        char szAbove[OS_CFG_PATHSIZE];
        bool blLib = CfgProgramInLib(m_szHomeDirectory, szLibModel, sizeof(szLibModel), szAbove, sizeof(szAbove));
        static const char *const s_aszPlatformFolder[] = {"winx86", "winx64", "arm", "arm64", "linuxx86", "linuxx64", "macosx", "mips64el"};
        for (const char *sz : s_aszPlatformFolder)
        {
            // A platform name above "lib" is no model. For a program in a "linuxx64/lib" folder
            // the model is reported empty, and the program's name is given instead.
            if (!strcasecmp(szLibModel, sz))
            {
                szLibModel[0] = 0;
            }
        }
        char szRoot[OS_CFG_PATHSIZE];
        OsCfgCopyCut(szRoot, sizeof(szRoot), m_szRootWriteableDirectory);
        // Without a brand name, the folder above the model stands in for it. It is appended only
        // if the root does not contain it yet, compared without regard to case, so that it does
        // not appear twice.
        if (blLib && !m_szCompanyNameShort[0] && szAbove[0])
        {
            char szWord[OS_CFG_PATHSIZE];
            OsCfgCopyCut(szWord, sizeof(szWord), strcasecmp(szAbove, "vexor") ? szAbove : "vpl_vexor");
            char szLowerRoot[OS_CFG_PATHSIZE];
            char szLowerWord[OS_CFG_PATHSIZE];
            OsCfgCopyCut(szLowerRoot, sizeof(szLowerRoot), szRoot);
            OsCfgCopyCut(szLowerWord, sizeof(szLowerWord), szWord);
            CfgLower(szLowerRoot);
            CfgLower(szLowerWord);
            if (!strstr(szLowerRoot, szLowerWord))
            {
                OsCfgPathAppend(szRoot, sizeof(szRoot), szWord);
            }
        }
        OsCfgCopyCut(a_szRoot, a_sizetRoot, szRoot);
        if (a_szPlatformRoot && a_sizetPlatformRoot)
        {
            OsCfgCopyCut(a_szPlatformRoot, a_sizetPlatformRoot, szRoot);
        }
        if (a_szModel && a_sizetModel)
        {
            OsCfgCopyCut(a_szModel, a_sizetModel, szLibModel);
        }
        // The program name is reported only when no model was found. Its extension is cut, so
        // "tool.bin" gives "tool".
        if (a_szProgram && a_sizetProgram && !szLibModel[0])
        {
            OsCfgCopyCut(a_szProgram, a_sizetProgram, m_szProgramFileName);
            char *pszDot = strrchr(a_szProgram, '.');
            if (pszDot)
            {
                *pszDot = 0;
            }
        }
        if (a_szBrand && a_sizetBrand)
        {
            if (m_szCompanyNameShort[0])
            {
                OsCfgCopyCut(a_szBrand, a_sizetBrand, strcasecmp(m_szCompanyNameShort, "vexor") ? m_szCompanyNameShort : "vpl_vexor");
            }
            else
            {
                OsCfgCopyCut(a_szBrand, a_sizetBrand, szAbove);
            }
        }
        return OS_STS_SUCCESS;
    }

    // 8. The tree.
    char szUniqueFirst[sizeof(m_szFudge)];
    OsCfgCopyCut(szUniqueFirst, sizeof(szUniqueFirst), m_szFudge);
    // Keeps what stands before the first underscore, so "abc_def" gives "abc". Utilities use this
    // name for their common folder; without an underscore the whole name stays.
    szUniqueFirst[strcspn(szUniqueFirst, "_")] = 0;
    char szLogFileFolder[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szLogFileFolder, sizeof(szLogFileFolder), szCurrentLog);
    CfgFolderOf(szLogFileFolder);
    // One row per family, the program's own last. A null pointer means that the family has no such
    // folder. The rows point at members, so the roots must be final before the loop runs.
    const struct
    {
        char *szRoot;
        char *szRootCommon;
        char *szRootModel;
        char *szCommon;
        char *szDevice;
        char *szUser;
        bool blPlain;
    } afamily[] = {
        {m_szLegacyRootWriteableDirectory, m_szLegacyRootCommonDirectory, m_szLegacyRootModelDirectory, m_szLegacyCommonDirectory,
         m_szLegacyDeviceDirectory, m_szLegacyUserDirectory, false},
        {m_szUserRootWriteableDirectory, m_szUserRootCommonDirectory, m_szUserRootModelDirectory, nullptr, nullptr, nullptr, false},
        {m_szSharedRootWriteableDirectory, m_szSharedRootCommonDirectory, m_szSharedRootModelDirectory, m_szSharedCommonDirectory,
         m_szSharedDeviceDirectory, m_szSharedUserDirectory, false},
        {m_szRootWriteableDirectory, m_szRootCommonDirectory, m_szRootModelDirectory, m_szCommonDirectory, nullptr, m_szUserDirectory, true},
    };
    for (const auto &family : afamily)
    {
        CfgJoin(family.szRootCommon, family.szRoot, "common");
        CfgJoin(family.szRootModel, family.szRoot, szModel);
        if (family.szCommon)
        {
            CfgJoin(family.szCommon, family.szRootModel, blUtility ? szUniqueFirst : "common");
        }
        if (family.szDevice)
        {
            CfgJoin(family.szDevice, family.szRootModel, "device");
        }
        if (family.szUser)
        {
            if (!blUtility)
            {
                CfgJoin(family.szUser, family.szRootModel, strcmp(m_szFudge, "vpl") ? m_szFudge : "twain");
            }
            else
            {
                // A utility works inside the run that started it, so its user folder is the folder
                // of the log file. The other families get a text that is no path, which shows at
                // once if it is used.
                OsCfgCopyCut(family.szUser, OS_CFG_PATHSIZE, family.blPlain ? szLogFileFolder : "(not valid)");
            }
        }
    }
    CfgJoin(m_szUsernameDirectoryLegacy, m_szLegacyRootWriteableDirectory, "common/vtscannerservice/users");
    OsCfgCopyCut(m_szModelDirectory, sizeof(m_szModelDirectory), szModel);
    switch (m_eoscfgentity)
    {
    case OS_CFGENTITY_DRIVER:
        CfgLastComponent(m_szHomeDirectory, m_szModelDirectoryReal, sizeof(m_szModelDirectoryReal));
        break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
    {
        char szAbove[OS_CFG_PATHSIZE];
        // For a utility the real model is the folder above the one it lies in, whereas szModel
        // came from the log path; the two may differ.
        OsCfgCopyCut(szAbove, sizeof(szAbove), m_szHomeDirectory);
        CfgFolderOf(szAbove);
        CfgLastComponent(szAbove, m_szModelDirectoryReal, sizeof(m_szModelDirectoryReal));
        break;
    }
    default:
        OsCfgCopyCut(m_szModelDirectoryReal, sizeof(m_szModelDirectoryReal), szModel);
        break;
    }
    OsCfgGetSpecialFolder(m_szMultimediaDirectory, sizeof(m_szMultimediaDirectory), OS_SPECIALFOLDER_WINDOWS);
    OsCfgPathAppend(m_szMultimediaDirectory, sizeof(m_szMultimediaDirectory), "media");
    OsCfgCopyCut(m_szDriverDirectory, sizeof(m_szDriverDirectory), m_szUserDirectory);

    // 9. The run's time stamp, taken once per store, and its log folder.
    if (!m_szLogTimeStamp[0])
    {
        OsTimeRecord ostimerecord;
        uint32_t u32Microseconds = 0;
        OsTimeGetUtc(&ostimerecord, &u32Microseconds);
        OsTimeGetStringUs(&ostimerecord, u32Microseconds, m_szLogTimeStamp, sizeof(m_szLogTimeStamp));
    }
    char szFwParent[OS_CFG_PATHSIZE];
    if (!blUtility)
    {
        char szParent[OS_CFG_PATHSIZE];
        OsCfgGetEnv("VPL_LOGDIR", "", sizeof(szParent), szParent, false);
        if (szParent[0])
        {
            // The brand's name goes in lower case; the rest of the path is the
            // caller's, and names differ by case here.
            char szBrand[128];
            OsCfgCopyCut(szBrand, sizeof(szBrand), m_szCompanyNameShort[0] ? m_szCompanyNameShort : "vexor");
            CfgLower(szBrand);
            char szExpanded[OS_CFG_PATHSIZE * 2] = {};
            const char *psz = szParent;
            // Replaces every marker: each turn adds the text before it and the brand, then skips
            // its 11 characters. What follows the last marker is added after the loop. With the
            // brand "abc", "/l/@@@BRAND@@@/x" becomes "/l/abc/x".
            for (const char *pszFound; (pszFound = strstr(psz, "@@@BRAND@@@")) != nullptr; psz = pszFound + 11)
            {
                SStrNcat(szExpanded, sizeof(szExpanded), psz, (uint64_t)(pszFound - psz));
                SStrCat(szExpanded, sizeof(szExpanded), szBrand);
            }
            SStrCat(szExpanded, sizeof(szExpanded), psz);
            OsCfgPathCopy(szParent, sizeof(szParent), szExpanded);
        }
        else
        {
            OsCfgCopyCut(szParent, sizeof(szParent), m_szUserDirectory);
        }
        char szName[64];
        SStrPrintf(szName, sizeof(szName), "log.%s", m_szLogTimeStamp);
        CfgJoin(m_szLogDirectory, szParent, szName);
        OsCfgCopyCut(szFwParent, sizeof(szFwParent), m_szLogDirectory);
    }
    else
    {
        OsCfgCopyCut(m_szLogDirectory, sizeof(m_szLogDirectory), szLogFileFolder);
        OsCfgCopyCut(szFwParent, sizeof(szFwParent), szLogFileFolder);
        // One step up from the utility's log folder is the folder of the run. For the log
        // "/r/m1/app/log.1/u/a.log" that is "/r/m1/app/log.1", so a utility shares the firmware,
        // marten and ui folders of the application that started it.
        CfgFolderOf(szFwParent);
    }
    CfgJoin(m_szTmpDirectory, m_szLogDirectory, "tmp");
    CfgJoin(m_szFwDirectory, szFwParent, "firmware");
    CfgJoin(m_szMartenDirectory, szFwParent, "marten");
    CfgJoin(m_szUiDirectory, szFwParent, "ui");

    // 6, second part: the desktop.
    bool blDesktop = true;
    // Same swap as for the user root. Without a user name there is nothing to swap in, and the
    // desktop of the process account is used.
    if (blService && m_szUsername[0])
    {
        OsCfgGetSpecialFolder(m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, OS_SPECIALFOLDER_DEFAULTDESKTOP);
        if (!CfgSwapComponent(m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, szDefaultUser, m_szUsername))
        {
            OSLOG(64, "user name not found in directory <%s> <%s>", m_szSharedDesktopDirectory, m_szUsername);
            blDesktop = false;
        }
    }
    else
    {
        OsCfgGetSpecialFolder(m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, OS_SPECIALFOLDER_DESKTOP);
    }
    if (!blDesktop)
    {
        OSLOG(1, "could not get folders...");
        return OS_STS_FAILURE;
    }
    OsCfgCopyCut(m_szDesktopDirectory, sizeof(m_szDesktopDirectory), m_szSharedDesktopDirectory);

    // 10. Files.
    const char *aszIniFolder[3] = {m_szUserDirectory, m_szSharedUserDirectory, m_szLegacyUserDirectory};
    if (blUtility)
    {
        aszIniFolder[0] = m_szCommonDirectory;
        aszIniFolder[1] = m_szSharedCommonDirectory;
        aszIniFolder[2] = m_szLegacyCommonDirectory;
    }
    char *aszIni[3] = {m_szConfigFilenameConstIni, m_szSharedConfigFilenameConstIni, m_szLegacyConfigFilenameConstIni};
    for (size_t ii = 0; ii < 3; ii++)
    {
        CfgJoin(aszIni[ii], aszIniFolder[ii], "const.ini");
        char szTxt[OS_CFG_PATHSIZE];
        SStrPrintf(szTxt, sizeof(szTxt), "%s.txt", aszIni[ii]);
        // A file named const.ini.txt is taken only when const.ini itself is missing. If neither
        // exists the member keeps the plain name, so the file can still be made there.
        if (!OsCfgPathExists(aszIni[ii]) && szTxt[0] && OsCfgPathExists(szTxt))
        {
            OsCfgCopyCut(aszIni[ii], OS_CFG_PATHSIZE, szTxt);
        }
    }
    if (blUtility)
    {
        OsCfgCopyCut(m_szLogFilename, sizeof(m_szLogFilename), szCurrentLog);
    }
    else
    {
        char szName[sizeof(m_szFudge) + 8];
        SStrPrintf(szName, sizeof(szName), "%s.log", m_szFudge);
        CfgJoin(m_szLogFilename, m_szLogDirectory, szName);
    }
    CfgJoin(m_szGuiFilename, m_szUserDirectory, "setup001.ini");
    CfgJoin(m_szSimulatorFilename, m_szCommonDirectory, "ramscan.txt");

    // 11. One root for every family.
    if (blSingleRoot)
    {
        OsCfgCopyCut(m_szLegacyRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
        OsCfgCopyCut(m_szUserRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
        OsCfgCopyCut(m_szSharedRootWriteableDirectory, OS_CFG_PATHSIZE, m_szRootWriteableDirectory);
        OsCfgCopyCut(m_szLegacyRootCommonDirectory, OS_CFG_PATHSIZE, m_szRootCommonDirectory);
        OsCfgCopyCut(m_szUserRootCommonDirectory, OS_CFG_PATHSIZE, m_szRootCommonDirectory);
        OsCfgCopyCut(m_szSharedRootCommonDirectory, OS_CFG_PATHSIZE, m_szRootCommonDirectory);
        OsCfgCopyCut(m_szLegacyRootModelDirectory, OS_CFG_PATHSIZE, m_szRootModelDirectory);
        OsCfgCopyCut(m_szUserRootModelDirectory, OS_CFG_PATHSIZE, m_szRootModelDirectory);
        OsCfgCopyCut(m_szSharedRootModelDirectory, OS_CFG_PATHSIZE, m_szRootModelDirectory);
        OsCfgCopyCut(m_szLegacyCommonDirectory, OS_CFG_PATHSIZE, m_szCommonDirectory);
        OsCfgCopyCut(m_szSharedCommonDirectory, OS_CFG_PATHSIZE, m_szCommonDirectory);
        OsCfgCopyCut(m_szLegacyUserDirectory, OS_CFG_PATHSIZE, m_szUserDirectory);
        OsCfgCopyCut(m_szSharedUserDirectory, OS_CFG_PATHSIZE, m_szUserDirectory);
        OsCfgCopyCut(m_szLegacyDeviceDirectory, OS_CFG_PATHSIZE, m_szCommonDirectory);
        OsCfgCopyCut(m_szSharedDeviceDirectory, OS_CFG_PATHSIZE, m_szCommonDirectory);
        OsCfgCopyCut(m_szSharedConfigFilenameConstIni, OS_CFG_PATHSIZE, m_szConfigFilenameConstIni);
        OsCfgCopyCut(m_szSharedDesktopDirectory, OS_CFG_PATHSIZE, m_szDesktopDirectory);
    }

    // 12. Creation and access.
    const bool blCreate = !CfgEnvNumberSet("VPL_NOLOGGING");
    if (blCreate)
    {
        CfgCreateWithMode(m_szLegacyRootWriteableDirectory, OsSecurityFolderMode(OsSecurityAttributesFile()));
        // The per-user root is its user's alone.
        const bool blPrivate = blUsersFolder && !strcmp(m_szRootWriteableDirectory, m_szUserRootWriteableDirectory) &&
                               strcmp(m_szRootWriteableDirectory, m_szLegacyRootWriteableDirectory);
        // The mode 0700 applies only when the program's root is the user root and not also the
        // legacy one, which users share. If it is the legacy root, the call above has normally
        // made it, and this one finds it and returns.
        CfgCreateWithMode(m_szRootWriteableDirectory, blPrivate ? 0700u : OsSecurityFolderMode(OsSecurityAttributesFile()));
    }
    char szForce[32];
    OsCfgGetEnv("VPL_FORCESETACCESS", "0", sizeof(szForce), szForce, false);
    if (szForce[0] == '1' || m_blForceSetAccess)
    {
        OsCfgSetFolderAccess(m_szLegacyRootWriteableDirectory, 3);
    }
    char szReal[256];
    OsCfgGetUserName(szReal, sizeof(szReal));
    // szReal is filled when the process works for a user under another account. The marker file is
    // written only if the root exists and has none yet; the access is set on every pass.
    if (szReal[0] && strcmp(m_szUserRootWriteableDirectory, m_szLegacyRootWriteableDirectory))
    {
        char szMarker[OS_CFG_PATHSIZE];
        CfgJoin(szMarker, m_szUserRootWriteableDirectory, "folderset");
        if (!OsCfgPathExists(szMarker) && OsCfgPathExists(m_szUserRootWriteableDirectory))
        {
            OsFileWriteFile(szMarker, " ", true, false, -1, 1, false);
        }
        OsCfgSetFolderAccess(m_szUserRootWriteableDirectory, 3);
    }
    if (blCreate)
    {
        CfgCreate(m_szRootCommonDirectory);
        CfgCreate(m_szCommonDirectory);
        CfgCreate(m_szUserDirectory);
    }
    // With an override root the desktop moves below the model folder too, so nothing is written to
    // the user's real desktop. The same folder serves when no desktop could be found.
    if (szOverrideRoot[0] || !m_szDesktopDirectory[0])
    {
        CfgJoin(m_szDesktopDirectory, m_szRootModelDirectory, "userfiles");
        if (blCreate)
        {
            CfgCreate(m_szDesktopDirectory);
        }
    }
    // The folder is tried only while the member still holds this value, so a later pass keeps the
    // first result. An existing folder counts as success.
    if (blCreate && (int)m_eosstsLogDirectory == 262)
    {
        m_eosstsLogDirectory = OsFileCreateDirectory(m_szLogDirectory, nullptr);
        if (m_eosstsLogDirectory == OS_STS_FILE_EXISTS)
        {
            m_eosstsLogDirectory = OS_STS_SUCCESS;
        }
    }
    if (blCreate && CfgEnvNumberSet("VPL_DEBUG"))
    {
        Dump(m_szLogDirectory);
    }
    errno = 0;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Pruning old log folders
// ---------------------------------------------------------------------------

namespace
{
// A run's folder: "log." and exactly 20 digits. Any other "log.*" entry is not
// ours to delete.
bool CfgIsRunFolderName(const char *a_szName)
{
    // The filter that protects other folders from deletion: a name with 14 digits fails on the
    // count and one with a letter fails in the loop. It also guarantees the digits that
    // CfgRunFolderTime reads without checking.
    if (strncmp(a_szName, "log.", 4))
    {
        return false;
    }
    const char *psz = a_szName + 4;
    size_t sizet = 0;
    for (; psz[sizet]; sizet++)
    {
        if (psz[sizet] < '0' || psz[sizet] > '9')
        {
            return false;
        }
    }
    return sizet == 20;
}

// The run's start as local seconds since 1970, from the year to the minute.
int64_t CfgRunFolderTime(const char *a_szPath)
{
    const char *pszDot = strrchr(a_szPath, '.');
    if (!pszDot || strlen(pszDot + 1) < 12)
    {
        return 0;
    }
    // Offsets count from the character after the dot, and digits are gathered in base ten: with
    // "0930" at offset 8, the hour is 0 * 10 + 9 = 9 and the minute 30. Seconds are left out, so
    // runs of the same minute have equal times.
    auto number = [&](size_t a_sizetOffset, size_t a_sizetDigits) {
        int i = 0;
        for (size_t ii = 0; ii < a_sizetDigits; ii++)
        {
            i = i * 10 + (pszDot[1 + a_sizetOffset + ii] - '0');
        }
        return (uint16_t)i;
    };
    OsTimeRecord ostimerecord = {};
    ostimerecord.wYear = number(0, 4);
    ostimerecord.wMonth = number(4, 2);
    ostimerecord.wDay = number(6, 2);
    ostimerecord.wHour = number(8, 2);
    ostimerecord.wMinute = number(10, 2);
    int64_t i64Time = 0;
    OsTimeRecordToTime(&ostimerecord, &i64Time);
    return i64Time;
}

// A direct call on the store's own thread passes null and is never stopped. For a thread, any
// state other than running counts as a request to end.
bool CfgStopRequested(COsThread *a_posthread)
{
    return a_posthread && a_posthread->GetState() != OS_THREADSTATE_RUN;
}

// Inserted before the first entry whose path compares lower: the newest first.
void CfgAddSorted(COsLnk *a_poslnk, const CfgLogFolder *a_pcfglogfolder)
{
    CfgLogFolder *pPrevious = nullptr;
    // This call takes the list's lock, which stays held through the walk and until Add, so no
    // other thread can change the neighbours in between.
    CfgLogFolder *p = (CfgLogFolder *)a_poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false);
    for (; p; p = (CfgLogFolder *)a_poslnk->GetNext(p))
    {
        // The names have equal length and lie in one folder, so comparing the paths as text also
        // orders them by time.
        if (strcmp(p->szPath, a_pcfglogfolder->szPath) < 0)
        {
            break;
        }
        pPrevious = p;
    }
    // Both forms expect the held lock and release it.
    if (pPrevious)
    {
        a_poslnk->Add(a_pcfglogfolder, pPrevious, false);
    }
    else
    {
        a_poslnk->Add(a_pcfglogfolder, nullptr, true);
    }
}

// The argument is the store that StartManageLogDirectories passed in; it must outlive the thread.
uint32_t CfgManageLogDirectoriesThread(COsThread *a_posthread)
{
    COsCfgImpl::ManageLogDirectories(static_cast<COsCfgImpl *>(a_posthread->GetArg()), a_posthread);
    return 0;
}
} // namespace

// Locks this run's folder, lists the runs beside it, marks the newest groups and deletes the rest.
// It works from m_szManagedLogDirectory, a copy made before the thread starts, so a later change
// of m_szLogDirectory does not affect a pass under way.
void COsCfgImpl::ManageLogDirectories(COsCfgImpl *a_poscfgimpl, COsThread *a_posthread)
{
    COsCfgImpl *p = a_poscfgimpl;
    if (p && !a_posthread && !p->m_szManagedLogDirectory[0])
    {
        // Called on the store's own thread: the folder is the run's now.
        OsCfgCopyCut(p->m_szManagedLogDirectory, sizeof(p->m_szManagedLogDirectory), p->m_szLogDirectory);
    }
    if (!p || !p->m_szManagedLogDirectory[0])
    {
        return;
    }

    // 1. The lock file marks this run's folder as in use until the store goes.
    if (!p->m_posfileLogLock)
    {
        COsFile *posfile = OsMemNew(COsFile);
        if (!posfile)
        {
            return;
        }
        char szLock[OS_CFG_PATHSIZE];
        CfgJoin(szLock, p->m_szManagedLogDirectory, "log.lock");
        if (posfile->Open(szLock, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE) != OS_STS_SUCCESS)
        {
            OSLOG(4, "log.lock not held...<%s>", szLock);
        }
        p->m_posfileLogLock = posfile;
    }

    // 2.
    int32_t i32Keep = OsCfgStrToLong(p->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGBACKUP));
    // -1 turns pruning off, but only after the lock was taken, so this folder is still protected
    // from other runs that do prune. Zero and other negative values count as 1, so at least the
    // newest group stays.
    if (i32Keep == -1)
    {
        return;
    }
    if (i32Keep <= 0)
    {
        i32Keep = 1;
    }

    // 3. The runs beside this one. The search folder is the thread's own: the
    // store's scratch text is printed by the configuration dump.
    char szSearch[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szSearch, sizeof(szSearch), p->m_szManagedLogDirectory);
    CfgFolderOf(szSearch);
    char szParentName[OS_CFG_PATHSIZE];
    CfgLastComponent(szSearch, szParentName, sizeof(szParentName));
    // If this run's folder lies inside another run's folder, the search moves one level further
    // up: for "/r/app/log.1/log.2" it takes place in "/r/app".
    if (strstr(szParentName, "log."))
    {
        CfgFolderOf(szSearch);
    }
    if (!szSearch[0])
    {
        return;
    }
    COsLnk *poslnk = OsMemNew(COsLnk, (uint32_t)sizeof(CfgLogFolder), 32u, nullptr);
    OsFileInfo *posfileinfo = (OsFileInfo *)OsMemQuickAlloc(sizeof(OsFileInfo));
    if (!poslnk || !posfileinfo)
    {
        OsMemDelete(poslnk);
        free(posfileinfo);
        return;
    }
    char szPattern[OS_CFG_PATHSIZE];
    CfgJoin(szPattern, szSearch, "log.*");
    bool blStopped = false;
    if (OsFileFindFirst(szPattern, posfileinfo) == OS_STS_SUCCESS)
    {
        do
        {
            if (CfgStopRequested(a_posthread))
            {
                blStopped = true;
                break;
            }
            // Only real run folders: never a link, never another "log.*" entry.
            struct stat st;
            if (!CfgIsRunFolderName(posfileinfo->szName) || lstat(posfileinfo->szFullPath, &st) != 0 || !S_ISDIR(st.st_mode))
            {
                // In a do loop, continue goes to the condition, so the next entry is still
                // fetched.
                continue;
            }
            // Zeroed, so the entry starts with u8Keep at 0 and will go unless a kept group claims
            // it.
            CfgLogFolder cfglogfolder = {};
            OsCfgCopyCut(cfglogfolder.szPath, sizeof(cfglogfolder.szPath), posfileinfo->szFullPath);
            cfglogfolder.i64Time = CfgRunFolderTime(cfglogfolder.szPath);
            CfgAddSorted(poslnk, &cfglogfolder);
        } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
        OsFileFindClose(posfileinfo);
    }
    free(posfileinfo);
    errno = 0;

    // A search cut short leaves a partial list in which the newest runs may be missing. Grouping
    // it could mark the wrong folders for deletion, so nothing is removed.
    if (!blStopped)
    {
        // 4. Groups of runs started within 1,800 s of their newest run.
        int32_t i32Groups = 0;
        int64_t i64GroupTime = 0;
        bool blFirst = true;
        CfgLogFolder *pcfglogfolder = (CfgLogFolder *)poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false);
        for (; pcfglogfolder; pcfglogfolder = (CfgLogFolder *)poslnk->GetNext(pcfglogfolder))
        {
            if (blFirst)
            {
                blFirst = false;
                i64GroupTime = pcfglogfolder->i64Time;
            }
            else if (pcfglogfolder->i64Time + 1800 < i64GroupTime)
            {
                i64GroupTime = pcfglogfolder->i64Time;
                // The count rises when a new group begins. With i32Keep at 1, the first run
                // outside the newest group ends the loop, and it and all older ones keep u8Keep at
                // 0.
                if (++i32Groups >= i32Keep)
                {
                    break;
                }
            }
            pcfglogfolder->u8Keep = 1;
        }
        poslnk->Unlock();

        // 5. What is not kept goes, unless its run still holds its lock file.
        char szPath[OS_CFG_PATHSIZE];
        // Each turn picks one folder under the lock, copies its path and releases the lock before
        // the slow deletion. The mark set while picking makes every turn use up one entry, so the
        // loop ends even when a folder is skipped.
        for (;;)
        {
            szPath[0] = 0;
            pcfglogfolder = (CfgLogFolder *)poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false);
            for (; pcfglogfolder; pcfglogfolder = (CfgLogFolder *)poslnk->GetNext(pcfglogfolder))
            {
                if (!pcfglogfolder->u8Keep)
                {
                    OsCfgCopyCut(szPath, sizeof(szPath), pcfglogfolder->szPath);
                    pcfglogfolder->u8Keep = 1;
                    break;
                }
            }
            poslnk->Unlock();
            // Between two folders is the only place where this loop reacts to a stop, so a
            // deletion already begun is carried through.
            if (!szPath[0] || CfgStopRequested(a_posthread))
            {
                break;
            }
            char szLock[OS_CFG_PATHSIZE];
            CfgJoin(szLock, szPath, "log.lock");
            bool blInUse = false;
            if (OsCfgPathExists(szLock))
            {
                COsFile *posfile = OsMemNew(COsFile);
                if (!posfile)
                {
                    continue;
                }
                EOSSTS eossts = posfile->Open(szLock, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE);
                // Only a sharing error means that a live run holds the file. A lock file left
                // behind by a run that ended can be opened; it is closed again so that the folder
                // can go.
                blInUse = eossts == OS_STS_FILE_SHARING;
                if (eossts == OS_STS_SUCCESS)
                {
                    posfile->Close();
                }
                OsMemDelete(posfile);
            }
            if (blInUse)
            {
                OSLOG(4, "Log folder in use...<%s>", szPath);
                continue;
            }
            OSLOG(4, "Deleting log folder...<%s>", szPath);
            OsFileDelete(szPath, OS_FILETYPE_FOLDER, true, false);
        }
    }
    OsMemDelete(poslnk);
    errno = 0;
}

void COsCfgImpl::StartManageLogDirectories()
{
    // Copied on the caller's thread before the new one starts, so the pass finds its folder set
    // and does not read m_szLogDirectory while it may change.
    OsCfgCopyCut(m_szManagedLogDirectory, sizeof(m_szManagedLogDirectory), m_szLogDirectory);
    if (g_oscfghooks.pfnManageLogDirectoriesStart)
    {
        m_posthreadManageLogDirectories = g_oscfghooks.pfnManageLogDirectoriesStart(this);
        return;
    }
    // If memory is short no thread is made and old folders simply stay; the store works without
    // the pass.
    COsThread *posthread = new (std::nothrow) COsThread();
    if (!posthread)
    {
        return;
    }
    OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)posthread, 8, "COsThread");
    m_posthreadManageLogDirectories = posthread;
    posthread->Start("managelogdirectories", CfgManageLogDirectoriesThread, this);
}

// Has to run before the store goes, because the thread works on its members. The member is cleared
// first, so a second call returns at once.
void COsCfgImpl::StopManageLogDirectories()
{
    if (!m_posthreadManageLogDirectories)
    {
        return;
    }
    COsThread *posthread = m_posthreadManageLogDirectories;
    m_posthreadManageLogDirectories = nullptr;
    OSLOG(4, "mem>>> addr:%p delete-object", (void *)posthread);
    // With either hook set the thread belongs to the hooks: it is handed to the stop hook if there
    // is one, and not deleted here.
    if (g_oscfghooks.pfnManageLogDirectoriesStart || g_oscfghooks.pfnManageLogDirectoriesStop)
    {
        if (g_oscfghooks.pfnManageLogDirectoriesStop)
        {
            g_oscfghooks.pfnManageLogDirectoriesStop(posthread);
        }
        return;
    }
    // Deleting the thread object stops a pass still running.
    posthread->Stop(0, OS_THREAD_STOPLIMIT_DESTRUCTOR);
    delete posthread;
}

// Belongs after StopManageLogDirectories, since a running pass may still set this member. From
// here on another run may prune this folder. A second call finds null and does nothing.
void COsCfgImpl::ReleaseLogLock()
{
    if (m_posfileLogLock)
    {
        COsFile *posfile = m_posfileLogLock;
        m_posfileLogLock = nullptr;
        // Closing the temporary lock file removes it.
        posfile->Close();
        OsMemDelete(posfile);
    }
}
