// The image object's implementation, shared by the files of the image module
// (description and object, TIFF, JPEG and bitmap writers, readers).
#pragma once

#include <cstdint>

#include "os_cosimage.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosmem_shared.h"
#include "pdfras_writer.h"

// Shared blocks as the image module opens them: no byte-0 lock, the caller's
// position in the memory manager's lines; views are released with OsMemFree.
// Every image block is walked once from start to end, so all are sequential.
#define OSIMAGESHAREDALLOC(kind, name, size, offset, view, flags) \
    OsMemSharedAlloc((kind), (name), (size), (offset), (view), OS_SHAREDLOCK_NONE, (flags) | OS_SHAREDFLAG_SEQUENTIAL, __FILE__, __LINE__, nullptr)
#define OSIMAGESHAREDREMAP(ptr, offset, view) OsMemSharedRemap((ptr), (offset), (view), __FILE__, __LINE__, true, -1)
#define OSIMAGESHAREDFREE(ptr) OsMemFree((ptr), __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true)
// The release of an output block that a writer has filled: its bytes must
// have reached the file, or the image is not written.
#define OSIMAGESHAREDFREEOUTPUT(ptr, name) OsImageReleaseOutput((ptr), (name), __FILE__, __LINE__)
EOSSTS OsImageReleaseOutput(void *a_pvOut, const char *a_szFilename, const char *a_szFile, int a_iLine);

class COsFile;

#define OS_IMAGE_NAMESIZE 512u
#define OS_IMAGE_DEFAULTCHUNK 16777216u
// The piece an image writer reads and writes at a time when it writes the
// input straight to the output's file.
#define OS_IMAGE_DIRECTCHUNK 524288u

class COsImageImpl
{
public:
    COsImageImpl();
    ~COsImageImpl();
    COsImageImpl(const COsImageImpl &) = delete;
    COsImageImpl &operator=(const COsImageImpl &) = delete;

    EOSSTS Create(const char *a_szFilename, const char *a_szReportImage, bool a_blTemporary, bool a_blKeepView,
                  EOSIMAGEFILEFORMAT a_eosimagefileformat, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blFileOutput, bool a_blIcc,
                  uint64_t a_u64InputOffset, const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption,
                  bool a_blSign);
    EOSSTS Open(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage, EOSIMAGEFILEFORMAT *a_peosimagefileformat);
    uint32_t GetResolution();
    bool GetDensity(uint32_t *a_pu32Unit, uint32_t *a_pu32Density);
    EOSSTS AssumeResolution(uint32_t a_u32Resolution, char *a_szReportImage, uint64_t a_u64ReportImage);
    EOSSTS GetImageData(void *a_pvImage, uint64_t a_u64Offset, uint64_t a_u64Bytes, uint64_t *a_pu64Transferred);
    EOSSTS GetHeaderData(void *a_pvHeader, uint64_t a_u64Header, uint64_t *a_pu64Transferred);
    void Close(bool a_blDeleteInput, bool a_blDeleteOutput, bool a_blEndPdfOutput);
    void SetDecompressFunction(void *a_pvUser, OsImageDecompressFunction a_pfnDecompress);
    EOSSTS SaveToFile(const char *a_szFilename);

    // The description.
    EOSSTS GetReportImageValue(const char *a_szReportImage, const char *a_szId, char *a_szValue, uint64_t a_u64Value);
    EOSSTS ParseReportImage(const char *a_szReportImage);

    // The writers.
    EOSSTS CreateTiff(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, bool a_blIcc, uint64_t a_u64InputOffset);
    EOSSTS CreateTiffMultipage(const char *a_szFilename, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blTemporary, bool a_blKeepView);
    EOSSTS CreateJpeg(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, uint64_t a_u64InputOffset);
    EOSSTS CreateBmp(const char *a_szFilename, bool a_blReverseRows, bool a_blTemporary, bool a_blKeepView, bool a_blNoFileHeader,
                     bool a_blFileOutput, bool a_blNoWholeView);
    EOSSTS CreatePdfraster(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, uint64_t a_u64InputOffset,
                           const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption, bool a_blSign);
    // Keeps a copy of the page metadata for the PDF/raster documents that follow.
    void SetMetadata(const char *a_szMetadata);
    // The output step of the PDF/raster writer library; the cookie is the image object.
    static size_t PdfrasterOutput(const uint8_t *a_pu8Data, size_t a_sizetOffset, size_t a_sizetCount, void *a_pvCookie);
    size_t PdfrasterOutputBlock(const uint8_t *a_pu8Data, size_t a_sizetOffset, size_t a_sizetCount);

    // The readers, working on the current view.
    EOSSTS ParseTiffHeader();
    EOSSTS ParseJfifHeader();
    EOSSTS ParseBmpHeader();
    EOSSTS ParsePdfrasterHeader();

    // Members, in the object's order.
    COsFile *m_posfile;
    void *m_pvView;
    uint32_t m_u32HeaderLength;
    uint32_t m_u32Width;
    uint32_t m_u32Height;
    uint32_t m_u32ImageSize;
    uint32_t m_u32Resolution;
    uint32_t m_u32WrittenLength;
    uint32_t m_u32ImageOffset;
    uint32_t m_u32ChunkSize;
    int32_t m_i32BitmapWidth;
    char m_szIccProfile[OS_IMAGE_NAMESIZE];
    EOSIMAGEFORMAT m_eosimageformat;
    EOSIMAGECOMPRESSION m_eosimagecompression;
    char m_szImageName[OS_IMAGE_NAMESIZE];
    char m_szFilename[OS_IMAGE_NAMESIZE];
    OsImageDecompressFunction m_pfnDecompress;
    void *m_pvDecompressUser;
    bool m_blTruncateAtClose;
    bool m_blDecompressLookupDone;
    bool m_blCreateNew; // output only into a new file (SetCreateNew)
    EOSIMAGEFILEFORMAT m_eosimagefileformat;
    // The file Open read, -1 when none. Its bytes are copied with pread, never
    // through a view: a file that someone cuts short while it is open then
    // gives a failure answer where a view would give a bus error.
    int m_iFile;
    // The first bytes of that file, as the header readers see them.
    uint8_t m_au8Head[16392];
    // The density as the file Open read gives it, apart from the resolution
    // it is described with: the unit (0 none, 1 dots per inch, 2 dots per
    // centimetre) and the horizontal density in it. Files other than JFIF
    // give theirs in dots per inch, as the resolution.
    uint32_t m_u32DensityUnit;
    uint32_t m_u32Density;
    // The file gives no resolution of its own (no unit, or a density of 0):
    // it is described at 1 dpi until AssumeResolution gives it one.
    bool m_blNoResolution;

    // Closes the file Open read.
    void CloseImageFile();

    // PDF/raster: the libraries and their function tables (empty unless the
    // library object exists), the system record handed to the writer, the
    // output of the document being written and the page metadata.
    COsFile *m_posfilePdfrasReader;
    void *m_apvPdfrasReader[8];
    COsFile *m_posfilePdfrasWriter;
    void *m_apvPdfrasWriter[20];
    PdfrOsRecord m_pdfrosrecord;
    void *m_pvPdfOutput;
    uint64_t m_u64PdfOutputSize;
    COsFile *m_posfilePdfOutput;
    uint64_t m_u64PdfWritten;
    bool m_blPdfOutputRefused;
    char *m_szMetadata;
    // Loads the libraries as the configuration asks (construction) and unloads them.
    void PdfrasLoad();
    void PdfrasUnload();

private:
    // The first a_u64Want bytes of the image for a header reader: the current
    // view moved to them, their copy from the file when Open read one. false
    // after its line.
    bool HeadBytes(uint64_t a_u64Want, const uint8_t **a_ppu8, uint64_t *a_pu64Got);
    // The description of the file read, named a_szFilename, in the layout Open
    // writes; 1 after its line.
    EOSSTS WriteReportImage(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage);
    // The length of the image's file (of its block when no file is open).
    uint64_t ImageFileSize();
    // Reads exactly a_u64Bytes at a_u64Offset of the file Open read; false
    // after its line when the file ends first or cannot be read.
    bool ReadImageFile(void *a_pv, uint64_t a_u64Offset, uint64_t a_u64Bytes);
    // The description's values are complete enough for a writer.
    bool HaveImageValues();
    // Opens the input block and checks that it holds a_u64Bytes from a_u64Offset;
    // NULL (after its line) when it does not.
    void *OpenInput(uint64_t a_u64Offset, uint64_t a_u64Bytes, int64_t a_i64View);
    // The output block of a writer under a_szFilename; with create-new the
    // file is made new and its byte 0 held while the block lives (status
    // OS_STS_FILE_EXISTS when the name is taken or held by another).
    void *CreateOutput(bool a_blTemporary, const char *a_szFilename, uint64_t a_u64Size, int64_t a_i64View, uint32_t a_u32Flags, EOSSTS *a_peossts);
    // Copies a_u64Bytes from the input view to the output block: written from
    // the input views straight into the output's file where the block takes
    // that, else through moving output views. The output view may stay where it was.
    EOSSTS CopyViews(void **a_ppvIn, uint64_t a_u64InOffset, void **a_ppvOut, uint64_t a_u64OutOffset, uint64_t a_u64Bytes);
    // The TIFF template for the image values (-1 after its line) and its header length.
    int32_t ChooseTiffTemplate(bool a_blIcc, uint32_t a_u32Icc, uint32_t *a_pu32HeaderLength);
};

// Rows of uncompressed data: bw (w + 7) / 8, gray_8 w, rgb_24 3 w; 0 for another format.
uint64_t OsImageBytesPerRow(EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width);
// The chunk size in force: ForceFileChunkSize, or the default when unset or unusable.
uint32_t OsImageReadChunkSize();
// A number of configuration section 1 read with base detection; 0 when unset.
int64_t OsImageCfgNumber(uint32_t a_u32Tag);
// The bitmap writer's row passes set the process log's mask to 0: counted, so
// that overlapping passes on several threads restore it once, when the last ends.
void OsImageLogQuietEnter();
void OsImageLogQuietLeave();

// The two OpenSSL libraries the PDF/raster support libraries stand on, looked
// for through the dynamic loader before anything is loaded when
// ForcePdfRasterSslCheck asks (the tests name missing ones here).
extern const char *g_aszOsImageSslLibraries[2];
