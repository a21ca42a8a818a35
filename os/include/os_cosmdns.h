// mDNS messages: our own DNS message reader (labels, compression, every
// length checked against the datagram), the query builder of the monitor's
// querier, the records the monitor keeps, and the step from a kept record to
// a device record of the device list.
//
// The reader never trusts a count or a length of the datagram: names are read
// label by label with every compression pointer pointing strictly before the
// label that holds it (so a pointer loop cannot exist) and at most 255
// characters of dotted text; record data must lie inside the datagram and
// inside its own RDLENGTH. A message with any fault is refused whole.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>

#include "os_cosstring.h"
#include "os_cosusb_records.h"

class COsDeviceList;

// Record types the monitor handles; 0xFFFF marks a record dropped from the capture table.
#define OS_DNSTYPE_A 1
#define OS_DNSTYPE_PTR 12
#define OS_DNSTYPE_TXT 16
#define OS_DNSTYPE_AAAA 28
#define OS_DNSTYPE_SRV 33
#define OS_DNSTYPE_DROPPED 0xFFFF

#define OS_DNSCLASS_IN 1
#define OS_DNSCLASS_UNICAST 0x8000

#define OS_DNS_NAMESIZE 256          // dotted text, terminator included
#define OS_DNS_TXTSTRINGS 256        // strings kept of one TXT record
#define OS_DNS_TXTSTRINGSIZE 256     // one string, terminator included
#define OS_DNS_TXTTEXTSIZE 1024      // the device record's TXT block
#define OS_DNS_SRVTARGETS 128        // SRV targets the capture remembers
#define OS_DNS_SRVTARGETSIZE 64
#define OS_DNS_CAPTURECOUNT 256      // records of one message in the capture table
#define OS_DNS_MESSAGESIZE 512       // a query message
#define OS_DNS_HEADERSIZE 12
#define OS_DNS_SERVICECOUNT 8        // names of the service table
#define OS_DNS_SERVICESIZE 32        // 31 characters and the terminator

// One address of an interface, carried with every received message.
struct OsDnsAdapter
{
    int32_t lFamily;          // 2 IPv4, 23 IPv6
    int32_t lInterfaceIndex;
    EOSUSBWIRE eosusbwire;    // 4 Wi-Fi, else 2 Ethernet
    sockaddr_in sockaddrinIpv4;
    sockaddr_in6 sockaddrinIpv6;
    char szDnsSuffix[512];
    char szDescription[256];
    char szFriendlyName[256];
    char szGuid[64];          // "{...}", lower case
    OsUsbSsid osusbssid;
    int32_t lMtu;
};

struct OsDnsSrv
{
    char szTarget[OS_DNS_NAMESIZE];
    uint16_t wPort;
    uint16_t wPriority;
    uint16_t wWeight;
};

struct OsDnsTxt
{
    uint32_t u32Count;
    char aszString[OS_DNS_TXTSTRINGS][OS_DNS_TXTSTRINGSIZE];
};

// One resource record as the monitor keeps it.
struct OsDnsRecord
{
    uint16_t wType;
    uint32_t u32Ttl;
    char szName[OS_DNS_NAMESIZE];
    union
    {
        uint8_t abData[65540];
        uint8_t abIpv4[4];      // network order
        uint8_t abIpv6[16];
        char szPtr[OS_DNS_NAMESIZE];
        OsDnsSrv osdnssrv;
        OsDnsTxt osdnstxt;
    } data;
    OsDnsAdapter osdnsadapter;
    int64_t tTime;              // record cache: stored or last replaced
    uint32_t u32State;          // record cache: 0 untouched, 1 new, 2 expired, 3 updated
};

// The header in host order.
struct OsDnsHeader
{
    uint16_t wId;
    uint16_t wFlags;
    uint16_t wQdCount;
    uint16_t wAnCount;
    uint16_t wNsCount;
    uint16_t wArCount;
};

// The monitored service types, in table order.
struct OsDnsServiceTable
{
    uint32_t u32Count;
    char aszName[OS_DNS_SERVICECOUNT][OS_DNS_SERVICESIZE];
};

// Called for each question and each resource record of a message that read
// cleanly, in message order; answer false to stop. Records of other types
// than the five handled carry only type, TTL and owner name. a_wClass is the
// class word as received (the top bit is the unicast-response or cache-flush bit).
typedef bool (*OsDnsQuestionFunction)(const char *a_szName, uint16_t a_wType, uint16_t a_wClass, void *a_pvUser);
typedef bool (*OsDnsRecordFunction)(const OsDnsRecord *a_posdnsrecord, uint16_t a_wClass, void *a_pvUser);

// Reads a whole message; false (nothing handed out) when any part of it is
// malformed. The header is answered in host order. Either function may be null.
bool OsDnsParseMessage(const uint8_t *a_pbMessage, uint32_t a_u32Length, OsDnsHeader *a_posdnsheader,
                       OsDnsQuestionFunction a_pfnQuestion, OsDnsRecordFunction a_pfnRecord, void *a_pvUser);

// Reads one name at *a_pu32Offset into dotted text (no final dot; the root is
// ""), and moves the offset past the name's bytes in place. False on a label
// past the end, a reserved label type, a pointer that does not point back, a
// NUL byte inside a label, or more than 255 characters.
bool OsDnsReadName(const uint8_t *a_pbMessage, uint32_t a_u32Length, uint32_t *a_pu32Offset, char *a_szName, uint64_t a_u64NameSize);

// The clock of the querier and the record cache (seconds since 1970); tests
// set their own. Null restores the system clock.
typedef int64_t (*OsDnsClockFunction)(void *a_pvUser);
void OsDnsSetClock(OsDnsClockFunction a_pfnClock, void *a_pvUser);
int64_t OsDnsNow();

// Query messages. OsDnsNewMessage answers a zero-filled 512-byte message from
// the memory manager with its ID set and the write position after the header,
// or null; without a_blKeepId the ID is the low 16 bits of the clock and is
// passed back. OsDnsAddQuestion appends one question and counts it; false
// when the name has a label over 63 bytes or the question does not fit.
uint8_t *OsDnsNewMessage(uint16_t *a_pwId, bool a_blKeepId, uint32_t *a_pu32Position);
bool OsDnsAddQuestion(uint8_t *a_pbMessage, uint32_t *a_pu32Position, const char *a_szName, uint16_t a_wType, uint16_t a_wClass);
void OsDnsFreeMessage(uint8_t **a_ppbMessage);
// The query for every service of the table: the unicast-response form (ID
// from the clock, class IN with the unicast-response bit) or the multicast
// form (ID 0, class IN); PTR questions. Answers the message and its length
// in *a_pu32Length, or null (empty table, no memory, a name that cannot be sent).
uint8_t *OsDnsBuildQuery(const OsDnsServiceTable *a_posdnsservicetable, bool a_blUnicastResponse, uint32_t *a_pu32Length);

// True when the table is empty or a_szName contains one of its names.
bool OsDnsIsServiceName(const OsDnsServiceTable *a_posdnsservicetable, const char *a_szName);

// The capture table of one message.
struct OsDnsCaptureTable
{
    uint16_t wId;
    uint32_t u32Count;
    OsDnsRecord aosdnsrecord[OS_DNS_CAPTURECOUNT];
};

// Fills the capture table from a message received on a_posdnsadapter's
// interface: A and AAAA records, and PTR, TXT and SRV records of the
// monitored services, up to 256; then keeps an address record only for the
// target of a captured SRV record or the host of a live device of the list on
// that interface. True when a service record was kept. The list may be null.
bool OsDnsFilterResourceRecords(OsDnsCaptureTable *a_posdnscapturetable, const OsDnsServiceTable *a_posdnsservicetable,
                                const OsDnsAdapter *a_posdnsadapter, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                                COsDeviceList *a_posdevicelist);

// Appends a TXT string to a device record's TXT block and matches it against
// the keys (displayname=, lockportin=, eventportin=, mdl=, mfg=, pid=, sn=,
// vid=). False when it no longer fits the block ("Data overflow!!!").
bool OsDnsTxtAdd(OsUsbFind *a_posusbfind, const char *a_szString);

// A device record of one kept record: the interface fields of the adapter
// (not the GUID), the fields of the record's type, its TTL and a_tNow as the
// last-seen time.
void OsDnsRecordToFind(const OsDnsRecord *a_posdnsrecord, OsUsbFind *a_posusbfind, int64_t a_tNow);

// Merges one record's device record into the list: the first device on the
// same interface whose non-empty mdnsname or hostname equals the record's (an
// empty text matches nothing) takes it over with its TTL and event code (2 for
// TTL 0, else 1); otherwise a record with a TTL and a name is appended. True
// when the list changed.
bool OsDnsAddServiceRecord(COsDeviceList *a_posdevicelist, uint16_t a_wType, const OsUsbFind *a_posusbfind, int32_t a_lSurpriseCountdown);

// The mnemonic of a record type ("PTR", "NSAPPTR", "WINS" ...) or "0x%x"; the
// name of a class with its question bit ("INTERNET/QM", "INTERNET/QU" ...) or
// "0x%x". Both answer a_szBuffer.
const char *OsDnsTypeName(uint16_t a_wType, char *a_szBuffer, uint64_t a_u64BufferSize);
const char *OsDnsClassName(uint16_t a_wClass, char *a_szBuffer, uint64_t a_u64BufferSize);

// The console trace of a processed message: the header line with the time of
// day, the questions of the monitored services and the kept records of the
// capture table, written to a_pfile and flushed line by line. Question names
// come from our reader, so a compression loop or an over-long name ends the
// questions instead of the trace.
void OsDnsConsoleTrace(FILE *a_pfile, int a_iHour, int a_iMinute, int a_iSecond, const uint8_t *a_pbMessage, uint32_t a_u32Length,
                       const OsDnsServiceTable *a_posdnsservicetable, const OsDnsCaptureTable *a_posdnscapturetable);
