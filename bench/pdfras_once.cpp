// One PDF/raster page written through COsImage, for hyperfine
// (bench_pdfras.sh): an A4 page's input file in, a PDF file out.
//   bench_pdfras_once jpeg  <page.jpg> <out.pdf> <width> <height>  JPEG passed through
//   bench_pdfras_once rgb   <page.raw> <out.pdf> <width> <height>  uncompressed RGB, file output
//   bench_pdfras_once aes   <page.raw> <out.pdf> <width> <height>  the same, AES-256 with passwords u and o
//   bench_pdfras_once write <page.raw> <out.raw>                   the floor: the input's bytes written with write()
// The libraries come from the build's pdfras folder, through a library folder
// of the path rule made in a temporary folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosimage.h"
#include "os_cosmem.h"

namespace
{
int WriteFloor(const char *a_szIn, const char *a_szOut)
{
    const int iIn = open(a_szIn, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (iIn < 0 || fstat(iIn, &st) != 0)
    {
        return 1;
    }
    void *pv = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, iIn, 0);
    unlink(a_szOut);
    const int iOut = open(a_szOut, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (pv == MAP_FAILED || iOut < 0)
    {
        return 1;
    }
    size_t n = 0;
    while (n < (size_t)st.st_size)
    {
        const ssize_t k = write(iOut, (const uint8_t *)pv + n, (size_t)st.st_size - n);
        if (k <= 0)
        {
            return 1;
        }
        n += (size_t)k;
    }
    close(iOut);
    munmap(pv, (size_t)st.st_size);
    close(iIn);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "write") == 0)
    {
        return WriteFloor(argv[2], argv[3]);
    }
    if (argc < 6)
    {
        fprintf(stderr, "usage: %s jpeg|rgb|aes <input> <output.pdf> <width> <height>\n", argv[0]);
        return 2;
    }
    const std::string strMode = argv[1];
    char szRoot[] = "/tmp/vellum_bench_pdfras.XXXXXX";
    if (!mkdtemp(szRoot))
    {
        return 1;
    }
    // Settings and per-user folders of this run stay in the temporary folder.
    for (const char *sz : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VPL_APPDATADIR"})
    {
        setenv(sz, szRoot, 1);
    }
    const std::string strLib = std::string(szRoot) + "/model/lib";
    mkdir((std::string(szRoot) + "/model").c_str(), 0755);
    mkdir(strLib.c_str(), 0755);
    if (symlink(VELLUM_PDFRAS_DIR, (strLib + "/pdfras").c_str()) != 0)
    {
        return 1;
    }
    int iRc = 1;
    {
        COsMem *posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        COsCfg *poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, szRoot);
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, szRoot);
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY, "model");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEPDFRASTERSUPPORTED, "1");
        struct stat st;
        if (stat(argv[2], &st) == 0)
        {
            const unsigned uWidth = (unsigned)atoi(argv[4]);
            const unsigned uHeight = (unsigned)atoi(argv[5]);
            char szReport[2048];
            snprintf(szReport, sizeof(szReport),
                     "<reportimage><compressionmode>%s</compressionmode><imagefilename>%s</imagefilename><imageformat>rgb_24</imageformat>"
                     "<imagewidth>%u</imagewidth><imageheight>%u</imageheight><imagesize>%llu</imagesize>"
                     "<imageresolutionx>300_dpi</imageresolutionx></reportimage>",
                     strMode == "jpeg" ? "jpeg" : "none", argv[2], uWidth * 4, uHeight * 4, (unsigned long long)st.st_size);
            const char *szEncryption =
                strMode == "aes" ? "<type>password</type><passwordUser>u</passwordUser><passwordOwner>o</passwordOwner>" : "";
            COsImage *posimage = new COsImage();
            iRc = posimage->Create(argv[3], szReport, false, false, OS_IMAGEFILEFORMAT_PDFRASTER, OS_IMAGEMULTIPAGE_SINGLE, true, false, 0, "", "",
                                   szEncryption, false);
            delete posimage;
        }
        delete poscfg;
        delete posmem;
    }
    unlink((strLib + "/pdfras").c_str());
    rmdir(strLib.c_str());
    rmdir((std::string(szRoot) + "/model").c_str());
    std::string strCmd = std::string("rm -rf '") + szRoot + "'";
    if (system(strCmd.c_str()) != 0)
    {
        iRc = iRc ? iRc : 1;
    }
    return iRc;
}
