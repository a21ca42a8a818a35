// The window layer on Qt's offscreen platform: posted and thread messages in
// order through PreTranslateMessage, timers by id, modal loops, message boxes,
// window states, right-to-left layout, the string table, dialog templates in
// dialog units, menus, toolbars, child windows, modeless dialogs and the hooks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui_app.h"
#include "ui_dialog.h"
#include "ui_msgbox.h"
#include "ui_strings.h"
#include "testutil.h"

namespace
{
// A dialog whose handlers are functions set by each test; it records every
// message as "pre:<n>" (PreTranslateMessage), "timer:<id>", "cmd:<id>" and
// "msg:<n>" (WindowProc).
class TestDialog : public CDialog
{
public:
    explicit TestDialog(CDialog *a_pParent = nullptr) : CDialog(0, a_pParent) {}

    // Handlers append to this in the order they run, so a test can compare the whole course of a
    // dialog with one expected list.
    std::vector<std::string> vecstrSeen;
    std::function<void(TestDialog *)> fnInit;
    std::function<BOOL(TestDialog *, MSG *)> fnPre;
    std::function<void(TestDialog *, UINT_PTR)> fnTimer;
    std::function<void(TestDialog *, uint32_t)> fnMessage;
    bool blDestroyed = false;
    // Taken inside OnDestroy, it tells whether the window was still there at that moment, which
    // cannot be seen any more once the dialog has ended.
    bool blWindowAtDestroy = false;

    BOOL OnInitDialog() override
    {
        if (fnInit)
        {
            fnInit(this);
        }
        return TRUE;
    }
    void OnDestroy() override
    {
        blDestroyed = true;
        blWindowAtDestroy = GetWidget() != nullptr;
    }
    BOOL PreTranslateMessage(MSG *a_pmsg) override
    {
        // A timer is recorded by its negated id, so timer 44 gives "pre:-44" and cannot be
        // mistaken for a message number, while WM_USER + 1 gives "pre:1025".
        vecstrSeen.push_back("pre:" + std::to_string(a_pmsg->message == WM_TIMER ? -(int64_t)a_pmsg->wParam : (int64_t)a_pmsg->message));
        // Without a handler the answer is FALSE, which lets the message go on to the window; TRUE
        // would consume it.
        return fnPre ? fnPre(this, a_pmsg) : FALSE;
    }
    void OnTimer(UINT_PTR a_uId) override
    {
        vecstrSeen.push_back("timer:" + std::to_string(a_uId));
        if (fnTimer)
        {
            fnTimer(this, a_uId);
        }
    }
    BOOL OnCommand(uint32_t a_u32Id) override
    {
        vecstrSeen.push_back("cmd:" + std::to_string(a_u32Id));
        // The record is made before the base class acts, so a command that ends the dialog still
        // shows up. The base class must be called, since it turns IDOK and IDCANCEL into the end
        // of the dialog.
        return CDialog::OnCommand(a_u32Id);
    }
    // Commands and timers go to their own handlers, so they leave no "msg:" record here; the first
    // test's list shows "cmd:200" and no "msg:273".
    LRESULT WindowProc(uint32_t a_u32Message, WPARAM, LPARAM) override
    {
        vecstrSeen.push_back("msg:" + std::to_string(a_u32Message));
        if (fnMessage)
        {
            fnMessage(this, a_u32Message);
        }
        return 0;
    }
};

// Finds the visible message box among the top-level windows, or null when none is up. Hidden boxes
// that still exist are passed over.
QMessageBox *OpenBox()
{
    for (QWidget *pwidget : QApplication::topLevelWidgets())
    {
        QMessageBox *pbox = qobject_cast<QMessageBox *>(pwidget);
        if (pbox && pbox->isVisible())
        {
            return pbox;
        }
    }
    return nullptr;
}

// Presses the default button of the open box as the Enter key would.
void PressDefault()
{
    // The assertions leave only this function when they fail, not the test that called it.
    QMessageBox *pbox = OpenBox();
    ASSERT_NE(pbox, nullptr);
    ASSERT_NE(pbox->defaultButton(), nullptr);
    // click() works at once and without key events, so the result does not depend on which window
    // has the focus.
    pbox->defaultButton()->click();
}

} // namespace

TEST(UiApp, RunsOffscreen)
{
    // The whole suite relies on main having chosen the offscreen platform; with another one the
    // window tests would need a display.
    EXPECT_EQ(QGuiApplication::platformName(), QString("offscreen"));
}

TEST(UiDialog, PostedMessagesPassPreTranslateInOrder)
{
    TestDialog dlg;
    dlg.fnInit = [](TestDialog *p) {
        // Everything is posted during set-up, before the loop runs, so the messages must wait in
        // the queue and come out in the order they went in.
        for (uint32_t u = 1; u <= 4; u++)
        {
            EXPECT_TRUE(p->PostMessage(WM_USER + u));
        }
        p->PostMessage(WM_COMMAND, 200);
        // Posted last, it ends the dialog only after everything before it has been handled.
        p->PostMessage(WM_USER + 99);
    };
    // The third is consumed before it reaches the window.
    dlg.fnPre = [](TestDialog *, MSG *a_pmsg) { return a_pmsg->message == WM_USER + 3 ? TRUE : FALSE; };
    dlg.fnMessage = [](TestDialog *p, uint32_t a_u32) {
        if (a_u32 == WM_USER + 99)
        {
            p->EndDialog(42);
        }
    };
    EXPECT_EQ(dlg.DoModal(), 42);
    // WM_USER is 1024, so the four messages are 1025 to 1028. 1027 has only its "pre" entry
    // because it was consumed, 273 is WM_COMMAND and arrives as "cmd:200", and 1123 is the closing
    // WM_USER + 99.
    const std::vector<std::string> vecstrExpected = {"pre:1025", "msg:1025", "pre:1026", "msg:1026", "pre:1027",  "pre:1028",
                                                     "msg:1028", "pre:273",  "cmd:200",  "pre:1123", "msg:1123"};
    EXPECT_EQ(dlg.vecstrSeen, vecstrExpected);
    EXPECT_TRUE(dlg.blDestroyed);
    EXPECT_TRUE(dlg.blWindowAtDestroy);
}

TEST(UiDialog, MessagesFromOtherThreadsKeepEachThreadsOrder)
{
    constexpr int c_iThreads = 4;
    constexpr int c_iEach = 200;
    TestDialog dlg;
    std::vector<std::thread> vecthread;
    // One list per sending thread, picked by wParam. The order between threads is left open; only
    // the order within each thread is checked.
    std::vector<std::vector<int>> vecvecSeen(c_iThreads);
    int iSeen = 0;
    dlg.fnInit = [&](TestDialog *p) {
        for (int i = 0; i < c_iThreads; i++)
        {
            vecthread.emplace_back([p, i]() {
                for (int j = 0; j < c_iEach; j++)
                {
                    p->PostMessage(WM_APP, (WPARAM)i, j);
                }
            });
        }
    };
    // The handler runs on the application's thread alone, so the counter and the lists need no
    // lock although four threads are posting.
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        p->vecstrSeen.clear();
        vecvecSeen[a_pmsg->wParam].push_back((int)a_pmsg->lParam);
        // 4 threads with 200 messages each make 800; the dialog ends with the last of them, so a
        // lost message would keep it open.
        if (++iSeen == c_iThreads * c_iEach)
        {
            p->EndDialog(IDOK);
        }
        return TRUE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The threads must be joined before vecthread goes away, since destroying a joinable
    // std::thread terminates the program.
    for (std::thread &thread : vecthread)
    {
        thread.join();
    }
    for (const std::vector<int> &vec : vecvecSeen)
    {
        ASSERT_EQ(vec.size(), (size_t)c_iEach);
        for (int j = 0; j < c_iEach; j++)
        {
            EXPECT_EQ(vec[j], j);
        }
    }
}

TEST(UiDialog, TimersFireByIdUntilKilled)
{
    TestDialog dlg;
    int iFired88 = 0;
    int iFired44 = 0;
    dlg.fnInit = [](TestDialog *p) {
        // A timer gets the id it was asked for. Number 33 is killed before the loop starts and
        // must not fire, and the second kill reports that there is nothing left to kill.
        EXPECT_EQ(p->SetTimer(33, 0), 33u);
        EXPECT_TRUE(p->KillTimer(33));
        EXPECT_FALSE(p->KillTimer(33));
        EXPECT_EQ(p->SetTimer(88, 0), 88u);
        EXPECT_EQ(p->SetTimer(44, 0), 44u);
    };
    dlg.fnTimer = [&](TestDialog *p, UINT_PTR a_uId) {
        if (a_uId == 88)
        {
            iFired88++;
            // Timer 88 kills itself on its first firing, so with an interval of 0 a count above 1
            // would mean that a killed timer still came through.
            p->KillTimer(88);
        }
        else if (a_uId == 44)
        {
            // Runs until 88 has fired and a few more times, then stops.
            if (++iFired44 >= 3 && iFired88 > 0)
            {
                // Both conditions are needed: 44 has to fire at least three times, and 88 must
                // have had its turn. If 88 is late, 44 simply keeps counting past 3.
                p->KillTimer(44);
                p->EndDialog(IDOK);
            }
        }
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(iFired88, 1);
    EXPECT_GE(iFired44, 3);
    for (const std::string &str : dlg.vecstrSeen)
    {
        EXPECT_NE(str, "timer:33");
    }
    // Every timer message passed PreTranslateMessage first.
    for (size_t s = 0; s < dlg.vecstrSeen.size(); s++)
    {
        if (dlg.vecstrSeen[s].rfind("timer:", 0) == 0)
        {
            ASSERT_GT(s, 0u);
            // Cutting the six characters of "timer:" leaves the id, so "timer:44" must directly
            // follow "pre:-44".
            EXPECT_EQ(dlg.vecstrSeen[s - 1], "pre:-" + dlg.vecstrSeen[s].substr(6));
        }
    }
}

TEST(UiDialog, TimerConsumedByPreTranslateNeverReachesOnTimer)
{
    TestDialog dlg;
    int iPumped = 0;
    dlg.fnInit = [](TestDialog *p) { p->SetTimer(44, 0); };
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        // The counter stands last in the condition, so it moves only for timer 44. Reaching 2
        // shows that consuming the first message did not stop the timer.
        if (a_pmsg->message == WM_TIMER && a_pmsg->wParam == 44 && ++iPumped == 2)
        {
            p->KillTimer(44);
            p->EndDialog(IDOK);
        }
        // TRUE consumes the message, so no "timer:" record may appear although the timer fired
        // twice.
        return TRUE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(iPumped, 2);
    for (const std::string &str : dlg.vecstrSeen)
    {
        EXPECT_EQ(str.rfind("timer:", 0), std::string::npos) << str;
    }
}

TEST(UiDialog, NoWindowOutsideDoModal)
{
    TestDialog dlg;
    // Before DoModal there is no window, so each call reports failure: 0 for the timer, false for
    // the others.
    EXPECT_EQ(dlg.SetTimer(1, 10), 0u);
    EXPECT_FALSE(dlg.PostMessage(WM_USER));
    EXPECT_FALSE(dlg.ShowWindow(SW_SHOW));
    EXPECT_FALSE(dlg.IsRunning());
    dlg.fnInit = [](TestDialog *p) {
        EXPECT_TRUE(p->IsRunning());
        // Ending during set-up never enters the loop; a message posted now is
        // dropped with the window.
        p->PostMessage(WM_USER + 5);
        p->EndDialog(IDCANCEL);
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg.blDestroyed);
    EXPECT_FALSE(dlg.IsRunning());
    EXPECT_FALSE(dlg.PostMessage(WM_USER));
    // The record is empty: the posted message never came to PreTranslateMessage, and EndDialog
    // ended the dialog without sending a command.
    EXPECT_EQ(dlg.vecstrSeen, std::vector<std::string>{});
}

TEST(UiDialog, EscapeAndCloseArriveAsCancel)
{
    TestDialog dlg;
    // The message makes sure the loop is running when the window is closed.
    dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER); };
    dlg.fnMessage = [](TestDialog *p, uint32_t) { p->GetWidget()->close(); };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // 2 is IDCANCEL. Closing the widget goes through OnCommand like a pressed Cancel button and
    // does not just take the window away.
    EXPECT_EQ(dlg.vecstrSeen.back(), "cmd:2");
}

TEST(UiDialog, NestedDialogsEndInnermostFirst)
{
    TestDialog dlgOuter;
    TestDialog dlgInner(&dlgOuter);
    INT_PTR iInner = 0;
    dlgOuter.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER); };
    // The inner dialog runs inside the outer one's message handler, so its loop is nested in the
    // outer loop.
    dlgOuter.fnMessage = [&](TestDialog *, uint32_t) { iInner = dlgInner.DoModal(); };
    dlgInner.fnInit = [&](TestDialog *p) {
        // The outer window still takes its messages while the inner one runs.
        dlgOuter.PostMessage(WM_USER + 1);
        p->PostMessage(WM_USER + 2);
    };
    dlgInner.fnMessage = [&](TestDialog *p, uint32_t) {
        // The outer dialog is told to end first, but its DoModal can return only after the inner
        // DoModal below it on the stack has. Each must still keep its own result, 7 and 8.
        dlgOuter.EndDialog(7);
        p->EndDialog(8);
    };
    EXPECT_EQ(dlgOuter.DoModal(), 7);
    EXPECT_EQ(iInner, 8);
}

// A show command with the state expected afterwards. A minimized window counts as visible and
// iconic at once.
struct ShowCase
{
    int iCmdShow;
    bool blVisible;
    bool blIconic;
};

class UiWindowState : public ::testing::TestWithParam<ShowCase>
{
};

TEST_P(UiWindowState, ShowWindowSetsTheState)
{
    const ShowCase showcase = GetParam();
    TestDialog dlg;
    dlg.SetWindowText("VEXOR Folio Capture Station ");
    dlg.fnInit = [&](TestDialog *p) {
        // The state is set during set-up and checked from a posted message once the loop runs, so
        // showing the dialog must not undo it; with SW_HIDE the window has to stay hidden.
        p->ShowWindow(showcase.iCmdShow);
        p->PostMessage(WM_USER);
    };
    dlg.fnMessage = [&](TestDialog *p, uint32_t) {
        EXPECT_EQ(p->IsWindowVisible() != FALSE, showcase.blVisible);
        EXPECT_EQ(p->IsIconic() != FALSE, showcase.blIconic);
        // The title's trailing space must survive.
        EXPECT_EQ(p->GetWidget()->windowTitle().toStdString(), "VEXOR Folio Capture Station ");
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

// The test names are built from the command's number, so each case needs a different one; the test
// framework does not accept equal names.
INSTANTIATE_TEST_SUITE_P(States, UiWindowState,
                         ::testing::Values(ShowCase{SW_HIDE, false, false}, ShowCase{SW_SHOWMINIMIZED, true, true}, ShowCase{SW_MINIMIZE, true, true},
                                           ShowCase{SW_SHOWNORMAL, true, false}, ShowCase{SW_SHOWMAXIMIZED, true, false}),
                         [](const ::testing::TestParamInfo<ShowCase> &a_info) { return "Show" + std::to_string(a_info.param.iCmdShow); });

TEST(UiDialog, ResizingReachesOnSize)
{
    struct SizeDialog : TestDialog
    {
        std::vector<std::string> vecstrSizes;
        void OnSize(uint32_t a_u32Type, int a_iCx, int a_iCy) override
        {
            vecstrSizes.push_back(std::to_string(a_u32Type) + ":" + std::to_string(a_iCx) + "x" + std::to_string(a_iCy));
        }
    } dlg;
    dlg.fnInit = [&](TestDialog *p) { p->PostMessage(WM_USER); };
    dlg.fnMessage = [&](TestDialog *p, uint32_t) {
        // Sizes seen while the window was being shown are dropped, so that only the resize below
        // is left to compare.
        dlg.vecstrSizes.clear();
        p->GetWidget()->resize(321, 123);
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The record reads type, width and height; type 0 stands for a window that is neither
    // minimized nor maximized.
    EXPECT_EQ(dlg.vecstrSizes, std::vector<std::string>{"0:321x123"});
}

// System commands are carried out first, then reach OnSysCommand; the close
// box's command ends the dialog as Escape does.
TEST(UiDialog, SystemCommandsAreCarriedOutThenReachOnSysCommand)
{
    struct SysDialog : CDialog
    {
        std::vector<std::string> vecstrSeen;
        BOOL OnInitDialog() override
        {
            ShowWindow(SW_SHOWNORMAL);
            for (const auto &[u32Command, lParam] : std::vector<std::pair<uint32_t, LPARAM>>{{SC_MAXIMIZE, 0},
                                                                                            {SC_DEFAULT, 0},
                                                                                            {SC_MINIMIZE, 0},
                                                                                            {SC_RESTORE, 0},
                                                                                            {SC_MINIMIZE, 0},
                                                                                            {SC_MOVE, (LPARAM)((40 << 16) | 30)},
                                                                                            {SC_SIZE, (LPARAM)((200 << 16) | 300)},
                                                                                            {SC_CLOSE, 0}})
            {
                // The commands are only queued here and are carried out one by one once the loop
                // runs. SC_MOVE and SC_SIZE pack two values into lParam, the first in the low 16
                // bits: (40 << 16) | 30 means x 30 and y 40.
                PostMessage(WM_SYSCOMMAND, u32Command, lParam);
            }
            return TRUE;
        }
        void OnSysCommand(uint32_t a_u32Command) override
        {
            QWidget *pwidget = GetWidget();
            // The state is read from the widget inside the handler, so the record shows that the
            // command had taken effect before the handler was called.
            std::string str = std::to_string(a_u32Command) + (pwidget->isMinimized() ? " min" : pwidget->isMaximized() ? " max" : " normal");
            if (a_u32Command == SC_MOVE)
            {
                str += " " + std::to_string(pwidget->x()) + "," + std::to_string(pwidget->y());
            }
            if (a_u32Command == SC_SIZE)
            {
                str += " " + std::to_string(pwidget->width()) + "x" + std::to_string(pwidget->height());
            }
            vecstrSeen.push_back(str);
        }
    } dlg;
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    // SC_MOVE (61456) follows a minimize and yet reads "normal", so moving also brings the window
    // back. The size (200 << 16) | 300 reads as 300x200. SC_CLOSE (61536) is still recorded before
    // the dialog ends with IDCANCEL.
    EXPECT_EQ(dlg.vecstrSeen, (std::vector<std::string>{"61488 max", "61792 normal", "61472 min", "61728 normal", "61472 min", "61456 normal 30,40",
                                                        "61440 normal 300x200", "61536 normal"}));
}

TEST(UiDialog, RightToLeftLayoutAndControlTexts)
{
    TestDialog dlg;
    // Set before the window exists, the direction has to be remembered and applied when DoModal
    // makes the window.
    dlg.SetRightToLeft(true);
    dlg.fnInit = [](TestDialog *p) {
        EXPECT_EQ(p->GetWidget()->layoutDirection(), Qt::RightToLeft);
        p->AddControl(701, new QLabel(p->GetWidget()));
        EXPECT_TRUE(p->SetDlgItemText(701, "Total: 3"));
        // No control has the id 702, so setting its text reports failure.
        EXPECT_FALSE(p->SetDlgItemText(702, "none"));
        EXPECT_EQ(p->GetDlgItemText(701), "Total: 3");
        // The direction can also be changed while the window exists, and takes effect at once.
        p->SetRightToLeft(false);
        EXPECT_EQ(p->GetWidget()->layoutDirection(), Qt::LeftToRight);
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The controls go with the window, so the id finds nothing after DoModal.
    EXPECT_EQ(dlg.GetDlgItem(701), nullptr);
}

TEST(UiApp, ThreadMessagesReachTheMainWindowsPreTranslate)
{
    struct TestApp : CWinApp
    {
    } app;
    TestDialog dlg;
    // Messages posted to the thread have no window of their own; the application object passes
    // them to its main window's PreTranslateMessage.
    app.m_pMainWnd = &dlg;
    const uint64_t u64Gui = UiGetCurrentThreadId();
    std::thread thread;
    dlg.fnInit = [&](TestDialog *) {
        thread = std::thread([u64Gui]() {
            // An id that belongs to no known thread is refused, and the message after it must
            // still arrive.
            EXPECT_FALSE(CWinApp::PostThreadMessage(u64Gui + 1000000, 0x8000, 1, 2));
            EXPECT_TRUE(CWinApp::PostThreadMessage(u64Gui, 0x8000, 1, 0x0101));
        });
    };
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        // A null pWnd marks a message that was posted to the thread and not to a window.
        EXPECT_EQ(a_pmsg->pWnd, nullptr);
        EXPECT_EQ(a_pmsg->wParam, 1u);
        EXPECT_EQ(a_pmsg->lParam, 0x0101);
        p->EndDialog(IDOK);
        return TRUE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    thread.join();
    // 0x8000 is 32768. The handler consumed the message, so nothing follows the "pre" entry.
    EXPECT_EQ(dlg.vecstrSeen, std::vector<std::string>{"pre:32768"});
    // The dialog is declared after the application and so is destroyed first; the pointer is
    // cleared to keep the application from holding a dead one.
    app.m_pMainWnd = nullptr;
}

TEST(UiApp, RunGivesExitInstancesCodeAndTheCommandLine)
{
    struct TestApp : CWinApp
    {
        std::string strSeen;
        BOOL InitInstance() override
        {
            strSeen = CommandLine();
            TestDialog dlg;
            m_pMainWnd = &dlg;
            // The posted IDOK is handled as soon as the loop starts, so the dialog ends by itself.
            dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_COMMAND, IDOK); };
            EXPECT_EQ(dlg.DoModal(), IDOK);
            m_pMainWnd = nullptr;
            // After FALSE, Run goes on to ExitInstance, whose 57 becomes the result.
            return FALSE;
        }
        int ExitInstance() override { return 57; }
    } app;
    char szProgram[] = "vellum", szA[] = "-sf", szB[] = "/tmp/a b", szC[] = "";
    char *aszArgv[] = {szProgram, szA, szB, szC, nullptr};
    EXPECT_EQ(app.Run(4, aszArgv, true), 57);
    // The program name is left out, an argument with a blank gets quotes, and an empty one becomes
    // a pair of quotes so that it is not lost.
    EXPECT_EQ(app.strSeen, "-sf \"/tmp/a b\" \"\"");
    EXPECT_EQ(CWinApp::Get(), &app);
}

// A box type, with its default-button flag, and the button that must answer it.
struct DefaultCase
{
    uint32_t u32Type;
    int iAnswer;
};

class UiMessageBoxDefault : public ::testing::TestWithParam<DefaultCase>
{
};

// The default button of each box type, without a box and with one whose
// default button is pressed.
TEST_P(UiMessageBoxDefault, DefaultButtonAnswers)
{
    const DefaultCase defaultcase = GetParam();
    // The answer is worked out from the type alone, without showing a box.
    EXPECT_EQ(MessageBoxDefaultAnswer(defaultcase.u32Type), defaultcase.iAnswer);
    // Only the types up to MB_RETRYCANCEL are also shown as real boxes; the higher ones in the
    // table are checked by the calculation alone.
    if ((defaultcase.u32Type & MB_TYPEMASK) <= MB_RETRYCANCEL)
    {
        // MessageBox blocks until it is answered, so the press is scheduled first and runs inside
        // the box's own loop.
        QTimer::singleShot(0, []() { PressDefault(); });
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", defaultcase.u32Type | MB_ICONWARNING), defaultcase.iAnswer);
        EXPECT_FALSE(MessageBoxIsOpen());
    }
}

// A default button beyond the last one falls back to the first: MB_OKCANCEL has two buttons, so
// MB_DEFBUTTON3 gives IDOK, while MB_YESNOCANCEL has a third and gives IDCANCEL. The types 7 and
// 15 answer IDCANCEL.
INSTANTIATE_TEST_SUITE_P(
    Types, UiMessageBoxDefault,
    ::testing::Values(DefaultCase{MB_OK, IDOK}, DefaultCase{MB_OK | MB_DEFBUTTON2, IDOK}, DefaultCase{MB_OK | MB_DEFBUTTON4, IDOK},
                      DefaultCase{MB_OKCANCEL, IDOK}, DefaultCase{MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL}, DefaultCase{MB_OKCANCEL | MB_DEFBUTTON3, IDOK},
                      DefaultCase{MB_OKCANCEL | MB_DEFBUTTON4, IDOK}, DefaultCase{MB_ABORTRETRYIGNORE, IDABORT},
                      DefaultCase{MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY}, DefaultCase{MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
                      DefaultCase{MB_ABORTRETRYIGNORE | MB_DEFBUTTON4, IDABORT}, DefaultCase{MB_YESNOCANCEL, IDYES},
                      DefaultCase{MB_YESNOCANCEL | MB_DEFBUTTON2, IDNO}, DefaultCase{MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
                      DefaultCase{MB_YESNOCANCEL | MB_DEFBUTTON4, IDYES}, DefaultCase{MB_YESNO, IDYES}, DefaultCase{MB_YESNO | MB_DEFBUTTON2, IDNO},
                      DefaultCase{MB_YESNO | MB_DEFBUTTON3, IDYES}, DefaultCase{MB_YESNO | MB_DEFBUTTON4, IDYES}, DefaultCase{MB_RETRYCANCEL, IDRETRY},
                      DefaultCase{MB_RETRYCANCEL | MB_DEFBUTTON2, IDCANCEL}, DefaultCase{MB_RETRYCANCEL | MB_DEFBUTTON3, IDRETRY},
                      DefaultCase{MB_RETRYCANCEL | MB_DEFBUTTON4, IDRETRY}, DefaultCase{MB_CANCELTRYCONTINUE, IDCANCEL},
                      DefaultCase{MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, IDCANCEL}, DefaultCase{7, IDCANCEL}, DefaultCase{15 | MB_DEFBUTTON3, IDCANCEL}),
    [](const ::testing::TestParamInfo<DefaultCase> &a_info) {
        // Each type value occurs once in the table, which keeps the generated test names distinct.
        return "Type" + std::to_string(a_info.param.u32Type) + "Answers" + std::to_string(a_info.param.iAnswer);
    });

TEST(UiMessageBox, ClosedBoxAnswersItsEscapeButton)
{
    for (const auto &[u32Type, iAnswer] : std::vector<std::pair<uint32_t, int>>{{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL}})
    {
        // The box is closed without pressing a button. With MB_OK the only button counts as the
        // answer, with the other two types it is Cancel.
        QTimer::singleShot(0, []() { OpenBox()->close(); });
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", u32Type), iAnswer) << u32Type;
    }
}

// A key held down repeats into whatever window has the focus. A box or a
// dialog that its first press ended takes none of its repeats: a held Return
// or Escape answers no later box or dialog before anyone has seen it (as
// when a tool pressed the key in a box and could not release it once the box
// was gone); a key pressed in the new window is taken as ever.
TEST(UiMessageBox, AHeldKeyAnswersNoLaterBoxOrDialog)
{
    // Sends a key press straight to a widget and returns when it has been handled. The last
    // argument marks the event as a repeat of a held key.
    const auto fnPress = [](QWidget *a_pwidget, int a_iKey, bool a_blRepeat) {
        QKeyEvent keyevent(QEvent::KeyPress, a_iKey, Qt::NoModifier, a_iKey == Qt::Key_Escape ? QString(QChar(27)) : QString("\r"), a_blRepeat);
        QApplication::sendEvent(a_pwidget, &keyevent);
    };
    QTimer::singleShot(0, [&]() { fnPress(OpenBox()->defaultButton(), Qt::Key_Return, false); });
    EXPECT_EQ(MessageBox(nullptr, "first", "caption", MB_OKCANCEL), IDOK);
    bool blBoxStayed = false;
    // Stands for the held key: three rounds of repeated Return and Escape, with the event loop run
    // in between, so that a box wrongly ended by a repeat would be gone by the check.
    QTimer::singleShot(0, [&]() {
        QMessageBox *pbox = OpenBox();
        ASSERT_NE(pbox, nullptr);
        for (int i = 0; i < 3; i++)
        {
            fnPress(pbox->defaultButton(), Qt::Key_Return, true);
            fnPress(pbox, Qt::Key_Escape, true);
            UiProcessEvents();
        }
        blBoxStayed = OpenBox() == pbox;
        fnPress(pbox->defaultButton(), Qt::Key_Return, false);
    });
    // Both the repeats and the fresh press would give IDCANCEL here, so the answer alone proves
    // nothing; blBoxStayed shows that the box outlived the repeats.
    EXPECT_EQ(MessageBox(nullptr, "second", "caption", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    EXPECT_TRUE(blBoxStayed);

    TestDialog dlg;
    bool blDialogStayed = false;
    dlg.fnInit = [&](TestDialog *p) {
        QTimer::singleShot(0, [&, p]() {
            for (int i = 0; i < 3; i++)
            {
                fnPress(p->GetWidget(), Qt::Key_Escape, true);
                fnPress(p->GetWidget(), Qt::Key_Return, true);
                UiProcessEvents();
            }
            // Neither Cancel (2) nor OK (1) may have been recorded after the repeats. The fresh
            // Escape that follows is what ends the dialog.
            blDialogStayed = p->IsRunning() && std::find(p->vecstrSeen.begin(), p->vecstrSeen.end(), "cmd:2") == p->vecstrSeen.end() &&
                             std::find(p->vecstrSeen.begin(), p->vecstrSeen.end(), "cmd:1") == p->vecstrSeen.end();
            fnPress(p->GetWidget(), Qt::Key_Escape, false);
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(blDialogStayed);
}

TEST(UiMessageBox, BoxCarriesTextCaptionIconAndReadingOrder)
{
    // The checks run while MessageBox is blocked, since the box exists only until it is answered.
    QTimer::singleShot(0, []() {
        QMessageBox *pbox = OpenBox();
        EXPECT_EQ(pbox->text().toStdString(), "Unable to display image");
        EXPECT_EQ(pbox->windowTitle().toStdString(), "VEXOR Folio Capture Station");
        // MB_ICONERROR has to become the Critical icon, and MB_RTLREADING the right-to-left layout
        // checked below.
        EXPECT_EQ(pbox->icon(), QMessageBox::Critical);
        EXPECT_EQ(pbox->layoutDirection(), Qt::RightToLeft);
        PressDefault();
    });
    EXPECT_EQ(MessageBox(nullptr, "Unable to display image", "VEXOR Folio Capture Station", MB_OK | MB_ICONERROR | MB_RTLREADING), IDOK);
}

TEST(UiMessageBox, HookAnswersWithoutABox)
{
    std::vector<MessageBoxRequest> vecrequest;
    // With a hook set, its return value is the answer and no box is shown; nothing is scheduled
    // here to press a button.
    MessageBoxSetHook([&](const MessageBoxRequest &a_request) {
        vecrequest.push_back(a_request);
        return IDRETRY;
    });
    EXPECT_EQ(MessageBox(nullptr, "t", "c", MB_RETRYCANCEL), IDRETRY);
    // The hook outlives the test and refers to the local list, so it must be taken out before the
    // list goes away.
    MessageBoxSetHook(nullptr);
    ASSERT_EQ(vecrequest.size(), 1u);
    EXPECT_EQ(vecrequest[0].strText, "t");
    EXPECT_EQ(vecrequest[0].strCaption, "c");
    EXPECT_EQ(vecrequest[0].u32Type, (uint32_t)MB_RETRYCANCEL);
}

// A box's own loop dispatches the window's messages without
// PreTranslateMessage, as the image pump relies on.
TEST(UiMessageBox, OpenBoxSkipsPreTranslate)
{
    TestDialog dlg;
    int iAnswer = 0;
    dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER + 1); };
    dlg.fnMessage = [&](TestDialog *p, uint32_t a_u32) {
        if (a_u32 == WM_USER + 1)
        {
            // Posted before the box opens, so it is the box's loop that delivers it. WM_USER + 3
            // is posted after the box and goes through the dialog's loop again.
            p->PostMessage(WM_USER + 2);
            iAnswer = MessageBox(p, "question", "caption", MB_YESNO | MB_DEFBUTTON2);
            p->PostMessage(WM_USER + 3);
        }
        else if (a_u32 == WM_USER + 2)
        {
            EXPECT_TRUE(MessageBoxIsOpen());
            PressDefault();
        }
        else
        {
            p->EndDialog(IDOK);
        }
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(iAnswer, IDNO);
    // 1026 arrives without a "pre" entry because the box's loop handed it over; 1025 and 1027 have
    // both entries.
    const std::vector<std::string> vecstrExpected = {"pre:1025", "msg:1025", "msg:1026", "pre:1027", "msg:1027"};
    EXPECT_EQ(dlg.vecstrSeen, vecstrExpected);
}

// A box asked for by another thread is shown on the application's thread
// while that thread's dialog keeps running.
TEST(UiMessageBox, BoxFromAnotherThreadIsShownOnTheGuiThread)
{
    TestDialog dlg;
    int iAnswer = 0;
    std::thread thread;
    dlg.fnInit = [&](TestDialog *p) {
        // The test cannot know when the other thread's box will come up, so a timer looks for it
        // on each firing. That also shows that timers keep running while the box is open.
        p->SetTimer(5, 0);
        thread = std::thread([&iAnswer, p]() {
            // The call blocks the thread until the box is answered. Only then does it post the
            // message that ends the dialog.
            iAnswer = MessageBox(nullptr, "from a stage", "caption", MB_OKCANCEL | MB_DEFBUTTON2);
            p->PostMessage(WM_USER + 9);
        });
    };
    dlg.fnTimer = [](TestDialog *p, UINT_PTR) {
        if (OpenBox())
        {
            p->KillTimer(5);
            PressDefault();
        }
    };
    dlg.fnMessage = [](TestDialog *p, uint32_t) { p->EndDialog(IDOK); };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The join comes before iAnswer is read, so the other thread's write is finished and visible.
    thread.join();
    EXPECT_EQ(iAnswer, IDCANCEL);
}

TEST(UiApp, ThreadMessagesPostedWhileABoxIsOpenFollowInOrderWhenItCloses)
{
    struct TestApp : CWinApp
    {
    } app;
    TestDialog dlg;
    app.m_pMainWnd = &dlg;
    const uint64_t u64Gui = UiGetCurrentThreadId();
    dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER + 1); };
    dlg.fnMessage = [&](TestDialog *p, uint32_t a_u32) {
        if (a_u32 == WM_USER + 1)
        {
            p->PostMessage(WM_USER + 2);
            // The box blocks here until the handler for WM_USER + 2, run by the box's own loop,
            // has posted messages 1 to 3 and pressed the button.
            MessageBox(p, "wait", "caption", MB_OK);
            // Posted after the box: behind the held ones.
            CWinApp::PostThreadMessage(u64Gui, 0x8000, 4, 0);
        }
        else if (a_u32 == WM_USER + 2)
        {
            for (WPARAM w = 1; w <= 3; w++)
            {
                // These cannot reach PreTranslateMessage while the box is open, so they have to be
                // held and handed on later without loss.
                EXPECT_TRUE(CWinApp::PostThreadMessage(u64Gui, 0x8000, w, 0));
            }
            PressDefault();
        }
    };
    std::vector<WPARAM> vecw;
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        // Only thread messages are collected and consumed; the dialog's own WM_USER messages must
        // pass, as they drive the test.
        if (a_pmsg->pWnd == nullptr)
        {
            vecw.push_back(a_pmsg->wParam);
            if (vecw.size() == 4)
            {
                p->EndDialog(IDOK);
            }
            return TRUE;
        }
        return FALSE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // 4 was posted after the box closed but before the dialog's loop ran again; it must not
    // overtake the three held ones.
    EXPECT_EQ(vecw, (std::vector<WPARAM>{1, 2, 3, 4}));
    app.m_pMainWnd = nullptr;
}

TEST(UiUnits, MulDivRoundsHalfAwayFromZeroWithA64BitProduct)
{
    struct Case
    {
        int32_t a, b, c, r;
    };
    // 12*13/8 is 19.5 and gives 20, -19.5 gives -20, and 7*-3/2 is -10.5 and gives -11. Dividing
    // by 0 gives -1. 2000000000*2 does not fit into 32 bits, so the product needs 64.
    const Case acase[] = {{10, 13, 8, 16}, {12, 13, 8, 20}, {-12, 13, 8, -20}, {5, 7, 4, 9}, {1, 1, 0, -1}, {2000000000, 2, 4, 1000000000}, {7, -3, 2, -11}};
    for (const Case &c : acase)
    {
        EXPECT_EQ(UiMulDiv(c.a, c.b, c.c), c.r) << c.a << "*" << c.b << "/" << c.c;
    }
    // Horizontal units are multiplied by 7/4, vertical ones by 13/8: 2 gives 3.5 and so 4, 21
    // gives 34.125 and so 34, 62 gives 108.5 and so 109, 33 gives 53.625 and so 54.
    const RECT rect = UiMapDialogRect({2, 21, 62, 33}, {7, 13});
    EXPECT_EQ(rect.left, 4);
    EXPECT_EQ(rect.top, 34);
    EXPECT_EQ(rect.right, 109);
    EXPECT_EQ(rect.bottom, 54);
}

TEST(UiUnits, TheDialogFontGivesSevenByThirteenBaseUnits)
{
    // The pixel values expected in the template tests rest on these base units. With another font
    // they would all shift.
    UiSetDialogFont("DejaVu Sans", 8);
    const UiBaseUnits baseunits = UiGetBaseUnits();
    EXPECT_EQ(baseunits.i32Cx, 7);
    EXPECT_EQ(baseunits.i32Cy, 13);
}

namespace
{
// Each row holds id, kind, position and size in dialog units, style and text. Between them the
// rows cover a hidden control (13), a disabled one (15), and the edit control and combo box that
// later tests write to.
const UiControlTemplate s_acontrolTest[] = {
    {10, UI_STATIC, 4, 4, 40, 10, UI_STYLE_SUNKEN, "label"},
    {11, UI_BUTTON, 50, 4, 40, 14, UI_STYLE_DEFAULT, "Go"},
    {12, UI_EDIT, 4, 20, 80, 12, 0, ""},
    {13, UI_STATIC, 0, 0, 10, 10, UI_STYLE_HIDDEN, "marker"},
    {14, UI_COMBOBOX, 4, 36, 80, 12, 0, ""},
    {15, UI_CHECKBOX, 4, 52, 80, 10, UI_STYLE_DISABLED, "check"},
};
// 120 x 80 is the client area in dialog units, and 4243 names the menu template below. The element
// count is computed, so a new control row needs no change here.
const UiDialogTemplate s_dialogTest = {4242, 120, 80, UI_DLG_RESIZABLE, 4243, "Test", s_acontrolTest, sizeof(s_acontrolTest) / sizeof(s_acontrolTest[0])};
// The first number is the depth: "open", the separator and "mode" lie in "file", while "a" and "b"
// lie in "mode". An item belongs to the last popup one level above it, so the order of the rows
// matters.
const UiMenuItemTemplate s_amenuitemTest[] = {
    {0, UI_MENU_POPUP, 0, "file"}, {1, UI_MENU_ITEM, 100, "open"}, {1, UI_MENU_SEPARATOR, 0, ""}, {1, UI_MENU_POPUP, 0, "mode"},
    {2, UI_MENU_ITEM, 101, "a"},   {2, UI_MENU_ITEM, 102, "b"},    {0, UI_MENU_ITEM, 103, "help"},
};
const UiMenuTemplate s_menuTest = {4243, s_amenuitemTest, sizeof(s_amenuitemTest) / sizeof(s_amenuitemTest[0])};
// 0 stands for a separator. It counts as an entry but takes no picture, so these four entries need
// a strip of three.
const uint32_t s_au32ButtonsTest[] = {100, 0, 101, 102};
const UiToolBarTemplate s_toolbarTest = {4244, 24, 24, s_au32ButtonsTest, 4};

class TemplateDialog : public CDialog
{
public:
    // The base class only gets the template's number here. The templates themselves are added in
    // the body, early enough because the window is made later, by DoModal or Create.
    TemplateDialog() : CDialog(4242, nullptr)
    {
        UiTemplateAdd(&s_dialogTest);
        UiTemplateAdd(&s_menuTest);
        UiTemplateAdd(&s_toolbarTest);
    }
    std::function<void(TemplateDialog *)> fnInit;
    std::vector<std::string> vecstrSeen;
    BOOL OnInitDialog() override
    {
        if (fnInit)
        {
            fnInit(this);
        }
        return TRUE;
    }
    BOOL OnCommand(uint32_t a_u32Id) override
    {
        vecstrSeen.push_back("cmd:" + std::to_string(a_u32Id));
        return CDialog::OnCommand(a_u32Id);
    }
    BOOL OnNotify(int a_iId, uint32_t a_u32Code, const std::string &) override
    {
        // Recorded as control id and notification code, in the same list as the commands, so the
        // order between the two can be checked.
        vecstrSeen.push_back("notify:" + std::to_string(a_iId) + ":" + std::to_string(a_u32Code));
        return TRUE;
    }
};

// As text, a failed comparison shows all four edges at once.
std::string Rect(const RECT &a_rect)
{
    return std::to_string(a_rect.left) + "," + std::to_string(a_rect.top) + "," + std::to_string(a_rect.right) + "," + std::to_string(a_rect.bottom);
}
} // namespace

TEST(UiTemplate, ControlsComeFromTheTemplateInDialogUnitsAndMirrorRightToLeft)
{
    UiSetDialogFont("DejaVu Sans", 8);
    for (bool blRtl : {false, true})
    {
        SCOPED_TRACE(blRtl ? "right to left" : "left to right");
        TemplateDialog dlg;
        dlg.SetRightToLeft(blRtl);
        dlg.fnInit = [&](TemplateDialog *p) {
            RECT rectClient;
            ASSERT_TRUE(p->GetClientRect(&rectClient));
            EXPECT_EQ(Rect(rectClient), "0,0,210,130"); // 120 x 80 units at 7 x 13
            RECT rect;
            ASSERT_TRUE(p->GetDlgItemRect(11, &rect));
            // The edges are converted, not the size: right is (50+40)*7/4 = 157.5, so 158, and
            // bottom is (4+14)*13/8 = 29.25, so 29. Converting the height alone would give 23 and
            // a bottom of 30.
            EXPECT_EQ(Rect(rect), "88,7,158,29");
            EXPECT_EQ(p->GetDlgItemText(10), "label");
            EXPECT_FALSE(p->IsDlgItemVisible(13));
            EXPECT_FALSE(p->IsDlgItemEnabled(15));
            EXPECT_TRUE(p->IsDlgItemEnabled(11));
            // What the layout dump shows: the logical and the shown rectangle.
            const std::string strJson = p->LayoutJson();
            // Mirroring turns the edges around in the 210 pixel wide client area: 210-158 = 52 and
            // 210-88 = 122. The logical rectangle stays the same in both directions.
            const std::string strShown = blRtl ? "\"shown\":[52,7,122,29]" : "\"shown\":[88,7,158,29]";
            EXPECT_NE(strJson.find("{\"id\":11,\"rect\":[88,7,158,29]," + strShown + ",\"visible\":true,\"enabled\":true,\"kind\":\"button\",\"text\":\"Go\"}"),
                      std::string::npos)
                << strJson;
            // Moving keeps the logical rectangle; a wider window keeps a
            // mirrored control at its distance from the right edge.
            EXPECT_TRUE(p->MoveDlgItem(10, {0, 100, 50, 120}));
            ASSERT_TRUE(p->GetDlgItemRect(10, &rect));
            EXPECT_EQ(Rect(rect), "0,100,50,120");
            int32_t i32Cx = 0;
            int32_t i32Cy = 0;
            ASSERT_TRUE(p->GetWindowSize(&i32Cx, &i32Cy));
            // Only the width grows, by 100, so the client area becomes 310 pixels wide.
            EXPECT_TRUE(p->SetWindowSize(i32Cx + 100, i32Cy));
            // The resize has to be worked through before the dump shows the new places.
            UiProcessEvents();
            const std::string strJsonWide = p->LayoutJson();
            // Mirrored, the control now lies from 310-50 = 260 to 310-0 = 310. Left to right it
            // does not move.
            const std::string strShownWide = blRtl ? "\"shown\":[260,100,310,120]" : "\"shown\":[0,100,50,120]";
            EXPECT_NE(strJsonWide.find("{\"id\":10,\"rect\":[0,100,50,120]," + strShownWide), std::string::npos) << strJsonWide;
            p->EndDialog(IDOK);
        };
        EXPECT_EQ(dlg.DoModal(), IDOK);
    }
}

TEST(UiTemplate, ControlsNotifyAndMenusAndToolbarsSendCommands)
{
    TemplateDialog dlg;
    dlg.fnInit = [&](TemplateDialog *p) {
        // A text change arrives as an update before the text shows, then a change.
        p->SetDlgItemText(12, "typed");
        EXPECT_EQ(p->GetDlgItemText(12), "typed");
        // Adding returns the index of the new item, counted from 0.
        EXPECT_EQ(p->AddItemString(14, "first"), 0);
        EXPECT_EQ(p->AddItemString(14, "second"), 1);
        // Selecting by code raises no notification; the expected list at the end has none for
        // control 14.
        EXPECT_TRUE(p->SetCurSel(14, 1));
        EXPECT_EQ(p->GetCurSel(14), 1);
        EXPECT_EQ(p->GetItemString(14, 0), "first");
        UiMenu *pmenu = p->GetMenu();
        ASSERT_NE(pmenu, nullptr);
        EXPECT_EQ(pmenu->GetItemCount(), 2);
        EXPECT_EQ(pmenu->GetItemText(0), "file");
        EXPECT_TRUE(pmenu->IsPopup(0));
        EXPECT_EQ(pmenu->GetItemId(1), 103u);
        UiMenu *pmenuFile = pmenu->GetSubMenu(0);
        ASSERT_NE(pmenuFile, nullptr);
        // "open", the separator and "mode" make three, so separators count as items.
        EXPECT_EQ(pmenuFile->GetItemCount(), 3);
        EXPECT_TRUE(pmenuFile->IsPopup(2));
        // The main menu finds an item by its command id at any depth; 101 and 102 lie two popups
        // down. Checking one of the range unchecks the other.
        EXPECT_TRUE(pmenu->CheckRadioItem(101, 102, 102));
        EXPECT_TRUE(pmenu->IsItemChecked(102));
        EXPECT_FALSE(pmenu->IsItemChecked(101));
        EXPECT_TRUE(pmenu->SetItemText(101, false, "A"));
        EXPECT_EQ(pmenuFile->GetSubMenu(2)->GetItemText(0), "A");
        EXPECT_TRUE(pmenu->EnableItem(100, false));
        EXPECT_FALSE(pmenu->Trigger(100)); // greyed
        EXPECT_TRUE(pmenu->Trigger(103));
        UiImage uiimage;
        // 72 pixels at 24 each make the three pictures the toolbar needs; at 3 bytes per pixel a
        // row takes 72 * 3 bytes.
        EXPECT_TRUE(uiimage.FromBottomUp(std::vector<uint8_t>(72 * 24 * 3, 0x50).data(), 72, 24, 24, 72 * 3));
        UiToolBar toolbar;
        ASSERT_TRUE(toolbar.Create(p, 4244, uiimage));
        toolbar.SetTooltipFunction([](uint32_t a_u32) { return "tip " + std::to_string(a_u32); });
        // The separator counts as a button and has the id 0.
        EXPECT_EQ(toolbar.GetButtonCount(), 4);
        EXPECT_EQ(toolbar.GetButtonId(1), 0u);
        EXPECT_EQ(toolbar.GetTooltip(102), "tip 102");
        EXPECT_TRUE(toolbar.EnableButton(101, false));
        // A disabled button refuses the click and sends no command, just as the greyed menu item
        // above does.
        EXPECT_FALSE(toolbar.Click(101));
        EXPECT_TRUE(toolbar.Click(102));
        // A strip too narrow for its buttons makes no toolbar.
        UiImage uiimageNarrow;
        // 48 pixels hold only two pictures for the three buttons.
        uiimageNarrow.FromBottomUp(std::vector<uint8_t>(48 * 24 * 3, 0x50).data(), 48, 24, 24, 48 * 3);
        UiToolBar toolbarNarrow;
        EXPECT_FALSE(toolbarNarrow.Create(p, 4244, uiimageNarrow));
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The edit control reports 1024 (update) and then 768 (change) for one new text. Only the
    // enabled menu item 103 and the enabled button 102 add commands.
    const std::vector<std::string> vecstrExpected = {"notify:12:1024", "notify:12:768", "cmd:103", "cmd:102"};
    EXPECT_EQ(dlg.vecstrSeen, vecstrExpected);
}

// Escape is the dialog's cancel wherever the focus is: after a menu opened
// and dismissed with Escape (the menu bar is then in keyboard mode and would
// take the next Escape to leave it), after Alt (the same mode), after a click
// on a toolbar button and with the focus in an edit control. An open popup
// (a menu, a drop-down list) takes the first Escape, and closes only itself.
// The keys go in as the window system hands them over, shortcuts first.
TEST(UiTemplate, EscapeEndsTheDialogWhateverHadTheFocus)
{
    const struct
    {
        const char *szName;
        std::function<void(TemplateDialog *, UiToolBar *)> fnBefore;
        bool blPopup; // the first Escape goes to an open popup
    } acase[] = {
        {"a menu opened, dismissed with Escape",
         [](TemplateDialog *a_pdlg, UiToolBar *) {
             QMenuBar *pmenubar = a_pdlg->GetWidget()->findChild<QMenuBar *>();
             ASSERT_NE(pmenubar, nullptr);
             // Activating the first entry of the menu bar opens its popup, as a click or its Alt
             // key would.
             pmenubar->setActiveAction(pmenubar->actions().at(0));
         },
         true},
        {"Alt", [](TemplateDialog *a_pdlg, UiToolBar *) { QTest::keyClick(a_pdlg->GetWidget()->windowHandle(), Qt::Key_Alt); }, false},
        {"a toolbar button clicked",
         [](TemplateDialog *a_pdlg, UiToolBar *a_ptoolbar) {
             UiImage uiimage;
             ASSERT_TRUE(uiimage.FromBottomUp(std::vector<uint8_t>(72 * 24 * 3, 0x50).data(), 72, 24, 24, 72 * 3));
             ASSERT_TRUE(a_ptoolbar->Create(a_pdlg, 4244, uiimage));
             UiProcessEvents();
             QToolButton *pbutton = nullptr;
             for (QToolButton *p : a_pdlg->GetWidget()->findChildren<QToolButton *>())
             {
                 // Keeps the first visible button that has an action and ignores the rest.
                 pbutton = !pbutton && p->isVisible() && p->defaultAction() ? p : pbutton;
             }
             ASSERT_NE(pbutton, nullptr);
             QTest::mouseClick(pbutton, Qt::LeftButton);
         },
         false},
        {"the focus in an edit control", [](TemplateDialog *a_pdlg, UiToolBar *) { a_pdlg->GetDlgItem(12)->setFocus(); }, false},
        {"a drop-down list opened",
         [](TemplateDialog *a_pdlg, UiToolBar *) {
             a_pdlg->AddItemString(14, "first");
             a_pdlg->AddItemString(14, "second");
             static_cast<QComboBox *>(a_pdlg->GetDlgItem(14))->showPopup();
         },
         true},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        UiToolBar toolbar;
        TemplateDialog dlg;
        bool blRunningAfterFirst = false;
        bool blPopupBefore = false;
        dlg.fnInit = [&](TemplateDialog *p) {
            // Runs from the loop, because set-up comes before the window is shown and a hidden
            // window cannot become active.
            QTimer::singleShot(0, [&, p]() {
                p->GetWidget()->activateWindow();
                // Activation arrives as an event, so the events are worked through until it has.
                // The limit makes the assertion below fail where the loop would otherwise go on
                // without end.
                for (int i = 0; i < 1000 && QApplication::activeWindow() != p->GetWidget(); i++)
                {
                    UiProcessEvents();
                }
                ASSERT_EQ(QApplication::activeWindow(), p->GetWidget());
                c.fnBefore(p, &toolbar);
                UiProcessEvents();
                // Noted so that a case meant to open a popup fails if none came up, where it would
                // otherwise pass without testing the first Escape.
                blPopupBefore = QApplication::activePopupWidget() != nullptr;
                if (c.blPopup && blPopupBefore)
                {
                    QTest::keyClick(QApplication::activePopupWidget()->windowHandle(), Qt::Key_Escape);
                    UiProcessEvents();
                    // The first Escape must have closed the popup and nothing else: the dialog
                    // still runs and no cancel is recorded.
                    blRunningAfterFirst = p->IsRunning() && QApplication::activePopupWidget() == nullptr &&
                                          std::find(p->vecstrSeen.begin(), p->vecstrSeen.end(), "cmd:2") == p->vecstrSeen.end();
                }
                QTest::keyClick(p->GetWidget()->windowHandle(), Qt::Key_Escape);
                // Delivered at once: a dialog still there did not take it.
                if (std::find(p->vecstrSeen.begin(), p->vecstrSeen.end(), "cmd:2") == p->vecstrSeen.end())
                {
                    // Reached only when the dialog did not take the key. The popup is closed and
                    // the dialog ended with IDOK, so DoModal returns and the check for IDCANCEL
                    // fails where the test would otherwise hang.
                    if (QWidget *pwidgetPopup = QApplication::activePopupWidget())
                    {
                        pwidgetPopup->close();
                    }
                    p->EndDialog(IDOK);
                }
            });
        };
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_EQ(blPopupBefore, c.blPopup);
        if (c.blPopup)
        {
            EXPECT_TRUE(blRunningAfterFirst);
        }
    }
}

// A main window that puts its work away with its loop running says so from
// OnEndSession: SIGTERM then leaves it running (its timers fire, a second
// signal reaches OnEndSession again and ends nothing) until it ends itself.
TEST(UiApp, TheEndOfTheSessionLeavesAWindowThatEndsItselfRunningUntilItDoes)
{
    struct TestApp : CWinApp
    {
    } app;
    struct PendingDialog : TestDialog
    {
        int iEndSessions = 0;
        void OnEndSession(bool) override
        {
            iEndSessions++;
            // This keeps the window running after the signal. The timer then stands for the work
            // that still has to be finished.
            SetEndPending(true);
            SetTimer(5, 10);
        }
    } dlg;
    app.m_pMainWnd = &dlg;
    UiInstallEndSession();
    int iTicks = 0;
    dlg.fnInit = [](TestDialog *) { raise(SIGTERM); };
    dlg.fnTimer = [&](TestDialog *a_pdlg, UINT_PTR) {
        iTicks++;
        if (iTicks == 1)
        {
            // The second signal comes while the end is already pending. It must reach OnEndSession
            // again, making two calls, without ending the dialog.
            raise(SIGTERM);
        }
        else if (iTicks == 3)
        {
            // The work counts as done at the third tick, and the window then ends itself with its
            // own code.
            a_pdlg->SetEndPending(false);
            a_pdlg->EndDialog(7);
        }
    };
    // 7 is the code the dialog gave itself; IDCANCEL would mean that the signal had ended it.
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_EQ(dlg.iEndSessions, 2);
    EXPECT_EQ(iTicks, 3);
    app.m_pMainWnd = nullptr;
    // The end of the session leaves message boxes answered unseen for the whole process. This
    // switches them back on for the tests that follow.
    MessageBoxEndAll(false);
}

TEST(UiChild, ChildWindowsPaintThroughTheirCallbackUnmirrored)
{
    for (bool blRtl : {false, true})
    {
        TemplateDialog dlg;
        dlg.SetRightToLeft(blRtl);
        dlg.fnInit = [&](TemplateDialog *p) {
            UiChildWindow child;
            int iPaints = 0;
            // The child is 60 x 40 pixels including its frame, and the callback paints only what
            // lies inside.
            ASSERT_TRUE(child.Create(p, {10, 10, 70, 50}, UI_CHILD_RAISED, 0x808080, [&](UiPainter &a_painter, const RECT &a_rect) {
                iPaints++;
                // A mark on the left half.
                a_painter.FillRect({0, 0, a_rect.right / 2, a_rect.bottom}, 0xFF0000);
            }));
            RECT rect = child.GetClientRect();
            // 60-2*3 = 54 and 40-2*3 = 34; the client rectangle starts at 0,0 inside the frame.
            EXPECT_EQ(Rect(rect), "0,0,54,34"); // inside the 3-pixel frame
            EXPECT_EQ(Rect(child.GetWindowRect()), "10,10,70,50");
            UiImage uiimage;
            ASSERT_TRUE(child.Grab(&uiimage));
            EXPECT_GE(iPaints, 1);
            // The mark covers x 0 to 26, so x 2 is red and x 50 shows the background. The same
            // pixels are checked in both directions: the place of the child is mirrored, its
            // content is not.
            EXPECT_EQ(uiimage.Pixel(2, 10), 0xFF0000u);
            EXPECT_EQ(uiimage.Pixel(50, 10), 0x808080u);
            const std::string strJson = p->LayoutJson();
            // In the 210 pixel wide client area the mirrored child runs from 210-70 = 140 to
            // 210-10 = 200.
            const std::string strShown = blRtl ? "\"shown\":[140,10,200,50]" : "\"shown\":[10,10,70,50]";
            EXPECT_NE(strJson.find("\"children\":[{\"id\":-1,\"rect\":[10,10,70,50]," + strShown), std::string::npos) << strJson;
            child.Destroy();
            EXPECT_NE(p->LayoutJson().find("\"children\":[]"), std::string::npos);
            p->EndDialog(IDOK);
        };
        EXPECT_EQ(dlg.DoModal(), IDOK);
    }
}

TEST(UiDialog, AModelessDialogLivesUntilItIsDestroyed)
{
    TemplateDialog dlg;
    int iInits = 0;
    dlg.fnInit = [&](TemplateDialog *) { iInits++; };
    ASSERT_TRUE(dlg.Create());
    EXPECT_TRUE(dlg.IsRunning());
    EXPECT_FALSE(dlg.Create()); // once
    EXPECT_TRUE(dlg.IsWindowVisible());
    dlg.SendCommand(IDOK); // the standard OK ends it: it goes away
    // The window goes away while events are processed, not within SendCommand, so the loop gives
    // it up to 100 rounds.
    for (int i = 0; i < 100 && dlg.IsRunning(); i++)
    {
        UiProcessEvents();
    }
    EXPECT_FALSE(dlg.IsRunning());
    ASSERT_TRUE(dlg.Create());
    // Unlike the command above, this destroys the window before it returns.
    dlg.DestroyWindow();
    EXPECT_FALSE(dlg.IsRunning());
    // Set-up ran once for each window made; the refused second Create did not run it.
    EXPECT_EQ(iInits, 2);
}

// A modeless dialog deleted while its window is there takes the window (and
// the windows it owns) with it.
TEST(UiDialog, ADeletedModelessDialogTakesItsWindowWithIt)
{
    TestDialog *pdlgOwner = new TestDialog;
    TestDialog dlgOwned(pdlgOwner);
    ASSERT_TRUE(pdlgOwner->Create());
    ASSERT_TRUE(dlgOwned.Create());
    // A QPointer turns null when its widget is destroyed, so it can be looked at after the dialog
    // that owned the widget is gone.
    QPointer<QWidget> pwidget = pdlgOwner->GetWidget();
    delete pdlgOwner;
    EXPECT_TRUE(pwidget.isNull());
    // The owned dialog object lives on, but it must know that its window went with the owner's,
    // and its OnDestroy must have run.
    EXPECT_FALSE(dlgOwned.IsRunning());
    EXPECT_TRUE(dlgOwned.blDestroyed);
}

// As on Windows, an owner's window takes its owned modeless windows with it,
// first: each gets its OnDestroy while its window still exists, and its own
// DestroyWindow or a new Create afterwards finds no window left over.
TEST(UiDialog, AnOwnersEndDestroysItsModelessDialogsFirst)
{
    for (bool blModalOwner : {false, true})
    {
        SCOPED_TRACE(blModalOwner ? "modal owner" : "modeless owner");
        TestDialog dlgOwner;
        TestDialog dlgOwned(&dlgOwner);
        std::vector<std::string> vecOrder;
        dlgOwner.fnInit = [&](TestDialog *) {
            // Created from the owner's set-up, when the owner's window exists and can become the
            // parent.
            ASSERT_TRUE(dlgOwned.Create());
            EXPECT_EQ(dlgOwned.GetWidget()->parentWidget(), dlgOwner.GetWidget());
            if (blModalOwner)
            {
                // Only the modal owner ends here; the modeless one is destroyed from outside
                // further down, so both ways of ending are covered.
                dlgOwner.EndDialog(IDOK);
            }
        };
        if (blModalOwner)
        {
            EXPECT_EQ(dlgOwner.DoModal(), IDOK);
        }
        else
        {
            ASSERT_TRUE(dlgOwner.Create());
            dlgOwner.DestroyWindow();
        }
        EXPECT_FALSE(dlgOwner.IsRunning());
        EXPECT_FALSE(dlgOwned.IsRunning());
        EXPECT_TRUE(dlgOwned.blDestroyed);
        EXPECT_TRUE(dlgOwned.blWindowAtDestroy);
        // Destroying again has no effect, as no window is left.
        dlgOwned.DestroyWindow();
        EXPECT_FALSE(dlgOwned.IsRunning());
        // The owned dialog can be made again, without an owner window now.
        ASSERT_TRUE(dlgOwned.Create());
        dlgOwned.DestroyWindow();
    }
}

// A modeless dialog shown from a modal dialog's OnInitDialog, before that
// dialog's window shows (slow work behind it, as the wait dialog while the
// batch dialog opens a scanner), with another modal dialog running below:
// Qt counts the owner as modal only once it shows, yet the owned dialog
// takes its keys as the window system hands them over, and the dialog below
// still takes its own; once the owner shows, the owner and the owned dialog
// take theirs and the dialog below none, as before.
TEST(UiDialog, AModelessDialogShownBeforeItsModalOwnerShowsTakesItsKeys)
{
    // Escape is recorded and ends nothing.
    struct StayingDialog : TestDialog
    {
        using TestDialog::TestDialog;
        // Nothing is called here, so Escape leaves the dialog open and can be pressed repeatedly;
        // OnCommand has recorded "cmd:2" by then.
        void OnCancel() override {}
    };
    StayingDialog dlgBelow;
    StayingDialog dlgOwner;
    StayingDialog dlgOwned(&dlgOwner);
    const auto escapes = [](const TestDialog &a_dlg) { return std::count(a_dlg.vecstrSeen.begin(), a_dlg.vecstrSeen.end(), std::string("cmd:2")); };
    // The key goes to the window handle and not to the widget, so it passes the blocking that Qt
    // applies to windows below a modal one.
    const auto press = [](TestDialog &a_dlg) {
        ASSERT_NE(a_dlg.GetWidget(), nullptr);
        ASSERT_NE(a_dlg.GetWidget()->windowHandle(), nullptr);
        QTest::keyClick(a_dlg.GetWidget()->windowHandle(), Qt::Key_Escape);
        UiProcessEvents();
    };
    bool blOwnerShown = false;
    dlgBelow.fnInit = [&](TestDialog *) {
        // Started from the lower dialog's loop, so that this dialog is really running underneath
        // when the modal owner comes.
        QTimer::singleShot(0, [&]() {
            EXPECT_EQ(dlgOwner.DoModal(), IDOK);
            dlgBelow.EndDialog(IDOK);
        });
    };
    dlgOwner.fnInit = [&](TestDialog *) {
        ASSERT_TRUE(dlgOwned.Create());
        EXPECT_TRUE(dlgOwned.IsWindowVisible());
        // The state the test is about: the owned dialog is visible while its owner is not yet.
        EXPECT_FALSE(dlgOwner.GetWidget()->isVisible());
        press(dlgOwned);
        EXPECT_EQ(escapes(dlgOwned), 1);
        press(dlgBelow);
        EXPECT_EQ(escapes(dlgBelow), 1);
        // Runs in the owner's loop, by which time the owner is shown; blOwnerShown confirms it.
        QTimer::singleShot(0, [&]() {
            blOwnerShown = dlgOwner.GetWidget()->isVisible();
            press(dlgOwner);
            EXPECT_EQ(escapes(dlgOwner), 1);
            press(dlgOwned);
            EXPECT_EQ(escapes(dlgOwned), 2);
            press(dlgBelow);
            // The count stays at 1: with the owner shown and modal, the key does not get through
            // to the dialog below.
            EXPECT_EQ(escapes(dlgBelow), 1);
            dlgOwned.DestroyWindow();
            dlgOwner.EndDialog(IDOK);
        });
    };
    EXPECT_EQ(dlgBelow.DoModal(), IDOK);
    EXPECT_TRUE(blOwnerShown);
}

TEST(UiShell, PickersWebAddressesAndTheWaitCursorHaveTestHooks)
{
    std::vector<UiPickerRequest> vecrequest;
    UiPickerSetHook([&](const UiPickerRequest &a_request) {
        vecrequest.push_back(a_request);
        // Stands for the user: a folder request gets a path, a file request an empty answer.
        return a_request.blFolder ? std::string("/chosen") : std::string();
    });
    EXPECT_EQ(UiPickFile(nullptr, {true, false, "Select", "", "/start"}), "/chosen");
    EXPECT_EQ(UiPickFile(nullptr, {false, false, "Open", "Packages (*.vxp)", ""}), "");
    ASSERT_EQ(vecrequest.size(), 2u);
    EXPECT_EQ(vecrequest[1].strFilter, "Packages (*.vxp)");
    // The hook refers to the local request list and must not outlive it.
    UiPickerSetHook(nullptr);

    std::vector<std::string> vecstrOpened;
    UiOpenUrlSetHook([&](const std::string &a_str) {
        vecstrOpened.push_back(a_str);
        return true;
    });
    const struct
    {
        const char *szUrl;
        bool blOpened;
    } acase[] = {{"https://www.vexortarvin.example/", true}, {"http://www.vexortarvin.example/", false}, {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},             {"https://", false},                        {"", false}};
    for (const auto &c : acase)
    {
        EXPECT_EQ(UiOpenUrl(c.szUrl), c.blOpened) << c.szUrl;
    }
    // The hook saw only the accepted address, so the refusals happen before it is asked.
    EXPECT_EQ(vecstrOpened, std::vector<std::string>{"https://www.vexortarvin.example/"});
    UiOpenUrlSetHook(nullptr);

    EXPECT_FALSE(UiIsWaitCursor());
    UiBeginWaitCursor();
    UiBeginWaitCursor();
    UiEndWaitCursor();
    // Begin and end are counted: after two begins one end still leaves the wait cursor on.
    EXPECT_TRUE(UiIsWaitCursor());
    UiEndWaitCursor();
    EXPECT_FALSE(UiIsWaitCursor());
    UiEndWaitCursor(); // one end too many changes nothing
    EXPECT_FALSE(UiIsWaitCursor());
}

TEST(UiDialog, TheLayoutDumpIsWrittenWhenTheWindowShows)
{
    TempDir tempdir;
    // The dump is written into the folder named by this variable, which holds for the scope of the
    // test.
    ScopedEnv env("VELLUM_LAYOUT_DUMP", tempdir.Path().c_str());
    TemplateDialog dlg;
    dlg.fnInit = [&](TemplateDialog *p) {
        p->SetDlgItemText(10, "a \"quoted\"\ntext");
        // Two turns of the event loop pass before the dialog ends, which leaves time for the dump
        // written after the window shows.
        QTimer::singleShot(0, [p]() { QTimer::singleShot(0, [p]() { p->EndDialog(IDOK); }); });
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    const std::string str = ReadWholeFile(tempdir.File("window-4242.json"));
    // Quotes and line breaks in a text must come out escaped, or the dump would not be valid JSON.
    EXPECT_NE(str.find("\"text\":\"a \\\"quoted\\\"\\ntext\""), std::string::npos) << str;
    std::string strOut;
    if (NeedTool("jq", "jq"))
    {
        // jq reads the file as a whole and so checks its syntax too. The count of 6 takes in the
        // hidden and the disabled control.
        EXPECT_EQ(RunTool("jq -e '.controls | length == 6' '" + tempdir.File("window-4242.json") + "'", &strOut), 0) << strOut;
    }
}

// A list's items are part of the dump: items added to a shown window write it
// again.
TEST(UiDialog, TheLayoutDumpFollowsTheItemsOfAList)
{
    TempDir tempdir;
    ScopedEnv env("VELLUM_LAYOUT_DUMP", tempdir.Path().c_str());
    TemplateDialog dlg;
    std::string strBefore;
    dlg.fnInit = [&](TemplateDialog *p) {
        // After the first dump of the shown window.
        QTimer::singleShot(0, [&, p]() {
            // Two turns in, the first dump exists and can be kept for comparison.
            QTimer::singleShot(0, [&, p]() {
                strBefore = ReadWholeFile(tempdir.File("window-4242.json"));
                p->AddItemString(14, "later");
                // Straight through the list's own model too.
                qobject_cast<QComboBox *>(p->GetDlgItem(14))->addItem("direct");
                // The rewritten dump comes through the event loop as well, so the dialog stays up
                // for two more turns.
                QTimer::singleShot(0, [p]() { QTimer::singleShot(0, [p]() { p->EndDialog(IDOK); }); });
            });
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_NE(strBefore.find("\"id\":14"), std::string::npos) << strBefore;
    // The earlier dump has the list but not the new item, so what is found below was written after
    // the change.
    EXPECT_EQ(strBefore.find("later"), std::string::npos) << strBefore;
    const std::string str = ReadWholeFile(tempdir.File("window-4242.json"));
    EXPECT_NE(str.find("\"items\":[\"later\",\"direct\"]"), std::string::npos) << str;
}

TEST(UiApp, SigtermEndsTheSessionOfTheMainWindow)
{
    struct TestApp : CWinApp
    {
    } app;
    struct EndingDialog : TestDialog
    {
        std::vector<bool> vecbl;
        void OnEndSession(bool a_blEnding) override { vecbl.push_back(a_blEnding); }
    } dlg;
    app.m_pMainWnd = &dlg;
    UiInstallEndSession();
    dlg.fnInit = [](TestDialog *) { raise(SIGTERM); };
    // This window does not ask for more time, so it ends as if cancelled once OnEndSession has
    // run.
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.vecbl, std::vector<bool>{true});
    app.m_pMainWnd = nullptr;
    // The session's end leaves boxes answered without being shown.
    EXPECT_EQ(MessageBox(nullptr, "After the end", "Title", MB_YESNO), IDYES);
    MessageBoxEndAll(false);
}

namespace
{
// Runs a main window whose opening code opens something above it (a_fnOpen,
// which records what its caller saw), raises SIGTERM once a_fnUp finds it up
// and answers the events in the order they came; whatever is still up long
// after the signal fails the test and is closed by a_fnClose, so that the
// test ends either way.
struct EndingDialog : TestDialog
{
    std::vector<std::string> vecstrEvents;
    void OnEndSession(bool a_blEnding) override { vecstrEvents.push_back(a_blEnding ? "end session" : "no end"); }
};

// Returns the events in the order they happened, so a caller can check that its own code finished
// before the window heard of the end.
std::vector<std::string> EndTheSessionWithSomethingUp(const std::function<void(EndingDialog *)> &a_fnOpen, const std::function<bool()> &a_fnUp,
                                                      const std::function<void()> &a_fnClose)
{
    struct TestApp : CWinApp
    {
    } app;
    EndingDialog dlg;
    app.m_pMainWnd = &dlg;
    UiInstallEndSession();
    QTimer timer;
    bool blRaised = false;
    bool blSeen = false;
    // A steady clock, so that setting the system time does not affect the 60 second limit.
    std::chrono::steady_clock::time_point timepointRaised;
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        // Nothing to do until the opened window is there, and nothing once it has closed; raising
        // the signal earlier would test the wrong state.
        if (!a_fnUp())
        {
            return;
        }
        blSeen = true;
        // The signal is raised once. Later ticks only watch whether the window stays up for too
        // long.
        if (!blRaised)
        {
            blRaised = true;
            timepointRaised = std::chrono::steady_clock::now();
            raise(SIGTERM);
        }
        else if (std::chrono::steady_clock::now() - timepointRaised > std::chrono::seconds(60))
        {
            ADD_FAILURE() << "still up 60 s after SIGTERM";
            a_fnClose();
        }
    });
    timer.start(10);
    // The opening code blocks, so it is started from the dialog's running loop and not from its
    // set-up.
    dlg.fnInit = [&](TestDialog *) { QTimer::singleShot(0, [&]() { a_fnOpen(&dlg); }); };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    timer.stop();
    // Without this, a window that never came up would leave the signal unsent and the reason
    // unclear.
    EXPECT_TRUE(blSeen);
    app.m_pMainWnd = nullptr;
    MessageBoxEndAll(false);
    return dlg.vecstrEvents;
}

// Does the same search as OpenBox; null tells the helper that no box is up, either not yet or no
// longer.
QMessageBox *BoxUp()
{
    for (QWidget *pwidget : QApplication::topLevelWidgets())
    {
        if (qobject_cast<QMessageBox *>(pwidget) && pwidget->isVisible())
        {
            return qobject_cast<QMessageBox *>(pwidget);
        }
    }
    return nullptr;
}
} // namespace

// SIGTERM while a message box is up: the box closes as if its default button
// had been pressed, the code that opened it goes on (a later box answers at
// once), and only then does the window hear the end of the session and end.
TEST(UiApp, TheEndOfTheSessionClosesTheOpenBoxFirstAndThenEndsTheWindow)
{
    const std::vector<std::string> vecstrEvents = EndTheSessionWithSomethingUp(
        [](EndingDialog *a_pdlg) {
            // No button is pressed by the test. The end of the session closes the box, and the
            // code after this line must still run.
            const int iAnswer = MessageBox(a_pdlg, "A paper jam has occurred.", "Title", MB_OK | MB_ICONERROR);
            a_pdlg->vecstrEvents.push_back("box answered " + std::to_string(iAnswer));
            // Nobody is left to answer a later box: its default at once.
            const int iLater = MessageBox(a_pdlg, "Replace?", "Title", MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING);
            a_pdlg->vecstrEvents.push_back("later box answered " + std::to_string(iLater));
        },
        []() { return BoxUp() != nullptr; },
        []() {
            if (QMessageBox *pbox = BoxUp())
            {
                pbox->done(QDialog::Rejected);
            }
        });
    // "end session" has to be last: the window may hear of the end only after the code that opened
    // the box has finished.
    EXPECT_EQ(vecstrEvents, (std::vector<std::string>{"box answered " + std::to_string(IDOK), "later box answered " + std::to_string(IDNO), "end session"}));
}

// SIGTERM while a dialog (Batch..., Scanners...) is open above the window:
// the dialog ends as if cancelled, the code that opened it goes on, and only
// then does the window hear the end of the session and end.
TEST(UiApp, TheEndOfTheSessionEndsAnOpenDialogFirstAndThenTheWindow)
{
    TestDialog dlgInner;
    const std::vector<std::string> vecstrEvents = EndTheSessionWithSomethingUp(
        [&](EndingDialog *a_pdlg) {
            // This call returns IDCANCEL when the session ends, as if the user had cancelled the
            // dialog.
            const INT_PTR iAnswer = dlgInner.DoModal();
            a_pdlg->vecstrEvents.push_back("dialog answered " + std::to_string(iAnswer));
        },
        [&]() { return dlgInner.IsRunning(); }, [&]() { dlgInner.EndDialog(IDOK); });
    EXPECT_EQ(vecstrEvents, (std::vector<std::string>{"dialog answered " + std::to_string(IDCANCEL), "end session"}));
}

TEST(UiStrings, TablesByLanguageWithFallback)
{
    static const UiString s_auistringEnglish[] = {{1000, "en_usa"}, {1101, "Start"}, {1702, "Total:"}};
    static const UiString s_auistringGerman[] = {{1000, "de_deu"}, {1101, "Starten"}};
    UiStringTableClear();
    UiStringTableAdd(0x0409, s_auistringEnglish, 3);
    UiStringTableAdd(0x0407, s_auistringGerman, 2);
    EXPECT_STREQ(UiStringFind(0x0407, 1101), "Starten");
    // UiStringFind looks only into the table of the language asked for; falling back to another
    // one is left to UiStringLoad.
    EXPECT_EQ(UiStringFind(0x0407, 1702), nullptr);
    EXPECT_EQ(UiStringFind(0x0411, 1101), nullptr);
    {
        // A null value removes the variable, so only LANG decides here, whatever the machine's own
        // settings are.
        ScopedEnv envAll("LC_ALL", nullptr), envMessages("LC_MESSAGES", nullptr), envLang("LANG", "de_AT.UTF-8");
        EXPECT_EQ(UiGetUserDefaultUILanguage(), 0x0C07);
        // No table was added for Austrian German, 0x0C07. Its low ten bits, 7, name the language,
        // and the table 0x0407 shares them.
        EXPECT_STREQ(UiStringLoad(1101), "Starten"); // the primary language
        EXPECT_STREQ(UiStringLoad(1702), "Total:");  // English
        EXPECT_EQ(UiStringLoad(9999), nullptr);
    }
    {
        // The "C" locale names no language and so leads to English, 0x0409.
        ScopedEnv envAll("LC_ALL", "C");
        EXPECT_EQ(UiGetUserDefaultUILanguage(), 0x0409);
        EXPECT_STREQ(UiStringLoad(1101), "Start");
    }
    // The tables are shared by the whole process, so they are removed again for the tests that
    // follow.
    UiStringTableClear();
    EXPECT_EQ(UiStringLoad(1101), nullptr);
}

TEST(UiStrings, LocaleNamesGiveWindowsLanguageIds)
{
    // Underscore and hyphen both separate the country, and anything after a dot or an @ is
    // ignored. A language without a country gets its usual one, so "fr" gives 0x040C, and an
    // unknown name gives 0.
    const std::vector<std::pair<const char *, uint16_t>> vec = {{"en_US.UTF-8", 0x0409}, {"de_DE", 0x0407}, {"de_CH.UTF-8@euro", 0x0807},
                                                                {"pt-BR", 0x0416},       {"zh_HK", 0x0C04}, {"zh_TW.Big5", 0x0404},
                                                                {"he_IL", 0x040D},       {"ar_EG", 0x0401}, {"fr", 0x040C},
                                                                {"xx_YY", 0},            {"C", 0},          {"", 0}};
    for (const auto &[sz, u16] : vec)
    {
        EXPECT_EQ(UiLangIdFromLocale(sz), u16) << sz;
    }
    EXPECT_EQ(UiLangIdFromLocale(nullptr), 0);
}

TEST(UiApp, ArgumentsJoinWithQuotes)
{
    char sz0[] = "p", sz1[] = "-df", sz2[] = "/a b/c", sz3[] = "-oa";
    char *asz[] = {sz0, sz1, sz2, sz3, nullptr};
    // The program name is skipped, and only the argument with a blank gets quotes.
    EXPECT_EQ(UiJoinArguments(4, asz), "-df \"/a b/c\" -oa");
    EXPECT_EQ(UiJoinArguments(1, asz), "");
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The application object has to exist before any test makes a window. A failed start returns
    // 2, which differs from the 1 that failed tests give.
    if (!UiStartApplication(true))
    {
        return 2;
    }
    const int iResult = RUN_ALL_TESTS();
    UiStopApplication();
    return iResult;
}
