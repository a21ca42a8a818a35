// A dialog as the Windows dialog framework gives it: its window exists only
// during DoModal, between OnInitDialog and OnDestroy. Timers by id, posted
// messages and commands all reach it as Qt events on the thread that runs it,
// pass its PreTranslateMessage first (except while a message box of this
// layer is open, whose loop is not the dialog's), and are then dispatched to
// OnTimer, OnCommand or WindowProc.
#pragma once

#include <cstdint>
#include <string>

#include "ui_defs.h"

class QWidget;

class CDialog
{
public:
    explicit CDialog(uint32_t a_u32TemplateId = 0, CDialog *a_pParent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog &) = delete;
    CDialog &operator=(const CDialog &) = delete;

    // Creates the window, calls OnInitDialog, runs the modal loop until
    // EndDialog, calls OnDestroy and destroys the window; answers EndDialog's
    // value, or -1 when the window could not be made (no Qt application, or
    // already running).
    INT_PTR DoModal();
    // Ends the modal loop with that answer; also from inside OnInitDialog,
    // when the loop is then never entered.
    void EndDialog(int a_iResult);

    virtual BOOL OnInitDialog();
    virtual void OnDestroy();
    // TRUE: the message is consumed and goes no further.
    virtual BOOL PreTranslateMessage(MSG *a_pmsg);
    virtual void OnTimer(UINT_PTR a_uIdEvent);
    // Commands: the standard ones go to OnOK and OnCancel; TRUE when handled.
    virtual BOOL OnCommand(uint32_t a_u32Id);
    virtual void OnOK();
    virtual void OnCancel();
    // The window's size changed (SIZE_RESTORED, SIZE_MINIMIZED, SIZE_MAXIMIZED;
    // the client size), also through ShowWindow.
    virtual void OnSize(uint32_t a_u32Type, int a_iCx, int a_iCy);
    // Any other posted message.
    virtual LRESULT WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam);

    // Timers by id: setting an id again restarts it; 0 when there is no window.
    UINT_PTR SetTimer(UINT_PTR a_uIdEvent, uint32_t a_u32Elapse);
    BOOL KillTimer(UINT_PTR a_uIdEvent);

    // Queues a message for the window; safe from any thread; FALSE when the
    // window does not exist (never made, or already destroyed).
    BOOL PostMessage(uint32_t a_u32Message, WPARAM a_wParam = 0, LPARAM a_lParam = 0);

    // Window states; answers whether the window was visible before.
    BOOL ShowWindow(int a_iCmdShow);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    void SetForegroundWindow();

    // Texts. Window texts set before the window exists are kept for it.
    void SetWindowText(const char *a_szText);
    std::string GetWindowText() const;
    // A control added with AddControl: label, button, line edit or group box.
    BOOL SetDlgItemText(int a_iId, const char *a_szText);
    std::string GetDlgItemText(int a_iId) const;
    void AddControl(int a_iId, QWidget *a_pwidget);
    QWidget *GetDlgItem(int a_iId) const;

    // Right-to-left layout, taken by the window when it is made (and at once
    // when it exists).
    void SetRightToLeft(bool a_blRightToLeft);
    bool IsRightToLeft() const;

    // The window while it exists, for laying out controls; else null.
    QWidget *GetWidget() const;
    uint32_t TemplateId() const;
    // True between the window's creation and its destruction.
    bool IsRunning() const;

    struct Impl;

private:
    Impl *m_pimpl;
};
