// The static-IP poller: probes of the static-IP filter entries, the web API's
// identification, the withdrawals behind better wires and the monitor's
// network entries.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os_coscfg.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_staticip.h"
#include "os_cosmonitorimpl.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_service.h"

namespace
{
// In order: the wait before the first pass, the period while setup runs, and the web port, where 0
// adds no port to the URL.
const OsStaticIpWaits s_osstaticipwaitsDefault = {10000, 5000, 0};
std::atomic<int32_t> s_i32FirstWaitMs{10000};
std::atomic<int32_t> s_i32SetupPeriodMs{5000};
std::atomic<int32_t> s_i32WebPort{0};

// Begin allocates the collection with this count, and Withdraw stops adding entries to it at the
// same count.
const uint32_t s_u32Collection = 16;

// A store without the setting gives the default, but no store at all gives 0. For the probe period
// that 0 means Begin takes the disabled path.
int32_t Number(uint32_t a_u32Tag, int32_t a_i32Default)
{
    // A missing store reads as 0, as the monitor's other settings do.
    if (!g_poscfg)
    {
        return 0;
    }
    const char *sz = g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag);
    return (sz && sz[0]) ? (int32_t)OsCfgStrToLong(sz) : a_i32Default;
}

int32_t PortOf(const char *a_szText)
{
    // Null, empty or non-numeric text gives 0. Reading stops at the first character that is not a
    // digit, so "80x" gives 80.
    return (a_szText && a_szText[0]) ? (int32_t)strtol(a_szText, nullptr, 10) : 0;
}

EOSSOCKETTLS SocketTls(int32_t a_i32Tls)
{
    // Any value other than on or try ends as no TLS.
    return a_i32Tls == OS_USBTLS_ON ? EOSSOCKETTLS_REQUIRED : a_i32Tls == OS_USBTLS_TRY ? EOSSOCKETTLS_TRY : EOSSOCKETTLS_NONE;
}

int64_t Now()
{
    return (int64_t)time(nullptr);
}
} // namespace

// Null restores all the defaults. Otherwise each value is checked by itself: {0, 200, 8080} gives
// a first wait of 10000, a setup period of 200 and port 8080, while a port of 65536 becomes 0.
void OsStaticIpSetWaits(const OsStaticIpWaits *a_posstaticipwaits)
{
    const OsStaticIpWaits w = a_posstaticipwaits ? *a_posstaticipwaits : s_osstaticipwaitsDefault;
    s_i32FirstWaitMs.store(w.i32FirstWaitMs > 0 ? w.i32FirstWaitMs : s_osstaticipwaitsDefault.i32FirstWaitMs);
    s_i32SetupPeriodMs.store(w.i32SetupPeriodMs > 0 ? w.i32SetupPeriodMs : s_osstaticipwaitsDefault.i32SetupPeriodMs);
    s_i32WebPort.store(w.i32WebPort > 0 && w.i32WebPort < 65536 ? w.i32WebPort : 0);
}

OsStaticIpWaits OsStaticIpGetWaits()
{
    return {s_i32FirstWaitMs.load(), s_i32SetupPeriodMs.load(), s_i32WebPort.load()};
}

// The two lists are borrowed: the destructor does not free them, so they must outlive the poller.
// The objects the poller owns are created in Begin, and until then they are null.
COsStaticIpPoller::COsStaticIpPoller(COsDeviceList *a_posdevicelistFilter, COsDeviceList *a_posdevicelistCache, OsStaticIpReport a_pfnReport,
                                     void *a_pvArg, bool a_blRewriteNetList)
    : m_posdevicelistFilter(a_posdevicelistFilter), m_posdevicelistCache(a_posdevicelistCache), m_posdevicelistWork(nullptr),
      m_pfnReport(a_pfnReport), m_pvArg(a_pvArg), m_blRewriteNetList(a_blRewriteNetList), m_possocket(nullptr), m_posjson(nullptr),
      m_posusbfindCollection(nullptr), m_i32Probe(0), m_i32Retries(0), m_i32RetryTimeout(0), m_i32StatusTimeout(30000), m_i32TlsLevel(1)
{
}

COsStaticIpPoller::~COsStaticIpPoller()
{
    OsMemDelete(m_posdevicelistWork);
    OsMemDelete(m_possocket);
    OsMemDelete(m_posjson);
    if (m_posusbfindCollection)
    {
        OSMEMFREE(m_posusbfindCollection);
    }
}

// Prepares the poller on its own thread. It returns 0 when there is something to poll, 1 when
// polling is disabled and 2 when an object or the filter list is lacking; Run makes passes only
// after 0.
int32_t COsStaticIpPoller::Begin()
{
    m_possocket = OsMemNew(COsSocket);
    m_posjson = OsMemNew(COsJson);
    m_posusbfindCollection = (OsUsbFind *)OSMEMALLOC(s_u32Collection * sizeof(OsUsbFind), "COsDnsMonitor::Staticip");
    if (!m_possocket || !m_posjson || !m_posusbfindCollection || !m_posdevicelistFilter)
    {
        OSLOG(OS_LOG_ERROR, "staticip>>> OsMemNew failed...");
        return 2;
    }
    m_i32Probe = Number(OS_CFGTAG_FORCENETSTATICIPPROBE, 15000);
    m_i32Retries = Number(OS_CFGTAG_FORCENETSTATICIPRETRIES, 3);
    m_i32RetryTimeout = Number(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, 1000);
    m_i32StatusTimeout = Number(OS_CFGTAG_FORCEAPISCANNERSTATUSTIMEOUT, 30000);
    m_i32TlsLevel = OsCfgGetTlsSecurityLevel();
    // With polling off nobody would ever find the static entries reachable, so they are marked
    // present in the filter list without a probe.
    if (m_i32Probe == 0)
    {
        OSLOG(OS_LOG_INFO, "staticip>>> disabled...");
        for (OsUsbFind *q = m_posdevicelistFilter->LinkGetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true); q;
             q = m_posdevicelistFilter->LinkGetNext(q))
        {
            if (q->eosusbwire == OS_USBPIPE_STATICIP)
            {
                q->bStaticipPresent = 1;
            }
        }
        // Each list walk in this class ends with LinkUnlock. A return added inside a walk would
        // have to unlock first.
        m_posdevicelistFilter->LinkUnlock();
        return 1;
    }
    OSLOG(OS_LOG_INFO, "staticip>>> enabled...");
    m_posdevicelistWork = OsMemNew(COsDeviceList);
    if (!m_posdevicelistWork)
    {
        // Without a working copy there is nothing to poll: the thread ends.
        OSLOG(OS_LOG_ERROR, "staticip>>> OsMemNew failed...");
        return 2;
    }
    // The poller works on its own list, so slow pings and web requests do not hold up users of the
    // filter list. Entries added to the filter list later are not picked up.
    for (OsUsbFind *q = m_posdevicelistFilter->LinkGetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true); q;
         q = m_posdevicelistFilter->LinkGetNext(q))
    {
        m_posdevicelistWork->LinkCreate(q);
    }
    m_posdevicelistFilter->LinkUnlock();
    return 0;
}

// The setting is read again for each pass, so a new period takes effect without a restart. Setting
// it to 0 while the poller runs does not stop it: the value read by Begin is used instead.
int32_t COsStaticIpPoller::Period()
{
    if (OsUsbIsSetupRunning(1, nullptr))
    {
        return s_i32SetupPeriodMs.load();
    }
    const int32_t i32 = Number(OS_CFGTAG_FORCENETSTATICIPPROBE, 15000);
    return i32 > 0 ? i32 : m_i32Probe;
}

// Level 0 gives http in both branches. At level 1 an entry set to try gets https in the first
// branch and http in the second. At level 2 the second branch gives https whatever the entry says,
// while the first still gives http for an entry set to off.
const char *COsStaticIpPoller::Scheme(int32_t a_i32TlsLevel, int32_t a_i32Tls, bool a_blM50First)
{
    if (a_blM50First)
    {
        return (a_i32TlsLevel != 0 && a_i32Tls != OS_USBTLS_OFF) ? "https" : "http";
    }
    return (a_i32TlsLevel == 2 || (a_i32TlsLevel != 0 && a_i32Tls == OS_USBTLS_ON)) ? "https" : "http";
}

// Accepts hexadecimal with or without the 0x prefix: "0x1A" and "1A" both give 26. Empty text,
// trailing characters as in "1AG", and values outside 1 to 0xFFFF as in "10000" give 0, which
// callers take as no id.
int32_t COsStaticIpPoller::HexId(const char *a_szText)
{
    char sz[16];
    SStrCpy(sz, sizeof(sz), a_szText);
    const char *p = (sz[0] == '0' && (sz[1] == 'x' || sz[1] == 'X')) ? sz + 2 : sz;
    char *pEnd = nullptr;
    const long l = strtol(p, &pEnd, 16);
    return (pEnd && pEnd != p && !*pEnd && l > 0 && l <= 0xFFFF) ? (int32_t)l : 0;
}

// Fetches a document and loads it into m_posjson, where Identify reads it. A true result needs a
// successful transfer, status 200, a body and JSON that loads.
bool COsStaticIpPoller::Request(const char *a_szScheme, const char *a_szAddress, const char *a_szPath, int32_t a_i32TimeoutMs)
{
    char szUrl[512];
    const int32_t i32Port = s_i32WebPort.load();
    char szPort[16] = "";
    if (i32Port)
    {
        snprintf(szPort, sizeof(szPort), ":%d", (int)i32Port);
    }
    // snprintf returns the length the full text would have had, so 512 or more means the URL was
    // cut off; it is then not requested.
    if (snprintf(szUrl, sizeof(szUrl), "%s://%s%s/%s", a_szScheme, a_szAddress, szPort, a_szPath) >= (int)sizeof(szUrl))
    {
        return false;
    }
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    int32_t i32Status = 0;
    const EOSSTS eossts = m_possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pu8, &u64, (uint32_t)a_i32TimeoutMs, nullptr, nullptr, &i32Status);
    bool blLoaded = false;
    if (eossts == OS_STS_SUCCESS && i32Status == 200 && pu8)
    {
        blLoaded = m_posjson->Load((const char *)pu8);
    }
    // The body can be set for a failed request or another status too, so it is released outside
    // the success branch.
    if (pu8)
    {
        OSMEMFREE(pu8);
    }
    return blLoaded;
}

bool COsStaticIpPoller::Identify(const OsUsbFind *a_posusbfind, const char *a_szAddress, int32_t *a_pi32Vid, int32_t *a_pi32Pid, char *a_szSerial,
                                 uint64_t a_u64SerialSize)
{
    *a_pi32Vid = 0;
    *a_pi32Pid = 0;
    // The outputs are cleared before the first exit, so a caller sees zeros and an empty serial
    // number rather than old values.
    a_szSerial[0] = 0;
    if (!m_possocket || !m_posjson || !a_szAddress || !a_szAddress[0])
    {
        return false;
    }
    char sz[256];
    const bool blM50 = !strcmp(a_posusbfind->szFolder, "vpl_m50net");
    // The settings request has a fixed limit of 1000 ms. For the vpl_m50net folder it yields only
    // the ids; the serial number is left to the status request below.
    if (Request(Scheme(m_i32TlsLevel, a_posusbfind->eosusbtls, blM50), a_szAddress, "api/config/settings", 1000))
    {
        // The size 16 matches the buffer in HexId, so the text is not shortened a second time
        // there.
        if (m_posjson->Get("SystemStatus.Vid", sz, 16))
        {
            *a_pi32Vid = HexId(sz);
        }
        if (m_posjson->Get("SystemStatus.Pid", sz, 16))
        {
            *a_pi32Pid = HexId(sz);
        }
        if (!blM50 && m_posjson->Get("SystemStatus.SerialNum", sz, 256))
        {
            SStrCpy(a_szSerial, a_u64SerialSize, sz);
        }
    }
    // This request passes false for the scheme choice, so one entry may use two schemes: at level
    // 1 with try, https for the settings and http for the status. It also runs when the settings
    // request failed.
    if (blM50 && Request(Scheme(m_i32TlsLevel, a_posusbfind->eosusbtls, false), a_szAddress, "api/scanner/status", m_i32StatusTimeout))
    {
        // The status only fills ids that the settings did not give; an id already found is kept.
        if (!*a_pi32Vid && m_posjson->Get("Status.Vid", sz, 16))
        {
            *a_pi32Vid = HexId(sz);
        }
        if (!*a_pi32Pid && m_posjson->Get("Status.Pid", sz, 16))
        {
            *a_pi32Pid = HexId(sz);
        }
        if (m_posjson->Get("Status.SerialNum", sz, 256))
        {
            SStrCpy(a_szSerial, a_u64SerialSize, sz);
        }
    }
    return *a_pi32Vid && *a_pi32Pid && a_szSerial[0];
}

// Withdraws a static entry when another wire of the same folder stands before it in the cache
// list. With folder A listed as USB then static, the static entry goes; with folder B listed as
// static then USB, nothing happens. This relies on the entries of a folder standing next to each
// other.
void COsStaticIpPoller::Withdraw()
{
    if (!m_posdevicelistCache)
    {
        return;
    }
    uint32_t u32Collected = 0;
    const auto Collect = [&](const OsUsbFind *a_posusbfind) {
        if (u32Collected < s_u32Collection)
        {
            m_posusbfindCollection[u32Collected++] = *a_posusbfind;
        }
    };
    char szCurrent[32] = "";
    OsUsbFind *q = m_posdevicelistCache->LinkGetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true);
    while (q)
    {
        // A static entry that leads its folder stays. Noting the folder makes the test below pass
        // over the other wires in the same run.
        if (q->eosusbwire == OS_USBPIPE_STATICIP)
        {
            SStrCpy(szCurrent, sizeof(szCurrent), q->szFolder);
            q = m_posdevicelistCache->LinkGetNext(q);
            continue;
        }
        if (!strcmp(q->szFolder, szCurrent))
        {
            q = m_posdevicelistCache->LinkGetNext(q);
            continue;
        }
        // Another wire of a new folder: look ahead in its run for a static
        // entry that the poller holds present.
        SStrCpy(szCurrent, sizeof(szCurrent), q->szFolder);
        q = m_posdevicelistCache->LinkGetNext(q);
        while (q && !strcmp(q->szFolder, szCurrent))
        {
            if (q->eosusbwire == OS_USBPIPE_STATICIP && q->bStaticipPresent == 1)
            {
                // Cleared in the cache so that the next pass does not withdraw the same entry
                // again. The copy is taken afterwards and so carries the cleared flag.
                q->bStaticipPresent = 0;
                OSLOG(OS_LOG_INFO, "staticip>>> remove static device...<%s>", q->szIpDns);
                OsUsbFind *posusbfind = u32Collected < s_u32Collection ? &m_posusbfindCollection[u32Collected] : nullptr;
                Collect(q);
                if (posusbfind)
                {
                    // The removed state is set on the copy only; the cache entry keeps its own
                    // state here.
                    posusbfind->eosusbpnp = OS_USBPNP_REMOVED;
                }
                q = m_posdevicelistCache->LinkGetNext(q);
                break;
            }
            q = m_posdevicelistCache->LinkGetNext(q);
        }
        if (!q)
        {
            break;
        }
    }
    // The reports below work from the copies once the cache list is unlocked, so the callback can
    // use that list itself.
    m_posdevicelistCache->LinkUnlock();

    for (uint32_t u = 0; u < u32Collected; u++)
    {
        OsUsbFind *posusbfind = &m_posusbfindCollection[u];
        if (posusbfind->eosusbpnp != OS_USBPNP_REMOVED)
        {
            continue;
        }
        if (m_pfnReport)
        {
            m_pfnReport(posusbfind, m_pvArg);
        }
        // The withdrawn entries wait out the re-probe hold, so that the next
        // pass does not announce them again at once behind the better wire.
        for (OsUsbFind *w = m_posdevicelistWork->LinkGetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true); w;
             w = m_posdevicelistWork->LinkGetNext(w))
        {
            if (w->eosusbwire == OS_USBPIPE_STATICIP && !strcmp(w->szFolder, posusbfind->szFolder))
            {
                // The cache list and the work list hold separate entries, so the flag must be
                // cleared here too. Probe applies its hold only when the flag is 0 and a time is
                // set.
                w->bStaticipPresent = 0;
                w->tMdnsSeen = Now();
            }
        }
        m_posdevicelistWork->LinkUnlock();
    }
}

// Reports only changes. An entry that becomes unreachable is reported removed once, and one that
// becomes reachable is reported added once its identity has been checked. If the state is the same
// as in the last pass, nothing is sent.
void COsStaticIpPoller::Probe(OsUsbFind *a_posusbfind)
{
    // The hold lasts 60 seconds: withdrawn at 1000, an entry is passed over up to 1059 and probed
    // from 1060. A time of 0 means no hold, and a clock set back to before the stored time ends it
    // rather than stretching it.
    if (!a_posusbfind->bStaticipPresent && a_posusbfind->tMdnsSeen && Now() - a_posusbfind->tMdnsSeen < 60 && Now() >= a_posusbfind->tMdnsSeen)
    {
        return;
    }
    char szReached[256] = "";
    int32_t i32Kind = 0;
    const bool blReachable =
        COsUsb::Ping(a_posusbfind->szIpDns, PortOf(a_posusbfind->szLockPortOut), PortOf(a_posusbfind->szLockPortIn), m_i32Retries, m_i32RetryTimeout,
                     &i32Kind, szReached, sizeof(szReached), true, SocketTls(a_posusbfind->eosusbtls), a_posusbfind->szFolder);
    OsUsbFind osusbfind;
    if (!blReachable)
    {
        if (a_posusbfind->bStaticipPresent == 1)
        {
            OSLOG(OS_LOG_INFO, "staticip>>> remove device...<%s>", a_posusbfind->szIpDns);
            a_posusbfind->bStaticipPresent = 0;
            // The report works on a copy, so the removed state does not stay on the work entry,
            // which is probed again in later passes.
            osusbfind = *a_posusbfind;
            osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
            if (m_pfnReport)
            {
                m_pfnReport(&osusbfind, m_pvArg);
            }
        }
        return;
    }
    // Already announced, so the web requests in Identify are not repeated on every pass.
    if (a_posusbfind->bStaticipPresent)
    {
        return;
    }
    int32_t i32Vid = 0, i32Pid = 0;
    char szSerial[256] = "";
    // The present flag is still 0 and no hold is set, so the next pass tries again.
    if (!Identify(a_posusbfind, szReached, &i32Vid, &i32Pid, szSerial, sizeof(szSerial)))
    {
        OSLOG(OS_LOG_ERROR, "staticip>>> failed to collect data for...<%s> <%s>", a_posusbfind->szFolder, a_posusbfind->szSerialNumber);
        return;
    }
    // An answer at the address is not enough, since another device may have taken it over. Both
    // ids and the exact serial number must match the configured entry, or it is not announced.
    if (i32Vid != a_posusbfind->lVid || i32Pid != a_posusbfind->lPid || strcmp(szSerial, a_posusbfind->szSerialNumber))
    {
        OSLOG(OS_LOG_ERROR, "staticip>>> rerun the connection tool for...<%s> <%s>", a_posusbfind->szFolder, a_posusbfind->szSerialNumber);
        return;
    }
    OSLOG(OS_LOG_INFO, "staticip>>> add device...<%s> <%s>", a_posusbfind->szIpDns, szReached);
    // The present flag travels with the announcement into the cache list,
    // where the withdrawal behind a better wire looks for it.
    a_posusbfind->bStaticipPresent = 1;
    osusbfind = *a_posusbfind;
    SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), szReached);
    // At level 0 the announced name is replaced by the address that answered; at other levels the
    // configured one stays. Only the copy changes, so later pings still use the configured name.
    if (m_i32TlsLevel == 0)
    {
        SStrCpy(osusbfind.szIpDns, sizeof(osusbfind.szIpDns), szReached);
    }
    osusbfind.eosusbpnp = OS_USBPNP_ADDED;
    if (m_pfnReport)
    {
        m_pfnReport(&osusbfind, m_pvArg);
    }
}

void COsStaticIpPoller::Pass()
{
    if (!m_posdevicelistWork || !m_posusbfindCollection)
    {
        return;
    }
    // Comes before the probes so that an entry withdrawn in this pass is already on hold when
    // Probe reaches it.
    Withdraw();
    for (OsUsbFind *w = m_posdevicelistWork->LinkGetFirst("COsDnsMonitor::Staticip", __FILE__, __LINE__, true); w;
         w = m_posdevicelistWork->LinkGetNext(w))
    {
        if (w->eosusbwire == OS_USBPIPE_STATICIP)
        {
            Probe(w);
        }
    }
    m_posdevicelistWork->LinkUnlock();
    // The poller writes net.list only when it was told to at creation, which
    // OsMonitorStaticIpPoller does when there is no mDNS monitor.
    if (m_blRewriteNetList && m_posdevicelistCache)
    {
        COsDeviceList::UpdateFile("net.list", m_posdevicelistCache, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__);
    }
}

namespace
{
void ReportToMonitor(OsUsbFind *a_posusbfind, void *a_pvArg)
{
    COsMonitor::CallbackDns((COsMonitor *)a_pvArg, a_posusbfind);
}

bool StopRequested(COsThread *a_posthread)
{
    // Any state other than running counts as a request to stop.
    return a_posthread->GetState() != OS_THREADSTATE_RUN;
}
} // namespace

// Waits first and only then calls Begin, so the settings are read after the first wait. The stop
// test is repeated around each wait, and a stop that arrives during a pass takes effect when the
// pass is over.
void COsStaticIpPoller::Run(COsThread *a_posthread)
{
    if (StopRequested(a_posthread))
    {
        OSLOG(OS_LOG_INFO, "staticip>>> early shutdown...");
        return;
    }
    a_posthread->Wait(s_i32FirstWaitMs.load(), __FILE__, __LINE__);
    if (StopRequested(a_posthread))
    {
        OSLOG(OS_LOG_INFO, "staticip>>> early shutdown...");
        return;
    }
    if (Begin() == 0)
    {
        bool blFirst = true;
        for (;;)
        {
            const int32_t i32Period = Period();
            if (StopRequested(a_posthread))
            {
                break;
            }
            // The first pass starts without a further delay, as the first wait is already over;
            // later passes wait a full period.
            a_posthread->Wait(blFirst ? 0 : i32Period, __FILE__, __LINE__);
            blFirst = false;
            if (StopRequested(a_posthread))
            {
                break;
            }
            Pass();
        }
    }
    OSLOG(OS_LOG_INFO, "staticip>>> exiting thread...");
}

uint32_t OsMonitorStaticIpPoller(COsMonitor *a_posmonitor, COsThread *a_posthread)
{
    OSLOG(OS_LOG_INFO, "staticip>>> started...");
    // Called before the checks, so the start is signalled even when the thread ends at once for
    // lack of an implementation object.
    OsMonitorPollerStarted(a_posmonitor);
    COsMonitorImpl *p = a_posmonitor ? a_posmonitor->GetImpl() : nullptr;
    if (!p)
    {
        OSLOG(OS_LOG_INFO, "staticip>>> early shutdown...");
        return 0;
    }
    // The poller lives on this thread's stack and borrows the monitor's lists, so the monitor must
    // keep them until this function returns.
    COsStaticIpPoller poller(p->posdevicelistFilter, p->posdevicelistCache, ReportToMonitor, a_posmonitor, p->posdnsmonitor == nullptr);
    poller.Run(a_posthread);
    return 0;
}

namespace
{
void *DnsCreate(COsDeviceList *a_posdevicelistInstalled, COsDeviceList *a_posdevicelistFilter)
{
    return OsMemNew(COsDnsMonitor, a_posdevicelistInstalled, a_posdevicelistFilter);
}

int32_t DnsStart(void *a_pvDnsMonitor, const char *a_szService, OsMonitorFindCallback a_pfnCallback, void *a_pvArg)
{
    // The hook reports success as 0, the reverse of the bool from MonitorStart.
    return ((COsDnsMonitor *)a_pvDnsMonitor)->MonitorStart(a_szService, a_pfnCallback, a_pvArg) ? 0 : 1;
}

void DnsStop(void *a_pvDnsMonitor)
{
    ((COsDnsMonitor *)a_pvDnsMonitor)->MonitorStop();
}

void DnsDelete(void *a_pvDnsMonitor)
{
    // The typed pointer is needed for the destructor to run; deleting through void * would not
    // call it.
    COsDnsMonitor *posdnsmonitor = (COsDnsMonitor *)a_pvDnsMonitor;
    OsMemDelete(posdnsmonitor);
}

COsDeviceList *DnsSnapshot(void *a_pvDnsMonitor)
{
    return ((COsDnsMonitor *)a_pvDnsMonitor)->CacheGetSnapshot();
}
} // namespace

void OsMonitorNetworkLink()
{
    // Matched to the fields by position, so the order must follow the declaration of
    // OsMonitorNetworkHooks.
    const OsMonitorNetworkHooks h = {DnsCreate, DnsStart, DnsStop, DnsDelete, DnsSnapshot, OsMonitorStaticIpPoller};
    OsMonitorSetNetwork(&h);
}

bool OsMonitorNetworkLinked()
{
    // The create function serves as the mark of ownership: objects made by another hook must not
    // be cast to COsDnsMonitor.
    return osmonitor::Hooks().pfnDnsCreate == DnsCreate;
}
