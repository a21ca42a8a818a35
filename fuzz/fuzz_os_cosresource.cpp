// Fuzz target of the module resource reader: the input is written as a module
// file and read as one: its file kind, the resource footer (appended or in an
// ELF section) or the PE resource directory, every listed name, a few named
// resources, the area copy, the one-call reads and the file version.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_cosresource.h"

namespace
{
std::string s_strFolder;
std::string s_strModule;

void RemoveFolder()
{
    for (int i = 0; i < 128; i++)
    {
        unlink((s_strFolder + "/kind" + std::to_string(i)).c_str());
    }
    unlink(s_strModule.c_str());
    rmdir(s_strFolder.c_str());
}

bool WriteModule(const uint8_t *a_pu8, size_t a_u)
{
    const int iFile = open(s_strModule.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (iFile < 0)
    {
        return false;
    }
    size_t uDone = 0;
    while (uDone < a_u)
    {
        const ssize_t n = write(iFile, a_pu8 + uDone, a_u - uDone);
        if (n <= 0)
        {
            break;
        }
        uDone += (size_t)n;
    }
    close(iFile);
    return uDone == a_u;
}

// Touches every byte of an open resource, so a read outside the file shows.
uint64_t Touch(COsResource &a_osresource)
{
    const uint8_t *pu8 = static_cast<const uint8_t *>(a_osresource.GetData());
    uint64_t u64Sum = (uint64_t)a_osresource.GetOffset();
    for (uint64_t u = 0; pu8 && u < a_osresource.GetSize(); u++)
    {
        u64Sum += pu8[u];
    }
    a_osresource.Close();
    return u64Sum;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *szTemp = getenv("TMPDIR");
    std::string strTemplate = std::string(szTemp && *szTemp ? szTemp : "/tmp") + "/fuzzresXXXXXX";
    if (!mkdtemp(&strTemplate[0]))
    {
        perror("mkdtemp");
        exit(1);
    }
    s_strFolder = strTemplate;
    s_strModule = s_strFolder + "/module";
    atexit(RemoveFolder);
    // The file-kind cache keeps the kind of a path for good: filled with other
    // files, it lets every input be classified afresh.
    static const uint8_t s_au8Elf[64] = {0x7F, 'E', 'L', 'F'};
    for (int i = 0; i < 128; i++)
    {
        const std::string strPath = s_strFolder + "/kind" + std::to_string(i);
        const int iFile = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (iFile < 0 || write(iFile, s_au8Elf, sizeof(s_au8Elf)) != (ssize_t)sizeof(s_au8Elf))
        {
            perror("kind file");
            exit(1);
        }
        close(iFile);
        COsResourceImpl::GetFileType(strPath.c_str(), nullptr);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u > (8u << 20) || !WriteModule(a_pu8, a_u))
    {
        return 0;
    }
    // Each input is a new file under the same path.
    OsResourceFooterCacheFree();
    const char *szModule = s_strModule.c_str();
    volatile uint64_t u64Sum = 0;
    const char *szArchitecture = nullptr;
    u64Sum = u64Sum + (uint64_t)COsResourceImpl::GetFileType(szModule, &szArchitecture) + strlen(szArchitecture);

    COsResource osresource;
    for (int32_t i32Type : {OS_RESOURCETYPE_RCDATA, OS_RESOURCETYPE_ICONGROUP})
    {
        char szName[64];
        EOSSTS eossts = osresource.FindFirst(szModule, szName, sizeof(szName), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, i32Type);
        for (int i = 0; eossts == OS_STS_SUCCESS && i < 70; i++)
        {
            if (osresource.Open(szModule, szName, i32Type) == OS_STS_SUCCESS)
            {
                u64Sum = u64Sum + Touch(osresource);
            }
            eossts = osresource.FindNext(szName, sizeof(szName));
        }
        osresource.FindClose();
    }
    // The area form: a copy of the whole area, never from the cache.
    {
        uint64_t u64Start = 0, u64End = 0, u64Size = 0;
        uint8_t *pu8Area = nullptr;
        const char *szStorage = nullptr;
        char szName[64];
        osresource.FindFirst(szModule, szName, sizeof(szName), &u64Start, &u64End, &pu8Area, &u64Size, nullptr, nullptr, &szStorage);
        for (uint64_t u = 0; pu8Area && u < u64Size; u++)
        {
            u64Sum = u64Sum + pu8Area[u];
        }
        if (pu8Area)
        {
            OSMEMFREE(pu8Area);
        }
        osresource.FindClose();
    }
    // Named reads, the second of each from the footer cache.
    for (const char *szName : {"BRAND", "VERSION", "VERSIONSIMPLE", "DEVICECONFIG", "VERSION"})
    {
        if (osresource.Open(szModule, szName, OS_RESOURCETYPE_RCDATA) == OS_STS_SUCCESS)
        {
            u64Sum = u64Sum + Touch(osresource);
        }
    }
    char szBuffer[64];
    OsResourceGet(szModule, szBuffer, sizeof(szBuffer), "VERSION", false);
    OsResourceGet(szModule, szBuffer, 8, "BRAND", true);
    OsResourceGetVersion(szModule, szBuffer, sizeof(szBuffer), false);
    return 0;
}
