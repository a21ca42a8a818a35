// What the dialogs of the program are made of, as data and as objects, without
// any Qt type: dialog, menu and toolbar templates; dialog units; pictures and
// the painter that child windows paint with; menus, toolbars and child
// windows; pickers, web addresses and the wait cursor with their test hooks.
//
// Coordinates are logical client coordinates, left to right. A dialog laid out
// right to left mirrors every control and child window (x becomes the client
// width - x - width); what a child window paints is never mirrored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui_defs.h"

struct RECT
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// Control kinds of the templates.
enum UiControlKind : int32_t
{
    UI_STATIC = 1,     // text label
    UI_BUTTON = 2,     // push button; UI_STYLE_DEFAULT makes it the default one
    UI_EDIT = 3,       // one-line edit, or multi-line with UI_STYLE_MULTILINE
    UI_CHECKBOX = 4,
    UI_RADIO = 5,
    UI_GROUPBOX = 6,
    UI_COMBOBOX = 7,   // drop-down list
    UI_LISTVIEW = 8,   // rows of columns
    UI_LINK = 9,       // text with "<a href="...">...</a>" markup
    UI_ICON = 10,      // the window's icon (CDialog::SetIcon)
    UI_PROGRESS = 11
};

// Control styles.
enum : uint32_t
{
    UI_STYLE_HIDDEN = 0x0001,   // not visible when made
    UI_STYLE_DISABLED = 0x0002,
    UI_STYLE_SUNKEN = 0x0004,   // sunken edge
    UI_STYLE_NOPREFIX = 0x0008, // '&' is shown as it is
    UI_STYLE_DEFAULT = 0x0010,  // the default push button
    UI_STYLE_MULTILINE = 0x0020,
    UI_STYLE_READONLY = 0x0040,
    UI_STYLE_VSCROLL = 0x0080,
    UI_STYLE_PASSWORD = 0x0100,
    UI_STYLE_ELLIPSIS = 0x0200 // a text too long for the control is shown cut in the middle
};

// Dialog styles.
enum : uint32_t
{
    UI_DLG_RESIZABLE = 0x0001,
    UI_DLG_MINMAX = 0x0002,
    UI_DLG_NOCLOSE = 0x0004 // a caption without the close box
};

// Notification codes, delivered with OnNotify.
enum : uint32_t
{
    BN_CLICKED = 0,
    EN_CHANGE = 0x0300,
    EN_UPDATE = 0x0400, // the text changed and is about to be shown
    CBN_SELCHANGE = 1,
    NM_CLICK = 0xFFFFFFFEu
};

struct UiControlTemplate
{
    int32_t i32Id; // -1: no id
    int32_t i32Kind;
    int16_t x, y, cx, cy; // dialog units
    uint32_t u32Style;
    const char *szText;
};

struct UiDialogTemplate
{
    uint32_t u32Id;
    int16_t cx, cy; // client size in dialog units
    uint32_t u32Style;
    uint32_t u32MenuId; // 0: none
    const char *szCaption;
    const UiControlTemplate *pcontrols;
    size_t sizetControls;
};

// A menu as a flat list: each item has its depth (0 for the bar).
enum : int32_t
{
    UI_MENU_ITEM = 0,
    UI_MENU_POPUP = 1,
    UI_MENU_SEPARATOR = 2
};
struct UiMenuItemTemplate
{
    int32_t i32Depth;
    int32_t i32Kind;
    uint32_t u32Command;
    const char *szText;
};
struct UiMenuTemplate
{
    uint32_t u32Id;
    const UiMenuItemTemplate *pitems;
    size_t sizetItems;
};

// A toolbar: its buttons in order, 0 for a separator.
struct UiToolBarTemplate
{
    uint32_t u32Id;
    int32_t i32ButtonCx, i32ButtonCy;
    const uint32_t *pu32Buttons;
    size_t sizetButtons;
};

// Templates stay the caller's and must live as long as the program.
void UiTemplateAdd(const UiDialogTemplate *a_ptemplate);
void UiTemplateAdd(const UiMenuTemplate *a_ptemplate);
void UiTemplateAdd(const UiToolBarTemplate *a_ptemplate);
const UiDialogTemplate *UiFindDialogTemplate(uint32_t a_u32Id);
const UiMenuTemplate *UiFindMenuTemplate(uint32_t a_u32Id);
const UiToolBarTemplate *UiFindToolBarTemplate(uint32_t a_u32Id);

// Dialog units. The base units come from the dialog font the Windows way: the
// average width of "A".."Z" and "a".."z" (rounded) and the font's height.
struct UiBaseUnits
{
    int32_t i32Cx;
    int32_t i32Cy;
};
// The dialog font: family and size in points; the program's is DejaVu Sans 8.
void UiSetDialogFont(const char *a_szFamily, int32_t a_i32Points);
UiBaseUnits UiGetBaseUnits();
// MulDiv as Windows has it: (a * b) / c rounded half away from zero, with a
// 64-bit product; -1 when c is 0.
int32_t UiMulDiv(int32_t a_i32A, int32_t a_i32B, int32_t a_i32C);
// Dialog units to pixels, each edge mapped on its own.
RECT UiMapDialogRect(const RECT &a_rect, const UiBaseUnits &a_baseunits);

// A picture in memory, 32 bits a pixel.
class UiImage
{
public:
    UiImage();
    ~UiImage();
    UiImage(const UiImage &) = delete;
    UiImage &operator=(const UiImage &) = delete;

    // Decodes a PNG (or any format the image library knows); false when not.
    bool LoadFromData(const void *a_pvData, uint64_t a_u64Size);
    // Bottom-up rows of a_i32Stride bytes: 8 bits (grey) or 24 bits (blue,
    // green, red), as a device-independent bitmap holds them.
    bool FromBottomUp(const void *a_pvBits, int32_t a_i32Width, int32_t a_i32Height, int32_t a_i32Bits, int32_t a_i32Stride);
    // A smooth-scaled copy (area averaging when reducing); false when empty.
    bool ScaledFrom(const UiImage &a_uiimage, int32_t a_i32Width, int32_t a_i32Height);
    // The picture mirrored left to right.
    bool MirroredFrom(const UiImage &a_uiimage);
    bool IsNull() const;
    int32_t Width() const;
    int32_t Height() const;
    // 0xRRGGBB; 0 outside.
    uint32_t Pixel(int32_t a_i32X, int32_t a_i32Y) const;
    bool SavePng(const char *a_szPath) const;
    void Clear();

    struct Impl;
    Impl *GetImpl() const { return m_pimpl; }

private:
    Impl *m_pimpl;
};

// Drawing inside a child window's client area, never mirrored.
class UiPainter
{
public:
    virtual ~UiPainter() = default;
    virtual void FillRect(const RECT &a_rect, uint32_t a_u32Rgb) = 0;
    virtual void DrawImage(const UiImage &a_uiimage, int32_t a_i32X, int32_t a_i32Y) = 0;
    // Word-wrapped in the rectangle, centred on each line, from its top.
    virtual void DrawText(const char *a_szText, const RECT &a_rect, uint32_t a_u32Rgb) = 0;
};

class CDialog;

// A child window of a dialog that paints through a callback.
enum : uint32_t
{
    UI_CHILD_RAISED = 0x0001 // a 3-pixel raised frame around the client area
};
class UiChildWindow
{
public:
    typedef std::function<void(UiPainter &, const RECT &)> PaintFunction;
    UiChildWindow();
    ~UiChildWindow();
    UiChildWindow(const UiChildWindow &) = delete;
    UiChildWindow &operator=(const UiChildWindow &) = delete;

    // Made visible in the dialog's client area at the logical rectangle; the
    // background is a_u32Rgb. False when the dialog has no window.
    bool Create(CDialog *a_pdialog, const RECT &a_rect, uint32_t a_u32Style, uint32_t a_u32Rgb, PaintFunction a_fnPaint);
    void Destroy();
    bool IsCreated() const;
    // The client area (inside the frame), from 0, 0.
    RECT GetClientRect() const;
    // The logical rectangle in the dialog.
    RECT GetWindowRect() const;
    // Marks the window for painting; Update paints it now when marked.
    void Invalidate();
    void Update();
    // Paints the client area into a picture, as the screen shows it.
    bool Grab(UiImage *a_puiimage) const;

    struct Impl;

private:
    Impl *m_pimpl;
};

// A dialog's menu bar. Items are found by command, or by position in a popup.
class UiMenu
{
public:
    virtual ~UiMenu() = default;
    virtual int32_t GetItemCount() const = 0;
    virtual std::string GetItemText(int32_t a_i32Pos) const = 0;
    virtual bool IsPopup(int32_t a_i32Pos) const = 0;
    virtual uint32_t GetItemId(int32_t a_i32Pos) const = 0; // 0 for popups and separators
    virtual UiMenu *GetSubMenu(int32_t a_i32Pos) = 0;
    virtual bool SetItemText(uint32_t a_u32Item, bool a_blByPosition, const char *a_szText) = 0;
    // Searched in every popup below this menu.
    virtual bool EnableItem(uint32_t a_u32Command, bool a_blEnable) = 0;
    virtual bool IsItemEnabled(uint32_t a_u32Command) const = 0;
    virtual bool CheckRadioItem(uint32_t a_u32First, uint32_t a_u32Last, uint32_t a_u32Check) = 0;
    virtual bool IsItemChecked(uint32_t a_u32Command) const = 0;
    // A null picture removes the image; a_i32Tag is kept for GetItemImageTag.
    virtual bool SetItemImage(uint32_t a_u32Item, bool a_blByPosition, const UiImage *a_puiimage, int32_t a_i32Tag) = 0;
    virtual int32_t GetItemImageTag(uint32_t a_u32Item, bool a_blByPosition) const = 0;
    // Runs the item's command as a click would.
    virtual bool Trigger(uint32_t a_u32Command) = 0;
};

// A toolbar in a dialog's client area; its buttons send their commands.
class UiToolBar
{
public:
    UiToolBar();
    ~UiToolBar();
    UiToolBar(const UiToolBar &) = delete;
    UiToolBar &operator=(const UiToolBar &) = delete;

    // The buttons take the strip's pictures in order, one per button that is
    // not a separator; false without a dialog window or template, or when
    // the strip is too narrow for the buttons.
    bool Create(CDialog *a_pdialog, uint32_t a_u32TemplateId, const UiImage &a_uiimageStrip);
    void Destroy();
    bool IsCreated() const;
    // Tooltip texts, asked by command each time a tip is shown.
    void SetTooltipFunction(std::function<std::string(uint32_t)> a_fnTooltip);
    std::string GetTooltip(uint32_t a_u32Command) const;
    int32_t GetButtonCount() const;            // separators included
    uint32_t GetButtonId(int32_t a_i32Index) const; // 0 for a separator
    bool EnableButton(uint32_t a_u32Command, bool a_blEnable);
    bool IsButtonEnabled(uint32_t a_u32Command) const;
    // Width and height the buttons need.
    void GetSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy) const;
    RECT GetWindowRect() const;
    // Where a button is shown in the client area (mirrored when right to left).
    RECT GetButtonShownRect(uint32_t a_u32Command) const;
    void Move(const RECT &a_rect);
    bool Click(uint32_t a_u32Command);

    struct Impl;

private:
    Impl *m_pimpl;
};

// File and folder pickers; an empty answer is a cancel.
struct UiPickerRequest
{
    bool blFolder;
    bool blSave;
    std::string strTitle;
    std::string strFilter; // "Name (*.ext)"
    std::string strInitial;
};
std::string UiPickFile(CDialog *a_pdialogOwner, const UiPickerRequest &a_request);
// Answers the picker without showing it; null removes the hook.
void UiPickerSetHook(std::function<std::string(const UiPickerRequest &)> a_fnHook);

// Opens a web address in the user's browser: https only; false otherwise or
// when nothing could open it.
bool UiOpenUrl(const char *a_szUrl);
// Takes the address in place of the browser; null removes the hook.
void UiOpenUrlSetHook(std::function<bool(const std::string &)> a_fnHook);

// The wait cursor over every window of the program, nested.
void UiBeginWaitCursor();
void UiEndWaitCursor();
bool UiIsWaitCursor();

// Processes pending window events (painting included) once.
void UiProcessEvents();

// The screen the program's windows appear on: its available width and height.
void UiGetScreenSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy);

// Bytes of a picture (PNG) as JSON-escaped text, and JSON strings in general.
std::string UiJsonString(const std::string &a_str);
