// Tests of the engine's own parts: its XML reading and writing and its image
// work, without the protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "mrtimage.h"
#include "mrtprofiles.h"
#include "mrtxml.h"
#include "testrun.h"

namespace
{
class Folder
{
public:
    // With the engine's two output profiles, as in its folder.
    Folder()
    {
        char sz[] = "/tmp/mrttest.XXXXXX";
        m_str = mkdtemp(sz) ? sz : "/tmp";
        for (auto p : {std::make_pair(&MrtProfileCreateAdobeRgb, MRT_PROFILE_ADOBERGB), std::make_pair(&MrtProfileCreateProPhoto, MRT_PROFILE_PROPHOTO)})
        {
            cmsHPROFILE h = p.first();
            EXPECT_EQ(MrtProfileSave(h, File(p.second).c_str()), 0);
            cmsCloseProfile(h);
        }
    }
    ~Folder() { RunShell("rm -rf '" + m_str + "'"); }
    std::string File(const std::string &a_str) const { return m_str + "/" + a_str; }
    const std::string &Path() const { return m_str; }

private:
    std::string m_str;
};

// The bytes of an output block (through its link) or of a plain file.
std::vector<uint8_t> ReadBlock(const std::string &a_strName)
{
    std::vector<uint8_t> vec;
    std::string strError;
    EXPECT_EQ(MrtImageReadBlock(a_strName, vec, strError), 0) << strError;
    return vec;
}

std::vector<uint8_t> ReadBytes(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &a_strPath, const std::vector<uint8_t> &a_vec)
{
    std::ofstream(a_strPath, std::ios::binary).write((const char *)a_vec.data(), (std::streamsize)a_vec.size());
}

TEST(MrtXml, TagTextAndCdata)
{
    struct Case
    {
        const char *szDoc;
        const char *szName;
        const char *szText;
    };
    const Case acase[] = {
        {"<a><b> x </b></a>", "b", "x"},
        {"<a><bb>1</bb><b>2</b></a>", "b", "2"},
        {"<a><b><![CDATA[<x>]]></b></a>", "b", "<x>"},
        {"<a><b><![CDATA[a]]]]><![CDATA[>b]]></b></a>", "b", "a]]>b"},
        {"<a><b/></a>", "b", ""},
        {"<a><b>open</a>", "b", ""},
        {"<a></a>", "b", ""},
    };
    for (const Case &c : acase)
    {
        EXPECT_EQ(MrtXmlTagText(c.szDoc, c.szName), c.szText) << c.szDoc;
    }
    EXPECT_EQ(MrtXmlCdata("a]]>b"), "<![CDATA[a]]]]><![CDATA[>b]]>");
    EXPECT_EQ(MrtXmlTagText("<b>" + MrtXmlCdata("x]]>y]]>") + "</b>", "b"), "x]]>y]]>");
    EXPECT_EQ(MrtXmlEscape("a<b>&c"), "a&lt;b&gt;&amp;c");
}

TEST(MrtXml, TaskNameAndId)
{
    const std::string strTask = "<task bytes='00000000000000000120' id='00000000000000000042' reply='00000000000000000000'>\n\t<scanend>\n\t</scanend>\n</task>\n";
    EXPECT_EQ(MrtXmlTaskName(strTask), "scanend");
    EXPECT_EQ(MrtXmlTaskId(strTask), 42);
    EXPECT_EQ(MrtXmlTaskName("<task id='1'></task>"), "");
    EXPECT_EQ(MrtXmlTaskName("<other>\n<scanend/>\n</other>"), "");
    EXPECT_EQ(MrtXmlTaskName("<task id='1'><scanend/>"), "");
}

MrtImageRequest Request(const std::string &a_strInput, MrtPixels a_mrtpixels, uint32_t a_u32Width, uint32_t a_u32Height, uint64_t a_u64Size,
                        const Folder &a_folder)
{
    MrtImageRequest req;
    req.strInputName = a_strInput;
    req.mrtpixelsInput = a_mrtpixels;
    req.u64WidthUnits = a_u32Width * 4;
    req.u64HeightUnits = a_u32Height * 4;
    req.u64Size = a_u64Size;
    req.u32Dpi = 300;
    req.strOutputFolder = a_folder.Path();
    req.strProfileFolder = a_folder.Path();
    return req;
}

TEST(MrtImage, TheRowSplitDoesNotChangeTheResult)
{
    const uint32_t u32Width = 203;
    const uint32_t u32Height = 517;
    std::vector<uint8_t> vecIn((size_t)u32Width * u32Height * 3);
    for (size_t i = 0; i < vecIn.size(); i++)
    {
        vecIn[i] = (uint8_t)((i * 2654435761u) >> 24);
    }
    Folder folder;
    const std::string strProfile = folder.File(MRT_PROFILE_PROPHOTO);
    std::vector<uint8_t> vecOne(vecIn.size());
    ASSERT_EQ(MrtImageTransform(vecIn.data(), u32Width * 3, false, vecOne.data(), u32Width * 3, u32Width, u32Height, strProfile, 1), 0);
    for (unsigned u : {2u, 3u, 8u, 64u})
    {
        std::vector<uint8_t> vec(vecIn.size());
        ASSERT_EQ(MrtImageTransform(vecIn.data(), u32Width * 3, false, vec.data(), u32Width * 3, u32Width, u32Height, strProfile, u), 0);
        EXPECT_EQ(vec, vecOne) << u << " threads";
    }
    // In place, as a decoded page is converted.
    std::vector<uint8_t> vecInPlace = vecIn;
    ASSERT_EQ(MrtImageTransform(vecInPlace.data(), u32Width * 3, false, vecInPlace.data(), u32Width * 3, u32Width, u32Height, strProfile, 3), 0);
    EXPECT_EQ(vecInPlace, vecOne);
}

// The transform straight through Little CMS, pixel by pixel, as the reference.
std::vector<uint8_t> LcmsRgb(const std::vector<uint8_t> &a_vecIn, const std::string &a_strProfile)
{
    cmsHPROFILE hIn = MrtProfileCreateInputRgb();
    cmsHPROFILE hOut = cmsOpenProfileFromFile(a_strProfile.c_str(), "r");
    cmsHTRANSFORM h = cmsCreateTransform(hIn, TYPE_RGB_8, hOut, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    cmsCloseProfile(hIn);
    cmsCloseProfile(hOut);
    std::vector<uint8_t> vec(a_vecIn.size());
    EXPECT_NE(h, nullptr);
    if (h)
    {
        cmsDoTransform(h, a_vecIn.data(), vec.data(), (cmsUInt32Number)(a_vecIn.size() / 3));
        cmsDeleteTransform(h);
    }
    return vec;
}

// A page of a scanner's kind: a tinted paper with noise in each channel, a
// smooth picture and dark strokes; a_u32Seed makes each its own.
std::vector<uint8_t> ScannedRgb(uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Seed)
{
    std::vector<uint8_t> vec((size_t)a_u32Width * a_u32Height * 3);
    uint32_t u32 = a_u32Seed * 2654435761u + 1;
    for (uint32_t y = 0; y < a_u32Height; y++)
    {
        for (uint32_t x = 0; x < a_u32Width; x++)
        {
            uint8_t *p = &vec[((size_t)y * a_u32Width + x) * 3];
            for (int c = 0; c < 3; c++)
            {
                u32 = u32 * 1103515245u + 12345u;
                p[c] = (uint8_t)(230 - 6 * c + (int)((u32 >> 16) % 9) - 4);
            }
            if (x > a_u32Width / 4 && x < a_u32Width / 2 && y > a_u32Height / 3)
            {
                p[0] = (uint8_t)(x * 3 + y);
                p[1] = (uint8_t)(x + 2 * y);
                p[2] = (uint8_t)(255 - x);
            }
            if ((y % 17) < 3 && (x % 11) < 6)
            {
                p[0] = p[1] = p[2] = 25;
            }
        }
    }
    return vec;
}

// Colours met again are looked up, the others converted: either way every
// byte is the transform's own, for a page of few colours, for one where no
// colour repeats (which goes straight through the transform for a while and
// then back to the look-up), on one thread or several, in place or not.
TEST(MrtImage, TheColourLookUpGivesTheTransformsOwnBytes)
{
    Folder folder;
    const std::string strProfile = folder.File(MRT_PROFILE_ADOBERGB);
    const uint32_t u32Width = 1024;
    const uint32_t u32Height = 1400;
    std::vector<uint8_t> vecIn = ScannedRgb(u32Width, u32Height, 7);
    // The first 600 rows: no colour twice.
    for (size_t i = 0; i < (size_t)u32Width * 600; i++)
    {
        const uint32_t u32 = (uint32_t)(i * 2654435761u) >> 8;
        vecIn[3 * i] = (uint8_t)u32;
        vecIn[3 * i + 1] = (uint8_t)(u32 >> 8);
        vecIn[3 * i + 2] = (uint8_t)(u32 >> 16);
    }
    const std::vector<uint8_t> vecExpected = LcmsRgb(vecIn, strProfile);
    for (unsigned uThreads : {1u, 3u})
    {
        std::vector<uint8_t> vec(vecIn.size());
        ASSERT_EQ(MrtImageTransform(vecIn.data(), u32Width * 3, false, vec.data(), u32Width * 3, u32Width, u32Height, strProfile, uThreads), 0);
        EXPECT_TRUE(vec == vecExpected) << uThreads << " threads";
    }
    std::vector<uint8_t> vecInPlace = vecIn;
    ASSERT_EQ(MrtImageTransform(vecInPlace.data(), u32Width * 3, false, vecInPlace.data(), u32Width * 3, u32Width, u32Height, strProfile, 1), 0);
    EXPECT_TRUE(vecInPlace == vecExpected);
}

// A JPEG page is decoded and converted a band of rows at a time: its output
// holds the very bytes of the whole page decoded at once (TurboJPEG, accurate
// IDCT) and converted, for 4:4:4, 4:2:0 and gray streams, for a height that
// is no whole number of bands, and for a stream larger than its report (the
// report's top left part); bi-level output thresholds the same rows.
TEST(MrtImage, AJpegPageDecodedInBandsGivesTheWholePageBytes)
{
    Folder folder;
    struct Case
    {
        const char *szWhat;
        int iSubsamp;
        bool blGray;
        uint32_t u32ReportWidth;
        uint32_t u32ReportHeight;
    };
    const Case acase[] = {
        {"4:4:4", TJSAMP_444, false, 301, 211},
        {"4:2:0", TJSAMP_420, false, 301, 211},
        {"gray", TJSAMP_GRAY, true, 301, 211},
        {"larger than its report", TJSAMP_444, false, 280, 150},
    };
    const uint32_t u32Width = 301;
    const uint32_t u32Height = 211;
    const std::vector<uint8_t> vecPage = ScannedRgb(u32Width, u32Height, 3);
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        tjhandle hCompress = tjInitCompress();
        unsigned char *pu8Jpeg = nullptr;
        unsigned long ulJpeg = 0;
        ASSERT_EQ(tjCompress2(hCompress, vecPage.data(), (int)u32Width, 0, (int)u32Height, TJPF_RGB, &pu8Jpeg, &ulJpeg, c.iSubsamp, 85, 0), 0);
        tjDestroy(hCompress);
        const std::vector<uint8_t> vecJpeg(pu8Jpeg, pu8Jpeg + ulJpeg);
        tjFree(pu8Jpeg);
        WriteBytes(folder.File("page.jpg"), vecJpeg);

        // The whole page at once, cut to the report's size.
        const int iPixel = c.blGray ? 1 : 3;
        std::vector<uint8_t> vecDecoded((size_t)u32Width * u32Height * iPixel);
        tjhandle hDecompress = tjInitDecompress();
        ASSERT_EQ(tjDecompress2(hDecompress, vecJpeg.data(), (unsigned long)vecJpeg.size(), vecDecoded.data(), (int)u32Width, 0, (int)u32Height,
                                c.blGray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT),
                  0);
        tjDestroy(hDecompress);
        std::vector<uint8_t> vecExpected((size_t)c.u32ReportWidth * c.u32ReportHeight * 3);
        ASSERT_EQ(MrtImageTransform(vecDecoded.data(), (uint64_t)u32Width * iPixel, c.blGray, vecExpected.data(), (uint64_t)c.u32ReportWidth * 3,
                                    c.u32ReportWidth, c.u32ReportHeight, folder.File(MRT_PROFILE_ADOBERGB), 1),
                  0);
        if (!c.blGray)
        {
            std::vector<uint8_t> vecCut;
            for (uint32_t y = 0; y < c.u32ReportHeight; y++)
            {
                vecCut.insert(vecCut.end(), vecDecoded.begin() + (ptrdiff_t)y * u32Width * 3, vecDecoded.begin() + (ptrdiff_t)(y * u32Width + c.u32ReportWidth) * 3);
            }
            EXPECT_TRUE(LcmsRgb(vecCut, folder.File(MRT_PROFILE_ADOBERGB)) == vecExpected);
        }

        MrtImageRequest req = Request(folder.File("page.jpg"), MrtPixels::Rgb24, c.u32ReportWidth, c.u32ReportHeight, vecJpeg.size(), folder);
        req.blInputJpeg = true;
        MrtImageResult res;
        std::string strError;
        // Decoded and converted on one thread, and beside each other on two.
        for (unsigned uThreads : {1u, 2u})
        {
            req.uThreads = uThreads;
            ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
            EXPECT_EQ(res.mrtpixels, MrtPixels::Rgb24);
            EXPECT_TRUE(ReadBlock(res.strOutputName) == vecExpected) << uThreads << " threads";
            MrtImageRelease(res);
        }

        // Bi-level: a row's bit is set where the decoded pixel is light.
        req.uThreads = 2;
        req.blBitonal = true;
        ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
        EXPECT_EQ(res.mrtpixels, MrtPixels::Bw);
        const std::vector<uint8_t> vecBw = ReadBlock(res.strOutputName);
        const uint32_t u32Stride = (c.u32ReportWidth + 7) / 8;
        ASSERT_EQ(vecBw.size(), (size_t)u32Stride * c.u32ReportHeight);
        size_t sizetDiffer = 0;
        for (uint32_t y = 0; y < c.u32ReportHeight; y++)
        {
            for (uint32_t x = 0; x < c.u32ReportWidth; x++)
            {
                const uint8_t *p = &vecDecoded[((size_t)y * u32Width + x) * iPixel];
                const unsigned uLum = c.blGray ? p[0] : (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
                const bool blWhite = (vecBw[(size_t)y * u32Stride + x / 8] >> (7 - x % 8)) & 1;
                sizetDiffer += blWhite != (uLum >= 128) ? 1 : 0;
            }
        }
        EXPECT_EQ(sizetDiffer, 0u);
        MrtImageRelease(res);

        // A damaged stream fails exactly where the whole-page decode fails
        // (a warning of the decoder counts as an error there), and leaves no
        // output: cut short, a marker in the middle of the data, stray bytes
        // before the end.
        for (const char *szBroken : {"cut short", "marker inside", "stray bytes"})
        {
            SCOPED_TRACE(szBroken);
            std::vector<uint8_t> vecBroken = vecJpeg;
            const std::string strBroken = szBroken;
            if (strBroken == "cut short")
            {
                vecBroken.resize(vecBroken.size() / 2);
            }
            else if (strBroken == "marker inside")
            {
                vecBroken.insert(vecBroken.begin() + (ptrdiff_t)(vecBroken.size() * 3 / 5), {0xFF, 0xD4});
            }
            else
            {
                vecBroken.insert(vecBroken.end() - 2, {0x11, 0x22, 0x33});
            }
            std::vector<uint8_t> vecWhole((size_t)u32Width * u32Height * iPixel);
            tjhandle h = tjInitDecompress();
            const bool blWholeFails = tjDecompress2(h, vecBroken.data(), (unsigned long)vecBroken.size(), vecWhole.data(), (int)u32Width, 0,
                                                    (int)u32Height, c.blGray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0;
            tjDestroy(h);
            if (strBroken != "stray bytes")
            {
                EXPECT_TRUE(blWholeFails);
            }
            WriteBytes(folder.File("broken.jpg"), vecBroken);
            MrtImageRequest reqBroken = Request(folder.File("broken.jpg"), MrtPixels::Rgb24, c.u32ReportWidth, c.u32ReportHeight, vecBroken.size(), folder);
            reqBroken.blInputJpeg = true;
            MrtImageResult resBroken;
            strError.clear();
            EXPECT_EQ(MrtImageProcess(reqBroken, resBroken, strError) != 0, blWholeFails) << strError;
            if (blWholeFails)
            {
                EXPECT_NE(strError.find("JPEG input not"), std::string::npos) << strError;
                EXPECT_TRUE(resBroken.strOutputName.empty());
            }
            MrtImageRelease(resBroken);
        }
    }
}

// A baseline TIFF of 8-bit RGB rows in one strip, as a scanner's page.
void WriteRgbTiff(const std::string &a_strPath, const std::vector<uint8_t> &a_vecRgb, uint32_t a_u32Width, uint32_t a_u32Height)
{
    std::vector<uint8_t> vec = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t u) { vec.push_back((uint8_t)u); vec.push_back((uint8_t)(u >> 8)); };
    auto u32 = [&](uint32_t u) { u16(u & 0xFFFF); u16(u >> 16); };
    const uint32_t u32Entries = 9;
    const uint32_t u32Bps = 8 + 2 + u32Entries * 12 + 4;
    const uint32_t u32Data = u32Bps + 6;
    u16(u32Entries);
    auto entry = [&](uint32_t u32Tag, uint32_t u32Type, uint32_t u32Count, uint32_t u32Value) { u16(u32Tag); u16(u32Type); u32(u32Count); u32(u32Value); };
    entry(256, 4, 1, a_u32Width);
    entry(257, 4, 1, a_u32Height);
    entry(258, 3, 3, u32Bps);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, u32Data);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, a_u32Height);
    entry(279, 4, 1, (uint32_t)a_vecRgb.size());
    u32(0);
    u16(8);
    u16(8);
    u16(8);
    vec.insert(vec.end(), a_vecRgb.begin(), a_vecRgb.end());
    WriteBytes(a_strPath, vec);
}

// The pixel bytes of an uncompressed little-endian TIFF, its strips in order.
std::vector<uint8_t> TiffPixels(const std::vector<uint8_t> &a_vec)
{
    auto u16 = [&](size_t pos) { return pos + 2 <= a_vec.size() ? (uint32_t)a_vec[pos] | ((uint32_t)a_vec[pos + 1] << 8) : 0u; };
    auto u32 = [&](size_t pos) { return u16(pos) | (u16(pos + 2) << 16); };
    std::vector<uint8_t> vecPixels;
    if (a_vec.size() < 8 || a_vec[0] != 'I')
    {
        return vecPixels;
    }
    const size_t posIfd = u32(4);
    std::vector<uint32_t> vecOffsets;
    std::vector<uint32_t> vecCounts;
    for (uint32_t i = 0; i < u16(posIfd); i++)
    {
        const size_t pos = posIfd + 2 + 12 * i;
        const uint32_t u32Tag = u16(pos);
        const uint32_t u32Type = u16(pos + 2);
        const uint32_t u32Count = u32(pos + 4);
        if (u32Tag != 273 && u32Tag != 279)
        {
            continue;
        }
        const size_t sizetItem = u32Type == 3 ? 2 : 4;
        const size_t posValues = u32Count * sizetItem <= 4 ? pos + 8 : u32(pos + 8);
        std::vector<uint32_t> &vecInto = u32Tag == 273 ? vecOffsets : vecCounts;
        for (uint32_t k = 0; k < u32Count; k++)
        {
            vecInto.push_back(sizetItem == 2 ? u16(posValues + 2 * k) : u32(posValues + 4 * k));
        }
    }
    for (size_t k = 0; k < vecOffsets.size() && k < vecCounts.size(); k++)
    {
        if ((size_t)vecOffsets[k] + vecCounts[k] <= a_vec.size())
        {
            vecPixels.insert(vecPixels.end(), a_vec.begin() + vecOffsets[k], a_vec.begin() + vecOffsets[k] + vecCounts[k]);
        }
    }
    return vecPixels;
}

// Every 24-bit colour through the engine and through Little CMS's own tificc
// with the same output profile file, the same input space and intent: not
// one byte may differ, so a reader that converts with the profile the image
// embeds gets the engine's numbers.
TEST(MrtImage, EveryColourEqualsTificcWithTheSameProfileFile)
{
#if defined(__SANITIZE_THREAD__)
    // 2 x 16.7 million colours compared byte by byte: minutes under the thread
    // checker and nothing for it to see (one thread); the other builds run it.
    GTEST_SKIP() << "the whole-cube comparison runs in the builds without the thread checker";
#endif
    ASSERT_TRUE(NeedTool("tificc", "liblcms2-utils"));
    Folder folder;
    const uint32_t u32Side = 4096;
    std::vector<uint8_t> vecCube((size_t)u32Side * u32Side * 3);
    for (size_t i = 0; i < (size_t)u32Side * u32Side; i++)
    {
        vecCube[3 * i] = (uint8_t)(i >> 16);
        vecCube[3 * i + 1] = (uint8_t)(i >> 8);
        vecCube[3 * i + 2] = (uint8_t)i;
    }
    WriteBytes(folder.File("cube.rgb"), vecCube);
    WriteRgbTiff(folder.File("cube.tif"), vecCube, u32Side, u32Side);
    for (MrtSpace mrtspace : {MrtSpace::AdobeRgb, MrtSpace::ProPhoto})
    {
        const char *szProfile = mrtspace == MrtSpace::ProPhoto ? MRT_PROFILE_PROPHOTO : MRT_PROFILE_ADOBERGB;
        SCOPED_TRACE(szProfile);
        MrtImageRequest req = Request(folder.File("cube.rgb"), MrtPixels::Rgb24, u32Side, u32Side, vecCube.size(), folder);
        req.mrtspace = mrtspace;
        MrtImageResult res;
        std::string strError;
        ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
        const std::vector<uint8_t> vecEngine = ReadBlock(res.strOutputName);
        MrtImageRelease(res);
        const std::string strOut = folder.File(std::string("tificc_") + szProfile + ".tif");
        // 16.7 million colours: seconds, longer on a loaded machine. Two
        // profiles, each run perhaps twice, end well within ctest's limit.
        ASSERT_EQ(RunTool("tificc -t1 '-i*sRGB' '-o" + folder.File(szProfile) + "' '" + folder.File("cube.tif") + "' '" + strOut + "'", nullptr, 30), 0);
        const std::vector<uint8_t> vecTificc = TiffPixels(ReadBytes(strOut));
        ASSERT_EQ(vecTificc.size(), vecEngine.size());
        size_t sizetDiffer = 0;
        for (size_t i = 0; i < vecEngine.size(); i++)
        {
            sizetDiffer += vecEngine[i] != vecTificc[i] ? 1 : 0;
        }
        EXPECT_EQ(sizetDiffer, 0u);
    }
}

// The output is a sealed memory file behind a link file of the process's own
// name, made exclusively: a link planted where a name falls is passed over
// and nothing is written through it; the release removes the link file.
TEST(MrtImage, OutputIsMemoryBehindALinkMadeExclusively)
{
    Folder folder;
    const uint32_t u32Width = 64;
    const uint32_t u32Height = 8;
    std::vector<uint8_t> vec((size_t)u32Width * u32Height * 3, 0x80);
    WriteBytes(folder.File("in.rgb"), vec);
    const MrtImageRequest req = Request(folder.File("in.rgb"), MrtPixels::Rgb24, u32Width, u32Height, vec.size(), folder);
    MrtImageResult res;
    std::string strError;
    ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
    const std::string strLink((const char *)ReadBytes(res.strOutputName).data());
    EXPECT_EQ(strLink.rfind("<osmem>", 0), 0u) << strLink;
    EXPECT_NE(strLink.find("<maxsize>" + std::to_string(vec.size()) + "</maxsize>"), std::string::npos) << strLink;
    EXPECT_EQ(ReadBlock(res.strOutputName).size(), vec.size());
    // The next names of this process, planted as links to a file of the victim.
    const size_t posNumber = res.strOutputName.rfind('_') + 1;
    const unsigned long long ullNext = std::stoull(res.strOutputName.substr(posNumber)) + 1;
    WriteBytes(folder.File("victim"), {'v'});
    for (unsigned long long ull = ullNext; ull < ullNext + 2; ull++)
    {
        const std::string strPlanted = res.strOutputName.substr(0, posNumber) + std::to_string(ull) + ".raw";
        ASSERT_EQ(symlink(folder.File("victim").c_str(), strPlanted.c_str()), 0);
    }
    MrtImageResult resNext;
    ASSERT_EQ(MrtImageProcess(req, resNext, strError), 0) << strError;
    EXPECT_EQ(resNext.strOutputName, res.strOutputName.substr(0, posNumber) + std::to_string(ullNext + 2) + ".raw");
    EXPECT_EQ(ReadBytes(folder.File("victim")), std::vector<uint8_t>{'v'});
    const std::string strReleased = res.strOutputName;
    MrtImageRelease(res);
    EXPECT_NE(access(strReleased.c_str(), F_OK), 0);
    MrtImageRelease(resNext);
}

// A JPEG output is saved as it is: its JFIF segment says the page's
// resolution (dots an inch, the same both ways), as the output report does,
// and ImageMagick reads it so; a resolution beyond 16 bits goes in dots a
// centimetre. The codec's own segment says "no unit, 1:1", 1 dot an inch.
TEST(MrtImage, AJpegOutputSaysItsResolutionInItsJfifSegment)
{
    Folder folder;
    const bool blIdentify = NeedTool("identify", "imagemagick");
    const struct
    {
        uint32_t u32Dpi;
        uint64_t u64Units; // width and height in 1/1200 inch
        uint8_t u8Unit;
        uint32_t u32Density;
        const char *szIdentify;
    } acase[] = {
        {300, 256, 1, 300, "300 300 PixelsPerInch"},
        {72, 1200, 1, 72, "72 72 PixelsPerInch"},
        {1200, 64, 1, 1200, "1200 1200 PixelsPerInch"},
        {100000, 1, 2, 39370, "39370 39370 PixelsPerCentimeter"},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.u32Dpi);
        const uint32_t u32Side = (uint32_t)(c.u64Units * c.u32Dpi / 1200);
        std::vector<uint8_t> vec((size_t)u32Side * u32Side * 3);
        for (size_t i = 0; i < vec.size(); i++)
        {
            vec[i] = (uint8_t)(i * 7);
        }
        WriteBytes(folder.File("in.rgb"), vec);
        MrtImageRequest req = Request(folder.File("in.rgb"), MrtPixels::Rgb24, 0, 0, vec.size(), folder);
        req.u64WidthUnits = c.u64Units;
        req.u64HeightUnits = c.u64Units;
        req.u32Dpi = c.u32Dpi;
        req.blJpeg = true;
        MrtImageResult res;
        std::string strError;
        ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
        ASSERT_TRUE(res.blJpeg);
        const std::vector<uint8_t> vecJpeg = ReadBlock(res.strOutputName);
        MrtImageRelease(res);
        ASSERT_GT(vecJpeg.size(), 20u);
        // Start of image, then the JFIF segment first.
        EXPECT_EQ(vecJpeg[0], 0xFF);
        EXPECT_EQ(vecJpeg[1], 0xD8);
        EXPECT_EQ(vecJpeg[2], 0xFF);
        EXPECT_EQ(vecJpeg[3], 0xE0);
        EXPECT_EQ(std::string((const char *)vecJpeg.data() + 6, 5), std::string("JFIF", 5));
        EXPECT_EQ(vecJpeg[13], c.u8Unit);
        EXPECT_EQ((vecJpeg[14] << 8) | vecJpeg[15], (int)c.u32Density);
        EXPECT_EQ((vecJpeg[16] << 8) | vecJpeg[17], (int)c.u32Density);
        if (blIdentify)
        {
            WriteBytes(folder.File("out.jpg"), vecJpeg);
            std::string strIdentify;
            EXPECT_EQ(0, RunTool("identify -format '%x %y %U' '" + folder.File("out.jpg") + "' 2>&1", &strIdentify));
            EXPECT_EQ(strIdentify, c.szIdentify);
        }
    }
}

TEST(MrtImage, GrayStaysNeutralAndBitonalThresholds)
{
    Folder folder;
    const uint32_t u32Width = 16;
    const uint32_t u32Height = 2;
    // Gray ramp in the first row, black and white halves in the second.
    std::vector<uint8_t> vec(u32Width * u32Height);
    for (uint32_t x = 0; x < u32Width; x++)
    {
        vec[x] = (uint8_t)(x * 17);
        vec[u32Width + x] = x < 8 ? 0 : 255;
    }
    WriteBytes(folder.File("in.gray"), vec);
    MrtImageResult res;
    std::string strError;
    MrtImageRequest req = Request(folder.File("in.gray"), MrtPixels::Gray8, u32Width, u32Height, vec.size(), folder);
    ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
    EXPECT_EQ(res.mrtpixels, MrtPixels::Rgb24);
    const std::vector<uint8_t> vecRgb = ReadBlock(res.strOutputName);
    ASSERT_EQ(vecRgb.size(), vec.size() * 3);
    for (size_t i = 0; i < vec.size(); i++)
    {
        EXPECT_LE(std::abs((int)vecRgb[3 * i] - (int)vecRgb[3 * i + 1]), 1) << i;
        EXPECT_LE(std::abs((int)vecRgb[3 * i + 1] - (int)vecRgb[3 * i + 2]), 1) << i;
    }
    EXPECT_EQ(vecRgb[0], 0);
    EXPECT_EQ(vecRgb[3 * 15], 255);

    MrtImageRelease(res);
    req.blBitonal = true;
    ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
    EXPECT_EQ(res.mrtpixels, MrtPixels::Bw);
    EXPECT_TRUE(res.strProfilePath.empty());
    const std::vector<uint8_t> vecBw = ReadBlock(res.strOutputName);
    ASSERT_EQ(vecBw.size(), 4u);
    // Row 1: 0..119 black, 136.. white; row 2: black half, white half.
    EXPECT_EQ(vecBw[0], 0x00);
    EXPECT_EQ(vecBw[1], 0xFF);
    EXPECT_EQ(vecBw[2], 0x00);
    EXPECT_EQ(vecBw[3], 0xFF);
}

TEST(MrtImage, BadInputsAreRefused)
{
    Folder folder;
    WriteBytes(folder.File("in.rgb"), std::vector<uint8_t>(100 * 3 * 10));
    struct Case
    {
        const char *szWhat;
        void (*pfnChange)(MrtImageRequest &);
        const char *szError;
    };
    const Case acase[] = {
        {"no resolution", [](MrtImageRequest &r) { r.u32Dpi = 0; }, "bad resolution"},
        {"no width", [](MrtImageRequest &r) { r.u64WidthUnits = 0; }, "bad image size"},
        {"huge", [](MrtImageRequest &r) { r.u64HeightUnits = 1ull << 40; }, "bad image size"},
        {"block too small", [](MrtImageRequest &r) { r.u64Size = 100000; }, "the report says"},
        {"rows too short", [](MrtImageRequest &r) { r.u64WidthUnits = 101 * 4; }, "rows shorter"},
        {"missing block", [](MrtImageRequest &r) { r.strInputName += ".none"; }, "cannot open input"},
        {"not a JPEG", [](MrtImageRequest &r) { r.blInputJpeg = true; }, "JPEG input not readable"},
    };
    for (const Case &c : acase)
    {
        MrtImageRequest req = Request(folder.File("in.rgb"), MrtPixels::Rgb24, 100, 10, 3000, folder);
        c.pfnChange(req);
        MrtImageResult res;
        std::string strError;
        EXPECT_NE(MrtImageProcess(req, res, strError), 0) << c.szWhat;
        EXPECT_NE(strError.find(c.szError), std::string::npos) << c.szWhat << ": " << strError;
    }
}
} // namespace
