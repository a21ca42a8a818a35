/*
 * Checks how shared libraries are loaded, attached to and freed, and how functions are found in
 * them by mangled name. The classes and free functions at the top exist to be found: their
 * addresses are compared with what the lookup returns, and the names the toolchain gave them with
 * what the mangler builds. The load tests attach to the maths library already in the process and
 * use copies of it where a library not yet loaded is needed. The log is captured as well, since
 * different refusals return the same null or failure and the text tells them apart.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_cosxml.h"
#include "testutil.h"

// A declaration is enough, as only pointers to it are passed. It has to stay in the global
// namespace: its bare name becomes part of the mangled names, as in P11SimCallback, where 11 is
// the length of the name.
struct SimCallback;

// Callbacks of this program, found by their mangled names as the dispatcher
// finds a receiving class's callbacks.
class CLibRecv
{
public:
    // The address is taken inside the class, where private and protected members may be named.
    // Access is no part of a mangled name, so the lookup has to find these two like the public
    // ones.
    static void *AddressPrivate() { return (void *)&CLibRecv::CLibRecv_EnterReportimage; }
    static void *AddressProtected() { return (void *)&CLibRecv::CLibRecv_ExitReportimage; }
    static EOSSTS CLibRecv_Public(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CLibRecv_Sim(SimCallback *a_psimcallback);

protected:
    static EOSSTS CLibRecv_ExitReportimage(OsXmlCallback *a_posxmlcallback);

private:
    static EOSSTS CLibRecv_EnterReportimage(OsXmlCallback *a_posxmlcallback);
};

// Defined outside the class, and so not inline, which gives the function an ordinary external
// symbol. The bodies do nothing because the tests compare addresses and never call them.
EOSSTS CLibRecv::CLibRecv_EnterReportimage(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS CLibRecv::CLibRecv_ExitReportimage(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS CLibRecv::CLibRecv_Public(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

EOSSTS CLibRecv::CLibRecv_Sim(SimCallback *)
{
    return OS_STS_SUCCESS;
}

namespace vellumtest
{
// Covers a class inside a namespace. The lookup is given vellumtest::CNsRecv_EnterStatus and has
// to take the class name from the part before the underscore.
class CNsRecv
{
public:
    static EOSSTS CNsRecv_EnterStatus(OsXmlCallback *a_posxmlcallback);
};

EOSSTS CNsRecv::CNsRecv_EnterStatus(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

// Its name has the shape of a member of a class Sim, yet it is a free function. Only the free form
// of the mangling finds it, which is why the mangler takes a flag for that.
EOSSTS Sim_Free(SimCallback *)
{
    return OS_STS_SUCCESS;
}
} // namespace vellumtest

// Without a class or namespace around it the mangled name loses its N...E brackets and becomes
// _Z14SimGlobal_FreeP11SimCallback.
EOSSTS SimGlobal_Free(SimCallback *)
{
    return OS_STS_SUCCESS;
}

namespace
{
// The name the toolchain gave a function of this program.
std::string SymbolOf(void *a_pv)
{
    Dl_info dlinfo = {};
    // dladdr knows only dynamic symbols, so the test program has to export its own. For an address
    // inside the program but without such a symbol it still succeeds and leaves dli_sname null,
    // hence the second check.
    return dladdr(a_pv, &dlinfo) && dlinfo.dli_sname ? dlinfo.dli_sname : "<none>";
}

// A refusal becomes a text that no mangled name can equal, since those begin with _Z; both
// outcomes can then be compared as strings.
std::string Mangle(const char *a_szName, int32_t a_i32Kind, bool a_blFree)
{
    char sz[512];
    return OsFileLibraryMangle(sz, sizeof(sz), a_szName, a_i32Kind, a_blFree) ? sz : "<refused>";
}

// The path of a library this process has loaded and whose start-up keeps
// nothing: the maths library.
std::string LoadedLibraryPath()
{
    Dl_info dlinfo = {};
    // Going through a symbol gives the path of the library really loaded, which differs between
    // systems. If the symbol is not found the result is an empty string.
    void *pv = dlsym(RTLD_DEFAULT, "cosh");
    return pv && dladdr(pv, &dlinfo) && dlinfo.dli_fname ? dlinfo.dli_fname : "";
}
} // namespace

TEST(FileLibrary, MangledNamesAreThoseTheCompilerGives)
{
    struct Case
    {
        const char *szName;
        int32_t i32Kind;
        bool blFree;
        void *pvFunction;
        // Null where the comparison with the toolchain's own name is enough.
        const char *szExpected;
    };
    // Each part of a name is preceded by its length. CLibRecv has 8 characters and
    // CLibRecv_EnterReportimage 25, so the first case gives
    // _ZN8CLibRecv25CLibRecv_EnterReportimageE, followed by P13OsXmlCallback for the pointer
    // parameter.
    const Case acase[] = {
        {"CLibRecv_EnterReportimage", OS_FILE_PROC_XMLCALLBACK, false, CLibRecv::AddressPrivate(),
         "_ZN8CLibRecv25CLibRecv_EnterReportimageEP13OsXmlCallback"},
        {"CLibRecv_ExitReportimage", OS_FILE_PROC_XMLCALLBACK, false, CLibRecv::AddressProtected(), nullptr},
        {"CLibRecv_Public", OS_FILE_PROC_XMLCALLBACK, false, (void *)&CLibRecv::CLibRecv_Public, nullptr},
        {"vellumtest::CNsRecv_EnterStatus", OS_FILE_PROC_XMLCALLBACK, false, (void *)&vellumtest::CNsRecv::CNsRecv_EnterStatus,
         "_ZN10vellumtest7CNsRecv19CNsRecv_EnterStatusEP13OsXmlCallback"},
        {"CLibRecv_Sim", OS_FILE_PROC_SIMCALLBACK, false, (void *)&CLibRecv::CLibRecv_Sim, nullptr},
        {"vellumtest::Sim_Free", OS_FILE_PROC_SIMCALLBACK, true, (void *)&vellumtest::Sim_Free, "_ZN10vellumtest8Sim_FreeEP11SimCallback"},
        {"SimGlobal_Free", OS_FILE_PROC_SIMCALLBACK, true, (void *)&SimGlobal_Free, "_Z14SimGlobal_FreeP11SimCallback"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strMangled = Mangle(c.szName, c.i32Kind, c.blFree);
        EXPECT_EQ(strMangled, SymbolOf(c.pvFunction));
        if (c.szExpected)
        {
            // Pins the name to the letter as well, without relying on the symbol table.
            EXPECT_EQ(strMangled, c.szExpected);
        }
    }
    // Names the mangling cannot express are refused.
    EXPECT_EQ(Mangle("NoUnderscore", OS_FILE_PROC_XMLCALLBACK, false), "<refused>");
    // A hyphen cannot be part of an identifier, and a leading :: leaves an empty namespace name.
    // The plain kind is refused because such names are looked up as they stand.
    EXPECT_EQ(Mangle("Bad-Class_Fn", OS_FILE_PROC_XMLCALLBACK, false), "<refused>");
    EXPECT_EQ(Mangle("::CLibRecv_Public", OS_FILE_PROC_XMLCALLBACK, false), "<refused>");
    EXPECT_EQ(Mangle("CLibRecv_Public", OS_FILE_PROC_PLAIN, false), "<refused>");
}

TEST(FileLibrary, CallbacksOfTheProgramAreFoundWhateverTheirAccess)
{
    LogCapture logcapture(1);
    COsFileLibrary osfilelibrary;
    // Stands for the program itself. It is passed explicitly because this object has loaded
    // nothing, so OS_FILE_LIBRARY_SELF would have no module to refer to, as the last call of this
    // test shows.
    void *hProgram = OsFileLibraryGetProgramModule();
    ASSERT_NE(hProgram, nullptr);
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_EnterReportimage", hProgram, OS_FILE_PROC_XMLCALLBACK), CLibRecv::AddressPrivate());
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_ExitReportimage", hProgram, OS_FILE_PROC_XMLCALLBACK), CLibRecv::AddressProtected());
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_Public", hProgram, OS_FILE_PROC_XMLCALLBACK), (void *)&CLibRecv::CLibRecv_Public);
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("vellumtest::CNsRecv_EnterStatus", hProgram, OS_FILE_PROC_XMLCALLBACK),
              (void *)&vellumtest::CNsRecv::CNsRecv_EnterStatus);
    // The simulation kind tries the member form, then the free function.
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_Sim", hProgram, OS_FILE_PROC_SIMCALLBACK), (void *)&CLibRecv::CLibRecv_Sim);
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("vellumtest::Sim_Free", hProgram, OS_FILE_PROC_SIMCALLBACK), (void *)&vellumtest::Sim_Free);
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("SimGlobal_Free", hProgram, OS_FILE_PROC_SIMCALLBACK), (void *)&SimGlobal_Free);
    // The free functions were found only at the second attempt, so this also shows that a failed
    // first form is not logged when the second one succeeds.
    EXPECT_EQ(logcapture.Count("GetProcAddress failed"), 0u);

    // Not there: the last mangled name tried is logged.
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_Nope", hProgram, OS_FILE_PROC_XMLCALLBACK), nullptr);
    EXPECT_TRUE(logcapture.Contains("::GetProcAddress failed...<_ZN8CLibRecv13CLibRecv_NopeEP13OsXmlCallback>"));
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("NoUnderscore", hProgram, OS_FILE_PROC_XMLCALLBACK), nullptr);
    // With no underscore there is no class name to take, so the message differs from that for a
    // missing symbol.
    EXPECT_TRUE(logcapture.Contains("Badly constructed szProcedure...<NoUnderscore>"));
    // This depends on 7 not being a kind; if a kind with that number is added, another value is
    // needed here.
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("CLibRecv_Public", hProgram, 7), nullptr);
    EXPECT_TRUE(logcapture.Contains("Unrecognized 7..."));
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc(nullptr, hProgram, OS_FILE_PROC_PLAIN), nullptr);
    EXPECT_TRUE(logcapture.Contains("a_szProcedure is NULL..."));
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("strlen", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN), nullptr);
    EXPECT_TRUE(logcapture.Contains("Must open a library first..."));
}

// Four outcomes of a load, each with an object of its own in its own block, so that the destructor
// runs before the next one begins.
TEST(FileLibrary, LoadAttachAndFree)
{
    LogCapture logcapture(1);
    const std::string strLoaded = LoadedLibraryPath();
    ASSERT_FALSE(strLoaded.empty());
    TempDir tempdir;

    // Attaching borrows the module; freeing it leaves it loaded.
    {
        COsFileLibrary osfilelibrary;
        EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
        ASSERT_EQ(osfilelibrary.SharedLibraryLoad(strLoaded.c_str(), OS_FILE_LIBRARY_EXISTING), OS_STS_SUCCESS);
        EXPECT_TRUE(osfilelibrary.SharedLibraryIsLoaded());
        EXPECT_TRUE(logcapture.Contains("LoadLibrary(" + strLoaded + ") - existing"));
        EXPECT_NE(osfilelibrary.SharedLibraryGetProc("cosh", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN), nullptr);
        EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("NoSuchEntry", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN), nullptr);
        osfilelibrary.SharedLibraryFree();
        EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
        EXPECT_TRUE(logcapture.Contains("SharedLibrary: free "));
    }

    // A copy of a library under another name is not in the process: attaching
    // to it fails and does not load it.
    const std::string strCopy = tempdir.File("libcopy.so.6");
    // It has to be a real copy: the loader recognises a file it has already loaded, so a link
    // would count as the loaded library.
    std::filesystem::copy_file(strLoaded, strCopy);
    {
        COsFileLibrary osfilelibrary;
        EXPECT_EQ(osfilelibrary.SharedLibraryLoad(strCopy.c_str(), OS_FILE_LIBRARY_EXISTING), OS_STS_FAILURE);
        EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
        // With RTLD_NOLOAD dlopen only asks whether the library is present. A null answer leaves
        // nothing to close.
        EXPECT_EQ(dlopen(strCopy.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
    }

    // A missing name with an alternate retries the name and the suffix, as a
    // plain load whatever the flags were.
    {
        COsFileLibrary osfilelibrary;
        const std::string strBase = tempdir.File("libcopy.so");
        // The base name ends in libcopy.so, which does not exist. The alternate "+.6" loses its
        // plus sign and is appended, giving libcopy.so.6, the copy made above. The two log lines
        // show the flags going from 0x1 to 0x0 for the second attempt.
        EXPECT_EQ(osfilelibrary.SharedLibraryLoad(strBase.c_str(), OS_FILE_LIBRARY_LOAD, "+.6", OS_FILE_LIBRARY_ALTEREDSEARCHPATH), OS_STS_SUCCESS);
        EXPECT_TRUE(logcapture.Contains("SharedLibraryLoad(" + strBase + ",1,+.6,0x1)"));
        EXPECT_TRUE(logcapture.Contains("SharedLibraryLoad(" + strCopy + ",1,,0x0)"));
        EXPECT_TRUE(logcapture.Contains("LoadLibrary succeeded...<" + strCopy + ">"));
        EXPECT_TRUE(osfilelibrary.SharedLibraryIsLoaded());
        // A successful query takes a reference of its own. Without the dlclose below, the library
        // would stay loaded and the check after this block would fail.
        void *hHeld = dlopen(strCopy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_NE(hHeld, nullptr);
        if (hHeld)
        {
            dlclose(hHeld);
        }
    }
    // The holder's destruction freed what it loaded.
    EXPECT_EQ(dlopen(strCopy.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);

    // Without the alternate the missing name fails.
    {
        COsFileLibrary osfilelibrary;
        const std::string strMissing = tempdir.File("libmissing.so");
        EXPECT_EQ(osfilelibrary.SharedLibraryLoad(strMissing.c_str(), OS_FILE_LIBRARY_LOAD), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("LoadLibrary failed...<" + strMissing + ">"));
        EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
    }
}

TEST(FileLibrary, BareNamesComeOnlyFromTheProgramFolder)
{
    LogCapture logcapture(1);
    TempDir tempdir;
    std::filesystem::copy_file(LoadedLibraryPath(), tempdir.File("libincwd.so"));
    // The working folder belongs to the whole process, so the old one is kept. After the change
    // only EXPECT is used: a failure then cannot leave the test before it has gone back.
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(tempdir.Path().c_str()), 0);
    COsFileLibrary osfilelibrary;
    // A library in the working folder is not picked up by a bare name.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("libincwd.so", OS_FILE_LIBRARY_LOAD), OS_STS_FAILURE);
    // The file exists under this path, yet naming the working folder outright does not load it
    // either.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("./libincwd.so", OS_FILE_LIBRARY_LOAD), OS_STS_FAILURE);
    EXPECT_EQ(chdir(szCwd), 0);
    EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
}

TEST(FileLibrary, RefusesBadArguments)
{
    LogCapture logcapture(1);
    COsFileLibrary osfilelibrary;
    // An alternate has to begin with a plus sign, as "+.6" does. This case gives OS_STS_FAILURE,
    // while a null name or an unknown open mode gives OS_STS_BADARG.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("libx.so", OS_FILE_LIBRARY_LOAD, ".6"), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("Alternate library must started with + sign"));
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad(nullptr, OS_FILE_LIBRARY_LOAD), OS_STS_BADARG);
    EXPECT_TRUE(logcapture.Contains("a_szLibrary is NULL..."));
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("libx.so", 3), OS_STS_BADARG);
    EXPECT_TRUE(logcapture.Contains("Unrecognized a_eosfileopen...3"));
    EXPECT_FALSE(osfilelibrary.SharedLibraryIsLoaded());
    // Freeing nothing is harmless.
    osfilelibrary.SharedLibraryFree();
}

TEST(FileLibrary, FileObjectHoldsOneLibrary)
{
    COsFile osfile;
    EXPECT_FALSE(osfile.SharedLibraryIsLoaded());
    Dl_info dlinfo = {};
    // The address of strlen leads to the path of a library the process already has, which is what
    // attaching needs.
    ASSERT_NE(dladdr((void *)&strlen, &dlinfo), 0);
    ASSERT_EQ(osfile.SharedLibraryLoad(dlinfo.dli_fname, OS_FILE_LIBRARY_EXISTING), OS_STS_SUCCESS);
    EXPECT_TRUE(osfile.SharedLibraryIsLoaded());
    EXPECT_NE(osfile.SharedLibraryGetProc("strlen", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN), nullptr);
    osfile.SharedLibraryFree();
    EXPECT_FALSE(osfile.SharedLibraryIsLoaded());
}
