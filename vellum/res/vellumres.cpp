/*
 * Holds the program's dialogs, menu and toolbars as constant tables and loads its pictures from
 * resources. RegisterVellumTemplates hands the tables to the window library, where each carries a
 * number of its own. The pictures come from a module that SetVellumPictureModule chooses and
 * LoadVellumPicture reads; the two share that choice under a mutex, so they may run on different
 * threads. A change of module affects only loads that start after it.
 */
#include "vellumres.h"

#include <mutex>
#include <string>

#include "os_cosresource.h"
#include "ui_window.h"

namespace
{
// Dialog 100, the main window. The template gives no rectangles for 700 to
// 702; these are ours: 700 spans the toolbars (its bottom is their bottom,
// 19 units, 31 pixels at 7 x 13 base units, and the toolbars are made that
// tall), 701 and 702 are the status line, one pixel above the client's
// bottom edge; a name too long for 702 is shown cut, the window keeps its size.
const UiControlTemplate s_acontrol100[] = {
    {701, UI_STATIC, 2, 21, 60, 12, UI_STYLE_SUNKEN | UI_STYLE_NOPREFIX, "total: "},
    {702, UI_STATIC, 64, 21, 363, 12, UI_STYLE_SUNKEN | UI_STYLE_NOPREFIX | UI_STYLE_ELLIPSIS, ""},
    {700, UI_STATIC, 0, 0, 429, 19, UI_STYLE_HIDDEN, "bottom is top of window area"},
};
// The 151 is the number of the menu defined below. Control 700 is as wide as the dialog, 429
// units, so a new width has to be given in both places.
const UiDialogTemplate s_dialog100 = {100, 429, 34, UI_DLG_RESIZABLE | UI_DLG_MINMAX, 151, "", s_acontrol100, sizeof(s_acontrol100) / sizeof(s_acontrol100[0])};

// Dialog 103, About.
const UiControlTemplate s_acontrol103[] = {
    {-1, UI_ICON, 11, 17, 20, 20, 0, "#150"},
    {501, UI_STATIC, 42, 10, 190, 16, UI_STYLE_NOPREFIX, ""},
    {1, UI_BUTTON, 240, 7, 50, 14, UI_STYLE_DEFAULT, "OK"},
    {500, UI_STATIC, 42, 33, 248, 24, 0, ""},
    {502, UI_LINK, 42, 66, 248, 12, 0, ""},
    {503, UI_BUTTON, 42, 86, 110, 14, 0, "3rd Party Licenses..."},
};
// Controls 501, 500 and 502 have no text here and stay blank until code fills them in.
const UiDialogTemplate s_dialog103 = {103, 293, 108, 0, 0, "About", s_acontrol103, sizeof(s_acontrol103) / sizeof(s_acontrol103[0])};

// Dialog 104, the licences.
const UiControlTemplate s_acontrol104[] = {
    {550, UI_EDIT, 6, 6, 320, 108, UI_STYLE_MULTILINE | UI_STYLE_READONLY | UI_STYLE_VSCROLL, ""},
    {1, UI_BUTTON, 276, 120, 50, 14, UI_STYLE_DEFAULT, "OK"},
};
// The title repeats the text of button 503 in dialog 103. The edit field and the OK button share a
// right edge: 6 + 320 and 276 + 50 are both 326.
const UiDialogTemplate s_dialog104 = {104, 330, 140, 0, 0, "3rd Party Licenses", s_acontrol104, sizeof(s_acontrol104) / sizeof(s_acontrol104[0])};

// Dialog 101, the batch settings. The profile list (305) is kept in order by
// the dialog itself.
const UiControlTemplate s_acontrol101[] = {
    {300, UI_GROUPBOX, 6, 6, 194, 128, 0, "Source"},
    {301, UI_COMBOBOX, 12, 20, 182, 30, 0, ""},
    {302, UI_STATIC, 14, 38, 179, 8, 0, ""},
    {303, UI_BUTTON, 134, 36, 60, 14, 0, "Retry"},
    {304, UI_GROUPBOX, 12, 58, 182, 52, 0, "Scan Settings"},
    {305, UI_COMBOBOX, 18, 72, 170, 30, 0, ""},
    {306, UI_STATIC, 20, 92, 100, 8, 0, ""},
    {307, UI_BUTTON, 128, 90, 60, 14, 0, "Setup..."},
    {308, UI_CHECKBOX, 12, 117, 182, 10, 0, "Show scanning window"},
    {309, UI_GROUPBOX, 12, 74, 182, 54, UI_STYLE_HIDDEN, "Folder"},
    {310, UI_EDIT, 18, 88, 170, 14, UI_STYLE_HIDDEN, ""},
    {311, UI_BUTTON, 128, 106, 60, 14, UI_STYLE_HIDDEN, "Browse..."},
    {312, UI_GROUPBOX, 206, 6, 194, 194, 0, "Destination"},
    {313, UI_GROUPBOX, 212, 20, 182, 52, 0, "Folder"},
    {314, UI_EDIT, 218, 34, 170, 14, 0, ""},
    {315, UI_BUTTON, 328, 52, 60, 14, 0, "Browse..."},
    {322, UI_GROUPBOX, 212, 80, 180, 52, 0, "Output Format"},
    {324, UI_COMBOBOX, 218, 94, 170, 30, 0, ""},
    {323, UI_CHECKBOX, 218, 114, 120, 10, 0, "Compressed"},
    {316, UI_GROUPBOX, 212, 140, 182, 54, 0, "File Name"},
    {317, UI_STATIC, 218, 157, 60, 8, 0, "Prefix:"},
    {318, UI_EDIT, 328, 154, 60, 14, 0, ""},
    {319, UI_STATIC, 218, 177, 57, 8, 0, "Starting value:"},
    {320, UI_EDIT, 328, 174, 60, 14, 0, ""},
    {321, UI_CHECKBOX, 6, 210, 264, 10, 0, "Show these settings before starting a batch"},
    {1, UI_BUTTON, 274, 210, 60, 14, UI_STYLE_DEFAULT, "OK"},
    {2, UI_BUTTON, 339, 210, 60, 14, 0, "Cancel"},
};
// Two sets of controls share the lower part of the Source group. The scan settings, 304 to 308,
// start visible; the folder controls, 309 to 311, start hidden and cover much of the same area,
// from 74 to 128 units down. Showing one set therefore means hiding the other.
const UiDialogTemplate s_dialog101 = {101, 405, 230, 0, 0, "Batch Settings", s_acontrol101, sizeof(s_acontrol101) / sizeof(s_acontrol101[0])};

// Dialog 102, the scanner list. The hidden buttons 401 and 402 give the
// columns' widths.
const UiControlTemplate s_acontrol102[] = {
    {401, UI_BUTTON, 6, 1, 80, 6, UI_STYLE_HIDDEN, ""},
    {402, UI_BUTTON, 86, 1, 142, 6, UI_STYLE_HIDDEN, ""},
    {400, UI_LISTVIEW, 6, 6, 226, 82, UI_STYLE_SUNKEN, "Serial Number\tConfiguration Package"},
    {403, UI_BUTTON, 6, 94, 200, 14, 0, "Install Configuration Package..."},
    {404, UI_BUTTON, 164, 156, 68, 14, UI_STYLE_DEFAULT, "Done"},
};
// A tab in the list's text separates the two column headings, and each column has its own hidden
// button. Their widths, 80 and 142, add up to 222 of the list's 226 units.
const UiDialogTemplate s_dialog102 = {102, 237, 176, 0, 0, "Scanners", s_acontrol102, sizeof(s_acontrol102) / sizeof(s_acontrol102[0])};

// Dialog 105, the wait dialog: a caption without a close box.
const UiControlTemplate s_acontrol105[] = {
    {600, UI_STATIC, 7, 7, 219, 58, 0, ""},
    {601, UI_PROGRESS, 6, 30, 220, 14, UI_STYLE_HIDDEN, ""},
    {2, UI_BUTTON, 87, 52, 60, 14, UI_STYLE_DEFAULT | UI_STYLE_HIDDEN | UI_STYLE_DISABLED, "Cancel"},
};
// The text field reaches from 7 to 65 units down, so the progress bar (30 to 44) and the button
// (from 52) lie over it once shown, and a text beside them has to stay short. The button starts
// both hidden and disabled, and both must be undone before it can be used.
const UiDialogTemplate s_dialog105 = {105, 233, 72, UI_DLG_NOCLOSE, 0, "", s_acontrol105, sizeof(s_acontrol105) / sizeof(s_acontrol105[0])};

// Menu 151; its texts are replaced at start.
const UiMenuItemTemplate s_amenuitem151[] = {
    {0, UI_MENU_POPUP, 0, "batch"},
    {1, UI_MENU_ITEM, 8000, "start"},
    {1, UI_MENU_ITEM, 8001, "stop"},
    {0, UI_MENU_POPUP, 0, "settings"},
    {1, UI_MENU_ITEM, 8002, "batch..."},
    {1, UI_MENU_SEPARATOR, 0, ""},
    {1, UI_MENU_ITEM, 8003, "scanners..."},
    {1, UI_MENU_SEPARATOR, 0, ""},
    {1, UI_MENU_POPUP, 0, "display mode"},
    {2, UI_MENU_ITEM, 8004, "no image"},
    {2, UI_MENU_ITEM, 8005, "one image"},
    {2, UI_MENU_ITEM, 8006, "two images"},
    {2, UI_MENU_ITEM, 8007, "four images"},
    {2, UI_MENU_ITEM, 8008, "eight images"},
    {0, UI_MENU_ITEM, 8009, "about..."},
};
// The first number of an entry is its depth, and an entry belongs to the nearest popup above it
// that is one level up. So "no image" (2) sits in "display mode" (1), which sits in "settings"
// (0). Moving a line can therefore move it to another menu.
const UiMenuTemplate s_menu151 = {151, s_amenuitem151, sizeof(s_amenuitem151) / sizeof(s_amenuitem151[0])};

// Toolbars 900 and 902: 24 x 24 buttons, 0 for a separator.
const uint32_t s_au32Buttons900[] = {200, 201, 0, 202, 203, 0, 204, 206, 205, 207, 208};
// The position in the array is the position on the bar, so 206 stands before 205 on purpose of the
// list, not by number. The count of 11 includes the two separators.
const UiToolBarTemplate s_toolbar900 = {900, 24, 24, s_au32Buttons900, sizeof(s_au32Buttons900) / sizeof(s_au32Buttons900[0])};
const uint32_t s_au32Buttons902[] = {209};
// The count is written by hand here, so a second button in the array needs it raised.
const UiToolBarTemplate s_toolbar902 = {902, 24, 24, s_au32Buttons902, 1};

// Guards the two values below, which belong together and are changed and read as a pair.
std::mutex s_mutexModule;
std::string s_strModule;
// Tells a null module name from an empty one, which the string alone cannot do.
bool s_blModule = false;
} // namespace

// A new template has no effect until it is added here as well. The tables are constants that live
// as long as the program, so their addresses stay valid after this call.
void RegisterVellumTemplates()
{
    UiTemplateAdd(&s_dialog100);
    UiTemplateAdd(&s_dialog101);
    UiTemplateAdd(&s_dialog102);
    UiTemplateAdd(&s_dialog103);
    UiTemplateAdd(&s_dialog105);
    UiTemplateAdd(&s_dialog104);
    UiTemplateAdd(&s_menu151);
    UiTemplateAdd(&s_toolbar900);
    UiTemplateAdd(&s_toolbar902);
}

// Null goes back to the default, in which the resource is opened with a null module name. The name
// is copied, so the caller may release its own string afterwards.
void SetVellumPictureModule(const char *a_szModule)
{
    std::lock_guard<std::mutex> lock(s_mutexModule);
    s_blModule = a_szModule != nullptr;
    s_strModule = a_szModule ? a_szModule : "";
}

// Returns true when the picture was found, had data and could be decoded. Otherwise a_pszFailure,
// which may be null, receives a constant text that must not be freed; on success it receives null.
bool LoadVellumPicture(const char *a_szName, UiImage *a_puiimage, const char **a_pszFailure)
{
    std::string strModule;
    bool blModule = false;
    {
        // Both values are copied under the lock, and the lock is released before the resource is
        // opened, so a slow load does not hold up a change of module.
        std::lock_guard<std::mutex> lock(s_mutexModule);
        strModule = s_strModule;
        blModule = s_blModule;
    }
    const char *szFailure = nullptr;
    COsResource osresource;
    // Each test runs only if the one before it passed, so the text names the first step that
    // failed.
    if (osresource.Open(blModule ? strModule.c_str() : nullptr, a_szName, OS_RESOURCETYPE_RCDATA) != OS_STS_SUCCESS)
    {
        szFailure = "   graphic not found...";
    }
    else if (osresource.GetSize() == 0 || !osresource.GetData())
    {
        szFailure = "   could not get size, or it is zero bytes...";
    }
    else if (!a_puiimage->LoadFromData(osresource.GetData(), osresource.GetSize()))
    {
        szFailure = "   could not read the stream...";
    }
    // The image is decoded from the resource's own data, so closing has to wait until then. This
    // line is reached after a failed open too.
    osresource.Close();
    if (a_pszFailure)
    {
        *a_pszFailure = szFailure;
    }
    return szFailure == nullptr;
}
