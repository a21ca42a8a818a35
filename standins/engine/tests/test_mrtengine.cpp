// Tests of the engine's own parts: its XML reading and writing and its image
// work, without the protocol.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mrtimage.h"
#include "mrtxml.h"

namespace
{
class Folder
{
public:
    Folder()
    {
        char sz[] = "/tmp/mrttest.XXXXXX";
        m_str = mkdtemp(sz) ? sz : "/tmp";
    }
    ~Folder() { std::system(("rm -rf '" + m_str + "'").c_str()); }
    std::string File(const std::string &a_str) const { return m_str + "/" + a_str; }
    const std::string &Path() const { return m_str; }

private:
    std::string m_str;
};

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
    std::vector<uint8_t> vecOne(vecIn.size());
    ASSERT_EQ(MrtImageTransform(vecIn.data(), u32Width * 3, false, vecOne.data(), u32Width * 3, u32Width, u32Height, MrtSpace::ProPhoto, 1), 0);
    for (unsigned u : {2u, 3u, 8u, 64u})
    {
        std::vector<uint8_t> vec(vecIn.size());
        ASSERT_EQ(MrtImageTransform(vecIn.data(), u32Width * 3, false, vec.data(), u32Width * 3, u32Width, u32Height, MrtSpace::ProPhoto, u), 0);
        EXPECT_EQ(vec, vecOne) << u << " threads";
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
    const std::vector<uint8_t> vecRgb = ReadBytes(res.strOutputName);
    ASSERT_EQ(vecRgb.size(), vec.size() * 3);
    for (size_t i = 0; i < vec.size(); i++)
    {
        EXPECT_LE(std::abs((int)vecRgb[3 * i] - (int)vecRgb[3 * i + 1]), 1) << i;
        EXPECT_LE(std::abs((int)vecRgb[3 * i + 1] - (int)vecRgb[3 * i + 2]), 1) << i;
    }
    EXPECT_EQ(vecRgb[0], 0);
    EXPECT_EQ(vecRgb[3 * 15], 255);

    req.blBitonal = true;
    ASSERT_EQ(MrtImageProcess(req, res, strError), 0) << strError;
    EXPECT_EQ(res.mrtpixels, MrtPixels::Bw);
    EXPECT_TRUE(res.strProfilePath.empty());
    const std::vector<uint8_t> vecBw = ReadBytes(res.strOutputName);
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
