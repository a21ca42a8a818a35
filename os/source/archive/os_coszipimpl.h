// The implementation of COsZip, shared by its writer, its reader and the
// package passwords.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os_coszip.h"

// Views of input files and of the archive being read, and the deflate and
// inflate output buffer.
#define OS_ZIP_VIEWSIZE 0x2000000u
// Counts the terminator, so a text member of this size holds at most 511 characters.
#define OS_ZIP_TEXTSIZE 512

// The traditional PKWARE cipher's three keys.
struct OsZipKeys
{
    // The cipher changes these keys with each plaintext byte, so a stream has to pass through in
    // order from its first byte, though it may be split into blocks of any size.
    uint32_t au32Key[3];
};
void OsZipKeysInit(OsZipKeys *a_poszipkeys, const char *a_szPassword);
void OsZipEncrypt(OsZipKeys *a_poszipkeys, uint8_t *a_pu8Data, uint64_t a_u64Size);
void OsZipDecrypt(OsZipKeys *a_poszipkeys, uint8_t *a_pu8Data, uint64_t a_u64Size);

// Little-endian fields.
inline uint16_t ZipGet16(const uint8_t *a_pu8)
{
    // Built byte by byte, so the pointer needs no alignment and the host's byte order plays no
    // part: 0x34 0x12 gives 0x1234.
    return (uint16_t)(a_pu8[0] | (a_pu8[1] << 8));
}
inline uint32_t ZipGet32(const uint8_t *a_pu8)
{
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}
inline uint64_t ZipGet64(const uint8_t *a_pu8)
{
    return (uint64_t)ZipGet32(a_pu8) | ((uint64_t)ZipGet32(a_pu8 + 4) << 32);
}
// Keeps the low 16 bits of its argument, so 0xFFFFFFFF is stored as FF FF.
inline void ZipPut16(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = (uint8_t)a_u32;
    a_pu8[1] = (uint8_t)(a_u32 >> 8);
}
inline void ZipPut32(uint8_t *a_pu8, uint32_t a_u32)
{
    ZipPut16(a_pu8, a_u32 & 0xFFFF);
    ZipPut16(a_pu8 + 2, a_u32 >> 16);
}
inline void ZipPut64(uint8_t *a_pu8, uint64_t a_u64)
{
    ZipPut32(a_pu8, (uint32_t)a_u64);
    ZipPut32(a_pu8 + 4, (uint32_t)(a_u64 >> 32));
}

// The normalised end record.
struct OsZipEnd
{
    // 64 bits wide for ZIP64; the classic record has only 16 bits for the entry count and 32 for
    // the size and the offset.
    uint64_t u64Entries;
    uint64_t u64CentralSize;
    uint64_t u64CentralOffset;
    uint64_t u64EndOffset; // where the first end record (ZIP64 or classic) starts
};

// Hand this object on by pointer or reference: a member-wise copy would hold the same m_fdArchive
// and the same two buffer pointers as the first.
class COsZipImpl
{
public:
    COsZipImpl();
    ~COsZipImpl();

    EOSSTS CompressStart(const char *a_szArchive, const char *a_szPassword, bool a_blPrefix);
    EOSSTS CompressItem(const OsFileInfo *a_posfileinfo, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                        const char *a_szPassword, const char *a_szEntryName, const char *a_szPackageType);
    EOSSTS CompressFinalize(bool a_blFailed, const char *a_szComment);
    EOSSTS CompressWalk(const char *a_szSource, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, int32_t a_i32Depth);
    EOSSTS Decompress(const char *a_szArchive, const char *a_szPassword, const char *a_szDestination, OsFileProgressCallback a_pfnCallback,
                      OsFileProgress *a_posfileprogress, bool a_blLift);

    char m_szBaseFolder[OS_ZIP_TEXTSIZE];
    char m_szArchive[OS_ZIP_TEXTSIZE];

private:
    EOSSTS WriteAt(const void *a_pvData, uint64_t a_u64Size, uint64_t a_u64Offset);
    // A ZIP local header stands before the data yet has fields for its CRC and compressed size,
    // which are known only once the data has been processed.
    EOSSTS ItemData(int a_fd, uint64_t a_u64Size, bool a_blDeflate, const char *a_szPassword, uint32_t *a_pu32Crc, uint64_t *a_pu64Written,
                    bool a_blZip64, uint16_t a_u16Time, uint8_t *a_pu8Local, uint32_t a_u32LocalSize, OsFileProgressCallback a_pfnCallback,
                    OsFileProgress *a_posfileprogress, const char *a_szPath);
    void AddCentral(const uint8_t *a_pu8Local, const std::string &a_strName, uint64_t a_u64Size, uint64_t a_u64Compressed, uint64_t a_u64Offset,
                    uint32_t a_u32Attributes, const std::string &a_strComment);

    EOSSTS ReadEnd(int a_fd, uint64_t a_u64FileSize, const char *a_szArchive, OsZipEnd *a_poszipend);
    EOSSTS Extract(int a_fd, uint64_t a_u64FileSize, const OsZipEnd *a_poszipend, const char *a_szPassword, const char *a_szDestination,
                   OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress);
    // In the ZIP format method 0 means stored and 8 deflated; flag bit 0 marks an encrypted entry,
    // whose compressed size includes the cipher's 12-byte header.
    EOSSTS ExtractData(int a_fd, uint64_t a_u64FileSize, uint64_t a_u64Offset, uint64_t a_u64Compressed, uint64_t a_u64Size, uint16_t a_u16Method,
                       uint16_t a_u16Flags, uint32_t a_u32Crc, const char *a_szPassword, int a_fdOut, const char *a_szName,
                       OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress);

    int m_fdArchive;
    char m_szTemporary[OS_ZIP_TEXTSIZE];
    uint64_t m_u64Position;
    // The central directory follows the entries in a ZIP, so its records have to be kept until the
    // entries are written.
    std::vector<uint8_t> m_vecCentral;
    uint64_t m_u64Entries;
    char m_szPassword[OS_ZIP_TEXTSIZE];
    char m_szPrefix[OS_ZIP_TEXTSIZE];
    uint8_t *m_pu8View;
    uint8_t *m_pu8Out;
};

// The answer of the maker's-network test; tests put their own in its place.
typedef bool (*OsZipNetworkProbe)(int a_iMode);
void OsZipSetNetworkProbe(OsZipNetworkProbe a_pfnProbe);
bool OsZipIsInternalNetwork(int a_iMode);
