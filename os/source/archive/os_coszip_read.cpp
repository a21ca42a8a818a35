// Zip archives: the reader.
//
// Archives come from anywhere: every length and offset is checked against
// the file before use, inflate never writes more than an entry declares, an
// entry name may not leave the destination, and every folder below the
// destination is opened without following links, so nothing is ever written
// through a symbolic link planted there.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "os_cosfile_packageimpl.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_coszip.h"
#include "os_coszipimpl.h"

namespace
{
// Extract reads the byte limit again for each file, so a change made from another thread also
// reaches an extraction that is already running.
std::atomic<uint64_t> s_u64MaxEntries{OS_ZIP_MAXENTRIES};
std::atomic<uint64_t> s_u64MaxBytes{OS_ZIP_MAXBYTES};
// While this is null, OsZipIsInternalNetwork asks OsSocketIsInternalNetwork instead.
std::atomic<OsZipNetworkProbe> s_pfnProbe{nullptr};

// The window the end record is looked for in: the record and the longest comment.
const uint64_t c_u64EndWindow = 22 + 0xFFFF;

// True only when the whole range was read, and at once for size zero. pread takes its offset from
// the argument, so callers can jump between directory, headers and data without disturbing a file
// position.
bool ReadAt(int a_fd, void *a_pvBuffer, uint64_t a_u64Size, uint64_t a_u64Offset)
{
    uint8_t *pu8 = (uint8_t *)a_pvBuffer;
    while (a_u64Size)
    {
        // A single call asks for at most 1 GiB; the loop fetches what is left, and also completes
        // short reads.
        const ssize_t ssizet = pread(a_fd, pu8, a_u64Size > 0x40000000u ? 0x40000000u : a_u64Size, (off_t)a_u64Offset);
        if (ssizet <= 0)
        {
            // An interrupted call is repeated. End of file counts as failure, because the caller
            // asked for bytes the file does not have.
            if (ssizet < 0 && errno == EINTR)
            {
                continue;
            }
            return false;
        }
        pu8 += ssizet;
        a_u64Size -= (uint64_t)ssizet;
        a_u64Offset += (uint64_t)ssizet;
    }
    return true;
}

// Writes at the descriptor's current position, so successive calls append the pieces of an entry
// in order. A short write goes on with the remainder.
bool WriteAll(int a_fd, const uint8_t *a_pu8, uint64_t a_u64Size)
{
    while (a_u64Size)
    {
        const ssize_t ssizet = write(a_fd, a_pu8, a_u64Size > 0x40000000u ? 0x40000000u : a_u64Size);
        if (ssizet <= 0)
        {
            if (ssizet < 0 && errno == EINTR)
            {
                continue;
            }
            return false;
        }
        a_pu8 += ssizet;
        a_u64Size -= (uint64_t)ssizet;
    }
    return true;
}

} // namespace

// Splits at both kinds of slash and drops empty and "." parts: "a//./b\c" gives a, b, c. A ".." is
// refused even where the path would stay inside, as in "a/../b". A name like "./" returns true
// with no components, so callers must test for an empty vector. After false the vector may hold
// the parts found so far.
bool OsFileSafeComponents(const uint8_t *a_pu8Name, uint32_t a_u32Length, std::vector<std::string> *a_pvecComponents, bool *a_pblFolder)
{
    a_pvecComponents->clear();
    // Absolute names are refused, and so is a colon in second place, which catches drive letters
    // such as "C:x".
    if (a_u32Length == 0 || a_pu8Name[0] == '/' || a_pu8Name[0] == '\\' || (a_u32Length >= 2 && a_pu8Name[1] == ':'))
    {
        return false;
    }
    *a_pblFolder = a_pu8Name[a_u32Length - 1] == '/' || a_pu8Name[a_u32Length - 1] == '\\';
    std::string strPart;
    for (uint32_t u32 = 0; u32 <= a_u32Length; u32++)
    {
        // The loop runs one step past the end and sees a slash there, so the last part is tested
        // and stored like the others.
        const char ch = u32 < a_u32Length ? (char)a_pu8Name[u32] : '/';
        // A zero byte would cut the name short in the C calls that later use it, so the name
        // checked would differ from the name opened.
        if (ch == 0)
        {
            return false;
        }
        if (ch != '/' && ch != '\\')
        {
            strPart += ch;
            continue;
        }
        if (strPart == "..")
        {
            return false;
        }
        if (!strPart.empty() && strPart != ".")
        {
            a_pvecComponents->push_back(strPart);
        }
        strPart.clear();
    }
    return true;
}

// Walks down one folder at a time, each opened relative to the one before, and returns a
// descriptor that the caller must close, or a negative value. A count of zero gives a duplicate of
// a_fdBase, which itself stays open.
int OsFileOpenFolders(int a_fdBase, const std::vector<std::string> &a_vecComponents, size_t a_sizetCount, bool a_blMake, std::string *a_pstrFirstMade)
{
    int fd = dup(a_fdBase);
    for (size_t sizet = 0; sizet < a_sizetCount && fd >= 0; sizet++)
    {
        const char *szName = a_vecComponents[sizet].c_str();
        // With these flags a symbolic link or a plain file in the folder's place makes the open
        // fail. That error is not ENOENT, so nothing is created there and the walk ends.
        int fdNext = openat(fd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fdNext < 0 && errno == ENOENT && a_blMake)
        {
            // EEXIST is accepted because someone else may have made the folder in the meantime.
            // The open that follows applies the same flags, so a link put there is still refused.
            if (mkdirat(fd, szName, 0777) == 0 || errno == EEXIST)
            {
                // What is noted is the topmost component, not the folder just made: creating "b"
                // inside an existing "a" stores "a". A name already noted is kept.
                if (a_pstrFirstMade && a_pstrFirstMade->empty())
                {
                    *a_pstrFirstMade = a_vecComponents[0];
                }
                fdNext = openat(fd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        close(fd);
        fd = fdNext;
    }
    return fd;
}

namespace
{
// DOS packs a time into 16 bits with seconds in steps of two: 0x6C2F is hour 13, minute 33 and 15
// * 2 = 30 seconds. Years count from 1980 while tm_year counts from 1900, hence the 80; tm_mon
// starts at zero, hence the minus one.
time_t DosToTime(uint16_t a_u16Time, uint16_t a_u16Date)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = 80 + (a_u16Date >> 9);
    tm.tm_mon = ((a_u16Date >> 5) & 15) - 1;
    tm.tm_mday = a_u16Date & 31;
    tm.tm_hour = a_u16Time >> 11;
    tm.tm_min = (a_u16Time >> 5) & 63;
    tm.tm_sec = (a_u16Time & 31) * 2;
    // The archive stores local time without a daylight saving mark; -1 lets mktime work it out.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Sets access and modification time alike. It has to come after the last write, which would move
// the modification time again. A failure is ignored and does not fail the entry.
void SetTimes(int a_fd, uint16_t a_u16Time, uint16_t a_u16Date)
{
    struct timespec ats[2];
    ats[0].tv_sec = ats[1].tv_sec = DosToTime(a_u16Time, a_u16Date);
    ats[0].tv_nsec = ats[1].tv_nsec = 0;
    futimens(a_fd, ats);
}

void MakeReadOnly(int a_fd)
{
    struct stat st;
    if (fstat(a_fd, &st) == 0)
    {
        // The mask clears the three write bits and keeps the others: 0644 becomes 0444 and 0755
        // becomes 0555.
        fchmod(a_fd, st.st_mode & 07555);
    }
}

// A central header read and checked against the directory's bounds.
struct CentralEntry
{
    uint16_t u16Flags;
    uint16_t u16Method;
    uint16_t u16Time;
    uint16_t u16Date;
    uint32_t u32Crc;
    uint64_t u64Compressed;
    uint64_t u64Size;
    uint64_t u64Offset;
    uint32_t u32Attributes;
    // Points into the directory buffer and has no terminating zero, so it is valid only with its
    // length and until Extract frees that buffer. The comment pointer follows the same rule.
    const uint8_t *pu8Name;
    uint32_t u32NameLength;
    const uint8_t *pu8Comment;
    uint32_t u32CommentLength;
    // Offset of the following header within the directory, which is the a_u64At of the next call.
    uint64_t u64Next;
};

// False for a header that runs past the directory or lacks its ZIP64 values.
bool ReadCentral(const uint8_t *a_pu8Central, uint64_t a_u64CentralSize, uint64_t a_u64At, CentralEntry *a_pcentralentry)
{
    // 46 bytes is the fixed part of a central header. Callers start at 0 and go on with u64Next,
    // which is held within the directory size, so this sum cannot wrap.
    if (a_u64At + 46 > a_u64CentralSize)
    {
        return false;
    }
    const uint8_t *pu8 = a_pu8Central + a_u64At;
    if (ZipGet32(pu8) != 0x02014b50u)
    {
        return false;
    }
    CentralEntry &c = *a_pcentralentry;
    c.u16Flags = ZipGet16(pu8 + 8);
    c.u16Method = ZipGet16(pu8 + 10);
    c.u16Time = ZipGet16(pu8 + 12);
    c.u16Date = ZipGet16(pu8 + 14);
    c.u32Crc = ZipGet32(pu8 + 16);
    c.u64Compressed = ZipGet32(pu8 + 20);
    c.u64Size = ZipGet32(pu8 + 24);
    c.u32NameLength = ZipGet16(pu8 + 28);
    const uint32_t u32Extra = ZipGet16(pu8 + 30);
    c.u32CommentLength = ZipGet16(pu8 + 32);
    const uint32_t u32Disk = ZipGet16(pu8 + 34);
    c.u32Attributes = ZipGet32(pu8 + 38);
    c.u64Offset = ZipGet32(pu8 + 42);
    // Name, extra field and comment follow the fixed part. At offset 0 with a name of 5, an extra
    // field of 20 and no comment, the next header starts at 71.
    c.u64Next = a_u64At + 46 + c.u32NameLength + u32Extra + c.u32CommentLength;
    // This has to come before the extra field is walked, since it proves that the three variable
    // parts lie inside the buffer.
    if (c.u64Next > a_u64CentralSize)
    {
        return false;
    }
    c.pu8Name = pu8 + 46;
    c.pu8Comment = pu8 + 46 + c.u32NameLength + u32Extra;
    // The ZIP64 field holds, in order, only the values whose classic field reads all ones.
    const bool blSize = c.u64Size == 0xFFFFFFFFull;
    const bool blCompressed = c.u64Compressed == 0xFFFFFFFFull;
    const bool blOffset = c.u64Offset == 0xFFFFFFFFull;
    const bool blDisk = u32Disk == 0xFFFF;
    if (blSize || blCompressed || blOffset || blDisk)
    {
        const uint8_t *pu8Extra = pu8 + 46 + c.u32NameLength;
        bool blFound = false;
        // The extra area is a chain of fields, each with a two-byte id, a two-byte length and its
        // data. A field that claims more than is left ends the search.
        for (uint32_t u32 = 0; u32 + 4 <= u32Extra;)
        {
            const uint32_t u32Id = ZipGet16(pu8Extra + u32);
            const uint32_t u32Data = ZipGet16(pu8Extra + u32 + 2);
            if (u32 + 4 + u32Data > u32Extra)
            {
                break;
            }
            if (u32Id == 1)
            {
                // With size and offset at all ones but an ordinary compressed size, 16 bytes are
                // needed: the size comes first and the offset right behind it. A disk number
                // counts towards the length but is not read.
                const uint32_t u32Need = 8 * ((blSize ? 1 : 0) + (blCompressed ? 1 : 0) + (blOffset ? 1 : 0)) + (blDisk ? 4 : 0);
                if (u32Data < u32Need)
                {
                    return false;
                }
                const uint8_t *pu8Field = pu8Extra + u32 + 4;
                if (blSize)
                {
                    c.u64Size = ZipGet64(pu8Field);
                    pu8Field += 8;
                }
                if (blCompressed)
                {
                    c.u64Compressed = ZipGet64(pu8Field);
                    pu8Field += 8;
                }
                if (blOffset)
                {
                    c.u64Offset = ZipGet64(pu8Field);
                }
                blFound = true;
                break;
            }
            u32 += 4 + u32Data;
        }
        if (!blFound)
        {
            OSLOG(1, "64 bit extra field needed, but not found...%d", 1);
            return false;
        }
    }
    return true;
}

// False when two entries share bytes, or one reaches into the central
// directory: each entry's local header and data own their range of the file,
// as unzip demands. A few kilobytes of entries pointing at one big entry
// would otherwise write it out again for every one of them.
bool EntriesApart(int a_fd, uint64_t a_u64FileSize, const OsZipEnd *a_poszipend, const uint8_t *a_pu8Central)
{
    std::vector<std::pair<uint64_t, uint64_t>> vecSpan;
    // The range from the central directory to the end of the file is entered first, so an entry
    // reaching into it shows up as an overlap like any other.
    vecSpan.emplace_back(a_poszipend->u64CentralOffset, a_u64FileSize);
    uint64_t u64At = 0;
    for (uint64_t u64Entry = 0; u64Entry < a_poszipend->u64Entries; u64Entry++)
    {
        CentralEntry c;
        if (!ReadCentral(a_pu8Central, a_poszipend->u64CentralSize, u64At, &c))
        {
            break; // the extraction itself reports the corrupt directory
        }
        u64At = c.u64Next;
        uint8_t au8Local[30];
        // The offset is compared before the subtraction, which could otherwise wrap. 30 bytes is
        // the fixed part of a local header.
        if (c.u64Offset > a_u64FileSize || a_u64FileSize - c.u64Offset < 30 || !ReadAt(a_fd, au8Local, 30, c.u64Offset) ||
            ZipGet32(au8Local) != 0x04034b50u)
        {
            // No local header there: nothing is read from it, and an entry
            // with data is refused when it is reached.
            continue;
        }
        // The name and extra lengths come from the local header, as in ExtractData, because its
        // extra field may differ in length from the central one.
        const uint64_t u64Header = 30ull + ZipGet16(au8Local + 26) + ZipGet16(au8Local + 28);
        // Sums that would wrap are held at the largest value. A wrapped end would look small and
        // hide the overlap.
        const uint64_t u64Length = c.u64Compressed > UINT64_MAX - u64Header ? UINT64_MAX : u64Header + c.u64Compressed;
        const uint64_t u64End = u64Length > UINT64_MAX - c.u64Offset ? UINT64_MAX : c.u64Offset + u64Length;
        vecSpan.emplace_back(c.u64Offset, u64End);
    }
    // Once sorted by start, comparing neighbours is enough. Ends are exclusive: 0 to 100 and 100
    // to 250 pass, 0 to 100 and 99 to 250 do not. Two entries sharing one local header fail as
    // well.
    std::sort(vecSpan.begin(), vecSpan.end());
    for (size_t i = 1; i < vecSpan.size(); i++)
    {
        if (vecSpan[i].first < vecSpan[i - 1].second)
        {
            return false;
        }
    }
    return true;
}

// Moves every item of the folder a_szBase (a name in a_fdDestination) into
// the destination and removes the folder.
void LiftFolder(int a_fdDestination, const char *a_szDestination, const char *a_szBase)
{
    char szTemporary[64];
    uint32_t u32Random = 0;
    // Without a random name nothing has been moved yet, so the folder simply stays where it is.
    if (getrandom(&u32Random, sizeof(u32Random), 0) != (ssize_t)sizeof(u32Random))
    {
        return;
    }
    SStrPrintf(szTemporary, sizeof(szTemporary), ".lift.%08x", u32Random);
    // Out of the way first, so an item named like the folder can take its place.
    if (renameat(a_fdDestination, a_szBase, a_fdDestination, szTemporary) != 0)
    {
        OSLOG(1, "lift failed...%d <%s>", errno, a_szBase);
        return;
    }
    const int fdBase = openat(a_fdDestination, szTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fdBase >= 0)
    {
        // closedir closes the descriptor given to fdopendir, so it gets a duplicate; fdBase is
        // still needed for the renames below.
        DIR *pdir = fdopendir(dup(fdBase));
        if (pdir)
        {
            // The names are collected before the first rename, because moving items out while
            // readdir is running could upset the listing.
            std::vector<std::string> vecNames;
            for (struct dirent *pdirent = readdir(pdir); pdirent; pdirent = readdir(pdir))
            {
                if (strcmp(pdirent->d_name, ".") != 0 && strcmp(pdirent->d_name, "..") != 0)
                {
                    vecNames.push_back(pdirent->d_name);
                }
            }
            closedir(pdir);
            for (const std::string &strName : vecNames)
            {
                // A rename moves a subfolder with its whole content in one step and copies no
                // data.
                if (renameat(fdBase, strName.c_str(), a_fdDestination, strName.c_str()) != 0)
                {
                    OSLOG(1, "lift failed...%d <%s>", errno, strName.c_str());
                }
            }
        }
        close(fdBase);
    }
    // OsFileDelete takes a path rather than a descriptor, which is what a_szDestination is passed
    // in for.
    const std::string strTemporary = std::string(a_szDestination) + "/" + szTemporary;
    OsFileDelete(strTemporary.c_str(), OS_FILETYPE_FOLDER, true, false);
}
} // namespace

// A zero puts that limit back to its built-in default; it does not mean unlimited.
void OsZipSetExtractLimits(uint64_t a_u64MaxEntries, uint64_t a_u64MaxBytes)
{
    s_u64MaxEntries = a_u64MaxEntries ? a_u64MaxEntries : OS_ZIP_MAXENTRIES;
    s_u64MaxBytes = a_u64MaxBytes ? a_u64MaxBytes : OS_ZIP_MAXBYTES;
}

void OsZipSetNetworkProbe(OsZipNetworkProbe a_pfnProbe)
{
    s_pfnProbe = a_pfnProbe;
}

bool OsZipIsInternalNetwork(int a_iMode)
{
    // The pointer is loaded once, so the null test and the call see the same value even if another
    // thread changes the probe in between.
    const OsZipNetworkProbe pfnProbe = s_pfnProbe;
    return pfnProbe ? pfnProbe(a_iMode) : OsSocketIsInternalNetwork((uint8_t)a_iMode);
}

// Looks for the classic end record from the back of the file, and then for a ZIP64 record alone. A
// candidate has to place its directory before itself and, unless it counts no entries, find a
// central header signature there. a_poszipend is filled only on success.
EOSSTS COsZipImpl::ReadEnd(int a_fd, uint64_t a_u64FileSize, const char *a_szArchive, OsZipEnd *a_poszipend)
{
    uint8_t au8Magic[2];
    // The file must begin with "PK", so an archive with other data in front of it is refused.
    if (a_u64FileSize < 22 || !ReadAt(a_fd, au8Magic, 2, 0) || au8Magic[0] != 'P' || au8Magic[1] != 'K')
    {
        OSLOG(1, "Not a zip file...<%s>", a_szArchive);
        return OS_STS_FAILURE;
    }
    const uint64_t u64Window = a_u64FileSize < c_u64EndWindow ? a_u64FileSize : c_u64EndWindow;
    const uint64_t u64WindowStart = a_u64FileSize - u64Window;
    std::vector<uint8_t> vec(u64Window);
    if (!ReadAt(a_fd, vec.data(), u64Window, u64WindowStart))
    {
        OSLOG(1, "Read failed...<%s>", a_szArchive);
        return OS_STS_FAILURE;
    }
    // The search goes backwards from the last place where a record of 22 bytes fits. The decrement
    // happens in the test, so offset 0 is still tried: a file of 22 bytes starts with 1 and runs
    // the body once, with 0.
    for (uint64_t u64 = u64Window - 22 + 1; u64-- > 0;)
    {
        const uint8_t *pu8 = vec.data() + u64;
        // The signature may also turn up by chance inside a comment or in data. The comment length
        // at offset 20 must therefore fit into what is left of the file.
        if (ZipGet32(pu8) != 0x06054b50u || u64 + 22 + ZipGet16(pu8 + 20) > u64Window)
        {
            continue;
        }
        const uint64_t u64EndAt = u64WindowStart + u64;
        OsZipEnd oszipend = {ZipGet16(pu8 + 10), ZipGet32(pu8 + 12), ZipGet32(pu8 + 16), u64EndAt};
        // The ZIP64 locator right before the classic record leads to the ZIP64 record.
        uint8_t au8Locator[20];
        if (u64EndAt >= 20 && ReadAt(a_fd, au8Locator, 20, u64EndAt - 20) && ZipGet32(au8Locator) == 0x07064b50u)
        {
            const uint64_t u64End64 = ZipGet64(au8Locator + 8);
            uint8_t au8End64[56];
            // The ZIP64 record has to end before its locator begins. If it is not found, the
            // classic values stay in place and face the checks below.
            if (u64End64 + 56 <= u64EndAt - 20 && ReadAt(a_fd, au8End64, 56, u64End64) && ZipGet32(au8End64) == 0x06064b50u)
            {
                // The end offset becomes that of the ZIP64 record, since the directory must now
                // lie before that one.
                oszipend = {ZipGet64(au8End64 + 32), ZipGet64(au8End64 + 40), ZipGet64(au8End64 + 48), u64End64};
            }
        }
        // All ones means that the real offset is in a ZIP64 record, and none was read, so this
        // candidate is of no use.
        if (oszipend.u64CentralOffset == 0xFFFFFFFFull)
        {
            continue;
        }
        // The size is compared with a difference, so huge values cannot wrap. With the record at
        // 1000 and the directory at 900, a size of 100 passes and 101 does not.
        if (oszipend.u64CentralOffset > oszipend.u64EndOffset || oszipend.u64CentralSize > oszipend.u64EndOffset - oszipend.u64CentralOffset)
        {
            continue;
        }
        uint8_t au8Signature[4];
        // An archive without entries has no central header to look at, so the signature is tested
        // only when entries are declared.
        if (oszipend.u64Entries && (!ReadAt(a_fd, au8Signature, 4, oszipend.u64CentralOffset) || ZipGet32(au8Signature) != 0x02014b50u))
        {
            continue;
        }
        *a_poszipend = oszipend;
        return OS_STS_SUCCESS;
    }
    // A ZIP64 record without a usable classic one.
    for (uint64_t u64 = 0; u64 + 56 <= u64Window; u64++)
    {
        const uint8_t *pu8 = vec.data() + u64;
        if (ZipGet32(pu8) != 0x06064b50u)
        {
            continue;
        }
        const OsZipEnd oszipend = {ZipGet64(pu8 + 32), ZipGet64(pu8 + 40), ZipGet64(pu8 + 48), u64WindowStart + u64};
        uint8_t au8Signature[4];
        if (oszipend.u64CentralOffset <= oszipend.u64EndOffset && oszipend.u64CentralSize <= oszipend.u64EndOffset - oszipend.u64CentralOffset &&
            (!oszipend.u64Entries || (ReadAt(a_fd, au8Signature, 4, oszipend.u64CentralOffset) && ZipGet32(au8Signature) == 0x02014b50u)))
        {
            *a_poszipend = oszipend;
            return OS_STS_SUCCESS;
        }
    }
    OSLOG(1, "EOCD/EOCD64 not found...<%s>", a_szArchive);
    return OS_STS_FAILURE;
}

// Unpacks one entry into a_fdOut, view by view, with the sizes and CRC the central directory gave.
// On failure part of the data may already be written, so the caller has to discard the output. A
// nonzero answer from the callback ends the work and becomes the return value.
EOSSTS COsZipImpl::ExtractData(int a_fd, uint64_t a_u64FileSize, uint64_t a_u64Offset, uint64_t a_u64Compressed, uint64_t a_u64Size, uint16_t a_u16Method,
                               uint16_t a_u16Flags, uint32_t a_u32Crc, const char *a_szPassword, int a_fdOut, const char *a_szName,
                               OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress)
{
    uint8_t au8Local[30];
    if (a_u64Offset > a_u64FileSize || a_u64FileSize - a_u64Offset < 30 || !ReadAt(a_fd, au8Local, 30, a_u64Offset) || ZipGet32(au8Local) != 0x04034b50u)
    {
        OSLOG(1, "OsMemSharedRemap out of sync...%llu", (unsigned long long)a_u64Offset);
        return OS_STS_FAILURE;
    }
    uint64_t u64Data = a_u64Offset + 30 + ZipGet16(au8Local + 26) + ZipGet16(au8Local + 28);
    // The data start has to be tested first, or the subtraction after it could wrap.
    if (u64Data > a_u64FileSize || a_u64Compressed > a_u64FileSize - u64Data)
    {
        OSLOG(1, "entry runs past the archive...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    // 0 is stored and 8 is deflated; the code below handles no others.
    if (a_u16Method != 0 && a_u16Method != 8)
    {
        OSLOG(1, "unsupported method...%u <%s>", a_u16Method, a_szName);
        return OS_STS_FAILURE;
    }
    OsZipKeys oszipkeys;
    const bool blEncrypted = (a_u16Flags & 1) != 0;
    uint64_t u64Compressed = a_u64Compressed;
    if (blEncrypted)
    {
        // A missing or wrong password has a status of its own, so a caller can tell it from a
        // damaged archive.
        if (!a_szPassword || !a_szPassword[0])
        {
            OSLOG(1, "password needed...<%s>", a_szName);
            return OS_STS_FILE_ACCESSDENIED;
        }
        uint8_t au8Header[12];
        // Encrypted data begins with a 12-byte header. It must be decrypted before the data even
        // though just its last byte is looked at, because the keys move on with each byte.
        if (u64Compressed < 12 || !ReadAt(a_fd, au8Header, 12, u64Data))
        {
            OSLOG(1, "CryptDecrypt failed...%d", 1);
            return OS_STS_FAILURE;
        }
        OsZipKeysInit(&oszipkeys, a_szPassword);
        OsZipDecrypt(&oszipkeys, au8Header, 12);
        // With a data descriptor the check byte is the top byte of the time.
        const uint8_t u8Check = (a_u16Flags & 8) ? (uint8_t)(ZipGet16(au8Local + 10) >> 8) : (uint8_t)(a_u32Crc >> 24);
        // One byte matches a wrong password about once in 256 times. Such a case goes on to
        // unpacking and is left to the size and CRC tests at the end.
        if (au8Header[11] != u8Check)
        {
            OSLOG(1, "password failed...");
            OSLOG(1, "CryptDecrypt failed...%d", 258);
            return OS_STS_FILE_ACCESSDENIED;
        }
        // The declared compressed size includes the header: 112 declared bytes leave 100 bytes of
        // data.
        u64Data += 12;
        u64Compressed -= 12;
    }
    // Stored data is copied as it is, so this equality is what keeps the loop from writing more
    // than the entry declares.
    if (a_u16Method == 0 && u64Compressed != a_u64Size)
    {
        OSLOG(1, "sizes disagree...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    z_stream zstream;
    memset(&zstream, 0, sizeof(zstream));
    // Minus 15 asks zlib for raw deflate with a 32 KB window, since zip entries carry no zlib
    // header. From here on errors set eossts and leave the loop instead of returning, so that
    // inflateEnd is reached.
    if (a_u16Method == 8 && inflateInit2(&zstream, -15) != Z_OK)
    {
        OSLOG(1, "inflateInit2 failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    uint32_t u32Crc = 0;
    uint64_t u64Written = 0;
    int iResult = Z_OK;
    // Stored data is finished when its bytes are used up. Deflated data also has to reach its end
    // mark, so a stream cut short enters the body once more with an empty view and is reported
    // there.
    for (uint64_t u64Done = 0; eossts == OS_STS_SUCCESS && (u64Done < u64Compressed || (a_u16Method == 8 && iResult != Z_STREAM_END));)
    {
        const uint64_t u64View = u64Compressed - u64Done > OS_ZIP_VIEWSIZE ? OS_ZIP_VIEWSIZE : u64Compressed - u64Done;
        if (u64View == 0)
        {
            // The compressed data ended before the deflate stream did.
            OSLOG(1, "inflateEnd error...<%s>", a_szName);
            eossts = OS_STS_FAILURE;
            break;
        }
        if (!ReadAt(a_fd, m_pu8View, u64View, u64Data + u64Done))
        {
            OSLOG(1, "Read failed...<%s>", a_szName);
            eossts = OS_STS_FAILURE;
            break;
        }
        u64Done += u64View;
        if (blEncrypted)
        {
            // The keys carry over from view to view, so the views have to be decrypted in file
            // order and just once.
            OsZipDecrypt(&oszipkeys, m_pu8View, u64View);
        }
        uint64_t u64ChunkOut = 0;
        if (a_u16Method == 0)
        {
            u32Crc = (uint32_t)crc32(u32Crc, m_pu8View, (uInt)u64View);
            eossts = WriteAll(a_fdOut, m_pu8View, u64View) ? OS_STS_SUCCESS : OS_STS_FAILURE;
            u64ChunkOut = u64View;
        }
        else
        {
            zstream.next_in = m_pu8View;
            zstream.avail_in = (uInt)u64View;
            while (eossts == OS_STS_SUCCESS && iResult != Z_STREAM_END && zstream.avail_in)
            {
                // Never more than the entry declares: one byte beyond it is a lie.
                const uint64_t u64Left = a_u64Size - u64Written;
                // Room for one byte more than is left lets an oversized entry show itself: with 10
                // declared and 4 written the room is 7, and a seventh byte is the proof. It also
                // keeps the room from being zero once everything is written and just the end mark
                // is due.
                const uint64_t u64Room = u64Left + 1 > OS_ZIP_VIEWSIZE ? OS_ZIP_VIEWSIZE : u64Left + 1;
                zstream.next_out = m_pu8Out;
                zstream.avail_out = (uInt)u64Room;
                iResult = inflate(&zstream, Z_NO_FLUSH);
                if (iResult == Z_STREAM_ERROR || iResult == Z_DATA_ERROR || iResult == Z_MEM_ERROR || iResult == Z_NEED_DICT)
                {
                    OSLOG(1, "inflate failed...%d", iResult);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                const uint64_t u64Out = u64Room - zstream.avail_out;
                // Tested before the write, so the surplus does not reach the output file.
                if (u64Out > u64Left)
                {
                    OSLOG(1, "entry holds more than it declares...<%s>", a_szName);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                u32Crc = (uint32_t)crc32(u32Crc, m_pu8Out, (uInt)u64Out);
                if (!WriteAll(a_fdOut, m_pu8Out, u64Out))
                {
                    OSLOG(1, "OsFileWriteFile failed...%d <%s>", errno, a_szName);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                u64Written += u64Out;
                u64ChunkOut += u64Out;
                // No progress was possible with this input. That is no damage, and the outer loop
                // goes on with the next view.
                if (iResult == Z_BUF_ERROR)
                {
                    break;
                }
            }
        }
        if (a_u16Method == 0)
        {
            u64Written += u64ChunkOut;
        }
        if (eossts == OS_STS_SUCCESS && a_pfnCallback && a_posfileprogress)
        {
            // Bytes from a package opened inside the archive are left out, so the outer count
            // covers the outer archive's own data.
            if (!a_posfileprogress->u8Nested)
            {
                a_posfileprogress->u64BytesDone += u64ChunkOut;
            }
            const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...%d <%s>", i32Answer, a_szName);
                eossts = (EOSSTS)i32Answer;
            }
        }
        if (a_u16Method == 8 && iResult == Z_STREAM_END && u64Done < u64Compressed)
        {
            // Data after the end of the stream is ignored, as unzip does.
            break;
        }
    }
    if (a_u16Method == 8)
    {
        // Frees what inflateInit2 allocated, after success, failure and cancellation alike.
        inflateEnd(&zstream);
        if (eossts == OS_STS_SUCCESS && iResult != Z_STREAM_END)
        {
            OSLOG(1, "inflateEnd error...<%s>", a_szName);
            eossts = OS_STS_FAILURE;
        }
    }
    // Too much output was stopped in the loop, so for deflated data this finds the entry that came
    // out short.
    if (eossts == OS_STS_SUCCESS && u64Written != a_u64Size)
    {
        OSLOG(1, "entry holds less than it declares...<%s>", a_szName);
        eossts = OS_STS_FAILURE;
    }
    if (eossts == OS_STS_SUCCESS && u32Crc != a_u32Crc)
    {
        OSLOG(1, "CRC error...<%s>", a_szName);
        eossts = OS_STS_FAILURE;
    }
    return eossts;
}

// Reads the whole directory into memory, checks it, then handles the entries in order: name,
// package comment, folders, data, rename, nested package. The first error or cancellation ends the
// loop, and files finished before it stay. Leaves the top folder in m_szBaseFolder for Decompress.
EOSSTS COsZipImpl::Extract(int a_fd, uint64_t a_u64FileSize, const OsZipEnd *a_poszipend, const char *a_szPassword, const char *a_szDestination,
                           OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress)
{
    if (a_poszipend->u64CentralSize == 0)
    {
        return OS_STS_SUCCESS;
    }
    // A central header takes at least 46 bytes, so a directory of 460 bytes can hold 10 entries at
    // most. These tests come before the allocation, which therefore cannot exceed the size of the
    // file.
    if (a_poszipend->u64Entries > s_u64MaxEntries || a_poszipend->u64CentralSize / 46 < a_poszipend->u64Entries ||
        a_poszipend->u64CentralSize > a_u64FileSize)
    {
        OSLOG(1, "too many entries...%llu", (unsigned long long)a_poszipend->u64Entries);
        return OS_STS_FAILURE;
    }
    uint8_t *pu8Central = (uint8_t *)OSMEMALLOC(a_poszipend->u64CentralSize, "COsZipImpl::Extract");
    if (!pu8Central)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // There is no O_NOFOLLOW here: the destination is the caller's choice and may be a link,
    // unlike the folders below it.
    const int fdDestination = open(a_szDestination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDestination < 0 || !ReadAt(a_fd, pu8Central, a_poszipend->u64CentralSize, a_poszipend->u64CentralOffset))
    {
        OSLOG(1, "OsMemSharedRemap failed...");
        OSMEMFREE(pu8Central);
        if (fdDestination >= 0)
        {
            close(fdDestination);
        }
        return OS_STS_FAILURE;
    }
    if (!EntriesApart(a_fd, a_u64FileSize, a_poszipend, pu8Central))
    {
        OSLOG(1, "invalid zip file with overlapped components (possible zip bomb)...");
        OSMEMFREE(pu8Central);
        close(fdDestination);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    // A refused name does not stop the others from being extracted, but it turns the final result
    // into a failure.
    bool blRefused = false;
    uint64_t u64Total = 0;
    uint64_t u64At = 0;
    std::vector<std::string> vecComponents;
    std::string strBase;
    for (uint64_t u64Entry = 0; u64Entry < a_poszipend->u64Entries && eossts == OS_STS_SUCCESS; u64Entry++)
    {
        CentralEntry c;
        if (!ReadCentral(pu8Central, a_poszipend->u64CentralSize, u64At, &c))
        {
            OSLOG(1, "central directory is corrupt...%llu", (unsigned long long)u64Entry);
            eossts = OS_STS_FAILURE;
            break;
        }
        // Moved on before the tests below, so that skipping an entry still leads to the next one.
        u64At = c.u64Next;
        if (c.u32NameLength == 0)
        {
            continue;
        }
        const std::string strName((const char *)c.pu8Name, c.u32NameLength);
        bool blFolder = false;
        if (c.u32NameLength >= OS_ZIP_TEXTSIZE || !OsFileSafeComponents(c.pu8Name, c.u32NameLength, &vecComponents, &blFolder))
        {
            OSLOG(1, "entry name refused...<%s>", strName.c_str());
            blRefused = true;
            continue;
        }
        if (vecComponents.empty())
        {
            continue;
        }
        // A package entry names its kind in a JSON comment.
        std::string strPackagePassword;
        bool blPackage = false;
        // Comments are looked at only when the caller gave no password. A nested package is opened
        // with one, so packages inside it are not opened in turn.
        if ((!a_szPassword || !a_szPassword[0]) && c.u32CommentLength && c.u32CommentLength < OS_ZIP_TEXTSIZE)
        {
            const std::string strComment((const char *)c.pu8Comment, c.u32CommentLength);
            COsJson osjson;
            char szType[16], szBrand[128], szModel[64], szVersion[16];
            // A zero byte inside the comment would make the parser see less than the archive
            // holds, so such a comment is passed over.
            if (strlen(strComment.c_str()) == strComment.size() && osjson.Load(strComment.c_str()) && osjson.Get("type", szType, sizeof(szType)))
            {
                const bool blAll = osjson.Get("brand", szBrand, sizeof(szBrand)) && osjson.Get("modeldir", szModel, sizeof(szModel)) &&
                                   osjson.Get("version", szVersion, sizeof(szVersion)) && szType[0] && szBrand[0] && szModel[0] && szVersion[0];
                if (strcmp(szType, "5") == 0)
                {
                    blPackage = true;
                    // The assignment copies the text out of the thread's buffer, which the next
                    // call reuses. An incomplete comment leaves the password empty, and the
                    // package then stays packed.
                    strPackagePassword = blAll ? OsZipGetPackagePassword("service", szBrand, "") : "";
                }
                else if (strcmp(szType, "7") == 0)
                {
                    blPackage = true;
                    strPackagePassword = OsZipGetPackagePassword("trace", "", "");
                }
            }
        }
        if (blFolder)
        {
            const int fdFolder = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size(), true, nullptr);
            if (fdFolder < 0)
            {
                OSLOG(1, "OsFileCreateDirectory failed...%d <%s>", errno, strName.c_str());
                eossts = OS_STS_FAILURE;
                break;
            }
            close(fdFolder);
            // A folder entry names the base folder even if that folder existed before. For a file
            // entry the name is set only when a folder had to be made.
            if (strBase.empty())
            {
                strBase = vecComponents[0];
            }
            continue;
        }
        // The first test keeps the subtraction in the second from wrapping. With a limit of 100
        // and 60 used, an entry of 50 is refused, because 60 is more than 100 - 50.
        if (c.u64Size > s_u64MaxBytes || u64Total > s_u64MaxBytes - c.u64Size)
        {
            OSLOG(1, "archive holds more than allowed...%llu", (unsigned long long)s_u64MaxBytes.load());
            eossts = OS_STS_FAILURE;
            break;
        }
        u64Total += c.u64Size;
        // The last component is the file itself, so one fewer is opened. The vector is not empty
        // here, so the count cannot wrap.
        const int fdParent = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size() - 1, true, &strBase);
        if (fdParent < 0)
        {
            OSLOG(1, "OsFileCreateDirectory failed...%d <%s>", errno, strName.c_str());
            eossts = OS_STS_FAILURE;
            break;
        }
        // Written under a name of its own and renamed over the entry's name when whole.
        const std::string &strLeaf = vecComponents.back();
        char szTemporary[96];
        int fdOut = -1;
        // O_EXCL makes sure the file is new. A name already taken is tried again with another
        // number, up to 100 times; other errors end the attempts at once.
        for (int i = 0; i < 100 && fdOut < 0; i++)
        {
            uint32_t u32Random = 0;
            if (getrandom(&u32Random, sizeof(u32Random), 0) != (ssize_t)sizeof(u32Random))
            {
                u32Random = (uint32_t)i;
            }
            SStrPrintf(szTemporary, sizeof(szTemporary), ".zip.%08x.tmp", u32Random);
            fdOut = openat(fdParent, szTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fdOut < 0 && errno != EEXIST)
            {
                break;
            }
        }
        if (fdOut < 0)
        {
            OSLOG(1, "OsFileWriteFile failed...%d <%s>", errno, strName.c_str());
            close(fdParent);
            eossts = OS_STS_FAILURE;
            break;
        }
        // With both sizes zero nothing is read from the archive and the empty file is the result.
        // The CRC of no data is 0, so another value is an error.
        if (c.u64Size || c.u64Compressed)
        {
            eossts = ExtractData(a_fd, a_u64FileSize, c.u64Offset, c.u64Compressed, c.u64Size, c.u16Method, c.u16Flags, c.u32Crc, a_szPassword, fdOut,
                                 strName.c_str(), a_pfnCallback, a_posfileprogress);
        }
        else if (c.u32Crc != 0)
        {
            OSLOG(1, "CRC error...<%s>", strName.c_str());
            eossts = OS_STS_FAILURE;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // The lowest attribute bit is the DOS read-only mark. Changing the mode does not
            // affect the descriptor already open for writing.
            if (c.u32Attributes & 1)
            {
                MakeReadOnly(fdOut);
            }
            SetTimes(fdOut, c.u16Time, c.u16Date);
        }
        close(fdOut);
        // The rename replaces an existing file in one step, and a symbolic link of that name is
        // itself replaced, not followed.
        if (eossts == OS_STS_SUCCESS && renameat(fdParent, szTemporary, fdParent, strLeaf.c_str()) != 0)
        {
            OSLOG(1, "OsFileWriteFile failed...%d <%s>", errno, strName.c_str());
            eossts = OS_STS_FAILURE;
        }
        // The unfinished file is removed, and a file that already had the entry's name has not
        // been touched.
        if (eossts != OS_STS_SUCCESS)
        {
            unlinkat(fdParent, szTemporary, 0);
        }
        close(fdParent);
        if (eossts != OS_STS_SUCCESS)
        {
            break;
        }
        std::string strPath = a_szDestination;
        for (const std::string &str : vecComponents)
        {
            strPath += "/" + str;
        }
        if (blPackage && a_pfnCallback && a_posfileprogress)
        {
            // The mark is set just for this one call, which tells the callback that a package has
            // arrived and lets it cancel before the package is opened.
            a_posfileprogress->u8Package = 1;
            const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
            a_posfileprogress->u8Package = 0;
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...%d <%s>", i32Answer, strName.c_str());
                eossts = (EOSSTS)i32Answer;
                break;
            }
        }
        // Without a password, or when the probe says no, the package remains as an ordinary file.
        if (blPackage && !strPackagePassword.empty() && OsZipIsInternalNetwork(0))
        {
            // A log package inside the archive is opened in place with its own password.
            std::string strFolder = strPath.substr(0, strPath.rfind('/'));
            const bool blLift = StrEndsWith(strPath.c_str(), "scannerservice.vxlog.zip", false) || StrEndsWith(strPath.c_str(), "scannertrace.vxlog.zip", false);
            COsZip *poszip = OsMemNew(COsZip);
            if (poszip)
            {
                // The former value is put back afterwards. While the mark is set, Decompress
                // leaves the totals alone and ExtractData adds no bytes.
                const uint8_t u8Nested = a_posfileprogress ? a_posfileprogress->u8Nested : 0;
                if (a_posfileprogress)
                {
                    a_posfileprogress->u8Nested = 1;
                }
                // A nested failure does not fail the outer archive: the package file just stays.
                // It is deleted only once its content is out.
                if (poszip->Decompress(strPath.c_str(), strPackagePassword.c_str(), strFolder.c_str(), a_pfnCallback, a_posfileprogress, blLift) ==
                    OS_STS_SUCCESS)
                {
                    unlink(strPath.c_str());
                }
                if (a_posfileprogress)
                {
                    a_posfileprogress->u8Nested = u8Nested;
                }
                OsMemDelete(poszip);
            }
        }
        if (c.u64Size && a_pfnCallback && a_posfileprogress)
        {
            a_posfileprogress->u32FilesDone++;
            const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...%d <%s>", i32Answer, strName.c_str());
                eossts = (EOSSTS)i32Answer;
            }
        }
    }
    // Folder times and access last, once everything inside them is written.
    u64At = 0;
    // This pass also runs after a failure or a cancellation. Done earlier, each new file would
    // move its folder's time again, and a read-only folder could refuse files still to come.
    for (uint64_t u64Entry = 0; u64Entry < a_poszipend->u64Entries; u64Entry++)
    {
        CentralEntry c;
        if (!ReadCentral(pu8Central, a_poszipend->u64CentralSize, u64At, &c))
        {
            break;
        }
        u64At = c.u64Next;
        bool blFolder = false;
        if (c.u32NameLength == 0 || c.u32NameLength >= OS_ZIP_TEXTSIZE || !OsFileSafeComponents(c.pu8Name, c.u32NameLength, &vecComponents, &blFolder) ||
            !blFolder || vecComponents.empty())
        {
            continue;
        }
        // Nothing is created here, so folders that the first pass did not reach are skipped.
        const int fdFolder = OsFileOpenFolders(fdDestination, vecComponents, vecComponents.size(), false, nullptr);
        if (fdFolder >= 0)
        {
            SetTimes(fdFolder, c.u16Time, c.u16Date);
            if (c.u32Attributes & 1)
            {
                MakeReadOnly(fdFolder);
            }
            close(fdFolder);
        }
    }
    m_szBaseFolder[0] = 0;
    if (!strBase.empty())
    {
        SStrPrintf(m_szBaseFolder, sizeof(m_szBaseFolder), "%s/%s", a_szDestination, strBase.c_str());
    }
    close(fdDestination);
    OSMEMFREE(pu8Central);
    if (eossts == OS_STS_SUCCESS && blRefused)
    {
        eossts = OS_STS_FAILURE;
    }
    return eossts;
}

// Checks archive and destination, finds the end record, extracts, and with a_blLift moves the
// content of the top folder up into the destination. A failure inside Extract is returned
// unchanged, so a wrong password or a cancellation reaches the caller as such.
EOSSTS COsZipImpl::Decompress(const char *a_szArchive, const char *a_szPassword, const char *a_szDestination, OsFileProgressCallback a_pfnCallback,
                              OsFileProgress *a_posfileprogress, bool a_blLift)
{
    struct stat st;
    if (!a_szArchive || stat(a_szArchive, &st) != 0)
    {
        OSLOG(1, "zip not found...<%s>", a_szArchive ? a_szArchive : "");
        return OS_STS_FILE_NOTFOUND;
    }
    if (!a_szDestination || stat(a_szDestination, &st) != 0 || !S_ISDIR(st.st_mode))
    {
        OSLOG(1, "destination not found...<%s>", a_szDestination ? a_szDestination : "");
        return OS_STS_FILE_NOTFOUND;
    }
    if (!m_pu8View || !m_pu8Out)
    {
        return OS_STS_FAILURE;
    }
    // Extract returns early for an empty archive without setting this, and the name left from a
    // former run must not be lifted.
    m_szBaseFolder[0] = 0;
    const int fd = open(a_szArchive, O_RDONLY | O_CLOEXEC);
    // The size is taken from the open descriptor, so it belongs to the file being read even if the
    // path has been replaced since the first stat. Anything but a regular file is refused.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        OSLOG(1, "DecompressGetEocd64 failed...<%s>", a_szArchive);
        if (fd >= 0)
        {
            close(fd);
        }
        return OS_STS_FAILURE;
    }
    const uint64_t u64FileSize = (uint64_t)st.st_size;
    OsZipEnd oszipend;
    if (ReadEnd(fd, u64FileSize, a_szArchive, &oszipend) != OS_STS_SUCCESS)
    {
        OSLOG(1, "DecompressGetEocd64 failed...<%s>", a_szArchive);
        close(fd);
        return OS_STS_FAILURE;
    }
    // A nested run shares the progress record and must not overwrite the outer archive's total.
    if (a_posfileprogress && !a_posfileprogress->u8Nested)
    {
        a_posfileprogress->u32Size = OS_FILEPROGRESS_SIZE;
        a_posfileprogress->u32FilesTotal = (uint32_t)oszipend.u64Entries;
    }
    EOSSTS eossts = Extract(fd, u64FileSize, &oszipend, a_szPassword, a_szDestination, a_pfnCallback, a_posfileprogress);
    close(fd);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "DecompressExtract failed...<%s>", a_szArchive);
        return eossts;
    }
    // Lifting waits for full success, so a failed extraction leaves its folders where they were.
    // It also needs a base folder, which an archive of loose files does not have.
    if (a_blLift && m_szBaseFolder[0])
    {
        const int fdDestination = open(a_szDestination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDestination >= 0)
        {
            // The base folder was stored as destination, slash and one component without slashes,
            // so what follows the last slash is its bare name.
            LiftFolder(fdDestination, a_szDestination, strrchr(m_szBaseFolder, '/') + 1);
            close(fdDestination);
        }
    }
    return OS_STS_SUCCESS;
}
