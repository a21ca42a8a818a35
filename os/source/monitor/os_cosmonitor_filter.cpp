// The device monitor's filters: the filter list and the family table, the
// service's loading of the filters folder, the client's filter setting with
// its bounces and waits, the snapshots and the per-model list files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorimpl.h"
#include "os_cosservices.h"
#include "os_cossocket.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_service.h"
#include "os_cosxml.h"

using namespace osmonitor;

namespace
{
// Starts zeroed, and a null pointer in it means that no function is registered. Reads and writes
// of the table go through s_lockWebApi, in OsMonitorGetWebApi and OsMonitorSetWebApi, so a reader
// never sees a half-copied table.
OsMonitorWebApi s_osmonitorwebapi = {};
OsSpinLock s_lockWebApi = 0;

// Without the web API module the status cannot be read: the calls fail, logged.
bool ParseStatusUnlinked(const char *, char *, uint64_t, char *, uint64_t)
{
    OSLOG(1, "event>>> COsMonitor: the scanner web API is not linked in...");
    return false;
}

// Has the signature of pfnCreateDeviceList so that it can stand in for a null entry. Its null
// result reads as "no matching device" in FilterSet, which therefore needs no separate test for a
// missing module.
char *CreateDeviceListUnlinked(const char *, const char *, COsDeviceList *, const char *)
{
    OSLOG(1, "event>>> COsMonitor: the scanner web API is not linked in...");
    return nullptr;
}


// The first half of a bounce: FilterSet writes this text into the model's .filter file, waits
// until the model's .pnp.list has emptied, and then writes the real filter.
const char s_szEmptyList[] = "<devicelist></devicelist>";

// A folder copy that answers for every file: the legacy folders are deleted
// after it, so a file that was not copied must fail it. The context names a
// source file to leave out (this computer's pcid.txt is kept, never replaced).
EOSSTS CopyFile(OsFileCopyItem *a_posfilecopyitem)
{
    const char *szSkip = (const char *)a_posfilecopyitem->pvContext;
    return szSkip && szSkip[0] && !strcmp(szSkip, a_posfilecopyitem->szFullPath) ? OS_STS_CANCEL : OS_STS_SUCCESS;
}

// The skip path travels as the untyped context that CopyFile casts back, so it must stay valid
// until the copy returns. Null and "" both mean that nothing is left out.
EOSSTS CopyFolderChecked(const char *a_szSource, const char *a_szTarget, const char *a_szSkip)
{
    return OsFileCopyFolder(a_szSource, a_szTarget, true, CopyFile, (void *)a_szSkip);
}

// A null buffer or a size of zero makes this a no-op, so FilterLoad can report without testing its
// optional arguments. Each call overwrites the earlier text, which lets a later verdict replace a
// provisional one.
void WriteReport(char *a_szReport, uint64_t a_u64Size, const char *a_szStatus)
{
    if (a_szReport && a_u64Size)
    {
        SStrPrintf(a_szReport, a_u64Size, "\t<reportstatus>\n\t\t<status>%s</status>\n\t</reportstatus>\n", a_szStatus);
    }
}

// <SystemDirectory>/<model>/lib/<name> with the library extension.
void ModelLibrary(char *a_szPath, uint64_t a_u64Size, const char *a_szModel, const char *a_szName)
{
    SStrCpy(a_szPath, a_u64Size, CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
    OsFilePathAppend(a_szPath, a_u64Size, a_szModel);
    OsFilePathAppend(a_szPath, a_u64Size, "lib");
    OsFilePathAppend(a_szPath, a_u64Size, a_szName);
    OsFilePathAddDllExtension(a_szPath, a_u64Size);
}

// Whether the model's device library loads and exports DeviceEvent.
bool ExportsDeviceEvent(const char *a_szLibrary)
{
    // The library is really loaded, not just searched for a name, so its dependencies must resolve
    // too. The address found is compared with null and never called, which is why the library can
    // be freed before returning.
    COsFile osfile;
    if (osfile.SharedLibraryLoad(a_szLibrary, OS_FILE_LIBRARY_LOAD) != OS_STS_SUCCESS)
    {
        return false;
    }
    const bool bl = osfile.SharedLibraryGetProc("DeviceEvent", OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN) != nullptr;
    osfile.SharedLibraryFree();
    return bl;
}

// The folders directly under SystemDirectory, without a dot in their name.
template <class F>
void ForEachModel(F a_fn)
{
    const char *szSystem = CfgGet(OS_CFGTAG_SYSTEMDIRECTORY);
    // With no system directory configured there is nothing to walk, and the callback is not called
    // at all.
    if (!szSystem[0])
    {
        return;
    }
    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), szSystem);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*");
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
    {
        // The callback runs last, so it sees just folders without a dot, which also leaves out "."
        // and "..". It returns true to go on and false to stop the walk, as FilterLoad does once
        // one suitable model is enough.
        if (osfileinfo.eosfiletype == OS_FILETYPE_FOLDER && !strchr(osfileinfo.szName, '.') && !a_fn(osfileinfo.szName))
        {
            break;
        }
    }
    // Reached after an early stop as well as after the last entry, so the search handle is
    // released on both paths.
    OsFileFindClose(&osfileinfo);
}

} // namespace

OsMonitorWebApi OsMonitorGetWebApi()
{
    OsSyncSpinLock(&s_lockWebApi);
    // The defaults are put into this local copy and never into the shared table, which keeps
    // showing what was really registered. A caller keeps the pointers it got here even if another
    // table is set meanwhile. pfnPrimeFilterFile gets no default, so users of it must test for
    // null, as FilterLoad does.
    OsMonitorWebApi w = s_osmonitorwebapi;
    OsSyncSpinUnlock(&s_lockWebApi);
    if (!w.pfnParseSystemStatus)
    {
        w.pfnParseSystemStatus = ParseStatusUnlinked;
    }
    if (!w.pfnCreateDeviceList)
    {
        w.pfnCreateDeviceList = CreateDeviceListUnlinked;
    }
    return w;
}

void OsMonitorSetWebApi(const OsMonitorWebApi *a_posmonitorwebapi)
{
    OsSyncSpinLock(&s_lockWebApi);
    if (a_posmonitorwebapi)
    {
        s_osmonitorwebapi = *a_posmonitorwebapi;
    }
    else
    {
        memset(&s_osmonitorwebapi, 0, sizeof(s_osmonitorwebapi));
    }
    OsSyncSpinUnlock(&s_lockWebApi);
}

// ---------------------------------------------------------------------------
// The filter list.

bool COsMonitor::FilterAdd(const char *a_szFilter)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !p->posdevicelistFilter || !a_szFilter)
    {
        return false;
    }
    OSLOG(4, "usbpnp>>> FilterAdd: <%s>", a_szFilter);
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist || posdevicelist->Load(false, a_szFilter) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...<%s>", a_szFilter);
        OsMemDelete(posdevicelist);
        return false;
    }
    // Copied out first: the filter list is never locked while this list is.
    const uint32_t u32Count = posdevicelist->Count();
    // A text that parses but holds no device gives a count of zero and a null array. That is not
    // an error, so the test below asks for both a count and a missing array before it fails.
    OsUsbFind *posusbfind = u32Count ? (OsUsbFind *)OSMEMALLOC(u32Count * sizeof(OsUsbFind), "COsMonitor::FilterAdd") : nullptr;
    uint32_t u32 = 0;
    if (u32Count && !posusbfind)
    {
        OsMemDelete(posdevicelist);
        return false;
    }
    // The bound u32 < u32Count protects the array, which was sized from a count taken before this
    // walk took the lock. The number really copied, u32, drives the loop that follows.
    for (OsUsbFind *q = posdevicelist->LinkGetFirst("COsMonitor::FilterAdd", __FILE__, __LINE__, true); q && u32 < u32Count;
         q = posdevicelist->LinkGetNext(q))
    {
        posusbfind[u32++] = *q;
    }
    posdevicelist->LinkUnlock();
    OsMemDelete(posdevicelist);
    bool blOk = true;
    for (uint32_t u = 0; u < u32 && blOk; u++)
    {
        if (!p->posdevicelistFilter->LinkCreate(&posusbfind[u]))
        {
            OSLOG(1, "usbpnp>>> LinkCreate failed...<%s>", a_szFilter);
            blOk = false;
            break;
        }
        const char *szFolder = posusbfind[u].szFolder;
        // Slots fill from the front and are not released here, so the first empty one ends the
        // search: no name can lie behind it. With names in slots 0 and 1, a new third name fails
        // to match twice, finds slot 2 empty and takes it. In a full table without a match iFree
        // stays -1. Search and insertion share one lock, so two callers cannot take the same slot.
        OsSyncSpinLock(&p->lockFamily);
        bool blKnown = false;
        int iFree = -1;
        for (int i = 0; i < OS_MONITOR_FAMILIES; i++)
        {
            if (!p->aszFamily[i][0])
            {
                iFree = i;
                break;
            }
            if (!strcmp(p->aszFamily[i], szFolder))
            {
                blKnown = true;
                break;
            }
        }
        if (!blKnown && iFree >= 0)
        {
            SStrNcpy(p->aszFamily[iFree], OS_MONITOR_FAMILYSIZE, szFolder, OS_MONITOR_FAMILYSIZE - 1);
        }
        OsSyncSpinUnlock(&p->lockFamily);
        // Logged after the spin lock is released, so that no logging happens while it is held. A
        // full table does not fail the call: the device is in the filter list, but its family gets
        // no turn in UpdatePnpListFiles.
        if (!blKnown && iFree < 0)
        {
            OSLOG(1, "family name overflow...");
        }
    }
    if (posusbfind)
    {
        OSMEMFREE(posusbfind);
    }
    if (!blOk)
    {
        return false;
    }
    // The monitor owns this copy of the last text that was added completely. The old copy is freed
    // first; if the new allocation fails the pointer stays null and the call still succeeds, since
    // the filter itself is already in place.
    if (p->pszLastFilter)
    {
        OSMEMFREE(p->pszLastFilter);
        p->pszLastFilter = nullptr;
    }
    const size_t sizet = strlen(a_szFilter) + 1;
    p->pszLastFilter = (char *)OSMEMALLOC(sizet, "COsMonitor::FilterAdd");
    if (p->pszLastFilter)
    {
        memcpy(p->pszLastFilter, a_szFilter, sizet);
    }
    else
    {
        OSLOG(1, "OsStrDup failed...");
    }
    return true;
}

// Null empties the whole filter list; any other text is parsed and each device in it is taken out
// singly. The family table and the remembered last filter are left alone, so UpdatePnpListFiles
// goes on refreshing the files of families whose filters are gone.
void COsMonitor::FilterRemove(const char *a_szFilter)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !p->posdevicelistFilter)
    {
        return;
    }
    OSLOG(4, "usbpnp>>> FilterRemove: <%s>", a_szFilter ? a_szFilter : "*whole list*");
    if (!a_szFilter)
    {
        p->posdevicelistFilter->LinkFreeAll();
        return;
    }
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist || posdevicelist->Load(false, a_szFilter) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...");
        OsMemDelete(posdevicelist);
        return;
    }
    OsUsbFind osusbfind;
    // Each pass walks the temporary list from its start to record number u and copies it. With
    // three records, passes 0, 1 and 2 each find one, and pass 3 runs off the end, leaves blHave
    // false and ends the loop.
    for (uint32_t u = 0;; u++)
    {
        // One record at a time, copied out, so that the two lists' locks never nest.
        bool blHave = false;
        uint32_t u32 = 0;
        for (OsUsbFind *q = posdevicelist->LinkGetFirst("COsMonitor::FilterRemove", __FILE__, __LINE__, true); q; q = posdevicelist->LinkGetNext(q))
        {
            if (u32++ == u)
            {
                osusbfind = *q;
                blHave = true;
                break;
            }
        }
        // Released before LinkFree takes the filter list; the copy in osusbfind is what makes that
        // possible.
        posdevicelist->LinkUnlock();
        if (!blHave)
        {
            break;
        }
        p->posdevicelistFilter->LinkFree(&osusbfind, true);
    }
    OsMemDelete(posdevicelist);
}

// Rebuilds the filter list from the filters folder in a fixed order: clear the list, migrate the
// legacy folder, prime files from installed models, scan the folder, then report. Migration and
// priming come before the scan because the files they create must be found by it. True means that
// a filter was read or that some installed model could use the service. With a_bSkip set the scan
// is left out, so just the installed models decide.
bool COsMonitor::FilterLoad(uint8_t a_bSkip, char *a_szReport, uint64_t a_u64ReportSize)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !p->posdevicelistFilter)
    {
        return false;
    }
    OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: enter...");
    p->posdevicelistFilter->LinkFreeAll();
    COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);

    // Legacy migration, once: only into a filters folder that holds nothing but pcid.txt.
    if (OsCfgUseUsersFolder(false) && p->szFiltersFolderLegacy[0] && OsFileExists(p->szFiltersFolderLegacy) && p->szFiltersFolder[0])
    {
        char szPattern[OS_PATH_SIZE], szPcid[OS_PATH_SIZE] = "";
        SStrCpy(szPattern, sizeof(szPattern), p->szFiltersFolder);
        OsFilePathAppend(szPattern, sizeof(szPattern), "*");
        bool blInUse = false;
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        // Plain files alone decide whether the folder is in use; subfolders are passed over. The
        // comparison uses the lower-case name, while the full path is kept with its real spelling
        // because the skip path below is built from it.
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
        {
            if (osfileinfo.eosfiletype != OS_FILETYPE_FILE)
            {
                continue;
            }
            if (!strcmp(osfileinfo.szNameLower, "pcid.txt"))
            {
                SStrCpy(szPcid, sizeof(szPcid), osfileinfo.szFullPath);
            }
            else
            {
                blInUse = true;
            }
        }
        OsFileFindClose(&osfileinfo);
        // One file besides pcid.txt is enough to prevent the migration, so filters already set
        // here are never mixed with legacy ones. A server does not migrate either.
        if (!blInUse && !OsCfgIsServer())
        {
            OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: copying legacy filter folder to the user's filters folder...");
            char szSkip[OS_PATH_SIZE] = "";
            // CopyFile compares whole source paths exactly, so the skip path has to be the legacy
            // folder plus the file name. A pcid.txt found in the user's folder thus becomes
            // <legacy folder>/pcid.txt. If the user has none, szSkip stays empty and the legacy
            // pcid.txt is copied along with the rest.
            if (szPcid[0])
            {
                SStrCpy(szSkip, sizeof(szSkip), p->szFiltersFolderLegacy);
                OsFilePathAppend(szSkip, sizeof(szSkip), strrchr(szPcid, '/') ? strrchr(szPcid, '/') + 1 : szPcid);
            }
            EOSSTS eossts = CopyFolderChecked(p->szFiltersFolderLegacy, p->szFiltersFolder, szSkip);
            // A failed copy leaves the legacy filters folder and its three sibling folders
            // untouched, because the deletions are all in the other branch.
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: copy failed...%d", (int)eossts);
            }
            else
            {
                OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: deleting the legacy filters folder...");
                OsFileDelete(p->szFiltersFolderLegacy, OS_FILETYPE_FOLDER, true, false);
                const char *aszOther[] = {"avatars", "lists", "ping"};
                for (const char *szOther : aszOther)
                {
                    std::string strLegacy(p->szFiltersFolderLegacy), strUser(p->szFiltersFolder);
                    // The sibling folder is found by swapping the last "filters" in the path, so a
                    // parent folder of the same name is kept: /a/filters/x/filters becomes
                    // /a/filters/x/lists. The 7 is the length of that word, which both paths must
                    // contain.
                    strLegacy.replace(strLegacy.rfind("filters"), 7, szOther);
                    strUser.replace(strUser.rfind("filters"), 7, szOther);
                    if (!OsFileExists(strLegacy.c_str()))
                    {
                        continue;
                    }
                    // Avatars are the users' own pictures: they go only once they are copied.
                    if (!strcmp(szOther, "avatars") && (eossts = CopyFolderChecked(strLegacy.c_str(), strUser.c_str(), nullptr)) != OS_STS_SUCCESS)
                    {
                        OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: copy failed...%d <%s>", (int)eossts, strLegacy.c_str());
                        continue;
                    }
                    OsFileDelete(strLegacy.c_str(), OS_FILETYPE_FOLDER, true, false);
                }
            }
        }
    }

    // Priming from the installed models' event libraries.
    if (!OsUsbIsSetupRunning(3, nullptr))
    {
        OsMonitorWebApi w = OsMonitorGetWebApi();
        // Writes <model>.filter for each installed model whose deviceevent library exists and
        // whose configuration switches the scanner service on. The scan below then treats these
        // files like any others. The callback returns true on every path, because one model that
        // cannot be primed must not stop the walk for the rest.
        ForEachModel([&](const char *a_szModel) {
            char szLibrary[OS_PATH_SIZE];
            ModelLibrary(szLibrary, sizeof(szLibrary), a_szModel, "deviceevent");
            if (!OsFileExists(szLibrary))
            {
                return true;
            }
            char *pszConfig = OsUsbDeviceConfig(szLibrary, false);
            if (pszConfig && strstr(pszConfig, "<vtscannerservice>true</vtscannerservice>"))
            {
                char szFilter[OS_PATH_SIZE];
                SStrCpy(szFilter, sizeof(szFilter), p->szFiltersFolder);
                std::string strName = std::string(a_szModel) + ".filter";
                OsFilePathAppend(szFilter, sizeof(szFilter), strName.c_str());
                // Priming is optional: a program that registered no web API logs this at the
                // ordinary level and goes on with the filter files already present.
                if (!w.pfnPrimeFilterFile)
                {
                    OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: no web API in this program, not priming...<%s>", szFilter);
                }
                else if (!w.pfnPrimeFilterFile(szFilter, pszConfig))
                {
                    OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: PrimeFilterFile failed...<%s>", szFilter);
                }
            }
            if (pszConfig)
            {
                OSMEMFREE(pszConfig);
            }
            return true;
        });
    }

    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), p->szFiltersFolder);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*.filter");
    OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: path=%s", szPattern);
    bool blLoaded = false;
    if (!a_bSkip && p->szFiltersFolder[0])
    {
        OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: begin scanning for stale filter data...");
        // Each model's library is loaded with that model's arguments; the
        // service's own (and its store's model folder) come back after the walk.
        COsServicesArgumentsKeep osservicesargumentskeep;
        // The names first: stale filters are deleted while we go.
        std::string strNames;
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
        {
            if (osfileinfo.eosfiletype == OS_FILETYPE_FILE)
            {
                strNames += std::string(osfileinfo.szName) + "\n";
            }
        }
        OsFileFindClose(&osfileinfo);
        // Walks the newline-separated names. For "a.filter\nb.filter\n" the ends are found at 8
        // and 17; the start then moves to 18, the end of the text, where no further newline is
        // found and the loop stops.
        for (size_t sizetStart = 0, sizetEnd; (sizetEnd = strNames.find('\n', sizetStart)) != std::string::npos; sizetStart = sizetEnd + 1)
        {
            const std::string strName = strNames.substr(sizetStart, sizetEnd - sizetStart);
            char szFilter[OS_PATH_SIZE];
            SStrCpy(szFilter, sizeof(szFilter), p->szFiltersFolder);
            OsFilePathAppend(szFilter, sizeof(szFilter), strName.c_str());
            OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: file=%s", szFilter);
            char szModel[64] = "";
            // The model is the part of the file name before its first dot, cut to 63 characters to
            // fit szModel with its terminator. "abc.filter" gives "abc", while ".filter" gives an
            // empty name and is skipped just below.
            SStrNcpy(szModel, sizeof(szModel), strName.c_str(), std::min<size_t>(strName.find('.'), 63));
            if (!szModel[0])
            {
                continue;
            }
            // The model name becomes the pattern of a stale filter's deletion:
            // one with wildcards would take every model's files with it.
            if (strpbrk(szModel, "*?"))
            {
                OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: not a model name, skipping...<%s>", szFilter);
                continue;
            }
            // A model with ForceProbe at 0 is passed over before any staleness test, so its filter
            // is not loaded but its files are not deleted either.
            if (OsUsbForceProbe(szModel) == 0)
            {
                OSLOG(4, "usbpnp>>> vtscannerservice is ignoring this scanner: ForceProbe=0 in <%s>", szModel);
                continue;
            }
            char szLibrary[OS_PATH_SIZE];
            ModelLibrary(szLibrary, sizeof(szLibrary), szModel, "device");
            bool blStale = false;
            // A filter is stale when its device library is missing, does not use the scanner
            // service, or does not export DeviceEvent. The tests run from cheap to costly, and the
            // last one, in the other branch, needs the model's arguments in place first.
            if (!OsFileExists(szLibrary) || !COsDeviceList::DeviceDllUsesScannerService(szLibrary, nullptr, nullptr, nullptr))
            {
                OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: Open failed...<%s>", szLibrary);
                blStale = true;
            }
            else
            {
                // The arguments must be built and exported before the library is loaded, and the
                // export is taken back straight after, so it covers nothing but this one load.
                OsServicesBuildArguments(nullptr, szModel, nullptr, nullptr, nullptr, false, false);
                OsServicesArgumentsExport(true);
                blStale = !ExportsDeviceEvent(szLibrary);
                OsServicesArgumentsExport(false);
            }
            if (blStale)
            {
                OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<%s>", szFilter);
                char szStale[OS_PATH_SIZE];
                SStrCpy(szStale, sizeof(szStale), p->szFiltersFolder);
                // The pattern takes the model's other files along with the filter, for instance
                // abc.filter and abc.inquiry through "abc.*". This is why a name with wildcards
                // was turned away earlier.
                std::string strStale = std::string(szModel) + ".*";
                OsFilePathAppend(szStale, sizeof(szStale), strStale.c_str());
                OsFileDelete(szStale, OS_FILETYPE_FILE, false, true);
                continue;
            }
            char szPnpList[OS_PATH_SIZE];
            std::string strPnp = std::string(szModel) + ".pnp.list";
            // The model's list file is emptied before its filter is added, so devices listed by an
            // earlier run do not remain in it. The write happens only if the path could be built
            // and the shared file prepared.
            if (ListsPath(szPnpList, sizeof(szPnpList), strPnp.c_str(), true) && PrepareSharedFileForList(szPnpList))
            {
                OsFileWriteFile(szPnpList, "", true, false, 1000, 0, false);
            }
            char *pszText = nullptr;
            EOSSTS eossts = OsFileReadFile(szFilter, &pszText, true, 0, nullptr, 10000);
            if (eossts == OS_STS_SUCCESS && pszText)
            {
                OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: filter added: <%s> <%s>", szFilter, pszText);
                FilterAdd(pszText);
                blLoaded = true;
            }
            else
            {
                OSLOG(1, "usbpnp>>> COsMonitor::FilterLoad: OsFileReadFile failed: <%s>", szFilter);
            }
            if (pszText)
            {
                OSMEMFREE(pszText);
            }
        }
        OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: done scanning for stale filter data...");
    }
    // Provisional: when no filter was loaded, the block below overwrites it with "notconfigured"
    // or "uninstall".
    WriteReport(a_szReport, a_u64ReportSize, "success");
    bool blResult = blLoaded;
    if (!blLoaded)
    {
        // Without a loaded filter the question becomes whether any installed model could use the
        // service. The first one whose device library exists, exports DeviceEvent and uses the
        // service sets the result and ends the walk by returning false. The report is then
        // "notconfigured" and the call returns true; if no model qualifies it is "uninstall" and
        // false.
        ForEachModel([&](const char *a_szModel) {
            char szLibrary[OS_PATH_SIZE];
            ModelLibrary(szLibrary, sizeof(szLibrary), a_szModel, "device");
            if (OsFileExists(szLibrary) && ExportsDeviceEvent(szLibrary) && COsDeviceList::DeviceDllUsesScannerService(szLibrary, nullptr, nullptr, nullptr))
            {
                blResult = true;
                return false;
            }
            OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: Device DLL doesn't use vtscannerservice...<%s>", szLibrary);
            return true;
        });
        WriteReport(a_szReport, a_u64ReportSize, blResult ? "notconfigured" : "uninstall");
    }
    if (a_szReport && a_u64ReportSize)
    {
        OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: <%s>", a_szReport);
    }
    OSLOG(4, "usbpnp>>> COsMonitor::FilterLoad: exit...");
    return blResult;
}

// Returns the current model's filter text from a buffer inside the monitor. The caller must not
// free it, and the next call overwrites it. A missing or unreadable file gives an empty string, as
// does a monitor without its implementation object, so the result is never null.
const char *COsMonitor::FilterRead()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return "";
    }
    char szFilter[OS_PATH_SIZE];
    SStrCpy(szFilter, sizeof(szFilter), p->szFiltersFolder);
    std::string strName = std::string(CfgGet(OS_CFGTAG_MODELDIRECTORYREAL)) + ".filter";
    OsFilePathAppend(szFilter, sizeof(szFilter), strName.c_str());
    memset(p->szFilterText, 0, sizeof(p->szFilterText));
    uint64_t u64 = 0;
    // The buffer was zeroed and the read may fill all but its last byte, so the text stays
    // terminated even when the file is as large as the limit.
    if (OsFileReadFile(szFilter, p->szFilterText, true, sizeof(p->szFilterText) - 1, &u64, 10000) != OS_STS_SUCCESS)
    {
        OSLOG(4, "usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
        p->szFilterText[0] = 0;
    }
    return p->szFilterText;
}

// ---------------------------------------------------------------------------
// Filter setting.

namespace
{
// Replaces every occurrence of a text until none is left.
void ReplaceAll(std::string &a_str, const char *a_szFrom, const char *a_szTo)
{
    for (size_t sizet; (sizet = a_str.find(a_szFrom)) != std::string::npos;)
    {
        a_str.replace(sizet, strlen(a_szFrom), a_szTo);
    }
}

// Removes every element <a_szName>...</a_szName> with its content.
void RemoveElements(std::string &a_str, const char *a_szName)
{
    const std::string strOpen = std::string("<") + a_szName + ">";
    const std::string strClose = std::string("</") + a_szName + ">";
    for (size_t sizet; (sizet = a_str.find(strOpen)) != std::string::npos;)
    {
        const size_t sizetEnd = a_str.find(strClose, sizet);
        if (sizetEnd == std::string::npos)
        {
            break;
        }
        a_str.erase(sizet, sizetEnd + strClose.size() - sizet);
    }
}

// The host of one pairing token: a hex token of at least 8 characters without
// a dot is an IPv4 address (o read as 0, l and i as 1).
std::string PairingHost(const char *a_szToken)
{
    std::string str(a_szToken);
    // A token with a dot is taken as a host name or a dotted address already, and one under 8
    // characters cannot hold four bytes. Both are passed on unchanged.
    if (str.find('.') != std::string::npos || str.size() < 8)
    {
        return str;
    }
    std::string strHex;
    for (char c : str)
    {
        c = (char)tolower((unsigned char)c);
        if (c == 'o')
        {
            c = '0';
        }
        else if (c == 'l' || c == 'i')
        {
            c = '1';
        }
        if (!isspace((unsigned char)c))
        {
            strHex += c;
        }
    }
    // The length is tested again because white space was dropped above. One character outside the
    // hex digits makes the token a host name, and the original spelling is returned, not the
    // rewritten one: "scanner1" fails on its first letter. A name made purely of 8 hex digits,
    // such as "deadbeef", is read as an address.
    if (strHex.size() < 8 || strHex.find_first_not_of("0123456789abcdef") != std::string::npos)
    {
        return str;
    }
    // The first 8 digits fill exactly 32 bits, and digits after them are ignored. Each pair
    // becomes one decimal part, highest first: "cO" was rewritten to "c0" and gives 192, and "a8"
    // gives 168.
    const uint32_t u32 = (uint32_t)strtoul(strHex.substr(0, 8).c_str(), nullptr, 16);
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%u.%u.%u.%u", (u32 >> 24) & 0xFF, (u32 >> 16) & 0xFF, (u32 >> 8) & 0xFF, u32 & 0xFF);
    return sz;
}

// A GET with the monitor's scheme rules; the reply text (caller frees) or null.
char *HttpGet(COsSocket *a_possocket, const char *a_szScheme, const char *a_szHost, const char *a_szPath, uint32_t a_u32Timeout, bool a_blFallback,
              const char *a_szPairingId)
{
    char szUrl[1024];
    SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/%s", a_szScheme, a_szHost, a_szPath);
    OSLOG(4, "event>>> COsMonitor::FilterSet: HttpRequest(GET,%s,%u)", szUrl, a_u32Timeout);
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    int32_t i32Http = 0;
    EOSSTS eossts = a_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pu8, &u64, a_u32Timeout, nullptr, nullptr, &i32Http);
    if ((eossts != OS_STS_SUCCESS || !u64) && a_blFallback)
    {
        // A failed request may still have left a buffer. It must go before the retry, which stores
        // its own buffer in the same pointer.
        if (pu8)
        {
            OSMEMFREE(pu8);
            pu8 = nullptr;
        }
        // Allowed by a setting only, and said in the log.
        OSLOG(1, "event>>> COsMonitor::FilterSet: HTTPS failed, retrying over plain HTTP as configured...<%s>", szUrl);
        SStrPrintf(szUrl, sizeof(szUrl), "http://%s/%s", a_szHost, a_szPath);
        eossts = a_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pu8, &u64, a_u32Timeout, nullptr, nullptr, &i32Http);
    }
    if (eossts != OS_STS_SUCCESS || !u64 || !pu8)
    {
        OSLOG(1, "event>>> COsMonitor::FilterSet: HttpRequest failed...<%d> <%d> <%s> <%s>", (int)eossts, (int)i32Http, szUrl, a_szPairingId);
        if (pu8)
        {
            OSMEMFREE(pu8);
        }
        return nullptr;
    }
    OSLOG(4, "event>>> COsMonitor::FilterSet: GET <%s> <%s>", szUrl, (const char *)pu8);
    return (char *)pu8;
}

// Writes a file the service's group may read and no one else.
EOSSTS WriteGroupFile(const char *a_szPath, const char *a_szText, int32_t a_i32Lock, bool a_blFlush)
{
    EOSSTS eossts = OsFileWriteFile(a_szPath, a_szText, true, a_blFlush, a_i32Lock, strlen(a_szText), false);
    if (eossts == OS_STS_SUCCESS)
    {
        chmod(a_szPath, 0640);
    }
    return eossts;
}
} // namespace

// Sets, replaces or removes the current model's filter. No device and no pairing id removes its
// files; a null a_pszResult means the device text is the filter; a pairing id finds a network
// scanner; otherwise the filter comes from the model's USB configuration. The .filter file is the
// request and the .pnp.list file, which this method just empties by way of the filter and then
// waits for, is the answer. A result handed out belongs to the caller.
EOSSTS COsMonitor::FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult,
                             const char *a_szDisplayImage, const char *a_szDisplayString)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    OSLOG(4, "event>>> COsMonitor::FilterSet: entered...");
    if (a_pszResult)
    {
        *a_pszResult = nullptr;
    }
    if (!p)
    {
        OSLOG(1, "m_posmonitorimpl is null...");
        return OS_STS_FAILURE;
    }
    const char *szDevice = a_szDevice ? a_szDevice : "";
    const char *szPairingId = a_szPairingId ? a_szPairingId : "";
    const std::string strModel = CfgGet(OS_CFGTAG_MODELDIRECTORYREAL);
    // Every file of the call is named after the model; a removal deletes "<model>.*".
    if (strModel.empty() || strModel.find_first_of("*?/") != std::string::npos)
    {
        OSLOG(1, "event>>> COsMonitor::FilterSet: no usable model name...<%s>", strModel.c_str());
        return OS_STS_BADARG;
    }
    // Level 0 means plain HTTP, and any other level means HTTPS. The presence of vpl_m50net on
    // this computer forces 0, whichever model is being set, because the test looks at the
    // installed folder and not at strModel.
    int32_t i32Https = OsCfgGetTlsSecurityLevel();
    {
        char szM50[OS_PATH_SIZE];
        OsFileGetSystemRoot(szM50, sizeof(szM50));
        OsFilePathAppend(szM50, sizeof(szM50), "System32/Vexor/vpl_m50net");
        if (OsFileExists(szM50))
        {
            i32Https = 0;
        }
    }
    const bool blM50 = strModel == "vpl_m50net";
    // The retry over plain HTTP needs both level 1 exactly and VPL_ALLOWHTTPFALLBACK set to a
    // non-zero number. A higher level refuses the retry whatever the variable says, and level 0
    // has no need of it.
    const bool blFallback = i32Https == 1 && OsCfgStrToLong(getenv("VPL_ALLOWHTTPFALLBACK") ? getenv("VPL_ALLOWHTTPFALLBACK") : "0") != 0;
    char szPi[OS_PATH_SIZE], szPiStatus[OS_PATH_SIZE], szPiFilterSet[OS_PATH_SIZE], szInquiry[OS_PATH_SIZE], szPnpList[OS_PATH_SIZE],
        szFilter[OS_PATH_SIZE];
    FiltersPath(szPi, sizeof(szPi), (strModel + ".pi").c_str(), true);
    FiltersPath(szPiStatus, sizeof(szPiStatus), (strModel + ".pistatus").c_str(), true);
    FiltersPath(szPiFilterSet, sizeof(szPiFilterSet), (strModel + ".pifilterset").c_str(), true);
    // Written here and deleted at Exit, so this empty file exists while the call is at work. The
    // routes from here on all leave through Exit; a new early return would leave the file behind.
    OsFileWriteFile(szPiFilterSet, "", true, false, -1, 0, false);
    FiltersPath(szInquiry, sizeof(szInquiry), (strModel + ".inquiry").c_str(), true);
    ListsPath(szPnpList, sizeof(szPnpList), (strModel + ".pnp.list").c_str(), true);
    if (p->szFiltersFolder[0] && !OsFileExists(p->szFiltersFolder))
    {
        OsFileCreateDirectory(p->szFiltersFolder);
    }
    SStrCpy(szFilter, sizeof(szFilter), p->szFiltersFolder);
    OsFilePathAppend(szFilter, sizeof(szFilter), (strModel + ".filter").c_str());

    const int32_t i32Poll = OsMonitorGetWaits().i32FilterSetPoll;
    // WaitGone and WaitBack are the two halves of a bounce: the first waits until the model's
    // .pnp.list has emptied, the second until it has content again. Both limits pass through
    // Scaled, so the numbers at the calls are base values and not necessarily the real waiting
    // times.
    auto WaitGone = [&](int32_t a_i32Ms, bool a_blStrict) {
        return OsFileWaitFor(szPnpList, Scaled(a_i32Ms), i32Poll, nullptr, nullptr, a_blStrict ? "<" : "empty-or-notfound", 50);
    };
    auto WaitBack = [&](int32_t a_i32Ms) { return OsFileWaitFor(szPnpList, Scaled(a_i32Ms), i32Poll, nullptr, nullptr, ">", 50); };
    // A final write asks for a flush and allows 5000 for the lock instead of 1000. The
    // intermediate writes of a bounce are replaced soon afterwards and do without the flush.
    auto WriteFilter = [&](const char *a_szText, bool a_blFinal) {
        return OsFileWriteFile(szFilter, a_szText, true, a_blFinal, a_blFinal ? 5000 : 1000, strlen(a_szText), false);
    };

    // What Exit frees or returns is declared and initialised here, before the first goto, since
    // C++ forbids a goto past an initialised variable into its scope. Variables added later
    // therefore belong inside the inner blocks.
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blSingle = false;
    char *pszStatus = nullptr;
    char *pszList = nullptr;
    COsSocket *possocket = nullptr;
    std::string strHost;
    bool blSecondBounce = false;
    bool blSkipPiStatus = false;

    // Removal does not bounce and waits for nothing. It clears the model's files in the filters
    // folder, while the .pnp.list in the lists folder is not touched here, and the result stays
    // null.
    if (!szDevice[0] && !szPairingId[0])
    {
        OSLOG(4, "event>>> COsMonitor::FilterSet: Removing .filter (and related files)...<%s>", szFilter);
        char szPattern[OS_PATH_SIZE];
        SStrCpy(szPattern, sizeof(szPattern), p->szFiltersFolder);
        OsFilePathAppend(szPattern, sizeof(szPattern), (strModel + ".*").c_str());
        OsFileDelete(szPattern, OS_FILETYPE_FILE, false, true);
        goto Exit;
    }
    if (a_szDisplayImage && a_szDisplayString)
    {
        char szUser[256];
        SStrCpy(szUser, sizeof(szUser), COsCfg::InfoGetString((EOSCFGINFO)9, 0, false));
        char szImage[OS_PATH_SIZE], szString[OS_PATH_SIZE];
        FiltersPath(szImage, sizeof(szImage), (std::string(szUser) + ".displayimage").c_str(), true);
        FiltersPath(szString, sizeof(szString), (std::string(szUser) + ".displaystring").c_str(), true);
        // Both files are named after the user, so the name must first pass as a safe file name. A
        // failure in this block is logged and leaves eossts alone: the picture and the text are
        // extras that must not stop the filter from being set.
        if (a_szDisplayString[0] && OsFileExists(a_szDisplayImage) && OsUsbSerialIsSafeFolderName(szUser))
        {
            // A copy never replaces a file: the user's new image is written over the old one.
            char *pszImage = nullptr;
            uint64_t u64Image = 0;
            // The image is read whole and written with its own length, since its bytes may include
            // zeros. An empty image takes the other branch and is written as an empty text, so the
            // old picture is still replaced.
            const bool blCopied = OsFileReadFile(a_szDisplayImage, &pszImage, true, 0, &u64Image, -1) == OS_STS_SUCCESS && pszImage &&
                                  (u64Image == 0 ? OsFileWriteFile(szImage, "", true, false, 5000, 0, false)
                                                 : OsFileWriteFile(szImage, pszImage, true, false, 5000, u64Image, false)) == OS_STS_SUCCESS;
            if (pszImage)
            {
                OSMEMFREE(pszImage);
            }
            if (!blCopied)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: Error copying displayimage...<%s> <%s>", a_szDisplayImage, szImage);
            }
            if (OsFileWriteFile(szString, a_szDisplayString, true, false, 5000, 0, false) != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: Error writing displaystring...<%s> <%s>", a_szDisplayString, szString);
            }
        }
        else
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: Error getting displaystring or displayimage...<%s> <%s>", a_szDisplayString, a_szDisplayImage);
        }
    }
    if (!a_pszResult)
    {
        // Network filter from the device text.
        std::string strText(szDevice, strnlen(szDevice, 256 * 1024));
        // Limited to 256 KB of input, with 1024 spare zero bytes behind it. The spare room keeps
        // the text terminated and gives SetTagValue space to edit it in place.
        std::vector<char> vec(strText.size() + 1024, 0);
        memcpy(vec.data(), strText.data(), strText.size());
        // Values tied to one adapter, network or address are blanked, leaving the tags themselves
        // in place. An ad hoc network keeps them, apart from the adapter index.
        if (!strstr(vec.data(), "<ssidadhoc>true</ssidadhoc>"))
        {
            const char *aszBlank[] = {"devicefilename", "adapterindex", "nicfriendlyname", "nicguid", "ssidname", "ssidnamehex", "ipv4", "lockportin", "lockportout"};
            for (const char *szName : aszBlank)
            {
                const std::string strOpen = std::string("<") + szName + ">", strClose = std::string("</") + szName + ">";
                COsXml::SetTagValue(vec.data(), vec.size(), strOpen.c_str(), strClose.c_str(), "");
            }
        }
        else
        {
            COsXml::SetTagValue(vec.data(), vec.size(), "<adapterindex>", "</adapterindex>", "");
        }
        WriteFilter(s_szEmptyList, false);
        // The order matters: the real filter is written after the list has emptied, inside the
        // comma expression, and then the list must fill again. eossts keeps the status of
        // whichever wait failed. If the first wait fails, the second half is skipped and the
        // filter file still holds the empty list.
        if ((eossts = WaitGone(30000, false)) != OS_STS_SUCCESS || (WriteFilter(vec.data(), false), (eossts = WaitBack(30000)) != OS_STS_SUCCESS))
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
        }
        blSkipPiStatus = true;
        goto Exit;
    }
    if (szPairingId[0])
    {
        OSLOG(4, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (net)...");
        OsFileDelete(szInquiry, OS_FILETYPE_FILE, false, false);
        WriteFilter(s_szEmptyList, false);
        if ((eossts = WaitGone(30000, false)) != OS_STS_SUCCESS)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
            blSkipPiStatus = true;
            goto Exit;
        }
        possocket = OsMemNew(COsSocket);
        if (!possocket)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", szPairingId);
            eossts = OS_STS_OVERFLOW;
            blSkipPiStatus = true;
            goto Exit;
        }
        OSLOG(4, "event>>> COsMonitor::FilterSet: a_szPairingId...<%s>", szPairingId);
        std::vector<std::string> vecHosts;
        {
            std::string str(szPairingId);
            // Splits the pairing id at single spaces into at most 8 hosts, each cut to 127
            // characters. Repeated spaces give empty tokens, which are dropped: in "A  B" the
            // starts are 0, 2 and 3, and the token at 2 is empty.
            for (size_t sizetStart = 0; vecHosts.size() < 8 && sizetStart < str.size();)
            {
                const size_t sizetEnd = str.find(' ', sizetStart);
                const std::string strToken = str.substr(sizetStart, sizetEnd == std::string::npos ? std::string::npos : sizetEnd - sizetStart).substr(0, 127);
                if (!strToken.empty())
                {
                    vecHosts.push_back(PairingHost(strToken.c_str()));
                }
                if (sizetEnd == std::string::npos)
                {
                    break;
                }
                sizetStart = sizetEnd + 1;
            }
        }
        OsMonitorWebApi w = OsMonitorGetWebApi();
        auto Parse = w.pfnParseSystemStatus;
        auto Create = w.pfnCreateDeviceList;
        // Stands when no host answers or no answer matches an installed model. The loop replaces
        // it with success at the first match, or with a bad XML status when a reply cannot be
        // parsed.
        eossts = OS_STS_NOTFOUND;
        // A configured value of 0 counts as not set and gives the default of 5000, here and for
        // the status timeout.
        const uint32_t u32Timeout = (uint32_t)CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 0) ? (uint32_t)CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 0) : 5000;
        const uint32_t u32StatusTimeout = (uint32_t)CfgNumber(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT, 0) ? (uint32_t)CfgNumber(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT, 0) : 5000;
        // Tries the hosts in the order given and stops at the first match. A host without a reply,
        // or whose device list cannot be built, is passed over for the next one; a reply that
        // fails to parse ends the search altogether.
        for (const std::string &str : vecHosts)
        {
            char *pszReply = HttpGet(possocket, i32Https ? "https" : "http", str.c_str(), "api/config/settings", u32Timeout, blFallback, szPairingId);
            if (!pszReply)
            {
                continue;
            }
            char szSerial[256] = "", szUserMode[64] = "";
            bool blParsed = Parse(pszReply, szSerial, sizeof(szSerial), szUserMode, sizeof(szUserMode));
            // Copied because the reply buffer is freed at once, while the text is still needed for
            // a log line and for building the device list.
            const std::string strSettings = pszReply;
            OSMEMFREE(pszReply);
            // The status answer adds to the settings' record, it does not
            // replace it: the host name and addresses come from the settings.
            std::string strStatus;
            bool blStatus = false;
            // The settings reply parsed but named no serial number, so the same host is asked for
            // its status, and that text is parsed into the same two fields. If the settings
            // already gave a serial number, this request is not made and Create gets null for the
            // status.
            if (blParsed && !szSerial[0])
            {
                char *pszStatusReply = HttpGet(possocket, "http", str.c_str(), "api/scanner/status", u32StatusTimeout, false, szPairingId);
                if (!pszStatusReply)
                {
                    continue;
                }
                blParsed = Parse(pszStatusReply, szSerial, sizeof(szSerial), szUserMode, sizeof(szUserMode));
                strStatus = pszStatusReply;
                blStatus = true;
                OSMEMFREE(pszStatusReply);
            }
            if (!blParsed)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: Load failed...<%s>", (blStatus ? strStatus : strSettings).c_str());
                eossts = OS_STS_BADXML;
                break;
            }
            // Decides whether the .pistatus answer is awaited after the filter is set. The
            // comparison ignores case.
            blSingle = !strcasecmp(szUserMode, "SINGLE");
            pszList = Create(strSettings.c_str(), blStatus ? strStatus.c_str() : nullptr, p->posdevicelistInstalled, str.c_str());
            if (!pszList)
            {
                continue;
            }
            // The old answer is deleted before the new pairing id is written. In the other order
            // an answer to this id could be deleted by mistake, or an earlier one read as if it
            // belonged to this call.
            OsFileDelete(szPiStatus, OS_FILETYPE_FILE, false, false);
            if (WriteGroupFile(szPi, szPairingId, 5000, true) == OS_STS_SUCCESS)
            {
                OSLOG(4, "event>>> COsMonitor::FilterSet: pairingid write...<%s> <%s>", szPi, szPairingId);
            }
            else
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: pairingid failed to write file...<%s> <%s>", szPi, szPairingId);
            }
            OSLOG(4, "event>>> COsMonitor::FilterSet: match found...<%s>", str.c_str());
            strHost = str;
            blSecondBounce = true;
            eossts = OS_STS_SUCCESS;
            break;
        }
        // No match leaves without a second bounce, so the filter file keeps the empty list from
        // the first. eossts already says whether nothing was found or a reply was unreadable.
        if (!blSecondBounce)
        {
            goto PairingAnswer;
        }
    }
    else
    {
        // USB filter from the model's own configuration.
        OSLOG(4, "event>>> COsMonitor::FilterSet: write an empty filter file...");
        OsFileDelete(szPiStatus, OS_FILETYPE_FILE, false, false);
        if (WriteGroupFile(szPi, "", 5000, true) == OS_STS_SUCCESS)
        {
            OSLOG(4, "event>>> COsMonitor::FilterSet: pairingid write...<%s> <%s>", szPi, "");
        }
        char *pszConfig = OsUsbDeviceConfig(nullptr, false);
        if (!pszConfig)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: OsMemNew failed...<%s>", szDevice);
            eossts = OS_STS_OVERFLOW;
            blSkipPiStatus = true;
            goto Exit;
        }
        // Copied into a string and freed straight away, so the exits below have no buffer of their
        // own to release.
        std::string strConfig = pszConfig;
        OSMEMFREE(pszConfig);
        // A model that also supports a network connection takes the two-bounce route below, where
        // the scanner itself is asked about its user mode. A purely USB model is set in one pass.
        const bool blNetwork = strConfig.find("<ether>") != std::string::npos || strConfig.find("<wifi>") != std::string::npos ||
                               strConfig.find("<staticip>") != std::string::npos;
        const size_t sizetOpen = strConfig.find("<devicelist>");
        if (sizetOpen == std::string::npos)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: <devicelist> missing...<%s>", strConfig.c_str());
            eossts = OS_STS_BADXML;
            blSkipPiStatus = true;
            goto Exit;
        }
        const size_t sizetClose = strConfig.find("</devicelist>", sizetOpen);
        if (sizetClose == std::string::npos)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: </devicelist> missing...<%s>", strConfig.c_str());
            eossts = OS_STS_BADXML;
            blSkipPiStatus = true;
            goto Exit;
        }
        std::string strText = strConfig.substr(sizetOpen, sizetClose + strlen("</devicelist>") - sizetOpen);
        // Only the USB document-feeder devices stay.
        for (size_t sizet = 0; (sizet = strText.find("<device>", sizet)) != std::string::npos;)
        {
            const size_t sizetEnd = strText.find("</device>", sizet);
            if (sizetEnd == std::string::npos)
            {
                break;
            }
            const std::string strDevice = strText.substr(sizet, sizetEnd + 9 - sizet);
            if (strDevice.find("<usb>") == std::string::npos || strDevice.find("<devicetype>adf</devicetype>") == std::string::npos)
            {
                strText.erase(sizet, sizetEnd + 9 - sizet);
            }
            else
            {
                sizet = sizetEnd + 9;
            }
        }
        // The removals leave blank lines behind, and the replacements after them close the gaps.
        // Trailing spaces must go first: a newline, two spaces and a newline first become two
        // newlines, which then shrink to one. Without that order the spaces would hide the empty
        // line.
        ReplaceAll(strText, "<usenewpnplist>true</usenewpnplist>", "");
        RemoveElements(strText, "validate");
        RemoveElements(strText, "compname");
        ReplaceAll(strText, " \r\n", "\r\n");
        ReplaceAll(strText, " \n", "\n");
        ReplaceAll(strText, "\r\n\r\n", "\r\n");
        ReplaceAll(strText, "\n\n", "\n");
        // Just the exact text "true" counts. It skips the emptying and both waits, so the call
        // returns without any sign that the list has been updated.
        const bool blWriteOnly = a_szWriteOnly && !strcmp(a_szWriteOnly, "true");
        if (!blWriteOnly && blNetwork && !blM50)
        {
            OSLOG(4, "event>>> COsMonitor::FilterSet: bounce 1 of 2 (usb)...");
            // The .inquiry file is awaited further down, so one left from an earlier call has to
            // go first or it would be taken for this scanner's answer.
            OsFileDelete(szInquiry, OS_FILETYPE_FILE, false, false);
            WriteFilter(s_szEmptyList, false);
            if ((eossts = WaitGone(20000, true)) != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
                blSkipPiStatus = true;
                goto Exit;
            }
            OSLOG(4, "event>>> COsMonitor::FilterSet: write the filter file...");
            // This first filter still names all the document-feeder devices of the configuration.
            // It lets the attached scanner be found and asked, and the second bounce then replaces
            // it with the list built from that answer.
            if ((eossts = WriteFilter(strText.c_str(), false)) != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s>", szFilter);
                blSkipPiStatus = true;
                goto Exit;
            }
            OSLOG(4, "event>>> COsMonitor::FilterSet: wait for wia...");
            {
                // No pending device installs: udev's queue settles.
                COsThread osthread;
                // udevadm settle returns when the queue of device events is empty or after its own
                // twenty seconds; the wait below is longer, so that limit normally applies first.
                // The step is a precaution: if the program cannot be started, -1 is logged and the
                // call goes on.
                EOSSTS eosstsSettle = osthread.Spawn(0x601, "/usr/bin/udevadm", "udevadm", "settle", "--timeout=20", nullptr);
                OSLOG(4, "event>>> COsMonitor::FilterSet: udevadm settle before...(waiting for up to twenty seconds)");
                if (eosstsSettle == OS_STS_SUCCESS)
                {
                    osthread.SpawnWait(25000);
                }
                OSLOG(4, "event>>> COsMonitor::FilterSet: udevadm settle after...status=%d", eosstsSettle == OS_STS_SUCCESS ? (int)osthread.SpawnExitCode() : -1);
            }
            OSLOG(4, "event>>> COsMonitor::FilterSet: wait for .inquiry...");
            uint64_t u64 = 0;
            // On success pszStatus holds the text of the file and is released at Exit, which is
            // why it is declared outside this block.
            if ((eossts = OsFileWaitFor(szInquiry, Scaled(20000), i32Poll, &pszStatus, &u64, ">", 10)) != OS_STS_SUCCESS || !pszStatus)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: .inquiry data never arrived...");
                blSkipPiStatus = true;
                goto Exit;
            }
            OSLOG(4, "event>>> COsMonitor::FilterSet: USB <%s>", pszStatus);
            OsMonitorWebApi w = OsMonitorGetWebApi();
            auto Parse = w.pfnParseSystemStatus;
            auto Create = w.pfnCreateDeviceList;
            char szSerial[256] = "", szUserMode[64] = "";
            if (!Parse(pszStatus, szSerial, sizeof(szSerial), szUserMode, sizeof(szUserMode)))
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: Load failed...<%s>", pszStatus);
                eossts = OS_STS_BADXML;
                blSkipPiStatus = true;
                goto Exit;
            }
            blSingle = !strcasecmp(szUserMode, "SINGLE");
            pszList = Create(pszStatus, nullptr, p->posdevicelistInstalled, "");
            if (!pszList)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: BuildOsUsbFindArray failed...");
                eossts = OS_STS_NOTFOUND;
                // Goes to the .pistatus check and not straight to Exit, so for a scanner in SINGLE
                // mode a "busy" or "notowner" answer can still replace the plain "not found".
                goto PairingAnswer;
            }
            blSecondBounce = true;
        }
        else
        {
            // The one-pass route, for USB-only models, the m50 model and write-only calls.
            // blSingle is still false here, since no scanner was asked, so the .pistatus check is
            // later skipped.
            if (!blWriteOnly)
            {
                WriteFilter(s_szEmptyList, false);
                if ((eossts = WaitGone(20000, false)) != OS_STS_SUCCESS)
                {
                    OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
                    blSkipPiStatus = true;
                    goto Exit;
                }
            }
            if ((eossts = WriteFilter(strText.c_str(), true)) != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s>", szFilter);
                blSkipPiStatus = true;
                goto Exit;
            }
            if (!blWriteOnly && (eossts = WaitBack(20000)) != OS_STS_SUCCESS)
            {
                OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
                blSkipPiStatus = true;
                goto Exit;
            }
            *a_pszResult = (char *)OSMEMALLOC(strText.size() + 1, "COsMonitor::FilterSet");
            if (*a_pszResult)
            {
                // The result is the filter text just written, whereas the two-bounce route returns
                // the content of .pnp.list. The copied size includes the terminator.
                memcpy(*a_pszResult, strText.c_str(), strText.size() + 1);
            }
            goto PairingAnswer;
        }
    }
    // Reached with the device list from Create in pszList. a_pszResult is known to be non-null
    // here, because a null one took the device text route and left through Exit.
    if (blSecondBounce)
    {
        OSLOG(4, "event>>> COsMonitor::FilterSet: bounce 2 of 2 (usb/net)...");
        WriteFilter(pszList, false);
        if ((eossts = WaitBack(30000)) != OS_STS_SUCCESS)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: .pnp.list file never got updated...");
        }
        else
        {
            char *pszPnp = nullptr;
            if (OsFileReadFile(szPnpList, &pszPnp, true, 0, nullptr, 10000) == OS_STS_SUCCESS && pszPnp)
            {
                *a_pszResult = pszPnp;
            }
            else
            {
                if (pszPnp)
                {
                    OSMEMFREE(pszPnp);
                }
                // The list came back but could not be read. The caller then gets a valid empty
                // list instead of null and can still parse the result. A buffer that was read is
                // handed over without a copy.
                const char szEmpty[] = "<devicelist>\n</devicelist>";
                *a_pszResult = (char *)OSMEMALLOC(sizeof(szEmpty), "COsMonitor::FilterSet");
                if (*a_pszResult)
                {
                    memcpy(*a_pszResult, szEmpty, sizeof(szEmpty));
                }
            }
        }
    }
PairingAnswer:
    // A scanner in SINGLE mode answers through .pistatus whether this user may have it. A timeout
    // or any other text leaves eossts as it was, while "busy" and "notowner" replace it even after
    // a successful bounce. The result may therefore be set although an error is returned, and the
    // caller has to free it in that case too.
    if (blSingle && !blM50 && !blSkipPiStatus)
    {
        OSLOG(4, "event>>> COsMonitor::FilterSet: looking for .pistatus <%s>", szPiStatus);
        char *pszPiStatus = nullptr;
        uint64_t u64 = 0;
        EOSSTS eosstsWait = OsFileWaitFor(szPiStatus, Scaled(30000), i32Poll, &pszPiStatus, &u64, ">", 1);
        if (eosstsWait != OS_STS_SUCCESS || !pszPiStatus)
        {
            OSLOG(1, "event>>> COsMonitor::FilterSet: .pistatus couldn't read <%s> %d", szPiStatus, (int)eosstsWait);
        }
        else
        {
            OSLOG(4, "event>>> COsMonitor::FilterSet: .pistatus read %s: <%s>", szPiStatus, pszPiStatus);
            std::string str(pszPiStatus);
            // The answer is compared as a whole, so a trailing newline has to go first: "busy\n"
            // would otherwise match neither word.
            while (!str.empty() && isspace((unsigned char)str.back()))
            {
                str.pop_back();
            }
            if (str == "busy")
            {
                eossts = OS_STS_BUSY;
            }
            else if (str == "notowner")
            {
                eossts = OS_STS_NOTOWNER;
            }
        }
        if (pszPiStatus)
        {
            OSMEMFREE(pszPiStatus);
        }
    }
    else
    {
        OSLOG(4, "event>>> COsMonitor::FilterSet: skipping .pistatus check...<%s>", szPiStatus);
    }
// The common end for success and failure. It frees the working buffers but not *a_pszResult, which
// now belongs to the caller, and deletes the three files that serve a single call. The .filter and
// .pnp.list files stay, as they hold the outcome.
Exit:
    OsMemDelete(possocket);
    if (pszStatus)
    {
        OSMEMFREE(pszStatus);
    }
    if (pszList)
    {
        OSMEMFREE(pszList);
    }
    OsFileDelete(szPiFilterSet, OS_FILETYPE_FILE, false, false);
    OsFileDelete(szPi, OS_FILETYPE_FILE, false, false);
    OsFileDelete(szPiStatus, OS_FILETYPE_FILE, false, false);
    OSLOG(4, "event>>> COsMonitor::FilterSet: exit...%d", (int)eossts);
    return eossts;
}

// ---------------------------------------------------------------------------
// Snapshots and list files.

COsDeviceList *COsMonitor::MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return nullptr;
    }
    const bool blNetwork = a_i32Wire == OS_USBWIRE_ETHER || a_i32Wire == OS_USBWIRE_WIFI || a_i32Wire == OS_USBPIPE_STATICIP;
    // The in-memory sources. It is also entered with a_blFromFiles set when the wire is neither
    // USB nor a network one; none of the cases inside applies then, and the result is null.
    if (!a_blFromFiles || (!blNetwork && a_i32Wire != OS_USBWIRE_USB))
    {
        // The cache is returned whole: a_i32Wire is not looked at on this path, so the caller may
        // get devices of several wires.
        if (a_blAdmitted && !a_blFromFiles)
        {
            return p->posdevicelistCache ? p->posdevicelistCache->GetSnapshot(nullptr) : nullptr;
        }
        if (a_i32Wire == OS_USBWIRE_USB)
        {
            return p->posdevicelistFilter ? p->posdevicelistFilter->GetSnapshot(nullptr) : nullptr;
        }
        if (blNetwork)
        {
            OsMonitorNetworkHooks h = osmonitor::Hooks();
            return (p->posdnsmonitor && h.pfnDnsSnapshot) ? h.pfnDnsSnapshot(p->posdnsmonitor) : nullptr;
        }
        return nullptr;
    }
    // From the service's files: usb.list for the USB wire, net.list for the others.
    if (!p->posmonitoronline || !p->posmonitoronline->IsOnline())
    {
        OSLOG(4, "usbpnp>>> vtscannerservice is offline...");
        return nullptr;
    }
    char szPath[OS_PATH_SIZE];
    ListsPath(szPath, sizeof(szPath), a_i32Wire == OS_USBWIRE_USB ? "usb.list" : "net.list", true);
    char *pszText = nullptr;
    EOSSTS eossts = OsFileReadFile(szPath, &pszText, true, 0, nullptr, 10000);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, (int)eossts);
        if (pszText)
        {
            OSMEMFREE(pszText);
        }
        return nullptr;
    }
    // An empty file is a normal state without devices, so it returns null without logging an
    // error.
    if (!pszText || !pszText[0])
    {
        if (pszText)
        {
            OSMEMFREE(pszText);
        }
        return nullptr;
    }
    COsDeviceList *posdevicelistFile = OsMemNew(COsDeviceList);
    if (!posdevicelistFile || posdevicelistFile->Load(false, pszText) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Load failed...");
        OsMemDelete(posdevicelistFile);
        OSMEMFREE(pszText);
        return nullptr;
    }
    OSMEMFREE(pszText);
    // For static addresses the host name comes from the model's filter and the address from a
    // fresh DNS query, both written over the matching records from net.list. Without a readable
    // filter the records are used as the file has them.
    if (a_i32Wire == OS_USBPIPE_STATICIP)
    {
        // The model's filter where this monitor keeps its filters (VPL_MONITORFOLDER may name them).
        char szFilter[OS_PATH_SIZE];
        SStrCpy(szFilter, sizeof(szFilter), p->szFiltersFolder);
        OsFilePathAppend(szFilter, sizeof(szFilter), (std::string(CfgGet(OS_CFGTAG_MODELDIRECTORYREAL)) + ".filter").c_str());
        char *pszFilter = nullptr;
        COsDeviceList *posdevicelistFilter = nullptr;
        if (OsFileReadFile(szFilter, &pszFilter, true, 0, nullptr, 10000) == OS_STS_SUCCESS && pszFilter && pszFilter[0])
        {
            posdevicelistFilter = OsMemNew(COsDeviceList);
            if (posdevicelistFilter && posdevicelistFilter->Load(false, pszFilter) != OS_STS_SUCCESS)
            {
                OsMemDelete(posdevicelistFilter);
            }
        }
        if (pszFilter)
        {
            OSMEMFREE(pszFilter);
        }
        if (posdevicelistFilter)
        {
            // Created at the first need and kept for later calls. If that fails, names are still
            // copied but no address is resolved.
            if (!p->posdnsresolver)
            {
                p->posdnsresolver = OsMemNew(COsDnsResolver);
            }
            // Copied out first, so that the two lists' locks never nest.
            std::vector<OsUsbFind> vecFilter;
            for (OsUsbFind *f = posdevicelistFilter->LinkGetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true); f;
                 f = posdevicelistFilter->LinkGetNext(f))
            {
                if (f->eosusbwire == OS_USBPIPE_STATICIP && f->szIpDns[0])
                {
                    vecFilter.push_back(*f);
                }
            }
            posdevicelistFilter->LinkUnlock();
            OsMemDelete(posdevicelistFilter);
            for (const OsUsbFind &f : vecFilter)
            {
                char szAddress[32] = "";
                // Queried before the list is locked, so a slow name server does not hold the lock.
                // QueryA reports success as 0. If it fails, the host name is still copied and the
                // address from the file stays.
                const bool blResolved = p->posdnsresolver && p->posdnsresolver->QueryA(f.szIpDns, szAddress, sizeof(szAddress)) == 0;
                for (OsUsbFind *n = posdevicelistFile->LinkGetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true); n;
                     n = posdevicelistFile->LinkGetNext(n))
                {
                    // Vendor and product id alone tie a filter record to a file record, so each
                    // static record with the same pair gets the same name and address.
                    if (n->eosusbwire == OS_USBPIPE_STATICIP && n->lVid == f.lVid && n->lPid == f.lPid)
                    {
                        SStrCpy(n->szIpDns, sizeof(n->szIpDns), f.szIpDns);
                        if (blResolved)
                        {
                            SStrCpy(n->szIpv4, sizeof(n->szIpv4), szAddress);
                        }
                    }
                }
                posdevicelistFile->LinkUnlock();
            }
        }
    }
    std::vector<OsUsbFind> vec;
    for (OsUsbFind *n = posdevicelistFile->LinkGetFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true); n; n = posdevicelistFile->LinkGetNext(n))
    {
        // net.list serves the Ethernet, Wi-Fi and static address wires together, so the records of
        // the other wires are dropped here.
        if (n->eosusbwire == a_i32Wire)
        {
            vec.push_back(*n);
        }
    }
    posdevicelistFile->LinkUnlock();
    OsMemDelete(posdevicelistFile);
    COsDeviceList *posdevicelistResult = nullptr;
    for (const OsUsbFind &n : vec)
    {
        if (p->posdevicelistInstalled)
        {
            // Keeps just the devices that match an installed model; without an installed list
            // nothing is dropped. The pointer serves as a yes or no after the unlock and must not
            // be followed there, since the record is no longer protected.
            OsUsbFind *f = p->posdevicelistInstalled->FindDevice("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, &n, false, false);
            p->posdevicelistInstalled->LinkUnlock();
            if (!f)
            {
                continue;
            }
        }
        // The list is created with the first surviving device, so a search without survivors
        // returns null and not an empty list. If a later record cannot be added, the partial list
        // is thrown away, because the caller could not tell it from a complete one.
        if (!posdevicelistResult)
        {
            posdevicelistResult = OsMemNew(COsDeviceList);
            if (!posdevicelistResult)
            {
                OSLOG(1, "usbpnp>>> OsMemNew failed...");
                return nullptr;
            }
        }
        if (!posdevicelistResult->LinkCreate(&n))
        {
            OSLOG(1, "usbpnp>>> LinkCreate failed...");
            OsMemDelete(posdevicelistResult);
            return nullptr;
        }
    }
    return posdevicelistResult;
}

// Refreshes one <family>.pnp.list for each name that FilterAdd put in the family table, using the
// cache and the filter list. With a_posusbfind given, just the family of that device is refreshed.
// It returns true on every path, so the result says nothing about the files.
bool COsMonitor::UpdatePnpListFiles(const OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    OSLOG(4, "usbpnp>>> UpdatePnpListFiles()");
    if (!p)
    {
        return true;
    }
    char aszFamily[OS_MONITOR_FAMILIES][OS_MONITOR_FAMILYSIZE];
    // The table is copied under the spin lock and walked afterwards, so the slow file updates run
    // without it. A family added meanwhile waits for the next call.
    OsSyncSpinLock(&p->lockFamily);
    memcpy(aszFamily, p->aszFamily, sizeof(aszFamily));
    OsSyncSpinUnlock(&p->lockFamily);
    // Stops at the first empty name, which is right because FilterAdd fills the slots from the
    // front without gaps.
    for (int i = 0; i < OS_MONITOR_FAMILIES && aszFamily[i][0]; i++)
    {
        // Compared without regard to case, unlike the exact comparison FilterAdd uses when it
        // stores the names.
        if (a_posusbfind && strcasecmp(aszFamily[i], a_posusbfind->szFolder))
        {
            continue;
        }
        char szFile[128];
        SStrPrintf(szFile, sizeof(szFile), "%s.pnp.list", aszFamily[i]);
        OsUsbFind osusbfindFilter;
        // Zeroed so that the folder name is the one field set in the record that UpdateFile gets
        // to select by.
        memset(&osusbfindFilter, 0, sizeof(osusbfindFilter));
        SStrNcpy(osusbfindFilter.szFolder, sizeof(osusbfindFilter.szFolder), aszFamily[i], sizeof(osusbfindFilter.szFolder) - 1);
        OSLOG(4, "usbpnp>>> UpdatePnpListFiles(%s,%s)", szFile, aszFamily[i]);
        COsDeviceList::UpdateFile(szFile, p->posdevicelistCache, &osusbfindFilter, nullptr, p->posdevicelistFilter, false, false, __FILE__, __LINE__);
    }
    return true;
}
