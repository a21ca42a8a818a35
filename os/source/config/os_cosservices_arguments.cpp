// The arguments document that children and loaded libraries inherit, its
// environment variables, and the security settings of shared objects.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosservicesimpl.h"
#include "os_costhread.h"
#include "os_cosxml.h"

// Builds an XML document of root paths, log settings and caller name, hands it on through
// environment variables, and keeps the permission records for shared objects.
// OsServicesBuildArguments fills g_osservicesstate.szArguments, OsServicesArgumentsExport copies
// that buffer into the environment, and OsServicesArgumentsImport reads it back from there. Values
// are written as CDATA or escaped text, and OsServicesArgumentsGet reverses whichever form it
// meets. Export with true returns holding this lock and export with false releases it, so the two
// calls must be paired. The security half is separate: access-control texts are checked and
// reduced to folder and file mode bits that the accessors hand out.
OsSpinLock g_u64ServicesArgumentsLock = 0;

namespace
{
// This text is also the start of the two names below, and OsServicesArgumentsClear relies on that
// to find all of them with one prefix comparison.
const char s_szArgumentsPlain[] = "VPL_OSSERVICESARGUMENTS";
const char s_szArgumentsUnicode[] = "VPL_OSSERVICESARGUMENTSUNICODE";
// A value that begins with '1' makes OsServicesArgumentsImport act as if it had been called with
// a_blDiscard.
const char s_szArgumentsDisabled[] = "VPL_OSSERVICESARGUMENTSDISABLED";

// Record 1 files and folders, 2 events, 3 mutexes.
const char *const s_aszSddl[3] = {
    "D:(A;OICI;SDGA;;;SY)(A;OICI;SDGA;;;BA)(A;OICI;SDGA;;;WD)(A;OICI;SDGA;;;BU)",
    "D:(A;OICI;0x1F0003;;;SY)(A;OICI;0x1F0003;;;BA)(A;OICI;0x1F0003;;;WD)(A;OICI;0x1F0003;;;BU)",
    "D:(A;OICI;0x1F0001;;;SY)(A;OICI;0x1F0001;;;BA)(A;OICI;0x1F0001;;;WD)(A;OICI;0x1F0001;;;BU)",
};
// Appended only for platform generation 10 and up. SecurityParse checks that its entry is an "ML"
// one but takes no mode bits from it.
const char s_szMandatoryLabel[] = "S:(ML;OICI;NW;;;LW)";

struct OsSecurityRecord
{
    // The attributes below point at this member of the same record, so records must not be copied
    // or moved once they are filled.
    OsSecurityDescriptor ossecuritydescriptor;
    OsSecurityAttributes ossecurityattributes;
    bool blValid;
};
// Static storage keeps the pointers given out by the accessors valid for the whole run; a reset
// changes the contents, not the place.
OsSecurityRecord s_aossecurityrecord[3];

// The names of the variables of this process and thread.
void ArgumentsNames(char *a_szPlain, size_t a_sizetPlain, char *a_szUnicode, size_t a_sizetUnicode)
{
    unsigned long long ullProcess = (unsigned long long)OsGetCurrentProcessId();
    unsigned long long ullThread = (unsigned long long)OsGetCurrentThreadId();
    // Both ids are written in hexadecimal: process 6699 (0x1a2b) with thread 6700 (0x1a2c) gives
    // "VPL_OSSERVICESARGUMENTS_1a2b_1a2c". The thread is the calling one, so another thread gets
    // other names.
    SStrPrintf(a_szPlain, a_sizetPlain, "%s_%llx_%llx", s_szArgumentsPlain, ullProcess, ullThread);
    SStrPrintf(a_szUnicode, a_sizetUnicode, "%s_%llx_%llx", s_szArgumentsUnicode, ullProcess, ullThread);
}

// Text written into the document: inside CDATA a "]]>" would end the section
// and the element's closing tag would end the value early for the tag-text
// readers, so such a value is written as escaped text instead. Ordinary paths
// keep the CDATA form byte for byte.
bool ArgumentsNeedsEscape(const char *a_szValue)
{
    // A lone '>' does not count, since it ends neither the section nor the element: "a>b" stays in
    // CDATA, while "a<b" and "a&b" are escaped.
    return strstr(a_szValue, "]]>") || strchr(a_szValue, '<') || strchr(a_szValue, '&');
}

// Appends one character or entity at a time, so "a<b" becomes "a&lt;b". The destination needs at
// least one byte, because the terminator is written before the size is looked at.
void ArgumentsEscape(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    a_szDst[0] = 0;
    for (const char *psz = a_szValue; *psz; psz++)
    {
        const char *szAdd = nullptr;
        // Turns an ordinary character into a string, so that it takes the same length check and
        // copy as the entities.
        char szOne[2] = {*psz, 0};
        switch (*psz)
        {
        case '<': szAdd = "&lt;"; break;
        case '>': szAdd = "&gt;"; break;
        case '&': szAdd = "&amp;"; break;
        default: szAdd = szOne; break;
        }
        size_t sizet = strlen(a_szDst);
        // The extra 1 is the terminator. With 8 bytes, "a<b&" reaches "a&lt;b" (6 characters) and
        // then needs 6 + 5 + 1 = 12, so the result is empty.
        if (sizet + strlen(szAdd) + 1 > a_sizetDst)
        {
            // A value that does not fit is left out whole rather than cut.
            a_szDst[0] = 0;
            return;
        }
        // Copies the terminator along with the text, which the strlen of the next round depends
        // on.
        memcpy(a_szDst + sizet, szAdd, strlen(szAdd) + 1);
    }
}

// A value for an element: "<![CDATA[value]]>" normally, escaped text when the
// value could end the section or the element.
void ArgumentsCdata(char *a_szDst, size_t a_sizetDst, const char *a_szValue)
{
    if (ArgumentsNeedsEscape(a_szValue))
    {
        ArgumentsEscape(a_szDst, a_sizetDst, a_szValue);
        return;
    }
    // A negative result is treated as "does not fit", and the value is emptied just as
    // ArgumentsEscape does, so a section without its end never gets into the document.
    if (SStrPrintf(a_szDst, a_sizetDst, "<![CDATA[%s]]>", a_szValue) < 0)
    {
        a_szDst[0] = 0;
    }
}

// Works in place: each entity is longer than the character it stands for, so the write position
// never passes the read position. An unknown entity is copied as it is.
void ArgumentsUnescape(char *a_szValue)
{
    static const struct
    {
        const char *szEntity;
        char ch;
    } s_aentity[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    char *pszOut = a_szValue;
    for (const char *psz = a_szValue; *psz;)
    {
        bool blDone = false;
        if (*psz == '&')
        {
            for (const auto &entity : s_aentity)
            {
                size_t sizet = strlen(entity.szEntity);
                if (!strncmp(psz, entity.szEntity, sizet))
                {
                    *pszOut++ = entity.ch;
                    // Skips the whole entity, so its result is not looked at again: "&amp;lt;"
                    // becomes "&lt;" and not "<". This is what makes it the exact reverse of
                    // ArgumentsEscape.
                    psz += sizet;
                    blDone = true;
                    break;
                }
            }
        }
        if (!blDone)
        {
            *pszOut++ = *psz++;
        }
    }
    *pszOut = 0;
}

const char *StoreValue(uint32_t a_u32Tag)
{
    return g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : "";
}

int32_t DecimalOf(const char *a_szText)
{
    // Null and text without a leading number both give 0; reading stops at the first character
    // that is no digit, so "3abc" gives 3.
    return a_szText ? (int32_t)strtol(a_szText, nullptr, 10) : 0;
}

// Access-control texts: "D:" and entries "(A;flags;rights;;;account)", then an
// optional "S:" part with label entries. Every account that is given rights
// gets them on this platform through the owner (system, administrators) or the
// group (everyone, users); others may read and enter, never write.
bool SecurityParse(const char *a_szSddl, bool *a_pblGroup)
{
    *a_pblGroup = false;
    const char *psz = a_szSddl;
    // The text must open with the access part; one that holds only a label part is refused.
    if (strncmp(psz, "D:", 2))
    {
        return false;
    }
    psz += 2;
    bool blLabel = false;
    int iEntries = 0;
    while (*psz)
    {
        // Taken once only. A second "S:" falls through to the test for '(' and makes the whole
        // text invalid.
        if (!strncmp(psz, "S:", 2) && !blLabel)
        {
            blLabel = true;
            psz += 2;
            continue;
        }
        if (*psz != '(')
        {
            return false;
        }
        const char *pszEnd = strchr(psz, ')');
        if (!pszEnd)
        {
            return false;
        }
        char szEntry[128];
        // The length between the brackets: in "(ML;OICI;NW;;;LW)" the ')' is at offset 16, which
        // gives 16 - 0 - 1 = 15 characters.
        size_t sizet = (size_t)(pszEnd - psz - 1);
        // Leaves room for the terminator, so an entry may hold up to 127 characters.
        if (sizet >= sizeof(szEntry))
        {
            return false;
        }
        memcpy(szEntry, psz + 1, sizet);
        szEntry[sizet] = 0;
        // Six fields separated by ";".
        const char *apszField[6] = {};
        int iFields = 0;
        char *pszField = szEntry;
        // Cuts the local copy at each ";" and keeps pointers into it. Empty fields count:
        // "A;OICI;SDGA;;;SY" gives "A", "OICI", "SDGA", "", "" and "SY".
        for (;;)
        {
            // Tested before the store, so a seventh field is refused instead of being written past
            // the array.
            if (iFields == 6)
            {
                return false;
            }
            apszField[iFields++] = pszField;
            char *pszSemi = strchr(pszField, ';');
            if (!pszSemi)
            {
                break;
            }
            *pszSemi = 0;
            pszField = pszSemi + 1;
        }
        // Rights and account must be there, while the flags and the two object fields may be
        // empty.
        if (iFields != 6 || !apszField[2][0] || !apszField[5][0])
        {
            return false;
        }
        if (!blLabel)
        {
            // Only allow entries can be expressed as mode bits here, so any other type, such as a
            // deny entry, refuses the whole text.
            if (strcmp(apszField[0], "A"))
            {
                return false;
            }
            const char *szAccount = apszField[5];
            // One such account anywhere in the access part is enough to give the group write
            // rights; the entry's own rights text is not evaluated.
            if (!strcmp(szAccount, "WD") || !strcmp(szAccount, "BU") || !strcmp(szAccount, "AU"))
            {
                *a_pblGroup = true;
            }
            else if (strcmp(szAccount, "SY") && strcmp(szAccount, "BA") && strncmp(szAccount, "S-1-", 4))
            {
                // An account that is neither a known short name nor a written-out "S-1-" one
                // invalidates the text. The accepted ones of this branch leave the group flag as
                // it was.
                return false;
            }
            iEntries++;
        }
        else if (strcmp(apszField[0], "ML"))
        {
            return false;
        }
        psz = pszEnd + 1;
    }
    // Label entries are not counted, so "D:" alone or "D:S:(...)" is invalid.
    return iEntries > 0;
}
} // namespace

// ---------------------------------------------------------------------------
// Reading documents
// ---------------------------------------------------------------------------

bool OsServicesArgumentsGet(const char *a_szDocument, const char *a_szElement, char *a_szValue, size_t a_sizetValue)
{
    if (!a_szValue || !a_sizetValue)
    {
        return false;
    }
    // Emptied before the other checks, so a caller that ignores the result still reads a
    // terminated, empty string.
    a_szValue[0] = 0;
    if (!a_szDocument || !a_szElement)
    {
        return false;
    }
    char szOpen[64];
    char szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szElement);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szElement);
    const char *pszStart = strstr(a_szDocument, szOpen);
    // The form is read from the document itself, because only escaped text may be unescaped. In
    // CDATA a literal "&lt;" is part of the value and has to stay.
    bool blCdata = pszStart && !strncmp(pszStart + strlen(szOpen), "<![CDATA[", 9);
    if (!COsXml::GetTagValue(a_szDocument, szOpen, szClose, a_szValue, a_sizetValue, true, false))
    {
        a_szValue[0] = 0;
        return false;
    }
    if (!blCdata)
    {
        ArgumentsUnescape(a_szValue);
    }
    return true;
}

void OsServicesUnwrap(char *a_szValue)
{
    if (!a_szValue)
    {
        return;
    }
    size_t sizet = strlen(a_szValue);
    if (sizet >= 5 && !strncmp(a_szValue, "_T(\"", 4) && !strcmp(a_szValue + sizet - 2, "\")"))
    {
        memmove(a_szValue, a_szValue + 4, sizet - 6);
        a_szValue[sizet - 6] = 0;
    }
    // Tested after the wrapper is gone, so _T("NULL") ends up empty too.
    if (!strcmp(a_szValue, "0") || !strcasecmp(a_szValue, "NULL"))
    {
        a_szValue[0] = 0;
    }
}

// ---------------------------------------------------------------------------
// Building and publishing
// ---------------------------------------------------------------------------

void OsServicesBuildArguments(const char *a_szLogPath, const char *a_szModel, const char *a_szLevel, const char *a_szInherited,
                              const char *a_szRoot, bool a_blFromInterfaceOpen, bool a_blForceSetAccess)
{
    OsServicesState *pstate = &g_osservicesstate;
    // An identity that forbids inheritance leaves the arguments buffer, the store and the log
    // level untouched.
    if (strstr(OsServicesIdentity(), "<inherit>false</inherit>"))
    {
        return;
    }
    COsCfgImpl *poscfgimpl = g_poscfg ? g_poscfg->GetImpl() : nullptr;

    // With an inherited document nothing is composed: it is taken over as it is, and its values
    // are pushed into the store and the log.
    if (a_szInherited)
    {
        OsCfgCopyCut(pstate->szArguments, sizeof(pstate->szArguments), a_szInherited);
        // An empty inherited text has already emptied the arguments buffer by now; the store and
        // the log level keep their values.
        if (!pstate->szArguments[0])
        {
            return;
        }
        // The arguments only say which values of the document to apply.
        char szValue[OS_CFG_PATHSIZE];
        // The result needs no check: a missing element leaves szValue empty, and that empty text
        // is then what goes into the store's log folder.
        OsServicesArgumentsGet(pstate->szArguments, "logpath", szValue, sizeof(szValue));
        OsServicesUnwrap(szValue);
        if (a_szLogPath && poscfgimpl)
        {
            OsCfgCopyCut(poscfgimpl->m_szLogDirectory, sizeof(poscfgimpl->m_szLogDirectory), szValue);
        }
        OsServicesArgumentsGet(pstate->szArguments, "logmodel", szValue, sizeof(szValue));
        OsServicesUnwrap(szValue);
        if (a_szModel && poscfgimpl)
        {
            OsCfgCopyCut(poscfgimpl->m_szModelDirectory, sizeof(poscfgimpl->m_szModelDirectory), szValue);
        }
        OsServicesArgumentsGet(pstate->szArguments, "loglevel", szValue, sizeof(szValue));
        // A document without <loglevel> gives an empty text here and therefore level 0.
        if (a_szLevel && g_poslog)
        {
            g_poslog->SetLevel((uint32_t)DecimalOf(szValue));
        }
        return;
    }

    // The values may be the store's own members: copy them first.
    char szLogPath[OS_CFG_PATHSIZE];
    char szModel[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szLogPath, sizeof(szLogPath), a_szLogPath ? a_szLogPath : "");
    OsCfgCopyCut(szModel, sizeof(szModel), a_szModel ? a_szModel : "");
    if (poscfgimpl)
    {
        if (a_szLogPath)
        {
            OsCfgCopyCut(poscfgimpl->m_szLogDirectory, sizeof(poscfgimpl->m_szLogDirectory), szLogPath);
        }
        if (a_szModel)
        {
            OsCfgCopyCut(poscfgimpl->m_szModelDirectory, sizeof(poscfgimpl->m_szModelDirectory), szModel);
        }
    }
    // Set before the document is composed, because the level written there is read back from the
    // log further down.
    if (a_szLevel && g_poslog)
    {
        g_poslog->SetLevel((uint32_t)DecimalOf(a_szLevel));
    }

    // Decides which of two document shapes is written. A null and an empty model folder both give
    // the shape without <logmodel>.
    const bool blModel = a_szModel && a_szModel[0];
    char szApplication[OS_CFG_PATHSIZE];
    OsCfgCopyCut(szApplication, sizeof(szApplication), g_poscfg ? StoreValue(OS_CFGTAG_APPLICATION) : (blModel ? "" : "(null oscfg)"));
    // With a log present the document carries the level the log reports; without one it carries
    // the caller's number, or 0 for a null text.
    int32_t i32Level = g_poslog ? (int32_t)g_poslog->GetLevel() : DecimalOf(a_szLevel);

    char szRoot[OS_CFG_PATHSIZE];
    char szLegacy[OS_CFG_PATHSIZE];
    char szUser[OS_CFG_PATHSIZE];
    // With a store its own texts go into the document and replace the copies made above, so they
    // must be read after the folders were stored. a_szRoot plays no part in this branch.
    if (g_poscfg)
    {
        OsCfgCopyCut(szRoot, sizeof(szRoot), StoreValue(OS_CFGTAG_ROOTPATH));
        OsCfgCopyCut(szLegacy, sizeof(szLegacy), StoreValue(OS_CFGTAG_ROOTPATHLEGACY));
        OsCfgCopyCut(szUser, sizeof(szUser), StoreValue(OS_CFGTAG_ROOTPATHUSER));
        OsCfgCopyCut(szLogPath, sizeof(szLogPath), StoreValue(OS_CFGTAG_LOGDIRECTORY));
        if (blModel)
        {
            OsCfgCopyCut(szModel, sizeof(szModel), StoreValue(OS_CFGTAG_MODELDIRECTORY));
        }
    }
    else
    {
        // Without a store one root serves all three elements. If a_szRoot is null and no model is
        // given, the legacy and user roots take the state's root path, but <rootpath> reads
        // "(null)".
        const char *szOther = a_szRoot ? a_szRoot : pstate->szRootPath;
        OsCfgCopyCut(szLegacy, sizeof(szLegacy), szOther);
        OsCfgCopyCut(szUser, sizeof(szUser), szOther);
        OsCfgCopyCut(szRoot, sizeof(szRoot), blModel ? szOther : (a_szRoot ? a_szRoot : "(null)"));
    }

    // Paths come from files and the environment: each is made safe for its element.
    char szRootText[OS_CFG_PATHSIZE + 16];
    char szLegacyText[OS_CFG_PATHSIZE + 16];
    char szUserText[OS_CFG_PATHSIZE + 16];
    char szLogText[OS_CFG_PATHSIZE + 16];
    char szAppText[OS_CFG_PATHSIZE + 16];
    char szModelText[OS_CFG_PATHSIZE];
    char szCallerText[128];
    // The CDATA frame adds 9 + 3 = 12 characters, so the 16 spare bytes hold it even around a path
    // of full length. Escaping can grow a value further, and one that then no longer fits becomes
    // empty.
    ArgumentsCdata(szRootText, sizeof(szRootText), szRoot);
    ArgumentsCdata(szLegacyText, sizeof(szLegacyText), szLegacy);
    ArgumentsCdata(szUserText, sizeof(szUserText), szUser);
    ArgumentsCdata(szLogText, sizeof(szLogText), szLogPath);
    ArgumentsCdata(szAppText, sizeof(szAppText), szApplication);
    // The model folder and the caller's name are always written as escaped text, never as CDATA.
    // Each '&' grows by 4 characters, and a value that outgrows its buffer becomes empty.
    ArgumentsEscape(szModelText, sizeof(szModelText), szModel);
    ArgumentsEscape(szCallerText, sizeof(szCallerText), pstate->szUniqueName);

    const char *szInterfaceOpen = a_blFromInterfaceOpen ? "true" : "false";
    const char *szForce = a_blForceSetAccess ? "true" : "false";
    int i;
    if (blModel)
    {
        // Apart from <logmodel> this is the same document as the one below: a new element has to
        // go into both formats, with its argument at the same position.
        i = SStrPrintf(pstate->szArguments, sizeof(pstate->szArguments),
                       "<arguments>\n\t<rootpath>%s</rootpath>\n\t<legacyrootpath>%s</legacyrootpath>\n\t<userrootpath>%s</userrootpath>\n"
                       "\t<logpath>%s</logpath>\n\t<logmodel>%s</logmodel>\n\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
                       "\t<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>\n\t<app>%s</app>\n</arguments>",
                       szRootText, szLegacyText, szUserText, szLogText, szModelText, (int)i32Level, szCallerText, szInterfaceOpen, szForce, szAppText);
    }
    else
    {
        i = SStrPrintf(pstate->szArguments, sizeof(pstate->szArguments),
                       "<arguments>\n\t<rootpath>%s</rootpath>\n\t<legacyrootpath>%s</legacyrootpath>\n\t<userrootpath>%s</userrootpath>\n"
                       "\t<logpath>%s</logpath>\n\t<loglevel>%d</loglevel>\n\t<callersuniquename>%s</callersuniquename>\n"
                       "\t<frominterfaceopen>%s</frominterfaceopen>\n\t<forcesetaccess>%s</forcesetaccess>\n\t<app>%s</app>\n</arguments>",
                       szRootText, szLegacyText, szUserText, szLogText, (int)i32Level, szCallerText, szInterfaceOpen, szForce, szAppText);
    }
    // A cut document would lack its closing tag, so nothing is kept. An export then publishes
    // empty variables, which the import passes over.
    if (i < 0)
    {
        OSLOG(1, "arguments do not fit...");
        pstate->szArguments[0] = 0;
    }
}

// With true the variables are written and the lock stays held on return, so they remain as they
// are while the caller starts a child or loads a library. The caller then has to call again with
// false; until that happens, every other taker of the lock waits.
void OsServicesArgumentsExport(bool a_blLock)
{
    if (!a_blLock)
    {
        OsSyncSpinUnlock(&g_u64ServicesArgumentsLock);
        return;
    }
    OsSyncSpinLock(&g_u64ServicesArgumentsLock);
    const char *szArguments = g_osservicesstate.szArguments;
    OSLOG(4, "VPL_OSSERVICESARGUMENTS set...<%s>", szArguments);
    char szPlain[64];
    char szUnicode[64];
    // Named after the exporting thread, which is what an import on this same thread looks for
    // first.
    ArgumentsNames(szPlain, sizeof(szPlain), szUnicode, sizeof(szUnicode));
    if (setenv(szPlain, szArguments, 1) != 0)
    {
        OSLOG(1, "SetEnv error...<%s> <%s>", szPlain, szArguments);
    }
    OsCfgSetEnvUtf8(szUnicode, szArguments);
    // A child process has other ids and so never finds the names above; these shared names are the
    // ones it can read.
    if (setenv(s_szArgumentsPlain, szArguments, 1) != 0)
    {
        OSLOG(1, "SetEnv error...<%s> <%s>", s_szArgumentsPlain, szArguments);
    }
    OsCfgSetEnvUtf8(s_szArgumentsUnicode, szArguments);
    // Leaves no error number behind from the environment calls, so a caller that checks errno next
    // does not take one for its own.
    errno = 0;
}

// ---------------------------------------------------------------------------
// Keeping the arguments across a walk over other models
// ---------------------------------------------------------------------------

COsServicesArgumentsKeep::COsServicesArgumentsKeep() : m_poscfg(g_poscfg)
{
    char szPlain[64];
    char szUnicode[64];
    // The names are fixed here and stored with the values, so the destructor restores the same
    // variables even if it runs on another thread.
    ArgumentsNames(szPlain, sizeof(szPlain), szUnicode, sizeof(szUnicode));
    // Waits for an export in progress, so the document and the four variables are read as one
    // matching set.
    OsSyncSpinLock(&g_u64ServicesArgumentsLock);
    m_strArguments = g_osservicesstate.szArguments;
    // The variables are kept as they are in the environment, whatever their encoding.
    for (const char *szName : {(const char *)szPlain, (const char *)szUnicode, s_szArgumentsPlain, s_szArgumentsUnicode})
    {
        const char *szValue = getenv(szName);
        // The last member tells an unset variable from an empty one: the first is removed again
        // later, the second is set to "". Name and value are copied, as the local buffers end here
        // and a later setenv may invalidate the pointer from getenv.
        m_vecVariable.push_back({szName, szValue ? szValue : "", szValue != nullptr});
    }
    OsSyncSpinUnlock(&g_u64ServicesArgumentsLock);
    const COsCfgImpl *poscfgimpl = m_poscfg ? m_poscfg->GetImpl() : nullptr;
    if (poscfgimpl)
    {
        m_strModelDirectory = poscfgimpl->m_szModelDirectory;
        m_strLogDirectory = poscfgimpl->m_szLogDirectory;
    }
}

COsServicesArgumentsKeep::~COsServicesArgumentsKeep()
{
    // Only the store that was kept gets its folders back.
    COsCfgImpl *poscfgimpl = (m_poscfg && m_poscfg == g_poscfg) ? g_poscfg->GetImpl() : nullptr;
    if (poscfgimpl)
    {
        OsCfgCopyCut(poscfgimpl->m_szModelDirectory, sizeof(poscfgimpl->m_szModelDirectory), m_strModelDirectory.c_str());
        OsCfgCopyCut(poscfgimpl->m_szLogDirectory, sizeof(poscfgimpl->m_szLogDirectory), m_strLogDirectory.c_str());
    }
    // Takes the lock itself, so an export made during the object's life must have been released
    // before the object goes out of scope.
    OsSyncSpinLock(&g_u64ServicesArgumentsLock);
    OsCfgCopyCut(g_osservicesstate.szArguments, sizeof(g_osservicesstate.szArguments), m_strArguments.c_str());
    for (const Variable &variable : m_vecVariable)
    {
        // setenv and unsetenv both return 0 on success, so one test covers either way of
        // restoring.
        if (variable.blSet ? setenv(variable.strName.c_str(), variable.strValue.c_str(), 1) : unsetenv(variable.strName.c_str()))
        {
            OSLOG(1, "SetEnv error...<%s>", variable.strName.c_str());
        }
    }
    OsSyncSpinUnlock(&g_u64ServicesArgumentsLock);
    errno = 0;
}

void OsServicesArgumentsImport(char *a_szBuffer, size_t a_sizetBuffer, bool a_blDiscard)
{
    char *szBuffer = a_szBuffer;
    size_t sizetBuffer = a_sizetBuffer;
    // Without a usable buffer the text goes into the process's own arguments buffer, replacing
    // what is there.
    if (!szBuffer || !sizetBuffer)
    {
        szBuffer = g_osservicesstate.szArguments;
        sizetBuffer = sizeof(g_osservicesstate.szArguments);
    }
    szBuffer[0] = 0;
    char szPlain[64];
    char szUnicode[64];
    ArgumentsNames(szPlain, sizeof(szPlain), szUnicode, sizeof(szUnicode));

    // The result buffer serves as scratch space for this flag; the search below empties it again
    // before each read.
    OsCfgGetEnv(s_szArgumentsDisabled, "", sizetBuffer, szBuffer, false);
    // Comes before the search, so the search sees the environment as these calls leave it. The
    // flag variable is among the five, so it is dealt with together with the documents it
    // concerns.
    if (szBuffer[0] == '1' || a_blDiscard)
    {
        OsCfgSetEnv(s_szArgumentsDisabled, nullptr);
        OsCfgSetEnv(szPlain, nullptr);
        OsCfgSetEnv(szUnicode, nullptr);
        OsCfgSetEnv(s_szArgumentsPlain, nullptr);
        OsCfgSetEnv(s_szArgumentsUnicode, nullptr);
    }
    // Search order, first match wins: the names of this process and thread come before the shared
    // ones, and in each pair the Unicode name before the plain one.
    const struct
    {
        const char *szName;
        bool blUtf8;
    } avariable[] = {{szUnicode, true}, {szPlain, false}, {s_szArgumentsUnicode, true}, {s_szArgumentsPlain, false}};
    // Only the arguments buffer remembers where its text came from.
    const bool blOwnBuffer = szBuffer == g_osservicesstate.szArguments;
    for (const auto &variable : avariable)
    {
        szBuffer[0] = 0;
        // A text too long for the buffer is no document.
        if (OsCfgGetEnv(variable.szName, "", sizetBuffer, szBuffer, variable.blUtf8) != OS_STS_SUCCESS)
        {
            szBuffer[0] = 0;
            continue;
        }
        // Both tags must be present. Other text, such as the empty value of a failed build, is
        // passed over and the next variable is tried.
        if (szBuffer[0] && strstr(szBuffer, "<arguments>") && strstr(szBuffer, "</arguments>"))
        {
            if (blOwnBuffer)
            {
                // The name is copied because szUnicode and szPlain end with this call.
                SStrCpy(g_osservicesstate.szArgumentsName, sizeof(g_osservicesstate.szArgumentsName), variable.szName);
            }
            return;
        }
    }
    // No document found: the buffer is empty, and the remembered name falls back to the shared
    // plain one.
    szBuffer[0] = 0;
    if (blOwnBuffer)
    {
        SStrCpy(g_osservicesstate.szArgumentsName, sizeof(g_osservicesstate.szArgumentsName), s_szArgumentsPlain);
    }
}

// The flags are independent bits and can be combined; each part runs only for its own bit.
void OsServicesArgumentsClear(uint32_t a_u32Flags)
{
    if (a_u32Flags & OS_SERVICESARGUMENTS_CLEARBUFFER)
    {
        g_osservicesstate.szArguments[0] = 0;
    }
    if (a_u32Flags & OS_SERVICESARGUMENTS_CLEARPROCESS)
    {
        char szPlain[64];
        char szUnicode[64];
        ArgumentsNames(szPlain, sizeof(szPlain), szUnicode, sizeof(szUnicode));
        OsCfgSetEnv(szPlain, nullptr);
        OsCfgSetEnv(szUnicode, nullptr);
        // Other threads and children read the shared names too, so they are touched only for the
        // services owner or on explicit request.
        if (OsCfgGetServicesOwner() || (a_u32Flags & OS_SERVICESARGUMENTS_CLEARPLAIN))
        {
            OsCfgSetEnv(s_szArgumentsPlain, nullptr);
            OsCfgSetEnv(s_szArgumentsUnicode, nullptr);
        }
    }
    if (a_u32Flags & OS_SERVICESARGUMENTS_CLEARALL)
    {
        const OsCfgEnvironment *posenvironment = OsCfgGetEnvironment();
        for (const OsCfgEnvironment *p = posenvironment; p && p->szName; p++)
        {
            // Compares the 23 characters of the prefix without its terminator, in any letter case.
            // This catches the names of other processes and threads as well as the Unicode and
            // disabling variables.
            if (!strncasecmp(p->szName, s_szArgumentsPlain, sizeof(s_szArgumentsPlain) - 1))
            {
                unsetenv(p->szName);
            }
        }
        errno = 0;
    }
}

// ---------------------------------------------------------------------------
// Security
// ---------------------------------------------------------------------------

bool OsSecurityConvert(const char *a_szSddl, OsSecurityDescriptor *a_possecuritydescriptor)
{
    if (!a_szSddl || !a_possecuritydescriptor)
    {
        return false;
    }
    // Zeroed before parsing, so a refused text leaves modes of 0, which the mode functions read as
    // "use the default".
    memset(a_possecuritydescriptor, 0, sizeof(*a_possecuritydescriptor));
    bool blGroup = false;
    if (!SecurityParse(a_szSddl, &blGroup))
    {
        return false;
    }
    OsCfgCopyCut(a_possecuritydescriptor->szSddl, sizeof(a_possecuritydescriptor->szSddl), a_szSddl);
    // Rights for every user become the group's; the world may look, never write.
    a_possecuritydescriptor->u32FolderMode = blGroup ? 0775u : 0755u;
    a_possecuritydescriptor->u32FileMode = blGroup ? 0664u : 0644u;
    return true;
}

// Also clears the descriptor pointers, so OsSecurityFolderMode and OsSecurityFileMode answer with
// their defaults until OsSecurityCreate has run again.
void OsServicesSecurityReset()
{
    memset(s_aossecurityrecord, 0, sizeof(s_aossecurityrecord));
    for (OsSecurityRecord &record : s_aossecurityrecord)
    {
        // Has to follow the memset, which wipes the length as well.
        record.ossecurityattributes.nLength = (uint32_t)sizeof(OsSecurityAttributes);
    }
}

void OsSecurityCreate()
{
    OsServicesSecurityReset();
    // An unknown generation reads as 0 and gets no label.
    const bool blLabel = COsCfg::InfoGetLong(OS_CFGINFO_OS_GENERATION, 0, false) >= 10;
    for (size_t ii = 0; ii < 3; ii++)
    {
        char szSddl[512];
        SStrCpy(szSddl, sizeof(szSddl), s_aszSddl[ii]);
        if (blLabel)
        {
            SStrCat(szSddl, sizeof(szSddl), s_szMandatoryLabel);
        }
        OsSecurityRecord &record = s_aossecurityrecord[ii];
        if (!OsSecurityConvert(szSddl, &record.ossecuritydescriptor))
        {
            // This record and the following ones keep the default security.
            break;
        }
        // Connected only after a successful conversion, so a refused text leaves this pointer null
        // and the record on default security. Each text above names everyone and users, so a
        // filled record has modes 0775 and 0664.
        record.ossecurityattributes.lpSecurityDescriptor = &record.ossecuritydescriptor;
        record.ossecurityattributes.bInheritHandle = 0;
        record.blValid = true;
    }
}

// Nothing was allocated. Pointers handed out earlier stay valid but now describe default security.
void OsSecurityFree()
{
    OsServicesSecurityReset();
}

OsSecurityAttributes *OsSecurityAttributesFile()
{
    // Set on every call, so the result has its length even when OsSecurityCreate has not run; the
    // descriptor pointer is then null.
    s_aossecurityrecord[0].ossecurityattributes.nLength = (uint32_t)sizeof(OsSecurityAttributes);
    return &s_aossecurityrecord[0].ossecurityattributes;
}

OsSecurityAttributes *OsSecurityAttributesEvent()
{
    s_aossecurityrecord[1].ossecurityattributes.nLength = (uint32_t)sizeof(OsSecurityAttributes);
    return &s_aossecurityrecord[1].ossecurityattributes;
}

OsSecurityAttributes *OsSecurityAttributesMutex()
{
    s_aossecurityrecord[2].ossecurityattributes.nLength = (uint32_t)sizeof(OsSecurityAttributes);
    return &s_aossecurityrecord[2].ossecurityattributes;
}

// A descriptor pointer that is not null must lead to an OsSecurityDescriptor, since it is cast
// without a check.
uint32_t OsSecurityFolderMode(const OsSecurityAttributes *a_possecurityattributes)
{
    const OsSecurityDescriptor *p = a_possecurityattributes ? (const OsSecurityDescriptor *)a_possecurityattributes->lpSecurityDescriptor : nullptr;
    // Mode 0 counts as not set and gives 0775. The mask removes write access for others: 0777
    // becomes 0775, while 0755 stays 0755.
    return (p && p->u32FolderMode) ? (p->u32FolderMode & 0775u) : 0775u;
}

uint32_t OsSecurityFileMode(const OsSecurityAttributes *a_possecurityattributes)
{
    const OsSecurityDescriptor *p = a_possecurityattributes ? (const OsSecurityDescriptor *)a_possecurityattributes->lpSecurityDescriptor : nullptr;
    // Works like the folder mode but without execute bits: 0 gives 0664, and 0666 is cut to 0664.
    return (p && p->u32FileMode) ? (p->u32FileMode & 0664u) : 0664u;
}
