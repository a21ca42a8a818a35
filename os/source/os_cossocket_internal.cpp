// The maker's-network test: no computer this build runs on is one of the
// maker's own, so the nested package extraction and token making stay off.
#include "os_cossocket_internal.h"

bool OsSocketIsInternalNetwork(int)
{
    return false;
}
