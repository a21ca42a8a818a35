// Fuzz target of the mDNS message reader: the reader with both callbacks, the
// capture of a message's records against a small device list, and the device
// records made from what was kept.
#include <cstdint>
#include <cstring>
#include <memory>

#include "os_cosmdns.h"
#include "os_cosusb_devicelist.h"

namespace
{
bool OnQuestion(const char *a_szName, uint16_t, uint16_t, void *a_pvUser)
{
    *(size_t *)a_pvUser += strlen(a_szName);
    return true;
}

bool OnRecord(const OsDnsRecord *a_posdnsrecord, uint16_t, void *a_pvUser)
{
    *(size_t *)a_pvUser += strlen(a_posdnsrecord->szName);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u > 65535)
    {
        return 0;
    }
    size_t sizetNames = 0;
    OsDnsHeader osdnsheader;
    OsDnsParseMessage(a_pu8, (uint32_t)a_u, &osdnsheader, OnQuestion, OnRecord, &sizetNames);

    static OsDnsCaptureTable *s_posdnscapturetable = new OsDnsCaptureTable();
    static COsDeviceList *s_posdevicelist = new COsDeviceList();
    OsDnsServiceTable osdnsservicetable;
    memset(&osdnsservicetable, 0, sizeof(osdnsservicetable));
    osdnsservicetable.u32Count = 1;
    strcpy(osdnsservicetable.aszName[0], "_scanner._tcp.local");
    OsDnsAdapter osdnsadapter;
    memset(&osdnsadapter, 0, sizeof(osdnsadapter));
    osdnsadapter.lInterfaceIndex = 2;
    osdnsadapter.eosusbwire = OS_USBWIRE_ETHER;
    if (OsDnsFilterResourceRecords(s_posdnscapturetable, &osdnsservicetable, &osdnsadapter, a_pu8, (uint32_t)a_u, s_posdevicelist))
    {
        for (uint32_t u32 = 0; u32 < s_posdnscapturetable->u32Count; u32++)
        {
            const OsDnsRecord *posdnsrecord = &s_posdnscapturetable->aosdnsrecord[u32];
            if (posdnsrecord->wType == OS_DNSTYPE_DROPPED)
            {
                continue;
            }
            OsUsbFind osusbfind;
            OsDnsRecordToFind(posdnsrecord, &osusbfind, 1);
            OsDnsAddServiceRecord(s_posdevicelist, posdnsrecord->wType, &osusbfind, 3);
        }
        // The list stays small: it is emptied after every message.
        s_posdevicelist->LinkFreeAll();
    }
    return 0;
}
