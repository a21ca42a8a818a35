// The device object's monitor (IOsUsbMonitor) over the device monitor: a
// device object made with a monitor mode holds one COsMonitor through it.
#include <cstring>
#include <mutex>

#include "os_coslog.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmdns_nics.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_staticip.h"
#include "os_cosmonitorimpl.h"
#include "os_cosusb_monitor.h"

namespace
{
class COsUsbMonitorAdapter : public IOsUsbMonitor
{
public:
    explicit COsUsbMonitorAdapter(const OsUsbMonitorArgs *a)
        : m_osmonitor(a->i32Mode, a->szDeviceDescription, a->szClientName, (OsMonitorCallback)a->pvClientCallback, a->pvCallbackArgument, a->bLaunch,
                      a->szReport, a->u64ReportSize, a->blNewPnpList ? 1 : 0, a->bSkipFilters)
    {
        // Registered once, before the monitor runs; the device object's
        // callback is changed behind it.
        m_osmonitor.SetConnectionCallback(Connection, this, a->posusbOwner);
    }
    bool IsBuilt() { return m_osmonitor.IsBuilt(); }

    int32_t Mode() const override { return m_osmonitor.GetMode(); }
    const char *FiltersFolder() const override { return m_osmonitor.GetFiltersFolder(); }
    char *FilterBuffer() override { return m_achFilter; }

    bool MonitorStart(uint32_t a_u32Trace) override { return m_osmonitor.MonitorStart((int32_t)a_u32Trace); }
    void MonitorStop() override { m_osmonitor.MonitorStop(); }
    void MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSession, const char *a_szUser) override
    {
        m_osmonitor.MonitorUserChanged(a_szLoggedOn, a_szSession, a_szUser);
    }

    EOSSTS FilterSet(const char *a_szDevice, const char *a_szPairingId, const char *a_szWriteOnly, char **a_pszResult, const char *a_szDisplayImage,
                     const char *a_szDisplayString) override
    {
        return m_osmonitor.FilterSet(a_szDevice, a_szPairingId, a_szWriteOnly, a_pszResult, a_szDisplayImage, a_szDisplayString);
    }
    COsDeviceList *MonitorGetSnapshot(bool a_blFromFiles, bool a_blAdmitted, int32_t a_i32Wire) override
    {
        return m_osmonitor.MonitorGetSnapshot(a_blFromFiles, a_blAdmitted, a_i32Wire);
    }

    char *NicsGet() override { return m_osmonitor.NicsGet(); }
    bool NicsRevert(const char *a_szRequestFile, const char *a_szArgument) override { return m_osmonitor.NicsRevert(a_szRequestFile, a_szArgument); }
    bool NicsScanSsid(const char *a_szRequestFile, const char *a_szArgument, COsThread *a_posthread) override
    {
        return m_osmonitor.NicsScanSsid(a_szRequestFile, a_szArgument, a_posthread);
    }
    // The interface list's own set: the device object asks the scanners again
    // after a success (MonitorServiceQuery), so the mDNS monitor's NicsSet,
    // which asks them too, is not the one used.
    bool NicsSet(int32_t a_i32Value, const char *a_szArgument) override
    {
        COsDnsMonitor *posdnsmonitor = DnsMonitor();
        COsDnsNics *posdnsnics = posdnsmonitor ? posdnsmonitor->GetNics() : nullptr;
        if (!posdnsnics)
        {
            OSLOG(OS_LOG_ERROR, "usbpnp>>> NicsSet: no network interface list...%d", (int)a_i32Value);
            return false;
        }
        return posdnsnics->NicsSet(nullptr, a_szArgument);
    }
    void MonitorServiceQuery(uint32_t a_u32Flags, int32_t a_i32Repeat, int32_t a_i32Delay) override
    {
        COsDnsMonitor *posdnsmonitor = DnsMonitor();
        if (posdnsmonitor)
        {
            posdnsmonitor->MonitorServiceQuery((int32_t)a_u32Flags, a_i32Repeat, a_i32Delay);
        }
    }
    // The monitor calls a callback of its own kind, which takes the context
    // as a second argument: the adapter stands between and hands the record
    // on with the device object's context and facade in it.
    void SetConnectionCallback(PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext, COsUsb *a_posusbOwner) override
    {
        std::lock_guard<std::mutex> lock(m_mutexConnection);
        m_pfnConnection = a_pfnCallback;
        m_pvConnectionContext = a_pvContext;
        m_posusbConnection = a_posusbOwner;
    }

private:
    static int32_t Connection(OsUsbCallbackData *a_posusbcallbackdata, void *a_pvAdapter)
    {
        COsUsbMonitorAdapter *posadapter = (COsUsbMonitorAdapter *)a_pvAdapter;
        PFNOSUSBCALLBACK pfnCallback = nullptr;
        {
            std::lock_guard<std::mutex> lock(posadapter->m_mutexConnection);
            pfnCallback = posadapter->m_pfnConnection;
            a_posusbcallbackdata->pvContext = posadapter->m_pvConnectionContext;
            a_posusbcallbackdata->posusb = posadapter->m_posusbConnection;
        }
        return pfnCallback ? (int32_t)pfnCallback(a_posusbcallbackdata) : 0;
    }

    // The service's mDNS monitor, when the monitor's network entries are ours.
    COsDnsMonitor *DnsMonitor()
    {
        COsMonitorImpl *p = m_osmonitor.GetImpl();
        return (p && p->posdnsmonitor && OsMonitorNetworkLinked()) ? (COsDnsMonitor *)p->posdnsmonitor : nullptr;
    }

    // The device object's connection callback; made before the monitor and
    // gone after it, whose threads call it.
    std::mutex m_mutexConnection;
    PFNOSUSBCALLBACK m_pfnConnection = nullptr;
    void *m_pvConnectionContext = nullptr;
    COsUsb *m_posusbConnection = nullptr;
    // GetMode and GetFiltersFolder are not const.
    mutable COsMonitor m_osmonitor;
    char m_achFilter[OS_MONITOR_FILTERSIZE] = {};
};
} // namespace

IOsUsbMonitor *OsUsbMonitorAdapterCreate(const OsUsbMonitorArgs *a_posusbmonitorargs)
{
    if (!a_posusbmonitorargs)
    {
        return nullptr;
    }
    // A monitor left unbuilt (a snapshot without a filter) is still held: its
    // requests answer as such a monitor does.
    COsUsbMonitorAdapter *posadapter = new COsUsbMonitorAdapter(a_posusbmonitorargs);
    if (!posadapter->IsBuilt())
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> the device monitor holds no marker...%d", (int)a_posusbmonitorargs->i32Mode);
    }
    return posadapter;
}
