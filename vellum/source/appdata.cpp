/*
 * Keeps the run's exit code and exit report for all threads, and builds the paths of the data
 * folders. The code is an atomic that keeps the first failure unless forced; the report is a
 * string behind its own mutex. The path functions fill the caller's buffer from a configured value
 * and append fixed parts, the packages and profiles folders both starting from
 * GetInstallFilesFolder. Serial numbers and profile sub-folders must pass IsPlainName before they
 * become part of a path.
 */
#include "appdata.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"

namespace
{
std::atomic<int32_t> s_i32ExitCode{0};
// Either null or the static copy inside SetExitCodeCommandLine, so a reader on another thread
// never holds a pointer to freed memory.
std::atomic<const char *> s_pszCommandLine{nullptr};
std::mutex s_mutexExitReport;
std::string s_strExitReport;

const char c_szTitle[] = "VEXOR Folio Capture Station";

// What the exit code's log line names: the command line once it is known.
const char *ExitCodeText()
{
    const char *sz = s_pszCommandLine.load();
    return sz ? sz : c_szTitle;
}

// A name that stays one path element.
bool IsPlainName(const char *a_szName)
{
    // Only the whole names "." and ".." are refused; "a..b" passes, as without a slash it cannot
    // lead to another folder.
    return a_szName && a_szName[0] && !strchr(a_szName, '/') && strcmp(a_szName, ".") != 0 && strcmp(a_szName, "..") != 0;
}

const char *CfgValue(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

// Wraps a path in a CDATA section in place, within the buffer.
void WrapCdata(char *a_szPath, uint64_t a_u64Size)
{
    // The wrapping adds 12 characters, 9 before the path and 3 after it. It is formatted aside
    // because the path is both the source and the destination.
    char sz[1024];
    if (SStrPrintf(sz, sizeof(sz), "<![CDATA[%s]]>", a_szPath) < 0)
    {
        // An empty path tells the caller more clearly than an unwrapped one that the section could
        // not be made.
        a_szPath[0] = 0;
        return;
    }
    SStrCpy(a_szPath, a_u64Size, sz);
}
} // namespace

const char *GetProductTitle()
{
    return c_szTitle;
}

const char *GetProductTitle(bool a_blWithBlank)
{
    static const char s_szTitleBlank[] = "VEXOR Folio Capture Station ";
    return a_blWithBlank ? s_szTitleBlank : c_szTitle;
}

const char *GetProductShortName()
{
    return "FOLIO";
}

void SetExitCodeCommandLine(const char *a_szCommandLine)
{
    // Kept for the whole run: the log line may be written by any thread.
    static char s_szCommandLine[4096];
    if (!a_szCommandLine)
    {
        s_pszCommandLine.store(nullptr);
        return;
    }
    // The text is copied before the pointer to it is published, so that a log line written after
    // this call finds the new text.
    SStrCpy(s_szCommandLine, sizeof(s_szCommandLine), a_szCommandLine);
    s_pszCommandLine.store(s_szCommandLine);
}

void SetExitCode(int32_t a_i32Code, bool a_blForce)
{
    if (a_blForce)
    {
        // A forced code replaces whatever is there. A forced 0 over 0 logs nothing, as there was
        // no failure to clear.
        const int32_t i32Previous = s_i32ExitCode.exchange(a_i32Code);
        if (a_i32Code == 0 && i32Previous != 0)
        {
            OSLOG(128, "Exit code reset to %d", a_i32Code);
        }
        else if (a_i32Code != 0)
        {
            OSLOG(128, "Exit code %d: %s", a_i32Code, ExitCodeText());
        }
        return;
    }
    // An unforced 0 is no failure to record, so a later success cannot wipe out an earlier code.
    if (a_i32Code == 0)
    {
        return;
    }
    // The first failure of two threads failing at once stays.
    int32_t i32Expected = 0;
    // With 54 already recorded, an unforced 55 finds 54 where it expects 0, and is neither stored
    // nor logged.
    if (s_i32ExitCode.compare_exchange_strong(i32Expected, a_i32Code))
    {
        OSLOG(128, "Exit code %d: %s", a_i32Code, ExitCodeText());
    }
}

int32_t GetExitCode()
{
    return s_i32ExitCode.load();
}

void SetExitReport(const char *a_szText)
{
    std::lock_guard<std::mutex> lock(s_mutexExitReport);
    s_strExitReport = a_szText ? a_szText : "";
}

std::string GetExitReport()
{
    // The copy for the caller is made under the lock, so a later SetExitReport cannot change it.
    std::lock_guard<std::mutex> lock(s_mutexExitReport);
    return s_strExitReport;
}

void TellOperator(const char *a_szFormat, ...)
{
    char sz[1024];
    va_list valist;
    va_start(valist, a_szFormat);
    // A longer text is cut to 1023 bytes. The result is then printed through "%s", so a percent
    // sign in it is not read as a format again.
    vsnprintf(sz, sizeof(sz), a_szFormat, valist);
    va_end(valist);
    OSLOG(1, "%s", sz);
    fprintf(stderr, "vellum: %s\n", sz);
}

void GetFilesFolder(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_APPLICATION));
    // The last element of the configured path is replaced: "/opt/x/app" becomes "/opt/x" and then
    // gets "files". A value without a slash contributes nothing.
    char *pSlash = strrchr(a_szPath, '/');
    if (pSlash)
    {
        *pSlash = 0;
    }
    else
    {
        a_szPath[0] = 0;
    }
    OsFilePathAppend(a_szPath, a_u64Size, "files");
}

bool GetFilesPath(char *a_szPath, uint64_t a_u64Size, const char *a_szFile, bool a_blMustExist, bool a_blCdata)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return false;
    }
    GetFilesFolder(a_szPath, a_u64Size);
    if (a_szFile && a_szFile[0])
    {
        OsFilePathAppend(a_szPath, a_u64Size, a_szFile);
    }
    // Checked before the wrapping, since a path inside a CDATA section no longer names a file.
    const bool blExists = OsFileExists(a_szPath);
    if (a_blCdata)
    {
        WrapCdata(a_szPath, a_u64Size);
    }
    return !a_blMustExist || blExists;
}

void GetInstallFilesFolder(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
    // Joined to the last element rather than added as a new one: "/a/model" becomes
    // "/a/model_files".
    SStrCat(a_szPath, a_u64Size, "_files");
}

void GetPackagesFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCdata)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    GetInstallFilesFolder(a_szPath, a_u64Size);
    OsFilePathAppend(a_szPath, a_u64Size, "packages");
    if (a_blCdata)
    {
        WrapCdata(a_szPath, a_u64Size);
    }
}

bool GetPackagePath(char *a_szPath, uint64_t a_u64Size, const char *a_szSerialNumber)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return false;
    }
    if (!IsPlainName(a_szSerialNumber))
    {
        a_szPath[0] = 0;
        return false;
    }
    // For the serial number "1234" the path ends in "packages/1234.sn.vxp".
    GetPackagesFolder(a_szPath, a_u64Size, false);
    SStrCat(a_szPath, a_u64Size, "/");
    SStrCat(a_szPath, a_u64Size, a_szSerialNumber);
    SStrCat(a_szPath, a_u64Size, ".sn.vxp");
    return true;
}

bool GetPackagePath(char *a_szPath, uint64_t a_u64Size, const OSWCHAR *a_wszSerialNumber)
{
    char szSerialNumber[64] = {};
    if (a_wszSerialNumber && a_wszSerialNumber[0])
    {
        CopyUtf8FromUnicode(szSerialNumber, sizeof(szSerialNumber), a_wszSerialNumber, -1);
    }
    // A null or empty serial number arrives here as an empty string, which the other overload
    // refuses with an empty buffer.
    return GetPackagePath(a_szPath, a_u64Size, szSerialNumber);
}

bool GetProfilesFolder(char *a_szPath, uint64_t a_u64Size, const char *a_szSubFolder)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return false;
    }
    // A null or empty sub-folder is no error: it asks for the profiles folder itself.
    if (a_szSubFolder && a_szSubFolder[0] && !IsPlainName(a_szSubFolder))
    {
        a_szPath[0] = 0;
        return false;
    }
    GetInstallFilesFolder(a_szPath, a_u64Size);
    OsFilePathAppend(a_szPath, a_u64Size, "profiles");
    if (a_szSubFolder && a_szSubFolder[0])
    {
        OsFilePathAppend(a_szPath, a_u64Size, a_szSubFolder);
    }
    return true;
}

void GetTempImagesFolder(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_ROOTPATHUSER));
    OsFilePathAppend(a_szPath, a_u64Size, "folio_images");
}

bool PrepareTempFolder(char *a_szPath, uint64_t a_u64Size, bool a_blEmpty)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return false;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_LOGDIRECTORY));
    OsFilePathAppend(a_szPath, a_u64Size, "tmp");
    // A folder that exists and need not be emptied is ready as it is. Otherwise it is deleted
    // whole and made again below, and a failed deletion ends the call so that old images are not
    // mixed with new ones.
    if (OsFileExists(a_szPath))
    {
        if (!a_blEmpty)
        {
            return true;
        }
        if (OsFileDelete(a_szPath, OS_FILETYPE_FOLDER, true, false) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Unable to remove temp images from prior scan: %s", a_szPath);
            return false;
        }
    }
    const EOSSTS eossts = OsFileCreateDirectory(a_szPath);
    if (eossts != OS_STS_SUCCESS && eossts != 0x105)
    {
        OSLOG(1, "Unable to create folder for temp images: %s", a_szPath);
        return false;
    }
    return true;
}

void ReserveLibraryEnvironment()
{
    // A data source that scans through libsane points it at a configuration
    // folder of its own on its own thread; an empty value is never read, as
    // the source sets the folder before it starts libsane.
    for (const char *sz : {"TWAINDSM_LOG", "TWAINDSM_LOGMODE", "MARTEN_LOGPATH", "MARTEN_LOGFILE", "VPL_PROFILESDIR", "SANE_CONFIG_DIR"})
    {
        OsCfgReserveEnv(sz);
    }
}
