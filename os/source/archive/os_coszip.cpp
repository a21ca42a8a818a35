// Zip archives: the object, the traditional cipher and the writer.
#include "os_coszip.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_coszipimpl.h"

namespace
{
// Shared by the archives of the process: CompressFinalize falls back on it when it gets no comment
// of its own.
char s_szDefaultComment[8192];

// The zip CRC-32 table (reflected 0xEDB88320), which the cipher's key update uses.
struct CrcTable
{
    uint32_t au32[256];
    CrcTable()
    {
        // Each entry is its index put through eight shift steps. Index 128 shifts down to 1 in
        // seven rounds and the eighth leaves 0xEDB88320.
        for (uint32_t u32 = 0; u32 < 256; u32++)
        {
            uint32_t u32Crc = u32;
            for (int i = 0; i < 8; i++)
            {
                u32Crc = (u32Crc & 1) ? (0xEDB88320u ^ (u32Crc >> 1)) : (u32Crc >> 1);
            }
            au32[u32] = u32Crc;
        }
    }
};
const CrcTable s_crctable;

// Takes one byte through the bare CRC register, without the inversion before and after that zlib's
// crc32 applies; the cipher depends on that, so crc32 cannot simply take its place.
inline uint32_t CrcStep(uint32_t a_u32Crc, uint8_t a_u8)
{
    return s_crctable.au32[(a_u32Crc ^ a_u8) & 0xFF] ^ (a_u32Crc >> 8);
}

// The order is part of the cipher: the second key takes the low byte of the new first key, and the
// third takes the top byte of the new second key. Arithmetic wraps at 32 bits. The byte given must
// be the plain one, for encryption and decryption alike.
inline void KeysUpdate(OsZipKeys *a_poszipkeys, uint8_t a_u8Plain)
{
    uint32_t *pu32 = a_poszipkeys->au32Key;
    pu32[0] = CrcStep(pu32[0], a_u8Plain);
    pu32[1] = (pu32[1] + (pu32[0] & 0xFF)) * 134775813u + 1;
    pu32[2] = CrcStep(pu32[2], (uint8_t)(pu32[1] >> 24));
}

// Gives the next stream byte without moving the keys, so KeysUpdate must follow for each byte. The
// largest product, 0xFFFF * 0xFFFE, still fits 32 bits. With the starting third key 0x34567890 the
// masked value is 0x7892, the product 0x7892 * 0x7893, and the result 0xAB.
inline uint8_t KeysStream(const OsZipKeys *a_poszipkeys)
{
    const uint32_t u32 = (a_poszipkeys->au32Key[2] | 2) & 0xFFFF;
    return (uint8_t)((u32 * (u32 ^ 1)) >> 8);
}

// Writes to an archive never follow the name: a DOS time and date of the local clock.
void DosTime(const OsTimeRecord *a_postimerecordUtc, uint16_t *a_pu16Time, uint16_t *a_pu16Date)
{
    OsTimeRecord ostimerecord;
    if (!a_postimerecordUtc || !a_postimerecordUtc->wYear || OsTimeUtcToLocal(&ostimerecord, a_postimerecordUtc) != OS_STS_SUCCESS)
    {
        OsTimeGetLocal(&ostimerecord);
    }
    // DOS dates start at 1980, and an earlier year would turn negative in the subtraction below.
    // The fields are packed by multiplication: 2024-03-15 13:45:30 gives the time 13 * 2048 + 45 *
    // 32 + 15 = 28079 and the date 44 * 512 + 3 * 32 + 15 = 22639. Seconds are halved, so an odd
    // second is lost.
    if (ostimerecord.wYear < 1980)
    {
        ostimerecord = {1980, 1, 0, 1, 0, 0, 0, 0};
    }
    *a_pu16Time = (uint16_t)(ostimerecord.wHour * 2048 + ostimerecord.wMinute * 32 + ostimerecord.wSecond / 2);
    *a_pu16Date = (uint16_t)((ostimerecord.wYear - 1980) * 512 + ostimerecord.wMonth * 32 + ostimerecord.wDay);
}

// Brand and model folder go into the comment's JSON text with quotes and
// backslashes escaped.
std::string JsonText(const char *a_szText)
{
    std::string str;
    for (const char *sz = a_szText; *sz; sz++)
    {
        if (*sz == '\'' || *sz == '"')
        {
            str += *sz == '\'' ? "\\u0027" : "\\u0022";
        }
        else if (*sz == '\\')
        {
            str += "\\\\";
        }
        else if ((unsigned char)*sz >= 0x20)
        {
            str += *sz;
        }
    }
    return str;
}

// Every run of "/" and "\" becomes one "/"; no leading separator.
std::string EntryName(const std::string &a_str)
{
    std::string str;
    for (char ch : a_str)
    {
        if (ch == '/' || ch == '\\')
        {
            // A separator is added when text stands before it and the last character is not one
            // already, so "\logs//a\b.txt" becomes "logs/a/b.txt". A trailing one is kept.
            if (!str.empty() && str.back() != '/')
            {
                str += '/';
            }
        }
        else
        {
            str += ch;
        }
    }
    return str;
}
} // namespace

// Starts the three keys at the values of the traditional zip cipher and runs the password through
// them. The keys are state for one entry: they have to be set up anew before its encryption
// header. A null password acts like an empty one.
void OsZipKeysInit(OsZipKeys *a_poszipkeys, const char *a_szPassword)
{
    a_poszipkeys->au32Key[0] = 0x12345678u;
    a_poszipkeys->au32Key[1] = 0x23456789u;
    a_poszipkeys->au32Key[2] = 0x34567890u;
    for (const char *sz = a_szPassword ? a_szPassword : ""; *sz; sz++)
    {
        KeysUpdate(a_poszipkeys, (uint8_t)*sz);
    }
}

// Works in place and carries the keys from call to call, so one entry may be passed in slices as
// long as they come in order. The plain byte is saved first because the key update needs it after
// the buffer is overwritten.
void OsZipEncrypt(OsZipKeys *a_poszipkeys, uint8_t *a_pu8Data, uint64_t a_u64Size)
{
    for (uint64_t u64 = 0; u64 < a_u64Size; u64++)
    {
        const uint8_t u8Plain = a_pu8Data[u64];
        a_pu8Data[u64] = u8Plain ^ KeysStream(a_poszipkeys);
        KeysUpdate(a_poszipkeys, u8Plain);
    }
}

// Mirrors OsZipEncrypt: the plain byte is recovered before the key update, which needs it, so both
// sides walk through the same keys.
void OsZipDecrypt(OsZipKeys *a_poszipkeys, uint8_t *a_pu8Data, uint64_t a_u64Size)
{
    for (uint64_t u64 = 0; u64 < a_u64Size; u64++)
    {
        const uint8_t u8Plain = a_pu8Data[u64] ^ KeysStream(a_poszipkeys);
        a_pu8Data[u64] = u8Plain;
        KeysUpdate(a_poszipkeys, u8Plain);
    }
}

void OsZipSetDefaultComment(const char *a_szComment)
{
    s_szDefaultComment[0] = 0;
    if (a_szComment && a_szComment[0])
    {
        SStrNcpy(s_szDefaultComment, sizeof(s_szDefaultComment), a_szComment, sizeof(s_szDefaultComment) - 1);
    }
}

// ---------------------------------------------------------------------------
// The object.
// ---------------------------------------------------------------------------

COsZipImpl::COsZipImpl() : m_fdArchive(-1), m_u64Position(0), m_u64Entries(0)
{
    m_szBaseFolder[0] = m_szArchive[0] = m_szTemporary[0] = m_szPassword[0] = m_szPrefix[0] = 0;
    m_pu8View = (uint8_t *)OSMEMALLOC(OS_ZIP_VIEWSIZE, "COsZipImpl");
    m_pu8Out = (uint8_t *)OSMEMALLOC(OS_ZIP_VIEWSIZE, "COsZipImpl");
    // A constructor has no status to return; CompressStart tests both buffers and fails if one is
    // null.
    if (!m_pu8View || !m_pu8Out)
    {
        OSLOG(1, "OsMemAlloc failed...");
    }
}

COsZipImpl::~COsZipImpl()
{
    // m_fdArchive is -1 except between a successful CompressStart and the closing in
    // CompressFinalize, so an open one means the archive was not finished.
    if (m_fdArchive >= 0)
    {
        // An archive never finished is not left behind under a temporary name.
        close(m_fdArchive);
        unlink(m_szTemporary);
    }
    if (m_pu8View)
    {
        OSMEMFREE(m_pu8View);
    }
    if (m_pu8Out)
    {
        OSMEMFREE(m_pu8Out);
    }
}

// Writes at the given offset and leaves m_u64Position alone; callers advance it. That lets
// ItemData go back and overwrite the local header after the data. Short writes are continued and
// interrupted calls repeated; zero counts as failure.
EOSSTS COsZipImpl::WriteAt(const void *a_pvData, uint64_t a_u64Size, uint64_t a_u64Offset)
{
    const uint8_t *pu8 = (const uint8_t *)a_pvData;
    while (a_u64Size)
    {
        const ssize_t ssizet = pwrite(m_fdArchive, pu8, a_u64Size > 0x40000000u ? 0x40000000u : a_u64Size, (off_t)a_u64Offset);
        if (ssizet <= 0)
        {
            if (ssizet < 0 && errno == EINTR)
            {
                continue;
            }
            OSLOG(1, "Write failed...%d", errno);
            return OS_STS_FAILURE;
        }
        pu8 += ssizet;
        a_u64Size -= (uint64_t)ssizet;
        a_u64Offset += (uint64_t)ssizet;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsZipImpl::CompressStart(const char *a_szArchive, const char *a_szPassword, bool a_blPrefix)
{
    if (!a_szArchive || !a_szArchive[0] || strlen(a_szArchive) + 16 >= OS_ZIP_TEXTSIZE)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    // One object holds one archive at a time; starting another would lose the descriptor and
    // temporary name of the first.
    if (m_fdArchive >= 0)
    {
        OSLOG(1, "an archive is open already...<%s>", m_szArchive);
        return OS_STS_FAILURE;
    }
    if (!m_pu8View || !m_pu8Out)
    {
        return OS_STS_FAILURE;
    }
    // Written under a name of its own beside the archive, renamed when whole.
    for (int i = 0; i < 100 && m_fdArchive < 0; i++)
    {
        uint32_t u32Random = 0;
        if (getrandom(&u32Random, sizeof(u32Random), 0) != (ssize_t)sizeof(u32Random))
        {
            u32Random = (uint32_t)i;
        }
        SStrPrintf(m_szTemporary, sizeof(m_szTemporary), "%s.%08x.tmp", a_szArchive, u32Random);
        // O_EXCL refuses an existing name, which leads to another try; errors other than EEXIST
        // end the search.
        m_fdArchive = open(m_szTemporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fdArchive < 0 && errno != EEXIST)
        {
            break;
        }
    }
    if (m_fdArchive < 0)
    {
        OSLOG(1, "Open failed...<%s>", a_szArchive);
        m_szTemporary[0] = 0;
        return OS_STS_FAILURE;
    }
    SStrCpy(m_szArchive, sizeof(m_szArchive), a_szArchive);
    m_u64Position = 0;
    m_vecCentral.clear();
    m_u64Entries = 0;
    SStrCpy(m_szPassword, sizeof(m_szPassword), a_szPassword ? a_szPassword : "");
    m_szPrefix[0] = 0;
    // The prefix is the archive's file name cut at ".vxlog": "/tmp/run.vxlog.zip" puts entries
    // under "run/", while "/tmp/out.zip" puts them under "out.zip/".
    if (a_blPrefix)
    {
        const char *szName = strrchr(a_szArchive, '/');
        szName = szName ? szName + 1 : a_szArchive;
        SStrCpy(m_szPrefix, sizeof(m_szPrefix), szName);
        char *szCut = StrIstr(m_szPrefix, ".vxlog");
        if (szCut)
        {
            *szCut = 0;
        }
    }
    return OS_STS_SUCCESS;
}

// Appends one entry to the central directory in memory, which CompressFinalize writes behind the
// last item. a_pu8Local must already hold the final method and CRC, so the call comes after
// ItemData has filled them in.
void COsZipImpl::AddCentral(const uint8_t *a_pu8Local, const std::string &a_strName, uint64_t a_u64Size, uint64_t a_u64Compressed, uint64_t a_u64Offset,
                            uint32_t a_u32Attributes, const std::string &a_strComment)
{
    // The ZIP64 field holds exactly the values whose classic field reads 0xFFFFFFFF, in APPNOTE's order.
    uint8_t au8Extra[28];
    uint32_t u32Extra = 0;
    // The value 0xFFFFFFFF itself counts as too large because it is the marker that sends a reader
    // to the ZIP64 field.
    const bool blSize64 = a_u64Size >= 0xFFFFFFFFull;
    const bool blCompressed64 = a_u64Compressed >= 0xFFFFFFFFull;
    const bool blOffset64 = a_u64Offset >= 0xFFFFFFFFull;
    if (blSize64 || blCompressed64 || blOffset64)
    {
        // Starts at 4 to leave room for the field's own ID and length, written last when the size
        // is known. An entry whose offset alone is too large gets 8 bytes of data and 12 in all.
        u32Extra = 4;
        if (blSize64)
        {
            ZipPut64(au8Extra + u32Extra, a_u64Size);
            u32Extra += 8;
        }
        if (blCompressed64)
        {
            ZipPut64(au8Extra + u32Extra, a_u64Compressed);
            u32Extra += 8;
        }
        if (blOffset64)
        {
            ZipPut64(au8Extra + u32Extra, a_u64Offset);
            u32Extra += 8;
        }
        ZipPut16(au8Extra, 1);
        ZipPut16(au8Extra + 2, u32Extra - 4);
    }
    uint8_t au8Header[46];
    memset(au8Header, 0, sizeof(au8Header));
    ZipPut32(au8Header, 0x02014b50u);
    const uint16_t u16Version = ZipGet16(a_pu8Local + 4);
    ZipPut16(au8Header + 4, u16Version);
    // Twelve bytes from local offset 4 end two bytes into the CRC; the next line then writes all
    // four of its bytes at 16.
    memcpy(au8Header + 6, a_pu8Local + 4, 12); // version needed, flags, method, time, date
    memcpy(au8Header + 16, a_pu8Local + 14, 4);  // CRC-32
    ZipPut32(au8Header + 20, blCompressed64 ? 0xFFFFFFFFu : (uint32_t)a_u64Compressed);
    ZipPut32(au8Header + 24, blSize64 ? 0xFFFFFFFFu : (uint32_t)a_u64Size);
    ZipPut16(au8Header + 28, (uint32_t)a_strName.size());
    ZipPut16(au8Header + 30, u32Extra);
    ZipPut16(au8Header + 32, (uint32_t)a_strComment.size());
    ZipPut32(au8Header + 38, a_u32Attributes);
    ZipPut32(au8Header + 42, blOffset64 ? 0xFFFFFFFFu : (uint32_t)a_u64Offset);
    // A reader finds the parts by the three lengths above, so header, name, extra field and
    // comment must follow in this order.
    m_vecCentral.insert(m_vecCentral.end(), au8Header, au8Header + 46);
    m_vecCentral.insert(m_vecCentral.end(), a_strName.begin(), a_strName.end());
    m_vecCentral.insert(m_vecCentral.end(), au8Extra, au8Extra + u32Extra);
    m_vecCentral.insert(m_vecCentral.end(), a_strComment.begin(), a_strComment.end());
    m_u64Entries++;
}

// Writes one file's data behind the space of its local header, then completes that header in
// a_pu8Local and on disk. With a password the file is read twice, first for the CRC alone. The
// results go out through a_pu32Crc and a_pu64Written; on failure the caller cuts the archive back.
// m_u64Position does not move here.
EOSSTS COsZipImpl::ItemData(int a_fd, uint64_t a_u64Size, bool a_blDeflate, const char *a_szPassword, uint32_t *a_pu32Crc, uint64_t *a_pu64Written,
                            bool a_blZip64, uint16_t, uint8_t *a_pu8Local, uint32_t a_u32LocalSize, OsFileProgressCallback a_pfnCallback,
                            OsFileProgress *a_posfileprogress, const char *a_szPath)
{
    const bool blPassword = a_szPassword && a_szPassword[0];
    uint32_t u32Crc = 0;
    // With a password the CRC is needed before the data, for the check byte of the encryption header.
    if (blPassword)
    {
        for (uint64_t u64Done = 0; u64Done < a_u64Size;)
        {
            const uint64_t u64View = a_u64Size - u64Done > OS_ZIP_VIEWSIZE ? OS_ZIP_VIEWSIZE : a_u64Size - u64Done;
            const ssize_t ssizet = pread(a_fd, m_pu8View, u64View, (off_t)u64Done);
            if (ssizet != (ssize_t)u64View)
            {
                OSLOG(1, "Read failed...<%s>", a_szPath);
                return OS_STS_FAILURE;
            }
            u32Crc = (uint32_t)crc32(u32Crc, m_pu8View, (uInt)u64View);
            u64Done += u64View;
        }
    }
    OsZipKeys oszipkeys;
    OsZipKeysInit(&oszipkeys, a_szPassword);
    uint64_t u64Written = 0;
    uint64_t u64At = m_u64Position + a_u32LocalSize;
    if (blPassword)
    {
        uint8_t au8Header[12];
        if (getrandom(au8Header, 11, 0) != 11)
        {
            OSLOG(1, "getrandom failed...%d", errno);
            return OS_STS_FAILURE;
        }
        // The last header byte is the top byte of the CRC: for 0xCBF43926 it is 0xCB. A reader
        // compares it after decryption to detect a wrong password.
        au8Header[11] = (uint8_t)(u32Crc >> 24);
        // Encrypting the header also moves the keys on; the data must continue with the same keys
        // or a reader could not decrypt it.
        OsZipEncrypt(&oszipkeys, au8Header, 12);
        if (WriteAt(au8Header, 12, u64At) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        u64At += 12;
        u64Written += 12;
    }
    z_stream zstream;
    memset(&zstream, 0, sizeof(zstream));
    if (a_blDeflate)
    {
        // The negative window size asks zlib for raw deflate data without its own header and
        // checksum, which is what a zip entry holds. The zeroed structure selects zlib's default
        // allocator.
        const int iResult = deflateInit2(&zstream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (iResult != Z_OK)
        {
            OSLOG(1, "deflateInit2 failed...%d", iResult);
            return OS_STS_FAILURE;
        }
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    uint32_t u32CrcData = 0;
    for (uint64_t u64Done = 0; u64Done < a_u64Size && eossts == OS_STS_SUCCESS;)
    {
        const uint64_t u64View = a_u64Size - u64Done > OS_ZIP_VIEWSIZE ? OS_ZIP_VIEWSIZE : a_u64Size - u64Done;
        const ssize_t ssizet = pread(a_fd, m_pu8View, u64View, (off_t)u64Done);
        if (ssizet != (ssize_t)u64View)
        {
            // A file cut short meanwhile is a failure, not a shorter entry.
            OSLOG(1, "Read failed...<%s>", a_szPath);
            eossts = OS_STS_FAILURE;
            break;
        }
        // Taken before the branches below because the stored path encrypts m_pu8View in place, and
        // the CRC covers plain data.
        u32CrcData = (uint32_t)crc32(u32CrcData, m_pu8View, (uInt)u64View);
        u64Done += u64View;
        if (!a_blDeflate)
        {
            if (blPassword)
            {
                OsZipEncrypt(&oszipkeys, m_pu8View, u64View);
            }
            eossts = WriteAt(m_pu8View, u64View, u64At);
            u64At += u64View;
            u64Written += u64View;
        }
        else
        {
            zstream.next_in = m_pu8View;
            zstream.avail_in = (uInt)u64View;
            const int iFlush = u64Done == a_u64Size ? Z_FINISH : Z_NO_FLUSH;
            int iResult = Z_OK;
            do
            {
                // Each round starts with an empty output buffer. A full buffer means more output
                // may wait, so the loop goes on; on the last view it goes on until Z_STREAM_END. A
                // further call that has nothing to add returns Z_BUF_ERROR, which is no failure
                // here.
                zstream.next_out = m_pu8Out;
                zstream.avail_out = OS_ZIP_VIEWSIZE;
                iResult = deflate(&zstream, iFlush);
                if (iResult == Z_STREAM_ERROR)
                {
                    OSLOG(1, "deflate failed...");
                    eossts = OS_STS_FAILURE;
                    break;
                }
                const uint64_t u64Out = OS_ZIP_VIEWSIZE - zstream.avail_out;
                if (blPassword)
                {
                    OsZipEncrypt(&oszipkeys, m_pu8Out, u64Out);
                }
                if (WriteAt(m_pu8Out, u64Out, u64At) != OS_STS_SUCCESS)
                {
                    eossts = OS_STS_FAILURE;
                    break;
                }
                u64At += u64Out;
                u64Written += u64Out;
            } while (zstream.avail_out == 0 || (iFlush == Z_FINISH && iResult != Z_STREAM_END));
            if (eossts == OS_STS_SUCCESS && zstream.avail_in != 0)
            {
                OSLOG(1, "zstream.avail_in is not zero...");
                eossts = OS_STS_FAILURE;
            }
        }
        // Progress counts bytes read from the source, not the compressed ones. A non-zero answer
        // ends the loop and becomes the status.
        if (eossts == OS_STS_SUCCESS && a_pfnCallback && a_posfileprogress)
        {
            a_posfileprogress->u64BytesDone += u64View;
            const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...%d", i32Answer);
                eossts = (EOSSTS)i32Answer;
            }
        }
    }
    if (a_blDeflate)
    {
        deflateEnd(&zstream);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // The check byte came from the first pass; if the content changed before the second, it would
    // no longer match the CRC in the header.
    if (blPassword && u32CrcData != u32Crc)
    {
        OSLOG(1, "file changed while it was read...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }
    if (u64Written >= 0xFFFFFFFFull && !a_blZip64)
    {
        // Cannot happen: the local header was made ZIP64 for the worst case.
        OSLOG(1, "compressed size outgrew its header...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }
    *a_pu32Crc = u32CrcData;
    *a_pu64Written = u64Written;
    // The local header gets its method, CRC and sizes.
    ZipPut16(a_pu8Local + 8, a_blDeflate ? 8 : 0);
    ZipPut32(a_pu8Local + 14, u32CrcData);
    if (a_blZip64)
    {
        // The sizes go behind the name and the 4-byte field head: a 10-byte name puts the original
        // size at 44 and the compressed size at 52. The 32-bit fields keep the 0xFFFFFFFF set by
        // CompressItem.
        const uint32_t u32NameLength = ZipGet16(a_pu8Local + 26);
        ZipPut64(a_pu8Local + 30 + u32NameLength + 4, a_u64Size);
        ZipPut64(a_pu8Local + 30 + u32NameLength + 12, u64Written);
    }
    else
    {
        ZipPut32(a_pu8Local + 18, (uint32_t)u64Written);
        ZipPut32(a_pu8Local + 22, (uint32_t)a_u64Size);
    }
    return WriteAt(a_pu8Local, a_u32LocalSize, m_u64Position);
}

// Adds one file or folder in steps: build the name, write a provisional local header, let ItemData
// write the data and complete the header, move m_u64Position, then record the entry in the central
// directory. If writing fails before the position moves, the archive is cut back to the old end.
EOSSTS COsZipImpl::CompressItem(const OsFileInfo *a_posfileinfo, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                                const char *a_szPassword, const char *a_szEntryName, const char *a_szPackageType)
{
    if (m_fdArchive < 0 || !a_posfileinfo)
    {
        OSLOG(1, "bad argument...");
        return OS_STS_FAILURE;
    }
    const char *szPassword = (a_szPassword && a_szPassword[0]) ? a_szPassword : m_szPassword;
    const bool blFolder = a_posfileinfo->eosfiletype == OS_FILETYPE_FOLDER;
    std::string strName;
    if (a_szEntryName && a_szEntryName[0])
    {
        strName = a_szEntryName;
    }
    else
    {
        const size_t sizetBase = strlen(m_szBaseFolder);
        // With the base "/data/" the path "/data/logs/a.txt" becomes "logs/a.txt"; a path outside
        // the base is kept whole, and EntryName removes its leading slash.
        strName = (sizetBase && strncmp(a_posfileinfo->szFullPath, m_szBaseFolder, sizetBase) == 0) ? a_posfileinfo->szFullPath + sizetBase
                                                                                                       : a_posfileinfo->szFullPath;
    }
    if (m_szPrefix[0])
    {
        strName = std::string(m_szPrefix) + "/" + strName;
    }
    strName = EntryName(strName);
    if (blFolder && !strName.empty() && strName.back() != '/')
    {
        strName += '/';
    }
    // The upper limit keeps the name within au8Local below, which has room for OS_ZIP_TEXTSIZE
    // characters.
    if (strName.empty() || strName.size() >= OS_ZIP_TEXTSIZE)
    {
        OSLOG(1, "bad entry name...<%s>", a_posfileinfo->szFullPath);
        return OS_STS_FAILURE;
    }
    std::string strComment;
    if (a_szPackageType && (strcmp(a_szPackageType, "5") == 0 || strcmp(a_szPackageType, "7") == 0) && g_poscfg)
    {
        const char *szBrand = g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT);
        if (szBrand && szBrand[0])
        {
            const char *szModel = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL);
            strComment = "{'type':'" + std::string(a_szPackageType) + "','brand':'" + JsonText(szBrand) + "','modeldir':'" + JsonText(szModel ? szModel : "") +
                         "','version':'A'}";
            // Dropped as a whole, since cutting it would leave broken JSON.
            if (strComment.size() > 511)
            {
                strComment.clear();
            }
        }
    }
    uint16_t u16Time = 0;
    uint16_t u16Date = 0;
    DosTime(&a_posfileinfo->ostimerecordModified, &u16Time, &u16Date);
    // DOS attributes: 16 is a directory, 32 the archive bit, and 33 adds read-only.
    const uint32_t u32Attributes = blFolder ? 16u : (a_posfileinfo->eosfileaccess == OS_FILEACCESS_READ ? 33u : 32u);

    int fd = -1;
    uint64_t u64Size = 0;
    if (!blFolder)
    {
        fd = open(a_posfileinfo->szFullPath, O_RDONLY | O_CLOEXEC);
        struct stat st;
        // Type and size come from the open descriptor, so they describe the very file that is
        // read, not the one listed earlier.
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        {
            // A file that cannot be read fails its item; nothing stands in for it.
            OSLOG(1, "Open failed...<%s>", a_posfileinfo->szFullPath);
            if (fd >= 0)
            {
                close(fd);
            }
            return OS_STS_FAILURE;
        }
        u64Size = (uint64_t)st.st_size;
    }
    // Folders and empty files have no data to encrypt, so they carry neither the flag nor a
    // 12-byte encryption header.
    const bool blPassword = u64Size && szPassword[0];
    // ZIP64 in the local header whenever the size, the offset or the worst
    // case of the compressed size does not fit 32 bits.
    const uint64_t u64Worst = u64Size + u64Size / 1000 + 1024 + 12;
    // The compressed size is unknown until the data is written, and the header cannot grow then. A
    // file of 4294000000 bytes fits 32 bits, but its worst case 4294000000 + 4294000 + 1036 =
    // 4298295036 does not, so it gets ZIP64.
    const bool blZip64 = u64Size && (u64Size >= 0xFFFFFFFFull || m_u64Position >= 0xFFFFFFFFull || u64Worst >= 0xFFFFFFFFull);
    const uint32_t u32LocalSize = 30 + (uint32_t)strName.size() + (blZip64 ? 20 : 0);
    uint8_t au8Local[30 + OS_ZIP_TEXTSIZE + 20];
    memset(au8Local, 0, sizeof(au8Local));
    ZipPut32(au8Local, 0x04034b50u);
    ZipPut16(au8Local + 4, blZip64 ? 45 : 20);
    ZipPut16(au8Local + 6, blPassword ? 1 : 0);
    ZipPut16(au8Local + 10, u16Time);
    ZipPut16(au8Local + 12, u16Date);
    if (blZip64)
    {
        ZipPut32(au8Local + 18, 0xFFFFFFFFu);
        ZipPut32(au8Local + 22, 0xFFFFFFFFu);
    }
    ZipPut16(au8Local + 26, (uint32_t)strName.size());
    ZipPut16(au8Local + 28, blZip64 ? 20 : 0);
    memcpy(au8Local + 30, strName.data(), strName.size());
    if (blZip64)
    {
        ZipPut16(au8Local + 30 + strName.size(), 1);
        ZipPut16(au8Local + 32 + strName.size(), 16);
    }
    const uint64_t u64Offset = m_u64Position;
    // Provisional for an item with data. For an empty file or a folder it is final already:
    // method, CRC and sizes are zero.
    EOSSTS eossts = WriteAt(au8Local, u32LocalSize, u64Offset);
    uint32_t u32Crc = 0;
    uint64_t u64Written = 0;
    if (eossts == OS_STS_SUCCESS && u64Size)
    {
        eossts = ItemData(fd, u64Size, a_blDeflate, blPassword ? szPassword : "", &u32Crc, &u64Written, blZip64, u16Time, au8Local, u32LocalSize,
                          a_pfnCallback, a_posfileprogress, a_posfileinfo->szFullPath);
    }
    if (fd >= 0)
    {
        close(fd);
    }
    // m_u64Position has not moved yet, so the next item starts at the same offset.
    if (eossts != OS_STS_SUCCESS)
    {
        // The archive is cut back to where this item began.
        if (ftruncate(m_fdArchive, (off_t)u64Offset) != 0)
        {
            OSLOG(1, "ftruncate failed...%d", errno);
        }
        return eossts;
    }
    m_u64Position = u64Offset + u32LocalSize + u64Written;
    try
    {
        AddCentral(au8Local, strName, u64Size, u64Written, u64Offset, u32Attributes, strComment);
    }
    catch (const std::bad_alloc &)
    {
        OSLOG(1, "CompressAddToCentralDirectory failed...%d", 2);
        return OS_STS_OVERFLOW;
    }
    // Empty files and folders are not reported. A cancel here comes after the entry was recorded,
    // so the item stays in the archive if CompressFinalize is then told of no failure.
    if (u64Size && a_pfnCallback && a_posfileprogress)
    {
        a_posfileprogress->u32FilesDone++;
        const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
        if (i32Answer)
        {
            OSLOG(4, "Cancel requested...");
            return (EOSSTS)i32Answer;
        }
    }
    return OS_STS_SUCCESS;
}

// Writes the central directory and end records behind the last item and renames the temporary
// file, or deletes it when a_blFailed is set. Without an open archive it succeeds and just clears
// the entry list.
EOSSTS COsZipImpl::CompressFinalize(bool a_blFailed, const char *a_szComment)
{
    if (m_fdArchive < 0)
    {
        m_vecCentral.clear();
        m_u64Entries = 0;
        return OS_STS_SUCCESS;
    }
    if (!a_blFailed)
    {
        std::string strComment = (a_szComment && a_szComment[0]) ? a_szComment : s_szDefaultComment;
        if (strComment.size() > 0xFFFF)
        {
            strComment.resize(0xFFFF);
        }
        const uint64_t u64CentralOffset = m_u64Position;
        const uint64_t u64CentralSize = m_vecCentral.size();
        if (WriteAt(m_vecCentral.data(), u64CentralSize, u64CentralOffset) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        uint64_t u64At = u64CentralOffset + u64CentralSize;
        // u64At is where the end records begin. The markers themselves, 0xFFFF entries and the
        // offset 0xFFFFFFFF, already need the ZIP64 records: 65534 entries do not, 65535 do.
        const bool blZip64 = u64At > 0xFFFFFFFEull || m_u64Entries >= 0xFFFF || u64CentralOffset > 0xFFFFFFFEull;
        std::vector<uint8_t> vec;
        if (blZip64)
        {
            // The standard 56-byte record: readers find it 56 bytes before the locator.
            uint8_t au8End64[56];
            memset(au8End64, 0, sizeof(au8End64));
            ZipPut32(au8End64, 0x06064b50u);
            // The record's size without its signature and this field: 56 - 4 - 8 = 44.
            ZipPut64(au8End64 + 4, 44);
            ZipPut16(au8End64 + 12, 45);
            ZipPut16(au8End64 + 14, 45);
            ZipPut64(au8End64 + 24, m_u64Entries);
            ZipPut64(au8End64 + 32, m_u64Entries);
            ZipPut64(au8End64 + 40, u64CentralSize);
            ZipPut64(au8End64 + 48, u64CentralOffset);
            vec.insert(vec.end(), au8End64, au8End64 + 56);
            uint8_t au8Locator[20];
            memset(au8Locator, 0, sizeof(au8Locator));
            ZipPut32(au8Locator, 0x07064b50u);
            // u64At still points at the ZIP64 record, as vec is written there with that record
            // first.
            ZipPut64(au8Locator + 8, u64At);
            ZipPut32(au8Locator + 16, 1);
            vec.insert(vec.end(), au8Locator, au8Locator + 20);
        }
        uint8_t au8End[22];
        memset(au8End, 0, sizeof(au8End));
        ZipPut32(au8End, 0x06054b50u);
        // Counts and offsets that do not fit read 0xFFFF and 0xFFFFFFFF, as APPNOTE asks.
        const uint32_t u32Entries = m_u64Entries >= 0xFFFF ? 0xFFFF : (uint32_t)m_u64Entries;
        ZipPut16(au8End + 8, u32Entries);
        ZipPut16(au8End + 10, u32Entries);
        ZipPut32(au8End + 12, u64CentralSize >= 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)u64CentralSize);
        // The marker sends a reader to the ZIP64 record for the offset, even if the entry count
        // alone called for it.
        ZipPut32(au8End + 16, blZip64 ? 0xFFFFFFFFu : (uint32_t)u64CentralOffset);
        ZipPut16(au8End + 20, (uint32_t)strComment.size());
        vec.insert(vec.end(), au8End, au8End + 22);
        vec.insert(vec.end(), strComment.begin(), strComment.end());
        if (WriteAt(vec.data(), vec.size(), u64At) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        u64At += vec.size();
        // Cuts off bytes that might lie beyond the end and brings the data to disk before the
        // rename, so the final name does not appear ahead of its content.
        if (ftruncate(m_fdArchive, (off_t)u64At) != 0 || fsync(m_fdArchive) != 0)
        {
            OSLOG(1, "Write failed...%d", errno);
            return OS_STS_FAILURE;
        }
    }
    close(m_fdArchive);
    m_fdArchive = -1;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (a_blFailed)
    {
        unlink(m_szTemporary);
    }
    else if (rename(m_szTemporary, m_szArchive) != 0)
    {
        OSLOG(1, "rename failed...%d <%s>", errno, m_szArchive);
        unlink(m_szTemporary);
        eossts = OS_STS_FAILURE;
    }
    // Ready for the next CompressStart; m_szArchive is kept, so GetArchiveName still answers after
    // the end.
    m_szTemporary[0] = 0;
    m_vecCentral.clear();
    m_u64Entries = 0;
    return eossts;
}

// Adds a_szSource and, for a folder, what lies below it. The folder's own entry comes first, so an
// empty folder is kept too. The first failure stops the walk and travels up through the levels.
EOSSTS COsZipImpl::CompressWalk(const char *a_szSource, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                                int32_t a_i32Depth)
{
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    if (OsFileGetFileInfo(a_szSource, &osfileinfo) != OS_STS_SUCCESS)
    {
        OSLOG(1, "source not found...<%s>", a_szSource);
        return OS_STS_FILE_NOTFOUND;
    }
    if (a_posfileprogress)
    {
        a_posfileprogress->u32Size = OS_FILEPROGRESS_SIZE;
    }
    if (osfileinfo.eosfiletype != OS_FILETYPE_FOLDER)
    {
        // "n" is neither "5" nor "7", so CompressItem adds no entry comment.
        const EOSSTS eossts = CompressItem(&osfileinfo, a_blDeflate, a_pfnCallback, a_posfileprogress, nullptr, nullptr, "n");
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "CompressItem failed...%d", (int)eossts);
        }
        return eossts;
    }
    EOSSTS eossts = CompressItem(&osfileinfo, a_blDeflate, a_pfnCallback, a_posfileprogress, nullptr, nullptr, "n");
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "CompressItem failed...%d", (int)eossts);
        return eossts;
    }
    // Compress starts at depth 0, so folders at depths 0 to 63 are searched; one at 64 gets its
    // entry and then fails the walk.
    if (a_i32Depth >= 64)
    {
        OSLOG(1, "Directory depth overflow...<%s> %d", a_szSource, a_i32Depth);
        return OS_STS_FAILURE;
    }
    char szPattern[OS_PATH_SIZE];
    SStrPrintf(szPattern, sizeof(szPattern), "%s/*", osfileinfo.szFullPath);
    OsFileInfo osfileinfoFind;
    memset(&osfileinfoFind, 0, sizeof(osfileinfoFind));
    for (EOSSTS eosstsFind = OsFileFindFirst(szPattern, &osfileinfoFind); eosstsFind == OS_STS_SUCCESS; eosstsFind = OsFileFindNext(&osfileinfoFind))
    {
        if (strcmp(osfileinfoFind.szName, ".") == 0 || strcmp(osfileinfoFind.szName, "..") == 0)
        {
            continue;
        }
        // Other file types match neither branch and are skipped without an error.
        if (osfileinfoFind.eosfiletype == OS_FILETYPE_FILE)
        {
            eossts = CompressItem(&osfileinfoFind, a_blDeflate, a_pfnCallback, a_posfileprogress, nullptr, nullptr, "n");
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "CompressItem failed...%d", (int)eossts);
            }
        }
        else if (osfileinfoFind.eosfiletype == OS_FILETYPE_FOLDER)
        {
            eossts = CompressWalk(osfileinfoFind.szFullPath, a_blDeflate, a_pfnCallback, a_posfileprogress, a_i32Depth + 1);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "Compress failed...%d", (int)eossts);
            }
        }
        if (eossts != OS_STS_SUCCESS)
        {
            break;
        }
    }
    OsFileFindClose(&osfileinfoFind);
    return eossts;
}

// ---------------------------------------------------------------------------
// The handle.
// ---------------------------------------------------------------------------

COsZip::COsZip() : m_poszipimpl(OsMemNew(COsZipImpl))
{
    if (!m_poszipimpl)
    {
        OSLOG(1, "OsMemNew failed...");
    }
}

COsZip::~COsZip()
{
    OsMemDelete(m_poszipimpl);
}

// Returns from the method that uses it, so it fits methods that return EOSSTS and has to stand
// before the first use of m_poszipimpl.
#define ZIP_CHECK_IMPL()                          \
    if (!m_poszipimpl)                            \
    {                                             \
        OSLOG(1, "m_poszipimpl is null...");      \
        return OS_STS_FAILURE;                    \
    }

EOSSTS COsZip::CompressStart(const char *a_szArchive, const char *a_szPassword, bool a_blPrefix)
{
    ZIP_CHECK_IMPL();
    return m_poszipimpl->CompressStart(a_szArchive, a_szPassword, a_blPrefix);
}

EOSSTS COsZip::CompressItem(const OsFileInfo *a_posfileinfo, bool a_blDeflate, OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress,
                            const char *a_szPassword, const char *a_szEntryName, const char *a_szPackageType)
{
    ZIP_CHECK_IMPL();
    return m_poszipimpl->CompressItem(a_posfileinfo, a_blDeflate, a_pfnCallback, a_posfileprogress, a_szPassword, a_szEntryName, a_szPackageType);
}

EOSSTS COsZip::CompressFinalize(bool a_blFailed, const char *a_szComment)
{
    ZIP_CHECK_IMPL();
    return m_poszipimpl->CompressFinalize(a_blFailed, a_szComment);
}

// Runs the whole sequence for one source. The source is looked up before CompressStart, so a
// missing one creates no temporary file.
EOSSTS COsZip::Compress(const char *a_szArchive, const char *a_szPassword, const char *a_szComment, const char *a_szSource, bool a_blDeflate,
                        OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress)
{
    ZIP_CHECK_IMPL();
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    if (!a_szSource || OsFileGetFileInfo(a_szSource, &osfileinfo) != OS_STS_SUCCESS)
    {
        OSLOG(1, "source not found...<%s>", a_szSource ? a_szSource : "");
        return OS_STS_FILE_NOTFOUND;
    }
    EOSSTS eossts = m_poszipimpl->CompressStart(a_szArchive, a_szPassword, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "CompressStart failed...%d", (int)eossts);
        return eossts;
    }
    // Entry names are relative to the folder that holds the source.
    SStrCpy(m_poszipimpl->m_szBaseFolder, sizeof(m_poszipimpl->m_szBaseFolder), osfileinfo.szFullPath);
    // "/data/logs" leaves "/data/" as the base, so entries begin with "logs/". It has to be set
    // before the walk, since CompressItem strips it.
    char *szSlash = strrchr(m_poszipimpl->m_szBaseFolder, '/');
    if (szSlash)
    {
        szSlash[1] = 0;
    }
    eossts = m_poszipimpl->CompressWalk(osfileinfo.szFullPath, a_blDeflate, a_pfnCallback, a_posfileprogress, 0);
    // Called after a failed walk too, to close and delete the temporary file. The walk's status is
    // returned unless finalizing itself fails.
    const EOSSTS eosstsFinal = m_poszipimpl->CompressFinalize(eossts != OS_STS_SUCCESS, a_szComment);
    if (eosstsFinal != OS_STS_SUCCESS)
    {
        OSLOG(1, "Compress failed...%d", (int)eosstsFinal);
        return eosstsFinal;
    }
    return eossts;
}

EOSSTS COsZip::Decompress(const char *a_szArchive, const char *a_szPassword, const char *a_szDestination, OsFileProgressCallback a_pfnCallback,
                          OsFileProgress *a_posfileprogress, bool a_blLift)
{
    ZIP_CHECK_IMPL();
    return m_poszipimpl->Decompress(a_szArchive, a_szPassword, a_szDestination, a_pfnCallback, a_posfileprogress, a_blLift);
}

EOSSTS COsZip::GetBaseFolder(char *a_szBuffer, uint64_t a_u64Size)
{
    ZIP_CHECK_IMPL();
    if (!a_szBuffer || !a_u64Size)
    {
        return OS_STS_BADARG;
    }
    SStrCpy(a_szBuffer, a_u64Size, m_poszipimpl->m_szBaseFolder);
    return OS_STS_SUCCESS;
}

// Fails until a CompressStart has succeeded; bad arguments get the same status.
EOSSTS COsZip::GetArchiveName(char *a_szBuffer, uint64_t a_u64Size)
{
    ZIP_CHECK_IMPL();
    if (!a_szBuffer || !a_u64Size || !m_poszipimpl->m_szArchive[0])
    {
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szBuffer, a_u64Size, m_poszipimpl->m_szArchive);
    return OS_STS_SUCCESS;
}
