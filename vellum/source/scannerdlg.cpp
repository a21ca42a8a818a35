/*
 * Shows the packages folder as a two-column list of serial number and state, and copies a package
 * file picked by the operator into that folder. FillList rebuilds the rows from the folder, when
 * the dialog opens and again after a copy, whether it worked or not. The Install button, Enter in
 * the list and a double click all end in OnBnClickedInstall, which checks the picked name and file
 * before it touches the folder. The serial number given to the constructor decides which row
 * FillList selects.
 */
#include "scannerdlg.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTreeWidget>

#include "appdata.h"
#include "langmsg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace
{
const char s_szExtension[] = ".sn.vxp";
// sizeof counts the terminating zero, so one is taken off: 8 - 1 = 7 characters.
const size_t s_sizetExtension = sizeof(s_szExtension) - 1;

// Names of packages are told apart from other files without regard to case,
// as the Windows file system does.
bool HasPackageExtension(const std::string &a_strName)
{
    // The size test has to come first, as the pointer steps back 7 characters from the end and
    // would land before the start of a shorter name. It is strict, so a bare ".sn.vxp" without a
    // serial number is no package.
    return a_strName.size() > s_sizetExtension && strcasecmp(a_strName.c_str() + a_strName.size() - s_sizetExtension, s_szExtension) == 0;
}

// Enter and a double click in the list install, as its own notifications do;
// Enter elsewhere is the Done button's.
class ListKeys : public QObject
{
public:
    explicit ListKeys(CScannerDlg *a_pdlg) : QObject(nullptr), m_pdlg(a_pdlg) {}
    bool eventFilter(QObject *a_pobject, QEvent *a_pevent) override
    {
        if (a_pevent->type() == QEvent::KeyPress)
        {
            const int iKey = static_cast<QKeyEvent *>(a_pevent)->key();
            if (iKey == Qt::Key_Return || iKey == Qt::Key_Enter)
            {
                m_pdlg->OnBnClickedInstall();
                // True ends the event here; the same Enter would otherwise travel on and could
                // close the dialog.
                return true;
            }
        }
        return QObject::eventFilter(a_pobject, a_pevent);
    }

private:
    CScannerDlg *m_pdlg;
};
} // namespace

// A null serial number becomes an empty one, since a std::string cannot be built from a null
// pointer.
CScannerDlg::CScannerDlg(const char *a_szSerial, bool a_bRightToLeft, CDialog *a_pParent)
    : CDialog(102, a_pParent), m_strSerial(a_szSerial ? a_szSerial : ""), m_bRightToLeft(a_bRightToLeft)
{
    SetRightToLeft(a_bRightToLeft);
}

// Control 400 has to be a tree widget: the cast gives null for another kind, and the callers rely
// on a list.
QTreeWidget *CScannerDlg::List() const
{
    return qobject_cast<QTreeWidget *>(GetDlgItem(400));
}

BOOL CScannerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetDialogFonts(this);
    SetLanguageWindowText(this, 1500, nullptr);
    SetLanguageDlgItemText(this, 403, 1504, nullptr);
    SetLanguageDlgItemText(this, 404, 1510, nullptr);
    QTreeWidget *plist = List();
    char sz0[256];
    char sz1[256];
    LoadLanguageString(1501, sz0, sizeof(sz0));
    LoadLanguageString(1502, sz1, sizeof(sz1));
    plist->setHeaderLabels({QString::fromUtf8(sz0), QString::fromUtf8(sz1)});
    // Otherwise the last column would fill the rest of the header and ignore the width set below.
    plist->header()->setStretchLastSection(false);
    plist->header()->setDefaultAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    // The widths of controls 401 and 402 set the column widths, plus one pixel: left 10 and right
    // 110 give 101.
    const int anColumn[] = {401, 402};
    for (int i = 0; i < 2; i++)
    {
        RECT rect;
        GetDlgItemRect(anColumn[i], &rect);
        plist->setColumnWidth(i, rect.right - rect.left + 1);
    }
    plist->setSelectionMode(QAbstractItemView::SingleSelection);
    plist->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListKeys *plistkeys = new ListKeys(this);
    // The list owns the filter from here on and deletes it with itself; installEventFilter alone
    // takes no ownership.
    plistkeys->setParent(plist);
    plist->installEventFilter(plistkeys);
    QObject::connect(plist, &QTreeWidget::itemDoubleClicked, plist, [this]() { OnBnClickedInstall(); });
    FillList();
    plist->setFocus();
    return FALSE;
}

BOOL CScannerDlg::OnCommand(uint32_t a_u32Id)
{
    switch (a_u32Id)
    {
    case 403:
        OnBnClickedInstall();
        return TRUE;
    case 404:
    case IDOK:
        EndDialog(IDOK);
        return TRUE;
    default:
        return CDialog::OnCommand(a_u32Id);
    }
}

// An installed package goes to the end of the list, a serial number without one to the top. The
// returned row holds only until the next insertion at the top, so FillList turns it into an item
// at once.
int CScannerDlg::AddRow(const char *a_szSerial, bool a_bInstalled)
{
    OSLOG(4, "scanner - add %s %d", a_szSerial, (int)a_bInstalled);
    QTreeWidget *plist = List();
    char szState[256] = "--";
    if (a_bInstalled)
    {
        LoadLanguageString(1503, szState, sizeof(szState));
    }
    QString strSerial = QString::fromUtf8(a_szSerial).left(260);
    QTreeWidgetItem *pitem = new QTreeWidgetItem(QStringList{strSerial, QString::fromUtf8(szState)});
    if (a_bInstalled)
    {
        plist->addTopLevelItem(pitem);
    }
    else
    {
        plist->insertTopLevelItem(0, pitem);
    }
    return plist->indexOfTopLevelItem(pitem);
}

void CScannerDlg::FillList()
{
    QTreeWidget *plist = List();
    plist->clear();
    char szFolder[512];
    GetPackagesFolder(szFolder, sizeof(szFolder), false);
    char szPattern[512];
    OsFilePathCopy(szPattern, sizeof(szPattern), szFolder);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*");
    QTreeWidgetItem *pitemRemembered = nullptr;
    OsFileInfo osfileinfo;
    if (OsFileFindFirst(szPattern, &osfileinfo) == OS_STS_SUCCESS)
    {
        do
        {
            const std::string strName = osfileinfo.szName;
            if (strName == "." || strName == ".." || !HasPackageExtension(strName))
            {
                continue;
            }
            const std::string strSerial = strName.substr(0, strName.size() - s_sizetExtension);
            const int iRow = AddRow(strSerial.c_str(), true);
            // Case counts here, unlike in the extension: for "A12" the file "A12.SN.VXP" matches
            // and "a12.sn.vxp" does not.
            if (strSerial == m_strSerial)
            {
                pitemRemembered = plist->topLevelItem(iRow);
            }
        } while (OsFileFindNext(&osfileinfo) == OS_STS_SUCCESS);
        OsFileFindClose(&osfileinfo);
    }
    // Without an installed package the connected scanner gets a row of its own. With no serial
    // number the first row is taken, and an empty list leaves nothing to select.
    if (!pitemRemembered)
    {
        if (!m_strSerial.empty())
        {
            pitemRemembered = plist->topLevelItem(AddRow(m_strSerial.c_str(), false));
        }
        else if (plist->topLevelItemCount() == 0)
        {
            return;
        }
        else
        {
            pitemRemembered = plist->topLevelItem(0);
        }
    }
    plist->setCurrentItem(pitemRemembered);
    pitemRemembered->setSelected(true);
    plist->scrollToItem(pitemRemembered);
}

void CScannerDlg::OnBnClickedInstall()
{
    QTreeWidget *plist = List();
    QTreeWidgetItem *pitem = plist->currentItem();
    UiPickerRequest request;
    request.blFolder = false;
    request.blSave = false;
    char szTitle[256];
    LoadLanguageString(1505, szTitle, sizeof(szTitle));
    request.strTitle = szTitle;
    char szFilter[64];
    SStrPrintf(szFilter, sizeof(szFilter), "*%s (*%s)", s_szExtension, s_szExtension);
    request.strFilter = szFilter;
    request.strInitial = pitem ? pitem->text(0).toStdString() + s_szExtension : std::string();
    const std::string strChosen = UiPickFile(this, request);
    if (strChosen.empty())
    {
        return;
    }
    const size_t sizetSlash = strChosen.rfind('/');
    const std::string strName = sizetSlash == std::string::npos ? strChosen : strChosen.substr(sizetSlash + 1);
    // Zero for a name that is too short, as the unsigned subtraction would wrap. "A12.sn.vxp"
    // gives 10 - 7 = 3; 1 to 14 characters are accepted.
    const size_t sizetSerial = strName.size() > s_sizetExtension ? strName.size() - s_sizetExtension : 0;
    if (!HasPackageExtension(strName) || sizetSerial < 1 || sizetSerial > 14)
    {
        OSLOG(1, "Error invalid package file name: %s", strName.c_str());
        ShowLanguageMessage(this, 1506, nullptr, MB_ICONERROR);
        return;
    }
    // Only a regular file is a package: a folder or a device would copy
    // nothing or never end.
    OsFileInfo osfileinfo;
    if (!OsFileExists(strChosen.c_str()) || OsFileGetFileInfo(strChosen.c_str(), &osfileinfo) != OS_STS_SUCCESS || osfileinfo.eosfiletype != OS_FILETYPE_FILE)
    {
        OSLOG(1, "Error package does not exist: %s", strChosen.c_str());
        ShowLanguageMessage(this, 1507, nullptr, MB_ICONERROR);
        return;
    }
    const std::string strSerial = strName.substr(0, sizetSerial);
    char szFolder[512];
    GetPackagesFolder(szFolder, sizeof(szFolder), false);
    if (!OsFileExists(szFolder) && OsFileCreateDirectory(szFolder) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Error creating package folder: %s", szFolder);
        ShowLanguageMessage(this, 1508, nullptr, MB_ICONERROR);
        return;
    }
    char szTarget[512];
    if (!GetPackagePath(szTarget, sizeof(szTarget), strSerial.c_str()))
    {
        // The serial number names the installed file: a plain name only.
        OSLOG(1, "Error invalid package file name: %s", strName.c_str());
        ShowLanguageMessage(this, 1506, nullptr, MB_ICONERROR);
        return;
    }
    if (OsFileExists(szTarget))
    {
        OSLOG(4, "Package already exists: %s", szTarget);
        // The second button, No, is the default, so a hasty Enter keeps the installed package.
        if (ShowLanguageMessageArg(this, 1509, strSerial.c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        {
            return;
        }
    }
    // Copied beside under a name of its own and renamed over the old one, so
    // a failed copy keeps the installed package.
    char szTemp[600];
    // The process id keeps two running programs off each other's copy. The ending ".tmp" keeps a
    // leftover out of FillList, and staying in the target's folder lets rename replace the old
    // file in one step.
    SStrPrintf(szTemp, sizeof(szTemp), "%s.%d.tmp", szTarget, (int)getpid());
    OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
    if (OsFileCopy(strChosen.c_str(), szTemp) != OS_STS_SUCCESS || rename(szTemp, szTarget) != 0)
    {
        OsFileDelete(szTemp, OS_FILETYPE_FILE, false, false);
        OSLOG(1, "Error copying package: %s to %s", strChosen.c_str(), szTarget);
        ShowLanguageMessage(this, 1508, nullptr, MB_ICONERROR);
        FillList();
        return;
    }
    OSLOG(4, "scanner - add pkg %s", strName.c_str());
    FillList();
}
