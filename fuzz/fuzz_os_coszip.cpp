// Fuzz target of the zip reader: any input is extracted into a fresh folder,
// with and without a password; nothing may appear outside that folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzzutil.h"
#include "os_coszip.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u > (1u << 20))
    {
        return 0;
    }
    static COsZip *s_poszip = new COsZip();
    const std::string strArchive = FuzzFolder() + "/in.zip";
    const std::string strDest = FuzzFolder() + "/dest";
    FILE *pfile = fopen(strArchive.c_str(), "wb");
    if (!pfile)
    {
        abort();
    }
    fwrite(a_pu8, 1, a_u, pfile);
    fclose(pfile);
    mkdir(strDest.c_str(), 0700);
    s_poszip->Decompress(strArchive.c_str(), (a_u & 1) ? "pw" : "", strDest.c_str(), nullptr, nullptr, a_u & 2);
    FuzzRemoveTree(strDest);
    // Only the archive may be left beside the destination.
    struct stat st;
    if (stat((FuzzFolder() + "/escape").c_str(), &st) == 0 || stat("/tmp/escape", &st) == 0)
    {
        abort();
    }
    return 0;
}
