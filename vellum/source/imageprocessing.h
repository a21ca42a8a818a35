// Reading saved images back for the thumbnails: the file (waiting briefly
// while the saving stage still holds it), the facts of its TIFF directory,
// the JPEG decoder, the checks that the bytes really are the image the report
// describes, and the choice between full and half size.
//
// A saved file is untrusted: others can write its folder, and folder batches
// carry outside reports. Nothing here reads past what it has checked.
#pragma once

#include <cstdint>

struct ImageHeader;

// The largest picture decoded for display, in pixels.
#define DISPLAY_MAXPIXELS (200ull * 1000 * 1000)
// Spare bytes every display buffer is given beyond what it needs.
#define DISPLAY_BUFFERSPARE 65536

// What the first directory of a little-endian TIFF file says of its image.
#define IMAGEFILE_NOPHOTOMETRIC 0xFFFFFFFFu
struct ImageFileInfo
{
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32BitsPerSample;
    uint32_t u32SamplesPerPixel;
    uint32_t u32Compression;
    uint32_t u32Planar;
    uint32_t u32Photometric; // IMAGEFILE_NOPHOTOMETRIC when the directory has none
    uint64_t u64StripOffset;
    uint64_t u64StripBytes;
    uint64_t u64FileSize;
    bool blTiff; // the facts above come from a TIFF directory
};

// Waits before a further attempt to open a file still held elsewhere; tests
// put their own in (null restores sleeping).
typedef void (*ReadImageWaitFunction)(int32_t a_i32Attempt, uint32_t a_u32Milliseconds, void *a_pvArg);
void SetReadImageWait(ReadImageWaitFunction a_pfnWait, void *a_pvArg);

// Reads the file into the buffer (replaced when smaller than the file; the
// capacity becomes the file size plus 64 KiB). Mode 1: the whole file (JPEG);
// any other mode: a little-endian TIFF read from its one strip, whose
// directory is checked against the file and described in a_pinfo. Answers 1
// when read, 0 otherwise (logged).
int32_t ReadImageFile(const char *a_szFile, void **a_ppvBuffer, int32_t a_i32Mode, uint64_t *a_pu64Read, uint64_t *a_pu64Capacity,
                      ImageFileInfo *a_pinfo = nullptr);

// The uncompressed bytes read from a TIFF's strip show the image the header
// describes: same size, 8 or 24 bits in one plane, black at 0 for grey and
// RGB for colour, and enough bytes for every row. Logged when not.
bool CheckUncompressedImage(const ImageHeader *a_pimageheader, const ImageFileInfo *a_pinfo, uint64_t a_u64Read);

// Bytes of a picture of that size: false when the product overflows or the
// picture is above DISPLAY_MAXPIXELS.
bool DisplayImageBytes(uint64_t a_u64Width, uint64_t a_u64Height, uint32_t a_u32BytesPerPixel, uint64_t *a_pu64Bytes);

// Decodes a JPEG into packed rows (grey bytes, or blue, green, red). The
// file's size must equal a_pi32Width x a_pi32Height, its kind the bits per
// pixel (8 grey, 24 colour), and the result must fit a_u64Destination bytes.
// Answers 1 when decoded.
int32_t JpegDecompress(const void *a_pvJpeg, uint64_t a_u64Jpeg, void *a_pvDestination, uint64_t a_u64Destination, uint64_t *a_pu64Decoded,
                       int32_t *a_pi32Width, int32_t *a_pi32Height, int32_t a_i32Bits);

// 1 (full size) or 2 (half size) for a colour picture.
int32_t ChooseReduction(uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Resolution, uint32_t a_u32Bits, int32_t a_i32Windows);

// The pixels of a saved image for its thumbnail: a JPEG is decoded into
// *a_ppvDecode (grown to the image plus 64 KiB when smaller, never shrunk;
// blue, green, red: keep-order), an uncompressed TIFF's strip is used as read
// (red, green, blue) once checked against the report. False, logged, for
// anything else: Group 4, bitonal, other depths, bytes that are not the
// report's image.
bool DecodeForDisplay(const ImageHeader &a_imageheader, const void *a_pvFile, uint64_t a_u64File, const ImageFileInfo *a_pinfo, void **a_ppvDecode,
                      uint64_t *a_pu64Decode, const void **a_ppvPixels, int32_t *a_pi32Width, int32_t *a_pi32Height, bool *a_pblKeepOrder);
