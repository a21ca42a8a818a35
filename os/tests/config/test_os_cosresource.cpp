// Tests of module resources: the resource area of ELF files (appended and in an
// ELF section made by objcopy), PE resources of a fixture built here, file
// kinds, the footer cache and the failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_cosmem.h"
#include "os_cosresource.h"
#include "testutil.h"

namespace
{
// A real ELF program to carry the resources.
const char *const kElfProgram = "/bin/true";

// Asking the implementation at run time keeps the plain text of the magic out of this source, and
// so out of the test program's file, which the first test searches for stray copies. Section()
// exists for the same reason.
std::string Magic()
{
    return COsResourceImpl::GetMagic();
}

std::string Section()
{
    return COsResourceImpl::GetSectionName();
}

// Creates the file or cuts an existing one to nothing and rewrites it in place, so a path written
// twice stays the same file. The stream is flushed and closed on return, so a stat or an append
// right afterwards sees the full size.
void WriteFile(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream f(a_strPath, std::ios::binary | std::ios::trunc);
    f.write(a_strData.data(), (std::streamsize)a_strData.size());
}

void AppendFile(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream f(a_strPath, std::ios::binary | std::ios::app);
    f.write(a_strData.data(), (std::streamsize)a_strData.size());
}

// Answers 0 both for an empty file and for one that cannot be examined. AddSection relies on this:
// a size above 0 means the output exists and has content.
uint64_t FileSize(const std::string &a_strPath)
{
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Stores the value with its lowest byte first, whatever the byte order of the host. The eight
// bytes must already exist in the string, since indexing does not make it grow.
void Put64(std::string &a_str, size_t a_sizeAt, uint64_t a_u64)
{
    for (int i = 0; i < 8; i++)
    {
        a_str[a_sizeAt + i] = (char)((a_u64 >> (8 * i)) & 0xFF);
    }
}

// Lowest byte first, as in Put64: 0x409 becomes the bytes 09 04 00 00. PE fields and the resource
// directory are built with it, and Get32 reads them back the same way.
void Put32(std::string &a_str, size_t a_sizeAt, uint32_t a_u32)
{
    for (int i = 0; i < 4; i++)
    {
        a_str[a_sizeAt + i] = (char)((a_u32 >> (8 * i)) & 0xFF);
    }
}

void Put16(std::string &a_str, size_t a_sizeAt, uint16_t a_u16)
{
    a_str[a_sizeAt] = (char)(a_u16 & 0xFF);
    a_str[a_sizeAt + 1] = (char)(a_u16 >> 8);
}

struct Res
{
    std::string strName;
    std::string strData;
};

// A footer record: name, offset, size, flags.
void PutRecord(std::string &a_strFooter, int a_iRecord, const std::string &a_strName, int64_t a_i64Offset, uint64_t a_u64Size, uint64_t a_u64Flags)
{
    // A record takes 56 bytes: 32 for the name and 8 each for offset, size and flags. Record 63,
    // which carries the magic, therefore starts at 63 * 56 = 3528.
    const size_t sizeAt = (size_t)a_iRecord * 56;
    // A longer name is cut at 32 bytes and then has no terminating zero. A shorter one relies on
    // the footer having been filled with zeros beforehand, because the rest of the field is not
    // cleared here.
    memcpy(&a_strFooter[sizeAt], a_strName.data(), std::min<size_t>(a_strName.size(), 32));
    Put64(a_strFooter, sizeAt + 32, (uint64_t)a_i64Offset);
    Put64(a_strFooter, sizeAt + 40, a_u64Size);
    Put64(a_strFooter, sizeAt + 48, a_u64Flags);
}

// The resource area: the resource bytes (each on an 8-byte boundary) and the
// footer. Relative offsets count from the area's first byte; absolute ones
// from the start of the file, the area beginning at a_u64Base.
std::string BuildArea(const std::vector<Res> &a_vecres, bool a_blRelative, uint64_t a_u64Base)
{
    std::string strData;
    std::string strFooter(OS_RESOURCE_FOOTERSIZE, '\0');
    int iRecord = 0;
    for (const Res &res : a_vecres)
    {
        // The position is taken before the bytes are appended. The padding added afterwards is
        // left out of the recorded size, so a reader gets back exactly the bytes of the resource.
        const uint64_t u64Pos = strData.size();
        strData += res.strData;
        // The outer remainder keeps a length that is already a multiple of 8 from gaining 8 more
        // bytes: 34 bytes get 6, 8 bytes get none.
        strData.append((8 - strData.size() % 8) % 8, '\0');
        PutRecord(strFooter, iRecord++, res.strName, (int64_t)(a_blRelative ? u64Pos : a_u64Base + u64Pos), res.strData.size(), 0);
    }
    const uint64_t u64AreaSize = strData.size() + OS_RESOURCE_FOOTERSIZE;
    // The last record marks the kind of area. A relative area sets flag bit 0 and gives its total
    // size, footer included, from which a reader can find the first byte; an absolute one leaves
    // both at 0.
    PutRecord(strFooter, 63, Magic(), 0, a_blRelative ? u64AreaSize : 0, a_blRelative ? 1 : 0);
    return strData + strFooter;
}

// Works on a copy because the tests append to the file or update it. The copy gets the default
// mode of a newly created file, not that of the original program.
std::string CopyOfElf(const TempDir &a_tempdir, const std::string &a_strName)
{
    const std::string strPath = a_tempdir.File(a_strName);
    WriteFile(strPath, ReadWholeFile(kElfProgram));
    return strPath;
}

// objcopy adds the area as a section; the section name is passed as built at
// run time, never as a text of this program.
bool AddSection(const std::string &a_strIn, const std::string &a_strArea, const std::string &a_strOut)
{
    // The paths go into the command without quotes, so they must hold no spaces or other
    // characters the shell treats specially. Error output is merged in, so that a failure of
    // objcopy shows up in the test log.
    const std::string strCommand = "objcopy --add-section " + Section() + "=" + a_strArea + " " + a_strIn + " " + a_strOut + " 2>&1";
    std::string strOut;
    const int iStatus = RunTool(strCommand, &strOut);
    if (!strOut.empty())
    {
        fprintf(stderr, "objcopy: %s", strOut.c_str());
    }
    return iStatus == 0 && FileSize(a_strOut) > 0;
}

// Opens, copies and closes in one step, since an object holds one open resource at a time and
// refuses a second Open. The copy is made by length, so zero bytes inside a resource survive. A
// failed Open yields the text "<failed>", which callers compare against.
std::string OpenText(COsResource &a_osresource, const std::string &a_strModule, const std::string &a_strName, int32_t a_i32Type = OS_RESOURCETYPE_RCDATA)
{
    if (a_osresource.Open(a_strModule.c_str(), a_strName.c_str(), a_i32Type) != OS_STS_SUCCESS)
    {
        return "<failed>";
    }
    std::string str(static_cast<const char *>(a_osresource.GetData()), (size_t)a_osresource.GetSize());
    a_osresource.Close();
    return str;
}

// Collects the names in the order the enumeration gives them. The 64-byte buffer leaves room for a
// full 32-byte name and its terminator. An end other than OS_STS_NOTFOUND, including a failing
// FindFirst, counts as a test failure; FindClose then frees the object for the next enumeration.
std::vector<std::string> AllNames(COsResource &a_osresource, const std::string &a_strModule, int32_t a_i32Type = OS_RESOURCETYPE_RCDATA)
{
    std::vector<std::string> vec;
    char szName[64];
    EOSSTS eossts = a_osresource.FindFirst(a_strModule.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, a_i32Type);
    while (eossts == OS_STS_SUCCESS)
    {
        vec.push_back(szName);
        eossts = a_osresource.FindNext(szName, sizeof(szName));
    }
    EXPECT_EQ(eossts, OS_STS_NOTFOUND);
    a_osresource.FindClose();
    return vec;
}

const std::string kName32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"; // fills the whole name field

// Covers plain text, a version, bytes with a zero in the middle and a name filling its field. In
// BuildArea they land at offsets 0, 40, 48 and 56: 34 bytes padded to 40, then 8, then 4 padded to
// 8, then 9 padded to 16, which makes 72 bytes before the footer.
std::vector<Res> SampleResources()
{
    return {{"BRAND", "<brand><name>Vellum</name></brand>"},
            {"VERSION", "01020000"},
            {"DEVICECONFIG", std::string("\x01\x02\x00\x03", 4)},
            {kName32, "long name"}};
}

// Loads the footer the way Open does; the block and buffer are released here.
EOSSTS LoadFooterOnce(const std::string &a_strPath, OsResourceFooter *a_posresourcefooter)
{
    void *pvBlock = nullptr;
    OsResourceFooter *pfooter = nullptr;
    OsFileInfo osfileinfo;
    EOSSTS eossts = COsResourceImpl::LoadFooter(a_strPath.c_str(), &pvBlock, &pfooter, &osfileinfo, nullptr, nullptr, nullptr, nullptr);
    if (eossts == OS_STS_SUCCESS && a_posresourcefooter)
    {
        memcpy(a_posresourcefooter, pfooter, sizeof(*pfooter));
    }
    // Block and footer are released whatever the status was, as a failing load may have got as far
    // as producing one of them. The caller's copy has to be taken before this point.
    if (pfooter)
    {
        OSMEMFREE(pfooter);
    }
    COsResourceImpl::FreeFileBlock(&pvBlock);
    return eossts;
}

// ---------------------------------------------------------------------------
// A small PE file with a resource section.

struct PeRes
{
    uint32_t u32Type;
    std::u16string strName; // empty: by number
    uint32_t u32Id;
    std::string strData;
};

// Lays out a three-level directory (type, name, language) in two rounds: first the position of
// each part is computed, then the bytes are written, because tables refer forward to parts that
// follow. The order is root, type tables, language tables, data entries, names, data. Offsets
// count from the start of the section, except the data addresses, which include a_u32Rva.
std::string BuildRsrc(const std::vector<PeRes> &a_vec, uint32_t a_u32Rva)
{
    // The ordered map groups the resources by type and sorts the types by number, the order WalkPe
    // demands of numbered entries. Within a type the caller's order is kept, so the input must
    // already be sorted there.
    std::map<uint32_t, std::vector<size_t>> mapTypes;
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        mapTypes[a_vec[i].u32Type].push_back(i);
    }
    // A table is a 16-byte header and 8 bytes per entry. For SamplePeResources the root takes 16 +
    // 3 * 8 = 40 bytes, and the tables of types 10, 14 and 16 start at 40, 80 and 104.
    size_t sizeOff = 16 + 8 * mapTypes.size();
    std::map<uint32_t, size_t> mapTypeDir;
    for (auto &kv : mapTypes)
    {
        mapTypeDir[kv.first] = sizeOff;
        sizeOff += 16 + 8 * kv.second.size();
    }
    std::vector<size_t> vecLang(a_vec.size()), vecEntry(a_vec.size()), vecName(a_vec.size()), vecData(a_vec.size());
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        // One language per resource, hence a fixed 16 + 8 = 24 bytes. In the sample set these
        // tables run from 128 to 248, and the 16-byte data entries from 248 to 328.
        vecLang[i] = sizeOff;
        sizeOff += 24;
    }
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        vecEntry[i] = sizeOff;
        sizeOff += 16;
    }
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        vecName[i] = sizeOff;
        // A name is stored as a 16-bit length followed by its 16-bit characters, without a
        // terminator: "BRAND" takes 2 + 2 * 5 = 12 bytes. Numbered resources take no room here.
        sizeOff += a_vec[i].strName.empty() ? 0 : 2 + 2 * a_vec[i].strName.size();
    }
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        // Rounds up to a multiple of 4 so that each data block starts on a 4-byte boundary. In the
        // sample the first block ends at 373 and the second starts at 376.
        sizeOff = (sizeOff + 3) & ~(size_t)3;
        vecData[i] = sizeOff;
        sizeOff += a_vec[i].strData.size();
    }
    std::string str(sizeOff, '\0');
    auto dirHeader = [&](size_t a_sizeAt, uint16_t a_u16Named, uint16_t a_u16Ids) {
        Put16(str, a_sizeAt + 12, a_u16Named);
        Put16(str, a_sizeAt + 14, a_u16Ids);
    };
    dirHeader(0, 0, (uint16_t)mapTypes.size());
    size_t sizeTypeEntry = 16;
    for (auto &kv : mapTypes)
    {
        Put32(str, sizeTypeEntry, kv.first);
        // The top bit tells a reader that the offset leads to another table. The language entries
        // further down leave it clear, because they lead to a data entry instead.
        Put32(str, sizeTypeEntry + 4, 0x80000000u | (uint32_t)mapTypeDir[kv.first]);
        sizeTypeEntry += 8;
        uint16_t u16Named = 0, u16Ids = 0;
        for (size_t i : kv.second)
        {
            (a_vec[i].strName.empty() ? u16Ids : u16Named)++;
        }
        dirHeader(mapTypeDir[kv.first], u16Named, u16Ids);
        size_t sizeEntry = mapTypeDir[kv.first] + 16;
        // Named entries come first.
        for (int iPass = 0; iPass < 2; iPass++)
        {
            for (size_t i : kv.second)
            {
                const PeRes &r = a_vec[i];
                if (r.strName.empty() != (iPass == 1))
                {
                    continue;
                }
                // The top bit has a second use in the first field of an entry: set, the rest is
                // the offset of a name; clear, the value is the number itself.
                Put32(str, sizeEntry, r.strName.empty() ? r.u32Id : 0x80000000u | (uint32_t)vecName[i]);
                Put32(str, sizeEntry + 4, 0x80000000u | (uint32_t)vecLang[i]);
                sizeEntry += 8;
            }
        }
    }
    for (size_t i = 0; i < a_vec.size(); i++)
    {
        dirHeader(vecLang[i], 0, 1);
        // 0x409 is 1033 in decimal, the language that appears in the texts of WalkPe. Resources
        // added by Update carry language 0 instead, which lets the tests tell old entries from new
        // ones.
        Put32(str, vecLang[i] + 16, 0x409);
        Put32(str, vecLang[i] + 20, (uint32_t)vecEntry[i]);
        // The data address is relative to the loaded image, not to the section, so the section's
        // address is added. The entry at vecEntry itself is reached by a section offset.
        Put32(str, vecEntry[i], a_u32Rva + (uint32_t)vecData[i]);
        Put32(str, vecEntry[i] + 4, (uint32_t)a_vec[i].strData.size());
        if (!a_vec[i].strName.empty())
        {
            Put16(str, vecName[i], (uint16_t)a_vec[i].strName.size());
            for (size_t k = 0; k < a_vec[i].strName.size(); k++)
            {
                Put16(str, vecName[i] + 2 + 2 * k, a_vec[i].strName[k]);
            }
        }
        memcpy(&str[vecData[i]], a_vec[i].strData.data(), a_vec[i].strData.size());
    }
    return str;
}

// The smallest version block: a 40-byte head with its key in 16-bit characters, then 52 bytes of
// fixed information, 92 in all. The key's 15 characters start at 6 and end at 36; the zeros up to
// 40 terminate and align it.
std::string VersionBlock(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    std::string str(92, '\0');
    Put16(str, 0, 92);
    Put16(str, 2, 52);
    const char *szKey = "VS_VERSION_INFO";
    for (int k = 0; szKey[k]; k++)
    {
        Put16(str, 6 + 2 * k, (uint16_t)szKey[k]);
    }
    Put32(str, 40, 0xFEEF04BDu);
    Put32(str, 44, 0x10000);
    Put32(str, 48, ((uint32_t)a << 16) | b);
    Put32(str, 52, ((uint32_t)c << 16) | d);
    return str;
}

// What else the PE file holds: a section after the resources (which a
// linker never puts there), a signature's certificate table ending the file,
// a check sum, or no resource section at all.
struct PeExtras
{
    bool blSectionAfter = false;
    std::string strCertificate;
    bool blCheckSum = false;
    bool blNoResources = false;
};

// Builds the headers in the first 0x200 bytes and puts the resource section behind them, then the
// optional second section, then the certificate. Offsets are fixed: the PE signature is at 0x40,
// the optional header at 0x58 and the section table at 0x148, and tests that damage single fields
// count on these positions.
std::string BuildPe(uint16_t a_u16Machine, const std::vector<PeRes> &a_vec, const PeExtras &a_peextras = PeExtras())
{
    const uint32_t u32Rva = 0x1000;
    std::string strRsrc = a_peextras.blNoResources ? std::string() : BuildRsrc(a_vec, u32Rva);
    // File space is handed out in steps of 0x200. The sample directory of 492 bytes takes one
    // step, so the whole file is 0x400 bytes long. Without resources this is 0 and a following
    // section moves up to 0x200.
    const size_t sizeRaw = (strRsrc.size() + 0x1FF) & ~(size_t)0x1FF;
    const uint16_t u16Sections = (uint16_t)((a_peextras.blNoResources ? 0 : 1) + (a_peextras.blSectionAfter ? 1 : 0));
    std::string str(0x200 + sizeRaw + (a_peextras.blSectionAfter ? 0x200 : 0), '\0');
    str[0] = 'M';
    str[1] = 'Z';
    Put32(str, 60, 0x40);
    memcpy(&str[0x40], "PE\0\0", 4);
    Put16(str, 0x44, a_u16Machine);
    Put16(str, 0x46, u16Sections);
    Put16(str, 0x54, 0xF0);
    Put16(str, 0x56, 0x2022);
    const size_t sizeOpt = 0x58;
    Put16(str, sizeOpt, 0x20B);
    Put32(str, sizeOpt + 32, 0x1000);
    Put32(str, sizeOpt + 36, 0x200);
    Put32(str, sizeOpt + 60, 0x200);
    Put16(str, sizeOpt + 68, 2);
    Put32(str, sizeOpt + 108, 16);
    size_t sizeSec = sizeOpt + 0xF0;
    uint32_t u32NextRva = u32Rva;
    if (!a_peextras.blNoResources)
    {
        Put32(str, sizeOpt + 112 + 16, u32Rva);
        Put32(str, sizeOpt + 112 + 20, (uint32_t)strRsrc.size());
        memcpy(&str[sizeSec], ".rsrc", 5);
        Put32(str, sizeSec + 8, (uint32_t)strRsrc.size());
        Put32(str, sizeSec + 12, u32Rva);
        Put32(str, sizeSec + 16, (uint32_t)sizeRaw);
        Put32(str, sizeSec + 20, 0x200);
        Put32(str, sizeSec + 36, 0x40000040u);
        memcpy(&str[0x200], strRsrc.data(), strRsrc.size());
        sizeSec += 40;
        // In memory a section takes whole steps of 0x1000, so the next address is rounded up more
        // coarsely than the position in the file. With the sample resources it becomes 0x2000,
        // which is also the image size written below.
        u32NextRva += (uint32_t)((strRsrc.size() + 0xFFF) & ~(size_t)0xFFF);
    }
    if (a_peextras.blSectionAfter)
    {
        memcpy(&str[sizeSec], ".data", 5);
        Put32(str, sizeSec + 8, 0x10);
        Put32(str, sizeSec + 12, u32NextRva);
        Put32(str, sizeSec + 16, 0x200);
        Put32(str, sizeSec + 20, (uint32_t)(0x200 + sizeRaw));
        Put32(str, sizeSec + 36, 0xC0000040u);
        u32NextRva += 0x1000;
    }
    Put32(str, sizeOpt + 56, u32NextRva);
    if (!a_peextras.strCertificate.empty())
    {
        // Unlike the other directory entries, the certificate entry holds a position in the file
        // and not an image address. It must be written before the certificate is appended, while
        // str.size() still is the place where it will start.
        Put32(str, sizeOpt + 112 + 32, (uint32_t)str.size());
        Put32(str, sizeOpt + 112 + 36, (uint32_t)a_peextras.strCertificate.size());
        str += a_peextras.strCertificate;
    }
    if (a_peextras.blCheckSum)
    {
        // The value 1 is no computed sum; it only makes the field non-zero. WalkPe checks the sum
        // of a file whose field is not zero, so after an update the test passes only if the writer
        // has put in the right one.
        Put32(str, sizeOpt + 64, 1);
    }
    return str;
}

std::vector<PeRes> SamplePeResources()
{
    return {{10, u"BRAND", 0, "<brand>pe</brand>"},
            {10, u"VERSION", 0, "03040500"},
            {10, u"", 7, "numbered"},
            {14, u"", 101, std::string("\x00\x00\x01\x00\x01\x00", 6)},
            {16, u"", 1, VersionBlock(1, 2, 3, 4)}};
}

// Just enough of a header to be recognised: the four identifying bytes, the marks for 64-bit and
// little-endian, and the machine number at offset 18. The rest is zero, so the file names no
// sections and cannot be run.
std::string ElfHeader(uint16_t a_u16Machine)
{
    std::string str(64, '\0');
    str[0] = 0x7F;
    str[1] = 'E';
    str[2] = 'L';
    str[3] = 'F';
    str[4] = 2;
    str[5] = 1;
    Put16(str, 18, a_u16Machine);
    return str;
}
} // namespace

// ---------------------------------------------------------------------------

TEST(OsResource, MagicAndSectionNameAreNotInTheProgramFile)
{
    // Built from their characters shifted by one, with a shift read at run time.
    volatile int iShift = 1;
    // Reading the volatile for each character stops the compiler from working out the result
    // beforehand. Otherwise the plain text could land in the program file and the searches below
    // would find it.
    auto unshift = [&](const char *a_sz) {
        std::string str(a_sz);
        for (char &ch : str)
        {
            ch = (char)(ch - iShift);
        }
        return str;
    };
    EXPECT_EQ(Magic(), unshift("A\"AwqmA\"A"));
    EXPECT_EQ(Section(), unshift("/wqmwqmwqm"));
    EXPECT_EQ(Magic().size(), (size_t)OS_RESOURCE_MAGICLENGTH);
    EXPECT_EQ(Section().size(), (size_t)OS_RESOURCE_SECTIONLENGTH);

    // The program's only magic is the one of its own footer, at the end of
    // the file; the section name is nowhere.
    const std::string strProgram = ReadWholeFile("/proc/self/exe");
    // Stops the test when the program could not be read. With an empty string the subtraction in
    // the next line would wrap to a huge position.
    ASSERT_GT(strProgram.size(), 10000u);
    const size_t sizetTrailer = strProgram.size() - sizeof(OsResourceFooterEntry);
    // find returns the first match, so being equal to the position of the last record also shows
    // that no earlier copy exists.
    EXPECT_EQ(strProgram.find(Magic()), sizetTrailer);
    EXPECT_EQ(strProgram.find(Section()), std::string::npos);
}

TEST(OsResource, TheProgramCarriesItsVersionAndBrand)
{
    COsResource osresource;
    const std::string strVersion = VELLUM_VERSION;
    std::string strDigits;
    // Turns the dotted version into two digits per part: "1.2" gives "01", then "02", and is
    // filled up below to "01020000". The loop ends because the last part moves sizetAt to one past
    // the length. Each part has to be a number, as std::stoi throws on an empty one.
    for (size_t sizetAt = 0; sizetAt <= strVersion.size();)
    {
        size_t sizetDot = strVersion.find('.', sizetAt);
        sizetDot = sizetDot == std::string::npos ? strVersion.size() : sizetDot;
        char sz[8];
        snprintf(sz, sizeof(sz), "%02d", std::stoi(strVersion.substr(sizetAt, sizetDot - sizetAt)));
        strDigits += sz;
        sizetAt = sizetDot + 1;
    }
    strDigits.append(8 - std::min<size_t>(strDigits.size(), 8), '0');
    // A null module and OS_RESOURCE_LOCAL must both lead to this test program, so the same checks
    // run for both.
    for (const char *szModule : {(const char *)nullptr, OS_RESOURCE_LOCAL})
    {
        SCOPED_TRACE(szModule ? szModule : "(null)");
        ASSERT_EQ(osresource.Open(szModule, "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
        EXPECT_EQ(std::string((const char *)osresource.GetData(), (size_t)osresource.GetSize()), strDigits);
        osresource.Close();
        ASSERT_EQ(osresource.Open(szModule, "VERSIONSIMPLE", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
        EXPECT_EQ(std::string((const char *)osresource.GetData(), (size_t)osresource.GetSize()), strVersion);
        osresource.Close();
        ASSERT_EQ(osresource.Open(szModule, "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
        EXPECT_EQ(std::string((const char *)osresource.GetData(), (size_t)osresource.GetSize()), ReadWholeFile(VELLUM_BRAND_FILE));
        osresource.Close();
    }
    char szBuffer[32];
    EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, szBuffer, sizeof(szBuffer), "VERSION", true), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), DottedVersion(strVersion));
    EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, szBuffer, sizeof(szBuffer), "VERSIONSIMPLE", true), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szBuffer), DottedVersion(strVersion));
    EXPECT_EQ(AllNames(osresource, OS_RESOURCE_LOCAL), (std::vector<std::string>{"VERSION", "VERSIONSIMPLE", "BRAND"}));
}

TEST(OsResource, AppendedAreaWithAbsoluteAndRelativeOffsets)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    const std::vector<Res> vecres = SampleResources();
    for (bool blRelative : {false, true})
    {
        SCOPED_TRACE(blRelative ? "relative" : "absolute");
        const std::string strPath = CopyOfElf(tempdir, blRelative ? "rel" : "abs");
        // The size has to be read before the area is appended: it is where the area starts, and an
        // absolute footer has it added to each resource offset.
        const uint64_t u64Base = FileSize(strPath);
        const std::string strArea = BuildArea(vecres, blRelative, u64Base);
        AppendFile(strPath, strArea);

        COsResource osresource;
        for (const Res &res : vecres)
        {
            EXPECT_EQ(OpenText(osresource, strPath, res.strName), res.strData) << res.strName;
        }
        // Names match without regard to case, and only their first 32 bytes count.
        EXPECT_EQ(OpenText(osresource, strPath, "brand"), vecres[0].strData);
        // The name asked for is cut to 32 bytes before comparing, so extra characters after a
        // full-length name change nothing. The next line shows that a shorter prefix is no match.
        EXPECT_EQ(OpenText(osresource, strPath, kName32 + "tail"), "long name");
        EXPECT_EQ(OpenText(osresource, strPath, "BRAN"), "<failed>");
        EXPECT_TRUE(logcapture.Contains("4 FindResource failed...<BRAN>"));

        ASSERT_EQ(osresource.Open(strPath.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
        EXPECT_EQ(osresource.GetSize(), 8u);
        // VERSION lies 40 bytes into the area, so the offset reported is the size of the plain
        // program plus 40. It is a position in the file whether the footer stores relative or
        // absolute offsets.
        EXPECT_EQ(osresource.GetOffset(), (int64_t)(u64Base + strArea.find("01020000")));
        osresource.Close();
        EXPECT_EQ(osresource.GetData(), nullptr);

        EXPECT_EQ(AllNames(osresource, strPath), (std::vector<std::string>{"BRAND", "VERSION", "DEVICECONFIG", kName32}));

        // The eight-digit version comes back dotted; a buffer of n keeps n - 1 bytes.
        char szBuffer[64];
        EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, sizeof(szBuffer), "VERSION", true), OS_STS_SUCCESS);
        EXPECT_STREQ(szBuffer, "1.2");
        EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, 8, "BRAND", true), OS_STS_SUCCESS);
        EXPECT_STREQ(szBuffer, "<brand>");

        // The area form hands out a copy with relative offsets, bit 0 and the size.
        uint64_t u64Start = 1, u64End = 1, u64Size = 1;
        uint8_t *pu8Area = nullptr;
        const char *szStorage = nullptr;
        const char *szArchitecture = nullptr;
        EOSRESOURCEFILE eosresourcefile = OS_RESOURCEFILE_UNKNOWN;
        char szName[64];
        ASSERT_EQ(osresource.FindFirst(strPath.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size, &eosresourcefile, &szArchitecture, &szStorage), OS_STS_SUCCESS);
        EXPECT_STREQ(szName, "BRAND");
        EXPECT_EQ(eosresourcefile, OS_RESOURCEFILE_ELF);
        EXPECT_STREQ(szStorage, "appended");
        EXPECT_EQ(u64Start, u64Base);
        EXPECT_EQ(u64End, FileSize(strPath));
        EXPECT_EQ(u64Size, strArea.size());
        ASSERT_NE(pu8Area, nullptr);
        // The expected bytes are the same for both rounds: even for an absolute footer the copy is
        // rewritten as if the area began at 0, with flag bit 0 and the total size filled in.
        EXPECT_EQ(std::string((const char *)pu8Area, (size_t)u64Size), BuildArea(vecres, true, 0));
        // The copy of the area belongs to the caller and is released here separately; FindClose
        // ends only the enumeration.
        OSMEMFREE(pu8Area);
        osresource.FindClose();
    }
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> detected old style footer..."));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> switching to absolute offsets..."));
    // The 03 is the index of the last record compared: the failed search for BRAN went past
    // records 0 to 2 and got to the long name before giving up.
    EXPECT_TRUE(logcapture.Contains("4 searching...03 <" + kName32 + "> <BRAN>"));
}

TEST(OsResource, AreaInAnElfSectionMadeByObjcopy)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    const std::vector<Res> vecres = SampleResources();
    // The offsets have to be relative, since the place where objcopy puts the section is not known
    // until the output file exists.
    const std::string strArea = BuildArea(vecres, true, 0);
    const std::string strAreaPath = tempdir.File("area.bin");
    WriteFile(strAreaPath, strArea);
    const std::string strIn = CopyOfElf(tempdir, "plain");
    const std::string strOut = tempdir.File("withsection");
    ASSERT_TRUE(AddSection(strIn, strAreaPath, strOut));
    // The area is not at the end of the file: objcopy puts the section headers after it.
    const std::string strFile = ReadWholeFile(strOut);
    const size_t sizeAreaAt = strFile.find(strArea);
    ASSERT_NE(sizeAreaAt, std::string::npos);
    ASSERT_LT(sizeAreaAt + strArea.size(), strFile.size());

    COsResource osresource;
    for (const Res &res : vecres)
    {
        EXPECT_EQ(OpenText(osresource, strOut, res.strName), res.strData) << res.strName;
    }
    ASSERT_EQ(osresource.Open(strOut.c_str(), "DEVICECONFIG", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
    EXPECT_EQ(osresource.GetSize(), 4u);
    // The expected position is the start of the area found in the raw file plus the place of the
    // four bytes within the area, 48 with this sample set.
    EXPECT_EQ(osresource.GetOffset(), (int64_t)(sizeAreaAt + strArea.find(std::string("\x01\x02\x00\x03", 4))));
    osresource.Close();
    EXPECT_EQ(AllNames(osresource, strOut), (std::vector<std::string>{"BRAND", "VERSION", "DEVICECONFIG", kName32}));

    char szBuffer[64];
    EXPECT_EQ(OsResourceGet(strOut.c_str(), szBuffer, sizeof(szBuffer), "VERSION", true), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "1.2");

    uint64_t u64Start = 0, u64End = 0, u64Size = 0;
    uint8_t *pu8Area = nullptr;
    const char *szStorage = nullptr;
    char szName[64];
    ASSERT_EQ(osresource.FindFirst(strOut.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size, nullptr, nullptr, &szStorage), OS_STS_SUCCESS);
    EXPECT_STREQ(szStorage, "elf");
    EXPECT_EQ(u64Start, sizeAreaAt);
    EXPECT_EQ(u64End, sizeAreaAt + strArea.size());
    EXPECT_EQ(u64Size, strArea.size());
    ASSERT_NE(pu8Area, nullptr);
    EXPECT_EQ(std::string((const char *)pu8Area, (size_t)u64Size), strArea);
    OSMEMFREE(pu8Area);

    // Without the area outputs the storage cannot be told.
    ASSERT_EQ(osresource.FindFirst(strOut.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &szStorage), OS_STS_SUCCESS);
    EXPECT_STREQ(szStorage, "inaccessible");
    osresource.FindClose();

    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> ELF or no footer..."));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> elf section offset="));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> end of footer offset="));
}

TEST(OsResource, FooterBeyondTheFirstThreeMegabytes)
{
    TempDir tempdir;
    const std::vector<Res> vecres = SampleResources();
    // The first size is one byte below 4 MB, the others lie past 5 MB and 6 MB. None is a multiple
    // of 8, so area and footer also start at unaligned positions in the file.
    for (uint64_t u64Pad : {0x3FFFFFull, 0x500123ull, 0x6ABCDEull})
    {
        SCOPED_TRACE(u64Pad);
        const std::string strPath = tempdir.File("big" + std::to_string(u64Pad));
        WriteFile(strPath, ElfHeader(62));
        // Lengthens the 64-byte header to the wanted size with zeros, without writing megabytes of
        // data. The new end is the base that the absolute offsets of the appended area count from.
        ASSERT_EQ(truncate(strPath.c_str(), (off_t)u64Pad), 0);
        AppendFile(strPath, BuildArea(vecres, false, u64Pad));
        COsResource osresource;
        EXPECT_EQ(OpenText(osresource, strPath, "BRAND"), vecres[0].strData);
        EXPECT_EQ(OpenText(osresource, strPath, kName32), "long name");
    }
}

TEST(OsResource, FooterCacheFollowsTheLastWriteTime)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    // Starts from an empty cache, so that the counts of cache messages below do not depend on
    // tests that ran before.
    OsResourceFooterCacheFree();
    const std::string strPath = CopyOfElf(tempdir, "cached");
    const uint64_t u64Base = FileSize(strPath);
    AppendFile(strPath, BuildArea(SampleResources(), true, 0));
    // The first entry is the access time and the second the time of the last write. A fixed value
    // makes the file's time independent of when the test runs, and lets it be moved on by an exact
    // amount later.
    struct timespec atsTimes[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atsTimes, 0), 0);

    OsResourceFooter osresourcefooter;
    ASSERT_EQ(LoadFooterOnce(strPath, &osresourcefooter), OS_STS_SUCCESS);
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 0u);
    // The footer in the file says 0 for this resource because the area is relative. The loaded
    // footer already has the start of the area added, so callers need not know which kind was
    // stored.
    EXPECT_EQ(osresourcefooter.aosresourcefooterentry[0].i64Offset, (int64_t)u64Base);
    // Cached offsets are absolute.
    EXPECT_EQ(osresourcefooter.aosresourcefooterentry[63].u64Flags & 1, 0u);
    ASSERT_EQ(LoadFooterOnce(strPath, &osresourcefooter), OS_STS_SUCCESS);
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 1u);

    // A new last-write time: the footer is read again and the node refreshed.
    {
        std::string strFile = ReadWholeFile(strPath);
        // Cuts the old area off and leaves the plain program; otherwise the new area would be
        // appended behind the old one.
        strFile.resize(u64Base);
        WriteFile(strPath, strFile + BuildArea({{"OTHER", "x"}}, true, 0));
    }
    atsTimes[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atsTimes, 0), 0);
    COsResource osresource;
    EXPECT_EQ(OpenText(osresource, strPath, "OTHER"), "x");
    // The count stays at 1 because the changed time made the entry stale and the file was read.
    // The second opening raises it to 2, which shows that the fresh footer replaced the old one in
    // the cache.
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 1u);
    EXPECT_EQ(OpenText(osresource, strPath, "OTHER"), "x");
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 2u);

    // Emptied, the cache misses.
    OsResourceFooterCacheFree();
    EXPECT_EQ(OpenText(osresource, strPath, "OTHER"), "x");
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 2u);

    // The area form never uses the cache.
    uint64_t u64Start, u64End, u64Size;
    uint8_t *pu8Area = nullptr;
    char szName[64];
    ASSERT_EQ(osresource.FindFirst(strPath.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size), OS_STS_SUCCESS);
    OSMEMFREE(pu8Area);
    EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 2u);
    OsResourceFooterCacheFree();
}

// A module replaced by another file under the same last-write time, as a copy
// that keeps time stamps leaves it, answers the new file's resources.
TEST(OsResource, FooterCacheSeesAModuleReplacedUnderTheSameTimeStamp)
{
    TempDir tempdir;
    struct Case
    {
        const char *szName;
        std::vector<Res> vecresNew;
        bool blRename; // a new file renamed over the old one, else rewritten in place
    };
    const std::vector<Res> vecresOld = {{"VERSION", "01020000"}, {"BRAND", "aaaaaaaa"}};
    // The same size with the resources in another order, or another size.
    const std::vector<Res> vecresSwapped = {{"BRAND", "bbbbbbbb"}, {"VERSION", "03040000"}};
    // BRAND grows from 8 to 16 bytes here, so this file differs from the old one in size and can
    // be told apart by that alone.
    const std::vector<Res> vecresLonger = {{"VERSION", "03040000"}, {"BRAND", "bbbbbbbbbbbbbbbb"}};
    const Case acase[] = {
        {"in place, other size", vecresLonger, false},
        {"renamed over, same size", vecresSwapped, true},
        {"in place, same size", vecresSwapped, false},
    };
    const std::string strElf = ReadWholeFile(kElfProgram);
    const struct timespec atsTimes[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsResourceFooterCacheFree();
        const std::string strPath = tempdir.File("module");
        WriteFile(strPath, strElf + BuildArea(vecresOld, true, 0));
        ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atsTimes, 0), 0);
        struct stat stOld;
        ASSERT_EQ(stat(strPath.c_str(), &stOld), 0);
        COsResource osresource;
        // Puts the old footer into the cache. Without this opening the new file would be read
        // afresh anyway and the test would show nothing.
        ASSERT_EQ(OpenText(osresource, strPath, "VERSION"), "01020000");

        const std::string strNew = strElf + BuildArea(c.vecresNew, true, 0);
        if (c.blRename)
        {
            const std::string strTemp = tempdir.File("module.new");
            WriteFile(strTemp, strNew);
            ASSERT_EQ(utimensat(AT_FDCWD, strTemp.c_str(), atsTimes, 0), 0);
            // Renaming puts a different file under the same path, with equal size and write time.
            // What sets it apart is the identity of the file, not its time stamp.
            ASSERT_EQ(rename(strTemp.c_str(), strPath.c_str()), 0);
        }
        else
        {
            WriteFile(strPath, strNew);
            ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atsTimes, 0), 0);
            // The status-change time moves on with the file system's clock:
            // touched again until it differs from the old file's.
            struct stat st;
            ASSERT_EQ(stat(strPath.c_str(), &st), 0);
            while (st.st_ctim.tv_sec == stOld.st_ctim.tv_sec && st.st_ctim.tv_nsec == stOld.st_ctim.tv_nsec)
            {
                ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atsTimes, 0), 0);
                ASSERT_EQ(stat(strPath.c_str(), &st), 0);
            }
        }
        struct stat stNew;
        ASSERT_EQ(stat(strPath.c_str(), &stNew), 0);
        // Confirms the premise of the test: old and new file really have the same last-write time,
        // down to the nanoseconds.
        ASSERT_EQ(stNew.st_mtim.tv_sec, stOld.st_mtim.tv_sec);
        ASSERT_EQ(stNew.st_mtim.tv_nsec, stOld.st_mtim.tv_nsec);
        for (const Res &res : c.vecresNew)
        {
            EXPECT_EQ(OpenText(osresource, strPath, res.strName), res.strData) << res.strName;
        }
        // Unchanged since, the file is answered from the cache.
        LogCapture logcapture(1);
        EXPECT_EQ(OpenText(osresource, strPath, "VERSION"), "03040000");
        EXPECT_EQ(logcapture.Count("LoadFooter>>> using cache..."), 1u);
    }
    OsResourceFooterCacheFree();
}

TEST(OsResource, FileKindsAndArchitectures)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    struct Case
    {
        const char *szName;
        std::string strBytes;
        EOSRESOURCEFILE eosresourcefile;
        const char *szArchitecture;
    };
    // The lengths are given because these byte strings contain zeros, at which a string built from
    // the bare literal would stop.
    const std::string strMachO64("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
    const std::string strMachO32("\xCE\xFA\xED\xFE\x07\x00\x00\x00", 8);
    const std::string strFat("\xCA\xFE\xBA\xBE\x00\x00\x00\x02", 8);
    const std::vector<Case> veccase = {
        {"elf-x86", ElfHeader(3), OS_RESOURCEFILE_ELF, "x86"},
        {"elf-mips", ElfHeader(8), OS_RESOURCEFILE_ELF, "mips64el"},
        {"elf-arm", ElfHeader(40), OS_RESOURCEFILE_ELF, "arm"},
        {"elf-x64", ElfHeader(62), OS_RESOURCEFILE_ELF, "x64"},
        {"elf-arm64", ElfHeader(183), OS_RESOURCEFILE_ELF, "arm64"},
        {"elf-other", ElfHeader(243), OS_RESOURCEFILE_ELF, "unknown"},
        {"pe-x86", BuildPe(0x14C, SamplePeResources()), OS_RESOURCEFILE_PE, "x86"},
        {"pe-arm", BuildPe(0x1C0, SamplePeResources()), OS_RESOURCEFILE_PE, "arm"},
        {"pe-x64", BuildPe(0x8664, SamplePeResources()), OS_RESOURCEFILE_PE, "x64"},
        {"pe-arm64", BuildPe(0xAA64, SamplePeResources()), OS_RESOURCEFILE_PE, "arm64"},
        {"pe-other", BuildPe(0x200, SamplePeResources()), OS_RESOURCEFILE_PE, "unknown"},
        {"macho64", strMachO64, OS_RESOURCEFILE_MACHO, "x64"},
        {"macho32", strMachO32, OS_RESOURCEFILE_MACHO, "x64"},
        {"fat", strFat, OS_RESOURCEFILE_MACHO, "x64"},
        {"garbage", "garbage text", OS_RESOURCEFILE_UNKNOWN, "unknown"},
        {"tiny", "ab", OS_RESOURCEFILE_UNKNOWN, "unknown"},
        // The PE header offset points past the end of the file.
        {"pe-short", std::string("MZ", 2) + std::string(58, '\0') + std::string("\x00\x10\x00\x00", 4), OS_RESOURCEFILE_UNKNOWN, "unknown"},
    };
    for (const Case &c : veccase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strPath = tempdir.File(c.szName);
        WriteFile(strPath, c.strBytes);
        const char *szArchitecture = nullptr;
        EXPECT_EQ(COsResourceImpl::GetFileType(strPath.c_str(), &szArchitecture), c.eosresourcefile);
        EXPECT_STREQ(szArchitecture, c.szArchitecture);
        // A second look answers the same from the cache.
        EXPECT_EQ(COsResourceImpl::GetFileType(strPath.c_str(), &szArchitecture), c.eosresourcefile);
        EXPECT_STREQ(szArchitecture, c.szArchitecture);
    }
    const char *szArchitecture = nullptr;
    EXPECT_EQ(COsResourceImpl::GetFileType(kElfProgram, &szArchitecture), OS_RESOURCEFILE_ELF);
    // The message shows the first four bytes, here "garb". For the two-byte file in the next check
    // the missing ones appear as 0x00.
    EXPECT_TRUE(logcapture.Contains("1 GetFileType>>> unrecognized file...(0x67 0x61 0x72 0x62)"));
    EXPECT_TRUE(logcapture.Contains("1 GetFileType>>> unrecognized file...(0x61 0x62 0x00 0x00)"));
    EXPECT_TRUE(logcapture.Contains("1 GetFileType>>> OsMemSharedRemap failed...<" + tempdir.File("pe-short") + ">"));

    // A missing file is not cached: once it exists it is classified.
    const std::string strLater = tempdir.File("later");
    EXPECT_EQ(COsResourceImpl::GetFileType(strLater.c_str(), &szArchitecture), OS_RESOURCEFILE_UNKNOWN);
    EXPECT_TRUE(logcapture.Contains("1 GetFileType>>> OsMemSharedAllocAndFlags failed...<" + strLater + ">"));
    WriteFile(strLater, ElfHeader(62));
    // The failed look a moment ago must not have been remembered for this path, or the answer
    // would still be unknown.
    EXPECT_EQ(COsResourceImpl::GetFileType(strLater.c_str(), &szArchitecture), OS_RESOURCEFILE_ELF);
    // An empty file cannot be mapped.
    const std::string strEmpty = tempdir.File("empty");
    WriteFile(strEmpty, "");
    EXPECT_EQ(COsResourceImpl::GetFileType(strEmpty.c_str(), &szArchitecture), OS_RESOURCEFILE_UNKNOWN);
}

// Resources are opened from several threads at once (the device layer reads
// model libraries beside the user interface): the footer and kind caches stay
// whole (the thread sanitizer build checks the locking).
TEST(OsResource, ThreadsOpeningResourcesAtOnceShareTheCaches)
{
    TempDir tempdir;
    std::vector<std::thread> vecThreads;
    std::atomic<int> iFailures{0};
    for (int iThread = 0; iThread < 4; iThread++)
    {
        const std::string strPath = tempdir.File("kind" + std::to_string(iThread));
        WriteFile(strPath, ElfHeader(62));
        // The path is captured by value, because the variable ends with each turn of the loop
        // while the thread goes on. The counter is captured by reference and outlives the threads,
        // as they are joined before the function returns.
        vecThreads.emplace_back([&iFailures, strPath] {
            for (int i = 0; i < 20; i++)
            {
                // Each turn uses its own object, so what the threads share is the caches behind it
                // and not an open resource.
                COsResource osresource;
                if (osresource.Open(OS_RESOURCE_LOCAL, "VERSIONSIMPLE", OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS ||
                    std::string((const char *)osresource.GetData(), (size_t)osresource.GetSize()) != VELLUM_VERSION)
                {
                    iFailures++;
                }
                osresource.Close();
                if (COsResourceImpl::GetFileType(strPath.c_str(), nullptr) != OS_RESOURCEFILE_ELF)
                {
                    iFailures++;
                }
            }
        });
    }
    for (std::thread &thread : vecThreads)
    {
        thread.join();
    }
    EXPECT_EQ(0, iFailures.load());
}

TEST(OsResource, FileKindCacheHoldsOneHundredTwentyEightPaths)
{
    TempDir tempdir;
    std::vector<std::string> vecPaths;
    // 130 different paths are two more than the 128 the cache holds, so the last ones find no
    // room. Earlier entries are not dropped for later ones, as the check of the first path below
    // shows.
    for (int i = 0; i < 130; i++)
    {
        vecPaths.push_back(tempdir.File("k" + std::to_string(i)));
        WriteFile(vecPaths.back(), ElfHeader(62));
        EXPECT_EQ(COsResourceImpl::GetFileType(vecPaths.back().c_str(), nullptr), OS_RESOURCEFILE_ELF);
    }
    // Turn the first and the last into Mach-O files: the cached one keeps its
    // old kind, the one beyond the cache is classified again.
    const std::string strMachO("\xCF\xFA\xED\xFE\x07\x00\x00\x01", 8);
    WriteFile(vecPaths.front(), strMachO);
    WriteFile(vecPaths.back(), strMachO);
    EXPECT_EQ(COsResourceImpl::GetFileType(vecPaths.front().c_str(), nullptr), OS_RESOURCEFILE_ELF);
    // This file and number 128 still hold ELF bytes, so the answer must be ELF whether it comes
    // from the cache or from the file.
    EXPECT_EQ(COsResourceImpl::GetFileType(vecPaths[127].c_str(), nullptr), OS_RESOURCEFILE_ELF);
    EXPECT_EQ(COsResourceImpl::GetFileType(vecPaths.back().c_str(), nullptr), OS_RESOURCEFILE_MACHO);
    EXPECT_EQ(COsResourceImpl::GetFileType(vecPaths[128].c_str(), nullptr), OS_RESOURCEFILE_ELF);
}

TEST(OsResource, PeResourcesByNameAndNumber)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    const std::string strPath = tempdir.File("fixture.dll");
    WriteFile(strPath, BuildPe(0x8664, SamplePeResources()));

    COsResource osresource;
    EXPECT_EQ(OpenText(osresource, strPath, "BRAND"), "<brand>pe</brand>");
    EXPECT_EQ(OpenText(osresource, strPath, "version"), "03040500");
    // A numbered resource of the raw data type is asked for with a leading #, while icon groups go
    // by the bare number. The enumerations below give names back in the same two forms, "#7" and
    // "101".
    EXPECT_EQ(OpenText(osresource, strPath, "#7"), "numbered");
    EXPECT_EQ(OpenText(osresource, strPath, "101", OS_RESOURCETYPE_ICONGROUP), std::string("\x00\x00\x01\x00\x01\x00", 6));
    EXPECT_EQ(OpenText(osresource, strPath, "102", OS_RESOURCETYPE_ICONGROUP), "<failed>");
    EXPECT_EQ(OpenText(osresource, strPath, "VERSIONSIMPLE"), "<failed>");
    EXPECT_TRUE(logcapture.Contains("4 FindResource failed...<VERSIONSIMPLE>"));
    ASSERT_EQ(osresource.Open(strPath.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
    // For a PE resource the offset is reported as 0, unlike the ELF cases, where it is a position
    // in the file.
    EXPECT_EQ(osresource.GetOffset(), 0);
    osresource.Close();

    EXPECT_EQ(AllNames(osresource, strPath), (std::vector<std::string>{"BRAND", "VERSION", "#7"}));
    EXPECT_EQ(AllNames(osresource, strPath, OS_RESOURCETYPE_ICONGROUP), (std::vector<std::string>{"101"}));
    const char *szStorage = nullptr;
    const char *szArchitecture = nullptr;
    EOSRESOURCEFILE eosresourcefile = OS_RESOURCEFILE_UNKNOWN;
    char szName[64];
    ASSERT_EQ(osresource.FindFirst(strPath.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, &eosresourcefile, &szArchitecture, &szStorage), OS_STS_SUCCESS);
    EXPECT_EQ(eosresourcefile, OS_RESOURCEFILE_PE);
    EXPECT_STREQ(szArchitecture, "x64");
    EXPECT_STREQ(szStorage, "windows");
    EXPECT_EQ(osresource.FindFirst(strPath.c_str(), szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("1 Unrecognized resource type: 5"));

    // Version texts: the resource, the file version as fall-back, or nothing.
    char szBuffer[32];
    // The digits 03040500 are read in pairs as 3, 4, 5 and 0, and the trailing zero part is
    // dropped.
    EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, sizeof(szBuffer), "VERSION", false), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "3.4.5");
    EXPECT_EQ(OsResourceGetVersion(strPath.c_str(), szBuffer, sizeof(szBuffer), false), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "1.2.3.4");
    // The file has no VERSIONSIMPLE, so the version block answers with its own 1.2.3.4. With the
    // last argument true, as below, this fall-back is switched off and the result is
    // OS_STS_NODATA.
    EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, sizeof(szBuffer), "VERSIONSIMPLE", false), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "1.2.3.4");
    // The buffer is filled with x first, so the check after the call proves that all 32 bytes were
    // cleared on failure and not just the first.
    memset(szBuffer, 'x', sizeof(szBuffer));
    EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, sizeof(szBuffer), "VERSIONSIMPLE", true), OS_STS_NODATA);
    EXPECT_EQ(std::string(szBuffer, sizeof(szBuffer)), std::string(sizeof(szBuffer), '\0'));
    EXPECT_TRUE(logcapture.Contains("4 Resource VERSIONSIMPLE not found"));
    EXPECT_EQ(OsResourceGetVersion(strPath.c_str(), szBuffer, sizeof(szBuffer), true), OS_STS_NODATA);
    EXPECT_TRUE(logcapture.Contains("4 Not a Linux/Mac item we can get the version from...<" + strPath + ">"));

    // A PE file without resources has nothing to list.
    const std::string strBare = tempdir.File("bare.dll");
    WriteFile(strBare, BuildPe(0x8664, {{16, u"", 1, VersionBlock(9, 0, 0, 0)}}));
    EXPECT_EQ(osresource.FindFirst(strBare.c_str(), szName, sizeof(szName)), OS_STS_NOTFOUND);
    EXPECT_EQ(OsResourceGetVersion(strBare.c_str(), szBuffer, sizeof(szBuffer), false), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "9.0");
}

TEST(OsResource, FailureResultsAndTexts)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    const std::string strPath = CopyOfElf(tempdir, "prog");
    AppendFile(strPath, BuildArea(SampleResources(), true, 0));
    const std::string strPlain = CopyOfElf(tempdir, "plain");
    const std::string strMissing = tempdir.File("missing");

    COsResource osresource;
    EXPECT_EQ(osresource.Open(strPath.c_str(), nullptr, OS_RESOURCETYPE_RCDATA), OS_STS_BADARG);
    EXPECT_TRUE(logcapture.Contains("64 a_szResourceName is NULL..."));

    // A second Open is refused and leaves the first resource open.
    ASSERT_EQ(osresource.Open(strPath.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_SUCCESS);
    const void *pvData = osresource.GetData();
    EXPECT_EQ(osresource.Open(strPath.c_str(), "VERSION", OS_RESOURCETYPE_RCDATA), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("64 this osresource is already in use..."));
    // The same pointer and size as before the refused call show that the first resource was
    // neither closed nor replaced.
    EXPECT_EQ(osresource.GetData(), pvData);
    EXPECT_EQ(osresource.GetSize(), SampleResources()[0].strData.size());
    osresource.Close();

    EXPECT_EQ(osresource.Open(strMissing.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("1 file not found...<" + strMissing + ">"));
    EXPECT_EQ(osresource.Open(strPath.c_str(), "BRAND", 3), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("1 Unrecognized resource type: 3"));

    // No footer and no section: 14 everywhere.
    EXPECT_EQ(osresource.Open(strPlain.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> failed to find the ELF section footer (this is okay, it just means there's no resource section in the file)..."));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter failed...<" + strPlain + ">"));
    char szName[64];
    EXPECT_EQ(osresource.FindFirst(strPlain.c_str(), szName, sizeof(szName)), OS_STS_NODATA);
    EXPECT_EQ(LoadFooterOnce(strPlain, nullptr), OS_STS_NODATA);
    EXPECT_EQ(osresource.FindFirst(strMissing.c_str(), szName, sizeof(szName)), OS_STS_FAILURE);
    EXPECT_EQ(LoadFooterOnce(strMissing, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("1 LoadFooter>>> OsFileGetFileInfo failed..."));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> FindFirst...<" + strMissing + ">"));
    EXPECT_TRUE(logcapture.Contains("4 LoadFooter>>> Open...<" + strPlain + ">"));

    // FindNext without FindFirst, and after the last name.
    COsResource osresourceFresh;
    EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("64 must call FindFirst first..."));
    ASSERT_EQ(osresourceFresh.FindFirst(strPath.c_str(), szName, sizeof(szName)), OS_STS_SUCCESS);
    // FindFirst has already given the first of the four sample names, so three calls succeed and
    // the next reports the end. Asking again after the end keeps giving OS_STS_NOTFOUND.
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_SUCCESS);
    }
    EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_NOTFOUND);
    EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_NOTFOUND);
    // Close keeps the enumeration; FindClose ends it.
    osresourceFresh.Close();
    EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_NOTFOUND);
    osresourceFresh.FindClose();
    EXPECT_EQ(osresourceFresh.FindNext(szName, sizeof(szName)), OS_STS_FAILURE);

    // The one-call form.
    char szBuffer[32];
    EXPECT_EQ(OsResourceGet(nullptr, szBuffer, sizeof(szBuffer), "BRAND", true), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsResourceGet("", szBuffer, sizeof(szBuffer), "BRAND", true), OS_STS_FILE_NOTFOUND);
    EXPECT_EQ(OsResourceGet(strMissing.c_str(), szBuffer, sizeof(szBuffer), "BRAND", true), OS_STS_FILE_NOTFOUND);
    EXPECT_TRUE(logcapture.Contains("new COsResource"));
    // An ELF file has no Windows version block to fall back on.
    EXPECT_EQ(OsResourceGet(strPath.c_str(), szBuffer, sizeof(szBuffer), "VERSIONSIMPLE", false), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("4 GetFileVersionInfoSize failed...<" + strPath + ">"));

    // The section name without a footer in the file.
    const std::string strHalf = tempdir.File("half");
    // The text of the section name is present but no magic, so the search gets halfway. That is
    // reported as OS_STS_FAILURE and not as OS_STS_NODATA, since the file appears to promise a
    // footer it lacks.
    WriteFile(strHalf, ElfHeader(62) + std::string(5000, '\0') + Section() + std::string(100, '\0'));
    EXPECT_EQ(LoadFooterOnce(strHalf, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("1 LoadFooter>>> we found the ELF section, but couldn't find the footer, this is bad.  maybe mapping 1MB isn't enough? <" + strHalf + ">"));
}

TEST(OsResource, FootersPointingOutsideTheFileAreRefused)
{
    TempDir tempdir;
    LogCapture logcapture(1);
    const std::string strElf = ElfHeader(62) + std::string(1000, 'e');
    struct Case
    {
        const char *szName;
        int64_t i64Offset;
        uint64_t u64Size;
    };
    const uint64_t u64Base = strElf.size();
    const uint64_t u64FileSize = u64Base + 16 + OS_RESOURCE_FOOTERSIZE;
    // Each case breaks the range check in its own way. PASTEND starts 2 bytes before the end and
    // asks for 4. HUGE starts at 1064 with a size of 2^64 - 5, so a plain sum would wrap to 1059
    // and look valid. FAR would overflow a signed sum.
    const std::vector<Case> veccase = {
        {"NEGATIVE", -8, 4},
        {"PASTEND", (int64_t)u64FileSize - 2, 4},
        {"HUGE", (int64_t)u64Base, ~0ull - 4},
        {"FAR", INT64_MAX - 2, 4},
    };
    const std::string strPath = tempdir.File("bad");
    std::string strFooter(OS_RESOURCE_FOOTERSIZE, '\0');
    int iRecord = 0;
    for (const Case &c : veccase)
    {
        PutRecord(strFooter, iRecord++, c.szName, c.i64Offset, c.u64Size, 0);
    }
    // A valid record behind the bad ones: it shows that a bad neighbour does not make the whole
    // footer unusable, and that the refusals above concern the single record.
    PutRecord(strFooter, iRecord++, "GOOD", (int64_t)u64Base, 16, 0);
    PutRecord(strFooter, 63, Magic(), 0, 0, 0);
    WriteFile(strPath, strElf + std::string(16, 'g') + strFooter);
    ASSERT_EQ(FileSize(strPath), u64FileSize);

    COsResource osresource;
    for (const Case &c : veccase)
    {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(osresource.Open(strPath.c_str(), c.szName, OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
        EXPECT_EQ(osresource.GetData(), nullptr);
        EXPECT_TRUE(logcapture.Contains(std::string("1 Open>>> resource outside the file...<") + strPath + "> <" + c.szName + ">"));
    }
    EXPECT_EQ(OpenText(osresource, strPath, "GOOD"), std::string(16, 'g'));

    // A relative area larger than the file.
    const std::string strLarge = tempdir.File("large");
    std::string strArea = BuildArea({{"A", "a"}}, true, 0);
    // The size field of the last record lies 16 bytes before the end of the area, followed by the
    // 8 bytes of flags. It now claims 2^40 bytes, so going back by it would lead far before the
    // start of the file.
    Put64(strArea, strArea.size() - 16, 1ull << 40);
    WriteFile(strLarge, strElf + strArea);
    EXPECT_EQ(osresource.Open(strLarge.c_str(), "A", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
    EXPECT_TRUE(logcapture.Contains("1 LoadFooter>>> area size outside the file...<" + strLarge + ">"));
    uint64_t u64Start, u64End, u64Size;
    uint8_t *pu8Area = nullptr;
    char szName[64];
    EXPECT_EQ(osresource.FindFirst(strLarge.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size), OS_STS_NODATA);
    EXPECT_EQ(pu8Area, nullptr);

    // The area form with an absolute offset past the end.
    const std::string strFar = tempdir.File("far");
    std::string strFarFooter(OS_RESOURCE_FOOTERSIZE, '\0');
    // The flags are 0, so the offset counts as absolute. Asking for the whole area makes the
    // loader work out its extent from the records, and this one reaches beyond the file.
    PutRecord(strFarFooter, 0, "FAR", 1ll << 40, 4, 0);
    PutRecord(strFarFooter, 63, Magic(), 0, 0, 0);
    WriteFile(strFar, strElf + strFarFooter);
    EXPECT_EQ(osresource.FindFirst(strFar.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size), OS_STS_NODATA);
    EXPECT_EQ(pu8Area, nullptr);
    EXPECT_EQ(u64Size, 0u);
    EXPECT_TRUE(logcapture.Contains("1 LoadFooter>>> area outside the file...<" + strFar + ">"));

    // A section footer whose magic lies too near the start of the file to
    // have a whole footer before it, and one cut off by the end of the file.
    const std::string strShort = tempdir.File("short");
    // The magic starts record 63, so the footer would have to begin 3528 bytes before it. Here
    // only the 64-byte header and the section name come before.
    WriteFile(strShort, ElfHeader(62) + Section() + Magic() + std::string(200, '\0'));
    EXPECT_EQ(LoadFooterOnce(strShort, nullptr), OS_STS_FAILURE);
    const std::string strCut = tempdir.File("cut");
    // 5000 bytes before the magic are enough for the first 63 records, but the last record needs
    // 56 bytes and the file ends 10 bytes after the magic.
    WriteFile(strCut, ElfHeader(62) + Section() + std::string(5000, '\0') + Magic() + std::string(10, '\0'));
    EXPECT_EQ(LoadFooterOnce(strCut, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(logcapture.Count("1 LoadFooter>>> footer outside the file..."), 2u);
}

TEST(OsResource, ModulesAsPaths)
{
    char szSelf[512];
    const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the text, so the zero is set here. The call above was given one
    // byte less than the buffer to leave room for it.
    szSelf[n] = 0;
    char szPath[512];
    ASSERT_EQ(COsResourceImpl::ModulePath(nullptr, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, szSelf);
    // The platform layer is a static library: its module is the program.
    ASSERT_EQ(COsResourceImpl::ModulePath(OS_RESOURCE_LOCAL, szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, szSelf);
    ASSERT_EQ(COsResourceImpl::ModulePath("/a/b", szPath, sizeof(szPath)), OS_STS_SUCCESS);
    EXPECT_STREQ(szPath, "/a/b");
    char szCwd[512];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(COsResourceImpl::ModulePath("rel.so", szPath, sizeof(szPath)), OS_STS_SUCCESS);
    // A relative path is completed with the current directory. The file need not exist for that:
    // the checks here are about the text of the path.
    EXPECT_EQ(std::string(szPath), std::string(szCwd) + "/rel.so");

    // A resource the program lacks is a normal outcome.
    LogCapture logcapture(1);
    COsResource osresource;
    EXPECT_EQ(osresource.Open(OS_RESOURCE_LOCAL, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA), OS_STS_NODATA);
    char szBuffer[16];
    memset(szBuffer, 'x', sizeof(szBuffer));
    EXPECT_EQ(OsResourceGet(OS_RESOURCE_LOCAL, szBuffer, sizeof(szBuffer), "DEVICECONFIG", true), OS_STS_NODATA);
    EXPECT_EQ(std::string(szBuffer, sizeof(szBuffer)), std::string(sizeof(szBuffer), '\0'));
    char szName[64];
    const char *szArchitecture = nullptr;
    const char *szStorage = nullptr;
    uint64_t u64Start = 0, u64End = 0, u64Size = 0;
    uint8_t *pu8Area = nullptr;
    EOSRESOURCEFILE eosresourcefile = OS_RESOURCEFILE_UNKNOWN;
    EXPECT_EQ(osresource.FindFirst(OS_RESOURCE_LOCAL, szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size, &eosresourcefile, &szArchitecture, &szStorage),
              OS_STS_SUCCESS);
    EXPECT_EQ(eosresourcefile, OS_RESOURCEFILE_ELF);
    EXPECT_STREQ(szStorage, "appended");
    // The area the build gave this program is appended, so its end is the end of the file.
    EXPECT_EQ(u64End, FileSize(szSelf));
    OSMEMFREE(pu8Area);
    osresource.FindClose();
}

// ---------------------------------------------------------------------------
// Resource update.

namespace
{
// Like OpenText, but it also closes after a failed Open and answers "(none)", so one object can go
// on being used while a test asks for deleted resources.
std::string ResourceText(COsResource &a_osresource, const std::string &a_strModule, const char *a_szName)
{
    if (a_osresource.Open(a_strModule.c_str(), a_szName, OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS)
    {
        a_osresource.Close();
        return "(none)";
    }
    std::string str((const char *)a_osresource.GetData(), (size_t)a_osresource.GetSize());
    a_osresource.Close();
    return str;
}

// A copy of this test program, which the build gave its resource area.
std::string CopyOfThisProgram(const TempDir &a_tempdir)
{
    const std::string strPath = a_tempdir.File("copy");
    WriteFile(strPath, ReadWholeFile("/proc/self/exe"));
    // A newly written file has no execute permission, and the test runs the copy. The same mode is
    // compared after the updates to see that they keep it.
    chmod(strPath.c_str(), 0755);
    return strPath;
}
} // namespace

TEST(OsResourceUpdate, WritesReplacesAndDeletesInACopyOfARealProgram)
{
    TempDir tempdir;
    const std::string strCopy = CopyOfThisProgram(tempdir);
    COsResource osresource;
    std::string strExtra(5000, 'x');
    for (size_t i = 0; i < strExtra.size(); i++)
    {
        // Steps of 7 pass through all 256 byte values, zero included, before they repeat. Data cut
        // at a zero or changed as text would not compare equal.
        strExtra[i] = (char)(i * 7);
    }
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strCopy.c_str(), "EXTRA", OS_RESOURCETYPE_RCDATA, strExtra.size(), strExtra.data(), true));
    EXPECT_EQ(strExtra, ResourceText(osresource, strCopy, "EXTRA"));
    EXPECT_EQ(ResourceText(osresource, "/proc/self/exe", "BRAND"), ResourceText(osresource, strCopy, "BRAND"));

    std::string strSimple = "9.8.7.6";
    // The name is matched without regard to case, so this replaces the existing entry. The list of
    // names below still shows VERSIONSIMPLE once and in its old spelling.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strCopy.c_str(), "versionsimple", OS_RESOURCETYPE_RCDATA, strSimple.size(), strSimple.data(), true));
    EXPECT_EQ(strSimple, ResourceText(osresource, strCopy, "VERSIONSIMPLE"));
    // A size of 0 with null data is the request to delete the resource.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strCopy.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA, 0, nullptr, true));
    EXPECT_EQ("(none)", ResourceText(osresource, strCopy, "BRAND"));
    EXPECT_EQ(strExtra, ResourceText(osresource, strCopy, "EXTRA"));
    EXPECT_EQ(ResourceText(osresource, "/proc/self/exe", "VERSION"), ResourceText(osresource, strCopy, "VERSION"));
    EXPECT_EQ((std::vector<std::string>{"VERSION", "VERSIONSIMPLE", "EXTRA"}), AllNames(osresource, strCopy));

    // The program still runs, and the file was replaced, never cut short:
    // its size is the program, its resources and one footer.
    EXPECT_EQ(0, RunShell("'" + strCopy + "' --gtest_filter=NoSuchTest > /dev/null"));
    struct stat st;
    ASSERT_EQ(0, stat(strCopy.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);

    // The get form.
    char szSmall[4];
    uint64_t u64Size = 0;
    EXPECT_EQ(OS_STS_OVERFLOW, osresource.Update(strCopy.c_str(), "VERSIONSIMPLE", OS_RESOURCETYPE_RCDATA, sizeof(szSmall), szSmall, true, &u64Size));
    EXPECT_EQ(strSimple.size(), u64Size);
    char szBig[32] = {};
    EXPECT_EQ(OS_STS_SUCCESS, osresource.Update(strCopy.c_str(), "VERSIONSIMPLE", OS_RESOURCETYPE_RCDATA, sizeof(szBig), szBig, true, &u64Size));
    // The comparison as text works because szBig was filled with zeros; the resource itself is
    // stored without a terminator.
    EXPECT_EQ(strSimple, szBig);
    EXPECT_EQ(OS_STS_NODATA, osresource.Update(strCopy.c_str(), "BRAND", OS_RESOURCETYPE_RCDATA, sizeof(szBig), szBig, true, &u64Size));

    // Extract: a resource, and the version text.
    const std::string strOut = tempdir.File("extra.bin");
    EXPECT_EQ(OS_STS_SUCCESS, osresource.Extract(strCopy.c_str(), "EXTRA", strOut.c_str(), true, OS_RESOURCETYPE_RCDATA));
    EXPECT_EQ(strExtra, ReadWholeFile(strOut));
    EXPECT_EQ(OS_STS_SUCCESS, osresource.Extract(strCopy.c_str(), "VERSION", strOut.c_str(), true, OS_RESOURCETYPE_RCDATA));
    EXPECT_EQ(ResourceText(osresource, strCopy, "VERSION"), ReadWholeFile(strOut));
}

TEST(OsResourceUpdate, AbsoluteOffsetsAndAFileWithoutAnArea)
{
    TempDir tempdir;
    const std::string strElf = CopyOfElf(tempdir, "plain");
    const uint64_t u64Plain = FileSize(strElf);
    COsResource osresource;
    std::string strA = "first";
    std::string strB = "second one";
    // The last argument asks for absolute offsets in the footer; without it a new area gets
    // relative ones. Flags and size of the last record are checked for this below.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strElf.c_str(), "A", OS_RESOURCETYPE_RCDATA, strA.size(), strA.data(), true, nullptr, false, true));
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strElf.c_str(), "B", OS_RESOURCETYPE_RCDATA, strB.size(), strB.data(), true, nullptr, false, true));
    EXPECT_EQ(strA, ResourceText(osresource, strElf, "A"));
    EXPECT_EQ(strB, ResourceText(osresource, strElf, "B"));
    // The newest record sits below the older ones, and its bytes come first.
    EXPECT_EQ((int64_t)(u64Plain + strB.size()), (osresource.Open(strElf.c_str(), "A", OS_RESOURCETYPE_RCDATA), osresource.GetOffset()));
    osresource.Close();
    const std::string strFile = ReadWholeFile(strElf);
    // No padding is counted: the file is the program, 5 + 10 bytes of data and the footer. Update
    // thus packs the data tighter than BuildArea does.
    EXPECT_EQ(u64Plain + strA.size() + strB.size() + OS_RESOURCE_FOOTERSIZE, strFile.size());
    OsResourceFooter footer;
    memcpy(&footer, strFile.data() + strFile.size() - OS_RESOURCE_FOOTERSIZE, sizeof(footer));
    EXPECT_EQ(0u, footer.aosresourcefooterentry[63].u64Flags & OS_RESOURCE_FLAG_RELATIVE);
    EXPECT_EQ(0u, footer.aosresourcefooterentry[63].u64Size);
    // Records are filled from 62 downwards, just below the one with the magic, so the lowest used
    // index is the newest resource and record 0 is still empty.
    EXPECT_STREQ("B", footer.aosresourcefooterentry[61].szName);
    EXPECT_STREQ("A", footer.aosresourcefooterentry[62].szName);
    EXPECT_EQ(0, footer.aosresourcefooterentry[0].szName[0]);

    // Deleting every resource leaves the plain program.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strElf.c_str(), "A", OS_RESOURCETYPE_RCDATA, 0, nullptr, true));
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strElf.c_str(), "B", OS_RESOURCETYPE_RCDATA, 0, nullptr, true));
    // With the last resource gone the footer goes as well, and the file is byte for byte the
    // program it started as.
    EXPECT_EQ(ReadWholeFile(kElfProgram), ReadWholeFile(strElf));
}

TEST(OsResourceUpdate, FullFooterAndBadRequestsAreRefused)
{
    TempDir tempdir;
    const std::string strElf = CopyOfElf(tempdir, "full");
    COsResource osresource;
    LogCapture log(5);
    char ch = 'v';
    // Filled from record 62 downwards, 62 resources reach record 1 and leave record 0 empty. That
    // is the most Update accepts; one more gives OS_STS_OVERFLOW.
    for (int i = 0; i < 62; i++)
    {
        const std::string strName = "R" + std::to_string(i);
        ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strElf.c_str(), strName.c_str(), OS_RESOURCETYPE_RCDATA, 1, &ch, true)) << i;
    }
    const std::string strBefore = ReadWholeFile(strElf);
    EXPECT_EQ(OS_STS_OVERFLOW, osresource.Update(strElf.c_str(), "ONEMORE", OS_RESOURCETYPE_RCDATA, 1, &ch, true));
    EXPECT_TRUE(log.Contains("1 Update ran out of room in the footer..."));
    EXPECT_EQ(OS_STS_FAILURE, osresource.Update(strElf.c_str(), "R1", 3, 1, &ch, true));
    EXPECT_TRUE(log.Contains("1 Unrecognized resource type: 3"));
    EXPECT_EQ(OS_STS_FAILURE, osresource.Update(tempdir.File("missing").c_str(), "R1", OS_RESOURCETYPE_RCDATA, 1, &ch, true));
    EXPECT_TRUE(log.Contains("Update>>> file not found...<"));
    // 40 characters do not fit the 32-byte name field. Update refuses such a name, whereas Open
    // just cuts a long name before comparing.
    EXPECT_EQ(OS_STS_FAILURE, osresource.Update(strElf.c_str(), std::string(40, 'N').c_str(), OS_RESOURCETYPE_RCDATA, 1, &ch, true));
    // One comparison covers the four refused requests above: none of them may have changed a byte
    // of the file.
    EXPECT_EQ(strBefore, ReadWholeFile(strElf));
    EXPECT_EQ("v", ResourceText(osresource, strElf, "R61"));
}

TEST(OsResourceUpdate, AnAreaInAnElfSectionIsMovedToTheEnd)
{
    TempDir tempdir;
    const std::vector<Res> vecres = SampleResources();
    const std::string strAreaPath = tempdir.File("area.bin");
    WriteFile(strAreaPath, BuildArea(vecres, true, 0));
    const std::string strOut = tempdir.File("withsection");
    ASSERT_TRUE(AddSection(CopyOfElf(tempdir, "plain"), strAreaPath, strOut));
    COsResource osresource;
    std::string strNew = "new data";
    // Adding one resource is what makes the area move: the four from the section are carried over
    // together with the new one.
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strOut.c_str(), "NEWONE", OS_RESOURCETYPE_RCDATA, strNew.size(), strNew.data(), true));
    for (const Res &res : vecres)
    {
        EXPECT_EQ(ResourceText(osresource, strOut, res.strName.c_str()), res.strData) << res.strName;
    }
    EXPECT_EQ(strNew, ResourceText(osresource, strOut, "NEWONE"));
    uint64_t u64Start = 0, u64End = 0, u64Size = 0;
    uint8_t *pu8Area = nullptr;
    char szName[64];
    ASSERT_EQ(OS_STS_SUCCESS, osresource.FindFirst(strOut.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size));
    OSMEMFREE(pu8Area);
    osresource.FindClose();
    // The area now closes the file, and the section is gone.
    EXPECT_EQ(FileSize(strOut), u64End);
    const std::string strSections = tempdir.File("sections.txt");
    ASSERT_EQ(0, RunTool("objdump -h '" + strOut + "' > '" + strSections + "'"));
    EXPECT_EQ(std::string::npos, ReadWholeFile(strSections).find(Section()));
    EXPECT_EQ(0, RunShell("'" + strOut + "'"));
}

// ---------------------------------------------------------------------------
// Resource update of PE files made here, read back by the platform's reader
// and by the walk below, which reads the whole resource directory the way a
// loader does and checks the headers that describe it.

namespace
{
// Reads with at(), so a position beyond the file raises an exception instead of reading foreign
// memory. Counting down from the highest byte undoes the order written by Put32.
uint32_t Get32(const std::string &a_str, size_t a_sizeAt)
{
    uint32_t u32 = 0;
    for (int i = 3; i >= 0; i--)
    {
        u32 = (u32 << 8) | (uint8_t)a_str.at(a_sizeAt + i);
    }
    return u32;
}

uint16_t Get16(const std::string &a_str, size_t a_sizeAt)
{
    return (uint16_t)((uint8_t)a_str.at(a_sizeAt) | ((uint8_t)a_str.at(a_sizeAt + 1) << 8));
}

// Every resource as "type/name/language=bytes", names as "#id" or their text,
// in directory order; a problem with the file's structure is added as "!".
std::vector<std::string> WalkPe(const std::string &a_strFile)
{
    std::vector<std::string> vec;
    const size_t sizeNt = Get32(a_strFile, 60);
    const size_t sizeOpt = sizeNt + 24;
    const uint16_t u16Sections = Get16(a_strFile, sizeNt + 6);
    const size_t sizeSections = sizeOpt + Get16(a_strFile, sizeNt + 20);
    const uint32_t u32SectionAlign = Get32(a_strFile, sizeOpt + 32);
    uint64_t u64ImageEnd = 0;
    // Turns an image address into a position in the file by looking for a section whose stored
    // bytes hold the whole range. The sums are made in 64 bits so that large values cannot wrap.
    // No match gives npos, which callers report as a problem.
    auto offsetOf = [&](uint32_t a_u32Rva, uint32_t a_u32Size) -> size_t {
        for (uint16_t u = 0; u < u16Sections; u++)
        {
            const size_t sizeSec = sizeSections + 40 * (size_t)u;
            const uint32_t u32Va = Get32(a_strFile, sizeSec + 12);
            if (a_u32Rva >= u32Va && a_u32Rva + (uint64_t)a_u32Size <= u32Va + (uint64_t)Get32(a_strFile, sizeSec + 16))
            {
                return Get32(a_strFile, sizeSec + 20) + (a_u32Rva - u32Va);
            }
        }
        return std::string::npos;
    };
    for (uint16_t u = 0; u < u16Sections; u++)
    {
        const size_t sizeSec = sizeSections + 40 * (size_t)u;
        // A section counts with the larger of its size in memory and in the file. For the sample
        // file that is 0x1000 + 0x200, which the check below rounds up to 0x2000.
        u64ImageEnd = std::max<uint64_t>(u64ImageEnd, Get32(a_strFile, sizeSec + 12) + (uint64_t)std::max(Get32(a_strFile, sizeSec + 8), Get32(a_strFile, sizeSec + 16)));
        if (Get32(a_strFile, sizeSec + 20) + (uint64_t)Get32(a_strFile, sizeSec + 16) > a_strFile.size())
        {
            vec.push_back("!section beyond the file");
        }
    }
    if (Get32(a_strFile, sizeOpt + 56) != (u64ImageEnd + u32SectionAlign - 1) / u32SectionAlign * u32SectionAlign)
    {
        vec.push_back("!image size");
    }
    const uint32_t u32RsrcRva = Get32(a_strFile, sizeOpt + 112 + 16);
    const size_t sizeRsrc = offsetOf(u32RsrcRva, Get32(a_strFile, sizeOpt + 112 + 20));
    if (!u32RsrcRva || sizeRsrc == std::string::npos)
    {
        vec.push_back("!no resource directory");
        return vec;
    }
    auto name = [&](uint32_t a_u32Name) {
        // A clear top bit means a number. Otherwise the rest is the offset of a length and 16-bit
        // characters, cut to one byte each here, which is enough for the plain names these tests
        // use.
        if (!(a_u32Name & 0x80000000u))
        {
            return "#" + std::to_string(a_u32Name);
        }
        const size_t sizeAt = sizeRsrc + (a_u32Name & 0x7FFFFFFFu);
        std::string str;
        for (uint16_t k = 0; k < Get16(a_strFile, sizeAt); k++)
        {
            str += (char)Get16(a_strFile, sizeAt + 2 + 2 * k);
        }
        return str;
    };
    // The entries of a table, checked for the order a loader's search needs.
    auto table = [&](uint32_t a_u32Table) {
        std::vector<std::pair<uint32_t, uint32_t>> vecEntries;
        const size_t sizeAt = sizeRsrc + a_u32Table;
        const uint16_t u16Named = Get16(a_strFile, sizeAt + 12);
        const uint16_t u16Count = u16Named + Get16(a_strFile, sizeAt + 14);
        for (uint16_t k = 0; k < u16Count; k++)
        {
            const uint32_t u32Name = Get32(a_strFile, sizeAt + 16 + 8 * k);
            if (((u32Name & 0x80000000u) != 0) != (k < u16Named))
            {
                vec.push_back("!named and numbered entries mixed");
            }
            // The first numbered entry is skipped because the one before it, if there is one, is a
            // named entry. Numbers have to rise strictly, so a duplicate is reported too.
            if (k && k != u16Named && !(u32Name & 0x80000000u) && u32Name <= vecEntries.back().first)
            {
                vec.push_back("!numbers out of order");
            }
            vecEntries.emplace_back(u32Name, Get32(a_strFile, sizeAt + 20 + 8 * k));
        }
        return vecEntries;
    };
    for (auto &type : table(0))
    {
        for (auto &res : table(type.second & 0x7FFFFFFFu))
        {
            for (auto &lang : table(res.second & 0x7FFFFFFFu))
            {
                // The third level leads to a data entry and has no top bit to mask off, unlike the
                // two table levels above it.
                const size_t sizeLeaf = sizeRsrc + lang.second;
                const size_t sizeData = offsetOf(Get32(a_strFile, sizeLeaf), Get32(a_strFile, sizeLeaf + 4));
                if (sizeData == std::string::npos)
                {
                    vec.push_back("!data outside the sections");
                    continue;
                }
                vec.push_back(name(type.first) + "/" + name(res.first) + "/" + std::to_string(lang.first) + "=" +
                              a_strFile.substr(sizeData, Get32(a_strFile, sizeLeaf + 4)));
            }
        }
    }
    // The check sum, when the file has one.
    if (Get32(a_strFile, sizeOpt + 64))
    {
        uint64_t u64Sum = 0;
        for (size_t k = 0; k < a_strFile.size(); k += 2)
        {
            // The field of the sum is left out of its own calculation, as its two 16-bit halves at
            // these positions. An odd last byte counts as a word with a zero above it.
            if (k != sizeOpt + 64 && k != sizeOpt + 66)
            {
                u64Sum += (uint8_t)a_strFile[k] | (k + 1 < a_strFile.size() ? (uint8_t)a_strFile[k + 1] << 8 : 0);
                // The carry is added back in after each word, so the running sum stays small. The
                // file size is added at the end, after the last carry.
                u64Sum = (u64Sum & 0xFFFF) + (u64Sum >> 16);
            }
        }
        if (Get32(a_strFile, sizeOpt + 64) != (uint32_t)(((u64Sum & 0xFFFF) + (u64Sum >> 16)) & 0xFFFF) + a_strFile.size())
        {
            vec.push_back("!check sum");
        }
    }
    return vec;
}

// An .ico image with the given images, their directory entries as a
// resource compiler writes them.
std::string BuildIco(const std::vector<std::string> &a_vecImages)
{
    std::string str(6 + 16 * a_vecImages.size(), '\0');
    Put16(str, 2, 1);
    Put16(str, 4, (uint16_t)a_vecImages.size());
    for (size_t i = 0; i < a_vecImages.size(); i++)
    {
        const size_t sizeAt = 6 + 16 * i;
        str[sizeAt] = (char)(16 << i);
        str[sizeAt + 1] = (char)(16 << i);
        Put16(str, sizeAt + 4, 1);
        Put16(str, sizeAt + 6, 32);
        Put32(str, sizeAt + 8, (uint32_t)a_vecImages[i].size());
        // The present length is the position the image is about to take, so it has to be noted
        // before the image is appended.
        Put32(str, sizeAt + 12, (uint32_t)str.size());
        str += a_vecImages[i];
    }
    return str;
}

// The group resource an .ico image turns into: its header and, per image,
// its entry without the offset and with the icon's id.
std::string GroupOf(const std::string &a_strIco)
{
    std::string str = a_strIco.substr(0, 6);
    for (uint16_t i = 0; i < Get16(a_strIco, 4); i++)
    {
        // The last 4 of the 16 bytes are the offset in the .ico image. Taking 14 keeps two of
        // them, and these are then overwritten with the icon's id, counted from 1. Two images give
        // 6 + 2 * 14 = 34 bytes.
        std::string strEntry = a_strIco.substr(6 + 16 * (size_t)i, 14);
        Put16(strEntry, 12, (uint16_t)(i + 1));
        str += strEntry;
    }
    return str;
}

// An empty text becomes a null pointer with size 0, which Update takes as the request to delete.
// An empty resource therefore cannot be written through this helper.
EOSSTS UpdateText(COsResource &a_osresource, const std::string &a_strPath, const char *a_szName, int32_t a_i32Type, const std::string &a_strData)
{
    return a_osresource.Update(a_strPath.c_str(), a_szName, a_i32Type, a_strData.size(), a_strData.empty() ? nullptr : (void *)a_strData.data(), false);
}
} // namespace

TEST(OsResourceUpdate, PeRcDataWrittenReplacedAndDeleted)
{
    TempDir tempdir;
    const std::string strPath = tempdir.File("fixture.dll");
    PeExtras peextras;
    peextras.blCheckSum = true;
    WriteFile(strPath, BuildPe(0x8664, SamplePeResources(), peextras));
    COsResource osresource;

    std::string strExtra(3000, '\0');
    for (size_t i = 0; i < strExtra.size(); i++)
    {
        strExtra[i] = (char)(i * 13);
    }
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "Extra", OS_RESOURCETYPE_RCDATA, strExtra));
    // The file has BRAND in language 1033 and the update writes language 0, so both exist side by
    // side afterwards, under one name and in the old spelling.
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "brand", OS_RESOURCETYPE_RCDATA, "<brand>new</brand>"));
    EXPECT_EQ(strExtra, OpenText(osresource, strPath, "EXTRA"));
    // The neutral language comes before the one the file had.
    EXPECT_EQ("<brand>new</brand>", OpenText(osresource, strPath, "BRAND"));
    EXPECT_EQ("numbered", OpenText(osresource, strPath, "#7"));
    EXPECT_EQ((std::vector<std::string>{"BRAND", "Extra", "VERSION", "#7"}), AllNames(osresource, strPath));
    char szBuffer[32];
    EXPECT_EQ(OS_STS_SUCCESS, OsResourceGetVersion(strPath.c_str(), szBuffer, sizeof(szBuffer), false));
    EXPECT_STREQ("1.2.3.4", szBuffer);

    // Deleting a name removes it in every language; the rest keep their bytes.
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "BRAND", OS_RESOURCETYPE_RCDATA, ""));
    // Named entries come first in sorted order, then the numbered ones. Language 0 marks what
    // Update wrote, while 1033 marks resources taken over from the file. The walk would also add
    // its own entries for a wrong image size or check sum.
    const std::vector<std::string> vecExpected = {"#10/Extra/0=" + strExtra,
                                                  "#10/VERSION/1033=03040500",
                                                  "#10/#7/1033=numbered",
                                                  "#14/#101/1033=" + std::string("\x00\x00\x01\x00\x01\x00", 6),
                                                  "#16/#1/1033=" + VersionBlock(1, 2, 3, 4)};
    EXPECT_EQ(vecExpected, WalkPe(ReadWholeFile(strPath)));
    // A name that is not there cannot be deleted.
    LogCapture log(5);
    EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, "BRAND", OS_RESOURCETYPE_RCDATA, ""));
    EXPECT_TRUE(log.Contains("4 UpdateResource failed...<" + strPath + ">"));
    EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, std::string(65, 'L').c_str(), OS_RESOURCETYPE_RCDATA, "x"));
    EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, "X", 3, "x"));
    EXPECT_TRUE(log.Contains("1 Unrecognized resource type: 3"));
    EXPECT_EQ(vecExpected, WalkPe(ReadWholeFile(strPath)));

    // Without its VERSION resource the file's version comes out in eight digits.
    const std::string strOut = tempdir.File("version.txt");
    EXPECT_EQ(OS_STS_SUCCESS, osresource.Extract(strPath.c_str(), "VERSION", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA));
    EXPECT_EQ("03040500", ReadWholeFile(strOut));
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "VERSION", OS_RESOURCETYPE_RCDATA, ""));
    EXPECT_EQ(OS_STS_SUCCESS, osresource.Extract(strPath.c_str(), "VERSION", strOut.c_str(), false, OS_RESOURCETYPE_RCDATA));
    EXPECT_EQ("01020304", ReadWholeFile(strOut));
}

TEST(OsResourceUpdate, PeFilesOfEveryLayoutTheWriterTakes)
{
    // A certificate is dropped with its bytes; a file without resources gets
    // a section; a resource section followed by another is refused whole.
    struct Case
    {
        const char *szName;
        PeExtras peextras;
        EOSSTS eosstsExpected;
        const char *szLog;
    };
    PeExtras peextrasSigned;
    peextrasSigned.strCertificate = std::string(24, 'C');
    PeExtras peextrasBare;
    peextrasBare.blNoResources = true;
    PeExtras peextrasAfter;
    peextrasAfter.blSectionAfter = true;
    const Case acase[] = {
        {"Signed", peextrasSigned, OS_STS_SUCCESS, "4 Update>>> removing the certificates of <"},
        {"NoResources", peextrasBare, OS_STS_SUCCESS, nullptr},
        {"SectionAfter", peextrasAfter, OS_STS_FAILURE, "4 BeginUpdateResource failed...<"},
    };
    TempDir tempdir;
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture log(5);
        const std::string strPath = tempdir.File(std::string(c.szName) + ".exe");
        // The resource list is ignored when the case asks for a file without resources, which is
        // why OLD is left out of the expected result there.
        const std::string strBefore = BuildPe(0x8664, {{10, u"OLD", 0, "old"}}, c.peextras);
        WriteFile(strPath, strBefore);
        COsResource osresource;
        EXPECT_EQ(c.eosstsExpected, UpdateText(osresource, strPath, "NEW", OS_RESOURCETYPE_RCDATA, "new"));
        if (c.szLog)
        {
            EXPECT_TRUE(log.Contains(c.szLog));
        }
        const std::string strAfter = ReadWholeFile(strPath);
        if (c.eosstsExpected != OS_STS_SUCCESS)
        {
            EXPECT_EQ(strBefore, strAfter);
            continue;
        }
        // NEW sorts before OLD, so it is listed first although it was added later.
        std::vector<std::string> vecExpected = {"#10/NEW/0=new"};
        if (!c.peextras.blNoResources)
        {
            vecExpected.push_back("#10/OLD/1033=old");
        }
        EXPECT_EQ(vecExpected, WalkPe(strAfter));
        // Address and size of the certificate entry must both be zero, and the search below shows
        // that its bytes are gone too. After a change to the file the old signature would no
        // longer match.
        EXPECT_EQ(0u, Get32(strAfter, 0x58 + 112 + 32));
        EXPECT_EQ(0u, Get32(strAfter, 0x58 + 112 + 36));
        EXPECT_EQ(std::string::npos, strAfter.find(std::string(24, 'C')));
        EXPECT_EQ("new", OpenText(osresource, strPath, "NEW"));
        // binutils reads the file as a PE image and lists the new resource.
        ASSERT_TRUE(NeedTool("objdump", "binutils"));
        std::string strDump;
        EXPECT_EQ(0, RunTool("objdump -x '" + strPath + "' 2>&1", &strDump));
        EXPECT_NE(std::string::npos, strDump.find("The .rsrc Resource Directory section")) << strDump;
        EXPECT_NE(std::string::npos, strDump.find("]: NEW, Value")) << strDump;
    }
}

TEST(OsResourceUpdate, PeIconGroupsFromIcoImages)
{
    TempDir tempdir;
    const std::string strPath = tempdir.File("icons.exe");
    WriteFile(strPath, BuildPe(0x8664, {{10, u"BRAND", 0, "b"}}));
    COsResource osresource;
    const std::string strSmall(40, 's');
    const std::string strLarge(104, 'L');
    const std::string strIco = BuildIco({strSmall, strLarge});
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "5", OS_RESOURCETYPE_ICONGROUP, strIco));
    // One group request creates several resources: each image becomes an icon of type 3, numbered
    // from 1, and the group of type 14 lists them by these numbers. The walk shows them in order
    // of type.
    const std::vector<std::string> vecExpected = {"#3/#1/1033=" + strSmall, "#3/#2/1033=" + strLarge, "#10/BRAND/1033=b", "#14/#5/1033=" + GroupOf(strIco)};
    EXPECT_EQ(vecExpected, WalkPe(ReadWholeFile(strPath)));
    EXPECT_EQ(GroupOf(strIco), OpenText(osresource, strPath, "5", OS_RESOURCETYPE_ICONGROUP));
    EXPECT_EQ((std::vector<std::string>{"5"}), AllNames(osresource, strPath, OS_RESOURCETYPE_ICONGROUP));
    // The same group again is accepted; a second group is not.
    ASSERT_EQ(OS_STS_SUCCESS, UpdateText(osresource, strPath, "5", OS_RESOURCETYPE_ICONGROUP, strIco));
    EXPECT_EQ(vecExpected, WalkPe(ReadWholeFile(strPath)));

    std::string strNotIcon = strIco;
    Put16(strNotIcon, 2, 2);
    std::string strShort = strIco.substr(0, 6 + 16 * 2);
    std::string strOutside = strIco;
    // Moves the second image to 172 while it is 104 bytes long and the data ends at 182. The
    // shortened text above keeps the 38 bytes of header and entries but none of the images.
    Put32(strOutside, 6 + 16 + 12, (uint32_t)strIco.size() - 10);
    struct Case
    {
        const char *szName;
        const char *szGroup;
        std::string strData;
        const char *szLog;
    };
    const Case acase[] = {
        {"SecondGroup", "6", strIco, "1 has too many icons "},
        {"NotAnIcon", "5", strNotIcon, "1 Not a valid icon data"},
        {"DirectoryBeyondTheData", "5", strShort, "1 Not enough icon data"},
        {"ImageBeyondTheData", "5", strOutside, "1 unable to get icon info"},
        {"TooShort", "5", strIco.substr(0, 5), "1 invalid parameter"},
        {"NotANumber", "five", strIco, "4 UpdateResource failed adding RT_GROUP_ICON...<"},
    };
    const std::string strBefore = ReadWholeFile(strPath);
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture log(5);
        EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, c.szGroup, OS_RESOURCETYPE_ICONGROUP, c.strData));
        EXPECT_TRUE(log.Contains(c.szLog));
        EXPECT_EQ(strBefore, ReadWholeFile(strPath));
    }
}

TEST(OsResourceUpdate, AnAppendedAreaMovesIntoAnElfSection)
{
    TempDir tempdir;
    const std::vector<Res> vecres = SampleResources();
    const std::string strPlain = ReadWholeFile(kElfProgram);
    const std::string strAreaPath = tempdir.File("area.bin");
    WriteFile(strAreaPath, BuildArea(vecres, true, 0));
    const std::string strSection = tempdir.File("section");
    ASSERT_TRUE(AddSection(CopyOfElf(tempdir, "plain"), strAreaPath, strSection));
    struct Case
    {
        const char *szName;
        std::string strFile;
        bool blMoves;
    };
    const Case acase[] = {
        {"AppendedRelative", strPlain + BuildArea(vecres, true, 0), true},
        {"AppendedAbsolute", strPlain + BuildArea(vecres, false, strPlain.size()), true},
        {"AlreadyInASection", ReadWholeFile(strSection), false},
        {"NoArea", strPlain, false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strPath = tempdir.File(c.szName);
        WriteFile(strPath, c.strFile);
        chmod(strPath.c_str(), 0755);
        COsResource osresource;
        // No name, no data and a true last argument ask for the area to be moved into an ELF
        // section; no resource is changed by itself.
        ASSERT_EQ(OS_STS_SUCCESS, osresource.Update(strPath.c_str(), nullptr, OS_RESOURCETYPE_RCDATA, 0, nullptr, true, nullptr, true));
        if (!c.blMoves)
        {
            // With nothing to move the call still succeeds and must leave the file as it was, byte
            // for byte.
            EXPECT_EQ(c.strFile, ReadWholeFile(strPath));
            continue;
        }
        for (const Res &res : vecres)
        {
            EXPECT_EQ(res.strData, OpenText(osresource, strPath, res.strName)) << res.strName;
        }
        uint64_t u64Start = 0, u64End = 0, u64Size = 0;
        uint8_t *pu8Area = nullptr;
        const char *szStorage = nullptr;
        char szName[64];
        ASSERT_EQ(OS_STS_SUCCESS, osresource.FindFirst(strPath.c_str(), szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size, nullptr, nullptr, &szStorage));
        EXPECT_STREQ("elf", szStorage);
        // The section holds the relative form even when the appended area had absolute offsets,
        // since positions in the file change once the area has moved.
        EXPECT_EQ(BuildArea(vecres, true, 0), std::string((const char *)pu8Area, (size_t)u64Size));
        OSMEMFREE(pu8Area);
        osresource.FindClose();
        std::string strSections;
        ASSERT_EQ(0, RunTool("objdump -h '" + strPath + "'", &strSections));
        EXPECT_NE(std::string::npos, strSections.find(Section()));
        EXPECT_EQ(0, RunShell("'" + strPath + "'"));
        struct stat st;
        ASSERT_EQ(0, stat(strPath.c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 0777);
    }
    // Nothing of the work is left beside the files.
    std::string strListing;
    ASSERT_EQ(0, RunShell("ls '" + tempdir.Path() + "'", &strListing));
    // The listing is taken before program.exe is written below. Any temporary file that Update
    // left behind would appear as an extra line.
    EXPECT_EQ("AlreadyInASection\nAppendedAbsolute\nAppendedRelative\nNoArea\narea.bin\nplain\nsection\n", strListing);

    LogCapture log(5);
    const std::string strPe = tempdir.File("program.exe");
    WriteFile(strPe, BuildPe(0x8664, SamplePeResources()));
    COsResource osresource;
    EXPECT_EQ(OS_STS_FAILURE, osresource.Update(strPe.c_str(), nullptr, OS_RESOURCETYPE_RCDATA, 0, nullptr, true, nullptr, true));
    EXPECT_TRUE(log.Contains("1 UpdateSwitchToElf>>> unsupported platform...<1>"));
}

TEST(OsResourceUpdate, DamagedPeFilesAreRefusedAndKeptAsTheyWere)
{
    TempDir tempdir;
    LogCapture log(5);
    COsResource osresource;
    const std::string strPath = tempdir.File("damaged.dll");

    // Tables that all lead to one wide table, which leads to one wide table:
    // a hundred entries each make a million resources.
    std::string strWide = BuildPe(0x8664, {{10, u"", 1, "x"}});
    const size_t sizeRsrc = 0x200;
    // A table with 100 entries needs 16 + 8 * 100 = 816 bytes, so four parts spaced 0x400 apart do
    // not overlap: three tables and the single data entry.
    const size_t sizeTable = 0x400;
    strWide.resize(sizeRsrc + 0x1000, '\0');
    for (size_t sizeAt : {sizeRsrc, sizeRsrc + sizeTable, sizeRsrc + 2 * sizeTable})
    {
        Put16(strWide, sizeAt + 12, 0);
        Put16(strWide, sizeAt + 14, 100);
        for (uint32_t u = 0; u < 100; u++)
        {
            Put32(strWide, sizeAt + 16 + 8 * u, u + 1);
            // Tables at 0 and 0x400 point with the top bit set to the next table, and the one at
            // 0x800 points to the data entry at 0xC00. The numbers rise as they should, so the
            // refusal is due to the 100 * 100 * 100 paths and not to the order.
            Put32(strWide, sizeAt + 20 + 8 * u, sizeAt == sizeRsrc + 2 * sizeTable ? (uint32_t)(3 * sizeTable) : 0x80000000u | (uint32_t)(sizeAt - sizeRsrc + sizeTable));
        }
    }
    Put32(strWide, sizeRsrc + 3 * sizeTable, 0x1000 + 3 * sizeTable + 16);
    Put32(strWide, sizeRsrc + 3 * sizeTable + 4, 1);
    const size_t sizeOpt = 0x58;
    // Directory size, section size in memory and section size in the file are all raised to
    // 0x1000, so the enlarged tables lie within the bounds the headers state.
    Put32(strWide, sizeOpt + 112 + 20, 0x1000);
    Put32(strWide, sizeOpt + 0xF0 + 8, 0x1000);
    Put32(strWide, sizeOpt + 0xF0 + 16, 0x1000);
    WriteFile(strPath, strWide);
    EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, "NEW", OS_RESOURCETYPE_RCDATA, "new"));
    EXPECT_TRUE(log.Contains("4 BeginUpdateResource failed...<" + strPath + ">"));
    EXPECT_EQ(strWide, ReadWholeFile(strPath));

    // Headers that would have the rebuilt section overwrite the headers or
    // grow the file without bound.
    struct Case
    {
        const char *szName;
        PeExtras peextras;
        size_t sizeField;
        uint32_t u32Value;
    };
    PeExtras peextrasDataOnly;
    peextrasDataOnly.blNoResources = true;
    peextrasDataOnly.blSectionAfter = true;
    // Section fields count from the first section header. That is .rsrc in the files with default
    // extras and .data in those without resources. The last case ends the headers at 0x291, beyond
    // 0x200, where the resource bytes begin.
    const Case acase[] = {
        {"ResourceBytesInTheHeaders", PeExtras(), sizeOpt + 0xF0 + 20, 0},
        {"FileAlignmentOfAGigabyte", PeExtras(), sizeOpt + 36, 0x40000000u},
        {"SectionBeyondTheFile", peextrasDataOnly, sizeOpt + 0xF0 + 16, 0x7FFF0000u},
        {"HeadersBeyondTheFile", peextrasDataOnly, sizeOpt + 60, 0x7FFF0000u},
        {"HeadersOverTheResourceSection", PeExtras(), sizeOpt + 60, 0x291},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strBad = BuildPe(0x8664, {{10, u"OLD", 0, "old"}}, c.peextras);
        Put32(strBad, c.sizeField, c.u32Value);
        WriteFile(strPath, strBad);
        EXPECT_EQ(OS_STS_FAILURE, UpdateText(osresource, strPath, "NEW", OS_RESOURCETYPE_RCDATA, "new"));
        EXPECT_EQ(strBad, ReadWholeFile(strPath));
    }

    // Each field the writer reads, and every word of the first tables of
    // the directory, changed in turn: each update is either made whole or
    // refused with the file kept.
    const std::string strGood = BuildPe(0x8664, SamplePeResources());
    const size_t sizeSec = sizeOpt + 0xF0;
    // Some fields appear twice, two bytes apart, so that both halves of a 32-bit value get
    // changed, such as 0x3C and 0x3E for the position of the PE header.
    std::vector<size_t> vecAt = {0x3C, 0x3E, 0x40, 0x46, 0x54, sizeOpt, sizeOpt + 32, sizeOpt + 36, sizeOpt + 56, sizeOpt + 60, sizeOpt + 108,
                                 sizeOpt + 128, sizeOpt + 130, sizeOpt + 132, sizeOpt + 144, sizeOpt + 148, sizeSec + 8, sizeSec + 12, sizeSec + 16,
                                 sizeSec + 20};
    // Adds 48 words, which cover the root and type tables of the sample, 128 bytes, and the
    // language tables of the first resources behind them.
    for (size_t sizeAt = 0x200; sizeAt < 0x2C0; sizeAt += 4)
    {
        vecAt.push_back(sizeAt);
    }
    for (size_t sizeAt : vecAt)
    {
        std::string strBad = strGood;
        // Both masks are non-zero, so both bytes are certain to differ from the good file. Each
        // turn starts again from strGood, so just one place is damaged at a time.
        strBad[sizeAt] = (char)(strBad[sizeAt] ^ 0xA5);
        strBad[sizeAt + 1] = (char)(strBad[sizeAt + 1] ^ 0x5A);
        WriteFile(strPath, strBad);
        const EOSSTS eossts = UpdateText(osresource, strPath, "NEW", OS_RESOURCETYPE_RCDATA, "new");
        // Either outcome is accepted, since some changes do no harm to the update. What is ruled
        // out is a mixture: a refusal that altered the file, or a success after which the new
        // resource cannot be read.
        if (eossts != OS_STS_SUCCESS)
        {
            EXPECT_EQ(strBad, ReadWholeFile(strPath)) << sizeAt;
        }
        else
        {
            EXPECT_EQ("new", OpenText(osresource, strPath, "NEW")) << sizeAt;
        }
    }
}
