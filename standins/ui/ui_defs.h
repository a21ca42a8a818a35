// The few Windows types, message numbers, show states and message-box codes
// that the application's windows speak. Values are those of Windows, so that
// numbers logged or compared by the application mean what they mean there.
#pragma once

#include <cstdint>

typedef int BOOL;
typedef uint64_t WPARAM;
typedef int64_t LPARAM;
typedef int64_t LRESULT;
typedef int64_t INT_PTR;
typedef uintptr_t UINT_PTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

class CDialog;

// One message as a window or a thread receives it. pWnd is null for a thread
// message.
struct MSG
{
    CDialog *pWnd;
    uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
};

// Messages.
enum : uint32_t
{
    WM_COMMAND = 0x0111,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_USER = 0x0400,
    WM_APP = 0x8000
};

// System commands (WM_SYSCOMMAND's wParam, low four bits masked off).
enum : uint32_t
{
    SC_SIZE = 0xF000,
    SC_MOVE = 0xF010,
    SC_MINIMIZE = 0xF020,
    SC_MAXIMIZE = 0xF030,
    SC_CLOSE = 0xF060,
    SC_RESTORE = 0xF120,
    SC_DEFAULT = 0xF160
};

// Dialog answers and the commands of the standard buttons.
enum : int
{
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
    IDTRYAGAIN = 10,
    IDCONTINUE = 11
};

// Message-box types: buttons (low 4 bits), icon, default button, reading order.
enum : uint32_t
{
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_ABORTRETRYIGNORE = 0x2,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_RETRYCANCEL = 0x5,
    MB_CANCELTRYCONTINUE = 0x6,
    MB_TYPEMASK = 0xF,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONMASK = 0xF0,
    MB_DEFBUTTON1 = 0x000,
    MB_DEFBUTTON2 = 0x100,
    MB_DEFBUTTON3 = 0x200,
    MB_DEFBUTTON4 = 0x300,
    MB_DEFMASK = 0xF00,
    MB_RIGHT = 0x80000,
    MB_RTLREADING = 0x100000
};

// Window show states.
enum : int
{
    SW_HIDE = 0,
    SW_SHOWNORMAL = 1,
    SW_SHOWMINIMIZED = 2,
    SW_SHOWMAXIMIZED = 3,
    SW_SHOW = 5,
    SW_MINIMIZE = 6,
    SW_RESTORE = 9
};

// Kinds of a size change.
enum : uint32_t
{
    SIZE_RESTORED = 0,
    SIZE_MINIMIZED = 1,
    SIZE_MAXIMIZED = 2
};

inline uint32_t LOWORD(uint64_t a_u64) { return (uint32_t)(a_u64 & 0xFFFF); }
inline uint32_t HIWORD(uint64_t a_u64) { return (uint32_t)((a_u64 >> 16) & 0xFFFF); }
