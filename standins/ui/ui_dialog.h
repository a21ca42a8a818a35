// A dialog as the Windows dialog framework gives it: its window exists only
// during DoModal (or from Create to DestroyWindow for a modeless one), between
// OnInitDialog and OnDestroy. A dialog whose template id names a registered
// template (ui_window.h) gets its controls, size, caption and menu from it. Timers by id, posted
// messages and commands all reach it as Qt events on the thread that runs it,
// pass its PreTranslateMessage first (except while a message box of this
// layer is open, whose loop is not the dialog's), and are then dispatched to
// OnTimer, OnCommand or WindowProc.
#pragma once

#include <cstdint>
#include <string>

#include "ui_defs.h"
#include "ui_window.h"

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
    // A modeless dialog: made, initialised and shown; it stays until
    // DestroyWindow (or EndDialog, which destroys it), or until its owner's
    // window goes, which destroys it first. FALSE when it cannot be made or
    // already exists. Shown while its owner is a modal dialog whose window
    // has not shown yet (from the owner's OnInitDialog), it is modal for that
    // owner alone: the modal dialogs running below do not block its input
    // (Qt counts the owner as modal only once it shows).
    BOOL Create();
    void DestroyWindow();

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
    // A control's notification (EN_CHANGE, EN_UPDATE, CBN_SELCHANGE, NM_CLICK
    // with the link's address as a_strArgument); TRUE when handled. Button
    // clicks arrive as OnCommand.
    virtual BOOL OnNotify(int a_iId, uint32_t a_u32Code, const std::string &a_strArgument);
    // The session ends (the session manager's request, SIGTERM, SIGINT or SIGHUP): the
    // main window's last chance to put its work away before the program ends.
    // A window that puts it away with its loop running says so with
    // SetEndPending and ends itself once done; any other is ended at once.
    virtual void OnEndSession(bool a_blEnding);
    // The window has work to finish before it goes and ends itself (EndDialog)
    // once it is done, its loop running meanwhile: the end of the session
    // leaves it to do so instead of ending it at once.
    void SetEndPending(bool a_blPending);
    bool IsEndPending() const;
    // The end of the session came for this window (noted before the dialogs
    // above it are ended, which may hold its OnEndSession): milliseconds
    // since, or -1. Work that waits with the loop running under such a dialog
    // can give its wait up.
    void NoteSessionEnd();
    int64_t SessionEndSinceMs() const;
    // Any other posted message. WM_SYSCOMMAND reaching this base carries out
    // the command (SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE; SC_DEFAULT restores
    // a minimised or maximised window and maximises another; SC_MOVE moves
    // the window to lParam's x (low word) and y (high word), SC_SIZE gives it
    // that width and height, both showing it restored first, as a window the
    // user moves or sizes is on the screen; SC_CLOSE is the close box) and
    // then calls OnSysCommand.
    virtual LRESULT WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam);
    // A system command after it was carried out: sent as WM_SYSCOMMAND, or
    // done by the user through the window manager (minimising, maximising,
    // restoring, moving and sizing the window arrive as SC_MINIMIZE,
    // SC_MAXIMIZE, SC_RESTORE, SC_MOVE and SC_SIZE).
    virtual void OnSysCommand(uint32_t a_u32Command);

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
    // Input to the whole window on or off.
    void EnableWindow(bool a_blEnable);
    void SetForegroundWindow();

    // Texts. Window texts set before the window exists are kept for it.
    void SetWindowText(const char *a_szText);
    std::string GetWindowText() const;
    // A control added with AddControl: label, button, line edit or group box.
    BOOL SetDlgItemText(int a_iId, const char *a_szText);
    std::string GetDlgItemText(int a_iId) const;
    void AddControl(int a_iId, QWidget *a_pwidget);
    QWidget *GetDlgItem(int a_iId) const;

    // Controls by id, in logical client coordinates (pixels).
    BOOL GetClientRect(RECT *a_prect) const;
    BOOL GetDlgItemRect(int a_iId, RECT *a_prect) const;
    BOOL MoveDlgItem(int a_iId, const RECT &a_rect);
    BOOL ShowDlgItem(int a_iId, bool a_blShow);
    BOOL EnableDlgItem(int a_iId, bool a_blEnable);
    bool IsDlgItemVisible(int a_iId) const;
    bool IsDlgItemEnabled(int a_iId) const;
    // Check boxes and radio buttons: 1 checked, 0 not.
    BOOL CheckDlgButton(int a_iId, int a_iCheck);
    int IsDlgButtonChecked(int a_iId) const;
    // Drop-down lists and list views (rows of tab-separated columns).
    int AddItemString(int a_iId, const char *a_szText);
    BOOL ResetItems(int a_iId);
    int GetItemCount(int a_iId) const;
    std::string GetItemString(int a_iId, int a_iIndex) const;
    int GetCurSel(int a_iId) const;
    BOOL SetCurSel(int a_iId, int a_iIndex);
    // The picture of an icon control, and the window's icon.
    BOOL SetDlgItemImage(int a_iId, const UiImage &a_uiimage);
    void SetIcon(const UiImage &a_uiimage);
    // The whole window's size in pixels (menu bar included); setting it keeps
    // the position.
    BOOL GetWindowSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy) const;
    BOOL SetWindowSize(int32_t a_i32Cx, int32_t a_i32Cy);
    // The template's menu, while the window exists; else null.
    UiMenu *GetMenu();
    // The base units the window was laid out with.
    UiBaseUnits GetBaseUnits() const;
    // Sends a command to the window at once, as a click does.
    void SendCommand(uint32_t a_u32Id);
    // Repaints what is marked for painting now.
    void UpdateWindow();
    // The layout as JSON: each control's id, rectangle, visibility, state and
    // text, the child windows and the toolbars (VELLUM_LAYOUT_DUMP writes it).
    std::string LayoutJson() const;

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
    Impl *GetImpl() const { return m_pimpl; }

private:
    Impl *m_pimpl;
};

// Every modal dialog running above a_pdialogMain ends as if cancelled, so that
// a_pdialogMain's own end is not held by a loop nested in it; true when one
// was running (its caller has not gone on yet).
bool UiEndModalDialogsAbove(CDialog *a_pdialogMain);
