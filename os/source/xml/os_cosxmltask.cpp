// Task documents: the builder of requests, fragments and replies.
#include "os_cosxmltask.h"

#include <cstdio>
#include <cstring>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_cosxml.h"

namespace
{
const char s_szThisFile[] = "os/source/xml/os_cosxmltask";
// Three fields of 20 characters start at 13, 39 and 68. Their width is fixed so that numbers can
// be written over them later without moving any text. SetField and StampReply depend on this
// layout.
const char s_szHeader[] = "<task bytes='@2222222222222222222' id='@1111111111111111111' reply='00000000000000000000'>\n";
static_assert(sizeof(s_szHeader) - 1 == OS_XMLTASK_HEADER_LENGTH, "the task header is 91 characters");
const char s_szTaskEnd[] = "</task>\n";
// Ten TABs; TagAddRaw caps its depth at 10 so that it does not read past them.
const char s_szTabs[] = "\t\t\t\t\t\t\t\t\t\t";
const char s_szCdataOpen[] = "<![CDATA[";
const char s_szCdataClose[] = "]]>";

// Builds a complete reply at compile time. The text without the status has 151 characters, so
// "success" gives 158 and "fail" 155. A new status needs its own length in the bytes text, in 20
// digits, and in the assertion, which checks the size of the text but not the digits inside it.
#define OS_XMLTASK_REPLY(status, bytes)                                                                                             \
    "<task bytes='" bytes "' id='00000000000000000000' reply='00000000000000000000'>\n\t<reportstatus>\n\t\t<status>" status \
    "</status>\n\t</reportstatus>\n</task>"
const char s_szReplySuccess[] = OS_XMLTASK_REPLY("success", "00000000000000000158");
const char s_szReplyFail[] = OS_XMLTASK_REPLY("fail", "00000000000000000155");
const char s_szReplyBusy[] = OS_XMLTASK_REPLY("busy", "00000000000000000155");
const char s_szReplyDisconnected[] = OS_XMLTASK_REPLY("disconnected", "00000000000000000163");
const char s_szReplyNotAvailable[] = OS_XMLTASK_REPLY("notavailable", "00000000000000000163");
const char s_szReplyNotOwner[] = OS_XMLTASK_REPLY("notowner", "00000000000000000159");
static_assert(sizeof(s_szReplySuccess) - 1 == 158 && sizeof(s_szReplyFail) - 1 == 155 && sizeof(s_szReplyBusy) - 1 == 155 &&
                  sizeof(s_szReplyDisconnected) - 1 == 163 && sizeof(s_szReplyNotAvailable) - 1 == 163 && sizeof(s_szReplyNotOwner) - 1 == 159,
              "the canned replies carry their own length");

// Replies through different builders still get distinct ids.
OsSpinLock s_u64ReplyLock = 0;

// Text is measured first and written only when it fits, so a refused call
// writes nothing.
struct XmlTaskOut
{
    // The builder's buffer; touched only while blWrite is set.
    char *pch;
    uint64_t u64Position;
    // False in the measuring pass, when Put only moves the position on.
    bool blWrite;

    void Put(const char *a_sz, uint64_t a_u64)
    {
        if (blWrite && a_u64)
        {
            memcpy(pch + u64Position, a_sz, (size_t)a_u64);
        }
        // Advances in both passes, which is how the measuring pass learns the size.
        u64Position += a_u64;
    }
    void Put(const char *a_sz) { Put(a_sz, strlen(a_sz)); }
    void Tabs(int32_t a_i32Count)
    {
        for (int32_t i = 0; i < a_i32Count; i++)
        {
            Put("\t", 1);
        }
    }
    // A CDATA section; a "]]>" in the value ends one section and starts the
    // next, so that the value can never end the section early.
    void Cdata(const char *a_szValue)
    {
        Put(s_szCdataOpen);
        const char *p = a_szValue;
        for (const char *pEnd = strstr(p, s_szCdataClose); pEnd; pEnd = strstr(p, s_szCdataClose))
        {
            // Keeps the two brackets in this section and leaves the '>' for the next. For "a]]>b"
            // the first section holds "a]]" and the second ">b", so a reader that joins them gets
            // the value back.
            Put(p, (uint64_t)(pEnd - p) + 2);
            Put("]]><![CDATA[");
            p = pEnd + 2;
        }
        Put(p);
        Put(s_szCdataClose);
    }
};

// Element names come from code; one that would break the markup is refused.
bool IsSafeName(const char *a_szName)
{
    // An empty name is refused too. The pointer itself must be checked by the caller beforehand.
    return a_szName[0] && !strpbrk(a_szName, "<>&'\"/= \t\r\n");
}
} // namespace

// The state of one builder: where the text ends, where its number fields lie and which elements
// are open. An unnamed builder owns its block, while a named one asks for the calling thread's
// block on every call. The position and depth live here and not in the block, so a document has to
// be built and read on one thread.
class COsXmlTaskImpl
{
public:
    COsXmlTaskImpl(const char *a_szName, uint32_t a_u32Size)
    {
        // Smaller requests are raised to the minimum size.
        m_u32Size = a_u32Size < OS_XMLTASK_MINSIZE + 1 ? OS_XMLTASK_MINSIZE : a_u32Size;
        if (a_szName && a_szName[0])
        {
            SStrNcpy(m_szName, sizeof(m_szName), a_szName, sizeof(m_szName) - 1);
        }
        else
        {
            // Only an unnamed builder allocates here; a named one gets its block when a method
            // first needs it.
            m_pchBuffer = (char *)OsMemAlloc(m_u32Size, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true, "COsXmlTask");
            if (!m_pchBuffer)
            {
                OSLOG(64, "OsMemAlloc failed");
                // A constructor cannot return a status, so the failure shows up through GetFailed.
                m_blFailed = true;
            }
        }
    }

    ~COsXmlTaskImpl()
    {
        if (m_pchBuffer)
        {
            OsMemFree(m_pchBuffer, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL, true);
        }
        // A named builder has no m_pchBuffer; its block is given back by name.
        if (m_szName[0])
        {
            OsMemThreadSafeRelease(m_szName, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL);
        }
    }

    char *GetXmlTaskBuffer()
    {
        // A named builder's buffer is the calling thread's block of that name,
        // made on its first use and kept with its content.
        char *pch = m_szName[0] ? (char *)OsMemThreadSafeAlloc(m_szName, m_u32Size, s_szThisFile, __LINE__, OS_MEMFLAG_NORMAL) : m_pchBuffer;
        if (!pch)
        {
            OSLOG(64, "GetXmlTaskBuffer failed...");
            m_blFailed = true;
        }
        return pch;
    }

    // Starts over with an empty text. The offsets drop to 0, which makes SetField refuse until a
    // header exists. The failure flag is cleared as well, so GetFailed must be asked before the
    // next document begins.
    void Reset(char *a_pch)
    {
        m_u64Position = 0;
        m_u64BytesOffset = 0;
        m_u64IdOffset = 0;
        m_u64ReplyOffset = 0;
        m_blInDocument = false;
        m_blElementOpen = false;
        m_i32Depth = 0;
        m_blFailed = false;
        // Clears the full size, so nothing of an earlier, longer document remains behind the new
        // one.
        memset(a_pch, 0, m_u32Size);
    }

    // The flag stays set until it is cleared or the builder is reset, so a caller can make a whole
    // series of calls and check once at the end.
    void Refuse(const char *a_szMessage)
    {
        OSLOG(64, "%s", a_szMessage);
        m_blFailed = true;
    }

    // Measures, checks and writes one piece of text at the position.
    template <class F>
    bool Emit(char *a_pch, F a_f)
    {
        // The first pass only counts. a_f runs twice and must put the same text both times, so it
        // must not change any state it reads.
        XmlTaskOut out = {a_pch, m_u64Position, false};
        a_f(out);
        // One more byte for the terminator: with a size of 100 the text may grow to 99 characters.
        if (out.u64Position + 1 > m_u32Size)
        {
            Refuse("xmltask>>> overflow...");
            return false;
        }
        // Back to the same start for the writing pass.
        out.u64Position = m_u64Position;
        out.blWrite = true;
        a_f(out);
        m_u64Position = out.u64Position;
        a_pch[m_u64Position] = 0;
        return true;
    }

    // Writes 20 digits into a field the text holds.
    void SetField(char *a_pch, uint64_t a_u64Offset, int32_t a_i32Value, const char *a_szNegative)
    {
        // A minus sign would take the place of a digit, so negative numbers are refused and the
        // field keeps its content.
        if (a_i32Value < 0)
        {
            Refuse(a_szNegative);
            return;
        }
        // A field the text does not hold is never written: offset 0 is the
        // text's start, and a short text would be written past its end.
        if (a_u64Offset == 0 || a_u64Offset + 20 > m_u64Position)
        {
            Refuse("xmltask>>> the text holds no such field...");
            return;
        }
        char szDigits[24];
        // 42 becomes eighteen zeros and "42". Only the 20 digits are copied, without the
        // terminator, so the quote behind the field survives.
        SStrPrintf(szDigits, sizeof(szDigits), "%020d", a_i32Value);
        memcpy(a_pch + a_u64Offset, szDigits, 20);
    }

    char *m_pchBuffer = nullptr;
    // Length of the text so far, and the index of its terminator.
    uint64_t m_u64Position = 0;
    // Start of the number field in the text; 0 means that the text has none. The same holds for
    // the two offsets below.
    uint64_t m_u64BytesOffset = 0;
    uint64_t m_u64IdOffset = 0;
    uint64_t m_u64ReplyOffset = 0;
    // True between a begin and its end; the methods that add elements refuse to work outside of
    // it.
    bool m_blInDocument = false;
    // Goes with the depth: true while the depth is above 0.
    bool m_blElementOpen = false;
    // Empty for a builder that owns its block.
    char m_szName[64] = "";
    uint32_t m_u32Size = OS_XMLTASK_MINSIZE;
    // Level of the innermost open element; 0 is directly inside the root.
    int32_t m_i32Depth = 0;
    bool m_blFailed = false;
};

// Leaves the calling method with the given result if the constructor got no memory, and otherwise
// declares p. A void method passes nothing.
#define XMLTASK_IMPL_CHECK(failure)                 \
    if (!m_posxmltaskimpl)                          \
    {                                               \
        OSLOG(64, "m_posxmltaskimpl is null...");   \
        return failure;                             \
    }                                               \
    COsXmlTaskImpl *p = m_posxmltaskimpl;           \
    (void)p

// Declares pch and needs the p of XMLTASK_IMPL_CHECK, so it comes second.
#define XMLTASK_BUFFER(failure)                     \
    char *pch = p->GetXmlTaskBuffer();              \
    if (!pch)                                       \
    {                                               \
        return failure;                             \
    }

COsXmlTask::COsXmlTask(const char *a_szName, uint32_t a_u32Size)
{
    m_posxmltaskimpl = OsMemNew(COsXmlTaskImpl, a_szName, a_u32Size);
}

COsXmlTask::~COsXmlTask()
{
    OsMemDelete(m_posxmltaskimpl);
}

void COsXmlTask::Reset()
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    p->Reset(pch);
}

// Starts a task document. A negative task id leaves the header's placeholder in place for a later
// SetTaskId. A reply id of 0 needs no writing, as the header already holds zeros, while a negative
// one is refused by SetField.
void COsXmlTask::TaskBegin(int32_t a_i32TaskId, int32_t a_i32ReplyId, const char *a_szStatus)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    p->Reset(pch);
    p->m_blInDocument = true;
    p->m_i32Depth = 0;
    // Copied without a terminator; Reset has just filled the buffer with zeros.
    memcpy(pch, s_szHeader, OS_XMLTASK_HEADER_LENGTH);
    p->m_u64BytesOffset = OS_XMLTASK_BYTES_OFFSET;
    p->m_u64IdOffset = OS_XMLTASK_ID_OFFSET;
    p->m_u64ReplyOffset = OS_XMLTASK_REPLY_OFFSET;
    // The offsets and the position must be set before the ids are written, because SetField
    // refuses a field that does not lie within the text.
    p->m_u64Position = OS_XMLTASK_HEADER_LENGTH;
    if (a_i32TaskId >= 0)
    {
        SetTaskId(a_i32TaskId);
    }
    if (a_i32ReplyId != 0)
    {
        SetReplyId(a_i32ReplyId);
    }
    if (a_szStatus && a_szStatus[0])
    {
        AddReportStatus(a_szStatus);
    }
}

// Starts a piece of a document under a root of its own, indented by a_i32Depth. It has no number
// fields, so SetTaskId, SetReplyId and SetBytes are refused for it.
void COsXmlTask::FragmentBegin(const char *a_szName, int32_t a_i32Depth)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    p->Reset(pch);
    if (!a_szName)
    {
        p->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    if (!IsSafeName(a_szName) || a_i32Depth < 0)
    {
        p->Refuse("xmltask>>> bad name or depth...");
        return;
    }
    if (!p->Emit(pch, [&](XmlTaskOut &out) {
            out.Tabs(a_i32Depth);
            out.Put("<");
            out.Put(a_szName);
            out.Put(">\n");
        }))
    {
        return;
    }
    // Set only after the opening line was written, so a refused begin makes the following calls
    // fail as well and no half document is built.
    p->m_blInDocument = true;
    p->m_i32Depth = a_i32Depth;
    // At depth 0 a plain TagAdd is out of order until TagOpen was called; at a greater depth
    // values may follow at once.
    p->m_blElementOpen = a_i32Depth > 0;
}

void COsXmlTask::FragmentEnd(const char *a_szName)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!a_szName)
    {
        p->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    if (!p->m_blInDocument)
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    if (!IsSafeName(a_szName))
    {
        p->Refuse("xmltask>>> bad name or depth...");
        return;
    }
    // The end tag is indented by the current depth, so it lines up with the start once the
    // elements opened in between are closed.
    if (!p->Emit(pch, [&](XmlTaskOut &out) {
            out.Tabs(p->m_i32Depth);
            out.Put("</");
            out.Put(a_szName);
            out.Put(">\n");
        }))
    {
        return;
    }
    p->m_blInDocument = false;
    p->m_blElementOpen = false;
    p->m_i32Depth = 0;
}

void COsXmlTask::TagOpen(const char *a_szName, int32_t a_i32Depth)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!a_szName)
    {
        p->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    if (!p->m_blInDocument)
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    // The caller states the depth it believes to be at, which catches a forgotten TagClose: after
    // TaskBegin the first element must pass 1 and one inside it 2.
    if (a_i32Depth != p->m_i32Depth + 1)
    {
        OSLOG(64, "xmltask>>> depth error...%d, must be %d", a_i32Depth, p->m_i32Depth + 1);
        p->m_blFailed = true;
        return;
    }
    if (!IsSafeName(a_szName))
    {
        p->Refuse("xmltask>>> bad name or depth...");
        return;
    }
    if (!p->Emit(pch, [&](XmlTaskOut &out) {
            out.Tabs(a_i32Depth);
            out.Put("<");
            out.Put(a_szName);
            out.Put(">\n");
        }))
    {
        return;
    }
    // The depth changes only after the text was written, so the two stay in step when the text
    // does not fit.
    p->m_i32Depth = a_i32Depth;
    p->m_blElementOpen = true;
}

void COsXmlTask::TagAdd(const char *a_szName, const char *a_szValue, bool a_blInline, bool a_blCdata)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!a_szName || !a_szValue)
    {
        p->Refuse("xmltask>>> a_pszName or a_pszValue is null...");
        return;
    }
    // An inline value is also allowed directly under the root, where no element is open.
    if (!p->m_blInDocument || (!p->m_blElementOpen && !a_blInline))
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    if (!IsSafeName(a_szName))
    {
        p->Refuse("xmltask>>> bad name or depth...");
        return;
    }
    // A value that holds markup would change the document's structure as
    // plain text, and the dialect decodes no entities: such a value travels in
    // CDATA sections, split where it holds "]]>".
    const bool blCdata = a_blCdata || strpbrk(a_szValue, "<&") || strstr(a_szValue, s_szCdataClose);
    // The result can be ignored: no state depends on it, and a refusal is kept in the failure
    // flag.
    p->Emit(pch, [&](XmlTaskOut &out) {
        if (!a_blInline)
        {
            // A value sits one level below the element that holds it. An inline value gets no
            // indentation but still ends its line.
            out.Tabs(p->m_i32Depth + 1);
        }
        out.Put("<");
        out.Put(a_szName);
        out.Put(">");
        if (blCdata)
        {
            out.Cdata(a_szValue);
        }
        else
        {
            out.Put(a_szValue);
        }
        out.Put("</");
        out.Put(a_szName);
        out.Put(">\n");
    });
}

// The number overloads turn the value into text and share the string version, which does the
// checks. 32 characters are enough for a 64-bit number, which takes at most 20.
void COsXmlTask::TagAdd(const char *a_szName, int32_t a_i32Value, bool a_blInline)
{
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%d", a_i32Value);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, long a_lValue, bool a_blInline)
{
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%ld", a_lValue);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, uint32_t a_u32Value, bool a_blInline)
{
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%u", a_u32Value);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, unsigned long a_ulValue, bool a_blInline)
{
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%lu", a_ulValue);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, unsigned long long a_ullValue, bool a_blInline)
{
    char sz[32];
    SStrPrintf(sz, sizeof(sz), "%llu", a_ullValue);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, double a_dValue, bool a_blInline)
{
    // "%f" prints large values in full: the largest double has 309 digits before the point, plus
    // sign, point and six decimals.
    char sz[512];
    SStrPrintf(sz, sizeof(sz), "%f", a_dValue);
    TagAdd(a_szName, sz, a_blInline, false);
}

void COsXmlTask::TagAdd(const char *a_szName, const void *a_pvValue)
{
    char sz[32];
    PtrToStr(sz, sizeof(sz), (uint64_t)(uintptr_t)a_pvValue);
    TagAdd(a_szName, sz, false, false);
}

void COsXmlTask::TagAddCdata(const char *a_szName, const char *a_szValue)
{
    TagAdd(a_szName, a_szValue, false, true);
}

void COsXmlTask::TagAddAuto(const char *a_szName, const char *a_szValue)
{
    // A null value must not reach strpbrk; it is passed on, and TagAdd refuses it. A '>' alone
    // leads to CDATA here, while a plain TagAdd looks for '<', '&' and the end mark.
    TagAdd(a_szName, a_szValue, false, a_szValue && strpbrk(a_szValue, "<>"));
}

// Adds ready-made markup as it is, without checking names or changing the depth, so the text must
// bring balanced elements. With a depth above 0 and text that is not empty, a_u64Length is taken
// literally; otherwise 0 means up to the terminator.
void COsXmlTask::TagAddRaw(const char *a_szText, uint64_t a_u64Length, int32_t a_i32Depth)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!a_szText)
    {
        p->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    if (!p->m_blInDocument)
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    bool blWritten;
    if (a_i32Depth > 0 && a_szText[0])
    {
        // Whole lines, each put after the depth's TABs.
        const int32_t i32Tabs = a_i32Depth > 10 ? 10 : a_i32Depth;
        blWritten = p->Emit(pch, [&](XmlTaskOut &out) {
            uint64_t u = 0;
            while (u < a_u64Length)
            {
                const char *pLf = (const char *)memchr(a_szText + u, '\n', (size_t)(a_u64Length - u));
                // A line includes its line break; the last one may lack it and takes the rest.
                // "a", LF, "b" with length 3 and depth 2 gives two lines with two TABs each.
                uint64_t u64Line = pLf ? (uint64_t)(pLf - (a_szText + u)) + 1 : a_u64Length - u;
                out.Put(s_szTabs, (uint64_t)i32Tabs);
                out.Put(a_szText + u, u64Line);
                u += u64Line;
            }
        });
    }
    else
    {
        const char *pText = a_szText;
        uint64_t u64Length = a_u64Length;
        // A leading line break is dropped, as the text before has already ended its line. The
        // length shrinks with it.
        if (pText[0] == '\n')
        {
            pText++;
            if (u64Length)
            {
                u64Length--;
            }
        }
        // Tests the length as it was passed, not the reduced one. A lone line break with length 1
        // ends up as 0 characters and must not be taken for "up to the terminator".
        if (!a_u64Length)
        {
            u64Length = strlen(pText);
        }
        blWritten = p->Emit(pch, [&](XmlTaskOut &out) { out.Put(pText, u64Length); });
    }
    // The next element starts at the beginning of the line.
    if (blWritten && p->m_u64Position > 0 && pch[p->m_u64Position - 1] == '\t')
    {
        p->m_u64Position--;
        pch[p->m_u64Position] = 0;
    }
}

// The names of open elements are not kept, so the caller must pass the name it gave to TagOpen.
void COsXmlTask::TagClose(const char *a_szName)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!a_szName)
    {
        p->Refuse("xmltask>>> a_pszName is null...");
        return;
    }
    if (!p->m_blInDocument || !p->m_blElementOpen)
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    if (p->m_i32Depth == 0)
    {
        p->Refuse("xmltask>>> depth error...0, must be 1 or more");
        return;
    }
    if (!IsSafeName(a_szName))
    {
        p->Refuse("xmltask>>> bad name or depth...");
        return;
    }
    if (!p->Emit(pch, [&](XmlTaskOut &out) {
            out.Tabs(p->m_i32Depth);
            out.Put("</");
            out.Put(a_szName);
            out.Put(">\n");
        }))
    {
        return;
    }
    // The end tag was indented at its own level; only now does the depth go back to the parent.
    p->m_i32Depth--;
    p->m_blElementOpen = p->m_i32Depth > 0;
}

void COsXmlTask::TaskEnd(bool a_blLeaveBytes)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    if (!p->m_blInDocument || p->m_blElementOpen)
    {
        p->Refuse("xmltask>>> out of order...");
        return;
    }
    if (p->m_i32Depth != 0)
    {
        OSLOG(64, "xmltask>>> depth error...%d, must be 0", p->m_i32Depth);
        p->m_blFailed = true;
        return;
    }
    // Done before the size check, so the document counts as ended even if the end tag does not
    // fit.
    p->m_blInDocument = false;
    // Eight characters and the terminator must fit: with a size of 1000 the text may be 991 long,
    // but not 992.
    if (p->m_u64Position + 8 >= p->m_u32Size)
    {
        OSLOG(64, "buffer overflow...%d", (int)(p->m_u64Position + 8));
        p->m_blFailed = true;
        return;
    }
    // Nine bytes, as the terminator goes along, though the position moves by eight.
    memcpy(pch + p->m_u64Position, s_szTaskEnd, 9);
    p->m_u64Position += 8;
    // A fragment has no bytes field to write.
    if (!a_blLeaveBytes && p->m_u64BytesOffset)
    {
        // The count covers the whole text, including the end tag and its line break. It can be
        // written only now that the length is final.
        p->SetField(pch, p->m_u64BytesOffset, (int32_t)p->m_u64Position, "xmltask>>> a_nBytes is negative...");
    }
}

// Opens at depth 1, so it works only while no other element is open. A null status is written as
// an empty one.
void COsXmlTask::AddReportStatus(const char *a_szStatus)
{
    TagOpen("reportstatus", 1);
    TagAdd("status", a_szStatus ? a_szStatus : "", false, false);
    TagClose("reportstatus");
}

// Writes over the digits in place and does not ask whether the document is still open, so the id
// can be changed after TaskEnd or TaskLoad too.
void COsXmlTask::SetTaskId(int32_t a_i32TaskId)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    p->SetField(pch, p->m_u64IdOffset, a_i32TaskId, "xmltask>>> a_nTaskId is negative...");
}

void COsXmlTask::SetReplyId(int32_t a_i32ReplyId)
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    p->SetField(pch, p->m_u64ReplyOffset, a_i32ReplyId, "xmltask>>> a_nReplyId is negative...");
}

void COsXmlTask::SetBytes()
{
    XMLTASK_IMPL_CHECK();
    XMLTASK_BUFFER();
    // Measures the buffer itself and not the position, so text that a caller changed through
    // GetBuffer is counted as it now stands.
    size_t u = strnlen(pch, p->m_u32Size);
    p->SetField(pch, p->m_u64BytesOffset, u > INT32_MAX ? INT32_MAX : (int32_t)u, "xmltask>>> a_nBytes is negative...");
}

// Takes over a finished text so that its number fields can be rewritten. The builder does not
// count as being in a document afterwards, so adding elements is refused. a_szTask must not be the
// builder's own buffer, because Reset clears that before the copy.
EOSSTS COsXmlTask::TaskLoad(const char *a_szTask)
{
    XMLTASK_IMPL_CHECK(OS_STS_FAILURE);
    XMLTASK_BUFFER(OS_STS_FAILURE);
    p->Reset(pch);
    if (!a_szTask)
    {
        p->Refuse("xmltask>>> a_szTask is null...");
        return OS_STS_FAILURE;
    }
    size_t u = strlen(a_szTask);
    if (u >= p->m_u32Size)
    {
        p->Refuse("xmltask>>> overflow...");
        return OS_STS_OVERFLOW;
    }
    memcpy(pch, a_szTask, u + 1);
    p->m_u64Position = u;
    const char *pId = strstr(pch, "id='");
    const char *pReply = strstr(pch, "reply='");
    const char *pBytes = strstr(pch, "bytes='");
    // Each offset points behind the opening quote. A missing field gets 0, which SetField refuses.
    p->m_u64IdOffset = pId ? (uint64_t)(pId - pch) + 4 : 0;
    p->m_u64ReplyOffset = pReply ? (uint64_t)(pReply - pch) + 7 : 0;
    p->m_u64BytesOffset = pBytes ? (uint64_t)(pBytes - pch) + 7 : 0;
    return OS_STS_SUCCESS;
}

// The pointer leads into the builder's own storage: the next begin, Reset or TaskLoad changes the
// text under it.
char *COsXmlTask::GetBuffer()
{
    XMLTASK_IMPL_CHECK(nullptr);
    return p->GetXmlTaskBuffer();
}

uint64_t COsXmlTask::GetLength()
{
    XMLTASK_IMPL_CHECK(0);
    return p->m_u64Position;
}

bool COsXmlTask::GetFailed(bool a_blClear)
{
    // A builder without its state counts as failed, so a caller needs no separate check.
    XMLTASK_IMPL_CHECK(true);
    bool blFailed = p->m_blFailed;
    if (a_blClear)
    {
        p->m_blFailed = false;
    }
    return blFailed;
}

// Reads the id strictly from the header, after any leading white space. Returns 0 when the text is
// no task or has no id.
int32_t COsXmlTask::GetTaskId(const char *a_szTask)
{
    if (!a_szTask)
    {
        OSLOG(64, "a_szTask is NULL...");
        return 0;
    }
    const char *p = a_szTask;
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ')
    {
        p++;
    }
    if (strncmp(p, "<task", 5) != 0)
    {
        OSLOG(64, "a_szTask does not start with: <task");
        return 0;
    }
    // The header runs up to the first < or > after its own <.
    const char *pEnd = p + 1 + strcspn(p + 1, "<>");
    const char *pId = nullptr;
    // Stays within the header, so an id attribute of an element in the body is not mistaken for
    // the task's.
    for (const char *q = p; q + 4 <= pEnd; q++)
    {
        if (!strncmp(q, "id='", 4))
        {
            pId = q + 4;
            break;
        }
    }
    int64_t i64Value = 0;
    int iDigits = 0;
    if (pId)
    {
        while (iDigits < 20 && pId[iDigits] >= '0' && pId[iDigits] <= '9')
        {
            // Adding stops once the value is above INT32_MAX, which keeps it from overflowing,
            // while the digits are still counted for the check below.
            if (i64Value <= INT32_MAX)
            {
                i64Value = i64Value * 10 + (pId[iDigits] - '0');
            }
            iDigits++;
        }
    }
    // Only logs: an id of two digits, 12, is reported and still returned as 12.
    if (!pId || iDigits != 20 || pId[iDigits] != '\'')
    {
        OSLOG(64, "a_szTask does not have a valid id=");
    }
    return i64Value > INT32_MAX ? INT32_MAX : (int32_t)i64Value;
}

// Puts the body of an answer into a new task with an id of its own and the request's id as reply.
// The result may be a constant reply, a_szAnswer itself or the builder's buffer, so the caller
// must not free it. a_szAnswer must not lie in that buffer, as TaskBegin clears it.
const char *COsXmlTask::MakeReply(const char *a_szRequest, const char *a_szAnswer, COsXmlTask *a_posxmltask, int32_t *a_pi32Counter)
{
    if (!a_szAnswer || !a_szAnswer[0])
    {
        OSLOG(64, "Lexicon call returned NULL");
        return ReplyFail();
    }
    // The first '>' ends the answer's own header, which is replaced; the search for the end tag
    // starts behind it.
    const char *pGt = strchr(a_szAnswer, '>');
    const char *pTaskEnd = pGt ? strstr(pGt, "</task>") : nullptr;
    // Without a builder or a complete task there is nothing to wrap, and the answer goes back
    // unchanged.
    if (!a_posxmltask || !pGt || !pTaskEnd)
    {
        return a_szAnswer;
    }
    uint64_t u64Request = 0;
    int32_t i32Request = 0;
    // A negative id arrives as a huge unsigned number and is dropped here, which leaves the reply
    // id at 0.
    if (a_szRequest && COsXml::GetTaskId(a_szRequest, &u64Request) && u64Request <= INT32_MAX)
    {
        i32Request = (int32_t)u64Request;
    }
    static int32_t s_i32Counter = 0;
    int32_t *pi32Counter = a_pi32Counter ? a_pi32Counter : &s_i32Counter;
    // TaskBegin stays under the lock because it reads the shared counter; released earlier,
    // another thread could count on in between and two replies would carry one id.
    OsSyncSpinLock(&s_u64ReplyLock);
    // Ids stay positive: after the largest one the count starts again at 1.
    *pi32Counter = (*pi32Counter >= INT32_MAX || *pi32Counter < 0) ? 1 : *pi32Counter + 1;
    a_posxmltask->TaskBegin(*pi32Counter, i32Request, nullptr);
    OsSyncSpinUnlock(&s_u64ReplyLock);

    // Skips the line break behind the old header, since the new header ends with its own.
    const char *pBody = pGt + 1;
    if (*pBody == '\r')
    {
        pBody++;
    }
    if (*pBody == '\n')
    {
        pBody++;
    }
    // An empty body must be left out: with length 0, TagAddRaw would copy up to the terminator and
    // so add the answer's end tag.
    if (pTaskEnd > pBody)
    {
        a_posxmltask->TagAddRaw(pBody, (uint64_t)(pTaskEnd - pBody), 0);
    }
    a_posxmltask->TaskEnd(false);
    a_posxmltask->SetBytes();
    return a_posxmltask->GetBuffer();
}

// Fills in the header of a finished reply where it stands. The fields keep their width, so the
// length does not change.
void COsXmlTask::StampReply(const char *a_szRequest, char *a_szReply, int32_t *a_pi32Counter)
{
    if (!a_szReply || !a_pi32Counter)
    {
        OSLOG(64, "xmltask>>> a_szReply or a_pi32Counter is null...");
        return;
    }
    // Only a header of the task layout is written over; anything else would be
    // written past a short text or through another document's markup.
    size_t u = strlen(a_szReply);
    // Each piece of fixed text is 20 characters behind the one before: 13 + 20 = 33, 33 + 6 + 20 =
    // 59 and 59 + 9 + 20 = 88. What stands in the fields is not checked, so placeholders are
    // accepted.
    if (u < OS_XMLTASK_HEADER_LENGTH || strncmp(a_szReply, "<task bytes='", 13) != 0 || strncmp(a_szReply + 33, "' id='", 6) != 0 ||
        strncmp(a_szReply + 59, "' reply='", 9) != 0 || strncmp(a_szReply + 88, "'>", 2) != 0)
    {
        OSLOG(64, "xmltask>>> a_szReply does not begin with a task header...");
        return;
    }
    uint64_t u64Request = 0;
    int32_t i32Request = 0;
    if (a_szRequest && COsXml::GetTaskId(a_szRequest, &u64Request) && u64Request <= INT32_MAX)
    {
        i32Request = (int32_t)u64Request;
    }
    OsSyncSpinLock(&s_u64ReplyLock);
    *a_pi32Counter = (*a_pi32Counter >= INT32_MAX || *a_pi32Counter < 0) ? 1 : *a_pi32Counter + 1;
    // Copied under the lock, so the number printed later is this call's own even if another thread
    // counts on.
    int32_t i32Id = *a_pi32Counter;
    OsSyncSpinUnlock(&s_u64ReplyLock);
    char szFields[96];
    int i = SStrPrintf(szFields, sizeof(szFields), "bytes='%020d' id='%020d' reply='%020d'", u > INT32_MAX ? INT32_MAX : (int)u, i32Id, i32Request);
    // The three attributes come to 28 + 26 + 29 = 83 characters. They go in from index 6 to 88,
    // without a terminator, and end just before the header's '>'.
    if (i == 83)
    {
        memcpy(a_szReply + 6, szFields, 83);
    }
}

// This and the methods below return constant text shared by all callers, which must not be changed
// or freed. Its id and reply are zeros; StampReply can fill them in a copy.
const char *COsXmlTask::ReplySuccess()
{
    return s_szReplySuccess;
}

// Also what MakeReply returns for a null or empty answer.
const char *COsXmlTask::ReplyFail()
{
    return s_szReplyFail;
}

const char *COsXmlTask::ReplyBusy()
{
    return s_szReplyBusy;
}

const char *COsXmlTask::ReplyDisconnected()
{
    return s_szReplyDisconnected;
}

const char *COsXmlTask::ReplyNotAvailable()
{
    return s_szReplyNotAvailable;
}

const char *COsXmlTask::ReplyNotOwner()
{
    return s_szReplyNotOwner;
}
