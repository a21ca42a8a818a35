// Name look-ups of the device layer: a host name to its IPv4 address.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

class COsDnsResolver
{
public:
    COsDnsResolver();
    ~COsDnsResolver();
    // 0 with the dotted address of the name (an address literal answers
    // itself); non-zero with an empty result when it does not resolve.
    EOSSTS QueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size, int32_t a_i32Reserved);
};

// The same look-up without a resolver object: 0 on success, 1 on failure.
EOSSTS OsDnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size);

// True when the text is an IPv4 address literal: it converts and converts
// back to the same text.
bool OsDnsIsIpv4Literal(const char *a_szText);
