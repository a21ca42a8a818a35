// Device access: the presence check of a scanner model, the lock-port test of
// a network scanner, and the console print that other modules share.
#pragma once

#include <cstdint>

#include "os_cossocket.h"
#include "os_cosusb_records.h"

// printf to the process's standard output; no log line.
int OsPrintf(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));

class COsUsb
{
public:
    // Is a scanner of the model connected now? a_szLibrary is the model's
    // device library ".../<brand>/<model>/lib/device.so" (null or empty: the
    // configured model). The answer is the configuration's entry for the
    // connection found, "<device>...</device>", which the caller frees with
    // OsMemFree, or null. With a_pszModelList the model list's text goes to
    // the caller too (freed the same way). With a_szMatch no presence is
    // tested: the first USB entry holding that text answers.
    static char *DeviceConfigOnline(const char *a_szLibrary, char **a_pszModelList, const char *a_szMatch);
    // A connection test of a scanner's lock port (0: 5000), with the echo
    // exchange when the configuration asks for it. Tries or time-out 0 answer
    // true at once. a_pi32Kind receives 1 for TCP, 2 for TLS; a_szAddress the
    // address connected to.
    static bool Ping(const char *a_szHost, int32_t a_i32LockPort, int32_t a_i32EventPort, int32_t a_i32Tries, int32_t a_i32TimeoutMs, int32_t *a_pi32Kind,
                     char *a_szAddress, uint64_t a_u64AddressSize, bool a_blLog, EOSSOCKETTLS a_eossockettls, const char *a_szModel);
    // 0 with the IPv4 text of the host, 1 otherwise.
    static int32_t DnsQueryA(const char *a_szHost, char *a_szAddress, uint64_t a_u64Size);
};

// Releases the module's process-wide items (platform shutdown).
void OsUsbUninitializeStatic();
