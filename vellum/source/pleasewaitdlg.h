// The wait dialog (dialog 105): a modeless window that asks the operator to
// wait while something slow runs on the user-interface thread, such as the
// opening of a scanner's data source. The operator cannot close it; it goes
// when its owner hides or destroys it. Only while the scanner does not answer
// the request it waits for may its close be taken as the main window's
// (SetCloseWhileWaiting).
#pragma once

#include <functional>
#include <string>

#include "ui_dialog.h"

class CPleaseWaitDialog : public CDialog
{
public:
    // Made at once, hidden, centred over its owner and painted, so that it is
    // ready before the slow work starts.
    CPleaseWaitDialog(bool a_bRightToLeft, CDialog *a_pOwner, const char *a_szCaption, const char *a_szText);
    ~CPleaseWaitDialog() override;

    // 5 shows, 0 hides; answers whether the window was visible before. The
    // message is set again each time.
    bool Show(int a_iCmdShow);
    // Asked on Escape, Alt+F4 and the close box: true when the close was
    // taken (the program ends); otherwise the dialog stays.
    void SetCloseWhileWaiting(std::function<bool()> a_fnClose) { m_fnCloseWhileWaiting = std::move(a_fnClose); }

    BOOL OnInitDialog() override;
    BOOL OnCommand(uint32_t a_u32Id) override;
    LRESULT WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam) override;

private:
    std::string m_strText;
    std::string m_strCaption;
    CDialog *m_pOwner;
    std::function<bool()> m_fnCloseWhileWaiting;
};
