// The resource writer of PE files, kept apart from the area writer: it works
// on the file's bytes in memory, so that the caller replaces the file whole.
#pragma once

#include <cstdint>
#include <string>

#include "os_cosstring.h"

// Little-endian fields of PE files, read from their bytes.
inline uint16_t RdU16(const uint8_t *a_pu8)
{
    return (uint16_t)(a_pu8[0] | (a_pu8[1] << 8));
}

inline uint32_t RdU32(const uint8_t *a_pu8)
{
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}

// A UTF-16 unit in upper case, as resource names compare: ASCII letters only.
inline uint16_t PeUpper(uint16_t a_u16)
{
    return (a_u16 >= 'a' && a_u16 <= 'z') ? (uint16_t)(a_u16 - 32) : a_u16;
}

// Writes the named RCDATA resource (type 1; size 0 deletes it) or the icon
// group numbered by the name from an .ico image (type 2) into the PE file
// held in *a_pstrFile, rebuilding its resource section; the file's
// certificates are dropped, as a changed file no longer matches them.
// a_szPath is only logged. 0, or 1 with the reason logged and *a_pstrFile
// unchanged.
EOSSTS OsResourcePeUpdate(std::string *a_pstrFile, const char *a_szPath, const char *a_szName, int32_t a_i32Type, uint64_t a_u64Size,
                          const void *a_pvData);
