// The device monitor's caches: the cache list with its admission, order and
// better-wire rules; the per-device caches with their button sessions through
// the model's driver library, the reconnection thread, the button events and
// the operator panel; and the manager that owns the caches.
#include <cxxabi.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cstring>
#include <sys/stat.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfile_library.h"
#include "os_coslnk.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorimpl.h"
#include "os_costime.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_service.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"

using namespace osmonitor;

// A driver takes one task document as text and answers with a reply document as text. The reply is
// only read here and never freed, so it has to be used up before the library is unloaded.
typedef const char *(*OsMonitorDriverEntry)(const char *a_szTask);

// The private state of one cache. InitializeButtonMonitoring and CleanupButtonMonitoring build up
// and take down the driver part of it under lockInit, while the reconnection thread, the panel
// watcher, the driver callbacks and user changes all reach it from their own threads. That is why
// flags and counters are atomic and the strings have locks of their own.
struct COsMonitorCache::Impl
{
    char szDocument[OS_MONITORCACHE_DOCUMENTSIZE];
    // Made by InitializeButtonMonitoring just before a driver is loaded. It can exist without a
    // loaded library when the load failed, so code that needs the driver also asks
    // SharedLibraryIsLoaded or tests pfnEntry.
    COsFile *posfileLibrary;
    char szLibrary[512];
    // Watches the folder of the panel files and carries this cache as its context. It must be
    // stopped before the library or the cache goes, because its callback sends tasks.
    COsFile *posfilePanel;
    // Points at a literal, "DeviceEventHttp" or "ScannerEntry", and tells the clean-up which
    // closing task the driver expects: monitorend for the first, sessionend for the second.
    const char *szEntryName;
    OsMonitorDriverEntry pfnEntry;
    std::atomic<uint32_t> u32TaskCounter;
    OsSpinLock lockInit;
    OsSpinLock lockCleanup;
    OsSpinLock lockReconnection;
    // When set, a press also starts the button's program, provided the code runs in the scanner
    // service; otherwise the press is only written as an event line.
    uint8_t bLaunch;
    // Checksum of the panel text handled last. UpdateOcp sends nothing while the file still has
    // this sum, and puts 0 here after a failure so that the next call tries again.
    std::atomic<uint16_t> u16PanelChecksum;
    // The panel task is built here under mutexPanel. Its size is also the limit: a panel whose
    // finished task does not fit with its terminator is not sent.
    char szPanelTask[OS_MONITORCACHE_DOCUMENTSIZE];
    std::mutex mutexPanel;
    // This flag and the next two say which closing tasks are still owed to the driver. They are
    // set just before the opening task goes out, so a failed opening is closed as well, and the
    // clean-up takes them with an exchange so that one setting leads to one closing task.
    std::atomic<uint8_t> bInterfaceOpen;
    std::atomic<uint8_t> bSession;
    std::atomic<uint8_t> bMonitor;
    // Guards the three user strings below. Holders copy the strings out and let go before they
    // write files or send tasks, so the lock is held only briefly.
    OsSpinLock lockUser;
    char szLoggedOn[16];
    char szSessionId[16];
    char szUserName[256];
    // Number of the latest press that matched a panel button. Besides going into the event line,
    // it lets the initialisation see whether a press arrived while the session was being set up.
    std::atomic<int32_t> i32EventSeq;
    // Keeps a press's line and the session's monitoring line from passing each other.
    std::mutex mutexEvents;
    // Null when no reconnection thread runs. ReconnectionStop takes the pointer out with an
    // exchange, so of two callers only one stops and deletes the thread.
    std::atomic<COsThread *> posthreadReconnection;
    // Set by the thread on its first pass. ReconnectionStart waits for it, and the thread itself
    // uses it to tell the first pass, with its longer opening wait, from later ones.
    std::atomic<uint8_t> bThreadStarted;
    // Taken from the document; 0 means the wire was not recognised. The manager treats a lower
    // value as the better wire when it chooses which cache of a device monitors the buttons.
    int32_t i32Wire;
    uint32_t u32Vid;
    uint32_t u32Pid;
    char szSerialNumber[256];
    OsMonitorCallback pfnCallback;
    void *pvArg;
    // Count of users that hold the cache outside a list lock. Delete and the destructor wait until
    // it is back to 0, so each Pin needs its Unpin on every path.
    std::atomic<int32_t> i32Pins;
};

namespace
{
// Every cache alive, so that a driver's callback argument is used only when
// it names one of them.
std::mutex s_mutexCaches;
// The constructor adds a cache as its last step and the destructor takes it out as its first. A
// callback looks up and pins under the same mutex, so it cannot get hold of a cache that has begun
// to go.
std::set<COsMonitorCache *> s_setCaches;

// The zeros are fixed places of 20 digits. SendTask writes the byte count and the task number over
// them, which leaves the length of the text unchanged and the byte count therefore right.
const char s_szTaskHeader[] = "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>\n";

// Reads an element value as the tag reader does: empty when it does not fit.
void Tag(const char *a_szXml, const char *a_szName, char *a_szValue, uint64_t a_u64Size)
{
    // The names are searched with both brackets, so asking for "button" does not stop at
    // "<buttonnumber>". An opening tag that carries attributes is not found either.
    const std::string strOpen = std::string("<") + a_szName + ">", strClose = std::string("</") + a_szName + ">";
    a_szValue[0] = 0;
    COsXml::GetTagValue(a_szXml, strOpen.c_str(), strClose.c_str(), a_szValue, a_u64Size, true, false);
}

// The same-device test of the better-wire rule.
bool SameDevice(const OsUsbFind *a_p, const OsUsbFind *a_q)
{
    if (a_p->lVid != a_q->lVid || a_p->lPid != a_q->lPid)
    {
        return false;
    }
    // Without two usable serial numbers the vendor and product ids alone decide. A serial number
    // that reads as zero, such as "0000", counts as missing, and the configuration can switch the
    // serial test off altogether.
    if (CfgNumber(OS_CFGTAG_FORCEUSBSKIPSERIALNUMBERLOCK, 0) != 0 || !a_p->szSerialNumber[0] || !a_q->szSerialNumber[0] ||
        strtoull(a_p->szSerialNumber, nullptr, 10) == 0 || strtoull(a_q->szSerialNumber, nullptr, 10) == 0)
    {
        return true;
    }
    return !strcmp(a_p->szSerialNumber, a_q->szSerialNumber);
}

// The rank of a wire in the cache list: USB, Ethernet, Wi-Fi, the rest.
int WireRank(int32_t a_i32Wire)
{
    // A lower rank stands nearer the head of the list. Rank 3 is special in CacheAdd: such records
    // are not compared with others but go to the end.
    switch (a_i32Wire)
    {
    case OS_USBWIRE_USB: return 0;
    case OS_USBWIRE_ETHER: return 1;
    case OS_USBWIRE_WIFI: return 2;
    default: return 3;
    }
}

std::string PanelPath(const char *a_szFolder)
{
    // The panel file of a device is its folder name plus ".buttons". An empty result means that no
    // path could be formed, and callers must test for it before they open or watch anything.
    char szPath[OS_PATH_SIZE];
    if (!FiltersPath(szPath, sizeof(szPath), (std::string(a_szFolder) + ".buttons").c_str(), false))
    {
        return "";
    }
    return szPath;
}

void Sleep(int32_t a_i32Ms)
{
    OsSleep(a_i32Ms, __FILE__, __LINE__);
}
} // namespace

// ---------------------------------------------------------------------------
// The cache list.

bool COsMonitor::CacheAdd(const OsUsbFind *a_posusbfind, OsUsbFind *a_posusbfindCopy, bool *a_pblKnown)
{
    // The steps run in this order: a device already listed is only refreshed; a worse wire of the
    // same device has its buttons closed; the filter admits or refuses; the record goes in at its
    // wire's place. True means the device is listed afterwards, whether it was added now or known
    // before, and a_pblKnown tells the two apart. Both output arguments may be null.
    COsMonitorImpl *p = m_posmonitorimpl;
    if (a_pblKnown)
    {
        *a_pblKnown = false;
    }
    if (!p || !a_posusbfind || !p->posdevicelistCache || !p->posdevicelistFilter)
    {
        return false;
    }
    // A heap record that holds the merged data until it is linked in. Each way out below this
    // point has to free it.
    OsUsbFind *posusbfindWork = (OsUsbFind *)OSMEMALLOC(sizeof(OsUsbFind), "COsMonitor::CacheAdd");
    if (!posusbfindWork)
    {
        return false;
    }
    if (a_posusbfindCopy)
    {
        memset(a_posusbfindCopy, 0, sizeof(OsUsbFind));
    }
    // FindDevice leaves the list locked whether or not it finds a record, so both outcomes unlock.
    // The returned pointer leads into the list and may be used only until then, which is why the
    // copy is made first.
    OsUsbFind *posusbfindListed = p->posdevicelistCache->FindDevice("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, false, false);
    if (posusbfindListed)
    {
        if (a_posusbfindCopy)
        {
            memcpy(a_posusbfindCopy, posusbfindListed, sizeof(OsUsbFind));
        }
        if (a_pblKnown)
        {
            *a_pblKnown = true;
        }
        // The device was seen again, so a pending surprise removal is called off and its countdown
        // starts over from the configured value.
        posusbfindListed->bSurpriseRemoval = 0;
        posusbfindListed->lSurpriseCountdown = CfgNumber(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, 0);
        p->posdevicelistCache->LinkUnlock();
        OSMEMFREE(posusbfindWork);
        return true;
    }
    p->posdevicelistCache->LinkUnlock();

    // Better wire: the first listed record of the same device, copied out; the
    // clean-ups wait, so they run with no list lock held.
    OsUsbFind osusbfindWorse;
    bool blWorse = false;
    for (OsUsbFind *q = p->posdevicelistCache->LinkGetFirst("COsMonitor::CacheAdd", __FILE__, __LINE__, true); q; q = p->posdevicelistCache->LinkGetNext(q))
    {
        if (SameDevice(a_posusbfind, q))
        {
            // A lower wire value is the better one. An equal wire is not worse, so announcing a
            // device again on the same wire closes nothing. The walk ends at the first record of
            // the same device, whether that record is worse or not.
            if (a_posusbfind->eosusbwire < q->eosusbwire)
            {
                osusbfindWorse = *q;
                blWorse = true;
            }
            break;
        }
    }
    p->posdevicelistCache->LinkUnlock();
    if (blWorse)
    {
        OSLOG(4, "usbpnp>>> closing buttons for a better wire: (%d < %d) (%x/%x == %x/%x) (%s == %s)", (int)a_posusbfind->eosusbwire,
              (int)osusbfindWorse.eosusbwire, (unsigned)a_posusbfind->lVid, (unsigned)a_posusbfind->lPid, (unsigned)osusbfindWorse.lVid,
              (unsigned)osusbfindWorse.lPid, a_posusbfind->szSerialNumber, osusbfindWorse.szSerialNumber);
        // The pins keep the caches alive while no list lock is held. Each cache compares the
        // record's vendor and product ids with its own and leaves its session alone when they
        // differ, so it does no harm to ask all of them.
        COsMonitorCache *aposmonitorcache[256];
        const uint32_t u32 = p->posmonitorcachemgr ? p->posmonitorcachemgr->PinAll(aposmonitorcache, 256) : 0;
        for (uint32_t u = 0; u < u32; u++)
        {
            aposmonitorcache[u]->CleanupButtonMonitoring(&osusbfindWorse);
            aposmonitorcache[u]->Unpin();
        }
    }

    memset(posusbfindWork, 0, sizeof(OsUsbFind));
    // An empty filter admits every device. With entries in it, only a matching device gets in, and
    // the filter's record becomes the base over which the found data is copied below.
    if (!p->posdevicelistFilter->LinkIsEmpty())
    {
        OsUsbFind *posusbfindFilter = p->posdevicelistFilter->FindDevice("COsMonitor::CacheAdd", __FILE__, __LINE__, a_posusbfind, false, false);
        if (!posusbfindFilter)
        {
            OSLOG(4, "usbpnp>>> no match for: %04x/%04x/%s", (unsigned)a_posusbfind->lVid, (unsigned)a_posusbfind->lPid, a_posusbfind->szSerialNumber);
            p->posdevicelistFilter->LinkUnlock();
            OSMEMFREE(posusbfindWork);
            return false;
        }
        memcpy(posusbfindWork, posusbfindFilter, sizeof(OsUsbFind));
        // Noted in the filter's own record, so it has to happen before the unlock; the work record
        // was copied a line earlier and keeps the older time.
        posusbfindFilter->tMdnsSeen = NowSeconds();
        p->posdevicelistFilter->LinkUnlock();
    }
    if (!OsUsbFindCopy(posusbfindWork, a_posusbfind))
    {
        OSLOG(1, "usbpnp>>> Update failed...");
        OSMEMFREE(posusbfindWork);
        return false;
    }
    // Insert at the wire's place: in front of the first record of a worse wire.
    bool blAdded = false;
    OsUsbFind *posusbfindPrevious = nullptr;
    const int iRank = WireRank(posusbfindWork->eosusbwire);
    OsUsbFind *q = p->posdevicelistCache->LinkGetFirst("COsMonitor::CacheAdd", __FILE__, __LINE__, true);
    for (; q; q = p->posdevicelistCache->LinkGetNext(q))
    {
        // With USB, Ethernet and Wi-Fi listed and a new Ethernet record of rank 1, the walk passes
        // ranks 0 and 1 and stops at the Wi-Fi record of rank 2. posusbfindPrevious is then the
        // Ethernet record, and the new one goes in behind it. A record of rank 3 never stops the
        // walk.
        if (iRank < 3 && WireRank(q->eosusbwire) > iRank)
        {
            break;
        }
        posusbfindPrevious = q;
    }
    // USB does not use the place the walk found: the newest USB record goes in front of older USB
    // records too. The other ranked wires go behind the records of their own rank.
    if (iRank == 0)
    {
        // A USB record goes to the head.
        blAdded = p->posdevicelistCache->LinkCreate(posusbfindWork, nullptr, true);
    }
    else if (!q || iRank == 3)
    {
        // Nothing of a worse wire follows, or the wire has no rank, so the record is appended.
        p->posdevicelistCache->LinkUnlock();
        blAdded = p->posdevicelistCache->LinkCreate(posusbfindWork);
    }
    else if (!posusbfindPrevious)
    {
        // The walk stopped at the very first record, so every listed wire is worse and there is no
        // predecessor to insert behind.
        blAdded = p->posdevicelistCache->LinkCreate(posusbfindWork, nullptr, true);
    }
    else
    {
        // posusbfindPrevious points into the list, so it is used while the lock taken by the walk
        // is still held.
        blAdded = p->posdevicelistCache->LinkCreate(posusbfindWork, posusbfindPrevious, false);
    }
    if (!blAdded)
    {
        OSLOG(1, "usbpnp>>> LinkCreate failed...");
        OSMEMFREE(posusbfindWork);
        return false;
    }
    // Comes after the record has been linked, so the list files follow a change that did take
    // place.
    UpdatePnpListFiles(posusbfindWork);
    OSLOG(4, "usbpnp>>> mdns add %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s", OsUsbWireText(posusbfindWork->eosusbwire) ? OsUsbWireText(posusbfindWork->eosusbwire) : "",
          (unsigned)posusbfindWork->lAdapterIndex, posusbfindWork->szDescription, (unsigned)posusbfindWork->lVid, (unsigned)posusbfindWork->lPid,
          posusbfindWork->szNetSerialNumber, posusbfindWork->szDeviceFriendlyName, posusbfindWork->szIpv4);
    if (a_posusbfindCopy)
    {
        memcpy(a_posusbfindCopy, posusbfindWork, sizeof(OsUsbFind));
    }
    OSMEMFREE(posusbfindWork);
    return true;
}

void COsMonitor::CacheRemove(const OsUsbFind *a_posusbfind)
{
    // Removal touches the filter only to note the time; the entry stays there, so the same device
    // can be admitted again later. The cache list loses at most one record.
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !a_posusbfind || !p->posdevicelistCache || !p->posdevicelistFilter)
    {
        return;
    }
    OSLOG(4, "usbpnp>>> mdns remove %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s", OsUsbWireText(a_posusbfind->eosusbwire) ? OsUsbWireText(a_posusbfind->eosusbwire) : "",
          (unsigned)a_posusbfind->lAdapterIndex, a_posusbfind->szDescription, (unsigned)a_posusbfind->lVid, (unsigned)a_posusbfind->lPid,
          a_posusbfind->szNetSerialNumber, a_posusbfind->szDeviceFriendlyName, a_posusbfind->szIpv4);
    if (!p->posdevicelistFilter->LinkIsEmpty())
    {
        OsUsbFind *posusbfindFilter = p->posdevicelistFilter->FindDevice("COsMonitor::CacheRemove", __FILE__, __LINE__, a_posusbfind, false, false);
        if (posusbfindFilter)
        {
            posusbfindFilter->tMdnsSeen = NowSeconds();
        }
        p->posdevicelistFilter->LinkUnlock();
    }
    // The listed record that matches, so that the removal takes exactly that one.
    OsUsbFind osusbfind;
    // The caller's record may hold only part of the data. The listed record is therefore copied
    // out under the lock, and that copy, not the caller's record, names what is to be freed after
    // the unlock.
    OsUsbFind *posusbfindListed = p->posdevicelistCache->FindDevice("COsMonitor::CacheRemove", __FILE__, __LINE__, a_posusbfind, false, false);
    const bool blListed = posusbfindListed != nullptr;
    if (blListed)
    {
        osusbfind = *posusbfindListed;
    }
    p->posdevicelistCache->LinkUnlock();
    if (blListed)
    {
        p->posdevicelistCache->LinkFree(&osusbfind, true);
    }
    // A record with bReserved set is taken off the list without the list files being brought up to
    // date.
    if (!a_posusbfind->bReserved)
    {
        UpdatePnpListFiles(nullptr);
    }
}

bool COsMonitor::CacheRefresh()
{
    COsMonitorImpl *p = m_posmonitorimpl;
    if (!p || !p->posdevicelistCache)
    {
        return true;
    }
    // The snapshot is taken before the old list is emptied, so the list is empty only while it is
    // refilled. If there is no snapshot the list stays empty, and the result is true all the same.
    COsDeviceList *posdevicelist = MonitorGetSnapshot(false, true, 0);
    p->posdevicelistCache->LinkFreeAll();
    if (!posdevicelist)
    {
        return true;
    }
    // The records are copied by value so that the snapshot can be unlocked and deleted before
    // CacheAdd runs, which takes list locks and may close button sessions.
    std::vector<OsUsbFind> vec;
    for (OsUsbFind *q = posdevicelist->LinkGetFirst("COsMonitor::CacheRefresh", __FILE__, __LINE__, true); q; q = posdevicelist->LinkGetNext(q))
    {
        vec.push_back(*q);
    }
    posdevicelist->LinkUnlock();
    OsMemDelete(posdevicelist);
    for (const OsUsbFind &f : vec)
    {
        // Going through CacheAdd applies the filter, the better-wire rule and the wire order
        // again. Its result is not needed: a device that the filter refuses is simply not in the
        // new list.
        CacheAdd(&f, nullptr, nullptr);
    }
    return true;
}

// ---------------------------------------------------------------------------
// A cache.

COsMonitorCache::COsMonitorCache(uint8_t a_bLaunch, const char *a_szDocument, const char *a_szLoggedOn, const char *a_szSessionId,
                                 const char *a_szUserName, OsMonitorCallback a_pfnCallback, void *a_pvArg)
{
    // The empty parentheses zero the structure before its members are built, so pointers start out
    // null and flags and counters at 0. Later tests such as the one for a missing posfileLibrary
    // depend on this.
    m_pimpl = new (std::nothrow) Impl();
    if (!m_pimpl)
    {
        // The object then exists without an Impl. The manager checks GetImpl and throws such a
        // cache away, so it does not reach the list.
        OSLOG(64, "Nope nope nope...");
        return;
    }
    Impl *p = m_pimpl;
    p->bLaunch = a_bLaunch;
    // A null argument becomes an empty string in this and the next three copies, so the rest of
    // the class need not test these texts for null.
    SStrNcpy(p->szDocument, sizeof(p->szDocument), a_szDocument ? a_szDocument : "", sizeof(p->szDocument) - 1);
    SStrNcpy(p->szLoggedOn, sizeof(p->szLoggedOn), a_szLoggedOn ? a_szLoggedOn : "", sizeof(p->szLoggedOn) - 1);
    SStrNcpy(p->szSessionId, sizeof(p->szSessionId), a_szSessionId ? a_szSessionId : "", sizeof(p->szSessionId) - 1);
    SStrNcpy(p->szUserName, sizeof(p->szUserName), a_szUserName ? a_szUserName : "", sizeof(p->szUserName) - 1);
    p->pfnCallback = a_pfnCallback;
    p->pvArg = a_pvArg;
    p->i32Wire = DocumentWire(p->szDocument);
    if (!p->i32Wire)
    {
        OSLOG(1, "unrecognized wire...<%s>", p->szDocument);
    }
    char sz[16];
    Tag(p->szDocument, "vid", sz, sizeof(sz));
    // The ids stand in the document as hexadecimal text: "10" gives 16. A missing tag leaves the
    // text empty and gives 0.
    p->u32Vid = (uint32_t)strtoul(sz, nullptr, 16);
    Tag(p->szDocument, "pid", sz, sizeof(sz));
    p->u32Pid = (uint32_t)strtoul(sz, nullptr, 16);
    Tag(p->szDocument, "serialnumber", p->szSerialNumber, sizeof(p->szSerialNumber));
    // Registration is the last step, so a driver callback can find the cache only once its fields
    // are filled in.
    std::lock_guard<std::mutex> lock(s_mutexCaches);
    s_setCaches.insert(this);
}

COsMonitorCache::~COsMonitorCache()
{
    {
        // Leaving the set first means that no callback can add a pin from here on, so the wait for
        // the pins further down comes to an end.
        std::lock_guard<std::mutex> lock(s_mutexCaches);
        s_setCaches.erase(this);
    }
    if (!m_pimpl)
    {
        return;
    }
    // The thread must be gone before the clean-up; if it were still running, it could open a new
    // session after the old one was closed.
    ReconnectionStop();
    CleanupButtonMonitoring(nullptr);
    // A driver callback that got hold of the cache before it left the set ends first.
    while (m_pimpl->i32Pins.load() > 0)
    {
        Sleep(1);
    }
    // The panel watcher names this cache as its context: a panel update made
    // without a loaded library left one that the clean-up above did not stop.
    if (m_pimpl->posfilePanel)
    {
        m_pimpl->posfilePanel->MonitorStop();
        OsMemDelete(m_pimpl->posfilePanel);
    }
    // CleanupButtonMonitoring returns early when the object exists but no library is loaded, as
    // after a failed load. The object is then still here and is deleted now.
    if (m_pimpl->posfileLibrary)
    {
        m_pimpl->posfileLibrary->SharedLibraryFree();
        OsMemDelete(m_pimpl->posfileLibrary);
    }
    delete m_pimpl;
    m_pimpl = nullptr;
}

// The getters answer with 0 or an empty text when there is no Impl, so callers can compare caches
// without testing for that case.
int32_t COsMonitorCache::GetWire() { return m_pimpl ? m_pimpl->i32Wire : 0; }
uint32_t COsMonitorCache::GetVid() { return m_pimpl ? m_pimpl->u32Vid : 0; }
uint32_t COsMonitorCache::GetPid() { return m_pimpl ? m_pimpl->u32Pid : 0; }
const char *COsMonitorCache::GetSerialNumber() { return m_pimpl ? m_pimpl->szSerialNumber : ""; }
const char *COsMonitorCache::GetDocument() { return m_pimpl ? m_pimpl->szDocument : ""; }
uint16_t COsMonitorCache::GetPanelChecksum() { return m_pimpl ? m_pimpl->u16PanelChecksum.load() : 0; }
int32_t COsMonitorCache::GetEventSequence() { return m_pimpl ? m_pimpl->i32EventSeq.load() : 0; }
// There is no test for a missing Impl here or in Unpin: callers get their caches from the
// manager's list or from s_setCaches, and neither takes one without an Impl.
void COsMonitorCache::Pin() { m_pimpl->i32Pins++; }
void COsMonitorCache::Unpin() { m_pimpl->i32Pins--; }
bool COsMonitorCache::IsPinned() { return m_pimpl && m_pimpl->i32Pins.load() > 0; }
bool COsMonitorCache::HasReconnectionThread() { return m_pimpl && m_pimpl->posthreadReconnection.load() != nullptr; }

bool COsMonitorCache::Match(const char *a_szDocument)
{
    if (!m_pimpl || !a_szDocument)
    {
        return false;
    }
    // Two documents name the same cache when wire, vendor id and product id agree and the serial
    // numbers do not contradict each other.
    if (DocumentWire(a_szDocument) != m_pimpl->i32Wire)
    {
        return false;
    }
    char szA[16], szB[16];
    Tag(a_szDocument, "vid", szA, sizeof(szA));
    Tag(m_pimpl->szDocument, "vid", szB, sizeof(szB));
    // The ids are compared as text without regard to case: "00ab" equals "00AB", while "ab" does
    // not equal "00ab".
    if (strcasecmp(szA, szB))
    {
        return false;
    }
    Tag(a_szDocument, "pid", szA, sizeof(szA));
    Tag(m_pimpl->szDocument, "pid", szB, sizeof(szB));
    if (strcasecmp(szA, szB))
    {
        return false;
    }
    char szSerialA[256], szSerialB[256];
    Tag(a_szDocument, "serialnumber", szSerialA, sizeof(szSerialA));
    Tag(m_pimpl->szDocument, "serialnumber", szSerialB, sizeof(szSerialB));
    // A serial number missing on either side counts as a match, so a document without one finds
    // the first listed cache with the same wire and ids.
    return !szSerialA[0] || !szSerialB[0] || !strcasecmp(szSerialA, szSerialB);
}

// ---------------------------------------------------------------------------
// Tasks and sessions.

const char *COsMonitorCache::SendTask(char *a_szTask, uint64_t a_u64Size, int32_t a_i32Tries, int32_t a_i32DelayMs)
{
    // Fills in the header, calls the driver and repeats while the reply says busy, at most
    // a_i32Tries times. The result is never null: a missing entry, a null reply or an exception
    // gives the standard failure reply. The task text is changed in place, so the caller's buffer
    // must be writable.
    Impl *p = m_pimpl;
    if (!a_szTask || !p)
    {
        return COsXmlTask::ReplyFail();
    }
    // Both closing tasks clear their flags before the entry is tested, so a closing that cannot be
    // delivered is not owed any longer either.
    if (strstr(a_szTask, "<monitorend>"))
    {
        p->bMonitor = 0;
    }
    if (strstr(a_szTask, "<interfaceclose>"))
    {
        p->bInterfaceOpen = 0;
    }
    if (!p->pfnEntry)
    {
        OSLOG(1, "scannerentry is null...");
        return COsXmlTask::ReplyFail();
    }
    char sz[32];
    // The seven characters of "bytes='" are skipped and 20 digits are written over the zeros
    // without a terminator. A task of 150 characters gets 00000000000000000150 and is still 150
    // characters long.
    char *pBytes = strstr(a_szTask, "bytes='00000000000000000000'");
    if (pBytes)
    {
        SStrPrintf(sz, sizeof(sz), "%020d", (int)strnlen(a_szTask, a_u64Size));
        memcpy(pBytes + 7, sz, 20);
    }
    const char *szReply = COsXmlTask::ReplyFail();
    for (int32_t i = 0; i < a_i32Tries; i++)
    {
        const uint32_t u32Id = ++p->u32TaskCounter;
        char *pId = strstr(a_szTask, "id='00000000000000000000'");
        if (pId)
        {
            SStrPrintf(sz, sizeof(sz), "%020u", u32Id);
            memcpy(pId + 4, sz, 20);
        }
        OSLOG(8, "<OSVTS2DRV>%s</OSVTS2DRV>", a_szTask);
        errno = 0;
        try
        {
            szReply = p->pfnEntry(a_szTask);
        }
        catch (abi::__forced_unwind &)
        {
            // With glibc, cancelling a thread unwinds its stack by means of this exception. It has
            // to be passed on: if the general handler below swallowed it, the runtime would abort
            // the process.
            throw;
        }
        catch (...)
        {
            // An exception that leaves the driver is turned into a failure reply, so a broken
            // driver costs one task and not the whole service.
            OSLOG(1, "scannerentry crashed...");
            szReply = COsXmlTask::ReplyFail();
        }
        errno = 0;
        if (!szReply)
        {
            return COsXmlTask::ReplyFail();
        }
        OSLOG(8, "<DRV2OSVTS>%s</DRV2OSVTS>", szReply);
        // Only busy leads to another try. Success and every other failure go back at once, because
        // the callers decide what a failure means.
        if (strstr(szReply, "<status>success</status>") || !strstr(szReply, "<status>busy</status>"))
        {
            return szReply;
        }
        // There is no wait after the last try: five tries sleep at most four times, and a single
        // try does not sleep at all.
        if (i + 1 < a_i32Tries)
        {
            Sleep(a_i32DelayMs);
        }
    }
    return szReply;
}

namespace
{
bool Ok(const char *a_szReply)
{
    return a_szReply && strstr(a_szReply, "<status>success</status>");
}

// A task document from a body.
void TaskBuild(char *a_szTask, uint64_t a_u64Size, const char *a_szBody)
{
    // The closing tag is added here, so the bodies passed in hold only the inner element.
    SStrPrintf(a_szTask, a_u64Size, "%s%s</task>", s_szTaskHeader, a_szBody);
}
// Loads the cache's driver library and finds its entry; false (logged) when either fails.
bool LoadEntry(COsMonitorCache::Impl *a_pimpl, const char *a_szEntry)
{
    const bool blHttp = !strcmp(a_szEntry, "DeviceEventHttp");
    if (a_pimpl->posfileLibrary->SharedLibraryLoad(a_pimpl->szLibrary, OS_FILE_LIBRARY_LOAD) != OS_STS_SUCCESS)
    {
        if (blHttp)
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%p,%s>, could not find or load DLL file...",
                  (void *)a_pimpl->posfileLibrary, a_pimpl->szLibrary);
        }
        else
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, could not find or load DLL file...", a_pimpl->szLibrary);
        }
        return false;
    }
    if (blHttp)
    {
        OSLOG(4, "event>>> COsMonitorCache::InitializeButtonMonitoring: Loaded DeviceEvent <%s>...", a_pimpl->szLibrary);
    }
    else
    {
        OSLOG(8, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Loaded Device <%s>...", a_pimpl->szLibrary);
    }
    // Kept as a literal, not as the caller's pointer, so it stays valid for the clean-up. The
    // clean-up asks for both the name and the entry before it sends closing tasks.
    a_pimpl->szEntryName = blHttp ? "DeviceEventHttp" : "ScannerEntry";
    a_pimpl->pfnEntry = (OsMonitorDriverEntry)a_pimpl->posfileLibrary->SharedLibraryGetProc(a_szEntry, OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
    if (!a_pimpl->pfnEntry)
    {
        // The library is loaded at this point although its entry is missing. The caller answers
        // false with a clean-up, and that unloads it.
        OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Unabled to load the %s for the library", a_szEntry);
        return false;
    }
    return true;
}

// The language a button session asks for: DefaultLanguage less a leading
// "l_"; without one, the platform's lexicon language when the driver's
// interfaceopen reply lists it; else "en_usa". A configured name that does
// not fit, or is nothing but "l_", names no language: it is logged and
// "en_usa" stays, rather than a cut or empty name going to the driver.
void SessionLanguage(const char *a_szReply, char *a_szLanguage, uint64_t a_u64Size)
{
    // The fallback is written first, so every early return below leaves a usable language.
    SStrCpy(a_szLanguage, a_u64Size, "en_usa");
    const char *szDefault = CfgGet(OS_CFGTAG_DEFAULTLANGUAGE);
    if (szDefault[0])
    {
        // The prefix is matched in either case: "l_abc" and "L_abc" both give "abc", and a name
        // without the prefix is taken whole.
        const char *sz = strncasecmp(szDefault, "l_", 2) ? szDefault : szDefault + 2;
        if (!sz[0] || strlen(sz) >= a_u64Size)
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: DefaultLanguage names no session language, using en_usa...<%s>", szDefault);
            return;
        }
        SStrCpy(a_szLanguage, a_u64Size, sz);
        return;
    }
    // Without a locale object the default language's row answers, as the current one would.
    const char *szLexicon = GetLanguageLexicon(g_poslocale, g_poslocale ? OS_LANGUAGE_NONE : GetLanguageId(nullptr));
    // The whole element is searched for, so a lexicon name that is only the beginning of a listed
    // value does not count as listed.
    const std::string strValue = std::string("<value>") + szLexicon + "</value>";
    if (a_szReply && strstr(a_szReply, strValue.c_str()) && strlen(szLexicon) < a_u64Size)
    {
        SStrCpy(a_szLanguage, a_u64Size, szLexicon);
    }
}
} // namespace

bool COsMonitorCache::InitializeButtonMonitoring(int32_t *a_pi32NextDelay)
{
    // Chooses one of two drivers. A device whose event library is configured for it gets
    // interfaceopen and monitorbegin; otherwise a USB device gets the scanner driver with a button
    // session and two callbacks. True means there is nothing to repeat. False asks the
    // reconnection thread to come back, with the delay in a_pi32NextDelay: 0 counts as a failed
    // try, a positive value is a wait that does not count.
    Impl *p = m_pimpl;
    if (!p)
    {
        return true;
    }
    OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: enter...<%s>", p->szDocument);
    // Cancellation is off only while the spin lock is being taken, so a cancelled thread does not
    // end in the middle of that call.
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockInit);
    OsThreadCancelRestore(iCancel);
    *a_pi32NextDelay = -1;
    char szFolder[128], szWire[64];
    Tag(p->szDocument, "folder", szFolder, sizeof(szFolder));
    Tag(p->szDocument, "wire", szWire, sizeof(szWire));
    bool blDone = true;
    bool blCleanup = false;
    char szTask[2048];
    const char *szReply = nullptr;
    // Each outcome is noted here and followed by a break, so all paths leave through the one place
    // that releases lockInit and only then cleans up.
    auto End = [&](bool a_blDone, bool a_blCleanup) {
        blDone = a_blDone;
        blCleanup = a_blCleanup;
    };
    do
    {
        // This folder's device is monitored over USB only; on another wire the answer is done,
        // with nothing to repeat.
        if (!strcmp(szFolder, "vpl_m50net") && strcmp(szWire, "usb"))
        {
            End(true, true);
            break;
        }
        if (OsUsbIsWia())
        {
            End(true, true);
            break;
        }
        // While the setup program runs, a device is left alone unless its marker file exists.
        // Without the marker the result is false with a delay of 1000, so the thread returns to it
        // without counting a failure.
        if (OsUsbIsSetupRunning(1, nullptr))
        {
            char szMarker[OS_PATH_SIZE];
            FiltersPath(szMarker, sizeof(szMarker), (std::string(szFolder) + ".pifilterset").c_str(), false);
            if (!OsFileExists(szMarker))
            {
                OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: skip monitoring while setupwizard is running...<%s>", szMarker);
                *a_pi32NextDelay = 1000;
                End(false, false);
                break;
            }
            OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: .filterset detected while setupwizard is running...<%s>", szMarker);
        }
        // The path is built afresh on every call, because the clean-up empties it and the USB
        // branch below changes the file name. It has the form system directory, folder, lib,
        // deviceevent, plus the platform's extension.
        SStrCpy(p->szLibrary, sizeof(p->szLibrary), CfgGet(OS_CFGTAG_SYSTEMDIRECTORY));
        OsFilePathAppend(p->szLibrary, sizeof(p->szLibrary), szFolder);
        OsFilePathAppend(p->szLibrary, sizeof(p->szLibrary), "lib");
        OsFilePathAppend(p->szLibrary, sizeof(p->szLibrary), "deviceevent");
        OsFilePathAddDllExtension(p->szLibrary, sizeof(p->szLibrary));
        char *pszConfig = OsFileExists(p->szLibrary) ? OsUsbDeviceConfig(p->szLibrary, false) : nullptr;
        // The event library is used only when its file exists and its configuration text contains
        // this word. A missing file gives no configuration and so leads to the USB branch.
        const bool blHttp = pszConfig && pszConfig[0] && strstr(pszConfig, "BULKOUTINTERRUPT");
        if (pszConfig)
        {
            OSMEMFREE(pszConfig);
        }
        if (blHttp)
        {
            if (!p->posfileLibrary)
            {
                p->posfileLibrary = OsMemNew(COsFile);
            }
            if (!p->posfileLibrary)
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
                End(true, true);
                break;
            }
            bool blGiveUp = false;
            // Waits for an earlier load of the same library to go away. The probe succeeds while
            // the library is still loaded, and the tenth success in a row, at i equal to 9, gives
            // up. The waits in between are made on the reconnection thread, so a stop request can
            // end them early.
            for (int i = 0;; i++)
            {
                COsFile osfileProbe;
                if (osfileProbe.SharedLibraryLoad(p->szLibrary, OS_FILE_LIBRARY_EXISTING) != OS_STS_SUCCESS)
                {
                    break;
                }
                COsThread *posthread = p->posthreadReconnection.load();
                if (posthread && posthread->Wait(OsMonitorGetWaits().i32AlreadyLoaded, __FILE__, __LINE__) == OS_STS_SUCCESS)
                {
                    // The wait used up a signal that was meant for the thread's own loop, so it is
                    // given again for that loop to see.
                    posthread->Signal(1);
                }
                // Without a running thread nobody is left to carry on the session, so this ends
                // without a clean-up; nothing has been loaded by this call yet.
                if (!posthread || posthread->GetState() != 1)
                {
                    End(true, false);
                    blGiveUp = true;
                    break;
                }
                if (i >= 9)
                {
                    OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, already loaded...", p->szLibrary);
                    End(true, true);
                    blGiveUp = true;
                    break;
                }
            }
            if (blGiveUp)
            {
                break;
            }
            if (!LoadEntry(p, "DeviceEventHttp"))
            {
                End(true, true);
                break;
            }
            // Set before the task goes out. If the driver refuses or fails halfway, the clean-up
            // still sends interfaceclose.
            p->bInterfaceOpen = 1;
            TaskBuild(szTask, sizeof(szTask), "\t<interfaceopen>\n\t</interfaceopen>\n");
            szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
            if (!Ok(szReply))
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<%s>", szReply);
                End(true, true);
                break;
            }
            p->bMonitor = 1;
            char szInner[2048] = "";
            DeviceInner(p->szDocument, szInner, sizeof(szInner));
            char szBody[2048 + 256];
            SStrPrintf(szBody, sizeof(szBody),
                       "\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n%s\t        </device>\n\t    </devicelist>\n\t</monitorbegin>\n", szInner);
            TaskBuild(szTask, sizeof(szTask), szBody);
            szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
            if (!Ok(szReply))
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: monitorbegin failed...<%s>", szReply);
                End(true, true);
                break;
            }
            // The logged-on state is copied and lockUser released first, because UserChanged takes
            // that lock itself.
            char szLoggedOn[16];
            OsSyncSpinLock(&p->lockUser);
            SStrCpy(szLoggedOn, sizeof(szLoggedOn), p->szLoggedOn);
            OsSyncSpinUnlock(&p->lockUser);
            if (!strcmp(szLoggedOn, "true"))
            {
                // The null arguments mean that the stored user is sent again, so a new session
                // learns who is logged on. The false says that lockInit is held already; taking it
                // a second time would hang this thread.
                UserChanged(nullptr, nullptr, nullptr, false);
            }
            End(true, false);
            break;
        }
        if (!strstr(p->szDocument, "<usb>"))
        {
            OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: not loading the driver (it's only used for USB buttons)...");
            End(true, false);
            break;
        }
        p->bSession = 0;
        p->bInterfaceOpen = 0;
        if (!p->posfileLibrary)
        {
            p->posfileLibrary = OsMemNew(COsFile);
        }
        if (!p->posfileLibrary)
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
            End(true, true);
            break;
        }
        {
            // Only the last "deviceevent" in the path is replaced, so a folder with that word in
            // its name keeps it. The file name becomes "device" and the extension stays.
            std::string str(p->szLibrary);
            const size_t sizet = str.rfind("deviceevent");
            if (sizet != std::string::npos)
            {
                str.replace(sizet, strlen("deviceevent"), "device");
            }
            SStrCpy(p->szLibrary, sizeof(p->szLibrary), str.c_str());
        }
        if (!LoadEntry(p, "ScannerEntry"))
        {
            End(true, true);
            break;
        }
        p->bInterfaceOpen = 1;
        char szDeviceFile[64] = "", szCaller[2048];
        Tag(p->szDocument, "devicefilename", szDeviceFile, sizeof(szDeviceFile));
        char szDeviceFileCdata[160];
        // The file name goes into a CDATA section, so its own text must not be able to end that
        // section.
        OsMonitorEscapeCdata(szDeviceFileCdata, sizeof(szDeviceFileCdata), szDeviceFile);
        SStrPrintf(szCaller, sizeof(szCaller),
                   "\t<interfaceopen>\n\t\t<callername>%s</callername>\n\t\t<versioncallername>%s</versioncallername>\n\t\t<devicefilename><![CDATA[%s]]></devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>\n\t\t</debug>\n\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t<simflatbed></simflatbed>\n\t\t</simulate>\n\t</interfaceopen>\n",
                   "vtscannerservice", g_poscfg ? g_poscfg->GetVersionString() : "", szDeviceFileCdata);
        TaskBuild(szTask, sizeof(szTask), szCaller);
        szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
        if (!Ok(szReply))
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<%s>", szReply);
            End(true, true);
            break;
        }
        char szLanguage[32];
        // Read now, while szReply is still the interfaceopen reply that lists the driver's
        // languages; the next task replaces it.
        SessionLanguage(szReply, szLanguage, sizeof(szLanguage));
        TaskBuild(szTask, sizeof(szTask), "\t<resourcelock>\n\t</resourcelock>\n");
        szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
        if (!Ok(szReply))
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: resourcelock failed...<%s>", szReply);
            *a_pi32NextDelay = 0;
            // Someone else may hold the device. False with a delay of 0 makes the thread count
            // this as a failed try, and the clean-up closes the interface before the next one.
            End(false, true);
            break;
        }
        // Set before sessionbegin, for the same reason as bInterfaceOpen: from here on the
        // clean-up owes the driver a sessionend.
        p->bSession = 1;
        // A press reported once the callbacks are registered is newer than
        // this session's monitoring line, which must not overwrite it.
        const int32_t i32SeqBefore = p->i32EventSeq.load();
        char szLanguageXml[64];
        OsMonitorEscapeXml(szLanguageXml, sizeof(szLanguageXml), szLanguage);
        char szBody[512];
        SStrPrintf(szBody, sizeof(szBody),
                   "\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n\t\t<language>%s</language>\n\t</sessionbegin>\n",
                   szLanguageXml);
        TaskBuild(szTask, sizeof(szTask), szBody);
        szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
        if (!Ok(szReply))
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: sessionbegin failed...<%s>", szReply);
        }
        else
        {
            // The resource lock was taken above, so UpdateOcp must not ask for it again. A panel
            // that could not be updated does not stop the buttons from being registered.
            if (!UpdateOcp(false))
            {
                OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: UpdateOcp failed...");
            }
            bool blOk = true;
            // The driver receives the function address and this cache's address as text inside the
            // task. It hands the second back in each callback, where CacheFromCallback reads it as
            // a hexadecimal number.
            const struct
            {
                const char *szName;
                void *pv;
            } aregister[] = {{"buttonevent", (void *)&COsMonitorCache::ButtonEventCallback}, {"connectionchange", (void *)&COsMonitorCache::ConnectionChangeCallback}};
            for (const auto &r : aregister)
            {
                // Once one registration has failed, the remaining one is not tried.
                if (!blOk)
                {
                    break;
                }
                SStrPrintf(szBody, sizeof(szBody),
                           "\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>\n\t\t<userargumentptr>%p</userargumentptr>\n\t</registercallback>\n",
                           r.szName, r.pv, (void *)this);
                TaskBuild(szTask, sizeof(szTask), szBody);
                szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
                if (!Ok(szReply))
                {
                    OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: registercallback failed...<%s>", szReply);
                    blOk = false;
                }
            }
        }
        for (int i = 0; i < 2; i++)
        {
            TaskBuild(szTask, sizeof(szTask), "\t<resourceunlock>\n\t</resourceunlock>\n");
            szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
            if (!Ok(szReply))
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: resourceunlock failed...<%s>", szReply);
            }
        }
        OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit button init successful...");
        *a_pi32NextDelay = 0;
        const std::string strPanel = PanelPath(szFolder);
        // The monitoring line is written only for a device that has a panel file. Its sequence
        // number is the word "skip", so it cannot be taken for a press.
        if (!strPanel.empty() && OsFileExists(strPanel.c_str()))
        {
            char szUser[256], szUserJson[600], szLine[1024], szEvents[OS_PATH_SIZE];
            OsSyncSpinLock(&p->lockUser);
            SStrCpy(szUser, sizeof(szUser), p->szUserName);
            OsSyncSpinUnlock(&p->lockUser);
            OsMonitorEscapeJson(szUserJson, sizeof(szUserJson), szUser);
            SStrPrintf(szLine, sizeof(szLine), "{\"timestamp\":\"%d\",\"username\":\"%s\",\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}", (int)OsTimeGetTime(),
                       szUserJson);
            // Held over both the comparison and the write. A press takes the same mutex before it
            // counts up, so it falls either wholly before this check or wholly after the line.
            std::lock_guard<std::mutex> lock(p->mutexEvents);
            if (p->i32EventSeq.load() != i32SeqBefore)
            {
                OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: a press came first, the monitoring line is not written...%d", (int)p->i32EventSeq.load());
            }
            else if (ListsPath(szEvents, sizeof(szEvents), (std::string(szFolder) + ".events").c_str(), true) && PrepareSharedFileForList(szEvents))
            {
                OsFileWriteFile(szEvents, szLine, true, false, 1000, 0, false);
            }
        }
        End(true, false);
    } while (false);
    OSLOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit...%d", (int)blDone);
    // Released before the clean-up, which takes lockInit itself.
    OsSyncSpinUnlock(&p->lockInit);
    if (blCleanup)
    {
        CleanupButtonMonitoring(nullptr);
    }
    return blDone;
}

bool COsMonitorCache::CleanupButtonMonitoring(const OsUsbFind *a_posusbfind)
{
    // A null argument cleans up in any case. With a record, the result is false and nothing is
    // touched when its vendor or product id is not this cache's. True also covers the case that no
    // library was loaded.
    Impl *p = m_pimpl;
    if (!p)
    {
        return true;
    }
    OSLOG(4, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: enter...<%s>", p->szLibrary);
    if (!p->posfileLibrary || !p->posfileLibrary->SharedLibraryIsLoaded())
    {
        return true;
    }
    bool blLocked = false;
    const int32_t i32Limit = OsMonitorGetWaits().i32CleanupLock;
    // Tries every 100 ms up to the limit: with a limit of 300 there are four tries and three
    // sleeps. After that the clean-up goes on without the lock, and blLocked makes sure that only
    // a lock really taken is released.
    for (int32_t i = 0;; i += 100)
    {
        if (OsSyncSpinLockNoWait(&p->lockCleanup) == OS_STS_SUCCESS)
        {
            blLocked = true;
            break;
        }
        if (i >= i32Limit)
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: OsSyncSpinLockNoWait timed out, we're going to keep going...");
            break;
        }
        Sleep(100);
    }
    bool blResult = true;
    // Only the ids are compared, not the serial number or the wire.
    if (a_posusbfind && ((uint32_t)a_posusbfind->lVid != p->u32Vid || (uint32_t)a_posusbfind->lPid != p->u32Pid))
    {
        blResult = false;
    }
    else
    {
        // An initialisation running on the reconnection thread uses the
        // library and its replies: the library is freed only after it ended
        // (lock order: clean-up, then initialisation; the initialisation
        // releases its lock before its own clean-up).
        int iCancel = OsThreadCancelDisable();
        OsSyncSpinLock(&p->lockInit);
        OsThreadCancelRestore(iCancel);
        // The panel watcher first: its callback must not reach a library being freed.
        if (p->posfilePanel)
        {
            p->posfilePanel->MonitorStop();
            OsMemDelete(p->posfilePanel);
        }
        char szTask[1024];
        const char *szReply;
        if (p->szEntryName && p->pfnEntry)
        {
            const bool blHttp = !strcmp(p->szEntryName, "DeviceEventHttp");
            // The closing order mirrors the opening: first the monitoring or the session, then the
            // interface. The exchange makes the flag's old value decide, so a second clean-up
            // finds 0 and sends nothing.
            if (blHttp ? p->bMonitor.exchange(0) : p->bSession.exchange(0))
            {
                TaskBuild(szTask, sizeof(szTask), blHttp ? "\t<monitorend>\n\t</monitorend>\n" : "\t<sessionend>\n\t</sessionend>\n");
                // A single try with no delay: when the driver is busy, the library is unloaded all
                // the same and the failed closing is only logged.
                szReply = SendTask(szTask, sizeof(szTask), 1, 0);
                if (!Ok(szReply))
                {
                    OSLOG(1, blHttp ? "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: monitorend failed...<%s>"
                                    : "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: sessionend failed...<%s>",
                          szReply);
                }
            }
            if (p->bInterfaceOpen.exchange(0))
            {
                TaskBuild(szTask, sizeof(szTask), "\t<interfaceclose>\n\t</interfaceclose>\n");
                szReply = SendTask(szTask, sizeof(szTask), 1, 0);
                if (!Ok(szReply))
                {
                    OSLOG(1, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: interfaceclose failed...<%s>", szReply);
                }
            }
            OSLOG(4, "event>>> COsMonitorCache::CleanupButtonMonitoring: Unloaded DeviceEvent <%p>...", (void *)p->posfileLibrary);
        }
        // The entry is cleared before the library is freed, so a later SendTask finds null and
        // answers with a failure rather than calling an address that is no longer mapped.
        p->pfnEntry = nullptr;
        p->szEntryName = nullptr;
        p->posfileLibrary->SharedLibraryFree();
        OsMemDelete(p->posfileLibrary);
        p->szLibrary[0] = 0;
        p->bSession = 0;
        p->bInterfaceOpen = 0;
        OsSyncSpinUnlock(&p->lockInit);
    }
    OSLOG(4, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: exit...%d", (int)blResult);
    if (blLocked)
    {
        OsSyncSpinUnlock(&p->lockCleanup);
    }
    return blResult;
}

void COsMonitorCache::MonitorUserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName)
{
    UserChanged(a_szLoggedOn, a_szSessionId, a_szUserName, true);
}

// a_blTakeLock: the caller does not hold the initialisation lock, under which
// the task goes out so that no clean-up frees the library meanwhile.
void COsMonitorCache::UserChanged(const char *a_szLoggedOn, const char *a_szSessionId, const char *a_szUserName, bool a_blTakeLock)
{
    // Stores the user, writes the user list file and tells a running event library about the
    // change. The file is written even when no session monitors, so other readers get the change
    // in either case.
    Impl *p = m_pimpl;
    if (!p)
    {
        return;
    }
    char szLoggedOn[16], szSession[16], szUser[256];
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockUser);
    // All three texts must be given to replace the stored user. One null among them means that the
    // stored values stay and are sent once more.
    if (a_szLoggedOn && a_szSessionId && a_szUserName)
    {
        SStrNcpy(p->szLoggedOn, sizeof(p->szLoggedOn), a_szLoggedOn, sizeof(p->szLoggedOn) - 1);
        SStrNcpy(p->szSessionId, sizeof(p->szSessionId), a_szSessionId, sizeof(p->szSessionId) - 1);
        SStrNcpy(p->szUserName, sizeof(p->szUserName), a_szUserName, sizeof(p->szUserName) - 1);
    }
    // Local copies let the file and the task below be made without holding lockUser, and keep the
    // three values from the same change together.
    SStrCpy(szLoggedOn, sizeof(szLoggedOn), p->szLoggedOn);
    SStrCpy(szSession, sizeof(szSession), p->szSessionId);
    SStrCpy(szUser, sizeof(szUser), p->szUserName);
    OsSyncSpinUnlock(&p->lockUser);
    OsThreadCancelRestore(iCancel);
    char szPath[OS_PATH_SIZE];
    if (ListsPath(szPath, sizeof(szPath), "user.list", true))
    {
        // The file has three lines: the logged-on state, the session id and the user name, the
        // last without a line feed at its end.
        std::string str = std::string(szLoggedOn) + "\n" + szSession + "\n" + szUser;
        // Readable by the service's group only: it names the logged-on user.
        // Made as a plain file of its own, never written through a link.
        if (PrepareSharedFileForList(szPath) && chmod(szPath, 0640) == 0)
        {
            OsFileWriteFile(szPath, str.c_str(), true, false, 5000, str.size(), false);
        }
    }
    // A quick way out without the lock for caches whose driver takes no userchanged task.
    if (!p->bMonitor)
    {
        return;
    }
    if (a_blTakeLock)
    {
        int iCancelInit = OsThreadCancelDisable();
        OsSyncSpinLock(&p->lockInit);
        OsThreadCancelRestore(iCancelInit);
    }
    // Asked a second time because a clean-up may have ended the monitoring while this thread
    // waited for lockInit.
    if (p->bMonitor)
    {
        char szUserCdata[600], szSessionXml[96], szBody[1024], szTask[1024];
        OsMonitorEscapeCdata(szUserCdata, sizeof(szUserCdata), szUser);
        OsMonitorEscapeXml(szSessionXml, sizeof(szSessionXml), szSession);
        // Whatever the stored state says, the driver gets exactly "true" or "false": anything
        // other than "true" is sent as false.
        SStrPrintf(szBody, sizeof(szBody),
                   "\t<userchanged>\n\t\t<loggedin>%s</loggedin>\n\t\t<sessionid>%s</sessionid>\n\t\t<username><![CDATA[%s]]></username>\n\t</userchanged>\n",
                   !strcmp(szLoggedOn, "true") ? "true" : "false", szSessionXml, szUserCdata);
        TaskBuild(szTask, sizeof(szTask), szBody);
        const char *szReply = SendTask(szTask, sizeof(szTask), 5, OsMonitorGetWaits().i32TaskBusyDelay);
        if (Ok(szReply))
        {
            OSLOG(4, "event>>> COsMonitorCache::MonitorUserChanged: <%s> <%s>", szLoggedOn, szUser);
        }
        else
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>", szReply);
        }
    }
    if (a_blTakeLock)
    {
        OsSyncSpinUnlock(&p->lockInit);
    }
}

namespace
{
// The cache a driver's callback names, pinned; null when the manager holds none such.
COsMonitorCache *CacheFromCallback(const char *a_szDocument, const char *a_szName)
{
    // Turns the text from a driver into a cache pointer that may be used. The caller must Unpin a
    // non-null result, or the cache's destructor waits for ever.
    if (!a_szDocument)
    {
        OSLOG(1, "null argument...");
        return nullptr;
    }
    char szName[64];
    Tag(a_szDocument, "callbackname", szName, sizeof(szName));
    if (strcmp(szName, a_szName))
    {
        OSLOG(1, "Unknown callbackname <%s>...", a_szDocument);
        return nullptr;
    }
    char szPtr[64];
    Tag(a_szDocument, "userargumentptr", szPtr, sizeof(szPtr));
    // Until it has been found in the set this is only a number; it must not be followed before
    // that.
    COsMonitorCache *posmonitorcache = (COsMonitorCache *)(uintptr_t)strtoull(szPtr, nullptr, 16);
    if (!posmonitorcache)
    {
        OSLOG(1, "userargumentptr is null...");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s_mutexCaches);
    if (!s_setCaches.count(posmonitorcache))
    {
        OSLOG(1, "userargumentptr names no cache...<%s>", szPtr);
        return nullptr;
    }
    // Pinned while the set is still locked. The destructor needs the same mutex to take the cache
    // out and only afterwards waits for pins, so the cache stays alive until the Unpin.
    posmonitorcache->Pin();
    return posmonitorcache;
}
} // namespace

void COsMonitorCache::ButtonEventCallback(const char *a_szDocument, OsUsbFind *a_posusbfind)
{
    OSLOG(4, "callback>>> buttonevent(adf) %s", a_szDocument ? a_szDocument : "");
    COsMonitorCache *posmonitorcache = CacheFromCallback(a_szDocument, "buttonevent");
    if (posmonitorcache)
    {
        posmonitorcache->ButtonEvent(a_szDocument, a_posusbfind);
        posmonitorcache->Unpin();
    }
}

void COsMonitorCache::ConnectionChangeCallback(const char *a_szDocument)
{
    OSLOG(4, "callback>>> connectionchange(adf) %s", a_szDocument ? a_szDocument : "");
    COsMonitorCache *posmonitorcache = CacheFromCallback(a_szDocument, "connectionchange");
    if (posmonitorcache)
    {
        // Only a report that the device went offline matters here. The signal ends the thread's
        // watch, and the thread then closes the old session and sets up a new one.
        COsThread *posthread = posmonitorcache->m_pimpl->posthreadReconnection.load();
        if (posthread && strstr(a_szDocument, "<deviceonline>false</deviceonline>"))
        {
            posthread->Signal(1);
        }
        posmonitorcache->Unpin();
    }
}

bool COsMonitorCache::ReconnectionStart()
{
    Impl *p = m_pimpl;
    // A cache has at most one reconnection thread, so calling this again while it runs does
    // nothing and gives false.
    if (!p || p->posthreadReconnection.load() || !g_poscfg)
    {
        return false;
    }
    const char *szStart = CfgGet(OS_CFGTAG_FORCERECONENCTIONSTART);
    // An empty setting counts as "1", so reconnection is on unless it is configured as 0.
    if (OsCfgStrToLong(szStart[0] ? szStart : "1") == 0)
    {
        return false;
    }
    COsThread *posthread = OsMemNew(COsThread);
    if (!posthread)
    {
        OSLOG(1, "OsMemNew failed...");
        return false;
    }
    // Both values are set before Start: the new thread tests the flag on its first pass and reads
    // its own pointer while it initialises the buttons.
    p->bThreadStarted = 0;
    p->posthreadReconnection = posthread;
    if (posthread->Start("reconnectionthread", ReconnectionThreadEntry, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Start failed...");
        p->posthreadReconnection = nullptr;
        OsMemDelete(posthread);
        return false;
    }
    // Returns only after the thread has begun its loop. The second condition ends the wait when
    // the thread is no longer alive and would never set the flag.
    while (!p->bThreadStarted.load() && posthread->IsAlive() == 2)
    {
        Sleep(0);
    }
    return true;
}

bool COsMonitorCache::ReconnectionStop()
{
    // True only when there was a thread to stop. Delete uses this to learn whether the device has
    // just lost its monitoring cache.
    Impl *p = m_pimpl;
    if (!p)
    {
        return false;
    }
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockReconnection);
    COsThread *posthread = p->posthreadReconnection.exchange(nullptr);
    OsSyncSpinUnlock(&p->lockReconnection);
    OsThreadCancelRestore(iCancel);
    if (!posthread)
    {
        return false;
    }
    // Done after the lock is released, since stopping can take as long as the configured wait.
    posthread->Stop(1, OsMonitorGetWaits().i32ReconnectionStop);
    OsMemDelete(posthread);
    return true;
}

uint32_t COsMonitorCache::ReconnectionThreadEntry(COsThread *a_posthread)
{
    if (!a_posthread)
    {
        OSLOG(1, "a_pvArg is NULL...");
        return 1;
    }
    COsMonitorCache *posmonitorcache = (COsMonitorCache *)a_posthread->GetArg();
    if (!posmonitorcache)
    {
        OSLOG(1, "Thread arg is NULL...");
        return 1;
    }
    posmonitorcache->ReconnectionThread(a_posthread);
    return 0;
}

void COsMonitorCache::ReconnectionThread(COsThread *a_posthread)
{
    // The loop alternates between initialising and watching. i32NextDelay carries the choice from
    // one pass to the next: 0 goes straight to an initialisation, -1 watches at once, and a
    // positive value waits that long before it watches. A stop request is looked for after each
    // wait, so the thread ends without starting another session.
    Impl *p = m_pimpl;
    char szFolder[32] = "";
    Tag(p->szDocument, "folder", szFolder, sizeof(szFolder));
    const std::string strPanel = PanelPath(szFolder);
    // Remembers whether the panel file was there, so the watch can notice both its coming and its
    // going.
    bool blPresence = !strPanel.empty() && OsFileExists(strPanel.c_str());
    int32_t i32NextDelay = 0;
    int32_t i32Failures = 0;
    auto Stopping = [&]() { return a_posthread->GetState() != 1; };
    auto Delay = []() { return CfgNumber(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY, 0); };
    auto Exists = [&]() { return !strPanel.empty() && OsFileExists(strPanel.c_str()); };
    for (;;)
    {
        if (i32NextDelay != 0)
        {
            // Watch: the panel file appearing or going, or a signal, ends the watch.
            for (;;)
            {
                if (i32NextDelay != -1)
                {
                    a_posthread->Wait(i32NextDelay, __FILE__, __LINE__);
                    if (Stopping())
                    {
                        return;
                    }
                }
                // The watch runs in slices. A timeout with the panel file unchanged starts the
                // next slice; a signal, a stop request or a changed file leaves the loop. After a
                // positive delay, that delay is repeated before every slice as well.
                const EOSSTS eossts = a_posthread->Wait(OsMonitorGetWaits().i32ReconnectWatch, __FILE__, __LINE__);
                if (eossts == OS_STS_TIMEOUT && !Stopping() && Exists() == blPresence)
                {
                    continue;
                }
                break;
            }
            if (Stopping())
            {
                return;
            }
            blPresence = Exists();
            OSLOG(4, "event>>> ReconnectionThread waking up...<%d>", (int)blPresence);
            // The old session is closed before a new one is opened, even when the wake-up came
            // only from a changed file.
            CleanupButtonMonitoring(nullptr);
            if (Stopping())
            {
                return;
            }
            // A pause between closing and opening; it is made on the thread, so a stop request
            // cuts it short.
            a_posthread->Wait(Delay(), __FILE__, __LINE__);
            if (Stopping())
            {
                return;
            }
        }
        else if (!p->bThreadStarted.load())
        {
            // Tells ReconnectionStart that the loop is running, so its caller goes on while this
            // thread makes its opening wait of 5000 or the configured value.
            p->bThreadStarted = 1;
            const char *sz = CfgGet(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES);
            a_posthread->Wait(OsCfgStrToLong(sz[0] ? sz : "5000"), __FILE__, __LINE__);
            if (Stopping())
            {
                return;
            }
        }
        // Without a panel file there are no buttons to serve, so nothing is loaded and the thread
        // goes back to watching for the file. While setup runs, the decision is left to
        // InitializeButtonMonitoring.
        if (!Exists() && !OsUsbIsSetupRunning(1, nullptr))
        {
            i32NextDelay = OsMonitorGetWaits().i32NoPanelDelay;
            continue;
        }
        const bool blDone = InitializeButtonMonitoring(&i32NextDelay);
        if (Stopping())
        {
            return;
        }
        if (!blDone)
        {
            // Pretends that the file was absent. If it does exist, the next slice of the watch
            // sees a change and wakes up, so a failed initialisation is tried again without anyone
            // signalling.
            blPresence = false;
        }
        if (blDone)
        {
            i32NextDelay = -1;
            i32Failures = 0;
        }
        else if (i32NextDelay != 0)
        {
            CleanupButtonMonitoring(nullptr);
            i32Failures = 0;
        }
        else if (++i32Failures > CfgNumber(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGRETRIES, 0))
        {
            OSLOG(1, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we hit our retry limit...");
            i32NextDelay = -1;
        }
        else
        {
            OSLOG(1, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we'll try again soon...");
            // A configured delay of 0 makes the next pass initialise again at once; any other
            // value goes through the watch and its clean-up first.
            i32NextDelay = Delay();
        }
    }
}

// ---------------------------------------------------------------------------
// Buttons and the operator panel.

bool COsMonitorCache::FindButton(const char *a_szEvent, char *a_szButton, uint64_t a_u64Size)
{
    // Looks up the pressed button in the device's panel file and copies the inside of its element
    // to a_szButton. The buffer is emptied first, so it holds a valid text on failure too.
    Impl *p = m_pimpl;
    a_szButton[0] = 0;
    if (!p || !a_szEvent)
    {
        return false;
    }
    OSLOG(4, "usbpnp>>> buttonfind: <%s>", a_szEvent);
    char szNumber[16];
    // The number may come under either of two names, and ButtonEvent reads it in the same order. A
    // missing number, a zero or a text that is no number counts as no button.
    Tag(a_szEvent, "buttonnumber", szNumber, sizeof(szNumber));
    if (!szNumber[0])
    {
        Tag(a_szEvent, "button", szNumber, sizeof(szNumber));
    }
    if (strtol(szNumber, nullptr, 10) == 0)
    {
        OSLOG(4, "usbpnp>>> No match for this button: <%s> <%s>", a_szEvent, p->szDocument);
        return false;
    }
    char szFolder[64];
    Tag(p->szDocument, "folder", szFolder, sizeof(szFolder));
    const std::string strPanel = PanelPath(szFolder);
    char *pszText = nullptr;
    EOSSTS eossts = strPanel.empty() ? OS_STS_FILE_NOTFOUND : OsFileReadFile(strPanel.c_str(), &pszText, true, 0, nullptr, 10000);
    if (eossts != OS_STS_SUCCESS || !pszText)
    {
        OSLOG(1, "usbpnp>>> OsFileReadFile failed: %d %s", (int)eossts, strPanel.c_str());
        if (pszText)
        {
            OSMEMFREE(pszText);
        }
        return false;
    }
    // The number is compared as text between its tags, so 1 does not match 12, and "01" does not
    // match "1". The first button with the number wins.
    const std::string strKey = std::string("<buttonnumber>") + szNumber + "</buttonnumber>";
    bool blFound = false;
    for (const char *q = strstr(pszText, "<button>"); q && !blFound; q = strstr(q + 1, "<button>"))
    {
        const char *e = strstr(q, "</button>");
        if (!e)
        {
            break;
        }
        // The button's text is cut at 2047 characters, which fits the caller's buffer of 2048; a
        // number standing beyond that point would not be found.
        std::string strButton(q + strlen("<button>"), std::min<size_t>((size_t)(e - q - strlen("<button>")), 2047));
        if (strButton.find(strKey) != std::string::npos)
        {
            SStrNcpy(a_szButton, a_u64Size, strButton.c_str(), a_u64Size - 1);
            blFound = true;
        }
    }
    OSMEMFREE(pszText);
    if (!blFound)
    {
        OSLOG(1, "usbpnp>>> No match for this button: <%s> <%s>", a_szEvent, p->szDocument);
    }
    return blFound;
}

namespace
{
// Every run of slashes and backslashes made one "/".
std::string OneSlash(const char *a_sz)
{
    // For example, "/opt\\tools//scan" becomes "/opt/tools/scan". A double slash at the start is
    // reduced to one as well.
    std::string str;
    for (const char *q = a_sz; *q; q++)
    {
        const bool blSlash = *q == '/' || *q == '\\';
        if (blSlash && !str.empty() && str.back() == '/')
        {
            continue;
        }
        str += blSlash ? '/' : *q;
    }
    return str;
}
} // namespace

void COsMonitorCache::ButtonEvent(const char *a_szEvent, const OsUsbFind *a_posusbfind)
{
    // Turns a press into one line of the device's event file and, where allowed, starts the
    // program. A press that matches no button in the panel file leaves early and uses up no
    // sequence number.
    Impl *p = m_pimpl;
    if (!p)
    {
        return;
    }
    OSLOG(4, "usbpnp>>> device button: <%s>", a_szEvent ? a_szEvent : "");
    char szButton[2048];
    if (!FindButton(a_szEvent, szButton, sizeof(szButton)))
    {
        return;
    }
    char szOwner[512], szProgram[512], szSource[32], szNumber[16], szPcid[64] = "", szUser[256];
    Tag(szButton, "owner", szOwner, sizeof(szOwner));
    Tag(szButton, "program", szProgram, sizeof(szProgram));
    Tag(szButton, "papersource", szSource, sizeof(szSource));
    // The cast matters: toupper is undefined for the negative values that a plain char can have.
    for (char *q = szSource; *q; q++)
    {
        *q = (char)toupper((unsigned char)*q);
    }
    Tag(a_szEvent, "buttonnumber", szNumber, sizeof(szNumber));
    if (!szNumber[0])
    {
        Tag(a_szEvent, "button", szNumber, sizeof(szNumber));
    }
    char szPcidPath[OS_PATH_SIZE];
    if (OsUsbGetPcidPath(szPcidPath, sizeof(szPcidPath)))
    {
        uint64_t u64 = 0;
        OsFileReadFile(szPcidPath, szPcid, true, sizeof(szPcid) - 1, &u64, -1);
        // The file's text comes without a terminator that can be relied on, so one is set behind
        // the bytes read, at index 63 at the latest.
        szPcid[std::min<uint64_t>(u64, sizeof(szPcid) - 1)] = 0;
    }
    int iCancel = OsThreadCancelDisable();
    OsSyncSpinLock(&p->lockUser);
    SStrCpy(szUser, sizeof(szUser), p->szUserName);
    OsSyncSpinUnlock(&p->lockUser);
    OsThreadCancelRestore(iCancel);
    // Held from taking the number until the line is written, so the lines of two presses stand in
    // the file in the order of their numbers.
    std::unique_lock<std::mutex> lockEvents(p->mutexEvents);
    const int32_t i32Seq = ++p->i32EventSeq;
    // Every text goes in escaped: a name or path may hold quotes or backslashes.
    char aszJson[7][1200];
    OsMonitorEscapeJson(aszJson[0], sizeof(aszJson[0]), szUser);
    OsMonitorEscapeJson(aszJson[1], sizeof(aszJson[1]), OneSlash(szOwner).c_str());
    OsMonitorEscapeJson(aszJson[2], sizeof(aszJson[2]), OneSlash(szProgram).c_str());
    OsMonitorEscapeJson(aszJson[3], sizeof(aszJson[3]), szPcid);
    OsMonitorEscapeJson(aszJson[4], sizeof(aszJson[4]), szSource);
    OsMonitorEscapeJson(aszJson[5], sizeof(aszJson[5]), szNumber);
    char szLine[8192];
    SStrPrintf(szLine, sizeof(szLine),
               "{\"timestamp\":\"%d\",\"username\":\"%s\",\"owner\":\"%s\",\"program\":\"%s\",\"PCID\":\"%s\",\"Source\":\"%s\",\"Event\":\"%s\",\"EventSeqNum\":\"%d\"}",
               (int)NowSeconds(), aszJson[0], aszJson[1], aszJson[2], aszJson[3], aszJson[4], aszJson[5], (int)i32Seq);
    char szLists[OS_PATH_SIZE] = "";
    // The line is written only when the driver named the device's folder and the lists folder
    // exists. That name becomes part of a file name, so it must pass the folder name check before
    // it is appended.
    if (a_posusbfind && a_posusbfind->szFolder[0] && ListsPath(szLists, sizeof(szLists), nullptr, false) && OsFileExists(szLists) &&
        OsUsbSerialIsSafeFolderName(a_posusbfind->szFolder))
    {
        OsFilePathAppend(szLists, sizeof(szLists), (std::string(a_posusbfind->szFolder) + ".events").c_str());
        EOSSTS eossts = PrepareSharedFileForList(szLists) ? OsFileWriteFile(szLists, szLine, true, true, 10000, 0, false) : OS_STS_FILE_ACCESSDENIED;
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "usbpnp>>> OsFileWriteFile failed...%d <%s> <%s>", (int)eossts, szLists, szLine);
        }
        OSLOG(4, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", szLists, a_szEvent);
    }
    // Let go before the program is started, so that a slow start does not hold up the next press.
    lockEvents.unlock();
    // The press is recorded in either case; starting the program needs both the cache's launch
    // flag and the scanner service as the running process.
    if (p->bLaunch && OsUsbInScannerService())
    {
        char szFolder[64];
        Tag(p->szDocument, "folder", szFolder, sizeof(szFolder));
        Spawn(szButton, 0, PanelPath(szFolder).c_str());
    }
}

bool COsMonitorCache::Spawn(const char *a_szButton, int32_t a_i32Flags, const char *a_szTrustedSource)
{
    // True only when the program was started. A button without a program, one that is already
    // running and badly formed arguments all give false.
    if (!a_szButton)
    {
        return false;
    }
    char szProgram[512];
    Tag(a_szButton, "program", szProgram, sizeof(szProgram));
    if (!szProgram[0])
    {
        return false;
    }
    // The program named by a shared file runs only when that file and the
    // program are the service user's (or root's) and no one else may change them.
    if (!a_szTrustedSource || !OsMonitorTrustedFile(a_szTrustedSource) || !OsMonitorTrustedFile(szProgram))
    {
        OSLOG(1, "usbpnp>>> not starting an untrusted program...<%s>", szProgram);
        return false;
    }
    // A second press does not start a second copy while the program runs under the configured
    // user.
    if (FindProcessByName(szProgram, 0, nullptr, 0, CfgGet(OS_CFGTAG_USERNAME), 0) == OS_STS_SUCCESS)
    {
        OSLOG(4, "usbpnp>>> program is already running...");
        return false;
    }
    std::string strButton(a_szButton, strnlen(a_szButton, 2047));
    std::vector<std::string> vecArgs;
    // Collects up to 16 arguments, plain or in CDATA; further ones are ignored. An argument
    // holding "a b" in CDATA, followed by an empty plain one, gives two entries: "a b" and an
    // empty text.
    for (size_t sizet = 0; vecArgs.size() < 16 && (sizet = strButton.find("<argument>", sizet)) != std::string::npos;)
    {
        sizet += strlen("<argument>");
        size_t sizetEnd;
        if (!strButton.compare(sizet, 9, "<![CDATA["))
        {
            sizet += 9;
            sizetEnd = strButton.find("]]>", sizet);
        }
        else
        {
            sizetEnd = strButton.find("</argument>", sizet);
        }
        // An argument without its end refuses the whole button, so a program does not run with
        // only part of its arguments.
        if (sizetEnd == std::string::npos)
        {
            OSLOG(1, "Badly formed button data...<%s>", a_szButton);
            return false;
        }
        vecArgs.push_back(strButton.substr(sizet, sizetEnd - sizet));
        sizet = sizetEnd;
    }
    COsThread *posthread = OsMemNew(COsThread);
    if (!posthread)
    {
        OSLOG(1, "usbpnp>>> OsMemNew failed: %s", a_szButton);
        return false;
    }
    // A counted list: an empty argument is passed as one, and those after it too.
    const char *asz[16] = {};
    // The pointers lead into vecArgs, which must neither change nor go away before SpawnList
    // returns.
    for (size_t u = 0; u < vecArgs.size(); u++)
    {
        asz[u] = vecArgs[u].c_str();
    }
    // Flags of 0 stand for the default of 521.
    const EOSSTS eossts = posthread->SpawnList(a_i32Flags ? a_i32Flags : 521, szProgram, asz, (int)vecArgs.size());
    OsMemDelete(posthread);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "usbpnp>>> Spawn failed: %s", a_szButton);
        return false;
    }
    OSLOG(4, "usbpnp>>> program started: <%s>", szProgram);
    return true;
}

bool COsMonitorCache::UpdateOcp(bool a_blOwnLock)
{
    // Brings the device's operator panel in line with its panel file. With a_blOwnLock the
    // resource lock is taken and given back here, as the folder watcher needs; without it the
    // caller holds the lock. True means that the panel has the file's content, sent now or
    // earlier.
    Impl *p = m_pimpl;
    if (!p)
    {
        return false;
    }
    OSLOG(4, "usbpnp>>> COsMonitorCache::UpdateOcp(): enter");
    if (OsUsbIsSetupRunning(1, nullptr))
    {
        return false;
    }
    // The session set-up and the folder watcher can both arrive here. The mutex covers the
    // checksum, the task buffer and the making of the watcher.
    std::lock_guard<std::mutex> lockPanel(p->mutexPanel);
    char szTask[1024];
    const char *szReply;
    const int32_t i32Delay = OsMonitorGetWaits().i32TaskBusyDelay;
    if (a_blOwnLock)
    {
        TaskBuild(szTask, sizeof(szTask), "\t<resourcelock>\n\t</resourcelock>\n");
        szReply = SendTask(szTask, sizeof(szTask), 5, i32Delay);
        if (!Ok(szReply))
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp: resourcelock failed...<%s>", szReply);
            return false;
        }
    }
    char szFolder[64];
    Tag(p->szDocument, "folder", szFolder, sizeof(szFolder));
    const std::string strPanel = PanelPath(szFolder);
    bool blResult = false;
    char *pszText = nullptr;
    if (strPanel.empty() || !OsFileExists(strPanel.c_str()))
    {
        OSLOG(4, "usbpnp>>> COsMonitorCache::UpdateOcp(): button file not found...<%s>", strPanel.c_str());
    }
    else if (OsFileReadFile(strPanel.c_str(), &pszText, true, 0, nullptr, 10000) != OS_STS_SUCCESS || !pszText)
    {
        OSLOG(4, "usbpnp>>> COsMonitorCache::UpdateOcp(): unable to read button file...<%s>", strPanel.c_str());
    }
    else
    {
        std::string strText = pszText;
        const uint16_t u16 = OsMemChecksum(strText.data(), (int32_t)strText.size());
        if (u16 == p->u16PanelChecksum.load())
        {
            OSLOG(4, "usbpnp>>> COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...");
            blResult = true;
        }
        else
        {
            // Stored before the work is done, so every failure below has to put it back to 0;
            // otherwise the next call would take the panel for up to date.
            p->u16PanelChecksum = u16;
            bool blChanged = false;
            bool blUsable = false;
            for (size_t sizet = strText.find("<button>"); sizet != std::string::npos; sizet = strText.find("<button>", sizet + 1))
            {
                const size_t sizetEnd = strText.find("</button>", sizet);
                if (sizetEnd == std::string::npos)
                {
                    break;
                }
                const std::string strButton = strText.substr(sizet + 8, std::min<size_t>(sizetEnd - sizet - 8, 2047));
                char szProgram[512], szOwner[512], szNumber[16];
                Tag(strButton.c_str(), "program", szProgram, sizeof(szProgram));
                Tag(strButton.c_str(), "owner", szOwner, sizeof(szOwner));
                Tag(strButton.c_str(), "buttonnumber", szNumber, sizeof(szNumber));
                const bool blProgram = szProgram[0] && OsFileExists(szProgram);
                // The owner "any", in any case, needs no file. Otherwise a button is usable only
                // when both its program and its owner exist on disk.
                const bool blOwnerAny = !strcasecmp(szOwner, "any");
                const bool blOwner = blOwnerAny || (szOwner[0] && OsFileExists(szOwner));
                if (blProgram && blOwner)
                {
                    blUsable = true;
                    continue;
                }
                // Stale means that the button names a program or an owner that is gone. A button
                // that names neither is left as it is, and so is the blank one written below,
                // which keeps the loop from handling it again.
                const bool blStale = (szProgram[0] && !blProgram) || (szOwner[0] && !blOwnerAny && !OsFileExists(szOwner));
                if (!blStale)
                {
                    continue;
                }
                // The span reaches from the line feed before the button's line up to, but not
                // including, the one after it, so whole lines are exchanged. At the very start or
                // end of the text the button's own tags are the limits.
                const size_t sizetLine = strText.rfind('\n', sizet);
                const size_t sizetFrom = sizetLine == std::string::npos ? sizet : sizetLine;
                const size_t sizetAfter = strText.find('\n', sizetEnd);
                const size_t sizetTo = sizetAfter == std::string::npos ? sizetEnd + strlen("</button>") : sizetAfter;
                const std::string strSpan = strText.substr(sizetFrom, sizetTo - sizetFrom);
                char szNumberXml[96];
                OsMonitorEscapeXml(szNumberXml, sizeof(szNumberXml), szNumber);
                char szReplacement[256];
                SStrPrintf(szReplacement, sizeof(szReplacement), "\t\t<button>\n\t\t\t<buttonnumber>%s</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>", szNumberXml);
                // The replacement keeps the line feed the span began with.
                const std::string strReplacement = (sizetLine == std::string::npos ? std::string() : std::string("\n")) + szReplacement;
                // Only a replacement that is no longer than the span is made, so the text never
                // grows. A stale button too short for this stays in the text.
                if (strReplacement.size() > strSpan.size())
                {
                    continue;
                }
                // Buttons with exactly the same text are replaced together.
                for (size_t sizetAt; (sizetAt = strText.find(strSpan)) != std::string::npos;)
                {
                    strText.replace(sizetAt, strSpan.size(), strReplacement);
                }
                blChanged = true;
                // The text behind this point has moved, so the search goes on from the start of
                // the span. It meets the blank button again, finds no program or owner in it and
                // passes on.
                sizet = sizetFrom;
            }
            if (blUsable)
            {
                if (blChanged)
                {
                    EOSSTS eossts = OsFileWriteFile(strPanel.c_str(), strText.c_str(), true, false, 10000, strText.size(), false);
                    if (eossts != OS_STS_SUCCESS)
                    {
                        OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): OsFileWriteFile failed...<%s> %d", strPanel.c_str(), (int)eossts);
                    }
                    else
                    {
                        // Writing the file sets off the folder watcher. With the new text's
                        // checksum stored, that call finds nothing to do and the update does not
                        // feed itself.
                        p->u16PanelChecksum = OsMemChecksum(strText.data(), (int32_t)strText.size());
                    }
                }
            }
            else
            {
                // No button can be used any more, so the file goes, and the reconnection thread
                // sees it disappear. The text in memory is still sent below, so the panel itself
                // gets the blanked buttons.
                EOSSTS eossts = OsFileDelete(strPanel.c_str(), OS_FILETYPE_FILE, false, false);
                if (eossts != OS_STS_SUCCESS)
                {
                    OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): OsFileDelete failed...<%s> %d", strPanel.c_str(), (int)eossts);
                }
                p->u16PanelChecksum = 0;
            }
            // The file's elements are renamed to those of the driver's task. The match includes
            // the closing bracket, so "<button>" becomes "<ocpbuttonitem>" while "<buttonnumber>"
            // stays.
            std::string strTask = std::string(s_szTaskHeader) + strText + "\n</task>";
            const struct
            {
                const char *szFrom;
                const char *szTo;
            } areplace[] = {{"<ocpbuttons>", "<setocpbuttons>"}, {"</ocpbuttons>", "</setocpbuttons>"}, {"<button>", "<ocpbuttonitem>"}, {"</button>", "</ocpbuttonitem>"}};
            for (const auto &r : areplace)
            {
                for (size_t sizetAt = 0; (sizetAt = strTask.find(r.szFrom, sizetAt)) != std::string::npos; sizetAt += strlen(r.szTo))
                {
                    strTask.replace(sizetAt, strlen(r.szFrom), r.szTo);
                }
            }
            // A panel that does not fit its task is not sent cut short.
            const bool blFits = strTask.size() < sizeof(p->szPanelTask);
            if (blFits)
            {
                SStrCpy(p->szPanelTask, sizeof(p->szPanelTask), strTask.c_str());
                szReply = SendTask(p->szPanelTask, sizeof(p->szPanelTask), 5, i32Delay);
            }
            // blFits is asked first because szReply belongs to this task only when it was sent.
            if (blFits && Ok(szReply))
            {
                blResult = true;
            }
            else if (!blFits)
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): button file too large to send...<%s> %llu", strPanel.c_str(), (unsigned long long)strText.size());
                p->u16PanelChecksum = 0;
            }
            else
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): failed...<%s>", szReply);
                p->u16PanelChecksum = 0;
            }
        }
    }
    if (pszText)
    {
        OSMEMFREE(pszText);
    }
    // Made on the first call, even if the panel file does not exist yet, so that a file added
    // later is noticed. It watches the whole folder; a change to another device's file ends at the
    // checksum test.
    if (!p->posfilePanel && !strPanel.empty())
    {
        p->posfilePanel = OsMemNew(COsFile);
        if (!p->posfilePanel)
        {
            OSLOG(1, "OsMemNew failed...");
        }
        else
        {
            std::string strFolder = strPanel.substr(0, strPanel.rfind('/'));
            if (p->posfilePanel->MonitorStartFolder("COsMonitorCache::UpdateOcp(*.buttons)", strFolder.c_str(), "*.buttons", PanelFolderCallback, this) !=
                OS_STS_SUCCESS)
            {
                OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): Bad button file path...<%s>", strPanel.c_str());
            }
        }
    }
    if (a_blOwnLock)
    {
        TaskBuild(szTask, sizeof(szTask), "\t<resourceunlock>\n\t</resourceunlock>\n");
        szReply = SendTask(szTask, sizeof(szTask), 5, i32Delay);
        if (!Ok(szReply))
        {
            OSLOG(1, "usbpnp>>> COsMonitorCache::UpdateOcp(): resourceunlock failed...<%s>", szReply);
        }
    }
    OSLOG(4, "usbpnp>>> COsMonitorCache::UpdateOcp(): exit...%d", (int)blResult);
    return blResult;
}

EOSSTS COsMonitorCache::PanelFolderCallback(COsFile *a_posfile)
{
    // Runs on the watcher's side, outside any session set-up, so UpdateOcp takes the resource lock
    // itself. The initial report is passed over, because the call that started the watcher has
    // just handled the file.
    bool blInitial = false;
    void *pvContext = nullptr;
    if (!a_posfile || a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext) != OS_STS_SUCCESS || !pvContext || blInitial)
    {
        return OS_STS_SUCCESS;
    }
    ((COsMonitorCache *)pvContext)->UpdateOcp(true);
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The manager.

// The list exists from the start: watcher threads walk it while another adds the first cache.
COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnk(new (std::nothrow) COsLnk(sizeof(COsMonitorCache *), 8, nullptr)), m_pvCursor(nullptr)
{
    // Without the list the manager stays usable but empty: New gives null and the walks find
    // nothing.
    if (!m_poslnk)
    {
        OSLOG(1, "OsMemNew failed...");
    }
}

COsMonitorCacheMgr::~COsMonitorCacheMgr()
{
    for (;;)
    {
        COsMonitorCache *posmonitorcache = nullptr;
        if (m_poslnk)
        {
            // One cache at a time is taken off the list, and it is deleted only after the unlock.
            // Its destructor stops a thread and closes a driver session, which should not happen
            // while the list is locked.
            COsMonitorCache **pp = (COsMonitorCache **)m_poslnk->GetFirst("COsMonitorCacheMgr::~COsMonitorCacheMgr", __FILE__, __LINE__, true, false);
            if (pp)
            {
                posmonitorcache = *pp;
                m_poslnk->Remove(pp, false, false);
            }
            m_poslnk->Unlock();
        }
        if (!posmonitorcache)
        {
            break;
        }
        OsMemDelete(posmonitorcache);
    }
    delete m_poslnk;
    m_poslnk = nullptr;
}

COsMonitorCache *COsMonitorCacheMgr::New(uint8_t a_bLaunch, uint8_t a_bMonitor, const char *a_szDocument, const char *a_szLoggedOn, const char *a_szSessionId,
                                         const char *a_szUserName, OsMonitorCallback a_pfnCallback, void *a_pvArg)
{
    // Creates a cache and lists it. With a_bMonitor it also settles which cache of this device
    // watches the buttons, before the new cache becomes visible in the list.
    if (!m_poslnk)
    {
        OSLOG(1, "OsMemNew failed...");
        return nullptr;
    }
    COsMonitorCache *posmonitorcache = OsMemNew(COsMonitorCache, a_bLaunch, a_szDocument, a_szLoggedOn, a_szSessionId, a_szUserName, a_pfnCallback, a_pvArg);
    if (!posmonitorcache || !posmonitorcache->GetImpl())
    {
        OSLOG(1, "OsMemNew failed...");
        OsMemDelete(posmonitorcache);
        return nullptr;
    }
    if (a_bMonitor)
    {
        // The cache of the best wire monitors the buttons; the others stop, outside the list lock.
        COsMonitorCache *aposmonitorcache[256];
        const uint32_t u32 = PinAll(aposmonitorcache, 256);
        // The new cache is not in the list yet, so the comparison starts with it. If it has wire 1
        // and a listed one wire 2, the listed thread stops and the new one starts. The other way
        // round the listed cache stays the best, and ReconnectionStart does nothing if its thread
        // already runs.
        COsMonitorCache *posmonitorcacheBest = posmonitorcache;
        for (uint32_t u = 0; u < u32; u++)
        {
            COsMonitorCache *q = aposmonitorcache[u];
            if (q->GetVid() == posmonitorcache->GetVid() && q->GetPid() == posmonitorcache->GetPid())
            {
                if (q->GetWire() < posmonitorcacheBest->GetWire())
                {
                    posmonitorcacheBest = q;
                }
                else
                {
                    q->ReconnectionStop();
                }
            }
        }
        posmonitorcacheBest->ReconnectionStart();
        for (uint32_t u = 0; u < u32; u++)
        {
            aposmonitorcache[u]->Unpin();
        }
    }
    if (!m_poslnk->Add(&posmonitorcache))
    {
        OSLOG(1, "Add failed...");
        // The destructor also stops the thread that may have been started above.
        OsMemDelete(posmonitorcache);
        return nullptr;
    }
    return posmonitorcache;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache **a_pposmonitorcache)
{
    if (!a_pposmonitorcache || !*a_pposmonitorcache || !m_poslnk)
    {
        return;
    }
    COsMonitorCache *posmonitorcache = *a_pposmonitorcache;
    *a_pposmonitorcache = nullptr;
    // Being taken off the list decides who deletes: if another caller removed the cache first,
    // this call ends here and leaves it alone.
    if (!m_poslnk->Remove(&posmonitorcache, false, true))
    {
        return;
    }
    // The ids and the serial number are read now because the search for a successor comes after
    // the cache has been deleted.
    const bool blHad = posmonitorcache->ReconnectionStop();
    const uint32_t u32Vid = posmonitorcache->GetVid(), u32Pid = posmonitorcache->GetPid();
    const std::string strSerial = posmonitorcache->GetSerialNumber();
    // Pins of walks that copied the cache before it left the list end first.
    while (posmonitorcache->IsPinned())
    {
        Sleep(1);
    }
    OsMemDelete(posmonitorcache);
    // A cache that had no thread was not the one monitoring, so no other cache has to take over.
    if (!blHad)
    {
        return;
    }
    COsMonitorCache *aposmonitorcache[256];
    const uint32_t u32 = PinAll(aposmonitorcache, 256);
    COsMonitorCache *posmonitorcacheBest = nullptr;
    for (uint32_t u = 0; u < u32; u++)
    {
        COsMonitorCache *q = aposmonitorcache[u];
        if (q->GetVid() != u32Vid || q->GetPid() != u32Pid)
        {
            continue;
        }
        // On wires other than USB the serial number must be exactly the same. A USB cache is
        // accepted on its ids alone.
        if (q->GetWire() != OS_USBWIRE_USB && strSerial != q->GetSerialNumber())
        {
            continue;
        }
        // Lowest wire value wins, and of equal ones the first in the list.
        if (!posmonitorcacheBest || q->GetWire() < posmonitorcacheBest->GetWire())
        {
            posmonitorcacheBest = q;
        }
    }
    if (posmonitorcacheBest)
    {
        posmonitorcacheBest->ReconnectionStart();
    }
    for (uint32_t u = 0; u < u32; u++)
    {
        aposmonitorcache[u]->Unpin();
    }
}

COsMonitorCache *COsMonitorCacheMgr::GetFirstAndLock(const char *a_szCaller, const char *a_szFile, int a_iLine)
{
    // Starts a walk that keeps its position in the manager, so it belongs to the one caller that
    // holds the lock. Unlock has to follow in every case, also when null comes back for an empty
    // list.
    if (!m_poslnk)
    {
        return nullptr;
    }
    COsMonitorCache **pp = (COsMonitorCache **)m_poslnk->GetFirst(a_szCaller, a_szFile, a_iLine, true, false);
    m_pvCursor = pp;
    return pp ? *pp : nullptr;
}

COsMonitorCache *COsMonitorCacheMgr::GetNext()
{
    // At the end of the list the cursor becomes null, so further calls keep giving null and do not
    // start over.
    if (!m_poslnk || !m_pvCursor)
    {
        return nullptr;
    }
    COsMonitorCache **pp = (COsMonitorCache **)m_poslnk->GetNext(m_pvCursor);
    m_pvCursor = pp;
    return pp ? *pp : nullptr;
}

void COsMonitorCacheMgr::Unlock()
{
    // Cleared while the lock is still held, so the next walker's cursor is not overwritten.
    m_pvCursor = nullptr;
    if (m_poslnk)
    {
        m_poslnk->Unlock();
    }
}

// The walks below keep their cursor on the stack: several threads walk the list.
COsMonitorCache *COsMonitorCacheMgr::FindPinned(const char *a_szDocument)
{
    if (!m_poslnk)
    {
        return nullptr;
    }
    // The match is pinned before the unlock, which keeps a concurrent Delete from freeing it. The
    // caller must Unpin what it gets.
    COsMonitorCache *posmonitorcacheFound = nullptr;
    for (COsMonitorCache **pp = (COsMonitorCache **)m_poslnk->GetFirst("COsMonitorCacheMgr::FindPinned", __FILE__, __LINE__, true, false); pp;
         pp = (COsMonitorCache **)m_poslnk->GetNext(pp))
    {
        if ((*pp)->Match(a_szDocument))
        {
            (*pp)->Pin();
            posmonitorcacheFound = *pp;
            break;
        }
    }
    m_poslnk->Unlock();
    return posmonitorcacheFound;
}

uint32_t COsMonitorCacheMgr::PinAll(COsMonitorCache **a_pposmonitorcache, uint32_t a_u32Max)
{
    if (!m_poslnk)
    {
        return 0;
    }
    // Copies out at most a_u32Max caches in list order, each pinned; any beyond that are left out
    // without a sign. The caller can then work without the list lock and must Unpin each one
    // returned.
    uint32_t u32 = 0;
    for (COsMonitorCache **pp = (COsMonitorCache **)m_poslnk->GetFirst("COsMonitorCacheMgr::PinAll", __FILE__, __LINE__, true, false); pp && u32 < a_u32Max;
         pp = (COsMonitorCache **)m_poslnk->GetNext(pp))
    {
        (*pp)->Pin();
        a_pposmonitorcache[u32++] = *pp;
    }
    m_poslnk->Unlock();
    return u32;
}

uint32_t COsMonitorCacheMgr::Count()
{
    // Counts by pinning and letting go again, so the answer cannot be higher than 256.
    COsMonitorCache *aposmonitorcache[256];
    const uint32_t u32 = PinAll(aposmonitorcache, 256);
    for (uint32_t u = 0; u < u32; u++)
    {
        aposmonitorcache[u]->Unpin();
    }
    return u32;
}
