// The file object, the whole-file, directory, delete and find calls, and the
// path functions of the platform layer.
//
// Paths are UTF-8 in bounded buffers (normally 512 bytes) and use "/" as the
// separator; the path functions turn any run of "/" and "\" into one "/".
// Byte-range locks are open-file-description locks: two COsFile objects on one
// file conflict even inside one process, as they do between processes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "os_cosstring.h"
#include "os_costime.h"

// The usual size of a path buffer.
#define OS_PATH_SIZE 512
// The separator the path functions write.
#define OS_PATH_SEPARATOR '/'
#define OS_PATH_SEPARATOR_STR "/"

enum EOSFILEOPEN : uint32_t
{
    OS_FILEOPEN_CREATEALWAYS = 1, // create, or truncate an existing file
    OS_FILEOPEN_OPENEXISTING = 2,
    OS_FILEOPEN_OPENALWAYS = 3,   // open, or create a missing file
    OS_FILEOPEN_TEMPORARY = 4,    // create always; the file is removed by Close
    OS_FILEOPEN_FOLDER = 5,       // open existing, folders included
    // Create a new file only: a name that exists, a link planted there
    // included, fails with OS_STS_FILE_EXISTS and is never written through.
    OS_FILEOPEN_CREATENEW = 6
};

enum EOSFILEACCESS : uint32_t
{
    OS_FILEACCESS_READ = 1,
    OS_FILEACCESS_WRITE = 2,
    OS_FILEACCESS_READWRITE = 3,
    OS_FILEACCESS_NONE = 4 // attributes and times only
};

enum EOSFILESHARE : uint32_t
{
    OS_FILESHARE_NONE = 1,
    OS_FILESHARE_READ = 2,
    OS_FILESHARE_WRITE = 3,
    OS_FILESHARE_READWRITE = 4
};

enum EOSFILEPOINTER : uint32_t
{
    OS_FILEPOINTER_BEGIN = 1,
    OS_FILEPOINTER_CURRENT = 2,
    OS_FILEPOINTER_END = 3
};

enum EOSFILETYPE : uint32_t
{
    OS_FILETYPE_UNKNOWN = 0, // "any type" where a call takes a type
    OS_FILETYPE_FOLDER = 1,
    OS_FILETYPE_FILE = 2,
    OS_FILETYPE_SYSTEM = 3 // a device, pipe or socket node
};

class COsFileImpl;
class COsFile;
class COsThread;
struct OsFileProgress;
struct OsFilePackageDetails;
typedef int32_t (*OsFileProgressCallback)(OsFileProgress *a_posfileprogress);

// States of a folder monitor's snapshot items.
#define OS_FILEMONITOR_ADDED 1
#define OS_FILEMONITOR_REMOVED 2
#define OS_FILEMONITOR_MODIFIED 3
#define OS_FILEMONITOR_UNCHANGED 4

// One file of a folder monitor's snapshot.
struct OsFileMonitorItem
{
    OsFileMonitorItem *posfilemonitoritemNext;
    char szPath[OS_PATH_SIZE]; // full path
    int32_t i32State;          // OS_FILEMONITOR_*
    uint16_t u16Checksum;      // OsMemChecksum of the whole content
    uint8_t u8Seen;            // used during a rescan
};

// Called with the watching object; the client reads its context, the status and
// the initial-call flag through MonitorGetInfo. OS_STS_CANCEL from a call made
// by the events thread ends the monitor; OS_STS_BUSY has the call made again
// after the settling time; other results are ignored.
typedef EOSSTS (*OsFileMonitorCallback)(COsFile *a_posfile);

// The platform's handle on one open file. One thread uses an object at a time.
class COsFile
{
public:
    COsFile();
    ~COsFile();
    COsFile(const COsFile &) = delete;
    COsFile &operator=(const COsFile &) = delete;

    EOSSTS Open(const char *a_szFilename, EOSFILEOPEN a_eosfileopen, EOSFILEACCESS a_eosfileaccess, EOSFILESHARE a_eosfileshare);
    EOSSTS Close();
    bool IsOpen();
    EOSSTS GetName(char *a_szName, uint64_t a_u64NameSize);

    EOSSTS Read(void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesRead = nullptr);
    EOSSTS Write(const void *a_pBuffer, uint32_t a_u32Bytes, uint32_t *a_pu32BytesWritten = nullptr);
    int Printf(const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)));
    int VPrintf(const char *a_szFormat, va_list a_valist);
    uint32_t SetPrintfBufferSize(uint32_t a_u32Size);
    EOSSTS Flush();
    EOSSTS SetEndOfFile();

    EOSSTS GetFilePointer(size_t *a_psizetBytes);
    EOSSTS GetFilePointer64(uint64_t *a_pu64Bytes);
    EOSSTS SetFilePointer(EOSFILEPOINTER a_eosfilepointer, size_t a_sizetDistance);
    EOSSTS SetFilePointer64(EOSFILEPOINTER a_eosfilepointer, int64_t a_i64Distance);
    EOSSTS Size(size_t *a_psizetBytes);
    EOSSTS Size64(uint64_t *a_pu64Bytes);

    // Raw file times: 100 ns units since 1601-01-01 UTC.
    EOSSTS GetFileTimes(uint64_t *a_pu64LastAccess, uint64_t *a_pu64LastWrite);
    EOSSTS GetFileTimeRecords(OsTimeRecord *a_postimerecordLastAccess, OsTimeRecord *a_postimerecordLastWrite);
    EOSSTS SetFileTimes(const OsTimeRecord *a_postimerecordLastAccess, const OsTimeRecord *a_postimerecordLastWrite);

    // Byte-range locks; the low 32 bits of offset and size are locked. A lock
    // is tried every 100 ms until the time-out (at least once) and answers
    // OS_STS_BUSY when not obtained.
    EOSSTS Lock(uint64_t a_u64Offset, size_t a_sizetRegion, int32_t a_i32TimeoutMs, const char *a_szName = nullptr, bool a_blLog = true, bool a_blTestOnly = false);
    EOSSTS Unlock(uint64_t a_u64Offset, size_t a_sizetRegion);
    EOSSTS TryLock(uint64_t a_u64Offset, size_t a_sizetRegion);

    // The one shared library this object may hold (see os_cosfile_library.h).
    EOSSTS SharedLibraryLoad(const char *a_szLibrary, int32_t a_i32Kind, const char *a_szAlternate = nullptr, uint32_t a_u32Flags = 0);
    void SharedLibraryFree();
    bool SharedLibraryIsLoaded();
    void *SharedLibraryGetProc(const char *a_szProcedure, void *a_hModule, int32_t a_i32Kind);

    // The monitor this object may run on one file or one folder (inotify). A
    // folder monitor reports a change only when a matching file was added,
    // removed or its content changed; a file monitor when its last-write time
    // changed. Callbacks run on the monitor's worker threads.
    EOSSTS MonitorStart(const char *a_szLabel, const char *a_szFilename, OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    // a_szPatterns: ";"-separated lower-case patterns ("*" and "?"); none means "*".
    EOSSTS MonitorStartFolder(const char *a_szLabel, const char *a_szFolder, const char *a_szPatterns, OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    void MonitorStop();
    EOSSTS MonitorGetInfo(bool *a_pblInitialCall, char *a_szName, uint64_t a_u64NameSize, EOSSTS *a_peossts, OsFileMonitorCallback *a_ppfnCallback, void **a_ppvContext);
    void Monitor(COsThread *a_posthread);
    bool MonitorCheckFolder(OsFileMonitorItem **a_pposfilemonitoritemCopy);
    void MonitorReleaseChanges(OsFileMonitorItem **a_pposfilemonitoritemCopy);

    // Console conveniences: ANSI colour sequences on standard error, a prompt
    // that reads one line, and typing into the controlling terminal's input.
    void ConsolePrint(const char *a_szText);
    void ConsoleGets(const char *a_szColor, const char *a_szPrompt, char *a_szBuffer, uint32_t a_u32BufferSize);
    void ConsoleType(const char *a_szText);
    // The console window has no separate visibility here; answers the handle test only.
    EOSSTS ConsoleShow(bool a_blShow);
    // Plays a sound file through a player found on the machine, without waiting.
    EOSSTS PlaySound(const char *a_szSoundName);

    // Packages and package details (os_cosfile_package.h), as methods.
    EOSSTS PackageCreate(const char *a_szPackage, const char *a_szSource, bool a_blIncludeImages, int32_t a_i32Kind, bool a_blRecurse, uint32_t a_u32Mode,
                         uint32_t a_u32Unused, const char *a_szRootName);
    EOSSTS PackageExtract(const char *a_szDestination, const char *a_szPackage, bool a_blKeep, OsFileProgressCallback a_pfnCallback,
                          OsFileProgress *a_posfileprogress, bool a_blDump);
    EOSSTS PackageDetailsCreate(OsFilePackageDetails *a_posfilepackagedetails, bool a_blIncludeImages, OsFileProgressCallback a_pfnCallback, uint64_t a_u64User);
    EOSSTS PackageDetailsAddFolder(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szFolder, const char *a_szPrefix, bool a_blRecurse,
                                   bool a_blDeleteAfter);
    EOSSTS PackageDetailsWrite(OsFilePackageDetails *a_posfilepackagedetails, const char *a_szOutput, bool a_blOverwrite);
    void PackageDetailsFree(OsFilePackageDetails *a_posfilepackagedetails);

private:
    friend int OsFileDescriptor(COsFile *a_posfile);
    friend char **OsFileConsoleBuffer(COsFile *a_posfile);
    COsFileImpl *m_posfileimpl;
};

// Releases what the module keeps for the life of the process; called once by
// the platform stop.
void OsFileFreeLibraries();
void OsFileFreeSoundLibrary();

// One holder of a file found by OsFileFilesInUse.
struct OsFileInUse
{
    char szProgram[OS_PATH_SIZE]; // program file of the holding process
    char szPath[OS_PATH_SIZE];    // the mapped file or open file as the system names it
    char szTitle[OS_PATH_SIZE];   // a title of the process; empty when none
    uint64_t u64ProcessId;
    uint8_t u8ServiceSession;     // 1 for a process without a session (a service)
    uint8_t u8Exact;              // 1 when the held path equals the request path
    uint8_t u8File;               // 1 for a file, 0 for a folder
};
#define OS_FILEINUSE_RECORDS 256

// The processes that hold any of the paths (null- or empty-text-ended list)
// mapped (a program or library) or open. *a_pposfileinuse receives a block of
// OS_FILEINUSE_RECORDS records to free with OsMemFree; the list ends at the
// first record with an empty program text.
EOSSTS FilesInUse(const char **a_pszFiles, OsFileInUse **a_pposfileinuse, bool a_blOneModuleHitPerProcess, bool a_blUserMacros);

// Desktop entry files ("Link" and "Application" entries) stand for shortcuts;
// the link path gets ".desktop" when it has no such ending. The hot key and the
// show command have no place in a desktop entry and are accepted and ignored.
EOSSTS CreateLink(const char *a_szFile, const char *a_szLink, const char *a_szDescription, const char *a_szIconFile, int32_t a_i32IconIndex,
                  const char *a_szDirectory, uint16_t a_u16HotKey, int32_t a_i32ShowCmd, bool a_blForceUnique, bool a_blCreateFolder);
EOSSTS OsFileResolveLink(const char *a_szLink, char *a_szTarget, uint64_t a_u64TargetSize, char *a_szDescription, uint64_t a_u64DescriptionSize,
                         char *a_szIconFile, uint64_t a_u64IconFileSize, int32_t *a_pi32IconIndex, char *a_szDirectory, uint64_t a_u64DirectorySize,
                         uint16_t *a_pu16HotKey, int32_t *a_pi32ShowCmd);

// No process runs in a browser's protected mode here: the plain copy.
EOSSTS OsFileProtectedModeCopy(const char *a_szFilename, const char *a_szNewFilename);

enum EOSFILEKEY : int32_t
{
    OS_FILEKEY_F11 = 1
};
// Presses a key combination through the kernel's input injection (uinput);
// 1 on a bad key or where the machine gives no way to inject keys.
EOSSTS OsFileSendKey(EOSFILEKEY a_eosfilekey, bool a_blShift, bool a_blControl, bool a_blAlt);
// Sends raw bytes to a printer through the CUPS client ("lp -o raw"); 0 when
// every byte was handed over.
EOSSTS OsFilePrintRaw(const char *a_szPrinter, const void *a_pvData, uint32_t a_u32Size);

// printf to the process's standard output, shared by the modules' dumps; no
// log line.
int OsPrintf(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));

// The record of the find and file-information calls.
struct OsFileInfo
{
    char szName[OS_PATH_SIZE];      // name as found, no folder part
    char szNameLower[OS_PATH_SIZE]; // the same in lower case
    char szFullPath[OS_PATH_SIZE];  // absolute; "." and ".." end in "/." and "/.."
    uint64_t u64Size;               // 0 for a folder
    EOSFILETYPE eosfiletype;
    EOSFILEACCESS eosfileaccess;    // OS_FILEACCESS_READ or OS_FILEACCESS_READWRITE
    OsTimeRecord ostimerecordAccessed; // UTC
    OsTimeRecord ostimerecordModified; // UTC
    void *hFind;                    // set while a find runs
};

// Handed to an OsFileCopyCallback during OsFileCopyFolder.
struct OsFileCopyItem
{
    uint32_t u32Size;         // always sizeof(OsFileCopyItem), 32
    OsFileInfo *posfileinfo;  // null for a folder entry
    const char *szFullPath;   // the entry's full source path
    void *pvContext;          // the caller's context
};

// 0 copy, 8 skip, 6 (folders) copy without further callbacks.
typedef EOSSTS (*OsFileCopyCallback)(OsFileCopyItem *a_posfilecopyitem);

// Whole files under the byte-0 lock. A time-out of 0 or more takes the lock
// for the length of the call (OS_STS_TIMEOUT when not obtained); a negative
// time-out takes none.
// OsFileReadFile: with a_u64BufferSize 0, a_pvData is a char ** that receives
// a buffer (content and a 0 byte) to free with OsMemFree; otherwise it is the
// caller's buffer, of which at most a_u64BufferSize bytes are filled
// (OS_STS_OVERFLOW when the file is larger; the first bytes are delivered).
EOSSTS OsFileReadFile(const char *a_szFilename, void *a_pvData, bool a_blQuiet, uint64_t a_u64BufferSize, uint64_t *a_pu64Size, int32_t a_i32TimeoutMs);
// a_u64Count 0 writes the text length of a_pvData. Without a_blAppend the file
// is replaced by a new one renamed over its name (same mode), so that a reader
// finds the whole old content or the whole new one; a link keeps leading to it.
EOSSTS OsFileWriteFile(const char *a_szFilename, const void *a_pvData, bool a_blQuiet, bool a_blFlush, int32_t a_i32TimeoutMs, uint64_t a_u64Count, bool a_blAppend);

class COsThread;
// Polls a file until its size meets a condition ("<=", "<", "=", "!=", ">",
// ">=" or "empty-or-notfound").
EOSSTS OsFileWaitFor(const char *a_szFilename, int32_t a_i32TotalMs, int32_t a_i32IntervalMs, char **a_pszContent, uint64_t *a_pu64Size, const char *a_szCondition, uint64_t a_u64Value, COsThread *a_posthread = nullptr);

EOSSTS OsFileCopy(const char *a_szFilename, const char *a_szNewFilename);
EOSSTS OsFileMove(const char *a_szFilename, const char *a_szNewFilename);
EOSSTS OsFileCopyFolder(const char *a_szSource, const char *a_szTarget, bool a_blRecurse, OsFileCopyCallback a_pfnCallback = nullptr, void *a_pvContext = nullptr);
EOSSTS OsFileCreateDirectory(const char *a_szDirectory, const void *a_pvSecurityAttributes = nullptr);
// Never follows a symbolic link: a link is removed, never what it points to.
EOSSTS OsFileDelete(const char *a_szFilename, EOSFILETYPE a_eosfiletype, bool a_blRecursive, bool a_blPattern);
EOSSTS OsFileDeleteFolder(const char *a_szFolder, bool a_blCheckOnly);
bool OsFileExists(const char *a_szFilename);

// Patterns use "*" and "?" in the last part only; "*.*" matches every name.
EOSSTS OsFileFindFirst(const char *a_szFilename, OsFileInfo *a_posfileinfo);
EOSSTS OsFileFindNext(OsFileInfo *a_posfileinfo);
EOSSTS OsFileFindClose(OsFileInfo *a_posfileinfo);
EOSSTS OsFileGetFileInfo(const char *a_szFilename, OsFileInfo *a_posfileinfo);

EOSSTS OsFileSetFileAccess(const char *a_szFilename, EOSFILEACCESS a_eosfileaccess, bool a_blRecursive, int32_t a_i32Depth);
EOSSTS OsFileSetFileTimes(const char *a_szFilename, const OsTimeRecord *a_postimerecordAccessed, const OsTimeRecord *a_postimerecordModified);
EOSSTS OsFileSetFolderAccess(const char *a_szFolder, int32_t a_i32Kind);
EOSSTS OsFileSetCurrentDirectory(const char *a_szDirectory);
EOSSTS OsFileGetCurrentDirectory(char *a_szDirectory, uint64_t a_u64Size);
// There are no token privileges here: nothing is adjusted, the answer is false.
bool OsFileEnablePrivilege(void *a_pvToken, const char *a_szPrivilege, bool a_blEnable);

// Paths.
void OsFilePathClean(char *a_szPath, char a_cSeparator = OS_PATH_SEPARATOR);
void OsFilePathAppend(char *a_szPath, uint64_t a_u64Size, const char *a_szPart);
void OsFilePathCopy(char *a_szDst, uint64_t a_u64Size, const char *a_szSrc);
void OsFilePathRemoveTrailingSlash(char *a_szPath);
void OsFilePathSplit(char *a_szPath, uint64_t *a_pu64Offset, char **a_pszName);
// Shared libraries end in ".so"; programs have no extension.
void OsFilePathAddDllExtension(char *a_szPath, uint64_t a_u64Size);
void OsFilePathAddExeExtension(char *a_szPath, uint64_t a_u64Size);
EOSSTS OsFileGetFullPathName(char *a_szAbsolute, uint64_t a_u64Size, const char *a_szName);
void OsFileGetSystemRoot(char *a_szPath, uint64_t a_u64Size);
EOSSTS OsFileWow64Redirection(bool a_blRevert);
bool OsFileLibraryExists(const char *a_szFilename);
EOSSTS OsFileGetTempPath(char *a_szPath, uint64_t a_u64Size);
// The configured temporary folder (TmpDirectory), else the system's.
EOSSTS OsFileGetTempDirectory(char *a_szTempDir, uint64_t a_u64Size);
EOSSTS OsFileGetTempFileName(const char *a_szTempDir, char *a_szTempName, const char *a_szTempPrefix, uint64_t a_u64Size);
void GetSafeFileName(char *a_szDst, uint64_t a_u64Size, const char *a_szName);
// In the configured log folder (LogDirectory), else the system's temporary folder.
EOSSTS OsFileGetTimeStampedPath(const char *a_szName, char *a_szDst, uint64_t a_u64Size);
void OsFilePathMacrosInit();
void OsFilePathMacrosExpand(char *a_szText, uint64_t a_u64Size, bool a_blAll);
