// Fuzz target of the image readers: the input is written to a file, which is
// opened as an image (its kind recognised by its first bytes) and as a raw
// file, and read back through the byte access calls and SaveToFile.
#include <cstdint>
#include <cstring>

#include "fuzz_image_files.h"
#include "os_cosimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    static FuzzFiles s_files;
    if (a_u > (1u << 20) || !WriteInput(s_files.strImage, a_pu8, a_u))
    {
        return 0;
    }
    // One image object serves every image, as in the batch processor.
    static COsImage s_osimage;
    COsImage &osimage = s_osimage;
    char szReport[4096];
    EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_AUTO;
    if (osimage.Open(s_files.strImage.c_str(), szReport, sizeof(szReport), &eosimagefileformat) == OS_STS_SUCCESS)
    {
        if (strnlen(szReport, sizeof(szReport)) == sizeof(szReport) || !strstr(szReport, "</reportimage>"))
        {
            abort();
        }
        // A TIFF's strip and a bitmap's rows were checked against the file.
        ReadBack(osimage, s_files, a_pu8, a_u, false,
                 eosimagefileformat == OS_IMAGEFILEFORMAT_TIFF || eosimagefileformat == OS_IMAGEFILEFORMAT_BMP);
    }
    osimage.Close(false, false, false);

    eosimagefileformat = OS_IMAGEFILEFORMAT_RAW;
    if (osimage.Open(s_files.strImage.c_str(), szReport, sizeof(szReport), &eosimagefileformat) == OS_STS_SUCCESS)
    {
        ReadBack(osimage, s_files, a_pu8, a_u, true);
    }
    osimage.Close(false, false, false);
    return 0;
}
