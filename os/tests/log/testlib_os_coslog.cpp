// A library that starts the platform by itself, as a device library loaded by
// a host program does, writes one line and stops the platform again.
#include <cstddef>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosservices.h"
#include "os_cosstring.h"

extern const char s_szosservicesarguments[] = "<arguments>\n\t<uniquename>vellumtestlib</uniquename>\n\t<entity>dll</entity>\n"
                                              "\t<loglevel>1</loglevel>\n\t<version>\n\t\t<major>1</major>\n\t\t<minor>2</minor>\n"
                                              "\t\t<patch>0</patch>\n\t\t<build>0</build>\n\t</version>\n</arguments>";

// a_hSelf is the handle the host's dlopen gave for this library. Answers 0 and
// the path of the log the line went to.
extern "C" __attribute__((visibility("default"))) int VellumTestLibraryLog(void *a_hSelf, char *a_szLogPath, size_t a_sizetLogPath)
{
    OsCfgSetAppInstance(a_hSelf);
    OsServicesStart(nullptr);
    if (!g_poslog)
    {
        OsServicesStop();
        return 1;
    }
    g_poslog->Log(__FILE__, __LINE__, 1, "the library runs");
    const EOSSTS eossts = g_poslog->GetPathStatus(a_szLogPath, a_sizetLogPath);
    OsServicesStop();
    return eossts == OS_STS_SUCCESS ? 0 : 1;
}
