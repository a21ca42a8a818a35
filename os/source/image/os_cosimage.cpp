// The image object: the handle, the image description, Create with its choice
// of file format, Close and the byte access calls.
#include "os_cosimage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"
#include "os_costime.h"

// ---------------------------------------------------------------------------
// Helpers shared by the module

uint64_t OsImageBytesPerRow(EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width)
{
    // The length is that of a packed row with no padding. ParseReportImage adds the rounding to
    // four bytes itself where it needs it. A format outside the three cases gives 0.
    switch (a_eosimageformat)
    {
    case OS_IMAGEFORMAT_BW:
        // Rounds up to whole bytes: 1001 pixels give 1008 / 8 = 126 bytes, the last one only
        // partly used. The width is widened before the 7 is added, so a width near the 32-bit
        // limit cannot wrap to a tiny row.
        return ((uint64_t)a_u32Width + 7) / 8;
    case OS_IMAGEFORMAT_GRAY8:
        return a_u32Width;
    case OS_IMAGEFORMAT_RGB24:
        return 3 * (uint64_t)a_u32Width;
    default:
        return 0;
    }
}

// Reads one numeric setting from the main section. A missing configuration, an unset or empty
// value and text that does not start with a number all give 0, so a caller cannot tell these apart
// from a configured 0.
int64_t OsImageCfgNumber(uint32_t a_u32Tag)
{
    COsCfg *poscfg = g_poscfg;
    if (!poscfg)
    {
        return 0;
    }
    const char *szValue = poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag);
    if (!szValue || !szValue[0])
    {
        return 0;
    }
    // Base 0 lets the text choose its own base: "0x10000" reads as 65536, and a leading zero means
    // octal, so "010" reads as 8.
    return strtoll(szValue, nullptr, 0);
}

uint32_t OsImageReadChunkSize()
{
    // A chunk of 0 would never advance a copy: an unset or unusable value gives the default.
    if (!g_poscfg)
    {
        return OS_IMAGE_DEFAULTCHUNK;
    }
    // Kept in 64 bits until the range is checked. Narrowed first, 4294967296 would turn into 0,
    // the very value that must not get through.
    const int64_t i64Chunk = OsImageCfgNumber(OS_CFGTAG_FORCEFILECHUNKSIZE);
    if (i64Chunk <= 0 || i64Chunk > (int64_t)UINT32_MAX)
    {
        OSLOG(4, "ForceFileChunkSize unusable, using %u...%lld", OS_IMAGE_DEFAULTCHUNK, (long long)i64Chunk);
        return OS_IMAGE_DEFAULTCHUNK;
    }
    return (uint32_t)i64Chunk;
}

namespace
{
// Leading blanks, an optional sign and the digits up to the first other character.
int64_t DecimalValue(const char *a_szText)
{
    // Text without digits gives 0. What follows the digits is ignored, so "300 dpi" reads as 300.
    const char *psz = a_szText;
    while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\r' || *psz == '\v' || *psz == '\f')
    {
        psz++;
    }
    bool blNegative = false;
    if (*psz == '+' || *psz == '-')
    {
        blNegative = *psz == '-';
        psz++;
    }
    int64_t i64 = 0;
    while (*psz >= '0' && *psz <= '9')
    {
        // Digits are added only while the value is below 2^40, so the multiplication by 10 cannot
        // overflow however long the text is. The remaining digits are still stepped over but no
        // longer counted.
        if (i64 < (int64_t)1 << 40)
        {
            i64 = i64 * 10 + (*psz - '0');
        }
        psz++;
    }
    return blNegative ? -i64 : i64;
}

// Pixels from 1/1200 inch; a result past 32 bits reads as 0, which the writers refuse.
uint32_t PixelsFrom1200(uint32_t a_u32Value, uint32_t a_u32Resolution)
{
    // Worked in double because the product of two 32-bit values can need 64 bits. The fraction is
    // dropped at the end: 10201 at 300 is 2550.25 and gives 2550 pixels.
    const double d = (double)a_u32Value * (double)a_u32Resolution / 1200.0;
    // The test has to come before the cast, since converting a double that does not fit into
    // uint32_t is undefined behaviour.
    if (d >= 4294967296.0)
    {
        return 0;
    }
    return (uint32_t)d;
}
} // namespace

// ---------------------------------------------------------------------------
// The handle

COsImage::COsImage()
{
    // The allocation may leave a null pointer, and a constructor has no status to return. Each
    // forwarding method therefore starts with CHECK_IMPL and reports the failure there.
    m_posimageimpl = OsMemNew(COsImageImpl);
}

COsImage::~COsImage()
{
    OsMemDelete(m_posimageimpl);
}

// A macro rather than a function because it must return from the method that uses it. Void methods
// pass no argument, which leaves a plain return.
#define CHECK_IMPL(answer)                            \
    if (!m_posimageimpl)                              \
    {                                                 \
        OSLOG(64, "m_posimageimpl is null...");       \
        return answer;                                \
    }

EOSSTS COsImage::Create(const char *a_szFilename, const char *a_szReportImage, bool a_blTemporary, bool a_blKeepView,
                        EOSIMAGEFILEFORMAT a_eosimagefileformat, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blFileOutput, bool a_blIcc,
                        uint64_t a_u64InputOffset, const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption,
                        bool a_blSign)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->Create(a_szFilename, a_szReportImage, a_blTemporary, a_blKeepView, a_eosimagefileformat, a_eosimagemultipage,
                                  a_blFileOutput, a_blIcc, a_u64InputOffset, a_szSignFile, a_szSignPassword, a_szEncryption, a_blSign);
}

EOSSTS COsImage::Open(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage, EOSIMAGEFILEFORMAT *a_peosimagefileformat)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->Open(a_szFilename, a_szReportImage, a_u64ReportImage, a_peosimagefileformat);
}

uint32_t COsImage::GetResolution()
{
    CHECK_IMPL(0);
    return m_posimageimpl->GetResolution();
}

bool COsImage::GetDensity(uint32_t *a_pu32Unit, uint32_t *a_pu32Density)
{
    CHECK_IMPL(false);
    return m_posimageimpl->GetDensity(a_pu32Unit, a_pu32Density);
}

EOSSTS COsImage::AssumeResolution(uint32_t a_u32Resolution, char *a_szReportImage, uint64_t a_u64ReportImage)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->AssumeResolution(a_u32Resolution, a_szReportImage, a_u64ReportImage);
}

EOSSTS COsImage::GetImageData(void *a_pvImage, uint64_t a_u64Offset, uint64_t a_u64Bytes, uint64_t *a_pu64Transferred)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->GetImageData(a_pvImage, a_u64Offset, a_u64Bytes, a_pu64Transferred);
}

EOSSTS COsImage::GetHeaderData(void *a_pvHeader, uint64_t a_u64Header, uint64_t *a_pu64Transferred)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->GetHeaderData(a_pvHeader, a_u64Header, a_pu64Transferred);
}

void COsImage::Close(bool a_blDeleteInput, bool a_blDeleteOutput, bool a_blEndPdfOutput)
{
    CHECK_IMPL();
    m_posimageimpl->Close(a_blDeleteInput, a_blDeleteOutput, a_blEndPdfOutput);
}

void COsImage::SetDecompressFunction(void *a_pvUser, OsImageDecompressFunction a_pfnDecompress)
{
    CHECK_IMPL();
    m_posimageimpl->SetDecompressFunction(a_pvUser, a_pfnDecompress);
}

void COsImage::SetCreateNew(bool a_blCreateNew)
{
    CHECK_IMPL();
    // CreateOutput reads this flag when it makes the output, so it must be set before Create to
    // have an effect. Close does not reset it, so it also holds for later images made with the
    // same object.
    m_posimageimpl->m_blCreateNew = a_blCreateNew;
}

EOSSTS COsImage::SaveToFile(const char *a_szFilename)
{
    CHECK_IMPL(OS_STS_FAILURE);
    return m_posimageimpl->SaveToFile(a_szFilename);
}

void COsImage::SetMetadata(const char *a_szMetadata)
{
    CHECK_IMPL();
    m_posimageimpl->SetMetadata(a_szMetadata);
}

// ---------------------------------------------------------------------------
// The implementation

COsImageImpl::COsImageImpl()
    : m_posfile(nullptr), m_pvView(nullptr), m_u32HeaderLength(0), m_u32Width(0), m_u32Height(0), m_u32ImageSize(0), m_u32Resolution(0),
      m_u32WrittenLength(0), m_u32ImageOffset(0), m_u32ChunkSize(OS_IMAGE_DEFAULTCHUNK), m_i32BitmapWidth(0), m_szIccProfile(),
      m_eosimageformat(OS_IMAGEFORMAT_NONE), m_eosimagecompression(OS_IMAGECOMPRESSION_UNKNOWN), m_szImageName(), m_szFilename(),
      m_pfnDecompress(nullptr), m_pvDecompressUser(nullptr), m_blTruncateAtClose(false), m_blDecompressLookupDone(false),
      m_blCreateNew(false), m_eosimagefileformat(OS_IMAGEFILEFORMAT_NONE), m_iFile(-1), m_au8Head(), m_u32DensityUnit(0), m_u32Density(0),
      m_blNoResolution(false), m_posfilePdfrasReader(nullptr), m_apvPdfrasReader(),
      m_posfilePdfrasWriter(nullptr), m_apvPdfrasWriter(), m_pdfrosrecord(), m_pvPdfOutput(nullptr), m_u64PdfOutputSize(0),
      m_posfilePdfOutput(nullptr), m_u64PdfWritten(0), m_blPdfOutputRefused(false), m_szMetadata(nullptr)
{
    // The settings are read once per object. A change to the configuration afterwards does not
    // reach an image object that already exists.
    m_u32ChunkSize = OsImageReadChunkSize();
    m_i32BitmapWidth = (int32_t)OsImageCfgNumber(OS_CFGTAG_FORCEBITMAPWIDTH);
    m_posfile = OsMemNew(COsFile);
    PdfrasLoad();
}

COsImageImpl::~COsImageImpl()
{
    // Only releases what is held. Deleting files and cutting the output to its written length
    // happen in Close, so an owner that needs either must call Close before the object goes away.
    if (m_pvView)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
    }
    CloseImageFile();
    PdfrasUnload();
    OsMemDelete(m_posfile);
}

// ParseReportImage can succeed with values still at zero, for example a height of 0 or a size that
// scales past 32 bits, so its success alone does not mean the description is complete. The ICC
// profile name is not tested because it is optional.
bool COsImageImpl::HaveImageValues()
{
    if (!m_u32Width || !m_u32Height || !m_u32ImageSize || !m_u32Resolution || !m_eosimageformat || !m_eosimagecompression ||
        !m_szImageName[0])
    {
        OSLOG(64, "Parse data has a problem, something is missing from <reportimage>...");
        return false;
    }
    return true;
}

// Makes the output block for a file of the given size and hands it to the caller. The status is
// set to failure before the allocation, so it has a defined value whatever happens, and a_peossts
// must not be null.
void *COsImageImpl::CreateOutput(bool a_blTemporary, const char *a_szFilename, uint64_t a_u64Size, int64_t a_i64View, uint32_t a_u32Flags,
                                 EOSSTS *a_peossts)
{
    *a_peossts = OS_STS_FAILURE;
    // m_blCreateNew acts in two places of this call: it asks for the lock and adds the new-file
    // flag. The two belong together and should change together.
    return OsMemSharedAlloc(a_blTemporary ? OS_SHAREDALLOC_CREATETEMP : OS_SHAREDALLOC_CREATE, a_szFilename, a_u64Size, 0, a_i64View,
                            m_blCreateNew ? OS_SHAREDLOCK_LOCK : OS_SHAREDLOCK_NONE,
                            a_u32Flags | OS_SHAREDFLAG_SEQUENTIAL | (m_blCreateNew ? OS_SHAREDFLAG_NEWFILE : 0), __FILE__, __LINE__, a_peossts);
}

// Releasing the block can still fail to bring its bytes to the file, so the status of the release
// is the last word on whether the output was written. The file and line are those of the caller,
// passed through to the free.
EOSSTS OsImageReleaseOutput(void *a_pvOut, const char *a_szFilename, const char *a_szFile, int a_iLine)
{
    const EOSSTS eossts = OsMemSharedFree(a_pvOut, a_szFile, a_iLine);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(64, "output not written to its file (%d)...<%s>", errno, a_szFilename);
    }
    return eossts;
}

// Opens the input named by the description and checks that a_u64Bytes from a_u64Offset on really
// exist. On success the caller owns the block and must free it; on failure nothing stays open and
// the answer is null.
void *COsImageImpl::OpenInput(uint64_t a_u64Offset, uint64_t a_u64Bytes, int64_t a_i64View)
{
    // The block is opened whole so that its real length is known: a description
    // that claims more bytes than the block holds is refused, never read past.
    void *pv = OSIMAGESHAREDALLOC(OS_SHAREDALLOC_OPEN, m_szImageName, 0, 0, a_i64View, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
    if (!pv)
    {
        OSLOG(64, "OsMemSharedAlloc failed...");
        return nullptr;
    }
    OsMemSettings osmemsettings;
    // The offset is compared first and then subtracted, so neither step can wrap, which adding
    // offset and length could. With a block of 1000 bytes, an offset of 200 and a claim of 900,
    // the 800 bytes left are fewer than 900 and the input is refused.
    if (OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64Size < a_u64Offset ||
        osmemsettings.u64Size - a_u64Offset < a_u64Bytes)
    {
        OSLOG(64, "imagesize exceeds the input block...<%s> %llu + %llu > %llu", m_szImageName, (unsigned long long)a_u64Offset,
              (unsigned long long)a_u64Bytes, (unsigned long long)osmemsettings.u64Size);
        OSIMAGESHAREDFREE(pv);
        return nullptr;
    }
    return pv;
}

// Copies a range from the input block to the output block by the first of three ways that works:
// file to file, input view to output file, or view to view. The view pointers are passed by
// address because a remap can move them, and the caller must go on with the updated ones, after a
// failure as well.
EOSSTS COsImageImpl::CopyViews(void **a_ppvIn, uint64_t a_u64InOffset, void **a_ppvOut, uint64_t a_u64OutOffset, uint64_t a_u64Bytes)
{
    // From the input's file straight into the output's: no view is moved
    // for the bytes, which takes several calls for every move.
    const EOSSTS eosstsCopy = OsMemSharedCopyAt(*a_ppvOut, a_u64OutOffset, *a_ppvIn, a_u64InOffset, a_u64Bytes);
    // OS_STS_BADARG is taken to mean that this way does not apply to these blocks, and the copy
    // goes on piece by piece below. Any other failure is final and is reported as OS_STS_FAILURE.
    if (eosstsCopy != OS_STS_BADARG)
    {
        return eosstsCopy == OS_STS_SUCCESS ? OS_STS_SUCCESS : OS_STS_FAILURE;
    }
    OsMemSettings osmemsettings;
    bool blDirect = true;
    uint64_t n = 0;
    // The step n is set inside the body and added in the loop header, so the continue after a
    // direct write advances as well. It must never be 0, which is why OsImageReadChunkSize refuses
    // a chunk size of 0.
    for (uint64_t k = 0; k < a_u64Bytes; k += n)
    {
        // Written straight out, a piece is read into the input view and leaves
        // it while its bytes are still in the processor's cache.
        const uint64_t u64Step = (blDirect && m_u32ChunkSize > OS_IMAGE_DIRECTCHUNK) ? OS_IMAGE_DIRECTCHUNK : m_u32ChunkSize;
        // The last piece is whatever is left: 150000 bytes in steps of 65536 go as 65536, 65536
        // and 18928.
        n = (a_u64Bytes - k) < u64Step ? (a_u64Bytes - k) : u64Step;
        void *pvIn = OSIMAGESHAREDREMAP(*a_ppvIn, a_u64InOffset + k, (int64_t)n);
        // A view shorter than the piece means that the input ends early. Copying n bytes from it
        // would read past the mapped memory.
        if (!pvIn || OsMemGetSettings(pvIn, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < n)
        {
            // The view may have moved even though it is too short, so the caller is given the new
            // pointer before the failure is returned.
            if (pvIn)
            {
                *a_ppvIn = pvIn;
            }
            OSLOG(64, "OsMemSharedRemap failed...");
            return OS_STS_FAILURE;
        }
        *a_ppvIn = pvIn;
        // Straight from the input view into the output's file: one copy of
        // the bytes instead of three (into a view, its clearing, its write-out).
        if (blDirect)
        {
            const EOSSTS eossts = OsMemSharedWriteAt(*a_ppvOut, a_u64OutOffset + k, pvIn, n);
            if (eossts == OS_STS_SUCCESS)
            {
                continue;
            }
            // Only OS_STS_BADARG leads to the slower way. A real write error ends the copy, since
            // a retry through a view would hide it.
            if (eossts != OS_STS_BADARG)
            {
                return OS_STS_FAILURE;
            }
            // The direct write is not tried again for this copy. The current piece falls through
            // to the output view below, and the pieces after it use the full configured chunk
            // size.
            blDirect = false;
        }
        void *pvOut = OSIMAGESHAREDREMAP(*a_ppvOut, a_u64OutOffset + k, (int64_t)n);
        // The output view must hold the whole piece, or the memcpy below would write past its end.
        if (!pvOut || OsMemGetSettings(pvOut, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < n)
        {
            if (pvOut)
            {
                *a_ppvOut = pvOut;
            }
            OSLOG(64, "OsMemSharedRemap failed...");
            return OS_STS_FAILURE;
        }
        *a_ppvOut = pvOut;
        memcpy(pvOut, pvIn, n);
    }
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The description

EOSSTS COsImageImpl::GetReportImageValue(const char *a_szReportImage, const char *a_szId, char *a_szValue, uint64_t a_u64Value)
{
    // Finds the first opening and the first closing tag of the id anywhere in the text and copies
    // what lies between them. Nesting is not considered and entities are not decoded.
    if (!a_szReportImage || !a_szId || !a_szValue || !a_u64Value)
    {
        return OS_STS_FAILURE;
    }
    char szOpen[64];
    char szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szId);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szId);
    // strstr finds an empty string at the start of any text, so a tag that came out empty is
    // treated as not found instead of matching there.
    const char *pszOpen = szOpen[0] ? strstr(a_szReportImage, szOpen) : nullptr;
    const char *pszClose = szClose[0] ? strstr(a_szReportImage, szClose) : nullptr;
    if (!pszOpen || !pszClose)
    {
        OSLOG(64, "id not found...<%s> <%s>", a_szId, a_szReportImage);
        return OS_STS_FAILURE;
    }
    const char *pszStart = pszOpen + strlen(szOpen);
    const char *pszEnd = pszClose;
    if (strncmp(pszStart, "<![CDATA[", 9) == 0)
    {
        pszStart += 9;
        // Steps back over the three characters that end a CDATA section, so that only the text
        // inside it is copied. The section is assumed to end directly before the closing tag.
        pszEnd = (pszEnd - a_szReportImage >= 3) ? pszEnd - 3 : a_szReportImage;
    }
    // Cleared before the copy, so an empty element succeeds with an empty string. A closing tag
    // that comes before the opening one ends the same way.
    memset(a_szValue, 0, a_u64Value);
    if (pszStart < pszEnd)
    {
        SStrNcpy(a_szValue, a_u64Value, pszStart, (uint64_t)(pszEnd - pszStart));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsImageImpl::ParseReportImage(const char *a_szReportImage)
{
    // The fields are cleared before anything is read, so a description that fails halfway cannot
    // leave values of the previous image behind. A missing required element fails the parse, while
    // an unrecognized compression word only leaves its field at the unknown value.
    m_u32Width = 0;
    m_u32Height = 0;
    m_u32ImageSize = 0;
    m_u32Resolution = 0;
    m_eosimageformat = OS_IMAGEFORMAT_NONE;
    m_eosimagecompression = OS_IMAGECOMPRESSION_UNKNOWN;
    m_szImageName[0] = 0;
    m_szIccProfile[0] = 0;

    char szValue[1024];
    if (GetReportImageValue(a_szReportImage, "compressionmode", szValue, sizeof(szValue)) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Get compressionmode failed...");
        return OS_STS_FAILURE;
    }
    if (strcmp(szValue, "none") == 0)
    {
        m_eosimagecompression = OS_IMAGECOMPRESSION_NONE;
    }
    else if (strcmp(szValue, "group4") == 0)
    {
        m_eosimagecompression = OS_IMAGECOMPRESSION_GROUP4;
    }
    else if (strncmp(szValue, "jpeg", 4) == 0)
    {
        // Only the first four characters are compared, so a longer mode name that begins with jpeg
        // is accepted too.
        m_eosimagecompression = OS_IMAGECOMPRESSION_JPEG;
    }

    if (GetReportImageValue(a_szReportImage, "imagefilename", m_szImageName, sizeof(m_szImageName)) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Get imagefilename failed...");
        return OS_STS_FAILURE;
    }

    if (GetReportImageValue(a_szReportImage, "imageformat", szValue, sizeof(szValue)) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Get imageformat failed...");
        return OS_STS_FAILURE;
    }
    if (strcmp(szValue, "bw") == 0)
    {
        m_eosimageformat = OS_IMAGEFORMAT_BW;
    }
    else if (strcmp(szValue, "gray_8") == 0)
    {
        m_eosimageformat = OS_IMAGEFORMAT_GRAY8;
    }
    else if (strcmp(szValue, "rgb_24") == 0)
    {
        m_eosimageformat = OS_IMAGEFORMAT_RGB24;
    }

    static const char *const s_aszNumbers[] = {"imagewidth", "imageheight", "imagesize", "imageresolutionx"};
    // Runs parallel to s_aszNumbers: the entry at each index receives the number of the element
    // name at the same index. Both arrays and the loop bound have to be changed together.
    uint32_t *apu32[] = {&m_u32Width, &m_u32Height, &m_u32ImageSize, &m_u32Resolution};
    for (size_t ii = 0; ii < 4; ii++)
    {
        if (GetReportImageValue(a_szReportImage, s_aszNumbers[ii], szValue, sizeof(szValue)) != OS_STS_SUCCESS)
        {
            OSLOG(64, "Get %s failed...", s_aszNumbers[ii]);
            return OS_STS_FAILURE;
        }
        *apu32[ii] = (uint32_t)DecimalValue(szValue);
    }

    // Width and height arrive in 1/1200 inch and are replaced by pixels here, after the loop,
    // because the resolution is read last. A letter page of 10200 by 13200 at 300 becomes 2550 by
    // 3300. Both directions use the one resolution read from imageresolutionx.
    m_u32Width = PixelsFrom1200(m_u32Width, m_u32Resolution);
    m_u32Height = PixelsFrom1200(m_u32Height, m_u32Resolution);

    // The row check needs a height; without one every writer refuses the description.
    if (m_eosimagecompression == OS_IMAGECOMPRESSION_NONE)
    {
        const uint64_t u64Row = OsImageBytesPerRow(m_eosimageformat, m_u32Width);
        // Relies on the three pixel formats lying next to each other in the enumeration, from
        // OS_IMAGEFORMAT_BW to OS_IMAGEFORMAT_RGB24. An unknown format is refused here only for
        // uncompressed data.
        if (m_eosimageformat < OS_IMAGEFORMAT_BW || m_eosimageformat > OS_IMAGEFORMAT_RGB24)
        {
            OSLOG(64, "unrecognized m_eosimageformat...%d", (int)m_eosimageformat);
            return OS_STS_FAILURE;
        }
        if (m_u32Height)
        {
            const uint64_t u64Stride = m_u32ImageSize / m_u32Height;
            // Two row lengths are accepted, packed or rounded up to a multiple of four. For 2550
            // RGB pixels these are 7650 and 7652 bytes, so with 3300 rows a size of 25251600 gives
            // 7652 and passes. A mismatch is only logged and the parse goes on.
            if (u64Stride != u64Row && u64Stride != ((u64Row + 3) & ~(uint64_t)3))
            {
                OSLOG(1, "Error in report image...<%s>", a_szReportImage);
            }
        }
    }

    // The profile is optional. Looking for the tag first keeps GetReportImageValue from logging an
    // error for each image without one, and the name then stays empty from the reset above.
    if (strstr(a_szReportImage, "<iccprofilefilename>"))
    {
        GetReportImageValue(a_szReportImage, "iccprofilefilename", m_szIccProfile, sizeof(m_szIccProfile));
    }
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Create and its choice of format

namespace
{
struct ExtensionFormat
{
    const char *szExtension;
    EOSIMAGEFILEFORMAT eosimagefileformat;
};

// Each extension carries its dot because the search compares from the last dot of the file name
// onwards. Case does not matter, so ".PDF" finds the same entry as ".pdf".
const ExtensionFormat s_aextensionformat[] = {
    {".tif", OS_IMAGEFILEFORMAT_TIFF}, {".tiff", OS_IMAGEFILEFORMAT_TIFF}, {".jpg", OS_IMAGEFILEFORMAT_JPEG},
    {".jpeg", OS_IMAGEFILEFORMAT_JPEG}, {".bmp", OS_IMAGEFILEFORMAT_BMP},  {".dib", OS_IMAGEFILEFORMAT_DIB},
    {".rawbmp", OS_IMAGEFILEFORMAT_RAWBMP}, {".pdf", OS_IMAGEFILEFORMAT_PDFRASTER},
};
} // namespace

// Copies the output name, lets go of the previous image, parses the description, settles the file
// format and hands over to the writer for it. The writers receive m_szFilename rather than the
// caller's string, since an extension may have been added to it.
EOSSTS COsImageImpl::Create(const char *a_szFilename, const char *a_szReportImage, bool a_blTemporary, bool a_blKeepView,
                            EOSIMAGEFILEFORMAT a_eosimagefileformat, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blFileOutput, bool a_blIcc,
                            uint64_t a_u64InputOffset, const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption,
                            bool a_blSign)
{
    if (!a_szFilename)
    {
        OSLOG(64, "a_szFilename is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szReportImage)
    {
        OSLOG(64, "a_szReportImage is null...");
        return OS_STS_FAILURE;
    }
    SStrCpy(m_szFilename, sizeof(m_szFilename), a_szFilename);
    // The check is made on the copy, so a name that the copy left empty is refused together with
    // one that was empty from the start.
    if (!m_szFilename[0])
    {
        OSLOG(64, "a_szFilename is empty or too long...");
        return OS_STS_FAILURE;
    }
    m_eosimagefileformat = OS_IMAGEFILEFORMAT_NONE;
    // A view still held from the previous image is released, not overwritten.
    if (m_pvView)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
    }
    CloseImageFile();
    const EOSSTS eosstsParse = ParseReportImage(a_szReportImage);
    if (eosstsParse != OS_STS_SUCCESS)
    {
        return eosstsParse;
    }

    EOSIMAGEFILEFORMAT eosimagefileformat = a_eosimagefileformat;
    // The extension of the output name decides first, without opening the input. Only when it
    // names no known format are the first bytes of the input looked at.
    if (eosimagefileformat == OS_IMAGEFILEFORMAT_AUTO)
    {
        // The extension of the last path element, when it names a format.
        const char *pszName = strrchr(m_szFilename, '/');
        pszName = pszName ? pszName + 1 : m_szFilename;
        const char *pszDot = strrchr(pszName, '.');
        eosimagefileformat = OS_IMAGEFILEFORMAT_NONE;
        if (pszDot)
        {
            for (const ExtensionFormat &ef : s_aextensionformat)
            {
                if (strcasecmp(pszDot, ef.szExtension) == 0)
                {
                    eosimagefileformat = ef.eosimagefileformat;
                    break;
                }
            }
        }
        if (eosimagefileformat == OS_IMAGEFILEFORMAT_NONE)
        {
            // By content: the input's first bytes.
            void *pv = OSIMAGESHAREDALLOC(OS_SHAREDALLOC_OPEN, m_szImageName, 0, 0, 4, OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL);
            if (!pv)
            {
                OSLOG(64, "failed to open input image file...");
                return OS_STS_FAILURE;
            }
            OsMemSettings osmemsettings;
            uint8_t au8[4] = {0, 0, 0, 0};
            if (OsMemGetSettings(pv, &osmemsettings, false) == OS_STS_SUCCESS)
            {
                // An input shorter than four bytes leaves the rest of au8 at zero, so the missing
                // bytes cannot match a signature and nothing is read past the view.
                memcpy(au8, pv, osmemsettings.u64View < 4 ? osmemsettings.u64View : 4);
            }
            OSIMAGESHAREDFREE(pv);
            const char *szExtension = ".tif";
            // All four bytes must match: the JPEG start-of-image marker followed by the APP0
            // marker with which JFIF files begin.
            if (au8[0] == 0xFF && au8[1] == 0xD8 && au8[2] == 0xFF && au8[3] == 0xE0)
            {
                eosimagefileformat = OS_IMAGEFILEFORMAT_JPEG;
                szExtension = ".jpg";
            }
            else if (au8[0] == 'B' && au8[1] == 'M')
            {
                eosimagefileformat = OS_IMAGEFILEFORMAT_BMP;
                szExtension = ".bmp";
            }
            else if (au8[0] == 'I' && au8[1] == 'I')
            {
                // "II" is the byte order mark of a little-endian TIFF file. The extension already
                // stands at ".tif", so only the format is set.
                eosimagefileformat = OS_IMAGEFILEFORMAT_TIFF;
            }
            else
            {
                OSLOG(4, "unspecified image file format, assuming TIFF...");
                eosimagefileformat = OS_IMAGEFILEFORMAT_TIFF;
            }
            // The comparison includes equality because the terminating zero needs a place as well.
            // Checking before the append avoids creating a file under a shortened name.
            if (strlen(m_szFilename) + strlen(szExtension) >= sizeof(m_szFilename))
            {
                OSLOG(64, "a_szFilename is too long for its extension...<%s>", m_szFilename);
                return OS_STS_FAILURE;
            }
            // Only a format found by content adds an extension: "page" with JPEG input becomes
            // "page.jpg". Close later deletes or cuts the file under this extended name, which can
            // differ from the one the caller passed.
            SStrCat(m_szFilename, sizeof(m_szFilename), szExtension);
        }
    }

    m_eosimagefileformat = eosimagefileformat;
    switch (eosimagefileformat)
    {
    case OS_IMAGEFILEFORMAT_TIFF:
        return CreateTiff(m_szFilename, a_blTemporary, a_blKeepView, a_blFileOutput, a_blIcc, a_u64InputOffset);
    case OS_IMAGEFILEFORMAT_TIFFMULTIPAGE:
        return CreateTiffMultipage(m_szFilename, a_eosimagemultipage, a_blTemporary, a_blKeepView);
    case OS_IMAGEFILEFORMAT_JPEG:
        return CreateJpeg(m_szFilename, a_blTemporary, a_blKeepView, a_blFileOutput, a_u64InputOffset);
    case OS_IMAGEFILEFORMAT_BMP:
    case OS_IMAGEFILEFORMAT_BMPINORDER:
    case OS_IMAGEFILEFORMAT_DIB:
    case OS_IMAGEFILEFORMAT_DIBINORDER:
    case OS_IMAGEFILEFORMAT_RAWBMP:
        // One writer serves five formats, told apart by flags worked out here. The first is set
        // for plain BMP and DIB, the last for the two in-order variants, and raw BMP has neither.
        // The comparison in the middle depends on the order of the enumeration: of these formats,
        // each from OS_IMAGEFILEFORMAT_DIB upwards sets it.
        return CreateBmp(m_szFilename, eosimagefileformat == OS_IMAGEFILEFORMAT_BMP || eosimagefileformat == OS_IMAGEFILEFORMAT_DIB,
                         a_blTemporary, a_blKeepView, eosimagefileformat >= OS_IMAGEFILEFORMAT_DIB, a_blFileOutput,
                         eosimagefileformat == OS_IMAGEFILEFORMAT_BMPINORDER || eosimagefileformat == OS_IMAGEFILEFORMAT_DIBINORDER);
    case OS_IMAGEFILEFORMAT_PDFRASTER:
        return CreatePdfraster(m_szFilename, a_blTemporary, a_blKeepView, a_blFileOutput, a_u64InputOffset, a_szSignFile, a_szSignPassword,
                               a_szEncryption, a_blSign);
    // OS_IMAGEFILEFORMAT_AUTO has been replaced by a concrete format above, so only values without
    // a writer arrive here.
    default:
        OSLOG(64, "unrecognized a_eosimagefileformat...%d", (int)eosimagefileformat);
        return OS_STS_FAILURE;
    }
}

// ---------------------------------------------------------------------------
// Close and byte access

void COsImageImpl::Close(bool a_blDeleteInput, bool a_blDeleteOutput, bool a_blEndPdfOutput)
{
    // With this flag set the call only drops a leftover PDF output. The delete flags are ignored,
    // and the view and the description stay usable.
    if (a_blEndPdfOutput)
    {
        // The PDF/raster writer ends its own output file; one is left only
        // by a write that failed.
        if (m_posfilePdfOutput)
        {
            m_posfilePdfOutput->Close();
            OsMemDelete(m_posfilePdfOutput);
            m_posfilePdfOutput = nullptr;
        }
        return;
    }
    // The view and the open file are let go before the steps below delete or cut files by name.
    if (m_pvView)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
    }
    if (m_posfilePdfOutput)
    {
        m_posfilePdfOutput->Close();
        OsMemDelete(m_posfilePdfOutput);
        m_posfilePdfOutput = nullptr;
    }
    CloseImageFile();
    if (a_blDeleteInput && m_szImageName[0])
    {
        OsFileDelete(m_szImageName, OS_FILETYPE_FILE, false, false);
    }
    if (a_blDeleteOutput && m_szFilename[0])
    {
        OsFileDelete(m_szFilename, OS_FILETYPE_FILE, false, false);
    }
    // A writer that kept its view left the file at its block's rounded size: cut
    // it to what was written (a multi-page document's written length, else the
    // single image's header and data).
    uint64_t u64Cut = m_u32WrittenLength;
    if (!u64Cut && m_blTruncateAtClose)
    {
        // Used when no written length was recorded. An offset of 0, a header of 200 and 25251600
        // bytes of data cut the file at 25251800. The cast on the first term makes the whole sum
        // 64 bits wide.
        u64Cut = (uint64_t)m_u32ImageOffset + m_u32HeaderLength + m_u32ImageSize;
    }
    // A length of 0 is skipped because cutting there would empty the file, and an output that was
    // just deleted needs no cut.
    if (m_blTruncateAtClose && u64Cut && !a_blDeleteOutput && m_szFilename[0])
    {
        COsFile *pimgfile = OsMemNew(COsFile);
        if (pimgfile)
        {
            int32_t i32Waited = 0;
            EOSSTS eossts = pimgfile->Open(m_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
            // Retries while the file cannot be opened, sleeping 10 ms before each new try, for at
            // most 500 retries. i32Waited counts only the requested sleep, so the real time can be
            // longer than five seconds.
            while (eossts != OS_STS_SUCCESS && i32Waited < 5000)
            {
                OsSleep(10, __FILE__, __LINE__);
                i32Waited += 10;
                eossts = pimgfile->Open(m_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
            }
            if (eossts != OS_STS_SUCCESS)
            {
                // Close returns no status, so the log is the only trace of this failure. The file
                // then keeps its rounded length.
                OSLOG(1, "COsImageImpl::Close: Failed to truncate file...");
            }
            else
            {
                // The end of the file is set at the current position, so the pointer has to be
                // moved first.
                pimgfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64Cut);
                pimgfile->SetEndOfFile();
                pimgfile->Close();
                if (i32Waited)
                {
                    OSLOG(128, "COsImageImpl::Close: Had to wait to truncate file...%dms", (int)i32Waited);
                }
            }
            OsMemDelete(pimgfile);
        }
    }
    // The reset comes last because the steps above still need the names and lengths. With the flag
    // and both names cleared, a second Close finds no file to delete or cut.
    m_blTruncateAtClose = false;
    m_u32Width = 0;
    m_u32Height = 0;
    m_u32ImageSize = 0;
    m_u32Resolution = 0;
    m_u32DensityUnit = 0;
    m_u32Density = 0;
    m_blNoResolution = false;
    m_u32WrittenLength = 0;
    m_u32ImageOffset = 0;
    m_eosimageformat = OS_IMAGEFORMAT_NONE;
    m_eosimagecompression = OS_IMAGECOMPRESSION_UNKNOWN;
    m_szImageName[0] = 0;
    m_szFilename[0] = 0;
}

EOSSTS COsImageImpl::GetImageData(void *a_pvImage, uint64_t a_u64Offset, uint64_t a_u64Bytes, uint64_t *a_pu64Transferred)
{
    // A size query: a null buffer with offset and length 0 answers the size of the image data
    // without reading any of it.
    if (!a_pvImage && !a_u64Offset && !a_u64Bytes && a_pu64Transferred && m_pvView)
    {
        *a_pu64Transferred = m_u32ImageSize;
        return OS_STS_SUCCESS;
    }
    // The view doubles as the sign that an image is present. It is required even when the bytes
    // are then read through m_iFile.
    if (!m_pvView)
    {
        OSLOG(64, "must Create/Open before GetImageData...");
        return OS_STS_FAILURE;
    }
    if (!a_pvImage)
    {
        OSLOG(64, "a_pvImage is NULL...");
        return OS_STS_FAILURE;
    }
    if (!a_pu64Transferred)
    {
        OSLOG(64, "a_pvTransferred is NULL...");
        return OS_STS_FAILURE;
    }
    if (!a_u64Bytes)
    {
        OSLOG(64, "a_sizetBytes is zero...");
        *a_pu64Transferred = m_u32ImageSize;
        return OS_STS_OVERFLOW;
    }
    // An offset exactly at the end is allowed and leads to success with 0 bytes, so a caller
    // reading in a loop can stop there. Beyond the end the call answers overflow together with the
    // full size.
    if (a_u64Offset > m_u32ImageSize)
    {
        OSLOG(64, "a_sizetOffset goes beyond end of image...");
        *a_pu64Transferred = m_u32ImageSize;
        return OS_STS_OVERFLOW;
    }
    uint64_t n = a_u64Bytes;
    // The subtraction cannot wrap, since the offset was checked against the size above. With 1000
    // bytes of data, a request for 300 at offset 900 is shortened to 100.
    if (n > m_u32ImageSize - a_u64Offset)
    {
        n = m_u32ImageSize - a_u64Offset;
    }
    *a_pu64Transferred = 0;
    if (!n)
    {
        return OS_STS_SUCCESS;
    }
    if (m_iFile >= 0)
    {
        if (!ReadImageFile(a_pvImage, (uint64_t)m_u32ImageOffset + m_u32HeaderLength + a_u64Offset, n))
        {
            return OS_STS_FAILURE;
        }
        *a_pu64Transferred = n;
        return OS_STS_SUCCESS;
    }
    // The data begins behind the header, and the header begins at m_u32ImageOffset within the
    // file, so both are added to the caller's offset.
    void *pv = OSIMAGESHAREDREMAP(m_pvView, (uint64_t)m_u32ImageOffset + m_u32HeaderLength + a_u64Offset, (int64_t)n);
    if (!pv)
    {
        OSLOG(64, "OsMemSharedRemap failed...");
        // After this the object counts as having no image, and later reads answer that Create or
        // Open is needed first.
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
        return OS_STS_FAILURE;
    }
    // Stored before the length check, so that after a short view the object still holds the
    // current pointer for the next call or the release.
    m_pvView = pv;
    // A file shorter than its header claims ends the view early: copy nothing past it.
    OsMemSettings osmemsettings;
    if (OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < n)
    {
        OSLOG(64, "image data passes the end of the file...<%s>", m_szFilename);
        return OS_STS_FAILURE;
    }
    memcpy(a_pvImage, pv, n);
    *a_pu64Transferred = n;
    return OS_STS_SUCCESS;
}

EOSSTS COsImageImpl::GetHeaderData(void *a_pvHeader, uint64_t a_u64Header, uint64_t *a_pu64Transferred)
{
    // A query for the header length, to be used for sizing the buffer before the real call.
    if (!a_pvHeader && !a_u64Header && a_pu64Transferred && m_pvView)
    {
        *a_pu64Transferred = m_u32HeaderLength;
        return OS_STS_SUCCESS;
    }
    if (!m_pvView)
    {
        OSLOG(64, "must Create/Open before GetHeaderData...");
        return OS_STS_FAILURE;
    }
    if (!a_pvHeader)
    {
        OSLOG(64, "a_pvHeader is NULL...");
        return OS_STS_FAILURE;
    }
    if (!a_pu64Transferred)
    {
        OSLOG(64, "a_pvTransferred is NULL...");
        return OS_STS_FAILURE;
    }
    // The header is delivered whole or not at all. A buffer that is too small gets no bytes, and
    // the needed length comes back with the overflow status.
    if (a_u64Header < m_u32HeaderLength)
    {
        OSLOG(64, "a_sizetHeader is too small...");
        *a_pu64Transferred = m_u32HeaderLength;
        return OS_STS_OVERFLOW;
    }
    *a_pu64Transferred = 0;
    // An image without a header is no error: the call succeeds with 0 bytes and no empty range is
    // mapped.
    if (!m_u32HeaderLength)
    {
        return OS_STS_SUCCESS;
    }
    if (m_iFile >= 0)
    {
        if (!ReadImageFile(a_pvHeader, m_u32ImageOffset, m_u32HeaderLength))
        {
            return OS_STS_FAILURE;
        }
        *a_pu64Transferred = m_u32HeaderLength;
        return OS_STS_SUCCESS;
    }
    void *pv = OSIMAGESHAREDREMAP(m_pvView, m_u32ImageOffset, (int64_t)m_u32HeaderLength);
    if (!pv)
    {
        OSLOG(64, "OsMemSharedRemap failed...");
        return OS_STS_FAILURE;
    }
    m_pvView = pv;
    OsMemSettings osmemsettings;
    // The file can end inside the header that its description promises, so the view must cover the
    // full length before the copy.
    if (OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < m_u32HeaderLength)
    {
        OSLOG(64, "header passes the end of the file...<%s>", m_szFilename);
        return OS_STS_FAILURE;
    }
    memcpy(a_pvHeader, pv, m_u32HeaderLength);
    *a_pu64Transferred = m_u32HeaderLength;
    return OS_STS_SUCCESS;
}

void COsImageImpl::SetDecompressFunction(void *a_pvUser, OsImageDecompressFunction a_pfnDecompress)
{
    // The user pointer is stored as given and is not freed by the destructor, so it stays with the
    // caller and must remain valid as long as the function may be called. Close leaves both values
    // in place, so they carry over to the next image.
    m_pvDecompressUser = a_pvUser;
    m_pfnDecompress = a_pfnDecompress;
}
