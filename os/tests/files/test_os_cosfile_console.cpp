/*
 * Tests console output, prompts, typed input, key sending, raw printing, sound and file copy by
 * swapping what those functions reach and reading back what arrived there. Standard descriptors
 * are put on a pseudo terminal, file or pipe, programs found through PATH are replaced by shell
 * scripts that record their arguments, and open and ioctl are defined here so that a pipe can take
 * the place of the uinput device. Descriptors, PATH and the fake device's state belong to the
 * whole process, so each test puts back what it changed before it ends or moves on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "os_cosfile.h"
#include "testutil.h"

namespace
{
// Puts a terminal in place of one standard descriptor for the life of the object.
class PtyOn
{
public:
    // Raw mode keeps the terminal from altering bytes: a newline written to it is not turned into
    // carriage return plus newline, input is not echoed, and a reader need not wait for a full
    // line. The old descriptor is duplicated before dup2, because dup2 closes whatever a_fd
    // referred to.
    explicit PtyOn(int a_fd) : m_fd(a_fd)
    {
        EXPECT_EQ(0, openpty(&m_fdMaster, &m_fdSlave, nullptr, nullptr, nullptr));
        struct termios tio;
        tcgetattr(m_fdSlave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_fdSlave, TCSANOW, &tio);
        m_fdSaved = dup(a_fd);
        dup2(m_fdSlave, a_fd);
    }
    ~PtyOn()
    {
        Restore();
        close(m_fdMaster);
        close(m_fdSlave);
    }
    // Can be called early and again by the destructor: the first call sets m_fdSaved to -1, so a
    // later one does nothing. The terminal itself stays open, so Output still works afterwards.
    void Restore()
    {
        if (m_fdSaved >= 0)
        {
            dup2(m_fdSaved, m_fd);
            close(m_fdSaved);
            m_fdSaved = -1;
        }
    }
    // What was written to the terminal so far.
    std::string Output()
    {
        std::string str;
        int iFlags = fcntl(m_fdMaster, F_GETFL);
        fcntl(m_fdMaster, F_SETFL, iFlags | O_NONBLOCK);
        char ac[4096];
        ssize_t i;
        while ((i = read(m_fdMaster, ac, sizeof(ac))) > 0)
        {
            str.append(ac, (size_t)i);
        }
        fcntl(m_fdMaster, F_SETFL, iFlags);
        return str;
    }
    int Slave() const { return m_fdSlave; }

private:
    int m_fd;
    int m_fdMaster = -1;
    int m_fdSlave = -1;
    int m_fdSaved = -1;
};

// Writes an executable stand-in script.
void WriteScript(const std::string &a_strPath, const std::string &a_strBody)
{
    std::string str = "#!/bin/sh\n" + a_strBody + "\n";
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(a_strPath.c_str(), str.c_str(), true, true, -1, 0, false));
    ASSERT_EQ(0, chmod(a_strPath.c_str(), 0755));
}

// Puts a folder alone in PATH for the life of the object.
class PathOnly
{
public:
    explicit PathOnly(const std::string &a_strFolder)
    {
        const char *sz = getenv("PATH");
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        m_strSaved = sz ? sz : "";
        setenv("PATH", a_strFolder.c_str(), 1);
    }
    ~PathOnly() { setenv("PATH", m_strSaved.c_str(), 1); }

private:
    std::string m_strSaved;
};
} // namespace

TEST(OsFileConsole, PrintTurnsColourSequencesIntoTerminalAttributes)
{
    struct Case
    {
        std::string strIn;
        std::string strOut;
    };
    // Each sequence is expected to restate the full state as reset, foreground, background. In the
    // fourth row 34 gives 0;34;49, then 43 changes the background to give 0;34;43, and bold raises
    // the foreground by 60 to 94. An unknown code such as 99 loses its escape byte but keeps its
    // text, a lone escape vanishes, and 37 on the default background comes out as a plain reset.
    const Case acase[] = {
        {"\x1b[31mred\x1b[0mplain", "\x1b[0;31;49mred\x1b[0mplain"},
        {"no escapes at all", "no escapes at all"},
        {"\x1b[99mkept", "[99mkept"},
        {"\x1b[34m\x1b[43mblue on yellow\x1b[1m!\x1b[0m", "\x1b[0;34;49m\x1b[0;34;43mblue on yellow\x1b[0;94;43m!\x1b[0m"},
        {"\x1b[37m\x1b\x1b[0m", "\x1b[0m\x1b[0m"},
    };
    COsFile osfile;
    for (const Case &c : acase)
    {
        PtyOn pty(STDERR_FILENO);
        osfile.ConsolePrint(c.strIn.c_str());
        // Standard error goes back before the check, so that a failure message does not land in
        // the terminal under test.
        pty.Restore();
        EXPECT_EQ(c.strOut, pty.Output()) << c.strIn;
    }
}

TEST(OsFileConsole, PrintToAFileWritesTheTextOnly)
{
    TempDir dir;
    int fd = open(dir.File("err").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int fdSaved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    COsFile osfile;
    osfile.ConsolePrint("\x1b[32mgreen\x1b[0m done");
    dup2(fdSaved, STDERR_FILENO);
    close(fdSaved);
    close(fd);
    EXPECT_EQ("green done", ReadWholeFile(dir.File("err")));
}

TEST(OsFileConsole, PromptInColourReadsOneLine)
{
    COsFile osfile;
    PtyOn ptyErr(STDERR_FILENO);
    int afd[2];
    ASSERT_EQ(0, pipe(afd));
    ASSERT_EQ(12, write(afd[1], "hello world\n", 12));
    ASSERT_EQ(7, write(afd[1], "second\n", 7));
    // With the last write end closed, a read past the two lines would meet end of file instead of
    // hanging.
    close(afd[1]);
    int fdSaved = dup(STDIN_FILENO);
    dup2(afd[0], STDIN_FILENO);
    close(afd[0]);
    char sz[64];
    osfile.ConsoleGets("\x1b[32m", "Name?", sz, sizeof(sz));
    EXPECT_STREQ("hello world\n", sz);
    // A buffer too small for the line takes its start; the rest waits.
    char szSmall[5];
    osfile.ConsoleGets("\x1b[32m", "More?", szSmall, sizeof(szSmall));
    // Three characters come back from a five-byte buffer, one fewer than fgets would store for
    // that size.
    EXPECT_STREQ("sec", szSmall);
    dup2(fdSaved, STDIN_FILENO);
    close(fdSaved);
    // Clears any end-of-file or error state that stdin picked up from the pipe, since that state
    // outlives the descriptor swap.
    clearerr(stdin);
    ptyErr.Restore();
    // Each prompt is coloured, reset and followed by one space; neither the typed line nor a
    // newline appears, as the input came from a pipe.
    EXPECT_EQ("\x1b[0;32;49mName?\x1b[0m \x1b[0;32;49mMore?\x1b[0m ", ptyErr.Output());
}

TEST(OsFileConsole, TypeGoesIntoTheTerminalInputWhereTheKernelAllowsIt)
{
    LogCapture capture(0xFFFF);
    COsFile osfile;
    PtyOn pty(STDIN_FILENO);
    osfile.ConsoleType("abc");
    if (capture.Contains("WriteConsoleInput failed"))
    {
        GTEST_SKIP() << "the kernel refuses to type into a terminal here";
    }
    char ac[8] = {0};
    // The text is followed by a carriage return, as the Enter key would send. Raw mode leaves it
    // as it is instead of mapping it to a newline, hence four bytes for "abc".
    ASSERT_EQ(4, read(pty.Slave(), ac, sizeof(ac)));
    EXPECT_EQ(std::string("abc\r"), std::string(ac, 4));
}

// A stand-in for the kernel's uinput device, for the test that asks for it:
// "/dev/uinput" opens the write end of a pipe, whose read end gets the input
// events, and the device's ioctls on it are recorded and answered 0. Every
// other open and ioctl goes to the real one.
namespace
{
// Shared by the open and ioctl replacements below. While blOn is false both pass everything
// through; fdOpened can keep an old number after a run, so it counts only together with blOn.
struct FakeUinput
{
    bool blOn = false;
    int aiPipe[2] = {-1, -1};
    int fdOpened = -1;
    std::vector<unsigned long> vecRequests;
    std::string strName;
} s_fakeuinput;

int RealOpen(const char *a_szFile, int a_iFlags, mode_t a_mode)
{
    using Fn = int (*)(const char *, int, ...);
    // RTLD_NEXT finds the next definition after this one, the C library's; calling open by name
    // would come back to the replacement and recurse without end. The static keeps the result of
    // the lookup.
    static Fn s_pfn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "open"));
    return s_pfn(a_szFile, a_iFlags, a_mode);
}

int FakeOpen(const char *a_szFile, int a_iFlags, va_list a_valist)
{
    const mode_t mode = (a_iFlags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(a_valist, int) : 0;
    if (s_fakeuinput.blOn && a_szFile && strcmp(a_szFile, "/dev/uinput") == 0)
    {
        // A duplicate is handed out so that the caller can close its descriptor while the test
        // still owns aiPipe[1]. Both share the pipe's non-blocking mode.
        s_fakeuinput.fdOpened = fcntl(s_fakeuinput.aiPipe[1], F_DUPFD_CLOEXEC, 0);
        return s_fakeuinput.fdOpened;
    }
    return RealOpen(a_szFile, a_iFlags, mode);
}
} // namespace

// A definition in the test program takes precedence over the C library's for calls resolved by the
// dynamic linker, so code under test reaches this one without being changed.
extern "C" int open(const char *a_szFile, int a_iFlags, ...)
{
    va_list valist;
    va_start(valist, a_iFlags);
    const int fd = FakeOpen(a_szFile, a_iFlags, valist);
    va_end(valist);
    return fd;
}

// The same function under its large-file name.
extern "C" int open64(const char *a_szFile, int a_iFlags, ...) __attribute__((alias("open")));

extern "C" int ioctl(int a_fd, unsigned long a_ulRequest, ...) noexcept
{
    va_list valist;
    va_start(valist, a_ulRequest);
    // The optional argument is fetched as one pointer-sized value and handed on unread, except for
    // UI_DEV_SETUP on the fake device.
    void *pvArg = va_arg(valist, void *);
    va_end(valist);
    if (s_fakeuinput.blOn && a_fd == s_fakeuinput.fdOpened)
    {
        s_fakeuinput.vecRequests.push_back(a_ulRequest);
        if (a_ulRequest == UI_DEV_SETUP)
        {
            // The name is copied into a string because the caller's structure need not outlive the
            // call.
            s_fakeuinput.strName = static_cast<const struct uinput_setup *>(pvArg)->name;
        }
        return 0;
    }
    using Fn = int (*)(int, unsigned long, ...);
    static Fn s_pfn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    return s_pfn(a_fd, a_ulRequest, pvArg);
}

// The keys pressed and let go through the device: code and value of each key
// event, each followed by its report.
TEST(OsFileConsole, SendKeyPressesTheModifiersAndF11AndLetsThemGoInTurn)
{
    const struct
    {
        bool blShift, blControl, blAlt;
        std::vector<std::pair<int, int>> vecKeys;
    } acase[] = {
        {false, false, false, {{KEY_F11, 1}, {KEY_F11, 0}}},
        {true, true, true,
         {{KEY_LEFTSHIFT, 1}, {KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F11, 1}, {KEY_F11, 0}, {KEY_LEFTSHIFT, 0}, {KEY_LEFTCTRL, 0}, {KEY_LEFTALT, 0}}},
        {false, true, false, {{KEY_LEFTCTRL, 1}, {KEY_F11, 1}, {KEY_F11, 0}, {KEY_LEFTCTRL, 0}}},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(std::to_string(c.blShift) + std::to_string(c.blControl) + std::to_string(c.blAlt));
        // Non-blocking, so the read loop below ends when the events run out even if a write end
        // were still open.
        ASSERT_EQ(0, pipe2(s_fakeuinput.aiPipe, O_CLOEXEC | O_NONBLOCK));
        s_fakeuinput.vecRequests.clear();
        s_fakeuinput.strName.clear();
        s_fakeuinput.blOn = true;
        LogCapture capture(0xFFFF);
        const EOSSTS eossts = OsFileSendKey(OS_FILEKEY_F11, c.blShift, c.blControl, c.blAlt);
        // Switched off straight after the call, so that later opens and ioctls in this test go to
        // the real functions again.
        s_fakeuinput.blOn = false;
        EXPECT_EQ(OS_STS_SUCCESS, eossts);
        EXPECT_FALSE(capture.Contains("failed..."));
        EXPECT_EQ("vellum keys", s_fakeuinput.strName);
        ASSERT_FALSE(s_fakeuinput.vecRequests.empty());
        // Destroying the device must be the last request, after it was created and the keys were
        // sent.
        EXPECT_EQ(UI_DEV_DESTROY, s_fakeuinput.vecRequests.back());
        EXPECT_NE(std::find(s_fakeuinput.vecRequests.begin(), s_fakeuinput.vecRequests.end(), (unsigned long)UI_DEV_CREATE), s_fakeuinput.vecRequests.end());
        close(s_fakeuinput.aiPipe[1]);
        std::vector<std::pair<int, int>> vecKeys;
        struct input_event aev[2];
        // Each read takes a key event and its report together. With all three modifiers that makes
        // eight pairs: four presses, then F11 released first and the modifiers in the order they
        // were pressed, not in reverse. An incomplete pair ends the loop and shows up as a
        // mismatch in the list.
        while (read(s_fakeuinput.aiPipe[0], aev, sizeof(aev)) == (ssize_t)sizeof(aev))
        {
            EXPECT_EQ(EV_KEY, aev[0].type);
            EXPECT_EQ(EV_SYN, aev[1].type);
            EXPECT_EQ(SYN_REPORT, aev[1].code);
            vecKeys.emplace_back(aev[0].code, aev[0].value);
        }
        close(s_fakeuinput.aiPipe[0]);
        EXPECT_EQ(c.vecKeys, vecKeys);
    }
}

TEST(OsFileConsole, SendKeyRefusesOtherKeysAndAnswersWhereNoInputCanBeInjected)
{
    LogCapture capture(0xFFFF);
    EXPECT_EQ(OS_STS_FAILURE, OsFileSendKey((EOSFILEKEY)2, false, false, false));
    EXPECT_TRUE(capture.Contains("a_eosFileKey is bad..."));
    // The fake device is off here, so the call would open the real one. It is made only where that
    // cannot be written, which keeps the test from pressing keys on the machine.
    if (access("/dev/uinput", W_OK) != 0)
    {
        EXPECT_EQ(OS_STS_FAILURE, OsFileSendKey(OS_FILEKEY_F11, true, true, true));
        EXPECT_TRUE(capture.Contains("SendInput(input key) failed..."));
    }
}

TEST(OsFileConsole, PrintRawHandsTheBytesToLpAsAnArgumentVector)
{
    TempDir dir;
    const std::string strBin = dir.File("bin");
    ASSERT_EQ(0, mkdir(strBin.c_str(), 0700));
    // The script writes one argument per line, stores its standard input, and exits with 1 when
    // the second argument, the printer name after -d, is "broken". That case shows lp's exit
    // status reaching the caller.
    WriteScript(strBin + "/lp", "printf '%s\\n' \"$@\" > '" + dir.File("args") + "'\n/bin/cat > '" + dir.File("data") + "'\n[ \"$2\" = broken ] && exit 1\nexit 0");
    PathOnly path(strBin);
    // The zero byte in second place shows that the data goes by its length: a copy that stopped at
    // a terminator would deliver only "P".
    const char acData[] = {'P', 0, '\x1b', 'E', '\n', 'x'};
    EXPECT_EQ(OS_STS_SUCCESS, OsFilePrintRaw("office_1", acData, sizeof(acData)));
    EXPECT_EQ(std::string(acData, sizeof(acData)), ReadWholeFile(dir.File("data")));
    EXPECT_EQ("-d\noffice_1\n-o\nraw\n-t\nMy Document\n", ReadWholeFile(dir.File("args")));

    struct Case
    {
        const char *szPrinter;
        EOSSTS eossts;
    };
    // A name reaches lp as one argument, whatever it holds; names no queue can
    // have are refused before lp runs.
    const Case acase[] = {{"broken", OS_STS_FAILURE}, {"two words", OS_STS_FAILURE}, {"-o", OS_STS_FAILURE}, {"", OS_STS_FAILURE},
                          {nullptr, OS_STS_FAILURE}, {"a;rm", OS_STS_SUCCESS}, {"$(x)", OS_STS_SUCCESS}};
    for (const Case &c : acase)
    {
        // Removes the previous record, so an old argument file cannot pass for the result of this
        // call.
        unlink(dir.File("args").c_str());
        EXPECT_EQ(c.eossts, OsFilePrintRaw(c.szPrinter, "x", 1)) << (c.szPrinter ? c.szPrinter : "(null)");
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_EQ(std::string("-d\n") + c.szPrinter + "\n-o\nraw\n-t\nMy Document\n", ReadWholeFile(dir.File("args")));
        }
    }
}

TEST(OsFileConsole, PrintRawWithoutLpFails)
{
    TempDir dir;
    PathOnly path(dir.Path());
    EXPECT_EQ(OS_STS_FAILURE, OsFilePrintRaw("office", "x", 1));
}

TEST(OsFileConsole, PlaySoundRunsAPlayerFoundOnTheMachine)
{
    TempDir dir;
    const std::string strBin = dir.File("bin");
    ASSERT_EQ(0, mkdir(strBin.c_str(), 0700));
    COsFile osfile;
    {
        PathOnly path(strBin);
        OsFileFreeSoundLibrary();
        EXPECT_EQ(OS_STS_BADARG, osfile.PlaySound(nullptr));
        // No player exists in the folder yet, so this fails; the same call succeeds once aplay is
        // written, so a failed search must not be remembered.
        EXPECT_EQ(OS_STS_FAILURE, osfile.PlaySound("ding.wav"));
        // The record is written under a temporary name and then renamed within the same folder, so
        // "played" appears only when complete and the wait below cannot see half a file.
        WriteScript(strBin + "/aplay", "printf '%s\\n' \"$@\" > '" + dir.File("played.tmp") + "'\n/bin/mv '" + dir.File("played.tmp") + "' '" + dir.File("played") + "'");
        EXPECT_EQ(OS_STS_SUCCESS, osfile.PlaySound("-ding.wav"));
    }
    // The player may still be running when PlaySound returns, so the test waits for its record.
    ASSERT_TRUE(WaitFor([&] { return access(dir.File("played").c_str(), F_OK) == 0; }));
    char szCwd[1024];
    ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
    // The relative name arrives as a full path, so its leading dash cannot be read as an option by
    // the player.
    EXPECT_EQ(std::string(szCwd) + "/-ding.wav\n", ReadWholeFile(dir.File("played")));
    OsFileFreeSoundLibrary();
}

TEST(OsFileConsole, ProtectedModeCopyIsThePlainCopy)
{
    TempDir dir;
    ASSERT_EQ(OS_STS_SUCCESS, OsFileWriteFile(dir.File("a").c_str(), "content", true, false, -1, 0, false));
    EXPECT_EQ(OS_STS_BADARG, OsFileProtectedModeCopy(nullptr, dir.File("b").c_str()));
    EXPECT_EQ(OS_STS_BADARG, OsFileProtectedModeCopy(dir.File("a").c_str(), nullptr));
    EXPECT_EQ(OS_STS_SUCCESS, OsFileProtectedModeCopy(dir.File("a").c_str(), dir.File("b").c_str()));
    EXPECT_EQ("content", ReadWholeFile(dir.File("b")));
    // The target now exists from the copy above, and a second copy must not succeed over it.
    EXPECT_NE(OS_STS_SUCCESS, OsFileProtectedModeCopy(dir.File("a").c_str(), dir.File("b").c_str()));
}
