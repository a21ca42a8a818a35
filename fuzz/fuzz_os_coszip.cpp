// Fuzz target of the zip reader: any input is extracted into a fresh folder,
// with and without a password; nothing may appear outside that folder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coszip.h"

namespace
{
int Remove(const char *a_szPath, const struct stat *, int, struct FTW *)
{
    chmod(a_szPath, 0700);
    return remove(a_szPath);
}

std::string Folder()
{
    static std::string s_str = []() {
        char sz[] = "/tmp/fuzz_coszip.XXXXXX";
        if (!mkdtemp(sz))
        {
            abort();
        }
        return std::string(sz);
    }();
    return s_str;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u > (1u << 20))
    {
        return 0;
    }
    static COsZip *s_poszip = new COsZip();
    const std::string strArchive = Folder() + "/in.zip";
    const std::string strDest = Folder() + "/dest";
    FILE *pfile = fopen(strArchive.c_str(), "wb");
    if (!pfile)
    {
        abort();
    }
    fwrite(a_pu8, 1, a_u, pfile);
    fclose(pfile);
    mkdir(strDest.c_str(), 0700);
    s_poszip->Decompress(strArchive.c_str(), (a_u & 1) ? "pw" : "", strDest.c_str(), nullptr, nullptr, a_u & 2);
    nftw(strDest.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    // Only the archive may be left beside the destination.
    struct stat st;
    if (stat((Folder() + "/escape").c_str(), &st) == 0 || stat("/tmp/escape", &st) == 0)
    {
        abort();
    }
    return 0;
}
