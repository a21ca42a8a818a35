// The mDNS record cache: the records received, each with the time it arrived,
// expired by their TTL on the mDNS clock (OsDnsNow), and the complete DNS-SD
// instances (PTR, SRV, TXT and A records that belong together on one
// interface) assembled into device records.
#pragma once

#include <cstdint>

#include "os_cosmdns.h"
#include "os_cosusb_devicelist.h"

class COsLnk;

// Item states of one pass.
#define OS_DNSSTATE_UNTOUCHED 0
#define OS_DNSSTATE_NEW 1
#define OS_DNSSTATE_EXPIRED 2
#define OS_DNSSTATE_UPDATED 3

class COsDnsRecordMgr
{
public:
    COsDnsRecordMgr();
    ~COsDnsRecordMgr();
    COsDnsRecordMgr(const COsDnsRecordMgr &) = delete;
    COsDnsRecordMgr &operator=(const COsDnsRecordMgr &) = delete;

    // Files a record (or none) and, unless a_blNoExpiry, marks the expired
    // items. With a_blLock the list's lock is taken and stays held until
    // UpdateAndUnlock or Unlock; the calls of a batch after the first pass false.
    void UpdateAndLock1(const OsDnsRecord *a_posdnsrecord, bool a_blLock, bool a_blNoExpiry);
    // Removes the expired items, resets the others and releases the lock.
    void UpdateAndUnlock();
    // The SRV item of the first (next) complete instance or null; a find
    // record, when given, is cleared and filled with the instance.
    OsDnsRecord *GetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, OsUsbFind *a_posusbfind, bool a_blLock);
    OsDnsRecord *GetNext(const OsDnsRecord *a_posdnsrecordSrv, OsUsbFind *a_posusbfind);
    OsDnsRecord *Update(const OsDnsRecord *a_posdnsrecordStart, OsUsbFind *a_posusbfind, bool a_blLock, const char *a_szCaller = nullptr,
                        const char *a_szFile = nullptr, int a_iLine = 0);
    bool IsEmpty();
    void Unlock();

private:
    COsLnk *m_poslnk;
};

// Called with every device that a capture pass removes (event code 2).
typedef void (*OsDnsDeviceFunction)(OsUsbFind *a_posusbfind, void *a_pvUser);

// Files every A and AAAA record of a message, and its PTR, TXT and SRV records
// of the monitored services, into the cache; then rebuilds the device list
// from the cache's complete instances: found devices take over the instance's
// fields, new ones are appended, and devices of a discovery wire no longer
// found are removed and reported. True when a service record was filed.
bool OsDnsCaptureResourceRecords(COsDnsRecordMgr *a_posdnsrecordmgr, const OsDnsServiceTable *a_posdnsservicetable,
                                 const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                                 COsDeviceList *a_posdevicelist, OsDnsDeviceFunction a_pfnCallback, void *a_pvUser);
