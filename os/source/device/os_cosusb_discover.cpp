// Which model is the static-IP scanner at a host? The device object asks the
// scanner for its vendor and product id through one lock exchange and answers
// the installed model's static-IP entry for that pair.
#include <cstring>

#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_impl.h"

namespace
{
// A port text that reads as a non-zero decimal number.
bool PortGiven(const char *a_szPort)
{
    // strtol stops at the first character that is no digit, so null, "", "0" and "abc" all count
    // as not given, and the installed entry's port is used.
    return a_szPort && strtol(a_szPort, nullptr, 10) != 0;
}
} // namespace

// Builds a temporary connection record for the host, lets DeviceLock fetch the two ids over it,
// and then searches the device list for that pair. There is no return code: an a_szXml that stays
// empty tells the caller that nothing was found.
void COsUsbImpl::DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn, const char *a_szEventPortIn,
                                       char *a_szXml, uint64_t a_u64XmlSize)
{
    if (a_szXml && a_u64XmlSize)
        a_szXml[0] = 0;
    memset(&m_pstate->osusbopen, 0, sizeof(m_pstate->osusbopen));
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    if (posdevicelist->Load(true, nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        OsMemDelete(posdevicelist);
        return;
    }
    // The first static-IP entry gives the ports the caller leaves out.
    OsUsbFind osusbfindFirst = {};
    bool blFound = false;
    for (OsUsbFind *p = posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true); p && !blFound; p = posdevicelist->LinkGetNext(p))
    {
        if (p->eosusbwire == OS_USBPIPE_STATICIP)
        {
            // Copied whole, because its ports and TLS setting are needed after the list is
            // unlocked.
            osusbfindFirst = *p;
            blFound = true;
        }
    }
    posdevicelist->LinkUnlock();
    if (!blFound)
    {
        OSLOG(OS_LOG_ERROR, "upbpnp>>> DiscoverStaticipModel: no staticip's found...");
        OsMemDelete(posdevicelist);
        return;
    }
    OsUsbInfo *posusbinfo = (OsUsbInfo *)OSMEMALLOC(sizeof(OsUsbInfo), "OsUsbInfo");
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        OsMemDelete(posdevicelist);
        return;
    }
    memset((void *)posusbinfo, 0, sizeof(OsUsbInfo));
    // The memset left zeros, and 0 is a valid descriptor number; -1 marks a pipe without a handle.
    for (intptr_t &h : posusbinfo->ahPipe)
        h = -1;
    posusbinfo->osusbfind.eosusbwire = OS_USBPIPE_STATICIP;
    // The model at the host is not known yet, so the first static-IP entry also decides about TLS
    // for the exchange.
    posusbinfo->osusbfind.eosusbtls = osusbfindFirst.eosusbtls;
    m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
    m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
    m_pstate->lIsOpen.store(1);
    COsDnsResolver *posdnsresolver = OsMemNew(COsDnsResolver);
    if (posdnsresolver && a_szHost)
        posdnsresolver->QueryA(a_szHost, posusbinfo->osusbfind.szAddress, sizeof(posusbinfo->osusbfind.szAddress), 32);
    if (posdnsresolver)
        OsMemDelete(posdnsresolver);
    OSLOG(OS_LOG_INFO, "upbpnp>>> DiscoverStaticipModel: <%s> --> <%s>", a_szHost ? a_szHost : "", posusbinfo->osusbfind.szAddress);
    // The record was zeroed, so a missing resolver, a null host and a name that was not resolved
    // all end here with an empty address.
    if (!posusbinfo->osusbfind.szAddress[0])
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<%s>", a_szHost ? a_szHost : "");
        OSMEMFREE(posusbinfo);
        OsMemDelete(posdevicelist);
        return;
    }
    SStrCpy(posusbinfo->osusbfind.szLockPortOut, 16, PortGiven(a_szLockPortOut) ? a_szLockPortOut : osusbfindFirst.szLockPortOut);
    SStrCpy(posusbinfo->osusbfind.szLockPortIn, 16, PortGiven(a_szLockPortIn) ? a_szLockPortIn : osusbfindFirst.szLockPortIn);
    SStrCpy(posusbinfo->osusbfind.szEventPortIn, 16, PortGiven(a_szEventPortIn) ? a_szEventPortIn : osusbfindFirst.szEventPortIn);
    // The state keeps the ports as numbers; they are read back from the record, so the caller's
    // choice and the fallback are both covered.
    m_pstate->alPort[OS_USBPIPE_LOCKOUT] = (int32_t)strtol(posusbinfo->osusbfind.szLockPortOut, nullptr, 10);
    m_pstate->alPort[OS_USBPIPE_LOCKIN] = (int32_t)strtol(posusbinfo->osusbfind.szLockPortIn, nullptr, 10);
    m_pstate->alPort[OS_USBPIPE_INTERRUPT] = (int32_t)strtol(posusbinfo->osusbfind.szEventPortIn, nullptr, 10);
    // Lent to the state for the one exchange; this method still owns the record.
    m_pstate->posusbinfo = posusbinfo;
    uint16_t wVid = 0, wPid = 0;
    // The ids start at zero and are tested below, so an exchange that fills in nothing is reported
    // as no device found.
    DeviceLock(3000, "DiscoverStaticipModel", 0, 1, 0, &wVid, &wPid, 0);
    DeviceUnlock(1, 0);
    // Has to come before the release, or the state would keep a pointer to freed memory, and
    // FindNext tests that pointer.
    m_pstate->posusbinfo = nullptr;
    OSMEMFREE(posusbinfo);
    if (wVid == 0 || wPid == 0)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> DiscoverStaticipModel: no device found...");
        OsMemDelete(posdevicelist);
        return;
    }
    // The model's entry with the host and the ports the caller gave.
    for (OsUsbFind *p = posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
    {
        // Wire, vendor id and product id all have to agree; the first entry that does is used and
        // the loop ends.
        if (p->eosusbwire != OS_USBPIPE_STATICIP || p->lVid != wVid || p->lPid != wPid)
            continue;
        // Host and ports are changed in a copy, so the list's own entry stays as it was loaded.
        OsUsbFind osusbfind = *p;
        // a_szHost cannot be null here, because a null host left the address empty and the method
        // returned above.
        SStrCpy(osusbfind.szIpDns, sizeof(osusbfind.szIpDns), a_szHost);
        for (auto port : {std::pair<char *, const char *>{osusbfind.szLockPortOut, a_szLockPortOut}, {osusbfind.szLockPortIn, a_szLockPortIn},
                          {osusbfind.szEventPortIn, a_szEventPortIn}})
        {
            // A port not given stays that of the matched model's entry, which may differ from the
            // first entry's port used for the exchange.
            if (PortGiven(port.second))
                SStrCpy(port.first, 16, port.second);
        }
        osusbfind.bListed = 1;
        if (a_szXml && a_u64XmlSize)
            COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, a_szXml, a_u64XmlSize, nullptr, false, false, nullptr, true, false, false);
        break;
    }
    // Reached both by the break and at the end of the list, so the lock taken by LinkGetFirst is
    // given back in either case.
    posdevicelist->LinkUnlock();
    OsMemDelete(posdevicelist);
}

void COsUsb::DiscoverStaticipModel(const char *a_szHost, const char *a_szLockPortOut, const char *a_szLockPortIn, const char *a_szEventPortIn, char *a_szXml,
                                   uint64_t a_u64XmlSize)
{
    OSUSB_IMPL_OR();
    m_posusbimpl->DiscoverStaticipModel(a_szHost, a_szLockPortOut, a_szLockPortIn, a_szEventPortIn, a_szXml, a_u64XmlSize);
}
