// Copying a file for a process in a browser's protected mode. No process runs
// in such a mode here, so every caller gets the plain copy.
#include "os_cosfile.h"

#include "os_coslog.h"

EOSSTS OsFileProtectedModeCopy(const char *a_szFilename, const char *a_szNewFilename)
{
    if (!a_szFilename)
    {
        OSLOG(64, "a_szFilename is null...");
        return OS_STS_BADARG;
    }
    if (!a_szNewFilename)
    {
        OSLOG(64, "a_szNewFilename is NULL...");
        return OS_STS_BADARG;
    }
    return OsFileCopy(a_szFilename, a_szNewFilename);
}
