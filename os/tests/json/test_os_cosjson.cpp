/*
 * Tests COsJson by loading literal and generated texts, reading values back by key path and
 * comparing text, type, length and log output. Loading comes first, because lookups, dumps, XML
 * and edit text are made from what the object last loaded; a failed load leaves nothing to read.
 * Lookups mostly go through GetText, which turns a failure into a marker text, and Utf8 converts
 * edit text for comparison. Where a message matters, a LogCapture is made before the call that
 * should log it. Three tests also compare results with outside tools: jq, xmllint and python3.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "os_coslocale.h"
#include "os_cosmem.h"
#include "testutil.h"

namespace
{
// The constructor of the static s_memsetup runs during static initialization, before main starts
// the tests, so the call is made before the first COsJson of this file exists.
struct MemSetUp
{
    MemSetUp() { AddMemEnvironment(); }
} s_memsetup;

// Answers the value's text, or the marker "<fail>" when Get answers false. The buffer has room for
// 4095 bytes and the terminator, so a longer value reads as a failure too. A stored text equal to
// the marker looks the same, so a caller that must tell them apart passes a_pblOk.
std::string GetText(COsJson &a_osjson, const char *a_szKey, bool *a_pblOk = nullptr, EOSJSONTYPE *a_peosjsontype = nullptr)
{
    char sz[4096];
    const bool blOk = a_osjson.Get(a_szKey, sz, sizeof(sz), a_peosjsontype);
    if (a_pblOk)
    {
        *a_pblOk = blOk;
    }
    return blOk ? sz : "<fail>";
}

std::string Utf8(const OSWCHAR *a_wsz)
{
    // 280000 bytes are room for 70000 characters at four bytes, the longest UTF-8 form. The
    // returned std::string is a copy up to the first zero byte, so it outlives the vector.
    std::vector<char> vec(4 * 70000);
    CopyUtf8FromUnicode(vec.data(), (int32_t)vec.size(), a_wsz, -1);
    return vec.data();
}
} // namespace

TEST(OsJson, LenientNamesAndQuotes)
{
    COsJson osjson;
    // After C++ has read the literal, the third name stands in the text as \'c\', with a backslash
    // before both quotes, and is still found as plain c.
    ASSERT_TRUE(osjson.Load("{a: 1, 'b': 'x', \\'c\\': 2, \"d\": \"y\"}"));
    EXPECT_EQ(GetText(osjson, "a"), "1");
    EXPECT_EQ(GetText(osjson, "b"), "x");
    EXPECT_EQ(GetText(osjson, "c"), "2");
    EXPECT_EQ(GetText(osjson, "d"), "y");
}

// One object reads document after document, small and large, good and bad:
// each load answers only for its own text.
TEST(OsJson, OneObjectReadsDocumentsInTurn)
{
    std::string strLarge = "{\"items\":[";
    for (int i = 0; i < 3000; i++)
    {
        strLarge += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"s\":\"item " + std::to_string(i) + "\"}";
    }
    strLarge += "],\"last\":\"end\"}";
    // The 2000 items with four-digit numbers take 27 bytes each and the shorter ones 21 to 25,
    // about 78800 bytes in total. The check keeps the text above 65536 if the items are ever
    // changed.
    ASSERT_GT(strLarge.size(), 65536u);
    // The steps depend on their order. The unterminated text follows one that held 'a', so a stale
    // value would show as "second" instead of a failure, and 'b' is asked for after a document
    // without it although the first one had it.
    struct Step
    {
        std::string strText;
        bool blLoads;
        const char *szKey;
        const char *szValue;
    } astep[] = {
        {"{'a':'first','b':[1,2]}", true, "a", "first"},
        {strLarge, true, "items[2999].s", "item 2999"},
        {"{'a':'second'}", true, "a", "second"},
        {"{'a':'broken", false, "a", "<fail>"},
        {"", false, "a", "<fail>"},
        {"{'ete':'x', '\xc3\xa9t\xc3\xa9':'summer', 'a':'third'}", true, "\xc3\xa9t\xc3\xa9", "summer"},
        {"{'a':'third'}", true, "b", "<fail>"},
        {strLarge, true, "last", "end"},
        {"['zero',{'x':'one'}]", true, "[1].x", "one"},
    };
    // Made once outside the loop, so whatever one load leaves behind would be seen by the next
    // step.
    COsJson osjson;
    for (const Step &step : astep)
    {
        // The first 40 characters name the step in a failure message without printing the whole
        // large document.
        EXPECT_EQ(step.blLoads, osjson.Load(step.strText.c_str())) << step.strText.substr(0, 40);
        EXPECT_EQ(step.szValue, GetText(osjson, step.szKey)) << step.strText.substr(0, 40);
    }
}

TEST(OsJson, RefusedTexts)
{
    // An empty szMessage means that the message is not checked.
    struct Case
    {
        const char *szText;
        const char *szMessage;
        int32_t i32Position; // -1: not checked
    };
    // Positions are byte offsets from zero at which parsing stopped. In {'a':tru} the t stands at
    // 5 and the brace that should have been an e at 8. Running out of data gives the text's
    // length, as 3 for three blanks. Text that is not UTF-8 is reported at 0 wherever the bad byte
    // stands; \xed\xa0\x80 is a surrogate, which UTF-8 does not allow.
    const Case acase[] = {
        {"{'a':1,}", "json>>> ParseString: expected a valid property name...", 7},
        {"[1,2,]", "json>>> ParseValue: unexpected token at (5)...<]>", 5},
        {"{/* c */ 'a':1}", "json>>> ParseString: expected a valid property name...", -1},
        {"12", "json>>> Deserialize: bad token...", 0},
        {"'s'", "json>>> Deserialize: bad token...", 0},
        {"{'a':1} x", "json>>> Deserialize: found trailing cruft...", 8},
        {"{'a':'x\ty'}", "json>>> ParseString: detected a control character...", 7},
        {"{'a':'x\ny'}", "json>>> ParseString: detected a control character...", 7},
        {"{'a':tru}", "json>>> ParseValue: it ain't truE...", 8},
        {"{'a':nul}", "json>>> ParseValue: it ain't nulL...", 8},
        {"{'a':fxlse}", "json>>> ParseValue: it ain't fAlse...", 6},
        {"{'a':'\\u00g0'}", "json>>> ParseString: it ain't a \\uxxXx", 10},
        {"{'a':'\\''}", "json>>> ParseString: bad escape character at (7)...<'>", 7},
        {"[1\f]", "json>>> ParseNumber: not a valid token in a number...", 2},
        {"[01]", "", -1},
        {"[0e1]", "", -1},
        {"[+1]", "json>>> ParseValue: unexpected token", 1},
        {"[.5]", "json>>> ParseValue: unexpected token", 1},
        {"[1.2.3]", "json>>> ParseNumber: bad decimal point...", 4},
        {"[1e]", "json>>> ParseNumber: bad exponent...", 3},
        {"[1e+]", "json>>> ParseNumber: bad exponent...", 4},
        {"[000]", "json>>> ParseNumber: found a leading zero...", 3},
        {"[1-2]", "json>>> ParseNumber: problem with how minus is being used...", 2},
        {"   ", "json>>> Deserialize: we ran out of data...", 3},
        {"{'a':'\xff'}", "json>>> Load: not UTF-8...", 0},
        {"{'a':'\xed\xa0\x80'}", "json>>> Load: not UTF-8...", 0},
        {"{'a' 1}", "json>>> ParseObject: expected a colon...", 5},
        {"{'a':1", "", 6},
        {"{'a':1 ", "json>>> ParseObject: we ran out of data...", 7},
        {"['a'", "json>>> ParseArray: we ran out of data...", 4},
    };
    for (const Case &c : acase)
    {
        // A new capture for each case, so a message from an earlier text cannot satisfy this one.
        LogCapture log;
        COsJson osjson;
        // A start value that no case expects, so a load that left the position unset would fail
        // the comparison.
        uint32_t u32Position = 12345;
        EXPECT_FALSE(osjson.Load(c.szText, &u32Position)) << c.szText;
        if (c.szMessage[0])
        {
            EXPECT_TRUE(log.Contains(c.szMessage)) << c.szText;
        }
        if (c.i32Position >= 0)
        {
            EXPECT_EQ(u32Position, (uint32_t)c.i32Position) << c.szText;
        }
        char sz[16];
        // Holds also where 'a' had been read completely before the error, as in {'a':1} followed
        // by x: a refused text gives no partial result.
        EXPECT_FALSE(osjson.Get("a", sz, sizeof(sz)));
    }
}

TEST(OsJson, AcceptedNumbersAndEscapes)
{
    // The number check is looser than standard JSON: 00, 1e5.5 and a lone minus pass here, while
    // 01, 0e1 and 000 are refused in RefusedTexts. Tightening the parser would break texts that
    // load today.
    const char *aszNumber[] = {"-0", "00", "1.5e-3", "1e5.5", "-", "0.5e3", "10", "-12.25E+4"};
    for (const char *szNumber : aszNumber)
    {
        COsJson osjson;
        const std::string strText = std::string("{'n':") + szNumber + "}";
        ASSERT_TRUE(osjson.Load(strText.c_str())) << szNumber;
        EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
        // The number comes back exactly as written, for example -12.25E+4, without being converted
        // and printed again.
        EXPECT_EQ(GetText(osjson, "n", nullptr, &eosjsontype), szNumber);
        EXPECT_EQ(eosjsontype, OS_JSONTYPE_NUMBER);
    }
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(" \r\n{'s':'\\u00e9', 't':true, 'f':false, 'z':null}\t "));
    EXPECT_EQ(GetText(osjson, "s"), "\\u00e9");
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    EXPECT_EQ(GetText(osjson, "t", nullptr, &eosjsontype), "true");
    EXPECT_EQ(eosjsontype, OS_JSONTYPE_BOOLEAN);
    EXPECT_EQ(GetText(osjson, "z", nullptr, &eosjsontype), "null");
    EXPECT_EQ(eosjsontype, OS_JSONTYPE_NULL);
}

TEST(OsJson, KeyPaths)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'SystemStatus':{'SerialNum':'A1'},'a':[0,[5,6]],'items':[{'x':1},{'name':2}]}"));
    EOSJSONTYPE eosjsontype = OS_JSONTYPE_NONE;
    EXPECT_EQ(GetText(osjson, "SystemStatus.SerialNum", nullptr, &eosjsontype), "A1");
    EXPECT_EQ(eosjsontype, OS_JSONTYPE_STRING);
    // An object or array is answered as its own piece of the source text, with the quotes it was
    // written with.
    EXPECT_EQ(GetText(osjson, "SystemStatus", nullptr, &eosjsontype), "{'SerialNum':'A1'}");
    EXPECT_EQ(eosjsontype, OS_JSONTYPE_OBJECT);
    EXPECT_EQ(GetText(osjson, "a[1].[0]"), "5");
    EXPECT_EQ(GetText(osjson, "a[1]"), "[5,6]");
    // A second index needs a full stop before it. a[1].[0] reaches the 5, but in a[1][0] the part
    // after the first bracket has no effect and the whole inner array comes back.
    EXPECT_EQ(GetText(osjson, "a[1][0]"), "[5,6]");
    EXPECT_EQ(GetText(osjson, "a[7]"), "<fail>");
    EXPECT_EQ(GetText(osjson, "a[-1]"), "<fail>");
    EXPECT_EQ(GetText(osjson, "a"), "[0,[5,6]]");
    EXPECT_EQ(GetText(osjson, "a.b"), "<fail>");
    // Empty parts between full stops are skipped, and the empty key below names the whole
    // document.
    EXPECT_EQ(GetText(osjson, "..SystemStatus..SerialNum"), "A1");
    EXPECT_EQ(GetText(osjson, ""), "{'SystemStatus':{'SerialNum':'A1'},'a':[0,[5,6]],'items':[{'x':1},{'name':2}]}");
    {
        LogCapture log;
        char sz[8];
        EXPECT_FALSE(osjson.Get("x", sz, sizeof(sz)));
        EXPECT_FALSE(log.Contains("json>>> Get: key not found"));
        // A missing key is logged only when the fifth argument is true; the same lookup above
        // fails silently.
        EXPECT_FALSE(osjson.Get("x", sz, sizeof(sz), nullptr, true));
        EXPECT_TRUE(log.Contains("json>>> Get: key not found...x"));
    }
    // The empty brackets stand for a search through the array, and the answer is the index of the
    // item found. Item 0 has only x, so name is first met at index 1. With the last argument 1
    // there is no further item to answer, hence -1.
    EXPECT_EQ(osjson.FindKey("items[].name", 0, 0), 1);
    EXPECT_EQ(osjson.FindKey("items[].name", 0, 1), -1);
    char sz[16];
    // Answers the index as FindKey does and also puts the value of that item's name into the
    // buffer.
    EXPECT_EQ(osjson.GetArrayItem("items[].name", 0, 0, sz, sizeof(sz)), 1);
    EXPECT_STREQ(sz, "2");
    COsJson osjsonTop;
    ASSERT_TRUE(osjsonTop.Load("[{'a':'b'},7]"));
    EXPECT_EQ(GetText(osjsonTop, "[1]"), "7");
    EXPECT_EQ(GetText(osjsonTop, "[0].a"), "b");
    COsJson osjsonNotObject;
    ASSERT_TRUE(osjsonNotObject.Load("{'items':[1,{'name':2}]}"));
    // The search ends with -1 at an item that is not an object: the number at index 0 hides the
    // name at index 1, which would have been found behind an object.
    EXPECT_EQ(osjsonNotObject.FindKey("items[].name", 0, 0), -1);
}

TEST(OsJson, KeyDepth)
{
    std::string strText;
    std::string strKey;
    for (int i = 0; i < 32; i++)
    {
        strText += "{'k':";
    }
    strText += "1" + std::string(32, '}');
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(strText.c_str()));
    for (int i = 0; i < 31; i++)
    {
        strKey += i ? ".k" : "k";
    }
    // The document has 32 nested objects and the key 31 names, so the lookup ends one level above
    // the number, at the innermost object {'k':1}.
    EXPECT_EQ(GetText(osjson, strKey.c_str()), std::string(1, '{') + "'k':1}");
    LogCapture log;
    strKey += ".k";
    // The 32nd name exists in the document and its value is 1, yet the lookup is refused: the
    // limit belongs to the key, not to the text, which loaded without trouble.
    EXPECT_EQ(GetText(osjson, strKey.c_str()), "<fail>");
    EXPECT_TRUE(log.Contains("json>>> Get: key goes too deep..."));
}

TEST(OsJson, BufferRoom)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'s':'0123456789','n':1234567890,'e':'','d':\"\",'u':'\xc3\xa9t\xc3\xa9'}"));
    char sz[64];
    uint32_t u32Length = 0;
    // Ten characters need a room of 11, as the terminator is counted in the size passed in.
    EXPECT_TRUE(osjson.Get("s", sz, 11, nullptr, false, &u32Length));
    EXPECT_STREQ(sz, "0123456789");
    {
        LogCapture log;
        // One byte less fails, but the length needed is still answered, so a caller can allocate
        // 10 + 1 and ask again. The buffer is left as an empty text and not with a cut value.
        EXPECT_FALSE(osjson.Get("s", sz, 10, nullptr, false, &u32Length));
        EXPECT_TRUE(log.Contains("json>>> GetValue: buffer is too small..."));
        EXPECT_EQ(u32Length, 10u);
        EXPECT_STREQ(sz, "");
    }
    {
        LogCapture log;
        // A number that does not fit fails in the same way, but without a log line.
        EXPECT_FALSE(osjson.Get("n", sz, 10, nullptr, false, &u32Length));
        EXPECT_EQ(log.Lines().size(), 0u);
        EXPECT_EQ(u32Length, 10u);
    }
    for (const char *szKey : {"e", "d"})
    {
        // Empty strings in either quote style are a success with length 0, which is how they
        // differ from a missing key.
        EXPECT_TRUE(osjson.Get(szKey, sz, sizeof(sz), nullptr, false, &u32Length));
        EXPECT_STREQ(sz, "");
        EXPECT_EQ(u32Length, 0u);
    }
    // Three characters, five UTF-8 bytes: the room is counted in bytes.
    EXPECT_FALSE(osjson.Get("u", sz, 5, nullptr, false, &u32Length));
    EXPECT_EQ(u32Length, 5u);
    EXPECT_TRUE(osjson.Get("u", sz, 6, nullptr, false, &u32Length));
    EXPECT_STREQ(sz, "\xc3\xa9t\xc3\xa9");
    // Without a buffer only the length is answered.
    EXPECT_TRUE(osjson.Get("u", nullptr, 0, nullptr, false, &u32Length));
    EXPECT_EQ(u32Length, 5u);
}

TEST(OsJson, DeepNestingFailsCleanly)
{
    for (const char chOpen : {'[', '{'})
    {
        std::string strText(100000, chOpen);
        if (chOpen == '{')
        {
            // An object needs a name before a nested value, so a run of bare braces would not
            // nest; the text is rebuilt as {'a':{'a':{ and so on.
            strText = "{";
            for (int i = 0; i < 100000; i++)
            {
                strText += "'a':{";
            }
        }
        LogCapture log;
        COsJson osjson;
        EXPECT_FALSE(osjson.Load(strText.c_str()));
        // Neither text is ever closed, so the depth limit has to stop the load before the end of
        // the data is reached.
        EXPECT_TRUE(log.Contains("nesting is too deep"));
    }
    // Exactly OS_JSON_MAXDEPTH levels still load, which fixes the limit as inclusive.
    std::string strOk = std::string(OS_JSON_MAXDEPTH, '[') + std::string(OS_JSON_MAXDEPTH, ']');
    COsJson osjson;
    EXPECT_TRUE(osjson.Load(strOk.c_str()));
}

TEST(OsJson, EditTreeText)
{
    COsJson osjson;
    // The third argument makes the load build the edit tree as well, which EditMakeString needs.
    ASSERT_TRUE(osjson.Load("{'a':1,'b':[true,'x'],'c':{}}", nullptr, true));
    OSWCHAR *wszText = nullptr;
    ASSERT_TRUE(osjson.EditMakeString(&wszText));
    // Nesting indents by four spaces, lines end in CR LF, strings keep the quotes they were
    // written with, and an empty object still takes two lines. The text belongs to the caller, who
    // releases it with OSMEMFREE.
    EXPECT_EQ(Utf8(wszText), "{\r\n    'a': 1,\r\n    'b': [\r\n        true,\r\n        'x'\r\n    ],\r\n    'c': {\r\n    }\r\n}\r\n");
    OSMEMFREE(wszText);

    const std::string strLong(200, 'v');
    ASSERT_TRUE(osjson.Load(("{\"k\":\"" + strLong + "\"}").c_str(), nullptr, true));
    wszText = nullptr;
    ASSERT_TRUE(osjson.EditMakeString(&wszText));
    EXPECT_EQ(Utf8(wszText), "{\r\n    \"k\": \"" + strLong + "\"\r\n}\r\n");
    OSMEMFREE(wszText);
    EXPECT_TRUE(osjson.EditAdd("k"));
    osjson.EditClear();
    wszText = nullptr;
    // After EditClear there is no tree to write, so the call fails although the object had loaded
    // a document.
    EXPECT_FALSE(osjson.EditMakeString(&wszText));
    OSMEMFREE(wszText);

    // A name that does not fit an edit record fails the load.
    LogCapture log;
    const std::string strName(130, 'n');
    EXPECT_FALSE(osjson.Load(("{'" + strName + "':1}").c_str(), nullptr, true));
    EXPECT_TRUE(log.Contains("json>>> Load: EditJsonLoad failed..."));
    // The 130-character name is refused only by the edit tree: without the tree the same text
    // loads. The 200-character value above fitted, so names have the tighter limit.
    EXPECT_TRUE(osjson.Load(("{'" + strName + "':1}").c_str(), nullptr, false));
}

TEST(OsJson, EditTreeOfStandardJsonIsStandardJson)
{
    NeedTool("jq", "jq");
    TempDir tempdir;
    // The text must contain no single quote, because it is passed to the shell between single
    // quotes further down.
    const char *szText = "{\"a\":[1,{\"b\":\"c\",\"d\":[]}],\"e\":null,\"f\":-1.5e3}";
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(szText, nullptr, true));
    OSWCHAR *wszText = nullptr;
    ASSERT_TRUE(osjson.EditMakeString(&wszText));
    {
        // The inner block closes the stream, so the file is complete before jq reads it.
        std::ofstream ofs(tempdir.File("edit.json"), std::ios::binary);
        ofs << Utf8(wszText);
    }
    OSMEMFREE(wszText);
    std::string strOut;
    // jq -c removes the layout and -S sorts the names, so the edit tree's indentation drops out
    // and only the content is compared.
    ASSERT_EQ(RunTool("jq -cS . " + tempdir.File("edit.json"), &strOut), 0);
    std::string strExpected;
    ASSERT_EQ(RunTool(std::string("echo '") + szText + "' | jq -cS .", &strExpected), 0);
    EXPECT_EQ(strOut, strExpected);
}

TEST(OsJson, Dump)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'a':[5,6],\n'b':'x'}"));
    LogCapture log;
    osjson.Dump(false);
    std::vector<std::string> vec;
    for (const std::string &str : log.Lines())
    {
        // Only lines that begin with "1 " are kept, and those two characters are cut off before
        // comparing.
        if (str.compare(0, 2, "1 ") == 0)
        {
            vec.push_back(str.substr(2));
        }
    }
    ASSERT_EQ(vec.size(), 5u);
    // A line break in the source text is shown as $, so a value stays on one log line. Children
    // are indented by four spaces, and array items are named by their index.
    EXPECT_EQ(vec[0], "root: {'a':[5,6],$'b':'x'}");
    EXPECT_EQ(vec[1], "    a: [5,6]");
    EXPECT_EQ(vec[2], "        0: 5");
    EXPECT_EQ(vec[3], "        1: 6");
    EXPECT_EQ(vec[4], "    b: x");
}

TEST(OsJson, ToXml)
{
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{'a':1,'b':[true,'x<y'],'c':{}}"));
    struct Case
    {
        const char *szRoot;
        bool blStrip;
        int32_t i32Mode;
        const char *szXml;
    };
    // Without stripping, names carry a prefix for the value's type: n for the number, a for the
    // array, o for the object. A null root becomes o, and array items become z. For x<y, mode 0
    // writes a CDATA section, mode 3 the entity &lt; and mode 1 the raw character.
    const Case acase[] = {
        {nullptr, false, 0, "<o><n:a>1</n:a><a:b><z>true</z><z><![CDATA[x<y]]></z></a:b><o:c>{}</o:c></o>"},
        {"doc", true, 0, "<doc><a>1</a><b><z>true</z><z><![CDATA[x<y]]></z></b><c>{}</c></doc>"},
        {nullptr, false, 3, "<o><n:a>1</n:a><a:b><z>true</z><z>x&lt;y</z></a:b><o:c>{}</o:c></o>"},
        {nullptr, false, 1, "<o><n:a>1</n:a><a:b><z>true</z><z>x<y</z></a:b><o:c>{}</o:c></o>"},
    };
    for (const Case &c : acase)
    {
        char *szXml = nullptr;
        ASSERT_TRUE(osjson.ToXml(&szXml, c.szRoot, nullptr, c.blStrip, c.i32Mode));
        EXPECT_STREQ(szXml, c.szXml);
        OSMEMFREE(szXml);
    }
    COsJson osjsonArray;
    ASSERT_TRUE(osjsonArray.Load("[{'k':'v'},{'k':']]>'}]"));
    char *szXml = nullptr;
    ASSERT_TRUE(osjsonArray.ToXml(&szXml, "list", "item", true, 0));
    // The sequence ]]> would end a CDATA section early, so it is split: the first section holds ]]
    // and the second holds the >. The plain v needs no section.
    EXPECT_STREQ(szXml, "<list><item><k>v</k></item><item><k><![CDATA[]]]]><![CDATA[>]]></k></item></list>");
    OSMEMFREE(szXml);
    // Names that are no XML names are refused.
    COsJson osjsonBad;
    // A space is not allowed in an XML name, so the conversion fails as a whole and leaves the
    // pointer null, with nothing to release.
    ASSERT_TRUE(osjsonBad.Load("{'a b':1}"));
    LogCapture log;
    szXml = nullptr;
    EXPECT_FALSE(osjsonBad.ToXml(&szXml, nullptr, nullptr, false, 0));
    EXPECT_EQ(szXml, nullptr);
    EXPECT_TRUE(log.Contains("not an XML name"));
}

TEST(OsJson, ToXmlIsWellFormed)
{
    NeedTool("xmllint", "libxml2-utils");
    TempDir tempdir;
    COsJson osjson;
    ASSERT_TRUE(osjson.Load("{\"r\":[{\"t\":\"a]]>b<&\"},{\"n\":1.5}],\"q\":null}"));
    // Mode 1 is left out because it writes < and & raw, which no XML parser accepts in text.
    for (int32_t i32Mode : {0, 3})
    {
        char *szXml = nullptr;
        ASSERT_TRUE(osjson.ToXml(&szXml, "doc", "item", true, i32Mode));
        {
            std::ofstream ofs(tempdir.File("x.xml"));
            ofs << szXml;
        }
        OSMEMFREE(szXml);
        std::string strOut;
        // XPath counts from 1, so item[1] is the array's item 0. Both modes must give back the
        // same original text; the final line break comes from xmllint.
        EXPECT_EQ(RunTool("xmllint --xpath 'string(/doc/r/item[1]/t)' " + tempdir.File("x.xml"), &strOut), 0);
        EXPECT_EQ(strOut, "a]]>b<&\n");
    }
}

// Every leaf of a generated document of standard JSON, read by key path,
// agrees with python's json module and with jq.
TEST(OsJson, LeavesAgreeWithPythonAndJq)
{
    NeedTool("jq", "jq");
    NeedTool("python3", "python3");
    TempDir tempdir;
    // The seed is fixed, so a run can be repeated. The script prints key, S or N, and value
    // between tabs; its strings are drawn from characters without tabs or line breaks, which keeps
    // one leaf to a line. walk puts a full stop between two indexes, as the key syntax requires.
    // ensure_ascii=False writes letters directly, since COsJson would return an escape undecoded.
    const std::string strScript = R"(
import json, random, sys
random.seed(27)
def value(depth):
    r = random.random()
    if depth > 4 or r < 0.35:
        k = random.randrange(5)
        if k == 0: return random.randrange(-100000, 100000)
        if k == 1: return round(random.uniform(-1e6, 1e6), random.randrange(6))
        if k == 2: return ''.join(random.choice('abc xyz\u00e9\u4e2d') for _ in range(random.randrange(12)))
        if k == 3: return random.choice([True, False])
        return None
    if r < 0.65:
        return [value(depth + 1) for _ in range(random.randrange(5))]
    return {('k%d' % i): value(depth + 1) for i in range(random.randrange(6))}
doc = {('top%d' % i): value(0) for i in range(40)}
open(sys.argv[1], 'w', encoding='utf-8').write(json.dumps(doc, ensure_ascii=False))
def walk(v, key, prev_index):
    if isinstance(v, dict):
        for k, x in v.items():
            walk(x, (key + '.' if key else '') + k, False)
    elif isinstance(v, list):
        for i, x in enumerate(v):
            walk(x, key + ('.' if prev_index else '') + '[%d]' % i, True)
    else:
        if v is None: t = 'null'
        elif v is True: t = 'true'
        elif v is False: t = 'false'
        else: t = v if isinstance(v, str) else repr(v)
        print(key + '\t' + ('S' if isinstance(v, str) else 'N') + '\t' + str(t))
walk(json.load(open(sys.argv[1], encoding='utf-8')), '', False)
)";
    {
        std::ofstream ofs(tempdir.File("gen.py"));
        ofs << strScript;
    }
    std::string strLeaves;
    ASSERT_EQ(RunTool("python3 " + tempdir.File("gen.py") + " " + tempdir.File("doc.json"), &strLeaves), 0);
    const std::string strDoc = ReadWholeFile(tempdir.File("doc.json"));
    COsJson osjson;
    ASSERT_TRUE(osjson.Load(strDoc.c_str()));
    // jq lists the same leaves in the same order.
    std::string strJq;
    // Empty arrays and objects give no line here, as in the script's walk, so both lists stay in
    // step.
    ASSERT_EQ(RunTool("jq -r 'paths(type | . != \"array\" and . != \"object\") as $p | getpath($p) | if type == \"string\" then . else tojson end' " +
                           tempdir.File("doc.json"),
                      &strJq),
              0);
    size_t sizetLeaves = 0;
    size_t sizetStart = 0;
    while (sizetStart < strLeaves.size())
    {
        size_t sizetEnd = strLeaves.find('\n', sizetStart);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = strLeaves.size();
        }
        const std::string strLine = strLeaves.substr(sizetStart, sizetEnd - sizetStart);
        sizetStart = sizetEnd + 1;
        const size_t sizetTab1 = strLine.find('\t');
        const size_t sizetTab2 = strLine.find('\t', sizetTab1 + 1);
        ASSERT_NE(sizetTab2, std::string::npos) << strLine;
        const std::string strKey = strLine.substr(0, sizetTab1);
        const bool blString = strLine[sizetTab1 + 1] == 'S';
        const std::string strValue = strLine.substr(sizetTab2 + 1);
        bool blOk = false;
        const std::string strGot = GetText(osjson, strKey.c_str(), &blOk);
        ASSERT_TRUE(blOk) << strKey;
        // Strings and the three words must match exactly. Numbers are compared as doubles, because
        // the source, python and jq may spell the same number differently, such as 5.0 and 5.
        if (blString || strValue == "true" || strValue == "false" || strValue == "null")
        {
            EXPECT_EQ(strGot, strValue) << strKey;
        }
        else
        {
            EXPECT_DOUBLE_EQ(strtod(strGot.c_str(), nullptr), strtod(strValue.c_str(), nullptr)) << strKey;
        }
        const std::string strJqLine = strJq.substr(0, strJq.find('\n'));
        if (blString || strValue == "true" || strValue == "false" || strValue == "null")
        {
            EXPECT_EQ(strGot, strJqLine) << strKey;
        }
        else
        {
            EXPECT_DOUBLE_EQ(strtod(strGot.c_str(), nullptr), strtod(strJqLine.c_str(), nullptr)) << strKey;
        }
        // Takes off the line just compared. Without a line break, npos + 1 wraps to 0 and nothing
        // is erased, so the remainder would show in the final check.
        strJq.erase(0, strJq.find('\n') + 1);
        sizetLeaves++;
    }
    // Guards against a generated document too small to prove much; the check after it shows that
    // jq listed no leaf that python had not.
    EXPECT_GT(sizetLeaves, 50u);
    EXPECT_EQ(strJq, "");
}
