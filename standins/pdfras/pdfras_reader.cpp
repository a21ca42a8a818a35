// "pdfras_reader.so": reads the one-image pages of PDF/raster files that are
// not encrypted: the image XObject's values, the page's resolution from its
// media box, and the image stream's raw bytes as the page's one strip.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "pdfras_reader.h"

// Loads a PDF/raster file whole into memory and finds its one image by searching for fixed key
// spellings, without walking the object tree. The create call hands out a reader when Parse has
// accepted the file, so the query functions just test the handle and the indexes and return stored
// values. Parse sets those values once, and nothing changes them afterwards. The strip is kept as
// an offset and a length into the loaded bytes and is copied out still compressed. The caller ends
// with the destroy call.
#define PDFRAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// Files larger than this are not read.
const uint64_t s_u64MaxFile = (uint64_t)1 << 32;
}

struct PdfrasReader
{
    // The whole file. sizetStrip is an offset into it, so it must stay unchanged after Parse.
    std::string strFile;
    int iWidth = 0;
    int iHeight = 0;
    double dDpi = 0;
    // 0 for one-bit gray, 1 for eight-bit gray, 3 for eight-bit RGB.
    int iFormat = -1;
    // 0 for no filter, 1 for DCTDecode, 2 for CCITTFaxDecode.
    int iCompression = -1;
    size_t sizetStrip = 0;
    size_t sizetStripBytes = 0;

    // An integer after a_szKey in the dictionary [a_sizetDict, a_sizetEnd),
    // following an indirect reference to the object that holds it; -1 when missing.
    long long Number(size_t a_sizetDict, size_t a_sizetEnd, const char *a_szKey) const
    {
        const size_t sizet = strFile.find(a_szKey, a_sizetDict);
        if (sizet == std::string::npos || sizet >= a_sizetEnd)
        {
            return -1;
        }
        const char *psz = strFile.c_str() + sizet + strlen(a_szKey);
        char *pszEnd = nullptr;
        const long long ll = strtoll(psz, &pszEnd, 10);
        // No digits after the key and a negative number both count as missing, which keeps -1 free
        // as the error value.
        if (pszEnd == psz || ll < 0)
        {
            return -1;
        }
        int iGen = -1;
        char c = 0;
        // In "/Height 7 0 R" strtoll took the 7 and this takes the 0 and the R, so the value lies
        // in object 7. In "/Width 1700/Height" no number follows 1700, so 1700 is the value
        // itself.
        if (sscanf(pszEnd, " %d %c", &iGen, &c) == 2 && c == 'R')
        {
            // The leading line feed keeps "7 0 obj" from matching inside "17 0 obj".
            const std::string strObj = "\n" + std::to_string(ll) + " " + std::to_string(iGen) + " obj";
            const size_t sizetObj = strFile.find(strObj);
            if (sizetObj == std::string::npos)
            {
                return -1;
            }
            const char *pszObj = strFile.c_str() + sizetObj + strObj.size();
            const long long llValue = strtoll(pszObj, &pszEnd, 10);
            return pszEnd == pszObj || llValue < 0 ? -1 : llValue;
        }
        return ll;
    }

    // On false the object must be dropped: iFormat and iCompression may already be set while the
    // sizes and the strip are not.
    bool Parse()
    {
        if (strFile.compare(0, 5, "%PDF-") != 0)
        {
            return false;
        }
        // Encrypted documents are not read: their strips would be cipher text.
        // Every trailer from the first on counts, so a later "trailer" (an
        // update, a comment, stray bytes) cannot hide the real one's /Encrypt.
        const size_t sizetTrailer = strFile.find("trailer");
        if (sizetTrailer == std::string::npos || strFile.find("/Encrypt", sizetTrailer) != std::string::npos)
        {
            return false;
        }
        const size_t sizetImage = strFile.find("/Subtype/Image");
        if (sizetImage == std::string::npos)
        {
            return false;
        }
        // The nearest "<<" before the subtype is taken as the start of the image dictionary, so a
        // nested dictionary must not come before that key.
        const size_t sizetDict = strFile.rfind("<<", sizetImage);
        // The keyword also ends the range for the key lookups, so keys of later objects are not
        // picked up.
        const size_t sizetStream = strFile.find("stream", sizetImage);
        if (sizetDict == std::string::npos || sizetStream == std::string::npos)
        {
            return false;
        }
        size_t sizetData = sizetStream + 6;
        // The data begins right after the line end, which is CR LF or a lone LF. With anything
        // else, a lone CR included, the first data byte would be in doubt.
        if (strFile.compare(sizetData, 2, "\r\n") == 0)
        {
            sizetData += 2;
        }
        else if (sizetData < strFile.size() && strFile[sizetData] == '\n')
        {
            sizetData += 1;
        }
        else
        {
            return false;
        }
        const long long llWidth = Number(sizetDict, sizetStream, "/Width");
        const long long llHeight = Number(sizetDict, sizetStream, "/Height");
        const long long llBits = Number(sizetDict, sizetStream, "/BitsPerComponent");
        const long long llLength = Number(sizetDict, sizetStream, "/Length");
        // Number's -1 fails these tests too. A line end was matched just before sizetData, so it
        // lies within the file and the subtraction cannot wrap. The upper limits let both sides
        // fit an int later.
        if (llWidth <= 0 || llWidth > 1000000 || llHeight <= 0 || llHeight > 1000000 || llLength < 0 ||
            (uint64_t)llLength > strFile.size() - sizetData)
        {
            return false;
        }
        const std::string strDict = strFile.substr(sizetDict, sizetStream - sizetDict);
        const bool blRgb = strDict.find("/ColorSpace/DeviceRGB") != std::string::npos;
        const bool blGray = strDict.find("/ColorSpace/DeviceGray") != std::string::npos;
        if (blRgb && llBits == 8)
        {
            iFormat = 3;
        }
        else if (blGray && llBits == 8)
        {
            iFormat = 1;
        }
        else if (blGray && llBits == 1)
        {
            iFormat = 0;
        }
        else
        {
            return false;
        }
        // No filter at all means raw rows. Another filter, or one written as an array, is refused
        // because iCompression has no value for it.
        if (strDict.find("/Filter/DCTDecode") != std::string::npos)
        {
            iCompression = 1;
        }
        else if (strDict.find("/Filter/CCITTFaxDecode") != std::string::npos)
        {
            iCompression = 2;
        }
        else if (strDict.find("/Filter") == std::string::npos)
        {
            iCompression = 0;
        }
        else
        {
            return false;
        }
        double adBox[4] = {0, 0, 0, 0};
        const size_t sizetBox = strFile.find("/MediaBox[");
        if (sizetBox == std::string::npos ||
            sscanf(strFile.c_str() + sizetBox + 10, "%lf %lf %lf %lf", &adBox[0], &adBox[1], &adBox[2], &adBox[3]) != 4)
        {
            return false;
        }
        // sscanf takes "nan" and "inf": such a box, or one so narrow the
        // resolution overflows, gives no usable resolution.
        const double dBoxWidth = adBox[2] - adBox[0];
        // A point is 1/72 inch, so 1700 pixels across a box 612 points wide give 1700 * 72 / 612 =
        // 200. The checks on the box come after the division, since a zero width yields infinity
        // or NaN here and not a trap.
        const double dDpiBox = (double)llWidth * 72.0 / dBoxWidth;
        if (!std::isfinite(adBox[0]) || !std::isfinite(adBox[1]) || !std::isfinite(adBox[2]) || !std::isfinite(adBox[3]) || !(dBoxWidth > 0) ||
            !std::isfinite(dDpiBox))
        {
            return false;
        }
        iWidth = (int)llWidth;
        iHeight = (int)llHeight;
        dDpi = dDpiBox;
        // Media boxes are written to four decimals: a resolution within a
        // hundredth of a whole number is that number.
        if (std::fabs(dDpi - std::round(dDpi)) < 0.01)
        {
            // For example, 1000 pixels across 352.941 points come to about 204.0001, which becomes
            // 204.
            dDpi = std::round(dDpi);
        }
        sizetStrip = sizetData;
        sizetStripBytes = (size_t)llLength;
        return true;
    }
};

// Null on any failure. Otherwise the caller owns the reader and gives it back with
// pdfrasread_destroy.
PDFRAS_EXPORT PdfrasReader *pdfrasread_create(int apilevel, const char *path)
{
    if (apilevel < 1 || !path)
    {
        return nullptr;
    }
    FILE *pf = fopen(path, "rbe");
    if (!pf)
    {
        return nullptr;
    }
    struct stat st;
    PdfrasReader *preader = nullptr;
    // The size reported for a regular file tells how much to read. Directories and pipes are
    // refused before anything is allocated.
    if (fstat(fileno(pf), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= s_u64MaxFile)
    {
        preader = new (std::nothrow) PdfrasReader();
        if (preader)
        {
            preader->strFile.resize((size_t)st.st_size);
            // A short read is treated like a file that does not parse, because the offsets would
            // point into zero filling.
            if (fread(preader->strFile.data(), 1, preader->strFile.size(), pf) != preader->strFile.size() || !preader->Parse())
            {
                delete preader;
                preader = nullptr;
            }
        }
    }
    fclose(pf);
    return preader;
}

// As in the queries below, a null reader or a page other than 0 gives -1.
PDFRAS_EXPORT int pdfrasread_page_width(PdfrasReader *reader, int page)
{
    return reader && page == 0 ? reader->iWidth : -1;
}

PDFRAS_EXPORT int pdfrasread_page_height(PdfrasReader *reader, int page)
{
    return reader && page == 0 ? reader->iHeight : -1;
}

PDFRAS_EXPORT double pdfrasread_page_horizontal_dpi(PdfrasReader *reader, int page)
{
    return reader && page == 0 ? reader->dDpi : -1;
}

PDFRAS_EXPORT int pdfrasread_page_format(PdfrasReader *reader, int page)
{
    return reader && page == 0 ? reader->iFormat : -1;
}

PDFRAS_EXPORT int pdfrasread_strip_compression(PdfrasReader *reader, int page, int strip)
{
    return reader && page == 0 && strip == 0 ? reader->iCompression : -1;
}

// A null buffer asks for the size, and a second call with at least that much room gets the bytes.
// 0 answers a wrong index or too small a buffer, but also a strip whose length is zero.
PDFRAS_EXPORT size_t pdfrasread_read_raw_strip(PdfrasReader *reader, int page, int strip, uint8_t *buffer, size_t size)
{
    if (!reader || page != 0 || strip != 0)
    {
        return 0;
    }
    if (!buffer)
    {
        return reader->sizetStripBytes;
    }
    if (size < reader->sizetStripBytes)
    {
        return 0;
    }
    memcpy(buffer, reader->strFile.data() + reader->sizetStrip, reader->sizetStripBytes);
    return reader->sizetStripBytes;
}

PDFRAS_EXPORT void pdfrasread_destroy(PdfrasReader *reader)
{
    delete reader;
}
