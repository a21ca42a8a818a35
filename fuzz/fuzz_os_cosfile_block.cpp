// Fuzz target of the block coder: any input is decoded as a VPLCMP01 buffer
// into a bounded output, and coded and decoded again by both handlers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cosfile_package.h"
#include "os_cosmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    // The lower limit protects the read of a_pu8[0] below; the upper one keeps the length well
    // within uint32_t.
    if (a_u < 1 || a_u > 300000)
    {
        return 0;
    }
    static std::vector<uint8_t> s_vecOut(1 << 20);
    static std::vector<uint8_t> s_vecScratch(OS_FILEBLOCK_SIZE);
    uint64_t u64Out = 0;
    // The result is ignored because arbitrary bytes may rightly be refused; this call only
    // exercises the decoder within the 1 MiB output.
    OsFileDecompressBlock(s_vecOut.data(), s_vecOut.size(), &u64Out, a_pu8, a_u, s_vecScratch.data(), s_vecScratch.size());
    std::vector<uint8_t> vecCoded(OsFileCompressBound(a_u));
    uint32_t u32IndexLength = 0;
    uint32_t *pu32Work = nullptr;
    uint32_t *pu32Template = nullptr;
    uint64_t u64Coded = 0;
    // The lowest bit of the first byte picks the handler: 0x41 takes 2, 0x40 takes 3.
    const uint32_t u32Handler = (a_pu8[0] & 1) ? 2 : 3;
    if (OsFileCompressBlock(vecCoded.data(), vecCoded.size(), &u64Coded, a_pu8, (uint32_t)a_u, u32Handler, s_vecScratch.data(), &u32IndexLength, &pu32Work,
                            &pu32Template, nullptr, nullptr, nullptr) != OS_STS_SUCCESS)
    {
        abort();
    }
    // The coder hands back its work tables through these pointers, so they are released for each
    // input.
    OsMemFree(pu32Work, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    OsMemFree(pu32Template, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    // Sized to exactly a_u bytes, so the round trip has no spare room.
    std::vector<uint8_t> vecBack(a_u);
    if (OsFileDecompressBlock(vecBack.data(), vecBack.size(), &u64Out, vecCoded.data(), u64Coded, s_vecScratch.data(), s_vecScratch.size()) != OS_STS_SUCCESS ||
        u64Out != a_u || memcmp(vecBack.data(), a_pu8, a_u) != 0)
    {
        abort();
    }
    return 0;
}
