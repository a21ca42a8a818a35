// The engine's work on one image: read the scanner's pixels from the named
// shared block, convert them into the batch's output space and hand them back
// in a block of memory of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The output lives in a sealed memory file, named by a small link file of the
// form the memory manager gives its page-file blocks ("<osmem>" with the
// process id, the descriptor and the size), so the host opens it as any
// shared block and the pixels are written to disk once, by the host's save.
// The result holds the memory file open until it is released.
struct MrtImageResult
{
    std::string strOutputName;  // the link file
    std::string strProfilePath; // empty for a bi-level image
    MrtPixels mrtpixels = MrtPixels::Rgb24;
    bool blJpeg = false;
    uint64_t u64Size = 0;
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
    int iMemory = -1;          // the memory file's descriptor
    void *pvMemory = nullptr;  // the engine's own mapping of it, while it writes
    uint64_t u64Memory = 0;    // its size

    MrtImageResult() = default;
    MrtImageResult(const MrtImageResult &) = delete;
    MrtImageResult &operator=(const MrtImageResult &) = delete;
    // Gives the memory file back to the engine (kept for the next outputs of
    // its size, or closed); the link file stays (MrtImageRelease removes it).
    ~MrtImageResult();
};

// 0 on success; otherwise the reason in a_strError and no output.
int MrtImageProcess(const MrtImageRequest &a_req, MrtImageResult &a_res, std::string &a_strError);

// Ends an output: removes its link file and gives its memory file back.
void MrtImageRelease(MrtImageResult &a_res);

// Closes the memory files kept for the next outputs (at the end of a scan).
void MrtImagePoolEmpty();

// The bytes a block name stands for: a plain file, or the memory file its
// link names. 0 on success.
int MrtImageReadBlock(const std::string &a_strName, std::vector<uint8_t> &a_vec, std::string &a_strError);

// The transform alone, over rows split among threads: input rows (stride in
// bytes) of gray or RGB into RGB rows of the output profile a_strProfilePath
// (the very file the output carries). In and out may be the same rows.
int MrtImageTransform(const uint8_t *a_pu8In, uint64_t a_u64InStride, bool a_blGray, uint8_t *a_pu8Out, uint64_t a_u64OutStride,
                      uint32_t a_u32Width, uint32_t a_u32Height, const std::string &a_strProfilePath, unsigned a_uThreads);
