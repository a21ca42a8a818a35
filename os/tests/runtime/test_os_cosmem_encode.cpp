/*
 * Checks the Base64, percent, bit, checksum, swap, search and masking functions of
 * os_cosmem_encode.h against fixed tables, simple reference code and outside tools. Small wrappers
 * size the destination, check the status and return a string or byte vector, so that most coding
 * tests compare plain values. For the tool comparisons, inputs pass through a file in a TempDir to
 * base64, basenc or python3, and results are checked in both directions. Many refused calls are
 * judged by their status, by the text a LogCapture holds and by a destination that must stay as it
 * was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "os_cosmem_encode.h"
#include "testutil.h"

namespace
{
typedef std::vector<uint8_t> Bytes;

// Copies by the string's length, so zero bytes survive if the std::string was built with an
// explicit length. A bare literal is cut at its first zero byte before it gets here.
Bytes B(const std::string &a_str)
{
    return Bytes(a_str.begin(), a_str.end());
}

Bytes AllByteValues()
{
    Bytes vec(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int i = 0; i < 256; i++)
    {
        vec[i] = (uint8_t)i;
    }
    return vec;
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every run and a
// failure can be repeated. The cast keeps the low eight bits of each draw.
Bytes RandomBytes(size_t a_nLength, uint32_t a_u32Seed)
{
    std::mt19937 gen(a_u32Seed);
    Bytes vec(a_nLength);
    for (auto &b : vec)
    {
        b = (uint8_t)gen();
    }
    return vec;
}

// Runs an outside tool on a file holding the input and answers its standard
// output.
bool RunOnFile(const TempDir &a_tmp, const std::string &a_strCommand, const Bytes &a_vecInput, std::string &a_strOut)
{
    const std::string strFile = a_tmp.File("input.bin");
    {
        // The inner block closes and so flushes the stream before the tool opens the file. Each
        // call reuses the same name, and trunc removes what a longer earlier input would leave
        // behind.
        std::ofstream ofs(strFile, std::ios::binary | std::ios::trunc);
        ofs.write(reinterpret_cast<const char *>(a_vecInput.data()), (std::streamsize)a_vecInput.size());
    }
    a_strOut.clear();
    // The path is wrapped in single quotes to stay one argument, so it must not contain a single
    // quote itself.
    return RunTool(a_strCommand + " '" + strFile + "'", &a_strOut) == 0;
}

// Encodes and returns the text without its terminator. A failed call is reported and gives an
// empty string, so the caller's comparison goes on.
std::string Encode64(const Bytes &a_vec, bool a_blUrl)
{
    // The added 8 makes up for the rounding down and covers padding and terminator: 4 bytes need 8
    // characters and a zero, and 4 * 4 / 3 + 8 gives 13.
    std::vector<char> vecDst(a_vec.size() * 4 / 3 + 8);
    // A start value other than zero shows whether the function really sets the length, above all
    // for empty input, where the right answer is 0.
    uint32_t u32Length = 99;
    // data() of an empty vector may be null. Pointing at a real byte with length 0 keeps the empty
    // case apart from the null-source case, which BadArgumentsAreRefused covers.
    static const uint8_t s_u8Empty = 0;
    const uint8_t *pu8 = a_vec.empty() ? &s_u8Empty : a_vec.data();
    if (OsMemBase64Encode(vecDst.data(), (uint32_t)vecDst.size(), &u32Length, pu8, (uint32_t)a_vec.size(), a_blUrl) != OS_STS_SUCCESS)
    {
        ADD_FAILURE() << "encoding failed";
        return "";
    }
    // Holds only if the text is terminated and the reported length leaves the terminator out.
    EXPECT_EQ(u32Length, strlen(vecDst.data()));
    return std::string(vecDst.data(), u32Length);
}

// Decodes either alphabet, as the decoder takes no flag for it. The status check doesn't stop the
// helper, so the bytes are returned even after a mismatch.
Bytes Decode64(const std::string &a_str, EOSSTS a_stsExpected = OS_STS_SUCCESS)
{
    // The extra byte keeps the pointer valid and the size above zero when the text is empty.
    Bytes vec(a_str.size() + 1);
    uint32_t u32Length = 99;
    EXPECT_EQ(OsMemBase64Decode(vec.data(), (uint32_t)vec.size(), &u32Length, a_str.data(), (uint32_t)a_str.size()), a_stsExpected) << a_str;
    // Trims to the reported length. If that were still 99, a short result would grow with zero
    // bytes and fail the caller's comparison.
    vec.resize(u32Length);
    return vec;
}

std::string PercentEncode(const Bytes &a_vec)
{
    // Worst case: every byte becomes a three-character escape, plus the terminator. The encoder
    // asks for this much whatever the data, as SmallDestinationsAreRefused shows.
    std::vector<char> vecDst(a_vec.size() * 3 + 1);
    uint32_t u32Count = 99;
    EXPECT_EQ(OsMemPercentEncode(vecDst.data(), (uint32_t)vecDst.size(), &u32Count, a_vec.data(), (uint32_t)a_vec.size()), OS_STS_SUCCESS);
    return std::string(vecDst.data(), u32Count);
}

Bytes PercentDecode(const std::string &a_str)
{
    // The spare byte only keeps data() valid for an empty text. The call is told the text's own
    // length, which is enough because decoding never lengthens a text.
    Bytes vec(a_str.size() + 1);
    uint32_t u32Count = 99;
    EXPECT_EQ(OsMemPercentDecode(vec.data(), (uint32_t)a_str.size(), &u32Count, a_str.data(), (uint32_t)a_str.size()), OS_STS_SUCCESS);
    vec.resize(u32Count);
    return vec;
}

// Python's quote leaves "-._~" alone; this coding encodes them too.
std::string QuoteLikeThisCoding(std::string a_str)
{
    std::string strOut;
    for (char c : a_str)
    {
        // None of these four characters can be part of a "%XX" escape, so replacing them in text
        // that is already quoted can't damage an escape.
        switch (c)
        {
        case '-':
            strOut += "%2D";
            break;
        case '.':
            strOut += "%2E";
            break;
        case '_':
            strOut += "%5F";
            break;
        case '~':
            strOut += "%7E";
            break;
        default:
            strOut += c;
        }
    }
    return strOut;
}

// Lengths 1 to 12 meet each remainder modulo 3 four times, and so each form of Base64 padding. The
// two literals starting with 0xFB produce the characters in which the two alphabets differ. Empty
// input is not among the cases.
std::vector<Bytes> ToolCases()
{
    // The four zero bytes need the explicit length, or the string would be empty.
    std::vector<Bytes> vec = {AllByteValues(), B("foobar"), B("\xfb\xff"), B("\xfb\xef\xbe"), B(std::string("\0\0\0\0", 4)), RandomBytes(1000, 7)};
    for (uint32_t u32 = 1; u32 <= 12; u32++)
    {
        vec.push_back(RandomBytes(u32, u32));
    }
    return vec;
}

// Runs one Python function over many inputs in one start: the inputs go in as
// hexadecimal lines, the results come back the same way.
bool RunPython(const TempDir &a_tmp, const char *a_szFunction, const std::vector<Bytes> &a_vecInputs, std::vector<Bytes> &a_vecOutputs)
{
    std::string strLines;
    char sz[4];
    for (const Bytes &vec : a_vecInputs)
    {
        for (uint8_t b : vec)
        {
            snprintf(sz, sizeof(sz), "%02x", b);
            strLines += sz;
        }
        strLines += "\n";
    }
    // The function text is pasted into a script that stands in single quotes, so it may hold
    // double quotes but no single ones. It must name a callable that takes bytes and returns
    // bytes, because .hex() is called on the result.
    const std::string strCommand = std::string("python3 -c 'import sys,urllib.parse as u\n"
                                               "f=") + a_szFunction + "\n"
                                               "for l in open(sys.argv[1]): print(f(bytes.fromhex(l.strip())).hex())'";
    std::string strOut;
    if (!RunOnFile(a_tmp, strCommand, B(strLines), strOut))
    {
        return false;
    }
    a_vecOutputs.clear();
    size_t nPos = 0;
    // An empty result still prints a newline and becomes an empty vector here, which keeps the
    // outputs in step with the inputs.
    for (size_t nEnd; (nEnd = strOut.find('\n', nPos)) != std::string::npos; nPos = nEnd + 1)
    {
        Bytes vec;
        for (size_t i = nPos; i + 1 < nEnd; i += 2)
        {
            vec.push_back((uint8_t)strtoul(strOut.substr(i, 2).c_str(), nullptr, 16));
        }
        a_vecOutputs.push_back(vec);
    }
    // Callers index inputs and outputs with the same number, so a missing or extra line must count
    // as failure.
    return a_vecOutputs.size() == a_vecInputs.size();
}

// By default quote_from_bytes leaves "/" alone; the empty safe argument makes it escape that too.
// It returns a str, and encode() turns this into the bytes that RunPython expects.
const char s_szPyQuote[] = "lambda d: u.quote_from_bytes(d, safe=\"\").encode()";
const char s_szPyUnquote[] = "u.unquote_to_bytes";
} // namespace

// ---------------------------------------------------------------- Base64

TEST(Base64, KnownVectors)
{
    // The bytes FB FF split into the six-bit values 62, 63 and 60, giving "+/8=" or, in the URL
    // alphabet, "-_8=". FB EF BE is the value 62 four times, hence "++++" and "----". Both forms
    // keep their padding.
    struct Case
    {
        std::string strData;
        const char *szStandard;
        const char *szUrl;
    } aCases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8="},
        {"\xfb\xef\xbe", "++++", "----"},
        {std::string("\0", 1), "AA==", "AA=="},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(Encode64(B(c.strData), false), c.szStandard);
        EXPECT_EQ(Encode64(B(c.strData), true), c.szUrl);
        EXPECT_EQ(Decode64(c.szStandard), B(c.strData));
        EXPECT_EQ(Decode64(c.szUrl), B(c.strData));
    }
}

TEST(Base64, OneTwoThreeBytesGiveFourCharacters)
{
    for (int i = 1; i <= 3; i++)
    {
        char sz[16];
        // Filling with 'x' gives the check on the last byte its meaning: a zero there can only
        // come from the encoder.
        memset(sz, 'x', sizeof(sz));
        uint32_t u32Length = 0;
        const uint8_t ab[3] = {1, 2, 3};
        ASSERT_EQ(OsMemBase64Encode(sz, sizeof(sz), &u32Length, ab, i, false), OS_STS_SUCCESS);
        EXPECT_EQ(u32Length, 4u);
        EXPECT_EQ(std::string(sz).size(), 4u);
        // With i bytes the text ends in 3 - i padding characters. For i = 1 the tail starts at
        // index 2 and is "=="; for i = 3 it starts at index 4, the end, and is empty.
        EXPECT_EQ(std::string(sz).substr(4 - (3 - i)), std::string(3 - i, '='));
        EXPECT_EQ(sz[15], 0); // the whole destination was zeroed
    }
}

TEST(Base64, AgreesWithTheBase64Command)
{
    // A missing tool ends the test here, before any command is run.
    ASSERT_TRUE(NeedTool("base64", "coreutils") && NeedTool("basenc", "coreutils"));
    TempDir tmp;
    for (const Bytes &vec : ToolCases())
    {
        SCOPED_TRACE(vec.size());
        std::string strTool;
        // Without -w0 the tool would break long output into lines, and the longer cases would no
        // longer match.
        ASSERT_TRUE(RunOnFile(tmp, "base64 -w0", vec, strTool));
        const std::string strOurs = Encode64(vec, false);
        EXPECT_EQ(strOurs, strTool);
        ASSERT_TRUE(RunOnFile(tmp, "basenc --base64url -w0", vec, strTool));
        EXPECT_EQ(Encode64(vec, true), strTool);
        // strTool now holds the output of basenc, so the decoder is tested on text that this
        // encoder did not write.
        EXPECT_EQ(Decode64(strTool), vec);
        // And the tool reads back what we wrote.
        ASSERT_TRUE(RunOnFile(tmp, "base64 -d", B(strOurs), strTool));
        EXPECT_EQ(B(strTool), vec);
    }
}

TEST(Base64, PaddingEndsTheDecoding)
{
    // Decoding stops at the first "=", and only whole bytes gathered up to then count. One
    // character carries six bits, too few for a byte, so "Q===" gives nothing. In "QU=!" the two
    // characters carry twelve bits: the first eight make 'A' and the other four are dropped. Each
    // text has a length divisible by 4, as any other length is refused.
    struct Case
    {
        const char *szText;
        Bytes vecExpected;
    } aCases[] = {
        {"QQ==", B("A")},
        {"QUI=", B("AB")},
        {"QUJD", B("ABC")},
        {"Q===", {}},        // "=" second: no byte of the group
        {"====", {}},        // "=" first
        {"QUJDQQ==QUJD", B("ABCA")}, // nothing after the padding counts
        {"QUJD=ABC", B("ABC")},
        {"QU=!", B("A")},    // ends before the illegal character
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(Decode64(c.szText), c.vecExpected) << c.szText;
    }
}

TEST(Base64, InvalidInputIsRefused)
{
    struct Case
    {
        const char *szText;
        // The number at the end is the text's length or the decimal code of the offending
        // character. 0x80 must show as 128, so the character has to be treated as unsigned.
        const char *szLine;
    } aCases[] = {
        {"QUJDR", "1 bad length, not a multiple of 4...5"},
        {"QUJ", "1 bad length, not a multiple of 4...3"},
        {"QU!=", "1 illegal character...Base64-33"},
        {"QUJD QQ=", "1 illegal character...Base64-32"},
        {"QUJD\nQQ=", "1 illegal character...Base64-10"},
        {"QUJDQ\x80==", "1 illegal character...Base64-128"},
    };
    for (const auto &c : aCases)
    {
        LogCapture log;
        uint8_t ab[16];
        memset(ab, 0xAA, sizeof(ab));
        uint32_t u32Length = 99;
        EXPECT_EQ(OsMemBase64Decode(ab, sizeof(ab), &u32Length, c.szText, (uint32_t)strlen(c.szText)), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains(c.szLine)) << c.szText;
        // Only the rows with a bad length promise an untouched destination. For an illegal
        // character the test says nothing about the bytes or length left behind.
        if (strlen(c.szText) % 4)
        {
            // Refused before anything is written.
            EXPECT_EQ(ab[0], 0xAA);
            EXPECT_EQ(u32Length, 99u);
        }
    }
}

TEST(Base64, BadArgumentsAreRefused)
{
    LogCapture log;
    char sz[16];
    uint8_t ab[4] = {1, 2, 3, 4};
    uint32_t u32Length = 0;
    EXPECT_EQ(OsMemBase64Encode(nullptr, 16, &u32Length, ab, 4, false), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Encode(sz, 0, &u32Length, ab, 4, false), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Encode(sz, 16, nullptr, ab, 4, false), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Encode(sz, 16, &u32Length, nullptr, 4, false), OS_STS_FAILURE);
    // One line for each of the four refused calls. Clearing the log afterwards lets the decoder's
    // lines be counted from zero.
    EXPECT_EQ(log.Count("1 bad argument..."), 4u);
    log.Clear();
    EXPECT_EQ(OsMemBase64Decode(nullptr, 16, &u32Length, "QUJD", 4), OS_STS_FAILURE);
    EXPECT_EQ(OsMemBase64Decode(ab, 4, &u32Length, nullptr, 4), OS_STS_FAILURE);
    EXPECT_EQ(log.Count("1 bad argument..."), 2u);
}

TEST(Base64, DestinationOverflowWritesNothingBeyondIt)
{
    LogCapture log;
    const Bytes vec = B("foobar");
    // Exact heap blocks, so a write past them shows under the address sanitizer.
    for (uint32_t u32Size : {1u, 4u, 8u})
    {
        std::unique_ptr<char[]> psz(new char[u32Size]);
        uint32_t u32Length = 99;
        EXPECT_EQ(OsMemBase64Encode(psz.get(), u32Size, &u32Length, vec.data(), 6, false), OS_STS_FAILURE);
        // The log line gives the destination size and then the source length. Since the size
        // differs in each round, a line from an earlier round can't satisfy the check.
        EXPECT_TRUE(log.Contains("1 destination overflow..." + std::to_string(u32Size) + " 6"));
    }
    // Six bytes make eight characters and a terminator, so 9 is the smallest size that works. Size
    // 8 above fails for want of the terminator alone.
    std::unique_ptr<char[]> psz(new char[9]);
    uint32_t u32Length = 0;
    EXPECT_EQ(OsMemBase64Encode(psz.get(), 9, &u32Length, vec.data(), 6, false), OS_STS_SUCCESS);
    EXPECT_STREQ(psz.get(), "Zm9vYmFy");

    for (uint32_t u32Size : {1u, 3u, 5u})
    {
        log.Clear();
        std::unique_ptr<uint8_t[]> pab(new uint8_t[u32Size]);
        EXPECT_EQ(OsMemBase64Decode(pab.get(), u32Size, &u32Length, "Zm9vYmFy", 8), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("1 destination overflow..." + std::to_string(u32Size) + " 8"));
        // On overflow the decoder has filled the destination to its end and reports that many
        // bytes: size 5 gives "fooba" and a length of 5. The failure status is what marks the
        // result as incomplete.
        EXPECT_EQ(u32Length, u32Size);
        EXPECT_EQ(memcmp(pab.get(), "foobar", u32Size), 0);
    }
    // The decoder adds no terminator and measures room by the bytes produced, so 6 is enough for a
    // text of eight characters.
    std::unique_ptr<uint8_t[]> pab(new uint8_t[6]);
    EXPECT_EQ(OsMemBase64Decode(pab.get(), 6, &u32Length, "Zm9vYmFy", 8), OS_STS_SUCCESS);
    EXPECT_EQ(u32Length, 6u);
}

TEST(Base64, AlphabetsMixInOneText)
{
    // Decoding ends at the padding, so only the first group yields bytes. The second text mixes
    // alphabets within a group: the values 62, 63, 62, 63 join to FB FF BF.
    EXPECT_EQ(Decode64("+/8=-_8="), B("\xfb\xff"));
    EXPECT_EQ(Decode64("+_-/"), (Bytes{0xFB, 0xFF, 0xBF}));
}

// ---------------------------------------------------------------- percent coding

TEST(Percent, EncodesAllButLettersAndDigits)
{
    // Coding works byte by byte, without regard to characters: the UTF-8 pair C3 A9 gives two
    // escapes. Hexadecimal digits come out in upper case, and a space becomes "%20", not "+".
    struct Case
    {
        std::string strData;
        const char *szExpected;
    } aCases[] = {
        {"", ""},
        {"azAZ09", "azAZ09"},
        {"a b", "a%20b"},
        {"-._~", "%2D%2E%5F%7E"},
        {"/?&=+%", "%2F%3F%26%3D%2B%25"},
        {std::string("\0\xff\x7f", 3), "%00%FF%7F"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(PercentEncode(B(c.strData)), c.szExpected);
        EXPECT_EQ(PercentDecode(c.szExpected), B(c.strData));
    }
}

TEST(Percent, DecodingLeavesBrokenEscapesAlone)
{
    // An escape counts only when two hexadecimal digits of either case follow the "%". Otherwise
    // the "%" is copied alone and decoding goes on at the next character: in "%%41" the first "%"
    // stays and "%41" becomes 'A', giving "%A". A "+" is not turned into a space.
    struct Case
    {
        const char *szText;
        std::string strExpected;
    } aCases[] = {
        {"%", "%"},
        {"%4", "%4"},
        {"ab%4", "ab%4"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"%41%", "A%"},
        {"100%", "100%"},
        {"%%%", "%%%"},
        {"+", "+"},
        {"%c3%a9", "\xc3\xa9"},
        {"%E2%82%AC", "\xe2\x82\xac"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(PercentDecode(c.szText), B(c.strExpected)) << c.szText;
    }
}

TEST(Percent, AgreesWithPythonQuoteAndUnquote)
{
    ASSERT_TRUE(NeedTool("python3", "python3"));
    TempDir tmp;
    std::vector<Bytes> vecCases = ToolCases();
    // The literal is split after \x9f because the following 'e' is a hexadecimal digit and would
    // be read as part of the escape.
    vecCases.push_back(B("Gr\xc3\xbc\xc3\x9f" "e, \xe6\x9d\xb1\xe4\xba\xac / a+b=c?&x~y-z_w.v"));
    std::vector<Bytes> vecQuoted;
    ASSERT_TRUE(RunPython(tmp, s_szPyQuote, vecCases, vecQuoted));
    std::vector<Bytes> vecOurs;
    for (size_t i = 0; i < vecCases.size(); i++)
    {
        SCOPED_TRACE(i);
        const std::string strPython(vecQuoted[i].begin(), vecQuoted[i].end());
        const std::string strOurs = PercentEncode(vecCases[i]);
        EXPECT_EQ(strOurs, QuoteLikeThisCoding(strPython));
        // Python leaves "-._~" bare, so this also shows that the decoder takes them unescaped.
        EXPECT_EQ(PercentDecode(strPython), vecCases[i]);
        // Collected for a single call after the loop, as each RunPython call starts a new
        // interpreter.
        vecOurs.push_back(B(strOurs));
    }
    // Python reads back what we wrote.
    std::vector<Bytes> vecUnquoted;
    ASSERT_TRUE(RunPython(tmp, s_szPyUnquote, vecOurs, vecUnquoted));
    for (size_t i = 0; i < vecCases.size(); i++)
    {
        EXPECT_EQ(vecUnquoted[i], vecCases[i]) << i;
    }

    // Malformed and mixed texts decode as Python's unquote_to_bytes does,
    // among them random texts made of "%", hexadecimal digits and others.
    std::vector<Bytes> vecTexts;
    for (const char *sz : {"%", "%4", "%zz", "%%41", "a%2", "%41%", "%4g", "%E2%82%ac", "100%", "%%%", "+%2b+", "%%%41%4", "%0", "%g0%0g%00"})
    {
        vecTexts.push_back(B(sz));
    }
    std::mt19937 gen(11);
    // "%" stands three times so that escapes, whole and broken, turn up often. 'g' and 'G' are the
    // first letters that are not hexadecimal digits.
    const char szAlphabet[] = "%%%0123456789abcdefABCDEFgG+ ";
    for (int i = 0; i < 200; i++)
    {
        Bytes vec;
        // Lengths run from 1 to 40, each of them five times over the 200 texts.
        for (int k = 0; k < 1 + i % 40; k++)
        {
            // The subtraction leaves the alphabet's terminating zero out of the draw.
            vec.push_back((uint8_t)szAlphabet[gen() % (sizeof(szAlphabet) - 1)]);
        }
        vecTexts.push_back(vec);
    }
    ASSERT_TRUE(RunPython(tmp, s_szPyUnquote, vecTexts, vecUnquoted));
    for (size_t i = 0; i < vecTexts.size(); i++)
    {
        const std::string str(vecTexts[i].begin(), vecTexts[i].end());
        EXPECT_EQ(PercentDecode(str), vecUnquoted[i]) << str;
    }
}

TEST(Percent, SmallDestinationsAreRefused)
{
    LogCapture log;
    const Bytes vec = B("a b");
    char sz[16];
    memset(sz, 'x', sizeof(sz));
    uint32_t u32Count = 99;
    // The encoder asks for the worst case, 3 * 3 + 1 = 10, although "a%20b" and its terminator
    // take only 6. The refusal leaves the text alone but sets the count to 0.
    EXPECT_EQ(OsMemPercentEncode(sz, 9, &u32Count, vec.data(), 3), OS_STS_OVERFLOW);
    EXPECT_TRUE(log.Contains("1 destination is too small...9 3"));
    EXPECT_EQ(sz[0], 'x');
    EXPECT_EQ(u32Count, 0u);
    // The count is optional: a null pointer is accepted here and in the decoder call below.
    EXPECT_EQ(OsMemPercentEncode(sz, 10, nullptr, vec.data(), 3), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "a%20b");

    log.Clear();
    uint8_t ab[8];
    EXPECT_EQ(OsMemPercentDecode(ab, 2, &u32Count, "a%20b", 5), OS_STS_OVERFLOW);
    EXPECT_TRUE(log.Contains("1 destination is too small...2 5"));
    EXPECT_EQ(OsMemPercentDecode(ab, 5, nullptr, "a%20b", 5), OS_STS_SUCCESS);
    // The result takes three bytes, and the rest of the destination is zeroed up to the size
    // passed in. The array was not initialised, so those zeros come from the decoder.
    EXPECT_EQ(memcmp(ab, "a b\0\0", 5), 0);
}

// ---------------------------------------------------------------- bits

namespace
{
std::string Hex(const Bytes &a_vec)
{
    std::string str;
    char sz[4];
    for (uint8_t b : a_vec)
    {
        snprintf(sz, sizeof(sz), "%02X", b);
        str += sz;
    }
    return str;
}

// Bit 0 is the highest bit of the first byte. Bit 10, for example, is in byte 1 at shift 7 - 2 =
// 5.
bool RefGet(const Bytes &a_vec, uint32_t a_u32Bit)
{
    return (a_vec[a_u32Bit / 8] >> (7 - a_u32Bit % 8)) & 1;
}

// Uses the same numbering as RefGet: bit 10 has the mask 0x80 >> 2 = 0x20 in byte 1. Only that bit
// changes.
void RefSet(Bytes &a_vec, uint32_t a_u32Bit, bool a_bl)
{
    if (a_bl)
    {
        a_vec[a_u32Bit / 8] |= (uint8_t)(0x80 >> (a_u32Bit % 8));
    }
    else
    {
        a_vec[a_u32Bit / 8] &= (uint8_t) ~(0x80 >> (a_u32Bit % 8));
    }
}
} // namespace

TEST(Bits, FillTable)
{
    // First bit and count, with bit 0 the highest of byte 0. Clearing 10 bits from bit 7 of FFFFFF
    // touches bits 7 to 16: the last bit of byte 0, all of byte 1 and the first bit of byte 2,
    // leaving FE007F.
    struct Case
    {
        const char *szStart;
        uint32_t u32First;
        uint32_t u32Count;
        bool blSet;
        const char *szExpected;
    } aCases[] = {
        {"0000", 4, 8, true, "0FF0"},
        {"0000", 3, 1, true, "1000"},
        {"0000", 0, 16, true, "FFFF"},
        {"0000", 8, 8, true, "00FF"},
        {"0000", 15, 1, true, "0001"},
        {"0000", 1, 13, true, "7FFC"},
        {"FFFF", 5, 7, false, "F80F"},
        {"FFFF", 8, 8, false, "FF00"},
        {"FFFFFF", 7, 10, false, "FE007F"},
        {"000000", 9, 3, true, "007000"},
    };
    for (const auto &c : aCases)
    {
        Bytes vec(strlen(c.szStart) / 2);
        for (size_t i = 0; i < vec.size(); i++)
        {
            vec[i] = (uint8_t)strtoul(std::string(c.szStart + 2 * i, 2).c_str(), nullptr, 16);
        }
        EXPECT_EQ(OsMemFillBits(vec.data(), (uint32_t)vec.size(), c.u32First, c.u32Count, c.blSet), OS_STS_SUCCESS);
        EXPECT_EQ(Hex(vec), c.szExpected) << c.u32First << " " << c.u32Count;
    }
}

TEST(Bits, FillRefusesBadRanges)
{
    struct Case
    {
        bool blNull;
        uint32_t u32Size;
        uint32_t u32First;
        uint32_t u32Count;
    } aCases[] = {{true, 2, 0, 1}, {false, 0, 0, 1}, {false, 2, 0, 0}, {false, 2, 9, 8}, {false, 2, 16, 1}, {false, 2, 0xFFFFFFFF, 2}};
    // A count of zero is refused, and so is a range that runs past the 16 bits, such as 9 + 8 =
    // 17. In the last row the sum of first bit and count wraps to 1 in 32 bits, so a bare
    // comparison of that sum would let it through.
    for (const auto &c : aCases)
    {
        LogCapture log;
        uint8_t ab[2] = {0x5A, 0xA5};
        EXPECT_EQ(OsMemFillBits(c.blNull ? nullptr : ab, c.u32Size, c.u32First, c.u32Count, true), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("64 OsMemCpyBits failed..."));
        EXPECT_EQ(ab[0], 0x5A);
        EXPECT_EQ(ab[1], 0xA5);
    }
}

TEST(Bits, CopyTable)
{
    // Row {3, 0, 8} moves AB, 10101011, to bit 3: 00010101 01100000, which is 15 60. Row {1, 3, 5}
    // takes the bits 01011 from the end of AB and gives 00101100, or 2C.
    struct Case
    {
        uint32_t u32DstFirst;
        uint32_t u32SrcFirst;
        uint32_t u32Count;
        const char *szExpected;
    } aCases[] = {
        // Source AB CD EF into a zero destination of three bytes.
        {0, 4, 8, "BC0000"},
        {0, 0, 24, "ABCDEF"},
        {8, 0, 8, "00AB00"},
        {3, 0, 8, "156000"},
        {1, 3, 5, "2C0000"},
        {7, 9, 15, "0137BC"},
        {23, 0, 1, "000001"},
    };
    const Bytes vecSrc = {0xAB, 0xCD, 0xEF};
    for (const auto &c : aCases)
    {
        Bytes vec(3, 0);
        EXPECT_EQ(OsMemCpyBits(vec.data(), 3, c.u32DstFirst, vecSrc.data(), 3, c.u32SrcFirst, c.u32Count), OS_STS_SUCCESS);
        EXPECT_EQ(Hex(vec), c.szExpected) << c.u32DstFirst << " " << c.u32SrcFirst << " " << c.u32Count;
    }
}

TEST(Bits, CopyMatchesBitByBitAtEveryOffset)
{
    const Bytes vecSrc = RandomBytes(6, 3);
    const Bytes vecStart = RandomBytes(5, 4);
    // Offsets 0 to 16 on both sides cover each pairing of bit positions within a byte, also with
    // whole bytes skipped before them.
    for (uint32_t u32Dst = 0; u32Dst < 17; u32Dst++)
    {
        for (uint32_t u32Src = 0; u32Src < 17; u32Src++)
        {
            // The limits are the 40 bits of the destination and the 48 of the source. Steps of 3
            // bring the count through each remainder modulo 8.
            for (uint32_t u32Count = 1; u32Dst + u32Count <= 40 && u32Src + u32Count <= 48; u32Count += 3)
            {
                // Starting from random bytes rather than zeros makes a bit changed outside the
                // range show up in the comparison.
                Bytes vec = vecStart;
                Bytes vecRef = vecStart;
                for (uint32_t k = 0; k < u32Count; k++)
                {
                    RefSet(vecRef, u32Dst + k, RefGet(vecSrc, u32Src + k));
                }
                ASSERT_EQ(OsMemCpyBits(vec.data(), 5, u32Dst, vecSrc.data(), 6, u32Src, u32Count), OS_STS_SUCCESS);
                ASSERT_EQ(Hex(vec), Hex(vecRef)) << u32Dst << " " << u32Src << " " << u32Count;
            }
        }
    }
}

TEST(Bits, CopyRefusesBadRanges)
{
    // All rows share this destination. It is zero and the source all ones, so any stray copy would
    // show.
    uint8_t abDst[2] = {0, 0};
    const uint8_t abSrc[2] = {0xFF, 0xFF};
    struct Case
    {
        void *pvDst;
        uint32_t u32DstSize;
        uint32_t u32DstFirst;
        const void *pvSrc;
        uint32_t u32SrcSize;
        uint32_t u32SrcFirst;
        uint32_t u32Count;
    } aCases[] = {
        {nullptr, 2, 0, abSrc, 2, 0, 8},
        {abDst, 2, 0, nullptr, 2, 0, 8},
        {abDst, 0, 0, abSrc, 2, 0, 8},
        {abDst, 2, 0, abSrc, 0, 0, 8},
        {abDst, 2, 0, abSrc, 2, 0, 0},
        {abDst, 2, 9, abSrc, 2, 0, 8},
        {abDst, 2, 0, abSrc, 2, 9, 8},
        {abDst, 1, 0, abSrc, 2, 0, 16},
    };
    for (const auto &c : aCases)
    {
        LogCapture log;
        EXPECT_EQ(OsMemCpyBits(c.pvDst, c.u32DstSize, c.u32DstFirst, c.pvSrc, c.u32SrcSize, c.u32SrcFirst, c.u32Count), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("64 OsMemCpyBits failed..."));
        EXPECT_EQ(abDst[0], 0);
        EXPECT_EQ(abDst[1], 0);
    }
}

TEST(Bits, DumpWritesRulersAndBits)
{
    const uint8_t ab[2] = {0xA5, 0x0F};
    {
        LogCapture log;
        // Bits 3 to 14 of 10100101 00001111 are shown in groups of eight. The two ruler rows give
        // tens and units of the position within the dump, so they start at 0 and not at bit 3.
        ASSERT_EQ(OsMemDumpBits(ab, 2, 3, 12, true), OS_STS_SUCCESS);
        const std::vector<std::string> vecExpected = {
            "1 dspbits>>> 00000000 0011",
            "1 dspbits>>> 01234567 8901",
            "1 dspbits>>> ~~~~~~~~ ~~~~",
            "1 dspbits>>> 00101000 0111",
        };
        EXPECT_EQ(log.Lines(), vecExpected);
    }
    {
        LogCapture log;
        // A count of 0 means up to the end of the buffer; false leaves out the rulers.
        ASSERT_EQ(OsMemDumpBits(ab, 2, 0, 0, false), OS_STS_SUCCESS);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"1 dspbits>>> 10100101 00001111"});
    }
    {
        LogCapture log;
        // Only bits 12 to 15 remain, and with fewer than ten columns the tens row is left out.
        ASSERT_EQ(OsMemDumpBits(ab, 2, 12, 0, true), OS_STS_SUCCESS);
        const std::vector<std::string> vecExpected = {"1 dspbits>>> 0123", "1 dspbits>>> ~~~~", "1 dspbits>>> 1111"};
        EXPECT_EQ(log.Lines(), vecExpected);
    }
    {
        LogCapture log;
        const Bytes vec(16, 0xFF);
        ASSERT_EQ(OsMemDumpBits(vec.data(), 16, 0, 0, true), OS_STS_SUCCESS);
        const auto vecLines = log.Lines();
        ASSERT_EQ(vecLines.size(), 5u);
        // 128 bits: the hundreds line turns to 1 at index 100.
        EXPECT_EQ(vecLines[0].substr(13 + 100 + 12, 1), "1");
        // 13 is the length of the prefix "1 dspbits>>> ", and 12 the number of blanks before the
        // column, one after each group of eight: 99 / 8 and 100 / 8 both give 12.
        EXPECT_EQ(vecLines[0].substr(13 + 99 + 12, 1), "0");
        EXPECT_EQ(vecLines[4], "1 dspbits>>> " + std::string("11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111 11111111"));
    }
}

TEST(Bits, DumpRefusesBadRanges)
{
    const uint8_t ab[2] = {0, 0};
    struct Case
    {
        const void *pv;
        uint32_t u32Size;
        uint32_t u32First;
        uint32_t u32Count;
    } aCases[] = {{nullptr, 2, 0, 1}, {ab, 0, 0, 1}, {ab, 2, 16, 0}, {ab, 2, 10, 7}, {ab, 2, 0, 17}};
    // Starting at bit 16 is refused even with a count of 0, as nothing is left to show. A range
    // that runs past the end is refused as a whole, with no dump line written.
    for (const auto &c : aCases)
    {
        LogCapture log;
        EXPECT_EQ(OsMemDumpBits(c.pv, c.u32Size, c.u32First, c.u32Count, true), OS_STS_FAILURE);
        EXPECT_TRUE(log.Contains("64 OsMemDumpBits failed..."));
        EXPECT_FALSE(log.Contains("dspbits>>>"));
    }
}

// ---------------------------------------------------------------- sums, swaps, search

TEST(Checksum, KnownValues)
{
    // The result is the complement of the folded 16-bit sum. The words 0100, 03F2, F5F4 and F7F6
    // add up to 1F2DC; folding the carry gives F2DD, and its complement is 0D22. A single odd byte
    // counts as the low half of a word, so 01 gives FFFE. Empty input gives 0, not FFFF.
    struct Case
    {
        Bytes vec;
        uint16_t u16Expected;
    } aCases[] = {
        {{}, 0},
        {{0x00, 0x00}, 0xFFFF},
        {{0x01}, 0xFFFE},
        {{0xFF, 0xFF}, 0x0000},
        // RFC 1071's example, read as little-endian words.
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x0D22},
        // An IPv4 header with its checksum field zero: 0xB861 on the wire.
        {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7}, 0x61B8},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(OsMemChecksum(c.vec.empty() ? nullptr : c.vec.data(), (int32_t)c.vec.size()), c.u16Expected) << Hex(c.vec);
    }
    uint8_t ab[2] = {0, 0};
    EXPECT_EQ(OsMemChecksum(ab, 0), 0);
    EXPECT_EQ(OsMemChecksum(ab, -5), 0);

    // Stored in memory order, the checksum makes the header sum to zero.
    Bytes vecHeader = aCases[5].vec;
    // This relies on the IPv4 header staying at index 5 of the table. Bytes 10 and 11 are its
    // checksum field; once filled, the words sum to FFFF, whose complement is 0.
    const uint16_t u16 = OsMemChecksum(vecHeader.data(), (int32_t)vecHeader.size());
    memcpy(&vecHeader[10], &u16, 2);
    EXPECT_EQ(vecHeader[10], 0xB8);
    EXPECT_EQ(vecHeader[11], 0x61);
    EXPECT_EQ(OsMemChecksum(vecHeader.data(), (int32_t)vecHeader.size()), 0);
}

TEST(Checksum, LongBuffersFoldEveryCarry)
{
    // 0xFFFF words sum to 0xFFFF after folding, whatever their number.
    const Bytes vec(1 << 20, 0xFF);
    // The 524,288 words add up to more than 32 bits can hold, so a 32-bit sum folded only at the
    // end would lose carries.
    EXPECT_EQ(OsMemChecksum(vec.data(), (int32_t)vec.size()), 0);
}

TEST(ByteSum, RunningSumFoldsTo16Bits)
{
    const uint8_t ab[4] = {1, 2, 3, 4};
    uint32_t u32Sum = 0;
    // The caller's sum keeps the unfolded total, so a buffer can be summed in pieces; only the
    // returned value is folded.
    EXPECT_EQ(OsMemByteSum(ab, 4, &u32Sum), 10);
    EXPECT_EQ(u32Sum, 10u);
    EXPECT_EQ(OsMemByteSum(ab, 4, &u32Sum), 20);
    EXPECT_EQ(u32Sum, 20u);
    u32Sum = 0xFFFF;
    EXPECT_EQ(OsMemByteSum(ab, 1, &u32Sum), 1); // end-around carry
    EXPECT_EQ(u32Sum, 0x10000u);
    u32Sum = 0x12345;
    // No bytes are added, so this just folds: 0x2345 + 1 = 0x2346, with the stored sum left alone.
    EXPECT_EQ(OsMemByteSum(ab, 0, &u32Sum), 0x2346);
    EXPECT_EQ(u32Sum, 0x12345u);
    u32Sum = 0xFFFFFFFF;
    // Needs two folds: FFFF + FFFF = 1FFFE, then FFFE + 1 = FFFF. A null buffer is accepted with
    // length 0.
    EXPECT_EQ(OsMemByteSum(nullptr, 0, &u32Sum), 0xFFFF);
}

TEST(Swap16, ExchangesWholeWords)
{
    struct Case
    {
        std::string strSrc;
        std::string strExpected;
    } aCases[] = {{"ABCD", "BADC"}, {"ABCDE", "BADCx"}, {"A", "x"}, {"", ""}};
    for (const auto &c : aCases)
    {
        // The 'x' filling shows that the last byte of an odd length is left unwritten, not copied.
        std::string str(c.strSrc.size(), 'x');
        OsMemSwap16(str.data(), c.strSrc.data(), c.strSrc.size());
        EXPECT_EQ(str, c.strExpected);
    }
    std::string str = "123456";
    // Source and destination may be the same buffer.
    OsMemSwap16(str.data(), str.data(), str.size());
    EXPECT_EQ(str, "214365");
}

TEST(Find, FirstMatchFromTheStart)
{
    const std::string strBin("ab\0cd\0cd", 8);
    // The result counts from the start of the buffer, not from the start position: searching
    // strBin from 3 gives 5. A negative start, a start at the end and an empty pattern all give
    // -1. "aab" in "aaab" needs the search to go back after a partial match at 0.
    struct Case
    {
        std::string strBuffer;
        int64_t i64Start;
        std::string strPattern;
        int64_t i64Expected;
    } aCases[] = {
        {"abcd", 0, "cd", 2},
        {"abcd", 3, "cd", -1},
        {"abcd", 2, "cd", 2},
        {"abcd", 0, "abcd", 0},
        {"abcd", 0, "abcde", -1},
        {"abcd", -1, "cd", -1},
        {"abcd", 4, "d", -1},
        {"abcd", 0, "", -1},
        {"aaab", 0, "aab", 1},
        {strBin, 0, std::string("\0cd", 3), 2},
        {strBin, 3, std::string("\0cd", 3), 5},
        {"", 0, "a", -1},
    };
    for (const auto &c : aCases)
    {
        EXPECT_EQ(OsMemFind(c.strBuffer.data(), c.i64Start, (int64_t)c.strBuffer.size(), c.strPattern.data(), (int64_t)c.strPattern.size()), c.i64Expected)
            << c.strBuffer << " " << c.i64Start << " " << c.strPattern;
    }
    EXPECT_EQ(OsMemFind(nullptr, 0, 4, "cd", 2), -1);
    EXPECT_EQ(OsMemFind("abcd", 0, 4, nullptr, 2), -1);
}

// ---------------------------------------------------------------- masking

TEST(XorPack, MasksAndRestoresInPlace)
{
    uint8_t ab[8] = {'A', 'B', 0, 0, 0x77, 0x77, 0x77, 0x77};
    // The packed form is the mask, the text XORed with it, the terminator XORed with it and then
    // zeros. Everything moves up by one byte. The result, 3, is the text length plus one.
    EXPECT_EQ(OsMemXorPack(ab, sizeof(ab)), 3);
    const uint8_t abPacked[8] = {0x01, 'A' ^ 1, 'B' ^ 1, 0x01, 0, 0, 0x77, 0x77};
    EXPECT_EQ(memcmp(ab, abPacked, sizeof(ab)), 0);
    // Unpacking returns the text length plus two and moves the text back to the front, with zeros
    // after it.
    EXPECT_EQ(OsMemXorUnpack(ab, sizeof(ab)), 4);
    const uint8_t abPlain[6] = {'A', 'B', 0, 0, 0, 0};
    EXPECT_EQ(memcmp(ab, abPlain, sizeof(abPlain)), 0);
}

TEST(XorPack, RoundTrips)
{
    struct Case
    {
        std::string strText;
        // The expected mask is the smallest non-zero value missing from the text. A byte equal to
        // the mask would turn into zero and end the packed text early. Zero bytes inside the text
        // turn into the mask itself.
        uint8_t u8Mask;
    } aCases[] = {
        {"", 1},
        {"hello", 1},
        {std::string("\x01\x02\x04", 3), 3},
        {std::string("a\0b", 3), 1},        // single zero bytes inside count as text
        {std::string("\x01\0\x02", 3), 3},
        {std::string(60, 'x'), 1},          // long enough to skip the second zero
    };
    for (const auto &c : aCases)
    {
        // Room for the text, its two zeros and two more bytes, so that what is written behind the
        // packed form can be seen.
        const uint32_t u32Size = (uint32_t)c.strText.size() + 4;
        std::unique_ptr<uint8_t[]> p(new uint8_t[u32Size]);
        memset(p.get(), 0xEE, u32Size);
        memcpy(p.get(), c.strText.data(), c.strText.size());
        p[c.strText.size()] = 0;
        p[c.strText.size() + 1] = 0;
        ASSERT_EQ(OsMemXorPack(p.get(), u32Size), (int32_t)c.strText.size() + 1);
        EXPECT_EQ(p[0], c.u8Mask);
        EXPECT_EQ(p[c.strText.size() + 1], c.u8Mask);
        EXPECT_EQ(p[c.strText.size() + 2], 0);
        // After a long text the second closing zero isn't written and the 0xEE filling remains: 60
        // + 2 is not below 54. Shorter texts get both zeros.
        EXPECT_EQ(p[c.strText.size() + 3], c.strText.size() + 2 < 54 ? 0 : 0xEE);
        // Covers the mask and the whole masked text, which must be free of zeros for the closing
        // zero to mark the end.
        for (size_t i = 0; i < c.strText.size() + 1; i++)
        {
            EXPECT_NE(p[i], 0) << i;
        }
        ASSERT_EQ(OsMemXorUnpack(p.get(), u32Size), (int32_t)c.strText.size() + 2);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p.get()), c.strText.size()), c.strText);
        EXPECT_EQ(p[c.strText.size()], 0);
        EXPECT_EQ(p[c.strText.size() + 1], 0);
    }
}

TEST(XorPack, RefusesWhatDoesNotFit)
{
    LogCapture log;
    // Text and terminator fill the buffer: no room for the packed form.
    uint8_t ab[4] = {'a', 'b', 0, 0};
    // Two text bytes need five: mask, text, masked terminator and closing zero. The refusal leaves
    // the buffer as it was.
    EXPECT_EQ(OsMemXorPack(ab, sizeof(ab)), -1);
    EXPECT_EQ(ab[0], 'a');
    // No pair of zero bytes inside the buffer.
    uint8_t abOpen[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(OsMemXorPack(abOpen, sizeof(abOpen)), -1);
    // Every mask value already taken.
    std::vector<uint8_t> vec(260, 0);
    for (int i = 0; i < 255; i++)
    {
        // Puts each value from 1 to 255 into the text once, leaving none for the mask. The five
        // zeros behind it give enough room, so size is not the reason for the refusal.
        vec[i] = (uint8_t)(i + 1);
    }
    EXPECT_EQ(OsMemXorPack(vec.data(), (uint32_t)vec.size()), -1);
    EXPECT_EQ(vec[0], 1);
    // One line for each refused pack call; the count is taken before the unpack call below.
    EXPECT_EQ(log.Count("64 OsMemXorPack failed..."), 3u);
    // A masked text without its closing zero.
    uint8_t abMasked[3] = {1, 2, 3};
    EXPECT_EQ(OsMemXorUnpack(abMasked, sizeof(abMasked)), -1);
    EXPECT_EQ(abMasked[1], 2);
}
