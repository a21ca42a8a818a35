// Module resources: small named data items kept inside program files.
//
// A PE file carries them as RCDATA resources (and icon groups); an ELF or
// Mach-O file carries them in the platform's resource area, the resource bytes
// closed by a fixed-size footer, appended to the file or kept in an ELF
// section. The same calls read both.
//
// The module argument of every call is NULL (the process's program file), the
// text "OsResourceGetLocal" (the file that holds the platform layer) or a path.
//
// No lock is taken: the file-kind cache, the footer cache and the magic buffers
// are process-wide, so resources are read on one thread at a time.
#pragma once

#include <cstdint>

#include "os_cosfile.h"
#include "os_cosstring.h"
#include "os_costime.h"

// The module text that stands for the file holding the platform layer.
#define OS_RESOURCE_LOCAL "OsResourceGetLocal"

// Resource types of Open and FindFirst.
#define OS_RESOURCETYPE_RCDATA 1
#define OS_RESOURCETYPE_ICONGROUP 2

// File kinds answered by COsResourceImpl::GetFileType.
enum EOSRESOURCEFILE : int32_t
{
    OS_RESOURCEFILE_UNKNOWN = 0,
    OS_RESOURCEFILE_PE = 1,
    OS_RESOURCEFILE_MACHO = 2,
    OS_RESOURCEFILE_ELF = 3
};

// The resource footer: a file format, little-endian. Records 0 to 62 describe
// resources (a first name byte of 0 marks a free record); record 63 is the
// trailer: the magic in its name, the area size in its size field and, in its
// flags, bit 0 when the offsets are relative to the start of the area.
#define OS_RESOURCE_FOOTERENTRIES 64
#define OS_RESOURCE_FOOTERRECORDS 63
#define OS_RESOURCE_FOOTERTRAILER 63
#define OS_RESOURCE_FOOTERSIZE 3584
#define OS_RESOURCE_NAMESIZE 32
#define OS_RESOURCE_MAGICLENGTH 9
#define OS_RESOURCE_SECTIONLENGTH 10
#define OS_RESOURCE_FLAG_RELATIVE 0x1ull

#pragma pack(push, 1)
struct OsResourceFooterEntry
{
    char szName[OS_RESOURCE_NAMESIZE];
    int64_t i64Offset;
    uint64_t u64Size;
    uint64_t u64Flags;
};
struct OsResourceFooter
{
    OsResourceFooterEntry aosresourcefooterentry[OS_RESOURCE_FOOTERENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(OsResourceFooterEntry) == 56, "footer record is 56 bytes");
static_assert(sizeof(OsResourceFooter) == OS_RESOURCE_FOOTERSIZE, "footer is 3,584 bytes");

class COsResourceImpl;

// One named resource of a module, and the enumeration of a module's names.
class COsResource
{
public:
    COsResource();
    ~COsResource();
    COsResource(const COsResource &) = delete;
    COsResource &operator=(const COsResource &) = delete;

    // 0; 3 null name; 1 in use, file not found, bad type, module not loadable;
    // 14 the resource is not there or cannot be read.
    EOSSTS Open(const char *a_szModule, const char *a_szResourceName, int32_t a_i32Type);
    // Read-only bytes of the open resource, valid until Close.
    const void *GetData();
    uint64_t GetSize();
    // Offset of a footer resource in its file (0 for a PE resource).
    int64_t GetOffset();
    EOSSTS Close();

    // 0 and the first name; 6 none; 1 or 14 on failure. The area outputs are
    // used only when all four are given; an area copy belongs to the caller.
    EOSSTS FindFirst(const char *a_szModule, char *a_szName, uint64_t a_u64NameSize,
                     uint64_t *a_pu64AreaStart = nullptr, uint64_t *a_pu64AreaEnd = nullptr,
                     uint8_t **a_ppu8Area = nullptr, uint64_t *a_pu64AreaSize = nullptr,
                     EOSRESOURCEFILE *a_peosresourcefile = nullptr, const char **a_pszArchitecture = nullptr,
                     const char **a_pszStorage = nullptr, int32_t a_i32Type = OS_RESOURCETYPE_RCDATA);
    // Writes (a_u64Size bytes), replaces or, with size 0, deletes the named
    // resource: an ELF or Mach-O file gets its resource area rebuilt, a PE
    // file its resource section (type 2 writes the icon group numbered by
    // the name from an .ico image, its icons numbered 1 to n), and the file
    // is replaced whole. With a_pu64SizeOut it is the get form instead: the
    // resource is copied into a_pvData when it fits and its size is always
    // stored (2 too small). a_blSwitchToElf asks for the move of an appended
    // area into an ELF section, made by objcopy on this machine (a file
    // without an area, or with one in a section already, stays as it is; a
    // record of the area goes to the log folder). a_blAbsolute writes file offsets in place of
    // offsets relative to the area. 0; 1 failure; 2 footer full or buffer too
    // small; 14 not there (get form).
    EOSSTS Update(const char *a_szModule, const char *a_szResourceName, int32_t a_i32Type, uint64_t a_u64Size, void *a_pvData, bool a_blNotWindows,
                  uint64_t *a_pu64SizeOut = nullptr, bool a_blSwitchToElf = false, bool a_blAbsolute = false);
    // Saves one resource, or the module's version as eight digits for
    // "VERSION", into a file. The result of the write, or of the read.
    EOSSTS Extract(const char *a_szModule, const char *a_szResourceName, const char *a_szOutput, bool a_blNotWindows, int32_t a_i32Type);

    // 0 and the next name; 6 after the last; 1 without FindFirst.
    EOSSTS FindNext(char *a_szName, uint64_t a_u64NameSize);
    EOSSTS FindClose();

private:
    COsResourceImpl *m_posresourceimpl;
};

// The implementation; its two static calls also serve the resource writer.
class COsResourceImpl
{
public:
    COsResourceImpl();

    // File kind 0 to 3 and its architecture text (a static text).
    static EOSRESOURCEFILE GetFileType(const char *a_szPath, const char **a_pszArchitecture);

    // Finds and reads the footer of a non-PE file. *a_ppvFileBlock receives the
    // read-only file block (release it with FreeFileBlock); a null
    // *a_pposresourcefooter gets a footer buffer allocated here (the caller frees
    // it with OsMemFree). The area form is used when all four area outputs are
    // given. 0, 1, or 14 when the file has no footer.
    static EOSSTS LoadFooter(const char *a_szPath, void **a_ppvFileBlock, OsResourceFooter **a_pposresourcefooter,
                             OsFileInfo *a_posfileinfo, uint64_t *a_pu64AreaStart,
                             uint64_t *a_pu64AreaEnd, uint8_t **a_ppu8Area, uint64_t *a_pu64AreaSize);
    static void FreeFileBlock(void **a_ppvFileBlock);

    // The magic text and the section name, built at run time (never stored as
    // text in the program file, so that a byte search finds only real footers).
    static const char *GetMagic();
    static const char *GetSectionName();

    // A module (NULL, "OsResourceGetLocal" or a path) as an absolute path.
    static EOSSTS ModulePath(const char *a_szModule, char *a_szPath, uint64_t a_u64PathSize);

    // The object's state, in the order Open, FindFirst and Close use it.
    struct Pod
    {
        const uint8_t *pu8Data;
        uint64_t u64Size;
        int64_t i64Offset;
        char *pchEnum;
        char *pchEnumCursor;
        uint64_t u64View;
        void *pvFileBlock;
        OsResourceFooter m_aosresourcefooter;
        int32_t i32EnumType;
        const uint8_t *pu8Resource;
        const uint8_t *pu8ResourceLoaded;
        void *pvModule;
        bool blModuleLoaded;
    } pod;
};

// Copies the text of an RCDATA resource into the buffer (at most size - 1
// bytes) and rewrites a version text in dotted form. Without the resource it
// answers the module's file version, or 14 when a_blNoFallback is set.
// 0x101 for a null or empty module or a path that does not exist.
EOSSTS OsResourceGet(const char *a_szModule, char *a_szBuffer, uint64_t a_u64BufferSize, const char *a_szResourceName, bool a_blNoFallback);
// The dotted file version of a PE module ("OsResourceGetLocal": DriverPath).
EOSSTS OsResourceGetVersion(const char *a_szModule, char *a_szBuffer, uint64_t a_u64BufferSize, bool a_blNotWindows);
// Empties the footer cache (platform stop).
void OsResourceFooterCacheFree();
