// Fuzz target of the PDF/raster reader: every input is made a PDF file (its
// first bytes "%PDF"), opened as an image, which reads its first and last
// 4,096 bytes and the page metadata there, and read back through the byte
// access calls when Open takes it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_image_files.h"
#include "os_cosimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    static FuzzFiles s_files;
    if (a_u > (1u << 20))
    {
        return 0;
    }
    std::vector<uint8_t> vec(a_pu8, a_pu8 + a_u);
    if (vec.size() < 4 || memcmp(vec.data(), "%PDF", 4) != 0)
    {
        vec.insert(vec.begin(), {'%', 'P', 'D', 'F'});
    }
    if (!WriteInput(s_files.strImage, vec.data(), vec.size()))
    {
        return 0;
    }
    static COsImage s_osimage;
    char szReport[4096];
    EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_AUTO;
    if (s_osimage.Open(s_files.strImage.c_str(), szReport, sizeof(szReport), &eosimagefileformat) == OS_STS_SUCCESS)
    {
        if (eosimagefileformat != OS_IMAGEFILEFORMAT_PDFRASTER || !strstr(szReport, "</reportimage>"))
        {
            abort();
        }
        ReadBack(s_osimage, s_files, vec.data(), vec.size(), false);
    }
    s_osimage.Close(false, false, false);
    return 0;
}
