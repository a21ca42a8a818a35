/*
 * Runs narrow and wide string functions, console input, version, hex, GUID, digest, encryption,
 * processor and clock calls, and compares what they return, what they leave in the buffer and what
 * they log. Many tests walk a table of cases, passing a stated capacity that may be smaller than
 * the real array, so an overflow case stays inside memory the test owns. A LogCapture must be
 * alive before the call whose line is checked, since the test then reads the lines from it. The
 * console tests swap standard input for a pipe and put it back afterwards. Digests and processor
 * data are compared with outside sources: command-line tools and /proc/cpuinfo.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "testutil.h"

namespace
{
// Every line the capture holds, for failure messages.
std::string Dump(const LogCapture &a_log)
{
    std::string str;
    for (const auto &s : a_log.Lines())
    {
        str += "[" + s + "] ";
    }
    return str;
}

// Copies up to the terminator, so the buffer must hold one. That is why the wide tests use it
// after calls that are expected to end or empty the text.
std::u16string U16(const OSWCHAR *a_sz)
{
    return std::u16string(a_sz);
}
} // namespace

// ---------------------------------------------------------------------------
// Copy and append.

enum class ECopyOp
{
    // Picks the function under test in CopyTable. The Mbs entries take the same arguments as their
    // SStr counterparts, and the table expects SMbsCpy and SMbsCat failures to be logged under the
    // names SStrCpy and SStrCat.
    Cpy,
    Ncpy,
    Cat,
    Ncat,
    MbsCpy,
    MbsNcpy,
    MbsCat,
    MbsNcat
};

// One call and its expected outcome. m_u64Size is the capacity told to the function, not the size
// of the real array, and m_u64Count is used by the counted operations alone; the other rows carry
// 0 there.
struct CopyCase
{
    const char *m_szName;
    ECopyOp m_eop;
    const char *m_szInitial; // what dst holds before the call
    uint64_t m_u64Size;
    const char *m_szSrc;
    uint64_t m_u64Count;
    const char *m_szExpect;
    const char *m_szLog; // expected line, "" for none
};

// Two kinds of failure are told apart here. Text that does not fit empties the destination: "abc"
// plus "def" needs 3 + 3 + 1 = 7, so capacity 6 leaves "". A refused argument, such as a null
// source or capacity 0, leaves "keep" as it was. A count of 0 is refused by SStrNcpy but accepted
// by SStrNcat as nothing to append.
const CopyCase s_acopycase[] = {
    {"cpy 10 into 10 fails", ECopyOp::Cpy, "keep", 10, "0123456789", 0, "", "64 SStrCpy failed...<0123456789>"},
    {"cpy 10 into 11", ECopyOp::Cpy, "keep", 11, "0123456789", 0, "0123456789", ""},
    {"cpy empty", ECopyOp::Cpy, "keep", 1, "", 0, "", ""},
    {"cpy null src", ECopyOp::Cpy, "keep", 8, nullptr, 0, "keep", "64 SStrCpy failed...0x"},
    {"cpy size 0", ECopyOp::Cpy, "keep", 0, "a", 0, "keep", "64 SStrCpy failed..."},
    {"ncpy part", ECopyOp::Ncpy, "keep", 4, "abcdef", 3, "abc", ""},
    {"ncpy part too long", ECopyOp::Ncpy, "keep", 4, "abcdef", 4, "", "64 SStrNcpy failed...<abcd>"},
    {"ncpy count past text", ECopyOp::Ncpy, "keep", 4, "ab", 100, "ab", ""},
    {"ncpy count 0 refused", ECopyOp::Ncpy, "keep", 8, "ab", 0, "keep", "64 SStrNcpy failed...0x"},
    {"cat fits", ECopyOp::Cat, "abc", 7, "def", 0, "abcdef", ""},
    {"cat overflow empties", ECopyOp::Cat, "abc", 6, "def", 0, "", "64 SStrCat failed...<def>"},
    {"ncat part", ECopyOp::Ncat, "abc", 6, "defgh", 2, "abcde", ""},
    {"ncat count 0 accepted", ECopyOp::Ncat, "abc", 6, "defgh", 0, "abc", ""},
    {"ncat overflow empties", ECopyOp::Ncat, "abc", 6, "defgh", 3, "", "64 SStrNcat failed...<def>"},
    {"ncat null src", ECopyOp::Ncat, "abc", 6, nullptr, 3, "abc", "64 SStrNcat failed...0x"},
    {"mbs cpy names SStrCpy", ECopyOp::MbsCpy, "keep", 3, "abc", 0, "", "64 SStrCpy failed...<abc>"},
    {"mbs ncpy", ECopyOp::MbsNcpy, "keep", 3, "abc", 2, "ab", ""},
    {"mbs cat names SStrCat", ECopyOp::MbsCat, "ab", 4, "cd", 0, "", "64 SStrCat failed...<cd>"},
    {"mbs ncat", ECopyOp::MbsNcat, "ab", 4, "cd", 1, "abc", ""},
};

class CopyTable : public testing::TestWithParam<CopyCase>
{
};

// The capture is made before the call and lives for one case, so the lines it holds at the end
// belong to that single call.
TEST_P(CopyTable, ResultAndLogLine)
{
    const CopyCase &c = GetParam();
    LogCapture log;
    char szDst[32];
    // The array has 32 bytes whatever capacity the row names, so even the row with capacity 0
    // starts from a complete text that can be compared afterwards.
    strcpy(szDst, c.m_szInitial);
    switch (c.m_eop)
    {
    case ECopyOp::Cpy:
        SStrCpy(szDst, c.m_u64Size, c.m_szSrc);
        break;
    case ECopyOp::Ncpy:
        SStrNcpy(szDst, c.m_u64Size, c.m_szSrc, c.m_u64Count);
        break;
    case ECopyOp::Cat:
        SStrCat(szDst, c.m_u64Size, c.m_szSrc);
        break;
    case ECopyOp::Ncat:
        SStrNcat(szDst, c.m_u64Size, c.m_szSrc, c.m_u64Count);
        break;
    case ECopyOp::MbsCpy:
        SMbsCpy(szDst, c.m_u64Size, c.m_szSrc);
        break;
    case ECopyOp::MbsNcpy:
        SMbsNcpy(szDst, c.m_u64Size, c.m_szSrc, c.m_u64Count);
        break;
    case ECopyOp::MbsCat:
        SMbsCat(szDst, c.m_u64Size, c.m_szSrc);
        break;
    case ECopyOp::MbsNcat:
        SMbsNcat(szDst, c.m_u64Size, c.m_szSrc, c.m_u64Count);
        break;
    }
    EXPECT_STREQ(szDst, c.m_szExpect);
    if (*c.m_szLog)
    {
        // Both checks are needed: the first proves the expected line came once, the second that no
        // other line came with it.
        EXPECT_EQ(log.Count(c.m_szLog), 1u) << Dump(log);
        EXPECT_EQ(log.Lines().size(), 1u) << Dump(log);
    }
    else
    {
        EXPECT_TRUE(log.Lines().empty()) << Dump(log);
    }
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// differ. The generator therefore turns "cpy 10 into 11" into "cpy_10_into_11"; a new row needs a
// name that is still unique after this.
INSTANTIATE_TEST_SUITE_P(Bounded, CopyTable, testing::ValuesIn(s_acopycase),
                         [](const testing::TestParamInfo<CopyCase> &a_info) {
                             std::string str = a_info.param.m_szName;
                             for (auto &ch : str)
                             {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char other than EOF.
                                 ch = isalnum((unsigned char)ch) ? ch : '_';
                             }
                             return str;
                         });

// When an argument is null or the capacity is 0 the line shows the raw arguments rather than text.
// SStrNcat prints its capacity 4 as 0x4, while SStrCpy prints its 10 in decimal, so anything
// matching these lines has to respect the difference. The text "x" survives both refusals made on
// it.
TEST(Bounded, ArgumentLinePrintsPointersAndCapacity)
{
    LogCapture log;
    char sz[4] = "x";
    SStrCpy(nullptr, 10, "a");
    SStrNcat(sz, 4, nullptr, 7);
    SStrCatf(sz, 0, "%d", 1);
    EXPECT_TRUE(log.Contains("64 SStrCpy failed...(nil) 10 0x")) << Dump(log);
    EXPECT_TRUE(log.Contains(" 0x4 (nil) 7")) << Dump(log); // capacity printed as a pointer
    EXPECT_TRUE(log.Contains("64 SStrCatf failed...0x")) << Dump(log);
    EXPECT_STREQ(sz, "x");
}

TEST(Bounded, UnterminatedDestinationOfAppendIsEmptied)
{
    LogCapture log;
    char sz[8];
    // Filling all 8 bytes leaves no terminator within the capacity, so the append has no end to
    // start from. The expected outcome is the same as for an overflow: an empty text and a line
    // quoting the source.
    memset(sz, 'x', sizeof(sz));
    SStrCat(sz, sizeof(sz), "a");
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("64 SStrCat failed...<a>"));
}

TEST(Bounded, CountBoundsAnUnterminatedSource)
{
    // Only the counted characters of the source are read (ASan checks it).
    LogCapture log;
    // Four characters and no terminator, so a source read that went on past the count would leave
    // the array.
    const char achSrc[4] = {'w', 'x', 'y', 'z'};
    char sz[8];
    SStrNcpy(sz, sizeof(sz), achSrc, 4);
    EXPECT_STREQ(sz, "wxyz");
    // Four counted characters and a terminator need 5, more than the capacity of 3. The logged
    // text is cut at the count as well, since the source has no end of its own.
    SStrNcpy(sz, 3, achSrc, 4);
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("64 SStrNcpy failed...<wxyz>")) << Dump(log);
}

// Capacities and counts of the wide functions are in 16-bit units, not bytes: ten digits need 11.
// Text quoted in a log line is converted to UTF-8.
TEST(BoundedWide, CopyAndAppend)
{
    LogCapture log;
    OSWCHAR sz[16];
    SWcsCpy(sz, 10, u"0123456789");
    EXPECT_EQ(U16(sz), u"");
    EXPECT_TRUE(log.Contains("64 SWcsCpy failed...<0123456789>")) << Dump(log);
    SWcsCpy(sz, 11, u"0123456789");
    EXPECT_EQ(U16(sz), u"0123456789");

    SWcsCpy(sz, 16, u"ab");
    SWcsCat(sz, 16, u"c\u00e9");
    EXPECT_EQ(U16(sz), u"abc\u00e9");
    // The buffer holds 4 units, so one more and the terminator need 6. Capacity 5 fails and the
    // whole text is lost, not just the addition.
    SWcsCat(sz, 5, u"d");
    EXPECT_EQ(U16(sz), u"");
    EXPECT_TRUE(log.Contains("64 SWcsCat failed...<d>"));

    SWcsNcpy(sz, 16, u"\u00e9t\u00e9s", 3);
    EXPECT_EQ(U16(sz), u"\u00e9t\u00e9");
    SWcsNcpy(sz, 3, u"\u00e9t\u00e9s", 3);
    EXPECT_EQ(U16(sz), u"");
    // The two bytes c3 a9 are the UTF-8 form of U+00E9, and the text shown stops at the 3 counted
    // units, leaving out the final "s".
    EXPECT_TRUE(log.Contains("64 SWcsNcpy failed...<\xc3\xa9t\xc3\xa9>")) << Dump(log);

    SWcsCpy(sz, 16, u"ab");
    SWcsNcat(sz, 16, u"cdef", 2);
    EXPECT_EQ(U16(sz), u"abcd");
    log.Clear();
    SWcsNcat(sz, 16, u"cdef", 0); // refused, unlike SStrNcat
    EXPECT_EQ(U16(sz), u"abcd");
    EXPECT_TRUE(log.Contains("64 SWcsNcat failed...0x")) << Dump(log);
    // The wide copy refuses a count of 0 and keeps "abcd" rather than making the buffer empty, the
    // same as its narrow counterpart does.
    SWcsNcpy(sz, 16, u"x", 0);
    EXPECT_EQ(U16(sz), u"abcd");
    EXPECT_TRUE(log.Contains("64 SWcsNcpy failed...0x")) << Dump(log);
}

// ---------------------------------------------------------------------------
// Formatters.

TEST(Format, PrintfFitsOrEmpties)
{
    LogCapture log;
    char sz[16];
    // The result is the length without the terminator: "abcd-12345" has 10 characters and needs
    // capacity 11. With 10 the result is -1, the buffer is emptied, and the line quotes the format
    // string, not the formatted text.
    EXPECT_EQ(SStrPrintf(sz, 11, "%s-%d", "abcd", 12345), 10);
    EXPECT_STREQ(sz, "abcd-12345");
    EXPECT_EQ(SStrPrintf(sz, 10, "%s-%d", "abcd", 12345), -1);
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("64 SStrPrintf failed...<%s-%d>")) << Dump(log);

    EXPECT_EQ(SMbsPrintf(sz, 4, "%d", 1234), -1);
    EXPECT_TRUE(log.Contains("64 SMbsPrintf failed...<%d>"));
    EXPECT_EQ(SMbsPrintf(sz, 5, "%d", 1234), 4);

    log.Clear();
    // SStrSprintf gives the same results as SStrPrintf but logs nothing, even for a null buffer.
    // The capture is cleared first so that the final check covers these three calls alone.
    EXPECT_EQ(SStrSprintf(sz, 4, "%d", 1234), -1); // quiet twin
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(SStrSprintf(sz, 5, "%d", 1234), 4);
    EXPECT_EQ(SStrSprintf(nullptr, 5, "%d", 1), -1);
    EXPECT_TRUE(log.Lines().empty()) << Dump(log);
}

// SStrVprintf takes a va_list, which a test cannot build directly, so this wrapper makes one from
// its own arguments. The list is started and ended for each call because it cannot be used again
// once it has been read.
static int CallVprintf(char *a_sz, uint64_t a_u64Size, const char *a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int i = SStrVprintf(a_sz, a_u64Size, a_szFormat, valist);
    va_end(valist);
    return i;
}

TEST(Format, Vprintf)
{
    LogCapture log;
    char sz[8];
    EXPECT_EQ(CallVprintf(sz, sizeof(sz), "%c%c", 'o', 'k'), 2);
    EXPECT_STREQ(sz, "ok");
    EXPECT_EQ(CallVprintf(sz, sizeof(sz), "%s", "too long"), -1);
    EXPECT_TRUE(log.Contains("64 SStrVprintf failed...<%s>"));
    EXPECT_EQ(CallVprintf(nullptr, 8, "%s", "x"), -1);
    EXPECT_TRUE(log.Contains("64 SStrVprintf failed...(nil) 8 0x")) << Dump(log);
}

// m_iResult is the length of the whole text after the append, not of the added part, or -1 on
// failure.
struct CatfCase
{
    const char *m_szAddition;
    int m_iResult;
    const char *m_szExpect;
};

// Unlike SStrCat, a failing SStrCatf keeps the text that was there. Ten more characters make 5 +
// 10 + 1 = 16 and just fit; eleven need 17, so the result is -1 and "hello" remains.
TEST(Format, CatfTotals)
{
    // 5 characters held, capacity 16: at most 10 more fit.
    const CatfCase acase[] = {
        {"", 5, "hello"},
        {"0123456789", 15, "hello0123456789"},
        {"01234567890", -1, "hello"},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        char sz[16] = "hello";
        EXPECT_EQ(SStrCatf(sz, sizeof(sz), "%s", c.m_szAddition), c.m_iResult) << c.m_szAddition;
        EXPECT_STREQ(sz, c.m_szExpect);
        // Comparing the two truth values covers both directions: a failure must log its line and a
        // success must not.
        EXPECT_EQ(log.Contains("64 SStrCatf failed...<%s>"), c.m_iResult < 0) << Dump(log);
    }
}

// A successful SStrPrintf sets errno to 0, while the other formatters tried here leave it alone.
// Code that prints an error number has to save it before calling SStrPrintf.
TEST(Format, OnlyPrintfClearsLastError)
{
    char sz[32];
    errno = EINVAL;
    EXPECT_EQ(SStrPrintf(sz, sizeof(sz), "%d", 7), 1);
    EXPECT_EQ(errno, 0);

    // Set again because the SStrPrintf call above has just cleared it; the calls that follow must
    // each leave this value standing.
    errno = EINVAL;
    EXPECT_EQ(SStrCatf(sz, sizeof(sz), "%d", 8), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(SMbsPrintf(sz, sizeof(sz), "%d", 8), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CallVprintf(sz, sizeof(sz), "%d", 8), 1);
    EXPECT_EQ(errno, EINVAL);
    OSWCHAR wsz[8];
    EXPECT_EQ(SWcsPrintf(wsz, 8, u"%d", 8), 1);
    EXPECT_EQ(errno, EINVAL);

    // A failure, and the line it logs, keep the caller's value too.
    LogCapture log;
    errno = ENOENT;
    EXPECT_EQ(SStrPrintf(sz, 2, "%d", 100), -1);
    EXPECT_EQ(errno, ENOENT);
}

struct WideCase
{
    const char *m_szName;
    std::u16string m_strExpect; // empty with m_iResult -1 for a failure
    int m_iResult;
};

TEST(Format, WidePrintf)
{
    LogCapture log;
    OSWCHAR sz[64];

    // In these wide formats %s takes narrow UTF-8 text and %S takes wide text. The result counts
    // 16-bit units, so the two bytes of the accented letter count once: with its separators the
    // line is 5 + 5 + 4 + 6 + 4 + 3 + 2 + 14 = 43.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"%s|%S|%d|%5.2f|%-3c|%x|%%|%lld", "caf\xc3\xa9", u"\u00fcber", -42, 3.14159, 'z', 255, -1234567890123LL), 43);
    EXPECT_EQ(U16(sz), u"caf\u00e9|\u00fcber|-42| 3.14|z  |ff|%|-1234567890123");

    // Width and precision also count converted units, not source bytes: %.1s on a text starting
    // with a two-byte letter gives that whole letter. %ls reads wide text, as %S does.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"[%6S][%-6s][%.2S][%.1s][%ls]", u"ab", "cd", u"wxyz", "\xc3\xa9t\xc3\xa9", u"l"), 26);
    EXPECT_EQ(U16(sz), u"[    ab][cd    ][wx][\u00e9][l]");

    // A character outside the basic plane is a surrogate pair and is never split.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"%s|%.1s|%c", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0x1F600), 6);
    EXPECT_EQ(U16(sz), u"\U0001F600||\U0001F600");

    // Each star takes an int from the arguments ahead of the value it formats, so 4, 7 pads 7 to
    // four places, and 4, 0xa gives 000a. A null pointer prints as (nil), the same form the log
    // lines use.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"%*d|%0*x|%zu|%p", 4, 7, 4, 0xa, (size_t)9, (void *)nullptr), 17);
    EXPECT_EQ(U16(sz), u"   7|000a|9|(nil)");

    // A null text prints as (null) for both widths of argument, 6 + 1 + 6 = 13 units, and is not
    // treated as a failure.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"%s %S", (const char *)nullptr, (const OSWCHAR *)nullptr), 13);
    EXPECT_EQ(U16(sz), u"(null) (null)");

    // Exactly full, one too many, refused conversions.
    EXPECT_EQ(SWcsPrintf(sz, 4, u"%S", u"abc"), 3);
    EXPECT_EQ(SWcsPrintf(sz, 4, u"%S", u"abcd"), -1);
    EXPECT_EQ(U16(sz), u"");
    EXPECT_TRUE(log.Contains("64 SWcsPrintf failed...<%S>")) << Dump(log);
    int iCount = 0;
    // The %n conversion would store through a pointer argument. It is refused, and the count
    // staying 0 proves nothing was stored.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"ab%n", &iCount), -1);
    EXPECT_EQ(iCount, 0);
    // A percent sign with no conversion after it fails the whole call, and so does a width far
    // beyond the buffer.
    EXPECT_EQ(SWcsPrintf(sz, 64, u"ab%"), -1);
    EXPECT_EQ(SWcsPrintf(sz, 64, u"%99999d", 1), -1);
    EXPECT_EQ(SWcsPrintf(nullptr, 64, u"x"), -1);
    EXPECT_TRUE(log.Contains("64 SWcsPrintf failed...(nil) 64 0x")) << Dump(log);
}

// ---------------------------------------------------------------------------
// Numbers.

struct NumCase
{
    // The value is held in 64 bits for both functions; m_bl64 chooses between them. Rows for the
    // 32-bit function must stay within int32_t, because the test narrows the value with a cast.
    int64_t m_i64Value;
    bool m_bl64;
    int m_iRadix;
    uint64_t m_u64Size;
    const char *m_szExpect; // nullptr: NULL result
};

// Radix 10 prints a sign, while other radixes print the bit pattern of the value's own width: -5
// in radix 16 is fffffffb in 32 bits and fffffffffffffffb in 64. The first has 8 digits, so
// capacity 9 works and 8 does not. Radixes 2 and 36 are accepted; 1 and 37 are refused.
TEST(Number, FromNumTable)
{
    const NumCase acase[] = {
        {-5, false, 10, 16, "-5"},
        {-5, false, 16, 16, "fffffffb"},
        {-5, false, 16, 9, "fffffffb"},
        {-5, false, 16, 8, nullptr},
        {255, false, 2, 16, "11111111"},
        {35, false, 36, 4, "z"},
        {0, false, 10, 2, "0"},
        {INT32_MIN, false, 10, 12, "-2147483648"},
        {INT32_MIN, false, 10, 11, nullptr},
        {12345, false, 10, 5, nullptr},
        {7, false, 1, 16, nullptr},
        {7, false, 37, 16, nullptr},
        {-5, true, 16, 32, "fffffffffffffffb"},
        {-5, true, 10, 32, "-5"},
        {INT64_MIN, true, 10, 32, "-9223372036854775808"},
        {INT64_MAX, true, 36, 32, "1y2p0ij32e8e7"},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        char sz[32] = "junk";
        char *psz = c.m_bl64 ? SStrFromNum64(c.m_i64Value, sz, c.m_u64Size, c.m_iRadix)
                             : SStrFromNum((int32_t)c.m_i64Value, sz, c.m_u64Size, c.m_iRadix);
        std::string strCase = std::to_string(c.m_i64Value) + " radix " + std::to_string(c.m_iRadix) + " size " + std::to_string(c.m_u64Size);
        if (c.m_szExpect)
        {
            EXPECT_EQ(psz, sz) << strCase;
            EXPECT_STREQ(sz, c.m_szExpect) << strCase;
            EXPECT_TRUE(log.Lines().empty()) << strCase << Dump(log);
        }
        else
        {
            EXPECT_EQ(psz, nullptr) << strCase;
            EXPECT_STREQ(sz, "") << strCase;
            // The empty brackets show the buffer was already emptied when the line was written,
            // since it held "junk" before the call.
            EXPECT_TRUE(log.Contains(c.m_bl64 ? "64 SStrFromNum64 failed...<>" : "64 SStrFromNum failed...<>")) << strCase << Dump(log);
        }
    }
    LogCapture log;
    char sz[4];
    EXPECT_EQ(SMbsFromNum(42, sz, sizeof(sz), 10), sz);
    EXPECT_STREQ(sz, "42");
    EXPECT_EQ(SStrFromNum(1, nullptr, 5, 10), nullptr);
    EXPECT_TRUE(log.Contains("64 SStrFromNum failed...(nil) 5")) << Dump(log);
}

// The value is padded to 16 hex digits, so 17 bytes are needed however small it is. The result is
// the number of characters written, and 0 means failure.
TEST(Number, PtrToStr)
{
    LogCapture log;
    char sz[32] = "junk";
    EXPECT_EQ(PtrToStr(sz, 16, 0xdeadbeef), 0);
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(log.Contains("64 a_lValueSizeInBytes too small..."));
    EXPECT_EQ(PtrToStr(sz, 17, 0xdeadbeef), 16);
    EXPECT_STREQ(sz, "00000000deadbeef");
    EXPECT_EQ(PtrToStr(sz, 17, 0xFEDCBA9876543210ULL), 16);
    EXPECT_STREQ(sz, "fedcba9876543210");
    EXPECT_EQ(PtrToStr(nullptr, 17, 1), 0);
    EXPECT_TRUE(log.Contains("64 PtrToStr failed...(nil) 17"));
}

// ---------------------------------------------------------------------------
// Tokens, trimming, lengths, duplicates, replacing.

TEST(Tokens, NarrowAndWide)
{
    // An array and not a literal, because splitting writes terminators into the text. A run of
    // separators counts as one, so ";;" gives no empty token, and leading and trailing blanks give
    // none either.
    char sz[] = "  a,b;;c  ";
    char *pszContext = nullptr;
    std::vector<std::string> vec;
    // The first call passes the text and later ones pass null, taking up the position kept in
    // pszContext. Each text being split needs its own context variable.
    for (char *p = SStrTok(sz, " ,;", &pszContext); p; p = SStrTok(nullptr, " ,;", &pszContext))
    {
        vec.push_back(p);
    }
    EXPECT_EQ(vec, (std::vector<std::string>{"a", "b", "c"}));
    // Asking again after the last token still gives null, so a loop may test the result more than
    // once.
    EXPECT_EQ(SStrTok(nullptr, " ", &pszContext), nullptr);

    LogCapture log;
    EXPECT_EQ(SStrTok(sz, nullptr, &pszContext), nullptr);
    EXPECT_TRUE(log.Contains("64 SStrTok failed...(nil) 0x")) << Dump(log);
    char *pszNull = nullptr;
    EXPECT_EQ(SStrTok(nullptr, " ", &pszNull), nullptr); // nothing to continue

    OSWCHAR wsz[] = u"x y\tz";
    OSWCHAR *pwszContext = nullptr;
    std::vector<std::u16string> vecw;
    for (OSWCHAR *p = SWcsTok(wsz, u" \t", &pwszContext); p; p = SWcsTok(nullptr, u" \t", &pwszContext))
    {
        vecw.push_back(p);
    }
    EXPECT_EQ(vecw, (std::vector<std::u16string>{u"x", u"y", u"z"}));
}

// m_u64Size has to hold the trimmed text and its terminator, not the source.
struct TrimCase
{
    const char *m_szSrc;
    uint64_t m_u64Size;
    const char *m_szExpect;
    bool m_blFails;
};

// "  a b  " has 7 characters but trims to 3, so capacity 4 is enough and 3 fails. The inner blank
// stays. Text of blanks alone becomes empty and fits in a single byte. Tabs, line ends, vertical
// tabs and form feeds count as blanks.
TEST(Trim, Table)
{
    const TrimCase acase[] = {
        {"  a b  ", 4, "a b", false}, {"  a b  ", 3, "", true},    {"   ", 1, "", false},
        {"", 1, "", false},           {"\t\r\nx\v\f ", 2, "x", false}, {"x", 1, "", true},
        {"abc", 4, "abc", false},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        char sz[16] = "junk";
        SStrTrim(sz, c.m_u64Size, c.m_szSrc);
        EXPECT_STREQ(sz, c.m_szExpect) << "<" << c.m_szSrc << "> " << c.m_u64Size;
        // The line quotes the source as it was passed, with its blanks, so the expected text is
        // built from the untrimmed input.
        EXPECT_EQ(log.Contains(std::string("64 SStrTrim failed...<") + c.m_szSrc + ">"), c.m_blFails) << Dump(log);
    }
    // In place.
    char sz[] = "  in place ";
    // Source and destination are the same buffer here, so the text moves two places towards the
    // start over characters it is itself made of.
    SStrTrim(sz, sizeof(sz), sz);
    EXPECT_STREQ(sz, "in place");
}

TEST(Length, NarrowAndWide)
{
    LogCapture log;
    // The second argument limits how far the terminator is looked for: "abc" needs 4, because the
    // terminator must lie inside the limit. A null text gives -1 without a line, whereas a missing
    // terminator gives -1 and is logged.
    EXPECT_EQ(SStrLen("abc", 10), 3);
    EXPECT_EQ(SStrLen("abc", 4), 3);
    EXPECT_EQ(SStrLen(nullptr, 4), -1);
    EXPECT_TRUE(log.Lines().empty());

    const char achLong[20] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    // The array has 20 characters and no terminator, and the line shows the first 16 of them.
    EXPECT_EQ(SStrLen(achLong, sizeof(achLong)), -1);
    EXPECT_TRUE(log.Contains("64 SStrLen failed...<0123456789abcdef>")) << Dump(log);
    // Fewer bytes than 16 are shown padded, and nothing past them is read.
    const char achShort[3] = {'a', 'b', 'c'};
    EXPECT_EQ(SStrLen(achShort, 3), -1);
    EXPECT_TRUE(log.Contains("64 SStrLen failed...<             abc>")) << Dump(log);

    EXPECT_EQ(SWcsLen(u"abc", 10), 3);
    // Three units are searched and the terminator is the fourth, so the text counts as
    // unterminated.
    EXPECT_EQ(SWcsLen(u"abc", 3), -1);
    EXPECT_EQ(SWcsLen(nullptr, 3), -1);
}

TEST(Duplicate, SizesAndCopies)
{
    LogCapture log;
    // The last two arguments are the extra room and the number of characters to copy, where 0
    // stands for the whole text. Five characters, 10 extra and the terminator make the 16 bytes
    // that the append below fills exactly. The caller owns the block and returns it with
    // OSMEMFREE.
    char *p = SStrDup("hello", __FILE__, __LINE__, 10, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
    SStrCat(p, 16, "0123456789"); // extra room belongs to the caller
    EXPECT_STREQ(p, "hello0123456789");
    OSMEMFREE(p);

    p = SStrDup("hello", __FILE__, __LINE__, 0, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hel");
    OSMEMFREE(p);

    // A count past the text's end gives the room, but reads only the text.
    const char achSrc[3] = {'a', 'b', 0};
    p = SStrDup(achSrc, __FILE__, __LINE__, 0, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "ab");
    // Ten bytes and the terminator at index 10 are written to show that the count of 10 really
    // gave 11 bytes of room, although the source has 2 characters.
    memset(p, 'x', 10);
    p[10] = 0;
    OSMEMFREE(p);

    EXPECT_EQ(SStrDup(nullptr, __FILE__, __LINE__, 0, 0), nullptr);
    EXPECT_TRUE(log.Lines().empty()) << Dump(log);

    // One character, its terminator and this much extra room add up to 2^64, which is 0 in 64
    // bits. The request must fail instead of returning a tiny block.
    EXPECT_EQ(SStrDup("x", __FILE__, __LINE__, UINT64_MAX - 1, 0), nullptr);
    EXPECT_TRUE(log.Contains("1 OsMemAlloc failed...")) << Dump(log);
}

struct ReplaceCase
{
    const char *m_szText;
    uint64_t m_u64Size;
    const char *m_szFind;
    const char *m_szReplace;
    bool m_blAll;
    EOSSTS m_eossts;
    const char *m_szExpect;
    const char *m_szLog;
};

// Replacing is done step by step in the buffer, so a failure can leave it half changed. With
// capacity 7, "xaxax" first becomes "xyzxax", which just fits; the second step would need 8, so
// the call fails and that text remains. The search goes on behind the inserted text, which is why
// "a" to "aa" ends. No match gives OS_STS_NODATA without a line.
TEST(Replace, Table)
{
    const ReplaceCase acase[] = {
        {"xaxax", 8, "a", "yz", true, OS_STS_SUCCESS, "xyzxyzx", ""},
        {"xaxax", 7, "a", "yz", true, OS_STS_FAILURE, "xyzxax", "1 buffer overflow...<xyzxax> 7 <a> <yz>"},
        {"xaxax", 7, "a", "yz", false, OS_STS_SUCCESS, "xyzxax", ""},
        {"xaxax", 8, "q", "yz", true, OS_STS_NODATA, "xaxax", ""},
        {"aXbXc", 8, "X", "", true, OS_STS_SUCCESS, "abc", ""},
        {"aXXbXXc", 8, "XX", "-", false, OS_STS_SUCCESS, "a-bXXc", ""},
        {"aaa", 8, "a", "aa", true, OS_STS_SUCCESS, "aaaaaa", ""},
        {"abc", 8, "b", "b", true, OS_STS_SUCCESS, "abc", ""},
        {"abc", 8, nullptr, "x", true, OS_STS_FAILURE, "abc", "1 null argument..."},
        {"abc", 8, "", "x", true, OS_STS_FAILURE, "abc", "<abc> <> <x>"},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        char sz[16];
        strcpy(sz, c.m_szText);
        EXPECT_EQ(SStrReplace(sz, c.m_u64Size, c.m_szFind, c.m_szReplace, c.m_blAll), c.m_eossts) << c.m_szText << " " << c.m_u64Size;
        EXPECT_STREQ(sz, c.m_szExpect);
        if (*c.m_szLog)
        {
            EXPECT_TRUE(log.Contains(c.m_szLog)) << Dump(log);
        }
        else
        {
            EXPECT_TRUE(log.Lines().empty()) << Dump(log);
        }
    }
    LogCapture log;
    EXPECT_EQ(SStrReplace(nullptr, 8, "a", nullptr, true), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("1 null argument...(nil) 8 0x")) << Dump(log);
    // Null texts are shown as empty brackets: here the buffer and the replacement are null and the
    // search text is "a".
    EXPECT_TRUE(log.Contains(" <> <a> <>")) << Dump(log);
    // A buffer without a terminator within its capacity is refused.
    char achNoEnd[4] = {'a', 'a', 'a', 'a'};
    // The four characters fill the capacity, so no end can be found, and the first character is
    // still "a" after the refusal.
    EXPECT_EQ(SStrReplace(achNoEnd, 4, "a", "b", true), OS_STS_FAILURE);
    EXPECT_EQ(achNoEnd[0], 'a');
}

// ---------------------------------------------------------------------------
// Standard input: line reads and pending keys.

class StdinPipe : public testing::Test
{
protected:
    // Keeps a copy of the real standard input and puts the pipe's reading end in its place. The
    // pipe's own descriptor for that end is then closed, so the copy at STDIN_FILENO is the one
    // left open. The descriptor is replaced beneath the process's existing input, so text held
    // back by an earlier test has to be discarded too.
    void SetUp() override
    {
        m_iSaved = dup(STDIN_FILENO);
        ASSERT_EQ(pipe(m_aiPipe), 0);
        ASSERT_EQ(dup2(m_aiPipe[0], STDIN_FILENO), STDIN_FILENO);
        close(m_aiPipe[0]);
        OsConsoleKeyPending(nullptr, true); // nothing left from an earlier test
    }
    // Closes the writing end unless CloseWriter has done so. Putting the saved descriptor back
    // also closes the pipe's reading end, because dup2 closes its target first.
    void TearDown() override
    {
        if (m_aiPipe[1] >= 0)
        {
            close(m_aiPipe[1]);
        }
        dup2(m_iSaved, STDIN_FILENO);
        close(m_iSaved);
    }
    // The tests write a few bytes at a time with nobody reading yet. This works because a pipe
    // buffers them; a text larger than the pipe's buffer would block here.
    void Write(const char *a_sz)
    {
        ASSERT_EQ(write(m_aiPipe[1], a_sz, strlen(a_sz)), (ssize_t)strlen(a_sz));
    }
    // Gives the reader an end of file. A read past the written text would otherwise wait for ever.
    // Setting -1 keeps TearDown from closing the same descriptor number a second time.
    void CloseWriter()
    {
        close(m_aiPipe[1]);
        m_aiPipe[1] = -1;
    }
    int m_iSaved = -1;
    int m_aiPipe[2] = {-1, -1};
};

// The line end is taken from the input but not stored. When a line is longer than the buffer, the
// rest stays for the next call: capacity 4 gives "sec" and then "ond". A last line without a line
// end is still returned, and only the call after it gives null and an empty buffer.
TEST_F(StdinPipe, GetReadsOneLineAtATime)
{
    Write("line one\nsecond\nlast");
    CloseWriter();
    char sz[64];
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), sz);
    EXPECT_STREQ(sz, "line one");
    EXPECT_EQ(SStrGet(sz, 4), sz); // at most capacity - 1 characters
    EXPECT_STREQ(sz, "sec");
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), sz);
    EXPECT_STREQ(sz, "ond");
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), sz);
    EXPECT_STREQ(sz, "last");
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), nullptr);
    EXPECT_STREQ(sz, "");

    LogCapture log;
    EXPECT_EQ(SStrGet(nullptr, 8), nullptr);
    EXPECT_TRUE(log.Contains("64 SStrGet failed...(nil) 8"));
}

TEST_F(StdinPipe, PendingKeysStayForTheReader)
{
    // A null set asks whether any key is waiting, and the answer comes at once even though the
    // pipe is open and empty.
    EXPECT_FALSE(OsConsoleKeyPending(nullptr, false));
    Write("xq\n");
    // The whole waiting input is searched, not just its first key, and a match on one character of
    // the set is enough: "aq" is true because of the "q". An empty set asks for any key, like
    // null. The read that follows still gets "xq", so asking takes nothing away.
    EXPECT_TRUE(OsConsoleKeyPending("q", false));
    EXPECT_TRUE(OsConsoleKeyPending("aq", false));
    EXPECT_FALSE(OsConsoleKeyPending("z", false));
    EXPECT_TRUE(OsConsoleKeyPending("", false));
    char sz[16];
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), sz);
    EXPECT_STREQ(sz, "xq");
    EXPECT_FALSE(OsConsoleKeyPending(nullptr, false));

    Write("abc\n");
    // The discard covers the line end as well; otherwise the later read would return an empty line
    // rather than "next".
    EXPECT_TRUE(OsConsoleKeyPending("b", true)); // answers, then discards
    EXPECT_FALSE(OsConsoleKeyPending(nullptr, false));
    Write("next\n");
    CloseWriter();
    EXPECT_EQ(SStrGet(sz, sizeof(sz)), sz);
    EXPECT_STREQ(sz, "next");
}

// ---------------------------------------------------------------------------
// Logging from inside the log.

namespace
{
// Filled by NestingSink, which is a plain function with no access to the test's locals. The test
// clears it before use.
std::vector<std::string> s_vecNested;
void NestingSink(uint32_t a_u32Level, const char *, int, const char *a_szMessage, void *)
{
    s_vecNested.push_back(std::to_string(a_u32Level) + " " + a_szMessage);
    // A log that formats with these functions and fails again.
    char sz[2];
    // Neither text fits in 2 bytes, so each call fails while the outer failure is still being
    // logged. If these failures were delivered too, the sink would call itself without end.
    SStrCpy(sz, sizeof(sz), "nested");
    SStrPrintf(sz, sizeof(sz), "%s", "nested");
}
} // namespace

TEST(Bounded, FailureInsideTheLogDoesNotRecurse)
{
    LogCapture log;
    s_vecNested.clear();
    OsLogSetSink(&NestingSink, nullptr);
    char sz[2];
    // This one failure must reach the sink exactly once. The two made inside the sink add no entry
    // to the list.
    SStrCpy(sz, sizeof(sz), "outer");
    // Lines from inside the log are dropped, by the log or by this module.
    ASSERT_EQ(s_vecNested.size(), 1u);
    EXPECT_EQ(s_vecNested[0], "64 SStrCpy failed...<outer>");
}

// ---------------------------------------------------------------------------
// Search and tests.

struct SearchCase
{
    // Offsets are counted from the start of the text. m_blIgnoreCase and m_u64Count apply to
    // StrNstr; StrIstr ignores case whatever the row says.
    const char *m_szText;
    const char *m_szFind;
    uint64_t m_u64Count; // StrNstr only
    bool m_blIgnoreCase;
    int m_iIstr;        // offset, -1 for NULL
    int m_iNstr;        // offset, -1 for NULL
};

// The count limits the text that may be looked at, and the whole match must lie within it: "WORLD"
// ends at character 11, so a count of 10 misses it. "aab" in "aaab" is found at 1, which needs a
// fresh start after a partial match. An empty search text matches only an empty text, and for
// StrNstr only when the count is not 0.
TEST(Search, IstrAndNstr)
{
    const SearchCase acase[] = {
        {"aaab", "aab", 4, false, 1, 1},
        {"aab", "ab", 3, false, 1, 1},
        {"aab", "ab", 2, false, 1, -1},
        {"Hello World", "WORLD", 11, true, 6, 6},
        {"Hello World", "WORLD", 11, false, 6, -1},
        {"Hello World", "WORLD", 10, true, 6, -1},
        {"abc", "abcd", 10, false, -1, -1},
        {"abc", "c", 100, false, 2, 2},
        {"abc", "", 3, false, -1, -1},
        {"", "", 1, false, 0, 0},
        {"", "", 0, false, 0, -1},
    };
    LogCapture log;
    for (const auto &c : acase)
    {
        const char *p = StrIstr(c.m_szText, c.m_szFind);
        EXPECT_EQ(p ? (int)(p - c.m_szText) : -1, c.m_iIstr) << c.m_szText << " / " << c.m_szFind;
        p = StrNstr(c.m_szText, c.m_szFind, c.m_u64Count, c.m_blIgnoreCase);
        EXPECT_EQ(p ? (int)(p - c.m_szText) : -1, c.m_iNstr) << c.m_szText << " / " << c.m_szFind << " " << c.m_u64Count;
    }
    EXPECT_TRUE(log.Lines().empty());
    char szMutable[] = "xyz";
    // A writable text gives a writable pointer, so the match can be changed in place.
    char *p = StrIstr(szMutable, "Y");
    ASSERT_EQ(p, szMutable + 1);
    *p = 'Y';
    // The cast chooses between the const and the writable form; a bare nullptr would fit both.
    EXPECT_EQ(StrIstr((const char *)nullptr, "a"), nullptr);
    EXPECT_TRUE(log.Contains("64 StrIstr failed...(nil) 0x"));
    EXPECT_EQ(StrNstr("a", nullptr, 1, false), nullptr);
    EXPECT_TRUE(log.Contains("64 StrNstr failed...0x")) << Dump(log);
}

TEST(Search, StartsEndsSpaces)
{
    // An affix longer than the text never matches, and an empty one matches at both ends.
    struct
    {
        const char *m_szText, *m_szAffix;
        bool m_blIgnoreCase, m_blStarts, m_blEnds;
    } const acase[] = {
        {"run.LOG", "run", false, true, false},  {"run.LOG", ".log", true, false, true},
        {"run.LOG", ".log", false, false, false}, {"RUN.log", "run", true, true, false},
        {"ab", "abc", false, false, false},       {"abc", "abc", false, true, true},
        {"abc", "", false, true, true},
    };
    for (const auto &c : acase)
    {
        EXPECT_EQ(StrStartsWith(c.m_szText, c.m_szAffix, c.m_blIgnoreCase), c.m_blStarts) << c.m_szText << " " << c.m_szAffix;
        EXPECT_EQ(StrEndsWith(c.m_szText, c.m_szAffix, c.m_blIgnoreCase), c.m_blEnds) << c.m_szText << " " << c.m_szAffix;
    }
    LogCapture log;
    EXPECT_FALSE(StrStartsWith(nullptr, "a", false));
    EXPECT_FALSE(StrEndsWith("a", nullptr, false));
    EXPECT_TRUE(log.Contains("64 StrStartsWith failed...(nil) 0x"));
    EXPECT_TRUE(log.Contains("64 StrEndsWith failed...0x"));

    const char *sz = " \t\r\n word rest";
    EXPECT_STREQ(StrSkipSpace(sz), "word rest");
    EXPECT_STREQ(StrFindSpace(StrSkipSpace(sz)), " rest");
    // Without a blank the result points to the terminator, not null, so it can be read without a
    // check. Null comes back only for a null argument, which is logged.
    EXPECT_STREQ(StrFindSpace("word"), "");
    EXPECT_STREQ(StrSkipSpace("   "), "");
    log.Clear();
    EXPECT_EQ(StrSkipSpace((const char *)nullptr), nullptr);
    EXPECT_EQ(StrFindSpace((const char *)nullptr), nullptr);
    EXPECT_EQ(log.Count("64 a_szSrc is null..."), 2u);
}

// The result is 0 for a match, as with strcmp, so it must not be used directly as a truth value.
// "*ab" against "aab" checks that the star can be widened after a false start: taking nothing, "a"
// matches but "b" meets the second "a", so the star has to take one character and try again.
TEST(Search, Wildcards)
{
    struct
    {
        const char *m_szPattern, *m_szText;
        bool m_blMatch;
    } const acase[] = {
        {"*.log", "vellum.log", true}, {"*.log", "vellum.txt", false}, {"a?c", "abc", true},
        {"a?c", "ac", false},          {"a*b*c", "axxbyyc", true},     {"a*b", "a", false},
        {"*", "", true},               {"", "", true},                 {"", "a", false},
        {"abc", "ABC", false},         {"*ab", "aab", true},           {"log.*.txt", "log.1.txt", true},
        {"a**", "a", true},            {"?", "", false},
    };
    for (const auto &c : acase)
    {
        EXPECT_EQ(StrWildcardMatch(c.m_szPattern, c.m_szText) == 0, c.m_blMatch) << c.m_szPattern << " " << c.m_szText;
    }
    EXPECT_NE(StrWildcardMatch(nullptr, "a"), 0);
    EXPECT_TRUE(StrIsDigits("0123456789"));
    // An empty text passes, since it holds no character that is not a digit. Callers that need a
    // number must check for emptiness themselves.
    EXPECT_TRUE(StrIsDigits(""));
    EXPECT_FALSE(StrIsDigits("12a"));
    EXPECT_FALSE(StrIsDigits(" 1"));
}

// Reading stops at the first character that is not a hex digit, and no digits at all give 0, so 0
// does not tell bad text from a real zero. Extra leading digits are lost: "123456789" becomes
// 0x23456789 in 32 bits. The limit includes the prefix, so "0xffff" limited to 4 reads "0xff".
TEST(Hex, Table)
{
    struct
    {
        const char *m_szText;
        uint64_t m_u64Max; // 0: the unbounded forms
        uint32_t m_u32;
        uint64_t m_u64;
    } const acase[] = {
        {"0Xffg", 0, 255, 255},
        {"12345678", 0, 0x12345678, 0x12345678},
        {"123456789", 0, 0x23456789, 0x123456789ULL},
        {"0x0123456789abcdef0", 0, 0x9abcdef0, 0x123456789abcdef0ULL},
        {"DeadBeef", 0, 0xdeadbeef, 0xdeadbeef},
        {"zz", 0, 0, 0},
        {"", 0, 0, 0},
        {"0x", 0, 0, 0},
        {"0xffff", 4, 0xff, 0xff},
        {"abcdef", 2, 0xab, 0xab},
        {"abcdef", 1, 0xa, 0xa},
    };
    for (const auto &c : acase)
    {
        if (c.m_u64Max)
        {
            EXPECT_EQ(StrHexToU32N(c.m_szText, c.m_u64Max), c.m_u32) << c.m_szText;
            EXPECT_EQ(StrHexToU64N(c.m_szText, c.m_u64Max), c.m_u64) << c.m_szText;
        }
        else
        {
            EXPECT_EQ(StrHexToU32(c.m_szText), c.m_u32) << c.m_szText;
            EXPECT_EQ(StrHexToU64(c.m_szText), c.m_u64) << c.m_szText;
        }
    }
    int i = 0;
    char sz[32];
    // Takes a real address to text and back, which shows that StrHexToPtr reads what PtrToStr
    // writes.
    PtrToStr(sz, sizeof(sz), (uint64_t)(uintptr_t)&i);
    EXPECT_EQ(StrHexToPtr(sz), (void *)&i);
    EXPECT_EQ(StrHexToU32(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Versions.

TEST(Version, Parse)
{
    // Eight digits without a dot are read as packed fields, whereas seven are one plain number in
    // the first field. An empty field counts as 0, and missing ones are filled with 0.
    struct
    {
        const char *m_szText;
        EOSSTS m_eossts;
        int32_t m_ai32[4];
        const char *m_szLog;
    } const acase[] = {
        {"02170005", OS_STS_SUCCESS, {2, 17, 0, 5}, ""},
        {"2.17", OS_STS_SUCCESS, {2, 17, 0, 0}, ""},
        {"1.2.3.4", OS_STS_SUCCESS, {1, 2, 3, 4}, ""},
        {"10.0.19045.1", OS_STS_SUCCESS, {10, 0, 19045, 1}, ""},
        {"1..3", OS_STS_SUCCESS, {1, 0, 3, 0}, ""},
        {"", OS_STS_SUCCESS, {0, 0, 0, 0}, ""},
        {"1234567", OS_STS_SUCCESS, {1234567, 0, 0, 0}, ""},
        {"1.2.3.4.5", OS_STS_BADARG, {0, 0, 0, 0}, "4 More than 4 version fields...<1.2.3.4.5>"},
        {"1.2a", OS_STS_BADARG, {0, 0, 0, 0}, "4 Non-numeric version...<1.2a>"},
        {"0217000x", OS_STS_BADARG, {0, 0, 0, 0}, "4 Non-numeric version...<0217000x>"},
        {nullptr, OS_STS_FAILURE, {0, 0, 0, 0}, "1 invalid argument"},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        // Starting from -1 shows that every output is written: even a text that is refused sets
        // all four to 0.
        int32_t a = -1, b = -1, cc = -1, d = -1;
        EXPECT_EQ(StrVersionParse(c.m_szText, &a, &b, &cc, &d), c.m_eossts) << (c.m_szText ? c.m_szText : "(null)");
        EXPECT_EQ((std::vector<int32_t>{a, b, cc, d}), (std::vector<int32_t>(c.m_ai32, c.m_ai32 + 4)));
        if (*c.m_szLog)
        {
            EXPECT_TRUE(log.Contains(c.m_szLog)) << Dump(log);
        }
        else
        {
            EXPECT_TRUE(log.Lines().empty()) << Dump(log);
        }
    }
    LogCapture log;
    int32_t a = -1;
    // With one output missing the call fails before it writes to the others, so the -1 set above
    // remains.
    EXPECT_EQ(StrVersionParse("1.2", &a, nullptr, &a, &a), OS_STS_FAILURE);
    EXPECT_EQ(a, -1);
    EXPECT_TRUE(log.Contains("1 invalid argument"));
}

TEST(Version, FormatAndConvert)
{
    struct
    {
        int32_t m_ai32[4];
        bool m_blDotted;
        const char *m_szExpect;
    } const aformat[] = {
        {{2, 17, 0, 0}, true, "2.17"},       {{2, 17, 0, 5}, true, "2.17.0.5"}, {{2, 17, 3, 0}, true, "2.17.3"},
        {{2, 17, 0, 5}, false, "02170005"}, {{0, 0, 0, 0}, true, "0.0"},
    };
    for (const auto &c : aformat)
    {
        char sz[32];
        EXPECT_EQ(StrVersionFormat(sz, sizeof(sz), c.m_blDotted, c.m_ai32[0], c.m_ai32[1], c.m_ai32[2], c.m_ai32[3]),
                  (int)strlen(c.m_szExpect));
        EXPECT_STREQ(sz, c.m_szExpect);
    }

    // A version that cannot be parsed still leaves something usable in the buffer: the dotted form
    // repeats the text as given, the packed form gives eight zeros. The status is OS_STS_BADARG in
    // both cases, so the buffer alone does not show the failure.
    struct
    {
        const char *m_szText;
        bool m_blDotted;
        EOSSTS m_eossts;
        const char *m_szExpect;
        const char *m_szLog;
    } const aconvert[] = {
        {"2.17.0.5", false, OS_STS_SUCCESS, "02170005", ""},
        {"02170005", true, OS_STS_SUCCESS, "2.17.0.5", ""},
        {"3.1", true, OS_STS_SUCCESS, "3.1", ""},
        {"1.x", true, OS_STS_BADARG, "1.x", "4 Non-numeric version...<1.x>"},
        {"1.x", false, OS_STS_BADARG, "00000000", "1 version not supported, use v0...<1.x>"},
    };
    for (const auto &c : aconvert)
    {
        LogCapture log;
        char sz[32] = "junk";
        EXPECT_EQ(StrVersionConvert(sz, sizeof(sz), c.m_blDotted, c.m_szText), c.m_eossts) << c.m_szText;
        EXPECT_STREQ(sz, c.m_szExpect);
        if (*c.m_szLog)
        {
            EXPECT_TRUE(log.Contains(c.m_szLog)) << Dump(log);
        }
    }
    char sz[4];
    // The text needs 9 bytes. A result that does not fit has its own status and leaves an empty
    // buffer, unlike the parse failures above.
    EXPECT_EQ(StrVersionConvert(sz, sizeof(sz), true, "2.17.0.5"), OS_STS_OVERFLOW);
    EXPECT_STREQ(sz, "");
}

// ---------------------------------------------------------------------------
// Processor and counter.

namespace
{
// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string CpuInfo(const std::string &a_strKey)
{
    // The file repeats its keys for each processor, and the first match wins. A key that is absent
    // gives "", which the callers use to skip a comparison.
    std::ifstream ifs("/proc/cpuinfo");
    std::string strLine;
    while (std::getline(ifs, strLine))
    {
        size_t nColon = strLine.find(':');
        if (nColon == std::string::npos)
        {
            continue;
        }
        char szKey[256];
        char szValue[512];
        // The key is padded with tabs before its colon, so it has to be trimmed before it can be
        // compared. The temporary string lives until the end of this statement, long enough for
        // the copy.
        SStrTrim(szKey, sizeof(szKey), strLine.substr(0, nColon).c_str());
        if (a_strKey == szKey)
        {
            SStrTrim(szValue, sizeof(szValue), strLine.substr(nColon + 1).c_str());
            return szValue;
        }
    }
    return "";
}
} // namespace

TEST(Processor, AgreesWithCpuInfo)
{
#if !defined(__x86_64__) && !defined(__i386__)
    GTEST_SKIP() << "no processor identification instruction";
#endif
    std::string strVendor = CpuInfo("vendor_id");
    if (strVendor.empty())
    {
        GTEST_SKIP() << "/proc/cpuinfo has no vendor_id";
    }
    uint32_t au32[4] = {0, 0, 0, 0};
    // The array is input and output: element 0 carries the leaf and element 2 the sub-leaf, and
    // the four registers EAX, EBX, ECX and EDX come back in that order. It has to be filled anew
    // for every call.
    OsCpuId(au32);
    char szVendor[13];
    // The vendor text is spread over EBX, EDX and ECX in that order, hence elements 1, 3 and 2. It
    // has 12 characters and no terminator, which is added by hand.
    memcpy(szVendor, &au32[1], 4);
    memcpy(szVendor + 4, &au32[3], 4);
    memcpy(szVendor + 8, &au32[2], 4);
    szVendor[12] = 0;
    EXPECT_EQ(strVendor, szVendor);
    std::string strLevel = CpuInfo("cpuid level");
    if (!strLevel.empty())
    {
        // Leaf 0 returns the highest basic leaf in EAX, which the kernel reports as "cpuid level".
        EXPECT_EQ(std::to_string(au32[0]), strLevel);
    }

    // Leaf 1: family, model and stepping as the kernel decodes them.
    uint32_t au32Id[4] = {1, 0, 0, 0};
    OsCpuId(au32Id);
    // For example, 0x000906EA gives family 6, model 0xE and stepping 10. The extended model 9 is
    // shifted up four bits and added, making 0x9E, or 158, the decimal value the kernel prints.
    uint32_t u32Family = (au32Id[0] >> 8) & 0xF;
    uint32_t u32Model = (au32Id[0] >> 4) & 0xF;
    if (u32Family == 0xF)
    {
        // The extended family is added only when the base field is full at 0xF; otherwise it does
        // not belong to the number.
        u32Family += (au32Id[0] >> 20) & 0xFF;
    }
    if (u32Family >= 6)
    {
        u32Model += ((au32Id[0] >> 16) & 0xF) << 4;
    }
    EXPECT_EQ(std::to_string(u32Family), CpuInfo("cpu family"));
    EXPECT_EQ(std::to_string(u32Model), CpuInfo("model"));
    EXPECT_EQ(std::to_string(au32Id[0] & 0xF), CpuInfo("stepping"));
    // Bit 31 of ECX is set for guests by hypervisors, and it decides below how strict the brand
    // comparison is.
    const bool blHypervisor = (au32Id[2] >> 31) & 1;

    uint32_t au32Ext[4] = {0x80000000u, 0, 0, 0};
    OsCpuId(au32Ext);
    std::string strModel = CpuInfo("model name");
    // Element 0 now holds the highest extended leaf. The brand text needs 0x80000002 to
    // 0x80000004, so it is read only when the last of these exists.
    if (au32Ext[0] >= 0x80000004u && !strModel.empty())
    {
        // Three leaves of 16 bytes fill 48 characters; the zeroed 49th byte ends the text even
        // when the processor uses them all.
        char szBrand[49] = {};
        for (uint32_t u = 0; u < 3; u++)
        {
            uint32_t au32Brand[4] = {0x80000002u + u, 0, 0, 0};
            OsCpuId(au32Brand);
            memcpy(szBrand + 16 * u, au32Brand, 16);
        }
        char szTrimmed[49];
        SStrTrim(szTrimmed, sizeof(szTrimmed), szBrand);
        // Under a hypervisor the guest kernel may have been shown another brand
        // text at boot than programs are shown now; only bare metal must agree.
        if (blHypervisor && strModel != szTrimmed)
        {
            RecordProperty("brand_differs_under_hypervisor", std::string(szTrimmed) + " / " + strModel);
        }
        else
        {
            EXPECT_EQ(strModel, szTrimmed);
        }
    }

    // Leaf 0 has no sub-leaves: any sub-leaf gives the same answer.
    uint32_t au32Sub[4] = {0, 0, 5, 0};
    OsCpuId(au32Sub);
    EXPECT_EQ(au32Sub[1], au32[1]);
}

TEST(Processor, PerformanceCounter)
{
    // At this frequency one tick is a nanosecond, which the limits below depend on.
    EXPECT_EQ(OsPerfFrequency(), 1000000000LL);
    // The counter is the monotonic clock: two reads of it bracket the elapsed time.
    const auto tpBefore = std::chrono::steady_clock::now();
    int64_t i64Start = OsPerfCounter();
    double d = OsPerfElapsedSeconds(i64Start);
    const double dBracket = std::chrono::duration<double>(std::chrono::steady_clock::now() - tpBefore).count();
    EXPECT_GE(d, 0.0);
    EXPECT_LE(d, dBracket);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t i64Now = OsPerfCounter();
    // 15,000,000 ticks are 15 ms, 5 ms less than the sleep asked for. There is no upper limit,
    // since a busy machine may wake the thread much later.
    EXPECT_GE(i64Now - i64Start, 15000000LL);
    EXPECT_GE(OsPerfElapsedSeconds(i64Start), 0.015);
}

// ---------------------------------------------------------------------------
// Digests, GUIDs and password encryption.

namespace
{
// The first field of a tool's output for a_strData, upper case.
std::string ToolDigest(const std::string &a_strCommand, const std::string &a_strData)
{
    TempDir tempdir;
    // The inner block below closes the stream before the tool starts, so the data is on file in
    // full. Binary mode keeps the bytes unchanged.
    std::string strFile = tempdir.File("data.bin");
    {
        std::ofstream ofs(strFile, std::ios::binary);
        ofs << a_strData;
    }
    // A run takes milliseconds; a case's two tools, each perhaps run twice,
    // end well within ctest's limit.
    std::string str;
    if (RunTool(a_strCommand + " '" + strFile + "'", &str, 20) != 0)
    {
        return "";
    }
    // "openssl dgst -r" and sha256sum both print the digest first.
    str = str.substr(0, str.find(' '));
    // The tools print lower case and StrSha256Hex gives upper case, so one side has to be
    // converted before they are compared.
    for (auto &ch : str)
    {
        ch = (char)toupper((unsigned char)ch);
    }
    return str;
}
} // namespace

struct DigestCase
{
    const char *m_szName;
    // A std::string rather than a char pointer, because one case contains zero bytes and needs its
    // length kept.
    std::string m_strData;
};

class StrSha256HexTable : public ::testing::TestWithParam<DigestCase>
{
};

TEST_P(StrSha256HexTable, MatchesSha256sumAndOpenssl)
{
    const DigestCase &c = GetParam();
    // Sixty-four hex digits and the terminator.
    char szDigest[65];
    ASSERT_EQ(OS_STS_SUCCESS, StrSha256Hex(szDigest, sizeof(szDigest), c.m_strData.data(), c.m_strData.size()));
    EXPECT_EQ(64u, strlen(szDigest));
    EXPECT_EQ(ToolDigest("sha256sum", c.m_strData), szDigest);
    EXPECT_EQ(ToolDigest("openssl dgst -sha256 -r", c.m_strData), szDigest);
}

// The lengths sit around the 64-byte block of SHA-256. Padding adds at least 9 bytes, so 55 still
// ends in one block (55 + 9 = 64), 56 spills into a second, and 64 fills a block before any
// padding. The binary case gives its length because the literal starts with a zero byte.
INSTANTIATE_TEST_SUITE_P(Digests, StrSha256HexTable,
                         ::testing::Values(DigestCase{"empty", ""}, DigestCase{"abc", "abc"}, DigestCase{"block55", std::string(55, 'x')},
                                           DigestCase{"block56", std::string(56, 'y')}, DigestCase{"block64", std::string(64, 'z')},
                                           DigestCase{"binary", std::string("\0\1\2\377\0", 5)}, DigestCase{"large", std::string(100000, 'q')}),
                         [](const ::testing::TestParamInfo<DigestCase> &a_info) { return std::string(a_info.param.m_szName); });

// A fixed expected value that needs no tool on the machine.
TEST(StrSha256Hex, AbcIsTheStandardDigestInUpperCase)
{
    char szDigest[65];
    ASSERT_EQ(OS_STS_SUCCESS, StrSha256Hex(szDigest, sizeof(szDigest), "abc", 3));
    EXPECT_STREQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", szDigest);
}

TEST(StrSha256Hex, CapacityBelow65IsRefusedAndNothingWritten)
{
    LogCapture log(64);
    char szDigest[64];
    // The filler shows whether the refused call touched the buffer. Its 64 bytes would hold the
    // digits but not the terminator.
    memset(szDigest, 'k', sizeof(szDigest));
    EXPECT_EQ(OS_STS_OVERFLOW, StrSha256Hex(szDigest, sizeof(szDigest), "abc", 3));
    EXPECT_EQ('k', szDigest[0]);
    EXPECT_TRUE(log.Contains("Bad argument...")) << Dump(log);
}

TEST(OsGuid, FormedAndParsedBothWays)
{
    // The first three fields are numbers and print with their highest digit first, whatever their
    // byte order in memory. The last eight bytes print in array order, two of them before the
    // final hyphen.
    OsGuid guid = {0x0123abcd, 0x4567, 0x89ef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}};
    char sz[64];
    ASSERT_TRUE(OsGuidToStr(sz, sizeof(sz), &guid, false));
    EXPECT_STREQ("0123abcd-4567-89ef-fedc-ba9876543210", sz);
    ASSERT_TRUE(OsGuidToStr(sz, sizeof(sz), &guid, true));
    EXPECT_STREQ("{0123abcd-4567-89ef-fedc-ba9876543210}", sz);
    OsGuid back;
    // Upper case is accepted when reading although writing gives lower case. The flag says whether
    // braces are required, so it must agree with the text.
    ASSERT_TRUE(OsGuidFromStr(&back, "{0123ABCD-4567-89EF-FEDC-BA9876543210}", true));
    EXPECT_EQ(0, memcmp(&guid, &back, sizeof(guid)));
    ASSERT_TRUE(OsGuidFromStr(&back, "0123abcd-4567-89ef-fedc-ba9876543210", false));
    EXPECT_EQ(0, memcmp(&guid, &back, sizeof(guid)));
}

TEST(OsGuid, CreatedGuidsAreUniqueAndRoundTrip)
{
    OsGuid guid1, guid2, back;
    char sz1[64], sz2[64];
    ASSERT_TRUE(OsGuidCreate(sz1, sizeof(sz1), &guid1, true));
    ASSERT_TRUE(OsGuidCreate(sz2, sizeof(sz2), &guid2, false));
    // 36 characters without braces and two more with them.
    EXPECT_EQ(38u, strlen(sz1));
    EXPECT_EQ(36u, strlen(sz2));
    EXPECT_NE(0, memcmp(&guid1, &guid2, sizeof(guid1)));
    for (const char *p = sz2; *p; p++)
    {
        EXPECT_TRUE(*p == '-' || isdigit((unsigned char)*p) || (*p >= 'a' && *p <= 'f')) << sz2;
    }
    ASSERT_TRUE(OsGuidFromStr(&back, sz1, true));
    EXPECT_EQ(0, memcmp(&guid1, &back, sizeof(back)));
}

struct BadGuidCase
{
    const char *m_szName;
    const char *m_szText;
    bool m_blBraces;
    const char *m_szLine;
};

class OsGuidFromStrBad : public ::testing::TestWithParam<BadGuidCase>
{
};

// The structure is filled with 0xAA first, so finding it all zero proves that a refused text
// clears it and does not leave the fields read so far.
TEST_P(OsGuidFromStrBad, RefusedWithItsLineAndZeroed)
{
    const BadGuidCase &c = GetParam();
    LogCapture log(4);
    OsGuid guid;
    memset(&guid, 0xAA, sizeof(guid));
    EXPECT_FALSE(OsGuidFromStr(&guid, c.m_szText, c.m_blBraces));
    OsGuid zero = {};
    EXPECT_EQ(0, memcmp(&zero, &guid, sizeof(guid)));
    EXPECT_TRUE(log.Contains(c.m_szLine)) << Dump(log);
}

// Several rows have the right length and fail on layout instead. HyphenMoved still has 36
// characters and NoBraces has 38 with digits where the braces belong, yet both get the line about
// the number of characters. The position in "at 3" counts from 0, so it names the "g" in "012g".
INSTANTIATE_TEST_SUITE_P(Guids, OsGuidFromStrBad,
                         ::testing::Values(BadGuidCase{"HyphenMoved", "0123abcd4-567-89ef-fedc-ba9876543210", false, "invalid guid, not 36 characters...<"},
                                           BadGuidCase{"HyphenMovedBraces", "{0123abcd4-567-89ef-fedc-ba9876543210}", true, "invalid guid, not 38 characters...<"},
                                           BadGuidCase{"Short", "0123abcd-4567-89ef-fedc-ba987654321", false, "invalid guid, not 36 characters...<"},
                                           BadGuidCase{"NoBraces", "00123abcd-4567-89ef-fedc-ba98765432100", true, "invalid guid, not 38 characters...<"},
                                           BadGuidCase{"LetterG", "012gabcd-4567-89ef-fedc-ba9876543210", false, "invalid guid at 3...<"}),
                         [](const ::testing::TestParamInfo<BadGuidCase> &a_info) { return std::string(a_info.param.m_szName); });

TEST(OsGuid, NullArgumentsAreRefused)
{
    LogCapture log(64);
    OsGuid guid = {};
    char sz[64];
    EXPECT_FALSE(OsGuidFromStr(nullptr, "x", false));
    EXPECT_FALSE(OsGuidFromStr(&guid, nullptr, false));
    EXPECT_FALSE(OsGuidToStr(nullptr, 64, &guid, false));
    EXPECT_FALSE(OsGuidToStr(sz, 0, &guid, false));
    EXPECT_FALSE(OsGuidToStr(sz, sizeof(sz), nullptr, false));
    // Five calls, five lines: a capacity of 0 is reported with the same line as a null pointer.
    EXPECT_EQ(5u, log.Count("null argument...")) << Dump(log);
}

namespace
{
// The encrypted text of a_szText, empty on failure.
std::vector<uint8_t> Encrypt(const char *a_szText, const char *a_szPassword, int32_t a_i32Block)
{
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    std::vector<uint8_t> vec;
    if (SStrEncrypt(&pu8, &u64, a_szText, a_szPassword, a_i32Block) == OS_STS_SUCCESS)
    {
        vec.assign(pu8, pu8 + u64);
    }
    if (pu8)
    {
        OSMEMFREE(pu8);
    }
    return vec;
}
} // namespace

struct CryptCase
{
    const char *m_szName;
    const char *m_szText;
    int32_t m_i32Block;
    // At least one byte of padding is added, even when the text and terminator already fill their
    // blocks. "1234567" takes 8 bytes with its terminator and grows to 16 with block size 8, while
    // "123456" takes 7 and grows to 8.
    uint64_t m_u64Padded; // the text with its terminator in whole blocks
};

class SStrCryptTable : public ::testing::TestWithParam<CryptCase>
{
};

TEST_P(SStrCryptTable, RoundTripGivesTheTextBack)
{
    const CryptCase &c = GetParam();
    std::vector<uint8_t> vec = Encrypt(c.m_szText, "pass word", c.m_i32Block);
    ASSERT_FALSE(vec.empty());
    // Salt, nonce and tag travel with the padded text.
    EXPECT_EQ(c.m_u64Padded + 44u, vec.size());
    // The readable text must not appear anywhere in the encrypted bytes.
    EXPECT_EQ(nullptr, memmem(vec.data(), vec.size(), c.m_szText, strlen(c.m_szText)));
    char *pch = nullptr;
    uint64_t u64 = 0;
    ASSERT_EQ(OS_STS_SUCCESS, SStrDecrypt(&pch, &u64, vec.data(), vec.size(), "pass word", c.m_i32Block));
    // The length returned includes the terminator and the padding, so it is larger than strlen of
    // the text.
    EXPECT_EQ(c.m_u64Padded, u64);
    EXPECT_STREQ(c.m_szText, pch);
    OSMEMFREE(pch);
}

INSTANTIATE_TEST_SUITE_P(Crypt, SStrCryptTable,
                         ::testing::Values(CryptCase{"Nine", "123456789", 8, 16}, CryptCase{"Seven", "1234567", 8, 16}, CryptCase{"Six", "123456", 8, 8},
                                           CryptCase{"Block1", "a text", 1, 8}, CryptCase{"Block16", "some longer secret text here", 16, 32}),
                         [](const ::testing::TestParamInfo<CryptCase> &a_info) { return std::string(a_info.param.m_szName); });

// Salt and nonce are new for each call, so equal inputs give different bytes. Encrypted texts
// therefore cannot be compared to find out whether their contents are equal. Two failed calls
// would both be empty and fail this check as well.
TEST(SStrCrypt, TwoEncryptionsOfOneTextDiffer)
{
    EXPECT_NE(Encrypt("same", "pw", 8), Encrypt("same", "pw", 8));
}

struct TamperCase
{
    const char *m_szName;
    int m_iFlipByte; // index from the start, -1 none
    const char *m_szPassword;
    int32_t m_i32Block;
    int m_iTrim; // bytes cut off the end
};

// One way per row to make decryption fail. The encrypted sample is 60 bytes long: "the secret" and
// its terminator are padded from 11 to 16, and 44 are added, so index 59 is the last byte.
class SStrDecryptRefuses : public ::testing::TestWithParam<TamperCase>
{
};

TEST_P(SStrDecryptRefuses, AnythingThatFailsAuthentication)
{
    const TamperCase &c = GetParam();
    LogCapture log(1);
    std::vector<uint8_t> vec = Encrypt("the secret", "right", 8);
    ASSERT_FALSE(vec.empty());
    if (c.m_iFlipByte >= 0)
    {
        // Changes a single bit. This happens before the cut, so the index refers to the full
        // length.
        vec[(size_t)c.m_iFlipByte % vec.size()] ^= 0x01;
    }
    vec.resize(vec.size() - (size_t)c.m_iTrim);
    char *pch = nullptr;
    // A marker value: a refused decryption must leave both outputs as they were, so the caller
    // gets no partly decrypted text and has nothing to free.
    uint64_t u64 = 77;
    EXPECT_EQ(OS_STS_FAILURE, SStrDecrypt(&pch, &u64, vec.data(), vec.size(), c.m_szPassword, c.m_i32Block));
    EXPECT_EQ(nullptr, pch);
    EXPECT_EQ(77u, u64);
    // The same line is expected for a wrong password, changed bytes and a short input, so the log
    // does not tell these causes apart.
    EXPECT_TRUE(log.Contains("CryptDecrypt failed...")) << Dump(log);
}

// WrongBlockSize uses 4, which also divides the padded length of 16, so the length alone would not
// give it away. TooShort leaves 10 bytes, fewer than the 44 that are added to any text.
INSTANTIATE_TEST_SUITE_P(Crypt, SStrDecryptRefuses,
                         ::testing::Values(TamperCase{"WrongPassword", -1, "wrong", 8, 0}, TamperCase{"WrongBlockSize", -1, "right", 4, 0},
                                           TamperCase{"SaltFlipped", 0, "right", 8, 0}, TamperCase{"NonceFlipped", 20, "right", 8, 0},
                                           TamperCase{"BodyFlipped", 30, "right", 8, 0}, TamperCase{"TagFlipped", 59, "right", 8, 0},
                                           TamperCase{"Truncated", -1, "right", 8, 8}, TamperCase{"TooShort", -1, "right", 8, 50}),
                         [](const ::testing::TestParamInfo<TamperCase> &a_info) { return std::string(a_info.param.m_szName); });

TEST(SStrCrypt, BadArgumentsAreRefused)
{
    LogCapture log(1);
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    char *pch = nullptr;
    const uint8_t au8[64] = {};
    EXPECT_EQ(OS_STS_FAILURE, SStrEncrypt(nullptr, &u64, "t", "p", 8));
    EXPECT_EQ(OS_STS_FAILURE, SStrEncrypt(&pu8, &u64, "", "p", 8));
    EXPECT_EQ(OS_STS_FAILURE, SStrEncrypt(&pu8, &u64, "t", "", 8));
    EXPECT_EQ(OS_STS_FAILURE, SStrEncrypt(&pu8, &u64, "t", "p", 0));
    EXPECT_EQ(OS_STS_FAILURE, SStrDecrypt(&pch, &u64, au8, 0, "p", 8));
    EXPECT_EQ(OS_STS_FAILURE, SStrDecrypt(&pch, &u64, nullptr, 64, "p", 8));
    EXPECT_EQ(OS_STS_FAILURE, SStrDecrypt(&pch, &u64, au8, 64, nullptr, 8));
    // Each of the seven calls must log its own line. Empty text, an empty password and block size
    // 0 are refused just like null pointers, and since both outputs stay null there is nothing to
    // free.
    EXPECT_EQ(7u, log.Count("Bad argument...")) << Dump(log);
    EXPECT_EQ(nullptr, pu8);
    EXPECT_EQ(nullptr, pch);
}
