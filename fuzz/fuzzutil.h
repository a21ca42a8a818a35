// What the fuzz targets that write files share: one folder per process and
// the removal of a tree without following links.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

inline int FuzzRemoveOne(const char *a_szPath, const struct stat *, int, struct FTW *)
{
    chmod(a_szPath, 0700);
    return remove(a_szPath);
}

inline void FuzzRemoveTree(const std::string &a_strPath)
{
    nftw(a_strPath.c_str(), FuzzRemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

inline const std::string &FuzzFolder()
{
    static std::string s_str = []() {
        char sz[] = "/tmp/fuzz_vellum.XXXXXX";
        if (!mkdtemp(sz))
        {
            abort();
        }
        return std::string(sz);
    }();
    return s_str;
}
