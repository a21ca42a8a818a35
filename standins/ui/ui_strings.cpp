/*
 * Keeps texts by language and numeric id in one map under a mutex, and picks the text that best
 * fits the user's language. Registering puts in a whole table at once; lookups take the same mutex
 * and hand out the registered pointers, not copies. The language comes from the environment: a
 * locale name is normalized, matched against a fixed list and turned into a language id, which
 * loading tries first before it falls back to related and other languages.
 */
#include "ui_strings.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{
std::mutex s_mutex;
// Ordered by language id, so the fallback loops meet the lowest id first: 0x0407 before 0x0807.
std::map<uint16_t, std::unordered_map<uint32_t, const char *>> s_mapTables;

struct LocaleLangId
{
    // Lower case with an underscore, the form UiLangIdFromLocale compares with.
    const char *szLocale;
    uint16_t u16LangId;
};

// Locale names with a country first, then the language alone.
const LocaleLangId s_alocalelangid[] = {
    {"ar_sa", 0x0401}, {"zh_tw", 0x0404}, {"cs_cz", 0x0405}, {"da_dk", 0x0406}, {"de_de", 0x0407}, {"el_gr", 0x0408}, {"en_us", 0x0409},
    {"es_es", 0x0C0A}, {"fi_fi", 0x040B}, {"fr_fr", 0x040C}, {"he_il", 0x040D}, {"hu_hu", 0x040E}, {"it_it", 0x0410}, {"ja_jp", 0x0411},
    {"ko_kr", 0x0412}, {"nl_nl", 0x0413}, {"nb_no", 0x0414}, {"pl_pl", 0x0415}, {"pt_br", 0x0416}, {"ru_ru", 0x0419}, {"sv_se", 0x041D},
    {"tr_tr", 0x041F}, {"zh_cn", 0x0804}, {"de_ch", 0x0807}, {"en_gb", 0x0809}, {"es_mx", 0x080A}, {"fr_be", 0x080C}, {"pt_pt", 0x0816},
    {"de_at", 0x0C07}, {"en_au", 0x0C09}, {"fr_ca", 0x0C0C}, {"zh_hk", 0x0C04}, {"zh_sg", 0x1004}, {"en_ca", 0x1009}, {"zh_mo", 0x1404},
    {"ar", 0x0401}, {"zh", 0x0804}, {"cs", 0x0405}, {"da", 0x0406}, {"de", 0x0407}, {"el", 0x0408}, {"en", 0x0409}, {"es", 0x0C0A},
    {"fi", 0x040B}, {"fr", 0x040C}, {"he", 0x040D}, {"hu", 0x040E}, {"it", 0x0410}, {"ja", 0x0411}, {"ko", 0x0412}, {"nl", 0x0413},
    {"nb", 0x0414}, {"no", 0x0414}, {"pl", 0x0415}, {"pt", 0x0416}, {"ru", 0x0419}, {"sv", 0x041D}, {"tr", 0x041F}};

const uint16_t c_u16EnglishUs = 0x0409;

// The caller holds s_mutex. It is not recursive, so the public lookups lock and this one must not.
const char *FindLocked(uint16_t a_u16LangId, uint32_t a_u32Id)
{
    auto it = s_mapTables.find(a_u16LangId);
    if (it == s_mapTables.end())
    {
        return nullptr;
    }
    auto itText = it->second.find(a_u32Id);
    return itText == it->second.end() ? nullptr : itText->second;
}
} // namespace

void UiStringTableAdd(uint16_t a_u16LangId, const UiString *a_auistring, size_t a_sCount)
{
    // Built before the lock is taken, so readers wait only for the swap. A null text is left out,
    // which lets UiStringLoad fall through to another language; of a repeated id the last entry
    // wins.
    std::unordered_map<uint32_t, const char *> map;
    for (size_t s = 0; a_auistring && s < a_sCount; s++)
    {
        if (a_auistring[s].szText)
        {
            map[a_auistring[s].u32Id] = a_auistring[s].szText;
        }
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    s_mapTables[a_u16LangId] = std::move(map);
}

void UiStringTableClear()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_mapTables.clear();
}

const char *UiStringFind(uint16_t a_u16LangId, uint32_t a_u32Id)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return FindLocked(a_u16LangId, a_u32Id);
}

const char *UiStringLoad(uint32_t a_u32Id)
{
    const uint16_t u16User = UiGetUserDefaultUILanguage();
    std::lock_guard<std::mutex> lock(s_mutex);
    if (const char *sz = FindLocked(u16User, a_u32Id))
    {
        return sz;
    }
    for (const auto &[u16LangId, map] : s_mapTables)
    {
        // The low 10 bits are the primary language: 0x0807 and 0x0407 both give 7.
        if ((u16LangId & 0x3FF) == (u16User & 0x3FF))
        {
            if (const char *sz = FindLocked(u16LangId, a_u32Id))
            {
                return sz;
            }
        }
    }
    if (const char *sz = FindLocked(c_u16EnglishUs, a_u32Id))
    {
        return sz;
    }
    for (const auto &[u16LangId, map] : s_mapTables)
    {
        if (const char *sz = FindLocked(u16LangId, a_u32Id))
        {
            return sz;
        }
    }
    return nullptr;
}

uint16_t UiLangIdFromLocale(const char *a_szLocale)
{
    if (!a_szLocale)
    {
        return 0;
    }
    // "de_DE.UTF-8@euro": the encoding and the modifier say nothing of the language.
    std::string str;
    for (const char *p = a_szLocale; *p && *p != '.' && *p != '@'; p++)
    {
        str += (char)((*p == '-') ? '_' : (*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
    }
    // The first pass tries the full name, the second the part before the first underscore: "de_lu"
    // is not listed, so it becomes "de" and gives 0x0407.
    for (int iPass = 0; iPass < 2; iPass++)
    {
        for (const LocaleLangId &localelangid : s_alocalelangid)
        {
            if (str == localelangid.szLocale)
            {
                return localelangid.u16LangId;
            }
        }
        // Then the language without its country.
        const size_t sUnderscore = str.find('_');
        if (sUnderscore == std::string::npos)
        {
            break;
        }
        str.resize(sUnderscore);
    }
    return 0;
}

uint16_t UiGetUserDefaultUILanguage()
{
    for (const char *szName : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char *sz = getenv(szName);
        if (sz && sz[0])
        {
            // The first variable that is set and not empty decides, even when its locale is
            // unknown: LC_ALL=C gives English although LANG names German.
            const uint16_t u16 = UiLangIdFromLocale(sz);
            return u16 ? u16 : c_u16EnglishUs;
        }
    }
    return c_u16EnglishUs;
}
