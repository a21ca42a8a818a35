/*
 * Joins the program's arguments into one text, parses that text into the batch record and the mode
 * flags, and reports the final exit code. BuildCommandLine quotes arguments the way the tokenizer
 * unquotes them, so the two must change together. CheckCommandLine and the tokenizer share one
 * file-level cursor, which allows only one parse at a time. Each pass of the parse takes an option
 * and, where it has one, its value, and stops at the first refusal.
 */
#include "commandline.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "appdata.h"
#include "batchsettings.h"
#include "langmsg.h"
#include "os_coslocale.h"
#include "os_coslog.h"

bool g_bUnattended = false;
bool g_bUninstall = false;
int32_t g_lUninstallMode = 0;
int32_t g_lForcedShow = FORCEDSHOW_MINIMIZED;

namespace
{
#define COMMANDLINE_SIZE 8192

// Exit-time destruction after every later global, as the record's owner expects.
CBatchSettings s_batchsettingsCommandLine;
OSWCHAR s_wszCommandLine[COMMANDLINE_SIZE];

// The tokenizer's position in the text being parsed.
const OSWCHAR *s_pwszNext = nullptr;

// Only the space character separates tokens. The terminator is not a blank, so the cursor cannot
// run past the end of the text.
void SkipBlanks()
{
    while (*s_pwszNext == u' ')
    {
        s_pwszNext++;
    }
}

// Takes the next token; stores it as UTF-8 when a destination is given, and
// clears the validity flag when it is empty or does not fit.
void CheckCommandLineToken(char *a_szDestination, uint64_t a_u64Size, bool *a_pbValid, const char *a_szOption)
{
    const OSWCHAR *pwszStart = s_pwszNext;
    const OSWCHAR *pwszEnd = nullptr;
    if (*s_pwszNext == u'"')
    {
        const OSWCHAR *pwszQuote = s_pwszNext + 1;
        while (*pwszQuote && *pwszQuote != u'"')
        {
            pwszQuote++;
        }
        if (*pwszQuote)
        {
            // The token is the text between the quotes and the cursor moves past the closing one:
            // "a b" -oc yields a b and leaves the cursor on the blank before -oc.
            pwszStart = s_pwszNext + 1;
            pwszEnd = pwszQuote;
            s_pwszNext = pwszQuote + 1;
        }
        else
        {
            // Without a closing quote the token keeps its opening one.
            pwszEnd = pwszQuote;
            s_pwszNext = pwszQuote;
        }
    }
    else
    {
        while (*s_pwszNext && *s_pwszNext != u' ')
        {
            s_pwszNext++;
        }
        pwszEnd = s_pwszNext;
    }
    // Leaves the cursor on the next token or on the terminator. The scan above relies on this,
    // since it would read a leading blank as an empty token.
    SkipBlanks();
    const uint64_t u64Length = (uint64_t)(pwszEnd - pwszStart);
    bool blRoom = true;
    if (a_szDestination && a_u64Size)
    {
        // Equality is refused too, because the terminator needs a place: a 16-byte destination
        // refuses 16 characters.
        if (u64Length >= a_u64Size)
        {
            TellOperator("CheckCommandLine: no room for data for %s", a_szOption);
            blRoom = false;
        }
        // Converted within the destination in any case; a text that does not
        // fit leaves it empty.
        OSWCHAR wszToken[COMMANDLINE_SIZE];
        // The parse reads the caller's text and not the stored copy, so a token may be longer than
        // this buffer; the copy stops at 8191 units to keep room for the terminator.
        const uint64_t u64Copy = u64Length < COMMANDLINE_SIZE - 1 ? u64Length : COMMANDLINE_SIZE - 1;
        memcpy(wszToken, pwszStart, u64Copy * sizeof(OSWCHAR));
        wszToken[u64Copy] = 0;
        a_szDestination[0] = 0;
        CopyUtf8FromUnicode(a_szDestination, (int32_t)a_u64Size, wszToken, -1);
    }
    if (a_pbValid)
    {
        // The flag is only ever cleared here, so an earlier refusal stands. A quoted empty value
        // counts as no data, just like the end of the text.
        if (u64Length == 0)
        {
            TellOperator("CheckCommandLine: no data given for %s", a_szOption);
            *a_pbValid = false;
        }
        else if (!blRoom)
        {
            *a_pbValid = false;
        }
    }
}

void OnBrokenPipe(int) {}

// Sets the values that hold when no option replaces them: prefix "img", first number 1 and nine
// counter digits. They must follow Clear, which zeroes these fields.
void PrepareRecord(CBatchSettings *a_pbatchsettings)
{
    a_pbatchsettings->ReleaseXmlSettings();
    a_pbatchsettings->Clear();
    SStrCpy(a_pbatchsettings->m_szFilePrefix, sizeof(a_pbatchsettings->m_szFilePrefix), "img");
    a_pbatchsettings->m_lStartingValue = 1;
    a_pbatchsettings->m_lCounterDigits = 9;
}
} // namespace

CBatchSettings *GetCommandLineSettings()
{
    return &s_batchsettingsCommandLine;
}

const OSWCHAR *GetCommandLineText()
{
    return s_wszCommandLine;
}

void ResetCommandLine()
{
    g_bUnattended = false;
    SetLanguageUnattended(false);
    g_bUninstall = false;
    g_lUninstallMode = 0;
    g_lForcedShow = FORCEDSHOW_MINIMIZED;
    s_wszCommandLine[0] = 0;
    PrepareRecord(&s_batchsettingsCommandLine);
    // PrepareRecord leaves the parse defaults behind, while the state before parsing is all zero,
    // so these three are taken back.
    s_batchsettingsCommandLine.m_szFilePrefix[0] = 0;
    s_batchsettingsCommandLine.m_lStartingValue = 0;
    s_batchsettingsCommandLine.m_lCounterDigits = 0;
}

bool CheckCommandLine(const OSWCHAR *a_wszText)
{
    const OSWCHAR *wszText = a_wszText ? a_wszText : u"";
    // A caller may hand back the pointer from GetCommandLineText; the text is then in place
    // already and is not copied onto itself.
    if (wszText != s_wszCommandLine)
    {
        SWcsCpy(s_wszCommandLine, COMMANDLINE_SIZE, wszText);
    }
    // An empty text is accepted before the record is prepared, so the record and the flags keep
    // whatever they held.
    if (!wszText[0])
    {
        OSLOG(4, "CheckCommandLine: nothing supplied");
        return true;
    }
    // One UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for two
    // units, so three bytes per unit are enough for a text that fits the stored copy.
    char szText[COMMANDLINE_SIZE * 3];
    CopyUtf8FromUnicode(szText, (int32_t)sizeof(szText), wszText, -1);
    OSLOG(4, "CheckCommandLine: %s", szText);

    CBatchSettings *pbatchsettings = &s_batchsettingsCommandLine;
    PrepareRecord(pbatchsettings);

    bool blValid = true;
    bool blBatchOption = false;
    bool blF = false;
    char szToken[512];
    s_pwszNext = wszText;
    SkipBlanks();
    // No validity flag is passed for option names, because running out of them is the normal end
    // of the loop and not an error.
    CheckCommandLineToken(szToken, sizeof(szToken), nullptr, "command");
    while (szToken[0] && blValid)
    {
        if (!strcasecmp(szToken, "-sf"))
        {
            CheckCommandLineToken(pbatchsettings->m_szSourceFolder, sizeof(pbatchsettings->m_szSourceFolder), &blValid, "-sf");
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-df"))
        {
            CheckCommandLineToken(pbatchsettings->m_szDestinationFolder, sizeof(pbatchsettings->m_szDestinationFolder), &blValid, "-df");
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-fp"))
        {
            CheckCommandLineToken(pbatchsettings->m_szFilePrefix, sizeof(pbatchsettings->m_szFilePrefix), &blValid, "-fp");
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-fs"))
        {
            char szValue[512];
            CheckCommandLineToken(szValue, sizeof(szValue), &blValid, "-fs");
            if (blValid)
            {
                // Parsed wider than the field, so the range test sees the value before it is
                // narrowed. Text without a leading number gives 0 and fails the lower bound; a
                // number too large for long long is clamped by strtoll and fails the upper one.
                // The largest value allowed has nine digits, as many as the counter set in
                // PrepareRecord.
                const long long llValue = strtoll(szValue, nullptr, 10);
                if (llValue < 1 || llValue > 999999999)
                {
                    TellOperator("CheckCommandLine: data out of range for %s", "-fs");
                    pbatchsettings->m_lStartingValue = 1;
                    blValid = false;
                }
                else
                {
                    pbatchsettings->m_lStartingValue = (int32_t)llValue;
                }
            }
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-oa"))
        {
            pbatchsettings->m_bAdobeRgb = 1;
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-oc"))
        {
            pbatchsettings->m_bCompressed = 1;
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-wh"))
        {
            g_lForcedShow = FORCEDSHOW_HIDDEN;
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-wm"))
        {
            g_lForcedShow = FORCEDSHOW_MINIMIZED;
            blBatchOption = true;
        }
        else if (!strcasecmp(szToken, "-ui"))
        {
            char szValue[512];
            CheckCommandLineToken(szValue, sizeof(szValue), &blValid, "-ui");
            // Set even when the value is missing, so a refused uninstall line still counts as
            // unattended below. The empty value then gives mode 0.
            g_bUninstall = true;
            g_lForcedShow = FORCEDSHOW_HIDDEN;
            g_lUninstallMode = (int32_t)strtol(szValue, nullptr, 10);
        }
        else if (!strcasecmp(szToken, "-f"))
        {
            char szValue[512];
            CheckCommandLineToken(szValue, sizeof(szValue), &blValid, "-f");
            // The value is read only to move the cursor past it. The refusal waits until the loop
            // has ended, because its wording depends on the other options found.
            blF = true;
        }
        // Leaves before another token is taken, so options after the refused one have no effect.
        if (!blValid)
        {
            break;
        }
        CheckCommandLineToken(szToken, sizeof(szToken), nullptr, "command");
    }
    if (blF)
    {
        TellOperator((blBatchOption || g_bUninstall) ? "CheckCommandLine: incompatible settings" : "CheckCommandLine: -f not supported");
        blValid = false;
    }
    // Runs for refused lines as well: a line with a batch or uninstall option switches to
    // unattended mode even when the result is false.
    if (blBatchOption || g_bUninstall)
    {
        g_bUnattended = true;
        SetLanguageUnattended(true);
    }
    return blValid;
}

bool BuildCommandLine(int a_iArgc, const char *const *a_aszArgv, OSWCHAR *a_wszText, uint64_t a_u64Size)
{
    if (!a_wszText || a_u64Size == 0)
    {
        return false;
    }
    // Every refusal from here on leaves the caller with an empty text, since the result is copied
    // only at the very end.
    a_wszText[0] = 0;
    std::u16string str;
    for (int i = 1; i < a_iArgc; i++)
    {
        const char *szArg = a_aszArgv[i] ? a_aszArgv[i] : "";
        // An empty argument would vanish between two blanks, so it is passed as a pair of quotes.
        // A tab needs none, because the tokenizer splits at spaces only.
        const bool blBlank = strchr(szArg, ' ') != nullptr || !szArg[0];
        // Inside quotes a double quote would end the token; at the start of a
        // bare token it would open one that swallows the arguments after it.
        if (strchr(szArg, '"') && (blBlank || szArg[0] == '"'))
        {
            TellOperator("CheckCommandLine: argument %d holds a double quote that cannot be passed", i);
            return false;
        }
        // UTF-8 never takes fewer bytes than UTF-16 takes units, so the byte length plus the spare
        // holds the converted text and its terminator.
        std::u16string strArg(strlen(szArg) + 4, u'\0');
        if (szArg[0] && CopyStringFromUtf8(strArg.data(), (int32_t)strArg.size(), szArg) <= 0)
        {
            TellOperator("CheckCommandLine: argument %d is not UTF-8 text", i);
            return false;
        }
        // Cuts off the unused zeros, which would otherwise end the joined text after this
        // argument.
        strArg.resize(std::char_traits<char16_t>::length(strArg.c_str()));
        if (!str.empty())
        {
            str += u' ';
        }
        if (blBlank)
        {
            str += u'"';
            str += strArg;
            str += u'"';
        }
        else
        {
            str += strArg;
        }
    }
    // The terminator needs one unit, so a buffer of 100 takes at most 99 characters.
    if (str.size() >= a_u64Size)
    {
        TellOperator("CheckCommandLine: the command line is longer than %llu characters", (unsigned long long)(a_u64Size - 1));
        return false;
    }
    memcpy(a_wszText, str.c_str(), (str.size() + 1) * sizeof(OSWCHAR));
    return true;
}

// The system keeps only the low 8 bits of a status, so code 256 passed on unchanged would read as
// success; here it gives 102. Negative codes give 1, and codes from 15600 up share 255. The result
// cannot be turned back into the code, since 107 stands for 107 itself and for 700 to 799.
int ExitStatusFromCode(int32_t a_i32Code)
{
    if (a_i32Code >= 0 && a_i32Code <= 255)
    {
        return a_i32Code;
    }
    if (a_i32Code < 0)
    {
        return 1;
    }
    const int32_t i32Hundreds = a_i32Code / 100;
    return i32Hundreds <= 155 ? 100 + i32Hundreds : 255;
}

int WriteExitReport(int32_t a_i32Code)
{
    // The process status carries 8 bits: the full code goes to standard error
    // (the log has it from the moment it was recorded).
    const int iStatus = ExitStatusFromCode(a_i32Code);
    const std::string strReport = GetExitReport();
    // Each pass handles one line and steps over its newline. A last line without a newline ends at
    // the text's end, and the step past it stops the loop.
    for (size_t sizetLine = 0; sizetLine < strReport.size();)
    {
        size_t sizetEnd = strReport.find('\n', sizetLine);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = strReport.size();
        }
        // Blank lines in the report are skipped, so no bare program prefix is printed.
        if (sizetEnd > sizetLine)
        {
            fprintf(stderr, "vellum: %.*s\n", (int)(sizetEnd - sizetLine), strReport.c_str() + sizetLine);
        }
        sizetLine = sizetEnd + 1;
    }
    if (a_i32Code != 0)
    {
        fprintf(stderr, "vellum: exit code %d (process status %d)\n", (int)a_i32Code, iStatus);
    }
    return iStatus;
}

void KeepBrokenPipeFromEndingRun()
{
    struct sigaction sigactionNow = {};
    // The first call passes no new action and only reads the present one. SA_SIGINFO is tested
    // before sa_handler, because with that flag the handler is held in sa_sigaction instead.
    if (sigaction(SIGPIPE, nullptr, &sigactionNow) != 0 || (sigactionNow.sa_flags & SA_SIGINFO) || sigactionNow.sa_handler != SIG_DFL)
    {
        return;
    }
    // The kernel sends it to the thread that wrote, whose write then answers
    // EPIPE; with SA_RESTART no other call of that thread is cut short.
    struct sigaction sigactionPipe = {};
    sigactionPipe.sa_handler = OnBrokenPipe;
    sigemptyset(&sigactionPipe.sa_mask);
    sigactionPipe.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sigactionPipe, nullptr);
}
