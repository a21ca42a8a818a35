// Platform start and stop, the arguments document that children and loaded
// libraries inherit, and the security settings of shared objects.
//
// A program starts the platform once, on its main thread, before any other
// platform call, and stops it once at the end:
//
//     OsServicesStart(szStartDocument);   // memory, log, configuration, locale
//     ...
//     OsServicesStop();                   // the same in reverse, the log last
//
// The program's identity (unique name, kind, version) comes from its identity
// text s_szosservicesarguments, which every program defines:
//
//     extern const char s_szosservicesarguments[] = "<arguments>...</arguments>";
//
// The start document only carries the addresses of the program's own
// configuration tables (<cfgsectionptr>, <cfgtagptr>, <cfgdataptr>); it may be
// NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os_coscfg.h"

// The program's identity text. Weak, so that a program without one still links
// (it then starts as a program of unknown kind).
extern const char s_szosservicesarguments[] __attribute__((weak));

// The size of the arguments buffer.
#define OS_SERVICES_ARGUMENTSSIZE 2048u

// Flags of OsServicesArgumentsClear.
#define OS_SERVICESARGUMENTS_CLEARBUFFER 1u     // empty the buffer
#define OS_SERVICESARGUMENTS_CLEARPROCESS 2u    // the variables of this process and thread (and the plain ones when owned)
#define OS_SERVICESARGUMENTS_CLEARPLAIN 4u      // with 2: the plain ones in any case
#define OS_SERVICESARGUMENTS_CLEARALL 8u        // every VPL_OSSERVICESARGUMENTS* variable

void OsServicesStart(const char *a_szStartDocument);
// Works on whatever the start created; the start may be called again afterwards.
void OsServicesStop();
// For a device library loaded by a host: log folder and arguments from the
// host's interface-open task document. a_blDiscard drops inherited arguments.
void OsServicesInterfaceOpen(const char *a_szTask, bool a_blDiscard);

// Replaces the identity text the start reads (a host that carries the platform
// for another program, tests); NULL goes back to s_szosservicesarguments.
void OsServicesSetIdentity(const char *a_szIdentity);

// The process-wide state of the start.
EOSCFGENTITY OsServicesGetEntity();
const char *OsServicesGetUniqueName();
// <rootpath> of inherited arguments (empty when none).
const char *OsServicesGetRootPath();
// The user name an interface-open document named (empty when none).
const char *OsServicesGetUserName();
// The arguments buffer and the variable it was imported from.
const char *OsServicesGetArguments();
const char *OsServicesGetArgumentsName();

// The arguments document (2,048 bytes). Every argument may be NULL.
void OsServicesBuildArguments(const char *a_szLogPath, const char *a_szModel, const char *a_szLevel, const char *a_szInherited,
                              const char *a_szRoot, bool a_blFromInterfaceOpen, bool a_blForceSetAccess);
// true: takes the arguments lock, publishes the buffer in the four variables
// and keeps the lock; false: releases the lock. Library loads and child starts
// call it with true just before and with false right after.
void OsServicesArgumentsExport(bool a_blLock);
// Fills the buffer (NULL or 0: the arguments buffer) from the first variable
// that holds a whole arguments document; a_blDiscard removes them instead.
void OsServicesArgumentsImport(char *a_szBuffer, size_t a_sizetBuffer, bool a_blDiscard);
void OsServicesArgumentsClear(uint32_t a_u32Flags);

// Keeps the arguments as they stand - the buffer, the store's model and log
// folders and the four variables of the calling thread - and gives them back
// when it goes. A walk that builds and publishes other models' arguments (to
// load their libraries) leaves the program's own in place that way. Made and
// destroyed on the same thread.
class COsServicesArgumentsKeep
{
public:
    COsServicesArgumentsKeep();
    ~COsServicesArgumentsKeep();
    COsServicesArgumentsKeep(const COsServicesArgumentsKeep &) = delete;
    COsServicesArgumentsKeep &operator=(const COsServicesArgumentsKeep &) = delete;

private:
    struct Variable
    {
        std::string strName;
        std::string strValue;
        bool blSet;
    };
    std::string m_strArguments;
    COsCfg *m_poscfg;
    std::string m_strModelDirectory;
    std::string m_strLogDirectory;
    std::vector<Variable> m_vecVariable;
};

// Reads an element of an arguments or identity document: CDATA markers are
// removed, text written outside CDATA has its character references decoded.
// False (and empty text) when the element is missing or does not fit.
bool OsServicesArgumentsGet(const char *a_szDocument, const char *a_szElement, char *a_szValue, size_t a_sizetValue);

// Security of shared objects. On this platform a descriptor becomes the access
// mode of what is created with it; its text keeps the access-control form in
// which the rights are written, and it is converted once at start.
struct OsSecurityDescriptor
{
    char szSddl[512];
    uint32_t u32FolderMode; // folders and the objects' backing folders
    uint32_t u32FileMode;   // files and the objects' backing files
};

// In the layout of the system's security attributes record (24 bytes).
struct OsSecurityAttributes
{
    uint32_t nLength;
    void *lpSecurityDescriptor; // an OsSecurityDescriptor, or NULL for the default
    int32_t bInheritHandle;
};

void OsSecurityCreate();
void OsSecurityFree();
OsSecurityAttributes *OsSecurityAttributesFile();
OsSecurityAttributes *OsSecurityAttributesEvent();
OsSecurityAttributes *OsSecurityAttributesMutex();
// The modes of attributes; without a descriptor the defaults of shared objects
// (folders 0775, files 0664). Nothing shared is ever writable by others.
uint32_t OsSecurityFolderMode(const OsSecurityAttributes *a_possecurityattributes);
uint32_t OsSecurityFileMode(const OsSecurityAttributes *a_possecurityattributes);
// Converts an access-control text into modes; false when it is not one.
bool OsSecurityConvert(const char *a_szSddl, OsSecurityDescriptor *a_possecuritydescriptor);
