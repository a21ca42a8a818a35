// The DNS-SD child engine of the mDNS monitor: a browse tool run as a child,
// its output lines queued by "dnsmonitor" and turned into devices by
// "popendata". On Linux the tool is avahi-browse (--parsable --resolve), read
// by PopenDataLinux; the DNS-SD tool's own line form (dns-sd -B, -L, -Q) is
// read by PopenDataWindows when that tool is there (VPL_DNSSDTOOL names it).
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmdns_monitor.h"
#include "os_cosmdnsimpl.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosmdns_monitordata.h"

namespace
{
// Also the item size of the output queue, so a queued line holds at most 1023 characters and its
// terminator.
const uint32_t s_u32LineSize = 1024;
const int32_t s_lSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;
const char s_szServiceSuffix[] = "._scanner._tcp.local";
// One read of a lookup child's answer, in milliseconds.
const int32_t s_i32LookupReadDefault = 100;
// Atomic because it can be set while the "popendata" thread is reading it in Lookup.
std::atomic<int32_t> s_i32LookupRead{s_i32LookupReadDefault};

// avahi-browse writes a byte of a name as \DDD (decimal) and a dot or a
// backslash of a label as \. and \\.
std::string AvahiUnescape(const std::string &a_str)
{
    // For example, "Scan\032One\.A" becomes "Scan One.A", as 032 is decimal 32, a space. A lone
    // backslash at the end is kept as it stands.
    std::string str;
    for (size_t i = 0; i < a_str.size(); i++)
    {
        if (a_str[i] == '\\' && i + 3 < a_str.size() + 0 && isdigit((unsigned char)a_str[i + 1]) && isdigit((unsigned char)a_str[i + 2]) &&
            isdigit((unsigned char)a_str[i + 3]))
        {
            const int i3 = atoi(a_str.substr(i + 1, 3).c_str());
            // \000 and values above 255 become '?', so the result never gains a zero byte that
            // would end it early as a C string.
            str += (char)(i3 > 0 && i3 < 256 ? i3 : '?');
            i += 3;
        }
        else if (a_str[i] == '\\' && i + 1 < a_str.size())
        {
            str += a_str[++i];
        }
        else
        {
            str += a_str[i];
        }
    }
    return str;
}

// Fields separated by ';', at most a_sizetMax, the last one the rest of the line.
std::vector<std::string> SplitFields(const std::string &a_str, size_t a_sizetMax)
{
    // With a limit of 3, "a;b;c;d" gives "a", "b" and "c;d". The result has at least one entry
    // even for an empty string, which is why PopenDataLinux can read the first field unchecked.
    std::vector<std::string> vec;
    size_t sizetStart = 0;
    while (vec.size() + 1 < a_sizetMax)
    {
        const size_t sizetSemi = a_str.find(';', sizetStart);
        if (sizetSemi == std::string::npos)
        {
            break;
        }
        vec.push_back(a_str.substr(sizetStart, sizetSemi - sizetStart));
        sizetStart = sizetSemi + 1;
    }
    vec.push_back(a_str.substr(sizetStart));
    return vec;
}

// Columns separated by runs of spaces; the last one the rest of the text.
std::vector<std::string> SplitColumns(const std::string &a_str, size_t a_sizetMax)
{
    // The last column keeps its inner spaces, which lets an instance name such as "Scan One"
    // survive. Unlike SplitFields this can return fewer columns than wanted, or none for blank
    // text, so callers check the count.
    std::vector<std::string> vec;
    size_t sizet = 0;
    while (sizet < a_str.size() && vec.size() + 1 < a_sizetMax)
    {
        sizet = a_str.find_first_not_of(' ', sizet);
        if (sizet == std::string::npos)
        {
            return vec;
        }
        const size_t sizetEnd = a_str.find(' ', sizet);
        vec.push_back(a_str.substr(sizet, sizetEnd == std::string::npos ? std::string::npos : sizetEnd - sizet));
        sizet = sizetEnd == std::string::npos ? a_str.size() : sizetEnd;
    }
    sizet = a_str.find_first_not_of(' ', sizet);
    if (sizet != std::string::npos)
    {
        vec.push_back(a_str.substr(sizet));
    }
    return vec;
}

std::string Chomp(const char *a_sz)
{
    std::string str(a_sz);
    const size_t sizet = str.find_first_of("\r\n");
    return sizet == std::string::npos ? str : str.substr(0, sizet);
}

// The comparison leaves room for the terminator: a field of 16 bytes takes up to 15 characters,
// and 16 leave it empty.
void SetField(char *a_szField, size_t a_sizetField, const std::string &a_str)
{
    // A value longer than its field is refused, never cut.
    if (a_str.size() < a_sizetField)
    {
        SStrCpy(a_szField, a_sizetField, a_str.c_str());
    }
    else
    {
        a_szField[0] = 0;
    }
}
} // namespace

// Zero or a negative value restores the default. A lookup already running keeps the wait it loaded
// at its start.
void OsDnsSetLookupReadWait(int32_t a_i32Ms)
{
    s_i32LookupRead.store(a_i32Ms > 0 ? a_i32Ms : s_i32LookupReadDefault);
}

// Owns the browse child: reads its output, cuts it into lines, queues them and signals the reader
// thread, and restarts the child when it ends. i32MonitorStarted is set whether or not the start
// worked, so it tells that startup is over, not that it succeeded.
void COsDnsMonitor::PopenData()
{
    OsDnsMonitorData *d = m_pdata;
    d->posthreadBrowse = new (std::nothrow) COsThread();
    d->poslnkOutput = new (std::nothrow) COsLnk(s_u32LineSize, 32, nullptr);
    d->posthreadReader = new (std::nothrow) COsThread();
    if (!d->posthreadBrowse || !d->poslnkOutput || !d->posthreadReader)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        delete d->posthreadReader;
        d->posthreadReader = nullptr;
        delete d->poslnkOutput;
        d->poslnkOutput = nullptr;
        d->i32MonitorStarted.store(1);
        return;
    }
    // The queue must exist before this start, because the reader uses it as soon as it is
    // signalled.
    d->posthreadReader->Start("popendata", ReaderThread, this);
    // Shared by the first start and the restarts. The same blWindowsForm flag picks the parser in
    // PopenDataReader, so arguments and parser have to change together.
    auto SpawnBrowse = [d] {
        return d->blWindowsForm ? d->posthreadBrowse->Spawn(s_lSpawnFlags, d->szTool, d->szTool, "-B", "_scanner._tcp", nullptr)
                                : d->posthreadBrowse->Spawn(s_lSpawnFlags, d->szTool, d->szTool, "--parsable", "--resolve", "_scanner._tcp", nullptr);
    };
    // The reader is stopped before the queue is deleted, since it walks that queue. The browse
    // thread object is left in m_pdata.
    auto Cleanup = [d] {
        d->posthreadReader->Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
        delete d->posthreadReader;
        d->posthreadReader = nullptr;
        delete d->poslnkOutput;
        d->poslnkOutput = nullptr;
    };
    if (SpawnBrowse() != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "Spawn failed...");
        Cleanup();
        d->i32MonitorStarted.store(1);
        return;
    }
    d->i32MonitorStarted.store(1);
    // Lines are assembled here from what the child writes: a line longer than
    // a queue item is cut to the item, never lost with the ones after it.
    std::string strPending;
    char szChunk[s_u32LineSize];
    for (;;)
    {
        memset(szChunk, 0, sizeof(szChunk));
        uint32_t u32Length = 0;
        const EOSSTS eossts = d->posthreadBrowse->SpawnReadRaw(szChunk, sizeof(szChunk), &u32Length, -1);
        if (eossts == OS_STS_CANCEL)
        {
            Cleanup();
            return;
        }
        if (eossts == OS_STS_ENDED || eossts == OS_STS_FAILURE)
        {
            // The tool ended: start it again after a second.
            strPending.clear();
            d->posthreadBrowse->SpawnKill(1000);
            // The wait serves as a pause that can be cut short: a signal within the second, or a
            // state other than running, ends the loop. The spawn stands last so that no new child
            // is started during a stop.
            if (d->posthreadMonitor->Wait(1000, __FILE__, __LINE__) == OS_STS_SUCCESS ||
                d->posthreadMonitor->GetState() != OS_THREADSTATE_RUN || SpawnBrowse() != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "Spawn failed...");
                Cleanup();
                return;
            }
            continue;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            continue;
        }
        // A full chunk has no terminator, so the length bounds the scan; a zero byte inside the
        // chunk ends what is taken from it.
        strPending.append(szChunk, strnlen(szChunk, u32Length));
        bool blAdded = false;
        // One chunk can hold several lines or only part of one. Whole lines are taken off the
        // front and the rest waits for the next read.
        for (size_t sizetEnd = strPending.find('\n'); sizetEnd != std::string::npos; sizetEnd = strPending.find('\n'))
        {
            char szLine[s_u32LineSize] = {};
            // Of a line of 2000 characters the first 1023 are queued, yet the erase below drops
            // all of it, so the next line starts where it should. The zeroed buffer supplies the
            // terminator.
            memcpy(szLine, strPending.data(), std::min(sizetEnd + 1, (size_t)s_u32LineSize - 1));
            strPending.erase(0, sizetEnd + 1);
            // Add stands left of the || on purpose: the other way round, no line after the first
            // successful one would be queued.
            blAdded = d->poslnkOutput->Add(szLine) || blAdded;
        }
        // A line without its end past a whole item: keep only what an item holds.
        if (strPending.size() > 65536)
        {
            // Nothing usable is lost: the kept 1023 characters already fill an item, and whatever
            // follows up to the newline is cut off when the line is queued.
            strPending.resize(s_u32LineSize - 1);
        }
        if (blAdded)
        {
            // One signal covers all the lines of a chunk, as the reader empties the whole queue
            // each time it wakes.
            d->posthreadReader->Signal(1);
        }
    }
}

uint32_t COsDnsMonitor::ReaderThread(COsThread *a_posthread)
{
    COsDnsMonitor *posdnsmonitor = (COsDnsMonitor *)a_posthread->GetArg();
    posdnsmonitor->PopenDataReader(a_posthread);
    return 0;
}

// Body of the "popendata" thread. One child object is made up front and reused for every lookup
// that PopenDataWindows runs.
void COsDnsMonitor::PopenDataReader(COsThread *a_posthread)
{
    OsDnsMonitorData *d = m_pdata;
    COsThread *posthreadChild = new (std::nothrow) COsThread();
    if (!posthreadChild)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    while (a_posthread->GetState() == OS_THREADSTATE_RUN)
    {
        a_posthread->Wait(-1, __FILE__, __LINE__);
        // The state is tested again because the wait can also end for a stop, not only for new
        // lines.
        if (a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            break;
        }
        // The lines are taken and the queue emptied under one hold of its
        // lock: a line the browse loop adds in between would go unread.
        std::vector<std::string> vecLine;
        for (const char *sz = (const char *)d->poslnkOutput->GetFirst("COsDnsMonitor::PopenData", __FILE__, __LINE__, true, false); sz;
             sz = (const char *)d->poslnkOutput->GetNext(sz))
        {
            // Lines are copied out so that the parsing, which may wait on lookup children, runs
            // without the queue lock and does not hold up the browse loop.
            vecLine.emplace_back(sz, strnlen(sz, s_u32LineSize));
        }
        d->poslnkOutput->Remove(nullptr, true, false);
        d->poslnkOutput->Unlock();
        for (const std::string &strLine : vecLine)
        {
            if (d->blWindowsForm)
            {
                PopenDataWindows(strLine.c_str(), posthreadChild);
            }
            else
            {
                PopenDataLinux(strLine.c_str());
            }
        }
    }
    delete posthreadChild;
}

// Makes the device of a browse event: the interface fields, the installed
// model's entry, the announcement. A device already listed on the interface
// (the same instance, or the same serial number with the same ids) is left.
void COsDnsMonitor::PopenDataDevice(OsUsbFind *a_posusbfind, int32_t a_lIndex, bool a_blRebuild)
{
    OsDnsMonitorData *d = m_pdata;
    OsDnsAdapter osdnsadapter;
    // An interface missing from the known list drops the event, unless a_blRebuild allows one
    // refresh and a second try. PopenDataWindows asks for that, PopenDataLinux does not.
    if (!d->posdnsnics->FindSocketInfo(a_lIndex, &osdnsadapter))
    {
        if (!a_blRebuild)
        {
            return;
        }
        d->posdnsnics->UpdateList(nullptr, nullptr, nullptr);
        if (!d->posdnsnics->FindSocketInfo(a_lIndex, &osdnsadapter))
        {
            return;
        }
    }
    OsDnsAdapterToFind(&osdnsadapter, a_posusbfind, true);
    a_posusbfind->lAdapterIndex = a_lIndex;
    COsDeviceList *posdevicelist = d->posdevicelist;
    for (OsUsbFind *p = posdevicelist->LinkGetFirst("COsDnsMonitor::PopenData", __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
    {
        // The interface must agree in both cases, so one scanner reachable over two interfaces is
        // listed twice. A serial number counts only together with equal vendor and product ids.
        if (p->lAdapterIndex == a_lIndex &&
            (OsDnsSameName(p->szMdnsName, a_posusbfind->szMdnsName) ||
             (OsDnsSameName(p->szSerialNumber, a_posusbfind->szSerialNumber) && p->lVid == a_posusbfind->lVid && p->lPid == a_posusbfind->lPid)))
        {
            posdevicelist->LinkUnlock();
            return;
        }
    }
    // Released before the append, because LinkCreateAndLock takes the lock itself and returns with
    // it held for the new item.
    posdevicelist->LinkUnlock();
    OsUsbFind *p = posdevicelist->LinkCreateAndLock(a_posusbfind);
    if (!p)
    {
        OSLOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
        return;
    }
    if (d->posdevicelistInstalled)
    {
        OsUsbFind *posusbfindInstalled = d->posdevicelistInstalled->FindDevice("COsDnsMonitor::PopenData", __FILE__, __LINE__, p, false, false);
        if (posusbfindInstalled)
        {
            // Worked on as a copy, so that blanking the three names leaves the installed model's
            // entry as it was.
            OsUsbFind osusbfind = *posusbfindInstalled;
            osusbfind.szDeviceFriendlyName[0] = 0;
            osusbfind.szMfg[0] = 0;
            osusbfind.szMdl[0] = 0;
            OsUsbFindCopy(p, &osusbfind);
        }
        // FindDevice leaves its list locked whether or not it found a match, so this unlock
        // belongs outside the if.
        d->posdevicelistInstalled->LinkUnlock();
    }
    p->lTtl = 120000;
    // These fields are set after the installed entry was copied in, so that the copy cannot
    // overwrite the state of the new device.
    p->bListed = 1;
    p->bFound = 1;
    p->eosusbpnp = OS_USBPNP_ADDED;
    SStrCpy(p->szUsbSerialNumber, sizeof(p->szUsbSerialNumber), p->szSerialNumber);
    SStrCpy(p->szAddress, sizeof(p->szAddress), p->szIpv4);
    SStrCpy(p->szService, sizeof(p->szService), "_scanner._tcp.local");
    in_addr inaddr;
    // The address text is empty for a device announced over IPv6; inet_pton then fails and the
    // number becomes 0. Otherwise it is in network byte order.
    p->ulIpv4 = inet_pton(AF_INET, p->szIpv4, &inaddr) == 1 ? inaddr.s_addr : 0;
    if (d->pfnCallback)
    {
        // The callback gets a copy, so its changes do not reach the list, and it runs while the
        // device list is still locked.
        OsUsbFind osusbfind = *p;
        d->pfnCallback(&osusbfind, d->pvArg);
    }
    posdevicelist->LinkUnlock();
    Dump();
    RewriteNetList();
}

// Reports and removes the device of an instance on an interface.
void COsDnsMonitor::PopenDataRemove(const std::string &a_strMdnsName, int32_t a_lIndex)
{
    OsDnsMonitorData *d = m_pdata;
    COsDeviceList *posdevicelist = d->posdevicelist;
    for (OsUsbFind *p = posdevicelist->LinkGetFirst("COsDnsMonitor::PopenData", __FILE__, __LINE__, true); p; p = posdevicelist->LinkGetNext(p))
    {
        // The name has to be built the same way as when the device was added: instance label plus
        // service suffix.
        if (p->lAdapterIndex == a_lIndex && OsDnsSameName(p->szMdnsName, a_strMdnsName.c_str()))
        {
            if (d->pfnCallback)
            {
                // The callback runs before the item is unlinked, with a copy marked as removed and
                // its TTL at 0; the listed item is not altered.
                OsUsbFind osusbfind = *p;
                osusbfind.eosusbpnp = OS_USBPNP_REMOVED;
                osusbfind.lTtl = 0;
                d->pfnCallback(&osusbfind, d->pvArg);
            }
            posdevicelist->LinkRemoveItem(p);
            // At most one device goes per event, and p must not be used to step on once its item
            // has been removed.
            break;
        }
    }
    posdevicelist->LinkUnlock();
    Dump();
    RewriteNetList();
}

void COsDnsMonitor::PopenDataLinux(const char *a_szLine)
{
    const std::string strLine = Chomp(a_szLine);
    if (strLine.size() < 2)
    {
        return;
    }
    // The fields used are 0 event, 1 interface, 2 protocol, 3 instance, 6 host, 7 address, 8 port
    // and 9 TXT. With the limit of 10, a ';' inside the TXT strings stays in the last field.
    const std::vector<std::string> vecField = SplitFields(strLine, 10);
    const bool blRemoved = vecField[0].find('-') != std::string::npos;
    // A removal has six fields, a resolved instance ten.
    if ((!blRemoved && (vecField[0] != "=" || vecField.size() < 10)) || (blRemoved && vecField.size() < 4))
    {
        return;
    }
    // The interface by its name, whatever it is called.
    const int32_t lIndex = (int32_t)if_nametoindex(vecField[1].c_str());
    // if_nametoindex answers 0 for a name the system does not know.
    if (lIndex == 0)
    {
        return;
    }
    const std::string strMdnsName = AvahiUnescape(vecField[3]) + s_szServiceSuffix;
    if (blRemoved)
    {
        PopenDataRemove(strMdnsName, lIndex);
        return;
    }
    // Zeroed, so that whatever the line does not supply stays an empty string or 0.
    OsUsbFind *posusbfind = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
    if (!posusbfind)
    {
        return;
    }
    SetField(posusbfind->szMdnsName, sizeof(posusbfind->szMdnsName), strMdnsName);
    SetField(posusbfind->szHostname, sizeof(posusbfind->szHostname), AvahiUnescape(vecField[6]));
    SetField(posusbfind->szLockPortOut, sizeof(posusbfind->szLockPortOut), vecField[8]);
    if (vecField[2] == "IPv6")
    {
        SetField(posusbfind->szIpv6, sizeof(posusbfind->szIpv6), vecField[7]);
    }
    else
    {
        SetField(posusbfind->szIpv4, sizeof(posusbfind->szIpv4), vecField[7]);
    }
    // The TXT strings, each in double quotes, into the TXT block and its keys.
    const std::string &strTxt = vecField[9];
    for (size_t sizet = strTxt.find('"'); sizet != std::string::npos;)
    {
        const size_t sizetEnd = strTxt.find('"', sizet + 1);
        // A string without its closing quote, as in a line cut to the queue item, is dropped;
        // those before it are kept.
        if (sizetEnd == std::string::npos)
        {
            break;
        }
        const std::string str = strTxt.substr(sizet + 1, sizetEnd - sizet - 1);
        // An empty or overlong string is only skipped, while a refusal by OsDnsTxtAdd ends the
        // loop.
        if (!str.empty() && str.size() < OS_DNS_TXTSTRINGSIZE && !OsDnsTxtAdd(posusbfind, str.c_str()))
        {
            break;
        }
        // The search goes on behind the closing quote, so in "a=1" "b=2" the blank between the
        // strings is not taken for a string.
        sizet = strTxt.find('"', sizetEnd + 1);
    }
    // Has to follow the TXT loop: the struct started zeroed, and the serial number can only have
    // come from those strings.
    SStrCpy(posusbfind->szNetSerialNumber, sizeof(posusbfind->szNetSerialNumber), posusbfind->szSerialNumber);
    PopenDataDevice(posusbfind, lIndex, false);
    free(posusbfind);
}

// Runs a short-lived lookup child and answers the first output line that
// a_pfnMatch accepts; empty when none came within 50 reads of 100 ms (a read
// that times out ends the lookup).
template <typename F>
static std::string Lookup(COsThread *a_posthread, const char *a_szTool, const char *a_szArg1, const char *a_szArg2, const char *a_szArg3, F a_fnMatch)
{
    if (a_posthread->Spawn(s_lSpawnFlags, a_szTool, a_szTool, a_szArg1, a_szArg2, a_szArg3, nullptr) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "Spawn failed...");
        return "";
    }
    std::string strAnswer;
    char szLine[s_u32LineSize];
    // Loaded once, so that all reads of this lookup use the same wait.
    const int32_t i32ReadWait = s_i32LookupRead.load();
    for (int i = 0; i < 50 && strAnswer.empty(); i++)
    {
        memset(szLine, 0, sizeof(szLine));
        uint32_t u32Length = 0;
        const EOSSTS eossts = a_posthread->SpawnRead(szLine, sizeof(szLine), &u32Length, i32ReadWait);
        // Silence for one wait, the end of the child or a cancel ends the lookup with an empty
        // answer. Other failures just use up one of the 50 reads.
        if (eossts == OS_STS_TIMEOUT || eossts == OS_STS_ENDED || eossts == OS_STS_CANCEL)
        {
            break;
        }
        if (eossts == OS_STS_SUCCESS && a_fnMatch(Chomp(szLine)))
        {
            strAnswer = Chomp(szLine);
        }
    }
    // The lookup tool goes on running after it has answered, so it is ended here, which also frees
    // a_posthread for the next Spawn.
    a_posthread->SpawnKill(1000);
    return strAnswer;
}

// A browse line carries only the interface and the instance, so an addition needs up to three
// lookups, run one after another: service for host and port, then address, then TXT. A lookup
// without an answer leaves its fields empty and the device is still passed on.
void COsDnsMonitor::PopenDataWindows(const char *a_szLine, COsThread *a_posthreadChild)
{
    const std::string strLine = Chomp(a_szLine);
    const bool blAdd = strLine.find(" Add ") != std::string::npos;
    const bool blRmv = strLine.find(" Rmv ") != std::string::npos;
    // More than 12 characters are needed because the time column in front is cut off by position.
    if ((!blAdd && !blRmv) || strLine.size() <= 12)
    {
        return;
    }
    // From the thirteenth character: event, flags, interface, domain, type, instance.
    const std::vector<std::string> vecColumn = SplitColumns(strLine.substr(12), 6);
    // In "10:15:02.123  Add  2  4 local. _scanner._tcp. Scan One" the time takes 12 characters,
    // column 2 is interface 4 and column 5 is "Scan One".
    if (vecColumn.size() < 6 || vecColumn[5].size() > 255)
    {
        return;
    }
    const int32_t lIndex = atoi(vecColumn[2].c_str());
    const std::string &strInstance = vecColumn[5];
    const std::string strFullName = strInstance + s_szServiceSuffix;
    if (blRmv)
    {
        PopenDataRemove(strFullName, lIndex);
        return;
    }
    const char *szTool = m_pdata->szTool;
    OsUsbFind *posusbfind = (OsUsbFind *)calloc(1, sizeof(OsUsbFind));
    if (!posusbfind)
    {
        return;
    }
    SetField(posusbfind->szMdnsName, sizeof(posusbfind->szMdnsName), strFullName);
    // The leading space and the bracket make the number match whole: " 4)" is found in "(interface
    // 4)" but not in "(interface 14)".
    const std::string strIndex = " " + std::to_string(lIndex) + ")";
    // Service lookup: "<full name>. can be reached at <host>.:<port> (interface <n>)".
    const std::string strResolve = Lookup(a_posthreadChild, szTool, "-L", strInstance.c_str(), "_scanner._tcp", [&](const std::string &a_str) {
        if (a_str.find(strInstance) == std::string::npos || a_str.find(strIndex) == std::string::npos || a_str.size() <= 12)
        {
            return false;
        }
        // The full name must begin the text after the time column; finding the instance somewhere
        // in the line is not enough.
        const size_t sizet = a_str.find_first_not_of(' ', 12);
        return sizet != std::string::npos && a_str.compare(sizet, strFullName.size(), strFullName) == 0;
    });
    // The dot that ends the host and the colon before the port mark the spot. From "at
    // host1.local.:443 (interface 4)" the host is "host1.local", read back to the previous space,
    // and atoi reads 443 and stops at the blank.
    const size_t sizetColon = strResolve.find(".:");
    if (sizetColon != std::string::npos)
    {
        const size_t sizetWord = strResolve.rfind(' ', sizetColon);
        const std::string strHost = strResolve.substr(sizetWord == std::string::npos ? 0 : sizetWord + 1,
                                                      sizetColon - (sizetWord == std::string::npos ? 0 : sizetWord + 1));
        SetField(posusbfind->szHostname, sizeof(posusbfind->szHostname), strHost);
        SetField(posusbfind->szLockPortOut, sizeof(posusbfind->szLockPortOut), std::to_string(atoi(strResolve.c_str() + sizetColon + 2)));
    }
    // An answer line of a query: Add, the interface (or none) and the name.
    auto QueryMatch = [&](const std::string &a_str, const std::string &a_strName) {
        char szKey[512];
        // A quick text filter, such as " 4 host1.local"; the columns are then checked one by one,
        // since the key could also turn up elsewhere in the line.
        SStrPrintf(szKey, sizeof(szKey), " %u %s", (unsigned)lIndex, a_strName.c_str());
        if (a_str.find(" Add ") == std::string::npos || a_str.find(szKey) == std::string::npos || a_str.size() <= 12)
        {
            return false;
        }
        const std::vector<std::string> vec = SplitColumns(a_str.substr(12), 7);
        // The name is compared as a prefix, so the dot that ends it in the tool's output does no
        // harm.
        return vec.size() >= 4 && atoi(vec[2].c_str()) == lIndex && vec[3].compare(0, a_strName.size(), a_strName) == 0;
    };
    // Without a host there is nothing to ask an address for. The TXT query below does not depend
    // on it.
    if (posusbfind->szHostname[0])
    {
        const std::string strHost = posusbfind->szHostname;
        const std::string strAddress =
            Lookup(a_posthreadChild, szTool, "-Q", strHost.c_str(), "A", [&](const std::string &a_str) { return QueryMatch(a_str, strHost); });
        const std::vector<std::string> vec = strAddress.size() > 12 ? SplitColumns(strAddress.substr(12), 7) : std::vector<std::string>();
        if (vec.size() >= 7)
        {
            // The seventh column is the rest of the line, so anything after the address is cut at
            // the first space.
            SetField(posusbfind->szIpv4, sizeof(posusbfind->szIpv4), vec[6].substr(0, vec[6].find(' ')));
        }
    }
    const std::string strTxt =
        Lookup(a_posthreadChild, szTool, "-Q", strFullName.c_str(), "TXT", [&](const std::string &a_str) { return QueryMatch(a_str, strFullName); });
    const size_t sizetBytes = strTxt.find("bytes:");
    if (sizetBytes != std::string::npos)
    {
        // The record in wire form: length bytes and strings, every length inside what was read.
        std::vector<uint8_t> vec;
        char *szContext = nullptr;
        // Skips "bytes:" and the blank after it, seven characters; the min keeps substr within the
        // string when the line ends right there. SStrTok writes into its input, so it works on
        // this copy.
        std::string strHex = strTxt.substr(std::min(strTxt.size(), sizetBytes + 7));
        for (const char *sz = SStrTok(strHex.data(), " ", &szContext); sz && vec.size() < 65536; sz = SStrTok(nullptr, " ", &szContext))
        {
            vec.push_back((uint8_t)strtoul(sz, nullptr, 16));
        }
        // The bytes 05 61 62 3D 31 32 give the string "ab=12" and move the index to 6, the end. A
        // zero length, or one that reaches past the bytes read, stops the loop and keeps the
        // strings before it.
        for (size_t sizet = 0; sizet < vec.size() && vec[sizet] != 0 && sizet + 1 + vec[sizet] <= vec.size(); sizet += 1 + vec[sizet])
        {
            const std::string str((const char *)&vec[sizet + 1], vec[sizet]);
            // A string with a zero byte inside is skipped, as OsDnsTxtAdd takes a C string and
            // would see only its front part.
            if (str.find('\0') == std::string::npos && !OsDnsTxtAdd(posusbfind, str.c_str()))
            {
                break;
            }
        }
    }
    SStrCpy(posusbfind->szNetSerialNumber, sizeof(posusbfind->szNetSerialNumber), posusbfind->szSerialNumber);
    PopenDataDevice(posusbfind, lIndex, true);
    free(posusbfind);
}
