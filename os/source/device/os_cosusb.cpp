// Device access: the console print that other modules share.
#include "os_cosusb.h"

#include <cstdarg>
#include <cstdio>

int OsPrintf(const char *a_szFormat, ...)
{
    if (!a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int i = vprintf(a_szFormat, valist);
    va_end(valist);
    return i;
}
