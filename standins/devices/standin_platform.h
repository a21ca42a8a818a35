// The platform of a device stand-in program: the memory manager and the
// configuration store, with the shared folders given on the command line.
//
//     --shared DIR   RootCommonDirectoryShared (the scanner service's files)
//     --legacy DIR   RootPathLegacy (per-user copies of the model lists)
//     --system DIR   SystemDirectory (the model folders)
//     --user NAME    Username
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"

class CStandinPlatform
{
public:
    // Takes the options above out of the arguments; the rest stay in Args().
    CStandinPlatform(int a_iArgc, char **a_pszArgv, const char *a_szApplication)
    {
        for (int i = 1; i < a_iArgc; i++)
        {
            const std::string str = a_pszArgv[i];
            if (i + 1 < a_iArgc && (str == "--shared" || str == "--legacy" || str == "--system" || str == "--user"))
            {
                (str == "--shared" ? m_strShared : str == "--legacy" ? m_strLegacy : str == "--system" ? m_strSystem : m_strUser) = a_pszArgv[++i];
                continue;
            }
            m_vecArgs.push_back(str);
        }
        m_posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        m_poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, a_szApplication);
        Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_strShared);
        Set(OS_CFGTAG_ROOTPATHLEGACY, m_strLegacy);
        Set(OS_CFGTAG_SYSTEMDIRECTORY, m_strSystem);
        Set(OS_CFGTAG_USERNAME, m_strUser);
    }
    ~CStandinPlatform()
    {
        delete m_poscfg;
        delete m_posmem;
    }
    CStandinPlatform(const CStandinPlatform &) = delete;
    CStandinPlatform &operator=(const CStandinPlatform &) = delete;
    const std::vector<std::string> &Args() const { return m_vecArgs; }
    bool Has(const char *a_szFlag) const
    {
        for (const std::string &str : m_vecArgs)
        {
            if (str == a_szFlag)
            {
                return true;
            }
        }
        return false;
    }

private:
    void Set(uint32_t a_u32Tag, const std::string &a_str)
    {
        if (!a_str.empty())
        {
            g_poscfg->Set(OS_CFGSECTION_MAIN, a_u32Tag, a_str.c_str());
        }
    }
    std::string m_strShared, m_strLegacy, m_strSystem, m_strUser;
    std::vector<std::string> m_vecArgs;
    COsMem *m_posmem = nullptr;
    COsCfg *m_poscfg = nullptr;
};
