// Name look-ups of the device layer.
#include "os_cosdnsresolver.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "os_coslog.h"

// Turns a host name into dotted IPv4 text in the caller's buffer. The class method forwards to
// OsDnsQueryA and drops its last argument. That function answers an IPv4 literal straight away and
// hands other names to getaddrinfo, which may block on the network. When the look-up fails, the
// buffer holds an empty string.
COsDnsResolver::COsDnsResolver() = default;
COsDnsResolver::~COsDnsResolver() = default;

EOSSTS COsDnsResolver::QueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size, int32_t)
{
    return OsDnsQueryA(a_szHost, a_szAddress, a_u64Size);
}

bool OsDnsIsIpv4Literal(const char *a_szText)
{
    if (!a_szText || !a_szText[0])
    {
        return false;
    }
    struct in_addr inaddr;
    char szBack[INET_ADDRSTRLEN];
    return inet_pton(AF_INET, a_szText, &inaddr) == 1 && inet_ntop(AF_INET, &inaddr, szBack, sizeof(szBack)) && !strcmp(szBack, a_szText);
}

EOSSTS OsDnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size)
{
    if (!a_szAddress || a_u64Size == 0)
    {
        return OS_STS_FAILURE;
    }
    a_szAddress[0] = 0;
    if (!a_szHost || !a_szHost[0])
    {
        return OS_STS_FAILURE;
    }
    if (OsDnsIsIpv4Literal(a_szHost))
    {
        SStrCpy(a_szAddress, a_u64Size, a_szHost);
        return a_szAddress[0] ? OS_STS_SUCCESS : OS_STS_FAILURE;
    }
    struct addrinfo addrinfoHints;
    memset(&addrinfoHints, 0, sizeof(addrinfoHints));
    addrinfoHints.ai_family = AF_INET;
    addrinfoHints.ai_socktype = SOCK_STREAM;
    struct addrinfo *paddrinfo = nullptr;
    const int iResult = getaddrinfo(a_szHost, nullptr, &addrinfoHints, &paddrinfo);
    if (iResult != 0 || !paddrinfo)
    {
        OSLOG(4, "usbpnp>>> getaddrinfo failed...<%s> %d", a_szHost, iResult);
        return OS_STS_FAILURE;
    }
    char szText[INET_ADDRSTRLEN] = "";
    // The AF_INET hint makes this cast valid. Only the first address is used, and it is turned
    // into text before freeaddrinfo releases the list.
    const struct sockaddr_in *psockaddrin = (const struct sockaddr_in *)paddrinfo->ai_addr;
    const bool blOk = inet_ntop(AF_INET, &psockaddrin->sin_addr, szText, sizeof(szText)) != nullptr;
    freeaddrinfo(paddrinfo);
    if (!blOk)
    {
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szAddress, a_u64Size, szText);
    return a_szAddress[0] ? OS_STS_SUCCESS : OS_STS_FAILURE;
}
