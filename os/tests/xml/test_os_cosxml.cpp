/*
 * Exercises an XML parser through its public calls, checking return codes, output buffers and
 * logged messages together. The parsing tests load a text with DocumentLoad and read it through a
 * cursor, which is pushed before going down to a child and popped to come back up. The dispatch
 * tests register an object, load a template and feed documents through it, while CXmlRecv notes
 * the callbacks as strings to be compared in order. The rest covers searches in plain text, saving
 * to disk and a packed byte form. Small helpers turn results into strings, so that one comparison
 * shows a whole outcome.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"
#include "testutil.h"

namespace
{
std::string Name(COsXml &a_osxml)
{
    char sz[256];
    return a_osxml.NodeGetName(sz, sizeof(sz)) == OS_STS_SUCCESS ? sz : "<none>";
}

// The static buffer is overwritten by the next call. That does no harm, because the text is copied
// into the returned string first. With a_blKeepCdata set, the CDATA markers stay around the text.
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
        // The array has no count: an entry with an empty name ends it. A null pointer, for an
        // element without properties to report, skips the loop.
        for (int i = 0; posxmlproperty && posxmlproperty[i].szName[0]; i++)
        {
            str += std::string(" ") + posxmlproperty[i].szName + "=" + posxmlproperty[i].szValue;
        }
        // The property array belongs to the caller, so it is released here once per element,
        // before the recursion below asks for the next one.
        OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        a_vec.push_back(str);
        // The push saves this element's place before the cursor goes down, and the pop restores
        // it. Without the pop, NodeNextSibling would go on from a child instead of this level. The
        // pop is due after a successful push even if there was no child. Where the push is
        // refused, at the deepest level, the children are left out.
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

// DocumentLoad answers every one of these texts with the same status, so the logged message is
// what proves that the intended check refused it and not an earlier or later one.
TEST(Xml, RefusesWhatTheDialectRefuses)
{
    struct Case
    {
        const char *szDocument;
        const char *szMessage;
    };
    // Positions count from 0. In "<a></a></b>" the surplus closing tag starts at 7, and in "<a
    // x=''></a>" position 6 is the second quote, so an empty attribute value is refused. For
    // "<a></b>" the numbers 1 and 5 are where the two names start and 7 is the length of the text.
    // The tab between two attributes fails at 8 just as a missing separator does: a space is
    // required there.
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
    // Parser and log capture are made anew for each case, so a message or a tree left by one
    // document cannot satisfy the checks for the next.
    for (const auto &c : acase)
    {
        LogCapture log;
        COsXml osxml;
        EXPECT_EQ(osxml.DocumentLoad(c.szDocument), OS_STS_FAILURE) << c.szDocument;
        // On a mismatch the last logged line is printed next to the document. The test for an
        // empty log is needed because back() on an empty vector is undefined.
        EXPECT_TRUE(log.Contains(c.szMessage)) << c.szDocument << " -> " << (log.Lines().empty() ? "" : log.Lines().back());
        // A refused document leaves nothing to walk.
        EXPECT_EQ(osxml.GetAtomCount(), 0) << c.szDocument;
        EXPECT_EQ(osxml.NodeGetDepth(), -1);
    }
}

// Pins what NodeGetData returns: the span between start and end tag exactly as written, child
// markup included, unless a CDATA section stands directly in the element. The one parser object is
// reloaded again and again, so this also shows that a load replaces the document before it.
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
    // The loose text "p" and "s" around the section is dropped. The "<" inside it does not start a
    // tag, since the section is taken as plain text.
    EXPECT_EQ(Data(osxml), "q<r");
    EXPECT_EQ(Data(osxml, true), "<![CDATA[q<r]]>");
    // The section ends at the first "]]>". In "a]]]>" that is found at index 2, which leaves "a]"
    // as the content.
    ASSERT_EQ(osxml.DocumentLoad("<e><![CDATA[a]]]></e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "a]");
    // A value that held "]]>" is written as two sections side by side: they read as one.
    ASSERT_EQ(osxml.DocumentLoad("<e><![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]></e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "x]]>y]]>");
    EXPECT_EQ(Data(osxml, true), "<![CDATA[x]]>y]]>]]>");
    // Sections with text between them are not joined: the last one is the text.
    ASSERT_EQ(osxml.DocumentLoad("<e><![CDATA[a]]> <![CDATA[b]]></e>"), OS_STS_SUCCESS);
    EXPECT_EQ(Data(osxml), "b");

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
    // The four blank characters in front do not count. From the first '<', the tag "<r>" fills
    // offsets 0 to 2, so the text starts at 3 and is one character long.
    int32_t lOffset = 0, lSize = 0;
    ASSERT_EQ(osxml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
    EXPECT_EQ(lOffset, 3);
    EXPECT_EQ(lSize, 1);
}

TEST(Xml, SixtyFourLevelsLoadAndTheSixtyFifthFails)
{
    // Builds a_iLevels elements inside one another, named n0, n1 and so on. The end tags are
    // written in reverse order because the parser refuses a closing tag that does not match the
    // innermost open one.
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
    // Depth counts from 0 at the root, so the 64th level is 63. That is the last index the node
    // stack offers, and the next push has to report overflow.
    EXPECT_EQ(osxml.NodeGetDepth(), 63);
    {
        LogCapture log;
        EXPECT_EQ(osxml.NodePush(), OS_STS_OVERFLOW);
        EXPECT_TRUE(log.Contains("xml>>> pod.m_lCurrentNode is in trouble...63"));
    }
    // The earlier capture ended with its block, so this one sees only what the 65-level load
    // writes.
    LogCapture log;
    EXPECT_EQ(osxml.DocumentLoad(nested(65).c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(log.Contains("xml>>> XML abort...exceeded max tag depth. pos=<"));
}

TEST(Xml, DeclarationProperties)
{
    COsXml osxml;
    // The "xx" behind the root element does not stop the load, unlike text in front of the first
    // tag.
    ASSERT_EQ(osxml.DocumentLoad("<?xml version='1.0' encoding='utf-8'?><a/>xx"), OS_STS_SUCCESS);
    char sz[32];
    // The first property is stored under the name "xml version", because the word after "<?" is
    // taken as part of it. Asking for plain "version" therefore fails, while "encoding" is found
    // under its own name.
    EXPECT_EQ(osxml.DeclarationGetProperty("version", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_EQ(osxml.DeclarationGetProperty("xml version", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "1.0");
    EXPECT_EQ(osxml.DeclarationGetProperty("encoding", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "utf-8");
    // "utf-8" needs six bytes with its terminator, so a size of 5 overflows. The buffer is then
    // emptied rather than filled with a cut value.
    EXPECT_EQ(osxml.DeclarationGetProperty("encoding", sz, 5), OS_STS_OVERFLOW);
    EXPECT_STREQ(sz, "");
    OsXmlProperty *posxmlproperty = osxml.DeclarationGetProperties();
    ASSERT_NE(posxmlproperty, nullptr);
    EXPECT_STREQ(posxmlproperty[0].szName, "xml version");
    EXPECT_STREQ(posxmlproperty[1].szValue, "utf-8");
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);

    // The next document forgets them.
    ASSERT_EQ(osxml.DocumentLoad("<a></a>"), OS_STS_SUCCESS);
    // The status tells two situations apart: OS_STS_NOTFOUND here, where the document has no
    // declaration, and OS_STS_FAILURE above, where there is one but without the asked name.
    EXPECT_EQ(osxml.DeclarationGetProperty("xml version", sz, sizeof(sz)), OS_STS_NOTFOUND);
}

TEST(Xml, CursorMovesAndGetters)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a><b/><c x='1'/></a>"), OS_STS_SUCCESS);
    // A pop with nothing pushed counts as success and leaves the cursor on the root, so callers
    // cannot use its status to detect an unbalanced pop.
    EXPECT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "a");
    ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeFirstChild(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "b");
    ASSERT_EQ(osxml.NodeNextSibling(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "c");
    // A failed move leaves the cursor where it was. Walk relies on this kind of behaviour, since
    // it pops only after its sibling loop has run out.
    EXPECT_EQ(osxml.NodeNextSibling(), OS_STS_NOTFOUND);
    EXPECT_EQ(Name(osxml), "c");
    char sz[8];
    // The comparison runs over the length of the attribute's own name, so the attribute "x"
    // answers a request for "xy". The dispatch case with the attribute "e" rests on the same rule.
    EXPECT_EQ(osxml.NodeGetProperty("xy", sz, sizeof(sz)), OS_STS_SUCCESS) << "the asked name begins with the attribute's name";
    EXPECT_STREQ(sz, "1");
    // A size of 1 has room for the terminator alone. An overflow clears the buffer, whereas a
    // property that is not there, asked for below, leaves the old content "keep" untouched.
    // Callers must look at the status before they use the buffer.
    EXPECT_EQ(osxml.NodeGetProperty("x", sz, 1), OS_STS_OVERFLOW);
    EXPECT_STREQ(sz, "");
    strcpy(sz, "keep");
    EXPECT_EQ(osxml.NodeGetProperty("q", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_STREQ(sz, "keep");
    ASSERT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    EXPECT_EQ(Name(osxml), "a");
    EXPECT_EQ(osxml.NodeGetName(sz, 1), OS_STS_OVERFLOW);
}

// The 100 attributes p0 to p99 load without trouble; the cut is made when the properties are
// fetched. That is why the log is captured only after DocumentLoad.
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
    // The last property delivered is p62, the 63rd. Index 63 holds the empty name that ends the
    // array, so loops like the one in Walk stop in time even when the table is full.
    EXPECT_STREQ(posxmlproperty[62].szName, "p62");
    EXPECT_STREQ(posxmlproperty[63].szName, "");
    EXPECT_TRUE(log.Contains("too many properties"));
    OsMemFree(posxmlproperty, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
}

// Compares the parser with an independent one on generated documents. Both trees are reduced to
// the same "depth:name attr=value" lines. The text between tags is not compared, only elements,
// their nesting and their attributes.
TEST(Xml, TreeAgreesWithXmllint)
{
    // A fixed seed makes each run produce the same documents, so a failure can be repeated.
    std::mt19937 rng(1234);
    auto pick = [&](int a_iMax) { return (int)(rng() % (unsigned)a_iMax); };
    const char *aszNames[] = {"a", "task", "reportimage", "x1", "n_m", "deep.er"};
    TempDir tempdir;
    int iCompared = 0;
    for (int iDoc = 0; iDoc < 100; iDoc++)
    {
        std::string str;
        // A std::function, because a lambda cannot call itself by an auto name. It appends to str
        // by reference, and the depth argument bounds the recursion: elements at depth 6 get no
        // children.
        std::function<void(int)> element = [&](int a_iDepth) {
            std::string strName = aszNames[pick(6)];
            str += "<" + strName;
            int iAttributes = pick(4);
            for (int i = 0; i < iAttributes; i++)
            {
                // The number in the name keeps attributes of one element distinct, as XML demands
                // and xmllint would enforce. The "v" keeps the value from being empty, which this
                // parser refuses.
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
        // "<a/>", "<x1/>" and "<n_m/>" have 4 to 6 characters and are skipped. "<task/>" has 7 and
        // is compared.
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
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before xmllint reads it.
        std::ofstream(strFile) << str;
        std::string strDebug;
        EXPECT_EQ(RunTool("xmllint --debug " + strFile + " 2>&1", &strDebug), 0) << str;
        std::istringstream issDebug(strDebug);
        std::vector<std::string> vecTheirs;
        std::string strLine;
        // Set between an ATTRIBUTE line and the first "content=" line after it. Text nodes print
        // "content=" lines too, and without the flag their text would be added to the element as
        // if it were an attribute value.
        bool blAttribute = false;
        while (std::getline(issDebug, strLine))
        {
            size_t uIndent = strLine.find_first_not_of(' ');
            std::string strRest = strLine.substr(uIndent);
            if (strRest.rfind("ELEMENT ", 0) == 0)
            {
                // xmllint indents by two spaces a level and puts the root element one level in. An
                // indent of 2 thus gives 2 / 2 - 1 = 0 and an indent of 4 gives 1, which matches
                // NodeGetDepth. The 8 skips "ELEMENT " with its blank.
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
        EXPECT_EQ(vecOurs, vecTheirs) << str;
        iCompared++;
    }
    // Guards against a test that passes because nearly all documents were skipped as too short.
    EXPECT_GT(iCompared, 60);
}

// These functions search the text for the given tags and need no loaded document. The first flag
// strips a CDATA wrapper from the value, the second returns the value with its tags still around
// it.
TEST(XmlText, GetTagValue)
{
    char sz[64];
    EXPECT_TRUE(COsXml::GetTagValue("<r><v>abc</v></r>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "abc");
    EXPECT_TRUE(COsXml::GetTagValue("<v><![CDATA[1<2]]></v>", "<v>", "</v>", sz, sizeof(sz), true, false));
    EXPECT_STREQ(sz, "1<2");
    EXPECT_TRUE(COsXml::GetTagValue("<v><![CDATA[1<2]]></v>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "<![CDATA[1<2]]>");
    // A tag that is missing gives false and an empty buffer, which removes the "<![CDATA[1<2]]>"
    // left by the call before.
    EXPECT_FALSE(COsXml::GetTagValue("<v>abc</v>", "<w>", "</w>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "");
    {
        LogCapture log;
        // "abcd" needs five bytes with its terminator and the size given is 4.
        EXPECT_FALSE(COsXml::GetTagValue("<v>abcd</v>", "<v>", "</v>", sz, 4, false, false));
        EXPECT_STREQ(sz, "");
        EXPECT_TRUE(log.Contains("xml>>> data overflow: <v> <v>abcd</v>"));
    }
    // An element that is present but empty is a success when source and target are separate
    // buffers. The next call reads and writes the same buffer, and there an empty value answers
    // false.
    EXPECT_TRUE(COsXml::GetTagValue("<v></v>", "<v>", "</v>", sz, sizeof(sz), false, false));
    EXPECT_STREQ(sz, "");
    char szInPlace[32] = "<v></v>";
    EXPECT_FALSE(COsXml::GetTagValue(szInPlace, "<v>", "</v>", szInPlace, sizeof(szInPlace), false, false));
    EXPECT_STREQ(szInPlace, "");
    strcpy(szInPlace, "<x><v>12</v></x>");
    EXPECT_TRUE(COsXml::GetTagValue(szInPlace, "<v>", "</v>", szInPlace, sizeof(szInPlace), false, true));
    EXPECT_STREQ(szInPlace, "<v>12</v>");
    // "12" alone would fit in 8 bytes, but with its tags it is 9 characters plus the terminator.
    EXPECT_FALSE(COsXml::GetTagValue("<v>12</v>", "<v>", "</v>", sz, 8, false, true)) << "rewrapped value must fit";
}

// The wide variant differs from the narrow one in its answer to a missing tag: it returns true
// with an empty string. Its size counts characters, not bytes, so 16 stands for the whole array.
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
    // Only the first match is replaced, although both elements hold the same value. The text
    // behind it is shifted to make room for the longer one.
    EXPECT_TRUE(COsXml::SetTagValue(sz, sizeof(sz), "<v>", "</v>", "22"));
    EXPECT_STREQ(sz, "<a><v>22</v><v>1</v></a>");
    EXPECT_FALSE(COsXml::SetTagValue(sz, sizeof(sz), "<w>", "</w>", "22"));
    // A replacement that cannot fit is refused and leaves the text as it was.
    char szSmall[24] = "<a><v>1</v></a>";
    EXPECT_FALSE(COsXml::SetTagValue(szSmall, sizeof(szSmall), "<v>", "</v>", "1234567890"));
    EXPECT_STREQ(szSmall, "<a><v>1</v></a>");
}

// ListItemFind picks an item by the value of its key element or by an element it must contain. It
// hands back a start and a length, not a terminated string, so each result is copied with both.
TEST(XmlText, ListItemFindWidensToWholeLines)
{
    const char *szXml = "<list>\n\t<item><key>one</key></item>\n\t<item><key><![CDATA[two]]></key><req>x</req></item>\r\n</list>";
    const char *pStart = nullptr;
    uint64_t u64Length = 0;
    ASSERT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", "key", "two", nullptr), OS_STS_SUCCESS);
    // The span takes in the tab before the item and the line end after it, so cutting it out of
    // the list leaves no blank line behind. The key matches although it is wrapped in CDATA.
    EXPECT_EQ(std::string(pStart, u64Length), "\t<item><key><![CDATA[two]]></key><req>x</req></item>\r\n");
    EXPECT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", "key", "three", nullptr), OS_STS_NOTFOUND);
    EXPECT_EQ(COsXml::ListItemFind(&pStart, &u64Length, szXml, "list", "item", nullptr, nullptr, "req"), OS_STS_SUCCESS);
    // With no key given, the item is chosen because it contains "req", which the first one lacks.
    // Offset 21 is one tab, six characters of "<item>", five of "<key>" and nine of the CDATA
    // opening.
    EXPECT_EQ(std::string(pStart, u64Length).find("two"), 21u);
    // A missing list is a failure, while a list without a matching item is reported as not found.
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
    // A negative reply comes back sign-extended in the unsigned result, so the caller has to cast
    // it back to a signed type to see -2.
    EXPECT_TRUE(COsXml::GetTaskReply("<task reply='-2'>", &u64));
    EXPECT_EQ(u64, (uint64_t)(int64_t)-2);
    // Numbers beyond the 32-bit range are clamped to INT32_MAX instead of wrapping to some other
    // valid-looking id.
    EXPECT_TRUE(COsXml::GetTaskId("<task id='99999999999999'>", &u64));
    EXPECT_EQ(u64, (uint64_t)INT32_MAX);
    LogCapture log;
    // The id stands in the element's text here, not in its start tag, so it must not be taken for
    // an attribute.
    EXPECT_FALSE(COsXml::GetTaskId("<task>id='1'</task>", &u64));
    EXPECT_TRUE(log.Contains("xml>>> not an XML task"));
    EXPECT_TRUE(COsXml::Contains("<a>b</a>", "b<", -1));
    // The last argument limits how much of the text is searched. The first three characters are
    // "<a>", so "b<" lies outside them; with -1 the whole text is searched.
    EXPECT_FALSE(COsXml::Contains("<a>b</a>", "b<", 3));
    EXPECT_TRUE(COsXml::ContainsBoth("<a>b</a>", "<a>", "</a>", -1));
}

// A receiving class: its callbacks are private static members found by name.
class CXmlRecv
{
public:
    std::vector<std::string> m_vec;
    EOSSTS m_eosstsStop = OS_STS_SUCCESS;
    std::string m_strStopAt;
    void *m_pvArg = nullptr;
    void *m_pvNameArg = nullptr;
    std::string m_strParentData;
    std::string m_strAttribute;
    // The callbacks are private, so a test cannot take such an address itself; this gives it the
    // value to expect.
    static void *AddressOfUser() { return (void *)&CXmlRecv::CXmlRecv_User; }

private:
    // Shared by the recording callbacks. It writes "kind:name:depth:text", for example
    // "enter:a:1:1" for <a>1</a> below the root. The object comes back as a void pointer and must
    // be the very one given to DispatchAddObject, or the cast is wrong.
    static EOSSTS Record(const char *a_szKind, OsXmlCallback *a_posxmlcallback)
    {
        CXmlRecv *p = (CXmlRecv *)a_posxmlcallback->pvObject;
        p->m_vec.push_back(std::string(a_szKind) + ":" + a_posxmlcallback->szName + ":" + std::to_string(a_posxmlcallback->lDepth) + ":" +
                           a_posxmlcallback->szData);
        p->m_pvArg = a_posxmlcallback->pvArg;
        // Kept only when set, so that a later callback without a user value does not wipe out one
        // seen earlier.
        if (a_posxmlcallback->pvNameArg)
        {
            p->m_pvNameArg = a_posxmlcallback->pvNameArg;
        }
        // The cursor stands on the reported element.
        char sz[64];
        if (a_posxmlcallback->posxml->NodeGetProperty("id", sz, sizeof(sz)) == OS_STS_SUCCESS)
        {
            p->m_strAttribute += sz;
        }
        // m_strStopAt is empty by default and no record is, so the walk goes on unless a test
        // names the record to stop at.
        return (p->m_strStopAt == p->m_vec.back()) ? p->m_eosstsStop : OS_STS_SUCCESS;
    }
    static EOSSTS CXmlRecv_EnterA(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlRecv_ExitA(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlRecv_Unknown(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlRecv_Unordered(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlRecv_EnterReportstatusStatus(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CXmlRecv_User(OsXmlCallback *a_posxmlcallback);
};

// Defined outside the class, so it is not inline and is emitted although no code here calls it by
// name. The same holds for the callbacks below.
EOSSTS CXmlRecv::CXmlRecv_EnterA(OsXmlCallback *a_posxmlcallback)
{
    return Record("enter", a_posxmlcallback);
}

EOSSTS CXmlRecv::CXmlRecv_ExitA(OsXmlCallback *a_posxmlcallback)
{
    return Record("exit", a_posxmlcallback);
}

EOSSTS CXmlRecv::CXmlRecv_Unknown(OsXmlCallback *a_posxmlcallback)
{
    return Record("unknown", a_posxmlcallback);
}

EOSSTS CXmlRecv::CXmlRecv_Unordered(OsXmlCallback *a_posxmlcallback)
{
    return Record("unordered", a_posxmlcallback);
}

EOSSTS CXmlRecv::CXmlRecv_EnterReportstatusStatus(OsXmlCallback *a_posxmlcallback)
{
    return Record("status", a_posxmlcallback);
}

// Records nothing. The tests use its address, both as a user value looked up by name and as a
// function given by number.
EOSSTS CXmlRecv::CXmlRecv_User(OsXmlCallback *)
{
    return OS_STS_SUCCESS;
}

namespace
{
std::string Joined(const std::vector<std::string> &a_vec)
{
    std::string str;
    for (const std::string &s : a_vec)
    {
        str += (str.empty() ? "" : " | ") + s;
    }
    return str;
}

// Every element of the template gets enter and exit, the root the unknown and
// unordered callbacks, which the rest inherit.
std::string Template(const std::string &a_strBody)
{
    return "<r enter='this.EnterA' exit='this.ExitA' unknown='this.Unknown' unordered='this.Unordered'>" + a_strBody + "</r>";
}
} // namespace

TEST(XmlDispatch, EngineReplyTemplate)
{
    LogCapture logcapture(1);
    CXmlRecv recv;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
    // Only <status> names a callback. The other elements are listed so that a reply containing
    // them finds them known.
    const char *szTemplate =
        "<task><reportstatus><status enter='this.EnterReportstatusStatus'/></reportstatus>"
        "<reportinquiry><enum id='i' value='v'/><string id='i' value='v'/></reportinquiry>"
        "<reportversion><versionnumber/><versiontext/></reportversion><reportimage/></task>";
    ASSERT_EQ(osxml.DispatchLoad(szTemplate), OS_STS_SUCCESS);
    COsXmlTask osxmltask(nullptr, 0);
    // Builds the reply with the task class itself, so the test also covers that its output can be
    // loaded. The record shows depth 2 because <status> lies below <task> and <reportstatus>.
    osxmltask.TaskBegin(3, 9, "success");
    osxmltask.TaskEnd();
    int iArg = 0;
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(osxmltask.GetBuffer(), &iArg), OS_STS_SUCCESS);
    EXPECT_EQ(Joined(recv.m_vec), "status:status:2:success");
    // The pointer given to the dispatch call must reach the callback unchanged; it is compared as
    // an address, not by value.
    EXPECT_EQ(recv.m_pvArg, &iArg);
    // One template serves any number of documents.
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(COsXmlTask::ReplyBusy(), &iArg), OS_STS_SUCCESS);
    EXPECT_EQ(Joined(recv.m_vec), "status:status:2:success | status:status:2:busy");
    // Shows that both replies carry a length in their header that agrees with the text.
    EXPECT_EQ(logcapture.Count("INVALID"), 0u);
}

TEST(XmlDispatch, WalkInDocumentOrder)
{
    struct Case
    {
        const char *szName;
        std::string strTemplate;
        const char *szDocument;
        const char *szCalls;
    };
    // An element out of order gets its unordered callback first and is then entered as usual. An
    // unknown one is reported once and its subtree is not searched, so the <a> inside <x> makes no
    // call. It also counts for the order: the <a> after <x> is unordered although it comes before
    // <b> as in the template. With "e" as the attribute name, the prefix rule of property lookup
    // makes it answer for both "enter" and "exit", hence two equal records.
    const Case acase[] = {
        {"enter before children, exit after", Template("<a enter='this.EnterA' exit='this.ExitA'><b enter='this.EnterA' exit='this.ExitA'/></a>"),
         "<r><a id='1'><b>x</b><b id='2'>y</b></a></r>",
         "enter:r:0:<a id='1'><b>x</b><b id='2'>y</b></a> | enter:a:1:<b>x</b><b id='2'>y</b> | enter:b:2:x | exit:b:2:x | enter:b:2:y | "
         "exit:b:2:y | exit:a:1:<b>x</b><b id='2'>y</b> | exit:r:0:<a id='1'><b>x</b><b id='2'>y</b></a>"},
        {"out of order", "<r unordered='this.Unordered'><a enter='this.EnterA'/><b enter='this.EnterA'/></r>", "<r><b>2</b><a>1</a></r>",
         "unordered:b:1:2 | enter:b:1:2 | enter:a:1:1"},
        {"unknown element, subtree skipped", "<r unknown='this.Unknown' unordered='this.Unordered'><a enter='this.EnterA'/><b enter='this.EnterA'/></r>",
         "<r><x><a>deep</a></x><a>1</a><b>2</b></r>", "unknown:x:1:<a>deep</a> | unordered:a:1:1 | enter:a:1:1 | enter:b:1:2"},
        {"template element without children gets the children as unknown", "<r><a unknown='this.Unknown' exit='this.ExitA'/></r>",
         "<r><a><p>1</p><q><z/></q></a></r>", "unknown:p:2:1 | unknown:q:2:<z/> | exit:a:1:<p>1</p><q><z/></q>"},
        {"template elements absent from the document", Template("<a enter='this.EnterA'/><b enter='this.EnterA'/><c enter='this.EnterA'/>"),
         "<r><c>3</c></r>", "enter:r:0:<c>3</c> | unordered:c:1:3 | enter:c:1:3 | exit:r:0:<c>3</c>"},
        {"root differs", Template(""), "<q><a/></q>", "unknown:q:0:<a/>"},
        {"root differs, no unknown callback", "<r enter='this.EnterA'/>", "<q><a/></q>", ""},
        {"only the first top-level element", "<r enter='this.EnterA'/>", "<r>1</r><r>2</r>", "enter:r:0:1"},
        {"cdata text", "<r enter='this.EnterA'/>", "<r>p<![CDATA[q<r]]>s</r>", "enter:r:0:q<r"},
        {"attribute e serves enter and exit", "<r e='this.EnterA'/>", "<r>1</r>", "enter:r:0:1 | enter:r:0:1"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        CXmlRecv recv;
        COsXml osxml;
        ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.DispatchLoad(c.strTemplate.c_str()), OS_STS_SUCCESS);
        // The status is success even where the root does not match and nothing was called, so the
        // return value alone does not tell that a document was handled.
        EXPECT_EQ(osxml.DocumentLoadAndDispatch(c.szDocument, nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(Joined(recv.m_vec), c.szCalls);
        // Names and texts were terminated only while the callbacks ran.
        EXPECT_EQ(osxml.NodeGetDepth(), 0);
        // A fresh parser loads the same text for comparison. If a terminator written for a
        // callback had stayed in the document, the root's text would end early and differ.
        EXPECT_EQ(Data(osxml), [&]() {
            COsXml osxmlFresh;
            osxmlFresh.DocumentLoad(c.szDocument);
            return Data(osxmlFresh);
        }());
    }
}

TEST(XmlDispatch, ACallbackAnsweringNonZeroStopsTheWalk)
{
    CXmlRecv recv;
    // Must equal a record exactly, text included. The walk then ends at once: no exit for a, no
    // entry for b and no exit for the root, and the callback's own status is what the caller
    // receives.
    recv.m_strStopAt = "enter:a:1:1";
    recv.m_eosstsStop = OS_STS_NOTFOUND;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad(Template("<a enter='this.EnterA' exit='this.ExitA'/><b enter='this.EnterA'/>").c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r><a>1</a><b>2</b></r>", nullptr), OS_STS_NOTFOUND);
    EXPECT_EQ(Joined(recv.m_vec), "enter:r:0:<a>1</a><b>2</b> | enter:a:1:1");

    // A document that does not parse: 18 and no call.
    recv.m_vec.clear();
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r><a></r>", nullptr), OS_STS_BADXML);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(nullptr, nullptr), OS_STS_BADXML);
    EXPECT_TRUE(recv.m_vec.empty());
}

TEST(XmlDispatch, UserValuesAndObjectNames)
{
    LogCapture logcapture(1);
    CXmlRecv recv;
    COsXml osxml;
    // A longer object name that begins with the template's object part matches.
    ASSERT_EQ(osxml.DispatchAddObject("thisone", "CXmlRecv", &recv), OS_STS_SUCCESS);
    // The template asks for "this" and finds "thisone". The user value is read as a number and
    // handed over as a pointer, so 0x10 arrives as address 16.
    ASSERT_EQ(osxml.DispatchLoad("<r enter='this.EnterA' user='0x10'/>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r>1</r>", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(recv.m_pvNameArg, (void *)16);

    // Loading a second template needs no unload and no new registration: the object added above is
    // still known. This user value is the name of a function and arrives as its address.
    ASSERT_EQ(osxml.DispatchLoad("<r enter='this.EnterA' user='CXmlRecv_User'/>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r>1</r>", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(recv.m_pvNameArg, CXmlRecv::AddressOfUser());

    // Objects and functions given as numbers.
    char szTemplate[256];
    // Addresses are printed through unsigned long long so that they match %llx whatever the width
    // of a pointer.
    snprintf(szTemplate, sizeof(szTemplate), "<r enter='0x%llx.0x%llx'/>", (unsigned long long)(uintptr_t)&recv,
             (unsigned long long)(uintptr_t)CXmlRecv::AddressOfUser());
    EXPECT_EQ(osxml.DispatchLoad(szTemplate), OS_STS_SUCCESS);
}

// Each case names the message of one check. The log is cleared right before the load, so messages
// from the registration do not count.
TEST(XmlDispatch, TemplateRefusals)
{
    LogCapture logcapture(1);
    CXmlRecv recv;
    struct Case
    {
        const char *szTemplate;
        bool blAddObject;
        const char *szMessage;
    };
    const Case acase[] = {
        {"<r enter='this.EnterA'/>", false, "Must call DispatchAddObject first (null list)..."},
        {"<r enter='that.EnterA'/>", true,
         "could not find <that> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()"},
        {"<r enter='EnterA'/>", true, "callback property must be 'object.function'..."},
        {"<r exit='this.Nope'/>", true, "callback function <CXmlRecv_Nope> evaluates to NULL"},
        {"<r><a unknown='this.Nope'/></r>", true, "callback function <CXmlRecv_Nope> evaluates to NULL"},
        {"<r enter='0x0.EnterA'/>", true, "object <0x0> evaluates to NULL "},
        {"<r><a></r>", true, "DocumentLoad failed..."},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szTemplate);
        COsXml osxml;
        if (c.blAddObject)
        {
            ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
        }
        logcapture.Clear();
        EXPECT_EQ(osxml.DispatchLoad(c.szTemplate), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains(c.szMessage));
        // What was resolved stays until the unload; a walk is harmless.
        osxml.DocumentLoadAndDispatch("<r><a/></r>", nullptr);
        EXPECT_EQ(osxml.DispatchUnload(), OS_STS_SUCCESS);
    }
    COsXml osxml;
    EXPECT_EQ(osxml.DispatchAddObject("", "CXmlRecv", &recv), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_szObjectName is null or empty..."));
    EXPECT_EQ(osxml.DispatchAddObject("this", nullptr, &recv), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_szClassName is null or empty..."));
    EXPECT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_pvDispatchObj is null..."));
    // The one-argument form and the form with a length log differently spelled messages, so each
    // line proves its own check.
    EXPECT_EQ(osxml.DispatchLoad((const char *)nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_szTemplate is null..."));
    EXPECT_EQ(osxml.DispatchLoad(nullptr, 10), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_szTemplate is NULL..."));

    // Walks without a template, document or with the skip state.
    logcapture.Clear();
    ASSERT_EQ(osxml.DocumentLoad("<r>1</r>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("Must call DispatchLoad first..."));
    ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad("<r enter='this.EnterA'/>"), OS_STS_SUCCESS);
    osxml.SetSkip();
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_FAILURE);
    // recv also served all cases of the loop, so this shows as well that no walk after a refused
    // template reached a callback.
    EXPECT_TRUE(recv.m_vec.empty());
}

TEST(XmlDispatch, ObjectMapGrows)
{
    LogCapture logcapture(1);
    // Sized in advance: the dispatcher keeps the addresses of these elements, and a vector that
    // grew would move them.
    std::vector<CXmlRecv> vecrecv(300);
    std::vector<std::string> vecName(300);
    COsXml osxml;
    for (int i = 0; i < 300; i++)
    {
        // Starting at 1000 gives all names the same length, so none is the beginning of another.
        // With lookup by prefix, "object1" could otherwise find "object10".
        vecName[i] = "object" + std::to_string(1000 + i);
        ASSERT_EQ(osxml.DispatchAddObject(vecName[i].c_str(), "CXmlRecv", &vecrecv[i]), OS_STS_SUCCESS);
    }
    EXPECT_TRUE(logcapture.Contains("xml>>> growing the dispatch object map...257 -> 513"));
    // object1299 is the last one registered, after the map grew from 257 to 513 entries, so
    // finding it shows that additions after the growth are in reach.
    ASSERT_EQ(osxml.DispatchLoad("<r enter='object1299.EnterA'/>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch("<r>1</r>", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(Joined(vecrecv[299].m_vec), "enter:r:0:1");
}

TEST(XmlDispatch, DeepestLevelsAreDispatched)
{
    // 64 levels in both the template and the document: every element is
    // reached, the deepest at depth 63, and nothing is written past a table.
    std::string strTemplate, strDocument;
    for (int i = 0; i < 64; i++)
    {
        strTemplate += "<e" + std::to_string(i) + " enter='this.EnterA'>";
        strDocument += "<e" + std::to_string(i) + ">";
    }
    for (int i = 63; i >= 0; i--)
    {
        strTemplate += "</e" + std::to_string(i) + ">";
        strDocument += "</e" + std::to_string(i) + ">";
    }
    CXmlRecv recv;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad(strTemplate.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(strDocument.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(recv.m_vec.size(), 64u);
    // The innermost element is empty, so nothing follows the last colon.
    EXPECT_EQ(recv.m_vec.back(), "enter:e63:63:");
    // Walks started from a cursor pushed deep still stay within the node stack.
    for (int i = 0; i < 62; i++)
    {
        ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    }
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
    LogCapture logcapture(1);
    EXPECT_EQ(osxml.Dispatch(nullptr), OS_STS_OVERFLOW);
    EXPECT_TRUE(logcapture.Contains("xml>>> pod.m_lCurrentNode is in trouble...63"));
}

TEST(XmlDispatch, TaskHeaderIsChecked)
{
    LogCapture logcapture(1);
    CXmlRecv recv;
    COsXml osxml;
    ASSERT_EQ(osxml.DispatchAddObject("this", "CXmlRecv", &recv), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.DispatchLoad("<task enter='this.EnterA'/>"), OS_STS_SUCCESS);
    std::string str = COsXmlTask::ReplyBusy();
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(str.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(logcapture.Count("INVALID"), 0u);
    // A wrong length is logged, and the document is dispatched all the same.
    str.replace(13, 20, "00000000000000000100");
    EXPECT_EQ(osxml.DocumentLoadAndDispatch(str.c_str(), nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("***INVALID XML TASK - 'bytes' does not match length 155"));
    EXPECT_EQ(recv.m_vec.size(), 2u);
    EXPECT_EQ(osxml.TaskAttributeGet("bytes", 1), 100);
    EXPECT_EQ(osxml.TaskAttributeGet("id", 1), -1);
    EXPECT_EQ(osxml.TaskAttributeGet("id", 99), -1);
    // Twenty nines do not fit in 64 bits either; the result is clamped, not wrapped.
    ASSERT_EQ(osxml.DocumentLoad("<task bytes='99999999999999999999' id='1'/>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.TaskAttributeGet("bytes", 1), INT32_MAX);
}

TEST(XmlSave, IndentedAndCompact)
{
    TempDir tempdir;
    const char *szDocument = "<r x='1'><a>1</a><b><c/></b><d><![CDATA[<q>]]></d></r>";
    struct Case
    {
        bool blCompact;
        const char *szExpected;
    };
    // Lines end in "\r\n" and each level is one tab, with no line end after the last tag. An
    // element with text but no children stays on one line, so no blanks get into its value. <c/>
    // is written out as a start and an end tag.
    const Case acase[] = {
        {false, "<r x='1'>\r\n\t<a>1</a>\r\n\t<b>\r\n\t\t<c></c>\r\n\t</b>\r\n\t<d><![CDATA[<q>]]></d>\r\n</r>"},
        {true, "<r x='1'><a>1</a><b><c></c></b><d><![CDATA[<q>]]></d></r>"},
    };
    for (const Case &c : acase)
    {
        COsXml osxml;
        std::string strFile = tempdir.File(c.blCompact ? "compact.xml" : "indented.xml");
        osxml.Save(strFile.c_str(), c.blCompact, szDocument, (int32_t)strlen(szDocument));
        EXPECT_EQ(ReadWholeFile(strFile), c.szExpected);
        // The text given was loaded for the save only.
        EXPECT_EQ(osxml.GetState(), 1);
        // The saved file reads back to the same tree.
        COsXml osxmlBack, osxmlOriginal;
        ASSERT_EQ(osxmlBack.DocumentLoad(ReadWholeFile(strFile).c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(osxmlOriginal.DocumentLoad(szDocument), OS_STS_SUCCESS);
        std::vector<std::string> vecBack, vecOriginal;
        Walk(osxmlBack, vecBack);
        Walk(osxmlOriginal, vecOriginal);
        // Walk ignores text, so the line breaks and tabs added by the indented form do not count
        // as a difference.
        EXPECT_EQ(vecBack, vecOriginal);
    }
    // Without a text the loaded document is saved; a lone element gets its text.
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<only>1</only>"), OS_STS_SUCCESS);
    osxml.Save(tempdir.File("only.xml").c_str(), false, nullptr, 0);
    EXPECT_EQ(ReadWholeFile(tempdir.File("only.xml")), "<only>1</only>");
    // The state is 2 with a document loaded and 1 without, as checked above. Saving a loaded
    // document leaves it loaded.
    EXPECT_EQ(osxml.GetState(), 2);
    // Deep documents are saved whole.
    std::string strDeep;
    for (int i = 0; i < 64; i++)
    {
        strDeep += "<e>";
    }
    strDeep += "x";
    for (int i = 0; i < 64; i++)
    {
        strDeep += "</e>";
    }
    // The compact form adds nothing, so the file must equal the input byte for byte, with all 64
    // levels and the innermost "x".
    osxml.Save(tempdir.File("deep.xml").c_str(), true, strDeep.c_str(), (int32_t)strDeep.size());
    EXPECT_EQ(ReadWholeFile(tempdir.File("deep.xml")), strDeep);
    // A link at the name is replaced by the document, never written
    // through, and nothing but the document is left beside it.
    TempDir tempdirOutside;
    const std::string strVictim = tempdirOutside.File("victim.xml");
    {
        std::ofstream(strVictim) << "<keep/>";
    }
    const std::string strLinked = tempdir.File("linked.xml");
    ASSERT_EQ(0, symlink(strVictim.c_str(), strLinked.c_str()));
    osxml.Save(strLinked.c_str(), true, "<new>1</new>", 12);
    EXPECT_EQ(ReadWholeFile(strVictim), "<keep/>");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(0, lstat(strLinked.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadWholeFile(strLinked), "<new>1</new>");
}

namespace
{
// Copies the packed bytes into a vector and frees the buffer, which belongs to the caller. The
// length starts at 99 so that a call that forgot to set it would show.
std::vector<uint8_t> Packed(const char *a_szDocument, const char *a_szDictionary)
{
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 99;
    EXPECT_TRUE(COsXml::Pack(&pu8, &u64, a_szDocument, a_szDictionary));
    std::vector<uint8_t> vec(pu8, pu8 + u64);
    OsMemFree(pu8, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    return vec;
}

// On failure a buffer may already have been handed out and must still be freed. a_lDepth indents
// the result by that many tabs.
std::string Unpacked(const std::vector<uint8_t> &a_vec, const char *a_szDictionary, int32_t a_lDepth = 0)
{
    char *sz = nullptr;
    if (!COsXml::Unpack(&sz, a_vec.data(), a_vec.size(), a_szDictionary, a_lDepth))
    {
        if (sz)
        {
            OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
        return "<failed>";
    }
    std::string str = sz;
    OsMemFree(sz, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    return str;
}
} // namespace

TEST(XmlPack, TokensAndRoundTrip)
{
    struct Case
    {
        const char *szDocument;
        std::vector<uint8_t> vecPacked;
        const char *szUnpacked;
    };
    // A text that reads as a number is packed as one, in as few bytes as it needs, low byte first:
    // 300 becomes 0x2c and 1, that is 44 + 256. The round trip is therefore not exact. "007"
    // returns as 7, 3000000000 is cut to the 32-bit maximum, and other text returns inside a CDATA
    // section, hence the separate column for the unpacked form.
    const Case acase[] = {
        {"<a><b>5</b><c>x</c></a>", {0, 'a', 0, 2, 'b', 0, 7, 5, 2, 'c', 0, 5, 'x', 0, 4}, "<a>\n\t<b>5</b>\n\t<c><![CDATA[x]]></c>\n</a>"},
        {"<a><n>-1</n></a>", {0, 'a', 0, 2, 'n', 0, 11, 255, 4}, "<a>\n\t<n>-1</n>\n</a>"},
        {"<n>0</n>", {2, 'n', 0, 7, 0}, "<n>0</n>"},
        {"<n>007</n>", {2, 'n', 0, 7, 7}, "<n>7</n>"},
        {"<n>300</n>", {2, 'n', 0, 8, 0x2c, 1}, "<n>300</n>"},
        {"<n>70000</n>", {2, 'n', 0, 9, 0x70, 0x11, 1}, "<n>70000</n>"},
        {"<n>-70000</n>", {2, 'n', 0, 13, 0x90, 0xee, 0xfe}, "<n>-70000</n>"},
        {"<n>3000000000</n>", {2, 'n', 0, 10, 0xff, 0xff, 0xff, 0x7f}, "<n>2147483647</n>"},
        {"<n></n>", {2, 'n', 0, 5, 0}, "<n></n>"},
        {"<a><b><c>1</c></b></a>", {0, 'a', 0, 0, 'b', 0, 2, 'c', 0, 7, 1, 4, 4}, "<a>\n\t<b>\n\t\t<c>1</c>\n\t</b>\n</a>"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szDocument);
        std::vector<uint8_t> vec = Packed(c.szDocument, nullptr);
        EXPECT_EQ(vec, c.vecPacked);
        EXPECT_EQ(Unpacked(vec, nullptr), c.szUnpacked);
    }
}

TEST(XmlPack, Dictionary)
{
    // "x" at offset 0, "name" at the odd offset 3, "value" after it.
    const char szDictionary[] = "xy\0name\0value\0";
    std::vector<uint8_t> vec = Packed("<name>value</name>", szDictionary);
    // A reference is 16 bits, low byte first: the token in the lower four bits and the dictionary
    // offset in the upper twelve. "xy" and its terminator fill offsets 0 to 2, so "name" is at 3
    // and "value" at 8. Both name and text are replaced, leaving four bytes in all.
    const std::vector<uint8_t> vecExpected = {(uint8_t)((3 << 4) | 3), 0, (uint8_t)((8 << 4) | 6), 0};
    EXPECT_EQ(vec, vecExpected);
    EXPECT_EQ(Unpacked(vec, szDictionary), "<name>value</name>");
    EXPECT_EQ(Unpacked(vec, szDictionary, 2), "\t\t<name>value</name>");
}

TEST(XmlPack, MalformedStreamsAreRefused)
{
    LogCapture logcapture(1);
    EXPECT_EQ(Unpacked({4}, nullptr), "<failed>");
    EXPECT_TRUE(logcapture.Contains("OS_XML_PACKTOKEN_TAG_END underflow..."));
    EXPECT_EQ(Unpacked({15}, nullptr), "<failed>");
    // The name has no terminator before the data ends. In the next stream a number of four bytes
    // is announced, as in the 3000000000 case, and only one follows.
    EXPECT_EQ(Unpacked({2, 'a'}, nullptr), "<failed>");
    EXPECT_EQ(Unpacked({2, 'a', 0, 10, 1}, nullptr), "<failed>");
    EXPECT_EQ(Unpacked({1, 0}, nullptr), "<failed>");
    // Nesting beyond ten levels and names of 64 characters are refused, not
    // written past the name table.
    std::vector<uint8_t> vecDeep;
    for (int i = 0; i < 11; i++)
    {
        vecDeep.insert(vecDeep.end(), {0, 'a', 0});
    }
    EXPECT_EQ(Unpacked(vecDeep, nullptr), "<failed>");
    std::vector<uint8_t> vecLong = {0};
    vecLong.insert(vecLong.end(), 64, 'n');
    vecLong.push_back(0);
    EXPECT_EQ(Unpacked(vecLong, nullptr), "<failed>");
    // Output beyond 64 KiB is refused.
    std::vector<uint8_t> vecBig = {0, 'a', 0};
    // Each leaf unpacks to 119 characters, 12 before the text and 7 after it, plus line break and
    // tab. A thousand of them make about 121000, well above the limit of 65536.
    for (int i = 0; i < 1000; i++)
    {
        vecBig.insert(vecBig.end(), {2, 'b', 0, 5});
        vecBig.insert(vecBig.end(), 100, 'x');
        vecBig.push_back(0);
    }
    EXPECT_EQ(Unpacked(vecBig, nullptr), "<failed>");
    // A text holding "]]>" keeps the sections apart.
    EXPECT_EQ(Unpacked({2, 'a', 0, 5, 'x', ']', ']', '>', 'y', 0}, nullptr), "<a><![CDATA[x]]]]><![CDATA[>y]]></a>");

    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    EXPECT_FALSE(COsXml::Pack(nullptr, &u64, "<a>1</a>", nullptr));
    EXPECT_TRUE(logcapture.Contains("null arg..."));
    // Pack returns false for a null argument but true for a document it cannot load. Callers must
    // check the pointer, which stays null, as it also does for a declaration without an element
    // and for a text of 2000 characters.
    EXPECT_TRUE(COsXml::Pack(&pu8, &u64, "<a><b>1</a>", nullptr));
    EXPECT_EQ(pu8, nullptr);
    EXPECT_EQ(u64, 0u);
    EXPECT_TRUE(logcapture.Contains("DocumentLoad failed..."));
    EXPECT_TRUE(COsXml::Pack(&pu8, &u64, "<?xml version='1.0'?>", nullptr));
    EXPECT_EQ(pu8, nullptr);
    std::string strLongText = "<a>" + std::string(2000, 'x') + "</a>";
    EXPECT_TRUE(COsXml::Pack(&pu8, &u64, strLongText.c_str(), nullptr));
    EXPECT_EQ(pu8, nullptr);
}

TEST(XmlPack, DictionaryReferencesPastTheEndAreRefused)
{
    LogCapture logcapture(1);
    // A heap dictionary of exactly 34 bytes, so that a read past it is caught
    // by the address checker; the last string ends at offset 32, the empty
    // string that ends the dictionary is at 33.
    const char szWords[] = "alpha\0beta\0gamma\0delta\0epsilon\0z\0";
    static_assert(sizeof(szWords) == 34);
    std::vector<char> vecHeap(szWords, szWords + sizeof(szWords));
    static const char s_szStatic[] = "aa\0bb\0";
    struct Case
    {
        const char *szDictionary;
        uint16_t u16Offset;
        const char *szName; // null: refused
    };
    // Offset 31 is the one-letter word "z" and 33 the empty string at the very end, both still
    // inside. 34 is the first byte outside and 4095 the largest offset twelve bits can express. An
    // offset may point into the middle of a word: 4 in the static dictionary gives "b". That one
    // has 7 bytes, so 7 is refused.
    const Case acase[] = {
        {vecHeap.data(), 31, "z"},
        {vecHeap.data(), 33, ""},
        {vecHeap.data(), 34, nullptr},
        {vecHeap.data(), 40, nullptr},
        {vecHeap.data(), 4095, nullptr},
        {s_szStatic, 4, "b"},
        {s_szStatic, 7, nullptr},
        {s_szStatic, 200, nullptr},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.u16Offset);
        // Builds a reference as Pack writes it. Offset 31 shifted by four is 0x1f0, so the first
        // byte holds 0xf0 with the token in its lower half and the second byte is 1.
        auto Word = [&](uint8_t a_u8Type) {
            const uint16_t u16 = (uint16_t)((c.u16Offset << 4) | a_u8Type);
            return std::vector<uint8_t>{(uint8_t)(u16 & 0xff), (uint8_t)(u16 >> 8)};
        };
        std::string strName = c.szName ? c.szName : "";
        std::vector<uint8_t> vecLeaf = Word(OS_XML_PACKTOKEN_LEAF_DICT);
        vecLeaf.insert(vecLeaf.end(), {7, 1});
        std::vector<uint8_t> vecTag = Word(OS_XML_PACKTOKEN_TAG_DICT);
        vecTag.push_back(4);
        std::vector<uint8_t> vecText = {2, 'v', 0};
        std::vector<uint8_t> vecWord = Word(OS_XML_PACKTOKEN_TEXT_DICT);
        vecText.insert(vecText.end(), vecWord.begin(), vecWord.end());
        // The same offset is tried as a leaf name, a tag name and a text, because each token has
        // to check it on its own. The leaf gets the number 1 as its value, and the tag is closed
        // at once.
        EXPECT_EQ(Unpacked(vecLeaf, c.szDictionary), c.szName ? "<" + strName + ">1</" + strName + ">" : "<failed>");
        EXPECT_EQ(Unpacked(vecTag, c.szDictionary), c.szName ? "<" + strName + ">\n</" + strName + ">" : "<failed>");
        EXPECT_EQ(Unpacked(vecText, c.szDictionary), c.szName ? "<v>" + strName + "</v>" : "<failed>");
    }
    EXPECT_TRUE(logcapture.Contains("dictionary reference past its end"));
}
