// Shortcuts as freedesktop desktop entry files.
//
// A shortcut to a program (a regular file that may be executed) is an
// "Application" entry that runs it; a shortcut to anything else is a "Link"
// entry with its file URL. The description is the entry's comment, the icon
// file its icon, the working folder the Path of an application; the icon index
// is kept in an extension key. Entries are written whole and renamed into
// place, so a reader never sees half of one.
#include "os_cosfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// sizeof counts the terminator, so it is 9 for these 8 characters; the length sums in CreateLink
// depend on that.
const char kExtension[] = ".desktop";
// Written by CreateLink and read back by OsFileResolveLink. The desktop entry format reserves
// names beginning with "X-" for extensions.
const char kKeyIconIndex[] = "X-Vellum-IconIndex";

bool EndsWithNoCase(const char *a_sz, const char *a_szEnd)
{
    size_t sizet = strlen(a_sz), sizetEnd = strlen(a_szEnd);
    // The length test comes first; without it a shorter text would put the pointer before its
    // start.
    return sizet >= sizetEnd && strcasecmp(a_sz + sizet - sizetEnd, a_szEnd) == 0;
}

// Passing null for %s is undefined, so log lines go through this.
const char *OrNull(const char *a_sz)
{
    return a_sz ? a_sz : "(null)";
}

// The escapes of a desktop entry's string values.
std::string EscapeValue(const std::string &a_str)
{
    // A raw line break would end the value and let the rest be read as another key. Only a leading
    // space needs an escape, because readers skip blanks after the "="; later spaces stay as they
    // are.
    std::string str;
    for (size_t u = 0; u < a_str.size(); u++)
    {
        char c = a_str[u];
        switch (c)
        {
        case '\\': str += "\\\\"; break;
        case '\n': str += "\\n"; break;
        case '\t': str += "\\t"; break;
        case '\r': str += "\\r"; break;
        case ' ': str += (u == 0) ? "\\s" : " "; break;
        default: str += c; break;
        }
    }
    return str;
}

// The reverse of EscapeValue, in a single pass, so an escaped backslash followed by "n" gives a
// backslash and "n", not a line break. An unknown escape yields its second character, and a lone
// backslash at the end is kept.
std::string UnescapeValue(const std::string &a_str)
{
    std::string str;
    for (size_t u = 0; u < a_str.size(); u++)
    {
        if (a_str[u] != '\\' || u + 1 >= a_str.size())
        {
            str += a_str[u];
            continue;
        }
        char c = a_str[++u];
        str += (c == 's') ? ' ' : (c == 'n') ? '\n' : (c == 't') ? '\t' : (c == 'r') ? '\r' : c;
    }
    return str;
}

// One argument of an Exec key, always quoted, with its field codes escaped.
std::string QuoteExecArgument(const std::string &a_str)
{
    // Inside the quotes these four characters need a backslash. A "%" is doubled because a single
    // one starts a field code: "/opt/50%" is written as "/opt/50%%" between quotes.
    std::string str = "\"";
    for (char c : a_str)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
        {
            str += '\\';
        }
        if (c == '%')
        {
            str += '%';
        }
        str += c;
    }
    return str + "\"";
}

// The program of an Exec key (already unescaped as a string value).
std::string FirstExecArgument(const std::string &a_str)
{
    // Undoes QuoteExecArgument and also accepts an unquoted program, which ends at the first
    // space. Further arguments are ignored: "/opt/a b" in quotes followed by --x gives /opt/a b.
    std::string str;
    size_t u = 0;
    while (u < a_str.size() && a_str[u] == ' ')
    {
        u++;
    }
    const bool blQuoted = u < a_str.size() && a_str[u] == '"';
    if (blQuoted)
    {
        u++;
    }
    for (; u < a_str.size(); u++)
    {
        char c = a_str[u];
        if (blQuoted && c == '"')
        {
            break;
        }
        if (!blQuoted && c == ' ')
        {
            break;
        }
        // A quoted backslash makes the next character literal, so an escaped quote does not end
        // the argument.
        if (blQuoted && c == '\\' && u + 1 < a_str.size())
        {
            c = a_str[++u];
        }
        else if (c == '%' && u + 1 < a_str.size() && a_str[u + 1] == '%')
        {
            // Skips the first of two "%" so that one is kept; a single "%" passes unchanged.
            u++;
        }
        str += c;
    }
    return str;
}

std::string FileUrl(const std::string &a_strPath)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string str = "file://";
    // The bytes must be unsigned: with a negative value c >> 4 would index outside kHex.
    for (unsigned char c : a_strPath)
    {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
        {
            str += (char)c;
        }
        else
        {
            str += '%';
            str += kHex[c >> 4];
            str += kHex[c & 15];
        }
    }
    return str;
}

bool PathFromUrl(const std::string &a_strUrl, std::string *a_pstrPath)
{
    if (a_strUrl.compare(0, 7, "file://") != 0)
    {
        return false;
    }
    std::string str;
    for (size_t u = 7; u < a_strUrl.size(); u++)
    {
        // Decodes only a "%" with two hexadecimal digits behind it; otherwise the "%" is kept as
        // text, as in "50%".
        if (a_strUrl[u] == '%' && u + 2 < a_strUrl.size() && isxdigit((unsigned char)a_strUrl[u + 1]) && isxdigit((unsigned char)a_strUrl[u + 2]))
        {
            str += (char)strtol(a_strUrl.substr(u + 1, 2).c_str(), nullptr, 16);
            u += 2;
        }
        else
        {
            str += a_strUrl[u];
        }
    }
    *a_pstrPath = str;
    return !str.empty() && str[0] == OS_PATH_SEPARATOR;
}

void CopyOut(const std::string &a_str, char *a_szDst, uint64_t a_u64Size)
{
    // A null or zero-sized destination means that the caller does not want this value.
    if (a_szDst && a_u64Size)
    {
        SStrCpy(a_szDst, a_u64Size, a_str.c_str());
    }
}
} // namespace

// The target must exist, and the link gets the entry extension if it lacks it. The hot key and the
// show command are only logged, as the entry has no key for them. With a_blForceUnique, other
// entries in the same folder that lead to the same target are deleted.
EOSSTS CreateLink(const char *a_szFile, const char *a_szLink, const char *a_szDescription, const char *a_szIconFile, int32_t a_i32IconIndex,
                  const char *a_szDirectory, uint16_t a_u16HotKey, int32_t a_i32ShowCmd, bool a_blForceUnique, bool a_blCreateFolder)
{
    OSLOG(4, "CreateLink: file..........<%s>", OrNull(a_szFile));
    OSLOG(4, "CreateLink: link..........<%s>", OrNull(a_szLink));
    OSLOG(4, "CreateLink: description...<%s>", OrNull(a_szDescription));
    OSLOG(4, "CreateLink: iconfile......<%s>", OrNull(a_szIconFile));
    OSLOG(4, "CreateLink: iconindex.....%d", a_i32IconIndex);
    OSLOG(4, "CreateLink: directory.....<%s>", OrNull(a_szDirectory));
    OSLOG(4, "CreateLink: hotkey........%d", a_u16HotKey);
    OSLOG(4, "CreateLink: window........%d", a_i32ShowCmd);
    OSLOG(4, "CreateLink: forceunique...%d", a_blForceUnique ? 1 : 0);
    if (!a_szLink || !a_szLink[0])
    {
        OSLOG(1, "CreateLink: link is null...");
        return OS_STS_BADARG;
    }
    if (!a_szFile || !OsFileExists(a_szFile))
    {
        OSLOG(1, "CreateLink: file not found...<%s>", OrNull(a_szFile));
        return OS_STS_FILE_NOTFOUND;
    }
    char szTarget[OS_PATH_SIZE];
    // The entry stores an absolute path, because whoever reads it may have another current folder.
    if (OsFileGetFullPathName(szTarget, sizeof(szTarget), a_szFile) != OS_STS_SUCCESS)
    {
        OSLOG(1, "CreateLink: file not found...<%s>", a_szFile);
        return OS_STS_FILE_NOTFOUND;
    }

    char szLink[OS_PATH_SIZE];
    // Reserves room for the extension and terminator even if the link already ends in it, so the
    // append below always fits.
    if (strlen(a_szLink) + sizeof(kExtension) > sizeof(szLink))
    {
        OSLOG(64, "buffer overflow...%u <%s>", (unsigned)sizeof(szLink), a_szLink);
        return OS_STS_FAILURE;
    }
    OsFilePathCopy(szLink, sizeof(szLink), a_szLink);
    // Any other ending is kept: "notes.lnk" becomes "notes.lnk.desktop".
    if (!EndsWithNoCase(szLink, kExtension))
    {
        SStrCat(szLink, sizeof(szLink), kExtension);
    }
    char szFolder[OS_PATH_SIZE];
    SStrCpy(szFolder, sizeof(szFolder), szLink);
    char *szSlash = strrchr(szFolder, OS_PATH_SEPARATOR);
    const char *szLinkName = strrchr(szLink, OS_PATH_SEPARATOR) ? strrchr(szLink, OS_PATH_SEPARATOR) + 1 : szLink;
    if (szSlash)
    {
        // For "/x.desktop" the slash is the root itself and must stay, so the cut comes one
        // character later and leaves "/". "/home/u/x.desktop" gives "/home/u".
        szSlash[szSlash == szFolder ? 1 : 0] = 0;
    }
    else
    {
        // A link without a folder part belongs to the current folder.
        SStrCpy(szFolder, sizeof(szFolder), ".");
    }
    if (szFolder[0] && !OsFileExists(szFolder) && a_blCreateFolder)
    {
        OSLOG(1, "CreateLink: creating the link path...<%s>", szFolder);
        // A failure here is only logged; the write below decides the result.
        if (OsFileCreateDirectory(szFolder) != OS_STS_SUCCESS)
        {
            OSLOG(1, "CreateLink: OsFileCreateDirectory failed...<%s>", szFolder);
        }
    }

    // The link name is sure to end in the extension by now, so the length cannot go below zero:
    // "notes.desktop" gives "notes". A link called just ".desktop" leaves nothing, and the
    // target's own name is used.
    std::string strName(szLinkName, strlen(szLinkName) - (sizeof(kExtension) - 1));
    if (strName.empty())
    {
        strName = strrchr(szTarget, OS_PATH_SEPARATOR) ? strrchr(szTarget, OS_PATH_SEPARATOR) + 1 : szTarget;
    }
    struct stat st;
    // Folders usually carry the execute bit too, so the test for a regular file is what makes them
    // "Link" entries. stat follows symbolic links, so a link to a program counts as a program.
    const bool blApplication = stat(szTarget, &st) == 0 && S_ISREG(st.st_mode) && access(szTarget, X_OK) == 0;
    std::string strEntry = "[Desktop Entry]\n";
    strEntry += blApplication ? "Type=Application\n" : "Type=Link\n";
    strEntry += "Version=1.0\n";
    strEntry += "Name=" + EscapeValue(strName) + "\n";
    if (a_szDescription && a_szDescription[0])
    {
        strEntry += "Comment=" + EscapeValue(a_szDescription) + "\n";
    }
    if (a_szIconFile && a_szIconFile[0])
    {
        strEntry += "Icon=" + EscapeValue(a_szIconFile) + "\n";
        // Index 0 is not written; OsFileResolveLink reads a missing key as 0.
        if (a_i32IconIndex)
        {
            strEntry += std::string(kKeyIconIndex) + "=" + std::to_string(a_i32IconIndex) + "\n";
        }
    }
    if (blApplication)
    {
        // Two layers, undone in reverse order when read. For a "$" the quoting gives "\$", and the
        // value escape then doubles the backslash to "\\$".
        strEntry += "Exec=" + EscapeValue(QuoteExecArgument(szTarget)) + "\n";
        if (a_szDirectory && a_szDirectory[0])
        {
            strEntry += "Path=" + EscapeValue(a_szDirectory) + "\n";
        }
    }
    else
    {
        strEntry += "URL=" + EscapeValue(FileUrl(szTarget)) + "\n";
    }

    OSLOG(4, "CreateLink: <%s> pointing to <%s>", szLink, szTarget);
    EOSSTS eossts = OsFileWriteFile(szLink, strEntry.c_str(), true, true, -1, strEntry.size(), false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "CreateLink: Save failed...%d <%s> <%s>", (int)eossts, szTarget, szLink);
        // The exact status goes to the log; the caller gets the general failure.
        eossts = OS_STS_FAILURE;
    }

    if (a_blForceUnique)
    {
        char szPattern[OS_PATH_SIZE];
        SStrPrintf(szPattern, sizeof(szPattern), "%s%s*", szFolder, strcmp(szFolder, OS_PATH_SEPARATOR_STR) == 0 ? "" : OS_PATH_SEPARATOR_STR);
        OsFileInfo *posfileinfo = (OsFileInfo *)OSMEMALLOC(sizeof(OsFileInfo), "OsFileInfo");
        // If the allocation or the search fails, the clean-up is skipped and the result of the
        // write stands.
        if (posfileinfo && OsFileFindFirst(szPattern, posfileinfo) == OS_STS_SUCCESS)
        {
            do
            {
                // Passes over everything but entry files, and also over the link just written,
                // which leads to the same target and would otherwise be deleted. In a do-while
                // loop "continue" still evaluates the condition, so the search moves on.
                if (posfileinfo->eosfiletype != OS_FILETYPE_FILE || !EndsWithNoCase(posfileinfo->szName, kExtension) ||
                    strcasecmp(posfileinfo->szName, szLinkName) == 0)
                {
                    continue;
                }
                char szOther[OS_PATH_SIZE];
                // Only the target is wanted, so the other outputs are null. An entry that cannot
                // be resolved is left alone.
                if (OsFileResolveLink(posfileinfo->szFullPath, szOther, sizeof(szOther), nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr) ==
                        OS_STS_SUCCESS &&
                    strcasecmp(szOther, szTarget) == 0)
                {
                    OSLOG(4, "CreateLink: Deleting...<%s>", posfileinfo->szFullPath);
                    OsFileDelete(posfileinfo->szFullPath, OS_FILETYPE_FILE, false, false);
                }
            } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
            OsFileFindClose(posfileinfo);
        }
        if (posfileinfo)
        {
            OSMEMFREE(posfileinfo);
        }
    }
    return eossts;
}

// Reads an entry back into the caller's buffers. All outputs except the target are optional. Once
// the arguments have passed, a failure leaves the target empty. Whether the target itself exists
// is not checked.
EOSSTS OsFileResolveLink(const char *a_szLink, char *a_szTarget, uint64_t a_u64TargetSize, char *a_szDescription, uint64_t a_u64DescriptionSize,
                         char *a_szIconFile, uint64_t a_u64IconFileSize, int32_t *a_pi32IconIndex, char *a_szDirectory, uint64_t a_u64DirectorySize,
                         uint16_t *a_pu16HotKey, int32_t *a_pi32ShowCmd)
{
    if (!a_szLink || !OsFileExists(a_szLink))
    {
        OSLOG(1, "OsFileResolveLink: link not found...<%s>", OrNull(a_szLink));
        return OS_STS_FILE_NOTFOUND;
    }
    if (!a_szTarget || !a_u64TargetSize)
    {
        OSLOG(1, "OsFileResolveLink: bad argument...<%s>", a_szLink);
        return OS_STS_BADARG;
    }
    a_szTarget[0] = 0;
    if (!EndsWithNoCase(a_szLink, kExtension))
    {
        OSLOG(1, "OsFileResolveLink: not a desktop entry...<%s>", a_szLink);
        return OS_STS_FAILURE;
    }
    char *szContent = nullptr;
    uint64_t u64Size = 0;
    // The buffer received here is released below, after parsing. Each line is copied into a string
    // first, so nothing refers to the buffer afterwards.
    if (OsFileReadFile(a_szLink, &szContent, true, 0, &u64Size, -1) != OS_STS_SUCCESS || !szContent)
    {
        OSLOG(1, "OsFileResolveLink: cannot read...<%s>", a_szLink);
        return OS_STS_FAILURE;
    }
    std::string strType, strExec, strUrl, strComment, strIcon, strIconIndex, strPath;
    bool blInGroup = false;
    // The last line may lack a line break, in which case szLine becomes null. A blank line does
    // not end the loop, since it still starts with its line break.
    for (char *szLine = szContent; szLine && *szLine;)
    {
        char *szNext = strchr(szLine, '\n');
        if (szNext)
        {
            *szNext++ = 0;
        }
        std::string strLine(szLine);
        // Accepts files with CR LF line ends; a leftover CR would become part of the value.
        if (!strLine.empty() && strLine.back() == '\r')
        {
            strLine.pop_back();
        }
        szLine = szNext;
        if (strLine.empty() || strLine[0] == '#')
        {
            continue;
        }
        if (strLine[0] == '[')
        {
            // Keys count only in the main group. A later group such as "[Desktop Action New]" may
            // have its own Exec, which must not replace the program's.
            blInGroup = (strLine == "[Desktop Entry]");
            continue;
        }
        // Splits at the first "=", so a value may contain more of them.
        size_t uEq = strLine.find('=');
        if (!blInGroup || uEq == std::string::npos)
        {
            continue;
        }
        std::string strKey = strLine.substr(0, uEq);
        while (!strKey.empty() && strKey.back() == ' ')
        {
            strKey.pop_back();
        }
        size_t uValue = uEq + 1;
        while (uValue < strLine.size() && strLine[uValue] == ' ')
        {
            uValue++;
        }
        // Blanks are skipped before unescaping, so a leading space written as "\s" survives.
        std::string strValue = UnescapeValue(strLine.substr(uValue));
        // Whole keys are compared, so a translated one such as "Comment[de]" is ignored. If a key
        // is repeated, the last value wins.
        if (strKey == "Type") strType = strValue;
        else if (strKey == "Exec") strExec = strValue;
        else if (strKey == "URL") strUrl = strValue;
        else if (strKey == "Comment") strComment = strValue;
        else if (strKey == "Icon") strIcon = strValue;
        else if (strKey == kKeyIconIndex) strIconIndex = strValue;
        else if (strKey == "Path") strPath = strValue;
    }
    OSMEMFREE(szContent);

    std::string strTarget;
    if (strType == "Application")
    {
        // The value escape is already undone; this removes the quoting underneath it.
        strTarget = FirstExecArgument(strExec);
    }
    else if (strType == "Link" && !PathFromUrl(strUrl, &strTarget))
    {
        // PathFromUrl may have stored a text it refused, so it is cleared for the test below,
        // which also catches entries of any other type.
        strTarget.clear();
    }
    if (strTarget.empty())
    {
        OSLOG(1, "OsFileResolveLink: no target...<%s>", a_szLink);
        return OS_STS_FAILURE;
    }
    CopyOut(strTarget, a_szTarget, a_u64TargetSize);
    CopyOut(strComment, a_szDescription, a_u64DescriptionSize);
    // The icon file is returned only to a caller that also asks for its index. A missing or
    // unreadable number gives 0.
    if (a_pi32IconIndex)
    {
        CopyOut(strIcon, a_szIconFile, a_u64IconFileSize);
        *a_pi32IconIndex = (int32_t)strtol(strIconIndex.c_str(), nullptr, 10);
    }
    CopyOut(strPath, a_szDirectory, a_u64DirectorySize);
    // The entry holds neither a hot key nor a show command, so callers get the fixed values 0 and
    // 1.
    if (a_pu16HotKey)
    {
        *a_pu16HotKey = 0;
    }
    if (a_pi32ShowCmd)
    {
        *a_pi32ShowCmd = 1;
    }
    return OS_STS_SUCCESS;
}
