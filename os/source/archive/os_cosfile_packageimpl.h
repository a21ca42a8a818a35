// What the package, split-file and log-bundle code share inside the module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosfile_package.h"
#include "os_coslog.h"

// A stream coded from bytes in memory (handler 3), for texts that stand in for a file.
EOSSTS OsFileCompressMemory(COsFile *a_posfileDestination, uint64_t *a_pu64Appended, const char *a_szName, const uint8_t *a_pu8Data, uint64_t a_u64Size);
// Restores a stream into a_szName inside the open folder, never through a link.
EOSSTS OsFileDecompressFileAt(int a_fdFolder, const char *a_szName, uint64_t *a_pu64Restored, COsFile *a_posfileSource, OsFileProgressCallback a_pfnCallback,
                              OsFileProgress *a_posfileprogress);

// The components of a stored name below a destination ("/" and "\" both
// separate; "." and empty ones are dropped); false for a name that is
// absolute, carries a drive letter, holds ".." or a NUL.
bool OsFileSafeComponents(const uint8_t *a_pu8Name, uint32_t a_u32Length, std::vector<std::string> *a_pvecComponents, bool *a_pblFolder);
// Opens, making them when asked, the first a_sizetCount folders below
// a_fdBase, each without following a link; the last one's descriptor or -1.
int OsFileOpenFolders(int a_fdBase, const std::vector<std::string> &a_vecComponents, size_t a_sizetCount, bool a_blMake, std::string *a_pstrFirstMade);

// The text with ASCII capitals made small.
std::string OsFileLowerAscii(const char *a_sz);

// The writer's skip rules: thumbs.db, ".nolog", ".socket", the engine's
// temporary folder, and images unless asked for or under "profiles".
bool OsFilePackageSkipped(const OsFileInfo &a_osfileinfo, bool a_blIncludeImages);

// Writes entries at the end of an open package: an entry header, and for a
// file with content its stream (the open status text for one that cannot be read).
class CPackageWriter
{
public:
    CPackageWriter(COsFile *a_posfile, bool a_blIncludeImages, bool a_blRecurse, uint32_t a_u32Mode)
        : m_posfile(a_posfile), m_blIncludeImages(a_blIncludeImages), m_blRecurse(a_blRecurse), m_u32Mode(a_u32Mode), m_u64Total(0)
    {
    }

    EOSSTS Entry(const char *a_szName, const OsFileInfo *a_posfileinfo, bool a_blTopAccess, uint64_t *a_pu64Position = nullptr)
    {
        OsFilePackageEntry entry;
        memset(&entry, 0, sizeof(entry));
        if (strlen(a_szName) >= sizeof(entry.szFilename))
        {
            OSLOG(64, "buffer overflow...%u <%s>", (unsigned)strlen(a_szName), a_szName);
            return OS_STS_OVERFLOW;
        }
        SStrCpy(entry.szFilename, sizeof(entry.szFilename), a_szName);
        if (a_posfileinfo)
        {
            entry.u32OsFileType = a_posfileinfo->eosfiletype == OS_FILETYPE_FOLDER ? 1 : 2;
            entry.u32OsFileAccess = a_posfileinfo->eosfileaccess == OS_FILEACCESS_READ ? 1 : 3;
            entry.ostimerecordModified = a_posfileinfo->ostimerecordModified;
            entry.ostimerecordAccessed = a_blTopAccess ? a_posfileinfo->ostimerecordAccessed : a_posfileinfo->ostimerecordModified;
        }
        else
        {
            entry.u32OsFileType = 1;
            entry.u32OsFileAccess = 3;
            OsTimeGetLocal(&entry.ostimerecordModified);
            entry.ostimerecordAccessed = entry.ostimerecordModified;
        }
        if (a_pu64Position && m_posfile->GetFilePointer64(a_pu64Position) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        uint32_t u32Written = 0;
        if (m_posfile->Write(&entry, sizeof(entry), &u32Written) != OS_STS_SUCCESS || u32Written != sizeof(entry))
        {
            OSLOG(1, "Write failed...<%s>", a_szName);
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }

    // Pass 1 adds up the sizes; pass 2 writes the entries.
    EOSSTS Walk(const std::string &a_strPattern, const std::string &a_strPrefix, int32_t a_i32Level, bool a_blWrite)
    {
        OsFileInfo osfileinfo;
        memset(&osfileinfo, 0, sizeof(osfileinfo));
        EOSSTS eossts = OS_STS_SUCCESS;
        for (EOSSTS eosstsFind = OsFileFindFirst(a_strPattern.c_str(), &osfileinfo); eosstsFind == OS_STS_SUCCESS && eossts == OS_STS_SUCCESS;
             eosstsFind = OsFileFindNext(&osfileinfo))
        {
            if (strcmp(osfileinfo.szName, ".") == 0 || strcmp(osfileinfo.szName, "..") == 0)
            {
                continue;
            }
            if (osfileinfo.eosfiletype == OS_FILETYPE_FILE)
            {
                eossts = File(osfileinfo, a_strPrefix + "\\" + osfileinfo.szName, a_blWrite);
            }
            else if (osfileinfo.eosfiletype == OS_FILETYPE_FOLDER && m_blRecurse)
            {
                if (a_i32Level + 1 >= 32)
                {
                    OSLOG(1, "Directory depth overflow...<%s> %d", a_strPattern.c_str(), 32);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                const std::string strPrefix = a_strPrefix + "\\" + osfileinfo.szName;
                if (a_blWrite)
                {
                    eossts = Entry(strPrefix.c_str(), &osfileinfo, false);
                }
                if (eossts == OS_STS_SUCCESS)
                {
                    eossts = Walk(std::string(osfileinfo.szFullPath) + "/*", strPrefix, a_i32Level + 1, a_blWrite);
                }
                // The folder once more after its content, so that its times are set last.
                if (eossts == OS_STS_SUCCESS && a_blWrite)
                {
                    eossts = Entry(strPrefix.c_str(), &osfileinfo, false);
                }
            }
        }
        OsFileFindClose(&osfileinfo);
        return eossts;
    }

    EOSSTS File(const OsFileInfo &a_osfileinfo, const std::string &a_strName, bool a_blWrite, bool a_blSkipRules = true)
    {
        if (a_blSkipRules && OsFilePackageSkipped(a_osfileinfo, m_blIncludeImages))
        {
            return OS_STS_SUCCESS;
        }
        // A file that cannot be read is packaged as the text of its open status.
        COsFile osfile;
        const EOSSTS eosstsOpen = osfile.Open(a_osfileinfo.szFullPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
        uint64_t u64Size = 0;
        char szProxy[64] = "";
        if (eosstsOpen == OS_STS_SUCCESS)
        {
            osfile.Size64(&u64Size);
            osfile.Close();
        }
        else
        {
            SStrPrintf(szProxy, sizeof(szProxy), "Unable to package file: eossts=0x%x\r\n", (unsigned)eosstsOpen);
            u64Size = strlen(szProxy);
        }
        if (!a_blWrite)
        {
            m_u64Total += u64Size;
            return OS_STS_SUCCESS;
        }
        const std::string &strName = a_strName;
        OsFileInfo osfileinfo = a_osfileinfo;
        osfileinfo.eosfiletype = OS_FILETYPE_FILE;
        uint64_t u64Position = 0;
        EOSSTS eossts = Entry(strName.c_str(), &osfileinfo, false, &u64Position);
        if (eossts != OS_STS_SUCCESS || u64Size == 0)
        {
            return eossts;
        }
        uint64_t u64Appended = 0;
        // With a progress record the split writer reports (and may be
        // cancelled) inside the file, and counts the file done itself.
        uint64_t u64Weight = m_u64Weight;
        m_blCounted = !szProxy[0] && m_pfnCallback && m_posfileprogress;
        eossts = szProxy[0] ? OsFileCompressMemory(m_posfile, &u64Appended, a_osfileinfo.szFullPath, (const uint8_t *)szProxy, u64Size)
                            : OsFileCompressFile(m_posfile, &u64Appended, a_osfileinfo.szFullPath, m_u32Mode, m_blCounted ? m_pfnCallback : nullptr,
                                                 m_blCounted ? m_posfileprogress : nullptr, m_blCounted ? &u64Weight : nullptr);
        if (eossts == OS_STS_CANCEL)
        {
            OSLOG(4, "Compress cancelled...<%s>", a_osfileinfo.szFullPath);
            return eossts;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "Compress failed...<%s>", a_osfileinfo.szFullPath);
            return eossts;
        }
        uint32_t u32Written = 0;
        if (m_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, (int64_t)u64Position) != OS_STS_SUCCESS ||
            m_posfile->Write(&u64Appended, 8, &u32Written) != OS_STS_SUCCESS || u32Written != 8 ||
            m_posfile->SetFilePointer64(OS_FILEPOINTER_END, 0) != OS_STS_SUCCESS)
        {
            OSLOG(1, "SetFilePointer64 failed...<%s>", a_osfileinfo.szFullPath);
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }

    COsFile *m_posfile;
    bool m_blIncludeImages;
    bool m_blRecurse;
    uint32_t m_u32Mode;
    uint64_t m_u64Total;
    // Progress for the file's data: the callback, its record, the bytes the
    // file counts for, and whether the last File call counted it done.
    OsFileProgressCallback m_pfnCallback = nullptr;
    OsFileProgress *m_posfileprogress = nullptr;
    uint64_t m_u64Weight = 0;
    bool m_blCounted = false;
};

