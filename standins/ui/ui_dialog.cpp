/*
 * Emulates the Windows dialog interface on Qt widgets: a CDialog keeps its state in an Impl, and a
 * UiDialogWidget turns Qt events into messages or handler calls. DoModal and Create both pass
 * through MakeWindow, OnInitDialog and the showing; the end runs DestroyOwned, OnDestroy and
 * DestroyWidget in that order. Posted messages, timers and button clicks meet in Impl::Dispatch,
 * while control notifications, Enter, Escape and the close box call the handlers directly.
 * Rectangles stay left-to-right in vecplaced until Place turns them into real geometry.
 * PostMessage reaches a window from other threads through the locked window map; the rest belongs
 * to the GUI thread.
 */
#include "ui_dialog.h"

#include <chrono>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTimer>
#include <QTimerEvent>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "ui_msgbox.h"
#include "ui_private.h"

namespace
{
// Declared ahead because the map below and CDialog::Impl hold pointers to it, while its own
// methods need the complete Impl.
class UiDialogWidget;

// Windows that exist, by handle, so that a message posted from another thread
// never reaches a window that is being destroyed.
std::mutex s_mutexWindows;
std::map<uint64_t, UiDialogWidget *> s_mapWindows;
// Counts up and is not reused, so a deferred call that kept a handle can tell its window from a
// later one of the same dialog. It starts at 1 because handle 0 means that there is no window.
uint64_t s_u64NextHandle = 1;
} // namespace

// Lives as long as its CDialog, not as long as the window: the constructor makes it, the
// destructor deletes it, and one dialog can open a window several times in between. Title, reading
// direction and result therefore outlast a window.
struct CDialog::Impl
{
    CDialog *pdialog;
    uint32_t u32TemplateId;
    CDialog *pdialogParent;
    // Null while there is no window. DestroyWidget clears it before it deletes the widget, so
    // methods called during the deletion already see the window as gone.
    UiDialogWidget *pwidget = nullptr;
    // Points at the loop on DoModal's stack while that runs, otherwise null. EndDialog uses it to
    // tell a running modal dialog from the other cases.
    QEventLoop *peventloop = nullptr;
    // Atomic because PostMessage reads it from other threads before it takes the lock.
    std::atomic<uint64_t> u64Handle{0};
    // Set by EndDialog and tested after OnInitDialog, so a dialog that ends itself during
    // initialisation does not enter its loop.
    bool blEnded = false;
    bool blEndPending = false;
    bool blSessionEnd = false;
    std::chrono::steady_clock::time_point timepointSessionEnd;
    // Says that the show state was already chosen, even if the choice was to hide. DoModal and
    // Create then don't show the window themselves.
    bool blShown = false;
    int iResult = 0;
    bool blRightToLeft = false;
    std::string strTitle;
    // The QPointer turns null when Qt deletes the widget, so GetDlgItem can't hand out a dangling
    // pointer.
    std::map<int, QPointer<QWidget>> mapControls;
    std::map<UINT_PTR, int> mapTimers; // timer id -> Qt timer id
    bool blModeless = false;

    // What the client area holds, each with its logical rectangle.
    QWidget *pwidgetClient = nullptr;
    QMenuBar *pmenubar = nullptr;
    std::unique_ptr<UiMenu> pmenu;
    // Stand until MakeWindow reads the real units of the dialog font.
    UiBaseUnits baseunits = {7, 13};
    // Rectangles in here are always left-to-right, also in a right-to-left window. Adding or
    // removing an entry invalidates the pointers that Find returned.
    std::vector<UiPlaced> vecplaced;
    bool blDumpPending = false;

    void Dispatch(MSG *a_pmsg);
    void PlaceAll();
    void Place(const UiPlaced &a_placed);
    UiPlaced *Find(QWidget *a_pwidget);
    void LayOutFrame();
    void ScheduleDump();
    void CreateFromTemplate();
    void Notify(int a_iId, uint32_t a_u32Code, const std::string &a_str);
};

namespace
{
class UiDialogWidget : public QDialog
{
public:
    UiDialogWidget(CDialog::Impl *a_pimpl, QWidget *a_pwidgetParent) : QDialog(a_pwidgetParent), m_pimpl(a_pimpl) {}

    bool event(QEvent *a_pevent) override
    {
        // PostMessage calls UiPublishEvents before it posts; this is the matching call on the
        // receiving side, made before the event's contents are read.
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

    // Translates Qt's timer id back to the id the dialog chose. A timer that is no longer in the
    // map is ignored.
    void timerEvent(QTimerEvent *a_pevent) override
    {
        for (const auto &[uId, iQtId] : m_pimpl->mapTimers)
        {
            if (iQtId == a_pevent->timerId())
            {
                MSG msg = {m_pimpl->pdialog, WM_TIMER, (WPARAM)uId, 0};
                m_pimpl->Dispatch(&msg);
                // The handler may have set or killed timers, or destroyed the window, so the loop
                // must not touch the map again.
                return;
            }
        }
    }

    void resizeEvent(QResizeEvent *a_pevent) override
    {
        QDialog::resizeEvent(a_pevent);
        // The client area must have its new size before OnSize reports it. With a 22 pixel menu
        // bar, a window 300 high reports 278.
        m_pimpl->LayOutFrame();
        m_pimpl->pdialog->OnSize(SizeType(), m_pimpl->pwidgetClient->width(), m_pimpl->pwidgetClient->height());
        m_pimpl->ScheduleDump();
        // The user sized the window through the window manager.
        if (a_pevent->spontaneous() && !isMinimized())
        {
            SystemCommand(SC_SIZE);
        }
    }

    void changeEvent(QEvent *a_pevent) override
    {
        QDialog::changeEvent(a_pevent);
        // Minimising, and restoring without a size change, are size messages too.
        if (a_pevent->type() == QEvent::WindowStateChange)
        {
            m_pimpl->pdialog->OnSize(SizeType(), m_pimpl->pwidgetClient->width(), m_pimpl->pwidgetClient->height());
            if (a_pevent->spontaneous())
            {
                SystemCommand(isMinimized() ? SC_MINIMIZE : isMaximized() ? SC_MAXIMIZE : SC_RESTORE);
            }
        }
    }

    // The user moved the window through the window manager.
    void moveEvent(QMoveEvent *a_pevent) override
    {
        QDialog::moveEvent(a_pevent);
        if (a_pevent->spontaneous())
        {
            SystemCommand(SC_MOVE);
        }
    }

    // What the window manager did is a system command already carried out;
    // the dialog hears of it once the event is over, so that it may change
    // the window's state again.
    void SystemCommand(uint32_t a_u32Command)
    {
        // The widget is the timer's context, so Qt drops the call if the window is deleted first.
        QTimer::singleShot(0, this, [this, a_u32Command]() {
            if (m_pimpl->pwidget == this)
            {
                m_pimpl->pdialog->OnSysCommand(a_u32Command);
            }
        });
    }

    void showEvent(QShowEvent *a_pevent) override
    {
        QDialog::showEvent(a_pevent);
        m_pimpl->ScheduleDump();
    }

    CDialog *Dialog() const { return m_pimpl->pdialog; }

    // Minimised is tested first because Qt can keep the maximised flag on a minimised window, and
    // such a window must count as minimised.
    uint32_t SizeType() const { return isMinimized() ? SIZE_MINIMIZED : isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED; }

    // Enter, Escape and the close box arrive as the standard commands.
    void accept() override { m_pimpl->pdialog->OnCommand(IDOK); }
    // QDialog's own version would hide the window at once. Here the dialog's OnCommand decides,
    // and an override that doesn't call OnCancel keeps the window open.
    void reject() override { m_pimpl->pdialog->OnCommand(IDCANCEL); }
    void closeEvent(QCloseEvent *a_pevent) override
    {
        // Qt must not close the window by itself. It goes when OnCommand leads to EndDialog, which
        // also records the result.
        a_pevent->ignore();
        m_pimpl->pdialog->OnCommand(IDCANCEL);
    }

private:
    CDialog::Impl *m_pimpl;
};

// Escape is the dialog's cancel wherever the focus is, as the dialog manager
// has it. A menu bar left with the focus in keyboard mode (a menu dismissed
// with Escape, Alt pressed) would take every later Escape to leave that mode,
// and the window would no longer close with it: the key goes to the dialog.
// An open menu still closes on its own Escape first.
class UiMenuBarEscapeFilter : public QObject
{
public:
    UiMenuBarEscapeFilter(QObject *a_pobjectParent, UiDialogWidget *a_pwidget) : QObject(a_pobjectParent), m_pwidget(a_pwidget) {}
    bool eventFilter(QObject *, QEvent *a_pevent) override
    {
        // With a popup open the key belongs to that menu, so it passes through unchanged.
        if (a_pevent->type() != QEvent::KeyPress || QApplication::activePopupWidget())
        {
            return false;
        }
        const QKeyEvent *pkeyevent = static_cast<QKeyEvent *>(a_pevent);
        if (pkeyevent->key() != Qt::Key_Escape || pkeyevent->modifiers() != Qt::NoModifier)
        {
            return false;
        }
        // Takes the same way as Escape elsewhere in the dialog; returning true then keeps the menu
        // bar from seeing the key.
        m_pwidget->reject();
        return true;
    }

private:
    UiDialogWidget *m_pwidget;
};
} // namespace

// Hands one message to the dialog on the GUI thread. PreTranslateMessage sees it first, and a
// nonzero answer ends the handling there. WM_SYSCOMMAND has no case of its own and reaches
// WindowProc through the default.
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
        // A command id has 16 bits, as in Windows, where the high word carries a notification
        // code: 0x00018003 arrives as 0x8003.
        pdialog->OnCommand(LOWORD(a_pmsg->wParam));
        break;
    default:
        pdialog->WindowProc(a_pmsg->message, a_pmsg->wParam, a_pmsg->lParam);
        break;
    }
}

// Calls the handler directly, so PreTranslateMessage doesn't see control notifications. The
// handler's answer is dropped.
void CDialog::Impl::Notify(int a_iId, uint32_t a_u32Code, const std::string &a_str)
{
    pdialog->OnNotify(a_iId, a_u32Code, a_str);
}

// Divides the window between menu bar and client area by hand, as no Qt layout is used. Both must
// exist before it has an effect, so early calls return at once.
void CDialog::Impl::LayOutFrame()
{
    if (!pwidget || !pwidgetClient)
    {
        return;
    }
    int iTop = 0;
    if (pmenubar)
    {
        iTop = pmenubar->sizeHint().height();
        pmenubar->setGeometry(0, 0, pwidget->width(), iTop);
    }
    // The height is held at 0 for a window lower than its menu bar.
    pwidgetClient->setGeometry(0, iTop, pwidget->width(), std::max(0, pwidget->height() - iTop));
    PlaceAll();
}

// Turns a logical rectangle into widget geometry. An entry whose widget was deleted is skipped.
void CDialog::Impl::Place(const UiPlaced &a_placed)
{
    if (!a_placed.pwidget || !pwidgetClient)
    {
        return;
    }
    const int iCx = a_placed.rect.right - a_placed.rect.left;
    const int iCy = a_placed.rect.bottom - a_placed.rect.top;
    // Mirrors the position about the client width: in a client 300 wide, a control from 10 to 60
    // goes to x = 300 - 60 = 240 and ends at 290, again 10 from its edge.
    const int iX = blRightToLeft ? pwidgetClient->width() - a_placed.rect.right : a_placed.rect.left;
    // A drop-down list's template height is that of its open list; closed it
    // is one line high, as on Windows.
    const bool blCombo = qobject_cast<QComboBox *>(a_placed.pwidget.data()) != nullptr;
    // Takes the smaller of the two heights: a template height of 120 with a size hint of 24 gives
    // 24, and a template height of 20 stays 20.
    const int iShownCy = blCombo ? std::min(iCy, a_placed.pwidget->sizeHint().height()) : iCy;
    a_placed.pwidget->setGeometry(iX, a_placed.rect.top, std::max(0, iCx), std::max(0, iShownCy));
}

// Has to run after each change of the client width, because mirrored positions are measured from
// the right edge.
void CDialog::Impl::PlaceAll()
{
    for (const UiPlaced &placed : vecplaced)
    {
        Place(placed);
    }
}

// Searches by widget rather than by id, since several entries may share an id such as -1. The
// pointer holds until vecplaced next changes.
UiPlaced *CDialog::Impl::Find(QWidget *a_pwidget)
{
    for (UiPlaced &placed : vecplaced)
    {
        if (placed.pwidget == a_pwidget)
        {
            return &placed;
        }
    }
    return nullptr;
}

// Writes the layout as a JSON file into the folder named by the environment variable; without the
// variable it does nothing. The work is put off to the event loop, so the file shows the state
// after the current handler has finished its changes.
void CDialog::Impl::ScheduleDump()
{
    const char *szFolder = getenv("VELLUM_LAYOUT_DUMP");
    if (!szFolder || !szFolder[0] || !pwidget || blDumpPending)
    {
        return;
    }
    // While this is set, further changes are covered by the write already queued.
    blDumpPending = true;
    const uint64_t u64Handle = this->u64Handle;
    QTimer::singleShot(0, pwidget, [this, u64Handle]() {
        // Cleared before the checks, so that an early return still lets the next change queue a
        // write.
        blDumpPending = false;
        const char *sz = getenv("VELLUM_LAYOUT_DUMP");
        if (this->u64Handle != u64Handle || !sz || !pwidget || !pwidget->isVisible())
        {
            return;
        }
        // Written whole under a name of its own, then renamed over the last.
        const QString strFinal = QDir(QString::fromUtf8(sz)).filePath(QString("window-%1.json").arg(u32TemplateId));
        // The process id keeps two processes that write the same template's layout from sharing a
        // temporary file; NewOnly refuses a name that exists.
        const QString strTemp = strFinal + QString(".%1.tmp").arg((qulonglong)getpid());
        QFile file(strTemp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        {
            return;
        }
        const std::string str = pdialog->LayoutJson();
        const bool blOk = file.write(str.data(), (qint64)str.size()) == (qint64)str.size();
        file.close();
        // Both names lie in the same folder, so the rename replaces the old file in one step and a
        // reader finds either the old or the new one whole.
        if (!blOk || ::rename(strTemp.toLocal8Bit().constData(), strFinal.toLocal8Bit().constData()) != 0)
        {
            QFile::remove(strTemp);
        }
    });
}

namespace
{
// Shows its text cut in the middle when it is too long for the control; the
// control keeps its size and the whole text.
class UiElidedLabel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Leaves two pixels free on each side, and the text is shortened to this reduced width.
        const QRect rect = contentsRect().adjusted(2, 0, -2, 0);
        drawFrame(&painter);
        // visualAlignment turns the leading edge into left or right according to the layout
        // direction, since the painter is given a plain side.
        painter.drawText(rect, (int)(Qt::AlignVCenter | QStyle::visualAlignment(layoutDirection(), Qt::AlignLeading)),
                         fontMetrics().elidedText(text(), Qt::ElideMiddle, rect.width()));
    }
    // A width of 0 keeps a long text from asking for room; the template's rectangle alone sets the
    // width.
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(0, QLabel::sizeHint().height()); }
};

// A list's items are part of the layout dump, however they change.
void DumpOnItemChanges(CDialog::Impl *a_pimpl, QAbstractItemModel *a_pmodel)
{
    // The Impl outlives the controls. When DestroyWidget deletes them, pwidget is already null, so
    // a late signal makes ScheduleDump return at once.
    const auto fn = [a_pimpl]() { a_pimpl->ScheduleDump(); };
    QObject::connect(a_pmodel, &QAbstractItemModel::rowsInserted, a_pmodel, fn);
    QObject::connect(a_pmodel, &QAbstractItemModel::rowsRemoved, a_pmodel, fn);
    QObject::connect(a_pmodel, &QAbstractItemModel::modelReset, a_pmodel, fn);
    QObject::connect(a_pmodel, &QAbstractItemModel::dataChanged, a_pmodel, fn);
}

// Makes one control as a child of the client widget, which owns it, and connects its signals to
// the dialog. The text goes in through the constructor before the signals are connected, so the
// template's text raises no notification. An unknown kind gives null.
QWidget *MakeControl(const UiControlTemplate &a_control, QWidget *a_pwidgetClient, CDialog::Impl *a_pimpl)
{
    const QString str = QString::fromUtf8(a_control.szText ? a_control.szText : "");
    const int iId = a_control.i32Id;
    QWidget *pwidget = nullptr;
    switch (a_control.i32Kind)
    {
    case UI_STATIC: {
        QLabel *p = (a_control.u32Style & UI_STYLE_ELLIPSIS) ? new UiElidedLabel(str, a_pwidgetClient) : new QLabel(str, a_pwidgetClient);
        // Keeps Qt from reading a text that contains angle brackets as markup.
        p->setTextFormat(Qt::PlainText);
        p->setWordWrap(true);
        p->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        if (a_control.u32Style & UI_STYLE_SUNKEN)
        {
            p->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            p->setWordWrap(false);
            p->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        }
        pwidget = p;
        break;
    }
    case UI_LINK: {
        QLabel *p = new QLabel(str, a_pwidgetClient);
        p->setTextFormat(Qt::RichText);
        p->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // Qt must not open the target itself: the dialog gets it as the string of an NM_CLICK
        // notification and decides.
        p->setOpenExternalLinks(false);
        QObject::connect(p, &QLabel::linkActivated, [a_pimpl, iId](const QString &a_strLink) { a_pimpl->Notify(iId, NM_CLICK, a_strLink.toStdString()); });
        pwidget = p;
        break;
    }
    case UI_ICON: {
        // Shows the window's icon (SetIcon).
        QLabel *p = new QLabel(a_pwidgetClient);
        // This name is the mark by which SetIcon finds the labels that show the window's icon.
        p->setObjectName(QStringLiteral("uiicon"));
        p->setScaledContents(true);
        pwidget = p;
        break;
    }
    case UI_BUTTON: {
        QPushButton *p = new QPushButton(str, a_pwidgetClient);
        // By default Qt lets push buttons in a dialog become the default when they get the focus.
        // Turned off, Enter stays with the button the template marks.
        p->setAutoDefault(false);
        p->setDefault((a_control.u32Style & UI_STYLE_DEFAULT) != 0);
        // Goes through SendCommand, so PreTranslateMessage sees clicks too, unlike the
        // notifications below.
        QObject::connect(p, &QPushButton::clicked, [a_pimpl, iId]() { a_pimpl->pdialog->SendCommand((uint32_t)iId); });
        pwidget = p;
        break;
    }
    case UI_CHECKBOX:
    case UI_RADIO: {
        QAbstractButton *p = a_control.i32Kind == UI_CHECKBOX ? (QAbstractButton *)new QCheckBox(str, a_pwidgetClient)
                                                                : (QAbstractButton *)new QRadioButton(str, a_pwidgetClient);
        // Qt emits clicked for the user's clicks but not for setChecked, so CheckDlgButton causes
        // no command.
        QObject::connect(p, &QAbstractButton::clicked, [a_pimpl, iId]() { a_pimpl->pdialog->SendCommand((uint32_t)iId); });
        pwidget = p;
        break;
    }
    case UI_GROUPBOX:
        pwidget = new QGroupBox(str, a_pwidgetClient);
        // The controls inside a group box are its siblings, not its children. Put at the bottom,
        // the box can't cover those created before it.
        pwidget->lower();
        break;
    case UI_EDIT:
        if (a_control.u32Style & UI_STYLE_MULTILINE)
        {
            QPlainTextEdit *p = new QPlainTextEdit(str, a_pwidgetClient);
            p->setReadOnly((a_control.u32Style & UI_STYLE_READONLY) != 0);
            p->setVerticalScrollBarPolicy((a_control.u32Style & UI_STYLE_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
            // Fires for changes made by the program as well, so SetDlgItemText on an edit control
            // also notifies. Each change gives EN_UPDATE first, then EN_CHANGE.
            QObject::connect(p, &QPlainTextEdit::textChanged, [a_pimpl, iId]() {
                a_pimpl->Notify(iId, EN_UPDATE, std::string());
                a_pimpl->Notify(iId, EN_CHANGE, std::string());
            });
            pwidget = p;
        }
        else
        {
            QLineEdit *p = new QLineEdit(str, a_pwidgetClient);
            p->setReadOnly((a_control.u32Style & UI_STYLE_READONLY) != 0);
            if (a_control.u32Style & UI_STYLE_PASSWORD)
            {
                p->setEchoMode(QLineEdit::Password);
            }
            QObject::connect(p, &QLineEdit::textChanged, [a_pimpl, iId]() {
                a_pimpl->Notify(iId, EN_UPDATE, std::string());
                a_pimpl->Notify(iId, EN_CHANGE, std::string());
            });
            pwidget = p;
        }
        break;
    case UI_COMBOBOX: {
        QComboBox *p = new QComboBox(a_pwidgetClient);
        // activated comes from the user's choice alone, so SetCurSel sends no notification. The
        // next connection covers changes from both sources, for the dump.
        QObject::connect(p, QOverload<int>::of(&QComboBox::activated), [a_pimpl, iId]() { a_pimpl->Notify(iId, CBN_SELCHANGE, std::string()); });
        QObject::connect(p, &QComboBox::currentIndexChanged, p, [a_pimpl]() { a_pimpl->ScheduleDump(); });
        DumpOnItemChanges(a_pimpl, p->model());
        pwidget = p;
        break;
    }
    case UI_LISTVIEW: {
        QTreeWidget *p = new QTreeWidget(a_pwidgetClient);
        p->setRootIsDecorated(false);
        // The control's text holds the column headers separated by tabs: "Name\tSize" gives two
        // columns, and an empty text one column without a label.
        const QStringList list = str.split(QLatin1Char('\t'));
        p->setColumnCount((int)list.size());
        p->setHeaderLabels(list);
        // Uses the combo box's code for a changed selection. Unlike activated above, this signal
        // also follows a change made by SetCurSel.
        QObject::connect(p, &QTreeWidget::itemSelectionChanged, [a_pimpl, iId]() { a_pimpl->Notify(iId, CBN_SELCHANGE, std::string()); });
        DumpOnItemChanges(a_pimpl, p->model());
        pwidget = p;
        break;
    }
    case UI_PROGRESS:
        pwidget = new QProgressBar(a_pwidgetClient);
        break;
    default:
        return nullptr;
    }
    if (a_control.u32Style & UI_STYLE_DISABLED)
    {
        pwidget->setEnabled(false);
    }
    return pwidget;
}
} // namespace

// Fills the new widget from the template. The menu comes first, because its height is part of the
// window's size. Without a template the window stays empty.
void CDialog::Impl::CreateFromTemplate()
{
    const UiDialogTemplate *ptemplate = UiFindDialogTemplate(u32TemplateId);
    if (!ptemplate)
    {
        return;
    }
    // A title given through SetWindowText before the window existed wins over the template's
    // caption.
    if (strTitle.empty() && ptemplate->szCaption)
    {
        strTitle = ptemplate->szCaption;
    }
    const UiMenuTemplate *pmenutemplate = ptemplate->u32MenuId ? UiFindMenuTemplate(ptemplate->u32MenuId) : nullptr;
    if (pmenutemplate)
    {
        pmenubar = new QMenuBar(pwidget);
        // Keeps the bar inside the window, where LayOutFrame reserves its height.
        pmenubar->setNativeMenuBar(false);
        pmenubar->installEventFilter(new UiMenuBarEscapeFilter(pmenubar, pwidget));
        pmenu = UiCreateMenu(pmenubar, pmenutemplate, pdialog);
    }
    // The rectangle starts at the origin, so its right and bottom are the client width and height
    // in pixels.
    const RECT rectClient = UiMapDialogRect({0, 0, ptemplate->cx, ptemplate->cy}, baseunits);
    const int iMenu = pmenubar ? pmenubar->sizeHint().height() : 0;
    pwidget->resize(rectClient.right, rectClient.bottom + iMenu);
    if (!(ptemplate->u32Style & UI_DLG_RESIZABLE))
    {
        pwidget->setFixedSize(rectClient.right, rectClient.bottom + iMenu);
    }
    if (ptemplate->u32Style & UI_DLG_MINMAX)
    {
        // setWindowFlags hides a window that is already showing, so the flags are set here, before
        // the first show.
        pwidget->setWindowFlags(pwidget->windowFlags() | Qt::WindowMinMaxButtonsHint);
    }
    if (ptemplate->u32Style & UI_DLG_NOCLOSE)
    {
        // CustomizeWindowHint lets single title-bar hints be switched off; the title itself is
        // asked for again.
        pwidget->setWindowFlags((pwidget->windowFlags() & ~Qt::WindowCloseButtonHint & ~Qt::WindowSystemMenuHint) | Qt::CustomizeWindowHint |
                                Qt::WindowTitleHint);
    }
    for (size_t i = 0; i < ptemplate->sizetControls; i++)
    {
        const UiControlTemplate &control = ptemplate->pcontrols[i];
        QWidget *pwidgetControl = MakeControl(control, pwidgetClient, this);
        if (!pwidgetControl)
        {
            // An unknown kind costs just this control; the rest of the template is still built.
            continue;
        }
        const RECT rect = UiMapDialogRect({control.x, control.y, control.x + control.cx, control.y + control.cy}, baseunits);
        vecplaced.push_back({pwidgetControl, rect, control.i32Id, UI_PLACED_CONTROL, nullptr});
        // Negative ids mark controls nobody addresses. They are placed and dumped but can't be
        // found by GetDlgItem. If an id occurs twice, the later control is the one found.
        if (control.i32Id >= 0)
        {
            mapControls[control.i32Id] = pwidgetControl;
        }
        if (control.u32Style & UI_STYLE_HIDDEN)
        {
            // Hiding it explicitly makes it stay hidden when the window and its children are
            // shown.
            pwidgetControl->setVisible(false);
        }
    }
    // A window not shown yet has had no resize event, so the first placing is done here.
    LayOutFrame();
}

QWidget *UiClientWidget(CDialog *a_pdialog)
{
    return a_pdialog ? a_pdialog->GetImpl()->pwidgetClient : nullptr;
}

// Adds a widget to the dialog's placed list, or moves one already there. On a later call just the
// rectangle is taken over; id, kind and owner stay as first given. The rectangle is left-to-right
// whatever the reading direction.
void UiPlace(CDialog *a_pdialog, QWidget *a_pwidget, const RECT &a_rect, int a_iKind, const void *a_pvOwner, int a_iId)
{
    CDialog::Impl *pimpl = a_pdialog->GetImpl();
    UiPlaced *pplaced = pimpl->Find(a_pwidget);
    if (pplaced)
    {
        pplaced->rect = a_rect;
    }
    else
    {
        pimpl->vecplaced.push_back({a_pwidget, a_rect, a_iId, a_iKind, a_pvOwner});
        // Taken after the insertion, which may have moved the vector's contents.
        pplaced = &pimpl->vecplaced.back();
    }
    pimpl->Place(*pplaced);
    pimpl->ScheduleDump();
}

// Removes the widget from the list without hiding or deleting it; from then on the dialog no
// longer moves or dumps it.
void UiUnplace(CDialog *a_pdialog, QWidget *a_pwidget)
{
    CDialog::Impl *pimpl = a_pdialog->GetImpl();
    for (auto it = pimpl->vecplaced.begin(); it != pimpl->vecplaced.end(); ++it)
    {
        if (it->pwidget == a_pwidget)
        {
            pimpl->vecplaced.erase(it);
            break;
        }
    }
    pimpl->ScheduleDump();
}

// Gives the logical rectangle, not the mirrored one on screen. When the widget isn't placed, the
// output is left as it was.
bool UiPlacedRect(CDialog *a_pdialog, QWidget *a_pwidget, RECT *a_prect)
{
    const UiPlaced *pplaced = a_pdialog->GetImpl()->Find(a_pwidget);
    if (!pplaced)
    {
        return false;
    }
    *a_prect = pplaced->rect;
    return true;
}

void UiScheduleDump(CDialog *a_pdialog)
{
    a_pdialog->GetImpl()->ScheduleDump();
}

void UiSendCommand(CDialog *a_pdialog, uint32_t a_u32Id)
{
    a_pdialog->SendCommand(a_u32Id);
}

// Runs the handler before it returns, unlike PostMessage. Through LOWORD in Dispatch, an id of -1
// arrives as 65535.
void CDialog::SendCommand(uint32_t a_u32Id)
{
    MSG msg = {this, WM_COMMAND, (WPARAM)a_u32Id, 0};
    m_pimpl->Dispatch(&msg);
}

BOOL CDialog::OnNotify(int, uint32_t, const std::string &)
{
    return FALSE;
}

void CDialog::OnEndSession(bool)
{
}

void CDialog::SetEndPending(bool a_blPending)
{
    m_pimpl->blEndPending = a_blPending;
}

void CDialog::NoteSessionEnd()
{
    // The first call fixes the time and later ones change nothing. MakeWindow doesn't reset the
    // mark, so it also holds for a window opened afterwards.
    if (!m_pimpl->blSessionEnd)
    {
        m_pimpl->blSessionEnd = true;
        m_pimpl->timepointSessionEnd = std::chrono::steady_clock::now();
    }
}

// Gives the milliseconds since NoteSessionEnd, or -1 if it was not called. The steady clock keeps
// the span right when the system time is changed.
int64_t CDialog::SessionEndSinceMs() const
{
    if (!m_pimpl->blSessionEnd)
    {
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_pimpl->timepointSessionEnd).count();
}

// The request counts while the window exists and EndDialog has not been called; MakeWindow clears
// it for a new window.
bool CDialog::IsEndPending() const
{
    return m_pimpl->blEndPending && m_pimpl->pwidget && !m_pimpl->blEnded;
}

// Measures the area below the menu bar, in the coordinates that control rectangles use.
BOOL CDialog::GetClientRect(RECT *a_prect) const
{
    if (!m_pimpl->pwidgetClient || !a_prect)
    {
        return FALSE;
    }
    *a_prect = {0, 0, m_pimpl->pwidgetClient->width(), m_pimpl->pwidgetClient->height()};
    return TRUE;
}

// Returns what MoveDlgItem accepts, so a rectangle can be read, shifted and set again without
// regard to the reading direction. The cast is needed for UiPlacedRect's parameter; nothing is
// changed through it.
BOOL CDialog::GetDlgItemRect(int a_iId, RECT *a_prect) const
{
    QWidget *pwidget = GetDlgItem(a_iId);
    return pwidget && a_prect && UiPlacedRect(const_cast<CDialog *>(this), pwidget, a_prect) ? TRUE : FALSE;
}

BOOL CDialog::MoveDlgItem(int a_iId, const RECT &a_rect)
{
    QWidget *pwidget = GetDlgItem(a_iId);
    if (!pwidget)
    {
        return FALSE;
    }
    UiPlace(this, pwidget, a_rect, UI_PLACED_CONTROL, nullptr, a_iId);
    return TRUE;
}

BOOL CDialog::ShowDlgItem(int a_iId, bool a_blShow)
{
    QWidget *pwidget = GetDlgItem(a_iId);
    if (!pwidget)
    {
        return FALSE;
    }
    pwidget->setVisible(a_blShow);
    m_pimpl->ScheduleDump();
    return TRUE;
}

BOOL CDialog::EnableDlgItem(int a_iId, bool a_blEnable)
{
    QWidget *pwidget = GetDlgItem(a_iId);
    if (!pwidget)
    {
        return FALSE;
    }
    pwidget->setEnabled(a_blEnable);
    m_pimpl->ScheduleDump();
    return TRUE;
}

// Asks isHidden and not isVisible, so a control counts as visible even while the whole window is
// not shown yet, for example in OnInitDialog.
bool CDialog::IsDlgItemVisible(int a_iId) const
{
    QWidget *pwidget = GetDlgItem(a_iId);
    return pwidget && !pwidget->isHidden();
}

// Qt passes a parent's disabled state down, so this is false for the controls while
// EnableWindow(false) holds.
bool CDialog::IsDlgItemEnabled(int a_iId) const
{
    QWidget *pwidget = GetDlgItem(a_iId);
    return pwidget && pwidget->isEnabled();
}

BOOL CDialog::CheckDlgButton(int a_iId, int a_iCheck)
{
    QAbstractButton *p = qobject_cast<QAbstractButton *>(GetDlgItem(a_iId));
    if (!p)
    {
        return FALSE;
    }
    // Lets an ordinary push button hold a checked state too. Radio buttons made from the template
    // share one parent, so Qt clears the others when one is checked.
    p->setCheckable(true);
    p->setChecked(a_iCheck != 0);
    return TRUE;
}

int CDialog::IsDlgButtonChecked(int a_iId) const
{
    QAbstractButton *p = qobject_cast<QAbstractButton *>(GetDlgItem(a_iId));
    return p && p->isChecked() ? 1 : 0;
}

// Returns the new item's index, or -1 for a control without items. In a list view, tabs separate
// the columns, the form GetItemString gives back.
int CDialog::AddItemString(int a_iId, const char *a_szText)
{
    const QString str = QString::fromUtf8(a_szText ? a_szText : "");
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        p->addItem(str);
        return p->count() - 1;
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        p->addTopLevelItem(new QTreeWidgetItem(str.split(QLatin1Char('\t'))));
        return p->topLevelItemCount() - 1;
    }
    return -1;
}

BOOL CDialog::ResetItems(int a_iId)
{
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        p->clear();
        return TRUE;
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        p->clear();
        return TRUE;
    }
    return FALSE;
}

// The -1 differs from an empty list's 0; LayoutJson uses it to leave out the item array for other
// controls.
int CDialog::GetItemCount(int a_iId) const
{
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        return p->count();
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        return p->topLevelItemCount();
    }
    return -1;
}

std::string CDialog::GetItemString(int a_iId, int a_iIndex) const
{
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        return a_iIndex >= 0 && a_iIndex < p->count() ? p->itemText(a_iIndex).toStdString() : std::string();
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        // An index out of range gives null here, so the loop doesn't run and the result is an
        // empty string.
        QTreeWidgetItem *pitem = p->topLevelItem(a_iIndex);
        QStringList list;
        for (int i = 0; pitem && i < pitem->columnCount(); i++)
        {
            list.append(pitem->text(i));
        }
        return list.join(QLatin1Char('\t')).toStdString();
    }
    return std::string();
}

int CDialog::GetCurSel(int a_iId) const
{
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        return p->currentIndex();
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        QTreeWidgetItem *pitem = p->currentItem();
        return pitem ? p->indexOfTopLevelItem(pitem) : -1;
    }
    return -1;
}

// On a combo box with three items, index 9 leaves nothing selected and returns FALSE, while -1
// clears the selection and returns TRUE. On a list view -1 clears the current item too, but
// returns FALSE, as there is no such item.
BOOL CDialog::SetCurSel(int a_iId, int a_iIndex)
{
    if (QComboBox *p = qobject_cast<QComboBox *>(GetDlgItem(a_iId)))
    {
        p->setCurrentIndex(a_iIndex);
        return p->currentIndex() == a_iIndex ? TRUE : FALSE;
    }
    if (QTreeWidget *p = qobject_cast<QTreeWidget *>(GetDlgItem(a_iId)))
    {
        QTreeWidgetItem *pitem = p->topLevelItem(a_iIndex);
        p->setCurrentItem(pitem);
        return pitem ? TRUE : FALSE;
    }
    return FALSE;
}

BOOL CDialog::SetDlgItemImage(int a_iId, const UiImage &a_uiimage)
{
    QLabel *p = qobject_cast<QLabel *>(GetDlgItem(a_iId));
    if (!p)
    {
        return FALSE;
    }
    p->setPixmap(QPixmap::fromImage(UiImageData(a_uiimage)));
    return TRUE;
}

// Sets the icon of the window and of its icon controls. The image is not kept for later, so the
// window must exist when this is called, as it does in OnInitDialog.
void CDialog::SetIcon(const UiImage &a_uiimage)
{
    if (m_pimpl->pwidget && !a_uiimage.IsNull())
    {
        const QPixmap pixmap = QPixmap::fromImage(UiImageData(a_uiimage));
        m_pimpl->pwidget->setWindowIcon(QIcon(pixmap));
        for (const UiPlaced &placed : m_pimpl->vecplaced)
        {
            QLabel *p = qobject_cast<QLabel *>(placed.pwidget.data());
            if (p && p->objectName() == QLatin1String("uiicon"))
            {
                p->setPixmap(pixmap);
            }
        }
    }
}

// The size includes the menu bar but not the window manager's frame. Both pointers must be valid.
BOOL CDialog::GetWindowSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy) const
{
    if (!m_pimpl->pwidget)
    {
        return FALSE;
    }
    *a_pi32Cx = m_pimpl->pwidget->width();
    *a_pi32Cy = m_pimpl->pwidget->height();
    return TRUE;
}

BOOL CDialog::SetWindowSize(int32_t a_i32Cx, int32_t a_i32Cy)
{
    if (!m_pimpl->pwidget)
    {
        return FALSE;
    }
    m_pimpl->pwidget->resize(a_i32Cx, a_i32Cy);
    if (!m_pimpl->pwidget->isVisible())
    {
        // A hidden window gets its resize event only when shown.
        m_pimpl->LayOutFrame();
    }
    return TRUE;
}

UiMenu *CDialog::GetMenu()
{
    return m_pimpl->pwidget ? m_pimpl->pmenu.get() : nullptr;
}

UiBaseUnits CDialog::GetBaseUnits() const
{
    return m_pimpl->baseunits;
}

void CDialog::UpdateWindow()
{
    if (m_pimpl->pwidget)
    {
        // repaint draws at once instead of queueing, so a handler doing long work can show its
        // progress before it returns to the event loop.
        m_pimpl->pwidget->repaint();
    }
}

void CDialog::EnableWindow(bool a_blEnable)
{
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->setEnabled(a_blEnable);
    }
}

namespace
{
const char *KindName(QWidget *a_pwidget)
{
    if (qobject_cast<QPushButton *>(a_pwidget)) return "button";
    if (qobject_cast<QCheckBox *>(a_pwidget)) return "checkbox";
    if (qobject_cast<QRadioButton *>(a_pwidget)) return "radio";
    if (qobject_cast<QGroupBox *>(a_pwidget)) return "groupbox";
    if (qobject_cast<QLineEdit *>(a_pwidget) || qobject_cast<QPlainTextEdit *>(a_pwidget)) return "edit";
    if (qobject_cast<QComboBox *>(a_pwidget)) return "combobox";
    if (qobject_cast<QTreeWidget *>(a_pwidget)) return "listview";
    if (qobject_cast<QProgressBar *>(a_pwidget)) return "progress";
    // Labels end here, and so do widgets of other classes that were placed as controls.
    return "static";
}

std::string RectJson(const RECT &a_rect)
{
    return "[" + std::to_string(a_rect.left) + "," + std::to_string(a_rect.top) + "," + std::to_string(a_rect.right) + "," +
           std::to_string(a_rect.bottom) + "]";
}
} // namespace

// Describes the window as one JSON object for the layout dump. Each entry has "rect", the logical
// rectangle, and "shown", the real geometry; they differ in a right-to-left window and for combo
// boxes. Without a window the object is empty.
std::string CDialog::LayoutJson() const
{
    const Impl *p = m_pimpl;
    if (!p->pwidget || !p->pwidgetClient)
    {
        return "{}";
    }
    std::string str = "{\"template\":" + std::to_string(p->u32TemplateId) + ",\"rtl\":" + (p->blRightToLeft ? "true" : "false");
    str += ",\"title\":" + UiJsonString(p->strTitle);
    str += ",\"window\":[" + std::to_string(p->pwidget->width()) + "," + std::to_string(p->pwidget->height()) + "]";
    str += ",\"client\":[" + std::to_string(p->pwidgetClient->width()) + "," + std::to_string(p->pwidgetClient->height()) + "]";
    str += ",\"base\":[" + std::to_string(p->baseunits.i32Cx) + "," + std::to_string(p->baseunits.i32Cy) + "]";
    // The position in this array is the iKind value it is compared with, so the order must follow
    // the UI_PLACED_ constants.
    const char *aszKinds[] = {"controls", "children", "toolbars"};
    for (int iKind = 0; iKind < 3; iKind++)
    {
        str += std::string(",\"") + aszKinds[iKind] + "\":[";
        bool blFirst = true;
        for (const UiPlaced &placed : p->vecplaced)
        {
            if (placed.iKind != iKind || !placed.pwidget)
            {
                continue;
            }
            QWidget *pwidget = placed.pwidget;
            str += blFirst ? "{" : ",{";
            blFirst = false;
            str += "\"id\":" + std::to_string(placed.iId);
            str += ",\"rect\":" + RectJson(placed.rect);
            const QRect qrect = pwidget->geometry();
            // Right and bottom are computed because QRect's own right() and bottom() lie one pixel
            // short: x 10 with width 50 must give 60, as RECT counts it.
            str += ",\"shown\":" + RectJson({qrect.x(), qrect.y(), qrect.x() + qrect.width(), qrect.y() + qrect.height()});
            str += std::string(",\"visible\":") + (pwidget->isHidden() ? "false" : "true");
            str += std::string(",\"enabled\":") + (pwidget->isEnabled() ? "true" : "false");
            if (iKind == UI_PLACED_CONTROL)
            {
                str += std::string(",\"kind\":\"") + KindName(pwidget) + "\"";
                str += ",\"text\":" + UiJsonString(GetDlgItemText(placed.iId));
                const int iItems = GetItemCount(placed.iId);
                if (iItems >= 0)
                {
                    str += ",\"items\":[";
                    for (int i = 0; i < iItems; i++)
                    {
                        str += (i ? "," : "") + UiJsonString(GetItemString(placed.iId, i));
                    }
                    str += "]";
                }
            }
            if (iKind == UI_PLACED_TOOLBAR && placed.pvOwner)
            {
                // The owner is an untyped pointer, so whoever places a widget as UI_PLACED_TOOLBAR
                // must pass a UiToolBar, which has to live as long as the entry.
                const UiToolBar *ptoolbar = (const UiToolBar *)placed.pvOwner;
                str += ",\"buttons\":[";
                for (int32_t i = 0; i < ptoolbar->GetButtonCount(); i++)
                {
                    const uint32_t u32Id = ptoolbar->GetButtonId(i);
                    str += i ? ",{" : "{";
                    str += "\"id\":" + std::to_string(u32Id);
                    // An entry with id 0 can't be looked up by id, so it is written with the id
                    // alone.
                    if (u32Id)
                    {
                        str += std::string(",\"enabled\":") + (ptoolbar->IsButtonEnabled(u32Id) ? "true" : "false");
                        str += ",\"tooltip\":" + UiJsonString(ptoolbar->GetTooltip(u32Id));
                        str += ",\"shown\":" + RectJson(ptoolbar->GetButtonShownRect(u32Id));
                    }
                    str += "}";
                }
                str += "]";
            }
            str += "}";
        }
        str += "]";
    }
    str += "}\n";
    return str;
}

namespace
{
// Declared ahead for the destructor, which comes before their definitions.
void DestroyOwned(CDialog::Impl *a_pimpl);
void DestroyWidget(CDialog::Impl *a_pimpl);
} // namespace

// Makes no window yet: DoModal or Create does, so title and reading direction can be set in
// between.
CDialog::CDialog(uint32_t a_u32TemplateId, CDialog *a_pParent) : m_pimpl(new Impl())
{
    m_pimpl->pdialog = this;
    m_pimpl->u32TemplateId = a_u32TemplateId;
    m_pimpl->pdialogParent = a_pParent;
}

CDialog::~CDialog()
{
    // A window still there goes with its dialog, as the framework's base
    // destructor destroys it (its OnDestroy no longer reaches the derived
    // class), so that no event of it finds the dialog gone.
    if (m_pimpl->pwidget)
    {
        DestroyOwned(m_pimpl);
        DestroyWidget(m_pimpl);
    }
    delete m_pimpl;
}

namespace
{
// Makes the window with its template's controls and menu; false when it
// cannot be made here.
bool MakeWindow(CDialog *a_pdialog, CDialog::Impl *a_pimpl, bool a_blModal)
{
    // Refused if the window already exists, if the process has no QApplication, or off the GUI
    // thread, where Qt widgets can't be made.
    if (a_pimpl->pwidget || !qobject_cast<QApplication *>(QCoreApplication::instance()) || !UiOnGuiThread())
    {
        return false;
    }
    QWidget *pwidgetParent = a_pimpl->pdialogParent ? a_pimpl->pdialogParent->GetWidget() : nullptr;
    UiDialogWidget *pwidget = new UiDialogWidget(a_pimpl, pwidgetParent);
    if (a_blModal)
    {
        pwidget->setWindowModality(Qt::ApplicationModal);
    }
    pwidget->setLayoutDirection(a_pimpl->blRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    pwidget->setFont(UiDialogFont());
    // Clears what an earlier run left, so the same dialog object can be opened again.
    a_pimpl->blEnded = false;
    a_pimpl->blEndPending = false;
    a_pimpl->blShown = false;
    a_pimpl->iResult = 0;
    a_pimpl->blModeless = !a_blModal;
    a_pimpl->pwidgetClient = new QWidget(pwidget);
    a_pimpl->baseunits = UiGetBaseUnits();
    {
        // The handle, the map entry and the widget pointer change together under the lock. From
        // here on other threads can post to the window; their messages wait in its queue until the
        // event loop runs.
        std::lock_guard<std::mutex> lock(s_mutexWindows);
        const uint64_t u64Handle = s_u64NextHandle++;
        s_mapWindows[u64Handle] = pwidget;
        a_pimpl->pwidget = pwidget;
        a_pimpl->u64Handle = u64Handle;
    }
    // Needs pwidget, pwidgetClient and the base units set above, and may still fill in the title
    // that the next line shows.
    a_pimpl->CreateFromTemplate();
    pwidget->setWindowTitle(QString::fromStdString(a_pimpl->strTitle));
    (void)a_pdialog;
    return true;
}

// Windows destroys an owner's owned windows before the owner, each through
// its own destruction; Qt would delete them with the owner's widget behind
// their dialogs' backs, so they go here first.
void DestroyOwned(CDialog::Impl *a_pimpl)
{
    // Collected first and destroyed after the lock is released: DestroyWidget takes the same
    // mutex, which can't be locked twice by one thread, and it erases from the map that this loop
    // walks.
    std::vector<CDialog *> vecOwned;
    {
        std::lock_guard<std::mutex> lock(s_mutexWindows);
        for (const auto &[u64Handle, pwidget] : s_mapWindows)
        {
            if (pwidget->parentWidget() == a_pimpl->pwidget)
            {
                vecOwned.push_back(pwidget->Dialog());
            }
        }
    }
    for (CDialog *pdialogOwned : vecOwned)
    {
        pdialogOwned->DestroyWindow();
    }
}

// Takes the window apart. The order matters: first it becomes unreachable for other threads and
// for the dialog's own methods, then the menu goes, and the widget with its children comes last.
void DestroyWidget(CDialog::Impl *a_pimpl)
{
    UiDialogWidget *pwidget = a_pimpl->pwidget;
    for (const auto &[uId, iQtId] : a_pimpl->mapTimers)
    {
        pwidget->killTimer(iQtId);
    }
    a_pimpl->mapTimers.clear();
    {
        std::lock_guard<std::mutex> lock(s_mutexWindows);
        // From here PostMessage finds no entry and returns FALSE. It posts under the same lock, so
        // it can't be left holding this widget.
        s_mapWindows.erase(a_pimpl->u64Handle);
        a_pimpl->u64Handle = 0;
        a_pimpl->pwidget = nullptr;
    }
    // Messages still queued for the window go with it.
    UiAcquireEvents();
    // The menu object was built on the menu bar, which is a child of the widget, so it is released
    // while the bar still exists.
    a_pimpl->pmenu.reset();
    a_pimpl->pmenubar = nullptr;
    a_pimpl->pwidgetClient = nullptr;
    a_pimpl->vecplaced.clear();
    delete pwidget;
    a_pimpl->mapControls.clear();
}
} // namespace

namespace
{
// The modal dialogs whose loops run, the innermost last (the GUI thread only).
std::vector<CDialog *> s_vecpdialogModal;
} // namespace

bool UiEndModalDialogsAbove(CDialog *a_pdialogMain)
{
    bool blRunning = false;
    for (CDialog *pdialog : s_vecpdialogModal)
    {
        if (pdialog != a_pdialogMain)
        {
            // For a dialog whose loop runs, this just asks the loop to stop. The list changes when
            // DoModal gets control back, so walking it here is sound.
            pdialog->EndDialog(IDCANCEL);
            blRunning = true;
        }
    }
    // True means that loops had to be told to end, not that they are gone: they unwind after the
    // caller has returned to them.
    return blRunning;
}

// Runs the dialog and returns the value given to EndDialog, or -1 if no window could be made.
// OnInitDialog runs with the controls present and before the window shows; OnDestroy runs while
// they still exist.
INT_PTR CDialog::DoModal()
{
    if (!MakeWindow(this, m_pimpl, true))
    {
        return -1;
    }
    UiDialogWidget *pwidget = m_pimpl->pwidget;
    OnInitDialog();
    // EndDialog called in OnInitDialog found no loop to stop, so the flag is tested here; the loop
    // would otherwise wait for an end that already came.
    if (!m_pimpl->blEnded)
    {
        if (!m_pimpl->blShown)
        {
            pwidget->show();
        }
        QEventLoop eventloop;
        m_pimpl->peventloop = &eventloop;
        // Nested dialogs finish before the outer one continues, which keeps the innermost at the
        // end of the list.
        s_vecpdialogModal.push_back(this);
        eventloop.exec(QEventLoop::DialogExec);
        s_vecpdialogModal.erase(std::find(s_vecpdialogModal.begin(), s_vecpdialogModal.end(), this));
        m_pimpl->peventloop = nullptr;
    }
    DestroyOwned(m_pimpl);
    OnDestroy();
    DestroyWidget(m_pimpl);
    // The result lies in the Impl, so it is still there after the window is gone.
    return m_pimpl->iResult;
}

namespace
{
// Qt counts a modal dialog's window as modal only once it shows. A modeless
// dialog shown while its owner, a modal dialog, is not shown yet (the owner's
// OnInitDialog runs slow work behind it) would be taken for blocked by the
// modal windows below its owner, and Qt would drop its keys and the window
// system's close. As on Windows, where a window that is not disabled takes
// input, it is then made modal for its owner alone, which shows nothing yet;
// otherwise it blocks nothing.
void SetOwnedModality(CDialog::Impl *a_pimpl)
{
    const CDialog::Impl *pimplOwner = a_pimpl->pdialogParent ? a_pimpl->pdialogParent->GetImpl() : nullptr;
    // Reads as: the owner has a window, was opened by DoModal, and that window is still hidden.
    const bool blOwnerModalUnshown = pimplOwner && pimplOwner->pwidget && !pimplOwner->blModeless && pimplOwner->pwidget->isHidden();
    // Qt applies a new modality when a window is shown, so the callers do this just before showing
    // a hidden one.
    a_pimpl->pwidget->setWindowModality(blOwnerModalUnshown ? Qt::WindowModal : Qt::NonModal);
}
} // namespace

BOOL CDialog::Create()
{
    if (!MakeWindow(this, m_pimpl, false))
    {
        return FALSE;
    }
    OnInitDialog();
    // A modeless dialog that ended itself in OnInitDialog was not shown, so EndDialog left its
    // destruction to this place.
    if (m_pimpl->blEnded)
    {
        DestroyWindow();
        return FALSE;
    }
    if (!m_pimpl->blShown)
    {
        SetOwnedModality(m_pimpl);
        m_pimpl->pwidget->show();
        // EndDialog needs this to know that Create no longer cleans up and that it has to arrange
        // the destruction itself.
        m_pimpl->blShown = true;
    }
    return TRUE;
}

// Does nothing without a window, so a repeated call is harmless. The object stays and can be
// opened again.
void CDialog::DestroyWindow()
{
    if (!m_pimpl->pwidget)
    {
        return;
    }
    DestroyOwned(m_pimpl);
    OnDestroy();
    DestroyWidget(m_pimpl);
}

// Stores the result and starts the end in one of three ways: a running loop is stopped, a shown
// modeless window is destroyed later, and otherwise just the flag is set for DoModal or Create to
// find after OnInitDialog. The caller's code goes on with the window still there.
void CDialog::EndDialog(int a_iResult)
{
    m_pimpl->iResult = a_iResult;
    m_pimpl->blEnded = true;
    if (m_pimpl->peventloop)
    {
        m_pimpl->peventloop->exit(0);
    }
    else if (m_pimpl->blModeless && m_pimpl->pwidget && m_pimpl->blShown)
    {
        // A modeless dialog ends by going away, once its handler returned.
        const uint64_t u64Handle = m_pimpl->u64Handle;
        QTimer::singleShot(0, m_pimpl->pwidget, [this, u64Handle]() {
            // A timer from an earlier window must not destroy one that was opened since; the
            // handle tells them apart.
            if (m_pimpl->u64Handle == u64Handle)
            {
                DestroyWindow();
            }
        });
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

// Turns the two standard commands into OnOK and OnCancel. An override has to pass on the ids it
// doesn't handle, or Enter, Escape and the close box lose their effect.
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

// Carries out system commands; other messages get 0 and no action, so a derived class handles its
// own WM_USER or WM_APP messages in an override.
LRESULT CDialog::WindowProc(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    QWidget *pwidget = m_pimpl->pwidget;
    if (a_u32Message != WM_SYSCOMMAND || !pwidget)
    {
        return 0;
    }
    // The low four bits are not part of the command: 0xF012 becomes 0xF010, SC_MOVE.
    const uint32_t u32Command = (uint32_t)(a_wParam & 0xFFF0);
    // The coordinates are signed 16-bit halves of lParam, so a low word of 0xFFF6 is -10, a place
    // left of the main screen's origin.
    const int iX = (int16_t)(a_lParam & 0xFFFF);
    const int iY = (int16_t)((a_lParam >> 16) & 0xFFFF);
    switch (u32Command)
    {
    case SC_MINIMIZE:
        pwidget->showMinimized();
        break;
    case SC_MAXIMIZE:
        pwidget->showMaximized();
        break;
    case SC_RESTORE:
        pwidget->showNormal();
        break;
    case SC_DEFAULT:
        // Switches between the two states: a minimised or maximised window goes back to normal, a
        // normal one is maximised.
        if (pwidget->isMinimized() || pwidget->isMaximized())
        {
            pwidget->showNormal();
        }
        else
        {
            pwidget->showMaximized();
        }
        break;
    case SC_MOVE:
    case SC_SIZE:
        // A hidden or minimised window is brought back first, so that the move or resize acts on a
        // window the user can see.
        if (!pwidget->isVisible() || pwidget->isMinimized())
        {
            pwidget->showNormal();
        }
        if (u32Command == SC_MOVE)
        {
            pwidget->move(iX, iY);
        }
        else if (iX > 0 && iY > 0)
        {
            pwidget->resize(iX, iY);
        }
        break;
    case SC_CLOSE:
        // Takes the same way as the close box, so the dialog can refuse it.
        OnCommand(IDCANCEL);
        break;
    default:
        return 0;
    }
    // The close box may have ended the window.
    if (m_pimpl->pwidget)
    {
        OnSysCommand(u32Command);
    }
    return 0;
}

void CDialog::OnSysCommand(uint32_t)
{
}

// Starts a timer under the dialog's own id, replacing one with the same id. Returns 0 without a
// window or when Qt can't start it.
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
    // Qt takes a signed int, and a larger value would turn negative. 0xFFFFFFFF is cut to
    // 0x7FFFFFFF milliseconds, about 24.8 days.
    const int iQtId = m_pimpl->pwidget->startTimer((int)std::min<uint32_t>(a_u32Elapse, 0x7FFFFFFF));
    if (iQtId == 0)
    {
        return 0;
    }
    m_pimpl->mapTimers[a_uIdEvent] = iQtId;
    // Since 0 means failure, a timer with id 0 is reported as 1. It stays stored under 0, and its
    // WM_TIMER carries 0.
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

// Queues a message for the window and returns without waiting; other threads may call it. FALSE
// means that there is no window. The CDialog itself must stay alive during the call.
BOOL CDialog::PostMessage(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
{
    const uint64_t u64Handle = m_pimpl->u64Handle.load();
    // Held until the event is posted, so DestroyWidget can't delete the widget between the lookup
    // and the post. A handle read just before the window went is no longer found.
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

// Changes the show state and returns whether the window was visible before, not whether the call
// succeeded.
BOOL CDialog::ShowWindow(int a_iCmdShow)
{
    QWidget *pwidget = m_pimpl->pwidget;
    if (!pwidget)
    {
        return FALSE;
    }
    const BOOL blWasVisible = pwidget->isVisible() ? TRUE : FALSE;
    // Set for SW_HIDE as well, so a window hidden in OnInitDialog stays hidden when DoModal or
    // Create goes on.
    m_pimpl->blShown = true;
    if (m_pimpl->blModeless && a_iCmdShow != SW_HIDE && pwidget->isHidden())
    {
        SetOwnedModality(m_pimpl);
    }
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
        // SW_SHOWNORMAL, SW_SHOW and SW_RESTORE all come here.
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
    // Kept even without a window: MakeWindow shows it later, and an empty title lets the
    // template's caption take its place.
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

// Sets the text by the control's class: a group box's title, a combo box's current entry, and so
// on. In an edit control a changed text raises the usual notifications before this returns.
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
    else if (QPlainTextEdit *p = qobject_cast<QPlainTextEdit *>(pwidget))
    {
        p->setPlainText(str);
    }
    else if (QComboBox *p = qobject_cast<QComboBox *>(pwidget))
    {
        // In a combo box that can't be edited, this selects the entry with that text and changes
        // nothing if there is none.
        p->setCurrentText(str);
    }
    else
    {
        // Other widgets, such as ones registered by AddControl, keep the text as their window
        // title, where GetDlgItemText reads it back.
        pwidget->setWindowTitle(str);
    }
    m_pimpl->ScheduleDump();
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
    else if (QPlainTextEdit *p = qobject_cast<QPlainTextEdit *>(pwidget))
    {
        str = p->toPlainText();
    }
    else if (QComboBox *p = qobject_cast<QComboBox *>(pwidget))
    {
        str = p->currentText();
    }
    else
    {
        str = pwidget->windowTitle();
    }
    return str.toStdString();
}

// Makes a widget reachable by id, replacing an earlier one with that id. It neither takes
// ownership nor gives it a place; UiPlace or MoveDlgItem does the placing.
void CDialog::AddControl(int a_iId, QWidget *a_pwidget)
{
    m_pimpl->mapControls[a_iId] = a_pwidget;
}

// Null for an unknown id and for a widget deleted since, which is why the callers test the result.
QWidget *CDialog::GetDlgItem(int a_iId) const
{
    auto it = m_pimpl->mapControls.find(a_iId);
    return it == m_pimpl->mapControls.end() ? nullptr : it->second.data();
}

// Before the window exists this is just remembered for MakeWindow. Afterwards the controls are
// placed again from their unchanged logical rectangles, so switching back restores the old
// positions.
void CDialog::SetRightToLeft(bool a_blRightToLeft)
{
    m_pimpl->blRightToLeft = a_blRightToLeft;
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->setLayoutDirection(a_blRightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        m_pimpl->PlaceAll();
        m_pimpl->ScheduleDump();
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

// True from MakeWindow until DestroyWidget, so also inside OnInitDialog and OnDestroy, and for a
// window that is hidden.
bool CDialog::IsRunning() const
{
    return m_pimpl->pwidget != nullptr;
}
