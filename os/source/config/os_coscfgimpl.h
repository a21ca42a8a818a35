// The implementation of the configuration store, shared by the files of the
// configuration module (store, tag table, environment, folders, ini files, dump).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfg.h"

class COsFile;
class COsThread;

#define OS_CFG_SECTIONS 6u   // index 0 unused
#define OS_CFG_TAGS 411u     // index 0 unused
#define OS_CFG_PATHSIZE 512u
#define OS_CFG_INISIZE 65536u
#define OS_CFG_BRANDSIZE 2048u

// The whole state lives in one zero-filled block, so every member starts empty.
// Only plain data and no constructor: the block is allocated and freed as raw
// memory, and the zeroed bytes are the object.
class COsCfgImpl
{
public:
    // Reads and writes by number, as COsCfg::Get and COsCfg::Set.
    const char *Get(uint32_t a_u32Section, uint32_t a_u32Tag);
    EOSSTS Set(uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_szValue);
    const char *GetByName(const char *a_szSection, const char *a_szTag);
    // The program's tables from the start document; incomplete tables are ignored.
    void SetProgramTables(const char *a_szStartDocument);
    // Fills the value table: defaults, ini files, then what the platform computes.
    static void SetDefaults(COsCfgImpl *a_poscfgimpl);
    void SetDefaultTexts(bool a_blDebugger);
    // Brand members and root folder name.
    void SetBrand();
    void ReleaseEnvironment();

    // Steps of the defaults that other parts of the module provide.
    void GatherSystemInformation();
    const char *GetOsName();
    EOSSTS SetDirectories(char *a_szRoot, size_t a_sizetRoot, char *a_szModel, size_t a_sizetModel,
                          char *a_szBrand, size_t a_sizetBrand, char *a_szPlatformRoot, size_t a_sizetPlatformRoot,
                          char *a_szProgram, size_t a_sizetProgram);
    static EOSSTS LoadIni(COsCfgImpl *a_poscfgimpl, const char *a_szPath, char *a_szFileData);
    EOSSTS Dump(const char *a_szFolder);
    void StartManageLogDirectories();
    // The body of the "managelogdirectories" thread: holds the run's lock file
    // and prunes the folders of old runs.
    static void ManageLogDirectories(COsCfgImpl *a_poscfgimpl, COsThread *a_posthread);
    void StopManageLogDirectories();
    void ReleaseLogLock();
    void ReleaseAddin();

    // The profile cache (process-wide; the store's forms pass through).
    static EOSSTS ProfileRead(const char *a_szPath, const char *a_szSection, const char *a_szKey, char *a_szValue,
                              size_t a_sizetValue, bool a_blLock);
    static EOSSTS ProfileWrite(const char *a_szPath, const char *a_szSection, const char *a_szKey, const char *a_szValue);
    static EOSSTS ProfileDelete(const char *a_szPath, const char *a_szSection, const char *a_szKey);
    static EOSSTS ProfileFlush(const char *a_szPath);

    // The maker's add-in library, asked once with "interfaceopen"; its reply.
    const char *GetOsaddinInfo();

    // The value table: [section][tag]; NULL reads as empty text.
    const char *m_aszValue[OS_CFG_SECTIONS][OS_CFG_TAGS];

    // The program's tables; the counts are rows + 1, all zero without tables.
    const OsCfgTableEntry *m_poscfgtableentrySection;
    const OsCfgTableEntry *m_poscfgtableentryTag;
    const char **m_pszProgramValue;
    uint32_t m_u32ProgramSections;
    uint32_t m_u32ProgramTags;

    EOSCFGENTITY m_eoscfgentity;
    char m_szFudge[128];
    EOSSTS m_eosstsLogDirectory; // 262 until the run's log folder was created
    bool m_blForceSetAccess;
    char m_szApplication[OS_CFG_PATHSIZE];
    char m_szVersionMajor[16];
    char m_szVersionMinor[16];
    char m_szVersionPatch[16];
    char m_szVersionBuild[16];
    char m_szVersionDay[16];
    char m_szVersionMonth[16];
    char m_szVersionYear[16];

    // Default texts that some tags point to.
    char m_szLogDebug[16];
    char m_szLogFilter[128];
    char m_szDebugDisplayLength[16];
    char m_szForceSocketMonitorTimeout[16];
    char m_szForceUsbMonitorTimeout[16];
    char m_szUiTimeout[16];
    char m_szUnitsBehavior[11];

    // The loaded "const.ini" texts; values read from them point inside.
    char m_szFileData[OS_CFG_INISIZE];
    char m_szFileDataLegacy[OS_CFG_INISIZE];
    bool m_blVersionOverridden;

    // Folders and file names, computed once per store.
    char m_szRootDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szRootWriteableDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szRootCommonDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szUserRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szSharedRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szRootModelDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyCommonDirectory[OS_CFG_PATHSIZE];
    char m_szSharedCommonDirectory[OS_CFG_PATHSIZE];
    char m_szCommonDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyDeviceDirectory[OS_CFG_PATHSIZE];
    char m_szSharedDeviceDirectory[OS_CFG_PATHSIZE];
    char m_szLegacyUserDirectory[OS_CFG_PATHSIZE];
    char m_szSharedUserDirectory[OS_CFG_PATHSIZE];
    char m_szUserDirectory[OS_CFG_PATHSIZE];
    char m_szUsernameDirectoryLegacy[OS_CFG_PATHSIZE];
    char m_szDriverDirectory[OS_CFG_PATHSIZE];
    char m_szHomeDirectory[OS_CFG_PATHSIZE];
    char m_szProgramFileName[OS_CFG_PATHSIZE];
    char m_szLibraryPath[OS_CFG_PATHSIZE];
    char m_szLibraryName[OS_CFG_PATHSIZE];
    char m_szSystemDirectory[OS_CFG_PATHSIZE];
    char m_szModelDirectory[OS_CFG_PATHSIZE];
    char m_szModelDirectoryReal[OS_CFG_PATHSIZE];
    char m_szMultimediaDirectory[OS_CFG_PATHSIZE];
    char m_szDesktopDirectory[OS_CFG_PATHSIZE];
    char m_szSharedDesktopDirectory[OS_CFG_PATHSIZE];
    char m_szLocalLowDirectory[OS_CFG_PATHSIZE];
    char m_szVirtualizedDirectory[OS_CFG_PATHSIZE];
    char m_szLogDirectory[OS_CFG_PATHSIZE];
    char m_szTmpDirectory[OS_CFG_PATHSIZE];
    char m_szFwDirectory[OS_CFG_PATHSIZE];
    char m_szMartenDirectory[OS_CFG_PATHSIZE];
    char m_szUiDirectory[OS_CFG_PATHSIZE];
    char m_szLogTimeStamp[32];
    char m_szLogFilename[OS_CFG_PATHSIZE];
    char m_szConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szSharedConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szLegacyConfigFilenameConstIni[OS_CFG_PATHSIZE];
    char m_szGuiFilename[OS_CFG_PATHSIZE];
    char m_szSimulatorFilename[OS_CFG_PATHSIZE];
    char m_szUsername[256];
    char m_szTmp[OS_CFG_PATHSIZE]; // scratch text of the folder layout
    COsFile *m_posfileLogLock;

    // Brand members (UTF-8) and the brand document text.
    char m_szCompanyName[128];
    char m_szCompanyNameShort[128];
    char m_szCopyright[512];
    char m_szProductFamily[128];
    char m_szProductName[128];
    char m_szUrlCompany[512];
    char m_szUrlSupport[512];
    char m_szUrlSupportModel[512];
    char m_szMacMfgIdentity[512];
    char m_szServiceName[128];
    char m_szDefaultLanguageOnNoMatch[64];
    char m_szSupportedLanguages[512];
    char m_szDgxTitle[512];
    char m_szBrand[OS_CFG_BRANDSIZE];

    // The add-in library and its cached reply.
    COsFile *m_posfileAddin;
    void *m_hAddinLibrary; // the loader's holder of the add-in (or a test hook's handle)
    void *m_pvAddinEntry;
    char *m_szAddinReply;

    // The log-folder housekeeping thread; at most one per store. It works on
    // its own copy of the run's folder, taken before it starts: the start may
    // still rewrite the store's log-folder member while the thread runs.
    COsThread *m_posthreadManageLogDirectories;
    char m_szManagedLogDirectory[OS_CFG_PATHSIZE];
};

// The owner flag of the platform start: this process owns the platform services
// and runs the log-folder housekeeping.
void OsCfgSetServicesOwner(bool a_blOwner);
bool OsCfgGetServicesOwner();

// Frees the environment snapshot (the store does at its end; the platform stop
// does when no store took it, before the memory manager goes).
void OsCfgReleaseEnvironment();
// Forget the users-folder mode (tests).
void OsCfgFoldersReset();
// Forget the SaneTwainVersion taken from the environment (platform stop).
void OsCfgSaneTwainReset();

// Re-initialises the log on the run's log file with the given mask and filter.
void OsCfgLogReopen(const char *a_szLogFile, uint32_t a_u32Mask, const char *a_szFilter);

// The process's main program file, UTF-8; empty on failure.
void OsCfgGetModulePath(char *a_szPath, size_t a_sizetPath);

// A version number: the start writes them as "%02d", so a text of digits only
// is decimal ("08" is 8); anything else is read with base detection.
int32_t OsCfgVersionToLong(const char *a_szValue);

// Bounded copy that cuts a long text instead of refusing it.
void OsCfgCopyCut(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
// Path helpers used by the defaults step: separators become "/", runs collapse.
void OsCfgPathClean(char *a_szPath);
void OsCfgPathCopy(char *a_szDst, size_t a_sizetDst, const char *a_szSrc);
void OsCfgPathAppend(char *a_szPath, size_t a_sizetPath, const char *a_szPart);
bool OsCfgPathExists(const char *a_szPath);
// The part after the last separator ("/" or "\"), or the whole text.
const char *OsCfgPathFileName(const char *a_szPath);
// Small file calls the store makes on its own: it reads and copies files
// before the file module's objects and its log are there.
// Reads at most a_sizetText - 1 bytes and ends them with a zero byte; false when
// the file cannot be opened or read.
bool OsCfgFileReadHead(const char *a_szPath, char *a_szText, size_t a_sizetText);
// Copies a file (the copy readable and writable by its owner, as umask allows).
EOSSTS OsCfgFileCopy(const char *a_szFrom, const char *a_szTo);
// 0 created, 0x105 already there, 0x103 cannot create.
EOSSTS OsCfgCreateDirectory(const char *a_szPath);
// Parses the "TracerPid:" line of a /proc/<pid>/status text.
bool OsCfgTracerInStatus(const char *a_szStatus);

// The profile cache at the end of the store and of the platform: the first writes
// back every changed file; the second does that too and then empties the cache
// and its lock.
void OsCfgProfileFlushPending();
void OsCfgProfileStop();

// Forget the gathered system facts and the host answers (platform stop, tests).
void OsCfgInfoReset();
void OsCfgHostReset();

// The system folder and the brand short name under which the brand's common
// configuration file lives ({system folder}/{brand}/common/const.ini).
void OsCfgGetBrandCommonFile(char *a_szPath, size_t a_sizetPath);

// The program's "BRAND" resource (the hook's, when one is set): false when
// there is none. a_pu64Size receives the resource's whole size.
bool OsCfgBrandResource(char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size);

// Hooks for the housekeeping thread, and seams for tests.
struct OsCfgHooks
{
    // Starts the log-folder housekeeping thread for a store; NULL when it could not.
    COsThread *(*pfnManageLogDirectoriesStart)(COsCfgImpl *a_poscfgimpl);
    // Stops and deletes it.
    void (*pfnManageLogDirectoriesStop)(COsThread *a_posthread);
    // Replaces the reading of the "BRAND" resource (tests); false when there is
    // none. a_pu64Size receives the resource's whole size (it may exceed the buffer).
    bool (*pfnBrandResource)(char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size);
    // Overrides the debugger check (tests): -1 ask the system, 0 no, 1 yes.
    int32_t i32DebuggerPresent;
    // Makes the next implementation allocation fail (tests).
    bool blFailNextImpl;
    // The machine's system folder; NULL means "/etc".
    const char *szSystemFolder;
    // Overrides of the session situation (tests): -1 ask the system. i32Session0
    // 1 runs as a session-0 service; i32Elevated 1 runs elevated;
    // szSessionUser names the user logged on to the session (NULL ask the system).
    int32_t i32Session0;
    int32_t i32Elevated;
    const char *szSessionUser;
    // Replace the loading of the add-in (tests): load a file (NULL when it
    // cannot), find a symbol, free.
    void *(*pfnLibraryLoad)(const char *a_szPath);
    void *(*pfnLibraryProc)(void *a_hLibrary, const char *a_szName);
    void (*pfnLibraryFree)(void *a_hLibrary);
};
extern OsCfgHooks g_oscfghooks;
