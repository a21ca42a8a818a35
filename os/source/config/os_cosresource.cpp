// Module resources: RCDATA resources and icon groups of PE files, and the
// platform's resource area (resource bytes closed by a footer) of ELF and
// Mach-O files, appended to the file or kept in an ELF section.
#include "os_cosresource.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <strings.h>
#include <link.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource_pe.h"

#define OS_RESOURCE_PATHSIZE 512
#define OS_RESOURCE_ENUMSIZE 4096
// Once this many paths are in the table, GetFileType adds no more. A further path still gets a
// correct answer, but its file is opened and examined again at each call.
#define OS_RESOURCE_KINDCACHE 128
// The tail searched for the footer: about the last 3 to 6 MiB.
#define OS_RESOURCE_TAIL 0x300000ull
// The mask clears bits 0 to 19 and bit 21 but keeps bit 20. The tail therefore starts on a
// multiple of 1 MiB and is at least 3 MiB and just under 6 MiB long, unless the whole file is
// shorter than 3 MiB.
#define OS_RESOURCE_TAILMASK (~0x2FFFFFull)

// PE resource types.
#define OS_PE_RT_RCDATA 10u
#define OS_PE_RT_GROUP_ICON 14u
#define OS_PE_RT_VERSION 16u

// ---------------------------------------------------------------------------
// The magic text and the section name. They are kept shifted by one in the
// program file and built character by character into these buffers, so that a
// byte search over the program file finds them only in a real footer.

static char s_szOsResourceMagic[16];
static char s_szOsResourceSection[16];
// Read at run time, so the compiler cannot fold the texts back into constants.
static volatile uint8_t s_u8OsResourceShift = 1;

// Fills both buffers by taking the shift off each stored byte. It must run before anything
// compares or searches with the two texts, so the constructors, GetMagic, GetSectionName,
// GetFileType and LoadFooter go through OsResourceInitNames first. Do not write either text as a
// plain literal anywhere in this code: LoadFooter searches raw file bytes for them, and a literal
// would be one more place to hit.
static void OsResourceBuildNames()
{
    static const uint8_t au8Magic[OS_RESOURCE_MAGICLENGTH] = {'@' + 1, '!' + 1, '@' + 1, 'v' + 1, 'p' + 1, 'l' + 1, '@' + 1, '!' + 1, '@' + 1};
    static const uint8_t au8Section[OS_RESOURCE_SECTIONLENGTH] = {'.' + 1, 'v' + 1, 'p' + 1, 'l' + 1, 'v' + 1, 'p' + 1, 'l' + 1, 'v' + 1, 'p' + 1, 'l' + 1};
    for (int i = 0; i < OS_RESOURCE_SECTIONLENGTH; i++)
    {
        s_szOsResourceSection[i] = (char)(au8Section[i] - s_u8OsResourceShift);
    }
    for (int i = 0; i < OS_RESOURCE_MAGICLENGTH; i++)
    {
        s_szOsResourceMagic[i] = (char)(au8Magic[i] - s_u8OsResourceShift);
    }
}

// Built once, whichever thread reads a resource first.
static void OsResourceInitNames()
{
    static std::once_flag s_onceflagNames;
    // A second thread arriving during the build waits here until it is finished. After that the
    // buffers no longer change, which is why they are read without a lock.
    std::call_once(s_onceflagNames, OsResourceBuildNames);
}

// ---------------------------------------------------------------------------
// Read-only file blocks: a shared block of the file (opened, never created)
// and the view it has now. A view is never allowed past the end of the file.

namespace
{
struct ResFileBlock
{
    // A remap may answer with another pointer, so this member is replaced at each successful
    // ResBlockMap and is the one to remap or free next. Pointers taken from an earlier view must
    // not be used after a remap.
    void *pvShared;     // the block's latest pointer
    uint64_t u64FileSize;
    uint8_t *pu8View;   // the requested offset inside the view
    uint64_t u64ViewOffset;
    uint64_t u64ViewLength;
};

#define OS_RESOURCE_SHAREDFLAGS (OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_NOLINK)

// Resources may be read before the platform starts.
void ResEnsureMemoryManager()
{
    // Two threads reading their first resources at once make one manager.
    static std::mutex s_mutexMemoryManager;
    std::lock_guard<std::mutex> lock(s_mutexMemoryManager);
    if (!g_posmem)
    {
        new (std::nothrow) COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    }
}

// Answers the step to which view offsets are rounded down. Callers round with "offset & ~(step -
// 1)", which is right only for a power of two, so zero or any other value is replaced by 65536.
// With 65536 the offset 0x12345 becomes 0x10000.
uint64_t ResGranularity()
{
    const uint64_t u64 = OsMemGetGranularity();
    return (u64 && !(u64 & (u64 - 1))) ? u64 : 65536;
}

// Maps [offset, offset + view) of the block's file; a view of 0 runs to the end.
bool ResBlockMap(ResFileBlock *a_pblk, uint64_t a_u64Offset, uint64_t a_u64View)
{
    // An offset equal to the file size is refused too, so a view has at least one byte and an
    // empty file cannot be mapped. The test also keeps the subtractions below from wrapping.
    if (a_u64Offset >= a_pblk->u64FileSize)
    {
        return false;
    }
    if (a_u64View == 0)
    {
        a_u64View = a_pblk->u64FileSize - a_u64Offset;
    }
    // The view is compared with the rest of the file instead of adding offset and view, because
    // the sum could overflow. In a file of 1000 bytes, offset 900 with a view of 200 is refused,
    // since only 100 bytes are left.
    if (a_u64View > a_pblk->u64FileSize - a_u64Offset)
    {
        return false;
    }
    void *pv = OSMEMSHAREDREMAP(a_pblk->pvShared, a_u64Offset, (int64_t)a_u64View, 0);
    if (!pv)
    {
        // The block's members are untouched on failure, so it still describes its former view and
        // is still freed by ResBlockFree.
        return false;
    }
    a_pblk->pvShared = pv;
    a_pblk->pu8View = static_cast<uint8_t *>(pv);
    a_pblk->u64ViewOffset = a_u64Offset;
    a_pblk->u64ViewLength = a_u64View;
    return true;
}

// Opens an existing file read-only and maps a first view; a view longer than
// a short file maps what there is.
ResFileBlock *ResBlockOpen(const char *a_szPath, uint64_t a_u64Offset, uint64_t a_u64View)
{
    ResEnsureMemoryManager();
    // A module that is not there is an answer, not a failure of the memory
    // manager: without this look the mapping's failure path would write a
    // crash report for every probe of a library that is not installed.
    struct stat st;
    if (!a_szPath || stat(a_szPath, &st) != 0 || !S_ISREG(st.st_mode))
    {
        OSLOG(4, "ResBlockOpen>>> no such file...<%s>", a_szPath ? a_szPath : "(null)");
        return nullptr;
    }
    EOSSTS eossts = OS_STS_FAILURE;
    void *pv = OsMemSharedAllocAndFlags(OS_SHAREDALLOC_OPEN, a_szPath, 0, a_u64Offset, a_u64View ? (int64_t)a_u64View : -1,
                                        OS_SHAREDLOCK_NONE, OS_RESOURCE_SHAREDFLAGS, __FILE__, __LINE__, &eossts);
    if (!pv)
    {
        return nullptr;
    }
    OsMemSettings osmemsettings;
    ResFileBlock *pblk = static_cast<ResFileBlock *>(OsMemQuickAlloc(sizeof(ResFileBlock)));
    // The block needs the file's size for its later bounds checks, so without the settings there
    // is no block. The tests stop at the first failure: the settings are not asked for when the
    // allocation failed, and the offset is not compared with a size that was not read.
    if (!pblk || (OsMemGetSettings(pv, &osmemsettings, true) != OS_STS_SUCCESS) || (a_u64Offset >= osmemsettings.u64Size))
    {
        OSMEMFREE(pv);
        free(pblk);
        return nullptr;
    }
    pblk->pvShared = pv;
    pblk->u64FileSize = osmemsettings.u64Size;
    pblk->pu8View = static_cast<uint8_t *>(pv);
    pblk->u64ViewOffset = a_u64Offset;
    const uint64_t u64Rest = pblk->u64FileSize - a_u64Offset;
    // The smaller of the request and what the file holds counts. A file of 40 bytes opened with a
    // view of 64 gets a length of 40, and readers must go by this length and not by what they
    // asked for.
    pblk->u64ViewLength = (a_u64View && (a_u64View < u64Rest)) ? a_u64View : u64Rest;
    return pblk;
}

// Releases the mapping first and then the record that names it. Null is accepted, so error paths
// can call this whether or not the block was opened. The record comes from OsMemQuickAlloc and
// goes back with free, while the mapping goes back with OSMEMFREE.
void ResBlockFree(ResFileBlock *a_pblk)
{
    if (a_pblk)
    {
        if (a_pblk->pvShared)
        {
            OSMEMFREE(a_pblk->pvShared);
        }
        free(a_pblk);
    }
}

// The file's information; a folder is no file.
EOSSTS ResFileInfo(const char *a_szPath, OsFileInfo *a_posfileinfo)
{
    EOSSTS eossts = OsFileGetFileInfo(a_szPath, a_posfileinfo);
    if ((eossts == OS_STS_SUCCESS) && (a_posfileinfo->eosfiletype == OS_FILETYPE_FOLDER))
    {
        eossts = OS_STS_FILE_NOTFOUND;
    }
    return eossts;
}

// ---------------------------------------------------------------------------
// The PE resource directory, read from the file bytes.

struct PeImage
{
    const uint8_t *pu8;
    uint64_t u64Size;
    uint64_t u64SectionTable;
    uint32_t u32Sections;
    uint64_t u64Rsrc;     // file offset of the resource directory
    uint64_t u64RsrcSize; // bytes of it inside the file
};

// Translates an address of the loaded image into a position in the file, which is needed because
// sections lie at different places in the two. With a section at address 0x3000, raw size 0x800
// and raw position 0x1200, the address 0x3100 becomes file offset 0x1300. The section table must
// already be known to lie in the file, as PeParse makes sure; it is read here without a check.
bool PeRvaToOffset(const PeImage &a_pe, uint32_t a_u32Rva, uint64_t a_u64Length, uint64_t *a_pu64Offset)
{
    for (uint32_t u = 0; u < a_pe.u32Sections; u++)
    {
        const uint8_t *pu8Sec = a_pe.pu8 + a_pe.u64SectionTable + (uint64_t)u * 40;
        const uint32_t u32Va = RdU32(pu8Sec + 12);
        const uint32_t u32Raw = RdU32(pu8Sec + 16);
        const uint32_t u32RawPtr = RdU32(pu8Sec + 20);
        // The raw size is the limit, not the size in memory, because bytes past it are not in the
        // file. The sum is made in 64 bits, so a large address and length cannot wrap round and
        // pass.
        if ((a_u32Rva >= u32Va) && ((uint64_t)a_u32Rva - u32Va + a_u64Length <= u32Raw))
        {
            const uint64_t u64Offset = (uint64_t)u32RawPtr + (a_u32Rva - u32Va);
            // A section header may point outside the file, so the result is checked against the
            // real size as well. The search ends here and does not try later sections.
            if ((u64Offset > a_pe.u64Size) || (a_u64Length > a_pe.u64Size - u64Offset))
            {
                return false;
            }
            *a_pu64Offset = u64Offset;
            return true;
        }
    }
    return false;
}

// Follows the headers to the resource directory: DOS header, PE header, optional header, data
// directories, section table. Each position is checked against the file size before it is read,
// since the bytes come from a file that may be cut short or damaged. False means there are no
// usable resources, and the image must then not be given to the other Pe functions.
bool PeParse(const uint8_t *a_pu8, uint64_t a_u64Size, PeImage *a_ppe)
{
    memset(a_ppe, 0, sizeof(*a_ppe));
    a_ppe->pu8 = a_pu8;
    a_ppe->u64Size = a_u64Size;
    if ((a_u64Size < 64) || (RdU16(a_pu8) != 0x5A4D))
    {
        return false;
    }
    // Header positions are kept in 64 bits although the file stores them in 32, so adding the
    // header sizes to a value near the 32-bit limit cannot wrap.
    const uint64_t u64Nt = RdU32(a_pu8 + 60);
    if ((u64Nt + 24 > a_u64Size) || memcmp(a_pu8 + u64Nt, "PE\0\0", 4))
    {
        return false;
    }
    const uint32_t u32Sections = RdU16(a_pu8 + u64Nt + 6);
    const uint64_t u64OptSize = RdU16(a_pu8 + u64Nt + 20);
    const uint64_t u64Opt = u64Nt + 24;
    if (u64Opt + u64OptSize > a_u64Size || u64OptSize < 2)
    {
        return false;
    }
    const uint16_t u16Magic = RdU16(a_pu8 + u64Opt);
    uint64_t u64Dirs;
    if (u16Magic == 0x10B)
    {
        // The data directories start at byte 96 of the optional header in a 32-bit image and at
        // byte 112 in a 64-bit one. The magic at the start of the optional header, 0x10B or 0x20B,
        // decides which; other values are refused.
        u64Dirs = 96;
    }
    else if (u16Magic == 0x20B)
    {
        u64Dirs = 112;
    }
    else
    {
        return false;
    }
    // Directory 2 is the resource directory: RVA and size.
    if (u64Dirs + 3 * 8 > u64OptSize || RdU32(a_pu8 + u64Opt + u64Dirs - 4) < 3)
    {
        return false;
    }
    // A directory entry has 8 bytes, so entry 2 starts 16 bytes in, with its address first and its
    // size 4 bytes later. The number of entries stands in the 4 bytes before the first entry, and
    // the test above asks for at least three.
    const uint32_t u32RsrcRva = RdU32(a_pu8 + u64Opt + u64Dirs + 16);
    const uint32_t u32RsrcSize = RdU32(a_pu8 + u64Opt + u64Dirs + 20);
    a_ppe->u64SectionTable = u64Opt + u64OptSize;
    if (a_ppe->u64SectionTable + (uint64_t)u32Sections * 40 > a_u64Size)
    {
        return false;
    }
    // The count stays zero until the whole table, at 40 bytes a header, is known to lie in the
    // file. It must be set before the call of PeRvaToOffset below, which would otherwise find no
    // section.
    a_ppe->u32Sections = u32Sections;
    if (!u32RsrcRva || (u32RsrcSize < 16))
    {
        return false;
    }
    // Only the 16 bytes of the root directory's header have to be found here. A directory that
    // runs past the end of the file is shortened below, and the readers check each structure
    // against the shortened size.
    if (!PeRvaToOffset(*a_ppe, u32RsrcRva, 16, &a_ppe->u64Rsrc))
    {
        return false;
    }
    // Only the part of the directory that lies in the file counts.
    a_ppe->u64RsrcSize = u32RsrcSize;
    if (a_ppe->u64RsrcSize > a_u64Size - a_ppe->u64Rsrc)
    {
        a_ppe->u64RsrcSize = a_u64Size - a_ppe->u64Rsrc;
    }
    return true;
}

// The entries of the directory at a_u64Dir (relative to the resource directory).
struct PeDirEntry
{
    uint32_t u32Name;
    uint32_t u32Data;
};

// Checks that a directory and all its entries lie in the resource data and answers the count and
// where the entries start. The 16-byte header holds the number of named entries at byte 12 and of
// numbered ones at byte 14, and the entries of both kinds follow in one row. With 2 named and 3
// numbered entries the count is 5 and 40 bytes must follow the header. The outputs are written
// only on success.
bool PeDir(const PeImage &a_pe, uint64_t a_u64Dir, uint32_t *a_pu32Count, uint64_t *a_pu64Entries)
{
    if (a_u64Dir + 16 > a_pe.u64RsrcSize)
    {
        return false;
    }
    const uint8_t *pu8 = a_pe.pu8 + a_pe.u64Rsrc + a_u64Dir;
    uint32_t u32Count = (uint32_t)RdU16(pu8 + 12) + RdU16(pu8 + 14);
    if (a_u64Dir + 16 + (uint64_t)u32Count * 8 > a_pe.u64RsrcSize)
    {
        return false;
    }
    *a_pu32Count = u32Count;
    *a_pu64Entries = a_u64Dir + 16;
    return true;
}

// Reads without a bounds check, so the position must come from PeDir and the index must be below
// the count it gave.
PeDirEntry PeEntry(const PeImage &a_pe, uint64_t a_u64Entries, uint32_t a_u32Index)
{
    const uint8_t *pu8 = a_pe.pu8 + a_pe.u64Rsrc + a_u64Entries + (uint64_t)a_u32Index * 8;
    return PeDirEntry{RdU32(pu8), RdU32(pu8 + 4)};
}

// A named entry's name (UTF-16, not terminated).
bool PeEntryName(const PeImage &a_pe, uint32_t a_u32Name, const uint8_t **a_ppu8Name, uint32_t *a_pu32Units)
{
    // The top bit only marks the value as a name; the rest is the offset of a 16-bit length
    // followed by that many UTF-16 units. Both the length field and the text have to lie in the
    // resource data. The answer points into the file's view and lives as long as that view.
    const uint64_t u64Name = a_u32Name & 0x7FFFFFFFu;
    if (u64Name + 2 > a_pe.u64RsrcSize)
    {
        return false;
    }
    const uint32_t u32Units = RdU16(a_pe.pu8 + a_pe.u64Rsrc + u64Name);
    if (u64Name + 2 + (uint64_t)u32Units * 2 > a_pe.u64RsrcSize)
    {
        return false;
    }
    *a_ppu8Name = a_pe.pu8 + a_pe.u64Rsrc + u64Name + 2;
    *a_pu32Units = u32Units;
    return true;
}

// The subdirectory of a type, or false.
bool PeTypeDir(const PeImage &a_pe, uint32_t a_u32Type, uint64_t *a_pu64Dir)
{
    uint32_t u32Count;
    uint64_t u64Entries;
    if (!PeDir(a_pe, 0, &u32Count, &u64Entries))
    {
        return false;
    }
    // A numbered type has the top bit of its name clear, and an entry that leads to another
    // directory has the top bit of its data set. Types with a text name are passed over, as are
    // entries that point straight at data.
    for (uint32_t u = 0; u < u32Count; u++)
    {
        PeDirEntry e = PeEntry(a_pe, u64Entries, u);
        if (!(e.u32Name & 0x80000000u) && (e.u32Name == a_u32Type) && (e.u32Data & 0x80000000u))
        {
            *a_pu64Dir = e.u32Data & 0x7FFFFFFFu;
            return true;
        }
    }
    return false;
}

// Finds a resource of a type by name (UTF-16, a_u32Units units) or by number
// (a_pwszName null), takes the neutral language when present, else the first,
// and answers the file offset and size of its bytes. 1 not found, 2 not loadable.
int PeFind(const PeImage &a_pe, uint32_t a_u32Type, const OSWCHAR *a_pwszName, uint32_t a_u32Units, uint32_t a_u32Id,
           uint64_t *a_pu64Offset, uint64_t *a_pu64Size)
{
    // The resource tree has three levels: type, then name or number, then language. The code goes
    // down one level at a time and reuses the count and entry position for the level it is on.
    uint64_t u64Dir;
    uint32_t u32Count;
    uint64_t u64Entries;
    if (!PeTypeDir(a_pe, a_u32Type, &u64Dir) || !PeDir(a_pe, u64Dir, &u32Count, &u64Entries))
    {
        return 1;
    }
    // Offsets have at most 31 bits, so a found directory is never negative and -1 can stand for
    // "none yet". The loop ends at the first match.
    int64_t i64Lang = -1;
    for (uint32_t u = 0; (u < u32Count) && (i64Lang < 0); u++)
    {
        PeDirEntry e = PeEntry(a_pe, u64Entries, u);
        if (!(e.u32Data & 0x80000000u))
        {
            continue;
        }
        bool blMatch = false;
        // A search by name looks only at named entries and a search by number only at numbered
        // ones. The lengths are compared before the text, so a name that merely begins with the
        // wanted one does not match. Each unit goes through PeUpper on both sides.
        if (a_pwszName && (e.u32Name & 0x80000000u))
        {
            const uint8_t *pu8Name;
            uint32_t u32Units;
            if (PeEntryName(a_pe, e.u32Name, &pu8Name, &u32Units) && (u32Units == a_u32Units))
            {
                blMatch = true;
                for (uint32_t k = 0; (k < u32Units) && blMatch; k++)
                {
                    blMatch = PeUpper(RdU16(pu8Name + 2 * k)) == PeUpper((uint16_t)a_pwszName[k]);
                }
            }
        }
        else if (!a_pwszName && !(e.u32Name & 0x80000000u))
        {
            blMatch = e.u32Name == a_u32Id;
        }
        if (blMatch)
        {
            i64Lang = e.u32Data & 0x7FFFFFFFu;
        }
    }
    if (i64Lang < 0 || !PeDir(a_pe, (uint64_t)i64Lang, &u32Count, &u64Entries) || !u32Count)
    {
        return 1;
    }
    // The first language is the choice until an entry with language 0 turns up. If the languages
    // are 1033 and 0, the second is taken; if they are 1033 and 1031, the first is.
    PeDirEntry eLeaf = PeEntry(a_pe, u64Entries, 0);
    for (uint32_t u = 0; u < u32Count; u++)
    {
        PeDirEntry e = PeEntry(a_pe, u64Entries, u);
        if (e.u32Name == 0)
        {
            eLeaf = e;
            break;
        }
    }
    // At the language level the entry has to lead to a 16-byte data record. Another directory
    // here, or a record outside the resource data, makes the resource count as present but not
    // loadable.
    if ((eLeaf.u32Data & 0x80000000u) || ((uint64_t)eLeaf.u32Data + 16 > a_pe.u64RsrcSize))
    {
        return 2;
    }
    const uint8_t *pu8Data = a_pe.pu8 + a_pe.u64Rsrc + eLeaf.u32Data;
    // Unlike the offsets of the directories, this one is an address in the loaded image and not
    // relative to the resource data, so it needs PeRvaToOffset. A size of zero is a valid answer
    // that callers have to deal with.
    const uint32_t u32Rva = RdU32(pu8Data);
    const uint32_t u32Size = RdU32(pu8Data + 4);
    if (!PeRvaToOffset(a_pe, u32Rva, u32Size, a_pu64Offset))
    {
        return 2;
    }
    *a_pu64Size = u32Size;
    return 0;
}

// ---------------------------------------------------------------------------
// The process-wide caches.

struct ResKindEntry
{
    char szPath[OS_RESOURCE_PATHSIZE];
    // Points to one of the literals of GetFileType, so there is nothing to copy or free.
    const char *szArchitecture;
    EOSRESOURCEFILE eosresourcefile;
};
// Filled from the front and only ever added to: an entry is not changed or removed once written.
// Entries at or above s_i32KindUsed are unused, and both are touched only under s_mutexResCache.
ResKindEntry s_aresKind[OS_RESOURCE_KINDCACHE];
int32_t s_i32KindUsed = 0;
// Guards both caches: resources are opened from any thread (the device layer
// reads model libraries beside the user interface).
std::mutex s_mutexResCache;

// What tells one file from another under a path. The last-write time alone
// does not: a copy that keeps time stamps (cp -p, rsync -t, a package install)
// puts a different file there under the same time. Size, device and inode
// tell a replaced file, and the status-change time, which no copy can set,
// one rewritten in place.
struct ResFileIdentity
{
    OsTimeRecord ostimerecordModified;
    uint64_t u64Size;
    uint64_t u64Device;
    uint64_t u64Inode;
    int64_t i64ChangeSeconds;
    int64_t i64ChangeNanoseconds;
};

// All members must agree for a cached footer to be used. A difference in any one costs only a
// fresh read of the file, so a new member belongs in this comparison as well as in the filling
// code of LoadFooter.
bool ResSameFile(const ResFileIdentity &a_a, const ResFileIdentity &a_b)
{
    return !memcmp(&a_a.ostimerecordModified, &a_b.ostimerecordModified, sizeof(OsTimeRecord)) && (a_a.u64Size == a_b.u64Size) &&
           (a_a.u64Device == a_b.u64Device) && (a_a.u64Inode == a_b.u64Inode) && (a_a.i64ChangeSeconds == a_b.i64ChangeSeconds) &&
           (a_a.i64ChangeNanoseconds == a_b.i64ChangeNanoseconds);
}

struct ResFooterNode
{
    char szPath[OS_RESOURCE_PATHSIZE];
    ResFileIdentity resfileidentity;
    OsResourceFooter osresourcefooter;
    ResFooterNode *pNext;
};
// A list with at most one node for a path. LoadFooter overwrites the node when the file has
// changed, and OsResourceFooterCacheFree releases them all. The footers in it already have offsets
// counted from the start of the file.
ResFooterNode *s_pFooterCache = nullptr;

// The resource-editing tool reads files it is rewriting: no cache for it.
const char *const s_aszResourceTools[] = {"vplrctool32", "vplrctool32.exe", "vplrctool64", "vplrctool64.exe"};

// Decides only whether LoadFooter may take its answer from the cache; storing a freshly read
// footer does not depend on it. Without a configuration store or an application name the cache is
// allowed. A matching end of the application name is enough, so a folder in front of the tool's
// name makes no difference.
bool ResFooterCacheAllowed()
{
    const char *szApplication = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_APPLICATION) : "";
    if (!szApplication || !*szApplication)
    {
        return true;
    }
    for (const char *szTool : s_aszResourceTools)
    {
        if (StrEndsWith(szApplication, szTool, true))
        {
            return false;
        }
    }
    return true;
}

// The name of a footer record as a terminated text.
void ResRecordName(const OsResourceFooterEntry &a_entry, char *a_szName)
{
    // A name that fills its field has no closing zero in the record, so one is added behind it.
    // The target must have room for OS_RESOURCE_NAMESIZE + 1 bytes.
    memcpy(a_szName, a_entry.szName, OS_RESOURCE_NAMESIZE);
    a_szName[OS_RESOURCE_NAMESIZE] = 0;
}

// The main module's file; the object that holds this code.
struct ResPhdrSearch
{
    uintptr_t uAddress;
    bool blFound;
    bool blMain;
    char szName[OS_RESOURCE_PATHSIZE];
};

// Called once for each loaded object until it returns something other than 0. It looks for the
// loaded segment that contains the wanted address and ends the walk there, since an address
// belongs to one object only.
int ResPhdrCallback(struct dl_phdr_info *a_pinfo, size_t, void *a_pv)
{
    ResPhdrSearch *psearch = static_cast<ResPhdrSearch *>(a_pv);
    for (int i = 0; i < a_pinfo->dlpi_phnum; i++)
    {
        const ElfW(Phdr) &ph = a_pinfo->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
        {
            continue;
        }
        // Segment addresses in the file are relative to where the object was loaded, so the load
        // address is added. The range excludes its end, so the first byte after a segment does not
        // count as part of it.
        const uintptr_t uStart = a_pinfo->dlpi_addr + ph.p_vaddr;
        if ((psearch->uAddress >= uStart) && (psearch->uAddress < uStart + ph.p_memsz))
        {
            psearch->blFound = true;
            // The program itself has no name in the list.
            psearch->blMain = !a_pinfo->dlpi_name || !a_pinfo->dlpi_name[0];
            if (!psearch->blMain)
            {
                SStrCpy(psearch->szName, sizeof(psearch->szName), a_pinfo->dlpi_name);
            }
            return 1;
        }
    }
    return 0;
}

bool ResProgramPath(char *a_szPath, uint64_t a_u64PathSize)
{
    char sz[OS_RESOURCE_PATHSIZE];
    // readlink writes no closing zero. One byte of the buffer is held back for it, and the count
    // that comes back says where it goes.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0)
    {
        return false;
    }
    sz[n] = 0;
    SStrCpy(a_szPath, a_u64PathSize, sz);
    return *a_szPath != 0;
}

} // namespace

// ---------------------------------------------------------------------------
// COsResourceImpl

COsResourceImpl::COsResourceImpl()
{
    // All zero is the closed state: no file block, no data and no name list. Open, Close and
    // FindNext tell by these null pointers what is there, so the pod must hold only plain members
    // for which zero bytes mean "empty".
    memset(&pod, 0, sizeof(pod));
    OsResourceInitNames();
}

const char *COsResourceImpl::GetMagic()
{
    OsResourceInitNames();
    return s_szOsResourceMagic;
}

const char *COsResourceImpl::GetSectionName()
{
    OsResourceInitNames();
    return s_szOsResourceSection;
}

// Takes the address of the pointer so that it can be cleared along with the free. A second call
// then does nothing, and LoadFooter can use the same variable for its next block.
void COsResourceImpl::FreeFileBlock(void **a_ppvFileBlock)
{
    if (a_ppvFileBlock && *a_ppvFileBlock)
    {
        ResBlockFree(static_cast<ResFileBlock *>(*a_ppvFileBlock));
        *a_ppvFileBlock = nullptr;
    }
}

EOSSTS COsResourceImpl::ModulePath(const char *a_szModule, char *a_szPath, uint64_t a_u64PathSize)
{
    if (!a_szPath || !a_u64PathSize)
    {
        return OS_STS_BADARG;
    }
    *a_szPath = 0;
    if (!a_szModule)
    {
        // Null stands for the running program. When its path cannot be read the output keeps the
        // empty text set above, and Open and FindFirst, which do not look at the status, then stop
        // at the file type.
        return ResProgramPath(a_szPath, a_u64PathSize) ? OS_STS_SUCCESS : OS_STS_FAILURE;
    }
    if (!strcmp(a_szModule, OS_RESOURCE_LOCAL))
    {
        // The object that holds this function: the program for a static
        // library, else the shared library's own file.
        ResPhdrSearch search;
        memset(&search, 0, sizeof(search));
        // Any address inside this object would do; the function's own is certain to lie in it. The
        // callback then compares it with the segments of each loaded object.
        search.uAddress = (uintptr_t)(void *)&COsResourceImpl::ModulePath;
        dl_iterate_phdr(ResPhdrCallback, &search);
        if (search.blFound && !search.blMain && search.szName[0])
        {
            SStrCpy(a_szPath, a_u64PathSize, search.szName);
            return *a_szPath ? OS_STS_SUCCESS : OS_STS_FAILURE;
        }
        return ResProgramPath(a_szPath, a_u64PathSize) ? OS_STS_SUCCESS : OS_STS_FAILURE;
    }
    return OsFileGetFullPathName(a_szPath, a_u64PathSize, a_szModule);
}

// Recognises the kind of a file from its first bytes and names the processor it is for. The answer
// comes from the table when the path is already there; otherwise the file is opened, read and
// added. The architecture is optional, and the text it points to is a literal that the caller must
// not free.
EOSRESOURCEFILE COsResourceImpl::GetFileType(const char *a_szPath, const char **a_pszArchitecture)
{
    const char *szArchitecture = "unknown";
    if (a_pszArchitecture)
    {
        *a_pszArchitecture = szArchitecture;
    }
    if (!a_szPath)
    {
        return OS_RESOURCEFILE_UNKNOWN;
    }
    OsResourceInitNames();

    // Paths on this platform differ by case, so the cache compares them as bytes.
    {
        // The lock covers only the look into the table. It is dropped before the file is opened,
        // so one thread's file access does not hold up another's look-up, and it is taken again to
        // add the result.
        std::lock_guard<std::mutex> lock(s_mutexResCache);
        for (int32_t i = 0; i < s_i32KindUsed; i++)
        {
            if (!strcmp(s_aresKind[i].szPath, a_szPath))
            {
                if (a_pszArchitecture)
                {
                    *a_pszArchitecture = s_aresKind[i].szArchitecture;
                }
                return s_aresKind[i].eosresourcefile;
            }
        }
    }

    ResEnsureMemoryManager();
    // 64 bytes are enough to begin with: they hold the magic numbers, the ELF machine field at
    // byte 18 and, at byte 60, the position of the PE header.
    ResFileBlock *pblk = ResBlockOpen(a_szPath, 0, 64);
    if (!pblk)
    {
        OSLOG(1, "GetFileType>>> OsMemSharedAllocAndFlags failed...<%s>", a_szPath);
        return OS_RESOURCEFILE_UNKNOWN;
    }
    uint8_t au8Head[64];
    memset(au8Head, 0, sizeof(au8Head));
    // A file shorter than 64 bytes gives fewer, and the rest of the buffer stays zero. The tests
    // below can therefore read fixed positions without asking for the length.
    memcpy(au8Head, pblk->pu8View, (size_t)pblk->u64ViewLength);

    EOSRESOURCEFILE eosresourcefile = OS_RESOURCEFILE_UNKNOWN;
    const uint32_t u32First = RdU32(au8Head);
    if (RdU16(au8Head) == 0x5A4D)
    {
        const uint64_t u64Nt = RdU32(au8Head + 60);
        // The machine field follows the 4-byte signature and is 2 bytes long, so the view has to
        // reach 6 bytes past the header's start. With the header at 248 that is a view of 254
        // bytes. A header position outside the file makes the remap fail.
        if (!ResBlockMap(pblk, 0, u64Nt + 6))
        {
            OSLOG(1, "GetFileType>>> OsMemSharedRemap failed...<%s>", a_szPath);
            ResBlockFree(pblk);
            return OS_RESOURCEFILE_UNKNOWN;
        }
        switch (RdU16(pblk->pu8View + u64Nt + 4))
        {
        case 0x14C: szArchitecture = "x86"; break;
        case 0x1C0: szArchitecture = "arm"; break;
        case 0x8664: szArchitecture = "x64"; break;
        case 0xAA64: szArchitecture = "arm64"; break;
        default: szArchitecture = "unknown"; break;
        }
        eosresourcefile = OS_RESOURCEFILE_PE;
    }
    else if ((au8Head[0] == 0x7F) && (au8Head[1] == 'E') && (au8Head[2] == 'L') && (au8Head[3] == 'F'))
    {
        switch (RdU16(au8Head + 18))
        {
        case 3: szArchitecture = "x86"; break;
        case 8: szArchitecture = "mips64el"; break;
        case 40: szArchitecture = "arm"; break;
        case 62: szArchitecture = "x64"; break;
        case 183: szArchitecture = "arm64"; break;
        default: szArchitecture = "unknown"; break;
        }
        eosresourcefile = OS_RESOURCEFILE_ELF;
    }
    else if ((u32First == 0xBEBAFECAu) || (u32First == 0xFEEDFACEu) || (u32First == 0xFEEDFACFu))
    {
        szArchitecture = "x64";
        eosresourcefile = OS_RESOURCEFILE_MACHO;
    }
    else
    {
        OSLOG(1, "GetFileType>>> unrecognized file...(0x%02x 0x%02x 0x%02x 0x%02x)", au8Head[0], au8Head[1], au8Head[2], au8Head[3]);
    }
    ResBlockFree(pblk);

    std::unique_lock<std::mutex> lockKind(s_mutexResCache);
    // An unrecognised kind is remembered as well. A file that could not be opened has already
    // returned above and is looked for again next time, so a module installed later is found. A
    // path too long for the entry is left out, because a shortened one could match a different
    // file.
    if ((s_i32KindUsed < OS_RESOURCE_KINDCACHE) && (strlen(a_szPath) < OS_RESOURCE_PATHSIZE))
    {
        ResKindEntry &entry = s_aresKind[s_i32KindUsed++];
        SStrCpy(entry.szPath, sizeof(entry.szPath), a_szPath);
        entry.szArchitecture = szArchitecture;
        entry.eosresourcefile = eosresourcefile;
    }
    if (a_pszArchitecture)
    {
        *a_pszArchitecture = szArchitecture;
    }
    return eosresourcefile;
}

// Copies an area [start, file end) out of the block and fixes up the copy's
// footer: relative offsets (after subtracting a_i64Subtract), flag bit 0 and
// the area size.
static EOSSTS ResCopyArea(const char *a_szPath, ResFileBlock *a_pblk, uint64_t a_u64Start, uint64_t a_u64End,
                          int64_t a_i64Subtract, uint8_t **a_ppu8Area)
{
    // Callers must have checked that the area lies in the file and is at least as long as a
    // footer, since the footer is addressed from the area's end further down.
    const uint64_t u64Size = a_u64End - a_u64Start;
    // A view starts on a multiple of the granularity, so it may begin before the area, and the
    // copy below skips the difference. With a granularity of 4096 an area at 10000 is mapped from
    // 8192, and its first byte is 1808 bytes into the view. This remap replaces the caller's view,
    // so earlier pointers into it must not be used afterwards.
    const uint64_t u64ViewStart = a_u64Start & ~(ResGranularity() - 1);
    if (!ResBlockMap(a_pblk, u64ViewStart, a_u64End - u64ViewStart))
    {
        OSLOG(1, "LoadFooter>>> OsMemSharedRemap failed...<%s> %d %d", a_szPath, (int)u64ViewStart, (int)(a_u64End - u64ViewStart));
        return OS_STS_FAILURE;
    }
    // The copy belongs to the caller, who returns it with OSMEMFREE. It is separate memory, so the
    // footer in it can be changed without touching the file, and it outlives the file block.
    uint8_t *pu8Area = static_cast<uint8_t *>(OSMEMALLOC(u64Size, "COsResourceImpl::LoadFooter"));
    if (!pu8Area)
    {
        OSLOG(1, "LoadFooter>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    memcpy(pu8Area, a_pblk->pu8View + (a_u64Start - u64ViewStart), (size_t)u64Size);
    OsResourceFooter *pfooter = reinterpret_cast<OsResourceFooter *>(pu8Area + u64Size - OS_RESOURCE_FOOTERSIZE);
    OsResourceFooterEntry &trailer = pfooter->aosresourcefooterentry[OS_RESOURCE_FOOTERTRAILER];
    trailer.u64Flags |= OS_RESOURCE_FLAG_RELATIVE;
    trailer.u64Size = u64Size;
    if (a_i64Subtract)
    {
        // Turns positions in the file into positions in the area for the records in use. With an
        // area that starts at 5000, offsets 5000 and 5600 become 0 and 600.
        for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
        {
            if (pfooter->aosresourcefooterentry[i].szName[0])
            {
                pfooter->aosresourcefooterentry[i].i64Offset -= a_i64Subtract;
            }
        }
    }
    *a_ppu8Area = pu8Area;
    return OS_STS_SUCCESS;
}

// Finds the footer of an ELF or Mach-O file, either at the very end or behind the section name in
// the tail. If the caller passes a footer it is filled in place; if the pointer is null one is
// allocated, which the caller returns with OSMEMFREE. On success the caller also owns the file
// block. Without the area outputs the record offsets are brought to positions in the file; with
// them the footer keeps its stored offsets and a copy of the whole area is made.
EOSSTS COsResourceImpl::LoadFooter(const char *a_szPath, void **a_ppvFileBlock, OsResourceFooter **a_pposresourcefooter,
                                   OsFileInfo *a_posfileinfo, uint64_t *a_pu64AreaStart,
                                   uint64_t *a_pu64AreaEnd, uint8_t **a_ppu8Area, uint64_t *a_pu64AreaSize)
{
    OsResourceInitNames();
    ResEnsureMemoryManager();
    // Area mode needs all four outputs. If any of them is missing, the call behaves as a plain
    // footer read and those given stay zero.
    const bool blArea = a_pu64AreaStart && a_pu64AreaEnd && a_ppu8Area && a_pu64AreaSize;
    if (a_pu64AreaStart) *a_pu64AreaStart = 0;
    if (a_pu64AreaEnd) *a_pu64AreaEnd = 0;
    if (a_ppu8Area) *a_ppu8Area = nullptr;
    if (a_pu64AreaSize) *a_pu64AreaSize = 0;
    if (a_posfileinfo)
    {
        memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    }
    if (!a_szPath || !a_ppvFileBlock || !a_pposresourcefooter)
    {
        OSLOG(64, "LoadFooter>>> bad argument...");
        return OS_STS_FAILURE;
    }
    // The variable has to hold null or a block from an earlier call, because what it points to is
    // freed here.
    FreeFileBlock(a_ppvFileBlock);

    OsResourceFooter *pfooter = *a_pposresourcefooter;
    bool blAllocated = false;
    if (pfooter)
    {
        OSLOG(4, "LoadFooter>>> Open...<%s> %p %p", a_szPath, (void *)a_ppvFileBlock, (void *)pfooter);
    }
    else
    {
        OSLOG(4, "LoadFooter>>> FindFirst...<%s>", a_szPath);
        pfooter = static_cast<OsResourceFooter *>(OSMEMALLOC(sizeof(OsResourceFooter), "COsResourceImpl::LoadFooter"));
        if (!pfooter)
        {
            OSLOG(1, "LoadFooter>>> OsMemAlloc failed...<%s>", a_szPath);
            return OS_STS_FAILURE;
        }
        blAllocated = true;
    }
    memset(pfooter, 0, sizeof(*pfooter));

    ResFileBlock *pblk = nullptr;
    // The one way out after a failure from here on. It captures by reference, so it sees the block
    // and the area whenever they came to exist. Only a footer allocated in this call is freed,
    // never one the caller passed in, and the area outputs go back to empty so that no caller
    // frees or reads a stale one.
    auto fail = [&](EOSSTS a_eossts) {
        ResBlockFree(pblk);
        if (blAllocated)
        {
            OSMEMFREE(pfooter);
        }
        if (a_pu64AreaStart) *a_pu64AreaStart = 0;
        if (a_pu64AreaEnd) *a_pu64AreaEnd = 0;
        if (a_pu64AreaSize) *a_pu64AreaSize = 0;
        if (a_ppu8Area && *a_ppu8Area)
        {
            OSMEMFREE(*a_ppu8Area);
            *a_ppu8Area = nullptr;
        }
        return a_eossts;
    };

    // The information is needed even when the caller wants none of it.
    OsFileInfo *posfileinfo = a_posfileinfo;
    OsFileInfo *posfileinfoOwn = nullptr;
    if (!posfileinfo)
    {
        posfileinfoOwn = static_cast<OsFileInfo *>(OsMemQuickAlloc(sizeof(OsFileInfo)));
        posfileinfo = posfileinfoOwn;
    }
    const EOSSTS eosstsInfo = posfileinfo ? ResFileInfo(a_szPath, posfileinfo) : OS_STS_FAILURE;
    const uint64_t u64InfoSize = posfileinfo ? posfileinfo->u64Size : 0;
    OsTimeRecord ostimerecordModified;
    memset(&ostimerecordModified, 0, sizeof(ostimerecordModified));
    if (posfileinfo)
    {
        // Copied out because the record may be the private one, which is freed just below.
        ostimerecordModified = posfileinfo->ostimerecordModified;
    }
    free(posfileinfoOwn);
    if (eosstsInfo != OS_STS_SUCCESS)
    {
        OSLOG(1, "LoadFooter>>> OsFileGetFileInfo failed...%d <%s>", (int)eosstsInfo, a_szPath);
        return fail(OS_STS_FAILURE);
    }
    OSLOG(4, "LoadFooter>>> file size=%llu", (unsigned long long)u64InfoSize);
    ResFileIdentity resfileidentity;
    memset(&resfileidentity, 0, sizeof(resfileidentity));
    resfileidentity.ostimerecordModified = ostimerecordModified;
    struct stat st;
    // Taken before the footer is read. If the file is rewritten during the read, the footer is
    // stored under the former identity, which a later stat no longer matches, so it is read
    // afresh. Were it taken afterwards, an old footer could be kept under the new file's identity.
    bool blIdentity = stat(a_szPath, &st) == 0;
    if (blIdentity)
    {
        resfileidentity.u64Size = (uint64_t)st.st_size;
        resfileidentity.u64Device = (uint64_t)st.st_dev;
        resfileidentity.u64Inode = (uint64_t)st.st_ino;
        resfileidentity.i64ChangeSeconds = (int64_t)st.st_ctim.tv_sec;
        resfileidentity.i64ChangeNanoseconds = (int64_t)st.st_ctim.tv_nsec;
    }

    pblk = ResBlockOpen(a_szPath, 0, 0);
    if (!pblk)
    {
        OSLOG(1, "LoadFooter>>> OsMemSharedAlloc failed...<%s>", a_szPath);
        return fail(OS_STS_FAILURE);
    }
    // The file may have changed between the two looks; the mapped size holds,
    // and a file that changed size in between is neither taken from the cache
    // nor kept in it.
    const uint64_t u64Size = pblk->u64FileSize;
    blIdentity = blIdentity && (resfileidentity.u64Size == u64Size);

    // The cache holds footers only, not area bytes, so an area request has to go to the file.
    const bool blCache = !blArea && *a_szPath && blIdentity && ResFooterCacheAllowed();
    if (blCache)
    {
        std::lock_guard<std::mutex> lock(s_mutexResCache);
        for (ResFooterNode *p = s_pFooterCache; p; p = p->pNext)
        {
            if (!strcmp(p->szPath, a_szPath) && ResSameFile(p->resfileidentity, resfileidentity))
            {
                OSLOG(4, "LoadFooter>>> using cache...");
                // The cached offsets already count from the start of the file and the block has
                // the whole file mapped from its opening, so the caller gets the same as after a
                // full read.
                memcpy(pfooter, &p->osresourcefooter, sizeof(*pfooter));
                *a_ppvFileBlock = pblk;
                *a_pposresourcefooter = pfooter;
                return OS_STS_SUCCESS;
            }
        }
    }

    // The tail of the file, where an appended footer or the ELF section lies.
    const uint64_t u64TailStart = (u64Size < OS_RESOURCE_TAIL) ? 0 : ((u64Size - OS_RESOURCE_TAIL) & OS_RESOURCE_TAILMASK);
    // For a file of 10 MiB (0xA00000), taking off 0x300000 leaves 0x700000, and the mask turns
    // that into 0x500000, so the last 5 MiB are searched. A file below 3 MiB is searched from its
    // first byte.
    const uint64_t u64TailLength = u64Size - u64TailStart;
    if (!ResBlockMap(pblk, u64TailStart, u64TailLength))
    {
        OSLOG(1, "LoadFooter>>> OsMemSharedRemap failed...<%s> %d %d", a_szPath, (int)u64TailStart, (int)u64TailLength);
        return fail(OS_STS_FAILURE);
    }
    const uint8_t *pu8Tail = pblk->pu8View;
    OsResourceFooterEntry *pentry = pfooter->aosresourcefooterentry;
    OsResourceFooterEntry &trailer = pentry[OS_RESOURCE_FOOTERTRAILER];

    // A file too small to hold a footer cannot end with one.
    bool blMagic = false;
    if (u64TailLength >= OS_RESOURCE_FOOTERSIZE)
    {
        // An appended footer is the last thing in the file, and its trailer carries the magic as
        // its name. When the magic is absent these bytes mean nothing; they are overwritten if a
        // section footer is found below.
        memcpy(pfooter, pu8Tail + u64TailLength - OS_RESOURCE_FOOTERSIZE, OS_RESOURCE_FOOTERSIZE);
        blMagic = !memcmp(trailer.szName, s_szOsResourceMagic, OS_RESOURCE_MAGICLENGTH);
    }

    if (blMagic)
    {
        OSLOG(4, "LoadFooter>>> detected old style footer...");
        const bool blRelative = (trailer.u64Flags & OS_RESOURCE_FLAG_RELATIVE) != 0;
        // A relative area must lie in the file and hold its own footer.
        if (blRelative && ((trailer.u64Size > u64Size) || (trailer.u64Size < OS_RESOURCE_FOOTERSIZE)))
        {
            OSLOG(1, "LoadFooter>>> area size outside the file...<%s> %llu %llu", a_szPath, (unsigned long long)trailer.u64Size, (unsigned long long)u64Size);
            return fail(OS_STS_FAILURE);
        }
        if (!blArea)
        {
            if (blRelative)
            {
                OSLOG(4, "LoadFooter>>> switching to absolute offsets...");
                trailer.u64Flags &= ~OS_RESOURCE_FLAG_RELATIVE;
                // Relative offsets count from the start of the area, which ends at the file's end.
                // In a file of 10000 bytes with an area of 3000, offset 200 becomes 7200. The flag
                // is cleared with it, so that the offsets are not shifted a second time.
                const int64_t i64Add = (int64_t)(u64Size - trailer.u64Size);
                for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
                {
                    if (pentry[i].szName[0])
                    {
                        pentry[i].i64Offset += i64Add;
                    }
                }
            }
        }
        else
        {
            // The lowest offset of the named records tells where the resources begin. If it
            // remains at its start value there is no named record, no area is copied, and the area
            // outputs stay empty although the call succeeds.
            int64_t i64Min = INT64_MAX;
            for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
            {
                if (pentry[i].szName[0] && (pentry[i].i64Offset < i64Min))
                {
                    i64Min = pentry[i].i64Offset;
                }
            }
            if (i64Min != INT64_MAX)
            {
                // In area mode the lowest offset decides, not the flag. Zero means the offsets
                // count from the area, whose start then comes from the trailer's size; anything
                // else is a file position. With offsets 7000 and 7600 in a file of 10000 bytes,
                // the area starts at 7000, is 3000 long, and its copy holds offsets 0 and 600.
                const bool blAbsolute = i64Min != 0;
                const uint64_t u64Start = blAbsolute ? (uint64_t)i64Min : u64Size - trailer.u64Size;
                // The area must begin in the file and hold the footer.
                if ((i64Min < 0) || (u64Start > u64Size - OS_RESOURCE_FOOTERSIZE))
                {
                    // The test also catches a trailer size larger than the file: the subtraction
                    // above then wraps to a huge start, which lies past the last possible footer
                    // position.
                    OSLOG(1, "LoadFooter>>> area outside the file...<%s> %lld %llu", a_szPath, (long long)i64Min, (unsigned long long)u64Size);
                    return fail(OS_STS_FAILURE);
                }
                if (ResCopyArea(a_szPath, pblk, u64Start, u64Size, blAbsolute ? (int64_t)u64Start : 0, a_ppu8Area) != OS_STS_SUCCESS)
                {
                    return fail(OS_STS_FAILURE);
                }
                *a_pu64AreaStart = u64Start;
                *a_pu64AreaEnd = u64Size;
                *a_pu64AreaSize = u64Size - u64Start;
            }
        }
    }
    else
    {
        OSLOG(4, "LoadFooter>>> ELF or no footer...");
        const int64_t i64Section = OsMemFind(pu8Tail, 0, (int64_t)u64TailLength, s_szOsResourceSection, OS_RESOURCE_SECTIONLENGTH);
        OSLOG(4, "LoadFooter>>> elf section offset=%d <%s>", (int)i64Section, a_szPath);
        // This is the ordinary result for a module without resources, so it has its own status,
        // apart from a file that is damaged or cannot be read.
        if (i64Section < 0)
        {
            OSLOG(4, "LoadFooter>>> failed to find the ELF section footer (this is okay, it just means there's no resource section in the file)...");
            return fail(OS_STS_NODATA);
        }
        const int64_t i64Magic = OsMemFind(pu8Tail, 0, (int64_t)u64TailLength, s_szOsResourceMagic, OS_RESOURCE_MAGICLENGTH);
        OSLOG(4, "LoadFooter>>> end of footer offset=%d <%s>", (int)i64Magic, a_szPath);
        if (i64Magic < 0)
        {
            OSLOG(1, "LoadFooter>>> we found the ELF section, but couldn't find the footer, this is bad.  maybe mapping 1MB isn't enough? <%s>", a_szPath);
            return fail(OS_STS_FAILURE);
        }
        // The footer ends with its trailer, 56 bytes after the magic's first byte;
        // all of it must lie in the view.
        const int64_t i64End = i64Magic + (int64_t)sizeof(OsResourceFooterEntry);
        // The first test catches a magic so near the start of the view that the records before it
        // would lie outside, the second a trailer cut off at the end.
        if ((i64End < OS_RESOURCE_FOOTERSIZE) || ((uint64_t)i64End > u64TailLength))
        {
            OSLOG(1, "LoadFooter>>> footer outside the file...<%s> %lld", a_szPath, (long long)i64Magic);
            return fail(OS_STS_FAILURE);
        }
        memcpy(pfooter, pu8Tail + i64End - OS_RESOURCE_FOOTERSIZE, OS_RESOURCE_FOOTERSIZE);
        // Search results count from the start of the view, so the tail's own position is added to
        // get a place in the file.
        const uint64_t u64FooterEnd = u64TailStart + (uint64_t)i64End;
        // In a section the offsets are relative to the area, which must lie in the file.
        if ((trailer.u64Size > u64FooterEnd) || (trailer.u64Size < OS_RESOURCE_FOOTERSIZE))
        {
            OSLOG(1, "LoadFooter>>> area size outside the file...<%s> %llu %llu", a_szPath, (unsigned long long)trailer.u64Size, (unsigned long long)u64FooterEnd);
            return fail(OS_STS_FAILURE);
        }
        if (!blArea)
        {
            // The area ends where the footer ends, which need not be the file's end here. With the
            // footer's end at 9000 and an area of 2500, the area starts at 6500 and a record at
            // offset 100 moves to 6600.
            const int64_t i64Add = (int64_t)(u64FooterEnd - trailer.u64Size);
            for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
            {
                if (pentry[i].szName[0])
                {
                    pentry[i].i64Offset += i64Add;
                }
            }
        }
        else
        {
            const uint64_t u64Start = u64FooterEnd - trailer.u64Size;
            if (ResCopyArea(a_szPath, pblk, u64Start, u64FooterEnd, 0, a_ppu8Area) != OS_STS_SUCCESS)
            {
                return fail(OS_STS_FAILURE);
            }
            *a_pu64AreaStart = u64Start;
            *a_pu64AreaEnd = u64FooterEnd;
            *a_pu64AreaSize = trailer.u64Size;
        }
    }

    // The footer is stored only now that its offsets are file positions. Paths too long for a node
    // are left out, since a shortened path could be taken for another file's. If no node can be
    // allocated the call still succeeds and only the next read is slower.
    if (!blArea && *a_szPath && blIdentity && (strlen(a_szPath) < OS_RESOURCE_PATHSIZE))
    {
        std::lock_guard<std::mutex> lock(s_mutexResCache);
        ResFooterNode *pFound = nullptr;
        ResFooterNode *pLast = nullptr;
        for (ResFooterNode *p = s_pFooterCache; p; p = p->pNext)
        {
            pLast = p;
            if (!strcmp(p->szPath, a_szPath))
            {
                pFound = p;
                break;
            }
        }
        if (!pFound)
        {
            pFound = static_cast<ResFooterNode *>(OSMEMALLOC(sizeof(ResFooterNode), "ResFooterNode"));
            if (pFound)
            {
                SStrCpy(pFound->szPath, sizeof(pFound->szPath), a_szPath);
                if (pLast)
                {
                    pLast->pNext = pFound;
                }
                else
                {
                    s_pFooterCache = pFound;
                }
            }
        }
        if (pFound)
        {
            // Identity and footer are replaced together under the lock, so a look-up never sees
            // the footer of one file version with the identity of another.
            pFound->resfileidentity = resfileidentity;
            memcpy(&pFound->osresourcefooter, pfooter, sizeof(*pfooter));
        }
    }

    // Replaces the view of the tail with one of the whole file, as after a cache hit. The result
    // is not needed: on failure the block keeps the tail view, and Open maps the view for its
    // record itself.
    ResBlockMap(pblk, 0, 0);
    *a_ppvFileBlock = pblk;
    *a_pposresourcefooter = pfooter;
    return OS_STS_SUCCESS;
}

void OsResourceFooterCacheFree()
{
    // The list is taken off its head under the lock and freed after the lock is released, as no
    // other thread can reach the nodes any more. A later LoadFooter simply starts a new list.
    std::unique_lock<std::mutex> lock(s_mutexResCache);
    ResFooterNode *p = s_pFooterCache;
    s_pFooterCache = nullptr;
    lock.unlock();
    while (p)
    {
        ResFooterNode *pNext = p->pNext;
        OSMEMFREE(p);
        p = pNext;
    }
}

// ---------------------------------------------------------------------------
// COsResource

COsResource::COsResource()
{
    OsResourceInitNames();
    // The allocation may fail and a constructor cannot report it, which is why each method tests
    // this pointer before use.
    m_posresourceimpl = new (std::nothrow) COsResourceImpl();
    OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)m_posresourceimpl, (int)sizeof(COsResourceImpl), "COsResourceImpl");
    errno = 0;
}

COsResource::~COsResource()
{
    if (m_posresourceimpl)
    {
        // Close keeps the name list when it wipes the pod, so FindClose still finds it and frees
        // it. Both need the implementation object and have to run before it is deleted.
        Close();
        FindClose();
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)m_posresourceimpl);
        delete m_posresourceimpl;
        m_posresourceimpl = nullptr;
    }
}

EOSSTS COsResource::Open(const char *a_szModule, const char *a_szResourceName, int32_t a_i32Type)
{
    OSLOG(4, "Open>>> <%s> <%s> %d", a_szModule ? a_szModule : "(null)", a_szResourceName ? a_szResourceName : "(null)", a_i32Type);
    if (!a_szResourceName)
    {
        OSLOG(64, "a_szResourceName is NULL...");
        return OS_STS_BADARG;
    }
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    COsResourceImpl::Pod &pod = m_posresourceimpl->pod;
    // One object holds one resource at a time. An empty resource also has a data pointer, so it
    // counts as in use until Close. Opening over it would lose the file block.
    if (pod.pu8Data)
    {
        OSLOG(64, "this osresource is already in use...");
        return OS_STS_FAILURE;
    }
    if ((a_i32Type != OS_RESOURCETYPE_RCDATA) && (a_i32Type != OS_RESOURCETYPE_ICONGROUP))
    {
        OSLOG(1, "Unrecognized resource type: %d", a_i32Type);
        return OS_STS_FAILURE;
    }

    char szPath[OS_RESOURCE_PATHSIZE];
    COsResourceImpl::ModulePath(a_szModule, szPath, sizeof(szPath));
    const EOSRESOURCEFILE eosresourcefile = COsResourceImpl::GetFileType(szPath, nullptr);
    if (eosresourcefile == OS_RESOURCEFILE_UNKNOWN)
    {
        OSLOG(1, "file not found...<%s>", szPath);
        return OS_STS_FAILURE;
    }

    if (eosresourcefile == OS_RESOURCEFILE_PE)
    {
        // The module is read as a data file: no code of it runs.
        ResFileBlock *pblk = ResBlockOpen(szPath, 0, 0);
        if (!pblk)
        {
            OSLOG(1, "LoadLibrary failed: %s", szPath);
            errno = 0;
            return OS_STS_FAILURE;
        }
        pod.pvFileBlock = pblk;
        pod.pvModule = pblk;
        // From here on the pod owns the block, so each later failure goes through Close, which
        // frees it and leaves the object ready for another Open.
        pod.blModuleLoaded = true;
        PeImage pe;
        OSWCHAR awszName[64];
        int32_t i32Units = 0;
        uint32_t u32Id = 0;
        uint32_t u32Type = OS_PE_RT_RCDATA;
        bool blById = false;
        if (a_i32Type == OS_RESOURCETYPE_ICONGROUP)
        {
            u32Type = OS_PE_RT_GROUP_ICON;
            // Icon groups are asked for by number in text form, so "101" finds group 101.
            // FindFirst lists them in the same form.
            u32Id = (uint32_t)strtoul(a_szResourceName, nullptr, 10);
            blById = true;
        }
        else if ((a_szResourceName[0] == '#') && StrIsDigits(a_szResourceName + 1) && a_szResourceName[1])
        {
            // "#n" names a resource by its number, as FindFirst lists them.
            u32Id = (uint32_t)strtoul(a_szResourceName + 1, nullptr, 10);
            blById = true;
        }
        else
        {
            memset(awszName, 0, sizeof(awszName));
            // The count that comes back is taken to include the closing zero, which the names in
            // the file do not have, so one is taken off. "BRAND" gives 6 and is searched with 5
            // units. An empty name or a failed conversion ends with 0 units.
            i32Units = *a_szResourceName ? CopyStringFromUtf8(awszName, 64, a_szResourceName) : 0;
            i32Units = (i32Units > 0) ? i32Units - 1 : 0;
        }
        uint64_t u64Offset = 0;
        uint64_t u64Size = 0;
        // Starts as "not found", so a file that PeParse refuses gets the same answer as a missing
        // resource.
        int iFound = 1;
        if (PeParse(pblk->pu8View, pblk->u64ViewLength, &pe))
        {
            iFound = PeFind(pe, u32Type, blById ? nullptr : awszName, (uint32_t)i32Units, u32Id, &u64Offset, &u64Size);
        }
        if (iFound != 0)
        {
            if (iFound == 1)
            {
                OSLOG(4, "FindResource failed...<%s>", a_szResourceName);
            }
            else
            {
                OSLOG(4, "LoadResource failed...<%s>", a_szResourceName);
            }
            Close();
            errno = 0;
            return OS_STS_NODATA;
        }
        static const uint8_t s_u8Empty = 0;
        // Points straight into the mapped file, without a copy. The data is therefore valid only
        // while the block is open and keeps its view, that is until Close.
        pod.pu8Resource = pblk->pu8View + u64Offset;
        pod.pu8ResourceLoaded = pod.pu8Resource;
        // For a size of zero the pointer goes to a static byte, because a null data pointer would
        // mean that nothing is open.
        pod.pu8Data = u64Size ? pod.pu8Resource : &s_u8Empty;
        pod.u64Size = u64Size;
        pod.i64Offset = 0;
        pod.u64View = pblk->u64ViewLength;
        return OS_STS_SUCCESS;
    }

    OSLOG(4, "Open>>> m_posresourceimpl=%p", (void *)m_posresourceimpl);
    OSLOG(4, "Open>>> m_posresourceimpl->pod.m_aosresourcefooter=%p", (void *)&pod.m_aosresourcefooter);
    OsResourceFooter *posresourcefooter = &pod.m_aosresourcefooter;
    OSLOG(4, "Open>>> &posresourcefooter=%p", (void *)&posresourcefooter);
    // The pod's own footer is passed in, so LoadFooter allocates none and there is nothing to free
    // here. With the area outputs null, the offsets come back as file positions.
    if (COsResourceImpl::LoadFooter(szPath, &pod.pvFileBlock, &posresourcefooter, nullptr, nullptr, nullptr, nullptr, nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(4, "LoadFooter failed...<%s>", szPath);
        Close();
        return OS_STS_NODATA;
    }
    ResFileBlock *pblk = static_cast<ResFileBlock *>(pod.pvFileBlock);
    for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
    {
        const OsResourceFooterEntry &entry = pod.m_aosresourcefooter.aosresourcefooterentry[i];
        if (!entry.szName[0])
        {
            continue;
        }
        char szName[OS_RESOURCE_NAMESIZE + 1];
        ResRecordName(entry, szName);
        OSLOG(4, "searching...%02d <%s> <%s>", i, szName, a_szResourceName);
        // Names compare without regard to case and over the length of the record's field at most.
        // The first matching record is taken, so a later one with the same name is not reached.
        if (strncasecmp(szName, a_szResourceName, OS_RESOURCE_NAMESIZE))
        {
            continue;
        }
        // The record must describe bytes inside the file.
        const uint64_t u64FileSize = pblk->u64FileSize;
        // The size is tested first so that the subtraction cannot wrap. In a file of 10000 bytes,
        // a record of 4000 bytes may start at 6000 at the latest, so one at 7000 is refused.
        if ((entry.i64Offset < 0) || (entry.u64Size > u64FileSize) || ((uint64_t)entry.i64Offset > u64FileSize - entry.u64Size))
        {
            OSLOG(1, "Open>>> resource outside the file...<%s> <%s> %lld %llu", szPath, a_szResourceName, (long long)entry.i64Offset, (unsigned long long)entry.u64Size);
            Close();
            return OS_STS_NODATA;
        }
        const uint64_t u64Offset = (uint64_t)entry.i64Offset;
        if (entry.u64Size == 0)
        {
            static const uint8_t s_u8Empty = 0;
            pod.pu8Data = &s_u8Empty;
            pod.u64Size = 0;
            pod.i64Offset = entry.i64Offset;
            pod.u64View = 0;
            return OS_STS_SUCCESS;
        }
        const uint64_t u64ViewStart = u64Offset & ~(ResGranularity() - 1);
        // The view runs from the rounded start to the end of the resource. With a granularity of
        // 4096, a resource of 500 bytes at offset 10000 is mapped from 8192 with a length of 2308,
        // and its data begins 1808 bytes into the view.
        const uint64_t u64View = entry.u64Size + u64Offset - u64ViewStart;
        if (!ResBlockMap(pblk, u64ViewStart, u64View))
        {
            OSLOG(4, "OsMemSharedRemap failed...<%s> <%s> %d %d", szPath, a_szResourceName, (int)u64ViewStart, (int)u64View);
            Close();
            return OS_STS_NODATA;
        }
        pod.pu8Data = pblk->pu8View + (u64Offset - u64ViewStart);
        pod.u64Size = entry.u64Size;
        pod.i64Offset = entry.i64Offset;
        pod.u64View = u64View;
        return OS_STS_SUCCESS;
    }
    OSLOG(4, "FindResource failed...<%s>", a_szResourceName);
    Close();
    return OS_STS_NODATA;
}

// Answers null until Open has succeeded. Afterwards the pointer is not null even for an empty
// resource, so only GetSize tells how many bytes may be read. The bytes are a read-only view of
// the file with no closing zero added, and they go away with Close.
const void *COsResource::GetData()
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return nullptr;
    }
    return m_posresourceimpl->pod.pu8Data;
}

uint64_t COsResource::GetSize()
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return 0;
    }
    return m_posresourceimpl->pod.u64Size;
}

// The position in the file for a resource found through a footer. For PE files Open sets it to 0,
// so it says nothing about where the bytes are.
int64_t COsResource::GetOffset()
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return 0;
    }
    return m_posresourceimpl->pod.i64Offset;
}

EOSSTS COsResource::Close()
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    COsResourceImpl::Pod &pod = m_posresourceimpl->pod;
    // The module loaded for a PE read is its file block.
    COsResourceImpl::FreeFileBlock(&pod.pvFileBlock);
    // The name list is carried over the wipe. A caller can so walk the names with FindFirst and
    // FindNext and open and close each one with the same object. The file block is freed before
    // the wipe, which would otherwise lose its pointer.
    char *pchEnum = pod.pchEnum;
    char *pchEnumCursor = pod.pchEnumCursor;
    memset(&pod, 0, sizeof(pod));
    pod.pchEnum = pchEnum;
    pod.pchEnumCursor = pchEnumCursor;
    errno = 0;
    return OS_STS_SUCCESS;
}

// Collects all names of the wanted type in one pass into a list of zero-ended texts, then hands
// out the first through FindNext. The file is closed again before the first name is returned, so
// later FindNext calls need only the list. A copied area belongs to the caller. Footer records
// carry no type, so a_i32Type selects only in PE files.
EOSSTS COsResource::FindFirst(const char *a_szModule, char *a_szName, uint64_t a_u64NameSize, uint64_t *a_pu64AreaStart,
                              uint64_t *a_pu64AreaEnd, uint8_t **a_ppu8Area, uint64_t *a_pu64AreaSize,
                              EOSRESOURCEFILE *a_peosresourcefile, const char **a_pszArchitecture, const char **a_pszStorage,
                              int32_t a_i32Type)
{
    if (a_pu64AreaStart) *a_pu64AreaStart = 0;
    if (a_pu64AreaEnd) *a_pu64AreaEnd = 0;
    if (a_ppu8Area) *a_ppu8Area = nullptr;
    if (a_pu64AreaSize) *a_pu64AreaSize = 0;
    if (a_peosresourcefile) *a_peosresourcefile = OS_RESOURCEFILE_UNKNOWN;
    if (a_pszArchitecture) *a_pszArchitecture = "unknown";
    if (a_pszStorage) *a_pszStorage = "undefined";
    if (a_szName && a_u64NameSize)
    {
        memset(a_szName, 0, (size_t)a_u64NameSize);
    }
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    COsResourceImpl::Pod &pod = m_posresourceimpl->pod;

    char szPath[OS_RESOURCE_PATHSIZE];
    COsResourceImpl::ModulePath(a_szModule, szPath, sizeof(szPath));
    const char *szArchitecture = "unknown";
    const EOSRESOURCEFILE eosresourcefile = COsResourceImpl::GetFileType(szPath, &szArchitecture);
    if (eosresourcefile == OS_RESOURCEFILE_UNKNOWN)
    {
        OSLOG(1, "file not found...<%s>", szPath);
        return OS_STS_FAILURE;
    }
    if (a_peosresourcefile) *a_peosresourcefile = eosresourcefile;
    if (a_pszArchitecture) *a_pszArchitecture = szArchitecture;

    if (pod.pchEnum)
    {
        // A second FindFirst reuses the list block. The zeroing matters: the closing zero of each
        // name and the empty name that ends the list are never written but are left over from it.
        memset(pod.pchEnum, 0, OS_RESOURCE_ENUMSIZE);
    }
    else
    {
        pod.pchEnum = static_cast<char *>(OSMEMALLOC(OS_RESOURCE_ENUMSIZE, "COsResource::FindFirst"));
        if (!pod.pchEnum)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
    }
    pod.pchEnumCursor = pod.pchEnum;
    pod.i32EnumType = a_i32Type;

    // Appends one name; the list keeps room for its closing empty name.
    uint64_t u64Used = 0;
    bool blFull = false;
    auto append = [&](const char *a_sz) {
        const uint64_t u64Len = strnlen(a_sz, 63);
        if (!u64Len)
        {
            return;
        }
        // The 2 stands for the name's own closing zero and the empty name at the end. With 4030
        // bytes used, a name of 63 characters needs 4095 and fits; with 4032 used it would need
        // 4097 and is refused.
        if (u64Used + u64Len + 2 > OS_RESOURCE_ENUMSIZE)
        {
            if (!blFull)
            {
                OSLOG(64, "FindFirst>>> names do not fit, the list ends here...<%s>", szPath);
            }
            blFull = true;
            return;
        }
        memcpy(pod.pchEnum + u64Used, a_sz, (size_t)u64Len);
        u64Used += u64Len + 1;
    };

    if (eosresourcefile == OS_RESOURCEFILE_PE)
    {
        uint32_t u32Type;
        if (a_i32Type == OS_RESOURCETYPE_RCDATA)
        {
            u32Type = OS_PE_RT_RCDATA;
        }
        else if (a_i32Type == OS_RESOURCETYPE_ICONGROUP)
        {
            u32Type = OS_PE_RT_GROUP_ICON;
        }
        else
        {
            OSLOG(1, "Unrecognized resource type: %d", a_i32Type);
            return OS_STS_FAILURE;
        }
        ResFileBlock *pblk = ResBlockOpen(szPath, 0, 0);
        if (!pblk)
        {
            OSLOG(1, "LoadLibraryEx failed...<%s>", szPath);
            return OS_STS_FAILURE;
        }
        PeImage pe;
        uint64_t u64Dir;
        uint32_t u32Count = 0;
        uint64_t u64Entries = 0;
        if (!PeParse(pblk->pu8View, pblk->u64ViewLength, &pe) || !PeTypeDir(pe, u32Type, &u64Dir) || !PeDir(pe, u64Dir, &u32Count, &u64Entries))
        {
            ResBlockFree(pblk);
            return OS_STS_NOTFOUND;
        }
        for (uint32_t u = 0; u < u32Count; u++)
        {
            PeDirEntry e = PeEntry(pe, u64Entries, u);
            char szName[64];
            szName[0] = 0;
            if (e.u32Name & 0x80000000u)
            {
                const uint8_t *pu8Name;
                uint32_t u32Units;
                if (!PeEntryName(pe, e.u32Name, &pu8Name, &u32Units))
                {
                    continue;
                }
                OSWCHAR awsz[64];
                // The local buffer holds 63 units and a closing zero, so a longer name is cut
                // before conversion.
                uint32_t u32Copy = (u32Units < 63) ? u32Units : 63;
                for (uint32_t k = 0; k < u32Copy; k++)
                {
                    awsz[k] = (OSWCHAR)RdU16(pu8Name + 2 * k);
                }
                awsz[u32Copy] = 0;
                // A name longer than 63 bytes in UTF-8 is shortened to what fits.
                if (!CopyUtf8FromUnicode(szName, sizeof(szName), awsz, -1))
                {
                    continue;
                }
            }
            else if (a_i32Type == OS_RESOURCETYPE_ICONGROUP)
            {
                SStrPrintf(szName, sizeof(szName), "%u", e.u32Name);
            }
            else
            {
                // Numbered RCDATA resources in the form Open accepts.
                SStrPrintf(szName, sizeof(szName), "#%u", e.u32Name);
            }
            append(szName);
        }
        ResBlockFree(pblk);
        if (a_pszStorage) *a_pszStorage = "windows";
    }
    else
    {
        OsResourceFooter *pfooter = nullptr;
        void *pvFileBlock = nullptr;
        OsFileInfo osfileinfo;
        // The footer pointer is null on entry, so LoadFooter allocates one, and it is freed after
        // the names are taken. The file information is asked for because its size tells an
        // appended area from one inside a section.
        if (COsResourceImpl::LoadFooter(szPath, &pvFileBlock, &pfooter, &osfileinfo, a_pu64AreaStart, a_pu64AreaEnd, a_ppu8Area, a_pu64AreaSize) != OS_STS_SUCCESS)
        {
            OSLOG(4, "LoadFooter failed...<%s>", szPath);
            Close();
            return OS_STS_NODATA;
        }
        for (int i = 0; i < OS_RESOURCE_FOOTERRECORDS; i++)
        {
            const OsResourceFooterEntry &entry = pfooter->aosresourcefooterentry[i];
            if (!entry.szName[0])
            {
                continue;
            }
            char szName[OS_RESOURCE_NAMESIZE + 1];
            ResRecordName(entry, szName);
            OSLOG(4, "searching...%02d <%s> <%s>", i, szName, szPath);
            append(szName);
        }
        OSMEMFREE(pfooter);
        COsResourceImpl::FreeFileBlock(&pvFileBlock);
        if (a_pszStorage)
        {
            // Where the area lies is known only when the caller asked for it. An area of size zero
            // means none was found, and one that ends exactly at the file's end was appended; the
            // remaining case is a section.
            if (!a_pu64AreaSize)
            {
                *a_pszStorage = "inaccessible";
            }
            else if (!*a_pu64AreaSize)
            {
                *a_pszStorage = "error";
            }
            else
            {
                *a_pszStorage = (a_pu64AreaEnd && (*a_pu64AreaEnd == osfileinfo.u64Size)) ? "appended" : "elf";
            }
        }
    }

    if (!pod.pchEnum[0])
    {
        return OS_STS_NOTFOUND;
    }
    return FindNext(a_szName, a_u64NameSize);
}

EOSSTS COsResource::FindNext(char *a_szName, uint64_t a_u64NameSize)
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    COsResourceImpl::Pod &pod = m_posresourceimpl->pod;
    if (!pod.pchEnum || !pod.pchEnumCursor)
    {
        OSLOG(64, "must call FindFirst first...");
        return OS_STS_FAILURE;
    }
    if (a_szName && a_u64NameSize)
    {
        *a_szName = 0;
    }
    if (!*pod.pchEnumCursor)
    {
        return OS_STS_NOTFOUND;
    }
    const char *szName = pod.pchEnumCursor;
    // The cursor moves on before the size is tested, so a name that does not fit is skipped and
    // the next call goes on behind it. In a list of "A" and "BC" the cursor goes from 0 to 2 to 5,
    // where the empty name stops it, and further calls keep answering "not found".
    pod.pchEnumCursor += strlen(szName) + 1;
    if (!a_szName || (strlen(szName) >= a_u64NameSize))
    {
        OSLOG(64, "FindNext>>> name does not fit...<%s>", szName);
        return OS_STS_OVERFLOW;
    }
    SStrCpy(a_szName, a_u64NameSize, szName);
    return OS_STS_SUCCESS;
}

// Frees the name list and leaves an open resource alone. FindNext then fails until FindFirst has
// built a new list.
EOSSTS COsResource::FindClose()
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    COsResourceImpl::Pod &pod = m_posresourceimpl->pod;
    if (pod.pchEnum)
    {
        OSMEMFREE(pod.pchEnum);
    }
    pod.pchEnum = nullptr;
    pod.pchEnumCursor = nullptr;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// One-call reads.

EOSSTS OsResourceGet(const char *a_szModule, char *a_szBuffer, uint64_t a_u64BufferSize, const char *a_szResourceName, bool a_blNoFallback)
{
    if (!a_szBuffer || !a_u64BufferSize)
    {
        OSLOG(64, "OsResourceGet>>> no buffer...");
        return OS_STS_BADARG;
    }
    memset(a_szBuffer, 0, (size_t)a_u64BufferSize);
    // A module has to be named here; the null that Open takes for the running program is refused.
    // The local marker is no path, so it is let through without the look for a file.
    if (!a_szModule || !*a_szModule || (strcmp(a_szModule, OS_RESOURCE_LOCAL) && !OsFileExists(a_szModule)))
    {
        return OS_STS_FILE_NOTFOUND;
    }
    COsResource *posresource = OsMemNew(COsResource);
    if (!posresource)
    {
        OSLOG(1, "alloc for COsResource failed...");
        return OS_STS_FAILURE;
    }
    if (posresource->Open(a_szModule, a_szResourceName, OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS)
    {
        OsMemDelete(posresource);
        if (a_blNoFallback)
        {
            OSLOG(4, "Resource %s not found", a_szResourceName ? a_szResourceName : "(null)");
            return OS_STS_NODATA;
        }
        // When the resource cannot be opened the module's version number is answered instead,
        // unless the caller ruled that out. Callers that need to tell the two apart have to set
        // a_blNoFallback.
        return OsResourceGetVersion(a_szModule, a_szBuffer, a_u64BufferSize, false);
    }
    uint64_t u64Copy = posresource->GetSize();
    // One byte is kept for the closing zero, which is there because the whole buffer was cleared.
    // A buffer of 16 bytes gets at most 15 of the resource, and the cut is not reported.
    if (u64Copy > a_u64BufferSize - 1)
    {
        u64Copy = a_u64BufferSize - 1;
    }
    memcpy(a_szBuffer, posresource->GetData(), (size_t)u64Copy);
    posresource->Close();
    OsMemDelete(posresource);

    // A version text comes back dotted; any other text stays as it is.
    char *szCopy = static_cast<char *>(OsMemQuickAlloc(a_u64BufferSize));
    // The conversion writes into the caller's buffer, so it reads from a copy. Without memory for
    // the copy the text stays as it was read, and the call still succeeds.
    if (szCopy)
    {
        memcpy(szCopy, a_szBuffer, (size_t)a_u64BufferSize);
        int32_t a = 0, b = 0, c = 0, d = 0;
        if (StrVersionParse(szCopy, &a, &b, &c, &d) == OS_STS_SUCCESS)
        {
            StrVersionConvert(a_szBuffer, a_u64BufferSize, true, szCopy);
        }
        free(szCopy);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsResourceGetVersion(const char *a_szModule, char *a_szBuffer, uint64_t a_u64BufferSize, bool a_blNotWindows)
{
    if (!a_szBuffer || !a_u64BufferSize)
    {
        OSLOG(64, "OsResourceGetVersion>>> no buffer...");
        return OS_STS_BADARG;
    }
    memset(a_szBuffer, 0, (size_t)a_u64BufferSize);
    if (a_blNotWindows)
    {
        OSLOG(4, "Not a Linux/Mac item we can get the version from...<%s>", a_szModule ? a_szModule : "(null)");
        return OS_STS_NODATA;
    }
    char szPath[OS_RESOURCE_PATHSIZE];
    if (a_szModule && !strcmp(a_szModule, OS_RESOURCE_LOCAL))
    {
        // For the local module the path comes from the configuration's driver path and not from
        // ModulePath. Without a store the path is empty and the call ends with the failure below.
        SStrCpy(szPath, sizeof(szPath), g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_DRIVERPATH) : "");
    }
    else
    {
        COsResourceImpl::ModulePath(a_szModule, szPath, sizeof(szPath));
    }

    // The version block is the first RT_VERSION resource of a PE file.
    ResFileBlock *pblk = nullptr;
    uint64_t u64Offset = 0;
    uint64_t u64Size = 0;
    if (*szPath && (COsResourceImpl::GetFileType(szPath, nullptr) == OS_RESOURCEFILE_PE))
    {
        pblk = ResBlockOpen(szPath, 0, 0);
        PeImage pe;
        uint64_t u64Dir;
        uint32_t u32Count;
        uint64_t u64Entries;
        if (pblk && PeParse(pblk->pu8View, pblk->u64ViewLength, &pe) && PeTypeDir(pe, OS_PE_RT_VERSION, &u64Dir) &&
            PeDir(pe, u64Dir, &u32Count, &u64Entries) && u32Count)
        {
            // The first entry is taken whatever its number is, and that number is then passed to
            // PeFind, which chooses the language. An entry with a text name leaves the size at
            // zero and counts as no version.
            PeDirEntry e = PeEntry(pe, u64Entries, 0);
            if (!(e.u32Name & 0x80000000u) && (PeFind(pe, OS_PE_RT_VERSION, nullptr, 0, e.u32Name, &u64Offset, &u64Size) != 0))
            {
                u64Size = 0;
            }
        }
    }
    // Zero stands for every way of not getting a version block: no path, no PE file, no such
    // resource or an empty one. The block may be null here, which ResBlockFree accepts.
    if (!u64Size)
    {
        OSLOG(4, "GetFileVersionInfoSize failed...<%s>", szPath);
        ResBlockFree(pblk);
        return OS_STS_FAILURE;
    }
    uint8_t *pu8Info = static_cast<uint8_t *>(OSMEMALLOC(u64Size, "OsResourceGetVersion"));
    if (!pu8Info)
    {
        OSLOG(1, "Alloc version struct failed...");
        ResBlockFree(pblk);
        return OS_STS_FAILURE;
    }
    // The bytes are copied so that the file can be closed at once; the checks below work on the
    // copy and compare with its size.
    memcpy(pu8Info, pblk->pu8View + u64Offset, (size_t)u64Size);
    ResBlockFree(pblk);

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO"
    // (16 UTF-16 units), padding to 32 bits, then the fixed file information.
    static const char s_szKey[] = "VS_VERSION_INFO";
    // 6 bytes for the three leading 16-bit fields and 32 for the key. The key has 15 letters, and
    // its closing zero is compared too as the 16th unit.
    bool blKey = u64Size >= 6 + 32;
    for (int k = 0; blKey && k < 16; k++)
    {
        blKey = RdU16(pu8Info + 6 + 2 * k) == (uint16_t)(uint8_t)s_szKey[k];
    }
    if (!blKey || RdU16(pu8Info) > u64Size)
    {
        OSLOG(1, "GetFileVersionInfo failed...");
        OSMEMFREE(pu8Info);
        return OS_STS_FAILURE;
    }
    // The key ends at byte 38, and rounding up to a multiple of 4 gives 40.
    const uint64_t u64Fixed = 40;
    // The fixed information is 52 bytes long and begins with the signature 0xFEEF04BD. The value
    // length in the header, the size of the block and the signature all have to agree before the
    // numbers are used.
    if ((RdU16(pu8Info + 2) < 52) || (u64Fixed + 52 > u64Size) || (RdU32(pu8Info + u64Fixed) != 0xFEEF04BDu))
    {
        OSLOG(1, "VerQueryValue failed...");
        OSMEMFREE(pu8Info);
        return OS_STS_FAILURE;
    }
    // Each of the two words holds two parts of the version, the higher one in its upper 16 bits.
    // With 0x00020005 and 0x000A0003 the parts are 2, 5, 10 and 3.
    const uint32_t u32Ms = RdU32(pu8Info + u64Fixed + 8);
    const uint32_t u32Ls = RdU32(pu8Info + u64Fixed + 12);
    StrVersionFormat(a_szBuffer, a_u64BufferSize, true, (int32_t)(u32Ms >> 16), (int32_t)(u32Ms & 0xFFFF), (int32_t)(u32Ls >> 16), (int32_t)(u32Ls & 0xFFFF));
    OSMEMFREE(pu8Info);
    return OS_STS_SUCCESS;
}
