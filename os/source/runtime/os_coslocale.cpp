// The language table, the locale object and text conversion.
//
// The table is process-wide and changed without locks: the application picks
// its language on the user-interface thread during start-up and every other
// thread only reads. Code pages are converted with iconv, UTF-8 and UTF-16
// (and wchar_t text) by the strict coders at the end of this file: a text
// that is not valid in its encoding fails rather than being patched up.
#include "os_coslocale.h"

#include "os_coscfg.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include "os_coslog.h"
#include "os_cosmem.h"

// Set by the constructor to the newest COsLocale and cleared by that object's destructor. The code
// page conversions fall back to it when they are given a null locale; the language calls do not.
COsLocale *g_poslocale = nullptr;

// Holds what belongs to one locale object. The allowed and registered states live in the
// process-wide table instead, so all locale objects share them and differ only in these three
// fields.
class COsLocaleImpl
{
public:
    // Used as a row index without a range check by GetLanguageName, GetLanguageRtl and others, so
    // whatever is stored here must be a valid row. SetLanguage checks its argument for that
    // reason.
    EOSLANGUAGE m_eoslanguage = OS_LANGUAGE_DEFAULT; // the current language
    // Tells a language chosen through SetLanguage from the constructor's default. Without it a
    // first SetLanguage with the default language would return early and skip the table reset.
    bool m_blLanguageSet = false;
    // Lives as long as the object: OsLocaleResetProcessState does not clear it, so a changed
    // environment or hook is seen only by an object that has not asked yet.
    EOSLANGUAGE m_eoslanguageUi = OS_LANGUAGE_NONE; // cached GetCurrentLanguage, 0 until found
};

namespace
{

// The fixed 0 is the row's starting state. LanguageTableReset overwrites it in rows 0 to 130 on
// its first run.
#define LANGROW(primary, name, langid, codepage, doc, iso, twain, rtl) \
    { (EOSLANGUAGE)(primary), 0, name, langid, codepage, doc, iso, twain, rtl }

// Language id, code page and ISO tag are the Windows values of the language
// and region. The twain_ rows only carry a TWAIN code of their group. A
// regional language without a TWAIN code of its own carries 0x4000 plus its
// group's code.
OsLanguageLookup s_oslanguagelookup[OS_LANGUAGE_END + 1] = {
    LANGROW(0, "", 0, 9999, "", "", 0x4000, 0),
    LANGROW(1, "auto", 0, 9999, "", "", 0xFFFF, 0),
    LANGROW(2, "af_zaf", 0x0436, 1252, "Afrikaans", "af-ZA", 14, 0),
    LANGROW(3, "sq_alb", 0x041C, 1250, "Albanian", "sq-AL", 15, 0),
    LANGROW(4, "ar_arb", 0x0401, 1256, "Arabic", "ar-SA", 16, 1),
    LANGROW(4, "ar_dza", 0x1401, 1256, "Arabic_Algeria", "ar-DZ", 17, 1),
    LANGROW(4, "ar_bhr", 0x3C01, 1256, "Arabic_Bahrain", "ar-BH", 18, 1),
    LANGROW(4, "ar_egy", 0x0C01, 1256, "Arabic_Egypt", "ar-EG", 19, 1),
    LANGROW(4, "ar_irq", 0x0801, 1256, "Arabic_Iraq", "ar-IQ", 20, 1),
    LANGROW(4, "ar_jor", 0x2C01, 1256, "Arabic_Jordan", "ar-JO", 21, 1),
    LANGROW(4, "ar_kwt", 0x3401, 1256, "Arabic_Kuwait", "ar-KW", 22, 1),
    LANGROW(4, "ar_lbn", 0x3001, 1256, "Arabic_Lebanon", "ar-LB", 23, 1),
    LANGROW(4, "ar_lby", 0x1001, 1256, "Arabic_Libya", "ar-LY", 24, 1),
    LANGROW(4, "ar_mar", 0x1801, 1256, "Arabic_Morocco", "ar-MA", 25, 1),
    LANGROW(4, "ar_omn", 0x2001, 1256, "Arabic_Oman", "ar-OM", 26, 1),
    LANGROW(4, "ar_qat", 0x4001, 1256, "Arabic_Qatar", "ar-QA", 27, 1),
    LANGROW(4, "twain_ar_arb", 0, 1256, "", "", 28, 1),
    LANGROW(4, "ar_syr", 0x2801, 1256, "Arabic_Syria", "ar-SY", 29, 1),
    LANGROW(4, "ar_tun", 0x1C01, 1256, "Arabic_Tunisia", "ar-TN", 30, 1),
    LANGROW(4, "ar_are", 0x3801, 1256, "Arabic_UAE", "ar-AE", 31, 1),
    LANGROW(4, "ar_yem", 0x2401, 1256, "Arabic_Yemen", "ar-YE", 32, 1),
    LANGROW(21, "as_ind", 0x044D, 9999, "Assamese", "as-IN", 87, 0),
    LANGROW(22, "eu_esp", 0x042D, 1252, "Basque", "eu-ES", 33, 0),
    LANGROW(23, "be_blr", 0x0423, 1251, "Belarusian", "be-BY", 34, 0),
    LANGROW(24, "bg_bgr", 0x0402, 1251, "Bulgarian", "bg-BG", 35, 0),
    LANGROW(25, "ca_esp", 0x0403, 1252, "Catalan", "ca-ES", 36, 0),
    LANGROW(26, "ch_chn", 0x0804, 936, "Chinese_Simplified", "zh-Hans", 37, 0),
    LANGROW(26, "twain_ch_prc", 0, 936, "", "", 39, 0),
    LANGROW(26, "twain_ch_chn", 0, 936, "", "", 41, 0),
    LANGROW(26, "ch_sgp", 0x1004, 936, "Chinese_Singapore", "zh-SG", 40, 0),
    LANGROW(30, "ch_twn", 0x0404, 950, "Chinese_Traditional", "zh-TW", 42, 0),
    LANGROW(30, "ch_hkg", 0x0C04, 950, "Chinese_HongKong", "zh-HK", 38, 0),
    LANGROW(30, "ch_mac", 0x1404, 950, "Chinese_Macao", "zh-MO", 0x402A, 0),
    LANGROW(30, "twain_ch_twn", 0, 950, "", "", 43, 0),
    LANGROW(34, "hr_hrv", 0x041A, 1250, "Croatian", "hr-HR", 44, 0),
    LANGROW(35, "cs_cze", 0x0405, 1250, "Czech", "cs-CZ", 45, 0),
    LANGROW(36, "da_dnk", 0x0406, 1252, "Danish", "da-DK", 0, 0),
    LANGROW(37, "nl_nld", 0x0413, 1252, "Dutch", "nl-NL", 1, 0),
    LANGROW(37, "nl_bel", 0x0813, 1252, "Dutch_Belgium", "nl-BE", 46, 0),
    LANGROW(39, "en_usa", 0x0409, 1252, "English", "en-US", 2, 0),
    LANGROW(39, "en_aus", 0x0C09, 1252, "English_Australia", "en-AU", 47, 0),
    LANGROW(39, "en_blz", 0x2809, 1252, "English_Belize", "en-BZ", 0x4002, 0),
    LANGROW(39, "en_can", 0x1009, 1252, "English_Canada", "en-CA", 48, 0),
    LANGROW(39, "en_029", 0x2409, 1252, "English_Caribbean", "en-029", 0x4002, 0),
    LANGROW(39, "en_ind", 0x4009, 1252, "English_India", "en-IN", 0x4002, 0),
    LANGROW(39, "en_irl", 0x1809, 1252, "English_Ireland", "en-IE", 49, 0),
    LANGROW(39, "en_jam", 0x2009, 1252, "English_Jamaica", "en-JM", 0x4002, 0),
    LANGROW(39, "en_mys", 0x4409, 1252, "English_Malaysia", "en-MY", 0x4002, 0),
    LANGROW(39, "en_nzl", 0x1409, 1252, "English_NewZealand", "en-NZ", 50, 0),
    LANGROW(39, "en_phl", 0x3409, 1252, "English_Philippines", "en-PH", 0x4002, 0),
    LANGROW(39, "en_sgp", 0x4809, 1252, "English_Singapore", "en-SG", 0x4002, 0),
    LANGROW(39, "en_zaf", 0x1C09, 1252, "English_SouthAfrica", "en-ZA", 51, 0),
    LANGROW(39, "en_tto", 0x2C09, 1252, "English_Trinidad", "en-TT", 0x4002, 0),
    LANGROW(39, "en_gbr", 0x0809, 1252, "English_UK", "en-GB", 52, 0),
    LANGROW(39, "twain_en_usa", 0, 1252, "", "", 13, 0),
    LANGROW(39, "en_zwe", 0x3009, 1252, "English_Zimbabwe", "en-ZW", 0x4002, 0),
    LANGROW(56, "et_est", 0x0425, 1257, "Estonian", "et-EE", 53, 0),
    LANGROW(57, "fo_fao", 0x0438, 1252, "Faroese", "fo-FO", 54, 0),
    LANGROW(58, "fi_fin", 0x040B, 1252, "Finnish", "fi-FI", 4, 0),
    LANGROW(59, "fr_fra", 0x040C, 1252, "French", "fr-FR", 5, 0),
    LANGROW(59, "fr_bel", 0x080C, 1252, "French_Belgium", "fr-BE", 56, 0),
    LANGROW(59, "fr_can", 0x0C0C, 1252, "French_Canada", "fr-CA", 3, 0),
    LANGROW(59, "fr_lux", 0x140C, 1252, "French_Luxembourg", "fr-LU", 57, 0),
    LANGROW(59, "fr_mco", 0x180C, 1252, "French_Monaco", "fr-MC", 0x4005, 0),
    LANGROW(59, "fr_che", 0x100C, 1252, "French_Switzerland", "fr-CH", 58, 0),
    LANGROW(65, "de_deu", 0x0407, 1252, "German", "de-DE", 6, 0),
    LANGROW(65, "de_aut", 0x0C07, 1252, "German_Austria", "de-AT", 59, 0),
    LANGROW(65, "de_lie", 0x1407, 1252, "German_Liechtenstein", "de-LI", 61, 0),
    LANGROW(65, "de_lux", 0x1007, 1252, "German_Luxembourg", "de-LU", 60, 0),
    LANGROW(65, "de_che", 0x0807, 1252, "German_Switzerland", "de-CH", 62, 0),
    LANGROW(70, "el_grc", 0x0408, 1253, "Greek", "el-GR", 63, 0),
    LANGROW(71, "he_isr", 0x040D, 1255, "Hebrew", "he-IL", 64, 1),
    LANGROW(72, "hi_ind", 0x0439, 9999, "Hindi", "hi-IN", 94, 0),
    LANGROW(73, "hu_hun", 0x040E, 1250, "Hungarian", "hu-HU", 65, 0),
    LANGROW(74, "is_isl", 0x040F, 1252, "Icelandic", "is-IS", 7, 0),
    LANGROW(75, "id_idn", 0x0421, 1252, "Indonesian", "id-ID", 66, 0),
    LANGROW(76, "it_ita", 0x0410, 1252, "Italian", "it-IT", 8, 0),
    LANGROW(76, "it_che", 0x0810, 1252, "Italian_Switzerland", "it-CH", 67, 0),
    LANGROW(78, "jp_jpn", 0x0411, 932, "Japanese", "ja-JP", 68, 0),
    LANGROW(79, "ko_kor", 0x0412, 949, "Korean", "ko-KR", 69, 0),
    LANGROW(79, "twain_ko_kor", 0, 949, "", "", 70, 0),
    LANGROW(81, "lv_lav", 0x0426, 1257, "Latvian", "lv-LV", 71, 0),
    LANGROW(82, "lt_lit", 0x0427, 1257, "Lithuanian", "lt-LT", 72, 0),
    LANGROW(83, "no_nor", 0x0014, 1252, "Norwegian", "no", 9, 0),
    LANGROW(83, "nb_nor", 0x0414, 1252, "Norwegian_Bokmal", "nb-NO", 73, 0),
    LANGROW(83, "nn_nor", 0x0814, 1252, "Norwegian_Nynorsk", "nn-NO", 74, 0),
    LANGROW(86, "fa_irn", 0x0429, 1256, "Farsi", "fa-IR", 55, 1),
    LANGROW(87, "pl_pol", 0x0415, 1250, "Polish", "pl-PL", 75, 0),
    LANGROW(88, "pt_bra", 0x0416, 1252, "Portuguese_Brazil", "pt-BR", 76, 0),
    LANGROW(88, "pt_prt", 0x0816, 1252, "Portuguese", "pt-PT", 10, 0),
    LANGROW(90, "ro_rom", 0x0418, 1250, "Romanian", "ro-RO", 77, 0),
    LANGROW(91, "ru_rus", 0x0419, 1251, "Russian", "ru-RU", 78, 0),
    LANGROW(92, "sr_cyrl", 0x6C1A, 1251, "Serbian_Cyrillic", "sr-Cyrl", 106, 0),
    LANGROW(92, "sr_cyrl_bih", 0x1C1A, 1251, "Serbian_Cyrillic_Bosnia", "sr-Cyrl-BA", 0x406A, 0),
    LANGROW(92, "sr_cyrl_mne", 0x301A, 1251, "Serbian_Cyrillic_Montenegro", "sr-Cyrl-ME", 0x406A, 0),
    LANGROW(92, "sr_cyrl_srb", 0x281A, 1251, "Serbian_Cyrillic_Serbia", "sr-Cyrl-RS", 0x406A, 0),
    LANGROW(96, "sr_latn", 0x701A, 1250, "Serbian_Latin", "sr-Latn", 79, 0),
    LANGROW(96, "sr_latn_bih", 0x181A, 1250, "Serbian_Latin_Bosnia", "sr-Latn-BA", 0x404F, 0),
    LANGROW(96, "sr_latn_mne", 0x2C1A, 1250, "Serbian_Latin_Montenegro", "sr-Latn-ME", 0x404F, 0),
    LANGROW(96, "sr_latn_srb", 0x241A, 1250, "Serbian_Latin_Serbia", "sr-Latn-RS", 0x404F, 0),
    LANGROW(100, "sk_svk", 0x041B, 1250, "Slovak", "sk-SK", 80, 0),
    LANGROW(101, "sl_svn", 0x0424, 1250, "Slovenian", "sl-SI", 81, 0),
    LANGROW(102, "es_esp", 0x0C0A, 1252, "Spanish", "es-ES", 11, 0),
    LANGROW(102, "es_arg", 0x2C0A, 1252, "Spanish_Argentina", "es-AR", 0x400B, 0),
    LANGROW(102, "es_bol", 0x400A, 1252, "Spanish_Bolivia", "es-BO", 0x400B, 0),
    LANGROW(102, "es_chl", 0x340A, 1252, "Spanish_Chile", "es-CL", 0x400B, 0),
    LANGROW(102, "es_col", 0x240A, 1252, "Spanish_Colombia", "es-CO", 0x400B, 0),
    LANGROW(102, "es_cri", 0x140A, 1252, "Spanish_CostaRica", "es-CR", 0x400B, 0),
    LANGROW(102, "es_dom", 0x1C0A, 1252, "Spanish_DominicanRepublic", "es-DO", 0x400B, 0),
    LANGROW(102, "es_ecu", 0x300A, 1252, "Spanish_Ecuador", "es-EC", 0x400B, 0),
    LANGROW(102, "es_slv", 0x440A, 1252, "Spanish_ElSalvador", "es-SV", 0x400B, 0),
    LANGROW(102, "es_gtm", 0x100A, 1252, "Spanish_Guatemala", "es-GT", 0x400B, 0),
    LANGROW(102, "es_hnd", 0x480A, 1252, "Spanish_Honduras", "es-HN", 0x400B, 0),
    LANGROW(102, "es_mex", 0x080A, 1252, "Spanish_Mexico", "es-MX", 82, 0),
    LANGROW(102, "twain_es_esp", 0, 1252, "", "", 83, 0),
    LANGROW(102, "es_nic", 0x4C0A, 1252, "Spanish_Nicaragua", "es-NI", 0x400B, 0),
    LANGROW(102, "es_pan", 0x180A, 1252, "Spanish_Panama", "es-PA", 0x400B, 0),
    LANGROW(102, "es_pry", 0x3C0A, 1252, "Spanish_Paraguay", "es-PY", 0x400B, 0),
    LANGROW(102, "es_per", 0x280A, 1252, "Spanish_Peru", "es-PE", 0x400B, 0),
    LANGROW(102, "es_pri", 0x500A, 1252, "Spanish_PuertoRico", "es-PR", 0x400B, 0),
    LANGROW(102, "es_ury", 0x380A, 1252, "Spanish_Uruguay", "es-UY", 0x400B, 0),
    LANGROW(102, "es_usa", 0x540A, 1252, "Spanish_US", "es-US", 0x400B, 0),
    LANGROW(102, "es_ven", 0x200A, 1252, "Spanish_Venezuela", "es-VE", 0x400B, 0),
    LANGROW(123, "sv_swe", 0x041D, 1252, "Swedish", "sv-SE", 12, 0),
    LANGROW(123, "sv_fin", 0x081D, 1252, "Swedish_Finland", "sv-FI", 108, 0),
    LANGROW(125, "th_tha", 0x041E, 874, "Thai", "th-TH", 84, 0),
    LANGROW(126, "tr_tur", 0x041F, 1254, "Turkish", "tr-TR", 85, 0),
    LANGROW(127, "uk_ukr", 0x0422, 1251, "Ukrainian", "uk-UA", 86, 0),
    LANGROW(128, "ur_pak", 0x0420, 1256, "Urdu", "ur-PK", 112, 1),
    LANGROW(128, "ur_ind", 0x0820, 1256, "Urdu_India", "ur-IN", 0x4070, 1),
    LANGROW(130, "vi_vnm", 0x042A, 1258, "Vietnamese", "vi-VN", 113, 0),
    LANGROW(131, "", 0, 9999, "", "", 0x4000, 0),
};

// The first column of a row is itself a row index: ar_dza carries 4 because its neutral language
// ar_arb is row 4, and ar_arb carries its own index. A row inserted in the middle therefore means
// renumbering the later first columns together with the EOSLANGUAGE values. Regional rows must
// directly follow their neutral row, because the group walks stop at the next neutral one.
static_assert(sizeof(s_oslanguagelookup) / sizeof(s_oslanguagelookup[0]) == OS_LANGUAGE_END + 1, "language table must hold 131 rows and the end row");

// Process-wide: the cached default language (-1 until asked) and whether the
// table was reset from the configuration yet.
std::atomic<int32_t> s_i32DefaultLanguage{-1};
// A forced reset sets this too, so the unforced reset in a later SetLanguage does not wipe
// languages registered in between.
std::atomic<bool> s_blTableReset{false};
// When null, CfgGet reads from g_poscfg.
std::atomic<OsLocaleCfgGetFunction> s_pfnCfgGet{nullptr};
// When null, GetCurrentLanguage derives the language id from the environment.
std::atomic<OsLocaleUiLanguageFunction> s_pfnUiLanguage{nullptr};

// The languageinfo text of GetLanguageInfoXml and the language it was built for.
char s_szLanguageInfoXml[512];
// -1 equals no language, so the next GetLanguageInfoXml call builds the text.
int32_t s_i32LanguageInfoXml = -1;

// Configuration sections and tags read here.
const uint32_t OSCFG_SECTION_MAIN = 1;
const uint32_t OSCFG_SECTION_BRAND = 2;
// Only the exact texts "1" and "2" have an effect; see OsLocaleGetMeasurement.
const uint32_t OSCFG_TAG_FORCEMEASUREMENT = 195;
// Holds a row name such as "de_deu", looked up without regard to case. DefaultLanguage reads it
// once and caches the outcome.
const uint32_t OSCFG_TAG_DEFAULTLANGUAGEONNOMATCH = 306;
// Row names separated by commas. LanguageTableReset compares them with regard to case and does not
// trim blanks.
const uint32_t OSCFG_TAG_SUPPORTEDLANGUAGES = 307;

// Lets a text that may be null go to a %s in a log line or to SStrCpy.
const char *Nz(const char *a_sz)
{
    return a_sz ? a_sz : "";
}

// The installed reader, else the platform's configuration store; NULL when
// neither exists.
const char *CfgGet(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    // Loaded once into a local, so the pointer that is tested is the one that is called even if
    // another thread swaps the hook in between.
    OsLocaleCfgGetFunction pfn = s_pfnCfgGet.load();
    if (pfn)
    {
        // A null from the installed reader is final; the platform store is not asked as well.
        return pfn(a_u32Section, a_u32Tag);
    }
    COsCfg *poscfg = g_poscfg;
    return poscfg ? poscfg->Get(a_u32Section, a_u32Tag) : nullptr;
}

// Makes no range check, so callers must hold an index from 0 to OS_LANGUAGE_END. It returns a
// reference because LanguageTableReset and RegisterLanguage change the state in place.
inline OsLanguageLookup &Row(int32_t a_i32Index)
{
    return s_oslanguagelookup[a_i32Index];
}

// A neutral row names itself as primary: row 65 (de_deu) carries 65, while row 66 (de_aut) also
// carries 65 and is regional. Rows 0, 1 and the end row name themselves as well, which stops the
// walks there.
inline bool IsNeutral(int32_t a_i32Index)
{
    return Row(a_i32Index).eoslanguagePrimary == a_i32Index;
}

// Texts exist for an allowed or a registered language.
inline bool IsLexiconState(int32_t a_i32Index)
{
    // OS_LANGUAGESTATE_INCLUDED does not count: such a region takes its texts from its neutral
    // language.
    const int32_t i32State = Row(a_i32Index).i32State;
    return (i32State == OS_LANGUAGESTATE_ALLOWED) || (i32State == OS_LANGUAGESTATE_REGISTERED);
}

// This is a range test, so it depends on the numeric order of the OS_LANGUAGESTATE_ values. A new
// state placed between ALLOWED and REGISTERED would become usable here and in SetLanguage.
inline bool IsUsable(int32_t a_i32Index)
{
    const int32_t i32State = Row(a_i32Index).i32State;
    return (i32State >= OS_LANGUAGESTATE_ALLOWED) && (i32State <= OS_LANGUAGESTATE_REGISTERED);
}

// Rows a_i32First to 130 by name, without regard to case; 0 when none.
EOSLANGUAGE FindByName(const char *a_szName, int32_t a_i32First)
{
    if (!a_szName)
    {
        return OS_LANGUAGE_NONE;
    }
    // Callers start at 1, which keeps the empty name of row 0 out. An empty a_szName then matches
    // nothing, since rows 1 to 130 all have a name.
    for (int32_t ii = a_i32First; ii <= OS_LANGUAGE_LAST; ii++)
    {
        if (strcasecmp(Row(ii).szName, a_szName) == 0)
        {
            return (EOSLANGUAGE)ii;
        }
    }
    return OS_LANGUAGE_NONE;
}

// Gives null for a null object and also for one whose constructor ran out of memory. The language
// calls then go on with DefaultLanguage, except SetLanguage, which has nowhere to store a choice
// and returns OS_STS_BADARG. It does not try g_poslocale.
COsLocaleImpl *LocaleImpl(COsLocale *a_poslocale, const char *a_szFunction)
{
    if (!a_poslocale || !a_poslocale->Impl())
    {
        OSLOG(1, "%s: locale object is NULL...", a_szFunction);
        return nullptr;
    }
    return a_poslocale->Impl();
}

// Works out the language once and keeps it for the process. A later change of the configuration or
// of the reader hook is not seen until OsLocaleResetProcessState puts the cache back to -1.
EOSLANGUAGE DefaultLanguage()
{
    int32_t i32Default = s_i32DefaultLanguage.load();
    if (i32Default >= 0)
    {
        return (EOSLANGUAGE)i32Default;
    }
    i32Default = OS_LANGUAGE_DEFAULT;
    const char *szDefault = CfgGet(OSCFG_SECTION_BRAND, OSCFG_TAG_DEFAULTLANGUAGEONNOMATCH);
    if (szDefault && szDefault[0])
    {
        EOSLANGUAGE eoslanguage = FindByName(szDefault, 1);
        if (eoslanguage == OS_LANGUAGE_NONE)
        {
            OSLOG(1, "GetLanguageId: not found (%s)...", szDefault);
        }
        else
        {
            i32Default = eoslanguage;
        }
    }
    // Stored even when the configured name was not found, so the lookup and its log line are not
    // repeated on each call.
    s_i32DefaultLanguage.store(i32Default);
    return (EOSLANGUAGE)i32Default;
}

// The language whose code page the conversions use.
EOSLANGUAGE ConversionLanguage(COsLocale *a_poslocale)
{
    // The order is the given object, then the global one, then the default. A null locale thus
    // still follows the language of the application's own locale object.
    COsLocale *poslocale = a_poslocale ? a_poslocale : g_poslocale;
    if (poslocale && poslocale->Impl())
    {
        return poslocale->Impl()->m_eoslanguage;
    }
    return DefaultLanguage();
}

uint32_t ConversionCodePage(COsLocale *a_poslocale)
{
    // Rows with code page 9999, Hindi for example, have no iconv name, so the code page
    // conversions return 0 while such a language is current.
    return Row(ConversionLanguage(a_poslocale)).u32CodePage;
}

// The first non-empty of LC_ALL, the category's variable and LANG.
const char *LocaleFromEnvironment(const char *a_szCategory)
{
    // LC_ALL overrides the category and LANG is the last resort, the usual POSIX order.
    const char *asz[3] = {"LC_ALL", a_szCategory, "LANG"};
    for (const char *szVar : asz)
    {
        const char *szValue = getenv(szVar);
        // A variable that is set but empty counts as unset. The returned text belongs to the
        // environment: it must not be freed, and a later setenv may invalidate it.
        if (szValue && szValue[0])
        {
            return szValue;
        }
    }
    // Empty rather than null, so OsLocaleGetMeasurement can search it with strchr directly.
    return "";
}

// Gives 0 when no variable is set and for "C" and "POSIX"; GetCurrentLanguage takes 0 as the
// default language.
uint32_t UiLanguageFromEnvironment()
{
    return OsLocaleLanguageIdFromLocaleName(LocaleFromEnvironment("LC_MESSAGES"));
}

// ---- strict UTF-8, UTF-16 and UTF-32 coders ----

// One code point from UTF-8; false for a malformed or truncated sequence,
// an overlong form, a surrogate or a value above U+10FFFF.
bool Utf8Next(const unsigned char *&a_pu8, const unsigned char *a_pu8End, uint32_t &a_u32Cp)
{
    // The caller must make sure that at least one byte is left. On failure a_pu8 stays where it
    // was, and a_u32Cp may hold a partial value that must not be used.
    const unsigned char u8 = *a_pu8;
    int iMore;
    // Smallest code point that needs this many bytes. A smaller result means an overlong form: C0
    // 80 decodes to 0, which is below 0x80 and is refused.
    uint32_t u32Min;
    if (u8 < 0x80)
    {
        a_u32Cp = u8;
        a_pu8++;
        return true;
    }
    else if ((u8 & 0xE0) == 0xC0)
    {
        a_u32Cp = u8 & 0x1F;
        iMore = 1;
        u32Min = 0x80;
    }
    else if ((u8 & 0xF0) == 0xE0)
    {
        a_u32Cp = u8 & 0x0F;
        iMore = 2;
        u32Min = 0x800;
    }
    else if ((u8 & 0xF8) == 0xF0)
    {
        a_u32Cp = u8 & 0x07;
        iMore = 3;
        u32Min = 0x10000;
    }
    else
    {
        // Reached by a continuation byte without a lead (80 to BF) and by F8 to FF.
        return false;
    }
    // Must come before the loop, which reads iMore bytes past the lead. A three-byte lead with two
    // bytes left gives 2 <= 2 and fails.
    if (a_pu8End - a_pu8 <= iMore)
    {
        return false;
    }
    for (int ii = 1; ii <= iMore; ii++)
    {
        if ((a_pu8[ii] & 0xC0) != 0x80)
        {
            return false;
        }
        // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        a_u32Cp = (a_u32Cp << 6) | (a_pu8[ii] & 0x3F);
    }
    // The upper limit is needed because four bytes can hold more than Unicode allows: F4 90 80 80
    // gives 0x110000.
    if ((a_u32Cp < u32Min) || (a_u32Cp > 0x10FFFF) || ((a_u32Cp >= 0xD800) && (a_u32Cp <= 0xDFFF)))
    {
        return false;
    }
    // The pointer moves only now that the whole sequence is accepted.
    a_pu8 += iMore + 1;
    return true;
}

// One code point from UTF-16; false for an unpaired surrogate.
bool Utf16Next(const OSWCHAR *&a_pwc, const OSWCHAR *a_pwcEnd, uint32_t &a_u32Cp)
{
    const uint32_t u32 = *a_pwc;
    // A low surrogate is valid only as the second half of a pair, and the pair branch below
    // consumes it there.
    if ((u32 >= 0xDC00) && (u32 <= 0xDFFF))
    {
        return false;
    }
    if ((u32 >= 0xD800) && (u32 <= 0xDBFF))
    {
        // The length is tested first, so a high surrogate at the very end does not make the code
        // read past a_pwcEnd.
        if ((a_pwcEnd - a_pwc < 2) || (a_pwc[1] < 0xDC00) || (a_pwc[1] > 0xDFFF))
        {
            return false;
        }
        // Each half brings ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        a_u32Cp = 0x10000 + ((u32 - 0xD800) << 10) + ((uint32_t)a_pwc[1] - 0xDC00);
        a_pwc += 2;
        return true;
    }
    a_u32Cp = u32;
    a_pwc++;
    return true;
}

// One wchar_t unit is one code point here, so the end pointer is not needed. It stays as an
// unnamed parameter so that the WideToUtf8 templates can take this function or Utf16Next.
bool Utf32Next(const wchar_t *&a_pwc, const wchar_t *, uint32_t &a_u32Cp)
{
    // The cast turns a negative wchar_t into a large value, which the range test then refuses.
    const uint32_t u32 = (uint32_t)*a_pwc;
    if ((u32 > 0x10FFFF) || ((u32 >= 0xD800) && (u32 <= 0xDFFF)))
    {
        return false;
    }
    a_u32Cp = u32;
    a_pwc++;
    return true;
}

// Must agree with the branches of Utf8Put: the buffers are measured with this function and filled
// with that one.
int Utf8Units(uint32_t a_u32Cp)
{
    return (a_u32Cp < 0x80) ? 1 : (a_u32Cp < 0x800) ? 2 : (a_u32Cp < 0x10000) ? 3 : 4;
}

// Writes one to four bytes without a terminator or a size check and returns the position after
// them; the caller must have made room. 0x20AC becomes E2 82 AC: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C.
char *Utf8Put(char *a_pc, uint32_t a_u32Cp)
{
    if (a_u32Cp < 0x80)
    {
        *a_pc++ = (char)a_u32Cp;
    }
    else if (a_u32Cp < 0x800)
    {
        *a_pc++ = (char)(0xC0 | (a_u32Cp >> 6));
        *a_pc++ = (char)(0x80 | (a_u32Cp & 0x3F));
    }
    else if (a_u32Cp < 0x10000)
    {
        *a_pc++ = (char)(0xE0 | (a_u32Cp >> 12));
        *a_pc++ = (char)(0x80 | ((a_u32Cp >> 6) & 0x3F));
        *a_pc++ = (char)(0x80 | (a_u32Cp & 0x3F));
    }
    else
    {
        *a_pc++ = (char)(0xF0 | (a_u32Cp >> 18));
        *a_pc++ = (char)(0x80 | ((a_u32Cp >> 12) & 0x3F));
        *a_pc++ = (char)(0x80 | ((a_u32Cp >> 6) & 0x3F));
        *a_pc++ = (char)(0x80 | (a_u32Cp & 0x3F));
    }
    return a_pc;
}

// Counts units, not characters, so a surrogate pair counts as two. The text must end with a zero
// unit.
template <class T>
size_t UnitLen(const T *a_pt)
{
    size_t n = 0;
    while (a_pt[n])
    {
        n++;
    }
    return n;
}

// UTF-8 bytes of a_nUnits units of wide text; -1 when the text is not valid.
template <class T, class NEXT>
int64_t WideToUtf8Length(const T *a_pt, size_t a_nUnits, NEXT a_next)
{
    const T *pt = a_pt;
    const T *ptEnd = a_pt + a_nUnits;
    int64_t i64Bytes = 0;
    uint32_t u32Cp;
    while (pt < ptEnd)
    {
        // a_next moves pt forward itself, by one or two units; the loop has no step of its own.
        if (!a_next(pt, ptEnd, u32Cp))
        {
            // One bad unit rejects the whole text, so callers learn of it before anything is
            // written.
            return -1;
        }
        i64Bytes += Utf8Units(u32Cp);
    }
    return i64Bytes;
}

// The second pass of a conversion. Call it only after WideToUtf8Length has accepted the same text
// and the result was found to fit, because it does not know the size of the destination. It writes
// no terminator either; that comes from the memset the callers do first.
template <class T, class NEXT>
void WideToUtf8(char *a_szDst, const T *a_pt, size_t a_nUnits, NEXT a_next)
{
    const T *pt = a_pt;
    const T *ptEnd = a_pt + a_nUnits;
    uint32_t u32Cp;
    while ((pt < ptEnd) && a_next(pt, ptEnd, u32Cp))
    {
        a_szDst = Utf8Put(a_szDst, u32Cp);
    }
}

// UTF-16 units of a UTF-8 text; -1 when it is not valid.
int64_t Utf8ToUtf16Length(const char *a_szText, size_t a_nBytes)
{
    const unsigned char *pu8 = (const unsigned char *)a_szText;
    const unsigned char *pu8End = pu8 + a_nBytes;
    int64_t i64Units = 0;
    uint32_t u32Cp;
    while (pu8 < pu8End)
    {
        if (!Utf8Next(pu8, pu8End, u32Cp))
        {
            return -1;
        }
        // Code points from 0x10000 need a surrogate pair.
        i64Units += (u32Cp >= 0x10000) ? 2 : 1;
    }
    return i64Units;
}

// Converts UTF-8 into at most a_i32Count - 1 units, the terminator included,
// so the last unit stays 0: units written with terminator, 0 on failure with
// the destination empty.
int32_t Utf8ToUtf16(OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText, size_t a_nBytes)
{
    // Zeroing everything first supplies the terminator and leaves an empty text on failure.
    // a_i32Count must be positive.
    memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
    const int64_t i64Units = Utf8ToUtf16Length(a_szText, a_nBytes);
    // With a_i32Count 10 the longest text is 8 units: 8 + 1 = 9 still passes, while 9 units give
    // 10 > 9 and fail. Nothing is cut off to make it fit.
    if ((i64Units < 0) || (i64Units + 1 > (int64_t)a_i32Count - 1))
    {
        return 0;
    }
    const unsigned char *pu8 = (const unsigned char *)a_szText;
    const unsigned char *pu8End = pu8 + a_nBytes;
    OSWCHAR *pwc = a_wszDst;
    uint32_t u32Cp;
    // The text was measured above, so the decoder is not expected to stop early here, and the
    // writes stay inside the count that was checked.
    while ((pu8 < pu8End) && Utf8Next(pu8, pu8End, u32Cp))
    {
        if (u32Cp >= 0x10000)
        {
            // Splits the value into two groups of ten bits. 0x1F600 becomes 0xF600, whose upper
            // part 0x3D gives D83D and whose lower part 0x200 gives DE00.
            u32Cp -= 0x10000;
            *pwc++ = (OSWCHAR)(0xD800 + (u32Cp >> 10));
            *pwc++ = (OSWCHAR)(0xDC00 + (u32Cp & 0x3FF));
        }
        else
        {
            *pwc++ = (OSWCHAR)u32Cp;
        }
    }
    return (int32_t)i64Units + 1;
}

// A UTF-16 text as UTF-8 for a log line: bounded, '?' for what cannot be shown.
void Utf16ForLog(char *a_szDst, size_t a_nSize, const OSWCHAR *a_wszText)
{
    // A null text leaves an empty string, so the result can go to %s in any case.
    a_szDst[0] = 0;
    if (!a_wszText)
    {
        return;
    }
    char *pc = a_szDst;
    // Keeps one byte back for the terminator, so a_nSize must be at least 1.
    char *pcEnd = a_szDst + a_nSize - 1;
    const OSWCHAR *pwc = a_wszText;
    const OSWCHAR *pwcEnd = a_wszText + UnitLen(a_wszText);
    uint32_t u32Cp;
    while (pwc < pwcEnd)
    {
        if (!Utf16Next(pwc, pwcEnd, u32Cp))
        {
            // Utf16Next does not move on failure, so the bad unit has to be stepped over here;
            // otherwise the loop would not end.
            u32Cp = '?';
            pwc++;
        }
        // Stops before a character that does not fit whole, so the log line cannot end in half a
        // UTF-8 sequence.
        if (pcEnd - pc < Utf8Units(u32Cp))
        {
            break;
        }
        pc = Utf8Put(pc, u32Cp);
    }
    *pc = 0;
}

// ---- code pages through iconv ----

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char *const s_szUtf16 = "UTF-16LE";
#else
// The byte order is spelled out because plain "UTF-16" makes iconv put a byte order mark at the
// start of its output, which would end up in the text.
const char *const s_szUtf16 = "UTF-16BE";
#endif

// Bytes produced; -1 when there is no such code page or the input is not
// valid in it (or has no equivalent in the target), -2 when it does not fit.
// The output never goes past a_nOutBytes.
int64_t IconvConvert(const char *a_szFrom, const char *a_szTo, const void *a_pvIn, size_t a_nInBytes, void *a_pvOut, size_t a_nOutBytes)
{
    // OsLocaleGetIconvName gives null for a code page it does not know, which becomes an ordinary
    // conversion failure here.
    if (!a_szFrom || !a_szTo)
    {
        return -1;
    }
    iconv_t cd = iconv_open(a_szTo, a_szFrom);
    if (cd == (iconv_t)-1)
    {
        return -1;
    }
    // iconv takes a non-const pointer to its input but only reads through it.
    char *pcIn = (char *)a_pvIn;
    size_t nIn = a_nInBytes;
    char *pcOut = (char *)a_pvOut;
    size_t nOut = a_nOutBytes;
    int64_t i64Result = 0;
    // iconv advances pcOut and lowers nOut as it writes, which is where the byte count at the end
    // comes from.
    if (iconv(cd, &pcIn, &nIn, &pcOut, &nOut) == (size_t)-1)
    {
        // errno is read before iconv_close, which may change it. E2BIG means the output is full;
        // other errors mean input that is invalid, incomplete or without an equivalent.
        i64Result = (errno == E2BIG) ? -2 : -1;
    }
    else if (iconv(cd, nullptr, nullptr, &pcOut, &nOut) == (size_t)-1)
    {
        // The iconv call with null input in the condition writes out whatever the converter still
        // holds back, such as a base letter kept in case a combining mark follows. Without it the
        // last character of a text could be lost.
        i64Result = (errno == E2BIG) ? -2 : -1;
    }
    iconv_close(cd);
    // Size of the output minus what is left of it; no terminator is counted.
    return (i64Result < 0) ? i64Result : (int64_t)(a_nOutBytes - nOut);
}

// Code page text into at most a_i32Count - 1 UTF-16 units with terminator.
int32_t CodePageToUtf16(uint32_t a_u32CodePage, OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText)
{
    memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
    // With fewer than two units the subtraction below would go negative and turn into a huge
    // size_t.
    if (a_i32Count < 2)
    {
        return 0;
    }
    // Leaves two units out of iconv's reach: one for the terminator and one that stays 0, the same
    // limit as in Utf8ToUtf16. With a_i32Count 10 a text may have 8 units and the largest return
    // value is 9.
    const size_t nRoom = (size_t)(a_i32Count - 2) * sizeof(OSWCHAR);
    int64_t i64Bytes = IconvConvert(OsLocaleGetIconvName(a_u32CodePage), s_szUtf16, a_szText, strlen(a_szText), a_wszDst, nRoom);
    if (i64Bytes < 0)
    {
        // iconv may have written part of the text before it failed, so the destination is emptied
        // again.
        memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
        return 0;
    }
    // Bytes to units, plus the terminator. An empty text therefore gives 1, and 0 is left to mean
    // failure.
    return (int32_t)(i64Bytes / sizeof(OSWCHAR)) + 1;
}

// UTF-16 text into at most a_i32Size - 1 code page bytes with terminator.
int32_t Utf16ToCodePage(uint32_t a_u32CodePage, char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText)
{
    memset(a_szDst, 0, (size_t)a_i32Size);
    if (a_i32Size < 2)
    {
        return 0;
    }
    // The source has no byte count of its own, so its units are counted first. The two bytes held
    // back match the two units in CodePageToUtf16.
    int64_t i64Bytes = IconvConvert(s_szUtf16, OsLocaleGetIconvName(a_u32CodePage), a_wszText, UnitLen(a_wszText) * sizeof(OSWCHAR), a_szDst, (size_t)(a_i32Size - 2));
    if (i64Bytes < 0)
    {
        // Removes a partly written text after a failure.
        memset(a_szDst, 0, (size_t)a_i32Size);
        return 0;
    }
    return (int32_t)i64Bytes + 1;
}

// UTF-16 text into at most a_i32Size - 1 UTF-8 bytes with terminator.
int32_t Utf16ToUtf8Bounded(char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText)
{
    memset(a_szDst, 0, (size_t)a_i32Size);
    const size_t nUnits = UnitLen(a_wszText);
    const int64_t i64Bytes = WideToUtf8Length(a_wszText, nUnits, Utf16Next);
    // Measured before writing, so a text that is invalid or too long leaves the destination empty
    // without a second memset.
    if ((i64Bytes < 0) || (i64Bytes + 1 > (int64_t)a_i32Size - 1))
    {
        return 0;
    }
    WideToUtf8(a_szDst, a_wszText, nUnits, Utf16Next);
    return (int32_t)i64Bytes + 1;
}

} // namespace

// ---------------------------------------------------------------------------
// The locale object
// ---------------------------------------------------------------------------

COsLocale::COsLocale()
{
    m_poslocaleimpl = OsMemNew(COsLocaleImpl);
    // A constructor cannot return an error, so the object stays without an implementation.
    // LocaleImpl notices this, and the calls given such an object use the default language.
    if (!m_poslocaleimpl)
    {
        OSLOG(1, "COsLocale: out of memory...");
        return;
    }
    // Done only after the allocation has worked, so the global pointer does not switch to an
    // object without an implementation. A second COsLocale takes over from the first.
    g_poslocale = this;
    m_poslocaleimpl->m_eoslanguage = DefaultLanguage();
}

COsLocale::~COsLocale()
{
    // Nobody may reach a deleted object through the global pointer.
    if (g_poslocale == this)
    {
        // An older object that is still alive is not put back. Conversions with a null locale use
        // DefaultLanguage from here on.
        g_poslocale = nullptr;
    }
    OsMemDelete(m_poslocaleimpl);
}

// ---------------------------------------------------------------------------
// Language calls
// ---------------------------------------------------------------------------

EOSLANGUAGE GetLanguageId(COsLocale *)
{
    // Gives the configured default, not the object's current language; for that, call the overload
    // below with a null name.
    return DefaultLanguage();
}

// With a null name it returns the current language of the object, otherwise the first row with
// that name, without regard to case.
EOSLANGUAGE GetLanguageId(COsLocale *a_poslocale, const char *a_szName)
{
    if (!a_szName)
    {
        COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageId");
        return poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    }
    // Starts at row 0, unlike FindByName as it is called elsewhere. An empty name therefore
    // matches row 0 and gives OS_LANGUAGE_NONE without the log line.
    for (int32_t ii = 0; ii <= OS_LANGUAGE_LAST; ii++)
    {
        if (strcasecmp(Row(ii).szName, a_szName) == 0)
        {
            return (EOSLANGUAGE)ii;
        }
    }
    OSLOG(1, "GetLanguageId: not found (%s)...", a_szName);
    return OS_LANGUAGE_NONE;
}

// Finds the user-interface language, not the one chosen by SetLanguage. It looks for the exact
// language id, then for the same primary language, then takes the default. The table's states play
// no part, so the result may be a language that is not allowed; SetLanguage does that check
// itself.
EOSLANGUAGE GetCurrentLanguage(COsLocale *a_poslocale)
{
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetCurrentLanguage");
    if (!poslocaleimpl)
    {
        // Without an object there is nowhere to cache a result, so the hook and the environment
        // are not asked.
        return DefaultLanguage();
    }
    if (poslocaleimpl->m_eoslanguageUi != OS_LANGUAGE_NONE)
    {
        OSLOG(4, "GetCurrentLanguage: already set to %d", poslocaleimpl->m_eoslanguageUi);
        return poslocaleimpl->m_eoslanguageUi;
    }

    // This platform always has a user-interface language of its own (the
    // locale's messages category), so the pre-Vista branch never applies.
    OsLocaleUiLanguageFunction pfn = s_pfnUiLanguage.load();
    const uint32_t u32LanguageId = pfn ? pfn() : UiLanguageFromEnvironment();
    OSLOG(4, "GetUserDefaultUILanguage=0x%x", u32LanguageId);

    EOSLANGUAGE eoslanguage = OS_LANGUAGE_NONE;
    // No language at all ("C" or "POSIX") would otherwise match the rows
    // without a language id, "auto" first; it means the default.
    if (u32LanguageId != 0)
    {
        OSLOG(4, "Pass #1...primary and sublanguage, look for 0x%x", u32LanguageId);
        for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
        {
            OSLOG(4, "s_oslanguagelookup[%d]: lLanguageId=0x%x uiCodePage=%d", ii, Row(ii).u32LanguageId, (int)Row(ii).u32CodePage);
            // 0x0C07 finds de_aut here, and the neutral language is not considered.
            if (Row(ii).u32LanguageId == u32LanguageId)
            {
                eoslanguage = (EOSLANGUAGE)ii;
                break;
            }
        }
        if (eoslanguage == OS_LANGUAGE_NONE)
        {
            // The low ten bits of a Windows language id are the primary language. 0x2C0C has no
            // row of its own; its low bits 0x0C lead to fr_fra, the first row with that primary.
            const uint32_t u32Primary = u32LanguageId & 0x3FF;
            OSLOG(4, "Pass #2...primary only, look for: 0x%x", u32Primary);
            for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
            {
                // Rows without a language id, "auto" and the twain_ rows, are left out. The first
                // match wins, so table order matters: 0x1A is shared by Croatian and Serbian and
                // gives hr_hrv, which comes first.
                if (Row(ii).u32LanguageId && ((Row(ii).u32LanguageId & 0x3FF) == u32Primary))
                {
                    eoslanguage = (EOSLANGUAGE)ii;
                    break;
                }
            }
        }
    }
    if (eoslanguage == OS_LANGUAGE_NONE)
    {
        eoslanguage = DefaultLanguage();
    }
    // A result that came from the default is cached as well, so the search is not run again for
    // this object.
    poslocaleimpl->m_eoslanguageUi = eoslanguage;
    return eoslanguage;
}

// Gives every language its starting state. Without a list of supported languages all get
// a_i32State; with one, only the listed rows and their regions do, and the rest become not
// allowed. Without a_blForce it acts once per process.
EOSSTS LanguageTableReset(COsLocale *, int32_t a_i32State, bool a_blForce)
{
    if (!a_blForce && s_blTableReset.load())
    {
        return OS_STS_SUCCESS;
    }
    s_blTableReset.store(true);
    OSLOG(4, "LanguageTableReset: initialize all langauges to default of %d", a_i32State);

    char szSupported[512];
    szSupported[0] = 0;
    // strtok_r writes into the text it splits, so it must work on a copy and not on the
    // configuration's own text.
    SStrCpy(szSupported, sizeof(szSupported), Nz(CfgGet(OSCFG_SECTION_BRAND, OSCFG_TAG_SUPPORTEDLANGUAGES)));

    int32_t i32Initial = a_i32State;
    if (szSupported[0])
    {
        OSLOG(4, "LanguageTableReset: initialize all languages to not allowed");
        i32Initial = OS_LANGUAGESTATE_NOTALLOWED;
    }
    // The end row is not a language and keeps its state.
    for (int32_t ii = 0; ii <= OS_LANGUAGE_LAST; ii++)
    {
        Row(ii).i32State = i32Initial;
    }
    // Done before the list is applied, so "auto" is included even when a list leaves it out.
    Row(OS_LANGUAGE_AUTO).i32State = OS_LANGUAGESTATE_INCLUDED;

    // Each listed name allows its row and the regional rows that follow it.
    char *szContext = nullptr;
    // strtok_r skips empty items, so doubled commas do no harm. A blank after a comma becomes part
    // of the name, and that name is then not found.
    for (char *szName = strtok_r(szSupported, ",", &szContext); szName; szName = strtok_r(nullptr, ",", &szContext))
    {
        int32_t i32Found = -1;
        for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
        {
            if (strcmp(Row(ii).szName, szName) == 0)
            {
                i32Found = ii;
                break;
            }
        }
        if (i32Found < 0)
        {
            OSLOG(4, "LanguageTableReset: no neutral langauge for %s", szName);
            // A name that is not in the table is skipped and the rest of the list still counts.
            continue;
        }
        OSLOG(4, "LanguageTableReset: allow neutral langauge for %s", szName);
        Row(i32Found).i32State = a_i32State;
        // Stops at the next neutral row. "de_deu" (row 65) opens rows 65 to 69, while "de_aut"
        // (row 66) opens 66 to 69 but not the neutral row 65.
        for (int32_t ii = i32Found + 1; (ii <= OS_LANGUAGE_LAST) && !IsNeutral(ii); ii++)
        {
            Row(ii).i32State = a_i32State;
        }
    }
    return OS_STS_SUCCESS;
}

// Makes a language current, or the nearest permitted one: the language itself, then its neutral
// language, then the default. All three cases return OS_STS_SUCCESS, so a caller who needs to know
// which one was taken must ask for the current language afterwards.
EOSSTS SetLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage)
{
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "SetLanguage");
    if (!poslocaleimpl)
    {
        return OS_STS_BADARG;
    }
    // Compares with the language in effect, not with the one asked for earlier. After a fallback,
    // asking again for the refused language runs the whole search again.
    if (poslocaleimpl->m_blLanguageSet && (poslocaleimpl->m_eoslanguage == a_eoslanguage))
    {
        OSLOG(4, "SetLanguage already %d", a_eoslanguage);
        return OS_STS_SUCCESS;
    }
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_LAST))
    {
        OSLOG(1, "SetLanguage bad arg...");
        return OS_STS_BADARG;
    }

    // Has an effect only on the first call in the process. It then rewrites the state of rows 0 to
    // 130, so languages registered earlier without a_blReset go back to what the configuration
    // gives them.
    LanguageTableReset(a_poslocale, OS_LANGUAGESTATE_ALLOWED, false);

    int32_t i32Language = a_eoslanguage;
    if ((i32Language == OS_LANGUAGE_NONE) || (i32Language == OS_LANGUAGE_AUTO))
    {
        // "None" and "auto" both mean the user-interface language. It may itself be not allowed,
        // so it goes through the walk below like any other.
        i32Language = GetCurrentLanguage(a_poslocale);
    }

    // Walk towards the neutral language until an allowed row turns up.
    for (;;)
    {
        if ((i32Language < 0) || (i32Language > OS_LANGUAGE_END))
        {
            OSLOG(1, "SetLanguage overflow...");
            break;
        }
        const int32_t i32State = Row(i32Language).i32State;
        if ((i32State >= OS_LANGUAGESTATE_ALLOWED) && (i32State <= OS_LANGUAGESTATE_REGISTERED))
        {
            // Row 0 stands for no language and must not become current, whatever its state.
            if (i32Language == OS_LANGUAGE_NONE)
            {
                break;
            }
            poslocaleimpl->m_eoslanguage = (EOSLANGUAGE)i32Language;
            poslocaleimpl->m_blLanguageSet = true;
            return OS_STS_SUCCESS;
        }
        if ((i32State == OS_LANGUAGESTATE_NOTREGISTERED) || (i32State == OS_LANGUAGESTATE_NOTALLOWED))
        {
            // A neutral row is its own primary, so without this test the loop would run on the
            // same row for ever.
            if (IsNeutral(i32Language))
            {
                break;
            }
            // If fr_can (row 61) is not allowed, its primary 59 brings the loop to fr_fra.
            i32Language = Row(i32Language).eoslanguagePrimary;
            continue;
        }
        OSLOG(1, "SetLanguage invalid language state...");
        break;
    }

    OSLOG(4, "SetLanguage: not supported, so use default");
    // The default is taken without looking at its state, so there is a current language even if
    // the table allows none.
    poslocaleimpl->m_eoslanguage = DefaultLanguage();
    poslocaleimpl->m_blLanguageSet = true;
    return OS_STS_SUCCESS;
}

EOSSTS SetLanguage(COsLocale *a_poslocale, const char *a_szName)
{
    OSLOG(4, "SetLanguage(%s)", Nz(a_szName));
    // The name "auto" is accepted and leads to the user-interface language. A null, empty or
    // unknown name ends in OS_STS_FAILURE with the current language unchanged.
    EOSLANGUAGE eoslanguage = FindByName(a_szName, 1);
    if (eoslanguage == OS_LANGUAGE_NONE)
    {
        OSLOG(1, "SetLanguage could not find language %s", Nz(a_szName));
        return OS_STS_FAILURE;
    }
    OSLOG(4, "eoslanguage = %d", eoslanguage);
    return SetLanguage(a_poslocale, eoslanguage);
}

EOSSTS SetLanguageFromTwain(COsLocale *a_poslocale, uint16_t a_u16Twain)
{
    OSLOG(4, "SetLanguageFromTwain(%d)", a_u16Twain);
    for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
    {
        // The first row with the code wins. 0x4002 stands in several English rows and gives
        // en_blz; 0xFFFF is the "auto" row and ends in the user-interface language; 0 is Danish,
        // since row 0 is not searched.
        if (Row(ii).u16Twain == a_u16Twain)
        {
            return SetLanguage(a_poslocale, (EOSLANGUAGE)ii);
        }
    }
    OSLOG(1, "SetLanguageFromTwain could not find TWAIN language %d", a_u16Twain);
    return OS_STS_FAILURE;
}

// OS_LANGUAGE_NONE asks for the current language. With a_blPrimary the result is the full id of
// the neutral row, not a bare primary language: de_aut gives 0x0407. A result of 0 means a bad
// argument or a row without an id.
uint32_t GetLanguageLangId(COsLocale *a_poslocale, bool a_blPrimary, EOSLANGUAGE a_eoslanguage)
{
    int32_t i32Language = a_eoslanguage;
    if (i32Language == OS_LANGUAGE_NONE)
    {
        COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageLangId");
        i32Language = poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    }
    if ((i32Language < 0) || (i32Language > OS_LANGUAGE_END))
    {
        OSLOG(1, "GetLanguageLangId bad arg (%d)...", i32Language);
        return 0;
    }
    if (a_blPrimary)
    {
        i32Language = Row(i32Language).eoslanguagePrimary;
    }
    return Row(i32Language).u32LanguageId;
}

// Finds the name under which texts are looked up. It does not return null: when neither the
// language nor its neutral one has texts, the answer is "en_usa", whatever the state of English.
// The text is static and must not be freed.
const char *GetLanguageLexicon(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage)
{
    int32_t i32Language = a_eoslanguage;
    if (i32Language == OS_LANGUAGE_NONE)
    {
        COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageLexicon");
        i32Language = poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    }
    if ((i32Language < 0) || (i32Language > OS_LANGUAGE_LAST))
    {
        OSLOG(1, "SetLanguage out of range...");
        return "en_usa";
    }
    // An included region does not pass. After de_deu was registered with its sublanguages, asking
    // for de_aut goes on below and gives "de_deu".
    if (IsLexiconState(i32Language))
    {
        return Row(i32Language).szName;
    }
    // Up through the neutral rows.
    for (int32_t ii = i32Language;;)
    {
        // Nothing lies above a neutral row, so the search ends here.
        if (IsNeutral(ii))
        {
            OSLOG(1, "GetLanguageLexicon: language not supported %d", i32Language);
            return "en_usa";
        }
        const int32_t i32Neutral = Row(ii).eoslanguagePrimary;
        if ((i32Neutral < 0) || (i32Neutral > OS_LANGUAGE_LAST))
        {
            OSLOG(1, "SetLanguage out of range...");
            return "en_usa";
        }
        if (IsLexiconState(i32Neutral))
        {
            return Row(i32Neutral).szName;
        }
        ii = i32Neutral;
    }
}

const char *GetLanguageName(COsLocale *a_poslocale)
{
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageName");
    // The name is returned whatever the row's state; GetLanguageLexicon is the call that checks
    // for texts.
    return Row(poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage()).szName;
}

bool GetLanguageRtl(COsLocale *a_poslocale, const char *a_szName)
{
    OSLOG(4, "GetLanguageRtl(%s)", a_szName ? a_szName : "null");
    if (a_szName)
    {
        int32_t eoslanguage = -1;
        // Row 0 is included, so an empty name is found there and gives false without the "not
        // found" line.
        for (int32_t ii = 0; (eoslanguage < 0) && (ii <= OS_LANGUAGE_LAST); ii++)
        {
            eoslanguage = strcasecmp(Row(ii).szName, a_szName) ? -1 : ii;
        }
        if (eoslanguage < 0)
        {
            OSLOG(1, "GetLanguageRtl: language not found %s", a_szName);
            return false;
        }
        OSLOG(4, "eoslanguage = %d, rtl = %d", eoslanguage, Row(eoslanguage).u16Rtl);
        return Row(eoslanguage).u16Rtl != 0;
    }
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageRtl");
    const int32_t i32Language = poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    OSLOG(4, "rtl = %d", Row(i32Language).u16Rtl);
    return Row(i32Language).u16Rtl != 0;
}

// Marks one language as registered and, if asked, its regional rows as included. A language that
// is refused still returns OS_STS_SUCCESS; only an index out of range is an error. To learn
// whether it worked, ask CheckLanguageAndNeutral.
EOSSTS RegisterLanguage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage, uint32_t a_u32Flags, bool a_blReset)
{
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_END))
    {
        OSLOG(1, "RegisterLanguage bad arg (%d)...", a_eoslanguage);
        return OS_STS_BADARG;
    }
    OSLOG(4, "RegisterLanguage: %d %d", a_eoslanguage, a_blReset ? 1 : 0);
    if (a_blReset)
    {
        // Drops all earlier registrations, so set a_blReset on the first of a series of calls and
        // not on the later ones. The forced reset also reads the supported list again, and rows it
        // leaves out are refused just below.
        LanguageTableReset(a_poslocale, OS_LANGUAGESTATE_NOTREGISTERED, true);
    }

    OsLanguageLookup &row = Row(a_eoslanguage);
    if (row.i32State == OS_LANGUAGESTATE_NOTALLOWED)
    {
        OSLOG(4, "RegisterLanguage: not allowed");
        return OS_STS_SUCCESS;
    }
    if ((a_u32Flags & OS_REGISTER_NEEDCODEPAGE) && (row.u32CodePage == OS_CODEPAGE_NONE))
    {
        OSLOG(4, "RegisterLanguage: not a valid code page");
        return OS_STS_SUCCESS;
    }
    // The twain_ rows have no documentation name and are turned away here when the flag is set.
    if ((a_u32Flags & OS_REGISTER_NEEDDOCUMENTATION) && !row.szDocumentation[0])
    {
        OSLOG(4, "RegisterLanguage: documentation name is blank");
        return OS_STS_SUCCESS;
    }
    row.i32State = OS_LANGUAGESTATE_REGISTERED;
    if (!(a_u32Flags & OS_REGISTER_SUBLANGUAGES))
    {
        OSLOG(4, "RegisterLanguage: caller doesn't want sublangs");
        return OS_STS_SUCCESS;
    }
    // Only a neutral language has regions to bring along. Registering de_aut with
    // OS_REGISTER_SUBLANGUAGES affects de_aut alone.
    if (!IsNeutral(a_eoslanguage))
    {
        OSLOG(4, "RegisterLanguage: at sublangs, so we are done");
        return OS_STS_SUCCESS;
    }
    for (int32_t ii = a_eoslanguage + 1; (ii <= OS_LANGUAGE_LAST) && (Row(ii).eoslanguagePrimary == a_eoslanguage) && !IsNeutral(ii); ii++)
    {
        OsLanguageLookup &rowSub = Row(ii);
        // A region registered in its own right keeps that state; writing INCLUDED would take away
        // its own texts.
        if (rowSub.i32State == OS_LANGUAGESTATE_REGISTERED)
        {
            continue;
        }
        if ((a_u32Flags & OS_REGISTER_NEEDCODEPAGE) && (rowSub.u32CodePage == OS_CODEPAGE_NONE))
        {
            OSLOG(4, "RegisterLanguage: sublang %d's code page is not valid", ii);
            continue;
        }
        if ((a_u32Flags & OS_REGISTER_NEEDDOCUMENTATION) && !rowSub.szDocumentation[0])
        {
            OSLOG(4, "RegisterLanguage: sublang %d's documentation name is blank", ii);
            continue;
        }
        // Included means the region may be selected but has no texts of its own, so
        // GetLanguageLexicon goes on to the neutral language.
        rowSub.i32State = OS_LANGUAGESTATE_INCLUDED;
        OSLOG(4, "RegisterLanguage: include sublang at %d (%s)", ii, rowSub.szName);
    }
    return OS_STS_SUCCESS;
}

EOSSTS RegisterLanguage(COsLocale *a_poslocale, const char *a_szName, uint32_t a_u32Flags, bool a_blReset)
{
    EOSLANGUAGE eoslanguage = OS_LANGUAGE_NONE;
    if (a_szName && a_szName[0])
    {
        eoslanguage = FindByName(a_szName, 1);
        // With OS_REGISTER_NEEDDOCUMENTATION a name such as "German" is accepted too, but only
        // after the row names have been tried. The first match ends the loop.
        for (int32_t ii = 1; (eoslanguage == OS_LANGUAGE_NONE) && (a_u32Flags & OS_REGISTER_NEEDDOCUMENTATION) && (ii <= OS_LANGUAGE_LAST); ii++)
        {
            if (strcasecmp(Row(ii).szDocumentation, a_szName) == 0)
            {
                eoslanguage = (EOSLANGUAGE)ii;
            }
        }
    }
    if (eoslanguage == OS_LANGUAGE_NONE)
    {
        OSLOG(4, "RegisterLanguage not found (%s)...", Nz(a_szName));
        return OS_STS_BADARG;
    }
    return RegisterLanguage(a_poslocale, eoslanguage, a_u32Flags, a_blReset);
}

// Answers whether a language is registered, or with a_blWalk whether its neutral one is. Languages
// that are merely allowed or included count as unsupported here, unlike in GetSupportedLanguage.
EOSLANGUAGE CheckLanguageAndNeutral(COsLocale *, EOSLANGUAGE a_eoslanguage, bool a_blWalk, const char **a_pszName)
{
    // When this check fails, *a_pszName is not written, so callers should not rely on it after a
    // bad index.
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_LAST) || !a_pszName)
    {
        OSLOG(1, "CheckLanguageAndNeutral bad arg (%d)...", a_eoslanguage);
        return OS_LANGUAGE_NONE;
    }
    int32_t i32Result = OS_LANGUAGE_NONE;
    if (Row(a_eoslanguage).i32State == OS_LANGUAGESTATE_REGISTERED)
    {
        OSLOG(4, "CheckLanguageAndNeutral: given language is supported");
        i32Result = a_eoslanguage;
    }
    else if (IsNeutral(a_eoslanguage))
    {
        OSLOG(4, "CheckLanguageAndNeutral: at neutral and it is not supported");
    }
    else if (a_blWalk)
    {
        const int32_t i32Neutral = Row(a_eoslanguage).eoslanguagePrimary;
        // One step is enough, because each primary in the table is itself a neutral row.
        if (Row(i32Neutral).i32State == OS_LANGUAGESTATE_REGISTERED)
        {
            OSLOG(4, "CheckLanguageAndNeutral: neutral is supported (%d)", i32Neutral);
            i32Result = i32Neutral;
        }
    }
    *a_pszName = Row(i32Result).szName;
    // The name written above matches this result. For OS_LANGUAGE_NONE it is the empty name of row
    // 0, not null.
    return (EOSLANGUAGE)i32Result;
}

EOSLANGUAGE CheckLanguageAndNeutral(COsLocale *a_poslocale, const char *a_szName, bool a_blWalk, const char **a_pszName)
{
    EOSLANGUAGE eoslanguage = FindByName(a_szName, 1);
    if (eoslanguage == OS_LANGUAGE_NONE)
    {
        OSLOG(1, "CheckLanguageAndNeutral not found (%s)...", Nz(a_szName));
        // The pointer is tested here because the overload that checks it is not reached on this
        // path.
        if (a_pszName)
        {
            *a_pszName = Row(OS_LANGUAGE_NONE).szName;
        }
        return OS_LANGUAGE_NONE;
    }
    return CheckLanguageAndNeutral(a_poslocale, eoslanguage, a_blWalk, a_pszName);
}

// Steps through the languages on offer: start with OS_LANGUAGE_NONE, pass each result back in, and
// stop when OS_LANGUAGE_NONE returns. After a table reset the first answer is "auto", which is
// marked as included. Rows that are only allowed are passed over.
EOSLANGUAGE GetRegisteredLanguage(COsLocale *, EOSLANGUAGE a_eoslanguage)
{
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_LAST))
    {
        OSLOG(1, "GetRegisteredLanguage bad arg (%d)...", a_eoslanguage);
        return OS_LANGUAGE_NONE;
    }
    for (int32_t ii = a_eoslanguage + 1; ii <= OS_LANGUAGE_LAST; ii++)
    {
        const int32_t i32State = Row(ii).i32State;
        if ((i32State == OS_LANGUAGESTATE_INCLUDED) || (i32State == OS_LANGUAGESTATE_REGISTERED))
        {
            OSLOG(4, "GetRegisteredLanguage supported language %d", ii);
            return (EOSLANGUAGE)ii;
        }
    }
    OSLOG(4, "GetRegisteredLanguage no more supported languages (%d)...", a_eoslanguage);
    return OS_LANGUAGE_NONE;
}

// Gives the a_i32N-th choice when texts or files for the current language are missing: 0 is the
// language itself, then its neutral one, its sister regions in table order and, if the mode asks
// for it, the default. Callers count up until OS_LANGUAGE_NONE.
EOSLANGUAGE GetFallbackLanguage(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode)
{
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetFallbackLanguage");
    const int32_t i32Current = poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    // Answered before the mode is looked at, so even OS_FALLBACK_NONE yields the current language.
    if (a_i32N == 0)
    {
        return (EOSLANGUAGE)i32Current;
    }
    if ((a_i32N < 0) || (a_i32Mode == OS_FALLBACK_NONE) || (i32Current < 0) || (i32Current > OS_LANGUAGE_LAST))
    {
        return OS_LANGUAGE_NONE;
    }

    // The alternatives in the order they are tried.
    int32_t ai32[OS_LANGUAGE_END + 2];
    // With de_aut (row 66) current, all rows usable and en_usa as default,
    // OS_FALLBACK_GROUPANDDEFAULT gives 65, 67, 68, 69 and 39 for 1 to 5, and nothing for 6.
    int32_t i32Count = 0;
    const int32_t i32Group = Row(i32Current).eoslanguagePrimary;
    if ((i32Group != i32Current) && IsUsable(i32Group))
    {
        ai32[i32Count++] = i32Group;
    }
    for (int32_t ii = i32Group + 1; (ii <= OS_LANGUAGE_LAST) && (Row(ii).eoslanguagePrimary == i32Group) && !IsNeutral(ii); ii++)
    {
        // The current language was already given as choice 0.
        if ((ii != i32Current) && IsUsable(ii))
        {
            ai32[i32Count++] = ii;
        }
    }
    const int32_t i32Default = DefaultLanguage();
    // The default is added without a check of its state, just as SetLanguage uses it. It is left
    // out when it is the neutral language of the group.
    if ((a_i32Mode == OS_FALLBACK_GROUPANDDEFAULT) && (i32Group != i32Default))
    {
        ai32[i32Count++] = i32Default;
    }
    // Choices count from 1 because 0 was answered above, hence the - 1.
    return (a_i32N <= i32Count) ? (EOSLANGUAGE)ai32[a_i32N - 1] : OS_LANGUAGE_NONE;
}

// Null means there is no further choice and ends the caller's loop. An empty text is possible for
// a row without a documentation name.
const char *GetFallbackLanguageFolder(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode)
{
    EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_poslocale, a_i32N, a_i32Mode);
    return (eoslanguage == OS_LANGUAGE_NONE) ? nullptr : Row(eoslanguage).szDocumentation;
}

const char *GetFallbackLanguageIso(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode)
{
    EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_poslocale, a_i32N, a_i32Mode);
    return (eoslanguage == OS_LANGUAGE_NONE) ? nullptr : Row(eoslanguage).szIso;
}

const char *GetFallbackLanguageName(COsLocale *a_poslocale, int32_t a_i32N, int32_t a_i32Mode)
{
    EOSLANGUAGE eoslanguage = GetFallbackLanguage(a_poslocale, a_i32N, a_i32Mode);
    return (eoslanguage == OS_LANGUAGE_NONE) ? nullptr : Row(eoslanguage).szName;
}

// Returns a static buffer shared by all locale objects. The text changes when a call is made with
// another current language, so copy it if it must last.
const char *GetLanguageInfoXml(COsLocale *a_poslocale)
{
    COsLocaleImpl *poslocaleimpl = LocaleImpl(a_poslocale, "GetLanguageInfoXml");
    const int32_t i32Current = poslocaleimpl ? poslocaleimpl->m_eoslanguage : DefaultLanguage();
    if (i32Current == s_i32LanguageInfoXml)
    {
        return s_szLanguageInfoXml;
    }
    const OsLanguageLookup &row = Row(i32Current);
    const int32_t i32Neutral = row.eoslanguagePrimary;
    // The neutral name is left empty when that language may not be used, so a reader of the text
    // does not go looking for it.
    const char *szNeutral = IsUsable(i32Neutral) ? Row(i32Neutral).szName : "";
    SStrPrintf(s_szLanguageInfoXml, sizeof(s_szLanguageInfoXml),
               "\t\t<languageinfo>\n\t\t\t<language>%s</language>\n\t\t\t<languagefolder><![CDATA[%s]]></languagefolder>\n\t\t\t<languageiso>%s</languageiso>\n\t\t\t<languageneutral>%s</languageneutral>\n\t\t\t<languagertl>%s</languagertl>\n\t\t</languageinfo>\n",
               row.szName, row.szDocumentation, row.szIso, szNeutral, row.u16Rtl ? "true" : "false");
    // Set after the text is complete, so the number describes what is in the buffer.
    s_i32LanguageInfoXml = i32Current;
    return s_szLanguageInfoXml;
}

EOSLANGUAGE GetSupportedLanguage(COsLocale *, EOSLANGUAGE a_eoslanguage, bool a_blWalk)
{
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_LAST))
    {
        OSLOG(1, "GetSupportedLanguage bad arg (%d)...", a_eoslanguage);
        return OS_LANGUAGE_NONE;
    }
    // Allowed languages pass as well as registered ones, so this asks whether a language may be
    // selected and not whether it was installed by a RegisterLanguage call.
    if (IsUsable(a_eoslanguage))
    {
        return a_eoslanguage;
    }
    if (a_blWalk && IsUsable(Row(a_eoslanguage).eoslanguagePrimary))
    {
        return Row(a_eoslanguage).eoslanguagePrimary;
    }
    return OS_LANGUAGE_NONE;
}

uint32_t GetLanguageCodePage(COsLocale *a_poslocale, EOSLANGUAGE a_eoslanguage)
{
    if (a_eoslanguage == OS_LANGUAGE_NONE)
    {
        // Without a language the answer is the page the conversions would use. A null locale
        // therefore goes through g_poslocale here, which the other language calls do not do.
        return ConversionCodePage(a_poslocale);
    }
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_END))
    {
        OSLOG(1, "GetLanguageCodePage bad arg (%d)...", a_eoslanguage);
        return OS_CODEPAGE_NONE;
    }
    return Row(a_eoslanguage).u32CodePage;
}

int32_t OsLocaleGetMeasurement()
{
    const char *szForce = CfgGet(OSCFG_SECTION_MAIN, OSCFG_TAG_FORCEMEASUREMENT);
    // Anything but exactly "1" or "2" is ignored and the system's locale decides.
    if (szForce && (strcmp(szForce, "1") == 0 || strcmp(szForce, "2") == 0))
    {
        return szForce[0] - '0';
    }

    // The locale's measurement: 1 metric, 2 U.S. A locale the system does not
    // have installed is judged by its region, as its definition would say.
    int iMeasurement = 0;
    // The empty name takes the locale from the environment. A separate locale object is used so
    // that the process's own locale stays as it is.
    locale_t locale = newlocale(LC_MEASUREMENT_MASK, "", (locale_t)0);
    if (locale)
    {
        const char *sz = nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, locale);
        // The item is a byte with the value 1 or 2, not a digit character. It belongs to the
        // locale object and has to be read before freelocale.
        iMeasurement = sz ? (unsigned char)sz[0] : 0;
        freelocale(locale);
    }
    else
    {
        const char *szLocale = LocaleFromEnvironment("LC_MEASUREMENT");
        const char *szRegion = strchr(szLocale, '_');
        iMeasurement = 1;
        // In "en_US.UTF-8" the text after the underscore starts with "US", which gives 2. Two
        // characters are compared so that a codeset or modifier after the region does not matter.
        // Without a region the answer stays metric.
        if (szRegion && (!strncmp(szRegion + 1, "US", 2) || !strncmp(szRegion + 1, "LR", 2) || !strncmp(szRegion + 1, "MM", 2)))
        {
            iMeasurement = 2;
        }
    }
    if ((iMeasurement == 1) || (iMeasurement == 2))
    {
        return iMeasurement;
    }
    OSLOG(1, "GetLocaleInfo failed...%d", iMeasurement);
    return 2;
}

// True when a_szText begins with one of the items of a list separated by semicolons, without
// regard to case. "abc;de" matches "Demo" through its second item.
bool StrMatchesPrefixList(const char *a_szList, const char *a_szText)
{
    if (!a_szList || !a_szText)
    {
        return false;
    }
    const char *szItem = a_szList;
    while (*szItem)
    {
        const char *szEnd = strchr(szItem, ';');
        const size_t nItem = szEnd ? (size_t)(szEnd - szItem) : strlen(szItem);
        // Empty items are skipped, because comparing zero characters would match any text.
        if (nItem && (strncasecmp(a_szText, szItem, nItem) == 0))
        {
            return true;
        }
        if (!szEnd)
        {
            break;
        }
        szItem = szEnd + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Table lookups and the process-wide seams
// ---------------------------------------------------------------------------

const OsLanguageLookup *OsLocaleGetLanguageRow(EOSLANGUAGE a_eoslanguage)
{
    if ((a_eoslanguage < 0) || (a_eoslanguage > OS_LANGUAGE_END))
    {
        return nullptr;
    }
    // Points into the live table, so later state changes show through it. The end row can be asked
    // for too.
    return &Row(a_eoslanguage);
}

EOSLANGUAGE OsLocaleFindLanguageByLangId(uint32_t a_u32LanguageId)
{
    for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
    {
        // An id of 0 finds nothing; otherwise it would match "auto", which has no id.
        if (a_u32LanguageId && (Row(ii).u32LanguageId == a_u32LanguageId))
        {
            return (EOSLANGUAGE)ii;
        }
    }
    return OS_LANGUAGE_NONE;
}

EOSLANGUAGE OsLocaleFindLanguageByIso(const char *a_szIso)
{
    // An empty tag is refused because "auto" and the twain_ rows have empty tags and would match
    // it.
    for (int32_t ii = 1; a_szIso && a_szIso[0] && (ii <= OS_LANGUAGE_LAST); ii++)
    {
        if (strcasecmp(Row(ii).szIso, a_szIso) == 0)
        {
            return (EOSLANGUAGE)ii;
        }
    }
    return OS_LANGUAGE_NONE;
}

EOSLANGUAGE OsLocaleFindLanguageByCodePage(uint32_t a_u32CodePage)
{
    for (int32_t ii = 1; ii <= OS_LANGUAGE_LAST; ii++)
    {
        // Many languages share a code page and the first row wins: 1252 gives af_zaf and 1256
        // gives ar_arb. The result stands for the page, not for the language of a text.
        if (Row(ii).u32CodePage == a_u32CodePage)
        {
            return (EOSLANGUAGE)ii;
        }
    }
    return OS_LANGUAGE_NONE;
}

const char *OsLocaleGetIconvName(uint32_t a_u32CodePage)
{
    switch (a_u32CodePage)
    {
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    // No row of the table uses 65001; it is here for callers that pass a code page of their own.
    case 65001: return "UTF-8";
    // Covers 9999, the value of the rows without a code page, so conversions for those languages
    // fail.
    default: return nullptr;
    }
}

// Turns a POSIX locale name into a Windows language id by way of the ISO tags in the table. It
// tries the exact tag first and gets less exact step by step, ending with the neutral language; 0
// means no language. "de_AT.UTF-8" becomes "de-AT" and gives 0x0C07.
uint32_t OsLocaleLanguageIdFromLocaleName(const char *a_szLocale)
{
    if (!a_szLocale || !a_szLocale[0])
    {
        return 0;
    }
    // language[_REGION][.codeset][@modifier]
    char szLanguage[16] = "";
    char szRegion[16] = "";
    char szScript[8] = "";
    const char *pc = a_szLocale;
    size_t n = 0;
    // The size test leaves room for the terminator. A language part longer than 15 characters is
    // cut there, and a region after it is then not read.
    while (*pc && (*pc != '_') && (*pc != '.') && (*pc != '@') && (n + 1 < sizeof(szLanguage)))
    {
        // The cast is needed because tolower is undefined for the negative values a plain char can
        // have.
        szLanguage[n++] = (char)tolower((unsigned char)*pc++);
    }
    szLanguage[n] = 0;
    if (*pc == '_')
    {
        pc++;
        n = 0;
        while (*pc && (*pc != '.') && (*pc != '@') && (n + 1 < sizeof(szRegion)))
        {
            szRegion[n++] = (char)toupper((unsigned char)*pc++);
        }
        szRegion[n] = 0;
    }
    // Searched from the start of the name, as the modifier may follow the language, the region or
    // the codeset.
    const char *szModifier = strchr(a_szLocale, '@');
    if (szModifier)
    {
        if (strcasecmp(szModifier + 1, "latin") == 0)
        {
            SStrCpy(szScript, sizeof(szScript), "Latn");
        }
        else if (strcasecmp(szModifier + 1, "cyrillic") == 0)
        {
            SStrCpy(szScript, sizeof(szScript), "Cyrl");
        }
    }
    // "C.UTF-8" arrives here as "c", since the codeset was already cut off.
    if (!szLanguage[0] || !strcmp(szLanguage, "c") || !strcmp(szLanguage, "posix"))
    {
        return 0;
    }

    char szIso[48];
    EOSLANGUAGE eoslanguage = OS_LANGUAGE_NONE;
    if (szRegion[0])
    {
        // The script of the modifier, then the plain tag, then any script of that region.
        if (szScript[0])
        {
            // "sr_RS@latin" becomes "sr-Latn-RS" and gives 0x241A.
            SStrPrintf(szIso, sizeof(szIso), "%s-%s-%s", szLanguage, szScript, szRegion);
            eoslanguage = OsLocaleFindLanguageByIso(szIso);
        }
        if (eoslanguage == OS_LANGUAGE_NONE)
        {
            SStrPrintf(szIso, sizeof(szIso), "%s-%s", szLanguage, szRegion);
            eoslanguage = OsLocaleFindLanguageByIso(szIso);
        }
        // "sr-Cyrl-RS": language, a four-letter script, region.
        const size_t nLanguage = strlen(szLanguage);
        for (int32_t ii = 1; (eoslanguage == OS_LANGUAGE_NONE) && (ii <= OS_LANGUAGE_LAST); ii++)
        {
            const char *szRowIso = Row(ii).szIso;
            // Finds the region under any script. For "sr_RS" the tag "sr-RS" does not exist, but
            // "sr-Cyrl-RS" has the length 2 + 6 + 2 = 10 with dashes at 2 and 7. The length is
            // compared first so that the fixed positions lie inside the row's text. The Cyrillic
            // rows come first in the table, so they win.
            if ((strlen(szRowIso) == nLanguage + 6 + strlen(szRegion)) && !strncasecmp(szRowIso, szLanguage, nLanguage) &&
                (szRowIso[nLanguage] == '-') && (szRowIso[nLanguage + 5] == '-') && !strcasecmp(szRowIso + nLanguage + 6, szRegion))
            {
                eoslanguage = (EOSLANGUAGE)ii;
            }
        }
    }
    // Script without a usable region: "sr@latin" finds "sr-Latn" and gives 0x701A.
    if ((eoslanguage == OS_LANGUAGE_NONE) && szScript[0])
    {
        SStrPrintf(szIso, sizeof(szIso), "%s-%s", szLanguage, szScript);
        eoslanguage = OsLocaleFindLanguageByIso(szIso);
    }
    // Otherwise the neutral language of that language.
    for (int32_t ii = 1; (eoslanguage == OS_LANGUAGE_NONE) && (ii <= OS_LANGUAGE_LAST); ii++)
    {
        const char *szRowIso = Row(ii).szIso;
        const size_t nLanguage = strlen(szLanguage);
        // After the language the tag must end or go on with a dash, so "no" matches the tag "no"
        // itself and a short code does not match a longer one. "no_NO" comes here, as there is no
        // "no-NO" row, and gives 0x0014. "fr_CM" gives French, 0x040C.
        if (IsNeutral(ii) && !strncasecmp(szRowIso, szLanguage, nLanguage) && ((szRowIso[nLanguage] == '-') || (szRowIso[nLanguage] == 0)))
        {
            eoslanguage = (EOSLANGUAGE)ii;
        }
    }
    return (eoslanguage == OS_LANGUAGE_NONE) ? 0 : Row(eoslanguage).u32LanguageId;
}

uint32_t OsLocaleGetUserUiLanguage()
{
    // Reads the environment directly and does not ask the hook set by
    // OsLocaleSetUiLanguageFunction.
    return UiLanguageFromEnvironment();
}

void OsLocaleSetCfgGetFunction(OsLocaleCfgGetFunction a_pfnCfgGet)
{
    // Null goes back to the platform's store. Install the reader before the first language call:
    // the default language and the table states already taken from the old source stay until they
    // are reset.
    s_pfnCfgGet.store(a_pfnCfgGet);
}

void OsLocaleSetUiLanguageFunction(OsLocaleUiLanguageFunction a_pfnUiLanguage)
{
    // A locale object that has already answered GetCurrentLanguage keeps its cached result.
    s_pfnUiLanguage.store(a_pfnUiLanguage);
}

// Puts the process-wide state back as if no language call had been made. The two hooks,
// g_poslocale and the fields of existing locale objects stay as they are.
void OsLocaleResetProcessState()
{
    s_i32DefaultLanguage.store(-1);
    // The next SetLanguage then reads the supported list again and replaces the states set below.
    s_blTableReset.store(false);
    s_i32LanguageInfoXml = -1;
    for (int32_t ii = 0; ii <= OS_LANGUAGE_END; ii++)
    {
        Row(ii).i32State = OS_LANGUAGESTATE_ALLOWED;
    }
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

int32_t CopyStringFromUtf8(OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText)
{
    // The destination is emptied before the arguments are judged, so a caller that ignores the
    // result finds an empty text and not an old one.
    if (a_wszDst && (a_i32Count > 0))
    {
        memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
    }
    if (!a_wszDst || (a_i32Count < 2) || !a_szText)
    {
        OSLOG(1, "CopyStringFromUtf8 failed <%s>", Nz(a_szText));
        return 0;
    }
    // The result counts the terminator: an empty text gives 1, which keeps 0 free for failure.
    int32_t i32Units = Utf8ToUtf16(a_wszDst, a_i32Count, a_szText, strlen(a_szText));
    if (!i32Units)
    {
        OSLOG(1, "CopyStringFromUtf8 failed <%s>", a_szText);
    }
    return i32Units;
}

// The wchar_t form writes one unit per code point and no surrogate pairs, so it can return less
// than the OSWCHAR form for the same text.
int32_t CopyStringFromUtf8(wchar_t *a_wszDst, int32_t a_i32Count, const char *a_szText)
{
    if (a_wszDst && (a_i32Count > 0))
    {
        memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(wchar_t));
    }
    if (!a_wszDst || (a_i32Count < 2) || !a_szText)
    {
        OSLOG(1, "CopyStringFromUtf8 failed <%s>", Nz(a_szText));
        return 0;
    }
    const unsigned char *pu8 = (const unsigned char *)a_szText;
    const unsigned char *pu8End = pu8 + strlen(a_szText);
    int64_t i64Units = 0;
    uint32_t u32Cp;
    while (pu8 < pu8End)
    {
        // Counts the unit about to be written plus the terminator, and keeps the last unit free.
        // With a_i32Count 10 the eighth character passes (7 + 2 = 9) and a ninth fails, the same
        // limit as in the OSWCHAR form.
        if (!Utf8Next(pu8, pu8End, u32Cp) || (i64Units + 2 > (int64_t)a_i32Count - 1))
        {
            // This form decodes and writes in one pass, so characters already stored have to be
            // removed on failure.
            memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(wchar_t));
            OSLOG(1, "CopyStringFromUtf8 failed <%s>", a_szText);
            return 0;
        }
        a_wszDst[i64Units++] = (wchar_t)u32Cp;
    }
    return (int32_t)i64Units + 1;
}

// a_i32Count -1 means a text that ends with a zero unit; 0 or more is a number of units. "AB"
// returns 3 with -1, because the terminator is counted, and 2 when passed as two units. The buffer
// needs 3 bytes either way.
int32_t CopyUtf8FromUnicode(char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText, int32_t a_i32Count)
{
    if (!a_szDst || (a_i32Size <= 0))
    {
        // Without a destination the call only measures. This length has no terminator, so a buffer
        // needs one byte more.
        return GetUtf8LengthFromUnicode(a_wszText, a_i32Count);
    }
    memset(a_szDst, 0, (size_t)a_i32Size);
    if (!a_wszText || (a_i32Count < -1))
    {
        OSLOG(1, "WideCharToMultiByte failed...s=%d d=%d", a_i32Count, 0);
        return 0;
    }
    const size_t nUnits = (a_i32Count < 0) ? UnitLen(a_wszText) : (size_t)a_i32Count;
    const int64_t i64Bytes = WideToUtf8Length(a_wszText, nUnits, Utf16Next);
    // A terminated source brings its terminator along; for a counted one the
    // terminator must still fit, so the result is always a terminated text.
    const int64_t i64Needed = (i64Bytes < 0) ? 0 : i64Bytes + 1;
    // The whole buffer can be used here: a_i32Size 3 is enough for "AB". The code page conversions
    // keep one more byte free.
    if ((i64Bytes < 0) || (i64Needed > a_i32Size))
    {
        OSLOG(1, "WideCharToMultiByte failed...s=%d d=%d", a_i32Count, (int)((a_i32Count < 0) ? i64Needed : i64Bytes));
        return 0;
    }
    WideToUtf8(a_szDst, a_wszText, nUnits, Utf16Next);
    return (int32_t)((a_i32Count < 0) ? i64Needed : i64Bytes);
}

// Unlike the OSWCHAR form this one does not measure: a null or empty destination is an error and
// gives 0. Use GetUtf8LengthFromUnicode for the length.
int32_t CopyUtf8FromUnicode(char *a_szDst, int32_t a_i32Size, const wchar_t *a_wszText, int32_t a_i32Count)
{
    if (a_szDst && (a_i32Size > 0))
    {
        memset(a_szDst, 0, (size_t)a_i32Size);
    }
    if (!a_szDst || (a_i32Size <= 0) || !a_wszText || (a_i32Count < -1))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    const size_t nUnits = (a_i32Count < 0) ? UnitLen(a_wszText) : (size_t)a_i32Count;
    const int64_t i64Bytes = WideToUtf8Length(a_wszText, nUnits, Utf32Next);
    if ((i64Bytes < 0) || (i64Bytes + 1 > a_i32Size))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    WideToUtf8(a_szDst, a_wszText, nUnits, Utf32Next);
    // The terminator is counted only for a source that brought its own, as in the OSWCHAR form.
    return (int32_t)((a_i32Count < 0) ? i64Bytes + 1 : i64Bytes);
}

// Bytes without the terminator, even when a_i32Count is -1. A result of 0 stands for an empty text
// as well as for an invalid one; only the log tells them apart.
int32_t GetUtf8LengthFromUnicode(const OSWCHAR *a_wszText, int32_t a_i32Count)
{
    if (!a_wszText || (a_i32Count < -1))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    const size_t nUnits = (a_i32Count < 0) ? UnitLen(a_wszText) : (size_t)a_i32Count;
    const int64_t i64Bytes = WideToUtf8Length(a_wszText, nUnits, Utf16Next);
    // The sum is kept in 64 bits because three bytes per unit can exceed what the return type
    // holds.
    if ((i64Bytes < 0) || (i64Bytes > INT32_MAX))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    return (int32_t)i64Bytes;
}

int32_t GetUtf8LengthFromUnicode(const wchar_t *a_wszText, int32_t a_i32Count)
{
    if (!a_wszText || (a_i32Count < -1))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    const size_t nUnits = (a_i32Count < 0) ? UnitLen(a_wszText) : (size_t)a_i32Count;
    // Each unit is a whole code point here, so a surrogate value makes the text invalid even when
    // it comes as a pair.
    const int64_t i64Bytes = WideToUtf8Length(a_wszText, nUnits, Utf32Next);
    if ((i64Bytes < 0) || (i64Bytes > INT32_MAX))
    {
        OSLOG(1, "WideCharToMultiByte failed...");
        return 0;
    }
    return (int32_t)i64Bytes;
}

// Units without the terminator. A buffer for CopyStringFromUtf8 needs this number plus 2: one for
// the terminator and one for the last unit, which that function keeps at 0.
int32_t GetUtf16LengthFromUtf8(const char *a_szText)
{
    if (!a_szText)
    {
        OSLOG(64, "MultiByteToWideChar failed <%s>", "");
        return 0;
    }
    const int64_t i64Units = Utf8ToUtf16Length(a_szText, strlen(a_szText));
    if ((i64Units < 0) || (i64Units > INT32_MAX))
    {
        OSLOG(64, "MultiByteToWideChar failed <%s>", a_szText);
        return 0;
    }
    return (int32_t)i64Units;
}

// The source is in the code page of the locale's current language. An empty text counts as a
// success and returns 1, which is the difference from CopyUnicodeFromString.
int32_t CopyUnicodeFromMultibyte(COsLocale *a_poslocale, OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText)
{
    int32_t i32Units = 0;
    if (a_wszDst && (a_i32Count > 0) && a_szText)
    {
        i32Units = CodePageToUtf16(ConversionCodePage(a_poslocale), a_wszDst, a_i32Count, a_szText);
    }
    else if (a_wszDst && (a_i32Count > 0))
    {
        memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
    }
    if (!i32Units)
    {
        OSLOG(1, "CopyUnicodeFromMultibyte failed <%s>", Nz(a_szText));
    }
    return i32Units;
}

int32_t CopyUnicodeFromString(COsLocale *a_poslocale, OSWCHAR *a_wszDst, int32_t a_i32Count, const char *a_szText)
{
    if (a_wszDst && (a_i32Count > 0))
    {
        memset(a_wszDst, 0, (size_t)a_i32Count * sizeof(OSWCHAR));
    }
    // An empty text returns 0 without a log line, so here 0 does not have to mean failure. The
    // destination has already been emptied.
    if (a_szText && !a_szText[0])
    {
        return 0;
    }
    int32_t i32Units = 0;
    if (a_wszDst && (a_i32Count > 0) && a_szText)
    {
        i32Units = CodePageToUtf16(ConversionCodePage(a_poslocale), a_wszDst, a_i32Count, a_szText);
    }
    if (!i32Units)
    {
        OSLOG(1, "CopyUnicodeFromString failed <%s>", Nz(a_szText));
    }
    return i32Units;
}

// A character that the current code page does not have makes the whole conversion fail; nothing is
// replaced by a similar one.
int32_t CopyMultibyteFromUnicode(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText)
{
    int32_t i32Bytes = 0;
    if (a_szDst && (a_i32Size > 0) && a_wszText)
    {
        i32Bytes = Utf16ToCodePage(ConversionCodePage(a_poslocale), a_szDst, a_i32Size, a_wszText);
    }
    else if (a_szDst && (a_i32Size > 0))
    {
        memset(a_szDst, 0, (size_t)a_i32Size);
    }
    if (!i32Bytes)
    {
        char szText[512];
        // The code page form of the text is just what could not be made, so the log gets it as
        // UTF-8. A null text is logged as empty.
        Utf16ForLog(szText, sizeof(szText), a_wszText);
        OSLOG(1, "CopyMultibyteFromUnicode failed <%s>", szText);
    }
    return i32Bytes;
}

int32_t CopyStringFromUnicode(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const OSWCHAR *a_wszText)
{
    if (a_szDst && (a_i32Size > 0))
    {
        memset(a_szDst, 0, (size_t)a_i32Size);
    }
    // As in CopyUnicodeFromString, an empty text gives 0 without a log line.
    if (a_wszText && !a_wszText[0])
    {
        return 0;
    }
    int32_t i32Bytes = 0;
    if (a_szDst && (a_i32Size > 0) && a_wszText)
    {
        i32Bytes = Utf16ToCodePage(ConversionCodePage(a_poslocale), a_szDst, a_i32Size, a_wszText);
    }
    if (!i32Bytes)
    {
        char szText[512];
        Utf16ForLog(szText, sizeof(szText), a_wszText);
        OSLOG(1, "CopyStringFromUnicode failed <%s>", szText);
    }
    return i32Bytes;
}

// Converts from the current code page to UTF-8 by way of UTF-16. The result counts the terminator;
// an empty text gives 0 without a log line.
int32_t CopyUtf8FromString(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const char *a_szText)
{
    if (a_szDst && (a_i32Size > 0))
    {
        memset(a_szDst, 0, (size_t)a_i32Size);
    }
    if (a_szText && !a_szText[0])
    {
        return 0;
    }
    if (!a_szDst || (a_i32Size <= 0) || !a_szText)
    {
        OSLOG(1, "WideCharToMultiByte overflow...<%s>", Nz(a_szText));
        return 0;
    }
    // a_i32Size units are enough: a text has at least as many UTF-8 bytes as UTF-16 units, so one
    // that does not fit in the temporary would not fit in the destination either.
    OSWCHAR *pwcTemp = (OSWCHAR *)OsMemQuickAlloc((uint64_t)a_i32Size * sizeof(OSWCHAR));
    if (!pwcTemp)
    {
        OSLOG(1, "calloc failed...");
        return 0;
    }
    int32_t i32Bytes = 0;
    if (CodePageToUtf16(ConversionCodePage(a_poslocale), pwcTemp, a_i32Size, a_szText))
    {
        i32Bytes = Utf16ToUtf8Bounded(a_szDst, a_i32Size, pwcTemp);
    }
    // Released before the result is looked at, so success and failure take the same way out.
    free(pwcTemp);
    if (!i32Bytes)
    {
        OSLOG(1, "WideCharToMultiByte overflow...<%s>", a_szText);
    }
    return i32Bytes;
}

// The way back from CopyUtf8FromString, with the same limits and the same silent 0 for an empty
// text. It fails for characters outside the current code page.
int32_t CopyMultibyteFromUtf8(COsLocale *a_poslocale, char *a_szDst, int32_t a_i32Size, const char *a_szText)
{
    if (a_szDst && (a_i32Size > 0))
    {
        memset(a_szDst, 0, (size_t)a_i32Size);
    }
    if (a_szText && !a_szText[0])
    {
        return 0;
    }
    if (!a_szDst || (a_i32Size <= 0) || !a_szText)
    {
        OSLOG(1, "MultiByteToWideChar overflow...<%s>", Nz(a_szText));
        return 0;
    }
    OSWCHAR *pwcTemp = (OSWCHAR *)OsMemQuickAlloc((uint64_t)a_i32Size * sizeof(OSWCHAR));
    if (!pwcTemp)
    {
        OSLOG(1, "calloc failed...");
        return 0;
    }
    int32_t i32Bytes = 0;
    // A text of more than a_i32Size - 2 UTF-16 units is refused here, before the code page is
    // looked at.
    if (Utf8ToUtf16(pwcTemp, a_i32Size, a_szText, strlen(a_szText)))
    {
        i32Bytes = Utf16ToCodePage(ConversionCodePage(a_poslocale), a_szDst, a_i32Size, pwcTemp);
    }
    free(pwcTemp);
    if (!i32Bytes)
    {
        OSLOG(1, "MultiByteToWideChar overflow...<%s>", a_szText);
    }
    return i32Bytes;
}

// Copies within one encoding, so no locale is needed. The terminator is counted and the whole
// buffer can be used: "abc" fits in 4 bytes and returns 4. An empty text returns 1.
int32_t CopyStringLocal(char *a_szDst, int32_t a_i32Size, const char *a_szText)
{
    if (!a_szDst || (a_i32Size <= 0) || !a_szText)
    {
        return 0;
    }
    const size_t nText = strlen(a_szText);
    SStrCpy(a_szDst, (uint64_t)a_i32Size, a_szText);
    if (nText + 1 > (size_t)a_i32Size)
    {
        // A text that does not fit is dropped instead of being left cut off, which could also
        // split a multibyte character.
        a_szDst[0] = 0;
        return 0;
    }
    return (int32_t)nText + 1;
}

int32_t CopyStringLocal(COsLocale *, char *a_szDst, int32_t a_i32Size, const char *a_szText)
{
    // The locale parameter only keeps the call in line with the other copy functions; it has no
    // influence on the result.
    return CopyStringLocal(a_szDst, a_i32Size, a_szText);
}
