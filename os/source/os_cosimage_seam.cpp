// The image module's layer over file-backed blocks (POSIX files and mmap), the
// file object and the add-in library. Each block has exactly one view at a time,
// which is all the image module ever holds of a block.
#include "os_cosimage_seam.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"

namespace
{
// Gives the image module memory blocks backed by mapped files, a small file object and the add-in
// library's cached reply. ImgMemSharedAlloc opens and sizes a file, MapView maps a part of it, and
// the block goes into s_vecBlocks; from then on the caller's pointer is the key by which remap,
// settings and free find the record. A remap replaces that key, so the newest pointer is the one
// that counts. The list is guarded by s_mutexBlocks and the add-in state by its own mutex, while a
// CImgFile has no lock.
const uint64_t kGranularity = 65536;

// One record per block, created by ImgMemSharedAlloc and deleted by ImgMemSharedFree. pu8Map is
// null while nothing is mapped and iFd is -1 while no file is open, which lets CloseBlock take a
// record at any stage.
struct ImgBlock
{
    int iFd;
    int32_t i32Kind;
    uint32_t u32Flags;
    uint64_t u64Size;    // the block's size
    uint64_t u64Section; // bytes of the file that may be mapped
    uint8_t *pu8Map;     // the mapping, from an aligned offset
    uint64_t u64MapLength;
    uint64_t u64Offset; // the view asked for
    uint64_t u64View;
    char szName[512];
};

std::mutex s_mutexBlocks;
std::vector<ImgBlock *> s_vecBlocks;

uint64_t PageSize()
{
    static const uint64_t u64Page = (uint64_t)sysconf(_SC_PAGESIZE);
    return u64Page;
}

bool FileLength(int a_iFd, uint64_t *a_pu64Length)
{
    struct stat st;
    if (fstat(a_iFd, &st) != 0)
    {
        return false;
    }
    *a_pu64Length = (uint64_t)st.st_size;
    return true;
}

// Maps a view of the block; the view never passes the block's end nor the file's.
void *MapView(ImgBlock *a_pblock, uint64_t a_u64Offset, int64_t a_i64View)
{
    uint64_t u64File = 0;
    if (!FileLength(a_pblock->iFd, &u64File))
    {
        return nullptr;
    }
    // The file may be shorter than the block, and touching a mapped page past the file's end
    // raises SIGBUS, so the smaller length is the limit. The length is read afresh at each mapping
    // because the file can change.
    const uint64_t u64Limit = a_pblock->u64Size < u64File ? a_pblock->u64Size : u64File;
    if (a_u64Offset >= u64Limit)
    {
        OSLOG(64, "mem>>> The offset is larger than the file...<%s> %llu %llu", a_pblock->szName, (unsigned long long)a_u64Offset,
              (unsigned long long)u64Limit);
        return nullptr;
    }
    uint64_t u64View = u64Limit - a_u64Offset;
    if (a_i64View > 0 && (uint64_t)a_i64View < u64View)
    {
        u64View = (uint64_t)a_i64View;
    }
    // mmap takes only page-aligned offsets, so the mapping starts at the page boundary below and
    // is longer by the difference. With 4096-byte pages and a limit of 100000, offset 70000 maps
    // from 69632 for 30000 + 368 bytes, and the caller gets the address 368 bytes in.
    const uint64_t u64Aligned = a_u64Offset - (a_u64Offset % PageSize());
    const uint64_t u64Length = u64View + (a_u64Offset - u64Aligned);
    const bool blReadOnly = (a_pblock->u32Flags & IMG_SHAREDFLAG_READONLY) != 0;
    // A view that is only read is faulted in at once; a written one page by page
    // (populating it first would fault every page twice).
    void *pv = mmap(nullptr, u64Length, blReadOnly ? PROT_READ : (PROT_READ | PROT_WRITE), MAP_SHARED | (blReadOnly ? MAP_POPULATE : 0),
                    a_pblock->iFd, (off_t)u64Aligned);
    if (pv == MAP_FAILED)
    {
        OSLOG(64, "mem>>> MapViewOfFile failed...<%s> %llu %llu errno=%d", a_pblock->szName, (unsigned long long)a_u64Offset,
              (unsigned long long)u64View, errno);
        return nullptr;
    }
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (!blReadOnly && u64Length >= 65536)
    {
        // One call makes a large written view's pages present and writable, not
        // one fault per page; a kernel without it takes the faults as they come.
        madvise(pv, u64Length, MADV_POPULATE_WRITE);
    }
    if (a_pblock->u32Flags & IMG_SHAREDFLAG_SEQUENTIAL)
    {
        madvise(pv, u64Length, MADV_SEQUENTIAL);
    }
    a_pblock->pu8Map = (uint8_t *)pv;
    a_pblock->u64MapLength = u64Length;
    a_pblock->u64Offset = a_u64Offset;
    a_pblock->u64View = u64View;
    return a_pblock->pu8Map + (a_u64Offset - u64Aligned);
}

// Rebuilds from the record the pointer MapView returned: the mapping's base plus the offset's
// distance into its page (70000 % 4096 = 368). Both must use the same sum, or no block would be
// found again.
uint8_t *ViewAddress(const ImgBlock *a_pblock)
{
    return a_pblock->pu8Map + (a_pblock->u64Offset % PageSize());
}

// The caller holds s_mutexBlocks. Only the exact pointer handed out matches, not an address
// further inside the view.
ImgBlock *FindLocked(void *a_pvMem)
{
    for (ImgBlock *p : s_vecBlocks)
    {
        if (p->pu8Map && ViewAddress(p) == a_pvMem)
        {
            return p;
        }
    }
    return nullptr;
}

// Unmaps, cuts, closes and deletes in that order; the record itself stays for the caller to
// delete. The cut needs the open descriptor, so it comes before close: a 100000-byte block whose
// file was rounded up to 131072 leaves a file of 100000 bytes when the cut flag is set.
void CloseBlock(ImgBlock *a_pblock)
{
    if (a_pblock->pu8Map)
    {
        munmap(a_pblock->pu8Map, a_pblock->u64MapLength);
        a_pblock->pu8Map = nullptr;
    }
    if (a_pblock->iFd >= 0)
    {
        if ((a_pblock->u32Flags & IMG_SHAREDFLAG_CUTATRELEASE) && ftruncate(a_pblock->iFd, (off_t)a_pblock->u64Size) != 0)
        {
            OSLOG(64, "mem>>> SetEndOfFile failed...<%s>", a_pblock->szName);
        }
        close(a_pblock->iFd);
        a_pblock->iFd = -1;
    }
    if (a_pblock->i32Kind == IMG_SHAREDALLOC_CREATETEMP)
    {
        unlink(a_pblock->szName);
    }
}
} // namespace

// Opens, sizes, maps and registers in that order, and the status stays a failure until a view
// exists. The block enters the list only when complete, so other threads never see half of one and
// the lock is not held during file work.
void *ImgMemSharedAlloc(int32_t a_i32Kind, const char *a_szName, uint64_t a_u64Size, uint64_t a_u64Offset, int64_t a_i64View,
                        int32_t a_i32Lock, uint32_t a_u32Flags, const char *a_szFile, int a_iLine, EOSSTS *a_peossts)
{
    (void)a_i32Lock;
    EOSSTS eosstsDummy;
    EOSSTS *peossts = a_peossts ? a_peossts : &eosstsDummy;
    *peossts = OS_STS_FAILURE;
    if (!a_szName || !a_szName[0])
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> a_szName is null...");
        return nullptr;
    }
    ImgBlock *pblock = new (std::nothrow) ImgBlock();
    if (!pblock)
    {
        return nullptr;
    }
    pblock->iFd = -1;
    pblock->i32Kind = a_i32Kind;
    pblock->u32Flags = a_u32Flags;
    SStrCpy(pblock->szName, sizeof(pblock->szName), a_szName);
    auto fail = [&]() -> void * {
        CloseBlock(pblock);
        delete pblock;
        return nullptr;
    };

    const bool blReadOnly = a_i32Kind == IMG_SHAREDALLOC_OPEN && (a_u32Flags & IMG_SHAREDFLAG_READONLY);
    // A created file has to be writable, and MapView and ImgMemSharedFree go by the stored flag,
    // so the creating kinds drop it.
    if (a_i32Kind != IMG_SHAREDALLOC_OPEN)
    {
        pblock->u32Flags &= ~IMG_SHAREDFLAG_READONLY;
    }
    switch (a_i32Kind)
    {
    case IMG_SHAREDALLOC_CREATE:
    case IMG_SHAREDALLOC_CREATETEMP:
        pblock->iFd = open(a_szName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        break;
    case IMG_SHAREDALLOC_OPEN:
        pblock->iFd = open(a_szName, (blReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        break;
    default:
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> Unrecognized a_eossharedalloc...<%d>", (int)a_i32Kind);
        return fail();
    }
    if (pblock->iFd < 0)
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> CreateFile failed...<%s> %d", a_szName, (int)a_i32Kind);
        pblock->i32Kind = 0; // nothing of ours to delete
        return fail();
    }
    uint64_t u64File = 0;
    if (!FileLength(pblock->iFd, &u64File))
    {
        return fail();
    }
    uint64_t u64Size = a_u64Size;
    if (a_i32Kind == IMG_SHAREDALLOC_OPEN)
    {
        if (u64File == 0)
        {
            OSLOGAT(a_szFile, a_iLine, 64, "mem>>> attempt to open a 0-length shared memory file...<%s>", a_szName);
            fail();
            *peossts = OS_STS_NODATA;
            return nullptr;
        }
        if (u64Size == 0)
        {
            u64Size = u64File;
        }
    }
    // The upper bound leaves room for one granule, so the rounding below cannot pass INT64_MAX.
    if (u64Size == 0 || u64Size > (uint64_t)INT64_MAX - kGranularity)
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> CreateFileMapping failed...<%s>", a_szName);
        return fail();
    }
    // The file is sized in steps of 65536 while the block keeps its exact size: 100000 gives
    // (100000 + 65535) / 65536 = 2 steps, or 131072 bytes, yet views still end at 100000.
    const uint64_t u64Rounded = (u64Size + kGranularity - 1) / kGranularity * kGranularity;
    if (a_i32Kind != IMG_SHAREDALLOC_OPEN || (a_u32Flags & IMG_SHAREDFLAG_SETSIZE))
    {
        if (ftruncate(pblock->iFd, (off_t)u64Rounded) != 0)
        {
            OSLOGAT(a_szFile, a_iLine, 64, "mem>>> SetEndOfFile failed...<%s>", a_szName);
            return fail();
        }
    }
    else if (u64File < u64Size)
    {
        // A block larger than its file: a read-only one cannot grow it.
        if (blReadOnly || ftruncate(pblock->iFd, (off_t)u64Size) != 0)
        {
            OSLOGAT(a_szFile, a_iLine, 64, "mem>>> CreateFileMapping failed...<%s>", a_szName);
            return fail();
        }
    }
    pblock->u64Size = u64Size;
    void *pv = MapView(pblock, a_u64Offset, a_i64View);
    if (!pv)
    {
        return fail();
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexBlocks);
        s_vecBlocks.push_back(pblock);
    }
    *peossts = OS_STS_SUCCESS;
    return pv;
}

// Moves the block's view to another part of the file. The lock is held throughout because
// FindLocked reads the fields being changed. After success the old pointer is dead, and later
// calls must pass the returned one.
void *ImgMemSharedRemap(void *a_pvMem, uint64_t a_u64Offset, int64_t a_i64View, const char *a_szFile, int a_iLine)
{
    std::lock_guard<std::mutex> lock(s_mutexBlocks);
    ImgBlock *pblock = FindLocked(a_pvMem);
    if (!pblock)
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> Manage didn't find mapping...%p", a_pvMem);
        return nullptr;
    }
    uint8_t *pu8Old = pblock->pu8Map;
    const uint64_t u64OldLength = pblock->u64MapLength;
    const uint64_t u64OldOffset = pblock->u64Offset;
    const uint64_t u64OldView = pblock->u64View;
    // The new mapping is made while the old one still stands, so a failure can put the old fields
    // back and the caller's pointer goes on working.
    pblock->pu8Map = nullptr;
    void *pv = MapView(pblock, a_u64Offset, a_i64View);
    if (!pv)
    {
        pblock->pu8Map = pu8Old;
        pblock->u64MapLength = u64OldLength;
        pblock->u64Offset = u64OldOffset;
        pblock->u64View = u64OldView;
        return nullptr;
    }
    munmap(pu8Old, u64OldLength);
    return pv;
}

// Takes the record off the list under the lock, then unmaps and closes outside it, as no other
// call can find the block by then. A null pointer is accepted; an unknown one is logged and left
// alone.
void ImgMemSharedFree(void *a_pvMem, const char *a_szFile, int a_iLine)
{
    if (!a_pvMem)
    {
        return;
    }
    ImgBlock *pblock = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutexBlocks);
        pblock = FindLocked(a_pvMem);
        if (pblock)
        {
            for (auto it = s_vecBlocks.begin(); it != s_vecBlocks.end(); ++it)
            {
                if (*it == pblock)
                {
                    s_vecBlocks.erase(it);
                    break;
                }
            }
        }
    }
    if (!pblock)
    {
        OSLOGAT(a_szFile, a_iLine, 64, "mem>>> Manage didn't find mapping...%p", a_pvMem);
        return;
    }
    if (!(pblock->u32Flags & IMG_SHAREDFLAG_READONLY) && pblock->pu8Map)
    {
        // MS_ASYNC does not wait for the disk, so a return does not mean the data is stored there.
        msync(pblock->pu8Map, pblock->u64MapLength, MS_ASYNC);
    }
    CloseBlock(pblock);
    delete pblock;
}

EOSSTS ImgMemGetSettings(void *a_pvMem, OsMemSettings *a_posmemsettings)
{
    if (!a_posmemsettings)
    {
        return OS_STS_FAILURE;
    }
    std::lock_guard<std::mutex> lock(s_mutexBlocks);
    ImgBlock *pblock = FindLocked(a_pvMem);
    if (!pblock)
    {
        OSLOG(64, "mem>>> Manage didn't find mapping...%p", a_pvMem);
        return OS_STS_FAILURE;
    }
    memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
    a_posmemsettings->pvMem = a_pvMem;
    a_posmemsettings->eosmemtype = OS_MEMTYPE_MAP;
    a_posmemsettings->u64Size = pblock->u64Size;
    a_posmemsettings->u64Offset = pblock->u64Offset;
    a_posmemsettings->u64View = pblock->u64View;
    SStrCpy(a_posmemsettings->szName, sizeof(a_posmemsettings->szName), pblock->szName);
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The file object

CImgFile::CImgFile() : m_iFd(-1)
{
}

CImgFile::~CImgFile()
{
    Close();
}

EOSSTS CImgFile::Open(const char *a_szFilename, int32_t a_i32Mode, int32_t a_i32Access)
{
    Close();
    if (!a_szFilename)
    {
        return OS_STS_BADARG;
    }
    int iFlags = O_CLOEXEC;
    switch (a_i32Access)
    {
    case IMG_FILEACCESS_READ:
        iFlags |= O_RDONLY;
        break;
    case IMG_FILEACCESS_WRITE:
        iFlags |= O_WRONLY;
        break;
    case IMG_FILEACCESS_READWRITE:
        iFlags |= O_RDWR;
        break;
    default:
        return OS_STS_BADARG;
    }
    switch (a_i32Mode)
    {
    case IMG_FILEOPEN_CREATEALWAYS:
        iFlags |= O_CREAT | O_TRUNC;
        break;
    case IMG_FILEOPEN_OPENEXISTING:
        break;
    case IMG_FILEOPEN_OPENALWAYS:
        iFlags |= O_CREAT;
        break;
    default:
        return OS_STS_BADARG;
    }
    m_iFd = open(a_szFilename, iFlags, 0666);
    if (m_iFd < 0)
    {
        return errno == ENOENT ? OS_STS_FILE_NOTFOUND : (errno == EACCES ? OS_STS_FILE_ACCESSDENIED : OS_STS_FAILURE);
    }
    return OS_STS_SUCCESS;
}

// Writes all bytes or reports failure, going on after short and interrupted writes. On failure the
// count stays 0 even if some bytes reached the file, so it cannot be used to resume. Null data is
// accepted with 0 bytes.
EOSSTS CImgFile::Write(const void *a_pvData, uint32_t a_u32Bytes, uint32_t *a_pu32Written)
{
    if (a_pu32Written)
    {
        *a_pu32Written = 0;
    }
    if (m_iFd < 0 || (!a_pvData && a_u32Bytes))
    {
        return OS_STS_BADARG;
    }
    const uint8_t *pu8 = (const uint8_t *)a_pvData;
    uint32_t u32Done = 0;
    while (u32Done < a_u32Bytes)
    {
        const ssize_t n = write(m_iFd, pu8 + u32Done, a_u32Bytes - u32Done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return OS_STS_FAILURE;
        }
        u32Done += (uint32_t)n;
    }
    if (a_pu32Written)
    {
        *a_pu32Written = u32Done;
    }
    return OS_STS_SUCCESS;
}

EOSSTS CImgFile::Size(uint64_t *a_pu64Size)
{
    if (m_iFd < 0 || !a_pu64Size)
    {
        return OS_STS_BADARG;
    }
    return FileLength(m_iFd, a_pu64Size) ? OS_STS_SUCCESS : OS_STS_FAILURE;
}

EOSSTS CImgFile::SetFilePointer64(int64_t a_i64FromStart)
{
    if (m_iFd < 0)
    {
        return OS_STS_BADARG;
    }
    return lseek(m_iFd, (off_t)a_i64FromStart, SEEK_SET) < 0 ? OS_STS_FAILURE : OS_STS_SUCCESS;
}

// Makes the file end at the current position, cutting or lengthening it: SetFilePointer64(1000)
// followed by this call gives 1000 bytes. The file has to be open for writing.
EOSSTS CImgFile::SetEndOfFile()
{
    if (m_iFd < 0)
    {
        return OS_STS_BADARG;
    }
    const off_t off = lseek(m_iFd, 0, SEEK_CUR);
    return (off < 0 || ftruncate(m_iFd, off) != 0) ? OS_STS_FAILURE : OS_STS_SUCCESS;
}

EOSSTS CImgFile::Close()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
        m_iFd = -1;
    }
    return OS_STS_SUCCESS;
}

EOSSTS ImgFileDelete(const char *a_szFilename)
{
    if (!a_szFilename || !a_szFilename[0])
    {
        return OS_STS_BADARG;
    }
    if (unlink(a_szFilename) != 0 && errno != ENOENT)
    {
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// mkstemp both picks the name and creates the file, so no other process can take the name in
// between. The file stays and is the caller's to delete.
EOSSTS ImgFileGetTempFileName(const char *a_szFolder, char *a_szName, const char *a_szPrefix, uint64_t a_u64Size)
{
    if (!a_szFolder || !a_szName || !a_szPrefix || !a_u64Size)
    {
        return OS_STS_BADARG;
    }
    char szTemplate[PATH_MAX];
    const char *szFolder = a_szFolder[0] ? a_szFolder : "/tmp";
    const size_t sizetFolder = strlen(szFolder);
    const char *szSep = (sizetFolder && szFolder[sizetFolder - 1] == '/') ? "" : "/";
    // An empty folder and the prefix "img" give "/tmp/imgXXXXXX", whose six X characters mkstemp
    // replaces.
    if (snprintf(szTemplate, sizeof(szTemplate), "%s%s%sXXXXXX", szFolder, szSep, a_szPrefix) >= (int)sizeof(szTemplate))
    {
        return OS_STS_OVERFLOW;
    }
    const int iFd = mkstemp(szTemplate);
    if (iFd < 0)
    {
        return OS_STS_FAILURE;
    }
    close(iFd);
    // A name of 14 characters needs a buffer of at least 15. With a smaller one the caller would
    // never learn the name, so the file is removed again.
    if ((uint64_t)strlen(szTemplate) >= a_u64Size)
    {
        unlink(szTemplate);
        return OS_STS_OVERFLOW;
    }
    SStrCpy(a_szName, a_u64Size, szTemplate);
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The add-in library: "osaddin.so" beside the program, asked once per process.

namespace
{
typedef const char *(*OsaddinEntryFunction)(const char *a_szTask);

std::mutex s_mutexAddin;
bool s_blAddinAsked = false;
char s_szAddinReply[2048];
const char *s_szAddinTest = nullptr;

const char kSuccessReply[] = "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000001'>\n"
                             "\t<status>success</status>\n"
                             "</task>\n";

// Fills s_szAddinReply; the caller holds s_mutexAddin. The built-in success reply goes in first,
// so each early return, and a library that answers null, still leaves a usable reply.
void AskAddin()
{
    SStrCpy(s_szAddinReply, sizeof(s_szAddinReply), kSuccessReply);
    char szPath[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n <= 0)
    {
        return;
    }
    szPath[n] = 0;
    char *pszSlash = strrchr(szPath, '/');
    if (!pszSlash)
    {
        return;
    }
    // Cuts behind the last slash, so "/opt/app/prog" leads to "/opt/app/osaddin.so".
    pszSlash[1] = 0;
    SStrCat(szPath, sizeof(szPath), "osaddin.so");
    // The library stays loaded for the process: the functions it publishes are
    // called through their addresses.
    void *pvLibrary = dlopen(szPath, RTLD_NOW | RTLD_LOCAL);
    if (!pvLibrary)
    {
        return;
    }
    auto pfnEntry = (OsaddinEntryFunction)dlsym(pvLibrary, "OsaddinEntry");
    if (!pfnEntry)
    {
        OSLOG(64, "SharedLibraryGetProc failed...");
        return;
    }
    const char szTask[] = "<task bytes='00000000000000000080' id='00000000000000000001' reply='00000000000000000000'>\n"
                          "\t<interfaceopen/>\n"
                          "</task>\n";
    const char *szReply = pfnEntry(szTask);
    if (szReply)
    {
        SStrNcpy(s_szAddinReply, sizeof(s_szAddinReply), szReply, sizeof(s_szAddinReply) - 1);
    }
}
} // namespace

const char *ImgGetOsaddinInfo()
{
    if (!g_poscfg)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s_mutexAddin);
    // A test reply wins without loading the library or marking it as asked.
    if (s_szAddinTest)
    {
        return s_szAddinTest;
    }
    if (!s_blAddinAsked)
    {
        // Set before the call, so a missing library is not tried again. The lock stays held while
        // the add-in answers, and other threads wait for the finished text. The buffer is not
        // written again after that, so the returned pointer stays good.
        s_blAddinAsked = true;
        AskAddin();
    }
    return s_szAddinReply;
}

// Keeps the pointer and not a copy, so the string has to stay alive until another value is set and
// nobody uses the old one.
void ImgSetOsaddinInfoForTest(const char *a_szReply)
{
    std::lock_guard<std::mutex> lock(s_mutexAddin);
    s_szAddinTest = a_szReply;
}
