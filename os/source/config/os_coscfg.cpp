// The configuration store: values by (section, tag), the program's own tables,
// version and brand texts.
#include "os_coscfg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"

// Set by the constructor and cleared by the destructor of the same store. A second store takes the
// pointer over, and destroying the first one then leaves it alone.
COsCfg *g_poscfg = nullptr;
OsCfgHooks g_oscfghooks = {nullptr, nullptr, nullptr, -1, false, nullptr, -1, -1, nullptr, nullptr, nullptr, nullptr};

namespace
{
// Shared by all callers, as the version and brand texts always were.
char s_szVersion[32];
// Rewritten by each GetBrandText call with a nonzero indent, so a caller that keeps the text has
// to copy it first.
char s_szBrandIndented[OS_CFG_BRANDSIZE];

// Reads the hexadecimal address right after a_szElement ("0x" allowed), 0 when
// the element is missing or holds no digits.
uintptr_t CfgPointerAfter(const char *a_szDocument, const char *a_szElement)
{
    // The first occurrence counts, and the digits must follow it directly: a space in between ends
    // the number at once and gives 0.
    const char *psz = strstr(a_szDocument, a_szElement);
    if (!psz)
    {
        return 0;
    }
    psz += strlen(a_szElement);
    if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X'))
    {
        psz += 2;
    }
    uintptr_t uptr = 0;
    for (;; psz++)
    {
        int iDigit;
        if (*psz >= '0' && *psz <= '9')
            iDigit = *psz - '0';
        else if (*psz >= 'a' && *psz <= 'f')
            iDigit = *psz - 'a' + 10;
        else if (*psz >= 'A' && *psz <= 'F')
            iDigit = *psz - 'A' + 10;
        else
            break;
        // Four bits per digit: "1F<" gives 1, then 1 * 16 + 15 = 31, and the '<' ends the loop.
        uptr = (uptr << 4) | (uintptr_t)iDigit;
    }
    return uptr;
}

uint32_t CfgCountRows(const OsCfgTableEntry *a_poscfgtableentry)
{
    uint32_t u32Rows = 0;
    // Counts up to the first row without a name; the ids are not looked at.
    while (a_poscfgtableentry[u32Rows].szName)
    {
        u32Rows++;
    }
    return u32Rows;
}

// The id of the first row named a_szName (any case), searching up to the end
// row, or 0.
uint32_t CfgFindId(const OsCfgTableEntry *a_poscfgtableentry, uint32_t a_u32EndId, const char *a_szName)
{
    // Stops at a row without a name or at the end id, whichever comes first. As 0 means not found,
    // the library tables are searched with 0 as their end id.
    for (const OsCfgTableEntry *p = a_poscfgtableentry; p->szName && p->u32Id != a_u32EndId; p++)
    {
        if (!strcasecmp(p->szName, a_szName))
        {
            return p->u32Id;
        }
    }
    return 0;
}

// "%d.%d.%d.%d" with a build, "%d.%d.%d" with a patch, else "%d.%d".
void CfgVersionFormat(char *a_szVersion, size_t a_sizetVersion, int32_t a_i32Major, int32_t a_i32Minor, int32_t a_i32Patch, int32_t a_i32Build)
{
    if (a_i32Build)
        SStrPrintf(a_szVersion, a_sizetVersion, "%d.%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch, a_i32Build);
    else if (a_i32Patch)
        SStrPrintf(a_szVersion, a_sizetVersion, "%d.%d.%d", a_i32Major, a_i32Minor, a_i32Patch);
    else
        SStrPrintf(a_szVersion, a_sizetVersion, "%d.%d", a_i32Major, a_i32Minor);
}

// The "VERSION" resource of the module that holds the platform, dotted; false
// when it cannot be read. At most 31 characters are kept, as the text's buffer
// holds 32.
bool CfgVersionResource(char *a_szVersion, size_t a_sizetVersion)
{
    char szResource[32];
    // An empty resource counts as unreadable, so GetVersionString then falls back to the
    // configured numbers.
    if (OsResourceGet(OS_RESOURCE_LOCAL, szResource, sizeof(szResource), "VERSION", false) != OS_STS_SUCCESS || !szResource[0])
    {
        return false;
    }
    SStrCpy(a_szVersion, a_sizetVersion, szResource);
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Implementation
// ---------------------------------------------------------------------------

const char *COsCfgImpl::Get(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    const char *szValue = nullptr;
    // The pair belongs to the program's own tables when both ids reach OS_CFG_PROGRAMID_END; other
    // pairs are checked against the library's ranges, which start at 1.
    if (a_u32Section >= OS_CFG_PROGRAMID_END && a_u32Tag >= OS_CFG_PROGRAMID_END)
    {
        if (m_pszProgramValue && a_u32Section < OS_CFG_PROGRAMID_END + m_u32ProgramSections &&
            a_u32Tag < OS_CFG_PROGRAMID_END + m_u32ProgramTags)
        {
            // The program's values form one flat array, a row of m_u32ProgramTags slots per
            // section. With 5 slots per row, section offset 2 and tag offset 3 give 2 * 5 + 3 =
            // 13.
            size_t sizetIndex = (size_t)(a_u32Section - OS_CFG_PROGRAMID_END) * m_u32ProgramTags + (a_u32Tag - OS_CFG_PROGRAMID_END);
            // Pairs with the release store in Set: a thread that sees the new pointer also sees
            // the text written before it was stored.
            szValue = __atomic_load_n(&m_pszProgramValue[sizetIndex], __ATOMIC_ACQUIRE);
        }
    }
    else if (a_u32Section >= 1 && a_u32Section <= OS_CFGSECTION_COUNT && a_u32Tag >= 1 && a_u32Tag <= OS_CFGTAG_COUNT)
    {
        szValue = __atomic_load_n(&m_aszValue[a_u32Section][a_u32Tag], __ATOMIC_ACQUIRE);
    }
    return szValue ? szValue : "";
}

// Stores the pointer and not a copy, so the text must stay alive and unchanged for as long as the
// store may hand it out. A null value is accepted and reads back as "".
EOSSTS COsCfgImpl::Set(uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_szValue)
{
    if (a_u32Section >= OS_CFG_PROGRAMID_END && a_u32Tag >= OS_CFG_PROGRAMID_END)
    {
        if (!m_pszProgramValue || a_u32Section >= OS_CFG_PROGRAMID_END + m_u32ProgramSections ||
            a_u32Tag >= OS_CFG_PROGRAMID_END + m_u32ProgramTags)
        {
            // Ids are checked before the store, so a refused call changes nothing. Without program
            // tables every program id is refused here.
            return OS_STS_BADARG;
        }
        size_t sizetIndex = (size_t)(a_u32Section - OS_CFG_PROGRAMID_END) * m_u32ProgramTags + (a_u32Tag - OS_CFG_PROGRAMID_END);
        __atomic_store_n(&m_pszProgramValue[sizetIndex], a_szValue, __ATOMIC_RELEASE);
        return OS_STS_SUCCESS;
    }
    if (a_u32Section < 1 || a_u32Section > OS_CFGSECTION_COUNT || a_u32Tag < 1 || a_u32Tag > OS_CFGTAG_COUNT)
    {
        return OS_STS_BADARG;
    }
    __atomic_store_n(&m_aszValue[a_u32Section][a_u32Tag], a_szValue, __ATOMIC_RELEASE);
    return OS_STS_SUCCESS;
}

const char *COsCfgImpl::GetByName(const char *a_szSection, const char *a_szTag)
{
    if (!a_szSection || !a_szTag)
    {
        return "";
    }
    // The program's tables go first, so a program pair hides a library pair of the same names,
    // even when its value is empty.
    if (m_pszProgramValue)
    {
        uint32_t u32Section = CfgFindId(m_poscfgtableentrySection, OS_CFG_PROGRAMID_END, a_szSection);
        uint32_t u32Tag = CfgFindId(m_poscfgtableentryTag, OS_CFG_PROGRAMID_END, a_szTag);
        // Both names have to be found in the same pair of tables. A program section with a library
        // tag falls through to the library search, which again needs both.
        if (u32Section && u32Tag)
        {
            return Get(u32Section, u32Tag);
        }
    }
    uint32_t u32Section = CfgFindId(g_aoscfgtableentrySection, 0, a_szSection);
    uint32_t u32Tag = CfgFindId(g_aoscfgtableentryTag, 0, a_szTag);
    if (u32Section && u32Tag)
    {
        return Get(u32Section, u32Tag);
    }
    return "";
}

// Takes the addresses of the program's tables from the start document. The tables are used in
// place, so they must stay valid as long as this store; Get, Set and Dump reach them through the
// pointers kept here.
void COsCfgImpl::SetProgramTables(const char *a_szStartDocument)
{
    if (!a_szStartDocument || !a_szStartDocument[0])
    {
        return;
    }
    uintptr_t uptrSection = CfgPointerAfter(a_szStartDocument, "<cfgsectionptr>");
    uintptr_t uptrTag = CfgPointerAfter(a_szStartDocument, "<cfgtagptr>");
    uintptr_t uptrData = CfgPointerAfter(a_szStartDocument, "<cfgdataptr>");
    // All three addresses are needed, so one that is missing or zero leaves the members as they
    // were.
    if (!uptrSection || !uptrTag || !uptrData)
    {
        return;
    }
    m_poscfgtableentrySection = (const OsCfgTableEntry *)uptrSection;
    m_poscfgtableentryTag = (const OsCfgTableEntry *)uptrTag;
    m_pszProgramValue = (const char **)uptrData;
    // Counted after the pointers are set and before Get or Set can use them with a nonzero count.
    m_u32ProgramSections = CfgCountRows(m_poscfgtableentrySection);
    m_u32ProgramTags = CfgCountRows(m_poscfgtableentryTag);
    if (m_u32ProgramSections && m_u32ProgramTags)
    {
        // Program ids start one above OS_CFG_PROGRAMID_END and slot 0 belongs to that id itself,
        // so the sizes are one larger than the row counts: 3 sections and 4 tags make a 4 by 5
        // array.
        m_u32ProgramSections++;
        m_u32ProgramTags++;
    }
    else
    {
        // An empty table makes the whole set unusable. Clearing the value pointer is what makes
        // Get, Set, GetByName and Dump treat the program tables as absent.
        m_poscfgtableentrySection = nullptr;
        m_poscfgtableentryTag = nullptr;
        m_pszProgramValue = nullptr;
        m_u32ProgramSections = 0;
        m_u32ProgramTags = 0;
    }
}

void COsCfgImpl::SetDefaultTexts(bool a_blDebugger)
{
    SStrCpy(m_szLogDebug, sizeof(m_szLogDebug), "0");
    m_szLogFilter[0] = 0;
    SStrCpy(m_szDebugDisplayLength, sizeof(m_szDebugDisplayLength), "512");
    // Under a debugger nothing should time out while the program stands still.
    SStrCpy(m_szForceSocketMonitorTimeout, sizeof(m_szForceSocketMonitorTimeout), a_blDebugger ? "99999" : "10");
    SStrCpy(m_szForceUsbMonitorTimeout, sizeof(m_szForceUsbMonitorTimeout), a_blDebugger ? "99999" : "10");
    SStrCpy(m_szUiTimeout, sizeof(m_szUiTimeout), a_blDebugger ? "99999" : "0");
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

COsCfg::COsCfg(const char *a_szFudge, EOSCFGENTITY a_eoscfgentity, const char *a_szStartDocument,
               const char *a_szVersionMajor, const char *a_szVersionMinor, const char *a_szVersionPatch,
               const char *a_szVersionBuild, const char *a_szVersionDay, const char *a_szVersionMonth,
               const char *a_szVersionYear, bool a_blForceSetAccess, const char *a_szApplication)
{
    // Published first, so that the defaults step can already use the store.
    g_poscfg = this;
    // The object is already reachable through g_poscfg, so the pointer must be null before
    // anything else runs; the handle's methods test for that.
    m_poscfgimpl = nullptr;

    void *pvBlock = nullptr;
    // One-shot switch: it resets itself and leaves pvBlock null, which sends this construction,
    // and not the next, down the path of a failed allocation.
    if (g_oscfghooks.blFailNextImpl)
    {
        g_oscfghooks.blFailNextImpl = false;
    }
    else
    {
        pvBlock = OSMEMALLOC(sizeof(COsCfgImpl), "COsCfgImpl");
    }
    if (!pvBlock)
    {
        OSLOG(64, "allocation failed...");
    }
    else
    {
        // The zeroed block is the object: every member starts empty.
        m_poscfgimpl = static_cast<COsCfgImpl *>(pvBlock);
        // No constructor runs on the block, so a member that must not start as zero has to be set
        // by hand from here on.
        m_poscfgimpl->m_eoscfgentity = a_eoscfgentity;
        // Null arguments are turned into "" here and below, as the copy is given the text
        // directly.
        OsCfgCopyCut(m_poscfgimpl->m_szFudge, sizeof(m_poscfgimpl->m_szFudge), a_szFudge ? a_szFudge : "");
        m_poscfgimpl->m_eosstsLogDirectory = (EOSSTS)262;
        OSLOG(4, "mem>>> addr:%p  size:%7d  new %s", (void *)m_poscfgimpl, 8, "COsCfgImpl");

        COsCfgImpl *p = m_poscfgimpl;
        p->m_blForceSetAccess = a_blForceSetAccess;
        OsCfgCopyCut(p->m_szApplication, sizeof(p->m_szApplication), a_szApplication ? a_szApplication : "");
        OsCfgCopyCut(p->m_szVersionMajor, sizeof(p->m_szVersionMajor), a_szVersionMajor ? a_szVersionMajor : "");
        OsCfgCopyCut(p->m_szVersionMinor, sizeof(p->m_szVersionMinor), a_szVersionMinor ? a_szVersionMinor : "");
        OsCfgCopyCut(p->m_szVersionPatch, sizeof(p->m_szVersionPatch), a_szVersionPatch ? a_szVersionPatch : "");
        OsCfgCopyCut(p->m_szVersionBuild, sizeof(p->m_szVersionBuild), a_szVersionBuild ? a_szVersionBuild : "");
        OsCfgCopyCut(p->m_szVersionDay, sizeof(p->m_szVersionDay), a_szVersionDay ? a_szVersionDay : "");
        OsCfgCopyCut(p->m_szVersionMonth, sizeof(p->m_szVersionMonth), a_szVersionMonth ? a_szVersionMonth : "");
        OsCfgCopyCut(p->m_szVersionYear, sizeof(p->m_szVersionYear), a_szVersionYear ? a_szVersionYear : "");
        p->SetProgramTables(a_szStartDocument);
        p->SetDefaultTexts(OsCfgIsDebuggerPresent());
    }

    // Runs last, so the defaults step finds the version texts, the program tables and the default
    // texts already in place. After a failed allocation the handle stays usable, but its methods
    // answer with "" or a failure.
    if (g_poscfg && g_poscfg->m_poscfgimpl)
    {
        COsCfgImpl::SetDefaults(g_poscfg->m_poscfgimpl);
    }
    else
    {
        OSLOG(64, "null impl...");
    }
    errno = 0;
}

COsCfg::~COsCfg()
{
    // Never leave the process-wide pointer on a store that is gone.
    if (g_poscfg == this)
    {
        g_poscfg = nullptr;
    }
    if (m_poscfgimpl)
    {
        COsCfgImpl *p = m_poscfgimpl;
        // Cleared before the teardown, so a call on this handle from one of the steps below meets
        // a null implementation instead of one half taken down.
        m_poscfgimpl = nullptr;
        OSLOG(4, "mem>>> addr:%p delete-object", (void *)p);
        // Stopped while the members still exist; the block is freed only after the last release
        // call.
        p->StopManageLogDirectories();
        // Profile changes still pending go to their files with the store.
        OsCfgProfileFlushPending();
        p->ReleaseAddin();
        p->ReleaseEnvironment();
        p->ReleaseLogLock();
        // The block came from OSMEMALLOC and was never built with new, so it goes back the same
        // way and not through delete.
        OSMEMFREE(p);
    }
}

const char *COsCfg::Get(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return "";
    }
    return m_poscfgimpl->Get(a_u32Section, a_u32Tag);
}

EOSSTS COsCfg::Set(uint32_t a_u32Section, uint32_t a_u32Tag, const char *a_szValue)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    return m_poscfgimpl->Set(a_u32Section, a_u32Tag, a_szValue);
}

const char *COsCfg::GetByName(const char *a_szSection, const char *a_szTag)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return "";
    }
    return m_poscfgimpl->GetByName(a_szSection, a_szTag);
}

// Runs the defaults step again on the same object. The constructor's arguments, the program tables
// and SetDefaultTexts are not gone through again here.
void COsCfg::Reload()
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return;
    }
    COsCfgImpl::SetDefaults(m_poscfgimpl);
}

EOSSTS COsCfg::Dump(const char *a_szFolder)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return OS_STS_FAILURE;
    }
    return m_poscfgimpl->Dump(a_szFolder);
}

// Returns the shared buffer, which the next call overwrites. The text comes from the module's
// resource, or from the four configured numbers when the version is overridden or the resource
// gives nothing.
const char *COsCfg::GetVersionString()
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return "";
    }
    int32_t i32Major = OsCfgVersionToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MAJORNUM));
    int32_t i32Minor = OsCfgVersionToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_MINORNUM));
    int32_t i32Patch = OsCfgVersionToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_PATCHNUM));
    int32_t i32Build = OsCfgVersionToLong(Get(OS_CFGSECTION_MAIN, OS_CFGTAG_VERSION_BUILDNUM));
    // The order matters: with an overridden version the resource is not read at all, so it can't
    // win over the configured numbers.
    if (m_poscfgimpl->m_blVersionOverridden || !CfgVersionResource(s_szVersion, sizeof(s_szVersion)))
    {
        CfgVersionFormat(s_szVersion, sizeof(s_szVersion), i32Major, i32Minor, i32Patch, i32Build);
    }
    return s_szVersion;
}

bool COsCfg::GetCopyright(char *a_szCopyright, size_t a_sizetBytes)
{
    if (!m_poscfgimpl)
    {
        OSLOG(64, "null impl...");
        return false;
    }
    if (!a_szCopyright || !a_sizetBytes)
    {
        return false;
    }
    // Cleared before the brand test, so a caller that ignores the false result still finds an
    // empty text.
    memset(a_szCopyright, 0, a_sizetBytes);
    if (!strstr(m_poscfgimpl->m_szBrand, "<copyright>"))
    {
        return false;
    }
    OsCfgCopyCut(a_szCopyright, a_sizetBytes, m_poscfgimpl->m_szCopyright);
    return true;
}

const char *COsCfg::GetBrandText(int32_t a_i32Indent)
{
    if (!m_poscfgimpl)
    {
        return "";
    }
    // Without an indent the caller gets the stored text itself, with its own line ends and empty
    // lines.
    if (!a_i32Indent)
    {
        return m_poscfgimpl->m_szBrand;
    }
    s_szBrandIndented[0] = 0;
    char szCopy[OS_CFG_BRANDSIZE];
    // strtok_r writes terminators into the text it splits, so it works on a copy and the stored
    // brand text stays whole.
    OsCfgCopyCut(szCopy, sizeof(szCopy), m_poscfgimpl->m_szBrand);
    char *pszContext = nullptr;
    // A run of line ends counts as one separator, so "a\r\n\r\nb" yields the two lines "a" and
    // "b"; empty lines drop out, and the result ends each line with a single line feed.
    for (char *pszLine = strtok_r(szCopy, "\r\n", &pszContext); pszLine; pszLine = strtok_r(nullptr, "\r\n", &pszContext))
    {
        // Each line after the first indent characters of four tabs, right-aligned
        // in indent columns; a line that no longer fits is left out.
        SStrCatf(s_szBrandIndented, sizeof(s_szBrandIndented), "%*.*s%s\n", a_i32Indent, a_i32Indent, "\t\t\t\t", pszLine);
    }
    return s_szBrandIndented;
}

void COsCfg::SetModelDirectory(const char *a_szModelDirectory)
{
    if (!m_poscfgimpl)
    {
        return;
    }
    OsCfgCopyCut(m_poscfgimpl->m_szModelDirectory, sizeof(m_poscfgimpl->m_szModelDirectory), a_szModelDirectory ? a_szModelDirectory : "");
}

void COsCfg::StopManageLogDirectories()
{
    if (!m_poscfgimpl)
    {
        return;
    }
    m_poscfgimpl->StopManageLogDirectories();
}

// ---------------------------------------------------------------------------
// Numbers and switches
// ---------------------------------------------------------------------------

int32_t OsCfgStrToLong(const char *a_szValue)
{
    if (!a_szValue)
    {
        return 0;
    }
    char *pszEnd = nullptr;
    // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
    // without leading digits gives 0.
    long long ll = strtoll(a_szValue, &pszEnd, 0);
    // strtoll itself stops at the limits of long long, so even a longer number ends up clamped
    // here and does not wrap.
    if (ll > INT32_MAX)
    {
        return INT32_MAX;
    }
    if (ll < INT32_MIN)
    {
        return INT32_MIN;
    }
    return (int32_t)ll;
}

// Reads version parts, where a leading zero must not mean octal: "010" gives 10 here but 8 in
// OsCfgStrToLong, and "08" gives 8 instead of 0.
int32_t OsCfgVersionToLong(const char *a_szValue)
{
    if (!a_szValue || !a_szValue[0])
    {
        return 0;
    }
    for (const char *psz = a_szValue; *psz; psz++)
    {
        if (*psz < '0' || *psz > '9')
        {
            // One character that is not a digit, such as a sign or the x of "0x1F", hands the
            // whole text to the general reader.
            return OsCfgStrToLong(a_szValue);
        }
    }
    long long ll = strtoll(a_szValue, nullptr, 10);
    // The text holds digits only at this point, so the value can't be negative and needs just the
    // upper limit.
    return ll > INT32_MAX ? INT32_MAX : (int32_t)ll;
}

bool OsCfgIsOn(const char *a_szValue)
{
    // Exactly "1" is on. Null, "", "01", "1 " and "true" are all off.
    return a_szValue && a_szValue[0] == '1' && a_szValue[1] == 0;
}
