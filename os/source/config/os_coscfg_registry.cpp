// Registry reads and dumps over the per-user registry store.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "winreg.h"

namespace
{
// Only two roots can be read by OsCfgRegistryGet. A number outside them yields null, which that
// caller turns into OS_STS_BADARG.
const char *RootName(EOSCFGREGISTRY a_eoscfgregistry)
{
    switch (a_eoscfgregistry)
    {
    case OS_CFGREGISTRY_LOCALMACHINE:
        return "HKEY_LOCAL_MACHINE";
    case OS_CFGREGISTRY_CURRENTUSER:
        return "HKEY_CURRENT_USER";
    }
    return nullptr;
}

// The folder is worked out afresh on each call, so a changed environment or brand counts from the
// next read, while a dump keeps the store it was built with.
std::string StoreFolder()
{
    char szPath[OS_CFG_PATHSIZE];
    OsCfgRegistryFolder(szPath, sizeof(szPath));
    return szPath;
}
} // namespace

// The dump's working object: the walk's position and the text written so far.
class COsCfgRegistryData
{
public:
    // The key comes without its root and may be empty, which makes the walk start at the root
    // itself.
    COsCfgRegistryData(const char *a_szRoot, const char *a_szKey) : m_strRoot(a_szRoot), m_strKey(a_szKey), m_store(StoreFolder()) {}

    void Printf(const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        char sz[2048];
        va_list valist;
        va_start(valist, a_szFormat);
        // vsnprintf returns the length it wanted, not what it stored. A line of 3000 characters
        // returns 3000 but only 2047 are in the buffer, hence the clamp below; a negative result
        // adds nothing.
        int iLen = vsnprintf(sz, sizeof(sz), a_szFormat, valist);
        va_end(valist);
        if (iLen > 0)
        {
            m_strText.append(sz, std::min((size_t)iLen, sizeof(sz) - 1));
        }
    }

    // Recursive: it prints the key that m_strKey names now, then descends. A failure becomes a
    // line in the dump and ends only this key, so the caller's loop goes on with the next sibling.
    void DumpKey()
    {
        Printf("\r\n[%s\\%s]\r\n", m_strRoot.c_str(), m_strKey.c_str());
        long lStatus = m_store.KeyExists(m_strRoot, m_strKey);
        if (lStatus != winreg::OK)
        {
            Printf("error opening key: %ld\r\n", lStatus);
            return;
        }
        uint32_t u32SubKeys = 0;
        uint32_t u32Values = 0;
        lStatus = m_store.QueryInfoKey(m_strRoot, m_strKey, &u32SubKeys, &u32Values);
        if (lStatus != winreg::OK)
        {
            Printf("error getting key info: %ld\r\n", lStatus);
            return;
        }
        // Values must come before subkeys, because each nested call prints its own header and
        // later values would appear to belong to that key.
        for (uint32_t u = 0; u < u32Values; u++)
        {
            DumpValue(u);
        }
        for (uint32_t u = 0; u < u32SubKeys; u++)
        {
            std::string strName;
            lStatus = m_store.EnumKey(m_strRoot, m_strKey, u, &strName);
            if (lStatus != winreg::OK || strName.size() >= 512)
            {
                Printf("\r\n[%s\\%s\\????]\r\n", m_strRoot.c_str(), m_strKey.c_str());
                Printf("error getting subkey info: %ld\r\n", lStatus);
                continue;
            }
            // Skipped with everything below it at any depth, though a dump that starts at such a
            // key still prints it.
            if (strName == "Properties")
            {
                continue;
            }
            // m_strKey is shared by the whole recursion, so its length is kept to cut it back
            // afterwards. "Software" (8) grows to "Software\Foo" (12) for the nested call and
            // returns to 8; without that the next sibling would be looked up under Foo. An empty
            // key gets no leading backslash.
            const size_t sLength = m_strKey.size();
            m_strKey += m_strKey.empty() ? strName : "\\" + strName;
            DumpKey();
            m_strKey.resize(sLength);
        }
    }

    void DumpValue(uint32_t a_u32Index)
    {
        winreg::Value value;
        long lStatus = m_store.EnumValue(m_strRoot, m_strKey, a_u32Index, &value);
        // These limits also keep a text value within Printf's buffer. A value that was read but is
        // too large has an OK status, so MORE_DATA is reported in its place.
        if (lStatus != winreg::OK || value.strName.size() >= 512 || value.vecData.size() > 512)
        {
            Printf("error getting value info: %ld\r\n", lStatus != winreg::OK ? lStatus : (long)winreg::MORE_DATA);
            return;
        }
        Printf("%s=", value.strName.empty() ? "default" : value.strName.c_str());
        const std::vector<uint8_t> &vec = value.vecData;
        // Text values end at their first NUL, as the registry's own do.
        auto Text = [&](size_t a_sFrom) {
            size_t sEnd = a_sFrom;
            while (sEnd < vec.size() && vec[sEnd])
            {
                sEnd++;
            }
            return std::string(vec.begin() + (long)a_sFrom, vec.begin() + (long)sEnd);
        };
        switch (value.u32Type)
        {
        case winreg::TYPE_SZ:
            Printf("\"%s\"\r\n", Text(0).c_str());
            break;
        case winreg::TYPE_DWORD:
        {
            uint32_t u32 = 0;
            // At most four bytes are copied, in the machine's own order. Shorter data leaves the
            // remaining bytes of u32 zero.
            memcpy(&u32, vec.data(), std::min(vec.size(), sizeof(u32)));
            // The same bits are shown unsigned and signed: 0xffffffff prints with (-1).
            Printf("0x%08x (%d)\r\n", u32, (int)u32);
            break;
        }
        case winreg::TYPE_MULTI_SZ:
        {
            size_t s = 0;
            bool blFirst = true;
            // The list ends at an empty string or at the end of the data. For a, NUL, bc, NUL, NUL
            // the offset goes 0, 2, 5 and stops on the last NUL. A final string without its NUL
            // moves s past the size, which also ends the loop.
            while (s < vec.size() && vec[s])
            {
                std::string str = Text(s);
                Printf("%s\"%s\"\r\n", blFirst ? "" : ",", str.c_str());
                blFirst = false;
                s += str.size() + 1;
            }
            if (blFirst)
            {
                Printf("\r\n");
            }
            break;
        }
        case winreg::TYPE_BINARY:
        {
            Printf("hex:");
            // Up to 25 bytes go on a line, and a backslash marks that more follow: 60 bytes give
            // lines of 25, 25 and 10, the first two marked.
            for (size_t s = 0; s < vec.size(); s += 25)
            {
                const size_t sEnd = std::min(vec.size(), s + 25);
                std::string strLine;
                for (size_t i = s; i < sEnd; i++)
                {
                    char sz[4];
                    snprintf(sz, sizeof(sz), "%02x,", vec[i]);
                    strLine += sz;
                }
                // A line holds at least one byte here, since s is below the size, so there is
                // always a trailing comma to drop.
                strLine.pop_back();
                Printf("%s%s\r\n", strLine.c_str(), sEnd < vec.size() ? "\\" : "");
            }
            if (vec.empty())
            {
                Printf("\r\n");
            }
            break;
        }
        default:
            // Other types, TYPE_EXPAND_SZ among them, show only their type number and not their
            // data.
            Printf("type:%d (0x%08x)\r\n", (int)value.u32Type, value.u32Type);
            break;
        }
    }

    // The reference lasts only as long as this object, so the text must be used before the object
    // is deleted.
    const std::string &Text() const { return m_strText; }

private:
    std::string m_strRoot;
    std::string m_strKey;
    winreg::Store m_store;
    std::string m_strText;
};

void OsCfgRegistryFolder(char *a_szPath, size_t a_sizetPath)
{
    if (!a_szPath || !a_sizetPath)
    {
        return;
    }
    a_szPath[0] = 0;
    const char *szConfig = getenv("XDG_CONFIG_HOME");
    // A relative path would make the store depend on the working directory, so only absolute ones
    // count, here and for HOME.
    if (szConfig && szConfig[0] == '/')
    {
        SStrCpy(a_szPath, a_sizetPath, szConfig);
    }
    else
    {
        const char *szHome = getenv("HOME");
        SStrPrintf(a_szPath, a_sizetPath, "%s/.config", (szHome && szHome[0] == '/') ? szHome : "");
    }
    const char *szShort = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT) : "";
    // The short name is one path element: nothing in it may lead elsewhere.
    const bool blUsable = szShort[0] && !strchr(szShort, '/') && strcmp(szShort, ".") != 0 && strcmp(szShort, "..") != 0;
    // An unusable name and "vexor" in any letter case share one folder. With HOME=/home/u, no
    // XDG_CONFIG_HOME and the name acme, the base /home/u/.config is followed by acme and then
    // registry.
    OsCfgPathAppend(a_szPath, a_sizetPath, (!blUsable || !strcasecmp(szShort, "vexor")) ? "vpl_vexor" : szShort);
    OsCfgPathAppend(a_szPath, a_sizetPath, "registry");
}

// The last element of a_szKey is the value name and the rest is the key. The type found is not
// passed back, so the caller must know what the bytes mean. A missing key or value returns
// OS_STS_BADARG, just as a bad argument does.
EOSSTS OsCfgRegistryGet(EOSCFGREGISTRY a_eoscfgregistry, const char *a_szKey, char *a_szBuffer, uint64_t a_u64BufferSize, bool a_blKeepSlashes)
{
    if (!a_szKey)
    {
        OSLOG(1, "bad a_szKey...");
        return OS_STS_BADARG;
    }
    if (!a_szBuffer)
    {
        OSLOG(1, "bad a_szBuffer...");
        return OS_STS_BADARG;
    }
    const char *szRoot = RootName(a_eoscfgregistry);
    if (!szRoot)
    {
        OSLOG(1, "bad a_eoscfgregistry...%d", (int)a_eoscfgregistry);
        return OS_STS_BADARG;
    }
    char szPath[256];
    SStrCpy(szPath, sizeof(szPath), a_szKey);
    // Software/Acme/Path becomes Software\Acme\Path, read as value Path of key Software\Acme. With
    // a_blKeepSlashes a forward slash stays part of a name and only backslashes split.
    if (!a_blKeepSlashes)
    {
        for (char *p = szPath; *p; p++)
        {
            if (*p == '/')
            {
                *p = '\\';
            }
        }
    }
    std::string strKey = szPath;
    std::string strName;
    const size_t sSlash = strKey.rfind('\\');
    // Without a backslash the whole text is the key and the value name stays empty, the name the
    // dump prints as default.
    if (sSlash != std::string::npos)
    {
        strName = strKey.substr(sSlash + 1);
        strKey.resize(sSlash);
    }
    const winreg::Store store(StoreFolder());
    long lStatus = store.KeyExists(szRoot, strKey);
    if (lStatus != winreg::OK)
    {
        std::string strProblem;
        // A missing key is ordinary and logged only at level 4. Other failures ask the store for
        // the reason, logged at level 1.
        if (lStatus != winreg::NOT_FOUND && store.Check(szRoot, &strProblem) != winreg::OK)
        {
            OSLOG(1, "registry store refused...<%s>", strProblem.c_str());
        }
        OSLOG(4, "RegOpenKeyEx failed...%ld <%s>", lStatus, strKey.c_str());
        return OS_STS_BADARG;
    }
    uint32_t u32Type = 0;
    // Clamped rather than cast, since a size of 0x100000010 would wrap to 16. The call below takes
    // the capacity in u32Size and leaves the data's length there.
    uint32_t u32Size = (uint32_t)std::min<uint64_t>(a_u64BufferSize, UINT32_MAX);
    lStatus = store.QueryValue(szRoot, strKey, strName, &u32Type, a_szBuffer, &u32Size);
    if (lStatus != winreg::OK)
    {
        OSLOG(4, "RegQueryValueEx failed...%ld <%s> <%s>", lStatus, strKey.c_str(), strName.c_str());
        return OS_STS_BADARG;
    }
    // A text read whole but stored without its terminator gets one when it fits.
    if ((u32Type == winreg::TYPE_SZ || u32Type == winreg::TYPE_EXPAND_SZ || u32Type == winreg::TYPE_MULTI_SZ) && u32Size < a_u64BufferSize)
    {
        a_szBuffer[u32Size] = 0;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsCfgRegistryDump(const char *a_szKey, const char *a_szFile)
{
    if (!a_szKey || !a_szFile || !a_szFile[0])
    {
        OSLOG(1, "null argument...");
        return OS_STS_BADARG;
    }
    static const char *const s_aszRoots[] = {"HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
    const char *szRoot = nullptr;
    for (const char *sz : s_aszRoots)
    {
        const size_t sLen = strlen(sz);
        // The backslash is required, so a bare HKEY_USERS is refused, as is a longer name that
        // merely begins with it. "HKEY_USERS\" passes and dumps from the root.
        if (strncmp(a_szKey, sz, sLen) == 0 && a_szKey[sLen] == '\\')
        {
            szRoot = sz;
            break;
        }
    }
    if (!szRoot)
    {
        OSLOG(1, "Unsupported root key (%s)", a_szKey);
        return OS_STS_BADARG;
    }
    COsCfgRegistryData *p = OsMemNew(COsCfgRegistryData, szRoot, a_szKey + strlen(szRoot) + 1);
    if (!p)
    {
        OSLOG(1, "OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    // An exception must not leave here, or p would never be deleted. The text gathered up to that
    // point is still written.
    try
    {
        p->DumpKey();
    }
    catch (...)
    {
        OSLOG(1, "Crash while reading registry");
    }
    // Written whole beside the target and renamed over it.
    EOSSTS eossts = OsFileWriteFile(a_szFile, p->Text().data(), false, true, -1, p->Text().size(), false);
    // Deleted only after the write, which reads p's text, and before the status check, so both
    // returns free it.
    OsMemDelete(p);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "OsFileWriteFile failed...%d <%s>", (int)eossts, a_szFile);
        return eossts;
    }
    return OS_STS_SUCCESS;
}
