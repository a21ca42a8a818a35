#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"
#include "testutil.h"

namespace
{
std::string Header(const char *a_szBytes, const char *a_szId, const char *a_szReply)
{
    return std::string("<task bytes='") + a_szBytes + "' id='" + a_szId + "' reply='" + a_szReply + "'>\n";
}

std::string Digits(long a_l)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%020ld", a_l);
    return sz;
}

// The text of the first element of that name, as the platform's parser gives it.
std::string ParsedText(const std::string &a_strDocument, const char *a_szElement, int32_t *a_plTags = nullptr)
{
    COsXml osxml;
    if (osxml.DocumentLoad(a_strDocument.c_str()) != OS_STS_SUCCESS)
    {
        return "<unparsed>";
    }
    std::string strText = "<missing>";
    int32_t lTags = 0;
    std::function<void()> Walk = [&]() {
        do
        {
            lTags++;
            char szName[64];
            osxml.NodeGetName(szName, sizeof(szName));
            if (!strcmp(szName, a_szElement) && strText == "<missing>")
            {
                static char s_szData[65536];
                if (osxml.NodeGetData(s_szData, sizeof(s_szData), false) == OS_STS_SUCCESS)
                {
                    strText = s_szData;
                }
            }
            if (osxml.NodePush() == OS_STS_SUCCESS)
            {
                if (osxml.NodeFirstChild() == OS_STS_SUCCESS)
                {
                    Walk();
                }
                osxml.NodePop();
            }
        } while (osxml.NodeNextSibling() == OS_STS_SUCCESS);
    };
    Walk();
    if (a_plTags)
    {
        *a_plTags = lTags;
    }
    return strText;
}

// What a standard XML reader makes of an element's text; false (the test
// failed) when xmllint is missing.
bool XmllintText(const std::string &a_strDocument, const char *a_szElement, std::string *a_pstrText)
{
    if (!NeedTool("xmllint", "libxml2-utils"))
    {
        return false;
    }
    TempDir tempdir;
    std::string strFile = tempdir.File("doc.xml");
    FILE *pfile = fopen(strFile.c_str(), "wb");
    fwrite(a_strDocument.data(), 1, a_strDocument.size(), pfile);
    fclose(pfile);
    std::string strCommand = std::string("xmllint --noout --xpath 'string(//") + a_szElement + ")' " + strFile + " 2>&1";
    // Its status is not the point (an empty text is one of the answers): only
    // a run that hangs is tried again.
    RunTool(strCommand, a_pstrText, kRunToolLimitS, 255);
    return true;
}
} // namespace

TEST(XmlTask, WorkedExampleIsByteExact)
{
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(0, 0, nullptr);
    osxmltask.TagOpen("scanbegin", 1);
    osxmltask.TagAdd("imagebuffercount", "6");
    osxmltask.TagClose("scanbegin");
    osxmltask.TaskEnd();
    osxmltask.SetTaskId(7);
    const std::string strExpected = Header(Digits(167).c_str(), Digits(7).c_str(), Digits(0).c_str()) +
                                    "\t<scanbegin>\n\t\t<imagebuffercount>6</imagebuffercount>\n\t</scanbegin>\n</task>\n";
    ASSERT_EQ(strExpected.size(), 167u);
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strExpected);
    EXPECT_EQ(osxmltask.GetLength(), 167u);
    EXPECT_FALSE(osxmltask.GetFailed());

    // The header: 91 characters, fields at 13, 39 and 68.
    const char *sz = osxmltask.GetBuffer();
    EXPECT_EQ(strchr(sz, '\n') - sz + 1, OS_XMLTASK_HEADER_LENGTH);
    EXPECT_EQ(std::string(sz + OS_XMLTASK_BYTES_OFFSET, 20), Digits(167));
    EXPECT_EQ(std::string(sz + OS_XMLTASK_ID_OFFSET, 20), Digits(7));
    EXPECT_EQ(std::string(sz + OS_XMLTASK_REPLY_OFFSET, 20), Digits(0));

    // The numeric form writes the same document.
    osxmltask.TaskBegin(7, 0, nullptr);
    osxmltask.TagOpen("scanbegin", 1);
    osxmltask.TagAdd("imagebuffercount", 6);
    osxmltask.TagClose("scanbegin");
    osxmltask.TaskEnd();
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strExpected);

    // The receiver's check agrees.
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(strExpected.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.TaskAttributeGet("bytes", 1), 167);
    EXPECT_EQ(osxml.TaskAttributeGet("id", 2), 7);
    EXPECT_EQ(osxml.TaskAttributeGet("reply", 3), 0);
}

TEST(XmlTask, BytesIsTheRealLength)
{
    COsXmlTask osxmltask("", 100000);
    osxmltask.TaskBegin(12, 34, "success");
    osxmltask.TaskEnd();
    // One more than the canned reply, which has no final line break.
    EXPECT_EQ(osxmltask.GetLength(), 159u);

    osxmltask.TaskBegin(1, 0, nullptr);
    osxmltask.TaskEnd();
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), Header(Digits(99).c_str(), Digits(1).c_str(), Digits(0).c_str()) + "</task>\n");

    osxmltask.TaskBegin(3, 0, nullptr);
    osxmltask.TagOpen("a", 1);
    for (int i = 0; i < 500; i++)
    {
        osxmltask.TagAdd("v", i);
        osxmltask.TagAdd("w", 1.5);
        osxmltask.TagAdd("p", (const void *)0x1234);
    }
    osxmltask.TagOpen("b", 2);
    osxmltask.TagAdd("u", 4000000000u);
    osxmltask.TagAdd("l", -5L);
    osxmltask.TagAdd("ll", 18000000000000000000ull);
    osxmltask.TagClose("b");
    osxmltask.TagClose("a");
    osxmltask.TaskEnd();
    EXPECT_FALSE(osxmltask.GetFailed());
    const char *sz = osxmltask.GetBuffer();
    EXPECT_EQ(std::string(sz + 13, 20), Digits((long)strlen(sz)));
    EXPECT_EQ(osxmltask.GetLength(), strlen(sz));
    EXPECT_NE(strstr(sz, "\t\t<p>0000000000001234</p>\n"), nullptr);
    EXPECT_NE(strstr(sz, "\t\t<w>1.500000</w>\n"), nullptr);
    EXPECT_NE(strstr(sz, "\t\t\t<u>4000000000</u>\n\t\t\t<l>-5</l>\n\t\t\t<ll>18000000000000000000</ll>\n\t\t</b>\n\t</a>\n</task>\n"), nullptr);
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(sz), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.TaskAttributeGet("bytes", 1), (int32_t)strlen(sz));
}

TEST(XmlTask, CannedReplies)
{
    struct Case
    {
        const char *szReply;
        const char *szStatus;
        size_t uBytes;
    };
    const Case acase[] = {
        {COsXmlTask::ReplySuccess(), "success", 158},       {COsXmlTask::ReplyFail(), "fail", 155},
        {COsXmlTask::ReplyBusy(), "busy", 155},             {COsXmlTask::ReplyDisconnected(), "disconnected", 163},
        {COsXmlTask::ReplyNotAvailable(), "notavailable", 163}, {COsXmlTask::ReplyNotOwner(), "notowner", 159},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szStatus);
        std::string strExpected = Header(Digits((long)c.uBytes).c_str(), Digits(0).c_str(), Digits(0).c_str()) + "\t<reportstatus>\n\t\t<status>" +
                                  c.szStatus + "</status>\n\t</reportstatus>\n</task>";
        EXPECT_EQ(std::string(c.szReply), strExpected);
        EXPECT_EQ(strlen(c.szReply), c.uBytes);
        EXPECT_EQ(ParsedText(c.szReply, "status"), c.szStatus);
    }
    EXPECT_EQ(std::string(COsXmlTask::ReplyBusy()),
              "<task bytes='00000000000000000155' id='00000000000000000000' reply='00000000000000000000'>\n\t<reportstatus>\n\t\t<status>busy</status>\n\t</"
              "reportstatus>\n</task>");
}

TEST(XmlTask, RefusalsWriteNothingAndSetTheFailedFlag)
{
    LogCapture logcapture(1);
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(1, 0, nullptr);
    const std::string strHeader = osxmltask.GetBuffer();

    osxmltask.TagOpen("a", 2);
    EXPECT_TRUE(logcapture.Contains("xmltask>>> depth error...2, must be 1"));
    EXPECT_TRUE(osxmltask.GetFailed(true));
    EXPECT_FALSE(osxmltask.GetFailed());

    osxmltask.TagAdd("v", "1");
    EXPECT_TRUE(logcapture.Contains("xmltask>>> out of order..."));
    EXPECT_TRUE(osxmltask.GetFailed(true));
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strHeader);

    // Inline, the element goes right after the text so far, without indentation.
    osxmltask.TagAdd("v", "1", true);
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strHeader + "<v>1</v>\n");

    osxmltask.TagClose("x");
    EXPECT_TRUE(logcapture.Contains("xmltask>>> out of order..."));
    osxmltask.TagOpen(nullptr, 1);
    EXPECT_TRUE(logcapture.Contains("xmltask>>> a_pszName is null..."));
    osxmltask.TagAdd("v", (const char *)nullptr);
    EXPECT_TRUE(logcapture.Contains("xmltask>>> a_pszName or a_pszValue is null..."));
    osxmltask.SetTaskId(-3);
    EXPECT_TRUE(logcapture.Contains("xmltask>>> a_nTaskId is negative..."));
    osxmltask.SetReplyId(-3);
    EXPECT_TRUE(logcapture.Contains("xmltask>>> a_nReplyId is negative..."));
    // Names that would break the markup are refused.
    osxmltask.TagOpen("a b", 1);
    osxmltask.TagOpen("a>", 1);
    osxmltask.TagOpen("", 1);
    EXPECT_EQ(logcapture.Count("xmltask>>> bad name or depth..."), 3u);
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strHeader + "<v>1</v>\n");

    // Ending with an element open is refused and leaves the placeholder.
    osxmltask.TaskBegin(1, 0, nullptr);
    osxmltask.TagOpen("a", 1);
    osxmltask.TaskEnd();
    EXPECT_TRUE(osxmltask.GetFailed());
    EXPECT_EQ(std::string(osxmltask.GetBuffer() + 13, 20), "@2222222222222222222");
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strHeader + "\t<a>\n");

    // Beginning again clears the flag; outside a document element calls are refused.
    osxmltask.TaskBegin(1, 0, nullptr);
    EXPECT_FALSE(osxmltask.GetFailed());
    osxmltask.TaskEnd();
    logcapture.Clear();
    osxmltask.TagOpen("a", 1);
    osxmltask.TagAddRaw("x", 0, 0);
    osxmltask.TaskEnd();
    EXPECT_EQ(logcapture.Count("xmltask>>> out of order..."), 3u);
}

TEST(XmlTask, PlaceholdersUntilWritten)
{
    LogCapture logcapture(1);
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(-1, 0, nullptr);
    osxmltask.TaskEnd(true);
    const std::string str = osxmltask.GetBuffer();
    EXPECT_EQ(str, "<task bytes='@2222222222222222222' id='@1111111111111111111' reply='00000000000000000000'>\n</task>\n");
    // A receiver reports that the fields hold no digits.
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(str.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.TaskAttributeGet("id", 2), -1);
    EXPECT_TRUE(logcapture.Contains("***INVALID XML TASK - 'id' must contain only digits (0)"));
    EXPECT_EQ(osxml.TaskAttributeGet("reply", 2), -1);
    EXPECT_TRUE(logcapture.Contains("***INVALID XML TASK - 'reply' attrib missing, invalid or not element 2"));
    osxmltask.SetBytes();
    EXPECT_EQ(std::string(osxmltask.GetBuffer() + 13, 20), Digits(99));
}

TEST(XmlTask, ValuesCannotChangeTheStructure)
{
    struct Case
    {
        const char *szValue;
        bool blAuto;
        const char *szWritten;   // what stands between the tags
        const char *szPlatform;  // what the platform's reader gives back
    };
    const Case acase[] = {
        {"plain", false, "plain", "plain"},
        {"a>b", false, "a>b", "a>b"},
        {"a&b", false, "<![CDATA[a&b]]>", "a&b"},
        {"</v></a><x>", false, "<![CDATA[</v></a><x>]]>", "</v></a><x>"},
        {"a<b", true, "<![CDATA[a<b]]>", "a<b"},
        {"a>b", true, "<![CDATA[a>b]]>", "a>b"},
        {"a&b", true, "<![CDATA[a&b]]>", "a&b"},
        // Sections side by side are joined again, by the platform's reader as by a standard one.
        {"x]]>y", false, "<![CDATA[x]]]]><![CDATA[>y]]>", "x]]>y"},
        {"<x>]]></v><y>", false, "<![CDATA[<x>]]]]><![CDATA[></v><y>]]>", "<x>]]></v><y>"},
        {"]]>]]>", true, "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>", "]]>]]>"},
    };
    COsXmlTask osxmltask(nullptr, 0);
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szValue);
        osxmltask.TaskBegin(1, 0, nullptr);
        osxmltask.TagOpen("a", 1);
        if (c.blAuto)
        {
            osxmltask.TagAddAuto("v", c.szValue);
        }
        else
        {
            osxmltask.TagAdd("v", c.szValue);
        }
        osxmltask.TagAdd("w", "after");
        osxmltask.TagClose("a");
        osxmltask.TaskEnd();
        const std::string str = osxmltask.GetBuffer();
        EXPECT_NE(str.find(std::string("\t\t<v>") + c.szWritten + "</v>\n\t\t<w>after</w>\n"), std::string::npos) << str;
        int32_t lTags = 0;
        EXPECT_EQ(ParsedText(str, "v", &lTags), c.szPlatform);
        EXPECT_EQ(lTags, 4);
        EXPECT_EQ(ParsedText(str, "w"), "after");
        std::string strStandard;
        if (XmllintText(str, "v", &strStandard))
        {
            EXPECT_EQ(strStandard, std::string(c.szValue) + "\n");
        }
    }
    // The CDATA form splits too.
    osxmltask.TaskBegin(1, 0, nullptr);
    osxmltask.TagOpen("a", 1);
    osxmltask.TagAddCdata("v", "1]]>2");
    osxmltask.TagClose("a");
    osxmltask.TaskEnd();
    EXPECT_NE(strstr(osxmltask.GetBuffer(), "<v><![CDATA[1]]]]><![CDATA[>2]]></v>"), nullptr);
}

TEST(XmlTask, RawTextFragmentsAndLoadedTasks)
{
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(1, 0, nullptr);
    // One leading LF is dropped; a final TAB is stepped over.
    osxmltask.TagAddRaw("\n\t<a>1</a>\n\t", 0, 0);
    EXPECT_EQ(std::string(osxmltask.GetBuffer() + 91), "\t<a>1</a>\n");
    EXPECT_EQ(osxmltask.GetLength(), 91u + 10u);
    osxmltask.TagAddRaw("<b>2</b>\n<c>3</c>\n", 18, 2);
    EXPECT_EQ(std::string(osxmltask.GetBuffer() + 91), "\t<a>1</a>\n\t\t<b>2</b>\n\t\t<c>3</c>\n");
    osxmltask.TagAddRaw("<d>4</d>\n", 0, 2);
    osxmltask.TaskEnd();
    EXPECT_EQ(std::string(osxmltask.GetBuffer() + 91), "\t<a>1</a>\n\t\t<b>2</b>\n\t\t<c>3</c>\n</task>\n");

    osxmltask.FragmentBegin("reportimage", 1);
    osxmltask.TagAdd("imagewidth", 10200);
    osxmltask.FragmentEnd("reportimage");
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), "\t<reportimage>\n\t\t<imagewidth>10200</imagewidth>\n\t</reportimage>\n");
    EXPECT_FALSE(osxmltask.GetFailed());
    // A fragment holds no header fields to write.
    {
        LogCapture logcapture(1);
        osxmltask.SetTaskId(3);
        EXPECT_TRUE(osxmltask.GetFailed(true));
        EXPECT_EQ(std::string(osxmltask.GetBuffer()), "\t<reportimage>\n\t\t<imagewidth>10200</imagewidth>\n\t</reportimage>\n");
        osxmltask.FragmentEnd(nullptr);
        EXPECT_TRUE(osxmltask.GetFailed(true));
    }

    // A loaded task: only the fields are written.
    std::string strBusy = COsXmlTask::ReplyBusy();
    ASSERT_EQ(osxmltask.TaskLoad(strBusy.c_str()), OS_STS_SUCCESS);
    osxmltask.SetTaskId(42);
    osxmltask.SetReplyId(9);
    std::string strExpected = strBusy;
    strExpected.replace(39, 20, Digits(42));
    strExpected.replace(68, 20, Digits(9));
    EXPECT_EQ(std::string(osxmltask.GetBuffer()), strExpected);
    EXPECT_EQ(osxmltask.GetLength(), strBusy.size());
    EXPECT_EQ(COsXmlTask::GetTaskId(osxmltask.GetBuffer()), 42);
}

TEST(XmlTask, MakeReplyAndStampReply)
{
    LogCapture logcapture(1);
    COsXmlTask osxmltaskRequest(nullptr, 0);
    osxmltaskRequest.TaskBegin(5, 0, nullptr);
    osxmltaskRequest.TagOpen("scanbegin", 1);
    osxmltaskRequest.TagClose("scanbegin");
    osxmltaskRequest.TaskEnd();
    const std::string strRequest = osxmltaskRequest.GetBuffer();

    EXPECT_STREQ(COsXmlTask::MakeReply(strRequest.c_str(), "", nullptr, nullptr), COsXmlTask::ReplyFail());
    EXPECT_TRUE(logcapture.Contains("Lexicon call returned NULL"));
    EXPECT_STREQ(COsXmlTask::MakeReply(strRequest.c_str(), "no markup", nullptr, nullptr), "no markup");

    COsXmlTask osxmltask(nullptr, 0);
    int32_t i32Counter = 10;
    const std::string strReply = COsXmlTask::MakeReply(strRequest.c_str(), COsXmlTask::ReplySuccess(), &osxmltask, &i32Counter);
    EXPECT_EQ(i32Counter, 11);
    EXPECT_EQ(strReply, Header(Digits(159).c_str(), Digits(11).c_str(), Digits(5).c_str()) +
                            "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n");

    // Stamping a writable reply in place.
    std::string strBusy = COsXmlTask::ReplyBusy();
    COsXmlTask::StampReply(strRequest.c_str(), strBusy.data(), &i32Counter);
    EXPECT_EQ(i32Counter, 12);
    EXPECT_EQ(strBusy.substr(0, 91), Header(Digits(155).c_str(), Digits(12).c_str(), Digits(5).c_str()));
    EXPECT_EQ(strBusy.substr(91), std::string(COsXmlTask::ReplyBusy() + 91));
    // A text without the header's layout is left alone.
    char szShort[] = "<task bytes='1'>";
    COsXmlTask::StampReply(strRequest.c_str(), szShort, &i32Counter);
    EXPECT_STREQ(szShort, "<task bytes='1'>");
    EXPECT_EQ(i32Counter, 12);

    EXPECT_EQ(COsXmlTask::GetTaskId(strRequest.c_str()), 5);
    EXPECT_EQ(COsXmlTask::GetTaskId(" \n<task id='00000000000000000077'>"), 77);
    EXPECT_EQ(COsXmlTask::GetTaskId("<reply id='00000000000000000077'>"), 0);
    EXPECT_TRUE(logcapture.Contains("a_szTask does not start with: <task"));
    EXPECT_EQ(COsXmlTask::GetTaskId("<task id='12'>"), 12);
    EXPECT_TRUE(logcapture.Contains("a_szTask does not have a valid id="));
}

TEST(XmlTask, OverflowIsRefusedWithinTheBuffer)
{
    LogCapture logcapture(1);
    COsXmlTask osxmltask(nullptr, 1000);
    osxmltask.TaskBegin(1, 0, nullptr);
    osxmltask.TagOpen("a", 1);
    std::string strValue(1000, 'x');
    int i = 0;
    while (!osxmltask.GetFailed() && i < 1000)
    {
        osxmltask.TagAdd("v", strValue.c_str());
        i++;
    }
    EXPECT_TRUE(logcapture.Contains("xmltask>>> overflow..."));
    EXPECT_LT(osxmltask.GetLength(), (uint64_t)OS_XMLTASK_MINSIZE);
    EXPECT_EQ(strlen(osxmltask.GetBuffer()), osxmltask.GetLength());
    // The document still closes when there is room.
    osxmltask.TagClose("a");
    osxmltask.TaskEnd();
    const char *sz = osxmltask.GetBuffer();
    EXPECT_EQ(std::string(sz + 13, 20), Digits((long)strlen(sz)));
}

void NamedBuilders();

TEST(XmlTask, NamedBuildersGiveEachThreadItsOwnBuffer)
{
    // Named buffers are per-thread blocks of the memory manager.
    COsMem *posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    {
        COsXmlTask osxmltaskColon("xml:task", 0);
        osxmltaskColon.TaskBegin(1, 0, nullptr);
        EXPECT_TRUE(osxmltaskColon.GetFailed());
        EXPECT_EQ(osxmltaskColon.GetBuffer(), nullptr);
    }
    NamedBuilders();
    // The builder's destruction released every thread's block of its name.
    OsMemCounters osmemcounters = {};
    ASSERT_EQ(posmem->OsMemGetCounters(&osmemcounters), OS_STS_SUCCESS);
    EXPECT_EQ(osmemcounters.i32CC, 0);
    delete posmem;
}

void NamedBuilders()
{
    COsXmlTask osxmltask("xmltasktest", 0);
    osxmltask.FragmentBegin("main", 0);
    osxmltask.FragmentEnd("main");
    char *pchMain = osxmltask.GetBuffer();
    std::string strOther;
    char *pchOther = nullptr;
    std::thread thread([&]() {
        EXPECT_STREQ(osxmltask.GetBuffer(), "");
        osxmltask.FragmentBegin("other", 0);
        osxmltask.FragmentEnd("other");
        pchOther = osxmltask.GetBuffer();
        strOther = pchOther;
    });
    thread.join();
    EXPECT_NE(pchMain, pchOther);
    EXPECT_EQ(strOther, "<other>\n</other>\n");
    EXPECT_STREQ(osxmltask.GetBuffer(), "<main>\n</main>\n");
    EXPECT_EQ(osxmltask.GetBuffer(), pchMain);
}
