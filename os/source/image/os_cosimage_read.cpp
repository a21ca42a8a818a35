// Reading image files: recognise the kind by its first bytes, read the few
// header values the system needs and describe the file in a <reportimage>.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"

namespace
{
uint16_t Get16(const uint8_t *a_pu8)
{
    return (uint16_t)(a_pu8[0] | (a_pu8[1] << 8));
}

uint32_t Get32(const uint8_t *a_pu8)
{
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}

uint16_t Get16Be(const uint8_t *a_pu8)
{
    return (uint16_t)((a_pu8[0] << 8) | a_pu8[1]);
}

// A TIFF resolution entry (a_szName the tag's name) in whole dots per inch,
// rounded: a RATIONAL numerator over its denominator, in the unit of
// ResolutionUnit (2 inch, 3 centimetre; 1, no unit, gives 1). A numerator of 0
// says nothing and counts as 1, never a divisor of 0. False, logged, for
// anything that is no resolution.
bool TiffResolution(const uint8_t *a_pu8, uint64_t a_u64View, const uint8_t *a_pu8Entry, const char *a_szName, uint32_t a_u32Unit,
                    uint32_t *a_pu32Dpi)
{
    const uint16_t u16Type = Get16(a_pu8Entry + 2);
    const uint32_t u32Count = Get32(a_pu8Entry + 4);
    const uint32_t u32Offset = Get32(a_pu8Entry + 8);
    if (u16Type != 5 || u32Count != 1 || (uint64_t)u32Offset + 8 > a_u64View)
    {
        OSLOG(64, "tiff header %s outside the header...%u", a_szName, u32Offset);
        return false;
    }
    const uint64_t u64Numerator = Get32(a_pu8 + u32Offset);
    const uint64_t u64Denominator = Get32(a_pu8 + u32Offset + 4);
    uint64_t u64Dpi = 0;
    if (u64Denominator && (a_u32Unit == 1 || !u64Numerator))
    {
        u64Dpi = 1;
    }
    else if (u64Denominator && a_u32Unit == 2)
    {
        u64Dpi = (u64Numerator + u64Denominator / 2) / u64Denominator;
    }
    else if (u64Denominator && a_u32Unit == 3)
    {
        u64Dpi = (u64Numerator * 254 + u64Denominator * 50) / (u64Denominator * 100);
    }
    else if (u64Denominator)
    {
        OSLOG(64, "unrecognized units...%d", (int)a_u32Unit);
        return false;
    }
    if (u64Dpi == 0 || u64Dpi > UINT32_MAX)
    {
        OSLOG(64, "tiff header %s is no resolution...%llu/%llu", a_szName, (unsigned long long)u64Numerator, (unsigned long long)u64Denominator);
        return false;
    }
    *a_pu32Dpi = (uint32_t)u64Dpi;
    return true;
}

// The view's length, 0 when it is not known.
uint64_t ViewLength(void *a_pvView)
{
    OsMemSettings osmemsettings;
    if (!a_pvView || OsMemGetSettings(a_pvView, &osmemsettings, false) != OS_STS_SUCCESS)
    {
        return 0;
    }
    return osmemsettings.u64View;
}
// Reads up to a_u64Bytes at a_u64Offset: the bytes read, fewer where the file
// ends, -1 (errno set) when it cannot be read.
int64_t ReadAt(int a_iFd, void *a_pv, uint64_t a_u64Offset, uint64_t a_u64Bytes)
{
    uint8_t *pu8 = (uint8_t *)a_pv;
    uint64_t u64Done = 0;
    while (u64Done < a_u64Bytes)
    {
        const uint64_t u64Left = a_u64Bytes - u64Done;
        const size_t sizetAsk = u64Left > ((uint64_t)1 << 30) ? ((size_t)1 << 30) : (size_t)u64Left;
        const ssize_t n = pread(a_iFd, pu8 + u64Done, sizetAsk, (off_t)(a_u64Offset + u64Done));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            return -1;
        }
        if (n == 0)
        {
            break;
        }
        u64Done += (uint64_t)n;
    }
    return (int64_t)u64Done;
}
} // namespace

void COsImageImpl::CloseImageFile()
{
    if (m_iFile >= 0)
    {
        close(m_iFile);
        m_iFile = -1;
    }
}

bool COsImageImpl::ReadImageFile(void *a_pv, uint64_t a_u64Offset, uint64_t a_u64Bytes)
{
    const int64_t i64Got = ReadAt(m_iFile, a_pv, a_u64Offset, a_u64Bytes);
    if (i64Got < 0)
    {
        OSLOG(64, "image file read failed...<%s> %d", m_szFilename, errno);
        return false;
    }
    if ((uint64_t)i64Got < a_u64Bytes)
    {
        OSLOG(64, "image data passes the end of the file...<%s> %llu", m_szFilename, (unsigned long long)(a_u64Offset + (uint64_t)i64Got));
        return false;
    }
    return true;
}

uint64_t COsImageImpl::ImageFileSize()
{
    if (m_iFile >= 0)
    {
        struct stat st;
        return fstat(m_iFile, &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : 0;
    }
    OsMemSettings osmemsettings;
    if (!m_pvView || OsMemGetSettings(m_pvView, &osmemsettings, false) != OS_STS_SUCCESS)
    {
        return 0;
    }
    return osmemsettings.u64Size;
}

bool COsImageImpl::HeadBytes(uint64_t a_u64Want, const uint8_t **a_ppu8, uint64_t *a_pu64Got)
{
    void *pv = m_pvView ? OSIMAGESHAREDREMAP(m_pvView, 0, (int64_t)a_u64Want) : nullptr;
    if (!pv)
    {
        OSLOG(64, "OsMemSharedRemap failed...");
        return false;
    }
    m_pvView = pv;
    if (m_iFile < 0)
    {
        const uint64_t u64View = ViewLength(pv);
        *a_ppu8 = (const uint8_t *)pv;
        *a_pu64Got = u64View < a_u64Want ? u64View : a_u64Want;
        return true;
    }
    // The copy: as many of the bytes as the file holds now.
    const int64_t i64Got = ReadAt(m_iFile, m_au8Head, 0, a_u64Want < sizeof(m_au8Head) ? a_u64Want : sizeof(m_au8Head));
    if (i64Got < 0)
    {
        OSLOG(64, "image file read failed...<%s> %d", m_szFilename, errno);
        return false;
    }
    *a_ppu8 = m_au8Head;
    *a_pu64Got = (uint64_t)i64Got;
    return true;
}

EOSSTS COsImageImpl::Open(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage, EOSIMAGEFILEFORMAT *a_peosimagefileformat)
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
    if (!a_u64ReportImage)
    {
        OSLOG(64, "a_sizetReportImage is zero...");
        return OS_STS_FAILURE;
    }
    SStrCpy(m_szFilename, sizeof(m_szFilename), a_szFilename);
    m_blTruncateAtClose = false;
    m_eosimagefileformat = OS_IMAGEFILEFORMAT_NONE;
    // A view still held from the previous image is released, not overwritten.
    if (m_pvView)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
    }
    CloseImageFile();

    // Only a plain file is an image file: nothing here waits on a pipe or a device.
    struct stat st;
    m_iFile = open(a_szFilename, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_iFile < 0 || fstat(m_iFile, &st) != 0 || !S_ISREG(st.st_mode))
    {
        OSLOG(1, "Unable to open file...<%s>", a_szFilename);
        CloseImageFile();
        return OS_STS_FAILURE;
    }
    // An image file is data, however short: never read as a link.
    m_pvView = OSIMAGESHAREDALLOC(OS_SHAREDALLOC_OPEN, a_szFilename, 0, 0, 4096,
                                  OS_SHAREDFLAG_READONLY | OS_SHAREDFLAG_SEQUENTIAL | OS_SHAREDFLAG_NOLINK);
    if (!m_pvView)
    {
        OSLOG(1, "Unable to open file...<%s>", a_szFilename);
        CloseImageFile();
        return OS_STS_FAILURE;
    }

    if (a_peosimagefileformat && *a_peosimagefileformat == OS_IMAGEFILEFORMAT_RAW)
    {
        OsMemSettings osmemsettings;
        if (OsMemGetSettings(m_pvView, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64Size > UINT32_MAX)
        {
            OSLOG(64, "raw file too large...<%s>", a_szFilename);
            OSIMAGESHAREDFREE(m_pvView);
            m_pvView = nullptr;
            return OS_STS_FAILURE;
        }
        m_u32ImageSize = (uint32_t)osmemsettings.u64Size;
        m_u32HeaderLength = 0;
        m_u32ImageOffset = 0;
        m_eosimagefileformat = OS_IMAGEFILEFORMAT_RAW;
        return OS_STS_SUCCESS;
    }

    const uint8_t *pu8 = nullptr;
    uint64_t u64View = 0;
    if (!HeadBytes(4096, &pu8, &u64View))
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
        CloseImageFile();
        return OS_STS_FAILURE;
    }
    EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_NONE;
    if (u64View >= 2 && pu8[0] == 'I' && pu8[1] == 'I')
    {
        eosimagefileformat = OS_IMAGEFILEFORMAT_TIFF;
    }
    else if (u64View >= 4 && pu8[0] == 0xFF && pu8[1] == 0xD8 && pu8[2] == 0xFF && pu8[3] == 0xE0)
    {
        eosimagefileformat = OS_IMAGEFILEFORMAT_JPEG;
    }
    else if (u64View >= 4 && memcmp(pu8, "%PDF", 4) == 0)
    {
        eosimagefileformat = OS_IMAGEFILEFORMAT_PDFRASTER;
    }
    else if (u64View >= 2 && pu8[0] == 'B' && pu8[1] == 'M')
    {
        eosimagefileformat = OS_IMAGEFILEFORMAT_BMP;
    }
    if (a_peosimagefileformat)
    {
        *a_peosimagefileformat = eosimagefileformat;
    }
    m_eosimagefileformat = eosimagefileformat;
    m_u32ImageOffset = 0;
    m_u32DensityUnit = 0;
    m_u32Density = 0;
    m_blNoResolution = false;
    switch (eosimagefileformat)
    {
    case OS_IMAGEFILEFORMAT_TIFF:
        if (ParseTiffHeader() != OS_STS_SUCCESS)
        {
            OSLOG(64, "ParseTiffHeader failed...");
            return OS_STS_FAILURE;
        }
        break;
    case OS_IMAGEFILEFORMAT_JPEG:
        if (ParseJfifHeader() != OS_STS_SUCCESS)
        {
            OSLOG(64, "ParseJfifHeader failed...");
            return OS_STS_FAILURE;
        }
        break;
    case OS_IMAGEFILEFORMAT_PDFRASTER:
        if (ParsePdfrasterHeader() != OS_STS_SUCCESS)
        {
            OSLOG(64, "ParsePdfrasterHeader failed...");
            return OS_STS_FAILURE;
        }
        break;
    case OS_IMAGEFILEFORMAT_BMP:
        if (ParseBmpHeader() != OS_STS_SUCCESS)
        {
            OSLOG(64, "ParseBmpHeader failed...");
            return OS_STS_FAILURE;
        }
        break;
    default:
        OSLOG(1, "We can't auto-identify this image...");
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
        CloseImageFile();
        return OS_STS_FAILURE;
    }

    // The JFIF reader keeps the density as the file wrote it; the others give
    // theirs in dots per inch.
    if (eosimagefileformat != OS_IMAGEFILEFORMAT_JPEG)
    {
        m_u32DensityUnit = 1;
        m_u32Density = m_u32Resolution;
        m_blNoResolution = !m_u32Resolution;
    }

    void *pv = OSIMAGESHAREDREMAP(m_pvView, 0, 4096);
    if (pv)
    {
        m_pvView = pv;
    }

    if (WriteReportImage(a_szFilename, a_szReportImage, a_u64ReportImage) != OS_STS_SUCCESS)
    {
        OSIMAGESHAREDFREE(m_pvView);
        m_pvView = nullptr;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsImageImpl::WriteReportImage(const char *a_szFilename, char *a_szReportImage, uint64_t a_u64ReportImage)
{
    static const char *const s_aszCompression[] = {nullptr, "\t\t<compressionmode>none</compressionmode>\n",
                                                   "\t\t<compressionmode>group4</compressionmode>\n",
                                                   "\t\t<compressionmode>jpeg</compressionmode>\n"};
    static const char *const s_aszFormat[] = {nullptr, "\t\t<imageformat>bw</imageformat>\n", "\t\t<imageformat>gray_8</imageformat>\n",
                                              "\t\t<imageformat>rgb_24</imageformat>\n"};
    if (m_eosimageformat < OS_IMAGEFORMAT_BW || m_eosimageformat > OS_IMAGEFORMAT_RGB24)
    {
        OSLOG(1, "unrecognized m_eosimageformat...%d", (int)m_eosimageformat);
        return OS_STS_FAILURE;
    }
    if (m_eosimagecompression < OS_IMAGECOMPRESSION_NONE || m_eosimagecompression > OS_IMAGECOMPRESSION_JPEG)
    {
        OSLOG(1, "unrecognized m_eosimagecompression...%d", (int)m_eosimagecompression);
        return OS_STS_FAILURE;
    }
    // A resolution of 0 (a PDF/raster page that names none) is described as
    // such, its sizes counted at 1 dot an inch, so that its pixels can still
    // be read from them.
    const double dResolution = m_u32Resolution ? (double)m_u32Resolution : 1.0;
    const unsigned long long ullWidth = (unsigned long long)((double)m_u32Width * 1200.0 / dResolution);
    const unsigned long long ullHeight = (unsigned long long)((double)m_u32Height * 1200.0 / dResolution);
    // A description reads back as pixels from these unsigned 32-bit sizes: one
    // that gives none, or that they cannot hold, describes no image.
    if (!ullWidth || !ullHeight || ullWidth > UINT32_MAX || ullHeight > UINT32_MAX)
    {
        OSLOG(1, "image size is no image...%u x %u at %u dpi", m_u32Width, m_u32Height, m_u32Resolution);
        return OS_STS_FAILURE;
    }
    int iLen = SStrPrintf(a_szReportImage, a_u64ReportImage,
                          "\t<reportimage>\n"
                          "%s"
                          "\t\t<imagefilename>%s</imagefilename>\n"
                          "%s"
                          "\t\t<imagewidth>%llu</imagewidth>\n"
                          "\t\t<imageheight>%llu</imageheight>\n"
                          "\t\t<imagesize>%u</imagesize>\n"
                          "\t\t<imageresolutionx>%u_dpi</imageresolutionx>\n"
                          "\t</reportimage>",
                          s_aszCompression[m_eosimagecompression], a_szFilename, s_aszFormat[m_eosimageformat], ullWidth, ullHeight,
                          m_u32ImageSize, m_u32Resolution);
    if (iLen < 0)
    {
        // An incomplete description is no description.
        OSLOG(64, "a_sizetReportImage is too small...%llu", (unsigned long long)a_u64ReportImage);
        a_szReportImage[0] = 0;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

uint32_t COsImageImpl::GetResolution()
{
    return m_u32Resolution;
}

bool COsImageImpl::GetDensity(uint32_t *a_pu32Unit, uint32_t *a_pu32Density)
{
    if (a_pu32Unit)
    {
        *a_pu32Unit = m_u32DensityUnit;
    }
    if (a_pu32Density)
    {
        *a_pu32Density = m_u32Density;
    }
    return m_u32DensityUnit != 0 && m_u32Density != 0;
}

EOSSTS COsImageImpl::AssumeResolution(uint32_t a_u32Resolution, char *a_szReportImage, uint64_t a_u64ReportImage)
{
    if (!a_szReportImage || !a_u64ReportImage)
    {
        OSLOG(64, "a_szReportImage is null...");
        return OS_STS_FAILURE;
    }
    // Only for a file Open has read whole, and never over a resolution the
    // file itself gives: that one must agree with what others say of it.
    if (m_iFile < 0 || !m_pvView || m_eosimagefileformat == OS_IMAGEFILEFORMAT_NONE || m_eosimagefileformat == OS_IMAGEFILEFORMAT_RAW)
    {
        OSLOG(64, "must Open before AssumeResolution...");
        return OS_STS_FAILURE;
    }
    if (!a_u32Resolution)
    {
        OSLOG(64, "a_u32Resolution is zero...");
        return OS_STS_FAILURE;
    }
    // A density in whole dots per centimetre is how a resolution in dots per
    // inch is written in that unit: 118 for 300 dpi (118.11), 236 for 600.
    // Scanners round it or cut it; the resolution that either gives the
    // density is the file's own, only written less finely.
    const uint64_t u64Hundredths = (uint64_t)a_u32Resolution * 100;
    const bool blWrittenInCentimetres = !m_blNoResolution && m_u32DensityUnit == 2 && m_u32Density &&
                                        (m_u32Density == u64Hundredths / 254 || m_u32Density == (u64Hundredths + 127) / 254);
    if (!m_blNoResolution && !blWrittenInCentimetres)
    {
        OSLOG(64, "the image gives its own resolution...%u, not %u", m_u32Resolution, a_u32Resolution);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Before = m_u32Resolution;
    const bool blNoResolutionBefore = m_blNoResolution;
    m_u32Resolution = a_u32Resolution;
    m_blNoResolution = false;
    if (WriteReportImage(m_szFilename, a_szReportImage, a_u64ReportImage) != OS_STS_SUCCESS)
    {
        // Nothing taken: the image is as it was.
        m_u32Resolution = u32Before;
        m_blNoResolution = blNoResolutionBefore;
        return OS_STS_FAILURE;
    }
    if (blWrittenInCentimetres)
    {
        OSLOG(4, "density %u dots a centimetre taken as %u dpi...<%s>", m_u32Density, a_u32Resolution, m_szFilename);
    }
    else
    {
        OSLOG(4, "no resolution in the file, taken as %u dpi...<%s>", a_u32Resolution, m_szFilename);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsImageImpl::ParseTiffHeader()
{
    const uint8_t *pu8 = nullptr;
    uint64_t u64View = 0;
    if (!HeadBytes(2048, &pu8, &u64View))
    {
        return OS_STS_FAILURE;
    }

    // The entries are looked up by tag inside the mapped header, so a file whose
    // IFD or values lie elsewhere is refused rather than read outside the view.
    if (u64View < 10 || pu8[0] != 'I' || pu8[1] != 'I' || Get16(pu8 + 2) != 42)
    {
        OSLOG(64, "unrecognized tiff header...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32Ifd = Get32(pu8 + 4);
    if (u32Ifd < 8 || (uint64_t)u32Ifd + 2 > u64View)
    {
        OSLOG(64, "tiff header IFD outside the header...%u", u32Ifd);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Entries = Get16(pu8 + u32Ifd);
    if ((uint64_t)u32Ifd + 2 + 12 * (uint64_t)u32Entries > u64View)
    {
        OSLOG(64, "tiff header IFD outside the header...%u %u", u32Ifd, u32Entries);
        return OS_STS_FAILURE;
    }
    uint32_t u32Width = 0, u32Height = 0, u32Compression = 0, u32StripOffset = 0, u32StripBytes = 0, u32Photometric = 0;
    // The defaults of the tags the system's own files may leave out.
    uint32_t u32Samples = 1, u32FillOrder = 1, u32Unit = 2;
    const uint8_t *pu8Bits = nullptr;
    const uint8_t *pu8XResolution = nullptr;
    const uint8_t *pu8YResolution = nullptr;
    uint32_t u32Found = 0;
    for (uint32_t ii = 0; ii < u32Entries; ii++)
    {
        const uint8_t *pu8Entry = pu8 + u32Ifd + 2 + 12 * ii;
        const uint16_t u16Tag = Get16(pu8Entry);
        const uint16_t u16Type = Get16(pu8Entry + 2);
        const uint32_t u32Count = Get32(pu8Entry + 4);
        const uint32_t u32Value = (u16Type == 3) ? Get16(pu8Entry + 8) : Get32(pu8Entry + 8);
        switch (u16Tag)
        {
        case 256:
            u32Width = u32Value;
            u32Found |= 1;
            break;
        case 257:
            u32Height = u32Value;
            u32Found |= 2;
            break;
        case 258:
            pu8Bits = pu8Entry;
            u32Found |= 4;
            break;
        case 259:
            u32Compression = u32Value;
            u32Found |= 8;
            break;
        case 262:
            u32Photometric = u32Value;
            u32Found |= 128;
            break;
        case 266:
            u32FillOrder = u32Value;
            break;
        case 273:
            if (u32Count != 1)
            {
                OSLOG(64, "More than one strip offset... %u", u32Count);
                return OS_STS_FAILURE;
            }
            u32StripOffset = u32Value;
            u32Found |= 16;
            break;
        case 277:
            u32Samples = u32Value;
            break;
        case 279:
            if (u32Count != 1)
            {
                OSLOG(64, "More than one strip byte count... %u", u32Count);
                return OS_STS_FAILURE;
            }
            u32StripBytes = u32Value;
            u32Found |= 32;
            break;
        case 282:
            pu8XResolution = pu8Entry;
            u32Found |= 64;
            break;
        case 283:
            pu8YResolution = pu8Entry;
            break;
        case 296:
            u32Unit = u32Value;
            break;
        default:
            break;
        }
    }
    if (u32Found != 255)
    {
        OSLOG(64, "tiff header is missing a tag...0x%x", u32Found);
        return OS_STS_FAILURE;
    }
    // The bit depth is that of every sample times the samples: one value
    // stands for all of them, else there is one per sample, all the same.
    const uint16_t u16BitsType = Get16(pu8Bits + 2);
    const uint32_t u32BitsCount = Get32(pu8Bits + 4);
    const uint8_t *pu8BitsValues = pu8Bits + 8;
    if (u32BitsCount > 2)
    {
        const uint32_t u32BitsOffset = Get32(pu8Bits + 8);
        if ((uint64_t)u32BitsOffset + 2 * (uint64_t)u32BitsCount > u64View)
        {
            OSLOG(64, "tiff header BitsPerSample outside the header...%u %u", u32BitsOffset, u32BitsCount);
            return OS_STS_FAILURE;
        }
        pu8BitsValues = pu8 + u32BitsOffset;
    }
    if (u32Samples == 0 || (u32BitsCount != 1 && u32BitsCount != u32Samples) || (u32BitsCount != 1 && u16BitsType != 3))
    {
        OSLOG(64, "tiff header BitsPerSample does not fit the samples...%u %u", u32BitsCount, u32Samples);
        return OS_STS_FAILURE;
    }
    const uint32_t u32SampleBits = (u16BitsType == 3) ? Get16(pu8BitsValues) : Get32(pu8BitsValues);
    for (uint32_t ii = 1; ii < u32BitsCount; ii++)
    {
        if (Get16(pu8BitsValues + 2 * ii) != u32SampleBits)
        {
            OSLOG(64, "tiff header samples of different depths...");
            return OS_STS_FAILURE;
        }
    }
    const uint64_t u64BitDepth = (uint64_t)u32SampleBits * u32Samples;
    if (u64BitDepth != 1 && u64BitDepth != 8 && u64BitDepth != 24)
    {
        OSLOG(64, "unrecognized tiff header bitdepth...%u", (uint32_t)(u64BitDepth > UINT32_MAX ? UINT32_MAX : u64BitDepth));
        return OS_STS_FAILURE;
    }
    const uint32_t u32BitDepth = (uint32_t)u64BitDepth;
    EOSIMAGEFORMAT eosimageformat = u32BitDepth == 1 ? OS_IMAGEFORMAT_BW : (u32BitDepth == 8 ? OS_IMAGEFORMAT_GRAY8 : OS_IMAGEFORMAT_RGB24);
    EOSIMAGECOMPRESSION eosimagecompression = OS_IMAGECOMPRESSION_UNKNOWN;
    if (u32Compression == 1)
    {
        eosimagecompression = OS_IMAGECOMPRESSION_NONE;
    }
    else if (u32Compression == 4 && u32BitDepth == 1)
    {
        eosimagecompression = OS_IMAGECOMPRESSION_GROUP4;
    }
    else if ((u32Compression == 6 || u32Compression == 7) && u32BitDepth != 1)
    {
        eosimagecompression = OS_IMAGECOMPRESSION_JPEG;
    }
    if (eosimagecompression == OS_IMAGECOMPRESSION_UNKNOWN)
    {
        OSLOG(64, "unrecognized tiff header compression...%u %u", u32BitDepth, u32Compression);
        return OS_STS_FAILURE;
    }
    // The bytes are handed on as they are, so their meaning must be that of
    // the system's own files: bi-level 1 is white uncompressed and 0 is white
    // in Group 4, grey is black at 0, colour is RGB, or YCbCr in JPEG. Any
    // other interpretation (min-is-white, a palette ...) would be read as
    // other pixels.
    uint32_t u32Expected = 1;
    if (eosimageformat == OS_IMAGEFORMAT_BW)
    {
        u32Expected = eosimagecompression == OS_IMAGECOMPRESSION_GROUP4 ? 0 : 1;
    }
    else if (eosimageformat == OS_IMAGEFORMAT_RGB24)
    {
        u32Expected = eosimagecompression == OS_IMAGECOMPRESSION_JPEG ? 6 : 2;
    }
    if (u32Photometric != u32Expected)
    {
        OSLOG(64, "unrecognized tiff header photometric...%u %u %u", u32BitDepth, u32Compression, u32Photometric);
        return OS_STS_FAILURE;
    }
    if (u32FillOrder != 1)
    {
        OSLOG(64, "unrecognized tiff header fill order...%u", u32FillOrder);
        return OS_STS_FAILURE;
    }
    uint32_t u32Resolution = 0;
    if (!TiffResolution(pu8, u64View, pu8XResolution, "XResolution", u32Unit, &u32Resolution))
    {
        return OS_STS_FAILURE;
    }
    // One resolution describes both directions.
    uint32_t u32YResolution = u32Resolution;
    if (pu8YResolution && !TiffResolution(pu8, u64View, pu8YResolution, "YResolution", u32Unit, &u32YResolution))
    {
        return OS_STS_FAILURE;
    }
    if (u32YResolution != u32Resolution)
    {
        OSLOG(64, "tiff header resolutions differ...%u %u", u32Resolution, u32YResolution);
        return OS_STS_FAILURE;
    }
    // The one strip is the page: it must lie inside the file, and rows handed
    // on as they are must be exactly the rows the size says, or the page read
    // back is another (or none) while the open answers success.
    const uint64_t u64File = ImageFileSize();
    if (!u32StripBytes || (uint64_t)u32StripOffset + u32StripBytes > u64File)
    {
        OSLOG(64, "tiff strip does not fit the file...%u + %u > %llu", u32StripOffset, u32StripBytes, (unsigned long long)u64File);
        return OS_STS_FAILURE;
    }
    // A strip that starts inside the file's 8-byte header would hand the
    // header's bytes on as pixels.
    if (u32StripOffset < 8)
    {
        OSLOG(64, "tiff strip overlaps the header...%u", u32StripOffset);
        return OS_STS_FAILURE;
    }
    if (eosimagecompression == OS_IMAGECOMPRESSION_NONE)
    {
        // A row of at most 3 x (2^32 - 1) bytes times at most 2^32 - 1 rows
        // does not fit 64 bits: a row longer than any strip is refused first.
        // A size of 0 is no image, which the description's check says.
        const uint64_t u64Row = OsImageBytesPerRow(eosimageformat, u32Width);
        if (u32Width && u32Height && (u64Row > UINT32_MAX || u64Row * u32Height != u32StripBytes))
        {
            OSLOG(64, "tiff strip does not hold the image's rows...%u bytes for %u x %u (%llu a row)", u32StripBytes, u32Width, u32Height,
                  (unsigned long long)u64Row);
            return OS_STS_FAILURE;
        }
    }
    m_u32Width = u32Width;
    m_u32Height = u32Height;
    m_u32HeaderLength = u32StripOffset;
    m_u32ImageSize = u32StripBytes;
    m_u32Resolution = u32Resolution;
    m_eosimageformat = eosimageformat;
    m_eosimagecompression = eosimagecompression;
    return OS_STS_SUCCESS;
}

EOSSTS COsImageImpl::ParseJfifHeader()
{
    const uint8_t *pu8 = nullptr;
    uint64_t u64View = 0;
    if (!HeadBytes(16392, &pu8, &u64View))
    {
        return OS_STS_FAILURE;
    }
    OsMemSettings osmemsettings;
    if (OsMemGetSettings(m_pvView, &osmemsettings, false) != OS_STS_SUCCESS || !osmemsettings.pvMem)
    {
        OSLOG(64, "OsMemGetSettings failed...");
        return OS_STS_FAILURE;
    }
    if (osmemsettings.u64Size > UINT32_MAX)
    {
        OSLOG(64, "jpeg file too large...%llu", (unsigned long long)osmemsettings.u64Size);
        return OS_STS_FAILURE;
    }
    m_u32HeaderLength = 0;
    m_u32ImageSize = (uint32_t)osmemsettings.u64Size;
    m_eosimagecompression = OS_IMAGECOMPRESSION_JPEG;
    if (u64View < 18)
    {
        OSLOG(1, "failed to find SOF marker...");
        return OS_STS_FAILURE;
    }
    const uint8_t u8Unit = pu8[13];
    const uint32_t u32Density = Get16Be(pu8 + 14);
    switch (u8Unit)
    {
    case 0:
        m_u32Resolution = 1;
        break;
    case 1:
        m_u32Resolution = u32Density;
        break;
    case 2:
        m_u32Resolution = (uint32_t)((double)u32Density * 2.54);
        break;
    default:
        OSLOG(64, "unrecognized units...%d", (int)u8Unit);
        return OS_STS_FAILURE;
    }
    // Without a unit the density is only the pixels' aspect ratio, and a
    // density of 0 says nothing either: the file gives no resolution of its
    // own, as many scanners' JPEGs do. It is described at 1 dot an inch (a
    // size counted at 0 would divide by it), and whoever knows the page's
    // resolution from elsewhere may give it (AssumeResolution). The unit and
    // the density are kept as the file wrote them.
    if (!m_u32Resolution)
    {
        m_u32Resolution = 1;
    }
    m_u32DensityUnit = u8Unit;
    m_u32Density = u32Density;
    m_blNoResolution = u8Unit == 0 || u32Density == 0;
    const uint64_t u64Start = 4 + (uint64_t)Get16Be(pu8 + 4);
    for (uint64_t pos = u64Start; pos + 1 < u64View; pos++)
    {
        if (pu8[pos] == 0xFF && pu8[pos + 1] == 0xC0)
        {
            if (pos + 10 > u64View)
            {
                break;
            }
            const uint32_t u32Components = pu8[pos + 9];
            if (u32Components == 1)
            {
                m_eosimageformat = OS_IMAGEFORMAT_GRAY8;
            }
            else if (u32Components == 3)
            {
                m_eosimageformat = OS_IMAGEFORMAT_RGB24;
            }
            else
            {
                OSLOG(1, "unrecognized id...%d", (int)u32Components);
                return OS_STS_FAILURE;
            }
            m_u32Height = Get16Be(pu8 + pos + 5);
            m_u32Width = Get16Be(pu8 + pos + 7);
            return OS_STS_SUCCESS;
        }
    }
    OSLOG(1, "failed to find SOF marker...");
    return OS_STS_FAILURE;
}

EOSSTS COsImageImpl::ParseBmpHeader()
{
    const uint8_t *pu8 = nullptr;
    uint64_t u64View = 0;
    if (!HeadBytes(2048, &pu8, &u64View))
    {
        return OS_STS_FAILURE;
    }
    const bool blFileHeader = u64View >= 2 && pu8[0] == 'B' && pu8[1] == 'M';
    const uint64_t u64Info = blFileHeader ? 14 : 0;
    if (u64View < u64Info + 40)
    {
        OSLOG(64, "bitmap header too short...%llu", (unsigned long long)u64View);
        return OS_STS_FAILURE;
    }
    const uint8_t *pu8Info = pu8 + u64Info;
    const uint32_t u32InfoSize = Get32(pu8Info);
    const uint32_t u32ColorsUsed = Get32(pu8Info + 32);
    if (u32ColorsUsed != 0 && u32ColorsUsed != 2 && u32ColorsUsed != 256)
    {
        OSLOG(64, "unrecognized colors-used...%d", (int)u32ColorsUsed);
        return OS_STS_FAILURE;
    }
    // The information header and its later versions (108, 124 bytes) share
    // the fields read here; the older core header does not.
    if (u32InfoSize < 40 || u32InfoSize > 1024)
    {
        OSLOG(64, "unrecognized bitmap header size...%u", u32InfoSize);
        return OS_STS_FAILURE;
    }
    // The pixel format follows from the colours used; the bit count must agree.
    EOSIMAGEFORMAT eosimageformat = OS_IMAGEFORMAT_RGB24;
    uint16_t u16Bits = 24;
    if (u32ColorsUsed == 2)
    {
        eosimageformat = OS_IMAGEFORMAT_BW;
        u16Bits = 1;
    }
    else if (u32ColorsUsed == 256)
    {
        eosimageformat = OS_IMAGEFORMAT_GRAY8;
        u16Bits = 8;
    }
    const uint16_t u16BitCount = Get16(pu8Info + 14);
    if (u16BitCount != u16Bits)
    {
        OSLOG(64, "unrecognized bit count...%u %u", (unsigned)u16BitCount, u32ColorsUsed);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Compression = Get32(pu8Info + 16);
    if (u32Compression != 0)
    {
        OSLOG(64, "unrecognized bitmap compression...%u", u32Compression);
        return OS_STS_FAILURE;
    }
    // Width and height are signed: a negative height stores the rows top-down,
    // the image is as high as its magnitude.
    const int32_t i32Width = (int32_t)Get32(pu8Info + 4);
    const int32_t i32Height = (int32_t)Get32(pu8Info + 8);
    if (i32Width <= 0 || i32Height == 0 || i32Height == INT32_MIN)
    {
        OSLOG(64, "bitmap size is no image...%d %d", (int)i32Width, (int)i32Height);
        return OS_STS_FAILURE;
    }
    const uint32_t u32Width = (uint32_t)i32Width;
    const uint32_t u32Height = (uint32_t)(i32Height < 0 ? -i32Height : i32Height);
    const uint64_t u64Padded = (OsImageBytesPerRow(eosimageformat, u32Width) + 3) & ~(uint64_t)3;
    const uint64_t u64Pixels = u64Padded * u32Height;

    const uint64_t u64Palette = 4 * (uint64_t)u32ColorsUsed;
    const uint64_t u64HeaderLength = blFileHeader ? Get32(pu8 + 10) : u32InfoSize + u64Palette;
    if (u64HeaderLength < u64Info + u32InfoSize + u64Palette)
    {
        OSLOG(64, "bitmap pixel data inside its header...%llu", (unsigned long long)u64HeaderLength);
        return OS_STS_FAILURE;
    }
    // 0 is allowed for uncompressed rows: they are what the size says.
    uint64_t u64ImageSize = Get32(pu8Info + 20);
    if (!u64ImageSize)
    {
        u64ImageSize = u64Pixels;
    }
    const uint64_t u64File = ImageFileSize();
    if (u64ImageSize < u64Pixels || u64ImageSize > UINT32_MAX || u64HeaderLength > u64File || u64ImageSize > u64File - u64HeaderLength)
    {
        OSLOG(64, "bitmap pixel data does not fit the file...%llu + %llu (rows %llu) > %llu", (unsigned long long)u64HeaderLength,
              (unsigned long long)u64ImageSize, (unsigned long long)u64Pixels, (unsigned long long)u64File);
        return OS_STS_FAILURE;
    }
    m_u32HeaderLength = (uint32_t)u64HeaderLength;
    m_u32Width = u32Width;
    m_u32Height = u32Height;
    m_u32ImageSize = (uint32_t)u64ImageSize;
    m_eosimagecompression = OS_IMAGECOMPRESSION_NONE;
    const int32_t i32PixelsPerMetre = (int32_t)Get32(pu8Info + 24);
    // No (or a nonsensical) density: pixels count as 1/1 inch, never a divisor of 0.
    m_u32Resolution = i32PixelsPerMetre > 0 ? (uint32_t)((double)i32PixelsPerMetre / 39.3701 + 0.5) : 0;
    if (!m_u32Resolution)
    {
        m_u32Resolution = 1;
    }
    m_eosimageformat = eosimageformat;
    return OS_STS_SUCCESS;
}
