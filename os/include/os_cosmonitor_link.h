// The device monitor stands behind small interfaces for the modules it uses
// (the scanner web API, the network discovery) and for the device object that
// holds it; a program that runs the monitor links them here, once, before any
// monitor or device object is made.
#pragma once

struct OsUsbMonitorArgs;
class IOsUsbMonitor;

// The monitor's web API table (OsMonitorSetWebApi) backed by COsWebApi and
// COsUsbHttp::PrimeFilterFile.
void OsMonitorWebApiLink();

// Everything at once: the web API table, the network discovery
// (OsMonitorNetworkLink) and the device object's monitor maker
// (OsUsbMonitorSetCreate).
void OsMonitorLink();

// The device object's monitor maker: a COsMonitor of the arguments behind
// IOsUsbMonitor.
IOsUsbMonitor *OsUsbMonitorAdapterCreate(const OsUsbMonitorArgs *a_posusbmonitorargs);
