// A folder batch through the image queue: pages of a scanned size are first
// kept "Unprocessed" and then processed by the engine into Adobe RGB TIFF and
// into JPEG. Prints images per minute of each run, each stage's rate from
// its timers, and the peak resident memory.
// Usage: bench_imagequeue <pages> [width height] [work folder] [tiff]
// ("tiff": the TIFF run only, for the memory of long batches)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "appdata.h"
#include "batchsettings.h"
#include "imagequeue.h"
#include "imagequeueinput.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "queuewindow.h"
#include "xmlsettings.h"

namespace
{
// Guards s_vecLines, which Sink appends to and RunBatch clears before a batch and prints after it.
std::mutex s_mutexLines;
std::vector<std::string> s_vecLines;

// Keeps a message only when its level is 128, it starts with "--- " and it contains "/min";
// everything else is dropped. The text is copied into a string, so the caller's buffer may be
// reused afterwards.
void Sink(uint32_t a_u32Level, const char *, int, const char *a_szMessage, void *)
{
    if (a_u32Level == 128 && strncmp(a_szMessage, "--- ", 4) == 0 && strstr(a_szMessage, "/min"))
    {
        std::lock_guard<std::mutex> lock(s_mutexLines);
        s_vecLines.push_back(a_szMessage);
    }
}

const char *s_szDriverSettings = "<profile><database><d i='windowenabled'><fc00>true</fc00><fb00>false</fb00><rc00>false</rc00><rb00>false</rb00></d>"
                                 "<d i='imageresolutionx'><fc00>300_dpi</fc00></d><d i='windowtag'><enum><v>frontcolor_00</v></enum></d>"
                                 "<d i='duplex'><m>false</m></d></database></profile>";

// A scanner without hardware: the constructor fills one page of noise and GetImage hands out a
// copy of it m_iPages times, so making page content costs nothing during the timed run.
class PageScanner : public StandInScanner
{
public:
    PageScanner(const std::string &a_strFolder, int a_iPages, uint32_t a_u32Width, uint32_t a_u32Height)
        : m_strFolder(a_strFolder), m_iPages(a_iPages), m_u32Width(a_u32Width), m_u32Height(a_u32Height)
    {
        m_xmlsettings.Parse(s_szDriverSettings, (int32_t)strlen(s_szDriverSettings), "fadgi", "model", "SN1");
        // The cast comes first so that the product is formed in size_t. The default 2480 by 3508
        // page takes 26,099,520 bytes.
        m_vecPage.resize((size_t)a_u32Width * a_u32Height * 3);
        uint32_t u32 = 12345;
        // A fixed seed gives the same bytes on every run, which keeps runs comparable. The top
        // byte is taken because the low bits of such a generator repeat after short periods; the
        // unsigned overflow simply wraps.
        for (uint8_t &u8 : m_vecPage)
        {
            u32 = u32 * 1103515245u + 12345u;
            u8 = (uint8_t)(u32 >> 24);
        }
    }
    // Answers 0 with a page, 4 once m_iPages pages were handed out, and 1 when no shared block
    // could be made; the output arguments are set only with 0. The counter is never reset, so one
    // scanner object feeds a single batch.
    int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t, char *a_szReport, uint32_t a_u32Report) override
    {
        if (m_iNext >= m_iPages)
        {
            return 4;
        }
        char szName[64];
        snprintf(szName, sizeof(szName), "%09d.A", ++m_iNext);
        const std::string strBlock = m_strFolder + "/" + szName;
        // The block is 65,536 bytes larger than the pixels. The caller gets both figures: the
        // image size counts the pixels alone, the buffer size the whole block.
        const uint64_t u64Block = m_vecPage.size() + 0x10000;
        EOSSTS eossts = OS_STS_SUCCESS;
        // The block is named by its path, and the report below carries the same path as
        // imagefilename. It is not freed here, as the caller goes on using the pointer.
        void *pv = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, strBlock.c_str(), u64Block, 0, (int64_t)u64Block, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_MAPALL,
                                    __FILE__, __LINE__, &eossts);
        if (!pv)
        {
            return 1;
        }
        memcpy(pv, m_vecPage.data(), m_vecPage.size());
        *a_ppvImage = pv;
        *a_pu32ImageSize = (uint32_t)m_vecPage.size();
        *a_pu32BufferSize = (uint32_t)u64Block;
        // Width and height go into the report as pixels times 4, so 2480 by 3508 becomes 9920 by
        // 14032, while imagesize stays in bytes. CDATA lets the path hold characters that XML
        // reserves.
        snprintf(a_szReport, a_u32Report,
                 "<reportimage>\r\n\t<compressionmode>none</compressionmode>\r\n\t<imagefilename><![CDATA[%s]]></imagefilename>\r\n"
                 "\t<imageformat>rgb_24</imageformat>\r\n\t<imagewidth>%u</imagewidth>\r\n\t<imageheight>%u</imageheight>\r\n"
                 "\t<imagesize>%zu</imagesize>\r\n\t<imageresolutionx>300_dpi</imageresolutionx>\r\n</reportimage>\r\n",
                 strBlock.c_str(), m_u32Width * 4, m_u32Height * 4, m_vecPage.size());
        return 0;
    }
    const char *GetSerialNumber() override { return "SN1"; }
    const OSWCHAR *GetSerialNumberW() override { return m_wszSerial; }

    std::string m_strFolder;
    int m_iPages;
    int m_iNext = 0;
    uint32_t m_u32Width;
    uint32_t m_u32Height;
    std::vector<uint8_t> m_vecPage;
    OSWCHAR m_wszSerial[16] = {'S', 'N', '1', 0};
};

// Runs one batch to its end and returns images per minute. The rate rests on the requested
// a_iPages, not on a count of finished pages, so it means something only together with the printed
// status and exit code.
double RunBatch(CImageQueue &a_imagequeue, CBatchSettings &a_bs, CQueueScanner &a_scanner, const char *a_szTitle, int a_iPages)
{
    {
        std::lock_guard<std::mutex> lock(s_mutexLines);
        s_vecLines.clear();
    }
    // A window without thumbnails: every slot is released at once.
    QueueWindow queuewindow;
    SetExitCode(0, true);
    const auto start = std::chrono::steady_clock::now();
    const BatchResult batchresult = a_imagequeue.Start(&a_bs, &a_scanner, QueueWindow::Callback, &queuewindow, 0);
    uint32_t u32Status = batchresult;
    // Pump runs only after a successful Start; otherwise Start's own answer is printed as the
    // status.
    if (batchresult == BATCH_OK)
    {
        u32Status = queuewindow.Pump(a_imagequeue);
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 50 pages in 20 seconds give 150 images per minute.
    const double dRate = a_iPages / dSeconds * 60.0;
    printf("%-28s %5d pages %8.2f s %8.1f images/min (status %u, exit code %d)\n", a_szTitle, a_iPages, dSeconds, dRate, u32Status, GetExitCode());
    std::lock_guard<std::mutex> lock(s_mutexLines);
    for (const std::string &str : s_vecLines)
    {
        if (strstr(str.c_str(), "scan img 2+") || strstr(str.c_str(), "mrt process") || strstr(str.c_str(), "save img") ||
            strstr(str.c_str(), "app show img"))
        {
            printf("    %s\n", str.c_str());
        }
    }
    return dRate;
}
} // namespace

int main(int argc, char **argv)
{
    // Arguments count by position: width and height are taken only as a pair, and "tiff" is seen
    // only after a work folder.
    const int iPages = argc > 1 ? atoi(argv[1]) : 50;
    const uint32_t u32Width = argc > 3 ? (uint32_t)atoi(argv[2]) : 2480;
    const uint32_t u32Height = argc > 3 ? (uint32_t)atoi(argv[3]) : 3508;
    const std::string strWork = argc > 4 ? argv[4] : "/tmp/vellum_bench_queue";
    const int iRuns = argc > 5 && strcmp(argv[5], "tiff") == 0 ? 1 : 2;
    // The work folder is wiped here and removed again at the end, so it must not hold anything
    // worth keeping.
    if (system(("rm -rf '" + strWork + "' && mkdir -p '" + strWork + "/xfer' '" + strWork + "/log' '" + strWork + "/models_files/packages' && touch '" +
                strWork + "/models_files/packages/SN1.sn.vxp'")
                   .c_str()) != 0)
    {
        return 1;
    }
    COsMem *posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    COsCfg *poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "2", "17", "0", "0", "1", "1", "2021", false, "/tmp/vellum");
    const std::string strLog = strWork + "/log";
    const std::string strApplication = std::string(VELLUM_BUILD_ROOT) + "/vellum";
    const std::string strModels = strWork + "/models";
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLog.c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, strApplication.c_str());
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, strModels.c_str());
    // Level 128 only: the timers run and their summary lines are caught.
    COsLog *poslog = new COsLog("bench", (strWork + "/bench.log").c_str(), 0x80, nullptr);
    poslog->SetAssertMode(0);
    OsLogSetSink(Sink, nullptr);
    g_poslog = poslog;
    {
        // This inner scope destroys the queue and the scanner before the log, configuration and
        // memory manager are deleted below.
        CImageQueue imagequeue;
        if (!imagequeue.Init())
        {
            fprintf(stderr, "queue init failed\n");
            return 1;
        }
        PageScanner scanner(strWork + "/xfer", iPages, u32Width, u32Height);
        // This batch must come first: it fills the raw folder that the later runs read as their
        // source.
        CBatchSettings bsRaw;
        bsRaw.m_bScannerSource = 1;
        bsRaw.m_bProcessImages = 0;
        snprintf(bsRaw.m_szDestinationFolder, sizeof(bsRaw.m_szDestinationFolder), "%s/raw", strWork.c_str());
        snprintf(bsRaw.m_szFilePrefix, sizeof(bsRaw.m_szFilePrefix), "img");
        RunBatch(imagequeue, bsRaw, scanner, "scanner to Unprocessed", iPages);
        // The index selects the format through m_bCompressed, 0 for TIFF and 1 for JPEG, and also
        // names the output folder.
        for (int iJpeg = 0; iJpeg < iRuns; iJpeg++)
        {
            CBatchSettings bs;
            bs.m_bScannerSource = 0;
            bs.m_bProcessImages = 1;
            bs.m_bAdobeRgb = 1;
            bs.m_bCompressed = (uint8_t)iJpeg;
            bs.m_lStartingValue = 1;
            bs.m_lCounterDigits = 6;
            snprintf(bs.m_szSourceFolder, sizeof(bs.m_szSourceFolder), "%s/raw", strWork.c_str());
            snprintf(bs.m_szDestinationFolder, sizeof(bs.m_szDestinationFolder), "%s/out%d", strWork.c_str(), iJpeg);
            snprintf(bs.m_szFilePrefix, sizeof(bs.m_szFilePrefix), "img");
            RunBatch(imagequeue, bs, scanner, iJpeg ? "folder to Adobe RGB JPEG" : "folder to Adobe RGB TIFF", iPages);
            // Removing the output here, outside the timed part, keeps the results of two runs from
            // filling the disk together.
            system(("rm -rf '" + strWork + "/out" + std::to_string(iJpeg) + "'").c_str());
        }
    }
    struct rusage rusage = {};
    getrusage(RUSAGE_SELF, &rusage);
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process, so it covers all
    // runs so far, not just the last.
    printf("peak resident memory: %ld MB (%d pages of %ux%u)\n", rusage.ru_maxrss / 1024, iPages, u32Width, u32Height);
    // The sink and the global pointer are cleared before the log object they belong to is deleted.
    OsLogSetSink(nullptr, nullptr);
    g_poslog = nullptr;
    delete poslog;
    delete poscfg;
    delete posmem;
    system(("rm -rf '" + strWork + "'").c_str());
    return 0;
}
