// The monitor's network-interface requests: a snapshot client reads the
// service's published interface list or leaves a request file for the
// service; the service itself answers through its mDNS monitor.
#include <cstring>

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_staticip.h"
#include "os_cosmonitorimpl.h"
#include "os_cosstring.h"
#include "os_cosusb_monitor.h"
#include "os_costime.h"

namespace
{
// Takes 21 bytes with its terminator, so it fits the 64-byte block that NicsGet copies it into.
const char s_szEmptyNicList[] = "<niclist>\n</niclist>";

// The service's mDNS monitor, when the monitor's network entries are ours.
COsDnsMonitor *DnsMonitor(COsMonitorImpl *a_p)
{
    // The monitor object comes from whichever create hook is installed. The cast holds only when
    // that hook is this program's DnsCreate, which is what OsMonitorNetworkLinked checks; with
    // another hook the answer is null.
    return (a_p->posdnsmonitor && OsMonitorNetworkLinked()) ? (COsDnsMonitor *)a_p->posdnsmonitor : nullptr;
}

// A request document for the service: the whole file replaced under its byte lock.
bool WriteRequest(const char *a_szPath, const char *a_szDocument)
{
    // A null or empty path becomes a failure status without a write, so both cases end in the same
    // log line and a false result.
    const EOSSTS eossts = (a_szPath && a_szPath[0]) ? OsFileWriteFile(a_szPath, a_szDocument, false, true, 10000, 0, false) : OS_STS_FAILURE;
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s> %d", a_szPath ? a_szPath : "", (int)eossts);
        return false;
    }
    return true;
}
} // namespace

bool OsMonitorWriteNicsRevert(const char *a_szRequestFile)
{
    return WriteRequest(a_szRequestFile, "<net>\n\t<revert>true</revert>\n</net>");
}

bool OsMonitorWriteNicsScanSsid(const char *a_szRequestFile)
{
    OsTimeRecord ostimerecord;
    char szTime[64] = "";
    // When the clock cannot be read, szTime stays empty and the request still goes out, with an
    // empty timestamp element.
    if (OsTimeGetLocal(&ostimerecord) == OS_STS_SUCCESS)
    {
        OsTimeGetString(&ostimerecord, szTime, sizeof(szTime));
    }
    // The fixed text is 67 characters and szTime adds at most 63, so the document needs at most
    // 131 bytes with its terminator.
    char szDocument[256];
    SStrPrintf(szDocument, sizeof(szDocument), "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>%s</timestamp>\r\n</net>", szTime);
    return WriteRequest(a_szRequestFile, szDocument);
}

// Snapshot mode reads the list the service published, and service mode asks the mDNS monitor
// directly. Null means there is no answer: no implementation object, service offline, no mDNS
// monitor, a failed allocation or another mode. In snapshot mode both the file text and the
// fallback list are heap blocks, so the caller can treat them alike.
char *COsMonitor::NicsGet()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return nullptr;
    }
    switch (p->eosmonitormode)
    {
    case OS_MONITORMODE_SNAPSHOT:
    {
        // The online test can block: it makes up to three waits, each limited to 5 seconds by
        // default, before it gives up.
        if (!p->posmonitoronline || !p->posmonitoronline->IsOnline())
        {
            OSLOG(OS_LOG_INFO, "usbpnp>>> vtscannerservice is offline...");
            return nullptr;
        }
        char szPath[OS_PATH_SIZE] = "";
        osmonitor::ListsPath(szPath, sizeof(szPath), "nic.list", true);
        char *psz = nullptr;
        // An empty path skips the read and counts as a failure, which leads to the empty list
        // below.
        const EOSSTS eossts = szPath[0] ? OsFileReadFile(szPath, &psz, true, 0, nullptr, 10000) : OS_STS_FAILURE;
        if (eossts == OS_STS_SUCCESS && psz)
        {
            return psz;
        }
        // A buffer may be set although the read did not succeed. It is released before psz is used
        // again for the fallback.
        if (psz)
        {
            OSMEMFREE(psz);
        }
        OSLOG(OS_LOG_INFO, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, (int)eossts);
        // A service on line whose list cannot be read still gives a valid, empty list.
        psz = (char *)OSMEMALLOC(64, "COsMonitor::NicsGet");
        if (!psz)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
            return nullptr;
        }
        SStrCpy(psz, 64, s_szEmptyNicList);
        return psz;
    }
    case OS_MONITORMODE_SERVICE:
    {
        COsDnsMonitor *posdnsmonitor = DnsMonitor(p);
        return posdnsmonitor ? posdnsmonitor->NicsGet() : nullptr;
    }
    default:
        OSLOG(OS_LOG_ERROR, "unsupported mode...%d", (int)p->eosmonitormode);
        return nullptr;
    }
}

// The meaning of a_szPath depends on the mode. In snapshot mode it names the request file to write
// and a_szRequest is ignored; in service mode both go on to the mDNS monitor, and without one the
// result is false.
bool COsMonitor::NicsRevert(const char *a_szPath, const char *a_szRequest)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsRevert...");
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return false;
    }
    switch (p->eosmonitormode)
    {
    case OS_MONITORMODE_SNAPSHOT:
        return OsMonitorWriteNicsRevert(a_szPath);
    case OS_MONITORMODE_SERVICE:
    {
        COsDnsMonitor *posdnsmonitor = DnsMonitor(p);
        return posdnsmonitor && posdnsmonitor->NicsRevert(a_szPath, a_szRequest);
    }
    default:
        OSLOG(OS_LOG_ERROR, "unsupported mode...%d", (int)p->eosmonitormode);
        return false;
    }
}

// Snapshot mode writes a request file and ignores a_szRequest and a_posthread. Service mode hands
// all three arguments to the mDNS monitor.
bool COsMonitor::NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsScanSsid(%p,%p,%p)...", (const void *)a_szPath, (const void *)a_szRequest, (void *)a_posthread);
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return false;
    }
    switch (p->eosmonitormode)
    {
    case OS_MONITORMODE_SNAPSHOT:
        return OsMonitorWriteNicsScanSsid(a_szPath);
    case OS_MONITORMODE_SERVICE:
    {
        COsDnsMonitor *posdnsmonitor = DnsMonitor(p);
        if (posdnsmonitor)
        {
            posdnsmonitor->NicsScanSsid(a_szPath, a_szRequest, a_posthread);
        }
        // Service mode answers true with or without an mDNS monitor, so true does not tell the
        // caller that a scan took place.
        return true;
    }
    default:
        OSLOG(OS_LOG_ERROR, "unsupported mode...%d", (int)p->eosmonitormode);
        return false;
    }
}

bool COsMonitor::NicsSet(const char *a_szPath, const char *a_szRequest)
{
    OSLOG(OS_LOG_INFO, "usbpnp>>> NicsSet...");
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p)
    {
        return false;
    }
    // Changing the interfaces is left to the service. Unlike the revert and the scan, there is no
    // request file written here for a snapshot client, so other modes are refused.
    if (p->eosmonitormode != OS_MONITORMODE_SERVICE)
    {
        OSLOG(OS_LOG_ERROR, "not valid for this mode...%d", (int)p->eosmonitormode);
        return false;
    }
    // The mDNS monitor asks the scanners again, unicast then multicast, after a success.
    COsDnsMonitor *posdnsmonitor = DnsMonitor(p);
    return posdnsmonitor && posdnsmonitor->NicsSet(a_szPath, a_szRequest);
}
