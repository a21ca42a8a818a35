// Sets the state of the scanner service's files without the service.
//
//     vellum_devicefixture [platform options] list NAME FILE
//         writes the list file NAME of the "lists" folder from the devicelist
//         document in FILE (as the service's monitor does)
//     vellum_devicefixture [platform options] delete NAME
//         deletes list files (patterns allowed)
//     vellum_devicefixture [platform options] pnp FILE [--crash]
//         adds every device of FILE to "pnp.list" as a pnp-form entry and
//         holds the entries: prints "slot N" for each, then "ready", and
//         removes them when standard input ends (--crash: kills itself with
//         SIGKILL once ready, leaving stale entries)
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_pnplist.h"
#include "standin_platform.h"

namespace
{
char *ReadDocument(const std::string &a_strPath)
{
    char *psz = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(a_strPath.c_str(), &psz, true, 0, &u64Size, -1) != OS_STS_SUCCESS)
    {
        fprintf(stderr, "vellum_devicefixture: cannot read <%s>\n", a_strPath.c_str());
        return nullptr;
    }
    return psz;
}

// The devicelist document of a file loaded into a list; false with a line
// on standard error.
bool LoadDocument(const std::string &a_strFile, COsDeviceList *a_posdevicelist)
{
    char *pszDocument = ReadDocument(a_strFile);
    if (!pszDocument)
    {
        return false;
    }
    const EOSSTS eosstsLoad = a_posdevicelist->Load(false, pszDocument);
    OSMEMFREE(pszDocument);
    if (eosstsLoad != OS_STS_SUCCESS)
    {
        fprintf(stderr, "vellum_devicefixture: not a devicelist <%s>\n", a_strFile.c_str());
        return false;
    }
    return true;
}

int List(const std::string &a_strName, const std::string &a_strFile)
{
    COsDeviceList osdevicelist;
    if (!LoadDocument(a_strFile, &osdevicelist))
    {
        return 1;
    }
    COsDeviceList::SetUpdateFileArmed(true);
    const EOSSTS eossts = COsDeviceList::UpdateFile(a_strName.c_str(), &osdevicelist, nullptr, nullptr, nullptr, true, false, __FILE__, __LINE__);
    COsDeviceList::SetUpdateFileArmed(false);
    return eossts == OS_STS_SUCCESS ? 0 : 1;
}

int Pnp(const std::string &a_strFile, bool a_blCrash)
{
    COsDeviceList osdevicelist;
    if (!LoadDocument(a_strFile, &osdevicelist))
    {
        return 1;
    }
    std::vector<OsUsbFind> vecFind;
    for (OsUsbFind *p = osdevicelist.LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = osdevicelist.LinkGetNext(p))
    {
        vecFind.push_back(*p);
    }
    osdevicelist.LinkUnlock();
    std::vector<COsUsbPnpList *> vecPnp;
    int iExit = 0;
    for (const OsUsbFind &osusbfind : vecFind)
    {
        char *pszEntry = COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, nullptr, 0, nullptr, false, false, nullptr, true, false, false);
        COsUsbPnpList *posusbpnplist = pszEntry && pszEntry[0] ? COsUsbPnpList::Create(nullptr, pszEntry, nullptr) : nullptr;
        if (pszEntry)
        {
            OSMEMFREE(pszEntry);
        }
        if (!posusbpnplist)
        {
            fprintf(stderr, "vellum_devicefixture: cannot add an entry\n");
            iExit = 1;
            break;
        }
        printf("slot %u\n", (unsigned)posusbpnplist->GetOwnSlot());
        vecPnp.push_back(posusbpnplist);
    }
    printf("ready\n");
    fflush(stdout);
    if (a_blCrash)
    {
        kill(getpid(), SIGKILL);
    }
    if (iExit == 0)
    {
        char ach[256];
        while (fgets(ach, sizeof(ach), stdin))
        {
        }
    }
    for (COsUsbPnpList *p : vecPnp)
    {
        OsMemDelete(p);
    }
    return iExit;
}
} // namespace

int main(int argc, char **argv)
{
    CStandinPlatform standin(argc, argv, "vellum_devicefixture");
    const std::vector<std::string> &vec = standin.Args();
    if (vec.size() >= 3 && vec[0] == "list")
    {
        return List(vec[1], vec[2]);
    }
    if (vec.size() >= 2 && vec[0] == "delete")
    {
        return COsDeviceList::UpdateFile(vec[1].c_str(), nullptr, nullptr, nullptr, nullptr, false, false, __FILE__, __LINE__) == OS_STS_SUCCESS ? 0 : 1;
    }
    if (vec.size() >= 2 && vec[0] == "pnp")
    {
        return Pnp(vec[1], standin.Has("--crash"));
    }
    fprintf(stderr, "usage: vellum_devicefixture [--shared DIR] [--legacy DIR] [--system DIR] [--user NAME] list NAME FILE | delete NAME | pnp FILE [--crash]\n");
    return 2;
}
