// Shared libraries and procedure lookup.
//
// A library holder keeps at most one loaded shared library (.so). It loads a
// library anew (kind 1, counted by the loader, owned and freed by the holder)
// or attaches to one the process already holds (kind 2, not owned), and finds
// procedures in it: plain exported names, and the named callbacks of the XML
// dispatcher and of the simulators by their mangled (decorated) names.
//
// The file object keeps one holder for its SharedLibrary* calls; the XML
// dispatcher keeps its own for the callback lookups.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// Kinds of COsFileLibrary::SharedLibraryLoad.
#define OS_FILE_LIBRARY_LOAD 1
#define OS_FILE_LIBRARY_EXISTING 2

// Flag bit of SharedLibraryLoad: let the library's own folder serve its
// dependencies (the loader already does this for libraries built with an
// $ORIGIN run path; kept for the callers that pass it).
#define OS_FILE_LIBRARY_ALTEREDSEARCHPATH 0x1u

// Kinds of COsFileLibrary::SharedLibraryGetProc.
#define OS_FILE_PROC_PLAIN 1
#define OS_FILE_PROC_XMLCALLBACK 2
#define OS_FILE_PROC_SIMCALLBACK 3

// The module argument of SharedLibraryGetProc that means "the library this
// object holds".
#define OS_FILE_LIBRARY_SELF ((void *)(intptr_t)-1)

class COsFileLibrary
{
public:
    COsFileLibrary();
    // Frees a library the holder loaded.
    ~COsFileLibrary();
    COsFileLibrary(const COsFileLibrary &) = delete;
    COsFileLibrary &operator=(const COsFileLibrary &) = delete;

    // a_szLibrary: a full path, or a name that is looked for in the program's
    // own folder (never in the working folder or a search path). An alternate
    // "+suffix" retries with the suffix appended when the first try fails.
    EOSSTS SharedLibraryLoad(const char *a_szLibrary, int32_t a_i32Kind, const char *a_szAlternate = nullptr, uint32_t a_u32Flags = 0);
    void SharedLibraryFree();
    bool SharedLibraryIsLoaded();
    // The module handle held, or NULL.
    void *SharedLibraryGetModule();
    // a_hModule: a module handle (from dlopen or OsFileLibraryGetProgramModule)
    // or OS_FILE_LIBRARY_SELF.
    void *SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_i32Kind);

private:
    void *m_hModule;
    bool m_blOwnsLibrary;
};

// The module of the running program; callbacks it exports (it is linked with
// -rdynamic) are found through it. Never NULL on a working loader.
void *OsFileLibraryGetProgramModule();

// The mangled name under which a callback is exported, from the name the
// callers use: "[namespace::]Class_Function". Kind OS_FILE_PROC_XMLCALLBACK:
// EOSSTS Class::Class_Function(OsXmlCallback *); kind OS_FILE_PROC_SIMCALLBACK
// with a_blFreeFunction: EOSSTS [namespace::]Name(SimCallback *), else the
// member form taking SimCallback *. Answers false when the name does not fit
// or is badly formed (no "_" for a member form).
bool OsFileLibraryMangle(char *a_szMangled, uint64_t a_u64Mangled, const char *a_szProcedure, int32_t a_i32Kind, bool a_blFreeFunction);
