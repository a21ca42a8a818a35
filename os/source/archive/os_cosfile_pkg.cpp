// Packages (VPLPKG01): the writer and the extractor.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile_package.h"
#include "os_cosfile_packageimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_coszip.h"
#include "os_coszipimpl.h"

// Writes VPLPKG01 packages and unpacks them again. A package is one header followed by a chain of
// entries, each a fixed-size record with the length of the compressed stream behind it, so readers
// step from entry to entry by adding lengths. Creation lists the source twice through
// CPackageWriter, first to total the sizes for the header, then to write; an append first checks
// the old chain and is rolled back on failure. Extraction walks the chain, turns stored names into
// checked components and creates files relative to folder descriptors. The COsFile methods at the
// end forward to the free functions.
std::string OsFileLowerAscii(const char *a_sz)
{
    std::string str = a_sz;
    for (char &ch : str)
    {
        // Only A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
        // pass through untouched.
        ch = (ch >= 'A' && ch <= 'Z') ? (char)(ch - 'A' + 'a') : ch;
    }
    return str;
}

// CPackageWriter::File asks this in both passes, so a skipped file is missing from the total as
// well as from the entries. A source that is a single file goes through the same rules, and can
// therefore give a package without a file entry.
bool OsFilePackageSkipped(const OsFileInfo &a_osfileinfo, bool a_blIncludeImages)
{
    // The name is compared in small letters, while the path tests below use the spelling on disk.
    const std::string strName = OsFileLowerAscii(a_osfileinfo.szName);
    const char *szPath = a_osfileinfo.szFullPath;
    if (strName == "thumbs.db" || strName.find(".nolog") != std::string::npos)
    {
        return true;
    }
    if (strstr(szPath, ".socket") || strstr(szPath, "marten/tmp") || strstr(szPath, "marten\\tmp"))
    {
        return true;
    }
    if (!a_blIncludeImages && !strstr(szPath, "profiles"))
    {
        for (const char *szExtension : {".jpg", ".tif", ".bmp", ".pdf", ".png"})
        {
            // The extension may stand anywhere in the name: "scan.pdf" is left out, and so is
            // "scan.pdf.txt".
            if (strName.find(szExtension) != std::string::npos)
            {
                return true;
            }
        }
    }
    return false;
}

namespace
{
// Reads the record as UTC, so the result does not depend on the machine's time zone. struct tm
// counts years from 1900 and months from 0: March 2024 becomes tm_year 124 and tm_mon 2.
// Milliseconds are dropped here; SetEntryTimes adds them.
time_t UtcToTime(const OsTimeRecord &a_ostimerecord)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = a_ostimerecord.wYear - 1900;
    tm.tm_mon = a_ostimerecord.wMonth - 1;
    tm.tm_mday = a_ostimerecord.wDay;
    tm.tm_hour = a_ostimerecord.wHour;
    tm.tm_min = a_ostimerecord.wMinute;
    tm.tm_sec = a_ostimerecord.wSecond;
    return timegm(&tm);
}

// True does not mean that the buffer was filled: near the end of the file the read may come back
// short. Callers must compare *a_pu32Read with the size they need; it is zeroed first, so that a
// failed seek leaves no stale count behind.
bool ReadAt(COsFile *a_posfile, uint64_t a_u64Offset, void *a_pv, uint32_t a_u32Size, uint32_t *a_pu32Read)
{
    *a_pu32Read = 0;
    return a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)a_u64Offset) == OS_STS_SUCCESS &&
           a_posfile->Read(a_pv, a_u32Size, a_pu32Read) == OS_STS_SUCCESS;
}

// The existing package's end and the prefix its first folder gives a kind.
EOSSTS WalkExisting(COsFile *a_posfile, const char *a_szPackage, uint64_t a_u64Length, int32_t a_i32Kind, std::string *a_pstrPrefix, uint64_t *a_pu64Total)
{
    // Nothing is written during this check, so a file that fails it can simply be closed again.
    OsFilePackageHeader header;
    uint32_t u32Read = 0;
    if (!ReadAt(a_posfile, 0, &header, sizeof(header), &u32Read) || u32Read < 8 || memcmp(header.au8Tag, "VPLPKG01", 8) != 0)
    {
        // Appending to something that is not a package fails; the file is left as it is.
        OSLOG(1, "Not a package file...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    // An append needs the full header, because its total is carried over into the new one. The
    // extractor is more lenient and takes a shorter header.
    if (u32Read < sizeof(header) || header.u32OsFilePackageHeader < sizeof(header) || header.u32OsFilePackageChunk < 8)
    {
        OSLOG(1, "Corrupt package file...%s (%llu != %llu)", a_szPackage, 0ull, (unsigned long long)a_u64Length);
        return OS_STS_FAILURE;
    }
    // The first entry starts where the header says it ends, not at sizeof(header), so a longer
    // header is stepped over.
    uint64_t u64Position = header.u32OsFilePackageHeader;
    bool blFolderSeen = false;
    while (u64Position < a_u64Length)
    {
        OsFilePackageEntry entry;
        memset(&entry, 0, sizeof(entry));
        // Reads no more than the struct can hold and no more than the package stores per entry.
        // With shorter stored entries the remaining fields stay at the zeros set above.
        const uint32_t u32Chunk = header.u32OsFilePackageChunk < sizeof(entry) ? header.u32OsFilePackageChunk : (uint32_t)sizeof(entry);
        if (!ReadAt(a_posfile, u64Position, &entry, u32Chunk, &u32Read))
        {
            OSLOG(1, "Read failed...<%s>", a_szPackage);
            return OS_STS_FAILURE;
        }
        if (u32Read < u32Chunk)
        {
            OSLOG(1, "Error reading chunk...<%s>", a_szPackage);
            return OS_STS_FAILURE;
        }
        // The name comes from the file and may lack its end; the forced NUL keeps the string code
        // below inside the array.
        entry.szFilename[sizeof(entry.szFilename) - 1] = 0;
        // Just the first folder entry counts. If it is "site", kind 3 gives "site\extra", kind 4
        // "site_locallow" and kind 5 "site_normal"; kind 2 leaves the prefix empty.
        if (!blFolderSeen && entry.u32OsFileType == 1 && a_i32Kind >= 3 && a_i32Kind <= 5)
        {
            blFolderSeen = true;
            *a_pstrPrefix = std::string(entry.szFilename) + (a_i32Kind == 3 ? "\\extra" : (a_i32Kind == 4 ? "_locallow" : "_normal"));
        }
        // Stops before a huge size could wrap the sum below. The position is still short of the
        // file's length at this point, so the check after the loop reports the package as corrupt.
        if (entry.u64Size > a_u64Length)
        {
            break;
        }
        // The step uses the stored entry size, not the size of the struct. With a header of 24
        // bytes and entries of 600, an entry holding 100 bytes of stream puts the next one at 24 +
        // 600 + 100 = 724.
        u64Position += header.u32OsFilePackageChunk + entry.u64Size;
    }
    // A sound chain ends exactly at the end of the file. A last entry cut short, or stray bytes
    // after it, leaves the two numbers different.
    if (u64Position != a_u64Length)
    {
        OSLOG(1, "Corrupt package file...%s (%llu != %llu)", a_szPackage, (unsigned long long)u64Position, (unsigned long long)a_u64Length);
        return OS_STS_FAILURE;
    }
    *a_pu64Total = header.u64TotalOriginalBytes;
    return OS_STS_SUCCESS;
}
} // namespace

// Kinds 2 to 5 append when the package already exists; other kinds, or a missing package, build a
// new file that replaces a_szPackage. The status is that of the first step that failed, and on
// failure neither a half-written new package nor a partial append is meant to remain.
EOSSTS OsFilePackageCreate(const char *a_szPackage, const char *a_szSource, bool a_blIncludeImages, int32_t a_i32Kind, bool a_blRecurse, uint32_t a_u32Mode,
                           uint32_t, const char *a_szRootName)
{
    // The 24 spare characters leave room for the temporary suffix: a dot, eight hex digits and
    // ".tmp" make 13, plus the closing NUL.
    if (!a_szPackage || !a_szPackage[0] || !a_szSource || !a_szSource[0] || strlen(a_szPackage) + 24 >= OS_PATH_SIZE)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_BADARG;
    }
    const bool blAppend = a_i32Kind >= 2 && a_i32Kind <= 5 && OsFileExists(a_szPackage);
    COsFile osfile;
    char szTemporary[OS_PATH_SIZE] = "";
    uint64_t u64OldLength = 0;
    OsFilePackageHeader headerOld;
    memset(&headerOld, 0, sizeof(headerOld));
    if (blAppend)
    {
        if (osfile.Open(a_szPackage, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS ||
            osfile.Size64(&u64OldLength) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Open failed...<%s>", a_szPackage);
            return OS_STS_FAILURE;
        }
    }
    else
    {
        // A new package is written under a name of its own and renamed when whole.
        int fd = -1;
        // O_EXCL makes open fail with EEXIST when the name is taken, and then another number is
        // tried. A different error, such as a missing folder, would not go away with a new name,
        // so it ends the loop.
        for (int i = 0; i < 100 && fd < 0; i++)
        {
            uint32_t u32Random = (uint32_t)i;
            // Without random bytes the loop counter serves as the number, which still gives a
            // different name on each try.
            if (getrandom(&u32Random, sizeof(u32Random), 0) != (ssize_t)sizeof(u32Random))
            {
                u32Random = (uint32_t)i;
            }
            SStrPrintf(szTemporary, sizeof(szTemporary), "%s.%08x.tmp", a_szPackage, u32Random);
            fd = open(szTemporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
            {
                break;
            }
        }
        // The descriptor was needed just to create the file exclusively; the comma operator closes
        // it before COsFile opens the same name. A non-negative fd inside the block thus means
        // that the file was made here and has to be removed.
        if (fd < 0 || (close(fd), osfile.Open(szTemporary, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ) != OS_STS_SUCCESS))
        {
            OSLOG(1, "Open failed...<%s>", a_szPackage);
            if (fd >= 0)
            {
                unlink(szTemporary);
            }
            return OS_STS_FAILURE;
        }
    }
    std::string strKindPrefix;
    uint64_t u64OldTotal = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    // An existing but empty file has no chain to check and gets its first header below, as a new
    // package would. It still counts as an append, so a failure cuts it back to zero bytes.
    if (u64OldLength)
    {
        uint32_t u32Read = 0;
        // Kept for the rollback, since the header is overwritten before the new entries are
        // written.
        ReadAt(&osfile, 0, &headerOld, sizeof(headerOld), &u32Read);
        eossts = WalkExisting(&osfile, a_szPackage, u64OldLength, a_i32Kind, &strKindPrefix, &u64OldTotal);
        if (eossts != OS_STS_SUCCESS)
        {
            osfile.Close();
            return eossts;
        }
    }
    // What is listed, and under which prefix.
    const std::string strRoot = a_szRootName ? a_szRootName : "";
    // Prefix for names whose source gives no folder of its own: a file a.txt is stored as
    // ".\a.txt", or as "root\a.txt" when the root name is "root".
    std::string strPrefix = strRoot.empty() ? "." : strRoot;
    std::string strPattern = a_szSource;
    OsFileInfo osfileinfoTop;
    memset(&osfileinfoTop, 0, sizeof(osfileinfoTop));
    bool blTopFolder = false;
    bool blSingleFile = false;
    // A pattern with wildcards goes to Walk as it stands, and no entry is written for a top
    // folder. Without wildcards the source must exist, and its type decides how it is listed.
    if (!strpbrk(a_szSource, "*?"))
    {
        eossts = OsFileGetFileInfo(a_szSource, &osfileinfoTop);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "FindFirst failed...<%s>", a_szSource);
        }
        else if (osfileinfoTop.eosfiletype == OS_FILETYPE_FOLDER && osfileinfoTop.szName[0])
        {
            blTopFolder = true;
            // The kind's prefix wins over the root name, which wins over the bare folder name. For
            // a source folder "data", kind 3 on a package that starts with "site" gives
            // "site\extra\data", a root name "root" gives "root\data", and with neither it is
            // "data".
            strPrefix = !strKindPrefix.empty() ? strKindPrefix + "\\" + osfileinfoTop.szName
                                               : (strRoot.empty() ? std::string(osfileinfoTop.szName) : strRoot + "\\" + osfileinfoTop.szName);
            strPattern = std::string(osfileinfoTop.szFullPath) + "/*";
        }
        else
        {
            // Comes here for a file, or for a folder whose information carries no name; such a
            // folder's content is listed directly under strPrefix.
            blSingleFile = osfileinfoTop.eosfiletype != OS_FILETYPE_FOLDER;
            strPattern = std::string(osfileinfoTop.szFullPath) + (blSingleFile ? "" : "/*");
        }
    }
    CPackageWriter writer(&osfile, a_blIncludeImages, a_blRecurse, a_u32Mode);
    if (eossts == OS_STS_SUCCESS)
    {
        // The header stores the total and comes before the entries, so the sizes must be known
        // first. Walk starts at level 1 and its depth limit applies in this pass too, so a tree
        // that is too deep fails before anything is written to the package.
        eossts = blSingleFile ? writer.File(osfileinfoTop, strPrefix + "\\" + osfileinfoTop.szName, false) : writer.Walk(strPattern, strPrefix, 1, false);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        OsFilePackageHeader header;
        memcpy(header.au8Tag, "VPLPKG01", 8);
        header.u32OsFilePackageHeader = sizeof(OsFilePackageHeader);
        header.u32OsFilePackageChunk = sizeof(OsFilePackageEntry);
        // On an append the old total is added, so the header keeps describing the whole package:
        // 5000 bytes before and 700 new ones give 5700.
        header.u64TotalOriginalBytes = u64OldTotal + writer.m_u64Total;
        uint32_t u32Written = 0;
        // The header goes to offset 0 even on an append, over the old one. The seek to the end is
        // what makes the entries that follow land behind the existing ones.
        if (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS || osfile.Write(&header, sizeof(header), &u32Written) != OS_STS_SUCCESS ||
            u32Written != sizeof(header) || osfile.SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Write failed...<%s>", a_szPackage);
            eossts = OS_STS_FAILURE;
        }
    }
    if (eossts == OS_STS_SUCCESS && !strRoot.empty())
    {
        // Without file information Entry writes a read-write folder stamped with the current local
        // time. In a new package this is the first folder, the one WalkExisting later takes the
        // prefix from when kinds 3 to 5 are appended.
        eossts = writer.Entry(strRoot.c_str(), nullptr, false);
    }
    if (eossts == OS_STS_SUCCESS && blTopFolder)
    {
        eossts = writer.Entry(strPrefix.c_str(), &osfileinfoTop, true);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        // The source is listed again, so files may have changed since the first pass. The chain
        // does not suffer from that: File patches each entry's size with the length of the stream
        // it really wrote, and the total serves for progress figures.
        eossts = blSingleFile ? writer.File(osfileinfoTop, strPrefix + "\\" + osfileinfoTop.szName, true) : writer.Walk(strPattern, strPrefix, 1, true);
    }
    if (eossts == OS_STS_SUCCESS && blTopFolder)
    {
        // The second entry for the same folder mirrors what Walk does for subfolders: creating
        // files during extraction changes the folder's times, so they have to be set again after
        // the content.
        eossts = writer.Entry(strPrefix.c_str(), &osfileinfoTop, false);
    }
    if (eossts != OS_STS_SUCCESS && blAppend)
    {
        // The package is cut back to what it held before, its header included.
        uint32_t u32Written = 0;
        osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
        if (u64OldLength >= sizeof(headerOld))
        {
            osfile.Write(&headerOld, sizeof(headerOld), &u32Written);
        }
        // The end of the file is set at the current position, so the seek to the old length has to
        // come first.
        osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64OldLength);
        osfile.SetEndOfFile();
    }
    osfile.Close();
    if (!blAppend)
    {
        // rename puts the finished file in place of an existing package in one step, so a reader
        // finds either the old package or the complete new one. If it fails, the temporary file is
        // removed below like after any other error.
        if (eossts == OS_STS_SUCCESS && rename(szTemporary, a_szPackage) != 0)
        {
            OSLOG(1, "Open failed...<%s>", a_szPackage);
            eossts = OS_STS_FAILURE;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            unlink(szTemporary);
        }
    }
    return eossts;
}

namespace
{
void DumpTime(std::string &a_str, const char *a_szLabel, const OsTimeRecord &a_ostimerecord)
{
    char sz[160];
    SStrPrintf(sz, sizeof(sz), " %s%04d/%02d/%02d %02d:%02d:%02d.%03d (%d)\r\n", a_szLabel, a_ostimerecord.wYear, a_ostimerecord.wMonth, a_ostimerecord.wDay,
               a_ostimerecord.wHour, a_ostimerecord.wMinute, a_ostimerecord.wSecond, a_ostimerecord.wMilliseconds, a_ostimerecord.wDayOfWeek);
    a_str += sz;
}

// Works on an open descriptor, so the times go to the very file or folder the caller opened,
// whatever its path names by now. The result is ignored: times that cannot be set do not fail the
// extraction.
void SetEntryTimes(int a_fd, const OsFilePackageEntry &a_entry)
{
    // futimens expects the access time first and the modification time second.
    struct timespec ats[2];
    ats[0].tv_sec = UtcToTime(a_entry.ostimerecordAccessed);
    ats[1].tv_sec = UtcToTime(a_entry.ostimerecordModified);
    // Nanoseconds are expected here: 250 milliseconds become 250,000,000.
    ats[0].tv_nsec = (long)a_entry.ostimerecordAccessed.wMilliseconds * 1000000;
    ats[1].tv_nsec = (long)a_entry.ostimerecordModified.wMilliseconds * 1000000;
    futimens(a_fd, ats);
}

// A nested log bundle is opened only on the maker's network.
void NestedBundle(const std::string &a_strTarget, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress)
{
    if (!StrEndsWith(a_strTarget.c_str(), ".vxlog.zip", false) || !OsZipIsInternalNetwork(0))
    {
        return;
    }
    const bool blTrace = StrEndsWith(a_strTarget.c_str(), "scannertrace.vxlog.zip", false);
    const std::string strPassword = OsZipGetPackagePassword(blTrace ? "trace" : "service", nullptr, nullptr);
    const bool blLift = blTrace || StrEndsWith(a_strTarget.c_str(), "scannerservice.vxlog.zip", false);
    // The extractor builds a_strTarget as the destination, a slash and at least one component, so
    // rfind always finds a slash.
    const std::string strFolder = a_strTarget.substr(0, a_strTarget.rfind('/'));
    // The caller's value is put back afterwards, so the mark covers this one call, even if the
    // record was already marked as nested.
    const uint8_t u8Nested = a_posfileprogress->u8Nested;
    a_posfileprogress->u8Nested = 1;
    COsZip oszip;
    if (!strPassword.empty() && oszip.Decompress(a_strTarget.c_str(), strPassword.c_str(), strFolder.c_str(), a_pfnCallback, a_posfileprogress, blLift) ==
                                    OS_STS_SUCCESS)
    {
        unlink(a_strTarget.c_str());
    }
    a_posfileprogress->u8Nested = u8Nested;
}
} // namespace

// An entry whose name is refused is skipped and the others are still unpacked, but the call then
// ends in OS_STS_FAILURE; other errors stop at the entry where they occur. Entries restored before
// a failure or a cancel stay on disk.
EOSSTS OsFilePackageExtract(const char *a_szDestination, const char *a_szPackage, bool a_blKeep, OsFileProgressCallback a_pfnCallback,
                            OsFileProgress *a_posfileprogress, bool a_blDump)
{
    OsFileProgress osfileprogressOwn;
    memset(&osfileprogressOwn, 0, sizeof(osfileprogressOwn));
    osfileprogressOwn.u32Size = OS_FILEPROGRESS_SIZE;
    // With a record of its own to fall back on, the code below can write progress without testing
    // for null.
    OsFileProgress *posfileprogress = a_posfileprogress ? a_posfileprogress : &osfileprogressOwn;
    if (!a_szDestination || !a_szDestination[0] || !a_szPackage || !a_szPackage[0])
    {
        OSLOG(1, "bad argument...");
        return OS_STS_BADARG;
    }
    // The file name alone decides: such a bundle goes straight to COsZip, before the destination
    // is checked here, and a_blKeep and a_blDump have no effect on it.
    if (StrEndsWith(a_szPackage, ".vxlog.zip", false))
    {
        COsZip oszip;
        const bool blLift = StrEndsWith(a_szPackage, "scannerservice.vxlog.zip", false) || StrEndsWith(a_szPackage, "scannertrace.vxlog.zip", false);
        return oszip.Decompress(a_szPackage, "", a_szDestination, a_pfnCallback, posfileprogress, blLift);
    }
    struct stat st;
    if (stat(a_szDestination, &st) == 0)
    {
        if (!S_ISDIR(st.st_mode))
        {
            OSLOG(1, "Destination not a directory...<%s>", a_szDestination);
            return OS_STS_FAILURE;
        }
    }
    else if (OsFileCreateDirectory(a_szDestination) != OS_STS_SUCCESS)
    {
        OSLOG(1, "OsFileCreateDirectory failed...<%s>", a_szDestination);
        return OS_STS_FAILURE;
    }
    COsFile osfile;
    uint64_t u64Size = 0;
    if (osfile.Open(a_szPackage, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Open failed...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    if (osfile.Size64(&u64Size) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Size64 failed...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    OsFilePackageHeader header;
    memset(&header, 0, sizeof(header));
    uint32_t u32Read = 0;
    // The tag and the two 32-bit sizes make 8 + 4 + 4 = 16 bytes, the least a header can have; the
    // total after them is optional.
    if (!ReadAt(&osfile, 0, &header, sizeof(header), &u32Read) || u32Read < 16)
    {
        OSLOG(1, "Read failed...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    // The dump text is gathered along the way whether or not it is wanted; a_blDump just decides
    // if it is written at the end.
    std::string strDump = std::string("Package: ") + a_szPackage + "\r\n\r\nPackage Common Header\r\n";
    char szLine[600];
    SStrPrintf(szLine, sizeof(szLine), " au8Tag...................%8.8s\r\n u32OsFilePackageHeader...%u\r\n u32OsFilePackageChunk....%u\r\n", header.au8Tag,
               header.u32OsFilePackageHeader, header.u32OsFilePackageChunk);
    strDump += szLine;
    if (memcmp(header.au8Tag, "VPLPKG01", 8) != 0)
    {
        OSLOG(1, "Not a package file...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    if (header.u32OsFilePackageHeader < 16 || header.u32OsFilePackageChunk < 8)
    {
        OSLOG(1, "Corrupt package file...%s (%llu != %llu)", a_szPackage, 0ull, (unsigned long long)u64Size);
        return OS_STS_FAILURE;
    }
    // With a short header, the bytes read into the total belong to the first entry, so they must
    // not be used.
    if (header.u32OsFilePackageHeader < sizeof(header))
    {
        header.u64TotalOriginalBytes = 0;
    }
    SStrPrintf(szLine, sizeof(szLine), "\r\nPackage Header\r\n au8Tag...................%8.8s\r\n u32OsFilePackageHeader...%u\r\n u32OsFilePackageChunk....%u\r\n"
                                       " u64TotalOriginalBytes....%llu\r\n",
               header.au8Tag, header.u32OsFilePackageHeader, header.u32OsFilePackageChunk, (unsigned long long)header.u64TotalOriginalBytes);
    strDump += szLine;
    // Without a stored total the package's own size stands in. It is at least 16 here, so a
    // callback can divide by the total.
    posfileprogress->u64BytesTotal = header.u64TotalOriginalBytes ? header.u64TotalOriginalBytes : u64Size;
    // Opened once and used as the base for each folder below, so entries are created relative to
    // this descriptor and not by walking the full path again.
    const int fdDestination = open(a_szDestination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDestination < 0)
    {
        OSLOG(1, "Open failed...<%s>", a_szDestination);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Chunk = header.u32OsFilePackageChunk < sizeof(OsFilePackageEntry) ? header.u32OsFilePackageChunk : (uint32_t)sizeof(OsFilePackageEntry);
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blRefused = false;
    bool blFirstFolder = true;
    std::vector<std::string> vecComponents;
    int32_t i32Count = 1;
    // The loop header counts entries but does not move the offset. Each path that goes on to the
    // next entry must set u64Offset to u64Next itself, or the same entry would be read forever.
    for (uint64_t u64Offset = header.u32OsFilePackageHeader; u64Offset < u64Size && eossts == OS_STS_SUCCESS; i32Count++)
    {
        posfileprogress->u64BytesDone = u64Offset;
        OsFilePackageEntry entry;
        memset(&entry, 0, sizeof(entry));
        if (!ReadAt(&osfile, u64Offset, &entry, u32Chunk, &u32Read))
        {
            OSLOG(1, "Read failed...<%s>", a_szPackage);
            eossts = OS_STS_FAILURE;
            break;
        }
        if (u32Read < u32Chunk)
        {
            OSLOG(1, "Error reading chunk...<%s>", a_szPackage);
            eossts = OS_STS_FAILURE;
            break;
        }
        entry.szFilename[sizeof(entry.szFilename) - 1] = 0;
        SStrPrintf(szLine, sizeof(szLine),
                   "\r\nPackage Chunk (count=%d offset=%llu)\r\n u64Size..................%llu\r\n szFilename...............%s\r\n"
                   " u32OsFileType............%u (%s)\r\n u32OsFileAccess..........%u (%s)\r\n",
                   i32Count, (unsigned long long)u64Offset, (unsigned long long)entry.u64Size, entry.szFilename, entry.u32OsFileType,
                   entry.u32OsFileType == 1 ? "dir" : "file", entry.u32OsFileAccess, entry.u32OsFileAccess == 1 ? "readonly" : "readwrite");
        strDump += szLine;
        DumpTime(strDump, "ostimerecordAccessed.....", entry.ostimerecordAccessed);
        DumpTime(strDump, "ostimerecordModified.....", entry.ostimerecordModified);
        const uint64_t u64Data = u64Offset + header.u32OsFilePackageChunk;
        // The first test makes the subtraction in the second one safe from wrapping. In a package
        // of 1000 bytes, an entry with 300 bytes of data must have its data start at 700 or
        // earlier.
        if (entry.u64Size > u64Size || u64Data > u64Size - entry.u64Size)
        {
            OSLOG(1, "Corrupt package file...%s (%llu != %llu)", a_szPackage, (unsigned long long)u64Data, (unsigned long long)u64Size);
            eossts = OS_STS_FAILURE;
            break;
        }
        const uint64_t u64Next = u64Data + entry.u64Size;
        const char *szName = entry.szFilename;
        // OsFileSafeComponents refuses drive letters and absolute names, so both the letter and
        // the separators after it are removed first: "C:\logs\a.txt" becomes "logs\a.txt".
        if (szName[0] && szName[1] == ':')
        {
            OSLOG(4, "PathAppend stripping drive letter...<%s>", szName);
            szName += 2;
            while (*szName == '\\' || *szName == '/')
            {
                szName++;
            }
        }
        bool blFolderName = false;
        if (!OsFileSafeComponents((const uint8_t *)szName, (uint32_t)strlen(szName), &vecComponents, &blFolderName) && szName[0])
        {
            OSLOG(1, "entry name refused...<%s>", entry.szFilename);
            blRefused = true;
            u64Offset = u64Next;
            continue;
        }
        // The full path is for messages, the callback and the calls that take a path; folders and
        // files themselves are created through descriptors.
        std::string strTarget = a_szDestination;
        for (const std::string &str : vecComponents)
        {
            strTarget += "/" + str;
        }
        if (a_pfnCallback)
        {
            SStrCpy(posfileprogress->szName, sizeof(posfileprogress->szName), strTarget.c_str());
            // Called before the entry touches the disk, and a non-zero answer becomes the returned
            // status as it is. The calls after a finished entry turn such an answer into
            // OS_STS_CANCEL instead.
            const int32_t i32Answer = a_pfnCallback(posfileprogress);
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...<%s>", strTarget.c_str());
                eossts = (EOSSTS)i32Answer;
                break;
            }
        }
        if (entry.u32OsFileType == 1)
        {
            // A name such as "." leaves no components and means the destination itself, which
            // already exists.
            if (vecComponents.empty())
            {
                u64Offset = u64Next;
                continue;
            }
            const int fdParent = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size() - 1, true, nullptr);
            if (blFirstFolder && !a_blKeep && fdParent >= 0)
            {
                // Only a proper subfolder of the destination is cleared, never through a link.
                struct stat stOld;
                if (fstatat(fdParent, vecComponents.back().c_str(), &stOld, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(stOld.st_mode))
                {
                    OsFileDelete(strTarget.c_str(), OS_FILETYPE_FOLDER, true, false);
                }
            }
            // Packages name a folder both before and after its content. Without this flag the
            // second entry would clear the folder and delete the files just restored.
            blFirstFolder = false;
            if (fdParent >= 0)
            {
                close(fdParent);
            }
            // Opened from the destination again, because the folder may just have been deleted and
            // then has to be made anew.
            const int fdFolder = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size(), true, nullptr);
            if (fdFolder < 0)
            {
                OSLOG(1, "OsFileCreateDirectory failed...<%s>", strTarget.c_str());
                eossts = OS_STS_FAILURE;
                break;
            }
            SetEntryTimes(fdFolder, entry);
            close(fdFolder);
            posfileprogress->u32FilesDone++;
            if (a_pfnCallback && a_pfnCallback(posfileprogress))
            {
                eossts = OS_STS_CANCEL;
            }
            u64Offset = u64Next;
            continue;
        }
        if (vecComponents.empty())
        {
            OSLOG(1, "entry name refused...<%s>", entry.szFilename);
            blRefused = true;
            u64Offset = u64Next;
            continue;
        }
        // The parent folders are made if needed, so a file entry does not depend on a folder entry
        // before it.
        const int fdParent = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size() - 1, true, nullptr);
        if (fdParent < 0)
        {
            OSLOG(1, "OsFileCreateDirectory failed...<%s>", strTarget.c_str());
            eossts = OS_STS_FAILURE;
            break;
        }
        const char *szLeaf = vecComponents.back().c_str();
        // The writer stores no stream for an empty file, so there is nothing to decompress and the
        // file is created directly in the other branch.
        if (entry.u64Size)
        {
            uint64_t u64Restored = 0;
            if (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64Data) != OS_STS_SUCCESS)
            {
                eossts = OS_STS_FAILURE;
            }
            else
            {
                eossts = OsFileDecompressFileAt(fdParent, szLeaf, &u64Restored, &osfile, a_pfnCallback, posfileprogress);
            }
            // Ending before u64Next is accepted, because the next entry is found from the stored
            // size and not from where the decoder stopped.
            uint64_t u64Position = 0;
            if (eossts == OS_STS_SUCCESS && (osfile.GetFilePointer64(&u64Position) != OS_STS_SUCCESS || u64Position > u64Next))
            {
                // The stream ran past its entry: the package is corrupt.
                unlinkat(fdParent, szLeaf, 0);
                eossts = OS_STS_FAILURE;
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "Decompress failed...<%s>", strTarget.c_str());
            }
        }
        else
        {
            char szTemporary[OS_PATH_SIZE];
            uint32_t u32Random = 0;
            getrandom(&u32Random, sizeof(u32Random), 0);
            SStrPrintf(szTemporary, sizeof(szTemporary), ".pkg.%08x.tmp", u32Random);
            const int fd = openat(fdParent, szTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            // The comma closes the new file first, and the test then looks at renameat's result.
            // Renaming over the name replaces an existing file, or a link itself rather than what
            // it points to.
            if (fd < 0 || (close(fd), renameat(fdParent, szTemporary, fdParent, szLeaf)) != 0)
            {
                OSLOG(1, "Open failed...<%s>", strTarget.c_str());
                unlinkat(fdParent, szTemporary, 0);
                eossts = OS_STS_FAILURE;
            }
            else
            {
                posfileprogress->u32FilesDone++;
                if (a_pfnCallback && a_pfnCallback(posfileprogress))
                {
                    eossts = OS_STS_CANCEL;
                }
            }
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // Opened anew under its final name, without following a link. If that fails it is
            // logged, and the file still counts as extracted.
            const int fd = openat(fdParent, szLeaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
            {
                SetEntryTimes(fd, entry);
                if (entry.u32OsFileAccess == 1 && fstat(fd, &st) == 0)
                {
                    // Clears the write bits and keeps the rest: 0644 becomes 0444 and 0755 becomes
                    // 0555.
                    fchmod(fd, st.st_mode & 07555);
                }
                close(fd);
            }
            else
            {
                OSLOG(1, "SetFileTimes failed...<%s>", strTarget.c_str());
            }
        }
        close(fdParent);
        if (eossts == OS_STS_SUCCESS)
        {
            NestedBundle(strTarget, a_pfnCallback, posfileprogress);
        }
        u64Offset = u64Next;
    }
    close(fdDestination);
    // Written after a failed or cancelled run too, and then ends with the last entry read. The
    // earlier returns, such as the one for a wrong tag, write no dump.
    if (a_blDump)
    {
        char szDump[OS_PATH_SIZE];
        const char *szLog = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : "";
        SStrPrintf(szDump, sizeof(szDump), "%s/ospackagedump.txt", (szLog && szLog[0]) ? szLog : ".");
        if (OsFileWriteFile(szDump, strDump.c_str(), false, false, -1, strDump.size(), false) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Open failed...<%s>", szDump);
        }
    }
    // An error or cancel from the loop keeps its own status; refused names turn only an otherwise
    // successful run into a failure.
    if (eossts == OS_STS_SUCCESS && blRefused)
    {
        eossts = OS_STS_FAILURE;
    }
    return eossts;
}

// ---------------------------------------------------------------------------
// The same calls as methods of the file object.
// ---------------------------------------------------------------------------

#define FILE_CHECK_IMPL(ret)                       \
    if (!m_posfileimpl)                            \
    {                                              \
        OSLOG(1, "m_posfileimpl is null...");      \
        return ret;                                \
    }

// This and the methods below need the object just for the check of m_posfileimpl; a file it may
// have open is not passed on, since the free functions work with the paths and records they are
// given.
EOSSTS COsFile::PackageCreate(const char *a_szPackage, const char *a_szSource, bool a_blIncludeImages, int32_t a_i32Kind, bool a_blRecurse, uint32_t a_u32Mode,
                              uint32_t a_u32Unused, const char *a_szRootName)
{
    FILE_CHECK_IMPL(OS_STS_FAILURE);
    return OsFilePackageCreate(a_szPackage, a_szSource, a_blIncludeImages, a_i32Kind, a_blRecurse, a_u32Mode, a_u32Unused, a_szRootName);
}

EOSSTS COsFile::PackageExtract(const char *a_szDestination, const char *a_szPackage, bool a_blKeep, OsFileProgressCallback a_pfnCallback,
                               OsFileProgress *a_posfileprogress, bool a_blDump)
{
    FILE_CHECK_IMPL(OS_STS_FAILURE);
    return OsFilePackageExtract(a_szDestination, a_szPackage, a_blKeep, a_pfnCallback, a_posfileprogress, a_blDump);
}

EOSSTS COsFile::PackageDetailsCreate(OsFilePackageDetails *a_posfilepackagedetails, bool a_blIncludeImages, OsFileProgressCallback a_pfnCallback, uint64_t a_u64User)
{
    FILE_CHECK_IMPL(OS_STS_FAILURE);
    return OsFilePackageDetailsCreate(a_posfilepackagedetails, a_blIncludeImages, a_pfnCallback, a_u64User);
}

EOSSTS COsFile::PackageDetailsAddFolder(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szFolder, const char *a_szPrefix, bool a_blRecurse,
                                        bool a_blDeleteAfter)
{
    FILE_CHECK_IMPL(OS_STS_FAILURE);
    return OsFilePackageDetailsAddFolder(a_posfilepackagedetails, a_szFolder, a_szPrefix, a_blRecurse, a_blDeleteAfter);
}

EOSSTS COsFile::PackageDetailsWrite(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szOutput, bool a_blOverwrite)
{
    FILE_CHECK_IMPL(OS_STS_FAILURE);
    return OsFilePackageDetailsWrite(a_posfilepackagedetails, a_szOutput, a_blOverwrite);
}

void COsFile::PackageDetailsFree(OsFilePackageDetails *a_posfilepackagedetails)
{
    // The empty macro argument turns the macro's return into a plain "return;", as a void method
    // needs.
    FILE_CHECK_IMPL();
    OsFilePackageDetailsFree(a_posfilepackagedetails);
}
