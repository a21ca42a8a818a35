// Tests of the scanner list (dialog 102) on the offscreen platform: rows,
// order and selection; installing packages through the picker hook, with
// names refused, a missing file, a replacement answered Yes and No, a failing
// copy that keeps the old package, and Enter and a double click installing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "appdata.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "scannerdlg.h"
#include "testutil.h"
#include "uienvironment.h"
#include "ui_app.h"
#include "ui_msgbox.h"
#include "vellumdlg.h"
#include "vellumres.h"

namespace
{
::testing::Environment *const s_penvironment = ::testing::AddGlobalTestEnvironment(new UiMainWindowEnvironment);

// A file that cannot be opened gives an empty text, the same as an empty file. The cases below use
// that: an expected "" means that no package is installed.
std::string ReadAll(const std::string &a_str)
{
    std::ifstream ifs(a_str);
    std::stringstream ss;
    ss << ifs.rdbuf();
    return ss.str();
}

// Runs the real dialog without anyone at the screen. Hooks stand in for the message boxes and the
// file picker: they record each request in m_vecBoxes and m_vecrequest and answer from m_iAnswer
// and m_strChosen, which a test sets before it sends a command.
class ScannerDlgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strModels = m_tempdir.File("models");
        // The packages lie beside the model folder, not in it: "_files/packages" is appended to
        // its path. The tests put files there and the dialog must find them, so both depend on
        // this same rule.
        m_strPackages = m_strModels + "_files/packages";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_strModels.c_str());
        MessageBoxSetHook([this](const MessageBoxRequest &a_request) {
            m_vecBoxes.push_back(a_request.strText);
            // An answer of 0 means the default answer of the box that is shown.
            return m_iAnswer ? m_iAnswer : MessageBoxDefaultAnswer(a_request.u32Type);
        });
        UiPickerSetHook([this](const UiPickerRequest &a_request) {
            m_vecrequest.push_back(a_request);
            return m_strChosen;
        });
    }
    void TearDown() override
    {
        // The hooks hold a pointer to this fixture and must be gone before it is destroyed, or a
        // later box would call into a dead object.
        MessageBoxSetHook(nullptr);
        UiPickerSetHook(nullptr);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, "");
    }
    // Runs the dialog with the checks and ends it with Done.
    void Run(const char *a_szSerial, const std::function<void(CScannerDlg &, QTreeWidget *)> &a_fn)
    {
        CScannerDlg dlg(a_szSerial, false, nullptr);
        bool blRan = false;
        // DoModal blocks, so the checks are queued first and run once its event loop turns, with
        // the dialog up. The captures by reference stay valid because DoModal returns before this
        // function does.
        QTimer::singleShot(0, [&]() {
            a_fn(dlg, qobject_cast<QTreeWidget *>(dlg.GetDlgItem(400)));
            blRan = true;
            // Sent after the checks even when one of them failed, since a failed check only leaves
            // a_fn; otherwise the dialog would stay open and the test would hang.
            dlg.SendCommand(404);
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        // Catches a dialog that ended by itself before the checks had run.
        EXPECT_TRUE(blRan);
    }
    // Each row comes back as one text with a tab between serial number and package state, as in
    // "SN2\tInstalled".
    static std::vector<std::string> Rows(CScannerDlg &a_dlg)
    {
        std::vector<std::string> vec;
        for (int i = 0; i < a_dlg.GetItemCount(400); i++)
        {
            vec.push_back(a_dlg.GetItemString(400, i));
        }
        return vec;
    }
    // Puts a package in place directly, without the dialog, and overwrites one of the same name.
    void Install(const std::string &a_strName, const std::string &a_strContent)
    {
        RunShell("mkdir -p '" + m_strPackages + "'");
        std::ofstream(m_strPackages + "/" + a_strName) << a_strContent;
    }

    TempDir m_tempdir;
    std::string m_strModels;
    std::string m_strPackages;
    std::vector<std::string> m_vecBoxes;
    std::vector<UiPickerRequest> m_vecrequest;
    std::string m_strChosen;
    int m_iAnswer = 0;
};
} // namespace

TEST_F(ScannerDlgTest, RowsOrderAndSelection)
{
    struct Case
    {
        const char *szCase;
        std::vector<std::string> vecInstalled;
        const char *szSerial;
        std::vector<std::string> vecRows;
        int iSelected;
    };
    // A connected scanner comes first, and gives one row and not two when its package is installed
    // as well. The extension is matched in either case, other files are left out, and an empty
    // list has the selection -1.
    const Case acase[] = {
        {"nothing", {}, "", {}, -1},
        {"connected without package", {}, "SN1", {"SN1\t--"}, 0},
        {"connected first", {"SN2.sn.vxp"}, "SN1", {"SN1\t--", "SN2\tInstalled"}, 0},
        {"installed connected", {"SN1.sn.vxp"}, "SN1", {"SN1\tInstalled"}, 0},
        {"capitals listed, others not", {"SN3.SN.VXP", "notes.txt"}, "", {"SN3\tInstalled"}, 0},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        // Cases must not see each other's packages. The folder itself goes too, so the cases
        // without packages also cover a missing folder.
        RunShell("rm -rf '" + m_strPackages + "'");
        for (const std::string &str : c.vecInstalled)
        {
            Install(str, "p");
        }
        Run(c.szSerial, [&](CScannerDlg &a_dlg, QTreeWidget *a_plist) {
            EXPECT_EQ(Rows(a_dlg), c.vecRows);
            EXPECT_EQ(a_dlg.GetCurSel(400), c.iSelected);
            EXPECT_EQ(a_dlg.GetWindowText(), "Scanners");
            EXPECT_EQ(a_plist->headerItem()->text(0).toStdString(), "Serial Number");
            EXPECT_EQ(a_plist->headerItem()->text(1).toStdString(), "Configuration Package");
            for (int i = 0; i < 2; i++)
            {
                RECT rect;
                a_dlg.GetDlgItemRect(401 + i, &rect);
                // The columns take their widths from items 401 and 402, one unit wider than right
                // minus left: a rectangle from 10 to 110 gives 101.
                EXPECT_EQ(a_plist->columnWidth(i), rect.right - rect.left + 1);
            }
        });
    }
}

TEST_F(ScannerDlgTest, InstallingChecksTheFileAndReplacesOnlyWhenAsked)
{
    const std::string strSource = m_tempdir.File("in");
    RunShell("mkdir -p '" + strSource + "'");
    std::ofstream(strSource + "/AbC123.SN.VXP") << "new";
    std::ofstream(strSource + "/123456789012345.sn.vxp") << "long";
    std::ofstream(strSource + "/notapackage.vxp") << "x";
    // A folder with a valid package name, to show that the name alone is not enough.
    RunShell("mkdir -p '" + strSource + "/folder.sn.vxp'");
    struct Case
    {
        const char *szCase;
        std::string strChosen;
        const char *szBefore; // content of the installed package first, "" for none
        int iAnswer;
        const char *szBox;
        const char *szAfter;
    };
    // Only the extension is put into small letters; the serial keeps its own, so "AbC123.SN.VXP"
    // arrives as "AbC123.sn.vxp". The name is judged as well as the file: 15 characters before the
    // extension are refused although that file exists.
    const Case acase[] = {
        {"capitals installed in small letters", strSource + "/AbC123.SN.VXP", "", 0, "", "new"},
        {"15 characters", strSource + "/123456789012345.sn.vxp", "", 0, "The selected file is not a configuration package.", ""},
        {"other extension", strSource + "/notapackage.vxp", "", 0, "The selected file is not a configuration package.", ""},
        {"missing", strSource + "/gone.sn.vxp", "", 0, "The selected file does not exist.", ""},
        {"a folder", strSource + "/folder.sn.vxp", "", 0, "The selected file does not exist.", ""},
        {"replaced", strSource + "/AbC123.SN.VXP", "old", IDYES,
         "Scanner AbC123 already has a configuration package installed.\n\nAre you sure you want to replace its configuration package?", "new"},
        {"kept", strSource + "/AbC123.SN.VXP", "old", IDNO,
         "Scanner AbC123 already has a configuration package installed.\n\nAre you sure you want to replace its configuration package?", "old"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        RunShell("rm -rf '" + m_strPackages + "'");
        if (c.szBefore[0])
        {
            Install("AbC123.sn.vxp", c.szBefore);
        }
        m_strChosen = c.strChosen;
        m_iAnswer = c.iAnswer;
        // The hooks append, so both lists are emptied for each case to make the counts below
        // exact.
        m_vecBoxes.clear();
        m_vecrequest.clear();
        Run("AbC123", [&](CScannerDlg &a_dlg, QTreeWidget *) { a_dlg.SendCommand(403); });
        ASSERT_EQ(m_vecrequest.size(), 1u);
        // The picker is offered the name that belongs to the connected scanner, not the name of
        // the file chosen afterwards.
        EXPECT_EQ(m_vecrequest[0].strInitial, "AbC123.sn.vxp");
        EXPECT_EQ(m_vecrequest[0].strTitle, "Select Configuration Package");
        if (c.szBox[0])
        {
            ASSERT_EQ(m_vecBoxes.size(), 1u);
            EXPECT_EQ(m_vecBoxes[0], c.szBox);
        }
        else
        {
            EXPECT_TRUE(m_vecBoxes.empty());
        }
        EXPECT_EQ(ReadAll(m_strPackages + "/AbC123.sn.vxp"), c.szAfter);
        // Without an earlier package, no second copy may appear under the source's capital
        // extension.
        EXPECT_FALSE(ReadAll(m_strPackages + "/AbC123.SN.VXP").size() && std::string(c.szBefore).empty());
    }
}

// A copy that fails keeps the installed package: the new one is larger than
// the process may write (root included), so the copy stops part way.
TEST_F(ScannerDlgTest, AFailingCopyKeepsTheOldPackage)
{
    const std::string strChosen = m_tempdir.File("SN9.sn.vxp");
    std::ofstream(strChosen) << std::string(256 * 1024, 'n');
    Install("SN9.sn.vxp", "old");
    m_strChosen = strChosen;
    m_iAnswer = IDYES;
    struct rlimit rlimitOld;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &rlimitOld), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored the write fails instead, and the dialog can report it.
    void (*pfnOld)(int) = signal(SIGXFSZ, SIG_IGN);
    Run("SN9", [&](CScannerDlg &a_dlg, QTreeWidget *) {
        // Only the soft limit is lowered, to 4096 bytes against a package of 256 KiB. The hard
        // limit stays, since without it an ordinary process could not raise the soft one again.
        // The limit holds for the whole process, so it covers just this one command.
        struct rlimit rlimitSmall = {4096, rlimitOld.rlim_max};
        setrlimit(RLIMIT_FSIZE, &rlimitSmall);
        a_dlg.SendCommand(403);
        setrlimit(RLIMIT_FSIZE, &rlimitOld);
    });
    signal(SIGXFSZ, pfnOld);
    // The first box is the question about replacing, answered Yes; the second reports the failed
    // copy.
    ASSERT_EQ(m_vecBoxes.size(), 2u);
    EXPECT_EQ(m_vecBoxes[1], "Unable to copy the configuration package to your computer.");
    EXPECT_EQ(ReadAll(m_strPackages + "/SN9.sn.vxp"), "old");
    // Nothing is left beside it.
    EXPECT_EQ(RunShell("test $(ls '" + m_strPackages + "' | wc -l) -eq 1"), 0);
}

// Enter in the list and a double click install; Enter elsewhere presses Done.
TEST_F(ScannerDlgTest, EnterInTheListAndADoubleClickInstall)
{
    Install("SN5.sn.vxp", "p");
    m_strChosen = "";
    Run("", [&](CScannerDlg &a_dlg, QTreeWidget *a_plist) {
        a_plist->setFocus();
        QKeyEvent keyevent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // sendEvent delivers the key before it returns, so the count can be checked at once.
        QApplication::sendEvent(a_plist, &keyevent);
        EXPECT_EQ(m_vecrequest.size(), 1u);
        // The signal is raised directly, which tests the dialog's reaction without depending on
        // mouse positions or click timing.
        emit a_plist->itemDoubleClicked(a_plist->topLevelItem(0), 0);
        EXPECT_EQ(m_vecrequest.size(), 2u);
        // Enter in the list must not also press Done.
        EXPECT_TRUE(a_dlg.IsRunning());
    });
    CScannerDlg dlg("", false, nullptr);
    QTimer::singleShot(0, [&]() {
        QWidget *pbutton = dlg.GetDlgItem(403);
        // The focus is on the install button, yet Enter sent to the dialog ends it with IDOK. The
        // count staying at 2 shows that no picker was opened.
        pbutton->setFocus();
        QKeyEvent keyevent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(dlg.GetWidget(), &keyevent);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(m_vecrequest.size(), 2u);
}
