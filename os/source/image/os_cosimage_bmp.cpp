// The bitmap writer (BMP with file header, DIB without, rows reversed or in
// order) and SaveToFile.
#include <cstring>
#include <mutex>

#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"
#include "os_cosxml.h"

namespace
{
// Stores the low byte first whatever the host's byte order, as BMP fields require. Working byte by
// byte also allows odd addresses: the info header starts 14 bytes into a file, so its 32-bit
// fields are not aligned to four. 0x1234 is stored as 34 12.
void Put16(uint8_t *a_pu8, uint16_t a_u16)
{
    a_pu8[0] = (uint8_t)a_u16;
    a_pu8[1] = (uint8_t)(a_u16 >> 8);
}

// The same rule for 32 bits: 1078, the data offset of a grey bitmap, is 0x436 and is stored as 36
// 04 00 00.
void Put32(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = (uint8_t)a_u32;
    a_pu8[1] = (uint8_t)(a_u32 >> 8);
    a_pu8[2] = (uint8_t)(a_u32 >> 16);
    a_pu8[3] = (uint8_t)(a_u32 >> 24);
}

// Needs room for 14 bytes at a_pu8. CreateBmp writes them in front of its info header, and
// SaveToFile builds them for the DIB formats, whose image carries none. Both numbers passed in
// must already count these 14 bytes.
void FileHeader(uint8_t *a_pu8, uint32_t a_u32FileSize, uint32_t a_u32DataOffset)
{
    a_pu8[0] = 'B';
    a_pu8[1] = 'M';
    Put32(a_pu8 + 2, a_u32FileSize);
    Put32(a_pu8 + 6, 0);
    Put32(a_pu8 + 10, a_u32DataOffset);
}

// Scope guard around a row pass: the destructor restores the log on normal ends and on each break
// out of a loop. It cannot be copied, because a copy would leave twice for a single enter and
// bring the log back while another pass still runs.
class QuietLog
{
public:
    QuietLog() { OsImageLogQuietEnter(); }
    ~QuietLog() { OsImageLogQuietLeave(); }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;
};

// The row passes silence the process log. Writers on other threads may run their
// passes at the same time: the first one in saves the mask, the last one out
// puts it back, so logging never stays off.
std::mutex s_mutexQuiet;
// Number of row passes running now. This counter, the saved mask and the log pointer below belong
// together and are touched only while s_mutexQuiet is held.
int32_t s_i32Quiet = 0;
uint32_t s_u32SavedMask = 0;
COsLog *s_poslogQuiet = nullptr;
} // namespace

// The counter is tested before it grows, so just the first pass saves the level. If a second
// thread saved as well, it would read the 0 set here and later restore silence. With passes A and
// B: A saves and sets 0, B only counts to 2, A's leave drops the count to 1, and B's leave
// restores the level.
void OsImageLogQuietEnter()
{
    std::lock_guard<std::mutex> lock(s_mutexQuiet);
    if (s_i32Quiet++ == 0)
    {
        s_poslogQuiet = g_poslog;
        if (s_poslogQuiet)
        {
            s_u32SavedMask = s_poslogQuiet->GetLevel();
            s_poslogQuiet->SetLevel(0);
        }
    }
}

// A leave without a matching enter changes nothing, since the count never drops below zero.
void OsImageLogQuietLeave()
{
    std::lock_guard<std::mutex> lock(s_mutexQuiet);
    if (s_i32Quiet > 0 && --s_i32Quiet == 0)
    {
        // The level goes back only to the log object it came from. If g_poslog was replaced or
        // cleared during the passes, the remembered pointer is not used and the new log keeps its
        // own level.
        if (s_poslogQuiet && s_poslogQuiet == g_poslog)
        {
            s_poslogQuiet->SetLevel(s_u32SavedMask);
        }
        s_poslogQuiet = nullptr;
    }
}

// Builds the bitmap in place inside the output block: headers and palette first, then the input
// bytes copied behind them, then up to three passes over the rows: padding, reversing, swapping
// red and blue. The passes must run in that order, because the last two expect rows spaced at the
// padded length. Compressed input is first decompressed into a temporary file, which becomes the
// input. On success m_u32ImageSize and m_u32HeaderLength describe the result; OS_STS_FILE_EXISTS
// tells the caller that the name was taken.
EOSSTS COsImageImpl::CreateBmp(const char *a_szFilename, bool a_blReverseRows, bool a_blTemporary, bool a_blKeepView, bool a_blNoFileHeader,
                               bool a_blFileOutput, bool a_blNoWholeView)
{
    (void)a_blFileOutput; // bitmaps are always written through an output block
    if (!HaveImageValues())
    {
        return OS_STS_FAILURE;
    }
    m_u32ImageOffset = 0;

    uint64_t u64Row = 0;
    bool blSwap = false;
    // Stays empty for uncompressed input, which turns every later deleteTemp call into a no-op.
    char szTemp[OS_IMAGE_NAMESIZE] = "";
    if (m_eosimagecompression == OS_IMAGECOMPRESSION_NONE)
    {
        u64Row = OsImageBytesPerRow(m_eosimageformat, m_u32Width);
        if (!u64Row)
        {
            OSLOG(64, "Unrecognized pod.m_eosimageformat...%d", (int)m_eosimageformat);
            return OS_STS_FAILURE;
        }
        // BMP keeps 24-bit pixels as blue, green, red, so uncompressed RGB rows need their outer
        // bytes exchanged. Decompressed rows are taken in the order the function wrote them, so
        // blSwap stays false for them.
        blSwap = m_eosimageformat == OS_IMAGEFORMAT_RGB24;
    }
    else
    {
        if (!m_pfnDecompress && m_blDecompressLookupDone)
        {
            OSLOG(64, "no compression function registered...");
            return OS_STS_FAILURE;
        }
        if (!m_pfnDecompress)
        {
            // Set before the search, so a search that finds nothing is not repeated by later calls
            // on this object; they stop at the test above.
            m_blDecompressLookupDone = true;
            const char *szReply = (g_poscfg && g_poscfg->GetImpl()) ? g_poscfg->GetImpl()->GetOsaddinInfo() : nullptr;
            // The reply is searched from the function's name onward, so the functionptr value
            // taken is the first one after that name and not one of an entry listed earlier. Its
            // hexadecimal text is the function's address in this process.
            const char *pszFunction = szReply ? strstr(szReply, "<functionname>OsImageDecompress</functionname>") : nullptr;
            char szPtr[32] = "";
            if (pszFunction && COsXml::GetTagValue(pszFunction, "<functionptr>", "</functionptr>", szPtr, sizeof(szPtr), true, false) &&
                szPtr[0])
            {
                m_pfnDecompress = (OsImageDecompressFunction)(uintptr_t)StrHexToU64(szPtr);
            }
            if (!m_pfnDecompress)
            {
                OSLOG(1, "no compression function registered...");
                return OS_STS_FAILURE;
            }
        }
        char szFolder[OS_IMAGE_NAMESIZE] = "";
        if (g_poscfg)
        {
            SStrCpy(szFolder, sizeof(szFolder), g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY));
        }
        if (OsFileGetTempFileName(szFolder, szTemp, "osi", sizeof(szTemp)) != OS_STS_SUCCESS)
        {
            OSLOG(64, "OsFileGetTempFileName failed...<%s>", szFolder);
            return OS_STS_FAILURE;
        }
        const int32_t i32Answer = m_pfnDecompress(0, m_szImageName, m_u32ImageSize, (int32_t)m_eosimagecompression, (int32_t)m_eosimageformat,
                                                  m_u32Width, m_u32Height, szTemp, &m_u32ImageSize);
        if (i32Answer != 0)
        {
            OSLOG(64, "decompression function failed...");
            OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
            return (EOSSTS)i32Answer;
        }
        // From here on the temporary file is the input and counts as uncompressed. m_u32ImageSize
        // now holds the size the function reported, and the row length is derived from it: 1,000
        // bytes over 10 rows give 100 per row, with any padding the function wrote included.
        SStrCpy(m_szImageName, sizeof(m_szImageName), szTemp);
        m_eosimagecompression = OS_IMAGECOMPRESSION_NONE;
        u64Row = m_u32ImageSize / m_u32Height;
        if (!u64Row)
        {
            OSLOG(64, "decompression function wrote no rows...%u", m_u32ImageSize);
            OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
            return OS_STS_FAILURE;
        }
    }
    auto deleteTemp = [&]() {
        if (szTemp[0])
        {
            OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
        }
    };

    // BMP rows end on a multiple of four bytes. A row of 7 gives (7 + 3) & ~3 = 8 with 1 byte of
    // padding; a row of 8 stays 8 with none.
    const uint64_t u64Padded = (u64Row + 3) & ~(uint64_t)3;
    const uint64_t u64Padding = u64Padded - u64Row;
    const uint64_t u64DataSize = u64Padded * m_u32Height;
    uint32_t u32Bits = 0, u32Colors = 0, u32HeaderLength = 0;
    // The header length is 14 bytes of file header, 40 of info header and 4 per palette entry: 62
    // with 2 colors, 1078 with 256, 54 without a palette. The info header must be filled with the
    // same bit and color counts.
    switch (m_eosimageformat)
    {
    case OS_IMAGEFORMAT_BW:
        u32Bits = 1;
        u32Colors = 2;
        u32HeaderLength = 62;
        break;
    case OS_IMAGEFORMAT_GRAY8:
        u32Bits = 8;
        u32Colors = 256;
        u32HeaderLength = 1078;
        break;
    case OS_IMAGEFORMAT_RGB24:
        u32Bits = 24;
        u32HeaderLength = 54;
        break;
    default:
        OSLOG(64, "unrecognized m_eosimageformat...");
        deleteTemp();
        return OS_STS_FAILURE;
    }
    if (a_blNoFileHeader)
    {
        // A DIB starts at the info header, so 62, 1078 and 54 become 48, 1064 and 40.
        u32HeaderLength -= 14;
    }
    // The size fields are 32-bit, and the input must fit the pixel data it fills.
    if (u32HeaderLength + u64DataSize > UINT32_MAX || m_u32ImageSize > u64DataSize)
    {
        OSLOG(64, "imagesize does not fit the bitmap...%u %llu", m_u32ImageSize, (unsigned long long)u64DataSize);
        deleteTemp();
        return OS_STS_FAILURE;
    }
    // Input rows that already carry their padding are taken as they stand.
    const bool blPrepadded = u64Padding && (uint64_t)m_u32ImageSize == u64DataSize;
    // Readers of the finished image, SaveToFile among them, use this as the number of bytes in
    // front of the pixel data.
    m_u32HeaderLength = u32HeaderLength;

    void *pvIn = OpenInput(0, m_u32ImageSize, 2048);
    if (!pvIn)
    {
        deleteTemp();
        return OS_STS_FAILURE;
    }
    const uint32_t u32Flags = a_blKeepView ? 0 : OS_SHAREDFLAG_CUTATRELEASE;
    EOSSTS eosstsOut = OS_STS_FAILURE;
    void *pvOut = CreateOutput(a_blTemporary, a_szFilename, u32HeaderLength + u64DataSize, 2048, u32Flags, &eosstsOut);
    OsMemSettings osmemsettings;
    // The headers and the palette are written through this first view, so it must reach at least
    // to the end of the header part, 1078 bytes in the largest case.
    if (!pvOut || OsMemGetSettings(pvOut, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u32HeaderLength)
    {
        OSLOG(64, "OsMemSharedAlloc failed...");
        if (pvOut)
        {
            OSIMAGESHAREDFREE(pvOut);
        }
        OSIMAGESHAREDFREE(pvIn);
        deleteTemp();
        return eosstsOut == OS_STS_FILE_EXISTS ? OS_STS_FILE_EXISTS : OS_STS_FAILURE;
    }

    // Headers and palette.
    uint8_t *pu8 = (uint8_t *)pvOut;
    uint8_t *pu8Info = pu8 + (a_blNoFileHeader ? 0 : 14);
    uint32_t u32WidthField = m_u32Width;
    // Bits 1, 2 and 4 of m_i32BitmapWidth make the width field report the padded row in pixels,
    // for BW, grey and RGB respectively. A padded BW row of 16 bytes gives 128, a grey row of 101
    // pixels gives 104, and 3 RGB pixels of 9 bytes padded to 12 give 4.
    if ((m_i32BitmapWidth & 1) && m_eosimageformat == OS_IMAGEFORMAT_BW)
    {
        u32WidthField = (uint32_t)(u64Padded * 8);
    }
    else if ((m_i32BitmapWidth & 2) && m_eosimageformat == OS_IMAGEFORMAT_GRAY8)
    {
        u32WidthField = (uint32_t)u64Padded;
    }
    else if ((m_i32BitmapWidth & 4) && m_eosimageformat == OS_IMAGEFORMAT_RGB24)
    {
        u32WidthField = (uint32_t)(u64Padded / 3);
    }
    // BMP states density in pixels per metre. Adding 0.5 before the cast rounds to the nearest
    // whole number: 300 per inch times 39.3701 is 11811.03, stored as 11811.
    const uint32_t u32PixelsPerMetre = (uint32_t)((double)m_u32Resolution * 39.3701 + 0.5);
    Put32(pu8Info, 40);
    Put32(pu8Info + 4, u32WidthField);
    // A positive height tells BMP readers that the first stored row is the bottom one, which is
    // why top-down input needs a_blReverseRows to appear upright.
    Put32(pu8Info + 8, m_u32Height);
    Put16(pu8Info + 12, 1);
    Put16(pu8Info + 14, (uint16_t)u32Bits);
    Put32(pu8Info + 16, 0);
    Put32(pu8Info + 20, (uint32_t)u64DataSize);
    Put32(pu8Info + 24, u32PixelsPerMetre);
    Put32(pu8Info + 28, u32PixelsPerMetre);
    Put32(pu8Info + 32, u32Colors);
    Put32(pu8Info + 36, 0);
    uint8_t *pu8Palette = pu8Info + 40;
    // BW entry 0 is black and entry 1 white, so a set bit shows as white. For grey, entry ii holds
    // ii in all its bytes, which makes the pixel value its own brightness.
    if (m_eosimageformat == OS_IMAGEFORMAT_BW)
    {
        memset(pu8Palette, 0x00, 4);
        memset(pu8Palette + 4, 0xFF, 4);
    }
    else if (m_eosimageformat == OS_IMAGEFORMAT_GRAY8)
    {
        for (uint32_t ii = 0; ii < 256; ii++)
        {
            memset(pu8Palette + 4 * ii, (int)ii, 4);
        }
    }
    if (!a_blNoFileHeader)
    {
        FileHeader(pu8, (uint32_t)(u32HeaderLength + u64DataSize), u32HeaderLength);
    }

    // The input as it is, behind the headers.
    if (CopyViews(&pvIn, 0, &pvOut, u32HeaderLength, m_u32ImageSize) != OS_STS_SUCCESS)
    {
        OSIMAGESHAREDFREE(pvOut);
        OSIMAGESHAREDFREE(pvIn);
        deleteTemp();
        return OS_STS_FAILURE;
    }
    OSIMAGESHAREDFREE(pvIn);

    // Input of 70 bytes for 10 rows of 7 needs the padding pass; 80 bytes already hold the padded
    // rows and skip it.
    const bool blPad = u64Padding && !blPrepadded;
    if (blPad || (a_blReverseRows && m_u32Height > 1) || blSwap)
    {
        // Rows travel through these buffers because mapping one row may end the view of another,
        // and because in a single large view a row's old and new places can overlap, which memcpy
        // does not allow.
        uint8_t *pu8RowA = (uint8_t *)OSMEMALLOC(u64Padded, "COsImageImpl::CreateBmp");
        uint8_t *pu8RowB = (uint8_t *)OSMEMALLOC(u64Padded, "COsImageImpl::CreateBmp");
        if (!pu8RowA || !pu8RowB)
        {
            OSLOG(64, "OsMemAlloc failed...");
            if (pu8RowA)
            {
                OSMEMFREE(pu8RowA);
            }
            if (pu8RowB)
            {
                OSMEMFREE(pu8RowB);
            }
            OSIMAGESHAREDFREE(pvOut);
            deleteTemp();
            return OS_STS_FAILURE;
        }
        // One view of the whole output, or a view moved to each row it touches.
        const bool blWhole = OsImageCfgNumber(OS_CFGTAG_FORCEWIAFULLFILEMAP) != 0 && !a_blNoWholeView && m_u32ImageSize >= 65537 &&
                             m_u32ImageSize <= 134217727;
        bool blFailed = false;
        // The mapping is accepted only if it covers headers and pixels completely, since the row
        // access below then adds offsets without asking again. A non-null result replaces pvOut
        // even when it is too short, so that the release at the end gets the current pointer.
        if (blWhole)
        {
            void *pv = OSIMAGESHAREDREMAP(pvOut, 0, (int64_t)(u32HeaderLength + u64DataSize));
            if (!pv || OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u32HeaderLength + u64DataSize)
            {
                pvOut = pv ? pv : pvOut;
                OSLOG(64, "OsMemSharedRemap failed...");
                blFailed = true;
            }
            else
            {
                pvOut = pv;
            }
        }
        // Gives the address of a stretch of the output, or null on failure. Without the whole view
        // a call moves the one view there is, so a pointer from an earlier call must not be used
        // after the next one.
        auto at = [&](uint64_t a_u64Offset, uint64_t a_u64Length) -> uint8_t * {
            if (blWhole)
            {
                return (uint8_t *)pvOut + a_u64Offset;
            }
            void *pv = OSIMAGESHAREDREMAP(pvOut, a_u64Offset, (int64_t)a_u64Length);
            OsMemSettings osms;
            if (!pv || OsMemGetSettings(pv, &osms, false) != OS_STS_SUCCESS || osms.u64View < a_u64Length)
            {
                pvOut = pv ? pv : pvOut;
                OSLOG(64, "OsMemSharedRemap failed...");
                return nullptr;
            }
            pvOut = pv;
            return (uint8_t *)pv;
        };
        const uint64_t u64Height = m_u32Height;
        if (!blFailed && blPad)
        {
            QuietLog quietlog;
            // From the last row down: every row is still intact when it moves.
            for (uint64_t n = u64Height; n-- > 0 && !blFailed;)
            {
                // Rows of 7 spread to 8: row 2 moves from offset 14 to 16, row 1 from 7 to 8, and
                // row 0 stays but gets its zero byte at offset 7.
                uint8_t *pu8Src = at(u32HeaderLength + n * u64Row, u64Row);
                if (!pu8Src)
                {
                    blFailed = true;
                    break;
                }
                memcpy(pu8RowA, pu8Src, u64Row);
                uint8_t *pu8Dst = at(u32HeaderLength + n * u64Padded, u64Padded);
                if (!pu8Dst)
                {
                    blFailed = true;
                    break;
                }
                memcpy(pu8Dst, pu8RowA, u64Row);
                memset(pu8Dst + u64Row, 0, u64Padding);
            }
        }
        if (!blFailed && a_blReverseRows)
        {
            QuietLog quietlog;
            // Swaps pairs from the outside in and stops before the middle: 5 rows give the pairs
            // 0-4 and 1-3 and leave row 2 alone. The sum form of the test also ends at once for a
            // single row.
            for (uint64_t i = 0; i + 1 < u64Height - i; i++)
            {
                const uint64_t j = u64Height - 1 - i;
                uint8_t *pu8I = at(u32HeaderLength + i * u64Padded, u64Padded);
                if (!pu8I)
                {
                    blFailed = true;
                    break;
                }
                memcpy(pu8RowA, pu8I, u64Padded);
                uint8_t *pu8J = at(u32HeaderLength + j * u64Padded, u64Padded);
                if (!pu8J)
                {
                    blFailed = true;
                    break;
                }
                memcpy(pu8RowB, pu8J, u64Padded);
                memcpy(pu8J, pu8RowA, u64Padded);
                // Mapped a second time, because fetching row j may have moved the view away from
                // row i.
                pu8I = at(u32HeaderLength + i * u64Padded, u64Padded);
                if (!pu8I)
                {
                    blFailed = true;
                    break;
                }
                memcpy(pu8I, pu8RowB, u64Padded);
            }
        }
        if (!blFailed && blSwap)
        {
            QuietLog quietlog;
            for (uint64_t n = 0; n < u64Height; n++)
            {
                uint8_t *pu8Row = at(u32HeaderLength + n * u64Padded, u64Row);
                if (!pu8Row)
                {
                    blFailed = true;
                    break;
                }
                // Whole pixels only: the bound keeps the swap off an incomplete last pixel and off
                // the padding behind the row.
                for (uint64_t x = 0; x + 2 < u64Row; x += 3)
                {
                    const uint8_t u8 = pu8Row[x];
                    pu8Row[x] = pu8Row[x + 2];
                    pu8Row[x + 2] = u8;
                }
            }
        }
        OSMEMFREE(pu8RowA);
        OSMEMFREE(pu8RowB);
        if (blFailed)
        {
            OSIMAGESHAREDFREE(pvOut);
            deleteTemp();
            return OS_STS_FAILURE;
        }
    }

    // A kept view goes to the object, narrowed to the first 2,048 bytes if that remap works, and
    // cutting the file is left to the close. Otherwise the block is released here, and a failure
    // of that release counts as a failure of the whole call.
    if (a_blKeepView)
    {
        void *pv = OSIMAGESHAREDREMAP(pvOut, 0, 2048);
        if (pv)
        {
            pvOut = pv;
        }
        m_blTruncateAtClose = true;
        m_pvView = pvOut;
    }
    else
    {
        m_blTruncateAtClose = false;
        if (OSIMAGESHAREDFREEOUTPUT(pvOut, a_szFilename) != OS_STS_SUCCESS)
        {
            deleteTemp();
            return OS_STS_FAILURE;
        }
    }
    deleteTemp();
    // Changed last, because the copy and the size tests above need the input's size. From now on
    // it counts the padding too.
    m_u32ImageSize = (uint32_t)u64DataSize;
    return OS_STS_SUCCESS;
}

// Writes the current image to a file: for the DIB formats a file header made here, then the header
// bytes, then the image data in pieces. After the open succeeds, errors only set blFailed, so one
// cleanup at the end closes the file, frees the buffer and removes the partial file. A failed open
// deletes nothing, which keeps an existing file that m_blCreateNew refused to replace.
EOSSTS COsImageImpl::SaveToFile(const char *a_szFilename)
{
    if (!a_szFilename)
    {
        OSLOG(64, "a_szFilename is null...");
        return OS_STS_FAILURE;
    }
    switch (m_eosimagefileformat)
    {
    case OS_IMAGEFILEFORMAT_TIFF:
    case OS_IMAGEFILEFORMAT_JPEG:
    case OS_IMAGEFILEFORMAT_BMP:
    case OS_IMAGEFILEFORMAT_BMPINORDER:
    case OS_IMAGEFILEFORMAT_DIB:
    case OS_IMAGEFILEFORMAT_DIBINORDER:
    case OS_IMAGEFILEFORMAT_PDFRASTER:
        break;
    default:
        OSLOG(64, "Unsupported a_eosimagefileformat...%d", (int)m_eosimagefileformat);
        return OS_STS_FAILURE;
    }
    if (!m_posfile)
    {
        OSLOG(64, "m_posfile is null...");
        return OS_STS_FAILURE;
    }
    const EOSSTS eosstsOpen = m_posfile->Open(a_szFilename, m_blCreateNew ? OS_FILEOPEN_CREATENEW : OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_WRITE,
                                                OS_FILESHARE_NONE);
    if (eosstsOpen != OS_STS_SUCCESS)
    {
        OSLOG(64, "Failed to Open file...%d", (int)eosstsOpen);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Buffer = 2097152;
    uint8_t *pu8Buffer = nullptr;
    bool blFailed = false;
    uint32_t u32Written = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (m_eosimagefileformat == OS_IMAGEFILEFORMAT_DIB || m_eosimagefileformat == OS_IMAGEFILEFORMAT_DIBINORDER)
    {
        uint8_t au8[14];
        // The header length of a DIB does not count the file header, so 14 is added to both
        // numbers: an RGB image with 40 header bytes has its pixels at offset 54 of the file.
        FileHeader(au8, m_u32ImageSize + m_u32HeaderLength + 14, m_u32HeaderLength + 14);
        eossts = m_posfile->Write(au8, sizeof(au8), &u32Written);
        if (eossts != OS_STS_SUCCESS || u32Written != sizeof(au8))
        {
            OSLOG(64, "Failed to Write file...%d", (int)eossts);
            blFailed = true;
        }
    }
    if (!blFailed)
    {
        pu8Buffer = (uint8_t *)OSMEMALLOC(u32Buffer, "COsImageImpl::SaveToFile");
        if (!pu8Buffer)
        {
            OSLOG(64, "OsMemAlloc failed...");
            blFailed = true;
        }
    }
    uint64_t u64Got = 0;
    if (!blFailed && m_u32HeaderLength)
    {
        if (m_u32HeaderLength > u32Buffer || GetHeaderData(pu8Buffer, u32Buffer, &u64Got) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Failed to get header data...");
            blFailed = true;
        }
        else
        {
            eossts = m_posfile->Write(pu8Buffer, (uint32_t)u64Got, &u32Written);
            if (eossts != OS_STS_SUCCESS || u32Written != u64Got)
            {
                OSLOG(64, "Failed to Write file...%d", (int)eossts);
                blFailed = true;
            }
        }
    }
    // Advances by what was really delivered, so a short piece is continued from its end; a piece
    // of zero bytes is an error, as the loop would otherwise never finish. 5,000,000 bytes go out
    // as 2,097,152, 2,097,152 and 805,696.
    for (uint64_t k = 0; !blFailed && k < m_u32ImageSize; k += u64Got)
    {
        const uint64_t n = (m_u32ImageSize - k) < u32Buffer ? (m_u32ImageSize - k) : u32Buffer;
        if (GetImageData(pu8Buffer, k, n, &u64Got) != OS_STS_SUCCESS || u64Got == 0)
        {
            OSLOG(1, "Failed to get image data...");
            blFailed = true;
            break;
        }
        eossts = m_posfile->Write(pu8Buffer, (uint32_t)u64Got, &u32Written);
        if (eossts != OS_STS_SUCCESS || u32Written != u64Got)
        {
            OSLOG(64, "Failed to Write file...%d", (int)eossts);
            blFailed = true;
        }
    }
    m_posfile->Close();
    if (pu8Buffer)
    {
        OSMEMFREE(pu8Buffer);
    }
    if (blFailed)
    {
        OsFileDelete(a_szFilename, OS_FILETYPE_FILE, false, false);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
