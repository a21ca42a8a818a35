// The engine library on an A4 300 ppi RGB page (2480 x 3508): one image
// exchange (setinput, getoutput, getoutput, imageend) converting sRGB to
// Adobe RGB (1998), on 1, 2, 4 and all cores. bench/bench_marten_tificc.sh
// runs tificc on the same page for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mrtimage.h"
#include "mrtprofiles.h"

namespace
{
// Times the colour conversion of one synthetic page in two ways: through the text requests of
// marten.so and by calling MrtImageTransform directly. OpenEngine loads the library, writes the
// page to a file and opens a scan session once; the exchange benchmark reuses that session, which
// stays open until the process ends. Requests go through Engine::Call, which wraps them with Task
// and judges the reply's status. The thread count reaches the engine through an environment
// variable and the direct call as an argument.
typedef const char *(*MrtEntryFunction)(const char *);

const uint32_t s_u32Width = 2480;
const uint32_t s_u32Height = 3508;

std::string Task(const std::string &a_strBody)
{
    static long s_lId = 0;
    char sz[128];
    // The opening tag is 91 characters long, three fields of 20 digits and 31 of fixed text, and
    // the closing tag with its line end 8. A body of 50 characters thus gives 149, the length of
    // the whole task.
    const size_t sizetBytes = 91 + a_strBody.size() + 8;
    snprintf(sz, sizeof(sz), "<task bytes='%020zu' id='%020ld' reply='%020d'>\n", sizetBytes, ++s_lId, 0);
    return sz + a_strBody + "</task>\n";
}

// The closing mark is searched only behind the opening one, so an earlier closing mark doesn't
// matter. If either is missing the result is empty.
std::string Between(const std::string &a_str, const std::string &a_strOpen, const std::string &a_strClose)
{
    const size_t pos = a_str.find(a_strOpen);
    if (pos == std::string::npos)
    {
        return "";
    }
    const size_t posEnd = a_str.find(a_strClose, pos + a_strOpen.size());
    return posEnd == std::string::npos ? "" : a_str.substr(pos + a_strOpen.size(), posEnd - pos - a_strOpen.size());
}

// The entry point with the path of the page file. pfn must be set before Call, which doesn't test
// it.
struct Engine
{
    MrtEntryFunction pfn = nullptr;
    std::string strPage;
    bool Call(const std::string &a_strBody, std::string *a_pstrReply = nullptr)
    {
        // The reply is only read here and never freed; a caller that needs it later gets a copy.
        const char *sz = pfn(Task(a_strBody).c_str());
        if (a_pstrReply)
        {
            *a_pstrReply = sz ? sz : "";
        }
        // The end of the outputs counts as success too, because the second getoutput of an
        // exchange answers with it. A null reply counts as failure.
        return sz && (strstr(sz, "<status>success</status>") || strstr(sz, "<status>endofoutput</status>"));
    }
};

// The engine is remembered only after all opening requests succeeded. Later runs then get the same
// session, while after a failure the next run tries again from the start.
Engine *OpenEngine()
{
    static Engine *s_pengine = nullptr;
    if (s_pengine)
    {
        return s_pengine;
    }
    const char *szDir = getenv("VELLUM_BENCH_DIR");
    const std::string strDir = szDir ? szDir : "/tmp";
    // Set before the library is loaded, so that it finds the log settings however early it reads
    // them.
    setenv("MARTEN_LOGPATH", (strDir + "/vellum_bench_marten").c_str(), 1);
    setenv("MARTEN_LOGFILE", "marten", 1);
    void *h = dlopen(VELLUM_FILES_DIR "/marten.so", RTLD_NOW | RTLD_LOCAL);
    if (!h)
    {
        return nullptr;
    }
    auto *pengine = new Engine;
    pengine->pfn = (MrtEntryFunction)dlsym(h, "MrtEntry");
    // The page: a smooth colour field with noise, as a scan is.
    pengine->strPage = strDir + "/vellum_bench_marten_page.raw";
    std::vector<uint8_t> vec((size_t)s_u32Width * s_u32Height * 3);
    uint32_t u32 = 12345;
    for (uint32_t y = 0; y < s_u32Height; y++)
    {
        for (uint32_t x = 0; x < s_u32Width; x++)
        {
            // The start value is fixed, so the page is the same in each run. The channels take
            // separate groups of four bits from one draw, which gives each its own noise of 0 to
            // 15.
            u32 = u32 * 1103515245u + 12345u;
            uint8_t *p = &vec[((size_t)y * s_u32Width + x) * 3];
            p[0] = (uint8_t)(x * 255 / s_u32Width + (u32 >> 28));
            p[1] = (uint8_t)(y * 255 / s_u32Height + ((u32 >> 24) & 15));
            p[2] = (uint8_t)((x + y) * 255 / (s_u32Width + s_u32Height) + ((u32 >> 20) & 15));
        }
    }
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the engine is asked to do anything.
    std::ofstream(pengine->strPage, std::ios::binary).write((const char *)vec.data(), (std::streamsize)vec.size());
    // The requests depend on their order, and the first that fails skips the rest.
    const bool blOk = pengine->Call("\t<interfaceopen>\n\t</interfaceopen>\n") && pengine->Call("\t<sessionbegin>\n\t</sessionbegin>\n") &&
                      pengine->Call("\t<resourcebegin>\n\t</resourcebegin>\n") &&
                      pengine->Call("\t<setupbegin>\n\t\t<fadgiinfo>\n\t\t\t<outputcolorspace>adobergb</outputcolorspace>\n\t\t</fadgiinfo>\n\t</setupbegin>\n") &&
                      pengine->Call("<windowadd>\n\t<windowtype>color</windowtype>\n\t<windowid>window_004</windowid>\n</windowadd>\n") &&
                      pengine->Call("\t<setupend>\n\t\t<cancel>false</cancel>\n\t</setupend>\n") &&
                      pengine->Call("\t<scanbegin>\n\t\t<imagebuffercount>6</imagebuffercount>\n\t</scanbegin>\n");
    if (!blOk)
    {
        return nullptr;
    }
    s_pengine = pengine;
    return s_pengine;
}

void BM_MartenA4ToAdobeRgb(benchmark::State &a_state)
{
    Engine *pengine = OpenEngine();
    if (!pengine)
    {
        a_state.SkipWithError("marten.so not usable");
        return;
    }
    // The run's argument becomes the engine's thread count. It is set outside the timed loop,
    // before the first exchange of the run.
    setenv("MARTEN_THREADS", std::to_string(a_state.range(0)).c_str(), 1);
    // Width and height are in 1/1200 inch, four units to a pixel at 300 dpi: 2480 becomes 9920 and
    // 3508 becomes 14032. The image size stays in bytes, 26,099,520. The text is the same for all
    // iterations and is built once.
    const std::string strSetInput = "<setinput>\n\t<compressionmode>none</compressionmode>\n\t<imagefilename><![CDATA[" + pengine->strPage +
                                    "]]></imagefilename>\n\t<imageformat>rgb_24</imageformat>\n\t<imagewidth>" + std::to_string(s_u32Width * 4) +
                                    "</imagewidth>\n\t<imageheight>" + std::to_string(s_u32Height * 4) + "</imageheight>\n\t<imagesize>" +
                                    std::to_string((uint64_t)s_u32Width * s_u32Height * 3) +
                                    "</imagesize>\n\t<imageresolutionx>300_dpi</imageresolutionx>\n</setinput>\n";
    for (auto _ : a_state)
    {
        std::string strReply;
        if (!pengine->Call(strSetInput) || !pengine->Call("\t<getoutput>\n\t</getoutput>\n", &strReply))
        {
            a_state.SkipWithError("image exchange failed");
            break;
        }
        // Taken from the first reply, since imageend must name this output and the second
        // getoutput brings none.
        const std::string strName = Between(strReply, "<imagefilename><![CDATA[", "]]>");
        pengine->Call("\t<getoutput>\n\t</getoutput>\n");
        pengine->Call("\t<imageend>\n\t\t<imagefilename><![CDATA[" + strName + "]]></imagefilename>\n\t</imageend>\n");
    }
    // The cast makes the product 64 bits wide; in 32 bits it would overflow from 165 iterations
    // on.
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * s_u32Width * s_u32Height * 3);
}
// hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1. Real
// time is used because processor time of the main thread would leave out the work of other
// threads.
BENCHMARK(BM_MartenA4ToAdobeRgb)->Arg(1)->Arg(2)->Arg(4)->Arg((int)std::max(1u, std::thread::hardware_concurrency()))->Unit(benchmark::kMillisecond)->UseRealTime();

// The colour transform alone, memory to memory: what the exchange adds around
// it is reading the block and writing the output file.
void BM_MartenTransformOnly(benchmark::State &a_state)
{
    std::vector<uint8_t> vecIn((size_t)s_u32Width * s_u32Height * 3);
    for (size_t i = 0; i < vecIn.size(); i++)
    {
        // A fixed pattern taken from bits 24 to 31 of the product, filled in before the timing
        // starts.
        vecIn[i] = (uint8_t)(i * 2654435761u >> 24);
    }
    std::vector<uint8_t> vecOut(vecIn.size());
    for (auto _ : a_state)
    {
        // Both strides are 2480 * 3 = 7440 bytes, rows without padding. The last argument is the
        // number of threads.
        MrtImageTransform(vecIn.data(), s_u32Width * 3, false, vecOut.data(), s_u32Width * 3, s_u32Width, s_u32Height,
                          VELLUM_FILES_DIR "/" MRT_PROFILE_ADOBERGB, (unsigned)a_state.range(0));
        // Marks the output as used, so that the compiler can't treat the work as having no effect.
        benchmark::DoNotOptimize(vecOut.data());
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * s_u32Width * s_u32Height * 3);
}
BENCHMARK(BM_MartenTransformOnly)->Arg(1)->Arg(2)->Arg(4)->Arg((int)std::max(1u, std::thread::hardware_concurrency()))->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
