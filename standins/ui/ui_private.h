// What the layer's sources share: the event that carries a posted message, the
// widget behind a dialog, and the open-box count.
#pragma once

#include <QDialog>
#include <QEvent>
#include <functional>

#include "ui_defs.h"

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

// Runs a function on the thread of the Qt application and waits for it; at
// once when called there; nothing when the layer did not make the application.
void UiRunOnGuiThread(const std::function<void()> &a_fn);
bool UiOnGuiThread();
