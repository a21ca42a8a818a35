#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "testutil.h"

namespace
{
std::string Name(COsXml &a_osxml)
{
    char sz[256];
    return a_osxml.NodeGetName(sz, sizeof(sz)) == OS_STS_SUCCESS ? sz : "<none>";
}

std::string Data(COsXml &a_osxml, bool a_blKeepCdata = false)
{
    static char s_sz[65536];
    return a_osxml.NodeGetData(s_sz, sizeof(s_sz), a_blKeepCdata) == OS_STS_SUCCESS ? s_sz : "<none>";
}

// The element tree as "depth:name[attr=value,...]" lines, walked with the cursor.
void Walk(COsXml &a_osxml, std::vector<std::string> &a_vec)
{
    do
    {
        std::string str = std::to_string(a_osxml.NodeGetDepth()) + ":" + Name(a_osxml);
        OsXmlProperty *posxmlproperty = a_osxml.NodeGetProperties();
        for (int i = 0; posxmlproperty && posxmlproperty[i].szName[0]; i++)
        {
            str += std::string(" ") + posxmlproperty[i].szName + "=" + posxmlproperty[i].szValue;
        }
        OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        a_vec.push_back(str);
        if (a_osxml.NodePush() == OS_STS_SUCCESS)
        {
            if (a_osxml.NodeFirstChild() == OS_STS_SUCCESS)
            {
                Walk(a_osxml, a_vec);
            }
            a_osxml.NodePop();
        }
    } while (a_osxml.NodeNextSibling() == OS_STS_SUCCESS);
}
} // namespace

TEST(Xml, RefusesWhatTheDialectRefuses)
{
    struct Case
    {
        const char *szDocument;
        const char *szMessage;
    };
    const Case acase[] = {
        {"<a/>", "xml>>> a_lDocumentLength is too small..."},
        {"x<a></a>", "xml>>> XML abort...first char not <"},
        {"  \n\tx<a></a>", "xml>>> XML abort...first char not <"},
        {"<!-- c --><a></a>", "xml>>> XML abort...invalid CDATA section. pos=<0>"},
        {"<!DOCTYPE a><a></a>", "xml>>> XML abort...invalid CDATA section. pos=<0>"},
        {"<a></a></b>", "xml>>> XML abort...more closing tags than opens. pos=<7>"},
        {"<a></b>", "xml>>> XML abort...tags out of synch (closing doesn't match opening) 1 5 7 <a></b>"},
        {"<a></a >", "xml>>> XML abort...tags out of synch"},
        {"<a><b></a>", "xml>>> XML abort...tags out of synch"},
        {"<a></>xyz", "xml>>> XML abort...didn't find '>' in closing tag.  pos=<3>"},
        {"<a><bb>", "xml>>> XML abort...nesting problem in document."},
        {"<a x=\"1\"></a>", "xml>>> XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<4>"},
        {"<a x= '1'></a>", "xml>>> XML abort...can't find ' after '=' in property (spaces after = not allowed)."},
        {"<a x=''></a>", "xml>>> XML abort...can't find closing ' in property data.  pos=<6>"},
        {"<a x='1'y='2'></a>", "xml>>> XML abort...expected closing bracket '>' or '/>'.  pos=<8>"},
        {"<a x='1'\ty='2'></a>", "xml>>> XML abort...expected closing bracket '>' or '/>'.  pos=<8>"},
        {"<a x></a><b y='1'/>", "xml>>> XML abort...can't find '=' in property. pos=<3>"},
        {"<a><![CDATA[x</a>", "xml>>> XML abort...nesting problem in document."},
        {"<![CDATA[x]]><a></a>", "xml>>> XML abort...CDATA section outside of any element. pos=<0>"},
        {"<a></a><![CDATA[x]]>", "xml>>> XML abort...CDATA section outside of any element. pos=<7>"},
        {"<?xml version=\"1.0\"?><a/>", "xml>>> XML abort...expected single quote."},
        {"<?xml version='1.0'><a/>", "xml>>> XML abort...expected '?' character."},
        {"<?xml version='1.0'?<a/>", "xml>>> XML abort...expected '>'."},
        {"<?xml='1.0'?><a>", "xml>>> XML abort...nesting problem in document."},
        {"< a></a>", "xml>>> XML abort...can't find ' ' or '>' or '/>' in tag. pos=<0>"},
        {"<abcdefg", "xml>>> XML abort...can't find ' ' or '>' or '/>' in tag. pos=<0>"},
    };
    for (const auto &c : acase)
    {
        LogCapture log;
        COsXml osxml;
        EXPECT_EQ(osxml.DocumentLoad(c.szDocument), OS_STS_FAILURE) << c.szDocument;
        EXPECT_TRUE(log.Contains(c.szMessage)) << c.szDocument << " -> " << (log.Lines().empty() ? "" : log.Lines().back());
        // A refused document leaves nothing to walk.
        EXPECT_EQ(osxml.GetAtomCount(), 0) << c.szDocument;
        EXPECT_EQ(osxml.NodeGetDepth(), -1);
    }
}

TEST(Xml, ElementTextIsTheRawContent)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a>x<b>y</b>z</a>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "x<b>y</b>z");
    ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeFirstChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "b");
    EXPECT_EQ(Data(osxml), "y");

    // A CDATA section standing directly in the element is its text.
    ASSERT_EQ(osxml.DocumentLoad("<e>p<![CDATA[q<r]]>s</e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "q<r");
    EXPECT_EQ(Data(osxml, true), "<![CDATA[q<r]]>");
    ASSERT_EQ(osxml.DocumentLoad("<e><![CDATA[a]]]></e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "a]");

    // No entity decoding anywhere.
    ASSERT_EQ(osxml.DocumentLoad("<e v='&lt;'>&lt;&amp;</e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "&lt;&amp;");
    char sz[16];
    EXPECT_EQ(osxml.NodeGetProperty("v", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "&lt;");

    // Seven characters with start and end tag load; the four-character empty
    // element is refused as too short.
    ASSERT_EQ(osxml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetAtomCount(), 1);
    EXPECT_EQ(Data(osxml), "");

    // Leading blank lines are skipped; offsets count from the first '<'.
    ASSERT_EQ(osxml.DocumentLoad("\r\n\t <r>v</r>"), OS_STS_SUCCESS);
    int32_t lOffset = 0, lSize = 0;
    ASSERT_EQ(osxml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
    EXPECT_EQ(lOffset, 3);
    EXPECT_EQ(lSize, 1);
}

TEST(Xml, SixtyFourLevelsLoadAndTheSixtyFifthFails)
{
    auto nested = [](int a_iLevels) {
        std::string str;
        for (int i = 0; i < a_iLevels; i++)
        {
            str += "<n" + std::to_string(i) + ">";
        }
        for (int i = a_iLevels - 1; i >= 0; i--)
        {
            str += "</n" + std::to_string(i) + ">";
        }
        return str;
    };
    COsXml osxml;
    EXPECT_EQ(osxml.DocumentLoad(nested(64).c_str()), OS_STS_SUCCESS);
    // Walk to the bottom: 63 pushes and child moves, then the 64th push is refused.
    for (int i = 1; i < 64; i++)
    {
        ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS) << i;
        ASSERT_EQ(osxml.NodeFirstChild(), OS_STS_SUCCESS) << i;
    }
    EXPECT_EQ(osxml.NodeGetDepth(), 63);
    {
        LogCapture log;
        EXPECT_EQ(osxml.NodePush(), OS_STS_OVERFLOW);
        EXPECT_TRUE(log.Contains("xml>>> pod.m_lCurrentNode is in trouble...63"));
    }
    LogCapture log;
    EXPECT_EQ(osxml.DocumentLoad(nested(65).c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("xml>>> XML abort...exceeded max tag depth. pos=<"));
}

TEST(Xml, DeclarationProperties)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<?xml version='1.0' encoding='utf-8'?><a/>xx"), OS_STS_SUCCESS);
    char sz[32];
    EXPECT_EQ(osxml.DeclarationGetProperty("version", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_EQ(osxml.DeclarationGetProperty("xml version", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "1.0");
    EXPECT_EQ(osxml.DeclarationGetProperty("encoding", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "utf-8");
    EXPECT_EQ(osxml.DeclarationGetProperty("encoding", sz, 5), OS_STS_OVERFLOW);
    EXPECT_STREQ(sz, "");
    OsXmlProperty *posxmlproperty = osxml.DeclarationGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "xml version");
    EXPECT_STREQ(posxmlproperty[1].szValue, "utf-8");
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);

    // The next document forgets them.
    ASSERT_EQ(osxml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DeclarationGetProperty("xml version", sz, sizeof(sz)), OS_STS_NOTFOUND);
}

TEST(Xml, CursorMovesAndGetters)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a><b/><c x='1'/></a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "a");
    ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeFirstChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "b");
    ASSERT_EQ(osxml.NodeNextSibling(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "c");
    EXPECT_EQ(osxml.NodeNextSibling(), OS_STS_NOTFOUND);
    EXPECT_EQ(Name(osxml), "c");
    char sz[8];
    EXPECT_EQ(osxml.NodeGetProperty("xy", sz, sizeof(sz)), OS_STS_SUCCESS) << "the asked name begins with the attribute's name";
    EXPECT_STREQ(sz, "1");
    EXPECT_EQ(osxml.NodeGetProperty("x", sz, 1), OS_STS_OVERFLOW);
    EXPECT_STREQ(sz, "");
    strcpy(sz, "keep");
    EXPECT_EQ(osxml.NodeGetProperty("q", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_STREQ(sz, "keep");
    ASSERT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "a");
    EXPECT_EQ(osxml.NodeGetName(sz, 1), OS_STS_OVERFLOW);
}

TEST(Xml, MoreAttributesThanThePropertyTableHoldsAreCut)
{
    std::string str = "<a";
    for (int i = 0; i < 100; i++)
    {
        str += " p" + std::to_string(i) + "='" + std::to_string(i) + "'";
    }
    str += "/>";
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(str.c_str()), OS_STS_SUCCESS);
    LogCapture log;
    OsXmlProperty *posxmlproperty = osxml.NodeGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[62].szName, "p62");
    EXPECT_STREQ(posxmlproperty[63].szName, "");
    EXPECT_TRUE(log.Contains("too many properties"));
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
}

TEST(Xml, TreeAgreesWithXmllint)
{
    std::mt19937 rng(1234);
    auto pick = [&](int a_iMax) { return (int)(rng() % (unsigned)a_iMax); };
    const char *aszNames[] = {"a", "task", "reportimage", "x1", "n_m", "deep.er"};
    TempDir tempdir;
    int iCompared = 0;
    for (int iDoc = 0; iDoc < 100; iDoc++)
    {
        std::string str;
        std::function<void(int)> element = [&](int a_iDepth) {
            std::string strName = aszNames[pick(6)];
            str += "<" + strName;
            int iAttributes = pick(4);
            for (int i = 0; i < iAttributes; i++)
            {
                str += " k" + std::to_string(i) + "='v" + std::to_string(pick(1000)) + "'";
            }
            if (pick(4) == 0)
            {
                str += "/>";
                return;
            }
            str += ">";
            int iChildren = a_iDepth < 6 ? pick(4) : 0;
            for (int i = 0; i < iChildren; i++)
            {
                if (pick(3) == 0)
                {
                    str += "text" + std::to_string(i);
                }
                if (pick(5) == 0)
                {
                    str += "<![CDATA[c<d>&]]>";
                }
                element(a_iDepth + 1);
            }
            str += "</" + strName + ">";
        };
        if (pick(2))
        {
            str += "<?xml version='1.0' encoding='utf-8'?>\n";
        }
        element(0);
        if (str.size() < 7)
        {
            // Too short for the parser by design (a lone empty element).
            continue;
        }

        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(str.c_str()), OS_STS_SUCCESS) << str;
        std::vector<std::string> vecOurs;
        Walk(osxml, vecOurs);

        std::string strFile = tempdir.File("doc.xml");
        std::ofstream(strFile) << str;
        FILE *pfile = popen(("xmllint --debug " + strFile + " 2>&1").c_str(), "r");
        ASSERT_NE(pfile, nullptr);
        std::vector<std::string> vecTheirs;
        char szLine[4096];
        bool blAttribute = false;
        while (fgets(szLine, sizeof(szLine), pfile))
        {
            std::string strLine(szLine);
            strLine.erase(strLine.find_last_not_of("\n") + 1);
            size_t uIndent = strLine.find_first_not_of(' ');
            std::string strRest = strLine.substr(uIndent);
            if (strRest.rfind("ELEMENT ", 0) == 0)
            {
                vecTheirs.push_back(std::to_string(uIndent / 2 - 1) + ":" + strRest.substr(8));
                blAttribute = false;
            }
            else if (strRest.rfind("ATTRIBUTE ", 0) == 0)
            {
                vecTheirs.back() += " " + strRest.substr(10) + "=";
                blAttribute = true;
            }
            else if (blAttribute && strRest.rfind("content=", 0) == 0)
            {
                vecTheirs.back() += strRest.substr(8);
                blAttribute = false;
            }
        }
        EXPECT_EQ(pclose(pfile), 0) << str;
        EXPECT_EQ(vecOurs, vecTheirs) << str;
        iCompared++;
    }
    EXPECT_GT(iCompared, 60);
}

TEST(XmlText, GetTagValue)
{
    char sz[64];
    EXPECT_TRUE(COsXml::GetTagValue("<r><v>abc</v></r>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "abc");
    EXPECT_TRUE(COsXml::GetTagValue("<v><![CDATA[1<2]]></v>", "<v>", "</v>", sz, sizeof(sz), true, false));
    EXPECT_STREQ(sz, "1<2");
    EXPECT_TRUE(COsXml::GetTagValue("<v><![CDATA[1<2]]></v>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "<![CDATA[1<2]]>");
    EXPECT_FALSE(COsXml::GetTagValue("<v>abc</v>", "<w>", "</w>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "");
    {
        LogCapture log;
        EXPECT_FALSE(COsXml::GetTagValue("<v>abcd</v>", "<v>", "</v>", sz, 4, false, false));
        EXPECT_STREQ(sz, "");
        EXPECT_TRUE(log.Contains("xml>>> data overflow: <v> <v>abcd</v>"));
    }
    EXPECT_TRUE(COsXml::GetTagValue("<v></v>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "");
    char szInPlace[32] = "<v></v>";
    EXPECT_FALSE(COsXml::GetTagValue(szInPlace, "<v>", "</v>", szInPlace, sizeof(szInPlace), false, false));
    EXPECT_STREQ(szInPlace, "");
    strcpy(szInPlace, "<x><v>12</v></x>");
    EXPECT_TRUE(COsXml::GetTagValue(szInPlace, "<v>", "</v>", szInPlace, sizeof(szInPlace), false, true));
    EXPECT_STREQ(szInPlace, "<v>12</v>");
    EXPECT_FALSE(COsXml::GetTagValue("<v>12</v>", "<v>", "</v>", sz, 8, false, true)) << "rewrapped value must fit";
}

TEST(XmlText, GetTagValueW)
{
    OSWCHAR sz[16];
    EXPECT_TRUE(COsXml::GetTagValueW(u"<v>\u00e9t\u00e9</v>", u"<v>", u"</v>", sz, 16, false));
    EXPECT_EQ(std::u16string(sz), u"\u00e9t\u00e9");
    EXPECT_TRUE(COsXml::GetTagValueW(u"<v>x</v>", u"<w>", u"</w>", sz, 16, false));
    EXPECT_EQ(std::u16string(sz), u"");
    EXPECT_FALSE(COsXml::GetTagValueW(u"<v>abcd</v>", u"<v>", u"</v>", sz, 4, false));
}

TEST(XmlText, SetTagValue)
{
    char sz[64] = "<a><v>1</v><v>1</v></a>";
    EXPECT_TRUE(COsXml::SetTagValue(sz, sizeof(sz), "<v>", "</v>", "22"));
    EXPECT_STREQ(sz, "<a><v>22</v><v>1</v></a>");
    EXPECT_FALSE(COsXml::SetTagValue(sz, sizeof(sz), "<w>", "</w>", "22"));
    // A replacement that cannot fit is refused and leaves the text as it was.
    char szSmall[24] = "<a><v>1</v></a>";
    EXPECT_FALSE(COsXml::SetTagValue(szSmall, sizeof(szSmall), "<v>", "</v>", "1234567890"));
    EXPECT_STREQ(szSmall, "<a><v>1</v></a>");
}

TEST(XmlText, ListItemFindWidensToWholeLines)
{
    const char *szXml = "<list>\n\t<item><key>one</key></item>\n\t<item><key><![CDATA[two]]></key><req>x</req></item>\r\n</list>";
    const char *pStart = nullptr;
    uint64_t u64Length = 0;
    ASSERT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", "key", "two", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(pStart, u64Length), "\t<item><key><![CDATA[two]]></key><req>x</req></item>\r\n");
    EXPECT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", "key", "three", nullptr), OS_STS_NOTFOUND);
    EXPECT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", nullptr, nullptr, "req"), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(pStart, u64Length).find("two"), 21u);
    EXPECT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "nolist", "item", nullptr, nullptr, nullptr), OS_STS_FAILURE);
}

TEST(XmlText, TaskFields)
{
    const char *szTask = "<task bytes='00000000000000000123' id='00000000000000000007' reply='00000000000000000000'>\n</task>\n";
    uint64_t u64 = 0;
    EXPECT_TRUE(COsXml::GetTaskId(szTask, &u64));
    EXPECT_EQ(u64, 7u);
    EXPECT_TRUE(COsXml::GetTaskBytes(szTask, &u64));
    EXPECT_EQ(u64, 123u);
    EXPECT_TRUE(COsXml::GetTaskReply(szTask, &u64));
    EXPECT_EQ(u64, 0u);
    EXPECT_TRUE(COsXml::GetTaskReply("<task reply='-2'>", &u64));
    EXPECT_EQ(u64, (uint64_t)(int64_t)-2);
    EXPECT_TRUE(COsXml::GetTaskId("<task id='99999999999999'>", &u64));
    EXPECT_EQ(u64, (uint64_t)INT32_MAX);
    LogCapture log;
    EXPECT_FALSE(COsXml::GetTaskId("<task>id='1'</task>", &u64));
    EXPECT_TRUE(log.Contains("xml>>> not an XML task"));
    EXPECT_TRUE(COsXml::Contains("<a>b</a>", "b<", -1));
    EXPECT_FALSE(COsXml::Contains("<a>b</a>", "b<", 3));
    EXPECT_TRUE(COsXml::ContainsBoth("<a>b</a>", "<a>", "</a>", -1));
}
