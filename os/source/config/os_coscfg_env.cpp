// Environment variables and the brand section.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <strings.h>
#include <unistd.h>

#include "os_coscfgimpl.h"
#include "os_coslog.h"
#include "os_cosresource.h"
#include "os_cosmem.h"

// Reads and writes environment variables, keeps a snapshot of the whole environment and fills the
// store's brand members. The typed readers pass their default to OsCfgGetEnv as text and parse
// what comes back, so that one function settles lengths and empty values. Writes end in
// OsCfgSetEnv, which replaces the entry of a reserved name in place under a mutex and leaves other
// names to setenv and unsetenv. The snapshot is two heap blocks that are built and freed together.
// SetBrand takes its names from one variable or, without it, from the tagged text that
// OsCfgBrandResource loads.
extern char **environ;

namespace
{
// The environment snapshot: a text block of "name\0value\0" and the pair array
// pointing into it. Owned here until the next snapshot or the store's end.
char *s_szEnvironmentText = nullptr;
// The array ends with a pair of null pointers. Its other pointers lead into s_szEnvironmentText,
// so neither block is of use without the other.
OsCfgEnvironment *s_poscfgenvironment = nullptr;

// Clears each pointer after freeing its block, so a second call does nothing and a snapshot with
// only one successful allocation can be released too. Pointers handed out by OsCfgGetEnvironment
// are dead afterwards.
void CfgFreeEnvironment()
{
    if (s_poscfgenvironment)
    {
        OSMEMFREE(s_poscfgenvironment);
        s_poscfgenvironment = nullptr;
    }
    if (s_szEnvironmentText)
    {
        OSMEMFREE(s_szEnvironmentText);
        s_szEnvironmentText = nullptr;
    }
}

// Length of a UTF-8 text in UTF-16 code units; invalid bytes count as one unit.
size_t CfgUtf16Length(const char *a_sz)
{
    size_t sizet = 0;
    for (const unsigned char *p = (const unsigned char *)a_sz; *p;)
    {
        // A four-byte sequence lies outside the 16-bit range and takes a surrogate pair, hence two
        // units. Testing the following bytes for zero keeps p from stepping over the terminator
        // when the text ends inside a sequence. One-, two- and four-byte characters in a row are 7
        // bytes and count 1 + 1 + 2 = 4 units.
        if (*p >= 0xF0 && *p < 0xF8 && p[1] && p[2] && p[3])
        {
            sizet += 2;
            p += 4;
        }
        else if (*p >= 0xE0 && *p < 0xF0 && p[1] && p[2])
        {
            sizet += 1;
            p += 3;
        }
        else if (*p >= 0xC0 && *p < 0xE0 && p[1])
        {
            sizet += 1;
            p += 2;
        }
        else
        {
            sizet += 1;
            p += 1;
        }
    }
    return sizet;
}

// The first a_sizetMax characters of a tag's text, CDATA markers removed; false
// when the element is missing or longer.
bool CfgBrandElement(const char *a_szBrand, const char *a_szTag, char *a_szValue, size_t a_sizetValue)
{
    char szOpen[64];
    char szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szTag);
    // The search includes the closing bracket of the tag, so looking for companyname does not stop
    // at companynameshort. The first match in the text wins.
    const char *pszStart = strstr(a_szBrand, szOpen);
    if (!pszStart)
    {
        return false;
    }
    pszStart += strlen(szOpen);
    const char *pszEnd = strstr(pszStart, szClose);
    if (!pszEnd)
    {
        return false;
    }
    // The length test comes from 9 characters of opening marker plus 3 of closing marker, so the
    // two cannot overlap. A 15-character content wrapping "abc" loses 12 and leaves 3.
    if (!strncmp(pszStart, "<![CDATA[", 9) && pszEnd - pszStart >= 12 && !strncmp(pszEnd - 3, "]]>", 3))
    {
        pszStart += 9;
        pszEnd -= 3;
    }
    size_t sizetLength = (size_t)(pszEnd - pszStart);
    // On failure the caller's buffer is left untouched. With the 256-byte buffer that SetBrand
    // passes, the limit of 254 characters is the one that decides.
    if (sizetLength > 254 || sizetLength + 1 > a_sizetValue)
    {
        return false;
    }
    memcpy(a_szValue, pszStart, sizetLength);
    a_szValue[sizetLength] = 0;
    return true;
}
} // namespace

// Copies the variable, or the default when the variable is missing or empty, into the caller's
// buffer. Nothing is ever cut: a text that does not fit gives OS_STS_OVERFLOW and leaves an empty
// string, which lets callers ignore the status and test the first character. The buffer is not
// written when an argument is refused.
EOSSTS OsCfgGetEnv(const char *a_szEnvName, const char *a_szDefault, size_t a_sizetBytes, char *a_szValue, bool a_blUtf8)
{
    if (!a_szEnvName)
    {
        OSLOG(1, "a_szEnvName is null");
        return OS_STS_BADARG;
    }
    if (!a_szEnvName[0])
    {
        OSLOG(1, "a_szEnvName is empty");
        return OS_STS_BADARG;
    }
    if (!a_szValue)
    {
        OSLOG(1, "a_szValue is null...<%s>", a_szEnvName);
        return OS_STS_BADARG;
    }
    if (a_sizetBytes <= 1)
    {
        OSLOG(1, "a_sizetBytes <= 1...<%s> %d", a_szEnvName, (int)a_sizetBytes);
        return OS_STS_BADARG;
    }

    a_szValue[0] = 0;
    // The names a UTF-8 caller may use are at most 255 characters.
    const char *szEnv = (a_blUtf8 && CfgUtf16Length(a_szEnvName) > 255) ? nullptr : getenv(a_szEnvName);
    bool blDefault = !szEnv || !szEnv[0];
    if (!blDefault)
    {
        size_t sizetLength = strlen(szEnv);
        if (!a_blUtf8)
        {
            if (sizetLength + 1 > a_sizetBytes)
            {
                OSLOG(1, "GetEnv error, buffer too small...<%s> (%d > %d)", a_szEnvName, (int)(sizetLength + 1), (int)a_sizetBytes);
                errno = 0;
                return OS_STS_OVERFLOW;
            }
            memcpy(a_szValue, szEnv, sizetLength + 1);
        }
        else
        {
            // Read in UTF-16 characters into one more than the buffer holds, then
            // converted; a value that fits as characters but not as bytes gives
            // the default.
            size_t sizetUnits = CfgUtf16Length(szEnv);
            // The test amounts to units greater than bytes. With a 4-byte buffer, 5 plain letters
            // give 6 > 5 and overflow; 4 letters pass here with 5 > 5 false, then fail the byte
            // test below with 5 > 4 and yield the default.
            if (sizetUnits + 1 > a_sizetBytes + 1)
            {
                OSLOG(1, "GetEnv error, buffer too small...<%s> (%d > %d)", a_szEnvName, (int)(sizetUnits + 1), (int)a_sizetBytes);
                errno = 0;
                return OS_STS_OVERFLOW;
            }
            if (sizetLength + 1 > a_sizetBytes)
            {
                blDefault = true;
            }
            else
            {
                memcpy(a_szValue, szEnv, sizetLength + 1);
            }
        }
    }
    if (blDefault)
    {
        // A null default counts as an empty one, so a caller without a default gets an empty
        // string and success.
        const char *szDefault = a_szDefault ? a_szDefault : "";
        size_t sizetDefault = strlen(szDefault);
        if (sizetDefault + 1 > a_sizetBytes)
        {
            OSLOG(1, "GetEnv error...<%s> <%s> %d", a_szEnvName, szDefault, (int)a_sizetBytes);
            errno = 0;
            return OS_STS_OVERFLOW;
        }
        memcpy(a_szValue, szDefault, sizetDefault + 1);
    }
    errno = 0;
    return OS_STS_SUCCESS;
}

// The default travels through OsCfgGetEnv as a word, so a missing or empty variable parses back to
// it. Only true, false, 1 and 0 are understood, the words in any case. Other values, and values of
// 16 characters or more, also give the default; a null name gives false whatever the default is.
bool OsCfgGetEnvBool(const char *a_szEnvName, bool a_blDefault)
{
    if (!a_szEnvName)
    {
        OSLOG(64, "a_szEnvName is null...");
        return false;
    }
    char szValue[16];
    if (OsCfgGetEnv(a_szEnvName, a_blDefault ? "true" : "false", sizeof(szValue), szValue, false) != OS_STS_SUCCESS)
    {
        return a_blDefault;
    }
    if (!strcasecmp(szValue, "false") || !strcmp(szValue, "0"))
    {
        return false;
    }
    if (!strcasecmp(szValue, "true") || !strcmp(szValue, "1"))
    {
        return true;
    }
    OSLOG(64, "unrecognized value...<%s>, returning default...%d", szValue, (int)a_blDefault);
    return a_blDefault;
}

// Parsing stops at the first character that is not a digit, so "12abc" gives 12 and "abc" gives 0,
// not the default. The default is used for a missing, empty or overlong value.
int32_t OsCfgGetEnvLong(const char *a_szEnvName, int32_t a_i32Default)
{
    if (!a_szEnvName)
    {
        OSLOG(64, "a_szEnvName is null...");
        return 0;
    }
    char szDefault[16];
    SStrPrintf(szDefault, sizeof(szDefault), "%d", a_i32Default);
    char szValue[32];
    if (OsCfgGetEnv(a_szEnvName, szDefault, sizeof(szValue), szValue, false) != OS_STS_SUCCESS)
    {
        return a_i32Default;
    }
    long long ll = strtoll(szValue, nullptr, 10);
    errno = 0;
    // Out-of-range values are clamped, not wrapped: "3000000000" gives 2147483647. strtoll itself
    // stops at the limits of long long, so longer digit strings end at the same clamp.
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

// Tells a missing variable from an empty one, which OsCfgGetEnv treats alike. A reserved name has
// an entry even when its value is empty, so it counts as set here.
bool OsCfgIsEnvUnset(const char *a_szEnvName)
{
    if (!a_szEnvName)
    {
        OSLOG(64, "a_szEnvName is null...");
        return true;
    }
    return getenv(a_szEnvName) == nullptr;
}

namespace
{
// The reserved names, and every "name=value" text ever put in one of their
// entries: a reader may still hold any of them, so none is freed; a value set
// again reuses its text.
std::mutex s_mutexEnvReserved;
// Guarded by s_mutexEnvReserved. Names are only added, so a name once reserved stays so for the
// life of the process.
std::vector<std::string> s_vecstrEnvReserved;
// Never destroyed: the environment points at its texts to the very end.
std::vector<char *> &s_vecpszEnvTexts = *new std::vector<char *>();

// The caller must hold s_mutexEnvReserved, since the vector may grow in another thread.
bool IsEnvReserved(const char *a_szEnvName)
{
    for (const std::string &str : s_vecstrEnvReserved)
    {
        if (str == a_szEnvName)
        {
            return true;
        }
    }
    return false;
}

// The entry of the name in the environment, or NULL.
char **FindEnvEntry(const char *a_szEnvName)
{
    const size_t sizetName = strlen(a_szEnvName);
    for (char **ppsz = environ; ppsz && *ppsz; ppsz++)
    {
        // The '=' right after the name makes the match exact: looking for "AB" passes over
        // "ABC=1". The comparison runs first, so the index is within the entry's text.
        if (strncmp(*ppsz, a_szEnvName, sizetName) == 0 && (*ppsz)[sizetName] == '=')
        {
            return ppsz;
        }
    }
    return nullptr;
}
} // namespace

// Makes sure the name has an entry, which OsCfgSetEnv can later replace by storing one pointer.
// Adding an entry through setenv may move the environ array, so names are best reserved before
// other threads read the environment. Reserving a name again changes nothing.
EOSSTS OsCfgReserveEnv(const char *a_szEnvName)
{
    if (!a_szEnvName || !a_szEnvName[0] || strchr(a_szEnvName, '='))
    {
        OSLOG(1, "SetEnv bad arg...");
        return OS_STS_BADARG;
    }
    std::lock_guard<std::mutex> lock(s_mutexEnvReserved);
    // The overwrite argument is 0 and setenv runs only when the name is missing, so an inherited
    // value survives the reservation.
    if (!getenv(a_szEnvName) && setenv(a_szEnvName, "", 0) != 0)
    {
        OSLOG(1, "SetEnv error...<%s> <%s>", a_szEnvName, "");
        errno = 0;
        return OS_STS_OVERFLOW;
    }
    if (!IsEnvReserved(a_szEnvName))
    {
        s_vecstrEnvReserved.push_back(a_szEnvName);
    }
    return OS_STS_SUCCESS;
}

// A null value has two meanings: it removes an ordinary variable, but sets a reserved one to an
// empty string, because the entry must stay in place for readers walking environ.
EOSSTS OsCfgSetEnv(const char *a_szEnvName, const char *a_szValue)
{
    if (!a_szEnvName)
    {
        OSLOG(1, "SetEnv bad arg...");
        return OS_STS_BADARG;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutexEnvReserved);
        char **ppszEntry = IsEnvReserved(a_szEnvName) ? FindEnvEntry(a_szEnvName) : nullptr;
        if (ppszEntry)
        {
            const std::string strText = std::string(a_szEnvName) + "=" + (a_szValue ? a_szValue : "");
            if (strText == *ppszEntry)
            {
                return OS_STS_SUCCESS;
            }
            char *pszText = nullptr;
            // Looking for an equal text first bounds the memory that is never freed: switching a
            // variable between two values a thousand times keeps at most two texts.
            for (char *psz : s_vecpszEnvTexts)
            {
                if (strText == psz)
                {
                    pszText = psz;
                    break;
                }
            }
            if (!pszText)
            {
                pszText = strdup(strText.c_str());
                if (!pszText)
                {
                    OSLOG(1, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue ? a_szValue : "");
                    return OS_STS_OVERFLOW;
                }
                s_vecpszEnvTexts.push_back(pszText);
            }
            // One aligned pointer: a reader sees the old text or the new one.
            __atomic_store_n(ppszEntry, pszText, __ATOMIC_RELEASE);
            return OS_STS_SUCCESS;
        }
    }
    // Reached for names that are not reserved, and for a reserved name whose entry is no longer in
    // environ. The mutex is already released here.
    if (!a_szValue)
    {
        unsetenv(a_szEnvName);
        errno = 0;
        return OS_STS_SUCCESS;
    }
    if (setenv(a_szEnvName, a_szValue, 1) != 0)
    {
        OSLOG(1, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue);
        errno = 0;
        return OS_STS_OVERFLOW;
    }
    return OS_STS_SUCCESS;
}

// Checks lengths in UTF-16 units, then leaves the work to OsCfgSetEnv. A name of 63 units passes
// and one of 64 gives OS_STS_OVERFLOW. A null value skips the length check and keeps its meaning
// there.
EOSSTS OsCfgSetEnvUtf8(const char *a_szEnvName, const char *a_szValue)
{
    if (!a_szEnvName)
    {
        OSLOG(1, "SetEnv bad arg...");
        return OS_STS_BADARG;
    }
    // The same limits as the UTF-16 forms: a name of 63 characters, a value of
    // 65,535.
    if (CfgUtf16Length(a_szEnvName) > 63 || (a_szValue && CfgUtf16Length(a_szValue) > 65535))
    {
        OSLOG(1, "SetEnv error...<%s> <%s>", a_szEnvName, a_szValue ? a_szValue : "(null)");
        return OS_STS_OVERFLOW;
    }
    return OsCfgSetEnv(a_szEnvName, a_szValue);
}

// Counts first, then copies into two blocks of that size. Both counts start at 1, the pair count
// for the closing null pair: "A=1" and "B=" need 1 + 4 + 3 = 8 bytes and 3 pairs. The previous
// snapshot is freed at the start, so a caller must not keep its pointer across calls. Null means
// that memory ran out.
const OsCfgEnvironment *OsCfgGetEnvironment()
{
    CfgFreeEnvironment();
    size_t sizetText = 1;
    size_t sizetPairs = 1;
    for (char **ppsz = environ; ppsz && *ppsz; ppsz++)
    {
        sizetText += strlen(*ppsz) + 1;
        sizetPairs++;
    }
    s_szEnvironmentText = (char *)OSMEMALLOC(sizetText, "environment");
    s_poscfgenvironment = (OsCfgEnvironment *)OSMEMALLOC(sizetPairs * sizeof(OsCfgEnvironment), "environment");
    if (!s_szEnvironmentText || !s_poscfgenvironment)
    {
        OSLOG(64, "allocation failed...");
        CfgFreeEnvironment();
        return nullptr;
    }
    char *pszNext = s_szEnvironmentText;
    size_t sizetPair = 0;
    // Stopping one pair early keeps the last slot for the end marker, even if entries were added
    // since the count.
    for (char **ppsz = environ; ppsz && *ppsz && sizetPair + 1 < sizetPairs; ppsz++)
    {
        size_t sizetEntry = strlen(*ppsz);
        if (pszNext + sizetEntry + 1 > s_szEnvironmentText + sizetText)
        {
            break; // the environment grew while we copied it
        }
        memcpy(pszNext, *ppsz, sizetEntry + 1);
        char *pszEqual = strchr(pszNext, '=');
        // An entry without '=' gets the terminator of its own text as value, which reads as an
        // empty string.
        const char *szValue = pszNext + sizetEntry;
        if (pszEqual)
        {
            *pszEqual = 0;
            szValue = pszEqual + 1;
        }
        // pszNext has not moved yet, so the next entry overwrites the text of the one left out.
        if (!pszNext[0])
        {
            continue; // entries without a name are left out
        }
        s_poscfgenvironment[sizetPair].szName = pszNext;
        s_poscfgenvironment[sizetPair].szValue = szValue;
        sizetPair++;
        pszNext += sizetEntry + 1;
    }
    s_poscfgenvironment[sizetPair].szName = nullptr;
    s_poscfgenvironment[sizetPair].szValue = nullptr;
    return s_poscfgenvironment;
}

void COsCfgImpl::ReleaseEnvironment()
{
    CfgFreeEnvironment();
}

void OsCfgReleaseEnvironment()
{
    CfgFreeEnvironment();
}

// Fills the buffer with as much of the brand text as fits, zero-terminated, and reports the full
// size so that a caller can see that the text was cut. A hook, when set, takes over the whole job
// after the outputs are cleared.
bool OsCfgBrandResource(char *a_szBrand, uint64_t a_u64Bytes, uint64_t *a_pu64Size)
{
    if (!a_szBrand || !a_u64Bytes)
    {
        return false;
    }
    a_szBrand[0] = 0;
    if (a_pu64Size)
    {
        *a_pu64Size = 0;
    }
    if (g_oscfghooks.pfnBrandResource)
    {
        return g_oscfghooks.pfnBrandResource(a_szBrand, a_u64Bytes, a_pu64Size);
    }
    // The RCDATA resource "BRAND" of the module that holds the platform.
    COsResource *posresource = OsMemNew(COsResource);
    if (!posresource)
    {
        return false;
    }
    bool blFound = posresource->Open(OS_RESOURCE_LOCAL, "BRAND", OS_RESOURCETYPE_RCDATA) == OS_STS_SUCCESS;
    if (blFound)
    {
        uint64_t u64Size = posresource->GetSize();
        // One byte is kept for the terminator: a 5,000-byte resource read into 2,048 bytes copies
        // 2,047 and still reports 5,000.
        uint64_t u64Copy = u64Size < a_u64Bytes - 1 ? u64Size : a_u64Bytes - 1;
        const void *pvData = posresource->GetData();
        if (pvData)
        {
            memcpy(a_szBrand, pvData, (size_t)u64Copy);
        }
        a_szBrand[u64Copy] = 0;
        if (a_pu64Size)
        {
            *a_pu64Size = u64Size;
        }
        posresource->Close();
    }
    OsMemDelete(posresource);
    return blFound;
}

// Must run before SetDirectories, which appends m_szRootDirectory to its root folders. The
// variable, when set, supplies the names by itself and the resource is not read.
void COsCfgImpl::SetBrand()
{
    char szShort[512];
    OsCfgGetEnv("VPL_COMPANYNAMESHORT", "", sizeof(szShort), szShort, false);
    if (szShort[0])
    {
        OsCfgCopyCut(m_szRootDirectory, sizeof(m_szRootDirectory), szShort);
        OsCfgCopyCut(m_szCompanyName, sizeof(m_szCompanyName), szShort);
        OsCfgCopyCut(m_szCompanyNameShort, sizeof(m_szCompanyNameShort), szShort);
        return;
    }

    // Set before the resource is read, so the root folder has a name even when the resource or its
    // short company name is missing.
    SStrCpy(m_szRootDirectory, sizeof(m_szRootDirectory), "vpl_vexor");
    uint64_t u64Size = 0;
    if (!OsCfgBrandResource(m_szBrand, sizeof(m_szBrand), &u64Size))
    {
        m_szBrand[0] = 0;
        return;
    }
    if (u64Size > sizeof(m_szBrand) - 1)
    {
        // Only the first 2,047 bytes are kept.
        OSLOG(64, "m_szBrand too small...");
    }
    m_szBrand[sizeof(m_szBrand) - 1] = 0;

    const struct
    {
        const char *szTag;
        char *szMember;
        size_t sizetMember;
    } aelement[] = {
        {"companyname", m_szCompanyName, sizeof(m_szCompanyName)},
        {"companynameshort", m_szCompanyNameShort, sizeof(m_szCompanyNameShort)},
        {"copyright", m_szCopyright, sizeof(m_szCopyright)},
        {"productname", m_szProductName, sizeof(m_szProductName)},
        {"urlcompany", m_szUrlCompany, sizeof(m_szUrlCompany)},
        {"urlsupport", m_szUrlSupport, sizeof(m_szUrlSupport)},
        {"urlsupportmodel", m_szUrlSupportModel, sizeof(m_szUrlSupportModel)},
        {"macmfgidentity", m_szMacMfgIdentity, sizeof(m_szMacMfgIdentity)},
        {"defaultlanguage", m_szDefaultLanguageOnNoMatch, sizeof(m_szDefaultLanguageOnNoMatch)},
        {"supportedlanguages", m_szSupportedLanguages, sizeof(m_szSupportedLanguages)},
        {"dgxtitle", m_szDgxTitle, sizeof(m_szDgxTitle)},
    };
    char szValue[256];
    for (const auto &element : aelement)
    {
        // An element that is missing or empty leaves its member as it was. The special cases below
        // recognise their row by the member's address, not by the tag text.
        bool blPresent = CfgBrandElement(m_szBrand, element.szTag, szValue, sizeof(szValue));
        if (blPresent && szValue[0])
        {
            OsCfgCopyCut(element.szMember, element.sizetMember, szValue);
        }
        if (blPresent && element.szMember == m_szCompanyName)
        {
            SStrCpy(m_szProductFamily, sizeof(m_szProductFamily), "Sheetcraft");
        }
        if (blPresent && element.szMember == m_szCompanyNameShort)
        {
            OsCfgCopyCut(m_szRootDirectory, sizeof(m_szRootDirectory), strcasecmp(szValue, "vexor") ? szValue : "vpl_vexor");
        }
    }

    // The service name: the company name without blanks, commas and full stops,
    // in lower case, and "scanner"; the company part is cut so that the whole
    // fits the member.
    const size_t sizetRoom = sizeof(m_szServiceName) - sizeof("scanner");
    size_t sizetOut = 0;
    for (const char *psz = m_szCompanyName; *psz && sizetOut < sizetRoom; psz++)
    {
        if (*psz == ' ' || *psz == ',' || *psz == '.')
        {
            continue;
        }
        // Only ASCII capitals are lowered; other bytes pass unchanged. "Foo Bar, Inc." becomes
        // "foobarinc", and with the suffix "foobarincscanner".
        m_szServiceName[sizetOut++] = (char)((*psz >= 'A' && *psz <= 'Z') ? *psz + 32 : *psz);
    }
    m_szServiceName[sizetOut] = 0;
    SStrCat(m_szServiceName, sizeof(m_szServiceName), "scanner");
}
