// The least work a batch page needs, as a peer of the batch in
// bench/bench_batch.sh:
//
//   bench_leastwork run <output profile> <pages folder> <output folder> [pages in flight]
//       every *.jpg of the folder (a batch left unprocessed) read whole,
//       decoded with libjpeg-turbo at the engine's settings (accurate integer
//       IDCT, smooth upsampling, RGB out), converted from sRGB to the profile
//       (relative colorimetric) with Little CMS through a memo of the colours
//       already converted, and written as an uncompressed TIFF file embedding
//       the profile: under a hidden temporary name, fdatasync, renamed; the
//       folder synced at the end. 8 pages in flight unless told; each page on
//       one thread, a band of rows at a time. Prints the pages and the seconds.
//
//   bench_leastwork pixels <tiff file>...
//       one line a file: its size in pixels and a hash of its pixel bytes, so
//       that two programs' outputs can be checked equal whatever their names
//       and layout of strips.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <lcms2.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tiffio.h>
#include <unistd.h>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace
{
// Takes a folder of JPEG pages to TIFF files with as little work as the job allows, or prints
// fingerprints of TIFF files. Run lists the pages, makes one colour transform and starts workers
// that draw page numbers from a shared counter. Page carries one page through ReadAll, the
// decoder, Memo::Row and WriteAll to its renamed file. Each worker has its own buffers and Memo,
// while the page list, profile and transform are shared and stay unchanged until the workers are
// joined. After a failure, workers finish the page in hand and stop at their next check.
bool ReadAll(const std::string &a_strPath, std::vector<uint8_t> &a_vec)
{
    const int fd = open(a_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    struct stat st;
    bool bl = fstat(fd, &st) == 0;
    if (bl)
    {
        // The size is taken once, up front. An empty file therefore succeeds with an empty vector,
        // which is why Run tests the profile for that separately.
        a_vec.resize((size_t)st.st_size);
        size_t sizetDone = 0;
        while (bl && sizetDone < a_vec.size())
        {
            const ssize_t n = read(fd, a_vec.data() + sizetDone, a_vec.size() - sizetDone);
            // A signal interrupted the call before it read anything, so it is simply tried again.
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            // End of file before the expected size counts as a failure, so a file that shrank
            // meanwhile is not taken as whole.
            bl = n > 0;
            sizetDone += n > 0 ? (size_t)n : 0;
        }
    }
    close(fd);
    return bl;
}

// write may accept only part of the data, so this goes on from where it stopped until nothing is
// left. An empty block succeeds without a call.
bool WriteAll(int a_fd, const uint8_t *a_pu8, size_t a_sizet)
{
    while (a_sizet > 0)
    {
        const ssize_t n = write(a_fd, a_pu8, a_sizet);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        a_pu8 += n;
        a_sizet -= (size_t)n;
    }
    return true;
}

// Colours already converted: a colour met before is looked up, the misses of
// a row go through the transform together. Every byte is the transform's own.
class Memo
{
public:
    // 262,144 entries of 8 bytes, 2 MB for each worker. An empty entry has 0xFFFFFFFF as its
    // colour, which no 24-bit colour equals, so it cannot pass for a hit.
    Memo() : m_vecEntry(size_t(1) << 18, ~uint64_t(0)) {}
    void Row(cmsHTRANSFORM a_h, const uint8_t *a_pu8In, uint8_t *a_pu8Out, uint32_t a_u32Width)
    {
        // Sized for the worst case, a row in which no colour is known. A colour that is new and
        // occurs twice in the row is converted twice, because entries are stored only after the
        // scan.
        m_vecMissAt.resize(a_u32Width);
        m_vecMissIn.resize((size_t)a_u32Width * 3);
        m_vecMissOut.resize((size_t)a_u32Width * 3);
        uint32_t u32Misses = 0;
        for (uint32_t x = 0; x < a_u32Width; x++)
        {
            const uint8_t *p = a_pu8In + 3 * (size_t)x;
            // Red goes in the low byte: 10, 20, 30 becomes 0x1E140A.
            const uint32_t u32In = p[0] | (p[1] << 8) | (p[2] << 16);
            const uint64_t u64 = m_vecEntry[Place(u32In)];
            // Colours can share a place, so the whole input colour is compared. A clash costs a
            // conversion but never gives a wrong colour.
            if ((uint32_t)(u64 >> 32) == u32In)
            {
                uint8_t *pOut = a_pu8Out + 3 * (size_t)x;
                pOut[0] = (uint8_t)u64;
                pOut[1] = (uint8_t)(u64 >> 8);
                pOut[2] = (uint8_t)(u64 >> 16);
                continue;
            }
            // The misses are packed together for the transform; their columns are kept so that the
            // results find their way back.
            m_vecMissAt[u32Misses] = x;
            memcpy(&m_vecMissIn[3 * (size_t)u32Misses], p, 3);
            u32Misses++;
        }
        if (u32Misses == 0)
        {
            return;
        }
        cmsDoTransform(a_h, m_vecMissIn.data(), m_vecMissOut.data(), u32Misses);
        for (uint32_t k = 0; k < u32Misses; k++)
        {
            const uint8_t *pIn = &m_vecMissIn[3 * (size_t)k];
            const uint8_t *pOut = &m_vecMissOut[3 * (size_t)k];
            memcpy(a_pu8Out + 3 * (size_t)m_vecMissAt[k], pOut, 3);
            const uint32_t u32In = pIn[0] | (pIn[1] << 8) | (pIn[2] << 16);
            // Replaces whatever colour held this place before; the table never grows.
            m_vecEntry[Place(u32In)] = ((uint64_t)u32In << 32) | pOut[0] | (pOut[1] << 8) | (pOut[2] << 16);
        }
    }

private:
    // The product wraps at 32 bits and its top 18 bits are kept, so the result is always below the
    // table's 2^18 entries. Colour 1 lands at 162013. The shift and the table size have to change
    // together.
    static size_t Place(uint32_t a_u32) { return (size_t)((a_u32 * 0x9E3779B1u) >> 14); }
    std::vector<uint64_t> m_vecEntry; // colour in << 32 | colour out
    std::vector<uint32_t> m_vecMissAt;
    std::vector<uint8_t> m_vecMissIn;
    std::vector<uint8_t> m_vecMissOut;
};

// mgr has to stay the first member: libjpeg keeps only a pointer to it, and JpegExit casts that
// back to the whole struct.
struct JpegError
{
    jpeg_error_mgr mgr;
    jmp_buf jmp;
};

// libjpeg does not expect its error exit to return, and its default one ends the process. The jump
// lands at the mark in Page, which fails just that page.
void JpegExit(j_common_ptr a_pinfo)
{
    longjmp(((JpegError *)a_pinfo->err)->jmp, 1);
}

void Put16(std::vector<uint8_t> &a_vec, size_t a_pos, uint16_t a_u16)
{
    a_vec[a_pos] = (uint8_t)a_u16;
    a_vec[a_pos + 1] = (uint8_t)(a_u16 >> 8);
}
// Low byte first: 300 is written as 2C 01 00 00.
void Put32(std::vector<uint8_t> &a_vec, size_t a_pos, uint32_t a_u32)
{
    for (int i = 0; i < 4; i++)
    {
        a_vec[a_pos + i] = (uint8_t)(a_u32 >> (8 * i));
    }
}

// A little-endian TIFF header, one IFD and the profile: the pixels (one strip)
// follow at the returned block's end.
std::vector<uint8_t> TiffHead(uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Dpi, const std::vector<uint8_t> &a_vecProfile)
{
    // Has to match the number of tag calls below, as the offsets after the directory are worked
    // out from it.
    const uint16_t u16Tags = 14;
    const size_t posIfd = 8;
    // The two bytes are the entry count and the four the link to the next directory: 8 + 2 + 168 +
    // 4 = 182. The resolutions then start at 190 and the profile at 206.
    const size_t posExtra = posIfd + 2 + 12 * (size_t)u16Tags + 4;
    const size_t posBits = posExtra;         // 3 shorts
    const size_t posRes = posExtra + 8;      // 2 rationals
    const size_t posProfile = posExtra + 24; // the profile
    // Rounded up to a multiple of 16: a profile of 3144 bytes ends at 3350, and the pixels start
    // at 3360.
    const size_t posPixels = (posProfile + a_vecProfile.size() + 15) & ~size_t(15);
    std::vector<uint8_t> vec(posPixels, 0);
    vec[0] = 'I';
    vec[1] = 'I';
    Put16(vec, 2, 42);
    Put32(vec, 4, (uint32_t)posIfd);
    Put16(vec, posIfd, u16Tags);
    size_t pos = posIfd + 2;
    auto tag = [&](uint16_t a_u16Tag, uint16_t a_u16Type, uint32_t a_u32Count, uint32_t a_u32Value) {
        Put16(vec, pos, a_u16Tag);
        Put16(vec, pos + 2, a_u16Type);
        Put32(vec, pos + 4, a_u32Count);
        // A single short fills the first two bytes of the value field. Values longer than four
        // bytes do not fit there, so for these the callers pass an offset.
        if (a_u16Type == 3 && a_u32Count == 1)
        {
            Put16(vec, pos + 8, (uint16_t)a_u32Value);
        }
        else
        {
            Put32(vec, pos + 8, a_u32Value);
        }
        pos += 12;
    };
    const uint32_t u32Bytes = a_u32Width * 3 * a_u32Height;
    // TIFF wants the entries in ascending order of tag number, so a new one has to go in at its
    // place.
    tag(256, 4, 1, a_u32Width);
    tag(257, 4, 1, a_u32Height);
    tag(258, 3, 3, (uint32_t)posBits);
    tag(259, 3, 1, 1);
    tag(262, 3, 1, 2);
    tag(273, 4, 1, (uint32_t)posPixels);
    tag(277, 3, 1, 3);
    tag(278, 4, 1, a_u32Height);
    tag(279, 4, 1, u32Bytes);
    tag(282, 5, 1, (uint32_t)posRes);
    tag(283, 5, 1, (uint32_t)posRes + 8);
    tag(284, 3, 1, 1);
    tag(296, 3, 1, 2);
    tag(34675, 7, (uint32_t)a_vecProfile.size(), (uint32_t)posProfile);
    // A zero link says that no further directory follows.
    Put32(vec, pos, 0);
    for (int i = 0; i < 3; i++)
    {
        Put16(vec, posBits + 2 * i, 8);
    }
    for (int i = 0; i < 2; i++)
    {
        // A rational is a numerator and a denominator, here the dpi over 1.
        Put32(vec, posRes + 8 * i, a_u32Dpi);
        Put32(vec, posRes + 8 * i + 4, 1);
    }
    std::copy(a_vecProfile.begin(), a_vecProfile.end(), vec.begin() + (ptrdiff_t)posProfile);
    return vec;
}

struct Shared
{
    std::vector<std::string> vecPages;
    std::string strOut;
    std::vector<uint8_t> vecProfile;
    cmsHTRANSFORM h = nullptr;
    // Taking a number and raising the counter is one step, so no two workers get the same page. It
    // runs past the page count at the end, which is what stops the workers.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

// One page, start to end; false with a message on stderr.
bool Page(Shared &a_shared, const std::string &a_strName, std::vector<uint8_t> &a_vecJpeg, std::vector<uint8_t> &a_vecRows,
          std::vector<uint8_t> &a_vecOut, std::vector<uint8_t> &a_vecHead, Memo &a_memo)
{
    if (!ReadAll(a_strName, a_vecJpeg))
    {
        fprintf(stderr, "bench_leastwork: cannot read %s\n", a_strName.c_str());
        return false;
    }
    // For /in/p01.jpg the base is p01, giving p01.tif and the temporary .p01.tif.tmp. Both lie in
    // the same folder, so the rename stays within one file system.
    std::string strBase = a_strName.substr(a_strName.rfind('/') + 1);
    strBase = strBase.substr(0, strBase.rfind('.'));
    const std::string strFinal = a_shared.strOut + "/" + strBase + ".tif";
    const std::string strTemp = a_shared.strOut + "/." + strBase + ".tif.tmp";
    // Set past the jump's mark: volatile, so that the jump finds its value.
    volatile int fd = -1;
    jpeg_decompress_struct dinfo = {};
    JpegError error;
    dinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = JpegExit;
    // Errors raised by libjpeg from here on come back to this branch. The struct was zeroed above,
    // so destroying it works even if the error came before it was fully set up.
    if (setjmp(error.jmp))
    {
        jpeg_destroy_decompress(&dinfo);
        if (fd >= 0)
        {
            close(fd);
            unlink(strTemp.c_str());
        }
        fprintf(stderr, "bench_leastwork: %s does not decode\n", a_strName.c_str());
        return false;
    }
    jpeg_create_decompress(&dinfo);
    jpeg_mem_src(&dinfo, a_vecJpeg.data(), (unsigned long)a_vecJpeg.size());
    jpeg_read_header(&dinfo, TRUE);
    // Tested before the output is opened, so there is no temporary file to remove.
    if (dinfo.jpeg_color_space == JCS_GRAYSCALE)
    {
        jpeg_destroy_decompress(&dinfo);
        fprintf(stderr, "bench_leastwork: %s is gray; only colour pages are measured\n", a_strName.c_str());
        return false;
    }
    // Set between reading the header, which fills in defaults, and the start of decompression,
    // which fixes them.
    dinfo.out_color_space = JCS_EXT_RGB;
    dinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&dinfo);
    const uint32_t u32Width = dinfo.output_width;
    const uint32_t u32Height = dinfo.output_height;
    // Unit 1 means dots per inch. Any other unit, or a density of zero, gives 300.
    const uint32_t u32Dpi = dinfo.density_unit == 1 && dinfo.X_density ? dinfo.X_density : 300;
    const size_t sizetStride = (size_t)u32Width * 3;
    // Bounds the memory by the page's width, not its height: at 2480 pixels each of the two
    // buffers takes 64 x 7440 = 476,160 bytes.
    const uint32_t u32Band = 64;
    a_vecRows.resize(sizetStride * u32Band);
    a_vecOut.resize(sizetStride * u32Band);
    // O_EXCL makes the open fail if the temporary name is already there, instead of writing over
    // it.
    fd = open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Nothing with a destructor is made between the jump's mark and its end.
    a_vecHead = TiffHead(u32Width, u32Height, u32Dpi, a_shared.vecProfile);
    bool bl = fd >= 0 && WriteAll(fd, a_vecHead.data(), a_vecHead.size());
    while (bl && dinfo.output_scanline < u32Height)
    {
        const uint32_t u32First = dinfo.output_scanline;
        // The last band may be shorter: 3508 rows make 54 full bands and one of 52.
        const uint32_t u32Rows = std::min(u32Band, u32Height - u32First);
        JSAMPROW apRows[u32Band];
        uint32_t u32Done = 0;
        // The decoder may return fewer rows than asked for, so the row pointers are set up again
        // for those still to come.
        while (u32Done < u32Rows)
        {
            for (uint32_t k = u32Done; k < u32Rows; k++)
            {
                apRows[k - u32Done] = a_vecRows.data() + k * sizetStride;
            }
            const JDIMENSION n = jpeg_read_scanlines(&dinfo, apRows, u32Rows - u32Done);
            // Without this, a call that yields no rows would repeat forever. The jump takes the
            // same way out as a decoding error and removes the temporary file.
            if (n == 0)
            {
                longjmp(error.jmp, 1);
            }
            u32Done += n;
        }
        for (uint32_t k = 0; k < u32Rows; k++)
        {
            a_memo.Row(a_shared.h, a_vecRows.data() + k * sizetStride, a_vecOut.data() + k * sizetStride, u32Width);
        }
        bl = WriteAll(fd, a_vecOut.data(), sizetStride * u32Rows);
    }
    // libjpeg raises an error if finished before the last row was read, so after a failed write
    // the struct is only destroyed.
    if (bl)
    {
        jpeg_finish_decompress(&dinfo);
    }
    jpeg_destroy_decompress(&dinfo);
    // The data reaches the disk before the rename, so the final name does not appear on a file
    // whose contents could still be lost.
    bl = bl && fdatasync(fd) == 0;
    // close stands first in the condition so that it also runs after an earlier failure.
    bl = (fd >= 0 && close(fd) == 0) && bl;
    bl = bl && rename(strTemp.c_str(), strFinal.c_str()) == 0;
    if (!bl)
    {
        unlink(strTemp.c_str());
        fprintf(stderr, "bench_leastwork: cannot write %s: %s\n", strFinal.c_str(), strerror(errno));
    }
    return bl;
}

int Run(const char *a_szProfile, const char *a_szIn, const char *a_szOut, unsigned a_uInFlight)
{
    const auto tpStart = std::chrono::steady_clock::now();
    Shared shared;
    shared.strOut = a_szOut;
    if (!ReadAll(a_szProfile, shared.vecProfile) || shared.vecProfile.empty())
    {
        fprintf(stderr, "bench_leastwork: cannot read the profile %s\n", a_szProfile);
        return 1;
    }
    DIR *pdir = opendir(a_szIn);
    if (!pdir)
    {
        fprintf(stderr, "bench_leastwork: cannot list %s\n", a_szIn);
        return 1;
    }
    while (dirent *pent = readdir(pdir))
    {
        const std::string str = pent->d_name;
        // The match is case-sensitive, and a file named just ".jpg" is left out.
        if (str.size() > 4 && str.compare(str.size() - 4, 4, ".jpg") == 0)
        {
            shared.vecPages.push_back(std::string(a_szIn) + "/" + str);
        }
    }
    closedir(pdir);
    // readdir returns names in no set order; sorting gives the workers a fixed one.
    std::sort(shared.vecPages.begin(), shared.vecPages.end());
    cmsHPROFILE hIn = cmsCreate_sRGBProfile();
    cmsHPROFILE hOut = cmsOpenProfileFromMem(shared.vecProfile.data(), (cmsUInt32Number)shared.vecProfile.size());
    if (hIn && hOut)
    {
        // The workers call this one transform at the same time. The flag drops the cache of the
        // last colour that Little CMS would otherwise keep for it.
        shared.h = cmsCreateTransform(hIn, TYPE_RGB_8, hOut, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    }
    // The finished transform does not need the profiles any more, so they are closed whether or
    // not it could be made.
    if (hIn)
    {
        cmsCloseProfile(hIn);
    }
    if (hOut)
    {
        cmsCloseProfile(hOut);
    }
    if (!shared.h)
    {
        fprintf(stderr, "bench_leastwork: no transform to %s\n", a_szProfile);
        return 1;
    }
    std::vector<std::thread> vecThreads;
    // A count of 0, which atoi also returns for text that is no number, still gives one worker.
    for (unsigned u = 0; u < std::max(1u, a_uInFlight); u++)
    {
        vecThreads.emplace_back([&shared] {
            // Made once per worker: the buffers keep their capacity from page to page, and the
            // memo keeps the colours it has met.
            std::vector<uint8_t> vecJpeg, vecRows, vecOut, vecHead;
            Memo memo;
            for (size_t i; !shared.failed && (i = shared.next++) < shared.vecPages.size();)
            {
                if (!Page(shared, shared.vecPages[i], vecJpeg, vecRows, vecOut, vecHead, memo))
                {
                    shared.failed = true;
                }
            }
        });
    }
    // Joined before the transform is deleted, since the workers use it until they end.
    for (std::thread &t : vecThreads)
    {
        t.join();
    }
    cmsDeleteTransform(shared.h);
    // The renames themselves last only once the folder is synced.
    const int fdDir = open(a_szOut, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool blSynced = fdDir >= 0 && fsync(fdDir) == 0;
    if (fdDir >= 0)
    {
        close(fdDir);
    }
    if (shared.failed || !blSynced)
    {
        if (!blSynced)
        {
            fprintf(stderr, "bench_leastwork: cannot sync %s\n", a_szOut);
        }
        return 1;
    }
    // The time runs from before the profile was read until the folder was synced, and is printed
    // only when the whole batch succeeded.
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
    printf("pages %zu seconds %.3f\n", shared.vecPages.size(), dSeconds);
    return 0;
}

// Size and a hash of the pixel bytes, row by row, whatever the strips.
int Pixels(int a_iCount, char **a_aszFiles)
{
    TIFFSetWarningHandler(nullptr);
    for (int i = 0; i < a_iCount; i++)
    {
        TIFF *ptiff = TIFFOpen(a_aszFiles[i], "r");
        if (!ptiff)
        {
            fprintf(stderr, "bench_leastwork: %s is no TIFF file\n", a_aszFiles[i]);
            return 1;
        }
        uint32_t u32Width = 0, u32Height = 0;
        uint16_t u16Samples = 0, u16Bits = 0;
        TIFFGetField(ptiff, TIFFTAG_IMAGEWIDTH, &u32Width);
        TIFFGetField(ptiff, TIFFTAG_IMAGELENGTH, &u32Height);
        // The defaulted call fills in the standard's value of 1 when a file leaves the tag out.
        TIFFGetFieldDefaulted(ptiff, TIFFTAG_SAMPLESPERPIXEL, &u16Samples);
        TIFFGetFieldDefaulted(ptiff, TIFFTAG_BITSPERSAMPLE, &u16Bits);
        std::vector<uint8_t> vecRow((size_t)TIFFScanlineSize(ptiff));
        const size_t sizetRow = (size_t)u32Width * u16Samples * u16Bits / 8;
        uint64_t u64Hash = 1469598103934665603ull;
        // Guards the loop below, which reads sizetRow bytes out of a buffer sized by the library.
        bool bl = sizetRow <= vecRow.size();
        for (uint32_t y = 0; bl && y < u32Height; y++)
        {
            bl = TIFFReadScanline(ptiff, vecRow.data(), y, 0) == 1;
            for (size_t k = 0; bl && k < sizetRow; k++)
            {
                // Each byte is mixed in before the multiplication, so the result depends on the
                // order of the bytes as well as their values.
                u64Hash = (u64Hash ^ vecRow[k]) * 1099511628211ull;
            }
        }
        TIFFClose(ptiff);
        if (!bl)
        {
            fprintf(stderr, "bench_leastwork: %s does not read\n", a_aszFiles[i]);
            return 1;
        }
        // A line reads like 2480x3508x3 followed by 16 hex digits, the third number being the
        // samples per pixel.
        printf("%ux%ux%u %016llx\n", u32Width, u32Height, (unsigned)u16Samples, (unsigned long long)u64Hash);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "run") == 0)
    {
        return Run(argv[2], argv[3], argv[4], argc >= 6 ? (unsigned)atoi(argv[5]) : 8u);
    }
    if (argc >= 3 && strcmp(argv[1], "pixels") == 0)
    {
        return Pixels(argc - 2, argv + 2);
    }
    fprintf(stderr, "usage: bench_leastwork run <output profile> <pages folder> <output folder> [pages in flight]\n"
                    "       bench_leastwork pixels <tiff file>...\n");
    // Keeps wrong usage apart from a run that failed, which returns 1.
    return 2;
}
