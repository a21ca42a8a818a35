// Image files: one image file written from a <reportimage> description and the
// image bytes in a shared-memory block (TIFF, multi-page TIFF, JPEG, BMP/DIB),
// and an image file's header read back into a <reportimage>.
//
// The writers never encode: uncompressed rows, a CCITT Group 4 stream or a whole
// JPEG stream are copied into the output behind a fixed header, through views of
// at most ForceFileChunkSize bytes that move along input and output.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// The kind of file written or read.
enum EOSIMAGEFILEFORMAT : int32_t
{
    OS_IMAGEFILEFORMAT_NONE = 0,
    OS_IMAGEFILEFORMAT_AUTO = 1,          // from the extension, else from the input's first bytes
    OS_IMAGEFILEFORMAT_TIFF = 2,
    OS_IMAGEFILEFORMAT_TIFFMULTIPAGE = 3,
    OS_IMAGEFILEFORMAT_JPEG = 4,
    OS_IMAGEFILEFORMAT_BMP = 5,           // file header, rows reversed
    OS_IMAGEFILEFORMAT_BMPINORDER = 6,    // file header, rows in order, no whole-output view
    OS_IMAGEFILEFORMAT_DIB = 7,           // no file header, rows reversed
    OS_IMAGEFILEFORMAT_DIBINORDER = 8,    // no file header, rows in order, no whole-output view
    OS_IMAGEFILEFORMAT_RAWBMP = 9,        // no file header, rows in order
    OS_IMAGEFILEFORMAT_PDFRASTER = 10,
    OS_IMAGEFILEFORMAT_RAW = 11           // Open only: the whole file is image data
};

// Pixel format of the image bytes.
enum EOSIMAGEFORMAT : int32_t
{
    OS_IMAGEFORMAT_NONE = 0,
    OS_IMAGEFORMAT_BW = 1,    // "bw", 1 bit per pixel
    OS_IMAGEFORMAT_GRAY8 = 2, // "gray_8"
    OS_IMAGEFORMAT_RGB24 = 3  // "rgb_24"
};

// Compression of the image bytes.
enum EOSIMAGECOMPRESSION : int32_t
{
    OS_IMAGECOMPRESSION_UNKNOWN = 0,
    OS_IMAGECOMPRESSION_NONE = 1,   // "none"
    OS_IMAGECOMPRESSION_GROUP4 = 2, // "group4", bi-level only
    OS_IMAGECOMPRESSION_JPEG = 3    // "jpeg"
};

// The page kind of a multi-page TIFF write.
enum EOSIMAGEMULTIPAGE : int32_t
{
    OS_IMAGEMULTIPAGE_SINGLE = 1, // not a multi-page write
    OS_IMAGEMULTIPAGE_FIRST = 2,  // creates the file
    OS_IMAGEMULTIPAGE_NEXT = 3,   // appended, another page follows
    OS_IMAGEMULTIPAGE_LAST = 4    // appended (or a whole file), the document ends
};

// Page metadata longer than this still goes into a PDF/raster file, but
// beyond the end window where Open looks for it.
#define OS_IMAGE_PDFMETADATAREADABLE 1024u

// The decompression function an add-in publishes for the bitmap writer: expands
// the input block into a_szOutput as bottom-up bitmap rows and sets *a_pu32ImageSize
// to the bytes written; 0 on success.
typedef int32_t (*OsImageDecompressFunction)(uint64_t a_u64Reserved, const char *a_szImageName, uint64_t a_u64Bytes,
                                             int32_t a_i32Compression, int32_t a_i32ImageFormat, uint32_t a_u32Width,
                                             uint32_t a_u32Height, const char *a_szOutput, uint32_t *a_pu32ImageSize);

class COsImageImpl;

// One image object serves any number of images, one at a time, used by one
// thread at a time. Calls answer 0 on success, 1 on failure and, for the byte
// access calls, 2 when the buffer is too small or the offset is past the image.
class COsImage
{
public:
    COsImage();
    ~COsImage();
    COsImage(const COsImage &) = delete;
    COsImage &operator=(const COsImage &) = delete;

    // Writes a_szFilename (an extension may be appended to the object's copy of
    // the name) from the description and the block it names. The last four
    // arguments belong to PDF/raster output.
    EOSSTS Create(const char *a_szFilename, const char *a_szReportImage, bool a_blTemporary, bool a_blKeepView,
                  EOSIMAGEFILEFORMAT a_eosimagefileformat, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blFileOutput, bool a_blIcc,
                  uint64_t a_u64InputOffset, const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption,
                  bool a_blSign);
    // Recognises the file and writes its description; a_peosimagefileformat, when
    // given, receives the kind found (holding 11 on entry, reads a raw file).
    EOSSTS Open(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage, EOSIMAGEFILEFORMAT *a_peosimagefileformat);
    // The resolution of the opened image in dots per inch, as its description
    // gives it: 1 for a JFIF segment without a unit or with a density of 0
    // (its sizes counted at 1 dot an inch), the integer part of density x 2.54
    // for one in dots per centimetre.
    uint32_t GetResolution();
    // The density the opened file gives, apart from its description: the
    // unit (0 none, the density only the pixels' aspect ratio; 1 dots per
    // inch; 2 dots per centimetre) and the horizontal density in that unit;
    // files other than JFIF give theirs in dots per inch. false when the file
    // gives no resolution of its own (no unit, or a density of 0).
    bool GetDensity(uint32_t *a_pu32Unit, uint32_t *a_pu32Density);
    // Takes a_u32Resolution (the page's, known from elsewhere) as the opened
    // image's and writes its description again, when the file gives no
    // resolution of its own, or gives its density in whole dots per
    // centimetre and a_u32Resolution written so (rounded or cut) is that
    // density. 1 for any other resolution the file gives, for a resolution
    // of 0, or when no file is open. A resolution taken is the image's own.
    EOSSTS AssumeResolution(uint32_t a_u32Resolution, char *a_szReportImage, uint64_t a_u64ReportImage);
    // With a null buffer, offset 0 and count 0: *a_pu64Transferred = image size.
    EOSSTS GetImageData(void *a_pvImage, uint64_t a_u64Offset, uint64_t a_u64Bytes, uint64_t *a_pu64Transferred);
    // With a null buffer and size 0: *a_pu64Transferred = header length.
    EOSSTS GetHeaderData(void *a_pvHeader, uint64_t a_u64Header, uint64_t *a_pu64Transferred);
    void Close(bool a_blDeleteInput, bool a_blDeleteOutput, bool a_blEndPdfOutput);
    void SetDecompressFunction(void *a_pvUser, OsImageDecompressFunction a_pfnDecompress);
    // With a_blCreateNew, Create makes a new file and fails when the name
    // exists (a link planted there included) instead of writing into it; the
    // single-image writers' block output then holds the byte-0 lock of the
    // file from its making to the end of the write, and answers
    // OS_STS_FILE_EXISTS when the name is taken or another holds the new file.
    void SetCreateNew(bool a_blCreateNew);
    // Copies the image the object has created or opened into a file; the header-
    // less bitmaps get a file header in front.
    EOSSTS SaveToFile(const char *a_szFilename);
    // The page metadata (TWAIN Direct) of the PDF/raster documents that this
    // object writes from now on; the object keeps a copy. Open still finds it
    // in a written file when it is at most OS_IMAGE_PDFMETADATAREADABLE bytes.
    void SetMetadata(const char *a_szMetadata);

    COsImageImpl *GetImpl() { return m_posimageimpl; }

private:
    COsImageImpl *m_posimageimpl;
};
