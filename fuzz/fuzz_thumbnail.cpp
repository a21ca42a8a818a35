// Fuzz target of the thumbnail reader: a saved file and its report together,
// as a folder batch or another writer of the destination folder could leave
// them. The input is a report (up to the first NUL byte) and the file's
// bytes (the rest); the file is read back as the main window reads it (a
// JPEG whole, else a TIFF from its strip), checked against the report,
// decoded, reduced and drawn into a thumbnail-sized picture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "display.h"
#include "imageprocessing.h"
#include "os_cosmem.h"
#include "twaininterface.h"

namespace
{
struct FuzzFolder
{
    std::string strFile;
    CTwainInterface *ptwain = nullptr;
    FuzzFolder()
    {
        if (!g_posmem)
        {
            new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        }
        const char *szTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(szTmp && szTmp[0] ? szTmp : "/tmp") + "/fuzz_thumbnail.XXXXXX";
        std::vector<char> vec(strTemplate.begin(), strTemplate.end());
        vec.push_back(0);
        if (!mkdtemp(vec.data()))
        {
            abort();
        }
        strFile = std::string(vec.data()) + "/saved";
        // The report is read by the TWAIN session's reader, as in the window.
        ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, nullptr);
        ptwain->Init(nullptr, 0x8000);
    }
};

// Small pictures only: the fuzzer looks for faults, not for memory limits.
const uint64_t c_u64MaxPixels = 4ull * 1024 * 1024;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    static FuzzFolder s_fuzzfolder;
    const uint8_t *pu8Nul = (const uint8_t *)memchr(a_pu8Data, 0, a_sizetSize);
    if (!pu8Nul || pu8Nul - a_pu8Data > 4000)
    {
        return 0;
    }
    const std::string strReport((const char *)a_pu8Data, (size_t)(pu8Nul - a_pu8Data));
    FILE *pfile = fopen(s_fuzzfolder.strFile.c_str(), "wb");
    if (!pfile)
    {
        abort();
    }
    fwrite(pu8Nul + 1, 1, a_sizetSize - (size_t)(pu8Nul - a_pu8Data) - 1, pfile);
    fclose(pfile);

    ImageHeader imageheader = {};
    if (!s_fuzzfolder.ptwain->ReadImageHeader(strReport.c_str(), &imageheader) ||
        (uint64_t)imageheader.u32Width * imageheader.u32Height > c_u64MaxPixels)
    {
        return 0;
    }
    void *pvFile = nullptr;
    uint64_t u64Read = 0;
    uint64_t u64Capacity = 0;
    ImageFileInfo info = {};
    void *pvDecode = nullptr;
    uint64_t u64Decode = 0;
    if (ReadImageFile(s_fuzzfolder.strFile.c_str(), &pvFile, imageheader.u32Compression == 2 ? 1 : 0, &u64Read, &u64Capacity, &info) == 1)
    {
        const void *pvPixels = nullptr;
        int32_t i32Width = 0;
        int32_t i32Height = 0;
        bool blKeepOrder = false;
        if (DecodeForDisplay(imageheader, pvFile, u64Read, &info, &pvDecode, &u64Decode, &pvPixels, &i32Width, &i32Height, &blKeepOrder))
        {
            const int32_t i32Bits = imageheader.u16BitsPerPixel;
            const int32_t i32Factor = i32Bits == 24 ? ChooseReduction((uint32_t)i32Width, (uint32_t)i32Height, imageheader.u32Resolution, 24, 4) : 1;
            const int32_t i32Cx = i32Bits == 24 ? i32Width / i32Factor : i32Width;
            const int32_t i32Cy = i32Bits == 24 ? i32Height / i32Factor : i32Height;
            CDISPLAY display;
            if (display.NewBitmap(i32Cx, i32Cy, i32Bits) == 0)
            {
                CDISPLAY::ScaleReduce(display.m_pBits, pvPixels, i32Bits, i32Factor, i32Width, i32Height, blKeepOrder);
                display.m_nBitCount = i32Bits;
                display.TakePicture(97, 61);
            }
        }
    }
    if (pvFile)
    {
        OSMEMFREE(pvFile);
    }
    if (pvDecode)
    {
        OSMEMFREE(pvDecode);
    }
    return 0;
}
