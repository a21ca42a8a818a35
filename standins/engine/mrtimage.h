// The engine's work on one image: read the scanner's pixels from the named
// shared block, convert them into the batch's output space and hand them back
// in a file of their own.
#pragma once

#include <cstdint>
#include <string>

enum class MrtSpace
{
    AdobeRgb,
    ProPhoto
};

enum class MrtPixels
{
    Bw,    // 1 bit per pixel, rows padded to bytes, 1 is white
    Gray8,
    Rgb24
};

// What the <reportimage> of a set-input says about the input, and what the
// batch's set-up asks of the output.
struct MrtImageRequest
{
    std::string strInputName; // the shared block: a file of pixels or the link to a memory file
    bool blInputJpeg = false;
    MrtPixels mrtpixelsInput = MrtPixels::Rgb24;
    uint64_t u64WidthUnits = 0;  // 1/1200 inch
    uint64_t u64HeightUnits = 0; // 1/1200 inch
    uint64_t u64Size = 0;        // bytes of the block that hold the image
    uint32_t u32Dpi = 0;

    MrtSpace mrtspace = MrtSpace::AdobeRgb;
    bool blBitonal = false; // a bi-level output image
    bool blJpeg = false;    // colour output as a JPEG stream
    int iJpegQuality = 85;
    unsigned uThreads = 0; // 0: every core
    std::string strOutputFolder;
    std::string strProfileFolder;
};

struct MrtImageResult
{
    std::string strOutputName; // a plain file holding the output bytes
    std::string strProfilePath; // empty for a bi-level image
    MrtPixels mrtpixels = MrtPixels::Rgb24;
    bool blJpeg = false;
    uint64_t u64Size = 0;
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
};

// 0 on success; otherwise the reason in a_strError.
int MrtImageProcess(const MrtImageRequest &a_req, MrtImageResult &a_res, std::string &a_strError);

// The transform alone, over rows split among threads: input rows (stride in
// bytes) of gray or RGB into RGB rows of the output space.
int MrtImageTransform(const uint8_t *a_pu8In, uint64_t a_u64InStride, bool a_blGray, uint8_t *a_pu8Out, uint64_t a_u64OutStride,
                      uint32_t a_u32Width, uint32_t a_u32Height, MrtSpace a_mrtspace, unsigned a_uThreads);
