#include "appdata.h"

#include <atomic>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace
{
std::atomic<int32_t> s_i32ExitCode{0};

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
    return "VEXOR Folio Capture Station";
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
            OSLOG(128, "Exit code %d: %s", a_i32Code, GetProductTitle());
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
        OSLOG(128, "Exit code %d: %s", a_i32Code, GetProductTitle());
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

void GetPackagesFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCdata)
{
    if (!a_szPath || a_u64Size == 0)
    {
        return;
    }
    OsFilePathCopy(a_szPath, a_u64Size, CfgValue(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
    SStrCat(a_szPath, a_u64Size, "_files");
    OsFilePathAppend(a_szPath, a_u64Size, "packages");
    if (a_blCdata)
    {
        WrapCdata(a_szPath, a_u64Size);
    }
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
