// Platform start and stop: the singletons in their fixed order, the program's
// identity, the interface open of a hosted device library.
#include "os_cosservices.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosservicesimpl.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusbenum.h"
#include "os_cosxml.h"

// Brings a program's platform services up and down around one shared state record. The start works
// out who the program is from a tagged identity text, then creates memory manager, log,
// configuration store and locale in that order, and builds the argument text that child programs
// inherit. The interface open prepares the same state for a library hosted in another program: run
// before the start, it leaves arguments and flags that the start picks up. The stop takes the
// singletons down, log last, and empties most of the state so that a new start can follow.
OsServicesState g_osservicesstate = {};

namespace
{
// True when this process began the chain of programs instead of inheriting arguments from a
// parent. The stop reads it to decide whether the log folder may be removed.
bool s_blServicesOwner = false;

// What a program's start takes the assertion path for; the log may not exist
// yet, so the text also goes to standard error.
void ServicesAssert(const char *a_szText, const char *a_szValue)
{
    // Reports and returns: the caller goes on, so each call site decides itself whether to leave
    // its function.
    if (g_poslog)
    {
        OSLOG(64, "%s<%s>", a_szText, a_szValue ? a_szValue : "");
        return;
    }
    OsLogFprintf(stderr, "%s<%s>\n", a_szText, a_szValue ? a_szValue : "");
}

// This build has no socket layer, device layer or USB enumeration keeping
// process-wide state: there is nothing of theirs to bind or release.
void ServicesSocketBind()
{
}

// Runs while store, memory manager and log still exist, so the releases below can still use them.
void ServicesReleaseModuleStatics()
{
    OsFileFreeLibraries();
    OsThreadShutdown();
    OsResourceFooterCacheFree();
    // The device layer's shared resolver and driver-file cache, and the USB walk's items.
    OsUsbUninitializeStatic();
    OsUsbEnumTerminateStatic();
}

// The match is exact and case-sensitive: "driver" is found, while "Driver" or an empty text gives
// OS_CFGENTITY_UNKNOWN.
EOSCFGENTITY ServicesEntity(const char *a_szEntity)
{
    static const struct
    {
        const char *szName;
        EOSCFGENTITY eoscfgentity;
    } s_aentity[] = {
        {"application", OS_CFGENTITY_APPLICATION}, {"driver", OS_CFGENTITY_DRIVER}, {"utility", OS_CFGENTITY_UTILITY},
        {"apputility", OS_CFGENTITY_APPUTILITY},   {"dll", OS_CFGENTITY_DLL},
    };
    for (const auto &entity : s_aentity)
    {
        if (!strcmp(a_szEntity, entity.szName))
        {
            return entity.eoscfgentity;
        }
    }
    return OS_CFGENTITY_UNKNOWN;
}

// Works in place and on ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and
// bytes outside A to Z stay as they are.
void ServicesLower(char *a_sz)
{
    for (; *a_sz; a_sz++)
    {
        if (*a_sz >= 'A' && *a_sz <= 'Z')
        {
            *a_sz = (char)(*a_sz + 32);
        }
    }
}

// "*" as unique name: the program file's name, lower-cased, cut before the
// name's still-image library ending and at its first ".".
void ServicesUniqueNameFromProgram(char *a_szUniqueName, size_t a_sizetUniqueName)
{
    char szApp[OS_CFG_PATHSIZE];
    OsCfgGetAppPath(szApp, sizeof(szApp));
    char szName[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szName, sizeof(szName), OsCfgPathFileName(szApp));
    ServicesLower(szName);
    for (const char *szEnding : {"wia.dll", "wia.so"})
    {
        // The search begins at the second character, so a name consisting only of the ending is
        // not cut to nothing: "foowia.dll" becomes "foo", but "wia.dll" finds no match here and is
        // cut at its dot to "wia". An empty name is searched from its terminator, which keeps the
        // pointer inside the string.
        char *psz = strstr(szName + (szName[0] ? 1 : 0), szEnding);
        if (psz)
        {
            *psz = 0;
            break;
        }
    }
    // Cuts at the first dot, not the last: "scan.tool.exe" gives "scan".
    char *pszDot = strchr(szName, '.');
    if (pszDot)
    {
        *pszDot = 0;
    }
    OsCfgCopyCut(a_szUniqueName, a_sizetUniqueName, szName);
}

// Ready-formatted texts for the store's constructor. An empty text means the identity had a
// version block without that element.
struct ServicesVersion
{
    char szMajor[16];
    char szMinor[16];
    char szPatch[16];
    char szBuild[16];
    char szDay[16];
    char szMonth[16];
    char szYear[16];
};

// Normalises one number: "7" with "%02d" gives "07". Base 10 is explicit so that a leading zero is
// not read as octal; "08" stays 8. A missing element leaves the text empty.
void ServicesVersionElement(const char *a_szIdentity, const char *a_szElement, const char *a_szFormat, char *a_szText, size_t a_sizetText)
{
    char szValue[512];
    a_szText[0] = 0;
    if (OsServicesArgumentsGet(a_szIdentity, a_szElement, szValue, sizeof(szValue)))
    {
        SStrPrintf(a_szText, a_sizetText, a_szFormat, (int)strtol(szValue, nullptr, 10));
    }
}

void ServicesVersionTexts(const char *a_szIdentity, ServicesVersion *a_pversion)
{
    // One "<version>" tag decides for all seven texts. With the tag, an element left out stays
    // empty; the zero texts below apply only when the tag is absent.
    if (strstr(a_szIdentity, "<version>"))
    {
        ServicesVersionElement(a_szIdentity, "major", "%02d", a_pversion->szMajor, sizeof(a_pversion->szMajor));
        ServicesVersionElement(a_szIdentity, "minor", "%02d", a_pversion->szMinor, sizeof(a_pversion->szMinor));
        ServicesVersionElement(a_szIdentity, "patch", "%02d", a_pversion->szPatch, sizeof(a_pversion->szPatch));
        ServicesVersionElement(a_szIdentity, "build", "%02d", a_pversion->szBuild, sizeof(a_pversion->szBuild));
        ServicesVersionElement(a_szIdentity, "day", "%02d", a_pversion->szDay, sizeof(a_pversion->szDay));
        ServicesVersionElement(a_szIdentity, "month", "%02d", a_pversion->szMonth, sizeof(a_pversion->szMonth));
        ServicesVersionElement(a_szIdentity, "year", "%04d", a_pversion->szYear, sizeof(a_pversion->szYear));
        return;
    }
    // Program files here carry no version block: the texts of an unreadable one.
    SStrCpy(a_pversion->szMajor, sizeof(a_pversion->szMajor), "00");
    SStrCpy(a_pversion->szMinor, sizeof(a_pversion->szMinor), "00");
    SStrCpy(a_pversion->szPatch, sizeof(a_pversion->szPatch), "00");
    SStrCpy(a_pversion->szBuild, sizeof(a_pversion->szBuild), "00");
    SStrCpy(a_pversion->szDay, sizeof(a_pversion->szDay), "00");
    SStrCpy(a_pversion->szMonth, sizeof(a_pversion->szMonth), "00");
    SStrCpy(a_pversion->szYear, sizeof(a_pversion->szYear), "0000");
}

// The folder query on a scratch implementation of kind utility.
EOSSTS ServicesQueryFolders(const char *a_szUniqueName, bool a_blBrand, char *a_szRoot, size_t a_sizetRoot, char *a_szModel, size_t a_sizetModel,
                            char *a_szBrand, size_t a_sizetBrand, char *a_szPlatformRoot, size_t a_sizetPlatformRoot, char *a_szProgram,
                            size_t a_sizetProgram)
{
    // The object comes from a plain allocation, with no constructor run, and is freed the same
    // way. The fields set by hand below are therefore the preparation SetDirectories gets. The
    // global store is not involved, so this works before it exists.
    COsCfgImpl *p = static_cast<COsCfgImpl *>(OSMEMALLOC(sizeof(COsCfgImpl), "COsCfgImpl"));
    if (!p)
    {
        return OS_STS_FAILURE;
    }
    p->m_eoscfgentity = OS_CFGENTITY_UTILITY;
    OsCfgCopyCut(p->m_szFudge, sizeof(p->m_szFudge), a_szUniqueName);
    p->m_eosstsLogDirectory = (EOSSTS)262;
    if (a_blBrand)
    {
        p->SetBrand();
    }
    // The outputs are passed straight through; a caller that does not want one gives a null
    // pointer with size 0, as the start does for brand, platform root and program.
    EOSSTS eossts = p->SetDirectories(a_szRoot, a_sizetRoot, a_szModel, a_sizetModel, a_szBrand, a_sizetBrand, a_szPlatformRoot,
                                      a_sizetPlatformRoot, a_szProgram, a_sizetProgram);
    OSMEMFREE(p);
    return eossts;
}

// Gives an empty text while there is no store, so callers can copy or compare the result without a
// null test, both after a failed creation and during the stop.
const char *ServicesValue(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}
} // namespace

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

void OsCfgSetServicesOwner(bool a_blOwner)
{
    s_blServicesOwner = a_blOwner;
}

bool OsCfgGetServicesOwner()
{
    return s_blServicesOwner;
}

// A text set through OsServicesSetIdentity wins over the built-in one; with neither, the result is
// an empty text, never null.
const char *OsServicesIdentity()
{
    if (g_osservicesstate.szIdentity)
    {
        return g_osservicesstate.szIdentity;
    }
    return s_szosservicesarguments ? s_szosservicesarguments : "";
}

// Keeps the pointer, not a copy, so the text must live as long as anything may ask for the
// identity. Null brings back the built-in text. The stop does not reset it, so it also holds for
// the next start.
void OsServicesSetIdentity(const char *a_szIdentity)
{
    g_osservicesstate.szIdentity = a_szIdentity;
}

EOSCFGENTITY OsServicesGetEntity()
{
    return g_osservicesstate.eoscfgentity;
}

// Like the other text getters, this hands out the live state buffer. The contents change under the
// caller when a start or interface open rewrites them, and are empty after a stop.
const char *OsServicesGetUniqueName()
{
    return g_osservicesstate.szUniqueName;
}

const char *OsServicesGetRootPath()
{
    return g_osservicesstate.szRootPath;
}

const char *OsServicesGetUserName()
{
    return g_osservicesstate.szUserName;
}

const char *OsServicesGetArguments()
{
    return g_osservicesstate.szArguments;
}

const char *OsServicesGetArgumentsName()
{
    return g_osservicesstate.szArgumentsName;
}

// ---------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------

void OsServicesStart(const char *a_szStartDocument)
{
    // What an earlier interface open left in szArguments, blInterfaceOpen and blForceSetAccess is
    // used below. The two names cleared here are worked out afresh.
    OsServicesState *ps = &g_osservicesstate;

    // 1.
    ps->szUniqueName[0] = 0;
    ps->szCallerUniqueName[0] = 0;
    ServicesSocketBind();
    // The environment gives the base level; the identity's level is combined with it in step 3.
    uint32_t u32Level = (uint32_t)OsCfgGetEnvLong("VPL_DEBUG", 0);

    // 2. Identity.
    const char *szIdentity = OsServicesIdentity();
    char szValue[512];
    if (OsServicesArgumentsGet(szIdentity, "uniquename", szValue, sizeof(szValue)) && szValue[0])
    {
        OsCfgCopyCut(ps->szUniqueName, sizeof(ps->szUniqueName), szValue);
    }
    // The return value is not checked, here and in many calls below, so OsServicesArgumentsGet has
    // to leave a terminated text in the buffer even when the element is missing.
    OsServicesArgumentsGet(szIdentity, "entity", szValue, sizeof(szValue));
    ps->eoscfgentity = ServicesEntity(szValue);
    // An unknown entity is reported but does not end the start: step 6 then does nothing for it,
    // and step 14 reports it again.
    if (ps->eoscfgentity == OS_CFGENTITY_UNKNOWN)
    {
        ServicesAssert("Unsupported entity...", szValue);
    }
    char szApp[OS_CFG_PATHSIZE];
    OsCfgGetAppPath(szApp, sizeof(szApp));
    // Only the first character counts. This must be settled before step 6, which uses the unique
    // name for the log folder and file.
    if (ps->szUniqueName[0] == '*')
    {
        ServicesUniqueNameFromProgram(ps->szUniqueName, sizeof(ps->szUniqueName));
    }

    // 3.
    char szLogFile[512];
    OsServicesArgumentsGet(szIdentity, "logfile", szLogFile, sizeof(szLogFile));
    OsServicesUnwrap(szLogFile);
    if (OsServicesArgumentsGet(szIdentity, "loglevel", szValue, sizeof(szValue)))
    {
        // The levels are joined bit by bit, so neither source can switch off the other: 1 from the
        // environment and 6 from the identity give 7.
        u32Level |= (uint32_t)strtol(szValue, nullptr, 10);
    }
    char szFilter[512];
    OsServicesArgumentsGet(szIdentity, "logfilter", szFilter, sizeof(szFilter));
    OsServicesUnwrap(szFilter);
    OsServicesArgumentsGet(szIdentity, "forcesetaccess", szValue, sizeof(szValue));
    bool blForceSetAccess = ps->blForceSetAccess || !strcmp(szValue, "true");

    // 4.
    ServicesVersion version = {};
    ServicesVersionTexts(szIdentity, &version);

    // 5.
    if (!g_posmem)
    {
        // Published by its constructor.
        COsMem *posmem = new (std::nothrow) COsMem(2, 1);
        (void)posmem;
    }

    // 6.
    char szApplication[OS_CFG_PATHSIZE];
    szApplication[0] = 0;
    // Applications, drivers and libraries start a new chain and drop any arguments already held.
    // Utilities are meant to run below another program and take over its log path, level and root
    // path.
    switch (ps->eoscfgentity)
    {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DRIVER:
    case OS_CFGENTITY_DLL:
        ps->szArguments[0] = 0;
        OsCfgSetServicesOwner(true);
        break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
    {
        // A plain utility keeps arguments that are already in the state, such as those from an
        // interface open; an apputility imports regardless.
        if (ps->eoscfgentity == OS_CFGENTITY_APPUTILITY || !ps->szArguments[0])
        {
            OsServicesArgumentsImport(nullptr, 0, false);
            // Nothing imported means there is no parent to inherit from, so this process becomes
            // the owner.
            if (!ps->szArguments[0])
            {
                OsCfgSetServicesOwner(true);
            }
        }
        char szRoot[OS_CFG_PATHSIZE];
        char szModel[64];
        // A failure here ends the start before log and store are created. The stop copes with
        // that, as it tests the pointers before using them.
        if (ServicesQueryFolders("isis", false, szRoot, sizeof(szRoot), szModel, sizeof(szModel), nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS)
        {
            OSLOG(1, "SetDirectories failed...");
            ServicesAssert("SetDirectories failed...", "");
            return;
        }
        // Without a parent, default arguments with level "0" are built, so the code below can read
        // one source in both cases. Root "/r" and model "m" give the log path "/r/m/isis/log".
        if (!ps->szArguments[0])
        {
            char szLogPath[OS_CFG_PATHSIZE];
            OsCfgPathCopy(szLogPath, sizeof(szLogPath), szRoot);
            OsCfgPathAppend(szLogPath, sizeof(szLogPath), szModel);
            OsCfgPathAppend(szLogPath, sizeof(szLogPath), "isis");
            OsCfgPathAppend(szLogPath, sizeof(szLogPath), "log");
            OsServicesBuildArguments(szLogPath, szModel, "0", nullptr, nullptr, false, false);
            OsServicesArgumentsExport(true);
            OsServicesArgumentsExport(false);
        }
        char szLogModel[64];
        OsServicesArgumentsGet(ps->szArguments, "logmodel", szLogModel, sizeof(szLogModel));
        OsServicesUnwrap(szLogModel);
        char szLogPath[OS_CFG_PATHSIZE];
        OsServicesArgumentsGet(ps->szArguments, "logpath", szLogPath, sizeof(szLogPath));
        OsServicesUnwrap(szLogPath);
        // For utilities the identity's log file is dropped; the name is built from the arguments,
        // or stays empty when they hold no log path.
        szLogFile[0] = 0;
        if (szLogPath[0])
        {
            char szFolder[OS_CFG_PATHSIZE];
            OsCfgPathCopy(szFolder, sizeof(szFolder), szLogPath);
            OsCfgPathAppend(szFolder, sizeof(szFolder), ps->szUniqueName);
            OsFileCreateDirectory(szFolder, nullptr);
            // The model found on this machine goes before the one the parent passed. Log path
            // "/l", unique name "tool" and model "m1" give "/l/tool/tool_m1.log"; with no model it
            // is "/l/tool/tool.log".
            const char *szModelPart = szModel[0] ? szModel : szLogModel;
            char szName[256];
            if (szModelPart[0])
            {
                SStrPrintf(szName, sizeof(szName), "%s_%s.log", ps->szUniqueName, szModelPart);
            }
            else
            {
                SStrPrintf(szName, sizeof(szName), "%s.log", ps->szUniqueName);
            }
            OsCfgPathCopy(szLogFile, sizeof(szLogFile), szFolder);
            OsCfgPathAppend(szLogFile, sizeof(szLogFile), szName);
        }
        // The inherited level is only a fallback for when environment and identity both left 0;
        // unlike the identity's level it is not combined.
        if (!u32Level && OsServicesArgumentsGet(ps->szArguments, "loglevel", szValue, sizeof(szValue)))
        {
            u32Level = (uint32_t)strtol(szValue, nullptr, 10);
        }
        OsServicesArgumentsGet(ps->szArguments, "rootpath", ps->szRootPath, sizeof(ps->szRootPath));
        // This is the text glibc's printf writes for a null string, so it is treated as no root
        // path.
        if (!strcmp(ps->szRootPath, "(null)"))
        {
            ps->szRootPath[0] = 0;
        }
        OsServicesArgumentsGet(ps->szArguments, "callersuniquename", ps->szCallerUniqueName, sizeof(ps->szCallerUniqueName));
        OsServicesArgumentsGet(ps->szArguments, "app", szApplication, sizeof(szApplication));
        break;
    }
    default:
        break;
    }

    // 7.
    OsSecurityCreate();

    // 8.
    COsLog *poslog = new (std::nothrow) COsLog(ps->szUniqueName, szLogFile, u32Level, szFilter);
    // Published before the store is created, so that logging during the store's construction has a
    // log to go to.
    g_poslog = poslog;

    // 9. The store publishes itself in its constructor.
    COsCfg *poscfg = OsMemNew(COsCfg, ps->szUniqueName, ps->eoscfgentity, a_szStartDocument, version.szMajor, version.szMinor, version.szPatch,
                              version.szBuild, version.szDay, version.szMonth, version.szYear, blForceSetAccess, szApplication);
    g_poscfg = poscfg;

    // 10.
    OsMemNew(COsLocale);

    // 11.
    if (u32Level && !strcmp(ServicesValue(OS_CFGTAG_DEBUG), "0"))
    {
        // With no store at all, ServicesValue gives an empty text, which differs from "0", so this
        // branch is not entered. What remains to catch is a store without an implementation.
        if (!g_poscfg || !g_poscfg->GetImpl())
        {
            OSLOG(64, "null impl...");
        }
        else
        {
            // Logging was switched on from outside while the store says off. Step 14 reads this
            // tag for the children, so it has to change first. The value becomes "1" whatever the
            // level: a level of 7 also stores "1".
            g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "1");
        }
    }

    // 12.
    if (g_poslog && g_poslog->GetLevel())
    {
        if (!g_poscfg || !g_poscfg->GetImpl())
        {
            OSLOG(64, "null impl...");
        }
        else
        {
            g_poscfg->Dump(nullptr);
        }
    }

    // 13.
    OSLOG(4, "%s before...<%s>", ps->szArgumentsName, ps->szArguments);

    // 14. The arguments for children.
    char szLogDirectory[OS_CFG_PATHSIZE];
    char szRootPath[OS_CFG_PATHSIZE];
    char szDebug[32];
    // Read from the store rather than from the locals above, so children get the values the store
    // settled on, including the change of step 11.
    OsCfgCopyCut(szLogDirectory, sizeof(szLogDirectory), ServicesValue(OS_CFGTAG_LOGDIRECTORY));
    OsCfgCopyCut(szRootPath, sizeof(szRootPath), ServicesValue(OS_CFGTAG_ROOTPATH));
    OsCfgCopyCut(szDebug, sizeof(szDebug), ServicesValue(OS_CFGTAG_DEBUG));
    switch (ps->eoscfgentity)
    {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DLL:
        OsServicesBuildArguments(szLogDirectory, "", szDebug, nullptr, szRootPath, false, false);
        break;
    case OS_CFGENTITY_DRIVER:
    {
        char szModel[OS_CFG_PATHSIZE];
        OsCfgCopyCut(szModel, sizeof(szModel), ServicesValue(OS_CFGTAG_MODELDIRECTORYREAL));
        OsServicesBuildArguments(szLogDirectory, szModel, szDebug, nullptr, szRootPath, false, false);
        break;
    }
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY:
        // Without this flag a utility passes the arguments it received on unchanged.
        if (ps->blInterfaceOpen)
        {
            char szCaller[64];
            // The caller's name must be read before OsServicesBuildArguments replaces szArguments.
            // From here on OsServicesGetUniqueName also returns the caller's name.
            if (OsServicesArgumentsGet(ps->szArguments, "callersuniquename", szCaller, sizeof(szCaller)) && szCaller[0])
            {
                OsCfgCopyCut(ps->szUniqueName, sizeof(ps->szUniqueName), szCaller);
            }
            // Drops the last folder, "/l/tool" to "/l", because a utility child appends its own
            // unique name to the log path in step 6.
            char *pszSlash = strrchr(szLogDirectory, '/');
            if (pszSlash)
            {
                *pszSlash = 0;
            }
            char szModel[OS_CFG_PATHSIZE];
            OsCfgCopyCut(szModel, sizeof(szModel), ServicesValue(OS_CFGTAG_MODELDIRECTORYREAL));
            OsServicesBuildArguments(szLogDirectory, szModel, szDebug, nullptr, szRootPath, true, false);
        }
        break;
    default:
        ServicesAssert("Unsupported entity...", "");
        break;
    }

    // 15.
    OSLOG(4, "%s after...<%s>", ps->szArgumentsName, ps->szArguments);

    // 16.
    int32_t i32Affinity = OsCfgStrToLong(ServicesValue(OS_CFGTAG_FORCETHREADAFFINITY));
    if (i32Affinity)
    {
        OSLOG(4, "ForceThreadAffinity set to %d...", (int)i32Affinity);
        // The cast through uint32_t prevents sign extension: -1 becomes the mask 0xFFFFFFFF, not
        // 64 set bits.
        OsThreadSetAffinity((uint64_t)(uint32_t)i32Affinity);
    }

    // 17.
    if (g_posmem)
    {
        g_posmem->GlobalsCreate();
    }
    // Clears what failed probes during the start left behind, so later code does not take it for
    // an error of its own.
    errno = 0;
}

// ---------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------

void OsServicesStop()
{
    OsServicesState *ps = &g_osservicesstate;

    // 1.
    if (g_posmem)
    {
        g_posmem->GlobalsRelease();
    }

    // 2.
    char szLogDirectory[OS_CFG_PATHSIZE];
    // Copied now because step 11 needs the path after the store that holds it is gone.
    OsCfgCopyCut(szLogDirectory, sizeof(szLogDirectory), ServicesValue(OS_CFGTAG_LOGDIRECTORY));

    // 3.
    OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARALL);

    // 4.
    if (g_poscfg)
    {
        // Has to come before step 7, which deletes the store this call works on.
        g_poscfg->StopManageLogDirectories();
    }

    // 5.
    ServicesReleaseModuleStatics();

    // 6.
    COsLocale *poslocale = g_poslocale;
    // The global is cleared before the deletion, so code that runs meanwhile finds no locale
    // instead of a half-destroyed one. Store and log follow the same order.
    g_poslocale = nullptr;
    if (poslocale)
    {
        OsMemDelete(poslocale);
    }

    // 7. The store logs the deletion of its implementation itself.
    COsCfg *poscfg = g_poscfg;
    g_poscfg = nullptr;
    delete poscfg;

    // 8. Blocks it tracks go before it: a stop after a partial start has no
    // store to free the snapshot that clearing the variables took.
    OsCfgReleaseEnvironment();
    COsMem *posmem = g_posmem;
    // Here the global is cleared only after the deletion, so it is still set while the destructor
    // runs. The plain delete matches the plain new of the start.
    delete posmem;
    g_posmem = nullptr;

    // 9.
    COsLog *poslog = g_poslog;
    // The log goes last of the singletons so that the deletions before it can still be logged.
    // Once the pointer is null, ServicesAssert writes to standard error again.
    if (poslog)
    {
        if (poslog->GetLevel())
        {
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)poslog);
            OSLOG(4, "mem>>> stack:%llu", (unsigned long long)OsGetStackCommitted());
        }
        poslog->LogMemoryUsage();
        if (poslog->GetLevel())
        {
            OSLOG(128, "### OsServicesStop...");
        }
        g_poslog = nullptr;
        delete poslog;
    }

    // 10.
    COsCfg::InfoRelease();
    OsFileFreeSoundLibrary();

    // 11. Only an empty folder goes.
    if (szLogDirectory[0] && OsCfgGetServicesOwner())
    {
        OsCfgPathClean(szLogDirectory);
        // rmdir refuses a folder that still has entries, so existing logs survive. That failure is
        // expected and ignored; the errno it sets is cleared at the end.
        rmdir(szLogDirectory);
    }

    // 12.
    unsetenv("VPL_OVERRIDEINI");

    // 13.
    OsSecurityFree();

    // 14.
    OsCfgSetServicesOwner(false);
    // The owner flag and these fields are reset only now, since step 11 still had to know the
    // owner.
    ps->szUniqueName[0] = 0;
    ps->szCallerUniqueName[0] = 0;
    ps->szArguments[0] = 0;
    ps->szArgumentsName[0] = 0;
    ps->szRootPath[0] = 0;
    ps->szUserName[0] = 0;
    ps->blInterfaceOpen = false;
    // Left set, this would carry over into the next start, which combines it with the identity's
    // own setting.
    ps->blForceSetAccess = false;
    ps->eoscfgentity = OS_CFGENTITY_UNKNOWN;
    OsCfgSaneTwainReset();
    OsCfgProfileStop();
    OsCfgInfoReset();
    errno = 0;
}

// ---------------------------------------------------------------------------
// Interface open
// ---------------------------------------------------------------------------

void OsServicesInterfaceOpen(const char *a_szTask, bool a_blDiscard)
{
    // Fills the state and exports the arguments ahead of OsServicesStart. With szArguments filled,
    // a utility's start skips both its import and its defaults.
    OsServicesState *ps = &g_osservicesstate;
    // 1.
    if (!a_szTask || !strstr(a_szTask, "<interfaceopen>"))
    {
        ServicesAssert("interfaceopen missing...", "");
        return;
    }

    // 2.
    OsServicesArgumentsImport(nullptr, 0, a_blDiscard);
    if (ps->szArguments[0])
    {
        char szInherit[64];
        OsServicesArgumentsGet(a_szTask, "inherit", szInherit, sizeof(szInherit));
        // Inherited arguments win unless the task says "false" in any letter case; a missing
        // "inherit" counts as consent. On this return the task's caller name, logging, access and
        // user name are not read, and ownership stays as it was.
        if (strcasecmp(szInherit, "false"))
        {
            return;
        }
        OsServicesArgumentsClear(OS_SERVICESARGUMENTS_CLEARPROCESS);
    }

    // 3.
    char szCaller[64];
    OsServicesArgumentsGet(a_szTask, "callername", szCaller, sizeof(szCaller));
    if (!szCaller[0])
    {
        SStrCpy(szCaller, sizeof(szCaller), "isis");
    }
    OsCfgCopyCut(ps->szUniqueName, sizeof(ps->szUniqueName), szCaller);

    // 4.
    char szLogging[64];
    char szLoggingLevel[64];
    OsServicesArgumentsGet(a_szTask, "logging", szLogging, sizeof(szLogging));
    // A level counts only if it begins with a digit, so "-1" and "high" are ignored.
    bool blLevel = OsServicesArgumentsGet(a_szTask, "logginglevel", szLoggingLevel, sizeof(szLoggingLevel)) && szLoggingLevel[0] >= '0' &&
                   szLoggingLevel[0] <= '9';
    // "off" beats any level. "on" takes the given level or else 1: "on" with "5" gives 5, "on"
    // alone gives 1. With neither word a valid level still counts by itself.
    int32_t i32Level = 0;
    if (!strcmp(szLogging, "off"))
    {
        i32Level = 0;
    }
    else if (!strcmp(szLogging, "on"))
    {
        i32Level = blLevel ? (int32_t)strtol(szLoggingLevel, nullptr, 10) : 1;
    }
    else if (blLevel)
    {
        i32Level = (int32_t)strtol(szLoggingLevel, nullptr, 10);
    }
    char szValue[64];
    OsServicesArgumentsGet(a_szTask, "forcesetaccess", szValue, sizeof(szValue));
    // Only ever switched on here; a task without the element does not clear an earlier setting.
    // The stop does.
    if (!strcmp(szValue, "true"))
    {
        ps->blForceSetAccess = true;
    }
    char szUserName[256];
    if (OsServicesArgumentsGet(a_szTask, "username", szUserName, sizeof(szUserName)) && szUserName[0])
    {
        OsCfgCopyCut(ps->szUserName, sizeof(ps->szUserName), szUserName);
    }

    // 5.
    char szRoot[OS_CFG_PATHSIZE];
    char szModel[OS_CFG_PATHSIZE];
    char szBrand[64];
    char szPlatformRoot[OS_CFG_PATHSIZE];
    char szProgram[OS_CFG_PATHSIZE];
    // A failure leaves before anything is exported, so children see no half-built arguments.
    if (ServicesQueryFolders(szCaller, true, szRoot, sizeof(szRoot), szModel, sizeof(szModel), szBrand, sizeof(szBrand), szPlatformRoot,
                             sizeof(szPlatformRoot), szProgram, sizeof(szProgram)) != OS_STS_SUCCESS)
    {
        ServicesAssert("SetDirectories failed...", "");
        return;
    }

    // 6.
    if (!strcasecmp(szBrand, "vexor"))
    {
        SStrCpy(szBrand, sizeof(szBrand), "vpl_vexor");
    }
    OsTimeRecord ostimerecord;
    uint32_t u32Microseconds = 0;
    OsTimeGetUtc(&ostimerecord, &u32Microseconds);
    char szTime[32];
    OsTimeGetStringUs(&ostimerecord, u32Microseconds, szTime, sizeof(szTime));
    char szLogRoot[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szLogRoot, sizeof(szLogRoot), szRoot);
    // The brand folder is added only if its name does not occur anywhere in the root: root "/x/b1"
    // with brand "b1" stays as it is, "/x" becomes "/x/b1".
    if (szBrand[0] && !strstr(szRoot, szBrand))
    {
        OsCfgPathAppend(szLogRoot, sizeof(szLogRoot), szBrand);
    }
    if (szModel[0])
    {
        OsCfgPathAppend(szLogRoot, sizeof(szLogRoot), szModel);
    }
    OsCfgPathAppend(szLogRoot, sizeof(szLogRoot), szCaller);
    // The program name matters only when there is no model. Root "/x/b1", model "m" and caller "c"
    // give "/x/b1/m/c"; without a model, program "p" gives "/x/b1/c/c/p".
    if (!szModel[0] && szProgram[0])
    {
        OsCfgPathAppend(szLogRoot, sizeof(szLogRoot), szCaller);
        OsCfgPathAppend(szLogRoot, sizeof(szLogRoot), szProgram);
    }
    if (!OsFileExists(szLogRoot))
    {
        OsFileCreateDirectory(szLogRoot, nullptr);
    }

    // 7.
    char szLogPath[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szLogPath, sizeof(szLogPath), szLogRoot);
    char szName[64];
    // The time, down to microseconds, gives each open a log folder name of its own below the
    // shared log root.
    SStrPrintf(szName, sizeof(szName), "log.%s", szTime);
    OsCfgPathAppend(szLogPath, sizeof(szLogPath), szName);
    char szConstIni[OS_CFG_PATHSIZE];
    OsCfgPathCopy(szConstIni, sizeof(szConstIni), szLogRoot);
    OsCfgPathAppend(szConstIni, sizeof(szConstIni), "const.ini");
    char szHead[128];
    // A readable const.ini freezes the arguments: with blInterfaceOpen false, step 14 of the start
    // leaves them as built here. Without the file the start rebuilds them from the store.
    if (!OsCfgFileReadHead(szConstIni, szHead, sizeof(szHead)))
    {
        ps->blInterfaceOpen = true;
    }
    else
    {
        ps->blInterfaceOpen = false;
        ServicesLower(szHead);
        // The text was lower-cased first, so "Debug=3" is found too; the 6 skips the length of
        // "debug=". Only the part of the file that fits szHead is searched.
        const char *pszDebug = strstr(szHead, "debug=");
        int32_t i32Debug = pszDebug ? (int32_t)strtol(pszDebug + 6, nullptr, 10) : 0;
        // Zero or a missing entry keeps the level the task asked for; the file can raise or change
        // logging but not turn it off.
        if (i32Debug)
        {
            i32Level = i32Debug;
        }
    }

    // 8.
    char szLevel[32];
    SStrPrintf(szLevel, sizeof(szLevel), "%d", (int)i32Level);
    OsServicesBuildArguments(szLogPath, szModel, szLevel, nullptr, szPlatformRoot, true, ps->blForceSetAccess);
    OsServicesArgumentsExport(true);
    OsServicesArgumentsExport(false);
    // Reached only when the arguments were made here, not inherited, so this process may remove
    // the log folder in the stop.
    OsCfgSetServicesOwner(true);
}
