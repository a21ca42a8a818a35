// Tests of the thumbnails' pictures: reading a saved file back with its
// checks, the JPEG decoder, the choice of reduction, the reduction itself
// (against ImageMagick's -sample), placing and drawing the picture, and the
// drawn thumbnail against ImageMagick's -scale of the same page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "display.h"
#include "imageprocessing.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "tifftestutil.h"
#include "twaininterface.h"
#include "ui_app.h"

using namespace tifftest;

namespace
{
// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller opens it again. Binary mode keeps line ends and zero bytes as given, and an
// earlier case's file of the same name is cut to nothing first.
void WriteFile(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream(a_strPath, std::ios::binary | std::ios::trunc) << a_strData;
}

// Builds the report's side of a comparison. Fields not named here stay zero, and the resolution is
// fixed at 300 since these cases vary size, depth and compression alone.
ImageHeader Header(uint32_t a_u32Width, uint32_t a_u32Height, uint16_t a_u16Bits, uint32_t a_u32Compression)
{
    ImageHeader imageheader = {};
    imageheader.u32Width = a_u32Width;
    imageheader.u32Height = a_u32Height;
    imageheader.u16BitsPerPixel = a_u16Bits;
    imageheader.u32Compression = a_u32Compression;
    imageheader.u32Resolution = 300;
    return imageheader;
}

// Owns the block that ReadImageFile hands back through &pv. It starts with no block and capacity
// 0, and passing the same object to a second read hands over the block and capacity of the first.
// It must not be copied: both copies would free the same block.
struct Buffer
{
    void *pv = nullptr;
    uint64_t u64Capacity = 0;
    uint64_t u64Read = 0;
    ~Buffer()
    {
        // A read that fails may leave no block behind, so the pointer is tested before it is
        // freed.
        if (pv)
        {
            OSMEMFREE(pv);
        }
    }
};

// Records what a display object draws.
class RecordingPainter : public UiPainter
{
public:
    void FillRect(const RECT &a_rect, uint32_t a_u32Rgb) override { m_vecFills.push_back({a_rect, a_u32Rgb}); }
    void DrawImage(const UiImage &a_uiimage, int32_t a_i32X, int32_t a_i32Y) override
    {
        // The far corner is computed from the image's own size, so a recorded entry shows both
        // where a picture was put and how large it was, and compares directly with an expected
        // rectangle.
        m_vecImages.push_back({a_i32X, a_i32Y, a_i32X + a_uiimage.Width(), a_i32Y + a_uiimage.Height()});
    }
    void DrawText(const char *, const RECT &, uint32_t) override {}
    std::vector<std::pair<RECT, uint32_t>> m_vecFills;
    std::vector<RECT> m_vecImages;
};

// RECT is a plain structure without a comparison operator, so the four sides are compared one by
// one.
bool SameRect(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string RectText(const RECT &a)
{
    return std::to_string(a.left) + "," + std::to_string(a.top) + "," + std::to_string(a.right) + "," + std::to_string(a.bottom);
}

// The thumbnail tests need the window layer's application (fonts, screen).
class DisplayTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(UiStartApplication(true)); }
    static void TearDownTestSuite()
    {
        // The picture buffer is shared by the display objects and reached through static
        // functions, so it is released once here, after the last test of the suite and before the
        // application stops.
        CDISPLAY::FreeSharedBuffer();
        UiStopApplication();
    }
};
} // namespace

// Each case fills a source with a known pattern, reduces it into a marked buffer, then works out
// for each output byte which source byte must be there.
TEST_F(DisplayTest, ScaleReduceCopiesOrPicksPixelsIntoBottomUpRows)
{
    struct Case
    {
        int32_t i32Bits, i32Factor, i32Width, i32Height;
        bool blKeep;
        // i32Row is the length of an output row in bytes, rounded up to a multiple of 4: 5 grey
        // pixels take 8 bytes, 3 colour pixels take 9 and are stored in 12.
        int32_t i32OutWidth, i32OutHeight, i32Row; // 0 rows: nothing written
    };
    const Case acase[] = {
        {8, 1, 5, 3, false, 5, 3, 8},      {8, 2, 5, 3, false, 5, 3, 8},  // the factor is not applied to grey
        {24, 1, 10, 2, false, 10, 2, 32},  {24, 1, 10, 2, true, 10, 2, 32}, // 30 of 32 bytes hold pixels
        {24, 2, 7, 5, false, 3, 2, 12},    {24, 2, 8, 4, true, 4, 2, 12},   // an odd last column and row are dropped
        {24, 3, 6, 6, false, 0, 0, 0},     {16, 1, 4, 4, false, 0, 0, 0},  // anything else writes nothing
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(std::to_string(c.i32Bits) + " bits, factor " + std::to_string(c.i32Factor) + ", " + std::to_string(c.i32Width) + "x" +
                     std::to_string(c.i32Height) + (c.blKeep ? " keep" : ""));
        // The 16-bit case also gets three bytes a pixel; its source is larger than needed, which
        // does not matter as nothing may be written for it.
        const int32_t i32Bpp = c.i32Bits == 8 ? 1 : 3;
        std::vector<uint8_t> vecSource((size_t)c.i32Width * c.i32Height * i32Bpp);
        for (size_t i = 0; i < vecSource.size(); i++)
        {
            // 13 is odd, so the values repeat only after 256 bytes and a pixel taken from a
            // neighbouring column or row shows up as a difference.
            vecSource[i] = (uint8_t)(i * 13 + 7);
        }
        // 0xEE marks bytes not yet written. The buffer is far larger than the largest output here,
        // 2 rows of 32 bytes, so the refused cases can check the whole of it for a stray write.
        std::vector<uint8_t> vecOut(4096, 0xEE);
        CDISPLAY::ScaleReduce(vecOut.data(), vecSource.data(), c.i32Bits, c.i32Factor, c.i32Width, c.i32Height, c.blKeep);
        if (c.i32Row == 0)
        {
            EXPECT_EQ(std::count(vecOut.begin(), vecOut.end(), 0xEE), 4096);
            continue;
        }
        for (int32_t k = 0; k < c.i32OutHeight; k++)
        {
            // k counts rows from the top of the picture while the memory starts with the bottom
            // row. With two rows of 32 bytes, the top row k = 0 lies at offset 32.
            const uint8_t *pu8Row = vecOut.data() + (size_t)(c.i32OutHeight - 1 - k) * c.i32Row;
            for (int32_t x = 0; x < c.i32OutWidth; x++)
            {
                // Halving takes the left pixel of the lower row in each block of 2 x 2. In the 7 x
                // 5 case, output pixel 2 of row 1 comes from column 4, row 3; column 6 and row 4
                // are not used.
                const int32_t i32Sx = c.i32Bits == 24 && c.i32Factor == 2 ? 2 * x : x;
                const int32_t i32Sy = c.i32Bits == 24 && c.i32Factor == 2 ? 2 * k + 1 : k;
                const uint8_t *pu8In = vecSource.data() + ((size_t)i32Sy * c.i32Width + i32Sx) * i32Bpp;
                for (int32_t b = 0; b < i32Bpp; b++)
                {
                    // Without blKeep a colour pixel's first and third bytes change places, turning
                    // red, green, blue into blue, green, red or back. Grey has a single byte, so
                    // there is nothing to swap.
                    const int32_t i32From = (i32Bpp == 3 && !c.blKeep) ? 2 - b : b;
                    ASSERT_EQ(pu8Row[x * i32Bpp + b], pu8In[i32From]) << "row " << k << " pixel " << x << " byte " << b;
                }
            }
            // The padding of a row is never written.
            for (int32_t i = c.i32OutWidth * i32Bpp; i < c.i32Row; i++)
            {
                EXPECT_EQ(pu8Row[i], 0xEE);
            }
        }
    }
}

// Integer division turns 4001 x 3001 into 2000 x 1500, and 2000 pixels of 3 bytes make 6000,
// already a multiple of 4. The rows carry no padding, which lets the test count bytes over the
// whole picture.
TEST_F(DisplayTest, AHalfSizeColourPageOf4001By3001HasRowsOf6000Bytes)
{
    CDISPLAY display;
    ASSERT_EQ(display.NewBitmap(4001 / 2, 3001 / 2, 24), 0);
    EXPECT_GE(CDISPLAY::SharedBufferSize(), 6000ull * 1500);
    std::vector<uint8_t> vecSource((size_t)4001 * 3001 * 3, 0x40);
    // The last column and row carry a mark that must not be picked.
    for (int y = 0; y < 3001; y++)
    {
        // Only the first byte of the last pixel is marked, which is enough: one picked mark lowers
        // the count below. The columns picked end at 3998 and the rows at 2999, so column 4000 and
        // row 3000 must stay unused.
        vecSource[((size_t)y * 4001 + 4000) * 3] = 0xFF;
    }
    memset(vecSource.data() + (size_t)3000 * 4001 * 3, 0xFF, 4001 * 3);
    // The buffer is shared and may hold an earlier picture, so it is cleared first; otherwise old
    // bytes of 0x40 could pass for newly written ones.
    memset(display.m_pBits, 0, 6000ull * 1500);
    CDISPLAY::ScaleReduce(display.m_pBits, vecSource.data(), 24, 2, 4001, 3001, false);
    // All 9,000,000 bytes must come from the unmarked part of the source. A wrong row length would
    // leave zeros and a wrong pick would bring in 0xFF.
    EXPECT_EQ(std::count(display.m_pBits, display.m_pBits + 6000ull * 1500, 0x40), 6000 * 1500);
    // The same size again reuses the buffer.
    const uint64_t u64Size = CDISPLAY::SharedBufferSize();
    uint8_t *pu8 = display.m_pBits;
    ASSERT_EQ(display.NewBitmap(2000, 1500, 24), 0);
    EXPECT_EQ(display.m_pBits, pu8);
    EXPECT_EQ(CDISPLAY::SharedBufferSize(), u64Size);
    // A picture past the display limit is refused, not allocated.
    EXPECT_EQ(display.NewBitmap(100000, 100000, 24), 1);
    // An empty side and a depth of 16 bits are refused with the same result, 1, as a size past the
    // limit.
    EXPECT_EQ(display.NewBitmap(0, 10, 24), 1);
    EXPECT_EQ(display.NewBitmap(10, 10, 16), 1);
}

// The table pins the limits: at 300 dpi in four windows a height of 149 stays whole while 150 is
// halved, and a width of 100 stays whole. A letter-sized page at 100 dpi is left alone even in
// eight windows, and a resolution of 0 halves the page even in one.
TEST_F(DisplayTest, ChooseReductionHalvesOnlyLargeColourPagesInFourOrEightWindows)
{
    struct Case
    {
        uint32_t u32Width, u32Height, u32Dpi;
        int32_t i32Windows;
        int32_t i32Factor;
    };
    const Case acase[] = {
        {2550, 3300, 300, 4, 2}, {2550, 3300, 300, 8, 2}, {2550, 3300, 300, 1, 1}, {2550, 3300, 300, 2, 1}, {850, 1100, 100, 4, 1},
        {850, 1100, 100, 8, 1},  {100, 3300, 300, 4, 1},  {2550, 149, 300, 4, 1},  {2550, 150, 300, 4, 2},  {2550, 3300, 0, 1, 2},
    };
    for (const Case &c : acase)
    {
        EXPECT_EQ(ChooseReduction(c.u32Width, c.u32Height, c.u32Dpi, 24, c.i32Windows), c.i32Factor)
            << c.u32Width << "x" << c.u32Height << " at " << c.u32Dpi << " in " << c.i32Windows;
    }
}

// Rectangles are left, top, right, bottom. In the last case the window is 100 x 50 at (10, 20):
// the full height gives a width of 75, the 25 columns left over move the picture by 12, and it
// spans 22 to 97.
TEST_F(DisplayTest, PictureIsCentredWithItsAspectKept)
{
    struct Case
    {
        RECT rect;
        int32_t i32Width, i32Height;
        RECT rectPlaced;
    };
    const Case acase[] = {
        {{0, 0, 200, 100}, 100, 50, {0, 0, 200, 100}},  // equal ratios: no offsets
        {{0, 0, 300, 100}, 100, 100, {100, 0, 200, 100}}, // wider window: moved right
        {{0, 0, 100, 301}, 100, 100, {0, 100, 100, 200}}, // taller window: moved down, halving toward zero
        {{10, 20, 110, 70}, 3, 2, {22, 20, 97, 70}},     // MulDiv(50, 3, 2) = 75, moved by 25 / 2
    };
    for (const Case &c : acase)
    {
        const RECT rect = CDISPLAY::PlaceIn(c.rect, c.i32Width, c.i32Height);
        EXPECT_TRUE(SameRect(rect, c.rectPlaced)) << RectText(rect);
    }
}

// The steps build on each other: one display and one painter serve the whole test, so the recorded
// lists grow and the indices below count the pictures since the start.
TEST_F(DisplayTest, ASmallerPictureAfterALargerOneWipesWhatItLeft)
{
    CDISPLAY display;
    RecordingPainter painter;
    display.Draw(painter, {0, 0, 100, 100});
    EXPECT_TRUE(painter.m_vecImages.empty()); // nothing held yet
    std::vector<uint8_t> vecPixels(64 * 64 * 3, 0x80);
    ASSERT_EQ(display.NewBitmap(64, 64, 24), 0);
    CDISPLAY::ScaleReduce(display.m_pBits, vecPixels.data(), 24, 1, 64, 64, true);
    // Set by hand between filling the bits and TakePicture. The second picture, also of 24 bits,
    // goes without setting it again.
    display.m_nBitCount = 24;
    ASSERT_TRUE(display.TakePicture(100, 100));
    display.Draw(painter, {0, 0, 100, 100});
    ASSERT_EQ(painter.m_vecImages.size(), 1u);
    // A square picture fills the square window completely, so no background shows and no fill is
    // expected after it.
    EXPECT_TRUE(SameRect(painter.m_vecImages[0], {0, 0, 100, 100}));
    EXPECT_TRUE(painter.m_vecFills.empty());
    // A wide picture next: its rectangle no longer covers the square.
    std::vector<uint8_t> vecWide(64 * 32 * 3, 0x20);
    ASSERT_EQ(display.NewBitmap(64, 32, 24), 0);
    CDISPLAY::ScaleReduce(display.m_pBits, vecWide.data(), 24, 1, 64, 32, true);
    ASSERT_TRUE(display.TakePicture(100, 100));
    display.Draw(painter, {0, 0, 100, 100});
    // One fill of the whole window is expected, drawn because the earlier square reached beyond
    // the new picture, rather than separate strips above and below it.
    ASSERT_EQ(painter.m_vecFills.size(), 1u);
    EXPECT_TRUE(SameRect(painter.m_vecFills[0].first, {0, 0, 100, 100}));
    EXPECT_EQ(painter.m_vecFills[0].second, DISPLAY_GREY);
    // 64 x 32 in a window 100 wide becomes 100 x 50; the 50 rows left over are split, giving 25 to
    // 75.
    EXPECT_TRUE(SameRect(painter.m_vecImages[1], {0, 25, 100, 75}));
    // A repaint at another size scales the kept picture, not the page.
    display.Draw(painter, {0, 0, 50, 50});
    // The same picture in 50 x 50 becomes 50 x 25. Half of the 25 rows left over is 12 after
    // rounding down, so it spans 12 to 37.
    EXPECT_TRUE(SameRect(painter.m_vecImages[2], {0, 12, 50, 37}));
    EXPECT_EQ(display.Shown().Width(), 50);
}

// ReadImageFile is called with mode 0, which returns the bytes of the TIFF's single strip rather
// than the whole file. Each bad directory must give result 0 and its own log line.
TEST_F(DisplayTest, ReadImageFileChecksTheTiffDirectoryAgainstTheFile)
{
    TempDir tempdir;
    struct Case
    {
        const char *szName;
        TiffLayout layout;
        int32_t i32Result;
        // A null szLog marks the case that must succeed; the others stop after their log line is
        // found.
        const char *szLog;
    };
    // The offset 0x7FFFFFF0 lies 15 below the largest signed 32-bit number, so adding a strip's
    // length to it in 32 bits would wrap and could look like a place inside the file.
    const Case acase[] = {
        {"good", TiffLayout(), 1, nullptr},
        {"big-endian", {.blBigEndian = true}, 0, "Not II..."},
        {"two strips", {.u32Strips = 2}, 0, "More than one strip offset... 2"},
        {"strip past the end", {.i64StripBytes = 100000}, 0, "TIFF strip outside the file..."},
        {"offset past the end", {.i64StripOffset = 0x7FFFFFF0}, 0, "TIFF strip outside the file..."},
        // A strip that starts inside the 8-byte header, or none named, would
        // show the header's bytes as pixels.
        {"strip at 0", {.i64StripOffset = 0}, 0, "TIFF strip overlaps the header... 0"},
        {"strip at 4", {.i64StripOffset = 4}, 0, "TIFF strip overlaps the header... 4"},
        {"strip at 7", {.i64StripOffset = 7}, 0, "TIFF strip overlaps the header... 7"},
        {"no strip named", {.blNoStripOffsets = true}, 0, "TIFF strip overlaps the header... 0"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // A new capture for each case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture logcapture(0x85);
        std::string strPixels;
        WriteFile(tempdir.File("t.tif"), MakeTiff(c.layout, &strPixels));
        Buffer buffer;
        ImageFileInfo info = {};
        EXPECT_EQ(ReadImageFile(tempdir.File("t.tif").c_str(), &buffer.pv, 0, &buffer.u64Read, &buffer.u64Capacity, &info), c.i32Result);
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog));
            continue;
        }
        // Asserted rather than expected, because the comparison below reads strPixels.size() bytes
        // and would run past a shorter result.
        ASSERT_EQ(buffer.u64Read, strPixels.size());
        EXPECT_EQ(memcmp(buffer.pv, strPixels.data(), strPixels.size()), 0);
        // The exact capacity holds because the buffer started empty: the read allocates the
        // strip's size plus the fixed spare.
        EXPECT_EQ(buffer.u64Capacity, strPixels.size() + DISPLAY_BUFFERSPARE);
        EXPECT_EQ(info.u32Width, 4u);
        EXPECT_EQ(info.u32SamplesPerPixel, 3u);
        EXPECT_EQ(info.u32BitsPerSample, 8u);
        const ImageHeader imageheader = Header(4, 3, 24, 1);
        EXPECT_TRUE(CheckUncompressedImage(&imageheader, &info, buffer.u64Read));
    }
    // A missing file fails at once with Windows' error 2.
    LogCapture logcapture(0x85);
    Buffer buffer;
    EXPECT_EQ(ReadImageFile(tempdir.File("none.tif").c_str(), &buffer.pv, 0, &buffer.u64Read, &buffer.u64Capacity), 0);
    // The log line carries the path and then the system's error number, each in angle brackets.
    EXPECT_TRUE(logcapture.Contains("CreateFile failed...<" + tempdir.File("none.tif") + "> <2>"));
    EXPECT_EQ(buffer.u64Read, 0u);
}

// Two stages are kept apart: the read itself must succeed for each file, so a refusal can only
// come from CheckUncompressedImage comparing the report, the directory and the number of bytes
// read.
TEST_F(DisplayTest, TheBytesOfAnUncompressedPageMustBeThePageOfTheReport)
{
    TempDir tempdir;
    struct Case
    {
        const char *szName;
        TiffLayout layout;
        ImageHeader imageheader;
        bool blShown;
    };
    TiffLayout layoutShort;
    // Strip length and data are both 20 bytes, so the file agrees with itself and the read
    // succeeds. The shortage shows only against the page of the report, 4 x 3 x 3 = 36 bytes.
    layoutShort.u32Pixels = 20; // the file ends inside the pixels
    layoutShort.i64StripBytes = 20;
    TiffLayout layoutGrey;
    layoutGrey.u16Samples = 1;
    TiffLayout layoutPlanar;
    layoutPlanar.u16Planar = 2;
    TiffLayout layoutPackBits;
    // 32773 is TIFF's code for PackBits; such a strip holds packed bytes that cannot be shown as
    // pixels.
    layoutPackBits.u16Compression = 32773;
    // Bytes that mean other pixels than the system's: grey with white at 0,
    // grey through a colour map, colour as YCbCr.
    TiffLayout layoutMinIsWhite = layoutGrey;
    layoutMinIsWhite.i32Photometric = 0;
    TiffLayout layoutPalette = layoutGrey;
    layoutPalette.i32Photometric = 3;
    TiffLayout layoutYCbCr;
    layoutYCbCr.i32Photometric = 6;
    // Sizes decide some cases: a report 5 pixels wide needs 45 bytes against 36, and grey on both
    // sides needs 12. In the last, 2^31 x 2^31 pixels come to 0 in 32-bit arithmetic and, at 3
    // bytes each, pass the signed 64-bit range, so the limit must hold before any such product is
    // trusted.
    const Case acase[] = {
        {"whole", TiffLayout(), Header(4, 3, 24, 1), true},
        {"truncated", layoutShort, Header(4, 3, 24, 1), false},
        {"wider report", TiffLayout(), Header(5, 3, 24, 1), false},
        {"grey file, colour report", layoutGrey, Header(4, 3, 24, 1), false},
        {"grey both", layoutGrey, Header(4, 3, 8, 1), true},
        {"planar", layoutPlanar, Header(4, 3, 24, 1), false},
        {"compressed", layoutPackBits, Header(4, 3, 24, 1), false},
        {"grey, white at 0", layoutMinIsWhite, Header(4, 3, 8, 1), false},
        {"palette", layoutPalette, Header(4, 3, 8, 1), false},
        {"YCbCr", layoutYCbCr, Header(4, 3, 24, 1), false},
        {"bitonal", TiffLayout(), Header(4, 3, 1, 1), false},
        {"beyond the limit", TiffLayout(), Header(1u << 31, 1u << 31, 24, 1), false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        WriteFile(tempdir.File("t.tif"), MakeTiff(c.layout));
        Buffer buffer;
        ImageFileInfo info = {};
        // Asserted, since the check below would otherwise judge an info structure that was never
        // filled.
        ASSERT_EQ(ReadImageFile(tempdir.File("t.tif").c_str(), &buffer.pv, 0, &buffer.u64Read, &buffer.u64Capacity, &info), 1);
        EXPECT_EQ(CheckUncompressedImage(&c.imageheader, &info, buffer.u64Read), c.blShown);
    }
}

namespace
{
// Closes the handle that holds the file when the second attempt is due: the
// violation is resolved by the other handle, never by how long anything took.
struct HeldFile
{
    COsFile osfile;
    int32_t i32Waits = 0;
    // Static, so it can serve as a plain function pointer; the object it works on arrives through
    // a_pv.
    static void Wait(int32_t a_i32Attempt, uint32_t a_u32Ms, void *a_pv)
    {
        HeldFile *p = (HeldFile *)a_pv;
        p->i32Waits++;
        // The expected waits are 10, 20, 30 and 40 ms for the first four attempts and 100 ms from
        // the fifth on.
        EXPECT_EQ(a_u32Ms, a_i32Attempt <= 4 ? (uint32_t)a_i32Attempt * 10 : 100u);
        if (a_i32Attempt == 2)
        {
            p->osfile.Close();
        }
    }
};
} // namespace

TEST_F(DisplayTest, AFileHeldElsewhereIsReadOnceTheOtherHandleLetsGo)
{
    TempDir tempdir;
    const std::string strPath = tempdir.File("held.jpg");
    // Mode 1 returns the file's bytes without decoding them, so any text will do.
    WriteFile(strPath, "not really a jpeg");
    HeldFile heldfile;
    // Opened without sharing, so the reader's own open fails with a sharing violation until this
    // handle is closed.
    ASSERT_EQ(heldfile.osfile.Open(strPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE), OS_STS_SUCCESS);
    SetReadImageWait(HeldFile::Wait, &heldfile);
    LogCapture logcapture(0x85 | 128);
    Buffer buffer;
    EXPECT_EQ(ReadImageFile(strPath.c_str(), &buffer.pv, 1, &buffer.u64Read, &buffer.u64Capacity), 1);
    // The hook holds a pointer to a local object of this test, so it is taken out as soon as the
    // read is over and before that object can go.
    SetReadImageWait(nullptr, nullptr);
    // Attempts 1 and 2 fail, the handle is closed during the second wait, and attempt 3 succeeds.
    // The violation is still logged once, not once for each failed attempt.
    EXPECT_EQ(heldfile.i32Waits, 2);
    EXPECT_EQ(logcapture.Count("Sharing violation detected...<" + strPath + ">"), 1u);
    EXPECT_EQ(logcapture.Count("Sharing violation resolved...<" + strPath + ">"), 1u);
    EXPECT_EQ(std::string((const char *)buffer.pv, buffer.u64Read), "not really a jpeg");

    // Held for good: 25 attempts, then error 32.
    HeldFile heldfileForGood;
    ASSERT_EQ(heldfileForGood.osfile.Open(strPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE), OS_STS_SUCCESS);
    // This hook counts but never closes the handle, so the reader has to give up by itself. The
    // lambda captures nothing, which lets it convert to a function pointer.
    SetReadImageWait([](int32_t, uint32_t, void *a_pv) { ((HeldFile *)a_pv)->i32Waits++; }, &heldfileForGood);
    EXPECT_EQ(ReadImageFile(strPath.c_str(), &buffer.pv, 1, &buffer.u64Read, &buffer.u64Capacity), 0);
    SetReadImageWait(nullptr, nullptr);
    // Waits fall between attempts, so 25 attempts make 24 of them.
    EXPECT_EQ(heldfileForGood.i32Waits, 24);
    EXPECT_TRUE(logcapture.Contains("CreateFile failed...<" + strPath + "> <32>"));
}

namespace
{
std::string Samples()
{
    return std::string(VELLUM_SOURCE_ROOT) + "/samples/batch";
}

// PSNR in dB of two PNG files by ImageMagick's compare.
double Psnr(const std::string &a_strA, const std::string &a_strB)
{
    std::string strOut;
    // compare prints its metric on standard error, hence the redirection, and exits with 1 when
    // the pictures merely differ.
    RunTool("compare -metric PSNR '" + a_strA + "' '" + a_strB + "' null: 2>&1", &strOut, kRunToolLimitS, 1);
    // Equal pictures have an infinite PSNR, printed as "inf"; 1000 stands for it and passes any
    // lower bound. Text that is no number becomes 0 through atof and so fails the caller's bound.
    if (strOut.find("inf") != std::string::npos)
    {
        return 1000;
    }
    return atof(strOut.c_str());
}
} // namespace

// The expected width, height and depth go in with the file, and a header that says otherwise makes
// the call return 0 instead of pixels of an unexpected size.
TEST_F(DisplayTest, JpegPagesDecodeOnlyWhenTheirHeaderIsTheReportsPage)
{
    ASSERT_TRUE(NeedTool("convert", "imagemagick"));
    const std::string strJpeg = ReadWholeFile(Samples() + "/000000001.A.jpg");
    ASSERT_FALSE(strJpeg.empty());
    // 7200 x 4800 twelve-hundredths at 300 dpi: 1800 x 1200 pixels.
    std::vector<uint8_t> vecOut(1800 * 1200 * 3);
    struct Case
    {
        const char *szName;
        int32_t i32Width, i32Height, i32Bits;
        uint64_t u64Room;
        int32_t i32Result;
    };
    const Case acase[] = {
        {"as reported", 1800, 1200, 24, vecOut.size(), 1},
        {"report wider", 1802, 1200, 24, vecOut.size(), 0},
        {"report grey", 1800, 1200, 8, vecOut.size(), 0},
        {"buffer too small", 1800, 1200, 24, vecOut.size() - 1, 0},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        // Width and height are passed by pointer and may be changed by the call, so each case
        // works on copies.
        int32_t i32Width = c.i32Width;
        int32_t i32Height = c.i32Height;
        uint64_t u64Decoded = 0;
        EXPECT_EQ(JpegDecompress(strJpeg.data(), strJpeg.size(), vecOut.data(), c.u64Room, &u64Decoded, &i32Width, &i32Height, c.i32Bits), c.i32Result);
        if (c.i32Result)
        {
            EXPECT_EQ(u64Decoded, vecOut.size());
            EXPECT_EQ(i32Width, 1800);
        }
    }
    uint64_t u64Decoded = 0;
    int32_t i32Width = 1800;
    int32_t i32Height = 1200;
    // Only the first 100 bytes of the file are offered, so decoding has to fail although the
    // expected size is right.
    EXPECT_EQ(JpegDecompress(strJpeg.data(), 100, vecOut.data(), vecOut.size(), &u64Decoded, &i32Width, &i32Height, 24), 0);
    // A width that is no multiple of 4 stays whole: rows of 1002 pixels.
    TempDir tempdir;
    ASSERT_EQ(RunTool("convert -size 1002x10 gradient:red-blue -quality 90 '" + tempdir.File("w.jpg") + "'"), 0);
    const std::string strWide = ReadWholeFile(tempdir.File("w.jpg"));
    i32Width = 1002;
    i32Height = 10;
    ASSERT_EQ(JpegDecompress(strWide.data(), strWide.size(), vecOut.data(), vecOut.size(), &u64Decoded, &i32Width, &i32Height, 24), 1);
    EXPECT_EQ(i32Width, 1002);
    // 1002 x 3 is 3006 bytes, no multiple of 4, yet the total is exactly 10 times that: decoded
    // rows follow each other without padding, unlike the rows of a bitmap.
    EXPECT_EQ(u64Decoded, 1002u * 10 * 3);
    // Blue, green, red: the top row starts red.
    EXPECT_LT(vecOut[0], 40);
    EXPECT_GT(vecOut[2], 200);
}

TEST_F(DisplayTest, TheHalfSizePageIsImageMagicksSampleAndTheThumbnailItsScale)
{
    ASSERT_TRUE(NeedTool("compare", "imagemagick"));
    for (const char *szPage : {"000000001.A", "000000001.B", "000000002.A", "000000002.B", "000000003.A", "000000003.B"})
    {
        SCOPED_TRACE(szPage);
        TempDir tempdir;
        const std::string strPath = Samples() + "/" + szPage + ".jpg";
        const std::string strJpeg = ReadWholeFile(strPath);
        std::string strSize;
        // The page's size comes from another program, so the decoder's header check is tested
        // against an independent reading.
        RunTool("identify -format '%w %h' '" + strPath + "'", &strSize);
        int32_t i32Width = 0;
        int32_t i32Height = 0;
        ASSERT_EQ(sscanf(strSize.c_str(), "%d %d", &i32Width, &i32Height), 2);
        std::vector<uint8_t> vecDecoded((size_t)i32Width * i32Height * 3);
        uint64_t u64Decoded = 0;
        ASSERT_EQ(JpegDecompress(strJpeg.data(), strJpeg.size(), vecDecoded.data(), vecDecoded.size(), &u64Decoded, &i32Width, &i32Height, 24), 1);
        CDISPLAY display;
        ASSERT_EQ(display.NewBitmap(i32Width / 2, i32Height / 2, 24), 0);
        CDISPLAY::ScaleReduce(display.m_pBits, vecDecoded.data(), 24, 2, i32Width, i32Height, true);
        display.m_nBitCount = 24;
        // The reduction as a picture, exactly.
        UiImage uiimageHalf;
        // The last argument is the row length rounded up to a multiple of 4: 874 pixels take 2622
        // bytes and are stored in 2624. Without the rounding each further row would be read from a
        // wrong place.
        ASSERT_TRUE(uiimageHalf.FromBottomUp(display.m_pBits, i32Width / 2, i32Height / 2, 24, ((i32Width / 2) * 3 + 3) & ~3));
        ASSERT_TRUE(uiimageHalf.SavePng(tempdir.File("half.png").c_str()));
        const std::string strSample = tempdir.File("sample.png");
        // The offset of 50 by 100 percent makes ImageMagick pick the left column and lower row of
        // each 2 x 2 block, the same pixel ScaleReduce takes; its default offset would pick
        // another row.
        ASSERT_EQ(RunTool("convert '" + strPath + "' -define sample:offset=50x100 -sample 50% 'PNG24:" + strSample + "'"), 0);
        std::string strAe;
        RunTool("compare -metric AE '" + tempdir.File("half.png") + "' '" + strSample + "' null: 2>&1", &strAe, kRunToolLimitS, 1);
        // AE counts the pixels that differ, so 0 means the two reductions are identical.
        EXPECT_EQ(atof(strAe.c_str()), 0.0) << strAe;
        // The thumbnail of a four-window layout: the same chain, then -scale.
        ASSERT_TRUE(display.TakePicture(383, 190));
        ASSERT_TRUE(display.Shown().SavePng(tempdir.File("thumb.png").c_str()));
        const std::string strScaled = tempdir.File("scaled.png");
        // The "!" makes ImageMagick use exactly this size instead of fitting the aspect itself, so
        // both pictures have equal dimensions when compared.
        const std::string strGeometry = std::to_string(display.Shown().Width()) + "x" + std::to_string(display.Shown().Height()) + "!";
        ASSERT_EQ(RunTool("convert '" + strSample + "' -scale " + strGeometry + " 'PNG24:" + strScaled + "'"), 0);
        // Both thumbnails start from the same half-size pixels, so only the final scaling can
        // differ. 40 dB leaves room for small rounding differences but not for a shift or swapped
        // colours.
        EXPECT_GE(Psnr(tempdir.File("thumb.png"), strScaled), 40.0);
    }
}
