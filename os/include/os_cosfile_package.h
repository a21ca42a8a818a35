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
