// Message boxes with the Windows box types and answers over QMessageBox.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ui_defs.h"

// Shows a modal box and answers the button pressed (IDOK ...). Closing the box
// answers IDCANCEL when it has a Cancel button, else its only or first button.
// While it is open, messages of the dialogs reach OnTimer and the other
// handlers but not PreTranslateMessage.
int MessageBox(CDialog *a_pdialogOwner, const char *a_szText, const char *a_szCaption, uint32_t a_u32Type);

// The answer of the box type's default button (low 4 bits: the buttons,
// bits 8 and 9: which is the default); a default beyond the last button is the
// first, an unknown button set answers IDCANCEL.
int MessageBoxDefaultAnswer(uint32_t a_u32Type);

// True while a box of this layer is open on the calling thread.
bool MessageBoxIsOpen();

// The end of the session (true): every open box closes as if its default
// button had been pressed, and every box asked for from then on answers its
// default button at once without being shown, as nobody is left to answer.
// False lets boxes be shown again. Called on the application's thread.
void MessageBoxEndAll(bool a_blEnding);

// A box to be answered without being shown, as a test or an unattended run
// needs; the hook answers 0 to let the box be shown after all. Null removes it.
struct MessageBoxRequest
{
    std::string strText;
    std::string strCaption;
    uint32_t u32Type;
    CDialog *pdialogOwner = nullptr; // the window that owns the box
};
void MessageBoxSetHook(std::function<int(const MessageBoxRequest &)> a_fnHook);
