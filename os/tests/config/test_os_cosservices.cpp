// Tests of the platform start and stop, the arguments document that children
// inherit, and the access modes of shared objects; and of the demo program that
// starts and stops the platform as a process of its own.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_coscfgimpl.h"
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosservicesimpl.h"
#include "os_cosservices.h"
#include "os_costhread.h"
#include "os_cosxml.h"
#include "testutil.h"

// POSIX leaves this declaration to the program. ArgumentVariables walks the list, which ends with
// a null pointer.
extern char **environ;

namespace
{
// This identity has no loglevel element, so a run started with it gets level 0 unless the
// environment or the shared "const.ini" raises it.
const char kIdentityApplication[] =
    "<arguments>\n\t<uniquename>folio</uniquename>\n\t<entity>application</entity>\n\t<version>\n\t\t<major>2</major>\n\t\t<minor>17</minor>\n"
    "\t\t<patch>0</patch>\n\t\t<build>0</build>\n\t\t<year>2021</year>\n\t\t<month>10</month>\n\t\t<day>27</day>\n\t</version>\n</arguments>";
// Here the identity itself asks for level 1, and its version block stops after the minor number,
// so the start test can see what a missing patch number turns into.
const char kIdentityLogging[] = "<arguments>\n\t<uniquename>folio</uniquename>\n\t<entity>application</entity>\n\t<loglevel>1</loglevel>\n"
                                "\t<version>\n\t\t<major>2</major>\n\t\t<minor>17</minor>\n\t</version>\n</arguments>";

// A run folder is "log." followed by exactly 20 digits. regex_match needs the whole name to fit,
// so callers cut off the path before they compare.
const std::regex s_regexRunFolder("log\\.[0-9]{20}");


// Path of the running test binary, taken from /proc. It is empty if the link can't be read.
std::string Exe()
{
    char sz[PATH_MAX];
    // readlink writes no terminating zero, so the text is built from the returned length, and a
    // result of -1 becomes length 0.
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    return std::string(sz, n > 0 ? (size_t)n : 0);
}

// Reads one value from the main section of the running store. Without a store it gives "" as well,
// so an empty result alone doesn't prove that the platform is up; the start test asserts g_poscfg
// before it relies on this.
std::string Value(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

bool Exists(const std::string &a_strPath)
{
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is gone.
    struct stat st;
    return lstat(a_strPath.c_str(), &st) == 0;
}

// The names of the argument variables set now.
std::vector<std::string> ArgumentVariables()
{
    std::vector<std::string> vecstr;
    for (char **psz = environ; psz && *psz; psz++)
    {
        // The name without a suffix has 23 characters, and only these are compared, without regard
        // to case. The UNICODE, DISABLED and per-thread forms therefore match too, while
        // "VPL_OSSERVICESARGUMENT=" does not, because its 23rd character is "=" and not "S".
        if (!strncasecmp(*psz, "VPL_OSSERVICESARGUMENTS", 23))
        {
            vecstr.push_back(std::string(*psz).substr(0, std::string(*psz).find('=')));
        }
    }
    return vecstr;
}

// Removes every variable that ArgumentVariables finds, without going through the platform's own
// clearing, so that a test can set up the environment independently of the code it checks.
void ArgumentVariablesClear()
{
    // The names are collected as copies before the first unsetenv, because unsetenv changes the
    // very list that ArgumentVariables walks.
    for (const std::string &str : ArgumentVariables())
    {
        unsetenv(str.c_str());
    }
}

// Builds the per-thread form of a variable name: the base, then process id and thread id in
// lowercase hex. With process 4660 and thread 4661 the base X gives "X_1234_1235". It names the
// calling thread, so it must be called on the thread whose variables are meant.
std::string ThreadName(const char *a_szBase)
{
    char sz[128];
    snprintf(sz, sizeof(sz), "%s_%llx_%llx", a_szBase, (unsigned long long)OsGetCurrentProcessId(), (unsigned long long)OsGetCurrentThreadId());
    return sz;
}

// The value of "key=" lines the demo prints.
std::string OutputValue(const std::string &a_strOutput, const std::string &a_strKey)
{
    // Only the first occurrence of "key=" is looked at, and it must start a line. In
    // "LogDirectory=/a\nLogFile=/b\n" the key LogFile is found at 16, after a line break; the
    // value starts at 24 and ends before the break at 26, which gives "/b".
    size_t sizet = a_strOutput.find(a_strKey + "=");
    if (sizet == std::string::npos || (sizet && a_strOutput[sizet - 1] != '\n'))
    {
        return "";
    }
    sizet += a_strKey.size() + 1;
    // If no line break follows, the count becomes a huge number, which substr cuts down to the
    // rest of the output.
    return a_strOutput.substr(sizet, a_strOutput.find('\n', sizet) - sizet);
}

// Waits until the log folder thread of the running store has left state 2, and returns at once if
// there is no store or no such thread. Call it before OsServicesStop, because the thread is
// reached through the store. A timeout fails the test but lets it go on.
void WaitForHousekeeping()
{
    COsThread *posthread = (g_poscfg && g_poscfg->GetImpl()) ? g_poscfg->GetImpl()->m_posthreadManageLogDirectories : nullptr;
    if (posthread)
    {
        EXPECT_TRUE(WaitFor([&] { return posthread->IsAlive() != 2; }));
    }
}

// Gives each case a known starting point, because identity, hooks, environment and the platform's
// singletons belong to the whole process. SetUp resets them but leaves the start to the test, so a
// case can still change identity or variables first. TearDown stops whatever is running, even
// after a failed assertion has left the test early.
class ServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hooks are saved as a whole, so a test may change any of them and TearDown still puts
        // all back.
        m_oscfghooksSaved = g_oscfghooks;
        g_oscfghooks.i32Session0 = 0;
        OsCfgHostReset();
        OsCfgFoldersReset();
        OsServicesSetIdentity(kIdentityApplication);
        // These may come from the shell or service that runs the tests. VPL_DEBUG would change the
        // log level, and the last one would make the import take nothing.
        for (const char *sz : {"VPL_DEBUG", "VPL_NOLOGGING", "INVOCATION_ID", "VPL_OSSERVICESARGUMENTSDISABLED"})
        {
            unsetenv(sz);
        }
        OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARALL);
    }
    void TearDown() override
    {
        // The stop comes first, while the identity and hooks the run was started with are still in
        // place. Cases that have already stopped the platform reach this line too, which works
        // because a second stop does nothing.
        OsServicesStop();
        OsServicesSetIdentity(nullptr);
        OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARALL | OS_SERVICESARGUMENTS_CLEARBUFFER);
        g_oscfghooks = m_oscfghooksSaved;
        // Covers the log level test, whose own unsetenv is skipped when an assertion ends it
        // early.
        unsetenv("VPL_DEBUG");
    }
    // Copy of the global hooks from before the test, written back by TearDown.
    OsCfgHooks m_oscfghooksSaved;
};
} // namespace

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

TEST_F(ServicesTest, AnApplicationStartsAndStopsThePlatformInOrder)
{
    // Replaces the identity from SetUp. It has to happen before the start, which takes the entity,
    // unique name, log level and version from it.
    OsServicesSetIdentity(kIdentityLogging);
    OsServicesStart(nullptr);
    ASSERT_NE(nullptr, g_posmem);
    ASSERT_NE(nullptr, g_poslog);
    ASSERT_NE(nullptr, g_poscfg);
    ASSERT_NE(nullptr, g_poslocale);
    EXPECT_EQ(OS_CFGENTITY_APPLICATION, OsServicesGetEntity());
    EXPECT_STREQ("folio", OsServicesGetUniqueName());
    // An application that starts on its own becomes the owner. The tests below show false for a
    // utility with inherited arguments and for an unknown entity.
    EXPECT_TRUE(OsCfgGetServicesOwner());

    // The start level asks for logging: Debug says so and the dump is there.
    EXPECT_EQ("1", Value(OS_CFGTAG_DEBUG));
    EXPECT_EQ(1u, g_poslog->GetLevel());
    const std::string strLog = Value(OS_CFGTAG_LOGDIRECTORY);
    // The text after the last slash is the run folder's own name, which is the part that must fit
    // the pattern.
    EXPECT_TRUE(std::regex_match(strLog.substr(strLog.rfind('/') + 1), s_regexRunFolder)) << strLog;
    EXPECT_EQ(strLog + "/folio.log", Value(OS_CFGTAG_VPL_LOG));
    char szPath[512];
    EXPECT_EQ(strLog + "/folio.log", g_poslog->GetPath(szPath, sizeof(szPath)));
    EXPECT_TRUE(Exists(strLog + "/folio.log"));
    struct stat st;
    ASSERT_EQ(0, stat((strLog + "/vploscfg.txt").c_str(), &st));
    // The mask drops the file type bits. What remains must be read and write for the owner only,
    // since the dump lists the whole configuration.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Numbers are padded to two digits, so 2 becomes "02" and 17 stays. The patch number, absent
    // from an existing version block, gives "" here, whereas an identity with no version block at
    // all gives "00".
    EXPECT_EQ("02", Value(OS_CFGTAG_VERSION_MAJORNUM));
    EXPECT_EQ("17", Value(OS_CFGTAG_VERSION_MINORNUM));
    EXPECT_EQ("", Value(OS_CFGTAG_VERSION_PATCHNUM));
    EXPECT_EQ(Exe(), Value(OS_CFGTAG_APPLICATION));
    // Building the children's arguments empties the model folder.
    EXPECT_EQ("", Value(OS_CFGTAG_MODELDIRECTORY));
    EXPECT_EQ("folio", Value(OS_CFGTAG_MODELDIRECTORYREAL));

    // The arguments for children: built, not yet published.
    const std::string strExpected = "<arguments>\n\t<rootpath><![CDATA[" + Value(OS_CFGTAG_ROOTPATH) + "]]></rootpath>\n\t<legacyrootpath><![CDATA[" +
                                    Value(OS_CFGTAG_ROOTPATHLEGACY) + "]]></legacyrootpath>\n\t<userrootpath><![CDATA[" + Value(OS_CFGTAG_ROOTPATHUSER) +
                                    "]]></userrootpath>\n\t<logpath><![CDATA[" + strLog + "]]></logpath>\n\t<loglevel>1</loglevel>\n"
                                    "\t<callersuniquename>folio</callersuniquename>\n\t<frominterfaceopen>false</frominterfaceopen>\n"
                                    "\t<forcesetaccess>false</forcesetaccess>\n\t<app><![CDATA[" + Exe() + "]]></app>\n</arguments>";
    // The expected text takes its paths from the store, so it holds wherever the test roots lie.
    // It has no logmodel element, because the model folder is empty at this point.
    EXPECT_EQ(strExpected, OsServicesGetArguments());
    EXPECT_TRUE(ArgumentVariables().empty());

    // Published around a child's start: the child sees the same document.
    OsServicesArgumentsExport(true);
    // An export sets four names to the same document: the plain one, the UNICODE one, and both
    // again with the ids of process and thread.
    EXPECT_STREQ(strExpected.c_str(), getenv("VPL_OSSERVICESARGUMENTS"));
    EXPECT_STREQ(strExpected.c_str(), getenv("VPL_OSSERVICESARGUMENTSUNICODE"));
    EXPECT_STREQ(strExpected.c_str(), getenv(ThreadName("VPL_OSSERVICESARGUMENTS").c_str()));
    EXPECT_STREQ(strExpected.c_str(), getenv(ThreadName("VPL_OSSERVICESARGUMENTSUNICODE").c_str()));
    std::string strChild;
    // The env tool prints the environment it was given, which makes it the simplest child that can
    // show what was inherited.
    EXPECT_EQ(0, RunTool("env", &strChild));
    OsServicesArgumentsExport(false);
    // The document itself contains line breaks, so the whole text is searched for. The "="
    // straight after the plain name keeps the UNICODE form from matching.
    EXPECT_NE(std::string::npos, strChild.find("\nVPL_OSSERVICESARGUMENTS=" + strExpected + "\n")) << strChild;

    // The run marks its folder while it runs.
    WaitForHousekeeping();
    // The lock is checked only after the wait, so the folder thread can no longer be in the middle
    // of its work.
    EXPECT_TRUE(Exists(strLog + "/log.lock"));

    // The stop must undo everything the start made: the four singletons, the owner flag, the
    // arguments, the published variables and the lock file. The values needed afterwards were
    // copied into strLog beforehand, because the store is gone.
    OsServicesStop();
    EXPECT_EQ(nullptr, g_posmem);
    EXPECT_EQ(nullptr, g_poslog);
    EXPECT_EQ(nullptr, g_poscfg);
    EXPECT_EQ(nullptr, g_poslocale);
    EXPECT_FALSE(OsCfgGetServicesOwner());
    EXPECT_STREQ("", OsServicesGetArguments());
    EXPECT_TRUE(ArgumentVariables().empty());
    EXPECT_FALSE(Exists(strLog + "/log.lock"));
    // The folder holds the run's log, which ends with the stop.
    EXPECT_TRUE(Exists(strLog));
    std::string strText = ReadWholeFile(strLog + "/folio.log");
    EXPECT_NE(std::string::npos, strText.find("### OsServicesStart...\r\n"));
    // The last occurrence must begin exactly its own length before the end, so nothing may follow
    // it. The line has 23 characters with its line break, so in a file of 1000 bytes it has to
    // start at 977.
    EXPECT_EQ(strText.size() - strlen("### OsServicesStop...\r\n"), strText.rfind("### OsServicesStop...\r\n"));

    // Stopping twice is harmless, and the platform starts again.
    OsServicesStop();
    OsServicesStart(nullptr);
    ASSERT_NE(nullptr, g_poscfg);
    // A second run in the same process gets a run folder of its own and does not reuse the first
    // one.
    EXPECT_NE(strLog, Value(OS_CFGTAG_LOGDIRECTORY));
}

// With level 0 the run folder exists only while the platform runs, and the stop removes it if
// nothing was put into it.
TEST_F(ServicesTest, AQuietRunLeavesNoDumpAndNoEmptyLogFolder)
{
    OsServicesStart(nullptr);
    ASSERT_NE(nullptr, g_poslog);
    EXPECT_EQ(0u, g_poslog->GetLevel());
    EXPECT_EQ("0", Value(OS_CFGTAG_DEBUG));
    const std::string strLog = Value(OS_CFGTAG_LOGDIRECTORY);
    EXPECT_TRUE(Exists(strLog));
    EXPECT_FALSE(Exists(strLog + "/vploscfg.txt"));
    // The quiet level is also written into the arguments, so children are told 0 and not left
    // without a level.
    EXPECT_NE(std::string::npos, std::string(OsServicesGetArguments()).find("<loglevel>0</loglevel>"));
    // Lets the folder thread finish first, so that the check after the stop sees a settled folder.
    WaitForHousekeeping();
    OsServicesStop();
    EXPECT_FALSE(Exists(strLog));

    // A folder with something in it stays.
    OsServicesStart(nullptr);
    const std::string strLog2 = Value(OS_CFGTAG_LOGDIRECTORY);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the stop looks at the folder.
    std::ofstream(strLog2 + "/keep.txt") << "x";
    OsServicesStop();
    EXPECT_TRUE(Exists(strLog2 + "/keep.txt"));
}

// The two sources treat the same number differently: 255 in the environment turns into level 1,
// while Debug=255 in the shared "const.ini" arrives as 255.
TEST_F(ServicesTest, LogLevelFromTheEnvironmentAndFromTheSharedConstIni)
{
    setenv("VPL_DEBUG", "255", 1);
    OsServicesStart(nullptr);
    EXPECT_EQ("1", Value(OS_CFGTAG_DEBUG));
    ASSERT_NE(nullptr, g_poslog);
    EXPECT_EQ(1u, g_poslog->GetLevel());
    // The path has to be fetched while the store exists, because Value gives "" after the stop.
    std::string strShared = Value(OS_CFGTAG_CONST_INI_SHARED);
    OsServicesStop();
    // Without this the second start would still see the environment's level, and the file would
    // not be tested alone.
    unsetenv("VPL_DEBUG");

    // Debug from the shared "const.ini" is the level of the run.
    ASSERT_EQ(0, RunShell("mkdir -p '" + strShared.substr(0, strShared.rfind('/')) + "'"));
    // The file must be complete before the start reads it. The temporary stream closes at the end
    // of the statement and ensures that.
    std::ofstream(strShared) << "[dsIdentity]\r\nDebug=255\r\n";
    OsServicesStart(nullptr);
    EXPECT_EQ("255", Value(OS_CFGTAG_DEBUG));
    ASSERT_NE(nullptr, g_poslog);
    // The log takes the flush-every-line bit out of its mask at the next line.
    EXPECT_EQ(255u, g_poslog->GetLevel() | 4u);
    OsServicesStop();
    // The file lies in the shared test roots, so if it stayed it would set the level of later
    // cases as well.
    unlink(strShared.c_str());
}

// Entity names are compared with regard to case, so the capital A alone makes the first identity
// an unknown kind. Each identity is set while the platform is stopped, because it takes effect
// with the next start.
TEST_F(ServicesTest, IdentityTexts)
{
    // "Application" is no kind: the singletons exist, no arguments are made.
    OsServicesSetIdentity("<arguments><uniquename>folio</uniquename><entity>Application</entity></arguments>");
    OsServicesStart(nullptr);
    EXPECT_EQ(OS_CFGENTITY_UNKNOWN, OsServicesGetEntity());
    EXPECT_NE(nullptr, g_poslog);
    EXPECT_NE(nullptr, g_poscfg);
    EXPECT_NE(nullptr, g_poslocale);
    EXPECT_STREQ("", OsServicesGetArguments());
    EXPECT_FALSE(OsCfgGetServicesOwner());
    OsServicesStop();

    // "*" names the program after its file; no version block gives "00" texts.
    OsServicesSetIdentity("<arguments><uniquename>*</uniquename><entity>dll</entity></arguments>");
    OsServicesStart(nullptr);
    // This is the file name of the test binary, so renaming the test target means changing this
    // text too.
    EXPECT_STREQ("test_os_cosservices", OsServicesGetUniqueName());
    EXPECT_EQ(OS_CFGENTITY_DLL, OsServicesGetEntity());
    // Without a version block each part is filled with zeros to its usual width: two digits for
    // most, four for the year.
    const struct
    {
        uint32_t u32Tag;
        const char *szValue;
    } aversion[] = {{OS_CFGTAG_VERSION_MAJORNUM, "00"}, {OS_CFGTAG_VERSION_MINORNUM, "00"}, {OS_CFGTAG_VERSION_PATCHNUM, "00"},
                    {OS_CFGTAG_VERSION_BUILDNUM, "00"}, {OS_CFGTAG_VERSION_DAY, "00"},   {OS_CFGTAG_VERSION_MONTH, "00"},
                    {OS_CFGTAG_VERSION_YEAR, "0000"}};
    for (const auto &version : aversion)
    {
        EXPECT_EQ(version.szValue, Value(version.u32Tag)) << version.u32Tag;
    }
    OsServicesStop();
}

// Uses no fixture, because the function works on the caller's text alone. It strips a complete
// _T("...") wrapper and then turns NULL, null and 0 into an empty text.
TEST(ServicesText, WrappedAndEmptyValues)
{
    // The order matters for the wrapped NULL, which becomes empty only because the word is checked
    // after unwrapping. A wrapper without its closing bracket stays untouched, and "00" is kept
    // because only a single 0 counts as no value.
    const struct
    {
        const char *szIn;
        const char *szOut;
    } avalue[] = {{"_T(\"/tmp/a.log\")", "/tmp/a.log"}, {"NULL", ""},     {"null", ""},  {"0", ""},   {"_T(\"NULL\")", ""},
                  {"/tmp/b.log", "/tmp/b.log"},     {"_T(\"x\"", "_T(\"x\""}, {"00", "00"}, {"", ""}, {"_T(\"\")", ""}};
    for (const auto &value : avalue)
    {
        // The text is changed in place, so each row is copied into a writable buffer first; a
        // string literal must not be written to.
        char sz[64];
        SStrCpy(sz, sizeof(sz), value.szIn);
        OsServicesUnwrap(sz);
        EXPECT_STREQ(value.szOut, sz) << value.szIn;
    }
}

// A utility builds no arguments of its own when it inherits some. Root path, log path, level,
// model and application then come from the parent's document, while the utility's unique name
// decides the folder and file of its log.
TEST_F(ServicesTest, AUtilityTakesTheInheritedArguments)
{
    const std::string strTemp = TestRootsFolder();
    const std::string strLogPath = strTemp + "/parent/root/m3000/isis/log";
    const std::string strInherited = "<arguments>\n\t<rootpath><![CDATA[" + strTemp + "/parent/root]]></rootpath>\n\t<logpath><![CDATA[" + strLogPath +
                                     "]]></logpath>\n\t<logmodel>m3000</logmodel>\n\t<loglevel>1</loglevel>\n"
                                     "\t<callersuniquename>folio</callersuniquename>\n\t<app><![CDATA[/opt/vellum/bin/vellum]]></app>\n</arguments>";
    // Has to be set before the start, which is when the variables are read.
    setenv("VPL_OSSERVICESARGUMENTS", strInherited.c_str(), 1);
    OsServicesSetIdentity("<arguments><uniquename>vplutil</uniquename><entity>utility</entity></arguments>");
    OsServicesStart(nullptr);
    // The document is kept letter for letter, not parsed and written anew.
    EXPECT_EQ(strInherited, OsServicesGetArguments());
    EXPECT_STREQ("VPL_OSSERVICESARGUMENTS", OsServicesGetArgumentsName());
    EXPECT_FALSE(OsCfgGetServicesOwner());
    EXPECT_EQ(strTemp + "/parent/root", std::string(OsServicesGetRootPath()));
    ASSERT_NE(nullptr, g_poslog);
    // The level can only come from the inherited document, as the utility's identity names none.
    EXPECT_EQ(1u, g_poslog->GetLevel());
    char szPath[512];
    // The file is put together as log path, unique name as folder, then unique name, underscore
    // and logmodel: .../log/vplutil/vplutil_m3000.log.
    const std::string strLogFile = strLogPath + "/vplutil/vplutil_m3000.log";
    EXPECT_EQ(strLogFile, g_poslog->GetPath(szPath, sizeof(szPath)));
    EXPECT_EQ(strLogFile, Value(OS_CFGTAG_VPL_LOG));
    EXPECT_EQ(strLogPath + "/vplutil", Value(OS_CFGTAG_USERDIRECTORY));
    EXPECT_EQ(strLogPath + "/vplutil", Value(OS_CFGTAG_LOGDIRECTORY));
    EXPECT_EQ(strTemp + "/parent/root", Value(OS_CFGTAG_ROOTPATH));
    EXPECT_EQ("m3000", Value(OS_CFGTAG_MODELDIRECTORY));
    // This is the parent's app element and not the path of this test binary, unlike in a run that
    // owns the platform.
    EXPECT_EQ("/opt/vellum/bin/vellum", Value(OS_CFGTAG_APPLICATION));
    EXPECT_TRUE(Exists(strLogFile));
    OsServicesStop();
    // Every form of the variables goes with the stop; the utility's folder stays.
    EXPECT_TRUE(ArgumentVariables().empty());
    EXPECT_TRUE(Exists(strLogFile));
}

// OsServicesInterfaceOpen prepares the arguments before any start: it takes the caller name and
// log level from the host's task, picks a run folder and publishes the document. Once a document
// exists, later calls leave it alone unless their task says not to inherit.
TEST_F(ServicesTest, InterfaceOpenOfAHostedLibrary)
{
    // A host's task: the library logs into a run folder of its own caller.
    OsServicesInterfaceOpen("<task><interfaceopen><callername>setup</callername><logging>on</logging><logginglevel>1</logginglevel>"
                            "</interfaceopen></task>",
                            false);
    EXPECT_TRUE(OsCfgGetServicesOwner());
    EXPECT_STREQ("setup", OsServicesGetUniqueName());
    // A copy is kept, because the later calls may rewrite the text behind the returned pointer.
    const std::string strArguments = OsServicesGetArguments();
    EXPECT_NE(std::string::npos, strArguments.find("<frominterfaceopen>true</frominterfaceopen>")) << strArguments;
    EXPECT_NE(std::string::npos, strArguments.find("<loglevel>1</loglevel>")) << strArguments;
    char szLogPath[512];
    ASSERT_TRUE(OsServicesArgumentsGet(strArguments.c_str(), "logpath", szLogPath, sizeof(szLogPath)));
    std::string strLogPath = szLogPath;
    EXPECT_TRUE(std::regex_match(strLogPath.substr(strLogPath.rfind('/') + 1), s_regexRunFolder)) << strLogPath;
    // Position 0 means the path begins with the test's own home folder, so the real home is not
    // touched.
    EXPECT_EQ(0u, strLogPath.find(TestRootsFolder() + "/home/.local/share/")) << strLogPath;
    // Its log root exists; no "const.ini" there marks the interface open.
    EXPECT_TRUE(Exists(strLogPath.substr(0, strLogPath.rfind('/'))));
    // Published for the library's own start.
    EXPECT_STREQ(strArguments.c_str(), getenv("VPL_OSSERVICESARGUMENTS"));

    // An inherited document stays as it is unless the task refuses it.
    OsServicesInterfaceOpen("<task><interfaceopen><callername>other</callername></interfaceopen></task>", false);
    EXPECT_EQ(strArguments, OsServicesGetArguments());
    EXPECT_STREQ("setup", OsServicesGetUniqueName());
    // The refusal is accepted in capitals too. Now the new caller name is used, and "off" gives
    // level 0.
    OsServicesInterfaceOpen("<task><interfaceopen><inherit>FALSE</inherit><callername>other</callername><logging>off</logging>"
                            "</interfaceopen></task>",
                            false);
    EXPECT_STREQ("other", OsServicesGetUniqueName());
    EXPECT_NE(std::string::npos, std::string(OsServicesGetArguments()).find("<loglevel>0</loglevel>"));
    // Not a task of this kind: nothing changes.
    std::string strBefore = OsServicesGetArguments();
    // Neither a task without an interfaceopen element nor a null pointer may disturb the arguments
    // already held.
    OsServicesInterfaceOpen("<task><close/></task>", false);
    OsServicesInterfaceOpen(nullptr, false);
    EXPECT_EQ(strBefore, OsServicesGetArguments());
    OsServicesStop();
    EXPECT_TRUE(ArgumentVariables().empty());
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

TEST_F(ServicesTest, ArgumentsWithoutAStore)
{
    // The values land in the document as follows: the first is logpath, the second logmodel, the
    // third loglevel, the fifth the root, and the two flags are frominterfaceopen and
    // forcesetaccess. A null model leaves its element out. With neither a root nor a store,
    // "(null)" and "(null oscfg)" stand in for the root and the application.
    OsServicesBuildArguments("/l", nullptr, "5", nullptr, nullptr, false, true);
    EXPECT_STREQ("<arguments>\n\t<rootpath><![CDATA[(null)]]></rootpath>\n\t<legacyrootpath><![CDATA[]]></legacyrootpath>\n"
                 "\t<userrootpath><![CDATA[]]></userrootpath>\n\t<logpath><![CDATA[/l]]></logpath>\n\t<loglevel>5</loglevel>\n"
                 "\t<callersuniquename></callersuniquename>\n\t<frominterfaceopen>false</frominterfaceopen>\n"
                 "\t<forcesetaccess>true</forcesetaccess>\n\t<app><![CDATA[(null oscfg)]]></app>\n</arguments>",
                 OsServicesGetArguments());
    // One given root fills all three root elements, a null level becomes 0, and the model now has
    // its logmodel element.
    OsServicesBuildArguments("/l", "m1", nullptr, nullptr, "/r", true, false);
    EXPECT_STREQ("<arguments>\n\t<rootpath><![CDATA[/r]]></rootpath>\n\t<legacyrootpath><![CDATA[/r]]></legacyrootpath>\n"
                 "\t<userrootpath><![CDATA[/r]]></userrootpath>\n\t<logpath><![CDATA[/l]]></logpath>\n\t<logmodel>m1</logmodel>\n"
                 "\t<loglevel>0</loglevel>\n\t<callersuniquename></callersuniquename>\n\t<frominterfaceopen>true</frominterfaceopen>\n"
                 "\t<forcesetaccess>false</forcesetaccess>\n\t<app><![CDATA[]]></app>\n</arguments>",
                 OsServicesGetArguments());

    // A program that inherits nothing builds nothing.
    std::string strBefore = OsServicesGetArguments();
    // The identity refuses inheritance, so the next build returns without touching the document
    // made above.
    OsServicesSetIdentity("<arguments><entity>dll</entity><inherit>false</inherit></arguments>");
    OsServicesBuildArguments("/other", nullptr, "1", nullptr, nullptr, false, false);
    EXPECT_EQ(strBefore, OsServicesGetArguments());
}

// Checks a round trip: whatever characters a path holds, reading its element must give back the
// same path, and the neighbouring elements must keep their own values.
TEST_F(ServicesTest, PathsThatCouldEndTheirElementAreEscaped)
{
    TempDir tempdir;
    // The first root closes its CDATA section and its element and then opens a logpath of its own.
    // The second has a bare "<", and the third must come back as "&amp;" and not as "&".
    const std::string astrRoot[] = {"/tmp/a]]>b</rootpath><logpath>/etc</logpath>&c", "/tmp/x<y", "/tmp/&amp;", "/tmp/plain path"};
    for (const std::string &strRoot : astrRoot)
    {
        OsServicesBuildArguments("/l", "m<1>", nullptr, nullptr, strRoot.c_str(), false, false);
        const std::string strDocument = OsServicesGetArguments();
        char szValue[512];
        for (const char *szElement : {"rootpath", "legacyrootpath", "userrootpath"})
        {
            // All three root elements are read, because the one root passed in is written to each
            // of them.
            EXPECT_TRUE(OsServicesArgumentsGet(strDocument.c_str(), szElement, szValue, sizeof(szValue)));
            EXPECT_EQ(strRoot, szValue) << strDocument;
        }
        EXPECT_TRUE(OsServicesArgumentsGet(strDocument.c_str(), "logpath", szValue, sizeof(szValue)));
        // With the first root, "/etc" here would mean that text from the path had been read as an
        // element.
        EXPECT_STREQ("/l", szValue);
        EXPECT_TRUE(OsServicesArgumentsGet(strDocument.c_str(), "logmodel", szValue, sizeof(szValue)));
        EXPECT_STREQ("m<1>", szValue);
        // And any XML reader reads the same document.
        std::ofstream(tempdir.File("arguments.xml")) << strDocument;
        // A run takes milliseconds; four of them, each perhaps twice, end well
        // within ctest's limit.
        std::string strOutput;
        // xmllint only parses here and prints no document; its status is 0 when the text is well
        // formed. The last argument limits the run to 20 seconds.
        EXPECT_EQ(0, RunTool("xmllint --noout '" + tempdir.File("arguments.xml") + "' 2>&1", &strOutput, 20)) << strDocument;
        if (strRoot == "/tmp/plain path")
        {
            // A path without special characters must keep the simple form with a single CDATA
            // section.
            EXPECT_NE(std::string::npos, strDocument.find("<rootpath><![CDATA[/tmp/plain path]]></rootpath>"));
        }
    }
}

// Follows the import through its choices: which name wins, what counts as a document, and what
// happens with a small buffer or when disabled. The end covers how far each clearing flag reaches.
TEST_F(ServicesTest, ImportTakesTheFirstWholeDocument)
{
    const std::string strDocument = "<arguments><logpath>/p</logpath></arguments>";
    const std::string strOther = "<arguments><logpath>/q</logpath></arguments>";
    setenv("VPL_OSSERVICESARGUMENTS", strDocument.c_str(), 1);
    // Without its closing tag a text is no document: the next name is tried.
    setenv("VPL_OSSERVICESARGUMENTSUNICODE", "<arguments><logpath>/x</logpath>", 1);
    // With no buffer given, the import fills the document that OsServicesGetArguments returns.
    OsServicesArgumentsImport(nullptr, 0, false);
    EXPECT_EQ(strDocument, OsServicesGetArguments());
    EXPECT_STREQ("VPL_OSSERVICESARGUMENTS", OsServicesGetArgumentsName());

    // This thread's own variables come first.
    setenv(ThreadName("VPL_OSSERVICESARGUMENTS").c_str(), strOther.c_str(), 1);
    OsServicesArgumentsImport(nullptr, 0, false);
    EXPECT_EQ(strOther, OsServicesGetArguments());
    EXPECT_EQ(ThreadName("VPL_OSSERVICESARGUMENTS"), OsServicesGetArgumentsName());

    // A caller's buffer that is too small takes nothing.
    char szSmall[16];
    // The document has 44 characters and the buffer 16. The result is an empty text and not the
    // first 15 characters, since a cut document would lack its closing tag.
    OsServicesArgumentsImport(szSmall, sizeof(szSmall), false);
    EXPECT_STREQ("", szSmall);

    // Disabled: nothing is taken and the five variables go.
    setenv(ThreadName("VPL_OSSERVICESARGUMENTSUNICODE").c_str(), strOther.c_str(), 1);
    setenv("VPL_OSSERVICESARGUMENTSDISABLED", "1", 1);
    OsServicesArgumentsImport(nullptr, 0, false);
    EXPECT_STREQ("", OsServicesGetArguments());
    // The fifth name is the DISABLED variable itself, so the refusal applies once and does not
    // linger for a later import.
    EXPECT_TRUE(ArgumentVariables().empty());

    // Clearing: the process's own forms, the plain ones when asked, and with 8
    // every form of every process and thread, in any case.
    setenv("VPL_OSSERVICESARGUMENTS", strDocument.c_str(), 1);
    setenv(ThreadName("VPL_OSSERVICESARGUMENTS").c_str(), strDocument.c_str(), 1);
    // The process flag alone removes the names that carry this process's ids and leaves the plain
    // ones, which the next call takes away.
    OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARPROCESS);
    EXPECT_EQ(nullptr, getenv(ThreadName("VPL_OSSERVICESARGUMENTS").c_str()));
    EXPECT_NE(nullptr, getenv("VPL_OSSERVICESARGUMENTS"));
    OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARPROCESS | OS_SERVICESARGUMENTS_CLEARPLAIN);
    EXPECT_EQ(nullptr, getenv("VPL_OSSERVICESARGUMENTS"));
    setenv("VPL_OSSERVICESARGUMENTS_1_2", "x", 1);
    // Written in lower case and with no ids, so it goes only if the clearing compares the
    // beginning of the name without regard to case.
    setenv("vpl_osservicesarguments_other", "x", 1);
    setenv("VPL_OSSERVICESARGUMENTSDISABLED", "0", 1);
    // One letter shorter than the prefix, so it must survive even the widest clearing.
    setenv("VPL_OSSERVICESARGUMENT", "kept", 1);
    OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARALL);
    EXPECT_TRUE(ArgumentVariables().empty());
    EXPECT_STREQ("kept", getenv("VPL_OSSERVICESARGUMENT"));
    // The platform leaves this name alone, so the test has to remove it itself.
    unsetenv("VPL_OSSERVICESARGUMENT");
}

// COsServicesArgumentsKeep saves the document and the argument variables when it is made and puts
// them back at the end of its block. The code between may build and export another document
// freely.
TEST_F(ServicesTest, KeptArgumentsComeBackWithEveryVariableAsItWas)
{
    OsServicesBuildArguments("/l", "own", nullptr, nullptr, "/r", false, false);
    const std::string strOwn = OsServicesGetArguments();
    // Starts from an empty set, so the counts below cover only what this test sets: two variables
    // before the block, four inside, two after.
    ArgumentVariablesClear();
    setenv("VPL_OSSERVICESARGUMENTS", "<arguments>inherited</arguments>", 1);
    setenv(ThreadName("VPL_OSSERVICESARGUMENTSUNICODE").c_str(), "thread", 1);
    {
        // The object has to live until the end of the block, since its end is what brings the old
        // state back.
        COsServicesArgumentsKeep osservicesargumentskeep;
        OsServicesBuildArguments("/l", "other", nullptr, nullptr, "/r", false, false);
        OsServicesArgumentsExport(true);
        OsServicesArgumentsExport(false);
        EXPECT_NE(nullptr, strstr(getenv("VPL_OSSERVICESARGUMENTS"), "<logmodel>other</logmodel>"));
        // The four exported names are still set after Export(false), so the restoring is the work
        // of the keeping object and not of the export.
        EXPECT_EQ(4u, ArgumentVariables().size());
    }
    EXPECT_EQ(strOwn, OsServicesGetArguments());
    EXPECT_STREQ("<arguments>inherited</arguments>", getenv("VPL_OSSERVICESARGUMENTS"));
    EXPECT_STREQ("thread", getenv(ThreadName("VPL_OSSERVICESARGUMENTSUNICODE").c_str()));
    // What was not set before is not set after.
    EXPECT_EQ(2u, ArgumentVariables().size());
    ArgumentVariablesClear();
}

// ---------------------------------------------------------------------------
// Security
// ---------------------------------------------------------------------------

TEST_F(ServicesTest, SharedObjectsAreNeverWritableByOthers)
{
    // Must come before the descriptors are read, and OsSecurityFree takes them away again.
    OsSecurityCreate();
    OsSecurityAttributes *aposa[] = {OsSecurityAttributesFile(), OsSecurityAttributesEvent(), OsSecurityAttributesMutex()};
    for (OsSecurityAttributes *posa : aposa)
    {
        ASSERT_NE(nullptr, posa);
        EXPECT_EQ(24u, sizeof(*posa));
        // The structure's size on a 64-bit system: two four-byte fields around an eight-byte
        // pointer, each padded to eight bytes. nLength has to agree with it.
        EXPECT_EQ(24u, posa->nLength);
        EXPECT_EQ(0, posa->bInheritHandle);
        ASSERT_NE(nullptr, posa->lpSecurityDescriptor);
        const OsSecurityDescriptor *p = (const OsSecurityDescriptor *)posa->lpSecurityDescriptor;
        // This platform counts as a current system: the label part is there.
        EXPECT_NE(nullptr, strstr(p->szSddl, ")S:(ML;OICI;NW;;;LW)"));
        // In 0775 and 0664 the last digit lacks the 2, so others can read but not write, while the
        // group may do both.
        EXPECT_EQ(0775u, OsSecurityFolderMode(posa));
        EXPECT_EQ(0664u, OsSecurityFileMode(posa));
    }
    // Index 1 is the event. Comparing 24 characters covers exactly its first entry.
    EXPECT_EQ(0, strncmp(((const OsSecurityDescriptor *)aposa[1]->lpSecurityDescriptor)->szSddl, "D:(A;OICI;0x1F0003;;;SY)", 24));
    OsSecurityFree();
    // The attribute structures outlive the free and only lose their descriptor pointer. The mode
    // functions must then fall back to the same 0775 and 0664.
    for (OsSecurityAttributes *posa : aposa)
    {
        EXPECT_EQ(nullptr, posa->lpSecurityDescriptor);
        EXPECT_EQ(0775u, OsSecurityFolderMode(posa));
        EXPECT_EQ(0664u, OsSecurityFileMode(posa));
    }

    // In the accepted rows the WD entry is what adds group write, 0775 as against 0755. The
    // refused rows each break one rule: no text, no entry, wrong letter at the start, missing
    // bracket, unknown type, five fields instead of six, seven fields, unknown holder, and an A
    // entry in the S part.
    const struct
    {
        const char *szSddl;
        bool blOk;
        uint32_t u32FolderMode;
    } asddl[] = {
        {"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", true, 0755u},
        {"D:(A;OICI;GA;;;WD)", true, 0775u},
        {"D:(A;OICI;GA;;;WD)S:(ML;OICI;NW;;;LW)", true, 0775u},
        {"", false, 0},
        {"D:", false, 0},
        {"X:(A;OICI;GA;;;WD)", false, 0},
        {"D:(A;OICI;GA;;;WD", false, 0},
        {"D:(Z;OICI;GA;;;WD)", false, 0},
        {"D:(A;OICI;GA;;WD)", false, 0},
        {"D:(A;OICI;GA;;;WD;)", false, 0},
        {"D:(A;OICI;GA;;;XX)", false, 0},
        {"D:(A;OICI;GA;;;WD)S:(A;OICI;NW;;;LW)", false, 0},
    };
    for (const auto &sddl : asddl)
    {
        OsSecurityDescriptor ossecuritydescriptor;
        EXPECT_EQ(sddl.blOk, OsSecurityConvert(sddl.szSddl, &ossecuritydescriptor)) << sddl.szSddl;
        if (sddl.blOk)
        {
            EXPECT_EQ(sddl.u32FolderMode, ossecuritydescriptor.u32FolderMode) << sddl.szSddl;
            // The mask holds execute for owner and group, and write and execute for others. None
            // may be set on a file: 0664 & 0113 is 0.
            EXPECT_EQ(0u, ossecuritydescriptor.u32FileMode & 0113u) << sddl.szSddl;
        }
    }
}

// ---------------------------------------------------------------------------
// The demo program: a process of its own
// ---------------------------------------------------------------------------

#ifdef VELLUM_PLATFORMDEMO
namespace
{
// Points every folder the demo may use below the given temporary folder, so a run neither reads
// nor changes the user's own data.
std::map<std::string, std::string> DemoEnvironment(const std::string &a_strTemp)
{
    return {{"HOME", a_strTemp + "/home"},
            {"XDG_DATA_HOME", a_strTemp + "/home/.local/share"},
            {"XDG_STATE_HOME", a_strTemp + "/home/.local/state"},
            {"XDG_CONFIG_HOME", a_strTemp + "/home/.config"},
            {"VPL_APPDATADIR", a_strTemp + "/machine"}};
}

// Runs the demo (a_strDemo: its path) with a_mapEnv over this test's
// environment; its output and exit status. A run takes a fraction of a
// second; one that has not ended within a minute is killed and fails the
// test with its command, and a case's two runs fit within ctest's limit.
int RunDemo(const std::string &a_strDemo, const std::map<std::string, std::string> &a_mapEnv, std::string *a_pstrOutput)
{
    constexpr int kLimitS = 60;
    std::string strCommand;
    for (const auto &pair : a_mapEnv)
    {
        // Values are put in single quotes for the shell, so none of them may contain a single
        // quote itself.
        strCommand += "export " + pair.first + "='" + pair.second + "'; ";
    }
    // With exec the demo takes the place of the shell instead of running as its child.
    strCommand += "exec '" + a_strDemo + "'";
    const int iStatus = RunShell(strCommand, a_pstrOutput, kLimitS);
    if (iStatus == kRunShellTimedOut)
    {
        // Names the command in the failure, since the caller's status check alone would not tell a
        // timeout from a failing demo.
        ADD_FAILURE() << "the demo did not end within " << kLimitS << " s and was killed: " << strCommand;
    }
    return iStatus;
}
} // namespace

// The demo reports on itself while it runs; the test reads these lines and then looks at what the
// ended process left on disk.
TEST(ServicesDemo, StartsAndStopsThePlatformAndItsChildSeesTheSameArguments)
{
    TempDir tempdir;
    std::string strOutput;
    ASSERT_EQ(0, RunDemo(VELLUM_PLATFORMDEMO, DemoEnvironment(tempdir.Path()), &strOutput)) << strOutput;
    const std::string strLog = OutputValue(strOutput, "LogDirectory");
    // Position 0 means the path starts with the expected folders; the digits after "log." differ
    // from run to run and are not compared.
    EXPECT_EQ(0u, strLog.find(tempdir.Path() + "/home/.local/share/vpl_vexor/vellumdemo/vellumdemo/log.")) << strOutput;
    // The entry lines list the folder during the run, so log.lock appears here although it must be
    // gone after the stop.
    for (const char *szEntry : {"entry=log.lock\n", "entry=vellumdemo.log\n", "entry=vploscfg.txt\n", "child=same\n", "result=ok\n"})
    {
        EXPECT_NE(std::string::npos, strOutput.find(szEntry)) << szEntry << strOutput;
    }
    // After the stop: the log and the dump stay, the lock file went.
    EXPECT_TRUE(Exists(strLog + "/vellumdemo.log"));
    EXPECT_TRUE(Exists(strLog + "/vploscfg.txt"));
    EXPECT_FALSE(Exists(strLog + "/log.lock"));
}

// Builds older run folders by hand, lets the demo prune them, and holds the oldest one's lock from
// this process to play a run that is still going.
TEST(ServicesDemo, RunsPruneOldRunsButNeverOneThatIsStillGoing)
{
    TempDir tempdir;
    const std::string strLogs = tempdir.File("logs");
    ASSERT_EQ(0, mkdir(strLogs.c_str(), 0700));
    // Taken once, so that run() gives the same name for the same number of hours however long the
    // test takes.
    const time_t tNow = time(nullptr);
    // Gives the folder name for a run that began the given hours ago: 14 digits of UTC date and
    // time and six zeros, which makes the 20 digits of a run folder.
    auto run = [&](int a_iHoursAgo) {
        time_t t = tNow - (time_t)a_iHoursAgo * 3600;
        struct tm tmUtc;
        gmtime_r(&t, &tmUtc);
        char sz[64];
        snprintf(sz, sizeof(sz), "/log.%04d%02d%02d%02d%02d%02d000000", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1, tmUtc.tm_mday, tmUtc.tm_hour,
                 tmUtc.tm_min, tmUtc.tm_sec);
        return strLogs + sz;
    };
    // Eight older runs two hours apart; the oldest is still going.
    for (int ii = 1; ii <= 8; ii++)
    {
        ASSERT_EQ(0, mkdir(run(ii * 2).c_str(), 0700));
        std::ofstream(run(ii * 2) + "/x.log") << "x";
    }
    std::ofstream(run(16) + "/log.lock") << "";
    COsFile osfileHeld;
    // Opened without sharing and kept open over the first demo run, so the demo finds the lock in
    // use.
    ASSERT_EQ(OS_STS_SUCCESS, osfileHeld.Open((run(16) + "/log.lock").c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE));

    auto mapEnv = DemoEnvironment(tempdir.Path());
    // Puts the demo's run folder next to the eight made above, so they count as its older runs.
    mapEnv["VPL_LOGDIR"] = strLogs;
    std::string strOutput;
    ASSERT_EQ(0, RunDemo(VELLUM_PLATFORMDEMO, mapEnv, &strOutput)) << strOutput;
    EXPECT_EQ(0u, OutputValue(strOutput, "LogDirectory").find(strLogs + "/log.")) << strOutput;
    // Six groups are kept: the demo's and the five newest older ones.
    for (int ii = 1; ii <= 8; ii++)
    {
        // Rows 1 to 5 are the runs 2 to 10 hours old and stay. Rows 6 and 7, 12 and 14 hours old,
        // go. Row 8 is 16 hours old and stays only because its lock is held.
        EXPECT_EQ(ii <= 5 || ii == 8, Exists(run(ii * 2))) << ii;
    }
    // Releasing the lock is the only change before the second run, so it alone explains why the
    // folder can go.
    osfileHeld.Close();

    // The next run finds the held one free and the demo's own run in the newest group.
    strOutput.clear();
    ASSERT_EQ(0, RunDemo(VELLUM_PLATFORMDEMO, mapEnv, &strOutput)) << strOutput;
    EXPECT_FALSE(Exists(run(16)));
    // The second demo run joins the first in one group. Counted separately, the two would make the
    // run 10 hours old the seventh group, and it would be gone.
    EXPECT_TRUE(Exists(run(10)));
}

// The demo is copied into a folder of its own, because the header takes its cd value from a
// "setup.txt" beside the program.
TEST(ServicesDemo, TheLogHeaderReadsTheStoreAndTheInstallation)
{
    TempDir tempdir;
    const std::string strBin = tempdir.File("bin");
    ASSERT_EQ(0, mkdir(strBin.c_str(), 0700));
    const std::string strDemo = strBin + "/vellum_platformdemo";
    ASSERT_EQ(OS_STS_SUCCESS, OsFileCopy(VELLUM_PLATFORMDEMO, strDemo.c_str()));
    // Makes the copy executable whatever mode the copying gave it.
    ASSERT_EQ(0, chmod(strDemo.c_str(), 0700));
    std::ofstream(strBin + "/setup.txt") << "[versions]\r\nCD=4.5.6\r\n";
    std::string strOutput;
    ASSERT_EQ(0, RunDemo(strDemo, DemoEnvironment(tempdir.Path()), &strOutput)) << strOutput;
    std::string strText = ReadWholeFile(OutputValue(strOutput, "LogFile"));
    std::vector<std::string> vecstrLine;
    // Collects at most the first five lines. If no line break is left, the rest of the text
    // becomes the last line and the loop ends.
    for (size_t sizet = 0; sizet < strText.size() && vecstrLine.size() < 5;)
    {
        size_t sizetEnd = strText.find("\r\n", sizet);
        vecstrLine.push_back(strText.substr(sizet, sizetEnd - sizet));
        sizet = sizetEnd == std::string::npos ? strText.size() : sizetEnd + 2;
    }
    ASSERT_EQ(5u, vecstrLine.size()) << strText;
    EXPECT_NE(std::string::npos, vecstrLine[0].find(" ### (")) << vecstrLine[0];
    EXPECT_NE(std::string::npos, vecstrLine[0].find(" Debug=1 DebugFilter=<> Version=~17.16.0.0 UseUsersFolder=1")) << vecstrLine[0];
    // The expected figures are asked for in this process, so the test holds on any machine as long
    // as demo and test are built for the same word size.
    const std::string strBits = " bits:proc-" + std::to_string(COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false)) + "/mach-" +
                                std::to_string(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, false)) + " spd:~" +
                                std::to_string(COsCfg::InfoGetLong(OS_CFGINFO_CPU_MHZ, 0, false)) + " pid:";
    EXPECT_NE(std::string::npos, vecstrLine[1].find(strBits)) << vecstrLine[1];
    OsCfgOsVersionInfo oscfgosversioninfo = {};
    OsCfgGetOsVersion(&oscfgosversioninfo, true);
    EXPECT_NE(std::string::npos, vecstrLine[2].find(" ### osInfo <Os:linux Major:" + std::to_string(oscfgosversioninfo.dwMajorVersion) + " Minor:" +
                                                    std::to_string(oscfgosversioninfo.dwMinorVersion) + " "))
        << vecstrLine[2];
    // The demo's file carries the project's version; its identity document configures 2.17.
    const std::string strVersion = DottedVersion(VELLUM_VERSION);
    // Two sources meet in this line: versioncfg comes from the identity, the other versions from
    // the program file. The path must be that of the copy, not of the built demo.
    EXPECT_NE(std::string::npos, vecstrLine[3].find(" ### appInfo <" + strDemo + "> cd=4.5.6 versioninfo=" + strVersion + " versioncfg=2.17 versionresource=" +
                                                    strVersion + " versionsimple=" + strVersion))
        << vecstrLine[3];
    EXPECT_EQ(0u, vecstrLine[4].find("00004 ")) << vecstrLine[4];
}

TEST(ServicesDemo, AnOverrideFileBesideTheProgramMovesEveryRoot)
{
    TempDir tempdir;
    const std::string strBin = tempdir.File("bin");
    ASSERT_EQ(0, mkdir(strBin.c_str(), 0700));
    const std::string strDemo = strBin + "/vellum_platformdemo";
    ASSERT_EQ(OS_STS_SUCCESS, OsFileCopy(VELLUM_PLATFORMDEMO, strDemo.c_str()));
    ASSERT_EQ(0, chmod(strDemo.c_str(), 0700));
    const std::string strOver = tempdir.File("over");
    // The file is named after the program with "_override.ini" added and lies in the same folder,
    // which is why this test also works on a copy.
    std::ofstream(strBin + "/vellum_platformdemo_override.ini") << "[main]\r\nroot=" << strOver << "\r\n";
    std::string strOutput;
    ASSERT_EQ(0, RunDemo(strDemo, DemoEnvironment(tempdir.Path()), &strOutput)) << strOutput;
    const std::string strRoot = OutputValue(strOutput, "RootPath");
    // The override is put in front of the whole absolute path and replaces none of it: with
    // override /o and temporary folder /t the root is /o/t/home/.local/share/vpl_vexor.
    EXPECT_EQ(strOver + tempdir.Path() + "/home/.local/share/vpl_vexor", strRoot) << strOutput;
    EXPECT_EQ(0u, OutputValue(strOutput, "LogDirectory").find(strRoot + "/vellumdemo/vellumdemo/log.")) << strOutput;
    EXPECT_NE(std::string::npos, strOutput.find("result=ok\n")) << strOutput;
    // Nothing of the run lies outside the override root.
    EXPECT_FALSE(Exists(tempdir.Path() + "/home/.local/share/vpl_vexor"));
    EXPECT_FALSE(Exists(tempdir.Path() + "/machine/vpl_vexor"));
    // Shows that the machine folder was really made and moved as well, so the two checks before it
    // don't pass just because nothing was created.
    EXPECT_TRUE(Exists(strOver + tempdir.Path() + "/machine/vpl_vexor"));
}
#endif
