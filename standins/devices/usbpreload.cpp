// Running a program again under umockdev's preload library.
#include "usbpreload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace
{
// There is no slash in the name, so the dynamic loader looks for it along its library search path.
const char s_szPreload[] = "libumockdev-preload.so.0";
} // namespace

// Splits on the NUL that ends each argument, so an empty argument is kept as an empty string. The
// result is empty when the file cannot be opened.
std::vector<std::string> VellumOwnArguments()
{
    std::vector<std::string> vec;
    FILE *pfile = fopen("/proc/self/cmdline", "rbe");
    if (!pfile)
    {
        return vec;
    }
    std::string str;
    for (int ch; (ch = fgetc(pfile)) != EOF;)
    {
        if (ch == 0)
        {
            vec.push_back(str);
            str.clear();
        }
        else
        {
            str.push_back((char)ch);
        }
    }
    fclose(pfile);
    return vec;
}

bool VellumUsbPreload(const char *a_szName, char **a_pszArgv)
{
    const char *szPreload = getenv("LD_PRELOAD");
    // The program passes here again after the exec; finding the library in the variable is what
    // stops it from running itself endlessly.
    if (szPreload && strstr(szPreload, "libumockdev-preload"))
    {
        return true;
    }
    std::string strPreload = s_szPreload;
    if (szPreload && *szPreload)
    {
        // A value of "libx.so" becomes "libumockdev-preload.so.0:libx.so".
        strPreload += std::string(":") + szPreload;
    }
    std::string strAsan = "verify_asan_link_order=0";
    if (const char *sz = getenv("ASAN_OPTIONS"); sz && *sz)
    {
        // Appended last because the sanitizer lets a later option override an earlier one.
        strAsan = std::string(sz) + ":" + strAsan;
    }
    std::vector<std::string> vecOwn;
    std::vector<char *> vecArgv;
    if (!a_pszArgv)
    {
        vecOwn = VellumOwnArguments();
        for (std::string &str : vecOwn)
        {
            // These pointers refer into vecOwn's strings, so vecOwn must stay unchanged until
            // execv.
            vecArgv.push_back(str.data());
        }
        vecArgv.push_back(nullptr);
        if (vecOwn.empty())
        {
            fprintf(stderr, "%s: no command line to run again\n", a_szName);
            return false;
        }
        a_pszArgv = vecArgv.data();
    }
    const bool blHadPreload = szPreload != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string strOldPreload = blHadPreload ? szPreload : "";
    const char *szAsan = getenv("ASAN_OPTIONS");
    const std::string strOldAsan = szAsan ? szAsan : "";
    const bool blHadAsan = szAsan != nullptr;
    setenv("LD_PRELOAD", strPreload.c_str(), 1);
    setenv("ASAN_OPTIONS", strAsan.c_str(), 1);
    execv("/proc/self/exe", a_pszArgv);
    // execv returns only on failure; errno is saved before the calls below can overwrite it.
    const int iErrno = errno;
    // The program goes on as it is: its children do not get the library either.
    for (const auto &[szVariable, blHad, strOld] : {std::tuple<const char *, bool, std::string>{"LD_PRELOAD", blHadPreload, strOldPreload},
                                                    std::tuple<const char *, bool, std::string>{"ASAN_OPTIONS", blHadAsan, strOldAsan}})
    {
        // A variable that was set but empty is restored as empty, not removed.
        if (blHad)
        {
            setenv(szVariable, strOld.c_str(), 1);
        }
        else
        {
            unsetenv(szVariable);
        }
    }
    fprintf(stderr, "%s: exec: %s\n", a_szName, strerror(iErrno));
    return false;
}
