// The device monitor's links to the scanner web API, the network discovery and
// the device object.
#include <cstring>

#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitor_link.h"
#include "os_cosmonitor_staticip.h"
#include "os_cosstring.h"
#include "os_cosusb_http.h"
#include "os_cosusb_monitor.h"

namespace
{
// The two fields the monitor reads of a status.
bool ParseSystemStatus(const char *a_szStatus, char *a_szSerialNum, uint64_t a_u64SerialNum, char *a_szUserMode, uint64_t a_u64UserMode)
{
    OsWebApiStatus *poswebapistatus = (OsWebApiStatus *)OSMEMALLOC(sizeof(OsWebApiStatus), "OsMonitorWebApi::ParseSystemStatus");
    if (!poswebapistatus)
    {
        return false;
    }
    // Zeroed so that a field the parse leaves alone reads as an empty string in the tests below.
    memset(poswebapistatus, 0, sizeof(*poswebapistatus));
    COsWebApi oswebapi;
    const bool bl = oswebapi.ParseSystemStatus(a_szStatus, poswebapistatus, true);
    if (bl)
    {
        // An empty field leaves the caller's buffer as it was, so a caller that needs to tell "not
        // given" apart must set the buffer beforehand.
        if (poswebapistatus->szSerialNum[0])
        {
            SStrCpy(a_szSerialNum, a_u64SerialNum, poswebapistatus->szSerialNum);
        }
        if (poswebapistatus->szUserMode[0])
        {
            SStrCpy(a_szUserMode, a_u64UserMode, poswebapistatus->szUserMode);
        }
    }
    OSMEMFREE(poswebapistatus);
    return bl;
}

// The scanner's records (the host, when given, as its static-IP address) as a devicelist.
char *CreateDeviceList(const char *a_szStatus, const char *a_szStatusMore, COsDeviceList *a_posdevicelistInstalled, const char *a_szHost)
{
    if (!a_szStatus || !a_szStatus[0])
    {
        return nullptr;
    }
    OsWebApiStatus *poswebapistatus = (OsWebApiStatus *)OSMEMALLOC(sizeof(OsWebApiStatus), "OsMonitorWebApi::CreateDeviceList");
    if (!poswebapistatus)
    {
        return nullptr;
    }
    memset(poswebapistatus, 0, sizeof(*poswebapistatus));
    COsWebApi oswebapi;
    char *pszList = nullptr;
    // Both texts are parsed into the same record, the second with false as its last argument. A
    // null a_szStatusMore skips the second parse, while one that fails to parse gives no list at
    // all. A vendor or product id of 0 also ends in null.
    if (oswebapi.ParseSystemStatus(a_szStatus, poswebapistatus, true) &&
        (!a_szStatusMore || oswebapi.ParseSystemStatus(a_szStatusMore, poswebapistatus, false)) && poswebapistatus->lVid && poswebapistatus->lPid)
    {
        OsUsbFind *aosusbfind = oswebapi.BuildOsUsbFindArray(poswebapistatus, a_posdevicelistInstalled, a_szHost);
        if (aosusbfind)
        {
            pszList = oswebapi.CreateDeviceList(poswebapistatus, aosusbfind, a_posdevicelistInstalled);
            // The array is needed only while the list text is built, so it is released here and
            // the text alone goes back to the caller.
            OSMEMFREE(aosusbfind);
        }
    }
    OSMEMFREE(poswebapistatus);
    return pszList;
}

bool PrimeFilterFile(const char *a_szFilterPath, const char *a_szConfig)
{
    return COsUsbHttp::PrimeFilterFile(false, a_szFilterPath, a_szConfig);
}
} // namespace

void OsMonitorWebApiLink()
{
    // The entries are matched to the fields by position, so their order must follow the
    // declaration of OsMonitorWebApi.
    const OsMonitorWebApi osmonitorwebapi = {ParseSystemStatus, CreateDeviceList, PrimeFilterFile};
    OsMonitorSetWebApi(&osmonitorwebapi);
}

void OsMonitorLink()
{
    OsMonitorWebApiLink();
    // Until this has run, OsMonitorNetworkLinked is false and the interface requests in service
    // mode find no mDNS monitor.
    OsMonitorNetworkLink();
    OsUsbMonitorSetCreate(OsUsbMonitorAdapterCreate);
}
