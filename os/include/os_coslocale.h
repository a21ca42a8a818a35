// The language table, the locale object and text conversion between UTF-8,
// UTF-16 and the code page of the current language.
#pragma once

#include <cstdint>

#include "os_cosstring.h"

// Index of a row of the language table: 0 to 130, 131 is the end row.
enum EOSLANGUAGE : int32_t
{
    OS_LANGUAGE_NONE = 0,
    OS_LANGUAGE_AUTO = 1, // the user's own language
    OS_LANGUAGE_DEFAULT = 39, // en_usa, the built-in default
    OS_LANGUAGE_LAST = 130,
    OS_LANGUAGE_END = 131
};

// Row states, changed at run time by the table reset and by registration.
#define OS_LANGUAGESTATE_ALLOWED 0
#define OS_LANGUAGESTATE_INCLUDED 1 // sub-language of a registered language
#define OS_LANGUAGESTATE_REGISTERED 2
#define OS_LANGUAGESTATE_NOTREGISTERED 3
#define OS_LANGUAGESTATE_NOTALLOWED 4

// Code page of a language that has none.
#define OS_CODEPAGE_NONE 9999u
// TWAIN's user-locale language value; it selects "auto".
#define OS_TWAIN_USERLOCALE 0xFFFFu

// Flags of RegisterLanguage.
#define OS_REGISTER_NEEDCODEPAGE 1
#define OS_REGISTER_SUBLANGUAGES 2
#define OS_REGISTER_NEEDDOCUMENTATION 4

// Modes of GetFallbackLanguage.
#define OS_FALLBACK_NONE 0
#define OS_FALLBACK_GROUP 1
#define OS_FALLBACK_GROUPANDDEFAULT 2

// One row of the language table.
struct OsLanguageLookup
{
    EOSLANGUAGE eoslanguagePrimary; // the neutral language of the group (itself for a neutral row)
    int32_t i32State;
    const char *szName; // "en_usa"
    uint32_t u32LanguageId; // Windows language id
    uint32_t u32CodePage; // ANSI code page, 9999 for none
    const char *szDocumentation; // documentation (folder) name, "English"
    const char *szIso; // "en-US"
    uint16_t u16Twain; // TWAIN language code
    uint16_t u16Rtl; // 1 for right-to-left
};

class COsLocaleImpl;

// The language the user interface runs in. The platform start creates one
// after the configuration and publishes it in g_poslocale.
class COsLocale
{
public:
    COsLocale();
    ~COsLocale();
    COsLocale(const COsLocale &) = delete;
    COsLocale &operator=(const COsLocale &) = delete;

    // The implementation, for the language and conversion calls below.
    COsLocaleImpl *Impl() const { return m_poslocaleimpl; }

private:
    COsLocaleImpl *m_poslocaleimpl;
};

// Set only by the platform start and stop; read by callers without a lock.
extern COsLocale *g_poslocale;

// ---------------------------------------------------------------------------
// Language calls. Names compare without regard to case unless said otherwise.
// ---------------------------------------------------------------------------

// The default language (Brand DefaultLanguageOnNoMatch, else en_usa), cached for the process.
EOSLANGUAGE GetLanguageId(COsLocale *a_poslocale);
// The row of a name (from row 0), the current language for NULL, 0 when unknown.
EOSLANGUAGE GetLanguageId(COsLocale *a_poslocale, const char *a_szName);
EOSSTS SetLanguage(COsLocale *a_poslocale, const char *a_szName);
EOSSTS SetLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage);
EOSSTS SetLanguageFromTwain(COsLocale *a_poslocale, uint16_t a_u16Twain);
// The language of the user interface, taken from the user's locale once per object.
EOSLANGUAGE GetCurrentLanguage(COsLocale *a_poslocale);
// Windows language id of a language (0: the current one), or of its neutral language.
uint32_t GetLanguageLangId(COsLocale *a_poslocale, bool a_blPrimary, EOSLANGUAGE a_eoslanguage);
// Name under which texts are looked up (0: the current language); "en_usa" as last resort.
const char *GetLanguageLexicon(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage);
const char *GetLanguageName(COsLocale *a_poslocale);
// Right-to-left flag of a named language, or of the current one for NULL.
bool GetLanguageRtl(COsLocale *a_poslocale, const char *a_szName);
EOSSTS RegisterLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage, uint32_t a_u32Flags, bool a_blReset);
EOSSTS RegisterLanguage(COsLocale *a_poslocale, const char *a_szName, uint32_t a_u32Flags, bool a_blReset);
// Resets every row's state; without force only the first time in the process.
EOSSTS LanguageTableReset(COsLocale *a_poslocale, int32_t a_i32State, bool a_blForce);
EOSLANGUAGE CheckLanguageAndNeutral(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage, bool a_blWalk, const char **a_pszName);
EOSLANGUAGE CheckLanguageAndNeutral(COsLocale *a_poslocale, const char *a_szName, bool a_blWalk, const char **a_pszName);
EOSLANGUAGE GetRegisteredLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage);
// The n-th language to try after the current one (n 0 is the current one), 0 for none.
EOSLANGUAGE GetFallbackLanguage(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode);
// Documentation name, ISO tag and name of that language; NULL for none.
const char *GetFallbackLanguageFolder(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode);
const char *GetFallbackLanguageIso(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode);
const char *GetFallbackLanguageName(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode);
// The current language as a <languageinfo> element (one shared buffer).
const char *GetLanguageInfoXml(COsLocale *a_poslocale);
EOSLANGUAGE GetSupportedLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage, bool a_blWalk);
// ANSI code page of a language (0: the current one).
uint32_t GetLanguageCodePage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage);

// 1 metric, 2 U.S.
int32_t OsLocaleGetMeasurement();
// True when the text begins (any case) with an item of the ';'-separated list.
bool StrMatchesPrefixList(const char *a_szList, const char *a_szText);

// ---------------------------------------------------------------------------
// Table lookups.
// ---------------------------------------------------------------------------

// A row (0 to 131), NULL above.
const OsLanguageLookup *OsLocaleGetLanguageRow(EOSLANGUAGE a_eoslanguage);
// The first row from row 1 with the Windows language id / ISO tag (any case) /
// code page; 0 when none.
EOSLANGUAGE OsLocaleFindLanguageByLangId(uint32_t a_u32LanguageId);
EOSLANGUAGE OsLocaleFindLanguageByIso(const char *a_szIso);
EOSLANGUAGE OsLocaleFindLanguageByCodePage(uint32_t a_u32CodePage);
// The iconv name of a Windows code page ("CP1252"), NULL when there is none.
const char *OsLocaleGetIconvName(uint32_t a_u32CodePage);
// The Windows language id for a POSIX locale name ("de_DE.UTF-8", "sr_RS@latin"),
// 0 for "C", "POSIX", empty or unknown.
uint32_t OsLocaleLanguageIdFromLocaleName(const char *a_szLocale);
// The user's interface language id from LC_ALL, LC_MESSAGES, then LANG.
uint32_t OsLocaleGetUserUiLanguage();

// ---------------------------------------------------------------------------
// Seams to the configuration store and the user's settings. Until the store
// exists every value reads as missing and the built-in defaults hold.
// ---------------------------------------------------------------------------

// Answers a configuration value by section and tag, NULL when the store is missing.
typedef const char *(*OsLocaleCfgGetFunction)(uint32_t a_u32Section, uint32_t a_u32Tag);
void OsLocaleSetCfgGetFunction(OsLocaleCfgGetFunction a_pfnCfgGet);
// Answers the user's interface language id; NULL restores the locale reader.
typedef uint32_t (*OsLocaleUiLanguageFunction)();
void OsLocaleSetUiLanguageFunction(OsLocaleUiLanguageFunction a_pfnUiLanguage);
// Forgets the process-wide cached default language and the reset-once flag and
// sets every row back to allowed, as before the first start.
void OsLocaleResetProcessState();

// ---------------------------------------------------------------------------
// Conversions. Destination sizes include the terminator; a count is in UTF-16
// units, a size in bytes. Failures log at level 1 and return 0, leaving the
// destination empty. "Code page" is the ANSI code page of the locale's current
// language (NULL locale: g_poslocale, else the default language).
// ---------------------------------------------------------------------------

// UTF-8 -> UTF-16: units written with terminator.
int32_t CopyStringFromUtf8(OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText);
// UTF-8 -> wchar_t text (UTF-32 on this platform), count in wchar_t units.
int32_t CopyStringFromUtf8(wchar_t *a_wszDst, int32_t a_i32Count, const char *a_szText);
// UTF-16 -> UTF-8: bytes written (with the terminator for a count of -1); with no
// destination or size 0, the bytes needed without terminator.
int32_t CopyUtf8FromUnicode(char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText, int32_t a_i32Count);
// wchar_t text -> UTF-8, without the length mode.
int32_t CopyUtf8FromUnicode(char *a_szDst, int32_t a_i32Size, const wchar_t *a_wszText, int32_t a_i32Count);
// UTF-8 bytes needed for the text, without terminator.
int32_t GetUtf8LengthFromUnicode(const OSWCHAR *a_wszText, int32_t a_i32Count);
int32_t GetUtf8LengthFromUnicode(const wchar_t *a_wszText, int32_t a_i32Count);
// UTF-16 units needed for the text, without terminator.
int32_t GetUtf16LengthFromUtf8(const char *a_szText);
// Code page <-> UTF-16. The String forms answer 0 at once for an empty source.
int32_t CopyUnicodeFromString(COsLocale *a_poslocale, OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText);
int32_t CopyStringFromUnicode(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText);
int32_t CopyUnicodeFromMultibyte(COsLocale *a_poslocale, OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText);
int32_t CopyMultibyteFromUnicode(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText);
// Code page <-> UTF-8, through a UTF-16 buffer; 0 at once for an empty source.
int32_t CopyUtf8FromString(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const char *a_szText);
int32_t CopyMultibyteFromUtf8(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const char *a_szText);
// Plain bounded copy: length + 1, or 0 with an empty destination when it does not fit.
int32_t CopyStringLocal(char *a_szDst, int32_t a_i32Size, const char *a_szText);
int32_t CopyStringLocal(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const char *a_szText);
