// What the mDNS record files share inside the platform layer.
#pragma once

#include "os_cosmdns.h"

// Whether a record is kept by a capture: A and AAAA always, PTR, TXT and SRV
// of a monitored service (then *a_pblService is set).
bool OsDnsIsKeptRecord(const OsDnsServiceTable *a_posdnsservicetable, const OsDnsRecord *a_posdnsrecord, bool *a_pblService);
// The trace line of a kept record, when the log's mDNS trace is on.
void OsDnsTraceRecord(const OsDnsRecord *a_posdnsrecord);
// Copies type, TTL, owner name and only as much data as the type uses.
void OsDnsCopyRecord(OsDnsRecord *a_posdnsrecordDst, const OsDnsRecord *a_posdnsrecordSrc);
// A text that identifies a device: an empty one identifies nothing.
bool OsDnsSameName(const char *a_sz1, const char *a_sz2);
// The interface fields of a device record from the receiving interface (its GUID only with a_blGuid).
void OsDnsAdapterToFind(const OsDnsAdapter *a_posdnsadapter, OsUsbFind *a_posusbfind, bool a_blGuid);
// Appends a TXT record's strings to a device record until the block is full.
void OsDnsTxtToFind(const OsDnsTxt *a_posdnstxt, OsUsbFind *a_posusbfind);

// The mDNS trace switch of the log.
bool OsDnsMdnsTrace();
// A number of section 1 ("dsIdentity"), read at the moment of use; 0 without a store.
int32_t OsDnsCfgLong(uint32_t a_u32Tag);

#include <cstdint>

#include "os_cosmdns_nics.h"

#include <map>
#include <string>
#include <vector>

// The current connection of a WLAN interface.
struct WlanStatus
{
    bool blConnected;
    OsUsbSsid osusbssid;
    int iNetworkId;     // the supplicant's network, -1 when none
};

// One configured network of the supplicant (a "profile").
struct WlanNetwork
{
    int iId = -1;
    std::string strSsid;   // the SSID's bytes
    bool blDisabled = false;
    bool blOwn = false;    // carries the service's mark
};

// The supplicant's control interface: one datagram socket per interface,
// named as the interface, in the control folder.
class COsDnsWlan
{
public:
    // Null (logged) when the folder holds no control socket.
    static COsDnsWlan *Open();
    std::vector<std::string> Interfaces();
    // One command and its reply; false when the supplicant does not answer.
    bool Request(const char *a_szIfName, const char *a_szCommand, std::string *a_pstrReply);
    // A command answered "OK".
    bool Ok(const char *a_szIfName, const std::string &a_strCommand);
    bool Status(const char *a_szIfName, WlanStatus *a_pwlanstatus);
    std::vector<WlanNetwork> ListNetworks(const char *a_szIfName);
    bool IsOwn(const char *a_szIfName, int a_iId);
    // One socket per interface attached to its events (ATTACH answered OK).
    std::vector<int> Attach();
    // The networks an interface sees (and the one it is connected to) as NIC items.
    void Networks(const OsDnsInterface *a_posdnsinterface, std::vector<OsDnsNic> *a_pvecosdnsnic);

private:
    explicit COsDnsWlan(const char *a_szFolder);
    std::string m_strFolder;
};

// What a saved set request lets a revert go back to.
struct OsDnsNicRevert
{
    uint8_t bValid;
    uint8_t bNoneBefore;
    char szGuid[64];
    char szFriendlyName[256];
    OsUsbSsid osusbssidPrevious;
    int iPreviousId;            // the previous network, -1 when it went with its profile
    OsUsbSsid osusbssidNew;
    int iNewId;
};
class COsThread;
struct nlmsghdr;

// The change notifications: links and IPv4 addresses of an rtnetlink socket,
// read by the thread "MonitorNetlink", wake the mDNS loop with UPDATE.
class COsDnsNetlink
{
public:
    // a_vecWlan: sockets attached to the supplicant's events, owned from now on.
    COsDnsNetlink(COsDnsWake *a_posdnswake, const std::vector<int> &a_vecWlan);
    ~COsDnsNetlink();
    COsDnsNetlink(const COsDnsNetlink &) = delete;
    COsDnsNetlink &operator=(const COsDnsNetlink &) = delete;
    bool Start();
    void Stop();

private:
    static uint32_t ThreadFunction(COsThread *a_posthread);
    void Run(COsThread *a_posthread);
    bool Handle(const nlmsghdr *a_pnlmsghdr, std::map<int, unsigned> *a_pmapFlags);
    bool Settle();
    void HandleWlan(int a_iSocket);
    COsDnsWake *m_posdnswake;
    std::vector<int> m_vecWlan;
    int m_iSocket;
    int m_iStop;
    COsThread *m_posthread;
};

// The data of the network-interface object.
struct COsDnsNicsImpl
{
    COsSocketInfoList osocketinfolist;
    COsDnsNicList osdnsniclist;
    COsDnsWake osdnswake;
    int32_t alAdapterFilter[64] = {};
    uint32_t u32AdapterFilter = 0;
    COsDeviceList *posdevicelistFilter = nullptr;
    uint8_t *pbReceive = nullptr;             // 65,536 bytes, used by Read only
    COsDnsNetlink *posdnsnetlink = nullptr;   // change notifications, once started
    COsDnsWlan *posdnswlan = nullptr;         // null without a supplicant
    OsDnsNicRevert osdnsnicrevert = {};
};

// A NIC item of an interface: its names, DNS suffix and GUID, nothing else set.
void OsDnsNicOfInterface(const OsDnsInterface *a_posdnsinterface, OsDnsNic *a_posdnsnic);

// The socket entry's sockets closed (the group left first).
void OsDnsCloseSocketInfo(OsSocketInfo *a_possocketinfo);
