// The string table: per language (Windows language id) a table of texts by
// id, as a program's resources hold them. Texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

struct UiString
{
    uint32_t u32Id;
    const char *szText;
};

// Registers the table of a language; the entries stay the caller's and must
// live as long as the program. A second table for a language replaces it.
void UiStringTableAdd(uint16_t a_u16LangId, const UiString *a_auistring, size_t a_sCount);
// Drops every table.
void UiStringTableClear();

// The text of that id in exactly that language; null when it has none.
const char *UiStringFind(uint16_t a_u16LangId, uint32_t a_u32Id);

// The system's own loading: the user's interface language, then its primary
// language with any sub-language, then English (United States), then the
// first table that has the id; null when no table has it.
const char *UiStringLoad(uint32_t a_u32Id);

// The user's interface language as a Windows language id, from LC_ALL,
// LC_MESSAGES or LANG ("de_DE.UTF-8" gives 0x0407); English (United States)
// when unset or unknown.
uint16_t UiGetUserDefaultUILanguage();
// A locale name ("pt_BR", "fr") as a Windows language id; 0 when unknown.
uint16_t UiLangIdFromLocale(const char *a_szLocale);
