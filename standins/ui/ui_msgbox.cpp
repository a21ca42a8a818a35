/*
 * Shows Windows-style message boxes with Qt and turns the button pressed into the Windows answer
 * id. A request goes first to an optional hook, then past the check for a Qt application and the
 * end-of-session check, and last to the application's thread, where a modal box is built and run.
 * That thread registers a box as open while its loop runs, so that the end of the session can
 * close it and have it answer its default button. An atomic flag and counter carry this state to
 * other threads; the list of open boxes has no lock and belongs to the application's thread.
 */
#include "ui_msgbox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "ui_dialog.h"
#include "ui_private.h"

namespace
{
// Atomic because MessageBoxIsOpen reads it without a lock, whereas the box list below is left to
// one thread.
std::atomic<int> s_iOpenBoxes{0};
std::mutex s_mutexHook;
std::function<int(const MessageBoxRequest &)> s_fnHook;
// The end of the session: boxes answer their default button (below). The
// open boxes are known only on the application's thread.
std::atomic<bool> s_blEndAll{false};
std::vector<QMessageBox *> s_vecpboxOpen;

struct BoxButton
{
    QMessageBox::StandardButton standardbutton; // NoButton: a button with a text of its own
    const char *szText;
    int iAnswer;
};

// The buttons of a box type in their Windows order.
std::vector<BoxButton> Buttons(uint32_t a_u32Type)
{
    switch (a_u32Type & MB_TYPEMASK)
    {
    case MB_OK:
        return {{QMessageBox::Ok, nullptr, IDOK}};
    case MB_OKCANCEL:
        return {{QMessageBox::Ok, nullptr, IDOK}, {QMessageBox::Cancel, nullptr, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, nullptr, IDABORT}, {QMessageBox::Retry, nullptr, IDRETRY}, {QMessageBox::Ignore, nullptr, IDIGNORE}};
    case MB_YESNOCANCEL:
        return {{QMessageBox::Yes, nullptr, IDYES}, {QMessageBox::No, nullptr, IDNO}, {QMessageBox::Cancel, nullptr, IDCANCEL}};
    case MB_YESNO:
        return {{QMessageBox::Yes, nullptr, IDYES}, {QMessageBox::No, nullptr, IDNO}};
    case MB_RETRYCANCEL:
        return {{QMessageBox::Retry, nullptr, IDRETRY}, {QMessageBox::Cancel, nullptr, IDCANCEL}};
    case MB_CANCELTRYCONTINUE:
        return {{QMessageBox::Cancel, nullptr, IDCANCEL}, {QMessageBox::NoButton, "Try Again", IDTRYAGAIN}, {QMessageBox::NoButton, "Continue", IDCONTINUE}};
    default:
        return {};
    }
}

// Takes the default button's index from bits 8 and 9: 0x100 gives 1, the second button. An index
// past the last button falls back to the first, so MB_OK with 0x100 gives 0.
size_t DefaultIndex(uint32_t a_u32Type, size_t a_sCount)
{
    const size_t sIndex = (a_u32Type & 0x300) >> 8;
    return sIndex < a_sCount ? sIndex : 0;
}

int ShowBox(CDialog *a_pdialogOwner, const char *a_szText, const char *a_szCaption, uint32_t a_u32Type)
{
    // Asked again here because the end may have begun while the request was on its way to this
    // thread; a box opened now would have missed the closing loop in MessageBoxEndAll.
    if (s_blEndAll.load())
    {
        return MessageBoxDefaultAnswer(a_u32Type);
    }
    std::vector<BoxButton> vecbutton = Buttons(a_u32Type);
    if (vecbutton.empty())
    {
        vecbutton = Buttons(MB_OK);
    }
    QWidget *pwidgetOwner = a_pdialogOwner ? a_pdialogOwner->GetWidget() : nullptr;
    QMessageBox box(pwidgetOwner);
    box.setText(QString::fromUtf8(a_szText ? a_szText : ""));
    box.setWindowTitle(QString::fromUtf8(a_szCaption ? a_szCaption : ""));
    switch (a_u32Type & MB_ICONMASK)
    {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    if (a_u32Type & (MB_RTLREADING | MB_RIGHT))
    {
        box.setLayoutDirection(Qt::RightToLeft);
    }
    // Answers are matched by button pointer, since the two buttons with their own text share one
    // role. The order stays that of Buttons, which the default index counts in, however Qt
    // arranges them on screen.
    std::vector<std::pair<QAbstractButton *, int>> vecanswer;
    QAbstractButton *pbuttonEscape = nullptr;
    for (const BoxButton &boxbutton : vecbutton)
    {
        QAbstractButton *pbutton = boxbutton.standardbutton != QMessageBox::NoButton
                                       ? static_cast<QAbstractButton *>(box.addButton(boxbutton.standardbutton))
                                       : static_cast<QAbstractButton *>(box.addButton(QString::fromUtf8(boxbutton.szText), QMessageBox::AcceptRole));
        vecanswer.emplace_back(pbutton, boxbutton.iAnswer);
        if (boxbutton.iAnswer == IDCANCEL)
        {
            pbuttonEscape = pbutton;
        }
    }
    // A lone OK also serves as the way out. For MB_YESNO and MB_ABORTRETRYIGNORE no escape button
    // is named here.
    if (!pbuttonEscape && vecanswer.size() == 1)
    {
        pbuttonEscape = vecanswer[0].first;
    }
    box.setDefaultButton(qobject_cast<QPushButton *>(vecanswer[DefaultIndex(a_u32Type, vecanswer.size())].first));
    box.setEscapeButton(pbuttonEscape);

    s_iOpenBoxes++;
    s_vecpboxOpen.push_back(&box);
    box.exec();
    // The box lives on this stack frame, so its pointer must leave the list before the function
    // returns.
    s_vecpboxOpen.erase(std::find(s_vecpboxOpen.begin(), s_vecpboxOpen.end(), &box));
    // With nested boxes the inner one brings the count from 2 to 1 and flushes nothing; the last
    // to close does.
    if (--s_iOpenBoxes == 0)
    {
        UiFlushDeferredThreadMessages();
    }
    // Tested before the clicked button, as a box ended from outside has no click to report:
    // MB_YESNO with 0x100 then answers IDNO.
    if (box.property("vellumEndAll").toBool())
    {
        return MessageBoxDefaultAnswer(a_u32Type);
    }

    // A box closed without a button answers as its escape button.
    QAbstractButton *pbuttonClicked = box.clickedButton() ? box.clickedButton() : pbuttonEscape;
    for (const auto &[pbutton, iAnswer] : vecanswer)
    {
        if (pbutton == pbuttonClicked)
        {
            return iAnswer;
        }
    }
    return IDCANCEL;
}
} // namespace

int MessageBoxDefaultAnswer(uint32_t a_u32Type)
{
    const std::vector<BoxButton> vecbutton = Buttons(a_u32Type);
    // MB_CANCELTRYCONTINUE answers IDCANCEL whichever default it asks for, and so does a type
    // Buttons does not know.
    if (vecbutton.empty() || (a_u32Type & MB_TYPEMASK) == MB_CANCELTRYCONTINUE)
    {
        return IDCANCEL;
    }
    return vecbutton[DefaultIndex(a_u32Type, vecbutton.size())].iAnswer;
}

bool MessageBoxIsOpen()
{
    return s_iOpenBoxes.load() > 0;
}

// Must run on the application's thread, because it walks the unlocked list. The flag is set first
// so that no new box opens meanwhile; passing false lets boxes be shown again.
void MessageBoxEndAll(bool a_blEnding)
{
    s_blEndAll = a_blEnding;
    if (!a_blEnding)
    {
        return;
    }
    // Each box's loop ends; its caller goes on once the loops above it have.
    for (QMessageBox *pbox : s_vecpboxOpen)
    {
        pbox->setProperty("vellumEndAll", true);
        pbox->done(QDialog::Rejected);
    }
}

void MessageBoxSetHook(std::function<int(const MessageBoxRequest &)> a_fnHook)
{
    std::lock_guard<std::mutex> lock(s_mutexHook);
    s_fnHook = std::move(a_fnHook);
}

int MessageBox(CDialog *a_pdialogOwner, const char *a_szText, const char *a_szCaption, uint32_t a_u32Type)
{
    std::function<int(const MessageBoxRequest &)> fnHook;
    {
        std::lock_guard<std::mutex> lock(s_mutexHook);
        // Copied under the lock and called outside it, so a hook may itself call MessageBox or
        // MessageBoxSetHook without deadlock.
        fnHook = s_fnHook;
    }
    if (fnHook)
    {
        const int iAnswer = fnHook(MessageBoxRequest{a_szText ? a_szText : "", a_szCaption ? a_szCaption : "", a_u32Type, a_pdialogOwner});
        // An answer of 0 from the hook means it declines, and the request goes on to a real box.
        if (iAnswer != 0)
        {
            return iAnswer;
        }
    }
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
    {
        return 0;
    }
    // Also without waiting for the application's thread, which may be busy
    // ending the window.
    if (s_blEndAll.load())
    {
        return MessageBoxDefaultAnswer(a_u32Type);
    }
    // Widgets live on the application's thread: a box asked for by another
    // thread is shown there, and the asking thread waits for its answer.
    int iAnswer = 0;
    UiRunOnGuiThread([&]() { iAnswer = ShowBox(a_pdialogOwner, a_szText, a_szCaption, a_u32Type); });
    return iAnswer;
}
