// The device configuration of a model's device library: the text of its
// "DEVICECONFIG" resource, a devicelist document.
#pragma once

#include "os_cosstring.h"

// The library at a_szLibrary (null: the module in which the platform runs),
// or with a_blWhql, or in a WIA host in WHQL mode, the model's WIA library
// beside it (the extension replaced by "wia.so"). A block of the memory
// manager that the caller frees with OsMemFree, or null.
char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blWhql);

// The WIA answer the device layer works with; tests set it through the seam
// (-1 goes back to OsCfgIsWia).
int32_t OsUsbIsWia();
void OsUsbSetWiaSeam(int32_t a_i32Wia);
