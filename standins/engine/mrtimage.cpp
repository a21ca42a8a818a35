#include "mrtimage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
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
// One transform per input kind and output profile file, made on first use and
// kept for the process: building one costs far more than converting a page.
struct Transforms
{
    // Freed when the library is unloaded.
    ~Transforms()
    {
        for (auto &pair : map)
        {
            cmsDeleteTransform(pair.second);
        }
    }
    std::mutex mutex;
    std::map<std::string, cmsHTRANSFORM> map;
};
Transforms s_transforms;

// Pages being worked on in this process: the row threads of each share the cores.
std::atomic<unsigned> s_uPagesRunning{0};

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

bool ReadProfileBytes(const std::string &a_strPath, std::vector<uint8_t> &a_vec)
{
    a_vec.clear();
    FILE *pfile = fopen(a_strPath.c_str(), "rb");
    if (!pfile)
    {
        return false;
    }
    uint8_t au8[4096];
    size_t sizet;
    // A profile is a few kilobytes; anything past 4 MiB is not one.
    while ((sizet = fread(au8, 1, sizeof(au8), pfile)) > 0 && a_vec.size() < (4u << 20))
    {
        a_vec.insert(a_vec.end(), au8, au8 + sizet);
    }
    fclose(pfile);
    return !a_vec.empty() && a_vec.size() < (4u << 20);
}

// The output side is the profile file itself, the bytes the saved image
// embeds, so that any reader converting with the embedded profile gets the
// engine's very numbers.
cmsHTRANSFORM GetTransform(bool a_blGray, const std::string &a_strProfilePath)
{
    const std::string strKey = std::string(a_blGray ? "gray:" : "rgb:") + a_strProfilePath;
    std::lock_guard<std::mutex> lock(s_transforms.mutex);
    auto it = s_transforms.map.find(strKey);
    if (it != s_transforms.map.end())
    {
        return it->second;
    }
    std::vector<uint8_t> vecProfile;
    if (!ReadProfileBytes(a_strProfilePath, vecProfile))
    {
        return nullptr;
    }
    cmsHPROFILE hIn = a_blGray ? MakeInputGray() : MrtProfileCreateInputRgb();
    cmsHPROFILE hOut = cmsOpenProfileFromMem(vecProfile.data(), (cmsUInt32Number)vecProfile.size());
    cmsHTRANSFORM h = nullptr;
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
    if (h)
    {
        s_transforms.map.emplace(strKey, h);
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
    // a_u64Need bytes of the block; with a_pu64Size, the whole block (a
    // link's size, else the file's), whose size is given back.
    int Open(const std::string &a_strName, uint64_t a_u64Need, std::string &a_strError, uint64_t *a_pu64Size = nullptr)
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
                const char *pMax = strstr(sz, "<maxsize>");
                unsigned long long ullMax = 0;
                if (a_pu64Size && (!pMax || sscanf(pMax + 9, "%llu", &ullMax) != 1))
                {
                    a_strError = "bad link in input <" + a_strName + ">";
                    return 1;
                }
                if (a_pu64Size)
                {
                    a_u64Need = ullMax;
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
        if (a_pu64Size)
        {
            if (a_u64Need == 0)
            {
                a_u64Need = (uint64_t)st.st_size;
            }
            *a_pu64Size = a_u64Need;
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

std::atomic<uint64_t> s_u64OutputCounter{0};

// The output: a memory file, sealed against changes of size as the memory
// manager's own, and its link file, created exclusively under a name of this
// process that nobody can have planted (an existing name is passed over).
// Memory files of outputs that were ended, kept for the next outputs of their
// size: on a virtual machine a page of memory written for the first time costs
// several times what the decoding into it does, so pages are reused, never
// given back between pages. A few are kept, the most recently ended first.
// Only the pages being worked on are mapped in the engine (a reused file is
// mapped again with its pages in place, at about half the cost of new ones),
// so the process holds no more than those and what its host reads.
struct PooledMemory
{
    int fd;
    void *pv;
    size_t sizet;
};

const size_t MRT_POOLMAX = 2;

struct MemoryPool
{
    ~MemoryPool()
    {
        for (PooledMemory &m : vec)
        {
            close(m.fd);
        }
    }
    std::mutex mutex;
    std::vector<PooledMemory> vec;
};
MemoryPool s_memorypool;

bool PoolTake(size_t a_sizet, PooledMemory &a_memory)
{
    std::lock_guard<std::mutex> lock(s_memorypool.mutex);
    for (size_t i = s_memorypool.vec.size(); i-- > 0;)
    {
        if (s_memorypool.vec[i].sizet == a_sizet)
        {
            a_memory = s_memorypool.vec[i];
            s_memorypool.vec.erase(s_memorypool.vec.begin() + (ptrdiff_t)i);
            return true;
        }
    }
    return false;
}

void PoolGive(int a_fd, void *a_pv, size_t a_sizet)
{
    if (a_pv)
    {
        munmap(a_pv, a_sizet);
    }
    int fdOut = -1;
    {
        std::lock_guard<std::mutex> lock(s_memorypool.mutex);
        if (s_memorypool.vec.size() >= MRT_POOLMAX)
        {
            fdOut = s_memorypool.vec.front().fd;
            s_memorypool.vec.erase(s_memorypool.vec.begin());
        }
        s_memorypool.vec.push_back({a_fd, nullptr, a_sizet});
    }
    if (fdOut >= 0)
    {
        close(fdOut);
    }
}

// The output: a memory file, sealed against changes of size as the memory
// manager's own, and its link file, created exclusively under a name of this
// process that nobody can have planted (an existing name is passed over).
class OutputBlock
{
public:
    ~OutputBlock()
    {
        if (m_memory.fd >= 0)
        {
            PoolGive(m_memory.fd, m_memory.pv, m_memory.sizet);
        }
    }
    uint8_t *Create(uint64_t a_u64Size, std::string &a_strError)
    {
        if (a_u64Size == 0)
        {
            a_strError = "an output of no bytes";
            return nullptr;
        }
        if (PoolTake((size_t)a_u64Size, m_memory))
        {
            m_memory.pv = mmap(nullptr, m_memory.sizet, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_memory.fd, 0);
            if (m_memory.pv != MAP_FAILED)
            {
                return (uint8_t *)m_memory.pv;
            }
            close(m_memory.fd);
            m_memory = {-1, nullptr, 0};
        }
        int fd = (int)memfd_create("osmem", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd == 0)
        {
            // Descriptor 0 would be written as a null handle that no opener accepts.
            const int iDup = fcntl(0, F_DUPFD_CLOEXEC, 1);
            close(0);
            fd = iDup;
        }
        if (fd < 0 || ftruncate(fd, (off_t)a_u64Size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        {
            a_strError = std::string("cannot make the output's memory ") + strerror(errno);
            if (fd >= 0)
            {
                close(fd);
            }
            return nullptr;
        }
        void *pv = mmap(nullptr, (size_t)a_u64Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (pv == MAP_FAILED)
        {
            close(fd);
            a_strError = "cannot map the output's memory";
            return nullptr;
        }
        m_memory = {fd, pv, (size_t)a_u64Size};
        return (uint8_t *)pv;
    }
    int Commit(const std::string &a_strFolder, const char *a_szSuffix, MrtImageResult &a_res, std::string &a_strError)
    {
        char szLink[256];
        const int iLen = snprintf(szLink, sizeof(szLink), "<osmem>\n\t<pid>%llx</pid>\t<maphandle>%p</maphandle>\n<maxsize>%llu</maxsize></osmem>\n",
                                  (unsigned long long)getpid(), (void *)(intptr_t)m_memory.fd, (unsigned long long)m_memory.sizet);
        for (int iTry = 0; iTry < 100; iTry++)
        {
            const std::string strName = a_strFolder + "/mrtout_" + std::to_string((long)getpid()) + "_" +
                                        std::to_string((unsigned long long)++s_u64OutputCounter) + a_szSuffix;
            const int fd = open(strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
            {
                continue;
            }
            if (fd < 0)
            {
                a_strError = "cannot create output <" + strName + "> " + strerror(errno);
                return 1;
            }
            // The link file holds exactly its text and the zero byte.
            const bool blWritten = write(fd, szLink, (size_t)iLen + 1) == (ssize_t)iLen + 1;
            if (close(fd) != 0 || !blWritten)
            {
                a_strError = "cannot write output <" + strName + ">";
                unlink(strName.c_str());
                return 1;
            }
            // Written: the host maps it on its own.
            munmap(m_memory.pv, m_memory.sizet);
            a_res.strOutputName = strName;
            a_res.iMemory = m_memory.fd;
            a_res.pvMemory = nullptr;
            a_res.u64Memory = m_memory.sizet;
            m_memory = {-1, nullptr, 0};
            return 0;
        }
        a_strError = "no free output name in <" + a_strFolder + ">";
        return 1;
    }

private:
    PooledMemory m_memory = {-1, nullptr, 0};
};

// The JPEG stream with the profile of its colour space in APP2 "ICC_PROFILE"
// segments after the JFIF header: the stream is saved as it is, so without
// them a reader would take Adobe RGB or ProPhoto pixels for sRGB.
bool JpegWithProfile(const uint8_t *a_pu8Jpeg, uint64_t a_u64Jpeg, const std::string &a_strProfile, std::vector<uint8_t> &a_vec, std::string &a_strError)
{
    std::vector<uint8_t> vecProfile;
    ReadProfileBytes(a_strProfile, vecProfile);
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

// Row threads for one page: what the caller asked for, else the cores shared
// among the pages being worked on at the time.
unsigned RowThreads(unsigned a_uAsked)
{
    if (a_uAsked)
    {
        return a_uAsked;
    }
    const unsigned uCores = std::max(1u, std::thread::hardware_concurrency());
    return std::max(1u, uCores / std::max(1u, s_uPagesRunning.load()));
}

class PageRunning
{
public:
    PageRunning() { s_uPagesRunning++; }
    ~PageRunning() { s_uPagesRunning--; }
    PageRunning(const PageRunning &) = delete;
    PageRunning &operator=(const PageRunning &) = delete;
};

int DecodeJpeg(const uint8_t *a_pu8, uint64_t a_u64, uint32_t a_u32Width, uint32_t a_u32Height, uint8_t *a_pu8Out,
               std::vector<uint8_t> &a_vecDecoded, const uint8_t **a_ppu8Rows, uint64_t *a_pu64Stride, bool *a_pblGray, std::string &a_strError)
{
    tjhandle hjpeg = tjInitDecompress();
    int iW = 0;
    int iH = 0;
    int iSubsamp = 0;
    int iColorspace = 0;
    if (!hjpeg || tjDecompressHeader3(hjpeg, a_pu8, (unsigned long)a_u64, &iW, &iH, &iSubsamp, &iColorspace) != 0)
    {
        a_strError = std::string("JPEG input not readable: ") + (hjpeg ? tjGetErrorStr2(hjpeg) : "no decoder");
        if (hjpeg)
        {
            tjDestroy(hjpeg);
        }
        return 1;
    }
    if ((uint32_t)iW < a_u32Width || (uint32_t)iH < a_u32Height)
    {
        tjDestroy(hjpeg);
        a_strError = "JPEG input smaller than its report";
        return 1;
    }
    *a_pblGray = iColorspace == TJCS_GRAY;
    const int iPixel = *a_pblGray ? 1 : 3;
    // A colour page of exactly the report's size is decoded straight into the
    // output and converted there.
    uint8_t *pu8Into = nullptr;
    if (a_pu8Out && !*a_pblGray && (uint32_t)iW == a_u32Width && (uint32_t)iH == a_u32Height)
    {
        pu8Into = a_pu8Out;
    }
    else
    {
        a_vecDecoded.resize((size_t)iW * (size_t)iH * (size_t)iPixel);
        pu8Into = a_vecDecoded.data();
    }
    const int iRc = tjDecompress2(hjpeg, a_pu8, (unsigned long)a_u64, pu8Into, iW, 0, iH, *a_pblGray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT);
    if (iRc != 0)
    {
        a_strError = std::string("JPEG input not decoded: ") + tjGetErrorStr2(hjpeg);
        tjDestroy(hjpeg);
        return 1;
    }
    tjDestroy(hjpeg);
    *a_ppu8Rows = pu8Into;
    *a_pu64Stride = (uint64_t)iW * (uint64_t)iPixel;
    return 0;
}
} // namespace

MrtImageResult::~MrtImageResult()
{
    if (iMemory >= 0)
    {
        PoolGive(iMemory, pvMemory, (size_t)u64Memory);
    }
}

void MrtImagePoolEmpty()
{
    std::vector<PooledMemory> vec;
    {
        std::lock_guard<std::mutex> lock(s_memorypool.mutex);
        vec.swap(s_memorypool.vec);
    }
    for (PooledMemory &m : vec)
    {
        close(m.fd);
    }
}

void MrtImageRelease(MrtImageResult &a_res)
{
    if (!a_res.strOutputName.empty())
    {
        unlink(a_res.strOutputName.c_str());
        a_res.strOutputName.clear();
    }
    if (a_res.iMemory >= 0)
    {
        PoolGive(a_res.iMemory, a_res.pvMemory, (size_t)a_res.u64Memory);
        a_res.iMemory = -1;
        a_res.pvMemory = nullptr;
        a_res.u64Memory = 0;
    }
}

int MrtImageReadBlock(const std::string &a_strName, std::vector<uint8_t> &a_vec, std::string &a_strError)
{
    // The size first, from the link or the file, then the bytes.
    InputMap inputmap;
    uint64_t u64Size = 0;
    if (inputmap.Open(a_strName, 0, a_strError, &u64Size) != 0)
    {
        return 1;
    }
    a_vec.assign(inputmap.Data(), inputmap.Data() + u64Size);
    return 0;
}

int MrtImageTransform(const uint8_t *a_pu8In, uint64_t a_u64InStride, bool a_blGray, uint8_t *a_pu8Out, uint64_t a_u64OutStride,
                      uint32_t a_u32Width, uint32_t a_u32Height, const std::string &a_strProfilePath, unsigned a_uThreads)
{
    cmsHTRANSFORM h = GetTransform(a_blGray, a_strProfilePath);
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
    MrtImageRelease(a_res);
    a_res.strProfilePath.clear();
    a_res.blJpeg = false;
    a_res.u64Size = 0;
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
    PageRunning pagerunning;
    const unsigned uThreads = RowThreads(a_req.uThreads);

    InputMap inputmap;
    if (inputmap.Open(a_req.strInputName, a_req.u64Size, a_strError) != 0)
    {
        return 1;
    }
    a_res.u32Width = u32Width;
    a_res.u32Height = u32Height;
    const bool blBitonal = a_req.blBitonal || a_req.mrtpixelsInput == MrtPixels::Bw;
    const uint64_t u64OutStride = blBitonal ? (u64Width + 7) / 8 : u64Width * 3;
    if (!blBitonal)
    {
        a_res.strProfilePath = a_req.strProfileFolder + "/" + (a_req.mrtspace == MrtSpace::ProPhoto ? MRT_PROFILE_PROPHOTO : MRT_PROFILE_ADOBERGB);
    }
    // Bi-level pages and uncompressed colour output go straight into the
    // output's memory; a JPEG output is encoded from rows of its own.
    OutputBlock outputblock;
    std::vector<uint8_t> vecRgb;
    uint8_t *pu8Out = nullptr;
    if (blBitonal || !a_req.blJpeg)
    {
        pu8Out = outputblock.Create(u64OutStride * u64Height, a_strError);
        if (!pu8Out)
        {
            return 1;
        }
    }
    else
    {
        vecRgb.resize((size_t)(u64OutStride * u64Height));
        pu8Out = vecRgb.data();
    }

    // The input as rows of gray or RGB bytes, or bi-level rows passed on.
    const uint8_t *pu8Rows = inputmap.Data();
    uint64_t u64InStride = 0;
    bool blGray = a_req.mrtpixelsInput == MrtPixels::Gray8;
    std::vector<uint8_t> vecDecoded;
    if (a_req.blInputJpeg)
    {
        if (DecodeJpeg(inputmap.Data(), a_req.u64Size, u32Width, u32Height, blBitonal ? nullptr : pu8Out, vecDecoded, &pu8Rows, &u64InStride, &blGray,
                       a_strError) != 0)
        {
            return 1;
        }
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

    if (blBitonal)
    {
        a_res.mrtpixels = MrtPixels::Bw;
        a_res.u64Size = u64OutStride * u64Height;
        if (a_req.mrtpixelsInput == MrtPixels::Bw && !a_req.blInputJpeg)
        {
            for (uint32_t y = 0; y < u32Height; y++)
            {
                memcpy(pu8Out + y * u64OutStride, pu8Rows + y * u64InStride, (size_t)u64OutStride);
            }
        }
        else
        {
            Threshold(pu8Rows, u64InStride, blGray, pu8Out, u64OutStride, u32Width, u32Height, uThreads);
        }
        return outputblock.Commit(a_req.strOutputFolder, ".raw", a_res, a_strError);
    }

    a_res.mrtpixels = MrtPixels::Rgb24;
    if (MrtImageTransform(pu8Rows, u64InStride, blGray, pu8Out, u64OutStride, u32Width, u32Height, a_res.strProfilePath, uThreads) != 0)
    {
        a_strError = "no colour transform for <" + a_res.strProfilePath + ">";
        return 1;
    }
    if (!a_req.blJpeg)
    {
        a_res.u64Size = u64OutStride * u64Height;
        return outputblock.Commit(a_req.strOutputFolder, ".raw", a_res, a_strError);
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
    uint8_t *pu8Jpeg2 = outputblock.Create(vecJpeg.size(), a_strError);
    if (!pu8Jpeg2)
    {
        return 1;
    }
    memcpy(pu8Jpeg2, vecJpeg.data(), vecJpeg.size());
    a_res.blJpeg = true;
    a_res.u64Size = vecJpeg.size();
    return outputblock.Commit(a_req.strOutputFolder, ".jpg", a_res, a_strError);
}
