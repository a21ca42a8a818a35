// The mDNS record cache and the capture that rebuilds the device list from it.
#include "os_cosmdns_cache.h"

#include <cstdlib>
#include <cstring>

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmdnsimpl.h"
#include "os_cosmem.h"

namespace
{
// This list is the gate into the cache: UpdateAndLock1 files only these five types, and Expire
// ages only these.
bool IsCachedType(uint16_t a_wType)
{
    return a_wType == OS_DNSTYPE_A || a_wType == OS_DNSTYPE_PTR || a_wType == OS_DNSTYPE_TXT || a_wType == OS_DNSTYPE_AAAA ||
           a_wType == OS_DNSTYPE_SRV;
}

// An item is identified by interface, type and exact owner name. The data is not compared, so an A
// record whose address changed refreshes its item instead of adding a second one.
bool SameItem(const OsDnsRecord *a_p1, const OsDnsRecord *a_p2)
{
    return a_p1->osdnsadapter.lInterfaceIndex == a_p2->osdnsadapter.lInterfaceIndex && a_p1->wType == a_p2->wType &&
           strcmp(a_p1->szName, a_p2->szName) == 0;
}

// Marks every item on a_lIndex, not yet expired, whose owner name is
// a_szName and whose type passes a_pfnType.
void ExpireOwnedBy(COsLnk *a_poslnk, int32_t a_lIndex, const char *a_szName, bool (*a_pfnType)(uint16_t), char *a_szSrvTarget)
{
    // The caller must already hold the list lock, since this walk asks for none. Items are only
    // marked here and stay linked until UpdateAndUnlock, so Expire can call this in the middle of
    // its own walk without losing its place.
    for (OsDnsRecord *p = (OsDnsRecord *)a_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false); p;
         p = (OsDnsRecord *)a_poslnk->GetNext(p))
    {
        // Items already expired are passed over, so a_szSrvTarget is filled only from an SRV that
        // this very call marks; otherwise the caller's buffer keeps what it held.
        if (p->u32State == OS_DNSSTATE_EXPIRED || p->osdnsadapter.lInterfaceIndex != a_lIndex || !a_pfnType(p->wType) ||
            strcmp(p->szName, a_szName) != 0)
        {
            continue;
        }
        p->u32State = OS_DNSSTATE_EXPIRED;
        if (a_szSrvTarget && p->wType == OS_DNSTYPE_SRV)
        {
            SStrCpy(a_szSrvTarget, OS_DNS_NAMESIZE, p->data.osdnssrv.szTarget);
        }
    }
}

bool AnyType(uint16_t)
{
    return true;
}

bool AddressType(uint16_t a_wType)
{
    return a_wType == OS_DNSTYPE_A || a_wType == OS_DNSTYPE_AAAA;
}

// Works in two passes: the first marks records that ran out by themselves, the second spreads the
// expiry of a PTR to the records of its instance. Nothing is unlinked here.
void Expire(COsLnk *a_poslnk)
{
    const int64_t tNow = OsDnsNow();
    for (OsDnsRecord *p = (OsDnsRecord *)a_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false); p;
         p = (OsDnsRecord *)a_poslnk->GetNext(p))
    {
        // A TTL of 0 expires at once; otherwise the record lives through its last second. Filed at
        // 1000 with TTL 120, it is kept at 1120 and expires at 1121. The sum is made in 64 bits so
        // a large TTL cannot wrap.
        if (IsCachedType(p->wType) && (p->u32Ttl == 0 || p->tTime + (int64_t)p->u32Ttl < tNow))
        {
            p->u32State = OS_DNSSTATE_EXPIRED;
        }
    }
    // An instance goes with its PTR: the records owned by the instance name,
    // then the addresses of its SRV's host on that interface.
    for (OsDnsRecord *p = (OsDnsRecord *)a_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false); p;
         p = (OsDnsRecord *)a_poslnk->GetNext(p))
    {
        // The age is tested again because ExpireOwnedBy with AnyType can mark a PTR merely for its
        // owner name. Only a PTR that ran out itself may take its instance along.
        if (p->wType != OS_DNSTYPE_PTR || p->u32State != OS_DNSSTATE_EXPIRED ||
            !(p->u32Ttl == 0 || p->tTime + (int64_t)p->u32Ttl < tNow))
        {
            continue;
        }
        char szHost[OS_DNS_NAMESIZE] = "";
        ExpireOwnedBy(a_poslnk, p->osdnsadapter.lInterfaceIndex, p->data.szPtr, AnyType, szHost);
        // The host is known only if an SRV was marked just now; without one there is no name to
        // look up addresses by.
        if (szHost[0])
        {
            ExpireOwnedBy(a_poslnk, p->osdnsadapter.lInterfaceIndex, szHost, AddressType, nullptr);
        }
    }
}

// All four records must be present, which Update checks before it calls this. The instance name is
// the SRV's owner, the service is the PTR's owner and the host is the SRV's target.
void FillFind(OsUsbFind *a_posusbfind, const OsDnsRecord *a_pSrv, const OsDnsRecord *a_pA, const OsDnsRecord *a_pPtr, const OsDnsRecord *a_pTxt)
{
    // The device lives no longer than its shortest-lived record: TTLs of 120, 4500, 120 and 4500
    // give 120. Starting from the largest int32_t keeps the cast below in range even if every TTL
    // is larger.
    uint32_t u32Ttl = 0x7fffffff;
    for (const OsDnsRecord *p : {a_pA, a_pPtr, a_pSrv, a_pTxt})
    {
        if (p->u32Ttl < u32Ttl)
        {
            u32Ttl = p->u32Ttl;
        }
    }
    a_posusbfind->lTtl = (int32_t)u32Ttl;
    OsDnsAdapterToFind(&a_pSrv->osdnsadapter, a_posusbfind, true);
    // The four address bytes are copied in record order, without swapping for the host.
    memcpy(&a_posusbfind->ulIpv4, a_pA->data.abIpv4, 4);
    SStrCpy(a_posusbfind->szService, sizeof(a_posusbfind->szService), a_pPtr->szName);
    SStrCpy(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_pSrv->szName);
    SStrCpy(a_posusbfind->szHostname, sizeof(a_posusbfind->szHostname), a_pSrv->data.osdnssrv.szTarget);
    SStrPrintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%u", a_pSrv->data.osdnssrv.wPort);
    a_posusbfind->wPriority = a_pSrv->data.osdnssrv.wPriority;
    a_posusbfind->wWeight = a_pSrv->data.osdnssrv.wWeight;
    OsDnsTxtToFind(&a_pTxt->data.osdnstxt, a_posusbfind);
}
} // namespace

COsDnsRecordMgr::COsDnsRecordMgr() : m_poslnk(nullptr) {}

COsDnsRecordMgr::~COsDnsRecordMgr()
{
    OSLOG(OS_LOG_INFO, "mem>>> addr:%p delete-object", (void *)m_poslnk);
    delete m_poslnk;
}

// Files one record, or none when a_posdnsrecord is null, and leaves the list locked for
// UpdateAndUnlock. A batch passes a_blLock true on its first call only. If the list cannot be
// allocated nothing is locked, and UpdateAndUnlock and Unlock do nothing because they test
// m_poslnk too.
void COsDnsRecordMgr::UpdateAndLock1(const OsDnsRecord *a_posdnsrecord, bool a_blLock, bool a_blNoExpiry)
{
    if (!m_poslnk)
    {
        m_poslnk = new (std::nothrow) COsLnk(sizeof(OsDnsRecord), 512, nullptr);
        if (!m_poslnk)
        {
            OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
            return;
        }
        OSLOG(OS_LOG_INFO, "mem>>> addr:%p  size:%7d  new %s", (void *)m_poslnk, (int)sizeof(COsLnk), "COsLnk");
    }
    for (OsDnsRecord *p = (OsDnsRecord *)m_poslnk->GetFirst("COsDnsRecordMgr::UpdateAndLock1", __FILE__, __LINE__, a_blLock, false); p;
         p = (OsDnsRecord *)m_poslnk->GetNext(p))
    {
        // Marks last only until the next call: each one starts by clearing those of the call
        // before it.
        p->u32State = OS_DNSSTATE_UNTOUCHED;
    }
    if (a_posdnsrecord && IsCachedType(a_posdnsrecord->wType))
    {
        OsDnsRecord *pFound = nullptr;
        for (OsDnsRecord *p = (OsDnsRecord *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false); p && !pFound;
             p = (OsDnsRecord *)m_poslnk->GetNext(p))
        {
            pFound = SameItem(p, a_posdnsrecord) ? p : nullptr;
        }
        if (!pFound)
        {
            // A zeroed item at the tail, under the lock the batch holds.
            pFound = (OsDnsRecord *)m_poslnk->AddAndLock(nullptr, nullptr, false, false);
            if (!pFound)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
            }
        }
        if (pFound)
        {
            // Must be read before the copy below overwrites the type. A fresh item is zeroed, and
            // an item found by SameItem carries a cached type, which is never 0.
            const bool blNew = pFound->wType == 0;
            OsDnsCopyRecord(pFound, a_posdnsrecord);
            pFound->osdnsadapter = a_posdnsrecord->osdnsadapter;
            pFound->u32State = blNew ? OS_DNSSTATE_NEW : OS_DNSSTATE_UPDATED;
            pFound->tTime = OsDnsNow();
        }
    }
    if (!a_blNoExpiry)
    {
        Expire(m_poslnk);
    }
}

// Ends a batch begun with UpdateAndLock1: unlinks what was marked expired, clears the other marks
// and releases the lock.
void COsDnsRecordMgr::UpdateAndUnlock()
{
    if (!m_poslnk)
    {
        return;
    }
    OsDnsRecord *p = (OsDnsRecord *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false);
    while (p)
    {
        if (p->u32State == OS_DNSSTATE_EXPIRED)
        {
            m_poslnk->Remove(p, false, false);
            // The removed item can no longer lead to its successor, so the walk starts over. It
            // still ends, because every restart follows a removal.
            p = (OsDnsRecord *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false);
            continue;
        }
        p->u32State = OS_DNSSTATE_UNTOUCHED;
        p = (OsDnsRecord *)m_poslnk->GetNext(p);
    }
    m_poslnk->Unlock();
}

// Finds the next SRV after a_posdnsrecordStart, or from the head when that is null, that has its
// A, PTR and TXT records on the same interface. The lock is taken only on a start from the head,
// and is not released here even when null is returned, so the caller ends the walk with Unlock. On
// null the caller's a_posusbfind is all zeros.
OsDnsRecord *COsDnsRecordMgr::Update(const OsDnsRecord *a_posdnsrecordStart, OsUsbFind *a_posusbfind, bool a_blLock, const char *a_szCaller,
                                     const char *a_szFile, int a_iLine)
{
    if (a_posusbfind)
    {
        memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    }
    if (!m_poslnk)
    {
        return nullptr;
    }
    OsDnsRecord *pSrv = a_posdnsrecordStart ? (OsDnsRecord *)m_poslnk->GetNext(a_posdnsrecordStart)
                                            : (OsDnsRecord *)m_poslnk->GetFirst(a_szCaller ? a_szCaller : __func__, a_szFile ? a_szFile : __FILE__,
                                                                                a_iLine ? a_iLine : __LINE__, a_blLock, false);
    for (; pSrv; pSrv = (OsDnsRecord *)m_poslnk->GetNext(pSrv))
    {
        if (pSrv->wType != OS_DNSTYPE_SRV)
        {
            continue;
        }
        const int32_t lIndex = pSrv->osdnsadapter.lInterfaceIndex;
        const OsDnsRecord *pA = nullptr;
        const OsDnsRecord *pPtr = nullptr;
        const OsDnsRecord *pTxt = nullptr;
        // Each SRV gets a full scan of the list, because its partners can stand before or after
        // it. If several items match, the last one wins.
        for (OsDnsRecord *p = (OsDnsRecord *)m_poslnk->GetFirst(__func__, __FILE__, __LINE__, false, false); p;
             p = (OsDnsRecord *)m_poslnk->GetNext(p))
        {
            if (p->osdnsadapter.lInterfaceIndex != lIndex)
            {
                continue;
            }
            // The SRV ties the set together: its target names the A record, while its owner name
            // is both the PTR's data and the TXT's owner. An AAAA record does not count, so a host
            // with only IPv6 addresses is not answered.
            if (p->wType == OS_DNSTYPE_A && strcmp(p->szName, pSrv->data.osdnssrv.szTarget) == 0)
            {
                pA = p;
            }
            else if (p->wType == OS_DNSTYPE_PTR && strcmp(p->data.szPtr, pSrv->szName) == 0)
            {
                pPtr = p;
            }
            else if (p->wType == OS_DNSTYPE_TXT && strcmp(p->szName, pSrv->szName) == 0)
            {
                pTxt = p;
            }
        }
        if (pA && pPtr && pTxt)
        {
            if (a_posusbfind)
            {
                FillFind(a_posusbfind, pSrv, pA, pPtr, pTxt);
            }
            return pSrv;
        }
    }
    return nullptr;
}

OsDnsRecord *COsDnsRecordMgr::GetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine, OsUsbFind *a_posusbfind, bool a_blLock)
{
    return Update(nullptr, a_posusbfind, a_blLock, a_szCaller, a_szFile, a_iLine);
}

// Continues a walk begun by GetFirst, under the lock that call took. A null record ends the walk
// instead of starting it again from the head.
OsDnsRecord *COsDnsRecordMgr::GetNext(const OsDnsRecord *a_posdnsrecordSrv, OsUsbFind *a_posusbfind)
{
    if (!a_posdnsrecordSrv)
    {
        if (a_posusbfind)
        {
            memset(a_posusbfind, 0, sizeof(*a_posusbfind));
        }
        return nullptr;
    }
    return Update(a_posdnsrecordSrv, a_posusbfind, false);
}

bool COsDnsRecordMgr::IsEmpty()
{
    return !m_poslnk || m_poslnk->IsEmpty();
}

void COsDnsRecordMgr::Unlock()
{
    if (m_poslnk)
    {
        m_poslnk->Unlock();
    }
}

namespace
{
// State handed through the parser to FileRecord. blFiled doubles as the note that the cache lock
// is held; the work record belongs to OsDnsCaptureResourceRecords, which frees it after the parse.
struct CacheCapture
{
    COsDnsRecordMgr *posdnsrecordmgr;
    const OsDnsServiceTable *posdnsservicetable;
    const OsDnsAdapter *posdnsadapter;
    OsDnsRecord *posdnsrecordWork;
    bool blFiled;
    bool blService;
};

bool FileRecord(const OsDnsRecord *a_posdnsrecord, uint16_t, void *a_pvUser)
{
    CacheCapture *pcapture = (CacheCapture *)a_pvUser;
    if (!OsDnsIsKeptRecord(pcapture->posdnsservicetable, a_posdnsrecord, &pcapture->blService))
    {
        // A record that is not kept is skipped without ending the parse.
        return true;
    }
    OsDnsCopyRecord(pcapture->posdnsrecordWork, a_posdnsrecord);
    pcapture->posdnsrecordWork->osdnsadapter = *pcapture->posdnsadapter;
    OsDnsTraceRecord(pcapture->posdnsrecordWork);
    // Only the first kept record takes the lock; the later ones are filed under it. Expiry is
    // switched off for these calls.
    pcapture->posdnsrecordmgr->UpdateAndLock1(pcapture->posdnsrecordWork, !pcapture->blFiled, true);
    pcapture->blFiled = true;
    return true;
}
} // namespace

// Files the kept records of a message, then matches the device list against the whole cache: clear
// the found marks, set them for each complete instance, remove what stayed unmarked. Returns the
// service flag gathered by FileRecord, so false can also follow a message that was filed.
bool OsDnsCaptureResourceRecords(COsDnsRecordMgr *a_posdnsrecordmgr, const OsDnsServiceTable *a_posdnsservicetable,
                                 const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                                 COsDeviceList *a_posdevicelist, OsDnsDeviceFunction a_pfnCallback, void *a_pvUser)
{
    // Bytes 6 to 11 of a DNS header are the answer, authority and additional counts. With all
    // three zero, as in a plain query, there is nothing to cache. The length test stands first so
    // that these bytes exist when read.
    if (!a_posdnsrecordmgr || !a_posdnsadapter || !a_pbMessage || !a_posdevicelist || a_u32Length < OS_DNS_HEADERSIZE ||
        (a_pbMessage[6] | a_pbMessage[7] | a_pbMessage[8] | a_pbMessage[9] | a_pbMessage[10] | a_pbMessage[11]) == 0)
    {
        return false;
    }
    // The whole message is checked first, so that a fault never leaves the cache locked half-way.
    if (!OsDnsParseMessage(a_pbMessage, a_u32Length, nullptr, nullptr, nullptr, nullptr))
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)...");
        return false;
    }
    CacheCapture capture = {a_posdnsrecordmgr, a_posdnsservicetable, a_posdnsadapter, nullptr, false, false};
    capture.posdnsrecordWork = (OsDnsRecord *)OsMemQuickAlloc(sizeof(OsDnsRecord));
    if (!capture.posdnsrecordWork)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    OsDnsParseMessage(a_pbMessage, a_u32Length, nullptr, nullptr, FileRecord, &capture);
    // If no record was kept, the lock was never taken and must not be released.
    if (capture.blFiled)
    {
        a_posdnsrecordmgr->UpdateAndUnlock();
    }
    free(capture.posdnsrecordWork);

    a_posdevicelist->DeviceFoundClearAll();
    OsUsbFind *posusbfindInstance = (OsUsbFind *)OsMemQuickAlloc(sizeof(OsUsbFind));
    if (!posusbfindInstance)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> OsMemQuickAlloc failed...");
        return false;
    }
    bool blOk = true;
    // The cache stays locked for the whole walk, since pSrv points into it; the Unlock after the
    // loop also serves the early break.
    for (OsDnsRecord *pSrv = a_posdnsrecordmgr->GetFirst("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, posusbfindInstance, true);
         pSrv; pSrv = a_posdnsrecordmgr->GetNext(pSrv, posusbfindInstance))
    {
        OsUsbFind *posusbfind = a_posdevicelist->FindDevice("COsDnsMonitor::CaptureResourceRecords", __FILE__, __LINE__, posusbfindInstance,
                                                           false, false);
        if (posusbfind)
        {
            OsUsbFindCopy(posusbfind, posusbfindInstance);
        }
        else
        {
            // FindDevice answers with the list locked; the append takes the lock itself.
            a_posdevicelist->LinkUnlock();
            posusbfind = a_posdevicelist->LinkCreateAndLock(posusbfindInstance);
            if (!posusbfind)
            {
                OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
                blOk = false;
                break;
            }
        }
        posusbfind->bFound = 1;
        a_posdevicelist->LinkUnlock();
    }
    a_posdnsrecordmgr->Unlock();
    free(posusbfindInstance);
    // After a failed append the walk is incomplete, so the sweep is skipped: devices not yet
    // reached would otherwise count as gone.
    if (!blOk)
    {
        return false;
    }
    a_posdevicelist->DeviceFoundRemoveIfNotFound(a_pfnCallback, a_pvUser);
    return capture.blService;
}
