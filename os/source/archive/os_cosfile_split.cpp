// Split compressed files: VPLSPL01 streams inside an open file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "os_cosfile_package.h"
#include "os_cosfile_packageimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Size in bytes of the record that opens a stream: 8 of magic, then five 32-bit little-endian
// fields at 8, 12, 16, 20 and 24 for record length, length-prefix width, file size low, file size
// high and piece size. CompressStream writes these offsets and DecompressStream reads them, so
// both change together.
const uint32_t c_u32Record = 28;

inline void Put32(uint8_t *a_pu8, uint32_t a_u32)
{
    for (int i = 0; i < 4; i++)
    {
        a_pu8[i] = (uint8_t)(a_u32 >> (8 * i));
    }
}

// The bytes are widened before the shift; a byte of 0x80 or more shifted by 24 as a plain int
// would run into the sign bit.
inline uint32_t Get32(const uint8_t *a_pu8)
{
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}

// Mode 1: the transform stage for small text-like files, run-length alone for the rest.
uint32_t ChooseHandler(const char *a_szSource, uint64_t a_u64Size, COsFile *a_posfile)
{
    std::string strPath = a_szSource;
    for (char &ch : strPath)
    {
        ch = (ch >= 'A' && ch <= 'Z') ? (char)(ch - 'A' + 'a') : ch;
    }
    // The last dot of the whole path counts, not of the file name alone: "a.d/readme" yields
    // ".d/readme", which matches no entry and so gets handler 3.
    const size_t sizetDot = strPath.rfind('.');
    const std::string strExtension = sizetDot == std::string::npos ? "" : strPath.substr(sizetDot);
    static const char *const c_aszText[] = {".hst", ".idp", ".inf", ".ini", ".list", ".log", ".profile", ".txt", ".xml"};
    if (std::find_if(std::begin(c_aszText), std::end(c_aszText), [&](const char *sz) { return strExtension == sz; }) == std::end(c_aszText))
    {
        return 3;
    }
    // The two name tests search the whole lowered path, so a folder called "trace_1" is enough for
    // a ".log" file to be judged by its content.
    if ((strPath.find("trace_") != std::string::npos || strPath.find("dsp") != std::string::npos) && strExtension == ".log")
    {
        if (a_u64Size < 32)
        {
            return 2;
        }
        uint8_t au8[32];
        uint32_t u32Read = 0;
        uint32_t u32Handler = 2;
        if (a_posfile->Read(au8, 32, &u32Read) != OS_STS_SUCCESS || u32Read != 32)
        {
            u32Handler = 3;
        }
        // The first three bytes are not looked at; from the fourth on, a single byte outside tab
        // to carriage return and printable ASCII turns the choice to 3.
        for (int i = 3; i < 32 && u32Handler == 2; i++)
        {
            if (!((au8[i] >= 0x09 && au8[i] <= 0x0D) || (au8[i] >= 0x20 && au8[i] <= 0x7E)))
            {
                u32Handler = 3;
            }
        }
        // The probe moved the file pointer, and CompressStream reads from wherever it stands;
        // without the rewind the stream would lack the first 32 bytes.
        a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
        return u32Handler;
    }
    // The limit is 128 MiB inclusive: a text file of 134217728 bytes gets 2, one byte more gets 3.
    return a_u64Size <= 0x8000000ull ? 2 : 3;
}

// Write takes a 32-bit count, hence chunks of at most 1 GiB. The counter moves after a chunk is
// fully written, so on failure it leaves out the bytes of a partial one.
EOSSTS WriteCounted(COsFile *a_posfile, const void *a_pv, uint64_t a_u64Size, uint64_t *a_pu64Appended, const char *a_szSource)
{
    const uint8_t *pu8 = (const uint8_t *)a_pv;
    while (a_u64Size)
    {
        const uint32_t u32Chunk = a_u64Size > 0x40000000u ? 0x40000000u : (uint32_t)a_u64Size;
        uint32_t u32Written = 0;
        if (a_posfile->Write(pu8, u32Chunk, &u32Written) != OS_STS_SUCCESS || u32Written != u32Chunk)
        {
            OSLOG(1, "Write failed...<%s>", a_szSource);
            return OS_STS_FAILURE;
        }
        pu8 += u32Chunk;
        a_u64Size -= u32Chunk;
        *a_pu64Appended += u32Chunk;
    }
    return OS_STS_SUCCESS;
}

// A short read counts as failure. The size is cut to 32 bits for the call but compared in full, so
// a request of 4 GiB or more returns false.
bool ReadExact(COsFile *a_posfile, void *a_pv, uint64_t a_u64Size)
{
    uint32_t u32Read = 0;
    return a_posfile->Read(a_pv, (uint32_t)a_u64Size, &u32Read) == OS_STS_SUCCESS && u32Read == a_u64Size;
}
} // namespace

namespace
{
// What a stream is made from: an open file, or bytes in memory.
struct SplitSource
{
    // Null selects the memory source in Read. The struct owns neither the file nor the bytes.
    COsFile *posfile;
    const uint8_t *pu8Memory;
    uint64_t u64Position;
    bool Read(uint8_t *a_pu8, uint64_t a_u64)
    {
        if (posfile)
        {
            return ReadExact(posfile, a_pu8, a_u64);
        }
        // No end is known here: the caller must ask for no more in total than the buffer holds, as
        // CompressStream does by stopping at u64Size.
        memcpy(a_pu8, pu8Memory + u64Position, a_u64);
        u64Position += a_u64;
        return true;
    }
};

// Writes the record, then the pieces, each as a 32-bit coded length followed by that many coded
// bytes. Errors set eossts rather than return, so control reaches one exit that frees the buffers
// and reports the count. u64Weight is a copy that the block coder gets by address; what is left in
// it after the last piece is added to the progress.
EOSSTS CompressStream(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szSource, SplitSource &a_splitsource, uint64_t u64Size,
                      uint32_t u32Handler, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, uint64_t u64Weight)
{
    uint64_t u64Appended = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    uint8_t au8Record[c_u32Record];
    memcpy(au8Record, "VPLSPL01", 8);
    Put32(au8Record + 8, c_u32Record);
    Put32(au8Record + 12, 4);
    Put32(au8Record + 16, (uint32_t)u64Size);
    Put32(au8Record + 20, (uint32_t)(u64Size >> 32));
    // A file under two bytes has no pieces, so its piece size is 0; the reader accepts 0 for such
    // sizes and rejects it for larger ones.
    Put32(au8Record + 24, u64Size < 2 ? 0 : OS_FILESPLIT_PIECE);
    uint8_t *pu8Read = nullptr;
    uint8_t *pu8Coded = nullptr;
    uint8_t *pu8Scratch = nullptr;
    uint32_t *pu32Work = nullptr;
    uint32_t *pu32Template = nullptr;
    uint32_t u32IndexLength = 0;
    if (u64Size < 2)
    {
        // Tiny files are stored uncoded: the size as the 32-bit prefix, then the byte if there is
        // one. One byte 0x41 gives 01 00 00 00 41 after the record, 33 bytes in total; an empty
        // file takes 32.
        uint8_t au8Small[5];
        Put32(au8Small, (uint32_t)u64Size);
        eossts = WriteCounted(a_posfileDestination, au8Record, c_u32Record, &u64Appended, a_szSource);
        if (eossts == OS_STS_SUCCESS && u64Size == 1 && !a_splitsource.Read(au8Small + 4, 1))
        {
            OSLOG(1, "Read failed...<%s>", a_szSource);
            eossts = OS_STS_FAILURE;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = WriteCounted(a_posfileDestination, au8Small, 4 + u64Size, &u64Appended, a_szSource);
        }
    }
    else
    {
        // The coder's output holds the worst case of a whole piece.
        const uint64_t u64CodedSize = OsFileCompressBound(OS_FILESPLIT_PIECE);
        pu8Read = (uint8_t *)OSMEMALLOC(OS_FILESPLIT_PIECE, "OsFileCompressFile");
        pu8Coded = (uint8_t *)OSMEMALLOC(u64CodedSize, "OsFileCompressFile");
        pu8Scratch = (uint8_t *)OSMEMALLOC(OS_FILEBLOCK_SIZE, "OsFileCompressFile");
        if (!pu8Read || !pu8Coded || !pu8Scratch)
        {
            OSLOG(1, "OsMemAlloc failed...");
            eossts = OS_STS_FAILURE;
        }
        else
        {
            // The record goes out after the allocations, so running out of memory here appends
            // nothing.
            eossts = WriteCounted(a_posfileDestination, au8Record, c_u32Record, &u64Appended, a_szSource);
        }
        for (uint64_t u64Done = 0; eossts == OS_STS_SUCCESS && u64Done < u64Size;)
        {
            const uint32_t u32Piece = (uint32_t)std::min<uint64_t>(u64Size - u64Done, OS_FILESPLIT_PIECE);
            if (!a_splitsource.Read(pu8Read, u32Piece))
            {
                OSLOG(1, "Read failed...<%s>", a_szSource);
                eossts = OS_STS_FAILURE;
                break;
            }
            uint64_t u64Coded = 0;
            // The index length, work and template variables live outside the loop, so what one
            // call leaves in them reaches the next; the two pointers are freed at the end of this
            // function.
            eossts = OsFileCompressBlock(pu8Coded, u64CodedSize, &u64Coded, pu8Read, u32Piece, u32Handler, pu8Scratch, &u32IndexLength, &pu32Work,
                                         &pu32Template, a_pfnCallback, a_posfileprogress, &u64Weight);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "Compress failed...<%s> %d", a_szSource, (int)eossts);
                break;
            }
            uint8_t au8Length[4];
            Put32(au8Length, (uint32_t)u64Coded);
            eossts = WriteCounted(a_posfileDestination, au8Length, 4, &u64Appended, a_szSource);
            if (eossts == OS_STS_SUCCESS)
            {
                eossts = WriteCounted(a_posfileDestination, pu8Coded, u64Coded, &u64Appended, a_szSource);
            }
            u64Done += u32Piece;
        }
    }
    if (eossts == OS_STS_SUCCESS && a_pfnCallback && a_posfileprogress)
    {
        a_posfileprogress->u32FilesDone++;
        a_posfileprogress->u64BytesDone += u64Weight;
        // A non-zero answer becomes the returned status even though the stream is complete by now.
        const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
        if (i32Answer)
        {
            OSLOG(4, "Cancel requested...<%s>", a_szSource);
            eossts = (EOSSTS)i32Answer;
        }
    }
    for (void *pv : {(void *)pu8Read, (void *)pu8Coded, (void *)pu8Scratch, (void *)pu32Work, (void *)pu32Template})
    {
        if (pv)
        {
            OSMEMFREE(pv);
        }
    }
    // Set on failure too, so a caller can tell how many bytes of an unfinished stream were
    // counted.
    if (a_pu64Appended)
    {
        *a_pu64Appended = u64Appended;
    }
    return eossts;
}
} // namespace

EOSSTS OsFileCompressFile(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szSource, uint32_t a_u32Mode,
                          OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, uint64_t *a_pu64Weight)
{
    if (a_pu64Appended)
    {
        *a_pu64Appended = 0;
    }
    if (!a_posfileDestination || !a_szSource)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_BADARG;
    }
    COsFile *posfile = OsMemNew(COsFile);
    if (!posfile)
    {
        OSLOG(1, "OsMemNew failed...<%s>", a_szSource);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = posfile->Open(a_szSource, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
    uint64_t u64Size = 0;
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Open failed...<%s>", a_szSource);
    }
    else if ((eossts = posfile->Size64(&u64Size)) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Size64 failed...<%s>", a_szSource);
    }
    if (eossts == OS_STS_SUCCESS)
    {
        // Modes other than 1 are passed on as the handler number itself. The choice comes after
        // Size64 because it depends on the size.
        const uint32_t u32Handler = a_u32Mode == 1 ? ChooseHandler(a_szSource, u64Size, posfile) : a_u32Mode;
        SplitSource splitsource = {posfile, nullptr, 0};
        eossts = CompressStream(a_posfileDestination, a_pu64Appended, a_szSource, splitsource, u64Size, u32Handler, a_pfnCallback, a_posfileprogress,
                                a_pu64Weight ? *a_pu64Weight : u64Size);
    }
    // Reached after a failed Open or Size64 as well, so the object is released on each path past
    // its creation.
    posfile->Close();
    OsMemDelete(posfile);
    return eossts;
}

// Uses handler 3 throughout and reports no progress. The bytes are read during the call and stay
// the caller's; the name serves the log messages.
EOSSTS OsFileCompressMemory(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szName, const uint8_t *a_pu8Data, uint64_t a_u64Size)
{
    SplitSource splitsource = {nullptr, a_pu8Data, 0};
    return CompressStream(a_posfileDestination, a_pu64Appended, a_szName, splitsource, a_u64Size, 3, nullptr, nullptr, a_u64Size);
}

namespace
{
// Reads the stream at the source's position into fd.
EOSSTS DecompressStream(int fd, const char *a_szOutput, COsFile *a_posfileSource, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                        uint64_t *a_pu64Restored)
{
    uint8_t au8Record[c_u32Record] = {0};
    if (!ReadExact(a_posfileSource, au8Record, 16))
    {
        OSLOG(1, "Read failed...");
        return OS_STS_FAILURE;
    }
    if (memcmp(au8Record, "VPLSPL01", 8) != 0)
    {
        OSLOG(1, "Not a split file...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32RecordLength = Get32(au8Record + 8);
    const uint32_t u32Read = std::min(u32RecordLength, c_u32Record);
    // Goes back and reads the record again, up to 28 bytes. A stated length of 36 reads 28 and
    // skips 8; a length of 24 leaves the piece size at zero from the initialised array; below 16
    // is refused. The order matters, since each step moves the shared file pointer.
    if (a_posfileSource->SetFilePointer64(OS_FILEPOINTER_CURRENT, -16) != OS_STS_SUCCESS || u32Read < 16 ||
        !ReadExact(a_posfileSource, au8Record, u32Read) ||
        (u32RecordLength > c_u32Record && a_posfileSource->SetFilePointer64(OS_FILEPOINTER_CURRENT, u32RecordLength - c_u32Record) != OS_STS_SUCCESS))
    {
        OSLOG(1, "Read failed...");
        return OS_STS_FAILURE;
    }
    // Capped because the prefix is read into four bytes; the piece loop refuses a narrower one.
    const uint32_t u32Width = std::min<uint32_t>(Get32(au8Record + 12), 4);
    const uint64_t u64Size = (uint64_t)Get32(au8Record + 16) | ((uint64_t)Get32(au8Record + 20) << 32);
    const uint64_t u64Piece = Get32(au8Record + 24);
    if (u64Size >= 2 && (u64Piece == 0 || u64Piece > OS_FILESPLIT_PIECE))
    {
        OSLOG(1, "Error reading chunk...");
        return OS_STS_FAILURE;
    }
    // write may take fewer bytes than asked, so the rest is offered again. An interrupted call is
    // repeated; a result of zero fails, which keeps the loop from spinning.
    auto WriteOut = [&](const uint8_t *a_pu8, uint64_t a_u64) {
        while (a_u64)
        {
            const ssize_t ssizet = write(fd, a_pu8, a_u64);
            if (ssizet <= 0)
            {
                if (ssizet < 0 && errno == EINTR)
                {
                    continue;
                }
                return false;
            }
            a_pu8 += ssizet;
            a_u64 -= (uint64_t)ssizet;
        }
        return true;
    };
    EOSSTS eossts = OS_STS_SUCCESS;
    uint64_t u64Written = 0;
    uint8_t *pu8Read = nullptr;
    uint8_t *pu8Output = nullptr;
    uint8_t *pu8Scratch = nullptr;
    if (u64Size < 2)
    {
        uint8_t au8 = 0;
        if (a_posfileSource->SetFilePointer64(OS_FILEPOINTER_CURRENT, u32Width) != OS_STS_SUCCESS ||
            (u64Size == 1 && (!ReadExact(a_posfileSource, &au8, 1) || !WriteOut(&au8, 1))))
        {
            OSLOG(1, "Read failed...");
            eossts = OS_STS_FAILURE;
        }
        u64Written = u64Size;
    }
    else
    {
        // A piece restores to at most the piece size (or the file's), and its
        // coding is at most what the writer's worst case allows.
        const uint64_t u64Restore = std::min(u64Piece, u64Size);
        // The same bound sizes the read buffer and limits the stored lengths below. A file of 100
        // bytes gets an output buffer of 100, not of a whole piece.
        const uint64_t u64Buffer = OsFileCompressBound(u64Restore);
        pu8Read = (uint8_t *)OSMEMALLOC(u64Buffer, "OsFileDecompressFile");
        pu8Output = (uint8_t *)OSMEMALLOC(u64Restore, "OsFileDecompressFile");
        pu8Scratch = (uint8_t *)OSMEMALLOC(OS_FILEBLOCK_SIZE, "OsFileDecompressFile");
        if (!pu8Read || !pu8Output || !pu8Scratch)
        {
            OSLOG(1, "OsMemAlloc failed...");
            eossts = OS_STS_FAILURE;
        }
        while (eossts == OS_STS_SUCCESS && u64Written < u64Size)
        {
            uint8_t au8Length[4] = {0};
            if (u32Width < 4 || !ReadExact(a_posfileSource, au8Length, u32Width))
            {
                OSLOG(1, "Error reading chunk...");
                eossts = OS_STS_FAILURE;
                break;
            }
            const uint32_t u32Coded = Get32(au8Length);
            // A length above the buffer would overrun pu8Read, so it is tested before the read.
            if (u32Coded == 0 || u32Coded > u64Buffer || !ReadExact(a_posfileSource, pu8Read, u32Coded))
            {
                OSLOG(1, "Error reading chunk...");
                eossts = OS_STS_FAILURE;
                break;
            }
            uint64_t u64Out = 0;
            // A piece never restores to more than the piece size or what is left of the file.
            const uint64_t u64Room = std::min(u64Piece, u64Size - u64Written);
            if (OsFileDecompressBlock(pu8Output, u64Room, &u64Out, pu8Read, u32Coded, pu8Scratch, OS_FILEBLOCK_SIZE) != OS_STS_SUCCESS || u64Out == 0)
            {
                OSLOG(1, "Decompress failed...");
                eossts = OS_STS_FAILURE;
                break;
            }
            if (!WriteOut(pu8Output, u64Out))
            {
                OSLOG(1, "Write failed...");
                eossts = OS_STS_FAILURE;
                break;
            }
            u64Written += u64Out;
            if (a_pfnCallback && a_posfileprogress)
            {
                a_posfileprogress->u64BytesDone += u64Out;
                const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
                if (i32Answer)
                {
                    OSLOG(4, "Cancel requested...<%s>", a_szOutput);
                    eossts = (EOSSTS)i32Answer;
                }
            }
        }
        // The loop leaves with success after reaching u64Size, so a difference here means more
        // bytes than expected came out.
        if (eossts == OS_STS_SUCCESS && u64Written != u64Size)
        {
            OSLOG(1, "Decompressed size doesn't match original size (%llu != %llu)...", (unsigned long long)u64Written, (unsigned long long)u64Size);
            eossts = OS_STS_FAILURE;
        }
    }
    if (eossts == OS_STS_SUCCESS && a_pfnCallback && a_posfileprogress)
    {
        a_posfileprogress->u32FilesDone++;
        if (u64Size < 2)
        {
            a_posfileprogress->u64BytesDone += u64Size;
        }
        const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
        if (i32Answer)
        {
            OSLOG(4, "Cancel requested...<%s>", a_szOutput);
            eossts = (EOSSTS)i32Answer;
        }
    }
    for (void *pv : {(void *)pu8Read, (void *)pu8Output, (void *)pu8Scratch})
    {
        if (pv)
        {
            OSMEMFREE(pv);
        }
    }
    if (eossts == OS_STS_SUCCESS && a_pu64Restored)
    {
        *a_pu64Restored = u64Size;
    }
    return eossts;
}

// Creates a temporary file beside the name in the folder, exclusively.
int CreateTemporary(int a_fdFolder, const char *a_szName, char *a_szTemporary, uint64_t a_u64Size)
{
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++)
    {
        // The loop counter is the fallback when getrandom gives nothing usable, so the tries still
        // differ in name.
        uint32_t u32Random = (uint32_t)i;
        if (getrandom(&u32Random, sizeof(u32Random), 0) != (ssize_t)sizeof(u32Random))
        {
            u32Random = (uint32_t)i;
        }
        SStrPrintf(a_szTemporary, a_u64Size, "%s.%08x.tmp", a_szName, u32Random);
        // O_EXCL refuses a name that exists, which leads to another try with a new number; other
        // errors end the loop with -1.
        fd = openat(a_fdFolder, a_szTemporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    return fd;
}
} // namespace

EOSSTS OsFileDecompressFileAt(int a_fdFolder, const char *a_szName, uint64_t *a_pu64Restored, COsFile *a_posfileSource, OsFileProgressCallback a_pfnCallback,
                              OsFileProgress *a_posfileprogress)
{
    if (a_pu64Restored)
    {
        *a_pu64Restored = 0;
    }
    // The name must leave room for the suffix, such as ".0000002a.tmp" with 13 characters, and the
    // terminator. A null or empty name is caught before strlen sees it.
    if (!a_szName || !a_szName[0] || !a_posfileSource || strlen(a_szName) + 24 >= OS_PATH_SIZE)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_BADARG;
    }
    // Written under a name of its own, renamed when whole.
    char szTemporary[OS_PATH_SIZE];
    const int fd = CreateTemporary(a_fdFolder, a_szName, szTemporary, sizeof(szTemporary));
    if (fd < 0)
    {
        OSLOG(1, "Open failed...<%s>", a_szName);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = DecompressStream(fd, a_szName, a_posfileSource, a_pfnCallback, a_posfileprogress, a_pu64Restored);
    // close can report a write error that came late, so its failure counts, and it is tested
    // before the rename makes the file visible.
    if (close(fd) != 0 && eossts == OS_STS_SUCCESS)
    {
        eossts = OS_STS_FAILURE;
    }
    // Within one folder renameat replaces an existing target in one step, so a reader sees the old
    // file or the whole new one.
    if (eossts == OS_STS_SUCCESS && renameat(a_fdFolder, szTemporary, a_fdFolder, a_szName) != 0)
    {
        OSLOG(1, "Open failed...<%s>", a_szName);
        eossts = OS_STS_FAILURE;
    }
    // Removes the temporary file after a failure or a cancel and leaves an older file of the final
    // name untouched. DecompressStream may have stored the size before close or renameat failed,
    // so it is reset.
    if (eossts != OS_STS_SUCCESS)
    {
        unlinkat(a_fdFolder, szTemporary, 0);
        if (a_pu64Restored)
        {
            *a_pu64Restored = 0;
        }
    }
    return eossts;
}

EOSSTS OsFileDecompressFile(const char *a_szOutput, uint64_t *a_pu64Restored, COsFile *a_posfileSource, uint32_t, OsFileProgressCallback a_pfnCallback,
                            OsFileProgress *a_posfileprogress)
{
    if (!a_szOutput || !a_szOutput[0])
    {
        OSLOG(1, "bad argument...");
        return OS_STS_BADARG;
    }
    std::string strFolder = ".";
    std::string strName = a_szOutput;
    const size_t sizetSlash = strName.rfind('/');
    if (sizetSlash != std::string::npos)
    {
        // "/tmp/out.log" splits into "/tmp" and "out.log", "/out.log" into "/" and "out.log", and
        // a bare "out.log" keeps the folder ".". A path ending in a slash leaves an empty name,
        // which OsFileDecompressFileAt rejects.
        strFolder = sizetSlash ? strName.substr(0, sizetSlash) : "/";
        strName = strName.substr(sizetSlash + 1);
    }
    const int fdFolder = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0)
    {
        OSLOG(1, "Open failed...<%s>", a_szOutput);
        return OS_STS_FAILURE;
    }
    // The folder stays open for the whole call so that creation, rename and removal refer to the
    // same folder even if its path changes meanwhile.
    const EOSSTS eossts = OsFileDecompressFileAt(fdFolder, strName.c_str(), a_pu64Restored, a_posfileSource, a_pfnCallback, a_posfileprogress);
    close(fdFolder);
    return eossts;
}
