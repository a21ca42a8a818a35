#include "ui_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QResizeEvent>
#include <QTimerEvent>
#include <atomic>
#include <map>
#include <mutex>

#include "ui_msgbox.h"
#include "ui_private.h"

namespace
{
class UiDialogWidget;

// Windows that exist, by handle, so that a message posted from another thread
// never reaches a window that is being destroyed.
std::mutex s_mutexWindows;
std::map<uint64_t, UiDialogWidget *> s_mapWindows;
uint64_t s_u64NextHandle = 1;
} // namespace

struct CDialog::Impl
{
    CDialog *pdialog;
    uint32_t u32TemplateId;
    CDialog *pdialogParent;
    UiDialogWidget *pwidget = nullptr;
    QEventLoop *peventloop = nullptr;
    std::atomic<uint64_t> u64Handle{0};
    bool blEnded = false;
    bool blShown = false;
    int iResult = 0;
    bool blRightToLeft = false;
    std::string strTitle;
    std::map<int, QPointer<QWidget>> mapControls;
    std::map<UINT_PTR, int> mapTimers; // timer id -> Qt timer id

    void Dispatch(MSG *a_pmsg);
};

namespace
{
class UiDialogWidget : public QDialog
{
public:
    UiDialogWidget(CDialog::Impl *a_pimpl, QWidget *a_pwidgetParent) : QDialog(a_pwidgetParent), m_pimpl(a_pimpl) {}

    bool event(QEvent *a_pevent) override
    {
        UiAcquireEvents();
        if (a_pevent->type() == UiMessageEvent::Type())
        {
            const UiMessageEvent *p = static_cast<UiMessageEvent *>(a_pevent);
            MSG msg = {m_pimpl->pdialog, p->m_u32Message, p->m_wParam, p->m_lParam};
            m_pimpl->Dispatch(&msg);
            return true;
        }
        return QDialog::event(a_pevent);
    }

    void timerEvent(QTimerEvent *a_pevent) override
    {
        for (const auto &[uId, iQtId] : m_pimpl->mapTimers)
        {
            if (iQtId == a_pevent->timerId())
            {
                MSG msg = {m_pimpl->pdialog, WM_TIMER, (WPARAM)uId, 0};
                m_pimpl->Dispatch(&msg);
                return;
            }
        }
    }

    void resizeEvent(QResizeEvent *a_pevent) override
    {
        QDialog::resizeEvent(a_pevent);
        m_pimpl->pdialog->OnSize(SizeType(), width(), height());
    }

    uint32_t SizeType() const { return isMinimized() ? SIZE_MINIMIZED : isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED; }

    // Enter, Escape and the close box arrive as the standard commands.
    void accept() override { m_pimpl->pdialog->OnCommand(IDOK); }
    void reject() override { m_pimpl->pdialog->OnCommand(IDCANCEL); }
    void closeEvent(QCloseEvent *a_pevent) override
    {
        a_pevent->ignore();
        m_pimpl->pdialog->OnCommand(IDCANCEL);
    }

private:
    CDialog::Impl *m_pimpl;
};
} // namespace

void CDialog::Impl::Dispatch(MSG *a_pmsg)
{
    // A message box runs a loop of its own that does not pre-translate.
    if (!MessageBoxIsOpen() && pdialog->PreTranslateMessage(a_pmsg))
    {
        return;
    }
    switch (a_pmsg->message)
    {
    case WM_TIMER:
        pdialog->OnTimer((UINT_PTR)a_pmsg->wParam);
        break;
    case WM_COMMAND:
        pdialog->OnCommand(LOWORD(a_pmsg->wParam));
        break;
    default:
        pdialog->WindowProc(a_pmsg->message, a_pmsg->wParam, a_pmsg->lParam);
        break;
    }
}

CDialog::CDialog(uint32_t a_u32TemplateId, CDialog *a_pParent) : m_pimpl(new Impl())
{
    m_pimpl->pdialog = this;
    m_pimpl->u32TemplateId = a_u32TemplateId;
    m_pimpl->pdialogParent = a_pParent;
}

CDialog::~CDialog()
{
    delete m_pimpl;
}

INT_PTR CDialog::DoModal()
{
    if (m_pimpl->pwidget || !qobject_cast<QApplication *>(QCoreApplication::instance()) || !UiOnGuiThread())
    {
        return -1;
    }
    QWidget *pwidgetParent = m_pimpl->pdialogParent ? m_pimpl->pdialogParent->GetWidget() : nullptr;
    UiDialogWidget *pwidget = new UiDialogWidget(m_pimpl, pwidgetParent);
    pwidget->setWindowModality(Qt::ApplicationModal);
    pwidget->setLayoutDirection(m_pimpl->blRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    pwidget->setWindowTitle(QString::fromStdString(m_pimpl->strTitle));
    m_pimpl->blEnded = false;
    m_pimpl->blShown = false;
    m_pimpl->iResult = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutexWindows);
        const uint64_t u64Handle = s_u64NextHandle++;
        s_mapWindows[u64Handle] = pwidget;
        m_pimpl->pwidget = pwidget;
        m_pimpl->u64Handle = u64Handle;
    }

    OnInitDialog();
    if (!m_pimpl->blEnded)
    {
        if (!m_pimpl->blShown)
        {
            pwidget->show();
        }
        QEventLoop eventloop;
        m_pimpl->peventloop = &eventloop;
        eventloop.exec(QEventLoop::DialogExec);
        m_pimpl->peventloop = nullptr;
    }
    OnDestroy();

    for (const auto &[uId, iQtId] : m_pimpl->mapTimers)
    {
        pwidget->killTimer(iQtId);
    }
    m_pimpl->mapTimers.clear();
    {
        std::lock_guard<std::mutex> lock(s_mutexWindows);
        s_mapWindows.erase(m_pimpl->u64Handle);
        m_pimpl->u64Handle = 0;
        m_pimpl->pwidget = nullptr;
    }
    // Messages still queued for the window go with it.
    UiAcquireEvents();
    delete pwidget;
    m_pimpl->mapControls.clear();
    return m_pimpl->iResult;
}

void CDialog::EndDialog(int a_iResult)
{
    m_pimpl->iResult = a_iResult;
    m_pimpl->blEnded = true;
    if (m_pimpl->peventloop)
    {
        m_pimpl->peventloop->exit(0);
    }
}

BOOL CDialog::OnInitDialog()
{
    return TRUE;
}

void CDialog::OnDestroy()
{
}

BOOL CDialog::PreTranslateMessage(MSG *)
{
    return FALSE;
}

void CDialog::OnTimer(UINT_PTR)
{
}

BOOL CDialog::OnCommand(uint32_t a_u32Id)
{
    if (a_u32Id == IDOK)
    {
        OnOK();
        return TRUE;
    }
    if (a_u32Id == IDCANCEL)
    {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnSize(uint32_t, int, int)
{
}

LRESULT CDialog::WindowProc(uint32_t, WPARAM, LPARAM)
{
    return 0;
}

UINT_PTR CDialog::SetTimer(UINT_PTR a_uIdEvent, uint32_t a_u32Elapse)
{
    if (!m_pimpl->pwidget)
    {
        return 0;
    }
    auto it = m_pimpl->mapTimers.find(a_uIdEvent);
    if (it != m_pimpl->mapTimers.end())
    {
        m_pimpl->pwidget->killTimer(it->second);
        m_pimpl->mapTimers.erase(it);
    }
    const int iQtId = m_pimpl->pwidget->startTimer((int)std::min<uint32_t>(a_u32Elapse, 0x7FFFFFFF));
    if (iQtId == 0)
    {
        return 0;
    }
    m_pimpl->mapTimers[a_uIdEvent] = iQtId;
    return a_uIdEvent ? a_uIdEvent : 1;
}

BOOL CDialog::KillTimer(UINT_PTR a_uIdEvent)
{
    auto it = m_pimpl->mapTimers.find(a_uIdEvent);
    if (!m_pimpl->pwidget || it == m_pimpl->mapTimers.end())
    {
        return FALSE;
    }
    m_pimpl->pwidget->killTimer(it->second);
    m_pimpl->mapTimers.erase(it);
    return TRUE;
}

BOOL CDialog::PostMessage(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    const uint64_t u64Handle = m_pimpl->u64Handle.load();
    std::lock_guard<std::mutex> lock(s_mutexWindows);
    auto it = s_mapWindows.find(u64Handle);
    if (u64Handle == 0 || it == s_mapWindows.end())
    {
        return FALSE;
    }
    QEvent *pevent = new UiMessageEvent(a_u32Message, a_wParam, a_lParam);
    UiPublishEvents();
    QCoreApplication::postEvent(it->second, pevent);
    return TRUE;
}

BOOL CDialog::ShowWindow(int a_iCmdShow)
{
    QWidget *pwidget = m_pimpl->pwidget;
    if (!pwidget)
    {
        return FALSE;
    }
    const BOOL blWasVisible = pwidget->isVisible() ? TRUE : FALSE;
    m_pimpl->blShown = true;
    switch (a_iCmdShow)
    {
    case SW_HIDE:
        pwidget->hide();
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        pwidget->showMinimized();
        break;
    case SW_SHOWMAXIMIZED:
        pwidget->showMaximized();
        break;
    default:
        pwidget->showNormal();
        break;
    }
    return blWasVisible;
}

BOOL CDialog::IsWindowVisible() const
{
    return m_pimpl->pwidget && m_pimpl->pwidget->isVisible() ? TRUE : FALSE;
}

BOOL CDialog::IsIconic() const
{
    return m_pimpl->pwidget && m_pimpl->pwidget->isMinimized() ? TRUE : FALSE;
}

void CDialog::SetForegroundWindow()
{
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->raise();
        m_pimpl->pwidget->activateWindow();
    }
}

void CDialog::SetWindowText(const char *a_szText)
{
    m_pimpl->strTitle = a_szText ? a_szText : "";
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->setWindowTitle(QString::fromStdString(m_pimpl->strTitle));
    }
}

std::string CDialog::GetWindowText() const
{
    return m_pimpl->strTitle;
}

BOOL CDialog::SetDlgItemText(int a_iId, const char *a_szText)
{
    QWidget *pwidget = GetDlgItem(a_iId);
    if (!pwidget)
    {
        return FALSE;
    }
    const QString str = QString::fromUtf8(a_szText ? a_szText : "");
    if (QLabel *p = qobject_cast<QLabel *>(pwidget))
    {
        p->setText(str);
    }
    else if (QAbstractButton *p = qobject_cast<QAbstractButton *>(pwidget))
    {
        p->setText(str);
    }
    else if (QLineEdit *p = qobject_cast<QLineEdit *>(pwidget))
    {
        p->setText(str);
    }
    else if (QGroupBox *p = qobject_cast<QGroupBox *>(pwidget))
    {
        p->setTitle(str);
    }
    else
    {
        pwidget->setWindowTitle(str);
    }
    return TRUE;
}

std::string CDialog::GetDlgItemText(int a_iId) const
{
    QWidget *pwidget = GetDlgItem(a_iId);
    QString str;
    if (!pwidget)
    {
        return std::string();
    }
    if (QLabel *p = qobject_cast<QLabel *>(pwidget))
    {
        str = p->text();
    }
    else if (QAbstractButton *p = qobject_cast<QAbstractButton *>(pwidget))
    {
        str = p->text();
    }
    else if (QLineEdit *p = qobject_cast<QLineEdit *>(pwidget))
    {
        str = p->text();
    }
    else if (QGroupBox *p = qobject_cast<QGroupBox *>(pwidget))
    {
        str = p->title();
    }
    else
    {
        str = pwidget->windowTitle();
    }
    return str.toStdString();
}

void CDialog::AddControl(int a_iId, QWidget *a_pwidget)
{
    m_pimpl->mapControls[a_iId] = a_pwidget;
}

QWidget *CDialog::GetDlgItem(int a_iId) const
{
    auto it = m_pimpl->mapControls.find(a_iId);
    return it == m_pimpl->mapControls.end() ? nullptr : it->second.data();
}

void CDialog::SetRightToLeft(bool a_blRightToLeft)
{
    m_pimpl->blRightToLeft = a_blRightToLeft;
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->setLayoutDirection(a_blRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    }
}

bool CDialog::IsRightToLeft() const
{
    return m_pimpl->blRightToLeft;
}

QWidget *CDialog::GetWidget() const
{
    return m_pimpl->pwidget;
}

uint32_t CDialog::TemplateId() const
{
    return m_pimpl->u32TemplateId;
}

bool CDialog::IsRunning() const
{
    return m_pimpl->pwidget != nullptr;
}
