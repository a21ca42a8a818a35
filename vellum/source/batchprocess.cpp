#include "batchprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "appdata.h"
#include "imagequeuesave.h"
#include "os_cosfile.h"
#include "os_cosimage.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "xmlsettings.h"

namespace
{
const char *s_szListFile = "_files.txt";
const char *s_szSettingsFile = "_settings.xml";
const uint64_t s_u64NameMax = 64;
// A piece of an image on its way into the block: small enough to stay in the
// processor's cache between its read and its write.
const uint64_t s_u64Piece = 256 * 1024;

// The text after the list's last whole line as a cut leaves a line being
// written: part of a name, perhaps its CR, perhaps zeros where the line's
// bytes never reached the disk, and no longer than a whole line. The number
// of bytes before the zeros, without a CR, is the part of the name.
bool IsCutLine(const char *a_pchTail, uint64_t a_u64Tail, uint64_t *a_pu64Part)
{
    if (a_u64Tail == 0 || a_u64Tail > s_u64NameMax + 1)
    {
        return false;
    }
    uint64_t u64Text = 0;
    while (u64Text < a_u64Tail && a_pchTail[u64Text] != 0)
    {
        u64Text++;
    }
    for (uint64_t u64 = u64Text; u64 < a_u64Tail; u64++)
    {
        if (a_pchTail[u64] != 0)
        {
            return false;
        }
    }
    if (u64Text > 0 && a_pchTail[u64Text - 1] == '\r')
    {
        u64Text--;
    }
    if (u64Text >= s_u64NameMax)
    {
        return false;
    }
    for (uint64_t u64 = 0; u64 < u64Text; u64++)
    {
        const unsigned char uc = (unsigned char)a_pchTail[u64];
        if (uc < 0x20 || uc == 0x7f || uc == '/' || uc == '\\' || uc == ':')
        {
            return false;
        }
    }
    *a_pu64Part = u64Text;
    return true;
}

// Why a file could not be read, as the system says it now: the error of its
// open or of its first read; 0 when both work. A pipe at its name is not
// waited on.
int ReadErrno(const char *a_szPath)
{
    const int iFile = open(a_szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (iFile < 0)
    {
        return errno;
    }
    char ch = 0;
    const int iErrno = read(iFile, &ch, 1) < 0 ? errno : 0;
    close(iFile);
    return iErrno;
}

// Names every image of the folder that no whole line of its list names: a
// page whose image and report were saved while its line was cut or lost.
// The number named.
int32_t ReportUnlisted(const char *a_szFolder, const std::unordered_set<std::string_view> &a_setsvListed, bool a_blCut)
{
    char szPattern[600];
    OsFilePathCopy(szPattern, sizeof(szPattern), a_szFolder);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*.*");
    int32_t i32Named = 0;
    OsFileInfo osfileinfo = {};
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS; eossts = OsFileFindNext(&osfileinfo))
    {
        const std::string_view svName(osfileinfo.szName);
        // Hidden names are a writer's files in the making, never a page.
        if (osfileinfo.eosfiletype != OS_FILETYPE_FILE || svName.empty() || svName[0] == '.' ||
            !(svName.ends_with(".tif") || svName.ends_with(".jpg")) || a_setsvListed.count(svName))
        {
            continue;
        }
        TellOperator("left out of the batch: %s (%s)", osfileinfo.szFullPath,
                      a_blCut ? "no whole line of _files.txt names it: its last line is cut" : "no line of _files.txt names it");
        i32Named++;
    }
    OsFileFindClose(&osfileinfo);
    return i32Named;
}
} // namespace

CBatchProcess::CBatchProcess()
{
    memset(m_szDestFolder, 0, sizeof(m_szDestFolder));
    m_posimageWriter = nullptr;
    memset(m_szPath, 0, sizeof(m_szPath));
    m_szList = nullptr;
    m_szCurrent = nullptr;
    memset(m_szSourceFolder, 0, sizeof(m_szSourceFolder));
    memset(m_szTransferFolder, 0, sizeof(m_szTransferFolder));
    m_posimageReader = nullptr;
    memset(m_szReadPath, 0, sizeof(m_szReadPath));
    memset(m_szReadReport, 0, sizeof(m_szReadReport));
    m_pu8Piece = nullptr;
    m_iList = -1;
    m_u64ListLength = 0;
    m_u64ListTail = 0;
    m_i32Kept = 0;
    m_iSaveErrno = 0;
    memset(m_szLeftBehind, 0, sizeof(m_szLeftBehind));
    m_blLeftBehindRemoved = false;
    memset(m_szCutLine, 0, sizeof(m_szCutLine));
    m_blListKept = false;
    m_blSettingsKept = false;
    m_i32LeftOut = 0;
    m_i32SidesPerSheet = 1;
    m_u32ReadFault = 0;
    memset(m_szReadFault, 0, sizeof(m_szReadFault));
    m_iReadErrno = 0;
}

CBatchProcess::~CBatchProcess()
{
    OsMemDelete(m_posimageReader);
    OsMemDelete(m_posimageWriter);
    CloseList();
    FreeList();
    if (m_pu8Piece)
    {
        free(m_pu8Piece);
    }
}

void CBatchProcess::FreeList()
{
    if (m_szList)
    {
        OsMemFree(m_szList, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        m_szList = nullptr;
    }
    m_szCurrent = nullptr;
}

void CBatchProcess::EndRead()
{
    FreeList();
}

uint32_t CBatchProcess::GetReadFault(char *a_szFile, uint64_t a_u64File) const
{
    if (a_szFile && a_u64File)
    {
        SStrCpy(a_szFile, a_u64File, m_u32ReadFault ? m_szReadFault : "");
    }
    return m_u32ReadFault;
}

int CBatchProcess::GetReadErrno() const
{
    return m_u32ReadFault ? m_iReadErrno : 0;
}

bool CBatchProcess::GetListName(int32_t a_i32Line, char *a_szName, uint64_t a_u64Name) const
{
    if (!a_szName || a_u64Name == 0 || a_i32Line < 1 || !m_szSourceFolder[0])
    {
        return false;
    }
    a_szName[0] = 0;
    char szPath[512];
    OsFilePathCopy(szPath, sizeof(szPath), m_szSourceFolder);
    OsFilePathAppend(szPath, sizeof(szPath), s_szListFile);
    char *szList = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(szPath, &szList, true, 0, &u64Size, -1) != OS_STS_SUCCESS || !szList)
    {
        return false;
    }
    bool blFound = false;
    const char *psz = szList;
    for (int32_t i32Line = 1; *psz; i32Line++)
    {
        const char *pszEnd = strstr(psz, "\r\n");
        if (!pszEnd)
        {
            break;
        }
        if (i32Line == a_i32Line)
        {
            const uint64_t u64Length = (uint64_t)(pszEnd - psz);
            if (u64Length < a_u64Name)
            {
                memcpy(a_szName, psz, u64Length);
                a_szName[u64Length] = 0;
                blFound = true;
            }
            break;
        }
        psz = pszEnd + 2;
    }
    OsMemFree(szList, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    return blFound;
}

void CBatchProcess::ClearReadFault()
{
    m_u32ReadFault = 0;
    m_szReadFault[0] = 0;
    m_iReadErrno = 0;
}

void CBatchProcess::NoteReadFault(uint32_t a_u32TextId, const char *a_szFile, int a_iErrno)
{
    m_u32ReadFault = a_u32TextId;
    SStrCpy(m_szReadFault, sizeof(m_szReadFault), a_szFile ? a_szFile : m_szReadPath);
    m_iReadErrno = a_iErrno;
}

void CBatchProcess::NoteListFault(uint32_t a_u32TextId, int32_t a_i32Line, const char *a_szName)
{
    char szList[512];
    OsFilePathCopy(szList, sizeof(szList), m_szSourceFolder);
    OsFilePathAppend(szList, sizeof(szList), s_szListFile);
    char szWhere[sizeof(m_szReadFault)];
    if (a_szName)
    {
        SStrPrintf(szWhere, sizeof(szWhere), "%s (%s, line %d)", a_szName, szList, (int)a_i32Line);
    }
    else
    {
        SStrPrintf(szWhere, sizeof(szWhere), "%s, line %d,", szList, (int)a_i32Line);
    }
    NoteReadFault(a_u32TextId, szWhere);
}

void CBatchProcess::NoteUnreadable()
{
    // A plain file given as the source folder: no name in it can be read.
    struct stat st;
    if (stat(m_szSourceFolder, &st) == 0 && !S_ISDIR(st.st_mode))
    {
        NoteReadFault(1883, m_szSourceFolder);
        return;
    }
    NoteReadFault(1882, m_szReadPath, ReadErrno(m_szReadPath));
}

int32_t CBatchProcess::SideOfLetters(const char *a_szLetters, uint64_t a_u64Length)
{
    auto letter = [](char a_c) { return a_c >= 'A' && a_c <= 'Z' ? a_c - 'A' + 1 : 0; };
    if (a_u64Length == 1 && a_szLetters[0] != 'X')
    {
        return letter(a_szLetters[0]);
    }
    if (a_u64Length == 2 && letter(a_szLetters[0]) && letter(a_szLetters[1]))
    {
        return letter(a_szLetters[0]) * 26 + letter(a_szLetters[1]);
    }
    return 0;
}

void CBatchProcess::LettersOfSide(uint32_t a_u32, char *a_sz, uint64_t a_u64Size)
{
    if (a_u32 == 0)
    {
        SStrCpy(a_sz, a_u64Size, "X");
    }
    else if (a_u32 <= 26)
    {
        SStrPrintf(a_sz, a_u64Size, "%c", (char)('A' + a_u32 - 1));
    }
    else if (a_u32 <= 702)
    {
        SStrPrintf(a_sz, a_u64Size, "%c%c", (char)('A' + (a_u32 - 1) / 26 - 1), (char)('A' + (a_u32 - 1) % 26));
    }
    else
    {
        // Beyond two letters the number itself keeps the names apart.
        SStrPrintf(a_sz, a_u64Size, "N%u", a_u32);
    }
}

bool CBatchProcess::IsPlainFileName(const char *a_szName, uint64_t a_u64Length)
{
    if (!a_szName || a_u64Length == 0 || a_u64Length >= s_u64NameMax)
    {
        return false;
    }
    if ((a_u64Length == 1 && a_szName[0] == '.') || (a_u64Length == 2 && a_szName[0] == '.' && a_szName[1] == '.'))
    {
        return false;
    }
    for (uint64_t u64 = 0; u64 < a_u64Length; u64++)
    {
        const unsigned char uc = (unsigned char)a_szName[u64];
        if (uc < 0x20 || uc == 0x7f || uc == '/' || uc == '\\' || uc == ':')
        {
            return false;
        }
    }
    return true;
}

int CBatchProcess::StartSave(const char *a_szDestFolder, CXmlSettings *a_pxmlsettings)
{
    // A list an earlier batch left open is closed as it was.
    CloseList();
    m_u64ListLength = 0;
    m_u64ListTail = 0;
    m_i32Kept = 0;
    m_iSaveErrno = 0;
    ClearSaveReport();
    OsFilePathCopy(m_szDestFolder, sizeof(m_szDestFolder), a_szDestFolder ? a_szDestFolder : "");
    if (!m_posimageWriter)
    {
        m_posimageWriter = OsMemNew(COsImage);
        if (!m_posimageWriter)
        {
            OSLOG(1, "unable to get memory for image");
            return 3;
        }
    }
    OsFilePathCopy(m_szPath, sizeof(m_szPath), m_szDestFolder);
    OsFilePathAppend(m_szPath, sizeof(m_szPath), s_szSettingsFile);
    errno = 0;
    if (!a_pxmlsettings || !a_pxmlsettings->WriteSettingsFile(m_szPath))
    {
        m_iSaveErrno = errno ? errno : EIO;
        OSLOG(1, "unable to write: %s", m_szPath);
        return 4;
    }
    // The list is made new and empty now and kept open: each image adds its
    // line through this handle, so a file or link put at its name later is
    // never written through.
    OsFilePathCopy(m_szPath, sizeof(m_szPath), m_szDestFolder);
    OsFilePathAppend(m_szPath, sizeof(m_szPath), s_szListFile);
    bool blRemoved = true;
    m_iList = open(m_szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
    if (m_iList < 0)
    {
        m_iSaveErrno = errno ? errno : EIO;
        OSLOG(1, "Open failed (%d): %s", m_iSaveErrno, m_szPath);
        OSLOG(1, "unable to write: %s", m_szPath);
    }
    else
    {
        // Both names are on the disk before the first page is: a folder
        // whose pages survive a power cut has its settings and its list.
        errno = 0;
        if (!QueueSyncFolder(m_szDestFolder))
        {
            m_iSaveErrno = errno ? errno : EIO;
            OSLOG(1, "unable to write: %s", m_szDestFolder);
            // The list is empty and goes now: its close loses nothing.
            close(m_iList);
            m_iList = -1;
            blRemoved = RemoveSaved(s_szListFile);
        }
    }
    if (m_iList < 0)
    {
        // The batch is refused at its start: it leaves no file behind. What
        // the disk does not let go keeps the folder from a batch (it is no
        // longer empty), and the refusal says so. A failed sync here is
        // logged: the files it may bring back after a power cut make the
        // folder's next batch refused as not empty, never mixed with them.
        m_blListKept = !blRemoved;
        m_blSettingsKept = !RemoveSaved(s_szSettingsFile);
        QueueSyncFolder(m_szDestFolder);
        return 4;
    }
    OSLOG(4, "batch - save started");
    return 0;
}

bool CBatchProcess::SaveImage(const char *a_szReport, char *a_szOutput, uint64_t a_u64Output, int *a_piErrno)
{
    int iErrno = 0;
    if (!a_piErrno)
    {
        a_piErrno = &iErrno;
    }
    *a_piErrno = 0;
    char szValue[512] = {};
    if (!a_szReport || !a_szOutput || !COsXml::GetTagValue(a_szReport, "<imagefilename>", "</imagefilename>", szValue, sizeof(szValue), true, false))
    {
        OSLOG(1, "update to save: %s", "no image name");
        return false;
    }
    const char *pszPart = strrchr(szValue, '/');
    pszPart = pszPart ? pszPart + 1 : szValue;
    // The name is the file's name in the batch folder and a line of the list:
    // it must stay a plain name there.
    if (strlen(pszPart) > 56 || !IsPlainFileName(pszPart, strlen(pszPart)))
    {
        OSLOG(1, "update to save: %s", szValue);
        return false;
    }
    char szName[s_u64NameMax];
    SStrCpy(szName, sizeof(szName), pszPart);
    char szMode[64] = {};
    COsXml::GetTagValue(a_szReport, "<compressionmode>", "</compressionmode>", szMode, sizeof(szMode), true, false);
    SStrCat(szName, sizeof(szName), strstr(szMode, "jpeg") ? ".jpg" : ".tif");
    OsFilePathCopy(a_szOutput, a_u64Output, m_szDestFolder);
    OsFilePathAppend(a_szOutput, a_u64Output, szName);
    if (!m_posimageWriter)
    {
        OSLOG(1, "update to save: %s", a_szOutput);
        return false;
    }
    const EOSSTS eossts = QueueWriteImageFile(m_posimageWriter, a_szOutput, a_szReport, a_piErrno);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "update to save (%d): %s", (int)eossts, a_szOutput);
        return false;
    }
    // From here on a failed step takes the page back out: the folder holds
    // a page whole (image, report, line) or not at all.
    char szReportName[s_u64NameMax + 8];
    SStrPrintf(szReportName, sizeof(szReportName), "%s.xml", szName);
    char szLine[s_u64NameMax + 8];
    SStrPrintf(szLine, sizeof(szLine), "%s\r\n", szName);
    if (!WriteNewFile(szReportName, a_szReport, a_piErrno))
    {
        OSLOG(1, "unable to save <reportimage>");
        TakeBack(szName, false, nullptr);
        return false;
    }
    // The image and its report are named on the disk before the list names
    // them: a list that survives a power cut names only files that do.
    errno = 0;
    if (!QueueSyncFolder(m_szDestFolder))
    {
        *a_piErrno = errno ? errno : EIO;
        OSLOG(1, "unable to save file name");
        TakeBack(szName, true, nullptr);
        return false;
    }
    if (!AppendListLine(szLine, a_piErrno))
    {
        OSLOG(1, "unable to save file name");
        TakeBack(szName, true, szLine);
        return false;
    }
    m_u64ListLength += strlen(szLine);
    m_i32Kept++;
    OSLOG(4, "batch - saved: %s", szName);
    return true;
}

bool CBatchProcess::WriteNewFile(const char *a_szFile, const char *a_szText, int *a_piErrno)
{
    // The image's report beside its image, written whole and named as a new
    // file: no file or link found at its name is written through or
    // replaced, and the name never holds a partial report.
    OsFilePathCopy(m_szPath, sizeof(m_szPath), m_szDestFolder);
    OsFilePathAppend(m_szPath, sizeof(m_szPath), a_szFile);
    return QueueWriteNewFile(m_szPath, a_szText, strlen(a_szText), a_piErrno);
}

bool CBatchProcess::RemoveSaved(const char *a_szName)
{
    char szPath[600];
    OsFilePathCopy(szPath, sizeof(szPath), m_szDestFolder);
    OsFilePathAppend(szPath, sizeof(szPath), a_szName);
    if (unlink(szPath) == 0 || errno == ENOENT)
    {
        return true;
    }
    OSLOG(1, "unable to remove (%d): %s", errno, szPath);
    return false;
}

void CBatchProcess::TakeBack(const char *a_szName, bool a_blReport, const char *a_szLine)
{
    // The list first: a line that may stay, in the list as it is or as a
    // power cut leaves it, names a page whole in the folder only while its
    // files stay too, so they are kept with it. A line of which nothing went
    // into the list needs no cut.
    bool blBack = true;
    if (a_szLine && m_u64ListTail > 0)
    {
        if (m_iList < 0 || ftruncate(m_iList, (off_t)m_u64ListLength) != 0)
        {
            OSLOG(1, "unable to cut the list back to its last whole line (%d): %s", errno, s_szListFile);
            blBack = false;
            // The part of the line that went in stays as the list's last
            // line, to leave out with the page. A line short of its LF alone
            // ends in the page's name and CR: the page's leave-out takes it.
            const uint64_t u64Line = strlen(a_szLine);
            if (m_u64ListTail + 1 < u64Line)
            {
                const uint64_t u64Cut = std::min<uint64_t>(m_u64ListTail, sizeof(m_szCutLine) - 1);
                memcpy(m_szCutLine, a_szLine, u64Cut);
                m_szCutLine[u64Cut] = 0;
                OSLOG(1, "the list ends in a cut line: %s", m_szCutLine);
            }
        }
        else if (!QueueSyncFileData(m_iList))
        {
            // The cut may not be on the disk: after a power cut the list can
            // name the page again. Its files stay with it, and the page is
            // one to leave out: the folder never holds a line without its
            // page, whichever list the disk keeps.
            OSLOG(1, "the list cut back may not be on the disk (%d): %s", errno, s_szListFile);
            blBack = false;
        }
    }
    if (blBack)
    {
        char szReportName[s_u64NameMax + 8];
        SStrPrintf(szReportName, sizeof(szReportName), "%s.xml", a_szName);
        blBack = (!a_blReport || RemoveSaved(szReportName)) && RemoveSaved(a_szName);
    }
    const bool blSynced = QueueSyncFolder(m_szDestFolder);
    if (!blSynced)
    {
        OSLOG(1, "the folder may still hold on the disk what was taken back (%d): %s", errno, m_szDestFolder);
    }
    if (blBack && blSynced)
    {
        OSLOG(4, "batch - taken back: %s", a_szName);
        return;
    }
    // Removed files whose removal may not be on the disk can come back after
    // a power cut, named by no line: the page is one to leave out as well.
    SStrCpy(m_szLeftBehind, sizeof(m_szLeftBehind), a_szName);
    m_blLeftBehindRemoved = blBack;
    OSLOG(1, blBack ? "a page that failed was taken back out of the folder, but the folder may not be synced: %s/%s"
                    : "a page that failed could not be taken back out of the folder: %s/%s",
          m_szDestFolder, a_szName);
}

bool CBatchProcess::AppendListLine(const char *a_szLine, int *a_piErrno)
{
    *a_piErrno = 0;
    m_u64ListTail = 0;
    if (m_iList < 0)
    {
        *a_piErrno = EBADF;
        OSLOG(1, "Write failed (%d): %s", -1, s_szListFile);
        return false;
    }
    // A write that stops partway leaves that much of the line in the list,
    // which a failed cut-back must name.
    errno = 0;
    if (!QueueWriteAll(m_iList, a_szLine, strlen(a_szLine), &m_u64ListTail) || !QueueSyncFileData(m_iList))
    {
        *a_piErrno = errno ? errno : EIO;
        OSLOG(1, "Write failed (%d): %s", *a_piErrno, s_szListFile);
        return false;
    }
    return true;
}

void CBatchProcess::ClearSaveReport()
{
    m_szLeftBehind[0] = 0;
    m_blLeftBehindRemoved = false;
    m_szCutLine[0] = 0;
    m_blListKept = false;
    m_blSettingsKept = false;
}

bool CBatchProcess::CloseList()
{
    if (m_iList < 0)
    {
        return true;
    }
    errno = 0;
    const bool blOk = QueueSyncFileData(m_iList);
    const int iErrno = errno;
    const bool blClosed = close(m_iList) == 0;
    m_iList = -1;
    errno = blOk ? errno : iErrno;
    return blOk && blClosed;
}

bool CBatchProcess::EndSave(bool a_blEarly)
{
    if (m_iList < 0)
    {
        return true;
    }
    const bool blOk = CloseList();
    if (!a_blEarly || m_i32Kept > 0 || m_szLeftBehind[0])
    {
        return blOk;
    }
    // Nothing of a batch that ended early is in its folder: the folder is
    // made empty again, so that the batch can be fed again into it.
    const int iErrno = errno;
    m_blListKept = !RemoveSaved(s_szListFile);
    m_blSettingsKept = !RemoveSaved(s_szSettingsFile);
    const bool blEmptied = !KeptNothingButFiles();
    QueueSyncFolder(m_szDestFolder);
    OSLOG(4, blEmptied ? "batch - kept no page, the folder is empty again: %s" : "batch - kept no page, the folder keeps its files: %s", m_szDestFolder);
    errno = iErrno;
    return blEmptied || blOk;
}

bool CBatchProcess::StartRead(const char *a_szSourceFolder, CXmlSettings *a_pxmlsettings)
{
    FreeList();
    m_i32LeftOut = 0;
    m_i32SidesPerSheet = 1;
    ClearReadFault();
    OsFilePathCopy(m_szSourceFolder, sizeof(m_szSourceFolder), a_szSourceFolder ? a_szSourceFolder : "");
    if (!m_posimageReader)
    {
        m_posimageReader = OsMemNew(COsImage);
        if (!m_posimageReader)
        {
            OSLOG(1, "unable to get memory for image");
            return false;
        }
    }
    OsFilePathCopy(m_szReadPath, sizeof(m_szReadPath), m_szSourceFolder);
    OsFilePathAppend(m_szReadPath, sizeof(m_szReadPath), s_szSettingsFile);
    if (!m_szSourceFolder[0] || !a_pxmlsettings || !a_pxmlsettings->ReadSettingsFile(m_szReadPath))
    {
        OSLOG(1, "processing file failed: %s", m_szReadPath);
        // Each refusal of the folder names its cause to whoever started the batch.
        NoteUnreadable();
        return false;
    }
    OsFilePathCopy(m_szReadPath, sizeof(m_szReadPath), m_szSourceFolder);
    OsFilePathAppend(m_szReadPath, sizeof(m_szReadPath), s_szListFile);
    uint64_t u64Size = 0;
    const EOSSTS eossts = OsFileReadFile(m_szReadPath, &m_szList, true, 0, &u64Size, -1);
    if (eossts != OS_STS_SUCCESS || !m_szList)
    {
        OSLOG(1, "Read failed (%d): %s", (int)eossts, m_szReadPath);
        OSLOG(1, "processing file failed: %s", s_szListFile);
        NoteUnreadable();
        m_szList = nullptr;
        return false;
    }
    // Each line is synced before the next is written, so a scan cut short
    // (a power cut, a crash) can have damaged the last line alone: left
    // without its line end, or with zeros where its bytes never reached the
    // disk. The whole lines before it are the batch; its image is left out
    // and named. Damage anywhere else refuses the list.
    uint64_t u64Whole = strlen(m_szList);
    while (u64Whole > 0 && !(u64Whole >= 2 && m_szList[u64Whole - 2] == '\r' && m_szList[u64Whole - 1] == '\n'))
    {
        u64Whole--;
    }
    const bool blCut = u64Whole < u64Size;
    if (blCut)
    {
        uint64_t u64Part = 0;
        if (!IsCutLine(m_szList + u64Whole, u64Size - u64Whole, &u64Part))
        {
            OSLOG(1, "processing file failed: %s", s_szListFile);
            // The damage begins on the line after the whole ones.
            NoteListFault(1881, (int32_t)std::count(m_szList, m_szList + u64Whole, '\n') + 1);
            FreeList();
            return false;
        }
        char szPart[s_u64NameMax];
        memcpy(szPart, m_szList + u64Whole, u64Part);
        szPart[u64Part] = 0;
        TellOperator("the last line of %s in %s is cut (%llu bytes, \"%s\"): the scan that saved the folder was interrupted while writing it",
                      s_szListFile, m_szSourceFolder, (unsigned long long)(u64Size - u64Whole), szPart);
        m_szList[u64Whole] = 0;
    }
    // Every line is checked before any image is processed: a plain file name
    // ended by CR LF whose image and report exist in the source folder. The
    // list comes from outside, so a name that would reach another folder is
    // refused here.
    // A name listed twice would be read into two slots whose blocks are one
    // file: the first release would take the second's image away.
    std::unordered_set<std::string_view> setsvNames;
    const char *psz = m_szList;
    for (int32_t i32Line = 1; *psz; i32Line++)
    {
        const char *pszEnd = strstr(psz, "\r\n");
        if (!pszEnd)
        {
            OSLOG(1, "processing file failed: %s", s_szListFile);
            NoteListFault(1881, i32Line);
            FreeList();
            return false;
        }
        const uint64_t u64Length = (uint64_t)(pszEnd - psz);
        if (!IsPlainFileName(psz, u64Length))
        {
            // The name itself is not told: it may hold anything.
            OSLOG(1, "processing file failed: %s (not a plain file name)", s_szListFile);
            NoteListFault(1878, i32Line);
            FreeList();
            return false;
        }
        char szName[s_u64NameMax];
        memcpy(szName, psz, u64Length);
        szName[u64Length] = 0;
        if (!setsvNames.insert(std::string_view(psz, u64Length)).second)
        {
            OSLOG(1, "processing file failed: %s (%s listed twice)", s_szListFile, szName);
            NoteListFault(1880, i32Line, szName);
            FreeList();
            return false;
        }
        OsFilePathCopy(m_szReadPath, sizeof(m_szReadPath), m_szSourceFolder);
        OsFilePathAppend(m_szReadPath, sizeof(m_szReadPath), szName);
        OsFileInfo osfileinfo = {};
        if (OsFileGetFileInfo(m_szReadPath, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.eosfiletype != OS_FILETYPE_FILE)
        {
            OSLOG(1, "missing file: %s", m_szReadPath);
            NoteReadFault(1844);
            FreeList();
            return false;
        }
        SStrCat(m_szReadPath, sizeof(m_szReadPath), ".xml");
        if (OsFileGetFileInfo(m_szReadPath, &osfileinfo) != OS_STS_SUCCESS || osfileinfo.eosfiletype != OS_FILETYPE_FILE)
        {
            OSLOG(1, "missing file: %s", m_szReadPath);
            NoteReadFault(1879);
            FreeList();
            return false;
        }
        // The sheet's image: the letters between the name's first dot and
        // its extension.
        if (const char *pszDot = strchr(szName, '.'))
        {
            const char *pszExt = strrchr(szName, '.');
            const uint64_t u64Letters = pszExt > pszDot ? (uint64_t)(pszExt - pszDot - 1) : strlen(pszDot + 1);
            m_i32SidesPerSheet = std::max(m_i32SidesPerSheet, SideOfLetters(pszDot + 1, u64Letters));
        }
        psz = pszEnd + 2;
    }
    // A page whose line was cut or lost is still in the folder: it is named
    // now, and the batch that leaves it out does not end as whole.
    m_i32LeftOut = ReportUnlisted(m_szSourceFolder, setsvNames, blCut);
    if (blCut && m_i32LeftOut == 0)
    {
        m_i32LeftOut = 1;
    }
    if (!PrepareTempFolder(m_szTransferFolder, sizeof(m_szTransferFolder), true))
    {
        FreeList();
        return false;
    }
    m_szCurrent = m_szList;
    OSLOG(4, "batch - read started");
    return true;
}

bool CBatchProcess::HasNextImage() const
{
    return m_szList && m_szCurrent && *m_szCurrent;
}

int CBatchProcess::ReadNextImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, char *a_szReport, uint64_t a_u64Report)
{
    if (!m_szList || !m_szCurrent || !a_ppvImage || !a_pu32ImageSize || !a_pu32BufferSize || !a_szReport)
    {
        FreeList();
        return 1;
    }
    if (!*m_szCurrent)
    {
        FreeList();
        if (m_i32LeftOut > 0)
        {
            TellOperator("the batch of %s is not whole: %d of its images left out", m_szSourceFolder, (int)m_i32LeftOut);
            return 1;
        }
        return 2;
    }
    char *pszEnd = strstr(m_szCurrent, "\r\n");
    if (!pszEnd)
    {
        OSLOG(1, "unable to get file name");
        FreeList();
        return 1;
    }
    *pszEnd = 0;
    char szName[s_u64NameMax];
    SStrCpy(szName, sizeof(szName), m_szCurrent);
    OsFilePathCopy(m_szReadPath, sizeof(m_szReadPath), m_szSourceFolder);
    OsFilePathAppend(m_szReadPath, sizeof(m_szReadPath), szName);
    SStrCat(m_szReadPath, sizeof(m_szReadPath), ".xml");
    if (!OsFileExists(m_szReadPath))
    {
        OSLOG(1, "missing file: %s", m_szReadPath);
        NoteReadFault(1844);
        FreeList();
        return 1;
    }
    uint64_t u64Size = 0;
    memset(a_szReport, 0, a_u64Report);
    const EOSSTS eossts = OsFileReadFile(m_szReadPath, a_szReport, true, a_u64Report - 1, &u64Size, -1);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "Read failed (%d): %s", (int)eossts, m_szReadPath);
        NoteReadFault(1846);
        FreeList();
        return 1;
    }
    a_szReport[u64Size < a_u64Report ? u64Size : a_u64Report - 1] = 0;
    if (!LoadImage(szName, a_ppvImage, a_pu32ImageSize, a_pu32BufferSize, a_szReport, a_u64Report))
    {
        FreeList();
        return 1;
    }
    m_szCurrent = pszEnd + 2;
    OSLOG(4, "batch - read image");
    return 0;
}

bool CBatchProcess::GetLargestPage(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi)
{
    *a_pu64Width = 0;
    *a_pu64Height = 0;
    *a_pu32Dpi = 0;
    // The list's lines were checked when the read started: names ended by CR LF.
    for (const char *psz = m_szCurrent; psz && *psz;)
    {
        const char *pszEnd = strstr(psz, "\r\n");
        if (!pszEnd || (uint64_t)(pszEnd - psz) >= s_u64NameMax)
        {
            break;
        }
        char szName[s_u64NameMax];
        memcpy(szName, psz, (size_t)(pszEnd - psz));
        szName[pszEnd - psz] = 0;
        psz = pszEnd + 2;
        char szPath[512];
        OsFilePathCopy(szPath, sizeof(szPath), m_szSourceFolder);
        OsFilePathAppend(szPath, sizeof(szPath), szName);
        SStrCat(szPath, sizeof(szPath), ".xml");
        char szReport[4096] = {};
        uint64_t u64Size = 0;
        if (OsFileReadFile(szPath, szReport, true, sizeof(szReport) - 1, &u64Size, -1) != OS_STS_SUCCESS)
        {
            continue;
        }
        szReport[u64Size < sizeof(szReport) ? u64Size : sizeof(szReport) - 1] = 0;
        char aszValue[3][32] = {};
        if (!COsXml::GetTagValue(szReport, "<imagewidth>", "</imagewidth>", aszValue[0], sizeof(aszValue[0]), true, false) ||
            !COsXml::GetTagValue(szReport, "<imageheight>", "</imageheight>", aszValue[1], sizeof(aszValue[1]), true, false))
        {
            continue;
        }
        COsXml::GetTagValue(szReport, "<imageresolutionx>", "</imageresolutionx>", aszValue[2], sizeof(aszValue[2]), true, false);
        const uint64_t u64Width = strtoull(aszValue[0], nullptr, 10);
        const uint64_t u64Height = strtoull(aszValue[1], nullptr, 10);
        const unsigned long ulDpi = strtoul(aszValue[2], nullptr, 10);
        // The sizes a description holds: 32 bits of 1/1200 inch.
        if (u64Width > UINT32_MAX || u64Height > UINT32_MAX)
        {
            continue;
        }
        *a_pu64Width = u64Width > *a_pu64Width ? u64Width : *a_pu64Width;
        *a_pu64Height = u64Height > *a_pu64Height ? u64Height : *a_pu64Height;
        if (ulDpi <= 100000 && ulDpi > *a_pu32Dpi)
        {
            *a_pu32Dpi = (uint32_t)ulDpi;
        }
    }
    return *a_pu64Width && *a_pu64Height;
}

bool CBatchProcess::ReportMatchesImage(const char *a_szName, const char *a_szReport)
{
    // The engine takes the report's word for the bytes it is handed: a report
    // that disagrees with its image would archive a cropped page, noise or
    // the wrong colours as if all were well.
    static const char *const s_aszTag[] = {"compressionmode", "imageformat", "imagewidth", "imageheight", "imagesize", "imageresolutionx"};
    for (const char *szTag : s_aszTag)
    {
        char szOpen[40];
        char szClose[40];
        SStrPrintf(szOpen, sizeof(szOpen), "<%s>", szTag);
        SStrPrintf(szClose, sizeof(szClose), "</%s>", szTag);
        char szReport[64] = {};
        char szImage[64] = {};
        const bool blReport = COsXml::GetTagValue(a_szReport, szOpen, szClose, szReport, sizeof(szReport), true, false);
        COsXml::GetTagValue(m_szReadReport, szOpen, szClose, szImage, sizeof(szImage), true, false);
        if (!blReport || strcmp(szReport, szImage) != 0)
        {
            OSLOG(1, "report and image differ: %s is <%s> in %s.xml, <%s> in %s", szTag, blReport ? szReport : "", a_szName, szImage, a_szName);
            return false;
        }
    }
    return true;
}

// The engine and the save stage read the block through its file, so its
// pages need never be mapped here: a first touch of new mapped memory costs
// far more than the copy itself (several milliseconds an image on a virtual
// machine), while a write through the file lands in the same pages without it.
bool CBatchProcess::FillBlock(void *a_pvBlock, uint64_t a_u64Image, uint64_t *a_pu64Copied, EOSSTS *a_peossts)
{
    if (!m_pu8Piece)
    {
        m_pu8Piece = static_cast<uint8_t *>(OsMemQuickAlloc(s_u64Piece));
        if (!m_pu8Piece)
        {
            return false;
        }
    }
    *a_pu64Copied = 0;
    *a_peossts = OS_STS_SUCCESS;
    for (uint64_t k = 0; k < a_u64Image;)
    {
        const uint64_t n = (a_u64Image - k) < s_u64Piece ? (a_u64Image - k) : s_u64Piece;
        uint64_t u64Got = 0;
        *a_peossts = m_posimageReader->GetImageData(m_pu8Piece, k, n, &u64Got);
        if (*a_peossts != OS_STS_SUCCESS || u64Got == 0)
        {
            if (*a_peossts == OS_STS_SUCCESS)
            {
                *a_peossts = OS_STS_FAILURE;
            }
            return true;
        }
        const EOSSTS eosstsWrite = OsMemSharedWriteAt(a_pvBlock, k, m_pu8Piece, u64Got);
        if (eosstsWrite == OS_STS_BADARG && k == 0)
        {
            return false;
        }
        if (eosstsWrite != OS_STS_SUCCESS)
        {
            *a_peossts = OS_STS_FAILURE;
            return true;
        }
        k += u64Got;
        *a_pu64Copied = k;
    }
    return true;
}

bool CBatchProcess::LoadImage(const char *a_szName, void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, char *a_szReport,
                              uint64_t a_u64Report)
{
    if (*a_ppvImage)
    {
        OSLOG(1, "memory is no freed");
        return false;
    }
    OsFilePathCopy(m_szReadPath, sizeof(m_szReadPath), m_szSourceFolder);
    OsFilePathAppend(m_szReadPath, sizeof(m_szReadPath), a_szName);
    OsFileInfo osfileinfo = {};
    if (OsFileGetFileInfo(m_szReadPath, &osfileinfo) != OS_STS_SUCCESS)
    {
        OSLOG(1, "missing file: %s", m_szReadPath);
        NoteReadFault(1844);
        return false;
    }
    // An empty file holds no image: an input error like any other, not a
    // failure of the memory manager that opens it.
    if (osfileinfo.u64Size == 0)
    {
        OSLOG(1, "empty image file: %s", m_szReadPath);
        NoteReadFault(1845);
        return false;
    }
    EOSSTS eossts = m_posimageReader->Open(m_szReadPath, m_szReadReport, sizeof(m_szReadReport), nullptr);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "update to read image (%d): %s", (int)eossts, m_szReadPath);
        NoteReadFault(1846);
        return false;
    }
    // Many scanners send JPEGs whose JFIF segment gives no unit (or a density
    // of 0): such a file says nothing of the page's resolution, and the
    // report's is taken for it. Others give it in whole dots per centimetre
    // (118 for 300 dpi), which the file's description reads as 299: the
    // report's resolution is taken when that is what the density writes. Any
    // other resolution the file gives must agree with the report's.
    uint32_t u32Unit = 0;
    const bool blOwnResolution = m_posimageReader->GetDensity(&u32Unit, nullptr);
    char szDpi[32] = {};
    COsXml::GetTagValue(a_szReport, "<imageresolutionx>", "</imageresolutionx>", szDpi, sizeof(szDpi), true, false);
    const unsigned long ulDpi = strtoul(szDpi, nullptr, 10);
    if (ulDpi > 0 && ulDpi <= UINT32_MAX && (!blOwnResolution || (u32Unit == 2 && m_posimageReader->GetResolution() != ulDpi)))
    {
        // A density that does not write it is refused here and by the check below.
        m_posimageReader->AssumeResolution((uint32_t)ulDpi, m_szReadReport, sizeof(m_szReadReport));
    }
    if (!ReportMatchesImage(a_szName, a_szReport))
    {
        NoteReadFault(1847);
        m_posimageReader->Close(false, false, false);
        return false;
    }
    char szBlock[512];
    OsFilePathCopy(szBlock, sizeof(szBlock), m_szTransferFolder);
    OsFilePathAppend(szBlock, sizeof(szBlock), a_szName);
    char *pszDot = strrchr(szBlock, '.');
    char *pszSlash = strrchr(szBlock, '/');
    if (pszDot && (!pszSlash || pszDot > pszSlash))
    {
        *pszDot = 0;
    }
    uint64_t u64Image = 0;
    m_posimageReader->GetImageData(nullptr, 0, 0, &u64Image);
    const uint64_t u64Block = u64Image + 0x10000;
    if (u64Block > 0xffffffffull)
    {
        OSLOG(1, "OsMemSharedAlloc failed, exiting app... %ld", (long)u64Block);
        m_posimageReader->Close(false, false, false);
        return false;
    }
    errno = 0;
    void *pvBlock = OsMemSharedAlloc(OS_SHAREDALLOC_CREATETEMP, szBlock, u64Block, 0, (int64_t)u64Block, OS_SHAREDLOCK_NONE, OS_SHAREDFLAG_MAPALL, __FILE__, __LINE__,
                                     &eossts);
    if (!pvBlock)
    {
        // The block is a file of the transfer folder, under the log folder:
        // a disk there that cannot hold it is the batch's cause.
        const int iErrno = errno ? errno : EIO;
        OSLOG(1, "OsMemSharedAlloc failed, exiting app... %ld <%s> (%d, %s)", (long)u64Block, szBlock, iErrno, strerror(iErrno));
        m_posimageReader->Close(false, false, false);
        NoteReadFault(1857, m_szTransferFolder, iErrno);
        return false;
    }
    uint64_t u64Copied = 0;
    if (!FillBlock(pvBlock, u64Image, &u64Copied, &eossts))
    {
        // The block is new memory that the read fills from end to end: its
        // pages are made present in one call rather than one fault at a time.
        if (((uintptr_t)pvBlock & 4095) == 0)
        {
            madvise(pvBlock, (size_t)u64Image, MADV_POPULATE_WRITE);
        }
        eossts = m_posimageReader->GetImageData(pvBlock, 0, u64Image, &u64Copied);
    }
    m_posimageReader->Close(false, false, false);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "update to read image (%d): %s", (int)eossts, m_szReadPath);
        NoteReadFault(1846);
        OsMemFree(pvBlock, __FILE__, __LINE__, OS_MEMFLAG_VIRTUAL, true);
        return false;
    }
    *a_ppvImage = pvBlock;
    *a_pu32BufferSize = (uint32_t)u64Block;
    *a_pu32ImageSize = (uint32_t)u64Copied;
    char szCdata[600];
    SStrPrintf(szCdata, sizeof(szCdata), "<![CDATA[%s]]>", szBlock);
    COsXml::SetTagValue(a_szReport, a_u64Report, "<imagefilename>", "</imagefilename>", szCdata);
    OSLOG(4, "batch - image loaded: %s", m_szReadPath);
    return true;
}

uint64_t CBatchProcess::GetSourceFolderMax()
{
    // The longest path read is a report's: the folder, "/", the name and ".xml".
    return sizeof(m_szReadPath) - 1 - 1 - (s_u64NameMax - 1) - strlen(".xml");
}
