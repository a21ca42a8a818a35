/*
 * Codes data with the block compressor, the split-file stream and the folder package, decodes it
 * again and compares both the result and chosen bytes of the stored form. The block tests work on
 * buffers in memory, the split tests on one file in a container, and the package tests on whole
 * folders, either directly or through a list of records. Small helpers walk a package by its entry
 * sizes, so the writer is not judged by its own reader. Callback state and configuration belong to
 * the process, so a test sets them before it relies on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfile_package.h"
#include "os_cosmem.h"
#include "os_coszip.h"
#include "testutil.h"

namespace
{
// The static object's constructor runs before main, so the call is made before a test starts,
// whichever test is selected.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

using Bytes = std::vector<uint8_t>;

// Two hex digits per byte with a space between, to match the literal strings in the tests. The
// longest piece is a space, two digits and the ending zero, which fills the four characters
// exactly.
std::string Hex(const uint8_t *a_pu8, uint64_t a_u64)
{
    std::string str;
    char sz[4];
    for (uint64_t u64 = 0; u64 < a_u64; u64++)
    {
        snprintf(sz, sizeof(sz), "%s%02x", u64 ? " " : "", a_pu8[u64]);
        str += sz;
    }
    return str;
}

// Packs, unpacks again and returns the packed form as hex. The spare byte in the unpack buffer
// lets a result that is one byte too long show up as a wrong size instead of as missing room. The
// checks are EXPECT because ASSERT returns without a value and so fits only void functions.
std::string Pack(const Bytes &a_vec)
{
    Bytes vecOut(a_vec.size() * 2 + 16);
    uint64_t u64 = 0;
    EXPECT_EQ(PackBits(vecOut.data(), vecOut.size(), a_vec.data(), (uint32_t)a_vec.size(), &u64), OS_STS_SUCCESS);
    Bytes vecBack(a_vec.size() + 1);
    uint64_t u64Back = 0;
    EXPECT_EQ(UnpackBits(vecBack.data(), vecBack.size(), vecOut.data(), u64, &u64Back), OS_STS_SUCCESS);
    EXPECT_EQ(Bytes(vecBack.begin(), vecBack.begin() + (long)u64Back), a_vec);
    return Hex(vecOut.data(), u64);
}

// Codes and decodes a buffer; the coded form is returned.
Bytes RoundTrip(const Bytes &a_vec, uint32_t a_u32Handler)
{
    // The bound gives room for input that grows when coded. The decoder below gets an output
    // buffer of exactly the original size, so it has to manage without spare room.
    Bytes vecCoded(OsFileCompressBound(a_vec.size()));
    Bytes vecScratch(OS_FILEBLOCK_SIZE);
    uint32_t u32IndexLength = 0;
    // Both pointers start as null and are filled in by the compressor. The caller owns the buffers
    // afterwards and has to release them with OSMEMFREE.
    uint32_t *pu32Work = nullptr;
    uint32_t *pu32Template = nullptr;
    uint64_t u64Coded = 0;
    EXPECT_EQ(OsFileCompressBlock(vecCoded.data(), vecCoded.size(), &u64Coded, a_vec.data(), (uint32_t)a_vec.size(), a_u32Handler, vecScratch.data(),
                                  &u32IndexLength, &pu32Work, &pu32Template, nullptr, nullptr, nullptr),
              OS_STS_SUCCESS);
    OSMEMFREE(pu32Work);
    OSMEMFREE(pu32Template);
    vecCoded.resize(u64Coded);
    Bytes vecOut(a_vec.size());
    uint64_t u64Out = 0;
    EXPECT_EQ(OsFileDecompressBlock(vecOut.data(), vecOut.size(), &u64Out, vecCoded.data(), vecCoded.size(), vecScratch.data(), vecScratch.size()),
              OS_STS_SUCCESS);
    EXPECT_EQ(u64Out, a_vec.size());
    EXPECT_TRUE(vecOut == a_vec);
    return vecCoded;
}

// Repeatable text of an exact length, without a zero byte. The number in each line jumps about (0,
// 919, 838 and so on), so the lines are alike but not the same. The final resize may cut the last
// line in the middle.
Bytes Text(size_t a_sizet)
{
    Bytes vec;
    for (size_t i = 0; vec.size() < a_sizet; i++)
    {
        const std::string str = "line " + std::to_string(i * 7919 % 1000) + " of the scanner log, status ok\n";
        vec.insert(vec.end(), str.begin(), str.end());
    }
    vec.resize(a_sizet);
    return vec;
}

void WriteFile(const std::string &a_strPath, const Bytes &a_vec)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs.write((const char *)a_vec.data(), (std::streamsize)a_vec.size());
}
} // namespace

// A count byte below 0x80 is followed by that many plain bytes; with the top bit set, its low
// seven bits say how often the next byte repeats. The last byte of a run is left to the plain
// stretch after it: AAAB becomes 82 41 for two, then 02 41 42 for the remaining A and the B.
TEST(OsFileBlock, PackBitsExamples)
{
    EXPECT_EQ(Pack({0x61, 0x62, 0x63}), "03 61 62 63");
    EXPECT_EQ(Pack({0x41, 0x41, 0x41, 0x42, 0x41, 0x41, 0x41, 0x42}), "82 41 02 41 42 82 41 02 41 42");
    Bytes vec(10, 0x41);
    vec.push_back(0x42);
    EXPECT_EQ(Pack(vec), "89 41 02 41 42");
    // One count byte reaches 127 at most, so 300 splits into 127, 127 and 45 (ff, ff, ad), and the
    // last byte follows as a plain stretch of one.
    EXPECT_EQ(Pack(Bytes(300, 0x41)), "ff 41 ff 41 ad 41 01 41");
    EXPECT_EQ(Pack({0x41, 0x41, 0x41, 0x43}), "82 41 02 41 43");
    // An expanding input fails instead of writing past the room it is given.
    Bytes vecWorst;
    for (int i = 0; i < 300; i++)
    {
        vecWorst.insert(vecWorst.end(), {(uint8_t)i, (uint8_t)i, (uint8_t)i, (uint8_t)(i + 100), (uint8_t)(i + 100), (uint8_t)(i + 100)});
    }
    Bytes vecOut(vecWorst.size() + 8);
    uint64_t u64 = 0;
    // The buffer is eight bytes longer than the capacity passed in. A small overrun would
    // therefore stay inside the vector, and the failure has to come from the capacity check
    // itself. Runs of three are a bad case: AAAC already takes five bytes for four.
    EXPECT_EQ(PackBits(vecOut.data(), vecWorst.size(), vecWorst.data(), (uint32_t)vecWorst.size(), &u64), OS_STS_FAILURE);
}

// Follows one word through each stage and back, so a failure points to the stage that changed. The
// full coded buffer is compared last.
TEST(OsFileBlock, BananaAndTheVplcmp01Buffer)
{
    const Bytes vecBanana = {0x62, 0x61, 0x6e, 0x61, 0x6e, 0x61};
    uint8_t au8[6];
    uint32_t u32Primary = 0;
    uint32_t u32IndexLength = 0;
    uint32_t *pu32Work = nullptr;
    uint32_t *pu32Template = nullptr;
    ASSERT_EQ(BWTTransform(au8, 6, vecBanana.data(), 6, &u32Primary, &u32IndexLength, &pu32Work, &pu32Template), OS_STS_SUCCESS);
    OSMEMFREE(pu32Work);
    OSMEMFREE(pu32Template);
    // The sorted rotations are abanan, anaban, ananab, banana, nabana and nanaba. Their last
    // letters give nnbaaa, and the word itself is row 3 counted from 0, which is the primary index
    // needed to undo the transform.
    EXPECT_EQ(Hex(au8, 6), "6e 6e 62 61 61 61");
    EXPECT_EQ(u32Primary, 3u);
    uint8_t au8Mtf[6];
    ASSERT_EQ(MoveToFront(au8Mtf, 6, au8, 6), OS_STS_SUCCESS);
    // The table starts with each value at its own position. The first 6e codes as 6e and moves to
    // the front, so the next one is 00. That move shifts 62 up by one to 63, and two moves shift
    // 61 up by two, also to 63.
    EXPECT_EQ(Hex(au8Mtf, 6), "6e 00 63 63 00 00");
    uint8_t au8Back[6];
    ASSERT_EQ(UnmoveToFront(au8Back, 6, au8Mtf, 6), OS_STS_SUCCESS);
    // The inverse stages run in the opposite order, and the primary index 3 has to be passed in
    // because it cannot be found from the transformed bytes. The result goes back into au8Mtf,
    // whose contents are no longer needed.
    ASSERT_EQ(BWTUntransform(au8Mtf, 6, au8Back, 6, 3), OS_STS_SUCCESS);
    EXPECT_EQ(Hex(au8Mtf, 6), "62 61 6e 61 6e 61");
    const Bytes vecCoded = RoundTrip(vecBanana, 2);
    // 24 bytes of file header, 16 of block header and 7 of coded data make 47. The block header
    // holds handler 2, primary index 3, block length 6 and coded length 7. The data is one plain
    // stretch, the count 06 and the six bytes from the move-to-front stage.
    ASSERT_EQ(vecCoded.size(), 47u);
    EXPECT_EQ(Hex(vecCoded.data(), 47),
              "56 50 4c 43 4d 50 30 31 18 00 00 00 10 00 00 00 06 00 00 00 00 00 00 00 "
              "02 00 00 00 03 00 00 00 06 00 00 00 07 00 00 00 06 6e 00 63 63 00 00");
}

// Covers the lengths around a block boundary, data that barely packs, and buffers whose headers
// are longer than the ones the compressor writes.
TEST(OsFileBlock, EdgeCases)
{
    const Bytes vecOne = RoundTrip({0x7a}, 2);
    // Skips the 24-byte file header. A block of one byte is stored with primary index 1, block
    // length 1 and coded length 2, the count byte and the byte itself.
    EXPECT_EQ(Hex(vecOne.data() + 24, 18), "02 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00 01 7a");
    Bytes vecTwoBlocks = Text(65537);
    const Bytes vecCoded = RoundTrip(vecTwoBlocks, 2);
    // The second block holds one byte.
    const uint32_t u32First = vecCoded[24 + 12] | (vecCoded[24 + 13] << 8) | (vecCoded[24 + 14] << 16);
    EXPECT_EQ(vecCoded[24 + 16 + u32First + 8], 1);
    RoundTrip(Bytes(65536, 0x41), 2); // one byte value: not quadratic
    RoundTrip(Bytes(65536 * 3 + 17, 0), 3);
    Bytes vecRandom(200000);
    // A fixed seed gives the same noise in each run, so a failure can be repeated. The byte is
    // taken from the higher bits because the low bits of such a generator repeat after short
    // periods.
    uint32_t u32 = 7;
    for (uint8_t &u8 : vecRandom)
    {
        u32 = u32 * 1103515245u + 12345u;
        u8 = (uint8_t)(u32 >> 23);
    }
    RoundTrip(vecRandom, 2);
    RoundTrip(vecRandom, 3);
    // Handler 0, a longer header and block header, a zero length and the trailing zeros.
    Bytes vecStored = {'V', 'P', 'L', 'C', 'M', 'P', '0', '1', 28, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9,
                       0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 8, 8, 8, 8, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t au8Out[8];
    uint8_t au8Scratch[16];
    uint64_t u64Out = 0;
    ASSERT_EQ(OsFileDecompressBlock(au8Out, sizeof(au8Out), &u64Out, vecStored.data(), vecStored.size(), au8Scratch, sizeof(au8Scratch)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string((char *)au8Out, u64Out), "abc");
    // Offset 16 is the total length. With it at zero the decoder has to succeed with no output,
    // although a block still follows.
    vecStored[16] = 0;
    ASSERT_EQ(OsFileDecompressBlock(au8Out, sizeof(au8Out), &u64Out, vecStored.data(), vecStored.size(), au8Scratch, sizeof(au8Scratch)), OS_STS_SUCCESS);
    EXPECT_EQ(u64Out, 0u);
}

// Damages one header field at a time in a copy of a good buffer, so that no case hides another.
// Each one has to be reported as a failure.
TEST(OsFileBlock, CorruptBuffersFail)
{
    const Bytes vecText = Text(5000);
    const Bytes vecCoded = RoundTrip(vecText, 2);
    Bytes vecOut(vecText.size());
    Bytes vecScratch(OS_FILEBLOCK_SIZE);
    uint64_t u64Out = 0;
    struct Case
    {
        const char *szName;
        size_t sizetOffset;
        uint32_t u32Value;
    };
    // The offsets count from the start of the buffer; those from 24 on lie in the first block
    // header. The primary index 5000 equals the block length, one past the last row counted from
    // 0. The huge lengths exceed both the input and the output room, and 9 is no handler.
    const Case acase[] = {
        {"primary index", 24 + 4, 5000},
        {"block length", 24 + 8, 0x7FFFFFFF},
        {"coded length", 24 + 12, 0x7FFFFFFF},
        {"total length", 16, 0x7FFFFFFF},
        {"handler", 24, 9},
    };
    for (const Case &c : acase)
    {
        Bytes vec = vecCoded;
        // Writes the value in the machine's byte order, which matches the stored order on a
        // little-endian machine.
        memcpy(vec.data() + c.sizetOffset, &c.u32Value, 4);
        EXPECT_EQ(OsFileDecompressBlock(vecOut.data(), vecOut.size(), &u64Out, vec.data(), vec.size(), vecScratch.data(), vecScratch.size()),
                  OS_STS_FAILURE)
            << c.szName;
    }
    // Cut short, and a magic that is not ours.
    EXPECT_EQ(OsFileDecompressBlock(vecOut.data(), vecOut.size(), &u64Out, vecCoded.data(), vecCoded.size() / 2, vecScratch.data(), vecScratch.size()),
              OS_STS_FAILURE);
    Bytes vecMagic = vecCoded;
    vecMagic[0] = 'X';
    EXPECT_EQ(OsFileDecompressBlock(vecOut.data(), vecOut.size(), &u64Out, vecMagic.data(), vecMagic.size(), vecScratch.data(), vecScratch.size()),
              OS_STS_FAILURE);
}

namespace
{
// Writes the stream of a file into a fresh container and restores it.
uint64_t SplitRoundTrip(const TempDir &a_tempdir, const std::string &a_strName, const Bytes &a_vec, uint32_t a_u32Mode, std::string *a_pstrStream = nullptr)
{
    WriteFile(a_tempdir.File(a_strName), a_vec);
    COsFile osfile;
    const std::string strStream = a_tempdir.File(a_strName + ".spl");
    EXPECT_EQ(osfile.Open(strStream.c_str(), OS_FILEOPEN_CREATEALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ), OS_STS_SUCCESS);
    uint64_t u64Appended = 0;
    EXPECT_EQ(OsFileCompressFile(&osfile, &u64Appended, a_tempdir.File(a_strName).c_str(), a_u32Mode, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
    // Writing leaves the position at the end of the stream, so it must go back to the start before
    // the same open file is read.
    osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0);
    uint64_t u64Restored = 0;
    const std::string strOut = a_tempdir.File(a_strName + ".out");
    EXPECT_EQ(OsFileDecompressFile(strOut.c_str(), &u64Restored, &osfile, 0, nullptr, nullptr), OS_STS_SUCCESS);
    osfile.Close();
    EXPECT_EQ(u64Restored, a_vec.size());
    const std::string strBack = ReadWholeFile(strOut);
    EXPECT_TRUE(Bytes(strBack.begin(), strBack.end()) == a_vec) << a_strName;
    if (a_pstrStream)
    {
        *a_pstrStream = ReadWholeFile(strStream);
    }
    return u64Appended;
}

// Skips 28 bytes of stream header, the 4-byte piece length and the 24-byte header of the coded
// buffer, which leads to the low byte of the first block's handler. It needs a first piece that is
// compressed; a piece kept plain has file data there.
uint32_t FirstHandler(const std::string &a_strStream)
{
    return (uint8_t)a_strStream[28 + 4 + 24];
}
} // namespace

TEST(OsFileSplit, SmallFilesAndPieces)
{
    TempDir tempdir;
    std::string strStream;
    // An empty file still gets one piece of length zero: 28 header bytes and 4 length bytes make
    // 32. The header gives its own length as 1c and the length of a piece header as 04.
    EXPECT_EQ(SplitRoundTrip(tempdir, "empty", {}, 1, &strStream), 32u);
    EXPECT_EQ(strStream.size(), 32u);
    EXPECT_EQ(Hex((const uint8_t *)strStream.data(), 32),
              "56 50 4c 53 50 4c 30 31 1c 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(SplitRoundTrip(tempdir, "one", {0x5a}, 1, &strStream), 33u);
    // From offset 16 come the file size in eight bytes, four zero bytes, the piece length 1 and
    // the byte itself. No compressed buffer is wrapped around it, so the stream is 33 bytes long.
    EXPECT_EQ(Hex((const uint8_t *)strStream.data() + 16, 17), "01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 5a");
    // These calls pin down how mode 1 picks the handler. The name counts: text under a .TXT name
    // gets 2 and the same kind of text under .bin gets 3. For .log names the content counts too:
    // one zero byte still gives 2, two zero bytes give 3.
    SplitRoundTrip(tempdir, "text.TXT", Text(100000), 1, &strStream);
    EXPECT_EQ(FirstHandler(strStream), 2u);
    SplitRoundTrip(tempdir, "data.bin", Text(1000), 1, &strStream);
    EXPECT_EQ(FirstHandler(strStream), 3u);
    Bytes vecTrace = Text(100);
    SplitRoundTrip(tempdir, "trace_a.log", vecTrace, 1, &strStream);
    EXPECT_EQ(FirstHandler(strStream), 2u);
    vecTrace[2] = 0;
    SplitRoundTrip(tempdir, "trace_b.log", vecTrace, 1, &strStream);
    EXPECT_EQ(FirstHandler(strStream), 2u);
    vecTrace[3] = 0;
    SplitRoundTrip(tempdir, "trace_c.log", vecTrace, 1, &strStream);
    EXPECT_EQ(FirstHandler(strStream), 3u);
    // A piece that the run-length stage makes larger is read back too.
    Bytes vecGrows;
    for (int i = 0; vecGrows.size() < 300000; i++)
    {
        vecGrows.insert(vecGrows.end(), 3, (uint8_t)i);
    }
    // Kept plain, the stream would take 300000 bytes plus 32 for the headers. Being larger than
    // that shows the piece really was stored in its grown form, so reading it back covers that
    // path.
    EXPECT_GT(SplitRoundTrip(tempdir, "grows.bin", vecGrows, 3), 300000u + 32u);
    // 0x2000001 bytes make two pieces, the second of one byte.
    Bytes vecBig(OS_FILESPLIT_PIECE + 1, 0x33);
    SplitRoundTrip(tempdir, "big.bin", vecBig, 3, &strStream);
    // Offset 28 holds the coded length of the first piece. What follows that piece is a length of
    // 4, a 24-byte header, a 16-byte block header and 2 bytes for the single byte.
    const uint32_t u32First = *(const uint32_t *)(strStream.data() + 28);
    EXPECT_EQ(strStream.size(), 28u + 4u + u32First + 4u + 24u + 16u + 2u);
}

TEST(OsFileSplit, BadStreamsLeaveNoOutput)
{
    TempDir tempdir;
    std::string strStream;
    SplitRoundTrip(tempdir, "t.txt", Text(70000), 2, &strStream);
    struct Case
    {
        const char *szName;
        std::string strData;
        const char *szMessage;
    };
    // Offset 28 is the length of the first piece and offset 16 the size of the whole file. With a
    // size that is too large the pieces themselves are good, but the reader is led to ask for one
    // more after the end.
    std::string strHugeLength = strStream;
    const uint32_t u32Huge = 0x7FFFFFFF;
    memcpy(&strHugeLength[28], &u32Huge, 4);
    std::string strHugeSize = strStream;
    const uint64_t u64Huge = 0xFFFFFFFFFFull;
    memcpy(&strHugeSize[16], &u64Huge, 8);
    const Case acase[] = {
        {"magic", "VPLXXX01" + strStream.substr(8), "Not a split file..."},
        {"cut", strStream.substr(0, strStream.size() - 100), "Error reading chunk..."},
        {"hugelength", strHugeLength, "Error reading chunk..."},
        {"hugesize", strHugeSize, "Error reading chunk..."},
    };
    for (const Case &c : acase)
    {
        const std::string strIn = tempdir.File(std::string(c.szName) + ".spl");
        {
            std::ofstream ofs(strIn, std::ios::binary);
            ofs << c.strData;
        }
        COsFile osfile;
        ASSERT_EQ(osfile.Open(strIn.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ), OS_STS_SUCCESS);
        LogCapture log;
        uint64_t u64 = 0;
        const std::string strOut = tempdir.File(std::string(c.szName) + ".out");
        EXPECT_EQ(OsFileDecompressFile(strOut.c_str(), &u64, &osfile, 0, nullptr, nullptr), OS_STS_FAILURE) << c.szName;
        EXPECT_TRUE(log.Contains(c.szMessage)) << c.szName;
        EXPECT_FALSE(OsFileExists(strOut.c_str())) << c.szName;
    }
    std::string strOut;
    // The failed restores must not leave a temporary file either. The printed count is compared
    // and not the exit status, since grep reports no match as a failure.
    RunShell("ls " + tempdir.Path() + " | grep -c tmp", &strOut);
    EXPECT_EQ(strOut, "0\n");
}

namespace
{
// The entry names of a package, in order ("!" marks a corrupt walk).
std::vector<std::string> Entries(const std::string &a_strPackage, uint64_t *a_pu64Total = nullptr)
{
    const std::string strData = ReadWholeFile(a_strPackage);
    std::vector<std::string> vec;
    if (strData.size() < 24)
    {
        return {"!"};
    }
    OsFilePackageHeader header;
    // Copying into a structure avoids reading fields through a pointer that may not be aligned,
    // since entries start wherever the data before them ends.
    memcpy(&header, strData.data(), 24);
    if (a_pu64Total)
    {
        *a_pu64Total = header.u64TotalOriginalBytes;
    }
    uint64_t u64 = header.u32OsFilePackageHeader;
    while (u64 + 304 <= strData.size())
    {
        OsFilePackageEntry entry;
        memcpy(&entry, strData.data() + u64, 304);
        vec.push_back(std::string(entry.u32OsFileType == 1 ? "D " : "F ") + entry.szFilename);
        u64 += 304 + entry.u64Size;
    }
    if (u64 != strData.size())
    {
        vec.push_back("!");
    }
    return vec;
}

void MakeFile(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs << a_strData;
}

// Holds the cases that are easy to lose on the way: an empty file, an empty folder, one byte,
// nested folders and a read-only file. The times are set last, because creating a file changes the
// time of the folder it is in.
void MakePackageTree(const std::string &a_strRoot)
{
    mkdir(a_strRoot.c_str(), 0755);
    mkdir((a_strRoot + "/sub").c_str(), 0755);
    mkdir((a_strRoot + "/sub/deep").c_str(), 0755);
    mkdir((a_strRoot + "/emptydir").c_str(), 0755);
    MakeFile(a_strRoot + "/empty.txt", "");
    MakeFile(a_strRoot + "/one.bin", "1");
    std::string strLog;
    for (int i = 0; i < 3000; i++)
    {
        strLog += "log line " + std::to_string(i) + "\n";
    }
    MakeFile(a_strRoot + "/sub/app.log", strLog);
    MakeFile(a_strRoot + "/sub/deep/data.dat", std::string(100000, 'd') + "end");
    MakeFile(a_strRoot + "/readonly.ini", "[a]\nb=1\n");
    chmod((a_strRoot + "/readonly.ini").c_str(), 0444);
    // Times in the past, so that restoring them is seen.
    RunShell("touch -d '2021-03-04 05:06:07' " + a_strRoot + "/sub/app.log " + a_strRoot + "/sub " + a_strRoot + "/emptydir " + a_strRoot + "/empty.txt");
}
} // namespace

// Checks the exact order of entries for the ways a package can be started: from a folder, a single
// file or a pattern, and by appending to one that exists.
TEST(OsFilePackage, EntriesAndSizes)
{
    TempDir tempdir;
    mkdir(tempdir.File("A").c_str(), 0755);
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("a.pkg").c_str(), tempdir.File("A").c_str(), false, 0, true, 1, 0, nullptr), OS_STS_SUCCESS);
    // A folder is written as an opening and a closing entry under the same name, so even an empty
    // one takes 24 + 304 + 304 bytes.
    EXPECT_EQ(ReadWholeFile(tempdir.File("a.pkg")).size(), 24u + 304u + 304u);
    EXPECT_EQ(Entries(tempdir.File("a.pkg")), (std::vector<std::string>{"D A", "D A"}));

    mkdir(tempdir.File("A/B").c_str(), 0755);
    MakeFile(tempdir.File("A/B/c.txt"), "hello");
    MakeFile(tempdir.File("A/photo.JPG"), "jpeg");
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("b.pkg").c_str(), tempdir.File("A").c_str(), false, 0, true, 1, 0, nullptr), OS_STS_SUCCESS);
    uint64_t u64Total = 0;
    // The third argument is false here, and photo.JPG is left out. The total therefore counts only
    // the five bytes of hello.
    EXPECT_EQ(Entries(tempdir.File("b.pkg"), &u64Total), (std::vector<std::string>{"D A", "D A\\B", "F A\\B\\c.txt", "D A\\B", "D A"}));
    EXPECT_EQ(u64Total, 5u);
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("c.pkg").c_str(), tempdir.File("A").c_str(), true, 0, false, 1, 0, nullptr), OS_STS_SUCCESS);
    // With the third argument true the picture is included; with the fifth false the subfolder B
    // is not entered and gets no entry.
    EXPECT_EQ(Entries(tempdir.File("c.pkg")), (std::vector<std::string>{"D A", "F A\\photo.JPG", "D A"}));
    COsFile osfile;
    ASSERT_EQ(osfile.PackageCreate(tempdir.File("d.pkg").c_str(), tempdir.File("A/B/c.txt").c_str(), false, 0, true, 1, 0, nullptr), OS_STS_SUCCESS);
    // A single file has no folder entry and is named below the current folder. For the pattern in
    // the next call, the last argument supplies the top folder name, and that folder gets an
    // opening entry without a closing one.
    EXPECT_EQ(Entries(tempdir.File("d.pkg")), (std::vector<std::string>{"F .\\c.txt"}));
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("e.pkg").c_str(), tempdir.File("A/B/*.txt").c_str(), false, 0, true, 1, 0, "R"), OS_STS_SUCCESS);
    EXPECT_EQ(Entries(tempdir.File("e.pkg")), (std::vector<std::string>{"D R", "F R\\c.txt"}));

    // Appending: kind 3 under "A\extra", kind 4 under "A_locallow".
    mkdir(tempdir.File("X").c_str(), 0755);
    MakeFile(tempdir.File("X/x.txt"), "x");
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("b.pkg").c_str(), tempdir.File("X").c_str(), false, 3, true, 1, 0, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("b.pkg").c_str(), tempdir.File("X").c_str(), false, 4, true, 1, 0, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Entries(tempdir.File("b.pkg"), &u64Total),
              (std::vector<std::string>{"D A", "D A\\B", "F A\\B\\c.txt", "D A\\B", "D A", "D A\\extra\\X", "F A\\extra\\X\\x.txt", "D A\\extra\\X",
                                        "D A_locallow\\X", "F A_locallow\\X\\x.txt", "D A_locallow\\X"}));
    // Appending has to update the total in the header that is already there: five bytes from
    // before and one for each of the two copies of x.txt.
    EXPECT_EQ(u64Total, 7u);
}

// An append changes a file that already has contents, so each refusal or failure must leave those
// contents byte for byte as they were.
TEST(OsFilePackage, AppendRefusesWhatIsNoPackage)
{
    TempDir tempdir;
    mkdir(tempdir.File("X").c_str(), 0755);
    MakeFile(tempdir.File("X/x.txt"), "x");
    MakeFile(tempdir.File("not.pkg"), "just some text, not a package at all");
    LogCapture log;
    EXPECT_EQ(OsFilePackageCreate(tempdir.File("not.pkg").c_str(), tempdir.File("X").c_str(), false, 2, true, 1, 0, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("Not a package file..."));
    EXPECT_EQ(ReadWholeFile(tempdir.File("not.pkg")), "just some text, not a package at all");
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("p.pkg").c_str(), tempdir.File("X").c_str(), false, 0, true, 1, 0, nullptr), OS_STS_SUCCESS);
    const std::string strGood = ReadWholeFile(tempdir.File("p.pkg"));
    // Eight extra bytes are too few for another entry, so the walk over the existing entries
    // cannot end cleanly and the append is refused before it adds something.
    MakeFile(tempdir.File("p.pkg"), strGood + "trailing");
    EXPECT_EQ(OsFilePackageCreate(tempdir.File("p.pkg").c_str(), tempdir.File("X").c_str(), false, 2, true, 1, 0, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("Corrupt package file...") || log.Contains("Error reading chunk..."));
    EXPECT_EQ(ReadWholeFile(tempdir.File("p.pkg")), strGood + "trailing");
    // A failed append cuts the package back to what it held.
    MakeFile(tempdir.File("p.pkg"), strGood);
    std::string strDeep = tempdir.File("deep");
    // Makes 33 levels below deep. The limit is met only while the tree is being walked, so entries
    // may already have been added when the error comes, which makes this a test of the cut back.
    for (int i = 0; i < 33; i++)
    {
        strDeep += "/d";
    }
    RunShell("mkdir -p " + strDeep);
    EXPECT_EQ(OsFilePackageCreate(tempdir.File("p.pkg").c_str(), tempdir.File("deep").c_str(), false, 2, true, 1, 0, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("Directory depth overflow"));
    EXPECT_EQ(ReadWholeFile(tempdir.File("p.pkg")), strGood);
}

// Compares the restored tree with the source twice: diff covers names and contents, and the find
// listing covers type, mode, size and time.
TEST(OsFilePackage, TreeRoundTrip)
{
    TempDir tempdir;
    MakePackageTree(tempdir.File("T"));
    ASSERT_EQ(OsFilePackageCreate(tempdir.File("t.pkg").c_str(), tempdir.File("T").c_str(), true, 0, true, 1, 0, nullptr), OS_STS_SUCCESS);
    OsFileProgress osfileprogress;
    memset(&osfileprogress, 0, sizeof(osfileprogress));
    const std::string strOut = tempdir.File("out");
    ASSERT_EQ(OsFilePackageExtract(strOut.c_str(), tempdir.File("t.pkg").c_str(), false, nullptr, &osfileprogress, true), OS_STS_SUCCESS);
    std::string strDiff;
    EXPECT_EQ(RunShell("diff -r " + tempdir.File("T") + " " + strOut + "/T", &strDiff), 0) << strDiff;
    std::string strStatA, strStatB;
    // The text passes through snprintf first, which turns each double percent sign into the single
    // one that find expects and fills in the folder. The precision of 2 on the seconds cuts off
    // the fraction, so times are compared to the whole second.
    const std::string strStat = "cd %s && find . -printf '%%p %%y %%m %%s %%TY-%%Tm-%%Td %%TH:%%TM:%%.2TS\\n' | sort";
    char sz[1024];
    snprintf(sz, sizeof(sz), strStat.c_str(), tempdir.File("T").c_str());
    RunShell(sz, &strStatA);
    snprintf(sz, sizeof(sz), strStat.c_str(), (strOut + "/T").c_str());
    RunShell(sz, &strStatB);
    // Everything but the top folder's own time (its closing entry carries its access time) agrees.
    EXPECT_EQ(strStatA.substr(strStatA.find('\n')), strStatB.substr(strStatB.find('\n')));
    // Extracting again without the keep flag clears the top folder first.
    MakeFile(strOut + "/T/stray.txt", "stray");
    ASSERT_EQ(OsFilePackageExtract(strOut.c_str(), tempdir.File("t.pkg").c_str(), false, nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists((strOut + "/T/stray.txt").c_str()));
    MakeFile(strOut + "/T/stray.txt", "stray");
    // The folder is kept this time, so the read-only file from the last extraction is still in
    // place. It is made writable first, so that its mode does not stand in the way of the new
    // copy.
    chmod((strOut + "/T/readonly.ini").c_str(), 0644);
    ASSERT_EQ(OsFilePackageExtract(strOut.c_str(), tempdir.File("t.pkg").c_str(), true, nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_TRUE(OsFileExists((strOut + "/T/stray.txt").c_str()));
}

// Builds packages by hand that the writer would not produce and extracts each into its own folder.
// That folder holds a link to a folder beside it, and the folder behind the link has to stay
// empty.
TEST(OsFilePackage, HostilePackagesStayInside)
{
    TempDir tempdir;
    const std::string strOutside = tempdir.File("outside");
    mkdir(strOutside.c_str(), 0755);
    auto MakeEntry = [](const char *a_szName, uint32_t a_u32Type, uint64_t a_u64Size) {
        OsFilePackageEntry entry;
        // Clears the whole entry so that the unused part of the name and any padding are zero. The
        // entry is used as raw bytes, and its size has to match the 304 stated in the header
        // below.
        memset(&entry, 0, sizeof(entry));
        entry.u64Size = a_u64Size;
        SStrCpy(entry.szFilename, sizeof(entry.szFilename), a_szName);
        entry.u32OsFileType = a_u32Type;
        entry.u32OsFileAccess = 3;
        entry.ostimerecordModified = entry.ostimerecordAccessed = {2020, 1, 0, 1, 0, 0, 0, 0};
        return std::string((const char *)&entry, sizeof(entry));
    };
    // The lengths are given explicitly because the text contains zero bytes, at which a plain C
    // string would end. It holds the header length 24 (18 hex), the entry length 304 (0130 hex,
    // low byte first) and a total of zero original bytes.
    const std::string strHeader = std::string("VPLPKG01") + std::string("\x18\0\0\0\x30\x01\0\0", 8) + std::string(8, '\0');
    struct Case
    {
        const char *szName;
        std::string strPackage;
        const char *szMessage;
    };
    // An empty message means that either outcome is accepted and only the folder behind the link
    // is checked. That applies to the last case, where the entry names the link itself as a
    // folder.
    const Case acase[] = {
        {"dotdot", strHeader + MakeEntry("..\\..\\escape.txt", 2, 0), "entry name refused"},
        {"absolute", strHeader + MakeEntry((strOutside + "/abs.txt").c_str(), 2, 0), "entry name refused"},
        {"throughlink", strHeader + MakeEntry("link\\pwned.txt", 2, 0), "OsFileCreateDirectory failed"},
        {"hugesize", strHeader + MakeEntry("big.txt", 2, 0xFFFFFFFFFFFFull), "Corrupt package file"},
        {"cut", strHeader + MakeEntry("x.txt", 2, 0).substr(0, 100), "Error reading chunk"},
        {"badstream", strHeader + MakeEntry("s.txt", 2, 40) + std::string(40, 'z'), "Decompress failed"},
        {"linkfolder", strHeader + MakeEntry("link", 1, 0), ""},
    };
    for (const Case &c : acase)
    {
        const std::string strDest = tempdir.File(std::string("dest_") + c.szName);
        mkdir(strDest.c_str(), 0755);
        symlink(strOutside.c_str(), (strDest + "/link").c_str());
        MakeFile(tempdir.File(std::string(c.szName) + ".pkg"), c.strPackage);
        LogCapture log;
        const EOSSTS eossts = OsFilePackageExtract(strDest.c_str(), tempdir.File(std::string(c.szName) + ".pkg").c_str(), false, nullptr, nullptr, false);
        if (c.szMessage[0])
        {
            EXPECT_NE(eossts, OS_STS_SUCCESS) << c.szName;
            EXPECT_TRUE(log.Contains(c.szMessage)) << c.szName;
        }
        std::string strLeft;
        // The minimum depth leaves out the starting folder, so the output is empty exactly when
        // nothing was created in it.
        RunShell("find " + strOutside + " -mindepth 1", &strLeft);
        EXPECT_EQ(strLeft, "") << c.szName;
        EXPECT_FALSE(OsFileExists(tempdir.File("escape.txt").c_str())) << c.szName;
    }
    // A drive letter is dropped: C:\x lands directly below the destination.
    const std::string strDest = tempdir.File("dest_drive");
    MakeFile(tempdir.File("drive.pkg"), strHeader + MakeEntry("C:\\x", 2, 0));
    // Unlike the cases above, the destination has not been created beforehand, so extraction has
    // to make it.
    ASSERT_EQ(OsFilePackageExtract(strDest.c_str(), tempdir.File("drive.pkg").c_str(), false, nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_TRUE(OsFileExists((strDest + "/x").c_str()));
}

namespace
{
int32_t s_i32Calls = 0;
// Returning 0 lets the operation go on. The counter is shared by the process, so a test sets it to
// zero just before the calls it wants to count.
int32_t CountCalls(OsFileProgress *)
{
    s_i32Calls++;
    return 0;
}

// Archive entries follow the order in which the folder is read, which may differ between systems,
// so listings are sorted before they are compared. Text after the last line break is dropped.
std::string SortedLines(const std::string &a_str)
{
    std::vector<std::string> vec;
    size_t sizetStart = 0;
    for (size_t sizet = a_str.find('\n'); sizet != std::string::npos; sizet = a_str.find('\n', sizetStart))
    {
        vec.push_back(a_str.substr(sizetStart, sizet - sizetStart));
        sizetStart = sizet + 1;
    }
    std::sort(vec.begin(), vec.end());
    std::string str;
    for (const std::string &s : vec)
    {
        str += s + "\n";
    }
    return str;
}
} // namespace

// Shows what the caller of the list functions has to respect: set the size field before creating,
// release at the end, and expect refusals to leave both the structure and existing files alone.
TEST(OsFilePackageDetails, HandleRules)
{
    OsFilePackageDetails details;
    // Fills the structure with garbage to show that creating does not depend on cleared memory.
    // Only u64Size has to be right: 100 is refused and the field stays as it was.
    memset(&details, 0x5a, sizeof(details));
    details.u64Size = 100;
    EXPECT_EQ(OsFilePackageDetailsCreate(&details, false, nullptr, 0), OS_STS_BADARG);
    EXPECT_EQ(details.u64Size, 100u);
    EXPECT_EQ(OsFilePackageDetailsCreate(nullptr, false, nullptr, 0), OS_STS_BADARG);
    details.u64Size = sizeof(details);
    ASSERT_EQ(OsFilePackageDetailsCreate(&details, false, nullptr, 7), OS_STS_SUCCESS);
    EXPECT_EQ(OsFilePackageDetailsProgress(&details)->u32Size, 568u);
    // The last argument of the create call is handed on unchanged in the progress structure, where
    // a callback can pick it up.
    EXPECT_EQ(OsFilePackageDetailsProgress(&details)->u64User, 7u);
    EXPECT_EQ(OsFilePackageDetailsAddFolder(&details, "", nullptr, true, false), OS_STS_BADARG);
    TempDir tempdir;
    mkdir(tempdir.File("F").c_str(), 0755);
    MakeFile(tempdir.File("F/a.txt"), "a");
    MakeFile(tempdir.File("F/thumbs.db"), "skip");
    MakeFile(tempdir.File("F/pic.png"), "skip");
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, tempdir.File("F").c_str(), "P", true, false), OS_STS_SUCCESS);
    std::vector<std::string> vec;
    // Asking for a record past the end returns null, which ends the loop. The prefix P gets a
    // record of its own ahead of the folder, and thumbs.db and pic.png do not make the list.
    for (uint32_t u32 = 0; OsFilePackageDetailsRecord(&details, u32); u32++)
    {
        vec.push_back(OsFilePackageDetailsRecord(&details, u32)->szName);
    }
    EXPECT_EQ(vec, (std::vector<std::string>{"P", "P\\F", "P\\F\\a.txt"}));
    MakeFile(tempdir.File("out.zip"), "existing");
    EXPECT_EQ(OsFilePackageDetailsWrite(&details, tempdir.File("out.zip").c_str(), false), OS_STS_FILE_EXISTS);
    EXPECT_EQ(ReadWholeFile(tempdir.File("out.zip")), "existing");
    // Files marked delete-after stay when the bundle cannot be written.
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, tempdir.File("F/a.*").c_str(), nullptr, false, true), OS_STS_SUCCESS);
    // The target folder does not exist, so the write fails. Deleting must depend on a finished
    // bundle, or the only copy of the file would be lost.
    EXPECT_NE(OsFilePackageDetailsWrite(&details, tempdir.File("missing/out.zip").c_str(), false), OS_STS_SUCCESS);
    EXPECT_TRUE(OsFileExists(tempdir.File("F/a.txt").c_str()));
    OsFilePackageDetailsFree(&details);
    // Freeing clears the data pointer. The two calls after it show that freeing the same structure
    // again, or passing null, is accepted.
    EXPECT_EQ(details.posfilepackagedata, nullptr);
    OsFilePackageDetailsFree(&details);
    OsFilePackageDetailsFree(nullptr);
}

// Follows a log folder into a zip file in which certain subfolders become protected zip files of
// their own. It then checks the result with the separate unzip program instead of the library's
// own reader.
TEST(OsFilePackageDetails, ZipLogBundle)
{
    NeedTool("unzip", "unzip");
    TempDir tempdir;
    const std::string strLogDirectory = tempdir.File("logdir");
    mkdir(strLogDirectory.c_str(), 0755);
    // Points the log folder at an empty one made for this test, so that a folder bundle left
    // behind there can be seen at the end.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, strLogDirectory.c_str());
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, "Vexor");
    const std::string strLogs = tempdir.File("logs");
    RunShell("mkdir -p " + strLogs + "/images/sub " + strLogs + "/twainimages " + strLogs + "/vxlog_data " + strLogs + "/Windows " + strLogs + "/plain");
    MakeFile(strLogs + "/app.log", "application log\n");
    MakeFile(strLogs + "/plain/p.txt", "plain\n");
    MakeFile(strLogs + "/twainimages/t.raw", "raw");
    MakeFile(strLogs + "/vxlog_data/d.dat", "data");
    MakeFile(strLogs + "/Windows/w.log", "windows");
    MakeFile(strLogs + "/delete.me", "gone after the write");
    // More files than one block holds, all in one special folder.
    for (int i = 0; i < 2100; i++)
    {
        MakeFile(strLogs + "/images/sub/f" + std::to_string(i) + ".txt", "image " + std::to_string(i));
    }
    OsFilePackageDetails details;
    details.u64Size = sizeof(details);
    ASSERT_EQ(OsFilePackageDetailsCreate(&details, true, CountCalls, 0), OS_STS_SUCCESS);
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, strLogs.c_str(), nullptr, true, false), OS_STS_SUCCESS);
    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileGetFileInfo((strLogs + "/delete.me").c_str(), &osfileinfo), OS_STS_SUCCESS);
    // The delete-after mark, as an add-folder call with it would set.
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, (strLogs + "/delete.*").c_str(), "extra", false, true), OS_STS_SUCCESS);
    const std::string strBundle = tempdir.File("support.vxlog.zip");
    // Reset here so that only calls made during the write count. The 2100 image files alone
    // account for the number expected.
    s_i32Calls = 0;
    ASSERT_EQ(OsFilePackageDetailsWrite(&details, strBundle.c_str(), false), OS_STS_SUCCESS);
    EXPECT_GT(s_i32Calls, 2000);
    EXPECT_FALSE(OsFileExists((strLogs + "/delete.me").c_str()));
    int iStatus = 0;
    std::string strOut;
    iStatus = RunTool("unzip -tq " + strBundle + " 2>&1", &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    RunTool("unzip -Z1 " + strBundle, &strOut);
    // The prefix's own record has no path and no entry.
    EXPECT_EQ(SortedLines(strOut), "support/extra/delete.me\n"
                                   "support/logs/\n"
                                   "support/logs/Windows.vxlog.zip\n"
                                   "support/logs/app.log\n"
                                   "support/logs/delete.me\n"
                                   "support/logs/images.vxlog.zip\n"
                                   "support/logs/plain/\n"
                                   "support/logs/plain/p.txt\n"
                                   "support/logs/twainimages.vxlog.zip\n"
                                   "support/logs/vxlog_data.vxlog.zip\n");
    // Each folder bundle opens with the service password.
    const std::string strOpen = tempdir.File("open");
    mkdir(strOpen.c_str(), 0755);
    ASSERT_EQ(RunTool("cd " + strOpen + " && unzip -o -q " + strBundle + " 2>&1", &strOut), 0) << strOut;
    const std::string strPassword = OsZipGetPackagePassword("service", nullptr, nullptr);
    ASSERT_FALSE(strPassword.empty());
    iStatus = RunTool("unzip -tq -P '" + strPassword + "' " + strOpen + "/support/logs/images.vxlog.zip 2>&1", &strOut);
    EXPECT_EQ(iStatus, 0) << strOut;
    RunTool("unzip -Z1 " + strOpen + "/support/logs/images.vxlog.zip | wc -l", &strOut);
    // 2100 files and the entry for the folder sub make 2101, so no file was lost where the list
    // passes from one block to the next.
    EXPECT_EQ(strOut, "2101\n");
    RunTool("unzip -Z1 " + strOpen + "/support/logs/Windows.vxlog.zip", &strOut);
    EXPECT_EQ(strOut, "windows/w.log\n");
    // The wrong password has to fail; otherwise the good result above would not show that the
    // password is needed at all.
    EXPECT_NE(RunShell("unzip -tq -P wrong " + strOpen + "/support/logs/Windows.vxlog.zip 2>&1", &strOut), 0);
    // No folder bundle is left in the log folder.
    RunShell("ls -A " + strLogDirectory, &strOut);
    EXPECT_EQ(strOut, "");
    OsFilePackageDetailsFree(&details);

    // The same list as a package (".vxlog"), extracted again.
    ASSERT_EQ(OsFilePackageDetailsCreate(&details, true, nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, (strLogs + "/plain").c_str(), nullptr, true, false), OS_STS_SUCCESS);
    const std::string strPackage = tempdir.File("support.vxlog");
    // The end of the name picks the format: with .vxlog the same call writes a package, with .zip
    // a zip file.
    ASSERT_EQ(OsFilePackageDetailsWrite(&details, strPackage.c_str(), false), OS_STS_SUCCESS);
    EXPECT_EQ(Entries(strPackage), (std::vector<std::string>{"D plain", "F plain\\p.txt"}));
    ASSERT_EQ(OsFilePackageExtract(tempdir.File("pkgout").c_str(), strPackage.c_str(), false, nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadWholeFile(tempdir.File("pkgout/plain/p.txt")), "plain\n");
    OsFilePackageDetailsFree(&details);
    // The configuration outlives the test, so the two values are set back to null before others
    // run.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, nullptr);
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, nullptr);
}

namespace
{
// The callback's view of a package written from a list: the calls made
// while a file's data is written, and a cancel once some of it is.
struct BundleWatch
{
    std::string strFile;
    int32_t i32Inside = 0;
    bool blCancel = false;
};
BundleWatch s_bundlewatch;

// The name in the progress structure is compared with the full source path, so calls for other
// files are not counted. Cancelling at the second call means that the entry has been started and
// part of the data is being written.
int32_t WatchBundle(OsFileProgress *a_posfileprogress)
{
    if (s_bundlewatch.strFile == a_posfileprogress->szName)
    {
        s_bundlewatch.i32Inside++;
        // The first call is the one before the file's entry.
        if (s_bundlewatch.blCancel && s_bundlewatch.i32Inside == 2)
        {
            return OS_STS_CANCEL;
        }
    }
    return 0;
}

// Entry name and data size, in order.
std::vector<std::pair<std::string, uint64_t>> EntrySizes(const std::string &a_strPackage)
{
    const std::string strData = ReadWholeFile(a_strPackage);
    std::vector<std::pair<std::string, uint64_t>> vec;
    // Starts at the usual header length of 24. Data shorter than that starts at its own end, so
    // the loop does not run and the list stays empty.
    for (uint64_t u64 = strData.size() >= 24 ? 24 : strData.size(); u64 + 304 <= strData.size();)
    {
        OsFilePackageEntry entry;
        memcpy(&entry, strData.data() + u64, 304);
        vec.emplace_back(std::string(entry.u32OsFileType == 1 ? "D " : "F ") + entry.szFilename, entry.u64Size);
        u64 += 304 + entry.u64Size;
    }
    return vec;
}
} // namespace

// The package form of the log bundle: a file's data reports progress as it
// is written and can be cancelled there; a file gone since the list was made
// keeps an empty entry, a folder gone since has none.
TEST(OsFilePackageDetails, PackageBundleProgressAndVanishedItems)
{
    TempDir tempdir;
    const std::string strLogs = tempdir.File("logs");
    RunShell("mkdir -p " + strLogs + "/gone " + strLogs + "/kept");
    // Five full blocks and one of 123 bytes make six, which gives the callback several chances to
    // be called within a single file.
    const Bytes vecBig = Text(5 * OS_FILEBLOCK_SIZE + 123);
    WriteFile(strLogs + "/big.log", vecBig);
    MakeFile(strLogs + "/small.txt", "small");
    MakeFile(strLogs + "/kept/k.txt", "kept");
    s_bundlewatch = BundleWatch();
    s_bundlewatch.strFile = strLogs + "/big.log";
    OsFilePackageDetails details;
    details.u64Size = sizeof(details);
    ASSERT_EQ(OsFilePackageDetailsCreate(&details, true, WatchBundle, 0), OS_STS_SUCCESS);
    ASSERT_EQ(OsFilePackageDetailsAddFolder(&details, strLogs.c_str(), nullptr, true, false), OS_STS_SUCCESS);
    // Adds up the sizes as they were when the list was made. The write is later expected to report
    // this sum, including the bytes of the file that is gone by then, so progress still reaches
    // its end.
    uint64_t u64Listed = 0;
    uint32_t u32Records = 0;
    for (const OsFilePackageRecord *p; (p = OsFilePackageDetailsRecord(&details, u32Records)) != nullptr; u32Records++)
    {
        u64Listed += p->u64Size;
    }
    // Removes the two items after they were recorded but before the write, so the writer meets
    // records whose sources no longer exist.
    ASSERT_EQ(0, RunShell("rm -r " + strLogs + "/gone " + strLogs + "/small.txt"));
    {
        LogCapture log;
        const std::string strPackage = tempdir.File("support.vxlog");
        ASSERT_EQ(OsFilePackageDetailsWrite(&details, strPackage.c_str(), false), OS_STS_SUCCESS);
        EXPECT_TRUE(log.Contains("Cannot find directory...<" + strLogs + "/gone>"));
        EXPECT_TRUE(log.Contains("Cannot get file contents...<" + strLogs + "/small.txt>"));
        std::vector<std::pair<std::string, uint64_t>> vec = EntrySizes(strPackage);
        // Sorted because the order within the folder is not fixed. The folder kept appears twice,
        // for its opening and closing entries, while the top folder logs has one entry.
        std::sort(vec.begin(), vec.end());
        std::vector<std::string> vecNames;
        for (const auto &pair : vec)
        {
            vecNames.push_back(pair.first);
        }
        EXPECT_EQ(vecNames, (std::vector<std::string>{"D logs", "D logs\\kept", "D logs\\kept", "F logs\\big.log", "F logs\\kept\\k.txt",
                                                      "F logs\\small.txt"}));
        for (const auto &pair : vec)
        {
            if (pair.first == "F logs\\small.txt")
            {
                EXPECT_EQ(pair.second, 0u);
            }
        }
        // Every block of the big file was reported, and every record counted once.
        EXPECT_GE(s_bundlewatch.i32Inside, 6);
        const OsFileProgress *posfileprogress = OsFilePackageDetailsProgress(&details);
        EXPECT_EQ(posfileprogress->u32FilesDone, u32Records);
        EXPECT_EQ(posfileprogress->u64BytesDone, u64Listed);
        // The whole package reads back.
        ASSERT_EQ(OsFilePackageExtract(tempdir.File("out").c_str(), strPackage.c_str(), false, nullptr, nullptr, false), OS_STS_SUCCESS);
        EXPECT_EQ(ReadWholeFile(tempdir.File("out/logs/big.log")), std::string(vecBig.begin(), vecBig.end()));
        EXPECT_EQ(ReadWholeFile(tempdir.File("out/logs/small.txt")), "");
    }
    // A cancel while the big file is written ends the bundle with it.
    s_bundlewatch.i32Inside = 0;
    s_bundlewatch.blCancel = true;
    {
        LogCapture log(5);
        const std::string strPackage = tempdir.File("cancelled.vxlog");
        EXPECT_EQ(OsFilePackageDetailsWrite(&details, strPackage.c_str(), false), OS_STS_CANCEL);
        EXPECT_TRUE(log.Contains("Compress cancelled...<" + strLogs + "/big.log>"));
        // Neither the target nor a temporary file may remain, so a cancelled write cannot be taken
        // for a finished package.
        EXPECT_FALSE(OsFileExists(strPackage.c_str()));
        std::string strOut;
        RunShell("ls -A " + tempdir.Path(), &strOut);
        EXPECT_EQ(strOut.find(".tmp"), std::string::npos) << strOut;
    }
    OsFilePackageDetailsFree(&details);
}
