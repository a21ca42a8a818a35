// Tests of the wait dialog (dialog 105) on the offscreen platform: made hidden
// and centred on its owner, Show with 5 and 0, its text set again, and Escape,
// Alt+F4 and the close command leaving it open with Cancel hidden and
// disabled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QWidget>
#include <memory>

#include "pleasewaitdlg.h"
#include "ui_app.h"
#include "vellumres.h"

namespace
{
class WaitDlgTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(UiStartApplication(true));
        RegisterVellumTemplates();
    }
    static void TearDownTestSuite() { UiStopApplication(); }
};
} // namespace

TEST_F(WaitDlgTest, ShowHideAndItCannotBeClosed)
{
    CDialog owner(103, nullptr);
    ASSERT_TRUE(owner.Create());
    const char *szText = "Connecting to the scanner.\n\nThis may take a few minutes. Please wait...";
    auto pwait = std::make_unique<CPleaseWaitDialog>(false, &owner, "Vellum", szText);
    CPleaseWaitDialog &wait = *pwait;
    ASSERT_TRUE(wait.IsRunning());
    EXPECT_FALSE(wait.IsWindowVisible());
    EXPECT_EQ(wait.GetWindowText(), "Vellum");
    EXPECT_EQ(wait.GetDlgItemText(600), szText);
    EXPECT_FALSE(wait.IsDlgItemVisible(IDCANCEL));
    EXPECT_FALSE(wait.IsDlgItemEnabled(IDCANCEL));
    EXPECT_FALSE(wait.IsDlgItemVisible(601));
    EXPECT_EQ(wait.GetWidget()->cursor().shape(), Qt::WaitCursor);
    EXPECT_FALSE(wait.GetWidget()->windowFlags() & Qt::WindowCloseButtonHint);
    // Centred: odd sizes leave a pixel of rounding.
    const QPoint pointOffset = wait.GetWidget()->frameGeometry().center() - owner.GetWidget()->frameGeometry().center();
    EXPECT_LE(pointOffset.manhattanLength(), 2);

    EXPECT_FALSE(wait.Show(SW_SHOW));
    EXPECT_TRUE(wait.IsWindowVisible());
    wait.SetDlgItemText(600, "something else");
    EXPECT_TRUE(wait.Show(SW_SHOW));
    EXPECT_EQ(wait.GetDlgItemText(600), szText);

    // Escape, Alt+F4 (a close event) and the close command leave it open.
    QKeyEvent keyevent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(wait.GetWidget(), &keyevent);
    QCloseEvent closeevent;
    QApplication::sendEvent(wait.GetWidget(), &closeevent);
    wait.PostMessage(WM_SYSCOMMAND, 0xF060, 0);
    UiProcessEvents();
    EXPECT_TRUE(wait.IsRunning());
    EXPECT_TRUE(wait.IsWindowVisible());
    EXPECT_FALSE(wait.IsDlgItemEnabled(IDCANCEL));
    EXPECT_FALSE(wait.IsDlgItemVisible(IDCANCEL));

    EXPECT_TRUE(wait.Show(SW_HIDE));
    EXPECT_FALSE(wait.IsWindowVisible());
    EXPECT_FALSE(wait.Show(SW_HIDE));
    // It goes before its owner, as the TWAIN interface ends it.
    pwait.reset();
    owner.DestroyWindow();
}
