/*
 * Brings a saved image from disk to pixels a thumbnail can be made from. ReadImageFile fills a
 * buffer the caller owns, either with the whole file or, once ReadTiffDirectory has walked the
 * directory, with the one strip it names. DecodeForDisplay takes that buffer and either
 * decompresses a JPEG into a second caller-owned buffer or has CheckUncompressedImage compare the
 * strip with the report and uses its bytes in place. Both buffers and their capacities outlast a
 * call, so one pair can serve image after image. The wait hook is the only state kept here.
 */
#include "imageprocessing.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "twaininterface.h"

namespace
{
// Both are set together by SetReadImageWait. While the function is null, ReadImageFile sleeps
// instead; the argument is handed to the function as it came.
ReadImageWaitFunction s_pfnWait = nullptr;
void *s_pvWaitArg = nullptr;

// Counts attempts to open, not waits: the first comes without a pause, so at most 24 waits follow.
// They are 10, 20, 30 and 40 ms, then 20 times 100 ms, about 2.1 seconds in all before a file held
// elsewhere is given up.
const int32_t c_i32Attempts = 25;

uint16_t Get16(const uint8_t *a_pu8)
{
    // Low byte first, whatever the machine's own byte order or the pointer's alignment: the bytes
    // 0x2C 0x01 give 0x012C, which is 300.
    return (uint16_t)(a_pu8[0] | (a_pu8[1] << 8));
}

uint32_t Get32(const uint8_t *a_pu8)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}

// Reads exactly that many bytes at that offset; false past the end.
bool ReadAt(COsFile &a_osfile, uint64_t a_u64Offset, void *a_pv, uint32_t a_u32Bytes, uint64_t a_u64FileSize)
{
    // Compared by subtraction because offset plus length could wrap. The first test keeps the
    // subtraction from going below zero: in a file of 100 bytes, 8 bytes at offset 96 fail since
    // only 4 are left.
    if (a_u64Offset > a_u64FileSize || a_u32Bytes > a_u64FileSize - a_u64Offset)
    {
        return false;
    }
    uint32_t u32Read = 0;
    return a_osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)a_u64Offset) == OS_STS_SUCCESS &&
           a_osfile.Read(a_pv, a_u32Bytes, &u32Read) == OS_STS_SUCCESS && u32Read == a_u32Bytes;
}

// The value of a SHORT or LONG entry of count 1; false for other types.
bool EntryValue(const uint8_t *a_pu8Entry, uint32_t *a_pu32)
{
    // An entry has 12 bytes: the tag at 0, the type at 2, the count at 4 and the value at 8. One
    // number of either type fits in those last four bytes, so nothing else of the file is read.
    // The output is left alone when the answer is false.
    const uint16_t u16Type = Get16(a_pu8Entry + 2);
    if (Get32(a_pu8Entry + 4) != 1)
    {
        return false;
    }
    // A SHORT fills only the first two of the four value bytes; the other two are not part of the
    // number.
    if (u16Type == 3)
    {
        *a_pu32 = Get16(a_pu8Entry + 8);
        return true;
    }
    if (u16Type == 4)
    {
        *a_pu32 = Get32(a_pu8Entry + 8);
        return true;
    }
    return false;
}

// Walks the first directory: every offset and count is checked against the
// file's size, and the facts of the image are kept. 0 and the strip's offset,
// or a logged failure.
bool ReadTiffDirectory(COsFile &a_osfile, uint64_t a_u64FileSize, ImageFileInfo *a_pinfo)
{
    uint8_t au8[8];
    if (!ReadAt(a_osfile, 0, au8, 8, a_u64FileSize))
    {
        OSLOG(1, "Not II...");
        return false;
    }
    if (au8[0] != 'I' || au8[1] != 'I')
    {
        OSLOG(1, "Not II...");
        return false;
    }
    // The directory's offset comes straight from the file and may be anything up to 4 GiB; it is
    // held in 64 bits so that adding entry positions to it cannot wrap, and ReadAt does the range
    // check.
    const uint64_t u64Ifd = Get32(au8 + 4);
    uint8_t au8Count[2];
    if (!ReadAt(a_osfile, u64Ifd, au8Count, 2, a_u64FileSize))
    {
        OSLOG(1, "TIFF directory outside the file... %llu", (unsigned long long)u64Ifd);
        return false;
    }
    const uint32_t u32Entries = Get16(au8Count);
    // These hold when the directory leaves an entry out. Photometric has no such default, so it
    // gets a mark that matches neither grey nor RGB in CheckUncompressedImage, and a file that
    // does not name it is refused there.
    a_pinfo->u32BitsPerSample = 1;
    a_pinfo->u32SamplesPerPixel = 1;
    a_pinfo->u32Compression = 1;
    a_pinfo->u32Planar = 1;
    a_pinfo->u32Photometric = IMAGEFILE_NOPHOTOMETRIC;
    bool blStrip = false;
    bool blStripBytes = false;
    for (uint32_t u32 = 0; u32 < u32Entries; u32++)
    {
        uint8_t au8Entry[12];
        // Two bytes of count come first, then 12 for each entry: with the directory at 8, entry 3
        // is read from 8 + 2 + 36 = 46. The count has 16 bits, so the loop ends after 65535
        // entries at the latest.
        if (!ReadAt(a_osfile, u64Ifd + 2 + 12ull * u32, au8Entry, 12, a_u64FileSize))
        {
            OSLOG(1, "TIFF directory outside the file... %llu", (unsigned long long)u64Ifd);
            return false;
        }
        const uint16_t u16Tag = Get16(au8Entry);
        const uint32_t u32Count = Get32(au8Entry + 4);
        uint32_t u32Value = 0;
        // False is no failure yet: tags the switch does not list may have any type and count, and
        // tag 258 may hold several numbers. Each case decides for itself whether it needs a single
        // value.
        const bool blSingle = EntryValue(au8Entry, &u32Value);
        switch (u16Tag)
        {
        case 256:
        case 257:
        case 259:
        case 262:
        case 277:
        case 284:
            if (!blSingle)
            {
                OSLOG(1, "TIFF entry %d is not one number...", (int)u16Tag);
                return false;
            }
            // Only the six tags above get here, so the default is 284. If a tag appears twice, the
            // later entry wins.
            switch (u16Tag)
            {
            case 256:
                a_pinfo->u32Width = u32Value;
                break;
            case 257:
                a_pinfo->u32Height = u32Value;
                break;
            case 259:
                a_pinfo->u32Compression = u32Value;
                break;
            case 262:
                a_pinfo->u32Photometric = u32Value;
                break;
            case 277:
                a_pinfo->u32SamplesPerPixel = u32Value;
                break;
            default:
                a_pinfo->u32Planar = u32Value;
                break;
            }
            break;
        case 258:
            // One number covers grey; colour usually gives one depth per sample, such as 8, 8, 8.
            // The limit of four samples is the size of au8Bits: 4 shorts of 2 bytes are 8 bytes,
            // so a larger count must not reach the read below.
            if (blSingle)
            {
                a_pinfo->u32BitsPerSample = u32Value;
            }
            else if (Get16(au8Entry + 2) == 3 && u32Count >= 1 && u32Count <= 4)
            {
                // Up to two shorts sit in the entry; more sit at its offset.
                uint8_t au8Bits[8];
                if (u32Count <= 2)
                {
                    memcpy(au8Bits, au8Entry + 8, 4);
                }
                else if (!ReadAt(a_osfile, Get32(au8Entry + 8), au8Bits, 2 * u32Count, a_u64FileSize))
                {
                    OSLOG(1, "TIFF bits per sample outside the file...");
                    return false;
                }
                a_pinfo->u32BitsPerSample = Get16(au8Bits);
                // Only one depth is kept for the image, so the others have to equal the first; 8,
                // 8, 8 passes as 8, while 5, 6, 5 is refused.
                for (uint32_t i = 1; i < u32Count; i++)
                {
                    if (Get16(au8Bits + 2 * i) != a_pinfo->u32BitsPerSample)
                    {
                        OSLOG(1, "TIFF samples of different depths...");
                        return false;
                    }
                }
            }
            else
            {
                OSLOG(1, "TIFF bits per sample not understood...");
                return false;
            }
            break;
        case 273:
            // The count is tested before the type so that an image cut into several strips gets
            // its own message. Only one offset is kept, and the pixels are later read in one piece
            // from it.
            if (u32Count != 1)
            {
                OSLOG(1, "More than one strip offset... %d", (int)u32Count);
                return false;
            }
            if (!blSingle)
            {
                OSLOG(1, "TIFF strip offset not understood...");
                return false;
            }
            a_pinfo->u64StripOffset = u32Value;
            blStrip = true;
            break;
        case 279:
            if (!blSingle)
            {
                OSLOG(1, "TIFF strip byte count not understood... %d", (int)u32Count);
                return false;
            }
            a_pinfo->u64StripBytes = u32Value;
            blStripBytes = true;
            break;
        default:
            break;
        }
    }
    // A strip that starts inside the file's 8-byte header, or no strip named
    // at all (its pixels would be the file from its start), shows the
    // header's bytes as pixels.
    if (!blStrip || a_pinfo->u64StripOffset < 8)
    {
        OSLOG(1, "TIFF strip overlaps the header... %llu", (unsigned long long)(blStrip ? a_pinfo->u64StripOffset : 0));
        return false;
    }
    // Without a byte count the strip is taken to run to the end of the file. If the offset lies
    // past the end this difference wraps, which does no harm because the next test looks at the
    // offset first and refuses.
    if (!blStripBytes)
    {
        a_pinfo->u64StripBytes = a_u64FileSize - a_pinfo->u64StripOffset;
    }
    if (a_pinfo->u64StripOffset > a_u64FileSize || a_pinfo->u64StripBytes > a_u64FileSize - a_pinfo->u64StripOffset)
    {
        OSLOG(1, "TIFF strip outside the file... %llu %llu %llu", (unsigned long long)a_pinfo->u64StripOffset, (unsigned long long)a_pinfo->u64StripBytes,
              (unsigned long long)a_u64FileSize);
        return false;
    }
    // Set last, once everything has been checked: CheckUncompressedImage compares the facts with
    // the report only when this is true.
    a_pinfo->blTiff = true;
    return true;
}
} // namespace

void SetReadImageWait(ReadImageWaitFunction a_pfnWait, void *a_pvArg)
{
    s_pfnWait = a_pfnWait;
    s_pvWaitArg = a_pvArg;
}

// Opens the file, waits out a sharing violation, works out which bytes are wanted, makes room for
// them and reads them in one go. The buffer stays the caller's and may be passed in again with its
// capacity. a_pinfo may be null and is filled only when the answer is 1; after mode 1 it holds
// nothing but the file size.
int32_t ReadImageFile(const char *a_szFile, void **a_ppvBuffer, int32_t a_i32Mode, uint64_t *a_pu64Read, uint64_t *a_pu64Capacity, ImageFileInfo *a_pinfo)
{
    ImageFileInfo info = {};
    if (!a_szFile || !a_ppvBuffer || !a_pu64Read || !a_pu64Capacity)
    {
        return 0;
    }
    *a_pu64Read = 0;
    COsFile osfile;
    bool blSharing = false;
    EOSSTS eossts = OS_STS_FAILURE;
    for (int32_t i32Attempt = 0; i32Attempt < c_i32Attempts; i32Attempt++)
    {
        if (i32Attempt > 0)
        {
            // Short waits first, since a file is often free again soon: attempts 1 to 4 wait 10 to
            // 40 ms, later ones 100 ms each.
            const uint32_t u32Ms = i32Attempt <= 4 ? (uint32_t)i32Attempt * 10 : 100;
            if (s_pfnWait)
            {
                s_pfnWait(i32Attempt, u32Ms, s_pvWaitArg);
            }
            else
            {
                OsSleep((int32_t)u32Ms, __FILE__, __LINE__);
            }
        }
        eossts = osfile.Open(a_szFile, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE);
        // Only a sharing violation is worth another try. Success and all other failures leave the
        // loop at once and are told apart below.
        if (eossts != OS_STS_FILE_SHARING)
        {
            break;
        }
        if (!blSharing)
        {
            OSLOG(128, "Sharing violation detected...<%s>", a_szFile);
            blSharing = true;
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        // The message keeps the numbers Windows gives for these two cases, 2 for a missing file
        // and 32 for a sharing violation; other statuses are logged as they are.
        OSLOG(1, "CreateFile failed...<%s> <%ld>", a_szFile, (long)(eossts == OS_STS_FILE_NOTFOUND ? 2 : eossts == OS_STS_FILE_SHARING ? 32 : (int)eossts));
        return 0;
    }
    if (blSharing)
    {
        OSLOG(128, "Sharing violation resolved...<%s>", a_szFile);
    }
    uint64_t u64FileSize = 0;
    if (osfile.Size64(&u64FileSize) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Can't get file size...");
        osfile.Close();
        return 0;
    }
    info.u64FileSize = u64FileSize;
    uint64_t u64Start = 0;
    uint64_t u64Bytes = u64FileSize;
    if (a_i32Mode != 1)
    {
        if (!ReadTiffDirectory(osfile, u64FileSize, &info))
        {
            osfile.Close();
            return 0;
        }
        u64Start = info.u64StripOffset;
        u64Bytes = info.u64StripBytes;
    }
    // One read takes at most 4 GiB; larger files are not shown.
    if (u64Bytes > 0xFFFFFFFFull - DISPLAY_BUFFERSPARE)
    {
        OSLOG(1, "Can't allocate memory... %llu", (unsigned long long)u64Bytes);
        osfile.Close();
        return 0;
    }
    // The old contents are not needed, so a buffer that is too small is freed before the new one
    // is allocated and the two never exist together. Pointer and capacity are cleared first: if
    // the allocation fails, the caller is left with null and 0 and can call again.
    if (*a_pu64Capacity < u64Bytes || !*a_ppvBuffer)
    {
        if (*a_ppvBuffer)
        {
            OSMEMFREE(*a_ppvBuffer);
            *a_ppvBuffer = nullptr;
        }
        *a_pu64Capacity = 0;
        *a_ppvBuffer = OSMEMALLOC(u64Bytes + DISPLAY_BUFFERSPARE, "ReadImageFile");
        if (!*a_ppvBuffer)
        {
            OSLOG(1, "Can't allocate memory... %llu", (unsigned long long)u64Bytes);
            osfile.Close();
            return 0;
        }
        *a_pu64Capacity = u64Bytes + DISPLAY_BUFFERSPARE;
    }
    uint32_t u32Read = 0;
    if (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64Start) != OS_STS_SUCCESS ||
        osfile.Read(*a_ppvBuffer, (uint32_t)u64Bytes, &u32Read) != OS_STS_SUCCESS)
    {
        u32Read = 0;
    }
    osfile.Close();
    *a_pu64Read = u32Read;
    if (a_pinfo)
    {
        *a_pinfo = info;
    }
    return 1;
}

// Both products are checked for overflow, and the pixel limit is applied before the bytes are
// worked out. 2550 x 3300 at 3 bytes gives 8415000 pixels and 25245000 bytes; 20000 x 10000 is
// exactly at the limit and still passes. A side of 0 is refused, and the output is then left
// alone.
bool DisplayImageBytes(uint64_t a_u64Width, uint64_t a_u64Height, uint32_t a_u32BytesPerPixel, uint64_t *a_pu64Bytes)
{
    uint64_t u64Pixels = 0;
    uint64_t u64Bytes = 0;
    if (a_u64Width == 0 || a_u64Height == 0 || __builtin_mul_overflow(a_u64Width, a_u64Height, &u64Pixels) || u64Pixels > DISPLAY_MAXPIXELS ||
        __builtin_mul_overflow(u64Pixels, (uint64_t)a_u32BytesPerPixel, &u64Bytes))
    {
        return false;
    }
    *a_pu64Bytes = u64Bytes;
    return true;
}

// Works from the report's size and depth, not the file's, because those are what the thumbnail is
// drawn with. Without a_pinfo, or when it does not come from a TIFF, the directory comparison is
// skipped, but the size limit and the byte count still apply.
bool CheckUncompressedImage(const ImageHeader *a_pimageheader, const ImageFileInfo *a_pinfo, uint64_t a_u64Read)
{
    const uint32_t u32Bits = a_pimageheader->u16BitsPerPixel;
    uint64_t u64Need = 0;
    if ((u32Bits != 8 && u32Bits != 24) || !DisplayImageBytes(a_pimageheader->u32Width, a_pimageheader->u32Height, u32Bits / 8, &u64Need))
    {
        OSLOG(1, "Image of %u x %u at %u bits not shown...", a_pimageheader->u32Width, a_pimageheader->u32Height, u32Bits);
        return false;
    }
    if (a_pinfo && a_pinfo->blTiff)
    {
        // The bytes are shown as they are: grey must be black at 0 and colour
        // RGB, as the system writes them, not min-is-white or a palette.
        const uint32_t u32Photometric = u32Bits == 8 ? 1 : 2;
        // The directory gives depth per sample while the report gives it per pixel: 3 samples of 8
        // bits must match 24, and 1 sample must match 8.
        if (a_pinfo->u32Width != a_pimageheader->u32Width || a_pinfo->u32Height != a_pimageheader->u32Height ||
            a_pinfo->u32BitsPerSample != 8 || a_pinfo->u32SamplesPerPixel * 8 != u32Bits || a_pinfo->u32Compression != 1 || a_pinfo->u32Planar != 1 ||
            a_pinfo->u32Photometric != u32Photometric)
        {
            OSLOG(1, "File and report differ: %ux%u %u bits x %u samples, compression %u, planar %u, photometric %d; report %ux%u %u bits",
                  a_pinfo->u32Width, a_pinfo->u32Height, a_pinfo->u32BitsPerSample, a_pinfo->u32SamplesPerPixel, a_pinfo->u32Compression,
                  a_pinfo->u32Planar, (int)a_pinfo->u32Photometric, a_pimageheader->u32Width, a_pimageheader->u32Height, u32Bits);
            return false;
        }
    }
    // More bytes than needed are accepted, fewer are not: the drawing would run past what was
    // read. A read that came up short ends here too.
    if (a_u64Read < u64Need)
    {
        OSLOG(1, "Image truncated: %llu of %llu bytes", (unsigned long long)a_u64Read, (unsigned long long)u64Need);
        return false;
    }
    return true;
}

// Reads the JPEG's header first and compares it with what the caller expects, so that the decoder
// writes into the destination only once the size is known to fit. The width and height pointers
// are inputs and are not written. *a_pu64Decoded is set only on success.
int32_t JpegDecompress(const void *a_pvJpeg, uint64_t a_u64Jpeg, void *a_pvDestination, uint64_t a_u64Destination, uint64_t *a_pu64Decoded,
                       int32_t *a_pi32Width, int32_t *a_pi32Height, int32_t a_i32Bits)
{
    // The library takes the length as unsigned long, which has 32 bits on some platforms; a longer
    // input would be cut short by the cast.
    if (!a_pvJpeg || !a_pvDestination || !a_pu64Decoded || !a_pi32Width || !a_pi32Height || a_u64Jpeg == 0 || a_u64Jpeg > 0xFFFFFFFFull)
    {
        OSLOG(1, "VirtualAlloc failed...%p %d", a_pvDestination, (int)(a_pi32Width ? *a_pi32Width : 0));
        return 0;
    }
    tjhandle tjhandleDecompress = tjInitDecompress();
    if (!tjhandleDecompress)
    {
        OSLOG(1, "m_tjinitdecompress failed...");
        return 0;
    }
    int iWidth = 0;
    int iHeight = 0;
    int iSubsampling = 0;
    int iColorspace = 0;
    int32_t i32Result = 0;
    int iStatus = tjDecompressHeader3(tjhandleDecompress, (const unsigned char *)a_pvJpeg, (unsigned long)a_u64Jpeg, &iWidth, &iHeight, &iSubsampling,
                                      &iColorspace);
    if (iStatus != 0)
    {
        OSLOG(1, "m_tjdecompressheader2 failed...%d", iStatus);
    }
    else
    {
        // The header's subsampling tells grey from colour here, and it has to agree with the
        // report's 8 or 24 bits before a pixel format is picked.
        const bool blGray = iSubsampling == TJSAMP_GRAY;
        uint64_t u64Need = 0;
        if (iWidth != *a_pi32Width || iHeight != *a_pi32Height || blGray != (a_i32Bits == 8) || (a_i32Bits != 8 && a_i32Bits != 24))
        {
            OSLOG(1, "JPEG and report differ: %dx%d %s; report %dx%d %d bits", iWidth, iHeight, blGray ? "grey" : "colour", (int)*a_pi32Width,
                  (int)*a_pi32Height, (int)a_i32Bits);
        }
        else if (!DisplayImageBytes((uint64_t)iWidth, (uint64_t)iHeight, blGray ? 1 : 3, &u64Need) || u64Need > a_u64Destination)
        {
            OSLOG(1, "VirtualAlloc failed...%p %d", a_pvDestination, iWidth);
        }
        else
        {
            // The pitch of 0 asks for rows without padding, which is what u64Need counts: width
            // times 1 or 3 bytes for each row. Padded rows would need more room than was checked.
            iStatus = tjDecompress2(tjhandleDecompress, (const unsigned char *)a_pvJpeg, (unsigned long)a_u64Jpeg, (unsigned char *)a_pvDestination, iWidth,
                                    0, iHeight, blGray ? TJPF_GRAY : TJPF_BGR, 0);
            if (iStatus != 0)
            {
                OSLOG(1, "m_tjdecompress2 failed...%d", iStatus);
            }
            else
            {
                *a_pu64Decoded = u64Need;
                i32Result = 1;
            }
        }
    }
    // Every path after the handle was made comes through here; a return further up would leak it.
    tjDestroy(tjhandleDecompress);
    return i32Result;
}

// The tests go from strongest to weakest. No resolution gives half size and also keeps the
// divisions below from dividing by zero. One or two windows, or a picture narrow or low for its
// resolution (120 pixels at 300 give 0.4, under 0.5), stay at full size. Of the rest only
// resolution 100 does. The fourth parameter has no influence.
int32_t ChooseReduction(uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Resolution, uint32_t, int32_t a_i32Windows)
{
    if (a_u32Resolution == 0)
    {
        return 2;
    }
    if (a_i32Windows == 1 || a_i32Windows == 2)
    {
        return 1;
    }
    if ((float)a_u32Width / (float)a_u32Resolution < 0.5f || (float)a_u32Height / (float)a_u32Resolution < 0.5f)
    {
        return 1;
    }
    return a_u32Resolution == 100 ? 1 : 2;
}

// On success *a_ppvPixels points into one of the caller's two buffers, the decode buffer for a
// JPEG and the file buffer otherwise. It must not be freed by itself and is good only until that
// buffer is refilled or replaced. The width and height are written only on success.
bool DecodeForDisplay(const ImageHeader &a_imageheader, const void *a_pvFile, uint64_t a_u64File, const ImageFileInfo *a_pinfo, void **a_ppvDecode,
                      uint64_t *a_pu64Decode, const void **a_ppvPixels, int32_t *a_pi32Width, int32_t *a_pi32Height, bool *a_pblKeepOrder)
{
    // A side above INT32_MAX would turn negative in the cast. Held at the maximum, it is still far
    // above DISPLAY_MAXPIXELS and is refused by the size check.
    int32_t i32Width = (int32_t)std::min<uint32_t>(a_imageheader.u32Width, INT32_MAX);
    int32_t i32Height = (int32_t)std::min<uint32_t>(a_imageheader.u32Height, INT32_MAX);
    const int32_t i32Bits = a_imageheader.u16BitsPerPixel;
    *a_ppvPixels = nullptr;
    *a_pblKeepOrder = false;
    if (a_imageheader.u32Compression == 2)
    {
        uint64_t u64Need = 0;
        if ((i32Bits != 8 && i32Bits != 24) || !DisplayImageBytes((uint64_t)i32Width, (uint64_t)i32Height, (uint32_t)i32Bits / 8, &u64Need))
        {
            OSLOG(1, "VirtualAlloc failed...%p %d", *a_ppvDecode, (int)i32Width);
            return false;
        }
        // The old buffer's contents are not needed, so it is freed and not copied. When the
        // allocation fails, pointer and capacity become null and 0 together, and the next call
        // starts afresh.
        if (*a_pu64Decode < u64Need || !*a_ppvDecode)
        {
            OSLOG(4, "Reallocate: was %llu", (unsigned long long)*a_pu64Decode);
            if (*a_ppvDecode)
            {
                OSMEMFREE(*a_ppvDecode);
            }
            *a_ppvDecode = OSMEMALLOC(u64Need + DISPLAY_BUFFERSPARE, "DecodeBuffer");
            *a_pu64Decode = *a_ppvDecode ? u64Need + DISPLAY_BUFFERSPARE : 0;
            OSLOG(4, "Reallocate: will be %llu", (unsigned long long)*a_pu64Decode);
        }
        uint64_t u64Decoded = 0;
        if (!*a_ppvDecode)
        {
            OSLOG(1, "VirtualAlloc failed...%p %d", *a_ppvDecode, (int)i32Width);
            return false;
        }
        if (JpegDecompress(a_pvFile, a_u64File, *a_ppvDecode, *a_pu64Decode, &u64Decoded, &i32Width, &i32Height, i32Bits) != 1)
        {
            OSLOG(1, "JpegDecompress failed...%d", 0);
            return false;
        }
        *a_ppvPixels = *a_ppvDecode;
        *a_pblKeepOrder = true;
    }
    else if (a_imageheader.u32Compression == 1)
    {
        if (i32Bits != 8 && i32Bits != 24)
        {
            OSLOG(1, "unsupported bits-per-pixel: %d", (int)i32Bits);
            return false;
        }
        // The strip is shown without a copy, so this check is all that stands between the report's
        // size and the bytes actually read.
        if (!a_pvFile || !CheckUncompressedImage(&a_imageheader, a_pinfo, a_u64File))
        {
            return false;
        }
        *a_ppvPixels = a_pvFile;
    }
    else if (a_imageheader.u32Compression == 3)
    {
        OSLOG(1, "Group4 not supported");
        return false;
    }
    else
    {
        OSLOG(1, "Unable to display image... %d", (int)a_imageheader.u32Compression);
        return false;
    }
    *a_pi32Width = i32Width;
    *a_pi32Height = i32Height;
    return true;
}
