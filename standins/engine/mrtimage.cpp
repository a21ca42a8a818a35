#include "mrtimage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include <lcms2.h>

#include "mrtprofiles.h"

namespace
{
// One transform per input kind and output space, made on first use and kept
// for the process: building one costs far more than converting a page.
struct Transforms
{
    // Freed when the library is unloaded.
    ~Transforms()
    {
        for (auto &a : ah)
        {
            for (cmsHTRANSFORM &h : a)
            {
                if (h)
                {
                    cmsDeleteTransform(h);
                    h = nullptr;
                }
            }
        }
    }
    std::mutex mutex;
    cmsHTRANSFORM ah[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
};
Transforms s_transforms;

cmsHPROFILE MakeInputGray()
{
    // Gray pixels of the simulated scanner: sRGB's tone curve on a D65 white.
    const cmsFloat64Number adParams[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve *pcurve = cmsBuildParametricToneCurve(nullptr, 4, adParams);
    if (!pcurve)
    {
        return nullptr;
    }
    cmsCIExyY xyD65 = {0.3127, 0.3290, 1.0};
    cmsHPROFILE h = cmsCreateGrayProfile(&xyD65, pcurve);
    cmsFreeToneCurve(pcurve);
    return h;
}

cmsHTRANSFORM GetTransform(bool a_blGray, MrtSpace a_mrtspace)
{
    const int iIn = a_blGray ? 1 : 0;
    const int iOut = a_mrtspace == MrtSpace::ProPhoto ? 1 : 0;
    std::lock_guard<std::mutex> lock(s_transforms.mutex);
    cmsHTRANSFORM &h = s_transforms.ah[iIn][iOut];
    if (!h)
    {
        cmsHPROFILE hIn = a_blGray ? MakeInputGray() : MrtProfileCreateInputRgb();
        cmsHPROFILE hOut = iOut ? MrtProfileCreateProPhoto() : MrtProfileCreateAdobeRgb();
        if (hIn && hOut)
        {
            // No one-pixel cache: the transform is shared by the row threads.
            h = cmsCreateTransform(hIn, a_blGray ? TYPE_GRAY_8 : TYPE_RGB_8, hOut, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
        }
        if (hIn)
        {
            cmsCloseProfile(hIn);
        }
        if (hOut)
        {
            cmsCloseProfile(hOut);
        }
    }
    return h;
}

// A read-only mapping of the input block, whichever way it is backed.
class InputMap
{
public:
    ~InputMap()
    {
        if (m_pv && m_pv != MAP_FAILED)
        {
            munmap(m_pv, m_sizet);
        }
        if (m_fd >= 0)
        {
            close(m_fd);
        }
    }
    int Open(const std::string &a_strName, uint64_t a_u64Need, std::string &a_strError)
    {
        m_fd = open(a_strName.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
        {
            a_strError = "cannot open input <" + a_strName + "> " + strerror(errno);
            return 1;
        }
        struct stat st;
        if (fstat(m_fd, &st) != 0)
        {
            a_strError = "cannot read input <" + a_strName + ">";
            return 1;
        }
        // A block in memory leaves only a short link text in its named file.
        if (st.st_size > 0 && st.st_size < 256)
        {
            char sz[256] = {};
            const ssize_t n = pread(m_fd, sz, sizeof(sz) - 1, 0);
            if (n > 0 && strncmp(sz, "<osmem>", 7) == 0)
            {
                unsigned long long ullPid = 0;
                unsigned long long ullHandle = 0;
                const char *pPid = strstr(sz, "<pid>");
                const char *pHandle = strstr(sz, "<maphandle>");
                if (!pPid || !pHandle || sscanf(pPid + 5, "%llx", &ullPid) != 1 || sscanf(pHandle + 11, "%llx", &ullHandle) != 1)
                {
                    a_strError = "bad link in input <" + a_strName + ">";
                    return 1;
                }
                close(m_fd);
                const std::string strMemory = "/proc/" + std::to_string(ullPid) + "/fd/" + std::to_string(ullHandle);
                m_fd = open(strMemory.c_str(), O_RDONLY | O_CLOEXEC);
                if (m_fd < 0 || fstat(m_fd, &st) != 0)
                {
                    a_strError = "cannot open the memory of input <" + a_strName + ">";
                    return 1;
                }
            }
        }
        if ((uint64_t)st.st_size < a_u64Need || a_u64Need == 0)
        {
            a_strError = "input <" + a_strName + "> holds " + std::to_string((long long)st.st_size) + " bytes, the report says " +
                         std::to_string((unsigned long long)a_u64Need);
            return 1;
        }
        // Never past the end of the file.
        m_sizet = (size_t)a_u64Need;
        m_pv = mmap(nullptr, m_sizet, PROT_READ, MAP_SHARED, m_fd, 0);
        if (m_pv == MAP_FAILED)
        {
            m_pv = nullptr;
            a_strError = "cannot map input <" + a_strName + ">";
            return 1;
        }
        madvise(m_pv, m_sizet, MADV_SEQUENTIAL);
        return 0;
    }
    const uint8_t *Data() const { return (const uint8_t *)m_pv; }

private:
    int m_fd = -1;
    void *m_pv = nullptr;
    size_t m_sizet = 0;
};

// The output file: written under a temporary name and renamed when whole.
class OutputFile
{
public:
    ~OutputFile() { Abandon(); }
    uint8_t *Create(const std::string &a_strName, uint64_t a_u64Size, std::string &a_strError)
    {
        m_strName = a_strName;
        m_strTemp = a_strName + ".part";
        m_fd = open(m_strTemp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        if (m_fd < 0 || ftruncate(m_fd, (off_t)a_u64Size) != 0)
        {
            a_strError = "cannot create output <" + m_strTemp + "> " + strerror(errno);
            return nullptr;
        }
        m_sizet = (size_t)a_u64Size;
        m_pv = mmap(nullptr, m_sizet, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (m_pv == MAP_FAILED)
        {
            m_pv = nullptr;
            a_strError = "cannot map output <" + m_strTemp + ">";
            return nullptr;
        }
        return (uint8_t *)m_pv;
    }
    int Commit(std::string &a_strError)
    {
        Unmap();
        if (rename(m_strTemp.c_str(), m_strName.c_str()) != 0)
        {
            a_strError = "cannot rename output <" + m_strTemp + "> " + strerror(errno);
            return 1;
        }
        m_strTemp.clear();
        return 0;
    }
    void Abandon()
    {
        Unmap();
        if (!m_strTemp.empty())
        {
            unlink(m_strTemp.c_str());
            m_strTemp.clear();
        }
    }

private:
    void Unmap()
    {
        if (m_pv)
        {
            munmap(m_pv, m_sizet);
            m_pv = nullptr;
        }
        if (m_fd >= 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    std::string m_strName;
    std::string m_strTemp;
    int m_fd = -1;
    void *m_pv = nullptr;
    size_t m_sizet = 0;
};

int WriteWholeFile(const std::string &a_strName, const uint8_t *a_pu8, uint64_t a_u64, std::string &a_strError)
{
    // Under a temporary name, renamed when whole.
    const std::string strTemp = a_strName + ".part";
    const int fd = open(strTemp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        a_strError = "cannot create output <" + strTemp + "> " + strerror(errno);
        return 1;
    }
    uint64_t u64Done = 0;
    while (u64Done < a_u64)
    {
        const ssize_t n = write(fd, a_pu8 + u64Done, (size_t)std::min<uint64_t>(a_u64 - u64Done, 1u << 30));
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            a_strError = "cannot write output <" + strTemp + "> " + strerror(errno);
            close(fd);
            unlink(strTemp.c_str());
            return 1;
        }
        u64Done += (uint64_t)n;
    }
    close(fd);
    if (rename(strTemp.c_str(), a_strName.c_str()) != 0)
    {
        a_strError = "cannot rename output <" + strTemp + "> " + strerror(errno);
        unlink(strTemp.c_str());
        return 1;
    }
    return 0;
}

// The JPEG stream with the profile of its colour space in APP2 "ICC_PROFILE"
// segments after the JFIF header: the stream is saved as it is, so without
// them a reader would take Adobe RGB or ProPhoto pixels for sRGB.
bool JpegWithProfile(const uint8_t *a_pu8Jpeg, uint64_t a_u64Jpeg, const std::string &a_strProfile, std::vector<uint8_t> &a_vec, std::string &a_strError)
{
    std::vector<uint8_t> vecProfile;
    FILE *pfile = fopen(a_strProfile.c_str(), "rb");
    if (pfile)
    {
        uint8_t au8[4096];
        size_t sizet;
        while ((sizet = fread(au8, 1, sizeof(au8), pfile)) > 0)
        {
            vecProfile.insert(vecProfile.end(), au8, au8 + sizet);
        }
        fclose(pfile);
    }
    if (vecProfile.empty())
    {
        a_strError = "output profile not readable: " + a_strProfile;
        return false;
    }
    if (a_u64Jpeg < 4 || a_pu8Jpeg[0] != 0xFF || a_pu8Jpeg[1] != 0xD8)
    {
        a_strError = "JPEG output without its start";
        return false;
    }
    // After the start of image and the JFIF segment, when there is one.
    uint64_t u64Insert = 2;
    if (a_u64Jpeg > 6 && a_pu8Jpeg[2] == 0xFF && a_pu8Jpeg[3] == 0xE0)
    {
        u64Insert = 4 + (((uint64_t)a_pu8Jpeg[4] << 8) | a_pu8Jpeg[5]);
        if (u64Insert > a_u64Jpeg)
        {
            a_strError = "JPEG output with a broken header";
            return false;
        }
    }
    static const char s_szTag[] = "ICC_PROFILE";
    const size_t sizetChunk = 65533 - 2 - sizeof(s_szTag) - 2;
    const size_t sizetChunks = (vecProfile.size() + sizetChunk - 1) / sizetChunk;
    if (sizetChunks > 255)
    {
        a_strError = "output profile too large for JPEG";
        return false;
    }
    a_vec.clear();
    a_vec.reserve((size_t)a_u64Jpeg + vecProfile.size() + sizetChunks * 18);
    a_vec.insert(a_vec.end(), a_pu8Jpeg, a_pu8Jpeg + u64Insert);
    for (size_t i = 0; i < sizetChunks; i++)
    {
        const size_t sizetFirst = i * sizetChunk;
        const size_t sizetBytes = std::min(sizetChunk, vecProfile.size() - sizetFirst);
        const size_t sizetLength = 2 + sizeof(s_szTag) + 2 + sizetBytes;
        const uint8_t au8Head[] = {0xFF, 0xE2, (uint8_t)(sizetLength >> 8), (uint8_t)sizetLength};
        a_vec.insert(a_vec.end(), au8Head, au8Head + sizeof(au8Head));
        a_vec.insert(a_vec.end(), s_szTag, s_szTag + sizeof(s_szTag));
        a_vec.push_back((uint8_t)(i + 1));
        a_vec.push_back((uint8_t)sizetChunks);
        a_vec.insert(a_vec.end(), vecProfile.begin() + (ptrdiff_t)sizetFirst, vecProfile.begin() + (ptrdiff_t)(sizetFirst + sizetBytes));
    }
    a_vec.insert(a_vec.end(), a_pu8Jpeg + u64Insert, a_pu8Jpeg + a_u64Jpeg);
    return true;
}

// Runs a_f(first row, row count) over the rows, split among the threads.
template <class F>
void ForRows(uint32_t a_u32Height, unsigned a_uThreads, F a_f)
{
    unsigned uThreads = a_uThreads ? a_uThreads : std::max(1u, std::thread::hardware_concurrency());
    uThreads = std::min<unsigned>(uThreads, std::max<uint32_t>(1, a_u32Height / 16));
    if (uThreads <= 1)
    {
        a_f(0, a_u32Height);
        return;
    }
    std::vector<std::thread> vecthread;
    vecthread.reserve(uThreads - 1);
    const uint32_t u32Per = (a_u32Height + uThreads - 1) / uThreads;
    for (unsigned u = 1; u < uThreads; u++)
    {
        const uint32_t u32First = u * u32Per;
        if (u32First >= a_u32Height)
        {
            break;
        }
        vecthread.emplace_back(a_f, u32First, std::min(u32Per, a_u32Height - u32First));
    }
    a_f(0, std::min(u32Per, a_u32Height));
    for (auto &t : vecthread)
    {
        t.join();
    }
}

// Bi-level rows (1 is white) from gray or RGB rows by a threshold on luminance.
void Threshold(const uint8_t *a_pu8In, uint64_t a_u64InStride, bool a_blGray, uint8_t *a_pu8Out, uint64_t a_u64OutStride, uint32_t a_u32Width,
               uint32_t a_u32Height, unsigned a_uThreads)
{
    ForRows(a_u32Height, a_uThreads, [=](uint32_t a_u32First, uint32_t a_u32Rows) {
        for (uint32_t y = a_u32First; y < a_u32First + a_u32Rows; y++)
        {
            const uint8_t *pIn = a_pu8In + y * a_u64InStride;
            uint8_t *pOut = a_pu8Out + y * a_u64OutStride;
            memset(pOut, 0, (size_t)a_u64OutStride);
            for (uint32_t x = 0; x < a_u32Width; x++)
            {
                unsigned uLum;
                if (a_blGray)
                {
                    uLum = pIn[x];
                }
                else
                {
                    const uint8_t *p = pIn + 3 * x;
                    uLum = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
                }
                if (uLum >= 128)
                {
                    pOut[x >> 3] |= (uint8_t)(0x80u >> (x & 7));
                }
            }
        }
    });
}

std::atomic<uint64_t> s_u64OutputCounter{0};

struct OutputBuffer
{
    std::mutex mutex;
    std::vector<uint8_t> vec;
};
OutputBuffer s_outputbuffer;
} // namespace

int MrtImageTransform(const uint8_t *a_pu8In, uint64_t a_u64InStride, bool a_blGray, uint8_t *a_pu8Out, uint64_t a_u64OutStride,
                      uint32_t a_u32Width, uint32_t a_u32Height, MrtSpace a_mrtspace, unsigned a_uThreads)
{
    cmsHTRANSFORM h = GetTransform(a_blGray, a_mrtspace);
    if (!h)
    {
        return 1;
    }
    ForRows(a_u32Height, a_uThreads, [=](uint32_t a_u32First, uint32_t a_u32Rows) {
        cmsDoTransformLineStride(h, a_pu8In + a_u32First * a_u64InStride, a_pu8Out + a_u32First * a_u64OutStride, a_u32Width, a_u32Rows,
                                 (cmsUInt32Number)a_u64InStride, (cmsUInt32Number)a_u64OutStride, 0, 0);
    });
    return 0;
}

int MrtImageProcess(const MrtImageRequest &a_req, MrtImageResult &a_res, std::string &a_strError)
{
    a_res = MrtImageResult();
    if (a_req.u32Dpi == 0 || a_req.u32Dpi > 100000)
    {
        a_strError = "bad resolution " + std::to_string(a_req.u32Dpi);
        return 1;
    }
    const uint64_t u64Width = a_req.u64WidthUnits * a_req.u32Dpi / 1200;
    const uint64_t u64Height = a_req.u64HeightUnits * a_req.u32Dpi / 1200;
    // Pages beyond 2 m at 1200 ppi are not a scanner's.
    if (u64Width == 0 || u64Height == 0 || u64Width > 100000 || u64Height > 100000)
    {
        a_strError = "bad image size " + std::to_string((unsigned long long)u64Width) + "x" + std::to_string((unsigned long long)u64Height);
        return 1;
    }
    const uint32_t u32Width = (uint32_t)u64Width;
    const uint32_t u32Height = (uint32_t)u64Height;

    InputMap inputmap;
    if (inputmap.Open(a_req.strInputName, a_req.u64Size, a_strError) != 0)
    {
        return 1;
    }

    // The input as rows of gray or RGB bytes, or bi-level rows passed on.
    const uint8_t *pu8Rows = inputmap.Data();
    uint64_t u64InStride = 0;
    bool blGray = a_req.mrtpixelsInput == MrtPixels::Gray8;
    std::vector<uint8_t> vecDecoded;
    if (a_req.blInputJpeg)
    {
        tjhandle hjpeg = tjInitDecompress();
        int iW = 0;
        int iH = 0;
        int iSubsamp = 0;
        int iColorspace = 0;
        if (!hjpeg || tjDecompressHeader3(hjpeg, inputmap.Data(), (unsigned long)a_req.u64Size, &iW, &iH, &iSubsamp, &iColorspace) != 0)
        {
            a_strError = std::string("JPEG input not readable: ") + (hjpeg ? tjGetErrorStr2(hjpeg) : "no decoder");
            if (hjpeg)
            {
                tjDestroy(hjpeg);
            }
            return 1;
        }
        blGray = iColorspace == TJCS_GRAY;
        const int iPixel = blGray ? 1 : 3;
        vecDecoded.resize((size_t)iW * (size_t)iH * (size_t)iPixel);
        const int iRc = tjDecompress2(hjpeg, inputmap.Data(), (unsigned long)a_req.u64Size, vecDecoded.data(), iW, 0, iH,
                                      blGray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT);
        if (iRc != 0)
        {
            a_strError = std::string("JPEG input not decoded: ") + tjGetErrorStr2(hjpeg);
            tjDestroy(hjpeg);
            return 1;
        }
        tjDestroy(hjpeg);
        if ((uint32_t)iW < u32Width || (uint32_t)iH < u32Height)
        {
            a_strError = "JPEG input smaller than its report";
            return 1;
        }
        pu8Rows = vecDecoded.data();
        u64InStride = (uint64_t)iW * (uint64_t)iPixel;
    }
    else
    {
        const uint64_t u64Row = a_req.mrtpixelsInput == MrtPixels::Bw ? (u64Width + 7) / 8 : u64Width * (blGray ? 1 : 3);
        u64InStride = a_req.u64Size / u64Height;
        if (u64InStride < u64Row)
        {
            a_strError = "input rows shorter than the report's width";
            return 1;
        }
    }

    const std::string strName =
        a_req.strOutputFolder + "/mrtout_" + std::to_string((long)getpid()) + "_" + std::to_string((unsigned long long)++s_u64OutputCounter);
    a_res.u32Width = u32Width;
    a_res.u32Height = u32Height;

    if (a_req.blBitonal || a_req.mrtpixelsInput == MrtPixels::Bw)
    {
        const uint64_t u64OutStride = (u64Width + 7) / 8;
        a_res.strOutputName = strName + ".raw";
        a_res.mrtpixels = MrtPixels::Bw;
        a_res.u64Size = u64OutStride * u64Height;
        OutputFile outputfile;
        uint8_t *pu8Out = outputfile.Create(a_res.strOutputName, a_res.u64Size, a_strError);
        if (!pu8Out)
        {
            return 1;
        }
        if (a_req.mrtpixelsInput == MrtPixels::Bw && !a_req.blInputJpeg)
        {
            for (uint32_t y = 0; y < u32Height; y++)
            {
                memcpy(pu8Out + y * u64OutStride, pu8Rows + y * u64InStride, (size_t)u64OutStride);
            }
        }
        else
        {
            Threshold(pu8Rows, u64InStride, blGray, pu8Out, u64OutStride, u32Width, u32Height, a_req.uThreads);
        }
        return outputfile.Commit(a_strError);
    }

    const uint64_t u64OutStride = u64Width * 3;
    a_res.mrtpixels = MrtPixels::Rgb24;
    a_res.strProfilePath = a_req.strProfileFolder + "/" + (a_req.mrtspace == MrtSpace::ProPhoto ? MRT_PROFILE_PROPHOTO : MRT_PROFILE_ADOBERGB);
    if (!a_req.blJpeg)
    {
        // Converted into a buffer kept for the next page and written in one
        // call: cheaper than faulting every page of a fresh file mapping.
        a_res.strOutputName = strName + ".raw";
        a_res.u64Size = u64OutStride * u64Height;
        std::lock_guard<std::mutex> lock(s_outputbuffer.mutex);
        if (s_outputbuffer.vec.size() < a_res.u64Size)
        {
            s_outputbuffer.vec.resize((size_t)a_res.u64Size);
        }
        if (MrtImageTransform(pu8Rows, u64InStride, blGray, s_outputbuffer.vec.data(), u64OutStride, u32Width, u32Height, a_req.mrtspace,
                              a_req.uThreads) != 0)
        {
            a_strError = "no colour transform";
            return 1;
        }
        return WriteWholeFile(a_res.strOutputName, s_outputbuffer.vec.data(), a_res.u64Size, a_strError);
    }

    std::vector<uint8_t> vecRgb((size_t)(u64OutStride * u64Height));
    if (MrtImageTransform(pu8Rows, u64InStride, blGray, vecRgb.data(), u64OutStride, u32Width, u32Height, a_req.mrtspace, a_req.uThreads) != 0)
    {
        a_strError = "no colour transform";
        return 1;
    }
    tjhandle hjpeg = tjInitCompress();
    unsigned char *pu8Jpeg = nullptr;
    unsigned long ulJpeg = 0;
    if (!hjpeg || tjCompress2(hjpeg, vecRgb.data(), (int)u32Width, (int)u64OutStride, (int)u32Height, TJPF_RGB, &pu8Jpeg, &ulJpeg, TJSAMP_444,
                              std::clamp(a_req.iJpegQuality, 1, 100), TJFLAG_ACCURATEDCT) != 0)
    {
        a_strError = std::string("JPEG output not encoded: ") + (hjpeg ? tjGetErrorStr2(hjpeg) : "no encoder");
        if (hjpeg)
        {
            tjDestroy(hjpeg);
        }
        tjFree(pu8Jpeg);
        return 1;
    }
    tjDestroy(hjpeg);
    std::vector<uint8_t> vecJpeg;
    const bool blProfile = JpegWithProfile(pu8Jpeg, ulJpeg, a_res.strProfilePath, vecJpeg, a_strError);
    tjFree(pu8Jpeg);
    if (!blProfile)
    {
        return 1;
    }
    a_res.strOutputName = strName + ".jpg";
    a_res.blJpeg = true;
    a_res.u64Size = vecJpeg.size();
    return WriteWholeFile(a_res.strOutputName, vecJpeg.data(), vecJpeg.size(), a_strError);
}
