// Fuzz target of the ini readers: the input is written as an ini file and read
// through the profile cache (keys, lines by number, one key written and the
// file written back), and loaded as a "const.ini" into a store's value table.
//
// Checked: a file that the cache keeps read-only (a zero byte, or longer than
// the cache) is never changed; a key written and flushed reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "os_coscfgimpl.h"

namespace
{
const std::string &Folder()
{
    static const std::string s_str = []() {
        // In memory when the system offers it: every write-back syncs its file.
        char szShm[] = "/dev/shm/vellumfuzzini.XXXXXX";
        char szTmp[] = "/tmp/vellumfuzzini.XXXXXX";
        const char *p = mkdtemp(szShm);
        p = p ? p : mkdtemp(szTmp);
        if (!p)
        {
            abort();
        }
        return std::string(p);
    }();
    static const bool s_blCleanUp = []() {
        atexit([]() {
            for (const char *sz : {"/profile.ini", "/const.ini"})
            {
                unlink((s_str + sz).c_str());
            }
            rmdir(s_str.c_str());
        });
        return true;
    }();
    (void)s_blCleanUp;
    return s_str;
}

bool WriteWhole(const std::string &a_strPath, const uint8_t *a_pu8, size_t a_u)
{
    FILE *pfile = fopen(a_strPath.c_str(), "wb");
    if (!pfile)
    {
        return false;
    }
    bool blOk = fwrite(a_pu8, 1, a_u, pfile) == a_u;
    return fclose(pfile) == 0 && blOk;
}

std::string ReadWhole(const std::string &a_strPath)
{
    std::string str;
    FILE *pfile = fopen(a_strPath.c_str(), "rb");
    if (pfile)
    {
        char sz[4096];
        size_t u;
        while ((u = fread(sz, 1, sizeof(sz), pfile)) > 0)
        {
            str.append(sz, u);
        }
        fclose(pfile);
    }
    return str;
}

// Section names and keys as they appear in the text, a few of each.
void Names(const std::string &a_str, std::vector<std::string> *a_pvecSection, std::vector<std::string> *a_pvecKey)
{
    size_t u = 0;
    while (u < a_str.size() && a_pvecSection->size() < 4 && a_pvecKey->size() < 8)
    {
        size_t uEnd = a_str.find_first_of("\r\n", u);
        std::string strLine = a_str.substr(u, uEnd == std::string::npos ? std::string::npos : uEnd - u);
        strLine = strLine.c_str();
        if (!strLine.empty() && strLine[0] == '[')
        {
            a_pvecSection->push_back(strLine.substr(1, strLine.find(']') == std::string::npos ? std::string::npos : strLine.find(']') - 1));
        }
        else if (strLine.find('=') != std::string::npos)
        {
            a_pvecKey->push_back(strLine.substr(0, strLine.find('=')));
        }
        u = uEnd == std::string::npos ? a_str.size() : uEnd + 1;
    }
}

void Profile(const uint8_t *a_pu8, size_t a_u)
{
    const std::string strPath = Folder() + "/profile.ini";
    if (!WriteWhole(strPath, a_pu8, a_u))
    {
        return;
    }
    const std::string strText((const char *)a_pu8, a_u);
    std::vector<std::string> vecSection = {"main"};
    std::vector<std::string> vecKey = {"root", "@0", "@1", "@7"};
    Names(strText, &vecSection, &vecKey);
    char szValue[512];
    for (const std::string &strSection : vecSection)
    {
        for (const std::string &strKey : vecKey)
        {
            COsCfgImpl::ProfileRead(strPath.c_str(), strSection.c_str(), strKey.c_str(), szValue, sizeof(szValue), true);
        }
    }
    const std::string &strSection = vecSection.back();
    const std::string &strKey = vecKey.back();
    bool blWritten = COsCfgImpl::ProfileWrite(strPath.c_str(), strSection.c_str(), strKey.c_str(), "fuzzvalue") == OS_STS_SUCCESS;
    COsCfgImpl::ProfileDelete(strPath.c_str(), "main", "root");
    bool blFlushed = COsCfgImpl::ProfileFlush(strPath.c_str()) == OS_STS_SUCCESS;
    const bool blReadOnly = memchr(a_pu8, 0, a_u) != nullptr || a_u > 8192;
    if (blReadOnly && ReadWhole(strPath) != strText)
    {
        fprintf(stderr, "a file kept read-only was changed\n");
        abort();
    }
    OsCfgProfileStop();
    if (blWritten && blFlushed && strKey[0] != '@' && (strcasecmp(strSection.c_str(), "main") != 0 || strcasecmp(strKey.c_str(), "root") != 0))
    {
        if (COsCfgImpl::ProfileRead(strPath.c_str(), strSection.c_str(), strKey.c_str(), szValue, sizeof(szValue), true) != OS_STS_SUCCESS ||
            strcmp(szValue, "fuzzvalue") != 0)
        {
            fprintf(stderr, "a written key reads back as <%s>\n", szValue);
            abort();
        }
    }
    OsCfgProfileStop();
}

void ConstIni(const uint8_t *a_pu8, size_t a_u)
{
    // The store's block is plain zero-filled data; a program section that
    // shares its name with a built-in one feeds both.
    static const OsCfgTableEntry s_aoscfgtableentrySection[] = {{"dsIdentity", 1001}, {nullptr, 1000}};
    static const OsCfgTableEntry s_aoscfgtableentryTag[] = {{"AllowBatchSource", 1001}, {"Debug", 1002}, {nullptr, 1000}};
    static const char *s_aszProgramValue[2 * 3];
    static COsCfgImpl *s_poscfgimpl = []() {
        COsCfgImpl *p = (COsCfgImpl *)calloc(1, sizeof(COsCfgImpl));
        if (!p)
        {
            abort();
        }
        p->m_poscfgtableentrySection = s_aoscfgtableentrySection;
        p->m_poscfgtableentryTag = s_aoscfgtableentryTag;
        p->m_pszProgramValue = s_aszProgramValue;
        p->m_u32ProgramSections = 2;
        p->m_u32ProgramTags = 3;
        return p;
    }();
    const std::string strPath = Folder() + "/const.ini";
    if (!WriteWhole(strPath, a_pu8, a_u))
    {
        return;
    }
    memset(s_poscfgimpl->m_szFileData, 0, sizeof(s_poscfgimpl->m_szFileData));
    memset(s_poscfgimpl->m_aszValue, 0, sizeof(s_poscfgimpl->m_aszValue));
    memset(s_aszProgramValue, 0, sizeof(s_aszProgramValue));
    COsCfgImpl::LoadIni(s_poscfgimpl, strPath.c_str(), s_poscfgimpl->m_szFileData);
    // Every value set points into the buffer and ends inside it.
    const char *pchEnd = s_poscfgimpl->m_szFileData + sizeof(s_poscfgimpl->m_szFileData);
    for (uint32_t u32Section = 1; u32Section <= OS_CFGSECTION_COUNT; u32Section++)
    {
        for (uint32_t u32Tag = 1; u32Tag <= OS_CFGTAG_COUNT; u32Tag++)
        {
            const char *sz = s_poscfgimpl->m_aszValue[u32Section][u32Tag];
            if (sz && (sz < s_poscfgimpl->m_szFileData || sz >= pchEnd || !memchr(sz, 0, (size_t)(pchEnd - sz))))
            {
                abort();
            }
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u > 70000)
    {
        return 0;
    }
    Profile(a_pu8, a_u);
    ConstIni(a_pu8, a_u);
    return 0;
}
