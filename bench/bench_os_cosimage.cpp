// Writing an A4 page at 300 ppi in 24-bit colour (2480 x 3508, 26,100,480 bytes)
// as an uncompressed single-strip TIFF: through COsImage (input block to output
// block through moving views, and with file output through write()) and through libtiff (TIFFWriteEncodedStrip from
// the mapped input), with a plain write() of the same bytes as the floor. The
// files go to $VELLUM_BENCH_DIR, else /tmp; bench_image_dd.sh times dd on the
// same sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

#include "os_cosimage.h"
#include "os_cosmem.h"

namespace
{
const uint32_t kWidth = 2480;
const uint32_t kHeight = 3508;
const uint64_t kBytes = 3ull * kWidth * kHeight;

// The image writers' blocks belong to a live memory manager; no log.
COsMem *s_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);

std::string Folder()
{
    const char *sz = getenv("VELLUM_BENCH_DIR");
    return (sz && sz[0]) ? sz : "/tmp";
}

// The input page, made once: a gradient with some noise.
const std::string &InputPath()
{
    static const std::string s_str = [] {
        const std::string str = Folder() + "/vellum_bench_a4.raw";
        std::vector<uint8_t> vec(kBytes);
        uint32_t u32 = 1;
        for (uint64_t ii = 0; ii < kBytes; ii++)
        {
            u32 = u32 * 1103515245u + 12345u;
            vec[ii] = (uint8_t)((ii / 3 % kWidth) / 10 + ((u32 >> 24) & 7));
        }
        FILE *pfile = fopen(str.c_str(), "wb");
        if (!pfile || fwrite(vec.data(), 1, vec.size(), pfile) != vec.size())
        {
            fprintf(stderr, "cannot write %s\n", str.c_str());
            exit(1);
        }
        fclose(pfile);
        return str;
    }();
    return s_str;
}

void SetBytes(benchmark::State &a_state)
{
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)kBytes);
}

// a_state.range(0): 0 block output (the pipeline's way), 1 file output.
void BM_COsImageTiff(benchmark::State &a_state)
{
    const bool blFileOutput = a_state.range(0) != 0;
    const std::string strOut = Folder() + "/vellum_bench_cosimage.tif";
    char szReport[1024];
    snprintf(szReport, sizeof(szReport),
             "<reportimage><compressionmode>none</compressionmode><imagefilename>%s</imagefilename>"
             "<imageformat>rgb_24</imageformat><imagewidth>%u</imagewidth><imageheight>%u</imageheight>"
             "<imagesize>%llu</imagesize><imageresolutionx>300_dpi</imageresolutionx></reportimage>",
             InputPath().c_str(), kWidth * 4, kHeight * 4, (unsigned long long)kBytes);
    COsImage osimage;
    for (auto _ : a_state)
    {
        if (osimage.Create(strOut.c_str(), szReport, false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, blFileOutput, true, 0, "", "",
                           "", false) != 0)
        {
            a_state.SkipWithError("COsImage::Create failed");
            break;
        }
    }
    SetBytes(a_state);
    unlink(strOut.c_str());
}

void BM_LibtiffTiff(benchmark::State &a_state)
{
    const std::string strOut = Folder() + "/vellum_bench_libtiff.tif";
    const int iFd = open(InputPath().c_str(), O_RDONLY);
    void *pv = iFd >= 0 ? mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, iFd, 0) : MAP_FAILED;
    if (pv == MAP_FAILED)
    {
        a_state.SkipWithError("cannot map the input");
        return;
    }
    TIFFSetWarningHandler(nullptr);
    for (auto _ : a_state)
    {
        TIFF *ptiff = TIFFOpen(strOut.c_str(), "w");
        if (!ptiff)
        {
            a_state.SkipWithError("TIFFOpen failed");
            break;
        }
        TIFFSetField(ptiff, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(ptiff, TIFFTAG_IMAGELENGTH, kHeight);
        TIFFSetField(ptiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(ptiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(ptiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(ptiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(ptiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(ptiff, TIFFTAG_ROWSPERSTRIP, kHeight);
        TIFFSetField(ptiff, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(ptiff, TIFFTAG_YRESOLUTION, 300.0f);
        TIFFSetField(ptiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        if (TIFFWriteEncodedStrip(ptiff, 0, pv, (tmsize_t)kBytes) < 0)
        {
            a_state.SkipWithError("TIFFWriteEncodedStrip failed");
        }
        TIFFClose(ptiff);
    }
    SetBytes(a_state);
    munmap(pv, kBytes);
    close(iFd);
    unlink(strOut.c_str());
}

// The floor: the same bytes with one write() from the mapped input.
void BM_PlainWrite(benchmark::State &a_state)
{
    const std::string strOut = Folder() + "/vellum_bench_write.raw";
    const int iFd = open(InputPath().c_str(), O_RDONLY);
    void *pv = iFd >= 0 ? mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, iFd, 0) : MAP_FAILED;
    if (pv == MAP_FAILED)
    {
        a_state.SkipWithError("cannot map the input");
        return;
    }
    for (auto _ : a_state)
    {
        const int iOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (iOut < 0 || write(iOut, pv, kBytes) != (ssize_t)kBytes)
        {
            a_state.SkipWithError("write failed");
        }
        if (iOut >= 0)
        {
            close(iOut);
        }
    }
    SetBytes(a_state);
    munmap(pv, kBytes);
    close(iFd);
    unlink(strOut.c_str());
}

BENCHMARK(BM_COsImageTiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibtiffTiff)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
} // namespace
