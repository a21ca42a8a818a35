// The block coder (handlers 2 and 3) on text, binary and single-byte data,
// against "bzip2 -9"; the coded sizes are counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "os_cosfile_package.h"
#include "os_cosmem.h"

namespace
{
// Compares the block coder with the bzip2 command on the same three kinds of 4 MiB data. Data
// builds the bytes without any random source, so the coder, which gets them in memory, and bzip2,
// which gets them through the file made by File, see identical input. Both benchmarks report the
// coded size as a counter and the throughput by the uncompressed size.
std::vector<uint8_t> Data(int a_iKind)
{
    std::vector<uint8_t> vec(4 << 20);
    uint32_t u32 = 99;
    size_t sizet = 0;
    for (int i = 0; sizet < vec.size(); i++)
    {
        if (a_iKind == 0)
        {
            char sz[160];
            // The numbers repeat with different periods, such as 7, 4 and 3000, so lines resemble
            // each other without being equal, as in a log.
            const int iLength = snprintf(sz, sizeof(sz), "%05d 20261215%06d scanner.cpp %5d T%04d usb>>> pipe %d read %d bytes\r\n", i, i * 37 % 240000,
                                         i % 3000, i % 7, i % 4, (i * 7919) % 65536);
            // The last line is cut where the buffer is full, so the size is exactly 4,194,304
            // bytes.
            for (int j = 0; j < iLength && sizet < vec.size(); j++)
            {
                vec[sizet++] = (uint8_t)sz[j];
            }
        }
        else
        {
            u32 = u32 * 1103515245u + 12345u;
            // Kind 1 takes the top byte of the sequence, whose high bits vary best; the remaining
            // kind repeats one byte, the extreme case of a single run.
            vec[sizet++] = a_iKind == 1 ? (uint8_t)(u32 >> 24) : 0x41;
        }
    }
    return vec;
}

// Indexed by the kind that Data takes, so the order must follow its cases.
const char *const c_aszKind[] = {"text", "binary", "single"};

std::string File(int a_iKind)
{
    const std::string str = std::string("/tmp/vellumbench_block_") + c_aszKind[a_iKind] + ".bin";
    const std::vector<uint8_t> vec = Data(a_iKind);
    FILE *pfile = fopen(str.c_str(), "wb");
    if (pfile)
    {
        fwrite(vec.data(), 1, vec.size(), pfile);
        fclose(pfile);
    }
    return str;
}
} // namespace

static void BM_OsFileCompressBlock(benchmark::State &state)
{
    const int iKind = (int)state.range(0);
    const uint32_t u32Handler = (uint32_t)state.range(1);
    const std::vector<uint8_t> vec = Data(iKind);
    // Room for the worst case the coder states for this input, as data that doesn't compress may
    // grow.
    std::vector<uint8_t> vecOut(OsFileCompressBound(vec.size()));
    std::vector<uint8_t> vecScratch(OS_FILEBLOCK_SIZE);
    uint64_t u64Coded = 0;
    for (auto _ : state)
    {
        uint32_t u32IndexLength = 0;
        // Both pointers start as null and are released in each iteration, so nothing carries over
        // to the next and this handling is part of the time.
        uint32_t *pu32Work = nullptr;
        uint32_t *pu32Template = nullptr;
        OsFileCompressBlock(vecOut.data(), vecOut.size(), &u64Coded, vec.data(), (uint32_t)vec.size(), u32Handler, vecScratch.data(), &u32IndexLength,
                            &pu32Work, &pu32Template, nullptr, nullptr, nullptr);
        OsMemFree(pu32Work, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        OsMemFree(pu32Template, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
    state.SetLabel(c_aszKind[iKind]);
    state.counters["bytes"] = (double)u64Coded;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)vec.size());
}
// Three kinds with two handlers give six runs.
BENCHMARK(BM_OsFileCompressBlock)->ArgsProduct({{0, 1, 2}, {2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Bzip2Command(benchmark::State &state)
{
    const int iKind = (int)state.range(0);
    const std::string strFile = File(iKind);
    for (auto _ : state)
    {
        // The time includes starting the shell and bzip2 and the file access. With -c the input
        // file is kept, so the next iteration can read it again.
        if (system(("bzip2 -9 -c " + strFile + " > " + strFile + ".bz2").c_str()) != 0)
        {
            state.SkipWithError("bzip2 failed");
        }
    }
    struct stat st;
    state.SetLabel(c_aszKind[iKind]);
    // The size of the last output; -1 marks a result that couldn't be read.
    state.counters["bytes"] = stat((strFile + ".bz2").c_str(), &st) == 0 ? (double)st.st_size : -1;
    state.SetBytesProcessed((int64_t)state.iterations() * (4 << 20));
}
// The range includes both ends, so kinds 0, 1 and 2 are run.
BENCHMARK(BM_Bzip2Command)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
