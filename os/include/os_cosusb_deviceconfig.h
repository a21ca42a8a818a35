// The device configuration of a model's device library: the text of its
// "DEVICECONFIG" resource, a devicelist document, optionally merged with the
// models of the installed driver file.
#pragma once

#include "os_cosstring.h"

// The library at a_szLibrary (null or empty: the module in which the platform
// runs). In a WIA host, or with a_blMerge, the model's WIA library beside it
// (the extension replaced by "wia.so") and the driver file's new models merged
// in. A block of the memory manager that the caller frees with OsMemFree: an
// empty text when the resource cannot be read; null only without memory.
char *OsUsbDeviceConfig(const char *a_szLibrary, bool a_blMerge);

// The driver file ("oem*.inf" of the driver folder) whose first 128
// characters name the model folder of a_szLibrary followed by ".inf". The text
// belongs to the module's cache (empty when none is found); an empty
// a_szLibrary answers the cached text. Its path goes to a_szPath when given.
// A later call with a library path replaces the cache: a caller that shares
// the process with other threads copies the text at once.
const char *OsUsbGetDriverInf(const char *a_szLibrary, char *a_szPath, uint64_t a_u64PathSize);

// Releases the cached driver file.
void OsUsbDriverInfRelease();

// The folder searched for driver files: null or empty for "inf" of the
// Windows special folder. Tests point it at a folder of their own.
void OsUsbSetDriverInfFolder(const char *a_szFolder);

// The WIA answer the device layer works with; tests set it through the seam
// (-1 goes back to OsCfgIsWia).
int32_t OsUsbIsWia();
void OsUsbSetWiaSeam(int32_t a_i32Wia);
