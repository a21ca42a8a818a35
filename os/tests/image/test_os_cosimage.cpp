// Tests of the image module: the description, Create and its choice of format,
// the TIFF, multi-page TIFF, JPEG and bitmap writers, the readers and the byte
// access calls. Written files are checked by outside tools (tiffinfo, compare,
// identify, exiftool, checkit_tiff, tiffcp) against references made from the
// same raw pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "os_coscfgimpl.h"
#include "os_cosimageimpl.h"
#include "os_coscfg.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "testimage.h"
#include "testutil.h"

namespace
{
// ---------------------------------------------------------------------------
// Configuration: one store for the whole program; values are set per test.

struct StoreSetUp
{
    // s_storesetup is an object at namespace scope, so this constructor runs during static
    // initialization and AddStoreEnvironment has been called before main starts the tests.
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// The add-in library's interfaceopen reply, as the configuration store keeps it.
class AddinReply
{
public:
    // Swaps the store's reply pointer for a private copy and remembers the old one, so the reply
    // holds just for the scope of this object. The text with its terminator must fit in 2048
    // bytes. Nested objects work because C++ destroys them in reverse order, each putting back
    // what it found.
    explicit AddinReply(const char *a_szReply)
    {
        COsCfgImpl *p = g_poscfg->GetImpl();
        m_szPrevious = p->m_szAddinReply;
        m_szReply = (char *)OSMEMALLOC(2048, "test reply");
        SStrCpy(m_szReply, 2048, a_szReply);
        p->m_szAddinReply = m_szReply;
    }
    ~AddinReply()
    {
        // The old pointer goes back before the copy is freed. In the other order the store would
        // for a moment point to freed memory.
        g_poscfg->GetImpl()->m_szAddinReply = m_szPrevious;
        OSMEMFREE(m_szReply);
    }

private:
    char *m_szPrevious;
    char *m_szReply;
};

// ---------------------------------------------------------------------------
// Files, tools and pixels

bool Exists(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

// Answers 0 for a file that is missing as well as for an empty one. A test that expects a size
// above 0 therefore also proves that the file exists, while a test that expects 0 would need
// Exists beside it.
uint64_t FileSize(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The at() calls throw when the offset lies past the end, so a file that came out too short fails
// its test with an exception and no bytes outside the vector are read. Example: the bytes 0x2C
// 0x01 give 0x012C, which is 300.
uint16_t Le16(const std::vector<uint8_t> &a_vec, size_t a_sizet)
{
    return (uint16_t)(a_vec.at(a_sizet) | (a_vec.at(a_sizet + 1) << 8));
}

uint32_t Le32(const std::vector<uint8_t> &a_vec, size_t a_sizet)
{
    // Each byte is widened to uint32_t before its shift. Without the cast a byte of 0x80 or more
    // would be shifted as a signed int by 24 and reach the sign bit.
    return (uint32_t)a_vec.at(a_sizet) | ((uint32_t)a_vec.at(a_sizet + 1) << 8) | ((uint32_t)a_vec.at(a_sizet + 2) << 16) |
           ((uint32_t)a_vec.at(a_sizet + 3) << 24);
}

std::string Quote(const std::string &a_str)
{
    // Puts a path in single quotes for the shell, which keeps blanks and brackets such as the page
    // index "[1]" from being interpreted. The path itself must hold no single quote.
    return "'" + a_str + "'";
}

// tiffinfo reads every directory and its data without a word on standard error.
void ExpectTiffinfoClean(const std::string &a_strPath)
{
    if (!NeedTool("tiffinfo", "libtiff-tools"))
    {
        return;
    }
    std::string strErr;
    // The order of the redirections matters: standard error is first joined to the captured
    // output, and only then is standard output sent away. Written the other way round, both would
    // go to /dev/null and the check below would pass for a broken file.
    const int iRc = RunTool("tiffinfo -D " + Quote(a_strPath) + " 2>&1 >/dev/null", &strErr);
    EXPECT_EQ(0, iRc) << a_strPath;
    EXPECT_EQ("", strErr) << a_strPath;
}

// ImageMagick counts no differing pixel.
void ExpectSamePixels(const std::string &a_strImage, const std::string &a_strReference)
{
    if (!NeedTool("compare", "imagemagick"))
    {
        return;
    }
    std::string strOut;
    // The compare tool writes its metric to standard error, hence the 2>&1, and ends with exit
    // code 1 when the pictures differ. The null: target tells it to write no difference picture.
    const int iRc = RunTool("compare -metric AE " + Quote(a_strImage) + " " + Quote(a_strReference) + " null: 2>&1", &strOut, kRunToolLimitS, 1);
    EXPECT_EQ(0, iRc) << strOut;
    EXPECT_EQ("0", strOut) << a_strImage << " vs " << a_strReference;
}

// exiftool's validator knows only the baseline compressions (1, 2, 5, 6, 32773)
// and flags every Group 4 page, libtiff's own as well: with a_blGroup4 that one
// warning is the only one allowed.
void ExpectExiftoolOk(const std::string &a_strPath, bool a_blGroup4 = false)
{
    if (!NeedTool("exiftool", "libimage-exiftool-perl"))
    {
        return;
    }
    std::string strOut;
    RunTool("exiftool -validate -warning -a " + Quote(a_strPath) + " 2>&1", &strOut, kRunToolLimitS, 1);
    // Without this line in the answer exiftool did not validate at all, for example because it
    // could not read the file. Stopping here keeps a missing verdict from being taken for a file
    // without warnings.
    ASSERT_NE(std::string::npos, strOut.find("Validate")) << strOut;
    if (strOut.find(": OK") != std::string::npos)
    {
        return;
    }
    // From here on the verdict was not OK. The output is walked line by line, and each line that
    // starts with "Warning" must be the one about the Compression tag, and that only for a Group 4
    // file.
    size_t sizetWarnings = 0;
    size_t sizetStart = 0;
    while (sizetStart < strOut.size())
    {
        size_t sizetEnd = strOut.find('\n', sizetStart);
        if (sizetEnd == std::string::npos)
        {
            // The last line may have no newline; it then reaches to the end of the text, and
            // sizetStart lands one past the size, which ends the loop.
            sizetEnd = strOut.size();
        }
        const std::string strLine = strOut.substr(sizetStart, sizetEnd - sizetStart);
        sizetStart = sizetEnd + 1;
        // rfind with position 0 can match at the start of the line only, so this is a test for a
        // prefix, and a "Warning" further along in a line does not count.
        if (strLine.rfind("Warning", 0) != 0)
        {
            continue;
        }
        sizetWarnings++;
        EXPECT_TRUE(a_blGroup4 && strLine.find("tag 0x0103 Compression") != std::string::npos) << a_strPath << ": " << strLine;
    }
    // A verdict that is neither OK nor explained by a counted warning fails here. Without the
    // count, an output in an unexpected form would slip through the loop with nothing checked.
    EXPECT_TRUE(a_blGroup4 && sizetWarnings > 0) << strOut;
}

void ExpectCheckitBaseline(const std::string &a_strPath)
{
    if (!NeedTool("checkit_tiff", "checkit-tiff"))
    {
        return;
    }
    const std::string strConfig = CheckitBaselineConfig();
    // When the configuration cannot be found the check fails with a hint, whereas a missing tool
    // is left to NeedTool. As elsewhere in these helpers, ASSERT returns from the helper and not
    // from the test.
    ASSERT_FALSE(strConfig.empty()) << "checkit-tiff's TIFF 6 baseline configuration not found (dpkg -L checkit-tiff)";
    std::string strOut;
    const int iRc = RunTool("checkit_tiff -q " + Quote(strConfig) + " " + Quote(a_strPath) + " 2>&1", &strOut);
    EXPECT_EQ(0, iRc) << strOut;
}

std::string ReportImage(const char *a_szCompression, const std::string &a_strName, const char *a_szFormat, uint32_t a_u32Width,
                        uint32_t a_u32Height, uint64_t a_u64Size, uint32_t a_u32Resolution, const std::string &a_strIcc = "")
{
    // Sizes in 1/1200 inch that convert back to exactly these pixels.
    const uint64_t u64W = ((uint64_t)a_u32Width * 1200 + a_u32Resolution - 1) / a_u32Resolution;
    // Width and height are both rounded up, since the way back cuts the fraction. Example: 10
    // pixels at 599 dpi are 20.03 units and become 21, and 21 x 599 / 1200 gives 10 again, whereas
    // 20 units would give 9. This holds for resolutions up to 1200 dpi; 0 must not be passed, as
    // it is the divisor.
    const uint64_t u64H = ((uint64_t)a_u32Height * 1200 + a_u32Resolution - 1) / a_u32Resolution;
    std::string str = "\t<reportimage>\n";
    str += std::string("\t\t<compressionmode>") + a_szCompression + "</compressionmode>\n";
    // The name is wrapped in CDATA, so a path may hold characters that mean something in XML. The
    // parser has to take the wrapper off again, which ParseReportImageValues checks by comparing
    // the name.
    str += "\t\t<imagefilename><![CDATA[" + a_strName + "]]></imagefilename>\n";
    str += std::string("\t\t<imageformat>") + a_szFormat + "</imageformat>\n";
    str += "\t\t<imagewidth>" + std::to_string(u64W) + "</imagewidth>\n";
    str += "\t\t<imageheight>" + std::to_string(u64H) + "</imageheight>\n";
    str += "\t\t<imagesize>" + std::to_string(a_u64Size) + "</imagesize>\n";
    str += "\t\t<imageresolutionx>" + std::to_string(a_u32Resolution) + "_dpi</imageresolutionx>\n";
    // An empty profile name leaves the whole element out, so the parser sees a description that
    // never mentions a profile. The case of an element that is there but empty is built by hand in
    // ParseReportImageRowCheckAndFailures.
    if (!a_strIcc.empty())
    {
        str += "\t\t<iccprofilefilename>" + a_strIcc + "</iccprofilefilename>\n";
    }
    str += "\t</reportimage>";
    return str;
}

const char *FormatText(EOSIMAGEFORMAT a_eosimageformat)
{
    // Anything that is neither bi-level nor 8-bit gray is described as rgb_24, so a value outside
    // the three known formats would not be noticed here.
    return a_eosimageformat == OS_IMAGEFORMAT_BW ? "bw" : (a_eosimageformat == OS_IMAGEFORMAT_GRAY8 ? "gray_8" : "rgb_24");
}

std::string ReportFor(const Pixels &a_px, const std::string &a_strName, uint32_t a_u32Resolution = 300, const std::string &a_strIcc = "")
{
    // Describes raw pixels: the compression is fixed to "none" and the size is that of the whole
    // pixel vector. Tests with compressed data, or with a size that is meant to be wrong, call
    // ReportImage directly.
    return ReportImage("none", a_strName, FormatText(a_px.eosimageformat), a_px.u32Width, a_px.u32Height, a_px.vec.size(), a_u32Resolution,
                       a_strIcc);
}

EOSSTS CreateFile(COsImage &a_osimage, const std::string &a_strOut, const std::string &a_strReport,
                  EOSIMAGEFILEFORMAT a_eosimagefileformat = OS_IMAGEFILEFORMAT_AUTO, bool a_blKeepView = false, bool a_blFileOutput = false,
                  bool a_blIcc = true, uint64_t a_u64Offset = 0, EOSIMAGEMULTIPAGE a_eosimagemultipage = OS_IMAGEMULTIPAGE_SINGLE)
{
    // Brings the arguments of Create into an order in which the ones that tests change most come
    // first and have defaults. Note that the keep-view switch comes before the format in Create
    // and after it here, so the two argument lists cannot be copied into each other.
    return a_osimage.Create(a_strOut.c_str(), a_strReport.c_str(), false, a_blKeepView, a_eosimagefileformat, a_eosimagemultipage,
                            a_blFileOutput, a_blIcc, a_u64Offset, "", "", "", false);
}

// The strip of a little-endian single-strip TIFF, by its tags.
std::vector<uint8_t> TiffStrip(const std::vector<uint8_t> &a_vec)
{
    // Bytes 4 to 7 of a TIFF hold the offset of the first IFD, which starts with its number of
    // entries. The loop picks StripOffsets (273) and StripByteCounts (279) from it. A file with
    // several strips is not handled, because their values would be offsets to arrays.
    const uint32_t u32Ifd = Le32(a_vec, 4);
    const uint16_t u16N = Le16(a_vec, u32Ifd);
    uint32_t u32Offset = 0, u32Bytes = 0;
    for (uint16_t ii = 0; ii < u16N; ii++)
    {
        // Entries are 12 bytes long and follow the 2-byte count: tag at 0, type at 2, count at 4
        // and value at 8. With the IFD at 8, entry 0 lies at 10 and entry 1 at 22.
        const size_t e = u32Ifd + 2 + 12 * ii;
        const uint16_t u16Tag = Le16(a_vec, e);
        const uint16_t u16Type = Le16(a_vec, e + 2);
        // Type 3 is SHORT. Its value fills just the first two bytes of the 4-byte field in a
        // little-endian file, so the other two are not read.
        const uint32_t u32Value = u16Type == 3 ? Le16(a_vec, e + 8) : Le32(a_vec, e + 8);
        if (u16Tag == 273)
        {
            u32Offset = u32Value;
        }
        if (u16Tag == 279)
        {
            u32Bytes = u32Value;
        }
    }
    // The sum is made in 64 bits, so an offset near 2^32 cannot wrap round and pass as small. A
    // missing offset or a strip outside the file gives an empty vector, which the callers compare
    // or test for.
    if (!u32Offset || (uint64_t)u32Offset + u32Bytes > a_vec.size())
    {
        return {};
    }
    return std::vector<uint8_t>(a_vec.begin() + u32Offset, a_vec.begin() + u32Offset + u32Bytes);
}

// One IFD entry of the IFD at a_u32Ifd: type, count and value field.
struct TiffEntry
{
    uint16_t u16Type = 0;
    uint32_t u32Count = 0;
    uint32_t u32Value = 0;
    bool blFound = false;
};

TiffEntry FindEntry(const std::vector<uint8_t> &a_vec, uint32_t a_u32Ifd, uint16_t a_u16Tag)
{
    // The result starts as "not found" with zeros, so a check that expects the value 0 cannot tell
    // an absent tag from a tag holding 0 unless it also looks at blFound. If a tag occurs twice,
    // the later entry wins, as the loop does not stop at a hit.
    TiffEntry te;
    const uint16_t u16N = Le16(a_vec, a_u32Ifd);
    for (uint16_t ii = 0; ii < u16N; ii++)
    {
        const size_t e = a_u32Ifd + 2 + 12 * ii;
        if (Le16(a_vec, e) == a_u16Tag)
        {
            te.u16Type = Le16(a_vec, e + 2);
            te.u32Count = Le32(a_vec, e + 4);
            // A single SHORT is read from the low half of the field. For other types or counts the
            // whole field is taken, which for values longer than 4 bytes, such as a RATIONAL, is
            // the offset where they are stored.
            te.u32Value = (te.u16Type == 3 && te.u32Count == 1) ? Le16(a_vec, e + 8) : Le32(a_vec, e + 8);
            te.blFound = true;
        }
    }
    return te;
}

// A minimal JFIF stream header: SOI, APP0 with the unit and density, and, when
// a_blSof, SOF0 with the size and components after a_u32Gap filler bytes.
std::vector<uint8_t> JfifHeader(uint8_t a_u8Unit, uint16_t a_u16Density, uint16_t a_u16Width, uint16_t a_u16Height, uint8_t a_u8Components,
                                uint8_t a_u8Sof = 0xC0, uint32_t a_u32Gap = 0)
{
    // JPEG fields are big-endian: a density of 300 is 0x012C and is stored as 0x01, 0x2C, the same
    // for both directions. The segment length 0x0010 is 16 and counts itself but not the marker
    // before it. The last two zeros say that there is no thumbnail.
    std::vector<uint8_t> vec = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, a_u8Unit,
                                (uint8_t)(a_u16Density >> 8), (uint8_t)a_u16Density, (uint8_t)(a_u16Density >> 8), (uint8_t)a_u16Density,
                                0x00, 0x00};
    if (a_u32Gap)
    {
        // A comment segment to push the frame further out.
        for (uint32_t u32Left = a_u32Gap; u32Left;)
        {
            // A segment's 16-bit length cannot exceed 65535, so a larger gap is spread over
            // several comments of at most 60000 filler bytes. Each also costs 4 bytes for marker
            // and length, which the gap does not count.
            const uint32_t n = u32Left > 60000 ? 60000 : u32Left;
            vec.push_back(0xFF);
            vec.push_back(0xFE);
            // The stored length includes its own two bytes. For the 16400 filler bytes used below
            // it is 16402, or 0x4012, written as 0x40, 0x12.
            vec.push_back((uint8_t)((n + 2) >> 8));
            vec.push_back((uint8_t)(n + 2));
            vec.insert(vec.end(), n, 'x');
            u32Left -= n;
        }
    }
    // The frame length 0x11 is 17: 8 bytes of fixed fields and three component entries of 3 bytes.
    // The three entries are written for any component count, and a_u8Components changes the count
    // byte alone. Height comes before width, the reverse of the parameter order.
    const std::vector<uint8_t> vecSof = {0xFF, a_u8Sof, 0x00, 0x11, 0x08, (uint8_t)(a_u16Height >> 8), (uint8_t)a_u16Height,
                                         (uint8_t)(a_u16Width >> 8), (uint8_t)a_u16Width, a_u8Components, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
    vec.insert(vec.end(), vecSof.begin(), vecSof.end());
    vec.push_back(0xFF);
    vec.push_back(0xD9);
    return vec;
}

// Googletest makes a new fixture object for each test, so m_tempdir is a new one too and tests may
// use the same file names. In writes an input there and gives back its path, Out only forms a
// path, and Data points to the fixtures that come with the sources.
class ImageTest : public ::testing::Test
{
protected:
    // The loops below call this again and again with the same name, such as "in.raw", so an input
    // lasts until the next call with its name. Where several inputs must exist together, the tests
    // number the names.
    std::string In(const std::string &a_strName, const std::vector<uint8_t> &a_vec)
    {
        const std::string str = m_tempdir.File(a_strName);
        WriteBytes(str, a_vec);
        return str;
    }
    std::string Out(const std::string &a_strName) { return m_tempdir.File(a_strName); }
    // VELLUM_TEST_DATA has to be a string literal supplied by the build, as nothing here defines
    // it.
    std::string Data(const std::string &a_strName) { return std::string(VELLUM_TEST_DATA) + "/" + a_strName; }
    // A member, because it needs In and Out, and void, because ASSERT may only be used in
    // functions that return nothing. One test runs it once for each mapping mode.
    void FileCutShortAfterOpen();

    TempDir m_tempdir;
};

// ---------------------------------------------------------------------------
// The description

TEST_F(ImageTest, ReportValueLookup)
{
    LogCapture logcapture(1);
    COsImage osimage;
    COsImageImpl *p = osimage.GetImpl();
    ASSERT_NE(nullptr, p);
    struct Case
    {
        const char *szText;
        const char *szId;
        EOSSTS eossts;
        const char *szValue;
    };
    // The values are taken as they stand: blanks are kept inside CDATA and outside it. The fifth
    // text has a closing tag before the opening one; the first closing tag ends the value, and the
    // answer is an empty string with success where a plain subtraction would give a negative
    // length. A missing opening or closing tag is a failure.
    const Case acase[] = {
        {"<a><x>12</x></a>", "x", OS_STS_SUCCESS, "12"},
        {"<x><![CDATA[ C:\\with blanks\\f ]]></x>", "x", OS_STS_SUCCESS, " C:\\with blanks\\f "},
        {"<x>  padded  </x>", "x", OS_STS_SUCCESS, "  padded  "},
        {"<x></x>", "x", OS_STS_SUCCESS, ""},
        {"</x> text <x>late</x>", "x", OS_STS_SUCCESS, ""},
        {"<y>1</y>", "x", OS_STS_FAILURE, ""},
        {"<x>open only", "x", OS_STS_FAILURE, ""},
        {"<doc><other>1</other><x>v</x><more/></doc>", "x", OS_STS_SUCCESS, "v"},
    };
    for (const Case &c : acase)
    {
        char szValue[64];
        // The buffer is filled with 'z' so that a call that answers success without writing
        // anything shows up in the comparison. The 0 in the last byte keeps that comparison inside
        // the buffer.
        memset(szValue, 'z', sizeof(szValue));
        szValue[63] = 0;
        EXPECT_EQ(c.eossts, p->GetReportImageValue(c.szText, c.szId, szValue, sizeof(szValue))) << c.szText;
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_STREQ(c.szValue, szValue) << c.szText;
        }
    }
    // A captured message begins with its level, here 64, followed by the text. The tests search
    // for both together, so moving a message to another level breaks them just as a change of its
    // words does.
    EXPECT_TRUE(logcapture.Contains("64 id not found...<x> <<y>1</y>>"));
    // A value too long for the destination is not copied; the answer is still 0.
    char szSmall[4];
    EXPECT_EQ(OS_STS_SUCCESS, p->GetReportImageValue("<x>toolong</x>", "x", szSmall, sizeof(szSmall)));
    EXPECT_STREQ("", szSmall);
}

TEST_F(ImageTest, ParseReportImageValues)
{
    COsImage osimage;
    COsImageImpl *p = osimage.GetImpl();
    struct Case
    {
        const char *szCompression;
        const char *szFormat;
        EOSIMAGECOMPRESSION eosimagecompression;
        EOSIMAGEFORMAT eosimageformat;
    };
    // The names are case-sensitive, and "jpeg2000" is taken as JPEG. An unknown compression or
    // format is no parse error by itself, and neither is Group 4 with a gray format: such pairs
    // are left for the writers to refuse. The uncompressed case is different, since its rows are
    // checked against the format.
    const Case acase[] = {
        {"none", "bw", OS_IMAGECOMPRESSION_NONE, OS_IMAGEFORMAT_BW},
        {"group4", "gray_8", OS_IMAGECOMPRESSION_GROUP4, OS_IMAGEFORMAT_GRAY8},
        {"jpeg", "rgb_24", OS_IMAGECOMPRESSION_JPEG, OS_IMAGEFORMAT_RGB24},
        {"jpeg2000", "rgb_24", OS_IMAGECOMPRESSION_JPEG, OS_IMAGEFORMAT_RGB24},
        {"None", "BW", OS_IMAGECOMPRESSION_UNKNOWN, OS_IMAGEFORMAT_NONE},
        {"group4", "rgb", OS_IMAGECOMPRESSION_GROUP4, OS_IMAGEFORMAT_NONE},
    };
    for (const Case &c : acase)
    {
        const std::string str = ReportImage(c.szCompression, "blk", c.szFormat, 100, 10, 100, 300);
        LogCapture logcapture(1);
        const EOSSTS eossts = p->ParseReportImage(str.c_str());
        if (c.eosimageformat == OS_IMAGEFORMAT_NONE && c.eosimagecompression == OS_IMAGECOMPRESSION_NONE)
        {
            EXPECT_EQ(OS_STS_FAILURE, eossts);
        }
        else
        {
            EXPECT_EQ(OS_STS_SUCCESS, eossts) << c.szCompression << " " << c.szFormat;
        }
        EXPECT_EQ(c.eosimagecompression, p->m_eosimagecompression) << c.szCompression;
        EXPECT_EQ(c.eosimageformat, p->m_eosimageformat) << c.szFormat;
        EXPECT_STREQ("blk", p->m_szImageName);
    }

    // Physical sizes to pixels.
    const std::string strPage = "<reportimage><compressionmode>group4</compressionmode><imagefilename>a b\\c</imagefilename>"
                                "<imageformat>bw</imageformat><imagewidth>10200</imagewidth><imageheight>13200</imageheight>"
                                "<imagesize>1000</imagesize><imageresolutionx>300_dpi</imageresolutionx></reportimage>";
    // Sizes come in 1/1200 inch: 10200 x 300 / 1200 is 2550 pixels and 13200 x 300 / 1200 is 3300.
    ASSERT_EQ(OS_STS_SUCCESS, p->ParseReportImage(strPage.c_str()));
    EXPECT_EQ(2550u, p->m_u32Width);
    EXPECT_EQ(3300u, p->m_u32Height);
    EXPECT_EQ(300u, p->m_u32Resolution);
    EXPECT_EQ(1000u, p->m_u32ImageSize);
    EXPECT_STREQ("a b\\c", p->m_szImageName);
    // Elements in another order, embedded in a larger document.
    const std::string strShuffled = "<task><x/><reportimage><imageresolutionx>300_dpi</imageresolutionx><imagesize>1000</imagesize>"
                                    "<imageheight>13200</imageheight><imagewidth>1</imagewidth><imageformat>bw</imageformat>"
                                    "<imagefilename>n</imagefilename><compressionmode>group4</compressionmode><extra>1</extra>"
                                    "</reportimage></task>";
    // Here the resolution stands before the sizes and the sizes before the format, so the parser
    // must search by name and convert once it has all the values. A width of 1 unit is 0.25 pixel
    // and is cut to 0, still with success.
    ASSERT_EQ(OS_STS_SUCCESS, p->ParseReportImage(strShuffled.c_str()));
    EXPECT_EQ(0u, p->m_u32Width);
    EXPECT_EQ(3300u, p->m_u32Height);
}

TEST_F(ImageTest, ParseReportImageRowCheckAndFailures)
{
    COsImage osimage;
    COsImageImpl *p = osimage.GetImpl();
    // 101 x 10 gray at 1200 dpi: rows of 101 bytes, padded 104.
    for (uint32_t u32Size : {1010u, 1040u, 1020u})
    {
        LogCapture logcapture(1);
        // The size decides the row length: 1010 bytes are 10 rows of 101 and 1040 are 10 rows of
        // 104, both of which are valid. 1020 bytes would be rows of 102, neither packed nor
        // padded. That is reported at level 1, but the parse still succeeds.
        const std::string str = ReportImage("none", "b", "gray_8", 101, 10, u32Size, 1200);
        EXPECT_EQ(OS_STS_SUCCESS, p->ParseReportImage(str.c_str()));
        EXPECT_EQ(u32Size == 1020, logcapture.Contains("1 Error in report image...<")) << u32Size;
    }
    // A height of 0 pixels skips the row check; the writers refuse the description.
    {
        LogCapture logcapture(1);
        const std::string str = ReportImage("none", "b", "gray_8", 101, 0, 1010, 1200);
        EXPECT_EQ(OS_STS_SUCCESS, p->ParseReportImage(str.c_str()));
        EXPECT_EQ(0u, p->m_u32Height);
        EXPECT_FALSE(logcapture.Contains("Error in report image"));
    }
    // Uncompressed with an unknown format.
    {
        LogCapture logcapture(1);
        // The format "gray_16" is not known, and without a format the row length of uncompressed
        // data cannot be worked out. This is the one combination with an unknown format that the
        // parser itself refuses.
        const std::string str = ReportImage("none", "b", "gray_16", 10, 10, 100, 1200);
        EXPECT_EQ(OS_STS_FAILURE, p->ParseReportImage(str.c_str()));
        EXPECT_TRUE(logcapture.Contains("64 unrecognized m_eosimageformat...0"));
    }
    // Each required element missing.
    const char *const aszElements[] = {"compressionmode", "imagefilename", "imageformat", "imagewidth", "imageheight", "imagesize",
                                       "imageresolutionx"};
    for (const char *szElement : aszElements)
    {
        std::string str = ReportImage("none", "b", "gray_8", 10, 10, 100, 1200);
        const std::string strOpen = std::string("<") + szElement + ">";
        // Only the opening tag is replaced, so the closing tag stays behind alone. The parser must
        // miss the element by its opening tag and name it in the message, which tells the seven
        // cases apart.
        str.replace(str.find(strOpen), strOpen.size(), "<gone>");
        LogCapture logcapture(1);
        EXPECT_EQ(OS_STS_FAILURE, p->ParseReportImage(str.c_str())) << szElement;
        EXPECT_TRUE(logcapture.Contains(std::string("64 Get ") + szElement + " failed...")) << szElement;
    }
    // The ICC profile name does not outlive its description.
    std::string str = ReportImage("none", "b", "gray_8", 10, 10, 100, 1200, "/x/p.icc");
    ASSERT_EQ(OS_STS_SUCCESS, p->ParseReportImage(str.c_str()));
    EXPECT_STREQ("/x/p.icc", p->m_szIccProfile);
    // The same object parses a second description that has no profile element. If the name from
    // the first were kept, the next image would be given the wrong profile.
    str = ReportImage("none", "b", "gray_8", 10, 10, 100, 1200);
    ASSERT_EQ(OS_STS_SUCCESS, p->ParseReportImage(str.c_str()));
    EXPECT_STREQ("", p->m_szIccProfile);
    // The empty element stands after the closing reportimage tag and is still accepted, and an
    // empty name means the same as none.
    str = ReportImage("none", "b", "gray_8", 10, 10, 100, 1200) + "<iccprofilefilename></iccprofilefilename>";
    ASSERT_EQ(OS_STS_SUCCESS, p->ParseReportImage(str.c_str()));
    EXPECT_STREQ("", p->m_szIccProfile);
}

// ---------------------------------------------------------------------------
// Create: the choice of format and its arguments

TEST_F(ImageTest, CreateChoosesFormatByExtensionOrContent)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 16, 4);
    std::vector<uint8_t> vecJfif = JfifHeader(1, 300, 16, 4, 1);
    // Only the first bytes are changed, so the block keeps its 64 bytes, which are 4 rows of 16,
    // and passes the row check. What is left for Create to decide on is the signature: "II", "BM"
    // or FF D8 FF E1.
    std::vector<uint8_t> vecTiffLike = px.vec;
    vecTiffLike[0] = 'I';
    vecTiffLike[1] = 'I';
    std::vector<uint8_t> vecBm = px.vec;
    vecBm[0] = 'B';
    vecBm[1] = 'M';
    std::vector<uint8_t> vecExif = px.vec;
    vecExif[0] = 0xFF;
    vecExif[1] = 0xD8;
    vecExif[2] = 0xFF;
    vecExif[3] = 0xE1;
    ASSERT_EQ(0, mkdir(Out("dir.with.dot").c_str(), 0700));
    struct Case
    {
        const char *szOut;
        const std::vector<uint8_t> *pvec;
        const char *szCompression;
        const char *szExpected;
        EOSIMAGEFILEFORMAT eosimagefileformat;
    };
    // A known extension decides, in any mix of capitals, whatever the content is. An unknown one,
    // as in "page.0001" or "pic.png", is kept and the right one is added behind it. A dot in a
    // folder's name is no extension. FF D8 FF E1 is not taken for JPEG by content and falls back
    // to TIFF.
    const Case acase[] = {
        {"noext", &vecJfif, "jpeg", "noext.jpg", OS_IMAGEFILEFORMAT_JPEG},
        {"page.0001", &vecTiffLike, "none", "page.0001.tif", OS_IMAGEFILEFORMAT_TIFF},
        {"dir.with.dot/name", &vecBm, "none", "dir.with.dot/name.bmp", OS_IMAGEFILEFORMAT_BMP},
        {"upper.TIF", &px.vec, "none", "upper.TIF", OS_IMAGEFILEFORMAT_TIFF},
        {"mixed.TiFf", &px.vec, "none", "mixed.TiFf", OS_IMAGEFILEFORMAT_TIFF},
        {"pic.JPeG", &vecJfif, "jpeg", "pic.JPeG", OS_IMAGEFILEFORMAT_JPEG},
        {"pic.Bmp", &px.vec, "none", "pic.Bmp", OS_IMAGEFILEFORMAT_BMP},
        {"pic.dib", &px.vec, "none", "pic.dib", OS_IMAGEFILEFORMAT_DIB},
        {"pic.rawbmp", &px.vec, "none", "pic.rawbmp", OS_IMAGEFILEFORMAT_RAWBMP},
        {"pic.png", &vecBm, "none", "pic.png.bmp", OS_IMAGEFILEFORMAT_BMP},
        {"exif", &vecExif, "none", "exif.tif", OS_IMAGEFILEFORMAT_TIFF},
    };
    for (const Case &c : acase)
    {
        LogCapture logcapture(1);
        const std::string strIn = In("in.raw", *c.pvec);
        const std::string strReport = ReportImage(c.szCompression, strIn, "gray_8", 16, 4, c.pvec->size(), 300);
        COsImage osimage;
        EXPECT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out(c.szOut), strReport)) << c.szOut;
        EXPECT_TRUE(Exists(Out(c.szExpected))) << c.szExpected;
        EXPECT_EQ(c.eosimagefileformat, osimage.GetImpl()->m_eosimagefileformat) << c.szOut;
        // The addresses are compared, so exactly the case that uses vecExif must log the fallback
        // to TIFF, and the others must not. The "II" content gives TIFF too, but as a recognised
        // format and so without the message.
        EXPECT_EQ(c.pvec == &vecExif, logcapture.Contains("4 unspecified image file format, assuming TIFF...")) << c.szOut;
    }
    // Formats given by number.
    const std::string strIn = In("in.raw", px.vec);
    const std::string strReport = ReportFor(px, strIn);
    // The numbers are forced into the enum by a cast, as a caller with a wrong number would do.
    // They must be refused by Create itself, with the number in the message.
    for (int32_t i32 : {0, 11, 12})
    {
        LogCapture logcapture(1);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("n.x"), strReport, (EOSIMAGEFILEFORMAT)i32));
        EXPECT_TRUE(logcapture.Contains("64 unrecognized a_eosimagefileformat..." + std::to_string(i32)));
    }
    {
        COsImage osimage;
        EXPECT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("m.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                             OS_IMAGEMULTIPAGE_LAST));
        const std::vector<uint8_t> vec = ReadBytes(Out("m.tif"));
        // A file with a single page still says with NewSubfileType 2 that it is a page of a
        // multi-page document. The first IFD lies at offset 8, directly behind the file header.
        EXPECT_EQ(2u, FindEntry(vec, 8, 254).u32Value);
    }
    // Missing input while choosing by content; null arguments.
    {
        LogCapture logcapture(1);
        COsImage osimage;
        const std::string strMissing = ReportFor(px, Out("nothing.raw"));
        // The name "auto" has no extension, so Create has to open the input to look at its
        // content, and it fails there before a writer is chosen.
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("auto"), strMissing));
        EXPECT_TRUE(logcapture.Contains("64 failed to open input image file..."));
        EXPECT_EQ(OS_STS_FAILURE, osimage.Create(nullptr, strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE,
                                                 false, true, 0, "", "", "", false));
        EXPECT_TRUE(logcapture.Contains("64 a_szFilename is null..."));
        EXPECT_EQ(OS_STS_FAILURE, osimage.Create(Out("x.tif").c_str(), nullptr, false, false, OS_IMAGEFILEFORMAT_AUTO,
                                                 OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false));
        EXPECT_TRUE(logcapture.Contains("64 a_szReportImage is null..."));
    }
}

// Writers refuse what they cannot write and a description that claims more
// bytes than the input block holds.
TEST_F(ImageTest, WritersRefuseIncompleteOrOversizedDescriptions)
{
    // Rows of 21 bytes padded to 24: one byte more than the block still fits a bitmap.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 21, 10);
    const std::string strIn = In("in.raw", px.vec);
    struct Case
    {
        EOSIMAGEFILEFORMAT eosimagefileformat;
        const char *szOut;
    };
    const Case acase[] = {{OS_IMAGEFILEFORMAT_TIFF, "o.tif"},
                          {OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, "o.tif"},
                          {OS_IMAGEFILEFORMAT_JPEG, "o.jpg"},
                          {OS_IMAGEFILEFORMAT_BMP, "o.bmp"}};
    for (const Case &c : acase)
    {
        // The multi-page writer needs a page kind it knows. With SINGLE the refusal could come
        // from the page kind, and the test would not show that the description was checked.
        const EOSIMAGEMULTIPAGE eosimagemultipage =
            c.eosimagefileformat == OS_IMAGEFILEFORMAT_TIFFMULTIPAGE ? OS_IMAGEMULTIPAGE_FIRST : OS_IMAGEMULTIPAGE_SINGLE;
        {
            LogCapture logcapture(1);
            COsImage osimage;
            // A height of 0 passes the parser, as ParseReportImageRowCheckAndFailures shows, so
            // this exercises the check at the start of each writer.
            const std::string str = ReportImage("none", strIn, "gray_8", 21, 0, 210, 300);
            EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out(c.szOut), str, c.eosimagefileformat, false, false, true, 0, eosimagemultipage));
            EXPECT_TRUE(logcapture.Contains("64 Parse data has a problem, something is missing from <reportimage>...")) << c.szOut;
        }
        {
            LogCapture logcapture(1);
            COsImage osimage;
            // The description claims 211 bytes and the block holds 210. The bitmap has room for 10
            // padded rows of 24, which is 240 bytes, so its own size check would let 211 through
            // and the check against the input has to refuse. The JPEG writer is given "jpeg" so
            // that it does not stop at the compression.
            const std::string str = ReportImage(c.eosimagefileformat == OS_IMAGEFILEFORMAT_JPEG ? "jpeg" : "none", strIn, "gray_8", 21, 10,
                                                px.vec.size() + 1, 300);
            EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out(c.szOut), str, c.eosimagefileformat, false, false, true, 0, eosimagemultipage));
            EXPECT_TRUE(logcapture.Contains("64 imagesize exceeds the input block...")) << c.szOut;
            // The block was opened; only the size check refused it.
            EXPECT_FALSE(logcapture.Contains("OsMemSharedAlloc failed...")) << c.szOut;
        }
    }
}

// ---------------------------------------------------------------------------
// TIFF writer

struct TiffCase
{
    const char *szName;
    EOSIMAGEFORMAT eosimageformat;
    bool blGroup4;
    const char *szIcc; // fixture name or ""
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32HeaderLength; // 0: computed from the profile
    uint16_t u16Entries;
};

// G4 data for the pixels: libtiff encodes a bi-level TIFF that we wrote.
std::vector<uint8_t> Group4Of(const std::string &a_strUncompressedTiff, const std::string &a_strG4Tiff)
{
    if (!NeedTool("tiffcp", "libtiff-tools"))
    {
        return {};
    }
    // The huge rows-per-strip value makes tiffcp put the whole picture into one strip. TiffStrip
    // reads a single offset and byte count and would return the wrong bytes for a file with
    // several strips.
    EXPECT_EQ(0, RunTool("tiffcp -c g4 -r 1000000 " + Quote(a_strUncompressedTiff) + " " + Quote(a_strG4Tiff) + " 2>&1"));
    return TiffStrip(ReadBytes(a_strG4Tiff));
}

TEST_F(ImageTest, TiffWriterTemplatesAreValidAndCarryThePixels)
{
    // The header lengths follow from the layout: 8 bytes of file header, 2 for the count, 12 for
    // each entry, 4 for the link to the next IFD and 16 for two resolutions. With 14 entries that
    // is 198, with 16 it is 222. RGB adds 6 bytes for three BitsPerSample values, giving 204. A
    // profile adds an entry and its own bytes.
    const TiffCase acase[] = {
        // exiftool expects a bi-level strip of width x height / 8 bytes, not
        // counting the byte at the end of each row: widths here are whole bytes.
        {"bw", OS_IMAGEFORMAT_BW, false, "", 208, 37, 222, 16},
        {"g4", OS_IMAGEFORMAT_BW, true, "", 208, 37, 222, 16},
        {"gray", OS_IMAGEFORMAT_GRAY8, false, "", 101, 23, 198, 14},
        {"grayicc", OS_IMAGEFORMAT_GRAY8, false, "gray.icc", 101, 23, 0, 15},
        {"rgb", OS_IMAGEFORMAT_RGB24, false, "", 67, 29, 204, 14},
        {"rgbicc", OS_IMAGEFORMAT_RGB24, false, "srgb.icc", 67, 29, 0, 15},
    };
    for (const TiffCase &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const Pixels px = MakePixels(c.eosimageformat, c.u32Width, c.u32Height, 7);
        std::vector<uint8_t> vecInput = px.vec;
        const std::string strBw = Out(std::string(c.szName) + "_src.tif");
        if (c.blGroup4)
        {
            // The bi-level source written by us, then encoded by libtiff.
            COsImage osimage;
            ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strBw, ReportFor(px, In("bw.raw", px.vec))));
            // From here the input is no longer the pixels but the encoder's bytes. The rest of the
            // loop treats them like any other strip: the writer must copy them unchanged and state
            // their length.
            vecInput = Group4Of(strBw, Out("g4_libtiff.tif"));
            ASSERT_FALSE(vecInput.empty());
        }
        const std::string strIn = In(std::string(c.szName) + ".raw", vecInput);
        const std::string strIcc = c.szIcc[0] ? Data(c.szIcc) : "";
        const std::string strReport = ReportImage(c.blGroup4 ? "group4" : "none", strIn, FormatText(c.eosimageformat), c.u32Width,
                                                  c.u32Height, vecInput.size(), 300, strIcc);
        const std::string strOut = Out(std::string(c.szName) + ".tif");
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strOut, strReport));
        const std::vector<uint8_t> vec = ReadBytes(strOut);
        uint32_t u32HeaderLength = c.u32HeaderLength;
        if (!u32HeaderLength)
        {
            const uint32_t u32Base = c.eosimageformat == OS_IMAGEFORMAT_GRAY8 ? 210 : 216;
            // The profile starts at 210 or 216, which is the end of a header with 15 entries,
            // without and with the BitsPerSample values. The strip begins at the next multiple of
            // 4 behind it, and adding 3 and clearing the two low bits gives that.
            u32HeaderLength = (u32Base + (uint32_t)FileSize(strIcc) + 3) & ~3u;
            const std::vector<uint8_t> vecIcc = ReadBytes(strIcc);
            ASSERT_GE(vec.size(), u32Base + vecIcc.size());
            EXPECT_TRUE(std::equal(vecIcc.begin(), vecIcc.end(), vec.begin() + u32Base));
        }
        // An exact match of the length proves that no slack of the output mapping is left behind
        // the strip and that the strip is not cut.
        ASSERT_EQ(u32HeaderLength + vecInput.size(), vec.size());
        EXPECT_EQ(c.u16Entries, Le16(vec, 8));
        EXPECT_EQ(u32HeaderLength, FindEntry(vec, 8, 273).u32Value);
        EXPECT_EQ(vecInput.size(), FindEntry(vec, 8, 279).u32Value);
        EXPECT_TRUE(std::equal(vecInput.begin(), vecInput.end(), vec.begin() + u32HeaderLength));
        if (c.eosimageformat == OS_IMAGEFORMAT_BW)
        {
            // Compression is 4 for Group 4 and 1 for none, and the photometric value follows it: 0
            // means that white is zero, 1 that black is. T6Options (293) belongs to Group 4 alone,
            // while Orientation (274) is in the uncompressed template alone.
            EXPECT_EQ(c.blGroup4 ? 4u : 1u, FindEntry(vec, 8, 259).u32Value);
            EXPECT_EQ(c.blGroup4 ? 0u : 1u, FindEntry(vec, 8, 262).u32Value);
            EXPECT_EQ(c.blGroup4, FindEntry(vec, 8, 293).blFound);
            EXPECT_EQ(!c.blGroup4, FindEntry(vec, 8, 274).blFound);
            EXPECT_FALSE(FindEntry(vec, 8, 292).blFound);
            EXPECT_FALSE(FindEntry(vec, 8, 255).blFound);
        }
        // Resolution as RATIONAL resolution / 1 at the template's place.
        const TiffEntry teX = FindEntry(vec, 8, 282);
        EXPECT_EQ(5u, teX.u16Type);
        // TIFF wants values that are stored outside an entry to begin at an even offset.
        EXPECT_EQ(0u, teX.u32Value % 2);
        EXPECT_EQ(300u, Le32(vec, teX.u32Value));
        EXPECT_EQ(1u, Le32(vec, teX.u32Value + 4));

        ExpectTiffinfoClean(strOut);
        ExpectExiftoolOk(strOut, c.blGroup4);
        const std::string strRef = Out(std::string(c.szName) + "_ref.pnm");
        // Uncompressed bi-level: 1 is white (BlackIsZero). Group 4: libtiff's
        // coder takes the source bits as they are and the file says WhiteIsZero.
        WritePnm(strRef, px, c.eosimageformat == OS_IMAGEFORMAT_BW && !c.blGroup4);
        if (c.blGroup4)
        {
            // The decoded bits are the source's bits.
            if (NeedTool("tiffcp", "libtiff-tools"))
            {
                // Decoding goes through libtiff and not through our reader, which does not decode.
                // The result is again forced into one strip so that TiffStrip can compare it with
                // the source bits.
                ASSERT_EQ(0, RunTool("tiffcp -c none -r 1000000 " + Quote(strOut) + " " + Quote(Out("g4_decoded.tif")) + " 2>&1"));
                EXPECT_EQ(px.vec, TiffStrip(ReadBytes(Out("g4_decoded.tif"))));
            }
        }
        ExpectSamePixels(strOut, strRef);
        if (c.szIcc[0])
        {
            ExpectCheckitBaseline(strOut);
        }

        // Read back: the same values.
        COsImage osimageRead;
        char szReport[4096];
        // A second object reads the file, so the values cannot be left over from writing. The
        // header length it reports is the strip's offset, which includes an embedded profile.
        ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(strOut.c_str(), szReport, sizeof(szReport), nullptr));
        COsImageImpl *p = osimageRead.GetImpl();
        EXPECT_EQ(c.u32Width, p->m_u32Width);
        EXPECT_EQ(c.u32Height, p->m_u32Height);
        EXPECT_EQ(300u, p->m_u32Resolution);
        EXPECT_EQ(c.eosimageformat, p->m_eosimageformat);
        EXPECT_EQ(c.blGroup4 ? OS_IMAGECOMPRESSION_GROUP4 : OS_IMAGECOMPRESSION_NONE, p->m_eosimagecompression);
        EXPECT_EQ(u32HeaderLength, p->m_u32HeaderLength);
        EXPECT_EQ(vecInput.size(), p->m_u32ImageSize);
        std::vector<uint8_t> vecBack(vecInput.size());
        uint64_t u64Got = 0;
        ASSERT_EQ(OS_STS_SUCCESS, osimageRead.GetImageData(vecBack.data(), 0, vecBack.size(), &u64Got));
        EXPECT_EQ(vecInput.size(), u64Got);
        EXPECT_EQ(vecInput, vecBack);
        osimageRead.Close(false, false, false);
    }
}

TEST_F(ImageTest, TiffWorkedSizes)
{
    // 2550 x 3300 bi-level at 300 dpi: 1,052,700 bytes behind a 222-byte header.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_BW, 2550, 3300, 3);
    // 2550 bits take 318.75 bytes, so a row has 319, and 319 x 3300 is 1,052,700. With the 222
    // bytes of the bi-level header the file has 1,052,922.
    ASSERT_EQ(1052700u, px.vec.size());
    const std::string strIn = In("page.raw", px.vec);
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("page.tif"), ReportImage("none", strIn, "bw", 2550, 3300, 1052700, 300)));
    EXPECT_EQ(1052922u, FileSize(Out("page.tif")));
    char szReport[4096];
    COsImage osimageRead;
    ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(Out("page.tif").c_str(), szReport, sizeof(szReport), nullptr));
    // The whole text is compared, as others parse it: tabs, the order of the elements and the
    // missing newline at the end all count. The name stands here without the CDATA that
    // ReportImage puts round it. The sizes are 2550 x 1200 / 300 = 10200 and 3300 x 4 = 13200.
    const std::string strExpected = "\t<reportimage>\n"
                                    "\t\t<compressionmode>none</compressionmode>\n"
                                    "\t\t<imagefilename>" +
                                    Out("page.tif") +
                                    "</imagefilename>\n"
                                    "\t\t<imageformat>bw</imageformat>\n"
                                    "\t\t<imagewidth>10200</imagewidth>\n"
                                    "\t\t<imageheight>13200</imageheight>\n"
                                    "\t\t<imagesize>1052700</imagesize>\n"
                                    "\t\t<imageresolutionx>300_dpi</imageresolutionx>\n"
                                    "\t</reportimage>";
    EXPECT_EQ(strExpected, szReport);
    osimageRead.Close(false, false, false);

    // 2551 pixels wide read back as 10204.
    const Pixels px2 = MakePixels(OS_IMAGEFORMAT_GRAY8, 2551, 2);
    COsImage osimage2;
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage2, Out("wide.tif"), ReportFor(px2, In("wide.raw", px2.vec))));
    ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(Out("wide.tif").c_str(), szReport, sizeof(szReport), nullptr));
    EXPECT_NE(nullptr, strstr(szReport, "<imagewidth>10204</imagewidth>"));
    EXPECT_EQ(nullptr, strstr(szReport, "iccprofilefilename"));
    osimageRead.Close(false, false, false);

    // Profile sizes and the header length: rounded up to a multiple of 4.
    const Pixels pxg = MakePixels(OS_IMAGEFORMAT_GRAY8, 8, 8);
    const std::string strGray = In("g.raw", pxg.vec);
    for (uint32_t u32Icc : {3144u, 3146u, 3147u})
    {
        const std::string strIcc = In("p" + std::to_string(u32Icc) + ".icc", std::vector<uint8_t>(u32Icc, 0x5A));
        COsImage osimageIcc;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimageIcc, Out("icc.tif"), ReportFor(pxg, strGray, 300, strIcc)));
        const std::vector<uint8_t> vec = ReadBytes(Out("icc.tif"));
        // The profile starts at 210. 210 + 3144 is 3354 and is rounded to 3356, 210 + 3146 is 3356
        // and stays, and 210 + 3147 is 3357 and becomes 3360. The count in the entry is the
        // profile's true length, without the filler.
        const uint32_t u32Expected = u32Icc == 3147 ? 3360 : 3356;
        EXPECT_EQ(u32Expected, FindEntry(vec, 8, 273).u32Value) << u32Icc;
        EXPECT_EQ(210u, FindEntry(vec, 8, 34675).u32Value);
        EXPECT_EQ(u32Icc, FindEntry(vec, 8, 34675).u32Count);
        EXPECT_EQ(u32Expected + pxg.vec.size(), vec.size());
    }
}

TEST_F(ImageTest, TiffProfileAndCompressionRules)
{
    const Pixels pxg = MakePixels(OS_IMAGEFORMAT_GRAY8, 8, 8);
    const std::string strGray = In("g.raw", pxg.vec);
    const std::string strIcc = Data("gray.icc");
    // ICC switch 0: no profile.
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("noicc.tif"), ReportFor(pxg, strGray, 300, strIcc), OS_IMAGEFILEFORMAT_AUTO, false,
                                             false, false));
        // The header is back to 198 bytes, the length without a profile entry, followed by 64
        // pixels, although the description names a profile.
        EXPECT_EQ(198u + 64u, FileSize(Out("noicc.tif")));
    }
    // A bi-level image naming a profile: opened, never embedded; a missing one fails.
    const Pixels pxb = MakePixels(OS_IMAGEFORMAT_BW, 16, 4);
    const std::string strBw = In("b.raw", pxb.vec);
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("bwicc.tif"), ReportFor(pxb, strBw, 300, strIcc)));
        // 16 pixels are 2 bytes a row, so 4 rows give 8. The header has its usual 222 bytes, which
        // shows that nothing of the profile was put in.
        EXPECT_EQ(222u + 8u, FileSize(Out("bwicc.tif")));
        LogCapture logcapture(1);
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("bwicc2.tif"), ReportFor(pxb, strBw, 300, Out("missing.icc"))));
        EXPECT_TRUE(logcapture.Contains("64 icc profile not found...<" + Out("missing.icc") + ">"));
    }
    // Group 4 is for bi-level images only.
    for (const char *szFormat : {"gray_8", "rgb_24"})
    {
        LogCapture logcapture(1);
        COsImage osimage;
        // The parser accepts Group 4 with any format, so the TIFF writer has to refuse the pair.
        // The number at the end of the message is the compression's value.
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("g4.tif"), ReportImage("group4", strGray, szFormat, 8, 8, 64, 300)));
        EXPECT_TRUE(logcapture.Contains("64 Unrecognized pod.m_eosimagecompression...2"));
    }
    // File output requires both other switches off.
    {
        LogCapture logcapture(1);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("flag.tif"), ReportFor(pxg, strGray), OS_IMAGEFILEFORMAT_TIFF, true, true));
        EXPECT_TRUE(logcapture.Contains("64 Flag error..."));
    }
}

TEST_F(ImageTest, TiffJpegTemplates)
{
    if (!NeedTool("convert", "imagemagick"))
    {
        return;
    }
    ASSERT_EQ(0, RunTool("convert -size 48x32 gradient:red-blue -sampling-factor 2x2 -quality 90 " + Quote(Out("c.jpg")) + " 2>&1"));
    ASSERT_EQ(0, RunTool("convert -size 48x32 gradient: -colorspace Gray -quality 90 " + Quote(Out("g.jpg")) + " 2>&1"));
    struct Case
    {
        const char *szJpeg;
        const char *szFormat;
        const char *szVersion;
        uint16_t u16Compression;
        uint16_t u16Entries;
        uint32_t u32HeaderLength;
        uint16_t u16Photometric;
    };
    // An empty setting gives the newer JPEG compression 7. The values "6" and "0x6" both give the
    // old compression 6, whose template has one entry more, tag 512, and is therefore 12 bytes
    // longer: 276 becomes 288 and 210 becomes 222. The colour header holds 48 bytes more for
    // ReferenceBlackWhite, which gray does not need.
    const Case acase[] = {
        {"c.jpg", "rgb_24", "", 7, 16, 276, 6},
        {"c.jpg", "rgb_24", "6", 6, 17, 288, 6},
        {"g.jpg", "gray_8", "", 7, 15, 210, 1},
        {"g.jpg", "gray_8", "0x6", 6, 16, 222, 1},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(std::string(c.szFormat) + " version '" + c.szVersion + "'");
        // The setting is bound to this pass of the loop, so the next pass does not inherit it. It
        // is made before the image object, which therefore meets it from the start.
        CfgValue cfgvalue(OS_CFGTAG_FORCETIFFVERSION, c.szVersion);
        const std::vector<uint8_t> vecJpeg = ReadBytes(Out(c.szJpeg));
        const std::string strIn = In("j.raw", vecJpeg);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("j.tif"), ReportImage("jpeg", strIn, c.szFormat, 48, 32, vecJpeg.size(), 300)));
        const std::vector<uint8_t> vec = ReadBytes(Out("j.tif"));
        EXPECT_EQ(c.u16Entries, Le16(vec, 8));
        EXPECT_EQ(c.u16Compression, FindEntry(vec, 8, 259).u32Value);
        EXPECT_EQ(c.u16Photometric, FindEntry(vec, 8, 262).u32Value);
        EXPECT_EQ(c.u16Compression == 6, FindEntry(vec, 8, 512).blFound);
        EXPECT_EQ(c.u32HeaderLength, FindEntry(vec, 8, 273).u32Value);
        ASSERT_EQ(c.u32HeaderLength + vecJpeg.size(), vec.size());
        // The JPEG stream is the strip, byte for byte. The writer adds a header and changes
        // nothing in the stream, so the colours must be described by the tags.
        EXPECT_TRUE(std::equal(vecJpeg.begin(), vecJpeg.end(), vec.begin() + c.u32HeaderLength));
        const TiffEntry teRbw = FindEntry(vec, 8, 532);
        if (strcmp(c.szFormat, "rgb_24") == 0)
        {
            // ReferenceBlackWhite: six RATIONALs.
            ASSERT_TRUE(teRbw.blFound);
            EXPECT_EQ(5u, teRbw.u16Type);
            EXPECT_EQ(6u, teRbw.u32Count);
            // JFIF data is full range.
            const uint32_t au32[6] = {0, 255, 128, 255, 128, 255};
            for (uint32_t ii = 0; ii < 6; ii++)
            {
                // Each RATIONAL takes 8 bytes, numerator first, so pair ii lies at 8 x ii and its
                // denominator 4 bytes later. The pairs are black and white for the brightness and
                // then for the two colour channels, whose zero point is 128.
                EXPECT_EQ(au32[ii], Le32(vec, teRbw.u32Value + 8 * ii));
                EXPECT_EQ(1u, Le32(vec, teRbw.u32Value + 8 * ii + 4));
            }
        }
        else
        {
            EXPECT_FALSE(teRbw.blFound);
        }
        // The tiffinfo check is limited to compression 7; for the old compression 6 a silent
        // tiffinfo is not demanded.
        if (c.u16Compression == 7)
        {
            ExpectTiffinfoClean(Out("j.tif"));
        }
        COsImage osimageRead;
        char szReport[4096];
        ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(Out("j.tif").c_str(), szReport, sizeof(szReport), nullptr));
        EXPECT_NE(nullptr, strstr(szReport, "<compressionmode>jpeg</compressionmode>"));
        EXPECT_NE(nullptr, strstr(szReport, c.szFormat));
        EXPECT_EQ(c.u32HeaderLength, osimageRead.GetImpl()->m_u32HeaderLength);
    }
}

// Readers that honour ReferenceBlackWhite see the source's colours: the JFIF
// stream inside is full range.
TEST_F(ImageTest, TiffJpegColoursMatchTheSource)
{
    if (!NeedTool("convert", "imagemagick") || !NeedTool("tiff2rgba", "libtiff-tools"))
    {
        return;
    }
    // Smooth colours: the readers' chroma upsampling differs, their colour range must not.
    ASSERT_EQ(0, RunTool("convert -size 96x64 plasma:fractal -seed 7 -blur 0x4 " + Quote(Out("src.ppm")) + " 2>&1"));
    ASSERT_EQ(0, RunTool("convert " + Quote(Out("src.ppm")) + " -sampling-factor 2x2 -quality 95 " + Quote(Out("src.jpg")) + " 2>&1"));
    const std::vector<uint8_t> vecJpeg = ReadBytes(Out("src.jpg"));
    const std::string strIn = In("j.raw", vecJpeg);
    for (const char *szVersion : {"", "6"})
    {
        SCOPED_TRACE(std::string("version '") + szVersion + "'");
        CfgValue cfgvalue(OS_CFGTAG_FORCETIFFVERSION, szVersion);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("j.tif"), ReportImage("jpeg", strIn, "rgb_24", 96, 64, vecJpeg.size(), 300)));
        std::string strOut;
        // tiff2rgba turns the YCbCr data into RGB with the ranges that the file's tags give. A
        // wrong ReferenceBlackWhite would shift or stretch the colours here, while the JPEG
        // decoder used for the source does not look at TIFF tags.
        ASSERT_EQ(0, RunTool("tiff2rgba -c none " + Quote(Out("j.tif")) + " " + Quote(Out("rgba.tif")) + " 2>&1", &strOut)) << strOut;
        RunTool("compare -metric PSNR " + Quote(Out("rgba.tif")) + " " + Quote(Out("src.jpg")) + " null: 2>&1", &strOut, kRunToolLimitS, 1);
        const double dPsnr = strtod(strOut.c_str(), nullptr);
        // The value is a likeness in decibels, and identical pictures give "inf", which is
        // accepted by its prefix. Anything that is no number becomes 0 in strtod and so fails the
        // limit of 40.
        EXPECT_TRUE(strOut.rfind("inf", 0) == 0 || dPsnr >= 40.0) << strOut;
    }
}

TEST_F(ImageTest, TiffOutputModesAgree)
{
    CfgValue cfgvalue(OS_CFGTAG_FORCEFILECHUNKSIZE, "0x400"); // many chunks
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 101, 33);
    const std::string strIn = In("in.raw", px.vec);
    const std::string strReport = ReportFor(px, strIn);
    COsImage osimage;
    // The object is made after the setting, and this proves that the hexadecimal text was
    // understood. The image has 101 x 3 x 33 = 9,999 bytes, so chunks of 1,024 need ten steps, the
    // last one not full. With the usual chunk size the loops might run just once.
    ASSERT_EQ(1024u, osimage.GetImpl()->m_u32ChunkSize);
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("block.tif"), strReport));
    // File output over a longer file of the same name: nothing of it stays.
    WriteBytes(Out("file.tif"), std::vector<uint8_t>(100000, 0xEE));
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("file.tif"), strReport, OS_IMAGEFILEFORMAT_AUTO, false, true));
    // Block output and file output take different paths to the disk but must give the same bytes.
    // The block version is the reference for the keep-view file further down, too.
    EXPECT_EQ(ReadBytes(Out("block.tif")), ReadBytes(Out("file.tif")));
    // Keep-view: the object holds the start of the file until Close cuts it.
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("keep.tif"), strReport, OS_IMAGEFILEFORMAT_AUTO, true));
    EXPECT_NE(nullptr, osimage.GetImpl()->m_pvView);
    EXPECT_TRUE(osimage.GetImpl()->m_blTruncateAtClose);
    uint64_t u64 = 0;
    // A null buffer of length 0 asks for the size alone, here the 204 bytes of the RGB template.
    EXPECT_EQ(OS_STS_SUCCESS, osimage.GetHeaderData(nullptr, 0, &u64));
    EXPECT_EQ(204u, u64);
    std::vector<uint8_t> vecRow(px.Row());
    // Reads the second row through the view that is still held. The offset counts from the start
    // of the pixels and not of the file, so the caller need not know the header's length.
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecRow.data(), px.Row(), px.Row(), &u64));
    EXPECT_TRUE(std::equal(vecRow.begin(), vecRow.end(), px.vec.begin() + px.Row()));
    // Close has to come before the file is read: until then the file may be longer than what was
    // written.
    osimage.Close(false, false, false);
    EXPECT_EQ(ReadBytes(Out("block.tif")), ReadBytes(Out("keep.tif")));
    // An input offset: block output copies image size − offset bytes from it.
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("off.tif"), strReport, OS_IMAGEFILEFORMAT_AUTO, false, false, true, 303));
    const std::vector<uint8_t> vec = ReadBytes(Out("off.tif"));
    // The offset 303 is one row of 101 x 3 bytes. The file keeps its full length, since the header
    // still promises all the rows: 9,696 bytes are copied, and the 303 bytes at the end that got
    // no data are zeros.
    ASSERT_EQ(204 + px.vec.size(), vec.size());
    EXPECT_TRUE(std::equal(px.vec.begin() + 303, px.vec.end(), vec.begin() + 204));
    EXPECT_TRUE(std::all_of(vec.end() - 303, vec.end(), [](uint8_t u8) { return u8 == 0; }));
    ExpectTiffinfoClean(Out("off.tif"));
}

// Block output writes the pixels from the input's views straight into the
// output's file, around the view that holds the header: the file must hold
// exactly the header and the pixels, whether the image ends inside that view,
// inside a later piece, or over a longer file of the same name.
TEST_F(ImageTest, TiffBlockOutputHoldsExactlyTheBytesWritten)
{
    struct Case
    {
        uint32_t u32Width;
        uint32_t u32Height;
        bool blKeepView;
        uint64_t u64OldFile;
    };
    // At 3 bytes a pixel the cases hold 300, 630,000 and 1,200,000 bytes. The last one is smaller
    // than the 3,000,000 bytes of the old file, so bytes of 0xEE would remain at the end if the
    // output were not cut.
    const Case acase[] = {
        {10, 10, false, 0},          // the pixels end inside the header's view
        {700, 300, false, 0},        // a whole piece and a part of one
        {700, 300, true, 0},         // the header's view kept until Close
        {1000, 400, false, 3000000}, // over a longer file of the same name
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(std::to_string(c.u32Width) + "x" + std::to_string(c.u32Height) + (c.blKeepView ? " keep" : "") + (c.u64OldFile ? " over" : ""));
        const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, c.u32Width, c.u32Height, c.u32Width);
        const std::string strIn = In("exact.raw", px.vec);
        const std::string strReport = ReportFor(px, strIn);
        if (c.u64OldFile)
        {
            WriteBytes(Out("exact.tif"), std::vector<uint8_t>(c.u64OldFile, 0xEE));
        }
        else
        {
            // The cases share one file name. Removing the file of the case before makes sure that
            // this one starts without an output file.
            unlink(Out("exact.tif").c_str());
        }
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("exact.tif"), strReport, OS_IMAGEFILEFORMAT_AUTO, c.blKeepView));
        // In the keep-view case the file gets its final length here. In the others the view is
        // already released.
        osimage.Close(false, false, false);
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("exact_file.tif"), strReport, OS_IMAGEFILEFORMAT_AUTO, false, true));
        const std::vector<uint8_t> vec = ReadBytes(Out("exact.tif"));
        ASSERT_EQ(204 + px.vec.size(), vec.size());
        // The vectors are compared inside EXPECT_TRUE and not with EXPECT_EQ, so a difference does
        // not print hundreds of thousands of byte values.
        EXPECT_TRUE(TiffStrip(vec) == px.vec);
        EXPECT_TRUE(vec == ReadBytes(Out("exact_file.tif")));
    }
}

// ---------------------------------------------------------------------------
// Multi-page TIFF

TEST_F(ImageTest, MultipageWorkedOffsets)
{
    // One object writes all three pages and has to remember between the calls where the document
    // ends and where the link of the last IFD lies. The order FIRST, NEXT, LAST matters.
    COsImage osimage;
    std::vector<Pixels> vecpx;
    const EOSIMAGEMULTIPAGE aeos[] = {OS_IMAGEMULTIPAGE_FIRST, OS_IMAGEMULTIPAGE_NEXT, OS_IMAGEMULTIPAGE_LAST};
    for (uint32_t ii = 0; ii < 3; ii++)
    {
        vecpx.push_back(MakePixels(OS_IMAGEFORMAT_GRAY8, 100, 100, ii + 1));
        const std::string strIn = In("p" + std::to_string(ii) + ".raw", vecpx[ii].vec);
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("doc.tif"), ReportFor(vecpx[ii], strIn, 300, Data("gray.icc")),
                                             OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0, aeos[ii]));
    }
    const std::vector<uint8_t> vec = ReadBytes(Out("doc.tif"));
    ASSERT_EQ(30578u, vec.size());
    // The first page takes 198 bytes of header and 10,000 of pixels, so the next IFD is at 10198.
    // Later pages have no 8-byte file header, so theirs is 190 bytes long: the strip lies at 10198
    // + 190 = 10388, the third IFD at 20388, its strip at 20578, and the file ends at 30578.
    const uint32_t au32Ifd[] = {8, 10198, 20388};
    const uint32_t au32Strip[] = {198, 10388, 20578};
    const uint32_t au32Next[] = {10198, 20388, 0};
    EXPECT_EQ(8u, Le32(vec, 4));
    for (uint32_t ii = 0; ii < 3; ii++)
    {
        SCOPED_TRACE(ii);
        const uint32_t u32Ifd = au32Ifd[ii];
        ASSERT_EQ(14u, Le16(vec, u32Ifd));
        // The link to the next IFD follows the 14 entries. Each new page has to go back and fill
        // in the link of the page before it, and the last page's link stays 0.
        EXPECT_EQ(au32Next[ii], Le32(vec, u32Ifd + 2 + 14 * 12));
        EXPECT_EQ(au32Strip[ii], FindEntry(vec, u32Ifd, 273).u32Value);
        EXPECT_EQ(2u, FindEntry(vec, u32Ifd, 254).u32Value);
        // The description names gray.icc, but the multi-page writer does not embed a profile, so
        // the tag must be absent and the header lengths stay as they are.
        EXPECT_FALSE(FindEntry(vec, u32Ifd, 34675).blFound);
        const uint32_t u32X = FindEntry(vec, u32Ifd, 282).u32Value;
        // 2 bytes of count, 14 x 12 bytes of entries and 4 bytes of link make 174. The offset
        // stored in the entry counts from the start of the file, so it has to be moved along with
        // each page.
        EXPECT_EQ(u32Ifd + 174, u32X);
        EXPECT_EQ(300u, Le32(vec, u32X));
        EXPECT_TRUE(std::equal(vecpx[ii].vec.begin(), vecpx[ii].vec.end(), vec.begin() + au32Strip[ii]));
        const std::string strRef = Out("ref" + std::to_string(ii) + ".pgm");
        WritePnm(strRef, vecpx[ii], false);
        // The number in brackets picks one page of the document for ImageMagick, counted from 0.
        ExpectSamePixels(Out("doc.tif") + "[" + std::to_string(ii) + "]", strRef);
    }
    ExpectTiffinfoClean(Out("doc.tif"));
    ExpectExiftoolOk(Out("doc.tif"));
    // Read back as its first page.
    COsImage osimageRead;
    char szReport[4096];
    ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(Out("doc.tif").c_str(), szReport, sizeof(szReport), nullptr));
    // The reader takes the first IFD and does not follow its link, so the values are those of page
    // one alone.
    EXPECT_EQ(198u, osimageRead.GetImpl()->m_u32HeaderLength);
    EXPECT_EQ(10000u, osimageRead.GetImpl()->m_u32ImageSize);
}

TEST_F(ImageTest, MultipageMixedPagesOddSizesAndKinds)
{
    // Pages of every kind; odd strip sizes make the next IFD start one byte on.
    const Pixels pxBw = MakePixels(OS_IMAGEFORMAT_BW, 48, 7, 1);   // 6 x 7 = 42 bytes
    const Pixels pxGray = MakePixels(OS_IMAGEFORMAT_GRAY8, 13, 7, 2); // 91 bytes: odd
    const Pixels pxRgb = MakePixels(OS_IMAGEFORMAT_RGB24, 5, 3, 3);    // 45 bytes: odd
    COsImage osimageSrc;
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimageSrc, Out("bwsrc.tif"), ReportFor(pxBw, In("bw.raw", pxBw.vec))));
    const std::vector<uint8_t> vecG4 = Group4Of(Out("bwsrc.tif"), Out("bwg4.tif"));
    // An empty result also means that tiffcp is missing, and this test then fails, because the
    // Group 4 page is part of its sequence.
    ASSERT_FALSE(vecG4.empty());
    struct Page
    {
        const Pixels *ppx;
        bool blG4;
        EOSIMAGEMULTIPAGE eos;
    };
    const Page apage[] = {{&pxGray, false, OS_IMAGEMULTIPAGE_FIRST},
                          {&pxRgb, false, OS_IMAGEMULTIPAGE_NEXT},
                          {&pxBw, true, OS_IMAGEMULTIPAGE_NEXT},
                          {&pxBw, false, OS_IMAGEMULTIPAGE_LAST}};
    COsImage osimage;
    for (uint32_t ii = 0; ii < 4; ii++)
    {
        const Page &pg = apage[ii];
        // The Group 4 page takes the encoder's bytes while its size in pixels still comes from the
        // bi-level source, so pages 2 and 3 show the same picture in two codings.
        const std::vector<uint8_t> &vecIn = pg.blG4 ? vecG4 : pg.ppx->vec;
        const std::string strIn = In("pg" + std::to_string(ii) + ".raw", vecIn);
        const std::string strReport = ReportImage(pg.blG4 ? "group4" : "none", strIn, FormatText(pg.ppx->eosimageformat), pg.ppx->u32Width,
                                                  pg.ppx->u32Height, vecIn.size(), 300);
        // The second page keeps its view: the third must release it.
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("mixed.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, ii == 1, false, true, 0,
                                             pg.eos));
    }
    osimage.Close(false, false, false);
    const std::vector<uint8_t> vec = ReadBytes(Out("mixed.tif"));
    // Walks the chain as a TIFF reader does. TIFF wants an IFD at an even offset: the gray page
    // ends at 198 + 91 = 289, so the next IFD must be at 290. After four steps the link must be 0,
    // so there are neither fewer nor more pages.
    uint32_t u32Ifd = Le32(vec, 4);
    for (uint32_t ii = 0; ii < 4; ii++)
    {
        ASSERT_NE(0u, u32Ifd);
        EXPECT_EQ(0u, u32Ifd % 2) << ii;
        u32Ifd = Le32(vec, u32Ifd + 2 + 12 * Le16(vec, u32Ifd));
    }
    EXPECT_EQ(0u, u32Ifd);
    ExpectTiffinfoClean(Out("mixed.tif"));
    ExpectExiftoolOk(Out("mixed.tif"), true);
    WritePnm(Out("r0.pgm"), pxGray, false);
    WritePnm(Out("r1.ppm"), pxRgb, false);
    // The two references hold the same bits with opposite meaning. Group 4 is written with white
    // as zero and uncompressed bi-level with black as zero, so the last argument differs.
    WritePnm(Out("r2.pbm"), pxBw, false);
    WritePnm(Out("r3.pbm"), pxBw, true);
    ExpectSamePixels(Out("mixed.tif") + "[0]", Out("r0.pgm"));
    ExpectSamePixels(Out("mixed.tif") + "[1]", Out("r1.ppm"));
    ExpectSamePixels(Out("mixed.tif") + "[2]", Out("r2.pbm"));
    ExpectSamePixels(Out("mixed.tif") + "[3]", Out("r3.pbm"));
}

TEST_F(ImageTest, MultipageSinglePageAppendAndRefusals)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 10, 10);
    const std::string strIn = In("p.raw", px.vec);
    const std::string strReport = ReportFor(px, strIn);
    // Kind 4 on a fresh object: a whole one-page file.
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("one.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                             OS_IMAGEMULTIPAGE_LAST));
        const std::vector<uint8_t> vec = ReadBytes(Out("one.tif"));
        ASSERT_EQ(198u + 100u, vec.size());
        EXPECT_EQ('I', vec[0]);
        EXPECT_EQ(2u, FindEntry(vec, 8, 254).u32Value);
        // The link lies at 8 + 2 + 14 x 12 = 178. It is 0 because LAST on an object that has
        // written nothing yet makes a complete document of one page.
        EXPECT_EQ(0u, Le32(vec, 178));
        ExpectTiffinfoClean(Out("one.tif"));
    }
    // Kind 3 on a fresh object appends at the file's end.
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("one.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                             OS_IMAGEMULTIPAGE_NEXT));
        const std::vector<uint8_t> vec = ReadBytes(Out("one.tif"));
        // The file had 298 bytes, an even length, so the new IFD begins directly there with its
        // 190-byte header and 100 pixels. A new object knows nothing of the earlier pages and has
        // to find the place from the file itself.
        ASSERT_EQ(298u + 190u + 100u, vec.size());
        EXPECT_EQ(14u, Le16(vec, 298));
        EXPECT_EQ(298u + 190u, FindEntry(vec, 298, 273).u32Value);
    }
    // Kind 3 on a missing file; kinds 1 and 5.
    {
        LogCapture logcapture(1);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("none.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                             OS_IMAGEMULTIPAGE_NEXT));
        EXPECT_TRUE(logcapture.Contains("64 OsMemSharedAlloc failed..."));
        // Appending needs a document to append to. The refused call must not leave an empty file
        // behind that a later call could take for one.
        EXPECT_FALSE(Exists(Out("none.tif")));
        // The file is read before the refused calls and compared after them, so a page kind must
        // be checked before the output is touched.
        const std::vector<uint8_t> vecBefore = ReadBytes(Out("one.tif"));
        for (int32_t i32 : {1, 5})
        {
            EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("one.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                                 (EOSIMAGEMULTIPAGE)i32));
            EXPECT_TRUE(logcapture.Contains("64 Unrecognized a_eosimagemultipage..." + std::to_string(i32)));
        }
        EXPECT_EQ(vecBefore, ReadBytes(Out("one.tif")));
    }
    // Keep-view pages: Close cuts the file to the written length; Close with
    // delete-output removes it instead.
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("kv.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, true, false, true, 0,
                                             OS_IMAGEMULTIPAGE_FIRST));
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("kv.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, true, false, true, 0,
                                             OS_IMAGEMULTIPAGE_LAST));
        // While the view is held the file may be longer than its content, which is 298 + 190 + 100
        // = 588 bytes. The second page has to release the view of the first before it can write
        // its own.
        EXPECT_GT(FileSize(Out("kv.tif")), 588u);
        osimage.Close(false, false, false);
        EXPECT_EQ(588u, FileSize(Out("kv.tif")));
        ExpectTiffinfoClean(Out("kv.tif"));
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("kv2.tif"), strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, true, false, true, 0,
                                             OS_IMAGEMULTIPAGE_FIRST));
        // The second argument is the one that deletes the output, so an unfinished document can be
        // dropped.
        osimage.Close(false, true, false);
        EXPECT_FALSE(Exists(Out("kv2.tif")));
    }
}

// A document whose first page is only a few bytes long: the later pages are
// appended to it, on the same image object or on a new one that starts from
// the file's length.
TEST_F(ImageTest, MultipageAppendsToAShortFile)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 1, 1);
    const std::string strIn = In("p.raw", px.vec);
    const std::string strReport = ReportFor(px, strIn);
    WritePnm(Out("ref.ppm"), px, false);
    for (bool blNewObject : {false, true})
    {
        SCOPED_TRACE(blNewObject ? "new object after the first page" : "one object");
        const std::string strOut = Out(blNewObject ? "new.tif" : "one.tif");
        {
            COsImage osimage;
            ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strOut, strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0,
                                                 OS_IMAGEMULTIPAGE_FIRST));
            // The RGB header has 204 bytes and the single pixel 3, so the document is only 207
            // bytes long when the next page is appended, and that length is odd.
            ASSERT_EQ(207u, FileSize(strOut));
            COsImage osimageNext;
            // In the second pass the first object stays alive but unused, and osimageNext starts
            // without any state. The inner braces destroy both before the outside tools open the
            // file.
            COsImage &osimageUsed = blNewObject ? osimageNext : osimage;
            for (EOSIMAGEMULTIPAGE eos : {OS_IMAGEMULTIPAGE_NEXT, OS_IMAGEMULTIPAGE_LAST})
            {
                ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimageUsed, strOut, strReport, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE, false, false, true, 0, eos));
            }
        }
        ExpectTiffinfoClean(strOut);
        if (NeedTool("tiffinfo", "libtiff-tools"))
        {
            std::string strCount;
            // tiffinfo prints a heading for each IFD, and grep -c counts them, so a broken link
            // between the pages shows as a number below 3.
            RunTool("tiffinfo " + Quote(strOut) + " 2>/dev/null | grep -c 'TIFF Directory'", &strCount, kRunToolLimitS, 1);
            EXPECT_EQ("3\n", strCount);
        }
        for (int ii = 0; ii < 3; ii++)
        {
            ExpectSamePixels(strOut + "[" + std::to_string(ii) + "]", Out("ref.ppm"));
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(ImageTest, OpenRecognisesAndRefuses)
{
    char szReport[4096];
    COsImage osimage;
    struct Case
    {
        const char *szName;
        std::vector<uint8_t> vec;
        EOSIMAGEFILEFORMAT eosimagefileformat;
        const char *szLog;
    };
    // This is a big-endian TIFF start. The reader knows the little-endian form alone, so the
    // format comes back as NONE and not as a TIFF with an error.
    std::vector<uint8_t> vecMm = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    std::vector<uint8_t> vecExif = JfifHeader(1, 300, 10, 10, 3);
    vecExif[3] = 0xE1;
    std::vector<uint8_t> vecBm16(100, 0);
    vecBm16[0] = 'B';
    vecBm16[1] = 'M';
    // A bitmap's number of palette colours lies 32 bytes into the info header, which follows the
    // 14-byte file header. The reader does not accept 16 there.
    vecBm16[14 + 32] = 16;
    // Each file fails, but the format column differs: NONE means that the signature was not known,
    // any other value that it was known and the header behind it was refused. "far.jpg" has its
    // frame behind 16,400 filler bytes, further out than the reader looks, and "short.tif" points
    // to an IFD at 200 in a file of 8 bytes.
    const std::vector<Case> vecCase = {
        {"mm.tif", vecMm, OS_IMAGEFILEFORMAT_NONE, "1 We can't auto-identify this image..."},
        {"exif.jpg", vecExif, OS_IMAGEFILEFORMAT_NONE, "1 We can't auto-identify this image..."},
        {"prog.jpg", JfifHeader(1, 300, 10, 10, 3, 0xC2), OS_IMAGEFILEFORMAT_JPEG, "1 failed to find SOF marker..."},
        {"far.jpg", JfifHeader(1, 300, 10, 10, 3, 0xC0, 16400), OS_IMAGEFILEFORMAT_JPEG, "1 failed to find SOF marker..."},
        {"cmyk.jpg", JfifHeader(1, 300, 10, 10, 4), OS_IMAGEFILEFORMAT_JPEG, "1 unrecognized id...4"},
        {"unit.jpg", JfifHeader(3, 300, 10, 10, 3), OS_IMAGEFILEFORMAT_JPEG, "64 unrecognized units...3"},
        {"c16.bmp", vecBm16, OS_IMAGEFILEFORMAT_BMP, "64 unrecognized colors-used...16"},
        {"short.tif", {'I', 'I', 42, 0, 200, 0, 0, 0}, OS_IMAGEFILEFORMAT_TIFF, "64 ParseTiffHeader failed..."},
        {"doc.pdf", {'%', 'P', 'D', 'F', '-', '1'}, OS_IMAGEFILEFORMAT_PDFRASTER, "64 ParsePdfrasterHeader failed..."},
    };
    for (const Case &c : vecCase)
    {
        LogCapture logcapture(1);
        // The format is passed in and out: AUTO asks for recognition, and the answer is written
        // even when Open fails, as the next check shows.
        EOSIMAGEFILEFORMAT eos = OS_IMAGEFILEFORMAT_AUTO;
        EXPECT_EQ(OS_STS_FAILURE, osimage.Open(In(c.szName, c.vec).c_str(), szReport, sizeof(szReport), &eos)) << c.szName;
        EXPECT_EQ(c.eosimagefileformat, eos) << c.szName;
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szName;
        if (c.eosimagefileformat == OS_IMAGEFILEFORMAT_BMP)
        {
            EXPECT_TRUE(logcapture.Contains("64 ParseBmpHeader failed..."));
        }
        // The same object opens the next file, so a failed Open must leave it in a state that
        // Close can clean up.
        osimage.Close(false, false, false);
    }
    LogCapture logcapture(1);
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(Out("absent").c_str(), szReport, sizeof(szReport), nullptr));
    EXPECT_TRUE(logcapture.Contains("1 Unable to open file...<" + Out("absent") + ">"));
    // The three argument checks each have their own message. The file "absent" does not exist, so
    // the last two also show that the arguments are checked before the file is opened.
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(nullptr, szReport, sizeof(szReport), nullptr));
    EXPECT_TRUE(logcapture.Contains("64 a_szFilename is null..."));
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(Out("absent").c_str(), nullptr, sizeof(szReport), nullptr));
    EXPECT_TRUE(logcapture.Contains("64 a_szReportImage is null..."));
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(Out("absent").c_str(), szReport, 0, nullptr));
    EXPECT_TRUE(logcapture.Contains("64 a_sizetReportImage is zero..."));
}

TEST_F(ImageTest, OpenJfifAndBitmapResolutions)
{
    char szReport[4096];
    struct Case
    {
        const char *szName;
        std::vector<uint8_t> vec;
        uint32_t u32Resolution;
        const char *szWidth;
        const char *szFormat;
        uint32_t u32Unit;    // the density as the file gives it
        uint32_t u32Density;
        bool blOwn;          // a resolution of the file's own
        const char *szExif;  // exiftool's unit and density, for a JFIF segment
    };
    auto bmp = [](int32_t a_i32PixelsPerMetre) {
        // A small valid bitmap: 5 pixels of 3 bytes are 15, padded to 16, and 4 rows make the 64
        // bytes behind the 54-byte header. The resolution at offset 38 is the one thing the cases
        // change; it is copied in the byte order of the machine, which must be little-endian as
        // the file is.
        std::vector<uint8_t> vec(54 + 16 * 4, 0);
        vec[0] = 'B';
        vec[1] = 'M';
        vec[10] = 54;
        vec[14] = 40;
        vec[18] = 5;  // width
        vec[22] = 4;  // height
        vec[26] = 1;  // planes
        vec[28] = 24; // bits per pixel
        vec[34] = 64; // image size
        memcpy(&vec[38], &a_i32PixelsPerMetre, 4);
        return vec;
    };
    // A JFIF segment without a unit gives the pixels' aspect ratio only, and
    // a density of 0 nothing: resolution 1, the sizes counted at 1 dot an
    // inch, and no resolution of the file's own. Dots a centimetre give the
    // integer part of density x 2.54 (118 gives 299, 236 gives 599).
    const std::vector<Case> vecCase = {
        {"u0.jpg", JfifHeader(0, 1, 640, 480, 3), 1, "<imagewidth>768000</imagewidth>", "rgb_24", 0, 1, false, "None\n1\n"},
        {"u0 300.jpg", JfifHeader(0, 300, 640, 480, 1), 1, "<imagewidth>768000</imagewidth>", "gray_8", 0, 300, false, "None\n300\n"},
        {"u1.jpg", JfifHeader(1, 300, 2550, 10, 1), 300, "<imagewidth>10200</imagewidth>", "gray_8", 1, 300, true, "inches\n300\n"},
        {"u2.jpg", JfifHeader(2, 118, 299, 10, 3), 299, "<imagewidth>1200</imagewidth>", "rgb_24", 2, 118, true, "cm\n118\n"},
        {"u2 236.jpg", JfifHeader(2, 236, 599, 10, 3), 599, "<imagewidth>1200</imagewidth>", "rgb_24", 2, 236, true, "cm\n236\n"},
        {"u2 1.jpg", JfifHeader(2, 1, 10, 10, 3), 2, "<imagewidth>6000</imagewidth>", "rgb_24", 2, 1, true, "cm\n1\n"},
        {"d0.jpg", JfifHeader(1, 0, 10, 10, 3), 1, "<imagewidth>12000</imagewidth>", "rgb_24", 1, 0, false, "inches\n0\n"},
        {"u2 d0.jpg", JfifHeader(2, 0, 10, 10, 3), 1, "<imagewidth>12000</imagewidth>", "rgb_24", 2, 0, false, "cm\n0\n"},
        {"72.bmp", bmp(2835), 72, "<imagewidth>83</imagewidth>", "rgb_24", 1, 72, true, nullptr},
        {"300.bmp", bmp(11811), 300, "<imagewidth>20</imagewidth>", "rgb_24", 1, 300, true, nullptr},
        {"0.bmp", bmp(0), 1, "<imagewidth>6000</imagewidth>", "rgb_24", 1, 1, true, nullptr},
        {"neg.bmp", bmp(-5), 1, "<imagewidth>6000</imagewidth>", "rgb_24", 1, 1, true, nullptr},
    };
    const bool blExiftool = NeedTool("exiftool", "libimage-exiftool-perl");
    for (const Case &c : vecCase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strFile = In(c.szName, c.vec);
        if (c.szExif && blExiftool)
        {
            std::string strOut;
            // The option -s3 prints bare values, one a line, so the text can be compared as a
            // whole. This confirms that JfifHeader builds what the table says before our reader is
            // judged by it.
            EXPECT_EQ(0, RunTool("exiftool -s3 -JFIF:ResolutionUnit -JFIF:XResolution " + Quote(strFile) + " 2>&1", &strOut)) << strOut;
            EXPECT_EQ(c.szExif, strOut);
        }
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(strFile.c_str(), szReport, sizeof(szReport), nullptr));
        EXPECT_EQ(c.u32Resolution, osimage.GetImpl()->m_u32Resolution);
        EXPECT_EQ(c.u32Resolution, osimage.GetResolution());
        EXPECT_NE(nullptr, strstr(szReport, c.szWidth)) << szReport;
        EXPECT_NE(nullptr, strstr(szReport, c.szFormat));
        EXPECT_NE(nullptr, strstr(szReport, ("<imageresolutionx>" + std::to_string(c.u32Resolution) + "_dpi<").c_str())) << szReport;
        // Both start at 99, a value no case expects, so the checks below also prove that they were
        // written. They must be filled in even when the answer is false.
        uint32_t u32Unit = 99;
        uint32_t u32Density = 99;
        EXPECT_EQ(c.blOwn, osimage.GetDensity(&u32Unit, &u32Density));
        EXPECT_EQ(c.u32Unit, u32Unit);
        EXPECT_EQ(c.u32Density, u32Density);
        // The description turns back into the file's pixels, short of at most
        // the one that the two conversions' integer parts may lose.
        COsImage osimageWriter;
        ASSERT_EQ(OS_STS_SUCCESS, osimageWriter.GetImpl()->ParseReportImage(szReport));
        const COsImageImpl *pimplFile = osimage.GetImpl();
        const COsImageImpl *pimplRead = osimageWriter.GetImpl();
        // Adding 1 to the left side avoids a subtraction on unsigned numbers. Example: 5 pixels at
        // 72 dpi are described as 83 units, and 83 x 72 / 1200 is 4.98, which is cut to 4, one
        // less than the file has.
        EXPECT_GE(pimplRead->m_u32Width + 1, pimplFile->m_u32Width);
        EXPECT_LE(pimplRead->m_u32Width, pimplFile->m_u32Width);
        EXPECT_GE(pimplRead->m_u32Height + 1, pimplFile->m_u32Height);
        EXPECT_LE(pimplRead->m_u32Height, pimplFile->m_u32Height);
        if (c.u32Resolution == 1)
        {
            // At 1 dpi a pixel is exactly 1200 units, so nothing is cut in either direction and
            // the sizes must agree.
            EXPECT_EQ(pimplFile->m_u32Width, pimplRead->m_u32Width);
            EXPECT_EQ(pimplFile->m_u32Height, pimplRead->m_u32Height);
        }
        osimage.Close(false, false, false);
        EXPECT_FALSE(osimage.GetDensity(&u32Unit, &u32Density));
    }
    // A description that does not fit is no description.
    COsImage osimage;
    char szSmall[100];
    LogCapture logcapture(1);
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(In("small.jpg", JfifHeader(1, 300, 10, 10, 3)).c_str(), szSmall, sizeof(szSmall), nullptr));
    // On failure the buffer holds an empty string and not the first part of a description, which a
    // caller could otherwise take for a whole one.
    EXPECT_STREQ("", szSmall);
}

// A file that gives no resolution takes the one its caller knows from
// elsewhere (the page's report), and is described again with it; a
// resolution the file does give is never replaced by another. A density in
// whole dots a centimetre is a resolution written less finely: one that
// writes it, rounded or cut, is taken (118 for 299 to 302 dpi), any other is
// refused.
TEST_F(ImageTest, AnImageWithoutAResolutionTakesTheOneItIsGiven)
{
    const std::string strNone = In("none.jpg", JfifHeader(0, 1, 640, 480, 3));
    const std::string strDensity0 = In("density0.jpg", JfifHeader(1, 0, 640, 480, 3));
    const std::string strOwn = In("own.jpg", JfifHeader(1, 300, 640, 480, 3));
    const std::string str118 = In("118.jpg", JfifHeader(2, 118, 1800, 1200, 3));
    const std::string str236 = In("236.jpg", JfifHeader(2, 236, 1800, 1200, 3));
    const std::string str79 = In("79.jpg", JfifHeader(2, 79, 1800, 1200, 3));
    const std::string str78 = In("78.jpg", JfifHeader(2, 78, 1800, 1200, 3));
    struct Case
    {
        const char *szName;
        // A reference, so the table holds the strings above and no copies. The check of the
        // density below tells the files apart by address and relies on that.
        const std::string &strFile;
        uint32_t u32Given;
        EOSSTS eossts;
        uint32_t u32Resolution; // after the call
        const char *szWidth;    // in the description after the call
        const char *szLog;
    };
    // A given value is accepted if it comes to the stored density when divided by 2.54 and either
    // rounded or cut. For 118: 299 gives 117.7, rounded 118; 302 gives 118.9, cut 118; 298 gives
    // 117.3 and 303 gives 119.3, which reach 117 and 119 only. The widths follow the value in
    // force: 1800 x 1200 / 299 is 7224, and 640 x 1200 / 150 is 5120.
    const Case acase[] = {
        {"none, 150 given", strNone, 150, OS_STS_SUCCESS, 150, "<imagewidth>5120</imagewidth>", "4 no resolution in the file, taken as 150 dpi"},
        {"none, 300 given", strNone, 300, OS_STS_SUCCESS, 300, "<imagewidth>2560</imagewidth>", nullptr},
        {"none, 0 given", strNone, 0, OS_STS_FAILURE, 1, "<imagewidth>768000</imagewidth>", "64 a_u32Resolution is zero..."},
        // Below 1/1200 inch a pixel: no size to describe.
        {"none, too fine", strNone, 1000000, OS_STS_FAILURE, 1, "<imagewidth>768000</imagewidth>", "1 image size is no image...640 x 480 at 1000000 dpi"},
        {"density 0, 300 given", strDensity0, 300, OS_STS_SUCCESS, 300, "<imagewidth>2560</imagewidth>", "4 no resolution in the file, taken as 300 dpi"},
        {"its own", strOwn, 150, OS_STS_FAILURE, 300, "<imagewidth>2560</imagewidth>", "64 the image gives its own resolution...300, not 150"},
        {"118 a cm, 300 given", str118, 300, OS_STS_SUCCESS, 300, "<imagewidth>7200</imagewidth>", "4 density 118 dots a centimetre taken as 300 dpi"},
        {"118 a cm, 299 given", str118, 299, OS_STS_SUCCESS, 299, "<imagewidth>7224</imagewidth>", nullptr},
        {"118 a cm, 302 given", str118, 302, OS_STS_SUCCESS, 302, "<imagewidth>7152</imagewidth>", nullptr},
        {"118 a cm, 298 given", str118, 298, OS_STS_FAILURE, 299, "<imagewidth>7224</imagewidth>", "64 the image gives its own resolution...299, not 298"},
        {"118 a cm, 303 given", str118, 303, OS_STS_FAILURE, 299, "<imagewidth>7224</imagewidth>", "64 the image gives its own resolution...299, not 303"},
        {"118 a cm, 600 given", str118, 600, OS_STS_FAILURE, 299, "<imagewidth>7224</imagewidth>", "64 the image gives its own resolution...299, not 600"},
        {"236 a cm, 600 given", str236, 600, OS_STS_SUCCESS, 600, "<imagewidth>3600</imagewidth>", "4 density 236 dots a centimetre taken as 600 dpi"},
        {"236 a cm, 300 given", str236, 300, OS_STS_FAILURE, 599, "<imagewidth>3606</imagewidth>", "64 the image gives its own resolution...599, not 300"},
        // 200 dpi is 78.74 dots a centimetre: rounded 79, cut 78.
        {"79 a cm, 200 given", str79, 200, OS_STS_SUCCESS, 200, "<imagewidth>10800</imagewidth>", nullptr},
        {"78 a cm, 200 given", str78, 200, OS_STS_SUCCESS, 200, "<imagewidth>10800</imagewidth>", nullptr},
        {"79 a cm, 205 given", str79, 205, OS_STS_FAILURE, 200, "<imagewidth>10800</imagewidth>", "64 the image gives its own resolution...200, not 205"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        COsImage osimage;
        char szReport[4096];
        ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(c.strFile.c_str(), szReport, sizeof(szReport), nullptr));
        // The capture starts after Open, so messages from reading the file cannot satisfy the
        // checks below.
        LogCapture logcapture(1);
        // The buffer still holds the text from Open. A refused call has to leave it valid with the
        // old resolution, which the checks below test for both outcomes.
        EXPECT_EQ(c.eossts, osimage.AssumeResolution(c.u32Given, szReport, sizeof(szReport)));
        EXPECT_EQ(c.u32Resolution, osimage.GetResolution());
        EXPECT_NE(nullptr, strstr(szReport, c.szWidth)) << szReport;
        EXPECT_NE(nullptr, strstr(szReport, ("<imageresolutionx>" + std::to_string(c.u32Resolution) + "_dpi<").c_str())) << szReport;
        // The rest of the description is the one Open wrote.
        EXPECT_NE(nullptr, strstr(szReport, ("<imagefilename>" + c.strFile + "</imagefilename>").c_str())) << szReport;
        EXPECT_NE(nullptr, strstr(szReport, "<imageheight>")) << szReport;
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szLog;
        }
        // Given once, the resolution is the image's own; the density stays the file's.
        if (c.eossts == OS_STS_SUCCESS)
        {
            // 1000 dpi fits none of the densities, and by now even the file that gave no
            // resolution has one, so the second call is refused in all these cases.
            EXPECT_EQ(OS_STS_FAILURE, osimage.AssumeResolution(1000, szReport, sizeof(szReport)));
            EXPECT_EQ(c.u32Resolution, osimage.GetResolution());
        }
        uint32_t u32Unit = 0;
        uint32_t u32Density = 0;
        // True for the files that hold a density of their own. The assumed resolution must not
        // turn into a density, so the two files without one still answer false.
        EXPECT_EQ(&c.strFile != &strNone && &c.strFile != &strDensity0, osimage.GetDensity(&u32Unit, &u32Density));
        osimage.Close(false, false, false);
        // Nothing is open any more.
        EXPECT_EQ(OS_STS_FAILURE, osimage.AssumeResolution(150, szReport, sizeof(szReport)));
    }
}

// Bitmap headers as they come: a top-down bitmap is described as the image it
// is; headers that describe no image, or more than the file holds, are refused.
// ---------------------------------------------------------------------------
// TIFFs of the system's own layout with one tag changed

// The place of a tag's entry in the first IFD.
size_t EntryPlace(const std::vector<uint8_t> &a_vec, uint16_t a_u16Tag)
{
    const uint32_t u32Ifd = Le32(a_vec, 4);
    const uint16_t u16N = Le16(a_vec, u32Ifd);
    for (uint16_t ii = 0; ii < u16N; ii++)
    {
        if (Le16(a_vec, u32Ifd + 2 + 12 * ii) == a_u16Tag)
        {
            return u32Ifd + 2 + 12 * ii;
        }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so something has to be
    // returned. 0 cannot be the place of an entry, since the file header lies there.
    ADD_FAILURE() << "no tag " << a_u16Tag;
    return 0;
}

void Put16At(std::vector<uint8_t> &a_vec, size_t a_sizet, uint16_t a_u16)
{
    a_vec.at(a_sizet) = (uint8_t)a_u16;
    a_vec.at(a_sizet + 1) = (uint8_t)(a_u16 >> 8);
}

void Put32At(std::vector<uint8_t> &a_vec, size_t a_sizet, uint32_t a_u32)
{
    Put16At(a_vec, a_sizet, (uint16_t)a_u32);
    Put16At(a_vec, a_sizet + 2, (uint16_t)(a_u32 >> 16));
}

void SetShort(std::vector<uint8_t> &a_vec, uint16_t a_u16Tag, uint16_t a_u16)
{
    // Changes the value alone and leaves type and count, so it suits tags that hold a single
    // SHORT. Such a value stands in the first two bytes of the field at offset 8 of the entry.
    Put16At(a_vec, EntryPlace(a_vec, a_u16Tag) + 8, a_u16);
}

void SetRational(std::vector<uint8_t> &a_vec, uint16_t a_u16Tag, uint32_t a_u32Numerator, uint32_t a_u32Denominator)
{
    // A RATIONAL has 8 bytes and does not fit into the entry, so the field holds the offset where
    // numerator and denominator lie. The pair is changed there and the entry stays as it is.
    const uint32_t u32At = Le32(a_vec, EntryPlace(a_vec, a_u16Tag) + 8);
    Put32At(a_vec, u32At, a_u32Numerator);
    Put32At(a_vec, u32At + 4, a_u32Denominator);
}

// A grey image through a colour map that turns every grey value round: the
// ResolutionUnit entry (inch, the default when absent) gives its place to
// ColorMap, whose values follow the strip.
void MakeInvertingPalette(std::vector<uint8_t> &a_vec)
{
    SetShort(a_vec, 262, 3);
    const size_t sizetEntry = EntryPlace(a_vec, 296);
    // TIFF wants the entries in ascending order of their tags. 296 can be turned into 320 without
    // sorting only if no entry follows it, and this assertion makes sure of that.
    ASSERT_EQ(sizetEntry + 12, Le32(a_vec, 4) + 2 + 12 * (size_t)Le16(a_vec, Le32(a_vec, 4))) << "ResolutionUnit is not the last entry";
    // The map begins behind the strip, at the next even offset, as TIFF asks for stored values. It
    // holds 256 values of 2 bytes for each of red, green and blue, 1,536 bytes in all.
    const uint32_t u32Map = (uint32_t)((a_vec.size() + 1) & ~(size_t)1);
    a_vec.resize(u32Map + 3 * 256 * 2, 0);
    for (uint32_t i = 0; i < 3 * 256; i++)
    {
        // Multiplying by 257 spreads 8 bits over 16, so 255 becomes 65535. Entry 0 gets 65535 and
        // entry 255 gets 0, and i % 256 repeats the same ramp for the three colours, so each gray
        // value is shown as its opposite.
        Put16At(a_vec, u32Map + 2 * i, (uint16_t)((255 - i % 256) * 257));
    }
    Put16At(a_vec, sizetEntry, 320);
    // Type 3 is SHORT and the count is 768, so the value field written last holds the offset of
    // the map and not a value.
    Put16At(a_vec, sizetEntry + 2, 3);
    Put32At(a_vec, sizetEntry + 4, 3 * 256);
    Put32At(a_vec, sizetEntry + 8, u32Map);
}

// The file as tiffinfo describes it.
std::string Tiffinfo(const std::string &a_strPath)
{
    std::string strOut;
    // Errors and warnings are joined to the text, so a caller can search it for both the expected
    // line and an unexpected complaint.
    RunTool("tiffinfo " + Quote(a_strPath) + " 2>&1", &strOut, kRunToolLimitS, 255);
    return strOut;
}

// ImageMagick's count of the pixels that differ between two pictures.
std::string DifferingPixels(const std::string &a_strImage, const std::string &a_strReference)
{
    std::string strOut;
    // Unlike ExpectSamePixels this judges nothing and hands back the count as text, for the tests
    // that expect pictures to differ.
    RunTool("compare -metric AE " + Quote(a_strImage) + " " + Quote(a_strReference) + " null: 2>&1", &strOut, kRunToolLimitS, 1);
    return strOut;
}

TEST_F(ImageTest, TiffReadRefusesPixelsThatMeanOtherPixels)
{
    struct Case
    {
        const char *szName;
        EOSIMAGEFORMAT eosimageformat;
        bool blGroup4;
        uint32_t u32Width; // of the system's file; a case may change it
        void (*pfnChange)(std::vector<uint8_t> &);
        const char *szTiffinfo; // what tiffinfo says of the changed file
        bool blInverted;        // ImageMagick sees every pixel of the system's file turned round
        const char *szLog;
    };
    // The three numbers in the photometric messages are bits a pixel, compression and photometric
    // value, as the cases show: "1 4 1" is Group 4 with black as zero. Some of these files are
    // valid and other programs show them correctly. They are refused because their bytes would
    // mean other pixels to a user who knows just the plain formats.
    const Case acase[] = {
        {"bw min-is-white", OS_IMAGEFORMAT_BW, false, 32, [](std::vector<uint8_t> &a_vec) { SetShort(a_vec, 262, 0); },
         "Photometric Interpretation: min-is-white", true, "64 unrecognized tiff header photometric...1 1 0"},
        {"group4 min-is-black", OS_IMAGEFORMAT_BW, true, 32, [](std::vector<uint8_t> &a_vec) { SetShort(a_vec, 262, 1); },
         "Photometric Interpretation: min-is-black", true, "64 unrecognized tiff header photometric...1 4 1"},
        {"bw bits lowest first", OS_IMAGEFORMAT_BW, false, 32, [](std::vector<uint8_t> &a_vec) { SetShort(a_vec, 266, 2); },
         "FillOrder: lsb-to-msb", false, "64 unrecognized tiff header fill order...2"},
        {"grey min-is-white", OS_IMAGEFORMAT_GRAY8, false, 9, [](std::vector<uint8_t> &a_vec) { SetShort(a_vec, 262, 0); },
         "Photometric Interpretation: min-is-white", true, "64 unrecognized tiff header photometric...8 1 0"},
        {"grey through a palette", OS_IMAGEFORMAT_GRAY8, false, 9, MakeInvertingPalette, "Photometric Interpretation: palette color", true,
         "64 unrecognized tiff header photometric...8 1 3"},
        // Rows of the same bytes, six to a pixel.
        {"16 bits a sample", OS_IMAGEFORMAT_RGB24, false, 10,
         [](std::vector<uint8_t> &a_vec) {
             // 10 pixels of 3 bytes are 30 bytes a row, and so are 5 pixels of 6 bytes. The width
             // is halved so that the strip still fits the rows and the depth remains the only
             // thing to refuse.
             Put32At(a_vec, EntryPlace(a_vec, 256) + 8, 5);
             const uint32_t u32Bits = Le32(a_vec, EntryPlace(a_vec, 258) + 8);
             for (uint32_t i = 0; i < 3; i++)
             {
                 Put16At(a_vec, u32Bits + 2 * i, 16);
             }
         },
         "Bits/Sample: 16", false, "64 unrecognized tiff header bitdepth...48"},
        {"samples of different depths", OS_IMAGEFORMAT_RGB24, false, 10,
         [](std::vector<uint8_t> &a_vec) { Put16At(a_vec, Le32(a_vec, EntryPlace(a_vec, 258) + 8) + 4, 16); }, "", false,
         "64 tiff header samples of different depths..."},
        {"one depth for three samples, one sample", OS_IMAGEFORMAT_RGB24, false, 10, [](std::vector<uint8_t> &a_vec) { SetShort(a_vec, 277, 1); },
         "", false, "64 tiff header BitsPerSample does not fit the samples...3 1"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const Pixels px = MakePixels(c.eosimageformat, c.u32Width, 4, 3);
        const std::string strSystem = Out("system.tif");
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strSystem, ReportFor(px, In("px.raw", px.vec))));
        std::string strOwn = strSystem;
        if (c.blGroup4)
        {
            const std::vector<uint8_t> vecG4 = Group4Of(strSystem, Out("g4_libtiff.tif"));
            // Without the encoder there is no Group 4 data, and this case is left out while the
            // others still run.
            if (vecG4.empty())
            {
                continue;
            }
            const std::string strReport = ReportImage("group4", In("g4.raw", vecG4), "bw", c.u32Width, 4, vecG4.size(), 300);
            strOwn = Out("system_g4.tif");
            ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strOwn, strReport));
        }
        // The system's own file reads; the changed one does not.
        char szReport[4096];
        // This is the control: the unchanged file must open, so the failure further down is due to
        // the one change.
        ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(strOwn.c_str(), szReport, sizeof(szReport), nullptr));
        osimage.Close(false, false, false);
        std::vector<uint8_t> vec = ReadBytes(strOwn);
        c.pfnChange(vec);
        const std::string strChanged = In("changed.tif", vec);
        if (c.szTiffinfo[0] && NeedTool("tiffinfo", "libtiff-tools"))
        {
            const std::string strInfo = Tiffinfo(strChanged);
            EXPECT_NE(std::string::npos, strInfo.find(c.szTiffinfo)) << strInfo;
            // Searching for "rror" finds the word with a capital and with a small first letter.
            EXPECT_EQ(std::string::npos, strInfo.find("rror")) << strInfo;
        }
        if (c.blInverted && NeedTool("compare", "imagemagick"))
        {
            // Each pixel must differ. For gray this holds for any value, because v and 255 - v are
            // never equal: 255 is odd. The count is width x 4 rows, for example 128 for the
            // bi-level case.
            EXPECT_EQ(std::to_string(c.u32Width * 4), DifferingPixels(strChanged, strOwn));
        }
        LogCapture logcapture(1);
        EOSIMAGEFILEFORMAT eos = OS_IMAGEFILEFORMAT_AUTO;
        EXPECT_EQ(OS_STS_FAILURE, osimage.Open(strChanged.c_str(), szReport, sizeof(szReport), &eos));
        EXPECT_EQ(OS_IMAGEFILEFORMAT_TIFF, eos);
        EXPECT_TRUE(logcapture.Contains(c.szLog));
        EXPECT_TRUE(logcapture.Contains("64 ParseTiffHeader failed..."));
        osimage.Close(false, false, false);
    }
}

// The one strip is the page: a file whose strip does not lie inside it, or
// starts inside its 8-byte header (StripOffsets 0 reads the header as pixels),
// or whose uncompressed strip is not the rows its size needs, is refused at Open
// with the reason, never described as a page that the data read cannot give
// (a strip of half the rows read back as the whole page, 2^32 - 1 pixels a
// row in 4,300 bytes). A compressed strip needs only to lie inside the file.
TEST_F(ImageTest, TiffReadRefusesAStripTheFileCannotHold)
{
    struct Case
    {
        const char *szName;
        EOSIMAGEFORMAT eosimageformat;
        bool blJpeg;
        void (*pfnChange)(std::vector<uint8_t> &);
        const char *szLog; // nullptr: the changed file still reads
    };
    static const char *const s_szRows = "64 tiff strip does not hold the image's rows...";
    static const char *const s_szFile = "64 tiff strip does not fit the file...";
    static const char *const s_szHeader = "64 tiff strip overlaps the header...";
    // Rows are checked exactly, as the strip may hold neither more nor fewer bytes than they need.
    // The place of the strip is checked separately: at offset 2^32 - 1 a 32-bit sum with the 2,867
    // gray bytes would wrap round to 2,866 and seem to lie inside the file. The JPEG cases show
    // that the row rule does not apply to compressed data while the other two rules do.
    const Case acase[] = {
        {"half the rows' bytes", OS_IMAGEFORMAT_RGB24, false,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, Le32(a_vec, EntryPlace(a_vec, 279) + 8) / 2); }, s_szRows},
        {"a byte short of the rows, the file as long", OS_IMAGEFORMAT_GRAY8, false,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, Le32(a_vec, EntryPlace(a_vec, 279) + 8) - 1); }, s_szRows},
        {"more bytes than the rows", OS_IMAGEFORMAT_BW, false,
         [](std::vector<uint8_t> &a_vec) {
             Put32At(a_vec, EntryPlace(a_vec, 279) + 8, Le32(a_vec, EntryPlace(a_vec, 279) + 8) + 4);
             // The file grows by the same 4 bytes. Otherwise the strip would end outside it, and
             // the refusal would come from the file check and not from the row check.
             a_vec.resize(a_vec.size() + 4, 0);
         },
         s_szRows},
        {"no bytes", OS_IMAGEFORMAT_RGB24, false, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, 0); }, s_szFile},
        {"2^32 - 1 bytes", OS_IMAGEFORMAT_RGB24, false, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, UINT32_MAX); },
         s_szFile},
        // 2^32 - 1 pixels a row at 1,200 dpi: a description of 2^32 - 1 units.
        {"2^32 - 1 pixels a row", OS_IMAGEFORMAT_RGB24, false,
         [](std::vector<uint8_t> &a_vec) {
             Put32At(a_vec, EntryPlace(a_vec, 256) + 8, UINT32_MAX);
             // At 1200 dpi one pixel is one unit, so the huge width can still be written in a
             // description. Any lower resolution would give a size beyond 32 bits, and the row
             // check might not be what refuses the file.
             SetRational(a_vec, 282, 1200, 1);
             SetRational(a_vec, 283, 1200, 1);
         },
         s_szRows},
        {"2^32 - 1 rows", OS_IMAGEFORMAT_GRAY8, false,
         [](std::vector<uint8_t> &a_vec) {
             Put32At(a_vec, EntryPlace(a_vec, 257) + 8, UINT32_MAX);
             // The rows in the strip are raised with the height, so the file still claims to have
             // a single strip.
             Put32At(a_vec, EntryPlace(a_vec, 278) + 8, UINT32_MAX);
             SetRational(a_vec, 282, 1200, 1);
             SetRational(a_vec, 283, 1200, 1);
         },
         s_szRows},
        {"the strip cut short", OS_IMAGEFORMAT_RGB24, false, [](std::vector<uint8_t> &a_vec) { a_vec.erase(a_vec.end() - 100, a_vec.end()); }, s_szFile},
        {"the strip cut off", OS_IMAGEFORMAT_RGB24, false,
         [](std::vector<uint8_t> &a_vec) { a_vec.resize(Le32(a_vec, EntryPlace(a_vec, 273) + 8)); }, s_szFile},
        {"the strip past the end", OS_IMAGEFORMAT_GRAY8, false,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, (uint32_t)a_vec.size() + 16); }, s_szFile},
        {"the strip at 2^32 - 1", OS_IMAGEFORMAT_GRAY8, false,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, UINT32_MAX); }, s_szFile},
        // A strip inside the 8-byte header would read the header as pixels.
        {"the strip at 0", OS_IMAGEFORMAT_GRAY8, false, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, 0); }, s_szHeader},
        {"the strip at 1", OS_IMAGEFORMAT_BW, false, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, 1); }, s_szHeader},
        {"JPEG, the strip at 0", OS_IMAGEFORMAT_RGB24, true, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, 0); },
         s_szHeader},
        {"JPEG, the strip at 7", OS_IMAGEFORMAT_GRAY8, true, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, 7); },
         s_szHeader},
        {"two byte counts", OS_IMAGEFORMAT_GRAY8, false, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 4, 2); },
         "64 More than one strip byte count... 2"},
        {"JPEG, no bytes", OS_IMAGEFORMAT_RGB24, true, [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, 0); }, s_szFile},
        {"JPEG, cut short", OS_IMAGEFORMAT_RGB24, true, [](std::vector<uint8_t> &a_vec) { a_vec.pop_back(); }, s_szFile},
        {"JPEG, past the end", OS_IMAGEFORMAT_GRAY8, true,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 273) + 8, (uint32_t)a_vec.size()); }, s_szFile},
        // Compressed bytes are whatever the stream needs.
        {"JPEG, fewer bytes inside the file", OS_IMAGEFORMAT_RGB24, true,
         [](std::vector<uint8_t> &a_vec) { Put32At(a_vec, EntryPlace(a_vec, 279) + 8, Le32(a_vec, EntryPlace(a_vec, 279) + 8) - 10); }, nullptr},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // 61 x 47 pixels: 8,601 bytes of RGB.
        const Pixels px = MakePixels(c.eosimageformat, 61, 47, 7);
        std::string strReport = ReportFor(px, In("px.raw", px.vec));
        if (c.blJpeg)
        {
            // The reader does not decode: a JFIF start and filler stand for the stream.
            std::vector<uint8_t> vecJpeg = JfifHeader(1, 300, 61, 47, c.eosimageformat == OS_IMAGEFORMAT_GRAY8 ? 1 : 3);
            // The stream is padded to 2,000 bytes, so the cases that take away 1 or 10 bytes cut
            // filler and leave the JPEG start as it was.
            vecJpeg.resize(2000, 0x55);
            strReport = ReportImage("jpeg", In("jpeg.raw", vecJpeg), FormatText(c.eosimageformat), 61, 47, vecJpeg.size(), 300);
        }
        const std::string strSystem = Out("system.tif");
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strSystem, strReport));
        char szReport[4096];
        // The file must open before the change, so that a refusal afterwards can be blamed on the
        // change alone.
        ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(strSystem.c_str(), szReport, sizeof(szReport), nullptr));
        osimage.Close(false, false, false);
        std::vector<uint8_t> vec = ReadBytes(strSystem);
        c.pfnChange(vec);
        const std::string strChanged = In("changed.tif", vec);
        LogCapture logcapture(1);
        EOSIMAGEFILEFORMAT eos = OS_IMAGEFILEFORMAT_AUTO;
        const EOSSTS eossts = osimage.Open(strChanged.c_str(), szReport, sizeof(szReport), &eos);
        EXPECT_EQ(OS_IMAGEFILEFORMAT_TIFF, eos);
        // One case has no message: a JPEG strip that is 10 bytes shorter but inside the file is
        // accepted, because its length says nothing about the rows.
        if (!c.szLog)
        {
            EXPECT_EQ(OS_STS_SUCCESS, eossts);
            osimage.Close(false, false, false);
            continue;
        }
        EXPECT_EQ(OS_STS_FAILURE, eossts) << szReport;
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szLog;
        EXPECT_TRUE(logcapture.Contains("64 ParseTiffHeader failed..."));
        osimage.Close(false, false, false);
    }
}

TEST_F(ImageTest, TiffResolutionIsTheFractionInDotsPerInch)
{
    struct Case
    {
        const char *szName;
        uint32_t u32Width;
        uint32_t au32X[2]; // XResolution
        uint32_t au32Y[2]; // YResolution
        uint16_t u16Unit;
        const char *szTiffinfo;
        uint32_t u32Resolution; // 0: refused with szLog
        const char *szWidth;
        const char *szLog;
    };
    // The fraction is divided and then rounded to whole dots: 2860929 / 524288 is 5.46 and gives
    // 5, and 2999999 / 10000 gives 300. 118 dots a centimetre are 299.72 dpi and give 300 here,
    // while a JFIF file with the same density gives 299. No unit or a numerator of 0 gives 1. A
    // result that rounds to 0 is refused, and so are two directions that differ.
    const Case acase[] = {
        {"a fraction", 1, {2860929, 524288}, {2860929, 524288}, 2, "Resolution: 5.45679, 5.45679 pixels/inch", 5, "<imagewidth>240</imagewidth>",
         nullptr},
        {"halves", 2550, {600, 2}, {600, 2}, 2, "Resolution: 300, 300 pixels/inch", 300, "<imagewidth>10200</imagewidth>", nullptr},
        {"rounded", 2550, {2999999, 10000}, {2999999, 10000}, 2, "", 300, "<imagewidth>10200</imagewidth>", nullptr},
        {"centimetres", 118, {118, 1}, {118, 1}, 3, "Resolution: 118, 118 pixels/cm", 300, "<imagewidth>472</imagewidth>", nullptr},
        {"no unit", 3, {300, 1}, {300, 1}, 1, "Resolution: 300, 300 (unitless)", 1, "<imagewidth>3600</imagewidth>", nullptr},
        {"no resolution", 3, {0, 1}, {0, 1}, 2, "", 1, "<imagewidth>3600</imagewidth>", nullptr},
        {"no denominator", 3, {300, 0}, {300, 1}, 2, "", 0, nullptr, "64 tiff header XResolution is no resolution...300/0"},
        {"no denominator down", 3, {300, 1}, {300, 0}, 2, "", 0, nullptr, "64 tiff header YResolution is no resolution...300/0"},
        {"below a dot an inch", 3, {1, 3}, {1, 3}, 2, "", 0, nullptr, "64 tiff header XResolution is no resolution...1/3"},
        {"other resolution down", 3, {300, 1}, {600, 1}, 2, "Resolution: 300, 600 pixels/inch", 0, nullptr, "64 tiff header resolutions differ...300 600"},
        {"other unit", 3, {300, 1}, {300, 1}, 4, "", 0, nullptr, "64 unrecognized units...4"},
        // Half of 1/1200 inch has no size in a description.
        {"too fine", 1, {2400, 1}, {2400, 1}, 2, "Resolution: 2400, 2400 pixels/inch", 0, nullptr, "1 image size is no image...1 x 1 at 2400 dpi"},
        {"no pixels", 0, {300, 1}, {300, 1}, 2, "", 0, nullptr, "1 image size is no image...0 x 1 at 300 dpi"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // A picture of width 0 cannot be written, so the file is made with one pixel and the width
        // is changed to 0 afterwards.
        const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, c.u32Width ? c.u32Width : 1, 1, 5);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("system.tif"), ReportFor(px, In("px.raw", px.vec))));
        std::vector<uint8_t> vec = ReadBytes(Out("system.tif"));
        // The strip is not changed, so it fits the rows in the cases that must open. Resolution
        // and unit are set together, as neither means anything without the other.
        Put32At(vec, EntryPlace(vec, 256) + 8, c.u32Width);
        SetRational(vec, 282, c.au32X[0], c.au32X[1]);
        SetRational(vec, 283, c.au32Y[0], c.au32Y[1]);
        SetShort(vec, 296, c.u16Unit);
        const std::string strChanged = In("changed.tif", vec);
        if (c.szTiffinfo[0] && NeedTool("tiffinfo", "libtiff-tools"))
        {
            const std::string strInfo = Tiffinfo(strChanged);
            EXPECT_NE(std::string::npos, strInfo.find(c.szTiffinfo)) << strInfo;
        }
        LogCapture logcapture(1);
        char szReport[4096];
        const EOSSTS eossts = osimage.Open(strChanged.c_str(), szReport, sizeof(szReport), nullptr);
        if (c.u32Resolution)
        {
            ASSERT_EQ(OS_STS_SUCCESS, eossts);
            EXPECT_EQ(c.u32Resolution, osimage.GetImpl()->m_u32Resolution);
            EXPECT_NE(nullptr, strstr(szReport, c.szWidth)) << szReport;
            EXPECT_NE(nullptr, strstr(szReport, ("<imageresolutionx>" + std::to_string(c.u32Resolution) + "_dpi<").c_str())) << szReport;
        }
        else
        {
            EXPECT_EQ(OS_STS_FAILURE, eossts);
            EXPECT_TRUE(logcapture.Contains(c.szLog));
        }
        osimage.Close(false, false, false);
    }
}

struct BmpHeader
{
    // The defaults describe a valid picture: 5 pixels of 3 bytes are 15, padded to 16, and 4 rows
    // make 64. Each case changes as few fields as it needs, so a refusal can be traced to them.
    int32_t i32Width = 5;
    int32_t i32Height = 4;
    uint16_t u16BitCount = 24;
    uint32_t u32ColorsUsed = 0;
    uint32_t u32Compression = 0;
    uint32_t u32ImageSize = 64;
    uint32_t u32InfoSize = 40;
    uint32_t u32DataOffset = 0; // 0: right behind the header and palette
    int64_t i64PixelBytes = -1; // -1: the image size
};

std::vector<uint8_t> BmpFile(const BmpHeader &a_bh)
{
    const uint32_t u32Palette = 4 * a_bh.u32ColorsUsed;
    // The space is at least 40 bytes even if the size field says 12, because the fields up to
    // offset 46 + 4 are written in any case. The field itself keeps the small number, and that is
    // what the reader must refuse.
    const uint32_t u32Info = a_bh.u32InfoSize < 40 ? 40 : a_bh.u32InfoSize;
    const uint32_t u32Offset = a_bh.u32DataOffset ? a_bh.u32DataOffset : 14 + u32Info + u32Palette;
    // The number of bytes really stored can differ from the size the header states, which makes
    // files whose pixels end too early, or whose header leaves the size at 0.
    const uint64_t u64Pixels = a_bh.i64PixelBytes < 0 ? a_bh.u32ImageSize : (uint64_t)a_bh.i64PixelBytes;
    std::vector<uint8_t> vec(14 + u32Info + u32Palette, 0);
    auto put32 = [&](size_t a_sizet, uint32_t a_u32) { memcpy(&vec[a_sizet], &a_u32, 4); };
    vec[0] = 'B';
    vec[1] = 'M';
    put32(2, (uint32_t)(u32Offset + u64Pixels));
    put32(10, u32Offset);
    put32(14, a_bh.u32InfoSize);
    put32(18, (uint32_t)a_bh.i32Width);
    put32(22, (uint32_t)a_bh.i32Height);
    vec[26] = 1;
    memcpy(&vec[28], &a_bh.u16BitCount, 2);
    put32(30, a_bh.u32Compression);
    put32(34, a_bh.u32ImageSize);
    put32(38, 11811);
    put32(42, 11811);
    put32(46, a_bh.u32ColorsUsed);
    // The file is lengthened up to the pixel offset but never shortened, so an offset inside the
    // header still leaves the header whole, and the pixels then follow behind it.
    vec.resize(u32Offset > vec.size() ? u32Offset : vec.size(), 0);
    for (uint64_t ii = 0; ii < u64Pixels; ii++)
    {
        vec.push_back((uint8_t)(ii * 7));
    }
    return vec;
}

TEST_F(ImageTest, OpenBitmapHeadersAreChecked)
{
    struct Case
    {
        const char *szName;
        BmpHeader bh;
        bool blOk;
        uint32_t u32Height;
        uint32_t u32ImageSize;
    };
    auto bh = [](auto a_f) {
        BmpHeader b;
        a_f(b);
        return b;
    };
    // Row lengths are rounded up to 4 bytes: 5 pixels take 4 bytes at 1 bit, 8 at 8 bits, 16 at 24
    // bits and 20 at 32 bits. "too few rows" states 48 bytes, which is three rows of the four. The
    // most negative height has no positive counterpart in 32 bits, so simply changing its sign
    // would overflow.
    const std::vector<Case> vecCase = {
        {"bottom-up", BmpHeader(), true, 4, 64},
        {"top-down", bh([](BmpHeader &b) { b.i32Height = -4; }), true, 4, 64},
        {"no image size", bh([](BmpHeader &b) { b.u32ImageSize = 0; b.i64PixelBytes = 64; }), true, 4, 64},
        {"bw", bh([](BmpHeader &b) { b.u16BitCount = 1; b.u32ColorsUsed = 2; b.u32ImageSize = 16; }), true, 4, 16},
        {"gray top-down", bh([](BmpHeader &b) { b.u16BitCount = 8; b.u32ColorsUsed = 256; b.u32ImageSize = 32; b.i32Height = -4; }), true, 4, 32},
        {"version 5 header", bh([](BmpHeader &b) { b.u32InfoSize = 124; }), true, 4, 64},
        {"zero height", bh([](BmpHeader &b) { b.i32Height = 0; }), false, 0, 0},
        {"zero width", bh([](BmpHeader &b) { b.i32Width = 0; }), false, 0, 0},
        {"negative width", bh([](BmpHeader &b) { b.i32Width = -5; }), false, 0, 0},
        {"most negative height", bh([](BmpHeader &b) { b.i32Height = INT32_MIN; }), false, 0, 0},
        {"absurd size", bh([](BmpHeader &b) { b.i32Width = 0x7FFFFFFF; b.i32Height = 0x7FFFFFFF; }), false, 0, 0},
        {"16 bits", bh([](BmpHeader &b) { b.u16BitCount = 16; }), false, 0, 0},
        {"32 bits", bh([](BmpHeader &b) { b.u16BitCount = 32; b.u32ImageSize = 80; }), false, 0, 0},
        {"no bit count", bh([](BmpHeader &b) { b.u16BitCount = 0; }), false, 0, 0},
        {"palette and 24 bits", bh([](BmpHeader &b) { b.u32ColorsUsed = 256; }), false, 0, 0},
        {"run-length", bh([](BmpHeader &b) { b.u32Compression = 1; }), false, 0, 0},
        {"core header", bh([](BmpHeader &b) { b.u32InfoSize = 12; }), false, 0, 0},
        {"too few rows", bh([](BmpHeader &b) { b.u32ImageSize = 48; }), false, 0, 0},
        {"pixels past the end", bh([](BmpHeader &b) { b.i64PixelBytes = 40; }), false, 0, 0},
        {"offset past the end", bh([](BmpHeader &b) { b.u32DataOffset = 5000; b.i64PixelBytes = 0; }), false, 0, 0},
        {"offset inside the header", bh([](BmpHeader &b) { b.u32DataOffset = 20; }), false, 0, 0},
    };
    for (const Case &c : vecCase)
    {
        SCOPED_TRACE(c.szName);
        const std::vector<uint8_t> vec = BmpFile(c.bh);
        const std::string strFile = In("h.bmp", vec);
        COsImage osimage;
        LogCapture logcapture(1);
        char szReport[4096] = "";
        EOSIMAGEFILEFORMAT eos = OS_IMAGEFILEFORMAT_AUTO;
        const EOSSTS eossts = osimage.Open(strFile.c_str(), szReport, sizeof(szReport), &eos);
        EXPECT_EQ(OS_IMAGEFILEFORMAT_BMP, eos);
        if (!c.blOk)
        {
            EXPECT_EQ(OS_STS_FAILURE, eossts);
            EXPECT_TRUE(logcapture.Contains("64 ParseBmpHeader failed..."));
            osimage.Close(false, false, false);
            continue;
        }
        ASSERT_EQ(OS_STS_SUCCESS, eossts);
        COsImageImpl *p = osimage.GetImpl();
        EXPECT_EQ(5u, p->m_u32Width);
        EXPECT_EQ(c.u32Height, p->m_u32Height);
        EXPECT_EQ(c.u32ImageSize, p->m_u32ImageSize);
        // The sizes come back in 1/1200 inch: 4 rows at 300 dpi are 16 units. A top-down file
        // stores -4, and the description must still show the positive height.
        EXPECT_NE(nullptr, strstr(szReport, ("<imageheight>" + std::to_string(c.u32Height * 1200 / 300) + "</imageheight>").c_str())) << szReport;
        std::vector<uint8_t> vecData(c.u32ImageSize);
        uint64_t u64 = 0;
        ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecData.data(), 0, vecData.size(), &u64));
        // The pixels are the last bytes of the built file in all the accepted cases, so counting
        // back from the end finds them whatever the header and palette sizes are. The rows are
        // handed out as stored, for the top-down files too.
        EXPECT_TRUE(std::equal(vecData.begin(), vecData.end(), vec.end() - c.u32ImageSize));
        osimage.Close(false, false, false);
    }
}

TEST_F(ImageTest, OpenRawAndByteAccess)
{
    std::vector<uint8_t> vec(5000);
    for (size_t ii = 0; ii < vec.size(); ii++)
    {
        vec[ii] = (uint8_t)(ii * 31);
    }
    const std::string strRaw = In("raw.bin", vec);
    COsImage osimage;
    char szReport[64] = "untouched";
    // The format RAW is given by the caller and not recognised. The whole file then counts as
    // image data without a header, and no description is written, so the buffer must stay
    // "untouched".
    EOSIMAGEFILEFORMAT eos = OS_IMAGEFILEFORMAT_RAW;
    ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(strRaw.c_str(), szReport, sizeof(szReport), &eos));
    EXPECT_STREQ("untouched", szReport);
    uint64_t u64 = 0;
    EXPECT_EQ(OS_STS_SUCCESS, osimage.GetImageData(nullptr, 0, 0, &u64));
    EXPECT_EQ(5000u, u64);
    EXPECT_EQ(OS_STS_SUCCESS, osimage.GetHeaderData(nullptr, 0, &u64));
    EXPECT_EQ(0u, u64);
    std::vector<uint8_t> vecBuf(6000);
    LogCapture logcapture(1);
    // One byte past the end is refused with OVERFLOW, and the size of the data is given back so
    // that the caller can correct the request.
    EXPECT_EQ(OS_STS_OVERFLOW, osimage.GetImageData(vecBuf.data(), 5001, 10, &u64));
    EXPECT_EQ(5000u, u64);
    EXPECT_TRUE(logcapture.Contains("64 a_sizetOffset goes beyond end of image..."));
    EXPECT_EQ(OS_STS_OVERFLOW, osimage.GetImageData(vecBuf.data(), 0, 0, &u64));
    EXPECT_TRUE(logcapture.Contains("64 a_sizetBytes is zero..."));
    EXPECT_EQ(OS_STS_FAILURE, osimage.GetImageData(vecBuf.data(), 0, 10, nullptr));
    EXPECT_TRUE(logcapture.Contains("64 a_pvTransferred is NULL..."));
    // A request that starts inside the data and reaches beyond it is shortened: from 4990 there
    // are 10 of the 100 bytes left. Only an offset beyond the end is an error.
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecBuf.data(), 4990, 100, &u64));
    EXPECT_EQ(10u, u64);
    EXPECT_TRUE(std::equal(vec.begin() + 4990, vec.end(), vecBuf.begin()));
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecBuf.data(), 0, 5000, &u64));
    EXPECT_TRUE(std::equal(vec.begin(), vec.end(), vecBuf.begin()));
    osimage.Close(false, false, false);
    EXPECT_EQ(OS_STS_FAILURE, osimage.GetImageData(vecBuf.data(), 0, 10, &u64));
    EXPECT_TRUE(logcapture.Contains("64 must Create/Open before GetImageData..."));
    EXPECT_EQ(OS_STS_FAILURE, osimage.GetHeaderData(vecBuf.data(), 10, &u64));
    EXPECT_TRUE(logcapture.Contains("64 must Create/Open before GetHeaderData..."));

    // A TIFF's header and strip; the same file cut short is refused at Open
    // (its strip no longer fits the file), never read past.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 64, 64);
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("cut.tif"), ReportFor(px, In("g.raw", px.vec))));
    char szCut[4096];
    ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(Out("cut.tif").c_str(), szCut, sizeof(szCut), nullptr));
    // A buffer that is too small gives OVERFLOW and the length needed, 198, so the caller can try
    // again, as the next call does.
    EXPECT_EQ(OS_STS_OVERFLOW, osimage.GetHeaderData(vecBuf.data(), 100, &u64));
    EXPECT_TRUE(logcapture.Contains("64 a_sizetHeader is too small..."));
    EXPECT_EQ(198u, u64);
    EXPECT_EQ(OS_STS_SUCCESS, osimage.GetHeaderData(vecBuf.data(), vecBuf.size(), &u64));
    EXPECT_EQ(198u, u64);
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecBuf.data(), 0, 4096, &u64));
    EXPECT_EQ(4096u, u64);
    EXPECT_TRUE(std::equal(px.vec.begin(), px.vec.end(), vecBuf.begin()));
    osimage.Close(false, false, false);
    // The file ends 1,000 bytes into the strip, so 198 + 4096 is more than the 1,198 bytes left.
    // The numbers in the message are these.
    ASSERT_EQ(0, truncate(Out("cut.tif").c_str(), 198 + 1000));
    EXPECT_EQ(OS_STS_FAILURE, osimage.Open(Out("cut.tif").c_str(), szCut, sizeof(szCut), nullptr));
    EXPECT_TRUE(logcapture.Contains("64 tiff strip does not fit the file...198 + 4096 > 1198"));
    osimage.Close(false, false, false);
}

// A file cut short by someone else after Open: the byte access calls and
// SaveToFile answer failure; the process goes on. With the whole file mapped
// at Open, no later check of the file's length stands between the cut and the copy.
TEST_F(ImageTest, FileCutShortAfterOpenAnswersFailure)
{
    for (EOSSHAREDMODE eossharedmode : {OS_SHAREDMODE_MAPFILEASNEEDED, OS_SHAREDMODE_MAPFILEALL})
    {
        SCOPED_TRACE(eossharedmode);
        const EOSSHAREDMODE eossharedmodeBefore = OsMemSetSharedMode(eossharedmode);
        // A failed ASSERT returns from the member function and not from this loop, so the line
        // below still puts the old mode back and later tests are not affected.
        FileCutShortAfterOpen();
        OsMemSetSharedMode(eossharedmodeBefore);
    }
}

void ImageTest::FileCutShortAfterOpen()
{
    // A row of 300 bytes is already a multiple of 4, so the bitmap's data has the same 90,000
    // bytes as the TIFF's and the raw file's, and one expected size serves all the cases.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 300, 300);
    const std::string strIn = In("g.raw", px.vec);
    struct Case
    {
        const char *szName;
        EOSIMAGEFILEFORMAT eosimagefileformat;
        off_t offCut;
        bool blHeaderFails;
    };
    // The cuts lie 5,000 bytes into the pixels, behind a header of 198 bytes for TIFF or 1,078 for
    // a bitmap, so the header can still be read. "head.tif" is cut at 100, inside the header. The
    // raw file has no header, so asking for one succeeds.
    const Case acase[] = {
        {"cut.tif", OS_IMAGEFILEFORMAT_TIFF, 198 + 5000, false},
        {"head.tif", OS_IMAGEFILEFORMAT_TIFF, 100, true},
        {"cut.bmp", OS_IMAGEFILEFORMAT_BMP, 1078 + 5000, false},
        {"cut.raw", OS_IMAGEFILEFORMAT_RAW, 5000, false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strFile = Out(c.szName);
        if (c.eosimagefileformat == OS_IMAGEFILEFORMAT_RAW)
        {
            WriteBytes(strFile, px.vec);
        }
        else
        {
            COsImage osimageWrite;
            ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimageWrite, strFile, ReportFor(px, strIn), c.eosimagefileformat));
        }
        COsImage osimage;
        char szReport[4096] = "";
        EOSIMAGEFILEFORMAT eos = c.eosimagefileformat == OS_IMAGEFILEFORMAT_RAW ? OS_IMAGEFILEFORMAT_RAW : OS_IMAGEFILEFORMAT_AUTO;
        ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(strFile.c_str(), szReport, sizeof(szReport), &eos));
        uint64_t u64Size = 0;
        ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(nullptr, 0, 0, &u64Size));
        ASSERT_EQ(px.vec.size(), u64Size);
        // Cut through a descriptor of its own, as another process would.
        const int iFd = open(strFile.c_str(), O_WRONLY);
        ASSERT_GE(iFd, 0);
        // Reading a mapped page that lies wholly behind the new end of the file raises SIGBUS,
        // which ends a process that does not handle it. The calls below must turn that into an
        // error status.
        ASSERT_EQ(0, ftruncate(iFd, c.offCut));
        close(iFd);
        LogCapture logcapture(1);
        std::vector<uint8_t> vecBuf(u64Size);
        uint64_t u64 = 0;
        EXPECT_EQ(OS_STS_FAILURE, osimage.GetImageData(vecBuf.data(), 0, vecBuf.size(), &u64));
        // The last ten bytes are certainly gone, whereas the call before starts in a part that
        // still exists and meets the end on its way.
        EXPECT_EQ(OS_STS_FAILURE, osimage.GetImageData(vecBuf.data(), u64Size - 10, 10, &u64));
        std::vector<uint8_t> vecHeader(4096);
        EXPECT_EQ(c.blHeaderFails ? OS_STS_FAILURE : OS_STS_SUCCESS, osimage.GetHeaderData(vecHeader.data(), vecHeader.size(), &u64));
        EXPECT_EQ(OS_STS_FAILURE, osimage.SaveToFile(Out("saved.out").c_str()));
        // A copy that fails half-way must be removed, or the cut file would look like a finished
        // one.
        EXPECT_FALSE(Exists(Out("saved.out")));
        osimage.Close(false, false, false);
    }
}

// ---------------------------------------------------------------------------
// JPEG writer

TEST_F(ImageTest, JpegCopiedUnchangedAndDescribed)
{
    if (!NeedTool("convert", "imagemagick"))
    {
        return;
    }
    // The source says 200 dpi and the description further down says 300, so the test can see which
    // of the two ends up in the object. The seed makes the random picture the same in each run.
    ASSERT_EQ(0, RunTool("convert -size 300x200 plasma:fractal -seed 4 -density 200 -units PixelsPerInch -quality 85 " + Quote(Out("src.jpg")) +
                     " 2>&1"));
    std::vector<uint8_t> vecJpeg = ReadBytes(Out("src.jpg"));
    ASSERT_GT(vecJpeg.size(), 1000u);
    // The stream lies 500 bytes into the input block.
    std::vector<uint8_t> vecIn(500 + vecJpeg.size(), 0xAB);
    std::copy(vecJpeg.begin(), vecJpeg.end(), vecIn.begin() + 500);
    const std::string strIn = In("in.raw", vecIn);
    const std::string strReport = ReportImage("jpeg", strIn, "rgb_24", 300, 200, vecJpeg.size(), 300);
    // Runs once with the default chunk size and once with 1,000 bytes, with which a stream of more
    // than 1,000 bytes needs several steps. The offset of 500 is no multiple of the chunk size.
    for (const char *szChunk : {"", "1000"})
    {
        CfgValue cfgvalue(OS_CFGTAG_FORCEFILECHUNKSIZE, szChunk);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("out.jpg"), strReport, OS_IMAGEFILEFORMAT_AUTO, false, false, true, 500));
        EXPECT_EQ(OS_STS_SUCCESS, RunShell("cmp " + Quote(Out("out.jpg")) + " " + Quote(Out("src.jpg"))));
        // The written file says what it is; the description's resolution is not used.
        COsImageImpl *p = osimage.GetImpl();
        // The values come from the written stream's own header, which the writer reads again at
        // the end.
        EXPECT_EQ(200u, p->m_u32Resolution);
        EXPECT_EQ(300u, p->m_u32Width);
        EXPECT_EQ(200u, p->m_u32Height);
        EXPECT_EQ(vecJpeg.size(), p->m_u32ImageSize);
        // Without keep-view nothing may stay mapped after Create, so the file is already at its
        // final length without a Close.
        EXPECT_EQ(nullptr, p->m_pvView);
        // File output over a longer file leaves exactly the stream.
        WriteBytes(Out("file.jpg"), std::vector<uint8_t>(vecJpeg.size() + 5000, 1));
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("file.jpg"), strReport, OS_IMAGEFILEFORMAT_AUTO, false, true, true, 500));
        EXPECT_EQ(OS_STS_SUCCESS, RunShell("cmp " + Quote(Out("file.jpg")) + " " + Quote(Out("src.jpg"))));
        // Keep-view: Close leaves exactly the stream too.
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("keep.jpg"), strReport, OS_IMAGEFILEFORMAT_AUTO, true, false, true, 500));
        osimage.Close(false, false, false);
        EXPECT_EQ(OS_STS_SUCCESS, RunShell("cmp " + Quote(Out("keep.jpg")) + " " + Quote(Out("src.jpg"))));
    }
    // Read back into the right description.
    COsImage osimage;
    char szReport[4096];
    ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(Out("out.jpg").c_str(), szReport, sizeof(szReport), nullptr));
    // 300 pixels at 200 dpi are 1800 units and 200 are 1200. The image size is the length of the
    // whole JPEG stream, so a JPEG file has no separate header part.
    const std::string strExpected = "\t<reportimage>\n"
                                    "\t\t<compressionmode>jpeg</compressionmode>\n"
                                    "\t\t<imagefilename>" +
                                    Out("out.jpg") +
                                    "</imagefilename>\n"
                                    "\t\t<imageformat>rgb_24</imageformat>\n"
                                    "\t\t<imagewidth>1800</imagewidth>\n"
                                    "\t\t<imageheight>1200</imageheight>\n"
                                    "\t\t<imagesize>" +
                                    std::to_string(vecJpeg.size()) +
                                    "</imagesize>\n"
                                    "\t\t<imageresolutionx>200_dpi</imageresolutionx>\n"
                                    "\t</reportimage>";
    EXPECT_EQ(strExpected, szReport);
    std::vector<uint8_t> vecBack(vecJpeg.size());
    uint64_t u64 = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vecBack.data(), 0, vecBack.size(), &u64));
    EXPECT_EQ(vecJpeg, vecBack);
    osimage.Close(false, false, false);
}

TEST_F(ImageTest, JpegFailures)
{
    // The frame marker 0xC2 stands for a progressive JPEG. The reader looks for a baseline frame,
    // so the stream can be copied but not described.
    const std::vector<uint8_t> vecProgressive = JfifHeader(1, 300, 10, 10, 3, 0xC2);
    const std::string strIn = In("p.raw", vecProgressive);
    const std::string strReport = ReportImage("jpeg", strIn, "rgb_24", 10, 10, vecProgressive.size(), 300);
    COsImage osimage;
    {
        // Written completely, but the header cannot be read.
        LogCapture logcapture(1);
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("p.jpg"), strReport));
        EXPECT_TRUE(logcapture.Contains("1 failed to find SOF marker..."));
        osimage.Close(false, false, false);
        // The failure concerns reading the header alone. The bytes were all written and stay on
        // disk, so a caller that gets an error here still finds a complete file.
        EXPECT_EQ(vecProgressive, ReadBytes(Out("p.jpg")));
    }
    {
        LogCapture logcapture(1);
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("f.jpg"), strReport, OS_IMAGEFILEFORMAT_JPEG, true, true));
        EXPECT_TRUE(logcapture.Contains("64 Flag error..."));
        EXPECT_FALSE(Exists(Out("f.jpg")));
    }
    {
        // The input block must hold offset + image size bytes.
        LogCapture logcapture(1);
        // The description claims the whole block, so an offset of 1 already asks for one byte more
        // than there is.
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("o.jpg"), strReport, OS_IMAGEFILEFORMAT_JPEG, false, false, true, 1));
        EXPECT_TRUE(logcapture.Contains("64 imagesize exceeds the input block..."));
        EXPECT_FALSE(logcapture.Contains("OsMemSharedAlloc failed..."));
    }
}

// ---------------------------------------------------------------------------
// Bitmap writer

struct BmpCase
{
    EOSIMAGEFILEFORMAT eosimagefileformat;
    EOSIMAGEFORMAT eosimageformat;
    uint32_t u32Width;
    uint32_t u32HeaderLength;
};

TEST_F(ImageTest, BitmapVariants)
{
    // The header has 40 bytes, plus 14 of file header for BMP, plus 4 for each palette colour: 2
    // colours give 62, 256 give 1078 and RGB without a palette 54. The DIB and raw forms are 14
    // bytes shorter, at 48, 1064 and 40.
    const BmpCase acase[] = {
        {OS_IMAGEFILEFORMAT_BMP, OS_IMAGEFORMAT_BW, 1700, 62},      {OS_IMAGEFILEFORMAT_BMP, OS_IMAGEFORMAT_GRAY8, 101, 1078},
        {OS_IMAGEFILEFORMAT_BMP, OS_IMAGEFORMAT_RGB24, 3, 54},       {OS_IMAGEFILEFORMAT_BMPINORDER, OS_IMAGEFORMAT_RGB24, 37, 54},
        {OS_IMAGEFILEFORMAT_BMPINORDER, OS_IMAGEFORMAT_BW, 45, 62},  {OS_IMAGEFILEFORMAT_DIB, OS_IMAGEFORMAT_GRAY8, 50, 1064},
        {OS_IMAGEFILEFORMAT_DIB, OS_IMAGEFORMAT_BW, 33, 48},         {OS_IMAGEFILEFORMAT_DIBINORDER, OS_IMAGEFORMAT_RGB24, 7, 40},
        {OS_IMAGEFILEFORMAT_RAWBMP, OS_IMAGEFORMAT_GRAY8, 33, 1064}, {OS_IMAGEFILEFORMAT_RAWBMP, OS_IMAGEFORMAT_RGB24, 5, 40},
    };
    for (const BmpCase &c : acase)
    {
        SCOPED_TRACE(std::to_string(c.eosimagefileformat) + " " + FormatText(c.eosimageformat) + " " + std::to_string(c.u32Width));
        const uint32_t u32Height = 9;
        const Pixels px = MakePixels(c.eosimageformat, c.u32Width, u32Height, 5);
        const std::string strIn = In("in.raw", px.vec);
        const uint32_t u32Resolution = c.eosimageformat == OS_IMAGEFORMAT_BW ? 200 : 300;
        COsImage osimage;
        const std::string strOut = Out("out.bmp");
        // Keep-view is on so that the object still describes the output when its lengths are
        // compared. The file is read after Close, which cuts it to them.
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, strOut, ReportFor(px, strIn, u32Resolution), c.eosimagefileformat, true));
        COsImageImpl *p = osimage.GetImpl();
        const uint64_t u64Row = px.Row();
        // Rounds a row up to a multiple of 4: the 1700-pixel row has 213 bytes and becomes 216,
        // and 101 gray bytes become 104.
        const uint64_t u64Padded = (u64Row + 3) & ~3ull;
        EXPECT_EQ(c.u32HeaderLength, p->m_u32HeaderLength);
        EXPECT_EQ(u64Padded * u32Height, p->m_u32ImageSize);
        osimage.Close(false, false, false);
        const std::vector<uint8_t> vec = ReadBytes(strOut);
        ASSERT_EQ(c.u32HeaderLength + u64Padded * u32Height, vec.size());
        // Relies on the order of the enum, in which the two formats with a file header come no
        // later than BMPINORDER. A new format placed among them would be judged wrongly here.
        const bool blFileHeader = c.eosimagefileformat <= OS_IMAGEFILEFORMAT_BMPINORDER;
        const size_t sizetInfo = blFileHeader ? 14 : 0;
        if (blFileHeader)
        {
            EXPECT_EQ('B', vec[0]);
            EXPECT_EQ('M', vec[1]);
            EXPECT_EQ(vec.size(), Le32(vec, 2));
            EXPECT_EQ(c.u32HeaderLength, Le32(vec, 10));
        }
        EXPECT_EQ(40u, Le32(vec, sizetInfo));
        EXPECT_EQ(c.u32Width, Le32(vec, sizetInfo + 4));
        EXPECT_EQ(u32Height, Le32(vec, sizetInfo + 8));
        EXPECT_EQ(u64Padded * u32Height, Le32(vec, sizetInfo + 20));
        // Resolution is stored in dots a metre: 200 / 0.0254 is 7874 and 300 / 0.0254 is 11811.
        EXPECT_EQ(c.eosimageformat == OS_IMAGEFORMAT_BW ? 7874u : 11811u, Le32(vec, sizetInfo + 24));
        EXPECT_EQ(Le32(vec, sizetInfo + 24), Le32(vec, sizetInfo + 28));
        if (c.eosimageformat == OS_IMAGEFORMAT_BW)
        {
            EXPECT_EQ(2u, Le32(vec, sizetInfo + 32));
            // Palette entry 0 is black and entry 1 white, so a 1 bit is white here as it is in the
            // uncompressed TIFF. Entry 128 of the gray palette, checked below, repeats its own
            // number in all four bytes.
            EXPECT_EQ(0x00000000u, Le32(vec, sizetInfo + 40));
            EXPECT_EQ(0xFFFFFFFFu, Le32(vec, sizetInfo + 44));
        }
        else if (c.eosimageformat == OS_IMAGEFORMAT_GRAY8)
        {
            EXPECT_EQ(256u, Le32(vec, sizetInfo + 32));
            EXPECT_EQ(0x80808080u, Le32(vec, sizetInfo + 40 + 4 * 128));
        }
        // The rows: reversed or in order, padded with zeros, colour as BGR.
        const bool blReversed = c.eosimagefileformat == OS_IMAGEFILEFORMAT_BMP || c.eosimagefileformat == OS_IMAGEFILEFORMAT_DIB;
        for (uint32_t y = 0; y < u32Height; y++)
        {
            const uint32_t yIn = blReversed ? u32Height - 1 - y : y;
            const size_t sizetRow = c.u32HeaderLength + y * u64Padded;
            for (uint64_t x = 0; x < u64Row; x++)
            {
                uint64_t xIn = x;
                if (c.eosimageformat == OS_IMAGEFORMAT_RGB24)
                {
                    // Swaps red and blue inside each pixel: for x = 3, 4, 5 the source bytes are
                    // 5, 4, 3, so green stays in the middle. The reversal of the rows is worked
                    // out separately in yIn.
                    xIn = x - x % 3 + (2 - x % 3);
                }
                ASSERT_EQ(px.vec[yIn * u64Row + xIn], vec[sizetRow + x]) << "row " << y << " byte " << x;
            }
            for (uint64_t x = u64Row; x < u64Padded; x++)
            {
                ASSERT_EQ(0, vec[sizetRow + x]);
            }
        }
        // ImageMagick sees the source's pixels (bottom-up rows: in order means upside down).
        if (c.eosimagefileformat != OS_IMAGEFILEFORMAT_RAWBMP)
        {
            std::string strBmp = strOut;
            if (!blFileHeader)
            {
                // A header-less bitmap gets its file header from SaveToFile.
                COsImage osimageSave;
                // The first object is closed, so a new one writes the bitmap again and keeps its
                // view, from which SaveToFile takes the data.
                ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimageSave, Out("dib.dib"), ReportFor(px, strIn, u32Resolution), c.eosimagefileformat, true));
                strBmp = Out("saved.bmp");
                ASSERT_EQ(OS_STS_SUCCESS, osimageSave.SaveToFile(strBmp.c_str()));
                const std::vector<uint8_t> vecSaved = ReadBytes(strBmp);
                ASSERT_EQ(vec.size() + 14, vecSaved.size());
                EXPECT_EQ(vecSaved.size(), Le32(vecSaved, 2));
                // The file header's offset to the pixels counts from the start of the saved file,
                // so the 14 new bytes are added to the DIB's own header length.
                EXPECT_EQ(c.u32HeaderLength + 14, Le32(vecSaved, 10));
                EXPECT_TRUE(std::equal(vec.begin(), vec.end(), vecSaved.begin() + 14));
                osimageSave.Close(false, false, false);
            }
            const std::string strRef = Out("ref.pnm");
            // A bitmap is shown from the bottom up. Formats that keep the rows in order therefore
            // appear upside down, and their reference is flipped.
            WritePnm(strRef, px, true, !blReversed);
            ExpectSamePixels(strBmp, strRef);
        }
    }
}

TEST_F(ImageTest, BitmapPaddingWidthAndPrepaddedRows)
{
    // 1700 pixels of 1 bit: rows of 213 bytes padded to 216; ForceBitmapWidth 1 writes 1728.
    {
        CfgValue cfgvalue(OS_CFGTAG_FORCEBITMAPWIDTH, "1");
        const Pixels px = MakePixels(OS_IMAGEFORMAT_BW, 1700, 3);
        ASSERT_EQ(213u, px.Row());
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("w.bmp"), ReportFor(px, In("w.raw", px.vec))));
        const std::vector<uint8_t> vec = ReadBytes(Out("w.bmp"));
        // The padded row has 216 bytes, which is 1728 pixels at 1 bit. With this setting the
        // header states the padded width and not the 1700 of the description, while the data stay
        // the same length.
        EXPECT_EQ(1728u, Le32(vec, 18));
        EXPECT_EQ(216u * 3, Le32(vec, 34));
    }
    {
        CfgValue cfgvalue(OS_CFGTAG_FORCEBITMAPWIDTH, "6");
        const Pixels pxg = MakePixels(OS_IMAGEFORMAT_GRAY8, 101, 2);
        const Pixels pxc = MakePixels(OS_IMAGEFORMAT_RGB24, 7, 2);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("g.bmp"), ReportFor(pxg, In("g.raw", pxg.vec))));
        // With the value 6 gray and colour widths are padded too: 101 bytes become 104 pixels of
        // one byte, and 7 pixels of 3 bytes make 21, padded to 24.
        EXPECT_EQ(104u, Le32(ReadBytes(Out("g.bmp")), 18));
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("c.bmp"), ReportFor(pxc, In("c.raw", pxc.vec))));
        EXPECT_EQ(8u, Le32(ReadBytes(Out("c.bmp")), 18)); // 24 / 3
    }
    // Rows already padded to 4 bytes are copied unchanged, not moved again.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 101, 17);
    std::vector<uint8_t> vecPadded;
    for (uint32_t y = 0; y < 17; y++)
    {
        // Each row is followed by three zeros, so the input has 17 x 104 = 1,768 bytes. The
        // description still gives the width as 101, and the writer must see from the size that the
        // rows are padded.
        vecPadded.insert(vecPadded.end(), px.vec.begin() + y * 101, px.vec.begin() + (y + 1) * 101);
        vecPadded.insert(vecPadded.end(), 3, 0);
    }
    const std::string strIn = In("pad.raw", vecPadded);
    for (EOSIMAGEFILEFORMAT eos : {OS_IMAGEFILEFORMAT_BMPINORDER, OS_IMAGEFILEFORMAT_DIBINORDER, OS_IMAGEFILEFORMAT_RAWBMP})
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("pad.out"), ReportImage("none", strIn, "gray_8", 101, 17, vecPadded.size(), 300), eos));
        const std::vector<uint8_t> vec = ReadBytes(Out("pad.out"));
        const uint32_t u32Header = eos == OS_IMAGEFILEFORMAT_BMPINORDER ? 1078 : 1064;
        // A second padding would make the file longer or shift the rows, so both the length and
        // the bytes are compared.
        ASSERT_EQ(u32Header + vecPadded.size(), vec.size());
        EXPECT_TRUE(std::equal(vecPadded.begin(), vecPadded.end(), vec.begin() + u32Header)) << eos;
    }
    {
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("pad.bmp"), ReportImage("none", strIn, "gray_8", 101, 17, vecPadded.size(), 300)));
        WritePnm(Out("pad.pgm"), px, false);
        ExpectSamePixels(Out("pad.bmp"), Out("pad.pgm"));
    }
    // More bytes than the bitmap's pixel data: refused, nothing written past it.
    {
        LogCapture logcapture(1);
        COsImage osimage;
        std::vector<uint8_t> vecMore = vecPadded;
        // With 200 bytes more the input has 1,968, while the bitmap has room for 17 rows of 104,
        // which is 1,768.
        vecMore.insert(vecMore.end(), 200, 1);
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("more.bmp"), ReportImage("none", In("more.raw", vecMore), "gray_8", 101, 17,
                                                                                      vecMore.size(), 300)));
        EXPECT_TRUE(logcapture.Contains("64 imagesize does not fit the bitmap..."));
    }
}

TEST_F(ImageTest, BitmapWholeOutputViewGivesTheSameFile)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 301, 97); // 87,591 bytes: in the whole-view range
    const std::string strIn = In("in.raw", px.vec);
    COsImage osimage;
    // This file is made before the setting is switched on, so it comes from the usual way of
    // writing the rows and serves as the reference.
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("rows.bmp"), ReportFor(px, strIn)));
    {
        // Bound to the inner braces, so the setting is gone before the files are compared.
        CfgValue cfgvalue(OS_CFGTAG_FORCEWIAFULLFILEMAP, "1");
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("whole.bmp"), ReportFor(px, strIn)));
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("inorder.bmp"), ReportFor(px, strIn), OS_IMAGEFILEFORMAT_BMPINORDER));
    }
    EXPECT_EQ(ReadBytes(Out("rows.bmp")), ReadBytes(Out("whole.bmp")));
    WritePnm(Out("ref.ppm"), px, false);
    ExpectSamePixels(Out("whole.bmp"), Out("ref.ppm"));
    // The in-order file keeps the top row first, which a bitmap viewer shows at the bottom, so its
    // reference is written upside down.
    WritePnm(Out("flip.ppm"), px, false, true);
    ExpectSamePixels(Out("inorder.bmp"), Out("flip.ppm"));
}

TEST_F(ImageTest, SaveToFileFormats)
{
    // A DIB with a 40-byte header and 1,000 bytes of data: 1,054 bytes, data at 54.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 33, 10); // rows of 99, padded 100
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("a.dib"), ReportFor(px, In("d.raw", px.vec)), OS_IMAGEFILEFORMAT_DIB, true));
    // Rows of 99 bytes are padded to 100, so ten rows make 1,000. With 14 + 40 bytes of header the
    // saved file has 1,054 and its data begin at 54.
    ASSERT_EQ(1000u, osimage.GetImpl()->m_u32ImageSize);
    ASSERT_EQ(OS_STS_SUCCESS, osimage.SaveToFile(Out("a.bmp").c_str()));
    const std::vector<uint8_t> vecSaved = ReadBytes(Out("a.bmp"));
    ASSERT_EQ(1054u, vecSaved.size());
    EXPECT_EQ(1054u, Le32(vecSaved, 2));
    EXPECT_EQ(54u, Le32(vecSaved, 10));
    osimage.Close(false, false, false);
    // SaveToFile puts 14 bytes in front of a DIB and changes nothing behind them. Close comes
    // first, as the kept view leaves the DIB's file uncut until then.
    EXPECT_EQ(ReadBytes(Out("a.dib")), std::vector<uint8_t>(vecSaved.begin() + 14, vecSaved.end()));
    // An opened TIFF is saved as it is.
    char szReport[4096];
    ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("t.tif"), ReportFor(px, In("p.raw", px.vec))));
    ASSERT_EQ(OS_STS_SUCCESS, osimage.Open(Out("t.tif").c_str(), szReport, sizeof(szReport), nullptr));
    ASSERT_EQ(OS_STS_SUCCESS, osimage.SaveToFile(Out("t2.tif").c_str()));
    EXPECT_EQ(ReadBytes(Out("t.tif")), ReadBytes(Out("t2.tif")));
    osimage.Close(false, false, false);
    // Raw bitmaps and multi-page TIFF are not saved.
    for (EOSIMAGEFILEFORMAT eos : {OS_IMAGEFILEFORMAT_RAWBMP, OS_IMAGEFILEFORMAT_TIFFMULTIPAGE})
    {
        LogCapture logcapture(1);
        // Creating these two formats works, so the refusal that follows belongs to SaveToFile. The
        // page kind is given for the multi-page file, and the raw bitmap is written with it as
        // well.
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("r.out"), ReportFor(px, In("p.raw", px.vec)), eos, true, false, true, 0,
                                             OS_IMAGEMULTIPAGE_FIRST));
        EXPECT_EQ(OS_STS_FAILURE, osimage.SaveToFile(Out("r.saved").c_str()));
        EXPECT_TRUE(logcapture.Contains("64 Unsupported a_eosimagefileformat..." + std::to_string(eos)));
        EXPECT_FALSE(Exists(Out("r.saved")));
        osimage.Close(false, false, false);
    }
}

// The decompression function: rows of the pixels written to the file asked for.
std::vector<uint8_t> *s_pvecDecompressed = nullptr;
// Counts the calls, so a test can tell that the function was really reached. It is never reset, so
// a test compares it with the value from before.
std::atomic<int32_t> s_i32DecompressCalls{0};

int32_t TestDecompress(uint64_t a_u64Reserved, const char *a_szImageName, uint64_t a_u64Bytes, int32_t a_i32Compression,
                       int32_t a_i32ImageFormat, uint32_t a_u32Width, uint32_t a_u32Height, const char *a_szOutput, uint32_t *a_pu32ImageSize)
{
    s_i32DecompressCalls++;
    // The function answers 77 unless it gets exactly the 5 x 4 RGB JPEG the test describes and
    // s_pvecDecompressed is set. The first argument must be 0 even though one test registers the
    // function together with the pointer 0x1234, so that pointer is not what arrives here.
    if (a_u64Reserved != 0 || !a_szImageName || !a_u64Bytes || a_i32Compression != OS_IMAGECOMPRESSION_JPEG ||
        a_i32ImageFormat != OS_IMAGEFORMAT_RGB24 || a_u32Width != 5 || a_u32Height != 4 || !s_pvecDecompressed)
    {
        return 77;
    }
    // The rows go into the file whose name the caller chose, and their size is returned through
    // the last argument. The caller has to read the file and remove it.
    WriteBytes(a_szOutput, *s_pvecDecompressed);
    *a_pu32ImageSize = (uint32_t)s_pvecDecompressed->size();
    return 0;
}

TEST_F(ImageTest, BitmapFromCompressedInput)
{
    const std::vector<uint8_t> vecJpeg = JfifHeader(1, 300, 5, 4, 3);
    const std::string strReport = ReportImage("jpeg", In("j.raw", vecJpeg), "rgb_24", 5, 4, vecJpeg.size(), 300);
    // Points the log directory to the test's own folder, where the last check looks for left-over
    // files whose names start with "osi".
    CfgValue cfgvalue(OS_CFGTAG_LOGDIRECTORY, m_tempdir.Path().c_str());
    // No function and no add-in reply: level 1 the first time, 64 afterwards.
    {
        AddinReply addinreply("<task><status>success</status></task>");
        LogCapture logcapture(1);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("a.bmp"), strReport));
        EXPECT_EQ(OS_STS_FAILURE, CreateFile(osimage, Out("a.bmp"), strReport));
        // Both messages have the same words, and the level in front tells them apart: one object
        // that fails twice logs once at level 1 and once at level 64.
        EXPECT_EQ(1u, logcapture.Count("1 no compression function registered..."));
        EXPECT_EQ(1u, logcapture.Count("64 no compression function registered..."));
    }
    // Decompressed rows: 16 bytes each (already padded, in bitmap byte order).
    std::vector<uint8_t> vecRows(64);
    for (size_t ii = 0; ii < vecRows.size(); ii++)
    {
        vecRows[ii] = (uint8_t)(ii * 5 + 1);
    }
    s_pvecDecompressed = &vecRows;
    {
        COsImage osimage;
        osimage.SetDecompressFunction((void *)0x1234, &TestDecompress);
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("b.bmp"), strReport, OS_IMAGEFILEFORMAT_BMPINORDER));
        const std::vector<uint8_t> vec = ReadBytes(Out("b.bmp"));
        ASSERT_EQ(54u + 64u, vec.size());
        EXPECT_TRUE(std::equal(vecRows.begin(), vecRows.end(), vec.begin() + 54)); // neither swapped nor moved
        EXPECT_EQ(64u, osimage.GetImpl()->m_u32ImageSize);
    }
    // The function published by the add-in's reply.
    {
        char szReply[512];
        // The reply carries the function's address as hexadecimal text inside CDATA, so the image
        // module has to turn it back into a pointer. That works because the function lives in the
        // same process.
        snprintf(szReply, sizeof(szReply),
                 "<task><status>success</status><function><functionname>OsImageDecompress</functionname>"
                 "<functionptr><![CDATA[%llx]]></functionptr></function></task>",
                 (unsigned long long)(uintptr_t)&TestDecompress);
        AddinReply addinreply(szReply);
        COsImage osimage;
        const int32_t i32Before = s_i32DecompressCalls;
        ASSERT_EQ(OS_STS_SUCCESS, CreateFile(osimage, Out("c.bmp"), strReport));
        // No function was set on this object, so one more call proves that the address from the
        // reply was used.
        EXPECT_EQ(i32Before + 1, s_i32DecompressCalls);
    }
    // A failing function's answer is the writer's; no temporary file is left.
    {
        LogCapture logcapture(1);
        COsImage osimage;
        osimage.SetDecompressFunction(nullptr, &TestDecompress);
        // A width of 6 makes TestDecompress answer 77. Create must pass that number on unchanged,
        // even though it is no value of the enum, so that the caller sees the reason.
        const std::string strBad = ReportImage("jpeg", In("j.raw", vecJpeg), "rgb_24", 6, 4, vecJpeg.size(), 300);
        EXPECT_EQ((EOSSTS)77, CreateFile(osimage, Out("d.bmp"), strBad));
        EXPECT_TRUE(logcapture.Contains("64 decompression function failed..."));
    }
    // vecRows is a local of this test, so the pointer to it is cleared before the vector goes
    // away.
    s_pvecDecompressed = nullptr;
    std::string strLeft;
    // The listing comes after the failed call as well, so it covers the way out on an error as
    // much as the successful ones.
    RunShell("ls " + Quote(m_tempdir.Path()) + " | grep '^osi' | wc -l", &strLeft);
    EXPECT_EQ("0\n", strLeft);
}

// The row passes silence the log; overlapping writers must leave it as it was.
TEST_F(ImageTest, BitmapLogMaskSurvivesOverlappingWriters)
{
    // Sets a level with two bits, which differs from the 0 that a quiet phase uses, so both a log
    // left silent and one restored to a wrong value show up.
    LogCapture logcapture(0x81);
    ASSERT_EQ(0x81u, g_poslog->GetLevel());
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 203, 61);
    std::vector<std::string> vecIn;
    for (int ii = 0; ii < 4; ii++)
    {
        vecIn.push_back(In("in" + std::to_string(ii) + ".raw", px.vec));
    }
    // The threads count failures in an atomic and the test judges the sum after the join, so no
    // assertion is made inside a thread.
    std::atomic<int32_t> i32Failures{0};
    std::vector<std::thread> vecthread;
    for (int ii = 0; ii < 4; ii++)
    {
        // Each thread has its own image object, input and output file. The pixels are shared but
        // only read, which leaves the log level as the state the writers compete for. ii is
        // captured by value, because the loop changes it while the threads run.
        vecthread.emplace_back([&, ii]() {
            COsImage osimage;
            std::string strOut = Out("t");
            strOut += std::to_string(ii);
            strOut += ".bmp";
            for (int jj = 0; jj < 5; jj++)
            {
                if (CreateFile(osimage, strOut, ReportFor(px, vecIn[ii])) != OS_STS_SUCCESS)
                {
                    i32Failures++;
                }
            }
        });
    }
    for (std::thread &t : vecthread)
    {
        // The threads use locals of this test by reference, so they must have ended before the
        // level and the files are looked at.
        t.join();
    }
    EXPECT_EQ(0, i32Failures);
    EXPECT_EQ(0x81u, g_poslog->GetLevel());
    // Two passes that overlap: the first one's end keeps the log quiet, the last restores it.
    OsImageLogQuietEnter();
    // The first Enter stores the level and sets it to 0, the second one only counts. Had the
    // second stored the level too, it would have saved the 0, and the last Leave would restore
    // silence instead of 0x81.
    EXPECT_EQ(0u, g_poslog->GetLevel());
    OsImageLogQuietEnter();
    OsImageLogQuietLeave();
    EXPECT_EQ(0u, g_poslog->GetLevel());
    OsImageLogQuietLeave();
    EXPECT_EQ(0x81u, g_poslog->GetLevel());
    for (int ii = 1; ii < 4; ii++)
    {
        // The four inputs hold the same pixels, so the outputs must be the same, and a writer
        // disturbed by another would differ from t0.bmp.
        EXPECT_EQ(ReadBytes(Out("t0.bmp")), ReadBytes(Out("t" + std::to_string(ii) + ".bmp")));
    }
}
} // namespace
