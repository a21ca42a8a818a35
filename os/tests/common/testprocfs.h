// What /proc says of this process: its children and its open descriptors,
// for tests that check a stop leaves neither a process nor a descriptor.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

// Processes whose parent is this one, in any state (zombies too).
inline int ProcChildren()
{
    DIR *pdir = opendir("/proc");
    if (!pdir)
    {
        return -1;
    }
    int i = 0;
    const std::string strSelf = std::to_string(getpid());
    for (dirent *pdirent; (pdirent = readdir(pdir));)
    {
        if (pdirent->d_name[0] < '0' || pdirent->d_name[0] > '9')
        {
            continue;
        }
        std::ifstream ifs(std::string("/proc/") + pdirent->d_name + "/stat");
        std::stringstream ss;
        ss << ifs.rdbuf();
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
        const std::string str = ss.str();
        const size_t sizet = str.rfind(')');
        if (sizet == std::string::npos)
        {
            continue;
        }
        std::istringstream iss(str.substr(sizet + 1));
        std::string strState, strParent;
        iss >> strState >> strParent;
        i += strParent == strSelf;
    }
    closedir(pdir);
    return i;
}

// Open descriptors of this process.
inline int ProcDescriptors()
{
    DIR *pdir = opendir("/proc/self/fd");
    if (!pdir)
    {
        return -1;
    }
    int i = 0;
    for (dirent *pdirent; (pdirent = readdir(pdir));)
    {
        i += pdirent->d_name[0] != '.';
    }
    closedir(pdir);
    // The folder's own descriptor is not counted.
    return i - 1;
}
