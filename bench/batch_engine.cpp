// The two helpers of bench/bench_batch.sh:
//
//   bench_batch_engine pages <folder> <count>
//       writes <count> distinct A4 pages at 300 ppi (2480 x 3508) as colour
//       JPEG files page_001.jpg ... as the simulated scanner makes them
//       (4:4:4, quality 85): paper with a tint, photographs of smooth colour,
//       lines of "text" and the scanner's noise, each page its own.
//
//   bench_batch_engine engine <engine library> <unprocessed batch folder>
//       the engine library alone on the pages of an unprocessed batch: one
//       session, one Adobe RGB scan of the batch's front colour window, every
//       page through setinput, getoutput, getoutput and imageend with up to six
//       pages at the engine at once, as the image queue hands them over; the
//       outputs stay in memory. Prints the pages and the seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <turbojpeg.h>
#include <vector>

namespace
{
// Builds test pages or times the engine library, chosen by the first argument. For timing,
// RunEngine resolves s_pfnEntry first, since Send calls it unchecked, and prepares the page
// documents before the clock starts. A request then goes through Expect to Send, which wraps it
// with TaskText, calls the library and cuts the status out of the reply; a status other than the
// expected one ends the run. s_pfnEntry and the task counter s_llTask are the state these calls
// share. MakePages uses neither and paints its pages from a seeded number sequence.
typedef const char *(*MrtEntryFunction)(const char *);

MrtEntryFunction s_pfnEntry = nullptr;
// Incremented before use, so the first task has id 1 and no id repeats within the process.
long long s_llTask = 0;

std::string TaskText(const std::string &a_strBody)
{
    // The opening tag takes 91 characters with its three 20-digit fields, so 128 bytes hold it
    // with the terminator. The body is appended as a string and has no such limit.
    char sz[128];
    snprintf(sz, sizeof(sz), "<task bytes='00000000000000000000' id='%020lld' reply='00000000000000000000'>\n", ++s_llTask);
    return sz + a_strBody + "</task>\n";
}

// The reply's status word.
std::string Send(const std::string &a_strBody, std::string *a_pstrReply = nullptr)
{
    // The temporary task text lives until the call returns, and the reply is copied at once, so
    // nothing here depends on the library's reply buffer after this statement.
    const std::string strReply = s_pfnEntry(TaskText(a_strBody).c_str());
    if (a_pstrReply)
    {
        *a_pstrReply = strReply;
    }
    const size_t pos = strReply.find("<status>");
    const size_t posEnd = strReply.find("</status>");
    // 8 is the length of the opening tag. With the tag at 0 and "success" after it, the closing
    // tag is at 15 and 15 - 0 - 8 = 7 characters are taken. A reply without a status gives an
    // empty string, which matches none of the statuses expected below.
    return (pos == std::string::npos || posEnd == std::string::npos) ? "" : strReply.substr(pos + 8, posEnd - pos - 8);
}

// The reply is handed out before the status is compared, so a_pstrReply is filled on a mismatch
// too.
bool Expect(const std::string &a_strBody, const char *a_szStatus = "success", std::string *a_pstrReply = nullptr)
{
    const std::string str = Send(a_strBody, a_pstrReply);
    if (str != a_szStatus)
    {
        fprintf(stderr, "bench_batch_engine: %s answered %s\n", a_strBody.substr(0, 40).c_str(), str.c_str());
        return false;
    }
    return true;
}

// Finds the first element whose opening tag has no attributes. A missing element and an empty one
// both give an empty string, so callers can't tell them apart.
std::string TagText(const std::string &a_str, const std::string &a_strTag)
{
    const size_t pos = a_str.find("<" + a_strTag + ">");
    const size_t posEnd = a_str.find("</" + a_strTag + ">");
    if (pos == std::string::npos || posEnd == std::string::npos || posEnd < pos)
    {
        return "";
    }
    // The 2 counts the angle brackets of the opening tag. For imagefilename holding "x.jpg" the
    // text starts at 13 + 2 = 15, the closing tag is at 20, and 20 - 0 - 13 - 2 = 5 characters
    // remain.
    std::string str = a_str.substr(pos + a_strTag.size() + 2, posEnd - pos - a_strTag.size() - 2);
    if (str.rfind("<![CDATA[", 0) == 0 && str.size() >= 12)
    {
        // The CDATA opening has 9 characters and its end 3, hence 12 in all: a wrapped "a.jpg" is
        // 17 long and 17 - 12 = 5 are kept from position 9.
        str = str.substr(9, str.size() - 12);
    }
    return str;
}

// A file that can't be opened reads as an empty string; callers notice it only by what is then
// missing from the text.
std::string ReadText(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

int RunEngine(const char *a_szLibrary, const std::string &a_strBatch)
{
    // RTLD_NOW resolves the library's functions at load, so an unresolved one shows here and not
    // in the middle of the timed run.
    void *pv = dlopen(a_szLibrary, RTLD_NOW | RTLD_LOCAL);
    s_pfnEntry = pv ? (MrtEntryFunction)dlsym(pv, "MrtEntry") : nullptr;
    if (!s_pfnEntry)
    {
        fprintf(stderr, "bench_batch_engine: no MrtEntry in %s\n", a_szLibrary);
        return 1;
    }
    // The set-input documents of the batch's pages, naming the files themselves.
    std::vector<std::string> vecSetInput;
    std::string strList = ReadText(a_strBatch + "/_files.txt");
    // A last name without a line end is taken too: posEnd becomes the size of the list, and pos =
    // size + 1 then ends the loop.
    for (size_t pos = 0; pos < strList.size();)
    {
        size_t posEnd = strList.find('\n', pos);
        if (posEnd == std::string::npos)
        {
            posEnd = strList.size();
        }
        std::string strName = strList.substr(pos, posEnd - pos);
        pos = posEnd + 1;
        // Drops the carriage return of a CR LF list and trailing blanks, which would otherwise
        // become part of the path.
        while (!strName.empty() && (strName.back() == '\r' || strName.back() == ' '))
        {
            strName.pop_back();
        }
        if (strName.empty())
        {
            continue;
        }
        const std::string strPath = a_strBatch + "/" + strName;
        std::string strBody = TagText(ReadText(strPath + ".xml"), "reportimage");
        const std::string strOld = TagText(strBody, "imagefilename");
        const size_t posName = strBody.find(strOld);
        // The test for an empty name is needed because searching for an empty string succeeds at
        // position 0, and the path would then be put in front of the document.
        if (strOld.empty() || posName == std::string::npos)
        {
            fprintf(stderr, "bench_batch_engine: no report for %s\n", strPath.c_str());
            return 1;
        }
        // strOld came back without its CDATA wrapper, so a wrapper in the document stays in place
        // around the new path.
        strBody.replace(posName, strOld.size(), strPath);
        vecSetInput.push_back("<setinput>" + strBody + "</setinput>\n");
    }
    // Loading the library and reading the reports lie before this point; opening and closing the
    // session lie inside the measured time.
    const auto tpStart = std::chrono::steady_clock::now();
    // The calls run strictly in this order, and the first unexpected status stops the chain. The
    // buffer count of 6 in the scan's start is the same number as the limit of pages at the engine
    // in the loop below.
    if (!Expect("<interfaceopen><callername>folio</callername><versioncallername>2.17</versioncallername><usesession>true</usesession>"
                "<inherit>true</inherit></interfaceopen>\n") ||
        !Expect("<sessionbegin><imageendmode>true</imageendmode><eolmode>none</eolmode><language>en_usa</language></sessionbegin>\n") ||
        !Expect("<querysupport></querysupport>\n") || !Expect("<getversion></getversion>\n") || !Expect("<resourcebegin></resourcebegin>\n") ||
        !Expect("<setupbegin><adfinfo><illumination>fadgi</illumination></adfinfo><fadgiinfo><outputcolorspace>adobergb</outputcolorspace>"
                "</fadgiinfo><setupscan>true</setupscan></setupbegin>\n") ||
        !Expect("<setconfig></setconfig>\n") ||
        !Expect("<windowadd><windowid>window_004</windowid><windowtype>color</windowtype><compressionmode>none</compressionmode></windowadd>\n") ||
        !Expect("<setwindoworder></setwindoworder>\n") || !Expect("<setupend><cancel>false</cancel></setupend>\n") ||
        !Expect("<scanbegin><imagebuffercount>6</imagebuffercount></scanbegin>\n"))
    {
        return 1;
    }
    // Indices of the pages handed in and not yet ended, oldest first. Its size always equals
    // sizetNext - sizetDone.
    std::deque<size_t> deqAtEngine;
    size_t sizetNext = 0;
    size_t sizetDone = 0;
    // Handing in has precedence over fetching. With 8 pages, 0 to 5 go in, one output is fetched,
    // 6 goes in, one is fetched, 7 goes in, and the remaining six are fetched. When the branch for
    // input is not taken, at least one page is at the engine, so an output is due.
    while (sizetDone < vecSetInput.size())
    {
        if (sizetNext < vecSetInput.size() && deqAtEngine.size() < 6)
        {
            if (!Expect(vecSetInput[sizetNext]))
            {
                return 1;
            }
            deqAtEngine.push_back(sizetNext++);
            continue;
        }
        std::string strReply;
        // One output per page is required: the first request must succeed and the second must
        // report the end of the outputs.
        if (!Expect("<getoutput></getoutput>\n", "success", &strReply) || !Expect("<getoutput></getoutput>\n", "endofoutput"))
        {
            return 1;
        }
        const std::string strOutput = TagText(strReply, "imagefilename");
        // The name comes from the first of the two replies and tells the engine which image is
        // finished; only then is the page's place free for another.
        if (!Expect("<imageend><imagefilename><![CDATA[" + strOutput + "]]></imagefilename></imageend>\n"))
        {
            return 1;
        }
        deqAtEngine.pop_front();
        sizetDone++;
    }
    if (!Expect("<scanend></scanend>\n") || !Expect("<resourceend></resourceend>\n") || !Expect("<sessionend></sessionend>\n") ||
        !Expect("<interfaceclose></interfaceclose>\n"))
    {
        return 1;
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tpStart).count();
    printf("%zu pages %.3f s\n", vecSetInput.size(), dSeconds);
    return 0;
}

// The same page number gives the same pixels in each run, as the sequence is seeded from the
// number alone. Without a compressor the loop is skipped and the result is 1.
int MakePages(const std::string &a_strFolder, int a_iCount)
{
    const int iWidth = 2480;
    const int iHeight = 3508;
    std::error_code ec;
    std::filesystem::create_directories(a_strFolder, ec);
    if (ec)
    {
        fprintf(stderr, "bench_batch_engine: cannot make %s: %s\n", a_strFolder.c_str(), ec.message().c_str());
        return 1;
    }
    // One buffer of 2480 x 3508 x 3 = 26,099,520 bytes serves all pages. The paper loop overwrites
    // each pixel, so nothing of the page before remains.
    std::vector<uint8_t> vec((size_t)iWidth * iHeight * 3);
    tjhandle tj = tjInitCompress();
    for (int iPage = 1; iPage <= a_iCount && tj; iPage++)
    {
        // The multiplication comes before the exclusive or. As the factor is odd, different page
        // numbers give different seeds.
        uint32_t u32 = 2166136261u ^ (uint32_t)iPage * 16777619u;
        auto next = [&u32]() {
            // The low bits of such a sequence repeat quickly, the lowest just alternates, so the
            // lower 8 are dropped and 24 bits are returned.
            u32 = u32 * 1103515245u + 12345u;
            return u32 >> 8;
        };
        // Paper, slightly tinted per page.
        const int iTint = (int)(next() % 24);
        for (int y = 0; y < iHeight; y++)
        {
            uint8_t *p = &vec[(size_t)y * iWidth * 3];
            for (int x = 0; x < iWidth; x++)
            {
                // One noise value from -3 to 3 serves all three channels, so it changes lightness
                // and not hue. With a tint of 0 to 23 the blue channel stays within 196 to 225 and
                // the others lie higher, so no value wraps.
                const int iNoise = (int)(next() % 7) - 3;
                p[3 * x] = (uint8_t)(236 - iTint / 3 + iNoise);
                p[3 * x + 1] = (uint8_t)(232 - iTint / 2 + iNoise);
                p[3 * x + 2] = (uint8_t)(222 - iTint + iNoise);
            }
        }
        // Photographs: smooth colour fields.
        for (int iPhoto = 0; iPhoto < 2; iPhoto++)
        {
            // The right edge is at most 799 + 1599 = 2398 and so inside the page. The first
            // photograph ends by row 1798 and the second starts at 1900 or below, so they don't
            // overlap.
            const int x0 = 200 + (int)(next() % 600);
            const int y0 = 300 + iPhoto * 1600 + (int)(next() % 200);
            const int w = 1200 + (int)(next() % 400);
            const int h = 1000 + (int)(next() % 300);
            const double dA = (double)(next() % 628) / 100.0;
            for (int y = y0; y < y0 + h && y < iHeight; y++)
            {
                for (int x = x0; x < x0 + w && x < iWidth; x++)
                {
                    uint8_t *p = &vec[((size_t)y * iWidth + x) * 3];
                    const double d = (x - x0) * 0.004 + (y - y0) * 0.003 + dA;
                    // The sine is scaled to 28 to 228, which fits a byte. The different factors on
                    // d let the three channels drift apart and the hue change across the field.
                    p[0] = (uint8_t)(128 + 100 * __builtin_sin(d));
                    p[1] = (uint8_t)(128 + 100 * __builtin_sin(d * 1.3 + 2.0));
                    p[2] = (uint8_t)(128 + 100 * __builtin_sin(d * 0.7 + 4.0));
                }
            }
        }
        // Lines of text: short dark strokes.
        for (int iLine = 0; iLine < 40; iLine++)
        {
            // The last line starts at 150 + 39 * 80 = 3270. Strokes are at most 39 rows high, so
            // the pitch of 80 leaves blank rows between lines.
            const int y0 = 150 + iLine * 80;
            for (int x = 150; x < iWidth - 150; x += 9)
            {
                // About one stroke in five is left out, which breaks the line up as gaps between
                // words do.
                if (next() % 5 == 0)
                {
                    continue;
                }
                const int iStroke = 20 + (int)(next() % 20);
                for (int y = y0; y < y0 + iStroke && y < iHeight; y++)
                {
                    uint8_t *p = &vec[((size_t)y * iWidth + x) * 3];
                    p[0] = p[1] = p[2] = 30;
                    // The second pixel of the stroke. x stays below 2330, so x + 1 is still in the
                    // same row.
                    p[3] = p[4] = p[5] = 40;
                }
            }
        }
        unsigned char *pu8Jpeg = nullptr;
        unsigned long ulJpeg = 0;
        // A null buffer with size 0 makes TurboJPEG allocate the output, which tjFree must release
        // for each page. The pitch of 0 means rows without padding.
        if (tjCompress2(tj, vec.data(), iWidth, 0, iHeight, TJPF_RGB, &pu8Jpeg, &ulJpeg, TJSAMP_444, 85, 0) != 0)
        {
            fprintf(stderr, "bench_batch_engine: %s\n", tjGetErrorStr2(tj));
            return 1;
        }
        // A scanner's JPEG carries its resolution; the batch checks the
        // report's sizes in 1/1200 inch against it.
        if (ulJpeg > 18 && memcmp(pu8Jpeg + 6, "JFIF", 5) == 0)
        {
            pu8Jpeg[13] = 1;
            pu8Jpeg[14] = pu8Jpeg[16] = 300 >> 8;
            pu8Jpeg[15] = pu8Jpeg[17] = 300 & 0xFF;
        }
        char szName[64];
        snprintf(szName, sizeof(szName), "/page_%03d.jpg", iPage);
        std::ofstream ofs(a_strFolder + szName, std::ios::binary);
        ofs.write((const char *)pu8Jpeg, (std::streamsize)ulJpeg);
        // Closed before the test below, so that a failure while the last buffered bytes are
        // written is also seen.
        ofs.close();
        tjFree(pu8Jpeg);
        if (!ofs)
        {
            fprintf(stderr, "bench_batch_engine: cannot write %s%s\n", a_strFolder.c_str(), szName);
            tjDestroy(tj);
            return 1;
        }
    }
    if (tj)
    {
        tjDestroy(tj);
    }
    return tj ? 0 : 1;
}
} // namespace

// Returns the helper's result, or 2 for a wrong call. A count that isn't a number reads as 0: the
// folder is made and no page is written.
int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "pages") == 0)
    {
        return MakePages(argv[2], atoi(argv[3]));
    }
    if (argc == 4 && strcmp(argv[1], "engine") == 0)
    {
        return RunEngine(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: bench_batch_engine pages <folder> <count> | engine <engine library> <unprocessed batch folder>\n");
    return 2;
}
