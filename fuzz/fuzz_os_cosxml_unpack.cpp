// Fuzz target of COsXml::Unpack with a dictionary taken from the input, so that
// references meet dictionaries of every length, short ones included.
//
// Input: one byte of start depth, one byte of dictionary length n, n bytes of
// dictionary (an empty string is added to end it), then the packed stream. The
// dictionary is a heap block of exactly its size, so a read past it is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 2 || a_u > (1u << 20))
    {
        return 0;
    }
    const int32_t lDepth = a_pu8[0] % 30;
    size_t sizetDictionary = a_pu8[1];
    if (sizetDictionary > a_u - 2)
    {
        sizetDictionary = a_u - 2;
    }
    std::vector<char> vecDictionary(a_pu8 + 2, a_pu8 + 2 + sizetDictionary);
    vecDictionary.push_back(0);
    vecDictionary.push_back(0);
    vecDictionary.shrink_to_fit();
    const uint8_t *pu8Packed = a_pu8 + 2 + sizetDictionary;
    const size_t sizetPacked = a_u - 2 - sizetDictionary;
    char *sz = nullptr;
    COsXml::Unpack(&sz, pu8Packed, sizetPacked, vecDictionary.data(), lDepth);
    if (sz)
    {
        OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    return 0;
}
