// An A4 page at 300 ppi in 24-bit colour (2480 x 3508 x 3 = 26,099,520 bytes),
// measured side by side with its peers:
// - saved as an uncompressed single-strip TIFF through COsImage (input block to
//   output block through moving views, the pipeline's way, and with file output
//   through write()), through libtiff (TIFFWriteEncodedStrip from the mapped
//   input), and with a plain write() of the same bytes as the floor;
// - saved as JPEG through COsImage (the writer copies the JPEG stream) against
//   TurboJPEG encoding the page at quality 90 and a plain write() of the stream;
// - saved as the batch saves an engine output: the page in a memory file
//   behind an <osmem> link, as the engine leaves it, with the processor time
//   of the save (all threads) beside its time;
// - for both saves, the least any save from a file can do: the input file's
//   bytes read and written to a new file (pread, then write);
// - read back from a saved TIFF into a block through COsImage (Open and
//   GetImageData), through libtiff (TIFFReadEncodedStrip) and with read().
// Every save starts from no file: the old one is removed outside the timing.
// For figures: --benchmark_min_time=2 --benchmark_repetitions=5 (medians).
// The files go to $VELLUM_BENCH_DIR, else /tmp; bench_image_dd.sh times dd on
// the same sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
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

// The page: a gradient with some noise.
const std::vector<uint8_t> &Page()
{
    static const std::vector<uint8_t> s_vec = [] {
        std::vector<uint8_t> vec(kBytes);
        uint32_t u32 = 1;
        for (uint64_t ii = 0; ii < kBytes; ii++)
        {
            u32 = u32 * 1103515245u + 12345u;
            vec[ii] = (uint8_t)((ii / 3 % kWidth) / 10 + ((u32 >> 24) & 7));
        }
        return vec;
    }();
    return s_vec;
}

void WriteWhole(const std::string &a_str, const void *a_pv, size_t a_size)
{
    FILE *pfile = fopen(a_str.c_str(), "wb");
    if (!pfile || fwrite(a_pv, 1, a_size, pfile) != a_size)
    {
        fprintf(stderr, "cannot write %s\n", a_str.c_str());
        exit(1);
    }
    fclose(pfile);
}

// The raw page as the input block of the TIFF writer.
const std::string &InputPath()
{
    static const std::string s_str = [] {
        const std::string str = Folder() + "/vellum_bench_a4.raw";
        WriteWhole(str, Page().data(), Page().size());
        return str;
    }();
    return s_str;
}

// The page encoded once by TurboJPEG at quality 90: the JPEG writer's input.
const std::vector<uint8_t> &JpegStream()
{
    static const std::vector<uint8_t> s_vec = [] {
        std::vector<uint8_t> vec;
        tjhandle h = tjInitCompress();
        unsigned char *pu8 = nullptr;
        unsigned long ulSize = 0;
        if (!h || tjCompress2(h, Page().data(), (int)kWidth, 0, (int)kHeight, TJPF_RGB, &pu8, &ulSize, TJSAMP_420, 90, 0) != 0)
        {
            fprintf(stderr, "TurboJPEG failed\n");
            exit(1);
        }
        vec.assign(pu8, pu8 + ulSize);
        tjFree(pu8);
        tjDestroy(h);
        return vec;
    }();
    return s_vec;
}

const std::string &JpegInputPath()
{
    static const std::string s_str = [] {
        const std::string str = Folder() + "/vellum_bench_a4_in.jpg";
        WriteWhole(str, JpegStream().data(), JpegStream().size());
        return str;
    }();
    return s_str;
}

std::string ReportImage(const char *a_szCompression, const std::string &a_strInput, uint64_t a_u64Size)
{
    char szReport[1024];
    // Width and height in 1/1200 inch, as the description carries them.
    snprintf(szReport, sizeof(szReport),
             "<reportimage><compressionmode>%s</compressionmode><imagefilename>%s</imagefilename>"
             "<imageformat>rgb_24</imageformat><imagewidth>%u</imagewidth><imageheight>%u</imageheight>"
             "<imagesize>%llu</imagesize><imageresolutionx>300_dpi</imageresolutionx></reportimage>",
             a_szCompression, a_strInput.c_str(), kWidth * 4, kHeight * 4, (unsigned long long)a_u64Size);
    return szReport;
}

// Removes the last save's file outside the timing, so that each save starts
// from no file.
void Unlink(benchmark::State &a_state, const std::string &a_str)
{
    a_state.PauseTiming();
    unlink(a_str.c_str());
    a_state.ResumeTiming();
}

void SetBytes(benchmark::State &a_state, uint64_t a_u64Bytes)
{
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)a_u64Bytes);
}

// a_state.range(0): 0 block output (the pipeline's way), 1 file output.
void BM_COsImageTiff(benchmark::State &a_state)
{
    const bool blFileOutput = a_state.range(0) != 0;
    const std::string strOut = Folder() + "/vellum_bench_cosimage.tif";
    const std::string strReport = ReportImage("none", InputPath(), kBytes);
    COsImage osimage;
    for (auto _ : a_state)
    {
        Unlink(a_state, strOut);
        if (osimage.Create(strOut.c_str(), strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, blFileOutput, true, 0, "", "", "", false) != 0)
        {
            a_state.SkipWithError("COsImage::Create failed");
            break;
        }
    }
    SetBytes(a_state, kBytes);
    unlink(strOut.c_str());
}

// The page in a sealed memory file behind an <osmem> link of this process, as
// the engine hands over its outputs: the link file's name, and the memory
// file's descriptor; both go away with the object.
class MemoryInput
{
public:
    MemoryInput() : m_str(Folder() + "/vellum_bench_a4_" + std::to_string((long)getpid()) + ".link")
    {
        m_iFd = memfd_create("osmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (m_iFd < 0 || pwrite(m_iFd, Page().data(), kBytes, 0) != (ssize_t)kBytes || fcntl(m_iFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        {
            fprintf(stderr, "cannot make the memory file\n");
            exit(1);
        }
        char szLink[256];
        const int iLen = snprintf(szLink, sizeof(szLink), "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%llu</maxsize></osmem>\n",
                                  (unsigned long long)getpid(), (void *)(intptr_t)m_iFd, (unsigned long long)kBytes);
        unlink(m_str.c_str());
        WriteWhole(m_str, szLink, (size_t)iLen + 1);
    }
    ~MemoryInput()
    {
        unlink(m_str.c_str());
        close(m_iFd);
    }
    MemoryInput(const MemoryInput &) = delete;
    MemoryInput &operator=(const MemoryInput &) = delete;
    const std::string &Path() const { return m_str; }

private:
    std::string m_str;
    int m_iFd = -1;
};

double ProcessCpuMs()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The batch's save of an engine output: the memory file into a new TIFF file.
// Counters: the median time and processor time (all threads) of a save in ms.
void BM_COsImageTiffFromMemory(benchmark::State &a_state)
{
    using Clock = std::chrono::steady_clock;
    const std::string strOut = Folder() + "/vellum_bench_frommemory.tif";
    const MemoryInput memoryinput;
    const std::string strReport = ReportImage("none", memoryinput.Path(), kBytes);
    COsImage osimage;
    std::vector<double> vecMs;
    std::vector<double> vecCpu;
    for (auto _ : a_state)
    {
        Unlink(a_state, strOut);
        const double dCpu = ProcessCpuMs();
        const Clock::time_point tp = Clock::now();
        if (osimage.Create(strOut.c_str(), strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false) != 0)
        {
            a_state.SkipWithError("COsImage::Create failed");
            break;
        }
        vecMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - tp).count());
        vecCpu.push_back(ProcessCpuMs() - dCpu);
    }
    SetBytes(a_state, kBytes);
    unlink(strOut.c_str());
    if (!vecMs.empty())
    {
        std::sort(vecMs.begin(), vecMs.end());
        std::sort(vecCpu.begin(), vecCpu.end());
        a_state.counters["save_ms"] = vecMs[vecMs.size() / 2];
        a_state.counters["cpu_ms"] = vecCpu[vecCpu.size() / 2];
    }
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
        Unlink(a_state, strOut);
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
    SetBytes(a_state, kBytes);
    munmap(pv, kBytes);
    close(iFd);
    unlink(strOut.c_str());
}

// One write() of the bytes into a new file.
bool PlainWrite(const std::string &a_str, const void *a_pv, size_t a_size)
{
    const int iOut = open(a_str.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool bl = iOut >= 0 && write(iOut, a_pv, a_size) == (ssize_t)a_size;
    if (iOut >= 0)
    {
        close(iOut);
    }
    return bl;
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
        Unlink(a_state, strOut);
        if (!PlainWrite(strOut, pv, kBytes))
        {
            a_state.SkipWithError("write failed");
        }
    }
    SetBytes(a_state, kBytes);
    munmap(pv, kBytes);
    close(iFd);
    unlink(strOut.c_str());
}

// The least a save from a file takes: its bytes read from the input file and
// written to a new one, through a buffer kept between saves, in pieces of 1 MiB
// (fewer calls; each piece still in the cache when written).
bool CopyOnce(const std::string &a_strIn, const std::string &a_strOut, uint64_t a_u64Bytes)
{
    static std::vector<uint8_t> s_vec(1u << 20);
    const int iIn = open(a_strIn.c_str(), O_RDONLY);
    const int iOut = open(a_strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool bl = iIn >= 0 && iOut >= 0;
    for (uint64_t u = 0; bl && u < a_u64Bytes; u += s_vec.size())
    {
        const size_t n = (size_t)std::min<uint64_t>(s_vec.size(), a_u64Bytes - u);
        bl = pread(iIn, s_vec.data(), n, (off_t)u) == (ssize_t)n && write(iOut, s_vec.data(), n) == (ssize_t)n;
    }
    if (iIn >= 0)
    {
        close(iIn);
    }
    if (iOut >= 0)
    {
        close(iOut);
    }
    return bl;
}

void PlainCopy(benchmark::State &a_state, const std::string &a_strIn, const std::string &a_strOut, uint64_t a_u64Bytes)
{
    for (auto _ : a_state)
    {
        Unlink(a_state, a_strOut);
        if (!CopyOnce(a_strIn, a_strOut, a_u64Bytes))
        {
            a_state.SkipWithError("copy failed");
            break;
        }
    }
    SetBytes(a_state, a_u64Bytes);
    unlink(a_strOut.c_str());
}

void BM_PlainCopy(benchmark::State &a_state)
{
    PlainCopy(a_state, InputPath(), Folder() + "/vellum_bench_copy.raw", kBytes);
}

// The JPEG writer copies the stream from its input block into the output.
void BM_COsImageJpeg(benchmark::State &a_state)
{
    const std::string strOut = Folder() + "/vellum_bench_cosimage.jpg";
    const std::string strReport = ReportImage("jpeg", JpegInputPath(), JpegStream().size());
    COsImage osimage;
    for (auto _ : a_state)
    {
        Unlink(a_state, strOut);
        if (osimage.Create(strOut.c_str(), strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false) != 0)
        {
            a_state.SkipWithError("COsImage::Create failed");
            break;
        }
    }
    SetBytes(a_state, JpegStream().size());
    unlink(strOut.c_str());
}

// TurboJPEG encoding the page at quality 90 and writing the stream.
void BM_TurboJpeg(benchmark::State &a_state)
{
    const std::string strOut = Folder() + "/vellum_bench_turbo.jpg";
    tjhandle h = tjInitCompress();
    unsigned char *pu8 = nullptr;
    unsigned long ulSize = 0;
    for (auto _ : a_state)
    {
        Unlink(a_state, strOut);
        if (tjCompress2(h, Page().data(), (int)kWidth, 0, (int)kHeight, TJPF_RGB, &pu8, &ulSize, TJSAMP_420, 90, 0) != 0 || !PlainWrite(strOut, pu8, ulSize))
        {
            a_state.SkipWithError("TurboJPEG failed");
            break;
        }
    }
    SetBytes(a_state, JpegStream().size());
    tjFree(pu8);
    tjDestroy(h);
    unlink(strOut.c_str());
}

// The floor of the JPEG save: one write() of the stream.
void BM_PlainWriteJpeg(benchmark::State &a_state)
{
    const std::string strOut = Folder() + "/vellum_bench_write.jpg";
    const std::vector<uint8_t> &vec = JpegStream();
    for (auto _ : a_state)
    {
        Unlink(a_state, strOut);
        if (!PlainWrite(strOut, vec.data(), vec.size()))
        {
            a_state.SkipWithError("write failed");
        }
    }
    SetBytes(a_state, vec.size());
    unlink(strOut.c_str());
}

void BM_PlainCopyJpeg(benchmark::State &a_state)
{
    PlainCopy(a_state, JpegInputPath(), Folder() + "/vellum_bench_copy.jpg", JpegStream().size());
}

// An A4 TIFF saved once by COsImage, for the readers.
const std::string &SavedTiff()
{
    static const std::string s_str = [] {
        const std::string str = Folder() + "/vellum_bench_saved.tif";
        COsImage osimage;
        if (osimage.Create(str.c_str(), ReportImage("none", InputPath(), kBytes).c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false) != 0)
        {
            fprintf(stderr, "cannot save %s\n", str.c_str());
            exit(1);
        }
        return str;
    }();
    return s_str;
}

// The pages read into, the same for every reader.
uint8_t *ReadBlock()
{
    static uint8_t *s_pu8 = static_cast<uint8_t *>(OsMemAlloc(kBytes, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true, nullptr));
    return s_pu8;
}

void BM_COsImageRead(benchmark::State &a_state)
{
    const std::string &str = SavedTiff();
    uint8_t *pu8 = ReadBlock();
    COsImage osimage;
    char szReport[4096];
    for (auto _ : a_state)
    {
        uint64_t u64Got = 0;
        EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_AUTO;
        if (osimage.Open(str.c_str(), szReport, sizeof(szReport), &eosimagefileformat) != 0 || osimage.GetImageData(pu8, 0, kBytes, &u64Got) != 0 || u64Got != kBytes)
        {
            a_state.SkipWithError("COsImage read failed");
            break;
        }
        osimage.Close(false, false, false);
    }
    SetBytes(a_state, kBytes);
}

void BM_LibtiffRead(benchmark::State &a_state)
{
    const std::string &str = SavedTiff();
    uint8_t *pu8 = ReadBlock();
    TIFFSetWarningHandler(nullptr);
    for (auto _ : a_state)
    {
        // "c": the strip as written, not chopped into rows.
        TIFF *ptiff = TIFFOpen(str.c_str(), "rc");
        if (!ptiff || TIFFReadEncodedStrip(ptiff, 0, pu8, (tmsize_t)kBytes) != (tmsize_t)kBytes)
        {
            a_state.SkipWithError("TIFFReadEncodedStrip failed");
            if (ptiff)
            {
                TIFFClose(ptiff);
            }
            break;
        }
        TIFFClose(ptiff);
    }
    SetBytes(a_state, kBytes);
}

// The floor of the read: one read() of the file's image bytes.
void BM_PlainRead(benchmark::State &a_state)
{
    const std::string &str = SavedTiff();
    uint8_t *pu8 = ReadBlock();
    struct stat st;
    if (stat(str.c_str(), &st) != 0 || (uint64_t)st.st_size < kBytes)
    {
        a_state.SkipWithError("no saved file");
        return;
    }
    const off_t offImage = (off_t)((uint64_t)st.st_size - kBytes);
    for (auto _ : a_state)
    {
        const int iFd = open(str.c_str(), O_RDONLY);
        if (iFd < 0 || pread(iFd, pu8, kBytes, offImage) != (ssize_t)kBytes)
        {
            a_state.SkipWithError("read failed");
        }
        if (iFd >= 0)
        {
            close(iFd);
        }
    }
    SetBytes(a_state, kBytes);
}

// Every kind of save and read once per iteration, one after the other, each
// timed alone (the removal of the last file outside the timing): all kinds see
// the same moments of a machine whose speed changes with its other work. The
// counters are the medians in milliseconds and the ratios the bounds are set
// on. Run with --benchmark_filter=SideBySide for figures.
void BM_SideBySide(benchmark::State &a_state)
{
    using Clock = std::chrono::steady_clock;
    const std::string strTiff = Folder() + "/vellum_bench_side.tif";
    const std::string strRaw = Folder() + "/vellum_bench_side.raw";
    const std::string strJpeg = Folder() + "/vellum_bench_side.jpg";
    const std::string strJpegWrite = Folder() + "/vellum_bench_side_write.jpg";
    const std::string strJpegCopy = Folder() + "/vellum_bench_side_copy.jpg";
    const std::string strTiffReport = ReportImage("none", InputPath(), kBytes);
    const std::string strJpegReport = ReportImage("jpeg", JpegInputPath(), JpegStream().size());
    const std::string &strSaved = SavedTiff();
    uint8_t *pu8Read = ReadBlock();
    const int iFd = open(InputPath().c_str(), O_RDONLY);
    void *pvPage = iFd >= 0 ? mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, iFd, 0) : MAP_FAILED;
    struct stat st;
    if (pvPage == MAP_FAILED || stat(strSaved.c_str(), &st) != 0 || (uint64_t)st.st_size < kBytes)
    {
        a_state.SkipWithError("no input");
        return;
    }
    const off_t offImage = (off_t)((uint64_t)st.st_size - kBytes);
    char szReport[4096];
    COsImage osimage;
    enum
    {
        TIFF_SAVE,
        TIFF_WRITE,
        JPEG_SAVE,
        JPEG_WRITE,
        JPEG_COPY,
        TIFF_READ,
        TIFF_PREAD,
        KINDS
    };
    const std::string *apstrOut[KINDS] = {&strTiff, &strRaw, &strJpeg, &strJpegWrite, &strJpegCopy, nullptr, nullptr};
    std::vector<double> avec[KINDS];
    auto fRun = [&](int a_iKind) {
        switch (a_iKind)
        {
        case TIFF_SAVE:
            return osimage.Create(strTiff.c_str(), strTiffReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false) == 0;
        case TIFF_WRITE:
            return PlainWrite(strRaw, pvPage, kBytes);
        case JPEG_SAVE:
            return osimage.Create(strJpeg.c_str(), strJpegReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, false, true, 0, "", "", "", false) == 0;
        case JPEG_WRITE:
            return PlainWrite(strJpegWrite, JpegStream().data(), JpegStream().size());
        case JPEG_COPY:
            return CopyOnce(JpegInputPath(), strJpegCopy, JpegStream().size());
        case TIFF_READ:
        {
            uint64_t u64Got = 0;
            EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_AUTO;
            const bool bl = osimage.Open(strSaved.c_str(), szReport, sizeof(szReport), &eosimagefileformat) == 0 && osimage.GetImageData(pu8Read, 0, kBytes, &u64Got) == 0 && u64Got == kBytes;
            osimage.Close(false, false, false);
            return bl;
        }
        default:
        {
            const int iIn = open(strSaved.c_str(), O_RDONLY);
            const bool bl = iIn >= 0 && pread(iIn, pu8Read, kBytes, offImage) == (ssize_t)kBytes;
            if (iIn >= 0)
            {
                close(iIn);
            }
            return bl;
        }
        }
    };
    int iRound = 0;
    for (auto _ : a_state)
    {
        for (int k = 0; k < KINDS; k++)
        {
            // A different kind goes first each round.
            const int iKind = (k + iRound) % KINDS;
            if (apstrOut[iKind])
            {
                unlink(apstrOut[iKind]->c_str());
            }
            const Clock::time_point tp = Clock::now();
            if (!fRun(iKind))
            {
                a_state.SkipWithError("a save or read failed");
                break;
            }
            avec[iKind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - tp).count());
        }
        iRound++;
    }
    double adMedian[KINDS] = {};
    for (int k = 0; k < KINDS; k++)
    {
        std::vector<double> &vec = avec[k];
        if (vec.empty())
        {
            return;
        }
        std::sort(vec.begin(), vec.end());
        adMedian[k] = vec[vec.size() / 2];
    }
    a_state.counters["tiff_save_ms"] = adMedian[TIFF_SAVE];
    a_state.counters["tiff_write_ms"] = adMedian[TIFF_WRITE];
    a_state.counters["tiff_ratio"] = adMedian[TIFF_SAVE] / adMedian[TIFF_WRITE];
    a_state.counters["jpeg_save_ms"] = adMedian[JPEG_SAVE];
    a_state.counters["jpeg_write_ms"] = adMedian[JPEG_WRITE];
    a_state.counters["jpeg_copy_ms"] = adMedian[JPEG_COPY];
    a_state.counters["jpeg_ratio_write"] = adMedian[JPEG_SAVE] / adMedian[JPEG_WRITE];
    a_state.counters["jpeg_ratio_copy"] = adMedian[JPEG_SAVE] / adMedian[JPEG_COPY];
    a_state.counters["read_ms"] = adMedian[TIFF_READ];
    a_state.counters["pread_ms"] = adMedian[TIFF_PREAD];
    a_state.counters["read_ratio"] = adMedian[TIFF_READ] / adMedian[TIFF_PREAD];
    for (const std::string *pstr : apstrOut)
    {
        if (pstr)
        {
            unlink(pstr->c_str());
        }
    }
    munmap(pvPage, kBytes);
    close(iFd);
}

BENCHMARK(BM_SideBySide)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COsImageTiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COsImageTiffFromMemory)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibtiffTiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COsImageJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurboJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopyJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COsImageRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibtiffRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
