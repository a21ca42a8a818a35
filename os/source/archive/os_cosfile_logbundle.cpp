// Package details and the log bundle written from them.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile_package.h"
#include "os_cosfile_packageimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_coszip.h"

// Collects files and folders from disk into a list of records and writes that list out as one log
// bundle, either a zip or a package file. A caller creates the details, adds folders, writes, and
// frees. The struct below is the state those steps share: the record blocks, the progress figures
// handed to the callback, and the position of the directory walk. Adding a folder sets the walk
// position and the recursive walk appends records; both bundle writers then read the records back
// by index until none is returned.
struct OsFilePackageData
{
    bool blIncludeImages = false;
    // May be null; the code then behaves as if each call had answered 0, which means carry on.
    OsFileProgressCallback pfnCallback = nullptr;
    OsFileProgress osfileprogress;
    // Records live in blocks of fixed size that are never moved, so a pointer to a record stays
    // good while more are added, until the details are freed.
    OsFilePackageRecord *aposrecord[OS_FILEPACKAGE_BLOCKS] = {};
    // Records filled in each block. Blocks fill strictly in order, so only the last allocated one
    // can have room.
    uint32_t au32Used[OS_FILEPACKAGE_BLOCKS] = {};
    // Allocated blocks. It is at least 1 once creation has succeeded, which adding an entry relies
    // on when it takes the last block.
    int32_t i32Blocks = 0;
    bool blRecurse = false;
    // Copied into each record as it is added, so one list can mix folders whose files are deleted
    // after writing with others whose files are kept.
    bool blDeleteAfter = false;
    // Depth of the folder being listed, 0 for the starting one. Exclusions and the depth limit are
    // checked against it.
    int32_t i32Level = 0;
    std::string strPattern;
    // Put before the name of each new record with a backslash between them; empty means the name
    // stands alone.
    std::string strPrefix;
};

namespace
{

// The special folders: "images", "twainimages" and "vxlog_data" with case, "windows" without.
bool IsSpecialName(const std::string &a_strName)
{
    return a_strName == "images" || a_strName == "twainimages" || a_strName == "vxlog_data" || OsFileLowerAscii(a_strName.c_str()) == "windows";
}

// The special folder a path lies in, or empty.
std::string SpecialFolder(const std::string &a_strPath)
{
    std::string str = a_strPath;
    // The last component is cut off before the first test, so the path's own name is never
    // considered, and the deepest matching folder wins. "/var/images/a/b.log" becomes
    // "/var/images/a", which does not match, then "/var/images", which is returned. The test for a
    // position above 0 ends the loop at the root.
    for (size_t sizet = str.rfind('/'); sizet != std::string::npos && sizet > 0; sizet = str.rfind('/'))
    {
        str.resize(sizet);
        const size_t sizetName = str.rfind('/');
        if (sizetName != std::string::npos && IsSpecialName(str.substr(sizetName + 1)))
        {
            return str;
        }
    }
    return "";
}

// Tests only the last component, after either kind of separator. A bare "images" has no separator
// and gives false; the entry naming in the zip writer has a fallback for that case.
bool EndsWithSpecial(const std::string &a_strPath)
{
    const size_t sizet = a_strPath.find_last_of("/\\");
    return sizet != std::string::npos && IsSpecialName(a_strPath.substr(sizet + 1));
}

// Tells whether a special folder is a complete segment inside the path, with a separator on both
// sides. "/a/images/x" matches, while "/a/images" and "/a/images2/x" do not. Only "windows" is
// searched in the lowercased copy; the other names must match in case.
bool HasSpecialSegment(const char *a_szPath)
{
    const std::string strLower = OsFileLowerAscii(a_szPath);
    for (const char *sz : {"/images/", "\\images\\", "/twainimages/", "\\twainimages\\", "/vxlog_data/", "\\vxlog_data\\", "/windows/", "\\windows\\"})
    {
        if ((strcmp(sz, "/windows/") == 0 || strcmp(sz, "\\windows\\") == 0) ? strLower.find(sz) != std::string::npos : strstr(a_szPath, sz) != nullptr)
        {
            return true;
        }
    }
    return false;
}

// Guard of the public functions: the caller's struct must have the size this code was built with
// and must hold data from a successful creation.
bool Valid(OsFilePackageDetails *a_posfilepackagedetails)
{
    return a_posfilepackagedetails && a_posfilepackagedetails->u64Size == sizeof(OsFilePackageDetails) && a_posfilepackagedetails->posfilepackagedata;
}

// Announces a name before its record is handled. An answer other than 0 stops the writer and
// becomes its return status.
int32_t Progress(OsFilePackageData *a_posdata, const char *a_szName)
{
    SStrCpy(a_posdata->osfileprogress.szName, sizeof(a_posdata->osfileprogress.szName), a_szName);
    return a_posdata->pfnCallback ? a_posdata->pfnCallback(&a_posdata->osfileprogress) : 0;
}

// Where the folder bundles are built: the configured log directory, else the temporary folder,
// else "/tmp".
std::string LogDirectory()
{
    const char *sz = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
    if (sz && sz[0])
    {
        return sz;
    }
    char szTemp[OS_PATH_SIZE];
    return OsFileGetTempPath(szTemp, sizeof(szTemp)) == OS_STS_SUCCESS ? szTemp : "/tmp";
}

// The zip form: plain files deflated, each special folder as a bundle of its
// own under the service password, stored.
EOSSTS ZipBundle(OsFilePackageDetails *a_posdetails, const char *a_szDestination)
{
    OsFilePackageData *posdata = a_posdetails->posfilepackagedata;
    COsZip *poszip = OsMemNew(COsZip);
    if (!poszip)
    {
        OSLOG(1, "OsMemNew failed...<%s>", a_szDestination);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = poszip->CompressStart(a_szDestination, "", true);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "CompressStart failed...%d <%s>", (int)eossts, a_szDestination);
        OsMemDelete(poszip);
        return eossts;
    }
    // Copied into a string because the returned buffer is overwritten by the thread's next call,
    // while this password is needed for each special folder.
    const std::string strPassword = OsZipGetPackagePassword("service", nullptr, nullptr);
    // Full paths of the special folders already bundled, so later records from the same folder are
    // passed over.
    std::set<std::string> setBundled;
    // Entry names already used in the outer archive. The walk records a subfolder both before and
    // after its contents, and this set drops the second one.
    std::set<std::string> setNames;
    for (uint32_t u32Index = 0; eossts == OS_STS_SUCCESS; u32Index++)
    {
        const OsFilePackageRecord *posrecord = OsFilePackageDetailsRecord(a_posdetails, u32Index);
        if (!posrecord)
        {
            break;
        }
        // The special folder itself gets no entry; its bundle stands in for it.
        if (EndsWithSpecial(posrecord->szFullPath))
        {
            continue;
        }
        std::string strFullPath = posrecord->szFullPath;
        std::string strEntry = posrecord->szName;
        const char *szType = nullptr;
        bool blFolderBundle = false;
        if (HasSpecialSegment(posrecord->szFullPath))
        {
            const std::string strSpecial = SpecialFolder(strFullPath);
            // One bundle per special folder, whatever block its records are in.
            if (strSpecial.empty() || setBundled.count(strSpecial))
            {
                continue;
            }
            setBundled.insert(strSpecial);
            const std::string strLast = strSpecial.substr(strSpecial.rfind('/') + 1);
            // The name depends only on the last component, so "/a/images" and "/b/images" share
            // one path. That works because bundles are made one at a time and each is unlinked
            // before the next begins.
            const std::string strBundle = LogDirectory() + "/" + OsFileLowerAscii(strLast.c_str()) + ".vxlog.zip";
            COsZip *poszipFolder = OsMemNew(COsZip);
            if (!poszipFolder)
            {
                eossts = OS_STS_FAILURE;
                break;
            }
            eossts = poszipFolder->CompressStart(strBundle.c_str(), strPassword.c_str(), true);
            std::set<std::string> setFolderNames;
            // Scans the rest of the list, not just the neighbouring records, so the folder's files
            // are gathered even when they were added in separate calls or lie in other blocks.
            for (uint32_t u32Item = u32Index; eossts == OS_STS_SUCCESS; u32Item++)
            {
                const OsFilePackageRecord *posrecordItem = OsFilePackageDetailsRecord(a_posdetails, u32Item);
                if (!posrecordItem)
                {
                    break;
                }
                // The added slash keeps "/a/images2/x" out of the bundle for "/a/images". Nested
                // folders that themselves bear a special name get no entry, but the files in them
                // do.
                if (strncasecmp(posrecordItem->szFullPath, (strSpecial + "/").c_str(), strSpecial.size() + 1) != 0 || EndsWithSpecial(posrecordItem->szFullPath))
                {
                    continue;
                }
                // Skips the folder and its slash: "/a/images/b/c.log" under "/a/images" leaves
                // "b/c.log".
                const std::string strRelative = posrecordItem->szFullPath + strSpecial.size() + 1;
                if (!setFolderNames.insert(strRelative).second)
                {
                    continue;
                }
                posdata->osfileprogress.u32FilesTotal++;
                posdata->osfileprogress.u64BytesTotal += posrecordItem->u64Size;
                const int32_t i32Answer = Progress(posdata, posrecordItem->szFullPath);
                if (i32Answer)
                {
                    OSLOG(1, "Progress callback error...<%d>", i32Answer);
                    eossts = (EOSSTS)i32Answer;
                    break;
                }
                OsFileInfo osfileinfo;
                eossts = OsFileGetFileInfo(posrecordItem->szFullPath, &osfileinfo);
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(1, "OsFileGetFileInfo failed...<%d> <%s>", (int)eossts, posrecordItem->szFullPath);
                    break;
                }
                // The type "n" is neither "5" nor "7", the values that ask for a package comment.
                eossts = poszipFolder->CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, strRelative.c_str(), "n");
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(1, "CompressItem failed...<%d>", (int)eossts);
                }
            }
            // Called after a failure as well, with the flag telling it so. The earlier error is
            // kept as the result, and the finalize status counts only if all went well before it.
            const EOSSTS eosstsFinal = poszipFolder->CompressFinalize(eossts != OS_STS_SUCCESS, "");
            OsMemDelete(poszipFolder);
            if (eossts == OS_STS_SUCCESS && eosstsFinal != OS_STS_SUCCESS)
            {
                eossts = eosstsFinal;
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "CompressFinalize failed...%d %d <%s>", (int)eossts, (int)eosstsFinal, strBundle.c_str());
                // Removes the folder bundle here because the break skips the unlink at the end of
                // the loop body.
                unlink(strBundle.c_str());
                break;
            }
            // From here on the finished bundle takes the place of the record's file and goes
            // through the same path as a plain file.
            strFullPath = strBundle;
            // The entry name: the record's name cut back to the special folder.
            std::string strName = strEntry;
            // Drops components until the name ends in a special folder. "logs\images\a.log"
            // becomes "logs\images" and gives "logs\images.vxlog.zip". "images\a.log" shrinks to
            // nothing, since a bare "images" does not count, so the folder's own last component is
            // used and gives "images.vxlog.zip".
            while (!strName.empty() && !EndsWithSpecial(strName))
            {
                const size_t sizet = strName.find_last_of("/\\");
                strName = sizet == std::string::npos ? "" : strName.substr(0, sizet);
            }
            strEntry = (strName.empty() ? strLast : strName) + ".vxlog.zip";
            blFolderBundle = true;
        }
        posdata->osfileprogress.u32FilesTotal++;
        posdata->osfileprogress.u64BytesTotal += posrecord->u64Size;
        const int32_t i32Answer = Progress(posdata, posrecord->szFullPath);
        if (i32Answer)
        {
            OSLOG(1, "Progress callback error...<%d>", i32Answer);
            eossts = (EOSSTS)i32Answer;
        }
        else if (!strFullPath.empty() && setNames.insert(strEntry).second)
        {
            OsFileInfo osfileinfo;
            eossts = OsFileGetFileInfo(strFullPath.c_str(), &osfileinfo);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "OsFileGetFileInfo failed...<%d> <%s>", (int)eossts, strFullPath.c_str());
            }
            else
            {
                // The longer ending has to be tested first, because such a name also ends in
                // ".vxlog.zip" and would otherwise get type "5". Plain files with these endings
                // are typed in the same way as folder bundles.
                if (StrEndsWith(strEntry.c_str(), "scannertrace.vxlog.zip", false))
                {
                    szType = "7";
                }
                else if (StrEndsWith(strEntry.c_str(), ".vxlog.zip", false))
                {
                    szType = "5";
                }
                // A folder bundle is stored because its contents are already deflated and would
                // hardly shrink again.
                eossts = poszip->CompressItem(&osfileinfo, !blFolderBundle, nullptr, nullptr, nullptr, strEntry.c_str(), szType);
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(1, "CompressItem failed...<%d>", (int)eossts);
                }
            }
        }
        // The bundle was only an intermediate file, so it goes whether or not it was added, which
        // also frees its path for the next special folder.
        if (blFolderBundle)
        {
            unlink(strFullPath.c_str());
        }
    }
    // The outer archive is finalized on every way out of the loop, with the flag set if an error
    // or a callback ended it early.
    const EOSSTS eosstsFinal = poszip->CompressFinalize(eossts != OS_STS_SUCCESS, "");
    OsMemDelete(poszip);
    if (eosstsFinal != OS_STS_SUCCESS)
    {
        OSLOG(1, "CompressFinalize failed...%d <%s>", (int)eosstsFinal, a_szDestination);
        return eosstsFinal;
    }
    return eossts;
}

// The package form, written under a name of its own and renamed when whole.
EOSSTS PackageBundle(OsFilePackageDetails *a_posdetails, const char *a_szDestination)
{
    OsFilePackageData *posdata = a_posdetails->posfilepackagedata;
    char szTemporary[OS_PATH_SIZE];
    uint32_t u32Random = 0;
    getrandom(&u32Random, sizeof(u32Random), 0);
    // Stays in the destination's directory, so the later rename does not cross file systems. For
    // "/tmp/a.vxlog" and the number 0xbeef the name is "/tmp/a.vxlog.0000beef.tmp".
    SStrPrintf(szTemporary, sizeof(szTemporary), "%s.%08x.tmp", a_szDestination, u32Random);
    // O_EXCL is what guarantees a new file; the random number only makes a clash unlikely.
    const int fd = open(szTemporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    COsFile osfile;
    // The descriptor serves only to create the file. The comma expression closes it and then opens
    // the file again through COsFile; if the creation failed, neither happens.
    if (fd < 0 || (close(fd), osfile.Open(szTemporary, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ)) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Open failed...<%s>", a_szDestination);
        // Unlinks only what this call created, so a file of the same name that was there before is
        // left alone.
        if (fd >= 0)
        {
            unlink(szTemporary);
        }
        return OS_STS_FAILURE;
    }
    OsFilePackageHeader header;
    memcpy(header.au8Tag, "VPLPKG01", 8);
    header.u32OsFilePackageHeader = sizeof(OsFilePackageHeader);
    header.u32OsFilePackageChunk = sizeof(OsFilePackageEntry);
    // The total is not known yet. The header is written now to take up its space and written again
    // at the end with the real figure.
    header.u64TotalOriginalBytes = 0;
    CPackageWriter writer(&osfile, true, true, 1);
    uint32_t u32Written = 0;
    EOSSTS eossts = osfile.Write(&header, sizeof(header), &u32Written) == OS_STS_SUCCESS && u32Written == sizeof(header) ? OS_STS_SUCCESS : OS_STS_FAILURE;
    for (uint32_t u32Index = 0; eossts == OS_STS_SUCCESS; u32Index++)
    {
        const OsFilePackageRecord *posrecord = OsFilePackageDetailsRecord(a_posdetails, u32Index);
        if (!posrecord)
        {
            break;
        }
        const int32_t i32Answer = Progress(posdata, posrecord->szFullPath);
        if (i32Answer)
        {
            OSLOG(1, "Progress callback error...<%d>", i32Answer);
            eossts = (EOSSTS)i32Answer;
            break;
        }
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        // A record made from a prefix has an empty path and nothing on disk to look up, so its
        // entry is written without file information.
        const bool blInfo = posrecord->szFullPath[0] && OsFileGetFileInfo(posrecord->szFullPath, &osfileinfo) == OS_STS_SUCCESS;
        // Cleared for each record. If it is still false after writing, the loop advances the done
        // figures itself, so a record is not counted twice.
        writer.m_blCounted = false;
        if (posrecord->u32Type == 1)
        {
            if (posrecord->szFullPath[0] && !blInfo)
            {
                // A folder gone since the walk has no entry.
                OSLOG(1, "Cannot find directory...<%s>", posrecord->szFullPath);
            }
            else
            {
                eossts = writer.Entry(posrecord->szName, blInfo ? &osfileinfo : nullptr, false);
            }
        }
        else if (blInfo)
        {
            writer.m_u64Total = 0;
            writer.m_pfnCallback = posdata->pfnCallback;
            writer.m_posfileprogress = &posdata->osfileprogress;
            // Progress uses the size recorded during the walk, the one the totals were built from,
            // even if the file has changed since.
            writer.m_u64Weight = posrecord->u64Size;
            eossts = writer.File(osfileinfo, posrecord->szName, true, false);
            // The header total takes the size read just now, not the one from the walk.
            header.u64TotalOriginalBytes += osfileinfo.u64Size;
        }
        else
        {
            // A file gone since the walk keeps its entry: empty, at the current time.
            OSLOG(1, "Cannot get file contents...<%s>", posrecord->szFullPath);
            SStrCpy(osfileinfo.szFullPath, sizeof(osfileinfo.szFullPath), posrecord->szFullPath);
            osfileinfo.eosfiletype = OS_FILETYPE_FILE;
            osfileinfo.eosfileaccess = posrecord->u32Access == 1 ? OS_FILEACCESS_READ : OS_FILEACCESS_READWRITE;
            OsTimeGetLocal(&osfileinfo.ostimerecordModified);
            osfileinfo.ostimerecordAccessed = osfileinfo.ostimerecordModified;
            eossts = writer.Entry(posrecord->szName, &osfileinfo, false);
        }
        if (eossts == OS_STS_SUCCESS && !writer.m_blCounted)
        {
            posdata->osfileprogress.u32FilesDone++;
            posdata->osfileprogress.u64BytesDone += posrecord->u64Size;
            const int32_t i32Done = posdata->pfnCallback ? posdata->pfnCallback(&posdata->osfileprogress) : 0;
            if (i32Done)
            {
                OSLOG(1, "Progress callback error...<%d>", i32Done);
                eossts = (EOSSTS)i32Done;
            }
        }
    }
    // Runs only after all records were written, and puts the final total over the first header at
    // offset 0.
    if (eossts == OS_STS_SUCCESS &&
        (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS || osfile.Write(&header, sizeof(header), &u32Written) != OS_STS_SUCCESS))
    {
        OSLOG(1, "Write failed...<%s>", a_szDestination);
        eossts = OS_STS_FAILURE;
    }
    osfile.Close();
    // The rename replaces the destination in one step, so a reader sees either what was there
    // before or the whole new package.
    if (eossts == OS_STS_SUCCESS && rename(szTemporary, a_szDestination) != 0)
    {
        eossts = OS_STS_FAILURE;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(4, "delete package file...<%s>", a_szDestination);
        unlink(szTemporary);
    }
    return eossts;
}
} // namespace

// Returns the live figures, not a copy. The pointer is valid until the details are freed, and is
// null for details that were not created.
OsFileProgress *OsFilePackageDetailsProgress(OsFilePackageDetails *a_posfilepackagedetails)
{
    return Valid(a_posfilepackagedetails) ? &a_posfilepackagedetails->posfilepackagedata->osfileprogress : nullptr;
}

// Splits the index into a block and a place in it: with N records per block, index N + 2 is item 2
// of block 1. Because blocks fill in order, the first null marks the end of the list, and the
// loops in this code stop on it.
const OsFilePackageRecord *OsFilePackageDetailsRecord(OsFilePackageDetails *a_posfilepackagedetails, uint32_t a_u32Index)
{
    if (!Valid(a_posfilepackagedetails))
    {
        return nullptr;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    const uint32_t u32Block = a_u32Index / OS_FILEPACKAGE_BLOCKRECORDS;
    const uint32_t u32Item = a_u32Index % OS_FILEPACKAGE_BLOCKRECORDS;
    // The block is checked first, which keeps the second test from reading beyond the array of
    // used counts.
    if ((int32_t)u32Block >= posdata->i32Blocks || u32Item >= posdata->au32Used[u32Block])
    {
        return nullptr;
    }
    return &posdata->aposrecord[u32Block][u32Item];
}

// The caller must set u64Size beforehand. Everything else in the struct is cleared, so exclusions
// have to be filled in after this call, and details still holding data have to be freed before it.
EOSSTS OsFilePackageDetailsCreate(OsFilePackageDetails *a_posfilepackagedetails, bool a_blIncludeImages, OsFileProgressCallback a_pfnCallback, uint64_t a_u64User)
{
    if (!a_posfilepackagedetails || a_posfilepackagedetails->u64Size != sizeof(OsFilePackageDetails))
    {
        return OS_STS_BADARG;
    }
    memset(a_posfilepackagedetails, 0, sizeof(*a_posfilepackagedetails));
    a_posfilepackagedetails->u64Size = sizeof(OsFilePackageDetails);
    OsFilePackageData *posdata = OsMemNew(OsFilePackageData);
    if (!posdata)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_OVERFLOW;
    }
    memset(&posdata->osfileprogress, 0, sizeof(posdata->osfileprogress));
    posdata->blIncludeImages = a_blIncludeImages;
    posdata->pfnCallback = a_pfnCallback;
    posdata->osfileprogress.u32Size = OS_FILEPROGRESS_SIZE;
    posdata->osfileprogress.u64User = a_u64User;
    posdata->aposrecord[0] = (OsFilePackageRecord *)OSMEMALLOC(sizeof(OsFilePackageRecord) * OS_FILEPACKAGE_BLOCKRECORDS, "OsFilePackageData");
    if (!posdata->aposrecord[0])
    {
        OSLOG(1, "OsMemAlloc failed...");
        OsMemDelete(posdata);
        return OS_STS_OVERFLOW;
    }
    posdata->i32Blocks = 1;
    // Attached only when everything is allocated; after a failure the pointer stays null and the
    // other functions refuse the details.
    a_posfilepackagedetails->posfilepackagedata = posdata;
    return OS_STS_SUCCESS;
}

// Appends one record to the last block, allocating another when that one is full. Filtering is
// left to the callers, so folders and prefixes come here directly.
EOSSTS OsFilePackageAddEntry(OsFilePackageDetails *a_posfilepackagedetails, const OsFileInfo *a_posfileinfo)
{
    if (!Valid(a_posfilepackagedetails) || !a_posfileinfo)
    {
        return OS_STS_BADARG;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    int32_t i32Block = posdata->i32Blocks - 1;
    if (posdata->au32Used[i32Block] >= OS_FILEPACKAGE_BLOCKRECORDS)
    {
        if (posdata->i32Blocks >= OS_FILEPACKAGE_BLOCKS)
        {
            OSLOG(1, "NO MORE FILE BLOCKS");
            OSLOG(1, "No room for the item");
            return OS_STS_OVERFLOW;
        }
        OSLOG(4, "Allocate another file block: %d", posdata->i32Blocks);
        posdata->aposrecord[posdata->i32Blocks] = (OsFilePackageRecord *)OSMEMALLOC(sizeof(OsFilePackageRecord) * OS_FILEPACKAGE_BLOCKRECORDS, "OsFilePackageData");
        if (!posdata->aposrecord[posdata->i32Blocks])
        {
            OSLOG(1, "OsMemAlloc failed...");
            OSLOG(1, "No room for the item");
            return OS_STS_OVERFLOW;
        }
        // The count rises only after the allocation succeeded, so each block below it is usable;
        // the old count is the index of the new block.
        i32Block = posdata->i32Blocks++;
    }
    OsFilePackageRecord &record = posdata->aposrecord[i32Block][posdata->au32Used[i32Block]++];
    memset(&record, 0, sizeof(record));
    SStrCpy(record.szFullPath, sizeof(record.szFullPath), a_posfileinfo->szFullPath);
    // Names inside the bundle are joined with a backslash, while the full path keeps its form on
    // disk. Prefix "logs" and name "a.txt" give "logs\a.txt".
    SStrPrintf(record.szName, sizeof(record.szName), "%s%s%s", posdata->strPrefix.c_str(), posdata->strPrefix.empty() ? "" : "\\", a_posfileinfo->szName);
    record.u64Size = a_posfileinfo->u64Size;
    // 1 is a folder and 2 is anything else; the writers and the deletion after writing depend on
    // these values.
    record.u32Type = a_posfileinfo->eosfiletype == OS_FILETYPE_FOLDER ? 1 : 2;
    record.u32Access = a_posfileinfo->eosfileaccess == OS_FILEACCESS_READ ? 1 : 3;
    record.u8DeleteAfter = posdata->blDeleteAfter ? 1 : 0;
    // An item inside a special folder counts double in the totals: a 100-byte file there adds 2
    // files and 200 bytes.
    const int iCount = HasSpecialSegment(record.szFullPath) ? 2 : 1;
    posdata->osfileprogress.u32FilesTotal += iCount;
    posdata->osfileprogress.u64BytesTotal += iCount * record.u64Size;
    return OS_STS_SUCCESS;
}

// Applies the name and path filters, then adds the file. A filtered file returns success, so the
// walk simply goes on to the next one.
EOSSTS OsFilePackageAddFile(OsFilePackageDetails *a_posfilepackagedetails, const OsFileInfo *a_posfileinfo)
{
    if (!Valid(a_posfilepackagedetails) || !a_posfileinfo)
    {
        return OS_STS_BADARG;
    }
    const std::string strName = OsFileLowerAscii(a_posfileinfo->szName);
    const char *szPath = a_posfileinfo->szFullPath;
    // Apart from the two exact names, these are substring tests: ".nolog" anywhere in the name is
    // enough. The name is compared in lower case, the path as it stands.
    if (strName == "thumbs.db" || strName == "desktop.ini" || strName.find(".nolog") != std::string::npos || strName.find(".socket") != std::string::npos ||
        strstr(szPath, "marten/tmp") || strstr(szPath, "marten\\tmp") || (strstr(szPath, "profiles") && strstr(szPath, "more stamps")))
    {
        return OS_STS_SUCCESS;
    }
    bool blImage = false;
    for (const char *szExtension : {".jpg", ".tif", ".bmp", ".pdf", ".png"})
    {
        // The extension may stand anywhere in the name, so "scan.jpg.log" is treated as an image
        // too.
        blImage = blImage || strName.find(szExtension) != std::string::npos;
    }
    // Images under a path containing "profiles" are kept even when images were not asked for.
    if (blImage && !a_posfilepackagedetails->posfilepackagedata->blIncludeImages && !strstr(szPath, "profiles"))
    {
        return OS_STS_SUCCESS;
    }
    return OsFilePackageAddEntry(a_posfilepackagedetails, a_posfileinfo);
}

// Lists the folder named by the shared pattern and calls itself for each subfolder. Pattern,
// prefix and level are members, not arguments, so they are changed before the inner call and put
// back after it.
EOSSTS OsFilePackageWalk(OsFilePackageDetails *a_posfilepackagedetails)
{
    if (!Valid(a_posfilepackagedetails))
    {
        return OS_STS_BADARG;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    EOSSTS eossts = OsFileFindFirst(posdata->strPattern.c_str(), &osfileinfo);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "FindFirst failed...<%s>", posdata->strPattern.c_str());
        return eossts;
    }
    for (; eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
    {
        if (osfileinfo.eosfiletype == OS_FILETYPE_FILE)
        {
            const EOSSTS eosstsAdd = OsFilePackageAddFile(a_posfilepackagedetails, &osfileinfo);
            if (eosstsAdd != OS_STS_SUCCESS)
            {
                OSLOG(1, "Unable to add file...<%s>", osfileinfo.szFullPath);
                OsFileFindClose(&osfileinfo);
                return eosstsAdd;
            }
            continue;
        }
        if (osfileinfo.eosfiletype != OS_FILETYPE_FOLDER || !posdata->blRecurse || strcmp(osfileinfo.szName, ".") == 0 || strcmp(osfileinfo.szName, "..") == 0)
        {
            continue;
        }
        bool blExcluded = false;
        for (const OsFilePackageExclusion &exclusion : a_posfilepackagedetails->aosfilepackageexclusion)
        {
            blExcluded = blExcluded || (exclusion.szName[0] && (exclusion.i32Level == -1 || exclusion.i32Level == posdata->i32Level) &&
                                        strcasecmp(exclusion.szName, osfileinfo.szName) == 0);
        }
        if (blExcluded)
        {
            continue;
        }
        // Levels 0 to 31 can be listed. A subfolder found at level 31 would need level 32, so the
        // whole walk fails there instead of leaving it out.
        if (posdata->i32Level + 1 >= 32)
        {
            OSLOG(1, "Directory depth overflow...<%s> %d", posdata->strPattern.c_str(), posdata->i32Level + 1);
            OsFileFindClose(&osfileinfo);
            return OS_STS_FAILURE;
        }
        // Copies are needed because the inner walk overwrites both members.
        const std::string strPattern = posdata->strPattern;
        const std::string strPrefix = posdata->strPrefix;
        EOSSTS eosstsWalk = OsFilePackageAddEntry(a_posfilepackagedetails, &osfileinfo);
        if (eosstsWalk == OS_STS_SUCCESS)
        {
            posdata->strPrefix = strPrefix.empty() ? osfileinfo.szName : strPrefix + "\\" + osfileinfo.szName;
            posdata->strPattern = std::string(osfileinfo.szFullPath) + "/*";
            posdata->i32Level++;
            eosstsWalk = OsFilePackageWalk(a_posfilepackagedetails);
            // Restored before the result is looked at, so the state is right after a failed inner
            // walk too.
            posdata->i32Level--;
            posdata->strPrefix = strPrefix;
            posdata->strPattern = strPattern;
        }
        if (eosstsWalk == OS_STS_SUCCESS)
        {
            // A second record for the same folder follows its contents, so the list brackets each
            // walked subfolder. It is added after the prefix is restored and therefore has the
            // same name as the first.
            eosstsWalk = OsFilePackageAddEntry(a_posfilepackagedetails, &osfileinfo);
        }
        if (eosstsWalk != OS_STS_SUCCESS)
        {
            OSLOG(1, "Unable to add directory...<%s>", osfileinfo.szFullPath);
            OsFileFindClose(&osfileinfo);
            // Running out of room keeps its own status through all levels; other errors become a
            // general failure.
            return eosstsWalk == OS_STS_OVERFLOW ? OS_STS_OVERFLOW : OS_STS_FAILURE;
        }
    }
    OsFileFindClose(&osfileinfo);
    // Not found is the normal end of a listing, not an error.
    return eossts == OS_STS_FILE_NOTFOUND || eossts == OS_STS_SUCCESS ? OS_STS_SUCCESS : eossts;
}

// Sets up the walk state and starts the walk. Calls add to the same list, each with its own
// prefix, recursion and deletion settings. With prefix "P" and folder "/var/log", the file "x" in
// it is named "P\log\x".
EOSSTS OsFilePackageDetailsAddFolder(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szFolder, const char *a_szPrefix, bool a_blRecurse,
                                     bool a_blDeleteAfter)
{
    if (!Valid(a_posfilepackagedetails) || !a_szFolder || !a_szFolder[0])
    {
        return OS_STS_BADARG;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    posdata->blRecurse = a_blRecurse;
    posdata->blDeleteAfter = a_blDeleteAfter;
    posdata->strPrefix.clear();
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_szPrefix && a_szPrefix[0])
    {
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        SStrCpy(osfileinfo.szName, sizeof(osfileinfo.szName), a_szPrefix);
        osfileinfo.eosfiletype = OS_FILETYPE_FOLDER;
        osfileinfo.eosfileaccess = OS_FILEACCESS_READWRITE;
        // Added while the shared prefix is still empty, so the record's name is the prefix itself
        // and not the prefix twice.
        eossts = OsFilePackageAddEntry(a_posfilepackagedetails, &osfileinfo);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "Unable to add directory...<%s>", a_szPrefix);
            return eossts;
        }
        posdata->strPrefix = a_szPrefix;
    }
    posdata->strPattern = a_szFolder;
    // A path containing "*" is used directly as the search pattern and gets no folder record. A
    // path to a single file also stays as it is, so the walk finds just that file.
    if (!strchr(a_szFolder, '*'))
    {
        OsFileInfo osfileinfo;
        eossts = OsFileGetFileInfo(a_szFolder, &osfileinfo);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "FindFirst failed...");
            return eossts;
        }
        if (osfileinfo.eosfiletype == OS_FILETYPE_FOLDER && osfileinfo.szName[0])
        {
            eossts = OsFilePackageAddEntry(a_posfilepackagedetails, &osfileinfo);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "Unable to add directory...<%s>", a_szFolder);
                return eossts;
            }
            posdata->strPrefix = posdata->strPrefix.empty() ? osfileinfo.szName : posdata->strPrefix + "\\" + osfileinfo.szName;
            posdata->strPattern = std::string(osfileinfo.szFullPath) + "/*";
        }
    }
    posdata->i32Level = 0;
    return OsFilePackageWalk(a_posfilepackagedetails);
}

// Chooses the form. Setting 1 forces the zip and 0 the package; any other value, or no setting
// (taken as 2), goes by the name: "a.vxlog" becomes a package, "a.zip" a zip.
EOSSTS OsFileLogBundleCreate(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szDestination)
{
    if (!Valid(a_posfilepackagedetails) || !a_szDestination || !a_szDestination[0])
    {
        return OS_STS_BADARG;
    }
    const char *szForce = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPACKAGEVXLOGZIP) : "";
    const int32_t i32Force = (szForce && szForce[0]) ? OsCfgStrToLong(szForce) : 2;
    const bool blZip = i32Force == 1 || (i32Force != 0 && !StrEndsWith(a_szDestination, ".vxlog", false));
    return blZip ? ZipBundle(a_posfilepackagedetails, a_szDestination) : PackageBundle(a_posfilepackagedetails, a_szDestination);
}

EOSSTS OsFilePackageDetailsWrite(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szOutput, bool a_blOverwrite)
{
    if (!Valid(a_posfilepackagedetails) || !a_szOutput || !a_szOutput[0])
    {
        OSLOG(4, "pointer is null");
        return OS_STS_BADARG;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    // Only the done figures start again; the totals were gathered while the records were added.
    posdata->osfileprogress.u32FilesDone = 0;
    posdata->osfileprogress.u64BytesDone = 0;
    if (OsFileExists(a_szOutput))
    {
        if (!a_blOverwrite)
        {
            return OS_STS_FILE_EXISTS;
        }
        // An existing output is removed first, and if that fails nothing is written and the status
        // is returned.
        const EOSSTS eossts = OsFileDelete(a_szOutput, OS_FILETYPE_FILE, false, false);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    const EOSSTS eossts = OsFileLogBundleCreate(a_posfilepackagedetails, a_szOutput);
    // Files that are in no bundle are kept.
    if (eossts == OS_STS_SUCCESS)
    {
        for (uint32_t u32Index = 0;; u32Index++)
        {
            const OsFilePackageRecord *posrecord = OsFilePackageDetailsRecord(a_posfilepackagedetails, u32Index);
            if (!posrecord)
            {
                break;
            }
            // Reached only after the bundle was written successfully, so a failed write removes no
            // source files. Folder records are passed over and their directories stay.
            if (posrecord->u32Type == 2 && posrecord->u8DeleteAfter)
            {
                OsFileDelete(posrecord->szFullPath, OS_FILETYPE_FILE, false, false);
            }
        }
    }
    return eossts;
}

// Accepts null and may be called twice, since the data pointer is cleared at the end. Record and
// progress pointers handed out earlier are invalid afterwards. u64Size is left set, so the struct
// can go straight into another creation.
void OsFilePackageDetailsFree(OsFilePackageDetails *a_posfilepackagedetails)
{
    if (!a_posfilepackagedetails)
    {
        OSLOG(4, "pointer is null, so nothing to free");
        return;
    }
    OsFilePackageData *posdata = a_posfilepackagedetails->posfilepackagedata;
    if (!posdata)
    {
        return;
    }
    OSLOG(4, "free package details");
    for (int32_t i = 0; i < posdata->i32Blocks; i++)
    {
        OSMEMFREE(posdata->aposrecord[i]);
    }
    posdata->i32Blocks = 0;
    OsMemDelete(posdata);
    a_posfilepackagedetails->posfilepackagedata = nullptr;
}
