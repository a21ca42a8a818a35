// Helpers shared by the sources of the file module, and the narrow seams through
// which it reads the configuration store, the folder layout and the environment.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "os_cosfile.h"

// Configuration reads by section and tag from the process's store; without a
// store every value is empty text.
#define OS_FILE_CFGTAG_LOGDIRECTORY 16
#define OS_FILE_CFGTAG_TMPDIRECTORY 32
const char *OsFileCfgGet(uint32_t a_u32Section, uint32_t a_u32Tag);
// A special folder of the folder layout by its EOSSPECIALFOLDER value; empty
// for an unknown value or a path that does not fit.
void OsFileCfgGetSpecialFolder(uint32_t a_u32Folder, char *a_szPath, uint64_t a_u64Size);
// An environment variable, or the default when it is missing or empty.
void OsFileCfgGetEnv(const char *a_szName, char *a_szValue, uint64_t a_u64Size, const char *a_szDefault);

// The absolute form of a path, computed lexically ("." and ".." parts folded,
// no link resolved) under the process's full-path lock; false when it does not fit.
bool OsFileLockGetFullPathName(const char *a_szName, char *a_szAbsolute, uint64_t a_u64Size);

// File times.
uint64_t OsFileTimespecToRaw(const struct timespec &a_ts);
void OsFileTimespecToRecord(const struct timespec &a_ts, OsTimeRecord *a_postimerecord);
struct timespec OsFileRecordToTimespec(const OsTimeRecord &a_ostimerecord);

// The system descriptor of an open file object, -1 when it is closed: lets the
// whole-file calls compare the open file with what its name names now.
int OsFileDescriptor(COsFile *a_posfile);

// Creates a new hidden file of an unforeseeable name beside a_szTarget, for
// writing and for its owner only, never through a link; its name goes to
// a_szTemp. The descriptor, or -1 with errno set.
int OsFileCreateTemporaryBeside(const char *a_szTarget, char *a_szTemp, uint64_t a_u64Size);

// Replaces a file's content by a new file written beside it and renamed over
// a_szTarget; see os_cosfile_calls.cpp.
bool OsFileReplaceContent(const char *a_szTarget, const struct stat &a_stOld, const char *a_pData, uint64_t a_u64Count, bool a_blLocked,
                          bool a_blFlushFolder, struct stat *a_pstNew, bool *a_pblNoTemporary);

// The whole content of a file, read through a read-only descriptor of its
// own (no byte lock, and no write to a watch of its folder when it closes);
// false, with errno set, when it cannot be opened or read.
bool OsFileReadWholeReadOnly(const char *a_szPath, std::string *a_pstr);

// The object's console input buffer pointer (allocated by the console calls,
// freed with the object); null for an object without state.
char **OsFileConsoleBuffer(COsFile *a_posfile);

// How many system byte-range lock attempts the process has made; lets tests
// count the tries of a lock with a time-out.
uint64_t OsFileLockAttempts();

// True when the text holds "*" or "?".
bool OsFileHasWildcard(const char *a_szText);
// Case-sensitive match with "*" and "?".
bool OsFileMatchPattern(const char *a_szPattern, const char *a_szName);
