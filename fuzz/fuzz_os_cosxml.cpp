// Fuzz target of the XML reader, the template dispatcher, saving, the packed
// form and the task builder's values.
//
// The first byte picks what the rest is fed to: 0 a document (load, cursor
// walk, dispatch, save, pack), 1 a packed stream (unpack), 2 a value written
// into a task document, which must never change the document's structure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"

class CFuzzRecv
{
public:
    uint64_t m_u64Calls = 0;

private:
    static EOSSTS Touch(OsXmlCallback *a_posxmlcallback)
    {
        CFuzzRecv *p = (CFuzzRecv *)a_posxmlcallback->pvObject;
        p->m_u64Calls += strlen(a_posxmlcallback->szName) + strlen(a_posxmlcallback->szData) + (uint64_t)a_posxmlcallback->lDepth;
        char sz[256];
        a_posxmlcallback->posxml->NodeGetProperty("id", sz, sizeof(sz));
        a_posxmlcallback->posxml->NodeGetName(sz, sizeof(sz));
        // An answer other than 0 stops the walk: exercise that path too.
        return (a_posxmlcallback->szData[0] == '!') ? OS_STS_NOTFOUND : OS_STS_SUCCESS;
    }
    static EOSSTS CFuzzRecv_Enter(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CFuzzRecv_Exit(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CFuzzRecv_Unknown(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CFuzzRecv_Unordered(OsXmlCallback *a_posxmlcallback);
};

EOSSTS CFuzzRecv::CFuzzRecv_Enter(OsXmlCallback *a_posxmlcallback)
{
    return Touch(a_posxmlcallback);
}

EOSSTS CFuzzRecv::CFuzzRecv_Exit(OsXmlCallback *a_posxmlcallback)
{
    return Touch(a_posxmlcallback);
}

EOSSTS CFuzzRecv::CFuzzRecv_Unknown(OsXmlCallback *a_posxmlcallback)
{
    return Touch(a_posxmlcallback);
}

EOSSTS CFuzzRecv::CFuzzRecv_Unordered(OsXmlCallback *a_posxmlcallback)
{
    return Touch(a_posxmlcallback);
}

namespace
{
const char s_szTemplate[] =
    "<task enter='this.Enter' exit='this.Exit' unknown='this.Unknown' unordered='this.Unordered'>"
    "<reportstatus><status enter='this.Enter'/></reportstatus>"
    "<reportimage enter='this.Enter' exit='this.Exit'><imagewidth e='this.Enter'/><imageheight/>"
    "<a><b enter='this.Enter'><c exit='this.Exit'/><c unknown='this.Unknown'/></b></a></reportimage>"
    "<devicelist><device enter='this.Enter' exit='this.Exit'><name/><id/></device></devicelist>"
    "</task>";

void Free(void *a_pv)
{
    if (a_pv)
    {
        OsMemFree(a_pv, __FILE__, __LINE__, OS_MEMFLAG_NORMAL, true);
    }
}

// Every element, its attributes and its text, through the cursor.
void Walk(COsXml &a_osxml, int a_iDepth)
{
    static char s_szData[1 << 16];
    do
    {
        Free(a_osxml.NodeGetProperties());
        a_osxml.NodeGetData(s_szData, sizeof(s_szData), a_iDepth & 1);
        if (a_osxml.NodePush() == OS_STS_SUCCESS)
        {
            if (a_osxml.NodeFirstChild() == OS_STS_SUCCESS)
            {
                Walk(a_osxml, a_iDepth + 1);
            }
            a_osxml.NodePop();
        }
    } while (a_osxml.NodeNextSibling() == OS_STS_SUCCESS);
}

// The file a document is saved to, in a folder of the run's own: a save
// renames its new file over the old one, so it never goes to a shared name
// such as /dev/null (which it would replace with a plain file).
const std::string &SavePath()
{
    static const std::string s_str = []() {
        const char *szTmp = getenv("TMPDIR");
        std::string strFolder = std::string(szTmp && szTmp[0] ? szTmp : "/tmp") + "/fuzz_os_cosxml.XXXXXX";
        if (!mkdtemp(strFolder.data()))
        {
            abort();
        }
        static std::string s_strFolder = strFolder;
        atexit([]() {
            unlink((s_strFolder + "/saved.xml").c_str());
            rmdir(s_strFolder.c_str());
        });
        return strFolder + "/saved.xml";
    }();
    return s_str;
}

void Document(const char *a_pch, size_t a_u)
{
    static CFuzzRecv s_recv;
    static COsXml *s_posxml = []() {
        COsXml *posxml = new COsXml();
        posxml->DispatchAddObject("this", "CFuzzRecv", &s_recv);
        if (posxml->DispatchLoad(s_szTemplate) != OS_STS_SUCCESS)
        {
            abort();
        }
        return posxml;
    }();
    s_posxml->DocumentLoadAndDispatch(a_pch, (int32_t)a_u, nullptr);
    s_posxml->TaskAttributeGet("bytes", 1);
    if (s_posxml->DocumentLoad(a_pch, (int32_t)a_u) == OS_STS_SUCCESS)
    {
        Walk(*s_posxml, 0);
        s_posxml->NodeReset();
        s_posxml->Save(SavePath().c_str(), a_u & 1, nullptr, 0);
        Free(s_posxml->DeclarationGetProperties());
    }

    std::string str(a_pch, a_u);
    uint8_t *pu8 = nullptr;
    uint64_t u64 = 0;
    COsXml::Pack(&pu8, &u64, str.c_str(), "task\0reportstatus\0status\0success\0");
    if (pu8)
    {
        char *sz = nullptr;
        COsXml::Unpack(&sz, pu8, u64, "task\0reportstatus\0status\0success\0", 0);
        Free(sz);
        Free(pu8);
    }
}

void Packed(const uint8_t *a_pu8, size_t a_u)
{
    // A dictionary of 4,096 bytes and more, so that every offset stays inside it.
    static std::string s_strDictionary = []() {
        std::string str;
        for (int i = 0; str.size() < 4200; i++)
        {
            str += "w" + std::to_string(i);
            str.push_back(0);
        }
        str.push_back(0);
        return str;
    }();
    char *sz = nullptr;
    COsXml::Unpack(&sz, a_pu8, a_u, s_strDictionary.c_str(), a_u ? a_pu8[0] % 30 : 0);
    Free(sz);
}

void TaskValue(const char *a_pch, size_t a_u)
{
    static COsXmlTask s_osxmltask(nullptr, 0);
    std::string strValue(a_pch, a_u);
    strValue = strValue.c_str();
    s_osxmltask.TaskBegin(1, 2, nullptr);
    s_osxmltask.TagOpen("a", 1);
    switch (a_u % 3)
    {
    case 0:
        s_osxmltask.TagAdd("v", strValue.c_str());
        break;
    case 1:
        s_osxmltask.TagAddCdata("v", strValue.c_str());
        break;
    default:
        s_osxmltask.TagAddAuto("v", strValue.c_str());
        break;
    }
    s_osxmltask.TagAdd("w", "after");
    s_osxmltask.TagClose("a");
    s_osxmltask.TaskEnd();
    if (s_osxmltask.GetFailed(true))
    {
        return;
    }
    // The value may not change the structure: task, a, v, w and nothing else.
    COsXml osxml;
    const char *szTask = s_osxmltask.GetBuffer();
    if (osxml.DocumentLoad(szTask) != OS_STS_SUCCESS || osxml.GetAtomCount() != 7 || osxml.TaskAttributeGet("bytes", 1) != (int32_t)strlen(szTask))
    {
        fprintf(stderr, "structure changed by the value:\n%s\n", szTask);
        abort();
    }
    char szName[8];
    osxml.NodeFirstChild();
    osxml.NodeFirstChild();
    osxml.NodeNextSibling();
    if (osxml.NodeGetName(szName, sizeof(szName)) != OS_STS_SUCCESS || strcmp(szName, "w") != 0)
    {
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 1 || a_u > (1u << 20))
    {
        return 0;
    }
    const char *pch = (const char *)a_pu8 + 1;
    switch (a_pu8[0] % 3)
    {
    case 0:
        Document(pch, a_u - 1);
        break;
    case 1:
        Packed(a_pu8 + 1, a_u - 1);
        break;
    default:
        TaskValue(pch, a_u - 1);
        break;
    }
    return 0;
}
