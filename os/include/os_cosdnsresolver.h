// Name look-ups of the device layer: a host name, mDNS name or dotted address
// to its IPv4 address text, from the name itself, from the scanner service's
// "net.list" (while the mDNS monitor runs) or from a DNS query for an A record.
#pragma once

#include <cstdint>

#include "os_cossocket.h"
#include "os_cosstring.h"

class COsDnsResolver
{
public:
    // Makes sure the socket layer is started.
    COsDnsResolver();
    ~COsDnsResolver();
    // 0 with the dotted address of the name (an address literal answers
    // itself); 1 with an empty result when it does not resolve.
    EOSSTS QueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size, int32_t a_i32Reserved = 0);
    // Forgets the process-wide DNS binding; answers 0.
    static EOSSTS UninitializeStatic();
};

// The same look-up through a resolver made for the call: 0 on success, 1 on failure.
EOSSTS OsDnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size);

// True when the text is an IPv4 address literal: it converts and converts
// back to the same text.
bool OsDnsIsIpv4Literal(const char *a_szText);

// The full name under which a network scanner answers: the host joined with
// the DNS suffix of each adapter in turn (kind 2 wired adapters only, 4
// wireless only), resolved, compared with the expected address when one is
// given, and tested on the lock port. 0 with "host.suffix" in the buffer;
// 0x101 when no adapter was tried, 1 otherwise (buffer empty).
EOSSTS OsDnsQueryAdapterSuffixes(const char *a_szHost, int32_t a_i32Kind, const char *a_szExpectedIpv4, char *a_szName, uint64_t a_u64Size,
                                 EOSSOCKETTLS a_eossockettls);

// The device monitor's mask of running watchers, process-wide; bit 2 says the
// mDNS monitor runs and keeps "net.list" up to date. 0 in a process without a monitor.
#define OS_MONITORWIRE_MDNS 2u
void OsMonitorSetWireMask(uint32_t a_u32Mask);
uint32_t OsMonitorGetWireMask();

// The shared resolver of OsDnsQueryAdapterSuffixes; OsUsbUninitializeStatic ends it.
void OsDnsUninitializeShared();
