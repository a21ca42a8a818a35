// The device configuration of a model's device library.
#include "os_cosusb_deviceconfig.h"

#include <atomic>
#include <cstring>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"

namespace
{
// -1 means no override; a value of 0 or more takes the place of the configured answer in
// OsUsbIsWia.
std::atomic<int32_t> s_i32WiaSeam{-1};
}

int32_t OsUsbIsWia()
{
    const int32_t i32 = s_i32WiaSeam.load();
    return i32 >= 0 ? i32 : OsCfgIsWia();
}

void OsUsbSetWiaSeam(int32_t a_i32Wia)
{
    s_i32WiaSeam.store(a_i32Wia < 0 ? -1 : a_i32Wia);
}

// Returns the library's DEVICECONFIG resource as a newly allocated text, or null when a step
// fails. Nothing here keeps the block, so its release falls to the caller. Without a library name
// the path comes from the application's own module.
char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blWhql)
{
    char szPath[OS_PATH_SIZE] = "";
    if (a_szLibrary && a_szLibrary[0])
    {
        SStrCpy(szPath, sizeof(szPath), a_szLibrary);
    }
    else if (OsCfgGetModuleFileName(OsCfgGetAppInstance(), szPath, sizeof(szPath), false) != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> OsCfgGetModuleFileName failed...");
        return nullptr;
    }
    if (!szPath[0])
    {
        return nullptr;
    }
    if (a_blWhql || OsUsbIsWia() == 1)
    {
        // The model's WIA library: "device.so" becomes "devicewia.so".
        char *pszSlash = strrchr(szPath, '/');
        char *pszDot = strrchr(szPath, '.');
        // A dot counts as an extension only behind the last slash: "/opt/v1.2/device" keeps its
        // directory and becomes "/opt/v1.2/devicewia.so".
        if (pszDot && (!pszSlash || pszDot > pszSlash))
        {
            *pszDot = 0;
        }
        SStrCat(szPath, sizeof(szPath), "wia.so");
    }
    COsResource osresource;
    EOSSTS eossts = osresource.Open(szPath, "DEVICECONFIG", OS_RESOURCETYPE_RCDATA);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(4, "usbpnp>>> no DEVICECONFIG...<%s> %d", szPath, (int)eossts);
        return nullptr;
    }
    const uint64_t u64Size = osresource.GetSize();
    const void *pvData = osresource.GetData();
    char *pszText = nullptr;
    // Data of 64 MiB or more is refused and gives null without a log line.
    if (pvData && u64Size < 0x4000000)
    {
        pszText = (char *)OSMEMALLOC(u64Size + 1, "OsUsbDeviceConfig");
        if (pszText)
        {
            memcpy(pszText, pvData, u64Size);
            // The resource is counted bytes, so the extra byte allocated above holds the
            // terminator.
            pszText[u64Size] = 0;
        }
        else
        {
            OSLOG(1, "usbpnp>>> OsMemAlloc failed...");
        }
    }
    osresource.Close();
    return pszText;
}
