#include "pleasewaitdlg.h"

#include <QCoreApplication>
#include <QCursor>
#include <QWindow>
#include <QWidget>

#include "langmsg.h"
#include "os_coslog.h"

namespace
{
// The system command that closes a window.
const WPARAM s_wparamClose = 0xF060;
} // namespace

CPleaseWaitDialog::CPleaseWaitDialog(bool a_bRightToLeft, CDialog *a_pOwner, const char *a_szCaption, const char *a_szText)
    : CDialog(105, a_pOwner), m_strText(a_szText ? a_szText : ""), m_strCaption(a_szCaption ? a_szCaption : ""), m_pOwner(a_pOwner)
{
    SetRightToLeft(a_bRightToLeft);
    Create();
}

CPleaseWaitDialog::~CPleaseWaitDialog()
{
    DestroyWindow();
}

BOOL CPleaseWaitDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Made hidden: it shows only through Show.
    ShowWindow(SW_HIDE);
    SetWindowText(m_strCaption.c_str());
    SetDlgItemText(600, m_strText.c_str());
    SetLanguageDlgItemText(this, IDCANCEL, 1701, nullptr);
    QWidget *pwidget = GetWidget();
    // The slow work runs on this thread: the wait cursor stays over the window.
    pwidget->setCursor(QCursor(Qt::WaitCursor));
    QWidget *pwidgetOwner = m_pOwner ? m_pOwner->GetWidget() : nullptr;
    if (pwidgetOwner)
    {
        const QRect rectOwner = pwidgetOwner->frameGeometry();
        pwidget->move(rectOwner.center() - QPoint(pwidget->width() / 2, pwidget->height() / 2));
    }
    pwidget->update();
    UpdateWindow();
    return TRUE;
}

bool CPleaseWaitDialog::Show(int a_iCmdShow)
{
    SetDialogFonts(this);
    const bool blWasVisible = ShowWindow(a_iCmdShow) != FALSE;
    SetDlgItemText(600, m_strText.c_str());
    if (a_iCmdShow != SW_HIDE)
    {
        // Painted now: the slow work gives the event loop no chance. The
        // window system maps the window a little later; it is waited for, a
        // second at most.
        QWidget *pwidget = GetWidget();
        for (int i = 0; i < 20 && pwidget->windowHandle() && !pwidget->windowHandle()->isExposed(); i++)
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        UiProcessEvents();
        UpdateWindow();
    }
    return blWasVisible;
}

BOOL CPleaseWaitDialog::OnCommand(uint32_t a_u32Id)
{
    // Escape, Alt+F4 and the hidden Cancel button leave the dialog open,
    // unless the close is taken as the main window's.
    if (a_u32Id == IDCANCEL)
    {
        if (m_fnCloseWhileWaiting && m_fnCloseWhileWaiting())
        {
            return TRUE;
        }
        EnableDlgItem(IDCANCEL, false);
        return TRUE;
    }
    if (a_u32Id == IDOK)
    {
        return TRUE;
    }
    return CDialog::OnCommand(a_u32Id);
}

LRESULT CPleaseWaitDialog::WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    if (a_u32Message == WM_SYSCOMMAND && (a_wParam & 0xFFF0) == s_wparamClose)
    {
        if (m_fnCloseWhileWaiting)
        {
            m_fnCloseWhileWaiting();
        }
        return 0;
    }
    return CDialog::WindowProc(a_u32Message, a_wParam, a_lParam);
}
