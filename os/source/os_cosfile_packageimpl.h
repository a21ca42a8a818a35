// What the package, split-file and log-bundle code share inside the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os_cosfile_package.h"

// A stream coded from bytes in memory (handler 3), for texts that stand in for a file.
EOSSTS OsFileCompressMemory(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szName, const uint8_t *a_pu8Data, uint64_t a_u64Size);
// Restores a stream into a_szName inside the open folder, never through a link.
EOSSTS OsFileDecompressFileAt(int a_fdFolder, const char *a_szName, uint64_t *a_pu64Restored, COsFile *a_posfileSource, OsFileProgressCallback a_pfnCallback,
                              OsFileProgress *a_posfileprogress);

// The components of a stored name below a destination ("/" and "\" both
// separate; "." and empty ones are dropped); false for a name that is
// absolute, carries a drive letter, holds ".." or a NUL.
bool OsFileSafeComponents(const uint8_t *a_pu8Name, uint32_t a_u32Length, std::vector<std::string> *a_pvecComponents, bool *a_pblFolder);
// Opens, making them when asked, the first a_sizetCount folders below
// a_fdBase, each without following a link; the last one's descriptor or -1.
int OsFileOpenFolders(int a_fdBase, const std::vector<std::string> &a_vecComponents, size_t a_sizetCount, bool a_blMake, std::string *a_pstrFirstMade);
