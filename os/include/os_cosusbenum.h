// USB topology: the devices attached to the computer, found by walking every
// host controller's root hub and the hubs behind it, port by port.
#pragma once

#include "os_cosusb_records.h"

class COsUsbEnumImpl;

// Each record is a zeroed OsUsbFind holding only the vendor and product id,
// the hub port (lAdapterIndex, from 1) and the device address (lTtl). Hubs
// and devices of a class other than 0x00 or 0xFF are left out.
class COsUsbEnum
{
public:
    COsUsbEnum();
    ~COsUsbEnum();
    COsUsbEnum(const COsUsbEnum &) = delete;
    COsUsbEnum &operator=(const COsUsbEnum &) = delete;

    // Empties the list and walks the topology again; a computer without a USB
    // tree leaves the list empty.
    void Enumerate();
    // The records of the last walk in walk order, NULL after the last. The list
    // is not locked: no Enumerate may run on the same object meanwhile.
    OsUsbFind *GetFirst(const char *a_szCaller, const char *a_szFile, int a_iLine);
    OsUsbFind *GetNext();

private:
    COsUsbEnumImpl *m_posusbenumimpl;
};

// Releases the enumerator's process-wide items (platform shutdown).
void OsUsbEnumTerminateStatic();

// The folder that stands for /sys (null or empty: /sys), for the USB tree and
// the network adapters' kinds. Tests point it at an emulated tree.
void OsUsbEnumSetSysfsRoot(const char *a_szRoot);
void OsUsbGetSysfsRoot(char *a_szRoot, uint64_t a_u64Size);
