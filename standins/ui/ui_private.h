// What the layer's sources share: the event that carries a posted message, the
// widget behind a dialog, and the open-box count.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QImage>
#include <functional>

#include "ui_defs.h"
#include "ui_window.h"

// A posted window or thread message.
class UiMessageEvent : public QEvent
{
public:
    UiMessageEvent(uint32_t a_u32Message, WPARAM a_wParam, LPARAM a_lParam)
        : QEvent(Type()), m_u32Message(a_u32Message), m_wParam(a_wParam), m_lParam(a_lParam)
    {
    }
    static QEvent::Type Type();

    uint32_t m_u32Message;
    WPARAM m_wParam;
    LPARAM m_lParam;
};

// Qt hands posted events between threads under locks of its own, which the
// thread sanitizer cannot see: a poster publishes its event here before
// posting, and a receiver takes that before reading one.
void UiPublishEvents();
void UiAcquireEvents();

class CDialog;

// Runs a function on the thread of the Qt application and waits for it; at
// once when called there; nothing when the layer did not make the application.
void UiRunOnGuiThread(const std::function<void()> &a_fn);
bool UiOnGuiThread();

// Thread messages held while a box was open go out when the last box closes.
void UiFlushDeferredThreadMessages();

class QMenuBar;
class QWidget;

// Something a dialog's client area holds at a logical rectangle: a control,
// a child window or a toolbar.
enum : int
{
    UI_PLACED_CONTROL = 0,
    UI_PLACED_CHILD = 1,
    UI_PLACED_TOOLBAR = 2
};
struct UiPlaced
{
    QPointer<QWidget> pwidget;
    RECT rect;
    int iId;
    int iKind;
    const void *pvOwner;
};

// The dialog's client area while its window exists; else null.
QWidget *UiClientWidget(CDialog *a_pdialog);
// Puts the widget at the logical rectangle (mirrored when right to left) and
// keeps it there through resizes, until it is unplaced or destroyed.
void UiPlace(CDialog *a_pdialog, QWidget *a_pwidget, const RECT &a_rect, int a_iKind, const void *a_pvOwner, int a_iId = -1);
void UiUnplace(CDialog *a_pdialog, QWidget *a_pwidget);
bool UiPlacedRect(CDialog *a_pdialog, QWidget *a_pwidget, RECT *a_prect);
// A changed layout is written to VELLUM_LAYOUT_DUMP once the events settle.
void UiScheduleDump(CDialog *a_pdialog);
// Sends a command to the dialog as its controls do.
void UiSendCommand(CDialog *a_pdialog, uint32_t a_u32Id);

// The menu bar made from a template.
std::unique_ptr<UiMenu> UiCreateMenu(QMenuBar *a_pmenubar, const UiMenuTemplate *a_ptemplate, CDialog *a_pdialog);
// The picture behind an image object.
QImage &UiImageData(const UiImage &a_uiimage);
// The dialog font as Qt has it.
class QFont;
QFont UiDialogFont();
