// The window layer on Qt's offscreen platform: posted and thread messages in
// order through PreTranslateMessage, timers by id, modal loops, message boxes,
// window states, right-to-left layout and the string table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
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

    std::vector<std::string> vecstrSeen;
    std::function<void(TestDialog *)> fnInit;
    std::function<BOOL(TestDialog *, MSG *)> fnPre;
    std::function<void(TestDialog *, UINT_PTR)> fnTimer;
    std::function<void(TestDialog *, uint32_t)> fnMessage;
    bool blDestroyed = false;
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
        vecstrSeen.push_back("pre:" + std::to_string(a_pmsg->message == WM_TIMER ? -(int64_t)a_pmsg->wParam : (int64_t)a_pmsg->message));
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
        return CDialog::OnCommand(a_u32Id);
    }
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
    QMessageBox *pbox = OpenBox();
    ASSERT_NE(pbox, nullptr);
    ASSERT_NE(pbox->defaultButton(), nullptr);
    pbox->defaultButton()->click();
}

} // namespace

TEST(UiApp, RunsOffscreen)
{
    EXPECT_EQ(QGuiApplication::platformName(), QString("offscreen"));
}

TEST(UiDialog, PostedMessagesPassPreTranslateInOrder)
{
    TestDialog dlg;
    dlg.fnInit = [](TestDialog *p) {
        for (uint32_t u = 1; u <= 4; u++)
        {
            EXPECT_TRUE(p->PostMessage(WM_USER + u));
        }
        p->PostMessage(WM_COMMAND, 200);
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
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        p->vecstrSeen.clear();
        vecvecSeen[a_pmsg->wParam].push_back((int)a_pmsg->lParam);
        if (++iSeen == c_iThreads * c_iEach)
        {
            p->EndDialog(IDOK);
        }
        return TRUE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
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
            p->KillTimer(88);
        }
        else if (a_uId == 44)
        {
            // Runs until 88 has fired and a few more times, then stops.
            if (++iFired44 >= 3 && iFired88 > 0)
            {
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
        if (a_pmsg->message == WM_TIMER && a_pmsg->wParam == 44 && ++iPumped == 2)
        {
            p->KillTimer(44);
            p->EndDialog(IDOK);
        }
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
    EXPECT_EQ(dlg.vecstrSeen, std::vector<std::string>{});
}

TEST(UiDialog, EscapeAndCloseArriveAsCancel)
{
    TestDialog dlg;
    dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER); };
    dlg.fnMessage = [](TestDialog *p, uint32_t) { p->GetWidget()->close(); };
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(dlg.vecstrSeen.back(), "cmd:2");
}

TEST(UiDialog, NestedDialogsEndInnermostFirst)
{
    TestDialog dlgOuter;
    TestDialog dlgInner(&dlgOuter);
    INT_PTR iInner = 0;
    dlgOuter.fnInit = [](TestDialog *p) { p->PostMessage(WM_USER); };
    dlgOuter.fnMessage = [&](TestDialog *, uint32_t) { iInner = dlgInner.DoModal(); };
    dlgInner.fnInit = [&](TestDialog *p) {
        // The outer window still takes its messages while the inner one runs.
        dlgOuter.PostMessage(WM_USER + 1);
        p->PostMessage(WM_USER + 2);
    };
    dlgInner.fnMessage = [&](TestDialog *p, uint32_t) {
        dlgOuter.EndDialog(7);
        p->EndDialog(8);
    };
    EXPECT_EQ(dlgOuter.DoModal(), 7);
    EXPECT_EQ(iInner, 8);
}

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
        p->ShowWindow(showcase.iCmdShow);
        p->PostMessage(WM_USER);
    };
    dlg.fnMessage = [&](TestDialog *p, uint32_t) {
        EXPECT_EQ(p->IsWindowVisible() != FALSE, showcase.blVisible);
        EXPECT_EQ(p->IsIconic() != FALSE, showcase.blIconic);
        EXPECT_EQ(p->GetWidget()->windowTitle().toStdString(), "VEXOR Folio Capture Station ");
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
}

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
        dlg.vecstrSizes.clear();
        p->GetWidget()->resize(321, 123);
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.vecstrSizes, std::vector<std::string>{"0:321x123"});
}

TEST(UiDialog, RightToLeftLayoutAndControlTexts)
{
    TestDialog dlg;
    dlg.SetRightToLeft(true);
    dlg.fnInit = [](TestDialog *p) {
        EXPECT_EQ(p->GetWidget()->layoutDirection(), Qt::RightToLeft);
        p->AddControl(701, new QLabel(p->GetWidget()));
        EXPECT_TRUE(p->SetDlgItemText(701, "Total: 3"));
        EXPECT_FALSE(p->SetDlgItemText(702, "none"));
        EXPECT_EQ(p->GetDlgItemText(701), "Total: 3");
        p->SetRightToLeft(false);
        EXPECT_EQ(p->GetWidget()->layoutDirection(), Qt::LeftToRight);
        p->EndDialog(IDOK);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.GetDlgItem(701), nullptr);
}

TEST(UiApp, ThreadMessagesReachTheMainWindowsPreTranslate)
{
    struct TestApp : CWinApp
    {
    } app;
    TestDialog dlg;
    app.m_pMainWnd = &dlg;
    const uint64_t u64Gui = UiGetCurrentThreadId();
    std::thread thread;
    dlg.fnInit = [&](TestDialog *) {
        thread = std::thread([u64Gui]() {
            EXPECT_FALSE(CWinApp::PostThreadMessage(u64Gui + 1000000, 0x8000, 1, 2));
            EXPECT_TRUE(CWinApp::PostThreadMessage(u64Gui, 0x8000, 1, 0x0101));
        });
    };
    dlg.fnPre = [&](TestDialog *p, MSG *a_pmsg) {
        EXPECT_EQ(a_pmsg->pWnd, nullptr);
        EXPECT_EQ(a_pmsg->wParam, 1u);
        EXPECT_EQ(a_pmsg->lParam, 0x0101);
        p->EndDialog(IDOK);
        return TRUE;
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    thread.join();
    EXPECT_EQ(dlg.vecstrSeen, std::vector<std::string>{"pre:32768"});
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
            dlg.fnInit = [](TestDialog *p) { p->PostMessage(WM_COMMAND, IDOK); };
            EXPECT_EQ(dlg.DoModal(), IDOK);
            m_pMainWnd = nullptr;
            return FALSE;
        }
        int ExitInstance() override { return 57; }
    } app;
    char szProgram[] = "vellum", szA[] = "-sf", szB[] = "/tmp/a b", szC[] = "";
    char *aszArgv[] = {szProgram, szA, szB, szC, nullptr};
    EXPECT_EQ(app.Run(4, aszArgv, true), 57);
    EXPECT_EQ(app.strSeen, "-sf \"/tmp/a b\" \"\"");
    EXPECT_EQ(CWinApp::Get(), &app);
}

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
    EXPECT_EQ(MessageBoxDefaultAnswer(defaultcase.u32Type), defaultcase.iAnswer);
    if ((defaultcase.u32Type & MB_TYPEMASK) <= MB_RETRYCANCEL)
    {
        QTimer::singleShot(0, []() { PressDefault(); });
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", defaultcase.u32Type | MB_ICONWARNING), defaultcase.iAnswer);
        EXPECT_FALSE(MessageBoxIsOpen());
    }
}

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
        return "Type" + std::to_string(a_info.param.u32Type) + "Answers" + std::to_string(a_info.param.iAnswer);
    });

TEST(UiMessageBox, ClosedBoxAnswersItsEscapeButton)
{
    for (const auto &[u32Type, iAnswer] : std::vector<std::pair<uint32_t, int>>{{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL}})
    {
        QTimer::singleShot(0, []() { OpenBox()->close(); });
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", u32Type), iAnswer) << u32Type;
    }
}

TEST(UiMessageBox, BoxCarriesTextCaptionIconAndReadingOrder)
{
    QTimer::singleShot(0, []() {
        QMessageBox *pbox = OpenBox();
        EXPECT_EQ(pbox->text().toStdString(), "Unable to display image");
        EXPECT_EQ(pbox->windowTitle().toStdString(), "VEXOR Folio Capture Station");
        EXPECT_EQ(pbox->icon(), QMessageBox::Critical);
        EXPECT_EQ(pbox->layoutDirection(), Qt::RightToLeft);
        PressDefault();
    });
    EXPECT_EQ(MessageBox(nullptr, "Unable to display image", "VEXOR Folio Capture Station", MB_OK | MB_ICONERROR | MB_RTLREADING), IDOK);
}

TEST(UiMessageBox, HookAnswersWithoutABox)
{
    std::vector<MessageBoxRequest> vecrequest;
    MessageBoxSetHook([&](const MessageBoxRequest &a_request) {
        vecrequest.push_back(a_request);
        return IDRETRY;
    });
    EXPECT_EQ(MessageBox(nullptr, "t", "c", MB_RETRYCANCEL), IDRETRY);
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
        p->SetTimer(5, 0);
        thread = std::thread([&iAnswer, p]() {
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
    thread.join();
    EXPECT_EQ(iAnswer, IDCANCEL);
}

TEST(UiStrings, TablesByLanguageWithFallback)
{
    static const UiString s_auistringEnglish[] = {{1000, "en_usa"}, {1101, "Start"}, {1702, "Total:"}};
    static const UiString s_auistringGerman[] = {{1000, "de_deu"}, {1101, "Starten"}};
    UiStringTableClear();
    UiStringTableAdd(0x0409, s_auistringEnglish, 3);
    UiStringTableAdd(0x0407, s_auistringGerman, 2);
    EXPECT_STREQ(UiStringFind(0x0407, 1101), "Starten");
    EXPECT_EQ(UiStringFind(0x0407, 1702), nullptr);
    EXPECT_EQ(UiStringFind(0x0411, 1101), nullptr);
    {
        ScopedEnv envAll("LC_ALL", nullptr), envMessages("LC_MESSAGES", nullptr), envLang("LANG", "de_AT.UTF-8");
        EXPECT_EQ(UiGetUserDefaultUILanguage(), 0x0C07);
        EXPECT_STREQ(UiStringLoad(1101), "Starten"); // the primary language
        EXPECT_STREQ(UiStringLoad(1702), "Total:");  // English
        EXPECT_EQ(UiStringLoad(9999), nullptr);
    }
    {
        ScopedEnv envAll("LC_ALL", "C");
        EXPECT_EQ(UiGetUserDefaultUILanguage(), 0x0409);
        EXPECT_STREQ(UiStringLoad(1101), "Start");
    }
    UiStringTableClear();
    EXPECT_EQ(UiStringLoad(1101), nullptr);
}

TEST(UiStrings, LocaleNamesGiveWindowsLanguageIds)
{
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
    EXPECT_EQ(UiJoinArguments(4, asz), "-df \"/a b/c\" -oa");
    EXPECT_EQ(UiJoinArguments(1, asz), "");
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!UiStartApplication(true))
    {
        return 2;
    }
    const int iResult = RUN_ALL_TESTS();
    UiStopApplication();
    return iResult;
}
