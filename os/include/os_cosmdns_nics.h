// The computer's network interfaces as the mDNS monitor sees them: each
// interface with its type, MTU, state, Wi-Fi mark, DNS suffix, IPv4 addresses
// and a stable GUID; the wake code and wake event of the mDNS loop; and the
// process-wide rate limit of interface-list rebuilds.
//
// Interfaces come from getifaddrs, their type, MTU, state and Wi-Fi mark from
// sysfs (a folder a test may move), the DNS suffix from the resolver
// configuration's search domain. The GUID is a name-based UUID (SHA-1, RFC
// 4122 version 5) of the interface's MAC address, or of its name when it has
// none, so that it stays the same across runs.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "os_cosmdns.h"

// The wake code of the mDNS loop.
enum EOSDNSCANCEL : int32_t
{
    OSDNS_CANCEL_NONE = 0,
    OSDNS_CANCEL_EXIT = 1,
    OSDNS_CANCEL_UPDATE = 2,
    OSDNS_CANCEL_SCANSSID = 3
};

// IANA interface types as the list reports them.
#define OS_DNSIFTYPE_OTHER 1
#define OS_DNSIFTYPE_ETHERNET 6
#define OS_DNSIFTYPE_LOOPBACK 24
#define OS_DNSIFTYPE_IEEE80211 71

#define OS_DNSNIC_ADDRESSES 16

// One interface.
struct OsDnsInterface
{
    char szName[64];              // the kernel's name, also the friendly name and description
    int32_t lIndex;
    int32_t lIfType;              // OS_DNSIFTYPE_*
    int32_t lMtu;
    bool blUp;                    // operational state up
    bool blWireless;
    uint8_t abMac[32];
    uint32_t u32MacLength;
    char szGuid[64];              // "{xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx}"
    char szDnsSuffix[512];
    uint32_t u32Addresses;        // IPv4 addresses, at most OS_DNSNIC_ADDRESSES
    in_addr ainaddr[OS_DNSNIC_ADDRESSES];
};

// The GUID text of an interface from its MAC address, or from its name when
// a_u32MacLength is 0. False when the buffer is too small.
bool OsDnsNicGuid(const uint8_t *a_pbMac, uint32_t a_u32MacLength, const char *a_szName, char *a_szGuid, uint64_t a_u64GuidSize);

// Type, MTU, operational state and the Wi-Fi mark of one interface from
// <a_szSysfsNet>/<name> ("/sys/class/net" when null). Missing files leave
// type 1, MTU 0 and the state down.
void OsDnsReadSysfs(const char *a_szSysfsNet, const char *a_szName, uint32_t a_u32IfFlags, OsDnsInterface *a_posdnsinterface);

// The first search domain of a resolver configuration ("/etc/resolv.conf"
// when null): the last "search" or "domain" line wins, as the resolver reads it.
void OsDnsSearchDomain(const char *a_szResolvConf, char *a_szSuffix, uint64_t a_u64SuffixSize);

// Every interface, up to a_u32Max, in index order; the count, or -1 when
// getifaddrs fails.
int32_t OsDnsListInterfaces(OsDnsInterface *a_aosdnsinterface, uint32_t a_u32Max, const char *a_szSysfsNet, const char *a_szResolvConf);

// The OsDnsAdapter of one IPv4 address of an interface.
void OsDnsInterfaceToAdapter(const OsDnsInterface *a_posdnsinterface, uint32_t a_u32Address, OsDnsAdapter *a_posdnsadapter);

// One item of the NIC list: an interface, or a Wi-Fi network seen through one.
struct OsDnsNic
{
    char szFriendlyName[256];
    char szDescription[256];
    char szDnsSuffix[512];
    char szGuid[64];
    OsUsbSsid osusbssid;
    char szProfileName[256];
    uint8_t bConnected;
    uint8_t bSeen;
    uint8_t bPresent;
    uint8_t bInterface;
    uint8_t bWifi;
    uint8_t bEther;
    int32_t lIfType;
    int32_t lRetriesLeft;
    int64_t tExpiry;
};

class COsLnk;

// The NIC list and its "nic.list" text. Items of one interface stay together.
class COsDnsNicList
{
public:
    COsDnsNicList();
    ~COsDnsNicList();
    COsDnsNicList(const COsDnsNicList &) = delete;
    COsDnsNicList &operator=(const COsDnsNicList &) = delete;

    // One rebuild from the interfaces found now: an interface already listed
    // is marked seen and present, a new one is appended as an interface item,
    // and items whose interface is gone are removed.
    // The networks, when given, are items of their interfaces (by GUID):
    // refreshed when listed, inserted after the interface's first item when
    // new, and aged out by ForceNetScanSsidExpirationRetries and ...Timeout.
    void Rebuild(const OsDnsInterface *a_aosdnsinterface, uint32_t a_u32Count, const OsDnsNic *a_aosdnsnicNetworks = nullptr,
                 uint32_t a_u32Networks = 0, int64_t a_tNow = 0);
    // A copy of every item.
    void Items(std::vector<OsDnsNic> *a_pvecosdnsnic);
    // The niclist text of the list; false on a missing buffer or one too small.
    bool NicsGet(char *a_szBuffer, uint64_t a_u64Size);
    uint32_t Count();
    // Writes "nic.list" into the scanner service's lists folder when the text
    // differs (by checksum) from the last one written; true when written.
    bool WriteNicList();

private:
    COsLnk *m_poslnk;
    uint16_t m_u16Checksum;
};

// The wake code and wake event of the mDNS loop. Any thread may call Cancel;
// OSDNS_CANCEL_EXIT, once set, is never replaced. The event is an eventfd
// that poll(2) reports readable while it is signalled (manual reset).
class COsDnsWake
{
public:
    COsDnsWake();
    ~COsDnsWake();
    COsDnsWake(const COsDnsWake &) = delete;
    COsDnsWake &operator=(const COsDnsWake &) = delete;

    void Cancel(EOSDNSCANCEL a_eosdnscancel);
    // Sets the code as Cancel does, without signalling the event.
    void SetCode(EOSDNSCANCEL a_eosdnscancel);
    EOSDNSCANCEL GetWakeCode(int64_t *a_ptScanRequest = nullptr) const;
    // Clears the event (not the code) and answers the time of the last scan request.
    int64_t ResetWakeEvent();
    void SetScanRequest(int64_t a_tScanRequest);
    int GetFd() const { return m_iEventFd; }

private:
    std::atomic<int32_t> m_i32Code;
    std::atomic<int64_t> m_tScanRequest;
    int m_iEventFd;
};

// The process-wide rate limit of rebuilds: true (and the time kept) when no
// rebuild happened yet or at least 5 seconds have passed since the last one.
bool OsDnsRebuildDue(int64_t a_tNow);
// The seconds until a rebuild is due again (0: due now); keeps nothing.
int64_t OsDnsRebuildWait(int64_t a_tNow);
// Forgets the last rebuild (a fresh process state, for tests).
void OsDnsRebuildReset();

// One address in use: its receive socket (wildcard address, port 5353, joined
// to 224.0.0.251 on the interface) and its send socket (the interface's own
// address, port 5353). Linux hands a multicast datagram to every socket bound
// to the port; with IP_MULTICAST_ALL off a receive socket gets only the group
// traffic of the interface it joined on, and IP_PKTINFO names the interface a
// datagram came in on, so it is credited to that interface's entry.
struct OsSocketInfo
{
    uint8_t bReserved;
    uint8_t bFound;               // confirmed by the latest rebuild, or new
    uint32_t u32ReplyCast;        // 1 a multicast reply came, 2 a unicast one
    OsDnsAdapter osdnsadapter;
    int iSocketReceive;           // -1 when none
    int iSocketSend;              // -1 when none
    uint8_t bQuerySent;           // a unicast-response query left through it
    int64_t tCreated;             // mDNS clock, seconds
    uint64_t u64Id;               // names the entry across a wait, in place of its events
};

// One received datagram: inline up to 512 bytes, else in pbData (OsMemFree).
struct OsDnsMessage
{
    uint8_t *pbData;
    uint8_t abData[OS_DNS_MESSAGESIZE];
    uint32_t u32Length;
    OsDnsAdapter osdnsadapter;
};

// Called with a copy of every socket entry about to be retired.
typedef void (*OsDnsAdapterFunction)(void *a_pvArg, const OsSocketInfo *a_possocketinfo);

class COsLnk;

class COsSocketInfoList
{
public:
    COsSocketInfoList();
    ~COsSocketInfoList();
    COsSocketInfoList(const COsSocketInfoList &) = delete;
    COsSocketInfoList &operator=(const COsSocketInfoList &) = delete;

    // Appends a copy, marked found, created now, with a fresh id.
    bool Add(const OsSocketInfo *a_possocketinfo);
    OsSocketInfo *GetFirst(bool a_blLock = true);
    OsSocketInfo *GetNext(const OsSocketInfo *a_possocketinfo);
    void Unlock();
    // Clears the found mark of every entry created 5 or more seconds before a_tNow.
    void ClearAllAdapterFound(int64_t a_tNow);
    void SetFound(OsSocketInfo *a_possocketinfo);
    void SetQuerySent(OsSocketInfo *a_possocketinfo, uint8_t a_bValue);
    // ORs the bits into the first entry of the interface.
    void SetCast(int32_t a_lInterfaceIndex, uint32_t a_u32Bits);
    // Retires the entry of a_possocketinfo's address (family and address,
    // not only the interface, so another address of the interface keeps its sockets).
    void Remove(const OsSocketInfo *a_possocketinfo, bool a_blLocked);
    // Retires every entry whose found mark is clear, the callback first.
    void RemoveAllUnusedAdapters(OsDnsAdapterFunction a_pfnCallback, void *a_pvArg, bool *a_pblRemoved);
    uint32_t Count();

private:
    COsLnk *m_poslnk;
    uint64_t m_u64NextId;
};

// The device monitor's console-trace switch, as the querier's dumps read it.
void OsDnsSetConsoleTrace(bool a_blOn);
bool OsDnsGetConsoleTrace();

class COsDeviceList;
class COsThread;
struct COsDnsNicsImpl;

// The network-interface object of the mDNS monitor: the NIC list and
// "nic.list", one socket pair per IPv4 address of every interface that is
// up, the wake code and event of the mDNS loop, the change notifications
// (an rtnetlink socket: links and IPv4 addresses) and the WLAN operations.
class COsDnsNics
{
public:
    explicit COsDnsNics(COsDeviceList *a_posdevicelistFilter);
    ~COsDnsNics();
    COsDnsNics(const COsDnsNics &) = delete;
    COsDnsNics &operator=(const COsDnsNics &) = delete;

    // One rebuild; true when "nic.list" was written. *a_pblChanged becomes
    // true when a socket entry came or went; the callback sees each entry
    // about to go.
    bool UpdateList(bool *a_pblChanged, OsDnsAdapterFunction a_pfnCallback, void *a_pvArg);
    bool NicsGet(char *a_szBuffer, uint64_t a_u64Size);
    void Cancel(EOSDNSCANCEL a_eosdnscancel);
    // EXIT, wake, wait up to 5 s for the thread, end the notifications.
    void Stop(COsThread *a_posthread);
    EOSDNSCANCEL GetWakeCode(int64_t *a_ptScanRequest = nullptr);
    int64_t ResetWakeEvent();
    // Starts the change notifications; false when the socket cannot be made.
    bool NotifyStart();

    // Sockets.
    bool AddAdapter(const OsDnsAdapter *a_posdnsadapter, bool *a_pblAdded);
    bool Find(const OsDnsAdapter *a_posdnsadapter);
    bool FindSocketInfo(int32_t a_lInterfaceIndex, OsDnsAdapter *a_posdnsadapter);
    // Waits for datagrams or the wake event (-1: no limit) and appends the
    // datagrams to a COsLnk of OsDnsMessage; true when one was appended.
    bool Read(COsLnk *a_poslnkMessages, int32_t a_i32TimeoutMs);
    // Sends to the group out of every entry; 0, or 7 when a send failed.
    EOSSTS Write(const uint8_t *a_pbMessage, uint32_t a_u32Length, bool a_blUnicast);
    void Dump();
    void RemoveAdapter(const OsDnsAdapter *a_posdnsadapter);
    OsSocketInfo *GetFirstSocketInfo();
    OsSocketInfo *GetNextSocketInfo(const OsSocketInfo *a_possocketinfo);
    void UnlockSocketInfo();

    // WLAN, over wpa_supplicant's control interface.
    bool NicsScanSsid(const char *a_szPath, const char *a_szRequest, COsThread *a_posthread);
    bool NicsSet(const char *a_szPath, const char *a_szRequest);
    bool NicsRevert(const char *a_szPath, const char *a_szRequest);
    void AutoConnect();

    COsDnsNicsImpl *GetImpl() { return m_pimpl; }

private:
    COsDnsNicsImpl *m_pimpl;
};
