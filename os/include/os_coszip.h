// Zip archives: the writer (raw deflate, ZIP64, traditional PKWARE
// encryption, the package comment of log packages) and the reader, which
// refuses entries that would land outside the destination, never writes
// through a symbolic link and never writes more than an entry declares.
#pragma once

#include <cstdint>

#include "os_cosfile.h"
#include "os_cosfile_package.h"
#include "os_cosstring.h"

class COsZipImpl;

class COsZip
{
public:
    COsZip();
    ~COsZip();
    COsZip(const COsZip &) = delete;
    COsZip &operator=(const COsZip &) = delete;

    // The archive is written under a temporary name beside it and takes its
    // own name only when CompressFinalize completes it.
    EOSSTS CompressStart(const char *a_szArchive, const char *a_szPassword, bool a_blPrefix);
    // a_szPackageType "5" (service) or "7" (trace) gives the entry its package comment.
    EOSSTS CompressItem(const OsFileInfo *a_posfileinfo, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                        const char *a_szPassword, const char *a_szEntryName, const char *a_szPackageType);
    EOSSTS CompressFinalize(bool a_blFailed, const char *a_szComment);
    EOSSTS Compress(const char *a_szArchive, const char *a_szPassword, const char *a_szComment, const char *a_szSource, bool a_blDeflate,
                    OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress);
    // Extracts into an existing folder. 0x101 archive or folder missing, 0x102
    // wrong or missing password, 1 any other failure (an entry refused for its
    // name included, after the others were extracted), or a callback's answer.
    EOSSTS Decompress(const char *a_szArchive, const char *a_szPassword, const char *a_szDestination, OsFileProgressCallback a_pfnCallback,
                      OsFileProgress *a_posfileprogress, bool a_blLift);
    EOSSTS GetBaseFolder(char *a_szBuffer, uint64_t a_u64Size);
    EOSSTS GetArchiveName(char *a_szBuffer, uint64_t a_u64Size);

private:
    COsZipImpl *m_poszipimpl;
};

// The default archive comment (at most 8,192 bytes); empty or null clears it.
void OsZipSetDefaultComment(const char *a_szComment);

// What an extraction may write at most: entries and uncompressed bytes of one
// archive. Defaults: OS_ZIP_MAXENTRIES and OS_ZIP_MAXBYTES; 0 restores a default.
#define OS_ZIP_MAXENTRIES 1048576ull
#define OS_ZIP_MAXBYTES (64ull << 30)
void OsZipSetExtractLimits(uint64_t a_u64MaxEntries, uint64_t a_u64MaxBytes);

// Package passwords of the kinds "service" and "trace"; an empty text on any
// failure. The answer lives in a buffer of the calling thread, overwritten by
// its next call.
const char *OsZipGetPackagePassword(const char *a_szKind, const char *a_szBrand, const char *a_szToken);
// The token of a password, for the maker's token tools only; null otherwise.
const char *OsZipMakePackageToken(const char *a_szKind, const char *a_szBrand, const char *a_szPassword);
