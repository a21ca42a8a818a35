// Coordination with the scanner service.
#include "os_cosusb_service.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor_online.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_devicelist.h"

namespace
{
// True until the first full decision in OsUsbUseScannerService. While it is true,
// s_lUseScannerService holds no answer yet, so the two must be changed together, as
// OsUsbScannerServiceReset does.
bool s_bUseScannerServiceFirst = true;
int32_t s_lUseScannerService = 0;
// Filled by OsUsbUseScannerService just before it tests that the program exists. OnlineAnswer
// reads it for its log lines, so it can still be empty there if the decision was made before that
// point.
char s_szScannerServicePath[512];
// -1 means the environment has not been read yet; zero or more is the cached value.
std::atomic<int32_t> s_lQuilltstAsService{-1};
// True while the semaphore name still has to be logged. IsVtScannerServiceRunning clears it with
// an exchange, so a polling caller doesn't repeat the line for every process it tests.
std::atomic<bool> s_bSemaphoreLogged{true};

// Gives an empty string while there is no configuration object, so callers can copy the result or
// index its first character without testing g_poscfg themselves.
const char *CfgGet(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

void SleepMs(int32_t a_i32Ms)
{
    // Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500 *
    // 1000000 = 500000000 ns.
    struct timespec ts = {a_i32Ms / 1000, (long)(a_i32Ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool TraceOn()
{
    // The pointer is read once into a local, so the object that is tested is also the one asked
    // for its level.
    COsLog *poslog = g_poslog;
    return poslog && (poslog->GetLevel() & 0x8000);
}

void ServiceProgram(char *a_szPath, uint64_t a_u64Size)
{
    // The name is appended twice because the program sits in a folder of its own name: <system
    // directory>/vtscannerservice/vtscannerservice, plus whatever extension the platform gives
    // programs.
    SStrCpy(a_szPath, a_u64Size, CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
    OsFilePathAppend(a_szPath, a_u64Size, "vtscannerservice");
    OsFilePathAppend(a_szPath, a_u64Size, "vtscannerservice");
    OsFilePathAddExeExtension(a_szPath, a_u64Size);
}

// Asks the online marker with a short-lived client marker; 1 or 2.
int32_t OnlineAnswer()
{
    // The answer is taken before the marker is cancelled, set offline and deleted, so this query
    // leaves no client marker behind. Failing to get the object counts as the service not running,
    // which gives OS_USBSERVICE_FORCED.
    COsMonitorOnline *posmonitoronline = OsMemNew(COsMonitorOnline, OS_MONITORMODE_CLIENT);
    if (!posmonitoronline)
    {
        OSLOG(1, "OsMemNew failed...");
        OSLOG(4, "usbpnp>>> vtscannerservice isn't running...<%s>", s_szScannerServicePath);
        return OS_USBSERVICE_FORCED;
    }
    const bool blOnline = posmonitoronline->IsOnline();
    posmonitoronline->Cancel();
    posmonitoronline->SetOffline();
    OsMemDelete(posmonitoronline);
    if (!blOnline)
    {
        OSLOG(4, "usbpnp>>> vtscannerservice isn't running...<%s>", s_szScannerServicePath);
        return OS_USBSERVICE_FORCED;
    }
    OSLOG(4, "usbpnp>>> vtscannerservice is running...");
    return OS_USBSERVICE_RUNNING;
}

// "<prefix><byte as hex>...._<pid>" for a user name.
void UserObjectName(char *a_szName, uint64_t a_u64Size, const char *a_szPrefix, const char *a_szUser, uint64_t a_u64ProcessId, bool a_blSigned)
{
    SStrCpy(a_szName, a_u64Size, a_szPrefix);
    for (const char *p = a_szUser; *p; p++)
    {
        // The two forms differ for bytes from 0x80 up. Byte 0xe9 taken as signed is -23, which
        // widens to ffffffe9; taken as unsigned it gives e9. Plain ASCII is the same in both, so
        // "J" gives 4a. The form must match the one used by the process that created the object,
        // or the open fails.
        if (a_blSigned)
        {
            SStrCatf(a_szName, a_u64Size, "%02x", (unsigned)(int)(signed char)*p);
        }
        else
        {
            SStrCatf(a_szName, a_u64Size, "%02x", (unsigned)(unsigned char)*p);
        }
    }
    SStrCatf(a_szName, a_u64Size, "_%d", (int)a_u64ProcessId);
}

bool NamedObjectExists(const char *a_szName)
{
    // The event is opened just to learn whether another process has created it, then closed at
    // once so that this test doesn't keep the object alive.
    COsSync ossync;
    const EOSSTS eossts = ossync.EventOpen(a_szName);
    ossync.EventClose();
    return eossts == OS_STS_SUCCESS;
}
} // namespace

// Reads VPL_QUILLTSTASVTSCANNERSERVICE on the first call and answers from the cache afterwards, so
// later changes to the environment are not seen until OsUsbScannerServiceReset.
int32_t OsUsbQuilltstAsService()
{
    int32_t i32 = s_lQuilltstAsService.load();
    if (i32 < 0)
    {
        const char *sz = getenv("VPL_QUILLTSTASVTSCANNERSERVICE");
        i32 = sz ? OsCfgStrToLong(sz) : 0;
        // A negative setting is stored as 1, since a negative value in the cache would mean "not
        // read yet". So -5 becomes 1, and an unset variable becomes 0.
        if (i32 < 0)
        {
            i32 = 1;
        }
        s_lQuilltstAsService.store(i32);
    }
    return i32;
}

bool OsUsbInScannerService()
{
    char szApplication[512];
    // Lowercasing is done on a copy, so the application name matches in any case and the
    // configuration's own string stays untouched.
    SStrCpy(szApplication, sizeof(szApplication), CfgGet(OS_CFGTAG_APPLICATION));
    for (char *p = szApplication; *p; p++)
    {
        *p = (char)tolower((unsigned char)*p);
    }
    return strstr(szApplication, "vtscannerservice") != nullptr || OsUsbQuilltstAsService() != 0;
}

void OsUsbServiceSemaphoreName(char *a_szName, uint64_t a_u64Size, uint64_t a_u64ProcessId)
{
    // The user's name stands for the user's folder name of the Windows layout.
    UserObjectName(a_szName, a_u64Size, "Global\\vtscannerservice_", CfgGet(OS_CFGTAG_USERNAME), a_u64ProcessId, false);
}

// Puts all the cached state back to its starting values, so the next OsUsbUseScannerService call
// decides from scratch and the environment variable is read again.
void OsUsbScannerServiceReset()
{
    s_bUseScannerServiceFirst = true;
    s_lUseScannerService = 0;
    s_szScannerServicePath[0] = 0;
    s_lQuilltstAsService.store(-1);
    s_bSemaphoreLogged.store(true);
}

// The sources are tried in order: VPL_FORCEPROBE, then ForceProbe in the model's const.ini, then
// 3. The argument may be the path of an ini file or a model folder name, and null is treated as an
// empty folder name.
int32_t OsUsbForceProbe(const char *a_szModelOrIni)
{
    const char *szEnv = getenv("VPL_FORCEPROBE");
    if (szEnv)
    {
        char szValue[16];
        // Fifteen characters leave room for the terminator in the 16-byte buffer. A variable that
        // is set but empty or not numeric still wins over the ini file, and atoi turns it into 0.
        SStrNcpy(szValue, sizeof(szValue), szEnv, 15);
        OSLOG(4, "usbpnp>>> force probe from VPL_FORCEPROBE...<%s>", szValue);
        return atoi(szValue);
    }
    const char *szArg = a_szModelOrIni ? a_szModelOrIni : "";
    char szFile[OS_PATH_SIZE];
    // At least five characters are needed so that a bare ".ini" is taken as a folder name. A
    // folder such as "abc" leads to <root path>/abc/device/const.ini.
    if (strlen(szArg) >= 5 && StrEndsWith(szArg, ".ini", true))
    {
        SStrCpy(szFile, sizeof(szFile), szArg);
    }
    else
    {
        SStrCpy(szFile, sizeof(szFile), CfgGet(OS_CFGTAG_ROOTPATH));
        OsFilePathAppend(szFile, sizeof(szFile), szArg);
        OsFilePathAppend(szFile, sizeof(szFile), "device");
        OsFilePathAppend(szFile, sizeof(szFile), "const.ini");
    }
    char szValue[64] = "";
    // An entry that is present but empty is treated like a missing one and falls through to the
    // default, whereas a non-numeric entry gives 0.
    if (g_poscfg && g_poscfg->ProfileRead(szFile, "dsidentity", "ForceProbe", szValue, sizeof(szValue), false) == OS_STS_SUCCESS && szValue[0])
    {
        OSLOG(4, "usbpnp>>> force probe from const.ini...<%s> <%s>", szValue, szFile);
        return atoi(szValue);
    }
    OSLOG(4, "usbpnp>>> force probe default...<%d>", 3);
    return 3;
}

// The first call that gets past the WIA tests does the full decision and stores it; later calls
// take the short path. The output flag starts as true and can be changed by the device library
// check alone.
int32_t OsUsbUseScannerService(bool a_blSkipWiaHost, bool *a_pblNormalServiceDevice)
{
    if (a_pblNormalServiceDevice)
    {
        *a_pblNormalServiceDevice = true;
    }
    const int32_t i32Wia = OsUsbIsWia();
    // Both WIA tests come before the cached state is read or written, so an answer forced by the
    // WIA host is not remembered for other callers.
    if (i32Wia == 1)
    {
        OSLOG(4, "usbpnp>>> under whql we always report false for vts...<0>");
        return OS_USBSERVICE_PROBE;
    }
    if (!a_blSkipWiaHost && i32Wia == 2)
    {
        OSLOG(4, "usbpnp>>> force probe from wia is unconditional...<0>");
        return OS_USBSERVICE_PROBE;
    }
    // A stored OS_USBSERVICE_PROBE is final until a reset. With other stored answers the online
    // marker is asked again on each call outside WIA, because the service may start or stop in
    // between.
    if (!s_bUseScannerServiceFirst)
    {
        if (s_lUseScannerService == OS_USBSERVICE_PROBE)
        {
            return OS_USBSERVICE_PROBE;
        }
        return i32Wia ? OS_USBSERVICE_RUNNING : OnlineAnswer();
    }
    // Cleared before the decision is made, so each return below has to store its answer in
    // s_lUseScannerService first; the next call relies on it.
    s_bUseScannerServiceFirst = false;

    // The model's device const.ini: CONST.INI.SHARED less its file and last folder.
    char szIni[OS_PATH_SIZE];
    // Two cuts at the last slash, then two appends: /a/b/c/const.ini becomes /a/b/c, then /a/b,
    // then /a/b/device/const.ini. The result ends in .ini, so OsUsbForceProbe uses it as a full
    // path.
    SStrCpy(szIni, sizeof(szIni), CfgGet(OS_CFGTAG_CONST_INI_SHARED));
    char *pszSlash = strrchr(szIni, '/');
    if (pszSlash)
    {
        *pszSlash = 0;
        char *pszFolder = strrchr(szIni, '/');
        if (pszFolder)
        {
            *pszFolder = 0;
            OsFilePathAppend(szIni, sizeof(szIni), "device");
            OsFilePathAppend(szIni, sizeof(szIni), "const.ini");
        }
    }
    const int32_t i32Force = OsUsbForceProbe(szIni);
    if (i32Force == 0)
    {
        OSLOG(4, "usbpnp>>> vtscannerservice ForceProbe=0, legacy path...");
        // This merely logs a warning; the answer is the same whether or not the setup program is
        // running.
        if (OsUsbIsSetupRunning(1, nullptr) && !i32Wia)
        {
            OSLOG(1, "usbpnp>>> running the connection tool with ForceProbe=0 isn't supported, it will always fail...");
        }
        s_lUseScannerService = OS_USBSERVICE_PROBE;
        return s_lUseScannerService;
    }
    if (i32Force == 1)
    {
        OSLOG(4, "usbpnp>>> vtscannerservice ForceProbe=1, force pnp.list path...");
        s_lUseScannerService = OS_USBSERVICE_FORCED;
        return s_lUseScannerService;
    }
    OSLOG(4, "usbpnp>>> vtscannerservice ForceProbe=%d, we'll figure it out...", (int)i32Force);
    // Inside the service itself, or quilltst standing in for it, the device library is not asked.
    // Elsewhere a library that doesn't use the service settles the answer without looking for the
    // program.
    if (!OsUsbInScannerService())
    {
        char szLibrary[OS_PATH_SIZE];
        SStrCpy(szLibrary, sizeof(szLibrary), CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
        OsFilePathAppend(szLibrary, sizeof(szLibrary), CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "device");
        OsFilePathAddDllExtension(szLibrary, sizeof(szLibrary));
        if (!COsDeviceList::DeviceDllUsesScannerService(szLibrary, nullptr, nullptr, a_pblNormalServiceDevice))
        {
            OSLOG(4, "usbpnp>>> vtscannerservice Device DLL doesn't use vtscannerservice...<%s>", szLibrary);
            s_lUseScannerService = OS_USBSERVICE_PROBE;
            return s_lUseScannerService;
        }
    }
    ServiceProgram(s_szScannerServicePath, sizeof(s_szScannerServicePath));
    // Redirection is switched off so the test sees the real system directory, and must be switched
    // on again before any return.
    OsFileWow64Redirection(false);
    const bool blExists = OsFileExists(s_szScannerServicePath);
    OsFileWow64Redirection(true);
    if (!blExists)
    {
        OSLOG(4, "usbpnp>>> vtscannerservice not found...<%s>", s_szScannerServicePath);
        s_lUseScannerService = OS_USBSERVICE_PROBE;
        return s_lUseScannerService;
    }
    // Under WIA, finding the program on disk is enough to report it as running; the online marker
    // is asked only outside WIA.
    s_lUseScannerService = i32Wia ? OS_USBSERVICE_RUNNING : OnlineAnswer();
    if (!i32Wia)
    {
        return s_lUseScannerService;
    }
    OSLOG(4, "usbpnp>>> vtscannerservice is running...");
    return s_lUseScannerService;
}

// Goes from the most specific evidence to the least: a process of this user, any such process
// under WIA, a process with this user's semaphore, the named service, and last quilltst. The
// process id is zeroed first, so a false answer leaves 0.
bool IsVtScannerServiceRunning(uint64_t *a_pu64ProcessId)
{
    if (a_pu64ProcessId)
    {
        *a_pu64ProcessId = 0;
    }
    const bool blTrace = TraceOn();
    if (blTrace)
    {
        OSLOG(4, "IsVtScannerServiceRunning>>> enter %p", (void *)a_pu64ProcessId);
    }
    const bool blUsersFolder = OsCfgUseUsersFolder(false) != 0;
    const char *szUser = CfgGet(OS_CFGTAG_USERNAME);
    uint64_t u64Pid = 0;
    EOSSTS eossts = FindProcessByName("vtscannerservice.exe", 0, &u64Pid, 1, szUser[0] ? szUser : nullptr, 0);
    if (blTrace)
    {
        OSLOG(4, "IsVtScannerServiceRunning>>> legacy %d %d", (int)eossts, (int)blUsersFolder);
    }
    // The search for this user's process counts only when the users folder is in use; otherwise
    // its result is just traced.
    if (blUsersFolder && eossts == OS_STS_SUCCESS)
    {
        if (a_pu64ProcessId)
        {
            *a_pu64ProcessId = u64Pid;
        }
        return true;
    }
    // Cleared beforehand because a zero id marks the end of the list in the loop below.
    uint64_t au64Pids[511];
    memset(au64Pids, 0, sizeof(au64Pids));
    eossts = FindProcessByName("vtscannerservice.exe", 0, au64Pids, 511, nullptr, 0);
    if (blTrace)
    {
        OSLOG(4, "IsVtScannerServiceRunning>>> semaphore %d %d", (int)eossts, (int)blUsersFolder);
    }
    // WIA accepts the first process found, whoever owns it, without testing for a semaphore.
    if (OsUsbIsWia() && eossts == OS_STS_SUCCESS)
    {
        if (a_pu64ProcessId)
        {
            *a_pu64ProcessId = au64Pids[0];
        }
        if (blTrace)
        {
            OSLOG(4, "IsVtScannerServiceRunning>>> done %d %llu (WIA)", 1, (unsigned long long)au64Pids[0]);
        }
        return true;
    }
    // Here processes of all users were found, so the semaphore name, built from this user's name
    // and the process id, tells which one belongs to this user. With no match the answer is false
    // at once; the service and quilltst tests are not reached.
    if (blUsersFolder && eossts == OS_STS_SUCCESS)
    {
        for (int i = 0; i < 511 && au64Pids[i]; i++)
        {
            char szName[512];
            OsUsbServiceSemaphoreName(szName, sizeof(szName), au64Pids[i]);
            if (s_bSemaphoreLogged.exchange(false) && blTrace)
            {
                OSLOG(4, "IsVtScannerServiceRunning>>> semaphore is <%s>", szName);
            }
            if (NamedObjectExists(szName))
            {
                if (a_pu64ProcessId)
                {
                    *a_pu64ProcessId = au64Pids[i];
                }
                if (blTrace)
                {
                    OSLOG(4, "IsVtScannerServiceRunning>>> done %d %llu <%s>", 1, (unsigned long long)au64Pids[i], szName);
                }
                return true;
            }
        }
        return false;
    }
    const char *szService = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME) : "";
    u64Pid = 0;
    // An empty service name counts as a failed search, so no lookup is made with an empty pattern.
    eossts = szService[0] ? FindProcessByName(szService, 1, &u64Pid, 1, nullptr, 0) : OS_STS_FAILURE;
    if (blTrace)
    {
        OSLOG(4, "IsVtScannerServiceRunning>>> service %d %d", (int)eossts, (int)blUsersFolder);
    }
    if (!blUsersFolder && eossts == OS_STS_SUCCESS)
    {
        if (a_pu64ProcessId)
        {
            *a_pu64ProcessId = u64Pid;
        }
        return true;
    }
    const int32_t i32Quilltst = OsUsbQuilltstAsService() != 0 ? 1 : 0;
    if (blTrace)
    {
        OSLOG(4, "IsVtScannerServiceRunning>>> quilltst %d", (int)i32Quilltst);
    }
    if (!i32Quilltst)
    {
        return false;
    }
    if (a_pu64ProcessId)
    {
        // The lookup serves to supply the process id; its result doesn't affect the answer, which
        // rests on the environment setting.
        FindProcessByName("quilltst.exe", 0, a_pu64ProcessId, 1, szUser[0] ? szUser : nullptr, 0);
    }
    return true;
}

// Bit 2 looks for UNWISE.EXE and bit 1 for the setup wizard; 3 tests both, in that order. With
// neither bit set the answer is false.
bool OsUsbIsSetupRunning(uint32_t a_u32Flags, uint64_t *a_pu64ProcessId)
{
    uint64_t u64Pid = 0;
    if (a_pu64ProcessId)
    {
        *a_pu64ProcessId = 0;
    }
    if ((a_u32Flags & 2) && FindProcessByName("UNWISE.EXE", 0, &u64Pid, 1, nullptr, 0) == OS_STS_SUCCESS)
    {
        if (a_pu64ProcessId)
        {
            *a_pu64ProcessId = u64Pid;
        }
        return true;
    }
    const bool blUsersFolder = OsCfgUseUsersFolder(false) != 0;
    // The search is narrowed to this user only when the users folder is in use and the name isn't
    // empty; otherwise a wizard of any user matches.
    const char *szUser = blUsersFolder ? CfgGet(OS_CFGTAG_USERNAME) : "";
    if (a_u32Flags & 1)
    {
        if (FindProcessByName("set_up_wizard.exe|SET_UP~1.EXE", 0, &u64Pid, 1, szUser[0] ? szUser : nullptr, 0) == OS_STS_SUCCESS)
        {
            if (a_pu64ProcessId)
            {
                *a_pu64ProcessId = u64Pid;
            }
            return true;
        }
        uint64_t au64Pids[255];
        memset(au64Pids, 0, sizeof(au64Pids));
        // Second attempt, across all users: a wizard counts if a named object exists for this
        // user's name and that process id. The zero left by the memset ends the loop.
        if (FindProcessByName("set_up_wizard.exe|SET_UP~1.EXE", 0, au64Pids, 255, nullptr, 0) == OS_STS_SUCCESS)
        {
            const char *szName = CfgGet(OS_CFGTAG_USERNAME);
            for (int i = 0; i < 255 && au64Pids[i]; i++)
            {
                char szObject[512];
                // The wizard forms its name from the bytes taken as signed values.
                UserObjectName(szObject, sizeof(szObject), "Global\\setupwizard_", szName, au64Pids[i], true);
                if (NamedObjectExists(szObject))
                {
                    if (a_pu64ProcessId)
                    {
                        *a_pu64ProcessId = au64Pids[i];
                    }
                    return true;
                }
            }
        }
    }
    return false;
}

void StartVtscannerserviceDesktop()
{
    // Off unless the setting is nonzero, so by default nothing below runs.
    if (!g_poscfg || OsCfgStrToLong(CfgGet(OS_CFGTAG_FORCESTARTDESKTOPVTSCANNERSERVICE)) == 0)
    {
        return;
    }
    const char *szDriver = CfgGet(OS_CFGTAG_DRIVERNAME);
    if (StrEndsWith(szDriver, "driver.so", true))
    {
        // RTLD_NOLOAD returns a handle only if the library is already in the process and doesn't
        // load it. A successful call still adds a reference, which the dlclose gives back.
        void *hModule = dlopen("dizavovu.so", RTLD_LAZY | RTLD_NOLOAD);
        if (!hModule)
        {
            return;
        }
        dlclose(hModule);
    }
    // Only OS_USBSERVICE_FORCED means the service is wanted but not known to be online. Running
    // needs no start, and probing doesn't use the service.
    const int32_t i32Answer = OsUsbUseScannerService(false, nullptr);
    if (i32Answer != OS_USBSERVICE_FORCED)
    {
        OSLOG(4, "StartVtscannerserviceDesktop skipped...%d", (int)i32Answer);
        return;
    }
    // Stays off through the existence test and the spawn, so both see the same program path. Both
    // ways out below switch it on again.
    OsFileWow64Redirection(false);
    OSLOG(4, "StartVtscannerserviceDesktop has work to do...");
    char szProgram[OS_PATH_SIZE];
    ServiceProgram(szProgram, sizeof(szProgram));
    if (!OsFileExists(szProgram))
    {
        OSLOG(4, "StartVtscannerserviceDesktop exe not found...");
        OsFileWow64Redirection(true);
        return;
    }
    char szBase[OS_PATH_SIZE];
    SStrCpy(szBase, sizeof(szBase), CfgGet(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
    OsFilePathRemoveTrailingSlash(szBase);
    char szLock[OS_PATH_SIZE];
    SStrCpy(szLock, sizeof(szLock), szBase);
    OsFilePathAppend(szLock, sizeof(szLock), "vtscannerservice");
    COsFile *posfile = OsMemNew(COsFile);
    COsThread *posthread = OsMemNew(COsThread);
    bool blStarted = false;
    if (!posfile || !posthread)
    {
        OSLOG(4, "OsMemNew failed...");
    }
    else if (OsUsbMakeSharedFolders(szBase, szLock))
    {
        OsFilePathAppend(szLock, sizeof(szLock), "startvts.lock");
        // The conditions run left to right, so the file is prepared before it is opened and opened
        // before it is locked. If any step fails, nothing is spawned.
        if (PrepareSharedFileForList(szLock) &&
            posfile->Open(szLock, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS &&
            posfile->Lock(0, 1, 0, "startvts.lock", false) == OS_STS_SUCCESS)
        {
            const EOSSTS eossts = posthread->Spawn(0x1209, szProgram, szProgram, "-d", nullptr);
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(4, "Spawn failed...%d", (int)eossts);
            }
            blStarted = eossts == OS_STS_SUCCESS;
            // The lock covers just the spawn and is released even if that fails, so it isn't held
            // during the wait at the end.
            posfile->Unlock(0, 1);
        }
        posfile->Close();
    }
    OsMemDelete(posthread);
    OsMemDelete(posfile);
    OsFileWow64Redirection(true);
    // The wait comes after the lock and redirection are restored, and is skipped if this call
    // started nothing.
    if (blStarted)
    {
        const int32_t i32Wait = OsCfgStrToLong(CfgGet(OS_CFGTAG_FORCESTARTDESKTOPVTSCANNERSERVICETIMEOUT));
        if (i32Wait > 0)
        {
            SleepMs(i32Wait);
        }
    }
}

// Returns early when waiting is pointless, then polls the WIA log folders until one is online or
// the passes run out. The pointer is tested for null but not otherwise used; when it is null, the
// first early exit is not taken.
void WaitForWia(void *a_posusb, bool a_blOwnsInterrupt)
{
    OSLOG(4, "WaitForWia>>> enter...");
    if (a_posusb && (OsUsbIsWia() || a_blOwnsInterrupt))
    {
        OSLOG(4, "WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...");
        OSLOG(4, "WaitForWia>>> exit...");
        return;
    }
    const char *szDisabled = getenv("VPL_WIADISABLED");
    if (szDisabled && szDisabled[0] == '1')
    {
        OSLOG(4, "WaitForWia>>> VPL_WIADISABLED is set, so we won't wait...");
        OSLOG(4, "WaitForWia>>> exit...");
        return;
    }
    char szWia[OS_PATH_SIZE];
    char szWiaWia[OS_PATH_SIZE];
    SStrCpy(szWia, sizeof(szWia), CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
    OsFilePathAppend(szWia, sizeof(szWia), CfgGet(OS_CFGTAG_MODELDIRECTORY));
    OsFilePathAppend(szWia, sizeof(szWia), "lib");
    SStrCpy(szWiaWia, sizeof(szWiaWia), szWia);
    OsFilePathAppend(szWia, sizeof(szWia), "wia.so");
    OsFilePathAppend(szWiaWia, sizeof(szWiaWia), "wiawia.so");
    // Either library is enough to go on; the wait is skipped only when both are missing.
    if (!OsFileExists(szWia) && !OsFileExists(szWiaWia))
    {
        OSLOG(4, "WaitForWia>>> wia.dll and wiawia.dll not found, so we won't wait...");
        OSLOG(4, "WaitForWia>>> exit...");
        return;
    }
    // There is no still-image service on this platform.
    if (FindProcessByName("stisvc", 1, nullptr, 1, nullptr, 0) != OS_STS_SUCCESS)
    {
        OSLOG(4, "WaitForWia>>> WIA isn't running, so we won't wait...");
        OSLOG(4, "WaitForWia>>> exit...");
        return;
    }
    bool blOnline = false;
    // Bounds the wait. With no matching folder it lasts about 20 * 250 ms = 5 s. Each folder whose
    // lock file stays can add up to 60 * 500 ms = 30 s per pass.
    for (int iPass = 0; iPass < 20 && !blOnline; iPass++)
    {
        char szPattern[OS_PATH_SIZE];
        SStrCpy(szPattern, sizeof(szPattern), CfgGet(OS_CFGTAG_ROOTMODELDIRECTORYLEGACY));
        OsFilePathAppend(szPattern, sizeof(szPattern), "wia");
        OsFilePathAppend(szPattern, sizeof(szPattern), "log.*");
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        for (EOSSTS e = OsFileFindFirst(szPattern, &osfileinfo); e == OS_STS_SUCCESS; e = OsFileFindNext(&osfileinfo))
        {
            char szLock[OS_PATH_SIZE], szNotComplete[OS_PATH_SIZE], szOnline[OS_PATH_SIZE];
            SStrCpy(szLock, sizeof(szLock), osfileinfo.szFullPath);
            SStrCpy(szNotComplete, sizeof(szNotComplete), osfileinfo.szFullPath);
            SStrCpy(szOnline, sizeof(szOnline), osfileinfo.szFullPath);
            OsFilePathAppend(szLock, sizeof(szLock), "log.lock");
            OsFilePathAppend(szNotComplete, sizeof(szNotComplete), "notcomplete");
            OsFilePathAppend(szOnline, sizeof(szOnline), "online");
            // Polls while log.lock exists, and moves on once it is gone. The notcomplete file is
            // tested first, so a folder holding both files is not yet taken as online.
            for (int i = 0; i < 60 && OsFileExists(szLock); i++)
            {
                if (OsFileExists(szNotComplete))
                {
                    OSLOG(4, "WaitForWia>>> notcomplete...<%s>", osfileinfo.szFullPath);
                }
                else if (OsFileExists(szOnline))
                {
                    OSLOG(4, "WaitForWia>>> online...<%s>", osfileinfo.szFullPath);
                    blOnline = true;
                    // Leaves the wait on this folder; the other folders are still visited before
                    // blOnline ends the passes.
                    break;
                }
                SleepMs(500);
            }
        }
        // Each pass starts a new search, so its search state is closed here before the next one
        // begins.
        OsFileFindClose(&osfileinfo);
        if (!blOnline)
        {
            SleepMs(250);
        }
    }
    OSLOG(4, "WaitForWia>>> exit...");
}

// No description at all means the new list. Otherwise the description must contain the exact tag
// and its folder's ForceProbe must not be 0, so a 0 overrides the tag.
bool OsUsbUseNewPnpList(const char *a_szDescription)
{
    if (!a_szDescription)
    {
        return true;
    }
    char szFolder[32] = "";
    // The buffer starts empty, and OsUsbForceProbe takes its content as the model folder name when
    // looking for const.ini.
    OsUsbTagValue(a_szDescription, strlen(a_szDescription), "folder", szFolder, sizeof(szFolder));
    return OsUsbForceProbe(szFolder) != 0 && strstr(a_szDescription, "<usenewpnplist>true</usenewpnplist>") != nullptr;
}
