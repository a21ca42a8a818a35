// The resource writer of PE files, kept apart from the area writer: it works
// on the file's bytes in memory, so that the caller replaces the file whole.
#pragma once

#include <cstdint>
#include <string>

#include "os_cosstring.h"

// Writes the named RCDATA resource (type 1; size 0 deletes it) or the icon
// group numbered by the name from an .ico image (type 2) into the PE file
// held in *a_pstrFile, rebuilding its resource section; the file's
// certificates are dropped, as a changed file no longer matches them.
// a_szPath is only logged. 0, or 1 with the reason logged and *a_pstrFile
// unchanged.
EOSSTS OsResourcePeUpdate(std::string *a_pstrFile, const char *a_szPath, const char *a_szName, int32_t a_i32Type, uint64_t a_u64Size,
                          const void *a_pvData);
