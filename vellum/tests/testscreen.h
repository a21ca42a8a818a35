// An X server of a test's own (Xvfb on a free display) for a window that the
// test drives through the window system, as an operator's desktop does: a key
// pressed in a window that has the focus (xdotool, through the server's test
// extension), and the close a window manager sends for a window's close box
// and for Alt+F4 (WM_DELETE_WINDOW). Kept apart from the tests' sources,
// whose Qt names the X headers' macros would clash with.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

class TestScreen
{
public:
    TestScreen() = default;
    ~TestScreen();
    TestScreen(const TestScreen &) = delete;
    TestScreen &operator=(const TestScreen &) = delete;

    // Starts the server; false, with the reason, when it could not.
    bool Start(std::string *a_pstrError);
    // ":<n>", once started.
    const std::string &Display() const { return m_strDisplay; }
    // The window manager's close of the window (its close box, Alt+F4).
    bool CloseWindow(uint64_t a_u64Window) const;
    // The window takes the focus, and the key (xdotool's name) is pressed and
    // released.
    bool PressKey(uint64_t a_u64Window, const std::string &a_strKey) const;

private:
    pid_t m_pid = 0;
    std::string m_strDisplay;
};
