// The file module's own archive formats: the progress record they share, the
// block coder (VPLCMP01), split compressed files (VPLSPL01), packages
// (VPLPKG01), package details and the log bundle.
#pragma once

#include <cstdint>

#include "os_cosfile.h"
#include "os_cosstring.h"

// The progress record of the package, split-file, block-coder, zip and
// log-bundle calls.
struct OsFileProgress
{
    uint32_t u32Size; // 568
    uint64_t u64User;
    uint32_t u32FilesTotal;
    uint64_t u64BytesTotal;
    uint32_t u32FilesDone;
    uint64_t u64BytesDone;
    char szName[OS_PATH_SIZE];
    uint8_t u8Nested;  // set while a bundle inside a package or archive is unpacked
    uint8_t u8Package; // set while the callback is told about a package entry
};
static_assert(sizeof(OsFileProgress) == 568, "OsFileProgress is 568 bytes");
#define OS_FILEPROGRESS_SIZE 568u

// 0 goes on; any other answer cancels the call, which returns it.
typedef int32_t (*OsFileProgressCallback)(OsFileProgress *a_posfileprogress);

// ---------------------------------------------------------------------------
// The block coder: VPLCMP01 buffers of blocks of at most 65,536 bytes, each
// coded by handler 2 (rotation transform, move-to-front, run-length) or 3
// (run-length alone). Every call is bounded by the sizes it is given: nothing
// is read or written outside the buffers.
// ---------------------------------------------------------------------------
#define OS_FILEBLOCK_SIZE 65536u
#define OS_FILEBLOCK_HEADER 24u
#define OS_FILEBLOCK_BLOCKHEADER 16u
// The most the coder writes for an input of a_u64Length bytes, the 16 zero
// bytes after the last block included.
uint64_t OsFileCompressBound(uint64_t a_u64Length);

// a_pu8Scratch holds at least one block; the index arrays are allocated on
// the first block and kept by the caller, who frees them with OsMemFree.
EOSSTS OsFileCompressBlock(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, uint64_t *a_pu64OutputLength, const uint8_t *a_pu8Input, uint32_t a_u32InputLength,
                           uint32_t a_u32Handler, uint8_t *a_pu8Scratch, uint32_t *a_pu32IndexLength, uint32_t **a_ppu32Work, uint32_t **a_ppu32Template,
                           OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, uint64_t *a_pu64Weight);
// a_pu8Scratch holds at least a_u64ScratchSize bytes, enough for the largest block.
EOSSTS OsFileDecompressBlock(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, uint64_t *a_pu64OutputLength, const uint8_t *a_pu8Input, uint64_t a_u64InputLength,
                             uint8_t *a_pu8Scratch, uint64_t a_u64ScratchSize);

EOSSTS BWTTransform(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length, uint32_t *a_pu32Primary,
                    uint32_t *a_pu32IndexLength, uint32_t **a_ppu32Work, uint32_t **a_ppu32Template);
EOSSTS BWTUntransform(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Last, uint32_t a_u32Length, uint32_t a_u32Primary);
EOSSTS MoveToFront(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length);
EOSSTS UnmoveToFront(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length);
EOSSTS PackBits(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length, uint64_t *a_pu64OutputLength);
EOSSTS UnpackBits(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint64_t a_u64Length, uint64_t *a_pu64OutputLength);

// ---------------------------------------------------------------------------
// Split compressed files: one file as a VPLSPL01 stream inside another.
// ---------------------------------------------------------------------------
#define OS_FILESPLIT_PIECE 0x2000000u
// Appends the stream of a_szSource at the destination's position. Mode 1
// chooses the handler by the file, 2 and 3 name it.
EOSSTS OsFileCompressFile(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szSource, uint32_t a_u32Mode,
                          OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, uint64_t *a_pu64Weight);
// Restores the stream at the source's position into a_szOutput, which is
// written under a name of its own and takes its name only when whole.
EOSSTS OsFileDecompressFile(const char *a_szOutput, uint64_t *a_pu64Restored, COsFile *a_posfileSource, uint32_t a_u32Unused,
                            OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress);

// ---------------------------------------------------------------------------
// Packages (VPLPKG01): a 24-byte common header, then per entry a 304-byte
// header and, for a file with content, its VPLSPL01 stream.
// ---------------------------------------------------------------------------
struct OsFilePackageHeader
{
    char au8Tag[8]; // "VPLPKG01"
    uint32_t u32OsFilePackageHeader;
    uint32_t u32OsFilePackageChunk;
    uint64_t u64TotalOriginalBytes;
};
static_assert(sizeof(OsFilePackageHeader) == 24, "the common header is 24 bytes");

struct OsFilePackageEntry
{
    uint64_t u64Size;
    char szFilename[256]; // "\"-separated, below the extraction folder
    uint32_t u32OsFileType;
    uint32_t u32OsFileAccess;
    OsTimeRecord ostimerecordAccessed;
    OsTimeRecord ostimerecordModified;
};
static_assert(sizeof(OsFilePackageEntry) == 304, "an entry header is 304 bytes");

// Kinds 2 to 5 append to an existing package (3 under "<first folder>\extra",
// 4 "<first folder>_locallow", 5 "<first folder>_normal"); any other kind
// writes a new one. A new package takes its name only when whole; a failed
// append cuts the package back to what it was.
EOSSTS OsFilePackageCreate(const char *a_szPackage, const char *a_szSource, bool a_blIncludeImages, int32_t a_i32Kind, bool a_blRecurse, uint32_t a_u32Mode,
                           uint32_t a_u32Unused, const char *a_szRootName);
// Restores a package (or a ".vxlog.zip" bundle) below a_szDestination.
EOSSTS OsFilePackageExtract(const char *a_szDestination, const char *a_szPackage, bool a_blKeep, OsFileProgressCallback a_pfnCallback,
                            OsFileProgress *a_posfileprogress, bool a_blDump);

// ---------------------------------------------------------------------------
// Package details: a list of files gathered from folder trees and written in
// one go as a log bundle (a VPLPKG01 package, or a ".vxlog.zip" archive in
// which each special folder travels as an encrypted bundle of its own).
// ---------------------------------------------------------------------------
struct OsFilePackageData;

struct OsFilePackageExclusion
{
    int32_t i32Level; // -1: any level
    char szName[64];  // empty: not used
};

struct OsFilePackageDetails
{
    uint64_t u64Size; // 304 before create
    uint64_t au64Reserved[2];
    OsFilePackageData *posfilepackagedata;
    OsFilePackageExclusion aosfilepackageexclusion[4];
};
static_assert(sizeof(OsFilePackageDetails) == 304, "the details handle is 304 bytes");

// One listed item.
struct OsFilePackageRecord
{
    char szFullPath[OS_PATH_SIZE];
    char szName[OS_PATH_SIZE]; // inside the bundle, "\"-separated
    uint64_t u64Size;
    uint32_t u32Type;   // 1 folder, 2 file
    uint32_t u32Access; // 1 read-only, 3 read-write
    uint8_t u8DeleteAfter;
    uint8_t u8Image;
};
#define OS_FILEPACKAGE_BLOCKRECORDS 2048
#define OS_FILEPACKAGE_BLOCKS 100

EOSSTS OsFilePackageDetailsCreate(OsFilePackageDetails *a_posfilepackagedetails, bool a_blIncludeImages, OsFileProgressCallback a_pfnCallback, uint64_t a_u64User);
EOSSTS OsFilePackageDetailsAddFolder(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szFolder, const char *a_szPrefix, bool a_blRecurse,
                                     bool a_blDeleteAfter);
// Files marked delete-after are deleted only when the bundle was written.
EOSSTS OsFilePackageDetailsWrite(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szOutput, bool a_blOverwrite);
void OsFilePackageDetailsFree(OsFilePackageDetails *a_posfilepackagedetails);

// The parts of the above, also called on their own.
EOSSTS OsFilePackageWalk(OsFilePackageDetails *a_posfilepackagedetails);
EOSSTS OsFilePackageAddFile(OsFilePackageDetails *a_posfilepackagedetails, const OsFileInfo *a_posfileinfo);
EOSSTS OsFilePackageAddEntry(OsFilePackageDetails *a_posfilepackagedetails, const OsFileInfo *a_posfileinfo);
// ForcePackageVxlogZip: 0 a package, 1 a zip bundle, else by the name (".vxlog": a package).
EOSSTS OsFileLogBundleCreate(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szDestination);
// The progress record of the details.
OsFileProgress *OsFilePackageDetailsProgress(OsFilePackageDetails *a_posfilepackagedetails);
// The listed records, block by block; null past the last.
const OsFilePackageRecord *OsFilePackageDetailsRecord(OsFilePackageDetails *a_posfilepackagedetails, uint32_t a_u32Index);
