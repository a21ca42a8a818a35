// The device monitor's clients: the legacy pnp.list client, the new per-model
// pnp-list client with its watcher, and the events folder watcher that starts
// the program the service recorded for a button press.
#include <string>
#include <vector>

#include <cstring>

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorimpl.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "os_cosusb_service.h"
#include "os_cosxml.h"

using namespace osmonitor;

namespace
{
// A text escaped for a CDATA section, bounded.
std::string Cdata(const char *a_sz)
{
    // Leaves room for fifteen output characters per input character plus the terminator, so "ab"
    // gets 31 bytes and an empty text still gets one. Change the factor only together with the
    // longest replacement the escaper can write.
    std::vector<char> vec(strlen(a_sz) * 15 + 1);
    OsMonitorEscapeCdata(vec.data(), vec.size(), a_sz);
    return vec.data();
}

std::string Xml(const char *a_sz)
{
    // Six characters is the length of the longest predefined XML entities, &quot; and &apos;, so a
    // text made up only of quotes still fits. The extra byte is the terminator.
    std::vector<char> vec(strlen(a_sz) * 6 + 1);
    OsMonitorEscapeXml(vec.data(), vec.size(), a_sz);
    return vec.data();
}

// Formats a document into a bounded buffer; false (logged) when it would be cut.
bool Format(std::string &a_str, uint64_t a_u64Size, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
bool Format(std::string &a_str, uint64_t a_u64Size, const char *a_szFormat, ...)
{
    // The size counts the terminator, so a limit of 2048 allows at most 2047 characters of
    // document.
    std::vector<char> vec(a_u64Size);
    va_list va;
    va_start(va, a_szFormat);
    const int i = vsnprintf(vec.data(), vec.size(), a_szFormat, va);
    va_end(va);
    // vsnprintf returns the length the full text would have had, not what was written. With a size
    // of 2048 a result of 2047 fits, while 2048 already means the last character was cut. A
    // negative result is a formatting error and is refused the same way.
    if (i < 0 || (uint64_t)i >= a_u64Size)
    {
        OSLOG(1, "usbpnp>>> document too long, not sent...%d", i);
        // Clearing the text lets callers that ignore the result test for an empty string instead,
        // as the event branch of the pnp-list client does.
        a_str.clear();
        return false;
    }
    a_str = vec.data();
    return true;
}

// Both age checks compare this value with event timestamps and with NowSeconds(), so all three
// have to stay in the same unit and epoch.
int64_t ProcessStart()
{
    return OsGetProcessStartTime(0);
}
} // namespace

// ---------------------------------------------------------------------------
// The legacy pnp.list client.

EOSSTS COsMonitor::PnpListEntry(COsFile *a_posfile)
{
    // Static entry for the file monitor; the COsMonitor travels in the monitor's context pointer.
    // The initial report is ignored, so only later changes are processed. Success is returned on
    // every path, and the result of the real handler is dropped.
    bool blInitial = false;
    void *pvContext = nullptr;
    if (!a_posfile || a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext) != OS_STS_SUCCESS || blInitial || !pvContext)
    {
        return OS_STS_SUCCESS;
    }
    ((COsMonitor *)pvContext)->MonitorPnpListRegistercallback(a_posfile);
    return OS_STS_SUCCESS;
}

// Works through the changed <device> entries of the legacy list. Each one is checked against the
// device filter, reported to the client as connected or disconnected, mirrored in the monitor
// cache, and, when it carries a button event, may start the program stored for that button. The
// result is 1 only when setup or FileChanged fails; trouble with a single entry just skips that
// entry.
int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile *)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !p->posusbpnplist)
    {
        return 1;
    }
    char *pszChange = (char *)OSMEMALLOC(65536, "COsMonitor::MonitorPnpListRegistercallback");
    if (!pszChange)
    {
        OSLOG(1, "usbpnp>>> OsMemAlloc failed...");
        return 1;
    }
    if (p->posusbpnplist->FileChanged(pszChange, 65536, true, true) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> FileChanged failed...");
        OSMEMFREE(pszChange);
        return 1;
    }
    char szLoggedOn[16], szSession[16], szUser[256];
    UserGet(p, szLoggedOn, szSession, szUser);
    // Escaped once here because the same user goes into each document this pass sends.
    const std::string strUser = Cdata(szUser);
    // The search resumes one character past the last hit, so an entry that was skipped with
    // continue never stops the ones after it.
    for (const char *q = strstr(pszChange, "<device>"); q; q = strstr(q + 1, "<device>"))
    {
        const char *e = strstr(q, "</device>");
        if (!e)
        {
            // With no closing tag after this point, no later entry can be complete either, so the
            // scan ends.
            break;
        }
        // Copies the text between the tags; 8 is the length of "<device>". For
        // "<device><usb></device>" the closing tag is at offset 13, so 13 - 8 = 5 characters,
        // "<usb>", are taken. Entries are cut at 2047 characters.
        const std::string strEntry(q + 8, std::min<size_t>((size_t)(e - q - 8), 2047));
        const char *sz = strEntry.c_str();
        OsUsbFind osusbfind;
        memset(&osusbfind, 0, sizeof(osusbfind));
        // The first tag that matches wins, and an entry with none of them is treated as USB.
        osusbfind.eosusbwire = strstr(sz, "<usb>") ? OS_USBWIRE_USB
                               : strstr(sz, "<ether>") ? OS_USBWIRE_ETHER
                               : strstr(sz, "<wifi>") ? OS_USBWIRE_WIFI
                               : strstr(sz, "<staticip>") ? OS_USBPIPE_STATICIP
                                                          : OS_USBWIRE_USB;
        char szValue[256];
        COsXml::GetTagValue(sz, "<vid>", "</vid>", szValue, 16, true, false);
        // The ids are hexadecimal text, so "04A5" becomes 1189. Text without hexadecimal digits
        // becomes 0.
        osusbfind.lVid = (int32_t)strtol(szValue, nullptr, 16);
        COsXml::GetTagValue(sz, "<pid>", "</pid>", szValue, 16, true, false);
        osusbfind.lPid = (int32_t)strtol(szValue, nullptr, 16);
        COsXml::GetTagValue(sz, "<serialnumber>", "</serialnumber>", osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), true, false);
        // Without a filter list the result stays null and the entry is skipped, so a missing
        // filter lets nothing through rather than everything.
        OsUsbFind *posusbfindFilter = p->posdevicelistFilter ? p->posdevicelistFilter->FindDevice("COsMonitor::MonitorPnpListRegistercallback", __FILE__, __LINE__, &osusbfind, false, false) : nullptr;
        if (p->posdevicelistFilter)
        {
            // Unlocked whether or not a match was found. From here on the found pointer is only
            // compared with null; reading through it would touch a list that is no longer locked.
            p->posdevicelistFilter->LinkUnlock();
        }
        if (!posusbfindFilter)
        {
            continue;
        }
        char szWord[16] = "";
        COsXml::GetTagValue(sz, "<pnp>", "</pnp>", szWord, sizeof(szWord), true, false);
        std::string strDocument;
        if (!strcmp(szWord, "added"))
        {
            if (Format(strDocument, 2048,
                       "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s</device>\r\n</callback>",
                       strUser.c_str(), sz))
            {
                SendClientDocument(strDocument.c_str(), true);
            }
            if (strstr(sz, "<events>"))
            {
                // A device can arrive together with a button press. Changing the word to "events"
                // makes the separate test further down handle the press in this same pass, after
                // New has put the device into the cache that the button lookup needs.
                SStrCpy(szWord, sizeof(szWord), "events");
            }
            if (!p->posmonitorcachemgr->New(p->bLaunch, 0, sz, szLoggedOn, szSession, szUser, nullptr, nullptr))
            {
                OSLOG(1, "usbpnp>>> New failed, skipping this item...<%s>", sz);
                // This also skips any button press in the entry, since there would be no cache
                // record to look the button up in.
                continue;
            }
        }
        else if (!strcmp(szWord, "removed"))
        {
            if (Format(strDocument, 2048,
                       "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s</device>\r\n</callback>",
                       strUser.c_str(), sz))
            {
                SendClientDocument(strDocument.c_str(), true);
            }
            COsMonitorCache *posmonitorcache = p->posmonitorcachemgr->FindPinned(sz);
            if (posmonitorcache)
            {
                posmonitorcache->Unpin();
                p->posmonitorcachemgr->Delete(&posmonitorcache);
            }
        }
        // Deliberately not part of the chain above: it serves plain "events" entries as well as
        // "added" entries whose word was changed.
        if (!strcmp(szWord, "events"))
        {
            char szTime[32] = "";
            COsXml::GetTagValue(sz, "<timestamp>", "</timestamp>", szTime, sizeof(szTime), true, false);
            // A missing or non-numeric timestamp becomes 0, which the age check then treats as a
            // very old event.
            const uint64_t u64Event = strtoull(szTime, nullptr, 10);
            const uint64_t u64Process = (uint64_t)ProcessStart();
            const char *szWindow = CfgGet(OS_CFGTAG_FORCEBUTTONTIMESTAMPWINDOW);
            // An empty setting means a window of 10.
            const int32_t i32Window = OsCfgStrToLong(szWindow[0] ? szWindow : "10");
            const uint64_t u64Now = (uint64_t)NowSeconds();
            // Keeps presses left over in the list from before this process from being replayed.
            // With a process start of 1000 and a window of 10, an event at 989 gives 999 and is
            // old, while one at 990 gives 1000 and is accepted.
            if (u64Event + (uint64_t)i32Window < u64Process)
            {
                // A current time before our own start, say 900 against 1000, means the clock was
                // moved back. Event times then say nothing about age, so the press is kept rather
                // than lost.
                if (u64Now >= u64Process)
                {
                    OSLOG(4, "event>>> We spotted an event older than our process, skipping it...curr=%llu process=%llu event=%llu window=%d",
                          (unsigned long long)u64Now, (unsigned long long)u64Process, (unsigned long long)u64Event, (int)i32Window);
                    continue;
                }
                OSLOG(4, "event>>> We spotted an event older than our process, but the current time is less than our process start time, so we're accepting the event...curr=%llu process=%llu event=%llu window=%d",
                      (unsigned long long)u64Now, (unsigned long long)u64Process, (unsigned long long)u64Event, (int)i32Window);
            }
            char szButton[64] = "";
            COsXml::GetTagValue(sz, "<buttonnumber>", "</buttonnumber>", szButton, sizeof(szButton), true, false);
            // The button number stands outside any CDATA section, so it needs entity escaping,
            // unlike the user name.
            if (Format(strDocument, 2048, "<callback>\n\t<event>button</event>\n\t<username><![CDATA[%s]]></username>\t<button>%s</button>\n</callback>",
                       strUser.c_str(), Xml(szButton).c_str()))
            {
                SendClientDocument(strDocument.c_str(), true);
            }
            // The press has already been reported to the client at this point. Starting a program
            // additionally requires launching to be enabled and this process to be the scanner
            // service.
            if (p->bLaunch && OsUsbInScannerService())
            {
                // The record comes back pinned, and the Unpin at the end of this block must be
                // reached on every path that found one. The early continue is fine because there
                // is nothing to release.
                COsMonitorCache *posmonitorcache = p->posmonitorcachemgr->FindPinned(sz);
                if (!posmonitorcache)
                {
                    OSLOG(4, "usbpnp>>> device for button not found...");
                    continue;
                }
                char szButtonText[2048];
                std::string strEvent = std::string("<buttonnumber>") + szButton + "</buttonnumber>";
                // The lookup key is the complete tag with its value, for example
                // <buttonnumber>3</buttonnumber>. A button that exists but has no <program> is
                // handled like one that was not found.
                if (!posmonitorcache->FindButton(strEvent.c_str(), szButtonText, sizeof(szButtonText)) || !strstr(szButtonText, "<program>"))
                {
                    OSLOG(4, "usbpnp>>> button not found...");
                }
                else
                {
                    char szFolder[64] = "", szPanel[OS_PATH_SIZE];
                    // The folder name comes from the cached device document, not from the changed
                    // entry, and selects the panel file: a folder "abc" leads to "abc.buttons".
                    COsXml::GetTagValue(posmonitorcache->GetDocument(), "<folder>", "</folder>", szFolder, sizeof(szFolder), true, false);
                    FiltersPath(szPanel, sizeof(szPanel), (std::string(szFolder) + ".buttons").c_str(), false);
                    COsMonitorCache::Spawn(szButtonText, 0, szPanel);
                }
                posmonitorcache->Unpin();
            }
        }
    }
    // Each break and continue above stays inside the loop, so the buffer is released here on every
    // path that got past FileChanged. A return added inside the loop would leak it.
    OSMEMFREE(pszChange);
    return 0;
}

// ---------------------------------------------------------------------------
// The new pnp-list client.

void COsMonitor::NewPnpListEntry(void *a_pvMonitor, const char *a_szText)
{
    // Plain function that turns the context pointer back into the monitor. A null context is
    // ignored, and the handler's result is not passed on.
    if (a_pvMonitor)
    {
        ((COsMonitor *)a_pvMonitor)->MonitorNewPnpListRegistercallback(a_szText);
    }
}

int32_t COsMonitor::SendMonitoringCallback()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    // exchange sets the flag and returns its former value in one step, so of several simultaneous
    // callers only one gets past this line. The flag is set before the callback pointer is tested,
    // so it is also set when no callback is registered.
    if (!p || p->bMonitoringSent.exchange(1))
    {
        return 0;
    }
    OSLOG(4, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...");
    if (p->pfnCallback)
    {
        char szLoggedOn[16], szSession[16], szUser[256];
        UserGet(p, szLoggedOn, szSession, szUser);
        std::string str;
        if (Format(str, 512, "<callback><event>monitoring</event><username><![CDATA[%s]]></username></callback>", Cdata(szUser).c_str()))
        {
            SendClientDocument(str.c_str(), false);
        }
    }
    return 0;
}

// Serves two kinds of call. With a text it handles one JSON event: it checks the age, reports the
// event and may start the button's program. With a null pointer it looks for a running setup
// program, then polls for device changes and reports them. Both kinds share the ownership flag:
// the device branch sets or clears it, and the event branch drops events while it is set.
int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char *a_szText)
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || p->bClosing.load())
    {
        return 1;
    }
    // The callbacks below run with no list lock held; the callback lock only
    // keeps two calls of this entry (and the destructor) apart.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockCallback);
    OsThreadCancelRestore(iCancel);
    // Tested again because closing may have begun while this thread was waiting for the lock.
    if (p->bClosing.load())
    {
        OsSyncSpinUnlock(&p->lockCallback);
        return 0;
    }
    const std::string strModel = CfgGet(OS_CFGTAG_MODELDIRECTORYREAL);
    char szLoggedOn[16], szSession[16], szUser[256];
    // A loop that runs once, used so that break can leave from any depth of checks and still reach
    // the unlock at the end. A return in here would keep the callback lock held.
    do
    {
        if (a_szText)
        {
            if (!a_szText[0])
            {
                OSLOG(1, "event>>> event triggered, but no data");
                break;
            }
            // Set further down when a networked scanner answers 403 to this machine's PCID, and
            // cleared when the next added device is processed.
            if (p->bNotOwner.load())
            {
                OSLOG(1, "event>>> disabled (not owner)");
                break;
            }
            char szPnp[OS_PATH_SIZE];
            ListsPath(szPnp, sizeof(szPnp), (strModel + ".pnp.list").c_str(), false);
            OsFileInfo osfileinfo;
            memset(&osfileinfo, 0, sizeof(osfileinfo));
            // A list of 63 bytes or fewer counts as empty, so 64 is the smallest size with which
            // events are accepted.
            if (OsFileGetFileInfo(szPnp, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.u64Size <= 63)
            {
                OSLOG(1, "event>>> discarded (empty pnp.list file)");
                break;
            }
            COsJson osjson;
            uint32_t u32Error = 0;
            if (!osjson.Load(a_szText, &u32Error))
            {
                OSLOG(1, "event>>> Load event JSON failed...%d <%s>", (int)u32Error, a_szText);
                break;
            }
            char szTime[32] = "", szSource[64] = "", szEvent[64] = "", szUserName[256] = "";
            osjson.Get("timestamp", szTime, sizeof(szTime));
            if (osjson.Get("username", szUserName, sizeof(szUserName)))
            {
                // Cancellation stays off for as long as the user lock is held; a thread cancelled
                // in between would leave it locked for everyone else.
                int iCancelUser = OsThreadCancelDisable();
                OsSyncSpinLock(&p->lockUser);
                SStrCpy(p->szUserName, sizeof(p->szUserName), szUserName);
                OsSyncSpinUnlock(&p->lockUser);
                OsThreadCancelRestore(iCancelUser);
            }
            osjson.Get("Source", szSource, sizeof(szSource));
            osjson.Get("Event", szEvent, sizeof(szEvent));
            // Lower case makes the comparison with "monitoring" independent of how the sender
            // spelled it. The documents sent below carry the lower-case form too.
            Lower(szSource);
            Lower(szEvent);
            uint64_t u64Event = strtoull(szTime, nullptr, 10);
            const uint64_t u64Process = (uint64_t)ProcessStart();
            if (!strcmp(szEvent, "monitoring"))
            {
                // This event is itself the monitoring notice and is forwarded below, so the flag
                // is set to keep SendMonitoringCallback from sending a second one. Giving it the
                // process start as its time means the age check can't reject it.
                p->bMonitoringSent = 1;
                u64Event = u64Process;
            }
            else
            {
                // Ensures the client has been told that monitoring is running before it receives
                // any other event.
                SendMonitoringCallback();
            }
            const char *szGrace = CfgGet(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD);
            const uint32_t u32Grace = (uint32_t)OsCfgStrToLong(szGrace[0] ? szGrace : "1");
            OSLOG(4, "@@@ %llu + %u < %llu", (unsigned long long)u64Event, u32Grace, (unsigned long long)u64Process);
            // Same idea as in the legacy client, but with a default of 1: for a process start of
            // 1000, an event at 998 gives 999 and is old, while 999 gives 1000 and passes.
            if (u64Event + u32Grace < u64Process)
            {
                if ((uint64_t)NowSeconds() >= u64Process)
                {
                    OSLOG(4, "eventp>>> We spotted an event older than our process, skipping it...");
                    break;
                }
                OSLOG(4, "event>>> We spotted an event older than our process, but the current time is less than our process start time, so we're accepting the event...");
            }
            UserGet(p, szLoggedOn, szSession, szUser);
            std::string strDocument;
            // An event whose text starts with a non-zero number is a button press, so "3" is
            // button 3. Words, and "0", convert to 0 and are sent under their own name instead.
            if (strtol(szEvent, nullptr, 10) != 0)
            {
                char szOwner[512] = "";
                osjson.Get("owner", szOwner, sizeof(szOwner));
                Format(strDocument, 2048,
                       "<callback><event>button</event><username><![CDATA[%s]]></username><owner><![CDATA[%s]]></owner><source>%s</source><button>%s</button></callback>",
                       Cdata(szUser).c_str(), Cdata(szOwner).c_str(), Xml(szSource).c_str(), Xml(szEvent).c_str());
            }
            else if (szSource[0])
            {
                Format(strDocument, 2048, "<callback><event>%s</event><username><![CDATA[%s]]></username><source>%s</source></callback>", Xml(szEvent).c_str(),
                       Cdata(szUser).c_str(), Xml(szSource).c_str());
            }
            else
            {
                Format(strDocument, 2048, "<callback><event>%s</event><username><![CDATA[%s]]></username></callback>", Xml(szEvent).c_str(), Cdata(szUser).c_str());
            }
            // The Format results above are not checked because a document that was too long comes
            // back empty. Even then the button's program can still be started below.
            if (!strDocument.empty())
            {
                SendClientDocument(strDocument.c_str(), true);
            }
            if (p->bLaunch && OsUsbInScannerService() && strtol(szEvent, nullptr, 10) != 0)
            {
                // The model's connected device: its cache knows the panel.
                COsMonitorCache *aposmonitorcache[64];
                // Every record returned here is pinned and must be unpinned by the loop.
                const uint32_t u32 = p->posmonitorcachemgr ? p->posmonitorcachemgr->PinAll(aposmonitorcache, 64) : 0;
                bool blDone = false;
                for (uint32_t u = 0; u < u32; u++)
                {
                    char szFolder[64] = "";
                    COsXml::GetTagValue(aposmonitorcache[u]->GetDocument(), "<folder>", "</folder>", szFolder, sizeof(szFolder), true, false);
                    // Only the first record whose folder equals the configured model acts on the
                    // press, so two records for one model don't start the program twice. The loop
                    // still runs to its end to release the remaining pins.
                    if (!blDone && strModel == szFolder)
                    {
                        blDone = true;
                        char szButton[2048];
                        const std::string strEvent = std::string("<buttonnumber>") + szEvent + "</buttonnumber>";
                        if (!aposmonitorcache[u]->FindButton(strEvent.c_str(), szButton, sizeof(szButton)))
                        {
                            OSLOG(4, "usbpnp>>> button not found...");
                        }
                        else
                        {
                            char szPanel[OS_PATH_SIZE];
                            FiltersPath(szPanel, sizeof(szPanel), (strModel + ".buttons").c_str(), false);
                            COsMonitorCache::Spawn(szButton, 0, szPanel);
                        }
                    }
                    aposmonitorcache[u]->Unpin();
                }
                if (!blDone)
                {
                    OSLOG(4, "usbpnp>>> device for button not found...");
                }
            }
            break;
        }
        // The list or the online state changed.
        char szOnline[OS_PATH_SIZE];
        ListsPath(szOnline, sizeof(szOnline), "online", false);
        // Looks for a setup program only while the "online" file is absent, and not again once the
        // notice has gone out.
        if (!p->bUnregisterSent.load() && !OsFileExists(szOnline))
        {
            uint64_t u64Pid = 0;
            const char *szReason = nullptr;
            // Uninstall is tested first, so it is the reason reported when both checks would
            // succeed.
            if (OsUsbIsSetupRunning(2, &u64Pid))
            {
                OSLOG(4, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent...");
                szReason = "uninstall";
            }
            else if (OsUsbIsSetupRunning(1, &u64Pid))
            {
                OSLOG(4, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/set_up_wizard.exe callback sent...");
                szReason = "install";
            }
            if (szReason)
            {
                // Set before the document is built and sent, so a later pass does not repeat the
                // notice.
                p->bUnregisterSent = 1;
                UserGet(p, szLoggedOn, szSession, szUser);
                std::string str;
                if (Format(str, 2048, "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>%s</reason><pid>%llu</pid></callback>",
                           Cdata(szUser).c_str(), szReason, (unsigned long long)u64Pid))
                {
                    SendClientDocument(str.c_str(), false);
                }
            }
        }
        // The returned list belongs to this function, which deletes it below. Null means there is
        // nothing to report.
        COsDeviceList *posdevicelistChanges = p->posusbnewpnplist ? p->posusbnewpnplist->Poll() : nullptr;
        if (!posdevicelistChanges)
        {
            break;
        }
        char szUserList[OS_PATH_SIZE];
        ListsPath(szUserList, sizeof(szUserList), "user.list", false);
        char *pszUserList = nullptr;
        if (OsFileReadFile(szUserList, &pszUserList, true, 0, nullptr, -1) == OS_STS_SUCCESS && pszUserList)
        {
            std::vector<std::string> vec;
            std::string strPiece;
            // Each \r and each \n ends a piece on its own, and the end of the text closes the last
            // one. "a\nb\nc" gives three pieces with "c" as the third, while an empty file gives
            // one empty piece and so leaves the user name alone.
            for (const char *q = pszUserList;; q++)
            {
                if (!*q || *q == '\r' || *q == '\n')
                {
                    vec.push_back(strPiece);
                    strPiece.clear();
                    if (!*q)
                    {
                        break;
                    }
                }
                else
                {
                    strPiece += *q;
                }
            }
            if (vec.size() >= 3)
            {
                int iCancelUser = OsThreadCancelDisable();
                OsSyncSpinLock(&p->lockUser);
                SStrNcpy(p->szUserName, sizeof(p->szUserName), vec[2].c_str(), sizeof(p->szUserName) - 1);
                OsSyncSpinUnlock(&p->lockUser);
                OsThreadCancelRestore(iCancelUser);
            }
        }
        if (pszUserList)
        {
            OSMEMFREE(pszUserList);
        }
        UserGet(p, szLoggedOn, szSession, szUser);
        // The changes are copied by value so that the list can be unlocked and deleted before the
        // network requests and client callbacks, which may take long or call back into the
        // monitor.
        std::vector<OsUsbFind> vecChanges;
        for (OsUsbFind *q = posdevicelistChanges->LinkGetFirst("COsMonitor::MonitorNewPnpListRegistercallback()", __FILE__, __LINE__, true); q;
             q = posdevicelistChanges->LinkGetNext(q))
        {
            vecChanges.push_back(*q);
        }
        posdevicelistChanges->LinkUnlock();
        OsMemDelete(posdevicelistChanges);
        for (OsUsbFind &f : vecChanges)
        {
            char szEntry[2048], szInner[2048];
            COsDeviceList::CreateDeviceList(nullptr, false, &f, szEntry, sizeof(szEntry), nullptr, false, false, nullptr, false, true, false);
            // An entry that yields no device text is dropped, because each document below is built
            // around it.
            if (!DeviceInner(szEntry, szInner, sizeof(szInner)) || !szInner[0])
            {
                continue;
            }
            std::string strDocument;
            if (f.eosusbpnp == OS_USBPNP_ADDED)
            {
                // An added device starts out as owned. Only a networked one is asked below and can
                // set the flag again; a USB device leaves it cleared.
                p->bNotOwner = 0;
                if (f.eosusbwire != OS_USBWIRE_USB)
                {
                    COsSocket *possocket = OsMemNew(COsSocket);
                    char szAddress[256] = "";
                    if (possocket)
                    {
                        // The DNS name is tried first, and the stored IPv4 address is used when
                        // there is no name or the lookup gives nothing. The resolver is created on
                        // first need and kept for later calls.
                        if (f.szIpDns[0])
                        {
                            if (!p->posdnsresolver)
                            {
                                p->posdnsresolver = OsMemNew(COsDnsResolver);
                                if (!p->posdnsresolver)
                                {
                                    OSLOG(1, "OsMemNew failed...");
                                }
                            }
                            if (p->posdnsresolver)
                            {
                                p->posdnsresolver->QueryA(f.szIpDns, szAddress, sizeof(szAddress));
                            }
                        }
                        if (!szAddress[0])
                        {
                            SStrCpy(szAddress, sizeof(szAddress), f.szIpv4);
                        }
                    }
                    if (possocket && szAddress[0])
                    {
                        const int32_t i32Tls = OsCfgGetTlsSecurityLevel();
                        // Level 2 forces https and level 0 forces http. At any other level the
                        // device's own TLS flag decides, so level 1 uses https only for a device
                        // marked OS_USBTLS_ON.
                        const char *szScheme = (i32Tls == 2 || (i32Tls != 0 && f.eosusbtls == OS_USBTLS_ON)) ? "https" : "http";
                        char szUrl[512];
                        SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/api/config/settings", szScheme, szAddress);
                        uint8_t *pu8 = nullptr;
                        uint64_t u64 = 0;
                        int32_t i32Http = 0;
                        // The ownership question is asked only when the settings contain "SINGLE"
                        // in quotes. A failed request leaves the device treated as owned.
                        if (possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pu8, &u64, 1000, nullptr, nullptr, &i32Http) == OS_STS_SUCCESS && pu8 &&
                            strstr((const char *)pu8, "\"SINGLE\""))
                        {
                            char szPcidPath[OS_PATH_SIZE], szPcid[64] = "";
                            uint64_t u64Pcid = 0;
                            if (OsUsbGetPcidPath(szPcidPath, sizeof(szPcidPath)) &&
                                OsFileReadFile(szPcidPath, szPcid, true, sizeof(szPcid) - 1, &u64Pcid, -1) == OS_STS_SUCCESS)
                            {
                                // Terminates the text at the number of bytes read. At most 63 are
                                // requested for the 64-byte buffer, and the min keeps the index
                                // inside it.
                                szPcid[std::min<uint64_t>(u64Pcid, sizeof(szPcid) - 1)] = 0;
                            }
                            if (szPcid[0])
                            {
                                uint8_t *pu8Delete = nullptr;
                                uint64_t u64Delete = 0;
                                SStrPrintf(szUrl, sizeof(szUrl), "%s://%s/api/scanner/event?PCID=%s", szScheme, szAddress, szPcid);
                                // Reset so that a DELETE that gets no answer can't be judged by
                                // the status left from the GET.
                                i32Http = 0;
                                possocket->HttpRequest(szUrl, "DELETE", nullptr, 0, &pu8Delete, &u64Delete, 1000, nullptr, nullptr, &i32Http);
                                // Only a 403 marks this machine as not the owner. Other statuses
                                // and failed requests change nothing, which is why the return
                                // value is ignored.
                                if (i32Http == 403)
                                {
                                    OSLOG(1, "event>>> disabled (not owner)");
                                    p->bNotOwner = 1;
                                }
                                if (pu8Delete)
                                {
                                    OSMEMFREE(pu8Delete);
                                }
                            }
                        }
                        if (pu8)
                        {
                            OSMEMFREE(pu8);
                        }
                    }
                    OsMemDelete(possocket);
                }
            }
            // While the flag is set neither the client document nor the connection callback is
            // issued, for removals as well as additions. A removal does not clear the flag, so a
            // device that was never announced is not reported as gone.
            if (p->bNotOwner.load())
            {
                continue;
            }
            OsUsbCallbackData osusbcallbackdata;
            memset(&osusbcallbackdata, 0, sizeof(osusbcallbackdata));
            osusbcallbackdata.u32Size = 400;
            osusbcallbackdata.lKind = OS_USBCALLBACK_CONNECTIONCHANGED;
            osusbcallbackdata.pvContext = p->pvConnectionContext;
            osusbcallbackdata.posusb = (COsUsb *)p->pvDevice;
            if (f.eosusbpnp == OS_USBPNP_REMOVED)
            {
                if (Format(strDocument, 2048, "<callback><event>disconnected</event><username><![CDATA[%s]]></username><device>%s</device></callback>",
                           Cdata(szUser).c_str(), szInner))
                {
                    SendClientDocument(strDocument.c_str(), true);
                }
                // The connection callback receives 2 for a removed device and 1 for any other
                // change.
                osusbcallbackdata.lConnection = 2;
            }
            else
            {
                char szInquiry[OS_PATH_SIZE];
                FiltersPath(szInquiry, sizeof(szInquiry), (strModel + ".inquiry").c_str(), false);
                // Defaults for the graphic settings: png at 64 by 64. Each one is replaced on its
                // own, and only by a non-empty value, so a missing, unreadable or partial inquiry
                // file still gives a complete document.
                char szFormat[128] = "png", szWidth[16] = "64", szHeight[16] = "64";
                char *pszInquiry = nullptr;
                if (OsFileReadFile(szInquiry, &pszInquiry, true, 0, nullptr, 5000) == OS_STS_SUCCESS && pszInquiry)
                {
                    COsJson osjson;
                    if (osjson.Load(pszInquiry))
                    {
                        char sz[128];
                        if (osjson.Get("SystemStatus.OCPGraphicFormat", sz, sizeof(sz)) && sz[0])
                        {
                            SStrCpy(szFormat, sizeof(szFormat), sz);
                        }
                        if (osjson.Get("SystemStatus.OCPGraphicWidth", sz, 16) && sz[0])
                        {
                            SStrCpy(szWidth, sizeof(szWidth), sz);
                        }
                        if (osjson.Get("SystemStatus.OCPGraphicHeight", sz, 16) && sz[0])
                        {
                            SStrCpy(szHeight, sizeof(szHeight), sz);
                        }
                    }
                }
                if (pszInquiry)
                {
                    OSMEMFREE(pszInquiry);
                }
                // The device text is inserted unescaped because it is already markup; escaping it
                // would turn its tags into plain text.
                if (Format(strDocument, 2048,
                           "<callback><event>connected</event><username><![CDATA[%s]]></username><ocpgraphicformat><![CDATA[%s]]></ocpgraphicformat><ocpgraphicwidth>%s</ocpgraphicwidth><ocpgraphicheight>%s</ocpgraphicheight><device>%s</device></callback>",
                           Cdata(szUser).c_str(), Cdata(szFormat).c_str(), Xml(szWidth).c_str(), Xml(szHeight).c_str(), szInner))
                {
                    SendClientDocument(strDocument.c_str(), true);
                }
                osusbcallbackdata.lConnection = 1;
            }
            // Runs even when the document was too long to send, so the connection state still
            // reaches this callback.
            if (p->pfnConnection)
            {
                p->pfnConnection(&osusbcallbackdata, p->pvConnectionContext);
            }
        }
    } while (false);
    // Every path that entered the single-pass loop ends here, whichever check it left by.
    OsSyncSpinUnlock(&p->lockCallback);
    return 0;
}

// ---------------------------------------------------------------------------
// The events folder watcher.

EOSSTS COsMonitor::EventsFolderCallback(COsFile *a_posfile)
{
    // Scans the whole folder for *.events files on each notification instead of relying on which
    // file changed. It therefore meets the same file repeatedly, and the age test and the seen
    // table together decide whether a press is new.
    void *pvContext = nullptr;
    if (!a_posfile || a_posfile->MonitorGetInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvContext) != OS_STS_SUCCESS || !pvContext)
    {
        return OS_STS_SUCCESS;
    }
    COsMonitorImpl *p = ((COsMonitor *)pvContext)->m_posmonitorimpl;
    if (!p)
    {
        return OS_STS_SUCCESS;
    }
    // Read once, so all files of a scan are measured against the same moment.
    const int64_t i64Now = NowSeconds();
    char szPattern[OS_PATH_SIZE];
    if (!ListsPath(szPattern, sizeof(szPattern), "*.events", false))
    {
        return OS_STS_SUCCESS;
    }
    OsFileInfo osfileinfo;
    memset(&osfileinfo, 0, sizeof(osfileinfo));
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
    {
        if (osfileinfo.eosfiletype != OS_FILETYPE_FILE)
        {
            continue;
        }
        const int64_t i64Modified = FileTime(osfileinfo.szFullPath);
        // Only files modified within the last 3 seconds count as fresh presses. At 100, a file
        // from 96 gives 99 and is skipped, while one from 97 gives 100 and is read. A modification
        // time in the future also passes.
        if (i64Modified + 3 < i64Now)
        {
            continue;
        }
        char *psz = nullptr;
        uint64_t u64 = 0;
        if (OsFileReadFile(osfileinfo.szFullPath, &psz, true, 0, &u64, 3000) != OS_STS_SUCCESS || !psz)
        {
            if (psz)
            {
                OSMEMFREE(psz);
            }
            continue;
        }
        // One press, one start: a file already acted on with this content and time is not acted on again.
        const uint16_t u16 = OsMemChecksum(psz, (int32_t)u64);
        bool blSeen = false;
        // Lookup and update happen under one lock, so two notifications arriving together can't
        // both take the same press for a new one.
        OsSyncSpinLock(&p->lockEventsSeen);
        COsMonitorImpl::EventsSeen *pseenFree = nullptr;
        for (COsMonitorImpl::EventsSeen &seen : p->aeventsseen)
        {
            if (!strcmp(seen.szName, osfileinfo.szName))
            {
                // Both values must match. The same content written again at a later time is a new
                // press, and so is different content within the same second. The comparison has to
                // come before the two assignments that overwrite the old values.
                blSeen = seen.u16Checksum == u16 && seen.tModified == i64Modified;
                seen.u16Checksum = u16;
                seen.tModified = i64Modified;
                // A free slot may have been noted before the name was found. Forgetting it
                // prevents a second record for the same file.
                pseenFree = nullptr;
                break;
            }
            if (!seen.szName[0] && !pseenFree)
            {
                pseenFree = &seen;
            }
        }
        // A slot is left here only when no record carries this name, which makes this the first
        // sighting of the file.
        if (pseenFree && !blSeen)
        {
            SStrNcpy(pseenFree->szName, sizeof(pseenFree->szName), osfileinfo.szName, sizeof(pseenFree->szName) - 1);
            pseenFree->u16Checksum = u16;
            pseenFree->tModified = i64Modified;
        }
        OsSyncSpinUnlock(&p->lockEventsSeen);
        COsJson osjson;
        char szProgram[512] = "";
        // The tests run left to right, so a press already seen isn't parsed at all. The press was
        // recorded above before parsing, so a file without a program is remembered as well.
        if (!blSeen && osjson.Load(psz) && osjson.Get("program", szProgram, sizeof(szProgram)) && szProgram[0])
        {
            // Both files must pass the check, since the events file chooses the program and the
            // program is what runs.
            if (OsMonitorTrustedFile(osfileinfo.szFullPath) && OsMonitorTrustedFile(szProgram))
            {
                COsThread osthread;
                // A failed start is only logged. The press is already in the seen table, so
                // another notification for the same content and time does not try again.
                if (osthread.Spawn(0x20A, szProgram, szProgram, nullptr) != OS_STS_SUCCESS)
                {
                    OSLOG(1, "usbpnp>>> Spawn failed: %s", szProgram);
                }
            }
            else
            {
                OSLOG(1, "usbpnp>>> not starting an untrusted program...<%s> <%s>", osfileinfo.szFullPath, szProgram);
            }
        }
        OSMEMFREE(psz);
    }
    OsFileFindClose(&osfileinfo);
    return OS_STS_SUCCESS;
}
