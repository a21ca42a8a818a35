// Fuzz target of the HTTP response reader: the input is what a server sends,
// fed in pieces whose sizes the first bytes choose. The body must never pass
// its buffer and the head never its area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_cossocketimpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetSize)
{
    if (a_sizetSize < 2)
    {
        return 0;
    }
    // A small body buffer reaches the overflow paths quickly.
    const uint64_t u64Capacity = 1 + a_pu8Data[0] * 64;
    const size_t sizetPiece = 1 + a_pu8Data[1];
    std::vector<uint8_t> vecBody(u64Capacity);
    OsHttpParser *poshttpparser = (OsHttpParser *)malloc(sizeof(OsHttpParser));
    OsHttpParserStart(poshttpparser, vecBody.data(), u64Capacity, false);
    EOSHTTPPARSE eoshttpparse = EOSHTTPPARSE_MORE;
    for (size_t sizet = 2; (sizet < a_sizetSize) && (eoshttpparse == EOSHTTPPARSE_MORE); sizet += sizetPiece)
    {
        const size_t sizetThis = (a_sizetSize - sizet < sizetPiece) ? a_sizetSize - sizet : sizetPiece;
        eoshttpparse = OsHttpParserFeed(poshttpparser, a_pu8Data + sizet, sizetThis);
    }
    if (eoshttpparse == EOSHTTPPARSE_MORE)
    {
        OsHttpParserEnd(poshttpparser);
    }
    if (poshttpparser->u64Count > u64Capacity)
    {
        abort();
    }
    free(poshttpparser);
    return 0;
}
