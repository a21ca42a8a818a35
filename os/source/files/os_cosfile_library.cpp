// Shared libraries and procedure lookup: loading and attaching to .so
// libraries, plain lookups and the lookup of named callbacks by their mangled
// names.
#include "os_cosfile_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
const int32_t s_i32PathSize = 512;

// Loads are serialised with every other publication of the start arguments;
// until the start arguments are published by the platform start this lock
// stands alone and only keeps two loads from running at once.
std::mutex s_mutexArguments;

void LogMemoryLine()
{
    if (g_poslog)
    {
        g_poslog->LogMemoryUsage();
    }
}

// The folder of the running program, without a final slash; empty when unknown.
void ProgramFolder(char *a_szFolder, uint64_t a_u64Folder)
{
    a_szFolder[0] = 0;
    char szExe[s_i32PathSize];
    ssize_t l = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
    if (l <= 0)
    {
        return;
    }
    szExe[l] = 0;
    char *pSlash = strrchr(szExe, '/');
    if (!pSlash)
    {
        return;
    }
    *pSlash = 0;
    SStrCpy(a_szFolder, a_u64Folder, szExe);
}

// Libraries are loaded by full path only: a bare or relative name is taken
// from the program's folder, never from the working folder or a search path
// that the environment could move.
bool FullLibraryPath(char *a_szPath, uint64_t a_u64Path, const char *a_szLibrary)
{
    a_szPath[0] = 0;
    if (a_szLibrary[0] == '/')
    {
        SStrCpy(a_szPath, a_u64Path, a_szLibrary);
        return a_szPath[0] != 0;
    }
    char szFolder[s_i32PathSize];
    ProgramFolder(szFolder, sizeof(szFolder));
    if (!szFolder[0])
    {
        return false;
    }
    return SStrPrintf(a_szPath, a_u64Path, "%s/%s", szFolder, a_szLibrary) > 0;
}

bool IsIdentifier(const char *a_sz, size_t a_u)
{
    if (a_u == 0 || (a_sz[0] >= '0' && a_sz[0] <= '9'))
    {
        return false;
    }
    for (size_t u = 0; u < a_u; u++)
    {
        char ch = a_sz[u];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
        {
            return false;
        }
    }
    return true;
}

// Appends one <source-name> (length and identifier) of the Itanium ABI.
bool AppendSourceName(char *a_sz, uint64_t a_u64, const char *a_szName, size_t a_uName)
{
    if (!IsIdentifier(a_szName, a_uName))
    {
        return false;
    }
    return SStrCatf(a_sz, a_u64, "%zu%.*s", a_uName, (int)a_uName, a_szName) > 0;
}

// Appends the namespaces "a::b::" of a qualified name; answers where the
// unqualified name starts, or NULL when a component is not an identifier.
const char *AppendNamespaces(char *a_sz, uint64_t a_u64, const char *a_szName, int32_t *a_pi32Components)
{
    const char *p = a_szName;
    *a_pi32Components = 0;
    for (;;)
    {
        const char *pColons = strstr(p, "::");
        if (!pColons)
        {
            return p;
        }
        if (!AppendSourceName(a_sz, a_u64, p, (size_t)(pColons - p)))
        {
            return nullptr;
        }
        (*a_pi32Components)++;
        p = pColons + 2;
    }
}
} // namespace

bool OsFileLibraryMangle(char *a_szMangled, uint64_t a_u64Mangled, const char *a_szProcedure, int32_t a_i32Kind, bool a_blFreeFunction)
{
    if (!a_szMangled || a_u64Mangled < 3 || !a_szProcedure)
    {
        return false;
    }
    a_szMangled[0] = 0;
    const char *szParameter = (a_i32Kind == OS_FILE_PROC_XMLCALLBACK) ? "P13OsXmlCallback" : "P11SimCallback";
    if (a_i32Kind != OS_FILE_PROC_XMLCALLBACK && a_i32Kind != OS_FILE_PROC_SIMCALLBACK)
    {
        return false;
    }
    if (a_i32Kind == OS_FILE_PROC_XMLCALLBACK)
    {
        a_blFreeFunction = false;
    }

    // The qualifiers go into a nested name: namespaces, then the class.
    char szNested[s_i32PathSize] = "";
    int32_t i32Components = 0;
    const char *szFunction = AppendNamespaces(szNested, sizeof(szNested), a_szProcedure, &i32Components);
    if (!szFunction || !szFunction[0])
    {
        return false;
    }
    if (!a_blFreeFunction)
    {
        // The class is the function name up to its first underscore.
        const char *pUnderscore = strchr(szFunction, '_');
        if (!pUnderscore || !AppendSourceName(szNested, sizeof(szNested), szFunction, (size_t)(pUnderscore - szFunction)))
        {
            return false;
        }
        i32Components++;
    }
    if (!AppendSourceName(szNested, sizeof(szNested), szFunction, strlen(szFunction)))
    {
        return false;
    }
    // The return type of a plain function is not part of its mangled name, and
    // neither is the access (private, protected, public) of a member.
    int i = (i32Components > 0) ? SStrPrintf(a_szMangled, a_u64Mangled, "_ZN%sE%s", szNested, szParameter)
                                 : SStrPrintf(a_szMangled, a_u64Mangled, "_Z%s%s", szNested, szParameter);
    if (i <= 0)
    {
        a_szMangled[0] = 0;
        return false;
    }
    return true;
}

void *OsFileLibraryGetProgramModule()
{
    // The handle of the main program stays valid for the life of the process;
    // the count this takes is never given back.
    static void *s_hProgram = dlopen(nullptr, RTLD_LAZY);
    return s_hProgram;
}

COsFileLibrary::COsFileLibrary() : m_hModule(nullptr), m_blOwnsLibrary(false)
{
}

COsFileLibrary::~COsFileLibrary()
{
    SharedLibraryFree();
}

EOSSTS COsFileLibrary::SharedLibraryLoad(const char *a_szLibrary, int32_t a_i32Kind, const char *a_szAlternate, uint32_t a_u32Flags)
{
    OSLOG(4, "SharedLibraryLoad(%s,%d,%s,0x%x)", a_szLibrary ? a_szLibrary : "", a_i32Kind, a_szAlternate ? a_szAlternate : "", a_u32Flags);
    LogMemoryLine();
    if (a_szAlternate && a_szAlternate[0] != '+')
    {
        OSLOG(64, "Alternate library must started with + sign");
        return OS_STS_FAILURE;
    }
    if (!a_szLibrary)
    {
        OSLOG(1, "a_szLibrary is NULL...");
        return OS_STS_BADARG;
    }

    char szRetry[s_i32PathSize] = "";
    if (a_szAlternate)
    {
        SStrPrintf(szRetry, sizeof(szRetry), "%s%s", a_szLibrary, a_szAlternate + 1);
    }

    if (a_i32Kind == OS_FILE_LIBRARY_LOAD)
    {
        void *hModule = nullptr;
        char szPath[s_i32PathSize];
        {
            std::lock_guard<std::mutex> lock(s_mutexArguments);
            OSLOG(4, "LoadLibrary(%s) - new", a_szLibrary);
            if (FullLibraryPath(szPath, sizeof(szPath), a_szLibrary))
            {
                try
                {
                    // Symbols stay local to the library so that two libraries
                    // can export the same entry names.
                    hModule = dlopen(szPath, RTLD_NOW | RTLD_LOCAL);
                }
                catch (...)
                {
                    OSLOG(1, "LoadLibrary threw an exception...%s", a_szLibrary);
                    hModule = nullptr;
                }
            }
            if (!hModule)
            {
                const char *szError = dlerror();
                OSLOG(4, "LoadLibrary: %s", szError ? szError : "no such library");
            }
        }
        if (hModule)
        {
            m_hModule = hModule;
            OSLOG(4, "LoadLibrary succeeded...<%s>", szPath);
            OSLOG(4, "SharedLibrary: load %p <%s>", hModule, szPath);
            m_blOwnsLibrary = true;
            LogMemoryLine();
            return OS_STS_SUCCESS;
        }
        if (a_szAlternate)
        {
            // The retry is a plain load, whatever the flags were.
            return SharedLibraryLoad(szRetry, OS_FILE_LIBRARY_LOAD, nullptr, 0);
        }
        OSLOG(4, "LoadLibrary failed...<%s>", a_szLibrary);
        m_blOwnsLibrary = false;
        errno = 0;
        return OS_STS_FAILURE;
    }

    if (a_i32Kind == OS_FILE_LIBRARY_EXISTING)
    {
        OSLOG(4, "LoadLibrary(%s) - existing", a_szLibrary);
        m_blOwnsLibrary = false;
        // RTLD_NOLOAD finds a module the process holds (by path or by its
        // soname) and never loads one; the count it takes is given back at
        // once, so the handle is borrowed as long as the module's owner holds it.
        void *hModule = dlopen(a_szLibrary, RTLD_LAZY | RTLD_NOLOAD);
        if (hModule)
        {
            dlclose(hModule);
            m_hModule = hModule;
            OSLOG(4, "SharedLibrary: load %p <%s>", hModule, a_szLibrary);
            LogMemoryLine();
            return OS_STS_SUCCESS;
        }
        dlerror();
        if (a_szAlternate)
        {
            return SharedLibraryLoad(szRetry, OS_FILE_LIBRARY_EXISTING, nullptr, 0);
        }
        errno = 0;
        return OS_STS_FAILURE;
    }

    OSLOG(1, "Unrecognized a_eosfileopen...%d", a_i32Kind);
    return OS_STS_BADARG;
}

void COsFileLibrary::SharedLibraryFree()
{
    if (!m_hModule)
    {
        return;
    }
    OSLOG(4, "SharedLibrary: free %p", m_hModule);
    if (m_blOwnsLibrary)
    {
        dlclose(m_hModule);
        LogMemoryLine();
    }
    m_hModule = nullptr;
    m_blOwnsLibrary = false;
}

bool COsFileLibrary::SharedLibraryIsLoaded()
{
    return m_hModule != nullptr;
}

void *COsFileLibrary::SharedLibraryGetModule()
{
    return m_hModule;
}

void *COsFileLibrary::SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_i32Kind)
{
    if (!a_szProcedure)
    {
        OSLOG(1, "a_szProcedure is NULL...");
        return nullptr;
    }
    if (a_hModule == OS_FILE_LIBRARY_SELF)
    {
        if (!m_hModule)
        {
            OSLOG(1, "Must open a library first...");
            return nullptr;
        }
        a_hModule = m_hModule;
    }
    if (!a_hModule)
    {
        OSLOG(1, "a_hModule is NULL...");
        return nullptr;
    }
    char szProcedure[s_i32PathSize];
    SStrCpy(szProcedure, sizeof(szProcedure), a_szProcedure);

    if (a_i32Kind == OS_FILE_PROC_PLAIN)
    {
        void *pv = dlsym(a_hModule, szProcedure);
        if (!pv)
        {
            dlerror();
        }
        return pv;
    }

    if (a_i32Kind == OS_FILE_PROC_XMLCALLBACK || a_i32Kind == OS_FILE_PROC_SIMCALLBACK)
    {
        const char *szFunction = strstr(szProcedure, "::");
        szFunction = szFunction ? szFunction + 2 : szProcedure;
        // A qualified name may hold further namespaces; the class is in the last part.
        for (const char *p = strstr(szFunction, "::"); p; p = strstr(szFunction, "::"))
        {
            szFunction = p + 2;
        }
        if (!strchr(szFunction, '_'))
        {
            OSLOG(64, "Badly constructed szProcedure...<%s>", a_szProcedure);
            return nullptr;
        }
        // Windows exports a private, a protected and a public static member
        // under three decorated names; the Itanium ABI leaves access out of the
        // mangled name, so those three tries are one lookup here. The
        // simulation kind then tries the free function of that name.
        char szMangled[s_i32PathSize] = "";
        const int32_t i32Tries = (a_i32Kind == OS_FILE_PROC_SIMCALLBACK) ? 2 : 1;
        for (int32_t i = 0; i < i32Tries; i++)
        {
            if (!OsFileLibraryMangle(szMangled, sizeof(szMangled), szProcedure, a_i32Kind, i == 1))
            {
                SStrCpy(szMangled, sizeof(szMangled), szProcedure);
                continue;
            }
            void *pv = dlsym(a_hModule, szMangled);
            if (pv)
            {
                return pv;
            }
            dlerror();
        }
        OSLOG(64, "::GetProcAddress failed...<%s>", szMangled);
        return nullptr;
    }

    OSLOG(64, "Unrecognized %d...", a_i32Kind);
    return nullptr;
}
