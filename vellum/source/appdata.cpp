#include "appdata.h"

#include <atomic>
#include <cstring>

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
std::atomic<const char *> s_pszCommandLine{nullptr};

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
    return a_szName && a_szName[0] && !strchr(a_szName, '/') && strcmp(a_szName, ".") != 0 && strcmp(a_szName, "..") != 0;
}

const char *CfgValue(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

// Wraps a path in a CDATA section in place, within the buffer.
void WrapCdata(char *a_szPath, uint64_t a_u64Size)
{
    char sz[1024];
    if (SStrPrintf(sz, sizeof(sz), "<![CDATA[%s]]>", a_szPath) < 0)
    {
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
    SStrCpy(s_szCommandLine, sizeof(s_szCommandLine), a_szCommandLine ? a_szCommandLine : "");
    s_pszCommandLine.store(s_szCommandLine);
}

void SetExitCode(int32_t a_i32Code, bool a_blForce)
{
    if (a_blForce)
    {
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
    if (a_i32Code == 0)
    {
        return;
    }
    // The first failure of two threads failing at once stays.
    int32_t i32Expected = 0;
    if (s_i32ExitCode.compare_exchange_strong(i32Expected, a_i32Code))
    {
        OSLOG(128, "Exit code %d: %s", a_i32Code, ExitCodeText());
    }
}

int32_t GetExitCode()
{
    return s_i32ExitCode.load();
}

void GetFilesFolder(char *a_szPath, uint64_t a_u64Size)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_APPLICATION));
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
    return GetPackagePath(a_szPath, a_u64Size, szSerialNumber);
}

bool GetProfilesFolder(char *a_szPath, uint64_t a_u64Size, const char *a_szSubFolder)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return false;
    }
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

namespace
{
// Reads exactly a_u32Bytes; false when the file ends first.
bool ReadExactly(COsFile &a_osfile, void *a_pv, uint32_t a_u32Bytes)
{
    uint32_t u32Read = 0;
    return a_osfile.Read(a_pv, a_u32Bytes, &u32Read) == OS_STS_SUCCESS && u32Read == a_u32Bytes;
}

// The offset of a little-endian TIFF's single strip: 0 without one, -1 after
// the line saying why the file cannot be read so.
int64_t TiffStripOffset(COsFile &a_osfile)
{
    uint8_t au8Header[8];
    if (!ReadExactly(a_osfile, au8Header, sizeof(au8Header)) || au8Header[0] != 'I' || au8Header[1] != 'I')
    {
        OSLOG(1, "Not II...");
        return -1;
    }
    const uint32_t u32Directory = (uint32_t)au8Header[4] | ((uint32_t)au8Header[5] << 8) | ((uint32_t)au8Header[6] << 16) | ((uint32_t)au8Header[7] << 24);
    uint8_t au8Count[2];
    if (a_osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u32Directory) != OS_STS_SUCCESS || !ReadExactly(a_osfile, au8Count, sizeof(au8Count)))
    {
        return 0;
    }
    const uint32_t u32Entries = (uint32_t)au8Count[0] | ((uint32_t)au8Count[1] << 8);
    for (uint32_t u32 = 0; u32 < u32Entries; u32++)
    {
        uint8_t au8Entry[12];
        if (!ReadExactly(a_osfile, au8Entry, sizeof(au8Entry)))
        {
            return 0;
        }
        const uint32_t u32Tag = (uint32_t)au8Entry[0] | ((uint32_t)au8Entry[1] << 8);
        if (u32Tag != 273)
        {
            continue;
        }
        const uint32_t u32Count = (uint32_t)au8Entry[4] | ((uint32_t)au8Entry[5] << 8) | ((uint32_t)au8Entry[6] << 16) | ((uint32_t)au8Entry[7] << 24);
        if (u32Count != 1)
        {
            OSLOG(1, "More than one strip offset... %d", (int)u32Count);
            return -1;
        }
        return (int64_t)((uint32_t)au8Entry[8] | ((uint32_t)au8Entry[9] << 8) | ((uint32_t)au8Entry[10] << 16) | ((uint32_t)au8Entry[11] << 24));
    }
    return 0;
}
} // namespace

int32_t ReadImageFile(const OSWCHAR *a_wszFile, void **a_ppvImage, int32_t a_i32Mode, uint64_t *a_pu64Read, uint64_t *a_pu64Capacity)
{
    if (!a_wszFile || !a_ppvImage || !a_pu64Read || !a_pu64Capacity)
    {
        return 0;
    }
    *a_pu64Read = 0;
    char szFile[OS_PATH_SIZE];
    if (CopyUtf8FromUnicode(szFile, sizeof(szFile), a_wszFile, -1) <= 0)
    {
        return 0;
    }
    // The save stage holds the file without sharing while it writes it: wait
    // 10, 20, 30 and 40 ms, then 100 ms, up to 25 attempts in all.
    COsFile osfile;
    bool blShared = false;
    EOSSTS eossts = OS_STS_FAILURE;
    for (int32_t i32Try = 0; i32Try < 25; i32Try++)
    {
        if (i32Try > 0)
        {
            OsSleep(i32Try <= 4 ? i32Try * 10 : 100, __FILE__, __LINE__);
        }
        eossts = osfile.Open(szFile, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_NONE);
        if (eossts != OS_STS_FILE_SHARING)
        {
            break;
        }
        if (!blShared)
        {
            OSLOG(128, "Sharing violation detected...<%s>", szFile);
            blShared = true;
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        // The error as the platform's open reports it.
        const long lError = eossts == OS_STS_FILE_NOTFOUND ? 2 : eossts == OS_STS_FILE_ACCESSDENIED ? 5 : eossts == OS_STS_FILE_SHARING ? 32 : (long)eossts;
        OSLOG(1, "CreateFile failed...<%s> <%ld>", szFile, lError);
        return 0;
    }
    if (blShared)
    {
        OSLOG(128, "Sharing violation resolved...<%s>", szFile);
    }
    int64_t i64Start = 0;
    if (a_i32Mode != 1 && a_i32Mode != -1)
    {
        i64Start = TiffStripOffset(osfile);
        if (i64Start < 0)
        {
            osfile.Close();
            return 0;
        }
    }
    uint64_t u64Size = 0;
    if (osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, i64Start) != OS_STS_SUCCESS || osfile.Size64(&u64Size) != OS_STS_SUCCESS ||
        u64Size > 0xffffffffull - 0x10000)
    {
        OSLOG(1, "Can't get file size...");
        osfile.Close();
        return 0;
    }
    if (*a_pu64Capacity < u64Size || !*a_ppvImage)
    {
        if (*a_ppvImage)
        {
            OSMEMFREE(*a_ppvImage);
            *a_ppvImage = nullptr;
        }
        *a_pu64Capacity = 0;
        *a_ppvImage = OSMEMALLOC(u64Size + 0x10000, "ReadImageFile");
        if (!*a_ppvImage)
        {
            OSLOG(1, "Can't allocate memory... %d", (int)u64Size);
            osfile.Close();
            return 0;
        }
        *a_pu64Capacity = u64Size + 0x10000;
    }
    // The read stops at the end of the file: from a strip, the rest of it.
    uint32_t u32Read = 0;
    *a_pu64Read = osfile.Read(*a_ppvImage, (uint32_t)u64Size, &u32Read) == OS_STS_SUCCESS ? u32Read : 0;
    osfile.Close();
    return 1;
}

void ReserveLibraryEnvironment()
{
    for (const char *sz : {"TWAINDSM_LOG", "TWAINDSM_LOGMODE", "MARTEN_LOGPATH", "MARTEN_LOGFILE", "VPL_PROFILESDIR"})
    {
        OsCfgReserveEnv(sz);
    }
}
