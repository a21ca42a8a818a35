// Makes an unprocessed batch as the scanner would leave it: the JPEG pages of
// a folder, in name order, are fed to the image queue as duplex sheets (front
// and back, two pages a sheet) of a simulated scanner, and the queue saves them
// with output "Unprocessed": the raw JPEG images, their reports, "_files.txt"
// and "_settings.xml".
//
//     vellum_makesamples <pages folder> <destination folder> <work folder>
//
// The destination must not exist or be empty. The work folder holds the run's
// log and transfer blocks and is emptied first. Exit status 0 when every page
// was saved.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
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
const char *const s_szSerial = "SIM0001";
const char *const s_szModel = "Vexor Sheetcraft Sim";
// The resolution is also written out as 300_dpi in s_szDriverSettings below, so the two must
// change together. GetImage puts this value in each report and scales the page size by it.
const int s_iDpi = 300;

// Both sides of a sheet scanned in colour at 300 dpi.
const char *const s_szDriverSettings = "<profile><database>"
                                       "<d i='windowenabled'><fc00>true</fc00><fb00>false</fb00><rc00>true</rc00><rb00>false</rb00></d>"
                                       "<d i='imageresolutionx'><fc00>300_dpi</fc00><rc00>300_dpi</rc00></d>"
                                       "<d i='windowtag'><enum><v>frontcolor_00</v><v>rearcolor_00</v></enum></d>"
                                       "<d i='duplex'><m>true</m></d>"
                                       "</database></profile>";

// One side of a sheet, held in memory as the complete JPEG file. ReadJpegHeader derives the other
// three fields from vecData, so they mean nothing until it has returned true.
struct Page
{
    std::vector<uint8_t> vecData;
    uint32_t u32Width = 0;
    uint32_t u32Height = 0;
    bool blGray = false;
};

// Width, height and components from the JPEG's start-of-frame segment.
bool ReadJpegHeader(Page *a_ppage)
{
    // A JPEG file begins with the bytes FF D8. The size test comes first, so that an empty or very
    // short file is refused before any byte is read.
    const std::vector<uint8_t> &vec = a_ppage->vecData;
    if (vec.size() < 4 || vec[0] != 0xFF || vec[1] != 0xD8)
    {
        return false;
    }
    size_t sizet = 2;
    // Each segment is FF, a marker byte and a two-byte length, so four bytes must remain to read
    // one. The position moves on by at least two each time, so even a length of zero cannot hold
    // the loop in place.
    while (sizet + 4 <= vec.size())
    {
        if (vec[sizet] != 0xFF)
        {
            return false;
        }
        const uint8_t u8Marker = vec[sizet + 1];
        const size_t sizetLength = ((size_t)vec[sizet + 2] << 8) | vec[sizet + 3];
        // Markers C0 to CF are frame headers except for three: C4 holds Huffman tables, C8 is
        // reserved and CC holds arithmetic coding conditions. Reading one of those as a frame
        // would give a wrong page size.
        const bool blFrame = u8Marker >= 0xC0 && u8Marker <= 0xCF && u8Marker != 0xC4 && u8Marker != 0xC8 && u8Marker != 0xCC;
        if (blFrame)
        {
            if (sizet + 10 > vec.size())
            {
                return false;
            }
            // Numbers are big-endian, height before width, after the length and a precision byte.
            // For FF C0 00 11 08 0C E4 09 F6 03 the height is 0x0CE4 = 3300, the width 0x09F6 =
            // 2550, and three components mean colour. A zero width or height fails the page.
            a_ppage->u32Height = ((uint32_t)vec[sizet + 5] << 8) | vec[sizet + 6];
            a_ppage->u32Width = ((uint32_t)vec[sizet + 7] << 8) | vec[sizet + 8];
            a_ppage->blGray = vec[sizet + 9] == 1;
            return a_ppage->u32Width && a_ppage->u32Height;
        }
        // The length counts its own two bytes but not the marker's two, so a segment with length
        // 16 moves the position on by 18.
        sizet += 2 + sizetLength;
    }
    return false;
}

// The simulated scanner: one page a side, transfer names of sheet counter and
// side letter as the driver gives them.
class FolderScanner : public StandInScanner
{
public:
    FolderScanner(const std::string &a_strTransfer, std::vector<Page> a_vecpage) : m_strTransfer(a_strTransfer), m_vecpage(std::move(a_vecpage))
    {
        // The queue sees the settings and serial number of a real device this way. The loop widens
        // the ASCII serial number one character at a time; the array starts as zeros, so a serial
        // of up to 15 characters stays terminated.
        m_xmlsettings.Parse(s_szDriverSettings, (int32_t)strlen(s_szDriverSettings), "fadgi", s_szModel, s_szSerial);
        for (size_t i = 0; i < strlen(s_szSerial); i++)
        {
            m_wszSerial[i] = (OSWCHAR)s_szSerial[i];
        }
    }
    // Hands out the next page as a shared memory block plus an XML report naming that block. It
    // returns 0 for a page, 4 when none are left and 1 when the block could not be made; in the
    // last two cases the output parameters are left untouched.
    int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t, char *a_szReport, uint32_t a_u32Report) override
    {
        if (m_sizetNext >= m_vecpage.size())
        {
            return 4;
        }
        // The position moves on before the block is made, so a page whose block fails is not
        // offered again.
        const size_t sizetPage = m_sizetNext++;
        const Page &page = m_vecpage[sizetPage];
        char szName[64];
        // Two pages share a sheet number: page 0 becomes 000000001.A, page 1 000000001.B and page
        // 2 000000002.A. This is why ReadPages insists on an even count.
        snprintf(szName, sizeof(szName), "%09zu.%s", sizetPage / 2 + 1, sizetPage % 2 ? "B" : "A");
        const std::string strBlock = m_strTransfer + "/" + szName;
        // The block is 65536 bytes larger than the JPEG data. The image size reported to the
        // caller is the data alone, the buffer size the whole block.
        const uint64_t u64Block = page.vecData.size() + 0x10000;
        EOSSTS eossts = OS_STS_SUCCESS;
        void *pv = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, strBlock.c_str(), u64Block, 0, (int64_t)u64Block, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_MAPALL,
                                    __FILE__, __LINE__, &eossts);
        if (!pv)
        {
            fprintf(stderr, "no transfer block %s (%d)\n", strBlock.c_str(), (int)eossts);
            return 1;
        }
        memcpy(pv, page.vecData.data(), page.vecData.size());
        *a_ppvImage = pv;
        *a_pu32ImageSize = (uint32_t)page.vecData.size();
        *a_pu32BufferSize = (uint32_t)u64Block;
        // Width and height are reported in units of 1/1200 inch, not in pixels: at 300 dpi a width
        // of 2550 pixels is written as 2550 * 1200 / 300 = 10200. The image size stays in bytes.
        snprintf(a_szReport, a_u32Report,
                 "<reportimage>\r\n\t<compressionmode>jpeg</compressionmode>\r\n\t<imagefilename><![CDATA[%s]]></imagefilename>\r\n"
                 "\t<imageformat>%s</imageformat>\r\n\t<imagewidth>%u</imagewidth>\r\n\t<imageheight>%u</imageheight>\r\n"
                 "\t<imagesize>%zu</imagesize>\r\n\t<imageresolutionx>%d_dpi</imageresolutionx>\r\n</reportimage>\r\n",
                 strBlock.c_str(), page.blGray ? "gray_8" : "rgb_24", page.u32Width * 1200 / s_iDpi, page.u32Height * 1200 / s_iDpi,
                 page.vecData.size(), s_iDpi);
        return 0;
    }
    const char *GetSerialNumber() override { return s_szSerial; }
    const OSWCHAR *GetSerialNumberW() override { return m_wszSerial; }

private:
    std::string m_strTransfer;
    std::vector<Page> m_vecpage;
    size_t m_sizetNext = 0;
    OSWCHAR m_wszSerial[16] = {};
};

// Fills the vector in sheet order, front then back. On failure it may already hold some pages, so
// the caller must go by the return value.
bool ReadPages(const std::string &a_strFolder, std::vector<Page> *a_pvecpage)
{
    std::vector<std::string> vecName;
    DIR *pdir = opendir(a_strFolder.c_str());
    if (!pdir)
    {
        fprintf(stderr, "cannot read the folder %s\n", a_strFolder.c_str());
        return false;
    }
    while (struct dirent *pdirent = readdir(pdir))
    {
        const std::string str = pdirent->d_name;
        // The match is case-sensitive, so "a.JPG" is skipped, and a file named just ".jpg" is too
        // short to count.
        if (str.size() > 4 && str.compare(str.size() - 4, 4, ".jpg") == 0)
        {
            vecName.push_back(str);
        }
    }
    closedir(pdir);
    // readdir gives no particular order, and the order decides which pages form a sheet. Names
    // compare byte by byte, so "10.jpg" sorts before "2.jpg"; numbered pages need leading zeros.
    std::sort(vecName.begin(), vecName.end());
    for (const std::string &strName : vecName)
    {
        std::ifstream ifs(a_strFolder + "/" + strName, std::ios::binary);
        Page page;
        // A file that cannot be opened yields no bytes, and the header check then refuses it.
        page.vecData.assign(std::istreambuf_iterator<char>(ifs), std::istreambuf_iterator<char>());
        if (!ReadJpegHeader(&page))
        {
            fprintf(stderr, "not a JPEG page: %s\n", strName.c_str());
            return false;
        }
        a_pvecpage->push_back(std::move(page));
    }
    if (a_pvecpage->empty() || a_pvecpage->size() % 2)
    {
        fprintf(stderr, "the folder %s holds %zu pages: duplex sheets need an even number\n", a_strFolder.c_str(), a_pvecpage->size());
        return false;
    }
    return true;
}

// Creates one level only and fails when the path already exists, so a parent has to be made before
// its subfolders.
bool MakeFolder(const std::string &a_strPath)
{
    return mkdir(a_strPath.c_str(), 0700) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: %s <pages folder> <destination folder> <work folder>\n", argv[0]);
        return 2;
    }
    const std::string strPages = argv[1];
    const std::string strDest = argv[2];
    const std::string strWork = argv[3];
    std::vector<Page> vecpage;
    // The pages are checked before any folder is made, so bad input leaves nothing behind on disk.
    if (!ReadPages(strPages, &vecpage))
    {
        return 1;
    }
    struct stat st;
    if (stat(strWork.c_str(), &st) == 0 || !MakeFolder(strWork) || !MakeFolder(strWork + "/xfer") || !MakeFolder(strWork + "/log"))
    {
        fprintf(stderr, "the work folder %s must be new\n", strWork.c_str());
        return 1;
    }
    // Memory, configuration and log are set up in this order before the queue exists, and are
    // deleted in reverse at the end.
    COsMem *posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    COsCfg *poscfg = new COsCfg("folio", OS_CFGENTITY_APPLICATION, nullptr, "2", "17", "0", "0", "1", "1", "2021", false, strWork.c_str());
    const std::string strLog = strWork + "/log";
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLog.c_str());
    COsLog *poslog = new COsLog("makesamples", (strLog + "/makesamples.log").c_str(), 0x85, nullptr);
    poslog->SetAssertMode(0);
    g_poslog = poslog;
    uint32_t u32Status = 0;
    size_t sizetSaved = 0;
    {
        CImageQueue imagequeue;
        if (!imagequeue.Init())
        {
            fprintf(stderr, "the image queue did not start (exit code %d)\n", GetExitCode());
            return 1;
        }
        // The count is taken before the vector is moved into the scanner, since it is needed for
        // the final comparison.
        const size_t sizetPages = vecpage.size();
        FolderScanner scanner(strWork + "/xfer", std::move(vecpage));
        CBatchSettings bs;
        bs.m_bScannerSource = 1;
        bs.m_bProcessImages = 0;
        snprintf(bs.m_szDestinationFolder, sizeof(bs.m_szDestinationFolder), "%s", strDest.c_str());
        snprintf(bs.m_szFilePrefix, sizeof(bs.m_szFilePrefix), "img");
        QueueWindow queuewindow;
        // The exit code is cleared just before the batch, and read again after it as part of the
        // verdict.
        SetExitCode(0, true);
        const BatchResult batchresult = imagequeue.Start(&bs, &scanner, QueueWindow::Callback, &queuewindow, 0);
        if (batchresult == BATCH_OK)
        {
            // Pump runs the batch to its end and calls the lambda for slots; only those with
            // status 0 count as saved.
            u32Status = queuewindow.Pump(imagequeue, [&](CQueueSlot *a_pqueueslot, uint32_t a_u32Status) {
                if (a_u32Status == 0)
                {
                    printf("%s\n", a_pqueueslot->m_szOutputFile);
                    sizetSaved++;
                }
            });
        }
        else
        {
            u32Status = batchresult;
        }
        imagequeue.Stop(true);
        // Success needs all three: the normal end status, one saved file per page and a clear exit
        // code. With 3 of 4 pages saved the result is 1 even if the batch ended normally.
        if (u32Status != BATCH_END || sizetSaved != sizetPages || GetExitCode() != 0)
        {
            fprintf(stderr, "the batch ended with status %u and exit code %d after %zu of %zu pages; log: %s/makesamples.log\n", u32Status,
                    GetExitCode(), sizetSaved, sizetPages, strLog.c_str());
            u32Status = 1;
        }
        else
        {
            u32Status = 0;
        }
    }
    // The queue and scanner went out of scope above, so the log can now be withdrawn and deleted.
    g_poslog = nullptr;
    delete poslog;
    delete poscfg;
    delete posmem;
    return (int)u32Status;
}
