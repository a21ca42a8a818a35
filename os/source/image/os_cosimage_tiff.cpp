// The TIFF writers: a single-page file and the pages of a multi-page file. The
// image bytes become the one strip unchanged, behind a little-endian header
// built from one of nine templates.
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"

namespace
{
// The numeric values matter: they index the entry-count table in Layout, and IsJpeg relies on the
// four JPEG templates coming last. A new template needs a count there and a place that keeps that
// split.
enum TiffTemplate : int32_t
{
    TIFF_BW = 0,
    TIFF_GRAY = 1,
    TIFF_GRAYICC = 2,
    TIFF_RGB = 3,
    TIFF_RGBICC = 4,
    TIFF_GRAYJPEG6 = 5,
    TIFF_GRAYJPEG = 6,
    TIFF_RGBJPEG6 = 7,
    TIFF_RGBJPEG = 8
};

// TIFF field type codes as they stand in an IFD entry: SHORT is 2 bytes, LONG 4, RATIONAL two
// LONGs (numerator, then denominator) and UNDEFINED raw bytes.
enum TiffType : uint16_t
{
    TYPE_SHORT = 3,
    TYPE_LONG = 4,
    TYPE_RATIONAL = 5,
    TYPE_UNDEFINED = 7
};

// Stores the low byte first whatever the host's byte order, and needs no alignment: 0x1234 becomes
// 34 12.
void Put16(uint8_t *a_pu8, uint16_t a_u16)
{
    a_pu8[0] = (uint8_t)a_u16;
    a_pu8[1] = (uint8_t)(a_u16 >> 8);
}

// Written byte by byte because targets need not be 4-aligned; the resolution of a TIFF_BW header,
// for one, sits at offset 206.
void Put32(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = (uint8_t)a_u32;
    a_pu8[1] = (uint8_t)(a_u32 >> 8);
    a_pu8[2] = (uint8_t)(a_u32 >> 16);
    a_pu8[3] = (uint8_t)(a_u32 >> 24);
}

// True for three-sample templates, the JPEG ones included. Layout reserves the BitsPerSample array
// on this answer and BuildHeader points its entry there, so both must ask the same question.
bool IsRgb(int32_t a_i32Template)
{
    return a_i32Template == TIFF_RGB || a_i32Template == TIFF_RGBICC || a_i32Template == TIFF_RGBJPEG6 || a_i32Template == TIFF_RGBJPEG;
}

// Holds only while TIFF_GRAYJPEG6 is the lowest JPEG value in TiffTemplate.
bool IsJpeg(int32_t a_i32Template)
{
    return a_i32Template >= TIFF_GRAYJPEG6;
}

bool IsIcc(int32_t a_i32Template)
{
    return a_i32Template == TIFF_GRAYICC || a_i32Template == TIFF_RGBICC;
}

// Positions of a template's parts; all values follow the IFD in this order.
struct TiffLayout
{
    uint32_t u32Entries;
    uint32_t u32NextIfd;
    uint32_t u32BitsPerSample; // 0 when the value fits in its entry
    uint32_t u32XResolution;
    uint32_t u32YResolution;
    uint32_t u32ReferenceBlackWhite; // 0 when absent
    uint32_t u32Icc;                 // 0 when absent
    uint32_t u32HeaderLength;
};

// Computes positions without writing, so callers can learn the header length before they allocate.
// BuildHeader calls it again with the same template and profile size and must get the same answer.
// a_i32Template must be a valid TiffTemplate, as it indexes the table unchecked.
TiffLayout Layout(int32_t a_i32Template, uint32_t a_u32Icc)
{
    TiffLayout tl = {};
    // Each count must equal the number of entry() calls BuildHeader makes for that template. All
    // share 14; TIFF_BW adds two, a profile one, JPEG one, compression 6 one more, and RGB JPEG
    // one for ReferenceBlackWhite, so TIFF_RGBJPEG6 has 17.
    static const uint32_t s_au32Entries[] = {16, 14, 15, 14, 15, 16, 15, 17, 16};
    tl.u32Entries = s_au32Entries[a_i32Template];
    // 8 bytes of file header, a 2-byte entry count and 12 bytes per entry. TIFF_BW gives 8 + 2 +
    // 12 * 16 = 202; the 4-byte link to the next IFD follows, so values start at 206 and the
    // header ends at 222.
    tl.u32NextIfd = 8 + 2 + 12 * tl.u32Entries;
    uint32_t u32At = tl.u32NextIfd + 4;
    if (IsRgb(a_i32Template))
    {
        // Three SHORTs take 6 bytes and an entry's value field holds 4, so RGB stores them outside
        // the IFD.
        tl.u32BitsPerSample = u32At;
        u32At += 6;
    }
    tl.u32XResolution = u32At;
    tl.u32YResolution = u32At + 8;
    u32At += 16;
    if (a_i32Template == TIFF_RGBJPEG6 || a_i32Template == TIFF_RGBJPEG)
    {
        // ReferenceBlackWhite is six RATIONALs.
        tl.u32ReferenceBlackWhite = u32At;
        u32At += 48;
    }
    if (IsIcc(a_i32Template))
    {
        tl.u32Icc = u32At;
        // Rounds the end of the profile up to a multiple of 4. In TIFF_GRAYICC the profile starts
        // at 210; with 100 bytes the header length is (210 + 100 + 3) & ~3 = 312, leaving 2 bytes
        // of padding before the strip.
        u32At = (u32At + a_u32Icc + 3) & ~3u;
    }
    tl.u32HeaderLength = u32At;
    return tl;
}

// What a page's header holds beyond the template.
struct TiffValues
{
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32ImageSize;
    uint32_t u32Resolution;
    bool blGroup4;
    bool blVersion6;
    uint32_t u32NewSubfileType;
    // Absolute position in the file; unlike the value offsets it is written as given, without
    // u32Delta.
    uint32_t u32StripOffset;
    // Absolute file position of the next page's IFD, or 0 to end the chain.
    uint32_t u32NextIfd;
    uint32_t u32Delta; // added to every value offset: the page's place in the file less 8
    // May be null; the profile bytes are then not copied.
    const uint8_t *pu8Icc;
    uint32_t u32Icc;
};

// Writes the header of a_i32Template into a_pu8 (template positions, at least
// its header length long, zeroed by the caller).
void BuildHeader(uint8_t *a_pu8, int32_t a_i32Template, const TiffValues &a_tv)
{
    // Positions in tl are relative to a_pu8. Those stored as offsets in the file get u32Delta
    // added, while the writes into the buffer use them bare.
    const TiffLayout tl = Layout(a_i32Template, a_tv.u32Icc);
    a_pu8[0] = 'I';
    a_pu8[1] = 'I';
    Put16(a_pu8 + 2, 42);
    // The IFD directly follows the 8-byte file header. For an appended page these first 8 bytes
    // are built too, but CreateTiffMultipage does not copy them.
    Put32(a_pu8 + 4, 8 + a_tv.u32Delta);
    Put16(a_pu8 + 8, (uint16_t)tl.u32Entries);
    uint8_t *pu8Entry = a_pu8 + 10;
    uint32_t u32Written = 0;
    // Appends one 12-byte entry: tag, type, count, then the value itself or the offset of values
    // too large for the field. The offset or packed value must be worked out by the caller.
    auto entry = [&](uint16_t a_u16Tag, uint16_t a_u16Type, uint32_t a_u32Count, uint32_t a_u32Value) {
        Put16(pu8Entry, a_u16Tag);
        Put16(pu8Entry + 2, a_u16Type);
        Put32(pu8Entry + 4, a_u32Count);
        // A lone SHORT fills only the first two bytes of the value field; the other two keep what
        // the caller's buffer held, hence the need for a zeroed one.
        if (a_u16Type == TYPE_SHORT && a_u32Count == 1)
        {
            Put16(pu8Entry + 8, (uint16_t)a_u32Value);
        }
        else
        {
            Put32(pu8Entry + 8, a_u32Value);
        }
        pu8Entry += 12;
        u32Written++;
    };
    const bool blRgb = IsRgb(a_i32Template);
    const bool blJpeg = IsJpeg(a_i32Template);
    const bool blBw = a_i32Template == TIFF_BW;

    uint16_t u16Compression = 1;
    // 2 is RGB and 1 is BlackIsZero, for gray and uncompressed bw alike. Group 4 data switches to
    // 0, WhiteIsZero, so the same bit value means the opposite there.
    uint16_t u16Photometric = blRgb ? 2 : 1;
    if (blBw && a_tv.blGroup4)
    {
        u16Compression = 4;
        u16Photometric = 0;
    }
    if (blJpeg)
    {
        // 6 is the old-style JPEG of TIFF 6.0 and 7 the newer one. Color JPEG is marked YCbCr (6)
        // because the stream holds YCbCr samples, not RGB.
        u16Compression = (a_i32Template == TIFF_GRAYJPEG6 || a_i32Template == TIFF_RGBJPEG6) ? 6 : 7;
        u16Photometric = blRgb ? 6 : 1;
    }

    // TIFF wants entries in ascending tag order, so the order of these calls is fixed. A new tag
    // goes in at its numeric place, and the count in Layout changes with it.
    entry(254, TYPE_LONG, 1, a_tv.u32NewSubfileType);
    entry(256, TYPE_LONG, 1, a_tv.u32Width);
    entry(257, TYPE_LONG, 1, a_tv.u32Height);
    if (blRgb)
    {
        entry(258, TYPE_SHORT, 3, tl.u32BitsPerSample + a_tv.u32Delta);
    }
    else
    {
        entry(258, TYPE_SHORT, 1, blBw ? 1 : 8);
    }
    entry(259, TYPE_SHORT, 1, u16Compression);
    entry(262, TYPE_SHORT, 1, u16Photometric);
    if (blBw)
    {
        // FillOrder 1: the leftmost pixel is in the high bit of a byte.
        entry(266, TYPE_SHORT, 1, 1);
    }
    entry(273, TYPE_LONG, 1, a_tv.u32StripOffset);
    if (blBw && !a_tv.blGroup4)
    {
        // T4Options belongs to CCITT T.4 data only; an uncompressed page keeps
        // its entry count with Orientation instead.
        entry(274, TYPE_SHORT, 1, 1);
    }
    entry(277, TYPE_SHORT, 1, blRgb ? 3 : 1);
    // RowsPerStrip equals the image height, which makes the whole page one strip; StripOffsets and
    // StripByteCounts therefore hold a single value each.
    entry(278, TYPE_LONG, 1, a_tv.u32Height);
    entry(279, TYPE_LONG, 1, a_tv.u32ImageSize);
    entry(282, TYPE_RATIONAL, 1, tl.u32XResolution + a_tv.u32Delta);
    entry(283, TYPE_RATIONAL, 1, tl.u32YResolution + a_tv.u32Delta);
    // PlanarConfiguration stands in the place of the deprecated SubfileType.
    entry(284, TYPE_SHORT, 1, 1);
    if (blBw && a_tv.blGroup4)
    {
        // T6Options with no option bits set. This or Orientation above is written for a bw page,
        // never both, so TIFF_BW keeps 16 entries either way.
        entry(293, TYPE_LONG, 1, 0);
    }
    // ResolutionUnit 2 is the inch, so u32Resolution is taken as dots per inch.
    entry(296, TYPE_SHORT, 1, 2);
    if (a_i32Template == TIFF_GRAYJPEG6 || a_i32Template == TIFF_RGBJPEG6)
    {
        // JPEGProc 1, baseline, belongs to compression 6 only.
        entry(512, TYPE_SHORT, 1, 1);
    }
    if (blJpeg)
    {
        const uint16_t u16Sub = blRgb ? 2 : 1;
        // Two SHORTs fit in the value field, so they are packed with the horizontal factor in the
        // low half. Color gives 0x00020002, stored as 02 00 02 00; gray uses 1 and 1.
        entry(530, TYPE_SHORT, 2, (uint32_t)u16Sub | ((uint32_t)u16Sub << 16));
    }
    if (tl.u32ReferenceBlackWhite)
    {
        entry(532, TYPE_RATIONAL, 6, tl.u32ReferenceBlackWhite + a_tv.u32Delta);
    }
    if (tl.u32Icc)
    {
        entry(34675, TYPE_UNDEFINED, a_tv.u32Icc, tl.u32Icc + a_tv.u32Delta);
    }
    (void)u32Written;
    Put32(a_pu8 + tl.u32NextIfd, a_tv.u32NextIfd);

    if (tl.u32BitsPerSample)
    {
        Put16(a_pu8 + tl.u32BitsPerSample, 8);
        Put16(a_pu8 + tl.u32BitsPerSample + 2, 8);
        Put16(a_pu8 + tl.u32BitsPerSample + 4, 8);
    }
    // A RATIONAL is numerator then denominator: 300 dpi is stored as 300 and 1.
    Put32(a_pu8 + tl.u32XResolution, a_tv.u32Resolution);
    Put32(a_pu8 + tl.u32XResolution + 4, 1);
    Put32(a_pu8 + tl.u32YResolution, a_tv.u32Resolution);
    Put32(a_pu8 + tl.u32YResolution + 4, 1);
    if (tl.u32ReferenceBlackWhite)
    {
        // The JFIF stream in the strip is full range.
        static const uint32_t s_au32Rbw[6] = {0, 255, 128, 255, 128, 255};
        for (uint32_t ii = 0; ii < 6; ii++)
        {
            // Black and white points for Y, Cb and Cr in turn, each a value over 1. Chroma is
            // centered on 128, so its pairs start there rather than at 0.
            Put32(a_pu8 + tl.u32ReferenceBlackWhite + 8 * ii, s_au32Rbw[ii]);
            Put32(a_pu8 + tl.u32ReferenceBlackWhite + 8 * ii + 4, 1);
        }
    }
    if (tl.u32Icc && a_tv.pu8Icc)
    {
        memcpy(a_pu8 + tl.u32Icc, a_tv.pu8Icc, a_tv.u32Icc);
    }
}

// Picks between the two JPEG forms: a configured value of 6 selects compression 6, any other
// compression 7.
bool TiffVersion6()
{
    return OsImageCfgNumber(OS_CFGTAG_FORCETIFFVERSION) == 6;
}
} // namespace

// Maps the image's format and compression to a template and reports its header length. Bw takes
// none or Group 4, gray and RGB take none or JPEG; other pairs return -1 and leave
// *a_pu32HeaderLength untouched. a_blIcc counts only for uncompressed gray and RGB, and a_u32Icc
// must be the profile size when it does.
int32_t COsImageImpl::ChooseTiffTemplate(bool a_blIcc, uint32_t a_u32Icc, uint32_t *a_pu32HeaderLength)
{
    int32_t i32Template = -1;
    switch (m_eosimageformat)
    {
    case OS_IMAGEFORMAT_BW:
        if (m_eosimagecompression == OS_IMAGECOMPRESSION_NONE || m_eosimagecompression == OS_IMAGECOMPRESSION_GROUP4)
        {
            i32Template = TIFF_BW;
        }
        break;
    case OS_IMAGEFORMAT_GRAY8:
        if (m_eosimagecompression == OS_IMAGECOMPRESSION_NONE)
        {
            i32Template = a_blIcc ? TIFF_GRAYICC : TIFF_GRAY;
        }
        else if (m_eosimagecompression == OS_IMAGECOMPRESSION_JPEG)
        {
            i32Template = TiffVersion6() ? TIFF_GRAYJPEG6 : TIFF_GRAYJPEG;
        }
        break;
    case OS_IMAGEFORMAT_RGB24:
        if (m_eosimagecompression == OS_IMAGECOMPRESSION_NONE)
        {
            i32Template = a_blIcc ? TIFF_RGBICC : TIFF_RGB;
        }
        else if (m_eosimagecompression == OS_IMAGECOMPRESSION_JPEG)
        {
            i32Template = TiffVersion6() ? TIFF_RGBJPEG6 : TIFF_RGBJPEG;
        }
        break;
    default:
        OSLOG(64, "unrecognized m_eosimageformat...");
        return -1;
    }
    if (i32Template < 0)
    {
        OSLOG(64, "Unrecognized pod.m_eosimagecompression...%d", (int)m_eosimagecompression);
        return -1;
    }
    *a_pu32HeaderLength = Layout(i32Template, a_u32Icc).u32HeaderLength;
    return i32Template;
}

// Writes one page by one of two routes: into a shared block made by CreateOutput, or through
// COsFile when a_blFileOutput is set. Checks, profile, input view and header are common to both.
// pvIn and pu8Header are held across the split, so each exit has to release whichever is still
// held.
EOSSTS COsImageImpl::CreateTiff(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, bool a_blIcc,
                                uint64_t a_u64InputOffset)
{
    if (!HaveImageValues())
    {
        return OS_STS_FAILURE;
    }
    // Temporary output and a kept view exist only for the shared block, so neither combines with
    // plain file output.
    if (a_blFileOutput && (a_blTemporary || a_blKeepView))
    {
        OSLOG(64, "Flag error...");
        return OS_STS_FAILURE;
    }
    m_u32ImageOffset = 0;

    // The profile, when one is asked for.
    void *pvIcc = nullptr;
    uint32_t u32Icc = 0;
    if (a_blIcc && m_szIccProfile[0])
    {
        pvIcc = OSIMAGESHAREDALLOC(OS_SHAREDALLOC_OPEN, m_szIccProfile, 0, 0, -1, OS_SHAREDFLAG_READONLY);
        OsMemSettings osmemsettings;
        // The view must cover the whole profile because BuildHeader copies it in one memcpy. The
        // size limit keeps the cast to 32 bits exact and the sums in Layout from wrapping.
        if (!pvIcc || OsMemGetSettings(pvIcc, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View != osmemsettings.u64Size ||
            osmemsettings.u64Size > 0x7FFFFFFFu)
        {
            OSLOG(64, "icc profile not found...<%s>", m_szIccProfile);
            if (pvIcc)
            {
                OSIMAGESHAREDFREE(pvIcc);
            }
            return OS_STS_FAILURE;
        }
        u32Icc = (uint32_t)osmemsettings.u64Size;
    }
    // Clears the pointer after the free, so a second call does nothing.
    auto releaseIcc = [&]() {
        if (pvIcc)
        {
            OSIMAGESHAREDFREE(pvIcc);
            pvIcc = nullptr;
        }
    };

    // bw and JPEG images never carry the profile.
    const bool blEmbed = pvIcc && m_eosimagecompression == OS_IMAGECOMPRESSION_NONE &&
                         (m_eosimageformat == OS_IMAGEFORMAT_GRAY8 || m_eosimageformat == OS_IMAGEFORMAT_RGB24);
    uint32_t u32HeaderLength = 0;
    const int32_t i32Template = ChooseTiffTemplate(blEmbed, blEmbed ? u32Icc : 0, &u32HeaderLength);
    if (i32Template < 0)
    {
        releaseIcc();
        return OS_STS_FAILURE;
    }
    // Strip offsets and byte counts are 32-bit: the whole file must stay below 4 GiB.
    if ((uint64_t)u32HeaderLength + m_u32ImageSize > UINT32_MAX || a_u64InputOffset > m_u32ImageSize)
    {
        OSLOG(64, "image does not fit a TIFF file...%u %u %llu", u32HeaderLength, m_u32ImageSize, (unsigned long long)a_u64InputOffset);
        releaseIcc();
        return OS_STS_FAILURE;
    }

    // Block output copies image size − input offset bytes from the offset; file
    // output copies image size bytes from it.
    const uint64_t u64Copy = a_blFileOutput ? m_u32ImageSize : m_u32ImageSize - a_u64InputOffset;
    void *pvIn = OpenInput(a_u64InputOffset, u64Copy, 2048);
    if (!pvIn)
    {
        releaseIcc();
        return OS_STS_FAILURE;
    }

    uint8_t *pu8Header = (uint8_t *)OSMEMALLOC(u32HeaderLength, "COsImageImpl::CreateTiff");
    if (!pu8Header)
    {
        OSLOG(64, "OsMemAlloc failed...");
        OSIMAGESHAREDFREE(pvIn);
        releaseIcc();
        return OS_STS_FAILURE;
    }
    // Zeroed fields are what a single page needs: NewSubfileType 0, no next IFD and no delta.
    TiffValues tv = {};
    tv.u32Width = m_u32Width;
    tv.u32Height = m_u32Height;
    tv.u32ImageSize = m_u32ImageSize;
    tv.u32Resolution = m_u32Resolution;
    tv.blGroup4 = m_eosimagecompression == OS_IMAGECOMPRESSION_GROUP4;
    tv.u32StripOffset = u32HeaderLength;
    tv.pu8Icc = blEmbed ? (const uint8_t *)pvIcc : nullptr;
    tv.u32Icc = blEmbed ? u32Icc : 0;
    BuildHeader(pu8Header, i32Template, tv);
    // The header now has its own copy of the profile, so the shared one can go.
    releaseIcc();
    m_u32HeaderLength = u32HeaderLength;

    EOSSTS eossts = OS_STS_SUCCESS;
    if (!a_blFileOutput)
    {
        const uint32_t u32Flags = a_blKeepView ? 0 : OS_SHAREDFLAG_CUTATRELEASE;
        EOSSTS eosstsOut = OS_STS_FAILURE;
        // The view has to take the header in one piece. Profile size plus 2048 covers it:
        // TIFF_RGBICC has 216 bytes ahead of the profile and at most 3 of padding after it.
        void *pvOut = CreateOutput(a_blTemporary, a_szFilename, (uint64_t)u32HeaderLength + m_u32ImageSize, (int64_t)u32Icc + 2048, u32Flags, &eosstsOut);
        OsMemSettings osmemsettings;
        if (!pvOut || OsMemGetSettings(pvOut, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u32HeaderLength)
        {
            OSLOG(64, "OsMemSharedAlloc failed...");
            if (pvOut)
            {
                OSIMAGESHAREDFREE(pvOut);
            }
            OSIMAGESHAREDFREE(pvIn);
            OSMEMFREE(pu8Header);
            // An existing file is reported apart from other failures, so the caller can tell the
            // two.
            return eosstsOut == OS_STS_FILE_EXISTS ? OS_STS_FILE_EXISTS : OS_STS_FAILURE;
        }
        memcpy(pvOut, pu8Header, u32HeaderLength);
        OSMEMFREE(pu8Header);
        // Both pointers go in by address, and the code below frees or remaps whatever the call
        // leaves in them.
        if (CopyViews(&pvIn, a_u64InputOffset, &pvOut, u32HeaderLength, u64Copy) != OS_STS_SUCCESS)
        {
            OSIMAGESHAREDFREE(pvOut);
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        if (a_blKeepView)
        {
            // Brings the view back to the start of the file for the caller. If the remap returns
            // null, the present view is kept instead.
            void *pv = OSIMAGESHAREDREMAP(pvOut, 0, 2048);
            if (pv)
            {
                pvOut = pv;
            }
            m_blTruncateAtClose = true;
            // The view now belongs to the object and is not freed here.
            m_pvView = pvOut;
        }
        else
        {
            m_blTruncateAtClose = false;
            if (OSIMAGESHAREDFREEOUTPUT(pvOut, a_szFilename) != OS_STS_SUCCESS)
            {
                OSIMAGESHAREDFREE(pvIn);
                return OS_STS_FAILURE;
            }
        }
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_SUCCESS;
    }

    // File output.
    COsFile *pimgfile = OsMemNew(COsFile);
    if (!pimgfile)
    {
        OSLOG(64, "OsMemNew failed...<%s>", a_szFilename);
        OSIMAGESHAREDFREE(pvIn);
        OSMEMFREE(pu8Header);
        return OS_STS_FAILURE;
    }
    if (pimgfile->Open(a_szFilename, m_blCreateNew ? OS_FILEOPEN_CREATENEW : OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                       OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Open failed...<%s>", a_szFilename);
        OsMemDelete(pimgfile);
        OSIMAGESHAREDFREE(pvIn);
        OSMEMFREE(pu8Header);
        return OS_STS_FAILURE;
    }
    uint32_t u32Written = 0;
    if (pimgfile->Write(pu8Header, u32HeaderLength, &u32Written) != OS_STS_SUCCESS || u32Written != u32HeaderLength)
    {
        OSLOG(64, "Write header failed...");
        eossts = OS_STS_FAILURE;
    }
    OSMEMFREE(pu8Header);
    OsMemSettings osmemsettings;
    // Writes chunk by chunk, so the view never has to span the whole image. With 65536-byte
    // chunks, 150000 bytes go out as 65536, 65536 and 18928.
    for (uint64_t k = 0; eossts == OS_STS_SUCCESS && k < u64Copy; k += m_u32ChunkSize)
    {
        const uint64_t n = (u64Copy - k) < m_u32ChunkSize ? (u64Copy - k) : m_u32ChunkSize;
        void *pv = OSIMAGESHAREDREMAP(pvIn, a_u64InputOffset + k, (int64_t)n);
        // A view shorter than n would let Write read past its end.
        if (!pv || OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < n)
        {
            // Keeps the newest view that exists, so the free after the loop releases the right
            // pointer.
            pvIn = pv ? pv : pvIn;
            OSLOG(64, "OsMemSharedRemap failed...");
            eossts = OS_STS_FAILURE;
            break;
        }
        pvIn = pv;
        if (pimgfile->Write(pv, (uint32_t)n, &u32Written) != OS_STS_SUCCESS || u32Written != n)
        {
            OSLOG(64, "Write image failed...");
            eossts = OS_STS_FAILURE;
        }
    }
    if (eossts == OS_STS_SUCCESS)
    {
        // An older, longer file of the same name must not keep its tail.
        pimgfile->SetEndOfFile();
    }
    pimgfile->Close();
    OsMemDelete(pimgfile);
    OSIMAGESHAREDFREE(pvIn);
    return eossts;
}

// Writes one page per call: FIRST starts the file, NEXT and LAST append. m_u32WrittenLength
// carries the end of the file from call to call. Each page but the last links to the place where
// the next will begin, so a document must end with LAST to close the chain. Profiles are not
// embedded.
EOSSTS COsImageImpl::CreateTiffMultipage(const char *a_szFilename, EOSIMAGEMULTIPAGE a_eosimagemultipage, bool a_blTemporary, bool a_blKeepView)
{
    if (!HaveImageValues())
    {
        return OS_STS_FAILURE;
    }
    if (a_eosimagemultipage != OS_IMAGEMULTIPAGE_FIRST && a_eosimagemultipage != OS_IMAGEMULTIPAGE_NEXT &&
        a_eosimagemultipage != OS_IMAGEMULTIPAGE_LAST)
    {
        OSLOG(64, "Unrecognized a_eosimagemultipage...%d", (int)a_eosimagemultipage);
        return OS_STS_FAILURE;
    }
    // Despite its name this receives the header length; the template itself is i32Template.
    uint32_t u32Template = 0;
    const int32_t i32Template = ChooseTiffTemplate(false, 0, &u32Template);
    if (i32Template < 0)
    {
        return OS_STS_FAILURE;
    }
    void *pvIn = OpenInput(0, m_u32ImageSize, 2048);
    if (!pvIn)
    {
        return OS_STS_FAILURE;
    }

    // LAST with nothing written by this object makes a one-page file. NEXT in the same state
    // appends to the file on disk instead.
    const bool blStartsFile = a_eosimagemultipage == OS_IMAGEMULTIPAGE_FIRST ||
                              (a_eosimagemultipage == OS_IMAGEMULTIPAGE_LAST && m_u32WrittenLength == 0);
    uint32_t u32HeaderLength = u32Template;
    uint64_t u64ImageOffset = 0;
    if (!blStartsFile)
    {
        u64ImageOffset = m_u32WrittenLength;
        if (!u64ImageOffset)
        {
            // A new image object appends to a file written earlier: start at its end.
            COsFile *pimgfile = OsMemNew(COsFile);
            if (!pimgfile)
            {
                OSLOG(64, "OsMemNew failed...");
                OSIMAGESHAREDFREE(pvIn);
                return OS_STS_FAILURE;
            }
            uint64_t u64Size = 0;
            const bool blOpen = pimgfile->Open(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS &&
                                pimgfile->Size64(&u64Size) == OS_STS_SUCCESS;
            pimgfile->Close();
            OsMemDelete(pimgfile);
            // The output view below starts 8 bytes before the page, so at least 8 bytes must
            // already be there.
            if (!blOpen || u64Size < 8)
            {
                OSLOG(64, "OsMemSharedAlloc failed...<%s>", a_szFilename);
                OSIMAGESHAREDFREE(pvIn);
                return OS_STS_FAILURE;
            }
            u64ImageOffset = u64Size;
        }
        // An IFD begins on a word boundary: after an odd strip one zero byte pads.
        u64ImageOffset = (u64ImageOffset + 1) & ~(uint64_t)1;
        // Appended pages have no file header of their own, only the IFD and its values: 214 bytes
        // instead of 222 for TIFF_BW.
        u32HeaderLength -= 8;
    }
    const uint64_t u64Written = u32HeaderLength + u64ImageOffset + m_u32ImageSize;
    if (u64Written > UINT32_MAX)
    {
        OSLOG(64, "multi-page file would pass 4 GiB...%llu", (unsigned long long)u64Written);
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_FAILURE;
    }

    void *pvOut = nullptr;
    if (blStartsFile)
    {
        pvOut = OSIMAGESHAREDALLOC(a_blTemporary ? OS_SHAREDALLOC_CREATETEMP : OS_SHAREDALLOC_CREATE, a_szFilename, u64Written, 0, 2048, 0);
    }
    else
    {
        // The document is data, however short it is so far: never read as a link.
        pvOut = OSIMAGESHAREDALLOC(OS_SHAREDALLOC_OPEN, a_szFilename, u64Written, u64ImageOffset - 8, 2048,
                                   OS_SHAREDFLAG_SETSIZE | OS_SHAREDFLAG_NOLINK);
    }
    OsMemSettings osmemsettings;
    // u32Template is the right minimum in both cases: an appended page needs its shorter header
    // plus the 8 bytes ahead of it.
    if (!pvOut || OsMemGetSettings(pvOut, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u32Template)
    {
        OSLOG(64, "OsMemSharedAlloc failed...");
        if (pvOut)
        {
            OSIMAGESHAREDFREE(pvOut);
        }
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_FAILURE;
    }
    // The previous page's view is let go only once the new output is open, so a failed open leaves
    // it in place.
    if (!blStartsFile && m_pvView)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
    }
    m_u32ImageOffset = (uint32_t)u64ImageOffset;
    m_u32HeaderLength = u32HeaderLength;
    m_u32WrittenLength = (uint32_t)u64Written;

    // The page's header, at template positions in a view that starts 8 bytes
    // before the page (at the file's start for a first page).
    uint8_t au8Header[512];
    memset(au8Header, 0, sizeof(au8Header));
    TiffValues tv = {};
    tv.u32Width = m_u32Width;
    tv.u32Height = m_u32Height;
    tv.u32ImageSize = m_u32ImageSize;
    tv.u32Resolution = m_u32Resolution;
    tv.blGroup4 = m_eosimagecompression == OS_IMAGECOMPRESSION_GROUP4;
    // NewSubfileType 2 marks one page of a multi-page document.
    tv.u32NewSubfileType = 2;
    tv.u32StripOffset = (uint32_t)(u32HeaderLength + u64ImageOffset);
    // Must round just as the page start above does, or the link would miss the next IFD. The
    // 1223-byte file of the example links to 1224.
    tv.u32NextIfd = a_eosimagemultipage == OS_IMAGEMULTIPAGE_LAST ? 0 : (uint32_t)((u64Written + 1) & ~(uint64_t)1);
    // Template position 8 has to land on the page start. For a page at 1224 the delta is 1216, so
    // the TIFF_BW resolution at 206 is stored as 1422, and the strip begins at 214 + 1224 = 1438.
    tv.u32Delta = blStartsFile ? 0 : (uint32_t)(u64ImageOffset - 8);
    BuildHeader(au8Header, i32Template, tv);
    if (blStartsFile)
    {
        memcpy(pvOut, au8Header, u32Template);
    }
    else
    {
        // The first 8 bytes of the view belong to what precedes the page. For a page at 1224 they
        // are the last 7 strip bytes of the page before and its pad byte, so they must not be
        // overwritten.
        memcpy((uint8_t *)pvOut + 8, au8Header + 8, u32Template - 8);
    }

    if (CopyViews(&pvIn, 0, &pvOut, u32HeaderLength + u64ImageOffset, m_u32ImageSize) != OS_STS_SUCCESS)
    {
        OSIMAGESHAREDFREE(pvOut);
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_FAILURE;
    }

    if (a_blKeepView)
    {
        // Unlike CreateTiff, the kept view starts at this page, not at the start of the file.
        void *pv = OSIMAGESHAREDREMAP(pvOut, u64ImageOffset, 2048);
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
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        COsFile *pimgfile = OsMemNew(COsFile);
        if (!pimgfile)
        {
            OSLOG(64, "OsMemNew failed...");
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        if (pimgfile->Open(a_szFilename, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
        {
            OSLOG(64, "Failed to open file...");
            OsMemDelete(pimgfile);
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        // With the shared block released, the file is cut to the exact end of this page. When the
        // view is kept, m_blTruncateAtClose is set instead and no cut is made here.
        pimgfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64Written);
        pimgfile->SetEndOfFile();
        pimgfile->Close();
        OsMemDelete(pimgfile);
    }
    OSIMAGESHAREDFREE(pvIn);
    return OS_STS_SUCCESS;
}
