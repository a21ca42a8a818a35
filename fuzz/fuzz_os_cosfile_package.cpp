// Fuzz target of the split-file reader (VPLSPL01) and the package extractor
// (VPLPKG01): the first byte picks which reads the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzzutil.h"
#include "os_cosfile.h"
#include "os_cosfile_package.h"


// Stores the input after its first byte as in.bin, gives that file to one of the two readers with
// dest as the place for output, and removes the dest tree before returning so that the next input
// starts without leftovers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 1 || a_u > (1u << 20))
    {
        return 0;
    }
    const std::string strIn = FuzzFolder() + "/in.bin";
    const std::string strDest = FuzzFolder() + "/dest";
    FILE *pfile = fopen(strIn.c_str(), "wb");
    if (!pfile)
    {
        abort();
    }
    fwrite(a_pu8 + 1, 1, a_u - 1, pfile);
    fclose(pfile);
    mkdir(strDest.c_str(), 0700);
    // Bit 0 chooses the split-file reader. With it clear, bit 1 goes to the extractor as its third
    // argument: 0x02 passes nonzero, 0x00 passes zero.
    if (a_pu8[0] & 1)
    {
        COsFile osfile;
        if (osfile.Open(strIn.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ) == OS_STS_SUCCESS)
        {
            uint64_t u64 = 0;
            OsFileDecompressFile((strDest + "/out").c_str(), &u64, &osfile, 0, nullptr, nullptr);
        }
    }
    else
    {
        OsFilePackageExtract(strDest.c_str(), strIn.c_str(), a_pu8[0] & 2, nullptr, nullptr, false);
    }
    FuzzRemoveTree(strDest);
    return 0;
}
