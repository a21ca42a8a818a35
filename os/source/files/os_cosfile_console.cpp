// Console conveniences of the file module: plain and coloured output, a
// prompt, typing into the terminal's input, pressing keys, raw printing and
// sound.
//
// Colours follow the console's attribute model (a foreground and a background
// of four bits each); a change is written to standard error as an ANSI
// sequence when it is a terminal, and the attributes in force at the first
// coloured print are the terminal's own, restored by a reset. Printing and
// sound run the machine's programs ("lp", a sound player) from the search path
// with an argument vector, never through a shell.
#include "os_cosfile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/uinput.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"

// Turns text with embedded escape codes into coloured terminal output, and drives the terminal, a
// virtual keyboard, a sound player and a printer client. Console text is cut at each escape, each
// piece is matched to a code that updates the shared current attributes, and the rest of the piece
// is written out. Sounds are started and left running, their process ids held in a small table
// under a spin lock and collected by later calls, while a print job is waited for. The console and
// sound methods first ask for the object's console buffer pointer and give up when it is null.
extern char **environ;

namespace
{
const uint32_t kPrintBufferSize = 8192;
const uint32_t kConsoleBufferSize = 16384;
// Foreground 7 on background 0. ApplyAttributes writes this exact value as a plain reset instead
// of as two colour numbers.
const uint16_t kDefaultAttributes = 0x07;

bool s_blConsoleStarted = false;
uint16_t s_u16Attributes = kDefaultAttributes;

// The player found for PlaySound, and the players still running.
char s_szSoundPlayer[OS_PATH_SIZE];
const uint32_t kSoundChildren = 16;
// A slot above zero holds the id of a player not yet collected; zero means free. Slots are read
// and written only under s_u64SoundLock.
pid_t s_apidSound[kSoundChildren];
OsSpinLock s_u64SoundLock = 0;

// Console colour bits (1 blue, 2 green, 4 red, 8 intensity) as an ANSI colour index.
int AnsiIndex(uint16_t a_u16Bits)
{
    // The two models order red and blue the opposite way, so bits 4 and 1 swap places while green
    // stays. Yellow, 6 (red and green), becomes 1 | 2 = 3, and blue, 1, becomes 4. Intensity is
    // left out here because the caller expresses it by its choice of base number.
    return ((a_u16Bits & 4) ? 1 : 0) | ((a_u16Bits & 2) ? 2 : 0) | ((a_u16Bits & 1) ? 4 : 0);
}

// Goes on after a short write or an interrupted one until everything is out. Any other failure
// drops the rest silently, so callers cannot tell.
void WriteAll(int a_fd, const char *a_sz, size_t a_sizet)
{
    while (a_sizet)
    {
        ssize_t i = write(a_fd, a_sz, a_sizet);
        if (i < 0 && errno == EINTR)
        {
            continue;
        }
        if (i <= 0)
        {
            return;
        }
        a_sz += i;
        a_sizet -= (size_t)i;
    }
}

void ApplyAttributes(uint16_t a_u16Attributes)
{
    // Recorded before the terminal check, so later pieces build on the right attributes even when
    // standard error is redirected and no sequence is written.
    s_u16Attributes = a_u16Attributes;
    if (!isatty(STDERR_FILENO))
    {
        return;
    }
    char sz[32];
    if (a_u16Attributes == kDefaultAttributes)
    {
        SStrCpy(sz, sizeof(sz), "\x1b[0m");
    }
    else
    {
        const uint16_t u16Fore = a_u16Attributes & 0x0F;
        const uint16_t u16Back = (a_u16Attributes >> 4) & 0x0F;
        // Foreground 7 and background 0 map to 39 and 49, the terminal's own default colours,
        // rather than to fixed white and black. Otherwise the base is 30 or 40, or 90 or 100 with
        // the intensity bit. For 0x47 the result is 39 and 40 + 1 = 41; for 0x0C the foreground is
        // 90 + 1 = 91.
        const int iFore = (u16Fore == 7) ? 39 : ((u16Fore & 8) ? 90 : 30) + AnsiIndex(u16Fore);
        const int iBack = (u16Back == 0) ? 49 : ((u16Back & 8) ? 100 : 40) + AnsiIndex(u16Back);
        // The leading 0 clears whatever was set before, so each sequence states the whole look and
        // does not depend on the previous one.
        SStrPrintf(sz, sizeof(sz), "\x1b[0;%d;%dm", iFore, iBack);
    }
    WriteAll(STDERR_FILENO, sz, strlen(sz));
}

// The attributes a piece sets and the text it prints; false for an unknown piece.
bool PieceAttributes(const char *a_szPiece, uint16_t *a_pu16Attributes, const char **a_pszText)
{
    struct Sequence
    {
        const char *sz;
        int iKind; // 0 foreground, 1 background, 2 intensity, 3 reset
        uint16_t u16Value;
    };
    // The escape character is missing from these texts because ConsolePrint splits on it and it
    // never reaches the piece. Foreground values sit in the low four bits and background values in
    // the high four.
    static const Sequence asequence[] = {
        {"[30m", 0, 8},    {"[31m", 0, 4},    {"[32m", 0, 2},    {"[33m", 0, 6},    {"[34m", 0, 1},    {"[35m", 0, 5},
        {"[36m", 0, 3},    {"[37m", 0, 7},    {"[41m", 1, 0x40}, {"[42m", 1, 0x20}, {"[43m", 1, 0x60}, {"[44m", 1, 0x10},
        {"[45m", 1, 0x50}, {"[46m", 1, 0x30}, {"[1m", 2, 8},     {"[0m", 3, 0},
    };
    for (const Sequence &seq : asequence)
    {
        const size_t sizet = strlen(seq.sz);
        if (strncmp(a_szPiece, seq.sz, sizet) != 0)
        {
            continue;
        }
        // Colour codes replace only their own half of the current value, and intensity is added to
        // it. From 0x07, "[41m" gives 0x47 and "[1m" then gives 0x4F; a following "[32m" gives
        // 0x42, which drops the intensity again since that bit belongs to the foreground half.
        const uint16_t u16Current = s_u16Attributes;
        switch (seq.iKind)
        {
        case 0: *a_pu16Attributes = (uint16_t)((u16Current & 0xF0) | seq.u16Value); break;
        case 1: *a_pu16Attributes = (uint16_t)((u16Current & 0x0F) | seq.u16Value); break;
        case 2: *a_pu16Attributes = (uint16_t)(u16Current | seq.u16Value); break;
        default: *a_pu16Attributes = kDefaultAttributes; break;
        }
        *a_pszText = a_szPiece + sizet;
        return true;
    }
    *a_pszText = a_szPiece;
    // The text is then the whole piece, so an unsupported code such as "[2J" is printed as those
    // visible characters, without its escape.
    return false;
}

// The program's full path when it is an executable file in the search path.
bool FindInPath(const char *a_szProgram, char *a_szPath, uint64_t a_u64Size)
{
    char szPath[4096];
    OsFileCfgGetEnv("PATH", szPath, sizeof(szPath), "/usr/bin:/bin");
    char *szContext = nullptr;
    for (char *sz = SStrTok(szPath, ":", &szContext); sz; sz = SStrTok(nullptr, ":", &szContext))
    {
        if (sz[0] != OS_PATH_SEPARATOR)
        {
            continue; // a relative entry would depend on the working folder
        }
        SStrPrintf(a_szPath, a_u64Size, "%s/%s", sz, a_szProgram);
        struct stat st;
        // The regular file test is needed because access with X_OK also succeeds for a folder that
        // may be searched.
        if (stat(a_szPath, &st) == 0 && S_ISREG(st.st_mode) && access(a_szPath, X_OK) == 0)
        {
            return true;
        }
    }
    // The buffer still holds the last candidate that failed. It must be emptied, because PlaySound
    // takes a non-empty s_szSoundPlayer as a player already found.
    a_szPath[0] = 0;
    return false;
}

// Collects players that have ended, so they do not stay behind as zombies and their slots can be
// used again. With a_blForget the slots of players still running are emptied too.
void ReapSoundChildren(bool a_blForget)
{
    OsSyncSpinLock(&s_u64SoundLock);
    for (uint32_t u32 = 0; u32 < kSoundChildren; u32++)
    {
        // The test for a positive id must come first, since waitpid with 0 would collect any child
        // of the process group. WNOHANG answers 0 only while the player still runs; both its id
        // and -1 (no such child) free the slot. It also never waits, which keeps the spin lock
        // short.
        if (s_apidSound[u32] > 0 && (waitpid(s_apidSound[u32], nullptr, WNOHANG) != 0 || a_blForget))
        {
            s_apidSound[u32] = 0;
        }
    }
    OsSyncSpinUnlock(&s_u64SoundLock);
}

// Sends one key change, 1 for down and 0 for up, together with the SYN_REPORT that closes the
// packet; readers of the device act on the change once that report arrives.
bool EmitKey(int a_fd, uint16_t a_u16Code, int32_t a_i32Value)
{
    struct input_event aev[2];
    memset(aev, 0, sizeof(aev));
    aev[0].type = EV_KEY;
    aev[0].code = a_u16Code;
    aev[0].value = a_i32Value;
    aev[1].type = EV_SYN;
    aev[1].code = SYN_REPORT;
    return write(a_fd, aev, sizeof(aev)) == (ssize_t)sizeof(aev);
}
} // namespace

int OsPrintf(const char *a_szFormat, ...)
{
    if (!a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int i = vprintf(a_szFormat, valist);
    va_end(valist);
    return i;
}

void COsFile::ConsolePrint(const char *a_szText)
{
    if (!OsFileConsoleBuffer(this) || !a_szText)
    {
        return;
    }
    char szText[kPrintBufferSize];
    // The splitting works on a local copy, as the caller's text is const. kPrintBufferSize bounds
    // what one call can print.
    SStrCpy(szText, sizeof(szText), a_szText);
    s_blConsoleStarted = true;
    char *szContext = nullptr;
    for (char *szPiece = SStrTok(szText, "\x1b", &szContext); szPiece; szPiece = SStrTok(nullptr, "\x1b", &szContext))
    {
        if (!*szPiece)
        {
            continue;
        }
        uint16_t u16Attributes = s_u16Attributes;
        const char *szPrint = szPiece;
        if (PieceAttributes(szPiece, &u16Attributes, &szPrint))
        {
            ApplyAttributes(u16Attributes);
        }
        WriteAll(STDERR_FILENO, szPrint, strlen(szPrint));
    }
}

void COsFile::ConsoleGets(const char *a_szColor, const char *a_szPrompt, char *a_szBuffer, uint32_t a_u32BufferSize)
{
    char **pszBuffer = OsFileConsoleBuffer(this);
    if (!pszBuffer || !a_szBuffer || a_u32BufferSize < 2)
    {
        return;
    }
    // Allocated at the first prompt and then kept with the object for later calls.
    if (!*pszBuffer)
    {
        *pszBuffer = (char *)OSMEMALLOC(kConsoleBufferSize, "COsFile::ConsoleGets");
        if (!*pszBuffer)
        {
            return;
        }
    }
    if (a_szColor && a_szColor[0])
    {
        char szPrompt[64];
        SStrPrintf(szPrompt, sizeof(szPrompt), "%s%s\x1b[0m ", a_szColor, a_szPrompt ? a_szPrompt : "");
        // A coloured prompt goes to standard error through ConsolePrint, a plain one to standard
        // output.
        ConsolePrint(szPrompt);
    }
    else
    {
        fputs(a_szPrompt ? a_szPrompt : "", stdout);
        // The prompt has no line end, so without the flush it could stay in the stdio buffer while
        // the read below waits.
        fflush(stdout);
    }
    // Cleared before reading, so the caller finds empty text when the input ends or fails.
    memset(a_szBuffer, 0, a_u32BufferSize);
    const uint32_t u32Want = (a_u32BufferSize - 1 < kConsoleBufferSize) ? a_u32BufferSize - 1 : kConsoleBufferSize;
    (*pszBuffer)[0] = 0;
    if (!fgets(*pszBuffer, (int)u32Want, stdin))
    {
        // Resets the end-of-file state, so that a later prompt can read again after the user ended
        // the input once.
        clearerr(stdin);
        return;
    }
    // The line end that fgets stores is passed on, so callers get it with the text.
    SStrCpy(a_szBuffer, a_u32BufferSize, *pszBuffer);
}

void COsFile::ConsoleType(const char *a_szText)
{
    if (!OsFileConsoleBuffer(this) || !a_szText)
    {
        return;
    }
    // The kernel pushes characters into a terminal's input only where it
    // still allows it (legacy TIOCSTI) and to the caller's own terminal.
    const size_t sizet = strlen(a_szText);
    // Runs one step past the text to push a carriage return, as if Enter were pressed: "ab" takes
    // three calls. A failure stops the loop, but characters already pushed stay in the input.
    for (size_t u = 0; u <= sizet; u++)
    {
        char c = (u < sizet) ? a_szText[u] : '\r';
        if (ioctl(STDIN_FILENO, TIOCSTI, &c) != 0)
        {
            OSLOG(1, "WriteConsoleInput failed...%d", errno);
            return;
        }
    }
}

EOSSTS COsFile::ConsoleShow(bool)
{
    if (!OsFileConsoleBuffer(this))
    {
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::PlaySound(const char *a_szSoundName)
{
    if (!OsFileConsoleBuffer(this))
    {
        return OS_STS_FAILURE;
    }
    if (!a_szSoundName)
    {
        OSLOG(1, "a_szSoundName is NULL...");
        return OS_STS_BADARG;
    }
    // Collecting here, before the new player starts, is what frees slots in normal running; no
    // other thread or signal handler here does it.
    ReapSoundChildren(false);
    // The search runs only until a player is found; the path is then reused until
    // OsFileFreeSoundLibrary clears it. The list is in order of preference.
    if (!s_szSoundPlayer[0])
    {
        static const char *const aszPlayers[] = {"pw-play", "paplay", "aplay"};
        for (const char *szPlayer : aszPlayers)
        {
            if (FindInPath(szPlayer, s_szSoundPlayer, sizeof(s_szSoundPlayer)))
            {
                break;
            }
        }
        if (!s_szSoundPlayer[0])
        {
            OSLOG(1, "LoadLibrary failed...<%s>", "pw-play, paplay, aplay");
            return OS_STS_FAILURE;
        }
    }
    // An absolute path can never be taken for one of the player's options.
    char szSound[OS_PATH_SIZE];
    if (OsFileGetFullPathName(szSound, sizeof(szSound), a_szSoundName) != OS_STS_SUCCESS)
    {
        return OS_STS_SUCCESS;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The player gets the null device for all three streams, so it can neither take the terminal's
    // input nor mix its messages into the output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char *aszArgs[] = {s_szSoundPlayer, szSound, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, s_szSoundPlayer, &actions, nullptr, (char **)aszArgs, environ) == 0)
    {
        bool blKept = false;
        OsSyncSpinLock(&s_u64SoundLock);
        for (uint32_t u32 = 0; u32 < kSoundChildren && !blKept; u32++)
        {
            if (s_apidSound[u32] <= 0)
            {
                s_apidSound[u32] = pid;
                blKept = true;
            }
        }
        OsSyncSpinUnlock(&s_u64SoundLock);
        // With all 16 slots taken there is nowhere to keep the id, so the call waits for this
        // player to end, outside the lock. It then lasts as long as the sound.
        if (!blKept)
        {
            waitpid(pid, nullptr, 0);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return OS_STS_SUCCESS;
}

void OsFileFreeSoundLibrary()
{
    // Players still running are left to end by themselves.
    ReapSoundChildren(true);
    // Makes the next PlaySound search the path again.
    s_szSoundPlayer[0] = 0;
}

// Creates a virtual keyboard for this one key press and removes it afterwards. F11 is the only key
// accepted, and the caller needs write access to /dev/uinput.
EOSSTS OsFileSendKey(EOSFILEKEY a_eosfilekey, bool a_blShift, bool a_blControl, bool a_blAlt)
{
    if (a_eosfilekey != OS_FILEKEY_F11)
    {
        OSLOG(1, "a_eosFileKey is bad...");
        return OS_STS_FAILURE;
    }
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        OSLOG(1, "SendInput(input key) failed...%d", errno);
        return OS_STS_FAILURE;
    }
    struct uinput_setup setup;
    memset(&setup, 0, sizeof(setup));
    setup.id.bustype = BUS_VIRTUAL;
    SStrCpy(setup.name, sizeof(setup.name), "vellum keys");
    // The order matters: event type and keys are declared first, then the setup, and the device is
    // created last. The kernel drops events for keys a device has not declared, so a key added to
    // the steps below must be enabled here as well.
    bool blOk = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_KEYBIT, KEY_F11) == 0 && ioctl(fd, UI_SET_KEYBIT, KEY_LEFTSHIFT) == 0 &&
                ioctl(fd, UI_SET_KEYBIT, KEY_LEFTCTRL) == 0 && ioctl(fd, UI_SET_KEYBIT, KEY_LEFTALT) == 0 && ioctl(fd, UI_DEV_SETUP, &setup) == 0 &&
                ioctl(fd, UI_DEV_CREATE) == 0;
    if (!blOk)
    {
        OSLOG(1, "SendInput(input key) failed...%d", errno);
        close(fd);
        return OS_STS_FAILURE;
    }
    struct Step
    {
        bool blWanted;
        uint16_t u16Code;
        int32_t i32Value;
        const char *szFailure;
    };
    // Modifiers go down before F11 and come up after it, so the press is seen as a combination.
    // With only a_blControl set, four of the eight steps run: Ctrl down, F11 down, F11 up, Ctrl
    // up.
    const Step astep[] = {
        {a_blShift, KEY_LEFTSHIFT, 1, "SendInput(Shift key) failed..."}, {a_blControl, KEY_LEFTCTRL, 1, "SendInput(Ctrl key) failed..."},
        {a_blAlt, KEY_LEFTALT, 1, "SendInput(Menu key) failed..."},      {true, KEY_F11, 1, "SendInput(input key) failed..."},
        {true, KEY_F11, 0, "Key up(input key) failed..."},               {a_blShift, KEY_LEFTSHIFT, 0, "Key up(Shift key) failed..."},
        {a_blControl, KEY_LEFTCTRL, 0, "Key up(Ctrl key) failed..."},    {a_blAlt, KEY_LEFTALT, 0, "Key up(Menu key) failed..."},
    };
    EOSSTS eossts = OS_STS_SUCCESS;
    for (const Step &step : astep)
    {
        if (step.blWanted && !EmitKey(fd, step.u16Code, step.i32Value))
        {
            OSLOG(1, "%s%d", step.szFailure, errno);
            eossts = OS_STS_FAILURE;
            break;
        }
    }
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return eossts;
}

EOSSTS OsFilePrintRaw(const char *a_szPrinter, const void *a_pvData, uint32_t a_u32Size)
{
    // A null a_pvData is accepted when the size is zero; an empty job is then handed to lp.
    if (!a_szPrinter || !a_szPrinter[0] || (!a_pvData && a_u32Size))
    {
        OSLOG(1, "OpenPrinter failed...<%s>", a_szPrinter ? a_szPrinter : "(null)");
        return OS_STS_FAILURE;
    }
    // A CUPS queue name has no blanks, slashes or control characters; refusing
    // anything else keeps a name from reading as an option of lp.
    for (const char *sz = a_szPrinter; *sz; sz++)
    {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative and so
        // as blanks. A dash is refused only in first place: "-x" fails, "a-x" passes.
        if ((unsigned char)*sz <= ' ' || *sz == '/' || *sz == '#' || *sz == 0x7F || (sz == a_szPrinter && *sz == '-'))
        {
            OSLOG(1, "OpenPrinter failed...<%s>", a_szPrinter);
            return OS_STS_FAILURE;
        }
    }
    char szLp[OS_PATH_SIZE];
    if (!FindInPath("lp", szLp, sizeof(szLp)))
    {
        OSLOG(1, "LoadLibrary failed...<%s>", "lp");
        return OS_STS_FAILURE;
    }
    // The data goes to lp through an unnamed temporary file, so that a
    // printer client that stops reading cannot stall or signal us.
    char szTemp[OS_PATH_SIZE];
    if (OsFileGetTempPath(szTemp, sizeof(szTemp)) != OS_STS_SUCCESS)
    {
        SStrCpy(szTemp, sizeof(szTemp), "/tmp");
    }
    // O_TMPFILE takes a folder and needs a file system that supports it; otherwise the job fails
    // here. Having no name, the file disappears with its last descriptor, so no path below has to
    // delete it.
    int fd = open(szTemp, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        OSLOG(1, "StartDocPrinter failed...%d", errno);
        return OS_STS_FAILURE;
    }
    size_t sizetDone = 0;
    while (sizetDone < a_u32Size)
    {
        ssize_t i = write(fd, (const char *)a_pvData + sizetDone, a_u32Size - sizetDone);
        if (i < 0 && errno == EINTR)
        {
            continue;
        }
        if (i <= 0)
        {
            break;
        }
        sizetDone += (size_t)i;
    }
    // The child shares this descriptor's file position. Without going back to the start, lp would
    // begin at the end of the data and read nothing.
    if (sizetDone != a_u32Size || lseek(fd, 0, SEEK_SET) != 0)
    {
        OSLOG(1, "WritePrinter failed...%d", errno);
        close(fd);
        return OS_STS_FAILURE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made as standard input does not inherit close-on-exec, so it stays open in lp while
    // the original descriptor closes.
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char *aszArgs[] = {"lp", "-d", a_szPrinter, "-o", "raw", "-t", "My Document", nullptr};
    pid_t pid = 0;
    int iSpawn = posix_spawn(&pid, szLp, &actions, nullptr, (char **)aszArgs, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    if (iSpawn != 0)
    {
        // posix_spawn returns its error number rather than setting errno, hence iSpawn in the
        // message.
        OSLOG(1, "StartDocPrinter failed...%d", iSpawn);
        return OS_STS_FAILURE;
    }
    int iStatus = 0;
    pid_t pidWait;
    do
    {
        // Repeated when a signal interrupts the wait; otherwise a job in progress would be
        // reported as failed and its process left uncollected.
        pidWait = waitpid(pid, &iStatus, 0);
    } while (pidWait < 0 && errno == EINTR);
    // Success means that lp ended normally with status 0, so it took the job; it does not show
    // that the paper came out. An end by a signal counts as a failure and is logged as -1.
    if (pidWait != pid || !WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0)
    {
        OSLOG(1, "EndDocPrinter failed...<%s> %d", a_szPrinter, WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
