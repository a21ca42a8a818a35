// Coordination with the scanner service: whether a program goes through the
// service's files or probes the devices itself, whether the service runs for
// this user, setup programs that make probing fail, and the wait for the
// still-image service.
//
// The service ("vtscannerservice") publishes a per-user named object
// "Global\vtscannerservice_<user name as hex>_<process id>"; opening it is the
// existence test. Named objects are per user here, so the service and its
// clients meet as one user: a service of another user is not seen.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// 0 probe, 1 use the service's files although it does not answer, 2 running.
#define OS_USBSERVICE_PROBE 0
#define OS_USBSERVICE_FORCED 1
#define OS_USBSERVICE_RUNNING 2

int32_t OsUsbForceProbe(const char *a_szModelOrIni);
int32_t OsUsbUseScannerService(bool a_blSkipWiaHost, bool *a_pblNormalServiceDevice);
bool IsVtScannerServiceRunning(uint64_t *a_pu64ProcessId);
// Flags: 1 the setup wizard, 2 the uninstaller.
bool OsUsbIsSetupRunning(uint32_t a_u32Flags, uint64_t *a_pu64ProcessId);
void StartVtscannerserviceDesktop();
// a_blOwnsInterrupt: the device object owns the interrupt pipe.
void WaitForWia(void *a_posusb, bool a_blOwnsInterrupt);

// VPL_QUILLTSTASVTSCANNERSERVICE as a number, read once per process.
int32_t OsUsbQuilltstAsService();
// True in the service itself, or in the test program standing in for it.
bool OsUsbInScannerService();
// The name of the service's per-user object for a process.
void OsUsbServiceSemaphoreName(char *a_szName, uint64_t a_u64Size, uint64_t a_u64ProcessId);

// For tests: forget the first decision and the values read once.
void OsUsbScannerServiceReset();

// Whether a device description asks for the model's list file of the service
// (a null text does): its "<folder>" has a force-probe value other than 0 and
// it holds "<usenewpnplist>true</usenewpnplist>".
bool OsUsbUseNewPnpList(const char *a_szDescription);
