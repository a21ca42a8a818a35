// A scanned A4 page at 300 ppi (2480 x 3508, colour) on its way to a
// thumbnail: ScaleReduce at factors 1 and 2, the whole display path of a JPEG
// page (decode, 2:1 reduction, the smooth copy for a four-window box), beside
// Qt's own QImage::scaled (fast to half size, smooth to the same box).
// bench_thumbnail_magick.sh puts ImageMagick's -sample and -scale beside them.
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstdint>
#include <turbojpeg.h>
#include <vector>

#include "display.h"
#include "imageprocessing.h"
#include "os_cosmem.h"
#include "twaininterface.h"

namespace
{
const int c_iWidth = 2480;
const int c_iHeight = 3508;
// The client area of one of four thumbnails in the window as first shown.
const int c_iBoxCx = 370;
const int c_iBoxCy = 185;

struct Page
{
    std::vector<uint8_t> vecRgb;
    std::vector<uint8_t> vecJpeg;
    Page() : vecRgb((size_t)c_iWidth * c_iHeight * 3)
    {
        // A page with detail everywhere: gradients and a fine pattern.
        for (int y = 0; y < c_iHeight; y++)
        {
            for (int x = 0; x < c_iWidth; x++)
            {
                uint8_t *p = &vecRgb[((size_t)y * c_iWidth + x) * 3];
                p[0] = (uint8_t)(x * 255 / c_iWidth);
                p[1] = (uint8_t)(y * 255 / c_iHeight);
                p[2] = (uint8_t)(((x / 7) ^ (y / 5)) & 0xFF);
            }
        }
        tjhandle tjhandleCompress = tjInitCompress();
        unsigned char *pu8Jpeg = nullptr;
        unsigned long ulJpeg = 0;
        tjCompress2(tjhandleCompress, vecRgb.data(), c_iWidth, 0, c_iHeight, TJPF_RGB, &pu8Jpeg, &ulJpeg, TJSAMP_420, 85, 0);
        vecJpeg.assign(pu8Jpeg, pu8Jpeg + ulJpeg);
        tjFree(pu8Jpeg);
        tjDestroy(tjhandleCompress);
    }
};

Page &ThePage()
{
    static Page s_page;
    return s_page;
}

void BM_ScaleReduce(benchmark::State &a_state)
{
    const int32_t i32Factor = (int32_t)a_state.range(0);
    CDISPLAY display;
    display.NewBitmap(c_iWidth / i32Factor, c_iHeight / i32Factor, 24);
    for (auto _ : a_state)
    {
        CDISPLAY::ScaleReduce(display.m_pBits, ThePage().vecRgb.data(), 24, i32Factor, c_iWidth, c_iHeight, false);
        benchmark::DoNotOptimize(display.m_pBits);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScaleReduce)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_QImageFastHalf(benchmark::State &a_state)
{
    const QImage image(ThePage().vecRgb.data(), c_iWidth, c_iHeight, c_iWidth * 3, QImage::Format_RGB888);
    for (auto _ : a_state)
    {
        QImage imageHalf = image.scaled(c_iWidth / 2, c_iHeight / 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        benchmark::DoNotOptimize(imageHalf.constBits());
    }
}
BENCHMARK(BM_QImageFastHalf)->Unit(benchmark::kMillisecond);

void BM_QImageSmoothToBox(benchmark::State &a_state)
{
    const QImage image(ThePage().vecRgb.data(), c_iWidth, c_iHeight, c_iWidth * 3, QImage::Format_RGB888);
    const RECT rect = CDISPLAY::PlaceIn({0, 0, c_iBoxCx, c_iBoxCy}, c_iWidth, c_iHeight);
    for (auto _ : a_state)
    {
        QImage imageBox = image.scaled(rect.right - rect.left, rect.bottom - rect.top, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        benchmark::DoNotOptimize(imageBox.constBits());
    }
}
BENCHMARK(BM_QImageSmoothToBox)->Unit(benchmark::kMillisecond);

// The window's whole path for a JPEG page: decode, reduce 2:1, keep a copy
// smooth-scaled to the thumbnail.
void BM_JpegDisplayPath(benchmark::State &a_state)
{
    ImageHeader imageheader = {};
    imageheader.u32Width = c_iWidth;
    imageheader.u32Height = c_iHeight;
    imageheader.u16BitsPerPixel = 24;
    imageheader.u32Compression = 2;
    imageheader.u32Resolution = 300;
    void *pvDecode = nullptr;
    uint64_t u64Decode = 0;
    CDISPLAY display;
    for (auto _ : a_state)
    {
        const void *pvPixels = nullptr;
        int32_t i32Width = 0;
        int32_t i32Height = 0;
        bool blKeepOrder = false;
        if (!DecodeForDisplay(imageheader, ThePage().vecJpeg.data(), ThePage().vecJpeg.size(), nullptr, &pvDecode, &u64Decode, &pvPixels, &i32Width, &i32Height,
                              &blKeepOrder) ||
            display.NewBitmap(i32Width / 2, i32Height / 2, 24) != 0)
        {
            a_state.SkipWithError("the page did not decode");
            break;
        }
        CDISPLAY::ScaleReduce(display.m_pBits, pvPixels, 24, 2, i32Width, i32Height, blKeepOrder);
        display.m_nBitCount = 24;
        display.TakePicture(c_iBoxCx, c_iBoxCy);
        benchmark::DoNotOptimize(display.Shown().Width());
    }
    if (pvDecode)
    {
        OSMEMFREE(pvDecode);
    }
}
BENCHMARK(BM_JpegDisplayPath)->Unit(benchmark::kMillisecond);
} // namespace
