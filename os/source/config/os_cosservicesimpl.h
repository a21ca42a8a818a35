// The process-wide state of the platform start, shared by its files.
#pragma once

#include <cstdint>

#include "os_cosservices.h"
#include "os_cossync.h"

struct OsServicesState
{
    EOSCFGENTITY eoscfgentity;
    char szUniqueName[64];
    char szCallerUniqueName[64];
    char szRootPath[512];
    char szArguments[OS_SERVICES_ARGUMENTSSIZE];
    char szArgumentsName[64];
    char szUserName[256];
    bool blInterfaceOpen;  // the interface open found no "const.ini" in its log root
    bool blForceSetAccess; // from the identity or interface-open document
    const char *szIdentity; // replaces s_szosservicesarguments when set
};

extern OsServicesState g_osservicesstate;
extern OsSpinLock g_u64ServicesArgumentsLock;

// The identity text the start reads (never NULL).
const char *OsServicesIdentity();
// Clears a value of exactly "(null)", "0" or "NULL" (any case) and removes a
// source-code string wrapper _T("...").
void OsServicesUnwrap(char *a_szValue);
// The three shared descriptors.
void OsServicesSecurityReset();
