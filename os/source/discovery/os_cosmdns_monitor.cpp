// The mDNS monitor: its querier loop, the surprise-removal re-queries, the
// device list upkeep and "net.list".
#include "os_cosmdns_monitor.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosdnsresolver.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmdnsimpl.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosmdns_monitordata.h"

namespace
{
// Limit on how long a device may stay silent, in the units of OsDnsNow(). LogRecordResources drops
// a device once its last sighting is more than this far back.
const int64_t s_tSilence = 130;

// Deadlines inside Probe use the steady clock, so setting the system time neither delays nor
// hurries a deferred rebuild.
int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool LogOn()
{
    // The pointer is read once into a local, so the null test and the call use the same object.
    COsLog *poslog = g_poslog;
    return poslog && poslog->GetLevel() != 0;
}

// UpdateList takes a plain function, so the monitor travels as the untyped argument. It must be
// the COsDnsMonitor itself, as Rebuild passes it.
void AdapterTrampoline(void *a_pvArg, const OsSocketInfo *a_possocketinfo)
{
    ((COsDnsMonitor *)a_pvArg)->AdapterCallback(a_possocketinfo);
}

// The format must take exactly these eleven arguments in this order: a number, five strings, the
// ttl and last sighting as %u and %llu, a string and two numbers. Only one byte of each address is
// logged, enough to tell whether an address has arrived.
void DeviceLine(const char *a_szFormat, const OsUsbFind *a_posusbfind)
{
    OSLOG(OS_LOG_INFO, a_szFormat, a_posusbfind->lAdapterIndex, a_posusbfind->bListed ? "yes" : "no", a_posusbfind->szMdnsName,
          a_posusbfind->szService, a_posusbfind->szHostname, a_posusbfind->szTxt, (unsigned)a_posusbfind->lTtl,
          (unsigned long long)a_posusbfind->tMdnsSeen, a_posusbfind->szLockPortOut, (int)(a_posusbfind->ulIpv4 & 0xFF),
          (int)a_posusbfind->abIpv6[0]);
}

// Whether a device is complete enough to be announced.
bool Complete(const OsUsbFind *a_posusbfind)
{
    // The host name and the IPv6 address are not required. A device that has told only an IPv6
    // address is therefore held back until its IPv4 address comes.
    return a_posusbfind->szMdnsName[0] && a_posusbfind->szService[0] && a_posusbfind->szTxt[0] && a_posusbfind->lTtl != 0 &&
           a_posusbfind->tMdnsSeen != 0 && a_posusbfind->szLockPortOut[0] && a_posusbfind->ulIpv4 != 0;
}
} // namespace

// Construction cannot report failure, so an early return leaves a partly filled m_pdata.
// MonitorStart checks for the device list and the monitor thread before it runs anything.
COsDnsMonitor::COsDnsMonitor(COsDeviceList *a_posdevicelistInstalled, COsDeviceList *a_posdevicelistFilter)
    : m_pdata(new (std::nothrow) OsDnsMonitorData())
{
    if (!m_pdata)
    {
        OSLOG(OS_LOG_WARNING, "Nope nope nope...");
        return;
    }
    // Allocated with calloc, so the destructor must release it with free and not with delete. A
    // failure is only acted on further down, after the tool has been chosen.
    m_pdata->posdnscapturetable = (OsDnsCaptureTable *)calloc(1, sizeof(OsDnsCaptureTable));
    m_pdata->posdnsresolver = new (std::nothrow) COsDnsResolver();
    if (!m_pdata->posdnsresolver)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
    const int32_t i32UseDnsSd = OsDnsCfgLong(OS_CFGTAG_FORCEUSEDNSSD);
    // 0 and 2 both select the monitor's own querier (Probe). Other values, such as 1, select the
    // child engine (PopenData).
    m_pdata->blUseDnsSd = i32UseDnsSd != 0 && i32UseDnsSd != 2;
    // The browse tool of the child engine: VPL_DNSSDTOOL, else the DNS-SD
    // tool of the Windows folder when there is one, else avahi-browse. A tool
    // named dns-sd speaks the DNS-SD tool's line form.
    char szTool[512];
    OsCfgGetEnv("VPL_DNSSDTOOL", "", sizeof(szTool), szTool, true);
    if (!szTool[0])
    {
        OsCfgGetSpecialFolder(szTool, sizeof(szTool), OS_SPECIALFOLDER_WINDOWS);
        OsFilePathAppend(szTool, sizeof(szTool), "system32");
        OsFilePathAppend(szTool, sizeof(szTool), "dns-sd.exe");
        // The tool must be executable and not merely present, or the avahi-browse path is taken
        // instead.
        if (access(szTool, X_OK) != 0)
        {
            SStrCpy(szTool, sizeof(szTool), "/usr/bin/avahi-browse");
        }
    }
    SStrCpy(m_pdata->szTool, sizeof(m_pdata->szTool), szTool);
    // Only the part after the last slash counts, and only its first six characters. "dns-sd" and
    // "dns-sd.exe" both give the DNS-SD line form, while "/usr/bin/avahi-browse" does not.
    const char *szBase = strrchr(szTool, '/') ? strrchr(szTool, '/') + 1 : szTool;
    m_pdata->blWindowsForm = strncmp(szBase, "dns-sd", 6) == 0;
    if (!OsSocketInitializeStatic())
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> WSAStartup failed...");
        return;
    }
    // Messages are read by our own DNS reader: no DNS library to load.
    if (!m_pdata->posdnscapturetable)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    // Both lists are borrowed: neither MonitorStop nor the destructor deletes them, so they must
    // outlive the monitor.
    m_pdata->posdevicelistInstalled = a_posdevicelistInstalled;
    m_pdata->posdevicelistFilter = a_posdevicelistFilter;
    m_pdata->posdevicelist = new (std::nothrow) COsDeviceList();
    if (!m_pdata->posdevicelist)
    {
        OSLOG(OS_LOG_WARNING, "OsMemNew failed...");
    }
    m_pdata->posthreadMonitor = new (std::nothrow) COsThread();
    if (!m_pdata->posthreadMonitor)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
    // With surprise removals disabled, posthreadSurprise is not created, and MonitorStart takes
    // that as the sign to run the querier loop alone.
    if (OsDnsCfgLong(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS) != 0)
    {
        return;
    }
    m_pdata->posthreadSurprise = new (std::nothrow) COsThread();
    if (!m_pdata->posthreadSurprise)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

COsDnsMonitor::~COsDnsMonitor()
{
    if (!m_pdata)
    {
        return;
    }
    // The threads use the resolver and the capture table, so they must have ended before those are
    // released.
    MonitorStop();
    delete m_pdata->posdnsresolver;
    free(m_pdata->posdnscapturetable);
    delete m_pdata;
}

// Returns false for a missing name or a full table. The lock is needed because the querier loop
// and the query sender copy the table from other threads.
bool COsDnsMonitor::ServiceAdd(const char *a_szName)
{
    if (!m_pdata || !a_szName)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pdata->mutexServices);
    OsDnsServiceTable *p = &m_pdata->osdnsservicetable;
    if (p->u32Count >= OS_DNS_SERVICECOUNT)
    {
        return false;
    }
    // A name that does not fit its entry is refused whole.
    if (strlen(a_szName) >= OS_DNS_SERVICESIZE)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> service name too long...<%s>", a_szName);
        return true;
    }
    SStrCpy(p->aszName[p->u32Count++], OS_DNS_SERVICESIZE, a_szName);
    return true;
}

void COsDnsMonitor::ServiceClear()
{
    if (m_pdata)
    {
        std::lock_guard<std::mutex> lock(m_pdata->mutexServices);
        // Zeroing the table also sets u32Count back to 0, so the next ServiceAdd fills the first
        // entry.
        memset(&m_pdata->osdnsservicetable, 0, sizeof(m_pdata->osdnsservicetable));
    }
}

bool COsDnsMonitor::UseDnsSd()
{
    return m_pdata && m_pdata->blUseDnsSd;
}

// The monitor keeps ownership. The pointer is only good between MonitorStart and MonitorStop,
// which deletes the object.
COsDnsNics *COsDnsMonitor::GetNics()
{
    return m_pdata ? m_pdata->posdnsnics : nullptr;
}

// Prepares everything the threads read before starting them: callback, service table, adapters,
// record manager. It returns only when the started threads have reported in. False can also mean
// that the querier loop runs but the surprise thread could not start; MonitorStop cleans up in
// either case.
bool COsDnsMonitor::MonitorStart(const char *a_szServiceNames, OsDnsDeviceFunction a_pfnCallback, void *a_pvArg)
{
    if (!a_szServiceNames || !a_szServiceNames[0])
    {
        return false;
    }
    // A monitor whose construction stopped early has nothing to run.
    if (!m_pdata || !m_pdata->posdevicelist || !m_pdata->posthreadMonitor)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsMonitor::MonitorStart: not usable...");
        return false;
    }
    // Set before any thread starts, since the loop thread reads both without a lock.
    m_pdata->pfnCallback = a_pfnCallback;
    m_pdata->pvArg = a_pvArg;
    // The tokenizer writes into its buffer, so it works on a copy. The list of names is cut at 255
    // characters.
    char szNames[256];
    SStrNcpy(szNames, sizeof(szNames), a_szServiceNames, sizeof(szNames) - 1);
    ServiceClear();
    char *szContext = nullptr;
    for (const char *sz = SStrTok(szNames, ",", &szContext); sz; sz = SStrTok(nullptr, ",", &szContext))
    {
        if (sz[0])
        {
            ServiceAdd(sz);
        }
    }
    {
        // A list of nothing but commas or refused names leaves the table empty, and a monitor
        // without a service has nothing to ask for.
        std::lock_guard<std::mutex> lock(m_pdata->mutexServices);
        if (m_pdata->osdnsservicetable.u32Count == 0)
        {
            return false;
        }
    }
    m_pdata->posdnsnics = new (std::nothrow) COsDnsNics(m_pdata->posdevicelistFilter);
    if (!m_pdata->posdnsnics)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    m_pdata->posdnsrecordmgr = new (std::nothrow) COsDnsRecordMgr();
    // Not fatal: LogRecordResources tests for the record manager and does without it.
    if (!m_pdata->posdnsrecordmgr)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMewNew failed...");
    }
    if (!m_pdata->posdnsnics->UpdateList(nullptr, nullptr, nullptr))
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> UpdateList says it didn't write a nic.list file, which is odd, but we'll keep going...");
    }
    // A change between the first list and the notifications' start would go
    // unseen until the next one: the loop rebuilds once when it may.
    if (m_pdata->posdnsnics->NotifyStart())
    {
        // The wake code waits for Probe's first Read, whose UPDATE branch then calls
        // Rebuild(true). With no earlier gated rebuild, the five second gate lets it through.
        m_pdata->posdnsnics->Cancel(OSDNS_CANCEL_UPDATE);
    }
    if (m_pdata->posthreadMonitor->Start("dnsmonitor", MonitorThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
        return false;
    }
    // Probe sets this flag as its very first step, so the wait covers the thread's start and not
    // its work.
    while (!m_pdata->i32MonitorStarted.load())
    {
        sched_yield();
    }
    // The surprise thread belongs to the monitor's own querier. With the child engine its object
    // stays unstarted until MonitorStop deletes it.
    if (m_pdata->blUseDnsSd || !m_pdata->posthreadSurprise)
    {
        return true;
    }
    if (m_pdata->posthreadSurprise->Start("dnssurpriseremovalmonitor", SurpriseThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
        return false;
    }
    while (!m_pdata->i32SurpriseStarted.load())
    {
        sched_yield();
    }
    return true;
}

// Tears down in order of use: first the threads, then the objects they work on. Each pointer is
// set to null, so the destructor may call this again after the owner did. As the device list and
// the monitor thread are gone afterwards, a later MonitorStart refuses to run.
void COsDnsMonitor::MonitorStop()
{
    if (!m_pdata)
    {
        return;
    }
    OSLOG(OS_LOG_INFO, "COsDnsMonitor::MonitorStop begin...");
    // The surprise thread goes first because it queries through posdnsnics and walks
    // posdevicelist, both deleted below.
    delete m_pdata->posthreadSurprise;
    m_pdata->posthreadSurprise = nullptr;
    // The child engine's read ends; the engine then stops its reader.
    if (m_pdata->posthreadBrowse)
    {
        m_pdata->posthreadBrowse->SpawnCancel();
    }
    if (m_pdata->posdnsnics)
    {
        // Stop is handed the monitor thread, so that object must still exist here and is deleted
        // only afterwards.
        m_pdata->posdnsnics->Stop(m_pdata->posthreadMonitor);
    }
    if (m_pdata->posthreadBrowse)
    {
        m_pdata->posthreadBrowse->SpawnKill(1000);
        delete m_pdata->posthreadBrowse;
        m_pdata->posthreadBrowse = nullptr;
    }
    delete m_pdata->posthreadMonitor;
    m_pdata->posthreadMonitor = nullptr;
    delete m_pdata->posdnsnics;
    m_pdata->posdnsnics = nullptr;
    delete m_pdata->posdevicelist;
    m_pdata->posdevicelist = nullptr;
    delete m_pdata->posdnsrecordmgr;
    m_pdata->posdnsrecordmgr = nullptr;
    OSLOG(OS_LOG_INFO, "COsDnsMonitor::MonitorStop end...");
}

// The thread's argument is the monitor that MonitorStart passed as this. The engine is chosen
// once, for the whole life of the thread.
uint32_t COsDnsMonitor::MonitorThread(COsThread *a_posthread)
{
    COsDnsMonitor *posdnsmonitor = (COsDnsMonitor *)a_posthread->GetArg();
    if (posdnsmonitor->m_pdata->blUseDnsSd)
    {
        posdnsmonitor->PopenData();
    }
    else
    {
        posdnsmonitor->Probe();
    }
    return 0;
}

uint32_t COsDnsMonitor::SurpriseThread(COsThread *a_posthread)
{
    ((COsDnsMonitor *)a_posthread->GetArg())->SurpriseRemoval(a_posthread);
    return 0;
}

void COsDnsMonitor::RewriteNetList()
{
    // Callers have released the device list's lock by the time they come here; keep it so when
    // adding a call inside a walk.
    COsDeviceList::UpdateFile("net.list", m_pdata->posdevicelist, nullptr, m_pdata->posdnsresolver, nullptr, false, false, __FILE__, __LINE__);
}

// Devices with a fixed address need not be discovered, so they are copied from the installed list
// into the monitor's own list before the first message is read. The callback is not called for
// them.
void COsDnsMonitor::SeedStatic()
{
    COsDeviceList *posdevicelistInstalled = m_pdata->posdevicelistInstalled;
    if (!posdevicelistInstalled)
    {
        return;
    }
    bool blAppended = false;
    for (OsUsbFind *posusbfind = posdevicelistInstalled->LinkGetFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, true); posusbfind;
         posusbfind = posdevicelistInstalled->LinkGetNext(posusbfind))
    {
        if (posusbfind->eosusbwire != OS_USBPIPE_STATICIP)
        {
            continue;
        }
        // Without memory for the copy only this device is left out; the walk goes on.
        OsUsbFind *posusbfindCopy = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
        if (!posusbfindCopy)
        {
            continue;
        }
        *posusbfindCopy = *posusbfind;
        if (m_pdata->posdevicelistFilter)
        {
            for (OsUsbFind *posusbfindFilter = m_pdata->posdevicelistFilter->LinkGetFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, true);
                 posusbfindFilter; posusbfindFilter = m_pdata->posdevicelistFilter->LinkGetNext(posusbfindFilter))
            {
                // Entries are matched by the two ids alone, and the first match ends the search,
                // so later filter entries with the same ids have no effect.
                if (posusbfindFilter->eosusbwire == OS_USBPIPE_STATICIP && posusbfindFilter->lVid == posusbfind->lVid &&
                    posusbfindFilter->lPid == posusbfind->lPid)
                {
                    OsUsbFindCopy(posusbfindCopy, posusbfindFilter);
                    break;
                }
            }
            m_pdata->posdevicelistFilter->LinkUnlock();
        }
        // Being marked as listed already keeps the announcing pass of LogRecordResources from
        // reporting the device as new.
        posusbfindCopy->bListed = 1;
        posusbfindCopy->bFound = 1;
        // The largest 32-bit value, so that the goodbye test (a ttl of 0) does not match this
        // device.
        posusbfindCopy->lTtl = 0x7fffffff;
        if (m_pdata->posdevicelist->LinkCreate(posusbfindCopy))
        {
            blAppended = true;
        }
        else
        {
            OSLOG(OS_LOG_ERROR, "COsDeviceList::LinkCreate failed...");
        }
        // The list holds its own copy, so the temporary record is freed whether LinkCreate worked
        // or not.
        free(posusbfindCopy);
    }
    posdevicelistInstalled->LinkUnlock();
    if (blAppended)
    {
        RewriteNetList();
    }
}

// Returns -1 when the rebuild was done, else the milliseconds until it may be tried again. The
// caller must keep that time, as nothing is remembered here. a_blGate adds the monitor's own five
// second spacing to the wait that OsDnsRebuildWait asks for.
int32_t COsDnsMonitor::Rebuild(bool a_blGate)
{
    const int64_t tNow = OsDnsNow();
    // A change told within 5 seconds of the last rebuild is not dropped: the
    // loop's next wait ends when the rebuild is due, and its time-out asks for it.
    int64_t tWait = OsDnsRebuildWait(tNow);
    // INT64_MIN stands for no gated rebuild so far and is tested first, because subtracting it
    // would overflow. With the last rebuild at 100 and now 103, the difference 3 is not above 5,
    // so the wait is at least 6 - 3 = 3; at 106 the gate is open.
    if (a_blGate && m_pdata->tLastRebuild != INT64_MIN && !(tNow - m_pdata->tLastRebuild > 5))
    {
        tWait = std::max<int64_t>(tWait, 6 - (tNow - m_pdata->tLastRebuild));
    }
    if (tWait > 0)
    {
        // Capped at 6 seconds before the conversion, so the result is at most 6000 and fits the
        // 32-bit return value.
        return (int32_t)std::min<int64_t>(tWait, 6) * 1000;
    }
    bool blChanged = false;
    // Adapters are reported back through AdapterTrampoline to AdapterCallback, which removes their
    // devices, while this call is still running.
    m_pdata->posdnsnics->UpdateList(&blChanged, AdapterTrampoline, this);
    if (blChanged)
    {
        // One query goes out at once; the configured one, with its repeats and delays, follows for
        // devices that missed it.
        MonitorServiceQuery(2, 1, 0);
        if (MonitorServiceQuery(OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC), OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT),
                                OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY)) == OS_STS_OFFLINE)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
        }
    }
    // An ungated rebuild, as after an SSID scan request, leaves the time alone and so does not
    // hold back the next ordinary update.
    if (a_blGate)
    {
        m_pdata->tLastRebuild = tNow;
    }
    return -1;
}

// The querier loop. Each pass waits in Read and then either handles a batch of messages or acts on
// the wake code. Two times limit the wait: i32Timeout, good for one Read, and i64RebuildAtMs,
// which lasts until the deferred rebuild is done.
void COsDnsMonitor::Probe()
{
    m_pdata->i32MonitorStarted.store(1);
    COsDnsNics *posdnsnics = m_pdata->posdnsnics;
    SeedStatic();
    COsLnk *poslnkMessages = new (std::nothrow) COsLnk(sizeof(OsDnsMessage), 64, nullptr);
    if (!poslnkMessages)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    int32_t i32Timeout = -1;
    int64_t i64RebuildAtMs = 0;
    bool blEnd = false;
    while (!blEnd)
    {
        // With logging off, each pass first pauses for the configured throttle time, which also
        // lets messages gather into larger batches.
        if (!LogOn())
        {
            m_pdata->posthreadMonitor->Wait(OsDnsCfgLong(OS_CFGTAG_FORCEVTTHROTTLE), __FILE__, __LINE__);
        }
        // A deferred rebuild keeps its time through the messages that come meanwhile.
        int32_t i32Wait = i32Timeout;
        // 0 means that no rebuild is pending. With the deadline at 13000 and the clock at 11500,
        // 1500 ms are left: a time-out of -1 becomes 1500 and one of 1000 stays. A deadline
        // already past gives 0, so Read does not wait.
        if (i64RebuildAtMs != 0)
        {
            const int32_t i32Left = (int32_t)std::max<int64_t>(0, i64RebuildAtMs - SteadyMs());
            i32Wait = i32Wait < 0 ? i32Left : std::min(i32Wait, i32Left);
        }
        const bool blMessages = posdnsnics->Read(poslnkMessages, i32Wait);
        // The time-out set by an SSID scan request serves one Read only, whatever that Read
        // brings.
        i32Timeout = -1;
        if (blMessages)
        {
            for (OsDnsMessage *p = (OsDnsMessage *)poslnkMessages->GetFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, true, false); p;
                 p = (OsDnsMessage *)poslnkMessages->GetNext(p))
            {
                // A message lies either in its own heap block or in the link's built-in buffer;
                // pbData tells which.
                const uint8_t *pb = p->pbData ? p->pbData : p->abData;
                // An exit request stops the handling but not the walk, since the remaining
                // messages may still own heap blocks that must be freed.
                if (!blEnd && posdnsnics->GetWakeCode() == OSDNS_CANCEL_EXIT)
                {
                    blEnd = true;
                }
                // The owner may change the table meanwhile: each message is filtered by a copy.
                OsDnsServiceTable osdnsservicetable;
                {
                    std::lock_guard<std::mutex> lock(m_pdata->mutexServices);
                    osdnsservicetable = m_pdata->osdnsservicetable;
                }
                // The filter fills the shared capture table from this message. LogRecordResources
                // must read it before the next message is filtered.
                if (!blEnd && OsDnsFilterResourceRecords(m_pdata->posdnscapturetable, &osdnsservicetable, &p->osdnsadapter, pb, p->u32Length,
                                                          m_pdata->posdevicelist))
                {
                    // Asked again after the filtering, so that a stop requested meanwhile does not
                    // lead to further device callbacks.
                    blEnd = posdnsnics->GetWakeCode() == OSDNS_CANCEL_EXIT;
                    if (!blEnd)
                    {
                        LogRecordResources(&p->osdnsadapter, pb, p->u32Length, &osdnsservicetable);
                    }
                }
                if (p->pbData)
                {
                    // The link does not free this block when it is removed, so it is released here
                    // and the pointer cleared.
                    OSMEMFREE(p->pbData);
                    p->pbData = nullptr;
                }
            }
            poslnkMessages->Unlock();
            poslnkMessages->Remove(nullptr, true, true);
            if (blEnd)
            {
                OSLOG(OS_LOG_INFO, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            }
            // Apart from exit, wake codes are acted on only in a pass that brought no messages.
            continue;
        }
        switch (posdnsnics->GetWakeCode())
        {
        case OSDNS_CANCEL_UPDATE:
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...");
            // Reset before the rebuild: in the other order, a change told while the rebuild runs
            // would be wiped out with the old request.
            posdnsnics->ResetWakeEvent();
            const int32_t i32Defer = Rebuild(true);
            // A finished rebuild (-1) clears the deadline. A deferred one sets it, so the Read
            // that runs out at that time leads back to this branch.
            i64RebuildAtMs = i32Defer < 0 ? 0 : SteadyMs() + i32Defer;
            break;
        }
        case OSDNS_CANCEL_SCANSSID:
            OSLOG(OS_LOG_INFO, "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...");
            posdnsnics->ResetWakeEvent();
            // The setting is in seconds, while Read waits in milliseconds.
            i32Timeout = OsDnsCfgLong(OS_CFGTAG_FORCENETSCANSSIDTRIGGER) * 1000;
            if (const int32_t i32Defer = Rebuild(false); i32Defer >= 0)
            {
                // Another rebuild was too recent: this one follows when it is due.
                i64RebuildAtMs = SteadyMs() + i32Defer;
            }
            posdnsnics->NicsScanSsid(nullptr, nullptr, m_pdata->posthreadMonitor);
            break;
        case OSDNS_CANCEL_EXIT:
            OSLOG(OS_LOG_INFO, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            blEnd = true;
            break;
        default:
            // Woken without a request (an interrupted wait): wait again.
            break;
        }
    }
    OSLOG(OS_LOG_INFO, "mem>>> addr:%p delete-object", (void *)poslnkMessages);
    delete poslnkMessages;
}

// Works in three passes: the captured records are merged into the device list, devices that are
// gone are removed and reported, and devices that have become complete are announced. Runs on the
// loop thread. The raw message serves only the console trace at the end.
void COsDnsMonitor::LogRecordResources(const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                                       const OsDnsServiceTable *a_posdnsservicetable)
{
    COsDeviceList *posdevicelist = m_pdata->posdevicelist;
    OsDnsCaptureTable *posdnscapturetable = m_pdata->posdnscapturetable;
    // Remembers the latest details of each interface that delivered a message; the announcing pass
    // looks them up by the device's own interface index.
    m_pdata->mapAdapter[a_posdnsadapter->lInterfaceIndex] = *a_posdnsadapter;
    const int64_t tNow = OsDnsNow();
    const int32_t lCountdown = OsDnsCfgLong(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN);
    // One scratch record serves all three passes. Callbacks are given this copy, so what they
    // write into it does not reach the list.
    OsUsbFind *posusbfind = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
    if (!posusbfind)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return;
    }
    for (uint32_t u32 = 0; u32 < posdnscapturetable->u32Count; u32++)
    {
        const OsDnsRecord *posdnsrecord = &posdnscapturetable->aosdnsrecord[u32];
        // Records of this type stay in the table but take no part in the merge.
        if (posdnsrecord->wType == OS_DNSTYPE_DROPPED)
        {
            continue;
        }
        OsDnsRecordToFind(posdnsrecord, posusbfind, tNow);
        OsDnsAddServiceRecord(posdevicelist, posdnsrecord->wType, posusbfind, lCountdown);
    }
    if (m_pdata->posdnsrecordmgr)
    {
        // Only the update is wanted here. The call returns with the manager locked, so the unlock
        // must follow directly.
        m_pdata->posdnsrecordmgr->UpdateAndLock1(nullptr, true, false);
        m_pdata->posdnsrecordmgr->Unlock();
    }
    bool blCalled = false;
    bool blRemoved = false;
    // Devices that said goodbye or have been silent too long.
    OsUsbFind *p = posdevicelist->LinkGetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true);
    while (p)
    {
        // A ttl of 0 removes at once. The silence test skips devices never seen on mDNS (time 0);
        // one last seen at 1000 is still kept at 1130 and goes at 1131.
        if (!(p->lTtl == 0 || (p->tMdnsSeen != 0 && p->tMdnsSeen + s_tSilence < tNow)))
        {
            p = posdevicelist->LinkGetNext(p);
            continue;
        }
        p->lTtl = 0;
        DeviceLine("usbpnp>>> mdnsremove: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d", p);
        if (m_pdata->pfnCallback)
        {
            *posusbfind = *p;
            posusbfind->eosusbpnp = OS_USBPNP_REMOVED;
            // The callback runs while the device list is locked, here and in the announcing pass,
            // so a slow callback holds up every other user of the list.
            m_pdata->pfnCallback(posusbfind, m_pdata->pvArg);
            blCalled = true;
            blRemoved = true;
        }
        // The exact record goes, not the first one that matches it by ids.
        OsUsbFind *pNext = posdevicelist->LinkGetNext(p);
        (void)pNext;
        posdevicelist->LinkRemoveItem(p);
        // The removed record may no longer be used to step on, so the walk starts again from the
        // front. The last argument is false because the lock is already held.
        p = posdevicelist->LinkGetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, false);
    }
    posdevicelist->LinkUnlock();
    if (blRemoved)
    {
        DumpAndUpdate(true);
    }
    // Devices complete now are announced once.
    const bool blTrace = OsDnsMdnsTrace();
    for (p = posdevicelist->LinkGetFirst("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
    {
        if (blTrace)
        {
            DeviceLine("usbpnp>>> mdnstest: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d", p);
        }
        // bListed makes the announcement happen once; an incomplete device is looked at again with
        // the next message.
        if (p->bListed || !Complete(p))
        {
            continue;
        }
        // The interface fields of the device's own interface (the message may
        // have come in on another one).
        auto it = m_pdata->mapAdapter.find(p->lAdapterIndex);
        // If that interface has not delivered a message yet, the adapter of the present message is
        // used.
        const OsDnsAdapter *posdnsadapter = it != m_pdata->mapAdapter.end() ? &it->second : a_posdnsadapter;
        p->eosusbwire = posdnsadapter->eosusbwire;
        SStrCpy(p->szNicGuid, sizeof(p->szNicGuid), posdnsadapter->szGuid);
        p->osusbssid = posdnsadapter->osusbssid;
        if (m_pdata->posdevicelistInstalled)
        {
            OsUsbFind *posusbfindInstalled =
                m_pdata->posdevicelistInstalled->FindDevice("COsDnsMonitor::LogRecordResources", __FILE__, __LINE__, p, false, false);
            if (posusbfindInstalled)
            {
                *posusbfind = *posusbfindInstalled;
                // These three texts are emptied in the scratch copy, so the installed entry's
                // values for them cannot replace what the device itself reported.
                posusbfind->szDeviceFriendlyName[0] = 0;
                posusbfind->szMfg[0] = 0;
                posusbfind->szMdl[0] = 0;
                OsUsbFindCopy(p, posusbfind);
            }
            // FindDevice leaves the installed list locked whether or not it found the device, so
            // the unlock stands outside the test.
            m_pdata->posdevicelistInstalled->LinkUnlock();
        }
        // Set before the copy is made, so the callback already sees the device as listed. It is
        // set without a callback too.
        p->bListed = 1;
        if (m_pdata->pfnCallback)
        {
            *posusbfind = *p;
            m_pdata->pfnCallback(posusbfind, m_pdata->pvArg);
            blCalled = true;
        }
    }
    posdevicelist->LinkUnlock();
    if (blCalled)
    {
        Dump();
    }
    // Written for each message that gets here, even without an arrival or removal, as the merge
    // may have changed fields of a known device.
    RewriteNetList();
    free(posusbfind);
    if (blCalled)
    {
        time_t t = time(nullptr);
        struct tm tmLocal;
        // The reentrant form writes to a local structure, since other threads may be converting
        // times too.
        if (!localtime_r(&t, &tmLocal))
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> localtime failed...");
            return;
        }
        if (OsDnsGetConsoleTrace())
        {
            OsDnsConsoleTrace(stdout, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, a_pbMessage, a_u32Length, a_posdnsservicetable,
                              posdnscapturetable);
        }
    }
}

// Reports and removes the devices of one interface. It is called from inside UpdateList during
// Rebuild, so it runs on the loop thread.
void COsDnsMonitor::AdapterCallback(const OsSocketInfo *a_possocketinfo)
{
    if (!m_pdata || !m_pdata->posdevicelist || !a_possocketinfo)
    {
        return;
    }
    const int32_t lIndex = a_possocketinfo->osdnsadapter.lInterfaceIndex;
    COsDeviceList *posdevicelist = m_pdata->posdevicelist;
    // Without this memory the devices are still removed; only the callback is left out.
    OsUsbFind *posusbfind = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
    OsUsbFind *p = posdevicelist->LinkGetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, true);
    // Index 0 ends the walk before it begins, so devices that have no interface index are not
    // swept away.
    while (p && lIndex != 0)
    {
        if (p->lAdapterIndex != lIndex)
        {
            p = posdevicelist->LinkGetNext(p);
            continue;
        }
        OSLOG(OS_LOG_INFO, "usbpnp>>> device removal (network dropped)...<%s> <%s>", p->szDeviceFriendlyName, p->szHostname);
        if (m_pdata->pfnCallback && posusbfind)
        {
            *posusbfind = *p;
            posusbfind->eosusbpnp = OS_USBPNP_REMOVED;
            posusbfind->lTtl = 0;
            m_pdata->pfnCallback(posusbfind, m_pdata->pvArg);
        }
        posdevicelist->LinkRemoveItem(p);
        // As in LogRecordResources, a removal restarts the walk with the lock still held.
        p = posdevicelist->LinkGetFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, false);
    }
    posdevicelist->LinkUnlock();
    free(posusbfind);
    Dump();
    RewriteNetList();
}

// Body of the surprise thread. Each round waits, marks the devices that should answer, and sends a
// query; the answers arrive in Probe on the other thread. No device is removed here.
void COsDnsMonitor::SurpriseRemoval(COsThread *a_posthread)
{
    const int32_t i32Wait = OsDnsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT);
    const int32_t i32Retry = OsDnsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALRETRY);
    const int32_t i32Timeout = OsDnsCfgLong(OS_CFGTAG_FORCENETSURPRISEREMOVALTIMEOUT);
    // Very short time-outs get ten waits whatever the retry setting: 5 ms gives 10 x 5 = 50 ms.
    // With 2000 ms and a retry of 0, there is one wait of 2000 ms.
    const int32_t i32Sleeps = i32Timeout < 10 ? 10 : (i32Retry < 1 ? 1 : i32Retry);
    m_pdata->i32SurpriseStarted.store(1);
    if (MonitorServiceQuery(2, 1, 0) == OS_STS_OFFLINE)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
    }
    if (!m_pdata->posdnsnics)
    {
        return;
    }
    // Used when no fixed wait is configured. The first seven waits add up to 127 seconds, and from
    // then on it is 96 seconds each time, still below the silence limit of 130.
    static const int32_t s_ai32Backoff[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000};
    size_t sizetStep = 0;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        int32_t i32Ms;
        if (i32Wait != 0)
        {
            i32Ms = i32Wait;
            sizetStep = 0;
        }
        else
        {
            i32Ms = s_ai32Backoff[sizetStep];
            // Stops at the last entry instead of running past the end of the table.
            sizetStep = sizetStep + 1 < sizeof(s_ai32Backoff) / sizeof(s_ai32Backoff[0]) ? sizetStep + 1 : sizetStep;
        }
        if (OsDnsMdnsTrace())
        {
            OSLOG(OS_LOG_INFO, "usbpbp>>> ***************************");
            OSLOG(OS_LOG_INFO, "usbpbp>>> wait %d", i32Ms);
        }
        a_posthread->Wait(i32Ms, __FILE__, __LINE__);
        // A stop request can end the wait early, so the state is checked before the list is
        // touched.
        if (a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            return;
        }
        bool blMarked = false;
        for (OsUsbFind *p = m_pdata->posdevicelist->LinkGetFirst("COsDnsMonitor::SurpriseRemoval", __FILE__, __LINE__, true); p;
             p = m_pdata->posdevicelist->LinkGetNext(p))
        {
            if (a_posthread->GetState() != OS_THREADSTATE_RUN)
            {
                // Leaving from inside the walk must release the list, or the other thread would
                // block on it.
                m_pdata->posdevicelist->LinkUnlock();
                return;
            }
            // Devices with a fixed address are not expected to answer mDNS queries. If the list
            // holds nothing else, no query is sent.
            if (p->eosusbwire != OS_USBPIPE_STATICIP)
            {
                p->bSurpriseRemoval = 1;
                blMarked = true;
            }
        }
        m_pdata->posdevicelist->LinkUnlock();
        if (blMarked)
        {
            if (MonitorServiceQuery(OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYPING), OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT),
                                    OsDnsCfgLong(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY)) == OS_STS_OFFLINE)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
            }
            for (int32_t i32 = 0; i32 < i32Sleeps; i32++)
            {
                // Success means the wait was ended from outside rather than running out, and is
                // taken as a request to stop.
                if (a_posthread->Wait(i32Timeout, __FILE__, __LINE__) == OS_STS_SUCCESS || a_posthread->GetState() != OS_THREADSTATE_RUN)
                {
                    return;
                }
            }
        }
        if (!m_pdata->posdnsnics)
        {
            return;
        }
    }
}

// Sends the query for all services in one or both forms, chosen by the bits 2 and 1 of the flags.
// Flags 3, count 2 and delay 250 send form 2, pause 250 ms, form 2, then form 1, pause, form 1;
// there is no pause between the forms. Without services or adapters it fails.
EOSSTS COsDnsMonitor::MonitorServiceQuery(int32_t a_i32Flags, int32_t a_i32Count, int32_t a_i32DelayMs)
{
    if (!m_pdata)
    {
        return OS_STS_FAILURE;
    }
    OsDnsServiceTable osdnsservicetable;
    {
        // Works on a copy, so the lock is not held through the sends and pauses below.
        std::lock_guard<std::mutex> lock(m_pdata->mutexServices);
        osdnsservicetable = m_pdata->osdnsservicetable;
    }
    if (osdnsservicetable.u32Count == 0)
    {
        return OS_STS_FAILURE;
    }
    COsDnsNics *posdnsnics = m_pdata->posdnsnics;
    if (!posdnsnics)
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    for (const int32_t i32Form : {2, 1})
    {
        if (!(a_i32Flags & i32Form))
        {
            continue;
        }
        for (int32_t i32 = 0; i32 < a_i32Count; i32++)
        {
            if (i32 > 0 && a_i32DelayMs > 0)
            {
                OsSleep(a_i32DelayMs, __FILE__, __LINE__);
            }
            uint32_t u32Length = 0;
            uint8_t *pb = OsDnsBuildQuery(&osdnsservicetable, i32Form == 2, &u32Length);
            if (!pb)
            {
                // Nothing can be sent without a message; the next query tries again.
                OSLOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery: no message...");
                continue;
            }
            if (posdnsnics->Write(pb, u32Length, i32Form == 2) == OS_STS_OFFLINE)
            {
                // Remembered to the end: later successful writes do not hide a lost socket, and
                // the remaining queries are still sent.
                eossts = OS_STS_OFFLINE;
            }
            OsDnsFreeMessage(&pb);
        }
    }
    return eossts;
}

// Copies the device list under its lock and hands the copy to the caller, who must delete it. Null
// means no devices as well as no monitor or no memory. If a copy fails midway, the devices copied
// so far are returned.
COsDeviceList *COsDnsMonitor::CacheGetSnapshot()
{
    if (!m_pdata || !m_pdata->posdevicelist)
    {
        return nullptr;
    }
    COsDeviceList *posdevicelistSnapshot = nullptr;
    for (OsUsbFind *p = m_pdata->posdevicelist->LinkGetFirst("COsDnsMonitor::CacheGetSnapshot", __FILE__, __LINE__, true); p;
         p = m_pdata->posdevicelist->LinkGetNext(p))
    {
        // Created at the first device, which is why an empty list yields null and not an empty
        // snapshot.
        if (!posdevicelistSnapshot)
        {
            posdevicelistSnapshot = new (std::nothrow) COsDeviceList();
            if (!posdevicelistSnapshot)
            {
                OSLOG(OS_LOG_WARNING, "OsMemNew failed...");
                break;
            }
        }
        if (!posdevicelistSnapshot->LinkCreate(p))
        {
            OSLOG(OS_LOG_WARNING, "LinkCreate failed...");
            break;
        }
    }
    m_pdata->posdevicelist->LinkUnlock();
    return posdevicelistSnapshot;
}

void COsDnsMonitor::Dump()
{
    // With logging off nothing would be written, so the list is not even locked.
    if (!m_pdata || !m_pdata->posdevicelist || !LogOn())
    {
        return;
    }
    OSLOG(OS_LOG_INFO, "usbpnp>>> mdns dmp *****************");
    for (OsUsbFind *p = m_pdata->posdevicelist->LinkGetFirst("COsDnsMonitor::Dump", __FILE__, __LINE__, true); p;
         p = m_pdata->posdevicelist->LinkGetNext(p))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> mdns dmp %s index=%u desc=%s %04x/%04x sn=%s %s", OsUsbWireName(p->eosusbwire), (unsigned)p->lAdapterIndex,
              p->szDescription, (unsigned)p->lVid, (unsigned)p->lPid, p->szNetSerialNumber, p->szDeviceFriendlyName);
    }
    m_pdata->posdevicelist->LinkUnlock();
}

void COsDnsMonitor::DumpAndUpdate(bool a_blRewrite)
{
    Dump();
    if (a_blRewrite && m_pdata && m_pdata->posdevicelist)
    {
        RewriteNetList();
    }
}

// Returns a 64 KB buffer that the caller must release with OSMEMFREE, or null on failure.
char *COsDnsMonitor::NicsGet()
{
    if (!m_pdata || !m_pdata->posdnsnics)
    {
        return nullptr;
    }
    char *sz = (char *)OSMEMALLOC(65536, "NicsGet");
    if (!sz)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    if (!m_pdata->posdnsnics->NicsGet(sz, 65536))
    {
        OSLOG(OS_LOG_ERROR, "NicsGet failed...");
        // On failure the buffer is still owned here and would be lost if not freed.
        OSMEMFREE(sz);
        return nullptr;
    }
    return sz;
}

bool COsDnsMonitor::NicsRevert(const char *a_szPath, const char *a_szRequest)
{
    return m_pdata && m_pdata->posdnsnics && m_pdata->posdnsnics->NicsRevert(a_szPath, a_szRequest);
}

bool COsDnsMonitor::NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread)
{
    return m_pdata && m_pdata->posdnsnics && m_pdata->posdnsnics->NicsScanSsid(a_szPath, a_szRequest, a_posthread);
}

// After a successful change both query forms go out at once, form 2 first, so devices are asked
// again without waiting for the next round of the surprise thread. The query results do not affect
// the return value, which tells only whether the setting was made.
bool COsDnsMonitor::NicsSet(const char *a_szPath, const char *a_szRequest)
{
    if (!m_pdata || !m_pdata->posdnsnics || !m_pdata->posdnsnics->NicsSet(a_szPath, a_szRequest))
    {
        return false;
    }
    MonitorServiceQuery(2, 1, 0);
    MonitorServiceQuery(1, 1, 0);
    return true;
}
