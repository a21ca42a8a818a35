// The device monitor: construction and wire selection, start, stop and user
// change, the device events with their callback documents, the watchers'
// entries, and the helpers the monitor's source files share.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_http.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorimpl.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "os_cosusb_service.h"
#include "os_cosxml.h"

namespace
{
// The values are matched to the fields by position, so their order must follow the declaration.
// OsMonitorSetWaits walks the structure as an array of int32_t and falls back to these values
// field by field; a field of another type would break that.
const OsMonitorWaits s_osmonitorwaitsDefault = {100, 1000, 500, 100, 1000, 60000, 10000, 1000, 70000, 10000, 15000, 100, 10000};
OsMonitorWaits s_osmonitorwaits = s_osmonitorwaitsDefault;
OsSpinLock s_lockWaits = 0;
// One word for the whole process: each service monitor stores its final mask here at the end of
// its construction, and a later one overwrites it.
std::atomic<int32_t> s_i32MaskWord{0};
std::atomic<bool> s_blConsoleTrace{false};

// All zero means that the program brings no network watchers. MonitorStart then refuses a mask
// that needs one.
OsMonitorNetworkHooks s_osmonitornetworkhooks = {};
OsSpinLock s_lockHooks = 0;

// Gives out a copy, so the hooks are called without the lock held and a change meanwhile does not
// mix old and new pointers.
OsMonitorNetworkHooks HooksGet()
{
    OsSyncSpinLock(&s_lockHooks);
    OsMonitorNetworkHooks h = s_osmonitornetworkhooks;
    OsSyncSpinUnlock(&s_lockHooks);
    return h;
}

// Deletes a file of the lists folder by name or pattern.
void ListsDelete(const char *a_szName)
{
    COsDeviceList::UpdateFile(a_szName, nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
}

// The poller body's thread entry: the monitor is the argument.
uint32_t StaticIpEntry(COsThread *a_posthread)
{
    OsMonitorNetworkHooks h = HooksGet();
    COsMonitor *posmonitor = (COsMonitor *)a_posthread->GetArg();
    // Returning at once is allowed: MonitorStart waits for the poller only while its thread is
    // alive.
    if (!h.pfnStaticIpPoller || !posmonitor)
    {
        return 1;
    }
    return h.pfnStaticIpPoller(posmonitor, a_posthread);
}
// Hands a framed document to the client callback and logs the record.
void Announce(COsMonitorImpl *a_pimpl, const char *a_szEvent, const OsUsbFind *a_posusbfind, char *a_szDocument, const char *a_szHeading)
{
    // Without a callback no document is built at all. The buffer must hold OS_MONITOR_DOCUMENTSIZE
    // bytes, whatever the caller's own size. The dump to the log happens in either case.
    if (a_pimpl->pfnCallback && COsMonitor::BuildDocument(a_szEvent, a_posusbfind, a_szDocument, OS_MONITOR_DOCUMENTSIZE))
    {
        OSLOG(4, "event>>> %s", a_szDocument);
        a_pimpl->pfnCallback(a_szDocument, a_pimpl->pvCallbackArg);
    }
    OsUsbFindDump(a_szHeading, a_posusbfind);
}

// A copy of the listed record of a device, taken under the list's lock; false when it is not listed.
bool CachedCopy(COsDeviceList *a_posdevicelist, const char *a_szCaller, const OsUsbFind *a_posusbfindKey, OsUsbFind *a_posusbfindCopy)
{
    // The search leaves the list locked whether or not it finds something, so the unlock below is
    // needed on both ways. The record is copied because its pointer may go stale once the lock is
    // released; afterwards the pointer serves as a yes or no only.
    OsUsbFind *posusbfind = a_posdevicelist->FindDevice(a_szCaller, __FILE__, __LINE__, a_posusbfindKey, false, false);
    if (posusbfind)
    {
        memcpy(a_posusbfindCopy, posusbfind, sizeof(OsUsbFind));
    }
    a_posdevicelist->LinkUnlock();
    return posusbfind != nullptr;
}

// Stops and deletes the pnp-list watchers and the events-folder watcher.
void StopClientWatchers(COsMonitorImpl *a_pimpl)
{
    // Each watcher is stopped before it is deleted, so its callback does not run on a freed
    // object. The null tests matter, because which of the three exist depends on the mode and on
    // how far MonitorStart came.
    if (a_pimpl->posusbpnplist)
    {
        a_pimpl->posusbpnplist->MonitorStop();
        OsMemDelete(a_pimpl->posusbpnplist);
    }
    if (a_pimpl->posusbnewpnplist)
    {
        a_pimpl->posusbnewpnplist->MonitorStop();
        OsMemDelete(a_pimpl->posusbnewpnplist);
    }
    if (a_pimpl->posfileEvents)
    {
        a_pimpl->posfileEvents->MonitorStop();
        OsMemDelete(a_pimpl->posfileEvents);
    }
}

// The wall clock of the button events' time window (tests set their own).
std::atomic<int64_t (*)()> s_pfnNow{nullptr};
} // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

void OsMonitorSetWaits(const OsMonitorWaits *a_posmonitorwaits)
{
    // Null restores all defaults. Otherwise a field of zero or less takes its own default: first
    // fields of 250 and 0 give 250 and 1000. Negative waits therefore never get into use.
    OsSyncSpinLock(&s_lockWaits);
    if (!a_posmonitorwaits)
    {
        s_osmonitorwaits = s_osmonitorwaitsDefault;
    }
    else
    {
        const int32_t *piSrc = (const int32_t *)a_posmonitorwaits;
        const int32_t *piDefault = (const int32_t *)&s_osmonitorwaitsDefault;
        int32_t *piDst = (int32_t *)&s_osmonitorwaits;
        for (size_t u = 0; u < sizeof(OsMonitorWaits) / sizeof(int32_t); u++)
        {
            piDst[u] = piSrc[u] > 0 ? piSrc[u] : piDefault[u];
        }
    }
    OsSyncSpinUnlock(&s_lockWaits);
}

// The structure is copied under the lock, so a reader gets one consistent set even while it is
// being replaced.
OsMonitorWaits OsMonitorGetWaits()
{
    OsSyncSpinLock(&s_lockWaits);
    OsMonitorWaits w = s_osmonitorwaits;
    OsSyncSpinUnlock(&s_lockWaits);
    return w;
}

// Null brings the system time back, see NowSeconds.
void OsMonitorSetClock(int64_t (*a_pfnNow)())
{
    s_pfnNow.store(a_pfnNow);
}

// The structure is copied, so the caller's own may go away afterwards. Null clears the hooks.
// Monitors already started keep the watchers they made, but the stop and delete hooks are looked
// up anew when those are ended.
void OsMonitorSetNetwork(const OsMonitorNetworkHooks *a_posmonitornetworkhooks)
{
    OsSyncSpinLock(&s_lockHooks);
    if (a_posmonitornetworkhooks)
    {
        s_osmonitornetworkhooks = *a_posmonitornetworkhooks;
    }
    else
    {
        memset(&s_osmonitornetworkhooks, 0, sizeof(s_osmonitornetworkhooks));
    }
    OsSyncSpinUnlock(&s_lockHooks);
}

// Ends the wait in MonitorStart for the static-IP thread. A null monitor, or one whose
// construction failed, is ignored.
void OsMonitorPollerStarted(COsMonitor *a_posmonitor)
{
    if (a_posmonitor && a_posmonitor->GetImpl())
    {
        a_posmonitor->GetImpl()->lPollerStarted.store(1);
    }
}

int32_t OsMonitorGetMaskWord()
{
    return s_i32MaskWord.load();
}

bool OsMonitorGetConsoleTrace()
{
    return s_blConsoleTrace.load();
}

namespace
{
// Appends one piece to a bounded target; false when it does not fit.
bool Put(char *a_szTarget, uint64_t a_u64Size, uint64_t *a_pu64Used, const char *a_sz, size_t a_sizet)
{
    // One byte is kept for the closing zero: a 5 character piece fits an empty target of 6 bytes
    // and not one of 5. A piece that does not fit is refused whole and nothing is written.
    if (*a_pu64Used + a_sizet + 1 > a_u64Size)
    {
        return false;
    }
    memcpy(a_szTarget + *a_pu64Used, a_sz, a_sizet);
    *a_pu64Used += a_sizet;
    a_szTarget[*a_pu64Used] = 0;
    return true;
}

// Empties the target after a failure, so the callers see the complete text or none, never a
// beginning.
bool Finish(char *a_szTarget, bool a_blOk)
{
    if (!a_blOk)
    {
        a_szTarget[0] = 0;
    }
    return a_blOk;
}
} // namespace

// Replaces the five characters with a meaning in XML by their entities. Null text counts as empty
// and succeeds. The target must be sized for the result: two letters around a less-than sign
// become six characters and need 7 bytes. The loop stops at the first piece that does not fit.
bool OsMonitorEscapeXml(char *a_szTarget, uint64_t a_u64Size, const char *a_szText)
{
    if (!a_szTarget || !a_u64Size)
    {
        return false;
    }
    a_szTarget[0] = 0;
    uint64_t u64 = 0;
    bool blOk = true;
    for (const char *p = a_szText ? a_szText : ""; *p && blOk; p++)
    {
        switch (*p)
        {
        case '&': blOk = Put(a_szTarget, a_u64Size, &u64, "&amp;", 5); break;
        case '<': blOk = Put(a_szTarget, a_u64Size, &u64, "&lt;", 4); break;
        case '>': blOk = Put(a_szTarget, a_u64Size, &u64, "&gt;", 4); break;
        case '"': blOk = Put(a_szTarget, a_u64Size, &u64, "&quot;", 6); break;
        case '\'': blOk = Put(a_szTarget, a_u64Size, &u64, "&apos;", 6); break;
        default: blOk = Put(a_szTarget, a_u64Size, &u64, p, 1); break;
        }
    }
    return Finish(a_szTarget, blOk);
}

// Inside such a section only its own end mark has a meaning, so the other characters are copied
// one by one. Null text gives an empty result and true; a target that is too small gives an empty
// one and false.
bool OsMonitorEscapeCdata(char *a_szTarget, uint64_t a_u64Size, const char *a_szText)
{
    if (!a_szTarget || !a_u64Size)
    {
        return false;
    }
    a_szTarget[0] = 0;
    uint64_t u64 = 0;
    bool blOk = true;
    for (const char *p = a_szText ? a_szText : ""; *p && blOk; p++)
    {
        if (!strncmp(p, "]]>", 3))
        {
            // "]]" ends this section, ">" opens the next one.
            blOk = Put(a_szTarget, a_u64Size, &u64, "]]]]><![CDATA[>", 15);
            // The loop adds one more, which makes the three characters of the mark that was found.
            p += 2;
        }
        else
        {
            blOk = Put(a_szTarget, a_u64Size, &u64, p, 1);
        }
    }
    return Finish(a_szTarget, blOk);
}

bool OsMonitorEscapeJson(char *a_szTarget, uint64_t a_u64Size, const char *a_szText)
{
    // The web API's escape; a text that does not fit is refused, never cut.
    if (!a_szTarget || !a_u64Size)
    {
        return false;
    }
    return Finish(a_szTarget, OsUsbJsonEscape(a_szText, a_szTarget, a_u64Size));
}

bool OsMonitorTrustedFile(const char *a_szPath)
{
    struct stat st;
    // stat follows symbolic links, so a link is judged by the file it points to. A missing path
    // and a failed stat both refuse.
    if (!a_szPath || !a_szPath[0] || stat(a_szPath, &st) != 0)
    {
        OSLOG(1, "usbpnp>>> not starting from an unreadable file...<%s>", a_szPath ? a_szPath : "");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid())
    {
        OSLOG(1, "usbpnp>>> not starting from a file of another user...<%s> %u", a_szPath, (unsigned)st.st_uid);
        return false;
    }
    // One write bit for the group or for others is enough to refuse: mode 0664 fails, 0644 passes.
    // This holds for files of root as well.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
    {
        OSLOG(1, "usbpnp>>> not starting from a file others may write...<%s> %o", a_szPath, (unsigned)(st.st_mode & 07777));
        return false;
    }
    return true;
}

namespace osmonitor
{
// Without a configuration store the answer is an empty string and not null, so callers can look at
// the first character directly.
const char *CfgGet(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

// The second argument is used only when there is no store at all. A tag that is present goes
// through the conversion, whatever its text.
int32_t CfgNumber(uint32_t a_u32Tag, int32_t a_i32WithoutStore)
{
    return g_poscfg ? OsCfgStrToLong(g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag)) : a_i32WithoutStore;
}

// The sizes are fixed here, so callers must bring 16, 16 and 256 bytes. The counter is read under
// the same lock as the texts and therefore belongs to exactly this user; CacheNewForUser relies on
// that.
void UserGet(COsMonitorImpl *a_pimpl, char *a_szLoggedOn, char *a_szSessionId, char *a_szUserName, uint64_t *a_pu64Changes)
{
    // A thread cancelled while it holds the spin lock would leave it locked for good, so
    // cancellation is off from before the lock until after the unlock.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&a_pimpl->lockUser);
    SStrCpy(a_szLoggedOn, 16, a_pimpl->szLoggedOn);
    SStrCpy(a_szSessionId, 16, a_pimpl->szSessionId);
    SStrCpy(a_szUserName, 256, a_pimpl->szUserName);
    if (a_pu64Changes)
    {
        *a_pu64Changes = a_pimpl->u64UserChanges;
    }
    OsSyncSpinUnlock(&a_pimpl->lockUser);
    OsThreadCancelRestore(iCancel);
}

// Returns the text between the first pair of device tags, without the tags. A null document, a
// missing tag or a text that does not fit gives false and an empty result. Two characters between
// the tags need a size of at least 3.
bool DeviceInner(const char *a_szDocument, char *a_szInner, uint64_t a_u64Size)
{
    a_szInner[0] = 0;
    const char *pOpen = a_szDocument ? strstr(a_szDocument, "<device>") : nullptr;
    const char *pClose = pOpen ? strstr(pOpen, "</device>") : nullptr;
    if (!pClose)
    {
        return false;
    }
    pOpen += strlen("<device>");
    const uint64_t u64 = (uint64_t)(pClose - pOpen);
    if (u64 >= a_u64Size)
    {
        return false;
    }
    memcpy(a_szInner, pOpen, u64);
    a_szInner[u64] = 0;
    return true;
}

// The tags are tried in a fixed order and the first one present decides, so a document with
// several wires is reported under the earliest in this list. Null or no known tag gives 0.
int32_t DocumentWire(const char *a_szDocument)
{
    if (!a_szDocument)
    {
        return 0;
    }
    if (strstr(a_szDocument, "<usb>"))
    {
        return OS_USBWIRE_USB;
    }
    if (strstr(a_szDocument, "<ether>"))
    {
        return OS_USBWIRE_ETHER;
    }
    if (strstr(a_szDocument, "<wifi>"))
    {
        return OS_USBWIRE_WIFI;
    }
    if (strstr(a_szDocument, "<staticip>"))
    {
        return OS_USBPIPE_STATICIP;
    }
    return 0;
}

void Lower(char *a_sz)
{
    // The cast in the loop matters: tolower is undefined for negative values, which a plain char
    // can have for bytes above 127. Null is accepted.
    for (char *p = a_sz; p && *p; p++)
    {
        *p = (char)tolower((unsigned char)*p);
    }
}

// A clock set through OsMonitorSetClock wins. Otherwise the time comes from the UTC record, and
// when either step of that fails, from OsTimeGetTime.
int64_t NowSeconds()
{
    int64_t (*pfnNow)() = s_pfnNow.load();
    if (pfnNow)
    {
        return pfnNow();
    }
    OsTimeRecord ostimerecord;
    int64_t i64 = 0;
    if (OsTimeGetUtc(&ostimerecord) == OS_STS_SUCCESS && OsTimeRecordToTime(&ostimerecord, &i64) == OS_STS_SUCCESS)
    {
        return i64;
    }
    return OsTimeGetTime();
}

// A file that cannot be examined gives 0, the same value as one from the start of the epoch.
int64_t FileTime(const char *a_szPath)
{
    struct stat st;
    return stat(a_szPath, &st) == 0 ? (int64_t)st.st_mtime : 0;
}

// A null name asks for the folder itself. On failure the path is emptied, so a caller cannot go on
// with half of one.
bool ListsPath(char *a_szPath, uint64_t a_u64Size, const char *a_szName, bool a_blCreate)
{
    if (!OsUsbListsFolder(a_szPath, a_u64Size, a_blCreate))
    {
        a_szPath[0] = 0;
        return false;
    }
    if (a_szName)
    {
        OsFilePathAppend(a_szPath, a_u64Size, a_szName);
    }
    return true;
}

// Works like ListsPath for the filters folder. The result has to be checked: when creating the
// folder fails, the path text is still filled in.
bool FiltersPath(char *a_szPath, uint64_t a_u64Size, const char *a_szName, bool a_blCreate)
{
    if (!OsMonitorFiltersFolder(a_szPath, a_u64Size, a_blCreate))
    {
        return false;
    }
    if (a_szName)
    {
        OsFilePathAppend(a_szPath, a_u64Size, a_szName);
    }
    return true;
}

OsMonitorNetworkHooks Hooks()
{
    return HooksGet();
}

// The scale is a percentage: 250 at a scale of 10 gives 25. The product is formed in 64 bits so
// that long waits do not overflow, and a result below 1, such as 5 at a scale of 10, is raised to
// 1 so that no wait becomes zero.
int32_t Scaled(int32_t a_i32Ms)
{
    const int64_t i64 = (int64_t)a_i32Ms * OsMonitorGetWaits().i32FilterSetScale / 100;
    return i64 < 1 ? 1 : (int32_t)i64;
}
} // namespace osmonitor

namespace
{
// Makes and lists a device's cache for the logged-on user. A user change
// that comes while the cache is being made (its button monitoring already
// starting) does not find it in the list yet, and the channel it opens would
// wait for a user for good: the new cache is told such a change here.
bool CacheNewForUser(COsMonitorImpl *a_pimpl, const char *a_szDocument, OsMonitorCallback a_pfnCallback, void *a_pvArg)
{
    char szLoggedOn[16], szSession[16], szUser[256];
    uint64_t u64Told = 0;
    // Texts and change counter are taken together. The counter is what shows later that the user
    // handed to the new cache is out of date.
    osmonitor::UserGet(a_pimpl, szLoggedOn, szSession, szUser, &u64Told);
    COsMonitorCache *posmonitorcacheNew = a_pimpl->posmonitorcachemgr->New(1, 1, a_szDocument, szLoggedOn, szSession, szUser, a_pfnCallback, a_pvArg);
    if (!posmonitorcacheNew)
    {
        return false;
    }
    // Repeats until the counter stands still. With 3 seen at first and 5 now, the cache is told
    // the newest user once and 5 is remembered; the next round finds 5 again and returns. The user
    // is read again each round, so intermediate changes are skipped.
    for (;;)
    {
        uint64_t u64Now = 0;
        osmonitor::UserGet(a_pimpl, szLoggedOn, szSession, szUser, &u64Now);
        if (u64Now == u64Told)
        {
            return true;
        }
        u64Told = u64Now;
        OSLOG(4, "usbpnp>>> CacheNewForUser: the user changed while the cache was made <%s> <%s>", szLoggedOn, szUser);
        // Pinned, the cache cannot go while it is told.
        COsMonitorCache *aposmonitorcache[256];
        const uint32_t u32 = a_pimpl->posmonitorcachemgr->PinAll(aposmonitorcache, 256);
        for (uint32_t u = 0; u < u32; u++)
        {
            // The pointer from New is only compared and not used, since the cache may have been
            // deleted meanwhile. Only a cache found among the pinned ones is called. Each pinned
            // cache is unpinned, also those that are not meant.
            if (aposmonitorcache[u] == posmonitorcacheNew)
            {
                aposmonitorcache[u]->MonitorUserChanged(szLoggedOn, szSession, szUser);
            }
            aposmonitorcache[u]->Unpin();
        }
    }
}
} // namespace

bool OsMonitorFiltersFolder(char *a_szPath, uint64_t a_u64Size, bool a_blCreate)
{
    // False with an empty path means that no shared directory is configured. Without the create
    // flag the path is returned whether or not the folder exists.
    a_szPath[0] = 0;
    const char *szShared = osmonitor::CfgGet(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED);
    if (!szShared[0])
    {
        return false;
    }
    SStrCpy(a_szPath, a_u64Size, szShared);
    OsFilePathAppend(a_szPath, a_u64Size, "vtscannerservice");
    OsFilePathAppend(a_szPath, a_u64Size, "filters");
    if (a_blCreate && !OsFileExists(a_szPath))
    {
        // OsUsbMakeSharedFolders gets the shared directory as the base and the full path as the
        // goal; the base is passed without its trailing slash.
        char szBase[OS_PATH_SIZE];
        SStrCpy(szBase, sizeof(szBase), szShared);
        OsFilePathRemoveTrailingSlash(szBase);
        if (!OsUsbMakeSharedFolders(szBase, a_szPath))
        {
            OSLOG(1, "Failed to create: %s", a_szPath);
            return false;
        }
    }
    return true;
}

// Asks for creation, so a call that only wants the name can also create the filters folder.
bool OsUsbGetPcidPath(char *a_szPath, uint64_t a_u64Size)
{
    return osmonitor::FiltersPath(a_szPath, a_u64Size, "pcid.txt", true);
}

// Looks through the folders below the system directory for a device library that reports network
// support, and stops at the first. The service's own folder is skipped. The constructor uses the
// answer to drop the network wires when no model could use them.
bool OsUsbIsNetworkModelInstalled()
{
    const char *szSystem = osmonitor::CfgGet(OS_CFGTAG_SYSTEMDIRECTORY);
    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), szSystem);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*.*");
    OsFileInfo osfileinfo;
    // Cleared because OsFileFindClose below is called even when the system directory is empty and
    // no search was begun.
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    bool blFound = false;
    for (EOSSTS eossts = szSystem[0] ? OsFileFindFirst(szPattern, &osfileinfo) : OS_STS_FILE_NOTFOUND; eossts == OS_STS_SUCCESS && !blFound;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (!strcmp(osfileinfo.szName, ".") || !strcmp(osfileinfo.szName, "..") || !strcasecmp(osfileinfo.szName, "vtscannerservice") ||
            osfileinfo.eosfiletype != OS_FILETYPE_FOLDER)
        {
            continue;
        }
        char szLibrary[OS_PATH_SIZE];
        SStrCpy(szLibrary, sizeof(szLibrary), szSystem);
        OsFilePathAppend(szLibrary, sizeof(szLibrary), osfileinfo.szName);
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "lib");
        OsFilePathAppend(szLibrary, sizeof(szLibrary), "device");
        OsFilePathAddDllExtension(szLibrary, sizeof(szLibrary));
        bool blNetwork = false;
        // The file test comes first, so a folder without a library is not asked, and the library's
        // answer counts only when the call itself succeeded.
        if (OsFileExists(szLibrary) && COsDeviceList::DeviceDllUsesScannerService(szLibrary, nullptr, &blNetwork, nullptr) && blNetwork)
        {
            blFound = true;
        }
    }
    OsFileFindClose(&osfileinfo);
    return blFound;
}

// ---------------------------------------------------------------------------
// Construction and destruction.

COsMonitor::COsMonitor(int32_t a_i32Mode, const char *a_szFilter, const char *a_szClientName, OsMonitorCallback a_pfnCallback, void *a_pvArg,
                       uint8_t a_bLaunch, char *a_szReport, uint64_t a_u64ReportSize, uint8_t a_bNewPnp, uint8_t a_bSkipFilters)
{
    // A constructor cannot report failure, so each failing step returns early and leaves
    // posmonitoronline null, as that object is made last. Callers ask IsBuilt. The methods and the
    // destructor have to cope with the parts that are missing.
    m_posmonitorimpl = new (std::nothrow) COsMonitorImpl;
    if (!m_posmonitorimpl)
    {
        OSLOG(64, "Nope nope nope...");
        return;
    }
    COsMonitorImpl *p = m_posmonitorimpl;
    p->bLaunch = a_bLaunch;
    p->eosmonitormode = a_i32Mode;
    // The caller's callback is kept for this mode only. The service sets its own further down, and
    // in the two other modes it stays unset, so Announce builds no document for them.
    if (a_i32Mode == OS_MONITORMODE_CLIENT)
    {
        if (a_szClientName)
        {
            SStrNcpy(p->szClientName, sizeof(p->szClientName), a_szClientName, sizeof(p->szClientName) - 1);
        }
        p->pfnCallback = a_pfnCallback;
        p->pvCallbackArg = a_pvArg;
    }
    p->bNewPnp = a_bNewPnp;

    // Filter folders: VPL_MONITORFOLDER, when set, is the filters folder (no
    // legacy folder then: nothing is moved into a folder chosen by hand).
    char szEnv[512] = "";
    // Copied to a local buffer first; a variable that is set but empty counts as not set.
    const char *szMonitorFolder = getenv("VPL_MONITORFOLDER");
    if (szMonitorFolder)
    {
        SStrNcpy(szEnv, sizeof(szEnv), szMonitorFolder, sizeof(szEnv) - 1);
    }
    if (szEnv[0])
    {
        SStrCpy(p->szFiltersFolder, sizeof(p->szFiltersFolder), szEnv);
        if (!OsFileExists(p->szFiltersFolder) && OsFileCreateDirectory(p->szFiltersFolder) != OS_STS_SUCCESS)
        {
            OSLOG(1, "Failed to create: %s", p->szFiltersFolder);
        }
        OSLOG(4, "usbpnp>>> filters folder from VPL_MONITORFOLDER...<%s>", p->szFiltersFolder);
    }
    else
    {
        // The result is not tested here, so a folder that cannot be made does not end the
        // construction. The legacy folder stays empty when its root is not configured.
        OsMonitorFiltersFolder(p->szFiltersFolder, sizeof(p->szFiltersFolder), true);
        const char *szLegacy = osmonitor::CfgGet(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY);
        if (szLegacy[0])
        {
            SStrCpy(p->szFiltersFolderLegacy, sizeof(p->szFiltersFolderLegacy), szLegacy);
            OsFilePathAppend(p->szFiltersFolderLegacy, sizeof(p->szFiltersFolderLegacy), "vtscannerservice");
            OsFilePathAppend(p->szFiltersFolderLegacy, sizeof(p->szFiltersFolderLegacy), "filters");
        }
    }

    p->posdevicelistFilter = OsMemNew(COsDeviceList);
    // Each allocation depends on the one before, so after the first failure the rest stay null and
    // one test catches all three.
    p->posdevicelistCache = p->posdevicelistFilter ? OsMemNew(COsDeviceList) : nullptr;
    p->posmonitorcachemgr = p->posdevicelistCache ? OsMemNew(COsMonitorCacheMgr) : nullptr;
    if (!p->posdevicelistFilter || !p->posdevicelistCache || !p->posmonitorcachemgr)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed...");
        return;
    }

    switch (a_i32Mode)
    {
    case OS_MONITORMODE_SNAPSHOT:
    {
        p->posdevicelistInstalled = OsMemNew(COsDeviceList);
        if (!p->posdevicelistInstalled)
        {
            OSLOG(1, "usbpnp>>> OsMemNew failed...");
            return;
        }
        if (p->posdevicelistInstalled->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Load failed...");
            return;
        }
        // The filter list is emptied before the one filter is added, so a snapshot matches against
        // that filter alone.
        p->posdevicelistFilter->LinkFreeAll();
        if (!a_szFilter)
        {
            OSLOG(1, "usbpnp>>> NULL filter, was this on purpose?");
            return;
        }
        if (!FilterAdd(a_szFilter))
        {
            OSLOG(1, "usbpnp>>> FilterAdd failed...");
            return;
        }
        // Removes the file named after the model with the ending .net from the filters folder, if
        // it is there. The folder is not created for this. An empty model name is left out, as it
        // would name a file consisting of the ending alone.
        char szNet[OS_PATH_SIZE];
        if (osmonitor::FiltersPath(szNet, sizeof(szNet), nullptr, false))
        {
            char szName[128];
            SStrPrintf(szName, sizeof(szName), "%s.net", osmonitor::CfgGet(OS_CFGTAG_MODELDIRECTORYREAL));
            OsFilePathAppend(szNet, sizeof(szNet), szName);
            if (osmonitor::CfgGet(OS_CFGTAG_MODELDIRECTORYREAL)[0] && OsFileExists(szNet))
            {
                OsFileDelete(szNet, OS_FILETYPE_FILE, false, false);
            }
        }
        break;
    }
    case OS_MONITORMODE_SERVICE:
    {
        // The wire mask.
        int32_t i32Mask = 0;
        // The environment comes first, read with base 0, so 5 and 0x5 mean the same. A missing,
        // zero or unreadable value moves on to the configuration; an empty setting there counts as
        // -1, and without a store the mask is 0.
        const char *szMask = getenv("VPL_MONITORMASK");
        if (szMask && szMask[0])
        {
            i32Mask = (int32_t)strtol(szMask, nullptr, 0);
        }
        if (!i32Mask)
        {
            i32Mask = g_poscfg ? (int32_t)strtol(osmonitor::CfgGet(OS_CFGTAG_FORCEMONITORMASK)[0] ? osmonitor::CfgGet(OS_CFGTAG_FORCEMONITORMASK) : "-1",
                                                 nullptr, 0)
                               : 0;
        }
        // The value -1 asks for the default. Servers and installations with a TLS level get 5,
        // other desktops 7; the two differ in bit 2 only.
        if (i32Mask == -1)
        {
            if (OsCfgIsServer())
            {
                i32Mask = 5;
                OSLOG(4, "usbpnp>>> ForceMonitorMask default for server: 0x%x...", (unsigned)i32Mask);
            }
            else if (OsCfgGetTlsSecurityLevel() != 0)
            {
                i32Mask = 5;
                OSLOG(4, "usbpnp>>> ForceMonitorMask default for tls: 0x%x...", (unsigned)i32Mask);
            }
            else
            {
                i32Mask = 7;
                OSLOG(4, "usbpnp>>> ForceMonitorMask default for non-tls desktop: 0x%x...", (unsigned)i32Mask);
            }
        }
        // The force bit lets the mask pass without the platform rule below. It is removed here
        // because the stored mask is to hold wires only.
        if (i32Mask & OS_MONITORMASK_FORCE)
        {
            i32Mask &= ~OS_MONITORMASK_FORCE;
            OSLOG(4, "usbpnp>>> ForceMonitorMask forced to 0x%x...", (unsigned)i32Mask);
        }
        else
        {
#ifdef __linux__
            // The system information keeps the platform id of its Windows
            // counterpart for its other readers; the wire rule is Linux's.
            const int32_t i32Platform = 2;
#else
            const int32_t i32Platform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
#endif
            if (i32Platform == 1)
            {
                OSLOG(4, "usbpnp>>> Windows uses all wires...0x%x", (unsigned)i32Mask);
            }
            else if (i32Platform == 2 || i32Platform == 3)
            {
                // On Linux a mask without the force bit ends as USB alone, whatever was
                // configured: 7 as well as 0. The force bit is the only way to keep other wires
                // here.
                OSLOG(4, "usbpnp>>> USB only (Linux/Mac restriction)...");
                i32Mask = OS_MONITORMASK_USB;
            }
            else
            {
                OSLOG(1, "usbpnp>>> What platform is this...%d", (int)i32Platform);
            }
        }
        // The unsigned comparison counts a negative mask as large, so it is checked too. A forced
        // mask also falls back to USB when no installed model can use the network.
        if ((uint32_t)i32Mask > 1 && !OsUsbIsNetworkModelInstalled())
        {
            OSLOG(4, "usbpnp>>> USB only (we didn't detect any network capable scanners)...");
            i32Mask = OS_MONITORMASK_USB;
        }
        p->eosmonitormask = i32Mask;

        p->posdevicelistInstalled = OsMemNew(COsDeviceList);
        if (!p->posdevicelistInstalled)
        {
            OSLOG(1, "usbpnp>>> OsMemNew failed...");
            return;
        }
        if (p->posdevicelistInstalled->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Load failed...");
            return;
        }
        if (!FilterLoad(a_bSkipFilters, a_szReport, a_u64ReportSize))
        {
            OSLOG(1, "usbpnp>>> FilterLoad failed...<%s>", a_szReport ? a_szReport : "");
            return;
        }
        // The filters decide which network watchers are worth having. A static-IP filter makes the
        // thread object, which MonitorStart tests before it starts the poller. Without an Ethernet
        // or Wi-Fi filter that may need mDNS, that bit leaves the mask.
        if (p->eosmonitormask & (OS_MONITORMASK_MDNS | OS_MONITORMASK_STATICIP))
        {
            bool blStatic = false;
            bool blMdns = false;
            // The first call locks the list and the unlock follows the loop, so the loop must not
            // be left early with return.
            for (OsUsbFind *q = p->posdevicelistFilter->LinkGetFirst("COsMonitor::COsMonitor", __FILE__, __LINE__, true); q;
                 q = p->posdevicelistFilter->LinkGetNext(q))
            {
                blStatic = blStatic || q->eosusbwire == OS_USBPIPE_STATICIP;
                // Anything but a clear no counts as needed, so an unknown setting keeps the mDNS
                // watcher.
                if ((q->eosusbwire == OS_USBWIRE_ETHER || q->eosusbwire == OS_USBWIRE_WIFI) && q->eosusbmdnsneeded != OS_USBMDNSNEEDED_FALSE)
                {
                    blMdns = true;
                }
            }
            p->posdevicelistFilter->LinkUnlock();
            if (blStatic)
            {
                p->posthreadStaticIp = OsMemNew(COsThread);
                if (!p->posthreadStaticIp)
                {
                    OSLOG(1, "usbpnp>>> OsMemNew failed...");
                }
            }
            if (!blMdns)
            {
                p->eosmonitormask &= ~OS_MONITORMASK_MDNS;
            }
        }
        OSLOG(4, "usbpnp>>> monitoring for 0x%x...", (unsigned)p->eosmonitormask);
        // Published only now that the mask has its final value.
        s_i32MaskWord.store(p->eosmonitormask);
        // The service is its own listener: events that Announce builds come back through
        // InternalEntry to OnEvent, with this object as the argument, and create or delete device
        // caches there.
        p->pfnCallback = InternalEntry;
        p->pvCallbackArg = this;
        break;
    }
    case OS_MONITORMODE_CLIENT:
        // A client fills its filter list with the same Load call that the other modes use for
        // their installed list, so it matches against what that call finds and not against filter
        // files.
        if (p->posdevicelistFilter->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> Load failed...");
            return;
        }
        break;
    case OS_MONITORMODE_CLIENTNOCALLBACK:
        break;
    default:
        OSLOG(1, "usbpnp>>> Unrecognized mode...%d", (int)a_i32Mode);
        break;
    }
    // The last step for each mode; IsBuilt takes its presence as the sign of a finished
    // construction.
    p->posmonitoronline = OsMemNew(COsMonitorOnline, a_i32Mode);
    if (!p->posmonitoronline)
    {
        OSLOG(1, "OsMemNew failed...");
    }
}

// The watchers go before the lists, as they may deliver events that use them; the USB watcher was
// even given the installed list. Parts that were never made are null and skipped.
COsMonitor::~COsMonitor()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return;
    }
    p->bClosing.store(1);
    // A pnp-list callback that is inside its work holds the callback lock:
    // wait for it to leave rather than free what it uses.
    while (OsSyncSpinLockNoWait(&p->lockCallback) != OS_STS_SUCCESS)
    {
        OsSleep(1, __FILE__, __LINE__);
    }
    OsSyncSpinUnlock(&p->lockCallback);
    if (p->posusbmonitor)
    {
        p->posusbmonitor->MonitorStop();
        OsMemDelete(p->posusbmonitor);
    }
    OsMemDelete(p->posthreadStaticIp);
    OsMonitorNetworkHooks h = HooksGet();
    // This object was made by a hook, so only the hooks can stop and delete it. They are read now
    // and have to be in place still when the monitor is destroyed; without them only the pointer
    // is cleared.
    if (p->posdnsmonitor)
    {
        if (h.pfnDnsStop)
        {
            h.pfnDnsStop(p->posdnsmonitor);
        }
        if (h.pfnDnsDelete)
        {
            h.pfnDnsDelete(p->posdnsmonitor);
        }
        p->posdnsmonitor = nullptr;
    }
    if (p->pszLastFilter)
    {
        OSMEMFREE(p->pszLastFilter);
        p->pszLastFilter = nullptr;
    }
    if (p->posmonitoronline)
    {
        p->posmonitoronline->Cancel();
        p->posmonitoronline->SetOffline();
        OsMemDelete(p->posmonitoronline);
    }
    StopClientWatchers(p);
    OsMemDelete(p->posdevicelistInstalled);
    OsMemDelete(p->posdnsresolver);
    // The caches go before the lists their sessions may still read.
    OsMemDelete(p->posmonitorcachemgr);
    OsMemDelete(p->posdevicelistCache);
    OsMemDelete(p->posdevicelistFilter);
    delete p;
    m_posmonitorimpl = nullptr;
}

// ---------------------------------------------------------------------------
// Start, stop, user change.

bool COsMonitor::MonitorStart(int32_t a_i32ConsoleTrace)
{
    // The trace setting is shared by the process: the monitor started last decides it for all,
    // even if its start fails afterwards.
    s_blConsoleTrace.store(a_i32ConsoleTrace != 0);
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        OSLOG(1, "m_posmonitorimpl is null...");
        return false;
    }
    switch (p->eosmonitormode)
    {
    case OS_MONITORMODE_SNAPSHOT:
        return true;
    case OS_MONITORMODE_SERVICE:
    {
        if (!p->posdevicelistInstalled || !p->posdevicelistFilter)
        {
            OSLOG(1, "usbpnp>>> the monitor was not built...");
            return false;
        }
        // Files left from an earlier run are deleted before the writing of lists is armed, so this
        // run's own files are not among those deleted.
        ListsDelete("usb.list");
        ListsDelete("net.list");
        ListsDelete("nic.list");
        ListsDelete("*.events");
        COsDeviceList::SetUpdateFileArmed(true);
        COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
        OsMemDelete(posusbpnplist);
        if (p->eosmonitormask & OS_MONITORMASK_USB)
        {
            // The USB watcher is kept over a stop and reused here, unlike the mDNS one below.
            if (!p->posusbmonitor)
            {
                p->posusbmonitor = OsMemNew(COsUsbMonitor, p->posdevicelistInstalled);
                if (!p->posusbmonitor)
                {
                    OSLOG(1, "usbpnp>>> OsMemNew failed...");
                    return false;
                }
            }
            // A watcher left stopped by an earlier stop runs again.
            if (!p->posusbmonitor->IsRunning())
            {
                p->posusbmonitor->MonitorStart(UsbEntry, this);
            }
        }
        OsMonitorNetworkHooks h = HooksGet();
        if (p->eosmonitormask & OS_MONITORMASK_MDNS)
        {
            if (!h.pfnDnsCreate || !h.pfnDnsStart)
            {
                OSLOG(1, "usbpnp>>> no mDNS monitor in this program...");
                return false;
            }
            // A stopped mDNS monitor is not started again but replaced by a new one. The flag set
            // by MonitorStop tells a stopped monitor from one that still runs.
            if (p->posdnsmonitor && p->bDnsStopped.load() && h.pfnDnsDelete)
            {
                h.pfnDnsDelete(p->posdnsmonitor);
                p->posdnsmonitor = nullptr;
            }
            p->bDnsStopped.store(0);
            if (!p->posdnsmonitor)
            {
                p->posdnsmonitor = h.pfnDnsCreate(p->posdevicelistInstalled, p->posdevicelistFilter);
                if (!p->posdnsmonitor)
                {
                    OSLOG(1, "usbpnp>>> OsMemNew failed...");
                    return false;
                }
            }
            h.pfnDnsStart(p->posdnsmonitor, "_scanner._tcp.local", DnsEntry, this);
        }
        // State 2 is taken as running here, so a second start leaves a living poller alone.
        // Without a thread object, because no filter asked for one, the bit in the mask has no
        // effect.
        if ((p->eosmonitormask & OS_MONITORMASK_STATICIP) && p->posthreadStaticIp && p->posthreadStaticIp->IsAlive() != 2)
        {
            // A false return here or above does not undo what already started: the USB watcher may
            // be running and needs MonitorStop or the destructor.
            if (!h.pfnStaticIpPoller)
            {
                OSLOG(1, "usbpnp>>> no static-IP poller in this program...");
                return false;
            }
            // Cleared before the thread starts; done later, it could wipe out a report that the
            // poller has already made.
            p->lPollerStarted.store(0);
            if (p->posthreadStaticIp->Start("staticipmonitor", StaticIpEntry, this) != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> Start failed...");
                return false;
            }
            // Two ways out: the poller reports through OsMonitorPollerStarted, or its thread has
            // ended. Without the second, a poller that returns at once would hold the caller here
            // for ever.
            while (!p->lPollerStarted.load() && p->posthreadStaticIp->IsAlive() == 2)
            {
                OsSleep(0, __FILE__, __LINE__);
            }
        }
        // Goes online last, when the watchers of the mask have been started.
        if (p->posmonitoronline)
        {
            p->posmonitoronline->SetOnline();
        }
        return true;
    }
    case OS_MONITORMODE_CLIENT:
    case OS_MONITORMODE_CLIENTNOCALLBACK:
    {
        // Only a client inside the scanner service watches the events folder, and only once. A
        // failure of this watcher is logged and does not fail the start.
        if (OsUsbInScannerService() && !p->posfileEvents)
        {
            char szLists[OS_PATH_SIZE];
            p->posfileEvents = OsMemNew(COsFile);
            if (p->posfileEvents && osmonitor::ListsPath(szLists, sizeof(szLists), nullptr, true))
            {
                if (p->posfileEvents->MonitorStartFolder("events", szLists, "*.events", EventsFolderCallback, this) != OS_STS_SUCCESS)
                {
                    OSLOG(1, "usbpnp>>> events folder watcher failed...<%s>", szLists);
                }
            }
        }
        // The new pnp list replaces the old one and returns early, in both client modes. The sent
        // mark is cleared before the watcher starts, because its callback may run at once.
        if (p->bNewPnp)
        {
            p->posusbnewpnplist = OsMemNew(COsUsbNewPnpList, 0);
            if (!p->posusbnewpnplist)
            {
                OSLOG(1, "usbpnp>>> OsMemNew failed...");
                return false;
            }
            p->bMonitoringSent.store(0);
            if (p->posusbnewpnplist->MonitorStart(NewPnpListEntry, this) != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> MonitorStart failed...");
                return false;
            }
            return true;
        }
        // The mode without callback has nobody to report devices to, so it succeeds without a
        // pnp-list watcher.
        if (p->eosmonitormode == OS_MONITORMODE_CLIENT)
        {
            p->posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
            if (!p->posusbpnplist)
            {
                OSLOG(1, "usbpnp>>> OsMemNew failed...");
                return false;
            }
            if (p->posusbpnplist->MonitorStart(PnpListEntry, this) != OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> MonitorStart failed...");
                return false;
            }
        }
        return true;
    }
    default:
        OSLOG(1, "usbpnp>>> unrecognized mode...%d", (int)p->eosmonitormode);
        return false;
    }
}

// Stops the watchers but keeps the lists, the caches and the USB and mDNS objects, so MonitorStart
// can follow. Freeing is left to the destructor, apart from the client watchers, which are deleted
// here and made anew by a start.
void COsMonitor::MonitorStop()
{
    OSLOG(4, "COsMonitor::MonitorStop...");
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return;
    }
    if (p->eosmonitormode == OS_MONITORMODE_SERVICE)
    {
        // Writing is disarmed first and the pause follows before anything is deleted; a list
        // written after the deletion would otherwise stay behind for a service that no longer
        // runs.
        COsDeviceList::SetUpdateFileArmed(false);
        OsSleep(OsMonitorGetWaits().i32StopPause, __FILE__, __LINE__);
        if (p->posmonitoronline)
        {
            p->posmonitoronline->SetOffline();
        }
        ListsDelete("usb.list");
        ListsDelete("net.list");
        ListsDelete("nic.list");
        ListsDelete("*.pnp.list");
        ListsDelete("*.events");
    }
    StopClientWatchers(p);
    if (p->posusbmonitor)
    {
        p->posusbmonitor->MonitorStop();
    }
    OsMonitorNetworkHooks h = HooksGet();
    if (p->posdnsmonitor && h.pfnDnsStop)
    {
        h.pfnDnsStop(p->posdnsmonitor);
        // Tells the next MonitorStart to replace this monitor. The flag is set only when the stop
        // hook was there to be called.
        p->bDnsStopped.store(1);
    }
}

void COsMonitor::MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        OSLOG(1, "m_posmonitorimpl is null...");
        return;
    }
    // Only the exact text "true" counts as logged on. Null, another spelling or another word gives
    // "false", so the stored value is one of two.
    const char *szLoggedOn = (a_szLoggedOn && !strcmp(a_szLoggedOn, "true")) ? "true" : "false";
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockUser);
    SStrCpy(p->szLoggedOn, sizeof(p->szLoggedOn), szLoggedOn);
    SStrNcpy(p->szSessionId, sizeof(p->szSessionId), a_szSessionId ? a_szSessionId : "", sizeof(p->szSessionId) - 1);
    SStrNcpy(p->szUserName, sizeof(p->szUserName), a_szUserName ? a_szUserName : "", sizeof(p->szUserName) - 1);
    // Raised under the same lock as the texts. CacheNewForUser compares it to find a change that
    // came while a cache was being made, so it must grow even when the same user is set again.
    p->u64UserChanges++;
    OsSyncSpinUnlock(&p->lockUser);
    OsThreadCancelRestore(iCancel);
    if (!p->posmonitorcachemgr)
    {
        return;
    }
    char szLoggedOnCopy[16], szSession[16], szUser[256];
    // Read back rather than taken from the arguments: the copies have the cut lengths and are
    // never null. If another change came in between, the caches get the newer user at once.
    osmonitor::UserGet(p, szLoggedOnCopy, szSession, szUser);
    // Each cache writes a file and may wait on its driver: no list lock is held meanwhile.
    COsMonitorCache *aposmonitorcache[256];
    // At most 256 caches are told in one call. Each pin is given back right after its cache was
    // told.
    const uint32_t u32 = p->posmonitorcachemgr->PinAll(aposmonitorcache, 256);
    for (uint32_t u = 0; u < u32; u++)
    {
        aposmonitorcache[u]->MonitorUserChanged(szLoggedOnCopy, szSession, szUser);
        aposmonitorcache[u]->Unpin();
    }
}

// ---------------------------------------------------------------------------
// Device events.

bool COsMonitor::BuildDocument(const char *a_szEvent, const OsUsbFind *a_posusbfind, char *a_szDocument, uint64_t a_u64Size)
{
    // The document starts empty and stays so on failure. The record must not be null, as both the
    // text and the error message use it.
    a_szDocument[0] = 0;
    char *pszDevice = (char *)OSMEMALLOC(OS_DEVICELIST_DOCUMENTSIZE, "COsMonitor::BuildDocument");
    if (!pszDevice)
    {
        OSLOG(1, "usbpnp>>> OsMemAlloc failed...");
        return false;
    }
    COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfind, pszDevice, OS_DEVICELIST_DOCUMENTSIZE, nullptr, false, false, nullptr, false, true,
                                    false);
    char szHead[64];
    // The fixed part of the head is 29 characters, so the 64 byte buffer leaves 34 for the event
    // name; "disconnected" takes 12 and gives 41.
    SStrPrintf(szHead, sizeof(szHead), "<callback>\n\t<event>%s</event>\n\t", a_szEvent);
    const char szTail[] = "\n</callback>";
    const uint64_t u64 = strlen(szHead) + strlen(pszDevice) + strlen(szTail);
    // Three conditions: the device text is not empty, the sum leaves room for the closing zero in
    // the caller's buffer, and it stays below the general document size even if that buffer is
    // larger.
    bool blOk = pszDevice[0] && u64 < a_u64Size && u64 < OS_MONITOR_DOCUMENTSIZE;
    if (!blOk)
    {
        // A document cut short would name another device or none: refused.
        OSLOG(1, "usbpnp>>> device text too long for a callback document...%llu <%s>", (unsigned long long)u64, a_posusbfind->szSerialNumber);
    }
    else
    {
        SStrPrintf(a_szDocument, a_u64Size, "%s%s%s", szHead, pszDevice, szTail);
    }
    OSMEMFREE(pszDevice);
    return blOk;
}

// Passes on a finished document. The first log line depends on the flag, the second on there being
// a callback; without one the document goes no further.
void COsMonitor::SendClientDocument(const char *a_szDocument, bool a_blDev2Drv)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (a_blDev2Drv)
    {
        OSLOG(4, "<DEV2DRV>%s</DEV2DRV>", a_szDocument);
    }
    if (p->pfnCallback)
    {
        OSLOG(4, "event>>> %s", a_szDocument);
        p->pfnCallback(a_szDocument, p->pvCallbackArg);
    }
}

// Turns one device record into a cache entry and an event. The two work buffers are freed behind
// the switch, so a case has to leave with break; a return inside would leak them.
void COsMonitor::CallbackUsb(COsMonitor *a_posmonitor, OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = a_posmonitor ? a_posmonitor->m_posmonitorimpl : nullptr;
    if (!p || !a_posusbfind || !p->posdevicelistFilter || !p->posdevicelistCache)
    {
        return;
    }
    OsUsbFind *posusbfindScratch = (OsUsbFind *)OSMEMALLOC(sizeof(OsUsbFind), "COsMonitor::CallbackUsb");
    if (!posusbfindScratch)
    {
        OSLOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        return;
    }
    char *pszDocument = (char *)OSMEMALLOC(OS_MONITOR_DOCUMENTSIZE, "COsMonitor::CallbackUsb");
    if (!pszDocument)
    {
        OSLOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        OSMEMFREE(posusbfindScratch);
        return;
    }
    switch (a_posusbfind->eosusbpnp)
    {
    case OS_USBPNP_ADDED:
    {
        // Without any filter nothing is watched for, and a model folder whose forced probe setting
        // is 0 is left alone.
        if (p->posdevicelistFilter->LinkIsEmpty() || OsUsbForceProbe(a_posusbfind->szFolder) == 0)
        {
            break;
        }
        bool blKnown = false;
        if (a_posmonitor->CacheAdd(a_posusbfind, posusbfindScratch, &blKnown))
        {
            // The device is listed already: a second arrival must not be announced again, or the
            // listener would get two connects for one device.
            if (blKnown)
            {
                break;
            }
            if (p->eosmonitormode != OS_MONITORMODE_SNAPSHOT)
            {
                Announce(p, "connected", posusbfindScratch, pszDocument, "USB Add");
            }
        }
        else if (p->eosmonitormode == OS_MONITORMODE_SERVICE && p->posdevicelistInstalled)
        {
            // The device passed no filter, but a driver for it may be installed. The pointer is
            // not followed after the unlock; it only answers whether there is one.
            OsUsbFind *posusbfindInstalled =
                p->posdevicelistInstalled->FindDevice("COsMonitor::CallbackUsb", __FILE__, __LINE__, a_posusbfind, false, false);
            p->posdevicelistInstalled->LinkUnlock();
            OSLOG(4, "usbpnp>>> DeviceConfig finding=%p", (void *)posusbfindInstalled);
            if (posusbfindInstalled)
            {
                // Marks the caller's own record, so the removal of this device is recognised below
                // as one that was never announced and has a cache without an event.
                a_posusbfind->bReserved = 1;
                memcpy(posusbfindScratch, a_posusbfind, sizeof(OsUsbFind));
                char *pszDevice = (char *)OSMEMALLOC(OS_DEVICELIST_DOCUMENTSIZE, "COsMonitor::CallbackUsb");
                if (pszDevice)
                {
                    COsDeviceList::CreateDeviceList(nullptr, false, posusbfindScratch, pszDevice, OS_DEVICELIST_DOCUMENTSIZE, nullptr, false, false,
                                                    nullptr, false, true, false);
                    // This cache gets no callback, unlike the one EventConnect makes, so it does
                    // not trigger the monitoring callback.
                    if (!CacheNewForUser(p, pszDevice, nullptr, nullptr))
                    {
                        OSLOG(1, "usbpnp>>> New failed...");
                    }
                    OSMEMFREE(pszDevice);
                }
            }
        }
        break;
    }
    case OS_USBPNP_REMOVED:
    {
        if (p->posdevicelistFilter->LinkIsEmpty())
        {
            break;
        }
        if (!a_posusbfind->bReserved)
        {
            // Copied and announced before CacheRemove takes the record away. The document is built
            // from the listed record and not from the event's, so it matches the one sent at the
            // connect.
            const bool blCached = CachedCopy(p->posdevicelistCache, "COsMonitor::CallbackUsb", a_posusbfind, posusbfindScratch);
            if (blCached)
            {
                Announce(p, "disconnected", posusbfindScratch, pszDocument, "USB Remove");
            }
            a_posmonitor->CacheRemove(a_posusbfind);
        }
        else
        {
            char *pszDevice = (char *)OSMEMALLOC(OS_DEVICELIST_DOCUMENTSIZE, "COsMonitor::CallbackUsb");
            if (pszDevice)
            {
                // The device text is the key under which the cache was made at the arrival, so it
                // is built here with the same settings. A difference between the two would leave
                // the cache in place.
                COsDeviceList::CreateDeviceList(nullptr, false, a_posusbfind, pszDevice, OS_DEVICELIST_DOCUMENTSIZE, nullptr, false, false, nullptr,
                                                false, true, false);
                COsMonitorCache *posmonitorcache = p->posmonitorcachemgr->FindPinned(pszDevice);
                if (posmonitorcache)
                {
                    // FindPinned hands the cache out pinned, so the pin is given back before
                    // Delete gets the pointer.
                    posmonitorcache->Unpin();
                    p->posmonitorcachemgr->Delete(&posmonitorcache);
                }
                OSMEMFREE(pszDevice);
            }
        }
        break;
    }
    default:
        OsPrintf("\r\n*** USB Event: %d\r\n", (int)a_posusbfind->eosusbpnp);
        fflush(stdout);
        break;
    }
    OSMEMFREE(pszDocument);
    OSMEMFREE(posusbfindScratch);
}

// The network counterpart of CallbackUsb, with two differences: the forced probe setting is not
// asked for here, and a device that passes no filter is dropped without a look at the installed
// drivers.
void COsMonitor::CallbackDns(COsMonitor *a_posmonitor, OsUsbFind *a_posusbfind)
{
    COsMonitorImpl *p = a_posmonitor ? a_posmonitor->m_posmonitorimpl : nullptr;
    if (!p || !a_posusbfind || !p->posdevicelistFilter || !p->posdevicelistCache)
    {
        return;
    }
    OsUsbFind *posusbfindScratch = (OsUsbFind *)OSMEMALLOC(sizeof(OsUsbFind), "COsMonitor::CallbackDns");
    // The second allocation is tried only after the first, so testing the document alone covers
    // both, and the scratch record is freed when just the second failed.
    char *pszDocument = posusbfindScratch ? (char *)OSMEMALLOC(OS_MONITOR_DOCUMENTSIZE, "COsMonitor::CallbackDns") : nullptr;
    if (!pszDocument)
    {
        OSLOG(1, "usbpnp>>> OsMemQuickAlloc failed...");
        if (posusbfindScratch)
        {
            OSMEMFREE(posusbfindScratch);
        }
        return;
    }
    switch (a_posusbfind->eosusbpnp)
    {
    case OS_USBPNP_ADDED:
    {
        bool blKnown = false;
        // The order of the tests matters: CacheAdd changes the list and must not run when there
        // are no filters, and the known mark is valid only after it.
        if (!p->posdevicelistFilter->LinkIsEmpty() && a_posmonitor->CacheAdd(a_posusbfind, posusbfindScratch, &blKnown) && !blKnown &&
            p->eosmonitormode != OS_MONITORMODE_SNAPSHOT)
        {
            Announce(p, "connected", posusbfindScratch, pszDocument, "NET Add");
        }
        break;
    }
    case OS_USBPNP_REMOVED:
    {
        if (p->posdevicelistFilter->LinkIsEmpty())
        {
            break;
        }
        const bool blCached = CachedCopy(p->posdevicelistCache, "COsMonitor::CallbackDns", a_posusbfind, posusbfindScratch);
        if (blCached)
        {
            Announce(p, "disconnected", posusbfindScratch, pszDocument, "NET Remove");
            // Removed only when it was listed; the USB side calls CacheRemove in either case.
            a_posmonitor->CacheRemove(a_posusbfind);
        }
        break;
    }
    default:
        OsPrintf("\r\n*** NET Event: %d\r\n", (int)a_posusbfind->eosusbpnp);
        fflush(stdout);
        break;
    }
    OSMEMFREE(pszDocument);
    OSMEMFREE(posusbfindScratch);
}

// Sorts the service's own documents by their event tag. The result is 0 in each case, also for
// null arguments and unknown events, so a caller cannot tell success from it.
int32_t COsMonitor::OnEvent(COsMonitor *a_posmonitor, const char *a_szDocument)
{
    if (!a_posmonitor || !a_szDocument)
    {
        return 0;
    }
    if (strstr(a_szDocument, "<event>connected</event>"))
    {
        EventConnect(a_posmonitor, a_szDocument);
    }
    else if (strstr(a_szDocument, "<event>disconnected</event>"))
    {
        EventDisconnected(a_posmonitor, a_szDocument);
    }
    else if (strstr(a_szDocument, "<event>button</event>"))
    {
        EventButton(a_posmonitor, a_szDocument);
    }
    else
    {
        OSLOG(1, "usbpnp>>> Urecognized event: <%s>", a_szDocument);
    }
    return 0;
}

// Makes the cache for a device that was announced. The forced probe setting is read again from the
// folder named in the document, because documents arriving here did not all pass the USB check:
// network devices skip it.
int32_t COsMonitor::EventConnect(COsMonitor *a_posmonitor, const char *a_szDocument)
{
    COsMonitorImpl *p = a_posmonitor ? a_posmonitor->m_posmonitorimpl : nullptr;
    if (!p || !a_szDocument || !p->posmonitorcachemgr)
    {
        return 0;
    }
    OSLOG(4, "usbpnp>>> EventConnect <%s>", a_szDocument);
    char szFolder[64] = "";
    COsXml::GetTagValue(a_szDocument, "<folder>", "</folder>", szFolder, sizeof(szFolder), true, false);
    if (OsUsbForceProbe(szFolder) == 0)
    {
        OSLOG(4, "usbpnp>>> vtscannerservice is ignoring this scanner: ForceProbe=0 in <%s>", szFolder);
        return 0;
    }
    // CacheCallback gets the monitor as its argument, which is how a cache reports back to this
    // object. A failure is logged, and the device then stays without a cache.
    if (!CacheNewForUser(p, a_szDocument, CacheCallback, a_posmonitor))
    {
        OSLOG(1, "usbpnp>>> New failed...");
    }
    return 0;
}

// Finds the cache by the text inside the device tags and deletes it. No match, as after a failed
// connect, is no error.
int32_t COsMonitor::EventDisconnected(COsMonitor *a_posmonitor, const char *a_szDocument)
{
    COsMonitorImpl *p = a_posmonitor ? a_posmonitor->m_posmonitorimpl : nullptr;
    if (!p || !a_szDocument || !p->posmonitorcachemgr)
    {
        return 0;
    }
    OSLOG(4, "usbpnp>>> EventDisconnect <%s>", a_szDocument);
    char *pszDevice = (char *)OSMEMALLOC(OS_MONITOR_DOCUMENTSIZE, "COsMonitor::EventDisconnected");
    if (!pszDevice)
    {
        return 0;
    }
    COsXml::GetTagValue(a_szDocument, "<device>", "</device>", pszDevice, OS_MONITOR_DOCUMENTSIZE, false, false);
    COsMonitorCache *posmonitorcache = p->posmonitorcachemgr->FindPinned(pszDevice);
    if (posmonitorcache)
    {
        // The lookup's own pin is given back first, then Delete takes the cache away.
        posmonitorcache->Unpin();
        p->posmonitorcachemgr->Delete(&posmonitorcache);
    }
    OSMEMFREE(pszDevice);
    return 0;
}

// Only logs; the monitor is not used, which is why its parameter has no name.
int32_t COsMonitor::EventButton(COsMonitor *, const char *a_szDocument)
{
    OSLOG(4, "usbpnp>>> EventButton <%s>", a_szDocument ? a_szDocument : "");
    return 0;
}

// The document is ignored: the call itself is the signal, and the monitor comes in through the
// argument given to CacheNewForUser.
int32_t COsMonitor::CacheCallback(const char *, void *a_pvMonitor)
{
    if (a_pvMonitor)
    {
        ((COsMonitor *)a_pvMonitor)->SendMonitoringCallback();
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The watchers' entries.

void COsMonitor::UsbEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor)
{
    // The watcher passes back the pointer given to MonitorStart, which must have been a
    // COsMonitor; the cast does not check it.
    CallbackUsb((COsMonitor *)a_pvMonitor, a_posusbfind);
}

void COsMonitor::DnsEntry(OsUsbFind *a_posusbfind, void *a_pvMonitor)
{
    CallbackDns((COsMonitor *)a_pvMonitor, a_posusbfind);
}

// Set as the service's callback by the constructor. The calls run on the thread that called
// Announce, so that watcher waits until the cache work is done.
int32_t COsMonitor::InternalEntry(const char *a_szDocument, void *a_pvMonitor)
{
    return OnEvent((COsMonitor *)a_pvMonitor, a_szDocument);
}

// ---------------------------------------------------------------------------
// State.

int32_t COsMonitor::GetMode() { return m_posmonitorimpl ? m_posmonitorimpl->eosmonitormode : 0; }
int32_t COsMonitor::GetMask() { return m_posmonitorimpl ? m_posmonitorimpl->eosmonitormask : 0; }
// The lists, the manager and the folder texts handed out here stay the monitor's property and end
// with it. Each getter answers with null, zero or an empty text when the construction had no
// memory for the implementation.
COsDeviceList *COsMonitor::GetFilterList() { return m_posmonitorimpl ? m_posmonitorimpl->posdevicelistFilter : nullptr; }
COsDeviceList *COsMonitor::GetCacheList() { return m_posmonitorimpl ? m_posmonitorimpl->posdevicelistCache : nullptr; }
COsDeviceList *COsMonitor::GetInstalledList() { return m_posmonitorimpl ? m_posmonitorimpl->posdevicelistInstalled : nullptr; }
COsMonitorCacheMgr *COsMonitor::GetCacheMgr() { return m_posmonitorimpl ? m_posmonitorimpl->posmonitorcachemgr : nullptr; }
const char *COsMonitor::GetFiltersFolder() { return m_posmonitorimpl ? m_posmonitorimpl->szFiltersFolder : ""; }
const char *COsMonitor::GetLegacyFiltersFolder() { return m_posmonitorimpl ? m_posmonitorimpl->szFiltersFolderLegacy : ""; }
COsUsbMonitor *COsMonitor::GetUsbMonitor() { return m_posmonitorimpl ? m_posmonitorimpl->posusbmonitor : nullptr; }
// Tells that a thread object was made because a static-IP filter exists, not that the thread is
// running.
bool COsMonitor::HasPollerThread() { return m_posmonitorimpl && m_posmonitorimpl->posthreadStaticIp; }
// The test to make after construction: the object asked for is made last, so it is missing when an
// earlier step failed.
bool COsMonitor::IsBuilt() { return m_posmonitorimpl && m_posmonitorimpl->posmonitoronline; }

// An index past the last family gives an empty text, so a caller may count up without knowing the
// limit. The pointer leads into the monitor and must not be used after it is gone.
const char *COsMonitor::GetFamily(uint32_t a_u32Index)
{
    if (!m_posmonitorimpl || a_u32Index >= OS_MONITOR_FAMILIES)
    {
        return "";
    }
    return m_posmonitorimpl->aszFamily[a_u32Index];
}

void COsMonitor::SetConnectionCallback(OsMonitorConnectionCallback a_pfnCallback, void *a_pvContext, void *a_pvDevice)
{
    if (!m_posmonitorimpl)
    {
        return;
    }
    // The pointers are kept as they are, neither copied nor freed here, so what they lead to has
    // to live as long as the callback may be used.
    m_posmonitorimpl->pfnConnection = a_pfnCallback;
    m_posmonitorimpl->pvConnectionContext = a_pvContext;
    m_posmonitorimpl->pvDevice = a_pvDevice;
}
