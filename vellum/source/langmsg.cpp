/*
 * Finds the program's texts by id in the user-interface language and puts them into buffers,
 * controls, window titles and message boxes. Lookups go through FindText, which registers the
 * string tables on first use, asks for the table of the user's language and otherwise takes the
 * window layer's own answer. The language is decided once and kept in an atomic shared by the
 * threads. Texts for controls, windows and boxes are formatted in buffers that belong to the
 * calling thread, and the unattended flag decides whether a box opens or a log line takes its
 * place.
 */
#include "langmsg.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "ui_dialog.h"
#include "ui_msgbox.h"
#include "ui_strings.h"

namespace
{
// The English (United States) table; every language's table has the same ids
// and its own language name at 1000.
const UiString s_auistringEnglish[] = {
    {1000, "en_usa"},
    {1100, "Batch"},
    {1101, "Start"},
    {1102, "Stop"},
    {1103, "Settings"},
    {1104, "Batch..."},
    {1105, "Scanners..."},
    {1106, "Display Mode"},
    {1107, "No Image"},
    {1108, "One Image"},
    {1109, "Two Images"},
    {1110, "Four Images"},
    {1111, "Eight Images"},
    {1112, "About..."},
    {1200, "Start"},
    {1201, "Stop"},
    {1202, "Batch Settings"},
    {1203, "Scanners"},
    {1204, "No Image Display Mode"},
    {1205, "One Image Display Mode"},
    {1206, "Two Images Display Mode"},
    {1207, "Four Images Display Mode"},
    {1208, "Eight Images Display Mode"},
    {1209, "About %s"},
    {1300, "Batch Settings"},
    {1301, "Source"},
    {1302, "Unprocessed images"},
    {1303, "Serial Number: %s"},
    {1304, "*** no scanner drivers found ***"},
    {1305, "*** no scanner found ***"},
    {1306, "*** no configuration package found ***"},
    {1307, "Retry"},
    {1320, "Scan Settings"},
    {1321, "Setup..."},
    {1322, "*** changed ***"},
    {1323, "*** no settings found ***"},
    {1324, "Show scanning window"},
    {1330, "Folder"},
    {1331, "Browse..."},
    {1332, "Select Source Folder"},
    {1350, "Destination"},
    {1351, "Folder"},
    {1352, "Browse..."},
    {1353, "Select Destination Folder"},
    {1360, "Output Format"},
    {1361, "ProPhoto RGB"},
    {1362, "Adobe RGB (1998)"},
    {1363, "Unprocessed"},
    {1370, "Compressed"},
    {1380, "File Name"},
    {1381, "Prefix:"},
    {1382, "Starting value:"},
    {1390, "Show these settings before starting a batch"},
    {1391, "Start"},
    {1400, "Source folder does not exists."},
    {1401, "File name prefix was not valid, so it was updated."},
    {1402, "Starting value was not valid, so it was updated."},
    {1403, "Unable to initialize TWAIN DSM."},
    {1404, "One or more settings were not valid."},
    {1405, "One or more other settings were also not valid."},
    {1406, "%s\n\nVerify your settings before you continue."},
    {1407, "Destination folder name is too long for the names of the files to be saved in it."},
    {1408, "Destination folder name is too long to be remembered: it may have at most 259 characters."},
    {1409, "Source folder name is too long to be remembered: it may have at most 259 characters."},
    {1410, "Source folder name is too long for the names of its files to be read."},
    {1411, "It may have at most %s bytes of UTF-8 (an ASCII character takes one byte, \"\xc3\xa9\" two, other characters up to four)."},
    {1412, "The folder and the file name prefix together may have at most %s bytes of UTF-8 (an ASCII character takes one byte, \"\xc3\xa9\" two, other characters up to four)."},
    {1500, "Scanners"},
    {1501, "Serial Number"},
    {1502, "Configuration Package"},
    {1503, "Installed"},
    {1504, "Install Configuration Package..."},
    {1505, "Select Configuration Package"},
    {1506, "The selected file is not a configuration package."},
    {1507, "The selected file does not exist."},
    {1508, "Unable to copy the configuration package to your computer."},
    {1509, "Scanner %s already has a configuration package installed.\n\nAre you sure you want to replace its configuration package?"},
    {1510, "Done"},
    {1600, "About %s"},
    {1602, "Version %S"},
    {1603, "3rd Party Licenses..."},
    {1650, "3rd Party Licenses"},
    {1700, "OK"},
    {1701, "Cancel"},
    {1702, "Total:"},
    {1703, "Unable to find a scanner using '%s'.\n\nDo you want to temporarily enter simulation mode?"},
    {1704, "Connecting to the scanner.\n\nThis may take a few minutes. Please wait..."},
    {1750, "Unable to display image"},
    {1751, "Unable to decompress image for display."},
    {1752, "Unable to create display window."},
    {1753, "Unable to load image or unsupported image format."},
    {1754, "Unable to ask the scanner to stop."},
    {1755, "TWAIN has thrown an exception!"},
    {1756, "No more memory available (%s).\n\nThis application will close immediately."},
    {1757, "Unable to initialize this application."},
    {1758, "You must restart this application before trying to start another batch."},
    {1800, "Unable to start the batch.\n\nMake sure the scanner is connected and available for use."},
    {1801, "Unable to start the batch.\n\nMake sure the source folder is valid."},
    {1802, "Unable to complete the batch.\n\nMake sure the scanner is still connected and the destination folder is still valid."},
    {1803, "Unable to complete the batch.\n\nMake sure the source and destination folders are still valid."},
    {1804, "Unable to start the batch.\n\nUnable to create the destination folder."},
    {1805, "Unable to start the batch.\n\nUnable to create the destination folder or it is not empty."},
    {1806, "Unable to start the batch.\n\nMake sure you have permissions to write to the detinataion folder."},
    {1807, "Unable to complete the batch.\n\nMake sure you have permissions to write to the detinataion folder."},
    {1808, "Unable to start the batch.\n\nNot enough memory available."},
    {1809, "Unable to complete the batch.\n\nNot enough memory available."},
    {1810, "Unable to start the batch.\n\nMissing the image processing component."},
    {1811, "Unable to start the batch.\n\nMissing the required ICC profile."},
    {1812, "Unable to start the batch.\n\nThere is no configuration package installed for scanner %s."},
    {1813, "Unable to start the batch.\n\nOne or more scan settings are not supported."},
    {1814, "No paper found in the scanner.\n\nPlease insert paper and rescan."},
    {1815, "A paper misfeed has occurred.\n\nPlease clear the paper path and rescan."},
    {1816, "A paper jam has occurred.\n\nPlease clear the paper path and rescan."},
    {1817, "The scanner is in use by another application or someone else.\n\nMake sure the scanner is not currently in use and try again."},
    {1818, "An unexpected error occurred while processing an image.\n\nYou must restart this application before trying to start another batch.\n\n"
           "If this problem continues to occur, work with your IT department to verify your computer is working properly prior to calling service."},
    {1820, "Unable to start the batch.\n\nThere is no room for a page in the destination folder."},
    {1821, "Unable to complete the batch.\n\nThe destination folder is full."},
    {1822, "Destination folder: %s"},
    {1823, "Reason: %s"},
    {1824, "Last file saved: %s"},
    {1825, "No file of this batch was saved."},
    {1826, "Sheet to feed next: %s (the first sheet of this batch is 1)"},
    {1830, "read-only file system"},
    {1831, "no space left on the device"},
    {1832, "permission denied"},
    {1833, "the folder is not empty"},
    {1834, "the file could not be written"},
    {1840, "The batch was stopped because the program was closed."},
    {1841, "The program was closed before every page the batch had taken was saved."},
    {1842, "Image to go on from: %s (the first image in the source folder's list is 1)"},
    {1843, "The files of this batch may not be on the disk."},
    {1844, "the image file is missing: %s"},
    {1845, "the image file is empty: %s"},
    {1846, "the image file could not be read: %s"},
    {1847, "the image's report does not match the image file: %s"},
    {1848, "Page not received: sheet %s, its front (the scanner stopped answering while sending it)"},
    {1849, "Page not received: sheet %s, its back (the scanner stopped answering while sending it)"},
    {1850, "Starting value to go on with: %s (the counter of the first page not saved)"},
    {1851, "The program was closed while the scanner was sending a page; every page it had sent before is saved."},
    {1852, "Closing once the pages taken are saved: waiting for the scanner to send a page, at most %s more seconds"},
    {1853, "Closing once the images read are saved: waiting for them to be processed, at most %s more seconds"},
    {1854, "Closing: every page of the batch is saved; waiting for the scanner to be released, at most %s more seconds"},
    {1855, "Already saved of that sheet: %s (feeding the sheet again saves this page a second time, with a later time in its name: then remove this earlier file)"},
    {1856, "Stopping: waiting for the scanner to send the sheet in it (a close waits at most %s more seconds for it)"},
    {1857, "the transfer folder could not take the image: %s"},
    {1858, "Every page of the batch is saved; waiting for the scanner to be released"},
    {1859, "The program was closed while the scanner did not answer the request to stop feeding; every page it had sent is saved."},
    {1860, "Already kept of that sheet: %s (the sheet fed again is kept whole in the new folder: leave this page out of this folder before it is processed)"},
    {1861, "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: first this folder "
           "without the pages kept of that sheet (their lines of \"_files.txt\", the images and their \".xml\" reports), with this folder's own "
           "starting value S (the counter you choose for the set's first page when this folder is the set's first, else the value an earlier message "
           "named for this folder); then the new folder with the starting value %s."},
    {1862, "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder. To process the two folders later: first this folder "
           "with this folder's own starting value S (the counter you choose for the set's first page when this folder is the set's first, else the "
           "value an earlier message named for this folder); then the new folder with the starting value %s."},
    {1863, "The program was closed while the scanner did not answer the end of a page it had sent whole; every page it had sent is saved."},
    {1864, "The program was closed while the scanner did not answer the end of the scan; every page it had sent is saved."},
    {1865, "Not taken back out of this folder: %s (a step of its save failed and the disk did not let it be removed: leave this page out of this "
           "folder before it is processed)"},
    {1866, "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder (the disk did not let this folder be emptied of "
           "this batch's \"_files.txt\" and \"_settings.xml\")."},
    {1867, "Closing after the scanner's failure: every page it sent is saved; waiting for it to answer, at most %s more seconds"},
    {1868, "No page of this batch was kept whole."},
    {1869, "Cut last line of \"_files.txt\": %s (part of that page's line, without its line end, that the disk did not let be cut off: remove this "
           "line from \"_files.txt\" before this folder is processed)"},
    {1870, "Taken back out of this folder, perhaps not on the disk: %s (a step of its save failed and the disk did not confirm the removal of its "
           "files, which a power cut may bring back: leave this page out of this folder before it is processed)"},
    {1874, "Stopping after the scanner's failure: every page it sent is saved; waiting for it to answer"},
    {1878, "%s holds a name that is not a plain file name (empty, of 64 bytes or more, \".\" or \"..\", or with a control character, \"/\", "
           "\"\\\" or \":\")"},
    {1879, "the image's report is missing: %s"},
    {1880, "an image is listed twice: %s"},
    {1881, "%s is damaged: it is not a name ended by CR LF, nor the list's last line cut short by an interrupted scan"},
    {1882, "the file could not be read: %s"},
    {1883, "the source folder is not a folder: %s"},
    {1884, "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder (the disk did not let this folder be emptied of "
           "this batch's \"_files.txt\")."},
    {1885, "To go on: feed the sheets from that sheet on as a new batch into a new, empty folder (the disk did not let this folder be emptied of "
           "this batch's \"_settings.xml\")."},
};

// The value GetLanguageTableId yields for every English variant: British 0x0809 has primary
// language 9 and is turned into 0x0409, so it finds this table too.
const uint16_t c_u16EnglishUs = 0x0409;
// Counts the terminator, so a text for a control, window or box keeps at most 499 UTF-16 units of
// its table entry. LanguageText does not pass through this buffer.
const int32_t c_i32TextUnits = 500; // the loading buffer of each operation
const uint64_t c_u64ResultSize = 4096;

// Any thread may ask for the first text. The flag lets one of them register the tables while the
// others wait until the tables are complete.
std::once_flag s_onceTables;
// 0 stands for "not decided yet"; GetUiLanguage replaces it on its first call.
std::atomic<uint16_t> s_u16UiLanguage{0};
// Atomic because the message calls read it from the pipeline's threads as well as from the
// user-interface thread.
std::atomic<bool> s_blUnattended{false};

// A further table from a file, for translators and the screenshots of a
// right-to-left language: VELLUM_STRING_TABLE=<language id>:<file>, the file
// holding "<id> <text>" lines in UTF-8 ("\n" in a text is a line break).
std::vector<std::string> s_vecstrExtra;
// The entries point at the characters held by s_vecstrExtra, so that vector must not be changed
// once AddExtraTable has set the pointers.
std::vector<UiString> s_vecuistringExtra;

// Runs once, inside AddTables. It reads the file into a local list, moves on to the two static
// vectors and registers them as one table. Without the variable, or with a file that gives no
// usable line, no table is added and the program goes on with the others.
void AddExtraTable()
{
    const char *sz = getenv("VELLUM_STRING_TABLE");
    // The first colon ends the language id, so the file's path may hold further colons:
    // "0x0401:/tmp/a:b.txt" names the file "/tmp/a:b.txt". A value without a colon is ignored.
    const char *szColon = sz ? strchr(sz, ':') : nullptr;
    if (!szColon)
    {
        return;
    }
    // Base 0 accepts both "0x0401" and "1025". The number ends at the colon, and a value that is
    // no number gives 0, which makes the loop below skip each line.
    const uint16_t u16Language = (uint16_t)strtoul(sz, nullptr, 0);
    // A file that cannot be opened needs no check of its own: the first getline fails and the list
    // stays empty.
    std::ifstream ifstream(szColon + 1);
    std::string strLine;
    std::vector<std::pair<uint32_t, std::string>> vec;
    while (std::getline(ifstream, strLine))
    {
        char *szEnd = nullptr;
        const unsigned long ulId = strtoul(strLine.c_str(), &szEnd, 10);
        // A usable line is a decimal id, one space and the text, such as "1101 Start". Blank
        // lines, remarks and lines with a tab after the id are passed over without ending the
        // reading. Further spaces after the first belong to the text.
        if (!u16Language || szEnd == strLine.c_str() || *szEnd != ' ')
        {
            continue;
        }
        std::string strText;
        for (const char *p = szEnd + 1; *p; p++)
        {
            // Only the two characters backslash and "n" are joined into a line break, and the
            // extra step skips the "n". A backslash before another character is kept as it is.
            if (p[0] == '\\' && p[1] == 'n')
            {
                strText += '\n';
                p++;
            }
            else
            {
                strText += *p;
            }
        }
        vec.push_back({(uint32_t)ulId, strText});
    }
    s_vecstrExtra.reserve(vec.size());
    for (const auto &[u32Id, str] : vec)
    {
        s_vecstrExtra.push_back(str);
        s_vecuistringExtra.push_back({u32Id, nullptr});
    }
    // The pointers are taken in a second pass, when s_vecstrExtra has its final size. A growing
    // vector moves its strings, and a short text is commonly stored inside the string object
    // itself, so a pointer taken earlier could be left dangling.
    for (size_t i = 0; i < vec.size(); i++)
    {
        s_vecuistringExtra[i].szText = s_vecstrExtra[i].c_str();
    }
    if (!s_vecuistringExtra.empty())
    {
        UiStringTableAdd(u16Language, s_vecuistringExtra.data(), s_vecuistringExtra.size());
    }
}

// Called before each lookup, so no caller has to set the tables up. After the first call only the
// once flag is checked. The English count comes from the array's size, so a new row needs no other
// change.
void AddTables()
{
    std::call_once(s_onceTables, []() {
        UiStringTableAdd(c_u16EnglishUs, s_auistringEnglish, sizeof(s_auistringEnglish) / sizeof(s_auistringEnglish[0]));
        AddExtraTable();
    });
}

} // namespace

// The low 10 bits of a Windows language id are the primary language, the bits above them the
// sub-language. Canadian French 0x0C0C (primary 0x0C, sub 3) becomes 0x040C, so all variants of a
// language share one table. A table must be registered under the id this function returns, or
// FindText will not ask for it.
uint16_t GetLanguageTableId(uint16_t a_u16Language)
{
    const uint16_t u16Primary = a_u16Language & 0x3FF;
    uint16_t u16Sub = 1;
    // Primary language 4 is Chinese, the one case with two tables. Hong Kong 0x0C04 has
    // sub-language 3 and becomes 0x0404, the traditional table; Singapore 0x1004 has sub-language
    // 4 and becomes 0x0804, the simplified one. A bare 0x0004, without a sub-language, also
    // becomes 0x0804.
    if (u16Primary == 4)
    {
        const uint16_t u16SubUser = a_u16Language >> 10;
        u16Sub = (u16SubUser == 1 || u16SubUser == 3 || u16SubUser == 5) ? 1 : 2;
    }
    return (uint16_t)((u16Sub << 10) | u16Primary);
}

namespace
{

// The single way to a text for the functions below. The result may be null when the id is unknown,
// so callers test it or pass it where null is accepted. It points at the stored text and is not
// the caller's to free or change.
const char *FindText(uint32_t a_u32Id)
{
    AddTables();
    const char *sz = UiStringFind(GetLanguageTableId(GetUiLanguage()), a_u32Id);
    return sz ? sz : UiStringLoad(a_u32Id);
}

// Loads a string into an operation's buffer of 500 UTF-16 units and formats
// it into the operation's result.
struct TextOperation
{
    OSWCHAR wszText[c_i32TextUnits];
    // Holds the text with its argument put in, at most 4095 bytes; a longer result is cut between
    // characters by FormatLanguageText.
    char szResult[c_u64ResultSize];

    // Loads the text as UTF-16, converts it to UTF-8 and puts the argument in. The returned
    // pointer is this object's own buffer, so it holds only until the same thread formats for the
    // same purpose again.
    const char *Format(uint32_t a_u32Id, const char *a_szArgument)
    {
        // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for
        // its two units. The 499 units that can be loaded need at most 1497 bytes and the
        // terminator, so the 1500 bytes suffice.
        char szText[c_i32TextUnits * 3];
        if (a_u32Id == 0)
        {
            // Id 0 asks for no table entry: the argument alone becomes the text.
            SStrCpy(szText, sizeof(szText), "%s");
        }
        else
        {
            LoadLanguageString(a_u32Id, wszText, c_i32TextUnits);
            // Terminated here because the conversion is skipped for an empty string; an unknown id
            // thus gives an empty text rather than leftover bytes.
            szText[0] = 0;
            if (wszText[0])
            {
                CopyUtf8FromUnicode(szText, sizeof(szText), wszText, -1);
            }
        }
        FormatLanguageText(szResult, sizeof(szResult), szText, a_szArgument);
        return szResult;
    }
};

// Indexes into a thread's array of buffers. TEXT_COUNT gives the array its size and must stay
// last. With a slot for each purpose, setting a control's text does not overwrite the text of a
// message formatted earlier on the same thread.
enum ETextOperation
{
    TEXT_DLGITEM,
    TEXT_WINDOW,
    TEXT_MESSAGE,
    TEXT_MESSAGEARG,
    TEXT_COUNT
};

// Each thread formats in buffers of its own, made on its first text: the
// pipeline's threads show messages while the user-interface thread sets texts.
TextOperation &Operation(ETextOperation a_etextoperation)
{
    // The array lives on the heap until its thread ends. Its contents are not initialized, which
    // is allowed because Format writes each buffer before reading it.
    thread_local std::unique_ptr<TextOperation[]> s_ptextoperation(new TextOperation[TEXT_COUNT]);
    return s_ptextoperation[a_etextoperation];
}

// Cuts UTF-8 text to a size without splitting a character.
void CopyUtf8Cut(char *a_szDst, uint64_t a_u64Size, const char *a_szSrc)
{
    // Needs a size of at least 1 and two non-null pointers; the callers see to that. The count
    // stops at the end of the text or at size - 1, which leaves a byte for the terminator.
    uint64_t u64 = 0;
    while (a_szSrc[u64] && u64 + 1 < a_u64Size)
    {
        u64++;
    }
    // Runs only when the text was cut. If the first byte left out is a continuation byte
    // (10xxxxxx), the count goes back to the lead byte of that character, which is then left out
    // as well. "a\xc3\xa9" with a size of 3 stops at 2, sees 0xA9, goes back to 1 and yields "a".
    while (u64 > 0 && a_szSrc[u64] && ((unsigned char)a_szSrc[u64] & 0xC0) == 0x80)
    {
        u64--;
    }
    memcpy(a_szDst, a_szSrc, u64);
    a_szDst[u64] = 0;
}
} // namespace

// Reads the setting anew at each call and keeps nothing, unlike GetUiLanguage. Three cases end at
// the user's own interface language: no name is configured, the locale does not know the name, or
// it has no Windows language id for it.
uint16_t GetUiLanguageFromSettings()
{
    char szName[16] = {};
    SStrCpy(szName, sizeof(szName), g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEFAULTLANGUAGE) : "");
    // Folds only A to Z, so the outcome does not depend on the C library's locale. It must come
    // before the prefix test, which compares with a small "l_": "L_FRENCH" becomes "l_french" and
    // is then looked up as "french".
    for (char *p = szName; *p; p++)
    {
        *p = (char)((*p >= 'A' && *p <= 'Z') ? *p - 'A' + 'a' : *p);
    }
    const char *szLanguage = strncmp(szName, "l_", 2) == 0 ? szName + 2 : szName;
    if (szLanguage[0])
    {
        const EOSLANGUAGE eoslanguage = GetLanguageId(g_poslocale, szLanguage);
        if (eoslanguage != OS_LANGUAGE_NONE)
        {
            const uint32_t u32LangId = GetLanguageLangId(g_poslocale, false, eoslanguage);
            if (u32LangId)
            {
                return (uint16_t)u32LangId;
            }
        }
    }
    return UiGetUserDefaultUILanguage();
}

// No lock is taken: two threads that both find 0 each make the decision and store it. Once a value
// other than 0 is stored, a later change of the setting has no effect on this run.
uint16_t GetUiLanguage()
{
    uint16_t u16 = s_u16UiLanguage.load();
    if (u16 == 0)
    {
        u16 = GetUiLanguageFromSettings();
        s_u16UiLanguage.store(u16);
    }
    return u16;
}

// Converts the whole text into a temporary buffer first and then copies what fits, since the cut
// has to look at the unit after the last one copied.
OSWCHAR *LoadLanguageString(uint32_t a_u32Id, OSWCHAR *a_wszBuffer, int32_t a_i32Count)
{
    if (!a_wszBuffer || a_i32Count <= 0)
    {
        return a_wszBuffer;
    }
    // Emptied before anything can fail, so an unknown id, a failed conversion or a lack of memory
    // leaves a terminated empty string and not the buffer's former contents.
    a_wszBuffer[0] = 0;
    const char *szText = FindText(a_u32Id);
    if (!szText || !szText[0])
    {
        return a_wszBuffer;
    }
    const int32_t i32Units = GetUtf16LengthFromUtf8(szText);
    if (i32Units <= 0)
    {
        return a_wszBuffer;
    }
    // The conversion wants a unit of room beyond the terminator.
    OSWCHAR *pwszAll = new (std::nothrow) OSWCHAR[(size_t)i32Units + 2];
    // A failed allocation counts as a missing text: the caller gets the empty string and no
    // exception.
    if (!pwszAll)
    {
        return a_wszBuffer;
    }
    if (CopyStringFromUtf8(pwszAll, i32Units + 2, szText) > 0)
    {
        int32_t i32 = 0;
        // Stops one unit before the end to keep room for the terminator. With a count of 3 and the
        // units 0061 D83D DE00, the loop copies two units; the step below then drops D83D, because
        // its second half DE00 did not fit, and the result is "a".
        while (i32 < a_i32Count - 1 && pwszAll[i32])
        {
            a_wszBuffer[i32] = pwszAll[i32];
            i32++;
        }
        // A cut never leaves half of a surrogate pair.
        if (i32 > 0 && pwszAll[i32] && a_wszBuffer[i32 - 1] >= 0xD800 && a_wszBuffer[i32 - 1] <= 0xDBFF)
        {
            i32--;
        }
        a_wszBuffer[i32] = 0;
    }
    delete[] pwszAll;
    return a_wszBuffer;
}

// The UTF-8 form needs no conversion, since the tables hold UTF-8 already: the text is copied
// straight from the table and cut between characters. A missing text gives an empty string.
char *LoadLanguageString(uint32_t a_u32Id, char *a_szBuffer, uint64_t a_u64Size)
{
    if (!a_szBuffer || a_u64Size == 0)
    {
        return a_szBuffer;
    }
    const char *szText = FindText(a_u32Id);
    CopyUtf8Cut(a_szBuffer, a_u64Size, szText ? szText : "");
    return a_szBuffer;
}

// A null argument and an empty one differ. With null the table's text is returned at its full
// length, with "%s" and "%%" still in it. With "" the placeholder is replaced by nothing and "%%"
// becomes "%".
std::string LanguageText(uint32_t a_u32Id, const char *a_szArgument)
{
    const char *szText = FindText(a_u32Id);
    if (!a_szArgument)
    {
        return szText ? szText : "";
    }
    // Limits only the form with an argument, to 2047 bytes. A missing text needs no test here, as
    // FormatLanguageText takes a null format as empty.
    char szResult[2048];
    FormatLanguageText(szResult, sizeof(szResult), szText, a_szArgument);
    return szResult;
}

// Collects the result in a string and writes to the buffer only at the end, so the format or the
// argument may lie in a_szBuffer itself.
void FormatLanguageText(char *a_szBuffer, uint64_t a_u64Size, const char *a_szFormat, const char *a_szArgument)
{
    if (!a_szBuffer || a_u64Size == 0)
    {
        return;
    }
    // Built by hand: the argument comes from outside and is never a format.
    std::string str;
    // The argument replaces the first placeholder only; a second "%s" is copied to the result as
    // it stands.
    bool blArgumentUsed = false;
    for (const char *p = a_szFormat ? a_szFormat : ""; *p; p++)
    {
        // Tested before the placeholder so that an escaped percent sign is not taken for the start
        // of one: "100%%s" gives "100%s" and leaves the argument unused. A percent sign followed
        // by anything else is copied unchanged.
        if (p[0] == '%' && p[1] == '%')
        {
            str += '%';
            p++;
        }
        else if (p[0] == '%' && (p[1] == 's' || p[1] == 'S') && !blArgumentUsed)
        {
            // Appended whole and not scanned again, so a file name with "%s" or "%%" in it appears
            // exactly as it is. A null argument leaves nothing in the placeholder's place.
            str += a_szArgument ? a_szArgument : "";
            blArgumentUsed = true;
            p++;
        }
        else
        {
            str += *p;
        }
    }
    CopyUtf8Cut(a_szBuffer, a_u64Size, str.c_str());
}

// A null dialog is allowed and changes nothing on the screen. Id 0 sets the control to the
// argument itself.
void SetLanguageDlgItemText(CDialog *a_pdialog, int a_iControlId, uint32_t a_u32Id, const char *a_szArgument)
{
    const char *szText = Operation(TEXT_DLGITEM).Format(a_u32Id, a_szArgument);
    if (a_pdialog)
    {
        a_pdialog->SetDlgItemText(a_iControlId, szText);
    }
}

// Works like SetLanguageDlgItemText but in a buffer of its own, so a title and a control's text do
// not overwrite each other.
void SetLanguageWindowText(CDialog *a_pdialog, uint32_t a_u32Id, const char *a_szArgument)
{
    const char *szText = Operation(TEXT_WINDOW).Format(a_u32Id, a_szArgument);
    if (a_pdialog)
    {
        a_pdialog->SetWindowText(szText);
    }
}

// For messages that need no answer. The flag is tested after formatting, and in an unattended run
// the function returns at once, so the calling thread does not wait for a user.
void ShowLanguageMessage(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, uint32_t a_u32Type)
{
    const char *szText = Operation(TEXT_MESSAGE).Format(a_u32Id, a_szArgument);
    if (s_blUnattended.load())
    {
        OSLOG(128, "Not showing error message id: %d", (int)a_u32Id);
        return;
    }
    MessageBox(a_pdialogOwner, szText, GetProductTitle(false), a_u32Type);
}

// Copies the formatted text into a string before adding the detail after a blank line. The detail
// is therefore neither scanned for placeholders nor bound by the size of the thread's buffer. A
// null or empty detail leaves the message as ShowLanguageMessage would show it.
void ShowLanguageMessageDetail(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, const char *a_szDetail, uint32_t a_u32Type)
{
    std::string str = Operation(TEXT_MESSAGE).Format(a_u32Id, a_szArgument);
    if (a_szDetail && a_szDetail[0])
    {
        str += "\n\n";
        str += a_szDetail;
    }
    if (s_blUnattended.load())
    {
        OSLOG(128, "Not showing error message id: %d", (int)a_u32Id);
        return;
    }
    MessageBox(a_pdialogOwner, str.c_str(), GetProductTitle(false), a_u32Type);
}

// For questions. The caller gets an answer in both modes and needs no branch of its own: the
// user's choice, or in an unattended run the one that MessageBoxDefaultAnswer derives from the box
// type.
int ShowLanguageMessageArg(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, uint32_t a_u32Type)
{
    const char *szText = Operation(TEXT_MESSAGEARG).Format(a_u32Id, a_szArgument);
    if (s_blUnattended.load())
    {
        OSLOG(1, "Skipping error message: %d", (int)a_u32Id);
        return MessageBoxDefaultAnswer(a_u32Type);
    }
    return MessageBox(a_pdialogOwner, szText, GetProductTitle(false), a_u32Type);
}

// The dialog passed in is not used. The font goes to the window layer without naming a dialog, and
// each call passes the same values, so repeated calls are harmless.
void SetDialogFonts(CDialog *)
{
    // The dialogs' font, whose average letter width and height give the
    // dialog units: DejaVu Sans 8 pt (7 x 13 base units at 96 dpi).
    UiSetDialogFont("DejaVu Sans", 8);
}

// Takes effect for messages that have not yet tested the flag; a box that is already open stays
// open.
void SetLanguageUnattended(bool a_blUnattended)
{
    s_blUnattended.store(a_blUnattended);
}

bool IsLanguageUnattended()
{
    return s_blUnattended.load();
}

// Asks the locale object and not the id kept by GetUiLanguage, so the direction and the language
// of the texts come from two separate decisions.
bool GetLanguageRightToLeft()
{
    return GetLanguageRtl(g_poslocale, nullptr);
}
