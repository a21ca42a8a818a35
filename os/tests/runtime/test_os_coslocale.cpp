/*
 * The tests check the locale layer: a fixed table of languages, the choice of a current language
 * from configuration, environment or caller, and text conversion between UTF-8, UTF-16, wchar_t
 * and the current language's code page. A fixture feeds configuration and the user's language
 * through replaceable functions and resets the state kept for the whole process, because the
 * default language and the table's support states outlive a COsLocale object. Tests that change
 * configuration call Restart before the new values can count. Most checks read the captured log as
 * well as the result, since different failures share a return value. Code page conversions are
 * compared with the iconv command.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "os_coslocale.h"
#include "testutil.h"

namespace
{

// ---- configuration values served through the locale's seam ----

std::map<std::pair<uint32_t, uint32_t>, std::string> s_mapCfg;

// Unset values read as an empty string, not null. The returned pointer belongs to the map entry
// and goes stale when a test assigns that entry or clears the map.
const char *TestCfgGet(uint32_t a_u32Section, uint32_t a_u32Tag)
{
    auto it = s_mapCfg.find({a_u32Section, a_u32Tag});
    return (it == s_mapCfg.end()) ? "" : it->second.c_str();
}

// Read through TestUiLanguage once a test has installed that function; otherwise the environment
// decides and this value has no effect.
uint32_t s_u32UiLanguage = 0;
uint32_t TestUiLanguage()
{
    return s_u32UiLanguage;
}

// These pairs must be the ones the locale code asks for, or TestCfgGet answers with an empty
// string and the setting is silently not applied.
const uint32_t SECTION_MAIN = 1, SECTION_BRAND = 2;
const uint32_t TAG_FORCEMEASUREMENT = 195, TAG_DEFAULTLANGUAGE = 306, TAG_SUPPORTEDLANGUAGES = 307;

// Finds a row by its exact name, so that tests need not carry row numbers. The end row is searched
// too.
EOSLANGUAGE Lang(const char *a_szName)
{
    for (int ii = 0; ii <= OS_LANGUAGE_END; ii++)
    {
        if (!strcmp(OsLocaleGetLanguageRow((EOSLANGUAGE)ii)->szName, a_szName))
        {
            return (EOSLANGUAGE)ii;
        }
    }
    // The failure is recorded but the test goes on with OS_LANGUAGE_NONE, so later failures in the
    // same test may stem from a misspelt name here.
    ADD_FAILURE() << "no row " << a_szName;
    return OS_LANGUAGE_NONE;
}

// The first and the end row have blank names, so an expected empty string in the tables below
// stands for no language. "(bad)" marks an index outside the table and cannot be confused with it.
const char *Name(int a_i)
{
    const OsLanguageLookup *p = OsLocaleGetLanguageRow((EOSLANGUAGE)a_i);
    return p ? p->szName : "(bad)";
}

// Keeps the locale variables of the process and puts them back.
class EnvGuard
{
public:
    // Clearing the variables after saving them gives each test the same start, whatever the shell
    // that runs it has set.
    EnvGuard()
    {
        for (const char *sz : {"LC_ALL", "LC_MESSAGES", "LC_MEASUREMENT", "LANG"})
        {
            const char *szValue = getenv(sz);
            // The value is copied before unsetenv, after which the pointer from getenv may no
            // longer be used. The flag keeps an empty variable apart from a missing one, as both
            // are stored as an empty string.
            m_vec.push_back({sz, szValue ? szValue : "", szValue != nullptr});
            unsetenv(sz);
        }
    }
    // A variable that was missing is removed again rather than set to an empty string.
    ~EnvGuard()
    {
        for (auto &e : m_vec)
        {
            if (e.blSet)
            {
                setenv(e.strName.c_str(), e.strValue.c_str(), 1);
            }
            else
            {
                unsetenv(e.strName.c_str());
            }
        }
    }

private:
    struct Entry
    {
        std::string strName, strValue;
        bool blSet;
    };
    std::vector<Entry> m_vec;
};

// The environment guard is a member, so the variables are cleared before SetUp runs and restored
// after TearDown has finished.
class Locale : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s_mapCfg.clear();
        s_u32UiLanguage = 0;
        // The functions go in before the state is reset and the object is built, so nothing can be
        // cached from another source. A null language function leaves the choice to the
        // environment.
        OsLocaleSetCfgGetFunction(TestCfgGet);
        OsLocaleSetUiLanguageFunction(nullptr);
        // Drops what earlier tests left for the process, such as the cached default language and
        // the table's states.
        OsLocaleResetProcessState();
        m_plog = new LogCapture(1);
        m_poslocale = new COsLocale;
    }
    void TearDown() override
    {
        // The locale goes before the capture, so lines logged by its destructor still have
        // somewhere to go.
        delete m_poslocale;
        delete m_plog;
        // The function in this test program must not stay installed for tests of other suites.
        OsLocaleSetCfgGetFunction(nullptr);
        OsLocaleSetUiLanguageFunction(nullptr);
        OsLocaleResetProcessState();
    }
    // A fresh locale object and process state after the configuration changed.
    void Restart()
    {
        // The old object goes first, then the process state, and the new object starts from the
        // changed configuration. The settings, the installed functions and the captured log stay,
        // so callers clear the log themselves when they need a fresh one.
        delete m_poslocale;
        OsLocaleResetProcessState();
        m_poslocale = new COsLocale;
    }
    // A null name asks for the current language, while the one-argument form answers the
    // configured default. The cast selects the overload that takes a name.
    EOSLANGUAGE Current() { return GetLanguageId(m_poslocale, (const char *)nullptr); }

    EnvGuard m_envguard;
    // The capture must outlive the locale object, which Restart replaces in the middle of a test.
    LogCapture *m_plog = nullptr;
    COsLocale *m_poslocale = nullptr;
};

// ---- the table ----

TEST_F(Locale, TableHoldsTheRowsInOrder)
{
    // Row numbers matter because log lines and other tests quote them: en_usa is 39, de_deu 65.
    // Inserting or moving a name shifts the rows behind it.
    const char *szNames =
        " auto af_zaf sq_alb ar_arb ar_dza ar_bhr ar_egy ar_irq ar_jor ar_kwt ar_lbn ar_lby ar_mar ar_omn ar_qat twain_ar_arb "
        "ar_syr ar_tun ar_are ar_yem as_ind eu_esp be_blr bg_bgr ca_esp ch_chn twain_ch_prc twain_ch_chn ch_sgp ch_twn ch_hkg "
        "ch_mac twain_ch_twn hr_hrv cs_cze da_dnk nl_nld nl_bel en_usa en_aus en_blz en_can en_029 en_ind en_irl en_jam en_mys "
        "en_nzl en_phl en_sgp en_zaf en_tto en_gbr twain_en_usa en_zwe et_est fo_fao fi_fin fr_fra fr_bel fr_can fr_lux fr_mco "
        "fr_che de_deu de_aut de_lie de_lux de_che el_grc he_isr hi_ind hu_hun is_isl id_idn it_ita it_che jp_jpn ko_kor "
        "twain_ko_kor lv_lav lt_lit no_nor nb_nor nn_nor fa_irn pl_pol pt_bra pt_prt ro_rom ru_rus sr_cyrl sr_cyrl_bih "
        "sr_cyrl_mne sr_cyrl_srb sr_latn sr_latn_bih sr_latn_mne sr_latn_srb sk_svk sl_svn es_esp es_arg es_bol es_chl es_col "
        "es_cri es_dom es_ecu es_slv es_gtm es_hnd es_mex twain_es_esp es_nic es_pan es_pry es_per es_pri es_ury es_usa es_ven "
        "sv_swe sv_fin th_tha tr_tur uk_ukr ur_pak ur_ind vi_vnm";
    std::istringstream in(szNames);
    std::string strName;
    // Starts at 1 because row 0 is blank and has no word in the list.
    int ii = 1;
    EXPECT_STREQ(Name(0), "");
    while (in >> strName)
    {
        EXPECT_EQ(strName, Name(ii)) << "row " << ii;
        ii++;
    }
    // The counter has moved one past the last name, vi_vnm in row 130, which must be the end row
    // 131. A missing or extra row shows up here.
    EXPECT_EQ(ii, OS_LANGUAGE_END);
    EXPECT_STREQ(Name(OS_LANGUAGE_END), "");
    // The end row can still be read; the first index behind it gives null.
    EXPECT_EQ(OsLocaleGetLanguageRow((EOSLANGUAGE)132), nullptr);

    // Groups: a neutral row followed by regional rows that point at it.
    const std::map<std::string, std::vector<std::string>> mapGroups = {
        {"ar_arb", {"ar_dza", "twain_ar_arb", "ar_yem"}}, {"ch_chn", {"twain_ch_prc", "ch_sgp"}}, {"ch_twn", {"ch_hkg", "ch_mac", "twain_ch_twn"}},
        {"en_usa", {"en_aus", "en_gbr", "twain_en_usa", "en_zwe"}}, {"no_nor", {"nb_nor", "nn_nor"}}, {"pt_bra", {"pt_prt"}},
        {"sr_cyrl", {"sr_cyrl_srb"}}, {"sr_latn", {"sr_latn_bih"}}, {"es_esp", {"es_mex", "twain_es_esp", "es_ven"}}, {"ur_pak", {"ur_ind"}}};
    for (auto &group : mapGroups)
    {
        EOSLANGUAGE eosNeutral = Lang(group.first.c_str());
        // A neutral row names itself as its primary, which is where a walk from a regional row to
        // its neutral stops.
        EXPECT_EQ(OsLocaleGetLanguageRow(eosNeutral)->eoslanguagePrimary, eosNeutral) << group.first;
        for (auto &strRegional : group.second)
        {
            EXPECT_EQ(OsLocaleGetLanguageRow(Lang(strRegional.c_str()))->eoslanguagePrimary, eosNeutral) << strRegional;
        }
    }
    // A language with one row is its own neutral, here row 130.
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("vi_vnm"))->eoslanguagePrimary, 130);
}

// Sample rows are compared column by column, then rules are checked over the whole table, so that
// a slip in a row outside the samples is still likely to be caught.
TEST_F(Locale, TellingRowsInFull)
{
    struct Case
    {
        // iPrimary is the row number of the neutral language: en_blz in row 41 points at 39,
        // en_usa.
        int iIndex, iPrimary;
        const char *szName;
        uint32_t u32LangId, u32CodePage;
        const char *szDoc, *szIso;
        uint16_t u16Twain, u16Rtl;
    };
    // The twain_ rows carry a TWAIN code and a code page but no language id, documentation name or
    // ISO name. en_blz has 0x4002, the 2 of its neutral en_usa with 0x4000 added.
    const Case acase[] = {
        {0, 0, "", 0, 9999, "", "", 0x4000, 0},
        {1, 1, "auto", 0, 9999, "", "", 0xFFFF, 0},
        {4, 4, "ar_arb", 0x0401, 1256, "Arabic", "ar-SA", 16, 1},
        {16, 4, "twain_ar_arb", 0, 1256, "", "", 28, 1},
        {26, 26, "ch_chn", 0x0804, 936, "Chinese_Simplified", "zh-Hans", 37, 0},
        {39, 39, "en_usa", 0x0409, 1252, "English", "en-US", 2, 0},
        {41, 39, "en_blz", 0x2809, 1252, "English_Belize", "en-BZ", 0x4002, 0},
        {54, 39, "twain_en_usa", 0, 1252, "", "", 13, 0},
        {71, 71, "he_isr", 0x040D, 1255, "Hebrew", "he-IL", 64, 1},
        {72, 72, "hi_ind", 0x0439, 9999, "Hindi", "hi-IN", 94, 0},
        {78, 78, "jp_jpn", 0x0411, 932, "Japanese", "ja-JP", 68, 0},
        {129, 128, "ur_ind", 0x0820, 1256, "Urdu_India", "ur-IN", 0x4070, 1},
        {131, 131, "", 0, 9999, "", "", 0x4000, 0},
    };
    for (const Case &c : acase)
    {
        const OsLanguageLookup *p = OsLocaleGetLanguageRow((EOSLANGUAGE)c.iIndex);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->eoslanguagePrimary, c.iPrimary) << c.iIndex;
        EXPECT_STREQ(p->szName, c.szName) << c.iIndex;
        EXPECT_EQ(p->u32LanguageId, c.u32LangId) << c.iIndex;
        EXPECT_EQ(p->u32CodePage, c.u32CodePage) << c.iIndex;
        EXPECT_STREQ(p->szDocumentation, c.szDoc) << c.iIndex;
        EXPECT_STREQ(p->szIso, c.szIso) << c.iIndex;
        EXPECT_EQ(p->u16Twain, c.u16Twain) << c.iIndex;
        EXPECT_EQ(p->u16Rtl, c.u16Rtl) << c.iIndex;
    }

    // Columns that follow rules over the whole table.
    const std::vector<std::string> vecNoCodePage = {"", "auto", "as_ind", "hi_ind"};
    // Right-to-left languages outside the Arabic group. The Arabic rows, twain_ar_arb included,
    // are recognised below by their primary row 4.
    const std::vector<std::string> vecRtlSingles = {"he_isr", "fa_irn", "ur_pak", "ur_ind"};
    const std::vector<std::string> vec4002 = {"en_blz", "en_029", "en_ind", "en_jam", "en_mys", "en_phl", "en_sgp", "en_tto", "en_zwe"};
    for (int ii = 0; ii <= OS_LANGUAGE_END; ii++)
    {
        const OsLanguageLookup *p = OsLocaleGetLanguageRow((EOSLANGUAGE)ii);
        const std::string strName = p->szName;
        const bool blNoCodePage = (ii == OS_LANGUAGE_END) || std::find(vecNoCodePage.begin(), vecNoCodePage.end(), strName) != vecNoCodePage.end();
        EXPECT_EQ(p->u32CodePage == 9999, blNoCodePage) << strName;
        if (!blNoCodePage)
        {
            // A row with a code page but no iconv name could be selected and then convert nothing,
            // so the two tables must agree.
            EXPECT_NE(OsLocaleGetIconvName(p->u32CodePage), nullptr) << strName;
        }
        const bool blRtl = (p->eoslanguagePrimary == 4) || std::find(vecRtlSingles.begin(), vecRtlSingles.end(), strName) != vecRtlSingles.end();
        EXPECT_EQ(p->u16Rtl, blRtl ? 1 : 0) << strName;
        // A result of 0 from rfind with start 0 means that the name begins with the prefix; the
        // search goes no further into the string.
        if (strName.rfind("twain_", 0) == 0)
        {
            EXPECT_EQ(p->u32LanguageId, 0u) << strName;
            EXPECT_STREQ(p->szDocumentation, "") << strName;
            EXPECT_STREQ(p->szIso, "") << strName;
            // Conversions under a twain_ row must give the same bytes as under its neutral: row 54
            // has 1252 like row 39.
            EXPECT_EQ(p->u32CodePage, OsLocaleGetLanguageRow(p->eoslanguagePrimary)->u32CodePage) << strName;
        }
        else if (ii > 1 && ii < OS_LANGUAGE_END)
        {
            // Rows 0 and 1, blank and auto, and the end row describe no real language and are left
            // out of this rule.
            EXPECT_NE(p->u32LanguageId, 0u) << strName;
            EXPECT_STRNE(p->szDocumentation, "") << strName;
            EXPECT_STRNE(p->szIso, "") << strName;
        }
        if (std::find(vec4002.begin(), vec4002.end(), strName) != vec4002.end())
        {
            EXPECT_EQ(p->u16Twain, 0x4002) << strName;
        }
        // es_esp and es_mex are left out because this rule does not hold for them; twain_es_esp
        // does not begin with "es_" and so is not tested here.
        if (strName.rfind("es_", 0) == 0 && strName != "es_esp" && strName != "es_mex")
        {
            EXPECT_EQ(p->u16Twain, 0x400B) << strName;
        }
    }
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("fr_mco"))->u16Twain, 0x4005);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("ch_mac"))->u16Twain, 0x402A);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("sr_latn_mne"))->u16Twain, 0x404F);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("sr_cyrl_bih"))->u16Twain, 0x406A);
}

TEST_F(Locale, LookupsByIdIsoCodePageAndName)
{
    struct IdCase
    {
        uint32_t u32Id;
        const char *szExpect;
    };
    // Ids must match in full: 0x3C09 has English as its primary part but no row, so nothing is
    // found. Id 0 must find nothing either, although auto and the twain_ rows store 0.
    for (const IdCase &c : std::vector<IdCase>{{0x0409, "en_usa"}, {0x0809, "en_gbr"}, {0x0411, "jp_jpn"}, {0x0404, "ch_twn"}, {0x0C07, "de_aut"}, {0x241A, "sr_latn_srb"}, {0x3C09, ""}, {0, ""}})
    {
        EXPECT_STREQ(Name(OsLocaleFindLanguageByLangId(c.u32Id)), c.szExpect) << std::hex << c.u32Id;
    }
    struct IsoCase
    {
        const char *szIso, *szExpect;
    };
    // Case does not matter. An empty name must not match the rows whose ISO column is blank.
    for (const IsoCase &c : std::vector<IsoCase>{{"en-US", "en_usa"}, {"EN-gb", "en_gbr"}, {"ja-JP", "jp_jpn"}, {"zh-Hans", "ch_chn"}, {"sr-Latn-RS", "sr_latn_srb"}, {"pt-BR", "pt_bra"}, {"en-029", "en_029"}, {"xx-YY", ""}, {"", ""}})
    {
        EXPECT_STREQ(Name(OsLocaleFindLanguageByIso(c.szIso)), c.szExpect) << c.szIso;
    }
    struct CpCase
    {
        uint32_t u32Cp;
        const char *szExpect, *szIconv;
    };
    // Several rows share a code page and the first in table order wins, which for 1252 is af_zaf
    // and not en_usa. 9999 finds auto, yet has no iconv name.
    for (const CpCase &c : std::vector<CpCase>{{1252, "af_zaf", "CP1252"}, {1250, "sq_alb", "CP1250"}, {1256, "ar_arb", "CP1256"}, {936, "ch_chn", "CP936"}, {950, "ch_twn", "CP950"}, {932, "jp_jpn", "CP932"}, {949, "ko_kor", "CP949"}, {874, "th_tha", "CP874"}, {1258, "vi_vnm", "CP1258"}, {9999, "auto", nullptr}, {437, "", nullptr}})
    {
        EXPECT_STREQ(Name(OsLocaleFindLanguageByCodePage(c.u32Cp)), c.szExpect) << c.u32Cp;
        const char *szIconv = OsLocaleGetIconvName(c.u32Cp);
        EXPECT_STREQ(szIconv ? szIconv : "null", c.szIconv ? c.szIconv : "null") << c.u32Cp;
    }
    struct NameCase
    {
        const char *szName, *szExpect;
    };
    for (const NameCase &c : std::vector<NameCase>{{"en_usa", "en_usa"}, {"EN_GBR", "en_gbr"}, {"twain_en_usa", "twain_en_usa"}, {"auto", "auto"}, {"", ""}})
    {
        EXPECT_STREQ(Name(GetLanguageId(m_poslocale, c.szName)), c.szExpect) << c.szName;
    }
    // An unknown name gives no language and one log line; the empty name in the loop above simply
    // gives a blank row.
    EXPECT_EQ(GetLanguageId(m_poslocale, "xx_yyy"), OS_LANGUAGE_NONE);
    EXPECT_TRUE(m_plog->Contains("1 GetLanguageId: not found (xx_yyy)..."));
    EXPECT_EQ(GetLanguageCodePage(m_poslocale, Lang("jp_jpn")), 932u);
}

// ---- the user's locale ----

TEST_F(Locale, LocaleNamesMapToLanguages)
{
    struct Case
    {
        const char *szLocale, *szExpect;
    };
    // The character set after the dot is ignored. An unknown region falls back to the neutral, as
    // en_XX to en_usa, while an unknown language finds nothing. The modifier counts for Serbian,
    // where @latin selects the Latin rows, but @euro changes nothing.
    const Case acase[] = {
        {"de_DE.UTF-8", "de_deu"}, {"pt_BR", "pt_bra"}, {"pt_PT.ISO-8859-1", "pt_prt"}, {"en_GB.utf8", "en_gbr"}, {"en_US", "en_usa"},
        {"en", "en_usa"}, {"en_XX", "en_usa"}, {"fr_CA.UTF-8", "fr_can"}, {"ar_EG", "ar_egy"}, {"ja_JP.eucJP", "jp_jpn"},
        {"zh_CN.GB18030", "ch_chn"}, {"zh_TW.UTF-8", "ch_twn"}, {"zh_HK", "ch_hkg"}, {"sr_RS", "sr_cyrl_srb"}, {"sr_RS@latin", "sr_latn_srb"},
        {"sr_ME@latin", "sr_latn_mne"}, {"sr", "sr_cyrl"}, {"nb_NO.UTF-8", "nb_nor"}, {"no_NO", "no_nor"}, {"es_MX", "es_mex"},
        {"C", ""}, {"POSIX", ""}, {"C.UTF-8", ""}, {"", ""}, {"xx_YY", ""}, {"de_DE@euro", "de_deu"},
    };
    for (const Case &c : acase)
    {
        // The name becomes a language id first and the id is then looked up, so C, POSIX and empty
        // names must yield an id that no lookup accepts.
        const uint32_t u32Id = OsLocaleLanguageIdFromLocaleName(c.szLocale);
        EXPECT_STREQ(Name(OsLocaleFindLanguageByLangId(u32Id)), c.szExpect) << c.szLocale;
    }
}

TEST_F(Locale, UserInterfaceLanguageFollowsTheEnvironment)
{
    struct Case
    {
        const char *szLcAll, *szLcMessages, *szLang, *szExpect;
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. Variables set to an empty string count as
    // missing, so the last case reaches it_CH. C, POSIX and no variable at all end at the default
    // language.
    const Case acase[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "de_deu"},
        {nullptr, nullptr, "pt_BR", "pt_bra"},
        {nullptr, nullptr, "C", "en_usa"},
        {nullptr, nullptr, "POSIX", "en_usa"},
        {nullptr, nullptr, nullptr, "en_usa"},
        {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr_fra"},
        {"ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "jp_jpn"},
        {"", "", "it_CH", "it_che"},
    };
    for (const Case &c : acase)
    {
        // Null removes the variable, which also clears what the previous case had set.
        c.szLcAll ? setenv("LC_ALL", c.szLcAll, 1) : unsetenv("LC_ALL");
        c.szLcMessages ? setenv("LC_MESSAGES", c.szLcMessages, 1) : unsetenv("LC_MESSAGES");
        c.szLang ? setenv("LANG", c.szLang, 1) : unsetenv("LANG");
        // The language is cached in the object, so without a new one the loop would keep seeing
        // the first case's answer.
        Restart();
        // Cleared after the restart, so the line looked for below comes from this call and not
        // from an earlier case.
        m_plog->Clear();
        EXPECT_STREQ(Name(GetCurrentLanguage(m_poslocale)), c.szExpect) << (c.szLang ? c.szLang : "-");
        EXPECT_TRUE(m_plog->Contains("GetUserDefaultUILanguage=0x")) << c.szExpect;
        // The automatic choice takes it.
        EXPECT_EQ(SetLanguage(m_poslocale, OS_LANGUAGE_AUTO), OS_STS_SUCCESS);
        EXPECT_STREQ(GetLanguageName(m_poslocale), c.szExpect);
        // Cached in the object.
        EXPECT_STREQ(Name(GetCurrentLanguage(m_poslocale)), c.szExpect);
        // The second call must answer from the object instead of asking the environment again.
        EXPECT_TRUE(m_plog->Contains("GetCurrentLanguage: already set to "));
    }
    setenv("LANG", "de_DE.UTF-8", 1);
    Restart();
    m_plog->Clear();
    EXPECT_EQ(GetCurrentLanguage(m_poslocale), Lang("de_deu"));
    EXPECT_TRUE(m_plog->Contains("4 GetUserDefaultUILanguage=0x407"));
    // The first pass looks for the full id, language and region together. 0x407 is found in row
    // 65, so no second pass is needed.
    EXPECT_TRUE(m_plog->Contains("4 Pass #1...primary and sublanguage, look for 0x407"));
    EXPECT_TRUE(m_plog->Contains("4 s_oslanguagelookup[65]: lLanguageId=0x407 uiCodePage=1252"));
}

TEST_F(Locale, UserLanguagePassOneAndPassTwo)
{
    OsLocaleSetUiLanguageFunction(TestUiLanguage);
    // 0x0809 has a row of its own, so the first pass settles it and the log must not mention the
    // second.
    s_u32UiLanguage = 0x0809;
    Restart();
    EXPECT_EQ(SetLanguage(m_poslocale, "auto"), OS_STS_SUCCESS);
    EXPECT_STREQ(GetLanguageName(m_poslocale), "en_gbr");
    EXPECT_FALSE(m_plog->Contains("Pass #2"));

    // en-HK is in no row, but its primary language is English.
    s_u32UiLanguage = 0x3C09;
    Restart();
    m_plog->Clear();
    EXPECT_EQ(SetLanguage(m_poslocale, OS_LANGUAGE_AUTO), OS_STS_SUCCESS);
    EXPECT_STREQ(GetLanguageName(m_poslocale), "en_usa");
    // The low ten bits of a language id are its primary language: 0x3C09 leaves 0x9. The second
    // pass looks for that alone and arrives at the neutral en_usa.
    EXPECT_TRUE(m_plog->Contains("4 Pass #2...primary only, look for: 0x9"));

    // No language at all is the default, not "auto" nor a twain_ row.
    s_u32UiLanguage = 0;
    s_mapCfg[{SECTION_BRAND, TAG_DEFAULTLANGUAGE}] = "fr_fra";
    Restart();
    // A search for id 0 would hit auto or a twain_ row, whose ids are 0, so this value must go
    // straight to the configured default.
    EXPECT_EQ(GetCurrentLanguage(m_poslocale), Lang("fr_fra"));
}

// ---- choosing a language ----

TEST_F(Locale, DefaultLanguageAndTheObject)
{
    // The constructor publishes the object globally; calls that are given no object can use it.
    EXPECT_EQ(g_poslocale, m_poslocale);
    EXPECT_EQ(GetLanguageId(m_poslocale), OS_LANGUAGE_DEFAULT);
    EXPECT_EQ(Current(), OS_LANGUAGE_DEFAULT);

    // Configured names are matched without regard to case, unlike the list of supported languages.
    s_mapCfg[{SECTION_BRAND, TAG_DEFAULTLANGUAGE}] = "DE_DEU";
    Restart();
    EXPECT_EQ(GetLanguageId(m_poslocale), Lang("de_deu"));
    EXPECT_EQ(Current(), Lang("de_deu"));
    // Cached for the process.
    s_mapCfg[{SECTION_BRAND, TAG_DEFAULTLANGUAGE}] = "fr_fra";
    // The new setting has no effect until Restart, because the default was read once and kept.
    EXPECT_EQ(GetLanguageId(m_poslocale), Lang("de_deu"));

    s_mapCfg[{SECTION_BRAND, TAG_DEFAULTLANGUAGE}] = "klingon";
    Restart();
    // An unknown configured name is logged and the built-in default takes its place, so a bad
    // setting cannot leave the program without a language.
    EXPECT_EQ(GetLanguageId(m_poslocale), OS_LANGUAGE_DEFAULT);
    EXPECT_TRUE(m_plog->Contains("1 GetLanguageId: not found (klingon)..."));

    // No configuration store at all.
    OsLocaleSetCfgGetFunction(nullptr);
    Restart();
    EXPECT_EQ(GetLanguageId(m_poslocale), OS_LANGUAGE_DEFAULT);

    COsLocale *poslocale = m_poslocale;
    delete m_poslocale;
    // Keeps the fixture from holding a dangling pointer until a new object is made at the end.
    m_poslocale = nullptr;
    EXPECT_NE(g_poslocale, poslocale);
    // The destructor withdraws the published pointer, so the calls below have neither an argument
    // nor a global object to work with.
    EXPECT_EQ(g_poslocale, nullptr);
    // Calls without an object log and answer the defaults.
    EXPECT_EQ(SetLanguage(nullptr, OS_LANGUAGE_DEFAULT), OS_STS_BADARG);
    EXPECT_STREQ(GetLanguageName(nullptr), "en_usa");
    m_poslocale = new COsLocale;
}

TEST_F(Locale, SetLanguageWalksToNeutralOrDefault)
{
    struct Case
    {
        const char *szSupported, *szDefault, *szSet, *szExpect;
    };
    // Listing fr_fra lets its regional rows through too. Listing fr_can alone admits fr_mco, a
    // later row of the group, but neither fr_bel before it nor the neutral fr_fra. A list of
    // unknown names allows nothing. The default is taken even if the list leaves it out, as en_usa
    // is here.
    const Case acase[] = {
        {"", "", "en_gbr", "en_gbr"},
        {"", "", "EN_GBR", "en_gbr"},
        {"fr_fra", "", "fr_can", "fr_can"},
        {"fr_fra", "", "fr_che", "fr_che"},
        {"fr_fra", "", "de_aut", "en_usa"},
        {"fr_fra", "fr_fra", "de_aut", "fr_fra"},
        {"fr_fra,de_deu", "", "de_aut", "de_aut"},
        {"fr_can", "", "fr_fra", "en_usa"},
        {"fr_can", "", "fr_mco", "fr_mco"},
        {"fr_can", "", "fr_bel", "en_usa"},
        {"nosuch", "", "de_deu", "en_usa"},
        {"nosuch", "", "jp_jpn", "en_usa"},
        {"FR_FRA", "", "fr_fra", "en_usa"}, // names in the list are exact
    };
    for (const Case &c : acase)
    {
        // Both settings are written in each pass, blank ones included, so nothing carries over
        // from the case before.
        s_mapCfg[{SECTION_BRAND, TAG_SUPPORTEDLANGUAGES}] = c.szSupported;
        s_mapCfg[{SECTION_BRAND, TAG_DEFAULTLANGUAGE}] = c.szDefault;
        Restart();
        m_plog->Clear();
        // Falling back to the default still counts as success. A caller who must know which
        // language was taken has to ask for its name afterwards.
        EXPECT_EQ(SetLanguage(m_poslocale, c.szSet), OS_STS_SUCCESS) << c.szSupported << " " << c.szSet;
        EXPECT_STREQ(GetLanguageName(m_poslocale), c.szExpect) << c.szSupported << " " << c.szSet;
        EXPECT_TRUE(m_plog->Contains(std::string("4 SetLanguage(") + c.szSet + ")"));
        EXPECT_TRUE(m_plog->Contains("4 LanguageTableReset: initialize all langauges to default of 0"));
        if (c.szSupported[0])
        {
            EXPECT_TRUE(m_plog->Contains("4 LanguageTableReset: initialize all languages to not allowed"));
        }
        // No case asks for en_usa or for its own configured default, so when one of them comes
        // out, the fallback must have been used.
        if (!strcmp(c.szExpect, "en_usa") || !strcmp(c.szExpect, c.szDefault))
        {
            EXPECT_TRUE(m_plog->Contains("4 SetLanguage: not supported, so use default"));
        }
    }
    // The log still holds the last case, where FR_FRA was compared exactly and matched no row.
    EXPECT_TRUE(m_plog->Contains("4 LanguageTableReset: no neutral langauge for FR_FRA"));
    s_mapCfg[{SECTION_BRAND, TAG_SUPPORTEDLANGUAGES}] = "fr_fra";
    Restart();
    m_plog->Clear();
    SetLanguage(m_poslocale, "fr_can");
    EXPECT_TRUE(m_plog->Contains("4 LanguageTableReset: allow neutral langauge for fr_fra"));
    // Auto stays usable whatever the list says, or the user's language could no longer be chosen.
    EXPECT_EQ(OsLocaleGetLanguageRow(OS_LANGUAGE_AUTO)->i32State, OS_LANGUAGESTATE_INCLUDED);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("de_deu"))->i32State, OS_LANGUAGESTATE_NOTALLOWED);
    // The table is reset once per process, not by every selection.
    s_mapCfg[{SECTION_BRAND, TAG_SUPPORTEDLANGUAGES}] = "";
    m_plog->Clear();
    SetLanguage(m_poslocale, "de_deu");
    EXPECT_FALSE(m_plog->Contains("LanguageTableReset"));
    // The list is now empty, but the table still carries the states from fr_fra, so de_deu is
    // refused and the default is taken.
    EXPECT_STREQ(GetLanguageName(m_poslocale), "en_usa");
}

TEST_F(Locale, SetLanguageArgumentsAndRepeats)
{
    EXPECT_EQ(SetLanguage(m_poslocale, "xx_xxx"), OS_STS_FAILURE);
    EXPECT_TRUE(m_plog->Contains("1 SetLanguage could not find language xx_xxx"));
    // Row 131 can be read but not selected. A number out of range gives OS_STS_BADARG, an unknown
    // name OS_STS_FAILURE.
    EXPECT_EQ(SetLanguage(m_poslocale, (EOSLANGUAGE)131), OS_STS_BADARG);
    EXPECT_EQ(SetLanguage(m_poslocale, (EOSLANGUAGE)-1), OS_STS_BADARG);
    EXPECT_TRUE(m_plog->Contains("1 SetLanguage bad arg..."));
    EXPECT_EQ(Current(), OS_LANGUAGE_DEFAULT);

    EXPECT_EQ(SetLanguage(m_poslocale, "de_che"), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 eoslanguage = 69"));
    m_plog->Clear();
    EXPECT_EQ(SetLanguage(m_poslocale, "de_che"), OS_STS_SUCCESS);
    // Choosing the current language again stops early, and the log tells this from a real change.
    EXPECT_TRUE(m_plog->Contains("4 SetLanguage already 69"));
    EXPECT_EQ(SetLanguage(m_poslocale, (EOSLANGUAGE)0), OS_STS_SUCCESS); // row 0 means the user's language
    // The fixture has cleared the locale variables, so the user's language is the default here.
    EXPECT_EQ(Current(), OS_LANGUAGE_DEFAULT);

    // The current language stays when a name is unknown.
    SetLanguage(m_poslocale, "it_ita");
    SetLanguage(m_poslocale, "nonsense");
    EXPECT_STREQ(GetLanguageName(m_poslocale), "it_ita");
}

TEST_F(Locale, SetLanguageFromTwainCodes)
{
    OsLocaleSetUiLanguageFunction(TestUiLanguage);
    s_u32UiLanguage = 0x0C0C; // fr-CA
    Restart();
    struct Case
    {
        uint16_t u16Twain;
        EOSSTS eossts;
        const char *szExpect;
    };
    // The order matters, because the last two cases fail and must leave the language chosen before
    // them. 0xFFFF is auto's code and gives the user's fr_can. Many rows share 0x4002 and the
    // first of them, en_blz, wins. 0x4000 is refused although blank rows carry it.
    const Case acase[] = {
        {13, OS_STS_SUCCESS, "twain_en_usa"}, {2, OS_STS_SUCCESS, "en_usa"}, {0x4002, OS_STS_SUCCESS, "en_blz"},
        {6, OS_STS_SUCCESS, "de_deu"}, {0, OS_STS_SUCCESS, "da_dnk"}, {68, OS_STS_SUCCESS, "jp_jpn"},
        {0xFFFF, OS_STS_SUCCESS, "fr_can"}, {0x4000, OS_STS_FAILURE, "fr_can"}, {999, OS_STS_FAILURE, "fr_can"},
    };
    for (const Case &c : acase)
    {
        m_plog->Clear();
        EXPECT_EQ(SetLanguageFromTwain(m_poslocale, c.u16Twain), c.eossts) << c.u16Twain;
        EXPECT_STREQ(GetLanguageName(m_poslocale), c.szExpect) << c.u16Twain;
        EXPECT_TRUE(m_plog->Contains("4 SetLanguageFromTwain(" + std::to_string(c.u16Twain) + ")"));
        if (c.eossts != OS_STS_SUCCESS)
        {
            EXPECT_TRUE(m_plog->Contains("1 SetLanguageFromTwain could not find TWAIN language " + std::to_string(c.u16Twain)));
        }
    }
}

// ---- registration ----

TEST_F(Locale, RegisterLanguageAndItsSublanguages)
{
    // The pointer leads into the live table, so the state read through it after the call is the
    // new one.
    const OsLanguageLookup *pEnUsa = OsLocaleGetLanguageRow(Lang("en_usa"));
    // The last argument resets the table first; later calls pass false to add to what is already
    // registered. The logged "39 1" shows the row and this flag.
    EXPECT_EQ(RegisterLanguage(m_poslocale, Lang("en_usa"), OS_REGISTER_SUBLANGUAGES | OS_REGISTER_NEEDDOCUMENTATION, true), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: 39 1"));
    EXPECT_EQ(pEnUsa->i32State, OS_LANGUAGESTATE_REGISTERED);
    // The named row becomes registered and its regional rows merely included, but both are usable.
    // twain_en_usa is passed over because its documentation name is blank and the flags demand
    // one.
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("en_gbr"))->i32State, OS_LANGUAGESTATE_INCLUDED);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("twain_en_usa"))->i32State, OS_LANGUAGESTATE_NOTREGISTERED);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: sublang 54's documentation name is blank"));
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: include sublang at 53 (en_gbr)"));
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("de_deu"))->i32State, OS_LANGUAGESTATE_NOTREGISTERED);
    EXPECT_EQ(OsLocaleGetLanguageRow(OS_LANGUAGE_AUTO)->i32State, OS_LANGUAGESTATE_INCLUDED);

    // By documentation name, and without sub-languages.
    EXPECT_EQ(RegisterLanguage(m_poslocale, "german", OS_REGISTER_NEEDDOCUMENTATION, false), OS_STS_SUCCESS);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("de_deu"))->i32State, OS_LANGUAGESTATE_REGISTERED);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("de_aut"))->i32State, OS_LANGUAGESTATE_NOTREGISTERED);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: caller doesn't want sublangs"));
    // The same text was accepted just before. Documentation names are tried when
    // OS_REGISTER_NEEDDOCUMENTATION is given; without it "german" has to be a row name and is not
    // found.
    EXPECT_EQ(RegisterLanguage(m_poslocale, "german", 0, false), OS_STS_BADARG);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage not found (german)..."));

    // fr_can is itself a regional row and has no rows below it, so the request for sub-languages
    // ends quietly.
    EXPECT_EQ(RegisterLanguage(m_poslocale, "fr_can", OS_REGISTER_SUBLANGUAGES, false), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: at sublangs, so we are done"));
    // A row that lacks what the flags require is skipped, yet the call succeeds. The state and the
    // log are the ways to notice that hi_ind was not registered.
    EXPECT_EQ(RegisterLanguage(m_poslocale, "hi_ind", OS_REGISTER_NEEDCODEPAGE, false), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: not a valid code page"));
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("hi_ind"))->i32State, OS_LANGUAGESTATE_NOTREGISTERED);
    EXPECT_EQ(RegisterLanguage(m_poslocale, "twain_en_usa", OS_REGISTER_NEEDDOCUMENTATION, false), OS_STS_SUCCESS);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: documentation name is blank"));
    EXPECT_EQ(RegisterLanguage(m_poslocale, (EOSLANGUAGE)132, 0, false), OS_STS_BADARG);
    EXPECT_TRUE(m_plog->Contains("1 RegisterLanguage bad arg (132)..."));

    // Registered and included rows in table order.
    std::vector<std::string> vec;
    // OS_LANGUAGE_NONE both starts the walk and ends it; each call continues behind the row it is
    // given.
    for (EOSLANGUAGE e = GetRegisteredLanguage(m_poslocale, OS_LANGUAGE_NONE); e != OS_LANGUAGE_NONE; e = GetRegisteredLanguage(m_poslocale, e))
    {
        vec.push_back(Name(e));
    }
    // Stops the test before the indexed checks below if the walk came up short.
    ASSERT_GE(vec.size(), 5u);
    EXPECT_EQ(vec[0], "auto");
    EXPECT_EQ(vec[1], "en_usa");
    EXPECT_EQ(vec[2], "en_aus");
    // French rows stand before German ones, so de_deu in row 65 comes last although fr_can was
    // registered after it.
    EXPECT_EQ(vec.back(), "de_deu");
    EXPECT_EQ(std::count(vec.begin(), vec.end(), "fr_can"), 1);
    EXPECT_TRUE(m_plog->Contains("4 GetRegisteredLanguage no more supported languages (65)..."));
    EXPECT_EQ(GetRegisteredLanguage(m_poslocale, (EOSLANGUAGE)131), OS_LANGUAGE_NONE);
    EXPECT_TRUE(m_plog->Contains("1 GetRegisteredLanguage bad arg (131)..."));

    // Registration with SupportedLanguages leaves not-allowed rows alone.
    s_mapCfg[{SECTION_BRAND, TAG_SUPPORTEDLANGUAGES}] = "fr_fra";
    // The reset asked for here reads the supported list afresh, so no Restart is needed. de_deu is
    // then not allowed and cannot be registered, while fr_bel is allowed by its neutral but not
    // registered.
    RegisterLanguage(m_poslocale, "de_deu", 0, true);
    EXPECT_TRUE(m_plog->Contains("4 RegisterLanguage: not allowed"));
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("de_deu"))->i32State, OS_LANGUAGESTATE_NOTALLOWED);
    EXPECT_EQ(OsLocaleGetLanguageRow(Lang("fr_bel"))->i32State, OS_LANGUAGESTATE_NOTREGISTERED);
}

TEST_F(Locale, CheckLanguageAndNeutralCases)
{
    // Starts from rows that are not registered. Without it the rows would be usable by default and
    // the refusals below could not occur.
    LanguageTableReset(m_poslocale, OS_LANGUAGESTATE_NOTREGISTERED, true);
    RegisterLanguage(m_poslocale, "de_deu", 0, false);
    RegisterLanguage(m_poslocale, "fr_can", 0, false);
    struct Case
    {
        const char *szName;
        bool blWalk;
        const char *szExpect, *szLog;
    };
    // The walk goes from a regional row to its neutral and no further: de_aut reaches de_deu, but
    // fr_bel finds fr_fra unregistered and does not try its sibling fr_can. Without the walk flag
    // the given row alone counts.
    const Case acase[] = {
        {"de_deu", false, "de_deu", "4 CheckLanguageAndNeutral: given language is supported"},
        {"de_aut", true, "de_deu", "4 CheckLanguageAndNeutral: neutral is supported (65)"},
        {"de_aut", false, "", nullptr},
        {"fr_can", true, "fr_can", "4 CheckLanguageAndNeutral: given language is supported"},
        {"fr_bel", true, "", nullptr},
        {"fr_fra", true, "", "4 CheckLanguageAndNeutral: at neutral and it is not supported"},
        {"zz_zzz", true, "", "1 CheckLanguageAndNeutral not found (zz_zzz)..."},
    };
    for (const Case &c : acase)
    {
        m_plog->Clear();
        // A text that no case expects, so the comparison shows that the name is written on failure
        // too, as an empty string.
        const char *szOut = "unset";
        EOSLANGUAGE e = CheckLanguageAndNeutral(m_poslocale, c.szName, c.blWalk, &szOut);
        EXPECT_STREQ(Name(e), c.szExpect) << c.szName;
        EXPECT_STREQ(szOut, c.szExpect) << c.szName;
        if (c.szLog)
        {
            EXPECT_TRUE(m_plog->Contains(c.szLog)) << c.szName;
        }
    }
    const char *szOut = nullptr;
    EXPECT_EQ(CheckLanguageAndNeutral(m_poslocale, (EOSLANGUAGE)131, true, &szOut), OS_LANGUAGE_NONE);
    EXPECT_TRUE(m_plog->Contains("1 CheckLanguageAndNeutral bad arg (131)..."));
    // The name pointer is required: a usable language is refused without it, and the log line is
    // the same as for a bad row number.
    EXPECT_EQ(CheckLanguageAndNeutral(m_poslocale, Lang("de_deu"), true, nullptr), OS_LANGUAGE_NONE);
    EXPECT_TRUE(m_plog->Contains("1 CheckLanguageAndNeutral bad arg (65)..."));

    // The same walk without the name output. it_che fails because no Italian row was registered.
    EXPECT_EQ(GetSupportedLanguage(m_poslocale, Lang("de_aut"), true), Lang("de_deu"));
    EXPECT_EQ(GetSupportedLanguage(m_poslocale, Lang("de_aut"), false), OS_LANGUAGE_NONE);
    EXPECT_EQ(GetSupportedLanguage(m_poslocale, Lang("fr_can"), false), Lang("fr_can"));
    EXPECT_EQ(GetSupportedLanguage(m_poslocale, Lang("it_che"), true), OS_LANGUAGE_NONE);
}

// ---- what the current language answers ----

TEST_F(Locale, LexiconFollowsUsableNeutrals)
{
    // Before any registration a regional row is usable itself, so its own name is the lexicon's.
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, Lang("de_aut")), "de_aut");
    SetLanguage(m_poslocale, "pt_prt");
    // OS_LANGUAGE_NONE stands for the current language.
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, OS_LANGUAGE_NONE), "pt_prt");

    LanguageTableReset(m_poslocale, OS_LANGUAGESTATE_NOTREGISTERED, true);
    RegisterLanguage(m_poslocale, "de_deu", 0, false);
    // Now de_deu alone is registered, so the neutral answers for de_aut.
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, Lang("de_aut")), "de_deu");
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, Lang("de_deu")), "de_deu");
    m_plog->Clear();
    // The last resort is en_usa even though it is not registered here, so callers get a name in
    // each of these failures. The log alone shows that the language was not supported.
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, Lang("fr_can")), "en_usa");
    EXPECT_TRUE(m_plog->Contains("1 GetLanguageLexicon: language not supported 61"));
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, Lang("fr_fra")), "en_usa");
    EXPECT_STREQ(GetLanguageLexicon(m_poslocale, (EOSLANGUAGE)140), "en_usa");
    EXPECT_TRUE(m_plog->Contains("1 SetLanguage out of range..."));
}

TEST_F(Locale, RtlLangIdAndName)
{
    struct Case
    {
        const char *szName;
        bool blRtl;
    };
    for (const Case &c : std::vector<Case>{{"he_isr", true}, {"en_usa", false}, {"ar_egy", true}, {"twain_ar_arb", true}, {"ur_ind", true}, {"fa_irn", true}, {"jp_jpn", false}})
    {
        m_plog->Clear();
        EXPECT_EQ(GetLanguageRtl(m_poslocale, c.szName), c.blRtl) << c.szName;
        EXPECT_TRUE(m_plog->Contains(std::string("4 GetLanguageRtl(") + c.szName + ")"));
    }
    // Depends on jp_jpn, row 78, being the last case, since the log is cleared before each one.
    EXPECT_TRUE(m_plog->Contains("4 eoslanguage = 78, rtl = 0"));
    // An unknown name counts as left to right. The log line is what tells it from a real answer.
    EXPECT_FALSE(GetLanguageRtl(m_poslocale, "xx_xxx"));
    EXPECT_TRUE(m_plog->Contains("1 GetLanguageRtl: language not found xx_xxx"));
    SetLanguage(m_poslocale, "he_isr");
    m_plog->Clear();
    // A null name asks about the current language.
    EXPECT_TRUE(GetLanguageRtl(m_poslocale, nullptr));
    EXPECT_TRUE(m_plog->Contains("4 GetLanguageRtl(null)"));
    EXPECT_TRUE(m_plog->Contains("4 rtl = 1"));

    EXPECT_EQ(GetLanguageLangId(m_poslocale, false, OS_LANGUAGE_NONE), 0x040Du);
    EXPECT_EQ(GetLanguageLangId(m_poslocale, false, Lang("de_aut")), 0x0C07u);
    // The flag asks for the id of the neutral language instead of the row's own.
    EXPECT_EQ(GetLanguageLangId(m_poslocale, true, Lang("de_aut")), 0x0407u);
    // The twain_ row stores id 0, so the neutral's id is the one that can be used.
    EXPECT_EQ(GetLanguageLangId(m_poslocale, true, Lang("twain_en_usa")), 0x0409u);
    EXPECT_EQ(GetLanguageLangId(m_poslocale, false, (EOSLANGUAGE)200), 0u);
    // Asking about other languages must not change the current one.
    EXPECT_STREQ(GetLanguageName(m_poslocale), "he_isr");
}

TEST_F(Locale, FallbackLanguages)
{
    SetLanguage(m_poslocale, "fr_can");
    // Position 0 is the current language, then comes its neutral, then the rest of the group in
    // table order without the current one, and finally the default. Position 7 is past the end.
    const char *aszMode2[] = {"fr_can", "fr_fra", "fr_bel", "fr_lux", "fr_mco", "fr_che", "en_usa", ""};
    for (int n = 0; n < 8; n++)
    {
        EXPECT_STREQ(Name(GetFallbackLanguage(m_poslocale, n, OS_FALLBACK_GROUPANDDEFAULT)), aszMode2[n]) << n;
    }
    // The French group fills positions 0 to 5, so position 6 exists only when the default is
    // added.
    EXPECT_EQ(GetFallbackLanguage(m_poslocale, 6, OS_FALLBACK_GROUP), OS_LANGUAGE_NONE);
    EXPECT_EQ(GetFallbackLanguage(m_poslocale, 1, OS_FALLBACK_NONE), OS_LANGUAGE_NONE);
    EXPECT_EQ(GetFallbackLanguage(m_poslocale, 0, OS_FALLBACK_NONE), Lang("fr_can"));
    EXPECT_STREQ(GetFallbackLanguageFolder(m_poslocale, 1, OS_FALLBACK_GROUP), "French");
    EXPECT_STREQ(GetFallbackLanguageIso(m_poslocale, 1, OS_FALLBACK_GROUP), "fr-FR");
    EXPECT_STREQ(GetFallbackLanguageName(m_poslocale, 2, OS_FALLBACK_GROUP), "fr_bel");
    // Past the end the text forms give null, not an empty string, which lets a caller use null to
    // stop a loop.
    EXPECT_EQ(GetFallbackLanguageName(m_poslocale, 7, OS_FALLBACK_GROUPANDDEFAULT), nullptr);
    EXPECT_EQ(GetFallbackLanguageFolder(m_poslocale, 7, OS_FALLBACK_GROUPANDDEFAULT), nullptr);

    // Only usable rows count; the default is not added to its own group.
    LanguageTableReset(m_poslocale, OS_LANGUAGESTATE_NOTREGISTERED, true);
    RegisterLanguage(m_poslocale, "en_usa", 0, false);
    RegisterLanguage(m_poslocale, "en_can", 0, false);
    RegisterLanguage(m_poslocale, "en_gbr", 0, false);
    SetLanguage(m_poslocale, "en_gbr");
    EXPECT_STREQ(Name(GetFallbackLanguage(m_poslocale, 1, OS_FALLBACK_GROUPANDDEFAULT)), "en_usa");
    EXPECT_STREQ(Name(GetFallbackLanguage(m_poslocale, 2, OS_FALLBACK_GROUPANDDEFAULT)), "en_can");
    // The usable rows are en_gbr, en_usa and en_can at positions 0 to 2. en_usa is also the
    // default but already counted as the neutral, so nothing is left for position 3.
    EXPECT_EQ(GetFallbackLanguage(m_poslocale, 3, OS_FALLBACK_GROUPANDDEFAULT), OS_LANGUAGE_NONE);
}

TEST_F(Locale, LanguageInfoXml)
{
    SetLanguage(m_poslocale, "ar_egy");
    // The folder is the row's documentation name. The text ends with a line break and is indented
    // to fit inside a larger document.
    EXPECT_STREQ(GetLanguageInfoXml(m_poslocale),
                 "\t\t<languageinfo>\n\t\t\t<language>ar_egy</language>\n\t\t\t<languagefolder><![CDATA[Arabic_Egypt]]></languagefolder>\n"
                 "\t\t\t<languageiso>ar-EG</languageiso>\n\t\t\t<languageneutral>ar_arb</languageneutral>\n\t\t\t<languagertl>true</languagertl>\n"
                 "\t\t</languageinfo>\n");
    // A second language shows that the text is built anew after a change, and that a neutral
    // language names itself as its neutral.
    SetLanguage(m_poslocale, "jp_jpn");
    EXPECT_STREQ(GetLanguageInfoXml(m_poslocale),
                 "\t\t<languageinfo>\n\t\t\t<language>jp_jpn</language>\n\t\t\t<languagefolder><![CDATA[Japanese]]></languagefolder>\n"
                 "\t\t\t<languageiso>ja-JP</languageiso>\n\t\t\t<languageneutral>jp_jpn</languageneutral>\n\t\t\t<languagertl>false</languagertl>\n"
                 "\t\t</languageinfo>\n");
}

TEST_F(Locale, MeasurementAndPrefixList)
{
    s_mapCfg[{SECTION_MAIN, TAG_FORCEMEASUREMENT}] = "2";
    EXPECT_EQ(OsLocaleGetMeasurement(), 2);
    s_mapCfg[{SECTION_MAIN, TAG_FORCEMEASUREMENT}] = "1";
    setenv("LC_ALL", "en_US", 1);
    // A forced 1 wins although the locale, en_US, would give 2.
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
    // A value other than 1 or 2, such as 3, forces nothing and leaves the answer to the locale.
    s_mapCfg[{SECTION_MAIN, TAG_FORCEMEASUREMENT}] = "3";
    EXPECT_EQ(OsLocaleGetMeasurement(), 2); // en_US uses U.S. units
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
    // LC_ALL outranks LANG and would hide the value set next.
    unsetenv("LC_ALL");
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);

    struct Case
    {
        const char *szList, *szText;
        bool blMatch;
    };
    // Entries are separated by semicolons and compared without regard to case. Empty entries are
    // skipped, since an empty prefix would match every text. A text shorter than the entry does
    // not match, and null on either side gives false.
    const Case acase[] = {
        {"WIA-;Vexor", "vexor 300", true}, {"WIA-;Vexor", "WIA-Scanner", true}, {"WIA-;Vexor", "Other", false},
        {";;abc;", "ABCdef", true}, {";;", "anything", false}, {"", "x", false}, {"abc", "ab", false}, {nullptr, "x", false}, {"a", nullptr, false},
    };
    for (const Case &c : acase)
    {
        EXPECT_EQ(StrMatchesPrefixList(c.szList, c.szText), c.blMatch) << (c.szList ? c.szList : "null") << " " << (c.szText ? c.szText : "null");
    }
}

// ---- conversions ----

std::u16string U16(const OSWCHAR *a_wsz)
{
    return std::u16string(a_wsz);
}

TEST_F(Locale, Utf8ToUtf16BoundsAndInvalidInput)
{
    struct Case
    {
        const char *szText;
        int32_t i32Count, i32Result;
        std::u16string str16;
    };
    // The result counts the terminator, but the destination needs one unit beyond that: "abc"
    // fills 4 units and asks for a size of 5. A character above U+FFFF takes two units, so the
    // text with the emoji gives 1 + 2 + 1 + 1 = 5 and needs 6.
    const Case acase[] = {
        {"abc", 5, 4, u"abc"},
        {"abc", 4, 0, u""},
        {"", 2, 1, u""},
        {"", 1, 0, u""},
        {"a", 0, 0, u""},
        {"\xE2\x82\xAC", 3, 2, u"\u20AC"},
        {"x\xF0\x9F\x98\x80y", 6, 5, u"x\U0001F600y"},
        {"x\xF0\x9F\x98\x80y", 5, 0, u""},
        {"\xC3", 8, 0, u""}, // truncated
        {"\xC0\xAF", 8, 0, u""}, // overlong
        {"\xE0\x80\xAF", 8, 0, u""}, // overlong
        {"\xED\xA0\x80", 8, 0, u""}, // encoded surrogate
        {"\xF4\x90\x80\x80", 8, 0, u""}, // above U+10FFFF
        {"a\x80", 8, 0, u""}, // stray continuation byte
        {"\xFF", 8, 0, u""},
    };
    for (const Case &c : acase)
    {
        // One guard unit after the destination shows nothing is written past it.
        std::vector<OSWCHAR> vec((size_t)c.i32Count + 1, (OSWCHAR)0xAAAA);
        m_plog->Clear();
        EXPECT_EQ(CopyStringFromUtf8(vec.data(), c.i32Count, c.szText), c.i32Result) << c.szText << " " << c.i32Count;
        if (c.i32Count > 0)
        {
            EXPECT_EQ(U16(vec.data()), c.str16) << c.szText;
            // The buffer was filled with 0xAAAA, so a zero here shows that the function itself
            // wrote the last unit, on failure as well.
            EXPECT_EQ(vec[(size_t)c.i32Count - 1], 0) << c.szText;
        }
        EXPECT_EQ(vec[(size_t)c.i32Count], 0xAAAA) << c.szText;
        // A log line must appear exactly when the result is 0; conversions that succeed stay
        // quiet.
        EXPECT_EQ(m_plog->Contains(std::string("1 CopyStringFromUtf8 failed <") + c.szText + ">"), c.i32Result == 0) << c.szText;
    }
    EXPECT_EQ(CopyStringFromUtf8((OSWCHAR *)nullptr, 5, "abc"), 0);
    OSWCHAR wsz[4];
    EXPECT_EQ(CopyStringFromUtf8(wsz, 4, nullptr), 0);

    // Unlike the copy, the length leaves out the terminator: x, two units for the emoji, and y.
    EXPECT_EQ(GetUtf16LengthFromUtf8("x\xF0\x9F\x98\x80y"), 4);
    EXPECT_EQ(GetUtf16LengthFromUtf8(""), 0);
    // Empty and invalid text both give 0 and differ in the log alone.
    EXPECT_EQ(GetUtf16LengthFromUtf8("\xC3"), 0);
    EXPECT_TRUE(m_plog->Contains("64 MultiByteToWideChar failed <\xC3>"));
}

TEST_F(Locale, Utf16ToUtf8BoundsLengthModeAndInvalidInput)
{
    struct Case
    {
        std::u16string str16;
        int32_t i32Size, i32Count, i32Result;
        std::string strExpect;
    };
    // With count -1 the text runs to its terminator, which the result includes, and an exact fit
    // is enough. With a count the result leaves the terminator out, yet room for it is still
    // required: two characters need a size of 3. The euro sign and the emoji take 3 + 4 + 1 = 8
    // bytes.
    const Case acase[] = {
        {u"abc", 4, -1, 4, "abc"}, // the whole size, terminator included
        {u"abc", 3, -1, 0, ""},
        {u"abc", 8, 2, 2, "ab"},
        {u"abc", 3, 2, 2, "ab"},
        {u"abc", 2, 2, 0, ""}, // a counted text must leave room for the terminator
        {u"\u20AC\U0001F600", 8, -1, 8, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {u"\u20AC\U0001F600", 7, -1, 0, ""},
        {u"\U0001F600", 8, 1, 0, ""}, // the count splits a pair
        {std::u16string(1, (char16_t)0xD800), 8, -1, 0, ""},
        {std::u16string(1, (char16_t)0xDC00) + u"a", 8, -1, 0, ""},
        {std::u16string{(char16_t)0xDE00, (char16_t)0xD83D}, 8, -1, 0, ""},
    };
    for (const Case &c : acase)
    {
        std::vector<char> vec((size_t)c.i32Size + 1, '#');
        EXPECT_EQ(CopyUtf8FromUnicode(vec.data(), c.i32Size, c.str16.c_str(), c.i32Count), c.i32Result) << c.strExpect << " " << c.i32Size;
        EXPECT_EQ(std::string(vec.data()), c.strExpect);
        // The guard byte behind the stated size must be untouched, also when the text did not fit.
        EXPECT_EQ(vec[(size_t)c.i32Size], '#');
    }
    m_plog->Clear();
    char sz[3];
    EXPECT_EQ(CopyUtf8FromUnicode(sz, 3, u"abc", -1), 0);
    // d is the size that was needed, three bytes and the terminator, not the size given.
    EXPECT_TRUE(m_plog->Contains("1 WideCharToMultiByte failed...s=-1 d=4"));

    // Length mode: no destination or size 0 answers the bytes without terminator.
    EXPECT_EQ(CopyUtf8FromUnicode(nullptr, 0, u"\u00E9t\u00E9", -1), 5);
    // A size of 0 selects the length mode even with a destination present, and nothing is written.
    EXPECT_EQ(CopyUtf8FromUnicode(sz, 0, u"\U0001F600", -1), 4);
    // The count covers the first two characters, 2 + 1 bytes.
    EXPECT_EQ(GetUtf8LengthFromUnicode(u"\u00E9t\u00E9", 2), 3);
    EXPECT_EQ(GetUtf8LengthFromUnicode(u"", -1), 0);
    const char16_t wszLone[] = {0xD800, 0};
    m_plog->Clear();
    EXPECT_EQ(GetUtf8LengthFromUnicode(wszLone, -1), 0);
    EXPECT_TRUE(m_plog->Contains("1 WideCharToMultiByte failed..."));
}

TEST_F(Locale, Utf8Utf16RoundTrips)
{
    // Some literals are split because a hex escape takes in all hex digits that follow it; joined,
    // the letter e would become part of the escape.
    const char *aszTexts[] = {
        "", "plain ASCII", "Gr\xC3\xBC\xC3\x9F" "e", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 emoji",
        "\xF0\x90\x80\x80 first and last \xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xEE\x80\x80", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80",
    };
    for (const char *sz : aszTexts)
    {
        const int32_t i32Units = GetUtf16LengthFromUtf8(sz);
        // One unit for the terminator and one for the spare that CopyStringFromUtf8 insists on.
        std::vector<OSWCHAR> vec16((size_t)i32Units + 2);
        ASSERT_EQ(CopyStringFromUtf8(vec16.data(), i32Units + 2, sz), i32Units + 1) << sz;
        const int32_t i32Bytes = CopyUtf8FromUnicode(nullptr, 0, vec16.data(), -1);
        EXPECT_EQ(i32Bytes, (int32_t)strlen(sz));
        // The opposite direction needs no spare, so the length plus the terminator is an exact
        // fit.
        std::vector<char> vec8((size_t)i32Bytes + 1);
        EXPECT_EQ(CopyUtf8FromUnicode(vec8.data(), i32Bytes + 1, vec16.data(), -1), i32Bytes + 1);
        EXPECT_STREQ(vec8.data(), sz);

        // The wchar_t twins agree.
        std::vector<wchar_t> vec32(strlen(sz) + 2);
        const int32_t i32Chars = CopyStringFromUtf8(vec32.data(), (int32_t)vec32.size(), sz);
        EXPECT_GT(i32Chars, 0);
        EXPECT_EQ(GetUtf8LengthFromUnicode(vec32.data(), -1), (int32_t)strlen(sz));
        std::vector<char> vec8b(strlen(sz) + 1);
        EXPECT_EQ(CopyUtf8FromUnicode(vec8b.data(), (int32_t)vec8b.size(), vec32.data(), -1), (int32_t)strlen(sz) + 1);
        EXPECT_STREQ(vec8b.data(), sz);
    }
    wchar_t wszBad[] = {(wchar_t)0xD800, 0};
    char sz[8];
    // A surrogate value is no character in a wchar_t string either and fails the whole text.
    EXPECT_EQ(CopyUtf8FromUnicode(sz, 8, wszBad, -1), 0);
    EXPECT_EQ(CopyUtf8FromUnicode((char *)nullptr, 0, L"abc", -1), 0); // the wchar_t twin has no length mode
    wchar_t wsz[3];
    EXPECT_EQ(CopyStringFromUtf8(wsz, 3, "abc"), 0);
    // One character fits a size of 3 and the result counts the terminator.
    EXPECT_EQ(CopyStringFromUtf8(wsz, 3, "a"), 2);
    EXPECT_EQ(std::wstring(wsz), L"a");
}

// Runs the iconv command on the bytes; false when it refused them.
bool RunIconv(const char *a_szFrom, const char *a_szTo, const std::string &a_strIn, std::string &a_strOut)
{
    TempDir tempdir;
    const std::string strIn = tempdir.File("in"), strOut = tempdir.File("out");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // command reads them.
    std::ofstream(strIn, std::ios::binary) << a_strIn;
    // Complaints of iconv are dropped, because refused samples are expected and its exit status
    // already reports them.
    const std::string strCommand = std::string("iconv -f ") + a_szFrom + " -t " + a_szTo + " " + strIn + " > " + strOut + " 2>/dev/null";
    const int iStatus = RunShell(strCommand);
    std::ifstream in(strOut, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Filled even when iconv failed, then with whatever it had written up to that point, so
    // callers look at the result first.
    a_strOut = ss.str();
    return iStatus == 0;
}

// Gives the units up to the terminator as raw bytes, in the machine's own order. Comparing them
// with iconv's UTF-16LE output assumes a little-endian machine.
std::string Bytes16(const OSWCHAR *a_wsz)
{
    return std::string((const char *)a_wsz, std::u16string(a_wsz).size() * sizeof(OSWCHAR));
}

// The caller must first select a language whose code page is the one named here, because the
// conversion calls take it from the current language and not from an argument.
void CompareWithIconv(COsLocale *a_poslocale, LogCapture *a_plog, const char *a_szCodePage, const std::vector<std::string> &a_vecUtf8, const std::vector<std::string> &a_vecCodePage)
{
    // Both kinds of sample must be there: texts iconv converts and texts it refuses.
    int aiOk[2][2] = {{0, 0}, {0, 0}};
    // UTF-8 to the code page and back, through every call that goes that way.
    for (const std::string &strUtf8 : a_vecUtf8)
    {
        std::string strExpect;
        const bool blOk = RunIconv("UTF-8", a_szCodePage, strUtf8, strExpect);
        // The result serves as an index: 0 counts refused samples, 1 converted ones.
        aiOk[0][blOk]++;
        std::vector<char> vec(strUtf8.size() * 2 + 2, '#');
        // The last byte is held back as a guard and is not part of the size passed on.
        const int32_t i32Size = (int32_t)vec.size() - 1;
        a_plog->Clear();
        const int32_t i32Bytes = CopyMultibyteFromUtf8(a_poslocale, vec.data(), i32Size, strUtf8.c_str());
        EXPECT_EQ(vec.back(), '#');
        std::vector<OSWCHAR> vec16(strUtf8.size() + 2);
        // The same text as UTF-16 is the source for CopyStringFromUnicode, so both routes into the
        // code page are held to one expected result.
        CopyStringFromUtf8(vec16.data(), (int32_t)vec16.size(), strUtf8.c_str());
        std::vector<char> vecB(strUtf8.size() * 2 + 2);
        const int32_t i32BytesB = CopyStringFromUnicode(a_poslocale, vecB.data(), (int32_t)vecB.size(), vec16.data());
        if (blOk)
        {
            EXPECT_EQ(i32Bytes, (int32_t)strExpect.size() + 1) << a_szCodePage << " " << strUtf8;
            EXPECT_EQ(std::string(vec.data()), strExpect) << a_szCodePage << " " << strUtf8;
            EXPECT_EQ(i32BytesB, (int32_t)strExpect.size() + 1) << strUtf8;
            EXPECT_EQ(std::string(vecB.data()), strExpect) << strUtf8;
            // And back to UTF-8 and UTF-16 (some mappings are one-way, as
            // U+203E to '~' in 932, so compare with iconv again).
            std::string strBack;
            ASSERT_TRUE(RunIconv(a_szCodePage, "UTF-8", strExpect, strBack));
            std::vector<char> vecBack(strBack.size() + 2);
            EXPECT_EQ(CopyUtf8FromString(a_poslocale, vecBack.data(), (int32_t)vecBack.size(), strExpect.c_str()), (int32_t)strBack.size() + 1);
            EXPECT_EQ(std::string(vecBack.data()), strBack);
            std::string strExpect16;
            // UTF-16LE is named in full so that iconv writes no byte order mark, which would shift
            // the comparison.
            ASSERT_TRUE(RunIconv(a_szCodePage, "UTF-16LE", strExpect, strExpect16));
            // iconv's output is in bytes, two to a unit. Two more units hold the terminator and
            // the spare.
            std::vector<OSWCHAR> vecBack16(strExpect16.size() / 2 + 2);
            EXPECT_EQ(CopyUnicodeFromString(a_poslocale, vecBack16.data(), (int32_t)vecBack16.size(), strExpect.c_str()), (int32_t)strExpect16.size() / 2 + 1);
            EXPECT_EQ(Bytes16(vecBack16.data()), strExpect16);
        }
        else
        {
            // A character the code page does not have fails the whole text.
            EXPECT_EQ(i32Bytes, 0) << a_szCodePage << " " << strUtf8;
            EXPECT_EQ(vec[0], 0);
            // The log quotes the source text, so failures of different samples can be told apart.
            EXPECT_TRUE(a_plog->Contains("1 MultiByteToWideChar overflow...<" + strUtf8 + ">")) << strUtf8;
            EXPECT_EQ(i32BytesB, 0) << strUtf8;
            EXPECT_TRUE(a_plog->Contains("1 CopyStringFromUnicode failed <" + strUtf8 + ">")) << strUtf8;
        }
    }
    // Code page bytes to UTF-8 and UTF-16, including bytes the code page does not define.
    for (const std::string &strBytes : a_vecCodePage)
    {
        std::string strExpect, strExpect16;
        const bool blOk = RunIconv(a_szCodePage, "UTF-8", strBytes, strExpect);
        aiOk[1][blOk]++;
        // Whether bytes are defined in the code page does not depend on the target, so both iconv
        // runs must agree.
        EXPECT_EQ(RunIconv(a_szCodePage, "UTF-16LE", strBytes, strExpect16), blOk);
        std::vector<char> vec(strBytes.size() * 4 + 2, '#');
        a_plog->Clear();
        const int32_t i32Bytes = CopyUtf8FromString(a_poslocale, vec.data(), (int32_t)vec.size() - 1, strBytes.c_str());
        EXPECT_EQ(vec.back(), '#');
        // Prefilled so that the zero expected after a failure must have been written by the call.
        std::vector<OSWCHAR> vec16(strBytes.size() + 2, 0xAAAA);
        const int32_t i32Units = CopyUnicodeFromMultibyte(a_poslocale, vec16.data(), (int32_t)vec16.size(), strBytes.c_str());
        if (blOk)
        {
            EXPECT_EQ(i32Bytes, (int32_t)strExpect.size() + 1) << a_szCodePage << " " << strBytes;
            EXPECT_EQ(std::string(vec.data()), strExpect);
            EXPECT_EQ(i32Units, (int32_t)strExpect16.size() / 2 + 1);
            EXPECT_EQ(Bytes16(vec16.data()), strExpect16);
        }
        else
        {
            EXPECT_EQ(i32Bytes, 0) << a_szCodePage << " " << strBytes;
            EXPECT_EQ(vec[0], 0);
            EXPECT_TRUE(a_plog->Contains("1 WideCharToMultiByte overflow...<" + strBytes + ">"));
            EXPECT_EQ(i32Units, 0);
            EXPECT_EQ(vec16[0], 0);
            EXPECT_TRUE(a_plog->Contains("1 CopyUnicodeFromMultibyte failed <" + strBytes + ">"));
        }
    }
    // Guards against a run that proves nothing. If iconv were not installed, for instance, each
    // sample would look refused and the count of converted ones would stay at 0.
    for (auto &ai : aiOk)
    {
        EXPECT_GT(ai[0], 0) << a_szCodePage;
        EXPECT_GT(ai[1], 0) << a_szCodePage;
    }
}

TEST_F(Locale, Cp1252MatchesIconv)
{
    ASSERT_EQ(SetLanguage(m_poslocale, "en_usa"), OS_STS_SUCCESS);
    ASSERT_EQ(GetLanguageCodePage(m_poslocale, OS_LANGUAGE_NONE), 1252u);
    // The samples are not marked as good or bad; iconv decides that at run time. Each list must
    // hold at least one of both kinds.
    CompareWithIconv(m_poslocale, m_plog, "CP1252",
                     {"Hello, world", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 50 \xE2\x82\xAC", "na\xC3\xAF" "ve caf\xC3\xA9 \xC2\xA9\xC2\xAE\xC2\xA0\xC3\xBF",
                      "\xC5\x92uvre\xE2\x80\xA6 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x84\xA2", "\x01\x7F tabs\tand\nlines",
                      "\xC4\x81 not in 1252", "\xE6\x97\xA5\xE6\x9C\xAC", "emoji \xF0\x9F\x98\x80"},
                     {"plain", "\x80 \x85 \x99 \xA9 \xFF", "\x9C\x9F\x8A", "\x81", "ab\x8D" "cd", "\x90", "\x9D"});
}

TEST_F(Locale, Cp932MatchesIconv)
{
    ASSERT_EQ(SetLanguage(m_poslocale, "jp_jpn"), OS_STS_SUCCESS);
    ASSERT_EQ(GetLanguageCodePage(m_poslocale, OS_LANGUAGE_NONE), 932u);
    // In this code page the second byte of a character can be 0x5C, the backslash, so code that
    // treats bytes singly would damage such text.
    CompareWithIconv(m_poslocale, m_plog, "CP932",
                     {"ASCII only", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",
                      "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85", // half-width katakana
                      "\xE8\xA1\xA8\xE7\xA4\xBA \xE3\x82\xBD \xE8\x83\xBD", // trail byte 0x5C
                      "\xE2\x91\xA0\xE2\x91\xA1 \xEF\xBC\xA1\xEF\xBC\xA2 \xEF\xBD\x9E", "\xEF\xBF\xA5\xE2\x80\xBE",
                      "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", // Korean
                      "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
                     {"\x82\xA0\x82\xA2", "\x93\xFA\x96\x7B", "\xB1\xB2\xB3", "\x95\x5C", "\x81", "ab\x82", "\xA0", "\xFD", "\x87\x40"});
}

TEST_F(Locale, CodePageBuffersAndEmptyTexts)
{
    SetLanguage(m_poslocale, "en_usa");
    // "Grüße" is five bytes in 1252: it needs a size of 7.
    const char *szUtf8 = "Gr\xC3\xBC\xC3\x9F" "e";
    const char *szCp = "Gr\xFC\xDF" "e";
    struct Case
    {
        int32_t i32Size, i32Result;
    };
    // The code page calls want one byte beyond the terminator: 5 + 1 + 1 = 7, with a result of 6.
    // A size of 6 would just hold the text and is still refused.
    for (const Case &c : std::vector<Case>{{7, 6}, {6, 0}, {2, 0}, {1, 0}})
    {
        std::vector<char> vec((size_t)c.i32Size + 1, '#');
        EXPECT_EQ(CopyMultibyteFromUtf8(m_poslocale, vec.data(), c.i32Size, szUtf8), c.i32Result) << c.i32Size;
        EXPECT_STREQ(vec.data(), c.i32Result ? szCp : "");
        EXPECT_EQ(vec.back(), '#');
        // In UTF-8 the two accented letters take two bytes each, so size and result both grow by
        // 2: a size of 9 gives 8. One more byte is the guard.
        std::vector<char> vec8((size_t)c.i32Size + 3, '#');
        EXPECT_EQ(CopyUtf8FromString(m_poslocale, vec8.data(), c.i32Size + 2, szCp), c.i32Result ? c.i32Result + 2 : 0) << c.i32Size;
        EXPECT_STREQ(vec8.data(), c.i32Result ? szUtf8 : "");
        EXPECT_EQ(vec8.back(), '#');
        std::vector<OSWCHAR> vec16((size_t)c.i32Size + 1, 0xAAAA);
        // The text has five units in UTF-16 too, so the numbers are the same as for the code page
        // bytes.
        EXPECT_EQ(CopyUnicodeFromString(m_poslocale, vec16.data(), c.i32Size, szCp), c.i32Result) << c.i32Size;
        EXPECT_EQ(vec16.back(), 0xAAAA);
        std::vector<char> vecB((size_t)c.i32Size + 1, '#');
        EXPECT_EQ(CopyMultibyteFromUnicode(m_poslocale, vecB.data(), c.i32Size, u"Gr\u00FC\u00DFe"), c.i32Result);
        EXPECT_STREQ(vecB.data(), c.i32Result ? szCp : "");
        EXPECT_EQ(vecB.back(), '#');
    }
    EXPECT_TRUE(m_plog->Contains("1 CopyMultibyteFromUnicode failed <Gr\xC3\xBC\xC3\x9F" "e>"));

    // The String forms answer 0 at once for an empty text, the Multibyte forms convert it.
    m_plog->Clear();
    // Filled with ones, so the zeros checked below show that the calls end the destination even
    // when they answer 0.
    OSWCHAR wsz[4] = {1, 1, 1, 1};
    char sz[4] = {1, 1, 1, 1};
    EXPECT_EQ(CopyUnicodeFromString(m_poslocale, wsz, 4, ""), 0);
    EXPECT_EQ(wsz[0], 0);
    EXPECT_EQ(CopyStringFromUnicode(m_poslocale, sz, 4, u""), 0);
    EXPECT_EQ(sz[0], 0);
    EXPECT_EQ(CopyUtf8FromString(m_poslocale, sz, 4, ""), 0);
    // In spite of its name this call behaves like the String forms for an empty text.
    EXPECT_EQ(CopyMultibyteFromUtf8(m_poslocale, sz, 4, ""), 0);
    EXPECT_TRUE(m_plog->Lines().empty());
    // Here the result is 1, the terminator alone, so for these calls 0 still means failure.
    EXPECT_EQ(CopyUnicodeFromMultibyte(m_poslocale, wsz, 4, ""), 1);
    EXPECT_EQ(CopyMultibyteFromUnicode(m_poslocale, sz, 4, u""), 1);

    // A language without a code page converts nothing.
    SetLanguage(m_poslocale, "hi_ind");
    m_plog->Clear();
    // hi_ind has 9999, for which there is no iconv name, so even plain ASCII fails.
    EXPECT_EQ(CopyUnicodeFromString(m_poslocale, wsz, 4, "ab"), 0);
    EXPECT_TRUE(m_plog->Contains("1 CopyUnicodeFromString failed <ab>"));

    // No object given: the published one.
    SetLanguage(m_poslocale, "ru_rus");
    char szRu[8];
    // The two Cyrillic letters, four bytes in UTF-8, become one byte each; the terminator makes 3.
    // Null in place of the object relies on g_poslocale being set.
    EXPECT_EQ(CopyMultibyteFromUtf8(nullptr, szRu, 8, "\xD0\x94\xD0\xB0"), 3);
    EXPECT_STREQ(szRu, "\xC4\xE0");

    char szCopy[4];
    // A plain copy accepts an exact fit, unlike the code page conversions above. Too small a size
    // gives 0 and an empty destination, not a shortened text.
    EXPECT_EQ(CopyStringLocal(szCopy, 4, "abc"), 4);
    EXPECT_STREQ(szCopy, "abc");
    EXPECT_EQ(CopyStringLocal(m_poslocale, szCopy, 3, "abc"), 0);
    EXPECT_STREQ(szCopy, "");
}

} // namespace
