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
