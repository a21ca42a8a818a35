// Tests of PDF/raster output and reading: loading the libraries, the writer
// with its outputs, encryption and signatures, and Open's reading of the
// written files. Files are checked by outside tools (qpdf, pdfimages,
// pdftoppm, pdfsig, openssl, compare, cmp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "os_coscfgimpl.h"
#include "os_cosimageimpl.h"
#include "os_coscfg.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "pdfras_reader.h"
#include "testimage.h"
#include "testutil.h"

namespace
{
// The object declared with the struct is built during static initialisation, so the call in its
// constructor is made before the tests run and no main of this program has to know about it.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// Every LogCapture in these tests is built with this value, so changing it affects all the log
// expectations at once. The lines they look for start with the numbers 1, 4 or 64.
const uint32_t s_u32Log = 1;

// ---------------------------------------------------------------------------
// Files and tools

void WriteText(const std::string &a_strPath, const std::string &a_str)
{
    // Copies by iterator, so the file gets exactly the string's size() bytes: no terminator is
    // added and a zero byte inside the text would not cut it short.
    WriteBytes(a_strPath, std::vector<uint8_t>(a_str.begin(), a_str.end()));
}

bool Exists(const std::string &a_strPath)
{
    // Any failure of stat counts as absent, a refused path as well as a missing one, and a folder
    // counts as present. The tests use it to prove that a failed Create left nothing under the
    // output name.
    struct stat st;
    return stat(a_strPath.c_str(), &st) == 0;
}

// Makes one shell word of a path or password, so that a space or the & in "us&er" reaches the tool
// as it is. The text must hold no single quote itself, because nothing is escaped here.
std::string Quote(const std::string &a_str)
{
    return "'" + a_str + "'";
}

// A tool's output, its status left to the caller (some are expected to
// fail): only a run that hangs is tried again.
std::string Tool(const std::string &a_strCommand, int *a_piRc = nullptr)
{
    std::string strOut;
    // The redirect is what makes compare usable: it prints its metric on stderr, and the tests
    // expect that "0" in the returned string. In a pipeline the redirect belongs to the last
    // command alone, so for "pdfimages ... | tail -n 1" it covers only tail.
    const int iRc = RunTool(a_strCommand + " 2>&1", &strOut, kRunToolLimitS, 255);
    if (a_piRc)
    {
        *a_piRc = iRc;
    }
    return strOut;
}

// Returns an offset from the start of the vector, not from a_sizetFrom, so results can be used as
// the start of the next search or subtracted from each other.
size_t Find(const std::vector<uint8_t> &a_vec, const std::string &a_str, size_t a_sizetFrom = 0)
{
    // Makes nested calls work: when an inner Find gives npos, the outer one gets it as its start,
    // sees it is past the end and answers npos too. Without this test the iterator sum below would
    // leave the vector. An empty vector ends here as well.
    if (a_sizetFrom >= a_vec.size())
    {
        return std::string::npos;
    }
    auto it = std::search(a_vec.begin() + (ptrdiff_t)a_sizetFrom, a_vec.end(), a_str.begin(), a_str.end());
    return it == a_vec.end() ? std::string::npos : (size_t)(it - a_vec.begin());
}

// ---------------------------------------------------------------------------
// Pixels and descriptions

const char *FormatText(EOSIMAGEFORMAT a_eosimageformat)
{
    // Whatever is neither bitonal nor gray is spelled as colour, so a new format needs a branch of
    // its own here and in TwainFormat.
    return a_eosimageformat == OS_IMAGEFORMAT_BW ? "bw" : (a_eosimageformat == OS_IMAGEFORMAT_GRAY8 ? "gray_8" : "rgb_24");
}

// The page metadata spells the formats differently from the report: bw1, gray8 and rgb24 against
// bw, gray_8 and rgb_24. The case matters, since Open refuses "BW1" in the Refusals test.
const char *TwainFormat(EOSIMAGEFORMAT a_eosimageformat)
{
    return a_eosimageformat == OS_IMAGEFORMAT_BW ? "bw1" : (a_eosimageformat == OS_IMAGEFORMAT_GRAY8 ? "gray8" : "rgb24");
}

// Builds the description that Create parses. Width and height go in as pixels and come out in
// 1/1200 inch, while the size stays in bytes. The resolution must not be 0, as it is the divisor.
std::string ReportImage(const std::string &a_strCompression, const std::string &a_strName, EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width,
                        uint32_t a_u32Height, uint64_t a_u64Size, uint32_t a_u32Resolution)
{
    // Rounds up by adding the divisor less one. For 1728 pixels at 200 dpi: (2,073,600 + 199) /
    // 200 = 10,368. The cast comes first because a 32-bit product would overflow from 3,579,140
    // pixels on.
    const uint64_t u64W = ((uint64_t)a_u32Width * 1200 + a_u32Resolution - 1) / a_u32Resolution;
    const uint64_t u64H = ((uint64_t)a_u32Height * 1200 + a_u32Resolution - 1) / a_u32Resolution;
    // The file name is wrapped in CDATA so that a path with & or < stays well-formed. Only the
    // horizontal resolution is written; it is the one that both lengths above were scaled by.
    return "<reportimage><compressionmode>" + a_strCompression + "</compressionmode><imagefilename><![CDATA[" + a_strName +
           "]]></imagefilename><imageformat>" + FormatText(a_eosimageformat) + "</imageformat><imagewidth>" + std::to_string(u64W) +
           "</imagewidth><imageheight>" + std::to_string(u64H) + "</imageheight><imagesize>" + std::to_string(a_u64Size) +
           "</imagesize><imageresolutionx>" + std::to_string(a_u32Resolution) + "_dpi</imageresolutionx></reportimage>";
}

// The page metadata the reader of written files takes its values from.
std::string TwainMetadata(const std::string &a_strCompression, EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width, uint32_t a_u32Height,
                          uint32_t a_u32Resolution)
{
    // Here the width and height are plain pixels, not the 1/1200 inch of ReportImage: a page of
    // 1728 pixels at 200 dpi has 1728 in this text and 10368 in the report. Open must turn the one
    // into the other for the round trip to match.
    return "<twaindirect:twaindirect><s:compression>" + a_strCompression + "</s:compression><n:resolution>" + std::to_string(a_u32Resolution) +
           "</n:resolution><n:pixelWidth>" + std::to_string(a_u32Width) + "</n:pixelWidth><n:pixelHeight>" + std::to_string(a_u32Height) +
           "</n:pixelHeight><s:pixelFormat>" + TwainFormat(a_eosimageformat) + "</s:pixelFormat></twaindirect:twaindirect>";
}

// Takes the text between the first opening and the first closing tag of the name, with any CDATA
// wrapper left in. A missing tag gives an empty string, so comparing two reports proves something
// only when one of them is known to hold the tag.
std::string Value(const std::string &a_strReport, const std::string &a_strTag)
{
    const size_t sizetOpen = a_strReport.find("<" + a_strTag + ">");
    const size_t sizetClose = a_strReport.find("</" + a_strTag + ">");
    if (sizetOpen == std::string::npos || sizetClose == std::string::npos)
    {
        return "";
    }
    // The 2 stands for the angle brackets around the name: for "imagewidth", ten letters, the
    // value starts 12 characters after the tag does.
    const size_t sizetStart = sizetOpen + a_strTag.size() + 2;
    return a_strReport.substr(sizetStart, sizetClose - sizetStart);
}

// ---------------------------------------------------------------------------
// The library folder: <SystemDirectory>/<ModelDirectory>/lib/pdfras, in a
// temporary folder, with copies of the built libraries.

class PdfrasInstall
{
public:
    // Build it before the COsImage that is to find the libraries: the tests look at the library
    // pointers straight after that constructor, so folder and configuration have to be ready by
    // then. The argument is the value of the support setting, "1" if left out.
    explicit PdfrasInstall(const char *a_szSupported = "1")
        : m_strFolder(m_tempdir.File("system/model/lib/pdfras")), m_cfgSystem(OS_CFGTAG_SYSTEMDIRECTORY, m_tempdir.File("system")),
          m_cfgModel(OS_CFGTAG_MODELDIRECTORY, "model"), m_cfgSupported(OS_CFGTAG_FORCEPDFRASTERSUPPORTED, a_szSupported)
    {
        // The steps are chained with &&, so a failure of one shows in the single status checked
        // here. The check is an EXPECT because googletest's ASSERT macros return from the function
        // and cannot be used in a constructor. VELLUM_PDFRAS_DIR must be a string literal, as it
        // is joined to its neighbours by the preprocessor's rules.
        EXPECT_EQ(0, RunShell("mkdir -p " + Quote(m_strFolder) + " && chmod 755 " + Quote(m_tempdir.Path()) + " && cp " VELLUM_PDFRAS_DIR
                              "/pdfras_writer.so " VELLUM_PDFRAS_DIR "/pdfras_reader.so " VELLUM_PDFRAS_DIR
                              "/pdfras_encryption.so " VELLUM_PDFRAS_DIR "/pdfras_digitalsignature.so " +
                              Quote(m_strFolder)));
    }
    const std::string &Folder() const { return m_strFolder; }
    // Only joins the path and does not ask whether the file is there. The tests also use it for
    // files they have moved away, and for the exact text expected in the log.
    std::string Library(const std::string &a_strName) const { return m_strFolder + "/" + a_strName; }
    const TempDir &Temp() const { return m_tempdir; }

private:
    // Keep this member first. Members are built in the order of declaration, and the folder name
    // and the configured system folder are both taken from the temporary folder; at the end the
    // configuration values go before the folder they point into.
    TempDir m_tempdir;
    std::string m_strFolder;
    CfgValue m_cfgSystem;
    CfgValue m_cfgModel;
    CfgValue m_cfgSupported;
};

bool WriterLoaded(COsImage &a_osimage)
{
    // Looks at the implementation's own pointer, so the tests can tell whether loading worked
    // without writing a document.
    return a_osimage.GetImpl()->m_posfilePdfrasWriter != nullptr;
}

bool ReaderLoaded(COsImage &a_osimage)
{
    return a_osimage.GetImpl()->m_posfilePdfrasReader != nullptr;
}

// ---------------------------------------------------------------------------
// Loading

TEST(PdfrasLoad, DefaultConfigurationLoadsNothingAndWriterRefuses)
{
    // There is no PdfrasInstall here, so the support setting keeps its default and the folder
    // settings are not made.
    TempDir tempdir;
    LogCapture log(s_u32Log);
    COsImage osimage;
    EXPECT_FALSE(WriterLoaded(osimage));
    EXPECT_FALSE(ReaderLoaded(osimage));
    // Shows that the support setting is looked at before the files: a search that failed would
    // have logged a "not found..." line.
    EXPECT_EQ(0u, log.Count("not found...")) << "nothing is looked for";
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 8, 2);
    WriteBytes(tempdir.File("in.raw"), px.vec);
    const std::string strReport = ReportImage("none", tempdir.File("in.raw"), px.eosimageformat, 8, 2, px.vec.size(), 300);
    // Calls Create with all its arguments, since the shorter helper belongs to the PdfrasWrite
    // fixture and this is a plain TEST.
    EXPECT_EQ(OS_STS_FAILURE, osimage.Create(tempdir.File("out.pdf").c_str(), strReport.c_str(), false, false, OS_IMAGEFILEFORMAT_AUTO,
                                             OS_IMAGEMULTIPAGE_SINGLE, false, false, 0, "", "", "", false));
    const std::vector<std::string> vec = log.Lines();
    // Needed before the next line, which indexes the last but one entry; with fewer lines the
    // subtraction would wrap around.
    ASSERT_GE(vec.size(), 2u);
    EXPECT_NE(std::string::npos, vec[vec.size() - 2].find("4 <td> CreatePdfraster: <"));
    // The refusal has to be the very last line, right after the one that traces the call, so
    // nothing is tried once support is found missing.
    EXPECT_EQ("1 COsImageImpl::CreatePdfraster not supported...", vec.back());
    EXPECT_FALSE(Exists(tempdir.File("out.pdf")));
}

TEST(PdfrasLoad, SupportedOneLoadsFromTheLibraryFolder)
{
    PdfrasInstall install;
    COsImage osimage;
    EXPECT_TRUE(WriterLoaded(osimage));
    EXPECT_TRUE(ReaderLoaded(osimage));
    // Goes over the whole table of writer functions: the library counts as loaded only if each
    // slot was filled. The test of the missing export checks the opposite, a table with every slot
    // empty.
    for (void *pv : osimage.GetImpl()->m_apvPdfrasWriter)
    {
        EXPECT_NE(nullptr, pv);
    }
}

TEST(PdfrasLoad, SupportedTwoFollowsTheProtocolVariable)
{
    // With the setting "2" the decision is left to the environment, so one installation serves all
    // the cases and only the variable changes between them.
    PdfrasInstall install("2");
    const struct
    {
        // A null pointer stands for a variable that is not set, which is a different case from one
        // set to an empty string, though both load nothing. The last two values lie on either side
        // of the length limit: 15 characters load, 16 do not.
        const char *szValue;
        bool blLoaded;
    } acases[] = {{nullptr, false}, {"", false}, {"1", true}, {"twaindirect", true}, {"123456789012345", true}, {"1234567890123456", false}};
    for (const auto &c : acases)
    {
        // Must come before the COsImage, whose constructor makes the decision, and lives for one
        // turn of the loop so that no value is carried into the next case.
        ScopedEnv env("VPL_TWAINPROTOCOL", c.szValue);
        COsImage osimage;
        EXPECT_EQ(c.blLoaded, WriterLoaded(osimage)) << (c.szValue ? c.szValue : "(unset)");
    }
}

TEST(PdfrasLoad, OtherValuesLoadNothing)
{
    // Neighbours of the two accepted settings, a negative number and a word: only "1" and, with
    // the protocol variable, "2" are shown to load anything.
    for (const char *sz : {"0", "3", "-1", "yes"})
    {
        PdfrasInstall install(sz);
        COsImage osimage;
        EXPECT_FALSE(WriterLoaded(osimage)) << sz;
    }
}

TEST(PdfrasLoad, CopyInTheWorkingFolderIsNeverLoaded)
{
    // A working folder with libraries of its own and none in the library folder.
    PdfrasInstall install;
    TempDir tempdirWork;
    // Moving rather than copying matters: it leaves the library folder without the two files, so
    // the only copies a search by bare name could find are those in the working folder.
    ASSERT_EQ(0, RunShell("mv " + Quote(install.Library("pdfras_writer.so")) + " " + Quote(install.Library("pdfras_reader.so")) + " " +
                          Quote(tempdirWork.Path())));
    char szOld[4096];
    // The working folder belongs to the whole process, so it is kept here and restored below;
    // otherwise later tests would run in a temporary folder that is already gone.
    ASSERT_NE(nullptr, getcwd(szOld, sizeof(szOld)));
    ASSERT_EQ(0, chdir(tempdirWork.Path().c_str()));
    LogCapture log(s_u32Log);
    {
        // The inner block ends the object's life while the working folder is still the changed
        // one, so its whole life is covered by the test.
        COsImage osimage;
        EXPECT_FALSE(WriterLoaded(osimage));
        EXPECT_FALSE(ReaderLoaded(osimage));
    }
    EXPECT_EQ(0, chdir(szOld));
    // The logged names are the full paths in the library folder, which shows where the search took
    // place and not just that it failed.
    EXPECT_TRUE(log.Contains("4 pdfras_reader not found...<" + install.Library("pdfras_reader.so") + ">"));
    EXPECT_TRUE(log.Contains("4 pdfras_writer not found...<" + install.Library("pdfras_writer.so") + ">"));
}

TEST(PdfrasLoad, FolderOthersCanWriteIsRefused)
{
    PdfrasInstall install;
    // 0775 is the sharper case: write permission for the group alone is enough to refuse the
    // folder. The modes are set with chmod, which the umask does not touch.
    for (mode_t mode : {0777, 0775})
    {
        ASSERT_EQ(0, chmod(install.Folder().c_str(), mode));
        LogCapture log(s_u32Log);
        COsImage osimage;
        EXPECT_FALSE(WriterLoaded(osimage)) << std::oct << mode;
        EXPECT_TRUE(log.Contains("1 pdfras folder missing or open to other users' writes...<" + install.Folder() + ">"));
    }
    // The folder is made acceptable again first, so that the refusal below can come only from the
    // mode of the library file.
    ASSERT_EQ(0, chmod(install.Folder().c_str(), 0755));
    ASSERT_EQ(0, chmod(install.Library("pdfras_writer.so").c_str(), 0666));
    COsImage osimage;
    EXPECT_FALSE(WriterLoaded(osimage)) << "a library file others can write";
    // The file check is made for each library on its own: the writer with mode 0666 is refused
    // while the reader beside it still loads.
    EXPECT_TRUE(ReaderLoaded(osimage));
}

TEST(PdfrasLoad, WriterMissingOneExportIsUnloadedReaderStays)
{
    PdfrasInstall install;
    // Puts a writer that lacks one export under the ordinary name, so the file is found and opened
    // and only the lookup of its functions can fail.
    ASSERT_EQ(0, RunShell("cp " VELLUM_PDFRAS_DIR "/pdfras_writer_nopubsec.so " + Quote(install.Library("pdfras_writer.so"))));
    LogCapture log(s_u32Log);
    COsImage osimage;
    EXPECT_FALSE(WriterLoaded(osimage));
    EXPECT_TRUE(ReaderLoaded(osimage));
    // All slots must be empty, including those whose functions were found: a half-filled table
    // would let a later call jump into a library that has been unloaded.
    for (void *pv : osimage.GetImpl()->m_apvPdfrasWriter)
    {
        EXPECT_EQ(nullptr, pv);
    }
    const std::vector<std::string> vec = log.Lines();
    // Looks for the heading line; the entries checked below are counted from it, because the log
    // may hold other lines before it. If the heading is missing, the loop ends with sizet equal to
    // vec.size().
    size_t sizet = 0;
    while (sizet < vec.size() && vec[sizet] != "4 failed to load all PDF/raster writer functions...")
    {
        sizet++;
    }
    ASSERT_LT(sizet + 20, vec.size() + 1);
    // A result of 0 from find means that the line begins with the text. Only the start can be
    // compared, as the address after 0x differs from run to run.
    EXPECT_EQ(0u, vec[sizet + 6].find("4 pdfr_encoder_create.....................0x")) << vec[sizet + 6];
    // "(nil)" is how glibc prints a null pointer with %p, so this line names the one function that
    // was not found while its neighbours show addresses. The row numbers 6, 19 and 20 follow the
    // order of the table: adding a function to it moves them.
    EXPECT_EQ("4 pdfr_encoder_set_pubsec_encrypter.......(nil)", vec[sizet + 19]);
    EXPECT_EQ(0u, vec[sizet + 20].find("4 pd_alloc_new_pool.......................0x")) << vec[sizet + 20];
}

TEST(PdfrasLoad, AFailedLoadLeavesNoSupport)
{
    PdfrasInstall install;
    // The file exists and has the right name but is no shared library, so it is the opening itself
    // that fails. The log uses the same "not found..." line for this as for a missing file.
    WriteText(install.Library("pdfras_writer.so"), "not a library");
    WriteText(install.Library("pdfras_reader.so"), "not a library");
    LogCapture log(s_u32Log);
    COsImage osimage;
    EXPECT_FALSE(WriterLoaded(osimage));
    EXPECT_FALSE(ReaderLoaded(osimage));
    EXPECT_TRUE(log.Contains("4 pdfras_writer not found...<" + install.Library("pdfras_writer.so") + ">"));
}

TEST(PdfrasLoad, SslCheckNeedsEachSupportFile)
{
    PdfrasInstall install;
    // Turns on the additional check. The case just below is the control: with all the support
    // files in place the writer loads, so the failures further down come from the file taken away.
    CfgValue cfgCheck(OS_CFGTAG_FORCEPDFRASTERSSLCHECK, "1");
    {
        COsImage osimage;
        EXPECT_TRUE(WriterLoaded(osimage)) << "all four present";
    }
    // The names of the two system libraries are process-wide variables that the cases overwrite,
    // so the original pointers are kept here to be put back after each case.
    const char *const aszSsl[2] = {g_aszOsImageSslLibraries[0], g_aszOsImageSslLibraries[1]};
    const struct
    {
        // Cases 0 and 1 are also indexes into the array of system library names and are made to
        // fail by a name that does not exist. Cases 2 and 3 are files of the library folder, which
        // are renamed instead.
        int iMissing;
        std::string strLine;
    } acases[] = {{0, "4 libcrypto-1_1 not found...<libcrypto-missing.so.3>"},
                  {1, "4 libssl-1_1 not found...<libssl-missing.so.3>"},
                  {2, "4 pdfras_digitalsignature not found...<" + install.Library("pdfras_digitalsignature.so") + ">"},
                  {3, "4 pdfras_encryption not found...<" + install.Library("pdfras_encryption.so") + ">"}};
    for (const auto &c : acases)
    {
        // Has a meaning only for the cases 2 and 3; in the first two it is computed but no file is
        // touched.
        const std::string strSupport = c.iMissing == 2 ? "pdfras_digitalsignature.so" : "pdfras_encryption.so";
        if (c.iMissing == 0)
        {
            g_aszOsImageSslLibraries[0] = "libcrypto-missing.so.3";
        }
        else if (c.iMissing == 1)
        {
            g_aszOsImageSslLibraries[1] = "libssl-missing.so.3";
        }
        else
        {
            ASSERT_EQ(0, rename(install.Library(strSupport).c_str(), install.Library(strSupport + ".away").c_str()));
        }
        {
            // Only EXPECT checks belong in this block. An ASSERT would leave the test before the
            // names and the renamed file are put back, and the following tests would then run with
            // a missing library.
            LogCapture log(s_u32Log);
            COsImage osimage;
            EXPECT_FALSE(WriterLoaded(osimage)) << c.strLine;
            EXPECT_FALSE(ReaderLoaded(osimage)) << c.strLine;
            EXPECT_TRUE(log.Contains(c.strLine)) << c.strLine;
            // The check stops at the first gap. In case 0, for example, there is a line for
            // libcrypto and none for the three files after it.
            EXPECT_EQ(1u, log.Count("not found...")) << "only the first missing file is reported";
        }
        // Both names are restored whatever the case was, which does no harm where they were not
        // changed; the renamed file needs its own condition below.
        g_aszOsImageSslLibraries[0] = aszSsl[0];
        g_aszOsImageSslLibraries[1] = aszSsl[1];
        if (c.iMissing >= 2)
        {
            ASSERT_EQ(0, rename(install.Library(strSupport + ".away").c_str(), install.Library(strSupport).c_str()));
        }
    }
}

// ---------------------------------------------------------------------------
// Writing

class PdfrasWrite : public ::testing::Test
{
protected:
    // Being a member of the fixture, it is ready before the test body starts, so each COsImage
    // made there finds the libraries.
    PdfrasInstall m_install;
    // A second folder apart from the libraries, so that a listing of it shows only the test's own
    // inputs and outputs. The checks for left-over temporary files depend on that.
    TempDir m_tempdir;
    std::string Out(const std::string &a_strName) const { return m_tempdir.File(a_strName); }

    // The input block for the pixels (raw rows, or a whole compressed stream)
    // and its description.
    std::string Input(const std::string &a_strName, const std::vector<uint8_t> &a_vec, const std::string &a_strCompression, EOSIMAGEFORMAT a_eosimageformat,
                      uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Resolution = 300)
    {
        // Writing the file is part of the job: the returned description names it and states its
        // full length, so the two always agree. Tests that want them to disagree call ReportImage
        // directly. A second call with the same name replaces the file.
        WriteBytes(Out(a_strName), a_vec);
        return ReportImage(a_strCompression, Out(a_strName), a_eosimageformat, a_u32Width, a_u32Height, a_vec.size(), a_u32Resolution);
    }

    // Gives the long argument list of COsImage::Create the defaults most tests want: block output,
    // no view kept, no signature, no encryption, and data starting at offset 0. The temporary flag
    // is always false here, so a test of that flag has to call the object itself.
    static EOSSTS Create(COsImage &a_osimage, const std::string &a_strOut, const std::string &a_strReport, bool a_blFileOutput = false,
                         bool a_blKeepView = false, const char *a_szSignFile = "", const char *a_szSignPassword = "", const std::string &a_strEncryption = "",
                         bool a_blSign = false, uint64_t a_u64Offset = 0)
    {
        return a_osimage.Create(a_strOut.c_str(), a_strReport.c_str(), false, a_blKeepView, OS_IMAGEFILEFORMAT_AUTO, OS_IMAGEMULTIPAGE_SINGLE, a_blFileOutput,
                                false, a_u64Offset, a_szSignFile, a_szSignPassword, a_strEncryption.c_str(), a_blSign);
    }
};

// qpdf finds nothing to say.
void ExpectQpdfClean(const std::string &a_strPdf, const std::string &a_strPassword = "")
{
    // Without the tool the helper returns and the calling test goes on with its other checks.
    if (!NeedTool("qpdf", "qpdf"))
    {
        return;
    }
    // Starts at a value that is not success, so a run that never sets it cannot pass the check
    // below.
    int iRc = -1;
    const std::string strOut =
        Tool("qpdf --check " + (a_strPassword.empty() ? std::string() : "--password=" + Quote(a_strPassword) + " ") + Quote(a_strPdf), &iRc);
    EXPECT_EQ(0, iRc) << strOut;
    // The text is checked as well as the status, and the search for WARNING makes sure that a file
    // which qpdf can read but complains about does not pass.
    EXPECT_NE(std::string::npos, strOut.find("No syntax or stream encoding errors found")) << strOut;
    EXPECT_EQ(std::string::npos, strOut.find("WARNING")) << strOut;
}

// pdfimages -list's line of the one image.
struct ListedImage
{
    // The zeros stay if the tool's line cannot be read, and no page in these tests has a width or
    // height of 0, so a failed listing shows up as a wrong size.
    int iWidth = 0, iHeight = 0, iComponents = 0, iBits = 0;
    std::string strColor, strEncoding;
};

ListedImage PdfImagesList(const std::string &a_strPdf)
{
    ListedImage li;
    // The listing begins with heading lines, so the last line is the image as long as the file
    // holds exactly one. With no image the last line is a heading, whose text does not match the
    // leading %d.
    const std::string strOut = Tool("pdfimages -list " + Quote(a_strPdf) + " | tail -n 1");
    char szType[32] = "", szColor[32] = "", szEnc[32] = "";
    int iPage = 0, iNum = 0;
    // Each %31s leaves room for the terminator in its 32-byte buffer. The fields follow the tool's
    // columns: page, number, type, width, height, colour, components, bits, encoding; the first
    // three are read only to get past them.
    sscanf(strOut.c_str(), "%d %d %31s %d %d %31s %d %d %31s", &iPage, &iNum, szType, &li.iWidth, &li.iHeight, szColor, &li.iComponents, &li.iBits,
           szEnc);
    li.strColor = szColor;
    li.strEncoding = szEnc;
    return li;
}

struct WriteCase
{
    // The name does two jobs: it marks the case in a failure message and is the stem of the case's
    // files, which keeps the cases from overwriting each other in the shared folder.
    const char *szName;
    EOSIMAGEFORMAT eosimageformat;
    // Decides both how the input is prepared and which encoding pdfimages must report afterwards.
    const char *szCompression;
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t u32Resolution;
    // Block and file output are two ways to the same document; the table mixes them over the
    // formats so that both are held to the same checks.
    bool blFileOutput;
};

TEST_F(PdfrasWrite, TableOfPagesPassTheOutsideToolsAndReadBack)
{
    ASSERT_TRUE(NeedTool("qpdf", "qpdf") && NeedTool("pdfimages", "poppler-utils") && NeedTool("compare", "imagemagick"));
    // Sizes are chosen for their row ends. A bitonal row of 13 pixels takes 2 bytes with 3 spare
    // bits, one of 101 pixels 13 bytes with 3 spare bits, and the 1x1 pages are the smallest there
    // are. The resolutions 150, 200, 300 and 600 all divide 1200, so the lengths in the reports
    // are exact.
    const WriteCase acases[] = {
        {"bw_letter", OS_IMAGEFORMAT_BW, "none", 1728, 2200, 200, false},
        {"bw_letter_g4", OS_IMAGEFORMAT_BW, "group4", 1728, 2200, 200, true},
        {"gray", OS_IMAGEFORMAT_GRAY8, "none", 640, 480, 300, true},
        {"rgb", OS_IMAGEFORMAT_RGB24, "none", 320, 200, 300, false},
        {"gray_jpeg", OS_IMAGEFORMAT_GRAY8, "jpeg", 300, 170, 150, false},
        {"rgb_jpeg", OS_IMAGEFORMAT_RGB24, "jpeg", 257, 131, 300, true},
        {"bw_odd", OS_IMAGEFORMAT_BW, "none", 13, 7, 300, true},
        {"bw_odd_g4", OS_IMAGEFORMAT_BW, "group4", 101, 33, 300, false},
        {"gray_odd", OS_IMAGEFORMAT_GRAY8, "none", 101, 37, 300, false},
        {"rgb_odd", OS_IMAGEFORMAT_RGB24, "none", 33, 5, 600, true},
        {"bw_1x1", OS_IMAGEFORMAT_BW, "none", 1, 1, 300, false},
        {"gray_1x1", OS_IMAGEFORMAT_GRAY8, "none", 1, 1, 300, true},
        {"rgb_1x1", OS_IMAGEFORMAT_RGB24, "none", 1, 1, 300, false},
    };
    for (const WriteCase &c : acases)
    {
        SCOPED_TRACE(c.szName);
        const std::string strName = c.szName;
        const Pixels px = MakePixels(c.eosimageformat, c.u32Width, c.u32Height);
        const std::string strPnm = Out(strName + (c.eosimageformat == OS_IMAGEFORMAT_BW ? ".pbm" : ".pnm"));
        WritePnm(strPnm, px, true);
        // Uncompressed cases use the pixels as they are; the two branches below replace them with
        // a compressed stream made by an outside tool from the same picture.
        std::vector<uint8_t> vecInput = px.vec;
        const std::string strCompression = c.szCompression;
        if (strCompression == "group4")
        {
            // The group4: prefix makes convert write the bare fax stream without a file format
            // around it, which is the form the image stream in the PDF needs.
            ASSERT_EQ(0, RunTool("convert " + Quote(strPnm) + " group4:" + Quote(Out(strName + ".g4"))));
            vecInput = ReadBytes(Out(strName + ".g4"));
        }
        else if (strCompression == "jpeg")
        {
            ASSERT_EQ(0, RunTool("convert " + Quote(strPnm) + " -quality 90 " + Quote(Out(strName + ".jpg"))));
            vecInput = ReadBytes(Out(strName + ".jpg"));
        }
        // An empty input would make the later comparisons of bytes pass without having compared
        // anything.
        ASSERT_FALSE(vecInput.empty());
        const std::string strReport = Input(strName + ".in", vecInput, strCompression, c.eosimageformat, c.u32Width, c.u32Height, c.u32Resolution);
        const std::string strPdf = Out(strName + ".pdf");
        COsImage osimage;
        // Must be set before Create, because Open takes compression, size, resolution and format
        // from this text further down; without it the file would be written but could not be read
        // back.
        osimage.SetMetadata(TwainMetadata(strCompression, c.eosimageformat, c.u32Width, c.u32Height, c.u32Resolution).c_str());
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, strPdf, strReport, c.blFileOutput));
        for (const std::string &strFile : ListFolder(m_tempdir.Path()))
        {
            // A leading dot is taken as the mark of a temporary file. The loop looks at all the
            // files of the folder, so what earlier cases left behind would be found as well.
            EXPECT_NE('.', strFile[0]) << "no temporary file is left: " << strFile;
        }

        ExpectQpdfClean(strPdf);
        const ListedImage li = PdfImagesList(strPdf);
        EXPECT_EQ((int)c.u32Width, li.iWidth);
        EXPECT_EQ((int)c.u32Height, li.iHeight);
        // A bitonal page is listed by pdfimages as "gray" with one component, so colour alone does
        // not tell it from a gray page; the bit count, 1 against 8, does.
        EXPECT_EQ(c.eosimageformat == OS_IMAGEFORMAT_RGB24 ? "rgb" : "gray", li.strColor);
        EXPECT_EQ(c.eosimageformat == OS_IMAGEFORMAT_RGB24 ? 3 : 1, li.iComponents);
        EXPECT_EQ(c.eosimageformat == OS_IMAGEFORMAT_BW ? 1 : 8, li.iBits);
        EXPECT_EQ(strCompression == "group4" ? "ccitt" : (strCompression == "jpeg" ? "jpeg" : "image"), li.strEncoding);

        if (strCompression == "jpeg")
        {
            // JPEG loses detail, so a comparison of pixels with the source picture would never
            // give 0. With -j the tool writes the embedded stream as it is, and the bytes can be
            // compared instead.
            ASSERT_EQ(0, RunTool("pdfimages -j " + Quote(strPdf) + " " + Quote(Out(strName + "-x"))));
            EXPECT_EQ(vecInput, ReadBytes(Out(strName + "-x-000.jpg"))) << "the JPEG stream passes unchanged";
        }
        else
        {
            ASSERT_EQ(0, RunTool("pdfimages -png " + Quote(strPdf) + " " + Quote(Out(strName + "-x"))));
            // The AE metric counts the pixels that differ, and null: throws the difference picture
            // away. The PNG goes through the tool's own decoding, so this also tests polarity and
            // row layout, which a look at the stream would not.
            std::string strAe = Tool("compare -metric AE " + Quote(Out(strName + "-x-000.png")) + " " + Quote(strPnm) + " null:");
            EXPECT_EQ("0", strAe);
        }
        if (NeedTool("pdftoppm", "poppler-utils"))
        {
            // Rendering at the page's own resolution must give back the pixel size, which proves
            // the page box. For 1728 pixels at 200 dpi the page is 8.64 inches wide, and 8.64 x
            // 200 is 1728 again.
            ASSERT_EQ(0, RunTool("pdftoppm -r " + std::to_string(c.u32Resolution) + " -singlefile " + Quote(strPdf) + " " + Quote(Out(strName + "-r"))));
            EXPECT_EQ(std::to_string(c.u32Width) + "x" + std::to_string(c.u32Height), Tool("identify -format '%wx%h' " + Quote(Out(strName + "-r.ppm"))));
        }

        // Open reads the file back into the description it came from.
        char szReport[4096];
        EOSIMAGEFILEFORMAT eosimagefileformat = OS_IMAGEFILEFORMAT_NONE;
        // A new object, so that nothing the writing object still holds can help the reading.
        COsImage osimageRead;
        ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(strPdf.c_str(), szReport, sizeof(szReport), &eosimagefileformat));
        EXPECT_EQ(OS_IMAGEFILEFORMAT_PDFRASTER, eosimagefileformat);
        const std::string strRead = szReport;
        // The file name is left out because the report read back describes the PDF and not the raw
        // input. The byte count is checked on its own below.
        for (const char *szTag : {"compressionmode", "imageformat", "imagewidth", "imageheight", "imageresolutionx"})
        {
            EXPECT_EQ(Value(strReport, szTag), Value(strRead, szTag)) << szTag;
        }
        EXPECT_EQ(std::to_string(vecInput.size()), Value(strRead, "imagesize"));
        // Sized by the input, not by the report, so a wrong size in the report cannot shrink the
        // comparison.
        std::vector<uint8_t> vecRead(vecInput.size());
        uint64_t u64Got = 0;
        ASSERT_EQ(OS_STS_SUCCESS, osimageRead.GetImageData(vecRead.data(), 0, vecRead.size(), &u64Got));
        EXPECT_EQ(vecInput, vecRead) << "the image bytes come back";
        osimageRead.Close(false, false, false);
    }
}

TEST_F(PdfrasWrite, BitonalLetterPageIsOneStripOfItsBytes)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_BW, 1728, 2200);
    // A check on the sum used below: 1728 pixels are 216 bytes a row, times 2200 rows gives
    // 475,200.
    ASSERT_EQ(475200u, px.vec.size());
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_BW, 1728, 2200);
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("letter.pdf"), strReport));
    const std::vector<uint8_t> vec = ReadBytes(Out("letter.pdf"));
    // The image's stream within the first 4,096 bytes, its end within the last.
    const size_t sizetStream = Find(vec, "\r\nstream\r\n", Find(vec, "/ColorSpace"));
    // A stream that was not found fails here too, because npos is greater than 4096. The limit
    // matters to Open, which gives up when /ColorSpace lies beyond it, as the Refusals test shows.
    ASSERT_LT(sizetStream, 4096u);
    const size_t sizetEnd = Find(vec, "\r\nendstream\r\n", sizetStream);
    // The start found is that of the line break before the keyword. "\r\nstream\r\n" is 10 bytes
    // long, so the data begins 10 bytes later, and the same 10 are added when the pixels are
    // compared.
    EXPECT_EQ(475200u, sizetEnd - sizetStream - 10);
    EXPECT_GE(sizetEnd, vec.size() - 4096);
    EXPECT_TRUE(std::equal(px.vec.begin(), px.vec.end(), vec.begin() + (ptrdiff_t)sizetStream + 10));
}

TEST_F(PdfrasWrite, PaddedRowsArePackedAndOffsetIsTheDataStart)
{
    // Rows padded to 4 bytes, behind 100 bytes of something else.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 7, 5);
    // Rounds up to a multiple of 4: seven RGB pixels are 21 bytes, (21 + 3) & ~3 is 24, so each
    // row carries 3 bytes of padding.
    const uint64_t u64Padded = (px.Row() + 3) & ~3ull;
    // The leading bytes and the padding have values of their own, 0xEE and 0xAA. If either got
    // into the image, the pixels after it would shift and the comparison would count differences.
    std::vector<uint8_t> vec(100, 0xEE);
    for (uint32_t y = 0; y < px.u32Height; y++)
    {
        vec.insert(vec.end(), px.vec.begin() + (ptrdiff_t)(y * px.Row()), px.vec.begin() + (ptrdiff_t)((y + 1) * px.Row()));
        vec.insert(vec.end(), u64Padded - px.Row(), 0xAA);
    }
    WriteBytes(Out("in.raw"), vec);
    // The size covers the padded rows, 5 x 24 = 120 bytes, where packed rows would be 105. It does
    // not include the 100 bytes in front; those are passed to Create as the offset.
    const std::string strReport = ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_RGB24, 7, 5, u64Padded * 5, 300);
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("padded.pdf"), strReport, true, false, "", "", "", false, 100));
    ExpectQpdfClean(Out("padded.pdf"));
    WritePnm(Out("padded.pnm"), px, true);
    ASSERT_EQ(0, RunTool("pdfimages -png " + Quote(Out("padded.pdf")) + " " + Quote(Out("p"))));
    EXPECT_EQ("0", Tool("compare -metric AE " + Quote(Out("p-000.png")) + " " + Quote(Out("padded.pnm")) + " null:"));
}

TEST_F(PdfrasWrite, RefusedDescriptionsAndFlags)
{
    // 16 by 4 gray pixels make a block of 64 bytes, the number that the size cases below are built
    // around.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 16, 4);
    WriteBytes(Out("in.raw"), px.vec);
    const struct
    {
        const char *szName;
        std::string strReport;
        bool blFileOutput;
        bool blKeepView;
        bool blTemporary;
        // Only the start of the expected line, because some messages go on with a file name or
        // numbers.
        const char *szLine;
    } acases[] = {
        {"no width", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 0, 4, 64, 300), false, false, false,
         "64 Parse data has a problem, something is missing from <reportimage>..."},
        {"no height", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 0, 64, 300), false, false, false,
         "64 Parse data has a problem, something is missing from <reportimage>..."},
        {"no size", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 0, 300), false, false, false,
         "64 Parse data has a problem, something is missing from <reportimage>..."},
        {"no name", ReportImage("none", "", OS_IMAGEFORMAT_GRAY8, 16, 4, 64, 300), false, false, false,
         "64 Parse data has a problem, something is missing from <reportimage>..."},
        {"unknown compression", ReportImage("lzw", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 64, 300), false, false, false,
         "64 Parse data has a problem, something is missing from <reportimage>..."},
        {"file and keep view", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 64, 300), true, true, false, "64 Flag error..."},
        {"file and temporary", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 64, 300), true, false, true, "64 Flag error..."},
        {"size past the block", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 80, 300), false, false, false,
         "64 imagesize exceeds the input block...<"},
        {"size short of the rows", ReportImage("none", Out("in.raw"), OS_IMAGEFORMAT_GRAY8, 16, 4, 63, 300), false, false, false,
         "64 imagesize too small for the rows..."},
    };
    // One table for three kinds of refusal: a description with something missing, flags that
    // exclude each other, and a size that does not suit the data. For the last, 80 is more than
    // the 64 bytes in the file, and 63 is one less than the rows need.
    for (const auto &c : acases)
    {
        LogCapture log(s_u32Log);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, osimage.Create(Out("out.pdf").c_str(), c.strReport.c_str(), c.blTemporary, c.blKeepView, OS_IMAGEFILEFORMAT_AUTO,
                                                 OS_IMAGEMULTIPAGE_SINGLE, c.blFileOutput, false, 0, "", "", "", false))
            << c.szName;
        bool blFound = false;
        for (const std::string &str : log.Lines())
        {
            // rfind with position 0 can match only at the start of the line, which makes it a test
            // for a prefix.
            blFound = blFound || str.rfind(c.szLine, 0) == 0;
        }
        EXPECT_TRUE(blFound) << c.szName;
        EXPECT_FALSE(Exists(Out("out.pdf"))) << c.szName;
    }
}

TEST_F(PdfrasWrite, BlockOutputPastItsRoomFailsAndLeavesNoFile)
{
    // A tiny image with the longest metadata the packet takes: the document
    // outgrows image size + 65,536 bytes.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 4, 4);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 4, 4);
    COsImage osimage;
    // In base64 48,855 bytes become 65,140 characters. The room is 16 + 65,536 = 65,552 bytes, so
    // 412 are left for the packet's frame, the pixels and the PDF's own objects, which is too
    // little.
    osimage.SetMetadata(std::string(48855, 'm').c_str());
    LogCapture log(s_u32Log);
    EXPECT_EQ(OS_STS_FAILURE, Create(osimage, Out("long.pdf"), strReport));
    // The failure is noticed twice and both lines are wanted: the block cannot grow, and the
    // document is then given up as incomplete.
    EXPECT_TRUE(log.Contains("64 OsMemSharedRemap failed..."));
    bool blFound = false;
    for (const std::string &str : log.Lines())
    {
        blFound = blFound || str.rfind("1 PDF/raster output refused, the document is incomplete...<" + Out("long.pdf") + ">", 0) == 0;
    }
    EXPECT_TRUE(blFound);
    EXPECT_FALSE(Exists(Out("long.pdf")));
    // The same in file output fits.
    EXPECT_EQ(OS_STS_SUCCESS, Create(osimage, Out("long.pdf"), strReport, true));
    // The object still holds the long metadata from the failed call, so this is the same document
    // written to a file, where the limit of the block does not apply. It also shows that the
    // object can be used again after a failure.
    ExpectQpdfClean(Out("long.pdf"));
}

TEST_F(PdfrasWrite, FailedFileWriteLeavesNoFileUnderTheName)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 200, 100);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_RGB24, 200, 100);
    // With an older file under the name, the test can tell a failed write that leaves the name
    // alone from one that has already emptied or removed the file.
    WriteText(Out("old.pdf"), "an older file of the name");
    // In a child with a file size limit below the document's size.
    const pid_t pid = fork();
    // The size limit set in the child applies to a whole process, so it would hit the files of the
    // later tests if it were set in this one.
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // The pixels alone are 200 x 100 x 3 = 60,000 bytes, so the limit of 20,000 is reached in
        // the middle of the image.
        struct rlimit rl = {20000, 20000};
        setrlimit(RLIMIT_FSIZE, &rl);
        COsImage osimage;
        const EOSSTS eossts = Create(osimage, Out("old.pdf"), strReport, true);
        // _exit leaves without running destructors or exit handlers, so the child does not delete
        // the temporary folders that the parent still needs. The result travels back as the exit
        // status, 0 for the expected failure.
        _exit(eossts == OS_STS_FAILURE ? 0 : 1);
    }
    int iStatus = 0;
    // The wait has a limit, so a child that hangs fails the test and does not block the whole run.
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ("an older file of the name", ReadWholeFile(Out("old.pdf")));
    // The exact list of names is compared, which catches a left-over file whatever it is called.
    EXPECT_EQ((std::vector<std::string>{"in.raw", "old.pdf"}), ListFolder(m_tempdir.Path())) << "no temporary file is left";
}

TEST_F(PdfrasWrite, LibraryThatStopsEarlyFailsTheCall)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 40, 40);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 40, 40);
    // Stays set for both turns of the loop. The call must fail even though neither memory nor disk
    // ran short, so the result has to depend on what the library reports at the end of the
    // document.
    ScopedEnv env("PDFRAS_FAULT", "short:500");
    // Block and file output finish the document in different ways, so each has to show that it
    // leaves no file.
    for (bool blFileOutput : {false, true})
    {
        LogCapture log(s_u32Log);
        COsImage osimage;
        EXPECT_EQ(OS_STS_FAILURE, Create(osimage, Out("short.pdf"), strReport, blFileOutput)) << blFileOutput;
        EXPECT_TRUE(log.Contains("1 pdfr_encoder_end_document failed, the document is incomplete...")) << blFileOutput;
        EXPECT_FALSE(Exists(Out("short.pdf"))) << blFileOutput;
    }
}

TEST_F(PdfrasWrite, KeepViewHoldsTheDocument)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 50, 20);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 50, 20);
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("kept.pdf"), strReport, false, true));
    uint64_t u64Size = 0;
    // A null buffer of length 0 asks only for the size, which is then used for the buffer of the
    // second call.
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(nullptr, 0, 0, &u64Size));
    std::vector<uint8_t> vec(u64Size);
    uint64_t u64Got = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(vec.data(), 0, vec.size(), &u64Got));
    EXPECT_EQ(0, memcmp(vec.data(), "%PDF-", 5));
    osimage.Close(false, false, false);
    // The file is read after Close, and the bytes handed out while the view was kept must be the
    // same ones.
    EXPECT_EQ(vec, ReadBytes(Out("kept.pdf")));
    ExpectQpdfClean(Out("kept.pdf"));
}

TEST_F(PdfrasWrite, MetadataIsBase64InTheXmpPacket)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 3, 3);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 3, 3);
    COsImage osimage;
    // The text holds characters that XML would need escaped. Base64 avoids that: the nine bytes
    // fall into <a>, &"< and /a>, which become PGE+, JiI8 and L2E+, twelve characters with no
    // padding.
    osimage.SetMetadata("<a>&\"</a>");
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("m.pdf"), strReport));
    const std::string str = ReadWholeFile(Out("m.pdf"));
    // Spelled out in full because the packet is searched for as one piece: a changed attribute,
    // order or blank in the writer's text makes the test fail.
    const std::string strPacket =
        "<?xpacket begin=\"?\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpdata xmlns:x=\"adobe:ns:meta/\">"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns:twaindirect=\"http://www.twaindirect.org/twaindirect\">"
        "<rdf:Description rdf:about=\"http://www.twaindirect.org/twaindirect#metadata\"><twaindirect:metadata>PGE+JiI8L2E+</twaindirect:metadata>"
        "</rdf:Description></rdf:RDF></x:xmpdata><?xpacket end=\"w\"?>";
    EXPECT_NE(std::string::npos, str.find(strPacket));
    if (NeedTool("xmllint", "libxml2-utils"))
    {
        // The expected text itself goes through the parser. As it was found unchanged in the file,
        // this shows that the packet in the document is well-formed.
        WriteText(Out("packet.xml"), strPacket);
        EXPECT_EQ(0, RunTool("xmllint --noout " + Quote(Out("packet.xml"))));
    }
    // The metadata stays for the next document of the object; a file without
    // any is written but not read back.
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("m2.pdf"), strReport));
    EXPECT_NE(std::string::npos, ReadWholeFile(Out("m2.pdf")).find("PGE+JiI8L2E+"));
    // A null pointer clears what the object had kept, so the next document has no trace of the
    // metadata, not even the namespace name.
    osimage.SetMetadata(nullptr);
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("none.pdf"), strReport));
    EXPECT_EQ(std::string::npos, ReadWholeFile(Out("none.pdf")).find("twaindirect"));
    LogCapture log(s_u32Log);
    char szReport[2048];
    COsImage osimageRead;
    // The last argument is optional: null is passed for the file format when the caller does not
    // want it.
    EXPECT_EQ(OS_STS_FAILURE, osimageRead.Open(Out("none.pdf").c_str(), szReport, sizeof(szReport), nullptr));
    EXPECT_TRUE(log.Contains("1 Couldn't find the metadata..."));
    EXPECT_TRUE(log.Contains("64 ParsePdfrasterHeader failed..."));
}

TEST_F(PdfrasWrite, LongestMetadataFitsThePacketOneMoreDoesNot)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 2, 2);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 2, 2);
    // The two sizes lie on either side of the limit. 48,855 is 3 x 16,285 and gives 65,140 base64
    // characters; one byte more begins a new group of four and needs 65,144.
    for (size_t sizet : {48855u, 48856u})
    {
        LogCapture log(s_u32Log);
        COsImage osimage;
        osimage.SetMetadata(std::string(sizet, 'm').c_str());
        // Too much metadata does not fail the call: the document is written without it and the log
        // says so. Callers that depend on reading the file back have to watch the length
        // themselves.
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("limit.pdf"), strReport, true)) << sizet;
        const bool blFits = sizet == 48855;
        // "bW1t" is the base64 form of "mmm", so the search finds the element only if it is really
        // followed by the start of the text.
        EXPECT_EQ(blFits, ReadWholeFile(Out("limit.pdf")).find("<twaindirect:metadata>bW1t") != std::string::npos) << sizet;
        EXPECT_EQ(!blFits, log.Contains("1 page metadata too long for the XMP packet, the page has none..." + std::to_string(sizet))) << sizet;
        ExpectQpdfClean(Out("limit.pdf"));
    }
}

TEST_F(PdfrasWrite, MetadataUpToTheStatedSizeReadsBack)
{
    // One row of 3000 RGB pixels is 9000 bytes and, at 300 dpi, 12,000 units wide, the two numbers
    // expected at the end.
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 3000, 1);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_RGB24, 3000, 1);
    std::string strMetadata = TwainMetadata("none", OS_IMAGEFORMAT_RGB24, 3000, 1, 300);
    // Fills the text up to the limit inside the root element, just before its closing tag, so it
    // stays well-formed. The 17 is the length of the note's two tags, 8 and 9 characters.
    strMetadata.insert(strMetadata.size() - strlen("</twaindirect:twaindirect>"),
                       "<s:note>" + std::string(OS_IMAGE_PDFMETADATAREADABLE - strMetadata.size() - 17, 'n') + "</s:note>");
    // Guards the sum above: if the tags or the helper's text change, the test stops here and does
    // not quietly test some other length.
    ASSERT_EQ(OS_IMAGE_PDFMETADATAREADABLE, strMetadata.size());
    COsImage osimage;
    osimage.SetMetadata(strMetadata.c_str());
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("big.pdf"), strReport));
    char szReport[2048];
    COsImage osimageRead;
    ASSERT_EQ(OS_STS_SUCCESS, osimageRead.Open(Out("big.pdf").c_str(), szReport, sizeof(szReport), nullptr));
    EXPECT_EQ("9000", Value(szReport, "imagesize"));
    EXPECT_EQ("12000", Value(szReport, "imagewidth"));
}

// ---------------------------------------------------------------------------
// Encryption

std::string PasswordSettings(const std::string &a_strType, const std::string &a_strUser, const std::string &a_strOwner)
{
    // Only the user password is in CDATA, so only it may hold characters such as the & in "us&er";
    // the owner password must be free of & and <. Either may be empty, which leaves its element in
    // place without a value.
    return "<encryption><name>archive</name><profile>p1</profile><type>" + a_strType + "</type><passwordUser><![CDATA[" + a_strUser +
           "]]></passwordUser><passwordOwner>" + a_strOwner + "</passwordOwner></encryption>";
}

TEST_F(PdfrasWrite, PasswordEncryptionIsAes256Revision6)
{
    ASSERT_TRUE(NeedTool("qpdf", "qpdf"));
    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 64, 48);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_RGB24, 64, 48);
    WritePnm(Out("ref.pnm"), px, true);
    // Both positions of the metadata switch are tested, because it changes what stays readable in
    // the file while the rest must be the same.
    for (const char *szMeta : {"0", "1"})
    {
        SCOPED_TRACE(szMeta);
        // Set before the COsImage is built and dropped at the end of the turn, so the two cases do
        // not mix.
        CfgValue cfgMeta(OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA, szMeta);
        const bool blMeta = szMeta[0] == '1';
        COsImage osimage;
        osimage.SetMetadata(TwainMetadata("none", OS_IMAGEFORMAT_RGB24, 64, 48, 300).c_str());
        LogCapture log(s_u32Log);
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("enc.pdf"), strReport, true, false, "", "", PasswordSettings("password", "us&er", "owner pw")));
        EXPECT_TRUE(log.Contains("4 <td> encryption: name=<archive> profile=<p1> type=<password>"));
        EXPECT_TRUE(log.Contains("4 <td> encryption passwords: user=true owner=true"));
        // The log may say that passwords were given, as user=true and owner=true do, but must not
        // show their text in any line.
        for (const std::string &str : log.Lines())
        {
            EXPECT_EQ(std::string::npos, str.find("us&er")) << str;
            EXPECT_EQ(std::string::npos, str.find("owner pw")) << str;
        }
        ExpectQpdfClean(Out("enc.pdf"), "us&er");
        const std::string strShow = Tool("qpdf --show-encryption --password='us&er' " + Quote(Out("enc.pdf")));
        EXPECT_NE(std::string::npos, strShow.find("R = 6")) << strShow;
        // As 32 bits -3644 is 0xFFFFF1C4, the same four bytes the certificate test finds behind
        // its seed. In the PDF permission bits 0x004 allows printing and 0x100 filling in forms,
        // which are the two lines marked "allowed" below; high resolution printing, 0x800, is not
        // set.
        EXPECT_NE(std::string::npos, strShow.find("P = -3644")) << strShow;
        for (const char *szLine : {"extract for accessibility: not allowed", "extract for any purpose: not allowed", "print low resolution: allowed",
                                   "print high resolution: not allowed", "modify document assembly: not allowed", "modify forms: allowed",
                                   "modify annotations: not allowed", "modify other: not allowed", "modify anything: not allowed",
                                   "stream encryption method: AESv3", "file encryption method: AESv3"})
        {
            EXPECT_NE(std::string::npos, strShow.find(szLine)) << szLine << "\n" << strShow;
        }
        int iRc = 0;
        Tool("qpdf --check --password=wrong " + Quote(Out("enc.pdf")), &iRc);
        // qpdf ends with 2 on errors, so a plain check for "not 0" would be weaker: it would also
        // take the status that only reports warnings.
        EXPECT_EQ(2, iRc) << "a wrong password is refused";
        Tool("qpdf --check --password='owner pw' " + Quote(Out("enc.pdf")), &iRc);
        EXPECT_EQ(0, iRc) << "the owner password opens it";
        // Removes the encryption first, so that the comparison of pixels tests the decrypted image
        // stream itself.
        ASSERT_EQ(0, RunTool("qpdf --decrypt --password='us&er' " + Quote(Out("enc.pdf")) + " " + Quote(Out("dec.pdf"))));
        ASSERT_EQ(0, RunTool("pdfimages -png " + Quote(Out("dec.pdf")) + " " + Quote(Out("d"))));
        EXPECT_EQ("0", Tool("compare -metric AE " + Quote(Out("d-000.png")) + " " + Quote(Out("ref.pnm")) + " null:"));
        const std::string strFile = ReadWholeFile(Out("enc.pdf"));
        // With the switch at 0 the XMP packet has to be found in clear text, with 1 it must not
        // be. The /EncryptMetadata entry is checked too, because a reader needs it to derive the
        // right key.
        EXPECT_EQ(!blMeta, strFile.find("twaindirect:metadata") != std::string::npos) << "the metadata switch";
        EXPECT_NE(std::string::npos, strFile.find(blMeta ? "/EncryptMetadata true" : "/EncryptMetadata false"));
        EXPECT_EQ(std::string::npos, strFile.find("Vexor Tarvin")) << "strings are encrypted";
        // Open does not hand out encrypted bytes as an image.
        char szReport[2048];
        COsImage osimageRead;
        EXPECT_EQ(OS_STS_FAILURE, osimageRead.Open(Out("enc.pdf").c_str(), szReport, sizeof(szReport), nullptr));
    }
}

TEST_F(PdfrasWrite, EncryptionSettingsThatEncryptNothing)
{
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 8, 8);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 8, 8);
    const struct
    {
        std::string strSettings;
        const char *szLine;
    } acases[] = {
        {PasswordSettings("password", "u", ""), "4 <td> encryption passwords: user=true owner=false"},
        {PasswordSettings("password", "", "o"), "4 <td> encryption passwords: user=false owner=true"},
        {PasswordSettings("Password", "u", "o"), "1 Unrecognized encryption profile type...<Password>"},
        {"<type>publicKey</type><publicKeyType>rsa2048</publicKeyType><publicKey>/x.pem</publicKey>", "1 Unrecognized encryption algorithm...<rsa2048>"},
        {"<type>publicKey</type><publicKeyType>AES256</publicKeyType><publicKey></publicKey>", "4 <td> encryption certificate: type=AES256 file="},
        {PasswordSettings("password", std::string(600, 'u'), "o"), "4 <td> encryption passwords: user=false owner=true"},
    };
    for (const auto &c : acases)
    {
        LogCapture log(s_u32Log);
        COsImage osimage;
        // None of these settings fails the call. The document is written without encryption, so a
        // caller learns only from the log that its settings had no effect.
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("plain.pdf"), strReport, false, false, "", "", c.strSettings)) << c.szLine;
        EXPECT_TRUE(log.Contains(c.szLine)) << c.szLine;
        EXPECT_EQ(std::string::npos, ReadWholeFile(Out("plain.pdf")).find("/Encrypt")) << c.szLine;
        for (const std::string &str : log.Lines())
        {
            // The 600 characters are all the same letter, so five in a row would show up even if
            // only part of the password were logged. That password counts as not given, hence
            // user=false in the last case.
            EXPECT_EQ(std::string::npos, str.find("uuuuu")) << "a password that does not fit is not logged either";
        }
    }
}

// A self-signed certificate and key for the tests, and its PKCS #12 file.
struct TestCertificate
{
    // The paths lie in the caller's temporary folder and the files vanish with it, so the object
    // must not be used after that folder is gone.
    std::string strCert, strKey, strP12;
    TestCertificate(const TempDir &a_tempdir, const std::string &a_strPassword)
        : strCert(a_tempdir.File("cert.pem")), strKey(a_tempdir.File("key.pem")), strP12(a_tempdir.File("sign.p12"))
    {
        // -nodes leaves the key without a passphrase, so the decryption in the certificate test
        // can run unattended. The name in -subj is the one ExpectSignatureValid looks for, so the
        // two must change together.
        EXPECT_EQ(0, RunTool("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj '/CN=Vellum test signer' -keyout " + Quote(strKey) +
                             " -out " + Quote(strCert) + " >/dev/null 2>&1"));
        // Packs the same key and certificate into the one file the signing calls take. The
        // password goes into the command without quotes, so it must be a plain word.
        EXPECT_EQ(0, RunTool("openssl pkcs12 -export -inkey " + Quote(strKey) + " -in " + Quote(strCert) + " -passout pass:" + a_strPassword +
                             " -out " + Quote(strP12) + " >/dev/null 2>&1"));
    }
};

// Writes two lower-case digits for each byte, high half first, which is the form openssl takes for
// -iv: 16 bytes become 32 digits.
std::string HexOf(const std::vector<uint8_t> &a_vec)
{
    static const char s_sz[] = "0123456789abcdef";
    std::string str;
    for (uint8_t u8 : a_vec)
    {
        str += s_sz[u8 >> 4];
        str += s_sz[u8 & 15];
    }
    return str;
}

std::vector<uint8_t> FromHex(const std::string &a_str)
{
    std::vector<uint8_t> vec;
    // Stops before an unpaired last digit, and an empty string gives an empty vector. A pair that
    // does not start like a number makes std::stoul throw.
    for (size_t i = 0; i + 1 < a_str.size(); i += 2)
    {
        vec.push_back((uint8_t)std::stoul(a_str.substr(i, 2), nullptr, 16));
    }
    return vec;
}

TEST_F(PdfrasWrite, CertificateEncryptionOpensWithTheRecipientsKey)
{
    // The method of this test is to rebuild the file key by hand with openssl: open the
    // recipients' envelope, hash its parts, and decrypt the image with the result. The library's
    // own code takes no part in the check.
    ASSERT_TRUE(NeedTool("openssl", "openssl"));
    TestCertificate cert(m_tempdir, "x");
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 40, 30);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 40, 30);
    for (const char *szMeta : {"0", "1"})
    {
        SCOPED_TRACE(szMeta);
        CfgValue cfgMeta(OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA, szMeta);
        COsImage osimage;
        LogCapture log(s_u32Log);
        const std::string strSettings = "<type>publicKey</type><publicKeyType>aes256</publicKeyType><publicKey>" + cert.strCert + "</publicKey>";
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("pub.pdf"), strReport, false, false, "", "", strSettings));
        EXPECT_TRUE(log.Contains("4 <td> encryption certificate: type=aes256 file=" + cert.strCert));
        const std::vector<uint8_t> vec = ReadBytes(Out("pub.pdf"));
        const std::string str(vec.begin(), vec.end());
        EXPECT_NE(std::string::npos, str.find("/Filter/Adobe.PubSec/SubFilter/adbe.pkcs7.s5"));
        const size_t sizetRecipients = str.find("/Recipients[<");
        ASSERT_NE(std::string::npos, sizetRecipients);
        // "/Recipients[<" is 13 characters long, so this is the first hex digit; the string runs
        // to the next '>'.
        const size_t sizetHex = sizetRecipients + 13;
        const std::vector<uint8_t> vecDer = FromHex(str.substr(sizetHex, str.find('>', sizetHex) - sizetHex));
        WriteBytes(Out("recipients.der"), vecDer);
        // Works only if the envelope was made for this certificate, because the private key beside
        // it is the one used to open it.
        ASSERT_EQ(0, RunTool("openssl cms -decrypt -inform DER -in " + Quote(Out("recipients.der")) + " -recip " + Quote(cert.strCert) + " -inkey " +
                             Quote(cert.strKey) + " -binary -out " + Quote(Out("seed.bin")) + " 2>&1"));
        std::vector<uint8_t> vecSeed = ReadBytes(Out("seed.bin"));
        ASSERT_EQ(24u, vecSeed.size()) << "20 bytes of seed and the permissions";
        // The permissions are stored with the most significant byte first: 0xFFFFF1C4, the value
        // that password encryption shows as -3644.
        EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF, 0xF1, 0xC4}), std::vector<uint8_t>(vecSeed.begin() + 20, vecSeed.end()));
        // The file key: SHA-256 of seed, envelope and, with plain metadata, four 0xFF.
        std::vector<uint8_t> vecKeyInput(vecSeed.begin(), vecSeed.begin() + 20);
        // The order counts, since a hash depends on it: seed, then the whole envelope as it stands
        // in the file, then the four bytes that are added only when the metadata is left in clear.
        vecKeyInput.insert(vecKeyInput.end(), vecDer.begin(), vecDer.end());
        if (szMeta[0] == '0')
        {
            vecKeyInput.insert(vecKeyInput.end(), 4, 0xFF);
        }
        WriteBytes(Out("keyinput.bin"), vecKeyInput);
        // With -r the digest comes first on the line, and cut keeps its 64 hex digits, the 32
        // bytes of an AES-256 key. The line break that stays is removed below, since the key is
        // put into another command.
        std::string strKey = Tool("openssl dgst -sha256 -r " + Quote(Out("keyinput.bin")) + " | cut -c1-64");
        while (!strKey.empty() && strKey.back() == '\n')
        {
            strKey.pop_back();
        }
        ASSERT_EQ(64u, strKey.size()) << strKey;
        // The image stream: IV, then the cipher text.
        const size_t sizetStream = Find(vec, "\r\nstream\r\n", Find(vec, "/ColorSpace")) + 10;
        const size_t sizetEnd = Find(vec, "\r\nendstream\r\n", sizetStream);
        // The first 16 bytes of the stream are the IV, one AES block. The 1200 pixel bytes fill 75
        // blocks exactly, so the padding adds a whole block, and the stream is 16 + 1216 = 1232
        // bytes long.
        const std::vector<uint8_t> vecIv(vec.begin() + (ptrdiff_t)sizetStream, vec.begin() + (ptrdiff_t)sizetStream + 16);
        WriteBytes(Out("cipher.bin"), std::vector<uint8_t>(vec.begin() + (ptrdiff_t)sizetStream + 16, vec.begin() + (ptrdiff_t)sizetEnd));
        ASSERT_EQ(0, RunTool("openssl enc -d -aes-256-cbc -K " + strKey + " -iv " + HexOf(vecIv) + " -in " + Quote(Out("cipher.bin")) + " -out " +
                             Quote(Out("plain.bin")) + " 2>&1"));
        // openssl removes the padding itself, so the output must be the pixels with nothing after
        // them.
        EXPECT_EQ(px.vec, ReadBytes(Out("plain.bin")));
    }
}

// ---------------------------------------------------------------------------
// Signing

void ExpectSignatureValid(const std::string &a_strPdf, uint64_t a_u64Size)
{
    // As in ExpectQpdfClean, the helper returns without the tool and leaves the rest of the test
    // to run.
    if (!NeedTool("pdfsig", "poppler-utils"))
    {
        return;
    }
    const std::string strOut = Tool("pdfsig " + Quote(a_strPdf));
    EXPECT_NE(std::string::npos, strOut.find("Signature Validation: Signature is Valid.")) << strOut;
    // This is the right answer for the test certificate: it is self-signed, so nobody vouches for
    // its issuer. The signature itself must still be valid, which is the line before.
    EXPECT_NE(std::string::npos, strOut.find("Certificate Validation: Certificate issuer isn't Trusted.")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("Signing Hash Algorithm: SHA-256")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("Signature Type: adbe.pkcs7.detached")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("Total document signed")) << strOut;
    EXPECT_NE(std::string::npos, strOut.find("Signer Certificate Common Name: Vellum test signer")) << strOut;
    // The second signed range has to end at the file size. Without that check, bytes added behind
    // the signature would go unnoticed.
    EXPECT_NE(std::string::npos, strOut.find("- " + std::to_string(a_u64Size) + "]")) << "the ranges reach the end of the file\n" << strOut;
}

TEST_F(PdfrasWrite, CallersSigningFileSignsTheWholeDocument)
{
    TestCertificate cert(m_tempdir, "s3cret");
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 100, 60);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 100, 60);
    COsImage osimage;
    LogCapture log(s_u32Log);
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("signed.pdf"), strReport, false, false, cert.strP12.c_str(), "s3cret"));
    EXPECT_TRUE(log.Contains("4 <td> digitalsignature: file=<" + cert.strP12 + "> pass=true"));
    // The log line above admits only that a password was given; here each line is searched for the
    // password itself.
    for (const std::string &str : log.Lines())
    {
        EXPECT_EQ(std::string::npos, str.find("s3cret")) << str;
    }
    ExpectQpdfClean(Out("signed.pdf"));
    std::vector<uint8_t> vec = ReadBytes(Out("signed.pdf"));
    ExpectSignatureValid(Out("signed.pdf"), vec.size());
    const std::string strOut = Tool("pdfsig " + Quote(Out("signed.pdf")));
    EXPECT_NE(std::string::npos, strOut.find("Signer full Distinguished Name: CN=Vellum test signer")) << strOut;
    const std::string strFile = ReadWholeFile(Out("signed.pdf"));
    // These entries are looked for as clear strings, which works because this document is signed
    // but not encrypted.
    for (const char *sz : {"/Name(TWAIN-Direct-on-TWAIN)", "/Location(PC)", "/Reason(Scanning)", "/ContactInfo(contact info)"})
    {
        EXPECT_NE(std::string::npos, strFile.find(sz)) << sz;
    }
    // One image byte changed: the signature no longer holds.
    const size_t sizetImage = Find(vec, "\r\nstream\r\n", Find(vec, "/ColorSpace")) + 10;
    // Flipping one bit in the sixth of 6000 pixel bytes keeps the length, so the signed ranges
    // still fit the file and the digest is the only thing that can fail.
    vec[sizetImage + 5] ^= 0x01;
    WriteBytes(Out("changed.pdf"), vec);
    EXPECT_NE(std::string::npos, Tool("pdfsig " + Quote(Out("changed.pdf"))).find("Signature Validation: Digest Mismatch.")) << Tool("pdfsig " + Quote(Out("changed.pdf")));
}

TEST_F(PdfrasWrite, SigningFailuresAndFallbacks)
{
    TestCertificate cert(m_tempdir, "pw");
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 10, 10);
    const std::string strReport = Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 10, 10);
    {
        // A caller's signing file that does not exist, sign switch 0: unsigned, no error.
        LogCapture log(s_u32Log);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("a.pdf"), strReport, false, false, Out("nothere.p12").c_str(), "pw"));
        EXPECT_EQ(std::string::npos, ReadWholeFile(Out("a.pdf")).find("/Type/Sig"));
        // A missing file of the caller's is passed over in silence: no line may begin with 1, the
        // number that starts the error lines expected elsewhere.
        for (const std::string &str : log.Lines())
        {
            EXPECT_NE('1', str[0]) << str;
        }
    }
    {
        // The sign switch without a configured file: logged, unsigned.
        LogCapture log(s_u32Log);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("b.pdf"), strReport, false, false, "", "", "", true));
        EXPECT_TRUE(log.Contains("1 Can't find PdfrasterPfxFile...<>"));
        EXPECT_EQ(std::string::npos, ReadWholeFile(Out("b.pdf")).find("/Type/Sig"));
    }
    {
        // A wrong password: no document, none left under the name.
        LogCapture log(s_u32Log);
        COsImage osimage;
        // Unlike a missing file, a wrong password fails the call. A file that was to be signed and
        // cannot be is not written unsigned.
        EXPECT_EQ(OS_STS_FAILURE, Create(osimage, Out("c.pdf"), strReport, true, false, cert.strP12.c_str(), "wrong"));
        EXPECT_TRUE(log.Contains("1 pdfr_signed_encoder_create failed, the signing file or its password is wrong..."));
        EXPECT_FALSE(Exists(Out("c.pdf")));
    }
    {
        // The configured file, its password in a file only its owner reads.
        CfgValue cfgFile(OS_CFGTAG_PDFRASTERPFXFILE00, cert.strP12);
        // The text ends with a line break while the password of the signing file is "pw" alone. As
        // the signature below is valid, the break is not taken as part of it.
        WriteText(Out("pw.txt"), "pw\n");
        ASSERT_EQ(0, chmod(Out("pw.txt").c_str(), 0600));
        // The prefix "file:" makes the setting a path to the password and not the password itself.
        // Both settings last until the end of this block.
        CfgValue cfgPassword(OS_CFGTAG_PDFRASTERPFXPASSWORD00, "file:" + Out("pw.txt"));
        COsImage osimage;
        LogCapture log(s_u32Log);
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("d.pdf"), strReport, false, false, "", "", "", true));
        EXPECT_TRUE(log.Contains("4 <td> digitalsignature: file=<" + cert.strP12 + "> pass=true"));
        ExpectSignatureValid(Out("d.pdf"), ReadBytes(Out("d.pdf")).size());
        // Readable by others: refused, nothing written.
        ASSERT_EQ(0, chmod(Out("pw.txt").c_str(), 0644));
        // Drops the lines of the successful call, so that the check below can only find what the
        // refused one has logged.
        log.Clear();
        EXPECT_EQ(OS_STS_FAILURE, Create(osimage, Out("e.pdf"), strReport, false, false, "", "", "", true));
        EXPECT_TRUE(log.Contains("1 PdfrasterPfxPassword file refused, it must be a file that only its owner can read...<" + Out("pw.txt") + ">"));
        EXPECT_FALSE(Exists(Out("e.pdf")));
    }
    {
        // Signed and encrypted together.
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS,
                  Create(osimage, Out("f.pdf"), strReport, false, false, cert.strP12.c_str(), "pw", PasswordSettings("password", "u", "o")));
        // Opened with the user password, the document must still pass the structure check with
        // both the signature and the encryption in it.
        ExpectQpdfClean(Out("f.pdf"), "u");
    }
}

TEST(PdfrasConfig, ClearSigningPasswordInAnIniOthersReadIsRefused)
{
    TempDir tempdir;
    // This is the configuration of the whole process and not one made for the test, so each value
    // loaded below has to be taken out again.
    COsCfgImpl *pimpl = g_poscfg->GetImpl();
    const struct
    {
        // Read permission for the group alone, 0640, is enough for a password in clear to be
        // dropped. A value with "file:" is kept even at 0644, because it gives away only where the
        // password is.
        mode_t mode;
        const char *szValue;
        const char *szKept;
    } acases[] = {{0644, "clear", ""}, {0640, "clear", ""}, {0600, "clear", "clear"}, {0644, "file:/etc/vellum/pfx.pass", "file:/etc/vellum/pfx.pass"}};
    for (const auto &c : acases)
    {
        const std::string strIni = tempdir.File("const.ini");
        // The second setting in the same file is the control: it must arrive in all the cases,
        // which shows that one value is dropped and not the whole file.
        WriteText(strIni, std::string("[dsIdentity]\nPdfrasterPfxPassword00=") + c.szValue + "\nPdfrasterPfxFile00=/x.p12\n");
        ASSERT_EQ(0, chmod(strIni.c_str(), c.mode));
        LogCapture log(s_u32Log);
        EXPECT_EQ(OS_STS_SUCCESS, COsCfgImpl::LoadIni(pimpl, strIni.c_str(), pimpl->m_szFileData));
        EXPECT_STREQ(c.szKept, g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXPASSWORD00)) << std::oct << c.mode;
        // An empty szKept marks the cases that are refused, and the warning must appear in exactly
        // those.
        EXPECT_EQ(c.szKept[0] == 0, log.Contains("1 PdfrasterPfxPassword00 in clear in a file that others can read, ignored...<" + strIni + ">"));
        EXPECT_STREQ("/x.p12", g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXFILE00));
        for (const std::string &str : log.Lines())
        {
            EXPECT_EQ(std::string::npos, str.find("clear\n")) << str;
        }
        // Clears both values for the next case and for the tests that follow. A left-over signing
        // file would otherwise be found by a test that expects none to be configured.
        pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXPASSWORD00, "");
        pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXFILE00, "");
    }
}

// ---------------------------------------------------------------------------
// Reading files that the writer did not write

class PdfrasRead : public ::testing::Test
{
protected:
    // There is no PdfrasInstall in this fixture, so the libraries are not loaded, and the files
    // that Open accepts here are read without them.
    TempDir m_tempdir;

    // A file of the reader's kind: a head, the image stream, the metadata, a tail.
    std::string File(const std::string &a_strName, const std::string &a_strHead, size_t a_sizetImage, const std::string &a_strMetadata,
                     const std::string &a_strTail = "trailer\r\n<</Size 1>>\r\n%%EOF\r\n")
    {
        // Puts the line breaks exactly where the search patterns want them, "\r\nstream\r\n"
        // before the image and "\r\nendstream\r\n" after it. The rest is not a complete PDF: there
        // are no objects to follow, only the marks that Open looks for.
        std::string str = a_strHead + "\r\nstream\r\n" + std::string(a_sizetImage, 'i') + "\r\nendstream\r\nendobj\r\n" + a_strMetadata + a_strTail;
        WriteText(m_tempdir.File(a_strName), str);
        return m_tempdir.File(a_strName);
    }

    EOSSTS Open(const std::string &a_strPath, std::string *a_pstrReport = nullptr, COsImage *a_posimage = nullptr)
    {
        // Starts empty, so that a caller who asks for the report after a failed call gets a string
        // with an end.
        char szReport[4096] = "";
        COsImage osimage;
        // A test that goes on to ask for header or image data passes its own object. Otherwise the
        // local one is used, and the open file ends with it on return.
        const EOSSTS eossts = (a_posimage ? *a_posimage : osimage).Open(a_strPath.c_str(), szReport, sizeof(szReport), nullptr);
        if (a_pstrReport)
        {
            *a_pstrReport = szReport;
        }
        return eossts;
    }
};

std::string Plain(const std::string &a_strCompression, const std::string &a_strFormat, const std::string &a_strWidth, const std::string &a_strHeight,
                  const std::string &a_strResolution = "300")
{
    // Width, height and resolution are strings, so the tests can pass values no number type would
    // hold, such as "-5". An empty compression or resolution leaves out its element altogether,
    // which is another case than an element with no content.
    std::string str = "<twaindirect:twaindirect>";
    if (!a_strCompression.empty())
    {
        str += "<s:compression>" + a_strCompression + "</s:compression>";
    }
    if (!a_strResolution.empty())
    {
        str += "<n:resolution>" + a_strResolution + "</n:resolution>";
    }
    str += "<n:pixelWidth>" + a_strWidth + "</n:pixelWidth><n:pixelHeight>" + a_strHeight + "</n:pixelHeight><s:pixelFormat><![CDATA[" + a_strFormat +
           "]]></s:pixelFormat></twaindirect:twaindirect>";
    return str;
}

TEST_F(PdfrasRead, HeaderLengthAndImageSizeFromThePatterns)
{
    // The stream keyword's match at offset 700: header length 710, 10,000 image bytes.
    std::string strHead = "%PDF-1.7\r\n5 0 obj\r\n<</ColorSpace/DeviceGray";
    // Pads the head to exactly 700 bytes, so the pattern starts there and the data 10 bytes later,
    // at 710. The head must be shorter than 700, or the subtraction wraps around.
    strHead += std::string(700 - strHead.size(), ' ');
    std::string strReport;
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Open(File("a.pdf", strHead, 10000, Plain("none", "gray8", "100", "100")), &strReport, &osimage));
    uint64_t u64 = 0;
    // Both sizes are asked for with a null buffer, so the positions found by Open are tested
    // without reading any data.
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetHeaderData(nullptr, 0, &u64));
    EXPECT_EQ(710u, u64);
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(nullptr, 0, 0, &u64));
    EXPECT_EQ(10000u, u64);
    EXPECT_EQ("gray_8", Value(strReport, "imageformat"));
    EXPECT_EQ("300_dpi", Value(strReport, "imageresolutionx"));
    // 100 pixels at 300 dpi are 100 x 1200 / 300 = 400 units.
    EXPECT_EQ("400", Value(strReport, "imagewidth"));
}

TEST_F(PdfrasRead, Refusals)
{
    const std::string strHead = "%PDF-1.7\r\n<</ColorSpace/DeviceRGB>>";
    const struct
    {
        // Each case is meant to be wrong in one respect. Where the size matters the image has the
        // bytes its rows need, so 8 x 3 bitonal pixels come with 3 bytes, and the refusal can come
        // only from the value named.
        const char *szName;
        std::string strHead;
        size_t sizetImage;
        std::string strMetadata;
        std::string strTail;
        const char *szLine;
    } acases[] = {
        {"ColorSpace after 4096", "%PDF-1.7\r\n" + std::string(4100, ' ') + "/ColorSpace", 10, Plain("none", "rgb24", "1", "1"), "",
         "1 Couldn't find the stream..."},
        {"no metadata", strHead, 10, "", "", "1 Couldn't find the metadata..."},
        {"empty metadata", strHead, 10, "<twaindirect:twaindirect></twaindirect:twaindirect>", "", "1 Grabbing the metadata failed..."},
        {"capital format", strHead, 3, Plain("none", "BW1", "8", "3"), "", "1 unrecognized pixelFormat: <BW1>"},
        {"unknown compression", strHead, 3, Plain("lzw", "gray8", "1", "3"), "", "1 unrecognized compression: <lzw>"},
        {"missing compression", strHead, 3, Plain("", "gray8", "1", "3"), "", "1 compression missing from the metadata..."},
        {"huge width", strHead, 3, Plain("none", "gray8", "4000000000", "1"), "", "1 unreasonable n:pixelWidth: <4000000000>"},
        {"signed width", strHead, 3, Plain("none", "gray8", "-5", "1"), "", "1 unreasonable n:pixelWidth: <-5>"},
        {"huge resolution", strHead, 3, Plain("none", "gray8", "1", "1", "99999999"), "", "1 unreasonable n:resolution: <99999999>"},
        {"rows past the stream", strHead, 299, Plain("none", "rgb24", "10", "10"), "", "1 image stream too short for its rows...10 x 10, 299 bytes"},
        {"encrypted", strHead, 3, Plain("none", "gray8", "1", "3"), "trailer\r\n<</Encrypt 9 0 R>>\r\n", "1 encrypted PDF/raster files are not read...<"},
    };
    // The row check is placed one byte below its limit: 10 x 10 RGB pixels need 300 bytes and the
    // stream has 299.
    for (const auto &c : acases)
    {
        LogCapture log(s_u32Log);
        // An empty tail in the table means the usual one of File, not a file without any. Only the
        // encrypted case brings its own, as the /Encrypt entry has to stand in the trailer.
        const std::string strPath =
            c.strTail.empty() ? File("r.pdf", c.strHead, c.sizetImage, c.strMetadata) : File("r.pdf", c.strHead, c.sizetImage, c.strMetadata, c.strTail);
        EXPECT_EQ(OS_STS_FAILURE, Open(strPath)) << c.szName;
        bool blFound = false;
        for (const std::string &str : log.Lines())
        {
            blFound = blFound || str.rfind(c.szLine, 0) == 0;
        }
        EXPECT_TRUE(blFound) << c.szName;
        // Whatever the reason, the same closing line must follow, so the specific line above is
        // the only one that tells the cases apart.
        EXPECT_TRUE(log.Contains("64 ParsePdfrasterHeader failed...")) << c.szName;
    }
}

TEST_F(PdfrasRead, FileCutShortAfterOpenGivesAFailureAnswer)
{
    const std::string strPath = File("cut.pdf", "%PDF-1.7\r\n<</ColorSpace/DeviceGray>>", 20000, Plain("none", "gray8", "200", "100"));
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Open(strPath, nullptr, &osimage));
    // The file is cut only after Open has accepted it. The sizes held by the object, 200 x 100 =
    // 20,000 bytes, then no longer match the 5000 left on disk.
    ASSERT_EQ(0, truncate(strPath.c_str(), 5000));
    std::vector<uint8_t> vec(20000);
    uint64_t u64Got = 0;
    LogCapture log(s_u32Log);
    // The answer must be a clear failure and not a short read or a crash, although part of the
    // data asked for is still there.
    EXPECT_EQ(OS_STS_FAILURE, osimage.GetImageData(vec.data(), 0, vec.size(), &u64Got));
    EXPECT_TRUE(log.Contains("64 image data passes the end of the file...<" + strPath + ">"));
    osimage.Close(false, false, false);
}

TEST_F(PdfrasRead, PlainElementAndMissingResolution)
{
    std::string strReport;
    // Lower-case rgb24 sets rgb_24; no resolution element gives 0, which Open describes at 1.
    ASSERT_EQ(OS_STS_SUCCESS,
              Open(File("p.pdf", "%PDF-1.7\r\n<</ColorSpace/DeviceRGB>>", 30, Plain("none", "rgb24", "5", "2", "")), &strReport));
    EXPECT_EQ("rgb_24", Value(strReport, "imageformat"));
    EXPECT_EQ("0_dpi", Value(strReport, "imageresolutionx"));
}

TEST_F(PdfrasRead, FirstEndOfStreamInTheTailIsTheImagesEnd)
{
    // The image ends before the last 4,096 bytes; another stream ends inside them.
    const std::string strOther = "9 0 obj\r\n<</Length 5000>>\r\nstream\r\n" + std::string(5000, 'o') + "\r\nendstream\r\nendobj\r\n";
    std::string strHead = "%PDF-1.7\r\n<</ColorSpace/DeviceGray>>";
    // In numbers: the real image is the 100 bytes from offset 46, and the 5000 bytes of the other
    // stream start at offset 202. The last 4,096 bytes begin inside that stream, so its end is the
    // first one found, and the image size becomes 202 + 5000 - 46 = 5156.
    std::string str = strHead + "\r\nstream\r\n" + std::string(100, 'i') + "\r\nendstream\r\nendobj\r\n" + strOther + std::string(200, ' ') +
                      "\r\nendstream\r\n" + Plain("none", "gray8", "10", "10") + "trailer\r\n";
    WriteText(m_tempdir.File("t.pdf"), str);
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Open(m_tempdir.File("t.pdf"), nullptr, &osimage));
    uint64_t u64 = 0;
    ASSERT_EQ(OS_STS_SUCCESS, osimage.GetImageData(nullptr, 0, 0, &u64));
    // The image size reaches to the end of that other stream.
    EXPECT_EQ(str.find(std::string(5000, 'o')) + 5000 - (strHead.size() + 10), u64);
}

// ---------------------------------------------------------------------------
// The reader library, against pdfimages

TEST_F(PdfrasWrite, ReaderLibraryReadsWhatPdfimagesSees)
{
    const std::string strLibrary = m_install.Library("pdfras_reader.so");
    // RTLD_NOW resolves all the library's symbols at once, so a missing one shows up here and not
    // in the middle of a call. RTLD_LOCAL keeps its names out of the lookups of other libraries.
    void *h = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    // dlsym knows nothing of types, so these casts have to agree with the declarations in the
    // reader's header. If a signature changes there, the compiler will not notice it here.
    auto pfnCreate = (PdfrasReader * (*)(int, const char *)) dlsym(h, "pdfrasread_create");
    auto pfnWidth = (int (*)(PdfrasReader *, int))dlsym(h, "pdfrasread_page_width");
    auto pfnHeight = (int (*)(PdfrasReader *, int))dlsym(h, "pdfrasread_page_height");
    auto pfnDpi = (double (*)(PdfrasReader *, int))dlsym(h, "pdfrasread_page_horizontal_dpi");
    auto pfnFormat = (int (*)(PdfrasReader *, int))dlsym(h, "pdfrasread_page_format");
    auto pfnCompression = (int (*)(PdfrasReader *, int, int))dlsym(h, "pdfrasread_strip_compression");
    auto pfnRead = (size_t(*)(PdfrasReader *, int, int, uint8_t *, size_t))dlsym(h, "pdfrasread_read_raw_strip");
    auto pfnDestroy = (void (*)(PdfrasReader *))dlsym(h, "pdfrasread_destroy");
    ASSERT_TRUE(pfnCreate && pfnWidth && pfnHeight && pfnDpi && pfnFormat && pfnCompression && pfnRead && pfnDestroy);

    const Pixels px = MakePixels(OS_IMAGEFORMAT_RGB24, 90, 40);
    WritePnm(Out("r.pnm"), px, true);
    ASSERT_EQ(0, RunTool("convert " + Quote(Out("r.pnm")) + " " + Quote(Out("r.jpg"))));
    const std::vector<uint8_t> vecJpeg = ReadBytes(Out("r.jpg"));
    const struct
    {
        const char *szCompression;
        std::vector<uint8_t> vec;
        // The code that the reader library gives for the strip: 0 for plain pixels, 1 for JPEG.
        int iCompression;
    } acases[] = {{"none", px.vec, 0}, {"jpeg", vecJpeg, 1}};
    for (const auto &c : acases)
    {
        const std::string strReport = Input("in.raw", c.vec, c.szCompression, OS_IMAGEFORMAT_RGB24, 90, 40, 200);
        COsImage osimage;
        ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("lib.pdf"), strReport));
        // The expected width and height come from pdfimages and not from the test's own numbers,
        // so the library is measured against an independent reader.
        const ListedImage li = PdfImagesList(Out("lib.pdf"));
        PdfrasReader *preader = pfnCreate(1, Out("lib.pdf").c_str());
        ASSERT_NE(nullptr, preader);
        EXPECT_EQ(li.iWidth, pfnWidth(preader, 0));
        EXPECT_EQ(li.iHeight, pfnHeight(preader, 0));
        EXPECT_DOUBLE_EQ(200.0, pfnDpi(preader, 0));
        EXPECT_EQ(3, pfnFormat(preader, 0));
        EXPECT_EQ(c.iCompression, pfnCompression(preader, 0, 0));
        // Pages count from 0 and the file has one, so page 1 is out of range and answers -1.
        EXPECT_EQ(-1, pfnWidth(preader, 1));
        // With a null buffer the function returns the size needed. The second call must fill
        // exactly that, and a buffer one byte too small gives 0 rather than a part of the strip.
        std::vector<uint8_t> vec(pfnRead(preader, 0, 0, nullptr, 0));
        ASSERT_EQ(vec.size(), pfnRead(preader, 0, 0, vec.data(), vec.size()));
        EXPECT_EQ(0u, pfnRead(preader, 0, 0, vec.data(), vec.size() - 1));
        if (c.iCompression == 1)
        {
            ASSERT_EQ(0, RunTool("pdfimages -j " + Quote(Out("lib.pdf")) + " " + Quote(Out("lj"))));
            EXPECT_EQ(ReadBytes(Out("lj-000.jpg")), vec);
        }
        else
        {
            EXPECT_EQ(px.vec, vec);
        }
        // Done before the next turn writes a new document under the same name.
        pfnDestroy(preader);
    }
    // An encrypted file is not read.
    COsImage osimage;
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimage, Out("enc.pdf"), Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_RGB24, 90, 40), false, false, "", "",
                                     PasswordSettings("password", "u", "o")));
    // Both an encrypted and a missing file give a null reader, so a caller cannot tell the two
    // apart from the result.
    EXPECT_EQ(nullptr, pfnCreate(1, Out("enc.pdf").c_str()));
    EXPECT_EQ(nullptr, pfnCreate(1, Out("nothere.pdf").c_str()));
    // Comes last, because the function pointers and any reader still open would be worthless once
    // the library is gone.
    dlclose(h);
}

// Files whose encryption hides behind a later "trailer", or whose media box
// gives no finite resolution, are refused by the reader library.
TEST_F(PdfrasWrite, ReaderLibraryRefusesHiddenEncryptionAndBoxesWithoutResolution)
{
    const std::string strLibrary = m_install.Library("pdfras_reader.so");
    void *h = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, h) << dlerror();
    auto pfnCreate = (PdfrasReader * (*)(int, const char *)) dlsym(h, "pdfrasread_create");
    auto pfnDpi = (double (*)(PdfrasReader *, int))dlsym(h, "pdfrasread_page_horizontal_dpi");
    auto pfnDestroy = (void (*)(PdfrasReader *))dlsym(h, "pdfrasread_destroy");
    ASSERT_TRUE(pfnCreate && pfnDpi && pfnDestroy);
    const Pixels px = MakePixels(OS_IMAGEFORMAT_GRAY8, 30, 20);
    COsImage osimageEnc;
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimageEnc, Out("enc.pdf"), Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 30, 20), false, false, "", "",
                                     PasswordSettings("password", "u", "o")));
    COsImage osimagePlain;
    // At 100 dpi the 30 x 20 pixels make a page of 21.6 x 14.4 points. Most of the boxes below
    // keep one or both of these numbers, so that just the odd value is wrong.
    ASSERT_EQ(OS_STS_SUCCESS, Create(osimagePlain, Out("plain.pdf"), Input("in.raw", px.vec, "none", OS_IMAGEFORMAT_GRAY8, 30, 20, 100)));
    const std::string strEnc = ReadWholeFile(Out("enc.pdf"));
    const std::string strPlain = ReadWholeFile(Out("plain.pdf"));
    const size_t sizetBox = strPlain.find("/MediaBox[");
    ASSERT_NE(std::string::npos, sizetBox);
    const size_t sizetBoxEnd = strPlain.find(']', sizetBox);
    // Replaces only the four numbers: the front part ends after "/MediaBox[", 10 characters, and
    // the rest starts with the closing bracket, which is kept.
    auto Box = [&](const std::string &a_strBox) { return strPlain.substr(0, sizetBox + 10) + a_strBox + strPlain.substr(sizetBoxEnd); };
    const struct
    {
        // The first two files add a later "trailer" without /Encrypt behind an encrypted document.
        // A reader that looked only at the last one would take the file for plain. The 1e-320 is
        // above zero, but 30 x 72 divided by it is too large for a double and becomes infinite.
        const char *szName;
        std::string strFile;
    } acases[] = {
        {"trailer after the end", strEnc + "trailer\r\n"},
        {"comment naming a trailer", strEnc + "% trailer\r\n"},
        {"nan width", Box("0 0 nan 100")},
        {"nan origin", Box("nan 0 21.6 14.4")},
        {"infinite width", Box("0 0 inf 14.4")},
        {"nan height", Box("0 0 21.6 nan")},
        {"resolution overflows", Box("0 0 1e-320 14.4")},
    };
    for (const auto &c : acases)
    {
        WriteText(Out("bad.pdf"), c.strFile);
        PdfrasReader *preader = pfnCreate(1, Out("bad.pdf").c_str());
        EXPECT_EQ(nullptr, preader) << c.szName;
        // Reached only after the check above has failed. It then reports whether the resolution
        // was finite, and frees the reader so that the remaining cases still run.
        if (preader)
        {
            EXPECT_TRUE(std::isfinite(pfnDpi(preader, 0))) << c.szName;
            pfnDestroy(preader);
        }
    }
    // The plain file itself reads, at its resolution.
    PdfrasReader *preader = pfnCreate(1, Out("plain.pdf").c_str());
    ASSERT_NE(nullptr, preader);
    EXPECT_DOUBLE_EQ(100.0, pfnDpi(preader, 0));
    pfnDestroy(preader);
    dlclose(h);
}
} // namespace
