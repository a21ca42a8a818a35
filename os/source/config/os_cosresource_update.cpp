// Resource update: writing, replacing and deleting named resources in the
// resource area of a program file or the resource section of a PE file, the
// get form, and the extraction of one resource into a file.
//
// The area is rebuilt in memory and the file is replaced whole (written beside
// and renamed over it, its mode kept), so that a reader sees the old file or
// the new one and a failure never leaves a file without its area.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <climits>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosfile_internal.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosresource_pe.h"
#include "os_costime.h"

extern char **environ;

namespace
{
// Records written: 62 down to 1; record 0 stays free. A footer made by
// another writer may name record 0 too: it is searched and carried over like
// the others, so that no resource is lost by an update.
constexpr int FIRSTRECORD = 1;
constexpr int LASTRECORD = OS_RESOURCE_FOOTERRECORDS - 1; // 62

bool ReadWhole(const char *a_szPath, std::string *a_pstr)
{
    if (!OsFileReadWholeReadOnly(a_szPath, a_pstr))
    {
        errno = 0;
        return false;
    }
    return true;
}

// Writes the content beside the file and renames it over the file, keeping
// the file's mode; a name that is a link has the file it leads to replaced.
bool ReplaceWhole(const char *a_szPath, const std::string &a_strContent)
{
    char szTarget[PATH_MAX];
    if (!realpath(a_szPath, szTarget))
    {
        errno = 0;
        return false;
    }
    struct stat st;
    if (stat(szTarget, &st) != 0 || !S_ISREG(st.st_mode))
    {
        errno = 0;
        return false;
    }
    std::string strTemp = std::string(szTarget) + ".update.XXXXXX";
    int fd = mkostemp(strTemp.data(), O_CLOEXEC);
    if (fd < 0)
    {
        errno = 0;
        return false;
    }
    fchmod(fd, st.st_mode & 07777);
    size_t sDone = 0;
    while (sDone < a_strContent.size())
    {
        ssize_t n = write(fd, a_strContent.data() + sDone, a_strContent.size() - sDone);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        sDone += (size_t)n;
    }
    const bool blOk = sDone == a_strContent.size() && fsync(fd) == 0;
    close(fd);
    if (!blOk || rename(strTemp.c_str(), szTarget) != 0)
    {
        unlink(strTemp.c_str());
        errno = 0;
        return false;
    }
    return true;
}

// Runs objcopy with an argument vector, so that no path is read by a shell.
bool RunObjcopy(const char *const *a_apszArgv)
{
    pid_t pid = 0;
    bool blOk = posix_spawn(&pid, "/usr/bin/objcopy", nullptr, nullptr, const_cast<char *const *>(a_apszArgv), environ) == 0;
    int iStatus = 0;
    while (blOk && waitpid(pid, &iStatus, 0) < 0)
    {
        blOk = errno == EINTR;
    }
    errno = 0;
    return blOk && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

// A new empty file beside a_szPath, its name in *a_pstrTemp.
bool TempBeside(const char *a_szPath, const char *a_szWhat, std::string *a_pstrTemp)
{
    *a_pstrTemp = std::string(a_szPath) + a_szWhat + ".XXXXXX";
    int fd = mkostemp(a_pstrTemp->data(), O_CLOEXEC);
    if (fd < 0)
    {
        errno = 0;
        a_pstrTemp->clear();
        return false;
    }
    close(fd);
    return true;
}

// The program without its resource section: objcopy writes a copy without it.
bool WithoutSection(const char *a_szPath, std::string *a_pstrFile)
{
    std::string strTemp;
    if (!TempBeside(a_szPath, ".section", &strTemp))
    {
        return false;
    }
    const std::string strRemove = std::string("--remove-section=") + COsResourceImpl::GetSectionName();
    const char *apszArgv[] = {"objcopy", strRemove.c_str(), a_szPath, strTemp.c_str(), nullptr};
    const bool blOk = RunObjcopy(apszArgv) && ReadWhole(strTemp.c_str(), a_pstrFile);
    unlink(strTemp.c_str());
    errno = 0;
    return blOk;
}

bool WriteWhole(const std::string &a_strPath, const char *a_pch, size_t a_size)
{
    int fd = open(a_strPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
    {
        errno = 0;
        return false;
    }
    size_t sDone = 0;
    while (sDone < a_size)
    {
        ssize_t n = write(fd, a_pch + sDone, a_size - sDone);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            break;
        }
        sDone += (size_t)n;
    }
    close(fd);
    errno = 0;
    return sDone == a_size;
}

// The area of a file and where it lies, as LoadFooter finds it; the file's
// block and the footer, which no caller here keeps, are released.
EOSSTS LoadArea(const char *a_szPath, uint64_t *a_pu64AreaStart, uint64_t *a_pu64AreaEnd, uint8_t **a_ppu8Area, uint64_t *a_pu64AreaSize)
{
    void *pvFileBlock = nullptr;
    OsResourceFooter *pfooter = nullptr;
    OsFileInfo osfileinfo;
    const EOSSTS eossts = COsResourceImpl::LoadFooter(a_szPath, &pvFileBlock, &pfooter, &osfileinfo, a_pu64AreaStart, a_pu64AreaEnd, a_ppu8Area, a_pu64AreaSize);
    COsResourceImpl::FreeFileBlock(&pvFileBlock);
    if (pfooter)
    {
        OSMEMFREE(pfooter);
    }
    return eossts;
}

// The move of an appended area into an ELF section: objcopy adds the area
// (relative offsets, its size in the trailer) as the section to the program
// without it, and the result replaces the file whole. An area already in a
// section, or none, leaves the file as it is.
EOSSTS SwitchToElf(const char *a_szPath)
{
    uint64_t u64AreaStart = 0;
    uint64_t u64AreaEnd = 0;
    uint8_t *pu8Area = nullptr;
    uint64_t u64AreaSize = 0;
    EOSSTS eossts = LoadArea(a_szPath, &u64AreaStart, &u64AreaEnd, &pu8Area, &u64AreaSize);
    if (eossts == OS_STS_NODATA || (eossts == OS_STS_SUCCESS && !pu8Area))
    {
        return OS_STS_SUCCESS;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "UpdateSwitchToElf>>> LoadFooter failed: %d", (int)eossts);
        return OS_STS_FAILURE;
    }
    std::string strFile;
    if (!ReadWhole(a_szPath, &strFile))
    {
        OSMEMFREE(pu8Area);
        OSLOG(1, "Open failed...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }
    if (u64AreaEnd < strFile.size() || u64AreaStart > strFile.size())
    {
        OSMEMFREE(pu8Area);
        return OS_STS_SUCCESS;
    }

    // The area, and the program without it, in files of their own beside
    // the program; the record of the area goes to the log folder.
    const char *szLogs = g_poscfg ? g_poscfg->Get(1, OS_CFGTAG_LOGDIRECTORY) : "";
    if (szLogs && szLogs[0])
    {
        OsTimeRecord ostimerecord;
        uint32_t u32Microseconds = 0;
        char szTime[32] = {};
        OsTimeGetUtc(&ostimerecord, &u32Microseconds);
        OsTimeGetStringUs(&ostimerecord, u32Microseconds, szTime, sizeof(szTime));
        const char *szBase = strrchr(a_szPath, '/') ? strrchr(a_szPath, '/') + 1 : a_szPath;
        const std::string strRecord = std::string(szLogs) + "/resource_" + szTime + "_" + std::string(szBase, strcspn(szBase, ".")) + ".txt";
        if (OsFileWriteFile(strRecord.c_str(), pu8Area, false, false, -1, u64AreaSize, false) != OS_STS_SUCCESS)
        {
            OSMEMFREE(pu8Area);
            OSLOG(1, "OsFileWriteFile failed...");
            return OS_STS_FAILURE;
        }
    }
    std::string strAreaFile;
    std::string strProgram;
    std::string strOut;
    const bool blFiles = TempBeside(a_szPath, ".resource", &strAreaFile) && TempBeside(a_szPath, ".program", &strProgram) &&
                         TempBeside(a_szPath, ".elf", &strOut) && WriteWhole(strAreaFile, reinterpret_cast<const char *>(pu8Area), (size_t)u64AreaSize);
    OSMEMFREE(pu8Area);
    auto removeFiles = [&]() {
        for (const std::string *pstr : {&strAreaFile, &strProgram, &strOut})
        {
            if (!pstr->empty())
            {
                unlink(pstr->c_str());
            }
        }
        errno = 0;
    };
    if (!blFiles || !WriteWhole(strProgram, strFile.data(), (size_t)u64AreaStart))
    {
        removeFiles();
        OSLOG(1, "UpdateRemoveResource failed...");
        return OS_STS_FAILURE;
    }
    const std::string strAdd = std::string(COsResourceImpl::GetSectionName()) + "=" + strAreaFile;
    const char *apszArgv[] = {"objcopy", "--add-section", strAdd.c_str(), strProgram.c_str(), strOut.c_str(), nullptr};
    std::string strNew;
    if (!RunObjcopy(apszArgv) || !ReadWhole(strOut.c_str(), &strNew) || !ReplaceWhole(a_szPath, strNew))
    {
        removeFiles();
        OSLOG(1, "Update>>> UpdateObjCopy failed...");
        return OS_STS_FAILURE;
    }
    removeFiles();
    return OS_STS_SUCCESS;
}

bool Named(const OsResourceFooterEntry &a_entry)
{
    return a_entry.szName[0] != 0;
}

// The old bytes of a record: its offset is relative to the area or, without
// the relative flag, a file offset.
bool OldBytes(const OsResourceFooterEntry &a_entry, bool a_blRelative, uint64_t a_u64AreaStart, uint64_t a_u64AreaBytes, uint64_t *a_pu64At)
{
    const uint64_t u64Offset = (uint64_t)a_entry.i64Offset;
    if (!a_blRelative && u64Offset < a_u64AreaStart)
    {
        return false;
    }
    const uint64_t u64At = a_blRelative ? u64Offset : u64Offset - a_u64AreaStart;
    if (u64At > a_u64AreaBytes || a_entry.u64Size > a_u64AreaBytes - u64At)
    {
        return false;
    }
    *a_pu64At = u64At;
    return true;
}
} // namespace

EOSSTS COsResource::Update(const char *a_szModule, const char *a_szResourceName, int32_t a_i32Type, uint64_t a_u64Size, void *a_pvData, bool a_blNotWindows,
                           uint64_t *a_pu64SizeOut, bool a_blSwitchToElf, bool a_blAbsolute)
{
    OSLOG(4, "Update>>> <%s> <%s> %d %d %p %d %d", a_szModule ? a_szModule : "(null)", a_szResourceName ? a_szResourceName : "(null)", (int)a_u64Size, (int)a_blNotWindows,
          (void *)a_pu64SizeOut, (int)a_blSwitchToElf, (int)a_i32Type);
    if (!m_posresourceimpl)
    {
        OSLOG(64, "Update>>> m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    char szPath[OS_PATH_SIZE];
    if (COsResourceImpl::ModulePath(a_szModule, szPath, sizeof(szPath)) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Update>>> file not found...<%s>", a_szModule ? a_szModule : "(null)");
        return OS_STS_FAILURE;
    }

    // The get form.
    if (a_pu64SizeOut)
    {
        EOSSTS eossts = Open(a_szModule, a_szResourceName, a_i32Type);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(4, "Update>>> resource <%s> not found in <%s>", a_szResourceName ? a_szResourceName : "(null)", szPath);
            Close();
            return eossts;
        }
        const uint64_t u64Size = GetSize();
        *a_pu64SizeOut = u64Size;
        if (a_u64Size < u64Size || (u64Size && !a_pvData))
        {
            OSLOG(4, "Update>>> buffer too small to get resource <%s> found in <%s>", a_szResourceName, szPath);
            Close();
            return OS_STS_OVERFLOW;
        }
        if (u64Size)
        {
            memcpy(a_pvData, GetData(), (size_t)u64Size);
        }
        Close();
        return OS_STS_SUCCESS;
    }

    const char *szArchitecture = nullptr;
    const EOSRESOURCEFILE eosresourcefile = COsResourceImpl::GetFileType(szPath, &szArchitecture);
    if (eosresourcefile == OS_RESOURCEFILE_UNKNOWN)
    {
        OSLOG(1, "Update>>> file not found...<%s>", szPath);
        return OS_STS_FAILURE;
    }
    if (a_blSwitchToElf)
    {
        if (eosresourcefile != OS_RESOURCEFILE_ELF)
        {
            OSLOG(1, "UpdateSwitchToElf>>> unsupported platform...<%d>", (int)eosresourcefile);
            return OS_STS_FAILURE;
        }
        return SwitchToElf(szPath);
    }
    if (eosresourcefile == OS_RESOURCEFILE_PE)
    {
        // The new file is made whole in memory before it replaces the old
        // one: a refused update leaves the file as it was, certificates and all.
        std::string strFile;
        if (!ReadWhole(szPath, &strFile))
        {
            OSLOG(1, "CreateFile failed...<%s>", szPath);
            return OS_STS_FAILURE;
        }
        EOSSTS eossts = OsResourcePeUpdate(&strFile, szPath, a_szResourceName, a_i32Type, a_u64Size, a_pvData);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        if (!ReplaceWhole(szPath, strFile))
        {
            OSLOG(1, "::EndUpdateResource failed...%s", szPath);
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
    if (a_i32Type != OS_RESOURCETYPE_RCDATA && a_i32Type != OS_RESOURCETYPE_ICONGROUP)
    {
        OSLOG(1, "Unrecognized resource type: %d", (int)a_i32Type);
        return OS_STS_FAILURE;
    }
    if (!a_szResourceName || !a_szResourceName[0] || strlen(a_szResourceName) >= OS_RESOURCE_NAMESIZE || (a_u64Size && !a_pvData))
    {
        OSLOG(1, "Update>>> bad argument...<%s>", a_szResourceName ? a_szResourceName : "(null)");
        return OS_STS_FAILURE;
    }

    // The present area.
    uint64_t u64AreaStart = 0;
    uint64_t u64AreaEnd = 0;
    uint8_t *pu8Area = nullptr;
    uint64_t u64AreaSize = 0;
    EOSSTS eossts = LoadArea(szPath, &u64AreaStart, &u64AreaEnd, &pu8Area, &u64AreaSize);
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NODATA)
    {
        OSLOG(1, "LoadFooter failed: %d", (int)eossts);
        return OS_STS_FAILURE;
    }
    auto Release = [&]() {
        if (pu8Area)
        {
            OSMEMFREE(pu8Area);
            pu8Area = nullptr;
        }
    };

    std::string strFile;
    if (!ReadWhole(szPath, &strFile))
    {
        Release();
        OSLOG(1, "Open failed...<%s>", szPath);
        return OS_STS_FAILURE;
    }
    const bool blHadArea = eossts == OS_STS_SUCCESS;
    // An area kept in an ELF section: the section is removed and the new
    // area appended, as for a file that had none.
    bool blInSection = false;
    if (blHadArea && u64AreaEnd != strFile.size())
    {
        if (eosresourcefile != OS_RESOURCEFILE_ELF || u64AreaSize < OS_RESOURCE_FOOTERSIZE || !WithoutSection(szPath, &strFile))
        {
            Release();
            OSLOG(1, "UpdateObjCopy failed...");
            OSLOG(1, "UpdateRemoveResource failed...");
            return OS_STS_FAILURE;
        }
        blInSection = true;
    }
    if (blHadArea && (u64AreaSize < OS_RESOURCE_FOOTERSIZE || u64AreaStart > strFile.size()) && !blInSection)
    {
        Release();
        OSLOG(1, "UpdateRemoveResource failed...");
        return OS_STS_FAILURE;
    }

    OsResourceFooter footerOld;
    memset(&footerOld, 0, sizeof(footerOld));
    if (blHadArea)
    {
        memcpy(&footerOld, pu8Area + u64AreaSize - OS_RESOURCE_FOOTERSIZE, OS_RESOURCE_FOOTERSIZE);
    }
    else
    {
        memcpy(footerOld.aosresourcefooterentry[OS_RESOURCE_FOOTERTRAILER].szName, COsResourceImpl::GetMagic(), OS_RESOURCE_MAGICLENGTH);
    }
    OsResourceFooterEntry *pentryOld = footerOld.aosresourcefooterentry;
    const bool blOldRelative = (pentryOld[OS_RESOURCE_FOOTERTRAILER].u64Flags & OS_RESOURCE_FLAG_RELATIVE) != 0;

    // The changed table: find the record by name, else take the highest free one.
    OsResourceFooter footerChanged = footerOld;
    OsResourceFooterEntry *pentry = footerChanged.aosresourcefooterentry;
    int iRecord = -1;
    for (int i = 0; i <= LASTRECORD; i++)
    {
        if (Named(pentry[i]) && !strncasecmp(pentry[i].szName, a_szResourceName, OS_RESOURCE_NAMESIZE))
        {
            iRecord = i;
            break;
        }
    }
    if (iRecord >= 0)
    {
        if (a_u64Size)
        {
            pentry[iRecord].u64Size = a_u64Size;
        }
        else
        {
            pentry[iRecord].szName[0] = 0;
            pentry[iRecord].i64Offset = 0;
            pentry[iRecord].u64Size = 0;
        }
    }
    else if (a_u64Size)
    {
        for (int i = LASTRECORD; i >= FIRSTRECORD && iRecord < 0; i--)
        {
            if (!Named(pentry[i]))
            {
                iRecord = i;
            }
        }
        if (iRecord < 0)
        {
            Release();
            OSLOG(1, "Update ran out of room in the footer...");
            return OS_STS_OVERFLOW;
        }
        memset(pentry[iRecord].szName, 0, sizeof(pentry[iRecord].szName));
        memcpy(pentry[iRecord].szName, a_szResourceName, strlen(a_szResourceName));
        pentry[iRecord].u64Size = a_u64Size;
        pentry[iRecord].i64Offset = 0;
        pentry[iRecord].u64Flags = 0;
    }

    // The new area: the named records packed at the end of the table in their
    // order, their bytes in table order from offset 0, then the footer.
    uint64_t u64Sum = 0;
    int iNamed = 0;
    for (int i = 0; i <= LASTRECORD; i++)
    {
        if (Named(pentry[i]))
        {
            u64Sum += pentry[i].u64Size;
            iNamed++;
        }
    }
    if (iNamed > LASTRECORD)
    {
        Release();
        OSLOG(1, "Update ran out of room in the footer...");
        return OS_STS_OVERFLOW;
    }
    std::string strArea;
    if (u64Sum)
    {
        OsResourceFooter footerNew;
        memset(&footerNew, 0, sizeof(footerNew));
        OsResourceFooterEntry &trailerNew = footerNew.aosresourcefooterentry[OS_RESOURCE_FOOTERTRAILER];
        trailerNew = pentry[OS_RESOURCE_FOOTERTRAILER];
        trailerNew.u64Flags |= OS_RESOURCE_FLAG_RELATIVE;
        trailerNew.u64Size = u64Sum + OS_RESOURCE_FOOTERSIZE;
        int iTo = LASTRECORD;
        int aiFrom[OS_RESOURCE_FOOTERRECORDS];
        for (int i = LASTRECORD; i >= 0; i--)
        {
            if (Named(pentry[i]))
            {
                aiFrom[iTo] = i;
                footerNew.aosresourcefooterentry[iTo--] = pentry[i];
            }
        }
        try
        {
            strArea.reserve(u64Sum + OS_RESOURCE_FOOTERSIZE);
        }
        catch (...)
        {
            Release();
            OSLOG(1, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        uint64_t u64Offset = 0;
        for (int i = iTo + 1; i <= LASTRECORD; i++)
        {
            OsResourceFooterEntry &entry = footerNew.aosresourcefooterentry[i];
            entry.i64Offset = (int64_t)u64Offset;
            if (aiFrom[i] == iRecord)
            {
                strArea.append(static_cast<const char *>(a_pvData), (size_t)a_u64Size);
            }
            else
            {
                uint64_t u64At = 0;
                if (!OldBytes(pentryOld[aiFrom[i]], blOldRelative, u64AreaStart, u64AreaSize - OS_RESOURCE_FOOTERSIZE, &u64At))
                {
                    Release();
                    OSLOG(1, "LoadFooter failed: %d", (int)OS_STS_FAILURE);
                    return OS_STS_FAILURE;
                }
                strArea.append(reinterpret_cast<const char *>(pu8Area) + u64At, (size_t)entry.u64Size);
            }
            u64Offset += entry.u64Size;
        }
        // File offsets in place of area offsets: the area starts where the
        // old one did (or at the end of a file that had none).
        if (a_blAbsolute)
        {
            const uint64_t u64Base = (blHadArea && !blInSection) ? u64AreaStart : strFile.size();
            for (int i = iTo + 1; i <= LASTRECORD; i++)
            {
                footerNew.aosresourcefooterentry[i].i64Offset += (int64_t)u64Base;
            }
            trailerNew.u64Flags &= ~OS_RESOURCE_FLAG_RELATIVE;
            trailerNew.u64Size = 0;
        }
        strArea.append(reinterpret_cast<const char *>(&footerNew), sizeof(footerNew));
    }
    Release();

    if (blHadArea && !blInSection)
    {
        OSLOG(4, "Update>>> truncating <%s> %d %d==%d", szPath, (int)u64AreaStart, (int)u64AreaEnd, (int)strFile.size());
        strFile.resize((size_t)u64AreaStart);
    }
    if (!strArea.empty())
    {
        OSLOG(4, "Update>>> appending to the binary (old style)");
        strFile += strArea;
    }
    if (!ReplaceWhole(szPath, strFile))
    {
        OSLOG(1, "OsFileWriteFile failed...<%s>", szPath);
        return OS_STS_FAILURE;
    }
    // The object holds nothing of the old file.
    Close();
    FindClose();
    return OS_STS_SUCCESS;
}

EOSSTS COsResource::Extract(const char *a_szModule, const char *a_szResourceName, const char *a_szOutput, bool a_blNotWindows, int32_t a_i32Type)
{
    if (!m_posresourceimpl)
    {
        OSLOG(64, "m_posresourceimpl is null...");
        return OS_STS_FAILURE;
    }
    if (!a_szResourceName || !a_szOutput || !a_szOutput[0])
    {
        OSLOG(1, "Extract>>> bad argument...");
        return OS_STS_BADARG;
    }
    if (strncasecmp(a_szResourceName, "VERSION", 7) != 0)
    {
        EOSSTS eossts = Open(a_szModule, a_szResourceName, a_i32Type);
        if (eossts != OS_STS_SUCCESS)
        {
            Close();
            return eossts;
        }
        eossts = OsFileWriteFile(a_szOutput, GetData(), false, false, -1, GetSize(), false);
        Close();
        return eossts;
    }
    uint64_t u64Buffer = 65535;
    uint64_t u64Size = 0;
    char *pch = static_cast<char *>(OSMEMALLOC(u64Buffer + 1, "Extract"));
    if (!pch)
    {
        OSLOG(1, "Alloc failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = Update(a_szModule, a_szResourceName, a_i32Type, u64Buffer, pch, a_blNotWindows, &u64Size);
    if (eossts == OS_STS_OVERFLOW)
    {
        OSLOG(4, "Buffer not big enough <%d> <%d>", (int)u64Buffer, (int)u64Size);
        OSMEMFREE(pch);
        u64Buffer = u64Size;
        pch = static_cast<char *>(OSMEMALLOC(u64Buffer + 1, "Extract"));
        if (!pch)
        {
            OSLOG(1, "Alloc failed...");
            return OS_STS_FAILURE;
        }
        eossts = Update(a_szModule, a_szResourceName, a_i32Type, u64Buffer, pch, a_blNotWindows, &u64Size);
    }
    if (eossts == OS_STS_NODATA && !strcasecmp(a_szResourceName, "VERSION"))
    {
        char szVersion[32];
        eossts = OsResourceGetVersion(a_szModule, szVersion, sizeof(szVersion), a_blNotWindows);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = StrVersionConvert(pch, u64Buffer, false, szVersion);
            u64Size = strlen(pch);
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSMEMFREE(pch);
        return eossts;
    }
    eossts = OsFileWriteFile(a_szOutput, pch, false, false, -1, u64Size, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Write failed...<%s>", a_szOutput);
    }
    OSMEMFREE(pch);
    return eossts;
}
