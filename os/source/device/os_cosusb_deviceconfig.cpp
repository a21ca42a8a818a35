// The device configuration of a model's device library, and the merge of the
// models that the installed driver file adds to it.
#include "os_cosusb_deviceconfig.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosxml.h"

namespace
{
// A value of 0 or more answers OsUsbIsWia in place of the configuration; -1 means that no override
// is set.
std::atomic<int32_t> s_i32WiaSeam{-1};

// Table sizes of the merge; each keeps its end mark in the last entry.
const size_t s_sizetDriverText = 65536;
// The merge tests against each of these sizes less one, so at most 8191 lines, 31 model lines, 31
// string lines and 31 new models are kept.
const size_t s_sizetLines = 8192;
const size_t s_sizetModelLines = 32;
const size_t s_sizetStringLines = 32;
const size_t s_sizetNewModels = 32;
const size_t s_sizetWork = 256 * 1024;
// Matches the 65,536 spare bytes that OsUsbDeviceConfig allocates behind a configuration it is
// going to merge.
const size_t s_sizetOutput = 65536;
// A <device> fragment of this many bytes or more is not taken as a template.
const size_t s_sizetTemplate = 2048;

// The cached driver file, shared by the threads of the process.
std::mutex s_mutexInf;
// Null means that no search has been made. An empty text means that a search found no matching
// file, and that result is cached too. The cache owns the buffer.
char *s_pszInfText = nullptr;
char s_szInfPath[OS_PATH_SIZE] = "";
// When not empty, this folder is searched instead of the "inf" folder below the Windows folder.
std::string s_strInfFolder;
std::mutex s_mutexResource;

// One model line of the driver file whose product id the configuration does not have yet, with
// what is needed to turn a copied <device> entry into its own.
struct NewModel
{
    // Serves twice: as the text searched for among the known products and as the tag written into
    // the copied entry.
    char szPidTag[32];
    char szModelLine[64];
    // The friendly name that chooses the template entry; it is empty when the name in the driver
    // file was too long.
    char szName[64];
};

bool StartsWithNoCase(const char *a_sz, const char *a_szPrefix)
{
    return !strncasecmp(a_sz, a_szPrefix, strlen(a_szPrefix));
}

// Replaces every a_szFind in a_str.
void ReplaceAll(std::string &a_str, const std::string &a_strFind, const std::string &a_strReplace)
{
    // An empty search text is found at every position, so the loop below would never end.
    if (a_strFind.empty())
    {
        return;
    }
    // The search goes on behind the inserted text, so a replacement that contains the search text
    // is not replaced again.
    for (size_t pos = a_str.find(a_strFind); pos != std::string::npos; pos = a_str.find(a_strFind, pos + a_strReplace.size()))
    {
        a_str.replace(pos, a_strFind.size(), a_strReplace);
    }
}

// Declared here because the merge calls it before its definition. The caller holds s_mutexInf;
// calling OsUsbGetDriverInf under that lock instead would lock the same non-recursive mutex twice.
const char *GetDriverInfLocked(const char *a_szLibrary, char *a_szPath, uint64_t a_u64PathSize);

// The driver-file merge on a configuration with 65,536 bytes of room behind it.
char *MergeDriverFile(char *a_pszConfig, uint64_t a_u64ConfigSize, const char *a_szLibrary)
{
    // A copy: another thread's call may replace the cache meanwhile.
    std::string strDriver;
    {
        std::lock_guard<std::mutex> lock(s_mutexInf);
        // A library that is not empty makes this call read the driver file afresh, while an empty
        // one can be served from the cache.
        const char *pszDriver = GetDriverInfLocked(a_szLibrary, nullptr, 0);
        strDriver = pszDriver ? pszDriver : "";
    }
    if (strDriver.empty())
    {
        return a_pszConfig;
    }
    // Lines are split at CR LF only. "a\r\nb" gives "a" and "b", and a text that ends in CR LF
    // gives one more, empty line, because pos may equal the size.
    std::vector<std::string> vecLines;
    {
        size_t pos = 0;
        while (pos <= strDriver.size())
        {
            const size_t posEnd = strDriver.find("\r\n", pos);
            if (vecLines.size() >= s_sizetLines - 1)
            {
                OSLOG(4, "usbpnp>>> driver file has more than %d lines, the rest is left out", (int)(s_sizetLines - 1));
                break;
            }
            vecLines.push_back(strDriver.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos));
            if (posEnd == std::string::npos)
            {
                break;
            }
            pos = posEnd + 2;
        }
    }
    size_t i = 0;
    // The heading has to stand at the very start of its line; upper and lower case do not matter.
    while (i < vecLines.size() && !StartsWithNoCase(vecLines[i].c_str(), "[Models.ntamd64]"))
    {
        i++;
    }
    if (i >= vecLines.size())
    {
        return a_pszConfig;
    }
    std::vector<std::string> vecModels;
    // The section ends at the first line that holds a '[' anywhere, and i stays on that line.
    for (i++; i < vecLines.size() && vecLines[i].find('[') == std::string::npos; i++)
    {
        // Blank lines, comments and models for other targets drop out here. Unlike the heading
        // test, this one respects case.
        if (vecLines[i].find("VPL_X64") == std::string::npos)
        {
            continue;
        }
        if (vecModels.size() >= s_sizetModelLines - 1)
        {
            OSLOG(4, "usbpnp>>> driver file has more than %d model lines, left out...<%s>", (int)(s_sizetModelLines - 1), vecLines[i].c_str());
            continue;
        }
        vecModels.push_back(vecLines[i]);
    }
    std::vector<std::string> vecStrings;
    for (i++; i < vecLines.size() && !StartsWithNoCase(vecLines[i].c_str(), "[Strings]"); i++)
    {
    }
    // If no heading was found, i is already at or past the end and the list stays empty; the new
    // models then keep the default name.
    for (i++; i < vecLines.size() && vecLines[i].find('[') == std::string::npos; i++)
    {
        if (vecStrings.size() >= s_sizetStringLines - 1)
        {
            OSLOG(4, "usbpnp>>> driver file has more than %d string lines, left out...<%s>", (int)(s_sizetStringLines - 1), vecLines[i].c_str());
            continue;
        }
        vecStrings.push_back(vecLines[i]);
    }

    // The known products, in lower case with up to three leading zeros of
    // every product id removed.
    char *pszWork = (char *)OSMEMALLOC(s_sizetWork, "OsUsbDeviceConfig");
    if (!pszWork)
    {
        OSLOG(1, "OsStrDup failed...");
        return a_pszConfig;
    }
    // Gives the loops below an end mark to find even if no device list is copied into the buffer.
    pszWork[0] = 0;
    COsXml::GetTagValue(a_pszConfig, "<devicelist>", "</devicelist>", pszWork, s_sizetWork, false, false);
    // The tags searched for later are printed with %x, which writes lower-case digits, so the list
    // has to be lower case as well.
    for (char *p = pszWork; *p; p++)
    {
        *p = (char)tolower((unsigned char)*p);
    }
    // Each pass takes one zero away: "<pid>0x00a3" becomes "<pid>0x0a3" and then "<pid>0xa3". A
    // non-zero id of four digits has at most three leading zeros, so three passes are enough.
    for (int iPass = 0; iPass < 3; iPass++)
    {
        SStrReplace(pszWork, s_sizetWork, "<pid>0x0", "<pid>0x", true);
    }
    std::vector<NewModel> vecNew;
    for (const std::string &strModel : vecModels)
    {
        // The id is read from the last four characters; on a shorter line the pointer would start
        // before the text.
        if (strModel.size() <= 4)
        {
            continue;
        }
        // The line has to end in the four hexadecimal digits of the product id: a line ending in
        // "PID_00A3" gives 0xa3.
        const uint32_t u32Pid = StrHexToU32(strModel.c_str() + strModel.size() - 4);
        // Zero stands for a line without a usable id.
        if (!u32Pid)
        {
            continue;
        }
        NewModel newmodel;
        memset(&newmodel, 0, sizeof(newmodel));
        snprintf(newmodel.szPidTag, sizeof(newmodel.szPidTag), "<pid>0x%x</pid>", u32Pid);
        // The closing tag is part of the search, so <pid>0xa3</pid> is not mistaken for a known
        // 0xa31.
        if (strstr(pszWork, newmodel.szPidTag))
        {
            continue;
        }
        if (vecNew.size() >= s_sizetNewModels - 1)
        {
            OSLOG(4, "usbpnp>>> driver file names more than %d new models, left out...<%s>", (int)(s_sizetNewModels - 1), strModel.c_str());
            continue;
        }
        // 63 characters are the longest line that fits with its end mark. A longer one is left out
        // rather than cut, since a cut line could lose its '=' or its id.
        if (strModel.size() >= sizeof(newmodel.szModelLine))
        {
            OSLOG(4, "usbpnp>>> driver file model line too long, left out...<%s>", strModel.c_str());
            continue;
        }
        SStrCpy(newmodel.szModelLine, sizeof(newmodel.szModelLine), strModel.c_str());
        vecNew.push_back(newmodel);
    }
    // The loop above has no way out of the function, so this one release covers every path after
    // the allocation.
    OSMEMFREE(pszWork);
    if (vecNew.empty())
    {
        return a_pszConfig;
    }

    // The fallback name for new models that have no line of their own under [Strings].
    char szDefaultName[64] = "";
    COsXml::GetTagValue(a_pszConfig, "<devicefriendlyname>", "</devicefriendlyname>", szDefaultName, sizeof(szDefaultName), false, false);
    for (NewModel &newmodel : vecNew)
    {
        SStrCpy(newmodel.szName, sizeof(newmodel.szName), szDefaultName);
        std::string strKey;
        // Builds the key from the letters and digits before the '=': "%ModelA1%=Install" gives
        // "ModelA1=". Because the '=' belongs to the key, "ModelA10=" does not match, and neither
        // does a line with a blank before its '='.
        for (const char *p = newmodel.szModelLine; *p && *p != '='; p++)
        {
            if (isalnum((unsigned char)*p))
            {
                strKey += *p;
            }
        }
        strKey += "=";
        // The loop does not stop at a match, so the last matching line decides the name.
        for (const std::string &strLine : vecStrings)
        {
            const size_t posEq = strLine.find('=');
            if (posEq == std::string::npos || !StartsWithNoCase(strLine.c_str(), strKey.c_str()))
            {
                continue;
            }
            std::string strName = strLine.substr(posEq + 1);
            // The value is used without its quotes: ModelA1="Scanner A1" gives Scanner A1.
            ReplaceAll(strName, "\"", "");
            if (strName.size() < sizeof(newmodel.szName))
            {
                SStrCpy(newmodel.szName, sizeof(newmodel.szName), strName.c_str());
            }
            else
            {
                OSLOG(64, "xml>>> data overflow: %s %s", strKey.c_str(), strLine.c_str());
                newmodel.szName[0] = 0;
            }
        }
    }

    std::string strOutput;
    for (const NewModel &newmodel : vecNew)
    {
        std::string strTemplate;
        bool blFound = false;
        // Looks for a <device> with the new model's friendly name and a <usb> part. If there is
        // none, strTemplate still holds the last entry looked at, and that one serves as the
        // template.
        for (const char *psz = strstr(a_pszConfig, "<device>"); psz && !blFound; psz = strstr(psz, "<device>"))
        {
            // 8 is the length of "<device>", and the 9 below is that of "</device>"; the template
            // is the text between the two tags.
            psz += 8;
            const char *pszEnd = strstr(psz, "</device>");
            if (!pszEnd)
            {
                break;
            }
            const size_t sizet = (size_t)(pszEnd - psz);
            strTemplate = sizet < s_sizetTemplate ? std::string(psz, sizet) : std::string();
            psz = pszEnd + 9;
            char szName[64];
            if (COsXml::GetTagValue(strTemplate.c_str(), "<devicefriendlyname>", "</devicefriendlyname>", szName, sizeof(szName), false, false) &&
                !strcasecmp(szName, newmodel.szName) && strTemplate.find("<usb>") != std::string::npos)
            {
                blFound = true;
            }
        }
        // Empty when the configuration has no complete <device>, or when the entry last looked at
        // was too long.
        if (strTemplate.empty())
        {
            continue;
        }
        char szPid[32];
        char szTemplatePid[48] = "";
        // The tag is rebuilt from the entry itself, because the replacement below needs the id in
        // the configuration's own spelling, such as 0x00A3, not in the shortened form.
        if (COsXml::GetTagValue(strTemplate.c_str(), "<pid>", "</pid>", szPid, sizeof(szPid), false, false))
        {
            snprintf(szTemplatePid, sizeof(szTemplatePid), "<pid>%s</pid>", szPid);
        }
        std::string strModelName(newmodel.szModelLine);
        // Without a '=' find gives npos, and substr then keeps the whole line.
        strModelName = strModelName.substr(0, strModelName.find('='));
        if (newmodel.szName[0])
        {
            // Replaces the name wherever it occurs in the entry, not just in the friendly name
            // tag.
            ReplaceAll(strTemplate, newmodel.szName, strModelName);
        }
        if (szTemplatePid[0])
        {
            ReplaceAll(strTemplate, szTemplatePid, newmodel.szPidTag);
        }
        const std::string strEntry = "<device>" + strTemplate + "</device>";
        // 14 is the 13 characters of "</devicelist>" plus the end mark. The loop goes on after an
        // entry that is too large, as a smaller one may still fit.
        if (strOutput.size() + strEntry.size() + 14 >= s_sizetOutput)
        {
            OSLOG(4, "usbpnp>>> merged models exceed the room, left out...<%s>", strModelName.c_str());
            continue;
        }
        strOutput += strEntry;
    }
    if (!strOutput.empty())
    {
        // The closing tag is itself the text being replaced, so it has to come back behind the new
        // entries.
        strOutput += "</devicelist>";
        if (SStrReplace(a_pszConfig, a_u64ConfigSize, "</devicelist>", strOutput.c_str(), false) != OS_STS_SUCCESS)
        {
            OSLOG(4, "usbpnp>>> merged models do not fit the configuration");
        }
    }
    return a_pszConfig;
}

// Failures answer an allocated empty text instead of a literal, so the caller can release any
// result of OsUsbDeviceConfig the same way. It is null only if even this one byte cannot be had.
char *EmptyText()
{
    char *psz = (char *)OSMEMALLOC(1, "OsUsbDeviceConfig");
    if (psz)
    {
        psz[0] = 0;
    }
    return psz;
}
} // namespace

int32_t OsUsbIsWia()
{
    const int32_t i32 = s_i32WiaSeam.load();
    return i32 >= 0 ? i32 : OsCfgIsWia();
}

void OsUsbSetWiaSeam(int32_t a_i32Wia)
{
    s_i32WiaSeam.store(a_i32Wia < 0 ? -1 : a_i32Wia);
}

// Null or an empty text goes back to the Windows folder. The folder takes effect at the next
// search; a text already cached stays until it is released or a call names a library.
void OsUsbSetDriverInfFolder(const char *a_szFolder)
{
    std::lock_guard<std::mutex> lock(s_mutexInf);
    s_strInfFolder = a_szFolder ? a_szFolder : "";
}

// Pointers that OsUsbGetDriverInf handed out point into this buffer and are invalid after this
// call. The next request searches again.
void OsUsbDriverInfRelease()
{
    std::lock_guard<std::mutex> lock(s_mutexInf);
    if (s_pszInfText)
    {
        OSMEMFREE(s_pszInfText);
        s_pszInfText = nullptr;
    }
    s_szInfPath[0] = 0;
}

namespace
{
// OsUsbGetDriverInf with the cache's lock held.
const char *GetDriverInfLocked(const char *a_szLibrary, char *a_szPath, uint64_t a_u64PathSize)
{
    // Cleared first, so each return without a matching file leaves the caller an empty path.
    if (a_szPath && a_u64PathSize)
    {
        a_szPath[0] = 0;
    }
    // A named library may belong to another model, so the cached text is dropped and the search is
    // made again. Without a library the cached text is answered, even if it is empty.
    if (a_szLibrary && a_szLibrary[0])
    {
        if (s_pszInfText)
        {
            OSMEMFREE(s_pszInfText);
            s_pszInfText = nullptr;
        }
        s_szInfPath[0] = 0;
    }
    else if (s_pszInfText)
    {
        if (a_szPath && a_u64PathSize)
        {
            SStrCpy(a_szPath, a_u64PathSize, s_szInfPath);
        }
        return s_pszInfText;
    }
    s_pszInfText = (char *)OSMEMALLOC(s_sizetDriverText, "OsUsbGetDriverInf");
    if (!s_pszInfText)
    {
        // Nothing is cached in this case, so the next call tries the allocation again.
        return "";
    }
    s_pszInfText[0] = 0;

    // The model folder: the folder above "lib" of the library, else the folder
    // that holds the file.
    char szName[OS_PATH_SIZE] = "";
    if (a_szLibrary && a_szLibrary[0])
    {
        OsFilePathCopy(szName, sizeof(szName), a_szLibrary);
    }
    else
    {
        OsCfgGetModuleFileName(OsCfgGetAppInstance(), szName, sizeof(szName), false);
    }
    // Cut the file name, then the "lib" folder that holds it.
    if (strrchr(szName, '/'))
    {
        *strrchr(szName, '/') = 0;
    }
    // For example, "/opt/model1/lib/device.so" was cut to "/opt/model1/lib", loses "lib" here and
    // leaves "model1", which gives "model1.inf". Without a "lib" folder, "/opt/model1/device.so"
    // gives the same name.
    char *pszLast = strrchr(szName, '/');
    if (pszLast && !strcmp(pszLast + 1, "lib"))
    {
        *pszLast = 0;
    }
    const char *pszModel = strrchr(szName, '/') ? strrchr(szName, '/') + 1 : szName;
    char szInfName[64];
    // snprintf returns the length it needed, so 64 or more means that the name was cut. A model
    // folder of up to 59 characters fits with ".inf" and the end mark.
    if (!pszModel[0] || snprintf(szInfName, sizeof(szInfName), "%s.inf", pszModel) >= (int)sizeof(szInfName))
    {
        return s_pszInfText;
    }

    char szFolder[OS_PATH_SIZE] = "";
    if (!s_strInfFolder.empty())
    {
        SStrCpy(szFolder, sizeof(szFolder), s_strInfFolder.c_str());
    }
    else
    {
        OsCfgGetSpecialFolder(szFolder, sizeof(szFolder), OS_SPECIALFOLDER_WINDOWS);
        OsFilePathAppend(szFolder, sizeof(szFolder), "inf");
    }
    DIR *pdir = opendir(szFolder);
    if (!pdir)
    {
        return s_pszInfText;
    }
    std::vector<std::string> vecFiles;
    for (struct dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
    {
        if (!fnmatch("oem*.inf", pdirent->d_name, FNM_CASEFOLD))
        {
            vecFiles.push_back(pdirent->d_name);
        }
    }
    closedir(pdir);
    // readdir gives the names in no fixed order; sorting makes the first match the same on each
    // run. The order is by text, so oem10.inf comes before oem2.inf.
    std::sort(vecFiles.begin(), vecFiles.end());
    for (const std::string &strFile : vecFiles)
    {
        char szPath[OS_PATH_SIZE];
        SStrCpy(szPath, sizeof(szPath), szFolder);
        OsFilePathAppend(szPath, sizeof(szPath), strFile.c_str());
        // O_NOFOLLOW refuses a file name that is a symbolic link, and O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile. A file that cannot be opened is passed
        // over.
        const int fd = open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
        {
            continue;
        }
        memset(s_pszInfText, 0, s_sizetDriverText);
        size_t sizetRead = 0;
        // read may return less than was asked for, so it is repeated until the end of the file or
        // 65,535 bytes; the last byte is kept for the end mark.
        while (sizetRead < s_sizetDriverText - 1)
        {
            const ssize_t n = read(fd, s_pszInfText + sizetRead, s_sizetDriverText - 1 - sizetRead);
            if (n < 0)
            {
                OSLOG(1, "ReadFile failed...");
                break;
            }
            if (n == 0)
            {
                break;
            }
            sizetRead += (size_t)n;
        }
        close(fd);
        s_pszInfText[sizetRead] = 0;
        // What counts is the model's file name inside the text, since the name of the oem file
        // itself says nothing about the model.
        if (StrNstr(s_pszInfText, szInfName, 128, false))
        {
            SStrCpy(s_szInfPath, sizeof(s_szInfPath), szPath);
            if (a_szPath && a_u64PathSize)
            {
                SStrCpy(a_szPath, a_u64PathSize, szPath);
            }
            return s_pszInfText;
        }
        // Without this the text of another model's file would be answered after the last file.
        s_pszInfText[0] = 0;
    }
    return s_pszInfText;
}

} // namespace

// The answer is never null, but it points into the shared cache and the lock ends with this call.
// It holds until a call with a library or OsUsbDriverInfRelease frees the buffer.
const char *OsUsbGetDriverInf(const char *a_szLibrary, char *a_szPath, uint64_t a_u64PathSize)
{
    std::lock_guard<std::mutex> lock(s_mutexInf);
    return GetDriverInfLocked(a_szLibrary, a_szPath, a_u64PathSize);
}

// The caller owns the text that is returned. Without a library the configuration comes from the
// process's own resource, and a failure gives an empty text.
char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blMerge)
{
    const bool blLibrary = a_szLibrary && a_szLibrary[0];
    const bool blMerge = OsUsbIsWia() == 1 || a_blMerge;
    char szPath[OS_PATH_SIZE] = OS_RESOURCE_LOCAL;
    if (blLibrary)
    {
        SStrCpy(szPath, sizeof(szPath), a_szLibrary);
        if (blMerge)
        {
            // The model's WIA library: "device.so" becomes "devicewia.so".
            char *pszSlash = strrchr(szPath, '/');
            // A dot counts only behind the last slash: "/opt/v1.2/device" keeps its folder name
            // and becomes "/opt/v1.2/devicewia.so".
            char *pszDot = strrchr(szPath, '.');
            if (pszDot && (!pszSlash || pszDot > pszSlash))
            {
                *pszDot = 0;
            }
            SStrCat(szPath, sizeof(szPath), "wia.so");
            OSLOG(4, "updated for whql...<%s>", szPath);
        }
    }
    // The resource reader's footer cache is the process's own and unguarded:
    // checks from several threads read one after the other.
    std::unique_lock<std::mutex> lockResource(s_mutexResource);
    // Declared after the lock, so on an early return it is destroyed while the lock is still held.
    COsResource osresource;
    if (osresource.Open(szPath, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS)
    {
        OSLOG(4, "Open failed...<%s>", blLibrary ? a_szLibrary : "");
        return EmptyText();
    }
    const uint64_t u64Size = osresource.GetSize();
    const void *pvData = osresource.GetData();
    // 65,537 is the room for the merged models plus one byte for the end mark; without a merge the
    // end mark is all that is added.
    const uint64_t u64Room = u64Size + (blMerge ? 65537 : 1);
    char *pszText = nullptr;
    // Data of 64 MiB or more is refused, and takes the same way out as missing data or a failed
    // allocation.
    if (pvData && u64Size < 0x4000000)
    {
        pszText = (char *)OSMEMALLOC(u64Room, "OsUsbDeviceConfig");
    }
    if (!pszText)
    {
        osresource.Close();
        OSLOG(1, "OsMemAlloc failed...<%s>", szPath);
        return EmptyText();
    }
    // The zeros behind the copied data are the end mark that the text functions of the merge rely
    // on.
    memset(pszText, 0, u64Room);
    memcpy(pszText, pvData, u64Size);
    osresource.Close();
    // The text is a copy by now. Giving up this lock before the merge takes s_mutexInf means that
    // the two are not held together here.
    lockResource.unlock();
    if (!blMerge)
    {
        return pszText;
    }
    // The merge gets the library as the caller named it, not the "wia.so" path; the model's name
    // is taken from the folder.
    return MergeDriverFile(pszText, u64Room, blLibrary ? a_szLibrary : "");
}
