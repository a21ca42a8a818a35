// umockdev's preload library for a program on an emulated USB bus.
//
// A testbed's sysfs, /dev and udev events are seen only through the preload
// library, which must be in LD_PRELOAD when the program starts: the bus
// runners and test programs that read a testbed run themselves again with it.
#pragma once

#include <string>
#include <vector>

// The process's own arguments, from /proc: for a program that runs itself
// again from a place without argv (a static constructor).
std::vector<std::string> VellumOwnArguments();

// Runs the program again (its own executable, the same arguments: a_pszArgv,
// or the process's command line when null) with umockdev's preload library
// first in LD_PRELOAD, unless that library is there already. An
// address-sanitized program is told to accept a library loaded before its
// runtime. Returns true when the library is there; false when the program
// could not be run again (the reason is printed with a_szName).
bool VellumUsbPreload(const char *a_szName, char **a_pszArgv);
