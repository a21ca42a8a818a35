/*
 * Checks the COsZip archive writer and reader against each other, against outside tools (unzip,
 * zipinfo, zip, 7z and Python's zipfile) and against archives assembled byte by byte. The helpers
 * build source trees, run shell commands and put together zip records whose fields can be made to
 * disagree. The tests then compress or extract inside a TempDir and compare trees, raw header
 * bytes, statuses and log messages. Some tests change the process-wide configuration and network
 * probe, and set them back before they end, because later tests share both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "os_coszipimpl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_coszip.h"
#include "testutil.h"

namespace
{
// The constructor of this static object runs during static initialisation, so the store
// environment is registered before main starts and before any test body runs.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// Creates the file or truncates an existing one. Binary mode keeps the bytes exact, and the stream
// closes when it leaves scope, so the data is written out by the time the function returns.
void WriteFile(const std::string &a_strPath, const std::string &a_strData)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs << a_strData;
}

// Returns the output with stderr merged in, so a failing assertion can print the tool's own
// message. The redirection is appended to the end of the text, so in a chain such as "cd x && zip
// ..." or in a pipe it covers the last command only. Pass a_piStatus when the exit status matters;
// without it the status is dropped.
std::string Shell(const std::string &a_strCommand, int *a_piStatus = nullptr)
{
    std::string strOut;
    // Some are expected to fail: only a run that hangs is tried again.
    const int iStatus = RunTool(a_strCommand + " 2>&1", &strOut, kRunToolLimitS, 255);
    if (a_piStatus)
    {
        *a_piStatus = iStatus;
    }
    return strOut;
}

// A small tree: a subfolder, an empty file, a read-only file, text and random bytes.
void MakeTree(const std::string &a_strRoot)
{
    // Parents are made before children, because mkdir creates one level at a time. With the root
    // the tree holds 3 folders and 4 files, which is the 7 entries that a test later counts in the
    // archive.
    mkdir(a_strRoot.c_str(), 0755);
    mkdir((a_strRoot + "/sub").c_str(), 0755);
    mkdir((a_strRoot + "/sub/deeper").c_str(), 0755);
    WriteFile(a_strRoot + "/empty.txt", "");
    std::string strText;
    for (int i = 0; i < 5000; i++)
    {
        strText += "line " + std::to_string(i) + " of the log\n";
    }
    WriteFile(a_strRoot + "/sub/log.txt", strText);
    // A fixed seed makes the bytes the same on every run. The generator works modulo 2^32, where
    // the low bits repeat after short cycles, so each byte is taken from the top 8 bits; that
    // leaves data that deflate can hardly shrink, in contrast to the log text.
    std::string strRandom(300000, 0);
    uint32_t u32 = 12345;
    for (char &ch : strRandom)
    {
        u32 = u32 * 1103515245u + 12345u;
        ch = (char)(u32 >> 24);
    }
    WriteFile(a_strRoot + "/sub/deeper/random.bin", strRandom);
    WriteFile(a_strRoot + "/readonly.txt", "keep me\n");
    // The mode is set after the content is written, since a file that is already 0444 could not be
    // opened for writing by an ordinary user.
    chmod((a_strRoot + "/readonly.txt").c_str(), 0444);
}

// diff -r compares names and contents in both directions but neither modes nor times, so a test
// that cares about those has to stat the files itself. Any non-zero exit, for a difference or for
// a missing folder, records a failure with diff's output and returns false.
bool SameTree(const std::string &a_strA, const std::string &a_strB)
{
    int iStatus = 0;
    const std::string strOut = Shell("diff -r '" + a_strA + "' '" + a_strB + "'", &iStatus);
    if (iStatus != 0)
    {
        ADD_FAILURE() << strOut;
    }
    return iStatus == 0;
}

// Hand-made archives for the reader's refusals.
struct Entry
{
    std::string strName;
    std::string strData;     // as stored (already deflated when u16Method is 8)
    // 0 means stored, 8 means deflated; BuildZip writes the number as it stands and does not
    // compress anything itself.
    uint16_t u16Method = 0;
    uint32_t u32Crc = 0;
    // Independent of strData.size(), so an entry can declare a size that its data does not have.
    // BuildZip writes only the low 32 bits.
    uint64_t u64Size = 0;    // declared uncompressed size
    // Bit 0 marks the entry as encrypted; setting it does not encrypt strData.
    uint16_t u16Flags = 0;
    // DOS attribute bits; 32 is the archive bit of an ordinary file.
    uint32_t u32Attributes = 32;
};

// Gives a consistent entry: method 0, the declared size equal to the stored size, and the CRC
// taken over the same bytes. Tests start from this and then falsify a single field, so that a
// refusal can be traced to that field.
Entry Stored(const std::string &a_strName, const std::string &a_strData)
{
    Entry entry;
    entry.strName = a_strName;
    entry.strData = a_strData;
    entry.u32Crc = (uint32_t)crc32(0, (const Bytef *)a_strData.data(), (uInt)a_strData.size());
    entry.u64Size = a_strData.size();
    return entry;
}

// Compresses in one call. The negative window size of -15 asks zlib for raw deflate data without
// its own header and checksum, which is the form a zip entry holds. The buffer is sized with
// deflateBound after the init with the same settings, so Z_FINISH has room to complete, and the
// string is then cut to the bytes really produced.
std::string Deflate(const std::string &a_strData)
{
    z_stream zstream;
    // Zeroed allocator pointers make zlib use its default allocation functions, so they must be
    // set before deflateInit2.
    memset(&zstream, 0, sizeof(zstream));
    deflateInit2(&zstream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string strOut(deflateBound(&zstream, a_strData.size()), 0);
    zstream.next_in = (Bytef *)a_strData.data();
    zstream.avail_in = (uInt)a_strData.size();
    zstream.next_out = (Bytef *)strOut.data();
    zstream.avail_out = (uInt)strOut.size();
    deflate(&zstream, Z_FINISH);
    strOut.resize(zstream.total_out);
    deflateEnd(&zstream);
    return strOut;
}

// Writes the local headers with their data, then the central directory, then the end record and
// the comment. The fixed parts are 30, 46 and 22 bytes long, and tests that patch the result rely
// on those lengths. The compressed size is always the real length of strData, while CRC, declared
// size, flags and method are copied from the entry unchecked. It writes no ZIP64 records, so the
// entry count has to fit 16 bits and the offsets 32.
std::string BuildZip(const std::vector<Entry> &a_vecEntry, const std::string &a_strComment = "")
{
    std::string strOut;
    std::string strCentral;
    // Zip fields are little-endian: the low byte goes first, and bits above the 16th are dropped.
    auto put16 = [](std::string &s, uint32_t v) {
        s += (char)(v & 0xFF);
        s += (char)((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string &s, uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    for (const Entry &e : a_vecEntry)
    {
        // Taken before the header is appended, so it is the position of this entry's local header.
        // With "a.txt" holding 4 bytes, the first entry takes 30 + 5 + 4 = 39 bytes and the second
        // one starts at 39.
        const uint32_t u32Offset = (uint32_t)strOut.size();
        put32(strOut, 0x04034b50);
        put16(strOut, 20);
        put16(strOut, e.u16Flags);
        put16(strOut, e.u16Method);
        // Time and date are constants, so the same entries give the same archive bytes on each
        // run.
        put16(strOut, 0);
        put16(strOut, 0x5A21);
        put32(strOut, e.u32Crc);
        put32(strOut, (uint32_t)e.strData.size());
        put32(strOut, (uint32_t)e.u64Size);
        put16(strOut, (uint32_t)e.strName.size());
        // No extra field, so the data starts exactly 30 bytes plus the name length after the local
        // header.
        put16(strOut, 0);
        strOut += e.strName + e.strData;
        put32(strCentral, 0x02014b50);
        // Version made by: the high byte 0 names the DOS/FAT host, which is what makes readers
        // take the external attributes below as DOS bits. The second 20 is the version needed to
        // extract.
        put16(strCentral, 20);
        put16(strCentral, 20);
        put16(strCentral, e.u16Flags);
        put16(strCentral, e.u16Method);
        put16(strCentral, 0);
        put16(strCentral, 0x5A21);
        put32(strCentral, e.u32Crc);
        put32(strCentral, (uint32_t)e.strData.size());
        put32(strCentral, (uint32_t)e.u64Size);
        put16(strCentral, (uint32_t)e.strName.size());
        // Extra field length, comment length, disk number and internal attributes are zero, so
        // each central record is exactly 46 bytes plus its name.
        put16(strCentral, 0);
        put16(strCentral, 0);
        put16(strCentral, 0);
        put16(strCentral, 0);
        put32(strCentral, e.u32Attributes);
        put32(strCentral, u32Offset);
        strCentral += e.strName;
    }
    // Measured after the last entry's data and before the directory is appended; the end record
    // needs this start position.
    const uint32_t u32CentralOffset = (uint32_t)strOut.size();
    strOut += strCentral;
    put32(strOut, 0x06054b50);
    // This disk and the disk of the directory are both 0, as for a single-file archive; the count
    // is then written twice, once for this disk and once in total.
    put16(strOut, 0);
    put16(strOut, 0);
    put16(strOut, (uint32_t)a_vecEntry.size());
    put16(strOut, (uint32_t)a_vecEntry.size());
    put32(strOut, (uint32_t)strCentral.size());
    put32(strOut, u32CentralOffset);
    put16(strOut, (uint32_t)a_strComment.size());
    return strOut + a_strComment;
}

// Lists paths relative to the folder, sorted so that the result can be compared as text. -mindepth
// 1 leaves out the folder itself, so an empty folder gives an empty string. find does not follow
// symbolic links, so a link shows up as one name and not as what lies behind it.
std::string FilesBelow(const std::string &a_strFolder)
{
    return Shell("cd '" + a_strFolder + "' && find . -mindepth 1 | sort");
}

// Progress callback that lets the first file through and then returns 8. The non-zero value stops
// the run and comes back as the status of Compress, which the cancel test checks.
int32_t Cancel(OsFileProgress *a_posfileprogress)
{
    return a_posfileprogress->u32FilesDone >= 1 ? 8 : 0;
}
} // namespace

// Runs the same tree through a plain and an encrypted archive, has each one verified by unzip, 7z
// and Python, and then extracts it with the class itself. The outside tools come first because a
// reader and writer sharing one mistake would still agree with each other.
TEST(OsZip, ArchivesPassOutsideTools)
{
    NeedTool("unzip", "unzip");
    NeedTool("7z", "p7zip-full");
    TempDir tempdir;
    MakeTree(tempdir.File("src"));
    for (const char *szPassword : {"", "s3cret pw"})
    {
        const std::string strZip = tempdir.File(szPassword[0] ? "enc.zip" : "plain.zip");
        COsZip oszip;
        OsFileProgress osfileprogress;
        memset(&osfileprogress, 0, sizeof(osfileprogress));
        ASSERT_EQ(oszip.Compress(strZip.c_str(), szPassword, "archive comment", tempdir.File("src").c_str(), true, nullptr, &osfileprogress), OS_STS_SUCCESS);
        // The struct was cleared just above, so this value can only have been filled in by
        // Compress.
        EXPECT_EQ(osfileprogress.u32Size, 568u);
        const std::string strP = szPassword[0] ? std::string(" -P '") + szPassword + "'" : "";
        int iStatus = 0;
        std::string strOut = Shell("unzip" + strP + " -t " + strZip, &iStatus);
        EXPECT_EQ(iStatus, 0) << strOut;
        EXPECT_NE(strOut.find("No errors detected"), std::string::npos) << strOut;
        strOut = Shell(std::string("7z t -p'") + szPassword + "' " + strZip, &iStatus);
        EXPECT_EQ(iStatus, 0) << strOut;
        EXPECT_NE(strOut.find("Everything is Ok"), std::string::npos) << strOut;
        // testzip reads every entry and returns None when all CRCs match. The 7 counts the folders
        // src, sub and deeper along with the four files, so a folder entry left out would show
        // here.
        strOut = Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); z.setpassword(sys.argv[2].encode()); print(z.testzip()); "
                       "print(len(z.infolist()))\" " +
                           strZip + " '" + szPassword + "'",
                       &iStatus);
        EXPECT_EQ(iStatus, 0) << strOut;
        EXPECT_EQ(strOut, "None\n7\n");
        strOut = Shell("zipinfo " + strZip, &iStatus);
        EXPECT_NE(strOut.find("src/sub/log.txt"), std::string::npos) << strOut;
        // defN is zipinfo's mark for normal deflate, which shows that compressible data was not
        // merely stored.
        EXPECT_NE(strOut.find("defN"), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("src/empty.txt"), std::string::npos) << strOut;
        // Folder entries come first with the folder attribute, read-only files with theirs.
        EXPECT_NE(strOut.find("drwx"), std::string::npos) << strOut;
        // The match pins several header fields at once: the read-only attribute, version 2.0, the
        // FAT host and the size, 8 bytes for "keep me" and its newline.
        EXPECT_NE(strOut.find("-r--a--     2.0 fat        8 "), std::string::npos) << strOut;
        // And our own reader gives the tree back.
        const std::string strOutDir = tempdir.File(szPassword[0] ? "out_enc" : "out_plain");
        mkdir(strOutDir.c_str(), 0755);
        // With the last argument false the leading folder of the entry names is kept, so the tree
        // is found under src in the output folder.
        ASSERT_EQ(oszip.Decompress(strZip.c_str(), szPassword, strOutDir.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
        EXPECT_TRUE(SameTree(tempdir.File("src"), strOutDir + "/src"));
        struct stat stSource, stCopy;
        ASSERT_EQ(stat(tempdir.File("src/readonly.txt").c_str(), &stSource), 0);
        ASSERT_EQ(stat((strOutDir + "/src/readonly.txt").c_str(), &stCopy), 0);
        // No write bit may be set for owner, group or others.
        EXPECT_EQ(stCopy.st_mode & 0222, 0u);
        // The DOS time in a zip header counts in steps of two seconds, so an odd second cannot be
        // restored exactly.
        EXPECT_LE(std::abs((long)(stCopy.st_mtime - stSource.st_mtime)), 2L);
    }
}

// Builds an archive item by item and reads the raw bytes at fixed positions. The order is
// CompressStart, one CompressItem per file, then CompressFinalize, and the archive appears under
// its final name only after the last of these.
TEST(OsZip, EncryptionHeaderAndSizes)
{
    TempDir tempdir;
    WriteFile(tempdir.File("a.txt"), std::string(1000, 'a'));
    WriteFile(tempdir.File("e.txt"), "");
    const std::string strZip = tempdir.File("x.zip");
    COsZip oszip;
    ASSERT_EQ(oszip.CompressStart(strZip.c_str(), "pw", false), OS_STS_SUCCESS);
    for (const char *szName : {"a.txt", "e.txt"})
    {
        OsFileInfo osfileinfo;
        ASSERT_EQ(OsFileGetFileInfo(tempdir.File(szName).c_str(), &osfileinfo), OS_STS_SUCCESS);
        // The second argument is false here and the 1000 equal bytes keep their length in the size
        // check below, so the item is stored and not deflated. The sixth argument becomes the
        // entry name, which fixes the name length of 5 used in the offsets.
        ASSERT_EQ(oszip.CompressItem(&osfileinfo, false, nullptr, nullptr, nullptr, szName, "n"), OS_STS_SUCCESS);
    }
    char szName[512];
    EXPECT_EQ(oszip.GetArchiveName(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(szName), strZip);
    // Written under a name of its own until it is whole.
    EXPECT_FALSE(OsFileExists(strZip.c_str()));
    ASSERT_EQ(oszip.CompressFinalize(false, nullptr), OS_STS_SUCCESS);
    const std::string strData = ReadWholeFile(strZip);
    ASSERT_GT(strData.size(), 100u);
    // Offsets within the 30-byte local header: flags at 6, CRC at 14, compressed size at 18. The
    // name follows at 30.
    const uint8_t *pu8 = (const uint8_t *)strData.data();
    EXPECT_EQ(ZipGet16(pu8 + 6), 1u);                    // encrypted
    EXPECT_EQ(ZipGet32(pu8 + 18), 1000u + 12u);          // stored data plus the header
    const uint32_t u32Crc = ZipGet32(pu8 + 14);
    // The name "a.txt" takes 5 bytes, so the 12-byte encryption header lies at offsets 35 to 46.
    std::vector<uint8_t> vecHeader(pu8 + 30 + 5, pu8 + 30 + 5 + 12);
    OsZipKeys oszipkeys;
    // The keys must be fresh and decryption must start at the first header byte, because each byte
    // changes the keys for the next. The twelfth byte then decrypts to the top byte of the CRC, by
    // which a reader can tell a wrong password before it unpacks data.
    OsZipKeysInit(&oszipkeys, "pw");
    OsZipDecrypt(&oszipkeys, vecHeader.data(), 12);
    EXPECT_EQ(vecHeader[11], (uint8_t)(u32Crc >> 24));
    // The empty file: sizes 0 and no encryption even with a password.
    const uint8_t *pu8Empty = pu8 + 30 + 5 + 1012;
    EXPECT_EQ(ZipGet32(pu8Empty), 0x04034b50u);
    EXPECT_EQ(ZipGet16(pu8Empty + 6), 0u);
    EXPECT_EQ(ZipGet32(pu8Empty + 18), 0u);
}

// Extracts archives written by other tools, with and without encryption and with ZIP64 fields, and
// compares the result with the source tree.
TEST(OsZip, ForeignArchivesExtractByteEqual)
{
    NeedTool("zip", "zip");
    NeedTool("7z", "p7zip-full");
    TempDir tempdir;
    MakeTree(tempdir.File("src"));
    chmod(tempdir.File("src/readonly.txt").c_str(), 0644);
    struct Case
    {
        const char *szName;
        std::string strCommand;
        const char *szPassword;
    };
    const std::string strSrc = tempdir.Path();
    // Arguments are the archive, the folder to work in and the mode. Folders are written as
    // entries of their own. Mode 64 forces ZIP64 size fields even on small files, so the reader's
    // handling of them is exercised without gigabytes of data.
    const std::string strPy = "python3 -c \"import zipfile,os,sys\n"
                              "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                              "os.chdir(sys.argv[2])\n"
                              "for d,ds,fs in os.walk('src'):\n"
                              "  z.write(d)\n"
                              "  for f in fs:\n"
                              "    p=os.path.join(d,f)\n"
                              "    if sys.argv[3]=='64':\n"
                              "      with open(p,'rb') as i, z.open(p,'w',force_zip64=True) as o: o.write(i.read())\n"
                              "    else: z.write(p)\n"
                              "z.close()\" ";
    // The commands change into the source folder first, so that the entry names start with src/
    // and the tree lands under that name again.
    const Case acase[] = {
        {"zip.zip", "cd " + strSrc + " && zip -q -r " + strSrc + "/zip.zip src", ""},
        {"zipp.zip", "cd " + strSrc + " && zip -q -r -P 'pass word' " + strSrc + "/zipp.zip src", "pass word"},
        {"py.zip", strPy + strSrc + "/py.zip " + strSrc + " 32", ""},
        {"py64.zip", strPy + strSrc + "/py64.zip " + strSrc + " 64", ""},
        {"7z.zip", "cd " + strSrc + " && 7z a -tzip " + strSrc + "/7z.zip src", ""},
        {"7zp.zip", "cd " + strSrc + " && 7z a -tzip -p'pass word' " + strSrc + "/7zp.zip src", "pass word"},
    };
    for (const Case &c : acase)
    {
        int iStatus = 0;
        const std::string strOut = Shell(c.strCommand, &iStatus);
        ASSERT_EQ(iStatus, 0) << strOut;
        const std::string strDest = tempdir.File(std::string("out_") + c.szName);
        mkdir(strDest.c_str(), 0755);
        COsZip oszip;
        EXPECT_EQ(oszip.Decompress(tempdir.File(c.szName).c_str(), c.szPassword, strDest.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS) << c.szName;
        EXPECT_TRUE(SameTree(tempdir.File("src"), strDest + "/src")) << c.szName;
        // A missing password and a wrong one must both give the access-denied status, as opposed
        // to the general failure that damaged archives give. A separate folder keeps these
        // attempts away from the tree that was just compared.
        if (c.szPassword[0])
        {
            const std::string strNoPassword = tempdir.File(std::string("nopw_") + c.szName);
            mkdir(strNoPassword.c_str(), 0755);
            EXPECT_EQ(oszip.Decompress(tempdir.File(c.szName).c_str(), "", strNoPassword.c_str(), nullptr, nullptr, false), OS_STS_FILE_ACCESSDENIED);
            EXPECT_EQ(oszip.Decompress(tempdir.File(c.szName).c_str(), "wrong", strNoPassword.c_str(), nullptr, nullptr, false),
                      OS_STS_FILE_ACCESSDENIED);
        }
    }
}

// Crosses the 16-bit entry count in both directions: first an archive written here and read by
// others, then one written by Python and read here.
TEST(OsZip, ManyEntriesBothWays)
{
    NeedTool("unzip", "unzip");
    TempDir tempdir;
    const std::string strSrc = tempdir.File("many");
    mkdir(strSrc.c_str(), 0755);
    // The folder gets an entry too, so 65,536 files make 65,537 entries, past the 65,535 that the
    // classic end record can express.
    for (int i = 0; i < 65536; i++)
    {
        const std::string strPath = strSrc + "/f" + std::to_string(i);
        const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        // Only 66 files, number 0 to number 65000 in steps of 1000, hold a byte; the rest are
        // empty, so both kinds occur while the archive stays small.
        if (i % 1000 == 0)
        {
            ASSERT_EQ(write(fd, "x", 1), 1);
        }
        close(fd);
    }
    const std::string strZip = tempdir.File("many.zip");
    COsZip oszip;
    ASSERT_EQ(oszip.Compress(strZip.c_str(), "", "", strSrc.c_str(), true, nullptr, nullptr), OS_STS_SUCCESS);
    const std::string strData = ReadWholeFile(strZip);
    // 65,537 entries: the ZIP64 records, and a classic record that points at them.
    const uint8_t *pu8End = (const uint8_t *)strData.data() + strData.size() - 22;
    EXPECT_EQ(ZipGet32(pu8End), 0x06054b50u);
    EXPECT_EQ(ZipGet16(pu8End + 10), 0xFFFFu);
    EXPECT_EQ(ZipGet32(pu8End + 16), 0xFFFFFFFFu);
    EXPECT_EQ(ZipGet32(pu8End - 20), 0x07064b50u);
    int iStatus = 0;
    std::string strOut = Shell("unzip -tq " + strZip, &iStatus);
    EXPECT_EQ(iStatus, 0) << strOut;
    strOut = Shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.testzip())\" " + strZip);
    EXPECT_EQ(strOut, "65537 None\n");
    const std::string strDest = tempdir.File("out");
    mkdir(strDest.c_str(), 0755);
    ASSERT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_TRUE(SameTree(strSrc, strDest + "/many"));
    // The other way: an archive of 65,536 entries written by python.
    const std::string strPyZip = tempdir.File("py.zip");
    // Only the files are added, not the folder, so extraction has to create "many" from the entry
    // paths alone.
    strOut = Shell("cd " + tempdir.Path() + " && python3 -c \"import zipfile,os; z=zipfile.ZipFile('py.zip','w'); [z.write('many/'+f) for f in os.listdir('many')]; z.close()\"",
                   &iStatus);
    ASSERT_EQ(iStatus, 0) << strOut;
    const std::string strDestPy = tempdir.File("outpy");
    mkdir(strDestPy.c_str(), 0755);
    ASSERT_EQ(oszip.Decompress(strPyZip.c_str(), "", strDestPy.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_TRUE(SameTree(strSrc, strDestPy + "/many"));
}

// Feeds damaged and misleading archives to Decompress. Each case checks the status and the logged
// reason, and also that nothing outside the destination changed and that no partial file is left.
TEST(OsZip, HostileArchivesAreRefused)
{
    TempDir tempdir;
    const std::string strOutside = tempdir.File("outside");
    mkdir(strOutside.c_str(), 0755);
    WriteFile(strOutside + "/target", "untouched");
    // 10 MiB of zeros behind a declared size of 1000. The CRC is computed over just those first
    // 1000 bytes, so it would match if output were simply cut off there; the entry has to be
    // refused because more data follows.
    std::string strBomb(10 * 1024 * 1024, 0);
    Entry entryBomb;
    entryBomb.strName = "bomb.bin";
    entryBomb.strData = Deflate(strBomb);
    entryBomb.u16Method = 8;
    entryBomb.u64Size = 1000;
    entryBomb.u32Crc = (uint32_t)crc32(0, (const Bytef *)strBomb.data(), 1000);
    Entry entryFlipped = Stored("flipped.txt", "some text");
    // One changed bit leaves sizes and data intact, so only the CRC comparison can notice it.
    entryFlipped.u32Crc ^= 1;
    Entry entryEncrypted = Stored("enc.txt", std::string(20, 'e'));
    entryEncrypted.u16Flags = 1;
    Entry entryLying = Stored("lying.txt", "abc");
    // A stored entry must have equal sizes; here 3 bytes are present and 2 are declared.
    entryLying.u64Size = 2;
    struct Case
    {
        const char *szName;
        std::string strArchive;
        EOSSTS eosstsExpected;
        const char *szMessage;
    };
    std::string strCut = BuildZip({Stored("a.txt", "aaaa"), Stored("b.txt", "bbbb")});
    // The two entries take 78 bytes and the directory 102, so the end record starts at 180. After
    // 20 bytes are removed it starts at 160, while it still claims a directory of 102 bytes from
    // offset 78.
    strCut.erase(strCut.size() - 22 - 30, 20); // into the central directory
    std::string strHugeDirectory = BuildZip({Stored("a.txt", "aaaa")});
    // Offset 12 of the end record is the directory size, now far larger than the file.
    ZipPut32((uint8_t *)strHugeDirectory.data() + strHugeDirectory.size() - 22 + 12, 0x7FFFFFF0u);
    std::string strHugeCount = BuildZip({Stored("a.txt", "aaaa")});
    // Offset 10 is the total count. 0xFFF0 stays below 0xFFFF, so it is an ordinary count and not
    // the mark for ZIP64, though the directory has room for one record only.
    ZipPut16((uint8_t *)strHugeCount.data() + strHugeCount.size() - 22 + 10, 0xFFF0u);
    // An empty message skips the log check. In "longcomment" the 70,000 trailing bytes exceed the
    // 65,535 that a zip comment can have, so the end record lies further back than a valid archive
    // could put it.
    const Case acase[] = {
        {"dotdot", BuildZip({Stored("../escape.txt", "x"), Stored("ok.txt", "fine")}), OS_STS_FAILURE, "entry name refused"},
        {"deepdotdot", BuildZip({Stored("a/../../escape.txt", "x")}), OS_STS_FAILURE, "entry name refused"},
        {"absolute", BuildZip({Stored(strOutside + "/abs.txt", "x")}), OS_STS_FAILURE, "entry name refused"},
        {"backslash", BuildZip({Stored("..\\escape.txt", "x")}), OS_STS_FAILURE, "entry name refused"},
        {"drive", BuildZip({Stored("C:/escape.txt", "x")}), OS_STS_FAILURE, "entry name refused"},
        {"throughlink", BuildZip({Stored("link/pwned.txt", "x")}), OS_STS_FAILURE, "OsFileCreateDirectory failed"},
        {"overlink", BuildZip({Stored("leaf", "replaced")}), OS_STS_SUCCESS, ""},
        {"bomb", BuildZip({entryBomb}), OS_STS_FAILURE, "holds more than it declares"},
        {"flipped", BuildZip({entryFlipped}), OS_STS_FAILURE, "CRC error"},
        {"lying", BuildZip({entryLying}), OS_STS_FAILURE, "sizes disagree"},
        {"encrypted", BuildZip({entryEncrypted}), OS_STS_FILE_ACCESSDENIED, "password needed"},
        {"cut", strCut, OS_STS_FAILURE, "EOCD/EOCD64 not found"},
        {"hugedirectory", strHugeDirectory, OS_STS_FAILURE, "EOCD/EOCD64 not found"},
        {"hugecount", strHugeCount, OS_STS_FAILURE, "too many entries"},
        {"longcomment", BuildZip({Stored("a.txt", "a")}) + std::string(70000, 'c'), OS_STS_FAILURE, "EOCD/EOCD64 not found"},
        {"notzip", "hello world, this is not an archive at all", OS_STS_FAILURE, "Not a zip file"},
    };
    for (const Case &c : acase)
    {
        const std::string strDest = tempdir.File(std::string("dest_") + c.szName);
        mkdir(strDest.c_str(), 0755);
        // Both links are planted before extraction in every case: "link" leads to the outside
        // folder and "leaf" to the file in it. Writing through either would change what the checks
        // on the outside folder below look at.
        symlink(strOutside.c_str(), (strDest + "/link").c_str());
        symlink((strOutside + "/target").c_str(), (strDest + "/leaf").c_str());
        const std::string strZip = tempdir.File(std::string(c.szName) + ".zip");
        WriteFile(strZip, c.strArchive);
        LogCapture log;
        COsZip oszip;
        EXPECT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), c.eosstsExpected) << c.szName;
        if (c.szMessage[0])
        {
            EXPECT_TRUE(log.Contains(c.szMessage)) << c.szName;
        }
        EXPECT_EQ(FilesBelow(strOutside), "./target\n") << c.szName;
        EXPECT_EQ(ReadWholeFile(strOutside + "/target"), "untouched") << c.szName;
        // For "dotdot" and "deepdotdot" the entry path, if followed, would resolve to escape.txt
        // beside the destination folder.
        EXPECT_FALSE(OsFileExists(tempdir.File("escape.txt").c_str())) << c.szName;
        // Nothing half-written stays behind under the entry's name or a temporary one.
        const std::string strLeft = FilesBelow(strDest);
        EXPECT_EQ(strLeft.find(".tmp"), std::string::npos) << c.szName << strLeft;
        EXPECT_EQ(strLeft.find("bomb.bin"), std::string::npos) << c.szName;
        EXPECT_EQ(strLeft.find("flipped.txt"), std::string::npos) << c.szName;
    }
    // The plain entry beside a refused one is still extracted; a link at an
    // entry's own name is replaced, never written through.
    EXPECT_EQ(ReadWholeFile(tempdir.File("dest_dotdot/ok.txt")), "fine");
    EXPECT_EQ(ReadWholeFile(tempdir.File("dest_overlink/leaf")), "replaced");
}

// One real entry, then central records of the given names pointing at the
// given offsets (each with the sizes of that entry).
std::string BuildOverlapping(const Entry &a_entry, const std::vector<std::pair<std::string, uint32_t>> &a_vecCentral)
{
    // BuildZip is called without a comment, so the end record is the last 22 bytes, and its field
    // at 16 tells where the local part stops and the directory starts.
    const std::string strOne = BuildZip({a_entry});
    const uint32_t u32CentralOffset = ZipGet32((const uint8_t *)strOne.data() + strOne.size() - 22 + 16);
    const std::string strLocal = strOne.substr(0, u32CentralOffset);
    const std::string strRecord = strOne.substr(u32CentralOffset, 46); // without the name
    std::string strCentral;
    for (const auto &pair : a_vecCentral)
    {
        std::string str = strRecord;
        // In a central record the name length is at 28 and the local header offset at 42. The
        // other fields stay as copied, so every record declares the size and CRC of the one real
        // entry.
        ZipPut16((uint8_t *)str.data() + 28, (uint16_t)pair.first.size());
        ZipPut32((uint8_t *)str.data() + 42, pair.second);
        strCentral += str + pair.first;
    }
    std::string strEnd = strOne.substr(strOne.size() - 22);
    // Both counts and the directory size must match the new directory, otherwise the archive would
    // be refused for that instead of for the overlap. The directory offset needs no change because
    // the local part is the same.
    ZipPut16((uint8_t *)strEnd.data() + 8, (uint16_t)a_vecCentral.size());
    ZipPut16((uint8_t *)strEnd.data() + 10, (uint16_t)a_vecCentral.size());
    ZipPut32((uint8_t *)strEnd.data() + 12, (uint32_t)strCentral.size());
    return strLocal + strCentral + strEnd;
}

// Several central records that share the same stored bytes must make the whole archive fail, and
// before the first file is written, which the empty destination folder shows.
TEST(OsZip, OverlappingEntriesAreRefused)
{
    NeedTool("unzip", "unzip");
    TempDir tempdir;
    std::string strBig(1024 * 1024, 0);
    for (size_t i = 0; i < strBig.size(); i++)
    {
        strBig[i] = (char)('a' + i % 7);
    }
    // Stored computes size and CRC over the deflated bytes, so method, size and CRC are replaced
    // afterwards with those of the unpacked data.
    Entry entryBig = Stored("big.bin", Deflate(strBig));
    entryBig.u16Method = 8;
    entryBig.u64Size = strBig.size();
    entryBig.u32Crc = (uint32_t)crc32(0, (const Bytef *)strBig.data(), (uInt)strBig.size());
    std::vector<std::pair<std::string, uint32_t>> vecMany;
    // 400 records over one 1 MiB entry would unpack to 400 MiB, while each record adds only 46
    // bytes and its name. A later check holds this archive below 64 KiB.
    for (int i = 0; i < 400; i++)
    {
        vecMany.emplace_back("copy" + std::to_string(i) + ".bin", 0);
    }
    // A second entry whose local header sits inside the first one's data.
    Entry entryTwo = Stored("two.txt", "PK\x03\x04" + std::string(60, 'x'));
    struct Case
    {
        const char *szName;
        std::string strArchive;
    };
    // In "inside" the first entry's data starts at 30 + 7 = 37, after the header and the name
    // "two.txt". The second record points at 37, where the data begins with a local header
    // signature, so the signature alone must not be enough to accept it.
    const Case acase[] = {
        {"sameentry", BuildOverlapping(entryBig, vecMany)},
        {"twice", BuildOverlapping(entryBig, {{"a.bin", 0}, {"b.bin", 0}})},
        {"inside", BuildOverlapping(entryTwo, {{"two.txt", 0}, {"inner.txt", 30 + 7}})},
    };
    for (const Case &c : acase)
    {
        const std::string strDest = tempdir.File(std::string("dest_") + c.szName);
        mkdir(strDest.c_str(), 0755);
        const std::string strZip = tempdir.File(std::string(c.szName) + ".zip");
        WriteFile(strZip, c.strArchive);
        LogCapture log;
        COsZip oszip;
        EXPECT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), OS_STS_FAILURE) << c.szName;
        EXPECT_TRUE(log.Contains("overlapped components")) << c.szName;
        EXPECT_EQ(FilesBelow(strDest), "") << c.szName;
        // unzip refuses the same archives.
        int iStatus = 0;
        const std::string strOut = Shell("unzip -t " + strZip, &iStatus);
        EXPECT_NE(iStatus, 0) << c.szName << strOut;
        EXPECT_NE(strOut.find("overlap"), std::string::npos) << c.szName << strOut;
    }
    EXPECT_LT(acase[0].strArchive.size(), 64u * 1024u);
    // The single entry alone is fine.
    const std::string strDest = tempdir.File("dest_one");
    mkdir(strDest.c_str(), 0755);
    const std::string strZip = tempdir.File("one.zip");
    // The same builder with one record must extract, which shows that the refusals above come from
    // the overlap and not from how the archive is put together.
    WriteFile(strZip, BuildOverlapping(entryBig, {{"big.bin", 0}}));
    COsZip oszip;
    EXPECT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
    EXPECT_EQ(ReadWholeFile(strDest + "/big.bin"), strBig);
}

// Covers dropping the leading folder on extraction, the entry prefix on writing, and the ways a
// run can end without an archive.
TEST(OsZip, LiftPrefixAndCancel)
{
    TempDir tempdir;
    const std::string strZip = tempdir.File("lift.zip");
    // A name ending in a slash with no data is a folder entry; with lifting on, "top" itself must
    // not be created.
    WriteFile(strZip, BuildZip({Stored("top/", ""), Stored("top/file.txt", "lifted")}));
    const std::string strDest = tempdir.File("dest");
    mkdir(strDest.c_str(), 0755);
    COsZip oszip;
    ASSERT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, true), OS_STS_SUCCESS);
    EXPECT_EQ(FilesBelow(strDest), "./file.txt\n");
    EXPECT_EQ(ReadWholeFile(strDest + "/file.txt"), "lifted");

    // Entry names under the prefix flag.
    MakeTree(tempdir.File("src"));
    const std::string strBundle = tempdir.File("scannerservice.vxlog.zip");
    ASSERT_EQ(oszip.CompressStart(strBundle.c_str(), "", true), OS_STS_SUCCESS);
    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileGetFileInfo(tempdir.File("src/sub/log.txt").c_str(), &osfileinfo), OS_STS_SUCCESS);
    // The literal holds two backslashes in a row, which must come out as a single slash. The
    // prefix is the archive name without both of its extensions, giving
    // scannerservice/sub/log.txt.
    ASSERT_EQ(oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, "sub\\\\log.txt", "n"), OS_STS_SUCCESS);
    ASSERT_EQ(oszip.CompressFinalize(false, ""), OS_STS_SUCCESS);
    EXPECT_NE(Shell("unzip -l " + strBundle).find("scannerservice/sub/log.txt"), std::string::npos);

    // A cancel leaves no archive behind.
    OsFileProgress osfileprogress;
    memset(&osfileprogress, 0, sizeof(osfileprogress));
    const std::string strCancelled = tempdir.File("cancelled.zip");
    EXPECT_EQ(oszip.Compress(strCancelled.c_str(), "", "", tempdir.File("src").c_str(), true, Cancel, &osfileprogress), (EOSSTS)8);
    // Any name containing "cancelled" is counted, so a temporary file derived from it would show
    // as well. grep -c exits with 1 when it counts 0, so the printed number is compared and not
    // the status.
    EXPECT_EQ(Shell("ls " + tempdir.Path() + " | grep -c cancelled"), "0\n");
    // A file that cannot be read fails its item; nothing stands in for it.
    OsFileInfo osfileinfoGone;
    WriteFile(tempdir.File("gone.txt"), "soon gone");
    // The file information is taken while the file exists and the file is removed afterwards, so
    // CompressItem gets a valid description of something it can no longer read.
    ASSERT_EQ(OsFileGetFileInfo(tempdir.File("gone.txt").c_str(), &osfileinfoGone), OS_STS_SUCCESS);
    unlink(tempdir.File("gone.txt").c_str());
    const std::string strGone = tempdir.File("gone.zip");
    ASSERT_EQ(oszip.CompressStart(strGone.c_str(), "", false), OS_STS_SUCCESS);
    EXPECT_EQ(oszip.CompressItem(&osfileinfoGone, true, nullptr, nullptr, nullptr, nullptr, "n"), OS_STS_FAILURE);
    // With true the unfinished archive is discarded; that counts as success, and no file appears
    // under the final name.
    EXPECT_EQ(oszip.CompressFinalize(true, ""), OS_STS_SUCCESS);
    EXPECT_FALSE(OsFileExists(strGone.c_str()));
    // A missing source.
    EXPECT_EQ(oszip.Compress(strCancelled.c_str(), "", "", tempdir.File("missing").c_str(), true, nullptr, nullptr), OS_STS_FILE_NOTFOUND);
}

// Checks the comment written for packages, which depends on the configured brand, and the lookup
// and making of package passwords.
TEST(OsZip, PackageCommentAndPasswords)
{
    TempDir tempdir;
    WriteFile(tempdir.File("p.bin"), "package data");
    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileGetFileInfo(tempdir.File("p.bin").c_str(), &osfileinfo), OS_STS_SUCCESS);
    for (const char *szBrand : {"Vexor", ""})
    {
        // The configuration is global to the process. The setting is removed after the loop by
        // passing nullptr, so that the lookups below and later tests do not see it.
        g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, szBrand);
        const std::string strZip = tempdir.File(std::string("c") + szBrand + ".zip");
        COsZip oszip;
        ASSERT_EQ(oszip.CompressStart(strZip.c_str(), "", false), OS_STS_SUCCESS);
        ASSERT_EQ(oszip.CompressItem(&osfileinfo, true, nullptr, nullptr, nullptr, "svc.vxlog.zip", "5"), OS_STS_SUCCESS);
        ASSERT_EQ(oszip.CompressFinalize(false, ""), OS_STS_SUCCESS);
        const std::string strData = ReadWholeFile(strZip);
        // With a brand, the first "{'type'" in the file must begin the full text; with an empty
        // brand the text must be absent. Two searches that both found nothing would also compare
        // equal, so the branch below asserts separately that it is there.
        EXPECT_EQ(strData.find("{'type':'5','brand':'Vexor','modeldir':'"), szBrand[0] ? strData.find("{'type'") : std::string::npos);
        if (szBrand[0])
        {
            EXPECT_NE(strData.find("{'type':'5','brand':'Vexor','modeldir':'"), std::string::npos);
            // On a computer outside the maker's network the entry stays a plain file.
            const std::string strDest = tempdir.File("pkgout");
            mkdir(strDest.c_str(), 0755);
            ASSERT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
            EXPECT_EQ(ReadWholeFile(strDest + "/svc.vxlog.zip"), "package data");
        }
    }
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, nullptr);
    // The tokens of this build's BRAND resource.
    EXPECT_STREQ(OsZipGetPackagePassword("service", nullptr, nullptr), "Vx-svc-7q4Lm2R");
    EXPECT_STREQ(OsZipGetPackagePassword("trace", nullptr, nullptr), "Vx-trc-9k3Pz8W");
    // The kind is matched with its case, and an unknown one gives an empty string, not nullptr.
    // The brand in the next two lines is matched without regard to case.
    EXPECT_STREQ(OsZipGetPackagePassword("Service", nullptr, nullptr), "");
    EXPECT_STREQ(OsZipGetPackagePassword("service", "vexor", "7a5y217z4s8ej3eord12x1u5jy4v94B"), "Vx-svc-7q4Lm2R");
    EXPECT_STREQ(OsZipGetPackagePassword("service", "VEXOR", "7a5y217z4s8ej3eord12x1u5jy4v94B"), "Vx-svc-7q4Lm2R");
    // A token short by one character, a comment that is no token, and a valid token with another
    // brand each give an empty password.
    EXPECT_STREQ(OsZipGetPackagePassword("service", "vexor", "7a58d6437bf1e1cb35579ff35443cf"), "");
    EXPECT_STREQ(OsZipGetPackagePassword("service", "vexor", "{'type':'5','brand':'x'}"), "");
    EXPECT_STREQ(OsZipGetPackagePassword("service", "other", "7a5y217z4s8ej3eord12x1u5jy4v94B"), "");
    // Tokens are made only by the maker's tools on the maker's network.
    EXPECT_EQ(OsZipMakePackageToken("service", "vexor", "Vx-svc-7q4Lm2R"), nullptr);
    // The application path alone is not enough: the next call still returns nullptr until the
    // probe reports the network as well.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, "/opt/vexor/bin/vxpkgtoken");
    EXPECT_EQ(OsZipMakePackageToken("service", "vexor", "Vx-svc-7q4Lm2R"), nullptr);
    // Answers yes for mode 1 only, so the calls below succeed on that mode alone.
    OsZipSetNetworkProbe([](int a_iMode) { return a_iMode == 1; });
    EXPECT_STREQ(OsZipMakePackageToken("service", "Vexor", "Vx-svc-7q4Lm2R"), "7a5y217z4s8ej3eord12x1u5jy4v94B");
    EXPECT_STREQ(OsZipMakePackageToken("trace", "ignored", "Vx-trc-9k3Pz8W"), "786d3896998ee0f4c68ef8e1af3762A");
    // Round trip: a token made for one spelling of the brand must give the password back under
    // another spelling.
    const std::string strToken = OsZipMakePackageToken("service", "Partner", "An0ther-Pass");
    EXPECT_STREQ(OsZipGetPackagePassword("service", "partner", strToken.c_str()), "An0ther-Pass");
    // An empty brand is refused even though both conditions are met.
    EXPECT_EQ(OsZipMakePackageToken("service", "", "x"), nullptr);
    // Probe and application path are process-wide, so both are put back for the tests that follow.
    OsZipSetNetworkProbe(nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, nullptr);
}

// The nested package extraction, which runs only on the maker's network.
TEST(OsZip, NestedPackageOnTheMakersNetwork)
{
    TempDir tempdir;
    mkdir(tempdir.File("inner").c_str(), 0755);
    WriteFile(tempdir.File("inner/in.log"), "inside the package");
    COsZip oszip;
    const std::string strInner = tempdir.File("svc.vxlog.zip");
    // The inner archive is locked with the password that the lookup returns for "service", so
    // extraction can open it without being given one.
    ASSERT_EQ(oszip.Compress(strInner.c_str(), OsZipGetPackagePassword("service", nullptr, nullptr), "", tempdir.File("inner").c_str(), true, nullptr,
                             nullptr),
              OS_STS_SUCCESS);
    // The brand is needed only while the outer archive is written, since the package comment
    // depends on it. It is removed before extraction, which therefore has to work from what the
    // archive holds.
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, "Vexor");
    const std::string strOuter = tempdir.File("outer.zip");
    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileGetFileInfo(strInner.c_str(), &osfileinfo), OS_STS_SUCCESS);
    ASSERT_EQ(oszip.CompressStart(strOuter.c_str(), "", false), OS_STS_SUCCESS);
    ASSERT_EQ(oszip.CompressItem(&osfileinfo, false, nullptr, nullptr, nullptr, "svc.vxlog.zip", "5"), OS_STS_SUCCESS);
    ASSERT_EQ(oszip.CompressFinalize(false, ""), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT, nullptr);
    OsZipSetNetworkProbe([](int) { return true; });
    const std::string strDest = tempdir.File("dest");
    mkdir(strDest.c_str(), 0755);
    OsFileProgress osfileprogress;
    memset(&osfileprogress, 0, sizeof(osfileprogress));
    EXPECT_EQ(oszip.Decompress(strOuter.c_str(), "", strDest.c_str(), nullptr, &osfileprogress, false), OS_STS_SUCCESS);
    OsZipSetNetworkProbe(nullptr);
    // The package itself is gone and its contents stand in its place, under the folder "inner"
    // that its entry names start with.
    EXPECT_EQ(FilesBelow(strDest), "./inner\n./inner/in.log\n");
    EXPECT_EQ(osfileprogress.u8Nested, 0);
}

#ifdef NDEBUG
// A sparse file over 4 GiB both ways (release builds only: it writes 4 GiB).
TEST(OsZip, LargeSparseFileBothWays)
{
    NeedTool("unzip", "unzip");
    TempDir tempdir;
    mkdir(tempdir.File("big").c_str(), 0755);
    const std::string strBig = tempdir.File("big/sparse.bin");
    const int fd = open(strBig.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Writing 3 bytes at 5 GiB makes a file of 5,368,709,123 bytes, over the 4,294,967,295 that a
    // 32-bit size field can hold, so ZIP64 sizes are needed. The ll suffix matters because the
    // shift would overflow an int. The hole reads as zeros, which deflate reduces to a few
    // megabytes.
    ASSERT_EQ(pwrite(fd, "end", 3, (5ll << 30)), 3);
    close(fd);
    COsZip oszip;
    const std::string strZip = tempdir.File("big.zip");
    ASSERT_EQ(oszip.Compress(strZip.c_str(), "", "", tempdir.File("big").c_str(), true, nullptr, nullptr), OS_STS_SUCCESS);
    int iStatus = 0;
    const std::string strOut = Shell("unzip -tq " + strZip, &iStatus);
    EXPECT_EQ(iStatus, 0) << strOut;
    const std::string strDest = tempdir.File("out");
    mkdir(strDest.c_str(), 0755);
    ASSERT_EQ(oszip.Decompress(strZip.c_str(), "", strDest.c_str(), nullptr, nullptr, false), OS_STS_SUCCESS);
    // cmp prints nothing when the files are equal. Its error output is merged in, so a missing
    // file fails the comparison too.
    EXPECT_EQ(Shell("cmp " + strBig + " " + strDest + "/big/sparse.bin", &iStatus), "");
}
#endif
