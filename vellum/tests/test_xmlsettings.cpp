// Tests of the driver settings: the engine documents built from the driver's
// settings document, compression, summaries, "_settings.xml" and the per-image
// report.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "testutil.h"
#include "xmlsettings.h"

// The constructor runs during static initialisation, so AddMemEnvironment is called ahead of main
// and its RUN_ALL_TESTS.
struct MemSetUp
{
    MemSetUp() { AddMemEnvironment(); }
} s_memsetup;

namespace
{
// The settings are pasted in as they are, so a test that wants a markup character inside a value
// has to write it escaped or in a CDATA section itself.
std::string Profile(const std::string &a_strSettings)
{
    return "<profile><database>" + a_strSettings + "</database></profile>";
}

// The arguments stand in the order front colour, front bitonal, rear colour, rear bitonal. They
// are strings rather than bools so that a test can also hand over a spelling such as "True".
std::string Enabled(const char *a_szFc, const char *a_szFb, const char *a_szRc, const char *a_szRb)
{
    return std::string("<d i='windowenabled'><fc00>") + a_szFc + "</fc00><fb00>" + a_szFb + "</fb00><rc00>" + a_szRc + "</rc00><rb00>" + a_szRb +
           "</rb00></d>";
}

bool Parse(CXmlSettings &a_xmlsettings, const std::string &a_strSettings)
{
    // The wrapped text stays in a local for the whole call, since Parse gets a bare pointer and a
    // length that leaves out the terminating zero.
    const std::string str = Profile(a_strSettings);
    // The three fixed strings are the illumination, the model folder and the serial number, which
    // the read-back test expects again from a settings file.
    return a_xmlsettings.Parse(str.c_str(), (int32_t)str.size(), "fadgi", "model", "SN1");
}

// One whole element of that name, as the engine client requires.
bool IsOneElement(const char *a_szDocument, const char *a_szRoot)
{
    COsXml osxml;
    char szRoot[64] = {};
    // The steps depend on each other and stop at the first failure. The last one has to fail: a
    // next sibling of the root, as in "<setconfig/><scanend/>", means that the text holds more
    // than one element.
    return osxml.DocumentLoad(a_szDocument) == OS_STS_SUCCESS && osxml.NodeReset() == OS_STS_SUCCESS &&
           osxml.NodeGetName(szRoot, sizeof(szRoot)) == OS_STS_SUCCESS && std::string(szRoot) == a_szRoot &&
           osxml.NodeNextSibling() != OS_STS_SUCCESS;
}

size_t Count(const std::string &a_str, const std::string &a_strFind)
{
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t pos = a_str.find(a_strFind); pos != std::string::npos; pos = a_str.find(a_strFind, pos + 1))
    {
        n++;
    }
    return n;
}

TEST(XmlSettings, AWindowItemGoesIntoItsWindowOnly)
{
    CXmlSettings xmlsettings;
    // All four windows are enabled and only the front colour one gets a brightness, so its absence
    // elsewhere cannot come from a window that is switched off.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "true", "true", "true") + "<d i='brightness'><fc00>12</fc00></d>"));
    EXPECT_EQ(Count(xmlsettings.GetWindowFrontColor(""), "\t<brightness>12</brightness>\r\n"), 1u);
    for (const char *sz : {xmlsettings.GetWindowFrontBitonal(""), xmlsettings.GetWindowRearColor(""), xmlsettings.GetWindowRearBitonal("")})
    {
        EXPECT_EQ(Count(sz, "brightness"), 0u);
    }
    // The whole text is compared because layout matters here: the four fixed lines come first, the
    // setting follows them, and each line ends in CR LF.
    EXPECT_STREQ(xmlsettings.GetWindowFrontColor(""), "<windowadd>\r\n\t<cameraid>front</cameraid>\r\n\t<windowtype>color</windowtype>\r\n"
                                                      "\t<windowid>window_004</windowid>\r\n\t<findregions>none</findregions>\r\n"
                                                      "\t<brightness>12</brightness>\r\n</windowadd>\r\n");
    EXPECT_EQ(xmlsettings.GetWindowCount(), 4);
}

TEST(XmlSettings, ACameraItemStandsOncePerValue)
{
    // The front colour value is "white" in both cases and szFb is the front bitonal one. A camera
    // serves both windows of its side, so equal values merge into one line, while "white" and
    // "black" give two.
    struct Case
    {
        const char *szFb;
        size_t sizetLines;
    };
    for (const Case &c : {Case{"white", 1}, Case{"black", 2}})
    {
        CXmlSettings xmlsettings;
        ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "true", "false", "false") + "<d i='background'><fc00>white</fc00><fb00>" + c.szFb + "</fb00></d>"));
        EXPECT_EQ(Count(xmlsettings.GetCreateCameraFront(nullptr), "<background>"), c.sizetLines) << c.szFb;
        // Both rear windows are off, so there is no rear camera document at all, not an empty one.
        EXPECT_EQ(xmlsettings.GetCreateCameraRear(nullptr), nullptr);
        EXPECT_TRUE(IsOneElement(xmlsettings.GetCreateCameraFront(nullptr), "createcamera"));
    }
}

TEST(XmlSettings, TheWindowTagGivesTheWindowOrder)
{
    CXmlSettings xmlsettings;
    // The tag lists colour before bitonal, and the order document follows the list, not the
    // numbers in the ids: window_004 comes before window_002.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "true", "false", "false") + "<d i='windowtag'><enum><v>frontcolor_00</v><v>frontbitonal_00</v></enum></d>"));
    EXPECT_STREQ(xmlsettings.GetSetWindowOrder(), "<setwindoworder>\r\n\t<windowid>window_004</windowid>\r\n\t<windowid>window_002</windowid>\r\n"
                                                  "</setwindoworder>\r\n");
}

TEST(XmlSettings, OnlyTheExactTrueEnablesAWindow)
{
    CXmlSettings xmlsettings;
    // The comparison is case-sensitive: "True" counts as not enabled, and with the other three at
    // "false" no window is left.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("True", "false", "false", "false")));
    EXPECT_EQ(xmlsettings.GetWindowFrontColor(nullptr), nullptr);
    EXPECT_EQ(xmlsettings.GetWindowCount(), 0);
}

TEST(XmlSettings, NoWindowEnabledLeavesNoCameraOrWindowDocument)
{
    TempDir tempdir;
    CXmlSettings xmlsettings;
    // A value under <m> belongs to the set-config document, which is built even when no window is
    // enabled.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("false", "false", "false", "false") + "<d i='duplex'><m>false</m></d>"));
    EXPECT_EQ(xmlsettings.GetCreateCameraFront(nullptr), nullptr);
    EXPECT_EQ(xmlsettings.GetCreateCameraRear(nullptr), nullptr);
    // The summary reads "Yes" without any window and without a call of SetCompression.
    EXPECT_STREQ(xmlsettings.GetCompressionSummary(), "Yes");
    EXPECT_STREQ(xmlsettings.GetSetConfig(), "<setconfig>\r\n\t<duplex>false</duplex>\r\n</setconfig>\r\n");
    const std::string strFile = tempdir.File("_settings.xml");
    ASSERT_TRUE(xmlsettings.WriteSettingsFile(strFile.c_str()));
    const std::string strText = ReadWholeFile(strFile);
    // A document that does not exist is still written, as an empty element, so the file keeps its
    // place for it.
    for (const char *sz : {"<xmlccamfrnt></xmlccamfrnt>", "<xmlccamrear></xmlccamrear>", "<xmlwinfrntc></xmlwinfrntc>", "<xmlwinreadb></xmlwinreadb>"})
    {
        EXPECT_NE(strText.find(sz), std::string::npos) << sz;
    }
}

TEST(XmlSettings, CdataItemsTravelInCdataSections)
{
    CXmlSettings xmlsettings;
    // One item carries two values with different targets: the <m> value goes to the set-config
    // document and the <fc00> value to the front colour window.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "false", "false", "false") +
                                       "<d i='printerwritesequencestring'><m>A-%d</m><fc00>B</fc00></d>"));
    EXPECT_NE(std::string(xmlsettings.GetSetConfig()).find("<printerwritesequencestring><![CDATA[A-%d]]></printerwritesequencestring>"), std::string::npos);
    EXPECT_NE(std::string(xmlsettings.GetWindowFrontColor("")).find("<printerwritesequencestring><![CDATA[B]]></printerwritesequencestring>"),
              std::string::npos);
}

TEST(XmlSettings, ValuesThatLookLikeMarkupCannotChangeADocument)
{
    // The reader hands over a CDATA value without its markers.
    CXmlSettings xmlsettings;
    // Copied as plain text, the first value would close <setconfig> early and leave <scanend/> as
    // a second element after it; the second does the same to <windowadd>.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "false", "false", "false") +
                                       "<d i='duplex'><m><![CDATA[</setconfig><scanend/>]]></m></d>"
                                       "<d i='note'><fc00><![CDATA[</windowadd><x>]]></fc00></d>"));
    EXPECT_TRUE(IsOneElement(xmlsettings.GetSetConfig(), "setconfig")) << xmlsettings.GetSetConfig();
    EXPECT_TRUE(IsOneElement(xmlsettings.GetWindowFrontColor(""), "windowadd")) << xmlsettings.GetWindowFrontColor("");
    // The value is wrapped in a CDATA section again, although an ordinary duplex value such as
    // "false" is written as plain text.
    EXPECT_NE(std::string(xmlsettings.GetSetConfig()).find("<duplex><![CDATA[</setconfig><scanend/>]]></duplex>"), std::string::npos);
}

TEST(XmlSettings, ASettingWithoutAUsableIdStopsTheParse)
{
    LogCapture logcapture(1);
    struct Case
    {
        const char *szSetting;
        const char *szLogLine;
    };
    // The id is missing in the first case. In the second it reads "a>b" once the entity is
    // resolved, and in the third it starts with a digit, which an XML name may not. An id becomes
    // an element name in the documents, so it has to be usable as one.
    for (const Case &c : {Case{"<d><m>1</m></d>", "id not found..."}, Case{"<d i='a&gt;b'><m>1</m></d>", "id is not a name..."},
                          Case{"<d i='9x'><m>1</m></d>", "id is not a name..."}})
    {
        CXmlSettings xmlsettings;
        EXPECT_FALSE(Parse(xmlsettings, c.szSetting)) << c.szSetting;
        EXPECT_TRUE(logcapture.Contains(c.szLogLine)) << c.szSetting;
    }
}

TEST(XmlSettings, CompressionEditsTheEnabledWindows)
{
    CXmlSettings xmlsettings;
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "true", "false", "false") + "<d i='imageresolutionx'><fc00>300_dpi</fc00><fb00>600_dpi</fb00></d>"));
    EXPECT_STREQ(xmlsettings.GetCompressionSummary(), "Yes");
    // Within a side the order is colour, then bitonal, with "_dpi" taken off: 300_dpi and 600_dpi
    // become "300,600". A side without windows keeps its label and an empty list.
    EXPECT_STREQ(xmlsettings.GetResolutionSummary(), "F (c,b): 300,600; R: ");
    ASSERT_TRUE(xmlsettings.SetCompression(true, "good"));
    const std::string strColor = xmlsettings.GetWindowFrontColor("");
    // The mode depends on the kind of window: the same call gives the colour window jpeg with the
    // quality right after it, and the bitonal window group4.
    EXPECT_NE(strColor.find("\t<compressionmode>jpeg</compressionmode>\r\n\t<compressionjpegquality>"), std::string::npos) << strColor;
    EXPECT_EQ(Count(strColor, "<compressionjpegquality>good</compressionjpegquality>"), 1u);
    EXPECT_NE(std::string(xmlsettings.GetWindowFrontBitonal("")).find("<compressionmode>group4</compressionmode>"), std::string::npos);
    // A second call replaces the values in place.
    ASSERT_TRUE(xmlsettings.SetCompression(false, "good"));
    // With false the mode is "none" even though a quality is still passed. Counting instead of
    // searching catches a second call that adds a line rather than replacing one.
    EXPECT_EQ(Count(xmlsettings.GetWindowFrontColor(""), "<compressionmode>none</compressionmode>"), 1u);
    EXPECT_TRUE(IsOneElement(xmlsettings.GetWindowFrontColor(""), "windowadd"));
}

TEST(XmlSettings, ASettingsFileReadsBackTheSameDocuments)
{
    TempDir tempdir;
    CXmlSettings xmlsettings;
    // One window on each side is enabled, and the tag names the rear one first, so a reader that
    // fell back on a fixed front-to-rear order would be noticed.
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "false", "false", "true") + "<d i='background'><fc00>white</fc00></d>"
                                                                               "<d i='windowtag'><enum><v>rearbitonal_00</v><v>frontcolor_00</v></enum></d>"
                                                                               "<d i='duplex'><m>true</m></d>"));
    const std::string strFile = tempdir.File("_settings.xml");
    ASSERT_TRUE(xmlsettings.WriteSettingsFile(strFile.c_str()));
    // Nothing else is left in the folder: no hidden file of the write.
    EXPECT_EQ(ListFolder(tempdir.Path()), std::vector<std::string>{"_settings.xml"});
    CXmlSettings xmlsettingsRead;
    ASSERT_TRUE(xmlsettingsRead.ReadSettingsFile(strFile.c_str()));
    EXPECT_STREQ(xmlsettingsRead.GetIllumination(), "fadgi");
    EXPECT_STREQ(xmlsettingsRead.GetModelDir(), "model");
    EXPECT_STREQ(xmlsettingsRead.GetSerialNumber(), "SN1");
    EXPECT_STREQ(xmlsettingsRead.GetSetConfig(), xmlsettings.GetSetConfig());
    EXPECT_STREQ(xmlsettingsRead.GetSetWindowOrder(), xmlsettings.GetSetWindowOrder());
    EXPECT_STREQ(xmlsettingsRead.GetCreateCameraFront(""), xmlsettings.GetCreateCameraFront(""));
    EXPECT_STREQ(xmlsettingsRead.GetCreateCameraRear(""), xmlsettings.GetCreateCameraRear(""));
    EXPECT_STREQ(xmlsettingsRead.GetWindowFrontColor("-"), xmlsettings.GetWindowFrontColor("-"));
    EXPECT_STREQ(xmlsettingsRead.GetWindowRearBitonal("-"), xmlsettings.GetWindowRearBitonal("-"));
    // The front bitonal window was off when the file was written, and it is still no document
    // after reading, not an empty string.
    EXPECT_EQ(xmlsettingsRead.GetWindowFrontBitonal(nullptr), nullptr);
    // The count is restored by the read alone; Parse is never called on this object.
    EXPECT_EQ(xmlsettingsRead.GetWindowCount(), 2);
    EXPECT_FALSE(xmlsettingsRead.ReadSettingsFile(tempdir.File("none.xml").c_str()));
}

// "_settings.xml" is made new: a file already at its name is refused and
// stays as it was, and a write the disk stops partway (past the file size
// limit) leaves nothing in the folder, no hidden file either. errno says
// why.
TEST(XmlSettings, ASettingsFileIsMadeNewAndAFailedWriteLeavesNothing)
{
    TempDir tempdir;
    CXmlSettings xmlsettings;
    ASSERT_TRUE(Parse(xmlsettings, Enabled("true", "false", "false", "true") + "<d i='background'><fc00>white</fc00></d>"));
    const std::string strFile = tempdir.File("_settings.xml");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the write is tried.
    std::ofstream(strFile) << "earlier";
    // Cleared first, so that the value checked afterwards cannot be left over from an earlier
    // call.
    errno = 0;
    EXPECT_FALSE(xmlsettings.WriteSettingsFile(strFile.c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadWholeFile(strFile), "earlier");
    EXPECT_EQ(ListFolder(tempdir.Path()), std::vector<std::string>{"_settings.xml"});

    // A folder of its own, because the first one still holds the earlier file and the check at the
    // end expects an empty listing.
    const std::string strFolder = tempdir.File("limited");
    ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
    struct rlimit rlimitWas;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rlimitWas), 0);
    // Past the limit a write answers EFBIG instead of ending the process.
    struct sigaction sigactionIgnore = {};
    struct sigaction sigactionWas = {};
    sigactionIgnore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &sigactionIgnore, &sigactionWas), 0);
    // Only the soft limit is lowered. The hard limit keeps its value, so the old soft limit can be
    // put back without privileges.
    struct rlimit rlimitSmall = rlimitWas;
    // 16 bytes are fewer than the document needs, so the write fails after the file has been
    // begun, not when it is opened.
    rlimitSmall.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rlimitSmall), 0);
    errno = 0;
    const bool blWritten = xmlsettings.WriteSettingsFile((strFolder + "/_settings.xml").c_str());
    // Taken at once, since the calls that restore the limit and the signal may change errno.
    const int iErrno = errno;
    // The limit and the signal action hold for the whole process, so both are restored before the
    // results are judged. EXPECT rather than ASSERT lets the second restore run even if the first
    // fails.
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &rlimitWas), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &sigactionWas, nullptr), 0);
    EXPECT_FALSE(blWritten);
    EXPECT_EQ(iErrno, EFBIG);
    EXPECT_EQ(ListFolder(strFolder), std::vector<std::string>{});
}

TEST(XmlSettings, TheImageReportNamesTheImage)
{
    CXmlSettings xmlsettings;
    EXPECT_FALSE(xmlsettings.MakeReportImage("<x/>", nullptr));
    // The <reportimage> element is lifted out of the document around it, so <a> disappears. Only
    // the file name is replaced; the image format stays as it was.
    ASSERT_TRUE(xmlsettings.MakeReportImage("<a><reportimage><imagefilename>old</imagefilename><imageformat>rgb_24</imageformat></reportimage></a>",
                                            "/tmp/new image"));
    EXPECT_STREQ(xmlsettings.GetReportImage(),
                 "<reportimage><imagefilename><![CDATA[/tmp/new image]]></imagefilename><imageformat>rgb_24</imageformat></reportimage>");
    // A name holding the end of a CDATA section stays inside the element.
    ASSERT_TRUE(xmlsettings.MakeReportImage("<reportimage><imagefilename>x</imagefilename></reportimage>", "/tmp/a]]><b>"));
    EXPECT_TRUE(IsOneElement(xmlsettings.GetReportImage(), "reportimage")) << xmlsettings.GetReportImage();
    char sz[256];
    // With both flags false the value comes back raw, CDATA markers included, which the next
    // comparison needs.
    ASSERT_TRUE(COsXml::GetTagValue(xmlsettings.GetReportImage(), "<imagefilename>", "</imagefilename>", sz, sizeof(sz), false, false));
    // The name "/tmp/a]]><b>" is split inside its "]]>": the first section holds "/tmp/a]]" and
    // the second "><b>". Neither contains a full end marker, and read together they give the name
    // again.
    EXPECT_STREQ(sz, "<![CDATA[/tmp/a]]]]><![CDATA[><b>]]>");
}
} // namespace
