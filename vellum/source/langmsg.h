// Every text the user sees, from the string table in the user-interface
// language, and the message boxes. In an unattended run no box is shown:
// ShowLanguageMessage logs the skipped message, ShowLanguageMessageArg answers
// the box type's default button. Texts are UTF-8; a string's placeholder
// ("%s" or "%S") takes the argument text, "%%" is a percent sign.
#pragma once

#include <cstdint>
#include <string>

#include "os_cosstring.h"
#include "ui_defs.h"

// The string ids of the program's table.
enum : uint32_t
{
    IDS_LANGUAGE = 1000,
    IDS_TOTAL = 1702,
    IDS_SIMULATION = 1703,
    IDS_CONNECTING = 1704,
    IDS_UNABLETODISPLAY = 1750,
    IDS_NOMEMORY = 1756,
    IDS_UNABLETOINITIALIZE = 1757
};

// The user-interface language (a Windows language id), decided on the first
// call and kept for the run.
uint16_t GetUiLanguage();
// The same decision made now: the configured DefaultLanguage (any case, an
// "l_" in front skipped) when the language table knows it, else the user's
// interface language.
uint16_t GetUiLanguageFromSettings();

// The language whose table is asked first: the primary language with its
// default sub-language; Chinese keeps traditional (Taiwan, Hong Kong, Macao)
// apart from simplified.
uint16_t GetLanguageTableId(uint16_t a_u16Language);

// The string in the user-interface language, at most a_i32Count - 1 UTF-16
// units (or a_u64Size - 1 bytes, never splitting a character); empty when no
// table has it. Answers the buffer.
OSWCHAR *LoadLanguageString(uint32_t a_u32Id, OSWCHAR *a_wszBuffer, int32_t a_i32Count);
char *LoadLanguageString(uint32_t a_u32Id, char *a_szBuffer, uint64_t a_u64Size);
// A string of the table as it stands, or with its placeholder replaced by
// a_szArgument when one is given.
std::string LanguageText(uint32_t a_u32Id, const char *a_szArgument = nullptr);

// The string (plain "%s" for id 0) formatted with the argument, as the text of
// a control or of the window itself.
void SetLanguageDlgItemText(CDialog *a_pdialog, int a_iControlId, uint32_t a_u32Id, const char *a_szArgument);
void SetLanguageWindowText(CDialog *a_pdialog, uint32_t a_u32Id, const char *a_szArgument);

// The string formatted with the argument in a box captioned with the product
// title. Safe from any thread.
void ShowLanguageMessage(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, uint32_t a_u32Type);
// The same with a further paragraph of text already in the user's language.
void ShowLanguageMessageDetail(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, const char *a_szDetail, uint32_t a_u32Type);
int ShowLanguageMessageArg(CDialog *a_pdialogOwner, uint32_t a_u32Id, const char *a_szArgument, uint32_t a_u32Type);

// Each dialog calls it at set-up: the dialog font of the window layer.
void SetDialogFonts(CDialog *a_pdialog);

// The unattended mode of the message calls, set once by the command line.
void SetLanguageUnattended(bool a_blUnattended);
bool IsLanguageUnattended();

// The right-to-left flag of the locale's current language.
bool GetLanguageRightToLeft();

// A string with its placeholder replaced by the argument, cut to the buffer.
void FormatLanguageText(char *a_szBuffer, uint64_t a_u64Size, const char *a_szFormat, const char *a_szArgument);
