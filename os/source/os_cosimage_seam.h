// What the image module needs of the shared-memory blocks, the file object and
// the add-in library, in one small internal layer. The calls have the form of
// the platform's own (OsMemSharedAlloc, OsMemSharedRemap, COsFile, ...), so the
// module moves over to them by name when they are there.
#pragma once

#include <cstdint>

#include "os_cosmem.h"
#include "os_cosstring.h"

// Block kinds, as the memory manager numbers them.
#define IMG_SHAREDALLOC_CREATE 1     // the file created anew, replacing one that exists
#define IMG_SHAREDALLOC_CREATETEMP 2 // as 1, the file goes when the block is released
#define IMG_SHAREDALLOC_OPEN 3       // the file must exist; size 0 means its whole length

#define IMG_SHAREDLOCK_NONE 1

#define IMG_SHAREDFLAG_PLAIN 0x8u
#define IMG_SHAREDFLAG_READONLY 0x10u
#define IMG_SHAREDFLAG_SETSIZE 0x20u      // kind 3: grow the file to the block size
#define IMG_SHAREDFLAG_CUTATRELEASE 0x80u // at release, cut the file to the block size
#define IMG_SHAREDFLAG_SEQUENTIAL 0x100u

// A pointer to the requested offset of a view of a_i64View bytes (-1 or 0: to the
// block's end), or NULL with a "mem>>>" line. The block is the file a_szName.
void *ImgMemSharedAlloc(int32_t a_i32Kind, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View,
                        int32_t a_i32Lock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts);
// A new view of the same block, cut at the block's end. On failure NULL, and the
// old view stays valid (the caller still releases it).
void *ImgMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine);
// Releases the view and with it the block (cutting or deleting its file as made).
void ImgMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine);
// The block's record: u64Size the block size, u64Offset and u64View the view.
EOSSTS ImgMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings);

#define IMGSHAREDALLOC(kind, name, size, offset, view, flags) \
    ImgMemSharedAlloc((kind), (name), (size), (offset), (view), IMG_SHAREDLOCK_NONE, (flags), __FILE__, __LINE__, nullptr)
#define IMGSHAREDREMAP(ptr, offset, view) ImgMemSharedRemap((ptr), (offset), (view), __FILE__, __LINE__)
#define IMGSHAREDFREE(ptr) ImgMemSharedFree((ptr), __FILE__, __LINE__)

// The file object's calls the image module makes.
#define IMG_FILEOPEN_CREATEALWAYS 1
#define IMG_FILEOPEN_OPENEXISTING 2
#define IMG_FILEOPEN_OPENALWAYS 3
#define IMG_FILEACCESS_READ 1
#define IMG_FILEACCESS_WRITE 2
#define IMG_FILEACCESS_READWRITE 3

class CImgFile
{
public:
    CImgFile();
    ~CImgFile();
    CImgFile(const CImgFile &) = delete;
    CImgFile &operator=(const CImgFile &) = delete;
    // 0, 0x101 not found, 0x102 access denied, 1 any other failure.
    EOSSTS Open(const char *a_szFilename, int32_t a_i32Mode, int32_t a_i32Access);
    EOSSTS Write(const void *a_pvData, uint32_t a_u32Bytes, uint32_t *a_pu32Written);
    EOSSTS Size(uint64_t *a_pu64Size);
    EOSSTS SetFilePointer64(int64_t a_i64FromStart);
    EOSSTS SetEndOfFile();
    EOSSTS Close();

private:
    int m_iFd;
};

// Plain files only; a missing file is no failure.
EOSSTS ImgFileDelete(const char *a_szFilename);
// A new, empty, uniquely named file in the folder whose name starts with the prefix.
EOSSTS ImgFileGetTempFileName(const char *a_szFolder, char *a_szName, const char *a_szPrefix, uint64_t a_u64Size);

// The reply of the add-in library to its interfaceopen task; NULL without a
// configuration store.
const char *ImgGetOsaddinInfo();
// Tests put their own reply in place of the library's (NULL restores it).
void ImgSetOsaddinInfoForTest(const char *a_szReply);
