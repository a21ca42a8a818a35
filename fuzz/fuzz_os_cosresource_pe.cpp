// Fuzz target of the PE resource writer: the input, after its first byte,
// is a PE file; the first byte picks the change (an RCDATA write, a delete,
// an icon group). A change that is made must be one the writer takes again:
// the same write on its own output succeeds and gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "os_cosresource_pe.h"
#include "os_cosresource.h"

namespace
{
// An .ico image of two small images.
std::string Ico()
{
    std::string str("\0\0\1\0\2\0", 6);
    const uint8_t au8Entry[2][16] = {{16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 38, 0, 0, 0}, {32, 32, 0, 0, 1, 0, 32, 0, 6, 0, 0, 0, 42, 0, 0, 0}};
    str.append(reinterpret_cast<const char *>(au8Entry), sizeof(au8Entry));
    return str + "smallLARGE";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 2 || a_u > (4u << 20))
    {
        return 0;
    }
    const std::string strIco = Ico();
    const std::string strData = "fuzzed resource";
    const char *szName = "NEW";
    int32_t i32Type = OS_RESOURCETYPE_RCDATA;
    const void *pvData = strData.data();
    uint64_t u64Size = strData.size();
    switch (a_pu8[0] % 3)
    {
    case 1:
        szName = "BRAND";
        pvData = nullptr;
        u64Size = 0;
        break;
    case 2:
        szName = "1";
        i32Type = OS_RESOURCETYPE_ICONGROUP;
        pvData = strIco.data();
        u64Size = strIco.size();
        break;
    default:
        break;
    }
    std::string strFile(reinterpret_cast<const char *>(a_pu8 + 1), a_u - 1);
    if (OsResourcePeUpdate(&strFile, "fuzz", szName, i32Type, u64Size, pvData) != OS_STS_SUCCESS || !u64Size)
    {
        return 0;
    }
    std::string strAgain = strFile;
    if (OsResourcePeUpdate(&strAgain, "fuzz", szName, i32Type, u64Size, pvData) != OS_STS_SUCCESS || strAgain != strFile)
    {
        abort();
    }
    return 0;
}
