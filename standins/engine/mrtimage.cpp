#include "mrtimage.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>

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
    // With a_pvecRead the bytes are read into that buffer (kept from page to
    // page by the caller) instead of mapped: on a virtual machine the first
    // touch of every page of a new mapping costs more than the copy.
    int Open(const std::string &a_strName, uint64_t a_u64Need, std::string &a_strError, uint64_t *a_pu64Size = nullptr,
             std::vector<uint8_t> *a_pvecRead = nullptr)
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
        if (a_pvecRead)
        {
            if (a_pvecRead->size() < m_sizet)
            {
                a_pvecRead->resize(m_sizet);
            }
            for (size_t sizetDone = 0; sizetDone < m_sizet;)
            {
                const ssize_t n = pread(m_fd, a_pvecRead->data() + sizetDone, m_sizet - sizetDone, (off_t)sizetDone);
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                if (n <= 0)
                {
                    a_strError = "cannot read input <" + a_strName + ">";
                    return 1;
                }
                sizetDone += (size_t)n;
            }
            m_pu8Read = a_pvecRead->data();
            return 0;
        }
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
    const uint8_t *Data() const { return m_pu8Read ? m_pu8Read : (const uint8_t *)m_pv; }

private:
    int m_fd = -1;
    void *m_pv = nullptr;
    size_t m_sizet = 0;
    const uint8_t *m_pu8Read = nullptr;
};

std::atomic<uint64_t> s_u64OutputCounter{0};

// The output: a memory file, sealed against changes of size as the memory
// manager's own, and its link file, created exclusively under a name of this
// process that nobody can have planted (an existing name is passed over).
// Memory files of outputs that were ended, kept for the next outputs of their
// size: on a virtual machine a page of memory written for the first time costs
// several times what the decoding into it does, so pages are reused, never
// given back between pages. A few are kept (enough for the pages that end
// close together while others are in flight), the most recently ended first.
// A page decoded a band at a time writes its memory file without mapping it;
// the other kinds map theirs only while they are worked on (a reused file is
// mapped again with its pages in place, at about half the cost of new ones),
// so the process holds no more than those and what its host reads.
struct PooledMemory
{
    int fd;
    void *pv;
    size_t sizet;
};

const size_t MRT_POOLMAX = 4;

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
    // The memory file, mapped for the caller to write into.
    uint8_t *Create(uint64_t a_u64Size, std::string &a_strError)
    {
        if (!CreateUnmapped(a_u64Size, a_strError))
        {
            return nullptr;
        }
        m_memory.pv = mmap(nullptr, m_memory.sizet, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m_memory.fd, 0);
        if (m_memory.pv == MAP_FAILED)
        {
            m_memory.pv = nullptr;
            a_strError = "cannot map the output's memory";
            return nullptr;
        }
        return (uint8_t *)m_memory.pv;
    }
    // The memory file alone, written with Write: a page written a band at a
    // time is never mapped whole in the engine, so a page being worked on
    // holds no more than its bands (and no mapping is torn down afterwards,
    // which costs every core running the process a flush of its address cache).
    bool CreateUnmapped(uint64_t a_u64Size, std::string &a_strError)
    {
        if (a_u64Size == 0)
        {
            a_strError = "an output of no bytes";
            return false;
        }
        if (PoolTake((size_t)a_u64Size, m_memory))
        {
            return true;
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
            return false;
        }
        m_memory = {fd, nullptr, (size_t)a_u64Size};
        return true;
    }
    bool Write(uint64_t a_u64Offset, const uint8_t *a_pu8, uint64_t a_u64Bytes, std::string &a_strError)
    {
        if (a_u64Offset > m_memory.sizet || a_u64Bytes > m_memory.sizet - a_u64Offset)
        {
            a_strError = "output written past its end";
            return false;
        }
        uint64_t u64Done = 0;
        while (u64Done < a_u64Bytes)
        {
            const ssize_t n = pwrite(m_memory.fd, a_pu8 + u64Done, (size_t)(a_u64Bytes - u64Done), (off_t)(a_u64Offset + u64Done));
            if (n < 0 && errno == EINTR)
            {
                continue;
            }
            if (n <= 0)
            {
                a_strError = std::string("cannot write the output's memory ") + strerror(n < 0 ? errno : EIO);
                return false;
            }
            u64Done += (uint64_t)n;
        }
        return true;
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
            if (m_memory.pv)
            {
                munmap(m_memory.pv, m_memory.sizet);
            }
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

// The JFIF segment says the page's resolution, as the report does: the
// stream is saved as it is, and the codec's own segment says "no unit, 1:1",
// which every reader takes for 1 dot an inch. A stream without a JFIF segment
// gets one after its start of image.
void JpegSetDensity(std::vector<uint8_t> &a_vec, uint32_t a_u32Dpi)
{
    // Dots a centimetre where dots an inch do not fit 16 bits.
    uint8_t u8Unit = 1;
    uint32_t u32Density = a_u32Dpi;
    if (u32Density > 0xFFFF)
    {
        u8Unit = 2;
        u32Density = std::min<uint32_t>((uint32_t)((a_u32Dpi * 100ull + 127) / 254), 0xFFFF);
    }
    static const uint8_t s_au8Jfif[] = {'J', 'F', 'I', 'F', 0};
    const bool blJfif = a_vec.size() >= 20 && a_vec[2] == 0xFF && a_vec[3] == 0xE0 && ((a_vec[4] << 8) | a_vec[5]) >= 16 &&
                        memcmp(a_vec.data() + 6, s_au8Jfif, sizeof(s_au8Jfif)) == 0;
    if (!blJfif)
    {
        static const uint8_t s_au8Segment[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
        a_vec.insert(a_vec.begin() + 2, s_au8Segment, s_au8Segment + sizeof(s_au8Segment));
    }
    a_vec[13] = u8Unit;
    a_vec[14] = a_vec[16] = (uint8_t)(u32Density >> 8);
    a_vec[15] = a_vec[17] = (uint8_t)u32Density;
}

// Colours already converted by one thread. The transform is a function of
// the colour alone, and a scanned page holds far fewer colours than pixels
// (paper, ink, smooth pictures, each with a little noise), so a colour met
// before is looked up instead of converted again: every byte is still the
// transform's own. The table has a place for every red and green pair,
// shifted by a value of the blue; a place holds the blue it was filled for
// and the converted colour, and starts out filled (for blue 0), so a look-up
// is one load and one comparison. The colours a row misses go through the
// transform together. Where colours hardly repeat (a test chart of every
// colour) the rows go straight through the transform for a while.
class ColourMemo
{
public:
    void Row(cmsHTRANSFORM a_h, const uint8_t *a_pu8In, uint8_t *a_pu8Out, uint32_t a_u32Width)
    {
        if (a_h != m_h)
        {
            Fill(a_h);
        }
        if (m_uDirectRows > 0)
        {
            m_uDirectRows--;
            cmsDoTransform(a_h, a_pu8In, a_pu8Out, a_u32Width);
            return;
        }
        if (m_vecMissAt.size() < a_u32Width)
        {
            m_vecMissAt.resize(a_u32Width);
            m_vecMissIn.resize((size_t)a_u32Width * 3);
            m_vecMissOut.resize((size_t)a_u32Width * 3);
        }
        uint32_t *pu32Entry = m_vecEntry.data();
        uint32_t u32Misses = 0;
        for (uint32_t x = 0; x < a_u32Width; x++)
        {
            const uint8_t *pIn = a_pu8In + 3 * (size_t)x;
            const uint32_t u32Blue = pIn[2];
            const uint32_t u32Entry = pu32Entry[Place(pIn[0], pIn[1], u32Blue)];
            if ((u32Entry >> 24) == u32Blue)
            {
                uint8_t *pOut = a_pu8Out + 3 * (size_t)x;
                pOut[0] = (uint8_t)u32Entry;
                pOut[1] = (uint8_t)(u32Entry >> 8);
                pOut[2] = (uint8_t)(u32Entry >> 16);
                continue;
            }
            m_vecMissAt[u32Misses] = x;
            memcpy(&m_vecMissIn[3 * (size_t)u32Misses], pIn, 3);
            u32Misses++;
        }
        if (u32Misses > 0)
        {
            cmsDoTransform(a_h, m_vecMissIn.data(), m_vecMissOut.data(), u32Misses);
            for (uint32_t k = 0; k < u32Misses; k++)
            {
                const uint8_t *pIn = &m_vecMissIn[3 * (size_t)k];
                const uint8_t *pOut = &m_vecMissOut[3 * (size_t)k];
                memcpy(a_pu8Out + 3 * (size_t)m_vecMissAt[k], pOut, 3);
                pu32Entry[Place(pIn[0], pIn[1], pIn[2])] = ((uint32_t)pIn[2] << 24) | (uint32_t)pOut[0] | ((uint32_t)pOut[1] << 8) | ((uint32_t)pOut[2] << 16);
            }
        }
        // Judged over about a quarter of a million pixels at a time.
        m_u64Pixels += a_u32Width;
        m_u64Misses += u32Misses;
        if (m_u64Pixels >= (1u << 18))
        {
            if (m_u64Misses * 2 > m_u64Pixels)
            {
                m_uDirectRows = (unsigned)std::max<uint64_t>(1, (uint64_t(1) << 22) / std::max<uint32_t>(1, a_u32Width));
            }
            m_u64Pixels = m_u64Misses = 0;
        }
    }

private:
    // A different shift for every blue (an odd multiplier makes them apart).
    static uint32_t Shift(uint32_t a_u32Blue) { return (a_u32Blue * 0x9E37u) & 0xFFFFu; }
    static size_t Place(uint32_t a_u32Red, uint32_t a_u32Green, uint32_t a_u32Blue)
    {
        return (size_t)((a_u32Red | (a_u32Green << 8)) ^ Shift(a_u32Blue));
    }
    // Every place filled with its colour of blue 0, converted.
    void Fill(cmsHTRANSFORM a_h)
    {
        m_h = a_h;
        m_u64Pixels = m_u64Misses = 0;
        m_uDirectRows = 0;
        std::vector<uint8_t> vecIn((size_t)3 << 16);
        std::vector<uint8_t> vecOut((size_t)3 << 16);
        for (uint32_t u = 0; u < (1u << 16); u++)
        {
            // The red and green pair whose place with blue 0 is u.
            const uint32_t u32Pair = u ^ Shift(0);
            vecIn[3 * (size_t)u] = (uint8_t)u32Pair;
            vecIn[3 * (size_t)u + 1] = (uint8_t)(u32Pair >> 8);
            vecIn[3 * (size_t)u + 2] = 0;
        }
        cmsDoTransform(a_h, vecIn.data(), vecOut.data(), 1u << 16);
        m_vecEntry.resize((size_t)1 << 16);
        for (uint32_t u = 0; u < (1u << 16); u++)
        {
            m_vecEntry[u] = (uint32_t)vecOut[3 * (size_t)u] | ((uint32_t)vecOut[3 * (size_t)u + 1] << 8) | ((uint32_t)vecOut[3 * (size_t)u + 2] << 16);
        }
    }

    cmsHTRANSFORM m_h = nullptr;
    std::vector<uint32_t> m_vecEntry; // blue << 24 | converted colour, at Place(red, green, blue)
    std::vector<uint32_t> m_vecMissAt;
    std::vector<uint8_t> m_vecMissIn;
    std::vector<uint8_t> m_vecMissOut;
    uint64_t m_u64Pixels = 0;
    uint64_t m_u64Misses = 0;
    unsigned m_uDirectRows = 0; // rows still to go straight through
};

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

// A JPEG stream read a band of rows at a time, with the decoder's settings
// of the whole-page decode (accurate integer IDCT, smooth upsampling), so the
// rows are byte for byte the same. The decoder's errors end the call that
// met them through a jump: the calls hold nothing that needs a destructor.
class JpegRows
{
public:
    JpegRows()
    {
        m_dinfo.err = jpeg_std_error(&m_error.mgr);
        m_error.mgr.error_exit = ErrorExit;
        m_error.mgr.output_message = [](j_common_ptr) {};
        // A warning (a stream cut short, bytes where a marker belongs) ends
        // the page as an error does: the decoder would fill what it could not
        // read with gray and pass the page off as whole.
        m_error.mgr.emit_message = [](j_common_ptr a_pinfo, int a_iLevel) {
            if (a_iLevel < 0)
            {
                ErrorExit(a_pinfo);
            }
        };
    }
    ~JpegRows()
    {
        if (m_blCreated)
        {
            jpeg_destroy_decompress(&m_dinfo);
        }
    }
    JpegRows(const JpegRows &) = delete;
    JpegRows &operator=(const JpegRows &) = delete;

    // Reads the header and starts the decoder; false with the reason.
    bool Start(const uint8_t *a_pu8, uint64_t a_u64, std::string &a_strError)
    {
        if (setjmp(m_error.jmp))
        {
            return Failed("JPEG input not readable: ", a_strError);
        }
        jpeg_create_decompress(&m_dinfo);
        m_blCreated = true;
        jpeg_mem_src(&m_dinfo, a_pu8, (unsigned long)a_u64);
        jpeg_read_header(&m_dinfo, TRUE);
        m_dinfo.out_color_space = m_dinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_EXT_RGB;
        m_dinfo.dct_method = JDCT_ISLOW;
        jpeg_start_decompress(&m_dinfo);
        return true;
    }
    uint32_t Width() const { return m_dinfo.output_width; }
    uint32_t Height() const { return m_dinfo.output_height; }
    bool Gray() const { return m_dinfo.out_color_space == JCS_GRAYSCALE; }
    uint64_t Stride() const { return (uint64_t)m_dinfo.output_width * (uint64_t)m_dinfo.output_components; }

    // The next a_u32Rows rows, a_u64Stride bytes apart.
    bool Read(uint8_t *a_pu8Rows, uint64_t a_u64Stride, uint32_t a_u32Rows, std::string &a_strError)
    {
        if (setjmp(m_error.jmp))
        {
            return Failed("JPEG input not decoded: ", a_strError);
        }
        JSAMPROW apRows[64];
        uint32_t u32Done = 0;
        while (u32Done < a_u32Rows)
        {
            const uint32_t u32Ask = std::min<uint32_t>(a_u32Rows - u32Done, 64);
            for (uint32_t k = 0; k < u32Ask; k++)
            {
                apRows[k] = a_pu8Rows + (u32Done + k) * a_u64Stride;
            }
            const JDIMENSION n = jpeg_read_scanlines(&m_dinfo, apRows, u32Ask);
            if (n == 0)
            {
                snprintf(m_error.szMessage, sizeof(m_error.szMessage), "no more rows");
                return Failed("JPEG input not decoded: ", a_strError);
            }
            u32Done += n;
        }
        return true;
    }

    // Past the rows not read to the stream's end, where a damaged tail shows.
    bool Finish(std::string &a_strError)
    {
        if (setjmp(m_error.jmp))
        {
            return Failed("JPEG input not decoded: ", a_strError);
        }
        if (m_dinfo.output_scanline < m_dinfo.output_height)
        {
            jpeg_skip_scanlines(&m_dinfo, m_dinfo.output_height - m_dinfo.output_scanline);
        }
        jpeg_finish_decompress(&m_dinfo);
        return true;
    }

private:
    // The reason, put together outside the calls that jump (nothing of a
    // string may live across the jump).
    __attribute__((noinline)) bool Failed(const char *a_szWhat, std::string &a_strError) const
    {
        a_strError = std::string(a_szWhat) + m_error.szMessage;
        return false;
    }

    struct Error
    {
        jpeg_error_mgr mgr;
        jmp_buf jmp;
        char szMessage[JMSG_LENGTH_MAX];
    };
    static void ErrorExit(j_common_ptr a_pinfo)
    {
        Error *perror = (Error *)a_pinfo->err;
        (*a_pinfo->err->format_message)(a_pinfo, perror->szMessage);
        longjmp(perror->jmp, 1);
    }

    jpeg_decompress_struct m_dinfo = {};
    Error m_error = {};
    bool m_blCreated = false;
};

// What becomes of a band of decoded rows: converted (or made bi-level) and
// written into the output's memory at its place.
class BandOutput
{
public:
    BandOutput(cmsHTRANSFORM a_h, bool a_blGray, bool a_blBitonal, uint32_t a_u32Width, uint64_t a_u64InStride, uint32_t a_u32Band,
               OutputBlock &a_outputblock, std::vector<uint8_t> &a_vecOut, ColourMemo &a_memo)
        : m_h(a_h), m_blGray(a_blGray), m_blBitonal(a_blBitonal), m_u32Width(a_u32Width), m_u64InStride(a_u64InStride),
          m_u64OutStride(a_blBitonal ? ((uint64_t)a_u32Width + 7) / 8 : (uint64_t)a_u32Width * 3), m_outputblock(a_outputblock),
          m_vecOut(a_vecOut), m_memo(a_memo)
    {
        if (m_vecOut.size() < m_u64OutStride * a_u32Band)
        {
            m_vecOut.resize((size_t)(m_u64OutStride * a_u32Band));
        }
    }
    bool Put(const uint8_t *a_pu8Rows, uint32_t a_u32First, uint32_t a_u32Rows, std::string &a_strError)
    {
        if (m_blBitonal)
        {
            Threshold(a_pu8Rows, m_u64InStride, m_blGray, m_vecOut.data(), m_u64OutStride, m_u32Width, a_u32Rows, 1);
        }
        else if (m_blGray)
        {
            cmsDoTransformLineStride(m_h, a_pu8Rows, m_vecOut.data(), m_u32Width, a_u32Rows, (cmsUInt32Number)m_u64InStride,
                                     (cmsUInt32Number)m_u64OutStride, 0, 0);
        }
        else
        {
            for (uint32_t k = 0; k < a_u32Rows; k++)
            {
                m_memo.Row(m_h, a_pu8Rows + k * m_u64InStride, m_vecOut.data() + k * m_u64OutStride, m_u32Width);
            }
        }
        return m_outputblock.Write(a_u32First * m_u64OutStride, m_vecOut.data(), a_u32Rows * m_u64OutStride, a_strError);
    }

private:
    cmsHTRANSFORM m_h;
    bool m_blGray;
    bool m_blBitonal;
    uint32_t m_u32Width;
    uint64_t m_u64InStride;
    uint64_t m_u64OutStride;
    OutputBlock &m_outputblock;
    std::vector<uint8_t> &m_vecOut;
    ColourMemo &m_memo;
};

// The bands of a page handed from the decoding thread to a second thread that
// converts and writes them, a few bands apart: the decoder, which cannot be
// split, never waits for the conversion, and a page uses two cores. The
// converting thread is kept from page to page (with the page's work area)
// rather than made for each page.
class BandRelay
{
public:
    static const unsigned s_uSlots = 3;

    BandRelay() = default;
    BandRelay(const BandRelay &) = delete;
    BandRelay &operator=(const BandRelay &) = delete;
    ~BandRelay()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blQuit = true;
        }
        m_condvar.notify_all();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    // Begins a page whose bands go to a_bandoutput, with its band buffers;
    // false when there is no converting thread to be had. A page begun is
    // always ended with Finish before a_bandoutput goes.
    bool Begin(BandOutput &a_bandoutput, uint64_t a_u64Bytes, std::vector<uint8_t> *a_avecSlot)
    {
        for (unsigned u = 0; u < s_uSlots; u++)
        {
            if (a_avecSlot[u].size() < a_u64Bytes)
            {
                a_avecSlot[u].resize((size_t)a_u64Bytes);
            }
            m_aslot[u].pu8 = a_avecSlot[u].data();
        }
        if (!m_thread.joinable())
        {
            try
            {
                m_thread = std::thread([this] { Run(); });
            }
            catch (const std::exception &)
            {
                return false;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pbandoutput = &a_bandoutput;
        m_u64Filled = 0;
        m_u64Done = 0;
        m_blFailed = false;
        m_strError.clear();
        return true;
    }
    // The next band's rows to decode into; null once the converter failed.
    uint8_t *Next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condvar.wait(lock, [this] { return m_u64Filled - m_u64Done < s_uSlots || m_blFailed; });
        return m_blFailed ? nullptr : m_aslot[m_u64Filled % s_uSlots].pu8;
    }
    // The rows Next gave, decoded.
    void Filled(uint32_t a_u32First, uint32_t a_u32Rows)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Slot &slot = m_aslot[m_u64Filled % s_uSlots];
            slot.u32First = a_u32First;
            slot.u32Rows = a_u32Rows;
            m_u64Filled++;
        }
        m_condvar.notify_all();
    }
    // Waits for the bands handed over and ends the page; false with the
    // converter's reason.
    bool Finish(std::string &a_strError)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condvar.wait(lock, [this] { return m_u64Done == m_u64Filled || m_blFailed; });
        m_pbandoutput = nullptr;
        if (m_blFailed)
        {
            a_strError = m_strError;
        }
        return !m_blFailed;
    }

private:
    struct Slot
    {
        uint8_t *pu8 = nullptr;
        uint32_t u32First = 0;
        uint32_t u32Rows = 0;
    };

    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_condvar.wait(lock, [this] { return m_blQuit || (m_pbandoutput && !m_blFailed && m_u64Filled > m_u64Done); });
            if (m_blQuit)
            {
                return;
            }
            const Slot slot = m_aslot[m_u64Done % s_uSlots];
            BandOutput *pbandoutput = m_pbandoutput;
            lock.unlock();
            std::string strError;
            const bool blOk = pbandoutput->Put(slot.pu8, slot.u32First, slot.u32Rows, strError);
            lock.lock();
            m_u64Done++;
            if (!blOk)
            {
                m_blFailed = true;
                m_strError = strError;
            }
            m_condvar.notify_all();
        }
    }

    BandOutput *m_pbandoutput = nullptr; // the page being worked on, none between pages
    Slot m_aslot[s_uSlots];
    std::mutex m_mutex;
    std::condition_variable m_condvar;
    uint64_t m_u64Filled = 0; // bands handed over
    uint64_t m_u64Done = 0;   // bands converted and written
    bool m_blFailed = false;
    bool m_blQuit = false;
    std::string m_strError;
    std::thread m_thread;
};

// What a page's work needs besides its output: the input's bytes, the bands
// and the converted colours. Kept from page to page (a few at a time) rather
// than made anew: fresh memory costs a fault and a clearing for every page
// of it, and the colours one page met are met again on the next.
struct PageWork
{
    std::vector<uint8_t> vecInput;
    std::vector<uint8_t> vecBand;
    std::vector<uint8_t> vecOut;
    std::vector<uint8_t> avecSlot[BandRelay::s_uSlots];
    ColourMemo memo;
    BandRelay bandrelay; // its thread kept with the work area
};

class PageWorkPool
{
public:
    std::unique_ptr<PageWork> Take()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_vec.empty())
            {
                std::unique_ptr<PageWork> p = std::move(m_vec.back());
                m_vec.pop_back();
                return p;
            }
        }
        return std::make_unique<PageWork>();
    }
    void Give(std::unique_ptr<PageWork> a_p)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (a_p && m_vec.size() < s_sizetMax)
        {
            m_vec.push_back(std::move(a_p));
        }
    }
    void Empty()
    {
        std::vector<std::unique_ptr<PageWork>> vec;
        std::lock_guard<std::mutex> lock(m_mutex);
        vec.swap(m_vec);
    }

private:
    static const size_t s_sizetMax = 6;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<PageWork>> m_vec;
};
PageWorkPool s_pageworkpool;

// A page work area for the length of a page.
class PageWorkHeld
{
public:
    PageWorkHeld() : m_p(s_pageworkpool.Take()) {}
    ~PageWorkHeld() { s_pageworkpool.Give(std::move(m_p)); }
    PageWorkHeld(const PageWorkHeld &) = delete;
    PageWorkHeld &operator=(const PageWorkHeld &) = delete;
    PageWork &operator*() const { return *m_p; }

private:
    std::unique_ptr<PageWork> m_p;
};

// A JPEG page into an uncompressed output, a band of rows at a time: decoded,
// converted (or made bi-level) while the band is still in the processor's
// cache, and written into the output's memory. The page is never held whole
// in this process. With a_blTwoThreads the conversion runs beside the decoding.
int ProcessJpegBands(const uint8_t *a_pu8Jpeg, uint64_t a_u64Jpeg, uint32_t a_u32Width, uint32_t a_u32Height, bool a_blBitonal,
                     const std::string &a_strProfilePath, bool a_blTwoThreads, PageWork &a_pagework, OutputBlock &a_outputblock,
                     std::string &a_strError)
{
    JpegRows jpegrows;
    if (!jpegrows.Start(a_pu8Jpeg, a_u64Jpeg, a_strError))
    {
        return 1;
    }
    if (jpegrows.Width() < a_u32Width || jpegrows.Height() < a_u32Height)
    {
        a_strError = "JPEG input smaller than its report";
        return 1;
    }
    const bool blGray = jpegrows.Gray();
    cmsHTRANSFORM h = nullptr;
    if (!a_blBitonal)
    {
        h = GetTransform(blGray, a_strProfilePath);
        if (!h)
        {
            a_strError = "no colour transform for <" + a_strProfilePath + ">";
            return 1;
        }
    }
    const uint64_t u64OutStride = a_blBitonal ? ((uint64_t)a_u32Width + 7) / 8 : (uint64_t)a_u32Width * 3;
    if (!a_outputblock.CreateUnmapped(u64OutStride * a_u32Height, a_strError))
    {
        return 1;
    }
    // A band of about 256 KiB of decoded rows.
    const uint64_t u64InStride = jpegrows.Stride();
    const uint32_t u32Band = (uint32_t)std::clamp<uint64_t>((256u << 10) / std::max<uint64_t>(1, u64InStride), 1, 64);
    BandOutput bandoutput(h, blGray, a_blBitonal, a_u32Width, u64InStride, u32Band, a_outputblock, a_pagework.vecOut, a_pagework.memo);
    if (a_blTwoThreads)
    {
        BandRelay &bandrelay = a_pagework.bandrelay;
        if (bandrelay.Begin(bandoutput, u64InStride * u32Band, a_pagework.avecSlot))
        {
            for (uint32_t y = 0; y < a_u32Height; y += u32Band)
            {
                const uint32_t u32Rows = std::min(u32Band, a_u32Height - y);
                uint8_t *pu8Rows = bandrelay.Next();
                if (!pu8Rows)
                {
                    break;
                }
                if (!jpegrows.Read(pu8Rows, u64InStride, u32Rows, a_strError))
                {
                    // The bands handed over are let go before the page's output goes.
                    std::string strIgnored;
                    bandrelay.Finish(strIgnored);
                    return 1;
                }
                bandrelay.Filled(y, u32Rows);
            }
            return bandrelay.Finish(a_strError) && jpegrows.Finish(a_strError) ? 0 : 1;
        }
    }
    std::vector<uint8_t> &vecIn = a_pagework.vecBand;
    if (vecIn.size() < u64InStride * u32Band)
    {
        vecIn.resize((size_t)(u64InStride * u32Band));
    }
    for (uint32_t y = 0; y < a_u32Height; y += u32Band)
    {
        const uint32_t u32Rows = std::min(u32Band, a_u32Height - y);
        if (!jpegrows.Read(vecIn.data(), u64InStride, u32Rows, a_strError) || !bandoutput.Put(vecIn.data(), y, u32Rows, a_strError))
        {
            return 1;
        }
    }
    return jpegrows.Finish(a_strError) ? 0 : 1;
}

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
    s_pageworkpool.Empty();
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
        // A few pixels do not pay for filling a look-up table.
        if (a_blGray || (uint64_t)a_u32Width * a_u32Rows < (1u << 18))
        {
            cmsDoTransformLineStride(h, a_pu8In + a_u32First * a_u64InStride, a_pu8Out + a_u32First * a_u64OutStride, a_u32Width, a_u32Rows,
                                     (cmsUInt32Number)a_u64InStride, (cmsUInt32Number)a_u64OutStride, 0, 0);
            return;
        }
        ColourMemo memo;
        for (uint32_t y = a_u32First; y < a_u32First + a_u32Rows; y++)
        {
            memo.Row(h, a_pu8In + y * a_u64InStride, a_pu8Out + y * a_u64OutStride, a_u32Width);
        }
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

    const bool blBitonal = a_req.blBitonal || a_req.mrtpixelsInput == MrtPixels::Bw;
    // A JPEG page into an uncompressed output goes a band at a time.
    const bool blBands = a_req.blInputJpeg && (blBitonal || !a_req.blJpeg);
    PageWorkHeld pageworkheld;
    InputMap inputmap;
    if (inputmap.Open(a_req.strInputName, a_req.u64Size, a_strError, nullptr, blBands ? &(*pageworkheld).vecInput : nullptr) != 0)
    {
        return 1;
    }
    a_res.u32Width = u32Width;
    a_res.u32Height = u32Height;
    const uint64_t u64OutStride = blBitonal ? (u64Width + 7) / 8 : u64Width * 3;
    if (!blBitonal)
    {
        a_res.strProfilePath = a_req.strProfileFolder + "/" + (a_req.mrtspace == MrtSpace::ProPhoto ? MRT_PROFILE_PROPHOTO : MRT_PROFILE_ADOBERGB);
    }
    if (blBands)
    {
        OutputBlock outputblock;
        // A second thread for the page while the cores are not all taken by pages.
        const bool blTwoThreads = a_req.uThreads ? a_req.uThreads >= 2 : s_uPagesRunning.load() < std::max(1u, std::thread::hardware_concurrency());
        if (ProcessJpegBands(inputmap.Data(), a_req.u64Size, u32Width, u32Height, blBitonal, a_res.strProfilePath, blTwoThreads, *pageworkheld,
                             outputblock, a_strError) != 0)
        {
            return 1;
        }
        a_res.mrtpixels = blBitonal ? MrtPixels::Bw : MrtPixels::Rgb24;
        a_res.u64Size = u64OutStride * u64Height;
        return outputblock.Commit(a_req.strOutputFolder, ".raw", a_res, a_strError);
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
    JpegSetDensity(vecJpeg, a_req.u32Dpi);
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
