// The user picture of the scanner's panel: a JPEG (TurboJPEG) or BMP (24- or
// 32-bit, uncompressed) scaled by an area filter to the panel's size and
// written as a 24-bit PNG (libpng, adaptive filtering) in the log folder.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <string>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_http.h"
#include "os_cosusb_http_impl.h"

namespace
{
// Rows run top-down without padding, so pixel (x, y) begins at (y * width + x) * 3 as red, green,
// blue. Both decoders fill this layout, and ScaleArea and EncodePng index it without checks, so
// vecRgb must hold width * height * 3 bytes.
struct Picture
{
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
    std::vector<uint8_t> vecRgb;
};

// Pictures larger than this are refused before any pixel is decoded.
constexpr uint64_t s_u64MaxPixels = 64u << 20;

bool DecodeJpeg(const uint8_t *a_pu8, uint64_t a_u64Size, Picture *a_ppicture)
{
    tjhandle h = tjInitDecompress();
    if (!h)
        return false;
    int iWidth = 0, iHeight = 0, iSub = 0, iSpace = 0;
    // The header gives the size before a buffer is allocated. Both sides are known to be positive
    // before the casts, and the product is taken in 64 bits: 65535 x 65535 is 4294836225, too much
    // for an int.
    bool blOk = tjDecompressHeader3(h, a_pu8, (unsigned long)a_u64Size, &iWidth, &iHeight, &iSub, &iSpace) == 0 && iWidth > 0 && iHeight > 0 &&
                (uint64_t)iWidth * (uint64_t)iHeight <= s_u64MaxPixels;
    if (blOk)
    {
        a_ppicture->u32Width = (uint32_t)iWidth;
        a_ppicture->u32Height = (uint32_t)iHeight;
        a_ppicture->vecRgb.resize((size_t)iWidth * (size_t)iHeight * 3);
        blOk = tjDecompress2(h, a_pu8, (unsigned long)a_u64Size, a_ppicture->vecRgb.data(), iWidth, 0, iHeight, TJPF_RGB, 0) == 0;
    }
    tjDestroy(h);
    return blOk;
}

// A byte is promoted to int before it is shifted; the top one is cast first because a value from
// 0x80 up, shifted by 24, would not fit a signed int. Bytes 36 00 00 00 give 54.
uint32_t Le32(const uint8_t *a_pu8) { return a_pu8[0] | (a_pu8[1] << 8) | (a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24); }

bool DecodeBmp(const uint8_t *a_pu8, uint64_t a_u64Size, Picture *a_ppicture)
{
    // The file header (14 bytes) and the basic info header (40) make 54; the fixed offsets read
    // below end at byte 33, so this one test covers them.
    if (a_u64Size < 54 || a_pu8[0] != 'B' || a_pu8[1] != 'M')
        return false;
    const uint32_t u32Offset = Le32(a_pu8 + 10);
    const int32_t i32Width = (int32_t)Le32(a_pu8 + 18), i32Height = (int32_t)Le32(a_pu8 + 22);
    const uint16_t u16Bits = (uint16_t)(a_pu8[28] | (a_pu8[29] << 8));
    const uint32_t u32Compression = Le32(a_pu8 + 30);
    if (i32Width <= 0 || i32Height == 0 || i32Height == INT32_MIN || (u16Bits != 24 && u16Bits != 32) || (u32Compression != 0 && u32Compression != 3))
        return false;
    const uint64_t u64Width = (uint64_t)i32Width, u64Height = (uint64_t)(i32Height < 0 ? -(int64_t)i32Height : i32Height);
    if (u64Width * u64Height > s_u64MaxPixels)
        return false;
    // BMP rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and (15
    // + 3) & ~3 gives 16. Rows of 32-bit pixels are multiples already.
    const uint64_t u64Row = (u64Width * (u16Bits / 8) + 3) & ~3ull;
    // The offset is tested first, so the subtraction can't wrap. After this test each row lies
    // inside the file, padding included, and the copy loops need no bounds checks.
    if (u32Offset > a_u64Size || u64Row * u64Height > a_u64Size - u32Offset)
        return false;
    a_ppicture->u32Width = (uint32_t)u64Width;
    a_ppicture->u32Height = (uint32_t)u64Height;
    a_ppicture->vecRgb.resize(u64Width * u64Height * 3);
    for (uint64_t y = 0; y < u64Height; y++)
    {
        // Rows run bottom-up unless the height is negative.
        const uint8_t *pu8Row = a_pu8 + u32Offset + u64Row * (i32Height > 0 ? u64Height - 1 - y : y);
        uint8_t *pu8Out = &a_ppicture->vecRgb[y * u64Width * 3];
        for (uint64_t x = 0; x < u64Width; x++)
        {
            // BMP keeps blue first, so the outer two bytes change places. The fourth byte of a
            // 32-bit pixel is dropped.
            const uint8_t *pu8 = pu8Row + x * (u16Bits / 8);
            pu8Out[x * 3] = pu8[2];
            pu8Out[x * 3 + 1] = pu8[1];
            pu8Out[x * 3 + 2] = pu8[0];
        }
    }
    return true;
}

// Each target pixel is the mean of the source area it covers, with partial
// pixels at the area's edges weighted by how much of them it covers.
Picture ScaleArea(const Picture &a_picture, uint32_t a_u32Width, uint32_t a_u32Height)
{
    Picture out;
    out.u32Width = a_u32Width;
    out.u32Height = a_u32Height;
    out.vecRgb.resize((size_t)a_u32Width * a_u32Height * 3);
    // These are source pixels per target pixel. From 800 to 320 columns dx is 2.5, so target
    // column 1 covers 2.5 to 5.0: source column 2 counts half, 3 and 4 count whole, and the
    // weights add up to 2.5. When enlarging, dx is below 1 and a source pixel is repeated.
    const double dx = (double)a_picture.u32Width / a_u32Width, dy = (double)a_picture.u32Height / a_u32Height;
    for (uint32_t ty = 0; ty < a_u32Height; ty++)
    {
        const double y0 = ty * dy, y1 = y0 + dy;
        for (uint32_t tx = 0; tx < a_u32Width; tx++)
        {
            const double x0 = tx * dx, x1 = x0 + dx;
            double adSum[3] = {0, 0, 0}, dArea = 0;
            // The test against the source height stops the walk where rounding puts y1 just past
            // the last row; the column loop does the same with the width.
            for (uint32_t sy = (uint32_t)y0; sy < a_picture.u32Height && sy < y1; sy++)
            {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (uint32_t sx = (uint32_t)x0; sx < a_picture.u32Width && sx < x1; sx++)
                {
                    const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    const uint8_t *pu8 = &a_picture.vecRgb[((size_t)sy * a_picture.u32Width + sx) * 3];
                    for (int c = 0; c < 3; c++)
                        adSum[c] += w * pu8[c];
                    dArea += w;
                }
            }
            // Dividing by the area really summed, not by dx * dy, keeps the mean right where the
            // picture's edge cut the area short. Adding 0.5 rounds to nearest, and a mean of 255
            // still gives 255.
            for (int c = 0; c < 3; c++)
                out.vecRgb[((size_t)ty * a_u32Width + tx) * 3 + c] = (uint8_t)(dArea > 0 ? adSum[c] / dArea + 0.5 : 0);
        }
    }
    return out;
}

// libpng reports its errors by longjmp: nothing here is changed between the
// setjmp and the calls that may jump, so no local is left indeterminate.
bool EncodePng(png_structp a_ppng, png_infop a_pinfo, FILE *a_pfile, const Picture &a_picture)
{
    // The first pass returns 0; a libpng error comes back here with another value. The structures
    // and the file stay with WritePng, which releases them on either result.
    if (setjmp(png_jmpbuf(a_ppng)))
        return false;
    png_init_io(a_ppng, a_pfile);
    png_set_filter(a_ppng, 0, PNG_ALL_FILTERS);
    png_set_IHDR(a_ppng, a_pinfo, a_picture.u32Width, a_picture.u32Height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(a_ppng, a_pinfo);
    for (uint32_t y = 0; y < a_picture.u32Height; y++)
        png_write_row(a_ppng, (png_const_bytep)&a_picture.vecRgb[(size_t)y * a_picture.u32Width * 3]);
    png_write_end(a_ppng, a_pinfo);
    return true;
}

bool WritePng(const char *a_szPath, const Picture &a_picture)
{
    // Written under a unique name beside the target, then renamed over it.
    std::string strTemp = std::string(a_szPath) + ".XXXXXX";
    // mkstemp puts the real name into strTemp itself, which the later unlink and rename rely on.
    // Staying in the target's folder keeps the rename within one file system.
    const int fd = mkstemp(strTemp.data());
    if (fd < 0)
        return false;
    FILE *pfile = fdopen(fd, "wb");
    if (!pfile)
    {
        // The descriptor is still ours when fdopen fails; once it succeeds, fclose closes both.
        close(fd);
        unlink(strTemp.c_str());
        return false;
    }
    png_structp ppng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop pinfo = ppng ? png_create_info_struct(ppng) : nullptr;
    bool blOk = ppng && pinfo && EncodePng(ppng, pinfo, pfile, a_picture);
    png_destroy_write_struct(&ppng, &pinfo);
    // fclose stands before the && so that the file is closed even after a failed encoding. Its
    // result counts because buffered data may reach the disk only here, and a full disk shows up
    // now.
    blOk = fclose(pfile) == 0 && blOk;
    if (!blOk || rename(strTemp.c_str(), a_szPath) != 0)
    {
        unlink(strTemp.c_str());
        return false;
    }
    return true;
}
} // namespace

bool OsUsbMakeUserPicture(char *a_szOutput, uint32_t a_u32OutputSize, uint32_t a_u32Width, uint32_t a_u32Height, const char *a_szSource)
{
    if (!a_szOutput || !a_u32OutputSize || !a_szSource || !a_u32Width || !a_u32Height)
        return false;
    // A PNG source is handed back by its own path: it is neither read nor scaled, and the
    // requested size has no effect.
    if (strstr(a_szSource, ".png"))
    {
        SStrCpy(a_szOutput, a_u32OutputSize, a_szSource);
        return true;
    }
    char *pszData = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(a_szSource, &pszData, true, 0, &u64Size, -1) != OS_STS_SUCCESS || !pszData)
    {
        OSLOG(OS_LOG_ERROR, "CreateDecoderFromFilename failed...%x <%s>", 0x80070002u, a_szSource);
        return false;
    }
    Picture picture;
    // The content decides the format, not the file name. The decoded pixels live in picture, so
    // the file's buffer can go whatever the outcome.
    const bool blDecoded = DecodeJpeg((const uint8_t *)pszData, u64Size, &picture) || DecodeBmp((const uint8_t *)pszData, u64Size, &picture);
    OSMEMFREEIF(pszData);
    if (!blDecoded)
    {
        OSLOG(OS_LOG_ERROR, "GetFrame failed...%x <%s>", 0x88982f50u, a_szSource);
        return false;
    }
    char szPath[OS_PATH_SIZE];
    // The name is fixed, so each conversion replaces the one before it. The caller's output is set
    // after the write succeeds and stays untouched on failure.
    SStrCpy(szPath, sizeof(szPath), OsUsbHttpCfgText(OS_CFGTAG_LOGDIRECTORY));
    OsFilePathAppend(szPath, sizeof(szPath), "user.png");
    if (!WritePng(szPath, ScaleArea(picture, a_u32Width, a_u32Height)))
    {
        OSLOG(OS_LOG_ERROR, "Commit failed...%x <%s>", 0x80004005u, a_szSource);
        return false;
    }
    SStrCpy(a_szOutput, a_u32OutputSize, szPath);
    return true;
}
