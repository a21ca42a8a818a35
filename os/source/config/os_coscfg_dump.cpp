// The configuration dump: one text file with the environment, the machine facts,
// the values of the store and its folder, file, logging and brand members.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"

// The process environment, an array of "NAME=value" strings closed by a null pointer; Dump walks
// it to that null.
extern char **environ;

namespace
{
// The current UTC time as 17 digits: year to milliseconds.
void CfgUtcDigits(char *a_szText, size_t a_sizetText)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmUtc;
    gmtime_r(&ts.tv_sec, &tmUtc);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero-padded fields make
    // the names sort by time; 42,000,000 nanoseconds become "042".
    SStrPrintf(a_szText, a_sizetText, "%04d%02d%02d%02d%02d%02d%03d", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1, tmUtc.tm_mday,
               tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec, (int)(ts.tv_nsec / 1000000));
}

void CfgWrite(FILE *a_pfile, const char *a_szText)
{
    // Written as plain bytes and not as a format, so a percent sign in a value comes out
    // unchanged.
    fwrite(a_szText, 1, strlen(a_szText), a_pfile);
}

// One "%-48s <%s>" line of the value sections, formatted in 1,024 bytes; a value
// too long for the line is written cut rather than left out.
void CfgWriteValue(FILE *a_pfile, const char *a_szName, const char *a_szValue)
{
    char szName[48];
    OsCfgCopyCut(szName, sizeof(szName), a_szName);
    char szLine[1024];
    // A negative result means that the line did not fit. The second try limits the value to 960
    // bytes: 48 for the name, 2 for " <", 960, 3 for the end and the terminator make 1,014 of the
    // 1,024.
    if (SStrPrintf(szLine, sizeof(szLine), "%-48s <%s>\r\n", szName, a_szValue) < 0)
    {
        SStrPrintf(szLine, sizeof(szLine), "%-48s <%.960s>\r\n", szName, a_szValue);
    }
    CfgWrite(a_pfile, szLine);
}

// Returns either the table's own name or a_szScratch with the id in hexadecimal, so the result has
// to be used before the scratch buffer is written again. With duplicate ids the first row wins.
const char *CfgTagName(uint32_t a_u32Tag, char *a_szScratch, size_t a_sizetScratch)
{
    for (const OsCfgTableEntry *p = g_aoscfgtableentryTag; p->szName; p++)
    {
        if (p->u32Id == a_u32Tag)
        {
            return p->szName;
        }
    }
    SStrPrintf(a_szScratch, a_sizetScratch, "0x%06x", a_u32Tag);
    return a_szScratch;
}

const char *CfgProgramName(const OsCfgTableEntry *a_poscfgtableentry, uint32_t a_u32Id)
{
    // Accepts a null table and then finds nothing. The ids compared are the full ones,
    // OS_CFG_PROGRAMID_END included; on null the caller prints a number instead.
    for (const OsCfgTableEntry *p = a_poscfgtableentry; p && p->szName; p++)
    {
        if (p->u32Id == a_u32Id)
        {
            return p->szName;
        }
    }
    return nullptr;
}
} // namespace

// Opens the file first and then writes it section by section, reading values through Get as any
// other caller would. The file is replaced, not appended to, when the name is the same as before.
EOSSTS COsCfgImpl::Dump(const char *a_szFolder)
{
    // In any log state other than 0 nothing is written, and the caller still gets success.
    if (OsLogGetState() != 0)
    {
        return OS_STS_SUCCESS;
    }

    char szPath[OS_CFG_PATHSIZE];
    // A null folder means the configured log directory. An empty string is not null and is taken
    // as given.
    OsCfgPathCopy(szPath, sizeof(szPath), a_szFolder ? a_szFolder : Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY));
    EOSSTS eossts = OsCfgCreateDirectory(szPath);
    // A folder that already exists is the normal case and not an error.
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILE_EXISTS)
    {
        OSLOG(1, "Error creating...<%s>", szPath);
        return OS_STS_FILE_CANNOTCREATE;
    }
    OsCfgPathAppend(szPath, sizeof(szPath), "vploscfg");
    // The two utility entities put the model directory's name into the file name, so dumps for
    // different models don't overwrite each other: model "abc" gives vploscfg_abc.txt, the other
    // entities vploscfg.txt.
    if (m_eoscfgentity == OS_CFGENTITY_UTILITY || m_eoscfgentity == OS_CFGENTITY_APPUTILITY)
    {
        SStrCat(szPath, sizeof(szPath), "_");
        SStrCat(szPath, sizeof(szPath), Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORYREAL));
    }
    SStrCat(szPath, sizeof(szPath), ".txt");
    char szOsCfgDir[1024];
    OsCfgGetEnv("VPL_OSCFGDIR", "", sizeof(szOsCfgDir), szOsCfgDir, false);
    // VPL_OSCFGDIR replaces the whole path built above, not just its folder. The time in the name
    // keeps successive dumps side by side; this folder is not created here.
    if (szOsCfgDir[0])
    {
        char szTime[32];
        CfgUtcDigits(szTime, sizeof(szTime));
        SStrPrintf(szPath, sizeof(szPath), "%s/vploscfg_%s.txt", szOsCfgDir, szTime);
    }

    // The file holds the whole environment: only its owner may read it, also
    // when an earlier dump left it with wider rights. An older, longer dump is
    // cut at the end of this one.
    int iFd = szPath[0] ? open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    // The mode given to open applies only to a file it creates, so the rights of an existing one
    // are set here, before the first byte is written.
    if (iFd >= 0 && fchmod(iFd, 0600) != 0)
    {
        close(iFd);
        iFd = -1;
    }
    // From here on a successful stream owns the descriptor, and fclose closes both.
    FILE *pfile = iFd >= 0 ? fdopen(iFd, "wb") : nullptr;
    if (!pfile)
    {
        // Reached with an open descriptor only when fdopen failed; no stream owns it then, so it
        // is closed by hand.
        if (iFd >= 0)
        {
            close(iFd);
        }
        OSLOG(1, "Error creating...<%s>", szPath);
        errno = 0;
        return OS_STS_FILE_CANNOTCREATE;
    }

    CfgWrite(pfile, "\r\n*** Environmentals ***************************************\r\n\r\n");
    // Without an environment the dump ends after its first heading, and the caller gets a failure
    // although the file exists.
    if (!environ)
    {
        fclose(pfile);
        return OS_STS_FAILURE;
    }
    for (char **ppsz = environ; *ppsz; ppsz++)
    {
        // At most 8,191 bytes of an entry, cut where a character starts.
        size_t sizet = strnlen(*ppsz, 8191);
        // A byte other than the terminator at this place means that the entry was cut.
        if ((*ppsz)[sizet])
        {
            // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at
            // offset 8,190, offset 8,191 holds such a byte; the loop steps back once and 8,190
            // bytes are written.
            while (sizet > 0 && ((unsigned char)(*ppsz)[sizet] & 0xC0) == 0x80)
            {
                sizet--;
            }
        }
        fwrite(*ppsz, 1, sizet, pfile);
        CfgWrite(pfile, "\r\n");
    }

    CfgWrite(pfile, "\r\n*** CFG Info *********************************************\r\n\r\n");
    fprintf(pfile, "OS_CFGINFO_OS_BUILDSTRING.............%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_OS_NAMESTRING..............%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_OS_NAMERAWSTRING...........%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_NAMERAWSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_OS_VERSIONSTRING...........%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_OS_KERNELVERSIONSTRING.....%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_OS_USERNAME................%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false));
    // Each row pairs a format with the fact to fetch. The loop passes one unsigned long long, so a
    // new row must hold exactly one %llu.
    const struct
    {
        const char *szFormat;
        EOSCFGINFO eoscfginfo;
    } amemory[] = {
        {"OS_CFGINFO_MEM_TOTALPHYSICAL..........%llu\r\n", OS_CFGINFO_MEM_TOTALPHYSICAL},
        {"OS_CFGINFO_MEM_AVAILABLEPHYSICAL......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPHYSICAL},
        {"OS_CFGINFO_MEM_TOTALVIRTUAL...........%llu\r\n", OS_CFGINFO_MEM_TOTALVIRTUAL},
        {"OS_CFGINFO_MEM_AVAILABLEVIRTUAL.......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEVIRTUAL},
        {"OS_CFGINFO_MEM_TOTALPAGEFILE..........%llu\r\n", OS_CFGINFO_MEM_TOTALPAGEFILE},
        {"OS_CFGINFO_MEM_AVAILABLEPAGEFILE......%llu\r\n", OS_CFGINFO_MEM_AVAILABLEPAGEFILE},
    };
    for (const auto &memory : amemory)
    {
        fprintf(pfile, memory.szFormat, (unsigned long long)COsCfg::InfoGetLongLong(memory.eoscfginfo, 0, false));
    }
    fprintf(pfile, "OS_CFGINFO_MEM_LOAD...................%lu\r\n", (unsigned long)COsCfg::InfoGetLong(OS_CFGINFO_MEM_LOAD, 0, false));
    // As above, but the loop passes one int, so each format here needs exactly one %d.
    const struct
    {
        const char *szFormat;
        EOSCFGINFO eoscfginfo;
    } anumber[] = {
        {"OS_CFGINFO_CPU_CACHESIZE..............%d\r\n", OS_CFGINFO_CPU_CACHESIZE},
        {"OS_CFGINFO_CPU_FAMILY.................%d\r\n", OS_CFGINFO_CPU_FAMILY},
        {"OS_CFGINFO_CPU_IS_3DNOW...............%d\r\n", OS_CFGINFO_CPU_IS_3DNOW},
        {"OS_CFGINFO_CPU_IS_FPU.................%d\r\n", OS_CFGINFO_CPU_IS_FPU},
        {"OS_CFGINFO_CPU_IS_HYPERTHREADING......%d\r\n", OS_CFGINFO_CPU_IS_HYPERTHREADING},
        {"OS_CFGINFO_CPU_IS_MMX.................%d\r\n", OS_CFGINFO_CPU_IS_MMX},
        {"OS_CFGINFO_CPU_IS_POPCNT..............%d\r\n", OS_CFGINFO_CPU_IS_POPCNT},
        {"OS_CFGINFO_CPU_IS_SSE.................%d\r\n", OS_CFGINFO_CPU_IS_SSE},
        {"OS_CFGINFO_CPU_IS_SSE2................%d\r\n", OS_CFGINFO_CPU_IS_SSE2},
        {"OS_CFGINFO_CPU_IS_SSE3................%d\r\n", OS_CFGINFO_CPU_IS_SSE3},
        {"OS_CFGINFO_CPU_IS_SSE41...............%d\r\n", OS_CFGINFO_CPU_IS_SSE41},
        {"OS_CFGINFO_CPU_IS_SSE42...............%d\r\n", OS_CFGINFO_CPU_IS_SSE42},
        {"OS_CFGINFO_CPU_IS_SSE4A...............%d\r\n", OS_CFGINFO_CPU_IS_SSE4A},
        {"OS_CFGINFO_CPU_LEVEL..................%d\r\n", OS_CFGINFO_CPU_LEVEL},
        {"OS_CFGINFO_CPU_MACHINEBITS............%d\r\n", OS_CFGINFO_CPU_MACHINEBITS},
        {"OS_CFGINFO_CPU_MHZ....................%d\r\n", OS_CFGINFO_CPU_MHZ},
        {"OS_CFGINFO_CPU_MODEL..................%d\r\n", OS_CFGINFO_CPU_MODEL},
    };
    for (const auto &number : anumber)
    {
        fprintf(pfile, number.szFormat, (int)COsCfg::InfoGetLong(number.eoscfginfo, 0, false));
    }
    fprintf(pfile, "OS_CFGINFO_CPU_MODELSTRING............%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_CPU_PROCESSBITS............%d\r\n", (int)COsCfg::InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false));
    fprintf(pfile, "OS_CFGINFO_CPU_STEPPING...............%d\r\n", (int)COsCfg::InfoGetLong(OS_CFGINFO_CPU_STEPPING, 0, false));
    fprintf(pfile, "OS_CFGINFO_CPU_TOTAL..................%d\r\n", (int)COsCfg::InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, false));
    fprintf(pfile, "OS_CFGINFO_CPU_VENDORSTRING...........%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, false));
    fprintf(pfile, "OS_CFGINFO_CPU_HYPERVENDORSTRING......%s\r\n", COsCfg::InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, false));

    // Shared by the value sections below. Each name made in it is written out before the next one
    // replaces it.
    char szScratch[64];
    CfgWrite(pfile, "\r\n*** OS Library Items *************************************\r\n");
    CfgWrite(pfile, "\r\nOS_CFGSECTION_MAIN\r\n");
    // The last tag is named here and not taken from the table, so a tag with a higher id appears
    // only if this limit is moved. Ids without a row show as hexadecimal numbers.
    for (uint32_t u32Tag = 1; u32Tag <= OS_CFGTAG_PDFRASTERPFXFILE03; u32Tag++)
    {
        CfgWriteValue(pfile, CfgTagName(u32Tag, szScratch, sizeof(szScratch)), Get(OS_CFGSECTION_MAIN, u32Tag));
    }
    CfgWrite(pfile, "\r\n");
    CfgWrite(pfile, "OS_CFGSECTION_SUPPORTEDSIZES");
    CfgWrite(pfile, "\r\n");
    for (uint32_t u32Tag = OS_CFGTAG_N00; u32Tag <= OS_CFGTAG_N50; u32Tag++)
    {
        // The name comes from the distance to OS_CFGTAG_N00, so the ids must be consecutive: seven
        // above it prints "N07".
        SStrPrintf(szScratch, sizeof(szScratch), "N%02u", u32Tag - OS_CFGTAG_N00);
        CfgWriteValue(pfile, szScratch, Get(OS_CFGSECTION_SUPPORTEDSIZES, u32Tag));
    }
    CfgWrite(pfile, "\r\n");
    CfgWrite(pfile, "OS_CFGSECTION_VPL_ALL");
    CfgWrite(pfile, "\r\n");
    for (uint32_t u32Tag = OS_CFGTAG_JPEGQUANTIZATION_Y_00; u32Tag <= OS_CFGTAG_JPEGQUANTIZATION_CBCR_100; u32Tag++)
    {
        // Luma and chroma ids alternate in steps of 5. Offset 7 gives 7 / 2 * 5 = 15 and is odd,
        // so it is CBCR_15; the last one, offset 41, gives CBCR_100. The integer division has to
        // come before the multiplication.
        uint32_t u32Step = (u32Tag - OS_CFGTAG_JPEGQUANTIZATION_Y_00) / 2 * 5;
        bool blChroma = (u32Tag - OS_CFGTAG_JPEGQUANTIZATION_Y_00) % 2;
        SStrPrintf(szScratch, sizeof(szScratch), "OS_CFGTAG_JPEGQUANTIZATION_%s_%02u", blChroma ? "CBCR" : "Y", u32Step);
        CfgWriteValue(pfile, szScratch, Get(OS_CFGSECTION_VPL_ALL, u32Tag));
    }

    if (!m_pszProgramValue)
    {
        CfgWrite(pfile, "\r\n*** There are no local items ************************\r\n");
    }
    else
    {
        CfgWrite(pfile, "\r\n*** Local Items *************************************\r\n");
        // Starts at 1, as slot 0 stands for OS_CFG_PROGRAMID_END itself. SetProgramTables made the
        // size one larger than the row count, so 3 sections give a size of 4 and the numbers 1 to
        // 3.
        for (uint32_t k = 1; k < m_u32ProgramSections; k++)
        {
            const char *szSection = CfgProgramName(m_poscfgtableentrySection, OS_CFG_PROGRAMID_END + k);
            char szLine[1024];
            if (szSection)
            {
                SStrPrintf(szLine, sizeof(szLine), "\r\n[%s]\r\n", szSection);
            }
            else
            {
                // The number shown is the distance from OS_CFG_PROGRAMID_END and not the full id,
                // here and for the tags below.
                SStrPrintf(szLine, sizeof(szLine), "\r\n[0x%06x]\r\n", k);
            }
            CfgWrite(pfile, szLine);
            for (uint32_t m = 1; m < m_u32ProgramTags; m++)
            {
                const char *szTag = CfgProgramName(m_poscfgtableentryTag, OS_CFG_PROGRAMID_END + m);
                if (!szTag)
                {
                    SStrPrintf(szScratch, sizeof(szScratch), "0x%06x", m);
                    szTag = szScratch;
                }
                // Get needs the full ids, so the base is added to both numbers again.
                CfgWriteValue(pfile, szTag, Get(OS_CFG_PROGRAMID_END + k, OS_CFG_PROGRAMID_END + m));
            }
        }
    }

    CfgWrite(pfile, "\r\n*** Directories *************************************\r\n");
    CfgWrite(pfile, "\r\n");
    CfgWrite(pfile, "---\r\n");
// Makes a row from a member's name as text and the member itself, so the printed name follows a
// renaming.
#define CFG_MEMBER(member) {#member, member}
    // The rows point into this object and copy nothing, so the loop below prints the values as
    // they are then. A pair of null pointers stands for a separator line; a member added to the
    // class has to be entered here to be dumped.
    const struct
    {
        const char *szName;
        const char *szValue;
    } amember[] = {
        CFG_MEMBER(m_szSystemDirectory), CFG_MEMBER(m_szHomeDirectory), CFG_MEMBER(m_szLibraryPath), {nullptr, nullptr},
        CFG_MEMBER(m_szLegacyRootWriteableDirectory), CFG_MEMBER(m_szLegacyRootCommonDirectory), CFG_MEMBER(m_szLegacyRootModelDirectory),
        CFG_MEMBER(m_szLegacyCommonDirectory), CFG_MEMBER(m_szLegacyDeviceDirectory), CFG_MEMBER(m_szLegacyUserDirectory), {nullptr, nullptr},
        CFG_MEMBER(m_szUserRootWriteableDirectory), CFG_MEMBER(m_szUserRootCommonDirectory), CFG_MEMBER(m_szUserRootModelDirectory), {nullptr, nullptr},
        CFG_MEMBER(m_szSharedRootWriteableDirectory), CFG_MEMBER(m_szSharedRootCommonDirectory), CFG_MEMBER(m_szSharedRootModelDirectory),
        CFG_MEMBER(m_szSharedCommonDirectory), CFG_MEMBER(m_szSharedDeviceDirectory), CFG_MEMBER(m_szSharedUserDirectory), {nullptr, nullptr},
        CFG_MEMBER(m_szRootWriteableDirectory), CFG_MEMBER(m_szRootCommonDirectory), CFG_MEMBER(m_szRootModelDirectory),
        CFG_MEMBER(m_szCommonDirectory), CFG_MEMBER(m_szUserDirectory), CFG_MEMBER(m_szDriverDirectory), CFG_MEMBER(m_szLogDirectory),
        CFG_MEMBER(m_szFwDirectory), CFG_MEMBER(m_szMartenDirectory), CFG_MEMBER(m_szUiDirectory), CFG_MEMBER(m_szTmpDirectory), {nullptr, nullptr},
        CFG_MEMBER(m_szSimulatorFilename), {nullptr, nullptr},
        CFG_MEMBER(m_szConfigFilenameConstIni), CFG_MEMBER(m_szSharedConfigFilenameConstIni), CFG_MEMBER(m_szLegacyConfigFilenameConstIni),
        CFG_MEMBER(m_szLogFilename), CFG_MEMBER(m_szGuiFilename), {nullptr, nullptr},
        CFG_MEMBER(m_szDesktopDirectory), CFG_MEMBER(m_szSharedDesktopDirectory), CFG_MEMBER(m_szMultimediaDirectory),
        CFG_MEMBER(m_szVirtualizedDirectory), {nullptr, nullptr},
        CFG_MEMBER(m_szApplication), {nullptr, nullptr},
        CFG_MEMBER(m_szFudge), CFG_MEMBER(m_szRootDirectory), CFG_MEMBER(m_szModelDirectory), CFG_MEMBER(m_szModelDirectoryReal),
        CFG_MEMBER(m_szProgramFileName), CFG_MEMBER(m_szLibraryName), CFG_MEMBER(m_szLogTimeStamp), {nullptr, nullptr},
        CFG_MEMBER(m_szTmp), CFG_MEMBER(m_szFileData), CFG_MEMBER(m_szFileDataLegacy), CFG_MEMBER(m_szUnitsBehavior), {nullptr, nullptr},
        CFG_MEMBER(m_szLogDebug), CFG_MEMBER(m_szLogFilter), CFG_MEMBER(m_szDebugDisplayLength), CFG_MEMBER(m_szForceSocketMonitorTimeout),
        CFG_MEMBER(m_szForceUsbMonitorTimeout), CFG_MEMBER(m_szUiTimeout), {nullptr, nullptr},
        CFG_MEMBER(m_szCompanyName), CFG_MEMBER(m_szCompanyNameShort), CFG_MEMBER(m_szCopyright), CFG_MEMBER(m_szProductFamily),
        CFG_MEMBER(m_szProductName), CFG_MEMBER(m_szServiceName), CFG_MEMBER(m_szDefaultLanguageOnNoMatch), {nullptr, nullptr},
    };
#undef CFG_MEMBER
    for (const auto &member : amember)
    {
        if (!member.szName)
        {
            CfgWrite(pfile, "---\r\n");
            continue;
        }
        // Goes straight to the stream and not through CfgWriteValue, so a long path is not cut at
        // the 1,024-byte line. The name is padded to 36 columns to line up the values.
        fprintf(pfile, "%-36s= <%s>\r\n", member.szName, member.szValue);
    }
    // Writes out what the stream still buffers and closes the descriptor with it, so iFd must not
    // be closed again.
    fclose(pfile);
    errno = 0;
    return OS_STS_SUCCESS;
}
