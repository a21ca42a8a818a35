// Tests of the batch dialog's window (template 101) on the offscreen platform
// with the TWAIN manager and simulated scanner of the build: the control
// rectangles of each configuration against the template, left to right and
// mirrored; the typing filters, OK's state and message; browsing through the
// picker hook; the sources, the simulation switch, the driver profiles and
// their hidden files.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "appdata.h"
#include "batchdlg.h"
#include "batchsettings.h"
#include "commandline.h"
#include "langmsg.h"
#include "os_coscfg.h"
#include "os_coslog.h"
#include "registry.h"
#include "testutil.h"
#include "uienvironment.h"
#include "twaininterface.h"
#include "ui_app.h"
#include "ui_dialog.h"
#include "ui_msgbox.h"
#include "vellumdlg.h"
#include "vellumres.h"

namespace
{
::testing::Environment *const s_penvironment = ::testing::AddGlobalTestEnvironment(new UiMainWindowEnvironment);

#define TAG_ALLOWSIMULATION 1011
#define TAG_ALLOWBATCHSOURCE 1012
#define TAG_ALLOWBATCHSAVE 1013
#define TAG_ALLOWADOBERGB 1014
#define TAG_ALLOWCOMPRESSED 1015
#define TAG_CHECKSIMULATION 1010
#define TAG_SOURCENAME 1018
#define TAG_SOURCEMODELDIR 1019

void SetIdentity(uint32_t a_u32Tag, const char *a_szValue)
{
    g_poscfg->Set(1001, a_u32Tag, a_szValue);
}

const UiControlTemplate *TemplateControl(int a_iId)
{
    const UiDialogTemplate *ptemplate = UiFindDialogTemplate(101);
    for (size_t i = 0; i < ptemplate->sizetControls; i++)
    {
        if (ptemplate->pcontrols[i].i32Id == a_iId)
        {
            return &ptemplate->pcontrols[i];
        }
    }
    return nullptr;
}

// A control's template rectangle in client pixels.
RECT Px(int a_iId)
{
    const UiControlTemplate *p = TemplateControl(a_iId);
    return UiMapDialogRect({p->x, p->y, p->x + p->cx, p->y + p->cy}, UiGetBaseUnits());
}

// How a control stands against its template rectangle: moved up, shrunk.
struct Moved
{
    int32_t i32Up = 0;
    int32_t i32Shrunk = 0;
};

class BatchDlgWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MessageBoxSetHook([this](const MessageBoxRequest &a_request) {
            m_vecBoxes.push_back(a_request.strText);
            m_vecBoxOwners.push_back(a_request.pdialogOwner);
            return MessageBoxDefaultAnswer(a_request.u32Type);
        });
        ResetCommandLine();
        for (uint32_t u32Tag : {TAG_ALLOWSIMULATION, TAG_ALLOWBATCHSOURCE, TAG_ALLOWBATCHSAVE, TAG_ALLOWADOBERGB, TAG_ALLOWCOMPRESSED, TAG_CHECKSIMULATION})
        {
            SetIdentity(u32Tag, "0");
        }
        SetIdentity(TAG_SOURCENAME, "");
        SetIdentity(TAG_SOURCEMODELDIR, "");
        for (const char *sz : {"ds", "feeder", "log", "models_files/packages", "system", "user"})
        {
            RunShell("mkdir -p '" + m_tempdir.File(sz) + "'");
        }
        ASSERT_EQ(RunShell("cp " VELLUM_BUILD_ROOT "/files/twain/VexorSim.ds '" + m_tempdir.File("ds") + "/'"), 0);
        WriteConf("");
        m_strLog = m_tempdir.File("log");
        m_strModels = m_tempdir.File("models");
        m_strSystem = m_tempdir.File("system");
        m_strUser = m_tempdir.File("user");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_strLog.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, m_strModels.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY, m_strSystem.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTPATHUSER, m_strUser.c_str());
        m_strApplication = std::string(VELLUM_BUILD_ROOT) + "/vellum";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_APPLICATION, m_strApplication.c_str());
        setenv("TWAINDSM_DSDIR", m_tempdir.File("ds").c_str(), 1);
        NewSession();
        SetExitCode(0, true);
        // Remembered choices of earlier tests go.
        for (const char *sz : {"Source", "SrcProfile", "SrcFolder", "DestFolder", "DestPrefix"})
        {
            WriteRegistryString(sz, "");
        }
        WriteRegistryString("DestFolder", "/tmp");
        WriteRegistryString("DestPrefix", "img");
        WriteRegistryInt("DestFmt", 1);
        WriteRegistryBool("ShowOnScan", true);
    }
    void TearDown() override
    {
        MessageBoxSetHook(nullptr);
        UiPickerSetHook(nullptr);
        m_ptwain->Shutdown();
        delete m_ptwain;
        unsetenv("TWAINDSM_DSDIR");
        // Emptied, not removed: the window layer's threads read the
        // environment, and a reserved variable changes in place.
        OsCfgSetEnv("VPL_PROFILESDIR", "");
        for (uint32_t u32Tag : {OS_CFGTAG_LOGDIRECTORY, OS_CFGTAG_ROOTMODELDIRECTORYLEGACY, OS_CFGTAG_SYSTEMDIRECTORY, OS_CFGTAG_ROOTPATHUSER, OS_CFGTAG_APPLICATION})
        {
            g_poscfg->Set(OS_CFGSECTION_MAIN, u32Tag, "");
        }
        SetExitCode(0, true);
        ResetCommandLine();
    }
    void WriteConf(const std::string &a_strMore)
    {
        std::ofstream(m_tempdir.File("ds/VexorSim.conf"), std::ios::trunc) << "feeder=" << m_tempdir.File("feeder") << "\nserial=SN-0042\n" << a_strMore;
    }
    // The session's thread messages reach its filter on the thread of the
    // application, as the main window's PreTranslateMessage hands them on;
    // each filter's result is kept.
    class FilterShell : public CTwainShell
    {
    public:
        explicit FilterShell(CTwainInterface **a_pptwain) : m_pptwain(a_pptwain) {}
        bool PostThreadMessage(uint64_t, uint32_t a_u32Message, uint64_t a_u64WParam, int64_t a_i64LParam) override
        {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, a_u32Message, a_u64WParam, a_i64LParam]() {
                    const TwainMessage twainmessage = {a_u32Message, a_u64WParam, a_i64LParam};
                    int32_t i32Result = 0;
                    if ((*m_pptwain)->PreTranslateMessage(&twainmessage, &i32Result))
                    {
                        m_veci32Results.push_back(i32Result);
                    }
                },
                Qt::QueuedConnection);
            return true;
        }
        void PumpMessages(void *) override { UiProcessEvents(); }
        std::vector<int32_t> m_veci32Results;

    private:
        CTwainInterface **m_pptwain;
    };

    void NewSession(CTwainShell *a_ptwainshell = nullptr)
    {
        if (m_ptwain)
        {
            m_ptwain->Shutdown();
            delete m_ptwain;
        }
        m_ptwain = new CTwainInterface(2, 17, "2021/10/27 2.17", "Folio Capture Unit", false, a_ptwainshell);
        ASSERT_TRUE(m_ptwain->Init(&m_iMainWindow, TWAIN_THREADMESSAGE));
    }
    void Package(bool a_blPresent)
    {
        const std::string str = m_strModels + "_files/packages/SN-0042.sn.vxp";
        if (a_blPresent)
        {
            std::ofstream(str) << "package";
        }
        else
        {
            unlink(str.c_str());
        }
    }
    void SimulatedScannerRow()
    {
        SetIdentity(TAG_SOURCENAME, "Vexor Sheetcraft Sim");
        SetIdentity(TAG_SOURCEMODELDIR, "vpl_sim");
        SetIdentity(TAG_ALLOWSIMULATION, "1");
    }
    // Opens the dialog, runs the checks in it and ends it with Cancel, unless
    // the checks ended it.
    bool Run(CBatchDlg &a_batchdlg, bool a_blStart, const std::function<void(CDialog *)> &a_fnChecks, bool a_blCancel = true)
    {
        bool blRan = false;
        // The window shows once the scanner is open, which on a loaded
        // machine may take the wait dialog's loop a while: the checks run
        // when it is there. The timer goes with this call, so nothing is
        // left to fire after it.
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&]() {
            CDialog *pdialog = a_batchdlg.GetWindow();
            if (!pdialog)
            {
                return;
            }
            timer.stop();
            a_fnChecks(pdialog);
            blRan = true;
            if (a_blCancel && a_batchdlg.GetWindow())
            {
                a_batchdlg.GetWindow()->EndDialog(IDCANCEL);
            }
        });
        timer.start();
        const bool blOk = a_batchdlg.PrepareBatch(m_ptwain, a_blStart);
        timer.stop();
        EXPECT_TRUE(blRan) << "no window";
        return blOk;
    }
    // The simulated scanner's settings window once it shows; null when it
    // never does.
    static QDialog *WaitForSettingsWindow()
    {
        QDialog *pdialog = nullptr;
        WaitFor([&]() {
            UiProcessEvents();
            for (QWidget *pwidget : QApplication::topLevelWidgets())
            {
                if (pwidget->objectName() == "VexorSimSettings" && pwidget->isVisible())
                {
                    pdialog = qobject_cast<QDialog *>(pwidget);
                }
            }
            return pdialog != nullptr;
        });
        return pdialog;
    }
    // Until the window is gone, not only hidden.
    static bool WaitForGone(const QPointer<QDialog> &a_pdialog)
    {
        return WaitFor([&]() {
            UiProcessEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return a_pdialog.isNull();
        });
    }
    static QLineEdit *Edit(CDialog *a_pdialog, int a_iId) { return qobject_cast<QLineEdit *>(a_pdialog->GetDlgItem(a_iId)); }

    // Every visible control stands at its template rectangle moved up and
    // shrunk as given, mirrored when right to left, and its text fits.
    static void CheckLayout(CDialog *a_pdialog, const std::map<int, Moved> &a_mapMoved, const std::vector<int> &a_vecHidden, int32_t a_i32DialogShrunk)
    {
        const UiDialogTemplate *ptemplate = UiFindDialogTemplate(101);
        const RECT rectDialog = UiMapDialogRect({0, 0, ptemplate->cx, ptemplate->cy}, UiGetBaseUnits());
        RECT rectClient;
        a_pdialog->GetClientRect(&rectClient);
        EXPECT_EQ(rectClient.right, rectDialog.right);
        EXPECT_EQ(rectClient.bottom, rectDialog.bottom - a_i32DialogShrunk);
        for (size_t i = 0; i < ptemplate->sizetControls; i++)
        {
            const int iId = ptemplate->pcontrols[i].i32Id;
            SCOPED_TRACE(iId);
            const bool blHidden = std::find(a_vecHidden.begin(), a_vecHidden.end(), iId) != a_vecHidden.end();
            EXPECT_EQ(a_pdialog->IsDlgItemVisible(iId), !blHidden);
            if (blHidden)
            {
                continue;
            }
            RECT rectExpected = Px(iId);
            const auto it = a_mapMoved.find(iId);
            if (it != a_mapMoved.end())
            {
                rectExpected.top -= it->second.i32Up;
                rectExpected.bottom -= it->second.i32Up + it->second.i32Shrunk;
            }
            RECT rect;
            ASSERT_TRUE(a_pdialog->GetDlgItemRect(iId, &rect));
            EXPECT_EQ(rect.left, rectExpected.left);
            EXPECT_EQ(rect.top, rectExpected.top);
            EXPECT_EQ(rect.right, rectExpected.right);
            EXPECT_EQ(rect.bottom, rectExpected.bottom);
            QWidget *pwidget = a_pdialog->GetDlgItem(iId);
            const int iX = a_pdialog->IsRightToLeft() ? rectClient.right - rectExpected.right : rectExpected.left;
            EXPECT_EQ(pwidget->geometry().x(), iX);
            QString str;
            int iExtra = 0;
            if (QAbstractButton *p = qobject_cast<QAbstractButton *>(pwidget))
            {
                str = p->text();
                if (qobject_cast<QCheckBox *>(pwidget))
                {
                    iExtra = pwidget->style()->pixelMetric(QStyle::PM_IndicatorWidth) + pwidget->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
                }
            }
            else if (QLabel *p = qobject_cast<QLabel *>(pwidget))
            {
                str = p->text();
            }
            else if (QGroupBox *p = qobject_cast<QGroupBox *>(pwidget))
            {
                str = p->title();
            }
            EXPECT_LE(pwidget->fontMetrics().horizontalAdvance(str) + iExtra, pwidget->width()) << str.toStdString();
        }
    }

    TempDir m_tempdir;
    std::string m_strLog;
    std::string m_strModels;
    std::string m_strSystem;
    std::string m_strUser;
    std::string m_strApplication;
    int m_iMainWindow = 0;
    CTwainInterface *m_ptwain = nullptr;
    FilterShell m_filtershell{&m_ptwain};
    LogCapture m_logcapture{0x85};
    std::vector<std::string> m_vecBoxes;
    std::vector<CDialog *> m_vecBoxOwners;
};
} // namespace

// Each configuration lays the window out from the template's rectangles, left
// to right and mirrored.
TEST_F(BatchDlgWindowTest, EachConfigurationPlacesItsControlsFromTheTemplate)
{
    auto Top = [](int a_iId) { return Px(a_iId).top; };
    auto Bottom = [](int a_iId) { return Px(a_iId).bottom; };
    struct Case
    {
        const char *szCase;
        const char *szAdobe;
        const char *szBatchSave;
        const char *szCompressed;
        const char *szBatchSource;
        bool blScanner;
        bool blPackage;
        int iFormat; // format entry chosen, -1 for the remembered one
        std::function<std::map<int, Moved>()> fnMoved;
        std::vector<int> vecHidden;
        std::function<int32_t()> fnDialogShrunk;
        int iStatus;
    };
    const std::vector<int> vecFolder = {309, 310, 311};
    const std::vector<int> vecScanner = {302, 303, 304, 305, 306, 307, 308};
    auto Join = [](std::vector<int> a_vec, const std::vector<int> &a_vecMore) {
        a_vec.insert(a_vec.end(), a_vecMore.begin(), a_vecMore.end());
        return a_vec;
    };
    const Case acase[] = {
        // No scanner listed: 1305 and Retry; the output group gives way to the file names.
        {"default", "0", "0", "0", "0", false, false, -1,
         [&]() {
             const int32_t d = Top(316) - Top(322);
             return std::map<int, Moved>{{316, {d, 0}}, {317, {d, 0}}, {318, {d, 0}}, {319, {d, 0}}, {320, {d, 0}}, {312, {0, d}},
                                         {321, {d, 0}}, {1, {d, 0}},   {2, {d, 0}}};
         },
         Join(vecFolder, {322, 323, 324}), [&]() { return Top(316) - Top(322); }, 1305},
        // The scanner open with its package: the settings move into the status line.
        {"scanner", "1", "0", "1", "0", true, true, -1,
         [&]() {
             const int32_t d1 = Top(304) - Top(303);
             return std::map<int, Moved>{{304, {d1, 0}}, {305, {d1, 0}}, {306, {d1, 0}}, {307, {d1, 0}}, {308, {d1, 0}}, {300, {0, d1}}};
         },
         Join(vecFolder, {302, 303}), []() { return 0; }, 0},
        // Without its package the status line stays.
        {"no package", "1", "0", "1", "0", true, false, -1, []() { return std::map<int, Moved>{}; }, Join(vecFolder, {303}), []() { return 0; }, 1306},
        // Adobe RGB without Compressed.
        {"adobe", "1", "0", "0", "1", false, false, -1,
         [&]() {
             const int32_t d = Bottom(322) - Top(323);
             const int32_t d2 = Top(309) - Top(303);
             return std::map<int, Moved>{{322, {0, d}}, {316, {d, 0}}, {317, {d, 0}}, {318, {d, 0}}, {319, {d, 0}}, {320, {d, 0}}, {312, {0, d}},
                                         {309, {d2, 0}}, {310, {d2, 0}}, {311, {d2, 0}}, {300, {0, d2}}};
         },
         Join(vecScanner, {323}), []() { return 0; }, 0},
        // Compressed alone: the single-entry list goes.
        {"compressed", "0", "0", "1", "1", false, false, -1,
         [&]() {
             const int32_t d = Top(323) - Top(324);
             const int32_t d2 = Top(309) - Top(303);
             return std::map<int, Moved>{{322, {0, d}}, {323, {d, 0}}, {316, {d, 0}}, {317, {d, 0}}, {318, {d, 0}}, {319, {d, 0}}, {320, {d, 0}},
                                         {312, {0, d}}, {309, {d2, 0}}, {310, {d2, 0}}, {311, {d2, 0}}, {300, {0, d2}}};
         },
         Join(vecScanner, {324}), []() { return 0; }, 0},
        // "Unprocessed" chosen: no file names, no Compressed.
        {"unprocessed", "0", "1", "1", "1", false, false, 1,
         [&]() {
             const int32_t d = Bottom(322) - Top(323);
             const int32_t d2 = Top(309) - Top(303);
             return std::map<int, Moved>{{322, {0, d}}, {312, {0, d + Bottom(316) - Bottom(322)}}, {309, {d2, 0}}, {310, {d2, 0}}, {311, {d2, 0}}, {300, {0, d2}}};
         },
         Join(vecScanner, {323, 316, 317, 318, 319, 320}), []() { return 0; }, 0},
        // Everything offered: nothing hidden in the output group.
        {"full", "1", "1", "1", "1", false, false, -1,
         [&]() {
             const int32_t d2 = Top(309) - Top(303);
             return std::map<int, Moved>{{309, {d2, 0}}, {310, {d2, 0}}, {311, {d2, 0}}, {300, {0, d2}}};
         },
         vecScanner, []() { return 0; }, 0},
    };
    for (bool blRightToLeft : {false, true})
    {
        for (const Case &c : acase)
        {
            SCOPED_TRACE(std::string(c.szCase) + (blRightToLeft ? " rtl" : " ltr"));
            SetIdentity(TAG_ALLOWADOBERGB, c.szAdobe);
            SetIdentity(TAG_ALLOWBATCHSAVE, c.szBatchSave);
            SetIdentity(TAG_ALLOWCOMPRESSED, c.szCompressed);
            SetIdentity(TAG_ALLOWBATCHSOURCE, c.szBatchSource);
            SetIdentity(TAG_SOURCENAME, "");
            SetIdentity(TAG_SOURCEMODELDIR, "");
            SetIdentity(TAG_ALLOWSIMULATION, "0");
            if (c.blScanner)
            {
                SimulatedScannerRow();
            }
            Package(c.blPackage);
            NewSession();
            CBatchDlg batchdlg(blRightToLeft, nullptr);
            Run(batchdlg, false, [&](CDialog *a_pdialog) {
                if (c.iFormat >= 0)
                {
                    QComboBox *p = qobject_cast<QComboBox *>(a_pdialog->GetDlgItem(324));
                    p->setCurrentIndex(c.iFormat);
                    a_pdialog->OnNotify(324, CBN_SELCHANGE, std::string());
                }
                UiProcessEvents();
                EXPECT_EQ(a_pdialog->IsRightToLeft(), blRightToLeft);
                CheckLayout(a_pdialog, c.fnMoved(), c.vecHidden, c.fnDialogShrunk());
                char sz[256] = "";
                if (c.iStatus)
                {
                    LoadLanguageString((uint32_t)c.iStatus, sz, sizeof(sz));
                }
                EXPECT_EQ(a_pdialog->GetDlgItemText(302), sz);
                EXPECT_EQ(a_pdialog->GetWindowText(), "Batch Settings");
                EXPECT_EQ(a_pdialog->GetDlgItemText(IDOK), "OK");
            });
        }
    }
}

// The filters clean the prefix and the starting value before they show, the
// selection kept; OK follows validity; OK's message lists every problem.
TEST_F(BatchDlgWindowTest, TypingIsFilteredAndOkFollowsValidity)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    CBatchDlg batchdlg(false, nullptr);
    Run(batchdlg, false, [&](CDialog *a_pdialog) {
        QLineEdit *pprefix = Edit(a_pdialog, 318);
        QLineEdit *pstart = Edit(a_pdialog, 320);
        pprefix->setFocus();
        pprefix->setText("img");
        pprefix->setCursorPosition(1);
        // Typed: the character goes in at the caret.
        pprefix->insert("/");
        EXPECT_EQ(pprefix->text().toStdString(), "img");
        EXPECT_EQ(pprefix->cursorPosition(), 2);
        // Pasted: a text with a slash in it, the selection around "mg".
        pprefix->setSelection(1, 2);
        pprefix->insert("a/b");
        EXPECT_EQ(pprefix->text().toStdString(), "iab");
        pprefix->setText(QString(65, QChar('x')));
        EXPECT_EQ(pprefix->text().size(), 64);
        pstart->setText("1234567890");
        EXPECT_EQ(pstart->text().toStdString(), "123456789");
        pstart->setText("12a");
        EXPECT_EQ(pstart->text().toStdString(), "12");
        // The folder row with a missing folder keeps OK disabled.
        Edit(a_pdialog, 310)->setText("/nowhere/at/all");
        EXPECT_FALSE(a_pdialog->IsDlgItemEnabled(IDOK));
        Edit(a_pdialog, 310)->setText("/tmp");
        EXPECT_TRUE(a_pdialog->IsDlgItemEnabled(IDOK));
        pstart->setText("");
        EXPECT_FALSE(a_pdialog->IsDlgItemEnabled(IDOK));
        pstart->setText("5");
        EXPECT_TRUE(a_pdialog->IsDlgItemEnabled(IDOK));
        EXPECT_TRUE(m_vecBoxes.empty());
    });
    // OK's message: a missing folder and an empty destination; no source and
    // an empty destination. A remembered invalid prefix is reported alone
    // when the dialog opens, and cleaned.
    struct Case
    {
        const char *szCase;
        const char *szBatchSource;
        const char *szFolder;
        const char *szDest;
        const char *szPrefix;
        bool blPress;
        const char *szText;
    };
    const Case acase[] = {
        {"folder and destination", "1", "/nowhere/at/all", "", "img", true,
         "Source folder does not exists.\nOne or more other settings were also not valid.\n\nVerify your settings before you continue."},
        {"prefix", "1", "/tmp", "/tmp", "a/b", false, "File name prefix was not valid, so it was updated.\n\nVerify your settings before you continue."},
        {"no source", "0", "", "", "img", true, "One or more settings were not valid.\n\nVerify your settings before you continue."},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        SetIdentity(TAG_ALLOWBATCHSOURCE, c.szBatchSource);
        SetIdentity(TAG_ALLOWSIMULATION, "0");
        WriteRegistryString("DestPrefix", c.szPrefix);
        m_vecBoxes.clear();
        m_vecBoxOwners.clear();
        CBatchDlg batchdlgCase(false, nullptr);
        Run(batchdlgCase, false, [&](CDialog *a_pdialog) {
            if (c.szBatchSource[0] == '1')
            {
                Edit(a_pdialog, 310)->setText(c.szFolder);
            }
            Edit(a_pdialog, 314)->setText(c.szDest);
            if (c.blPress)
            {
                a_pdialog->SendCommand(IDOK);
            }
            else
            {
                EXPECT_EQ(Edit(a_pdialog, 318)->text().toStdString(), "ab");
            }
            ASSERT_EQ(m_vecBoxes.size(), 1u);
            EXPECT_EQ(m_vecBoxes[0], c.szText);
            EXPECT_EQ(m_vecBoxOwners[0], a_pdialog);
        });
    }
    WriteRegistryString("DestPrefix", "img");
}

// Browse asks the picker with the edit's text and puts the answer in; only
// changed choices are written; OK ends the dialog.
TEST_F(BatchDlgWindowTest, BrowseAndOkStoreOnlyChangedChoices)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    const std::string strChosen = m_tempdir.File("feeder");
    std::vector<UiPickerRequest> vecrequest;
    UiPickerSetHook([&](const UiPickerRequest &a_request) {
        vecrequest.push_back(a_request);
        return strChosen;
    });
    CBatchDlg batchdlg(false, nullptr);
    bool blOk = Run(batchdlg, true, [&](CDialog *a_pdialog) {
        a_pdialog->SendCommand(311);
        EXPECT_EQ(Edit(a_pdialog, 310)->text().toStdString(), strChosen);
        EXPECT_EQ(Edit(a_pdialog, 310)->cursorPosition(), (int)strChosen.size());
        a_pdialog->SendCommand(315);
        EXPECT_EQ(a_pdialog->GetDlgItemText(IDOK), "Start");
        a_pdialog->SendCommand(IDOK);
    }, false);
    EXPECT_TRUE(blOk);
    ASSERT_EQ(vecrequest.size(), 2u);
    EXPECT_TRUE(vecrequest[0].blFolder);
    EXPECT_EQ(vecrequest[0].strTitle, "Select Source Folder");
    EXPECT_EQ(vecrequest[0].strInitial, "");
    EXPECT_EQ(vecrequest[1].strTitle, "Select Destination Folder");
    EXPECT_EQ(vecrequest[1].strInitial, "/tmp");
    CUserRegistry reg;
    ASSERT_TRUE(reg.Open(false));
    EXPECT_EQ(reg.ReadString("SrcFolder", ""), strChosen);
    EXPECT_EQ(reg.ReadString("DestFolder", ""), strChosen);
    EXPECT_EQ(reg.ReadString("Source", ""), "savebatch");
    reg.Close();
    // Nothing changed: nothing written (a value set behind the dialog's back stays).
    WriteRegistryString("DestPrefix", "other");
    CBatchDlg batchdlgAgain(false, nullptr);
    WriteRegistryString("DestPrefix", "kept");
    UiPickerSetHook(nullptr);
    EXPECT_TRUE(Run(batchdlgAgain, true, [&](CDialog *a_pdialog) { a_pdialog->SendCommand(IDOK); }, false));
    ASSERT_TRUE(reg.Open(false));
    EXPECT_EQ(reg.ReadString("DestPrefix", ""), "kept");
    reg.Close();
}

// Batch... takes a destination folder of up to 259 characters, the longest
// the remembered choices read back, as long as the names the batch gives its
// files there fit (the folder, "/", the prefix and at most 113 bytes more in
// 511 bytes of UTF-8): that folder is the one the next start remembers. One
// longer, or one whose names would not fit, is refused at OK with its reason,
// and the folder remembered before stays. The reason for the names says the
// limit: of the folder and the prefix together, or of the folder alone for
// unprocessed images, which have no prefix. OK stays enabled for it, so that
// pressing it says why. The run's report (standard error at the program's
// end) has the box's words beside the code.
TEST_F(BatchDlgWindowTest, TheDestinationAcceptedIsTheOneRememberedAndOneTooLongIsRefused)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    const std::string strBefore = m_tempdir.File("before");
    // A folder of that many characters under /tmp, of one-byte or two-byte
    // characters.
    auto Folder = [](size_t a_sizetChars, const std::string &a_strUnit) {
        std::string str = "/tmp/";
        for (size_t sizet = str.size(); sizet < a_sizetChars; sizet++)
        {
            str += a_strUnit;
        }
        return str;
    };
    const std::string strRemembered = "Destination folder name is too long to be remembered: it may have at most 259 characters.";
    const std::string strSentence = "Destination folder name is too long for the names of the files to be saved in it.";
    const std::string strBytes = " bytes of UTF-8 (an ASCII character takes one byte, \"\xc3\xa9\" two, other characters up to four).";
    const std::string strNames = strSentence + " The folder and the file name prefix together may have at most 397" + strBytes;
    const std::string strNamesAlone = strSentence + " It may have at most 397" + strBytes;
    struct Case
    {
        const char *szCase;
        std::string strFolder;
        const char *szPrefix;
        std::string strRefused; // the reason, empty when accepted
        int iFormat = 1;
    };
    const Case acase[] = {
        {"259 characters", Folder(259, "d"), "img", ""},
        {"260 characters", Folder(260, "d"), "img", strRemembered},
        {"278 characters", Folder(278, "d"), "img", strRemembered},
        {"300 characters with no prefix", Folder(300, "d"), "", strRemembered},
        {"the longest the names leave room for: 199 characters, 393 bytes", Folder(199, "\xc3\xa9"), "img", ""},
        {"one character more", Folder(200, "\xc3\xa9"), "img", strNames},
        {"the same with a prefix two characters longer", Folder(199, "\xc3\xa9"), "imgss", strNames},
        {"259 characters of two bytes each", Folder(259, "\xc3\xa9"), "img", strNames},
        {"unprocessed images, no prefix: 397 bytes", Folder(201, "\xc3\xa9"), "", "", 99},
        {"unprocessed images: 399 bytes", Folder(202, "\xc3\xa9"), "", strNamesAlone, 99},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        const bool blAccepted = c.strRefused.empty();
        SetIdentity(TAG_ALLOWBATCHSAVE, c.iFormat == 99 ? "1" : "0");
        WriteRegistryInt("DestFmt", c.iFormat);
        WriteRegistryString("DestFolder", strBefore.c_str());
        WriteRegistryString("DestPrefix", "img");
        SetExitCode(0, true);
        SetExitReport("");
        m_vecBoxes.clear();
        UiPickerSetHook([&](const UiPickerRequest &) { return c.strFolder; });
        CBatchDlg batchdlg(false, nullptr);
        const bool blOk = Run(batchdlg, false, [&](CDialog *a_pdialog) {
            Edit(a_pdialog, 310)->setText(QString::fromStdString(m_tempdir.File("feeder")));
            Edit(a_pdialog, 318)->setText(c.szPrefix);
            a_pdialog->SendCommand(315);
            EXPECT_EQ(Edit(a_pdialog, 314)->text().toStdString(), c.strFolder);
            // The operator's press: a disabled button takes none.
            EXPECT_TRUE(a_pdialog->IsDlgItemEnabled(IDOK));
            QPushButton *pbutton = qobject_cast<QPushButton *>(a_pdialog->GetDlgItem(IDOK));
            ASSERT_NE(pbutton, nullptr);
            pbutton->click();
        }, !blAccepted);
        UiPickerSetHook(nullptr);
        EXPECT_EQ(blOk, blAccepted);
        EXPECT_EQ(GetExitCode(), blAccepted ? 0 : 55);
        const std::string strBox = c.strRefused + "\n\nVerify your settings before you continue.";
        EXPECT_EQ(m_vecBoxes, blAccepted ? std::vector<std::string>{} : std::vector<std::string>{strBox});
        EXPECT_EQ(GetExitReport(), blAccepted ? "" : strBox);
        // The next start reads the store again.
        const std::string strNext = blAccepted ? c.strFolder : strBefore;
        CBatchDlg batchdlgNext(false, nullptr);
        Run(batchdlgNext, false, [&](CDialog *a_pdialog) { EXPECT_EQ(Edit(a_pdialog, 314)->text().toStdString(), strNext); });
        CBatchSettings batchsettings;
        batchdlgNext.GetBatchSettings(&batchsettings);
        EXPECT_EQ(std::string(batchsettings.m_szDestinationFolder), strNext);
    }
    SetIdentity(TAG_ALLOWBATCHSAVE, "0");
    WriteRegistryInt("DestFmt", 1);
    // Start with a remembered folder too long for the names of its files
    // (written by hand, or the prefix grew) and the dialog not shown first:
    // refused with the box, and standard error at the program's end says why
    // beside the code.
    WriteRegistryString("DestFolder", Folder(200, "\xc3\xa9").c_str());
    WriteRegistryString("Source", "savebatch");
    WriteRegistryString("SrcFolder", m_tempdir.File("feeder").c_str());
    WriteRegistryBool("ShowOnScan", false);
    SetExitCode(0, true);
    SetExitReport("");
    m_vecBoxes.clear();
    CBatchDlg batchdlgStart(false, nullptr);
    EXPECT_FALSE(batchdlgStart.PrepareBatch(m_ptwain, true));
    EXPECT_EQ(m_vecBoxes, std::vector<std::string>{strNames + "\n\nVerify your settings before you continue."});
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteExitReport(GetExitCode()), 55);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellum: " + strNames +
                                                          "\nvellum: Verify your settings before you continue.\nvellum: exit code 55 (process status 55)\n");
    WriteRegistryBool("ShowOnScan", true);
    SetExitReport("");
    WriteRegistryString("DestFolder", "/tmp");
    WriteRegistryString("DestPrefix", "img");
}

// A refusal the operator mends in the same showing (the field shortened and
// OK pressed again, accepted) is no failure of the run: its code and its
// words go, so the program's end says nothing of it. One left standing
// (Cancel after it) still ends the run with its code and words; a failure
// recorded before the refusal stays whatever the operator does.
TEST_F(BatchDlgWindowTest, ARefusalMendedBeforeAnyBatchIsNoExitCode)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    const std::string strTooLong = "/tmp/" + std::string(255, 'd');
    const std::string strFits = "/tmp/" + std::string(254, 'd');
    const std::string strBox = "Destination folder name is too long to be remembered: it may have at most 259 characters.\n\nVerify your settings before you continue.";
    const std::string strEarlier = "Unable to complete the batch.";
    struct Case
    {
        const char *szCase;
        bool blStart;
        bool blMend; // else Cancel
        int32_t i32Before;
        int32_t i32After;
        std::string strStderr;
    };
    const Case acase[] = {
        {"Batch..., mended", false, true, 0, 0, ""},
        {"Start, mended", true, true, 0, 0, ""},
        {"Batch..., cancelled", false, false, 0, 55,
         "vellum: Destination folder name is too long to be remembered: it may have at most 259 characters.\n"
         "vellum: Verify your settings before you continue.\nvellum: exit code 55 (process status 55)\n"},
        {"an earlier failure, mended", false, true, 730, 730, "vellum: " + strEarlier + "\nvellum: exit code 730 (process status 107)\n"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        WriteRegistryString("Source", "savebatch");
        WriteRegistryString("SrcFolder", m_tempdir.File("feeder").c_str());
        WriteRegistryString("DestFolder", "/tmp");
        SetExitCode(c.i32Before, true);
        SetExitReport(c.i32Before ? strEarlier.c_str() : "");
        m_vecBoxes.clear();
        CBatchDlg batchdlg(false, nullptr);
        const bool blOk = Run(batchdlg, c.blStart, [&](CDialog *a_pdialog) {
            Edit(a_pdialog, 314)->setText(QString::fromStdString(strTooLong));
            qobject_cast<QPushButton *>(a_pdialog->GetDlgItem(IDOK))->click();
            EXPECT_EQ(m_vecBoxes, std::vector<std::string>{strBox});
            EXPECT_EQ(GetExitCode(), c.i32Before ? c.i32Before : 55);
            ASSERT_NE(batchdlg.GetWindow(), nullptr) << "the refusal ended the dialog";
            if (c.blMend)
            {
                Edit(a_pdialog, 314)->setText(QString::fromStdString(strFits));
                qobject_cast<QPushButton *>(a_pdialog->GetDlgItem(IDOK))->click();
            }
            else
            {
                qobject_cast<QPushButton *>(a_pdialog->GetDlgItem(IDCANCEL))->click();
            }
        }, false);
        EXPECT_EQ(blOk, c.blMend);
        EXPECT_EQ(m_vecBoxes.size(), 1u);
        // What the program's end writes.
        testing::internal::CaptureStderr();
        EXPECT_EQ(WriteExitReport(GetExitCode()), ExitStatusFromCode(c.i32After));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.strStderr);
        EXPECT_EQ(GetExitCode(), c.i32After);
    }
    SetExitCode(0, true);
    SetExitReport("");
    WriteRegistryString("Source", "");
    WriteRegistryString("DestFolder", "/tmp");
}

// A folder of unprocessed images of up to 259 characters is taken and
// remembered; a longer one, which the next start could not read back, is
// refused at OK with its reason (54), OK enabled, and the folder remembered
// before stays. So is one of up to 259 characters whose names of its images'
// reports would not fit the batch's reading (more than 443 bytes of UTF-8:
// the folder, "/", a name of up to 63 bytes and ".xml" in 511), with the
// limit in its words. A remembered destination longer than that reads as
// missing: the dialog shows its default.
TEST_F(BatchDlgWindowTest, ASourceFolderTooLongToBeRememberedIsRefusedAndALongStoredFolderReadsAsMissing)
{
    SetIdentity(TAG_ALLOWBATCHSOURCE, "1");
    const std::string strBefore = m_tempdir.File("feeder");
    // An existing folder of a_sizetChars characters and a_sizetBytes bytes:
    // ASCII characters, then as many of two bytes as make up the bytes (all
    // after the fixed start when a_sizetBytes is 0), in folders of at most
    // 200 bytes.
    auto Folder = [&](size_t a_sizetChars, size_t a_sizetBytes) {
        const std::string strBase = m_tempdir.File("src") + "/" + std::to_string(a_sizetChars) + "-" + std::to_string(a_sizetBytes);
        for (size_t sizetFolders = 1; sizetFolders < 10; sizetFolders++)
        {
            const size_t sizetFixed = strBase.size() + sizetFolders;
            if (a_sizetChars < sizetFixed)
            {
                break;
            }
            const size_t sizetWide = a_sizetBytes ? a_sizetBytes - a_sizetChars : a_sizetChars - sizetFixed;
            if (a_sizetChars < sizetFixed + sizetWide)
            {
                break;
            }
            std::vector<std::string> vecstrPart(1);
            auto Add = [&](const char *a_sz) {
                if (vecstrPart.back().size() + strlen(a_sz) > 200)
                {
                    vecstrPart.emplace_back();
                }
                vecstrPart.back() += a_sz;
            };
            for (size_t sizet = sizetFixed + sizetWide; sizet < a_sizetChars; sizet++)
            {
                Add("s");
            }
            for (size_t sizet = 0; sizet < sizetWide; sizet++)
            {
                Add("\xc3\xa9");
            }
            if (vecstrPart.size() == sizetFolders)
            {
                std::string str = strBase;
                for (const std::string &strPart : vecstrPart)
                {
                    str += "/" + strPart;
                }
                EXPECT_EQ(RunShell("mkdir -p '" + str + "'"), 0);
                return str;
            }
        }
        ADD_FAILURE() << "no folder of " << a_sizetChars << " characters and " << a_sizetBytes << " bytes";
        return std::string();
    };
    const std::string strRemembered = "Source folder name is too long to be remembered: it may have at most 259 characters.";
    const std::string strNames = "Source folder name is too long for the names of its files to be read. It may have at most 443 bytes of UTF-8 "
                                 "(an ASCII character takes one byte, \"\xc3\xa9\" two, other characters up to four).";
    const struct
    {
        const char *szCase;
        size_t sizetChars;
        size_t sizetBytes; // 0: as many characters of two bytes as fit
        std::string strRefused; // the reason, empty when accepted
    } acase[] = {
        {"259 characters", 259, 259, ""},
        {"260 characters", 260, 260, strRemembered},
        {"the longest the names leave room for: 443 bytes", 243, 443, ""},
        {"one byte more", 244, 444, strNames},
        {"259 characters, most of two bytes", 259, 0, strNames},
    };
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        const std::string strFolder = Folder(c.sizetChars, c.sizetBytes);
        ASSERT_FALSE(strFolder.empty());
        ASSERT_EQ(QString::fromStdString(strFolder).size(), (qsizetype)c.sizetChars);
        if (c.sizetBytes)
        {
            ASSERT_EQ(strFolder.size(), c.sizetBytes);
        }
        const bool blAccepted = c.strRefused.empty();
        WriteRegistryString("Source", "savebatch");
        WriteRegistryString("SrcFolder", strBefore.c_str());
        SetExitCode(0, true);
        SetExitReport("");
        m_vecBoxes.clear();
        CBatchDlg batchdlg(false, nullptr);
        const bool blOk = Run(batchdlg, false, [&](CDialog *a_pdialog) {
            Edit(a_pdialog, 310)->setText(QString::fromStdString(strFolder));
            EXPECT_TRUE(a_pdialog->IsDlgItemEnabled(IDOK));
            qobject_cast<QPushButton *>(a_pdialog->GetDlgItem(IDOK))->click();
        }, !blAccepted);
        EXPECT_EQ(blOk, blAccepted);
        EXPECT_EQ(GetExitCode(), blAccepted ? 0 : 54);
        const std::string strBox = c.strRefused + "\n\nVerify your settings before you continue.";
        EXPECT_EQ(m_vecBoxes, blAccepted ? std::vector<std::string>{} : std::vector<std::string>{strBox});
        CBatchDlg batchdlgNext(false, nullptr);
        Run(batchdlgNext, false, [&](CDialog *a_pdialog) {
            EXPECT_EQ(Edit(a_pdialog, 310)->text().toStdString(), blAccepted ? strFolder : strBefore);
        });
    }
    SetExitReport("");
    char szDefault[512];
    GetTempImagesFolder(szDefault, sizeof(szDefault));
    WriteRegistryString("DestFolder", ("/" + std::string(299, 'd')).c_str());
    CBatchDlg batchdlg(false, nullptr);
    Run(batchdlg, false, [&](CDialog *a_pdialog) { EXPECT_EQ(Edit(a_pdialog, 314)->text().toStdString(), szDefault); });
    WriteRegistryString("DestFolder", "/tmp");
}

namespace
{
// The simulated sources the manager offers: one .ds with its settings each.
void AddSource(TempDir &a_tempdir, const std::string &a_strName, const std::string &a_strConf)
{
    RunShell("cp " VELLUM_BUILD_ROOT "/files/twain/VexorSim.ds '" + a_tempdir.File("ds/" + a_strName + ".ds") + "'");
    std::ofstream(a_tempdir.File("ds/" + a_strName + ".conf"), std::ios::trunc) << "feeder=" << a_tempdir.File("feeder") << "\nserial=SN-0042\n" << a_strConf;
}

std::vector<std::string> Texts(const std::vector<BatchDlgListEntry> &a_vec)
{
    std::vector<std::string> vec;
    for (const BatchDlgListEntry &entry : a_vec)
    {
        vec.push_back(QString::fromUtf16(entry.strText.c_str(), (qsizetype)entry.strText.size()).toStdString());
    }
    return vec;
}
} // namespace

// The scanner rows as the manager offers them, a name configured twice listed
// once, a remembered source not offered, and the "const.ini" switch.
TEST_F(BatchDlgWindowTest, SourcesComeFromTheManagerAndTheSimulationSwitch)
{
    struct Case
    {
        const char *szCase;
        std::string strFirst;  // product of the first source
        std::string strSecond; // product of a second source, "" for none
        const char *szSourceName;
        const char *szRemembered;
        const char *szAllowSimulation;
        const char *szCheckSimulation;
        const char *szConstIni; // "" for no file
        std::vector<std::string> vecListed;
        int iSelected;
        bool blOpened;
    };
    const Case acase[] = {
        {"row 0", "VEXOR Scanner: m7100", "", "", "", "1", "0", "", {"VEXOR Scanner: m7100"}, 0, true},
        // The manager lists "Second" first: the list follows its order.
        {"rows 0 and 1", "Vexor Sheetcraft Sim", "VEXOR Scanner: m7100", "Vexor Sheetcraft Sim", "Vexor Sheetcraft Sim", "1", "0", "",
         {"VEXOR Scanner: m7100", "Vexor Sheetcraft Sim"}, 1, true},
        {"one name twice", "VEXOR Scanner: m7100", "", "VEXOR Scanner: m7100", "", "1", "0", "", {"VEXOR Scanner: m7100"}, 0, true},
        {"remembered not offered", "VEXOR Scanner: m7100", "", "Vexor Other", "Vexor Other", "1", "0", "", {"VEXOR Scanner: m7100"}, 0, true},
        {"not connected", "VEXOR Scanner: m7100", "", "", "", "0", "0", "", {"VEXOR Scanner: m7100"}, 0, false},
        {"const.ini on", "VEXOR Scanner: m7100", "", "", "", "0", "1", "[x]\nSimulation=TRUE\n", {"VEXOR Scanner: m7100"}, 0, true},
        {"const.ini commented", "VEXOR Scanner: m7100", "", "", "", "0", "1", "simulation=true\n;simulation=true\n", {"VEXOR Scanner: m7100"}, 0, false},
        {"const.ini not checked", "VEXOR Scanner: m7100", "", "", "", "0", "0", "simulation=true\n", {"VEXOR Scanner: m7100"}, 0, false},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        RunShell("rm -f '" + m_tempdir.File("ds") + "'/*.conf '" + m_tempdir.File("ds") + "'/Second.ds");
        WriteConf("product=" + c.strFirst + "\n");
        if (!c.strSecond.empty())
        {
            AddSource(m_tempdir, "Second", "product=" + c.strSecond + "\n");
        }
        SetIdentity(TAG_SOURCENAME, c.szSourceName);
        SetIdentity(TAG_SOURCEMODELDIR, c.szSourceName[0] ? "vpl_sim" : "");
        SetIdentity(TAG_ALLOWSIMULATION, c.szAllowSimulation);
        SetIdentity(TAG_CHECKSIMULATION, c.szCheckSimulation);
        const std::string strIni = m_strUser + "/vpl_m7100/twain";
        RunShell("rm -rf '" + m_strUser + "/vpl_m7100'");
        if (c.szConstIni[0])
        {
            RunShell("mkdir -p '" + strIni + "'");
            std::ofstream(strIni + "/const.ini") << c.szConstIni;
        }
        WriteRegistryString("Source", c.szRemembered);
        Package(true);
        NewSession();
        CBatchDlg batchdlg(false, nullptr);
        Run(batchdlg, false, [&](CDialog *a_pdialog) {
            EXPECT_EQ(Texts(batchdlg.Controls().vecSources), c.vecListed);
            EXPECT_EQ(a_pdialog->GetCurSel(301), c.iSelected);
            EXPECT_EQ(batchdlg.Controls().bOpened, c.blOpened);
            EXPECT_EQ(a_pdialog->IsDlgItemVisible(303), !c.blOpened);
            EXPECT_EQ(a_pdialog->IsDlgItemEnabled(305), c.blOpened);
        });
    }
    SetIdentity(TAG_CHECKSIMULATION, "0");
    WriteRegistryString("Source", "");
}

// The profiles in order with the remembered English name selected, the
// notes, the driver's window closed with OK and with Cancel, and Cancel of the
// dialog restoring the remembered profile in the driver.
TEST_F(BatchDlgWindowTest, ProfilesAreListedRememberedAndRestored)
{
    SimulatedScannerRow();
    Package(true);
    struct Case
    {
        const char *szCase;
        const char *szConf;
        const char *szRemembered;
        std::vector<std::string> vecListed;
        int iSelected; // entry
        const char *szNote;
    };
    const Case acase[] = {
        {"remembered", "profiles=Photo,archive,Default\nselected=0\n", "Default", {"archive", "Default", "Photo"}, 1, ""},
        {"driver's own", "profiles=Photo,archive,Default\nselected=1\n", "Gone", {"archive", "Default", "Photo"}, 0, ""},
        {"changed", "profiles=Photo,archive\nselected=0\nselectedstate=2\n", "Photo", {"archive", "Photo"}, 1, "*** changed ***"},
        {"none", "profiles=,\n", "Photo", {}, -1, "*** no settings found ***"},
        {"equal names", "profiles=Same,Same\nselected=1\n", "Same", {"Same", "Same"}, 0, ""},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        WriteConf(c.szConf);
        WriteRegistryString("SrcProfile", c.szRemembered);
        NewSession();
        CBatchDlg batchdlg(false, nullptr);
        Run(batchdlg, false, [&](CDialog *a_pdialog) {
            std::vector<std::string> vec;
            for (int i = 0; i < a_pdialog->GetItemCount(305); i++)
            {
                vec.push_back(a_pdialog->GetItemString(305, i));
            }
            EXPECT_EQ(vec, c.vecListed);
            EXPECT_EQ(a_pdialog->GetCurSel(305), c.iSelected);
            EXPECT_EQ(a_pdialog->GetDlgItemText(306), c.szNote);
            if (c.iSelected >= 0)
            {
                // The driver has the entry's own profile, by index.
                EXPECT_EQ(m_ptwain->GetSelectedProfile(), batchdlg.Controls().vecProfiles[(size_t)c.iSelected].nValue);
            }
            EXPECT_EQ(a_pdialog->IsDlgItemEnabled(IDOK), c.iSelected >= 0);
        });
    }

    // The driver's window: OK takes its choice, Cancel keeps the remembered one.
    for (bool blOk : {true, false})
    {
        SCOPED_TRACE(blOk ? "window OK" : "window Cancel");
        WriteConf(std::string("profiles=Photo,Archive,Default\nselected=0\nuiselect=Archive\n") + (blOk ? "" : "uiresult=cancel\n"));
        WriteRegistryString("SrcProfile", "Photo");
        NewSession();
        CBatchDlg batchdlg(false, nullptr);
        Run(batchdlg, false, [&](CDialog *a_pdialog) {
            a_pdialog->SendCommand(307);
            // The close notice as the main window's filter hands it on.
            TwainMessage twainmessage = {TWAIN_THREADMESSAGE, 1, blOk ? MSG_CLOSEDSOK : MSG_CLOSEDSREQ};
            int32_t i32Result = 0;
            EXPECT_TRUE(m_ptwain->PreTranslateMessage(&twainmessage, &i32Result));
            const int iSel = a_pdialog->GetCurSel(305);
            ASSERT_GE(iSel, 0);
            EXPECT_EQ(a_pdialog->GetItemString(305, iSel), blOk ? "Archive" : "Photo");
        });
    }

    // Cancel restores the remembered profile by its exact English name: not
    // the longer one that begins like it.
    WriteConf("profiles=Photo Archive,Photo,Default\nselected=1\n");
    WriteRegistryString("SrcProfile", "Photo");
    NewSession();
    CBatchDlg batchdlg(false, nullptr);
    Run(batchdlg, false, [&](CDialog *a_pdialog) {
        ASSERT_EQ(a_pdialog->GetItemString(305, 2), "Photo Archive");
        QComboBox *p = qobject_cast<QComboBox *>(a_pdialog->GetDlgItem(305));
        p->setCurrentIndex(2);
        a_pdialog->OnNotify(305, CBN_SELCHANGE, std::string());
        EXPECT_EQ(std::string(m_ptwain->GetProfileEnglishName(m_ptwain->GetSelectedProfile())), "Photo Archive");
        a_pdialog->SendCommand(IDCANCEL);
    }, false);
    EXPECT_EQ(std::string(m_ptwain->GetProfileEnglishName(m_ptwain->GetSelectedProfile())), "Photo");
    // Without a remembered profile Cancel restores nothing.
    WriteRegistryString("SrcProfile", "");
    NewSession();
    CBatchDlg batchdlgNone(false, nullptr);
    Run(batchdlgNone, false, [&](CDialog *a_pdialog) {
        QComboBox *p = qobject_cast<QComboBox *>(a_pdialog->GetDlgItem(305));
        p->setCurrentIndex(0);
        a_pdialog->OnNotify(305, CBN_SELCHANGE, std::string());
        a_pdialog->SendCommand(IDCANCEL);
    }, false);
    EXPECT_EQ(std::string(m_ptwain->GetProfileEnglishName(m_ptwain->GetSelectedProfile())), "Default");
}

// The simulated driver's own settings window, opened by Setup...: modal over
// the batch dialog, its profiles in the driver's order with the driver's
// selection; OK selects the chosen profile and the list follows it, Cancel and
// the close box keep the remembered one; the batch dialog's Cancel then
// restores the remembered profile in the driver. A source closed first takes
// its window with it.
TEST_F(BatchDlgWindowTest, TheDriversSettingsWindowChoosesTheProfile)
{
    SimulatedScannerRow();
    Package(true);
    struct Case
    {
        const char *szCase;
        std::function<void(QDialog *)> fnClose;
        int32_t i32Result; // the filter's: 6 saved, 7 asked to close
        const char *szListed;
    };
    auto Button = [](QDialog *a_pdialog, QDialogButtonBox::StandardButton a_button) {
        return a_pdialog->findChild<QDialogButtonBox *>()->button(a_button);
    };
    const Case acase[] = {
        {"OK", [&](QDialog *a_p) { Button(a_p, QDialogButtonBox::Ok)->click(); }, 6, "Archive"},
        {"Cancel", [&](QDialog *a_p) { Button(a_p, QDialogButtonBox::Cancel)->click(); }, 7, "Photo"},
        {"close box", [](QDialog *a_p) { a_p->close(); }, 7, "Photo"},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szCase);
        WriteConf("profiles=Photo,Archive,Default\nselected=0\n");
        WriteRegistryString("SrcProfile", "Photo");
        m_filtershell.m_veci32Results.clear();
        NewSession(&m_filtershell);
        CBatchDlg batchdlg(false, nullptr);
        QPointer<QDialog> pdialogSeen;
        Run(batchdlg, false, [&](CDialog *a_pdialog) {
            a_pdialog->SendCommand(307);
            QDialog *pdialogSettings = WaitForSettingsWindow();
            ASSERT_NE(pdialogSettings, nullptr);
            pdialogSeen = pdialogSettings;
            EXPECT_EQ(pdialogSettings->windowTitle().toStdString(), "Vexor Sheetcraft Sim Settings");
            EXPECT_EQ(QApplication::activeModalWidget(), pdialogSettings);
            EXPECT_EQ(pdialogSettings->parentWidget(), a_pdialog->GetWidget());
            // Centred over it.
            const QPoint pointOffset = pdialogSettings->geometry().center() - a_pdialog->GetWidget()->geometry().center();
            EXPECT_LE(pointOffset.manhattanLength(), 2) << pointOffset.x() << "," << pointOffset.y();
            QListWidget *plist = pdialogSettings->findChild<QListWidget *>("profiles");
            ASSERT_NE(plist, nullptr);
            std::vector<std::string> vec;
            for (int i = 0; i < plist->count(); i++)
            {
                vec.push_back(plist->item(i)->text().toStdString());
            }
            EXPECT_EQ(vec, (std::vector<std::string>{"Photo", "Archive", "Default"}));
            EXPECT_EQ(plist->currentRow(), 0);
            plist->setCurrentRow(1);
            c.fnClose(pdialogSettings);
            ASSERT_TRUE(WaitFor([&]() {
                UiProcessEvents();
                return !m_filtershell.m_veci32Results.empty();
            }));
            EXPECT_EQ(m_filtershell.m_veci32Results, std::vector<int32_t>{c.i32Result});
            EXPECT_EQ(m_ptwain->GetState(), 4);
            const int iSel = a_pdialog->GetCurSel(305);
            ASSERT_GE(iSel, 0);
            EXPECT_EQ(a_pdialog->GetItemString(305, iSel), c.szListed);
            EXPECT_EQ(std::string(m_ptwain->GetProfileEnglishName(m_ptwain->GetSelectedProfile())), c.szListed);
            a_pdialog->SendCommand(IDCANCEL);
        }, false);
        // Cancel of the batch dialog: the remembered profile in the driver again.
        EXPECT_EQ(std::string(m_ptwain->GetProfileEnglishName(m_ptwain->GetSelectedProfile())), "Photo");
        EXPECT_TRUE(WaitForGone(pdialogSeen));
    }

    // The application closes the source while the window is open: the window
    // goes with it.
    WriteConf("profiles=Photo,Archive,Default\nselected=0\n");
    NewSession(&m_filtershell);
    CBatchDlg batchdlg(false, nullptr);
    QPointer<QDialog> pdialogSeen;
    Run(batchdlg, false, [&](CDialog *a_pdialog) {
        a_pdialog->SendCommand(307);
        pdialogSeen = WaitForSettingsWindow();
        ASSERT_FALSE(pdialogSeen.isNull());
        m_ptwain->Close();
        EXPECT_EQ(m_ptwain->GetState(), 3);
        EXPECT_TRUE(WaitForGone(pdialogSeen));
    });
}

// The hidden profile files: byte for byte, "Default" without a profiles
// folder, one per factory profile, never rewritten, values that would break
// the document escaped.
TEST_F(BatchDlgWindowTest, HiddenProfileFilesAreWrittenOnceAndWellFormed)
{
    SimulatedScannerRow();
    Package(true);
    const std::string strFolder = m_strModels + "_files/profiles/vpl_sim";
    const std::string strDefault = strFolder + "/20060526175022900.profile";
    auto Read = [](const std::string &a_str) {
        std::ifstream ifs(a_str, std::ios::binary);
        std::stringstream ss;
        ss << ifs.rdbuf();
        return ss.str();
    };
    {
        CBatchDlg batchdlg(false, nullptr);
        Run(batchdlg, false, [&](CDialog *) {});
    }
    EXPECT_EQ(Read(strDefault), "<profile>\r\n\t<header>\r\n\t\t<id><![CDATA[Default]]></id>\r\n\t\t<driverversion>01000000</driverversion> \r\n"
                                "\t\t<family>vpl_sim</family>\r\n\t\t<group>profilenormalsave</group>\r\n\t\t<readonly>true</readonly>\r\n"
                                "\t\t<hidden>true</hidden>\r\n\t\t<profileid>20060526175022900</profileid>\r\n\t</header>\r\n</profile>\r\n");
    // Factory profiles, one whose name needs escaping; the existing file stays.
    RunShell("mkdir -p '" + m_strSystem + "/vpl_sim/lib/profiles'");
    std::ofstream(m_strSystem + "/vpl_sim/lib/profiles/Fine&Fast.profile") << "x";
    std::ofstream(strDefault, std::ios::trunc) << "kept";
    NewSession();
    {
        CBatchDlg batchdlg(false, nullptr);
        Run(batchdlg, false, [&](CDialog *) {});
    }
    EXPECT_EQ(Read(strDefault), "kept");
    const std::string strFine = Read(strFolder + "/Fine&Fast.profile");
    EXPECT_NE(strFine.find("<id><![CDATA[Fine&Fast]]></id>"), std::string::npos) << strFine;
    EXPECT_NE(strFine.find("<profileid>Fine&amp;Fast</profileid>"), std::string::npos) << strFine;
    // A name too long for the document is refused, logged, and not written.
    CBatchDlg batchdlg(false, nullptr);
    OsCfgSetEnv("VPL_PROFILESDIR", strFolder.c_str());
    const std::string strLong(200, 'L');
    EXPECT_FALSE(batchdlg.WriteHiddenProfile(strLong.c_str(), "vpl_sim", strLong.c_str()));
    EXPECT_TRUE(m_logcapture.Contains("do not fit"));
    EXPECT_NE(RunShell("test -e '" + strFolder + "/" + strLong + ".profile'"), 0);
    EXPECT_FALSE(batchdlg.WriteHiddenProfile("Default", "vpl_sim", "20060526175022900"));
}

// Opening the dialog again with the same scanner row keeps the source open;
// while it opens the dialog takes no input.
TEST_F(BatchDlgWindowTest, TheSameRowReopenedKeepsTheSourceOpen)
{
    SimulatedScannerRow();
    Package(true);
    CBatchDlg batchdlg(false, nullptr);
    m_logcapture.Clear();
    Run(batchdlg, false, [&](CDialog *a_pdialog) { EXPECT_TRUE(a_pdialog->IsDlgItemEnabled(305)); });
    EXPECT_TRUE(m_logcapture.Contains("Open TWAIN..."));
    m_logcapture.Clear();
    Run(batchdlg, false, [&](CDialog *a_pdialog) {
        EXPECT_TRUE(batchdlg.Controls().bOpened);
        EXPECT_TRUE(a_pdialog->GetWidget()->isEnabled());
    });
    EXPECT_FALSE(m_logcapture.Contains("Open TWAIN..."));
}
